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

// The toolkit's log lines of this tool, and the texts of its conditions,
// without what they may quote of the file (core/dicom/toolkitlog.h): the
// transcoder's output, the tools' with it, reaches the cloud when it fails.
// startValueFreeLog is called first thing in main.
void startValueFreeLog();
std::string conditionText(const OFCondition &condition);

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
// process directory's tools of the same name stand first in PATH), or
// GDCM's, within limits (the runner's defaults unless given); its exit
// status. What it prints may quote values of the file it reads: it never
// reaches this tool's streams, which only get its summary (lines, errors,
// the tags it names) on standard error. A failure is also told there as
// "<program> ended: <how>", naming the limit it reached.
int runToolkit(const std::vector<std::string> &argv, const platform::RunLimits &limits = platform::RunLimits());

}  // namespace dicomtool
