/*
 * Turns the raw text of a dropped HL7 message into the values the HL7 input acts on. Every reader
 * first splits the text into trimmed lines cut at "|" and then picks fields by segment name and
 * position. Order messages fill a WorklistEntry, which worklistRequest renders as JSON only when a
 * patient name and id are present. Report messages give ReportFields. The cloud's pre-share answer
 * is rewritten into the sharing request by plain text replacement.
 */
#include "edgehub/emr/emrinputtext.h"

#include <strings.h>

#include "core/base/json.h"
#include "core/base/strings.h"
#include "core/base/text.h"

namespace {

// The text in front of the first occurrence of c (all of it without one).
std::string cutAt(const std::string &text, char c) { return text.substr(0, text.find(c)); }

// The text in front of its n-th c (all of it with fewer).
std::string cutBeforeNth(const std::string &text, char c, int n) {
  // The search starts at npos, meaning "from 0", and then resumes past each hit. For "1^2^3^4^5^6"
  // with n = 5, the fifth "^" is at index 9, so "1^2^3^4^5" is returned.
  size_t at = std::string::npos;
  for (int i = 0; i < n; ++i) {
    at = text.find(c, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(0, at);
}

bool isSegment(const Hl7Line &line, const char *name) { return strcasecmp(line[0].c_str(), name) == 0; }

// The order of the request's members.
const char *const kWorklistOrder[] = {
    "patient_name",
    "patient_id",
    "patients_birth_date",
    "patients_address",
    "patient_sex",
    "ge_patient_email",
    "patient_phone",
    "referring_physician",
    "performing_physician_name",
    "accession_number",
    "placer_order_number",
    "filler_order_number",
    "requested_procedure_comments",
    "scheduled_procedure_comments",
    "scheduled_performing_physician_name",
    "scheduled_procedure_start_date",
    "scheduled_procedure_start_time",
    "delete",
};

std::string quoted(const std::string &value) { return "\"" + std::string(jsonEscape(value.c_str())) + "\""; }

// Every occurrence of find replaced (case-sensitive).
std::string replaced(std::string text, const std::string &find, const std::string &repl) {
  // The search resumes after the inserted text, so a repl that contains find is not replaced
  // again, which would otherwise loop forever.
  for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + repl.size()))
    text.replace(at, find.size(), repl);
  return text;
}

}  // namespace

std::vector<Hl7Line> hl7Lines(const std::string &text) {
  std::vector<Hl7Line> out;
  size_t start = 0;
  // The "<=" lets the last piece after the final separator be read; start passes the end only once
  // end + 1 exceeds the size. A CR LF pair yields an empty line between the two, and it is
  // dropped.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmedString(text.substr(start, end - start));
    if (!line.empty()) out.push_back(splitString(line, '|'));
    start = end + 1;
  }
  return out;
}

std::string WorklistEntry::get(const char *name) const {
  for (const auto &m : members)
    if (m.first == name) return m.second;
  return "";
}

void WorklistEntry::set(const char *name, const std::string &value) {
  // An empty value never overwrites, so a later empty field keeps an earlier value, and get cannot
  // tell "absent" from "empty".
  if (value.empty()) return;
  for (auto &m : members)
    if (m.first == name) {
      m.second = value;
      return;
    }
  members.emplace_back(name, value);
}

