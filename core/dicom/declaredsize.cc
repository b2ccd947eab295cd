#include "core/dicom/declaredsize.h"

#include <cstdio>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcxfer.h"

namespace {

struct Geometry {
  Uint16 rows = 0, columns = 0, samples = 1, bits = 0;
  unsigned long long frames = 1;
  DcmElement *pixelData = NULL;
};

// false when the data set declares no image: nothing is allocated for one.
bool geometryOf(DcmDataset &dataset, Geometry &g) {
  if (dataset.findAndGetElement(DCM_PixelData, g.pixelData, OFFalse).bad() || g.pixelData == NULL ||
      dataset.findAndGetUint16(DCM_Rows, g.rows).bad() || dataset.findAndGetUint16(DCM_Columns, g.columns).bad() ||
      dataset.findAndGetUint16(DCM_BitsAllocated, g.bits).bad())
    return false;
  if (dataset.findAndGetUint16(DCM_SamplesPerPixel, g.samples).bad()) g.samples = 1;
  g.frames = static_cast<unsigned long long>(frameCountOf(dataset));
  return true;
}

// At most 2^16 * 2^16 * 2^16 * 2^13 bytes a frame: no overflow.
unsigned long long frameBytesOf(const Geometry &g) {
  return static_cast<unsigned long long>(g.rows) * g.columns * g.samples *
         ((static_cast<unsigned long long>(g.bits) + 7) / 8);
}

}  // namespace

Sint32 frameCountOf(DcmDataset &dataset) {
  Sint32 frames = 0;
  if (dataset.findAndGetSint32(DCM_NumberOfFrames, frames, 0, OFFalse).bad() || frames < 1) return 1;
  return frames;
}

unsigned long long declaredImageBytes(DcmDataset &dataset) {
  Geometry g;
  if (!geometryOf(dataset, g)) return 0;
  // Below 2^61 a frame and 2^31 frames: saturate rather than wrap.
  const unsigned long long frameBytes = frameBytesOf(g);
  return frameBytes > ~0ULL / g.frames ? ~0ULL : frameBytes * g.frames;
}

bool declaredSizeFits(DcmDataset &dataset, unsigned long long fileBytes, OFString &problem) {
  Geometry g;
  if (!geometryOf(dataset, g)) return true;  // no size declared: the image cannot be made
  const unsigned long long frames = g.frames, frameBytes = frameBytesOf(g);
  char text[200];

  DcmPixelData *pixel = g.pixelData->ident() == EVR_PixelData ? OFstatic_cast(DcmPixelData *, g.pixelData) : NULL;
  DcmPixelSequence *sequence = NULL;
  if (pixel != NULL) {
    E_TransferSyntax xfer = EXS_Unknown;
    const DcmRepresentationParameter *param = NULL;
    pixel->getOriginalRepresentationKey(xfer, param);
    if (DcmXfer(xfer).isEncapsulated()) pixel->getEncapsulatedRepresentation(xfer, param, sequence);
  }
  if (sequence == NULL) {
    // Native: rows x columns x samples x bits x frames is what the pixel
    // data must hold. (More is what the toolkit ignores.)
    // Native halved chroma stores a pair of pixels in four samples.
    OFString photometric;
    dataset.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    const bool halved = g.samples == 3 && (photometric == "YBR_FULL_422" || photometric == "YBR_PARTIAL_422");
    const unsigned long long carried = g.pixelData->getLengthField();
    const unsigned long long limit = ~0ULL / frames;
    const unsigned long long bitsPerFrame =
        static_cast<unsigned long long>(g.rows) * g.columns * (halved ? 2 : g.samples) * g.bits;
    if (bitsPerFrame > limit || (bitsPerFrame * frames + 7) / 8 > carried) {
      snprintf(text, sizeof text, "%u x %u x %u samples of %u bits in %llu frames do not fit %llu bytes of pixel data",
               g.rows, g.columns, g.samples, g.bits, frames, carried);
      problem = text;
      return false;
    }
    return true;
  }
  // Encapsulated: every frame has a fragment of its own, and the decoded
  // image stays within what its fragments can hold compressed. Bytes of
  // the file outside the fragments (padding, other values) count for
  // nothing; a length field beyond the file counts for no more than the
  // file.
  const unsigned long fragments = sequence->card();
  if (frames + 1 > fragments) {
    snprintf(text, sizeof text, "%llu frames declared, the pixel data hold %lu fragments", frames,
             fragments > 0 ? fragments - 1 : 0UL);
    problem = text;
    return false;
  }
  unsigned long long fragmentBytes = 0;
  for (unsigned long i = 1; i < fragments && fragmentBytes < fileBytes; ++i) {
    DcmPixelItem *item = NULL;
    if (sequence->getItem(item, i).good() && item != NULL) fragmentBytes += item->getLengthField();
  }
  if (fragmentBytes > fileBytes) fragmentBytes = fileBytes;
  const unsigned long long cap = kDecodedFloorBytes + kDecodedPerFileByte * fragmentBytes;
  if (frameBytes > cap / frames) {
    snprintf(text, sizeof text,
             "%u x %u x %u samples of %u bits in %llu frames are more than %llu bytes of fragments hold", g.rows,
             g.columns, g.samples, g.bits, frames, fragmentBytes);
    problem = text;
    return false;
  }
  return true;
}
