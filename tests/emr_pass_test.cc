// The EMR passes: the query's default start per type, passes that never
// overlap, and the real edgehub in the console against the local cloud
// receiver - Scheduling orders becoming worklist requests beside images
// waiting for export, and Report-Export reports becoming shared PDFs that
// the export watcher uploads, while documents outside the report roots are
// never taken; and each type's result message, field by field.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "core/crypto/protect.h"
#include "core/base/strings.h"
#include "edgehub/emr/emrinput.h"
#include "edgehub/road/export.h"
#include "edgehub/emr/emrpass.h"
#include "edgehub_run_fixture.h"
#include "emr_fixture.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// ---- the pass in the test's process ----

TEST(EmrQueryStart, DefaultPerTypeAndNonNumbers) {
  TempDir dir;
  const struct {
    const char *stored;  // null: no file
    int type;
    double span;  // 0: the stored value
  } cases[] = {
      {nullptr, kInterfaceReportExport, 432000}, {nullptr, kInterfaceCentricity, 604800},
      {"", kInterfaceScheduling, 604800},        {"  \n", kInterfaceReportExport, 432000},
      {"abc", kInterfaceCentricity, 604800},     {"1700000000.5x", kInterfaceCentricity, 604800},
      {"-5", kInterfaceCentricity, 604800},      {"1e9", kInterfaceCentricity, 604800},
      {"1700000000.250", kInterfaceCentricity, 0}, {" 1700000000\n", kInterfaceReportExport, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    std::filesystem::remove(dir / "timeSince.txt");
    if (c.stored) putFile(dir / "timeSince.txt", c.stored);
    double start = 0;
    const time_t before = time(nullptr);
    const std::string text = emrQueryStart(dir.c_str(), c.type, &start);
    if (c.span == 0) {
      EXPECT_EQ(text, trimmedString(c.stored));
      EXPECT_EQ(start, strtod(c.stored, nullptr));
      continue;
    }
    const long long want = static_cast<long long>(before) - static_cast<long long>(c.span);
    EXPECT_TRUE(text == std::to_string(want) + ".000" || text == std::to_string(want + 1) + ".000") << text;
    EXPECT_EQ(start, strtod(text.c_str(), nullptr));
  }
}

// While a pass hangs in the cloud, another returns at once; one result
// file only.
class EmrPassOverlap : public EmrTest {};

TEST_F(EmrPassOverlap, ASecondPassReturnsAtOnce) {
  state.interfaceType = kInterfaceCentricity;
  StudySpec study;
  study.uploaded = std::to_string(time(nullptr) - 60) + ".5";
  startReceiver("STUDIES delay 4000 data " + scriptText(studiesAnswer({study})) + "\nLOG answer logged\n");
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    emrIteration(config, state);
    firstDone = true;
  });
  auto studyLines = [&] {
    size_t n = 0;
    for (const std::string &l : lines()) n += l.find("|STUDIES|") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(waitFor(20000, [&] { return studyLines() == 1; }));
  emrIteration(config, state);
  EXPECT_FALSE(firstDone);
  first.join();
  EXPECT_EQ(studyLines(), 1u);
  EXPECT_EQ(outFiles().size(), 1u);
  EXPECT_FALSE(timeSince().empty());
}

// timeSince.txt later than the current time and the clock's allowance (a
// stamp an earlier build took from a forged answer) is set back to the
// current time before the query, and the cloud is told; a study uploaded
// since yields its message. A value within the allowance stays.
class EmrPassTimeSince : public EmrTest {};

TEST_F(EmrPassTimeSince, AStoredFutureIsSetBackWithALog) {
  state.interfaceType = kInterfaceMedent;
  const long long now = time(nullptr);
  const std::string soon = std::to_string(now + 60) + ".000";
  const struct {
    std::string stored;
    bool setBack;
  } cases[] = {{"99999999999.000", true}, {std::to_string(now + 3600) + ".5", true}, {soon, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored);
    putFile(dataDir + "/timeSince.txt", c.stored);
    fs::remove_all(outDir);
    fs::create_directories(outDir);
    const std::string uploaded = std::to_string(now + 120) + ".250";
    StudySpec study;
    study.id = "N1";
    study.uploaded = uploaded;
    cloudAnswers(studiesAnswer({study}));
    const size_t from = eventCount();
    emrIteration(config, state);

    std::string since;
    std::vector<std::string> logs;  // those about timeSince.txt
    for (const std::string &l : lines(from)) {
      const std::string query = "|STUDIES|time-since|", log = "|LOG|msg|";
      size_t at = l.find(query);
      if (at != std::string::npos) since = l.substr(at + query.size(), l.find('|', at + query.size()) - at - query.size());
      at = l.find(log);
      if (at != std::string::npos && l.find("timeSince.txt", at) != std::string::npos) logs.push_back(l.substr(at));
    }
    ASSERT_FALSE(since.empty());
    if (c.setBack) {
      EXPECT_GE(strtod(since.c_str(), nullptr), static_cast<double>(now));
      EXPECT_LE(strtod(since.c_str(), nullptr), static_cast<double>(time(nullptr)));
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_NE(logs[0].find(c.stored), std::string::npos) << logs[0];
      EXPECT_NE(logs[0].find(since), std::string::npos) << logs[0];
    } else {
      EXPECT_EQ(since, c.stored);
      EXPECT_TRUE(logs.empty());
    }
    EXPECT_EQ(outFiles(), std::vector<std::string>{"N1.hl7"});
    EXPECT_EQ(timeSince(), uploaded);
  }
}

