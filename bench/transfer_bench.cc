// Upload and download of one large file through the local cloud receiver on
// loopback: the file channels' throughput and their CPU cost.
//
// Usage: transfer_bench [MiB]   (default 256)
//
// Prints, per direction, the wall time, MB/s (10^6 bytes per second) and
// the CPU seconds per GB (10^9 bytes) of this process (the device's side)
// and of the receiver. Needs openssl for a throw-away certificate. Run by
// hand; it never fails a build.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/box.h"
#include "core/command.h"
#include "core/datadir.h"
#include "core/filechannel.h"
#include "core/files.h"
#include "core/protect.h"

extern char **environ;

namespace {

const char *kDevice = "0123456789abcdef0123456789abcdef";
const char *kDisplay = "Bench Clinic-acct0001";

double cpuSeconds(int who) {
  struct rusage u;
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

void putFile(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::string getFile(const std::string &path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

bool sameContent(const std::string &a, const std::string &b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), p.size());
    y.read(q.data(), q.size());
    if (x.gcount() != y.gcount() || memcmp(p.data(), q.data(), x.gcount()) != 0) return false;
    if (x.gcount() == 0) return true;
  }
}

// A receiver with its own script; stopped (and waited for) by stop().
struct Receiver {
  pid_t pid = -1;
  int port = 0;

  bool start(const std::string &dir, const std::string &script) {
    putFile(dir + "/script.txt", script);
    std::string exe = std::string(EDGE_PROCESS_DIR) + "/cloudrecv";
    std::string portFile = dir + "/port";
    std::filesystem::remove(portFile);
    std::vector<std::string> args = {exe,          "--cert",   dir + "/receiver.crt", "--key",
                                     dir + "/receiver.key", "--script", dir + "/script.txt",
                                     "--log",      dir + "/recv.log", "--port-file", portFile,
                                     "--names",    dir + "/names",   "--lifetime", "900"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    for (int i = 0; i < 500 && !std::filesystem::exists(portFile); ++i) usleep(20000);
    if (!std::filesystem::exists(portFile)) return false;
    port = std::stoi(getFile(portFile));
    return true;
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

void report(const char *what, double bytes, double seconds, double deviceCpu, double receiverCpu) {
  printf("%-9s %8.2f s  %8.1f MB/s  device %.2f CPU s/GB  receiver %.2f CPU s/GB\n", what, seconds,
         bytes / seconds / 1e6, deviceCpu / (bytes / 1e9), receiverCpu / (bytes / 1e9));
}

}  // namespace

int main(int argc, char **argv) {
  long mib = argc > 1 ? atol(argv[1]) : 256;
  if (mib <= 0) mib = 256;
  const long long size = static_cast<long long>(mib) << 20;

  char tmpl[] = "/tmp/transferbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string data = dir + "/data", names = dir + "/names", store = dir + "/store";
  for (const std::string &d : {data, names, store}) std::filesystem::create_directories(d);

  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cd = "cd '" + dir + "' && ";
  if (system((cd + "openssl req -x509" + ec + " -keyout ca.key -out ca.crt -days 1 -subj '/CN=Bench CA'" +
              " -addext basicConstraints=critical,CA:TRUE 2>/dev/null")
                 .c_str()) != 0 ||
      system((cd + "openssl req -new" + ec + " -keyout receiver.key -out receiver.csr -subj /CN=receiver" +
              " 2>/dev/null && openssl x509 -req -in receiver.csr -CA ca.crt -CAkey ca.key -set_serial 2" +
              " -days 1 -out receiver.crt 2>/dev/null")
                 .c_str()) != 0) {
    fprintf(stderr, "transfer_bench: openssl could not make the certificates\n");
    return 1;
  }
  std::filesystem::copy_file(dir + "/ca.crt", data + "/" + datadir::kCertificate);
  for (const std::string &d : {data, names}) {
    putFile(d + "/" + datadir::kHostName, kDevice);
    putFile(d + "/" + datadir::kDisplayName, protectText(kDisplay));
  }
  putFile(data + "/" + datadir::kHosts, "127.0.0.1");

  // The file: bytes that do not repeat within a piece.
  const std::string source = dir + "/big.bin";
  {
    std::vector<unsigned char> piece(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    FILE *f = fopen(source.c_str(), "wb");
    for (long long done = 0; f && done < size; done += piece.size()) {
      for (size_t i = 0; i < piece.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        memcpy(&piece[i], &x, 8);
      }
      fwrite(piece.data(), 1, piece.size(), f);
    }
    if (!f || fclose(f) != 0) return 1;
  }
  printf("file channels through the local receiver on loopback, %ld MiB\n", mib);

  int result = 0;
  Receiver receiver;
  // Upload.
  {
    double childBefore = cpuSeconds(RUSAGE_CHILDREN);
    if (!receiver.start(dir, "* store " + store + "\n")) return 1;
    putFile(data + "/" + datadir::kPort, std::to_string(receiver.port));
    double cpu = cpuSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    int rc = sendWFile(source.c_str(), nullptr, nullptr, "Bench", "Bench", data.c_str(), 0, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpuSeconds(RUSAGE_SELF) - cpu;
    receiver.stop();
    bool same = rc == 0 && sameContent(source, store + "/big.bin");
    report("upload", static_cast<double>(size), seconds, cpu, cpuSeconds(RUSAGE_CHILDREN) - childBefore);
    if (!same) {
      fprintf(stderr, "transfer_bench: the upload did not arrive whole\n");
      result = 1;
    }
  }
  // Download into a file.
  {
    double childBefore = cpuSeconds(RUSAGE_CHILDREN);
    if (!receiver.start(dir, "GET file " + source + "\n")) return 1;
    putFile(data + "/" + datadir::kPort, std::to_string(receiver.port));
    double cpu = cpuSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    int status = 1;
    std::string path = sendACommand((std::string(kDevice) + "|GET|big.bin").c_str(), &status, data.c_str(), 0, 0,
                                    kCommandToFile);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpuSeconds(RUSAGE_SELF) - cpu;
    receiver.stop();
    bool same = path != "error" && sameContent(source, path);
    report("download", static_cast<double>(size), seconds, cpu, cpuSeconds(RUSAGE_CHILDREN) - childBefore);
    if (!same) {
      fprintf(stderr, "transfer_bench: the download did not arrive whole\n");
      result = 1;
    }
  }
  std::filesystem::remove_all(dir);
  return result;
}
