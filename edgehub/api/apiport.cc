#include "edgehub/api/apiport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/link/alarm.h"
#include "core/link/allowlist.h"
#include "core/base/datadir.h"
#include "core/dicom/dicomfile.h"
#include "core/link/filechannel.h"
#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/service/answer.h"
#include "edgehub/api/apicollect.h"
#include "edgehub/api/apirefusal.h"
#include "edgehub/api/apitext.h"
#include "edgehub/road/process.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub/road/workcopy.h"
#include "platform/beneath.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

constexpr char kUploadKind[] = "Export";
constexpr char kSuccess[] = "success";
constexpr char kFailure[] = "failure";
constexpr unsigned kHl7Numbers = 1000;
// The name of a serving thread's processing copy: prefix, thread id, suffix.
constexpr char kWorkCopyPrefix[] = "API.send.";
constexpr char kWorkCopySuffix[] = ".dcm";

// When the last heartbeat before a request was sent (seconds; 0: never).
std::atomic<time_t> lastRequestHeartbeat{0};

// A connection whose request is whole, on its way to a serving thread.
struct WholeRequest {
  int fd;
  RequestGather request;
};

// The whole requests that wait for a serving thread, and the bytes of those
// not yet answered (waiting or being served), which the gathering counts
// against its cap. At most kApiWaitingMax wait: a request beyond is refused.
class WaitingRequests {
 public:
  // Takes the request (moved from) unless too many wait.
  bool put(int fd, RequestGather &request) {
    std::lock_guard<std::mutex> hold(lock_);
    if (waiting_.size() >= kApiWaitingMax) return false;
    held_ += request.text().size();
    waiting_.push_back({fd, std::move(request)});
    more_.notify_one();
    return true;
  }
  WholeRequest take() {
    std::unique_lock<std::mutex> hold(lock_);
    more_.wait(hold, [this] { return !waiting_.empty(); });
    WholeRequest r = std::move(waiting_.front());
    waiting_.pop_front();
    return r;
  }
  // A request taken has been answered and its bytes are given back.
  void answered(size_t bytes) { held_ -= bytes; }
  size_t held() const { return held_; }

 private:
  std::mutex lock_;
  std::condition_variable more_;
  std::deque<WholeRequest> waiting_;
  std::atomic<size_t> held_{0};
};
WaitingRequests waitingRequests;

// One connection being served and the serving thread's alarm slot.
struct Connection {
  int fd;
  int slot;
};

void reply(const Connection &c, const std::string &text) {
  ThreadAlarm *alarm = processAlarm();
  alarm->arm(c.slot, kApiReceiveMs, c.fd);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = send(c.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR && alarm->slotSocket(c.slot) != kAlarmSocketShut) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  alarm->disarm(c.slot);
}

// The watchdog may have shut the socket down already; it never closes it.
void closeConnection(const Connection &c) {
  if (processAlarm()->slotSocket(c.slot) != kAlarmSocketShut) shutdown(c.fd, SHUT_RDWR);
  close(c.fd);
}

// The peer of a connection: kPeerAllowed (loopback, or a peer that
// APIallow.txt lists), kPeerRefused (its address in *address), or kPeerGone.
enum PeerVerdict { kPeerAllowed, kPeerRefused, kPeerGone };
PeerVerdict peerMayUse(const EdgeConfig &config, int fd, uint32_t *address) {
  struct sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.sin_family != AF_INET)
    return kPeerGone;
  *address = ntohl(peer.sin_addr.s_addr);
  char *allow = ReadTxt(config.dataDir, datadir::kApiAllow);
  const bool allowed = peerAllowed(*address, allow ? allow : "");
  if (!isEmpty(allow)) free(allow);
  return allowed ? kPeerAllowed : kPeerRefused;
}

