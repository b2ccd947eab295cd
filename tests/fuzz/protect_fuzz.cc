// Protected texts: unprotecting arbitrary text (a protected name comes from
// files and the cloud), and the round trip of both forms.
#include <cstring>
#include <string>

#include "core/crypto/protect.h"
#include "core/base/random.h"
#include "fuzz_util.h"

static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  seedRandom();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Protected texts are short secrets; the ring holds about 1 MiB.
  if (size > 65536) return -1;
  const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

  const char *plain = unprotectText(text.c_str());
  FUZZ_CHECK(plain != nullptr);
  size_t length = strlen(plain);
  FUZZ_CHECK(length == 0 || !blank(plain[length - 1]));  // trailing white space is removed
  // No more plain bytes than the encoded text can carry.
  FUZZ_CHECK(length <= text.size() / 4 * 3 + 2);

  // Both forms give back the text without its trailing white space.
  std::string want = text;
  while (!want.empty() && blank(want.back())) want.pop_back();
  std::string current = protectText(text.c_str());
  std::string legacy = protectTextLegacy(text.c_str());
  FUZZ_CHECK(text.empty() ? current.empty() : current[0] == '~');
  FUZZ_CHECK(legacy.empty() || legacy[0] != '~');
  // Printable and file- and URL-friendly.
  static const char kForm[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=";
  FUZZ_CHECK(current.find_first_not_of(kForm, 1) == std::string::npos);
  FUZZ_CHECK(legacy.find_first_not_of(kForm) == std::string::npos);
  FUZZ_CHECK(unprotectText(current.c_str()) == want);
  FUZZ_CHECK(unprotectText(legacy.c_str()) == want);
  return 0;
}
