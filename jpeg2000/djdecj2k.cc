/*
 * Decodes the JPEG 2000 pixel data of DICOM data sets into uncompressed frames and checks
 * codestreams before they are decoded. Each frame's items are found from a non-empty offset table,
 * from a caller's hint, or by probing item heads for a signature; FrameCodestream then joins them
 * into one buffer for a DJDecompressJP2k. decode handles the whole pixel data one frame after
 * another and rewrites the Image Pixel attributes, while decodeOneFrame and j2kDecodeFrames decode
 * single frames or batches, the latter on threads after reading codestreams in order on the
 * calling thread. Every failed frame updates two process-wide atomic counters.
 */
#include "jpeg2000/djdecj2k.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcerror.h"
#include "dcmtk/dcmdata/dcitem.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmdata/dcswap.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmdata/dcvrpobw.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "jpeg2000/OPJSupport.h"
#include "jpeg2000/codestream.h"
#include "jpeg2000/djencj2k.h"
#include "jpeg2000/djframej2k.h"

namespace {

// The largest value a pixel data element can hold.
const Uint64 kMaxPixelDataLength = 0xFFFFFFFEu;

// Every failure to find fragments carries the same condition code; only the text after the colon
// differs.
OFCondition fragmentError(const char *why) {
  OFString text = "Cannot determine the fragments of a JPEG 2000 frame: ";
  text += why;
  return makeOFCondition(OFM_dcmdata, EC_CODE_CannotDetermineStartFragment, OF_error, text.c_str());
}

// Reads a little-endian value whatever the host's order: bytes 0x10 0 0 0 give 16.
Uint32 le32(const Uint8 *p) {
  return static_cast<Uint32>(p[0]) | static_cast<Uint32>(p[1]) << 8 | static_cast<Uint32>(p[2]) << 16 |
         static_cast<Uint32>(p[3]) << 24;
}

// Walks the items from 1, keeping position, the byte offset of each item's tag from the first
// fragment's. Where the next offset equals position, a frame starts at that item and the previous
// frame ends there; the last frame runs to the end of the sequence. Example: offsets 0 and 1008,
// item 1 of length 1000: frame 0 starts at item 1, position becomes 8 + 1000 = 1008, so frame 1 is
// {2, items} and frame 0 is {1, 2}.
OFCondition rangesFromOffsetTable(DcmPixelSequence *pixSeq, DcmPixelItem *table, Uint32 frames,
                                  OFVector<J2KFragmentRange> &ranges) {
  const unsigned long items = pixSeq->card();
  // One 4-byte offset per frame, no more and no fewer; the product is taken in 64 bits so a large
  // frame count cannot wrap.
  if (table->getLength() != 4 * static_cast<Uint64>(frames))
    return fragmentError("basic offset table has wrong size");
  Uint8 *raw = NULL;
  if (table->getUint8Array(raw).bad() || !raw) return fragmentError("basic offset table unreadable");
  OFVector<Uint32> offsets(frames);
  for (Uint32 f = 0; f < frames; f++) offsets[f] = le32(raw + 4 * f);

  // Offsets count from the first fragment's item tag; an item takes its
  // 8 header bytes and its value.
  Uint64 position = 0;
  Uint32 frame = 0;
  for (unsigned long i = 1; i < items && frame < frames; i++) {
    // An offset behind position points inside an item or does not increase; a repeated offset ends
    // here too, since position has grown by at least 8. The frames left then fail below.
    if (offsets[frame] < position) break;
    if (offsets[frame] == position) {
      // ranges is not empty here, because frame > 0 means a range was pushed.
      if (frame > 0) ranges.back().end = static_cast<Uint32>(i);
      J2KFragmentRange range = {static_cast<Uint32>(i), static_cast<Uint32>(items)};
      ranges.push_back(range);
      frame++;
    }
    DcmPixelItem *item = NULL;
    OFCondition result = pixSeq->getItem(item, i);
    if (result.bad()) return result;
    position += 8 + static_cast<Uint64>(item->getLength());
  }
  // A partial list is cleared so a caller never sees some frames' ranges beside a failure.
  if (frame < frames) {
    ranges.clear();
    return fragmentError("basic offset table names no fragment start for a frame");
  }
  return EC_Normal;
}

// A fragment that begins a codestream or a JP2 file.
bool beginsCodestream(DcmPixelItem *item) {
  Uint8 head[12];
  // Only the first 12 bytes are read, so an item shorter than that never counts as beginning a
  // codestream.
  if (item->getLength() < sizeof head) return false;
  if (item->getPartialValue(head, 0, sizeof head).bad()) return false;
  return OPJSupport::probe(head, sizeof head) != OPJSupport::kUnrecognised;
}

// The fragment range of frame frameNo when the caller's hint, the item
// where that frame begins, fits a pixel sequence without offset table: the
// item begins a codestream, leaves room for the frames before and after it,
// and the range runs to the next item that begins a codestream, as the full
// search gives it. Reads the heads of this frame's items and the next
// frame's first one instead of every item's. False when the hint does not
// fit: the full search decides then.
bool rangeFromHint(DcmPixelSequence *pixSeq, Uint32 frames, Uint32 frameNo, Uint32 hint,
                   J2KFragmentRange &range) {
  // A single frame is never hinted: the full search then takes every fragment without reading any
  // heads.
  if (!pixSeq || hint == 0 || frames < 2 || frameNo >= frames) return false;
  const unsigned long items = pixSeq->card();
  // Item indices must fit a Uint32, and the hint must name an existing item.
  if (items > 0xFFFFFFFFu || hint >= items) return false;
  // Every frame holds at least one item, the offset table comes first.
  if (hint < frameNo + 1 || items - hint < frames - frameNo) return false;
  DcmPixelItem *item = NULL;
  // A non-empty offset table decides alone, so a hint is taken only when the table is empty.
  if (pixSeq->getItem(item, 0).bad() || item->getLength() > 0) return false;
  if (pixSeq->getItem(item, hint).bad() || !beginsCodestream(item)) return false;
  // The range ends at the next item with a signature, or at the end of the sequence; a failing
  // item read rejects the hint.
  Uint32 end = hint + 1;
  for (; end < items; end++) {
    if (pixSeq->getItem(item, end).bad()) return false;
    if (beginsCodestream(item)) break;
  }
  range.first = hint;
  range.end = end;
  return true;
}

// The Image Pixel attributes that decoding reads.
struct PixelModule {
  // All zero until readPixelModule fills them; planarConfiguration stays 0 when it is not read.
  Uint16 samplesPerPixel = 0, rows = 0, columns = 0;
  Uint16 bitsAllocated = 0, bitsStored = 0, highBit = 0, pixelRepresentation = 0;
  Uint16 planarConfiguration = 0;
  // Stays 1 when Number of Frames is missing or not above 1.
  Uint32 frames = 1;
  OFString photometric;
  EP_Interpretation colorModel = EPI_Unknown;

