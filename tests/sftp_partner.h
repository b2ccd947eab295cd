// The SFTP partner of the OSTI push: a private sshd on a loopback port with
// its own configuration, host key and user. Needs root: sshd checks
// passwords as root, and the user exists only in the sshd's private mount
// namespace (its own passwd and shadow bound over the system's), so nothing
// of the machine changes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto/protect.h"
#include "platform/sync.h"
#include "testutil.h"

extern char **environ;

class SftpPartner {
 public:
  static constexpr const char *kUser = "edgesftp";
  static constexpr uid_t kUid = 47110;
  static constexpr const char *kPassword = "Wq7-Pass_for_sftp";

  // Why the partner cannot run here; "" when it can.
  static std::string missing() {
    if (geteuid() != 0) return "needs root: a private sshd checks passwords";
    for (const char *tool : {"/usr/sbin/sshd", "/usr/bin/sshpass", "/usr/bin/sftp", "/usr/bin/unshare",
                             "/usr/bin/ssh-keygen"})
      if (access(tool, X_OK) != 0) return std::string(tool) + " is missing (scripts/setup installs it)";
    return "";
  }

  // Lays the partner out in dir (which others must be able to pass through)
  // and starts it; its files arrive in remote(). "" or what went wrong.
  std::string start(const std::string &dir) {
    dir_ = dir;
    remote_ = dir + "/remote";
    std::filesystem::create_directories(remote_);
    if (chown(remote_.c_str(), kUid, kUid) != 0) return "cannot give the remote directory to the user";
    const std::string d = shellWord(dir);
    if (sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key && ssh-keygen -q -t ed25519 -N '' -f " + d +
           "/other_key && openssl passwd -6 -salt edgesalt '" + kPassword + "' > " + d + "/hash") != 0)
      return "cannot make the keys";
    std::string hash = getFile(dir + "/hash");
    hash.erase(hash.find_last_not_of('\n') + 1);
    putFile(dir + "/passwd", getFile("/etc/passwd") + kUser + ":x:" + std::to_string(kUid) + ":" +
                                 std::to_string(kUid) + "::" + remote_ + ":/bin/sh\n");
    putFile(dir + "/shadow", getFile("/etc/shadow") + kUser + ":" + hash + ":19000:0:99999:7:::\n");
    chmod((dir + "/shadow").c_str(), 0600);
    port_ = freePort();
    putFile(dir + "/sshd_config", "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
                                      "/host_key\nPidFile " + dir + "/sshd.pid" +
                                      "\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                      "PubkeyAuthentication no\nPermitRootLogin no\nAllowUsers " + kUser +
                                      "\nStrictModes no\nSubsystem sftp internal-sftp\n");
    const std::string script = "mount --bind " + shellWord(dir + "/passwd") + " /etc/passwd && mount --bind " +
                               shellWord(dir + "/shadow") +
                               " /etc/shadow && mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f " +
                               shellWord(dir + "/sshd_config");
    std::vector<std::string> args = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", script};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&sshd_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return "cannot start sshd";
    for (int i = 0; i < 250 && !listening(); ++i) platform::sleepMs(20);
    return listening() ? "" : "sshd does not listen:\n" + getFile(log());
  }

  ~SftpPartner() {
    if (sshd_ > 0) {
      kill(sshd_, SIGTERM);
      waitpid(sshd_, nullptr, 0);
    }
  }

  const std::string &remote() const { return remote_; }
  std::string log() const { return dir_ + "/sshd.log"; }
  // The partner's host key, and a key that is not its own, as a known-hosts
  // line holds them.
  std::string hostKey() const { return publicKey(dir_ + "/host_key.pub"); }
  std::string otherKey() const { return publicKey(dir_ + "/other_key.pub"); }

  // The EMR settings file's lines that push to the partner, its host key
  // pinned as key.
  std::string settings(const std::string &key) const {
    return "partnerUser=" + std::string(kUser) + "\npartnerHost=127.0.0.1\npartnerPort=" + std::to_string(port_) +
           "\npartnerHostKey=" + key + "\npartnerPassword=" + protectText(kPassword) + "\n";
  }

 private:
  bool listening() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  static std::string publicKey(const std::string &pubFile) {
    const std::string text = getFile(pubFile);
    const size_t second = text.find(' ', text.find(' ') + 1);
    return text.substr(0, second == std::string::npos ? text.find('\n') : second);
  }

  std::string dir_, remote_;
  int port_ = 0;
  pid_t sshd_ = -1;
};
