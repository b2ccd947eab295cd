#include "pixscrub/rubout.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <algorithm>

#include "dcmtk/dcmimgle/dipixel.h"

namespace {

// A result of the crop arithmetic as a 32-bit integer, truncated toward
// zero. The values come from the cloud: whatever they are, the conversion
// stays defined.
Sint32 truncToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<Sint32>::max();
  if (value <= -2147483648.0) return std::numeric_limits<Sint32>::min();
  return static_cast<Sint32>(value);
}

struct CropField {
  double value = 0.0;
  bool percent = false;
};

CropField cropField(const std::string &text) {
  CropField field;
  field.value = cropFieldValue(text.c_str());
  field.percent = text.find('%') != std::string::npos;
  return field;
}

// A region of one frame's plane, clamped to the frame.
struct Region {
  size_t firstColumn, endColumn, firstRow, endRow;
};

Region clampedRegion(const RubOutStrip &strip, Uint32 width, Uint32 height) {
  Region r;
  r.endColumn = strip.endColumn < width ? strip.endColumn : width;
  r.endRow = strip.endRow < height ? strip.endRow : height;
  r.firstColumn = strip.firstColumn < r.endColumn ? strip.firstColumn : r.endColumn;
  r.firstRow = strip.firstRow < r.endRow ? strip.firstRow : r.endRow;
  return r;
}

// Sets every sample of the region to fill. A plane's sample (row, column)
// lies at plane[(row * width + column) * stride]: stride 1 for a plane of
// its own, the samples per pixel for colour-by-pixel frames. Offsets are
// computed in size_t: a batch of 128 large frames passes 2^32 samples.
template <typename T>
void fillRegion(T *plane, size_t stride, size_t width, const Region &r, T fill) {
  for (size_t row = r.firstRow; row < r.endRow; row++) {
    T *line = plane + row * width * stride;
    if (stride == 1) {
      for (size_t column = r.firstColumn; column < r.endColumn; column++) line[column] = fill;
    } else {
      for (size_t column = r.firstColumn; column < r.endColumn; column++) line[column * stride] = fill;
    }
  }
}

// The row nearest the bottom that holds a sample other than fill, or -1.
template <typename T>
Sint64 lowestContentRow(const T *plane, size_t stride, size_t width, size_t height, T fill) {
  for (size_t row = height; row-- > 0;) {
    const T *line = plane + row * width * stride;
    for (size_t column = width; column-- > 0;)
      if (line[column * stride] != fill) return static_cast<Sint64>(row);
  }
  return -1;
}

template <typename T>
T allBitsSet() {
  return static_cast<T>(~static_cast<T>(0));
}

struct FrameLayout {
  Uint32 width, height;
  unsigned long frames;
  int planes;
};

struct BlankingRules {
  bool monochrome1 = false, bgColour = false, band = false;
  Sint64 bandRows = 0;
};

// The band at the bottom of the plane's content, once the strips are
// blanked: from bandRows rows above its lowest row that holds a sample
// other than fill down to the last row. Empty when it starts below.
template <typename T>
Region bandOf(const T *plane, size_t stride, Uint32 width, Uint32 height, const BlankingRules &rules, T fill) {
  const Sint64 lowest = lowestContentRow(plane, stride, width, height, fill);
  Sint64 start = lowest - 1 - rules.bandRows;
  if (lowest < 0 || start < 0) start = 0;
  RubOutStrip rows;
  rows.firstColumn = 0;
  rows.endColumn = width;
  rows.firstRow = start >= static_cast<Sint64>(height) ? height : static_cast<Uint32>(start);
  rows.endRow = height;
  return clampedRegion(rows, width, height);
}

// Blanks one plane of one frame with fill: the strips, then the band.
template <typename T>
void rubOutPlaneWith(T *plane, size_t stride, Uint32 width, Uint32 height, const RubOutPlan &plan,
                     const BlankingRules &rules, T fill) {
  for (int s = 0; s < kStripCount; s++)
    if (plan.strips[s].active) fillRegion(plane, stride, width, clampedRegion(plan.strips[s], width, height), fill);
  if (!rules.band) return;
  fillRegion(plane, stride, width, bandOf(plane, stride, width, height, rules, fill), fill);
}

