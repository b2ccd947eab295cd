// A quicker reader of the data dictionary's text form. The toolkit's own
// loader spends most of a small file's run in sscanf and a malloc per
// field; this one reads the plain lines of the same format (every line of
// the shipped dictionary is one) and gives the toolkit's dictionary the
// same entries, added in the same order. A file with any other line is
// left to the toolkit's loader, which then reads it as before.

#pragma once

#include "dcmtk/config/osconfig.h"

#include <stddef.h>

#include <vector>

#include "dcmtk/dcmdata/dcdicent.h"
#include "dcmtk/dcmdata/dcdict.h"
#include "dcmtk/dcmdata/dcvr.h"

// One entry line, its texts pointing into the dictionary's own copy of the
// file text.
struct PlainDictionaryEntry {
  unsigned group, element, upperGroup, upperElement;
  DcmDictRangeRestriction groupRestriction, elementRestriction;
  DcmEVR vr;
  int vmMin, vmMax;
  const char *name;
  const char *version;
  const char *creator;  // NULL when the tag names none
};

struct PlainDictionary {
  std::vector<char> text;  // the file's bytes, fields ended by NULs
  std::vector<PlainDictionaryEntry> entries;
};

// Reads size bytes of dictionary text into out. Returns false when a line
// is not of the plain form that this reader and the toolkit's read alike
// (then out holds nothing of use): a malformed line, white space in a tag
// outside its creator, a number sscanf would read differently, a line
// longer than the toolkit's line buffer, a NUL byte.
bool parsePlainDictionary(const char *data, size_t size, PlainDictionary &out);

// Adds the entries to dict as the toolkit's loader adds the lines it reads.
// The entries keep their texts in plain, which must outlive dict.
void addPlainDictionary(const PlainDictionary &plain, DcmDataDictionary &dict);

// Builds the toolkit's global dictionary from the file at path, before
// anything else uses the dictionary: it then holds what the toolkit's own
// load of the file would have given it, and DCMDICTPATH names path.
// Returns false when the file cannot be read or is not plain; the toolkit
// then builds the dictionary its own way on first use, from DCMDICTPATH as
// it was.
bool preloadDictionary(const char *path);

