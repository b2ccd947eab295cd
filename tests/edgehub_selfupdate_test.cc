// The real edgehub updating itself: each device runs its own copy of the
// program with -U from a tool directory of its own, against its own local
// cloud receiver (which answers every heartbeat with the offered versions)
// and its own HTTPS download server. The first update comes with the 19th
// answer, about a minute after the start with the shortest loop period, so
// every test starts its devices at once and then watches them all.
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/crypto/protect.h"
#include "install/choices.h"
#include "install/steps.h"
#include "update_fixture.h"

namespace {

using Strings = std::vector<std::string>;

constexpr int kUpdateAnswer = 19;
// Bounds of the waits: the first update comes after 19 check-ins of 3
// seconds, the second after 38.
constexpr int kFirstPassSeconds = 150;
constexpr int kSecondPassSeconds = 270;

const std::string kBin = EDGE_PROCESS_DIR;

class Device {
 public:
  // answer: the heartbeat answer of the cloud; args: edgehub's options
  // beside -d, -s 3 and -U.
  Device(const std::string &answer, Strings args) : args_(std::move(args)) {
    const std::string &data = site.data;
    std::filesystem::copy_file(TestPki::get().path("ca.crt"), data + "/" + datadir::kCertificate);
    putFile(data + "/" + datadir::kHostName, "0123456789abcdef0123456789abcdef");
    putFile(data + "/" + datadir::kDisplayName, protectText("Clinic South"));
    putFile(data + "/" + datadir::kHosts, "127.0.0.1");
    putFile(data + "/" + datadir::kReceiver, "127.0.0.1");
    setAnswer(answer);
    const std::string portFile = site.tmp / "recv.port";
    receiver_.reset(new Child({kBin + "/cloudrecv", "--cert", TestPki::get().path("receiver.crt"), "--key",
                               TestPki::get().path("receiver.key"), "--script", site.tmp / "script", "--log",
                               site.tmp / "recv.log", "--port-file", portFile, "--lifetime", "600"},
                              site.tmp / "recv.err"));
    for (int i = 0; i < 500 && !std::filesystem::exists(portFile); ++i) platform::sleepMs(20);
    if (std::filesystem::exists(portFile)) putFile(data + "/" + datadir::kPort, getFile(portFile));
  }

  void addArgs(const Strings &more) { args_.insert(args_.end(), more.begin(), more.end()); }

  // The tool directory as the real install lays it out for a site of
  // these parameters, from a package that holds what the install asks for
  // in that mode and nothing more. The stamps and settings of the data
  // directory stay the test's. Needs root; "" or what went wrong.
  std::string installTools(const std::string &parameters) {
    install::InstallParams params;
    install::InstallChoices choices;
    if (!install::parseInstallParams(parameters, &params).empty() ||
        !install::deriveChoices(params, 4, time(nullptr), &choices).empty())
      return "parameters refused";
    const std::string package = site.tmp / "package", root = site.tmp / "root";
    std::filesystem::create_directories(package);
    std::filesystem::create_directories(root + "/etc/systemd/system");
    for (const std::string &file : install::requiredPackageFiles(choices))
      std::filesystem::copy(file == datadir::kDictionary ? std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic"
                                                         : kBin + "/" + file,
                            package + "/" + file);
    putFile(package + "/InstallParms.txt", parameters);
    const std::string out = site.tmp / "install.out";
    if (sh("cd '" + package + "' && ZORVIK_INSTALL_ROOT='" + root + "' PATH='" + EDGE_SOURCE_DIR +
           "/tests/install':\"$PATH\" SYSTEMCTL_UNITS='" + root + "/etc/systemd/system' '" + kBin +
           "/install' >'" + out + "' 2>&1") != 0)
      return "install failed: " + getFile(out);
    std::filesystem::remove_all(site.tools);
    std::filesystem::create_directories(site.tools);
    for (const auto &e : std::filesystem::directory_iterator(root + "/opt/zorvik"))
      if (e.is_regular_file()) std::filesystem::copy(e.path(), site.tools + "/" + e.path().filename().string());
    return "";
  }

