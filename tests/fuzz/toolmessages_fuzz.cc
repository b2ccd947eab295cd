// What the service tells the cloud of an outside program's messages, and
// the toolkit's log lines of the programs that read a patient's file: the
// summary holds nothing of the text but its line counts and the tags it
// names, and a value that stands in parentheses at the end of a log line
// never survives the filter, whatever comes before it; nor does a value in
// quotes, brackets or parentheses that holds closing marks of every kind,
// whatever it holds.
#include <cstring>
#include <regex>
#include <string>

#include "core/base/toolmessages.h"
#include "core/dicom/toolkitlog.h"

namespace {

// Letters that the summary's own words use ("lines of messages, ... of them
// errors, naming ..., and more"); a tag's hexadecimal digits are cut out
// before the look.
bool summaryOnly(const std::string &summary) {
  static const std::regex tag("\\([0-9a-f]{4},[0-9a-f]{4}\\)");
  const std::string prefix = "prog: ";
  if (summary.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = std::regex_replace(summary.substr(prefix.size()), tag, "");
  for (char c : rest)
    if (!strchr("0123456789 ,lineso fmsagthrdu", c)) return false;
  return true;
}

// The opening and closing marks of the toolkit's values.
const std::string kMarks = "()[]\"'";

// A message of the toolkit's form: text without marks, a blank, the opening
// mark, the value (the fuzz bytes with closing marks of every kind and the
// marker planted), the closing mark and a text of the message's own. Of
// everything from the opening mark on, the filter keeps the mark, "...",
// and then the closing mark and the message's own text, or nothing when a
// mark that the value opens takes the rest; the marker and the value never
// survive.
void valueWithClosingMarksLeftOut(const std::string &text, const std::string &marker) {
  const size_t split = text.find('\n');
  std::string prefix;
  for (char c : text.substr(0, split))
    if (kMarks.find(c) == std::string::npos && c != marker[0]) prefix += c;
  const std::string fuzzed = split == std::string::npos ? "" : text.substr(split + 1);
  const std::string value = fuzzed.substr(0, fuzzed.size() / 2) + ")]\"' " + marker + " ')\"]" +
                            fuzzed.substr(fuzzed.size() / 2) + "' (" + marker;
  const std::string own = " is not a defined term";
  for (const char *pair : {"()", "[]", "\"\"", "''"}) {
    const std::string out = valueFreeToolkitText(prefix + " " + pair[0] + value + pair[1] + own);
    if (out.find(marker) != std::string::npos) __builtin_trap();
    // The prefix holds no mark, so the first one in the output is the
    // value's opening mark, unless a ": " in the prefix took the rest.
    const size_t open = out.find(pair[0]);
    if (open == std::string::npos) continue;
    const std::string rest = out.substr(open), cut = std::string(1, pair[0]) + "...";
    if (rest != cut && rest != cut + pair[1] + own) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return -1;
  const std::string text(reinterpret_cast<const char *>(data), size);

  const std::string summary = toolmessages::summary("prog", text);
  if (!summary.empty() && !summaryOnly(summary)) __builtin_trap();

  // The marker's first letter nowhere in the text: what of it comes out
  // can only be the planted value.
  const std::string marker = "QXPLANTEDZ";
  if (text.find('Q') == std::string::npos &&
      valueFreeToolkitText(text + " (" + marker + ")").find(marker) != std::string::npos)
    __builtin_trap();
  for (unsigned char c : valueFreeToolkitText(text))
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  valueWithClosingMarksLeftOut(text, marker);
  return 0;
}
