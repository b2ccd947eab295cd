// Sharing lists, sharing requests and picture sets in the export tree,
// against the local cloud receiver: what reaches the cloud, under which
// names, in which request, and what is left on the PC afterwards.
#include "edgehub/sharing/sharing.h"

#include <functional>
#include <thread>

#include "core/dicom/dicomfile.h"
#include "edgehub/road/queues.h"
#include "edgehub/sharing/sharetext.h"
#include "edgehub/service/startup.h"
#include "edgehub_export_fixture.h"
#include "rawdicom.h"

namespace {

using platform::SupervisedWork;

const char *const kUid1 = kImageUid;
const char *const kUid2 = "1.2.826.0.1.3680043.2.1143.77.2";
const char *const kUid3 = "1.2.826.0.1.3680043.2.1143.77.3";
const char *const kCropRule = "CROP answer 10%|10%|90%|90%\n";

class Sharing : public ExportPassTest {
 protected:
  void SetUp() override {
    ExportPassTest::SetUp();
    // An activation older than a minute is not checked again before a
    // request: the receiver's answer to the request is all that counts.
    setAge(dataDir + "/" + datadir::kDisplayName, 3600);
  }

  // The receiver's script: uploads stored, requests answered "success".
  std::string script(const std::string &first = "") const {
    return first + "API answer success\nLOG answer ok\n" + kCropRule + "* store " + store + "\n";
  }

  // A path as a workstation writes it into JSON: every '/' escaped.
  static std::string escaped(const std::string &path) {
    std::string out;
    for (char c : path) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
  }
  static std::string filesMember(const std::vector<std::string> &paths) {
    std::string out = "\"files\":[";
    for (size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + std::string("\"") + escaped(paths[i]) + "\"";
    return out + "]";
  }

  // What a Python expression over the JSON text d gives ("" when the text
  // is no JSON): the standard's own reader, not ours.
  std::string py(const std::string &json, const std::string &expression) {
    const std::string in = tmp / "py.json", out = tmp / "py.out";
    putFile(in, json);
    fs::remove(out);
    sh("/usr/bin/python3 -c " + q("import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\nprint(" +
                                  expression + ")") +
       " " + q(in) + " > " + q(out) + " 2>/dev/null");
    std::string text = getFile(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The sharing requests that reached the cloud, as JSON texts.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    const std::string mark = "|sharing|";
    for (const std::string &line : lines()) {
      size_t at = line.find(mark);
      if (line.compare(0, 4, "API/") != 0 || at == std::string::npos) continue;
      out.push_back(line.substr(at + mark.size(), line.size() - at - mark.size() - 3));
    }
    return out;
  }

  // Field i (from 0) of a stored upload's header: 1 the name field, 3 the kind.
  std::string headerField(const std::string &stored, int i) const {
    const std::string h = header(stored);
    size_t start = 0;
    for (; i > 0; --i) {
      const size_t bar = h.find('|', start);
      if (bar == std::string::npos) return "";
      start = bar + 1;
    }
    return h.substr(start, h.find('|', start) - start);
  }
  std::string nameField(const std::string &stored) const { return headerField(stored, 1); }

  // The stored metadata uploads.
  std::vector<std::string> metaUploads() const {
    std::vector<std::string> out;
    for (const std::string &n : stored())
      if (n.compare(0, 5, "meta.") == 0) out.push_back(n);
    return out;
  }
  size_t storedEvents(const std::string &name) const {
    size_t n = 0;
    for (const RecvEvent &e : events()) n += e.event == "stored" && e.text.compare(0, name.size() + 1, name + " ") == 0;
    return n;
  }

  // Names in a directory (not recursive).
  static std::set<std::string> namesIn(const std::string &dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // The names in dir that end with suffix.
  static std::vector<std::string> namesEnding(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    for (const std::string &n : namesIn(dir))
      if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) out.push_back(n);
    return out;
  }
  // The one name in dir that ends with suffix, "" when there is not exactly one.
  static std::string onlyWith(const std::string &dir, const std::string &suffix) {
    const std::vector<std::string> names = namesEnding(dir, suffix);
    return names.size() == 1 ? names[0] : "";
  }
};

// ---- sharing lists ----

// Under the anonymising mode's ".dcm" filter: the list is still handled;
// the image reaches the cloud scrubbed under its UID, the PDF under a
// metadata name with a new UID; the next pass sends the request naming
// both, in list order; nothing of it stays on the PC.
TEST_F(Sharing, ListOfAnImageAndAPdf) {
  startReceiver(script());
  modes(true, false, false);
  const std::string image = putImage("VP6/a.dcm", kUid1);
  const std::string pdf = put("VP6/report.pdf", "%PDF-1.4 a report");
  put("VP6/s.sharing", "{\"sender\":{\"name\":\"Dr. A\"},\"optional_message_text\":\"see \\\"this\\\"\","
                       "\"subject_header\":\"x\",\"recipients\":[{\"email\":\"a@b.example\"}],"
                       "\"patient_information\":{\"patient_name\":\"Doe^Jane\",\"mrn\":\"1\\/2\"},\n  " +
                           filesMember({image, pdf}) + "}\n");
  runPass();

  const std::string dicomName = std::string(kUid1) + ".dcm";
  ASSERT_EQ(stored().count(dicomName), 1u);
  EXPECT_EQ(dumpOf(store + "/" + dicomName).find("Doe^Jane"), std::string::npos);
  EXPECT_EQ(headerField(dicomName, 3), "Export");
  const std::vector<std::string> metas = metaUploads();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(getFile(store + "/" + metas[0]), "%PDF-1.4 a report");
  const std::string meta = nameField(metas[0]);
  const std::string pdfUid = py(meta, "d['sop_instance_id']");
  EXPECT_TRUE(isValidUid(pdfUid.c_str())) << meta;
  EXPECT_NE(pdfUid, kUid1);
  EXPECT_EQ(py(meta, "d['file_suffix']"), ".pdf");
  EXPECT_EQ(py(meta, "d['patient_information']['mrn']"), "1/2");
  EXPECT_EQ(py(meta, "list(d)"), "['sop_instance_id', 'file_suffix', 'patient_information']");

  // The sources and the list are gone, the request waits beside the list.
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(pdf));
  const std::string requestName = onlyWith(exportDir + "/VP6", ".share");
  ASSERT_EQ(namesIn(exportDir + "/VP6"), std::set<std::string>{requestName});
  EXPECT_EQ(requestName.substr(requestName.size() - 16), ".s.sharing.share");
  EXPECT_FALSE(fs::exists(dataDir + "/" + requestName));  // no wait list
  EXPECT_TRUE(requests().empty());

  runPass();
  const std::vector<std::string> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(py(sent[0], "d['sop_instance_uids']"), "['" + std::string(kUid1) + "', '" + pdfUid + "']");
  EXPECT_EQ(py(sent[0], "list(d)"),
            "['request_type', 'sender', 'optional_message_text', 'subject_header', 'recipients', "
            "'sop_instance_uids']");
  EXPECT_EQ(py(sent[0], "d['optional_message_text']"), "see \"this\"");
  EXPECT_EQ(py(sent[0], "d['recipients'][0]['email']"), "a@b.example");
  EXPECT_TRUE(namesIn(exportDir + "/VP6").empty());
  EXPECT_EQ(namesIn(exportDir), std::set<std::string>{"VP6"});
  // No progress of the list is left in the data directory.
  EXPECT_TRUE(namesEnding(dataDir, ".progress.txt").empty());
}

// An upload that fails leaves a copy in the export directory and a wait
// list; the request waits while the copy exists (its list renewed, however
// old), and then a minute more; it is sent once.
TEST_F(Sharing, FailedUploadWaitsForItsCopy) {
  startReceiver(script("* times 2 close\n"));
  const std::string image = putImage("SFILES/a.dcm", kUid1);
  put("SFILES/s.sharing", "{" + filesMember({image}) + "}");
  runPass();

  const std::string copy = exportDir + "/" + kUid1 + ".dcm";
  EXPECT_FALSE(fs::exists(image));
  ASSERT_TRUE(fs::exists(copy));
  const std::string requestName = onlyWith(exportDir + "/SFILES", ".share");
  ASSERT_NE(requestName, "");
  const std::string waitList = dataDir + "/" + requestName;
  EXPECT_EQ(getFile(waitList), copy);
  EXPECT_EQ(getFile(dataDir + "/" + datadir::kFileFailedCount), "1");

  // The copy's own upload fails too: it still holds the request back.
  setAge(waitList, 3600);
  runPass();
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(requests().empty());
  struct stat st;
  ASSERT_EQ(stat(waitList.c_str(), &st), 0);
  EXPECT_LT(time(nullptr) - st.st_mtime, 60);

  // Uploaded now; the list stays for a minute after its last copy left.
  runPass();
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(stored(), std::set<std::string>{std::string(kUid1) + ".dcm"});
  runPass();
  EXPECT_TRUE(fs::exists(waitList));
  EXPECT_TRUE(requests().empty());

  setAge(waitList, 61);
  runPass();  // the settled list goes
  EXPECT_FALSE(fs::exists(waitList));
  runPass();  // the request goes
  runPass();
  const std::vector<std::string> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(py(sent[0], "d['sop_instance_uids']"), "['" + std::string(kUid1) + "']");
  EXPECT_TRUE(namesIn(exportDir + "/SFILES").empty());
}

// A file whose processing cannot ask the cloud is kept as a failed upload
// is: its copy (not yet processed, as the export watcher processes every
// file it sends) waits in the export directory, and the request with it.
TEST_F(Sharing, ProcessingThatWaitsForTheCloudKeepsACopy) {
  startReceiver(script("CROP close\n"));
  modes(true, false, false);
  const std::string image = putImage("VP6/a.dcm", kUid1);
  const std::string bytes = getFile(image);
  put("VP6/s.sharing", "{" + filesMember({image}) + "}");
  runPass();
  const std::string copy = exportDir + "/" + kUid1 + ".dcm";
  EXPECT_FALSE(fs::exists(image));
  EXPECT_EQ(getFile(copy), bytes);
  EXPECT_TRUE(stored().empty());
  const std::string requestName = onlyWith(exportDir + "/VP6", ".share");
  ASSERT_NE(requestName, "");
  EXPECT_EQ(getFile(dataDir + "/" + requestName), copy);
  EXPECT_EQ(py(getFile(exportDir + "/VP6/" + requestName), "d['sop_instance_uids']"), "['" + std::string(kUid1) + "']");
}

// Processing that fails under the anonymising mode (the cloud has no crop
// values for the device): the image is deleted, never uploaded nor copied,
// and the request leaves it out; the PDF beside it goes as ever.
TEST_F(Sharing, ImageThatFailsAnonymisingIsDeletedAndLeftOut) {
  startReceiver(script("CROP answer EMPTY\n"));
  modes(true, false, false);
  const std::string image = putImage("VP6/a.dcm", kUid1);
  const std::string pdf = put("VP6/report.pdf", "%PDF-1.4 a report");
  put("VP6/s.sharing", "{" + filesMember({image, pdf}) + "}");
  runPass();

  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(pdf));
  const std::vector<std::string> metas = metaUploads();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(stored(), std::set<std::string>{metas[0]});
  const std::string pdfUid = py(nameField(metas[0]), "d['sop_instance_id']");
  bool told = false;
  for (const std::string &t : logTexts()) told = told || t.find("Skyvar FAIL:  No crop values") != std::string::npos;
  EXPECT_TRUE(told);

