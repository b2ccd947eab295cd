// JPEG 2000 codestreams built byte by byte, for headers that no encoder
// writes: any size marker, coding style and tiling, with every packet
// empty (one zero byte each), so that OpenJPEG decodes them to a blank
// image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace j2kcs {

struct Layout {
  uint32_t width = 64, height = 64;
  uint16_t components = 1;
  uint8_t bits = 8;
  uint32_t tileWidth = 0, tileHeight = 0;  // 0: the image
  uint8_t levels = 5;                      // decomposition levels
  uint8_t blockWidth = 6, blockHeight = 6;  // code-block exponents, 2 to 10
  // Precinct exponents (width, height) from the lowest resolution level
  // on, the last one repeated; none: the largest.
  std::vector<std::pair<uint8_t, uint8_t>> precincts;
  uint16_t layers = 1;
  // The coding style in each tile-part header; the main header's is then
  // mainStyle (blocks of 64 x 64 when not given).
  bool styleInTiles = false;
  bool packets = true;  // the empty packets; without them OpenJPEG refuses the tiles
};

inline std::string be16(uint32_t v) { return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }
inline std::string segment(uint32_t marker, const std::string &body) {
  return be16(marker) + be16(static_cast<uint32_t>(body.size() + 2)) + body;
}

inline std::pair<uint8_t, uint8_t> precinctOf(const Layout &l, unsigned r) {
  if (l.precincts.empty()) return {15, 15};
  return r < l.precincts.size() ? l.precincts[r] : l.precincts.back();
}

// COD: Scod, LRCP, layers, no component transform, SPcod.
inline std::string codingStyle(const Layout &l) {
  std::string body;
  body += static_cast<char>(l.precincts.empty() ? 0 : 1);
  body += '\0' + be16(l.layers) + '\0';
  body += static_cast<char>(l.levels);
  body += static_cast<char>(l.blockWidth - 2);
  body += static_cast<char>(l.blockHeight - 2);
  body += std::string("\0\1", 2);  // style, reversible 5/3
  for (unsigned r = 0; !l.precincts.empty() && r <= l.levels; r++) {
    const auto p = precinctOf(l, r);
    body += static_cast<char>(p.second << 4 | p.first);
  }
  return segment(0xFF52, body);
}

inline uint64_t ceilShift(uint64_t a, unsigned b) { return (a + (uint64_t(1) << b) - 1) >> b; }

// The packets of one tile: layers x components x the precincts of every
// resolution level.
inline uint64_t packetsOf(const Layout &l, uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1) {
  uint64_t n = 0;
  for (unsigned r = 0; r <= l.levels; r++) {
    const unsigned level = l.levels - r;
    const uint64_t rx0 = ceilShift(x0, level), rx1 = ceilShift(x1, level);
    const uint64_t ry0 = ceilShift(y0, level), ry1 = ceilShift(y1, level);
    const auto p = precinctOf(l, r);
    const uint64_t across = rx1 == rx0 ? 0 : ceilShift(rx1, p.first) - (rx0 >> p.first);
    const uint64_t down = ry1 == ry0 ? 0 : ceilShift(ry1, p.second) - (ry0 >> p.second);
    n += across * down;
  }
  return n * l.layers * l.components;
}

inline std::string codestream(const Layout &l) {
  const uint32_t tw = l.tileWidth ? l.tileWidth : l.width, th = l.tileHeight ? l.tileHeight : l.height;
  std::string siz = be16(0) + be32(l.width) + be32(l.height) + be32(0) + be32(0) + be32(tw) + be32(th) + be32(0) +
                    be32(0) + be16(l.components);
  for (unsigned c = 0; c < l.components; c++) siz += std::string{static_cast<char>(l.bits - 1), 1, 1};
  std::string qcd(1, '\x40');  // no quantization, 2 guard bits
  for (unsigned b = 0; b < 3u * l.levels + 1; b++) qcd += static_cast<char>((l.bits + 2) << 3);
  Layout mainStyle = l;
  if (l.styleInTiles) {
    mainStyle.blockWidth = mainStyle.blockHeight = 6;
    mainStyle.precincts.clear();
  }
  std::string out = "\xFF\x4F" + segment(0xFF51, siz) + codingStyle(mainStyle) + segment(0xFF5C, qcd);
  const uint32_t across = (l.width + tw - 1) / tw, down = (l.height + th - 1) / th;
  for (uint32_t t = 0; t < across * down; t++) {
    const uint64_t x0 = uint64_t(t % across) * tw, y0 = uint64_t(t / across) * th;
    const uint64_t x1 = std::min<uint64_t>(x0 + tw, l.width), y1 = std::min<uint64_t>(y0 + th, l.height);
    const std::string header = l.styleInTiles ? codingStyle(l) : std::string();
    const std::string data(l.packets ? packetsOf(l, x0, x1, y0, y1) : 0, '\0');
    out += be16(0xFF90) + be16(10) + be16(t) + be32(static_cast<uint32_t>(12 + header.size() + 2 + data.size())) +
           std::string("\0\1", 2) + header + "\xFF\x93" + data;
  }
  return out + "\xFF\xD9";
}

}  // namespace j2kcs
