// The attribute probe: runs the toolkit's dcmdump on one DICOM file through
// a tool batch, asking only for the wanted keywords, and parses the printed
// lines into an attribute map (keyword -> value text).
#pragma once

#include <string>

#include "core/keyvalues.h"

class Memory;

// The command line of the attribute-map batch, every argument quoted.
std::string attrMapCommand(const char *file, const char *const *keywords, const char *dumpPath,
                           const char *dataDir, const char *processDir, bool utf8);

// Parses dcmdump lines into the map; values and keys go into the pool.
void parseAttrDump(char *dump, KeyValues<char> *map, Memory *pool);

// Fills map with the wanted keywords (an array ended by an empty text) that
// the file carries with a value; the values live in pool. The batch and the
// tool output file are written into dataDir, the dump into dumpDir and
// deleted after reading. Returns 0 when the dump was read, 1 on failure.
int getAttrMap(const char *file, KeyValues<char> *map, const char *const *keywords, const char *dumpDir,
               const char *dumpName, Memory *pool, const char *batchName, const char *toolOutputName,
               const char *dataDir, const char *processDir);
