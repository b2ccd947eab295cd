// The downlink router: its readers of outside texts and its commands, and
// the real edgehub fetching queued objects from the local cloud receiver
// and delivering them to a real storescp, through a command template, or
// as HL7 through reportwire and measurewire.
#include <sys/stat.h>
#include <sys/wait.h>

#include <iostream>
#include <set>
#include <sstream>

#include "core/base/base64.h"
#include "core/crypto/protect.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub/router/router.h"
#include "edgehub/router/routertext.h"
#include "damaged_planted.h"
#include "road_fixture.h"
#include "update_fixture.h"

namespace {

// ---- the texts from outside ----

TEST(RouterText, QueueAnswers) {
  const struct {
    const char *answer;
    QueueAnswer kind;
    int id;
    const char *title, *uri;
  } cases[] = {
      {"", kQueueNothing, 0, "", ""},
      {"error", kQueueNothing, 0, "", ""},
      {"7|STORESCP", kQueueNothing, 0, "", ""},
      {"7|STORESCP|study/7.dcm", kQueueItem, 7, "STORESCP", "study/7.dcm"},
      {"0012|PACS|u|more|fields", kQueueItem, 12, "PACS", "u"},
      {"7||u", kQueueItem, 7, "", "u"},
      {"7|T|", kQueueMalformed, 0, "", ""},
      {"x7|T|u", kQueueMalformed, 0, "", ""},
      {"-7|T|u", kQueueMalformed, 0, "", ""},
      {"|T|u", kQueueMalformed, 0, "", ""},
      {"1234567890|T|u", kQueueMalformed, 0, "", ""},
      {"7 |T|u", kQueueMalformed, 0, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    QueueItem item;
    std::string problem;
    EXPECT_EQ(parseQueueAnswer(c.answer, &item, &problem), c.kind);
    if (c.kind == kQueueItem) {
      EXPECT_EQ(item.id, c.id);
      EXPECT_EQ(item.aeTitle, c.title);
      EXPECT_EQ(item.uri, c.uri);
    }
    EXPECT_EQ(problem.empty(), c.kind != kQueueMalformed);
  }
}

// The line is the one whose AE field is the title: exact first, then in
// another letter case; a line that merely contains the title never.
TEST(RouterText, DestinationLines) {
  const struct {
    const char *what, *file, *title;
    bool found;
    const char *fileTitle, *host;
  } cases[] = {
      {"exact", "PACS|x|10.0.0.9\n", "PACS", true, "PACS", "10.0.0.9"},
      {"containing line first", "XPACSX|x|decoy\nPACS2|x|decoy2\nPACS|x|right\n", "PACS", true, "PACS", "right"},
      {"title inside another field", "A|PACS|decoy\nPACS|x|right\n", "PACS", true, "PACS", "right"},
      {"other case", "pacs|x|lower \r\n", "PACS", true, "pacs", "lower"},
      {"exact beats an earlier other case", "pacs|x|lower\nPACS|x|exact\n", "PACS", true, "PACS", "exact"},
      {"blanks around fields", "  PACS  | x |  host.example  \n", "PACS", true, "PACS", "host.example"},
      {"two fields: no host", "PACS|x\n", "PACS", true, "PACS", ""},
      {"no '|' after the title", "PACS\n", "PACS", false, "", ""},
      {"nothing matches", "OTHER|x|h\n", "PACS", false, "", ""},
      {"empty title", "|x|h\n", "", false, "", ""},
      {"prefix only", "PAC|x|h\n", "PACS", false, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Destination d = findDestination(c.file, c.title);
    EXPECT_EQ(d.found, c.found);
    EXPECT_EQ(d.aeTitle, c.fileTitle);
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.hasHost, *c.host != '\0');
  }
}

// A failed command's output reaches the cloud as the sender's refusals,
// which hold only numbers, and the summary of every other line.
TEST(RouterText, CommandOutputReport) {
  const struct {
    const char *what, *output, *report;
  } cases[] = {
      {"nothing", "", ""},
      {"a refusal and the toolkit's lines",
       "I: Requesting Association\nE: Doe^Jane (0010,0010)\n"
       "dcmsend: not stored: the node answered instance 1 with status 0xc000\n",
       "dcmsend: not stored: the node answered instance 1 with status 0xc000\n"
       "dcmsend: 2 lines of messages, 1 of them errors, naming (0010,0010)\n"},
      {"every refusal, CR LF ends",
       "dcmsend: not stored: instance 12 has no response status\r\n"
       "dcmsend: not stored: a response status outside an instance\r\n"
       "dcmsend: not stored: the report names no instance\r\n"
       "dcmsend: the transfer report cannot be read\r\n",
       "dcmsend: not stored: instance 12 has no response status\n"
       "dcmsend: not stored: a response status outside an instance\n"
       "dcmsend: not stored: the report names no instance\n"
       "dcmsend: the transfer report cannot be read\n"},
      {"lines that only look like refusals",
       "dcmsend: not stored: the node answered instance Doe with status 0xc000\n"
       "dcmsend: not stored: the node answered instance 1 with status 0xC000\n"
       "dcmsend: not stored: the node answered instance 12345678901 with status 0xc000\n"
       "dcmsend: not stored: the report names no instance Doe^Jane\n"
       "x dcmsend: the transfer report cannot be read\n",
       "dcmsend: 5 lines of messages, 0 of them errors\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(commandOutputReport("dcmsend", c.output), c.report) << c.what;
}

TEST(RouterText, NamesThatBecomeArgumentsAndPaths) {
  const struct {
    bool (*test)(const std::string &);
    const char *value;
    bool usable;
  } cases[] = {
      {isUsableAeTitle, "STORESCP", true},     {isUsableAeTitle, "My PACS 1", true},
      {isUsableAeTitle, "", false},            {isUsableAeTitle, "    ", false},
      {isUsableAeTitle, "-v", false},          {isUsableAeTitle, "A\\B", false},
      {isUsableAeTitle, "A\nB", false},        {isUsableAeTitle, "SEVENTEEN_CHARS_X", false},
      {isUsableHost, "127.0.0.1", true},       {isUsableHost, "pacs-1.clinic.example", true},
      {isUsableHost, "fe80::1", true},         {isUsableHost, "", false},
      {isUsableHost, "-host", false},          {isUsableHost, "a b", false},
      {isUsableHost, "a;touch x", false},      {isUsableAccountCode, "acct4711", true},
      {isUsableAccountCode, "A.b_c-9", true},  {isUsableAccountCode, "", false},
      {isUsableAccountCode, "..", false},      {isUsableAccountCode, ".", false},
      {isUsableAccountCode, "../x", false},    {isUsableAccountCode, "a/b", false},
      {isUsableAccountCode, "a b", false},     {isUsableAccountCode, "a?b", false},
      {isUsableAccountCode, "a%2fb", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.test(c.value), c.usable);
  }
}

// ---- commands ----

class RouterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir = tmp / "data";
    exportDir = tmp / "export";
    fs::create_directories(dataDir);
    fs::create_directories(exportDir);
  }

  void writeTemplate(const std::string &text, mode_t mode = 0644) {
    const std::string path = dataDir + "/" + datadir::kDicomCommand;
    putFile(path, text);
    chmod(path.c_str(), mode);
  }

  // Runs a composed command as the router does: its environment its own.
  int run(const RouterCommand &command, const std::string &output = "") {
    platform::RunLimits limits;
    limits.seconds = 60;
    limits.environment = command.environment;
    return platform::runProgram(command.argv, output, output, limits);
  }

  TempDir tmp;
  std::string dataDir, exportDir;
};

// A recorder of the arguments it is called with, and what it recorded:
// per call, the arguments.
class TemplateRuns : public RouterCommands {
 protected:
  void SetUp() override {
    RouterCommands::SetUp();
    recorder = tmp / "rec";
    putFile(recorder, "#!/bin/sh\nfor a do printf '%s\\000' \"$a\"; done >> '" + tmp / "calls" +
                          "'\nprintf '\\001' >> '" + tmp / "calls" + "'\n");
    chmod(recorder.c_str(), 0755);
  }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> call;
    std::string arg;
    for (char c : getFile(tmp / "calls")) {
      if (c == '\1') {
        out.push_back(call);
        call.clear();
      } else if (c == '\0') {
        call.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    return out;
  }
  // The template with REC standing for the recorder.
  std::string withRecorder(std::string text) const {
    for (size_t at = text.find("REC"); at != std::string::npos; at = text.find("REC", at + 1))
      text.replace(at, 3, recorder);
    return text;
  }
  std::string recorder;
};

// Each placeholder reaches the command as exactly one word holding its
// literal value - in words, in double quotes, in here-documents and in
// command substitutions, whatever the template's comments and quotes hold
// around them - run by the real /bin/sh for names that hold the shell's
// special characters (and a data directory and an export directory that
// do), and nothing of the values runs. The template runs in the data
// directory.
TEST_F(TemplateRuns, PlaceholdersReachTheCommandAsOneWordEach) {
  using Calls = std::vector<std::vector<std::string>>;
  const struct {
    const char *what, *text;
    Calls want;  // @F@, @D@ and @E@ stand for the values
  } cases[] = {
      {"in words", "REC {{FILENAME}} x{{DATADIR}}x {{EXPORTDIR}}", {{"@F@", "x@D@x", "@E@"}}},
      {"in double quotes", "REC \"{{FILENAME}}\" \"<{{DATADIR}}> {{EXPORTDIR}}\"", {{"@F@", "<@D@> @E@"}}},
      {"an odd double quote in a comment", "# the \"received file\nREC {{FILENAME}} {{EXPORTDIR}}",
       {{"@F@", "@E@"}}},
      {"an apostrophe in a comment", "  # don't keep it here\nREC {{FILENAME}}\n", {{"@F@"}}},
      {"'#' inside a word", "REC a#{{FILENAME}} \"{{FILENAME}}\"#x $#", {{"a#@F@", "@F@#x", "0"}}},
      {"a placeholder in a comment", "REC {{FILENAME}} # not {{DATADIR}} 'x", {{"@F@"}}},
      {"a here-document", "cat <<EOF > body.txt\nit's \"{{FILENAME}}\" in {{DATADIR}}\nEOF\nREC \"$(cat body.txt)\"",
       {{"it's \"@F@\" in @D@"}}},
      {"a here-document with its tabs stripped", "cat <<-END >body.txt\n\t{{FILENAME}}\n\tEND\nREC \"$(cat body.txt)\"",
       {{"@F@"}}},
      {"a quoted here-document before", "cat <<'EOF' >/dev/null\n' \" $( ` {{x}}\nEOF\nREC {{FILENAME}}", {{"@F@"}}},
      {"command substitutions", "REC \"$(printf '%s' {{FILENAME}})\" $(printf '%s' x) `printf \"'\"` {{DATADIR}}",
       {{"@F@", "x", "'", "@D@"}}},
      {"line continuations", "REC {{FILENAME}} \\\n  {{EXPORTDIR}} &&\\\n REC {{DATADIR}}", {{"@F@", "@E@"}, {"@D@"}}},
      {"parameters and arithmetic", "x=; REC ${x:-a} $((1 + 2)) ${#x} {{FILENAME}}", {{"a", "3", "0", "@F@"}}},
      {"a case", "case {{FILENAME}} in *) REC {{FILENAME}} ;; esac", {{"@F@"}}},
      {"an escaped dollar before", "REC \"\\${{FILENAME}}\" \\${{FILENAME}}", {{"$@F@", "$@F@"}}},
      {"other spellings are text", "REC {{filename}} {FILENAME}", {{"{{filename}}", "{FILENAME}"}}},
      {"in the data directory", "REC \"$(pwd)\"", {{"@D@"}}},
      {"no placeholders: taken as it is", "REC $'a'", {{"$a"}}},
  };
  const std::string names[] = {
      "CR.1.2.x * y",
      "CR.1.2.study_;touch PWNED;$(touch P2)",
      "CR.1.2.a b  c`touch P3`\"'\\$HOME*",
      "CR.1.2.-n",
      "CR.1.2.x'\"'\"'; touch P4; '",
      "CR.1.2.{{FILENAME}} ${ZORVIK_DATADIR}",
      "CR.1.2.line\nbreak",
  };
  dataDir = tmp / "data 'd' \"q\" $(touch P5) `touch P6` *";
  exportDir = tmp / "export 'e' $(touch P7) *";
  fs::create_directories(dataDir);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    writeTemplate(withRecorder(c.text));
    for (const std::string &name : names) {
      SCOPED_TRACE(name);
      const std::string file = dataDir + "/" + name;
      fs::remove(tmp / "calls");
      const RouterCommand command = templateCommand(dataDir.c_str(), file, exportDir.c_str());
      ASSERT_TRUE(command.problem.empty()) << command.problem;
      EXPECT_EQ(run(command, tmp / "run.out"), 0) << getFile(tmp / "run.out");
      Calls want = c.want;
      for (auto &call : want)
        for (std::string &arg : call)
          for (const auto &[mark, value] : {std::pair<std::string, std::string>{"@F@", file}, {"@D@", dataDir}, {"@E@", exportDir}})
            for (size_t at = arg.find(mark); at != std::string::npos; at = arg.find(mark, at + value.size()))
              arg.replace(at, mark.size(), value);
      EXPECT_EQ(calls(), want);
    }
  }
  for (const std::string &dir : {dataDir, tmp.path(), fs::current_path().string()})
    for (const char *made : {"PWNED", "P2", "P3", "P4", "P5", "P6", "P7"})
      EXPECT_FALSE(fs::exists(dir + "/" + made)) << dir << made;
}

// A placeholder where no reference can be one word of the value, or a
// template with placeholders whose quoting is not read here as the shell
// reads it, is refused, and the problem says why and where.
TEST_F(TemplateRuns, PlaceholdersThatCannotBeOneWordAreRefused) {
  const struct {
    const char *what, *text, *why;
  } cases[] = {
      {"inside single quotes", "REC '{{FILENAME}}'", "line 1 stands inside single quotes"},
      {"code for another shell", "sh -c 'cp {{FILENAME}} x'", "inside single quotes"},
      {"a here-document with a quoted end word", "cat <<'EOF'\n{{FILENAME}}\nEOF", "line 2 stands in a here-document"},
      {"inside backquotes", "REC `echo {{FILENAME}}`", "inside backquotes"},
      {"inside ${...}", "REC ${x:-{{FILENAME}}}", "${"},
      {"after a backslash", "REC \\{{FILENAME}}", "after a backslash"},
      {"an unfinished double quote", "REC \"{{FILENAME}}", "a double quote without its end"},
      {"an unfinished single quote before", "REC 'x\nREC {{FILENAME}}", "line 1 holds a single quote without its end"},
      {"case inside $(...)", "x=$(case a in a) echo;; esac)\nREC {{FILENAME}}", "\"case\""},
      {"$'...'", "REC $'a' {{FILENAME}}", "\"$'\""},
      {"a here-document without its end line", "cat <<EOF\n{{FILENAME}}", "without its end line"},
      {"an end word of other characters", "cat <<E$F\n{{FILENAME}}\nE$F", "end word"},
      {"a placeholder as the end word", "cat <<{{FILENAME}}\nx\n{{FILENAME}}", "end word"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    writeTemplate(withRecorder(c.text));
    const RouterCommand command = templateCommand(dataDir.c_str(), dataDir + "/CR.1.2.x * y", exportDir.c_str());
    EXPECT_TRUE(command.argv.empty());
    EXPECT_EQ(command.problem.rfind("DICOM_COMMAND.txt is not run: ", 0), 0u) << command.problem;
    EXPECT_NE(command.problem.find(c.why), std::string::npos) << command.problem;
  }
}

// The Part's own example: the template copies the received file into the
// export directory.
TEST_F(RouterCommands, TemplateCopiesIntoTheExportDirectory) {
  writeTemplate("  cp {{FILENAME}} {{EXPORTDIR}}  \n");
  const std::string file = dataDir + "/CR.1.2.a b;c";
  putFile(file, "object");
  const RouterCommand command = templateCommand(dataDir.c_str(), file, exportDir.c_str());
  ASSERT_FALSE(command.argv.empty()) << command.problem;
  EXPECT_EQ(run(command), 0);
  EXPECT_EQ(getFile(exportDir + "/CR.1.2.a b;c"), "object");
}

TEST_F(RouterCommands, TemplateThatOthersMayWriteIsRefused) {
  const struct {
    mode_t mode;
    bool refused;
  } cases[] = {{0644, false}, {0600, false}, {0664, true}, {0646, true}, {0620, true}, {0666, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    writeTemplate("true", c.mode);
    const RouterCommand command = templateCommand(dataDir.c_str(), "f", exportDir.c_str());
    EXPECT_EQ(command.argv.empty(), c.refused);
    EXPECT_EQ(command.problem.empty(), !c.refused);
  }
  // A link in its place, or a directory, is no template either.
  fs::remove(dataDir + "/" + datadir::kDicomCommand);
  putFile(tmp / "elsewhere", "true");
  chmod((tmp / "elsewhere").c_str(), 0644);
  fs::create_symlink(tmp / "elsewhere", dataDir + "/" + datadir::kDicomCommand);
  EXPECT_TRUE(templateCommand(dataDir.c_str(), "f", exportDir.c_str()).argv.empty());
  fs::remove(dataDir + "/" + datadir::kDicomCommand);
  fs::create_directories(dataDir + "/" + datadir::kDicomCommand);
  EXPECT_TRUE(templateCommand(dataDir.c_str(), "f", exportDir.c_str()).argv.empty());
}

TEST_F(RouterCommands, SenderArgumentsAndTheTracedRetry) {
  EdgeConfig config;
  copyBounded(config.dataDir, dataDir.c_str(), sizeof config.dataDir);
  copyBounded(config.processDir, "/p", sizeof config.processDir);
  config.routePort = 11112;
  const RouterCommand command = senderCommand(config, "PACS 1", "10.0.0.9", "/d/CR.1.2.x");
  ASSERT_TRUE(command.sender);
  const std::vector<std::string> want = {"/p/dcmsend", "-v",    "-nuc",      "--dict-path", dataDir + "/dicom.dic",
                                         "--aetitle",  "zorvik", "--call",   "PACS 1",      "10.0.0.9",
                                         "11112",      "/d/CR.1.2.x"};
  EXPECT_EQ(command.argv, want);
  std::vector<std::string> traced = want;
  traced.erase(traced.begin() + 1);
  traced.insert(traced.begin() + 1, {"-ll", "trace", "-dn"});
  EXPECT_EQ(tracingSenderCommand(command.argv), traced);

  const struct {
    const char *title, *host;
  } refused[] = {{"-v", "h"}, {"", "h"}, {"PACS", ""}, {"PACS", "-h"}, {"PACS", "h;x"}};
  for (const auto &r : refused) {
    SCOPED_TRACE(std::string(r.title) + "@" + r.host);
    const RouterCommand c = senderCommand(config, r.title, r.host, "/d/f");
    EXPECT_TRUE(c.argv.empty());
    EXPECT_FALSE(c.problem.empty());
  }
}

TEST_F(RouterCommands, WhenARouterRuns) {
  auto wanted = [&](auto set) {
    EdgeConfig config;
    EdgeState state;
    copyBounded(config.dataDir, dataDir.c_str(), sizeof config.dataDir);
    set(config, state);
    return routerWanted(config, state);
  };
  EXPECT_FALSE(wanted([](EdgeConfig &, EdgeState &) {}));
  EXPECT_TRUE(wanted([](EdgeConfig &, EdgeState &s) { s.pdfToHl7 = true; }));
  EXPECT_TRUE(wanted([](EdgeConfig &, EdgeState &s) { s.srToHl7 = true; }));
  EXPECT_TRUE(wanted([](EdgeConfig &, EdgeState &s) { s.interfaceType = kInterfaceDownlink; }));
  EXPECT_TRUE(wanted([](EdgeConfig &c, EdgeState &) { copyBounded(c.routeHost, "pacs", sizeof c.routeHost); }));
  putFile(dataDir + "/" + datadir::kClientVp6, "parent");
  EXPECT_FALSE(wanted([](EdgeConfig &c, EdgeState &) { copyBounded(c.routeHost, "pacs", sizeof c.routeHost); }));
  putFile(dataDir + "/" + datadir::kPostScript, "x");
  EXPECT_TRUE(wanted([](EdgeConfig &, EdgeState &) {}));
}

// ---- the real edgehub ----

constexpr const char kCineUid[] = "1.2.826.0.1.3680043.2.1143.78.9.1";

class RouterRoad : public Road {
 protected:
  void SetUp() override {
    Road::SetUp();
    nodeDir = tmp / "node";
    fs::create_directories(nodeDir);
  }
  void TearDown() override {
    // A sanitizer build reports into the service's standard error.
    const std::string err = getFile(tmp / "hub.err");
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    Road::TearDown();
  }

  // The clinic's DICOM node: the toolkit's own storescp, a file per
  // object received (unique names: a second delivery shows).
  void startNode() {
    nodePort = freePort();
    node = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/storescp", "+uf", "-od", nodeDir, "-aet", "PACS",
                                                            std::to_string(nodePort)},
                                   tmp / "node.err");
    ASSERT_GT(node->pid, 0);
    ASSERT_TRUE(waitFor(10000, [&] { return sh("echoscu -q 127.0.0.1 " + std::to_string(nodePort)) == 0; }));
  }

  // The receiver offers each object once (id, AE title, URI, file), then
  // nothing.
  struct Offer {
    int id;
    std::string title, uri, file;
  };
  void startQueue(const std::vector<Offer> &offers) {
    std::string rules = "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer ok\n"
                        "failure answer OK\nLOG answer ok\ndDicom answer OK\n";
    for (const Offer &o : offers)
      rules += "qDicom1 times 1 answer " + std::to_string(o.id) + "|" + o.title + "|" + o.uri + "\n";
    rules += "qDicom1 answer 0|title|NONE\n";
    for (const Offer &o : offers) rules += "DICOM times 1 file " + o.file + "\n";
    startReceiver(rules);
  }

  // The service and the receiver stopped, the receiver's log gone: a case
  // of a table starts afresh.
  void stopRoad() {
    roadHub.reset();
    stopReceiver();
    fs::remove(logPath);
    fs::remove(tmp / "port");
  }

  void startHub(std::vector<std::string> args) {
    args.insert(args.begin(), {std::string(EDGE_PROCESS_DIR) + "/edgehub", "--forked-child", "-d", dataDir, "-R",
                               "127.0.0.1", "-s", "3", "-v"});
    roadHub = std::make_unique<Child>(args, tmp / "hub.err");
    ASSERT_GT(roadHub->pid, 0);
  }

  // The reports of items that reached the receiver ("<id>" or "<id>-<text>").
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    const std::string mark = "|dDicom|id|";
    for (const std::string &line : lines()) {
      const size_t at = line.find(mark);
      if (at != std::string::npos) out.push_back(line.substr(at + mark.size(), line.size() - at - mark.size() - 3));
    }
    return out;
  }

  // Waits for n reports: the router's first pass starts 20 s after the
  // threads.
  bool waitForReports(size_t n) {
    return waitFor(90000, [&] { return reports().size() >= n; });
  }

  std::vector<std::string> receivedFilesLeft() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dataDir))
      if (e.path().filename().string().rfind("CR.", 0) == 0) out.push_back(e.path().filename().string());
    return out;
  }

  std::string diagnostics() const { return hubArgsError() + "\nnode:\n" + getFile(tmp / "node.err"); }

  std::string nodeDir;
  int nodePort = 0;
  std::unique_ptr<Child> node;
};