// The cloud returns a study with a forged stamp at every pass: its result
// reaches the EMR system once (unique file names would show each repeat).
TEST_F(EmrPassTimeSince, AForgedStudyIsWrittenOnceOverPasses) {
  state.interfaceType = kInterfaceCentricity;
  StudySpec forged;
  forged.id = "F";
  forged.uploaded = "99999999999";
  cloudAnswers(studiesAnswer({forged}));
  for (int i = 0; i < 3; ++i) emrIteration(config, state);
  EXPECT_EQ(outFiles().size(), 1u);
  const std::vector<std::string> logs = logTexts();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string &l) { return l.find("HL7 Message written") != std::string::npos; }),
            1);
}

// ---- the real service ----

const std::string kMsh = "MSH|^~\\&|EMR|CLINIC|||20240105||SIU^S12|77|P|2.3";

class EmrService : public EdgehubCloudTest {
 protected:
  void SetUp() override {
    EdgehubCloudTest::SetUp();
    putFile(dataDir + "/" + datadir::kReceiver, "127.0.0.1");
    // An activation checked long ago: no account check before requests.
    setFileAge(dataDir + "/" + datadir::kDisplayName, 3600);
    hl7Dir = tmp / "hl7";
    store = tmp / "store";
    std::filesystem::create_directories(hl7Dir);
    std::filesystem::create_directories(store);
  }
  std::string script(const std::string &rest) const {
    return "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer optimize=D\n"
           "failure answer OK\nLOG answer ok\n" + rest + "* store " + store + "\n";
  }
  std::unique_ptr<EdgehubRun> startHub(const std::string &type) {
    return std::make_unique<EdgehubRun>(std::vector<std::string>{"-d", dataDir, "-s", "3", "-A", type, "-H", hl7Dir,
                                                                 "-p", std::to_string(freePort()), "-v"},
                                        tmp / "hub.err");
  }
  // A file written under a hidden name and renamed, as an EMR system drops it.
  void drop(const std::string &name, const std::string &content) {
    putFile(hl7Dir + "/." + name + ".part", content);
    std::filesystem::rename(hl7Dir + "/." + name + ".part", hl7Dir + "/" + name);
  }
  // The JSON of the API requests of a type, in order.
  std::vector<std::string> requests(const std::string &type) const {
    std::vector<std::string> out;
    const std::string mark = "|" + type + "|";
    for (const std::string &l : lines()) {
      if (l.compare(0, 4, "API/") != 0) continue;
      const size_t at = l.find(mark);
      if (at == std::string::npos) continue;
      std::string json = l.substr(at + mark.size());
      if (json.size() >= 3 && json.compare(json.size() - 3, 3, "|~~") == 0) json.resize(json.size() - 3);
      out.push_back(json);
    }
    return out;
  }
  // The indexes of the lines holding a text.
  std::vector<size_t> linesWith(const std::string &text) const {
    std::vector<size_t> out;
    const std::vector<std::string> all = lines();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].find(text) != std::string::npos) out.push_back(i);
    return out;
  }
  // The first study query asks from now minus span seconds, as whole
  // seconds and ".000", and comes before the HL7 input's first log.
  void expectFirstQuery(time_t started, long long span) const {
    const std::vector<size_t> queries = linesWith("|STUDIES|time-since|"), inputLogs = linesWith("doHl7Input:");
    ASSERT_FALSE(queries.empty());
    ASSERT_FALSE(inputLogs.empty());
    EXPECT_LT(queries[0], inputLogs[0]);
    const std::string line = lines()[queries[0]];
    const long long since = atoll(line.substr(line.find("time-since|") + 11).c_str());
    EXPECT_GE(since, static_cast<long long>(started) - span);
    EXPECT_LE(since, static_cast<long long>(time(nullptr)) - span);
    EXPECT_NE(line.find(".000|~~"), std::string::npos) << line;
  }
  std::set<std::string> names(const std::string &dir) const {
    std::set<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n.compare(0, strlen(kStagingName), kStagingName) != 0) out.insert(n);
    }
    return out;
  }
  std::string hubErr() const { return "edgehub:\n" + getFile(tmp / "hub.err"); }

  std::string hl7Dir, store;
};

