#include "core/link/transfer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ssl.h>

#include "core/link/alarm.h"
#include "core/base/base64.h"
#include "core/link/exchange.h"
#include "core/base/datadir.h"
#include "core/dicom/dicomfile.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "platform/paths.h"

size_t (*uploadRead)(void *, size_t, size_t, FILE *) = fread;

namespace {

constexpr char kError[] = "error";
constexpr char kKeyMismatch[] = "Fatal error during TLS handshake:  key mismatch most likely";
constexpr char kIncomplete[] = "Incomplete Data Received";
constexpr char kCannotOpen[] = "Generated File Name cannot be opened:  %s";
constexpr char kNoBuffer[] = "Receive buffer cannot be allocated";
constexpr char kUnconfigured[] = "Unconfigured host ... failing";
constexpr char kWriteFailed[] = "mbedtls_ssl_write  failed";
constexpr char kShrunk[] = "File became shorter while it was sent";
constexpr char kNoConfirmation[] = "final confirmation of file was not received";
constexpr size_t kConfirmationSize = 64;
constexpr size_t kAnnouncedNameSize = 100;
// Room for "CR.<pid>.<tid>." and the name within one directory entry.
constexpr size_t kReceivedNameMax = 200;
// A blocking socket makes the library ask again only after an interrupted
// call; the alarm bounds the time, this the count.
constexpr int kTlsRetries = 1000;

unsigned stepMs() {
  ReceiverSettings settings;
  copyReceiverSettings(&settings);
  return settings.stepMs;
}

// The time allowed for a whole transfer: one step plus one millisecond per
// 10 bytes, held within what the alarm counts.
unsigned transferMs(long long size) {
  unsigned long long ms = static_cast<unsigned long long>(size) / 10 + stepMs();
  return ms > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ms);
}

// The gather buffer of an upload: one piece and its records' framing.
size_t gatherBytes(long long uploadSize) {
  size_t piece = uploadSize < static_cast<long long>(kTransferPiece) ? static_cast<size_t>(uploadSize) : kTransferPiece;
  return piece + piece / 64 + 4096;
}

int wantsMore(int rc) { return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE; }

// ---- downloads ----

// The name at the end of the received file's path: the line's last field,
// or the one before it when the last is empty. It comes from the cloud, so
// it is kept to one plain name inside the data directory.
std::string receivedName(const char *line) {
  const char *end = line + strlen(line);
  if (end > line && end[-1] == '|') --end;
  const char *start = end;
  while (start > line && start[-1] != '|') --start;
  std::string name(start, static_cast<size_t>(end - start));
  if (name.size() > kReceivedNameMax) name.resize(kReceivedNameMax);
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) name[i] = '_';
    if (c == '.' && i + 1 < name.size() && name[i + 1] == '.') name[i] = name[i + 1] = '_';
  }
  return name;
}

std::string receivedPath(const char *dataDir, const char *line) {
  std::string name = receivedName(line);
  size_t size = name.size() + 64;
  std::string file(size, '\0');
  int n = snprintf(&file[0], size, datadir::kCloudReceived, static_cast<unsigned>(getpid()),
                   static_cast<unsigned>(gettid()), name.c_str());
  file.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return platform::joinPath(dataDir, file.c_str());
}

// A download larger than the ring can lend stays with its thread until the
// thread's next large download, or the thread's end.
struct LargeDownload {
  char *data = nullptr;
  LargeDownload() = default;
  LargeDownload(const LargeDownload &) = delete;
  LargeDownload &operator=(const LargeDownload &) = delete;
  ~LargeDownload() { free(data); }
  char *keep(char *block) {
    free(data);
    data = block;
    return block;
  }
};
thread_local LargeDownload largeDownload;

char *failedDownload(SendFile *c, const char *message) {
  c->endFileTls(message, 1);
  return scratchDup(kError);
}

// ---- uploads ----

// The '~' that ends the first suffix of the name rules in the tested
// name, or null.
char *uploadSuffixEnd(char *name) {
  for (const char *suffix : {kDicomUploadSuffix, kJpegUploadSuffix, kVideoUploadSuffix})
    if (char *at = strstr(name, suffix)) return at + strlen(suffix) - 1;
  return nullptr;
}

}  // namespace

