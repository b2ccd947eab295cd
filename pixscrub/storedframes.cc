#include "pixscrub/storedframes.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcelem.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "jpeg2000/djdecj2k.h"

namespace {

// Native frames, read as stored (bytes in file order), keeping the file
// open between reads.
class StoredFrameReader : public FrameSource {
 public:
  StoredFrameReader(DcmElement &pixel, const StoredFrames &layout) : FrameSource(layout), pixel_(pixel) {}

  // Whether the element holds frames frames in full: a file cut short
  // declares more than it holds, so the last byte must be there to be read.
  bool holds(Sint32 frames) {
    const unsigned long long end = static_cast<unsigned long long>(frames) * frameBytes();
    if (frames < 1 || frameBytes() == 0 || end > pixel_.getLengthField()) return false;
    Uint8 last = 0;
    return pixel_.getPartialValue(&last, static_cast<Uint32>(end - 1), 1, &cache_, EBO_LittleEndian).good();
  }

  bool read(Sint32 first, Sint32 count, Uint8 *frames) override {
    if (first < 1 || count < 1) return false;
    const unsigned long long offset = static_cast<unsigned long long>(first - 1) * frameBytes();
    const unsigned long long bytes = static_cast<unsigned long long>(count) * frameBytes();
    if (offset + bytes > pixel_.getLengthField()) return false;
    return pixel_
        .getPartialValue(frames, static_cast<Uint32>(offset), static_cast<Uint32>(bytes), &cache_, EBO_LittleEndian)
        .good();
  }

 private:
  DcmElement &pixel_;
  DcmFileCache cache_;
};

// Encapsulated frames, decoded one by one by the codec of their transfer
// syntax. Each must decode to the colour model that the layout stands for:
// RGB for three samples, the image's own for grey.
class DecodedFrameReader : public FrameSource {
 public:
  DecodedFrameReader(DcmDataset &dataset, DcmPixelData &pixel, const StoredFrames &layout, const OFString &grey)
      : FrameSource(layout),
        dataset_(dataset),
        pixel_(pixel),
        model_(layout.samples == 3 ? "RGB" : grey),
        j2k_(dataset.getOriginalXfer() == EXS_JPEG2000 || dataset.getOriginalXfer() == EXS_JPEG2000LosslessOnly) {}

  bool read(Sint32 first, Sint32 count, Uint8 *frames) override {
    if (first < 1 || count < 1 || frameBytes() > 0xFFFFFFFFu) return false;
    // The codecs take the fragment where a frame starts from the frame
    // before it; out of order, they find it themselves.
    if (first != next_) startFragment_ = 0;
    if (j2k_) return readJ2K(first, count, frames);
    for (Sint32 i = 0; i < count; i++) {
      OFString model;
      if (pixel_
              .getUncompressedFrame(&dataset_, static_cast<Uint32>(first - 1 + i), startFragment_,
                                    frames + static_cast<size_t>(i) * frameBytes(),
                                    static_cast<Uint32>(frameBytes()), model, &cache_)
              .bad() ||
          model != model_) {
        next_ = 0;
        return false;
      }
    }
    next_ = first + count;
    return true;
  }

 private:
  // JPEG 2000 frames are decoded side by side.
  bool readJ2K(Sint32 first, Sint32 count, Uint8 *frames) {
    E_TransferSyntax xfer = EXS_Unknown;
    const DcmRepresentationParameter *param = NULL;
    DcmPixelSequence *sequence = NULL;
    pixel_.getOriginalRepresentationKey(xfer, param);
    OFVector<OFString> models;
    bool good = pixel_.getEncapsulatedRepresentation(xfer, param, sequence).good() && sequence != NULL &&
                j2kDecodeFrames(&dataset_, sequence, static_cast<Uint32>(first - 1), static_cast<Uint32>(count),
                                startFragment_, frames, frameBytes(), models)
                    .good();
    for (size_t i = 0; good && i < models.size(); i++) good = models[i] == model_;
    next_ = good ? first + count : 0;
    return good;
  }

