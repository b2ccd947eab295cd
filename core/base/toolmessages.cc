/*
 * Reduces an outside program's message text to a one-line summary that carries only counts and the
 * tags named in it. summary walks the text line by line, counting non-blank lines and those that
 * start with an error marker. It then asks tagsNamed for one tag more than it shows, so it can
 * tell whether to add ", and more". summaryOfFile reads the start of a file and hands the text to
 * summary.
 */
#include "core/base/toolmessages.h"

#include <cctype>
#include <cstdio>
#include <set>

namespace toolmessages {

namespace {

// summary asks for kTagsShown + 1 tags, so a ninth tag found is proof that there are more than the
// eight shown.
constexpr size_t kTagsShown = 8;
// A longer file is summed up from its start: its lines are counted only so
// far.
constexpr size_t kFileReadMax = 64u << 20;

// True only when the four characters from pos are all hex digits. A position past the end counts
// as false, so a tag cut off by the end of the text is rejected rather than read out of range.
bool hexAt(const std::string &text, size_t pos) {
  for (size_t i = pos; i < pos + 4; i++)
    if (i >= text.size() || !isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

}  // namespace

std::vector<std::string> tagsNamed(const std::string &text, size_t max) {
  std::vector<std::string> tags;
  std::set<std::string> seen;
  // Each '(' is a candidate, and the search resumes one past it, so in "((0010,0010)" the inner
  // tag is still found; the loop stops once max tags are kept.
  for (size_t at = text.find('('); at != std::string::npos && tags.size() < max; at = text.find('(', at + 1)) {
    // A tag is exactly 11 characters, '(' plus 4 hex plus ',' plus 4 hex plus ')'. The at + 10 >=
    // size test rejects a candidate whose ')' would lie past the end before text[at + 5] is read.
    if (!hexAt(text, at + 1) || at + 10 >= text.size() || text[at + 5] != ',' || !hexAt(text, at + 6) ||
        text[at + 10] != ')')
      continue;
    std::string tag = text.substr(at, 11);
    // Lower-casing before the set lookup makes "(0010,ABCD)" and "(0010,abcd)" the same tag.
    for (char &c : tag) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (seen.insert(tag).second) tags.push_back(tag);
  }
  return tags;
}

std::string summary(const std::string &program, const std::string &text) {
  size_t lines = 0, errors = 0;
  // Splits on '\n'. A last line without a newline ends at text.size(), and start = end + 1 then
  // passes the size and ends the loop.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t p = start;
    while (p < end && isspace(static_cast<unsigned char>(text[p]))) p++;
    // Lines of white space only, including a lone "\r" left from a CRLF ending, are not counted.
    if (p < end) {
      lines++;
      // Only the line's first two raw characters are tested, so an indented "  E:" line counts as
      // a line but not as an error.
      if (end - start >= 2 && (text[start] == 'E' || text[start] == 'F') && text[start + 1] == ':') errors++;
    }
    start = end + 1;
  }
  // Empty or all-blank text gives "" rather than a summary of zero lines.
  if (lines == 0) return "";
  std::string out = program + ": " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " of messages, " +
                    std::to_string(errors) + " of them errors";
  const std::vector<std::string> tags = tagsNamed(text, kTagsShown + 1);
  // With nine distinct tags, the first eight are appended after ", naming ", and the ninth only
  // adds ", and more".
  for (size_t i = 0; i < tags.size() && i < kTagsShown; i++) out += (i == 0 ? ", naming " : ", ") + tags[i];
  if (tags.size() > kTagsShown) out += ", and more";
  return out;
}

std::string summaryOfFile(const std::string &program, const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  std::string text;
  char buffer[65536];
  size_t n;
  while (text.size() < kFileReadMax && (n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return summary(program, text);
}

}  // namespace toolmessages
