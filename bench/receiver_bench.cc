// The DICOM receiver (the program built from tools/storescp.cc), measured
// by hand in one of two modes; it never fails a build.
//
// Usage: receiver_bench [OBJECTS] [MiB] [ROUNDS]          (defaults 4, 256 and 3)
//        receiver_bench speed [OBJECTS] [KiB] [ROUNDS]    (defaults 400, 50 and 3)
//
// Memory: the receiver's memory with several large objects in flight: each
// sender (the tests' own, tests/dicom_peer.py) sends a generated object up
// to its last fragment and holds it there, and the memory of the
// receiver's processes (the listener, any it keeps running, and one per
// association) is read while all of them hold. The same is done with objects of 1 MiB, in pairs
// with the large ones, so that what the object's size adds shows in the
// paired difference.
//
// Per size it prints the median and the range, over the rounds, of the sum
// of the processes' resident memory (RSS, which counts the shared library
// pages once per process), of their proportional share (PSS, each shared
// page split among its users), of their anonymous memory (what the
// processes allocated), and the largest association's RSS; then the paired
// difference of the PSS sums, large minus small, and the bound that the
// receiver sets itself. The objects go through the receiver into a
// directory under TMPDIR (OBJECTS times MiB of disk), are checked for their
// size and removed.
//
// Speed: the receiver against the toolkit's own, /usr/bin/storescp +B
// (bit-preserving: each object written straight into its file), each one
// process on a port of its own, receiving the same OBJECTS generated
// secondary-capture images of about KiB KiB each (explicit VR little
// endian, written here once, each with its own UIDs). Two shapes, each
// timed for both receivers in pairs within a round, the receiver that goes
// first alternating from round to round:
//   one association:  one dcmsend with every object;
//   8 associations:   8 dcmsend at once, each with an eighth of them.
// A run lasts from the senders' start until every sender has exited with 0
// and every object is in the receiver's output directory (ours: its export
// directory; the toolkit's: its -od directory), emptied between runs.
// Receivers and senders run with TCP_NODELAY=1. The receiver's CPU time of
// a run is that of its process tree (itself, what it keeps running, and
// what it started and reaped: ours serves each association in a child),
// read from /proc before the run and after it, each time once no more of
// its processes are left than it keeps when idle.
//
// Per shape it prints the median and the range over the rounds of the
// milliseconds per object for each receiver, the median of the paired
// ratios ours / toolkit, and each receiver's CPU milliseconds per object
// (with the paired ratio of those).
// It exits non-zero only when a run failed (a sender failed, or objects did
// not arrive).
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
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

// Starts argv, its standard error (and with bothStreams its standard
// output too) into errPath.
pid_t spawn(const std::vector<std::string> &argv, const std::string &errPath, bool ownGroup, bool bothStreams = false) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (bothStreams) posix_spawn_file_actions_adddup2(&actions, 2, 1);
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

