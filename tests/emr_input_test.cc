// The HL7 input: the fields of order and report messages, the worklist
// request read by Python's JSON reader, and the report put in place in the
// export directory against the local cloud receiver - the copy, the share,
// the wait list and the info, a document outside the report roots never
// taken, and every failing step leaving nothing behind.
#include <sys/stat.h>
#include <utime.h>

#include <map>
#include <set>

#include "edgehub/emr/emrinput.h"
#include "edgehub/emr/emrinputtext.h"
#include "emr_fixture.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// One segment: the name and the fields by number.
std::string segment(const std::string &name, const std::map<int, std::string> &fields) {
  // The map is ordered by key, so rbegin gives the highest field number; an empty map yields the
  // segment name alone.
  int last = fields.empty() ? 0 : fields.rbegin()->first;
  std::string out = name;
  // Numbers missing from the map become empty fields, so each value stays at its position: {{3,
  // "x"}} gives "PID|||x".
  for (int i = 1; i <= last; ++i) {
    auto it = fields.find(i);
    out += "|" + (it == fields.end() ? std::string() : it->second);
  }
  return out;
}

// The header that each test message starts with; its own fields do not vary between cases.
const std::string kMsh = "MSH|^~\\&|EMR|CLINIC|||20240105||SIU^S12|77|P|2.3";

// ---- the order fields ----

TEST(Hl7Order, FieldsAsTheTableSays) {
  // A "want" value of "True" stands for the JSON boolean true rather than a string.
  const struct {
    const char *what;
    std::string message;
    std::map<std::string, std::string> want;  // members checked; "-" for absent
  } cases[] = {
      {"PID-3 stands in for an empty PID-2, uncut; SCH-1 cut",
       segment("PID", {{3, "123^^^X"}, {5, "Doe^Jane"}}) + "\r" + segment("SCH", {{1, "A1^B"}, {2, "F1^x"}, {5, "ACC^1"}}),
       {{"patient_id", "123^^^X"}, {"placer_order_number", "A1"}, {"filler_order_number", "F1"}, {"accession_number", "ACC"}}},
      {"AIP-6 of 12 digits", segment("PID", {{2, "P1"}, {5, "N"}}) + "\n" + segment("AIP", {{3, "Dr^X"}, {6, "202401051430"}}),
       {{"scheduled_procedure_start_date", "20240105"}, {"scheduled_procedure_start_time", "143000"},
        {"performing_physician_name", "Dr^X"}, {"scheduled_performing_physician_name", "Dr^X"}}},
      {"AIP-6 of 8 digits", segment("PID", {{2, "P1"}, {5, "N"}}) + "\n" + segment("AIP", {{6, "20240105"}}),
       {{"scheduled_procedure_start_date", "20240105"}, {"scheduled_procedure_start_time", "-"}}},
      {"cancelled", segment("PID", {{2, "P1"}, {5, "N"}}) + "\r\n" + segment("AIP", {{12, "Cancelled"}}),
       {{"delete", "True"}}},
      {"other status", segment("PID", {{2, "P1"}, {5, "N"}}) + "\r\n" + segment("AIP", {{12, "Booked"}}),
       {{"delete", "-"}}},
      {"e-mail cut at ^", segment("PID", {{2, "P1"}, {5, "N"}, {13, "a@b.example^NET^Internet"}}),
       {{"ge_patient_email", "a@b.example"}, {"patient_phone", "-"}}},
      {"phone cut at ^", segment("PID", {{2, "P1"}, {5, "N"}, {13, "555-1234^PRN"}}),
       {{"patient_phone", "555-1234"}, {"ge_patient_email", "-"}}},
      {"birth date cut, address, sex, referring physician's five components",
       segment("pid", {{2, "P1"}, {5, "N"}, {7, "19800102123456"}, {8, "F"}, {11, "1 Road^^Town"}}) + "\n" +
           segment("PV1", {{8, "1^Smith^John^A^III^Dr^MD"}}) + "\n" + segment("SCH", {{7, "c7"}, {28, "c28"}}),
       {{"patients_birth_date", "19800102"}, {"patient_sex", "F"}, {"patients_address", "1 Road^^Town"},
        {"referring_physician", "1^Smith^John^A^III"}, {"requested_procedure_comments", "c7"},
        {"scheduled_procedure_comments", "c28"}}},
      {"a later segment overwrites; an empty field does not",
       segment("PID", {{2, "P1"}, {5, "First"}}) + "\n" + segment("PID", {{2, "P2"}, {5, ""}}),
       {{"patient_id", "P2"}, {"patient_name", "First"}}},
      {"hostile values stay values", segment("PID", {{2, "P\"1\\"}, {5, "N\x01</x>"}}),
       {{"patient_id", "P\"1\\"}, {"patient_name", "N\x01</x>"}}},
  };
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases join segments with \r, \n and \r\n, so all three segment separators are read.
    const std::string json = worklistRequest(readWorklistEntry(kMsh + "\r" + c.message), "dev1");
    ASSERT_FALSE(json.empty());
    // Every request must carry the request type and device id, and "End" must be the last member
    // of worklist_response.
    EXPECT_EQ(pyJson(dir.path(), json, "d['request_type'], d['device_id'], list(d['worklist_response'])[-1]"),
              "worklist_data dev1 End");
    // Both sides are compared in Python's repr: "True" against repr(True), and any other value
    // against the one-item JSON array read back, so the expected text passes through the same
    // escaping and decoding as the request.
    for (const auto &[member, value] : c.want)
      EXPECT_EQ(pyJson(dir.path(), json, "repr(d['worklist_response'].get('" + member + "', '-'))"),
                pyJson(dir.path(), "[" + jsonText(value == "True" ? "" : value) + "]",
                   value == "True" ? "repr(True)" : "repr(d[0])"))
          << member;
  }
}

