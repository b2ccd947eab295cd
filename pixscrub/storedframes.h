// Frames taken from the loaded file without the toolkit's image. For the
// common layouts of ultrasound cines (8-bit unsigned grey or RGB, nothing
// that maps one sample value to another) the image gives every sample back
// as it was stored or decoded: reading (or decoding), blanking and writing
// such frames needs no intermediate image, which costs two conversions and
// two more copies of every batch.
#pragma once

#include <memory>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcfcache.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "pixscrub/rubout.h"

// The frames of a loaded data set, one after the other, as 8-bit samples.
class FrameSource {
 public:
  explicit FrameSource(const StoredFrames &layout);
  virtual ~FrameSource() {}

  // Frames first to first + count - 1 (counting from 1) into frames,
  // which holds count x frameBytes() bytes.
  virtual bool read(Sint32 first, Sint32 count, Uint8 *frames) = 0;

  size_t frameBytes() const { return frameBytes_; }
  const StoredFrames &layout() const { return layout_; }

 private:
  StoredFrames layout_;
  size_t frameBytes_;
};

// The source of the frames of dataset, as loaded, when their samples come
// out of the image path unchanged: native little-endian frames read as
// stored, or encapsulated frames decoded by the toolkit's codecs. NULL for
// any other layout. Native halved chroma (YBR_FULL_422), which the image
// path would write back as full RGB, is read as stored too: such frames
// are blanked only here.
std::unique_ptr<FrameSource> frameSourceFor(DcmDataset &dataset, Sint32 frames);
