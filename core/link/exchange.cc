#include "core/link/exchange.h"

#include <string>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <mbedtls/platform_util.h>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/crypto/protect.h"
#include "core/link/alarm.h"
#include "core/link/resolve.h"
#include "platform/paths.h"

int (*receiverConnect)(int, const struct sockaddr *, socklen_t) = ::connect;

static constexpr char kCommandStart[] = "!COMMAND";
static constexpr size_t kCommandStartLength = 8;
static constexpr char kCommandAck[] = "OK";
static constexpr size_t kAckBufferSize = 64;
static constexpr int kAnswerPiece = 255;
static constexpr size_t kAnswerStartSize = 512;
static constexpr size_t kAnswerSlack = 256;
// A blocking socket makes the library ask again only after an interrupted
// call; the alarm bounds the time, this the count.
static constexpr int kTlsRetries = 1000;
static constexpr char kMask[] = "*****";

// ---- verbose traces ----

// Secrets of the data directory as they could appear in a line or an
// answer: the plain display name, its account part (after the first '-'),
// the account code and the file channels' key. Longest first, so that a
// secret inside another is masked with it.
static int collectSecrets(const char *dataDir, const char **secrets, int max) {
  int n = 0;
  auto add = [&](const char *s) {
    if (!isEmpty(s) && n < max) secrets[n++] = s;
  };
  char *stored = readSmallTxt(dataDir, datadir::kDisplayName, 1);
  char *plain = stored[0] == '~' ? unprotectText(stored) : stored;
  add(plain);
  if (const char *dash = strchr(plain, '-')) add(dash + 1);
  char *account = readSmallTxt(dataDir, datadir::kAccount, 1);
  if (!isEmpty(account)) add(unprotectText(account));
  char *device = readSmallTxt(dataDir, datadir::kHostName, 1);
  if (!isEmpty(plain)) {
    size_t size = strlen(device) + strlen(plain) + 2;
    char *joined = scratchNew(size);
    snprintf(joined, size, "%s_%s", device, plain);
    add(protectTextLegacy(joined));
    mbedtls_platform_zeroize(joined, size);
  }
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && strlen(secrets[j]) > strlen(secrets[j - 1]); --j) {
      const char *t = secrets[j];
      secrets[j] = secrets[j - 1];
      secrets[j - 1] = t;
    }
  return n;
}

// The values of these answer keys are secrets even before they are stored.
static const char *maskAnswerSecrets(const char *text) {
  static const char *const keys[] = {"display_name=", "acct="};
  const char *out = text;
  for (const char *key : keys) {
    if (!strstr(out, key)) continue;
    std::string masked;
    const size_t keyLength = strlen(key);
    for (const char *p = out; *p;) {
      const char *at = strstr(p, key);
      if (!at) {
        masked += p;
        break;
      }
      masked.append(p, static_cast<size_t>(at - p) + keyLength);
      masked += kMask;
      p = at + keyLength;
      while (*p && *p != '&' && *p != '\n' && *p != '\r' && *p != '|') ++p;
    }
    out = scratchDup(masked.c_str());
  }
  return out;
}

const char *traceSafe(const char *dataDir, const char *text) {
  if (!text) return "";
  const char *secrets[4];
  int n = collectSecrets(dataDir, secrets, 4);
  const char *out = text;
  for (int i = 0; i < n; ++i) out = replaceAll(out, secrets[i], kMask, nullptr, 1);
  for (int i = 0; i < n; ++i) mbedtls_platform_zeroize(const_cast<char *>(secrets[i]), strlen(secrets[i]));
  return maskAnswerSecrets(out);
}

// ---- the command exchange ----

// What the system's home platform does when its socket layer starts: here,
// a peer that goes away must give a failed write, not end the process.
static pthread_once_t networkingOnce = PTHREAD_ONCE_INIT;
static void startNetworkingOnce() { signal(SIGPIPE, SIG_IGN); }

static char *failed(SendFile *c, const char *message) {
  c->fail(message, 1);
  return scratchDup("");
}

static char *failedSize(SendFile *c, const char *form, long size) {
  char message[128];
  snprintf(message, sizeof message, form, static_cast<int>(size));
  return failed(c, message);
}

