#include "core/dicom/attrprobe.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/memory.h"
#include "core/base/text.h"
#include "core/dicom/dicomnest.h"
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
  for (int i = 0; !isEmpty(keywords[i]); ++i) {
    argv.push_back("+P");
    argv.push_back(keywords[i]);
  }
  argv.push_back(file);
  return platform::shellCommand(argv) + " > " + platform::shellQuote(dumpPath);
}

// ---- the data dictionary's tags of a keyword ----

namespace {

// A group or element range of the dictionary's notation; one number is a
// range of one.
struct Range {
  unsigned low = 0, high = 0;
  char parity = 'e';  // even (the notation's default), 'o' odd, 'u' any

  bool holds(unsigned v) const {
    if (v < low || v > high) return false;
    if (low == high || parity == 'u') return true;
    return (v & 1u) == (parity == 'o' ? 1u : 0u);
  }
};

// The tags of one dictionary entry.
struct TagForm {
  Range group, element;
  // A creator form with a block-relative element (gggg,"CREATOR",ee): the
  // creator may reserve any block 0x10..0xFF of the group.
  bool anyBlock = false;

  bool holds(unsigned g, unsigned e) const {
    if (!group.holds(g)) return false;
    if (!anyBlock) return element.holds(e);
    return (e >> 8) >= 0x10 && element.holds(e & 0xFFu);
  }
};

using Dictionary = std::unordered_map<std::string, std::vector<TagForm>>;

bool hexNumber(const char *&p, unsigned *value) {
  unsigned v = 0;
  int digits = 0;
  for (; digits < 4 && isxdigit(static_cast<unsigned char>(*p)); ++digits, ++p)
    v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (*p | 0x20) - 'a' + 10);
  *value = v;
  return digits > 0;
}

// "hhhh", "hhhh-hhhh", "hhhh-o-hhhh" (also -e- and -u-).
bool parseRange(const char *&p, Range *range) {
  if (!hexNumber(p, &range->low)) return false;
  range->high = range->low;
  if (*p != '-') return true;
  ++p;
  if ((*p == 'o' || *p == 'e' || *p == 'u') && p[1] == '-') {
    range->parity = *p;
    p += 2;
  }
  return hexNumber(p, &range->high) && range->low <= range->high;
}

// The first field of an entry: (gggg,eeee) or (gggg,"CREATOR",ee[ee]).
bool parseTagField(const std::string &field, TagForm *form) {
  const char *p = field.c_str();
  if (*p++ != '(' || !parseRange(p, &form->group) || *p++ != ',') return false;
  bool creator = false;
  if (*p == '"') {
    const char *close = strchr(p + 1, '"');
    if (!close || close[1] != ',') return false;
    p = close + 2;
    creator = true;
  }
  if (!parseRange(p, &form->element) || *p++ != ')' || *p) return false;
  form->anyBlock = creator && form->element.high <= 0xFF;
  return true;
}

std::shared_ptr<const Dictionary> readDictionary(const char *path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  // Entries by their tag text first: a later entry of the same tag
  // replaces the earlier one, as it does in the toolkit.
  std::unordered_map<std::string, std::pair<std::string, TagForm>> byTag;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t tab1 = line.find('\t');
    size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    size_t tab3 = line.find('\t', tab2 + 1);
    std::string tag = line.substr(0, tab1);
    std::string keyword = line.substr(tab2 + 1, tab3 == std::string::npos ? tab3 : tab3 - tab2 - 1);
    TagForm form;
    if (keyword.empty() || !parseTagField(tag, &form)) continue;
    byTag[tag] = {keyword, form};
  }
  auto dictionary = std::make_shared<Dictionary>();
  for (const auto &entry : byTag) (*dictionary)[entry.second.first].push_back(entry.second.second);
  return dictionary;
}

struct CachedDictionary {
  dev_t device;
  ino_t inode;
  off_t size;
  struct timespec modified;
  std::shared_ptr<const Dictionary> dictionary;
};

// More paths than this (the test programs make a data directory per test)
// start the cache afresh.
constexpr size_t kCachedDictionaries = 8;

