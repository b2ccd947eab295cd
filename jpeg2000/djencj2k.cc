/*
 * Encodes every frame of a data set's uncompressed pixel data into one reversible JPEG 2000
 * codestream each, held in a new pixel sequence. encodeTrueLossless reads the pixel module and
 * checks that the announced frames fit the data. It then lends the pixel buffer to an
 * EncodingLayout, which swaps and interleaves the buffer in place for the frame compressor and
 * puts it back when the call returns. Frames go to one DJCompressJP2K in windows of threads and
 * are stored in frame order. Afterwards the offset table, Photometric Interpretation, derivation
 * attributes and, if asked, a new instance identity are written; on failure the new sequence is
 * deleted, but attributes already written stay.
 */
#include "jpeg2000/djencj2k.h"

#include <stdio.h>

#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcerror.h"
#include "dcmtk/dcmdata/dcitem.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmdata/dcswap.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djrploss.h"

namespace {

// The quality of the representation parameter, 90 without one.
int qualityOf(const DcmRepresentationParameter *toRepParam) {
  // Any other parameter type, or none at all, falls back to the default-constructed lossy
  // parameter.
  const DJ_RPLossy *lossy = dynamic_cast<const DJ_RPLossy *>(toRepParam);
  // The default parameter is built here on each call, so the fallback follows that class's own
  // default.
  return lossy ? lossy->getQuality() : DJ_RPLossy().getQuality();
}

// Derivation Description is ST: 1024 characters at most.
const size_t kMaxDerivationLength = 1024;

// Logs the text and hands the condition back, so a caller can log and return in one statement.
OFCondition fail(const OFCondition &condition, const char *text) {
  DCMJPEG_ERROR(text);
  return condition;
}

// The colour model handed to the frame compressor, from the text of
// Photometric Interpretation: the toolkit's enumeration has no YBR_ICT or
// YBR_RCT, whose decoded samples are RGB. False for the subsampled models,
// whose samples a frame compressor cannot take as they lie; any other
// text gives no model, which the compressor refuses.
bool colorModelOf(const OFString &photometric, EP_Interpretation &model) {
  static const struct {
    const char *text;
    EP_Interpretation model;
  } kModels[] = {
      {"MONOCHROME1", EPI_Monochrome1}, {"MONOCHROME2", EPI_Monochrome2}, {"YBR_FULL", EPI_YBR_Full},
      {"RGB", EPI_RGB},                 {"YBR_ICT", EPI_RGB},             {"YBR_RCT", EPI_RGB},
  };
  // These are refused outright, so the caller can report the unsupported interpretation.
  if (photometric == "YBR_FULL_422" || photometric == "YBR_PARTIAL_422" || photometric == "YBR_PARTIAL_420")
    return false;
  // Reset first, so that text matching no entry leaves EPI_Unknown and still returns true.
  model = EPI_Unknown;
  for (const auto &m : kModels)
    if (photometric == m.text) model = m.model;
  return true;
}

// The pixel data of the data set, brought into the layout that the frame
// compressor reads: samples in stream order, colour-by-pixel. Whatever the
// outcome of the encoding, every change is undone when this goes, so that
// the pixel data keep agreeing with their Planar Configuration.
class EncodingLayout {
 public:
  // frameBytes narrows to size_t; nothing is allocated or changed until one of the to... methods
  // is called.
  EncodingLayout(Uint8 *data, Uint32 length, Uint64 frames, Uint64 frameBytes, Uint16 samplesPerPixel,
                 size_t bytesPerSample)
      : data_(data), length_(length), frames_(frames), frameBytes_(static_cast<size_t>(frameBytes)),
        samplesPerPixel_(samplesPerPixel), bytesPerSample_(bytesPerSample), scratch_(NULL), swapped_(false) {}
  // Runs on every return path of the caller, including each early failure after construction.
  ~EncodingLayout() { restore(); }

  // 8-bit samples fetched as 16-bit words lie swapped in pairs on a
  // big-endian host.
  OFCondition toStreamOrder() {
    // Little-endian hosts, and 16-bit samples (already in host order as words), need no change.
    if (gLocalByteOrder != EBO_BigEndian || bytesPerSample_ != 1) return EC_Normal;
    // Swaps each byte pair across the whole element length; swapped_ records success so that
    // restore undoes exactly this.
    OFCondition result = swapIfNecessary(EBO_LittleEndian, gLocalByteOrder, data_, length_, sizeof(Uint16));
    // On a failed swap nothing is recorded, so restore will not swap back.
    swapped_ = result.good();
    return result;
  }

