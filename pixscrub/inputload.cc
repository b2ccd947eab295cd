#include "pixscrub/inputload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/dicom/dicomfile.h"
#include "core/dicom/toolkitlog.h"
#include "core/dicom/dicomnest.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcistrmf.h"
#include "dcmtk/dcmdata/dcmetinf.h"
#include "dcmtk/dcmdata/dcobject.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/ofstd/ofstd.h"
#include "pixscrub/dumpprint.h"
#include "pixscrub/rundir.h"
#include "platform/process.h"

namespace {

// The name under which the dump repair shows the file to dcmdump, in the
// run directory: dcmdump names the raw files after it, and the dump then
// names them relative to the run directory, whatever the file's own path
// holds.
constexpr char kRepairAlias[] = "source";

// Sets one of the toolkit's parser switches for as long as it lives.
class ParserSwitch {
 public:
  ParserSwitch(OFGlobal<OFBool> &flag, OFBool value) : flag_(flag), old_(flag.get()) { flag_.set(value); }
  ~ParserSwitch() { flag_.set(old_); }

 private:
  OFGlobal<OFBool> &flag_;
  OFBool old_;
};

// One reading of a file: the toolkit's load, and how far it took the
// file's bytes.
struct Reading {
  OFCondition cond = EC_Normal;
  // The data set read ends where the file's bytes end, or only bytes that
  // hold no element (padding) follow it.
  bool whole = false;
  // When not: where it ends, for the refusal.
  OFString ends;
  // Pixel Data with a value at the data set's top level.
  bool pixelData = false;
};

// Pixel Data with a value at the data set's top level.
bool holdsPixelDataValue(DcmDataset &dataset) {
  DcmElement *pixel = NULL;
  return dataset.findAndGetElement(DCM_PixelData, pixel, OFFalse).good() && pixel != NULL && pixel->getLength() > 0;
}

unsigned long long fileSizeOf(const OFString &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

// Where the data set of the file at path begins: past its preamble and its
// meta header, as the toolkit reads them.
unsigned long long dataSetStart(const OFString &path) {
  DcmInputFileStream stream(path.c_str());
  if (stream.status().bad()) return 0;
  DcmMetaInfo meta;
  meta.transferInit();
  meta.read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
  meta.transferEnd();
  return static_cast<unsigned long long>(stream.tell());
}

// Loads path into fileformat as the toolkit's loadFile does, and notes how
// far the reading went. The reader ends a data set at a stray item
// delimiter without an error, and a deflated one where its stream stops
// inflating: the bytes past that end are in no reading of the file.
Reading readFile(DcmFileFormat &fileformat, const OFString &path, E_TransferSyntax xfer, E_FileReadMode mode) {
  Reading r;
  DcmInputFileStream stream(path.c_str());
  r.cond = stream.status();
  if (r.cond.good()) {
    if (mode == ERM_dataset) {
      DcmDataset &dataset = *fileformat.getDataset();
      r.cond = dataset.clear();
      if (r.cond.good()) {
        dataset.transferInit();
        r.cond = dataset.read(stream, xfer, EGL_noChange, DCM_MaxReadLength);
        dataset.transferEnd();
      }
    } else {
      r.cond = fileformat.clear();
      if (r.cond.good()) {
        const E_FileReadMode previous = fileformat.getReadMode();
        fileformat.setReadMode(mode);
        fileformat.transferInit();
        r.cond = fileformat.read(stream, xfer, EGL_noChange, DCM_MaxReadLength);
        fileformat.transferEnd();
        fileformat.setReadMode(previous);
      }
    }
  }
  DcmDataset &dataset = *fileformat.getDataset();
  r.pixelData = holdsPixelDataValue(dataset);

  // A deflated data set: how far the reading took its inflated bytes, and
  // whether its stream inflates whole (the toolkit's own stream takes a
  // fault for the end).
  OFString metaXfer;
  fileformat.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, metaXfer);
  const bool deflated = DcmXfer(dataset.getOriginalXfer()).getStreamCompression() != ESC_none ||
                        (mode != ERM_dataset && DcmXfer(metaXfer.c_str()).getStreamCompression() != ESC_none) ||
                        (xfer != EXS_Unknown && DcmXfer(xfer).getStreamCompression() != ESC_none);
  const unsigned long long size = fileSizeOf(path), at = static_cast<unsigned long long>(stream.tell());
  if (deflated) {
    std::string problem;
    const unsigned long long start = mode == ERM_dataset ? 0 : dataSetStart(path);
    if (!dicomnest::deflatedStreamEndsInFile(path.c_str(), start, &problem)) {
      r.ends = problem.c_str();
    } else if (!stream.eos()) {
      r.ends = "its deflated data set ends at byte " + OFString(std::to_string(at).c_str()) +
               " of its inflated bytes, before they do";
    } else {
      r.whole = true;
    }
  } else if (stream.eos() || dicomnest::fileHoldsNoElementFrom(path.c_str(), at)) {
    r.whole = true;
  } else {
    r.ends = "its data set ends at byte " + OFString(std::to_string(at).c_str()) + " of " +
             OFString(std::to_string(size).c_str()) + ", before the file's bytes do";
  }
  return r;
}

Reading loadSource(DcmFileFormat &fileformat, const ScrubSettings &settings) {
  // A known attribute that a device stored as UN is read with the
  // dictionary's VR, as dcmdump's +uc does: read as UN its value is hex
  // text to the de-identification (a Study Date "20030805" would get the
  // year "32\3") and no value at all to the image.
  ParserSwitch convertUnknown(dcmEnableUnknownVRConversion, OFTrue);
  return readFile(fileformat, settings.sourceFile, settings.inputXfer, settings.readMode);
}

// Reads path as the repair's dcmdump does (its options -vr +uc +Ep +rd -ml
// and --convert-to-utf8): what it read, whatever the load's result.
Reading loadAsDumped(const OFString &path, DcmFileFormat &file) {
  ParserSwitch implicit(dcmAcceptUnexpectedImplicitEncoding, OFTrue);
  ParserSwitch convertUnknown(dcmEnableUnknownVRConversion, OFTrue);
  ParserSwitch parseErrors(dcmIgnoreParsingErrors, OFTrue);
  ParserSwitch delimiters(dcmReplaceWrongDelimitationItem, OFTrue);
  ParserSwitch metaLength(dcmIgnoreFileMetaInformationGroupLength, OFTrue);
  const Reading reading = readFile(file, path, EXS_Unknown, ERM_autoDetect);
  // --convert-to-utf8: the converted set names its character set.
  file.convertToUTF8();
  return reading;
}

// The dump repair: dcmdump writes the file as text (its pixel values into
// raw files in the run directory), dump2dcm builds a new file from it in
// the run directory, and that file is loaded and becomes the run's source.
// The input itself is never replaced. Returns the result of that load, or
// cond when the repair got no new file. Removes every work file it made
// but the new source.
//
// A repair salvages only a file that its reading takes whole: the rebuild
// holds what dcmdump read, and what lies past the end of its reading (the
// image, as often as not) would be lost while the run reports success.
// Such a file is not repaired: refusal receives why, and cond is returned.
OFCondition repairInput(DcmFileFormat &fileformat, ScrubSettings &settings, OFCondition cond, OFString &refusal) {
  const OFString dumpFile = OFString(kRepairAlias) + ".dump";
  const OFString outFile = "repaired.dcm";
  const platform::RunLimits limits = repairLimits(settings.sourceFile, 0);

  DcmFileFormat read;
  const Reading dumped = loadAsDumped(settings.sourceFile, read);
  if (dumped.pixelData) settings.sourceHeldPixelData = true;
  if (!dumped.whole) {
    refusal = "as the repair reads it, " + dumped.ends;
    return cond;
  }

  unlink(kRepairAlias);
  if (symlink(settings.sourceFile.c_str(), kRepairAlias) != 0) return cond;

  std::vector<std::string> dumpCommand = {processProgram(settings, "dcmdump").c_str(),
                                          "-q", "+E", "-vr", "-ml", "+uc", "+Ep", "+rd", "--convert-to-utf8", "+L",
                                          "--write-pixel", "."};
  if (!dictionaryPath.empty()) {
    dumpCommand.push_back("--dict-path");
    dumpCommand.push_back(dictionaryPath.c_str());
  }
  dumpCommand.push_back(kRepairAlias);
  const int dumpStatus = runQuietly("dcmdump", dumpCommand, dumpFile, limits);

  if (dumpStatus == 0 || fileHasData(dumpFile.c_str(), "")) {
    char *text = ReadTxt(dumpFile.c_str(), "");
    const char *dump = isEmpty(text) ? "" : text;
    // dcmdump prints a value's CR and LF as they are: a value can start
    // lines of its own, which dump2dcm would obey (an element of the
    // value's choosing, or any local file copied in through "=name").
    // The dump is rebuilt only when its lines are exactly the file's
    // elements.
    OFString problem, badTag;
    const int sound = dumpMatchesFile(dump, read, problem);
    const int allowed = sound && dumpReferencesAllowed(dump, runRawFiles(".", kRepairAlias), badTag);
    if (!isEmpty(text)) free(text);
    if (!sound) {
      OFLOG_ERROR(pixscrubLogger, "dump of " << settings.inputFile << " is not rebuilt: " << problem);
    } else if (!allowed) {
      OFLOG_ERROR(pixscrubLogger, "dump of " << settings.inputFile << " names a file that its dump did not write, at "
                                             << badTag);
    } else {
      std::vector<std::string> rebuildCommand = {processProgram(settings, "dump2dcm").c_str(), "-q", "+E",
                                                 "--update-meta-info"};
      if (!dictionaryPath.empty()) {
        rebuildCommand.push_back("--dict-path");
        rebuildCommand.push_back(dictionaryPath.c_str());
      }
      rebuildCommand.push_back(dumpFile.c_str());
      rebuildCommand.push_back(outFile.c_str());
      const int rebuilt = runQuietly("dump2dcm", rebuildCommand, "", limits);
      if (rebuilt == 0) {
        const OFString previous = settings.sourceFile;
        settings.sourceFile = absolutePath(outFile);
        const Reading reread = loadSource(fileformat, settings);
        cond = reread.cond;
        if (cond.good() && !reread.whole) refusal = "the repaired file: " + reread.ends;
        if (cond.bad() || !refusal.empty()) settings.sourceFile = previous;
      }
    }
  }

  deleteFile(dumpFile.c_str(), "");
  if (settings.sourceFile != absolutePath(outFile)) deleteFile(outFile.c_str(), "");
  removeRunRawFiles(".", kRepairAlias);
  unlink(kRepairAlias);
  return cond;
}

}  // namespace

