// pixscrub: de-identifies one DICOM file and scrubs its pixels. One run
// processes one file; the exit status is 0 when the output file was written
// (or the already processed input copied), 1 after any failure.

#include "dcmtk/config/osconfig.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcobject.h"
#include "dcmtk/dcmimage/diregist.h"  // lets DicomImage handle colour images
#include "dcmtk/oflog/logger.h"
#include "dcmtk/ofstd/ofstd.h"
#include "pixscrub/cmdline.h"
#include "pixscrub/codecs.h"
#include "pixscrub/inputload.h"
#include "pixscrub/nonpixel.h"
#include "pixscrub/pixelpath.h"
#include "pixscrub/rundir.h"
#include "pixscrub/settings.h"
#include "pixscrub/verify.h"
#include "platform/process.h"

namespace {

// A run that fails leaves no output: an older file under the output's name
// is not this run's (the input itself, when named as the output, stays).
int failedWithoutOutput(const ScrubSettings &settings) {
  if (settings.outputFile != settings.inputFile) OFStandard::deleteFile(settings.outputFile);
  return 1;
}

int scrubFile(int argc, char *argv[]) {
  // Ends with the batch that runs it, which ends with the service: a scrub
  // that nobody waits for must not go on writing the output.
  platform::dieWithParent(getppid());

  ScrubSettings settings;
  int status = evaluateCommandLine(argc, argv, settings);
  if (status >= 0) return status;

  registerScrubCodecs(settings);

  if (settings.inputFile.empty() || !OFStandard::fileExists(settings.inputFile) || settings.outputFile.empty()) {
    OFLOG_FATAL(pixscrubLogger, "invalid input filename: <empty string>");
    return 1;
  }

  // The meta header is group 0002 and nothing else, whatever length its
  // group length element claims: a length that reaches into the data set
  // would hide data set elements from the de-identification.
  dcmIgnoreFileMetaInformationGroupLength.set(OFTrue);

  // The run works inside its own run directory: every path from the
  // command line must still name the same file from there.
  settings.inputFile = absolutePath(settings.inputFile);
  settings.outputFile = absolutePath(settings.outputFile);
  settings.processDir = absolutePath(settings.processDir);
  if (!dictionaryPath.empty()) {
    dictionaryPath = absolutePath(dictionaryPath);
    setenv(DCM_DICT_ENVIRONMENT_VARIABLE, dictionaryPath.c_str(), 1);
  }

  const OFString workDir = workDirectoryOf(settings.inputFile);
  OFLOG_INFO(pixscrubLogger, "open input file " << settings.inputFile);

  RunDirectory runDir;
  OFString problem;
  if (!runDir.create(workDir, problem)) {
    OFLOG_FATAL(pixscrubLogger, problem);
    return 1;
  }

  // The command line's choice; each load decides afresh from it.
  const E_TransferSyntax requestedXfer = settings.outputXfer;
  DcmFileFormat fileformat;
  bool repaired = false;
  OFString failureText;
  OutputCheck check;
  bool pixelPath = false;
  settings.sourceFile = settings.inputFile;
  for (;;) {
    if (loadInputWithRepair(fileformat, settings) != 0) return failedWithoutOutput(settings);
    DcmDataset *dataset = fileformat.getDataset();

    settings.outputXfer = requestedXfer;
    if (settings.outputXfer == EXS_Unknown || settings.deidentify) {
      OFLOG_INFO(pixscrubLogger, "set output transfer syntax to input transfer syntax");
      settings.outputXfer = dataset->getOriginalXfer();
    }

    if (alreadyProcessed(dataset)) return copyProcessedFile(settings);
    const OFString refusal = deidentificationRefusal(dataset, settings);
    if (!refusal.empty()) {
      OFLOG_FATAL(pixscrubLogger, "refused " << settings.inputFile << ": " << refusal);
      return failedWithoutOutput(settings);
    }

    check = OutputCheck();
    if (!needsPixelPath(dataset, settings)) {
      status = runNonPixelPath(fileformat, settings, check);
      break;
    }

    pixelPath = true;
    OFString photometric;
    dataset->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    matchScrubEncoders(photometric);
    status = runPixelPath(fileformat, settings, repaired, failureText, check);
    if (status != kRestartRun) break;
  }

  // The output is read back before the run claims success: what the
  // de-identification gave the file must be what the file now carries.
  if (status == 0 && !check.verify(settings.outputFile, failureText)) status = 1;
  if (pixelPath) deregisterScrubCodecs();
  if (status != 0 && !failureText.empty()) fprintf(stderr, "pixscrub failed:  %s\n", failureText.c_str());
  return status == 0 ? 0 : failedWithoutOutput(settings);
}

}  // namespace

int main(int argc, char *argv[]) {
  const int status = scrubFile(argc, argv);
  // The run's own objects are gone (its run directory with them) and its
  // files written: the process ends without the libraries' destructors,
  // which would free the data dictionary's thousands of entries one by
  // one, a noticeable part of a small file's run. The logger's appenders
  // and the standard streams are flushed first. A sanitizer build ends
  // normally, so that its leak check at exit runs.
#if !defined(__SANITIZE_ADDRESS__)
  dcmtk::log4cplus::Logger::shutdown();
  std::cout.flush();
  std::cerr.flush();
  fflush(NULL);
  _exit(status);
#endif
  return status;
}