// The receiver queues one object: the node receives it unchanged, the
// receiver gets the done report, and nothing of it stays on the PC.
TEST_F(RouterRoad, QueuedObjectReachesTheNodeOnce) {
  startNode();
  const std::string object = tmp / "object.dcm";
  ASSERT_TRUE(makeCine(object, kCineUid));
  startQueue({{7, "PACS", "study/7.dcm", object}});
  startHub({"-C", "127.0.0.1:" + std::to_string(nodePort)});
  ASSERT_TRUE(waitForReports(1)) << diagnostics();
  EXPECT_EQ(reports(), std::vector<std::string>{"7"});
  const std::set<std::string> stored = tree(nodeDir);
  ASSERT_EQ(stored.size(), 1u) << diagnostics();
  EXPECT_EQ(attribute(nodeDir + "/" + *stored.begin(), "SOPInstanceUID"), kCineUid);
  EXPECT_TRUE(waitFor(5000, [&] { return receivedFilesLeft().empty(); }));
  // Offered once: a later pass finds the queue empty and reports nothing more.
  platform::sleepMs(5000);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_NE(getFile(tmp / "hub.err").find("Skyvar:  Command Succeeded"), std::string::npos);
}

// The first report of a delivered item is lost (the connection closes
// without an answer) and the cloud offers the item again: it is reported
// again without a second delivery. A mark left for the same id with
// another URI does not hold back the object now offered. (The receiver
// counts a rule by its text: "01" makes the repeated offer a rule of its
// own.)
TEST_F(RouterRoad, ItemWhoseReportWasLostIsNotDeliveredTwice) {
  startNode();
  const std::string seven = tmp / "seven.dcm", eight = tmp / "eight.dcm";
  ASSERT_TRUE(makeCine(seven, kCineUid));
  ASSERT_TRUE(makeCine(eight, std::string(kCineUid) + ".8"));
  putFile(dataDir + "/DELIVERED.8", "study/old-8.dcm");
  startReceiver("ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer ok\n"
                "failure answer OK\nLOG answer ok\ndDicom times 1 close\ndDicom answer OK\n"
                "qDicom1 times 1 answer 7|PACS|study/7.dcm\nqDicom1 times 1 answer 8|PACS|study/8.dcm\n"
                "qDicom1 times 01 answer 7|PACS|study/7.dcm\nqDicom1 answer 0|title|NONE\n"
                "DICOM times 1 file " + seven + "\nDICOM times 1 file " + eight + "\nDICOM times 01 file " + seven +
                "\n");
  startHub({"-C", "127.0.0.1:" + std::to_string(nodePort)});
  ASSERT_TRUE(waitForReports(3)) << diagnostics();
  EXPECT_EQ(reports(), (std::vector<std::string>{"7", "8", "7"}));
  EXPECT_EQ(tree(nodeDir).size(), 2u) << "id 7 once, id 8 once";
  EXPECT_NE(getFile(tmp / "hub.err").find("7 was delivered before; its report is sent again"), std::string::npos);
  EXPECT_TRUE(waitFor(5000, [&] { return !fs::exists(dataDir + "/DELIVERED.7"); })) << "the mark goes with the report";
  EXPECT_FALSE(fs::exists(dataDir + "/DELIVERED.8"));
}

