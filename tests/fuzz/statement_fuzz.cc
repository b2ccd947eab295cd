// The statements that vouch for downloads: the parser against a model of
// the form, the parsed statement written out again parses to itself, and
// the order of the lines does not matter. Read from files with a signature
// under a fixed ECDSA P-256 key, a statement counts only as its signature
// and its form say.
//
// The seeds "signed" and "signed-malformed" were signed with the private
// half of the key, which was then thrown away.
//
// Input: one byte that selects the case (even: the rest is a statement;
// odd: two bytes of signature length (little endian), the signature, and
// the statement).
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto/signature.h"
#include "fuzz_util.h"

static const char kEcKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEuVGi3OBHHA9sSS3+5hfyugIA2Yxp\n"
    "7pEdMap2Dtje7kPJ5+pWdC3s783f6GqXi+SVmVUUNmqvySFPTXXN454qGw==\n"
    "-----END PUBLIC KEY-----\n";

// The form, written apart from the parser: lines ended by line feeds, each
// "key=value" with a known key once, values of visible ASCII.
static bool modelParse(const std::string &text, std::string *name, std::string *version, std::string *hex) {
  if (text.empty() || text.size() > kStatementMax || text.back() != '\n') return false;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  std::string *slots[] = {name, version, hex};
  const char *keys[] = {"name=", "version=", "sha256="};
  bool seen[3] = {false, false, false};
  for (const std::string &line : lines) {
    int which = -1;
    for (int k = 0; k < 3; ++k)
      if (line.compare(0, strlen(keys[k]), keys[k]) == 0) which = k;
    if (which < 0 || seen[which]) return false;
    const std::string value = line.substr(strlen(keys[which]));
    if (value.empty() || value.size() > kStatementValueMax) return false;
    for (char c : value)
      if (c < '!' || c > '~') return false;
    if (which == 2) {
      if (value.size() != 64) return false;
      for (char c : value)
        if (!strchr("0123456789abcdefABCDEF", c)) return false;
    }
    seen[which] = true;
    *slots[which] = value;
  }
  return seen[0] && seen[1] && seen[2];
}

static std::string hexOf(const unsigned char digest[32]) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

static std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

static bool sameStatement(const DownloadStatement &a, const DownloadStatement &b) {
  return a.name == b.name && a.version == b.version && memcmp(a.sha256, b.sha256, 32) == 0;
}

static void checkParse(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  DownloadStatement parsed;
  const int ok = parseStatement(text.data(), text.size(), &parsed);
  std::string name, version, hex;
  const bool modelOk = modelParse(text, &name, &version, &hex);
  FUZZ_CHECK(ok == (modelOk ? 1 : 0));
  if (!ok) return;
  FUZZ_CHECK(parsed.name == name && parsed.version == version && hexOf(parsed.sha256) == lower(hex));

  const std::string written = "sha256=" + hexOf(parsed.sha256) + "\nversion=" + parsed.version + "\nname=" +
                              parsed.name + "\n";
  DownloadStatement again;
  FUZZ_CHECK(parseStatement(written.data(), written.size(), &again) == 1 && sameStatement(parsed, again));
  // Anything more is no statement.
  const std::string more = text + "name=" + parsed.name + "\n";
  FUZZ_CHECK(parseStatement(more.data(), more.size(), &again) == 0);
}

static void checkSigned(const uint8_t *data, size_t size) {
  if (size < 2) return;
  const size_t length = data[0] | static_cast<size_t>(data[1]) << 8;
  data += 2;
  size -= 2;
  if (length > size) return;
  const uint8_t *signature = data, *statement = data + length;
  const size_t statementSize = size - length;
  static ScratchFile statementFile, signatureFile;
  statementFile.write(statement, statementSize);
  signatureFile.write(signature, length);
  const unsigned char *key = reinterpret_cast<const unsigned char *>(kEcKey);
  DownloadStatement read, parsed;
  const int check = readSignedStatement(key, strlen(kEcKey), statementFile.path(), signatureFile.path(), &read);
  const bool vouched = statementSize > 0 && statementSize <= kStatementMax && length > 0 &&
                       verifySignature(key, strlen(kEcKey), statement, statementSize, signature, length);
  const bool form = parseStatement(reinterpret_cast<const char *>(statement), statementSize, &parsed) == 1;
  FUZZ_CHECK(check == (!vouched ? kStatementNotVouched : form ? kStatementVouched : kStatementMalformed));
  if (check == kStatementVouched) FUZZ_CHECK(sameStatement(read, parsed));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 << 14) return -1;
  if (data[0] % 2 == 0)
    checkParse(data + 1, size - 1);
  else
    checkSigned(data + 1, size - 1);
  return 0;
}
