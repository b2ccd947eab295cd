// cloudrecv: a local cloud receiver. It speaks the receivers' side of the
// command and file channels on a loopback address, answers from a script,
// and logs every connection and every line it receives. Tests and local runs
// use it as the real peer of the gateway's cloud link.
//
// Usage:
//   cloudrecv --cert FILE --key FILE --script FILE --log FILE
//             [--address 127.0.0.1] [--port N] [--port-file FILE]
//             [--names DIR] [--lifetime SECONDS] [--io-limit SECONDS]
//             [--cert-tls-max VERSION] [--psk-tls-max VERSION]
//
//   --cert, --key  the receiver's certificate (PEM, may carry its chain) and
//                  private key, for the certificate sessions
//   --address      a loopback IPv4 address (127.x.x.x); anything else is refused
//   --port         0 (the default) lets the system pick a free port
//   --port-file    the port actually listened on is written here (through a
//                  temporary file and a rename) once the receiver accepts
//   --names        a data directory whose hostName.txt and displayName.txt
//                  give the pre-shared key of the file channels, derived as
//                  the device derives it; read at every key session
//   --lifetime     the receiver stops by itself after this many seconds
//                  (default 300); SIGTERM stops it at once
//   --io-limit     the bound of every single receive and send (default 30 s)
//   --cert-tls-max, --psk-tls-max
//                  the newest TLS version (1.0, 1.1 or 1.2) the certificate
//                  sessions or the key sessions offer, to stand in for an
//                  old peer; by default the newest the library speaks
//
// Exchange per connection: "!COMMAND" in the clear, "OK", a certificate TLS
// session, one command line ending in "|~~", the answer. For the data
// actions the command session then ends and a pre-shared-key session
// (identity "Nothing") runs on the same socket.
//
// Script: one rule per line; blank lines and lines starting with '#' are
// skipped. The script is read again for every connection.
//
//   <key> [times <n>] [delay <ms>] <action> [<text>]
//
//   key      "!COMMAND" for the command start, a verb, or "*" for any verb
//            without a rule of its own. The verb of a line is its first
//            '|'-field cut at the first '/' when that is one of the verbs
//            sent without a device name (ips, ipsDNS, API, echo, heartbeat,
//            init, failure), else its second '|'-field.
//   times    the rule serves its first n matching connections only; then
//            the next rule of the key does ("answer this once, then
//            that"), or the "*" rule when none is left. The count belongs
//            to the rule's line and lasts as long as the receiver runs.
//   delay    wait this long before the action
//   <text>   the rest of the line after one blank, where \n \r \t \s (a
//            blank), \xHH and a doubled backslash stand for those bytes
//
//   actions of "!COMMAND" (default: ok)
//     ok             answer "OK"
//     ack <text>     answer <text> instead of "OK", then wait for the close
//     refuse         close before answering
//     silent         never answer; hold until the peer closes
//   actions of a verb (default without a rule: answer with nothing)
//     answer <text>  answer <text> and end the session ("answer NO" refuses
//                    an upload header)
//     fill <n> <text>
//                    answer exactly <n> bytes, <text> repeated and cut there,
//                    sent piece by piece (so <n> may be far larger than the
//                    receiver's memory), and end the session
//     close          close the connection without answer (no close notification)
//     silent         never answer; hold until the peer closes
//     data <text>    answer "OK|<length>", then send <text> in a key session
//     file <path>    answer "OK|<size of the file>", then send the file in a
//                    key session
//     offer <answer> <path>
//                    answer <answer> as written (one word), then send the
//                    file in a key session
//     cut <n> <path> answer "OK|<size of the file>", send only its first <n>
//                    bytes in a key session and close without close
//                    notification
//     store <dir>    answer "OK", then receive the file of an upload header
//                    (name: second field, size: third field) in a key
//                    session into <dir>/<name>, keep the header line as
//                    received in <dir>/<name>.header, and confirm with "OK"
//     store-reply <reply> <dir>
//                    the same, confirming with <reply> (one word)
//     store-withhold <dir>
//                    the same without any confirmation; hold until the peer
//                    closes
//   The downlink router's verbs need no actions of their own: a queue that
//   offers one object once, serves it and takes the item's report is
//     qDicom1 times 1 answer 7|STORESCP|study/7.dcm
//     qDicom1 answer 0|title|NONE
//     DICOM times 1 file /path/of/the/object.dcm
//     dDicom answer OK
//   (the report arrives as the line "<device>|dDicom|id|7[-<error text>]").
//   An upload whose name field is a JSON object (the metadata upload of a
//   file without a name of its own) is stored as "meta.<connection>", its
//   header as "meta.<connection>.header". An upload whose name is no plain
//   file name or whose size is no decimal number is answered "NO".
//
// Log: one line per event, "<connection> <event> [<text>]", with the same
// escapes as the script (so every event is one line):
//   0 listen 127.0.0.1:<port>     n open <peer>        n start <8 bytes>
//   n ack <text>                  n refuse
//   n handshake ok <version>|failed -0x....
//   n line <line as received>     n answer <length>    n close
//   n fill <length>               n fill broken <sent> (the peer stopped reading)
//   n silent                      n psk ok <cipher suite> <version>|failed -0x....
//   n data <length>               n cut <length>       n stored <name> <length>
//   n stored <name> incomplete <length>                n store refused <line>
//   n confirm <reply>             n withhold
//   n trailing <count>            bytes that came after an answered command
//                                 had ended (a data session the receiver
//                                 did not offer)
//   n closed                      0 stop
// The log never holds a key.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "core/link/box.h"
#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/memory.h"
#include "core/crypto/protect.h"
#include "core/base/text.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

