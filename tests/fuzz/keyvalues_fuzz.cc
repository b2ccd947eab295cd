// Settings files: the key/value loader against a model of what it must
// read, and the cipher settings loader, whose accepted settings must still
// protect and unprotect.
#include <cstring>
#include <map>
#include <string>

#include "core/crypto/cipher_settings.h"
#include "core/base/files.h"
#include "core/base/keyvalues.h"
#include "core/crypto/protect.h"
#include "core/base/random.h"
#include "fuzz_util.h"

static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// What a text file of key=value lines means: the last value of each key,
// trimmed on the right, for lines that hold the separator.
static std::map<std::string, std::string> model(const std::string &text) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    at = end;
    size_t sep = line.find('=');
    if (sep == std::string::npos) continue;
    std::string value = line.substr(sep + 1);
    while (!value.empty() && blank(value.back())) value.pop_back();
    out[line.substr(0, sep)] = value;
  }
  return out;
}

static void checkLoad(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *path = scratchFile().write(data, size);
  FILE *file = fopen(path, "rb");
  FUZZ_CHECK(file != nullptr);
  Memory pool;
  KeyValues<char> values;
  int status = values.load(file, &pool, '=');
  fclose(file);
  if (text.find('\0') != std::string::npos) {
    FUZZ_CHECK(status == kReadLineNul);
    return;
  }
  FUZZ_CHECK(status == kReadLineEnd);
  std::map<std::string, std::string> want = model(text);
  FUZZ_CHECK(values.count() == static_cast<int>(want.size()));
  for (const auto &kv : want) {
    const char *got = values.get(kv.first.c_str(), nullptr);
    FUZZ_CHECK(got != nullptr && kv.second == got);
  }
}

static bool sameSettings(const CipherSettings &a, const CipherSettings &b) { return memcmp(&a, &b, sizeof a) == 0; }

static void checkCipherSettings(const uint8_t *data, size_t size) {
  resetCipherSettings();
  CipherSettings before;
  copyCipherSettings(&before);
  const char *path = scratchFile().write(data, size);
  int loaded = loadCipherSettings(path);
  CipherSettings after;
  copyCipherSettings(&after);
  if (memchr(data, 0, size)) FUZZ_CHECK(!loaded);
  if (!loaded) {
    FUZZ_CHECK(sameSettings(before, after));
    return;
  }
  // Whatever a deployment may set, a protected text comes back.
  static const char text[] = "Clinic A - Room 2";
  FUZZ_CHECK(strcmp(unprotectText(protectText(text)), text) == 0);
  FUZZ_CHECK(strcmp(unprotectText(protectTextLegacy(text)), text) == 0);
  resetCipherSettings();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  seedRandom();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return -1;
  checkLoad(data, size);
  checkCipherSettings(data, size);
  return 0;
}