// No request results when PID-5 is missing or empty, when only a name is given, or when the text
// is not HL7.
TEST(Hl7Order, NoPatientNoRequest) {
  for (const std::string &m : {segment("PID", {{2, "P1"}}), segment("PID", {{2, "P1"}, {5, ""}}),
                               segment("PID", {{5, "N"}}), std::string("not HL7 at all \x89PNG")}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(worklistRequest(readWorklistEntry(kMsh + "\r" + m), "dev1"), "");
  }
}

// ZED-11 is split at ~ with the empty item dropped, so "K1~~K2" gives two keys.
TEST(Hl7Report, Fields) {
  const ReportFields f = readReportFields(
      kMsh + "\n" + segment("PID", {{2, "P100"}, {5, "Jones^Mary"}}) + "\n" +
      segment("ZED", {{3, "ACC9"}, {11, "K1~~K2"}}) + "\n" + segment("TXA", {{16, "/reports/r.pdf"}}));
  EXPECT_EQ(f.patientId, "P100");
  EXPECT_EQ(f.accession, "ACC9");
  EXPECT_EQ(f.studyKeys, (std::vector<std::string>{"K1", "K2"}));
  EXPECT_EQ(f.reportPath, "/reports/r.pdf");
  // One field short of TXA-16: no report path.
  EXPECT_EQ(readReportFields(segment("TXA", {{15, "x"}})).reportPath, "");
}

// ---- the report put in place ----

constexpr const char kPreshare[] =
    "{\"request_type\":\"sharing\",\"preshare\":true,\"recipients\":[\"x@y.example\"],"
    "\"sop_instance_uids\":[\"PUT_REPORT_SOP_HERE\"]}";

class ReportInput : public EmrTest {
 protected:
  void SetUp() override {
    EmrTest::SetUp();
    inDir = tmp / "in";
    fs::create_directories(inDir);
    // The input and export directories are the same, so written() sees the files a report produces
    // next to the messages.
    copyBounded(config.hl7InputDir, inDir.c_str(), sizeof config.hl7InputDir);
    copyBounded(config.exportDir, inDir.c_str(), sizeof config.exportDir);
    state.interfaceType = kInterfaceReportExport;
    // The receiver answers the study query with one default study (P100, ACC9) and the pre-share
    // query with kPreshare.
    startReceiver("STUDIES data " + scriptText(studiesAnswer({StudySpec()})) + "\nLOG answer logged\n" +
                  "GetPreshare data " + scriptText(kPreshare) + "\n");
    // The pass writes P100-ACC9-1.txt, whose text is the study key that later appears as
    // study_instance_uid and in the GetPreshare log line.
    pass(kInterfaceReportExport);  // the study files of P100 / ACC9
    key = getFile(outDir + "/P100-ACC9-1.txt");
    ASSERT_FALSE(key.empty());
    report = inDir + "/report.pdf";
    putFile(report, "%PDF-1.4 the report\n" + std::string(100000, 'r'));
  }
  void TearDown() override {
    // reportStepFault is cleared so a fault set in one test cannot fail steps in the next.
    reportStepFault = nullptr;
    EmrTest::TearDown();
  }

