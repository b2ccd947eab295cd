// The DICOM receiver's memory with several large objects in flight: each
// sender (the tests' own, tests/dicom_peer.py) sends a generated object up
// to its last fragment and holds it there, and the memory of the
// receiver's processes (the listener and one per association) is read
// while all of them hold. The same is done with objects of 1 MiB, in pairs
// with the large ones, so that what the object's size adds shows in the
// paired difference.
//
// Usage: receiver_bench [OBJECTS] [MiB] [ROUNDS]   (defaults 4, 256 and 3)
//
// Per size it prints the median and the range, over the rounds, of the sum
// of the processes' resident memory (RSS, which counts the shared library
// pages once per process), of their proportional share (PSS, each shared
// page split among its users), of their anonymous memory (what the
// processes allocated), and the largest association's RSS; then the paired
// difference of the PSS sums, large minus small, and the bound that the
// receiver sets itself. The objects go through the receiver into a
// directory under TMPDIR (OBJECTS times MiB of disk), are checked for their
// size and removed. Run by hand; it never fails a build.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>

#include "benchutil.h"
#include "core/base/datadir.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string> &argv, const std::string &errPath, bool ownGroup) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string readAll(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A "Name:  value kB" field of a /proc file, in KiB (0 when missing).
long field(const std::string &text, const std::string &name) {
  const size_t at = text.find("\n" + name + ":");
  return at == std::string::npos ? 0 : strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

struct Memory {
  int processes = 0;
  double rss = 0, pss = 0, anon = 0, largest = 0;  // MiB
};

// The receiver's processes: it and its children (the associations).
Memory memoryOf(pid_t receiver) {
  Memory m;
  DIR *proc = opendir("/proc");
  while (struct dirent *e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    const std::string status = "\n" + readAll(dir + "/status");
    if (pid != receiver && field(status, "PPid") != receiver) continue;
    const std::string rollup = "\n" + readAll(dir + "/smaps_rollup");
    ++m.processes;
    m.rss += field(status, "VmRSS") / 1024.0;
    m.anon += field(status, "RssAnon") / 1024.0;
    m.pss += field(rollup, "Pss") / 1024.0;
    if (pid != receiver) m.largest = std::max(m.largest, field(status, "VmRSS") / 1024.0);
  }
  if (proc) closedir(proc);
  return m;
}

bool waitFor(int ms, const std::function<bool()> &done) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    usleep(50000);
  }
  return done();
}

// One round: objects senders, each holding an object of mib MiB before its
// last fragment; the memory while all hold. Empty processes on a failure.
Memory round(pid_t receiver, int port, int objects, int mib, const std::string &work, const std::string &queue) {
  std::vector<pid_t> peers;
  std::vector<std::string> logs;
  for (int i = 0; i < objects; ++i) {
    logs.push_back(work + "/peer" + std::to_string(i) + ".log");
    fs::remove(logs.back());
    peers.push_back(spawn({"/usr/bin/python3", std::string(EDGE_SOURCE_DIR) + "/tests/dicom_peer.py",
                           std::to_string(port), logs.back(), "hold", std::to_string(mib)},
                          logs.back() + ".err", true));
  }
  auto allSaid = [&](const std::string &line) {
    for (const std::string &log : logs)
      if (("\n" + readAll(log)).find("\n" + line + "\n") == std::string::npos) return false;
    return true;
  };
  Memory m;
  const bool held = waitFor(600000, [&] { return allSaid("holding"); });
  if (held) {
    usleep(500000);  // the last fragments written
    m = memoryOf(receiver);
  }
  for (pid_t peer : peers) kill(peer, SIGUSR1);
  const bool stored = held && waitFor(600000, [&] { return allSaid("stored 0000"); });
  for (pid_t peer : peers) {
    kill(-peer, SIGKILL);
    waitpid(peer, nullptr, 0);
  }
  // Every object delivered whole.
  int whole = 0;
  const bool delivered = waitFor(60000, [&] {
    whole = 0;
    for (const auto &e : fs::directory_iterator(queue)) whole += e.file_size() > (static_cast<uintmax_t>(mib) << 20);
    return whole == objects;
  });
  for (const auto &e : fs::directory_iterator(queue)) fs::remove(e.path());
  if (!stored || !delivered) {
    fprintf(stderr, "receiver_bench: %d MiB objects: %s\n", mib,
            !held ? "not all senders came to their last fragment" : !stored ? "not all were stored" : "not all arrived");
    for (const std::string &log : logs) fprintf(stderr, "%s%s", readAll(log).c_str(), readAll(log + ".err").c_str());
    return Memory();
  }
  return m;
}

}  // namespace