// The texts that the port gives the cloud in a LOG, sent by a thread of
// their own: a cloud out of reach holds up neither the gathering nor the
// serving threads. The refusal report gives each host once, so the texts
// waiting stay within its bound.
class CloudLogs {
 public:
  void put(std::vector<std::string> &texts) {
    if (texts.empty()) return;
    std::lock_guard<std::mutex> hold(lock_);
    for (std::string &t : texts)
      if (waiting_.size() <= kRefusalLogHostsMax) waiting_.push_back(std::move(t));
    texts.clear();
    more_.notify_one();
  }
  std::string take() {
    std::unique_lock<std::mutex> hold(lock_);
    more_.wait(hold, [this] { return !waiting_.empty(); });
    std::string text = std::move(waiting_.front());
    waiting_.pop_front();
    return text;
  }

 private:
  std::mutex lock_;
  std::condition_variable more_;
  std::deque<std::string> waiting_;
};
CloudLogs cloudLogs;

void printLines(std::vector<std::string> &lines) {
  for (const std::string &l : lines) fprintf(stderr, "%s\n", l.c_str());
  lines.clear();
}

// The refusal report's period: EDGE_API_REPORT_SECONDS (1 to 60) shortens it.
unsigned refusalPeriodMs() {
  const char *text = getenv("EDGE_API_REPORT_SECONDS");
  const unsigned longest = kRefusalPeriodMs / 1000;
  char *end = nullptr;
  const unsigned long seconds = text && *text ? strtoul(text, &end, 10) : 0;
  if (!end || *end != '\0' || seconds < 1 || seconds > longest) return kRefusalPeriodMs;
  return static_cast<unsigned>(seconds) * 1000u;
}

// Creates "<control id>.<number>.hl7" in the HL7 input directory, never in
// place of another message: a taken number makes way for the next one. The
// directory is opened without a link on the way and written through its
// descriptor.
bool storeHl7(const EdgeConfig &config, const EdgeState &state, const Hl7Message &message) {
  if (isEmpty(config.hl7InputDir) || !message.hasMsh) return false;
  const SettingDirectory input(config, state, config.hl7InputDir);
  if (!input.usable()) {
    if (!input.refused())
      fprintf(stderr, "API port: HL7 message %.64s not stored in %s: the directory cannot be opened\n",
              message.controlId.c_str(), config.hl7InputDir);
    return false;
  }
  unsigned first;
  randomBytes(&first, sizeof first);
  const int rc = platform::writeNewFileUnderFreeName(
      input.pinned().c_str(), kHl7Numbers,
      [&](unsigned i) { return hl7FileName(message.controlId, (first + i) % kHl7Numbers); }, message.text.data(),
      message.text.size(), nullptr);
  if (rc != 0)
    fprintf(stderr, "API port: HL7 message %.64s not stored in %s: %s\n", message.controlId.c_str(),
            config.hl7InputDir, rc == EEXIST ? "no free number" : errorText(rc));
  return rc == 0;
}

// An HL7 message, collected up to its end byte: stored, acknowledged.
// Only a whole message with its control id that was stored is accepted; a
// message cut short is answered but not stored.
void serveHl7(const EdgeConfig &config, const EdgeState &state, const Connection &c, const RequestGather &request) {
  const Hl7Message message = readHl7Message(request.text());
  const bool stored = request.collected() == Collect::kDone && storeHl7(config, state, message);
  char stamp[32];
  reply(c, hl7Acknowledgement(message.complete && stored, message.controlId, formatTimestamp(0, stamp, sizeof stamp)));
}

void heartbeatAndApply(const EdgeConfig &config, const EdgeState &state) {
  const char *answer = sendHeartbeat(config.dataDir, nullptr, 0, state.quiet);
  if (isEmpty(answer)) return;
  const std::string copy = answer;  // a ring text
  applyCheckInAnswer(config.dataDir, copy.c_str());
}

