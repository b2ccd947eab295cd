// The path of files with pixel work: frame batches through DicomImage,
// then the rebuild of the output file through dump2dcm.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "pixscrub/settings.h"

// Returned by runPixelPath when a repair replaced the input file: the run
// starts again at the load.
constexpr int kRestartRun = -1;

// The largest number of frames that one DicomImage decodes at a time.
constexpr Sint32 kMaxBatchFrames = 128;

// Runs the pixel path on the loaded fileformat. Returns the exit status, or
// kRestartRun after a repair (repaired is then set, so that no second repair
// is tried). When the rebuild fails, failureText receives the reason.
// Whatever the outcome, the work directory keeps no work file of the pass.
int runPixelPath(DcmFileFormat &fileformat, ScrubSettings &settings, const OFString &workDir, bool &repaired,
                 OFString &failureText);

// ---- Exposed for tests ----

// Number of Frames read as a signed 32-bit integer at the top level; 1 when
// it is missing, unreadable, 0 or less.
Sint32 frameCountOf(DcmDataset &dataset);

// The frames of the batch that starts at firstFrame (counting from 1) of an
// image of frames frames: the first batch is frame 1 alone, the others hold
// up to kMaxBatchFrames frames.
Sint32 batchFrameCount(Sint32 firstFrame, Sint32 frames);