  OFBool isYBR() const {
    return colorModel == EPI_YBR_Full || colorModel == EPI_YBR_Full_422 || colorModel == EPI_YBR_Partial_422;
  }
  J2KFrameGeometry geometry() const {
    // Bytes per sample is Bits Allocated / 8, which readPixelModule limits to 1 or 2.
    J2KFrameGeometry g = {rows, columns, samplesPerPixel, static_cast<Uint16>(bitsAllocated / 8)};
    return g;
  }
  Uint64 frameSize() const {
    // Computed in 64 bits: 16-bit samples, 512 x 512, 3 samples give 2 * 512 * 512 * 3 = 1572864
    // bytes.
    return static_cast<Uint64>(bitsAllocated / 8) * rows * columns * samplesPerPixel;
  }
};

// Stops at the first attribute that is missing or unreadable and returns its condition; the
// attributes after it keep their defaults.
OFCondition readPixelModule(DcmItem *item, bool withPlanarConfiguration, PixelModule &m) {
  OFCondition result = item->findAndGetUint16(DCM_SamplesPerPixel, m.samplesPerPixel);
  if (result.good()) result = item->findAndGetUint16(DCM_Rows, m.rows);
  if (result.good()) result = item->findAndGetUint16(DCM_Columns, m.columns);
  if (result.good()) result = item->findAndGetUint16(DCM_BitsAllocated, m.bitsAllocated);
  if (result.good()) result = item->findAndGetUint16(DCM_BitsStored, m.bitsStored);
  if (result.good()) result = item->findAndGetUint16(DCM_HighBit, m.highBit);
  if (result.good()) result = item->findAndGetUint16(DCM_PixelRepresentation, m.pixelRepresentation);
  // Planar Configuration is required only for more than one sample per pixel and only when asked
  // for; decode reads it itself and tolerates its absence.
  if (result.good() && withPlanarConfiguration && m.samplesPerPixel > 1)
    result = item->findAndGetUint16(DCM_PlanarConfiguration, m.planarConfiguration);
  if (result.bad()) return result;

  Sint32 frames = 1;
  if (item->findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames > 1) m.frames = static_cast<Uint32>(frames);
  // The result is not checked: a missing Photometric Interpretation leaves photometric empty.
  item->findAndGetOFString(DCM_PhotometricInterpretation, m.photometric);
  m.colorModel = DcmJpegHelper::getPhotometricInterpretation(item);

  // The codestream holds the samples at the width of Bits Allocated; any
  // other width would be cut or padded into a frame of the wrong layout.
  if (m.bitsAllocated != 8 && m.bitsAllocated != 16) return EC_CannotChangeRepresentation;
  return EC_Normal;
}

// The codestream of one frame: its only fragment as it is, or the
// non-empty fragments of its range joined.
class FrameCodestream {
 public:
  // data points either into the first item's value, owned by the pixel sequence, or into joined,
  // owned here; it stays valid only until the next load, the object's end, or the items being
  // compacted.
  FrameCodestream() : data(NULL), length(0), joined(NULL) {}
  ~FrameCodestream() { delete[] joined; }

