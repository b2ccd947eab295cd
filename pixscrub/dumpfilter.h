// The dump-text filter of a de-identified dump, and the structure of the
// dumps that printDump writes, followed line by line.
//
// Every rule looks at what the line is, never at the text of a value: the
// tag that opens the line after its nesting indentation, the VR that the
// data dictionary gives that tag (never the VR that the file was written
// with), the name that the dictionary gave the tag (the trailer at the
// line's end), and the lines that open and close sequences and items. A
// value can hold any text, the text of a tag or of a delimitation line
// included; it never starts a line (printDump turns its line breaks into
// blanks), so it can never be taken for one.
#pragma once

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/ofstd/ofstring.h"

// What the dump-text filter knows of the data set, read before the
// de-identification.
struct DumpFilterValues {
  bool structuredReport = false;  // the structured report rules apply
  bool strict = true;
  OFString birthDate;     // "[YYYYMMDD]" of an 8-character birth date, else empty
  OFString patientId;     // a patient ID of 6 to 99 characters, else empty
  OFString patientZeros;  // as many zeros as patientId has characters
};
DumpFilterValues dumpFilterValuesOf(DcmDataset *dataset, bool strict);

// Whether the SOP Class UID at the data set's top level is a structured
// report's (every such class lies below one root).
bool hasReportClass(DcmDataset *dataset);

// The dump-text filter: the structured-report rules (when
// values.structuredReport is set) on the value of each kept element line,
// by the dictionary's VR of its tag (a private tag's with the creator that
// reserved its block in the same item), then the unknown and private line
// rules. Of a date or date-time, every value whose date is the birth date
// is rewritten. A value that the dump gives as no text (bytes, numbers)
// under a tag whose values the rules change becomes a text value of the
// dictionary's VR that holds only what its rule writes. A line is dropped
// when the dictionary names its tag "Unknown Tag & Data" or its tag is a
// private creator (odd group, element 0010-00FF) or a private group length
// (odd group, element 0000); a line of group 6301 with an element below 0100
// is kept all the same. A dropped line that opens a sequence takes the
// whole sequence with it, down to its own delimitation line, whatever the
// sequence holds.
//
// true with the kept lines (each followed by a line feed) in kept; false
// with the reason in problem when the dump is not one that printDump
// writes: a line that is no element, comment or empty line, an indentation
// that is not its nesting depth, an item or delimitation line where none
// can stand, or sequences and items that are not closed at the end.
bool filterDumpText(const char *dumpText, const DumpFilterValues &values, OFString &kept, OFString &problem);

// true when dumpText has the structure that filterDumpText follows (and
// that the filter would keep whole without its rules); otherwise false with
// the reason in problem.
bool dumpStructureIsSound(const char *dumpText, OFString &problem);

// true when the file at outputPath, rebuilt by dump2dcm from dumpText,
// holds exactly the data set elements that the dump's lines give, in their
// order and at their depths (aside from what dump2dcm never writes: group
// lengths and Data Set Trailing Padding);
// otherwise false with the reason in problem. dump2dcm goes on past a line
// that it cannot use and still succeeds: what it left out, or where a line
// ended a sequence early, shows here.
bool rebuiltFileMatchesDump(const char *dumpText, const char *outputPath, OFString &problem);
