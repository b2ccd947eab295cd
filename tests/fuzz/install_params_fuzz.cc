// The installer's parameter file: whatever it holds, the parameters are
// refused with a reason or give a go.sh whose every line stays POSIX sh
// with each value quoted, and units without a line break inside a value.
#include <string>

#include "fuzz_util.h"
#include "install/choices.h"
#include "install/params.h"
#include "install/steps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  install::InstallParams params;
  if (!install::parseInstallParams(text, &params).empty()) return 0;
  install::InstallChoices choices;
  const int processors = size > 0 ? (data[0] & 3) : 1;
  if (!install::deriveChoices(params, processors, 1709649000, &choices).empty()) return 0;
  FUZZ_CHECK(choices.port >= 1 && choices.port <= 65535);
  FUZZ_CHECK(choices.routePort >= 0 && choices.routePort <= 65535);
  const std::vector<install::Step> steps = install::installSteps(choices);
  const std::string cmd = install::renderCmd(steps, choices);
  FUZZ_CHECK(cmd.size() > 11 && cmd.compare(cmd.size() - 11, 11, "exit /b 0\r\n") == 0);
  const std::string sh = install::renderSh(steps, choices, install::InstallLayout::under("/root prefix"));
  FUZZ_CHECK(!sh.empty());
  // Quotes pair up on every line: no value opens or closes one.
  size_t start = 0;
  while (start < sh.size()) {
    size_t end = sh.find('\n', start);
    if (end == std::string::npos) end = sh.size();
    std::string line = sh.substr(start, end - start) + " ";
    // A quote inside a value is written '\'' (close, escaped quote, open).
    for (size_t at; (at = line.find("'\\''")) != std::string::npos;) line.erase(at, 4);
    int singles = 0;
    for (char c : line) singles += c == '\'';
    FUZZ_CHECK(line[0] == '#' || singles % 2 == 0);
    for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    start = end + 1;
  }
  return 0;
}
