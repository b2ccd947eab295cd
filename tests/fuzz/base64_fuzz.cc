// Base64: decoding arbitrary text in both alphabets, and encode/decode
// round trips of arbitrary bytes.
#include <cstring>
#include <string>

#include "core/base/base64.h"
#include "fuzz_util.h"

static const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static std::string decoded(char *bytes, size_t length) {
  FUZZ_CHECK(bytes != nullptr && bytes[length] == '\0');
  std::string out(bytes, length);
  free(bytes);
  return out;
}

// The bytes through one encoder and back through the decoders that must
// read it.
static void roundTrip(const std::string &bytes, bool urlSafe) {
  char *text = urlSafe ? base64EncodeUrlSafe(bytes.data(), bytes.size()) : base64Encode(bytes.data(), bytes.size());
  size_t length = strlen(text);
  FUZZ_CHECK(length == (bytes.size() + 2) / 3 * 4);
  const char *alphabet = urlSafe ? kUrlSafe : kStandard;
  for (size_t i = 0; i < length; ++i) FUZZ_CHECK(strchr(alphabet, text[i]) || (text[i] == '=' && i + 2 >= length));
  size_t n = 0;
  FUZZ_CHECK(decoded(base64DecodeUrlSafe(text, &n, 0), n) == bytes);  // takes both alphabets
  if (!urlSafe) FUZZ_CHECK(decoded(base64Decode(text, &n, 0), n) == bytes);
  if (urlSafe || length) free(text);  // the empty standard encoding is static
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return -1;
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  roundTrip(bytes, false);
  roundTrip(bytes, true);

  // Arbitrary text: the decoders stop at length or at a NUL, skip every
  // character outside their alphabet, and give at most 3 bytes per 4.
  const std::string text = bytes.substr(0, bytes.find('\0'));
  std::string urlSafe, standard;
  for (char c : text) {
    if (strchr(kStandard, c) || c == '-' || c == '_') urlSafe += c;
    if (strchr(kStandard, c)) standard += c;
  }
  for (bool isUrlSafe : {false, true}) {
    auto decode = isUrlSafe ? base64DecodeUrlSafe : base64Decode;
    size_t n = 0, m = 0, k = 0;
    std::string whole = decoded(decode(text.c_str(), &m, 0), m);
    if (size) {
      // Bounded by size, unterminated: the decoder must not read past it.
      FUZZ_CHECK(decoded(decode(reinterpret_cast<const char *>(data), &n, size), n) == whole);
    }
    FUZZ_CHECK(whole.size() <= text.size() / 4 * 3 + 2);
    const std::string &kept = isUrlSafe ? urlSafe : standard;
    FUZZ_CHECK(decoded(decode(kept.c_str(), &k, 0), k) == whole);
    FUZZ_CHECK(whole.size() == kept.size() * 6 / 8);
  }
  size_t n = 0;
  char *ring = base64DecodeText(text.c_str(), &n, 0);
  FUZZ_CHECK(ring != nullptr && strlen(ring) <= n && ring[n] == '\0');
  return 0;
}