// Blanks one plane of one frame: the strips, then the band.
template <typename T>
void rubOutPlane(T *plane, size_t stride, Uint32 width, Uint32 height, const RubOutPlan &plan,
                 const BlankingRules &rules) {
  const T fill = rules.bgColour ? plane[0] : rules.monochrome1 ? allBitsSet<T>() : static_cast<T>(0);
  rubOutPlaneWith(plane, stride, width, height, plan, rules, fill);
}

template <typename T>
void rubOutTyped(void *data, const FrameLayout &layout, const RubOutPlan &plan, const BlankingRules &rules) {
  T *planeBuffers[3] = {NULL, NULL, NULL};
  if (layout.planes == 3) {
    T *const *table = static_cast<T *const *>(data);
    for (int p = 0; p < 3; p++) planeBuffers[p] = table[p];
  } else {
    planeBuffers[0] = static_cast<T *>(data);
  }
  const size_t frameSize = static_cast<size_t>(layout.width) * layout.height;
  for (unsigned long i = 0; i < layout.frames; i++)
    for (int p = 0; p < layout.planes; p++)
      rubOutPlane(planeBuffers[p] + static_cast<size_t>(i) * frameSize, 1, layout.width, layout.height, plan, rules);
}

BlankingRules blankingRules(const RubOutPlan &plan, const OFString &photometric, bool bgColour,
                            const OFString &lastRegion, Uint32 height) {
  BlankingRules rules;
  rules.monochrome1 = photometric == "MONOCHROME1";
  rules.bgColour = bgColour;
  rules.band = plan.strips[kStripBottom].active && !lastRegion.empty();
  rules.bandRows = lastRegionRows(lastRegion, height);
  return rules;
}

// Halved-chroma frames (Y1 Y2 Cb Cr a pair): the luma is blanked as a plane
// of its own, and a marked copy of it (every sample 1, blanked ones 0, with
// the band found in the luma) says which pairs lose their chroma.
void rubOutHalvedChroma(Uint8 *frames, const StoredFrames &layout, const RubOutPlan &plan,
                        const BlankingRules &rules) {
  const size_t width = layout.width, pixels = width * layout.height, frameBytes = pixels * 2;
  std::vector<Uint8> luma(pixels), marks(pixels);
  for (unsigned long i = 0; i < layout.frames; i++) {
    Uint8 *frame = frames + static_cast<size_t>(i) * frameBytes;
    for (size_t p = 0; p < pixels; p++) luma[p] = frame[(p / 2) * 4 + p % 2];
    const Uint8 lumaFill = rules.bgColour ? luma[0] : 0;
    const Uint8 cbFill = rules.bgColour ? frame[2] : 128, crFill = rules.bgColour ? frame[3] : 128;
    // The marks: the strips, then the band where the luma puts it.
    std::fill(marks.begin(), marks.end(), 1);
    BlankingRules strips = rules;
    strips.band = false;
    rubOutPlaneWith<Uint8>(marks.data(), 1, layout.width, layout.height, plan, strips, 0);
    rubOutPlaneWith<Uint8>(luma.data(), 1, layout.width, layout.height, plan, strips, lumaFill);
    if (rules.band) {
      const Region band = bandOf<Uint8>(luma.data(), 1, layout.width, layout.height, rules, lumaFill);
      fillRegion<Uint8>(luma.data(), 1, width, band, lumaFill);
      fillRegion<Uint8>(marks.data(), 1, width, band, 0);
    }
    for (size_t p = 0; p < pixels; p += 2) {
      if (marks[p] != 0 && marks[p + 1] != 0) continue;
      Uint8 *pair = frame + p * 2;
      if (marks[p] == 0) pair[0] = lumaFill;
      if (marks[p + 1] == 0) pair[1] = lumaFill;
      pair[2] = cbFill;
      pair[3] = crFill;
    }
  }
}

}  // namespace