struct Options {
  std::string cert, key, script, log, address = "127.0.0.1", portFile, names;
  int port = 0;
  int lifetime = 300;
  int ioLimit = 30;
  // The newest minor version of TLS (major 3) offered; 0: the library's own.
  int certTlsMax = 0, pskTlsMax = 0;
};

Options options;
std::atomic<int> stopRequested{0};  // lock-free, so the signal handler may set it
std::atomic<time_t> stopAt{0};
std::atomic<int> activeConnections{0};
std::atomic<int> connectionNumber{0};
constexpr int kMaxConnections = 64;
constexpr size_t kMaxLine = 1 << 20;
constexpr long long kMaxStore = 16LL << 30;
constexpr size_t kPiece = 1 << 20;
constexpr int kTlsRetries = 1000;

bool stopping() { return stopRequested.load() || time(nullptr) >= stopAt.load(); }

void onTerm(int) { stopRequested.store(1); }

// ---- log ----

FILE *logFile = nullptr;
PlatformMutex logMutex = PLATFORM_MUTEX_INITIALIZER;

std::string escape(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void logEvent(int connection, const char *event, const std::string &text = std::string()) {
  platform::mutexLock(&logMutex);
  if (text.empty())
    fprintf(logFile, "%d %s\n", connection, event);
  else
    fprintf(logFile, "%d %s %s\n", connection, event, escape(text).c_str());
  fflush(logFile);
  platform::mutexUnlock(&logMutex);
}

std::string tlsError(int rc) {
  char text[32];
  snprintf(text, sizeof text, "-0x%04x", static_cast<unsigned>(-rc));
  return text;
}

// ---- script ----

struct Rule {
  std::string line;  // as written: the key of its use count
  std::string key;
  int times = 0;     // 0: every time
  int delayMs = 0;
  std::string action;
  std::string text;
};

// How often each counted rule has served, by its line.
std::map<std::string, int> ruleUses;
PlatformMutex ruleMutex = PLATFORM_MUTEX_INITIALIZER;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 's') out += ' ';
    else if (c == 'x' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else out += c;
  }
  return out;
}

// The next blank-separated word of line from pos; pos moves past it and
// one blank.
std::string word(const std::string &line, size_t &pos) {
  size_t end = line.find(' ', pos);
  if (end == std::string::npos) end = line.size();
  std::string w = line.substr(pos, end - pos);
  pos = end < line.size() ? end + 1 : end;
  return w;
}

