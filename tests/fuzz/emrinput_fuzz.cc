// The HL7 input's readers: whatever an order or report message holds, the
// worklist request is strict JSON with the fixed members around the
// entry's, no value adds a line to it, and the report fields hold no line
// break. The pre-share answer keeps no placeholder once the UID is in.
#include <string>

#include "core/base/json.h"
#include "edgehub/emr/emrinputtext.h"
#include "fuzz_util.h"

namespace {

size_t linesOf(const std::string &text) {
  size_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

bool oneLine(const std::string &text) { return text.find_first_of("\r\n") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kHl7InputMax) return -1;
  const std::string text(reinterpret_cast<const char *>(data), size);

  for (const Hl7Line &line : hl7Lines(text)) {
    FUZZ_CHECK(!line.empty());
    for (const std::string &piece : line) FUZZ_CHECK(oneLine(piece));
  }

  const WorklistEntry entry = readWorklistEntry(text);
  const std::string request = worklistRequest(entry, "0123456789abcdef");
  if (!request.empty()) {
    FUZZ_CHECK(jsonIsStrict(request.data(), static_cast<int>(request.size())) == 1);
    FUZZ_CHECK(!entry.get("patient_name").empty() && !entry.get("patient_id").empty());
    // Three lines around the members, one line per member.
    FUZZ_CHECK(linesOf(request) == entry.members.size() + 5);
    JsonDocument doc(request.data(), static_cast<int>(request.size()));
    FUZZ_CHECK(doc.ok());
    const char *type = jsonGetDecodedString(&doc, 0, "request_type", 0);
    FUZZ_CHECK(type && std::string(type) == "worklist_data");
  }

  const ReportFields f = readReportFields(text);
  for (const std::string &value : {f.patientId, f.accession, f.reportPath}) FUZZ_CHECK(oneLine(value));
  for (const std::string &key : f.studyKeys) FUZZ_CHECK(!key.empty() && oneLine(key) && key.find('~') == std::string::npos);

  bool placeholder = false;
  const std::string share = sharingRequestFromPreshare(text, "1.2.3", &placeholder);
  FUZZ_CHECK(share.find("PUT_REPORT_SOP_HERE") == std::string::npos);
  FUZZ_CHECK(placeholder == (text.find("PUT_REPORT_SOP_HERE") != std::string::npos));
  return 0;
}