  DcmDataset &dataset_;
  DcmPixelData &pixel_;
  OFString model_;
  bool j2k_;
  DcmFileCache cache_;
  Uint32 startFragment_ = 0;
  Sint32 next_ = 0;
};

bool has(DcmDataset &dataset, const DcmTagKey &tag) { return dataset.tagExists(tag, OFFalse); }

}  // namespace

FrameSource::FrameSource(const StoredFrames &layout)
    : layout_(layout), frameBytes_(storedFrameBytes(layout)) {}

std::unique_ptr<FrameSource> frameSourceFor(DcmDataset &dataset, Sint32 frames) {
  std::unique_ptr<FrameSource> none;
  if (gLocalByteOrder != EBO_LittleEndian) return none;
  const DcmXfer xfer(dataset.getOriginalXfer());
  DcmElement *element = NULL;
  if (xfer.getXfer() == EXS_Unknown || dataset.findAndGetElement(DCM_PixelData, element, OFFalse).bad() ||
      element == NULL || element->ident() != EVR_PixelData)
    return none;

  Uint16 rows = 0, columns = 0, samples = 0, allocated = 0, stored = 0, high = 0, representation = 1;
  Uint16 planar = 0;
  OFString photometric;
  if (dataset.findAndGetUint16(DCM_Rows, rows).bad() || dataset.findAndGetUint16(DCM_Columns, columns).bad() ||
      dataset.findAndGetUint16(DCM_SamplesPerPixel, samples).bad() ||
      dataset.findAndGetUint16(DCM_BitsAllocated, allocated).bad() ||
      dataset.findAndGetUint16(DCM_BitsStored, stored).bad() || dataset.findAndGetUint16(DCM_HighBit, high).bad() ||
      dataset.findAndGetUint16(DCM_PixelRepresentation, representation).bad() ||
      dataset.findAndGetOFString(DCM_PhotometricInterpretation, photometric).bad())
    return none;
  if (rows == 0 || columns == 0 || frames < 1 || allocated != 8 || stored != 8 || high != 7 || representation != 0)
    return none;
  if (samples == 3) {
    if (dataset.findAndGetUint16(DCM_PlanarConfiguration, planar).bad() || planar > 1) return none;
  } else if (samples != 1 || (photometric != "MONOCHROME2" && photometric != "MONOCHROME1")) {
    return none;
  }
  // Anything that maps stored values to others.
  if (has(dataset, DCM_RescaleSlope) || has(dataset, DCM_RescaleIntercept) ||
      has(dataset, DCM_ModalityLUTSequence) || has(dataset, DCM_PixelPaddingValue))
    return none;
  StoredFrames layout;
  layout.width = columns;
  layout.height = rows;
  layout.samples = samples;
  layout.colourByPlane = samples == 3 && planar == 1;

  DcmPixelData &pixel = *OFstatic_cast(DcmPixelData *, element);
  if (xfer.isEncapsulated()) return std::unique_ptr<FrameSource>(new DecodedFrameReader(dataset, pixel, layout, photometric));
  // Native halved chroma is stored by pairs of pixels, never by plane.
  layout.chromaHalved = samples == 3 && (photometric == "YBR_FULL_422" || photometric == "YBR_PARTIAL_422");
  if (layout.chromaHalved && (planar != 0 || columns % 2 != 0)) return none;

  // Bytes in file order are samples in memory order on a little-endian
  // machine reading a little-endian, uncompressed stream.
  const DcmEVR vr = pixel.getTag().getEVR();
  if (xfer.getByteOrder() != EBO_LittleEndian || xfer.getStreamCompression() != ESC_none ||
      (vr != EVR_OB && vr != EVR_OW) || (samples == 3 && photometric != "RGB" && !layout.chromaHalved))
    return none;
  std::unique_ptr<StoredFrameReader> reader(new StoredFrameReader(pixel, layout));
  if (!reader->holds(frames)) return none;
  return std::unique_ptr<FrameSource>(reader.release());
}
