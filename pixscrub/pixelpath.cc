#include "pixscrub/pixelpath.h"

int runPixelPath(DcmFileFormat &fileformat, ScrubSettings &settings, const OFString &workDir, bool &repaired,
                 OFString &failureText) {
  OFLOG_FATAL(pixscrubLogger, "pixel processing is not built yet");
  return 1;
}
