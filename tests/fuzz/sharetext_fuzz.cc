// The readers of a workstation's sharing list and picture-set file: what
// they build from any bytes is strict JSON, or nothing.
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/keyvalues.h"
#include "edgehub/sharing/sharetext.h"
#include "fuzz_util.h"

static bool strict(const std::string &text) { return jsonIsStrict(text.data(), static_cast<int>(text.size())) == 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return -1;
  const std::string bytes(reinterpret_cast<const char *>(data), size);

  // A sharing list: its request, with and without UIDs, and the metadata
  // of its files.
  SharingList list;
  std::string problem;
  if (readSharingList(bytes, &list, &problem)) {
    FUZZ_CHECK(strict(sharingRequest(list, {})));
    const std::string request = sharingRequest(list, {"1.2.3", "4.5"});
    FUZZ_CHECK(strict(request) && isSharingRequest(request));
    FUZZ_CHECK(request.find('\n') == std::string::npos);
    FUZZ_CHECK(strict(list.patientInformation) && list.patientInformation.find('\n') == std::string::npos);
    for (const std::string &path : list.files) {
      const std::string meta = fileMetadata("1.2.3", fileSuffix(path), list.patientInformation);
      FUZZ_CHECK(strict(meta) && meta.find('\n') == std::string::npos);
    }
  }
  const std::string line = patientInformationLine(bytes);
  FUZZ_CHECK(line.empty() || (strict(line) && line.find('\n') == std::string::npos));
  isSharingRequest(bytes);

  // A picture set's data.kst: its PINFO.JSON.
  if (size == 0) return 0;
  FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!file) return 0;
  Memory pool;
  KeyValues<char> kst;
  if (kst.load(file, &pool, '=') == kReadLineEnd) {
    const std::string info = pictureSetInfo(kst, "1.2.3", 1700000000);
    FUZZ_CHECK(info.empty() || (strict(info) && !patientInformationLine(info).empty()));
  }
  fclose(file);
  return 0;
}
