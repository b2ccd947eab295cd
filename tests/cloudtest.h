// A test fixture around the local cloud receiver: a test CA and receiver
// certificates made with openssl at test time, a data directory laid out as
// the device has it (skyvar.crt, hostName.txt, displayName.txt in the
// protected form, hosts.txt, port.txt), and ${EDGE_PROCESS_DIR}/cloudrecv
// running on a free loopback port with a script.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/link/box.h"
#include "core/base/datadir.h"
#include "core/crypto/protect.h"
#include "platform/sync.h"
#include "testutil.h"

extern char **environ;

// Certificates for one test program: ca.crt signs receiver.crt (its name
// is not the address the tests use); other-ca.crt signs nothing in use.
class TestPki {
 public:
  static const TestPki &get() {
    static TestPki pki;
    return pki;
  }
  std::string path(const char *name) const { return dir_ / name; }
  bool ok() const { return ok_; }

 private:
  TestPki() {
    const std::string d = "'" + dir_.path() + "'";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string caExt =
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    putFile(dir_ / "leaf.ext",
            "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
            "subjectAltName=DNS:receiver.test\n");
    ok_ = sh("cd " + d + " && openssl req -x509" + ec + " -keyout ca.key -out ca.crt -days 2" +
             " -subj '/CN=Test Receiver CA'" + caExt + " 2>/dev/null") == 0 &&
          sh("cd " + d + " && openssl req -x509" + ec + " -keyout other-ca.key -out other-ca.crt -days 2" +
             " -subj '/CN=Other CA'" + caExt + " 2>/dev/null") == 0 &&
          sh("cd " + d + " && openssl req -new" + ec + " -keyout receiver.key -out receiver.csr" +
             " -subj /CN=receiver.test 2>/dev/null") == 0 &&
          sh("cd " + d + " && openssl x509 -req -in receiver.csr -CA ca.crt -CAkey ca.key -set_serial 2" +
             " -days 2 -extfile leaf.ext -out receiver.crt 2>/dev/null") == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};

// A loopback port on which nothing listens for as long as the object lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

// The newest TLS version a receiver may offer (its --cert-tls-max or
// --psk-tls-max), and whether the device takes a session of it.
struct TlsCap {
  const char *newest;
  bool accepted;
};
inline constexpr TlsCap kTlsCaps[] = {{"1.0", false}, {"1.1", false}, {"1.2", true}};

// One receiver log line: "<connection> <event> [<text>]".
struct RecvEvent {
  int connection;
  std::string event;
  std::string text;
};

class CloudTest : public ::testing::Test {
 protected:
  static constexpr const char *kDevice = "0123456789abcdef0123456789abcdef";
  static constexpr const char *kDisplay = "Clinic North-acct4711";
  static constexpr unsigned kTestStepMs = 10000;

  void SetUp() override {
    ASSERT_TRUE(TestPki::get().ok()) << "openssl could not make the test certificates";
    dataDir = tmp / "data";
    namesDir = tmp / "names";
    script = tmp / "script.txt";
    logPath = tmp / "recv.log";
    layOutData();
    std::filesystem::create_directories(namesDir);
    putFile(namesDir + "/" + datadir::kHostName, kDevice);
    putFile(namesDir + "/" + datadir::kDisplayName, protectText(kDisplay));
    setStepMs(kTestStepMs);
  }

  void TearDown() override {
    stopReceiver();
    if (HasFailure() && std::filesystem::exists(logPath)) printf("receiver log:\n%s", getFile(logPath).c_str());
    resetReceiverSettings();
  }

  // The device's data directory, pointing at the receiver when it runs.
  void layOutData() {
    std::filesystem::remove_all(dataDir);
    std::filesystem::create_directories(dataDir);
    std::filesystem::copy_file(TestPki::get().path("ca.crt"), dataDir + "/" + datadir::kCertificate);
    putFile(dataDir + "/" + datadir::kHostName, kDevice);
    putFile(dataDir + "/" + datadir::kDisplayName, protectText(kDisplay));
    putFile(dataDir + "/" + datadir::kHosts, "127.0.0.1");
    if (port > 0) putFile(dataDir + "/" + datadir::kPort, std::to_string(port));
  }

