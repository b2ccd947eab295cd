// The service body of the real edgehub against the local cloud receiver:
// the device name, "init" and the version stamps of a new device, the
// receiver certificate, the first check-ins and the start of the threads.
#include <ctime>
#include <regex>

#include "edgehub_run_fixture.h"
#include "edgehub/service/body.h"
#include "edgehub/service/certificate.h"

namespace fs = std::filesystem;

class BodyTest : public EdgehubCloudTest {};

static std::string utcHour(time_t t) {
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d:%H", &utc);
  return text;
}

struct NameCase {
  const char *what;
  const char *hostName;    // before; null: no file
  const char *nameFile;    // -f file's content; null: no -f
  bool client;             // CLIENTVP6.txt names a parent
  bool activated;
  const char *edgehubVer;  // before; null: no file
  const char *nameAfter;   // null: 32 lowercase hex digits made by the service
  bool init;               // "init" sent with "fqdn=<name>" (and the parent)
};

// Device name, "init" and version stamps by the files a start finds.
TEST_F(BodyTest, DeviceNameInitAndVersionStamps) {
  const NameCase cases[] = {
      {"first start", nullptr, nullptr, false, true, nullptr, nullptr, true},
      {"empty hostName.txt", "\n", nullptr, false, true, nullptr, nullptr, true},
      {"second start", "abc123", nullptr, false, true, "v7", "abc123", false},
      {"a name file that differs", "abc123", " wanted-name\n", false, true, nullptr, "wanted-name", true},
      {"a name file that agrees", "wanted-name", "wanted-name\n", false, true, nullptr, "wanted-name", false},
      {"a name file and no hostName.txt", nullptr, "wanted-name", false, true, nullptr, "wanted-name", true},
      {"a name file cut to 92", nullptr, "", false, true, nullptr, nullptr, true},  // content set below
      {"a VP6 client without display name", nullptr, nullptr, true, false, nullptr, nullptr, true},
      {"a VP6 client already activated", nullptr, nullptr, true, true, nullptr, nullptr, true},
      {"an existing version stamp stays", nullptr, nullptr, false, true, "v7", nullptr, true},
  };
  const std::string longName(100, 'n');
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.what);
    freshCase();
    fs::remove(dataDir + "/" + datadir::kHostName);
    if (c.hostName) putFile(dataDir + "/" + datadir::kHostName, c.hostName);
    if (!c.activated) fs::remove(dataDir + "/" + datadir::kDisplayName);
    if (c.client) putFile(dataDir + "/" + datadir::kClientVp6, "head-unit\n");
    if (c.edgehubVer) putFile(dataDir + "/" + datadir::kEdgehubVersion, c.edgehubVer);
    std::vector<std::string> args = {"-d", dataDir, "-s", "3"};
    if (c.nameFile) {
      putFile(tmp / "name.txt", *c.nameFile ? c.nameFile : longName);
      args.insert(args.end(), {"-f", tmp / "name.txt"});
    }
    startReceiver("ips answer 127.0.0.1\ninit answer optimize=D\nheartbeat answer optimize=D\n");
    const time_t before = time(nullptr);
    EdgehubRun run(args, tmp / "err");
    ASSERT_TRUE(waitForLines("heartbeat", 1)) << getFile(tmp / "err");
    const time_t after = time(nullptr);

    const std::string name = file(datadir::kHostName);
    if (c.nameAfter)
      EXPECT_EQ(name, c.nameAfter);
    else if (c.nameFile)
      EXPECT_EQ(name, longName.substr(0, 92));
    else
      EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{32}"))) << name;
    std::vector<std::string> inits;
    if (c.init) inits.push_back("fqdn=" + name + (c.client && !c.activated ? "&parent=head-unit" : ""));
    EXPECT_EQ(payloads("init"), inits);
    // init comes first, after the host list refresh
    if (c.init) {
      EXPECT_EQ(lines()[1].compare(0, 5, "init|"), 0);
    }

    for (const char *stamp : {datadir::kEdgehubVersion, datadir::kStorescpVersion, datadir::kDictionaryVersion}) {
      const std::string v = file(stamp);
      if (c.edgehubVer)
        EXPECT_EQ(v, stamp == datadir::kEdgehubVersion ? c.edgehubVer : "");
      else if (c.init)
        EXPECT_TRUE(v == utcHour(before) || v == utcHour(after)) << stamp << ": " << v;
      else
        EXPECT_FALSE(fs::exists(dataDir + "/" + stamp));
    }
  }
}

// An existing, non-empty certificate is never replaced; a missing or empty
// one is written at -d and when the start-up creates the data directory.
TEST_F(BodyTest, ReceiverCertificate) {
  installReceiverCertificate(dataDir.c_str());
  EXPECT_EQ(file(datadir::kCertificate), getFile(TestPki::get().path("ca.crt")));
  for (const char *before : {static_cast<const char *>(""), static_cast<const char *>(nullptr)}) {
    TempDir data;
    if (before) putFile(data / datadir::kCertificate, before);
    installReceiverCertificate(data.c_str());
    const std::string pem = getFile(data / datadir::kCertificate);
    EXPECT_EQ(pem.compare(0, 28, "-----BEGIN CERTIFICATE-----\n"), 0) << pem;
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
  }
  // The data directory that the start-up creates gets it too.
  freshCase();
  startReceiver("ips answer 127.0.0.1\n");
  const std::string created = tmp / "created";
  EdgehubRun run({"-d", created, "-s", "3"}, tmp / "err");
  bool there = false;
  for (int i = 0; i < 500 && !there; ++i) {
    there = fs::exists(created + "/" + datadir::kHostName);
    if (!there) platform::sleepMs(20);
  }
  ASSERT_TRUE(there) << getFile(tmp / "err");
  EXPECT_EQ(getFile(created + "/" + datadir::kCertificate).compare(0, 27, "-----BEGIN CERTIFICATE-----"), 0);
}