std::vector<Rule> loadScript() {
  std::vector<Rule> rules;
  FILE *f = fopen(options.script.c_str(), "r");
  if (!f) return rules;
  char buffer[65536];
  for (int lines = 0; lines < 10000 && fgets(buffer, sizeof buffer, f); ++lines) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t pos = 0;
    Rule r;
    r.line = line;
    r.key = word(line, pos);
    r.action = word(line, pos);
    if (r.action == "times") {
      r.times = atoi(word(line, pos).c_str());
      r.action = word(line, pos);
    }
    if (r.action == "delay") {
      r.delayMs = atoi(word(line, pos).c_str());
      r.action = word(line, pos);
    }
    r.text = unescape(line.substr(pos));
    if (!r.key.empty() && !r.action.empty()) rules.push_back(r);
  }
  fclose(f);
  return rules;
}

// The first rule of the key that still serves; a counted rule counts this
// use.
const Rule *findRule(const std::vector<Rule> &rules, const std::string &key) {
  for (const Rule &r : rules) {
    if (r.key != key) continue;
    if (r.times <= 0) return &r;
    platform::mutexLock(&ruleMutex);
    const bool serves = ruleUses[r.line] < r.times;
    if (serves) ++ruleUses[r.line];
    platform::mutexUnlock(&ruleMutex);
    if (serves) return &r;
  }
  return nullptr;
}

std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

std::string verbOf(const std::string &line) {
  std::vector<std::string> f = fields(line);
  std::string first = f[0].substr(0, f[0].find('/'));
  for (const char *v : {"ips", "ipsDNS", "API", "echo", "heartbeat", "init", "failure"})
    if (first == v) return first;
  return f.size() > 1 ? f[1] : first;
}

// ---- waiting ----

void pause(int ms) {
  for (int waited = 0; waited < ms && !stopping(); waited += 50) platform::sleepMs(ms - waited < 50 ? ms - waited : 50);
}

// Reads and drops whatever comes until the peer closes, the receiver stops
// or the io limit passes without any byte; the number of bytes dropped.
size_t holdUntilClosed(int fd) {
  time_t quietUntil = time(nullptr) + options.ioLimit;
  char sink[4096];
  size_t dropped = 0;
  while (!stopping() && time(nullptr) < quietUntil) {
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, 200);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
    quietUntil = time(nullptr) + options.ioLimit;
  }
  return dropped;
}

bool recvExactly(int fd, char *out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool sendAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---- TLS ----

// One TLS session on the connection's socket.
struct Tls {
  mbedtls_net_context net;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  // The key session reads ahead (nothing follows it on the socket).
  TlsReadAhead ahead;
  std::vector<unsigned char> aheadBuffer;

  explicit Tls(int fd) {
    mbedtls_net_init(&net);
    net.fd = fd;
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_entropy_init(&entropy);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
  }
  ~Tls() {
    net.fd = -1;  // the connection closes its socket itself
    mbedtls_net_free(&net);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
  }

  // The certificate session (psk null) or the key session. 0 or the library's error.
  int setUp(const std::string *psk) {
    int rc = mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc == 0) rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    if (rc != 0) return rc;
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    const int newest = psk ? options.pskTlsMax : options.certTlsMax;
    if (newest) mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, newest);
    if (!psk) {
      // Parsed per connection: key objects keep caches that are not shared
      // safely between threads.
      if ((rc = mbedtls_x509_crt_parse_file(&cert, options.cert.c_str())) != 0) return rc;
      if ((rc = mbedtls_pk_parse_keyfile(&key, options.key.c_str(), nullptr)) != 0) return rc;
      if ((rc = mbedtls_ssl_conf_own_cert(&conf, &cert, &key)) != 0) return rc;
    } else {
      rc = mbedtls_ssl_conf_psk(&conf, reinterpret_cast<const unsigned char *>(psk->data()), psk->size(),
                                reinterpret_cast<const unsigned char *>("Nothing"), 7);
      if (rc != 0) return rc;
    }
    if ((rc = mbedtls_ssl_setup(&ssl, &conf)) != 0) return rc;
    if (psk) {
      aheadBuffer.resize(256 * 1024);
      ahead.net = &net;
      ahead.buffer = aheadBuffer.data();
      ahead.size = aheadBuffer.size();
      mbedtls_ssl_set_bio(&ssl, &ahead, TlsReadAhead::send, TlsReadAhead::recv, nullptr);
    } else {
      mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    }
    return 0;
  }

  int handshake() {
    int rc, tries = 0;
    do {
      rc = mbedtls_ssl_handshake(&ssl);
    } while ((rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) && ++tries < kTlsRetries);
    return rc;
  }

  bool write(const std::string &text) {
    size_t done = 0;
    for (int tries = 0; done < text.size();) {
      int n = mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char *>(text.data()) + done,
                                text.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      else if ((n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) && ++tries < kTlsRetries) continue;
      else return false;
    }
    return true;
  }

  // One piece of at most size bytes: the count, 0 at the end of the session.
  int read(unsigned char *out, size_t size) {
    for (int tries = 0;; ++tries) {
      int n = mbedtls_ssl_read(&ssl, out, size);
      if ((n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) && tries < kTlsRetries) continue;
      return n > 0 ? n : 0;
    }
  }

  void closeNotify() {
    int rc, tries = 0;
    do {
      rc = mbedtls_ssl_close_notify(&ssl);
    } while (rc == MBEDTLS_ERR_SSL_WANT_WRITE && ++tries < kTlsRetries);
  }

  // Reads until the peer's close notification (or the end): the command
  // session must be over before a key session starts on the same socket.
  void awaitPeerClose() {
    unsigned char sink[512];
    for (size_t total = 0; total < kMaxLine;) {
      int n = read(sink, sizeof sink);
      if (n <= 0) return;
      total += static_cast<size_t>(n);
    }
  }
};