  // A FrameCodestream can be loaded again: the previous joined buffer is freed first, as decode
  // does for each frame with one object.
  OFCondition load(DcmPixelSequence *pixSeq, const J2KFragmentRange &range) {
    delete[] joined;
    joined = NULL;
    DcmPixelItem *item = NULL;
    OFCondition result = pixSeq->getItem(item, range.first);
    if (result.bad()) return result;
    Uint8 *first = NULL;
    result = item->getUint8Array(first);
    if (result.bad()) return result;
    // An empty or missing first fragment is corrupt data, since it must begin the codestream.
    if (!first || item->getLength() == 0) return EC_CorruptedData;
    data = first;
    length = item->getLength();
    // A single-item range is used where it lies, without a copy.
    if (range.end - range.first == 1) return EC_Normal;

    // Each fragment is loaded before it is counted: loading may change the
    // length that an item reports (an odd length is padded, say).
    Uint64 total = 0;
    // Fragments that fail to load are skipped here and in the copy below, so they add no bytes.
    for (Uint32 i = range.first; i < range.end; i++) {
      Uint8 *fragment = NULL;
      if (pixSeq->getItem(item, i).good() && item->getUint8Array(fragment).good() && fragment)
        total += item->getLength();
    }
    // The joined length must fit the Uint32 length field.
    if (total > 0xFFFFFFFFu) return EC_TooManyBytesRequested;
    joined = new (std::nothrow) Uint8[total];
    if (!joined) return EC_MemoryExhausted;
    Uint32 at = 0;
    for (Uint32 i = range.first; i < range.end; i++) {
      Uint8 *fragment = NULL;
      if (pixSeq->getItem(item, i).bad() || item->getUint8Array(fragment).bad() || !fragment) continue;
      // The copy never passes total, even if an item reports more bytes now than when counted;
      // length is the bytes actually copied.
      const Uint64 room = total - at;
      const Uint32 n = item->getLength() < room ? item->getLength() : static_cast<Uint32>(room);
      memcpy(joined + at, fragment, n);
      at += n;
    }
    data = joined;
    length = at;
    return EC_Normal;
  }

  Uint8 *data;
  Uint32 length;

 private:
  FrameCodestream(const FrameCodestream &);
  FrameCodestream &operator=(const FrameCodestream &);
  Uint8 *joined;
};

// Rearranges one frame of three samples per pixel from colour-by-pixel to
// colour-by-plane.
OFCondition toColorByPlane(Uint8 *frame, size_t pixels, size_t bytesPerSample) {
  // Scratch space for rearrangeJ2KFrame; a zero-pixel frame still gets a one-byte buffer so the
  // allocation has non-zero size.
  const size_t size = 3 * pixels * bytesPerSample;
  Uint8 *copy = new (std::nothrow) Uint8[size ? size : 1];
  if (!copy) return EC_MemoryExhausted;
  rearrangeJ2KFrame(frame, copy, pixels, 3, bytesPerSample, OFTrue);
  delete[] copy;
  return EC_Normal;
}

// Whether decoded colour frames go colour-by-plane by default: the
// Hardcopy Color Image always, the 1996 Ultrasound images in YBR_FULL.
OFBool requiresColorByPlane(const char *sopClassUID, EP_Interpretation colorModel) {
  // Without a SOP Class UID, colour-by-pixel is used.
  if (!sopClassUID) return OFFalse;
  const OFString sopClass(sopClassUID);
  if (sopClass == UID_RETIRED_HardcopyColorImageStorage) return OFTrue;
  return colorModel == EPI_YBR_Full &&
         (sopClass == UID_UltrasoundMultiframeImageStorage || sopClass == UID_UltrasoundImageStorage);
}

void warnAboutBitsStored(const PixelModule &m, const DJCodecParameter *djcp) {
  // Warns only for YBR models, only when Bits Stored is below Bits Allocated, and only when colour
  // conversion is not disabled.
  if (m.isYBR() && m.bitsStored < m.bitsAllocated && djcp->getDecompressionColorSpaceConversion() != EDC_never) {
    DCMJPEG_WARN(
        "BitsStored < BitsAllocated for JPEG compressed image with YCbCr color model, color space conversion will probably not work properly");
    DCMJPEG_DEBUG(
        "workaround: use option --conv-never (for command line tools) or EDC_never (for the DJDecoderRegistration::registerCodecs() call)");
  }
}

// Compacts the items that a frame used: their values are read from the
// file again if they are needed again.
void compactFragments(DcmPixelSequence *pixSeq, const J2KFragmentRange &range) {
  // Called after each use of a frame's items, whether decoding succeeded or not; items that cannot
  // be fetched are skipped.
  for (Uint32 i = range.first; i < range.end; i++) {
    DcmPixelItem *item = NULL;
    if (pixSeq->getItem(item, i).good()) item->compact();
  }
}

}  // namespace

// Item 0 is the offset table, so a sequence of fewer than 2 items holds no fragment.
OFCondition determineJ2KFrameFragments(DcmPixelSequence *pixSeq, Uint32 frames, OFVector<J2KFragmentRange> &ranges) {
  ranges.clear();
  const unsigned long items = pixSeq ? pixSeq->card() : 0;
  if (items < 2) return fragmentError("the pixel data holds no fragment");
  if (items > 0xFFFFFFFFu) return fragmentError("too many fragments");
  // A frame count of 0 is taken as 1.
  if (frames < 1) frames = 1;

  DcmPixelItem *item = NULL;
  OFCondition result = pixSeq->getItem(item, 0);
  if (result.bad()) return result;
  if (item->getLength() > 0) return rangesFromOffsetTable(pixSeq, item, frames, ranges);

  if (frames == 1) {
    J2KFragmentRange all = {1, static_cast<Uint32>(items)};
    ranges.push_back(all);
    return EC_Normal;
  }

  OFVector<Uint32> starts;
  // Item 1 always starts frame 0 and is not probed; only items from 2 on are.
  starts.push_back(1);
  for (unsigned long i = 2; i < items; i++) {
    result = pixSeq->getItem(item, i);
    if (result.bad()) return result;
    if (beginsCodestream(item)) starts.push_back(static_cast<Uint32>(i));
  }
  // Extra codestreams are allowed: with 2 frames, starts {1, 3, 5} and 7 items the ranges are {1,
  // 3} and {3, 5}, and items 5 and 6 belong to no frame.
  if (starts.size() < frames) return fragmentError("fewer codestreams than frames");
  for (Uint32 f = 0; f < frames; f++) {
    J2KFragmentRange range = {starts[f], f + 1 < starts.size() ? starts[f + 1] : static_cast<Uint32>(items)};
    ranges.push_back(range);
  }
  return EC_Normal;
}