  // The scratch frame is kept for the way back, which then cannot fail.
  OFCondition toColorByPixel() {
    // One frame is enough: the frames are rearranged one after another through the same buffer.
    scratch_ = new (std::nothrow) Uint8[frameBytes_];
    if (!scratch_) return EC_MemoryExhausted;
    // Every frame is interleaved now; the reverse in restore needs only this buffer and so cannot
    // fail.
    rearrangeAll(OFFalse);
    return EC_Normal;
  }

  // Undoes the steps in reverse order. Frames are put back into planes before the byte pairs are
  // swapped back, because the swap pairs bytes at positions that the rearrangement moved.
  void restore() {
    if (scratch_) {
      rearrangeAll(OFTrue);
      delete[] scratch_;
      scratch_ = NULL;
    }
    // Same word size and whole length as the forward swap, with the orders reversed.
    if (swapped_) swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, data_, length_, sizeof(Uint16));
    swapped_ = false;
  }

 private:
  // Copying would restore the same buffer twice and delete scratch_ twice.
  EncodingLayout(const EncodingLayout &);
  EncodingLayout &operator=(const EncodingLayout &);

  // Walks every frame with its own offset; frames beyond frames_ are left as they lie.
  void rearrangeAll(OFBool toPlanes) {
    // Example: 512 by 512 RGB at 8 bits gives frameBytes 786432 and pixels 786432 / 3 / 1 =
    // 262144.
    const size_t pixels = frameBytes_ / samplesPerPixel_ / bytesPerSample_;
    for (Uint64 f = 0; f < frames_; f++)
      rearrangeJ2KFrame(data_ + f * frameBytes_, scratch_, pixels, samplesPerPixel_, bytesPerSample_, toPlanes);
  }

  // Borrowed from the pixel data element; the owner keeps it.
  Uint8 *data_;
  Uint32 length_;
  Uint64 frames_;
  size_t frameBytes_;
  Uint16 samplesPerPixel_;
  size_t bytesPerSample_;
  // Non-NULL exactly while the frames are interleaved.
  Uint8 *scratch_;
  bool swapped_;
};

}  // namespace

// Copies precision, sign and transform, so the clone compares equal to its source.
DcmRepresentationParameter *J2KSampleCoding::clone() const { return new J2KSampleCoding(*this); }

const char *J2KSampleCoding::className() const { return "J2KSampleCoding"; }

// A parameter of another type compares unequal.
OFBool J2KSampleCoding::operator==(const DcmRepresentationParameter &arg) const {
  const J2KSampleCoding *other = dynamic_cast<const J2KSampleCoding *>(&arg);
  return other && other->precision == precision && other->isSigned == isSigned &&
         other->componentTransform == componentTransform;
}

// Reported for both encoders, since both codecs write only reversible codestreams.
OFBool DJCodecEncoderJP2k::isLosslessProcess() const { return OFTrue; }

DJEncoder *DJCodecEncoderJP2k::createEncoderInstance(const DcmRepresentationParameter *toRepParam,
                                                     const DJCodecParameter *cp, Uint8 bitsPerSample) const {
  // The framework receives the compressor as a DJEncoder and owns it; NULL if allocation fails.
  return createCompressor(toRepParam, cp, bitsPerSample);
}

DJCompressJP2K *DJCodecEncoderJP2k::createCompressor(const DcmRepresentationParameter *toRepParam,
                                                     const DJCodecParameter *cp, Uint8 bitsPerSample) const {
  // Only the low byte of the quality is kept, so a value of 300 would become 44.
  const Uint8 quality = static_cast<Uint8>(qualityOf(toRepParam) & 0xFF);
  // nothrow new yields NULL on allocation failure, which encodeTrueLossless turns into an error.
  return new (std::nothrow) DJCompressJP2K(*cp, compressorMode(), quality, bitsPerSample);
}

OFCondition DJCodecEncoderJP2k::recordDerivation(DcmItem *dataset, const DcmRepresentationParameter *toRepParam,
                                                 const DJCodecParameter *cp, Uint8 bitsPerSample,
                                                 double ratio) const {
  OFString text;
  createDerivationDescription(toRepParam, cp, bitsPerSample, ratio, text);
  DcmElement *old = NULL;
  // An earlier description is kept after the new one, in brackets.
  if (dataset->findAndGetElement(DCM_DerivationDescription, old).good() && old) {
    OFString value;
    old->getOFStringArray(value);
    text += " [";
    text += value;
    text += "]";
    // With the earlier text appended the value may pass 1024 characters: the text is cut to 1020
    // and "...]" closes it, giving exactly 1024.
    if (text.length() > kMaxDerivationLength) {
      text.erase(kMaxDerivationLength - 4);
      text += "...]";
    }
  }
  OFCondition result = dataset->putAndInsertString(DCM_DerivationDescription, text.c_str());
  if (result.bad()) return result;
  // The code item follows the true lossless flag of the codec parameters, not the transfer syntax.
  if (cp->getTrueLosslessMode())
    return DcmCodec::insertCodeSequence(dataset, DCM_DerivationCodeSequence, "DCM", "121327", "Full fidelity image");
  return DcmCodec::insertCodeSequence(dataset, DCM_DerivationCodeSequence, "DCM", "113040", "Lossy Compression");
}