double cropFieldValue(const char *field) {
  const char *p = field;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') p++;
  const char *start = p;
  if (*p == '+' || *p == '-') p++;
  size_t digits = 0;
  while (isdigit(static_cast<unsigned char>(*p))) p++, digits++;
  if (*p == '.') {
    p++;
    while (isdigit(static_cast<unsigned char>(*p))) p++, digits++;
  }
  if (digits == 0) return 0.0;
  if (*p == 'e' || *p == 'E') {
    const char *e = p + 1;
    if (*e == '+' || *e == '-') e++;
    if (isdigit(static_cast<unsigned char>(*e))) {
      while (isdigit(static_cast<unsigned char>(*e))) e++;
      p = e;
    }
  }
  // Only the checked decimal text reaches the conversion; an exponent
  // beyond the range of a double gives an infinity, which saturates later.
  const std::string number(start, p);
  return strtod(number.c_str(), NULL);
}

RubOutPlan parseCropValues(const OFString &cropValues, Uint32 width, Uint32 height) {
  // Fields 1 to 3 end at the first three bars; field 4 at the next bar or
  // the end.
  std::string fields[4];
  const std::string text = cropValues.c_str();
  size_t pos = 0;
  for (int i = 0; i < 4; i++) {
    const size_t bar = text.find('|', pos);
    fields[i] = text.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
    if (bar == std::string::npos) {
      pos = text.size();
    } else {
      pos = bar + 1;
    }
  }
  const CropField x1 = cropField(fields[0]), y1 = cropField(fields[1]);
  const CropField x2 = cropField(fields[2]), y2 = cropField(fields[3]);
  const double W = width, H = height;

  RubOutPlan plan;
  KeptRectangle &kept = plan.kept;
  kept.left = truncToInt32(x1.percent ? x1.value * W * 0.01 + 0.5 : x1.value + 0.5);
  if (static_cast<Uint32>(kept.left) > width) kept.left = 0;
  kept.top = truncToInt32(y1.percent ? y1.value * H * 0.01 + 0.5 : y1.value + 0.5);
  if (static_cast<Uint32>(kept.top) > height) kept.top = truncToInt32(H * 0.1 + 0.5);
  kept.width = static_cast<Uint32>(truncToInt32(x2.percent ? x2.value * W * 0.01 - kept.left : x2.value - kept.left));
  if (kept.width > width) kept.width = width - static_cast<Uint32>(kept.left);
  kept.height = static_cast<Uint32>(truncToInt32(y2.percent ? y2.value * H * 0.01 - kept.top : y2.value - kept.top));
  if (kept.height > height) kept.height = height - static_cast<Uint32>(kept.top);

  const Uint32 left = static_cast<Uint32>(kept.left), top = static_cast<Uint32>(kept.top);
  RubOutStrip &topStrip = plan.strips[kStripTop];
  topStrip = {0, width, 0, top, top > 0};
  RubOutStrip &rightStrip = plan.strips[kStripRight];
  rightStrip = {left + kept.width, width, 0, height, left + kept.width < width - 1};
  RubOutStrip &leftStrip = plan.strips[kStripLeft];
  leftStrip = {0, left, 0, height, left > 0};
  RubOutStrip &bottomStrip = plan.strips[kStripBottom];
  bottomStrip = {0, width, top + kept.height, height, top + kept.height < height - 1};
  return plan;
}

Sint64 lastRegionRows(const OFString &lastRegion, Uint32 height) {
  if (lastRegion.empty()) return 0;
  const char *p = lastRegion.c_str();
  while (*p == ' ' || *p == '\t') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  Sint64 n = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    n = n * 10 + (*p - '0');
    if (n > 2147483648LL) n = 2147483648LL;
  }
  if (negative) n = -n;
  if (n > 2147483647LL) n = 2147483647LL;
  if (lastRegion.find('%') == OFString_npos) return n;
  // The product is taken as an unsigned 32-bit number.
  const Uint32 product = static_cast<Uint32>(static_cast<Uint32>(static_cast<Sint32>(n)) * height);
  return static_cast<Sint64>(static_cast<double>(product) * 0.01 + 0.5);
}

