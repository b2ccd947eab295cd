// Identities planted where a hostile sender or a device puts them past the
// attribute rules: values that read like the lines of the dump the
// scrubber rebuilds from, a second overlay and curve, an image filed under a
// structured report's class, an encapsulated document, and sequences nested
// thousands deep. Through the real pixscrub, as edgehub runs it, in the
// normal and the strict mode: an output never holds the patient's name or
// ID or a pixel of the burned-in label, at any depth of its bytes, or there
// is no output at all and the run fails saying why.

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "rawdicom.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace rawdicom;

const std::string kProcessDir = EDGE_PROCESS_DIR;
const std::string kDictionary = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";

// The patient, as planted.
const char kName[] = "Planted^Marker";
const char kId[] = "PID4711PLANTED";
// The burned-in label: these bytes, as pixel values or as an overlay's
// bitmap, stand outside the region that the crop keeps.
const char kLabel[] = "LABELPIXELS!";
// The crop keeps the top left quarter of a 16 x 16 image.
const char kCrop[] = "0|0|8|8";

const char kUltrasound[] = "1.2.840.10008.5.1.4.1.1.6.1";
const char kComprehensiveSr[] = "1.2.840.10008.5.1.4.1.1.88.33";
const char kEncapsulatedPdf[] = "1.2.840.10008.5.1.4.1.1.104.1";

std::string tagBytes(uint16_t group, uint16_t elem) { return le16(group) + le16(elem); }

// An item of defined length.
std::string item(const std::string &content) {
  return tagBytes(0xfffe, 0xe000) + le32(static_cast<uint32_t>(content.size())) + content;
}

// A sequence of defined length holding the items.
std::string sequence(uint16_t group, uint16_t elem, const std::vector<std::string> &items) {
  std::string value;
  for (const std::string &i : items) value += item(i);
  return element(group, elem, "SQ", value);
}

// Sequences nested depth levels deep, the patient's ID at their bottom.
std::string nested(int depth) { return nestedSequences(depth, element(0x0010, 0x0020, "LO", kId)); }

// The patient's elements of an object of the class.
std::string patient(const char *sopClass, const char *modality) {
  return element(8, 0x16, "UI", sopClass) + element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.5") +
         element(8, 0x60, "CS", modality) + element(0x10, 0x10, "PN", kName) + element(0x10, 0x20, "LO", kId) +
         element(0x10, 0x30, "DA", "19750523");
}

// The attributes of a 16 x 16 8-bit image, and its pixels: value 200, and
// the label in a row below the kept quarter.
std::string image() {
  return element(0x28, 2, "US", us(1)) + element(0x28, 4, "CS", "MONOCHROME2") + element(0x28, 0x10, "US", us(16)) +
         element(0x28, 0x11, "US", us(16)) + element(0x28, 0x100, "US", us(8)) + element(0x28, 0x101, "US", us(8)) +
         element(0x28, 0x102, "US", us(7)) + element(0x28, 0x103, "US", us(0));
}
std::string imagePixels() {
  std::string px(256, '\xc8');
  px.replace(12 * 16, strlen(kLabel), kLabel);
  return element(0x7fe0, 0x10, "OB", px);
}

// An unknown maker's sequence whose item holds values that read like the
// lines of the dump: a sequence delimitation, an item delimitation, a
// sequence's start; then the patient's name in that item and in a
// sequence of it. Beside it, an unknown maker's value that holds the text
// of group 6301's creator lines.
std::string linesInValues() {
  const std::string inner =
      element(8, 0x100, "SH", "(fffe,e0dd)") + element(8, 0x102, "SH", "(fffe,e00d)") +
      element(8, 0x104, "LO", kName) +
      sequence(0x0040, 0xa730,
               {element(8, 0x104, "LO", ") SQ (Sequence with explicit length #=1)") +
                element(0x0040, 0xa160, "UT", std::string(kName) + " # 14, 1 PatientName")});
  return element(0x0071, 0x0010, "LO", "HOSTILE MAKER") + sequence(0x0071, 0x1010, {inner, inner}) +
         element(0x0071, 0x1020, "LO", std::string("x(6301,00 ") + kName) +
         element(0x0071, 0x1021, "LO", std::string("(fffe,e0dd) ") + kId);
}

// A second overlay and a second curve: the label as the overlay's bitmap and
// as the curve's data, the name as the overlay's comment.
std::string secondOverlayAndCurve() {
  const std::string bitmap = std::string(kLabel) + std::string(32 - strlen(kLabel), '\0');
  return element(0x5002, 0x3000, "OB", bitmap) + element(0x6002, 0x0010, "US", us(16)) +
         element(0x6002, 0x0011, "US", us(16)) + element(0x6002, 0x0040, "CS", "G") +
         element(0x6002, 0x0050, "SS", us(1) + us(1)) + element(0x6002, 0x0100, "US", us(1)) +
         element(0x6002, 0x0102, "US", us(0)) + element(0x6002, 0x3000, "OW", bitmap) +
         element(0x6002, 0x4000, "LT", std::string(kName) + " drawn here");
}

std::string pdfDocument() {
  return element(0x0042, 0x0010, "ST", std::string("Report of ") + kName) +
         element(0x0042, 0x0011, "OB",
                 std::string("%PDF-1.1\n1 0 obj << /Title (") + kName + ") /ID (" + kId + ") >> endobj\n%%EOF\n") +
         element(0x0042, 0x0012, "LO", "application/pdf");
}