// The probe runs for every received image on every worker thread: the
// 400 KB dictionary is read again only when its file changed.
std::shared_ptr<const Dictionary> dictionaryAt(const char *path) {
  struct stat st;
  if (isEmpty(path) || stat(path, &st) != 0) return nullptr;
  // Never destroyed: a worker may still probe while the program exits.
  static std::mutex *lock = new std::mutex;
  static auto *cache = new std::map<std::string, CachedDictionary>;
  std::lock_guard<std::mutex> hold(*lock);
  auto found = cache->find(path);
  if (found != cache->end()) {
    const CachedDictionary &c = found->second;
    if (c.device == st.st_dev && c.inode == st.st_ino && c.size == st.st_size &&
        c.modified.tv_sec == st.st_mtim.tv_sec && c.modified.tv_nsec == st.st_mtim.tv_nsec)
      return c.dictionary;
  }
  std::shared_ptr<const Dictionary> dictionary = readDictionary(path);
  if (!dictionary) return nullptr;
  if (cache->size() >= kCachedDictionaries && found == cache->end()) cache->clear();
  (*cache)[path] = CachedDictionary{st.st_dev, st.st_ino, st.st_size, st.st_mtim, dictionary};
  return dictionary;
}

bool hasTag(const Dictionary *dictionary, const std::string &keyword, unsigned group, unsigned element) {
  if (!dictionary) return false;
  auto found = dictionary->find(keyword);
  if (found == dictionary->end()) return false;
  for (const TagForm &form : found->second)
    if (form.holds(group, element)) return true;
  return false;
}

// ---- the trust test of a dump ----

bool hexField(const char *p, unsigned *value) {
  const char *q = p;
  return hexNumber(q, value) && q == p + 4;
}

// The last '#' in [begin, end), or null.
const char *lastHash(const char *begin, const char *end) {
  const char *hash = nullptr;
  for (const char *p = begin; p < end; ++p)
    if (*p == '#') hash = p;
  return hash;
}

// The trailer that dcmdump prints after every element's value, from its
// '#' (at hash) to the line's end: "# <length>,<vm> <keyword>", the length
// right-aligned (or "u/l") and the VM after the comma.
bool trailerKeyword(const char *hash, const char *end, std::string *keyword) {
  const char *p = hash + 1;
  if (p == end || *p != ' ') return false;
  while (p < end && *p == ' ') ++p;
  if (end - p >= 3 && strncmp(p, "u/l", 3) == 0) {
    p += 3;
  } else {
    const char *digits = p;
    while (p < end && isdigit(static_cast<unsigned char>(*p))) ++p;
    if (p == digits) return false;
  }
  if (p == end || *p++ != ',') return false;
  while (p < end && *p == ' ') ++p;
  const char *vm = p;
  while (p < end && isdigit(static_cast<unsigned char>(*p))) ++p;
  if (p == vm || p == end || *p++ != ' ' || p == end) return false;
  keyword->assign(p, end);
  return true;
}

// One whole element line as dcmdump prints it, unindented:
//   (gggg,eeee) VR value<blanks> # <length>,<vm> <keyword>
// with the length right-aligned (or "u/l") and the VM after the comma. The
// trailer starts at the line's last '#', since a value may hold '#'.
bool elementLine(const char *line, size_t n, unsigned *group, unsigned *element, std::string *keyword) {
  if (n < 17 || line[0] != '(' || line[5] != ',' || line[10] != ')' || line[11] != ' ' || line[14] != ' ')
    return false;
  if (!hexField(line + 1, group) || !hexField(line + 6, element)) return false;
  if (!isalpha(static_cast<unsigned char>(line[12])) || !isalpha(static_cast<unsigned char>(line[13]))) return false;
  const char *hash = lastHash(line + 15, line + n);
  // A value of at least one character, then blanks before the '#'.
  if (!hash || hash < line + 17 || hash[-1] != ' ' || line[15] == ' ') return false;
  return trailerKeyword(hash, line + n, keyword);
}

bool asked(const char *const *keywords, const std::string &keyword) {
  for (int i = 0; keywords && !isEmpty(keywords[i]); ++i)
    if (keyword == keywords[i]) return true;
  return false;
}

// The dump's verdict, before the map is filled from it.
bool trustedDump(const char *dump, const char *const *keywords, const char *dictionaryPath) {
  std::shared_ptr<const Dictionary> dictionary;
  std::set<std::string> seen;
  std::string keyword;
  const char *p = dump ? dump : "";
  // dcmdump ends its lines with LF alone: a CR comes from a value. Two
  // whole element lines joined by one would pass the test below piece by
  // piece, while the map, filled by LF lines, takes them for one element
  // whose value holds the CR and the other line.
  if (strchr(p, '\r')) return false;
  while (*p) {
    size_t n = strcspn(p, "\r\n");
    if (n > 0) {
      unsigned group = 0, element = 0;
      if (!elementLine(p, n, &group, &element, &keyword)) return false;
      if (!asked(keywords, keyword) || !seen.insert(keyword).second) return false;
      if (!dictionary) dictionary = dictionaryAt(dictionaryPath);
      if (!hasTag(dictionary.get(), keyword, group, element)) return false;
    }
    p += n;
    if (*p) ++p;
  }
  return true;
}

}  // namespace

