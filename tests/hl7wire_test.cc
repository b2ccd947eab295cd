// reportwire and measurewire, the real programs of the process directory:
// the messages they write and what they refuse.
#include "dcmtk/config/osconfig.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/base64.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "platform/process.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// A PDF as a writer ends it; odd length, bytes of every value.
std::string samplePdf() {
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj<</Type/Catalog>>endobj\n";
  for (int i = 0; i < 256; ++i) pdf += static_cast<char>(i);
  pdf += "\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  if (pdf.size() % 2 == 0) pdf.insert(9, " ");
  return pdf;
}

std::vector<std::string> segmentsOf(const std::string &message) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find_first_of("\r\n", start);
    if (end == std::string::npos) end = message.size();
    if (end > start) out.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> split(const std::string &text, char c) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(c, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The bytes that the message's ED OBX carries, decoded ("" without one).
std::string edBytes(const std::string &message) {
  for (const std::string &segment : segmentsOf(message)) {
    const std::vector<std::string> f = split(segment, '|');
    if (f[0] != "OBX" || f.size() < 6 || f[2] != "ED") continue;
    const std::vector<std::string> c = split(f[5], '^');
    if (c.size() != 5 || c[3] != "Base64") return "";
    size_t n = 0;
    char *bytes = base64Decode(c[4].c_str(), &n, 0);
    std::string out(bytes, n);
    free(bytes);
    return out;
  }
  return "";
}

class Hl7Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    out = tmp / "out";
    cache = tmp / "cache";
    fs::create_directories(out);
    fs::create_directories(cache);
    layOutDataDir(tmp / "data");
  }

  int run(const std::string &tool, std::vector<std::string> args) {
    args.insert(args.begin(), std::string(EDGE_PROCESS_DIR) + "/" + tool);
    return platform::runProgram(args, tmp / "tool.out", tmp / "tool.out");
  }

  // reportwire as both callers run it.
  int reportwire(const std::string &input, const std::string &outputDir) {
    return run("reportwire", {"-v", "--skyvar", "--data-dir", tmp / "data", "--type", "c", "--process-dir",
                              EDGE_PROCESS_DIR, "--cache-dir", cache, input, outputDir});
  }

  std::vector<std::string> written() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string encapsulated(const std::string &pdfPath) {
    const std::string dcm = pdfPath + ".dcm";
    sh("pdf2dcm -q --patient-name 'Doe^Jane' --patient-id 'PID|7' " + platform::shellQuote(pdfPath) + " " +
       platform::shellQuote(dcm));
    return dcm;
  }

  TempDir tmp;
  std::string out, cache;
};

// A plain PDF and the same PDF encapsulated in DICOM: one message each,
// whose OBX gives the PDF back byte for byte; the DICOM one names the
// patient, escaped.
TEST_F(Hl7Wire, ReportwireCarriesThePdfByteForByte) {
  const std::string pdf = samplePdf(), pdfPath = tmp / "report.pdf";
  putFile(pdfPath, pdf);
  ASSERT_EQ(reportwire(pdfPath, out), 0) << getFile(tmp / "tool.out");
  const std::string dcm = encapsulated(pdfPath);
  ASSERT_TRUE(fs::exists(dcm));
  ASSERT_EQ(reportwire(dcm, out), 0) << getFile(tmp / "tool.out");
  ASSERT_EQ(written().size(), 2u);
  EXPECT_TRUE(fs::exists(out + "/report.report.hl7"));
  for (const std::string &name : written()) {
    SCOPED_TRACE(name);
    const std::string message = getFile(out + "/" + name);
    EXPECT_EQ(edBytes(message), pdf);
    const std::vector<std::string> segments = segmentsOf(message);
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0].compare(0, 9, "MSH|^~\\&|"), 0);
    if (name != "report.report.hl7") {
      EXPECT_NE(segments[1].find("|PID\\F\\7||Doe^Jane|"), std::string::npos);
    }
  }
  // The trace names the file, never the message.
  EXPECT_EQ(getFile(tmp / "tool.out").find("JVBER"), std::string::npos);
}