  void setStepMs(unsigned ms) {
    ReceiverSettings s;
    copyReceiverSettings(&s);
    s.stepMs = ms;
    setReceiverSettings(&s);
  }

  // The receiver reads its script at every connection.
  void writeScript(const std::string &text) { putFile(script, text); }

  // extraArgs: further options of the receiver (a TLS version cap, say).
  void startReceiver(const std::string &scriptText, const std::vector<std::string> &extraArgs = {}) {
    writeScript(scriptText);
    std::string exe = std::string(EDGE_PROCESS_DIR) + "/cloudrecv";
    std::string portFile = tmp / "port";
    // A receiver started again must not be taken for the one before.
    std::filesystem::remove(portFile);
    std::vector<std::string> args = {exe,           "--cert",   TestPki::get().path("receiver.crt"),
                                     "--key",       TestPki::get().path("receiver.key"),
                                     "--script",    script,     "--log",
                                     logPath,       "--port-file", portFile,
                                     "--names",     namesDir,   "--lifetime",
                                     "300"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 500 && !std::filesystem::exists(portFile); ++i) platform::sleepMs(20);
    ASSERT_TRUE(std::filesystem::exists(portFile)) << "the receiver did not start";
    port = std::stoi(getFile(portFile));
    putFile(dataDir + "/" + datadir::kPort, std::to_string(port));
  }

  void stopReceiver() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) platform::sleepMs(20);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }

  std::vector<RecvEvent> events() const {
    std::vector<RecvEvent> out;
    std::istringstream in(getFile(logPath));
    std::string line;
    while (std::getline(in, line)) {
      RecvEvent e;
      size_t a = line.find(' ');
      size_t b = line.find(' ', a + 1);
      e.connection = std::stoi(line.substr(0, a));
      e.event = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      e.text = b == std::string::npos ? "" : line.substr(b + 1);
      out.push_back(e);
    }
    return out;
  }

  // What arrived, in order: the command starts and the lines.
  std::vector<std::string> arrived(size_t from = 0) const {
    std::vector<std::string> out;
    std::vector<RecvEvent> all = events();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].event == "start" || all[i].event == "line") out.push_back(all[i].text);
    return out;
  }

  size_t eventCount() const { return events().size(); }

  // A log text with the receiver's escapes undone.
  static std::string unescapeLog(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\' || i + 1 == text.size()) {
        out += text[i];
        continue;
      }
      char c = text[++i];
      if (c == 'n') out += '\n';
      else if (c == 'r') out += '\r';
      else if (c == 't') out += '\t';
      else if (c == 'x' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else out += c;
    }
    return out;
  }

  // The lines that arrived, byte for byte as received (with "|~~").
  std::vector<std::string> lines(size_t from = 0) const {
    std::vector<std::string> out;
    std::vector<RecvEvent> all = events();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].event == "line") out.push_back(unescapeLog(all[i].text));
    return out;
  }

  // The texts of the LOG commands that reached the receiver, in order.
  std::vector<std::string> logTexts() const {
    std::vector<std::string> out;
    const std::string mark = "|LOG|msg|";
    for (const std::string &line : lines()) {
      size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      std::string text = line.substr(at + mark.size());
      if (text.size() >= 3 && text.compare(text.size() - 3, 3, "|~~") == 0) text.resize(text.size() - 3);
      out.push_back(text);
    }
    return out;
  }

  // Waits (bounded) until every connection opened since event from is
  // closed: the receiver logs what happened at the end of a connection only
  // then. A close logged late for a connection opened before from does not
  // count.
  bool allClosed(size_t from) const {
    for (int i = 0; i < 500; ++i) {
      std::set<int> open;
      std::vector<RecvEvent> all = events();
      for (size_t j = from; j < all.size(); ++j) {
        if (all[j].event == "open") open.insert(all[j].connection);
        if (all[j].event == "closed") open.erase(all[j].connection);
      }
      if (open.empty()) return true;
      platform::sleepMs(20);
    }
    return false;
  }

  bool hasEvent(size_t from, const std::string &event, const std::string &textPrefix = "") const {
    std::vector<RecvEvent> all = events();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].event == event && all[i].text.compare(0, textPrefix.size(), textPrefix) == 0) return true;
    return false;
  }

  TempDir tmp;
  std::string dataDir, namesDir, script, logPath;
  pid_t pid = -1;
  int port = 0;
};
