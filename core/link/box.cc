#include "core/link/box.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include <mbedtls/platform_util.h>

#include "core/link/alarm.h"
#include "core/base/log.h"
#include "core/crypto/protect.h"
#include "core/base/random.h"
#include "core/base/text.h"

// ---- receiver settings ----

static ReceiverSettings builtInReceiverSettings() {
  ReceiverSettings s;
  copyBounded(s.defaultHost, kDefaultReceiverHost, sizeof s.defaultHost);
  copyBounded(s.defaultHostPort, kDefaultReceiverHostPort, sizeof s.defaultHostPort);
  s.stepMs = kReceiverStepMs;
  copyBounded(s.fallbackHosts, kDefaultFallbackHosts, sizeof s.fallbackHosts);
  return s;
}

static ReceiverSettings receiverSettings = builtInReceiverSettings();
static PlatformMutex receiverSettingsMutex = PLATFORM_MUTEX_INITIALIZER;

void copyReceiverSettings(ReceiverSettings *out) {
  lockMutex(&receiverSettingsMutex);
  *out = receiverSettings;
  platform::mutexUnlock(&receiverSettingsMutex);
}

void setReceiverSettings(const ReceiverSettings *in) {
  ReceiverSettings s = *in;
  s.defaultHost[sizeof s.defaultHost - 1] = '\0';
  s.defaultHostPort[sizeof s.defaultHostPort - 1] = '\0';
  s.fallbackHosts[sizeof s.fallbackHosts - 1] = '\0';
  lockMutex(&receiverSettingsMutex);
  receiverSettings = s;
  platform::mutexUnlock(&receiverSettingsMutex);
}

void resetReceiverSettings() {
  ReceiverSettings s = builtInReceiverSettings();
  setReceiverSettings(&s);
}

// ---- Box ----

Box::Box() {
  deviceName = pool.strdup("");
  displayName = pool.strdup("");
  uploadHeader = pool.strdup("");
  uploadPath = pool.strdup("");
}

Box::~Box() {}

char *Box::timestamp() {
  char buffer[32];
  formatTimestamp(0, buffer, sizeof buffer);
  return pool.strdup(buffer);
}

void Box::closeSocket() {
  ThreadAlarm *alarm = processAlarm();
  // Disarmed first: once the descriptor is closed its number may be reused,
  // and the watchdog must not shut down someone else's socket.
  alarm->disarm(alarmSlot);
  if (socket >= 0) {
    if (alarm->slotSocket(alarmSlot) != kAlarmSocketShut) shutdown(socket, SHUT_RDWR);
    close(socket);
    socket = -1;
  }
}

int Box::fail(const char *message, int report) {
  // The report shows the failed step's error, not one of the clean-up.
  int stepError = errno;
  closeSocket();
  if (!report) {
    errno = stepError;
    return 0;
  }
  if (quiet && !verbose) rewind(stderr);
  if (!message) message = "";
  char *stamp = timestamp();
  size_t size = strlen(stamp) + strlen(message) + 16;
  char *line = pool.alloc(size);
  snprintf(line, size, "%s  Receiving:  %s", stamp, message);
  errno = stepError;
  perror(line);
  fflush(stderr);
  return 1;
}

// A blocking socket makes the library ask again only after an interrupted
// call; the alarm bounds the time, this the count.
static constexpr int kTlsRetries = 1000;

// ---- TlsReadAhead ----

int TlsReadAhead::send(void *self, const unsigned char *bytes, size_t length) {
  TlsReadAhead *a = static_cast<TlsReadAhead *>(self);
  if (!a->gather) return mbedtls_net_send(a->net, bytes, length);
  if (a->gathered + length > a->gatherSize) {
    int rc = a->flush();
    if (rc != 0) return rc;
    if (length > a->gatherSize) return mbedtls_net_send(a->net, bytes, length);
  }
  memcpy(a->gather + a->gathered, bytes, length);
  a->gathered += length;
  return static_cast<int>(length);
}

int TlsReadAhead::flush() {
  int rc = 0;
  for (size_t done = 0, tries = 0; done < gathered;) {
    int n = mbedtls_net_send(net, gather + done, gathered - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == MBEDTLS_ERR_SSL_WANT_WRITE && ++tries < static_cast<size_t>(kTlsRetries)) {
      continue;
    } else {
      // A hard error: the library must not write the record again, which
      // it would for "want write".
      rc = n < 0 && n != MBEDTLS_ERR_SSL_WANT_WRITE ? n : MBEDTLS_ERR_NET_SEND_FAILED;
      break;
    }
  }
  gathered = 0;
  return rc;
}