  const std::string requestName = onlyWith(exportDir + "/VP6", ".share");
  ASSERT_NE(requestName, "");
  EXPECT_EQ(namesIn(exportDir + "/VP6"), std::set<std::string>{requestName});
  EXPECT_EQ(namesIn(exportDir), std::set<std::string>{"VP6"});  // no copy of the image
  EXPECT_FALSE(fs::exists(dataDir + "/" + requestName));        // no wait list
  runPass();
  const std::vector<std::string> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(py(sent[0], "d['sop_instance_uids']"), "['" + pdfUid + "']");
}

constexpr char kHeaderless[] = "is DICOM without a DICOM file's header; it is kept in quarantine as ";

// In the anonymising mode a listed file goes as it is only when the
// toolkit's reader finds no DICOM in it. DICOM that is no DICOM file (no
// preamble, no meta group first) is never uploaded: a bare data set in each
// encoding, one cut short, one after a stray meta element. Each is kept in
// the quarantine as it came, the cloud hears of it, and the request leaves
// it out; a real JPEG and a PDF beside them go as ever. The optimising mode
// sends every one of them as it is.
TEST_F(Sharing, DicomThatIsNoDicomFileIsSharedOnlyOutsideTheAnonymisingMode) {
  const std::string image = tmp / "image.dcm";
  ASSERT_TRUE(makeImage(image, kBirthDate));
  const std::string explicitSet = tmp / "explicit.set";
  ASSERT_TRUE(bareDataSet(image, explicitSet, "+te"));
  const std::string jpeg = tmp / "photo.jpg";
  ASSERT_TRUE(makeJpeg(jpeg));
  struct Entry {
    std::string name, bytes;
    bool dicom;
  };
  std::vector<Entry> entries = {{"implicit.dcm", "", true}, {"big.bin", "", true}, {"cut.dat", "", true},
                                {"meta.img", "", true},     {"photo.jpg", "", false}, {"r.pdf", "%PDF-1.4 a report", false}};
  ASSERT_TRUE(bareDataSet(image, tmp / "implicit.set", "+ti"));
  ASSERT_TRUE(bareDataSet(image, tmp / "big.set", "+tb"));
  entries[0].bytes = getFile(tmp / "implicit.set");
  entries[1].bytes = getFile(tmp / "big.set");
  const std::string whole = getFile(explicitSet);
  entries[2].bytes = whole.substr(0, whole.size() - 5000);  // in the middle of the pixels
  entries[3].bytes = rawdicom::element(2, 0x10, "UI", "1.2.840.10008.1.2.1") + whole;
  entries[4].bytes = getFile(jpeg);

  for (const bool anonymise : {false, true}) {
    SCOPED_TRACE(anonymise ? "anonymising" : "optimising");
    restartReceiver(script());
    fs::remove_all(store);
    fs::create_directories(store);
    modes(anonymise, !anonymise, false);
    std::vector<std::string> paths;
    for (const Entry &e : entries) {
      paths.push_back(put("VP6/" + e.name, e.bytes));
      ASSERT_EQ(isDicomFile(paths.back().c_str(), ""), 0) << e.name << " is a DICOM file by its first bytes";
    }
    put("VP6/s.sharing", "{" + filesMember(paths) + "}");
    runPass();

    // What the cloud got: only the files that are no DICOM (all of them
    // outside the anonymising mode), as they are.
    std::map<std::string, std::string> uidOf;  // by content
    for (const std::string &m : metaUploads()) {
      const std::string bytes = getFile(store + "/" + m);
      uidOf[bytes] = py(nameField(m), "d['sop_instance_id']");
    }
    std::vector<std::string> expectedUids;
    for (size_t j = 0; j < entries.size(); ++j) {
      const Entry &e = entries[j];
      SCOPED_TRACE(e.name);
      EXPECT_FALSE(fs::exists(paths[j]));
      const bool shared = !(anonymise && e.dicom);
      EXPECT_EQ(uidOf.count(e.bytes), shared ? 1u : 0u);
      if (shared) {
        expectedUids.push_back(uidOf[e.bytes]);
        continue;
      }
      const std::string kept = keptFile(e.name);
      ASSERT_NE(kept, "") << "nothing kept";
      EXPECT_TRUE(getFile(kept) == e.bytes) << "the kept file is not the file as it came";
      const std::string log = "Skyvar:  Sharing list entry " + std::to_string(j + 1) + " " + kHeaderless + kept;
      const std::vector<std::string> logs = logTexts();
      EXPECT_NE(std::find(logs.begin(), logs.end(), log), logs.end()) << log;
    }
    EXPECT_EQ(stored().size(), expectedUids.size());
    if (!anonymise) {
      EXPECT_TRUE(quarantined().empty());
    }
    const std::string requestName = onlyWith(exportDir + "/VP6", ".share");
    ASSERT_NE(requestName, "");
    std::string uids;
    for (const std::string &u : expectedUids) uids += (uids.empty() ? "'" : ", '") + u + "'";
    EXPECT_EQ(py(getFile(exportDir + "/VP6/" + requestName), "d['sop_instance_uids']"), "[" + uids + "]");
    fs::remove(exportDir + "/VP6/" + requestName);
  }
}

// A listed file whose DICOM test cannot be completed never leaves as it
// is: with its reader killed (by its limits, say) or without the data
// dictionary, the file is kept in the quarantine and the cloud hears why.
TEST_F(Sharing, AnEntryWhoseDicomTestCannotFinishIsKept) {
  const struct {
    const char *what;
    std::function<void()> spoil;
    std::string reason;
  } cases[] = {
      {"the reader killed",
       [&] {
         // Only the whole-file read (the one that skips long values).
         replaceTool("dcmdump", "for a in \"$@\"; do [ \"$a\" = -M ] && kill -9 $$; done\nexec " +
                                    std::string(EDGE_PROCESS_DIR) + "/dcmdump \"$@\"\n");
       },
       "dcmdump: killed by signal 9"},
      {"no data dictionary", [&] { fs::remove(dataDir + "/" + datadir::kDictionary); },
       "dcmdump: the data dictionary could not be loaded"},
  };
  modes(true, false, false);
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restartReceiver(script());
    fs::remove(procDir + "/dcmdump");
    fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/dcmdump", procDir + "/dcmdump");
    c.spoil();
    const std::string name = "r" + std::to_string(++n) + ".pdf";
    const std::string pdf = put("VP6/" + name, "%PDF-1.4 a report");
    put("VP6/s.sharing", "{" + filesMember({pdf}) + "}");
    runPass();
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(fs::exists(pdf));
    const std::string kept = keptFile(name);
    ASSERT_NE(kept, "");
    EXPECT_EQ(getFile(kept), "%PDF-1.4 a report");
    const std::vector<std::string> logs = logTexts();
    ASSERT_EQ(logs.size(), 1u);
    const std::string start = "Skyvar:  Sharing list entry 1 could not be tested for DICOM (" + c.reason;
    const std::string end = "); it is kept in quarantine as " + kept;
    EXPECT_EQ(logs[0].compare(0, start.size(), start), 0) << logs[0];
    EXPECT_TRUE(logs[0].size() > end.size() && logs[0].compare(logs[0].size() - end.size(), end.size(), end) == 0)
        << logs[0];
    fs::remove(exportDir + "/VP6/" + onlyWith(exportDir + "/VP6", ".share"));
  }
}