// A descriptor of the file that the request's absolute path names below the
// export directory, opened once without following any link (the directory
// itself included); -1 when it names nothing there. Clients may name the
// directory as configured or by its real path.
int openExportFile(const EdgeConfig &config, const EdgeState &state, const std::string &path, std::string *name) {
  if (isEmpty(config.exportDir) || path.empty() || path[0] != '/') return -1;
  const SettingDirectory root(config, state, config.exportDir);
  const std::string relative = root.relativeOf(path);
  if (relative.empty()) return -1;
  // Non-blocking, so that a FIFO cannot hold the thread in open().
  const int fd = platform::openBeneath(root.fd(), relative.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  const size_t slash = relative.rfind('/');
  *name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  return fd;
}

// In the anonymising mode nothing leaves unprocessed, whoever asks: a
// private copy of the file is processed as the export watcher processes its
// staging copy, and the processed copy is sent. 1 when the copy cannot be
// processed (now, or at all: it is then kept in the quarantine) or its
// upload failed. The file itself stays as it is.
int sendProcessed(const EdgeConfig &config, const EdgeState &state, int fd, const std::string &path,
                  const std::string &name) {
  // A copy name of each serving thread's own.
  WorkCopy work(config.dataDir, kWorkCopyPrefix + std::to_string(gettid()) + kWorkCopySuffix);
  if (!work.make(fd)) return 1;
  int unprocessed = 0;
  if (processFile(config, state, work.path().c_str(), name.c_str(), 0, time(nullptr), &unprocessed) != 0) return 1;
  const int processed = work.open();
  if (processed < 0) return 1;
  const int rc = sendWFileFd(processed, path.c_str(), name.c_str(), nullptr, kUploadKind, kUploadKind, config.dataDir,
                             state.quiet, unprocessed);
  close(processed);
  return rc;
}

// "DICOM send" uploads only a regular DICOM file of the export tree: the
// path comes from the network. The file is opened once; the checks and the
// upload (or its processing copy) read that descriptor, so a name exchanged
// in the meantime cannot lead elsewhere.
const char *sendDicom(const EdgeConfig &config, const EdgeState &state, const std::string &path) {
  std::string name;
  const int fd = openExportFile(config, state, path, &name);
  if (fd < 0) return kFailure;
  struct stat st;
  const bool upload = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && isDicomFd(fd);
  int rc = 1;
  if (upload && state.anonymise)
    rc = sendProcessed(config, state, fd, path, name);
  else if (upload)
    rc = sendLocalFileFd(fd, path.c_str(), name.c_str(), kUploadKind, kUploadKind, config.dataDir, state.quiet);
  close(fd);
  return rc == 0 ? kSuccess : kFailure;
}

// A JSON request: a ping, "DICOM send", or a request relayed to the cloud.
void serveJson(const EdgeConfig &config, const EdgeState &state, const Connection &c, const RequestGather &gathered) {
  const std::string display = readSmallTxt(config.dataDir, datadir::kDisplayName, 1);
  if (gathered.collected() == Collect::kTooLong) {
    reply(c, kVerbError);
    return;
  }
  const std::string &text = gathered.text();
  const ApiRequest request = readApiRequest(text);
  if (request.kind == ApiRequest::kInvalid) {
    reply(c, kVerbError);
    return;
  }
  if (request.kind == ApiRequest::kPing) {
    reply(c, kSuccess);
    return;
  }
  const time_t now = time(nullptr);
  if (display.empty() && strcasecmp(request.type.c_str(), "activate") != 0 &&
      now - lastRequestHeartbeat.load() > kApiHeartbeatSeconds) {
    heartbeatAndApply(config, state);
    lastRequestHeartbeat = now;
  }
  if (request.kind == ApiRequest::kDicomSend) {
    reply(c, sendDicom(config, state, request.dicomPath));
    return;
  }
  // The relay's own trace would show the request: none here.
  const char *answer = sendJsonRequest(config.dataDir, text.c_str(), 0, state.quiet);
  const std::string out = isEmpty(answer) ? kVerbError : answer;  // a ring text
  if (strcasecmp(out.c_str(), kVerbError) != 0) {
    if (display.empty())
      heartbeatAndApply(config, state);  // an activation takes effect at once
    else if (strcasecmp(request.type.c_str(), "inactivate") == 0)
      deleteFile(config.dataDir, datadir::kDisplayName);
  }
  reply(c, out);
}

void serveRequest(const EdgeConfig &config, const EdgeState &state, const Connection &c,
                  const RequestGather &request) {
  // Message bodies carry patient data: only their size is traced.
  if (state.verbose) {
    char size[32];
    snprintf(size, sizeof size, "<%zu bytes>", request.firstSize());
    fprintf(stdout, "Server Received:  %s\n", size);
  }
  if (request.kind() == RequestGather::Kind::kHl7)
    serveHl7(config, state, c, request);
  else
    serveJson(config, state, c, request);
  if (state.verbose) fprintf(stdout, "At bottom of request Loop\n");
}

uint64_t steadyMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// A connection that goes unanswered: nothing more is read or written.
void dropConnection(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

void dropAll(std::vector<int> &fds) {
  for (int fd : fds) dropConnection(fd);
  fds.clear();
}

// The answer of a request that the port does not take, as for one over its
// size cap: the negative acknowledgement or "error".
std::string refusalAnswer(const RequestGather &request) {
  if (request.kind() != RequestGather::Kind::kHl7) return kVerbError;
  char stamp[32];
  return hl7Acknowledgement(false, readHl7Message(request.text()).controlId, formatTimestamp(0, stamp, sizeof stamp));
}

// A request beyond the bounds of what the port holds: its peer is answered
// at once, without waiting on it (the answer is short and the socket's
// buffer empty), and the refusal is told at the report's rate.
void refuseRequest(int fd, const RequestGather &request, HeldRefusals &refusals) {
  const std::string answer = refusalAnswer(request);
  send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);  // a peer gone is not told
  dropConnection(fd);
  std::vector<std::string> lines;
  refusals.refused(steadyMs(), &lines);
  printLines(lines);
}

// A whole request goes to the serving threads, which write back blocking
// (bounded by their alarm); a refused one is answered at once.
void handOn(int fd, RequestGather &request, HeldRefusals &refusals) {
  if (request.state() == RequestGather::State::kRefused) {
    refuseRequest(fd, request, refusals);
    return;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !waitingRequests.put(fd, request))
    refuseRequest(fd, request, refusals);
}

// Takes the connections waiting on the listener: each that may use the
// port is gathered (which makes room for it), the others are closed
// unanswered and reported. false after too many accept errors.
bool acceptWaiting(const EdgeConfig &config, int listener, GatherTable &table, RefusalReport &refusals, int &errors,
                   std::vector<int> &dropped) {
  std::vector<std::string> lines, logs;
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      if (++errors > kApiAcceptErrorMax) {
        reportSystemError("Thread received too many errors");
        return false;
      }
      // The next failure may be another's (a peer that left at once).
      return true;
    }
    uint32_t address = 0;
    const PeerVerdict verdict = peerMayUse(config, fd, &address);
    if (verdict != kPeerAllowed) {
      // Told before the peer sees its connection closed.
      if (verdict == kPeerRefused) {
        refusals.refused(address, steadyMs(), &lines, &logs);
        printLines(lines);
        cloudLogs.put(logs);
      }
      dropConnection(fd);
      continue;
    }
    table.admit(fd, steadyMs(), &dropped);
    dropAll(dropped);
  }
}

}  // namespace

