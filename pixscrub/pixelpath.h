// The path of files with pixel work: frame batches through DicomImage,
// then the rebuild of the output file through dump2dcm.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "core/dicom/declaredsize.h"  // declaredSizeFits, frameCountOf
#include "dcmtk/dcmdata/dcfilefo.h"
#include "pixscrub/settings.h"
#include "pixscrub/verify.h"

// Returned by runPixelPath after a repair made a new source file: the run
// starts again at the load.
constexpr int kRestartRun = -1;

// The largest number of frames that one DicomImage decodes at a time.
constexpr Sint32 kMaxBatchFrames = 128;

// The memory that the decoded frames of one batch may take: large frames
// make batches of fewer frames (one at least). Every batch is held to this
// one figure.
constexpr unsigned long long kBatchDecodedBudget = 256ULL * 1024 * 1024;

// Runs the pixel path on the loaded fileformat. Returns the exit status, or
// kRestartRun after a repair (repaired is then set, so that no second repair
// is tried). When the rebuild fails, failureText receives the reason.
// Whatever the outcome, the work directory keeps no work file of the pass.
// Every work file lies in the run directory, the current directory; what
// the de-identification gives the data set is noted in check.
int runPixelPath(DcmFileFormat &fileformat, ScrubSettings &settings, bool &repaired, OFString &failureText,
                 OutputCheck &check);

// ---- Exposed for tests ----

// For JPEG 2000 pixel data: the codestreams' headers ask for no more than
// their own bytes can hold, and the frames decode to at most
// kDecodedFloorBytes + kDecodedPerFileByte x the bytes of the codestreams up
// to their end markers (fileBytes at most; padding after them holds
// nothing). true for every other image. false with the reason in problem.
bool j2kFitsItsCodestreams(DcmDataset &dataset, unsigned long long fileBytes, OFString &problem);

// The frames of the batch that starts at firstFrame (counting from 1) of an
// image of frames frames, each of frameBytes decoded: the first batch is
// frame 1 alone, the others hold up to kMaxBatchFrames frames and no more
// than kBatchDecodedBudget holds.
Sint32 batchFrameCount(Sint32 firstFrame, Sint32 frames, unsigned long long frameBytes);

// The decoded bytes of one frame of the data set: Rows x Columns x Samples
// per Pixel x the bytes of Bits Allocated (0 when not declared).
unsigned long long decodedFrameBytes(DcmDataset &dataset);