// Only plain files of the export directory are shared. Anything else is
// neither sent nor deleted, and the cloud hears of it without the path; a
// file that can be neither uploaded nor copied stays as well.
TEST_F(Sharing, WhatIsNeverSentNorDeleted) {
  startReceiver(script("* times 1 close\n"));
  const std::string cipher = dataDir + "/cipher.txt";
  putFile(cipher, "protectionKey=secret\n");
  fs::create_directories(tmp / "elsewhere");
  putFile(tmp / "elsewhere/notes.pdf", "private");
  fs::create_directories(exportDir + "/VP6");
  fs::create_symlink(tmp / "elsewhere/notes.pdf", exportDir + "/VP6/link.pdf");
  const std::string scrubWork = put(".pixscrub.4711.AbCdEf/input.raw", "raw pixels");
  fs::create_directories(exportDir + "/adir.x");
  // The image's upload fails and its copy cannot be made: a directory has
  // the copy's name.
  const std::string image = putImage("VP6/a.dcm", kUid1);
  const std::string imageBytes = getFile(image);
  fs::create_directories(exportDir + "/" + kUid1 + ".dcm");
  // A UID from a file names files only when it is a UID.
  const std::string badUid = putImage("VP6/b.dcm", "1.2.03");
  put("VP6/s.sharing", "{" +
                           filesMember({cipher, exportDir + "/VP6/link.pdf", exportDir + "/VP6/../../data/cipher.txt",
                                        scrubWork, exportDir + "/adir.x", image, "", badUid}) +
                           "}");
  // The image is scrubbed on its way, as a copy: what stays is the user's
  // file as it was.
  modes(true, false, false);
  runPass();

  EXPECT_EQ(getFile(cipher), "protectionKey=secret\n");
  EXPECT_EQ(getFile(tmp / "elsewhere/notes.pdf"), "private");
  EXPECT_TRUE(fs::is_symlink(exportDir + "/VP6/link.pdf"));
  EXPECT_EQ(getFile(scrubWork), "raw pixels");
  EXPECT_EQ(getFile(image), imageBytes);
  EXPECT_TRUE(fs::exists(badUid));
  EXPECT_TRUE(stored().empty());
  const std::vector<std::string> logs = logTexts();
  std::vector<std::string> expected;
  for (int j : {1, 2, 3, 4, 5})
    expected.push_back("Skyvar:  Sharing list entry " + std::to_string(j) +
                       " is no file of the export directory; it is neither sent nor deleted");
  expected.push_back(
      "Skyvar:  Sharing list entry 8 is a DICOM file without a valid SOP Instance UID; it stays and is not shared");
  expected.push_back("Skyvar:  Sharing list entry 6 was neither uploaded nor kept as a copy; it stays and is not shared");
  EXPECT_EQ(logs, expected);
  // The request names nothing.
  const std::string requestName = onlyWith(exportDir + "/VP6", ".share");
  ASSERT_NE(requestName, "");
  EXPECT_EQ(py(getFile(exportDir + "/VP6/" + requestName), "d['sop_instance_uids']"), "[]");
}