// One thread gathers the requests of all connections without blocking on
// any of them; each connection has kApiRequestMs for its whole request.
void apiPortCollector(void *arg) {
  SocketHolder *holder = static_cast<SocketHolder *>(arg);
  const int listener = holder->socket;
  delete holder;
  const EdgeConfig &config = edgeConfig;
  static thread_local char buffer[kApiReceiveMax + 1];
  GatherTable table;
  RefusalReport refusals(refusalPeriodMs());
  HeldRefusals held(refusalPeriodMs());
  std::vector<int> dropped;
  std::vector<std::string> lines;
  std::vector<struct pollfd> polled;
  for (int errors = 0;;) {
    table.expire(steadyMs(), &dropped);
    dropAll(dropped);
    refusals.report(steadyMs(), &lines);
    held.report(steadyMs(), &lines);
    printLines(lines);
    polled.assign(1, {listener, POLLIN, 0});
    for (int fd : table.ids()) polled.push_back({fd, POLLIN, 0});
    long wait = -1;
    const uint64_t now = steadyMs();
    for (const long due : {table.msToNextDeadline(now), refusals.msToReport(now), held.msToReport(now)})
      if (due >= 0 && (wait < 0 || due < wait)) wait = due;
    if (poll(polled.data(), polled.size(), wait < 0 ? -1 : static_cast<int>(wait)) < 0) {
      if (errno != EINTR) platform::sleepMs(100);  // no descriptors to spare: try again shortly
      continue;
    }
    for (size_t i = 1; i < polled.size(); ++i) {
      const int fd = polled[i].fd;
      if (polled[i].revents == 0 || !table.holds(fd)) continue;  // dropped on the way
      ssize_t n = recv(fd, buffer, kApiReceiveMax, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) {
        fprintf(stderr, "Socket receive failed\n");
        n = 0;
      }
      RequestGather whole;
      table.setHeld(waitingRequests.held());
      if (table.received(fd, buffer, static_cast<size_t>(n), steadyMs(), &whole, &dropped)) handOn(fd, whole, held);
      dropAll(dropped);
    }
    if ((polled[0].revents & POLLIN) && !acceptWaiting(config, listener, table, refusals, errors, dropped))
      break;
  }
  for (int fd : table.ids()) dropConnection(fd);
}

