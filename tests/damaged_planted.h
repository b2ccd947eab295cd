// Damaged files that the attribute probe still reads (so that the gateway
// runs pixscrub on them), each with a patient planted in its values: the
// name, the ID, the birth date and an address. Every planted text is one
// that no message may quote.
#pragma once

#include <string>
#include <vector>

#include "rawdicom.h"

namespace damaged {

using namespace rawdicom;

const char kName[] = "Planted^Marker";
const char kId[] = "PID4711PLANTED";
const char kBirthDate[] = "19750523";
const char kAddress[] = "12 Elm Street";

// A photometric interpretation that closes the parenthesis in which the
// toolkit's image module quotes it, and opens another before its end: an
// address and a date stand between.
const char kClosingValue[] = "X)LEAKADDR 12 Elm Street 19610317 (";

// What must appear nowhere: the name (either part), the ID, the birth date
// (also as a tag would be written), the street, and the words of the value
// that closes its parenthesis.
inline std::vector<std::string> plantedTexts() {
  return {"Planted", "Marker", kId, kBirthDate, "1975,0523", "Elm Street", "LEAKADDR", "19610317"};
}

// The first planted text that text holds, or "".
inline std::string plantedIn(const std::string &text) {
  for (const std::string &p : plantedTexts())
    if (text.find(p) != std::string::npos) return p;
  return "";
}

inline std::string tagOf(uint16_t group, uint16_t elem) { return le16(group) + le16(elem); }

// A Content Sequence of undefined length whose item closes, and which is
// then closed, by item delimiters: the toolkit's reader fails on it, the
// probe's dcmdump (+rd) reads it.
inline std::string wrongDelimiter() {
  return tagOf(0x0040, 0xa730) + "SQ" + le16(0) + le32(0xffffffff) + tagOf(0xfffe, 0xe000) + le32(0xffffffff) +
         element(8, 0x104, "LO", "meaning") + tagOf(0xfffe, 0xe00d) + le32(0) + tagOf(0xfffe, 0xe00d) + le32(0);
}

// A 16 x 16 8-bit ultrasound image of the planted patient, whose address
// is given, photometric interpretation given, extra elements after the
// address, and pixelBytes of pixel data.
inline std::string image(const std::string &address, const std::string &photometric = "MONOCHROME2",
                         const std::string &extra = "", size_t pixelBytes = 256) {
  std::string d = element(8, 5, "CS", "ISO_IR 100") + element(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.6.1") +
                  element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.5") + element(8, 0x60, "CS", "US") +
                  element(0x10, 0x10, "PN", kName) + element(0x10, 0x20, "LO", kId) +
                  element(0x10, 0x30, "DA", kBirthDate) + element(0x10, 0x1040, "LO", address) + extra +
                  element(0x28, 2, "US", us(1)) + element(0x28, 4, "CS", photometric) +
                  element(0x28, 0x10, "US", us(16)) + element(0x28, 0x11, "US", us(16)) +
                  element(0x28, 0x100, "US", us(8)) + element(0x28, 0x101, "US", us(8)) +
                  element(0x28, 0x102, "US", us(7)) + element(0x28, 0x103, "US", us(0));
  return file(d + pixels(pixelBytes, '\xc8'));
}

struct Kind {
  const char *what;
  std::string bytes;
};

// The address cut by CR LF (its dump line breaks in two), the address
// writing whole dump lines with a tag made of the birth date, the name as
// the photometric interpretation (which the toolkit's image module quotes),
// the wrong delimiter alone, pixel data shorter than the image, and a
// photometric interpretation that holds closing and opening parentheses.
inline std::vector<Kind> kinds() {
  const std::string cut = std::string(kAddress) + "\r\nborn " + kBirthDate + " " + kName;
  const std::string forged = std::string("x] # 2, 1 A\r\n(1975,0523) LO [Elm Street] # 10, 1 PatientAddress\r\n") +
                             "(0010,0010) PN [" + kName + "]";
  return {
      {"an address cut by a line break, in a file the reader refuses", image(cut, "MONOCHROME2", wrongDelimiter())},
      {"an address that writes whole dump lines", image(forged, "MONOCHROME2", wrongDelimiter())},
      {"the name as the photometric interpretation", image(kAddress, kName)},
      {"a sequence closed by item delimiters", image(kAddress, "MONOCHROME2", wrongDelimiter())},
      {"pixel data shorter than the image", image(kAddress, "MONOCHROME2", "", 100)},
      {"a photometric interpretation that closes its parenthesis", image(kAddress, kClosingValue)},
  };
}

}  // namespace damaged
