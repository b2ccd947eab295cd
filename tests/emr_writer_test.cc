// The EMR result writers against the local cloud receiver: the study query
// answered by the receiver, the messages read back with python3-hl7, the
// cloud logs as the receiver got them.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "edgehub/emr/emrreport.h"
#include "edgehub/emr/emrtext.h"
#include "emr_fixture.h"

namespace {

constexpr const char kLink[] = "https://viewer.example/permalinks/ABCDEFG/1.2.840.99.7.pdf";
constexpr const char kKey[] = "1.2.840.99.7";

StudySpec study(const std::string &id, const std::string &uploaded) {
  StudySpec s;
  s.id = id;
  s.uploaded = uploaded;
  s.permalink = "https://cloud.example/permalinks/ABCDEFG/1.2.840.99.7.pdf";
  return s;
}

// A study with a key of its own.
StudySpec keyedStudy(const std::string &id, const std::string &uploaded, const std::string &key) {
  StudySpec s = study(id, uploaded);
  s.permalink = "https://cloud.example/permalinks/ABCDEFG/" + key + ".pdf";
  return s;
}

bool hasLog(const std::vector<std::string> &logs, const std::string &part) {
  return std::any_of(logs.begin(), logs.end(), [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

bool allDigits(const std::string &s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct TypeCase {
  int type;
  const char *name;
  const char *encoding;
  const char *uniqueExtension;  // "<time><random>" and this, or null for "<id>.hl7"
  const char *linkField;
};

const TypeCase kTypes[] = {
    {kInterfaceCentricity, "Centricity", "^~\\&", ".ht", "OBX-5-1"},
    {kInterfaceBrinmoor, "Brinmoor", "^~\\&", ".hl7", "OBX-5-1"},
    {kInterfaceBrinmoorLetter, "Brinmoor", "^~\\&", ".hl7", "OBX-5-1"},
    {kInterfaceMedent, "Medent", "^~\\&", nullptr, "OBX-5-1"},
    {kInterfaceMeditouch, "Meditouch", "^~\\&", nullptr, "OBX-5-1"},
    {kInterfaceOsti, "OSTI", "^~\\&", nullptr, "ZID-2-1"},
    {kInterfaceSevocity, "Sevocity", "^~\\$", nullptr, "OBX-5-1"},
    {kInterfaceAllscripts, "Allscripts", "^~\\$", nullptr, "OBX-5-1"},
    {kInterfaceEClinical, "eClinical", "^~$", nullptr, "OBX-5-1"},
};

class EmrWriter : public EmrTest {
 protected:
  // OSTI pushes each message: here the push copies it aside.
  void SetUp() override {
    EmrTest::SetUp();
    pushedDir = tmp / "pushed";
    fs::create_directories(pushedDir);
    putFile(dataDir + "/PUSH_EMR.txt", "cd %s && cp %s '" + pushedDir + "/'");
  }

  // The message file a pass wrote for a type (the pushed copy for OSTI).
  std::string messageFile(const TypeCase &c) const {
    const std::string dir = c.type == kInterfaceOsti ? pushedDir : outDir;
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    if (names.size() != 1) return "";
    return dir + "/" + names[0];
  }

  void clearOutput() {
    for (const std::string &d : {outDir, pushedDir}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    fs::remove(dataDir + "/timeSince.txt");
    resetCodeMaps();
  }

  // A fresh pass of a type over the same answer, the code maps as they are.
  void clearOutputOf(int type) {
    fs::remove_all(outDir);
    fs::create_directories(outDir);
    fs::remove(dataDir + "/timeSince.txt");
    pass(type);
  }

  std::string pushedDir;
};

TEST_F(EmrWriter, EveryTypeWritesItsMessageAsTheIndependentParserReadsIt) {
  cloudAnswers(studiesAnswer({study("4711", "100.5")}));
  for (const TypeCase &c : kTypes) {
    SCOPED_TRACE(c.name);
    clearOutput();
    pass(c.type);
    const std::string file = messageFile(c);
    ASSERT_FALSE(file.empty());
    const std::string name = file.substr(file.rfind('/') + 1);
    if (c.uniqueExtension) {
      const size_t stem = name.size() - strlen(c.uniqueExtension);
      ASSERT_GT(name.size(), strlen(c.uniqueExtension));
      EXPECT_EQ(name.substr(stem), c.uniqueExtension);
      EXPECT_TRUE(allDigits(name.substr(0, stem))) << name;
    } else {
      EXPECT_EQ(name, "4711.hl7");
    }
    EXPECT_EQ(getFile(file).find('\r'), std::string::npos);
    std::map<std::string, std::string> m = parseHl7(file);
    ASSERT_EQ(m.count("refused"), 0u) << m["refused"];
    EXPECT_EQ(m["encoding"], pyShown(c.encoding));
    EXPECT_EQ(m["PID-5-1"], "Jones");
    EXPECT_EQ(m["PID-5-2"], "Mary");
    EXPECT_EQ(m["PID-5-3"], "Ann");
    EXPECT_EQ(m[c.linkField], kLink);
    EXPECT_EQ(timeSince(), "100.500");
    EXPECT_TRUE(hasLog(logTexts(), std::string(c.name) + " Skyvar:  HL7 Message written to "));
  }
}

TEST_F(EmrWriter, DerivedValuesInTheirFields) {
  cloudAnswers(studiesAnswer({study("4711", "100.5")}));
  pass(kInterfaceCentricity);
  std::map<std::string, std::string> m = parseHl7(outDir + "/" + outFiles()[0]);
  EXPECT_EQ(m["MSH-7-1"], "20240305140709");
  EXPECT_EQ(m["PID-7-1"], "19800102");
  EXPECT_EQ(m["PID-8-1"], "F");
  // The composite without its "DR.": RTEXT as components.
  EXPECT_EQ(m["TXA-5-1"], "Smith");
  EXPECT_EQ(m["TXA-5-2"], "John");
  EXPECT_EQ(m["TXA-5-3"], "MD");
}

TEST_F(EmrWriter, CloudValuesCannotBreakAMessageInAnyEncoding) {
  StudySpec hostile = study("4711", "100.5");
  hostile.last = "A|B^C&D";
  hostile.first = "Fi\r\nrst~$\\x";
  hostile.description = "US^Pel|vis\r\nfoo";
  hostile.composite = "Smith^Jo|hn\r\nX";
  hostile.accession = "A&B\rC";
  // eClinical: a provider code equal to the last name keeps the referring
  // text and the description (with its component) as the service.
  putFile(dataDir + "/short.csv", "a,b,Dr Smith,Smith,smith\n");
  for (const TypeCase &c : kTypes) {
    SCOPED_TRACE(c.name);
    copyBounded(config.emrMap1, c.type == kInterfaceEClinical ? (dataDir + "/short.csv").c_str() : "",
                sizeof config.emrMap1);
    clearOutput();
    cloudAnswers(studiesAnswer({study("4711", "100.5")}));
    pass(c.type);
    const std::map<std::string, std::string> plain = parseHl7(messageFile(c));
    clearOutput();
    cloudAnswers(studiesAnswer({hostile}));
    pass(c.type);
    std::map<std::string, std::string> m = parseHl7(messageFile(c));
    ASSERT_EQ(m.count("refused"), 0u) << m["refused"];
    EXPECT_EQ(structureOf(m), structureOf(plain));
    EXPECT_EQ(m["PID-5-1"], pyShown(hostile.last));
    EXPECT_EQ(m["PID-5-2"], pyShown(hostile.first));
    if (c.type == kInterfaceEClinical) {
      EXPECT_EQ(m["OBR-4-1"], "US");
      EXPECT_EQ(m["OBR-4-2"], pyShown("Pel|vis\r\nfoo"));
      EXPECT_EQ(m["PV1-7-2"], pyShown("Jo|hn\r\nX"));
    }
  }
}

TEST_F(EmrWriter, TimeSinceMovesInTimestampOrderAndReadsBackExactly) {
  // Both studies after the start are handled, whatever their order.
  cloudAnswers(studiesAnswer({study("A", "100.5"), study("B", "99.0")}));
  pass(kInterfaceMedent);
  EXPECT_EQ(outFiles(), (std::vector<std::string>{"A.hl7", "B.hl7"}));
  EXPECT_EQ(timeSince(), "100.500");

  // The same answer again: nothing new (unique names would show a second).
  fs::remove(dataDir + "/timeSince.txt");
  fs::remove_all(outDir);
  fs::create_directories(outDir);
  cloudAnswers(studiesAnswer({study("C", "100.5")}));
  pass(kInterfaceCentricity);
  pass(kInterfaceCentricity);
  EXPECT_EQ(outFiles().size(), 1u);

  // A timestamp that "%.3f" would round down is written so that it reads
  // back as itself: the study is not sent again.
  fs::remove(dataDir + "/timeSince.txt");
  fs::remove_all(outDir);
  fs::create_directories(outDir);
  cloudAnswers(studiesAnswer({study("D", "1700000000.0004")}));
  pass(kInterfaceCentricity);
  EXPECT_EQ(strtod(timeSince().c_str(), nullptr), 1700000000.0004);
  pass(kInterfaceCentricity);
  EXPECT_EQ(outFiles().size(), 1u);
}

TEST_F(EmrWriter, FailedWriteEndsThePassWithoutMovingTimeSince) {
  cloudAnswers(studiesAnswer({study("A", "101"), study("C", "103"), study("B", "102")}));
  // B.hl7 cannot be written while a directory holds its name.
  fs::create_directories(outDir + "/B.hl7");
  pass(kInterfaceMedent);
  EXPECT_TRUE(fs::exists(outDir + "/A.hl7"));
  EXPECT_FALSE(fs::exists(outDir + "/C.hl7"));
  EXPECT_EQ(timeSince(), "101.000");
  std::vector<std::string> logs = logTexts();
  EXPECT_TRUE(hasLog(logs, "Medent Skyvar:  HL7 Message could not be written to "));
  EXPECT_FALSE(hasLog(logs, "B.hl7 : "));

  fs::remove(outDir + "/B.hl7");
  pass(kInterfaceMedent);
  EXPECT_TRUE(fs::is_regular_file(outDir + "/B.hl7"));
  EXPECT_TRUE(fs::exists(outDir + "/C.hl7"));
  EXPECT_EQ(timeSince(), "103.000");
}

// A study stamped later than the current time and the clock's allowance
// is written, but timeSince.txt stays below it: once the cloud's stamps are
// honest again, the next study still yields its message.
TEST_F(EmrWriter, FutureStampsNeverMoveTimeSinceBeyondTheCurrentTime) {
  const long long now = time(nullptr);
  const std::string past = std::to_string(now - 600) + ".500", soon = std::to_string(now + 60) + ".250";
  const struct {
    const char *what;
    std::vector<StudySpec> studies;
    std::vector<std::string> files;
    std::string timeSince;  // "": no file
  } cases[] = {
      {"a forged stamp alone", {study("F", "99999999999")}, {"F.hl7"}, ""},
      {"a forged stamp beside an honest one", {study("F", "99999999999"), study("A", past)}, {"A.hl7", "F.hl7"}, past},
      {"an hour ahead", {study("F", std::to_string(now + 3600))}, {"F.hl7"}, ""},
      {"within the allowance", {study("S", soon)}, {"S.hl7"}, soon},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dataDir + "/timeSince.txt");
    fs::remove(dataDir + "/studiesAhead.txt");
    fs::remove_all(outDir);
    fs::create_directories(outDir);
    cloudAnswers(studiesAnswer(c.studies));
    pass(kInterfaceMedent, now - 3600);
    EXPECT_EQ(outFiles(), c.files);
    EXPECT_EQ(timeSince(), c.timeSince);
    EXPECT_LE(strtod(timeSince().c_str(), nullptr), timeSinceLimit());

    // The cloud honest again: a study uploaded since yields its message.
    fs::remove_all(outDir);
    fs::create_directories(outDir);
    const std::string later = std::to_string(now + 90) + ".750";
    cloudAnswers(studiesAnswer({study("B", later)}));
    pass(kInterfaceMedent, now - 3600);
    EXPECT_EQ(outFiles(), std::vector<std::string>{"B.hl7"});
    EXPECT_EQ(timeSince(), later);
  }
}

// The cloud returns a study stamped beyond the limit at every pass until
// the clock catches up with it: it reaches the EMR system once, whatever
// the type writes (unique names, names by id, study files).
TEST_F(EmrWriter, AStudyStampedInTheFutureIsWrittenOnce) {
  const long long now = time(nullptr);
  const std::string past = std::to_string(now - 600) + ".500", later = std::to_string(now + 90) + ".750";
  const StudySpec forged = keyedStudy("F", "99999999999", "1.2.3.111");
  // The keys that files of the output directory name or hold.
  auto writtenKeys = [&] {
    std::vector<std::string> keys;
    for (const char *key : {"1.2.3.111", "1.2.3.222", "1.2.3.333"}) {
      bool found = false;
      for (const std::string &name : outFiles())
        found = found || name == key || getFile(outDir + "/" + name).find(key) != std::string::npos;
      if (found) keys.push_back(key);
    }
    return keys;
  };
  for (int type : {kInterfaceCentricity, kInterfaceMedent, kInterfaceReportExport}) {
    SCOPED_TRACE(type);
    fs::remove(dataDir + "/timeSince.txt");
    fs::remove(dataDir + "/studiesAhead.txt");
    fs::remove_all(outDir);
    fs::create_directories(outDir);
    cloudAnswers(studiesAnswer({forged, keyedStudy("A", past, "1.2.3.222")}));
    pass(type, now - 3600);
    EXPECT_EQ(writtenKeys(), (std::vector<std::string>{"1.2.3.111", "1.2.3.222"}));
    EXPECT_EQ(getFile(dataDir + "/studiesAhead.txt"), "99999999999.000|1.2.3.111\n");

    // The same answer again: nothing reaches the EMR system.
    fs::remove_all(outDir);
    fs::create_directories(outDir);
    pass(type, now - 3600);
    EXPECT_EQ(outFiles(), std::vector<std::string>{});
    EXPECT_EQ(timeSince(), past);

    // An honest study beside the forged one still yields its result.
    cloudAnswers(studiesAnswer({forged, keyedStudy("B", later, "1.2.3.333")}));
    pass(type, now - 3600);
    EXPECT_EQ(writtenKeys(), std::vector<std::string>{"1.2.3.333"});
    EXPECT_EQ(timeSince(), later);
  }
}

// A recorded study leaves the record once no query can return it: the
// pass that finds its stamp within the limit moves timeSince.txt to it
// without writing it again, and the next pass (whose start equals the
// stamp, and a study counts only after the start) drops it. Lines that
// are no stamp and key are dropped, their studies written as new.
TEST_F(EmrWriter, ARecordedStudyLeavesTheRecordOnceTimeSinceReachesIt) {
  const long long now = time(nullptr);
  const std::string start = std::to_string(now - 600) + ".500", before = std::to_string(now - 601) + ".500";
  const std::string soon = std::to_string(now + 60) + ".250", forged = "99999999999.000";
  putFile(dataDir + "/timeSince.txt", start);
  putFile(dataDir + "/studiesAhead.txt", before + "|1.2.3.1\n" + start + "|1.2.3.2\n" + soon + "|1.2.3.3\n" + forged +
                                             "|1.2.3.4\ngarbage\n|1.2.3.5\n123.000|\n12x|1.2.3.5\n" + forged +
                                             "|1.2.3.5|x\n");
  cloudAnswers(studiesAnswer({keyedStudy("E1", before, "1.2.3.1"), keyedStudy("E2", start, "1.2.3.2"),
                              keyedStudy("E3", soon, "1.2.3.3"), keyedStudy("E4", forged, "1.2.3.4"),
                              keyedStudy("E5", forged, "1.2.3.5")}));
  pass(kInterfaceMedent);
  EXPECT_EQ(outFiles(), std::vector<std::string>{"E5.hl7"});
  EXPECT_EQ(timeSince(), soon);
  EXPECT_EQ(getFile(dataDir + "/studiesAhead.txt"),
            soon + "|1.2.3.3\n" + forged + "|1.2.3.4\n" + forged + "|1.2.3.5\n");

  fs::remove_all(outDir);
  fs::create_directories(outDir);
  pass(kInterfaceMedent);
  EXPECT_EQ(outFiles(), std::vector<std::string>{});
  EXPECT_EQ(timeSince(), soon);
  EXPECT_EQ(getFile(dataDir + "/studiesAhead.txt"), forged + "|1.2.3.4\n" + forged + "|1.2.3.5\n");
}

// A forged answer with more future studies than the record takes, or a
// key too long for it: what the record cannot take is not written yet
// (it would be written at every pass), one cloud log says how many wait,
// the record keeps its bound, and an honest study is still written.
TEST_F(EmrWriter, TheRecordKeepsItsBoundAndWhatItCannotTakeWaitsWithALog) {
  const long long now = time(nullptr);
  const std::string later = std::to_string(now + 90) + ".750";
  std::vector<StudySpec> full;
  for (size_t i = 0; i < kStudiesAheadMax; ++i)
    full.push_back(
        keyedStudy("F" + std::to_string(i), std::to_string(99999999000 + i), "1.2.3." + std::to_string(1000 + i)));
  full.push_back(keyedStudy("X", "99999999900", "1.2.3.9999"));
  const struct {
    const char *what;
    int type;
    std::vector<StudySpec> studies;
    size_t written;  // files named by the keys that were written, or by ids
    size_t recorded;
    std::string honest;  // the file of the honest study
  } cases[] = {
      {"a full record", kInterfaceReportExport, full, kStudiesAheadMax, kStudiesAheadMax, "1.2.3.5"},
      {"a key too long",
       kInterfaceMedent,
       {keyedStudy("L", "99999999999", std::string(kStudiesAheadKeyMax + 1, '1'))},
       0,
       0,
       "B.hl7"},
  };
  const std::string waitLog = "1 of the studies stamped later than the current time and 300 s are not written yet";
  auto count = [&](const std::vector<std::string> &logs) {
    return std::count_if(logs.begin(), logs.end(),
                         [&](const std::string &l) { return l.find(waitLog) != std::string::npos; });
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dataDir + "/timeSince.txt");
    fs::remove(dataDir + "/studiesAhead.txt");
    const auto logsBefore = count(logTexts());
    cloudAnswers(studiesAnswer(c.studies));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      fs::remove_all(outDir);
      fs::create_directories(outDir);
      pass(c.type, now - 3600);
      const std::vector<std::string> names = outFiles();
      const size_t written = std::count_if(names.begin(), names.end(), [](const std::string &n) {
        return n.compare(0, 6, "1.2.3.") == 0 || n.compare(0, 1, "L") == 0;
      });
      EXPECT_EQ(written, round == 0 ? c.written : 0);
      EXPECT_EQ(std::count(names.begin(), names.end(), "1.2.3.9999"), 0);
      const std::string record = getFile(dataDir + "/studiesAhead.txt");
      EXPECT_EQ(static_cast<size_t>(std::count(record.begin(), record.end(), '\n')), c.recorded);
    }
    EXPECT_EQ(count(logTexts()) - logsBefore, 1);

    fs::remove_all(outDir);
    fs::create_directories(outDir);
    cloudAnswers(studiesAnswer({keyedStudy("B", later, "1.2.3.5")}));
    pass(c.type, now - 3600);
    const std::vector<std::string> names = outFiles();
    EXPECT_EQ(std::count(names.begin(), names.end(), c.honest), 1);
    EXPECT_EQ(timeSince(), later);
  }
}

TEST_F(EmrWriter, StudiesThatCannotBeWrittenAreSkipped) {
  StudySpec shortLink = study("S1", "101");
  shortLink.permalink = "https://c/permalinks/x.pdf";
  StudySpec noPath = study("S2", "102");
  noPath.permalink = "https://c/links/ABCDEFG/1.2.3.pdf";
  StudySpec noLast = study("S3", "103");
  noLast.last = "";
  StudySpec badKey = study("S4", "104");
  badKey.permalink = "https://c/permalinks/ABCDEFG/1|2~3.pdf";
  std::string answer = studiesAnswer({shortLink, noPath, noLast, badKey, study("S6", "106")});
  // A member that is no text, and a string that does not decode.
  StudySpec malformed = study("S5", "105");
  std::string object = studyJson(malformed);
  object.replace(object.find("\"US Pelvis\""), 11, "{\"x\":1}");
  StudySpec undecodable = study("S7", "107");
  std::string object2 = studyJson(undecodable);
  object2.replace(object2.find("\"Jones\""), 7, "\"Jo\\u0000nes\"");
  answer.insert(answer.size() - 2, "," + object + "," + object2);
  cloudAnswers(answer);
  pass(kInterfaceMedent);
  EXPECT_EQ(outFiles(), std::vector<std::string>{"S6.hl7"});
  EXPECT_EQ(timeSince(), "107.000");

  // An answer that does not parse changes nothing.
  fs::remove(dataDir + "/timeSince.txt");
  testing::internal::CaptureStderr();
  writeEmrMessages(config, state, kInterfaceBrinmoor, 50, "error");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Json received from getStudiesSince does not parse:  error"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dataDir + "/timeSince.txt"));
}

TEST_F(EmrWriter, NumericIdsOfTheLowerCaseList) {
  StudySpec s = study("815", "101");
  s.numericId = true;
  StudySpec fraction = study("8.5", "102");
  fraction.numericId = true;
  cloudAnswers(studiesAnswer({s, fraction}, true));
  pass(kInterfaceMedent);
  EXPECT_EQ(outFiles(), std::vector<std::string>{"815.hl7"});
}

TEST_F(EmrWriter, FileNamesFromCloudValuesStayInTheirDirectory) {
  cloudAnswers(studiesAnswer({study("../../x", "101"), study(".hidden", "102")}));
  pass(kInterfaceMedent);
  EXPECT_EQ(outFiles(), (std::vector<std::string>{"%2E.%2F..%2Fx.hl7", "%2Ehidden.hl7"}));
}

TEST_F(EmrWriter, ReportExportStudyFiles) {
  copyBounded(config.hl7InputDir, (tmp / "hl7in").c_str(), sizeof config.hl7InputDir);
  StudySpec first = study("A", "101");
  StudySpec second = study("B", "102");
  second.permalink = "https://c/permalinks/ABCDEFG/1.2.840.99.8.pdf";
  second.accession = "";
  // The patient's list holds a key of which the first study's is a prefix.
  putFile(outDir + "/P100.txt", "1.2.840.99.77");
  cloudAnswers(studiesAnswer({first, second}));
  pass(kInterfaceReportExport);
  EXPECT_EQ(getFile(outDir + "/P100.txt"), "1.2.840.99.77|1.2.840.99.7|1.2.840.99.8");
  EXPECT_EQ(getFile(outDir + "/P100-ACC9-1.txt"), kKey);
  EXPECT_EQ(getFile(outDir + "/P100-DEF-1.txt"), "1.2.840.99.8");
  EXPECT_EQ(getFile(outDir + "/UID-1.2.840.99.7.txt"), kKey);
  EXPECT_EQ(getFile(outDir + "/" + kKey).size(), 14u);
  const std::string info = getFile(outDir + "/Info-1.2.840.99.7.txt");
  EXPECT_EQ(jsonIsStrict(info.data(), static_cast<int>(info.size())), 1) << info;
  JsonDocument doc(info.data(), static_cast<int>(info.size()));
  EXPECT_STREQ(jsonGetString(&doc, 0, "acquisition_date", 0), "2024-03-05-14-07-09");
  EXPECT_STREQ(jsonGetString(&doc, 0, "study_time", 0), "140709");
  EXPECT_STREQ(jsonGetString(&doc, 0, "patient_name", 0), "Jones^Mary^Ann");
  EXPECT_STREQ(jsonGetString(&doc, 0, "study_instance_uid", 0), kKey);
  EXPECT_STREQ(jsonGetString(&doc, 0, "sop_instance_uid", 0), "ADD_SOP_HERE");
  EXPECT_EQ(timeSince(), "102.000");

  // Again: the keys are listed once.
  fs::remove(dataDir + "/timeSince.txt");
  pass(kInterfaceReportExport);
  EXPECT_EQ(getFile(outDir + "/P100.txt"), "1.2.840.99.77|1.2.840.99.7|1.2.840.99.8");

  // Without an HL7 input directory: the patient info instead.
  config.hl7InputDir[0] = 0;
  fs::remove(dataDir + "/timeSince.txt");
  pass(kInterfaceReportExport);
  const std::string patientInfo = getFile(outDir + "/P100.info");
  EXPECT_EQ(jsonIsStrict(patientInfo.data(), static_cast<int>(patientInfo.size())), 1);
  EXPECT_EQ(patientInfo.find("sop_instance_uid"), std::string::npos);
}

TEST_F(EmrWriter, CodeMapsGiveProviderAndServiceCodes) {
  cloudAnswers(studiesAnswer({study("4711", "100.5")}));
  // Missing map files are reported, and the messages fall back.
  copyBounded(config.emrMap1, (dataDir + "/missing.csv").c_str(), sizeof config.emrMap1);
  copyBounded(config.emrMap2, (dataDir + "/missing-tests.txt").c_str(), sizeof config.emrMap2);
  pass(kInterfaceEClinical);
  std::map<std::string, std::string> m = parseHl7(outDir + "/4711.hl7");
  EXPECT_EQ(m["OBR-4-1"], "ULT");
  EXPECT_EQ(m["PV1-7-1"], "Smith");
  std::vector<std::string> logs = logTexts();
  EXPECT_TRUE(hasLog(logs, "Missing shortCode File here:  " + dataDir + "/missing.csv"));
  EXPECT_TRUE(hasLog(logs, "Missing testCode File here:  " + dataDir + "/missing-tests.txt"));

  // Mapped: the provider code with the names, the test code with the
  // description.
  putFile(dataDir + "/short.csv", "x,y,\"Dr. John, Jr.\",PRV7,smith\n");
  putFile(dataDir + "/tests.txt", "T55^US pelvis\n");
  copyBounded(config.emrMap1, (dataDir + "/short.csv").c_str(), sizeof config.emrMap1);
  copyBounded(config.emrMap2, (dataDir + "/tests.txt").c_str(), sizeof config.emrMap2);
  clearOutputOf(kInterfaceEClinical);
  m = parseHl7(outDir + "/4711.hl7");
  EXPECT_EQ(m["PV1-7-1"], "PRV7");
  EXPECT_EQ(m["PV1-7-2"], "Smith");
  EXPECT_EQ(m["PV1-7-3"], "John");
  EXPECT_EQ(m["OBR-4-1"], "T55");
  EXPECT_EQ(m["OBR-4-2"], "US Pelvis");

  // Medent reads the three-field layout: the five-field file is reported.
  resetCodeMaps();
  clearOutputOf(kInterfaceMedent);
  EXPECT_TRUE(hasLog(logTexts(), "ShortCode File has wrong number of fields:  " + dataDir + "/short.csv"));
  m = parseHl7(outDir + "/4711.hl7");
  EXPECT_EQ(m["PV1-7-1"], "Smith");  // RTEXT
}

TEST_F(EmrWriter, OnlyReportwireSwitchWritesNoFileButKeepsTheMessage) {
  state.pdfToHl7 = state.pdfToHl7Only = true;
  state.verbose = true;
  cloudAnswers(studiesAnswer({study("4711", "100.5")}));
  testing::internal::CaptureStderr();
  pass(kInterfaceMedent);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(outFiles().empty());
  EXPECT_NE(err.find(" to " + outDir + " / 4711.hl7;  success=1"), std::string::npos);
  EXPECT_EQ(getFile(cacheDir + "/" + kKey + ".pdf.txt").compare(0, 4, "MSH|"), 0);
  EXPECT_EQ(timeSince(), "100.500");
}

TEST_F(EmrWriter, ReportwireTurnsTheStudyPdfIntoHl7) {
  const std::string reportwire = std::string(EDGE_PROCESS_DIR) + "/reportwire";
  if (!fs::exists(reportwire)) GTEST_SKIP() << "reportwire is not built";
  state.pdfToHl7 = true;
  copyBounded(state.interfaceTypeText, "brinmoor", sizeof state.interfaceTypeText);
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj <<>> endobj\n";
  for (int i = 0; i < 256; ++i) pdf += static_cast<char>(i);
  pdf += "\n%%EOF\n";
  putFile(cacheDir + "/" + kKey + ".pdf", pdf);
  cloudAnswers(studiesAnswer({study("4711", "100.5")}));
  pass(kInterfaceBrinmoor);
  auto isReport = [](const std::string &name) {
    return name.size() > 11 && name.compare(name.size() - 11, 11, ".report.hl7") == 0;
  };
  std::vector<std::string> reports;
  for (const std::string &name : outFiles())
    if (isReport(name)) reports.push_back(name);
  ASSERT_EQ(reports.size(), 1u) << getFile(dataDir + "/PCMD_R.OUT");
  std::map<std::string, std::string> m = parseHl7(outDir + "/" + reports[0]);
  ASSERT_EQ(m.count("refused"), 0u) << m["refused"];
  EXPECT_EQ(m["OBX#2-2-1"], "ED");
  const std::string data = m["OBX#2-5-5"];
  size_t length = 0;
  char *decoded = base64Decode(data.c_str(), &length, data.size());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(std::string(decoded, length), pdf);
  free(decoded);
  EXPECT_FALSE(hasLog(logTexts(), "reportwire FAILED"));

  // A report that is no PDF: reportwire fails, the message stays.
  fs::remove_all(outDir);
  fs::create_directories(outDir);
  fs::remove(dataDir + "/timeSince.txt");
  putFile(cacheDir + "/" + kKey + ".pdf", "no report at all");
  pass(kInterfaceBrinmoor);
  ASSERT_EQ(outFiles().size(), 1u);
  EXPECT_FALSE(isReport(outFiles()[0]));
  EXPECT_TRUE(hasLog(logTexts(), "EMR Skyvar: reportwire FAILED"));
}

TEST_F(EmrWriter, CacheCleaningRemovesOldFilesAndLinksOnly) {
  const std::string outside = tmp / "outside.txt";
  putFile(outside, "keep me");
  putFile(cacheDir + "/old.txt", "x");
  putFile(cacheDir + "/new.txt", "x");
  putFile(cacheDir + "/days.txt", "x");
  fs::create_directories(cacheDir + "/sub");
  fs::create_symlink(outside, cacheDir + "/link");
  const time_t now = time(nullptr);
  auto age = [&](const std::string &name, time_t seconds) {
    struct timespec times[2] = {{now - seconds, 0}, {now - seconds, 0}};
    utimensat(AT_FDCWD, (cacheDir + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  age("old.txt", 14500);
  age("days.txt", 86400);
  age("link", 20000);
  age("sub", 20000);
  utimensat(AT_FDCWD, outside.c_str(), nullptr, 0);

  // With an HL7 input directory the cache keeps five days.
  copyBounded(config.hl7InputDir, "/in", sizeof config.hl7InputDir);
  cleanHl7Cache(config, cacheDir.c_str());
  EXPECT_TRUE(fs::exists(cacheDir + "/days.txt"));
  EXPECT_TRUE(fs::exists(cacheDir + "/old.txt"));

  config.hl7InputDir[0] = 0;
  cleanHl7Cache(config, cacheDir.c_str());
  EXPECT_FALSE(fs::exists(cacheDir + "/old.txt"));
  EXPECT_FALSE(fs::exists(cacheDir + "/days.txt"));
  EXPECT_FALSE(fs::is_symlink(cacheDir + "/link"));
  EXPECT_TRUE(fs::exists(cacheDir + "/new.txt"));
  EXPECT_TRUE(fs::is_directory(cacheDir + "/sub"));
  EXPECT_EQ(getFile(outside), "keep me");
}

}  // namespace
