// The EMR code files: any bytes load as a short-code file in every layout
// and as a test-code file, or are refused; lookups of any names answer a
// code of the map or nothing.
#include <string>

#include "edgehub/emr/emrcodes.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return -1;
  const char *path = scratchFile().write(data, size);
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  // Names to look up: pieces of the input itself.
  const size_t third = bytes.size() / 3;
  const std::string n1 = bytes.substr(0, third), n2 = bytes.substr(third, third), n3 = bytes.substr(2 * third);
  for (int layout : {kCodeLayoutThree, kCodeLayoutFive, kCodeLayoutSeven}) {
    resetCodeMaps();
    const int result = loadCodeFile(path, layout);
    FUZZ_CHECK(result == 0 || result == kCodeFileWrongFields);
    FUZZ_CHECK(shortCodeMapLoaded() == (result == 0));
    std::string name;
    lookupProvider(n1, n2, n3, &name);
    FUZZ_CHECK(name.size() <= kCodeNameMax);
    lookupProvider("", "", "smith", nullptr);
  }
  const int tests = loadTestCodeFile(path);
  FUZZ_CHECK(tests == 0 || tests == kCodeFileWrongFields);
  lookupTestCode(bytes);
  resetCodeMaps();
  return 0;
}
