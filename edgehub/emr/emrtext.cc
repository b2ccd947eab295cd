/*
 * Turns one study of the cloud's JSON into an EmrStudy and builds from it the HL7 result message
 * of each interface type, or JSON share metadata. readEmrStudy reads each member as text through
 * member, normalizes the study time and birth date, takes the study key and viewer link from the
 * PDF permalink and splits the referring composite into names. buildEmrMessage escapes every value
 * with the type's encoding characters from emrEncoding and assembles that type's segments, looking
 * up provider and test codes for some types. Problems come back as texts ending in a newline, or
 * as false.
 */
#include "edgehub/emr/emrtext.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "core/dicom/hl7escape.h"
#include "core/dicom/safename.h"
#include "core/base/strings.h"
#include "core/base/text.h"
#include "edgehub/emr/emrcodes.h"
#include "edgehub/service/options.h"

namespace {

// "/permalinks" locates the study key; "/permalinks/" marks where the viewer link's path begins.
constexpr const char kPermalinks[] = "/permalinks";
constexpr const char kPermalinksPath[] = "/permalinks/";
// "/permalinks" and the 20 characters from its beginning to the study key;
// the last 4 characters (".pdf") are no part of it.
constexpr size_t kKeyOffset = 20;
constexpr size_t kKeyTail = 4;

// The encoding characters written into MSH after the field separator, one set per type from
// emrEncoding; the first character of each is what Hl7::words joins components with.
constexpr const char kEncodingStandard[] = "^~\\&";
constexpr const char kEncodingDollar[] = "^~\\$";
constexpr const char kEncodingShort[] = "^~$";

// A first vsnprintf measures the output, a second writes into a buffer one byte longer for the
// terminator, which is then dropped; the argument list is restarted between them. An empty result
// or a formatting error gives "".
__attribute__((format(printf, 1, 2))) std::string format(const char *form, ...) {
  va_list args;
  va_start(args, form);
  const int n = vsnprintf(nullptr, 0, form, args);
  va_end(args);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(args, form);
  vsnprintf(&out[0], out.size(), form, args);
  va_end(args);
  out.resize(static_cast<size_t>(n));
  return out;
}

// strtod must read the whole text to a finite value that starts with a digit or '-': "12", "-3.5"
// and "1e3" pass; "+1", ".5", "inf" and "12 " do not.
bool isNumber(const char *text) {
  if (!*text) return false;
  char *end = nullptr;
  const double value = strtod(text, &end);
  return *end == 0 && std::isfinite(value) && (isdigit(static_cast<unsigned char>(*text)) || *text == '-');
}

// A member's value as text: a string decoded, a number as written, null and
// absence as "". false when it is present but none of these.
bool member(JsonDocument *doc, int parent, const char *key, std::string *out) {
  // A missing parent object or member gives "" and true, as does "null"; true, false, an object or
  // an undecodable string give false, which makes readEmrStudy reject the study.
  out->clear();
  if (parent < 0) return true;
  const int v = jsonFindValue(doc, parent, key, 0);
  if (v < 0) return jsonArraySize(doc, parent, key, 0) == 0;  // absent, or no array
  const JsonToken &t = doc->tokens[v];
  if (t.type == kJsonString) {
    const char *decoded = jsonGetDecodedString(doc, parent, key, 0);
    if (!decoded) return false;
    *out = decoded;
    return true;
  }
  if (t.type != kJsonPrimitive) return false;
  const char *text = jsonGetString(doc, parent, key, 0);
  if (strcmp(text, "null") == 0) return true;
  if (!isNumber(text)) return false;
  *out = text;
  return true;
}

// The object value of a member, or -1.
int objectOf(JsonDocument *doc, int parent, const char *key) {
  const int v = jsonFindValue(doc, parent, key, 0);
  // An absent member or one that is no object gives -1, which member then treats as a missing
  // parent.
  return v >= 0 && doc->tokens[v].type == kJsonObject ? v : -1;
}

bool allDigits(const std::string &text) {
  // An optional leading '-' then at least one digit: "-" alone and "12a" fail. The text must not
  // be empty.
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

bool digitsAt(const std::string &text, std::initializer_list<size_t> positions) {
  for (size_t p : positions)
    if (p >= text.size() || !isdigit(static_cast<unsigned char>(text[p]))) return false;
  return true;
}

// Up to n bytes of text from start, never splitting a UTF-8 character.
std::string utf8Part(const std::string &text, size_t start, size_t n) {
  // A continuation byte has the form 10xxxxxx. start moves forward past them and end moves back
  // until the byte at end begins a character, so fewer than n bytes may come back: with a two-byte
  // character at bytes 7 and 8, utf8Part(text, 0, 8) returns 7 bytes.
  auto continuation = [&](size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  if (start >= text.size()) return "";
  size_t end = std::min(text.size(), start + n);
  while (start < end && continuation(start)) ++start;
  while (end > start && continuation(end)) --end;
  return text.substr(start, end - start);
}

bool equalNoCase(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// A key that can stand in the Report-Export lists ('|'), the report
// message's key list ('~') and one line.
bool usableKey(const std::string &key) {
  if (!isValidUtf8(key.c_str())) return false;  // the cut split a character
  for (char c : key) {
    const unsigned char u = static_cast<unsigned char>(c);
    // '|' separates Report-Export list entries and '~' the report message's keys, so either in a
    // key would split it.
    if (c == '|' || c == '~' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Escapers of one message.
struct Hl7 {
  const char *encoding;
  std::string operator()(const std::string &value) const { return hl7Escape(value, encoding); }
  std::string components(const std::string &value) const { return hl7EscapeComponents(value, encoding); }
  // The words of a text joined as components.
  std::string words(const std::string &value) const {
    const std::vector<std::string> words = splitString(value, ' ');
    std::string out;
    // Each word is escaped on its own, then joined with the component character: with "^~\\&", "A
    // B" becomes "A^B".
    for (size_t i = 0; i < words.size(); ++i) out += (i ? std::string(1, encoding[0]) : "") + (*this)(words[i]);
    return out;
  }
};

// First and middle names are added only when present, so no empty trailing components appear.
std::string patientName(const EmrStudy &s, const Hl7 &e) {
  std::string out = e(s.last);
  if (!s.first.empty()) out += "^" + e(s.first);
  if (!s.middle.empty()) out += "^" + e(s.middle);
  return out;
}

// The provider code of the referring physician: (RFIRST, RMIDDLE, RLAST),
// then (RLAST, RMIDDLE, RFIRST), then, when asked, (RLAST, RFIRST, RMIDDLE).
std::string providerCode(const EmrStudy &s, bool third, std::string *name = nullptr) {
  // Each lookup may also fill *name; the first order that yields a code wins.
  std::string code = lookupProvider(s.rfirst, s.rmiddle, s.rlast, name);
  if (code.empty()) code = lookupProvider(s.rlast, s.rmiddle, s.rfirst, name);
  if (code.empty() && third) code = lookupProvider(s.rlast, s.rfirst, s.rmiddle, name);
  return code;
}

// Medent's and Meditouch's referring field; fallback when there is no code.
std::string codedReferring(const EmrStudy &s, const Hl7 &e, const std::string &fallback) {
  const std::string code = providerCode(s, false);
  if (code.empty()) return fallback;
  return format("%s^%s^%s", e(code).c_str(), e(s.rlast).c_str(), e(s.rfirst).c_str());
}

std::string ostiReferring(const EmrStudy &s, const Hl7 &e) {
  std::string name;
  const std::string code = providerCode(s, false, &name);
  if (code.empty()) return e.components(s.rtext);
  // The second component is the first name when the study's last name equals the looked-up name
  // (case ignored), else the last name; the third is the looked-up name as components.
  const std::string &second = equalNoCase(s.rlast, name.c_str()) ? s.rfirst : s.rlast;
  return format("%s^%s^%s", e(code).c_str(), e(second).c_str(), e.words(name).c_str());
}

// eClinical's referring field and service text.
void eClinicalCodes(const EmrStudy &s, const Hl7 &e, std::string *referring, std::string *service) {
  // flag records a provider match or a mapped test code; without one the service ends as
  // "ULT^ULTRASOUND".
  bool flag = false;
  const std::string code = providerCode(s, true);
  if (code.empty()) {
    *referring = e.components(s.rtext);
  } else if (equalNoCase(code, s.rlast.c_str()) || equalNoCase(code, s.rfirst.c_str())) {
    *referring = e.components(s.rtext);
    flag = true;
  } else {
    *referring = format("%s^%s^%s", e(code).c_str(), e(s.rlast).c_str(), e(s.rfirst).c_str());
  }

  const std::string &description = s.description;
  const size_t caret = description.find('^');
  *service = e.components(description);
  if (testCodeMapLoaded() && !description.empty()) {
    // Without '^' the whole description is looked up and, when it maps, becomes
    // "<test>^<description>"; with '^' only the part after the first '^' is checked, and the
    // service stays the description as components.
    if (caret == std::string::npos) {
      const std::string test = lookupTestCode(description);
      if (!test.empty()) {
        *service = format("%s^%s", e(test).c_str(), e(description).c_str());
        flag = true;
      }
    } else if (!flag && !lookupTestCode(description.substr(caret + 1)).empty()) {
      flag = true;
    }
  }
  // Example: a loaded map where "ABDOMEN" has a test code gives "<code>^ABDOMEN"; with no map, no
  // provider match and no mapped test, the fixed service is used.
  if (!flag || service->empty() || service->find('^') == std::string::npos) *service = "ULT^ULTRASOUND";
}

}  // namespace

double emrStudyTimestamp(JsonDocument *doc, int study) {
  const int v = jsonFindValue(doc, study, "uploaded_timestamp", 0);
  // A missing, non-primitive, non-numeric or non-positive uploaded_timestamp gives 0.
  if (v < 0 || doc->tokens[v].type != kJsonPrimitive) return 0;
  const char *text = jsonGetString(doc, study, "uploaded_timestamp", 0);
  if (!isNumber(text)) return 0;
  const double t = strtod(text, nullptr);
  return t > 0 ? t : 0;
}

void emrDateTimes(const std::string &sdt, std::string *dt, std::string *dashed) {
  // Only digits are picked: a value of another form stays whole (a cut
  // could split a UTF-8 character).
  if (sdt.size() <= 16 || !digitsAt(sdt, {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})) {
    *dt = *dashed = sdt;
    return;
  }
  const char *p = sdt.c_str();
  *dt = format("%.4s%.2s%.2s%.2s%.2s%.2s", p, p + 5, p + 8, p + 11, p + 14, p + 17);
  *dashed = format("%.4s-%.2s-%.2s-%.2s-%.2s-%.2s", p, p + 5, p + 8, p + 11, p + 14, p + 17);
}

std::string emrBirthDate(const std::string &dob) {
  // Year, month and day stand at fixed positions whatever separates them
  // ("1980-01-02", "1980/01/02", "1980.01.02"). A digit where a separator
  // stands means the compact form (YYYYMMDD...), which is kept as it is, as
  // is any value without digits at those positions.
  auto separator = [&](size_t i) { return !isdigit(static_cast<unsigned char>(dob[i])); };
  if (dob.size() <= 7 || !separator(4) || !separator(7) || !digitsAt(dob, {0, 1, 2, 3, 5, 6, 8, 9})) return dob;
  const char *p = dob.c_str();
  // Only the first ten characters count: "YYYY-MM-DD" and any time after it give "YYYYMMDD".
  return format("%.4s%.2s%.2s", p, p + 5, p + 8);
}

bool emrStudyKey(const std::string &permalink, std::string *key) {
  const size_t at = permalink.find(kPermalinks);
  if (at == std::string::npos || permalink.size() < kKeyTail) return false;
  // The key runs from 20 characters after where "/permalinks" begins to 4 before the end: with
  // "/permalinks" at index 30 of a 70-character permalink, it is the 16 characters from index 50.
  const size_t start = at + kKeyOffset;
  const size_t end = permalink.size() - kKeyTail;
  if (start >= end) return false;
  *key = permalink.substr(start, end - start);
  return true;
}

void emrCleanReferring(const std::string &composite, EmrStudy *s) {
  std::string text = composite;
  // A leading "DR." (any case) is dropped and the rest trimmed; rtext keeps this form, while the
  // name pieces lose every '.' and ','.
  if (strncasecmp(text.c_str(), "DR.", 3) == 0) text = trimmedString(text.substr(3));
  s->rtext = text;
  std::string plain;
  for (char c : text)
    if (c != '.' && c != ',') plain += c;
  std::vector<std::string> pieces = splitString(plain, '^');
  for (std::string &piece : pieces) piece = trimmedString(piece);
  // When every piece is empty or "DR", the final piece is taken as the last name.
  size_t last = pieces.size() - 1;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].empty() && !equalNoCase(pieces[i], "DR")) {
      last = i;
      break;
    }
  }
  s->rlast = pieces[last];
  s->rmiddle = last + 1 < pieces.size() ? pieces[last + 1] : "";
  // "LAST^MIDDLE^FIRST" fills all three; "LAST^FIRST" puts FIRST in rmiddle first and then moves
  // it to rfirst.
  if (last + 2 < pieces.size()) {
    s->rfirst = pieces[last + 2];
  } else {
    s->rfirst = s->rmiddle;
    s->rmiddle.clear();
  }
  // A title in the first-name slot, or an empty first name with a middle name, moves the middle
  // name up: "LAST^FIRST^MD" ends with rfirst "FIRST" and no middle.
  if (equalNoCase(s->rfirst, "MD") || equalNoCase(s->rfirst, "NP") || equalNoCase(s->rfirst, "FNP") ||
      (s->rfirst.empty() && !s->rmiddle.empty())) {
    s->rfirst = s->rmiddle;
    s->rmiddle.clear();
  }
}

const char *readEmrStudy(JsonDocument *doc, int study, bool numericId, const std::string &viewerBase, EmrStudy *s) {
  *s = EmrStudy();
  const int links = objectOf(doc, study, "links");
  const int patient = objectOf(doc, study, "patient");
  const int referring = objectOf(doc, study, "referring_physician");
  std::string sdt, dob, permalink, composite;
  struct Field {
    int parent;
    const char *key;
    std::string *out;
  };
  const Field fields[] = {
      {study, "study_datetime", &sdt},           {study, "patient_dob", &dob},
      {study, "description", &s->description},   {study, "patient_id", &s->patientId},
      {study, "id", &s->id},                     {links, "permalink_pdf", &permalink},
      {study, "accession_number", &s->accession}, {patient, "first_name", &s->first},
      {patient, "last_name", &s->last},          {patient, "middle_name", &s->middle},
      {patient, "patient_sex", &s->sex},         {referring, "last_name", &s->rlast},
      {referring, "first_name", &s->rfirst},     {referring, "middle_name", &s->rmiddle},
      {referring, "composite", &composite},
  };
  for (const Field &f : fields)
    if (!member(doc, f.parent, f.key, f.out)) return "study has a malformed member\n";
  // With numericId the id must be digits, with an optional leading '-'.
  if (s->id.empty() || (numericId && !allDigits(s->id))) return "study has no usable id\n";

  // Dates are derived before the permalink tests, so a later error return still leaves dt and dob
  // filled.
  emrDateTimes(sdt, &s->dt, &s->dashedDt);
  s->dob = emrBirthDate(dob);
  if (permalink.empty()) return "permalink_pdf is NULL\n";
  const size_t path = permalink.find(kPermalinksPath);
  if (path == std::string::npos) return "permalink_pdf has no /permalinks/ in the URL\n";
  if (!emrStudyKey(permalink, &s->key)) return "permalink_pdf is too short to hold a study key\n";
  if (!usableKey(s->key)) return "permalink_pdf gives no usable study key\n";
  // The viewer link is the configured base plus the permalink from "/permalinks/" onward; the
  // permalink's own scheme and host are dropped.
  s->link = viewerBase + permalink.substr(path);
  if (s->last.empty()) return "Patient last_name is NULL\n";
  // rtext starts as the raw composite; emrCleanReferring replaces it and the referring object's
  // names whenever a composite is given.
  s->rtext = composite;
  if (!composite.empty()) emrCleanReferring(composite, s);
  return nullptr;
}

// The types buildEmrMessage can build; null for any other makes it return false.
const char *emrTypeName(int type) {
  switch (type) {
    case kInterfaceCentricity: return "Centricity";
    case kInterfaceBrinmoor:
    case kInterfaceBrinmoorLetter: return "Brinmoor";
    case kInterfaceMeditouch: return "Meditouch";
    case kInterfaceMedent: return "Medent";
    case kInterfaceOsti: return "OSTI";
    case kInterfaceSevocity: return "Sevocity";
    case kInterfaceAllscripts: return "Allscripts";
    case kInterfaceEClinical: return "eClinical";
    default: return nullptr;
  }
}

const char *emrEncoding(int type) {
  switch (type) {
    case kInterfaceSevocity:
    case kInterfaceAllscripts: return kEncodingDollar;
    case kInterfaceEClinical: return kEncodingShort;
    default: return kEncodingStandard;
  }
}

bool buildEmrMessage(int type, const EmrStudy &s, const EmrMessageSettings &set, EmrMessage *out) {
  if (!emrTypeName(type)) return false;
  const char *enc = emrEncoding(type);
  const Hl7 e{enc};
  // Each study value is escaped before it goes between separators; rtext is escaped as components,
  // so its '^' parts stay components.
  const std::string dt = e(s.dt), id = e(s.id), pid = e(s.patientId), dob = e(s.dob), sex = e(s.sex);
  const std::string last = e(s.last), first = e(s.first), middle = e(s.middle), link = e(s.link);
  const std::string accession = e(s.accession), rtext = e.components(s.rtext);
  const char *l = last.c_str(), *f = first.c_str(), *m = middle.c_str();
  std::string &t = out->text;
  t.clear();
  // The default name comes from the study id; Centricity and the Brinmoor types replace it with
  // one from set.uniq.
  out->fileName = format("%s.hl7", safeFileName(s.id).c_str());

  // Segments shared by several types: the Brinmoor MSH, PID and OBR, the empty PV1, and Sevocity's
  // PID and OBX.
  const std::string brinmoorMsh =
      format("MSH|%s|RAD|Calvix Skyvar|Calvix||%s||ORU^R01|%s|P|2.3|NE|\n", enc, dt.c_str(), id.c_str());
  const std::string brinmoorPid =
      format("PID|1|%s|||%s^%s^%s||%s|%s|||||||||||\n", pid.c_str(), l, f, m, dob.c_str(), sex.c_str());
  const std::string visit = "PV1|1|U||||||||||||||||||||||||||||||||||||||||||||||||||\n";
  const std::string brinmoorObr =
      format("OBR|1|%s||ULT^ULTRASOUND|||%s|||||||||||||||||||||||\n", accession.c_str(), dt.c_str());
  const std::string sevocityPid = format("PID||%s|%s||%s^%s^%s||||||||||||||||||||||\n", pid.c_str(), pid.c_str(), l, f, m);
  const std::string sevocityObx = format("OBX|1|RP|URL||%s||||||F|||||||||||||||||||||||||||||\n", link.c_str());

  switch (type) {
    case kInterfaceCentricity:
      t = format("MSH|%s|CalvixSkyvar|ZorvikVezarav|||%s||MDM^T02|%s|P|2.3.1|||AL|\n", enc, dt.c_str(),
                 e(set.uniq).c_str());
      t += format("EVN|MDM^T02|%s|\n", dt.c_str());
      t += format("PID|1||%s||%s||%s|F|||||||||||\n", pid.c_str(), patientName(s, e).c_str(), dob.c_str());
      t += visit;
      t += format("TXA|1|DI|TX|%s|%s||||||||||||AU|||||\n", dt.c_str(), rtext.c_str());
      t += format("OBX|1|ST|IMAGE_REF||%s|||||||||%s|\n", link.c_str(), dt.c_str());
      out->fileName = format("%s.ht", safeFileName(set.uniq).c_str());
      break;
    case kInterfaceBrinmoor:
    case kInterfaceBrinmoorLetter:
      t = brinmoorMsh + brinmoorPid + visit + brinmoorObr;
      t += format("OBX|1||IMAGE_REF||%s|||||||||\n", link.c_str());
      out->fileName = format("%s.hl7", safeFileName(set.uniq).c_str());
      break;
    case kInterfaceMedent: {
      const std::string referring = codedReferring(s, e, rtext);
      t = brinmoorMsh + format("EVN|ORU^R01|%s|\n", dt.c_str()) + brinmoorPid;
      t += format("PV1|1||||||%s|%s|||||||||||\n", referring.c_str(), referring.c_str());
      t += brinmoorObr + format("OBX|1||IMAGE_REF||%s|||||||||\n", link.c_str());
      break;
    }
    case kInterfaceMeditouch: {
      // Falls back to the configured ordering provider, as components, when no provider code is
      // found.
      const std::string ordering = codedReferring(s, e, e.components(set.orderingProvider));
      t = format("MSH|%s|CalvixSkyvar|ZorvikVezarav||%s|%s||ORU^R01|%s|P|2.3\n", enc, e(set.account).c_str(),
                 dt.c_str(), id.c_str());
      t += format("PID|1|%s|%s|%s|%s^%s^%s||%s|%s||||||||||||\n", pid.c_str(), pid.c_str(), pid.c_str(), l, f, m,
                  dob.c_str(), sex.c_str());
      t += format("OBR|1|%s||ULT^ULTRASOUND|||%s|||||||%s||%s||||||%s|||F\n", accession.c_str(), dt.c_str(),
                  dt.c_str(), ordering.c_str(), dt.c_str());
      t += format("OBX|1|TX|Image^Ref^1||%s||||||F|%s||%s|01\n", link.c_str(), dt.c_str(), dt.c_str());
      break;
    }
    case kInterfaceOsti:
      t = format("MSH|%s||Calvix Skyvar|CALVIX|", enc) + e(set.facility) +
          format("|%s||ORU^R01|%s|P|2.3\n", dt.c_str(), id.c_str());
      t += format("PID|1|%s|%s||%s^%s^%s||%s|%s|||||||||||\n", pid.c_str(), pid.c_str(), l, f, m, dob.c_str(),
                  sex.c_str());
      t += format("PV1|||O||||%s|||||\n", ostiReferring(s, e).c_str());
      t += brinmoorObr + format("ZID||%s|0|\n", link.c_str());
      break;
    case kInterfaceSevocity:
      t = format("MSH|%s|CALVIX|||%s|%s||ORU^R01|%s||2.3||||\n", enc, e(set.deviceName).c_str(), dt.c_str(),
                 id.c_str());
      t += sevocityPid;
      t += format("OBR|1|||DICOM^DICOM||||||||||||%s|||||||||||||||||||||||||||\n", rtext.c_str());
      t += sevocityObx;
      break;
    case kInterfaceAllscripts:
      t = format("MSH|%s|CALVIX||||||ORU^R01|%s||2.3||||\n", enc, id.c_str());
      t += sevocityPid + visit + "ORC|CN||||||||||||||||||\n";
      t += format("OBR|1|||DICOM^DICOM||||||||||||^%s^%s^%s^^^^N|||||||||||||||||||||||||||\n", e(s.rlast).c_str(),
                  e(s.rfirst).c_str(), e(s.rmiddle).c_str());
      t += sevocityObx;
      break;
    case kInterfaceEClinical: {
      std::string referring, service;
      eClinicalCodes(s, e, &referring, &service);
      // The order number is the accession, or the study id when there is none.
      const std::string ordno = e(s.accession.empty() ? s.id : s.accession);
      t = format("MSH|%s|CALVIX|Calvix Skyvar|RAD||%s||ORU^R01|%s|P|2.3\n", enc, dt.c_str(), id.c_str());
      t += format("PID|1||%s|%s|%s^%s^%s||%s|%s|||||||||||\n", pid.c_str(), pid.c_str(), l, f, m, dob.c_str(),
                  sex.c_str());
      t += format("PV1|1||||||%s|%s|||||||||||\n", referring.c_str(), referring.c_str());
      t += format("OBR|1|%s|%s|", ordno.c_str(), ordno.c_str()) + service +
           format("|||%s||%s|||||||%s||||||%s|||F||||\n", dt.c_str(), link.c_str(), referring.c_str(), dt.c_str());
      t += format("OBX||IMAGE_REF|||%s||||||F|||\n", link.c_str());
      break;
    }
  }
  return true;
}

std::string emrShareMetadata(const EmrStudy &s, bool withShare) {
  // From a dt of "YYYYMMDDhhmmss", date is "YYYYMMDD" and time "hhmmss"; a shorter dt gives
  // shorter or empty parts.
  const std::string date = utf8Part(s.dt, 0, 8);
  const std::string time = utf8Part(s.dt, 8, 6);
  std::string pname = s.last;
  if (!s.first.empty()) pname += "^" + s.first;
  if (!s.middle.empty()) pname += "^" + s.middle;
  const std::pair<const char *, std::string> members[] = {
      {"acquisition_date", s.dashedDt}, {"study_date", date},        {"study_time", time},
      {"patient_name", pname},          {"patient_id", s.patientId}, {"patient_dob", s.dob},
      {"referring_physician", s.rtext}, {"study_instance_uid", s.key}, {"accession_number", s.accession},
      {"sop_instance_uid", "ADD_SOP_HERE"}, {"share", "true"},
  };
  // withShare adds the last two members, the sop_instance_uid placeholder and "share": "true";
  // otherwise only the first 9 are written.
  const size_t count = withShare ? 11 : 9;
  std::string out = "{\n";
  for (size_t i = 0; i < count; ++i) {
    // Every value goes through jsonEscape; the last member written gets no comma.
    out += format("\"%s\": \"%s\"", members[i].first, jsonEscape(members[i].second.c_str()));
    out += i + 1 < count ? ",\n" : "\n";
  }
  return out + "}\n";
}