// A serving thread: answers whole requests one at a time.
void apiPortClient(void *) {
  const EdgeConfig &config = edgeConfig;
  const EdgeState &state = edgeState;
  ThreadAlarm *alarm = processAlarm();
  alarm->startWatchdog();
  const int slot = alarm->acquireSlot(alarmOwnerId());
  for (;;) {
    size_t bytes = 0;
    {
      WholeRequest whole = waitingRequests.take();
      bytes = whole.request.text().size();
      const Connection c = {whole.fd, slot};
      if (state.verbose) {
        fprintf(stdout, "client connected to child thread %i with pid %i\n", static_cast<int>(syscall(SYS_gettid)),
                static_cast<int>(getpid()));
        fflush(stdout);
      }
      serveRequest(config, state, c, whole.request);
      closeConnection(c);
      if (state.verbose) fflush(stdout);
    }
    // Its memory is given back.
    waitingRequests.answered(bytes);
  }
}

// Sends the port's LOG texts to the cloud, one after the other.
static void apiPortLogger(void *) {
  const EdgeConfig &config = edgeConfig;
  const EdgeState &state = edgeState;
  for (;;) {
    const std::string text = cloudLogs.take();
    sendLog(config.dataDir, text.c_str(), state.verbose, state.quiet);
  }
}

// A start-up failure of the port ends the process: the service manager
// starts it again. Other threads are running: no exit handlers.
[[noreturn]] static void endProcess() {
  fflush(stdout);
  fflush(stderr);
  _exit(1);
}

void apiPortServer(void *) {
  const EdgeConfig &config = edgeConfig;
  const EdgeState &state = edgeState;
  // Non-blocking: the gathering thread accepts whatever waits, and no more.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    reportSystemError("Cannot make socket");
    endProcess();
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(state.apiPort));
  address.sin_addr.s_addr = htonl(config.apiListenAny ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    fputs("Could not bind to TCP port - must be another server still running\n", stderr);
    endProcess();
  }
  if (listen(fd, config.apiAcceptThreads) != 0) {
    fputs("Could not listen\n", stderr);
    endProcess();
  }
  for (auto thread : {platform::startThread(apiPortLogger, nullptr, kApiThreadStack),
                      platform::startThread(apiPortCollector, new SocketHolder(fd), kApiThreadStack)}) {
    if (!thread) throw ZorvikFatalException("Could not create thread.");
    platform::closeThread(thread);
  }
  for (int i = 0; i < config.apiAcceptThreads; ++i) {
    platform::ThreadHandle thread = platform::startThread(apiPortClient, nullptr, kApiThreadStack);
    if (!thread) throw ZorvikFatalException("Could not create thread.");
    platform::closeThread(thread);
    sched_yield();
  }
}

void startApiPort(EdgeConfig &config, EdgeState &state) {
  if (state.apiPort == 0 || config.apiAcceptThreads <= 0) return;
  writeTxt(config.dataDir, datadir::kApiPort, std::to_string(state.apiPort).c_str());
  platform::ThreadHandle listener = platform::startThread(apiPortServer, nullptr, kApiThreadStack);
  if (listener) platform::closeThread(listener);
}
