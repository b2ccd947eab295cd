// The push of OSTI messages to a partner over SFTP, against a private sshd
// on a loopback port with its own configuration, host key and user. Needs
// root: sshd checks passwords as root, and the user exists only in the
// sshd's private mount namespace (its own passwd and shadow bound over the
// system's), so nothing of the machine changes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/crypto/protect.h"
#include "emr_fixture.h"
#include "platform/sync.h"

namespace {

constexpr const char kUser[] = "edgesftp";
constexpr uid_t kUid = 47110;
constexpr const char kPassword[] = "Wq7-Pass_for_sftp";

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string publicKey(const std::string &pubFile) {
  std::string text = getFile(pubFile);
  const size_t second = text.find(' ', text.find(' ') + 1);
  return text.substr(0, second == std::string::npos ? text.find('\n') : second);
}

class EmrPush : public EmrTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a private sshd checks passwords";
    for (const char *tool : {"/usr/sbin/sshd", "/usr/bin/sshpass", "/usr/bin/sftp", "/usr/bin/unshare",
                             "/usr/bin/ssh-keygen"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    EmrTest::SetUp();
    chmod(tmp.c_str(), 0755);
    remote = tmp / "remote";
    fs::create_directories(remote);
    ASSERT_EQ(chown(remote.c_str(), kUid, kUid), 0);
    const std::string d = "'" + tmp.path() + "'";
    ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key && "
                 "ssh-keygen -q -t ed25519 -N '' -f " + d + "/other_key && "
                 "openssl passwd -6 -salt edgesalt '" + kPassword + "' > " + d + "/hash"),
              0);
    std::string hash = getFile(tmp / "hash");
    hash.erase(hash.find_last_not_of('\n') + 1);
    putFile(tmp / "passwd", getFile("/etc/passwd") + kUser + ":x:" + std::to_string(kUid) + ":" +
                                std::to_string(kUid) + "::" + remote + ":/bin/sh\n");
    putFile(tmp / "shadow", getFile("/etc/shadow") + kUser + ":" + hash + ":19000:0:99999:7:::\n");
    chmod((tmp / "shadow").c_str(), 0600);
    port = freePort();
    putFile(tmp / "sshd_config", "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                                     tmp / "host_key" + "\nPidFile " + tmp / "sshd.pid" +
                                     "\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                     "PubkeyAuthentication no\nPermitRootLogin no\nAllowUsers " + kUser +
                                     "\nStrictModes no\nSubsystem sftp internal-sftp\n");
    startSshd();
    hostKey = publicKey(tmp / "host_key.pub");
    useHostKey(hostKey);
    cloudAnswers(studiesAnswer({study()}));
  }

  void TearDown() override {
    if (sshd > 0) {
      kill(sshd, SIGTERM);
      int status;
      waitpid(sshd, &status, 0);
    }
    if (HasFailure() && fs::exists(tmp / "sshd.log")) printf("sshd log:\n%s", getFile(tmp / "sshd.log").c_str());
    if (!IsSkipped()) EmrTest::TearDown();
  }

  void startSshd() {
    const std::string script = "mount --bind '" + tmp / "passwd" + "' /etc/passwd && mount --bind '" +
                               tmp / "shadow" + "' /etc/shadow && mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f '" +
                               tmp / "sshd_config" + "'";
    std::vector<std::string> args = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", script};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (tmp / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&sshd, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 250 && !canConnect(port); ++i) platform::sleepMs(20);
    ASSERT_TRUE(canConnect(port)) << getFile(tmp / "sshd.log");
  }

  void useHostKey(const std::string &key) {
    writeSettings("viewerBase=https://viewer.example\nfacility=FAC1\npartnerUser=" + std::string(kUser) +
                  "\npartnerHost=127.0.0.1\npartnerPort=" + std::to_string(port) + "\npartnerHostKey=" + key +
                  "\npartnerPassword=" + protectText(kPassword) + "\n");
  }

  static StudySpec study() {
    StudySpec s;
    s.id = "4711";
    s.uploaded = "100.5";
    s.permalink = "https://cloud.example/permalinks/ABCDEFG/1.2.840.99.7.pdf";
    return s;
  }

  // The files that arrived, oldest first (each push is a session of its
  // own, so their modification times tell the order).
  std::vector<std::string> remoteWrites() const {
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    for (const auto &e : fs::directory_iterator(remote))
      files.emplace_back(fs::last_write_time(e.path()), e.path().filename().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto &f : files) out.push_back(f.second);
    return out;
  }

  // No file under the directories and no cloud log holds the password.
  void expectPasswordNowhere() {
    for (const std::string &dir : {dataDir, outDir, remote})
      for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
          EXPECT_EQ(getFile(e.path().string()).find(kPassword), std::string::npos) << e.path();
        }
    EXPECT_EQ(getFile(logPath).find(kPassword), std::string::npos);
    EXPECT_EQ(getFile(tmp / "sshd.log").find(kPassword), std::string::npos);
  }

  std::string remote, hostKey;
  int port = 0;
  pid_t sshd = -1;
};