// The node is down: the sender runs twice, the second time tracing; the
// cloud gets the shape of its output as LOG (no line of it) and the
// failure report, and the command stays in PCMD_B.cmd.
TEST_F(RouterRoad, NodeDownTwoRunsLogAndFailureReport) {
  ClosedPort down;
  const std::string object = tmp / "object.dcm";
  ASSERT_TRUE(makeCine(object, kCineUid));
  startQueue({{9, "PACS", "study/9.dcm", object}});
  startHub({"-C", "127.0.0.1:" + down.port()});
  ASSERT_TRUE(waitForReports(1)) << diagnostics();
  EXPECT_EQ(reports()[0], "9-Skyvar:  router loop FAILED:  (dcmsend/measurewire) command failed for aetitle=PACS "
                          "id=9, ip=127.0.0.1, port=" + down.port() + " ");
  const std::string batch = getFile(dataDir + "/PCMD_B.cmd");
  EXPECT_NE(batch.find("'-ll' 'trace' '-dn'"), std::string::npos) << batch;
  EXPECT_EQ(batch.find("'-v'"), std::string::npos) << batch;
  const std::string output = getFile(dataDir + "/PCMD_B.OUT");
  EXPECT_NE(output.find("\nT: "), std::string::npos) << "the second run traces";
  // The LOG tells how many lines the output has, and how many errors.
  const std::vector<std::string> logs = logTexts();
  bool told = false;
  for (const std::string &log : logs) {
    told = told || (log.rfind("dcmsend: ", 0) == 0 && log.find(" lines of messages, ") != std::string::npos);
    EXPECT_EQ(log.find("T: "), std::string::npos) << log;
  }
  EXPECT_TRUE(told) << "no LOG tells of the sender's output";
  EXPECT_TRUE(waitFor(5000, [&] { return receivedFilesLeft().empty(); }));
  // The trace names the failure, not the output.
  EXPECT_NE(getFile(tmp / "hub.err").find("Skyvar:  Command Failed ("), std::string::npos);
}

