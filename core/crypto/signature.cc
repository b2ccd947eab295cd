/*
 * Verifies detached signatures and signed download statements with mbedTLS. PublicKey parses a PEM
 * or DER key, keeps it only if it is RSA of at least 2048 bits or EC on P-256, and checks a
 * signature against a SHA-256 digest. Each public function builds its own PublicKey, so no key
 * state is shared between calls. readSignedStatement reads both files and verifies the statement's
 * bytes before parseStatement ever sees them. loadPublicKeyFile reads the deployment key and
 * stores it only after usablePublicKey accepts it.
 */
#include "core/crypto/signature.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include "core/base/files.h"
#include "platform/paths.h"

namespace {

constexpr size_t kPublicKeyFileMax = 16 * 1024;
constexpr size_t kMinimumRsaBits = 2048;
// Finding this marker anywhere in the key bytes sends them down the PEM path; any other bytes are
// parsed as DER.
constexpr char kPemMark[] = "-----BEGIN";

class PublicKey {
 public:
  PublicKey() { mbedtls_pk_init(&pk_); }
  ~PublicKey() { mbedtls_pk_free(&pk_); }
  PublicKey(const PublicKey &) = delete;
  PublicKey &operator=(const PublicKey &) = delete;

  // Parses the key and accepts only the kinds a signature may be made with.
  bool parse(const unsigned char *key, size_t length) {
    if (!key || length == 0) return false;
    int rc;
    if (memmem(key, length, kPemMark, sizeof kPemMark - 1)) {
      // The PEM reader wants the text with its NUL, counted.
      std::string text(reinterpret_cast<const char *>(key), length);
      // The extra byte is the NUL after text.c_str(), which the length passed to the PEM reader
      // must include.
      rc = mbedtls_pk_parse_public_key(&pk_, reinterpret_cast<const unsigned char *>(text.c_str()),
                                       text.size() + 1);
    } else {
      rc = mbedtls_pk_parse_public_key(&pk_, key, length);
    }
    if (rc != 0) return false;
    switch (mbedtls_pk_get_type(&pk_)) {
      case MBEDTLS_PK_RSA:
        return mbedtls_pk_get_bitlen(&pk_) >= kMinimumRsaBits;
      case MBEDTLS_PK_ECKEY:
      case MBEDTLS_PK_ECDSA:
        // The key is accepted only when its curve group is P-256.
        return mbedtls_pk_ec(pk_)->grp.id == MBEDTLS_ECP_DP_SECP256R1;
      default:
        return false;
    }
  }

  bool verify(const unsigned char digest[32], const unsigned char *signature, size_t length) {
    // An empty or oversized signature is refused before mbedTLS is called.
    if (!signature || length == 0 || length > kSignatureMax) return false;
    return mbedtls_pk_verify(&pk_, MBEDTLS_MD_SHA256, digest, 32, signature, length) == 0;
  }

