// What the service tells the cloud of an outside program's messages, and
// the toolkit's log lines of the programs that read a patient's file: the
// summary holds nothing of the text but its line counts and the tags it
// names, and a value that stands in parentheses at the end of a log line
// never survives the filter, whatever comes before it.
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
  return 0;
}