// A pre-share: the request says so and carries the study UID; the report
// placeholder comes last; a listed image is tagged with the study UID and
// goes as "Export-Pre".
TEST_F(Sharing, Preshare) {
  startReceiver(script());
  put("missing.sharing", "{\"preshare\":true,\"share_report\":true,\"patient_information\":{\"study_instance_uid\":"
                         "\"1.2.3.4\"}," +
                             filesMember({exportDir + "/gone.dcm", "/nowhere/r.pdf"}) + "}");
  runPass();
  const std::string requestName = onlyWith(exportDir, ".share");
  ASSERT_NE(requestName, "");
  EXPECT_EQ(getFile(exportDir + "/" + requestName),
            "{\"request_type\":\"sharing\",\"sender\":{ },\"optional_message_text\":{ },\"subject_header\":{ },"
            "\"recipients\":[ ],\"preshare\":true,\"study_instance_uid\":\"1.2.3.4\","
            "\"sop_instance_uids\":[\"PUT_REPORT_SOP_HERE\"]}");
  runPass();
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(py(requests()[0], "(d['preshare'], d['sop_instance_uids'])"), "(True, ['PUT_REPORT_SOP_HERE'])");

  const std::string image = putImage("VP6/a.dcm", kUid2, "(0020,000d) UI [1.2.826.0.1.3680043.2.1143.78.1]\n");
  put("VP6/p.sharing", "{\"preshare\":true,\"patient_information\":{\"study_instance_uid\":\"1.2.3.5\"}," +
                           filesMember({image}) + "}");
  runPass();
  const std::string name = std::string(kUid2) + ".dcm";
  ASSERT_EQ(stored().count(name), 1u);
  EXPECT_EQ(headerField(name, 3), "Export-Pre");
  EXPECT_NE(dumpOf(store + "/" + name).find("[1.2.3.5]"), std::string::npos) << dumpOf(store + "/" + name);
  runPass();
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(py(requests()[1], "(d['study_instance_uid'], d['sop_instance_uids'])"),
            "('1.2.3.5', ['" + std::string(kUid2) + "'])");
}

// A list that is no strict JSON, or whose members have the wrong form,
// stays as it is and nothing is sent; the message names the list, never
// its content.
TEST_F(Sharing, UnusableListsStay) {
  startReceiver(script());
  const std::string image = putImage("VP6/a.dcm", kUid1);
  struct Case {
    const char *what;
    std::string text;
    std::string message;  // after the path
  };
  const std::vector<Case> cases = {
      {"no JSON", "Doe^Jane, share please", ""},
      {"bare words", "{files:[\"" + image + "\"],sender:Doe^Jane}", ""},
      {"a trailing comma", "{" + filesMember({image}) + ",}", ""},
      {"a raw line break in a path", "{\"files\":[\"" + image + "\nx\"]}", ""},
      {"a path that is a number", "{\"files\":[\"" + escaped(image) + "\",7]}", ": entry 2 of files is no path; it stays"},
      {"a lone surrogate", "{\"files\":[\"\\ud800" + escaped(image) + "\"]}", ""},
      {"patient information as a text", "{\"patient_information\":\"Doe^Jane\"," + filesMember({image}) + "}",
       ": patient_information is no object; it stays"},
      {"a study UID that is none", "{\"preshare\":true,\"patient_information\":{\"study_instance_uid\":\"1.2.x\"}," +
                                         filesMember({image}) + "}",
       ": study_instance_uid is no UID; it stays"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string list = put("VP6/bad.sharing", c.text);
    testing::internal::CaptureStderr();
    runPass();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.message.empty() ? "jsn parse failed " + list + "\n" : "Sharing list " + list + c.message + "\n");
    EXPECT_EQ(getFile(list), c.text);
    EXPECT_TRUE(fs::exists(image));
    EXPECT_EQ(namesIn(exportDir + "/VP6"), (std::set<std::string>{"a.dcm", "bad.sharing"}));
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(lines().empty());
}

// With processing on and two workers, entries 2 and 3 wait as references
// in Q1 and Q2 (naming their tagged work copies, never the user's files)
// while entry 1 is processed; the handler takes back the references no
// worker took, and each file goes once.
TEST_F(Sharing, PreQueueingDealsEntriesToTheWorkerQueues) {
  startReceiver(script());
  modes(false, true, false);
  config.workerCount = 2;
  fs::create_directories(dataDir + "/Q1");
  fs::create_directories(dataDir + "/Q2");
  const std::string seen = tmp / "seen.txt";
  // The transcoder of this test notes the queues at its first run, and the
  // study of each referenced copy.
  replaceTool("transcodr", "[ -e " + q(seen) + " ] && exit 0\ncd " + q(dataDir) +
                               " && for f in Q1/* Q2/*; do echo \"$f $(cat \"$f\") $(dcmdump -q +P StudyInstanceUID "
                               "\"$(cat \"$f\")\")\"; done > " + q(seen) + "\n");
  const std::string a = putImage("VP6/a.dcm", kUid1), b = putImage("VP6/b.dcm", kUid2), c = putImage("VP6/c.dcm", kUid3);
  put("VP6/s.sharing", "{\"preshare\":true,\"patient_information\":{\"study_instance_uid\":\"1.2.3.9\"}," +
                           filesMember({a, b, c}) + "}");
  runPass();

  std::istringstream in(getFile(seen));
  std::vector<std::string> refs;
  for (std::string line; std::getline(in, line);) refs.push_back(line);
  ASSERT_EQ(refs.size(), 2u) << getFile(seen);
  const std::string work = exportDir + "/" + kShareWorkDir + "/";
  for (int i = 0; i < 2; ++i) {
    const std::string uid = i == 0 ? kUid2 : kUid3;
    const std::string j = i == 0 ? "000002" : "000003";
    SCOPED_TRACE(refs[i]);
    EXPECT_EQ(refs[i].compare(0, 3, i == 0 ? "Q1/" : "Q2/"), 0);
    EXPECT_NE(refs[i].find("." + j + "." + uid + ".REF " + work), std::string::npos);
    EXPECT_NE(refs[i].find(uid + ".dcm (0020,000d) UI [1.2.3.9]"), std::string::npos);
  }
  EXPECT_TRUE(namesIn(dataDir + "/Q1").empty());
  EXPECT_TRUE(namesIn(dataDir + "/Q2").empty());
  EXPECT_FALSE(fs::exists(exportDir + "/" + kShareWorkDir));
  for (const char *uid : {kUid1, kUid2, kUid3}) EXPECT_EQ(storedEvents(std::string(uid) + ".dcm"), 1u) << uid;
}

// A worker that took a reference is waited for, however long it takes;
// the file goes once, as the worker left it.
TEST_F(Sharing, AWorkerThatTookAReferenceIsWaitedFor) {
  startReceiver(script());
  modes(false, false, true);
  // Entry 1's processing takes long enough for the worker to come first.
  replaceTool("transcodr", "[ -e " + q(tmp / "slow") + " ] && exit 0\ntouch " + q(tmp / "slow") + "\nsleep 2\n");
  const std::string a = putImage("VP6/a.dcm", kUid1), b = putImage("VP6/b.dcm", kUid2);
  put("VP6/s.sharing", "{" + filesMember({a, b}) + "}");
  auto work = std::make_shared<SupervisedWork>();
  std::thread passThread([this, work] { runPass(work); });

  // The worker of Q: takes the reference of entry 2 as soon as it is there.
  std::string reference, claimed;
  for (int i = 0; i < 600 && reference.empty(); ++i) {
    for (const std::string &n : namesIn(dataDir + "/Q"))
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".REF") == 0) reference = dataDir + "/Q/" + n;
    if (reference.empty()) platform::sleepMs(10);
  }
  ASSERT_NE(reference, "");
  claimed = reference + kReferenceClaimSuffix;
  const bool took = rename(reference.c_str(), claimed.c_str()) == 0;
  if (took) {
    const std::string copy = getFile(claimed);
    const time_t stamp = work->aliveStamp;
    platform::sleepMs(3000);
    // Still waiting, and keeping the pass alive: entry 2 has not gone. (The
    // stamp moves once a second; on a busy machine that may come late.)
    for (int i = 0; i < 600 && work->aliveStamp <= stamp; ++i) platform::sleepMs(100);
    EXPECT_EQ(storedEvents(std::string(kUid2) + ".dcm"), 0u);
    EXPECT_GT(work->aliveStamp, stamp);
    setTextValue(copy, "StudyDescription", "by the worker");
    fs::remove(claimed);
  }
  passThread.join();
  ASSERT_TRUE(took) << "the handler came first";
  const std::string name = std::string(kUid2) + ".dcm";
  EXPECT_EQ(storedEvents(name), 1u);
  EXPECT_NE(dumpOf(store + "/" + name).find("by the worker"), std::string::npos);
  EXPECT_EQ(storedEvents(std::string(kUid1) + ".dcm"), 1u);
}

