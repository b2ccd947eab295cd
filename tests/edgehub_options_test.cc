// The service's command line, start-up checks and start-up clean-up: the
// parser and the checks in-process, the usage and error paths through the
// real program.
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/base/datadir.h"
#include "edgehub/service/options.h"
#include "edgehub/service/startup.h"
#include "platform/process.h"
#include "testutil.h"

namespace fs = std::filesystem;

// The usage line as the program prints it, newline included; the program tests compare it exactly
// against stdout or stderr, so any change to the usage text must be made here too.
static const std::string kUsageText =
    "edgehub -d <dataDir>  [ -s loopFreqInSecs ] [ -V Viewpoint directory ] [ -R receiver-ip ] [ -v ] [ -q ] "
    "[ -l ] [ -U ]\n";

// An argument vector that lives as long as the test needs it.
class Argv {
 public:
  // Prepends a program path as argv[0], the way a real command line arrives. The pointers are
  // taken only after that insert and never after, because inserting into words_ could move the
  // strings and leave earlier pointers dangling. The trailing nullptr keeps the argv[argc] ==
  // nullptr convention.
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), "/opt/zorvik/edgehub");
    for (auto &w : words_) ptrs_.push_back(w.data());
    ptrs_.push_back(nullptr);
  }
  // Counts argv[0] but not the closing nullptr, so Argv({"-s", "1"}) gives 3.
  int argc() const { return static_cast<int>(words_.size()); }
  // Mutable pointers into words_, valid only while this Argv lives; the parser and start-up
  // functions take char ** rather than const strings.
  char **argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char *> ptrs_;
};

// Replaces each "{D}" placeholder (3 characters) with dir, searching again from the start after
// each replacement; with dir "/tmp/a", "{D}/exp" becomes "/tmp/a/exp".
static std::string with(const std::string &text, const std::string &dir) {
  std::string out = text;
  for (size_t at; (at = out.find("{D}")) != std::string::npos;) out.replace(at, 3, dir);
  return out;
}

// Takes the words by value and returns the rewritten copy, so a case table stays as written and
// can be reused.
static std::vector<std::string> with(std::vector<std::string> words, const std::string &dir) {
  for (auto &w : words) w = with(w, dir);
  return words;
}

