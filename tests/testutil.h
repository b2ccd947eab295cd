// Shared helpers of the unit tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// A fresh directory for one test, removed afterwards. Its path is the real
// one (no link on the way, whatever TMPDIR names): the service refuses a
// directory of its settings that is reached through a link.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "edgetest.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  const char *c_str() const { return path_.c_str(); }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void putFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string getFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command line of the test itself (fixed texts only); its
// exit status.
inline int sh(const std::string &command) {
  int rc = system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// A path as one word of a shell line of the test.
inline std::string shellWord(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Makes a DICOM file from dump text with the toolkit's dump2dcm (lines of
// up to 1 MB: long values stand in the dump).
inline bool dicomFromDump(const std::string &path, const std::string &dump) {
  putFile(path + ".dump", dump);
  bool ok = sh("dump2dcm -q +l 1000000 " + shellWord(path + ".dump") + " " + shellWord(path)) == 0;
  std::filesystem::remove(path + ".dump");
  return ok;
}

// Puts value (any bytes, line breaks included, which a dump2dcm dump cannot
// carry) into the element of keyword of an existing DICOM file, with pydicom.
inline bool setTextValue(const std::string &path, const std::string &keyword, const std::string &value) {
  putFile(path + ".value", value);
  bool ok = sh("/usr/bin/python3 -W ignore -c 'import sys, pydicom\n"
               "ds = pydicom.dcmread(sys.argv[1])\n"
               "setattr(ds, sys.argv[2], open(sys.argv[3], \"rb\").read().decode(\"latin-1\"))\n"
               "ds.save_as(sys.argv[1])' '" +
               path + "' '" + keyword + "' '" + path + ".value'") == 0;
  std::filesystem::remove(path + ".value");
  return ok;
}

// A data directory laid out as the programs expect: the shipped dictionary.
inline void layOutDataDir(const std::string &dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic", dir + "/dicom.dic",
                             std::filesystem::copy_options::overwrite_existing);
}

// A loopback port that was free a moment ago (for a server a test starts).
inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// One request to a loopback port (the API port): text sent whole, the
// reply read until the port closes the connection, each receive waiting at
// most seconds. false when nothing listens there.
inline bool askLocalPort(int port, const std::string &text, int seconds, std::string *reply) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct timeval limit = {seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  reply->clear();
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply->append(buffer, static_cast<size_t>(n));
  close(fd);
  return true;
}

// Waits (bounded, in 100 ms steps) until done() holds; whether it does.
// done() is asked once more after the bound, and never again once it held
// (it may reap a process). The bound only keeps a broken program from
// hanging the test.
template <class F>
bool waitFor(int limitMs, F done) {
  for (int waited = 0;; waited += 100) {
    if (done()) return true;
    if (waited >= limitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
