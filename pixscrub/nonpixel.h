// The already-processed check and the path of files without pixel work.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "pixscrub/settings.h"
#include "pixscrub/verify.h"

// 1 when the data set carries a processed mark.
int alreadyProcessed(DcmDataset *dataset);
// Copies the loaded file (the input, or its repaired copy) over the output file; the run's exit status (1 and
// no output file when the copy fails).
int copyProcessedFile(const ScrubSettings &settings);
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

// What the dump-text filter knows of the data set, read before the
// de-identification.
struct DumpFilterValues {
  bool structuredReport = false;  // the SR rules apply
  bool strict = true;
  OFString birthDate;    // "[YYYYMMDD]" of an 8-character birth date, else empty
  OFString patientId;    // a patient ID of 6 to 99 characters, else empty
  OFString patientZeros;  // as many zeros as patientId has characters
};
DumpFilterValues dumpFilterValuesOf(DcmDataset *dataset, bool strict);

// The dump-text filter of a de-identified dump: the structured-report rules
// (when values.structuredReport is set), then the unknown and private line
// rules. Returns the kept lines, each followed by a line feed.
OFString filterDumpText(const char *dumpText, const DumpFilterValues &values);
