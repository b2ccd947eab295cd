// DICOM files built byte by byte (explicit VR little endian), for inputs
// that the toolkit's own writers refuse to make: lying lengths, values with
// line breaks, cut-off files.
#pragma once

#include <cstdint>
#include <string>

namespace rawdicom {

inline std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
inline std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v & 0xffff)) + le16(static_cast<uint16_t>(v >> 16)); }

inline bool longForm(const std::string &vr) {
  return vr == "OB" || vr == "OD" || vr == "OF" || vr == "OL" || vr == "OV" || vr == "OW" || vr == "SQ" ||
         vr == "UC" || vr == "UN" || vr == "UR" || vr == "UT";
}

// One element; the value is padded to an even length unless length is
// given, which is then written as it stands (whatever the value holds).
inline std::string element(uint16_t group, uint16_t elem, const std::string &vr, std::string value,
                           int64_t length = -1) {
  if (length < 0 && value.size() % 2) value += (vr == "UI" || vr == "OB") ? '\0' : ' ';
  const uint32_t field = length < 0 ? static_cast<uint32_t>(value.size()) : static_cast<uint32_t>(length);
  std::string out = le16(group) + le16(elem) + vr;
  out += longForm(vr) ? le16(0) + le32(field) : le16(static_cast<uint16_t>(field));
  return out + value;
}

inline std::string us(uint16_t v) { return le16(v); }

// Preamble, "DICM", the meta header (with the group length given, or the
// true one when groupLength is negative) and the data set.
inline std::string file(const std::string &dataset, int64_t groupLength = -1,
                        const std::string &sopClass = "1.2.840.10008.5.1.4.1.1.6.1",
                        const std::string &xfer = "1.2.840.10008.1.2.1") {
  const std::string meta = element(2, 1, "OB", std::string("\0\1", 2)) + element(2, 2, "UI", sopClass) +
                           element(2, 3, "UI", "1.2.826.0.1.3680043.2.1143.5") + element(2, 0x10, "UI", xfer);
  const uint32_t length = groupLength < 0 ? static_cast<uint32_t>(meta.size()) : static_cast<uint32_t>(groupLength);
  return std::string(128, '\0') + "DICM" + element(2, 0, "UL", le32(length)) + meta + dataset;
}

// The patient's elements and an 8-bit image description of rows x columns
// (samples per pixel, frames when above 0), up to Pixel Data; comments go
// into Image Comments when not empty.
inline std::string imageHead(uint16_t rows, uint16_t columns, uint16_t samples = 1, int64_t frames = 0,
                             const std::string &comments = "") {
  std::string d = element(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.6.1") +
                  element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.5") + element(8, 0x60, "CS", "US") +
                  element(0x10, 0x10, "PN", "Doe^John") + element(0x10, 0x20, "LO", "PID1234567") +
                  element(0x10, 0x30, "DA", "19750523");
  if (!comments.empty()) d += element(0x20, 0x4000, "LT", comments);
  d += element(0x28, 2, "US", us(samples)) + element(0x28, 4, "CS", samples == 1 ? "MONOCHROME2" : "RGB");
  if (samples > 1) d += element(0x28, 6, "US", us(0));
  if (frames > 0) d += element(0x28, 8, "IS", std::to_string(frames));
  d += element(0x28, 0x10, "US", us(rows)) + element(0x28, 0x11, "US", us(columns)) +
       element(0x28, 0x100, "US", us(8)) + element(0x28, 0x101, "US", us(8)) + element(0x28, 0x102, "US", us(7)) +
       element(0x28, 0x103, "US", us(0));
  return d;
}

// Content Sequences of undefined lengths nested depth levels deep in
// themselves, an item each, inner at the bottom.
inline std::string nestedSequences(int depth, const std::string &inner) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += le16(0x0040) + le16(0xa730) + "SQ" + le16(0) + le32(0xffffffff) + le16(0xfffe) + le16(0xe000) +
            le32(0xffffffff);
    close += le16(0xfffe) + le16(0xe00d) + le32(0) + le16(0xfffe) + le16(0xe0dd) + le32(0);
  }
  return open + inner + close;
}

// Native 8-bit pixel data: every sample value.
inline std::string pixels(size_t bytes, char value) { return element(0x7fe0, 0x10, "OB", std::string(bytes, value)); }

}  // namespace rawdicom
