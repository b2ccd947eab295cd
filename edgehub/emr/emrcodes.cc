/*
 * Loads two code maps from text files and answers lookups against them. A load reads the file's
 * lines up to the first blank line, builds a complete new map and publishes it with one atomic
 * shared_ptr store. Each lookup takes a snapshot, so the map it reads stays alive whatever a
 * reload does. Short-code lines are split by layout into key, name and code, and repeated keys are
 * kept under "key-1", "key-2" and so on, which lookupProvider walks in that order. Test-code lines
 * map the text after '^' to the text before it.
 */
#include "edgehub/emr/emrcodes.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/base/files.h"
#include "core/base/memory.h"
#include "core/base/strings.h"

namespace {

// The name is lowercased, trimmed and cut to kCodeNameMax bytes; the code is taken from its field
// as split, without lowercasing.
struct CodeEntry {
  std::string name;
  std::string code;
};

// Keyed by the lowercased, trimmed key; a repeated key gets a numbered suffix from duplicateKey.
struct ShortCodeMap {
  std::map<std::string, CodeEntry> entries;
  time_t loadTime = 0;
};

// Keyed by the description lowercased with its blanks removed, so that "CT Head" and "ct  head"
// meet at "cthead".
struct TestCodeMap {
  std::map<std::string, std::string> codes;
  time_t loadTime = 0;
};

// Published with the atomic free functions: a reader's snapshot keeps its
// map alive, whatever a reload does meanwhile.
std::shared_ptr<const ShortCodeMap> shortCodes;
// Null until the first successful load, and again after resetCodeMaps.
std::shared_ptr<const TestCodeMap> testCodes;

std::shared_ptr<const ShortCodeMap> shortSnapshot() { return std::atomic_load(&shortCodes); }
std::shared_ptr<const TestCodeMap> testSnapshot() { return std::atomic_load(&testCodes); }

std::string lowerTrim(const std::string &text) {
  std::string out = trimmedString(text);
  // The cast to unsigned char keeps bytes above 127 valid input for tolower.
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string withoutBlanks(const std::string &text) {
  // Only the space character is removed; tabs stay.
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

// The text lines of a code file up to its first blank line, trimmed. false
// when the file is no text file (a NUL byte, a read error); *missing when it
// cannot be opened.
bool readCodeLines(const char *path, std::vector<std::string> *lines, bool *missing) {
  *missing = false;
  // A null or empty path counts as missing, like a file that cannot be opened.
  FILE *file = path && *path ? fopen(path, "rb") : nullptr;
  if (!file) {
    *missing = true;
    return false;
  }
  Memory pool;
  char *buffer = nullptr;
  size_t size = 0;
  int status = kReadLineEnd;
  bool ok = true;
  while (char *line = readLine(&buffer, &size, file, &pool, &status)) {
    std::string text = trimmedString(line);
    // Lines after the first blank one are never read.
    if (text.empty()) break;  // a blank line ends the file
    lines->push_back(text);
  }
  if (status != kReadLineEnd) ok = false;
  fclose(file);
  return ok;
}

// A comma-mode line: a text between two double quotes is one field, its
// commas and the two quotes become blanks.
std::string unquoteCommaLine(const std::string &line) {
  std::string out = line;
  // Example: a,"b,c",d becomes a, b c ,d, which splits into three fields. A quote without a
  // partner is left as it is.
  size_t open = out.find('"');
  while (open != std::string::npos) {
    const size_t close = out.find('"', open + 1);
    if (close == std::string::npos) break;
    for (size_t i = open; i <= close; ++i)
      if (out[i] == ',' || out[i] == '"') out[i] = ' ';
    open = out.find('"', close + 1);
  }
  return out;
}

// Fields of the key, the name and the code of a layout (from 0).
bool layoutFields(int layout, int *key, int *name, int *code) {
  // The layout value is also the field count a line must have: layout 5 takes the key from index
  // 4.
  switch (layout) {
    case kCodeLayoutThree: *key = 0, *name = 1, *code = 2; return true;
    case kCodeLayoutFive: *key = 4, *name = 2, *code = 3; return true;
    case kCodeLayoutSeven: *key = 1, *name = 3, *code = 5; return true;
    default: return false;
  }
}

std::string duplicateKey(const std::string &key, int n) {
  // Sixteen spare bytes hold the '-' and any int; the buffer is then cut to the length snprintf
  // reports, e.g. "smith" and 2 give "smith-2".
  std::string out(key.size() + 16, '\0');
  out.resize(static_cast<size_t>(snprintf(&out[0], out.size(), "%s-%d", key.c_str(), n)));
  return out;
}

}  // namespace

int loadCodeFile(const char *path, int layout) {
  std::vector<std::string> lines;
  bool missing = false;
  const bool ok = readCodeLines(path, &lines, &missing);
  if (missing) {
    fprintf(stderr, "CodeFile (%s) cannot be found\n", path ? path : "");
    return kCodeFileMissing;
  }
  int keyField, nameField, codeField;
  // A failed read or an unknown layout leaves the map in force untouched.
  if (!ok || lines.empty() || !layoutFields(layout, &keyField, &nameField, &codeField)) return kCodeFileWrongFields;

  auto map = std::make_shared<ShortCodeMap>();
  char separator = ',';
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // Once a line holds a tab, that line and every later one split on tabs; earlier lines were
    // split on commas.
    if (separator == ',' && line.find('\t') != std::string::npos) separator = '\t';
    if (separator == ',') line = unquoteCommaLine(line);
    const std::vector<std::string> fields = splitString(line, separator);
    // A line with the wrong field count is skipped, but a wrong first line rejects the whole file.
    if (static_cast<int>(fields.size()) != layout) {
      if (i == 0) return kCodeFileWrongFields;  // the map in force stays
      continue;
    }
    const std::string key = lowerTrim(fields[keyField]);
    std::string name = lowerTrim(fields[nameField]);
    if (name.size() > kCodeNameMax) {
      // Steps back over UTF-8 continuation bytes, so the cut lands at the start of a character: if
      // bytes 59 and 60 form one character, cut becomes 59.
      size_t cut = kCodeNameMax;  // not inside a UTF-8 character
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      name.resize(cut);
    }
    std::string slot = key;
    // The first copy takes the key itself, the next ones "key-1", "key-2" and so on, in file
    // order.
    for (int n = 1; map->entries.count(slot); ++n) slot = duplicateKey(key, n);
    map->entries[slot] = CodeEntry{name, fields[codeField]};
  }
  map->loadTime = time(nullptr);
  // The map is published only after every line was read, so readers never see a half-built map.
  std::atomic_store(&shortCodes, std::shared_ptr<const ShortCodeMap>(std::move(map)));
  return 0;
}

int loadTestCodeFile(const char *path) {
  std::vector<std::string> lines;
  bool missing = false;
  const bool ok = readCodeLines(path, &lines, &missing);
  if (missing) {
    fprintf(stderr, "TestCodeFile (%s) cannot be found\n", path ? path : "");
    return kCodeFileMissing;
  }
  if (!ok || lines.empty()) return kCodeFileWrongFields;
  auto map = std::make_shared<TestCodeMap>();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line;
    for (char c : lines[i])
      if (c != '"') line += c;
    const size_t caret = line.find('^');
    if (caret == std::string::npos) {
      if (i == 0) return kCodeFileWrongFields;
      continue;
    }
    // Example: CT123^CT Head gives key "cthead" and code "CT123"; a later line with the same key
    // replaces the earlier one.
    map->codes[withoutBlanks(lowerTrim(line.substr(caret + 1)))] = trimmedString(line.substr(0, caret));
  }
  map->loadTime = time(nullptr);
  std::atomic_store(&testCodes, std::shared_ptr<const TestCodeMap>(std::move(map)));
  return 0;
}