int TlsReadAhead::recv(void *self, unsigned char *out, size_t length) {
  TlsReadAhead *a = static_cast<TlsReadAhead *>(self);
  // Whatever is answered comes after what was written.
  if (a->gathered > 0) {
    int rc = a->flush();
    if (rc != 0) return rc;
  }
  if (a->start == a->end) {
    a->start = a->end = 0;
    // The library's own receive, into the buffer: the same results for an
    // interrupted call, a reset or the end of the stream.
    int n = mbedtls_net_recv(a->net, a->buffer, a->size);
    if (n <= 0) return n;
    a->end = static_cast<size_t>(n);
  }
  size_t n = a->end - a->start;
  if (n > length) n = length;
  memcpy(out, a->buffer + a->start, n);
  a->start += n;
  return static_cast<int>(n);
}

// ---- SendFile ----

SendFile::SendFile(const char *dataDirectory) { dataDir = pool.strdup(dataDirectory ? dataDirectory : ""); }

SendFile::~SendFile() {
  if (uploadFile) fclose(uploadFile);
  uploadFile = nullptr;
  // Every path that ends a session closes it; a connection given up
  // half-way still must not keep its descriptor, slot or TLS records.
  freeSession();
  if (socket >= 0 || alarmSlot >= 0) SendFile::fail("Success", 0);
}

int SendFile::fail(const char *message, int report) {
  int reported = Box::fail(message, report);
  int stepError = errno;
  processAlarm()->releaseSlot(alarmSlot);
  alarmSlot = -1;
  errno = stepError;
  return reported;
}

void SendFile::addHost(const char *host, const char *port) {
  ReceiverSettings settings;
  copyReceiverSettings(&settings);
  if (!host) host = "";
  if (strcmp(host, settings.defaultHost) == 0) port = settings.defaultHostPort;
  hosts.push(pool.strdup(host));
  ports.push(pool.strdup(port ? port : ""));
}

void SendFile::rotateHosts() {
  int count = hosts.count();
  if (count == 0) return;
  uint32_t number = 0;
  randomBytes(&number, sizeof number);
  int r = static_cast<int>(number % static_cast<uint32_t>(count));
  int n = 0;
  char **oldHosts = hosts.copyTo(&n, &pool);
  char **oldPorts = ports.copyTo(&n, &pool);
  hosts.clear();
  ports.clear();
  for (int i = 0; i < count; ++i) {
    hosts.push(oldHosts[(r + i) % count]);
    ports.push(oldPorts[(r + i) % count]);
  }
}

void SendFile::setDeviceName(const char *text) { deviceName = trimRight(pool.strdup(text ? text : "")); }

void SendFile::setDisplayName(const char *text) { displayName = pool.strdup(text ? text : ""); }

char *SendFile::sessionKey() {
  bool protectedForm = displayName[0] == '~';
  char *display = protectedForm ? unprotectText(displayName) : displayName;
  size_t size = strlen(deviceName) + strlen(display) + 2;
  char *joined = scratchNew(size);
  snprintf(joined, size, "%s_%s", deviceName, display);
  char *key = protectTextLegacy(joined);
  mbedtls_platform_zeroize(joined, size);
  if (protectedForm) mbedtls_platform_zeroize(display, strlen(display));
  return key;
}

// ---- TLS sessions ----

// What one receive of a key session may take at once: some records.
static constexpr size_t kReadAheadSize = 256 * 1024;