static char *sessionFailed(SendFile *c, const char *message) {
  c->endCommandTls(message, 1, 1);
  return scratchDup("");
}

// Bounds connect (and nothing else: the alarm bounds the later steps).
static void setConnectTimeout(int s, unsigned ms) {
  struct timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A fresh TCP socket for the connection; 0 when none can be made.
static int newSocket(SendFile *c) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return 0;
  struct linger noLinger = {0, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->socket = s;
  return 1;
}

static const struct addrinfo *resolveLists(SendFile *c, AddrHolder *holder, int quiet) {
  int n = 0;
  char **hosts = c->hosts.copyTo(&n, &c->pool);
  char **ports = c->ports.copyTo(&n, &c->pool);
  resolveHostListFresh(holder, n, hosts, ports, 1, quiet);
  return firstAddr(holder);
}

// Socket, slot and a connected TCP connection to the first receiver that
// takes it, in at most three attempts. 0 after a reported failure.
static int openConnection(SendFile *c, unsigned stepMs) {
  if (!newSocket(c)) {
    failed(c, "Socket system call failed");
    return 0;
  }
  c->alarmSlot = processAlarm()->acquireSlot(alarmOwnerId());
  AddrHolder holder;
  const struct addrinfo *a = resolveLists(c, &holder, c->quiet);
  for (int attempt = 1; a; ++attempt) {
    setConnectTimeout(c->socket, stepMs);
    int rc = receiverConnect(c->socket, a->ai_addr, a->ai_addrlen);
    int connectError = errno;
    setConnectTimeout(c->socket, 0);
    if (rc == 0) {
      freeAddrs(&holder);
      return 1;
    }
    errno = connectError;
    if (attempt >= kConnectAttempts) {
      freeAddrs(&holder);
      failed(c, "Socket connect failed - server is not receiving");
      return 0;
    }
    // A socket whose connect failed (or timed out, and may still be
    // connecting) is not connected again: the next attempt gets a new one.
    c->closeSocket();
    if (!newSocket(c)) {
      freeAddrs(&holder);
      failed(c, "Socket system call failed");
      return 0;
    }
    c->rotateHosts();
    a = resolveLists(c, &holder, 0);
  }
  freeAddrs(&holder);
  failed(c, "AddrInfo failed - check connectivity");
  return 0;
}

// Whether the last exchange of this thread cut its answer off at the bound.
static thread_local bool answerCutOff = false;

bool lastAnswerCutOff() { return answerCutOff; }

char *sendCommandTls(SendFile *c, const char *line, int *status, int readUntilClosed) {
  int ignored = 0;
  if (!status) status = &ignored;
  *status = 1;
  answerCutOff = false;
  if (!line) line = "";
  // A report names the error of its own step, not one left from before.
  errno = 0;
  ThreadAlarm *alarm = processAlarm();
  alarm->startWatchdog();
  pthread_once(&networkingOnce, startNetworkingOnce);
  ReceiverSettings settings;
  copyReceiverSettings(&settings);
  const unsigned stepMs = settings.stepMs;

  size_t lineLength = strlen(line);
  size_t total = lineLength + strlen(kCommandEnd);
  char *full = c->pool.alloc(total + 1);
  memcpy(full, line, lineLength);
  memcpy(full + lineLength, kCommandEnd, strlen(kCommandEnd) + 1);

  if (c->socket < 0 && !openConnection(c, stepMs)) return scratchDup("");

  // Command start, in the clear.
  alarm->arm(c->alarmSlot, stepMs, c->socket);
  ssize_t sent = send(c->socket, kCommandStart, kCommandStartLength, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(kCommandStartLength))
    return failedSize(c, "Socket send of command start failed:  size=%d\n", sent);
  char ack[kAckBufferSize + 1];
  ssize_t got = recv(c->socket, ack, kAckBufferSize, 0);
  if (got <= 0) return failedSize(c, "Acknowledgement from server for command start failed: size=%d\n", got);
  alarm->disarm(c->alarmSlot);
  if (got != 2 || memcmp(ack, kCommandAck, 2) != 0) return failed(c, "Socket send of !COMMAND failed");

  // Certificate session: the receiver must chain to the certificate file.
  std::string certificate = platform::joinPath(c->dataDir, datadir::kCertificate);
  if (c->beginCertificateSession(certificate.c_str()) != 0) return sessionFailed(c, "certificate does not parse\n");
  if (c->handshake(stepMs) != 0) return sessionFailed(c, "Fatal error during TLS handshake\n");

  // The line.
  mbedtls_ssl_context *ssl = c->session();
  alarm->arm(c->alarmSlot, stepMs, c->socket);
  size_t done = 0;
  for (int tries = 0; done < total;) {
    int n = mbedtls_ssl_write(ssl, reinterpret_cast<unsigned char *>(full) + done, total - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if ((n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) && ++tries < kTlsRetries)
      continue;
    else
      break;
  }
  if (c->verbose) fprintf(stderr, "SENT: Sent (tls/cert) %s\n", traceSafe(c->dataDir, full));

  // The answer. It comes from outside: past its bound the peer is cut off
  // at once rather than read to its end, so a flood costs no more memory
  // than the largest answer taken.
  size_t capacity = kAnswerStartSize, size = 0;
  bool tooLong = false;
  char *buffer = static_cast<char *>(malloc(capacity));
  if (!buffer) return sessionFailed(c, "No response received for sent command");
  for (int tries = 0;;) {
    if (size + kAnswerPiece + 1 > capacity) {
      size_t grown = size + kAnswerPiece + 1 + kAnswerSlack;
      char *p = static_cast<char *>(realloc(buffer, grown));
      if (!p) break;
      buffer = p;
      capacity = grown;
    }
    int n = mbedtls_ssl_read(ssl, reinterpret_cast<unsigned char *>(buffer) + size, kAnswerPiece);
    if (n > 0) {
      size += static_cast<size_t>(n);
      if (size > kCommandAnswerMax) {
        tooLong = true;
        break;
      }
      if (!readUntilClosed) break;
    } else if ((n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) && ++tries < kTlsRetries) {
      continue;
    } else {
      break;
    }
  }
  alarm->disarm(c->alarmSlot);
  if (tooLong) {
    // Reported here, on standard error, like every other failed step; the
    // verbs tell the cloud in a LOG of their own (lastAnswerCutOff).
    answerCutOff = true;
    free(buffer);
    char message[96];
    snprintf(message, sizeof message, "Answer larger than %zu bytes for sent command", kCommandAnswerMax);
    errno = EMSGSIZE;
    return sessionFailed(c, message);
  }
  buffer[size] = '\0';
  // A session that ended before any byte of an answer came (closed with or
  // without its close notification, or cut off by the alarm) is a failure.
  if (size == 0) {
    free(buffer);
    return sessionFailed(c, "No response received for sent command");
  }
  char *answer = scratchDup(trim(buffer));
  free(buffer);
  if (c->verbose) fprintf(stderr, "SENT: Received (tls/cert) |%.256s|\n", traceSafe(c->dataDir, answer));
  c->endCommandTls("Success", readUntilClosed, 0);
  *status = 0;
  return answer;
}

char *exchangeCommand(SendFile *connection, const char *line, int *status, int readUntilClosed) {
  return sendCommandTls(connection, line, status, readUntilClosed);
}

// ---- fields of command lines ----

static int isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

char *commandField(const char *text, Memory *pool) {
  if (!text) text = "";
  char *out = pool ? pool->strdup(text) : scratchDup(text);
  for (char *p = out; *p; ++p) {
    if (*p == '|')
      *p = '_';
    else if (isControl(static_cast<unsigned char>(*p)))
      *p = ' ';
  }
  return out;
}

char *commandJson(const char *text, Memory *pool) {
  static constexpr char kBarEscape[] = "\\u007c";
  if (!text) text = "";
  size_t bars = 0;
  for (const char *p = text; *p; ++p) bars += *p == '|';
  size_t size = strlen(text) + bars * (sizeof kBarEscape - 2) + 1;
  char *out = pool ? pool->alloc(size) : scratchNew(size);
  char *q = out;
  for (const char *p = text; *p; ++p) {
    if (*p == '|') {
      memcpy(q, kBarEscape, sizeof kBarEscape - 1);
      q += sizeof kBarEscape - 1;
    } else {
      *q++ = isControl(static_cast<unsigned char>(*p)) ? ' ' : *p;
    }
  }
  *q = '\0';
  return out;
}