  std::string message(const std::string &path, const std::string &accession = "ACC9") {
    // A counter gives each message a new name (m1.hl7, m2.hl7, ...), so earlier files never
    // collide with it.
    const std::string name = "m" + std::to_string(++messages) + ".hl7";
    putFile(inDir + "/" + name, kMsh + "\r" + segment("PID", {{2, "P100"}, {5, "Jones^Mary"}}) + "\r" +
                                    segment("ZED", {{3, accession}}) + "\r" + segment("TXA", {{16, path}}) + "\r");
    return name;
  }
  // The export directory's files other than the messages and the report.
  std::set<std::string> written() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(inDir)) {
      const std::string n = e.path().filename().string();
      // Names shorter than four characters are kept as well, which is how "sub" appears in the
      // expected sets below.
      if (n.size() < 4 || (n.compare(n.size() - 4, 4, ".hl7") != 0 && n != "report.pdf")) out.insert(n);
    }
    return out;
  }
  // Wait lists are the .share files in the data directory, not in the export directory.
  std::set<std::string> waitLists() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dataDir))
      if (e.path().extension() == ".share") out.insert(e.path().filename().string());
    return out;
  }

  std::string inDir, key, report;
  int messages = 0;
};

TEST_F(ReportInput, ReportSharedWithItsInfo) {
  const std::string source = getFile(report);
  const std::string name = message(report);
  EXPECT_EQ(processHl7Report(config, state, inDir.c_str(), name.c_str()), ReportOutcome::kDone);
  const std::set<std::string> files = written();
  // The set is sorted, so its first name is uid.pdf, and the uid is read as the text before
  // ".pdf".
  ASSERT_EQ(files.size(), 3u);
  const std::string uid = files.begin()->substr(0, files.begin()->find(".pdf"));
  EXPECT_EQ(files, (std::set<std::string>{uid + ".pdf", uid + ".pdf.info", uid + ".share"}));
  EXPECT_EQ(getFile(inDir + "/" + uid + ".pdf"), source);
  // The report is moved, not copied: the source is gone and the copy holds its bytes.
  EXPECT_FALSE(fs::exists(report));
  EXPECT_EQ(pyJson(tmp.path(), getFile(inDir + "/" + uid + ".pdf.info"), "d['sop_instance_uid'], d['study_instance_uid']"),
            uid + " " + key);
  const std::string share = getFile(inDir + "/" + uid + ".share");
  // In the share, the kPreshare placeholder is replaced by the new uid, "preshare" is removed, and
  // xnothingx is true.
  EXPECT_EQ(pyJson(tmp.path(), share, "d['request_type'], d['xnothingx'], 'preshare' in d, d['sop_instance_uids']"),
            "sharing True False ['" + uid + "']");
  // The wait list in the data directory holds the path of the copied report.
  EXPECT_EQ(getFile(dataDir + "/" + uid + ".share"), inDir + "/" + uid + ".pdf");
  // The pre-share request was asked for the study's key.
  bool asked = false;
  for (const std::string &l : lines()) asked = asked || l.find("|GetPreshare|Uid|" + key + "|~~") != std::string::npos;
  EXPECT_TRUE(asked);
}

// Whichever step fails, nothing is left and the report stays; the next
// try makes exactly one share.
TEST_F(ReportInput, AFailingStepLeavesNothing) {
  const std::string source = getFile(report);
  // The hook makes each named step fail in turn by returning 1 when it is asked about that step's
  // name.
  for (const char *step : {"copy", "wait list", "share", "info", "rename"}) {
    SCOPED_TRACE(step);
    // The variable is static so the lambda can read it without capturing anything.
    static std::string failing;
    failing = step;
    reportStepFault = [](const char *s) { return failing == s ? 1 : 0; };
    const std::string name = message(report);
    EXPECT_EQ(processHl7Report(config, state, inDir.c_str(), name.c_str()), ReportOutcome::kKeep);
    EXPECT_TRUE(written().empty());
    EXPECT_TRUE(waitLists().empty());
    EXPECT_EQ(getFile(report), source);
    // The failed message is removed so that each loop round, and the final try, sees only its own
    // message.
    fs::remove(inDir + "/" + name);
  }
  reportStepFault = nullptr;
  const std::string name = message(report);
  EXPECT_EQ(processHl7Report(config, state, inDir.c_str(), name.c_str()), ReportOutcome::kDone);
  size_t shares = 0;
  // Counting names ending in ".share" shows that the earlier failed tries left no second share
  // behind.
  for (const std::string &n : written()) shares += n.size() > 6 && n.compare(n.size() - 6, 6, ".share") == 0;
  EXPECT_EQ(shares, 1u);
  EXPECT_EQ(waitLists().size(), 1u);
}

