#include "pixscrub/pixelpath.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/dicom/declaredsize.h"
#include "core/base/files.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcpixel.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/dcmimgle/dcmimage.h"
#include "pixscrub/anonymize.h"
#include "pixscrub/derivation.h"
#include "pixscrub/otherpixels.h"
#include "pixscrub/rebuild.h"
#include "pixscrub/rubout.h"
#include "pixscrub/rundir.h"
#include "pixscrub/storedframes.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "jpeg2000/OPJSupport.h"
#include "jpeg2000/djdecj2k.h"
#include "jpeg2000/djencj2k.h"
#include "platform/process.h"

namespace {

// How the write back chooses Bits Stored: from the possible pixel values,
// that is from the image's own bit depth, never from the values that one
// batch happens to hold (a dark first frame would cut the depth of all).
constexpr int kBitsFromPossibleValues = 1;
// Keep the input's planar configuration.
constexpr int kKeepPlanarConfiguration = 2;
// Buffers up to this size come from the heap and are reused.
constexpr int kBatchBufferThreshold = 512 * 1024 * 1024;

// Everything one pass through the pixel path works with.
struct PixelPass {
  DcmFileFormat &loaded;
  ScrubSettings &settings;
  bool &repaired;
  OutputCheck *check = NULL;
  Sint32 frames = 1;
  unsigned long imageFlags = 0;
  bool encapsulated = false;
  OFString photometric;  // of the loaded, de-identified data set
  KeptRectangle kept;
  bool cropParsed = false;
  bool rubOut = false;
  RubOutPlan plan;
  OFString derivationText;
  // The first batch as the image path wrote it, before any re-encoding,
  // kept when the later frames may bypass the image.
  bool keepWritten = false;
  std::unique_ptr<DcmFileFormat> written;
  // How a JPEG 2000 input's codestreams code their samples: the output's
  // are coded alike (NULL: as the data set says).
  J2KSampleCoding j2kCoding;
  const DcmRepresentationParameter *outputCoding = NULL;

