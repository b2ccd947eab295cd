#include "edgehub/apiport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/alarm.h"
#include "core/datadir.h"
#include "core/dicomfile.h"
#include "core/filechannel.h"
#include "core/files.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "core/verbs.h"
#include "edgehub/answer.h"
#include "edgehub/apitext.h"
#include "edgehub/queues.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

constexpr char kUploadKind[] = "Export";
constexpr char kSuccess[] = "success";
constexpr char kFailure[] = "failure";
constexpr unsigned kHl7Numbers = 1000;

// Accept calls are taken in turn.
PlatformMutex acceptLock = PLATFORM_MUTEX_INITIALIZER;
// When the last heartbeat before a request was sent (seconds; 0: never).
std::atomic<time_t> lastRequestHeartbeat{0};

// One accepted connection and the accept thread's alarm slot.
struct Connection {
  int fd;
  int slot;
};

// One receive of at most kApiReceiveMax bytes, bounded by the alarm; the
// bytes are appended to buffer. The count, 0 at the end, -1 on an error.
ssize_t receiveOnce(const Connection &c, char *buffer) {
  ThreadAlarm *alarm = processAlarm();
  alarm->arm(c.slot, kApiReceiveMs, c.fd);
  ssize_t n;
  do {
    n = recv(c.fd, buffer, kApiReceiveMax, 0);
  } while (n < 0 && errno == EINTR && alarm->slotSocket(c.slot) != kAlarmSocketShut);
  alarm->disarm(c.slot);
  if (n >= 0) buffer[n] = '\0';
  return n;
}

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

std::string peerText(uint32_t peer) {
  char text[INET_ADDRSTRLEN] = "";
  struct in_addr a;
  a.s_addr = htonl(peer);
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Loopback, or a peer that APIallow.txt lists.
bool peerMayUse(const EdgeConfig &config, int fd) {
  struct sockaddr_in peer = {};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.sin_family != AF_INET) return false;
  const uint32_t address = ntohl(peer.sin_addr.s_addr);
  char *allow = ReadTxt(config.dataDir, datadir::kApiAllow);
  const bool allowed = peerAllowed(address, allow ? allow : "");
  if (!isEmpty(allow)) free(allow);
  if (!allowed)
    fprintf(stderr, "API port: connection from %s refused (not in %s)\n", peerText(address).c_str(),
            datadir::kApiAllow);
  return allowed;
}

// Creates "<control id>.<number>.hl7" in the HL7 input directory, never in
// place of another message: a taken number makes way for the next one.
bool storeHl7(const EdgeConfig &config, const Hl7Message &message) {
  if (isEmpty(config.hl7InputDir) || !message.hasMsh) return false;
  unsigned first;
  randomBytes(&first, sizeof first);
  int rc = EEXIST;
  for (unsigned i = 0; i < kHl7Numbers && rc == EEXIST; ++i) {
    const std::string name = hl7FileName(message.controlId, (first + i) % kHl7Numbers);
    rc = platform::writeNewFile(config.hl7InputDir, name.c_str(), message.text.data(), message.text.size());
  }
  if (rc != 0)
    fprintf(stderr, "API port: HL7 message %.64s not stored in %s: %s\n", message.controlId.c_str(),
            config.hl7InputDir, rc == EEXIST ? "no free number" : errorText(rc));
  return rc == 0;
}

// An HL7 message: collected up to its end byte, stored, acknowledged.
// Only a whole message with its control id that was stored is accepted; a
// message cut short is answered but not stored.
void serveHl7(const EdgeConfig &config, const Connection &c, const std::string &first, char *buffer) {
  std::string collected;
  Collect state = collectHl7(collected, first.data(), first.size());
  while (state == Collect::kMore) {
    const ssize_t n = receiveOnce(c, buffer);
    if (n <= 0) break;
    state = collectHl7(collected, buffer, static_cast<size_t>(n));
  }
  const Hl7Message message = readHl7Message(collected);
  const bool stored = state == Collect::kDone && storeHl7(config, message);
  char stamp[32];
  reply(c, hl7Acknowledgement(message.complete && stored, message.controlId, formatTimestamp(0, stamp, sizeof stamp)));
}