long long announcedSize(const char *answer, long long limit) {
  if (!answer || strncasecmp(answer, "OK", 2) != 0) return 0;
  const char *field = strchr(answer, '|');
  if (!field) return 0;
  ++field;
  long long size = 0;
  const char *p = field;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // size * 10 + digit <= limit, decided without a negative quotient
    // (which rounds towards 0) and without overflow.
    if (limit < 0 || size > limit / 10 || (size == limit / 10 && digit > limit % 10)) return 0;
    size = size * 10 + digit;
  }
  if (p == field || (*p != '\0' && *p != '|')) return 0;
  return size;
}

// ---- the upload connection ----

// What both upload constructors do once the file is open: the size, the
// names, and the upload header.
static void prepareUpload(SendFile *c, const char *kind, const char *secondKind, int unprocessed) {
  Memory &pool = c->pool;
  struct stat st;
  c->uploadSize = fstat(fileno(c->uploadFile), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  c->displayName = trimRight(pool.strdup(readSmallTxt(c->dataDir, datadir::kDisplayName, 0)));
  if (strcmp(c->deviceName, kDeviceFromFile) == 0) c->setDeviceName(readSmallTxt(c->dataDir, datadir::kHostName, 0));

  // The name rules. The tested name is cut in this connection's copy, so
  // an upload name that is the tested name is announced cut, also when it
  // comes as the alternative name too (as the export watcher gives it).
  const bool altIsUpload = c->altUploadName && strcmp(c->altUploadName, c->uploadName) == 0;
  char *tested = c->altUploadName && !altIsUpload ? c->altUploadName : c->uploadName;
  const bool dicom = strstr(tested, kDicomUploadSuffix) != nullptr;
  const char *subDevice = "";
  if (char *tilde = uploadSuffixEnd(tested)) {
    int count = 0;
    char **pieces = splitText(tilde + 1, '~', &count, &pool);
    if (count == 3) {
      kind = pool.strdup(base64DecodeText(pieces[0], nullptr, 0));
      secondKind = pool.strdup(base64DecodeText(pieces[1], nullptr, 0));
      subDevice = pieces[2];
      *tilde = '\0';
    }
  }
  const char *announced = c->uploadName;
  if (dicom) {
    // Read from the open file: the name may lead elsewhere by now.
    char uid[kAnnouncedNameSize];
    char *name = pool.alloc(kAnnouncedNameSize);
    if (!getMetaElementFd(fileno(c->uploadFile), uid, sizeof uid, 0x0003)) uid[0] = '\0';
    snprintf(name, kAnnouncedNameSize, "%s.dcm", trim(uid));
    announced = name;
  }

  // Every field may come from outside (file names, decoded kinds, a UID
  // read from the file): none may add or shift a field of the header.
  const char *fields[] = {commandField(c->deviceName, &pool), commandField(subDevice, &pool),
                          commandField(announced, &pool), commandField(kind, &pool),
                          commandField(secondKind, &pool)};
  size_t size = 64;
  for (const char *f : fields) size += strlen(f);
  c->uploadHeader = pool.alloc(size);
  snprintf(c->uploadHeader, size, "%s%s%s|%s|%lld|%s%s|%s|~~|1", fields[0], fields[1][0] ? "/" : "", fields[1],
           fields[2], c->uploadSize, fields[3], unprocessed ? kUnprocessedMark : "", fields[4]);
}

SendFile::SendFile(const char *directory, const char *fileName, const char *upload, const char *altUpload,
                   const char *dataDirectory, const char *kind, const char *secondKind, const char *device,
                   int unprocessed) {
  setDeviceName(device);
  dataDir = pool.strdup(dataDirectory ? dataDirectory : "");
  uploadName = pool.strdup(upload ? upload : "");
  altUploadName = isEmpty(altUpload) ? nullptr : pool.strdup(altUpload);
  if (!kind) kind = "";
  if (!secondKind) secondKind = "";

  uploadPath = pool.strdup(platform::joinPath(directory ? directory : "", fileName).c_str());
  if (!fileExists(uploadPath, "") || !(uploadFile = fopen(uploadPath, "rb"))) {
    fprintf(stderr, "FileName (%s) does not exist, aborting\n", uploadPath);
    return;
  }
  prepareUpload(this, kind, secondKind, unprocessed);
}

SendFile::SendFile(int fd, const char *shownPath, const char *upload, const char *altUpload,
                   const char *dataDirectory, const char *kind, const char *secondKind, const char *device,
                   int unprocessed) {
  setDeviceName(device);
  dataDir = pool.strdup(dataDirectory ? dataDirectory : "");
  uploadName = pool.strdup(upload ? upload : "");
  altUploadName = isEmpty(altUpload) ? nullptr : pool.strdup(altUpload);
  if (!kind) kind = "";
  if (!secondKind) secondKind = "";

  uploadPath = pool.strdup(shownPath ? shownPath : "");
  // A descriptor of its own (the connection closes it); it shares the
  // file's position with fd, which is read from the start.
  const int own = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct stat st;
  if (own < 0 || fstat(own, &st) != 0 || !S_ISREG(st.st_mode) || lseek(own, 0, SEEK_SET) != 0 ||
      !(uploadFile = fdopen(own, "rb"))) {
    if (own >= 0) close(own);
    fprintf(stderr, "FileName (%s) does not exist, aborting\n", uploadPath);
    return;
  }
  prepareUpload(this, kind, secondKind, unprocessed);
}

// ---- downloads ----

char *sendClientReceive(SendFile *c, const char *line, int *status, int mode) {
  int ignored = 0;
  if (!status) status = &ignored;
  if (!line) line = "";
  char *answer = exchangeCommand(c, line, status, 0);
  long long size = announcedSize(answer, mode == kCommandToMemory ? kMaxMemoryDownload : kMaxFileDownload);
  if (size <= 0) {
    c->fail("Success", 0);
    return scratchDup(kError);
  }

  if (c->beginKeySession() != 0 || c->handshake(stepMs()) != 0) return failedDownload(c, kKeyMismatch);

  size_t bufferSize = size < static_cast<long long>(kTransferPiece) ? static_cast<size_t>(size) : kTransferPiece;
  unsigned char *buffer = reinterpret_cast<unsigned char *>(c->pool.alloc(bufferSize));
  char *data = nullptr;
  FILE *file = nullptr;
  std::string path;
  if (mode == kCommandToMemory) {
    data = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (!data || !buffer) {
      free(data);
      return failedDownload(c, kNoBuffer);
    }
  } else {
    path = receivedPath(c->dataDir, line);
    file = fopen(path.c_str(), "wb");
    if (!file || !buffer) {
      if (file) fclose(file);
      std::string message(strlen(kCannotOpen) + path.size(), '\0');
      snprintf(&message[0], message.size(), kCannotOpen, path.c_str());
      return failedDownload(c, message.c_str());
    }
  }

  int receiveBuffer = static_cast<int>(bufferSize);
  setsockopt(c->socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  ThreadAlarm *alarm = processAlarm();
  alarm->arm(c->alarmSlot, transferMs(size), c->socket);
  long long received = 0;
  bool written = true;
  // The library hands over one record (16 KiB at most) per read: a file's
  // pieces gather in the receive buffer and go to the file a buffer at a
  // time, a data block's are read straight into it.
  size_t held = 0;
  auto flush = [&]() {
    if (held > 0 && fwrite(buffer, 1, held, file) != held) written = false;
    held = 0;
    return written;
  };
  for (int tries = 0; received < size && alarm->slotSocket(c->alarmSlot) != kAlarmSocketShut;) {
    long long missing = size - received;
    unsigned char *into = file ? buffer + held : reinterpret_cast<unsigned char *>(data) + received;
    size_t room = file ? bufferSize - held : bufferSize;
    size_t want = missing < static_cast<long long>(room) ? static_cast<size_t>(missing) : room;
    int n = mbedtls_ssl_read(c->session(), into, want);
    if (n > 0) {
      received += n;
      if (file && (held += static_cast<size_t>(n)) == bufferSize && !flush()) break;
    } else if (wantsMore(n) && ++tries < kTlsRetries) {
      continue;
    } else {
      break;
    }
  }
  if (file) {
    flush();
    if (fclose(file) != 0) written = false;
  }
  if (data) data[received] = '\0';

  // A file that could not be written whole is as incomplete as a stream
  // that ended early: nothing partial is handed on.
  if (received < size || !written) {
    free(data);
    if (!path.empty()) deleteFile(path.c_str(), "");
    return failedDownload(c, kIncomplete);
  }
  c->endFileTls("Success", 0);
  if (!data) return scratchDup(path.c_str());
  if (static_cast<size_t>(size) < kRingDownloadMax) {
    char *out = scratchDup(data);
    free(data);
    return out;
  }
  return largeDownload.keep(data);
}

// ---- uploads ----

int sendFileTls(SendFile *c) {
  // A device that is not activated has no key; one without a name neither.
  if (isEmpty(c->displayName) || isEmpty(c->deviceName) || !c->uploadFile) {
    c->fail(kUnconfigured, 1);
    return 1;
  }
  int status = 1;
  char *answer = exchangeCommand(c, c->uploadHeader, &status, 0);
  if (strcmp(answer, kUploadRefused) == 0) {
    c->fail("Success", 0);
    return 0;
  }

  if (c->beginKeySession() != 0 || c->handshake(stepMs()) != 0) {
    c->endFileTls(kKeyMismatch, 1);
    return 1;
  }

  int off = 0, sendBuffer = static_cast<int>(kTransferPiece);
  setsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  setsockopt(c->socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  ThreadAlarm *alarm = processAlarm();
  alarm->arm(c->alarmSlot, transferMs(c->uploadSize), c->socket);

  unsigned char *buffer = reinterpret_cast<unsigned char *>(c->pool.alloc(kTransferPiece));
  if (!buffer) {
    c->endFileTls(kWriteFailed, 1);
    return 1;
  }
  mbedtls_ssl_context *ssl = c->session();
  // The records of a piece leave the socket together, in full segments
  // (with Nagle's algorithm on, records sent one by one stall on the
  // peer's delayed acknowledgements). Without the buffer they go one by one.
  c->gatherSends(gatherBytes(c->uploadSize));
  // Exactly the announced size is sent: a file that grew is cut there, and
  // one that became shorter ends the upload as failed.
  for (long long sent = 0; sent < c->uploadSize;) {
    long long left = c->uploadSize - sent;
    size_t want = left < static_cast<long long>(kTransferPiece) ? static_cast<size_t>(left) : kTransferPiece;
    size_t n = uploadRead(buffer, 1, want, c->uploadFile);
    if (n == 0) {
      c->endFileTls(kShrunk, 1);
      return 1;
    }
    for (size_t done = 0, tries = 0; done < n;) {
      int rc = mbedtls_ssl_write(ssl, buffer + done, n - done);
      if (rc > 0) {
        done += static_cast<size_t>(rc);
      } else if (!wantsMore(rc) || ++tries >= static_cast<size_t>(kTlsRetries)) {
        c->endFileTls(kWriteFailed, 1);
        return 1;
      }
    }
    if (c->flushSends() != 0) {
      c->endFileTls(kWriteFailed, 1);
      return 1;
    }
    sent += static_cast<long long>(n);
  }

  unsigned char confirmation[kConfirmationSize];
  int rc;
  int tries = 0;
  do {
    rc = mbedtls_ssl_read(ssl, confirmation, sizeof confirmation);
  } while (rc == MBEDTLS_ERR_SSL_WANT_WRITE && ++tries < kTlsRetries);
  if (rc == MBEDTLS_ERR_SSL_WANT_READ && alarm->slotSocket(c->alarmSlot) != kAlarmSocketShut) {
    alarm->arm(c->alarmSlot, alarm->remainingMs(c->alarmSlot) + stepMs(), c->socket);
    rc = mbedtls_ssl_read(ssl, confirmation, sizeof confirmation);
  }
  if (rc > 0) {
    alarm->disarm(c->alarmSlot);
    c->endFileTls("Success", 0);
    return 0;
  }
  c->endFileTls(kNoConfirmation, 1);
  return 1;
}
