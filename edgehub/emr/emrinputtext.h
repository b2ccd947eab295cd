// The texts of the HL7 input: the lines and fields of an HL7 message that
// an EMR system dropped, the worklist entry of an order message and its
// JSON request, and the fields of a report message.
//
// A message is plain text whose segments are separated by CR, LF or CR LF;
// each line is trimmed and cut at "|"; field n of a segment is the n-th
// piece after the segment name; segment names compare without case.
// Nothing here touches a file or the network.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The largest HL7 input file read; a larger one is no message of ours.
constexpr size_t kHl7InputMax = 64 * 1024;

using Hl7Line = std::vector<std::string>;

// The lines of a message, each cut into its pieces (the segment name is
// piece 0). Empty lines are dropped.
std::vector<Hl7Line> hl7Lines(const std::string &text);

// The members of a worklist entry, in the order of the request.
struct WorklistEntry {
  std::vector<std::pair<std::string, std::string>> members;  // name, value; "delete" holds "true"
  // The value of a member, "" when it has none.
  std::string get(const char *name) const;
  void set(const char *name, const std::string &value);
};

// The entry an order (scheduling) message gives; later segments of a kind
// overwrite earlier values, empty fields set nothing.
WorklistEntry readWorklistEntry(const std::string &text);

// The worklist request: request_type, the entry's members with a value one
// per line in the fixed order (delete as the literal true), "End", and the
// device id. "" when the entry has no patient name or no patient id, or a
// value is no UTF-8.
std::string worklistRequest(const WorklistEntry &entry, const std::string &deviceId);

// The fields of a report message that find its study and its document.
struct ReportFields {
  std::string patientId;    // PID-2
  std::string patientName;  // PID-5 (read, not used further)
  std::string accession;    // ZED-3
  std::vector<std::string> studyKeys;  // ZED-11, cut at "~", empty pieces dropped
  std::string reportPath;   // TXA-16
};
ReportFields readReportFields(const std::string &text);

// What the cloud's pre-share answer becomes in the export directory: every
// member name "preshare" renamed to "xnothingx" and every
// "PUT_REPORT_SOP_HERE" replaced by the report's UID. *placeholder tells
// whether the answer named the report.
std::string sharingRequestFromPreshare(const std::string &answer, const std::string &uid, bool *placeholder);