  PixelPass(DcmFileFormat &l, ScrubSettings &s, bool &r) : loaded(l), settings(s), repaired(r) {}
};

// kBatchThroughImage: the frames could not be taken past the image; the
// batch goes through it instead, which handles what they hold.
enum BatchResult { kBatchDone, kBatchRepair, kBatchFatal, kBatchFailed, kBatchThroughImage };

// Stored frames read, blanked and appended this many bytes at a time.
constexpr size_t kStoredPieceBytes = 8 * 1024 * 1024;

// The frames after the first taken without the toolkit's image (see
// storedframes.h), once the first frame has shown that they come out as the
// image path writes them.
struct StoredPath {
  std::unique_ptr<FrameSource> source;
  std::vector<Uint8> buffer;
};

const char *yesNo(bool b) { return b ? "yes" : "no"; }

// The words of a crop or rub-out when the file is de-identified.
OFString deidentifiedText(const PixelPass &pass, const char *plain, const char *anonymized) {
  if (!pass.settings.deidentify) return plain;
  if (!pass.settings.pseudonym.empty()) return "Pixels rubbed out for pseudonimization";
  return anonymized;
}

// The batch's pixel operation: the new image, or none. Sets the derivation
// text. The rub-out blanks the batch image itself and returns it (&image):
// a full-size working copy would hold the same samples, and costs a second
// buffer of the whole batch and the time to fill it.
DicomImage *pixelOperation(PixelPass &pass, DicomImage &image, OFString &problem) {
  const ScrubSettings &s = pass.settings;
  const int aspect = s.useAspectRatio ? 1 : 0;
  const int interpolate = static_cast<int>(s.interpolation);

  if (s.scalingType == SCALE_X_FACTOR || s.scalingType == SCALE_Y_FACTOR) {
    const bool x = s.scalingType == SCALE_X_FACTOR;
    const double xfactor = x ? s.scaleFactor : 0.0, yfactor = x ? 0.0 : s.scaleFactor;
    OFLOG_INFO(pixscrubLogger, "scaling image, " << (x ? "X" : "Y") << " factor=" << s.scaleFactor
                                                 << ", Interpolation=" << interpolate
                                                 << ", Aspect Ratio=" << yesNo(aspect));
    if (s.clipGiven) {
      pass.derivationText = "Scaled rectangular image region";
      return image.createScaledImage(s.clipLeft, s.clipTop, s.clipWidth, s.clipHeight, xfactor, yfactor,
                                     interpolate, aspect, 0);
    }
    pass.derivationText = "Scaled image";
    return image.createScaledImage(xfactor, yfactor, interpolate, aspect);
  }
  if (s.scalingType == SCALE_X_SIZE || s.scalingType == SCALE_Y_SIZE) {
    const bool x = s.scalingType == SCALE_X_SIZE;
    const unsigned long width = x ? s.scaleSize : 0, height = x ? 0 : s.scaleSize;
    OFLOG_INFO(pixscrubLogger, "scaling image, " << (x ? "X" : "Y") << " size=" << s.scaleSize
                                                 << ", Interpolation=" << interpolate
                                                 << ", Aspect Ratio=" << yesNo(aspect));
    if (s.clipGiven) {
      pass.derivationText = "Scaled rectangular image region";
      return image.createScaledImage(s.clipLeft, s.clipTop, s.clipWidth, s.clipHeight, width, height,
                                     interpolate, aspect, 0);
    }
    pass.derivationText = "Scaled image";
    return image.createScaledImage(width, height, interpolate, aspect);
  }

  const Uint32 W = static_cast<Uint32>(image.getWidth()), H = static_cast<Uint32>(image.getHeight());
  if (!s.cropValues.empty() && !pass.cropParsed) {
    // Once per run: the strips of the first batch serve every frame.
    pass.plan = parseCropValues(s.cropValues, W, H);
    pass.kept = pass.plan.kept;
    pass.cropParsed = true;
    pass.rubOut = true;
  }
  if (pass.kept.width == 0) pass.kept.width = W;
  if (pass.kept.height == 0) pass.kept.height = H;

  if (s.clipGiven) {
    pass.derivationText = deidentifiedText(pass, "Clipped rectangular image region",
                                           "Clipped rectangular image region for anonymization");
    return image.createClippedImage(pass.kept.left, pass.kept.top, pass.kept.width, pass.kept.height, 0);
  }
  if (pass.rubOut) {
    pass.derivationText =
        deidentifiedText(pass, "Pixels rubbed out in image region(s)", "Pixels rubbed out for anonymization");
    if (image.getStatus() != EIS_Normal) return NULL;  // nothing to blank: the batch fails
    if (!rubOutFrames(image, pass.plan, pass.photometric, s.backgroundColour, s.lastRegion)) {
      problem = "cannot rub out the pixel data";
      return NULL;
    }
    return &image;
  }
  return NULL;
}

// The pixel data of the batch copy, re-encoded in the output transfer
// syntax; false when the toolkit left it in any other form.
bool reencode(DcmDataset &dataset, E_TransferSyntax xfer, const DcmRepresentationParameter *coding,
              OFString &problem) {
  const OFCondition cond = dataset.chooseRepresentation(xfer, coding);
  DcmElement *element = NULL;
  E_TransferSyntax current = EXS_Unknown;
  if (dataset.findAndGetElement(DCM_PixelData, element, OFFalse).good() && element != NULL &&
      element->ident() == EVR_PixelData) {
    const DcmRepresentationParameter *param = NULL;
    OFstatic_cast(DcmPixelData *, element)->getCurrentRepresentationKey(current, param);
  }
  if (cond.good() && current == xfer) return true;
  problem = OFString("cannot change the pixel data to ") + DcmXfer(xfer).getXferName() + ": " +
            (cond.bad() ? cond.text() : "the toolkit kept another representation");
  return false;
}

// The image works on stored values when it neither scales nor maps them
// (see runPixelPath); the write back then drops the modality transform
// that gives them meaning, so the loaded file's own comes back.
void keepModalityTransform(DcmDataset &loaded, DcmDataset &written) {
  static const DcmTagKey keys[] = {DCM_RescaleIntercept, DCM_RescaleSlope, DCM_RescaleType,
                                   DCM_ModalityLUTSequence};
  for (const DcmTagKey &key : keys) {
    DcmElement *element = NULL;
    if (loaded.findAndGetElement(key, element, OFFalse, OFTrue /* a copy */).good() && element != NULL) {
      if (written.insert(element, OFTrue /* replace */).bad()) delete element;
    } else {
      written.findAndDeleteElement(key, OFFalse);
    }
  }
}

BatchResult runBatch(PixelPass &pass, PixelRebuild &rebuild, Sint32 first, Sint32 count, EI_Status &badStatus,
                     OFString &failureText) {
  ScrubSettings &s = pass.settings;
  std::unique_ptr<DcmFileFormat> copy(new DcmFileFormat(pass.loaded));
  OFLOG_INFO(pixscrubLogger, "preparing pixel data");
  // The image reads the pixel data in the transfer syntax that the copy
  // holds them in; the output's may differ (a compressed input written
  // native on request) and would hide them.
  const Uint64 notDecoded = j2kFramesNotDecoded(NULL);
  std::unique_ptr<DicomImage> image(new (std::nothrow) DicomImage(
      copy.get(), copy->getDataset()->getOriginalXfer(), pass.imageFlags, static_cast<unsigned long>(first - 1),
      static_cast<unsigned long>(count)));
  if (!image) {
    OFLOG_FATAL(pixscrubLogger, "Out of memory");
    return kBatchFatal;
  }
  badStatus = image->getStatus();
  // The image fills a frame that does not decode after the first of its
  // batch with zeros and keeps its status: such a batch fails as a first
  // frame that does not decode does.
  Uint32 lastNotDecoded = 0;
  if (badStatus == EIS_Normal && j2kFramesNotDecoded(&lastNotDecoded) != notDecoded) {
    OFLOG_ERROR(pixscrubLogger, "pixel data: frame " << lastNotDecoded + 1 << " does not decode");
    badStatus = EIS_InvalidValue;
    if (pass.repaired) {
      OFLOG_FATAL(pixscrubLogger, "pixel data: frame " << lastNotDecoded + 1 << " does not decode: not scrubbed");
      return kBatchFatal;
    }
  }
  if (badStatus != EIS_Normal && !pass.repaired) return kBatchRepair;

  if (s.clipGiven)
    OFLOG_INFO(pixscrubLogger, "clipping image to (" << pass.kept.left << "," << pass.kept.top << ","
                                                     << pass.kept.width << "," << pass.kept.height << ")");
  OFString problem;
  DicomImage *made = pixelOperation(pass, *image, problem);
  std::unique_ptr<DicomImage> result(made == image.get() ? image.release() : made);
  image.reset();

  // A batch that was not processed is never written: with de-identification
  // on the file would carry its burned-in text as it came.
  if (!result) {
    if (problem.empty()) {
      problem = "pixel operation yielded no image";
      if (badStatus != EIS_Normal) problem += OFString(": ") + DicomImage::getString(badStatus);
    }
    OFLOG_FATAL(pixscrubLogger, problem);
    return kBatchFatal;
  }
  if (result->getStatus() != EIS_Normal) {
    OFLOG_FATAL(pixscrubLogger, DicomImage::getString(result->getStatus()));
    return kBatchFatal;
  }
  DcmDataset &dataset = *copy->getDataset();
  if (!result->writeImageToDataset(dataset, kBitsFromPossibleValues, kKeepPlanarConfiguration)) {
    OFLOG_FATAL(pixscrubLogger, "cannot write new image to dataset");
    return kBatchFatal;
  }
  result.reset();
  if (pass.imageFlags & CIF_IgnoreModalityTransformation) keepModalityTransform(*pass.loaded.getDataset(), dataset);
  if (first == 1 && pass.keepWritten) pass.written.reset(new DcmFileFormat(*copy));

  if (pass.encapsulated && !reencode(dataset, s.outputXfer, pass.outputCoding, problem)) {
    OFLOG_FATAL(pixscrubLogger, problem);
    return kBatchFatal;
  }

  OFString error;
  if (first == 1) {
    updateDerivationAttributes(dataset, pass.frames, pass.derivationText, s.newSopInstanceUid);
    keepSourceAttributes(dataset, *pass.loaded.getDataset(), s.scalingType != SCALE_NONE, pass.frames);
    // The head of the output is this copy's: what it carries now is what
    // the output must carry.
    if (pass.check != NULL && s.deidentify) pass.check->noteAfter(dataset);
    if (!rebuild.writeFrameFiles(dataset, first, count, error) ||
        !rebuild.writeHeadDump(*copy, s.outputXfer, error)) {
      failureText = error + "\n";
      return kBatchFailed;
    }
  } else if (!rebuild.writeFrameFiles(dataset, first, count, error)) {
    failureText = error + "\n";
    return kBatchFailed;
  }
  return kBatchDone;
}

// Whether the image is a native bit map (1-bit samples, a segmentation):
// the toolkit's image would write it back with 8 bits a sample.
bool isNativeBitMap(DcmDataset &dataset) {
  Uint16 bits = 0, samples = 1;
  dataset.findAndGetUint16(DCM_SamplesPerPixel, samples);
  return dataset.findAndGetUint16(DCM_BitsAllocated, bits).good() && bits == 1 && samples == 1 &&
         !DcmXfer(dataset.getOriginalXfer()).isEncapsulated();
}

// A rub-out of a native bit map, without the image: every frame in one
// batch (bits pack across frame ends, and a bit map is small), each frame
// unpacked to a byte a sample, blanked as stored 8-bit frames are, and
// packed back in place.
BatchResult runBitMapBatch(PixelPass &pass, PixelRebuild &rebuild, OFString &failureText) {
  const ScrubSettings &s = pass.settings;
  OFLOG_INFO(pixscrubLogger, "preparing pixel data");
  std::unique_ptr<DcmFileFormat> copy(new DcmFileFormat(pass.loaded));
  DcmDataset &dataset = *copy->getDataset();
  Uint16 rows = 0, columns = 0;
  DcmElement *pixel = NULL;
  Uint8 *bits = NULL;
  dataset.findAndGetUint16(DCM_Rows, rows);
  dataset.findAndGetUint16(DCM_Columns, columns);
  const size_t samples = static_cast<size_t>(rows) * columns;
  const unsigned long long total = static_cast<unsigned long long>(samples) * pass.frames;
  if (samples == 0 || dataset.findAndGetElement(DCM_PixelData, pixel, OFFalse).bad() || pixel == NULL ||
      pixel->getUint8Array(bits).bad() || bits == NULL || pixel->getLength() < (total + 7) / 8) {
    OFLOG_FATAL(pixscrubLogger, "bit map pixel data do not hold their frames");
    return kBatchFatal;
  }
  pass.plan = parseCropValues(s.cropValues, columns, rows);
  pass.kept = pass.plan.kept;
  pass.cropParsed = pass.rubOut = true;
  pass.derivationText =
      deidentifiedText(pass, "Pixels rubbed out in image region(s)", "Pixels rubbed out for anonymization");
  StoredFrames layout;
  layout.width = columns;
  layout.height = rows;
  layout.frames = 1;
  std::vector<Uint8> frame(samples);
  for (Sint32 f = 0; f < pass.frames; f++) {
    const unsigned long long base = static_cast<unsigned long long>(f) * samples;
    for (size_t i = 0; i < samples; i++) frame[i] = (bits[(base + i) / 8] >> ((base + i) % 8)) & 1 ? 0xFF : 0;
    rubOutStoredFrames(frame.data(), layout, pass.plan, pass.photometric, s.backgroundColour, s.lastRegion);
    for (size_t i = 0; i < samples; i++) {
      const Uint8 mask = static_cast<Uint8>(1u << ((base + i) % 8));
      Uint8 &byte = bits[(base + i) / 8];
      byte = frame[i] != 0 ? (byte | mask) : (byte & ~mask);
    }
  }
  updateDerivationAttributes(dataset, pass.frames, pass.derivationText, s.newSopInstanceUid);
  if (pass.check != NULL && s.deidentify) pass.check->noteAfter(dataset);
  OFString error;
  if (!rebuild.writeFrameFiles(dataset, 1, pass.frames, error) || !rebuild.writeHeadDump(*copy, s.outputXfer, error)) {
    failureText = error + "\n";
    return kBatchFailed;
  }
  return kBatchDone;
}

// The first frame of native halved-chroma pixel data (see storedframes.h),
// blanked as stored and written with the head of the output; the later
// frames follow through runStoredBatch.
BatchResult runStoredFirstBatch(PixelPass &pass, PixelRebuild &rebuild, StoredPath &stored,
                                OFString &failureText) {
  const ScrubSettings &s = pass.settings;
  OFLOG_INFO(pixscrubLogger, "preparing pixel data");
  StoredFrames layout = stored.source->layout();
  layout.frames = 1;
  pass.plan = parseCropValues(s.cropValues, layout.width, layout.height);
  pass.kept = pass.plan.kept;
  pass.cropParsed = pass.rubOut = true;
  pass.derivationText =
      deidentifiedText(pass, "Pixels rubbed out in image region(s)", "Pixels rubbed out for anonymization");
  const size_t frameBytes = stored.source->frameBytes();
  stored.buffer.resize(frameBytes);
  if (frameBytes > 0xFFFFFFFEu || !stored.source->read(1, 1, stored.buffer.data())) {
    OFLOG_FATAL(pixscrubLogger, "pixel data do not hold their first frame");
    return kBatchFatal;
  }
  rubOutStoredFrames(stored.buffer.data(), layout, pass.plan, pass.photometric, s.backgroundColour, s.lastRegion);
  std::unique_ptr<DcmFileFormat> copy(new DcmFileFormat(pass.loaded));
  DcmDataset &dataset = *copy->getDataset();
  if (dataset.putAndInsertUint8Array(DCM_PixelData, stored.buffer.data(), static_cast<unsigned long>(frameBytes))
          .bad()) {
    OFLOG_FATAL(pixscrubLogger, "Out of memory");
    return kBatchFatal;
  }
  updateDerivationAttributes(dataset, pass.frames, pass.derivationText, s.newSopInstanceUid);
  if (pass.check != NULL && s.deidentify) pass.check->noteAfter(dataset);
  OFString error;
  if (!rebuild.writeFrameFiles(dataset, 1, 1, error) || !rebuild.writeHeadDump(*copy, s.outputXfer, error)) {
    failureText = error + "\n";
    return kBatchFailed;
  }
  return kBatchDone;
}

// Whether the frames after the first may bypass the image: a rub-out
// alone, a layout whose samples the image path gives back unchanged, and
// the first frame, read or decoded and blanked here, equal to what the
// image path wrote for it.
bool useStoredFrames(PixelPass &pass, StoredPath &stored) {
  const ScrubSettings &s = pass.settings;
  if (!pass.written || !pass.rubOut) return false;
  stored.source = frameSourceFor(*pass.loaded.getDataset(), pass.frames);
  if (!stored.source) return false;
  const size_t frameBytes = stored.source->frameBytes();
  stored.buffer.resize(frameBytes);
  if (!stored.source->read(1, 1, stored.buffer.data())) return false;
  StoredFrames first = stored.source->layout();
  first.frames = 1;
  rubOutStoredFrames(stored.buffer.data(), first, pass.plan, pass.photometric, s.backgroundColour, s.lastRegion);
  DcmElement *pixel = NULL;
  Uint8 *written = NULL;
  // An odd length is padded to an even one.
  return pass.written->getDataset()->findAndGetElement(DCM_PixelData, pixel, OFFalse).good() && pixel != NULL &&
         (pixel->getLength() == frameBytes || pixel->getLength() == frameBytes + 1) &&
         pixel->getUint8Array(written).good() && written != NULL &&
         memcmp(written, stored.buffer.data(), frameBytes) == 0;
}

// One batch of frames that bypass the image, in pieces of a few megabytes:
// read or decoded, blanked, then appended as they are or re-encoded as the
// image path's batch would have been (its first batch's data set, holding
// the piece's frames).
BatchResult runStoredBatch(PixelPass &pass, PixelRebuild &rebuild, StoredPath &stored, Sint32 first, Sint32 count,
                           OFString &failureText) {
  const ScrubSettings &s = pass.settings;
  OFLOG_INFO(pixscrubLogger, "preparing pixel data");
  const size_t frameBytes = stored.source->frameBytes();
  Sint32 perPiece = frameBytes >= kStoredPieceBytes ? 1 : static_cast<Sint32>(kStoredPieceBytes / frameBytes);
  // Pieces of whole windows of the frames that are decoded and coded side
  // by side.
  const StoredFrames &shape = stored.source->layout();
  const Sint32 sideBySide = OPJSupport::framesSideBySide(
      static_cast<Uint64>(shape.width) * shape.height * shape.samples, static_cast<Uint64>(count));
  if (perPiece > sideBySide) perPiece -= perPiece % sideBySide;
  for (Sint32 done = 0; done < count;) {
    const Sint32 n = count - done < perPiece ? count - done : perPiece;
    const size_t bytes = static_cast<size_t>(n) * frameBytes;
    std::unique_ptr<DcmFileFormat> piece;
    Uint8 *frames = NULL;
    if (pass.encapsulated) {
      piece.reset(new DcmFileFormat(*pass.written));
      DcmElement *pixel = NULL;
      if (piece->getDataset()->findAndGetElement(DCM_PixelData, pixel, OFFalse).bad() || pixel == NULL ||
          pixel->createUint8Array(static_cast<Uint32>(bytes), frames).bad() || frames == NULL) {
        OFLOG_FATAL(pixscrubLogger, "Out of memory");
        return kBatchFatal;
      }
    } else {
      stored.buffer.resize(bytes);
      frames = stored.buffer.data();
    }
    if (!stored.source->read(first + done, n, frames)) return kBatchThroughImage;
    StoredFrames layout = stored.source->layout();
    layout.frames = static_cast<unsigned long>(n);
    rubOutStoredFrames(frames, layout, pass.plan, pass.photometric, s.backgroundColour, s.lastRegion);

    OFString error, problem;
    if (!pass.encapsulated) {
      if (!rebuild.appendStoredFrames(frames, bytes, error)) {
        failureText = error + "\n";
        return kBatchFailed;
      }
    } else {
      DcmDataset &dataset = *piece->getDataset();
      dataset.putAndInsertString(DCM_NumberOfFrames, std::to_string(n).c_str());
      if (!reencode(dataset, s.outputXfer, pass.outputCoding, problem)) {
        OFLOG_FATAL(pixscrubLogger, problem);
        return kBatchFatal;
      }
      if (!rebuild.writeFrameFiles(dataset, first + done, n, error)) {
        failureText = error + "\n";
        return kBatchFailed;
      }
    }
    done += n;
  }
  return kBatchDone;
}

// The repair through gdcmconv: the rewritten file, in the run directory,
// becomes the run's source (the input itself is never replaced) and the run
// starts again from the load.
int repairInput(PixelPass &pass, EI_Status status) {
  ScrubSettings &s = pass.settings;
  fprintf(stderr, "DICOM is invalid - will attempt to repair it\n");
  fflush(stderr);
  const OFString target = "gdcmconv.dcm";
  deleteFile(target.c_str(), "");
  const std::vector<std::string> command = {processProgram(s, "gdcmconv").c_str(), "--jpeg", "--check-meta",
                                            s.sourceFile.c_str(), target.c_str()};
  const int repairStatus =
      runQuietly("gdcmconv", command, "", repairLimits(s.sourceFile, declaredImageBytes(*pass.loaded.getDataset())));
  if (repairStatus == 0 && fileHasData(target.c_str(), "")) {
    fprintf(stderr, "Repair successful;  retrying the anonymization\n");
    fflush(stderr);
    pass.repaired = true;
    s.sourceFile = absolutePath(target);
    return kRestartRun;
  }
  OFLOG_FATAL(pixscrubLogger, "Repair Unsuccessful; " << DicomImage::getString(status));
  deleteFile(target.c_str(), "");
  deleteFile(s.outputFile.c_str(), "");
  return 1;
}

E_TransferSyntax xferOf(DcmPixelData &pixel) {
  E_TransferSyntax xfer = EXS_Unknown;
  const DcmRepresentationParameter *param = NULL;
  pixel.getOriginalRepresentationKey(xfer, param);
  return xfer;
}

unsigned long long fileSizeOf(const OFString &path) {
  const long long size = fileSize(path.c_str(), "");
  return size > 0 ? static_cast<unsigned long long>(size) : 0;
}

}  // namespace