// A run that was killed left its list's work copies and the references
// that workers had taken: the next start removes them (the list is taken up
// again from its sources); references not yet taken stay for the workers.
TEST_F(Sharing, StartUpRemovesWhatAKilledRunLeft) {
  put(std::string(kShareWorkDir) + "/0000000001.000002.1.2.3.dcm", "work copy");
  fs::create_directories(dataDir + "/Q1");
  putFile(dataDir + "/Q1/0000000001.000002.1.2.3.REF.taken", "taken");
  putFile(dataDir + "/Q/0000000001.000003.1.2.4.REF", "not taken");
  recoverInterruptedWork(config, state);
  EXPECT_FALSE(fs::exists(exportDir + "/" + kShareWorkDir));
  EXPECT_TRUE(namesIn(dataDir + "/Q1").empty());
  EXPECT_EQ(namesIn(dataDir + "/Q"), std::set<std::string>{"0000000001.000003.1.2.4.REF"});
}

// ---- picture sets ----

// A picture set in a workstation's directory ("VP6": nothing else there
// is uploaded): PINFO.JSON from its data.kst, then its pictures with it.
TEST_F(Sharing, PictureSet) {
  startReceiver(script("* times 2 close\n"));
  put("set/VP6/data.kst", "ID=1700000000\r\nlastname=O\"Brien\\\r\nfirstname=Ann\r\nborn=1980-3-7\r\n"
                      "patientid=P1\r\nsurgeon=Dr X\r\nprocedure=Scope\r\n");
  put("set/VP6/a.jpg", "picture a");
  put("set/VP6/B.JPG", "picture b");
  put("bare/VP6/data.kst", "firstname=Ann\n");
  put("bare/VP6/c.jpg", "picture c");
  put("empty/VP6/data.kst", "lastname=Roe\n");

  // Both uploads fail: the set stays, with its patient information.
  runPass();
  const std::string pinfo = getFile(exportDir + "/set/VP6/PINFO.JSON");
  EXPECT_EQ(py(pinfo, "(d['patient_name'], d['patient_dob'], d['other_names'], d['patient_id'])"),
            "('O\"Brien\\\\', '1980-03-07', 'Ann', 'P1')");
  EXPECT_EQ(py(pinfo, "list(d)"),
            "['acquisition_date', 'study_instance_uid', 'patient_id', 'patient_name', 'patient_dob', "
            "'other_names', 'performing_physician', 'study_description']");
  char date[64];
  time_t id = 1700000000;
  struct tm local;
  strftime(date, sizeof date, "%Y-%m-%d-%H-%M-%S", localtime_r(&id, &local));
  EXPECT_EQ(py(pinfo, "d['acquisition_date']"), date);
  const std::string study = py(pinfo, "d['study_instance_uid']");
  EXPECT_TRUE(isValidUid(study.c_str()));
  EXPECT_EQ(pinfo.front(), '{');
  EXPECT_EQ(pinfo.substr(pinfo.size() - 4), "\"\n}\n");
  EXPECT_EQ(namesIn(exportDir + "/set/VP6"), (std::set<std::string>{"data.kst", "PINFO.JSON", "a.jpg", "B.JPG"}));

  // Both go now, under one study; the set is gone.
  runPass();
  const std::vector<std::string> metas = metaUploads();
  ASSERT_EQ(metas.size(), 2u);
  std::set<std::string> pictures, uids;
  for (const std::string &m : metas) {
    pictures.insert(getFile(store + "/" + m));
    const std::string field = nameField(m);
    EXPECT_EQ(py(field, "(d['file_suffix'], d['patient_information']['study_instance_uid'])"),
              "('.jpg', '" + study + "')");
    uids.insert(py(field, "d['sop_instance_id']"));
  }
  EXPECT_EQ(pictures, (std::set<std::string>{"picture a", "picture b"}));
  EXPECT_EQ(uids.size(), 2u);
  EXPECT_TRUE(namesIn(exportDir + "/set/VP6").empty());
  EXPECT_TRUE(namesEnding(dataDir, ".progress.txt").empty());
  // Without a last name, or without pictures, a set is left alone.
  EXPECT_EQ(namesIn(exportDir + "/bare/VP6"), (std::set<std::string>{"data.kst", "c.jpg"}));
  EXPECT_EQ(namesIn(exportDir + "/empty/VP6"), (std::set<std::string>{"data.kst", "PINFO.JSON"}));
}