struct ScrubResult {
  int status = -1;
  std::string log;
};

// pixscrub as edgehub runs it: an image with the crop, a structured report
// without one; strict adds --strict-anon as strict_anon.txt does.
ScrubResult scrub(const TempDir &dir, bool strict, bool crop) {
  std::vector<std::string> argv{kProcessDir + "/pixscrub", "--dict-path", kDictionary, "--process-dir", kProcessDir};
  if (strict) argv.push_back("--strict-anon");
  argv.insert(argv.end(), {"--skyvar", "--anonymize"});
  if (crop) argv.insert(argv.end(), {"--clip-percent", kCrop});
  argv.insert(argv.end(), {dir / "in.dcm", dir / "out.dcm"});
  platform::RunLimits limits;
  limits.seconds = 300;
  limits.fileBytes = 64ULL << 20;
  const std::string log = dir.path() + ".log";
  ScrubResult r;
  r.status = platform::runProgram(argv, log, log, limits);
  r.log = getFile(log);
  fs::remove(log);
  return r;
}

std::set<std::string> filesIn(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Nothing of the patient in the output's bytes: the name (whole or either
// part), the ID, the label.
void expectNothingOfThePatient(const std::string &path) {
  const std::string bytes = getFile(path);
  ASSERT_FALSE(bytes.empty());
  for (const char *planted : {"Planted", "Marker", kId, kLabel}) EXPECT_EQ(bytes.find(planted), std::string::npos) << planted;
}

enum class Outcome { kScrubbed, kRefused };

struct Case {
  const char *what;
  std::string file;
  bool crop;  // as edgehub asks: with the crop unless the class is a report's
  Outcome outcome;
  const char *says;  // what a refusal says
};

TEST(PlantedIdentity, NothingOfThePatientLeavesOrTheRunFails) {
  const std::vector<Case> cases = {
      {"values that read like dump lines, in an image", file(patient(kUltrasound, "US") + image() + linesInValues() + imagePixels()),
       true, Outcome::kScrubbed, ""},
      {"values that read like dump lines, in a report",
       file(patient(kComprehensiveSr, "SR") + linesInValues(), -1, kComprehensiveSr), false, Outcome::kScrubbed, ""},
      {"a second overlay and curve", file(patient(kUltrasound, "US") + image() + secondOverlayAndCurve() + imagePixels()),
       true, Outcome::kScrubbed, ""},
      {"an image filed as a report, with the crop",
       file(patient(kComprehensiveSr, "SR") + image() + imagePixels(), -1, kComprehensiveSr), true, Outcome::kScrubbed,
       ""},
      {"an image filed as a report, as reports are asked",
       file(patient(kComprehensiveSr, "SR") + image() + imagePixels(), -1, kComprehensiveSr), false, Outcome::kRefused,
       "its SOP class is a structured report's, yet it holds pixel data"},
      {"pixel data without rows and columns filed as a report",
       file(patient(kComprehensiveSr, "SR") + imagePixels(), -1, kComprehensiveSr), false, Outcome::kRefused,
       "its SOP class is a structured report's, yet it holds pixel data"},
      {"an encapsulated PDF", file(patient(kEncapsulatedPdf, "DOC") + pdfDocument(), -1, kEncapsulatedPdf), true,
       Outcome::kRefused, "it holds an encapsulated document (0042,0011)"},
      {"an encapsulated PDF asked as a report",
       file(patient(kEncapsulatedPdf, "DOC") + pdfDocument(), -1, kEncapsulatedPdf), false, Outcome::kRefused,
       "it holds an encapsulated document (0042,0011)"},
      {"a document inside a sequence item",
       file(patient(kUltrasound, "US") + image() + sequence(0x0040, 0x0275, {pdfDocument()}) + imagePixels()), true,
       Outcome::kRefused, "it holds an encapsulated document (0042,0011)"},
      {"sequences nested 10,000 deep", file(patient(kUltrasound, "US") + image() + nested(10000) + imagePixels()),
       true, Outcome::kRefused, "its sequences nest deeper than 128 levels"},
      {"sequences nested 129 deep", file(patient(kComprehensiveSr, "SR") + nested(129), -1, kComprehensiveSr), false,
       Outcome::kRefused, "its sequences nest deeper than 128 levels"},
      {"sequences nested 128 deep", file(patient(kComprehensiveSr, "SR") + nested(128), -1, kComprehensiveSr), false,
       Outcome::kScrubbed, ""},
  };
  for (const Case &c : cases) {
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (strict ? ", strict" : ", normal"));
      TempDir dir;
      putFile(dir / "in.dcm", c.file);
      putFile(dir / "out.dcm", "an older output");
      const ScrubResult r = scrub(dir, strict, c.crop);
      if (c.outcome == Outcome::kScrubbed) {
        EXPECT_EQ(r.status, 0) << r.log;
        if (r.status == 0) expectNothingOfThePatient(dir / "out.dcm");
      } else {
        // The program's own refusal: not a crash, and no output.
        EXPECT_EQ(r.status, 1) << r.log;
        EXPECT_NE(r.log.find(c.says), std::string::npos) << r.log;
        EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"in.dcm"});
      }
      EXPECT_EQ(getFile(dir / "in.dcm"), c.file);
    }
  }
}

}  // namespace
