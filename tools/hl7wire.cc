/*
 * Builds and stores HL7 v2 messages for the report tools. It reads a message's encoding characters
 * and makes timestamps and control ids. It writes the MSH, PID and OBR segments from a DICOM data
 * set and saves a finished message under a file name not yet taken. resultHeader takes its time
 * from timestamp and its id from controlId, and it escapes each value with kEncoding.
 */
#include "tools/hl7wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "core/dicom/hl7escape.h"
#include "core/dicom/safename.h"
#include "core/base/text.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "platform/paths.h"

namespace hl7wire {

namespace {

constexpr int kNameTries = 1000;

std::string valueOf(DcmItem *dataset, const DcmTagKey &key) {
  OFString value;
  // A null data set or an absent or unreadable tag gives "", so the segment keeps an empty field.
  if (!dataset || dataset->findAndGetOFStringArray(key, value).bad()) return "";
  return value.c_str();
}

}  // namespace

bool readEncoding(const std::string &message, std::string *encoding) {
  // Eight characters is the minimum: "MSH|" and the four encoding characters.
  if (message.size() < 8 || message.compare(0, 4, "MSH|") != 0) return false;
  const std::string e = message.substr(4, 4);
  for (size_t i = 0; i < e.size(); ++i) {
    // Each character must be printable and not a space. find returning an earlier index rejects
    // repeats: in "^~^&", at i=2 find gives 0.
    if (e[i] < 0x21 || e[i] > 0x7e || e[i] == '|' || e.find(e[i]) != i) return false;
  }
  *encoding = e;
  return true;
}

std::string timestamp() {
  char text[16];
  return formatTimestamp(0, text, sizeof text);
}

std::string controlId() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char text[48];
  // The id is seconds, then milliseconds padded to three digits, then the process id. For 12 s, 5
  // ms and pid 77 it reads "1200577".
  snprintf(text, sizeof text, "%lld%03ld%d", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000,
           static_cast<int>(getpid()));
  return text;
}

std::string resultHeader(DcmItem *dataset, const std::string &service) {
  auto v = [&](const DcmTagKey &key) { return hl7Escape(valueOf(dataset, key), kEncoding); };
  // A person name's components (of its first, alphabetic group) stay the
  // name's components.
  std::string name = valueOf(dataset, DCM_PatientName);
  name = hl7EscapeComponents(name.substr(0, name.find('=')), kEncoding);
  const std::string now = timestamp();
  std::string out = "MSH|" + std::string(kEncoding) + "|CalvixSkyvar|ZorvikVezarav|||" + now + "||ORU^R01|" +
                    controlId() + "|P|2.3\r";
  out += "PID|1||" + v(DCM_PatientID) + "||" + name + "||" + v(DCM_PatientBirthDate) + "|" + v(DCM_PatientSex) + "\r";
  // The date and time are joined as found, so either alone is used when the other is missing; the
  // current time is used only when both are missing.
  std::string when = valueOf(dataset, DCM_StudyDate) + valueOf(dataset, DCM_StudyTime);
  if (when.empty()) when = now;
  out += "OBR|1|" + v(DCM_AccessionNumber) + "|" + v(DCM_StudyInstanceUID) + "|" + service + "|||" +
         hl7Escape(when, kEncoding) + "\r";
  return out;
}

std::string writeMessage(const std::string &dir, const std::string &value, const std::string &suffix,
                         const std::string &message, std::string *problem) {
  std::string stem = safeFileName(value);
  if (stem.empty()) stem = "message";
  std::string name;
  const int rc = platform::writeNewFileUnderFreeName(
      dir.c_str(), kNameTries,
      [&](unsigned n) { return n == 0 ? stem + suffix : stem + "." + std::to_string(n) + suffix; }, message.data(),
      message.size(), &name);
  if (rc == 0) return platform::joinPath(dir.c_str(), name.c_str());
  // EEXIST means every name offered was taken; other errors give their system text. problem may be
  // null.
  if (problem) *problem = rc == EEXIST ? "no free file name" : strerror(rc);
  return "";
}

}  // namespace hl7wire