// The file channels' key, derived from the device's names as the device
// derives it: device name (trailing white space removed), '_', the display
// name (unprotected when stored in the protected form), in the legacy
// protected form.
std::string sessionKey() {
  char *device = readSmallTxt(options.names.c_str(), datadir::kHostName, 0);
  std::string deviceName = trimRight(device);
  char *stored = readSmallTxt(options.names.c_str(), datadir::kDisplayName, 0);
  std::string display = stored[0] == '~' ? std::string(unprotectText(stored)) : std::string(stored);
  std::string joined = deviceName + "_" + display;
  char *key = protectTextLegacy(joined.c_str());
  std::string out(key);
  mbedtls_platform_zeroize(key, strlen(key));
  mbedtls_platform_zeroize(&joined[0], joined.size());
  mbedtls_platform_zeroize(&display[0], display.size());
  return out;
}

// The key session after the command session ended; false when it failed.
bool keySession(int n, int fd, Tls &command, Tls &session) {
  command.awaitPeerClose();
  std::string key = sessionKey();
  int rc = session.setUp(&key);
  mbedtls_platform_zeroize(&key[0], key.size());
  if (rc == 0) rc = session.handshake();
  logEvent(n, "psk",
           rc == 0 ? std::string("ok ") + mbedtls_ssl_get_ciphersuite(&session.ssl) + " " +
                         mbedtls_ssl_get_version(&session.ssl)
                   : "failed " + tlsError(rc));
  return rc == 0;
}

bool safeName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A size field: decimal digits only, at most kMaxStore; -1 otherwise.
long long sizeField(const std::string &text) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  long long size = atoll(text.c_str());
  return size <= kMaxStore ? size : -1;
}

// The first word of text and the rest after one blank.
void splitWord(const std::string &text, std::string &first, std::string &rest) {
  size_t blank = text.find(' ');
  first = text.substr(0, blank);
  rest = blank == std::string::npos ? std::string() : text.substr(blank + 1);
}

