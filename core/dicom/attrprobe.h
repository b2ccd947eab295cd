// The attribute probe: runs the toolkit's dcmdump on one DICOM file through
// a tool batch, asking only for the wanted keywords, and parses the printed
// lines into an attribute map (keyword -> value text).
#pragma once

#include <string>

#include "core/base/keyvalues.h"

class Memory;

// The command line of the attribute-map batch, every argument quoted.
std::string attrMapCommand(const char *file, const char *const *keywords, const char *dumpPath,
                           const char *dataDir, const char *processDir, bool utf8);

// 1 when the data dictionary at path (a dicom.dic file) gives keyword the
// tag (group,element). A creator form (gggg,"CREATOR",ee) takes the element
// in any block (gggg,xxee); a range takes even numbers unless marked -o-
// (odd) or -u- (any); a later entry for the same tag replaces an earlier
// one. The dictionary is read once per path, size and modification time.
int keywordHasTag(const char *dictionary, const char *keyword, unsigned group, unsigned element);

// Parses dcmdump lines into the map; values and keys go into the pool, and
// of a keyword printed twice the last line wins. A text value's CR and LF
// are printed as they are, so a value can print lines that look like other
// elements: the dump is trusted only when every non-empty line (cut at CR
// and at LF) is one whole element line "(gggg,eeee) VR value # length, vm
// Keyword" of a keyword asked for (keywords, ended by ""), under a tag that
// the dictionary gives that keyword, and no keyword comes twice. Returns 1
// for a trusted dump, 0 otherwise; the map is filled either way.
int parseAttrDump(char *dump, KeyValues<char> *map, Memory *pool, const char *const *keywords,
                  const char *dictionary);

// dcmdump prints a value's NUL bytes as they are, and a dump is parsed as
// text, which would end at the first. The text of dump bytes: a run of NULs
// that ends a value (before its "]" or a "\" between values) is padding and
// goes; any other NUL becomes a blank. Lines stay as they were.
std::string attrDumpText(const std::string &bytes);
// The dump file name in dir as that text ("" when it is missing or empty).
std::string readAttrDump(const char *dir, const char *name);

// Fills map with the wanted keywords (an array ended by an empty text) that
// the file carries with a value; the values live in pool. The batch and the
// tool output file are written into dataDir, the dump into dumpDir and
// deleted after reading. Returns 0 when the dump was read, 1 on failure.
// *trusted tells whether the dump passed parseAttrDump's test (0 on
// failure): the values of an untrusted dump may be forged by other values.
// A file that nests deeper than dcmdump's reader is let to go
// (core/dicom/dicomnest.h) is not shown to it: 1, with "refused <file>:
// <why>" in the tool output file.
int getAttrMap(const char *file, KeyValues<char> *map, const char *const *keywords, const char *dumpDir,
               const char *dumpName, Memory *pool, const char *batchName, const char *toolOutputName,
               const char *dataDir, const char *processDir, int *trusted);

// Whether a tool output text is the probe's own refusal of file, as
// getAttrMap writes it (the whole text, one line): a text of the probe's,
// not of dcmdump, which never ran.
bool isProbeRefusal(const std::string &output, const char *file);

// ---- the toolkit's read of a whole file ----

// dcmdump's output, fed in pieces as it is read: whether a line shows an
// element that the dictionary names (any keyword but "Unknown Tag &
// Data"), in the data set, an item or a meta header. A value that prints
// lines of its own can only add such lines, never hide one; a line longer
// than kLineMax is judged by its first kLineMax bytes, so that a dump of any
// size is read in bounded memory.
class DumpElementScan {
 public:
  static constexpr size_t kLineMax = 4096;
  void feed(const char *bytes, size_t n);
  // The last line, when it had no line feed; then the verdict.
  bool finish();
  bool named() const { return named_; }

 private:
  void judge();
  std::string line_;
  bool named_ = false;
};

// What the toolkit's reader makes of a file.
enum class ToolkitRead {
  kElements,    // it read elements that its dictionary names: DICOM, whatever the file's form
  kNone,        // it read the file (to its end, or to what it could not parse) and found none
  kUnfinished,  // the read was not completed
};

// Reads the whole file at path with the dcmdump of processDir (the data
// directory's dictionary), as tolerant of damage as the attribute probe,
// its long values skipped rather than loaded. A bare data set, a meta
// header without preamble, and a file cut short all give kElements when the
// reader gets an element out of them; a JPEG, a PDF or a text gives kNone.
// kUnfinished, with the reason in *why, when the tool could not be run,
// reached its time, memory or output limit (the limits of a tool that reads
// an image of the file's size), or could not load the dictionary, and for a
// file that nests deeper than the reader may go, which it is not shown. Its
// output goes to outputStem + ".dump" and ".err" (it shows the file's
// values: give a private directory) and is removed before the return.
ToolkitRead readWithToolkit(const std::string &path, const std::string &outputStem, const char *dataDir,
                            const char *processDir, std::string *why);
