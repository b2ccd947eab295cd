/*
 * Escapes text for HL7 v2 fields. hl7Escape takes the separators from the encoding characters,
 * using the standard ones for any that are missing, and turns each separator, '|' and each control
 * byte into an escape sequence. hl7EscapeComponents first splits at '^', escapes each piece and
 * rejoins the pieces with the message's component separator.
 */
#include "core/dicom/hl7escape.h"

#include <cstring>
#include <vector>

#include "core/base/strings.h"

std::string hl7Escape(const std::string &value, const char *encoding) {
  static const char hex[] = "0123456789ABCDEF";
  const size_t n = encoding ? strlen(encoding) : 0;
  const char component = n > 0 ? encoding[0] : '^';
  const char repetition = n > 1 ? encoding[1] : '~';
  const char escape = n > 2 ? encoding[2] : '\\';
  const char subcomponent = n > 3 ? encoding[3] : '&';
  std::string out;
  out.reserve(value.size());
  auto sequence = [&](const char *code) {
    out += escape;
    out += code;
    out += escape;
  };
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // '|' is fixed rather than read from encoding, and it is tested first, so it wins over any
    // encoding character equal to it.
    if (ch == '|') sequence("F");
    else if (ch == component) sequence("S");
    else if (ch == repetition) sequence("R");
    else if (ch == escape) sequence("E");
    else if (ch == subcomponent) sequence("T");
    else if (c < 0x20 || c == 0x7f) {
      // Carriage return (0x0D) gives "X0D": high nibble 0, low nibble D.
      const char code[4] = {'X', hex[c >> 4], hex[c & 15], 0};
      sequence(code);
    } else out += ch;
  }
  return out;
}

std::string hl7EscapeComponents(const std::string &value, const char *encoding) {
  const char component = encoding && *encoding ? encoding[0] : '^';
  const std::vector<std::string> pieces = splitString(value, '^');
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += component;
    out += hl7Escape(pieces[i], encoding);
  }
  return out;
}