 private:
  mbedtls_pk_context pk_;
};

// A plain file (no link followed), opened for reading; -1 otherwise.
int openPlainFile(const char *path, struct stat *st) {
  // O_NOFOLLOW makes the open fail when the last component of path is a symbolic link.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // fstat on the opened descriptor checks the very file that will be read, not whatever the path
  // names later.
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool digestOfFile(int fd, unsigned char digest[32]) {
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  bool ok = mbedtls_sha256_starts_ret(&sha, 0) == 0;
  unsigned char buffer[64 * 1024];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried, not taken for an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero bytes is end of file and ends the loop with ok still true; a failed read ends it with
    // ok false.
    if (n <= 0) break;
    ok = mbedtls_sha256_update_ret(&sha, buffer, static_cast<size_t>(n)) == 0;
  }
  // The digest is finished only when every update succeeded; the context is freed in every case.
  ok = ok && mbedtls_sha256_finish_ret(&sha, digest) == 0;
  mbedtls_sha256_free(&sha);
  return ok;
}

// A plain file of 1 to max bytes, read whole.
bool readSmallPlainFile(const char *path, size_t max, std::string *out) {
  // An empty file counts as a failure, like one that could not be read or is too large.
  return platform::readWholePlainFile(path, max, out) && !out->empty();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isStatementValue(const char *value, size_t length) {
  if (length == 0 || length > kStatementValueMax) return false;
  for (size_t i = 0; i < length; ++i)
    if (value[i] < '!' || value[i] > '~') return false;
  return true;
}

bool parseDigest(const char *hex, size_t length, unsigned char digest[32]) {
  if (length != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    // Digest byte i comes from characters 2i and 2i+1: "a0" gives 10 << 4 | 0 = 0xa0.
    const int high = hexDigit(hex[2 * i]), low = hexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

}  // namespace

int parseStatement(const char *text, size_t length, DownloadStatement *out) {
  // Requiring a final line feed means every line has one, so the memchr below always finds it.
  if (!text || length == 0 || length > kStatementMax || text[length - 1] != '\n') return 0;
  DownloadStatement parsed;
  bool seenName = false, seenVersion = false, seenDigest = false;
  for (const char *line = text, *end = text + length; line < end;) {
    const char *lineEnd = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    // The key ends at the first '='; "name=a=b" gives key "name" and value "a=b", since '=' is a
    // valid value character.
    const char *equals = static_cast<const char *>(memchr(line, '=', static_cast<size_t>(lineEnd - line)));
    // A line without '=', including an empty line, rejects the statement.
    if (!equals) return 0;
    const std::string key(line, static_cast<size_t>(equals - line));
    const char *value = equals + 1;
    const size_t valueLength = static_cast<size_t>(lineEnd - value);
    if (!isStatementValue(value, valueLength)) return 0;
    // A key seen before, or an unknown key, falls through to the rejecting branch.
    if (key == "name" && !seenName) {
      parsed.name.assign(value, valueLength);
      seenName = true;
    } else if (key == "version" && !seenVersion) {
      parsed.version.assign(value, valueLength);
      seenVersion = true;
    } else if (key == "sha256" && !seenDigest) {
      if (!parseDigest(value, valueLength, parsed.sha256)) return 0;
      seenDigest = true;
    } else {
      return 0;
    }
    line = lineEnd + 1;
  }
  if (!seenName || !seenVersion || !seenDigest) return 0;
  *out = parsed;
  return 1;
}

int readSignedStatement(const unsigned char *key, size_t keyLength, const char *statementPath,
                        const char *signaturePath, DownloadStatement *out) {
  std::string statement, signature;
  // A missing file, an oversized file or a signature that does not verify all give
  // kStatementNotVouched, and no byte is parsed before the signature holds.
  if (!readSmallPlainFile(statementPath, kStatementMax, &statement) ||
      !readSmallPlainFile(signaturePath, kSignatureMax, &signature) ||
      !verifySignature(key, keyLength, reinterpret_cast<const unsigned char *>(statement.data()), statement.size(),
                       reinterpret_cast<const unsigned char *>(signature.data()), signature.size()))
    return kStatementNotVouched;
  return parseStatement(statement.data(), statement.size(), out) ? kStatementVouched : kStatementMalformed;
}

int fileHasDigest(const char *path, const unsigned char sha256[32]) {
  struct stat st;
  int fd = openPlainFile(path, &st);
  if (fd < 0) return 0;
  unsigned char digest[32];
  const bool ok = digestOfFile(fd, digest);
  close(fd);
  // A failed read gives 0 just as a different digest does.
  return ok && memcmp(digest, sha256, sizeof digest) == 0 ? 1 : 0;
}

int usablePublicKey(const unsigned char *key, size_t keyLength) {
  PublicKey pk;
  return pk.parse(key, keyLength) ? 1 : 0;
}

int verifySignature(const unsigned char *key, size_t keyLength, const unsigned char *data, size_t dataLength,
                    const unsigned char *signature, size_t signatureLength) {
  PublicKey pk;
  if (!pk.parse(key, keyLength)) return 0;
  unsigned char digest[32];
  // The final 0 selects SHA-256 rather than SHA-224.
  if (mbedtls_sha256_ret(data, dataLength, digest, 0) != 0) return 0;
  return pk.verify(digest, signature, signatureLength) ? 1 : 0;
}

int verifyFileSignature(const unsigned char *key, size_t keyLength, const char *filePath,
                        const char *signaturePath) {
  PublicKey pk;
  // The key is checked before either file is opened, so a bad key touches no file.
  if (!pk.parse(key, keyLength)) return 0;
  std::string signature;
  if (!readSmallPlainFile(signaturePath, kSignatureMax, &signature)) return 0;
  unsigned char digest[32];
  struct stat st;
  const int fd = openPlainFile(filePath, &st);
  if (fd < 0) return 0;
  const bool ok = digestOfFile(fd, digest);
  close(fd);
  return ok && pk.verify(digest, reinterpret_cast<const unsigned char *>(signature.data()), signature.size()) ? 1 : 0;
}

int loadPublicKeyFile(const char *path, std::string *key, bool *missing) {
  static const char kWho[] = "loadPublicKeyFile";
  static const char kConsequence[] = "no download is trusted";
  FILE *file = openOwnerOnlyFile(path, kWho, kConsequence, missing);
  if (!file) return 0;
  std::string text;
  char buffer[4096];
  size_t n;
  bool tooLarge = false;
  // Reading stops once the text passes kPublicKeyFileMax; the fread in the condition still runs
  // once more, and its bytes are dropped.
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0 && !tooLarge) {
    text.append(buffer, n);
    tooLarge = text.size() > kPublicKeyFileMax;
  }
  const bool readError = ferror(file) != 0;
  fclose(file);
  // Every failure after the file was opened gives the same message on standard error.
  if (tooLarge || readError || text.empty() ||
      !usablePublicKey(reinterpret_cast<const unsigned char *>(text.data()), text.size())) {
    fprintf(stderr,
            "%s: %s holds no public key of ECDSA on P-256 or RSA of 2048 bits or more (PEM or DER); %s\n", kWho,
            path, kConsequence);
    return 0;
  }
  *key = text;
  return 1;
}
