/*
 * Tells DICOM and HL7 files apart by a few bytes read at fixed offsets, walks the explicit VR
 * little endian meta header to pull out one (0002,xxxx) value, gets a study's UID by running the
 * attribute probe and checking its map, and makes UIDs. The file tests open, read with pread and
 * close on each call, so a caller's descriptor keeps its position. The UID makers share one root
 * string that setUidRoot replaces, and they return scratchDup copies. The study probes return text
 * from the caller's pool, or a shared empty text.
 */
#include "core/dicom/dicomfile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "core/dicom/attrprobe.h"
#include "core/base/memory.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "platform/paths.h"

// ---- file tests ----

// Every read goes to an offset of the descriptor (pread), so that the
// tests of a file opened elsewhere leave its position where it was.
static bool readAt(int fd, off_t offset, void *buf, size_t n) {
  // Loops because pread may return fewer bytes than asked; an interrupted call is retried, and end
  // of file (0) or any other error gives false.
  auto *out = static_cast<unsigned char *>(buf);
  while (n > 0) {
    const ssize_t got = pread(fd, out, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

static unsigned le16(const unsigned char *b) { return b[0] | (b[1] << 8); }

// 132 for "DICM" at 128, 0 for a file starting with meta group elements, -1
// for anything else.
static long dicomStart(int fd) {
  unsigned char magic[4], head[4];
  // The first test reads bytes 128 to 131, so a file shorter than 132 bytes fails both ways.
  if (!readAt(fd, 128, magic, 4)) return -1;
  if (memcmp(magic, "DICM", 4) == 0) return 132;
  if (!readAt(fd, 0, head, 4)) return -1;
  // The first element's group must be 0002 and its element 0000, 0001 or 0002; for example, a file
  // that begins 02 00 01 00 starts at offset 0.
  return le16(head) == 2 && le16(head + 2) <= 2 ? 0 : -1;
}

static int openForTest(const char *path) {
  for (;;) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int isDicomFd(int fd) { return fd >= 0 && dicomStart(fd) >= 0; }

static int dicomTest(const std::string &path) {
  const int fd = openForTest(path.c_str());
  if (fd < 0) return 0;
  const int yes = isDicomFd(fd);
  close(fd);
  return yes;
}

int isDicomFile(const char *dir, const char *name) { return dicomTest(platform::joinPath(dir, name)); }
int isDicomFileW(const char16_t *path) { return dicomTest(platform::utf16ToUtf8(path)); }

int isHl7Fd(int fd) {
  char head[4];
  return fd >= 0 && readAt(fd, 0, head, sizeof head) && memcmp(head, "MSH|", 4) == 0;
}

static int hl7Test(const std::string &path) {
  const int fd = openForTest(path.c_str());
  if (fd < 0) return 0;
  const int yes = isHl7Fd(fd);
  close(fd);
  return yes;
}

int isHl7File(const char *dir, const char *name) { return hl7Test(platform::joinPath(dir, name)); }
int isHl7FileW(const char16_t *path) { return hl7Test(platform::utf16ToUtf8(path)); }

// These VRs carry a 2-byte length right after the VR; every other VR has 2 reserved bytes and then
// a 4-byte length, which is read at 359.
static bool shortLengthVr(const char *vr) {
  static const char *const vrs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS",
                                    "LO", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
  for (const char *v : vrs)
    if (memcmp(vr, v, 2) == 0) return true;
  return false;
}

// Assumes explicit VR little endian from the start, as the meta header is, and scans forward until
// it finds the element asked for.
char *getMetaElementFd(int fd, char *buffer, size_t size, unsigned element) {
  if (fd < 0) return nullptr;
  const long start = dicomStart(fd);
  if (start < 0) return nullptr;
  off_t at = start;
  auto next = [&](void *out, size_t n) {
    if (!readAt(fd, at, out, n)) return false;
    at += static_cast<off_t>(n);
    return true;
  };
  for (;;) {
    unsigned char tag[4], len[4];
    char vr[2];
    if (!next(tag, 4) || !next(vr, 2)) return nullptr;
    unsigned long length;
    if (shortLengthVr(vr)) {
      if (!next(len, 2)) return nullptr;
      length = le16(len);
    } else {
      if (!next(len, 2) || !next(len, 4)) return nullptr;
      length = le16(len) | (static_cast<unsigned long>(le16(len + 2)) << 16);
    }
    // Values over 1024 bytes end the search, which keeps each value inside the 1025-byte stack
    // buffer.
    if (length > 1024) return nullptr;
    char value[1025];
    if (!next(value, length)) return nullptr;
    // Only the meta group counts: a data set element of the same number
    // is not the one asked for.
    if (le16(tag) != 2) return nullptr;
    if (le16(tag + 2) == element) {
      // With size 0 nothing is copied, yet buffer is still returned to say the element is present.
      // With size 8 and a 26-byte value, 7 bytes and a NUL are copied.
      if (size) {
        size_t n = length < size - 1 ? length : size - 1;
        memcpy(buffer, value, n);
        buffer[n] = '\0';
      }
      return buffer;
    }
  }
}

char *getMetaElement(const char *path, char *buffer, size_t size, unsigned element) {
  const int fd = openForTest(path);
  if (fd < 0) return nullptr;
  char *result = getMetaElementFd(fd, buffer, size, element);
  close(fd);
  return result;
}

char *getMediaSopClassUid(const char *path, char *buffer, size_t size) {
  return getMetaElement(path, buffer, size, 0x0002);
}

char *getMediaSopInstanceUid(const char *path, char *buffer, size_t size) {
  return getMetaElement(path, buffer, size, 0x0003);
}

int isStructuredReport(const char *path) {
  char uid[128];
  // A UID longer than 127 characters is cut, which does not matter for this 26-character prefix
  // test.
  if (!getMediaSopClassUid(path, uid, sizeof uid)) return 0;
  return strncmp(uid, "1.2.840.10008.5.1.4.1.1.88", 26) == 0;
}

// ---- study tests ----

static char emptyStudy[1];

// The same static one-byte buffer is returned for every negative answer, so nothing is taken from
// the pool for "".
static char *probeStudy(const char *file, const char *const *keywords, bool (*counts)(KeyValues<char> &),
                        const char *dumpDir, Memory *pool, const char *batchName, const char *toolOutputName,
                        const char *dataDir, const char *processDir) {
  // The name is empty, so file is taken as the whole path.
  if (isDicomFile(file, "") != 1) return emptyStudy;
  KeyValues<char> map(64);
  int trusted = 0;
  // A value that printed lines of its own may have forged the class or the
  // study: such a file is taken for none.
  if (getAttrMap(file, &map, keywords, dumpDir, "ATTRS.txt", pool, batchName, toolOutputName, dataDir,
                 processDir, &trusted) != 0 ||
      !trusted)
    return emptyStudy;
  const char *study = map.get("StudyInstanceUID", nullptr);
  if (!counts(map) || isEmpty(study)) return emptyStudy;
  // Copied into the pool so that the text outlives the local map.
  return pool->strdup(study);
}

static bool isPdf(KeyValues<char> &map) {
  // The default is cast only because get takes a non-const pointer; it is only read here.
  const char *sop = map.get("SOPClassUID", const_cast<char *>(""));
  const char *mime = map.get("MIMETypeOfEncapsulatedDocument", const_cast<char *>(""));
  // A MIME type such as "application/pdf" matches without regard to case; "\pdf" covers a value
  // that follows a backslash separator.
  return strcmp(sop, "1.2.840.10008.5.1.4.1.1.104.1") == 0 || findNoCase(mime, "/pdf") ||
         findNoCase(mime, "\\pdf");
}

int isSecondaryCaptureClass(const char *sop) {
  static const char sc[] = "1.2.840.10008.5.1.4.1.1.7";
  if (!sop) return 0;
  // "1.2.840.10008.5.1.4.1.1.7.2" passes, because a dot follows the prefix;
  // "1.2.840.10008.5.1.4.1.1.77.1" fails, because '7' follows it.
  return strcmp(sop, sc) == 0 || (strncmp(sop, sc, sizeof sc - 1) == 0 && sop[sizeof sc - 1] == '.');
}

static bool isSecondaryCapture(KeyValues<char> &map) {
  return isSecondaryCaptureClass(map.get("SOPClassUID", const_cast<char *>("")));
}

char *getPdfStudyUid(const char *file, const char *dumpDir, Memory *pool, const char *batchName,
                     const char *toolOutputName, const char *dataDir, const char *processDir) {
  static const char *const keywords[] = {"SOPClassUID", "StudyInstanceUID", "MIMETypeOfEncapsulatedDocument",
                                         ""};
  return probeStudy(file, keywords, isPdf, dumpDir, pool, batchName, toolOutputName, dataDir, processDir);
}

char *getSecondaryCaptureStudyUid(const char *file, const char *dumpDir, Memory *pool,
                                  const char *batchName, const char *toolOutputName, const char *dataDir,
                                  const char *processDir) {
  static const char *const keywords[] = {"SOPClassUID", "StudyInstanceUID", ""};
  return probeStudy(file, keywords, isSecondaryCapture, dumpDir, pool, batchName, toolOutputName, dataDir,
                    processDir);
}

// ---- UIDs ----

static std::string root = kDefaultUidRoot;

// The pointer may stop being valid at the next successful setUidRoot.
const char *uidRoot() { return root.c_str(); }

int isValidUid(const char *text) {
  if (isEmpty(text) || strlen(text) > 64) return 0;
  const char *p = text;
  for (;;) {
    // An empty component, as in "1..2", a leading dot or a trailing dot, fails this test.
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    if (*p == '0' && isdigit(static_cast<unsigned char>(p[1]))) return 0;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return 1;
    if (*p != '.') return 0;
    ++p;
  }
}

int setUidRoot(const char *newRoot) {
  // Room must stay for the derived and random parts. A derived UID may go
  // on with digits right after the root, so a last component "0" would
  // become a leading zero, be dropped, and take the UID out of the root.
  if (!isValidUid(newRoot) || strlen(newRoot) > 32) return 0;
  const char *last = strrchr(newRoot, '.');
  // "1.2.0" is refused; "1.2.10" is accepted.
  if (strcmp(last ? last + 1 : newRoot, "0") == 0) return 0;
  root = newRoot;
  return 1;
}

unsigned hashText(const char *text) {
  uint32_t h = 0;
  // Each byte is added as a signed char, so bytes above 127 subtract. The sum wraps modulo 2^32
  // and is then reduced below 10^9, at most nine digits.
  for (const char *p = text ? text : ""; *p; ++p) h = h * 31u + static_cast<uint32_t>(static_cast<signed char>(*p));
  return h % 1000000000u;
}

// Drops leading zeros of components and a dot left at the end by the
// 64-character cut, so that a derived UID is always valid.
static std::string validUid(const std::string &uid) {
  std::string out;
  size_t i = 0;
  // The test uses <= so that the part after a final dot is visited too; a component "000" becomes
  // "0", and "007" becomes "7".
  while (i <= uid.size()) {
    size_t dot = uid.find('.', i);
    if (dot == std::string::npos) dot = uid.size();
    std::string part = uid.substr(i, dot - i);
    size_t nz = part.find_first_not_of('0');
    part = nz == std::string::npos ? (part.empty() ? part : "0") : part.substr(nz);
    if (!out.empty()) out += '.';
    out += part;
    i = dot + 1;
  }
  if (out.size() > 64) out.resize(64);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

char *makeDerivedUid(const char *a, const char *b, const char *c, const char *d) {
  std::string uid = root;
  if (!isEmpty(a)) {
    size_t n = strlen(a);
    // A sign is no part of the number: "-5" would put a '-' into the UID.
    long tail = atol(n == 1 ? a : a + n - 2);
    if (tail < 0) tail = 0;
    uid += "." + std::to_string(hashText(a)) + std::to_string(tail + static_cast<long>(n));
  }
  std::string cleaned;
  for (const char *p = b ? b : ""; *p; ++p)
    if (!isspace(static_cast<unsigned char>(*p)) && !ispunct(static_cast<unsigned char>(*p))) cleaned += *p;
  if (!cleaned.empty()) uid += "." + std::to_string(hashText(cleaned.c_str()));
  std::string cs = c ? c : "";
  // An all-digit c, including an empty or null one, is appended without a dot. Its first 12 digits
  // are reversed, so "123456" adds "654321" to the end of the last component.
  if (cs.find_first_not_of("0123456789") == std::string::npos) {
    std::string first = cs.substr(0, 12);
    uid.append(first.rbegin(), first.rend());
  } else {
    uid += std::to_string(hashText(c));
  }
  if (!isEmpty(d)) uid += "." + std::to_string(hashText(d));
  // The appended digit makes the length even but changes the last component's value.
  if (uid.size() % 2) uid += "0";
  if (uid.size() > 64) uid.resize(64);
  return scratchDup(validUid(uid).c_str());
}

char *makeRandomUid() {
  unsigned char b[16];
  randomBytes(b, sizeof b);
  makeUuid4(b, 1);
  // The low 16 bits of second are always zero, so it is a multiple of 65536.
  uint32_t second = static_cast<uint32_t>(b[3]) << 16 | static_cast<uint32_t>(b[4]) << 24;
  uint32_t third = static_cast<uint32_t>(b[11]) << 8 | static_cast<uint32_t>(b[7]) << 16 |
                   static_cast<uint32_t>(b[8]) << 24;
  char buf[128];
  snprintf(buf, sizeof buf, "%s.%u.%u.%u.%u.%u.%lld", root.c_str(), b[0], b[1], b[2], second, third,
           static_cast<long long>(time(nullptr)));
  // Cuts the text to 63 characters. The components come from %u and so have no leading zeros, but
  // a cut can leave a trailing dot, which the next line removes.
  buf[63] = '\0';
  size_t n = strlen(buf);
  while (n && buf[n - 1] == '.') buf[--n] = '\0';
  return scratchDup(buf);
}