unsigned long long decodedFrameBytes(DcmDataset &dataset) {
  Uint16 rows = 0, columns = 0, samples = 1, bits = 0;
  if (dataset.findAndGetUint16(DCM_Rows, rows).bad() || dataset.findAndGetUint16(DCM_Columns, columns).bad() ||
      dataset.findAndGetUint16(DCM_BitsAllocated, bits).bad())
    return 0;
  if (dataset.findAndGetUint16(DCM_SamplesPerPixel, samples).bad()) samples = 1;
  return static_cast<unsigned long long>(rows) * columns * samples * ((bits + 7u) / 8);
}

bool j2kFitsItsCodestreams(DcmDataset &dataset, unsigned long long fileBytes, OFString &problem) {
  DcmElement *element = NULL;
  if (dataset.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || element == NULL ||
      element->ident() != EVR_PixelData)
    return true;
  DcmPixelData &pixel = *OFstatic_cast(DcmPixelData *, element);
  const E_TransferSyntax xfer = xferOf(pixel);
  if (xfer != EXS_JPEG2000 && xfer != EXS_JPEG2000LosslessOnly) return true;
  DcmPixelSequence *sequence = NULL;
  const DcmRepresentationParameter *param = NULL;
  E_TransferSyntax original = EXS_Unknown;
  pixel.getOriginalRepresentationKey(original, param);
  if (pixel.getEncapsulatedRepresentation(original, param, sequence).bad() || sequence == NULL) return true;
  // The headers say what the decoder sets up before it decodes: they must
  // not ask for more than their codestreams' bytes can hold, and the frames
  // may take only what the codestreams hold up to their end markers.
  Uint64 own = 0;
  if (!j2kCodestreamsInProportion(&dataset, sequence, problem, &own)) return false;
  if (own > fileBytes) own = fileBytes;
  const unsigned long long frames = static_cast<unsigned long long>(frameCountOf(dataset));
  const unsigned long long frameBytes = decodedFrameBytes(dataset);
  const unsigned long long cap = kDecodedFloorBytes + kDecodedPerFileByte * own;
  if (frameBytes > cap / frames) {
    char text[200];
    snprintf(text, sizeof text, "%llu frames of %llu bytes decoded are more than %llu bytes of codestreams hold", frames,
             frameBytes, static_cast<unsigned long long>(own));
    problem = text;
    return false;
  }
  return true;
}

