/*
 * Splits a std::string at a separator and trims white space from both ends, each returning new
 * strings.
 */
#include "core/base/strings.h"

#include <cctype>

std::vector<std::string> splitString(const std::string &text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    // npos as the length takes the rest; "a,,b" gives "a", "" and "b".
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::string trimmedString(const std::string &text) {
  size_t b = 0, e = text.size();
  while (b < e && isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}
