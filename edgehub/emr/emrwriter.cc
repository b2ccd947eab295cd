#include "edgehub/emr/emrwriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/json.h"
#include "core/crypto/protect.h"
#include "core/base/random.h"
#include "core/dicom/safename.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/emr/emrcodes.h"
#include "edgehub/emr/emrpush.h"
#include "edgehub/emr/emrreport.h"
#include "edgehub/emr/emrsettings.h"
#include "edgehub/emr/emrtext.h"

namespace {

// Overlapping passes would write the same files and move timeSince.txt out
// of order: one pass writes at a time.
std::mutex passLock;

enum class Outcome { kDone, kSkipped, kStop };

struct Pass {
  const EdgeConfig &config;
  const EdgeState &state;
  int type;
  EmrSettings settings;

  void log(const std::string &text) const { sendLog(config.dataDir, text.c_str(), state.verbose, state.quiet); }
  void verbose(const char *text) const {
    if (state.verbose) fputs(text, stderr);
  }

  // The short-code map by the reload rule: Meditouch, Medent and OSTI read
  // the three-field layout; eClinical the five-field, then the three-field,
  // then the seven-field one, each only after a wrong field count.
  void refreshCodeMaps() const {
    const time_t now = time(nullptr);
    const char *shortFile = config.emrMap1;
    if (codeMapDue(shortFile, shortCodeLoadTime(), now)) {
      const bool eClinical = type == kInterfaceEClinical;
      int result = loadCodeFile(shortFile, eClinical ? kCodeLayoutFive : kCodeLayoutThree);
      if (eClinical && result == kCodeFileWrongFields) result = loadCodeFile(shortFile, kCodeLayoutThree);
      if (eClinical && result == kCodeFileWrongFields) result = loadCodeFile(shortFile, kCodeLayoutSeven);
      char text[400];
      if (result == kCodeFileMissing) {
        snprintf(text, sizeof text, "Missing shortCode File here:  %s", shortFile);
        log(text);
      } else if (result == kCodeFileWrongFields) {
        snprintf(text, sizeof text,
                 eClinical ? "shortCode File has wrong number of fields:  %s"
                           : "ShortCode File has wrong number of fields:  %s",
                 shortFile);
        log(text);
      }
    }
    if (type != kInterfaceEClinical) return;
    const char *testFile = config.emrMap2;
    if (!codeMapDue(testFile, testCodeLoadTime(), now)) return;
    const int result = loadTestCodeFile(testFile);
    char text[400];
    if (result == kCodeFileMissing) {
      snprintf(text, sizeof text, "Missing testCode File here:  %s", testFile);
      log(text);
    } else if (result == kCodeFileWrongFields) {
      snprintf(text, sizeof text, "testCode File has wrong number of fields:  %s", testFile);
      log(text);
    }
  }

  std::string uniqueName() const {
    unsigned random = 0;
    randomBytes(&random, sizeof random);
    char text[32];
    snprintf(text, sizeof text, "%u%u", static_cast<unsigned>(time(nullptr)), random);
    return text;
  }

  // Report-Export: the patient's study list, the study file, and with an
  // HL7 input directory the info, key and UID files, else the patient info.
  Outcome writeStudyFiles(const EmrStudy &s) const {
    const char *dir = config.hl7OutputDir;
    const std::string key = safeFileName(s.key);
    const std::string patient = safeFileName(s.patientId);
    bool ok = true;

    char name[600];
    snprintf(name, sizeof name, "%s.txt", patient.c_str());
    // The patient's study keys, "|" between them; a key already listed is
    // not added again.
    std::string list = s.key;
    bool listed = false;
    char *old = ReadTxt(dir, name);
    if (!isEmpty(old)) {
      Memory pool;
      int count = 0;
      char **pieces = splitText(trim(old), '|', &count, &pool);
      for (int i = 0; i < count; ++i) listed = listed || s.key == trim(pieces[i]);
      list = std::string(trim(old)) + "|" + s.key;
      free(old);
    }
    if (!listed) ok = writeTxt(dir, name, list.c_str()) && ok;

    char stamp[32];
    formatTimestamp(0, stamp, sizeof stamp);
    ok = writeTxt(dir, key.c_str(), stamp) && ok;

    if (!isEmpty(config.hl7InputDir)) {
      snprintf(name, sizeof name, "Info-%s.txt", key.c_str());
      ok = writeTxt(dir, name, emrShareMetadata(s, true).c_str()) && ok;
      snprintf(name, sizeof name, "%s-%s-1.txt", patient.c_str(),
               safeFileName(s.accession.empty() ? "DEF" : s.accession).c_str());
      ok = writeTxt(dir, name, s.key.c_str()) && ok;
      snprintf(name, sizeof name, "UID-%s.txt", key.c_str());
      ok = writeTxt(dir, name, s.key.c_str()) && ok;
    } else {
      snprintf(name, sizeof name, "%s.info", patient.c_str());
      ok = writeTxt(dir, name, emrShareMetadata(s, false).c_str()) && ok;
    }
    if (ok) return Outcome::kDone;
    log(std::string("Report-Export Skyvar:  study files could not be written to ") + dir + " for study " + s.key);
    return Outcome::kStop;
  }

