// The fixture of the EMR writer tests: a device data directory with the
// local cloud receiver answering the study query, an HL7 output directory,
// the HL7 cache, the EMR settings file, and the study list written as the
// cloud writes it. Messages are read back with python3-hl7 (hl7dump.py).
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cloudtest.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/emr/emrcodes.h"
#include "edgehub/emr/emrsettings.h"
#include "edgehub/emr/emrwriter.h"
#include "edgehub/service/options.h"
#include "platform/process.h"

namespace fs = std::filesystem;

// One study of the cloud's list; every text member as a JSON string.
struct StudySpec {
  std::string uploaded = "100.5";  // the number as written
  std::string id = "4711";
  bool numericId = false;
  std::string datetime = "2024-03-05T14:07:09Z";
  std::string dob = "1980-01-02";
  std::string description = "US Pelvis";
  std::string patientId = "P100";
  std::string accession = "ACC9";
  std::string permalink = "https://cloud.example/permalinks/ABCDEFGH/1.2.840.99.7.pdf";
  std::string first = "Mary", last = "Jones", middle = "Ann", sex = "F";
  std::string rfirst = "John", rlast = "Smith", rmiddle = "", composite = "DR. Smith^John^MD";
};

inline std::string jsonText(const std::string &s) { return std::string("\"") + jsonEscape(s.c_str()) + "\""; }

inline std::string studyJson(const StudySpec &s) {
  return "{\"uploaded_timestamp\":" + s.uploaded + ",\"id\":" + (s.numericId ? s.id : jsonText(s.id)) +
         ",\"study_datetime\":" + jsonText(s.datetime) + ",\"patient_dob\":" + jsonText(s.dob) +
         ",\"description\":" + jsonText(s.description) + ",\"patient_id\":" + jsonText(s.patientId) +
         ",\"accession_number\":" + jsonText(s.accession) + ",\"links\":{\"permalink_pdf\":" + jsonText(s.permalink) +
         "},\"patient\":{\"first_name\":" + jsonText(s.first) + ",\"last_name\":" + jsonText(s.last) +
         ",\"middle_name\":" + jsonText(s.middle) + ",\"patient_sex\":" + jsonText(s.sex) +
         "},\"referring_physician\":{\"first_name\":" + jsonText(s.rfirst) + ",\"last_name\":" + jsonText(s.rlast) +
         ",\"middle_name\":" + jsonText(s.rmiddle) + ",\"composite\":" + jsonText(s.composite) + "}}";
}

// The cloud's answer: "Studies" with string ids, "studies" with numbers.
inline std::string studiesAnswer(const std::vector<StudySpec> &studies, bool lowerCase = false) {
  std::string out = lowerCase ? "{\"studies\":[" : "{\"Studies\":[";
  for (size_t i = 0; i < studies.size(); ++i) out += (i ? "," : "") + studyJson(studies[i]);
  return out + "]}";
}

// A text as a receiver script writes it (one line).
inline std::string scriptText(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else out += static_cast<char>(c);
  }
  return out;
}

// A text as hl7dump.py shows it (Python's unicode_escape, ASCII only).
inline std::string pyShown(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else out += static_cast<char>(c);
  }
  return out;
}

// An HL7 file as python3-hl7 reads it; "refused" holds why it did not.
inline std::map<std::string, std::string> parseHl7(const std::string &path) {
  const std::string out = path + ".parsed";
  sh("/usr/bin/python3 '" + std::string(EDGE_SOURCE_DIR) + "/tests/hl7dump.py' '" + path + "' > '" + out +
     "' 2>&1");
  std::map<std::string, std::string> fields;
  std::istringstream in(getFile(out));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  fs::remove(out);
  return fields;
}

// The structure of a parsed message: segment count and each segment's
// field count.
inline std::map<std::string, std::string> structureOf(const std::map<std::string, std::string> &parsed) {
  std::map<std::string, std::string> out;
  for (const auto &[key, value] : parsed)
    if (key == "segments" || key.find(".fields") != std::string::npos) out[key] = value;
  return out;
}

// What Python's JSON reader makes of a JSON text: an expression over d
// ("" when the text is no JSON), worked in dir.
inline std::string pyJson(const std::string &dir, const std::string &json, const std::string &expression) {
  const std::string in = dir + "/py.json", out = dir + "/py.out";
  putFile(in, json);
  fs::remove(out);
  sh("/usr/bin/python3 -c " +
     platform::shellQuote("import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\nprint(" + expression +
                          ")") +
     " " + platform::shellQuote(in) + " > " + platform::shellQuote(out) + " 2>/dev/null");
  std::string text = getFile(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A file's modification time set seconds into the past.
inline void setFileAge(const std::string &path, time_t seconds) {
  struct utimbuf t;
  t.actime = t.modtime = time(nullptr) - seconds;
  utime(path.c_str(), &t);
}

class EmrTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    outDir = tmp / "hl7out";
    cacheDir = dataDir + "/HL7";
    fs::create_directories(outDir);
    fs::create_directories(cacheDir);
    copyBounded(config.dataDir, dataDir.c_str(), sizeof config.dataDir);
    copyBounded(config.hl7OutputDir, outDir.c_str(), sizeof config.hl7OutputDir);
    copyBounded(config.hl7CacheDir, cacheDir.c_str(), sizeof config.hl7CacheDir);
    copyBounded(config.processDir, EDGE_PROCESS_DIR, sizeof config.processDir);
    writeSettings("viewerBase=https://viewer.example\nfacility=FAC^1\norderingProvider=ORD1^Doe^Jane\n");
    resetCodeMaps();
  }
  void TearDown() override {
    resetCodeMaps();
    CloudTest::TearDown();
  }

  void writeSettings(const std::string &text) {
    const std::string path = dataDir + "/" + kEmrSettingsFile;
    putFile(path, text);
    chmod(path.c_str(), 0600);
  }

  // The cloud answers the study query with answer (and logs are taken).
  void cloudAnswers(const std::string &answer) {
    const std::string script = "STUDIES data " + scriptText(answer) + "\nLOG answer logged\n";
    if (pid <= 0) startReceiver(script);
    else writeScript(script);
  }

  // One outbound pass as the EMR pass makes it: timeSince.txt (or start),
  // the study query, the writers.
  void pass(int type, double start = 50) {
    std::string since = getFile(dataDir + "/timeSince.txt");
    if (since.empty()) since = formatTimeSince(start);
    const std::string answer = getStudiesSince(dataDir.c_str(), since.c_str(), 0, 0);
    ASSERT_FALSE(answer.empty());
    writeEmrMessages(config, state, type, strtod(since.c_str(), nullptr), answer.c_str());
  }

  std::vector<std::string> outFiles() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(outDir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string timeSince() const { return getFile(dataDir + "/timeSince.txt"); }

  EdgeConfig config;
  EdgeState state;
  std::string outDir, cacheDir;
};