  // The cloud answers every later heartbeat with answer (the receiver reads
  // its script for every connection; the rename never shows it half written).
  void setAnswer(const std::string &answer) const {
    const std::string script = site.tmp / "script";
    putFile(script + ".tmp", "ips answer 127.0.0.1\nheartbeat answer " + answer + "\n");
    std::filesystem::rename(script + ".tmp", script);
  }

  bool ready() const { return site.ok() && std::filesystem::exists(site.data + "/" + datadir::kPort); }

  // Starts the program of the tool directory, as the service manager does
  // (again after a kill).
  void start() {
    Strings argv = {site.tools + "/edgehub", "--forked-child", "-d", site.data, "-s", "3", "-U", "-v"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    hub_.reset(new Child(argv, site.tmp / ("hub." + std::to_string(++runs_) + ".err")));
    exit_ = -1;
  }
  pid_t pid() const { return hub_ ? hub_->pid : -1; }

  // Kills the program alone (not its group), as a power cut or the OOM
  // killer would: what it started must end by itself.
  void killHard() {
    if (!hub_ || hub_->pid <= 0) return;
    kill(hub_->pid, SIGKILL);
    waitpid(hub_->pid, nullptr, 0);
    hub_->pid = -1;
    exit_ = 128 + SIGKILL;
  }

  // The heartbeats that reached the receiver.
  int heartbeats() const {
    std::istringstream in(getFile(site.tmp / "recv.log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(" line heartbeat|") != std::string::npos;
    return n;
  }
  // The pass of the 19th answer has ended once the next heartbeat came.
  bool passDone() const { return heartbeats() > kUpdateAnswer; }

  // The program's exit status once it ended; -1 while it runs.
  int exitStatus() {
    if (exit_ < 0 && hub_ && hub_->pid > 0) {
      int status = 0;
      if (waitpid(hub_->pid, &status, WNOHANG) == hub_->pid) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        hub_->pid = -1;
      }
    }
    return exit_;
  }
  bool running() { return exitStatus() < 0; }

  // What every run so far wrote to standard error.
  std::string log() const {
    std::string all;
    for (int i = 1; i <= runs_; ++i) all += getFile(site.tmp / ("hub." + std::to_string(i) + ".err"));
    return all;
  }
  int askedFor(const std::string &piece) const {
    int n = 0;
    for (const std::string &p : site.server.piecesAskedFor()) n += p == piece;
    return n;
  }

  UpdateSite site;

 private:
  Strings args_;
  std::unique_ptr<Child> receiver_, hub_;
  int exit_ = -1, runs_ = 0;
};

// "edgehubVer=..&storescpVer=..&dicomDicVer=..&optimize=D".
std::string offer(const std::string &edgehub, const std::string &storescp, const std::string &dictionary) {
  return "edgehubVer=" + edgehub + "&storescpVer=" + storescp + "&dicomDicVer=" + dictionary + "&optimize=D";
}

class SelfUpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UpdatePki::get().ok()) << "openssl could not make the keys";
    setenv("CURL_CA_BUNDLE", TestPki::get().path("ca.crt").c_str(), 1);
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto &d : devices) printf("--- device %s:\n%s", d->site.tmp.c_str(), d->log().c_str());
  }

  Device &add(const std::string &answer, Strings args = {}) {
    devices.emplace_back(new Device(answer, std::move(args)));
    return *devices.back();
  }
  void startAll() {
    for (auto &d : devices) {
      ASSERT_TRUE(d->ready()) << "a device's receiver or download server did not start";
      d->start();
    }
  }
  // Waits until done holds for every device, at most seconds.
  bool waitAll(const std::function<bool(Device &)> &done, int seconds) {
    for (int i = 0; i < seconds * 5; ++i) {
      bool all = true;
      for (auto &d : devices) all = all && done(*d);
      if (all) return true;
      platform::sleepMs(200);
    }
    return false;
  }

  std::vector<std::unique_ptr<Device>> devices;
};

const std::string &originalProgram() {
  static const std::string bytes = getFile(kBin + "/edgehub");
  return bytes;
}

}  // namespace