int main(int argc, char *argv[]) {
  const int objects = argc > 1 ? atoi(argv[1]) : 4;
  const int mib = argc > 2 ? atoi(argv[2]) : 256;
  const int rounds = argc > 3 ? atoi(argv[3]) : 3;
  if (objects < 1 || mib < 2 || rounds < 1) {
    fputs("usage: receiver_bench [OBJECTS] [MiB] [ROUNDS]\n", stderr);
    return 2;
  }
  const char *tmp = getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/receiver_bench.XXXXXX";
  if (!mkdtemp(work.data())) {
    perror("receiver_bench: mkdtemp");
    return 1;
  }
  const std::string data = work + "/data", queue = data + "/" + datadir::kQueueDir;
  fs::create_directories(queue);
  const int port = benchutil::freePort();
  // As many associations as objects, and the one of the check below.
  const pid_t receiver = spawn({std::string(EDGE_PROCESS_DIR) + "/storescp", "-od", data, "--data-dir", data,
                                "--export-dir-only", queue, "--max-associations", std::to_string(objects + 1), "-qq",
                                std::to_string(port)},
                               work + "/receiver.err", false);
  if (receiver <= 0 || !waitFor(10000, [&] { return benchutil::acceptsConnections(port); })) {
    fprintf(stderr, "receiver_bench: the receiver did not start: %s\n", readAll(work + "/receiver.err").c_str());
    return 1;
  }
  std::map<int, std::vector<double>> rss, pss, anon, largest;
  std::vector<double> added;
  int processes = 0;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    // Alternating which size goes first.
    const int sizes[2] = {r % 2 ? mib : 1, r % 2 ? 1 : mib};
    std::map<int, Memory> seen;
    for (int size : sizes) {
      waitFor(10000, [&] { return memoryOf(receiver).processes == 1; });
      const Memory m = round(receiver, port, objects, size, work, queue);
      ok = ok && m.processes == objects + 1;
      seen[size] = m;
      rss[size].push_back(m.rss);
      pss[size].push_back(m.pss);
      anon[size].push_back(m.anon);
      largest[size].push_back(m.largest);
      processes = m.processes;
    }
    added.push_back(seen[mib].pss - seen[1].pss);
  }
  kill(receiver, SIGTERM);
  waitpid(receiver, nullptr, 0);
  fs::remove_all(work);
  if (!ok) return 1;

  printf("The receiver's memory with %d objects in flight, each held before its last fragment (%d rounds,\n"
         "median (range), MiB; %d processes: the listener and one per association)\n\n",
         objects, rounds, processes);
  printf("%-10s %-22s %-22s %-22s %-22s\n", "object", "RSS, sum", "PSS, sum", "anonymous, sum", "largest association");
  for (int size : {1, mib}) {
    const std::string name = std::to_string(size) + " MiB";
    printf("%-10s %-22s %-22s %-22s %-22s\n", name.c_str(), benchutil::medianRange(rss[size], "%.1f").c_str(),
           benchutil::medianRange(pss[size], "%.1f").c_str(), benchutil::medianRange(anon[size], "%.1f").c_str(),
           benchutil::medianRange(largest[size], "%.1f").c_str());
  }
  printf("\nPSS added by objects of %d MiB instead of 1 MiB (paired): %s MiB\n", mib,
         benchutil::medianRange(added, "%.1f").c_str());
  printf("Bound: each association's process within %llu MiB of address space, at most %u at once by default\n",
         datadir::kReceiverAssociationMemory >> 20, datadir::kReceiverAssociations);
  return 0;
}
