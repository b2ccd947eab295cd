// What the transcoder does with one file, from the values its attribute
// probe read: the transfer-syntax groups, the skips, the mode in force and
// the tools' command lines. Nothing here reads or writes a file.
#pragma once

#include <string>
#include <vector>

#include "core/base/keyvalues.h"
#include "transcodr/options.h"

// The probe's keywords, in the order asked, ended by "".
extern const char *const kTranscodeKeywords[];

enum class SyntaxGroup {
  kNeverTouched,  // video, JPIP, deflated: left as they are
  kLossless,
  kUncompressed,
  kOther,
};

// The group of a transfer syntax UID (trailing blanks and NULs of the value
// ignored); a UID that only begins like a member is another UID.
SyntaxGroup syntaxGroupOf(const std::string &transferSyntax);

// The frame count of a NumberOfFrames value: decimal digits, blanks around
// them allowed. 1 when the value is absent, malformed or below 1.
int frameCountOf(const std::string &numberOfFrames);

// The probed values ("" when the file lacks one).
struct ProbedFile {
  std::string numberOfFrames, mimeType, modality, sopInstanceUid, transferSyntax, consumerFormat, pixelDataToo;
  // The dump held nothing but the asked elements' lines: a value's line
  // breaks did not forge any. An untrusted dump's values decide no skip.
  bool trusted = false;
};

// The probe's values of a file (its attribute map) and whether the dump
// was trusted.
ProbedFile probedFileOf(KeyValues<char> &attrs, bool trusted);

enum class Skip { kNone, kProcessed, kStructuredReport, kNeverTouched, kPdf };

// The first of the skips that needs no cloud (the repeat query is the
// run's), in this order: already processed, structured report,
// never-touched transfer syntax, PDF; and its verbose message.
Skip skipOf(const TranscodeOptions &options, const ProbedFile &file);
const char *skipMessage(Skip skip);

// The mode in force after the decision, in the order of precedence of the
// options.
enum class Mode { kSkyvar, kSkyvar2, kProcessing, kPlain };

struct Decision {
  Mode mode = Mode::kPlain;
  bool useFiles = false;
  const char *note = nullptr;  // the verbose message of a change, or null
};

// Lossless input under --skyvar or --processing switches --use-files on;
// otherwise uncompressed input under --skyvar with keep_uncompressed.txt
// set goes on as --skyvar2.
Decision decide(const TranscodeOptions &options, const ProbedFile &file, bool keepUncompressed);

// The work directory: the input's directory, "." for a bare name.
std::string workDirectoryOf(const std::string &input);

// The tools' argument vectors for one file. image is the intermediate
// image in the work directory (".jpg" for one frame, ".mp4" for more);
// dcmodify is the plain mode's clean-up of output.
struct ToolCommands {
  std::string image;
  std::vector<std::string> frameout, img2dcm, dcmodify;
};
ToolCommands toolCommands(const TranscodeOptions &options, const Decision &decision, int frames,
                          bool consumerFormat, const std::string &input, const std::string &output, int pid);
