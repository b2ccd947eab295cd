// Loading the input file, with the dump repair for files the toolkit
// refuses.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "pixscrub/settings.h"

// The directory in which the run's working files lie: the input file's
// directory, or the current directory when the name has none.
OFString workDirectoryOf(const OFString &inputFile);

// Loads settings.sourceFile (the input when it is empty) into fileformat,
// repairing it once through dcmdump and dump2dcm when the toolkit refuses
// it; the repaired copy, in the run directory (the current directory),
// becomes settings.sourceFile. Returns 0 when the data set is loaded;
// otherwise logs FATAL "<condition>: reading file: <input>" and returns 1
// (the caller ends the run with exit status 1). A file whose sequences nest
// deeper than the toolkit's reader is let to go (core/dicom/dicomnest.h) is
// not read at all: FATAL "refused <input>: <why>", and 1.
//
// Refused the same way: a file whose data set, as the load or the repair
// reads it, ends before the file's bytes do (padding aside, see
// dicomnest::holdsNoElement), which the toolkit's reader takes for the end
// of the data set at a stray item delimiter and where a deflated stream
// stops inflating; and a repaired or rewritten copy that lacks the Pixel
// Data that a reading of the input held (settings.sourceHeldPixelData).
// What no reading takes of a file would be missing from the output while
// the run reports success.
int loadInputWithRepair(DcmFileFormat &fileformat, ScrubSettings &settings);