int keywordHasTag(const char *dictionary, const char *keyword, unsigned group, unsigned element) {
  if (isEmpty(keyword)) return 0;
  return hasTag(dictionaryAt(dictionary).get(), keyword, group, element) ? 1 : 0;
}

// ---- the dump ----

int parseAttrDump(char *dump, KeyValues<char> *map, Memory *pool, const char *const *keywords,
                  const char *dictionary) {
  const bool trusted = trustedDump(dump, keywords, dictionary);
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
  return trusted ? 1 : 0;
}

std::string attrDumpText(const std::string &bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\0') {
      out += bytes[i];
      continue;
    }
    size_t end = bytes.find_first_not_of('\0', i);
    if (end == std::string::npos) end = bytes.size();
    const bool padding = end < bytes.size() && (bytes[end] == ']' || bytes[end] == '\\');
    if (!padding) out.append(end - i, ' ');
    i = end - 1;
  }
  return out;
}

std::string readAttrDump(const char *dir, const char *name) {
  std::ifstream in(joinPath(dir, name), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return attrDumpText(bytes);
}

namespace {

// How the probe's refusal of file begins.
std::string refusalLead(const char *file) { return std::string("refused ") + file + ": "; }

}  // namespace

bool isProbeRefusal(const std::string &output, const char *file) {
  const std::string lead = refusalLead(file);
  return output.size() > lead.size() + 1 && output.compare(0, lead.size(), lead) == 0 && output.back() == '\n' &&
         output.find('\n') == output.size() - 1;
}

int getAttrMap(const char *file, KeyValues<char> *map, const char *const *keywords, const char *dumpDir,
               const char *dumpName, Memory *pool, const char *batchName, const char *toolOutputName,
               const char *dataDir, const char *processDir, int *trusted) {
  if (trusted) *trusted = 0;
  std::string dumpPath = joinPath(dumpDir, dumpName);
  std::string batchPath = joinPath(dataDir, batchName);
  std::string outputPath = joinPath(dataDir, toolOutputName);
  std::string dictionary = joinPath(dataDir, datadir::kDictionary);

  auto writeBatch = [&](bool utf8) {
    std::string text = platform::toolBatchText(
        dictionary, attrMapCommand(file, keywords, dumpPath.c_str(), dataDir, processDir, utf8));
    return writeTxt(dataDir, batchName, pool->strdup(text.c_str()));
  };

  // dcmdump's reader recurses once per sequence level and runs out of stack
  // on a file nested some thousands deep: such a file is not shown to it,
  // and the tool output says why.
  std::string problem;
  if (!dicomnest::checkFile(file, &problem, dicomnest::Strictness::kDepthOnly)) {
    const std::string said = refusalLead(file) + problem + "\n";
    writeTxt(dataDir, toolOutputName, pool->strdup(said.c_str()));
    deleteFile(dumpDir, dumpName);
    return 1;
  }

  // A batch that could not be written is not run: what stands under its
  // name is an earlier one, of another file or another tool.
  if (!writeBatch(true)) return 1;
  if (platform::runToolBatch(batchPath, outputPath) != 0) {
    // An older dcmdump does not know the conversion option: once more without.
    if (!writeBatch(false) || platform::runToolBatch(batchPath, outputPath) != 0) return 1;
  }
  std::string text = readAttrDump(dumpDir, dumpName);
  if (text.empty()) {
    platform::runToolBatch(batchPath, outputPath);
    platform::sleepMs(1000);
    text = readAttrDump(dumpDir, dumpName);
    if (text.empty()) return 1;
  }
  deleteFile(dumpDir, dumpName);
  char *dump = pool->strdup(text.c_str());
  const int judged = parseAttrDump(dump, map, pool, keywords, dictionary.c_str());
  if (trusted) *trusted = judged;
  return 0;
}

// ---- the toolkit's read of a whole file ----

namespace {

constexpr char kUnknownKeyword[] = "Unknown Tag & Data";
// The part of the tool's messages read for the reasons below.
constexpr size_t kMessagesRead = 64 * 1024;
constexpr size_t kDumpChunk = 64 * 1024;

// Messages of a read that says nothing about the file: the dictionary that
// names the elements was not loaded, or memory ran out.
const struct {
  const char *text, *reason;
} kUnfinishedMessages[] = {
    {"DcmDataDictionary", "the data dictionary could not be loaded"},
    {"exhausted", "memory ran out"},
    {"No such file", "the file could not be opened"},
    {"Permission denied", "the file could not be opened"},
};

// The first bytes of the file at path ("" when there is none).
std::string fileHead(const std::string &path, size_t most) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(most, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(most));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// The dump file at path through scan, in chunks.
void scanDump(const std::string &path, DumpElementScan *scan) {
  std::ifstream in(path, std::ios::binary);
  std::string chunk(kDumpChunk, '\0');
  while (in && !scan->named()) {
    in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
    scan->feed(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  scan->finish();
}

}  // namespace

void DumpElementScan::feed(const char *bytes, size_t n) {
  for (const char *end = bytes + n; bytes < end && !named_;) {
    const char *lf = static_cast<const char *>(memchr(bytes, '\n', static_cast<size_t>(end - bytes)));
    const char *stop = lf ? lf : end;
    line_.append(bytes, static_cast<size_t>(stop - bytes));
    // Only the line's end counts: what lies before its last kLineMax bytes
    // goes, a bounded piece at a time.
    if (line_.size() > 2 * kLineMax) line_.erase(0, line_.size() - kLineMax);
    if (!lf) break;
    judge();
    bytes = lf + 1;
  }
}

bool DumpElementScan::finish() {
  if (!named_ && !line_.empty()) judge();
  return named_;
}

void DumpElementScan::judge() {
  // A value's line breaks may split its element's line, but the trailer
  // that the tool prints after the value always ends a line of its own.
  if (line_.size() > kLineMax) line_.erase(0, line_.size() - kLineMax);
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  const char *begin = line_.data(), *end = begin + line_.size();
  const char *hash = lastHash(begin, end);
  std::string keyword;
  if (hash && trailerKeyword(hash, end, &keyword) && keyword != kUnknownKeyword) named_ = true;
  line_.clear();
}

ToolkitRead readWithToolkit(const std::string &path, const std::string &outputStem, const char *dataDir,
                            const char *processDir, std::string *why) {
  // As the probe's: the reader is never shown a file that nests deeper
  // than its stack lets it go.
  std::string problem;
  if (!dicomnest::checkFile(path, &problem, dicomnest::Strictness::kDepthOnly)) {
    if (why) *why = problem;
    return ToolkitRead::kUnfinished;
  }
  const std::string dumpPath = outputStem + ".dump", messagesPath = outputStem + ".err";
  const std::string dictionary = joinPath(dataDir, datadir::kDictionary);
  // The probe's tolerance of damage (-vr, -ml, +uc, +rd, +Ep, +E), long
  // values skipped (-M) so that memory goes with the number of elements.
  const std::vector<std::string> argv = {joinPath(processDir, "dcmdump"), "-ll", "error", "+E", "+Ep", "-M", "-vr",
                                         "-ml", "+uc", "+rd", "--dict-path", dictionary, path};
  struct stat st;
  platform::RunLimits limits =
      platform::imageRunLimits(stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0, 0);
  limits.environment.push_back("DCMDICTPATH=" + dictionary);
  limits.nullInput = true;
  std::string ended;
  const int status = platform::runProgram(argv, dumpPath, messagesPath, limits, &ended);
  DumpElementScan scan;
  scanDump(dumpPath, &scan);
  const std::string messages = fileHead(messagesPath, kMessagesRead);
  unlink(dumpPath.c_str());
  unlink(messagesPath.c_str());
  // What the reader got out of the file counts however its run ended.
  if (scan.named()) return ToolkitRead::kElements;
  // dcmdump ends with 0, or 1 when it could not read the file.
  if (status != 0 && status != 1) {
    if (why) *why = "dcmdump: " + ended;
    return ToolkitRead::kUnfinished;
  }
  for (const auto &message : kUnfinishedMessages)
    if (messages.find(message.text) != std::string::npos) {
      if (why) *why = std::string("dcmdump: ") + message.reason;
      return ToolkitRead::kUnfinished;
    }
  return ToolkitRead::kNone;
}
