// The EMR writers' texts from a study list: whatever the cloud's values
// hold, every message of every type has the segments and fields of its
// template, no value adds a line, the file name stays a plain name, and
// the share metadata is strict JSON.
#include <string>
#include <vector>

#include "core/dicom/hl7escape.h"
#include "core/base/json.h"
#include "core/dicom/safename.h"
#include "edgehub/emr/emrcodes.h"
#include "edgehub/emr/emrtext.h"
#include "edgehub/service/options.h"
#include "fuzz_util.h"

namespace {

// Per line, the count of field separators.
std::vector<size_t> shape(const std::string &message) {
  std::vector<size_t> out;
  size_t count = 0;
  for (char c : message) {
    if (c == '\n') {
      out.push_back(count);
      count = 0;
    } else if (c == '|') {
      ++count;
    }
  }
  return out;
}

bool strict(const std::string &text) { return jsonIsStrict(text.data(), static_cast<int>(text.size())) == 1; }

const int kTypes[] = {kInterfaceCentricity, kInterfaceBrinmoor, kInterfaceMedent,     kInterfaceMeditouch,
                      kInterfaceOsti,       kInterfaceSevocity, kInterfaceAllscripts, kInterfaceEClinical};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return -1;
  const std::string answer(reinterpret_cast<const char *>(data), size);

  EmrStudy plain;
  plain.id = "1";
  plain.last = "L";
  EmrMessageSettings settings;
  settings.uniq = "17000000001234";
  settings.orderingProvider = "O^P|Q";
  settings.facility = "F|~";

  JsonDocument doc(answer.data(), static_cast<int>(answer.size()));
  if (!doc.ok()) return 0;
  for (const char *list : {"Studies", "studies"}) {
    const int count = jsonArraySize(&doc, 0, list, 0);
    for (int i = 1; i <= count && i <= 8; ++i) {
      const int object = jsonFindValue(&doc, 0, list, i);
      if (object < 0) continue;
      emrStudyTimestamp(&doc, object);
      EmrStudy s;
      if (readEmrStudy(&doc, object, list[0] == 's', "https://v.example", &s)) continue;
      FUZZ_CHECK(!s.key.empty() && !s.last.empty() && !s.id.empty());
      FUZZ_CHECK(isPlainFileName(safeFileName(s.key).c_str()) && isPlainFileName(safeFileName(s.id).c_str()));
      FUZZ_CHECK(strict(emrShareMetadata(s, true)) && strict(emrShareMetadata(s, false)));
      for (int type : kTypes) {
        EmrMessage expected, message;
        FUZZ_CHECK(buildEmrMessage(type, plain, settings, &expected));
        FUZZ_CHECK(buildEmrMessage(type, s, settings, &message));
        FUZZ_CHECK(message.text.find('\r') == std::string::npos);
        FUZZ_CHECK(shape(message.text) == shape(expected.text));
        FUZZ_CHECK(isPlainFileName(message.fileName.c_str()));
      }
    }
  }
  return 0;
}