// No thread starts before the cloud answers a heartbeat: the check-ins go
// on in the body, and the queue directories of the workers, the export
// directory's publication and the main loop come only after an answer.
TEST_F(BodyTest, ThreadsStartAfterTheFirstAnsweredHeartbeat) {
  const std::string exportDir = tmp / "export";
  fs::create_directories(exportDir);
  putFile(dataDir + "/" + datadir::kReceiver, "127.0.0.1");
  putFile(dataDir + "/" + datadir::kApiPort, "5000");
  startReceiver("ips answer 127.0.0.1\n");  // heartbeats get no answer
  EdgehubRun run({"-d", dataDir, "-s", "3", "-v", "-N", "2-3", "-V", exportDir}, tmp / "err");
  ASSERT_TRUE(waitForLines("heartbeat", 2)) << getFile(tmp / "err");
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(fs::exists(dataDir + "/Q" + std::to_string(i)));
  EXPECT_FALSE(fs::exists(dataDir + "/" + datadir::kViewpointDir));
  EXPECT_TRUE(fs::exists(dataDir + "/" + datadir::kApiPort));
  EXPECT_EQ(getFile(tmp / "err").find("Check-in pass"), std::string::npos);

  writeScript("ips answer 127.0.0.1\nheartbeat answer optimize=D\n");
  bool started = false;
  for (int i = 0; i < 1500 && !started; ++i) {
    started = getFile(tmp / "err").find("Check-in pass 2") != std::string::npos;
    if (!started) platform::sleepMs(20);
  }
  ASSERT_TRUE(started) << getFile(tmp / "err");
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fs::is_directory(dataDir + "/Q" + std::to_string(i))) << i;
  EXPECT_FALSE(fs::exists(dataDir + "/Q4"));
  EXPECT_EQ(file(datadir::kViewpointDir), exportDir);
  EXPECT_FALSE(fs::exists(dataDir + "/" + datadir::kApiPort));
}

// Verbose traces never show the display name or the account that the
// cloud's answers carry, nor does any file hold them in the clear.
TEST_F(BodyTest, SecretsStayOutOfTracesAndFiles) {
  const std::string display = "Clinic South-acct9911", account = "acct-secret-55";
  fs::remove(dataDir + "/" + datadir::kHostName);
  fs::remove(dataDir + "/" + datadir::kDisplayName);
  putFile(dataDir + "/" + datadir::kReceiver, "127.0.0.1");
  startReceiver("ips answer 127.0.0.1\ninit answer display_name=" + display + "&acct=" + account +
                "\nheartbeat answer display_name=Clinic\\sWest&acct=" + account + "&optimize=D\n");
  EdgehubRun run({"-d", dataDir, "-s", "3", "-v", "-A", "Centricity"}, tmp / "err");
  ASSERT_TRUE(waitForLines("heartbeat", 2)) << getFile(tmp / "err");
  const std::string err = getFile(tmp / "err");
  EXPECT_NE(err.find("Heartbeat answer"), std::string::npos) << err;
  for (const std::string &secret : {display, std::string("acct9911"), account, std::string("Clinic West")}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << "\n" << err;
    for (const auto &e : fs::recursive_directory_iterator(dataDir)) {
      if (e.is_regular_file()) {
        EXPECT_EQ(getFile(e.path()).find(secret), std::string::npos) << e.path();
      }
    }
  }
  EXPECT_STREQ(unprotectText(file(datadir::kDisplayName).c_str()), "Clinic West");
}

// The kernel's link protections, as the service finds them at start (the
// test's own files mounted over the kernel's in a mount namespace of the
// service's own): one that is off is named on standard error and, once
// the cloud answers, in a LOG; both on, nothing is said.
TEST_F(BodyTest, KernelLinkProtectionsCheckedAtStart) {
  if (geteuid() != 0 || sh("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "needs root and mount namespaces";
  const std::string wrapper = tmp / "protections.sh";
  putFile(wrapper,
          "mount --bind \"$1\" /proc/sys/fs/protected_hardlinks && "
          "mount --bind \"$2\" /proc/sys/fs/protected_symlinks || exit 99\nshift 2\nexec \"$@\"\n");
  const struct {
    const char *hard, *sym;
    const char *off;  // the names said to be off; null: nothing said
  } cases[] = {
      {"0\n", "1\n", "(fs.protected_hardlinks not 1)"},
      {"1\n", "0\n", "(fs.protected_symlinks not 1)"},
      {"1\n", "1\n", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.off ? c.off : "both on");
    freshCase();
    putFile(tmp / "hard", c.hard);
    putFile(tmp / "sym", c.sym);
    startReceiver("ips answer 127.0.0.1\ninit answer ok\nheartbeat answer optimize=D\nLOG answer ok\n");
    const std::string err = tmp / "err";
    std::vector<std::string> args = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", wrapper,
                                     tmp / "hard", tmp / "sym", std::string(EDGE_PROCESS_DIR) + "/edgehub",
                                     "--forked-child", "-d", dataDir, "-s", "3"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The LOG goes before the threads start, the second heartbeat after.
    const bool answered = waitForLines("heartbeat", 2);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(answered) << getFile(err);
    std::vector<std::string> told;
    for (const std::string &text : logTexts())
      if (text.find("link protection") != std::string::npos) told.push_back(text);
    const std::string said = getFile(err);
    if (c.off) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find(c.off), std::string::npos) << told[0];
      EXPECT_NE(said.find(told[0] + "\n"), std::string::npos) << said;
    } else {
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(said.find("link protection"), std::string::npos) << said;
    }
  }
}