OFBool j2kCodestreamsInProportion(DcmItem *dataset, DcmPixelSequence *pixSeq, OFString &problem, Uint64 *ownBytes) {
  // ownBytes is reset first, so an early true leaves 0 in it.
  if (ownBytes) *ownBytes = 0;
  const unsigned long items = pixSeq ? pixSeq->card() : 0;
  // No data set or no fragments: nothing to check, which counts as in proportion.
  if (!dataset || items < 2 || items > 0xFFFFFFFFu) return OFTrue;
  // The frame each codestream is to fill, as far as the data set says.
  Uint16 rows = 0, columns = 0, samples = 1, bits = 0;
  Uint64 frameBytes = 0;
  if (dataset->findAndGetUint16(DCM_Rows, rows).good() && dataset->findAndGetUint16(DCM_Columns, columns).good() &&
      dataset->findAndGetUint16(DCM_BitsAllocated, bits).good()) {
    if (dataset->findAndGetUint16(DCM_SamplesPerPixel, samples).bad()) samples = 1;
    // Bits are rounded up to whole bytes: 12 bits count as 2 bytes.
    frameBytes = static_cast<Uint64>(rows) * columns * samples * ((bits + 7u) / 8);
  }

  Uint32 codestreams = 0;
  // first always lands on an item that begins a codestream, except item 1, which starts the first
  // one regardless.
  for (Uint32 first = 1; first < items;) {
    Uint32 end = first + 1;
    DcmPixelItem *item = NULL;
    while (end < items && pixSeq->getItem(item, end).good() && !beginsCodestream(item)) end++;
    const J2KFragmentRange range = {first, end};
    first = end;
    FrameCodestream codestream;
    // A codestream that fails to load is skipped and not counted, so the number in problem counts
    // only loaded codestreams, from 1.
    if (codestream.load(pixSeq, range).bad()) continue;
    codestreams++;
    const OPJSupport::Format format = OPJSupport::probe(codestream.data, codestream.length);
    J2KHeaders headers;
    J2KFigures figures;
    std::string why;
    // An unrecognised signature is not inspected and counts as unreadable.
    const J2KVerdict verdict =
        format == OPJSupport::kUnrecognised
            ? kJ2KUnreadable
            : inspectJ2KCodestream(codestream.data, codestream.length, format == OPJSupport::kJP2, frameBytes,
                                   headers, figures, why);
    compactFragments(pixSeq, range);
    // Bytes after the end marker hold nothing of the image; a codestream
    // whose end cannot be found counts whole (decoding refuses it).
    if (ownBytes && format != OPJSupport::kUnrecognised)
      *ownBytes += verdict == kJ2KUnreadable ? codestream.length : headers.ownBytes;
    // The first codestream out of proportion ends the check: later ones are not inspected and
    // ownBytes holds only the bytes counted so far.
    if (verdict == kJ2KOutOfProportion) {
      char text[48];
      snprintf(text, sizeof text, "JPEG 2000 codestream %lu: ", static_cast<unsigned long>(codestreams));
      problem = OFString(text) + why.c_str();
      return OFFalse;
    }
  }
  return OFTrue;
}

OFBool j2kSampleCodingOf(DcmItem *dataset, J2KSampleCoding &coding) {
  DcmElement *element = NULL;
  // Only a Pixel Data element at this level counts; sequences are not searched.
  if (!dataset || dataset->findAndGetElement(DCM_PixelData, element, OFFalse).bad() || !element ||
      element->ident() != EVR_PixelData)
    return OFFalse;
  DcmPixelData &pixel = *OFstatic_cast(DcmPixelData *, element);
  E_TransferSyntax xfer = EXS_Unknown;
  const DcmRepresentationParameter *param = NULL;
  pixel.getOriginalRepresentationKey(xfer, param);
  DcmPixelSequence *sequence = NULL;
  // Only the two JPEG 2000 transfer syntaxes qualify, and their encapsulated representation must
  // hold at least one fragment.
  if ((xfer != EXS_JPEG2000 && xfer != EXS_JPEG2000LosslessOnly) ||
      pixel.getEncapsulatedRepresentation(xfer, param, sequence).bad() || !sequence || sequence->card() < 2)
    return OFFalse;
  // The first codestream runs from item 1 to the next item that begins a codestream, as in
  // j2kCodestreamsInProportion.
  Uint32 end = 2;
  DcmPixelItem *item = NULL;
  while (end < sequence->card() && sequence->getItem(item, end).good() && !beginsCodestream(item)) end++;
  const J2KFragmentRange range = {1, end};
  FrameCodestream codestream;
  if (codestream.load(sequence, range).bad()) return OFFalse;
  const OPJSupport::Format format = OPJSupport::probe(codestream.data, codestream.length);
  J2KHeaders headers;
  J2KFigures figures;
  std::string why;
  // A frame size of 0 is passed, as no frame geometry is read here.
  const bool read = format != OPJSupport::kUnrecognised &&
                    inspectJ2KCodestream(codestream.data, codestream.length, format == OPJSupport::kJP2,
                                         0, headers, figures, why) == kJ2KInProportion;
  if (read) {
    // Ssiz: the sign in the top bit, the precision less one below it.
    coding.precision = static_cast<Uint8>((headers.componentInfo[0] & 0x7F) + 1);
    coding.isSigned = (headers.componentInfo[0] & 0x80) != 0;
    // The component transform counts only with exactly three components.
    coding.componentTransform = headers.components == 3 && headers.reversibleComponentTransform;
  }
  // The items are compacted even when the headers could not be read.
  compactFragments(sequence, range);
  return read;
}

