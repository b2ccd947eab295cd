// The rub-out of burned-in regions: everything outside a kept rectangle,
// and optionally a band at the bottom of the image content, is overwritten
// with one fill value in every frame, without changing the image's size.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmimgle/dcmimage.h"
#include "dcmtk/ofstd/ofstring.h"

// The rectangle that a crop keeps, in the toolkit's clip-region
// convention: columns left to left+width-1, rows top to top+height-1.
struct KeptRectangle {
  Sint32 left = 0, top = 0;
  Uint32 width = 0, height = 0;
};

// One region to blank: columns firstColumn up to endColumn and rows
// firstRow up to endRow, the end values excluded.
struct RubOutStrip {
  Uint32 firstColumn = 0, endColumn = 0, firstRow = 0, endRow = 0;
  bool active = false;
};

// The four strips of a run, in the order in which they are blanked.
enum { kStripTop, kStripRight, kStripLeft, kStripBottom, kStripCount };

struct RubOutPlan {
  KeptRectangle kept;
  RubOutStrip strips[kStripCount];
};

// The decimal number at the start of a crop field: leading blanks, an
// optional sign, digits, an optional fraction and exponent. Nothing else
// counts as a number ("inf", "nan", hexadecimal): a field without a
// decimal number at its start gives 0. A value beyond the range of a
// double saturates.
double cropFieldValue(const char *field);

// Parses the crop values text x1|y1|x2|y2 (fields after the fourth are not
// read; a field with a '%' is a percentage of width or height) against an
// image of width x height, and computes the four strips. Results that do
// not fit a 32-bit integer saturate before they are truncated.
RubOutPlan parseCropValues(const OFString &cropValues, Uint32 width, Uint32 height);

// The height n of the last-region band for an image of height rows: the
// text's leading integer (saturated to 32 bits), or n percent of the rows
// when the text holds a '%'. 0 for an empty text.
Sint64 lastRegionRows(const OFString &lastRegion, Uint32 height);

// Blanks the frames of the batch image's intermediate pixel data in place.
// photometric is the input's Photometric Interpretation; with bgColour
// each frame and plane is filled with its own first sample. Returns false
// when the image holds no intermediate data of the expected size.
bool rubOutFrames(DicomImage &work, const RubOutPlan &plan, const OFString &photometric, bool bgColour,
                  const OFString &lastRegion);

// The same blanking on frames of one wide sample a pixel, as Float Pixel
// Data (32-bit) and Double Float Pixel Data (64-bit) hold them: frames
// holds width x height x count samples of sampleBytes (4 or 8). A blanked
// sample becomes all zero bits, the value 0.0, whatever the photometric
// interpretation or --bg-color; the band ends where a frame holds another
// sample.
void rubOutWideFrames(void *frames, size_t sampleBytes, Uint32 width, Uint32 height, unsigned long count,
                      const RubOutPlan &plan, const OFString &lastRegion);

// Frames of 8-bit samples as a native file stores them, one after the
// other: each frame colour-by-pixel, or colour-by-plane, or with halved
// chroma (YBR_FULL_422: each pair of pixels stored as Y1 Y2 Cb Cr).
struct StoredFrames {
  Uint32 width = 0, height = 0;
  unsigned long frames = 0;
  Uint16 samples = 1;
  bool colourByPlane = false;
  bool chromaHalved = false;  // samples is 3, width even
};

// The bytes of one stored frame of the layout.
size_t storedFrameBytes(const StoredFrames &layout);

// The same blanking as rubOutFrames, on stored frames: frames must hold
// storedFrameBytes(layout) x frames bytes. With halved chroma a blanked
// pixel gets the luma fill (0, or the frame's first luma with bgColour)
// and its pair the chroma fill (128 128, grey, or the frame's first pair's
// chroma): a pair split by a region's edge loses its colour in both
// pixels, as the shared chroma would otherwise carry the blanked one's.
void rubOutStoredFrames(Uint8 *frames, const StoredFrames &layout, const RubOutPlan &plan,
                        const OFString &photometric, bool bgColour, const OFString &lastRegion);