// The EMR writer's form: the cached message (segments ended by line feeds,
// one OBX already) gets the PDF as its next OBX; a second run for the same
// report writes a second file instead of replacing the first.
TEST_F(Hl7Wire, ReportwireAddsThePdfToTheCachedMessage) {
  const std::string pdf = samplePdf();
  putFile(cache + "/1.2.3.pdf", pdf);
  const std::string cached = "MSH|^~\\&|CalvixSkyvar|ZorvikVezarav|||20240105||MDM^T02|9|P|2.3.1|||AL|\n"
                             "PID|||7||Doe^Jane\nOBX|1|ST|IMAGE_REF||https://viewer/x|||||||||20240105|\n";
  putFile(cache + "/1.2.3.pdf.txt", cached);
  ASSERT_EQ(reportwire(cache + "/1.2.3.pdf", out), 0) << getFile(tmp / "tool.out");
  ASSERT_EQ(reportwire(cache + "/1.2.3.pdf", out), 0) << getFile(tmp / "tool.out");
  EXPECT_EQ(written(), (std::vector<std::string>{"1.2.3.1.report.hl7", "1.2.3.report.hl7"}));
  const std::string message = getFile(out + "/1.2.3.report.hl7");
  EXPECT_EQ(message.compare(0, cached.size(), cached), 0);
  EXPECT_EQ(message.find('\r'), std::string::npos);
  EXPECT_EQ(message.compare(cached.size(), 11, "OBX|2|ED|PD"), 0);
  EXPECT_EQ(edBytes(message), pdf);
}

// What reportwire refuses: exit 1 and no file.
TEST_F(Hl7Wire, ReportwireRefusesBadInput) {
  putFile(tmp / "text.pdf", "not a PDF at all\n");
  ASSERT_TRUE(dicomFromDump(tmp / "image.dcm", "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
                                               "(0008,0018) UI [1.2.3.4]\n(0010,0010) PN [Doe^Jane]\n"));
  putFile(tmp / "good.pdf", samplePdf());
  putFile(cache + "/bad.pdf", samplePdf());
  putFile(cache + "/bad.pdf.txt", "PID|||7\n");  // no MSH
  putFile(cache + "/delims.pdf", samplePdf());
  putFile(cache + "/delims.pdf.txt", "MSH|+~\\&|x\n");  // '+' would split the base64 text
  const struct {
    const char *what;
    std::vector<std::string> args;
  } cases[] = {
      {"no PDF", {tmp / "text.pdf", out}},
      {"DICOM without a PDF", {tmp / "image.dcm", out}},
      {"missing input", {tmp / "missing.pdf", out}},
      {"a directory as input", {tmp.path(), out}},
      {"missing output directory", {tmp / "good.pdf", tmp / "nowhere"}},
      {"one operand", {tmp / "good.pdf"}},
      {"three operands", {tmp / "good.pdf", out, out}},
      {"unknown option", {"--bogus", tmp / "good.pdf", out}},
      {"option without value", {tmp / "good.pdf", out, "--data-dir"}},
      {"cached message without MSH", {"--cache-dir", cache, cache + "/bad.pdf", out}},
      {"cached message with base64 delimiters", {"--cache-dir", cache, cache + "/delims.pdf", out}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run("reportwire", c.args), 1);
    EXPECT_TRUE(written().empty());
  }
}

// ---- measurewire ----

// A content item: value type, concept code and, for NUM, value and unit.
void addItem(DcmItem *parent, const char *type, const char *code, const char *scheme, const char *meaning,
             const char *value = nullptr, DcmItem **added = nullptr) {
  DcmItem *item = nullptr;
  parent->findOrCreateSequenceItem(DCM_ContentSequence, item, -2);
  item->putAndInsertString(DCM_RelationshipType, "CONTAINS");
  item->putAndInsertString(DCM_ValueType, type);
  DcmItem *name = nullptr;
  item->findOrCreateSequenceItem(DCM_ConceptNameCodeSequence, name, 0);
  name->putAndInsertString(DCM_CodeValue, code);
  name->putAndInsertString(DCM_CodingSchemeDesignator, scheme);
  name->putAndInsertString(DCM_CodeMeaning, meaning);
  if (value) {
    DcmItem *measured = nullptr;
    item->findOrCreateSequenceItem(DCM_MeasuredValueSequence, measured, 0);
    measured->putAndInsertString(DCM_NumericValue, value);
    DcmItem *unit = nullptr;
    measured->findOrCreateSequenceItem(DCM_MeasurementUnitsCodeSequence, unit, 0);
    unit->putAndInsertString(DCM_CodeValue, "mm");
    unit->putAndInsertString(DCM_CodingSchemeDesignator, "UCUM");
    unit->putAndInsertString(DCM_CodeMeaning, "millimeter");
  }
  if (added) *added = item;
}