namespace {

// The fragments of frame frameNo: from the hint when it fits, else from
// the full search.
OFCondition frameRange(DcmPixelSequence *pixSeq, const PixelModule &m, Uint32 frameNo, Uint32 startFragment,
                       J2KFragmentRange &range) {
  // Frames read in order each start where the previous one ended; without
  // an offset table the full search reads the head of every item, which
  // for every frame of a cine would cost reads in the square of its length.
  if (rangeFromHint(pixSeq, m.frames, frameNo, startFragment, range)) return EC_Normal;
  OFVector<J2KFragmentRange> ranges;
  const OFCondition result = determineJ2KFrameFragments(pixSeq, m.frames, ranges);
  if (result.bad()) return result;
  // With an offset table the search yields exactly m.frames ranges, so a frameNo beyond them is an
  // illegal call.
  if (frameNo >= ranges.size()) return EC_IllegalCall;
  range = ranges[frameNo];
  return EC_Normal;
}

// Decodes one codestream into frame, which holds m.frameSize() bytes, and
// names the colour model it came out in. Touches nothing but its
// arguments: frames may be decoded so on threads side by side.
OFCondition decodeCodestream(const DJCodecParameter &cp, const PixelModule &m, Uint8 *data, Uint32 length,
                             Uint8 *frame, OFString &decompressedColorModel) {
  // A fresh decompressor per call keeps concurrent calls from sharing one.
  const Uint64 frameSize = m.frameSize();
  DJDecompressJP2k *decompressor = new (std::nothrow) DJDecompressJP2k(cp, m.isYBR(), m.geometry());
  if (!decompressor) return EC_MemoryExhausted;
  OFCondition result = decompressor->init();
  if (result.good())
    result = decompressor->decode(data, length, frame, static_cast<Uint32>(frameSize), m.pixelRepresentation != 0);
  // Planar Configuration 1 in the data set puts the decoded frame colour-by-plane.
  if (result.good() && m.samplesPerPixel == 3 && m.planarConfiguration == 1)
    result = toColorByPlane(frame, static_cast<size_t>(m.rows) * m.columns, m.bitsAllocated / 8);
  if (result.good() && decompressor->bytesPerSample() == 1)
    result = swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, frame, static_cast<Uint32>(frameSize),
                             sizeof(Uint16));
  if (result.good()) {
    // Any colour model the decompressor does not name leaves the data set's photometric string in
    // place.
    decompressedColorModel = m.photometric;
    switch (decompressor->getDecompressedColorModel()) {
      case EPI_Monochrome2:
        decompressedColorModel = "MONOCHROME2";
        break;
      case EPI_YBR_Full:
        decompressedColorModel = "YBR_FULL";
        break;
      case EPI_RGB:
        decompressedColorModel = "RGB";
        break;
      default:
        // Decoding leaves no subsampling behind.
        if (m.colorModel == EPI_YBR_Full_422 || m.colorModel == EPI_YBR_Partial_422)
          decompressedColorModel = "YBR_FULL";
        break;
    }
  }
  delete decompressor;
  return result;
}

// The frames that failed to decode, and the last of them (from 0).
std::atomic<Uint64> framesNotDecoded(0);
std::atomic<Uint32> lastFrameNotDecoded(0);

void noteNotDecoded(Uint32 frameNo) {
  lastFrameNotDecoded = frameNo;
  framesNotDecoded++;
}

}  // namespace

// Every failure is counted, whichever step of decodeOneFrame failed.
OFCondition DJCodecDecoderJP2k::decodeFrame(const DcmRepresentationParameter * /* fromParam */,
                                            DcmPixelSequence *fromPixSeq, const DcmCodecParameter *cp,
                                            DcmItem *dataset, Uint32 frameNo, Uint32 &startFragment, void *buffer,
                                            Uint32 bufSize, OFString &decompressedColorModel) const {
  const OFCondition result =
      decodeOneFrame(fromPixSeq, cp, dataset, frameNo, startFragment, buffer, bufSize, decompressedColorModel);
  if (result.bad()) noteNotDecoded(frameNo);
  return result;
}

