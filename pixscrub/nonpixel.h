// The already-processed check and the path of files without pixel work.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "pixscrub/dumpfilter.h"
#include "pixscrub/settings.h"
#include "pixscrub/verify.h"

// 1 when the data set carries a processed mark.
int alreadyProcessed(DcmDataset *dataset);
// Copies the loaded file (the input, or its repaired copy) over the output file; the run's exit status (1 and
// no output file when the copy fails).
int copyProcessedFile(const ScrubSettings &settings);
// Why the data set cannot be de-identified as asked, or "" when it can (or
// no de-identification is asked). An object that holds an encapsulated
// document (0042,0011) at any depth carries the patient inside the
// document, where no attribute rule reaches. An object whose SOP class is
// a structured report's but that holds Pixel Data at the top level, with no
// pixel work asked (no crop region), would go out with its pixels as they
// came and Burned In Annotation NO. Either is refused, not passed on
// marked clean.
OFString deidentificationRefusal(DcmDataset *dataset, const ScrubSettings &settings);
// 1 when the data set needs the pixel path: Pixel Data at the top level
// that describe an image (Rows and Columns), and a scaling, a clip region or
// crop values asked. Pixel data that describe none take the non-pixel path,
// which blanks them whole when pixel work was asked.
int needsPixelPath(DcmDataset *dataset, const ScrubSettings &settings);
// De-identifies (when asked), dumps, filters and rebuilds the output file
// through dump2dcm; the run's exit status.
// The work files lie in the run directory, the current directory. What the
// de-identification gives the data set is noted in check.
int runNonPixelPath(DcmFileFormat &fileformat, const ScrubSettings &settings, OutputCheck &check);
