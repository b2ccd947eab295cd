// The OpenJPEG glue's decoding over arbitrary codestreams (they come from
// the network inside DICOM files). Each input is decoded into the frame
// its own size marker declares (when that frame is small), into the same
// frame one byte short, and into a frame of another size: a decode either
// fills exactly its buffer or fails without writing to it, and never
// touches a byte beyond it.
#include <string.h>

#include <vector>

#include "fuzz_util.h"
#include "jpeg2000/OPJSupport.h"

namespace {

const size_t kCanary = 32;
const size_t kLargestFrame = 1 << 20;

unsigned be16(const uint8_t *p) { return p[0] << 8 | p[1]; }
unsigned long be32(const uint8_t *p) { return (unsigned long)be16(p) << 16 | be16(p + 2); }

// The frame that the first image and tile size marker declares; false
// when there is none or the frame is not small.
bool declaredFrame(const uint8_t *data, size_t size, J2KFrameGeometry &g) {
  static const uint8_t siz[4] = {0xFF, 0x4F, 0xFF, 0x51};
  const uint8_t *at = static_cast<const uint8_t *>(memmem(data, size < 512 ? size : 512, siz, sizeof siz));
  if (!at || data + size - at < 45) return false;
  const unsigned long x1 = be32(at + 8), y1 = be32(at + 12), x0 = be32(at + 16), y0 = be32(at + 20);
  if (x1 <= x0 || y1 <= y0 || x1 - x0 > 0xFFFF || y1 - y0 > 0xFFFF) return false;
  g.columns = static_cast<Uint16>(x1 - x0);
  g.rows = static_cast<Uint16>(y1 - y0);
  g.samplesPerPixel = static_cast<Uint16>(be16(at + 40));
  g.bytesPerSample = (at[42] & 0x7F) >= 8 ? 2 : 1;
  return g.samplesPerPixel > 0 && size_t(g.rows) * g.columns * g.samplesPerPixel * g.bytesPerSample <= kLargestFrame;
}

void decodeInto(const J2KFrameGeometry &g, size_t bufferSize, const uint8_t *data, size_t size) {
  std::vector<Uint8> buffer(bufferSize + kCanary, 0xA5);
  size_t written = 12345;
  OFBool rgb = OFTrue;
  const Uint8 *out = OPJSupport::decompress(buffer.data(), bufferSize, g, data, size, &written, &rgb);
  const size_t frame = size_t(g.rows) * g.columns * g.samplesPerPixel * g.bytesPerSample;
  for (size_t i = out ? bufferSize : 0; i < buffer.size(); i++) FUZZ_CHECK(buffer[i] == 0xA5);
  if (out) {
    FUZZ_CHECK(out == buffer.data() && bufferSize == frame && written == frame);
    FUZZ_CHECK(!rgb || g.samplesPerPixel == 3);
  } else {
    FUZZ_CHECK(written == 0 && !rgb);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return -1;
  J2KFrameGeometry g;
  if (declaredFrame(data, size, g)) {
    const size_t frame = size_t(g.rows) * g.columns * g.samplesPerPixel * g.bytesPerSample;
    decodeInto(g, frame, data, size);
    if (frame > 0) decodeInto(g, frame - 1, data, size);
  }
  const J2KFrameGeometry other = {16, 16, 1, 1};
  decodeInto(other, 256, data, size);
  return 0;
}
