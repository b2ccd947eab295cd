// The toolkit's text dump of a file or data set, with long OB/OW values
// written to binary side files that dump2dcm reads back, and with no raw
// line break inside any value.
#pragma once

#include <iosfwd>
#include <string>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/ofstd/ofcond.h"
#include "dcmtk/ofstd/oflist.h"
#include "dcmtk/ofstd/ofvector.h"

#include "pixscrub/floatvalues.h"

// Prints obj (a DcmFileFormat, DcmDataset or DcmItem) as the toolkit's
// print does with these flags, except that every OB or OW value of more
// than 100 values outside Pixel Data goes to a side file named
// "<pixelFileName>.<name>NNN.rawNOTPIXEL" (when pixelFileName is given and
// shorten is off) and the line carries "=<side file>". Pixel data is
// printed by the toolkit's pixel print into raw files named after
// pixelFileName. Every file written is added to written.
//
// flags: 0 or DCMTypes::PF_shortenLongTagValues (the plain layout; the tree
// and colour layouts are not produced). A CR or LF inside a printed value
// becomes a blank, so that no value can start a line of its own; so does a
// NUL byte, which would end the text, except that the NULs that end a
// string value are padding and are not printed. A pixel
// file name that holds a line break is refused (EC_IllegalParameter, nothing
// printed). When floats is given, every floating point value printed is
// noted there, so that the rebuilt file can have it back as it was.
OFCondition printDump(DcmObject &obj, std::ostream &out, size_t flags, const char *pixelFileName,
                      size_t *pixelCounter, OFList<OFString> &written, FloatValueMemory *floats = NULL);

// 1 when element belongs into an output's meta header: one of the meta
// header's own elements of group 0002, in its own form (the version of two
// bytes, UIDs, application entity titles of their lengths). Private
// information and any other element are never carried.
int isKeptMetaElement(DcmObject &element);

// 1 when every "=file" reference of the dump text names a file in allowed;
// otherwise 0, with the offending line's tag in badTag.
//
// A reference is what dump2dcm would read as one: on a line that is neither
// empty nor a comment, after the tag (up to the first ')') and a VR that is
// OB, OW, the pixel item's or none the toolkit knows (then the dictionary's
// counts, which may be OB or OW), a value that begins with '='; the file
// name runs to the next '#' or the line end, trailing blanks cut. A UID
// written as "=Name" is no reference. Lines end at LF only, as dump2dcm
// reads them.
int dumpReferencesAllowed(const char *dumpText, const OFList<OFString> &allowed, OFString &badTag);

// true when text, what follows the '#' of an element line, is the trailer
// that the print ends every element line with: "<blanks><length or
// u/l>,<blanks><multiplicity> <name>"; name (when given) receives the
// name. The trailer is what follows the line's last '#': no name holds one.
bool isDumpTrailer(const std::string &text, std::string *name = NULL);

// The tags that begin the element lines of a dump, in order. A dump is
// sound when every line is empty, a comment, or one whole element line:
// optional indentation, the tag "(gggg,eeee)", the value, and the trailer
// "# <length>, <multiplicity> <name>" that ends the line. Returns false with
// the place of the first other line in where (dumpLinePlace) and its number
// in badLine (when given): a value that went on over a line break (the
// toolkit's dcmdump prints CR and LF as they are) leaves a line without its
// tag or without its trailer. The place names the tag of the line before,
// which only a dump whose values cannot break lines (printDump's) makes
// sure is an element's.
bool dumpElementTags(const char *dumpText, OFVector<DcmTagKey> &tags, OFString &where, size_t *badLine = NULL);

// How a message names a line of a dump: "dump line <number>", and ", after
// (gggg,eeee)" with the tag of the last whole element line before it when
// there is one. Never any text of the line itself: its rest may be a
// patient's value, and a value cut by a line break may even begin a line
// with what reads as a tag.
OFString dumpLinePlace(size_t number, const DcmTagKey *previous);

// 1 when dumpText, printed by an outside dump program from the file that
// file holds (as read with the same parser options), has exactly the
// element lines that the file's elements give: no line that a value started
// and no element more or less. Otherwise 0 with the reason in problem.
int dumpMatchesFile(const char *dumpText, DcmFileFormat &file, OFString &problem);

// The raw and side files of a run in dir: every plain file whose name
// begins with baseName and a point and whose rest contains ".raw" (the
// files "<baseName>.*.raw*"). Found by listing the directory.
//
// runRawFiles returns them as dir and name joined the way dcmdump joins its
// --write-pixel directory and the input's name; removeRunRawFiles deletes
// them and returns how many it removed.
OFList<OFString> runRawFiles(const OFString &dir, const OFString &baseName);
int removeRunRawFiles(const OFString &dir, const OFString &baseName);