// Whatever a failed command prints, of the delivered object or else, the
// cloud hears no value of it: neither from an administrator's template that
// prints the patient, nor from the traced sender of an object that holds a
// damaged patient (a node that is down).
TEST_F(RouterRoad, FailedCommandsOutputReachesTheCloudWithoutValues) {
  const std::string object = tmp / "object.dcm";
  putFile(object, damaged::kinds()[0].bytes);
  const std::string said = std::string("E: ") + damaged::kName + " " + damaged::kId + " (0010,1040) [" +
                           damaged::kAddress + "] " + damaged::kBirthDate;
  ClosedPort down;
  const struct {
    const char *what, *command;
    std::string report;  // the LOG that tells of the output
  } cases[] = {
      {"a template", "echo 'before'\necho '" "SAID" "'\necho '" "SAID" "' >&2\nexit 3\n",
       "the command of DICOM_COMMAND.txt: 3 lines of messages, 2 of them errors, naming (0010,1040) "},
      {"the sender", nullptr, "dcmsend: "},
  };
  int id = 40;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    stopRoad();
    fs::remove(dataDir + "/" + datadir::kDicomCommand);
    if (c.command) {
      std::string command = c.command;
      for (size_t at = command.find("SAID"); at != std::string::npos; at = command.find("SAID", at))
        command.replace(at, 4, said);
      putFile(dataDir + "/" + datadir::kDicomCommand, command);
      chmod((dataDir + "/" + datadir::kDicomCommand).c_str(), 0644);
    }
    ++id;
    startQueue({{id, "PACS", "study/" + std::to_string(id) + ".dcm", object}});
    startHub({"-C", "127.0.0.1:" + down.port()});
    ASSERT_TRUE(waitForReports(1)) << diagnostics();
    EXPECT_EQ(reports()[0].rfind(std::to_string(id) + "-Skyvar:  router loop FAILED:  ", 0), 0u) << reports()[0];
    bool told = false;
    for (const std::string &log : logTexts()) {
      told = told || log.rfind(c.report, 0) == 0;
      EXPECT_EQ(damaged::plantedIn(log), "") << log;
    }
    EXPECT_TRUE(told) << "no LOG tells of the output";
    // The output itself stays on the PC, for the administrator.
    if (c.command) {
      EXPECT_NE(getFile(dataDir + "/PCMD_B.OUT").find(damaged::kName), std::string::npos);
    }
  }
}