  // The message of a type, its file, the report conversion, the cloud log,
  // and for OSTI the push.
  Outcome writeMessage(const EmrStudy &s) const {
    if (type == kInterfaceMeditouch || type == kInterfaceMedent || type == kInterfaceOsti ||
        type == kInterfaceEClinical)
      refreshCodeMaps();
    EmrMessageSettings set;
    set.facility = settings.facility;
    set.orderingProvider = settings.orderingProvider;
    if (type == kInterfaceMeditouch) set.account = unprotectText(readSmallTxt(config.dataDir, datadir::kAccount, 1));
    if (type == kInterfaceSevocity) set.deviceName = readSmallTxt(config.dataDir, datadir::kHostName, 1);
    set.uniq = uniqueName();
    EmrMessage message;
    if (!buildEmrMessage(type, s, set, &message)) return Outcome::kDone;

    const char *dir = config.hl7OutputDir;
    const char *typeName = emrTypeName(type);
    const bool written = state.pdfToHl7Only || writeTxt(dir, message.fileName.c_str(), message.text.c_str());
    if (state.verbose)
      fprintf(stderr, "Writing '%s' to %s / %s;  success=%d\n", message.text.c_str(), dir, message.fileName.c_str(),
              written ? 1 : 0);
    if (!written) {
      log(std::string(typeName) + " Skyvar:  HL7 Message could not be written to " + dir + " / " + message.fileName);
      return Outcome::kStop;
    }
    runReportwire(config, state, s.key, message.text);
    log(std::string(typeName) + " Skyvar:  HL7 Message written to " + dir + " / " + message.fileName + " : " +
        message.text);
    if (type == kInterfaceOsti && !state.pdfToHl7Only && !pushEmrMessage(config, state, settings, message.fileName))
      return Outcome::kStop;
    return Outcome::kDone;
  }

  Outcome handle(JsonDocument *doc, int object, bool numericId) const {
    EmrStudy s;
    if (const char *skip = readEmrStudy(doc, object, numericId, settings.viewerBase, &s)) {
      verbose(skip);
      return Outcome::kSkipped;
    }
    if (type == kInterfaceScheduling) return Outcome::kDone;
    if (type == kInterfaceReportExport) return writeStudyFiles(s);
    return writeMessage(s);
  }

  // timeSince.txt never moves back (a pass that started from an older
  // point leaves a newer one as it is), nor past the current time and the
  // clock's allowance.
  void advance(double t) const {
    if (t > timeSinceLimit()) {
      if (state.verbose) fprintf(stderr, "%f (timestamp) is later than the current time; timeSince.txt stays\n", t);
      return;
    }
    const char *old = readSmallTxt(config.dataDir, datadir::kTimeSince, 1);
    if (!isEmpty(old) && strtod(old, nullptr) >= t) return;
    if (!writeTxt(config.dataDir, datadir::kTimeSince, formatTimeSince(t).c_str()))
      fprintf(stderr, "writeEmrMessages: cannot write %s/%s\n", config.dataDir, datadir::kTimeSince);
  }
};

struct Candidate {
  double uploaded;
  int object;
};

}  // namespace

std::string formatTimeSince(double t) {
  char text[400];
  for (int decimals = 3; decimals <= 40; ++decimals) {
    snprintf(text, sizeof text, "%.*f", decimals, t);
    if (strtod(text, nullptr) == t) break;
  }
  return text;
}

void writeEmrMessages(const EdgeConfig &config, const EdgeState &state, int type, double start, const char *answer) {
  if (type == kInterfaceNone || type == kInterfaceDownlink || !answer) return;
  std::lock_guard<std::mutex> hold(passLock);

  JsonDocument doc(answer, static_cast<int>(strlen(answer)));
  if (!doc.ok()) {
    if (!state.quiet || state.verbose) fprintf(stderr, "Json received from getStudiesSince does not parse:  %s\n", answer);
    return;
  }
  const char *list = "Studies";
  bool numericId = false;
  int count = jsonArraySize(&doc, 0, list, 0);
  if (count == 0) {
    list = "studies";
    numericId = true;
    count = jsonArraySize(&doc, 0, list, 0);
  }
  if (state.verbose) fprintf(stderr, "getStudiesSince returned %d results\n", count);

  Pass pass{config, state, type, EmrSettings()};
  if (!loadEmrSettings(config.dataDir, &pass.settings)) return;

  // A pass that began before another moved timeSince.txt starts where that
  // one ended; a time beyond the limit is no point to start from.
  const char *stored = readSmallTxt(config.dataDir, datadir::kTimeSince, 1);
  const double storedTime = isEmpty(stored) ? 0 : strtod(stored, nullptr);
  if (storedTime <= timeSinceLimit()) start = std::max(start, storedTime);

  std::vector<Candidate> studies;
  for (int i = 1; i <= count; ++i) {
    const int object = jsonFindValue(&doc, 0, list, i);
    if (object < 0 || doc.tokens[object].type != kJsonObject) continue;
    const double uploaded = emrStudyTimestamp(&doc, object);
    if (uploaded == 0) {
      pass.verbose("uploaded_timestamp == NULL\n");
    } else if (uploaded <= start) {
      if (state.verbose) fprintf(stderr, "%f (timestamp) < %f (TimeSince)\n", uploaded, start);
    } else {
      studies.push_back({uploaded, object});
    }
  }
  std::stable_sort(studies.begin(), studies.end(),
                   [](const Candidate &a, const Candidate &b) { return a.uploaded < b.uploaded; });

  for (size_t i = 0; i < studies.size();) {
    const double uploaded = studies[i].uploaded;
    for (; i < studies.size() && studies[i].uploaded == uploaded; ++i)
      if (pass.handle(&doc, studies[i].object, numericId) == Outcome::kStop) return;
    pass.advance(uploaded);
  }
  cleanHl7Cache(config, config.hl7CacheDir);
}

double timeSinceLimit() { return static_cast<double>(time(nullptr)) + kTimeSinceSkewSeconds; }