// The receiver's processes: it and its children (the associations, and
// those it keeps running, kept, which are no association).
Memory memoryOf(pid_t receiver, const std::vector<pid_t> &kept) {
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
    if (pid != receiver && std::find(kept.begin(), kept.end(), pid) == kept.end())
      m.largest = std::max(m.largest, field(status, "VmRSS") / 1024.0);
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
Memory round(pid_t receiver, const std::vector<pid_t> &kept, int port, int objects, int mib, const std::string &work,
             const std::string &queue) {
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
    m = memoryOf(receiver, kept);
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

constexpr char kUsage[] =
    "usage: receiver_bench [OBJECTS] [MiB] [ROUNDS]          memory (defaults 4, 256 and 3)\n"
    "       receiver_bench speed [OBJECTS] [KiB] [ROUNDS]    speed (defaults 400, 50 and 3)\n";

// ---------------------------------------------------------------- speed

constexpr char kSecondaryCapture[] = "1.2.840.10008.5.1.4.1.1.7";
constexpr char kExplicitLittle[] = "1.2.840.10008.1.2.1";
constexpr char kImplementation[] = "2.25.271828182845904523536028747135266249";
constexpr int kSpeedAssociations = 8;
constexpr int kSenderSeconds = 600, kArrivalSeconds = 60, kChildrenSeconds = 30;

void put16(std::string &b, unsigned v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>(v >> 8 & 0xff);
}

void put32(std::string &b, unsigned long v) {
  put16(b, static_cast<unsigned>(v & 0xffff));
  put16(b, static_cast<unsigned>(v >> 16 & 0xffff));
}

// One element in explicit VR little endian, its value padded to an even
// length (UIDs and bytes with a zero, text with a space).
void element(std::string &b, unsigned group, unsigned tag, const char *vr, std::string value) {
  const std::string r = vr;
  if (value.size() % 2) value += r == "UI" || r == "OB" ? '\0' : ' ';
  put16(b, group);
  put16(b, tag);
  b += r;
  if (r == "OB" || r == "OW" || r == "UN" || r == "SQ" || r == "UT") {
    put16(b, 0);
    put32(b, value.size());
  } else {
    put16(b, static_cast<unsigned>(value.size()));
  }
  b += value;
}

std::string us(unsigned v) {
  std::string b;
  put16(b, v);
  return b;
}

// A secondary-capture file of rows x 256 8-bit pixels, with its meta
// information, in explicit VR little endian.
std::string secondaryCapture(const std::string &instance, const std::string &study, const std::string &series,
                             int number, unsigned rows) {
  const unsigned columns = 256;
  std::string meta;
  element(meta, 0x0002, 0x0001, "OB", std::string("\0\1", 2));
  element(meta, 0x0002, 0x0002, "UI", kSecondaryCapture);
  element(meta, 0x0002, 0x0003, "UI", instance);
  element(meta, 0x0002, 0x0010, "UI", kExplicitLittle);
  element(meta, 0x0002, 0x0012, "UI", kImplementation);
  element(meta, 0x0002, 0x0013, "SH", "RECVBENCH");
  std::string out(128, '\0');
  out += "DICM";
  std::string length;
  put32(length, meta.size());
  element(out, 0x0002, 0x0000, "UL", length);
  out += meta;
  element(out, 0x0008, 0x0016, "UI", kSecondaryCapture);
  element(out, 0x0008, 0x0018, "UI", instance);
  element(out, 0x0008, 0x0020, "DA", "20240101");
  element(out, 0x0008, 0x0030, "TM", "120000");
  element(out, 0x0008, 0x0050, "SH", "");
  element(out, 0x0008, 0x0060, "CS", "OT");
  element(out, 0x0008, 0x0064, "CS", "WSD");
  element(out, 0x0008, 0x0090, "PN", "");
  element(out, 0x0010, 0x0010, "PN", "Bench^Receiver");
  element(out, 0x0010, 0x0020, "LO", "RECVBENCH");
  element(out, 0x0010, 0x0030, "DA", "");
  element(out, 0x0010, 0x0040, "CS", "O");
  element(out, 0x0020, 0x000D, "UI", study);
  element(out, 0x0020, 0x000E, "UI", series);
  element(out, 0x0020, 0x0010, "SH", "1");
  element(out, 0x0020, 0x0011, "IS", "1");
  element(out, 0x0020, 0x0013, "IS", std::to_string(number));
  element(out, 0x0028, 0x0002, "US", us(1));
  element(out, 0x0028, 0x0004, "CS", "MONOCHROME2");
  element(out, 0x0028, 0x0010, "US", us(rows));
  element(out, 0x0028, 0x0011, "US", us(columns));
  element(out, 0x0028, 0x0100, "US", us(8));
  element(out, 0x0028, 0x0101, "US", us(8));
  element(out, 0x0028, 0x0102, "US", us(7));
  element(out, 0x0028, 0x0103, "US", us(0));
  std::string pixels(static_cast<size_t>(rows) * columns, '\0');
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < columns; ++x) pixels[y * columns + x] = static_cast<char>((x + y + number) & 0xff);
  element(out, 0x7FE0, 0x0010, "OB", pixels);
  return out;
}

// The objects of the speed mode, each of about kib KiB, written into dir;
// their paths.
std::vector<std::string> makeObjects(const std::string &dir, int objects, int kib) {
  // UIDs under 2.25 (a number of its own for each run of this program).
  const std::string root = "2.25." + std::to_string(static_cast<unsigned long long>(time(nullptr)) * 100000ull +
                                                    static_cast<unsigned long long>(getpid()) % 100000ull);
  const std::string study = root + "1", series = root + "2";
  const unsigned rows = static_cast<unsigned>((static_cast<long>(kib) * 1024 + 255) / 256);
  std::vector<std::string> paths;
  for (int i = 0; i < objects; ++i) {
    char number[16];
    snprintf(number, sizeof number, "3%06d", i);
    char name[32];
    snprintf(name, sizeof name, "/%06d.dcm", i);
    paths.push_back(dir + name);
    std::ofstream(paths.back(), std::ios::binary) << secondaryCapture(root + number, study, series, i + 1, rows);
  }
  return paths;
}

// utime + stime + cutime + cstime of a process (fields 14 to 17 of its
// stat), in clock ticks; -1 when it cannot be read.
long long cpuTicks(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));  // from field 3, the state
  std::string skip;
  for (int f = 3; f < 14; ++f) fields >> skip;
  long long utime = 0, stime = 0, cutime = 0, cstime = 0;
  if (!(fields >> utime >> stime >> cutime >> cstime)) return -1;
  return utime + stime + cutime + cstime;
}