// An order becomes one worklist request; "failure" keeps it and the next
// pass sends it again. The image waiting for export in the same directory
// survives the passes and none of its bytes reach a log.
TEST_F(EmrService, SchedulingOrderBecomesAWorklistRequest) {
  putFile(dataDir + "/" + datadir::kExportSuffix, ".xyz");  // the watcher leaves the image alone
  ASSERT_TRUE(dicomFromDump(hl7Dir + "/a.dcm", "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.6.1]\n"
                                               "(0008,0018) UI [1.2.3.4]\n(0010,0010) PN [SECRET^NAME]\n"));
  const std::string image = getFile(hl7Dir + "/a.dcm");
  drop("z.hl7", kMsh + "\r" + "PID|1||P77^^^H||Doe^Jane||19800102|F|||1 Road||a@b.example^NET\r" +
                    "SCH|PL1^EMR|FL1|||ACC1^x\r" + "AIP|1||Dr^Who|||202401051430||||||Cancelled\r");
  startReceiver(script("STUDIES data {\"Studies\":[]}\nAPI times 1 answer failure\nAPI answer success\n"));
  const time_t started = time(nullptr);
  {
    auto hub = startHub("Scheduling");
    ASSERT_TRUE(waitFor(60000, [&] { return requests("worklist_data").size() == 1; })) << hubErr();
    ASSERT_TRUE(allClosed(0));
    platform::sleepMs(500);
    EXPECT_TRUE(std::filesystem::exists(hl7Dir + "/z.hl7"));  // "failure": kept
  }
  // The first pass's query: the last 7 days, before the input's log.
  expectFirstQuery(started, 604800);

  {
    auto hub = startHub("Scheduling");  // the next pass
    ASSERT_TRUE(waitFor(60000, [&] { return requests("worklist_data").size() == 2; })) << hubErr();
    ASSERT_TRUE(waitFor(10000, [&] { return !std::filesystem::exists(hl7Dir + "/z.hl7"); }));
  }
  const std::vector<std::string> sent = requests("worklist_data");
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(pyJson(tmp.path(), sent[1],
               "d['device_id'], [(k, v) for k, v in d['worklist_response'].items()]"),
            std::string(kDevice) +
                " [('patient_name', 'Doe^Jane'), ('patient_id', 'P77^^^H'), ('patients_birth_date', '19800102'), "
                "('patients_address', '1 Road'), ('patient_sex', 'F'), ('ge_patient_email', 'a@b.example'), "
                "('performing_physician_name', 'Dr^Who'), ('accession_number', 'ACC1'), "
                "('placer_order_number', 'PL1'), ('filler_order_number', 'FL1'), "
                "('scheduled_performing_physician_name', 'Dr^Who'), ('scheduled_procedure_start_date', '20240105'), "
                "('scheduled_procedure_start_time', '143000'), ('delete', True), ('End', '')]");
  EXPECT_EQ(getFile(hl7Dir + "/a.dcm"), image);
  for (const std::string &t : logTexts()) {
    EXPECT_EQ(t.find("SECRET"), std::string::npos) << t;
    EXPECT_EQ(t.find("a.dcm"), std::string::npos) << t;
  }
}

constexpr const char kPreshare[] =
    "{\"request_type\":\"sharing\",\"preshare\":true,\"recipients\":[\"x@y.example\"],"
    "\"sop_instance_uids\":[\"PUT_REPORT_SOP_HERE\"]}";