// Space-joined arguments for failure messages; {"-s", "1"} gives "-s 1".
static std::string joined(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The settings a case may look at, by name.
static std::map<std::string, std::string> settings(const EdgeConfig &c, const EdgeState &s) {
  // Flattens config and state into strings so each case names only the settings it checks. The
  // four-character strings follow a fixed order: anonymise, optimise, retain, useFiles, so "0100"
  // means optimise alone. The callers look names up with at(), so a misspelt name in a case throws
  // instead of passing silently.
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  return {
      {"loopPeriod", std::to_string(c.loopPeriod)},
      {"workers", std::to_string(c.workerCount)},
      {"flags", flag(s.anonymise) + flag(s.optimise) + flag(s.retain) + flag(s.useFiles)},
      {"copies", flag(s.anonymiseOption) + flag(s.optimiseOption) + flag(s.retainOption) + flag(s.useFilesOption)},
      {"type", std::to_string(s.interfaceType)},
      {"typeText", s.interfaceTypeText},
      {"applications", c.applications},
      {"apiPort", std::to_string(s.apiPort)},
      {"acceptThreads", std::to_string(c.apiAcceptThreads)},
      {"listenAny", flag(c.apiListenAny)},
      {"hl7Out", c.hl7OutputDir},
      {"hl7In", c.hl7InputDir},
      {"map1", c.emrMap1},
      {"map2", c.emrMap2},
      {"route", std::string(c.routeHost) + ":" + std::to_string(c.routePort)},
      {"export", c.exportDir},
      {"dataDir", c.dataDir},
      {"embedded", c.embeddedType},
      {"nameFile", c.nameFile},
      {"switches", flag(s.verbose) + flag(s.quiet) + flag(s.autoUpdate)},
      {"reports", flag(s.srToHl7) + flag(s.pdfToHl7) + flag(s.pdfToHl7Only)},
  };
}

// locateProgram only fills the fields when the base name ends in "edgehub". namePrefix is whatever
// comes before that ending, pathPrefix is the directory with its separator plus namePrefix, and
// processDir is the directory without a trailing separator. Both '/' and '\\' count as separators,
// and a directory named edgehub does not count. For "xedgehub" there is no directory, so
// processDir is empty while both prefixes are "x".
TEST(EdgehubOptions, ProgramLocation) {
  struct Case {
    const char *argv0, *processDir, *pathPrefix, *namePrefix;
  } cases[] = {
      {"/opt/zorvik/bin/edgehub", "/opt/zorvik/bin", "/opt/zorvik/bin/", ""},
      {"/opt/zorvik/bin/testedgehub", "/opt/zorvik/bin", "/opt/zorvik/bin/test", "test"},
      {"./edgehub", ".", "./", ""},
      {"C:\\zorvik\\edgehub.exe", "C:\\zorvik", "C:\\zorvik\\", ""},
      {"edgehub", "", "", ""},  // at the very start: nothing is known
      {"/usr/sbin/zorvikd", "", "", ""},
      // A directory named like the program is not the program.
      {"/srv/edgehub/bin/edgehub", "/srv/edgehub/bin", "/srv/edgehub/bin/", ""},
      {"/srv/edgehub/bin/zorvikd", "", "", ""},
      {"xedgehub", "", "x", "x"},
  };
  for (const auto &c : cases) {
    EdgeConfig config;
    locateProgram(c.argv0, config);
    EXPECT_STREQ(config.processDir, c.processDir) << c.argv0;
    EXPECT_STREQ(config.programPathPrefix, c.pathPrefix) << c.argv0;
    EXPECT_STREQ(config.namePrefix, c.namePrefix) << c.argv0;
  }
}

// Mostly the first letter picks the type ("b" 11, "m" 7, "s" 6). Some whole names, in any case,
// give a type of their own: "brinmoor" gives 12, but "brinmoorx" falls back to 11 like "b". Empty,
// unknown and numeric text give 0.
TEST(EdgehubOptions, InterfaceTypes) {
  struct Case {
    const char *arg;
    int type;
  } cases[] = {
      {"brinmoor", 12}, {"BRINMOOR", 12}, {"brinmoorx", 11}, {"b", 11},
      {"Centricity", 3}, {"c", 3}, {"Allscripts", 4},
      {"Scheduling", 10}, {"scheduling", 10}, {"Pellico-Schedule", 10}, {"Schedule", 6}, {"sevocity", 6},
      {"eClinical", 5}, {"OSTI", 8},
      {"meditouch", 9}, {"MediTouch", 9}, {"medent", 7}, {"m", 7},
      {"r", 1}, {"Report", 1}, {"f", 2}, {"FileDrop", 2}, {"Downlink", 0},
      {"x", 0}, {"", 0}, {"1", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(interfaceTypeOf(c.arg), c.type) << c.arg;
}

// Each case sets processorCount before parsing, because the worker count comes from it. With -N 2,
// 6, 3, 2 and 8 processors give 3, 2, 1 and 4 workers. A count after the dash is used directly in
// some cases ("1-5" gives 5 on one processor) but "2-12" gives 8 and "2-0" gives 1. -s below 3
// becomes 3, and where an option is repeated the later value holds.
TEST(EdgehubOptions, Table) {
  // Longer than the length limits the cases check: type text and route host keep 31 characters
  // after what fits, and the embedded text keeps 63 of these 70.
  const std::string long40(40, 'h');
  const std::string long70(70, 'e');
  struct Case {
    std::vector<std::string> args;
    int processors;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{}, 6, {{"loopPeriod", "60"}, {"workers", "1"}, {"flags", "0000"}, {"type", "0"}, {"apiPort", "0"},
               {"acceptThreads", "3"}, {"listenAny", "1"}, {"route", ":104"}, {"applications", ""}}},
      {{"-s", "1"}, 6, {{"loopPeriod", "3"}}},
      {{"-s", "0"}, 6, {{"loopPeriod", "3"}}},
      {{"--loop-sleep=45"}, 6, {{"loopPeriod", "45"}}},
      {{"-s", "5", "--loop-sleep", "7"}, 6, {{"loopPeriod", "7"}}},  // the later one holds
      // Processing modes and workers from the processor count.
      {{"-N", "2"}, 6, {{"workers", "3"}, {"flags", "0100"}, {"copies", "0100"}}},
      {{"-N", "2"}, 3, {{"workers", "2"}}},
      {{"-N", "2"}, 2, {{"workers", "1"}}},
      {{"-N", "2"}, 8, {{"workers", "4"}}},
      {{"-N", "2-12"}, 6, {{"workers", "8"}}},
      {{"-N", "2-0"}, 6, {{"workers", "1"}}},
      {{"--lpu=1-5"}, 1, {{"workers", "5"}, {"flags", "1000"}, {"copies", "1000"}}},
      {{"-N", "3"}, 2, {{"workers", "1"}, {"flags", "0010"}, {"copies", "0010"}}},
      {{"-N", "4"}, 6, {{"flags", "0101"}, {"copies", "0001"}}},  // optimise without its copy
      {{"-N", "7"}, 6, {{"workers", "3"}, {"flags", "0000"}, {"copies", "0000"}}},
      // Interfaces and their applications text.
      {{"-A", "Scheduling"}, 6, {{"type", "10"}, {"typeText", "Scheduling"}, {"applications", "EMR Intf: Scheduling"}}},
      {{"--emr-intf=f"}, 6, {{"type", "2"}, {"typeText", "f"}, {"applications", "Downlink: f"}}},
      {{"-A", "xyz"}, 6, {{"type", "0"}, {"typeText", ""}, {"applications", "EMR Intf: xyz"}}},
      {{"-A", "c" + long40}, 6, {{"typeText", "c" + long40.substr(0, 31)}, {"applications", "EMR Intf: c" + long40.substr(0, 31)}}},
      {{"-p", "8080", "-n", "5", "-l"}, 6, {{"apiPort", "8080"}, {"acceptThreads", "5"}, {"listenAny", "0"}}},
      // HL7 directories and maps.
      {{"-H", "out|in"}, 6, {{"hl7Out", "out"}, {"hl7In", "in"}}},
      {{"-H", "out*in"}, 6, {{"hl7Out", "out"}, {"hl7In", "in"}}},
      {{"-H", "out"}, 6, {{"hl7Out", "out"}, {"hl7In", ""}}},
      {{"-H", "out|in*x"}, 6, {{"hl7Out", "out"}, {"hl7In", "in*x"}}},
      {{"--HL7-dirs", "o*u|in"}, 6, {{"hl7Out", "o*u"}, {"hl7In", "in"}}},
      {{"-S", "m1|m2"}, 6, {{"map1", "m1"}, {"map2", "m2"}}},
      {{"-S", "m1"}, 6, {{"map1", "m1"}, {"map2", ""}}},
      // Routes.
      {{"-C", "router"}, 6, {{"route", "router:104"}}},
      {{"-C", "router:11112"}, 6, {{"route", "router:11112"}}},
      {{"--ext-route=" + long40 + ":5"}, 6, {{"route", long40.substr(0, 31) + ":5"}}},
      // Texts, switches and ignored options.
      {{"-e", long70, "-f", "/etc/zorvik/name", "-V", "/srv/export"}, 6,
       {{"embedded", long70.substr(0, 63)}, {"nameFile", "/etc/zorvik/name"}, {"export", "/srv/export"}}},
      {{"-v", "-q", "-U", "-z", "--deamonize", "-t", "x", "-D", "y"}, 6, {{"switches", "111"}}},
      {{"--verbose", "--quiet", "--autoupdate"}, 6, {{"switches", "111"}}},
      {{"-r", "-P"}, 6, {{"reports", "110"}}},
      {{"--REPORTWIRE-only"}, 6, {{"reports", "011"}}},
      {{"--SR2HL7", "--REPORTWIRE"}, 6, {{"reports", "110"}}},
      {{"--forked-child", "-v"}, 6, {{"switches", "100"}}},  // the console flag is no option
  };
  // ASSERT rather than EXPECT: if parsing fails, the settings compared below would mean nothing.
  for (const auto &c : cases) {
    EdgeConfig config;
    EdgeState state;
    config.processorCount = c.processors;
    Argv a(c.args);
    ASSERT_EQ(parseOptions(a.argc(), a.argv(), config, state), 0) << joined(c.args);
    auto got = settings(config, state);
    for (const auto &w : c.want) EXPECT_EQ(got.at(w.first), w.second) << joined(c.args) << ": " << w.first;
  }
}

// -R writes where the data directory given so far points; before -d that is
// the current directory.
TEST(EdgehubOptions, ReceiverGoesIntoTheDataDirectoryGivenSoFar) {
  // The test changes into a scratch directory so that -R given before -d writes there and not into
  // the test's own working directory; the old directory is restored at the end.
  TempDir cwd, data;
  const std::string before = fs::current_path().string();
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string where, elsewhere;
  } cases[] = {
      {{"-R", "rx1.example", "-d", data.path()}, cwd.path(), data.path()},
      {{"-d", data.path(), "--receiver-ip", "rx1.example"}, data.path(), cwd.path()},
  };
  for (const auto &c : cases) {
    EdgeConfig config;
    EdgeState state;
    Argv a(c.args);
    EXPECT_EQ(parseOptions(a.argc(), a.argv(), config, state), 0);
    // -R writes the host name into both the receiver file and the hosts file of that directory.
    EXPECT_EQ(getFile(c.where + "/" + datadir::kReceiver), "rx1.example") << joined(c.args);
    EXPECT_EQ(getFile(c.where + "/" + datadir::kHosts), "rx1.example") << joined(c.args);
    EXPECT_FALSE(fs::exists(c.elsewhere + "/" + datadir::kReceiver)) << joined(c.args);
    // These files are removed so the next case starts clean. Without it, the files the first case
    // wrote into cwd would still be there when the second case checks that cwd has no receiver
    // file.
    fs::remove(c.where + "/" + datadir::kReceiver);
    fs::remove(c.where + "/" + datadir::kHosts);
  }
  EXPECT_EQ(chdir(before.c_str()), 0);
}

// Start-up in-process: the applications text, the interface defaults and
// the directories they need.
TEST(EdgehubStartUp, ApplicationsTextAndInterfaceDefaults) {
  // Wanted values may contain {D}, which is replaced with that case's data directory; for example,
  // with -A r, hl7Out must be "{D}/HL7". Planted files stand for data directory markers that
  // start-up reads, such as fileOnly.txt or the VP6 client files.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> planted;  // data directory files
    std::map<std::string, std::string> want;
  } cases[] = {
      {{"-A", "c", "-H", "out|in", "-S", "m1|m2", "-r", "-P"}, {},
       {{"applications", "EMR Intf: c (out, in, m1, m2, SR2HL7, REPORTWIRE)"}, {"type", "3"}, {"apiPort", "0"}}},
      {{"-A", "c", "-H", "out"}, {}, {{"applications", "EMR Intf: c (out)"}}},
      {{"-H", "out|in"}, {}, {{"applications", ""}}},  // nothing to describe
      {{"-A", "c", "-C", "router:11112"}, {}, {{"applications", "Routing/Retrieving (router:11112)"}}},
      {{"-V", "exp"}, {}, {{"applications", "File-Export (exp)"}, {"type", "0"}}},
      {{"-V", "exp"}, {{datadir::kClientVp6, "parent01\n"}}, {{"applications", "VP6 Client (exp)"}}},
      {{"-V", "exp"}, {{datadir::kClientVp6Head, "ME"}}, {{"applications", "VP6 Server (exp)"}}},
      {{"-V", "exp"}, {{datadir::kClientVp6, ""}}, {{"applications", "File-Export (exp)"}}},  // empty: no flag
      {{"-A", "r"}, {},
       {{"type", "1"}, {"apiPort", "5678"}, {"hl7Out", "{D}/HL7"}, {"applications", "EMR Intf: r (with delay)"}}},
      {{"-A", "r", "-p", "9000"}, {}, {{"apiPort", "9000"}}},
      {{"-A", "Scheduling", "-H", "hl7out"}, {},
       {{"type", "10"}, {"apiPort", "5000"}, {"export", "hl7out"}, {"hl7In", "hl7out"}, {"hl7Out", "hl7out"},
        {"applications", "EMR Intf: Scheduling (hl7out), File-Export"}}},
      // fileOnly.txt turns no interface into report export, without its port.
      {{"-V", "exp"}, {{datadir::kFileOnly, "yes\n"}},
       {{"type", "1"}, {"apiPort", "0"}, {"hl7Out", "{D}/HL7"}, {"applications", "Report-Export (with delay) (exp)"}}},
      {{"-A", "c"}, {{datadir::kFileOnly, "yes\n"}}, {{"type", "3"}}},
  };
  for (const auto &c : cases) {
    TempDir data;
    for (const auto &p : c.planted) putFile(data / p.first, p.second);
    EdgeConfig config;
    EdgeState state;
    // -d always comes first, so every case runs against its own fresh temporary data directory,
    // which already holds the planted files.
    std::vector<std::string> args = {"-d", data.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Argv a(args);
    ASSERT_EQ(serviceStartUp(a.argc(), a.argv(), config, state), 0) << joined(c.args);
    auto got = settings(config, state);
    for (const auto &w : c.want)
      EXPECT_EQ(got.at(w.first), with(w.second, data.path())) << joined(c.args) << ": " << w.first;
    // The HL7 cache directory exists exactly when start-up ended with a non-zero interface type,
    // and __delete__ is made in every case.
    EXPECT_EQ(fs::is_directory(data / "HL7"), state.interfaceType != 0) << joined(c.args);
    EXPECT_TRUE(fs::is_directory(data / "__delete__"));
  }
}

// A processing flag needs somewhere to export to: -V, or the directory that
// an interface type takes from -H.
TEST(EdgehubStartUp, ProcessingModesNeedAnExportDirectory) {
  // A failing case exits with 1, writes exactly one line to stderr and makes no Q directory; a
  // successful case with a processing flag makes Q. -N 7 sets no flag, so it needs no export
  // directory.
  struct Case {
    std::vector<std::string> args;
    int code;
    bool queue;
  } cases[] = {
      {{"-N", "1", "-V", "{D}/exp", "-H", "a|b"}, 0, true},
      {{"-N", "3", "-V", "{D}/exp"}, 0, true},
      {{"-N", "1", "-A", "Scheduling", "-H", "{D}/hl7"}, 0, true},
      {{"-N", "7"}, 0, false},  // no flag, no need
      {{"-N", "4"}, 1, false},
      {{"-N", "1", "-A", "c", "-H", "{D}/hl7"}, 1, false},  // type 3 copies nothing
  };
  for (const auto &c : cases) {
    TempDir data;
    EdgeConfig config;
    EdgeState state;
    std::vector<std::string> args = {"-d", data.path()};
    for (const auto &w : with(c.args, data.path())) args.push_back(w);
    Argv a(args);
    // Captures the direct stderr writes made by the in-process start-up, so the exact error text
    // can be compared.
    testing::internal::CaptureStderr();
    int code = serviceStartUp(a.argc(), a.argv(), config, state);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << joined(c.args);
    EXPECT_EQ(err, c.code ? "Anonymization (-N) requires File-Export/VP6 (-V)\n" : "") << joined(c.args);
    EXPECT_EQ(fs::is_directory(data / "Q"), c.queue) << joined(c.args);
  }
}

// Start-up removes the files earlier runs received from the cloud, the
// temporary files of settings rewrites and every file in __delete__ -
// nothing else.
TEST(EdgehubStartUp, RemovesExactlyTheLeftovers) {
  // By these tables, clean-up takes only entries directly in the data directory whose names start
  // with "CR." or contain ".txt.SV." (exact case), plus the files directly in __delete__. Names in
  // Q and HL7, a subdirectory of __delete__, and directories named like leftovers all stay.
  TempDir data, outside;
  const std::vector<std::string> gone = {
      "CR.4711.140.study.dcm", "CR.1.2.x", "CR.", "hosts.txt.SV.4711", "displayName.txt.SV.1", "x.txt.SV.",
      "__delete__/undeletable.dcm", "__delete__/.hidden", "__delete__/readonly.dcm", "__delete__/CR.9.9.x",
  };
  const std::vector<std::string> kept = {
      "hosts.txt", "displayName.txt", "cr.1.2.x", "xCR.1.2.x", "CR", "CRX.1", "hosts.txt.SV",
      "hosts.TXT.SV.1", "study.dcm.SV.1", "hosts.txtSV.1", "Q/CR.1.2.x", "Q/hosts.txt.SV.1",
      "HL7/a.hl7", "__delete__/sub/file.dcm", "CR.dir/inside", "x.txt.SV.dir/inside",
  };
  fs::create_directories(data / "__delete__/sub");
  fs::create_directories(data / "Q");
  fs::create_directories(data / "HL7");
  fs::create_directories(data / "CR.dir");
  fs::create_directories(data / "x.txt.SV.dir");
  for (const auto &name : gone) putFile(data / name, "x");
  for (const auto &name : kept) putFile(data / name, "x");
  // A read-only file still goes, because removing a file needs write permission on its directory,
  // not on the file.
  fs::permissions(data / "__delete__/readonly.dcm", fs::perms::owner_read);
  // Links go, what they point to stays.
  putFile(outside / "target1", "keep");
  putFile(outside / "target2", "keep");
  // The symlinks check that start-up removes the links themselves and leaves their targets, which
  // lie outside the data directory.
  fs::create_symlink(outside / "target1", data / "CR.7.7.link");
  fs::create_symlink(outside / "target2", data / "__delete__/link");

  EdgeConfig config;
  EdgeState state;
  Argv a({"-d", data.path()});
  ASSERT_EQ(serviceStartUp(a.argc(), a.argv(), config, state), 0);
  // symlink_status looks at the entry itself. A plain exists() follows links, so a link left
  // behind would only look gone once its target was gone.
  for (const auto &name : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(data / name))) << name;
  for (const auto &name : kept) EXPECT_TRUE(fs::exists(data / name)) << name;
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "CR.7.7.link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "__delete__/link")));
  EXPECT_EQ(getFile(outside / "target1"), "keep");
  EXPECT_EQ(getFile(outside / "target2"), "keep");
  // Only the files in __delete__ are removed; its subdirectory and what the subdirectory holds are
  // kept.
  EXPECT_TRUE(fs::is_directory(data / "__delete__/sub"));
}

