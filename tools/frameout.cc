// frameout: the intermediate image of a transcode, from a DICOM file.
//
//   frameout [--skyvar] [--use-files] [--data-dir DIR] [--process-dir DIR]
//            [--worker N] input image
//
// An image named "*.jpg" gets frame 1 as a JPEG file (the toolkit's
// dcmj2pnm). Any other name gets every frame in a DICOM file of the input
// with JPEG baseline pixel data, or with --use-files native ones, which the
// deflated output keeps without loss. JPEG 2000 and JPEG-LS input, which
// the toolkit's programs cannot decode, is decoded by gdcmconv first;
// JPEG 2000 input of more than kJpeg2000FramesMax frames is refused.
//
// --data-dir names the data directory whose dicom.dic is the dictionary
// (else DCMDICTPATH); --process-dir the directory of gdcmconv (else PATH).
// --skyvar and --worker belong to the transcoder's command lines and change
// nothing here: the work file is named after the image, which carries the
// transcoder's process id. Exit status 0 when the image is written.

#include "dcmtk/config/osconfig.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcrledrg.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/dcmimage/diregist.h"  // the JPEG encoder reads colour frames through it
#include "dcmtk/dcmjpeg/djdecode.h"
#include "dcmtk/dcmjpeg/djencode.h"
#include "dcmtk/dcmjpeg/djrploss.h"
#include "platform/paths.h"
#include "core/dicom/declaredsize.h"
#include "tools/dicomtool.h"

namespace {

constexpr char kTool[] = "frameout";
constexpr int kJpegQuality = 90;
// gdcmconv sets up a JPEG 2000 decoder, with a pool of as many threads as
// the machine has processors, for every frame: some milliseconds each,
// whatever the frame's size. Beyond this many frames a small file would
// keep it busy for minutes; real cines hold some hundreds.
constexpr long kJpeg2000FramesMax = 1000;

struct Args {
  bool useFiles = false;
  std::string dataDir, processDir, input, image;
};

bool parse(int argc, char **argv, Args *a) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--skyvar") continue;
    if (arg == "--use-files") a->useFiles = true;
    else if (arg == "--data-dir" && hasValue) a->dataDir = argv[++i];
    else if (arg == "--process-dir" && hasValue) a->processDir = argv[++i];
    else if (arg == "--worker" && hasValue) ++i;
    else if (arg.size() > 1 && arg[0] == '-') return false;
    else paths.push_back(arg);
  }
  if (paths.size() != 2) return false;
  a->input = paths[0];
  a->image = paths[1];
  return true;
}

bool endsWith(const std::string &text, const char *tail) {
  const size_t n = strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

bool isJpeg2000(E_TransferSyntax xfer) {
  return xfer == EXS_JPEG2000LosslessOnly || xfer == EXS_JPEG2000 || xfer == EXS_JPEG2000MulticomponentLosslessOnly ||
         xfer == EXS_JPEG2000Multicomponent;
}

// JPEG 2000 and JPEG-LS: the toolkit's dcmj2pnm decodes neither.
bool toolkitCannotDecode(E_TransferSyntax xfer) {
  return isJpeg2000(xfer) || xfer == EXS_JPEGLSLossless || xfer == EXS_JPEGLSLossy;
}

// Every frame of source in the image file: JPEG baseline, or native.
int writeFrames(const Args &a, const std::string &source) {
  DcmFileFormat file;
  if (!dicomtool::load(file, source)) return dicomtool::fail(kTool, "cannot read " + source);
  DcmDataset *dataset = file.getDataset();
  // The toolkit would write a file without pixel data in any syntax.
  if (!dataset->tagExistsWithValue(DCM_PixelData)) return dicomtool::fail(kTool, source + " holds no pixel data");
  const E_TransferSyntax target = a.useFiles ? EXS_LittleEndianExplicit : EXS_JPEGProcess1;
  const DJ_RPLossy lossy(kJpegQuality);
  const DcmRepresentationParameter *parameter = a.useFiles ? nullptr : &lossy;
  OFCondition status = dataset->chooseRepresentation(target, parameter);
  if (status.bad() || !dataset->canWriteXfer(target))
    return dicomtool::fail(kTool, std::string("cannot encode the frames of ") + source + ": " + dicomtool::conditionText(status));
  status = file.saveFile(a.image.c_str(), target);
  if (status.bad()) return dicomtool::fail(kTool, "cannot write " + a.image + ": " + dicomtool::conditionText(status));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  dicomtool::startValueFreeLog();
  Args a;
  if (!parse(argc, argv, &a))
    return dicomtool::fail(kTool, "usage: frameout [--skyvar] [--use-files] [--data-dir DIR] [--process-dir DIR] "
                                  "[--worker N] input image");
  if (!a.dataDir.empty()) dicomtool::useDictionary(platform::joinPath(a.dataDir.c_str(), "dicom.dic"));

  DcmFileFormat probe;
  if (!dicomtool::load(probe, a.input)) return dicomtool::fail(kTool, "cannot read " + a.input);
  std::string source = a.input;
  const std::string work = a.image + ".raw.dcm";
  const E_TransferSyntax xfer = probe.getDataset()->getOriginalXfer();
  const long frames = dicomtool::frameCount(probe.getDataset());
  if (isJpeg2000(xfer) && frames > kJpeg2000FramesMax)
    return dicomtool::fail(kTool, a.input + " holds " + std::to_string(frames) + " frames of JPEG 2000: more than " +
                                      std::to_string(kJpeg2000FramesMax) + " are not decoded");
  // The decoders' bounds follow the image that the file declares: a small
  // file that declares a huge codestream does not get the machine.
  const platform::RunLimits limits =
      platform::imageRunLimits(dicomtool::fileBytes(a.input), declaredImageBytes(*probe.getDataset()));
  if (toolkitCannotDecode(xfer)) {
    const std::string gdcmconv =
        a.processDir.empty() ? "gdcmconv" : platform::joinPath(a.processDir.c_str(), "gdcmconv");
    if (dicomtool::runToolkit({gdcmconv, "--raw", a.input, work}, limits) != 0) {
      unlink(work.c_str());
      return dicomtool::fail(kTool, "gdcmconv cannot decode " + a.input);
    }
    source = work;
  }

  int status;
  if (endsWith(a.image, ".jpg")) {
    status = dicomtool::runToolkit({"/usr/bin/dcmj2pnm", "--write-jpeg", "--compr-quality",
                                    std::to_string(kJpegQuality), "--frame", "1", source, a.image},
                                   limits);
    if (status != 0) dicomtool::fail(kTool, "dcmj2pnm cannot write frame 1 of " + a.input);
  } else {
    DJDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
    // The data set is only the carrier of the frames: its UIDs stay.
    DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_never, OFTrue /* optimised Huffman tables */);
    status = writeFrames(a, source);
  }
  if (source != a.input) unlink(work.c_str());
  if (status != 0) unlink(a.image.c_str());
  return status;
}