// Report-Export with the cloud's study and pre-share request: the report,
// its info, the share and the wait list; message and source gone; the
// watcher uploads the report and the request follows. Messages naming the
// data directory's cipher.txt or a link out of the root take nothing, and
// are held once past the give-up time, the files left as they were.
TEST_F(EmrService, ReportBecomesASharedPdf) {
  StudySpec study;
  study.uploaded = std::to_string(time(nullptr) - 60) + ".5";
  startReceiver(script("STUDIES data " + scriptText(studiesAnswer({study})) + "\nGetPreshare data " +
                       scriptText(kPreshare) + "\nAPI answer success\n"));
  const std::string report = hl7Dir + "/report.pdf";
  const std::string source = "%PDF-1.4 the report\n" + std::string(50000, 'r');
  putFile(report, source);
  auto reportMessage = [&](const std::string &path) {
    return kMsh + "\r" + "PID|1|" + study.patientId + "|||Jones^Mary\r" + "ZED|1||" + study.accession + "\r" +
           "TXA|1|||||||||||||||" + path + "\r";
  };
  drop("m1.hl7", reportMessage(report));
  // The deployment's cipher settings (empty: the built-in values).
  putFile(dataDir + "/cipher.txt", "");
  chmod((dataDir + "/cipher.txt").c_str(), 0600);
  std::filesystem::create_directories(tmp / "elsewhere");
  putFile(tmp / "elsewhere/notes.pdf", "private notes");
  std::filesystem::create_symlink(tmp / "elsewhere/notes.pdf", hl7Dir + "/link.pdf");
  drop("m2.hl7", reportMessage(dataDir + "/cipher.txt"));
  drop("m3.hl7", reportMessage(hl7Dir + "/link.pdf"));
  setFileAge(hl7Dir + "/m2.hl7", kReportGiveUpSeconds + 100);
  setFileAge(hl7Dir + "/m3.hl7", kReportGiveUpSeconds + 100);
  const time_t started = time(nullptr);

  auto hub = startHub("Report-Export");
  ASSERT_TRUE(waitFor(60000, [&] { return !std::filesystem::exists(report); })) << hubErr();
  ASSERT_TRUE(waitFor(10000, [&] { return !std::filesystem::exists(hl7Dir + "/m3.hl7"); })) << hubErr();
  std::set<std::string> files = names(hl7Dir);
  files.erase("link.pdf");
  ASSERT_EQ(files.size(), 3u) << hubErr();
  const std::string uid = files.begin()->substr(0, files.begin()->find(".pdf"));
  EXPECT_EQ(files, (std::set<std::string>{uid + ".pdf", uid + ".pdf.info", uid + ".share"}));
  EXPECT_EQ(getFile(hl7Dir + "/" + uid + ".pdf"), source);
  EXPECT_EQ(getFile(dataDir + "/" + uid + ".share"), hl7Dir + "/" + uid + ".pdf");
  EXPECT_EQ(pyJson(tmp.path(), getFile(hl7Dir + "/" + uid + ".pdf.info"), "d['sop_instance_uid']"), uid);
  // The two refused messages are held, their files untouched.
  EXPECT_TRUE(std::filesystem::exists(dataDir + "/" + kHeldHl7Dir + "/m2.hl7"));
  EXPECT_TRUE(std::filesystem::exists(dataDir + "/" + kHeldHl7Dir + "/m3.hl7"));
  EXPECT_TRUE(std::filesystem::exists(dataDir + "/cipher.txt"));
  EXPECT_EQ(getFile(tmp / "elsewhere/notes.pdf"), "private notes");
  EXPECT_TRUE(std::filesystem::is_symlink(hl7Dir + "/link.pdf"));

  // The first pass's query: the last 5 days, before the input's log.
  expectFirstQuery(started, 432000);

  // The watcher holds a report for its side data a long while: as if that
  // time had passed.
  setFileAge(hl7Dir + "/" + uid + ".pdf", 6000);
  ASSERT_TRUE(waitFor(60000, [&] { return !std::filesystem::exists(hl7Dir + "/" + uid + ".pdf"); })) << hubErr();
  std::set<std::string> stored;
  for (const auto &e : std::filesystem::directory_iterator(store))
    if (e.path().extension() != ".header") stored.insert(getFile(e.path()));
  EXPECT_EQ(stored, (std::set<std::string>{source}));
  // The wait list settles, then the request goes.
  setFileAge(dataDir + "/" + uid + ".share", 120);
  ASSERT_TRUE(waitFor(60000, [&] { return !requests("sharing").empty(); })) << hubErr();
  EXPECT_EQ(pyJson(tmp.path(), requests("sharing")[0], "d['sop_instance_uids'], 'xnothingx' in d"),
            "['" + uid + "'] True");
  EXPECT_EQ(requests("sharing").size(), 1u);
}