// An upload: header answered "OK", the file received in a key session into
// dir (through a temporary name, so that only a whole file appears), its
// header kept beside it, then the confirmation (none when reply is null).
void storeUpload(int n, int fd, Tls &command, const std::string &dir, const std::string &line,
                 const std::string *reply) {
  std::string bare = line.substr(0, line.size() - 3);
  std::vector<std::string> f = fields(bare);
  std::string name = f.size() > 1 ? f[1] : "";
  // The metadata names no file: the receiver names it.
  if (!name.empty() && name[0] == '{') name = "meta." + std::to_string(n);
  long long size = f.size() > 2 ? sizeField(f[2]) : -1;
  if (!safeName(name) || size < 0) {
    logEvent(n, "store refused", line);
    command.write("NO");
    command.closeNotify();
    holdUntilClosed(fd);
    return;
  }
  command.write("OK");
  Tls session(fd);
  if (!keySession(n, fd, command, session)) return;
  std::string target = dir + "/" + name, part = target + ".part";
  FILE *out = fopen(part.c_str(), "wb");
  std::vector<unsigned char> piece(kPiece);
  long long got = 0;
  bool written = out != nullptr;
  if (out) setvbuf(out, nullptr, _IOFBF, kPiece);
  while (got < size) {
    long long want = size - got;
    int r = session.read(piece.data(), want < static_cast<long long>(piece.size()) ? static_cast<size_t>(want)
                                                                                   : piece.size());
    if (r <= 0) break;
    if (written && fwrite(piece.data(), 1, static_cast<size_t>(r), out) != static_cast<size_t>(r)) written = false;
    got += r;
  }
  if (out && fclose(out) != 0) written = false;
  if (got == size && written && rename(part.c_str(), target.c_str()) == 0) {
    writeData(dir.c_str(), (name + ".header").c_str(), line.data(), line.size());
    logEvent(n, "stored", name + " " + std::to_string(got));
    if (reply) {
      session.write(*reply);
      logEvent(n, "confirm", *reply);
    } else {
      // Nothing at all: the session stays open until the peer gives up.
      logEvent(n, "withhold");
      holdUntilClosed(fd);
      return;
    }
  } else {
    unlink(part.c_str());
    logEvent(n, "stored", name + " incomplete " + std::to_string(got));
  }
  session.closeNotify();
  holdUntilClosed(fd);
}

void serveData(int n, int fd, Tls &command, const std::string &text) {
  command.write("OK|" + std::to_string(text.size()));
  Tls session(fd);
  if (!keySession(n, fd, command, session)) return;
  bool sent = session.write(text);
  logEvent(n, "data", sent ? std::to_string(text.size()) : "failed");
  session.closeNotify();
  holdUntilClosed(fd);
}

// A download of a file: the announcement (null: "OK|<size>"), then at most
// limit bytes of the file (a negative limit: all of it) in a key session.
// A stream cut short ends without close notification.
void serveFile(int n, int fd, Tls &command, const std::string *announcement, const std::string &path,
               long long limit) {
  FILE *in = fopen(path.c_str(), "rb");
  long long size = -1;
  if (in && fseek(in, 0, SEEK_END) == 0) size = ftell(in);
  if (!in || size < 0) {
    if (in) fclose(in);
    logEvent(n, "answer", "0");
    command.closeNotify();
    holdUntilClosed(fd);
    return;
  }
  rewind(in);
  command.write(announcement ? *announcement : "OK|" + std::to_string(size));
  Tls session(fd);
  if (!keySession(n, fd, command, session)) {
    fclose(in);
    return;
  }
  long long total = limit >= 0 && limit < size ? limit : size, sent = 0;
  std::string piece(kPiece, '\0');
  bool ok = true;
  while (ok && sent < total) {
    size_t want = total - sent < static_cast<long long>(kPiece) ? static_cast<size_t>(total - sent) : kPiece;
    size_t got = fread(&piece[0], 1, want, in);
    if (got == 0) break;
    ok = session.write(piece.substr(0, got));
    sent += static_cast<long long>(got);
  }
  fclose(in);
  if (total < size) {
    logEvent(n, "cut", std::to_string(sent));
    return;
  }
  logEvent(n, "data", ok ? std::to_string(sent) : "failed");
  session.closeNotify();
  holdUntilClosed(fd);
}

// An answer of size bytes, text repeated: built and sent a piece at a time,
// so that its size is bounded by the link, not by this process's memory.
// The session ends as after any answer; a peer that stops reading ends it
// at once.
void serveFill(int n, int fd, Tls &command, const std::string &words) {
  std::string count, text;
  splitWord(words, count, text);
  const long long size = sizeField(count);
  if (text.empty()) text = " ";
  // Whole repeats of the text, so that every piece continues the one before.
  std::string piece;
  while (piece.size() < 16384) piece += text;
  long long sent = 0;
  bool ok = size >= 0;
  while (ok && sent < size) {
    const long long left = size - sent;
    const size_t take = left < static_cast<long long>(piece.size()) ? static_cast<size_t>(left) : piece.size();
    ok = command.write(piece.substr(0, take));
    if (ok) sent += static_cast<long long>(take);
  }
  if (!ok) {
    logEvent(n, "fill", "broken " + std::to_string(sent));
    return;
  }
  logEvent(n, "fill", std::to_string(sent));
  command.closeNotify();
  command.awaitPeerClose();
  size_t trailing = holdUntilClosed(fd);
  if (trailing) logEvent(n, "trailing", std::to_string(trailing));
}