// A fetch that drops no file is tried four times in all: a LOG after each
// of the first three (count 0 to 2), then the item is reported with count 3.
TEST_F(RouterRoad, FetchThatDropsNoFileIsReportedAtCountThree) {
  ClosedPort down;  // never reached: nothing is fetched
  startReceiver("ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer ok\n"
                "failure answer OK\nLOG answer ok\ndDicom answer OK\nqDicom1 times 1 answer 5|PACS|study/5.dcm\n"
                "qDicom1 answer 0|title|NONE\nDICOM answer error\n");
  startHub({"-C", "127.0.0.1:" + down.port()});
  ASSERT_TRUE(waitForReports(1)) << diagnostics();
  const std::string failed = "Skyvar:  router loop FAILED:  getDicom() did not drop a local file for id=5 (count=";
  EXPECT_EQ(reports(), std::vector<std::string>{"5-" + failed + "3) "});
  std::vector<std::string> fetchLogs;
  for (const std::string &t : logTexts())
    if (t.find("getDicom()") != std::string::npos) fetchLogs.push_back(t);
  EXPECT_EQ(fetchLogs, (std::vector<std::string>{failed + "0) ", failed + "1) ", failed + "2) "}));
  size_t fetches = 0;
  for (const std::string &l : lines()) fetches += l.find("|DICOM|uri|study/5.dcm|") != std::string::npos;
  EXPECT_EQ(fetches, 4u);
  EXPECT_TRUE(receivedFilesLeft().empty());
}

// The node refuses the first association only: the sender's traced second
// run delivers the object, and the item is reported done.
TEST_F(RouterRoad, SenderThatFailsOnceSucceedsTracing) {
  startNode();
  Child refuseOnce({"/usr/bin/python3", std::string(EDGE_SOURCE_DIR) + "/tests/refuse_once.py", tmp / "node.port",
                    std::to_string(nodePort)},
                   tmp / "refuse.err");
  ASSERT_TRUE(waitFor(30000, [&] { return fs::exists(tmp / "node.port"); })) << getFile(tmp / "refuse.err");
  const std::string object = tmp / "object.dcm";
  ASSERT_TRUE(makeCine(object, kCineUid));
  startQueue({{11, "PACS", "study/11.dcm", object}});
  startHub({"-C", "127.0.0.1:" + getFile(tmp / "node.port")});
  ASSERT_TRUE(waitForReports(1)) << diagnostics();
  EXPECT_EQ(reports(), std::vector<std::string>{"11"});
  const std::set<std::string> stored = tree(nodeDir);
  ASSERT_EQ(stored.size(), 1u) << diagnostics();
  EXPECT_EQ(attribute(nodeDir + "/" + *stored.begin(), "SOPInstanceUID"), kCineUid);
  const std::string err = getFile(tmp / "hub.err");
  const size_t traced = err.find("'-ll' 'trace' '-dn'");
  ASSERT_NE(traced, std::string::npos) << err;
  EXPECT_NE(err.find("Skyvar:  Command Succeeded", traced), std::string::npos) << err;
  EXPECT_NE(getFile(dataDir + "/PCMD_B.OUT").find("\nT: "), std::string::npos) << "the second run traces";
  EXPECT_FALSE(fs::exists(dataDir + "/PCMD_B.cmd"));
  EXPECT_TRUE(waitFor(5000, [&] { return receivedFilesLeft().empty(); }));
}

// A node that answers a store with an error status keeps nothing: the item
// is reported failed (after the traced second run, refused as well), and
// the cloud hears the status; success and warnings are delivered. The
// node answers the status that the called AE title names.
TEST_F(RouterRoad, StoreRefusedByTheNodeIsReportedFailed) {
  const struct {
    int id;
    const char *title;
    bool stored;
  } cases[] = {
      {51, "STATUS-C000", false},  // cannot understand
      {52, "STATUS-A700", false},  // out of resources
      {53, "STATUS-B000", true},   // coerced: kept with a warning
      {54, "STATUS-0001", true},
      {55, "STATUS-0000", true},
  };
  nodePort = freePort();
  node = std::make_unique<Child>(std::vector<std::string>{STATUS_NODE, std::to_string(nodePort), nodeDir},
                                 tmp / "node.err");
  ASSERT_GT(node->pid, 0);
  ASSERT_TRUE(waitFor(10000, [&] { return sh("echoscu -q 127.0.0.1 " + std::to_string(nodePort)) == 0; }));
  std::vector<Offer> offers;
  for (const auto &c : cases) {
    const std::string object = tmp / ("object" + std::to_string(c.id) + ".dcm");
    ASSERT_TRUE(makeCine(object, std::string(kCineUid) + "." + std::to_string(c.id)));
    offers.push_back({c.id, c.title, "study/" + std::to_string(c.id) + ".dcm", object});
  }
  startQueue(offers);
  startHub({"-C", "127.0.0.1:" + std::to_string(nodePort)});
  ASSERT_TRUE(waitForReports(std::size(cases))) << diagnostics();
  const std::vector<std::string> got = reports();
  std::set<std::string> storedUids;
  for (const std::string &name : tree(nodeDir)) storedUids.insert(attribute(nodeDir + "/" + name, "SOPInstanceUID"));
  const std::vector<std::string> logs = logTexts();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.title);
    const std::string id = std::to_string(c.id);
    if (c.stored) {
      EXPECT_EQ(got[i], id);
    } else {
      EXPECT_EQ(got[i], id + "-Skyvar:  router loop FAILED:  (dcmsend/measurewire) command failed for aetitle=" +
                            c.title + " id=" + id + ", ip=127.0.0.1, port=" + std::to_string(nodePort) + " ");
      std::string status = std::string("status 0x") + (c.title + 7);
      std::transform(status.begin(), status.end(), status.begin(), ::tolower);
      bool told = false;
      for (const std::string &log : logs)
        told = told || log.find("dcmsend: not stored: the node answered instance 1 with " + status) != std::string::npos;
      EXPECT_TRUE(told) << "no LOG names the node's answer";
    }
    EXPECT_EQ(storedUids.count(std::string(kCineUid) + "." + id), c.stored ? 1u : 0u);
  }
  EXPECT_EQ(tree(nodeDir).size(), 3u) << "each accepted object once";
  EXPECT_TRUE(waitFor(5000, [&] { return receivedFilesLeft().empty(); }));
}

// dest.QR.txt: a line whose AE field merely contains the title comes first;
// the line of the title itself (in the file's letter case) gives the host.
TEST_F(RouterRoad, DestinationLineOfTheTitleItself) {
  startNode();
  const std::string object = tmp / "object.dcm";
  ASSERT_TRUE(makeCine(object, kCineUid));
  putFile(dataDir + "/dest.QR.txt", "XPACSX|decoy|nohost.invalid\nPACS-2|decoy|nohost2.invalid\npacs|right|127.0.0.1\n");
  startQueue({{11, "PACS", "study/11.dcm", object}});
  startHub({"-C", "route.invalid:" + std::to_string(nodePort)});
  ASSERT_TRUE(waitForReports(1)) << diagnostics();
  EXPECT_EQ(reports(), std::vector<std::string>{"11"});
  EXPECT_EQ(tree(nodeDir).size(), 1u);
  EXPECT_NE(getFile(tmp / "hub.err").find("Skyvar:  aetitle = pacs\n"), std::string::npos);
}

// More than 100 received files waiting in the queue directory hold the
// router back (the cloud is not even asked); once they drained, the object
// is delivered.
TEST_F(RouterRoad, BacklogHoldsRoutingUntilItDrains) {
  startNode();
  const std::string object = tmp / "object.dcm";
  ASSERT_TRUE(makeCine(object, kCineUid));
  for (int i = 0; i <= 100; ++i) putFile(queueDir + "/cr." + std::to_string(i) + ".dcm", "x");
  startQueue({{41, "PACS", "study/41.dcm", object}});
  startHub({"-C", "127.0.0.1:" + std::to_string(nodePort)});
  // The first pass starts about 20 s after the first check-in.
  ASSERT_TRUE(waitFor(60000, [&] {
    for (const std::string &line : lines())
      if (line.rfind("heartbeat|", 0) == 0) return true;
    return false;
  }));
  platform::sleepMs(30000);
  EXPECT_FALSE(receiverGot("qDicom1"));
  fs::remove(queueDir + "/cr.0.dcm");
  ASSERT_TRUE(waitForReports(1)) << diagnostics();
  EXPECT_EQ(reports(), std::vector<std::string>{"41"});
  EXPECT_EQ(tree(nodeDir).size(), 1u);
}