// A picture set in the anonymising mode. A picture that is a DICOM file
// goes as a sharing list sends one: processed, under its SOP Instance UID
// and ".dcm", or, when it cannot be processed, into the quarantine. DICOM
// without a file's header, and a DICOM file without a valid SOP Instance
// UID to name it by, go into the quarantine. A real JPEG goes as it is,
// with the set's patient information. The set is done with all of them.
TEST_F(Sharing, PictureSetInTheAnonymisingMode) {
  const struct {
    const char *what;
    std::string crop;
    bool scrubbed;
  } cases[] = {
      {"crop values", kCropRule, true},
      {"no crop values", "CROP answer EMPTY\n", false},
  };
  modes(true, false, false);
  const std::string dir = exportDir + "/set/VP6";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    restartReceiver(script(c.crop));
    fs::remove_all(store);
    fs::create_directories(store);
    fs::remove_all(quarantineDir());
    put("set/VP6/data.kst", "lastname=Roe\nfirstname=Ann\n");
    ASSERT_TRUE(makeImage(dir + "/photo.jpg", kBirthDate, "1.2.840.10008.5.1.4.1.1.6.1", kUid1));
    ASSERT_TRUE(makeJpeg(dir + "/real.jpg"));
    ASSERT_TRUE(bareDataSet(dir + "/photo.jpg", dir + "/bare.jpg", "+te"));
    ASSERT_TRUE(makeImage(dir + "/nouid.jpg", "", "1.2.840.10008.5.1.4.1.1.6.1", "1.2.03"));
    for (const char *name : {"photo.jpg", "real.jpg", "bare.jpg", "nouid.jpg"}) setAge(dir + "/" + name, 100);
    const std::string photo = getFile(dir + "/photo.jpg"), real = getFile(dir + "/real.jpg"),
                      bare = getFile(dir + "/bare.jpg"), noUid = getFile(dir + "/nouid.jpg");
    runPass();

    EXPECT_TRUE(namesIn(dir).empty()) << "the set is not done";
    const std::vector<std::string> metas = metaUploads();
    ASSERT_EQ(metas.size(), 1u);
    EXPECT_TRUE(getFile(store + "/" + metas[0]) == real) << "the JPEG was changed";
    EXPECT_EQ(py(nameField(metas[0]), "(d['file_suffix'], d['patient_information']['patient_name'])"),
              "('.jpg', 'Roe')");
    const std::string dicomName = std::string(kUid1) + ".dcm";
    const std::vector<std::string> logs = logTexts();
    if (c.scrubbed) {
      EXPECT_EQ(stored(), (std::set<std::string>{metas[0], dicomName}));
      EXPECT_EQ(nameField(dicomName), dicomName);
      EXPECT_EQ(headerField(dicomName, 3), "Export");
      EXPECT_EQ(plantedIn(getFile(store + "/" + dicomName)), "");
      EXPECT_NE(dumpOf(store + "/" + dicomName).find("UltrasoundImageStorage"), std::string::npos);
    } else {
      EXPECT_EQ(stored(), std::set<std::string>{metas[0]});
      const std::string kept = keptFile("picture.photo.jpg");
      ASSERT_NE(kept, "");
      EXPECT_TRUE(getFile(kept) == photo);
      EXPECT_NE(std::find(logs.begin(), logs.end(), keptLine(kept)), logs.end());
    }
    const struct {
      const char *name;
      const std::string &bytes;
      std::string why;
    } keptPictures[] = {
        {"bare.jpg", bare, kHeaderless},
        {"nouid.jpg", noUid, "is a DICOM file without a valid SOP Instance UID; it is kept in quarantine as "},
    };
    for (const auto &k : keptPictures) {
      SCOPED_TRACE(k.name);
      const std::string kept = keptFile(k.name);
      ASSERT_NE(kept, "");
      EXPECT_TRUE(getFile(kept) == k.bytes);
      const std::string log = "Skyvar:  A picture of a picture set " + k.why + kept;
      EXPECT_NE(std::find(logs.begin(), logs.end(), log), logs.end()) << log;
    }
  }
}

// ---- the real service ----

class SharingService : public Sharing {
 protected:
  void SetUp() override {
    Sharing::SetUp();
    putFile(dataDir + "/" + datadir::kReceiver, "127.0.0.1");
  }
  std::string serviceScript(const std::string &first = "") const {
    return "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer optimize=D\n"
           "failure answer OK\n" +
           script(first);
  }
  // bin: the directory the program is run from, its process directory.
  std::unique_ptr<Child> startHub(const std::vector<std::string> &options, const std::string &bin = EDGE_PROCESS_DIR) {
    std::vector<std::string> args = {bin + "/edgehub", "--forked-child", "-d", dataDir,
                                     "-s", "3", "-V", exportDir};
    args.insert(args.end(), options.begin(), options.end());
    auto hub = std::make_unique<Child>(args, tmp / "hub.err");
    EXPECT_GT(hub->pid, 0);
    return hub;
  }
  std::string hubErr() const { return "edgehub:\n" + getFile(tmp / "hub.err"); }
};

// The anonymising service with two workers: the images reach the cloud
// scrubbed, each once, whichever of the workers and the list took them;
// then the request; nothing is left in the export tree or the queues.
TEST_F(SharingService, AListGoesThroughTheService) {
  startReceiver(serviceScript());
  const std::string a = putImage("VP6/a.dcm", kUid1), b = putImage("VP6/b.dcm", kUid2);
  const std::string pdf = put("VP6/r.pdf", "%PDF-1.4 a report");
  put("VP6/s.sharing", "{\"recipients\":[\"x@y.example\"],\"patient_information\":{\"patient_id\":\"PID1234567\"}," +
                           filesMember({a, b, pdf}) + "}");
  auto hub = startHub({"-N", "1-2"});
  ASSERT_TRUE(waitFor(150000, [&] { return !requests().empty(); })) << hubErr();
  ASSERT_TRUE(waitFor(30000, [&] { return namesIn(exportDir + "/VP6").empty(); })) << hubErr();

  for (const char *uid : {kUid1, kUid2}) {
    const std::string name = std::string(uid) + ".dcm";
    EXPECT_EQ(storedEvents(name), 1u) << name;
    const std::string dump = dumpOf(store + "/" + name);
    EXPECT_EQ(dump.find("Doe^Jane"), std::string::npos) << name;
    EXPECT_EQ(dump.find("PID1234567"), std::string::npos) << name;
  }
  const std::vector<std::string> metas = metaUploads();
  ASSERT_EQ(metas.size(), 1u);
  const std::string pdfUid = py(nameField(metas[0]), "d['sop_instance_id']");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(py(requests()[0], "d['sop_instance_uids']"),
            "['" + std::string(kUid1) + "', '" + kUid2 + "', '" + pdfUid + "']");
  EXPECT_EQ(namesIn(exportDir), std::set<std::string>{"VP6"});
  for (const char *queue : {"Q", "Q1", "Q2"}) EXPECT_TRUE(namesIn(dataDir + "/" + queue).empty()) << queue;
}

