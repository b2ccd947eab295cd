// The receiver connection: one client connection to a cloud receiver, for
// one command exchange, one command plus download, or one upload.
//
// Box holds what any connection needs (socket, alarm slot, flags, names, a
// pool for the connection's texts) and the failure operation through which
// every step ends a connection and reports. SendFile adds what the
// receivers need: the data directory, the host and port lists, the upload
// file, and the set-up and teardown of the TLS sessions (certificate
// sessions for commands, pre-shared-key sessions for the file channels).
//
// Closing rule: the owner closes its socket exactly once, after disarming
// its alarm slot; when the watchdog already shut the socket down (slot
// socket -2) the owner only closes it.
#pragma once

#include <cstdio>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "core/base/memory.h"

// ---- receiver settings ----

// Built-in defaults, replaced by a deployment (and by tests).
struct ReceiverSettings {
  // The last resort of every host list, always reached on its own port.
  char defaultHost[256];
  char defaultHostPort[8];
  // The bound of each blocking step of an exchange (connect, command start,
  // handshake, write and read), in milliseconds; a file transfer gets this
  // plus one millisecond per 10 bytes.
  unsigned stepMs;
  // Receiver addresses separated by line feeds that seed an empty host
  // list before it is refreshed; empty: none built in, and an empty list
  // falls back to the default receiver host.
  char fallbackHosts[1024];
};
constexpr const char kDefaultReceiverHost[] = "receiver.zorvik.example";
constexpr const char kDefaultFallbackHosts[] = "";
constexpr const char kDefaultReceiverHostPort[] = "4443";
constexpr unsigned kReceiverStepMs = 60000;

void copyReceiverSettings(ReceiverSettings *out);
void setReceiverSettings(const ReceiverSettings *in);
void resetReceiverSettings();

// The identity of the file channels' pre-shared key.
constexpr const char kSessionKeyIdentity[] = "Nothing";

// The transport of a TLS session that reads ahead: one recv() takes
// whatever has arrived, up to the buffer's size, and the library's small
// reads (a record's header, then its body) are served from the buffer. For
// a session after which nothing else is read from the socket: the bytes
// it read ahead are gone with it. Set as mbedtls_ssl_set_bio(ssl, &ahead,
// TlsReadAhead::send, TlsReadAhead::recv, nullptr).
//
// The sending side can gather: while a gather buffer is set, the records
// the library writes collect there and reach the socket in one send at
// flush() (or when the buffer is full, or before the next receive). A
// stream of records then leaves in full-sized segments: written one by
// one, with Nagle's algorithm on, a record shorter than a segment waits
// for the peer's delayed acknowledgement of the one before (some 40 ms).
struct TlsReadAhead {
  mbedtls_net_context *net = nullptr;
  unsigned char *buffer = nullptr;
  size_t size = 0, start = 0, end = 0;
  unsigned char *gather = nullptr;  // null: every record is sent at once
  size_t gatherSize = 0, gathered = 0;
  static int send(void *self, const unsigned char *bytes, size_t length);
  static int recv(void *self, unsigned char *out, size_t length);
  // Sends what was gathered, all of it; 0, or the library's error (the
  // gathered bytes are then dropped: the session has failed).
  int flush();
};

class Box {
 public:
  Box();
  Box(const Box &) = delete;
  Box &operator=(const Box &) = delete;
  virtual ~Box();

  // Ends the connection: disarms the slot, closes the socket (once), and
  // with report prints "<timestamp>  Receiving:  <message>: <system error>"
  // on standard error (rewound first when quiet and not verbose). 1 when it
  // reported, else 0. The system error shown is the one of the failed step.
  virtual int fail(const char *message, int report);

  // The current local time, "%Y%m%d%H%M%S", in the pool.
  char *timestamp();

  // Disarms the slot, shuts the socket down unless the watchdog did, and
  // closes it; the connection then holds no socket.
  void closeSocket();

