// UIDs from outside texts: a derived UID (from a study's old UID, name,
// date and person) is always a valid UID of at most 64 characters, and the
// same texts always give the same UID, under any root the settings allow.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/dicom/dicomfile.h"
#include "core/base/random.h"
#include "fuzz_util.h"

// The rule written out once more: 1 to 64 characters, components of
// digits separated by single dots, no component with a leading zero.
static bool validUidModel(const std::string &uid) {
  if (uid.empty() || uid.size() > 64) return false;
  size_t at = 0;
  for (;;) {
    size_t dot = uid.find('.', at);
    std::string part = uid.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    if (dot == std::string::npos) return true;
    at = dot + 1;
  }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  seedRandom();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return -1;
  // Up to five NUL-separated texts: the four parts and a UID root.
  std::vector<std::string> parts;
  const char *p = reinterpret_cast<const char *>(data), *end = p + size;
  while (parts.size() < 5) {
    const char *nul = static_cast<const char *>(memchr(p, 0, end - p));
    parts.emplace_back(p, nul ? nul : end);
    if (!nul) break;
    p = nul + 1;
  }
  parts.resize(5);

  for (const std::string &text : parts) {
    FUZZ_CHECK(isValidUid(text.c_str()) == validUidModel(text));
    FUZZ_CHECK(hashText(text.c_str()) < 1000000000u);
  }

  int rootSet = 0;
  if (!parts[4].empty()) {
    rootSet = setUidRoot(parts[4].c_str());
    FUZZ_CHECK(!rootSet || (validUidModel(parts[4]) && parts[4].size() <= 32 && parts[4] == uidRoot()));
  }
  const char *a = parts[0].c_str(), *b = parts[1].c_str(), *c = parts[2].c_str(), *d = parts[3].c_str();
  std::string uid = makeDerivedUid(a, b, c, d);
  FUZZ_CHECK(validUidModel(uid) && isValidUid(uid.c_str()));
  FUZZ_CHECK(uid.compare(0, strlen(uidRoot()), uidRoot()) == 0);  // under the organisation's root
  FUZZ_CHECK(uid == makeDerivedUid(a, b, c, d));
  // Null parts are empty parts.
  FUZZ_CHECK(std::string(makeDerivedUid(nullptr, nullptr, nullptr, nullptr)) == makeDerivedUid("", "", "", ""));
  std::string random = makeRandomUid();
  FUZZ_CHECK(validUidModel(random));
  if (rootSet) setUidRoot(kDefaultUidRoot);
  return 0;
}
