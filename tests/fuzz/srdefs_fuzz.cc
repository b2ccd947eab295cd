// measurewire's measurement definitions: any bytes give definitions with a
// code and a scheme each, free of tabs, line ends and NULs, or a reason.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "tools/srdefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return -1;
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  std::vector<Definition> defs;
  std::string problem;
  if (!parseDefinitions(bytes, &defs, &problem)) {
    FUZZ_CHECK(!problem.empty());
    return 0;
  }
  for (const Definition &d : defs) {
    FUZZ_CHECK(!d.code.empty() && !d.scheme.empty());
    for (const std::string *field : {&d.code, &d.scheme, &d.text})
      FUZZ_CHECK(field->find_first_of(std::string("\t\n\0", 3)) == std::string::npos);
  }
  return 0;
}
