// The router's sender reads the toolkit's transfer report, whose file names
// are printed as they are: whatever it holds, an accepted report names an
// instance and leaves no problem, and a refused one says why.
#include <string>

#include "fuzz_util.h"
#include "tools/sendreport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return -1;
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string problem = "stale";
  const bool accepted = everyStoreAccepted(text.data(), text.size(), &problem);
  FUZZ_CHECK(accepted == problem.empty());
  if (accepted) FUZZ_CHECK(text.find("Number") != std::string::npos && text.find("DIMSE Status") != std::string::npos);
  // A refused status anywhere in a status line's place is never accepted.
  const std::string refused = text + "\nDIMSE Status : 0xc000\n";
  FUZZ_CHECK(!everyStoreAccepted(refused.data(), refused.size(), &problem));
  return 0;
}