OFString workDirectoryOf(const OFString &inputFile) {
  const size_t slash = inputFile.rfind('/');
  if (slash != OFString_npos && slash > 0) return inputFile.substr(0, slash);
  OFString cwd;
  if (char *dir = getcwd(NULL, 0)) {
    cwd = dir;
    free(dir);
  }
  return cwd;
}

int loadInputWithRepair(DcmFileFormat &fileformat, ScrubSettings &settings) {
  if (settings.sourceFile.empty()) settings.sourceFile = settings.inputFile;
  // The toolkit's reader (and dcmdump's, in the repair) recurses once per
  // sequence level and runs out of stack on a file nested some thousands
  // deep: how deep the file nests is looked at first, without it.
  std::string problem;
  if (!dicomnest::checkFile(settings.sourceFile.c_str(), &problem, dicomnest::Strictness::kDepthOnly)) {
    OFLOG_FATAL(pixscrubLogger, "refused " << settings.inputFile << ": " << problem.c_str());
    return 1;
  }
  const OFString source = settings.sourceFile;
  const Reading first = loadSource(fileformat, settings);
  if (first.pixelData) settings.sourceHeldPixelData = true;
  OFCondition cond = first.cond;
  OFString refusal;
  if (cond.good() && !first.whole) refusal = first.ends;
  if (cond.bad() && isDicomFile(settings.sourceFile.c_str(), ""))
    cond = repairInput(fileformat, settings, cond, refusal);
  // What was read of the file is all that reaches the output: a data set
  // that ends early, or a repair that lost the image, would go out marked
  // processed without what the file holds.
  if (refusal.empty() && cond.good() && settings.sourceHeldPixelData && !holdsPixelDataValue(*fileformat.getDataset()))
    refusal = "the repaired file lacks the Pixel Data (7fe0,0010) that the input holds";
  if (!refusal.empty()) {
    // A repaired copy that is refused is not the run's source.
    if (settings.sourceFile != source) {
      deleteFile(settings.sourceFile.c_str(), "");
      settings.sourceFile = source;
    }
    OFLOG_FATAL(pixscrubLogger, "refused " << settings.inputFile << ": " << refusal);
    return 1;
  }
  if (cond.bad()) {
    // The reader's condition, as its messages: without what it may quote.
    OFLOG_FATAL(pixscrubLogger, valueFreeToolkitText(cond.text()) << ": reading file: " << settings.inputFile);
    return 1;
  }
  return 0;
}