// A newer service program vouched for by its signed statement replaces the
// running one with the 19th answer, and the process ends with exit code 1
// for its restart. Whatever fails the statement installs nothing: no
// statement or no signature of it, another key's, a statement of another
// item or of a version other than the one offered, a file that is not the
// one stated (changed, or cut short). The service goes on, and the next
// pass asks again.
TEST_F(SelfUpdateRunTest, ServiceProgram) {
  const std::string fresh = scriptProgram("new edgehub");
  Device &good = add(offer(kNewer, "0", "0"));
  good.site.server.serve("edgehub", fresh, "ec.key");
  const struct {
    const char *what;
    void (*serve)(const DownloadServer &, const std::string &fresh);
    const char *message;
  } refusals[] = {
      {"no statement", [](const DownloadServer &s, const std::string &f) { s.serve("edgehub", f); },
       "edgehub.statement could not be fetched"},
      {"a statement without its signature",
       [](const DownloadServer &s, const std::string &f) {
         std::filesystem::remove(s.serve("edgehub", f, "ec.key") + ".statement.sig");
       },
       "edgehub.statement.sig could not be fetched"},
      {"signed by another key",
       [](const DownloadServer &s, const std::string &f) { s.serve("edgehub", f, "other-ec.key"); },
       "the signature of edgehub.statement does not verify"},
      {"the statement of another item",
       [](const DownloadServer &s, const std::string &f) {
         UpdatePki::state(s.serve("edgehub", f), "storescp", kNewer);
       },
       "edgehub.statement speaks of storescp"},
      {"the statement of the installed version",
       [](const DownloadServer &s, const std::string &f) { s.serve("edgehub", f, "ec.key", kStamp); },
       "is for version 20240101:10, not the offered 20250101:00"},
      {"the statement of an older version",
       [](const DownloadServer &s, const std::string &f) { s.serve("edgehub", f, "ec.key", "20231231:23"); },
       "is for version 20231231:23, not the offered 20250101:00"},
      {"the file changed after its statement",
       [](const DownloadServer &s, const std::string &f) {
         putFile(s.serve("edgehub", f, "ec.key"), scriptProgram("new edgehub; rm -rf /"));
       },
       "edgehub does not match the digest of its statement"},
      {"the file cut short",
       [](const DownloadServer &s, const std::string &f) {
         putFile(s.serve("edgehub", f, "ec.key"), f.substr(0, f.size() / 2));
       },
       "edgehub does not match the digest of its statement"},
  };
  for (const auto &r : refusals) r.serve(add(offer(kNewer, "0", "0")).site.server, fresh);
  startAll();

  ASSERT_TRUE(waitAll([](Device &d) { return !d.running() || d.passDone(); }, kFirstPassSeconds));
  EXPECT_EQ(good.exitStatus(), 1);
  EXPECT_EQ(good.heartbeats(), kUpdateAnswer);
  EXPECT_EQ(good.site.toolFile("edgehub"), fresh);
  EXPECT_EQ(modeOf(good.site.tools + "/edgehub"), 0755u);
  EXPECT_TRUE(sameBytes(good.site.toolFile("edgehub.SV"), originalProgram()));
  EXPECT_EQ(good.site.dataFile(datadir::kEdgehubVersion), kNewer);
  EXPECT_FALSE(std::filesystem::exists(good.site.tools + "/edgehub.NEW"));
  // The service manager's restart runs the new program.
  const std::string out = good.site.tmp / "restart.out";
  EXPECT_EQ(sh("'" + good.site.tools + "/edgehub' --forked-child -d x > '" + out + "'"), 0);
  EXPECT_EQ(getFile(out), "new edgehub --forked-child -d x\n");

  for (size_t i = 0; i < sizeof refusals / sizeof *refusals; ++i) {
    SCOPED_TRACE(refusals[i].what);
    Device &d = *devices[i + 1];
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.askedFor("edgehub.statement"), 1);
    EXPECT_TRUE(sameBytes(d.site.toolFile("edgehub"), originalProgram()));
    EXPECT_EQ(d.site.dataFile(datadir::kEdgehubVersion), kStamp);
    for (const auto &e : std::filesystem::directory_iterator(d.site.tools))
      EXPECT_EQ(e.path().filename().string().find(".NEW"), std::string::npos) << e.path();
    EXPECT_NE(d.log().find(refusals[i].message), std::string::npos);
  }
  devices.erase(devices.begin());  // the good one has ended
  ASSERT_TRUE(waitAll([](Device &d) { return d.askedFor("edgehub.statement") == 2; }, kSecondPassSeconds));
  for (auto &d : devices) {
    EXPECT_TRUE(d->running());
    EXPECT_TRUE(sameBytes(d->site.toolFile("edgehub"), originalProgram()));
  }
}