// ---- one connection ----

struct Connection {
  int fd;
  int number;
};

void serve(int n, int fd) {
  struct timeval tv = {options.ioLimit, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A handshake flight goes out in several small writes: without this each
  // one after the first would wait for the device's delayed acknowledgement.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<Rule> rules = loadScript();

  char start[9] = {0};
  bool whole = recvExactly(fd, start, 8);
  logEvent(n, "start", std::string(start));
  if (!whole || strcmp(start, "!COMMAND") != 0) return;

  const Rule *opening = findRule(rules, "!COMMAND");
  if (opening) pause(opening->delayMs);
  std::string how = opening ? opening->action : "ok";
  if (how == "refuse") {
    logEvent(n, "refuse");
    return;
  }
  if (how == "silent") {
    logEvent(n, "silent");
    holdUntilClosed(fd);
    return;
  }
  std::string ack = how == "ack" ? opening->text : "OK";
  logEvent(n, "ack", ack);
  sendAll(fd, ack);
  if (ack != "OK") {
    holdUntilClosed(fd);
    return;
  }

  Tls command(fd);
  int rc = command.setUp(nullptr);
  if (rc == 0) rc = command.handshake();
  logEvent(n, "handshake", rc == 0 ? std::string("ok ") + mbedtls_ssl_get_version(&command.ssl) : "failed " + tlsError(rc));
  if (rc != 0) return;

  std::string line;
  unsigned char piece[4096];
  while (line.size() < kMaxLine && (line.size() < 3 || line.compare(line.size() - 3, 3, "|~~") != 0)) {
    int got = command.read(piece, sizeof piece);
    if (got <= 0) break;
    line.append(reinterpret_cast<char *>(piece), static_cast<size_t>(got));
  }
  logEvent(n, "line", line);
  if (line.size() < 3 || line.compare(line.size() - 3, 3, "|~~") != 0) return;
  std::string bare = line.substr(0, line.size() - 3);

  const Rule *rule = findRule(rules, verbOf(bare));
  if (!rule) rule = findRule(rules, "*");
  if (rule) pause(rule->delayMs);
  std::string action = rule ? rule->action : "answer";
  if (action == "close") {
    logEvent(n, "close");
  } else if (action == "silent") {
    logEvent(n, "silent");
    holdUntilClosed(fd);
  } else if (action == "fill") {
    serveFill(n, fd, command, rule->text);
  } else if (action == "data") {
    serveData(n, fd, command, rule->text);
  } else if (action == "file") {
    serveFile(n, fd, command, nullptr, rule->text, -1);
  } else if (action == "offer" || action == "cut") {
    std::string first, rest;
    splitWord(rule->text, first, rest);
    if (action == "offer")
      serveFile(n, fd, command, &first, rest, -1);
    else
      serveFile(n, fd, command, nullptr, rest, atoll(first.c_str()));
  } else if (action == "store") {
    const std::string ok = "OK";
    storeUpload(n, fd, command, rule->text, line, &ok);
  } else if (action == "store-reply") {
    std::string reply, dir;
    splitWord(rule->text, reply, dir);
    storeUpload(n, fd, command, dir, line, &reply);
  } else if (action == "store-withhold") {
    storeUpload(n, fd, command, rule->text, line, nullptr);
  } else {
    std::string answer = rule ? rule->text : std::string();
    command.write(answer);
    logEvent(n, "answer", std::to_string(answer.size()));
    command.closeNotify();
    // Whatever comes after the peer's own close notification would be a
    // data session that was not offered.
    command.awaitPeerClose();
    size_t trailing = holdUntilClosed(fd);
    if (trailing) logEvent(n, "trailing", std::to_string(trailing));
  }
}

void connectionMain(void *arg) {
  Connection *c = static_cast<Connection *>(arg);
  serve(c->number, c->fd);
  shutdown(c->fd, SHUT_RDWR);
  close(c->fd);
  logEvent(c->number, "closed");
  delete c;
  activeConnections.fetch_sub(1);
}

// ---- start ----

void usage() {
  fprintf(stderr,
          "usage: cloudrecv --cert FILE --key FILE --script FILE --log FILE [--address 127.0.0.1]\n"
          "                 [--port N] [--port-file FILE] [--names DIR] [--lifetime S] [--io-limit S]\n"
          "                 [--cert-tls-max 1.0|1.1|1.2] [--psk-tls-max 1.0|1.1|1.2]\n");
  exit(2);
}

// "1.0", "1.1" or "1.2" as the minor version of TLS (major 3).
int tlsMinorVersion(const std::string &text) {
  if (text == "1.0") return MBEDTLS_SSL_MINOR_VERSION_1;
  if (text == "1.1") return MBEDTLS_SSL_MINOR_VERSION_2;
  if (text == "1.2") return MBEDTLS_SSL_MINOR_VERSION_3;
  usage();
  return 0;
}

void parseOptions(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) usage();
    std::string value = argv[++i];
    if (name == "--cert") options.cert = value;
    else if (name == "--key") options.key = value;
    else if (name == "--script") options.script = value;
    else if (name == "--log") options.log = value;
    else if (name == "--address") options.address = value;
    else if (name == "--port") options.port = atoi(value.c_str());
    else if (name == "--port-file") options.portFile = value;
    else if (name == "--names") options.names = value;
    else if (name == "--lifetime") options.lifetime = atoi(value.c_str());
    else if (name == "--io-limit") options.ioLimit = atoi(value.c_str());
    else if (name == "--cert-tls-max") options.certTlsMax = tlsMinorVersion(value);
    else if (name == "--psk-tls-max") options.pskTlsMax = tlsMinorVersion(value);
    else usage();
  }
  if (options.cert.empty() || options.key.empty() || options.script.empty() || options.log.empty()) usage();
  if (options.lifetime <= 0) options.lifetime = 300;
  if (options.ioLimit <= 0) options.ioLimit = 30;
}

}  // namespace