OFCondition DJCodecEncoderJP2k::encodeTrueLossless(const DcmRepresentationParameter *toRepParam,
                                                   DcmPixelSequence *&pixSeq, const DcmCodecParameter *cp,
                                                   DcmStack &objStack) const {
  const DJCodecParameter *djcp = static_cast<const DJCodecParameter *>(cp);
  // A copy, so the caller's stack is left as it is.
  DcmStack localStack(objStack);
  (void)localStack.pop();  // the pixel data element
  // Below the pixel data element lies the item or data set that holds it; anything else is
  // refused.
  DcmObject *holder = localStack.pop();
  if (!holder || (holder->ident() != EVR_dataset && holder->ident() != EVR_item))
    return fail(EC_InvalidTag, OFCondition(EC_InvalidTag).text());
  DcmItem *dataset = static_cast<DcmItem *>(holder);

  Uint16 bitsStored = 0, bitsAllocated = 0, samplesPerPixel = 0, columns = 0, rows = 0;
  OFString photometric;
  DcmElement *pixelElement = NULL;
  Uint16 *pixelData = NULL;
  OFCondition result = dataset->findAndGetUint16(DCM_BitsStored, bitsStored);
  if (result.good()) result = dataset->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
  if (result.good()) result = dataset->findAndGetUint16(DCM_SamplesPerPixel, samplesPerPixel);
  if (result.good()) result = dataset->findAndGetUint16(DCM_Columns, columns);
  if (result.good()) result = dataset->findAndGetUint16(DCM_Rows, rows);
  if (result.good()) result = dataset->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
  // A missing attribute stops the chain, so later lookups never use an unset element.
  if (result.good()) result = dataset->findAndGetElement(DCM_PixelData, pixelElement);
  // The pixel data are taken as words; for 8-bit samples the bytes are reinterpreted below.
  if (result.good()) result = pixelElement->getUint16Array(pixelData);
  if (result.bad()) return fail(result, "True lossless encoder: Unable to get relevant attributes from dataset");
  Sint32 frames = 1;
  // A missing, unreadable, zero or negative count is taken as one frame.
  if (dataset->findAndGetSint32(DCM_NumberOfFrames, frames).bad() || frames < 1) frames = 1;

  if (bitsAllocated != 8 && bitsAllocated != 16)
    return fail(EC_IllegalParameter, "True lossless encoder: Only 8 or 16 bits allocated supported");
  // These checks also keep frameBytes above zero for the division below.
  if (columns < 1 || rows < 1 || samplesPerPixel < 1)
    return fail(EC_CannotChangeRepresentation, "True lossless encoder: Invalid attribute values in pixel module");
  EP_Interpretation colorModel = EPI_Unknown;
  if (!colorModelOf(photometric, colorModel)) {
    const OFString text = "True lossless encoder: Photometric interpretation not supported: " + photometric;
    return fail(EC_IllegalParameter, text.c_str());
  }
  // Absent, the samples are unsigned.
  Uint16 pixelRepresentation = 0;
  if (dataset->findAndGetUint16(DCM_PixelRepresentation, pixelRepresentation).bad()) pixelRepresentation = 0;
  Uint16 planarConfiguration = 0;
  if (samplesPerPixel > 1 && dataset->findAndGetUint16(DCM_PlanarConfiguration, planarConfiguration).bad())
    planarConfiguration = 0;

  // Before anything is rearranged: every frame must lie within the data.
  const size_t bytesPerSample = bitsAllocated / 8;
  // Example: 256 by 256, one sample, 16 bits allocated gives 256 * 256 * 1 * 2 = 131072 bytes.
  const Uint64 frameBytes = static_cast<Uint64>(columns) * rows * samplesPerPixel * bytesPerSample;
  // Without pixel data the length is 0, so the check below fails for any frame count.
  const Uint32 length = pixelData ? pixelElement->getLengthField() : 0;
  // Divides instead of multiplying, so a large frame count cannot overflow: with a length of
  // 262144 and 131072-byte frames at most 2 frames pass.
  if (static_cast<Uint64>(frames) > length / frameBytes)
    return fail(EC_CannotChangeRepresentation, "True lossless encoder: Cannot change representation, not enough data");
  const Uint64 uncompressedBytes = static_cast<Uint64>(frames) * frameBytes;

  Uint8 *samples = reinterpret_cast<Uint8 *>(pixelData);
  // Declared before any later return, so the pixel data are put back on every path from here on.
  EncodingLayout layout(samples, length, static_cast<Uint64>(frames), frameBytes, samplesPerPixel, bytesPerSample);
  if (layout.toStreamOrder().bad())
    return fail(EC_CannotChangeRepresentation,
                "True lossless encoder: Unable to swap bytes to respect local byte ordering");
  // Planar Configuration 1 means colour-by-plane; the compressor reads colour-by-pixel.
  if (samplesPerPixel > 1 && planarConfiguration == 1) {
    result = layout.toColorByPixel();
    if (result.bad())
      return fail(result,
                  "True lossless encoder: Unable to change Planar Configuration from 'by plane' to 'by pixel' for encoding");
  }

  // The sequence starts with an empty first item, which becomes the basic offset table if one is
  // asked for.
  DcmPixelSequence *sequence = new (std::nothrow) DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
  DcmPixelItem *offsetTable = new (std::nothrow) DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
  if (!sequence || !offsetTable) {
    delete sequence;
    delete offsetTable;
    return fail(EC_MemoryExhausted, OFCondition(EC_MemoryExhausted).text());
  }
  // The sequence now owns the item, so deleting the sequence frees both.
  sequence->insert(offsetTable);

  // Bits Allocated, not Bits Stored, sets the sample width the compressor reads.
  DJCompressJP2K *compressor = createCompressor(toRepParam, djcp, static_cast<Uint8>(bitsAllocated));
  if (!compressor) {
    delete sequence;
    return fail(EC_IllegalCall, "True lossless encoder: Cannot allocate encoder instance");
  }
  // Coded as the input was: its precision and sign whatever Bits Stored
  // and Pixel Representation say, and RGB samples through the component
  // transform when the input was YBR_RCT.
  const J2KSampleCoding *coding = dynamic_cast<const J2KSampleCoding *>(toRepParam);
  bool transformed = false;
  // A precision of 0 or above Bits Allocated is ignored, and the compressor codes at its bits per
  // sample with the sign taken from Pixel Representation.
  if (coding && coding->precision >= 1 && coding->precision <= bitsAllocated) {
    // The transform applies only to three-sample RGB input, including YBR_ICT and YBR_RCT, which
    // colorModelOf maps to RGB.
    transformed = coding->componentTransform && samplesPerPixel == 3 && colorModel == EPI_RGB;
    compressor->setSampleCoding(coding->precision, coding->isSigned, transformed);
  }
  DcmOffsetList offsets;
  Uint64 compressedBytes = 0;
  // Frames are coded side by side, a window of one per thread at a time
  // (one OpenJPEG thread each) within the memory they share, and stored in
  // their order: only a window's codestreams are held beside the sequence.
  const Sint32 window = OPJSupport::framesSideBySide(
      static_cast<Uint64>(columns) * rows * samplesPerPixel, static_cast<Uint64>(frames > 0 ? frames : 1));
  // One slot per frame of a window; each is filled only by its own frame's thread.
  std::vector<Uint8 *> coded(static_cast<size_t>(window), NULL);
  std::vector<Uint32> codedLength(static_cast<size_t>(window), 0);
  // A failure stops further windows; the window already coded is still freed below.
  for (Sint32 start = 0; start < frames && result.good(); start += window) {
    // Example: 10 frames with a window of 4 give windows of 4, 4 and 2 frames.
    const Sint32 n = frames - start < window ? frames - start : window;
    auto encodeFrame = [&](Sint32 i) {
      // Frames lie back to back, frame start + i at (start + i) * frameBytes.
      Uint8 *frame = samples + static_cast<size_t>((start + i) * frameBytes);
      if (bitsAllocated == 8)
        compressor->encode(columns, rows, colorModel, samplesPerPixel, frame, coded[i], codedLength[i],
                           pixelRepresentation);
      else
        compressor->encode(columns, rows, colorModel, samplesPerPixel, reinterpret_cast<Uint16 *>(frame), coded[i],
                           codedLength[i], pixelRepresentation);
    };
    // A single frame is coded on the calling thread without starting a worker.
    if (n == 1) {
      encodeFrame(0);
    } else {
      // A frame whose thread cannot start is coded here.
      std::vector<std::thread> workers;
      for (Sint32 i = 0; i < n; i++) {
        // std::thread reports a thread that cannot start by throwing std::system_error.
        try {
          workers.emplace_back([&encodeFrame, &codedLength, i] {
            OPJSupport::setThreadsOfThisThread(1);
            // Out of memory here fails the frame: nothing may leave a thread.
            try {
              encodeFrame(i);
            } catch (const std::bad_alloc &) {
              // A zero length is what the storing loop reads as a failed frame.
              codedLength[i] = 0;
            }
          });
        } catch (const std::system_error &) {
          // Here the frame is coded on the calling thread, while the workers already started keep
          // running.
          encodeFrame(i);
        }
      }
      // Every worker is joined before any slot is read.
      for (std::thread &worker : workers) worker.join();
    }
    // Codestreams are stored in frame order whatever order the threads finished in.
    for (Sint32 i = 0; i < n; i++) {
      if (result.bad()) {
        // after a failure in this window
      } else if (codedLength[i] == 0) {
        // A zero length is read as a failure of the compressor or of the thread.
        result = fail(EC_CannotChangeRepresentation, "True lossless encoder: Error encoding frame");
      } else {
        // Splits the codestream into fragments of at most the fragment size and records its offset
        // for the table.
        result = sequence->storeCompressedFrame(offsets, coded[i], codedLength[i], djcp->getFragmentSize());
        if (result.bad()) DCMJPEG_ERROR(result.text());
        compressedBytes += codedLength[i];
      }
      // Each codestream of the window is freed, stored or not, so the next window starts with
      // empty slots.
      delete[] coded[i];
      coded[i] = NULL;
      codedLength[i] = 0;
    }
  }
  // Deleted only after every worker of the last window has been joined.
  delete compressor;

  // Example: 786432 bytes coded into 262144 give a ratio of 3; no coded bytes give 0.
  const double ratio = compressedBytes > 0 ? static_cast<double>(uncompressedBytes) / compressedBytes : 0.0;
  // The offsets are written into the first item, which stays empty otherwise.
  if (result.good() && djcp->getCreateOffsetTable()) result = offsetTable->createOffsetTable(offsets);
  // The output now holds transformed components, so the interpretation must say so.
  if (result.good() && transformed) result = dataset->putAndInsertString(DCM_PhotometricInterpretation, "YBR_RCT");
  if (result.good()) result = recordDerivation(dataset, toRepParam, djcp, static_cast<Uint8>(bitsAllocated), ratio);
  // Only a top-level data set receives a new instance identity; an item does not.
  if (result.good() && dataset->ident() == EVR_dataset &&
      (djcp->getConvertToSC() || djcp->getUIDCreation() == EUC_always)) {
    if (djcp->getConvertToSC()) result = DcmCodec::convertToSecondaryCapture(dataset);
    if (result.good()) result = DcmCodec::newInstance(dataset, "DCM", "121320", "Uncompressed predecessor");
  }
  // The caller's pixSeq is left untouched on failure.
  if (result.bad()) {
    delete sequence;
    return result;
  }
  // Ownership of the sequence passes to the caller.
  pixSeq = sequence;
  return EC_Normal;
}

