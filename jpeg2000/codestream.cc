#include "jpeg2000/codestream.h"

#include <stdio.h>

#include <algorithm>

namespace {

Uint32 be16(const Uint8 *p) { return static_cast<Uint32>(p[0]) << 8 | p[1]; }
Uint32 be32(const Uint8 *p) { return be16(p) << 16 | be16(p + 2); }

// Sums and products that stop at the largest value instead of wrapping.
Uint64 add(Uint64 a, Uint64 b) { return a > ~0ULL - b ? ~0ULL : a + b; }
Uint64 mul(Uint64 a, Uint64 b) { return b != 0 && a > ~0ULL / b ? ~0ULL : a * b; }

Uint64 ceilShift(Uint64 a, Uint32 b) { return (a + (1ULL << b) - 1) >> b; }
// ceil and floor of a / 2^b for a that may be negative.
Sint64 ceilShift(Sint64 a, Uint32 b) {
  const Sint64 d = static_cast<Sint64>(1) << b;
  return a >= 0 ? (a + d - 1) / d : -((-a) / d);
}
Sint64 floorShift(Sint64 a, Uint32 b) {
  const Sint64 d = static_cast<Sint64>(1) << b;
  return a >= 0 ? a / d : -((-a + d - 1) / d);
}
Uint64 ceilDiv(Uint64 a, Uint64 b) { return a / b + (a % b != 0); }

// The bounds (see the header).
const Uint64 kDecodedFloor = 64ULL << 20;
const Uint64 kDecodedPerByte = 1024;
const Uint64 kFreeTileComponents = 1024, kBytesPerTileComponent = 4, kMostTileComponents = 1ULL << 16;
const Uint64 kFreeResolutions = 4096, kMostResolutions = 1ULL << 20;
const Uint64 kFreePrecincts = 4096, kMostPrecincts = 1ULL << 19;
const Uint64 kFreeCodeBlocks = 4096, kSamplesPerFreeCodeBlock = 256, kFreeCodeBlocksPerResolution = 3,
             kMostCodeBlocks = 1ULL << 20;

// OpenJPEG refuses more decomposition levels.
const Uint32 kMostLevels = 32;

const Uint32 kSOT = 0xFF90, kSOD = 0xFF93, kEOC = 0xFFD9, kCOD = 0xFF52, kCOC = 0xFF53;

// ---------------------------------------------------------------------------
// JP2 boxes

// One box at data + at, before end: its type, header length and whole
// length; false when it runs past end.
struct Box {
  Uint32 type;
  size_t header;
  size_t length;
};

bool readBox(const Uint8 *data, size_t end, size_t at, Box &box) {
  if (end - at < 8) return false;
  Uint64 length = be32(data + at);
  box.type = be32(data + at + 4);
  box.header = 8;
  if (length == 1) {
    if (end - at < 16) return false;
    length = static_cast<Uint64>(be32(data + at + 8)) << 32 | be32(data + at + 12);
    box.header = 16;
  } else if (length == 0) {
    length = end - at;
  }
  if (length < box.header || length > end - at) return false;
  box.length = static_cast<size_t>(length);
  return true;
}

// The codestream of a JP2 file: the contents of its first contiguous
// codestream box, found the way OpenJPEG walks the boxes, and the most
// channels that a palette box in the header box makes.
bool jp2Codestream(const Uint8 *data, size_t length, const Uint8 *&codestream, size_t &codestreamLength,
                   unsigned &paletteChannels, std::string &why) {
  Box box;
  for (size_t at = 0; at < length; at += box.length) {
    if (!readBox(data, length, at, box)) {
      why = "a box length beyond the data";
      return false;
    }
    const Uint8 *contents = data + at + box.header;
    const size_t contentsLength = box.length - box.header;
    if (box.type == 0x6A703263 /* jp2c */) {
      codestream = contents;
      codestreamLength = contentsLength;
      return true;
    }
    if (box.type != 0x6A703268 /* jp2h */) continue;
    Box sub;
    for (size_t in = 0; in < contentsLength; in += sub.length) {
      if (!readBox(contents, contentsLength, in, sub)) {
        why = "a header box length beyond its header";
        return false;
      }
      // pclr: the number of entries (2 bytes), then of the channels it makes
      if (sub.type == 0x70636C72 && sub.length - sub.header >= 3 && contents[in + sub.header + 2] > paletteChannels)
        paletteChannels = contents[in + sub.header + 2];
    }
  }
  why = "no codestream box";
  return false;
}

// ---------------------------------------------------------------------------
// Marker segments

// SPcod or SPcoc of n bytes at p: levels, code-block width and height
// exponents less 2, style, transform, then with user precincts one byte
// per resolution level (width exponent low, height high). false for what
// OpenJPEG refuses.
bool readCodingStyle(const Uint8 *p, size_t n, bool userPrecincts, J2KCodingStyle &s) {
  if (n < 5 || p[0] > kMostLevels) return false;
  s.levels = p[0];
  s.blockWidth = p[1] + 2u;
  s.blockHeight = p[2] + 2u;
  if (s.blockWidth > 10 || s.blockHeight > 10 || s.blockWidth + s.blockHeight > 12) return false;
  if (userPrecincts && n < 5 + s.levels + 1) return false;
  for (Uint32 r = 0; r <= s.levels; r++) {
    s.precinctWidth[r] = userPrecincts ? p[5 + r] & 0x0F : 15;
    s.precinctHeight[r] = userPrecincts ? p[5 + r] >> 4 : 15;
    if (r > 0 && (s.precinctWidth[r] == 0 || s.precinctHeight[r] == 0)) return false;
  }
  return true;
}

// Where the coding styles stand: the main header's COD and COCs, and the
// tiles' own (index into styles, -1 for none).
struct Styles {
  std::vector<J2KCodingStyle> styles;
  Sint32 cod = -1;
  std::vector<Sint32> coc;      // per component
  std::vector<Sint32> tileCod;  // per tile
  std::vector<Sint32> tileCoc;  // per tile and component
};

// A COD (component < 0) or COC segment's body of n bytes at p into slot.
// The standard allows one of each per header; more would let one
// tile-component carry any number of styles.
const char *readStyleSegment(const Uint8 *p, size_t n, bool coc, Uint32 components, Styles &styles,
                             std::vector<Sint32> &cods, size_t codAt, std::vector<Sint32> &cocs, size_t cocBase) {
  Uint32 component = 0;
  Uint8 flags = 0;
  size_t at = 0;
  if (coc) {
    // Ccoc (two bytes beyond 256 components), Scoc.
    const size_t indexBytes = components < 257 ? 1 : 2;
    if (n < indexBytes + 1) return "a coding style marker cut short";
    component = indexBytes == 1 ? p[0] : be16(p);
    if (component >= components) return "a coding style of a component that is not there";
    flags = p[indexBytes];
    at = indexBytes + 1;
  } else {
    // Scod, progression order, layers, component transform.
    if (n < 5) return "a coding style marker cut short";
    if (be16(p + 2) == 0) return "a coding style of no layers";
    flags = p[0];
    at = 5;
  }
  J2KCodingStyle style;
  if (!readCodingStyle(p + at, n - at, (flags & 1) != 0, style)) return "a coding style out of range";
  Sint32 &slot = coc ? cocs[cocBase + component] : cods[codAt];
  if (slot >= 0) return "a coding style marker repeated in one header";
  slot = static_cast<Sint32>(styles.styles.size());
  styles.styles.push_back(style);
  return NULL;
}

// ---------------------------------------------------------------------------
// The figures

// The resolution levels, precincts and code-blocks that style makes of a
// tile-component spanning x0..x1, y0..y1 on its own grid, as OpenJPEG
// lays them out.
void addStyleFigures(const J2KCodingStyle &s, Uint64 x0, Uint64 x1, Uint64 y0, Uint64 y1, Uint64 &resolutions,
                     Uint64 &precincts, Uint64 &codeBlocks) {
  resolutions = s.levels + 1;
  precincts = 0;
  codeBlocks = 0;
  for (Uint32 r = 0; r <= s.levels; r++) {
    const Uint32 level = s.levels - r;
    const Uint64 rx0 = ceilShift(x0, level), rx1 = ceilShift(x1, level);
    const Uint64 ry0 = ceilShift(y0, level), ry1 = ceilShift(y1, level);
    const Uint32 px = s.precinctWidth[r], py = s.precinctHeight[r];
    const Uint64 across = rx1 == rx0 ? 0 : ceilShift(rx1, px) - (rx0 >> px);
    const Uint64 down = ry1 == ry0 ? 0 : ceilShift(ry1, py) - (ry0 >> py);
    precincts = add(precincts, mul(across, down));

    // Precincts are whole numbers of code-blocks: the blocks of a band are
    // the cells of its block grid that it touches.
    const Uint32 cw = r == 0 ? px : px - 1, ch = r == 0 ? py : py - 1;
    const Uint32 bw = s.blockWidth < cw ? s.blockWidth : cw, bh = s.blockHeight < ch ? s.blockHeight : ch;
    for (int band = r == 0 ? 0 : 1; band <= (r == 0 ? 0 : 3); band++) {
      Sint64 bx0, bx1, by0, by1;
      if (r == 0) {
        bx0 = static_cast<Sint64>(rx0), bx1 = static_cast<Sint64>(rx1);
        by0 = static_cast<Sint64>(ry0), by1 = static_cast<Sint64>(ry1);
      } else {
        // HL, LH, HH of the level below.
        const Uint32 n = level + 1;
        const Sint64 ox = (band & 1) ? static_cast<Sint64>(1) << (n - 1) : 0;
        const Sint64 oy = (band & 2) ? static_cast<Sint64>(1) << (n - 1) : 0;
        bx0 = ceilShift(static_cast<Sint64>(x0) - ox, n), bx1 = ceilShift(static_cast<Sint64>(x1) - ox, n);
        by0 = ceilShift(static_cast<Sint64>(y0) - oy, n), by1 = ceilShift(static_cast<Sint64>(y1) - oy, n);
      }
      if (bx1 <= bx0 || by1 <= by0) continue;
      const Uint64 columns = static_cast<Uint64>(ceilShift(bx1, bw) - floorShift(bx0, bw));
      const Uint64 rows = static_cast<Uint64>(ceilShift(by1, bh) - floorShift(by0, bh));
      codeBlocks = add(codeBlocks, mul(columns, rows));
    }
  }
}

// The decoded bytes and samples that the size marker declares.
void sizeFigures(const J2KHeaders &h, Uint64 &decodedBytes, Uint64 &samples) {
  decodedBytes = 0;
  samples = 0;
  for (Uint32 c = 0; c < h.components; c++) {
    const Uint8 *info = h.componentInfo + 3 * c;
    const Uint64 width = ceilDiv(h.x1, info[1]) - ceilDiv(h.x0, info[1]);
    const Uint64 height = ceilDiv(h.y1, info[2]) - ceilDiv(h.y0, info[2]);
    const Uint64 plane = mul(width, height);
    samples = add(samples, plane);
    decodedBytes = add(decodedBytes, mul(plane, ((info[0] & 0x7Fu) + 1 + 7) / 8));
  }
}

// Whether count of figure stays within free + bytes / bytesPerUnit and
// most; when not, why names both.
bool within(const char *figure, Uint64 count, Uint64 free, Uint64 bytes, Uint64 bytesPerUnit, Uint64 most,
            std::string &why) {
  Uint64 allowed = add(free, bytes / bytesPerUnit);
  if (allowed > most) allowed = most;
  if (count <= allowed) return true;
  char text[160];
  snprintf(text, sizeof text, "%llu %s for a codestream of %llu bytes (at most %llu)",
           static_cast<unsigned long long>(count), figure, static_cast<unsigned long long>(bytes),
           static_cast<unsigned long long>(allowed));
  why = text;
  return false;
}

bool decodedWithin(Uint64 decodedBytes, Uint64 frameBytes, Uint64 bytes, std::string &why) {
  const Uint64 allowed = add(kDecodedFloor, mul(kDecodedPerByte, bytes));
  const Uint64 decoded = decodedBytes > frameBytes ? decodedBytes : frameBytes;
  if (decoded <= allowed) return true;
  char text[160];
  snprintf(text, sizeof text, "%llu decoded bytes for a codestream of %llu bytes (at most %llu)",
           static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(bytes),
           static_cast<unsigned long long>(allowed));
  why = text;
  return false;
}

// The figures of every tile-component under the styles that may apply to
// it (the main header's and its tile's, the largest of each figure: the
// standard and OpenJPEG need not agree on which one wins).
void styleFigures(const J2KHeaders &h, const Styles &s, J2KFigures &f) {
  const Uint64 across = ceilDiv(h.x1 - h.tileX0, h.tileWidth);
  for (Uint64 t = 0; t < h.tiles; t++) {
    const Uint64 p = t % across, q = t / across;
    const Uint64 tx0 = std::max<Uint64>(h.tileX0 + p * h.tileWidth, h.x0);
    const Uint64 tx1 = std::min<Uint64>(h.tileX0 + (p + 1) * h.tileWidth, h.x1);
    const Uint64 ty0 = std::max<Uint64>(h.tileY0 + q * h.tileHeight, h.y0);
    const Uint64 ty1 = std::min<Uint64>(h.tileY0 + (q + 1) * h.tileHeight, h.y1);
    for (Uint32 c = 0; c < h.components; c++) {
      const Uint8 *info = h.componentInfo + 3 * c;
      const Uint64 x0 = ceilDiv(tx0, info[1]), x1 = ceilDiv(tx1, info[1]);
      const Uint64 y0 = ceilDiv(ty0, info[2]), y1 = ceilDiv(ty1, info[2]);
      const Sint32 candidates[] = {s.cod, s.coc[c], s.tileCod[t], s.tileCoc[t * h.components + c]};
      Uint64 resolutions = 0, precincts = 0, codeBlocks = 0;
      for (Sint32 k : candidates) {
        if (k < 0) continue;
        Uint64 r, p, b;
        addStyleFigures(s.styles[k], x0, x1, y0, y1, r, p, b);
        resolutions = std::max(resolutions, r);
        precincts = std::max(precincts, p);
        codeBlocks = std::max(codeBlocks, b);
      }
      f.resolutions = add(f.resolutions, resolutions);
      f.precincts = add(f.precincts, precincts);
      f.codeBlocks = add(f.codeBlocks, codeBlocks);
    }
  }
}

}  // namespace