int main(int argc, char **argv) {
  parseOptions(argc, argv);
  struct in_addr address;
  if (inet_pton(AF_INET, options.address.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127) {
    fprintf(stderr, "cloudrecv: %s is not a loopback address\n", options.address.c_str());
    return 2;
  }
  logFile = fopen(options.log.c_str(), "a");
  if (!logFile) {
    perror("cloudrecv: log file");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction term = {};
  term.sa_handler = onTerm;
  sigaction(SIGTERM, &term, nullptr);
  sigaction(SIGINT, &term, nullptr);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr = address;
  at.sin_port = htons(static_cast<uint16_t>(options.port));
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(listener, 128) != 0) {
    perror("cloudrecv: listen");
    return 1;
  }
  socklen_t atLength = sizeof at;
  getsockname(listener, reinterpret_cast<sockaddr *>(&at), &atLength);
  int port = ntohs(at.sin_port);
  logEvent(0, "listen", options.address + ":" + std::to_string(port));
  if (!options.portFile.empty()) {
    std::string temp = options.portFile + ".tmp";
    FILE *f = fopen(temp.c_str(), "w");
    if (!f || fprintf(f, "%d\n", port) < 0 || fclose(f) != 0 || rename(temp.c_str(), options.portFile.c_str()) != 0) {
      perror("cloudrecv: port file");
      return 1;
    }
  }

  stopAt = time(nullptr) + options.lifetime;
  while (!stopping()) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    if (activeConnections.load() >= kMaxConnections) {
      platform::sleepMs(20);
      continue;
    }
    struct sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Connection *c = new Connection{fd, connectionNumber.fetch_add(1) + 1};
    char peerText[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
    logEvent(c->number, "open", std::string(peerText) + ":" + std::to_string(ntohs(peer.sin_port)));
    activeConnections.fetch_add(1);
    platform::ThreadHandle h = platform::startThread(connectionMain, c, platform::kMinThreadStack);
    if (!h) {
      close(fd);
      delete c;
      activeConnections.fetch_sub(1);
      continue;
    }
    platform::closeThread(h);
  }
  close(listener);
  logEvent(0, "stop");
  fflush(logFile);
  // Connections still held end with the process.
  _exit(0);
}