OFCondition DJCodecDecoderJP2k::decodeOneFrame(DcmPixelSequence *fromPixSeq, const DcmCodecParameter *cp,
                                               DcmItem *dataset, Uint32 frameNo, Uint32 &startFragment,
                                               void *buffer, Uint32 bufSize, OFString &decompressedColorModel) {
  // The data set must be a data set or an item, as it is read as a DcmItem.
  if (!dataset || (dataset->ident() != EVR_dataset && dataset->ident() != EVR_item)) return EC_InvalidTag;
  const DJCodecParameter *djcp = static_cast<const DJCodecParameter *>(cp);
  PixelModule m;
  OFCondition result = readPixelModule(dataset, true, m);
  if (result.bad()) return result;

  J2KFragmentRange range = {0, 0};
  result = frameRange(fromPixSeq, m, frameNo, startFragment, range);
  if (result.bad()) return result;

  FrameCodestream codestream;
  result = codestream.load(fromPixSeq, range);
  if (result.bad()) return result;
  // The caller's buffer must hold a whole decoded frame.
  if (m.frameSize() > bufSize) return EC_IllegalCall;
  warnAboutBitsStored(m, djcp);

  OFString model;
  result = decodeCodestream(*djcp, m, codestream.data, codestream.length, static_cast<Uint8 *>(buffer), model);
  if (result.good()) {
    // startFragment advances only on success, to the item after this frame, which the next frame's
    // hint can then use.
    startFragment = range.end;
    decompressedColorModel = model;
  }
  // Compacted even after a failure, so a failed frame leaves no loaded fragment values behind.
  compactFragments(fromPixSeq, range);
  return result;
}

OFCondition j2kDecodeFrames(DcmItem *dataset, DcmPixelSequence *pixSeq, Uint32 firstFrame, Uint32 count,
                            Uint32 &startFragment, Uint8 *frames, Uint64 frameBytes, OFVector<OFString> &colorModels) {
  colorModels.clear();
  if (!dataset || !pixSeq || !frames) return EC_IllegalCall;
  PixelModule m;
  OFCondition result = readPixelModule(dataset, true, m);
  if (result.bad()) return result;
  // The sum is taken in 64 bits so firstFrame + count cannot wrap past the frame count.
  if (m.frameSize() > frameBytes || static_cast<Uint64>(firstFrame) + count > m.frames) return EC_IllegalCall;
  // Nothing but the warning about Bits Stored, not given here, reads it.
  static const DJCodecParameter cp(ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_default, EPC_default);
  // The window is how many frames are decoded at once; batches of that size follow one another: 10
  // frames with a window of 4 go 4, 4, 2.
  const int window = OPJSupport::framesSideBySide(
      static_cast<Uint64>(m.rows) * m.columns * m.samplesPerPixel, count > 0 ? count : 1);
  std::vector<std::vector<Uint8>> codestreams(static_cast<size_t>(window));
  std::vector<OFCondition> results(static_cast<size_t>(window), EC_Normal);
  std::vector<OFString> models(static_cast<size_t>(window));
  for (Uint32 start = 0; start < count; start += static_cast<Uint32>(window)) {
    const Uint32 n = count - start < static_cast<Uint32>(window) ? count - start : static_cast<Uint32>(window);
    // The codestreams are taken out of the sequence here, in order: the
    // items load from the file and are compacted again on this thread only.
    for (Uint32 i = 0; i < n; i++) {
      J2KFragmentRange range = {0, 0};
      // startFragment is updated frame by frame, so each frame's hint is the end of the one
      // before.
      result = frameRange(pixSeq, m, firstFrame + start + i, startFragment, range);
      FrameCodestream codestream;
      if (result.good()) result = codestream.load(pixSeq, range);
      if (result.good()) {
        // The codestream is copied because the items are compacted just below and FrameCodestream
        // may point into their values.
        codestreams[i].assign(codestream.data, codestream.data + codestream.length);
        startFragment = range.end;
      }
      compactFragments(pixSeq, range);
      // A failure while reading codestreams is counted and ends the call before any frame of this
      // batch is decoded; colorModels holds only earlier batches' models.
      if (result.bad()) {
        noteNotDecoded(firstFrame + start + i);
        return result;
      }
    }
    // Each call touches only slot i of results, models and codestreams and its own frame region,
    // so threads share no written data.
    auto decodeOne = [&](Uint32 i) {
      try {
        results[i] = decodeCodestream(cp, m, codestreams[i].data(), static_cast<Uint32>(codestreams[i].size()),
                                      frames + static_cast<size_t>(start + i) * frameBytes, models[i]);
      } catch (const std::bad_alloc &) {
        // nothing may leave a thread
        results[i] = EC_MemoryExhausted;
      }
    };
    // A single frame is decoded on the calling thread without starting a worker.
    if (n == 1) {
      decodeOne(0);
    } else {
      std::vector<std::thread> workers;
      for (Uint32 i = 0; i < n; i++) {
        try {
          workers.emplace_back([&decodeOne, i] {
            // Each worker asks OPJSupport for one thread, since frames already run side by side.
            OPJSupport::setThreadsOfThisThread(1);
            decodeOne(i);
          });
        } catch (const std::system_error &) {
          // A frame whose thread cannot start is decoded here.
          decodeOne(i);
        }
      }
      // Every worker is joined before any result is read.
      for (std::thread &worker : workers) worker.join();
    }
    for (Uint32 i = 0; i < n; i++) {
      // Results are checked in frame order; after the first failure later frames of the batch may
      // be decoded but give no colour model.
      if (results[i].bad()) {
        noteNotDecoded(firstFrame + start + i);
        return results[i];
      }
      colorModels.push_back(models[i]);
      // Swapping with an empty vector frees the codestream copy.
      std::vector<Uint8>().swap(codestreams[i]);
    }
  }
  return EC_Normal;
}