bool rubOutFrames(DicomImage &work, const RubOutPlan &plan, const OFString &photometric, bool bgColour,
                  const OFString &lastRegion) {
  const DiPixel *pixel = work.getInterData();
  if (pixel == NULL || pixel->getData() == NULL) return false;
  FrameLayout layout;
  layout.width = static_cast<Uint32>(work.getWidth());
  layout.height = static_cast<Uint32>(work.getHeight());
  layout.frames = work.getFrameCount();
  layout.planes = pixel->getPlanes();
  if (layout.planes != 1 && layout.planes != 3) return false;
  // Never touch a sample outside the buffer the toolkit made.
  const unsigned long long needed =
      static_cast<unsigned long long>(layout.width) * layout.height * layout.frames;
  if (layout.width == 0 || layout.height == 0 || pixel->getCount() < needed) return false;

  const BlankingRules rules = blankingRules(plan, photometric, bgColour, lastRegion, layout.height);
  void *data = const_cast<void *>(pixel->getData());
  switch (pixel->getRepresentation()) {
    case EPR_Uint8:
      rubOutTyped<Uint8>(data, layout, plan, rules);
      break;
    case EPR_Sint8:
      rubOutTyped<Sint8>(data, layout, plan, rules);
      break;
    case EPR_Uint16:
      rubOutTyped<Uint16>(data, layout, plan, rules);
      break;
    case EPR_Sint16:
      rubOutTyped<Sint16>(data, layout, plan, rules);
      break;
    case EPR_Uint32:
      rubOutTyped<Uint32>(data, layout, plan, rules);
      break;
    case EPR_Sint32:
      rubOutTyped<Sint32>(data, layout, plan, rules);
      break;
    default:
      return false;
  }
  return true;
}

void rubOutWideFrames(void *frames, size_t sampleBytes, Uint32 width, Uint32 height, unsigned long count,
                      const RubOutPlan &plan, const OFString &lastRegion) {
  const BlankingRules rules = blankingRules(plan, "", false, lastRegion, height);
  const size_t pixels = static_cast<size_t>(width) * height;
  for (unsigned long i = 0; i < count; i++) {
    if (sampleBytes == 8)
      rubOutPlaneWith<Uint64>(static_cast<Uint64 *>(frames) + i * pixels, 1, width, height, plan, rules, 0);
    else
      rubOutPlaneWith<Uint32>(static_cast<Uint32 *>(frames) + i * pixels, 1, width, height, plan, rules, 0);
  }
}

size_t storedFrameBytes(const StoredFrames &layout) {
  const size_t pixels = static_cast<size_t>(layout.width) * layout.height;
  return layout.chromaHalved ? pixels * 2 : pixels * layout.samples;
}

void rubOutStoredFrames(Uint8 *frames, const StoredFrames &layout, const RubOutPlan &plan,
                        const OFString &photometric, bool bgColour, const OFString &lastRegion) {
  const BlankingRules rules = blankingRules(plan, photometric, bgColour, lastRegion, layout.height);
  const size_t pixels = static_cast<size_t>(layout.width) * layout.height;
  const size_t frameBytes = storedFrameBytes(layout);
  if (layout.chromaHalved) {
    if (layout.width % 2 != 0) return;
    rubOutHalvedChroma(frames, layout, plan, rules);
    return;
  }
  for (unsigned long i = 0; i < layout.frames; i++) {
    Uint8 *frame = frames + static_cast<size_t>(i) * frameBytes;
    for (Uint16 p = 0; p < layout.samples; p++) {
      if (layout.colourByPlane)
        rubOutPlane(frame + p * pixels, 1, layout.width, layout.height, plan, rules);
      else
        rubOutPlane(frame + p, layout.samples, layout.width, layout.height, plan, rules);
    }
  }
}
