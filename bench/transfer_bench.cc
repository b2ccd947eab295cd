// Upload and download of one large file through the local cloud receiver on
// loopback: the file channels' throughput and CPU cost, set against the raw
// speed of the cipher suite that the two sides negotiated.
//
// Usage: transfer_bench [MiB] [rounds]   (defaults 256 and 5)
//
// Everything is prepared before the clock starts (certificates, the file,
// one receiver that serves both directions). Each round runs an upload and
// a download back to back (the order alternates from round to round), so
// that a machine that changes speed during the run affects both alike. Per
// direction it prints the median and the range of the wall time, MB/s (10^6
// bytes per second), the CPU seconds per GB (10^9 bytes) of this process
// (the device's side) and of the receiver, and the paired ratio of the two
// directions. The raw speed is that of the negotiated suite's cipher in
// this build of mbed TLS, on one core, sealing and opening 16 KiB records.
// Needs openssl for a throw-away certificate. Run by hand; it never fails a
// build.
#include <algorithm>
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

#include "core/link/box.h"
#include "core/link/command.h"
#include "core/base/datadir.h"
#include "core/link/filechannel.h"
#include "core/base/files.h"
#include "core/crypto/protect.h"

#include <mbedtls/cipher.h>
#include <mbedtls/ssl_ciphersuites.h>

extern char **environ;

namespace {

const char *kDevice = "0123456789abcdef0123456789abcdef";
const char *kDisplay = "Bench Clinic-acct0001";
constexpr size_t kRecord = 16384;

double cpuSeconds(int who) {
  struct rusage u;
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// User and system time of a running process (the receiver), in seconds.
double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = at + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // Fields 14 and 15 of the line; the list starts at field 3.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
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

// The receiver, started once with its script; stopped (and waited for) by stop().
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
                                     "--names",    dir + "/names",   "--lifetime", "3600"};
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

// The cipher suite of the last key session in the receiver's log.
std::string negotiatedSuite(const std::string &log) {
  std::ifstream in(log);
  std::string suite;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(" psk ok ");
    if (at != std::string::npos) suite = line.substr(at + 8);
  }
  while (!suite.empty() && (suite.back() == '\r' || suite.back() == ' ')) suite.pop_back();
  return suite;
}