// Start-up after a killed run: each scrub that was cut short in a queue
// gets its input back under its own name (its partial output removed), and
// the scrubber's run directories and the transcoder's work files in the
// queues and below the export directory go. Nothing else is touched.
TEST(EdgehubStartUp, RecoversTheWorkOfAKilledRun) {
  // A ".T" suffix marks a scrub input. It is renamed back to its own name, replacing any partial
  // output ("Q1/0000000001.US.1"), or simply renamed when there is no output ("Q/US.2").
  // Directories named with ".T" and names ending in ".Txt" stay as they are.
  TempDir data, exportDir;
  fs::create_directories(data / "Q1/.pixscrub.4711.AbCdEf/deeper");
  fs::create_directories(data / "Q/.pixscrub.12.xyzxyz");
  fs::create_directories(exportDir / "VP6/Images/.pixscrub.99.qwerty");
  putFile(data / "Q1/.pixscrub.4711.AbCdEf/deeper/input.0.raw", "pixels");
  putFile(data / "Q1/0000000001.US.1.T", "original 1");
  putFile(data / "Q1/0000000001.US.1", "part of an output");
  putFile(data / "Q/US.2.T", "original 2");
  putFile(data / "Q1/0000000003.US.3", "a queued file");
  putFile(data / "Q1/notes.Txt", "not moved aside");
  putFile(exportDir / "VP6/Images/img.dcm", "export data");
  fs::create_directories(data / "Q2/sub.T");
  // A transcoder that ended with the killed run.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string ended = std::to_string(child);
  const std::vector<std::string> transcodeWork = {"Q1/0000000003.US.3." + ended + ".TMP", "Q1/TMP." + ended + ".mp4",
                                                  "Q/TMP." + ended + ".jpg.dcm"};
  for (const std::string &name : transcodeWork) putFile(data / name, "partial");
  putFile(exportDir / ("VP6/Images/img.dcm." + ended + ".TMP"), "partial");

  EdgeConfig config;
  EdgeState state;
  // -N 1-2 and -V make the queue directories and the export directory part of the start-up
  // recovery.
  Argv a({"-d", data.path(), "-V", exportDir.path(), "-N", "1-2"});
  ASSERT_EQ(serviceStartUp(a.argc(), a.argv(), config, state), 0);
  EXPECT_EQ(getFile(data / "Q1/0000000001.US.1"), "original 1");
  EXPECT_EQ(getFile(data / "Q/US.2"), "original 2");
  EXPECT_EQ(getFile(data / "Q1/0000000003.US.3"), "a queued file");
  EXPECT_EQ(getFile(data / "Q1/notes.Txt"), "not moved aside");
  EXPECT_EQ(getFile(exportDir / "VP6/Images/img.dcm"), "export data");
  EXPECT_TRUE(fs::is_directory(data / "Q2/sub.T"));
  for (const char *gone : {"Q1/0000000001.US.1.T", "Q/US.2.T", "Q1/.pixscrub.4711.AbCdEf", "Q/.pixscrub.12.xyzxyz"})
    EXPECT_FALSE(fs::exists(data / gone)) << gone;
  EXPECT_FALSE(fs::exists(exportDir / "VP6/Images/.pixscrub.99.qwerty"));
  for (const std::string &name : transcodeWork) EXPECT_FALSE(fs::exists(data / name)) << name;
  EXPECT_FALSE(fs::exists(exportDir / ("VP6/Images/img.dcm." + ended + ".TMP")));
}

