// The headers of a JPEG 2000 codestream, read before OpenJPEG reads them,
// and the measure of what OpenJPEG would set up for it.
//
// OpenJPEG allocates its coding state from the headers alone: for every
// tile and component, every resolution level, every precinct and every
// code-block that the size marker and the coding styles declare, and a
// 32-bit plane for every sample, before it reads a single packet. A few
// bytes can declare millions of code-blocks. Each of these figures is
// allowed in proportion to the codestream's own bytes (its start marker up
// to its end marker), beyond a floor that real images of any size stay
// under, and never beyond an absolute bound:
//
//   decoded bytes    64 MiB + 1024 a byte (the frame's, and what the size
//                    marker declares): far beyond what compression reaches
//   tile-components  1024 + 1 per 4 bytes, at most 65536: each tile needs a
//                    tile-part header and each tile-component a packet
//   resolution levels (over all tile-components) 4096 + 1 a byte, at most
//                    2^20: each level needs a packet of at least one byte
//   precincts        one per resolution level, 4096 more and 1 a byte, at
//                    most 2^19: each precinct needs a packet of at least
//                    one byte in every layer
//   code-blocks      one per 256 samples and three per resolution level
//                    (what blocks of 16 x 16 make, their edges included),
//                    4096 more and 1 a byte, at most 2^20: a code-block
//                    that holds nothing costs no byte, so a blank image of
//                    blocks of 16 x 16 or larger passes; smaller blocks
//                    must carry bytes
//
// OpenJPEG keeps about 400 bytes per code-block and per precinct and band:
// the free code-blocks cost less than the 4 bytes per sample of its sample
// planes, and beyond them a codestream pays in bytes for what it asks.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctypes.h"

// A coding style (COD, or COC for one component): what makes the
// resolution levels, precincts and code-blocks of a tile-component.
struct J2KCodingStyle {
  Uint32 levels = 0;                       // decomposition levels, at most 32
  Uint32 blockWidth = 0, blockHeight = 0;  // code-block size exponents
  Uint8 precinctWidth[33] = {}, precinctHeight[33] = {};  // exponents, per resolution level
};

// What the headers say, as far as they could be read.
struct J2KHeaders {
  // The image and tile size marker.
  Uint32 x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  Uint32 tileWidth = 0, tileHeight = 0, tileX0 = 0, tileY0 = 0;
  Uint32 components = 0;
  const Uint8 *componentInfo = NULL;  // Ssiz, XRsiz, YRsiz of each component
  Uint64 tiles = 0;

  // The tile-parts: how many each tile has and the most it announces.
  std::vector<Uint8> parts, announced;
  // Why tile-parts or the end marker are missing; NULL when all are there.
  const char *incomplete = NULL;
  // The codestream's own bytes: from its start marker up to and including
  // its end marker, or every byte given when no end marker was reached.
  Uint64 ownBytes = 0;

  // JP2 files: the most channels that a palette box makes.
  unsigned paletteChannels = 0;

  // The main header's coding style asks for the reversible component
  // transform (components 0 to 2 hold YBR_RCT).
  bool reversibleComponentTransform = false;
};

// What OpenJPEG would set up for a codestream.
struct J2KFigures {
  Uint64 decodedBytes = 0;  // as the size marker declares
  Uint64 tileComponents = 0, resolutions = 0, precincts = 0, codeBlocks = 0;
};

enum J2KVerdict {
  kJ2KInProportion,
  // The headers ask for more than the codestream's bytes can hold.
  kJ2KOutOfProportion,
  // The headers cannot be read (cut short, a value OpenJPEG refuses):
  // nothing can be measured, and the codestream cannot be decoded.
  kJ2KUnreadable,
};

// Reads the headers of the codestream in data (a J2K codestream, or a JP2
// file whose first codestream box holds it) and measures them. frameBytes
// is the size of the frame that the codestream is to fill (0 when none is
// known); it is held to the same proportion as what the size marker
// declares. why says what is out of proportion or unreadable.
J2KVerdict inspectJ2KCodestream(const Uint8 *data, size_t length, bool jp2, Uint64 frameBytes, J2KHeaders &headers,
                                J2KFigures &figures, std::string &why);