// Whether a child of this process has ended (reaped or not).
bool ended(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z';
}

// A process's descendants, by pid; zombie when one of them has ended and
// is not reaped yet.
struct Tree {
  std::vector<pid_t> pids;
  bool zombie = false;
};

Tree descendantsOf(pid_t root) {
  std::multimap<pid_t, std::pair<pid_t, char>> children;  // parent -> (pid, state)
  DIR *proc = opendir("/proc");
  while (struct dirent *e = proc ? readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = readAll(std::string("/proc/") + e->d_name + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    char state = 0;
    long parent = 0;
    if (fields >> state >> parent) children.insert({static_cast<pid_t>(parent), {pid, state}});
  }
  if (proc) closedir(proc);
  Tree t;
  std::vector<pid_t> next = {root};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    const auto range = children.equal_range(parent);
    for (auto c = range.first; c != range.second; ++c) {
      t.pids.push_back(c->second.first);
      t.zombie = t.zombie || c->second.second == 'Z';
      next.push_back(c->second.first);
    }
  }
  std::sort(t.pids.begin(), t.pids.end());
  return t;
}

// The receiver's processes once no more of them run than it keeps when
// idle (standing), none has ended unreaped, and two looks agree: then the
// CPU time of the tree (the receiver's and each descendant's own and
// reaped children's) counts every process once. -1 when it does not come
// to that within kChildrenSeconds.
long long settledTicks(pid_t receiver, size_t standing) {
  long long ticks = -1;
  waitFor(kChildrenSeconds * 1000, [&] {
    const Tree a = descendantsOf(receiver);
    if (a.zombie || a.pids.size() > standing) return false;
    long long sum = cpuTicks(receiver);
    for (pid_t pid : a.pids) {
      const long long t = cpuTicks(pid);
      sum = t < 0 || sum < 0 ? -1 : sum + t;
    }
    const Tree b = descendantsOf(receiver);
    if (b.zombie || b.pids != a.pids || sum < 0) return false;
    ticks = sum;
    return true;
  });
  return ticks;
}

// How many processes the receiver keeps beside itself when idle: the
// number once it has not changed for a second.
size_t standingProcesses(pid_t receiver) {
  Tree last = descendantsOf(receiver);
  int same = 0;
  for (int i = 0; i < kChildrenSeconds * 10 && same < 10; ++i) {
    usleep(100000);
    const Tree now = descendantsOf(receiver);
    same = now.pids == last.pids && !now.zombie ? same + 1 : 0;
    last = now;
  }
  return last.pids.size();
}

// The whole objects in a receiver's output directory (names starting with
// a dot are files on their way in).
int arrived(const std::string &dir) {
  int n = 0;
  std::error_code ignored;
  for (const auto &e : fs::directory_iterator(dir, ignored))
    n += e.is_regular_file(ignored) && e.path().filename().string()[0] != '.';
  return n;
}

struct Receiver {
  std::string name;
  pid_t pid = -1;
  int port = 0;
  size_t standing = 0;  // processes it keeps beside itself when idle
  std::string out;      // where its objects arrive
  std::string err;      // its standard error
};

struct Timed {
  bool ok = false;
  double seconds = 0, cpuSeconds = 0;
};