Uint64 j2kFramesNotDecoded(Uint32 *lastFrame) {
  // Read from two separate atomics, so the pair is not taken together.
  if (lastFrame) *lastFrame = lastFrameNotDecoded;
  return framesNotDecoded;
}

OFCondition DJCodecDecoderJP2k::decode(const DcmRepresentationParameter * /* fromRepParam */,
                                       DcmPixelSequence *pixSeq, DcmPolymorphOBOW &uncompressedPixelData,
                                       const DcmCodecParameter *cp, const DcmStack &objStack,
                                       OFBool &removeOldRep) const {
  // A copy, so the caller's stack is not popped; the top is the pixel data element and the one
  // under it the item holding it.
  DcmStack localStack(objStack);
  (void)localStack.pop();  // the pixel data element
  DcmObject *holder = localStack.pop();
  if (!holder || (holder->ident() != EVR_dataset && holder->ident() != EVR_item)) return EC_InvalidTag;
  DcmItem *dataset = static_cast<DcmItem *>(holder);
  const DJCodecParameter *djcp = static_cast<const DJCodecParameter *>(cp);

  PixelModule m;
  // Planar Configuration is read separately below, so its absence does not fail decoding and
  // leaves 0.
  OFCondition result = readPixelModule(dataset, false, m);
  if (result.bad()) return result;
  Uint16 planarConfiguration = 0;
  dataset->findAndGetUint16(DCM_PlanarConfiguration, planarConfiguration);
  const char *sopClassUID = NULL;
  dataset->findAndGetString(DCM_SOPClassUID, sopClassUID);

  // Every frame must have its fragments before anything is allocated.
  OFVector<J2KFragmentRange> ranges;
  // Fails before any output is allocated when a frame has no fragments.
  result = determineJ2KFrameFragments(pixSeq, m.frames, ranges);
  if (result.bad()) return result;

  const Uint64 frameSize = m.frameSize();
  // Guards the product below: 1572864-byte frames allow at most 2730 frames under 0xFFFFFFFE
  // bytes.
  if (frameSize > 0 && m.frames > kMaxPixelDataLength / frameSize) return EC_TooManyBytesRequested;
  Uint64 totalSize = frameSize * m.frames;
  // Pixel data lengths are even: a 3 x 3 frame of 8-bit grey takes 9 bytes and 10 are allocated.
  if (totalSize & 1) totalSize++;
  if (totalSize > kMaxPixelDataLength) return EC_TooManyBytesRequested;

  FrameCodestream codestream;
  // Frame 0 is loaded before the decompressor exists; the loop loads the others.
  result = codestream.load(pixSeq, ranges[0]);
  if (result.bad()) return result;

  DJDecompressJP2k *decompressor = new (std::nothrow) DJDecompressJP2k(*djcp, m.isYBR(), m.geometry());
  if (!decompressor) return EC_MemoryExhausted;
  warnAboutBitsStored(m, djcp);

  Uint16 *words = NULL;
  // On failure the loop below does not run, since it checks result first.
  result = uncompressedPixelData.createUint16Array(static_cast<Uint32>(totalSize / sizeof(Uint16)), words);
  Uint8 *frame = reinterpret_cast<Uint8 *>(words);
  EP_Interpretation colorModel = EPI_Unknown;
  OFBool byPlane = OFFalse;
  // The loop stops at the first failing frame; frame advances by frameSize each time.
  for (Uint32 f = 0; f < m.frames && result.good(); f++, frame += frameSize) {
    result = decompressor->init();
    if (result.good() && f > 0) result = codestream.load(pixSeq, ranges[f]);
    if (result.good())
      result = decompressor->decode(codestream.data, codestream.length, frame, static_cast<Uint32>(frameSize),
                                    m.pixelRepresentation != 0);
    if (result.bad()) break;
    // Frame 0 alone decides the colour model and the planar layout of every frame.
    if (f == 0) {
      // The decoded colour model is known once a frame is decoded.
      colorModel = decompressor->getDecompressedColorModel();
      // An unknown model keeps the data set's one, except that 4:2:2 YBR becomes YBR_FULL, as
      // decoding leaves no subsampling.
      if (colorModel == EPI_Unknown)
        colorModel = m.colorModel == EPI_YBR_Full_422 || m.colorModel == EPI_YBR_Partial_422 ? EPI_YBR_Full
                                                                                              : m.colorModel;
      // The codec parameter's choice wins; only its default falls back to the SOP class rule.
      switch (djcp->getPlanarConfiguration()) {
        case EPC_colorByPixel:
          byPlane = OFFalse;
          break;
        case EPC_colorByPlane:
          byPlane = OFTrue;
          break;
        default:
          byPlane = requiresColorByPlane(sopClassUID, colorModel);
          break;
      }
    }
    if (m.samplesPerPixel == 3 && byPlane)
      result = toColorByPlane(frame, static_cast<size_t>(m.rows) * m.columns, m.bitsAllocated / 8);
    compactFragments(pixSeq, ranges[f]);
  }
  // The byte order of the whole buffer is handled once, after every frame is decoded.
  if (result.good() && decompressor->bytesPerSample() == 1)
    result = swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, words, static_cast<Uint32>(totalSize),
                             sizeof(Uint16));
  delete decompressor;
  if (result.bad()) return result;

  // The Image Pixel attributes that decoding changed.
  const char *photometric = NULL;
  Uint16 samplesPerPixel = m.samplesPerPixel;
  switch (colorModel) {
    case EPI_Monochrome2:
      photometric = "MONOCHROME2";
      samplesPerPixel = 1;
      break;
    case EPI_YBR_Full:
      photometric = "YBR_FULL";
      samplesPerPixel = 3;
      break;
    case EPI_RGB:
      photometric = "RGB";
      samplesPerPixel = 3;
      break;
    default:
      // Other colour models keep the data set's Photometric Interpretation and Samples per Pixel,
      // except 4:2:2 YBR.
      if (m.colorModel == EPI_YBR_Full_422 || m.colorModel == EPI_YBR_Partial_422) photometric = "YBR_FULL";
      break;
  }
  const Uint16 newPlanarConfiguration = byPlane && samplesPerPixel > 1 ? 1 : 0;
  // readPixelModule has already limited Bits Allocated to 8 or 16, so the value put below is
  // unchanged.
  const Uint16 precision = m.bitsAllocated;
  if (photometric) {
    result = dataset->putAndInsertString(DCM_PhotometricInterpretation, photometric);
    if (result.good() && (colorModel == EPI_Monochrome2 || colorModel == EPI_YBR_Full || colorModel == EPI_RGB))
      result = dataset->putAndInsertUint16(DCM_SamplesPerPixel, samplesPerPixel);
  }
  if (result.good()) result = dataset->putAndInsertUint16(DCM_BitsAllocated, precision > 8 ? 16 : 8);
  if (result.good() && samplesPerPixel > 1)
    result = dataset->putAndInsertUint16(DCM_PlanarConfiguration, newPlanarConfiguration);
  // Bits Stored and High Bit are capped to the decoded precision: 8 bits allocated with 12 stored
  // give 8 stored and High Bit 7.
  if (result.good() && m.bitsStored > precision) result = dataset->putAndInsertUint16(DCM_BitsStored, precision);
  if (result.good() && m.highBit + 1u > precision)
    result = dataset->putAndInsertUint16(DCM_HighBit, static_cast<Uint16>(precision - 1));

  // The compressed representation no longer describes the data set when
  // its colour model, layout or depth changed.
  removeOldRep = (photometric && m.photometric != photometric) ||
                 (samplesPerPixel > 1 && planarConfiguration != newPlanarConfiguration) ||
                 m.bitsStored > precision;
  return result;
}