// The service killed while a list's second upload waits for its
// confirmation: the next run sends neither the confirmed image again nor
// the PDF under another UID, and the request names both.
TEST_F(SharingService, AKilledRunGoesOnWhereItStopped) {
  startReceiver(serviceScript("* times 1 store " + store + "\n* store-withhold " + store + "\n"));
  const std::string a = putImage("VP6/a.dcm", kUid1);
  const std::string pdf = put("VP6/r.pdf", "%PDF-1.4 a report");
  const std::string list = put("VP6/s.sharing", "{" + filesMember({a, pdf}) + "}");
  {
    auto hub = startHub({});
    ASSERT_TRUE(waitFor(60000, [&] { return hasEvent(0, "withhold"); })) << hubErr();
  }
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(pdf));
  EXPECT_TRUE(fs::exists(list));
  EXPECT_EQ(namesEnding(dataDir, ".progress.txt").size(), 1u);
  ASSERT_EQ(metaUploads().size(), 1u);
  const std::string firstUid = py(nameField(metaUploads()[0]), "d['sop_instance_id']");

  writeScript(serviceScript());
  auto hub = startHub({});
  ASSERT_TRUE(waitFor(60000, [&] { return !requests().empty(); })) << hubErr();
  ASSERT_TRUE(waitFor(30000, [&] { return namesIn(exportDir + "/VP6").empty(); })) << hubErr();
  EXPECT_EQ(storedEvents(std::string(kUid1) + ".dcm"), 1u);
  const std::vector<std::string> metas = metaUploads();
  ASSERT_EQ(metas.size(), 2u);
  for (const std::string &m : metas) EXPECT_EQ(py(nameField(m), "d['sop_instance_id']"), firstUid);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(py(requests()[0], "d['sop_instance_uids']"), "['" + std::string(kUid1) + "', '" + firstUid + "']");
  EXPECT_TRUE(namesEnding(dataDir, ".progress.txt").empty());
}

// The service killed after the cloud took a request and before its answer
// (the cloud holds the answer back). The request carries nothing by which
// the cloud could tell a repeat: the next run sends it again, and first
// tells the cloud in a LOG that it may have it already. Once the cloud
// answered, nothing of the request is left in the export tree or the data
// directory.
TEST_F(SharingService, ARequestKilledBeforeItsAnswerIsSentAgainAndSaysSo) {
  startReceiver(serviceScript("API times 1 silent\n"));
  put("VP6/r.pdf", "%PDF-1.4 a report");
  put("VP6/s.sharing", "{\"recipients\":[\"x@y.example\"]," + filesMember({exportDir + "/VP6/r.pdf"}) + "}");
  const std::set<std::string> dataBefore = namesIn(dataDir);
  auto listing = [](const std::set<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += "  " + n + "\n";
    return out;
  };
  {
    auto hub = startHub({});
    ASSERT_TRUE(waitFor(90000, [&] { return requests().size() == 1; })) << hubErr();
  }  // killed with its group
  const std::string requestName = onlyWith(exportDir + "/VP6", ".share");
  ASSERT_NE(requestName, "");
  const std::set<std::string> dataAfterKill = namesIn(dataDir);
  SCOPED_TRACE("after the kill, the data directory holds:\n" + listing(dataAfterKill));
  // The mark of the unanswered send.
  EXPECT_EQ(namesEnding(dataDir, ".progress.txt").size(), 1u);

  writeScript(serviceScript());
  auto hub = startHub({});
  ASSERT_TRUE(waitFor(90000, [&] { return requests().size() == 2 && namesIn(exportDir + "/VP6").empty(); }))
      << hubErr();
  EXPECT_EQ(requests()[1], requests()[0]);
  size_t told = 0;
  for (const std::string &text : logTexts())
    told += text.find("Sharing request " + requestName + " is sent again") != std::string::npos;
  EXPECT_EQ(told, 1u);

  // Nothing of the request or its list is left in the data directory.
  std::set<std::string> left;
  for (const std::string &n : namesIn(dataDir))
    if (!dataBefore.count(n) && (n.find("sharing") != std::string::npos || n.find(".share") != std::string::npos))
      left.insert(n);
  EXPECT_EQ(left, std::set<std::string>{}) << "after the restart, the data directory holds:\n"
                                          << listing(namesIn(dataDir));
  EXPECT_EQ(namesIn(exportDir), std::set<std::string>{"VP6"});
}

// A listed image's directory exchanged for a link out of the export
// directory while the image is tagged (by a tagger that waits for the
// test): the image that was checked and copied is what reaches the cloud,
// and the file out there is neither sent nor deleted. The image, no longer
// under its listed name, stays where it now is.
TEST_F(SharingService, AListedDirectoryExchangedForALinkMidway) {
  startReceiver(serviceScript());
  putFile(dataDir + "/" + datadir::kExportSuffix, ".xyz");  // the watcher sends nothing of its own
  const std::string started = tmp / "tagpeek.started", release = tmp / "tagpeek.release";
  replaceTool("tagpeek", "touch " + q(started) + "\nwhile [ ! -e " + q(release) + " ]; do sleep 0.1; done\nexec " +
                             q(std::string(EDGE_PROCESS_DIR) + "/tagpeek") + " \"$@\"\n");
  fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/edgehub", procDir + "/edgehub");
  const std::string image = putImage("VP6/sub/a.dcm", kUid1);
  const std::string imageBytes = getFile(image);
  const std::string elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(makeImage(elsewhere + "/a.dcm", "(0008,0060) CS [US]\n", "1.2.840.10008.5.1.4.1.1.6.1", kUid2));
  const std::string outsideBytes = getFile(elsewhere + "/a.dcm");
  put("VP6/s.sharing", "{" + filesMember({image}) + "}");

  auto hub = startHub({}, procDir);
  ASSERT_TRUE(waitFor(60000, [&] { return fs::exists(started); })) << hubErr();
  fs::rename(exportDir + "/VP6/sub", exportDir + "/VP6/sub.old");
  fs::create_directory_symlink(elsewhere, exportDir + "/VP6/sub");
  putFile(release, "");
  ASSERT_TRUE(waitFor(60000, [&] { return !requests().empty(); })) << hubErr();

  EXPECT_TRUE(getFile(elsewhere + "/a.dcm") == outsideBytes) << "the file out there was taken";
  EXPECT_EQ(stored(), std::set<std::string>{std::string(kUid1) + ".dcm"});
  EXPECT_TRUE(getFile(exportDir + "/VP6/sub.old/a.dcm") == imageBytes);
  EXPECT_EQ(py(requests()[0], "d['sop_instance_uids']"), "['" + std::string(kUid1) + "']");
}