// The template copies the received file; the URI's shell syntax arrives as
// the copy's literal name and runs nowhere. A non-DICOM object after it is
// reported and runs no command at all.
TEST_F(RouterRoad, TemplateKeepsHostileNamesLiteralAndNonDicomRunsNothing) {
  const std::string object = tmp / "object.dcm", junk = tmp / "junk.txt", copies = tmp / "copies";
  ASSERT_TRUE(makeCine(object, kCineUid));
  putFile(junk, "no DICOM here\n");
  fs::create_directories(copies);
  putFile(dataDir + "/" + datadir::kDicomCommand, "cp {{FILENAME}} '" + copies + "/'\n");
  chmod((dataDir + "/" + datadir::kDicomCommand).c_str(), 0644);
  startQueue({{21, "PACS", "study/;touch PWNED;$(touch P2)", object}, {22, "PACS", "study/22", junk}});
  startHub({"-C", "127.0.0.1:104"});
  ASSERT_TRUE(waitForReports(1)) << diagnostics();
  EXPECT_EQ(reports()[0], "21");
  const std::set<std::string> copied = tree(copies);
  ASSERT_EQ(copied.size(), 1u);
  const std::string name = *copied.begin();
  const std::string literal = ".study_;touch PWNED;$(touch P2)";
  ASSERT_GE(name.size(), literal.size());
  EXPECT_EQ(name.compare(0, 3, "CR."), 0);
  EXPECT_EQ(name.compare(name.size() - literal.size(), literal.size(), literal), 0) << name;
  EXPECT_EQ(getFile(copies + "/" + name), getFile(object));
  for (const std::string &dir : {dataDir, tmp.path(), copies, fs::current_path().string()})
    for (const char *made : {"PWNED", "P2"}) EXPECT_FALSE(fs::exists(dir + "/" + made)) << dir << made;

  // The template would copy whatever it is given: one copy, so it did not
  // run for the non-DICOM object.
  ASSERT_TRUE(waitForReports(2)) << diagnostics();
  EXPECT_EQ(reports()[1], "22-Skyvar:  router loop FAILED:  non-DICOM file received for id=22 ");
  EXPECT_EQ(tree(copies).size(), 1u);
  EXPECT_TRUE(waitFor(5000, [&] { return receivedFilesLeft().empty(); }));
}

// With -P and -r: a structured report goes to measurewire (its definitions
// named by the account code and fetched from the download server), an
// encapsulated PDF to reportwire; both arrive as HL7 in the output
// directory, the PDF byte for byte.
TEST_F(RouterRoad, ReportsBecomeHl7) {
  const std::string hl7 = tmp / "hl7", pdfPath = tmp / "report.pdf", pdfDcm = tmp / "report.dcm";
  fs::create_directories(hl7);
  const std::string pdf = "%PDF-1.4\n%report of Doe^Jane\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
  putFile(pdfPath, pdf);
  ASSERT_EQ(sh("pdf2dcm -q " + q(pdfPath) + " " + q(pdfDcm)), 0);
  const std::string sr = tmp / "sr.dcm";
  ASSERT_TRUE(dicomFromDump(sr, "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.88.33]\n"
                                "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.9.7]\n"
                                "(0010,0010) PN [Doe^Jane]\n(0040,a040) CS [CONTAINER]\n"
                                "(0040,a730) SQ (Sequence with undefined length #=1)\n"
                                "  (fffe,e000) na (Item with undefined length #=3)\n"
                                "    (0040,a040) CS [NUM]\n"
                                "    (0040,a043) SQ (Sequence with undefined length #=1)\n"
                                "      (fffe,e000) na (Item with undefined length #=3)\n"
                                "        (0008,0100) SH [AA1]\n(0008,0102) SH [99X]\n(0008,0104) LO [Length]\n"
                                "      (fffe,e00d) na (ItemDelimitationItem)\n"
                                "    (fffe,e0dd) na (SequenceDelimitationItem)\n"
                                "    (0040,a300) SQ (Sequence with undefined length #=1)\n"
                                "      (fffe,e000) na (Item with undefined length #=1)\n"
                                "        (0040,a30a) DS [42]\n"
                                "      (fffe,e00d) na (ItemDelimitationItem)\n"
                                "    (fffe,e0dd) na (SequenceDelimitationItem)\n"
                                "  (fffe,e00d) na (ItemDelimitationItem)\n"
                                "(fffe,e0dd) na (SequenceDelimitationItem)\n"));
  putFile(dataDir + "/" + datadir::kAccount, protectText("acct4711"));
  DownloadServer server(tmp / "dl");
  ASSERT_TRUE(server.ok());
  fs::create_directories(server.root() + "/calvix_skyvar/SR");
  putFile(server.root() + "/calvix_skyvar/SR/acct4711.tsv", "AA1\t99X\n");
  putFile(dataDir + "/" + datadir::kDownloadServer, server.address());
  setenv("CURL_CA_BUNDLE", TestPki::get().path("ca.crt").c_str(), 1);
  startQueue({{31, "PACS", "r/31", pdfDcm}, {32, "PACS", "r/32", sr}});
  startHub({"-P", "-r", "-H", hl7});
  ASSERT_TRUE(waitForReports(2)) << diagnostics();
  EXPECT_EQ(reports(), (std::vector<std::string>{"31", "32"})) << getFile(dataDir + "/PCMD_B.OUT");
  const std::set<std::string> files = tree(hl7);
  ASSERT_EQ(files.size(), 2u);
  std::string report, measurements;
  for (const std::string &f : files) (f.find(".report.") != std::string::npos ? report : measurements) = getFile(hl7 + "/" + f);
  EXPECT_NE(measurements.find("OBX|1|NM|AA1^Length^99X||42|"), std::string::npos) << measurements;
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /calvix_skyvar/SR/acct4711.tsv 200"});
  EXPECT_EQ(getFile(dataDir + "/SRDef.acct4711.tsv"), "AA1\t99X\n");
  const size_t at = report.find("^Base64^");
  ASSERT_NE(at, std::string::npos);
  const std::string encoded = report.substr(at + 8, report.find('|', at) - at - 8);
  size_t n = 0;
  char *decoded = base64Decode(encoded.c_str(), &n, 0);
  EXPECT_EQ(std::string(decoded, n), pdf);
  free(decoded);
}