// ---- the real program ----

struct Ran {
  int code;
  std::string out, err;
};

// Runs the built program with stdout and stderr sent to files. They are read before returning
// because the TempDir that holds them is deleted when it goes out of scope.
static Ran runEdgehub(const std::vector<std::string> &args) {
  TempDir io;
  std::vector<std::string> argv = {std::string(EDGE_PROCESS_DIR) + "/edgehub"};
  argv.insert(argv.end(), args.begin(), args.end());
  int code = platform::runProgram(argv, io / "out", io / "err");
  return {code, getFile(io / "out"), getFile(io / "err")};
}

// The console flag is accepted only as the first argument; anywhere else it is reported as an
// unrecognised option. The planted file blocks a directory the program wants to make: planting "Q"
// makes Q a plain file, so the anon queue cannot be created. An error starting with "~" needs only
// to appear somewhere in stderr. Every case must exit with 1.
TEST(EdgehubProgram, UsageAndStartUpErrors) {
  const std::string console = kConsoleFlag;
  struct Case {
    std::vector<std::string> args;
    std::string plant;  // a plain file made in the data directory first
    std::string out;    // exact
    std::string err;    // exact, or the part after "~"
  } cases[] = {
      {{}, "", "", "~" + kUsageText},  // as a service: its reports, then the usage
      {{console}, "", "", kUsageText},
      {{console, "-?"}, "", kUsageText, ""},
      {{console, "--help"}, "", kUsageText, ""},
      {{console, "-x"}, "", kUsageText, "~invalid option -- 'x'"},
      {{console, "--no-such-option"}, "", kUsageText, "~unrecognized option '--no-such-option'"},
      {{console, "-d"}, "", kUsageText, "~option requires an argument -- 'd'"},
      {{console, "-v", console}, "", kUsageText, "~unrecognized option '--forked-child'"},
      {{"-v", console}, "", kUsageText, "~unrecognized option '--forked-child'"},
      {{console, "-v"}, "", "", "No Data Dir\n" + kUsageText},
      {{console, "-d", "-v"}, "", "", "No Data Dir\n" + kUsageText},
      {{console, "-d", "{D}/missing/data"}, "", "", "Cannot create Data Dir\n{D}/missing/data"},
      {{console, "-d", "{D}/file"}, "file", "", "Cannot create Data Dir\n{D}/file"},
      {{console, "-d", "{D}", "-N", "1"}, "", "", "Anonymization (-N) requires File-Export/VP6 (-V)\n"},
      {{console, "-d", "{D}", "-N", "2", "-V", "{D}/exp"}, "Q", "", "Cannot create anon Q Dir{D}/Q\n"},
      {{console, "-d", "{D}", "-A", "c"}, "HL7", "", "Cannot create HL7 Cache\n{D}/HL7"},
      // Cipher settings that others may read are refused, and the start with them.
      {{console, "-d", "{D}"}, "cipher.txt", "", "~Cannot use the cipher settings in {D}/cipher.txt\n"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    if (!c.plant.empty()) putFile(dir / c.plant, "x");
    auto args = with(c.args, dir.path());
    Ran r = runEdgehub(args);
    EXPECT_EQ(r.code, 1) << joined(args);
    EXPECT_EQ(r.out, c.out) << joined(args);
    std::string err = with(c.err, dir.path());
    if (err[0] == '~')
      EXPECT_NE(r.err.find(err.substr(1)), std::string::npos) << joined(args) << "\n" << r.err;
    else
      EXPECT_EQ(r.err, err) << joined(args);
    // The anonymization check comes before any queue directory is made.
    EXPECT_FALSE(fs::is_directory(dir / "Q")) << joined(args);
  }
}

// What the program makes in a data directory it creates is its owner's
// alone, whatever creation mask it was started with (the console's too).
TEST(EdgehubProgram, MakesTheDataDirectoryForItsOwnerOnly) {
  // umask 022 would leave group and other able to read and search; the test requires no group or
  // other bits at all on what the program makes. The mask is process-wide, so it is put back
  // straight after the run.
  TempDir dir;
  const std::string data = dir / "data";
  const mode_t old = umask(022);
  // Ends after the data, delete and HL7 cache directories and the receiver
  // certificate were made, at the check of the processing mode.
  Ran r = runEdgehub({kConsoleFlag, "-d", data, "-A", "r", "-N", "1"});
  umask(old);
  EXPECT_EQ(r.err, "Anonymization (-N) requires File-Export/VP6 (-V)\n");
  // lstat checks each path itself, so a symlink in place of a directory or of the certificate
  // would show up as such instead of passing with its target's mode.
  for (const std::string &path : {data, data + "/__delete__", data + "/HL7", data + "/skyvar.crt"}) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 077, 0u) << path << " " << std::oct << (st.st_mode & 0777);
  }
}