Sint32 batchFrameCount(Sint32 firstFrame, Sint32 frames, unsigned long long frameBytes) {
  Sint32 cap = frames >= kMaxBatchFrames ? kMaxBatchFrames : frames;
  if (frameBytes > 0 && static_cast<unsigned long long>(cap) > kBatchDecodedBudget / frameBytes)
    cap = static_cast<Sint32>(kBatchDecodedBudget / frameBytes);
  Sint64 count = firstFrame == 1 ? 1 : cap;
  if (static_cast<Sint64>(firstFrame) + count > frames) count = static_cast<Sint64>(frames) + 1 - firstFrame;
  return count < 1 ? 1 : static_cast<Sint32>(count);
}

int runPixelPath(DcmFileFormat &fileformat, ScrubSettings &settings, bool &repaired, OFString &failureText,
                 OutputCheck &check) {
  // Every batch needs buffers of the same large sizes: the allocator keeps
  // them for the next batch instead of handing them back to the system and
  // faulting fresh zeroed pages in again. The peak stays what it was.
  mallopt(M_MMAP_THRESHOLD, kBatchBufferThreshold);
  mallopt(M_TRIM_THRESHOLD, 2 * kBatchBufferThreshold);

  // Frames decoded and coded side by side share the batch's budget.
  OPJSupport::setSideBySideMemory(kBatchDecodedBudget);
  PixelPass pass(fileformat, settings, repaired);
  pass.check = &check;
  DcmDataset &dataset = *fileformat.getDataset();

  // Native pixel data with halved chroma: the toolkit's image would write
  // them back as full RGB, another layout. A rub-out, which keeps the
  // image as it is, blanks their stored samples instead (and is refused
  // when it cannot); a clip region or a scaling makes a new image, which
  // the image path writes in its own layout, as for any other image.
  OFString photometric;
  dataset.findAndGetOFString(DCM_PhotometricInterpretation, photometric);
  StoredPath stored;
  const bool rubOutOnly = rubOutAsked(settings);
  const bool halvedChroma = rubOutOnly && (photometric == "YBR_FULL_422" || photometric == "YBR_PARTIAL_422") &&
                            !DcmXfer(dataset.getOriginalXfer()).isEncapsulated();
  if (halvedChroma) {
    if (!DcmXfer(settings.outputXfer).isEncapsulated()) stored.source = frameSourceFor(dataset, frameCountOf(dataset));
    if (!stored.source || !stored.source->layout().chromaHalved) {
      OFLOG_FATAL(pixscrubLogger, "cannot blank native " << photometric
                                                         << " pixel data in their own layout: not scrubbed");
      deleteFile(settings.outputFile.c_str(), "");
      return 1;
    }
  }

  // Nothing is allocated for an image that its file cannot hold: a few
  // bytes that declare gigabytes are refused here.
  OFString problem;
  const unsigned long long sourceBytes = fileSizeOf(settings.sourceFile);
  if (!declaredSizeFits(dataset, sourceBytes, problem) || !j2kFitsItsCodestreams(dataset, sourceBytes, problem)) {
    OFLOG_FATAL(pixscrubLogger, "image size: " << problem);
    deleteFile(settings.outputFile.c_str(), "");
    return 1;
  }

  pass.frames = frameCountOf(dataset);
  const E_TransferSyntax inputXfer = dataset.getOriginalXfer();
  if (inputXfer == EXS_JPEG2000 || inputXfer == EXS_JPEG2000LosslessOnly || settings.outputXfer == EXS_JPEG2000 ||
      settings.outputXfer == EXS_JPEG2000LosslessOnly)
    OFLOG_INFO(pixscrubLogger, "JPEG 2000 codec threads: " << OPJSupport::threadCount());
  const unsigned long long frameBytes = decodedFrameBytes(dataset);
  if (settings.deidentify) {
    check.noteBefore(dataset, settings.strict, !settings.pseudonym.empty());
    anonymizeDataset(&dataset, settings.modelMark, pass.frames, settings.strict, settings.pseudonym.c_str());
  }
  // Float pixel data beside Pixel Data are blanked alike, before any batch
  // copies the data set.
  const OFString refusal = blankOtherPixels(dataset, settings);
  if (!refusal.empty()) {
    OFLOG_FATAL(pixscrubLogger, "refused " << settings.inputFile << ": " << refusal);
    deleteFile(settings.outputFile.c_str(), "");
    return 1;
  }

  // The intermediate representation follows the image's possible values,
  // not the values of the batch: every batch is written with the same
  // sample width and sign.
  pass.imageFlags = CIF_UseAbsolutePixelRange;
  if (settings.scalingType != SCALE_NONE) pass.imageFlags |= CIF_MayDetachPixelData;
  // A crop or rub-out moves or blanks samples but computes none: the image
  // keeps them as stored, so the write back keeps their bit depth and sign
  // (a rescaled image would otherwise be written as its rescaled values).
  if (settings.scalingType == SCALE_NONE) pass.imageFlags |= CIF_IgnoreModalityTransformation;
  if (pass.frames > 1) pass.imageFlags |= CIF_UsePartialAccessToPixelData;
  pass.encapsulated = DcmXfer(settings.outputXfer).isEncapsulated();
  if ((settings.outputXfer == EXS_JPEG2000 || settings.outputXfer == EXS_JPEG2000LosslessOnly) &&
      j2kSampleCodingOf(&dataset, pass.j2kCoding))
    pass.outputCoding = &pass.j2kCoding;
  dataset.findAndGetOFString(DCM_PhotometricInterpretation, pass.photometric);
  pass.kept.left = static_cast<Sint32>(settings.clipLeft);
  pass.kept.top = static_cast<Sint32>(settings.clipTop);
  pass.kept.width = static_cast<Uint32>(settings.clipWidth);
  pass.kept.height = static_cast<Uint32>(settings.clipHeight);
  // A rub-out of several frames may take the later frames past the image.
  pass.keepWritten = pass.frames > 1 && rubOutOnly;

  // The current directory is the run directory: every work file goes there.
  PixelRebuild rebuild(settings, ".", pass.frames, pass.encapsulated);
  rebuild.removeWorkFiles();

  int status = 1;
  bool storedFrames = false;
  // A bit map's rub-out takes all its frames at once, past the image.
  const bool bitMap = rubOutOnly && isNativeBitMap(dataset);
  try {
    for (Sint64 first = bitMap ? pass.frames + 1 : 1; first <= pass.frames;) {
      const Sint32 count = batchFrameCount(static_cast<Sint32>(first), pass.frames, frameBytes);
      EI_Status imageStatus = EIS_Normal;
      BatchResult result = kBatchThroughImage;
      if (storedFrames) {
        const unsigned long long before = rebuild.nativeBytes();
        result = runStoredBatch(pass, rebuild, stored, static_cast<Sint32>(first), count, failureText);
        // A frame that does not read or decode: this batch and the rest go
        // through the image (and its repair), without what was appended.
        // Halved chroma cannot: the image would change their layout.
        if (result == kBatchThroughImage && halvedChroma) {
          OFLOG_FATAL(pixscrubLogger, "pixel data do not hold frame " << first);
          result = kBatchFatal;
        } else if (result == kBatchThroughImage) {
          storedFrames = false;
          pass.written.reset();
          OFString error;
          if (!rebuild.truncateNativeFrames(before, error)) {
            failureText = error + "\n";
            result = kBatchFailed;
          }
        }
      }
      if (first == 1 && halvedChroma)
        result = runStoredFirstBatch(pass, rebuild, stored, failureText);
      else if (result == kBatchThroughImage)
        result = runBatch(pass, rebuild, static_cast<Sint32>(first), count, imageStatus, failureText);
      if (result == kBatchRepair) {
        rebuild.removeWorkFiles();
        return repairInput(pass, imageStatus);
      }
      if (result != kBatchDone) {
        rebuild.removeWorkFiles();
        deleteFile(settings.outputFile.c_str(), "");
        return 1;
      }
      if (first == 1) {
        // The first batch's data set stays as the pattern of the later
        // pieces' re-encoding.
        storedFrames = halvedChroma || useStoredFrames(pass, stored);
        if (!storedFrames || !pass.encapsulated) pass.written.reset();
      }
      first += count;
    }
    if (bitMap) {
      const BatchResult result = runBitMapBatch(pass, rebuild, failureText);
      if (result != kBatchDone) {
        rebuild.removeWorkFiles();
        deleteFile(settings.outputFile.c_str(), "");
        return 1;
      }
    }
    status = rebuild.finish(fileformat, failureText);
  } catch (const std::bad_alloc &) {
    OFLOG_FATAL(pixscrubLogger, "Out of memory");
    failureText.clear();
    rebuild.removeWorkFiles();
    deleteFile(settings.outputFile.c_str(), "");
    return 1;
  }
  return status;
}
