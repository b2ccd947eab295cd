// img2dcm: the DICOM file that a transcode ends with, from the input file
// as template and the intermediate image that frameout wrote.
//
//   img2dcm [--skyvar | --skyvar2] [--zorvik] [--use-files]
//           [--dict-path FILE] [--process-dir DIR] -df template image output
//
// A JPEG image becomes the pixel data through the toolkit's img2dcm; a
// DICOM image (frameout's multi-frame intermediate) gives its pixel data
// and image attributes as they are. Either way the rest of the data set
// is the template's, its SOP Class and Instance UIDs included, and the
// frame count must be the template's. The output's transfer syntax is the
// image's, or with --use-files the deflated one (the frames native).
//
// --skyvar and --skyvar2 mark the output as processed: the creator
// "CALVIX_PRIVATE" at (0035,0010) and the consumer-format mark (the
// transfer syntax of the new pixel data) at (0035,1010), the only block in
// which the attribute probe finds it. --skyvar2 keeps the template's own
// pixel data and stores the new ones beside them: the image file in
// (0035,1011) and the pixel-data-too mark at (0035,1012). --zorvik alone
// marks nothing. --dict-path names the dictionary (else DCMDICTPATH);
// --process-dir belongs to the transcoder's command line and changes
// nothing here. Exit status 0 when the output is written.

#include "dcmtk/config/osconfig.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "tools/dicomtool.h"

namespace {

constexpr char kTool[] = "img2dcm";
constexpr Uint16 kGroup = 0x0035;
constexpr Uint16 kBlock = 0x10;
constexpr char kCreator[] = "CALVIX_PRIVATE";

struct Args {
  bool skyvar = false, skyvar2 = false, useFiles = false;
  std::string templatePath, image, output;
};

bool parse(int argc, char **argv, Args *a) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--skyvar") a->skyvar = true;
    else if (arg == "--skyvar2") a->skyvar2 = true;
    else if (arg == "--zorvik") continue;
    else if (arg == "--use-files") a->useFiles = true;
    else if (arg == "--dict-path" && hasValue) dicomtool::useDictionary(argv[++i]);
    else if (arg == "--process-dir" && hasValue) ++i;
    else if (arg == "-df" && hasValue) a->templatePath = argv[++i];
    else if (arg.size() > 1 && arg[0] == '-') return false;
    else paths.push_back(arg);
  }
  if (paths.size() != 2 || a->templatePath.empty()) return false;
  a->image = paths[0];
  a->output = paths[1];
  return true;
}

// The image attributes that come with the new pixel data.
const DcmTagKey kImageAttributes[] = {
    DCM_SamplesPerPixel,       DCM_PhotometricInterpretation, DCM_PlanarConfiguration,
    DCM_NumberOfFrames,        DCM_Rows,                      DCM_Columns,
    DCM_BitsAllocated,         DCM_BitsStored,                DCM_HighBit,
    DCM_PixelRepresentation,   DCM_LossyImageCompression,     DCM_LossyImageCompressionRatio,
    DCM_LossyImageCompressionMethod, DCM_PixelData,
};

// The template's data set with the pixel data and image attributes of
// frames in place of its own.
bool takeFrames(DcmDataset *into, DcmDataset *frames) {
  for (const DcmTagKey &key : kImageAttributes) {
    into->findAndDeleteElement(key);
    DcmElement *element = nullptr;
    if (frames->findAndGetElement(key, element).good() && element) {
      DcmElement *copy = OFstatic_cast(DcmElement *, element->clone());
      if (!copy || into->insert(copy, OFTrue).bad()) return false;
    }
  }
  return true;
}

bool readBytes(const std::string &path, std::string *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !bytes->empty();
}

// The processed marks in the block CALVIX_PRIVATE holds at (0035,0010).
bool mark(DcmDataset *dataset, const Args &a, E_TransferSyntax consumer) {
  const DcmTagKey creator(kGroup, kBlock);
  OFString holder;
  if (dataset->findAndGetOFString(creator, holder).good() && holder != kCreator) return false;
  auto tag = [](Uint16 offset, DcmEVR vr) { return DcmTag(kGroup, OFstatic_cast(Uint16, (kBlock << 8) | offset), vr); };
  if (dataset->putAndInsertString(DcmTag(creator, EVR_LO), kCreator).bad() ||
      dataset->putAndInsertString(tag(0x10, EVR_LO), DcmXfer(consumer).getXferID()).bad())
    return false;
  // A copy and its mark from an earlier conversion describe other pixel
  // data than these.
  dataset->findAndDeleteElement(tag(0x11, EVR_OB));
  dataset->findAndDeleteElement(tag(0x12, EVR_LO));
  if (!a.skyvar2) return true;
  std::string bytes;
  return readBytes(a.image, &bytes) &&
         dataset->putAndInsertUint8Array(tag(0x11, EVR_OB), reinterpret_cast<const Uint8 *>(bytes.data()),
                                         OFstatic_cast(unsigned long, bytes.size())).good() &&
         dataset->putAndInsertString(tag(0x12, EVR_LO), "YES").good();
}