// The list's work directory exchanged for a link out of the export
// directory while the work copy of an image is tagged (by a tagger that
// waits for the test, and tells which copy): the copy that was made reaches
// the cloud, and the file out there under the copy's name is neither sent
// nor deleted.
TEST_F(SharingService, TheWorkDirectoryExchangedForALinkMidway) {
  startReceiver(serviceScript());
  putFile(dataDir + "/" + datadir::kExportSuffix, ".xyz");  // the watcher sends nothing of its own
  const std::string started = tmp / "tagpeek.started", release = tmp / "tagpeek.release";
  replaceTool("tagpeek", "for a; do f=$a; done\nprintf '%s' \"$f\" > " + q(started + ".part") + "\nmv " +
                             q(started + ".part") + " " + q(started) + "\nwhile [ ! -e " + q(release) +
                             " ]; do sleep 0.1; done\nexec " + q(std::string(EDGE_PROCESS_DIR) + "/tagpeek") +
                             " \"$@\"\n");
  fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/edgehub", procDir + "/edgehub");
  const std::string image = putImage("VP6/a.dcm", kUid1);
  const std::string imageBytes = getFile(image);
  put("VP6/s.sharing", "{" + filesMember({image}) + "}");

  auto hub = startHub({}, procDir);
  ASSERT_TRUE(waitFor(60000, [&] { return fs::exists(started); })) << hubErr();
  const std::string copyName = fs::path(getFile(started)).filename().string();
  const std::string elsewhere = tmp / "elsewhere", secret = elsewhere + "/" + copyName;
  fs::create_directories(elsewhere);
  putFile(secret, "secret bytes under the copy's name");
  fs::rename(exportDir + "/" + kShareWorkDir, tmp / "work.old");
  fs::create_directory_symlink(elsewhere, exportDir + "/" + kShareWorkDir);
  putFile(release, "");
  ASSERT_TRUE(waitFor(60000, [&] { return !requests().empty(); })) << hubErr();

  EXPECT_TRUE(getFile(secret) == "secret bytes under the copy's name") << "the file out there was taken";
  EXPECT_EQ(namesIn(elsewhere), std::set<std::string>{copyName});
  const std::string name = std::string(kUid1) + ".dcm";
  EXPECT_EQ(stored(), std::set<std::string>{name});
  EXPECT_EQ(getFile(store + "/" + name).find("secret"), std::string::npos);
  EXPECT_TRUE(isDicomFile((store + "/" + name).c_str(), ""));
  EXPECT_EQ(py(requests()[0], "d['sop_instance_uids']"), "['" + std::string(kUid1) + "']");
}

// A picture set's directory exchanged for a link out of the export
// directory while the cloud takes its time over the first picture: the
// set's own pictures reach the cloud and leave it; the pictures and the
// patient file out there are neither sent nor deleted.
TEST_F(SharingService, APictureSetExchangedForALinkMidway) {
  startReceiver(serviceScript("* times 1 delay 15000 store " + store + "\n"));
  fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/edgehub", procDir + "/edgehub");
  put("set/VP6/data.kst", "lastname=Roe\n");
  put("set/VP6/a.jpg", "picture a");
  put("set/VP6/b.jpg", "picture b");
  const std::string elsewhere = tmp / "elsewhere";
  const std::map<std::string, std::string> secrets = {
      {"a.jpg", "secret picture a"}, {"b.jpg", "secret picture b"}, {"data.kst", "lastname=Secret\n"}};
  fs::create_directories(elsewhere);
  for (const auto &[name, text] : secrets) putFile(elsewhere + "/" + name, text);

  auto hub = startHub({}, procDir);
  ASSERT_TRUE(waitFor(60000, [&] {
    for (const std::string &line : lines())
      if (line.find("|Export|Export|") != std::string::npos) return true;
    return false;
  })) << hubErr();
  fs::rename(exportDir + "/set/VP6", exportDir + "/set/VP6.old");
  fs::create_directory_symlink(elsewhere, exportDir + "/set/VP6");
  EXPECT_TRUE(waitFor(90000, [&] { return metaUploads().size() == 2 && namesIn(exportDir + "/set/VP6.old").empty(); }))
      << hubErr();

  for (const auto &[name, text] : secrets) EXPECT_TRUE(getFile(elsewhere + "/" + name) == text) << name << " was taken";
  EXPECT_EQ(namesIn(elsewhere).size(), secrets.size());
  std::set<std::string> pictures;
  for (const std::string &m : metaUploads()) pictures.insert(getFile(store + "/" + m));
  EXPECT_EQ(pictures, (std::set<std::string>{"picture a", "picture b"}));
}

// ---- the texts ----

TEST(SharingText, DateOfBirth) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1980-3-7", "1980-03-07"}, {"1980-12-25", "1980-12-25"}, {"03/07/1980", "03/07/1980"},
      {"1980-3-7-1", "1980-3-7-1"}, {"", ""}, {"x-y-z", "x-00-00"}, {"1980--7", "1980-00-07"},
      {"1980-99999999999999-7", "1980-999-07"},
  };
  for (const auto &c : cases) EXPECT_EQ(dateOfBirth(c.first), c.second) << c.first;
}

TEST(SharingText, Suffixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"r.pdf", ".pdf"}, {"a.b.DOCX", ".DOCX"}, {"none", ""}, {"x.", "."},
      {"x.p\"d f", ".p_d_f"}, {"x." + std::string(40, 'a'), "." + std::string(15, 'a')},
  };
  for (const auto &c : cases) EXPECT_EQ(fileSuffix(c.first), c.second) << c.first;
}

TEST(SharingText, OnlySharingRequestsGo) {
  for (const auto &[text, ok] : std::vector<std::pair<std::string, bool>>{
           {"{\"request_type\":\"sharing\",\"sop_instance_uids\":[]}", true},
           {" {\"request_type\" : \"sharing\"}", true},
           {"{\"request_type\":\"inactivate\"}", false},
           {"{\"x\":\"request_type\",\"request_type\":\"sharing\"}", false},
           {"{\"request_type\":\"sharing\",}", false},
           {"", false},
       })
    EXPECT_EQ(isSharingRequest(text), ok) << text;
}

}  // namespace