void heartbeatAndApply(const EdgeConfig &config, const EdgeState &state) {
  const char *answer = sendHeartbeat(config.dataDir, nullptr, 0, state.quiet);
  if (isEmpty(answer)) return;
  const std::string copy = answer;  // a ring text
  applyCheckInAnswer(config.dataDir, copy.c_str());
}

// "DICOM send" uploads only a regular DICOM file whose real path lies in
// the export tree: the path comes from the network.
const char *sendDicom(const EdgeConfig &config, const EdgeState &state, const std::string &path) {
  if (path.empty() || path[0] != '/') return kFailure;
  char *real = realpath(path.c_str(), nullptr);
  if (!real) return kFailure;
  const std::string file = real;
  free(real);
  struct stat st;
  if (!insideExportDir(config, file) || lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !isDicomFile(file.c_str(), ""))
    return kFailure;
  return sendLocalFile(file.c_str(), kUploadKind, kUploadKind, config.dataDir, state.quiet) == 0 ? kSuccess
                                                                                                   : kFailure;
}

// A JSON request: a ping, "DICOM send", or a request relayed to the cloud.
void serveJson(const EdgeConfig &config, const EdgeState &state, const Connection &c, std::string text,
               char *buffer) {
  const std::string display = readSmallTxt(config.dataDir, datadir::kDisplayName, 1);
  if (awaitsMoreJson(text)) {
    Collect more = Collect::kMore;
    while (more == Collect::kMore) {
      const ssize_t n = receiveOnce(c, buffer);
      if (n <= 0) break;
      more = collectJson(text, buffer, static_cast<size_t>(n));
    }
    if (more == Collect::kTooLong) {
      reply(c, kVerbError);
      return;
    }
  }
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

void serveConnection(const EdgeConfig &config, const EdgeState &state, const Connection &c, char *buffer) {
  const ssize_t n = receiveOnce(c, buffer);
  if (n < 0) {
    fprintf(stderr, "Socket receive failed\n");
    return;
  }
  if (n == 0) return;
  // Message bodies carry patient data: only their size is traced.
  if (state.verbose) {
    char size[32];
    snprintf(size, sizeof size, "<%zd bytes>", n);
    fprintf(stdout, "Server Received:  %s\n", size);
  }
  std::string first(buffer, static_cast<size_t>(n));
  if (buffer[0] == kHl7StartByte)
    serveHl7(config, c, first, buffer);
  else
    serveJson(config, state, c, std::move(first), buffer);
  if (state.verbose) fprintf(stdout, "At bottom of request Loop\n");
}

}  // namespace

void apiPortClient(void *arg) {
  const int listener = static_cast<SocketHolder *>(arg)->socket;
  const EdgeConfig &config = edgeConfig;
  const EdgeState &state = edgeState;
  ThreadAlarm *alarm = processAlarm();
  alarm->startWatchdog();
  const int slot = alarm->acquireSlot(alarmOwnerId());
  static thread_local char buffer[kApiReceiveMax + 1];
  for (int errors = 0;;) {
    lockMutex(&acceptLock);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    platform::mutexUnlock(&acceptLock);
    if (fd < 0) {
      if (++errors > kApiAcceptErrorMax) {
        reportSystemError("Thread received too many errors");
        alarm->releaseSlot(slot);
        return;
      }
      continue;
    }
    const Connection c = {fd, slot};
    if (state.verbose) {
      fprintf(stdout, "client connected to child thread %i with pid %i\n", static_cast<int>(syscall(SYS_gettid)),
              static_cast<int>(getpid()));
      fflush(stdout);
    }
    if (peerMayUse(config, fd)) serveConnection(config, state, c, buffer);
    closeConnection(c);
    if (state.verbose) fflush(stdout);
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
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  for (int i = 0; i < config.apiAcceptThreads; ++i) {
    platform::ThreadHandle thread = platform::startThread(apiPortClient, new SocketHolder(fd), kApiThreadStack);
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
