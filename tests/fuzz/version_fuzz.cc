// Offered versions from the cloud's answer: what counts as a version, and
// which offers call for an item, against a model of both.
//
// Input: the offered text, a NUL, the stored text.
#include <cstring>
#include <string>

#include "edgehub/service/versions.h"
#include "fuzz_util.h"

static bool isVersion(const std::string &text) {
  if (text.empty() || text.size() > kVersionMax) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == ':')) return false;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return -1;
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t nul = input.find('\0');
  const std::string offered = input.substr(0, nul);
  const std::string stored = nul == std::string::npos ? "0" : input.substr(nul + 1).c_str();

  const char *usable = offeredVersion(offered.c_str());
  if (isVersion(offered)) {
    FUZZ_CHECK(usable == offered.c_str());
  } else {
    FUZZ_CHECK(strcmp(usable, "0") == 0);
  }
  const bool newer = isVersion(offered) && offered != "0" && offered > stored;
  FUZZ_CHECK(isNewerVersion(offered.c_str(), stored.c_str()) == (newer ? 1 : 0));
  return 0;
}