// MB/s of sealing (encrypt) or opening (decrypt) bytes in TLS-sized
// records with the suite's AEAD cipher; 0 when the suite has none.
double rawCipherSpeed(const std::string &suiteName, long long bytes, bool seal) {
  const mbedtls_ssl_ciphersuite_t *suite = mbedtls_ssl_ciphersuite_from_string(suiteName.c_str());
  if (!suite) return 0;
  const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_type(suite->cipher);
  if (!info || (info->mode != MBEDTLS_MODE_GCM && info->mode != MBEDTLS_MODE_CCM &&
                info->mode != MBEDTLS_MODE_CHACHAPOLY))
    return 0;
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  unsigned char key[32] = {7}, iv[12] = {1}, ad[13] = {23, 3, 3};
  std::vector<unsigned char> in(kRecord + 16, 0x5a), out(kRecord + 16);
  size_t length = 0;
  const size_t tag = suite->flags & MBEDTLS_CIPHERSUITE_SHORT_TAG ? 8 : 16;
  bool ok = mbedtls_cipher_setup(&ctx, info) == 0 &&
            mbedtls_cipher_setkey(&ctx, key, static_cast<int>(info->key_bitlen), MBEDTLS_ENCRYPT) == 0;
  // A real record to open.
  if (ok && !seal) {
    ok = mbedtls_cipher_auth_encrypt_ext(&ctx, iv, sizeof iv, ad, sizeof ad, in.data(), kRecord, out.data(),
                                         out.size(), &length, tag) == 0;
    in.swap(out);
    ok = ok && mbedtls_cipher_setkey(&ctx, key, static_cast<int>(info->key_bitlen), MBEDTLS_DECRYPT) == 0;
  }
  double seconds = 0;
  if (ok) {
    auto t0 = std::chrono::steady_clock::now();
    for (long long done = 0; ok && done < bytes; done += kRecord) {
      ok = seal ? mbedtls_cipher_auth_encrypt_ext(&ctx, iv, sizeof iv, ad, sizeof ad, in.data(), kRecord,
                                                  out.data(), out.size(), &length, tag) == 0
                : mbedtls_cipher_auth_decrypt_ext(&ctx, iv, sizeof iv, ad, sizeof ad, in.data(), kRecord + tag,
                                                  out.data(), out.size(), &length, tag) == 0;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  mbedtls_cipher_free(&ctx);
  return ok && seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

struct Figures {
  std::vector<double> seconds, mbps, deviceCpu, receiverCpu;
};

struct Range {
  double median, low, high;
};

Range rangeOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void printRow(const char *what, const char *unit, const std::vector<double> &v) {
  Range r = rangeOf(v);
  printf("  %-22s %9.2f  [%8.2f .. %8.2f] %s\n", what, r.median, r.low, r.high, unit);
}

}  // namespace

int main(int argc, char **argv) {
  long mib = argc > 1 ? atol(argv[1]) : 256;
  if (mib <= 0) mib = 256;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (rounds <= 0) rounds = 5;
  const long long size = static_cast<long long>(mib) << 20;
  const double gb = static_cast<double>(size) / 1e9;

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

  // One receiver for every round: downloads answer "GET", uploads fall to "*".
  Receiver receiver;
  if (!receiver.start(dir, "GET file " + source + "\n* store " + store + "\n")) return 1;
  putFile(data + "/" + datadir::kPort, std::to_string(receiver.port));
  printf("file channels through the local receiver on loopback, %ld MiB, %d paired rounds\n", mib, rounds);

  Figures up, down;
  std::vector<double> cpuRatio, speedRatio, sealShare, openShare, seal, open;
  std::string suite;
  int result = 0;
  const std::string stored = store + "/big.bin";
  auto upload = [&](Figures &f) {
    std::filesystem::remove(stored);
    double rc0 = processCpu(receiver.pid), cpu = cpuSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    int rc = sendWFile(source.c_str(), nullptr, nullptr, "Bench", "Bench", data.c_str(), 0, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpuSeconds(RUSAGE_SELF) - cpu;
    double rcpu = processCpu(receiver.pid) - rc0;
    // The receiver's log line comes after the confirmation: give it a moment.
    for (int i = 0; i < 100 && !std::filesystem::exists(stored); ++i) usleep(10000);
    if (rc != 0 || !sameContent(source, stored)) {
      fprintf(stderr, "transfer_bench: the upload did not arrive whole\n");
      result = 1;
    }
    f.seconds.push_back(seconds), f.mbps.push_back(size / seconds / 1e6);
    f.deviceCpu.push_back(cpu / gb), f.receiverCpu.push_back(rcpu / gb);
  };
  auto download = [&](Figures &f) {
    double rc0 = processCpu(receiver.pid), cpu = cpuSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    int status = 1;
    std::string path = sendACommand((std::string(kDevice) + "|GET|big.bin").c_str(), &status, data.c_str(), 0, 0,
                                    kCommandToFile);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpuSeconds(RUSAGE_SELF) - cpu;
    double rcpu = processCpu(receiver.pid) - rc0;
    if (path == "error" || !sameContent(source, path)) {
      fprintf(stderr, "transfer_bench: the download did not arrive whole\n");
      result = 1;
    }
    if (path != "error") std::filesystem::remove(path);
    f.seconds.push_back(seconds), f.mbps.push_back(size / seconds / 1e6);
    f.deviceCpu.push_back(cpu / gb), f.receiverCpu.push_back(rcpu / gb);
  };
  // One unrecorded round warms the page cache and the receiver.
  Figures warm;
  upload(warm);
  download(warm);
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      upload(up);
      download(down);
    } else {
      download(down);
      upload(up);
    }
    cpuRatio.push_back(down.deviceCpu.back() / up.deviceCpu.back());
    speedRatio.push_back(down.mbps.back() / up.mbps.back());
    // The cipher's raw speed in the same round, on a quarter of the bytes.
    if (suite.empty()) suite = negotiatedSuite(dir + "/recv.log");
    seal.push_back(rawCipherSpeed(suite, size / 4, true));
    open.push_back(rawCipherSpeed(suite, size / 4, false));
    if (seal.back() > 0) sealShare.push_back(up.mbps.back() / seal.back() * 100);
    if (open.back() > 0) openShare.push_back(down.mbps.back() / open.back() * 100);
  }
  receiver.stop();
  printf("\nmedian [min .. max] of %d rounds\n", rounds);
  for (int d = 0; d < 2; ++d) {
    const Figures &f = d == 0 ? up : down;
    printf("%s\n", d == 0 ? "upload" : "download");
    printRow("wall", "s", f.seconds);
    printRow("speed", "MB/s", f.mbps);
    printRow("device CPU", "s/GB", f.deviceCpu);
    printRow("receiver CPU", "s/GB", f.receiverCpu);
    const std::vector<double> &share = d == 0 ? sealShare : openShare;
    if (!share.empty()) printRow(d == 0 ? "of raw sealing speed" : "of raw opening speed", "%", share);
  }
  printf("download / upload, pair by pair\n");
  printRow("device CPU per GB", "", cpuRatio);
  printRow("speed", "", speedRatio);
  printf("negotiated suite %s, its cipher alone on one core, 16 KiB records, each round\n",
         suite.empty() ? "(not in the log)" : suite.c_str());
  if (seal.front() > 0 && open.front() > 0) {
    printRow("sealing", "MB/s", seal);
    printRow("opening", "MB/s", open);
  }
  std::filesystem::remove_all(dir);
  return result;
}
