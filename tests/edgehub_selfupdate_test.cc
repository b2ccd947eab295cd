// The real edgehub updating itself: each device runs its own copy of the
// program with -U from a tool directory of its own, against its own local
// cloud receiver (which answers every heartbeat with the offered versions)
// and its own HTTPS download server. The first update comes with the 19th
// answer, about a minute after the start with the shortest loop period, so
// every test starts its devices at once and then watches them all.
#include <functional>
#include <memory>
#include <sys/wait.h>

#include "core/protect.h"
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
    putFile(site.tmp / "script", "ips answer 127.0.0.1\nheartbeat answer " + answer + "\n");
    const std::string portFile = site.tmp / "recv.port";
    receiver_.reset(new Child({kBin + "/cloudrecv", "--cert", TestPki::get().path("receiver.crt"), "--key",
                               TestPki::get().path("receiver.key"), "--script", site.tmp / "script", "--log",
                               site.tmp / "recv.log", "--port-file", portFile, "--lifetime", "600"},
                              site.tmp / "recv.err"));
    for (int i = 0; i < 500 && !std::filesystem::exists(portFile); ++i) platform::sleepMs(20);
    if (std::filesystem::exists(portFile)) putFile(data + "/" + datadir::kPort, getFile(portFile));
  }

  void addArgs(const Strings &more) { args_.insert(args_.end(), more.begin(), more.end()); }

  bool ready() const { return site.ok() && std::filesystem::exists(site.data + "/" + datadir::kPort); }

  void start() {
    Strings argv = {site.tools + "/edgehub", "--forked-child", "-d", site.data, "-s", "3", "-U", "-v"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    hub_.reset(new Child(argv, site.tmp / "hub.err"));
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

  std::string log() const { return getFile(site.tmp / "hub.err"); }
  int askedFor(const std::string &piece) const {
    int n = 0;
    for (const std::string &p : site.server.piecesAskedFor()) n += p == piece;
    return n;
  }

  UpdateSite site;

 private:
  Strings args_;
  std::unique_ptr<Child> receiver_, hub_;
  int exit_ = -1;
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

// A newer, signed service program replaces the running one with the 19th
// answer, and the process ends with exit code 1 for its restart; a tampered
// program or a wrong signature installs nothing, the service goes on, and
// the next pass asks again.
TEST_F(SelfUpdateRunTest, ServiceProgram) {
  const std::string fresh = scriptProgram("new edgehub");
  Device &good = add(offer(kNewer, "0", "0"));
  good.site.server.serve("edgehub", fresh, "ec.key");
  Device &tampered = add(offer(kNewer, "0", "0"));
  const std::string served = tampered.site.server.serve("edgehub", fresh, "ec.key");
  putFile(served, scriptProgram("new edgehub; rm -rf /"));
  Device &wrongKey = add(offer(kNewer, "0", "0"));
  wrongKey.site.server.serve("edgehub", fresh, "other-ec.key");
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

  for (Device *d : {&tampered, &wrongKey}) {
    SCOPED_TRACE(d == &tampered ? "tampered program" : "signed by another key");
    EXPECT_TRUE(d->running());
    EXPECT_EQ(d->askedFor("edgehub.sig"), 1);
    EXPECT_TRUE(sameBytes(d->site.toolFile("edgehub"), originalProgram()));
    EXPECT_EQ(d->site.dataFile(datadir::kEdgehubVersion), kStamp);
    EXPECT_FALSE(std::filesystem::exists(d->site.tools + "/edgehub.NEW"));
    EXPECT_FALSE(std::filesystem::exists(d->site.tools + "/edgehub.NEW.sig"));
    EXPECT_NE(d->log().find("the signature of edgehub does not verify"), std::string::npos);
  }
  devices.erase(devices.begin());  // the good one has ended
  ASSERT_TRUE(waitAll([](Device &d) { return d.askedFor("edgehub.sig") == 2; }, kSecondPassSeconds));
  for (Device *d : {&tampered, &wrongKey}) {
    EXPECT_TRUE(d->running());
    EXPECT_EQ(d->askedFor("edgehub"), 2);
  }
}

// The dictionary: one that cannot be fetched, or that the toolkit cannot
// read the probes' keywords from, leaves dicom.dic as it is and stops the
// pass (the newer programs are not asked for); a valid one replaces it.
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
  ASSERT_TRUE(waitAll([](Device &d) { return d.passDone(); }, kFirstPassSeconds));

  for (Device *d : {&missing, &garbage}) {
    SCOPED_TRACE(d == &missing ? "served as 404" : "served as garbage");
    EXPECT_TRUE(d->running());
    EXPECT_EQ(d->site.server.piecesAskedFor(), Strings{"dicom.dic"});
    EXPECT_TRUE(sameBytes(d->site.dataFile(datadir::kDictionary), shipped));
    EXPECT_FALSE(std::filesystem::exists(d->site.data + "/" + datadir::kDictionaryNew));
    for (const char *stamp : {datadir::kDictionaryVersion, datadir::kStorescpVersion, datadir::kEdgehubVersion})
      EXPECT_EQ(d->site.dataFile(stamp), kStamp);
    EXPECT_TRUE(sameBytes(d->site.toolFile("edgehub"), originalProgram()));
  }
  EXPECT_TRUE(good.running());
  EXPECT_TRUE(sameBytes(good.site.dataFile(datadir::kDictionary), valid));
  EXPECT_TRUE(sameBytes(good.site.dataFile(datadir::kDictionaryBackup), shipped));
  EXPECT_EQ(good.site.dataFile(datadir::kDictionaryVersion), kNewer);
  EXPECT_FALSE(std::filesystem::exists(good.site.data + "/" + datadir::kDictionaryNew));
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
    EXPECT_EQ(d->site.server.piecesAskedFor(), (Strings{"CachedPieces.cab", "CachedPieces.cab.sig", "edgehub"}));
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
                (Strings{"dicom.dic", "storescp", "storescp.sig", "edgehub", "edgehub.sig"}));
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
