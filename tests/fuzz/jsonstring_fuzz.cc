// The JSON string decoder and the strict reader over arbitrary bytes
// (paths and values of a workstation's sharing lists).
#include <cstring>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/memory.h"
#include "fuzz_util.h"

// Well-formed UTF-8 as the standard has it, written out apart from the
// decoder's own reading.
static bool wellFormedUtf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned long c;
    if (b < 0x80) n = 1, c = b;
    else if ((b & 0xE0) == 0xC0) n = 2, c = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) n = 3, c = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) n = 4, c = b & 0x07;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A decoded text escaped again as JSON writes it (only what must be).
static std::string escapeAgain(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return -1;
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  Memory pool;

  // The decoder takes a C text: up to the first NUL.
  const std::string text = bytes.substr(0, strnlen(bytes.c_str(), bytes.size()));
  const char *decoded = jsonDecodeString(text.c_str(), &pool);
  if (decoded) {
    const std::string d = decoded;
    FUZZ_CHECK(d.size() <= text.size());
    FUZZ_CHECK(wellFormedUtf8(d));
    // Escaped again it decodes to itself, and it is a strict string.
    const std::string again = escapeAgain(d);
    const char *twice = jsonDecodeString(again.c_str(), &pool);
    FUZZ_CHECK(twice && d == twice);
    const std::string quoted = "\"" + text + "\"";
    FUZZ_CHECK(jsonIsStrict(quoted.data(), static_cast<int>(quoted.size())));
  } else {
    const std::string quoted = "\"" + text + "\"";
    FUZZ_CHECK(!jsonIsStrict(quoted.data(), static_cast<int>(quoted.size())));
  }

  // A strict object is one the lenient reader reads too, and each of its
  // strings decodes.
  if (jsonIsStrict(bytes.data(), static_cast<int>(bytes.size()))) {
    const size_t start = bytes.find_first_not_of(" \t\r\n");
    FUZZ_CHECK(start != std::string::npos);
    if (bytes[start] == '{' && bytes.find('\0') == std::string::npos) {
      JsonDocument doc(bytes.data(), static_cast<int>(bytes.size()));
      // An empty object alone is no document for the lenient reader.
      const size_t next = bytes.find_first_not_of(" \t\r\n", start + 1);
      if (next == std::string::npos || bytes[next] != '}') {
        FUZZ_CHECK(doc.ok());
        for (int i = 0; i < doc.tokenCount; ++i) {
          const JsonToken &t = doc.tokens[i];
          if (t.type != kJsonString) continue;
          const std::string raw(bytes.data() + t.start, static_cast<size_t>(t.end - t.start));
          FUZZ_CHECK(jsonDecodeString(raw.c_str(), &pool) != nullptr);
        }
      }
    }
  }
  return 0;
}