void DJCodecEncoderJP2k::createDerivationDescription(const DcmRepresentationParameter *toRepParam,
                                                     const DJCodecParameter * /* cp */, Uint8 /* bitsPerSample */,
                                                     double ratio, OFString &derivationDescription) const {
  // Only the lossless-or-lossy codec records a quality factor.
  if (compressorMode() == EJM_JP2K) {
    char quality[16];
    // The quality is printed in full here, though the compressor was handed only its low byte.
    snprintf(quality, sizeof quality, "%u", static_cast<unsigned>(qualityOf(toRepParam)));
    derivationDescription = "Lossy compression with JPEG 2K ";
    derivationDescription += ", quality factor ";
    derivationDescription += quality;
  } else {
    derivationDescription = "LossLess compression with JPEG 2K";
  }
  derivationDescription += ", compression ratio ";
  // The ratio itself is formatted by the toolkit's helper.
  appendCompressionRatio(derivationDescription, ratio);
}

// JPEG 2000 (Lossless or Lossy).
E_TransferSyntax DJEncoder2K::supportedTransferSyntax() const { return EXS_JPEG2000; }

EJ_JP2kMode DJEncoder2K::compressorMode() const { return EJM_JP2K; }

// JPEG 2000 (Lossless only).
E_TransferSyntax DJEncoder2KLossLess::supportedTransferSyntax() const { return EXS_JPEG2000LosslessOnly; }

EJ_JP2kMode DJEncoder2KLossLess::compressorMode() const { return EJM_JP2K_lossless; }
