// What the self-update tests share: the local HTTPS download server
// (download_server.py, which logs every request) with its certificate from
// the test CA, items served with or without signatures, and a tool
// directory laid out with the download tool and the stand-ins.
#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "edgehub_processing_fixture.h"
#include "signing_keys.h"

// The version the sites are stamped with, and one that sorts after it.
constexpr const char *kStamp = "20240101:10";
constexpr const char *kNewer = "20250101:00";

// The files under root served over HTTPS; every request logged.
class DownloadServer {
 public:
  static constexpr const char *kPieces = "/calvix_skyvar/pieces/";

  explicit DownloadServer(const std::string &dir)
      : root_(dir + "/served"), log_(dir + "/served.log"), portFile_(dir + "/served.port") {
    std::filesystem::create_directories(root_ + kPieces);
    const UpdatePki &pki = UpdatePki::get();
    child_.reset(new Child({"/usr/bin/python3", std::string(EDGE_SOURCE_DIR) + "/tests/download_server.py",
                            "--root", root_, "--cert", pki.path("server.crt"), "--key", pki.path("server.key"),
                            "--log", log_, "--port-file", portFile_, "--lifetime", "600"},
                           dir + "/served.err"));
    for (int i = 0; i < 500 && !std::filesystem::exists(portFile_); ++i) platform::sleepMs(20);
    if (std::filesystem::exists(portFile_)) {
      port_ = std::stoi(getFile(portFile_));
      plainPort_ = std::stoi(getFile(portFile_ + ".plain"));
    }
  }
  bool ok() const { return port_ > 0; }
  // "127.0.0.1:<port>", the download server setting.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string &path) const { return "https://" + address() + path; }
  // The same files over plain HTTP, which nothing may ask for.
  std::string plainUrl(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(plainPort_) + path;
  }

  // An item under the pieces path; with its statement as name in version,
  // signed with keyName's key, when a key is named.
  std::string serve(const std::string &name, const std::string &bytes, const char *keyName = nullptr,
                    const std::string &version = kNewer) const {
    const std::string path = piece(name);
    putFile(path, bytes);
    if (keyName) UpdatePki::state(path, name, version, keyName);
    return path;
  }
  // Where the piece name is served from.
  std::string piece(const std::string &name) const { return root_ + kPieces + name; }
  // Any path, redirected to location.
  void redirect(const std::string &path, const std::string &location) const {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    putFile(root_ + path + ".redirect", location);
  }
  std::string root() const { return root_; }

  // "GET <path> <status>" for every request so far ("PLAIN GET ..." over
  // plain HTTP).
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(getFile(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The paths of the pieces asked for, in order ("edgehub.statement",
  // "edgehub.statement.sig", "edgehub").
  std::vector<std::string> piecesAskedFor() const {
    std::vector<std::string> out;
    const std::string prefix = std::string("GET ") + kPieces;
    for (const std::string &r : requests())
      if (r.compare(0, prefix.size(), prefix) == 0)
        out.push_back(r.substr(prefix.size(), r.rfind(' ') - prefix.size()));
    return out;
  }

 private:
  std::string root_, log_, portFile_;
  std::unique_ptr<Child> child_;
  int port_ = 0, plainPort_ = 0;
};

// A program that the server offers as a new version: it says who it is.
inline std::string scriptProgram(const std::string &says) { return "#!/bin/sh\necho '" + says + "' \"$@\"\n"; }

// A tool directory as an installation has it: the service's own copy, the
// download tool and the toolkit stand-ins the self-update runs or replaces.
// A pass that only backs the programs up and replaces them, and never runs
// them, is given small stand-ins in their place ("old service", "old
// receiver"): the real ones are tens of megabytes, read whole by each check.
enum class Programs { kReal, kStandIns };
inline void layOutToolDir(const std::string &dir, const std::string &namePrefix = "",
                          Programs programs = Programs::kReal) {
  std::filesystem::create_directories(dir);
  const std::string bin = EDGE_PROCESS_DIR;
  for (const char *tool : {"download", "dcmdump"})
    std::filesystem::copy_file(bin + "/" + tool, dir + "/" + tool, std::filesystem::copy_options::overwrite_existing);
  for (const auto &[program, says] : {std::make_pair("edgehub", "old service"), std::make_pair("storescp", "old receiver")}) {
    const std::string target = dir + "/" + namePrefix + program;
    if (programs == Programs::kReal) {
      std::filesystem::copy_file(bin + "/" + program, target, std::filesystem::copy_options::overwrite_existing);
    } else {
      putFile(target, scriptProgram(says));
      chmod(target.c_str(), 0755);
    }
  }
}

// A file's permission bits.
inline mode_t modeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One device's side of the self-update: a data directory (the shipped
// dictionary, version stamps, the download server setting and the EC
// public key), a tool directory and a download server of its own.
class UpdateSite {
 public:
  explicit UpdateSite(const std::string &namePrefix = "", Programs programs = Programs::kReal)
      : data(tmp / "data"), tools(tmp / "tools"), server(tmp.path()) {
    layOutDataDir(data);
    layOutToolDir(tools, namePrefix, programs);
    for (const char *stamp : {datadir::kEdgehubVersion, datadir::kStorescpVersion, datadir::kDictionaryVersion})
      putFile(data + "/" + stamp, kStamp);
    putFile(data + "/" + datadir::kDownloadServer, server.address());
    setKey("ec.pub");
  }
  bool ok() const { return server.ok() && UpdatePki::get().ok(); }

  // The deployment's key from the test keys (owner-only); null: none.
  void setKey(const char *name) const {
    const std::string path = data + "/" + datadir::kUpdateKey;
    std::filesystem::remove(path);
    if (!name) return;
    putFile(path, getFile(UpdatePki::get().path(name)));
    chmod(path.c_str(), 0600);
  }
  std::string dataFile(const char *name) const { return getFile(data + "/" + name); }
  std::string toolFile(const std::string &name) const { return getFile(tools + "/" + name); }

  TempDir tmp;
  const std::string data, tools;
  DownloadServer server;
};

// Contents compared without printing them: programs and dictionaries are
// large, and binary.
inline testing::AssertionResult sameBytes(const std::string &got, const std::string &want) {
  if (got == want) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure();
  failure << "contents differ: " << got.size() << " bytes where " << want.size() << " were expected";
  if (got.size() < 200) failure << ": " << got;
  return failure;
}

// A cabinet whose entries ("NAME=CONTENT") keep the names given, also those
// that lead out of the directory it is expanded in.
inline bool makeCabinet(const std::string &path, const std::vector<std::string> &entries) {
  std::string command = "/usr/bin/python3 '" + std::string(EDGE_SOURCE_DIR) + "/tests/make_cab.py' '" + path + "'";
  for (const std::string &e : entries) command += " '" + e + "'";
  return sh(command) == 0;
}