std::string lookupTestCode(const std::string &description) {
  const std::shared_ptr<const TestCodeMap> map = testSnapshot();
  if (!map) return "";
  std::string key = withoutBlanks(lowerTrim(description));
  for (const auto &[from, to] : {std::pair<const char *, const char *>{"\\u003c", "<"}, {"\\u003e", ">"}}) {
    for (size_t at = key.find(from); at != std::string::npos; at = key.find(from, at + strlen(to)))
      key.replace(at, strlen(from), to);
  }
  const auto found = map->codes.find(key);
  return found == map->codes.end() ? "" : found->second;
}

std::string lookupProvider(const std::string &name1, const std::string &name2, const std::string &name3,
                           std::string *name) {
  const std::shared_ptr<const ShortCodeMap> map = shortSnapshot();
  if (!map) return "";
  const auto &entries = map->entries;

  std::vector<std::string> patterns;
  // Tried in this order: both names together, then each alone; a repeated pattern is tried once.
  for (const std::string &p : {lowerTrim(name1 + " " + name2), lowerTrim(name1), lowerTrim(name2)}) {
    bool seen = false;
    for (const std::string &q : patterns) seen = seen || q == p;
    if (!seen) patterns.push_back(p);
  }

  // The key, or the part of it before (or after) its first punctuation or
  // blank character.
  std::string key = lowerTrim(name3);
  // When name3 is no key, the part before its first punctuation or blank is tried, then the
  // trimmed part after it. Example: "12/ab" tries "12", then "ab"; a text with neither gives "".
  if (!entries.count(key)) {
    size_t cut = 0;
    while (cut < key.size() && !ispunct(static_cast<unsigned char>(key[cut])) &&
           !isspace(static_cast<unsigned char>(key[cut])))
      ++cut;
    if (cut == key.size()) return "";
    const std::string before = key.substr(0, cut);
    if (entries.count(before)) key = before;
    else {
      key = lowerTrim(key.substr(cut + 1));
      if (!entries.count(key)) return "";
    }
  }

  // For each pattern, walks key, key-1, key-2 until a slot is missing, and returns the first code
  // whose name has a blank-separated word equal to the pattern.
  for (const std::string &pattern : patterns) {
    std::string slot = key;
    for (int n = 1;; ++n) {
      const auto found = entries.find(slot);
      if (found == entries.end()) break;
      const CodeEntry &entry = found->second;
      if (name) *name = entry.name;
      if (!pattern.empty() && entry.name.find(pattern) != std::string::npos) {
        for (const std::string &word : splitString(entry.name, ' '))
          if (!word.empty() && word == pattern) return entry.code;
      }
      slot = duplicateKey(key, n);
    }
  }
  // When no pattern matched, several entries under the key make the answer ambiguous (""), and a
  // single entry gives its code.
  if (entries.count(duplicateKey(key, 1))) return "";
  const CodeEntry &only = entries.at(key);
  if (name) *name = only.name;
  return only.code;
}

bool shortCodeMapLoaded() { return shortSnapshot() != nullptr; }
bool testCodeMapLoaded() { return testSnapshot() != nullptr; }

time_t shortCodeLoadTime() {
  const auto map = shortSnapshot();
  return map ? map->loadTime : 0;
}

time_t testCodeLoadTime() {
  const auto map = testSnapshot();
  return map ? map->loadTime : 0;
}

bool codeMapDue(const char *path, time_t lastLoad, time_t now) {
  if (!path || !*path) return false;
  // A map never loaded has lastLoad 0, so it is due at once; one loaded at 1000 is due from now =
  // 4601 on.
  return now - lastLoad > kCodeMapMaxAge || fileModTime(path, "") > lastLoad;
}

void resetCodeMaps() {
  // Readers still holding a snapshot keep their map until they let it go.
  std::atomic_store(&shortCodes, std::shared_ptr<const ShortCodeMap>());
  std::atomic_store(&testCodes, std::shared_ptr<const TestCodeMap>());
}