int SendFile::beginSession(int kind, const char *certificatePath) {
  freeSession();
  mbedtls_net_init(&net_);
  net_.fd = socket;
  mbedtls_ssl_init(&ssl_);
  mbedtls_ssl_config_init(&conf_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_entropy_init(&entropy_);
  mbedtls_x509_crt_init(&caChain_);
  sessionKind_ = kind;

  if (mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    return 1;
  // The library would settle for TLS 1.0 or 1.1 with a peer that offers
  // nothing newer. Command and key sessions carry patient data and keys:
  // neither takes less than TLS 1.2.
  mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0) return 1;
  mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
  if (kind == kCertificateSession) {
    // Every certificate of the file must parse; the receiver must chain to
    // one of them. No server name is set: the chain authenticates.
    if (mbedtls_x509_crt_parse_file(&caChain_, certificatePath) != 0) return 1;
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf_, &caChain_, nullptr);
  } else {
    char *key = sessionKey();
    size_t length = strlen(key);
    int rc = mbedtls_ssl_conf_psk(&conf_, reinterpret_cast<const unsigned char *>(key), length,
                                  reinterpret_cast<const unsigned char *>(kSessionKeyIdentity),
                                  strlen(kSessionKeyIdentity));
    mbedtls_platform_zeroize(key, length);
    if (rc != 0) return 1;
  }
  if (mbedtls_ssl_setup(&ssl_, &conf_) != 0) return 1;
  // No receive time-out: the alarm bounds every wait. Only the key session
  // reads ahead: nothing follows it on the socket, whereas a command
  // session must leave the bytes after its own for the key session.
  if (kind == kKeySession && !ahead_.buffer)
    ahead_.buffer = reinterpret_cast<unsigned char *>(pool.allocOrNull(kReadAheadSize));
  ahead_.gather = nullptr;
  ahead_.gathered = 0;
  if (kind == kKeySession && ahead_.buffer) {
    ahead_.net = &net_;
    ahead_.size = kReadAheadSize;
    ahead_.start = ahead_.end = 0;
    mbedtls_ssl_set_bio(&ssl_, &ahead_, TlsReadAhead::send, TlsReadAhead::recv, nullptr);
  } else {
    mbedtls_ssl_set_bio(&ssl_, &net_, mbedtls_net_send, mbedtls_net_recv, nullptr);
  }
  return 0;
}

int SendFile::beginCertificateSession(const char *certificatePath) {
  return beginSession(kCertificateSession, certificatePath);
}

int SendFile::beginKeySession() { return beginSession(kKeySession, nullptr); }

int SendFile::handshake(unsigned ms) {
  processAlarm()->arm(alarmSlot, ms, socket);
  int rc = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
  if (sessionKind_ != kNoSession) {
    int tries = 0;
    do {
      rc = mbedtls_ssl_handshake(&ssl_);
    } while ((rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) && ++tries < kTlsRetries);
  }
  if (rc == 0) processAlarm()->disarm(alarmSlot);
  return rc;
}

int SendFile::gatherSends(size_t bytes) {
  if (sessionKind_ != kKeySession || !ahead_.buffer) return 1;
  if (!gatherBuffer_ || gatherBufferSize_ < bytes) {
    gatherBuffer_ = reinterpret_cast<unsigned char *>(pool.allocOrNull(bytes));
    gatherBufferSize_ = gatherBuffer_ ? bytes : 0;
  }
  if (!gatherBuffer_) return 1;
  ahead_.gather = gatherBuffer_;
  ahead_.gatherSize = gatherBufferSize_;
  ahead_.gathered = 0;
  return 0;
}

int SendFile::flushSends() { return ahead_.gather ? ahead_.flush() : 0; }

void SendFile::sendCloseNotify() {
  if (sessionKind_ == kNoSession) return;
  // The notification follows whatever is still gathered, and leaves at once.
  if (sessionKind_ == kKeySession && ahead_.gather) {
    ahead_.flush();
    ahead_.gather = nullptr;
  }
  int tries = 0, rc;
  do {
    rc = mbedtls_ssl_close_notify(&ssl_);
  } while (rc == MBEDTLS_ERR_SSL_WANT_WRITE && ++tries < kTlsRetries);
}

void SendFile::freeSession() {
  if (sessionKind_ == kNoSession) return;
  // The socket is the connection's: closeSocket() closes it, not the library.
  net_.fd = -1;
  mbedtls_net_free(&net_);
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&conf_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
  mbedtls_x509_crt_free(&caChain_);
  sessionKind_ = kNoSession;
}

int SendFile::endCommandTls(const char *message, int close, int report) {
  int stepError = errno;
  sendCloseNotify();
  if (close) closeSocket();
  freeSession();
  errno = stepError;
  if (!close) return 0;
  return fail(message, report);
}

int SendFile::endFileTls(const char *message, int report) { return endCommandTls(message, 1, report); }
