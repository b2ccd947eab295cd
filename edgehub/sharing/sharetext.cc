/*
 * Reads a sharing list, a strict JSON object, into a SharingList and builds the cloud's request
 * and per-file texts from it. readSharingList keeps the list's flags, study UID and file paths,
 * and pre-builds requestHead, the request up to its last member. sharingRequest then closes that
 * head with the SOP instance UIDs, and isSharingRequest tells such a request from a list by its
 * first key. Values written as strings go through quoted, and objects copied raw from the list go
 * through oneLine.
 */
#include "edgehub/sharing/sharetext.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dicom/dicomfile.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "platform/paths.h"

namespace {

// The longest suffix fileSuffix keeps, its dot included: "a.abcdefghijklmnopq" keeps
// ".abcdefghijklmno".
constexpr size_t kSuffixMax = 16;

// A strict JSON text on one line: outside its strings the only control
// characters are white space, and a strict string holds none.
std::string oneLine(std::string text) {
  for (char &c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

// A value as a JSON string, quotes included. Escaped here rather than in
// the scratch ring: a value from a data.kst may be as long as its file.
std::string quoted(const std::string &value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Bytes that are no UTF-8 become U+FFFD, so the escaped value is a JSON
// string (the conversion replaces what it cannot read).
std::string asUtf8(const char *text) { return platform::utf16ToUtf8(platform::utf8ToUtf16(text).c_str()); }

}  // namespace

// The list is reset first, so no field of an earlier list survives. A false return may still leave
// the fields read before the problem.
bool readSharingList(const std::string &text, SharingList *list, std::string *problem) {
  *list = SharingList();
  if (text.size() > static_cast<size_t>(INT_MAX) || !jsonIsStrict(text.data(), static_cast<int>(text.size())) ||
      text.find_first_not_of(" \t\r\n") == std::string::npos || text[text.find_first_not_of(" \t\r\n")] != '{') {
    // An empty problem means the text is no JSON object at all: it is too long for the parser's
    // int sizes, not strict, blank, or does not start with '{'. A non-empty problem names the
    // member at fault.
    problem->clear();
    return false;
  }
  JsonDocument doc(text.data(), static_cast<int>(text.size()));
  if (!doc.ok()) {
    problem->clear();
    return false;
  }

  list->preshare = jsonGetBool(&doc, 0, "preshare", 0);
  list->shareReport = jsonGetBool(&doc, 0, "share_report", 0);

  const int info = jsonFindValue(&doc, 0, "patient_information", 0);
  if (info >= 0 && doc.tokens[info].type != kJsonObject) {
    *problem = "patient_information is no object";
    return false;
  }
  list->patientInformation = oneLine(jsonGetObject(&doc, 0, "patient_information", 0));
  // The study UID is read only for a preshare. An empty UID passes and is then left out of the
  // request head.
  if (list->preshare && info >= 0 && jsonFindValue(&doc, info, "study_instance_uid", 0) >= 0) {
    const char *uid = jsonGetDecodedString(&doc, info, "study_instance_uid", 0);
    // It is written into the files and the request: only a UID will do.
    if (!uid || (!isEmpty(uid) && !isValidUid(uid))) {
      *problem = "study_instance_uid is no UID";
      return false;
    }
    list->studyUid = uid;
  }

  const int count = jsonArraySize(&doc, 0, "files", 0);
  // Entries are asked for with indices 1 to count, and the problem text numbers them the same way.
  // Any entry that does not decode as a string stops the read.
  for (int j = 1; j <= count; ++j) {
    const char *path = jsonGetDecodedString(&doc, 0, "files", j);
    if (!path) {
      *problem = "entry " + std::to_string(j) + " of files is no path";
      return false;
    }
    list->files.push_back(path);
  }

  // request_type is put first, which isSharingRequest relies on. The four members after it are
  // copied as raw JSON, each flattened by oneLine.
  std::string head = "{\"request_type\":\"";
  head += kSharingRequestType;
  head += "\",\"sender\":" + oneLine(jsonGetObject(&doc, 0, "sender", 0));
  head += ",\"optional_message_text\":" + oneLine(jsonGetObject(&doc, 0, "optional_message_text", 0));
  head += ",\"subject_header\":" + oneLine(jsonGetObject(&doc, 0, "subject_header", 0));
  head += ",\"recipients\":" + oneLine(jsonGetArray(&doc, 0, "recipients", 0));
  if (list->preshare) {
    head += ",\"preshare\":true";
    if (!list->studyUid.empty()) head += ",\"study_instance_uid\":" + quoted(list->studyUid);
  }
  // The trailing comma lets sharingRequest append sop_instance_uids directly.
  list->requestHead = head + ",";
  return true;
}

std::string sharingRequest(const SharingList &list, const std::vector<std::string> &uids) {
  std::string out = list.requestHead + "\"sop_instance_uids\":[";
  bool first = true;
  for (const std::string &uid : uids) {
    out += (first ? "" : ",") + quoted(uid);
    first = false;
  }
  // With both preshare and share_report set, the report placeholder follows the UIDs as one more
  // entry.
  if (list.preshare && list.shareReport) out += (first ? "" : ",") + quoted(kReportPlaceholder);
  return out + "]}";
}

bool isSharingRequest(const std::string &text) {
  if (text.size() > static_cast<size_t>(INT_MAX) || !jsonIsStrict(text.data(), static_cast<int>(text.size())))
    return false;
  JsonDocument doc(text.data(), static_cast<int>(text.size()));
  // Token 1 is the first key of the top-level object.
  if (!doc.ok() || doc.tokenCount < 3 || doc.tokens[1].parent != 0) return false;
  const JsonToken &key = doc.tokens[1];
  // The first key is read from the raw text, so a text whose request_type is not its first member
  // is no request even when the value matches.
  const std::string first(text.data() + key.start, static_cast<size_t>(key.end - key.start));
  const char *type = jsonGetDecodedString(&doc, 0, "request_type", 0);
  return first == "request_type" && type && strcmp(type, kSharingRequestType) == 0;
}

// patientInformation is inserted as it stands; passing it as patientInformationLine returns it
// keeps the metadata on one line.
std::string fileMetadata(const std::string &uid, const std::string &suffix, const std::string &patientInformation) {
  return "{\"sop_instance_id\":" + quoted(uid) + ",\"file_suffix\":" + quoted(suffix) +
         ",\"patient_information\":" + patientInformation + "}";
}

std::string fileSuffix(const std::string &name) {
  // The suffix starts at the last dot, and a name without a dot gives "". Characters after the dot
  // other than letters, digits, '-' and '_' become '_', so "scan.d c" gives ".d_c".
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string suffix = name.substr(dot, kSuffixMax);
  for (size_t i = 1; i < suffix.size(); ++i) {
    const char c = suffix[i];
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!safe) suffix[i] = '_';
  }
  return suffix;
}

std::string patientInformationLine(const std::string &text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  // The result is "" unless the whole text is strict JSON whose first non-blank character is '{'.
  // Blank ends are trimmed before flattening.
  if (start == std::string::npos || text[start] != '{' || text.size() > static_cast<size_t>(INT_MAX) ||
      !jsonIsStrict(text.data(), static_cast<int>(text.size())))
    return "";
  const size_t end = text.find_last_not_of(" \t\r\n");
  return oneLine(text.substr(start, end - start + 1));
}

std::string dateOfBirth(const std::string &born) {
  // A 10-character value comes back unchanged. So does one that does not split into exactly three
  // dash-separated pieces.
  if (born.size() == 10) return born;
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dash = born.find('-', start);
    pieces.push_back(born.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (pieces.size() != 3) return born;
  // The numbers at the start of the pieces, held within what two digits
  // and a sign can say about a month or a day.
  auto number = [](const std::string &piece) {
    long n = strtol(piece.c_str(), nullptr, 10);
    return static_cast<int>(n < -99 ? -99 : n > 999 ? 999 : n);
  };
  // Sixteen bytes beyond the year hold two dashes, two clamped numbers of at most three characters
  // each, and the terminator. "1980-3-7" becomes "1980-03-07", and an empty month reads as 0,
  // giving "00".
  std::string out(pieces[0].size() + 16, '\0');
  const int n = snprintf(&out[0], out.size(), "%s-%02d-%02d", pieces[0].c_str(), number(pieces[1]), number(pieces[2]));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string pictureSetInfo(const KeyValues<char> &kst, const std::string &studyUid, time_t now) {
  static char none[] = "";
  auto value = [&](const char *key) { return asUtf8(kst.get(key, none)); };
  const std::string lastName = value("lastname");
  if (lastName.empty()) return "";

  // ID is a time in seconds since 1970; anything else stands for now.
  const char *id = kst.get("ID", none);
  time_t when = now;
  // Only an all-digit ID of at most 12 digits is used as the time; "abc" falls back to now. If
  // localtime_r fails, the date stays "".
  if (*id && strspn(id, "0123456789") == strlen(id) && strlen(id) <= 12) when = static_cast<time_t>(strtoll(id, nullptr, 10));
  struct tm local;
  char date[64] = "";
  if (localtime_r(&when, &local)) strftime(date, sizeof date, "%Y-%m-%d-%H-%M-%S", &local);

  const std::pair<const char *, std::string> members[] = {
      {"acquisition_date", date},
      {"study_instance_uid", studyUid},
      {"patient_id", value("patientid")},
      {"patient_name", lastName},
      {"patient_dob", dateOfBirth(value("born"))},
      {"other_names", value("firstname")},
      {"performing_physician", value("surgeon")},
      {"study_description", value("procedure")},
  };
  std::string out = "{\n";
  const size_t n = sizeof members / sizeof *members;
  for (size_t i = 0; i < n; ++i)
    out += "\"" + std::string(members[i].first) + "\": " + quoted(members[i].second) + (i + 1 < n ? ",\n" : "\n");
  return out + "}\n";
}