// The dictionary: one that cannot be fetched leaves dicom.dic as it is and
// stops the pass (the newer programs are not asked for); one that the
// toolkit cannot read the probes' keywords from is refused alone, and the
// newer programs come all the same; a valid one replaces it.
TEST_F(SelfUpdateRunTest, Dictionary) {
  const std::string shipped = getFile(std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic");
  const std::string valid = "# the dictionary of " + std::string(kNewer) + "\n" + shipped;
  Device &missing = add(offer(kNewer, kNewer, kNewer));
  Device &garbage = add(offer(kNewer, kNewer, kNewer));
  garbage.site.server.serve("dicom.dic", "<html><body>502 Bad Gateway</body></html>\n");
  Device &good = add(offer("0", "0", kNewer));
  good.site.server.serve("dicom.dic", valid);
  for (Device *d : {&missing, &garbage}) {
    d->site.server.serve("storescp", scriptProgram("new receiver"), "ec.key");
    d->site.server.serve("edgehub", scriptProgram("new edgehub"), "ec.key");
  }
  startAll();
  ASSERT_TRUE(waitAll([](Device &d) { return !d.running() || d.passDone(); }, kFirstPassSeconds));

  for (Device *d : {&missing, &garbage}) {
    SCOPED_TRACE(d == &missing ? "served as 404" : "served as garbage");
    EXPECT_TRUE(sameBytes(d->site.dataFile(datadir::kDictionary), shipped));
    EXPECT_FALSE(std::filesystem::exists(d->site.data + "/" + datadir::kDictionaryNew));
    EXPECT_EQ(d->site.dataFile(datadir::kDictionaryVersion), kStamp);
  }
  EXPECT_TRUE(missing.running());
  EXPECT_EQ(missing.site.server.piecesAskedFor(), Strings{"dicom.dic"});
  for (const char *stamp : {datadir::kStorescpVersion, datadir::kEdgehubVersion})
    EXPECT_EQ(missing.site.dataFile(stamp), kStamp);
  EXPECT_TRUE(sameBytes(missing.site.toolFile("edgehub"), originalProgram()));

  EXPECT_NE(garbage.log().find("the fetched dictionary does not give the probes' keywords their tags"),
            std::string::npos);
  EXPECT_EQ(garbage.exitStatus(), 1);
  EXPECT_TRUE(sameBytes(garbage.site.toolFile("storescp"), scriptProgram("new receiver")));
  EXPECT_TRUE(sameBytes(garbage.site.toolFile("edgehub"), scriptProgram("new edgehub")));
  for (const char *stamp : {datadir::kStorescpVersion, datadir::kEdgehubVersion})
    EXPECT_EQ(garbage.site.dataFile(stamp), kNewer);

  EXPECT_TRUE(good.running());
  EXPECT_TRUE(sameBytes(good.site.dataFile(datadir::kDictionary), valid));
  EXPECT_TRUE(sameBytes(good.site.dataFile(datadir::kDictionaryBackup), shipped));
  EXPECT_EQ(good.site.dataFile(datadir::kDictionaryVersion), kNewer);
  EXPECT_FALSE(std::filesystem::exists(good.site.data + "/" + datadir::kDictionaryNew));
}

// Every kind of site, its tools laid out by the real install from a
// package with what the install asks for in its mode, takes a newer
// dictionary, receiver and service program in one pass.
TEST_F(SelfUpdateRunTest, InstalledSites) {
  if (geteuid() != 0) GTEST_SKIP() << "install needs root";
  const struct {
    const char *kind;
    std::string parameters;
    Strings args;
  } sites[] = {
      {"no parameters", "", {}},
      {"export only", "exportDir=export\n", {"-V"}},
      {"anonymising", "Cached=1\nAnonExport=1\nexportDir=export\n", {"-N", "1", "-V"}},
  };
  const std::string shipped = getFile(std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic");
  const std::string valid = "# the dictionary of " + std::string(kNewer) + "\n" + shipped;
  for (const auto &s : sites) {
    Device &d = add(offer(kNewer, kNewer, kNewer));
    const std::string exportDir = d.site.tmp / "export";
    std::filesystem::create_directories(exportDir);
    std::string parameters = s.parameters;
    const size_t at = parameters.find("=export");
    if (at != std::string::npos) parameters.replace(at + 1, 6, exportDir);
    ASSERT_EQ(d.installTools(parameters), "") << s.kind;
    Strings args = s.args;
    if (!args.empty()) args.push_back(exportDir);
    d.addArgs(args);
    d.site.server.serve("dicom.dic", valid);
    d.site.server.serve("storescp", scriptProgram("new receiver"), "ec.key");
    d.site.server.serve("edgehub", scriptProgram("new edgehub"), "ec.key");
  }
  startAll();
  ASSERT_TRUE(waitAll([](Device &d) { return !d.running() || d.passDone(); }, kFirstPassSeconds));
  for (size_t i = 0; i < sizeof sites / sizeof *sites; ++i) {
    SCOPED_TRACE(sites[i].kind);
    Device &d = *devices[i];
    EXPECT_TRUE(sameBytes(d.site.dataFile(datadir::kDictionary), valid));
    EXPECT_TRUE(sameBytes(d.site.toolFile("storescp"), scriptProgram("new receiver")));
    EXPECT_TRUE(sameBytes(d.site.toolFile("edgehub"), scriptProgram("new edgehub")));
    for (const char *stamp : {datadir::kDictionaryVersion, datadir::kStorescpVersion, datadir::kEdgehubVersion})
      EXPECT_EQ(d.site.dataFile(stamp), kNewer);
    EXPECT_EQ(d.exitStatus(), 1);
  }
}

// Cabinets come before a newer service program in the modes that need
// them. One that holds a name leading out of staging, or a sub-directory,
// writes nothing outside staging and installs nothing; a good one installs
// executable tools (over a link in the process directory, not through it)
// and leaves no staging directory.
TEST_F(SelfUpdateRunTest, Cabinets) {
  // The anonymising mode asks for the processing tools.
  auto anonymising = [&]() -> Device & {
    Device &d = add(offer(kNewer, "0", "0"));
    const std::string exportDir = d.site.tmp / "export";
    std::filesystem::create_directories(exportDir);
    d.addArgs({"-N", "1", "-V", exportDir});
    return d;
  };
  Device &leading = anonymising();
  Device &sub = anonymising();
  Device &good = anonymising();
  for (Device *d : {&leading, &sub, &good}) {
    const std::string src = d->site.tmp / "src";
    std::filesystem::create_directories(src + "/sub");
    putFile(src + "/tool-new", "#!/bin/sh\necho tool-new\n");
    putFile(src + "/sub/tool-sub", "sub");
    const std::string cab = d->site.tmp / "pieces.cab";
    if (d == &leading)
      ASSERT_TRUE(makeCabinet(cab, {"tool-new=x", "../x=evil"}));
    else
      ASSERT_EQ(sh("cd '" + src + "' && gcab -c '" + cab + "' tool-new" + (d == &sub ? " sub/tool-sub" : "")), 0);
    d->site.server.serve("CachedPieces.cab", getFile(cab), "ec.key");
    // A link where the tool goes: the install replaces it, never writes through it.
    putFile(d->site.tmp / "outside", "outside");
    std::filesystem::create_symlink(d->site.tmp / "outside", d->site.tools + "/tool-new");
  }
  startAll();
  ASSERT_TRUE(waitAll([](Device &d) { return d.passDone(); }, kFirstPassSeconds));

  for (Device *d : {&leading, &sub, &good}) {
    const std::string &tools = d->site.tools;
    EXPECT_TRUE(d->running());
    EXPECT_EQ(d->site.server.piecesAskedFor(),
              (Strings{"CachedPieces.cab.statement", "CachedPieces.cab.statement.sig", "CachedPieces.cab",
                       "edgehub.statement"}));
    EXPECT_EQ(getFile(d->site.tmp / "outside"), "outside");
    EXPECT_FALSE(std::filesystem::exists(tools + "/x"));
    EXPECT_FALSE(std::filesystem::exists(d->site.tmp / "x"));
    EXPECT_FALSE(std::filesystem::exists(tools + "/sub"));
    EXPECT_FALSE(std::filesystem::exists(tools + "/CachedPieces.cab"));
    for (const auto &e : std::filesystem::directory_iterator(tools))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
  for (Device *d : {&leading, &sub}) EXPECT_TRUE(std::filesystem::is_symlink(d->site.tools + "/tool-new"));
  EXPECT_FALSE(std::filesystem::is_symlink(good.site.tools + "/tool-new"));
  EXPECT_EQ(modeOf(good.site.tools + "/tool-new"), 0755u);
  EXPECT_EQ(sh("test \"$('" + good.site.tools + "/tool-new')\" = tool-new"), 0);
}

// Offered versions against the stamps: only a newer one is fetched; "0",
// an equal or older one, and one that is no version (though it sorts after
// the stamp) ask the server for nothing.
TEST_F(SelfUpdateRunTest, VersionTable) {
  const struct {
    const char *what;
    std::string offered;
    bool fetched;
  } rows[] = {
      {"offered 0", "0", false},
      {"equal", kStamp, false},
      {"older", "20231231:23", false},
      {"newer", kNewer, true},
      {"not a version", "2025-01-01", false},
  };
  const std::string shipped = getFile(std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic");
  for (const auto &r : rows) {
    Device &d = add(offer(r.offered, r.offered, r.offered));
    d.site.server.serve("dicom.dic", "# newer\n" + shipped);
    d.site.server.serve("storescp", scriptProgram("new receiver"), "ec.key");
    d.site.server.serve("edgehub", scriptProgram("new edgehub"), "ec.key");
  }
  startAll();
  ASSERT_TRUE(waitAll([](Device &d) { return !d.running() || d.passDone(); }, kFirstPassSeconds));
  for (size_t i = 0; i < sizeof rows / sizeof *rows; ++i) {
    SCOPED_TRACE(rows[i].what);
    Device &d = *devices[i];
    if (rows[i].fetched) {
      EXPECT_EQ(d.site.server.piecesAskedFor(),
                (Strings{"dicom.dic", "storescp.statement", "storescp.statement.sig", "storescp",
                         "edgehub.statement", "edgehub.statement.sig", "edgehub"}));
      EXPECT_EQ(d.exitStatus(), 1);
      for (const char *stamp : {datadir::kDictionaryVersion, datadir::kStorescpVersion, datadir::kEdgehubVersion})
        EXPECT_EQ(d.site.dataFile(stamp), kNewer);
    } else {
      EXPECT_EQ(d.site.server.requests(), Strings{});
      EXPECT_TRUE(d.running());
      for (const char *stamp : {datadir::kDictionaryVersion, datadir::kStorescpVersion, datadir::kEdgehubVersion})
        EXPECT_EQ(d.site.dataFile(stamp), kStamp);
    }
  }
}

// A program that the deployment once signed, offered as a version that it
// is not: with only the file's own signature, or with its statement of the
// version it is. Neither is installed and the stamp stays, so that the
// genuine release offered afterwards (older than the false offer) installs.
TEST_F(SelfUpdateRunTest, OldProgramOfferedAsAnotherVersion) {
  const std::string farAhead = "20991231:00", itsVersion = "20240601:00";
  const std::string oldProgram = scriptProgram("old edgehub");
  Device &fileSigned = add(offer(farAhead, "0", "0"));
  Device &statedOlder = add(offer(farAhead, "0", "0"));
  for (Device *d : {&fileSigned, &statedOlder}) {
    const std::string served =
        d->site.server.serve("edgehub", oldProgram, d == &statedOlder ? "ec.key" : nullptr, itsVersion);
    ASSERT_TRUE(UpdatePki::sign(served));
  }
  startAll();
  ASSERT_TRUE(waitAll([](Device &d) { return !d.running() || d.passDone(); }, kFirstPassSeconds));
  for (Device *d : {&fileSigned, &statedOlder}) {
    SCOPED_TRACE(d == &fileSigned ? "signed file, no statement" : "statement of its own version");
    EXPECT_TRUE(d->running());
    EXPECT_TRUE(sameBytes(d->site.toolFile("edgehub"), originalProgram()));
    EXPECT_EQ(d->site.dataFile(datadir::kEdgehubVersion), kStamp);
    EXPECT_EQ(d->askedFor("edgehub"), 0);
  }
  EXPECT_NE(fileSigned.log().find("edgehub.statement could not be fetched"), std::string::npos);
  EXPECT_NE(statedOlder.log().find("is for version 20240601:00, not the offered 20991231:00"), std::string::npos);

  // The genuine release, before the next pass.
  const std::string fresh = scriptProgram("new edgehub");
  for (Device *d : {&fileSigned, &statedOlder}) {
    d->site.server.serve("edgehub", fresh, "ec.key", kNewer);
    d->setAnswer(offer(kNewer, "0", "0"));
  }
  ASSERT_TRUE(waitAll([](Device &d) { return !d.running(); }, kSecondPassSeconds));
  for (Device *d : {&fileSigned, &statedOlder}) {
    EXPECT_EQ(d->exitStatus(), 1);
    EXPECT_EQ(d->site.toolFile("edgehub"), fresh);
    EXPECT_EQ(d->site.dataFile(datadir::kEdgehubVersion), kNewer);
  }
}

namespace {

// The names in dir, one a line, for the messages.
std::string listing(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  std::string out;
  for (const std::string &n : names) out += "  " + n + "\n";
  return out;
}

// The names in dir that a pass works with and must not leave behind:
// downloads, statements, the tool's temporary files, rewrites of the
// stamps, the dictionary check's and the cabinets' directories.
Strings passLeftovers(const std::string &dir) {
  Strings out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    for (const char *mark : {".NEW", ".part.", ".statement", ".SV.", ".dictcheck.", ".cabinet."})
      if (n.find(mark) != std::string::npos) {
        out.push_back(n);
        break;
      }
  }
  return out;
}

// Whether the process is gone (or ended and waits for its parent).
bool processEnded(pid_t pid) {
  const std::string stat = getFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0);
}

// curl as the download tool finds it on the PATH: a download whose URL
// "hold" beside it lists writes part of its output, notes its process and
// parent ids in "held" and waits on the pipe "gate"; any other is the real
// curl's.
constexpr const char kHoldingCurl[] = R"(#!/bin/sh
here=${0%/*}
out= prev= url=
for a; do
  [ "$prev" = --output ] && out=$a
  prev=$a url=$a
done
if grep -qxF -- "$url" "$here/hold" 2>/dev/null; then
  printf 'part of the body' > "$out"
  echo "$$ $PPID" > "$here/held.tmp" && mv -f "$here/held.tmp" "$here/held"
  read -r _ < "$here/gate"
  exit 1
fi
exec /usr/bin/curl "$@"
)";

}  // namespace

// The service killed in the middle of a pass, and started again as the
// service manager does:
// - between putting the new program in place and stamping its version
//   (a directory in the place of the stamp's temporary file, which the
//   rewrite can neither remove nor write through, keeps the stamp from being
//   written). The new program's next pass finds the stated program in place
//   and only stamps it: the backup keeps the program that ran before the
//   replacement, and the new program goes on running;
// - while the new program is downloaded (held by a curl that wrote part of
//   it). The downloader is the service's own child, with no shell between,
//   and ends with the service; the next pass fetches the program whole.
// Nothing of either pass is left in the data or the tool directory.
TEST_F(SelfUpdateRunTest, KilledMidPass) {
  TempDir standIns;
  putFile(standIns / "curl", kHoldingCurl);
  chmod((standIns / "curl").c_str(), 0755);
  ASSERT_EQ(mkfifo((standIns / "gate").c_str(), 0600), 0);
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (standIns.path() + ":" + path).c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { setenv("PATH", path.c_str(), 1); }
  } restorePath{path};

  // A real program, so that the restart runs it: this build with a line more.
  const std::string stated = originalProgram() + "\n# stated as " + kNewer + "\n";
  Device &stamp = add(offer(kNewer, "0", "0"));
  stamp.site.server.serve("edgehub", stated, "ec.key");
  const std::string fresh = scriptProgram("new edgehub");
  Device &download = add(offer(kNewer, "0", "0"));
  download.site.server.serve("edgehub", fresh, "ec.key");
  putFile(standIns / "hold", download.site.server.url(std::string(DownloadServer::kPieces) + "edgehub") + "\n");
  startAll();

  // The stamp's rewrite fails once the start-up has cleared old rewrites.
  ASSERT_TRUE(waitAll([](Device &d) { return d.heartbeats() > 0; }, 60));
  // The temporary file of the stamp's rewrite by that process ("<name>.SV.<pid>").
  const std::string stampTemporary =
      stamp.site.data + "/" + datadir::kEdgehubVersion + ".SV." + std::to_string(stamp.pid());
  ASSERT_TRUE(std::filesystem::create_directory(stampTemporary));
  ASSERT_TRUE(waitAll(
      [&](Device &d) {
        if (&d == &download) return std::filesystem::exists(standIns / "held");
        std::error_code ec;
        return std::filesystem::file_size(d.site.tools + "/edgehub", ec) == stated.size();
      },
      kFirstPassSeconds));

  // Killed after the rename, before the stamp.
  stamp.killHard();
  std::filesystem::remove(stampTemporary);
  EXPECT_TRUE(sameBytes(stamp.site.toolFile("edgehub"), stated));
  EXPECT_TRUE(sameBytes(stamp.site.toolFile("edgehub.SV"), originalProgram()));
  EXPECT_EQ(stamp.site.dataFile(datadir::kEdgehubVersion), kStamp);
  SCOPED_TRACE("killed before the stamp; data directory:\n" + listing(stamp.site.data) + "tool directory:\n" +
               listing(stamp.site.tools));

  // Killed during the download: the downloader ends with the service.
  std::istringstream ids(getFile(standIns / "held"));
  pid_t downloader = 0, parent = 0;
  ids >> downloader >> parent;
  ASSERT_GT(downloader, 0);
  // The service's program runner may stand between (a fork of the service
  // that watches the program's group); a shell may not.
  auto programOf = [](pid_t pid) {
    char target[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  };
  EXPECT_TRUE(parent == download.pid() || programOf(parent) == programOf(download.pid()))
      << "a program stands between the service and its downloader: " << programOf(parent);
  const std::string downloadLeft =
      "killed during the download; tool directory:\n" + listing(download.site.tools);
  download.killHard();
  bool ended = false;
  for (int i = 0; i < 300 && !(ended = processEnded(downloader)); ++i) platform::sleepMs(100);
  EXPECT_TRUE(ended) << "the download outlived the service";
  if (!ended) kill(downloader, SIGKILL);
  SCOPED_TRACE(downloadLeft);
  putFile(standIns / "hold", "");

  const int stampBefore = stamp.heartbeats();
  for (Device *d : {&stamp, &download}) d->start();
  ASSERT_TRUE(waitAll(
      [&](Device &d) { return !d.running() || (&d == &stamp && d.heartbeats() > stampBefore + kUpdateAnswer); },
      kSecondPassSeconds));

  // The new program stamped itself and runs on; its backup is the old one.
  EXPECT_TRUE(stamp.running());
  EXPECT_EQ(stamp.site.dataFile(datadir::kEdgehubVersion), kNewer);
  EXPECT_TRUE(sameBytes(stamp.site.toolFile("edgehub"), stated));
  EXPECT_TRUE(sameBytes(stamp.site.toolFile("edgehub.SV"), originalProgram()));
  EXPECT_EQ(stamp.askedFor("edgehub.statement"), 2);
  EXPECT_EQ(stamp.askedFor("edgehub"), 1);

  // The download was made again, whole, and installed.
  EXPECT_EQ(download.exitStatus(), 1);
  EXPECT_EQ(download.site.toolFile("edgehub"), fresh);
  EXPECT_TRUE(sameBytes(download.site.toolFile("edgehub.SV"), originalProgram()));
  EXPECT_EQ(download.site.dataFile(datadir::kEdgehubVersion), kNewer);

  for (Device *d : {&stamp, &download})
    for (const std::string &dir : {d->site.data, d->site.tools})
      EXPECT_EQ(passLeftovers(dir), Strings{}) << dir << " after the restart:\n" << listing(dir);
}