// A comprehensive SR: two listed lengths (one nested in a container), an
// unlisted one, a listed code as text, and a listed code with a broken
// number.
bool writeReport(const std::string &path, const char *sopClass = UID_ComprehensiveSRStorage) {
  DcmFileFormat file;
  DcmDataset *d = file.getDataset();
  d->putAndInsertString(DCM_SOPClassUID, sopClass);
  d->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.9.1");
  d->putAndInsertString(DCM_StudyInstanceUID, "1.2.826.0.1.3680043.2.1143.9.2");
  d->putAndInsertString(DCM_PatientName, "Doe^Jane");
  d->putAndInsertString(DCM_PatientID, "PID1234567");
  d->putAndInsertString(DCM_Modality, "SR");
  d->putAndInsertString(DCM_ValueType, "CONTAINER");
  addItem(d, "NUM", "AA1", "99X", "Head length", "12.5");
  addItem(d, "NUM", "ZZ9", "99X", "Unlisted", "3");
  DcmItem *container = nullptr;
  addItem(d, "CONTAINER", "C1", "99X", "Section", nullptr, &container);
  addItem(container, "NUM", "BB2", "LN", "Femur|length", "-0.75");
  addItem(container, "TEXT", "AA1", "99X", "Not a number item");
  addItem(container, "NUM", "AA1", "99X", "Broken", "12,5");
  return file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good();
}

TEST_F(Hl7Wire, MeasurewireTurnsListedNumbersIntoObx) {
  const std::string sr = tmp / "report.dcm", defs = tmp / "defs.tsv";
  ASSERT_TRUE(writeReport(sr));
  putFile(defs, "# code\tscheme\ttext\nAA1\t99X\tHL\n\nBB2\t*\n");
  ASSERT_EQ(run("measurewire", {"--skyvar", "--type", "c", "--data-dir", tmp / "data", "--process-dir",
                                EDGE_PROCESS_DIR, defs, sr, out}),
            0)
      << getFile(tmp / "tool.out");
  ASSERT_EQ(written(), std::vector<std::string>{"1.2.826.0.1.3680043.2.1143.9.1.sr.hl7"});
  const std::vector<std::string> segments = segmentsOf(getFile(out + "/" + written()[0]));
  ASSERT_EQ(segments.size(), 5u);
  EXPECT_NE(segments[1].find("|PID1234567||Doe^Jane|"), std::string::npos);
  EXPECT_EQ(segments[3], "OBX|1|NM|AA1^HL^99X||12.5|mm^millimeter^UCUM|||||F");
  EXPECT_EQ(segments[4], "OBX|2|NM|BB2^Femur\\F\\length^LN||-0.75|mm^millimeter^UCUM|||||F");
}

TEST_F(Hl7Wire, MeasurewireRefusesWithoutAMessage) {
  const std::string sr = tmp / "report.dcm", image = tmp / "image.dcm";
  ASSERT_TRUE(writeReport(sr));
  ASSERT_TRUE(writeReport(image, UID_SecondaryCaptureImageStorage));
  putFile(tmp / "good.tsv", "AA1\t99X\n");
  putFile(tmp / "none.tsv", "QQ\t99X\n");
  putFile(tmp / "noscheme.tsv", "AA1\n");
  putFile(tmp / "empty.tsv", "# nothing\n");
  putFile(tmp / "nul.tsv", std::string("AA1\t99X\n\0\n", 10));
  const struct {
    const char *what;
    std::vector<std::string> args;
  } cases[] = {
      {"no listed item", {tmp / "none.tsv", sr, out}},
      {"a line without scheme", {tmp / "noscheme.tsv", sr, out}},
      {"definitions list nothing", {tmp / "empty.tsv", sr, out}},
      {"definitions with a NUL", {tmp / "nul.tsv", sr, out}},
      {"missing definitions", {tmp / "missing.tsv", sr, out}},
      {"not a structured report", {tmp / "good.tsv", image, out}},
      {"not DICOM", {tmp / "good.tsv", tmp / "good.tsv", out}},
      {"missing output directory", {tmp / "good.tsv", sr, tmp / "nowhere"}},
      {"two operands", {tmp / "good.tsv", sr}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run("measurewire", c.args), 1);
    EXPECT_TRUE(written().empty());
  }
}

}  // namespace