// The document's directory exchanged for a link out of the report roots
// while the cloud takes its time with the pre-share request: what the
// pass checked is what it holds or shares, and the file out there is
// neither moved into the holding directory nor copied nor deleted. m1 is
// past the give-up time and finds no pre-share (held); m2 finds one
// (shared).
TEST_F(EmrService, DocumentDirectoryExchangedForALinkMidway) {
  StudySpec study;
  study.uploaded = std::to_string(time(nullptr) - 60) + ".5";
  startReceiver(script("STUDIES data " + scriptText(studiesAnswer({study})) +
                       "\nGetPreshare times 1 delay 5000 data error\nGetPreshare delay 5000 data " +
                       scriptText(kPreshare) + "\nAPI answer success\n"));
  const std::string reports = tmp / "reports", elsewhere = tmp / "elsewhere";
  putFile(dataDir + "/" + kReportRootsFile, reports + "\n");
  const std::string outside = "%PDF-1.4 not for the cloud\n";
  std::filesystem::create_directories(elsewhere);
  putFile(elsewhere + "/report.pdf", outside);
  const struct {
    const char *message, *dir;
    std::string content;
    time_t age;
  } cases[] = {
      {"m1.hl7", "a", "%PDF-1.4 report a\n", kReportGiveUpSeconds + 100},
      {"m2.hl7", "b", "%PDF-1.4 report b\n", 0},
  };
  for (const auto &c : cases) {
    std::filesystem::create_directories(reports + "/" + c.dir);
    putFile(reports + "/" + c.dir + "/report.pdf", c.content);
    drop(c.message, kMsh + "\r" + "PID|1|" + study.patientId + "|||Jones^Mary\r" + "ZED|1||" + study.accession +
                        "\r" + "TXA|1|||||||||||||||" + reports + "/" + c.dir + "/report.pdf\r");
    if (c.age) setFileAge(hl7Dir + "/" + c.message, c.age);
  }

  auto hub = startHub("Report-Export");
  for (size_t i = 0; i < 2; ++i) {
    // The request is in; the answer waits.
    ASSERT_TRUE(waitFor(60000, [&] { return linesWith("|GetPreshare|").size() > i; })) << hubErr();
    const std::string dir = reports + "/" + cases[i].dir;
    std::filesystem::rename(dir, dir + ".old");
    std::filesystem::create_directory_symlink(elsewhere, dir);
  }
  auto unableToCopy = [&] {
    for (const std::string &t : logTexts())
      if (t.find("Unable to copy report") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(waitFor(60000, [&] {
    return (!std::filesystem::exists(hl7Dir + "/m2.hl7") || unableToCopy()) &&
           std::filesystem::exists(dataDir + "/" + kHeldHl7Dir + "/m1.hl7");
  })) << hubErr();

  EXPECT_EQ(getFile(elsewhere + "/report.pdf"), outside);
  // m1: held with the document it checked.
  EXPECT_EQ(getFile(dataDir + "/" + kHeldHl7Dir + "/report.pdf"), cases[0].content);
  for (const auto &e : std::filesystem::directory_iterator(dataDir + "/" + kHeldHl7Dir))
    EXPECT_NE(getFile(e.path()), outside) << e.path();
  // m2: its document shared and deleted.
  EXPECT_FALSE(std::filesystem::exists(hl7Dir + "/m2.hl7"));
  EXPECT_FALSE(std::filesystem::exists(reports + "/b.old/report.pdf"));
  std::set<std::string> files = names(hl7Dir);
  ASSERT_EQ(files.size(), 3u) << hubErr();
  const std::string uid = files.begin()->substr(0, files.begin()->find(".pdf"));
  EXPECT_EQ(files, (std::set<std::string>{uid + ".pdf", uid + ".pdf.info", uid + ".share"}));
  EXPECT_EQ(getFile(hl7Dir + "/" + uid + ".pdf"), cases[1].content);
}

// ---- each type's message, field by field ----

// The study of the message table: a referring physician whose names differ
// from the patient's in every part, and an identifier that is no number
// (so that a file named after it cannot pass for a unique name).
StudySpec messageStudy() {
  StudySpec s;
  s.id = "ST4711";
  s.uploaded = std::to_string(time(nullptr) - 60) + ".5";
  s.rfirst = s.rlast = s.rmiddle = "";
  s.composite = "DR. Wells^Lee^Ray";  // RLAST Wells, RMIDDLE Lee, RFIRST Ray
  return s;
}

// The code maps the table runs with (three-field layout: key, name, code).
constexpr const char kNamedProvider[] = "wells,ray wells,PRV7\n";  // found by RFIRST
constexpr const char kOnlyProvider[] = "wells,wells,PRV8\n";       // the key's only entry
constexpr const char kOtherProvider[] = "brown,amy brown,PRV9\n";  // no code for Wells

struct MessageCase {
  const char *label;
  const char *type;      // -A
  const char *codes;     // the short-code file
  const char *fileName;  // "{UNIQ}" stands for the unique name
  // The message as the type's templates give it for messageStudy(); "{UNIQ}"
  // as above, segments one a line.
  const char *message;
};

// Values: DT 20240305140709, DOB 19800102, LINK the viewer's permalink,
// RTEXT Wells^Lee^Ray, the account ACCT42, the device name kDevice.
#define EMR_DT "20240305140709"
#define EMR_LINK "https://viewer.example/permalinks/ABCDEFGH/1.2.840.99.7.pdf"
#define EMR_VISIT "PV1|1|U||||||||||||||||||||||||||||||||||||||||||||||||||\n"
#define EMR_BRINMOOR_MSH "MSH|^~\\&|RAD|Calvix Skyvar|Calvix||" EMR_DT "||ORU^R01|ST4711|P|2.3|NE|\n"
#define EMR_BRINMOOR_PID "PID|1|P100|||Jones^Mary^Ann||19800102|F|||||||||||\n"
#define EMR_BRINMOOR_OBR "OBR|1|ACC9||ULT^ULTRASOUND|||" EMR_DT "|||||||||||||||||||||||\n"
#define EMR_BRINMOOR_OBX "OBX|1||IMAGE_REF||" EMR_LINK "|||||||||\n"
#define EMR_SEVOCITY_PID "PID||P100|P100||Jones^Mary^Ann||||||||||||||||||||||\n"
#define EMR_SEVOCITY_OBX "OBX|1|RP|URL||" EMR_LINK "||||||F|||||||||||||||||||||||||||||\n"

const MessageCase kMessageCases[] = {
    {"Centricity", "Centricity", kNamedProvider, "{UNIQ}.ht",
     "MSH|^~\\&|CalvixSkyvar|ZorvikVezarav|||" EMR_DT "||MDM^T02|{UNIQ}|P|2.3.1|||AL|\n"
     "EVN|MDM^T02|" EMR_DT "|\n"
     "PID|1||P100||Jones^Mary^Ann||19800102|F|||||||||||\n" EMR_VISIT
     "TXA|1|DI|TX|" EMR_DT "|Wells^Lee^Ray||||||||||||AU|||||\n"
     "OBX|1|ST|IMAGE_REF||" EMR_LINK "|||||||||" EMR_DT "|\n"},
    {"BrinmoorWord", "brinmoor", kNamedProvider, "{UNIQ}.hl7",
     EMR_BRINMOOR_MSH EMR_BRINMOOR_PID EMR_VISIT EMR_BRINMOOR_OBR EMR_BRINMOOR_OBX},
    {"BrinmoorLetter", "b", kNamedProvider, "{UNIQ}.hl7",
     EMR_BRINMOOR_MSH EMR_BRINMOOR_PID EMR_VISIT EMR_BRINMOOR_OBR EMR_BRINMOOR_OBX},
    {"MedentCoded", "Medent", kNamedProvider, "ST4711.hl7",
     EMR_BRINMOOR_MSH "EVN|ORU^R01|" EMR_DT "|\n" EMR_BRINMOOR_PID
     "PV1|1||||||PRV7^Wells^Ray|PRV7^Wells^Ray|||||||||||\n" EMR_BRINMOOR_OBR EMR_BRINMOOR_OBX},
    {"MedentUncoded", "Medent", kOtherProvider, "ST4711.hl7",
     EMR_BRINMOOR_MSH "EVN|ORU^R01|" EMR_DT "|\n" EMR_BRINMOOR_PID
     "PV1|1||||||Wells^Lee^Ray|Wells^Lee^Ray|||||||||||\n" EMR_BRINMOOR_OBR EMR_BRINMOOR_OBX},
    {"MeditouchCoded", "meditouch", kNamedProvider, "ST4711.hl7",
     "MSH|^~\\&|CalvixSkyvar|ZorvikVezarav||ACCT42|" EMR_DT "||ORU^R01|ST4711|P|2.3\n"
     "PID|1|P100|P100|P100|Jones^Mary^Ann||19800102|F||||||||||||\n"
     "OBR|1|ACC9||ULT^ULTRASOUND|||" EMR_DT "|||||||" EMR_DT "||PRV7^Wells^Ray||||||" EMR_DT "|||F\n"
     "OBX|1|TX|Image^Ref^1||" EMR_LINK "||||||F|" EMR_DT "||" EMR_DT "|01\n"},
    {"MeditouchDefaultOrderingProvider", "meditouch", kOtherProvider, "ST4711.hl7",
     "MSH|^~\\&|CalvixSkyvar|ZorvikVezarav||ACCT42|" EMR_DT "||ORU^R01|ST4711|P|2.3\n"
     "PID|1|P100|P100|P100|Jones^Mary^Ann||19800102|F||||||||||||\n"
     "OBR|1|ACC9||ULT^ULTRASOUND|||" EMR_DT "|||||||" EMR_DT "||ORD1^Doe^Jane||||||" EMR_DT "|||F\n"
     "OBX|1|TX|Image^Ref^1||" EMR_LINK "||||||F|" EMR_DT "||" EMR_DT "|01\n"},
    // The map's name text differs from RLAST: the code, RLAST and the name.
    {"OstiNameBesideLastName", "OSTI", kNamedProvider, "ST4711.hl7",
     "MSH|^~\\&||Calvix Skyvar|CALVIX|FAC1|" EMR_DT "||ORU^R01|ST4711|P|2.3\n"
     "PID|1|P100|P100||Jones^Mary^Ann||19800102|F|||||||||||\n"
     "PV1|||O||||PRV7^Wells^ray^wells|||||\n" EMR_BRINMOOR_OBR "ZID||" EMR_LINK "|0|\n"},
    // The map's name text is RLAST: the code, RFIRST and the name.
    {"OstiNameIsLastName", "OSTI", kOnlyProvider, "ST4711.hl7",
     "MSH|^~\\&||Calvix Skyvar|CALVIX|FAC1|" EMR_DT "||ORU^R01|ST4711|P|2.3\n"
     "PID|1|P100|P100||Jones^Mary^Ann||19800102|F|||||||||||\n"
     "PV1|||O||||PRV8^Ray^wells|||||\n" EMR_BRINMOOR_OBR "ZID||" EMR_LINK "|0|\n"},
    {"OstiUncoded", "OSTI", kOtherProvider, "ST4711.hl7",
     "MSH|^~\\&||Calvix Skyvar|CALVIX|FAC1|" EMR_DT "||ORU^R01|ST4711|P|2.3\n"
     "PID|1|P100|P100||Jones^Mary^Ann||19800102|F|||||||||||\n"
     "PV1|||O||||Wells^Lee^Ray|||||\n" EMR_BRINMOOR_OBR "ZID||" EMR_LINK "|0|\n"},
    {"Sevocity", "Sevocity", kNamedProvider, "ST4711.hl7",
     "MSH|^~\\$|CALVIX|||0123456789abcdef0123456789abcdef|" EMR_DT "||ORU^R01|ST4711||2.3||||\n" EMR_SEVOCITY_PID
     "OBR|1|||DICOM^DICOM||||||||||||Wells^Lee^Ray|||||||||||||||||||||||||||\n" EMR_SEVOCITY_OBX},
    {"Allscripts", "Allscripts", kNamedProvider, "ST4711.hl7",
     "MSH|^~\\$|CALVIX||||||ORU^R01|ST4711||2.3||||\n" EMR_SEVOCITY_PID EMR_VISIT "ORC|CN||||||||||||||||||\n"
     "OBR|1|||DICOM^DICOM||||||||||||^Wells^Ray^Lee^^^^N|||||||||||||||||||||||||||\n" EMR_SEVOCITY_OBX},
    {"eClinical", "eClinical", kNamedProvider, "ST4711.hl7",
     "MSH|^~$|CALVIX|Calvix Skyvar|RAD||" EMR_DT "||ORU^R01|ST4711|P|2.3\n"
     "PID|1||P100|P100|Jones^Mary^Ann||19800102|F|||||||||||\n"
     "PV1|1||||||PRV7^Wells^Ray|PRV7^Wells^Ray|||||||||||\n"
     "OBR|1|ACC9|ACC9|T55^US Pelvis|||" EMR_DT "||" EMR_LINK "|||||||PRV7^Wells^Ray||||||" EMR_DT "|||F||||\n"
     "OBX||IMAGE_REF|||" EMR_LINK "||||||F|||\n"},
};

#undef EMR_DT
#undef EMR_LINK
#undef EMR_VISIT
#undef EMR_BRINMOOR_MSH
#undef EMR_BRINMOOR_PID
#undef EMR_BRINMOOR_OBR
#undef EMR_BRINMOOR_OBX
#undef EMR_SEVOCITY_PID
#undef EMR_SEVOCITY_OBX

void PrintTo(const MessageCase &c, std::ostream *os) { *os << c.label; }

std::string replaceUniq(std::string text, const std::string &uniq) {
  for (size_t at; (at = text.find("{UNIQ}")) != std::string::npos;) text.replace(at, 6, uniq);
  return text;
}

class EmrMessage : public EmrService, public testing::WithParamInterface<MessageCase> {};

// The real edgehub writes one study's message for each type; python3-hl7
// reads it and the type's message as its templates give it, and every field
// of every segment agrees.
TEST_P(EmrMessage, EveryFieldAsTheTemplatesGiveIt) {
  const MessageCase &c = GetParam();
  const std::string out = tmp / "out", pushed = tmp / "pushed";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(pushed);
  putFile(dataDir + "/" + kEmrSettingsFile,
          "viewerBase=https://viewer.example\nfacility=FAC1\norderingProvider=ORD1^Doe^Jane\n");
  chmod((dataDir + "/" + kEmrSettingsFile).c_str(), 0600);
  putFile(dataDir + "/" + datadir::kAccount, protectText("ACCT42"));
  // OSTI pushes the message and deletes it: here the push copies it aside.
  putFile(dataDir + "/PUSH_EMR.txt", "cd %s && cp %s '" + pushed + "/'");
  putFile(tmp / "short.csv", c.codes);
  putFile(tmp / "tests.txt", "T55^US pelvis\n");
  startReceiver(script("STUDIES data " + scriptText(studiesAnswer({messageStudy()})) + "\n"));

  {
    EdgehubRun hub({"-d", dataDir, "-s", "3", "-A", c.type, "-H", out, "-S", tmp / "short.csv|" + (tmp / "tests.txt"),
                    "-p", std::to_string(freePort()), "-v"},
                   tmp / "hub.err");
    // timeSince.txt moves once the message is written (and pushed).
    ASSERT_TRUE(waitFor(60000, [&] { return std::filesystem::exists(dataDir + "/timeSince.txt"); })) << hubErr();
  }
  const std::string dir = strcmp(c.type, "OSTI") == 0 ? pushed : out;
  const std::set<std::string> files = names(dir);
  ASSERT_EQ(files.size(), 1u) << hubErr();
  const std::string name = *files.begin();
  std::string uniq;
  const std::string pattern = c.fileName;
  if (pattern.compare(0, 6, "{UNIQ}") == 0) {
    const std::string ext = pattern.substr(6);
    ASSERT_GT(name.size(), ext.size());
    ASSERT_EQ(name.substr(name.size() - ext.size()), ext);
    uniq = name.substr(0, name.size() - ext.size());
    EXPECT_TRUE(std::all_of(uniq.begin(), uniq.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << name;
  } else {
    EXPECT_EQ(name, pattern);
  }

  const std::string expectedFile = tmp / "expected.hl7";
  putFile(expectedFile, replaceUniq(c.message, uniq));
  std::map<std::string, std::string> want = parseHl7(expectedFile);
  std::map<std::string, std::string> got = parseHl7(dir + "/" + name);
  ASSERT_EQ(want.count("refused"), 0u) << want["refused"];
  ASSERT_EQ(got.count("refused"), 0u) << got["refused"];
  for (const auto &[field, value] : want) EXPECT_EQ(got[field], value) << field;
  for (const auto &[field, value] : got) EXPECT_EQ(want.count(field), 1u) << field << "=" << value;
}

INSTANTIATE_TEST_SUITE_P(Types, EmrMessage, testing::ValuesIn(kMessageCases),
                         [](const testing::TestParamInfo<MessageCase> &i) { return std::string(i.param.label); });

// A birth date whose parts any character separates: PID-7 takes the year,
// month and day from their fixed positions; the compact form stays.
TEST_F(EmrService, BirthDateFromItsFixedPositions) {
  const struct {
    const char *id, *dob;
  } cases[] = {{"B1", "1980/01/02"}, {"B2", "1980.01.02"}, {"B3", "1980-01-02"}, {"B4", "19800102"}};
  std::vector<StudySpec> studies;
  for (const auto &c : cases) {
    StudySpec s = messageStudy();
    s.id = c.id;
    s.dob = c.dob;
    studies.push_back(s);
  }
  const std::string out = tmp / "out";
  std::filesystem::create_directories(out);
  startReceiver(script("STUDIES data " + scriptText(studiesAnswer(studies)) + "\n"));
  {
    EdgehubRun hub({"-d", dataDir, "-s", "3", "-A", "Medent", "-H", out, "-p", std::to_string(freePort()), "-v"},
                   tmp / "hub.err");
    // timeSince.txt moves once every message is written.
    ASSERT_TRUE(waitFor(60000, [&] { return std::filesystem::exists(dataDir + "/timeSince.txt"); })) << hubErr();
  }
  for (const auto &c : cases) {
    std::map<std::string, std::string> message = parseHl7(out + "/" + c.id + ".hl7");
    EXPECT_EQ(message["PID-7-1"], "19800102") << c.dob;
  }
}

}  // namespace
