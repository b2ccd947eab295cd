// pixscrub: de-identifies one DICOM file and scrubs its pixels. One run
// processes one file; the exit status is 0 when the output file was written
// (or the already processed input copied), 1 after any failure.

#include "dcmtk/config/osconfig.h"

#include <stdio.h>

#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmimage/diregist.h"  // lets DicomImage handle colour images
#include "dcmtk/ofstd/ofstd.h"
#include "pixscrub/cmdline.h"
#include "pixscrub/codecs.h"
#include "pixscrub/inputload.h"
#include "pixscrub/nonpixel.h"
#include "pixscrub/pixelpath.h"
#include "pixscrub/settings.h"

int main(int argc, char *argv[]) {
  ScrubSettings settings;
  int status = evaluateCommandLine(argc, argv, settings);
  if (status >= 0) return status;

  registerScrubCodecs(settings);

  if (settings.inputFile.empty() || !OFStandard::fileExists(settings.inputFile) || settings.outputFile.empty()) {
    OFLOG_FATAL(pixscrubLogger, "invalid input filename: <empty string>");
    return 1;
  }

  const OFString workDir = workDirectoryOf(settings.inputFile);
  OFLOG_INFO(pixscrubLogger, "open input file " << settings.inputFile);

  // The command line's choice; each load decides afresh from it.
  const E_TransferSyntax requestedXfer = settings.outputXfer;
  DcmFileFormat fileformat;
  bool repaired = false;
  OFString failureText;
  for (;;) {
    if (loadInputWithRepair(fileformat, settings, workDir) != 0) return 1;
    DcmDataset *dataset = fileformat.getDataset();

    settings.outputXfer = requestedXfer;
    if (settings.outputXfer == EXS_Unknown || settings.deidentify) {
      OFLOG_INFO(pixscrubLogger, "set output transfer syntax to input transfer syntax");
      settings.outputXfer = dataset->getOriginalXfer();
    }

    if (alreadyProcessed(dataset)) return copyProcessedFile(settings);

    if (!needsPixelPath(dataset, settings)) return runNonPixelPath(fileformat, settings);

    status = runPixelPath(fileformat, settings, workDir, repaired, failureText);
    if (status != kRestartRun) break;
  }

  deregisterScrubCodecs();
  if (!failureText.empty()) {
    fprintf(stderr, "pixscrub failed:  %s\n", failureText.c_str());
    OFStandard::deleteFile(settings.outputFile);
    return 1;
  }
  return status;
}
