#include "pixscrub/nonpixel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/files.h"
#include "core/base/memory.h"
#include "core/base/text.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/ofstd/ofstd.h"
#include "pixscrub/anonymize.h"
#include "pixscrub/dumpprint.h"
#include "pixscrub/otherpixels.h"
#include "pixscrub/rebuild.h"
#include "pixscrub/verify.h"
#include "platform/process.h"

namespace {

// The word of the product family in the de-identification method text.
constexpr char kFamilyWord[] = "Calvix";

const char *topLevelString(DcmDataset *dataset, const DcmTagKey &key) {
  const char *value = NULL;
  if (dataset->findAndGetString(key, value).bad() || value == NULL) return "";
  return value;
}

// The name of the output inside the run directory: the dump and the raw
// and side files that its print writes are named after it.
constexpr char kOutputStem[] = "output";

// Ends the path after a failed rebuild. The raw and side files go with the
// run directory.
int rebuildFailed(const OFString &text, const OFString &dumpFile) {
  fprintf(stderr, "pixscrub failed:  %s\n", text.c_str());
  deleteFile(dumpFile.c_str(), "");
  removeRunRawFiles(".", kOutputStem);
  return 1;
}

}  // namespace

int alreadyProcessed(DcmDataset *dataset) {
  const char *model = topLevelString(dataset, DCM_ManufacturerModelName);
  if (*model && strcmp(model, kSkyvarModelMark) == 0) return 1;
  const char *removed = topLevelString(dataset, DCM_PatientIdentityRemoved);
  const char *method = topLevelString(dataset, DCM_DeidentificationMethod);
  return strcmp(removed, kIdentityRemovedMark) == 0 && *method && findNoCase(method, kFamilyWord) != NULL;
}

int copyProcessedFile(const ScrubSettings &settings) {
  const OFString &source = settings.sourceFile.empty() ? settings.inputFile : settings.sourceFile;
  if (copyFile(source.c_str(), settings.outputFile.c_str()) == 0) return 0;
  deleteFile(settings.outputFile.c_str(), "");
  OFLOG_FATAL(pixscrubLogger, "cannot copy processed file " << settings.inputFile << " to " << settings.outputFile);
  return 1;
}

namespace {

// Pixel data without Rows or Columns describe no image that the toolkit
// (or a viewer) can make: no region of it can be kept or scaled.
bool describesNoImage(DcmDataset *dataset) {
  return dataset->tagExists(DCM_PixelData, OFFalse) &&
         (!dataset->tagExists(DCM_Rows, OFFalse) || !dataset->tagExists(DCM_Columns, OFFalse));
}

// Pixel work asked of pixel data that describe no image: nothing of them
// can be told safe, so every byte of the (native) value is blanked.
bool blankUndescribedPixelData(DcmDataset *dataset) {
  DcmElement *pixel = NULL;
  if (dataset->findAndGetElement(DCM_PixelData, pixel, OFFalse).bad() || pixel == NULL) return false;
  const DcmXfer xfer(dataset->getOriginalXfer());
  if (xfer.isEncapsulated()) return false;
  const Uint32 length = pixel->getLength();
  Uint8 *bytes = NULL;
  if (length == 0) return true;
  if (pixel->createUint8Array(length, bytes).bad() || bytes == NULL) return false;
  memset(bytes, 0, length);
  return true;
}

}  // namespace

OFString deidentificationRefusal(DcmDataset *dataset, const ScrubSettings &settings) {
  if (!settings.deidentify) return "";
  if (dataset->tagExists(DCM_EncapsulatedDocument, OFTrue))
    return "it holds an encapsulated document (0042,0011), into which the de-identification cannot reach";
  if (hasReportClass(dataset) && holdsTopLevelPixels(*dataset) && !pixelWorkAsked(settings))
    return "its SOP class is a structured report's, yet it holds pixel data, and no crop region was given to "
           "blank them";
  return "";
}

int needsPixelPath(DcmDataset *dataset, const ScrubSettings &settings) {
  if (!dataset->tagExists(DCM_PixelData, OFFalse) || describesNoImage(dataset)) return 0;
  return pixelWorkAsked(settings);
}