OFCondition DJCodecDecoderJP2k::encode(const E_TransferSyntax fromRepType,
                                       const DcmRepresentationParameter * /* fromRepParam */,
                                       DcmPixelSequence *fromPixSeq,
                                       const DcmRepresentationParameter * /* toRepParam */,
                                       DcmPixelSequence *&toPixSeq, const DcmCodecParameter * /* cp */,
                                       DcmStack & /* objStack */, OFBool & /* removeOldRep */) const {
  // Only the lossless-only codec relabels, and only its own syntax.
  if (fromRepType != EXS_JPEG2000LosslessOnly || supportedTransferSyntax() != EXS_JPEG2000LosslessOnly || !fromPixSeq)
    return EC_IllegalCall;
  // The copy's fragments are the source's; only the transfer syntax changes, and the result of
  // that change is not checked.
  DcmPixelSequence *copy = new (std::nothrow) DcmPixelSequence(*fromPixSeq);
  if (!copy) return EC_MemoryExhausted;
  (void)copy->changeXfer(EXS_JPEG2000);
  toPixSeq = copy;
  return EC_Normal;
}

OFBool DJCodecDecoderJP2k::canChangeCoding(const E_TransferSyntax oldRepType,
                                           const E_TransferSyntax newRepType) const {
  // Only the codec's own syntax can be changed from.
  if (oldRepType != supportedTransferSyntax()) return OFFalse;
  // Any uncompressed target is reached by decoding.
  if (!DcmXfer(newRepType).isEncapsulated()) return OFTrue;
  return oldRepType == EXS_JPEG2000LosslessOnly && newRepType == EXS_JPEG2000;
}

DJDecoder *DJCodecDecoderJP2k::createDecoderInstance(const DcmRepresentationParameter * /* toRepParam */,
                                                     const DJCodecParameter * /* cp */, Uint8 /* bitsPerSample */,
                                                     OFBool /* isYBR */) const {
  return NULL;
}

E_TransferSyntax DJDecoderJP2k::supportedTransferSyntax() const { return EXS_JPEG2000; }

// The lossless-or-lossy syntax admits lossy codestreams, so its process is reported as lossy; the
// lossless-only one below reports lossless.
OFBool DJDecoderJP2k::isLosslessProcess() const { return OFFalse; }

E_TransferSyntax DJDecoderJP2kLossLess::supportedTransferSyntax() const { return EXS_JPEG2000LosslessOnly; }

OFBool DJDecoderJP2kLossLess::isLosslessProcess() const { return OFTrue; }