// One run: the batches sent at once by one dcmsend each, until every sender
// has exited with 0 and every object has arrived.
Timed timeRun(const Receiver &r, const std::vector<std::vector<std::string>> &batches, int objects,
              const std::string &work, const std::string &label) {
  Timed t;
  std::error_code ignored;
  for (const auto &e : fs::directory_iterator(r.out, ignored)) fs::remove_all(e.path(), ignored);
  sync();
  const long long before = settledTicks(r.pid, r.standing);
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> logs;
  for (size_t i = 0; i < batches.size(); ++i) {
    std::vector<std::string> argv = {"/usr/bin/dcmsend", "-ma", "-dn", "-nuc", "127.0.0.1", std::to_string(r.port)};
    argv.insert(argv.end(), batches[i].begin(), batches[i].end());
    commands.push_back(argv);
    logs.push_back(work + "/sender" + std::to_string(i) + ".log");
  }

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  std::vector<pid_t> senders;
  for (size_t i = 0; i < commands.size(); ++i) senders.push_back(spawn(commands[i], logs[i], false, true));
  std::vector<int> statuses(senders.size(), -1);
  size_t running = 0;
  for (pid_t s : senders) running += s > 0;
  while (running > 0 && elapsed() < kSenderSeconds) {
    for (size_t i = 0; i < senders.size(); ++i) {
      int status = 0;
      if (senders[i] > 0 && statuses[i] < 0 && waitpid(senders[i], &status, WNOHANG) == senders[i]) {
        statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        --running;
      }
    }
    if (running > 0) usleep(1000);
  }
  bool sent = running == 0;
  for (size_t i = 0; i < senders.size(); ++i) {
    if (senders[i] > 0 && statuses[i] < 0) {
      kill(senders[i], SIGKILL);
      waitpid(senders[i], nullptr, 0);
    }
    sent = sent && senders[i] > 0 && statuses[i] == 0;
  }
  int count = 0;
  while (sent && (count = arrived(r.out)) < objects && elapsed() < kSenderSeconds + kArrivalSeconds) usleep(1000);
  t.seconds = elapsed();

  const long long after = settledTicks(r.pid, r.standing);
  t.cpuSeconds = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  t.ok = sent && count == objects && before >= 0 && after >= 0;
  if (!t.ok) {
    fprintf(stderr, "receiver_bench: %s, %s: ", r.name.c_str(), label.c_str());
    if (!sent) {
      fputs("a sender failed or did not end:", stderr);
      for (size_t i = 0; i < senders.size(); ++i)
        if (statuses[i] != 0) fprintf(stderr, " sender %zu%s", i, statuses[i] < 0 ? " (not ended)" : "");
      fputc('\n', stderr);
      for (size_t i = 0; i < senders.size(); ++i)
        if (statuses[i] != 0) fprintf(stderr, "--- sender %zu (exit %d)\n%s", i, statuses[i], readAll(logs[i]).c_str());
    } else if (count != objects) {
      fprintf(stderr, "%d of %d objects arrived in %s\n", count, objects, r.out.c_str());
    } else if (ended(r.pid)) {
      fputs("the receiver has ended\n", stderr);
    } else {
      fprintf(stderr, "within %d s %s the run its processes did not come back to the %zu it keeps when idle\n",
              kChildrenSeconds, before < 0 ? "before" : "after", r.standing);
    }
    const std::string err = readAll(r.err);
    if (!err.empty()) fprintf(stderr, "--- receiver's standard error\n%s", err.c_str());
  }
  return t;
}

// What the disk itself takes to keep one object as the receiver keeps it
// before its answer: a new file of the object's size written, flushed,
// renamed and its directory flushed; ms per object over count of them, in
// dir (on the receiver's file system).
double flushMs(const std::string &dir, long long bytes, int count) {
  fs::create_directories(dir);
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string block(static_cast<size_t>(bytes), 'f');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; d >= 0 && i < count; ++i) {
    const std::string part = std::to_string(i) + ".part", name = std::to_string(i);
    const int fd = openat(d, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) &&
                    fsync(fd) == 0 && renameat(d, part.c_str(), d, name.c_str()) == 0 && fsync(d) == 0;
    if (fd >= 0) close(fd);
    if (!ok) break;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / count;
  if (d >= 0) close(d);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return ms;
}

struct Series {
  std::vector<double> ms, cpuMs;  // per object, one per round
};

