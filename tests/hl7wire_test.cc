// reportwire and measurewire, the real programs of the process directory:
// the messages they write and what they refuse.
#include "dcmtk/config/osconfig.h"

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/base/base64.h"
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


// ---- deeply nested objects ----
//
// The files are written byte by byte: the toolkit's own writer recurses
// through the nesting as its reader does.

constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;
constexpr uint32_t kItem = 0xFFFEE000, kItemEnd = 0xFFFEE00D, kSequenceEnd = 0xFFFEE0DD;
constexpr uint32_t kContentSequence = 0x0040A730, kReferencedRequestSequence = 0x0040A370;
constexpr const char *kDeep = "nest deeper than 128 levels";

// Elements in one encoding.
struct Writer {
  bool explicitVr = true, bigEndian = false, undefined = false;
  std::string out;

  Writer empty() const { return Writer{explicitVr, bigEndian, undefined, ""}; }
  void u16(unsigned v) {
    const char lo = static_cast<char>(v & 0xFF), hi = static_cast<char>(v >> 8 & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  void u32(uint32_t v) {
    u16(bigEndian ? v >> 16 : v & 0xFFFF);
    u16(bigEndian ? v & 0xFFFF : v >> 16);
  }
  void tag(uint32_t t) {
    u16(t >> 16);
    u16(t & 0xFFFF);
  }
  static bool longVr(const std::string &vr) { return vr == "OB" || vr == "SQ" || vr == "UN" || vr == "UT"; }
  uint32_t sequenceHeader() const { return explicitVr ? 12 : 8; }
  void header(uint32_t t, const std::string &vr, uint32_t length) {
    tag(t);
    if (!explicitVr) return u32(length);
    out += vr;
    if (longVr(vr)) {
      u16(0);
      u32(length);
    } else {
      u16(length);
    }
  }
  void value(uint32_t t, const std::string &vr, std::string v) {
    if (v.size() % 2) v += vr == "UI" || vr == "OB" ? '\0' : ' ';
    header(t, vr, static_cast<uint32_t>(v.size()));
    out += v;
  }
  void delimiter(uint32_t t, uint32_t length) {
    tag(t);
    u32(length);
  }
  // A sequence of items whose contents are given.
  void sequence(uint32_t t, const std::vector<std::string> &items) {
    uint32_t length = 0;
    for (const std::string &item : items) length += 8 + static_cast<uint32_t>(item.size());
    header(t, "SQ", undefined ? kUndefinedLength : length);
    for (const std::string &item : items) {
      delimiter(kItem, undefined ? kUndefinedLength : static_cast<uint32_t>(item.size()));
      out += item;
      if (undefined) delimiter(kItemEnd, 0);
    }
    if (undefined) delimiter(kSequenceEnd, 0);
  }
  // A sequence of tag t nested `depth` levels deep in itself, an item each.
  void chain(uint32_t t, int depth) {
    Writer p = empty();
    p.value(0x0040A010, "CS", "CONTAINS");
    p.value(0x0040A040, "CS", "CONTAINER");
    std::vector<uint32_t> itemLength(depth + 2, 0);
    for (int k = depth; k >= 1; --k)
      itemLength[k] = static_cast<uint32_t>(p.out.size()) + (k < depth ? sequenceHeader() + 8 + itemLength[k + 1] : 0);
    for (int k = 1; k <= depth; ++k) {
      header(t, "SQ", undefined ? kUndefinedLength : 8 + itemLength[k]);
      delimiter(kItem, undefined ? kUndefinedLength : itemLength[k]);
      out += p.out;
    }
    for (int k = 1; undefined && k <= depth; ++k) {
      delimiter(kItemEnd, 0);
      delimiter(kSequenceEnd, 0);
    }
  }
};

// A content item "AA1" of 12.5 mm.
std::string measurement(const Writer &w) {
  Writer name = w.empty(), unit = w.empty(), measured = w.empty(), num = w.empty();
  name.value(0x00080100, "SH", "AA1");
  name.value(0x00080102, "SH", "99X");
  name.value(0x00080104, "LO", "Head length");
  unit.value(0x00080100, "SH", "mm");
  unit.value(0x00080102, "SH", "UCUM");
  unit.value(0x00080104, "LO", "millimeter");
  measured.sequence(0x004008EA, {unit.out});
  measured.value(0x0040A30A, "DS", "12.5");
  num.value(0x0040A010, "CS", "CONTAINS");
  num.value(0x0040A040, "CS", "NUM");
  num.sequence(0x0040A043, {name.out});
  num.sequence(0x0040A300, {measured.out});
  return num.out;
}

// The start of a report's data set (a Comprehensive SR, or an encapsulated
// PDF with `pdf`).
void reportHead(Writer &w, bool pdf) {
  w.value(0x00080016, "UI", pdf ? "1.2.840.10008.5.1.4.1.1.104.1" : "1.2.840.10008.5.1.4.1.1.88.33");
  w.value(0x00080018, "UI", "1.2.826.0.1.3680043.2.1143.9.1");
  w.value(0x00080060, "CS", pdf ? "DOC" : "SR");
  w.value(0x00100010, "PN", "Doe^Jane");
  w.value(0x00100020, "LO", "PID1234567");
  w.value(0x0020000D, "UI", "1.2.826.0.1.3680043.2.1143.9.2");
  if (!pdf) w.value(0x0040A040, "CS", "CONTAINER");
}

// Its end: the measurement, or the PDF.
void reportTail(Writer &w, const std::string &pdf) {
  if (pdf.empty()) return w.sequence(kContentSequence, {measurement(w)});
  w.value(0x00420011, "OB", pdf);
  w.value(0x00420012, "LO", "application/pdf");
}

std::string deflated(const std::string &bytes) {
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Preamble, meta header (explicit VR little endian, naming the transfer
// syntax unless it is empty) and the data set as given.
std::string dicomFile(const std::string &sopClass, const std::string &syntax, const std::string &dataSet) {
  Writer meta;
  meta.value(0x00020001, "OB", std::string("\0\1", 2));
  meta.value(0x00020002, "UI", sopClass);
  meta.value(0x00020003, "UI", "1.2.826.0.1.3680043.2.1143.9.1");
  if (!syntax.empty()) meta.value(0x00020010, "UI", syntax);
  Writer head;
  head.header(0x00020000, "UL", 4);
  head.u32(static_cast<uint32_t>(meta.out.size()));
  return std::string(128, '\0') + "DICM" + head.out + meta.out + dataSet;
}

// The encodings of the files: every transfer syntax, both kinds of length.
struct Encoding {
  const char *what, *syntax;
  bool explicitVr, bigEndian, undefined, deflate;
};
const Encoding kEncodings[] = {
    {"explicit VR, undefined lengths", "1.2.840.10008.1.2.1", true, false, true, false},
    {"explicit VR, defined lengths", "1.2.840.10008.1.2.1", true, false, false, false},
    {"implicit VR, undefined lengths", "1.2.840.10008.1.2", false, false, true, false},
    {"implicit VR, defined lengths", "1.2.840.10008.1.2", false, false, false, false},
    {"big endian, defined lengths", "1.2.840.10008.1.2.2", true, true, false, false},
    {"deflated, undefined lengths", "1.2.840.10008.1.2.1.99", true, false, true, true},
};

// A report (an SR with the measurement, or an encapsulated PDF) carrying a
// sequence of tag t nested `depth` levels deep.
std::string nestedReport(const Encoding &enc, uint32_t t, int depth, const std::string &pdf = "") {
  Writer w{enc.explicitVr, enc.bigEndian, enc.undefined, ""};
  reportHead(w, !pdf.empty());
  w.chain(t, depth);
  if (t != kContentSequence || !pdf.empty()) reportTail(w, pdf);
  const std::string sopClass = pdf.empty() ? "1.2.840.10008.5.1.4.1.1.88.33" : "1.2.840.10008.5.1.4.1.1.104.1";
  return dicomFile(sopClass, enc.syntax, enc.deflate ? deflated(w.out) : w.out);
}

class Hl7WireNesting : public Hl7Wire {
 protected:
  int measurewire(const std::string &sr) {
    putFile(tmp / "defs.tsv", "AA1\t99X\n");
    return run("measurewire", {"--skyvar", "--type", "c", "--data-dir", tmp / "data", "--process-dir",
                               EDGE_PROCESS_DIR, tmp / "defs.tsv", sr, out});
  }
  std::string said() { return getFile(tmp / "tool.out"); }
  void clearOut() {
    fs::remove_all(out);
    fs::create_directories(out);
  }
};

// A report nested 10,000 deep, in every encoding, is refused by both tools
// with a message and status 1, before the toolkit's reader recurses through
// it (it ran out of stack there), and nothing is written.
TEST_F(Hl7WireNesting, DeepReportsAreRefusedUnread) {
  for (const Encoding &enc : kEncodings) {
    SCOPED_TRACE(enc.what);
    putFile(tmp / "deep.dcm", nestedReport(enc, kContentSequence, 10000));
    putFile(tmp / "deep-pdf.dcm", nestedReport(enc, kContentSequence, 10000, samplePdf()));
    EXPECT_EQ(measurewire(tmp / "deep.dcm"), 1) << said();
    EXPECT_NE(said().find(kDeep), std::string::npos) << said();
    EXPECT_EQ(reportwire(tmp / "deep-pdf.dcm", out), 1) << said();
    EXPECT_NE(said().find(kDeep), std::string::npos) << said();
    EXPECT_TRUE(written().empty());
  }
}

// Nested as deep as taken, a report still converts; one level more is
// refused.
TEST_F(Hl7WireNesting, ReportsNestedToTheLimitConvert) {
  for (const Encoding &enc : kEncodings) {
    SCOPED_TRACE(enc.what);
    for (const int depth : {128, 129}) {
      SCOPED_TRACE(depth);
      clearOut();
      putFile(tmp / "sr.dcm", nestedReport(enc, kReferencedRequestSequence, depth));
      putFile(tmp / "pdf.dcm", nestedReport(enc, kReferencedRequestSequence, depth, samplePdf()));
      const int expected = depth == 128 ? 0 : 1;
      EXPECT_EQ(measurewire(tmp / "sr.dcm"), expected) << said();
      EXPECT_EQ(reportwire(tmp / "pdf.dcm", out), expected) << said();
      EXPECT_EQ(said().find(kDeep) == std::string::npos, depth == 128) << said();
      if (depth == 128) {
        EXPECT_EQ(written().size(), 2u);
        const std::string sr = getFile(out + "/1.2.826.0.1.3680043.2.1143.9.1.sr.hl7");
        EXPECT_NE(sr.find("OBX|1|NM|AA1^Head length^99X||12.5|mm^millimeter^UCUM"), std::string::npos) << sr;
        EXPECT_EQ(edBytes(getFile(out + "/1.2.826.0.1.3680043.2.1143.9.1.report.hl7")), samplePdf());
      } else {
        EXPECT_TRUE(written().empty());
      }
    }
  }
}


// A deflated data set of zeros that inflates to 257 MiB.
std::string deflateBomb() {
  z_stream z = {};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (int mib = 0; mib < 257; ++mib) {
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    do {
      z.next_out = reinterpret_cast<Bytef *>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, mib == 256 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// A nesting 10,000 deep behind structure that the check does not simply
// follow. Where the toolkit's reader stops at a fault, nothing after it is
// read: the file is left to the toolkit, which refuses it or reads what
// came before. Where the toolkit reads on past a slip, the check follows
// it; where the toolkit may read on in a way the check cannot tell, or
// guesses the encoding, the check refuses the file. No crash and no
// message written either way.
TEST_F(Hl7WireNesting, DeepNestingBehindOddStructure) {
  const Writer little{true, false, true, ""}, implicit{false, false, true, ""};
  const auto deep = [](const Writer &w) {
    Writer c = w.empty();
    c.chain(kContentSequence, 10000);
    return c.out;
  };
  struct Case {
    const char *what, *syntax;
    Writer w;  // the encoding of the report's start
    std::string rest;
    const char *says;
  };
  std::vector<Case> cases;
  const char *const kLittle = "1.2.840.10008.1.2.1", *const kImplicit = "1.2.840.10008.1.2";
  Writer w = little.empty();
  w.header(kReferencedRequestSequence, "SQ", kUndefinedLength);
  w.value(0x00080100, "SH", "X");
  cases.push_back({"a non-item in a sequence", kLittle, little, w.out + deep(little), "cannot read"});
  w = little.empty();
  w.header(kReferencedRequestSequence, "SQ", 18);
  w.delimiter(kItem, 10);
  w.header(0x00080100, "SH", 20);
  cases.push_back({"a value longer than its item", kLittle, little, w.out + deep(little), "cannot read"});
  w = little.empty();
  w.delimiter(kItemEnd, 0);
  cases.push_back({"an item delimiter in the data set", kLittle, little, w.out + deep(little), "holds none"});
  w = little.empty();
  const std::string fragment = deep(little);
  w.header(0x7FE00010, "OB", kUndefinedLength);
  w.delimiter(kItem, static_cast<uint32_t>(fragment.size()));
  w.out += fragment;
  w.delimiter(kSequenceEnd, 0);
  cases.push_back({"a nesting inside encapsulated fragments", kLittle, little, w.out, "holds none"});
  w = implicit.empty();
  w.header(0x00091001, "", 8);
  w.delimiter(kItem, kUndefinedLength);
  cases.push_back({"an implicit VR value whose items run past it", kImplicit, implicit, w.out + deep(implicit),
                   "can be read two ways"});
  cases.push_back({"no transfer syntax", "", implicit, deep(implicit), kDeep});
  cases.push_back({"a transfer syntax the toolkit does not know", "1.2.3.4", little, deep(little), kDeep});
  w = little.empty();
  w.header(0x00091001, "UN", kUndefinedLength);
  w.delimiter(kItem, kUndefinedLength);
  w.out += deep(implicit);
  w.delimiter(kItemEnd, 0);
  w.delimiter(kSequenceEnd, 0);
  cases.push_back({"an element of VR UN and undefined length", kLittle, little, w.out, kDeep});
  // Where the toolkit reads on past a slip, the check follows it.
  const std::string chain = deep(little);
  w = little.empty();
  w.header(kReferencedRequestSequence, "SQ", 8);
  w.delimiter(kItem, static_cast<uint32_t>(chain.size()));
  w.out += chain;
  cases.push_back({"an item that runs past its sequence's length", kLittle, little, w.out, kDeep});
  w = little.empty();
  w.header(kReferencedRequestSequence, "SQ", kUndefinedLength);
  w.delimiter(kItem, 100);
  w.delimiter(kItemEnd, 0);
  w.delimiter(kItem, kUndefinedLength);
  w.out += chain;
  w.delimiter(kItemEnd, 0);
  w.delimiter(kSequenceEnd, 0);
  cases.push_back({"an item delimiter before its item's length is used up", kLittle, little, w.out, kDeep});
  w = little.empty();
  w.header(0x00041220, "SQ", kUndefinedLength);
  w.delimiter(kItem, 12);
  w.out += chain;
  w.delimiter(kSequenceEnd, 0);
  cases.push_back({"a directory record whose elements run past its length", kLittle, little, w.out, kDeep});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Writer head = c.w.empty();
    reportHead(head, false);
    putFile(tmp / "odd.dcm", dicomFile("1.2.840.10008.5.1.4.1.1.88.33", c.syntax, head.out + c.rest));
    EXPECT_EQ(measurewire(tmp / "odd.dcm"), 1) << said();
    EXPECT_NE(said().find(c.says), std::string::npos) << said();
    EXPECT_TRUE(written().empty());
  }
}

// A deflated data set is inflated only so far.
TEST_F(Hl7WireNesting, DeflatedDataSetsAreInflatedOnlySoFar) {
  putFile(tmp / "bomb.dcm", dicomFile("1.2.840.10008.5.1.4.1.1.88.33", "1.2.840.10008.1.2.1.99", deflateBomb()));
  EXPECT_EQ(measurewire(tmp / "bomb.dcm"), 1) << said();
  EXPECT_NE(said().find("inflates beyond 256 MiB"), std::string::npos) << said();
  EXPECT_TRUE(written().empty());
}

}  // namespace