// The directories of the settings that an item's command writes into,
// exchanged for a link to a directory of root's: the template that names
// the export directory, and reportwire with its HL7 output, do not run; the
// item is reported failed, nothing is written behind the link, and the
// cloud hears of the directory once. (The real directories: the tests
// above.)
TEST_F(RouterRoad, CommandsWriteNothingBehindALink) {
  const std::string object = tmp / "object.dcm", pdfPath = tmp / "report.pdf", pdfDcm = tmp / "report.dcm";
  ASSERT_TRUE(makeCine(object, kCineUid));
  putFile(pdfPath, "%PDF-1.4\n%report\ntrailer<<>>\n%%EOF\n");
  ASSERT_EQ(sh("pdf2dcm -q " + q(pdfPath) + " " + q(pdfDcm)), 0);
  const std::string rootOnly = tmp / "rootonly", linked = tmp / "linked";
  fs::create_directories(rootOnly);
  chmod(rootOnly.c_str(), 0700);
  putFile(rootOnly + "/keep.txt", "root's own");
  fs::create_symlink(rootOnly, linked);
  const struct {
    const char *what;
    int id;
    std::string file;
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {"a template that names the export directory (-V)", 61, object, {"-V", linked, "-C", "127.0.0.1:104"},
       "DICOM_COMMAND.txt is not run: it names the export directory"},
      {"reportwire into the HL7 output (-H)", 62, pdfDcm, {"-P", "-H", linked},
       "the HL7 output directory cannot be opened without a link on the way"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    stopRoad();
    fs::remove(dataDir + "/" + datadir::kDicomCommand);
    if (c.args[0] == "-V") {
      putFile(dataDir + "/" + datadir::kDicomCommand, "cp {{FILENAME}} {{EXPORTDIR}}/\n");
      chmod((dataDir + "/" + datadir::kDicomCommand).c_str(), 0644);
    }
    startQueue({{c.id, "PACS", "r/" + std::to_string(c.id), c.file}});
    startHub(c.args);
    ASSERT_TRUE(waitForReports(1)) << diagnostics();
    EXPECT_EQ(reports()[0].rfind(std::to_string(c.id) + "-", 0), 0u) << reports()[0];
    EXPECT_NE(reports()[0].find(c.problem), std::string::npos) << reports()[0];
    EXPECT_EQ(tree(rootOnly), std::set<std::string>{"keep.txt"});
    size_t told = 0;
    for (const std::string &text : logTexts()) told += text == linkedDirectoryText(linked);
    EXPECT_EQ(told, 1u);
  }
}

// The administrator's template holds comments with quotes of their own, and
// the received file's name (from the cloud's URI) holds blanks and a '*'.
// Each placeholder still reaches cp as one word of its own value: the one
// object is copied, nothing else of the data directory. A placeholder
// inside single quotes (text that another program may read as code) is
// refused: the item is reported failed and the cloud hears why.
TEST_F(RouterRoad, TemplateQuotesInCommentsAndRefusedPlaceholders) {
  const std::string object = tmp / "object.dcm", copies = tmp / "copies";
  ASSERT_TRUE(makeCine(object, kCineUid));
  const struct {
    const char *what, *text, *refusal;
  } cases[] = {
      {"an odd double quote in a comment", "# copies the \"received file\ncp {{FILENAME}} COPIES\n", nullptr},
      {"an apostrophe in a comment", "# don't keep it here\ncp {{FILENAME}} COPIES\n", nullptr},
      {"a placeholder in single quotes", "sh -c 'cp {{FILENAME}} COPIES'\n", "inside single quotes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    stopRoad();
    fs::remove_all(copies);
    fs::create_directories(copies);
    std::string text = c.text;
    text.replace(text.find("COPIES"), 6, "\"" + copies + "/\"");
    putFile(dataDir + "/" + datadir::kDicomCommand, text);
    chmod((dataDir + "/" + datadir::kDicomCommand).c_str(), 0644);
    startQueue({{21, "PACS", "x * y", object}});
    startHub({"-C", "127.0.0.1:104"});
    ASSERT_TRUE(waitForReports(1)) << diagnostics();
    const std::set<std::string> copied = tree(copies);
    if (!c.refusal) {
      EXPECT_EQ(reports(), std::vector<std::string>{"21"});
      EXPECT_EQ(copied.size(), 1u) << "copied: " << copied.size() << " files";
      for (const std::string &name : copied) {
        const bool received = name.rfind("CR.", 0) == 0 && name.size() > 9 && name.substr(name.size() - 6) == ".x * y";
        EXPECT_TRUE(received) << "copied: " << name;
        if (received) {
          EXPECT_TRUE(getFile(copies + "/" + name) == getFile(object));
        }
      }
    } else {
      ASSERT_EQ(reports().size(), 1u);
      EXPECT_EQ(reports()[0].rfind("21-Skyvar:  router loop FAILED:  ", 0), 0u) << reports()[0];
      EXPECT_TRUE(copied.empty());
      bool told = false;
      for (const std::string &log : logTexts())
        told = told || (log.find(datadir::kDicomCommand) != std::string::npos && log.find(c.refusal) != std::string::npos);
      EXPECT_TRUE(told) << "no LOG says why the template was refused";
    }
    EXPECT_TRUE(waitFor(5000, [&] { return receivedFilesLeft().empty(); }));
  }
}

// A delivery that takes longer than the supervisor lets a pass's stamp go
// stale (shortened periods, a template that holds until released) while
// the cloud keeps offering the item until its report, as the real queue
// does: no second pass takes the item meanwhile, and it is delivered once.
TEST_F(RouterRoad, SlowDeliveryIsNotStartedTwice) {
  const std::string object = tmp / "object.dcm", copies = tmp / "copies";
  ASSERT_TRUE(makeCine(object, kCineUid));
  fs::create_directories(copies);
  const std::string rules = "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\nLOG answer ok\ndDicom answer OK\n";
  startReceiver(rules + "qDicom1 answer 7|PACS|study/7.dcm\nDICOM file " + object + "\n");
  putFile(dataDir + "/hold", "");
  putFile(dataDir + "/" + datadir::kDicomCommand,
          "printf '%s\\n' {{FILENAME}} >> deliveries.txt\n"
          "n=0; while [ -e hold ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n"
          "cp {{FILENAME}} \"" + copies + "/\"\n");
  chmod((dataDir + "/" + datadir::kDicomCommand).c_str(), 0644);
  auto deliveries = [&] {
    std::vector<std::string> out;
    std::istringstream in(getFile(dataDir + "/deliveries.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };

  RouterContext context{&config, &state};
  platform::SupervisorPlan plan = routerPlan(&context);
  EXPECT_EQ(plan.sliceMs, 900000u);
  EXPECT_EQ(plan.staleSeconds, 900u);
  plan.firstPauseMs = 0;
  plan.sliceMs = 100;
  plan.staleSeconds = 0;
  plan.nextPauseMs = 50;
  plan.gatePauseMs = 50;
  platform::Supervisor supervisor(plan);
  ASSERT_TRUE(supervisor.start(256 * 1024));
  // The first pass is inside the delivery, and its stamp has gone stale.
  ASSERT_TRUE(waitFor(60000, [&] { return !deliveries().empty() && supervisor.passesAbandoned() >= 1; }));
  // Many slices later, or once a second delivery has begun.
  const unsigned long slices = supervisor.slicesTimedOut();
  ASSERT_TRUE(waitFor(60000, [&] {
    return deliveries().size() >= 2 || (supervisor.passesStarted() == 1 && supervisor.slicesTimedOut() >= slices + 20);
  }));
  EXPECT_EQ(deliveries().size(), 1u) << "a second pass began the item while the first still held it";

  // The item leaves the queue with its report.
  writeScript(rules + "qDicom1 answer 0|title|NONE\n");
  fs::remove(dataDir + "/hold");
  ASSERT_TRUE(waitFor(60000, [&] { return !reports().empty() && supervisor.passesStarted() >= 2; }));
  supervisor.stop();
  ASSERT_TRUE(waitFor(60000, [&] { return supervisor.passesEnded() == supervisor.passesStarted(); }));
  EXPECT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(tree(copies).size(), 1u);
  EXPECT_EQ(reports(), std::vector<std::string>{"7"});
}

// ---- the real edgehub killed ----

// The router when a process dies: edgehub killed with SIGKILL at a named
// point (held there by a sender stand-in that pauses, or by a cloud that
// never answers the report), or the sender killed after the node stored.
// Started again, each item reaches the node once - but for the repeats that
// cannot be avoided, counted - is reported once, and no file of the router
// stays in the data directory.
class RouterKill : public RouterRoad {
 protected:
  void SetUp() override {
    RouterRoad::SetUp();
    ASSERT_TRUE(makeCine(object, kCineUid));
    // A process directory whose dcmsend runs the real one, records its
    // arguments, and then, on demand, kills itself or pauses until
    // released.
    fs::create_directories(hubBin);
    for (const auto &e : fs::directory_iterator(EDGE_PROCESS_DIR))
      if (e.path().filename() != "dcmsend") fs::create_symlink(e.path(), hubBin + "/" + e.path().filename().string());
    putFile(hubBin + "/dcmsend", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + q(tmp / "runs") + "\n" +
                                     q(std::string(EDGE_PROCESS_DIR) + "/dcmsend") + " \"$@\" || exit $?\n"
                                     "if [ -e " + q(killSender) + " ]; then rm -f " + q(killSender) +
                                     "; kill -9 $$; fi\n"
                                     "if [ -e " + q(hold) + " ]; then\n  : > " + q(held) +
                                     "\n  n=0; while [ -e " + q(hold) + " ] && [ $n -lt 3000 ]; do sleep 0.1; n=$((n + 1)); done\n"
                                     "fi\n");
    fs::permissions(hubBin + "/dcmsend", fs::perms::owner_all);
  }

  void startKillableHub() {
    const std::string err = tmp / ("hub." + std::to_string(++hubRuns) + ".err");
    roadHub = std::make_unique<Child>(std::vector<std::string>{hubBin + "/edgehub", "--forked-child", "-d", dataDir, "-R",
                                                               "127.0.0.1", "-s", "3", "-v", "-C",
                                                               "127.0.0.1:" + std::to_string(nodePort)},
                                      err);
    ASSERT_GT(roadHub->pid, 0);
  }

  // SIGKILL to edgehub alone, as a crash or an out-of-memory kill ends it.
  void killHub() {
    kill(roadHub->pid, SIGKILL);
    waitpid(roadHub->pid, nullptr, 0);
    roadHub->pid = -1;
    roadHub.reset();
  }

  std::string rules(const std::string &rest) const {
    return "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer ok\n"
           "failure answer OK\nLOG answer ok\n" + rest + "qDicom1 answer 0|title|NONE\n";
  }

  std::vector<std::string> senderRuns() const {
    std::vector<std::string> out;
    std::istringstream in(getFile(tmp / "runs"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The SOP Instance UIDs of what the node stored, one per store.
  std::multiset<std::string> nodeStores() {
    std::multiset<std::string> out;
    for (const std::string &name : tree(nodeDir)) out.insert(attribute(nodeDir + "/" + name, "SOPInstanceUID"));
    return out;
  }

  // Waits until the cloud has said twice since from that nothing is queued
  // (a pass after the last item's has ended).
  bool waitForIdle(size_t from) {
    return waitFor(90000, [&] {
      const std::vector<std::string> got = lines(from);
      return std::count_if(got.begin(), got.end(), [](const std::string &l) {
               return l.find("|qDicom1|") != std::string::npos;
             }) >= 2 && reports().size() >= 1;
    });
  }

  // What the data directory holds at its top, listed; and the router's
  // files among it (received objects, delivery marks).
  std::string listing() const {
    std::string out;
    for (const auto &e : fs::directory_iterator(dataDir)) out += "  " + e.path().filename().string() + "\n";
    return out;
  }
  std::vector<std::string> routerFilesLeft() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dataDir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("CR.", 0) == 0 || name.rfind("DELIVERED.", 0) == 0) out.push_back(name);
    }
    return out;
  }

  const std::string object = tmp / "object.dcm", hubBin = tmp / "hubbin";
  const std::string killSender = tmp / "kill-sender", hold = tmp / "hold", held = tmp / "held";
  int hubRuns = 0;
};

// edgehub dies after the node stored the item, its mark was written and its
// report sent, before the cloud's answer. Whether the cloud took the report
// (it no longer offers the item) or not (it offers it again), the item is
// not delivered a second time, and its mark goes.
TEST_F(RouterKill, KilledBeforeTheReportsAnswerDeliversOnceAndLeavesNoMark) {
  for (const bool offeredAgain : {false, true}) {
    SCOPED_TRACE(offeredAgain ? "offered again" : "no longer offered");
    roadHub.reset();
    node.reset();
    stopReceiver();
    fs::remove(logPath);
    fs::remove(tmp / "port");
    fs::remove(tmp / "runs");
    for (const std::string &name : routerFilesLeft()) fs::remove(dataDir + "/" + name);
    fs::remove_all(nodeDir);
    fs::create_directories(nodeDir);
    startNode();
    startReceiver(rules("dDicom silent\nqDicom1 answer 7|PACS|study/7.dcm\nDICOM file " + object + "\n"));
    startKillableHub();
    ASSERT_TRUE(waitFor(90000, [&] {
      for (const RecvEvent &e : events())
        if (e.event == "silent") return true;
      return false;
    })) << hubArgsError();
    EXPECT_TRUE(fs::exists(dataDir + "/DELIVERED.7")) << "the mark is written before the report";
    killHub();

    const size_t from = events().size();
    writeScript(rules("dDicom answer OK\n" + std::string(offeredAgain ? "qDicom1 times 1 answer 7|PACS|study/7.dcm\n"
                                                                        "DICOM times 1 file " + object + "\n"
                                                                      : "")));
    startKillableHub();
    ASSERT_TRUE(waitForIdle(from)) << listing();
    EXPECT_TRUE(waitFor(5000, [&] { return routerFilesLeft().empty(); }))
        << "left in the data directory:\n" << listing();
    EXPECT_EQ(nodeStores(), std::multiset<std::string>{kCineUid});
    EXPECT_EQ(reports(), (offeredAgain ? std::vector<std::string>{"7", "7"} : std::vector<std::string>{"7"}));
    EXPECT_EQ(senderRuns().size(), 1u);
    std::cout << "data directory after the kill and a restart (" << (offeredAgain ? "offered again" : "no longer offered")
              << "):\n" << listing();
  }
}

// The node stored the item, then the sender is killed (its run counts as
// failed, and the Part's traced second run stores it again), or edgehub is
// killed before it wrote the mark (started again, it delivers the item once
// more). Either way the node's second store of the same instance is the one
// repeat, the item is reported once, and nothing of the router stays.
TEST_F(RouterKill, KilledAfterTheNodeStoredRepeatsTheStoreOnce) {
  const struct {
    const char *what;
    bool killEdgehub;
  } cases[] = {{"the sender killed", false}, {"edgehub killed before the mark", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    roadHub.reset();
    node.reset();
    stopReceiver();
    fs::remove(logPath);
    fs::remove(tmp / "port");
    fs::remove(tmp / "runs");
    fs::remove_all(nodeDir);
    fs::create_directories(nodeDir);
    startNode();
    // The report is the only thing that takes the item off the queue.
    const std::string offers = c.killEdgehub ? "2" : "1";
    startReceiver(rules("dDicom answer OK\nqDicom1 times " + offers + " answer 7|PACS|study/7.dcm\nDICOM times " +
                        offers + " file " + object + "\n"));
    putFile(c.killEdgehub ? hold : killSender, "");
    startKillableHub();
    if (c.killEdgehub) {
      ASSERT_TRUE(waitFor(90000, [&] { return fs::exists(held); })) << hubArgsError();
      EXPECT_EQ(nodeStores().size(), 1u);
      EXPECT_FALSE(fs::exists(dataDir + "/DELIVERED.7"));
      killHub();
      fs::remove(hold);
      fs::remove(held);
      EXPECT_TRUE(reports().empty());
      startKillableHub();
    }
    ASSERT_TRUE(waitForIdle(0)) << listing();
    EXPECT_TRUE(waitFor(5000, [&] { return routerFilesLeft().empty(); }))
        << "left in the data directory:\n" << listing();
    EXPECT_EQ(nodeStores(), (std::multiset<std::string>{kCineUid, kCineUid})) << "one repeat of the same instance";
    EXPECT_EQ(reports(), std::vector<std::string>{"7"});
    const std::vector<std::string> runs = senderRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].find("-ll trace -dn") != std::string::npos, !c.killEdgehub) << runs[1];
    std::cout << "data directory after " << c.what << ":\n" << listing();
  }
}

}  // namespace