  Memory pool{1024};
  int alarmSlot = -1;
  int socket = -1;
  char quiet = 0;
  char verbose = 0;
  char *deviceName;
  // As stored: may be the protected form beginning with '~'.
  char *displayName;
  char *uploadHeader;
  char *uploadPath;
};

class SendFile : public Box {
 public:
  // For commands and downloads.
  explicit SendFile(const char *dataDirectory);
  // For an upload (defined with the file channels, core/link/filechannel.cc):
  // opens directory/fileName (the directory alone when fileName is empty),
  // reads the display name and, for the device name "NONE", the device
  // name from the data directory, and builds the upload header from the
  // upload names, the kinds and the unprocessed mark. A missing file leaves
  // the connection without file and display name, and the upload fails.
  SendFile(const char *directory, const char *fileName, const char *uploadName, const char *altUploadName,
           const char *dataDirectory, const char *kind, const char *secondKind, const char *deviceName,
           int unprocessed);
  // The same for a regular file already open as fd (read from its start
  // through a duplicate, which moves fd's position too; fd stays the
  // caller's): the file is never looked up by name again. shownPath names it
  // in messages only.
  SendFile(int fd, const char *shownPath, const char *uploadName, const char *altUploadName,
           const char *dataDirectory, const char *kind, const char *secondKind, const char *deviceName,
           int unprocessed);
  ~SendFile() override;

  // Box::fail, then the alarm slot is released.
  int fail(const char *message, int report) override;

  // Appends the host and its port; the default receiver host always gets
  // its own port.
  void addHost(const char *host, const char *port);
  // Starts both lists at a random entry, keeping host and port paired.
  void rotateHosts();
  int hostCount() const { return hosts.count(); }

  // Trailing white space removed.
  void setDeviceName(const char *text);
  // Stored unchanged.
  void setDisplayName(const char *text);

  // The file channels' pre-shared key: device name, '_' and the plain
  // display name, in the legacy protected form. A ring text built on each
  // call and never stored; wipe it once handed on.
  char *sessionKey();

  // TLS session set-up on the connection's socket. 0 when the session is
  // ready for its handshake; the certificate session gives 1 when the
  // certificate file does not parse, the key session 1 when the library
  // refuses the key.
  int beginCertificateSession(const char *certificatePath);
  int beginKeySession();
  // Runs the handshake with the slot armed for ms, repeating while the
  // library wants to read or write, and disarms on success. 0 on success,
  // else the library's result (the slot stays armed for the teardown).
  int handshake(unsigned ms);
  mbedtls_ssl_context *session() { return &ssl_; }
  // Key session only: from now on the records written gather in a buffer
  // of about bytes (from the pool) and leave at flushSends(). 1 when no
  // buffer could be had (records then leave one by one, as before).
  int gatherSends(size_t bytes);
  // Sends the gathered records. 0, or the library's error.
  int flushSends();

  // Command-session teardown: close notification, then with close the
  // socket is closed and fail(message, report) runs (its result is
  // returned); without close the socket, slot and TCP connection stay for
  // a following key session on the same socket, and the result is 0.
  int endCommandTls(const char *message, int close, int report);
  // Key-session teardown: the socket is always closed and fail() runs.
  int endFileTls(const char *message, int report);

  char *dataDir;
  Array<char> hosts;
  Array<char> ports;
  FILE *uploadFile = nullptr;
  long long uploadSize = 0;
  char *uploadName = nullptr;
  char *altUploadName = nullptr;

 private:
  enum { kNoSession, kCertificateSession, kKeySession };
  int beginSession(int kind, const char *certificatePath);
  void sendCloseNotify();
  void freeSession();

  int sessionKind_ = kNoSession;
  mbedtls_net_context net_;
  mbedtls_ssl_context ssl_;
  mbedtls_ssl_config conf_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_entropy_context entropy_;
  mbedtls_x509_crt caChain_;
  TlsReadAhead ahead_;
  unsigned char *gatherBuffer_ = nullptr;  // the pool's, kept for the connection's next key session
  size_t gatherBufferSize_ = 0;
};