J2KVerdict inspectJ2KCodestream(const Uint8 *data, size_t length, bool jp2, Uint64 frameBytes, J2KHeaders &h,
                                J2KFigures &f, std::string &why) {
  h = J2KHeaders();
  f = J2KFigures();
  why.clear();
  const Uint8 *cs = data;
  size_t csLength = length;
  if (!data) {
    why = "no codestream";
    return kJ2KUnreadable;
  }
  if (jp2 && !jp2Codestream(data, length, cs, csLength, h.paletteChannels, why)) return kJ2KUnreadable;

  // SOC, SIZ, Lsiz, Rsiz, Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz, XTOsiz,
  // YTOsiz, Csiz, then Ssiz, XRsiz, YRsiz for each component.
  if (csLength < 42 || be16(cs) != 0xFF4F || be16(cs + 2) != 0xFF51) {
    why = "no image and tile size marker";
    return kJ2KUnreadable;
  }
  const Uint32 sizLength = be16(cs + 4);
  h.x1 = be32(cs + 8), h.y1 = be32(cs + 12), h.x0 = be32(cs + 16), h.y0 = be32(cs + 20);
  h.tileWidth = be32(cs + 24), h.tileHeight = be32(cs + 28), h.tileX0 = be32(cs + 32), h.tileY0 = be32(cs + 36);
  h.components = be16(cs + 40);
  h.componentInfo = cs + 42;
  if (h.components == 0 || sizLength != 38 + 3 * h.components || csLength < 4 + static_cast<size_t>(sizLength)) {
    why = "a size marker of the wrong length";
    return kJ2KUnreadable;
  }
  if (h.x1 <= h.x0 || h.y1 <= h.y0) {
    why = "an empty image";
    return kJ2KUnreadable;
  }
  if (h.tileWidth == 0 || h.tileHeight == 0 || h.tileX0 > h.x0 || h.tileY0 > h.y0 ||
      static_cast<Uint64>(h.tileX0) + h.tileWidth <= h.x0 || static_cast<Uint64>(h.tileY0) + h.tileHeight <= h.y0) {
    why = "an invalid tile grid";
    return kJ2KUnreadable;
  }
  for (Uint32 c = 0; c < h.components; c++) {
    if (h.componentInfo[3 * c + 1] == 0 || h.componentInfo[3 * c + 2] == 0) {
      why = "a component sampling of 0";
      return kJ2KUnreadable;
    }
  }
  h.tiles = ceilDiv(h.x1 - h.tileX0, h.tileWidth) * ceilDiv(h.y1 - h.tileY0, h.tileHeight);
  f.tileComponents = mul(h.tiles, h.components);
  Uint64 samples = 0;
  sizeFigures(h, f.decodedBytes, samples);
  // The codestream's own bytes are at most all of them: what does not fit
  // these is refused before anything is laid out for its tiles.
  if (!decodedWithin(f.decodedBytes, frameBytes, csLength, why) ||
      !within("tile-components", f.tileComponents, kFreeTileComponents, csLength, kBytesPerTileComponent,
              kMostTileComponents, why))
    return kJ2KOutOfProportion;

  // A DICOM fragment pads an odd codestream with one zero byte.
  const size_t end =
      csLength >= 3 && cs[csLength - 1] == 0 && be16(cs + csLength - 3) == kEOC ? csLength - 1 : csLength;
  const size_t tiles = static_cast<size_t>(h.tiles);
  Styles s;
  s.coc.assign(h.components, -1);
  s.tileCod.assign(tiles, -1);
  s.tileCoc.assign(tiles * h.components, -1);
  std::vector<Sint32> mainCod(1, -1);
  const char *unreadable = NULL;

  // The main header: marker segments up to the first start of tile.
  size_t at = 4 + sizLength;
  while (!unreadable && end - at >= 4 && be16(cs + at) != kSOT) {
    const Uint32 marker = be16(cs + at), segment = be16(cs + at + 2);
    if (cs[at] != 0xFF || segment < 2 || segment > end - at - 2) {
      unreadable = "a main header cut short";
    } else if (marker == kCOD || marker == kCOC) {
      unreadable = readStyleSegment(cs + at + 4, segment - 2, marker == kCOC, h.components, s, mainCod, 0, s.coc, 0);
      // Scod, progression, layers, component transform, then the style
      // whose last byte names the wavelet: 1 the reversible one.
      if (!unreadable && marker == kCOD && segment - 2 >= 10)
        h.reversibleComponentTransform = cs[at + 8] == 1 && cs[at + 13] == 1;
    }
    at += 2 + segment;
  }
  s.cod = mainCod[0];
  if (!unreadable && s.cod < 0) unreadable = "no coding style in the main header";

  // The tile-parts, hopping by their lengths: the styles of their headers,
  // how many each tile has and announces, and the end marker after them.
  h.parts.assign(tiles, 0);
  h.announced.assign(tiles, 0);
  while (!unreadable && !h.incomplete && end - at >= 12 && be16(cs + at) == kSOT) {
    const Uint32 tile = be16(cs + at + 4), partLength = be32(cs + at + 6), count = cs[at + 11];
    if (be16(cs + at + 2) != 10 || tile >= tiles) {
      h.incomplete = "a tile-part header out of the tile grid";
      break;
    }
    if (h.parts[tile] < 255) h.parts[tile]++;
    if (count > h.announced[tile]) h.announced[tile] = static_cast<Uint8>(count);
    // Length 0: the last tile-part, up to the end-of-codestream marker.
    if (partLength != 0 && (partLength < 14 || partLength > end - at)) {
      h.incomplete = "a tile-part cut short";
      break;
    }
    const size_t partEnd = partLength == 0 ? end - 2 : at + partLength;
    if (partEnd < at + 14) {
      h.incomplete = "a tile-part cut short";
      break;
    }
    size_t p = at + 12;
    while (!unreadable && partEnd - p >= 2 && be16(cs + p) != kSOD) {
      const Uint32 marker = be16(cs + p), segment = partEnd - p >= 4 ? be16(cs + p + 2) : 0;
      if (cs[p] != 0xFF || segment < 2 || segment > partEnd - p - 2) break;
      if (marker == kCOD || marker == kCOC)
        unreadable = readStyleSegment(cs + p + 4, segment - 2, marker == kCOC, h.components, s, s.tileCod, tile,
                                      s.tileCoc, static_cast<size_t>(tile) * h.components);
      p += 2 + segment;
    }
    if (unreadable) break;
    if (partEnd - p < 2 || be16(cs + p) != kSOD) {
      h.incomplete = "a tile-part cut short";
      break;
    }
    at = partEnd;
    if (partLength == 0) break;
  }
  if (!unreadable && !h.incomplete) {
    if (end - at < 2 || be16(cs + at) != kEOC) {
      h.incomplete = "no end-of-codestream marker after the last tile-part";
    } else {
      for (size_t t = 0; t < tiles && !h.incomplete; t++)
        if (h.parts[t] == 0 || h.parts[t] < h.announced[t]) h.incomplete = "a tile or tile-part missing";
    }
  }
  h.ownBytes = !unreadable && !h.incomplete ? at + 2 : csLength;

  // Whatever styles were read are measured, a codestream that cannot be
  // read to its end included: the repair of a file hands it to other
  // decoders.
  if (s.cod >= 0) styleFigures(h, s, f);
  const Uint64 bytes = h.ownBytes;
  if (!decodedWithin(f.decodedBytes, frameBytes, bytes, why) ||
      !within("tile-components", f.tileComponents, kFreeTileComponents, bytes, kBytesPerTileComponent,
              kMostTileComponents, why) ||
      !within("resolution levels", f.resolutions, kFreeResolutions, bytes, 1, kMostResolutions, why) ||
      !within("precincts", f.precincts, add(kFreePrecincts, f.resolutions), bytes, 1, kMostPrecincts, why) ||
      !within("code-blocks", f.codeBlocks,
              add(add(kFreeCodeBlocks, samples / kSamplesPerFreeCodeBlock),
                  mul(kFreeCodeBlocksPerResolution, f.resolutions)),
              bytes, 1, kMostCodeBlocks, why))
    return kJ2KOutOfProportion;
  if (unreadable) {
    why = unreadable;
    return kJ2KUnreadable;
  }
  return kJ2KInProportion;
}
