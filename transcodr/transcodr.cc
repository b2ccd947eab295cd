// transcodr: decides for one DICOM file whether and how its pixel data are
// re-encoded, and runs the outside tools that do it. Exit status 0 when the
// output (or the input, replaced in place) is ready, 1 otherwise.

#include <unistd.h>

#include <cstdio>

#include "core/dicom/toolkitlog.h"
#include "platform/process.h"
#include "transcodr/options.h"
#include "transcodr/run.h"

int main(int argc, char *argv[]) {
  // Ends with the batch that runs it, which ends with the service: a
  // transcode that nobody waits for must not go on replacing its file.
  platform::dieWithParent(getppid());
  // The checks read the file with the toolkit, whose messages may quote its
  // values; the output reaches the cloud when the transcode fails.
  installValueFreeToolkitLog();

  TranscodeOptions options;
  if (parseTranscodeOptions(argc, argv, programDirectory(), &options, stdout, stderr) != 0) return 1;
  fflush(stdout);
  return runTranscode(options);
}