int speedMode(int argc, char *argv[]) {
  const int objects = argc > 1 ? atoi(argv[1]) : 400;
  const int kib = argc > 2 ? atoi(argv[2]) : 50;
  const int rounds = argc > 3 ? atoi(argv[3]) : 3;
  if (objects < 1 || kib < 1 || kib > 16384 || rounds < 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  // The toolkit answers each message only after the peer's delayed
  // acknowledgement unless TCP_NODELAY says otherwise; the receivers and
  // the senders inherit it.
  setenv("TCP_NODELAY", "1", 1);
  const char *tmp = getenv("TMPDIR");
  std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/receiver_bench.XXXXXX";
  if (!mkdtemp(work.data())) {
    perror("receiver_bench: mkdtemp");
    return 1;
  }
  fs::create_directories(work + "/in");
  const std::vector<std::string> files = makeObjects(work + "/in", objects, kib);
  const long long objectBytes = benchutil::fileSize(files.front());

  // ours: the listener forks one process per association, which delivers
  // each object into the export directory; the toolkit's: one process
  // serving one association after the other.
  Receiver ours, toolkit;
  ours.name = "ours";
  ours.out = work + "/data/" + datadir::kQueueDir;
  ours.err = work + "/ours.err";
  toolkit.name = "toolkit";
  toolkit.out = work + "/toolkit";
  toolkit.err = work + "/toolkit.err";
  fs::create_directories(ours.out);
  fs::create_directories(toolkit.out);
  ours.port = benchutil::freePort();
  ours.pid = spawn({std::string(EDGE_PROCESS_DIR) + "/storescp", "-od", work + "/data", "--data-dir", work + "/data",
                    "--export-dir-only", ours.out, "-qq", std::to_string(ours.port)},
                   ours.err, false, true);
  const bool oursUp = ours.pid > 0 && waitFor(10000, [&] { return benchutil::acceptsConnections(ours.port); });
  toolkit.port = benchutil::freePort();
  toolkit.pid = spawn({"/usr/bin/storescp", "+B", "-dhl", "-od", toolkit.out, "-q", std::to_string(toolkit.port)},
                      toolkit.err, false, true);
  const bool toolkitUp = toolkit.pid > 0 && waitFor(10000, [&] { return benchutil::acceptsConnections(toolkit.port); });
  auto stop = [&] {
    for (const Receiver *r : {&ours, &toolkit})
      if (r->pid > 0) {
        kill(r->pid, SIGTERM);
        if (!waitFor(10000, [&] { return waitpid(r->pid, nullptr, WNOHANG) != 0; })) {
          kill(r->pid, SIGKILL);
          waitpid(r->pid, nullptr, 0);
        }
      }
    fs::remove_all(work);
  };
  if (!oursUp || !toolkitUp) {
    const Receiver &r = oursUp ? toolkit : ours;
    fprintf(stderr, "receiver_bench: the receiver (%s) did not start: %s\n", r.name.c_str(), readAll(r.err).c_str());
    stop();
    return 1;
  }
  // What each keeps running beside itself (the acceptsConnections checks
  // were connections too: their processes gone first).
  ours.standing = standingProcesses(ours.pid);
  toolkit.standing = standingProcesses(toolkit.pid);

  // The two shapes: every object in one association, and the objects
  // dealt out among kSpeedAssociations senders at once.
  const int parallel = std::min(kSpeedAssociations, objects);
  struct Shape {
    std::string label;
    std::vector<std::vector<std::string>> batches;
    Series ours, toolkit;
    std::vector<double> ratio, cpuRatio;
  };
  std::vector<Shape> shapes(2);
  shapes[0].label = "one association";
  shapes[0].batches = {files};
  shapes[1].label = std::to_string(parallel) + " associations at once";
  shapes[1].batches.resize(parallel);
  for (int i = 0; i < objects; ++i) shapes[1].batches[i % parallel].push_back(files[i]);

  bool ok = true;
  std::vector<double> flush;
  for (int r = 0; r < rounds && ok; ++r) {
    flush.push_back(flushMs(work + "/data/flush", objectBytes, objects));
    for (Shape &shape : shapes) {
      if (!ok) break;
      Timed mine, theirs;
      for (int turn = 0; turn < 2 && ok; ++turn) {
        const bool oursNow = (turn == 0) == (r % 2 == 0);
        Timed &t = oursNow ? mine : theirs;
        t = timeRun(oursNow ? ours : toolkit, shape.batches, objects, work, shape.label);
        ok = t.ok;
      }
      if (!ok) break;
      shape.ours.ms.push_back(mine.seconds * 1000 / objects);
      shape.ours.cpuMs.push_back(mine.cpuSeconds * 1000 / objects);
      shape.toolkit.ms.push_back(theirs.seconds * 1000 / objects);
      shape.toolkit.cpuMs.push_back(theirs.cpuSeconds * 1000 / objects);
      shape.ratio.push_back(mine.seconds / theirs.seconds);
      if (theirs.cpuSeconds > 0) shape.cpuRatio.push_back(mine.cpuSeconds / theirs.cpuSeconds);
    }
  }
  stop();
  if (!ok) return 1;

  printf("The receiver against the toolkit's storescp +B: %d objects of %lld bytes (secondary capture,\n"
         "explicit VR little endian), sent by dcmsend over loopback with TCP_NODELAY=1; %d rounds in pairs,\n"
         "median (range) over the rounds; a run lasts until every sender has ended and every object arrived;\n"
         "the receiver's CPU is that of its process tree: itself, what it keeps running (ours: %zu, the\n"
         "toolkit's: %zu) and the processes it started and reaped (ours: one per association)\n",
         objects, objectBytes, rounds, ours.standing, toolkit.standing);
  printf("\nThe disk's own part of ours: a file of that size written, flushed, renamed and its directory\n"
         "flushed, one after the other, as ours keeps each object before its answer (the toolkit's keeps\n"
         "none): %s ms per object\n",
         benchutil::medianRange(flush).c_str());
  for (const Shape &shape : shapes) {
    printf("\n%s (%zu dcmsend, %s objects each)\n", shape.label.c_str(), shape.batches.size(),
           shape.batches.size() == 1 || objects % parallel == 0
               ? std::to_string(objects / static_cast<int>(shape.batches.size())).c_str()
               : (std::to_string(objects / parallel) + "-" + std::to_string(objects / parallel + 1)).c_str());
    printf("  %-24s %-26s %-26s\n", "", "ms per object", "receiver CPU ms per object");
    printf("  %-24s %-26s %-26s\n", "ours", benchutil::medianRange(shape.ours.ms).c_str(),
           benchutil::medianRange(shape.ours.cpuMs).c_str());
    printf("  %-24s %-26s %-26s\n", "toolkit storescp +B", benchutil::medianRange(shape.toolkit.ms).c_str(),
           benchutil::medianRange(shape.toolkit.cpuMs).c_str());
    printf("  %-24s %-26s %-26s\n", "ours / toolkit, paired", benchutil::medianRange(shape.ratio, "%.2f").c_str(),
           benchutil::medianRange(shape.cpuRatio, "%.2f").c_str());
  }
  return 0;
}

// ---------------------------------------------------------------- memory

int memoryMode(int argc, char *argv[]) {
  const int objects = argc > 1 ? atoi(argv[1]) : 4;
  const int mib = argc > 2 ? atoi(argv[2]) : 256;
  const int rounds = argc > 3 ? atoi(argv[3]) : 3;
  if (objects < 1 || mib < 2 || rounds < 1) {
    fputs(kUsage, stderr);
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
    if (receiver > 0) {
      kill(receiver, SIGTERM);
      waitpid(receiver, nullptr, 0);
    }
    fs::remove_all(work);
    return 1;
  }
  // What the receiver keeps running beside itself when idle, once the
  // check's association has ended: counted, but no association.
  standingProcesses(receiver);
  const std::vector<pid_t> kept = descendantsOf(receiver).pids;
  const int idle = memoryOf(receiver, kept).processes;
  std::map<int, std::vector<double>> rss, pss, anon, largest;
  std::vector<double> added;
  int processes = 0;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    // Alternating which size goes first.
    const int sizes[2] = {r % 2 ? mib : 1, r % 2 ? 1 : mib};
    std::map<int, Memory> seen;
    for (int size : sizes) {
      waitFor(10000, [&] { return memoryOf(receiver, kept).processes == idle; });
      const Memory m = round(receiver, kept, port, objects, size, work, queue);
      if (m.processes != 0 && m.processes != idle + objects)
        fprintf(stderr,
                "receiver_bench: %d MiB objects: %d processes of the receiver while all held, not %d (the listener,"
                " the %d it keeps and one per association)\n",
                size, m.processes, idle + objects, idle - 1);
      ok = ok && m.processes == idle + objects;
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

  const std::string others = idle > 1 ? ", the " + std::to_string(idle - 1) + " it keeps running" : "";
  printf("The receiver's memory with %d objects in flight, each held before its last fragment (%d rounds,\n"
         "median (range), MiB; %d processes: the listener%s and one per association)\n\n",
         objects, rounds, processes, others.c_str());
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

}  // namespace

int main(int argc, char *argv[]) {
  if (argc > 1 && strcmp(argv[1], "speed") == 0) return speedMode(argc - 1, argv + 1);
  return memoryMode(argc, argv);
}