TEST_F(EmrPush, MessageAndAttachmentsArriveInOrderAndLeave) {
  putFile(outDir + "/b2.txt", "second attachment");
  putFile(outDir + "/a1.pdf", "%PDF-first attachment");
  // Not pushed: a name that is no plain word, a link, a temporary rewrite.
  putFile(outDir + "/x y.txt", "blank in the name");
  putFile(tmp / "secret.txt", "outside");
  fs::create_symlink(tmp / "secret.txt", outDir + "/lnk");
  putFile(outDir + "/z.hl7.SV.123", "half written");

  pass(kInterfaceOsti);
  EXPECT_EQ(remoteWrites(), (std::vector<std::string>{"4711.hl7", "a1.pdf", "b2.txt"}));
  EXPECT_EQ(getFile(remote + "/a1.pdf"), "%PDF-first attachment");
  EXPECT_EQ(getFile(remote + "/4711.hl7").compare(0, 4, "MSH|"), 0);
  EXPECT_EQ(outFiles(), (std::vector<std::string>{"lnk", "x y.txt", "z.hl7.SV.123"}));
  EXPECT_FALSE(fs::exists(remote + "/lnk"));
  EXPECT_EQ(timeSince(), "100.500");
  // The default template was written and holds no secret.
  EXPECT_NE(getFile(dataDir + "/PUSH_EMR.txt").find("sshpass -e sftp -oBatchMode=no -b -"), std::string::npos);
  expectPasswordNowhere();
}

TEST_F(EmrPush, UnwritableRemoteDirectoryKeepsTheMessageAndTimeSince) {
  chmod(remote.c_str(), 0555);
  pass(kInterfaceOsti);
  EXPECT_EQ(outFiles(), std::vector<std::string>{"4711.hl7"});
  EXPECT_FALSE(fs::exists(dataDir + "/timeSince.txt"));
  const std::vector<std::string> logs = logTexts();
  const auto failed = std::find_if(logs.begin(), logs.end(), [](const std::string &l) {
    return l.find("OSTI Skyvar:  sftp command failed when attempting to send HL7 message: ") == 0;
  });
  ASSERT_NE(failed, logs.end());
  EXPECT_NE(failed->find("4711.hl7"), std::string::npos);
  expectPasswordNowhere();

  // Writable again: the next pass delivers it.
  chmod(remote.c_str(), 0755);
  pass(kInterfaceOsti);
  EXPECT_TRUE(fs::exists(remote + "/4711.hl7"));
  EXPECT_TRUE(outFiles().empty());
  EXPECT_EQ(timeSince(), "100.500");
}

TEST_F(EmrPush, WrongPinnedHostKeyFailsThePush) {
  useHostKey(publicKey(tmp / "other_key.pub"));
  pass(kInterfaceOsti);
  EXPECT_EQ(outFiles(), std::vector<std::string>{"4711.hl7"});
  EXPECT_TRUE(remoteWrites().empty());
  EXPECT_FALSE(fs::exists(dataDir + "/timeSince.txt"));
  // Without a pinned key nothing is trusted either.
  useHostKey("");
  pass(kInterfaceOsti);
  EXPECT_TRUE(remoteWrites().empty());
  expectPasswordNowhere();
}

}  // namespace