WorklistEntry readWorklistEntry(const std::string &text) {
  WorklistEntry e;
  for (const Hl7Line &f : hl7Lines(text)) {
    const size_t count = f.size();
    if (isSegment(f, "PID")) {
      // When PID-2 is empty and PID-3 exists, PID-3 is taken as the patient id.
      if (count > 2) e.set("patient_id", f[2].empty() && count > 3 ? f[3] : f[2]);
      if (count > 5) e.set("patient_name", f[5]);
      if (count > 7) e.set("patients_birth_date", f[7].substr(0, 8));
      if (count > 11) e.set("patients_address", f[11]);
      if (count > 8) e.set("patient_sex", f[8]);
      if (count >= 14) {
        const std::string contact = cutAt(f[13], '^');
        // Only the first "^" component is kept; it goes to the email member when it contains "@",
        // else to the phone member.
        e.set(contact.find('@') != std::string::npos ? "ge_patient_email" : "patient_phone", contact);
      }
    } else if (isSegment(f, "SCH")) {
      if (count > 1) e.set("placer_order_number", cutAt(f[1], '^'));
      if (count > 2) e.set("filler_order_number", cutAt(f[2], '^'));
      if (count > 5) e.set("accession_number", cutAt(f[5], '^'));
      if (count > 7) e.set("requested_procedure_comments", f[7]);
      if (count >= 29) e.set("scheduled_procedure_comments", f[28]);
    } else if (isSegment(f, "PV1")) {
      if (count >= 9) e.set("referring_physician", cutBeforeNth(f[8], '^', 5));
    } else if (isSegment(f, "AIP")) {
      if (count > 3) {
        e.set("performing_physician_name", f[3]);
        e.set("scheduled_performing_physician_name", f[3]);
      }
      if (count > 6) {
        const std::string &start = f[6];
        // A value of nine or more characters gives the date from its first eight and the time from
        // up to six more, padded with "0". A 12-character value gives characters 8 to 11 followed
        // by "00".
        if (start.size() >= 9) {
          std::string time = start.substr(8, 6);
          time.resize(6, '0');
          e.set("scheduled_procedure_start_time", time);
          e.set("scheduled_procedure_start_date", start.substr(0, 8));
        } else {
          e.set("scheduled_procedure_start_date", start);
        }
      }
      if (count >= 13) {
        for (const char *status : {"CANCELLED", "DELETED", "KEPT", "NOSHOW"})
          if (strcasecmp(f[12].c_str(), status) == 0) e.set("delete", "true");
      }
    }
  }
  return e;
}

std::string worklistRequest(const WorklistEntry &entry, const std::string &deviceId) {
  if (entry.get("patient_name").empty() || entry.get("patient_id").empty()) return "";
  std::string out = "{\"request_type\":\"worklist_data\",\n\"worklist_response\":{\n";
  for (const char *name : kWorklistOrder) {
    const std::string value = entry.get(name);
    if (value.empty()) continue;
    // "delete" is written as the bare JSON literal true, whatever its stored value; all other
    // members are quoted and escaped.
    out += "\"" + std::string(name) + "\":" + (std::string(name) == "delete" ? "true" : quoted(value)) + ",\n";
  }
  out += "\"End\":\"\"\n},\n\"device_id\":" + quoted(deviceId) + "}";
  // A value that is no UTF-8 makes no JSON text the cloud could read.
  return jsonIsStrict(out.data(), static_cast<int>(out.size())) == 1 ? out : "";
}

ReportFields readReportFields(const std::string &text) {
  ReportFields r;
  for (const Hl7Line &f : hl7Lines(text)) {
    const size_t count = f.size();
    if (isSegment(f, "PID")) {
      if (count > 2) r.patientId = f[2];
      if (count > 5) r.patientName = f[5];
    } else if (isSegment(f, "ZED")) {
      if (count > 3) r.accession = f[3];
      if (count > 11) {
        // A later ZED segment with a twelfth field replaces the keys rather than adding to them.
        r.studyKeys.clear();
        for (const std::string &key : splitString(f[11], '~'))
          if (!key.empty()) r.studyKeys.push_back(key);
      }
    } else if (isSegment(f, "TXA")) {
      if (count > 16) r.reportPath = f[16];
    }
  }
  return r;
}

std::string sharingRequestFromPreshare(const std::string &answer, const std::string &uid, bool *placeholder) {
  *placeholder = answer.find("PUT_REPORT_SOP_HERE") != std::string::npos;
  // The quotes make only the exact member name "preshare" change, not longer words that contain
  // it.
  return replaced(replaced(answer, "\"preshare\"", "\"xnothingx\""), "PUT_REPORT_SOP_HERE", uid);
}
