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
#include "edgehub/road/settingdirs.h"

namespace {

// Overlapping passes would write the same files and move timeSince.txt out
// of order: one pass writes at a time.
std::mutex passLock;

enum class Outcome { kDone, kSkipped, kHeld, kStop };

// The studies written while their stamp lay beyond the limit (studiesAhead.txt).
class StudiesAhead {
 public:
  // The record as stored, less what no query from start returns: a study
  // counts only when it is later than the start. A line that is no stamp
  // and key, and lines beyond the bound, are dropped.
  StudiesAhead(const char *dataDir, double start) : dataDir(dataDir) {
    char *text = ReadTxt(dataDir, datadir::kStudiesAhead);
    if (isEmpty(text)) return;
    bool dropped = false;
    for (const char *line = text; *line;) {
      const char *end = strchr(line, '\n');
      if (!end) end = line + strlen(line);
      const std::string entry(line, end);
      line = *end ? end + 1 : end;
      const size_t bar = entry.find('|');
      char *stampEnd = nullptr;
      const double uploaded = bar == std::string::npos ? 0 : strtod(entry.c_str(), &stampEnd);
      const std::string key = bar == std::string::npos ? "" : entry.substr(bar + 1);
      const bool valid = bar != std::string::npos && stampEnd == entry.c_str() + bar && std::isfinite(uploaded) &&
                         keyFits(key) && entries.size() < kStudiesAheadMax;
      if (valid && uploaded > start) entries.push_back({uploaded, key});
      else dropped = dropped || !entry.empty();
    }
    free(text);
    if (dropped) save();
  }

  bool holds(const std::string &key, double uploaded) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry &e) { return e.uploaded == uploaded && e.key == key; });
  }

  bool hasRoomFor(const std::string &key) const { return entries.size() < kStudiesAheadMax && keyFits(key); }

  // A record that cannot be written is reported on standard error, as
  // timeSince.txt is; the study is then written again by the next pass.
  void add(const std::string &key, double uploaded) {
    entries.push_back({uploaded, key});
    save();
  }

 private:
  struct Entry {
    double uploaded;
    std::string key;
  };

  // A key of one line and without the separator, as the study reader
  // gives them.
  static bool keyFits(const std::string &key) {
    if (key.empty() || key.size() > kStudiesAheadKeyMax) return false;
    return std::none_of(key.begin(), key.end(),
                        [](char c) { return c == '|' || static_cast<unsigned char>(c) < 0x20; });
  }

  void save() const {
    if (entries.empty()) {
      deleteFile(dataDir, datadir::kStudiesAhead);
      return;
    }
    std::string text;
    for (const Entry &e : entries) text += formatTimeSince(e.uploaded) + "|" + e.key + "\n";
    if (!writeTxt(dataDir, datadir::kStudiesAhead, text.c_str()))
      fprintf(stderr, "writeEmrMessages: cannot write %s/%s\n", dataDir, datadir::kStudiesAhead);
  }

  const char *dataDir;
  std::vector<Entry> entries;
};

// How many studies the last pass held back for want of room in the record:
// the cloud hears of them when that number changes.
size_t heldReported = 0;

struct Pass {
  const EdgeConfig &config;
  const EdgeState &state;
  int type;
  EmrSettings settings;
  double limit;  // the latest time timeSince.txt may hold in this pass
  StudiesAhead *ahead;
  size_t held = 0;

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
    // The EMR account owns the folder that holds the output directory: it
    // is opened without a link on the way, and the message and the report
    // conversion write through its descriptor. One reached through a link
    // holds the pass (the cloud heard of it once), as a failed write does.
    const SettingDirectory out(config, state, dir);
    if (out.refused()) return Outcome::kStop;
    const bool written =
        state.pdfToHl7Only ||
        (out.usable() && writeTxt(out.pinned().c_str(), message.fileName.c_str(), message.text.c_str()));
    if (state.verbose)
      fprintf(stderr, "Writing '%s' to %s / %s;  success=%d\n", message.text.c_str(), dir, message.fileName.c_str(),
              written ? 1 : 0);
    if (!written) {
      log(std::string(typeName) + " Skyvar:  HL7 Message could not be written to " + dir + " / " + message.fileName);
      return Outcome::kStop;
    }
    runReportwire(config, state, s.key, message.text, out.pinned());
    log(std::string(typeName) + " Skyvar:  HL7 Message written to " + dir + " / " + message.fileName + " : " +
        message.text);
    if (type == kInterfaceOsti && !state.pdfToHl7Only && !pushEmrMessage(config, state, settings, message.fileName))
      return Outcome::kStop;
    return Outcome::kDone;
  }

  // A study stamped beyond the limit is written only when the record can
  // take it, and once.
  Outcome handle(JsonDocument *doc, int object, bool numericId, double uploaded) {
    EmrStudy s;
    if (const char *skip = readEmrStudy(doc, object, numericId, settings.viewerBase, &s)) {
      verbose(skip);
      return Outcome::kSkipped;
    }
    if (type == kInterfaceScheduling) return Outcome::kDone;
    if (ahead->holds(s.key, uploaded)) {
      verbose("study written before, while stamped later than the current time\n");
      return Outcome::kDone;
    }
    const bool beyond = uploaded > limit;
    if (beyond && !ahead->hasRoomFor(s.key)) {
      ++held;
      return Outcome::kHeld;
    }
    const Outcome outcome = type == kInterfaceReportExport ? writeStudyFiles(s) : writeMessage(s);
    if (outcome == Outcome::kDone && beyond) ahead->add(s.key, uploaded);
    return outcome;
  }

  void reportHeld() const {
    if (held != 0 && held != heldReported) {
      char text[400];
      snprintf(text, sizeof text,
               "EMR Skyvar:  %zu of the studies stamped later than the current time and %.0f s are not written "
               "yet: the record of such studies written holds at most %zu, with keys of at most %zu bytes; each is "
               "written once its stamp comes within %.0f s of the current time",
               held, kTimeSinceSkewSeconds, kStudiesAheadMax, kStudiesAheadKeyMax, kTimeSinceSkewSeconds);
      log(text);
    }
    heldReported = held;
  }

  // timeSince.txt never moves back (a pass that started from an older
  // point leaves a newer one as it is), nor past the current time and the
  // clock's allowance.
  void advance(double t) const {
    if (t > limit) {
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

  const double limit = timeSinceLimit();
  Pass pass{config, state, type, EmrSettings(), limit, nullptr};
  if (!loadEmrSettings(config.dataDir, &pass.settings)) return;

  // A pass that began before another moved timeSince.txt starts where that
  // one ended; a time beyond the limit is no point to start from.
  const char *stored = readSmallTxt(config.dataDir, datadir::kTimeSince, 1);
  const double storedTime = isEmpty(stored) ? 0 : strtod(stored, nullptr);
  if (storedTime <= limit) start = std::max(start, storedTime);
  StudiesAhead ahead(config.dataDir, start);
  pass.ahead = &ahead;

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
      if (pass.handle(&doc, studies[i].object, numericId, uploaded) == Outcome::kStop) return;
    pass.advance(uploaded);
  }
  pass.reportHeld();
  cleanHl7Cache(config, config.hl7CacheDir);
}

double timeSinceLimit() { return static_cast<double>(time(nullptr)) + kTimeSinceSkewSeconds; }