int convert(const Args &a, const std::string &work) {
  DcmFileFormat templ;
  if (!dicomtool::load(templ, a.templatePath)) return dicomtool::fail(kTool, "cannot read " + a.templatePath);
  DcmDataset *original = templ.getDataset();

  // A JPEG image is one frame; frameout's DICOM image holds them all.
  const bool frameFile = dicomtool::isDicomFile(a.image);
  DcmFileFormat frames;
  if (frameFile && !dicomtool::load(frames, a.image)) return dicomtool::fail(kTool, "cannot read " + a.image);
  const long imageFrames = frameFile ? dicomtool::frameCount(frames.getDataset()) : 1;
  if (imageFrames != dicomtool::frameCount(original))
    return dicomtool::fail(kTool, a.image + " holds another number of frames than " + a.templatePath);
  E_TransferSyntax consumer = frameFile ? frames.getDataset()->getOriginalXfer() : EXS_JPEGProcess1;
  if (a.useFiles && frameFile) {
    if (!DcmXfer(consumer).isNotEncapsulated())
      return dicomtool::fail(kTool, "--use-files needs native frames in " + a.image);
    consumer = EXS_DeflatedLittleEndianExplicit;
  }

  // The result: --skyvar2 keeps the template as it is (the new pixel data
  // go beside its own); otherwise the new pixel data replace its own.
  DcmFileFormat converted;
  DcmFileFormat *result = &templ;
  E_TransferSyntax xfer = original->getOriginalXfer();
  if (!a.skyvar2) {
    xfer = consumer;
    if (frameFile) {
      if (!takeFrames(original, frames.getDataset()))
        return dicomtool::fail(kTool, "cannot take the frames of " + a.image);
    } else {
      // It copies the image's compressed data: bounds in proportion to it.
      if (dicomtool::runToolkit({"/usr/bin/img2dcm", "--no-checks", "-df", a.templatePath, a.image, work},
                                platform::imageRunLimits(dicomtool::fileBytes(a.image), 0)) != 0)
        return dicomtool::fail(kTool, "the toolkit's img2dcm cannot convert " + a.image);
      if (!dicomtool::load(converted, work)) return dicomtool::fail(kTool, "cannot read " + work);
      // The toolkit makes a Secondary Capture with a new UID of it.
      OFString sopClass, sopInstance;
      original->findAndGetOFString(DCM_SOPClassUID, sopClass);
      original->findAndGetOFString(DCM_SOPInstanceUID, sopInstance);
      if (converted.getDataset()->putAndInsertOFStringArray(DCM_SOPClassUID, sopClass).bad() ||
          converted.getDataset()->putAndInsertOFStringArray(DCM_SOPInstanceUID, sopInstance).bad())
        return dicomtool::fail(kTool, "cannot keep the template's UIDs");
      result = &converted;
    }
  }
  if ((a.skyvar || a.skyvar2) && !mark(result->getDataset(), a, consumer))
    return dicomtool::fail(kTool, "cannot write the processed marks (is (0035,0010) another creator's?)");
  const OFCondition status = result->saveFile(a.output.c_str(), xfer);
  if (status.bad()) return dicomtool::fail(kTool, "cannot write " + a.output + ": " + dicomtool::conditionText(status));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  dicomtool::startValueFreeLog();
  Args a;
  if (!parse(argc, argv, &a))
    return dicomtool::fail(kTool, "usage: img2dcm [--skyvar | --skyvar2] [--zorvik] [--use-files] "
                                  "[--dict-path FILE] [--process-dir DIR] -df template image output");
  const std::string work = a.image + ".dcm";
  const int status = convert(a, work);
  unlink(work.c_str());
  if (status != 0) unlink(a.output.c_str());
  return status;
}
