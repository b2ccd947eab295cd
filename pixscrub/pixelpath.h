// The path of files with pixel work: frame batches through DicomImage,
// then the rebuild of the output file through dump2dcm.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "pixscrub/settings.h"

// Returned by runPixelPath when a repair replaced the input file: the run
// starts again at the load.
constexpr int kRestartRun = -1;

// Runs the pixel path on the loaded fileformat. Returns the exit status, or
// kRestartRun after a repair (repaired is then set, so that no second repair
// is tried). When the rebuild fails, failureText receives the reason.
int runPixelPath(DcmFileFormat &fileformat, ScrubSettings &settings, const OFString &workDir, bool &repaired,
                 OFString &failureText);