// A document that is no plain file inside the report roots is neither
// copied nor deleted; once the message is past the give-up time it is
// moved into the holding directory, the document left where it is.
TEST_F(ReportInput, DocumentsOutsideTheRootsAreNeverTaken) {
  // The setup builds a link to a file outside the root, a linked directory, a file in the data
  // directory and a FIFO; each is a document that must not be taken.
  fs::create_directories(tmp / "elsewhere");
  putFile(tmp / "elsewhere/notes.pdf", "private notes");
  fs::create_symlink(tmp / "elsewhere/notes.pdf", inDir + "/link.pdf");
  fs::create_directories(inDir + "/sub");
  fs::create_symlink(tmp / "elsewhere", inDir + "/sub/out");
  putFile(dataDir + "/cipher.txt", "secret");
  ASSERT_EQ(mkfifo((inDir + "/pipe.pdf").c_str(), 0600), 0);
  const struct {
    const char *what;
    std::string path, file;
  } cases[] = {
      {"the data directory's cipher.txt", dataDir + "/cipher.txt", dataDir + "/cipher.txt"},
      {"a link out of the root", inDir + "/link.pdf", tmp / "elsewhere/notes.pdf"},
      {"a path through a linked directory", inDir + "/sub/out/notes.pdf", tmp / "elsewhere/notes.pdf"},
      {"dot-dot out of the root", inDir + "/../elsewhere/notes.pdf", tmp / "elsewhere/notes.pdf"},
      {"a directory", inDir + "/sub", ""},
      {"a pipe (never waited on)", inDir + "/pipe.pdf", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The target's bytes are recorded first, to show later that they were neither changed nor
    // removed.
    const std::string before = c.file.empty() ? "" : getFile(c.file);
    const std::string name = message(c.path);
    EXPECT_EQ(processHl7Report(config, state, inDir.c_str(), name.c_str()), ReportOutcome::kKeep);
    // Aging the message past kReportGiveUpSeconds by 10 seconds makes the next try give up instead
    // of keeping it.
    setFileAge(inDir + "/" + name, kReportGiveUpSeconds + 10);
    EXPECT_EQ(processHl7Report(config, state, inDir.c_str(), name.c_str()), ReportOutcome::kHeld);
    EXPECT_FALSE(fs::exists(inDir + "/" + name));
    EXPECT_TRUE(fs::exists(dataDir + "/" + kHeldHl7Dir + "/" + name));
    if (!c.file.empty()) {
      EXPECT_EQ(getFile(c.file), before);
    }
    // Only the fixture's own entries remain: nothing was written, and neither the link, the
    // directory nor the pipe was removed.
    EXPECT_EQ(written(), (std::set<std::string>{"link.pdf", "sub", "pipe.pdf"}));
    EXPECT_TRUE(waitLists().empty());
  }
  // The link is still a link, so it was neither followed and replaced nor deleted.
  EXPECT_TRUE(fs::is_symlink(inDir + "/link.pdf"));
  bool logged = false;
  for (const std::string &t : logTexts()) logged = logged || t.find("no plain file inside the report") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A study that never turns up: after the give-up time the message and its
// (checked) document go to the holding directory, not away.
TEST_F(ReportInput, GivenUpReportIsHeld) {
  // No study has the accession NOSUCH, so the first try keeps the message and the report.
  const std::string name = message(report, "NOSUCH");
  EXPECT_EQ(processHl7Report(config, state, inDir.c_str(), name.c_str()), ReportOutcome::kKeep);
  EXPECT_TRUE(fs::exists(report));
  setFileAge(inDir + "/" + name, kReportGiveUpSeconds + 10);
  EXPECT_EQ(processHl7Report(config, state, inDir.c_str(), name.c_str()), ReportOutcome::kHeld);
  EXPECT_TRUE(fs::exists(dataDir + "/" + kHeldHl7Dir + "/" + name));
  // This report lies inside the root, so it is moved into the holding directory with its message.
  EXPECT_TRUE(fs::exists(dataDir + "/" + kHeldHl7Dir + "/report.pdf"));
  EXPECT_FALSE(fs::exists(report));
  EXPECT_TRUE(written().empty());
}

// The report roots file names the roots; then the input directory is none.
TEST_F(ReportInput, ReportRootsSetting) {
  fs::create_directories(tmp / "reports");
  // Of the two listed roots, only the existing one is kept, and it is kept in its canonical form.
  putFile(dataDir + "/" + kReportRootsFile, std::string(tmp / "reports") + "\n/nonexistent\n");
  EXPECT_EQ(reportRoots(config), (std::vector<std::string>{fs::canonical(tmp / "reports").string()}));
  const std::string name = message(report);
  // With a roots file present, the input directory is no longer a root, so its report is kept in
  // place.
  EXPECT_EQ(processHl7Report(config, state, inDir.c_str(), name.c_str()), ReportOutcome::kKeep);
  EXPECT_TRUE(fs::exists(report));
  const std::string other = tmp / "reports/r.pdf";
  putFile(other, "%PDF-1.4 other");
  // A report under the listed root is taken and removed from where it was.
  EXPECT_EQ(processHl7Report(config, state, inDir.c_str(), message(other).c_str()), ReportOutcome::kDone);
  EXPECT_FALSE(fs::exists(other));
}

}  // namespace
