// What the toolkit-based tools of the process directory share: their
// messages, the dictionary, whole-file loads and the toolkit programs they
// run from an argument vector.
#pragma once

#include "dcmtk/config/osconfig.h"

#include <string>
#include <vector>

#include "dcmtk/dcmdata/dcfilefo.h"
#include "platform/process.h"

namespace dicomtool {

// "<tool>: <text>" on standard error; returns 1, the tools' failure status.
int fail(const char *tool, const std::string &text);

// Names the data dictionary for this process and the programs it runs.
void useDictionary(const std::string &path);
// The data directory's dictionary when there is one (else DCMDICTPATH as
// it stands).
void useDataDirDictionary(const std::string &dataDir);

// Loads a DICOM file (its large values stay on the disk until used).
bool load(DcmFileFormat &file, const std::string &path);

// The number of frames a data set declares: NumberOfFrames, 1 without it.
long frameCount(DcmDataset *dataset);

// 1 when the file has the DICOM preamble and "DICM".
bool isDicomFile(const std::string &path);

// The size of the file at path (0 when there is none).
unsigned long long fileBytes(const std::string &path);

// Runs one of the toolkit's programs (argv[0] an absolute path: the
// process directory's tools of the same name stand first in PATH) with
// the caller's streams, within limits (the runner's defaults unless given);
// its exit status. A failure is also told on standard error as
// "<program> ended: <how>", naming the limit it reached.
int runToolkit(const std::vector<std::string> &argv, const platform::RunLimits &limits = platform::RunLimits());

}  // namespace dicomtool
