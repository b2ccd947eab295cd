// The scrub settings that the command line yields and every stage reads.
#pragma once

#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/dcmdata/dcdefine.h"
#include "dcmtk/dcmdata/dctypes.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmjpeg/djutils.h"
#include "dcmtk/oflog/oflog.h"
#include "dcmtk/ofstd/ofstring.h"
#include "platform/process.h"

enum ScalingType { SCALE_NONE, SCALE_X_FACTOR, SCALE_Y_FACTOR, SCALE_X_SIZE, SCALE_Y_SIZE };

struct ScrubSettings {
  OFString inputFile;
  OFString outputFile;
  // The file that is loaded: the input, or a repaired copy of it in the run
  // directory (a repair never replaces the input).
  OFString sourceFile;
  // Whether a reading of the input or of a repaired copy held Pixel Data
  // (with a value) at its top level: every later source holds them too, or
  // the run is refused.
  bool sourceHeldPixelData = false;
  E_FileReadMode readMode = ERM_autoDetect;
  E_TransferSyntax inputXfer = EXS_Unknown;  // not set: recognised from the file
  E_DecompressionColorSpaceConversion colorConversion = EDC_photometricInterpretation;
  bool useAspectRatio = true;
  unsigned interpolation = 1;
  ScalingType scalingType = SCALE_NONE;
  double scaleFactor = 1.0;
  unsigned long scaleSize = 1;
  bool clipGiven = false;
  signed long clipLeft = 0, clipTop = 0;
  unsigned long clipWidth = 0, clipHeight = 0;
  bool newSopInstanceUid = false;
  E_FileWriteMode writeMode = EWM_fileformat;
  E_TransferSyntax outputXfer = EXS_Unknown;  // not set: the input's
  unsigned long filePad = 0, itemPad = 0;
  OFString processDir;
  OFString cropValues;
  bool deidentify = false;
  bool strict = true;
  bool modelMark = false;
  OFString pseudonym;
  OFString lastRegion;
  bool backgroundColour = false;
};

// Whether pixel work is asked: a scaling, a clip region or crop values.
bool pixelWorkAsked(const ScrubSettings &settings);
// Whether the pixel work is a rub-out, which keeps the image's size: crop
// values without a clip region or a scaling.
bool rubOutAsked(const ScrubSettings &settings);

// The program's logger, "dcmtk.apps.pixscrub".
extern OFLogger pixscrubLogger;

// The dictionary path of --dict-path, empty when absent; every dcmdump and
// dump2dcm run gets it.
extern OFString dictionaryPath;

// The path of an outside program of the process directory: the directory
// joined with name, or the bare name (found through PATH) when the process
// directory is empty.
OFString processProgram(const ScrubSettings &settings, const char *name);

// The directory part of a path ("." when it has none) and its file name.
OFString dirOf(const OFString &path);
OFString nameOf(const OFString &path);

// The argument vector of the rebuild of output from dump through dump2dcm
// (with the dictionary path when one is set), and its text for messages.
// dump2dcm is not quiet: the rebuild reads its error lines.
std::vector<std::string> rebuildCommand(const ScrubSettings &settings, const OFString &dump, const OFString &output,
                                        OFString &commandText);

// The bounds of an outside program that reads or repairs the file at path
// (a damaged file is hostile input), whose frames take decodedBytes when
// decoded (0 when unknown): memory, time and the size of each file it
// writes grow with them (platform::imageRunLimits).
platform::RunLimits repairLimits(const OFString &path, unsigned long long decodedBytes);

// The bounds of the rebuild of an output through dump2dcm: the runner's
// defaults, as the output may be as large as the input's pixels.
platform::RunLimits rebuildLimits();

// Runs an outside program of the run with its messages (standard error, and
// standard output too when stdoutPath is empty) in a file of the run
// directory, never in pixscrub's own output: the toolkit's programs and
// GDCM's quote values of the file they read. What it said is told only as a
// summary of lines, errors and the tags it names (at ERROR, with how it
// ended, when it failed; at WARN otherwise). Returns its exit status; said
// receives what it printed when given, for a caller that reads it.
int runQuietly(const char *name, const std::vector<std::string> &argv, const OFString &stdoutPath,
               const platform::RunLimits &limits, std::string *said = NULL);