int runNonPixelPath(DcmFileFormat &fileformat, const ScrubSettings &settings, OutputCheck &check) {
  DcmDataset *dataset = fileformat.getDataset();
  const OFString &output = settings.outputFile;
  // The work files lie in the run directory (the current directory), named
  // after the output there.
  const OFString dumpFile = OFString(kOutputStem) + ".IN";

  const DumpFilterValues values = dumpFilterValuesOf(dataset, settings.strict);
  if (settings.deidentify) {
    check.noteBefore(*dataset, settings.strict, !settings.pseudonym.empty());
    anonymizeDataset(dataset, settings.modelMark, 0, settings.strict, settings.pseudonym.c_str());
    check.noteAfter(*dataset);
    if (values.structuredReport) check.allowReportRules();
  }

  // Float pixel data beside (or in place of) Pixel Data get what the pixel
  // work asked.
  const OFString refusal = pixelWorkAsked(settings) ? blankOtherPixels(*dataset, settings) : "";
  if (!refusal.empty()) {
    OFLOG_FATAL(pixscrubLogger, "refused " << settings.inputFile << ": " << refusal);
    return 1;
  }
  if (pixelWorkAsked(settings) && describesNoImage(dataset)) {
    OFLOG_WARN(pixscrubLogger, "pixel data without rows and columns: every byte blanked");
    if (!blankUndescribedPixelData(dataset)) {
      OFLOG_FATAL(pixscrubLogger, "cannot blank pixel data that describe no image");
      return 1;
    }
  }
  // dump2dcm writes the transfer syntax of the meta header: the file keeps
  // its own, the one in which it was read (also when it came without a meta
  // header), whatever output syntax was asked. Nothing here re-encodes its
  // pixel data: encapsulated fragments under a native syntax's name would
  // make no file, and native pixel data would be converted unasked.
  const E_TransferSyntax ownXfer = dataset->getOriginalXfer();
  if (ownXfer != EXS_Unknown)
    fileformat.getMetaInfo()->putAndInsertString(DCM_TransferSyntaxUID, DcmXfer(ownXfer).getXferID());

  deleteFile(dumpFile.c_str(), "");
  OFList<OFString> written;
  FloatValueMemory floats;
  floats.notePadding(*dataset);
  {
    std::ofstream out(dumpFile.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
    size_t pixelCounter = 0;
    printDump(fileformat, out, 0, kOutputStem, &pixelCounter, written, &floats);
  }

  if (settings.deidentify) {
    char *text = ReadTxt(dumpFile.c_str(), "");
    OFString filtered, problem;
    const bool followed = filterDumpText(isEmpty(text) ? "" : text, values, filtered, problem);
    if (!isEmpty(text)) free(text);
    if (!followed) return rebuildFailed("dump cannot be filtered: " + problem + "\n", dumpFile);
    writeTxt(dumpFile.c_str(), "", filtered.c_str());
  }

  deleteFile(output.c_str(), "");
  // dump2dcm copies any file that a "=name" value names: only the files
  // that this print wrote may be named; and every line must be one element.
  char *text = ReadTxt(dumpFile.c_str(), "");
  OFString badTag, where;
  OFVector<DcmTagKey> tags;
  const int allowed = dumpReferencesAllowed(isEmpty(text) ? "" : text, written, badTag);
  const bool sound = dumpElementTags(isEmpty(text) ? "" : text, tags, where);
  if (!isEmpty(text)) free(text);
  if (!allowed)
    return rebuildFailed("dump names a file that this run did not write, at " + badTag + "\n", dumpFile);
  if (!sound) return rebuildFailed("dump holds a line that is no element: " + where + "\n", dumpFile);

  OFString failure;
  if (!rebuildFromDump(settings, dumpFile, output, failure)) return rebuildFailed(failure, dumpFile);
  OFString floatError;
  if (!floats.restore(output, floatError)) {
    deleteFile(output.c_str(), "");
    return rebuildFailed(floatError, dumpFile);
  }

  removeRunRawFiles(".", kOutputStem);
  deleteFile(dumpFile.c_str(), "");
  return 0;
}
