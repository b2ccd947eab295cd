/*
 * Reads chosen attributes of one DICOM file by running dcmdump through a tool batch and parsing
 * its printed lines. getAttrMap builds the command with attrMapCommand, writes it as a batch into
 * dataDir and runs it with UTF-8 conversion, or once more without it if that run fails. It then
 * reads the dump, deletes the file and passes the text to parseAttrDump, which cuts it in place
 * into keys and values.
 */
#include "core/attrprobe.h"

#include <cstring>
#include <vector>

#include "core/datadir.h"
#include "core/files.h"
#include "core/memory.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"

using platform::joinPath;

std::string attrMapCommand(const char *file, const char *const *keywords, const char *dumpPath,
                           const char *dataDir, const char *processDir, bool utf8) {
  std::vector<std::string> argv = {joinPath(processDir, "dcmdump"), "-ll", "error", "+E", "-vr", "-ml",
                                   "+uc", "+Ep", "+rd"};
  if (utf8) argv.push_back("--convert-to-utf8");
  argv.insert(argv.end(), {"--no-uid-names", "--dict-path", joinPath(dataDir, datadir::kDictionary)});
  // The keyword array must end with an empty text; each keyword adds one "+P" pair, and the file
  // name always comes last.
  for (int i = 0; !isEmpty(keywords[i]); ++i) {
    argv.push_back("+P");
    argv.push_back(keywords[i]);
  }
  argv.push_back(file);
  return platform::shellCommand(argv) + " > " + platform::shellQuote(dumpPath);
}

void parseAttrDump(char *dump, KeyValues<char> *map, Memory *pool) {
  int count = 0;
  char **lines = splitText(dump, '\n', &count, pool);
  for (int i = 0; i < count; ++i) {
    char *line = lines[i];
    if (strlen(line) <= 15) continue;
    // The line ends in "# <length>, <multiplicity> <keyword>"; its '#' is the
    // last one, so a value may hold '#' itself.
    char *hash = strrchr(line, '#');
    if (!hash || hash < line + 15) continue;
    *hash = '\0';
    // For "(0008,0060) CS [US]   #   2, 1 Modality" the value starts at column 15, after the tag
    // and VR. The cut at '#' leaves "[US]", the last word of the tail gives the key Modality, and
    // the brackets are stripped, so US is stored.
    char *value = trimRight(line + 15);
    if (strcmp(value, "(no value available)") == 0) continue;
    char *tail = trimRight(hash + 1);
    char *key = strrchr(tail, ' ');
    key = key ? key + 1 : tail;
    if (isEmpty(key)) continue;
    if (*value == '[') ++value;
    size_t n = strlen(value);
    if (n && value[n - 1] == ']') value[n - 1] = '\0';
    map->set(key, value, 64);
  }
}

int getAttrMap(const char *file, KeyValues<char> *map, const char *const *keywords, const char *dumpDir,
               const char *dumpName, Memory *pool, const char *batchName, const char *toolOutputName,
               const char *dataDir, const char *processDir) {
  std::string dumpPath = joinPath(dumpDir, dumpName);
  std::string batchPath = joinPath(dataDir, batchName);
  std::string outputPath = joinPath(dataDir, toolOutputName);
  std::string dictionary = joinPath(dataDir, datadir::kDictionary);

  auto writeBatch = [&](bool utf8) {
    std::string text = platform::toolBatchText(
        dictionary, attrMapCommand(file, keywords, dumpPath.c_str(), dataDir, processDir, utf8));
    return writeTxt(dataDir, batchName, pool->strdup(text.c_str()));
  };

  writeBatch(true);
  if (platform::runToolBatch(batchPath, outputPath) != 0) {
    // An older dcmdump does not know the conversion option: once more without.
    writeBatch(false);
    if (platform::runToolBatch(batchPath, outputPath) != 0) return 1;
  }
  char *dump = ReadTxt(dumpDir, dumpName);
  if (isEmpty(dump)) {
    // An empty dump gets one more run of whichever batch was written last and a one-second wait
    // before the second read.
    platform::runToolBatch(batchPath, outputPath);
    platform::sleepMs(1000);
    dump = ReadTxt(dumpDir, dumpName);
    if (isEmpty(dump)) return 1;
  }
  deleteFile(dumpDir, dumpName);
  // Parsing writes NULs into the dump, so the buffer is handed to the pool rather than freed here.
  pool->addChunk(dump);
  parseAttrDump(dump, map, pool);
  return 0;
}
