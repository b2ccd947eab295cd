// Identities planted where a hostile sender or a device puts them past the
// attribute rules: values that read like the lines of the dump the
// scrubber rebuilds from, a second overlay and curve, an image filed under a
// structured report's class, an encapsulated document, and sequences nested
// thousands deep. Through the real pixscrub, as edgehub runs it, in the
// normal and the strict mode: an output never holds the patient's name or
// ID or a pixel of the burned-in label, at any depth of its bytes, or there
// is no output at all and the run fails saying why.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <zlib.h>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dctk.h"

#include "damaged_planted.h"
#include "pixscrub/anonymize.h"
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

// pixscrub with the options on in.dcm of dir, into out.dcm; its outside
// programs come from processDir.
ScrubResult scrubWith(const TempDir &dir, const std::vector<std::string> &options,
                      const std::string &processDir = kProcessDir) {
  std::vector<std::string> argv{kProcessDir + "/pixscrub", "--dict-path", kDictionary, "--process-dir", processDir};
  argv.insert(argv.end(), options.begin(), options.end());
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

// The options with which edgehub runs pixscrub: an image with the crop, a
// structured report without one; strict adds --strict-anon as
// strict_anon.txt does.
std::vector<std::string> edgehubOptions(bool strict, bool crop) {
  std::vector<std::string> options;
  if (strict) options.push_back("--strict-anon");
  options.insert(options.end(), {"--skyvar", "--anonymize"});
  if (crop) options.insert(options.end(), {"--clip-percent", kCrop});
  return options;
}

ScrubResult scrub(const TempDir &dir, bool strict, bool crop, const std::string &processDir = kProcessDir) {
  return scrubWith(dir, edgehubOptions(strict, crop), processDir);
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

// Runs the case's file through pixscrub as edgehub runs it, in the normal
// and the strict mode. A scrubbed output goes to scrubbed (with the run's
// log); a refusal is the program's own (not a crash), says why and leaves
// no output, not even an older one, and nothing of the patient in what it
// prints. The input stays as it came either way.
void runInBothModes(const Case &c, const std::function<void(const std::string &out, const std::string &log)> &scrubbed) {
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (strict ? ", strict" : ", normal"));
    TempDir dir;
    putFile(dir / "in.dcm", c.file);
    putFile(dir / "out.dcm", "an older output");
    const ScrubResult r = scrub(dir, strict, c.crop);
    if (c.outcome == Outcome::kScrubbed) {
      EXPECT_EQ(r.status, 0) << r.log;
      if (r.status == 0) scrubbed(dir / "out.dcm", r.log);
    } else {
      EXPECT_EQ(r.status, 1) << r.log;
      EXPECT_NE(r.log.find("refused " + (dir / "in.dcm") + ": "), std::string::npos) << r.log;
      EXPECT_NE(r.log.find(c.says), std::string::npos) << r.log;
      EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"in.dcm"});
      for (const char *planted : {"Planted", "Marker", kId, kLabel}) EXPECT_EQ(r.log.find(planted), std::string::npos) << planted;
    }
    EXPECT_EQ(getFile(dir / "in.dcm"), c.file);
  }
}
void runInBothModes(const Case &c, void (*scrubbed)(const std::string &out)) {
  runInBothModes(c, [scrubbed](const std::string &out, const std::string &) { scrubbed(out); });
}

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
  for (const Case &c : cases) runInBothModes(c, expectNothingOfThePatient);
}

}  // namespace

namespace {

// ---- pixels outside Pixel Data ----

const char kParametricMap[] = "1.2.840.10008.5.1.4.1.1.30";
const char kBirthDate[] = "19750523";
// The frames of the images below, each 16 x 16.
constexpr int kSide = 16, kFrames = 2;
// The kept quarter of kCrop: rows and columns 0 to 7.
bool keptByCrop(int row, int column) { return row < 8 && column < 8; }

// An image description of kFrames frames of Bits Allocated bits (8: an
// integer image; 32 or 64: float pixel data); without rows and columns
// when describe is off.
std::string framesOf(int bits, bool describe = true) {
  std::string d = element(0x28, 2, "US", us(1)) + element(0x28, 4, "CS", "MONOCHROME2") +
                  element(0x28, 8, "IS", std::to_string(kFrames));
  if (describe) d += element(0x28, 0x10, "US", us(kSide)) + element(0x28, 0x11, "US", us(kSide));
  d += element(0x28, 0x100, "US", us(static_cast<uint16_t>(bits)));
  if (bits == 8) d += element(0x28, 0x101, "US", us(8)) + element(0x28, 0x102, "US", us(7)) + element(0x28, 0x103, "US", us(0));
  return d;
}

// The samples of every frame: value 200 (8 bits) or 100.0 (float, of
// sampleBytes), the label's bytes at the start of row 12.
std::string framePixels(size_t sampleBytes) {
  std::string sample;
  if (sampleBytes == 1) {
    sample = "\xc8";
  } else if (sampleBytes == 4) {
    const float v = 100.0f;
    sample.assign(reinterpret_cast<const char *>(&v), 4);
  } else {
    const double v = 100.0;
    sample.assign(reinterpret_cast<const char *>(&v), 8);
  }
  std::string frames;
  for (int f = 0; f < kFrames; f++) {
    std::string frame;
    for (int i = 0; i < kSide * kSide; i++) frame += sample;
    frame.replace(12 * kSide * sampleBytes, strlen(kLabel), kLabel);
    frames += frame;
  }
  return frames;
}

std::string floatPixelData() { return element(0x7fe0, 0x0008, "OF", framePixels(4)); }
std::string doubleFloatPixelData() { return element(0x7fe0, 0x0009, "OD", framePixels(8)); }
std::string integerPixelData() { return element(0x7fe0, 0x0010, "OB", framePixels(1)); }
// A retired Variable Pixel Data in group, a copy of the frames.
std::string variablePixelData(uint16_t group) { return element(group, 0x0010, "OB", framePixels(1)); }

// An Anatomic Region Sequence (no rule of the de-identification names it)
// whose item holds more.
std::string regionSequence(const std::string &more) {
  return sequence(0x0008, 0x2218, {element(8, 0x100, "SH", "T-D4000") + element(8, 0x102, "SH", "SRT") + more});
}

// Every element of item at any depth, with its depth.
void everyElement(DcmItem &item, int depth, const std::function<void(DcmElement &, int)> &visit) {
  for (unsigned long i = 0; i < item.card(); i++) {
    DcmElement *element = item.getElement(i);
    visit(*element, depth);
    if (element->ident() != EVR_SQ) continue;
    DcmSequenceOfItems *seq = static_cast<DcmSequenceOfItems *>(element);
    for (unsigned long j = 0; j < seq->card(); j++) everyElement(*seq->getItem(j), depth + 1, visit);
  }
}

std::string textOf(DcmItem &item, const DcmTagKey &key) {
  OFString value;
  item.findAndGetOFStringArray(key, value);
  return value.c_str();
}

// The float pixel data at key of the output, as the crop blanks them:
// 100.0 in the kept quarter of every frame, 0.0 (every bit zero) elsewhere;
// or 0.0 everywhere when whole.
void expectFloatsBlanked(DcmDataset &dataset, const DcmTagKey &key, bool whole) {
  DcmElement *element = NULL;
  ASSERT_TRUE(dataset.findAndGetElement(key, element, OFFalse).good()) << key.toString();
  const bool single = key == DCM_FloatPixelData;
  const size_t count = static_cast<size_t>(kFrames) * kSide * kSide;
  Float32 *floats = NULL;
  Float64 *doubles = NULL;
  ASSERT_TRUE(single ? element->getFloat32Array(floats).good() : element->getFloat64Array(doubles).good());
  ASSERT_EQ(element->getLength(), count * (single ? 4 : 8));
  std::string wrong;
  for (size_t i = 0; i < count && wrong.empty(); i++) {
    const int row = static_cast<int>(i / kSide % kSide), column = static_cast<int>(i % kSide);
    const double value = single ? floats[i] : doubles[i];
    const bool zeroBits = single ? (reinterpret_cast<const uint32_t *>(floats)[i] == 0)
                                 : (reinterpret_cast<const uint64_t *>(doubles)[i] == 0);
    const bool kept = !whole && keptByCrop(row, column);
    if (kept ? value != 100.0 : !zeroBits) wrong = "sample " + std::to_string(i) + " is " + std::to_string(value);
  }
  EXPECT_EQ(wrong, "") << key.toString();
}

// What a scrubbed output must be: nothing of the patient in its bytes (the
// birth date included), marked clean, no pixels anywhere but at the top
// level's Pixel Data and float pixel data, the latter as the crop blanks
// them.
void expectScrubbedOutput(const std::string &path, bool floatsWhollyBlank) {
  expectNothingOfThePatient(path);
  EXPECT_EQ(getFile(path).find(kBirthDate), std::string::npos);
  DcmFileFormat ff;
  ASSERT_TRUE(ff.loadFile(path.c_str()).good());
  DcmDataset &dataset = *ff.getDataset();
  EXPECT_EQ(textOf(dataset, DCM_BurnedInAnnotation), "NO");
  EXPECT_EQ(textOf(dataset, DCM_PatientIdentityRemoved), "YES");
  everyElement(dataset, 0, [&](DcmElement &element, int depth) {
    const DcmTagKey key = element.getTag();
    const bool topLevelPixels = key == DCM_PixelData || key == DCM_FloatPixelData || key == DCM_DoubleFloatPixelData;
    EXPECT_FALSE(holdsPixels(key) && (depth > 0 || !topLevelPixels)) << key.toString() << " at depth " << depth;
    EXPECT_FALSE(isRetiredPixelGroup(key.getGroup())) << key.toString();
  });
  for (const DcmTagKey &key : {DCM_FloatPixelData, DCM_DoubleFloatPixelData})
    if (dataset.tagExists(key, OFFalse)) expectFloatsBlanked(dataset, key, floatsWhollyBlank);
}

struct PixelCase {
  Case run;
  std::vector<DcmTagKey> floats;  // float pixel data that the output holds
  bool wholly;                    // blanked whole: they describe no image
};

// Pixels beside Pixel Data, at the top level or inside an item, run as
// edgehub runs pixscrub in either mode: blanked as Pixel Data is, removed,
// or refused; never an output that shows the label and says it holds none.
TEST(PlantedIdentity, PixelsOutsidePixelDataNeverLeaveWithTheLabel) {
  const std::string us = patient(kUltrasound, "US");
  const std::vector<PixelCase> cases = {
      {{"float pixel data", file(patient(kParametricMap, "OT") + framesOf(32) + floatPixelData(), -1, kParametricMap),
       true, Outcome::kScrubbed, ""}, {DCM_FloatPixelData}, false},
      {{"double float pixel data",
       file(patient(kParametricMap, "OT") + framesOf(64) + doubleFloatPixelData(), -1, kParametricMap), true,
       Outcome::kScrubbed, ""}, {DCM_DoubleFloatPixelData}, false},
      {{"float pixel data beside Pixel Data", file(us + framesOf(8) + floatPixelData() + integerPixelData()), true,
       Outcome::kScrubbed, ""}, {DCM_FloatPixelData}, false},
      {{"both float forms beside Pixel Data",
       file(us + framesOf(8) + floatPixelData() + doubleFloatPixelData() + integerPixelData()), true,
       Outcome::kScrubbed, ""}, {DCM_FloatPixelData, DCM_DoubleFloatPixelData}, false},
      {{"a retired Variable Pixel Data", file(us + framesOf(8) + variablePixelData(0x7f00) + integerPixelData()), true,
       Outcome::kScrubbed, ""}, {}, false},
      {{"Variable Pixel Data of another retired group with its coefficients",
       file(us + framesOf(8) + variablePixelData(0x7f02) + element(0x7f02, 0x0020, "OW", kLabel) + integerPixelData()),
       true, Outcome::kScrubbed, ""}, {}, false},
      {{"float pixel data inside an item",
       file(element(8, 0x16, "UI", kUltrasound) +
            element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.5") + element(8, 0x60, "CS", "US") +
            regionSequence(floatPixelData()) + element(0x10, 0x10, "PN", kName) + element(0x10, 0x20, "LO", kId) +
            element(0x10, 0x30, "DA", kBirthDate) + framesOf(8) + integerPixelData()),
       true, Outcome::kScrubbed, ""}, {}, false},
      {{"Variable Pixel Data inside an item",
       file(element(8, 0x16, "UI", kUltrasound) + element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.5") +
            element(8, 0x60, "CS", "US") + regionSequence(variablePixelData(0x7f00)) +
            element(0x10, 0x10, "PN", kName) + element(0x10, 0x20, "LO", kId) + element(0x10, 0x30, "DA", kBirthDate) +
            framesOf(8) + integerPixelData()),
       true, Outcome::kScrubbed, ""}, {}, false},
      {{"float pixel data that describe no image",
       file(patient(kParametricMap, "OT") + framesOf(32, false) + floatPixelData(), -1, kParametricMap), true,
       Outcome::kScrubbed, ""}, {DCM_FloatPixelData}, true},
      {{"float pixel data shorter than their frames",
       file(patient(kParametricMap, "OT") + framesOf(32) +
                element(0x7fe0, 0x0008, "OF", framePixels(4).substr(0, kSide * kSide * 4)),
            -1, kParametricMap),
       true, Outcome::kRefused, "(7fe0,0008) holds 1024 bytes, not the 2048 of 2 frames"}, {}, false},
      {{"float pixel data filed as a report, as reports are asked",
       file(patient(kComprehensiveSr, "SR") + framesOf(32) + floatPixelData(), -1, kComprehensiveSr), false,
       Outcome::kRefused, "its SOP class is a structured report's, yet it holds pixel data"}, {}, false},
  };
  for (const PixelCase &c : cases) {
    runInBothModes(c.run, [&c](const std::string &out, const std::string &) {
      expectScrubbedOutput(out, c.wholly);
      DcmFileFormat ff;
      ASSERT_TRUE(ff.loadFile(out.c_str()).good());
      for (const DcmTagKey &key : c.floats) EXPECT_TRUE(ff.getDataset()->tagExists(key, OFFalse)) << key.toString();
    });
  }
}

}  // namespace

namespace {

// ---- readings that end before the file does ----

const char kDeflated[] = "1.2.840.10008.1.2.1.99";

// The data set deflated: raw deflate as the standard has it (windowBits
// -15), or with a zlib header (15), with a preset dictionary when one is
// given; cut short by dropping its last bytes.
std::string deflated(const std::string &data, int windowBits, const std::string &dictionary = "", size_t cut = 0) {
  z_stream z;
  memset(&z, 0, sizeof z);
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (!dictionary.empty())
    deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(dictionary.data()), static_cast<uInt>(dictionary.size()));
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out - cut);
  deflateEnd(&z);
  return out;
}

std::string delimiter(uint16_t elem) { return tagBytes(0xfffe, elem) + le32(0); }

// The patient and the image around what stands between them: the SOP
// class and modality, the Sequence of Ultrasound Regions (whose damage is
// planted), the patient, the image and its pixels with the label.
std::string around(const std::string &between) {
  return element(8, 0x16, "UI", kUltrasound) + element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.5") +
         element(8, 0x60, "CS", "US") + between + element(0x10, 0x10, "PN", kName) + element(0x10, 0x20, "LO", kId) +
         element(0x10, 0x30, "DA", kBirthDate) + image() + imagePixels();
}

// One region of the ultrasound regions' item: two elements of 12 bytes.
std::string region() { return element(0x18, 0x6012, "US", us(1)) + element(0x18, 0x6014, "US", us(1)); }

// A Sequence of Ultrasound Regions of undefined length around items.
std::string openSequence(const std::string &items) {
  return tagBytes(0x18, 0x6011) + "SQ" + le16(0) + le32(0xffffffff) + items + delimiter(0xe0dd);
}

// A file whose data set, as any reader takes it, ends before its bytes do,
// or that a repair would rebuild without its image, is refused: exit 1, no
// output, the refusal names where. A repair still salvages a file that its
// reading takes whole, and padding after a data set loses nothing.
TEST(PlantedIdentity, AReadingThatEndsBeforeTheFileIsRefused) {
  const std::string dataset = around("");
  const std::string regionItem = tagBytes(0xfffe, 0xe000) + le32(static_cast<uint32_t>(region().size())) + region();
  const std::string shortItem = tagBytes(0xfffe, 0xe000) + le32(8) + region();
  const std::string brokenItem =
      element(0x18, 0x6012, "US", us(1)) + delimiter(0xe0dd) + element(0x18, 0x6014, "US", us(1));
  const std::vector<Case> cases = {
      {"a stray item delimiter at the top level", file(around(delimiter(0xe00d))), true, Outcome::kRefused,
       "its data set ends at byte"},
      {"a stray sequence delimiter at the top level", file(around(delimiter(0xe0dd))), true, Outcome::kRefused,
       "its data set ends at byte"},
      {"an item shorter than its elements, in a sequence of defined length",
       file(around(element(0x18, 0x6011, "SQ", shortItem))), true, Outcome::kRefused, "its data set ends at byte"},
      {"an item shorter than its elements, in a sequence of undefined length",
       file(around(openSequence(shortItem))), true, Outcome::kRefused, "its data set ends at byte"},
      {"a sequence delimiter inside an item of defined length",
       file(around(element(0x18, 0x6011, "SQ", item(brokenItem)))), true, Outcome::kRefused,
       "its data set ends at byte"},
      {"a deflated data set with a zlib header", file(deflated(dataset, 15), -1, kUltrasound, kDeflated), true,
       Outcome::kRefused, "its deflated data set breaks off at byte"},
      {"a deflated data set with a preset dictionary",
       file(deflated(dataset, -15, std::string(kName) + kLabel), -1, kUltrasound, kDeflated), true,
       Outcome::kRefused, "its deflated data set breaks off at byte"},
      {"a deflated data set with a zlib header and a preset dictionary",
       file(deflated(dataset, 15, std::string(kName) + kLabel), -1, kUltrasound, kDeflated), true,
       Outcome::kRefused, "its deflated data set breaks off at byte"},
      {"a deflated data set cut short", file(deflated(dataset, -15, "", 6), -1, kUltrasound, kDeflated), true,
       Outcome::kRefused, "its deflated data set"},
      {"a deflated data set with bytes after its stream",
       file(deflated(dataset, -15) + element(0x7fe1, 0x0010, "LO", "MORE"), -1, kUltrasound, kDeflated), true,
       Outcome::kRefused, "deflated bytes, before the file's bytes do"},
      // Sound files that the checks must not refuse.
      {"a deflated data set", file(deflated(dataset, -15), -1, kUltrasound, kDeflated), true, Outcome::kScrubbed, ""},
      {"a deflated data set with a writer's checksum and length after its stream",
       file(deflated(dataset, -15) + le32(0x1a2b3c4d) + le32(static_cast<uint32_t>(dataset.size())), -1, kUltrasound,
            kDeflated),
       true, Outcome::kScrubbed, ""},
      {"a deflated data set padded with a zero byte", file(deflated(dataset, -15) + std::string(1, '\0'), -1,
                                                           kUltrasound, kDeflated),
       true, Outcome::kScrubbed, ""},
      {"ultrasound regions of both lengths", file(around(element(0x18, 0x6011, "SQ", regionItem))), true,
       Outcome::kScrubbed, ""},
      {"zero bytes after the data set", file(dataset + std::string(300, '\0')), true, Outcome::kScrubbed, ""},
      {"a byte after the data set, salvaged by the repair", file(dataset + "x"), true, Outcome::kScrubbed, ""},
  };
  for (const Case &c : cases) {
    runInBothModes(c, [](const std::string &out, const std::string &) {
      expectNothingOfThePatient(out);
      EXPECT_EQ(getFile(out).find(kBirthDate), std::string::npos);
      DcmFileFormat ff;
      ASSERT_TRUE(ff.loadFile(out.c_str()).good());
      const Uint8 *pixels = NULL;
      unsigned long count = 0;
      ASSERT_TRUE(ff.getDataset()->findAndGetUint8Array(DCM_PixelData, pixels, &count).good());
      ASSERT_EQ(count, 256u);
      EXPECT_EQ(pixels[0], 200);
      EXPECT_EQ(pixels[12 * 16], 0);
    });
  }
}

}  // namespace

namespace {

// ---- pixscrub run on its own ----

// A YBR_FULL_422 image of 3 frames of 16 x 16 (each pair of pixels stored
// as Y1 Y2 Cb Cr), the label's bytes at the start of row 12.
std::string halvedChromaImage() {
  std::string frames;
  for (int f = 0; f < 3; f++) {
    std::string frame;
    for (int p = 0; p < kSide * kSide / 2; p++) frame += "\x64\x6e\x78\x82";
    frame.replace(12 * kSide * 2, strlen(kLabel), kLabel);
    frames += frame;
  }
  return element(0x28, 2, "US", us(3)) + element(0x28, 4, "CS", "YBR_FULL_422") + element(0x28, 6, "US", us(0)) +
         element(0x28, 8, "IS", "3") + element(0x28, 0x10, "US", us(kSide)) + element(0x28, 0x11, "US", us(kSide)) +
         element(0x28, 0x100, "US", us(8)) + element(0x28, 0x101, "US", us(8)) + element(0x28, 0x102, "US", us(7)) +
         element(0x28, 0x103, "US", us(0)) + element(0x7fe0, 0x10, "OB", frames);
}

// Data Set Trailing Padding, its value as a device may fill it.
const std::string kPadding = std::string(60, '\0') + "PAD!";
std::string trailingPadding() { return element(0xfffc, 0xfffc, "OB", kPadding); }

std::string transferSyntaxOf(DcmFileFormat &ff) {
  OFString uid;
  ff.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, uid);
  return uid.c_str();
}

// The pixel data of a file as stored: the native value, or the fragments
// one after the other.
std::string storedPixels(DcmDataset &dataset) {
  DcmElement *element = NULL;
  if (dataset.findAndGetElement(DCM_PixelData, element, OFFalse).bad()) return "";
  DcmPixelData *pixel = static_cast<DcmPixelData *>(element);
  E_TransferSyntax xfer = EXS_Unknown;
  const DcmRepresentationParameter *param = NULL;
  pixel->getOriginalRepresentationKey(xfer, param);
  DcmPixelSequence *fragments = NULL;
  if (DcmXfer(xfer).isEncapsulated() && pixel->getEncapsulatedRepresentation(xfer, param, fragments).good() &&
      fragments != NULL) {
    std::string all;
    for (unsigned long i = 0; i < fragments->card(); i++) {
      DcmPixelItem *item = NULL;
      Uint8 *bytes = NULL;
      if (fragments->getItem(item, i).good() && item->getUint8Array(bytes).good() && bytes != NULL)
        all += "[" + std::string(reinterpret_cast<const char *>(bytes), item->getLength()) + "]";
    }
    return all;
  }
  Uint8 *bytes = NULL;
  if (element->getUint8Array(bytes).bad() || bytes == NULL) return "";
  return std::string(reinterpret_cast<const char *>(bytes), element->getLength());
}

struct RunCase {
  const char *what;
  std::string file;
  std::vector<std::string> options;
  Outcome outcome;
  const char *says;  // what a refusal says
  // What else the output holds, checked against the input as loaded.
  std::function<void(DcmFileFormat &out, DcmFileFormat &in)> check;
};

// Runs of pixscrub with its own options, where a de-identifying run must
// leave nothing of the patient and a plain run must still succeed as it
// would with any other file: trailing padding reaches the output, the
// non-pixel path keeps the file's own transfer syntax whatever output
// syntax is asked (the pixel data are not re-encoded there), a halved
// chroma image is clipped and scaled by the image path as any other, and
// float or retired pixel data that pixel work cannot follow are refused.
TEST(PlantedIdentity, RunsOnTheirOwnSucceedAsAskedAndKeepNothingOfThePatient) {
  const std::string crop = kCrop;
  const std::vector<std::string> normal = edgehubOptions(false, true), strict = edgehubOptions(true, true);
  const std::string usImage = patient(kUltrasound, "US") + image() + imagePixels();
  const std::string padded = file(usImage + trailingPadding());
  TempDir made;
  putFile(made / "native.dcm", file(usImage));
  const bool jpegMade = sh("dcmcjpeg +eb '" + (made / "native.dcm") + "' '" + (made / "jpeg.dcm") + "'") == 0;
  ASSERT_TRUE(jpegMade);
  const std::string jpeg = getFile(made / "jpeg.dcm");
  const std::string report = file(patient(kComprehensiveSr, "SR"), -1, kComprehensiveSr);
  const std::string ybr = file(patient(kUltrasound, "US") + halvedChromaImage());
  const std::string floats = file(patient(kParametricMap, "OT") + framesOf(32) + floatPixelData(), -1, kParametricMap);
  const std::string variable = file(patient(kUltrasound, "US") + framesOf(8) + variablePixelData(0x7f00) + integerPixelData());

  const auto keepsPadding = [](DcmFileFormat &out, DcmFileFormat &) {
    Uint8 *bytes = NULL;
    DcmElement *padding = NULL;
    ASSERT_TRUE(out.getDataset()->findAndGetElement(DCM_DataSetTrailingPadding, padding, OFFalse).good());
    ASSERT_TRUE(padding->getUint8Array(bytes).good());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), padding->getLength()), kPadding);
  };
  const auto noPadding = [](DcmFileFormat &out, DcmFileFormat &) {
    EXPECT_FALSE(out.getDataset()->tagExists(DCM_DataSetTrailingPadding, OFTrue));
  };
  // The file's own transfer syntax, and its pixel data as they came.
  const auto ownSyntax = [](DcmFileFormat &out, DcmFileFormat &in) {
    EXPECT_EQ(transferSyntaxOf(out), transferSyntaxOf(in));
    EXPECT_TRUE(storedPixels(*out.getDataset()) == storedPixels(*in.getDataset()));
    EXPECT_FALSE(storedPixels(*out.getDataset()).empty() && in.getDataset()->tagExists(DCM_PixelData));
  };
  // Clipped or scaled to 8 x 8, every frame.
  const auto eightByEight = [](DcmFileFormat &out, DcmFileFormat &) {
    DcmDataset &d = *out.getDataset();
    Uint16 rows = 0, columns = 0;
    d.findAndGetUint16(DCM_Rows, rows);
    d.findAndGetUint16(DCM_Columns, columns);
    EXPECT_EQ(rows, 8);
    EXPECT_EQ(columns, 8);
    EXPECT_EQ(textOf(d, DCM_NumberOfFrames), "3");
    EXPECT_EQ(storedPixels(d).size(), 3u * 8 * 8 * 3);
  };
  const auto floatsBlanked = [](DcmFileFormat &out, DcmFileFormat &) {
    expectFloatsBlanked(*out.getDataset(), DCM_FloatPixelData, false);
  };
  const auto nothingMore = [](DcmFileFormat &, DcmFileFormat &) {};
  const auto plus = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  const std::vector<RunCase> cases = {
      {"trailing padding, no option", padded, {}, Outcome::kScrubbed, "", keepsPadding},
      {"trailing padding, a crop alone", padded, {"--clip-percent", crop}, Outcome::kScrubbed, "", keepsPadding},
      {"trailing padding, normal", padded, normal, Outcome::kScrubbed, "", noPadding},
      {"trailing padding, strict", padded, strict, Outcome::kScrubbed, "", noPadding},
      {"JPEG, explicit little endian asked", jpeg, {"--write-xfer-little"}, Outcome::kScrubbed, "", ownSyntax},
      {"JPEG, implicit little endian asked", jpeg, {"--write-xfer-implicit"}, Outcome::kScrubbed, "", ownSyntax},
      {"JPEG, explicit big endian asked", jpeg, {"--write-xfer-big"}, Outcome::kScrubbed, "", ownSyntax},
      {"native, explicit big endian asked", file(usImage), {"--write-xfer-big"}, Outcome::kScrubbed, "", ownSyntax},
      {"native, implicit little endian asked", file(usImage), {"--write-xfer-implicit"}, Outcome::kScrubbed, "",
       ownSyntax},
      {"a report, big endian asked, normal", report, plus(edgehubOptions(false, false), {"--write-xfer-big"}),
       Outcome::kScrubbed, "", ownSyntax},
      {"a report, big endian asked, strict", report, plus(edgehubOptions(true, false), {"--write-xfer-big"}),
       Outcome::kScrubbed, "", ownSyntax},
      {"halved chroma, a clip region", ybr, {"--clip-region", "0", "0", "8", "8"}, Outcome::kScrubbed, "",
       eightByEight},
      {"halved chroma, a scale factor", ybr, {"--scale-x-factor", "0.5"}, Outcome::kScrubbed, "", eightByEight},
      {"halved chroma, a clip region, normal", ybr,
       plus(edgehubOptions(false, false), {"--clip-region", "0", "0", "8", "8"}), Outcome::kScrubbed, "",
       eightByEight},
      {"halved chroma, a clip region, strict", ybr,
       plus(edgehubOptions(true, false), {"--clip-region", "0", "0", "8", "8"}), Outcome::kScrubbed, "",
       eightByEight},
      {"float pixel data, a crop alone", floats, {"--clip-percent", crop}, Outcome::kScrubbed, "", floatsBlanked},
      {"float pixel data, a clip region", floats, {"--clip-region", "0", "0", "8", "8"}, Outcome::kRefused,
       "(7fe0,0008) cannot follow a clip region or a scaling", nothingMore},
      {"float pixel data, a scale factor, normal", floats, plus(edgehubOptions(false, false), {"--scale-x-factor", "2"}),
       Outcome::kRefused, "(7fe0,0008) cannot follow a clip region or a scaling", nothingMore},
      {"float pixel data, a clip region, strict", floats,
       plus(edgehubOptions(true, false), {"--clip-region", "0", "0", "8", "8"}), Outcome::kRefused,
       "(7fe0,0008) cannot follow a clip region or a scaling", nothingMore},
      {"retired Variable Pixel Data, a crop alone", variable, {"--clip-percent", crop}, Outcome::kRefused,
       "(7f00,0010) holds pixels of a retired pixel group", nothingMore},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    putFile(dir / "in.dcm", c.file);
    putFile(dir / "out.dcm", "an older output");
    const ScrubResult r = scrubWith(dir, c.options);
    const bool deidentifying = std::find(c.options.begin(), c.options.end(), "--anonymize") != c.options.end();
    if (c.outcome == Outcome::kRefused) {
      EXPECT_EQ(r.status, 1) << r.log;
      EXPECT_NE(r.log.find(c.says), std::string::npos) << r.log;
      EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"in.dcm"});
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.log;
    if (r.status != 0) continue;
    const std::string bytes = getFile(dir / "out.dcm");
    if (deidentifying) {
      expectNothingOfThePatient(dir / "out.dcm");
      EXPECT_EQ(bytes.find(kBirthDate), std::string::npos);
    } else if (std::find(c.options.begin(), c.options.end(), "--clip-percent") != c.options.end() ||
               std::find(c.options.begin(), c.options.end(), "--clip-region") != c.options.end()) {
      EXPECT_EQ(bytes.find(kLabel), std::string::npos);
    }
    DcmFileFormat out, in;
    ASSERT_TRUE(out.loadFile((dir / "out.dcm").c_str()).good());
    ASSERT_TRUE(in.loadFile((dir / "in.dcm").c_str()).good());
    c.check(out, in);
    EXPECT_EQ(getFile(dir / "in.dcm"), c.file);
  }
}

// The outside programs of a run in a process directory of their own, each
// printing the planted patient (the dump program on its standard error, the
// others on both streams) before it does its work as the real one does;
// the rebuild program, as the real one, only when it is not quiet, and with
// an error line that names a line of the dump.
void writeTalkingTools(const std::string &dir) {
  const std::string said = std::string("E: reading ") + damaged::kName + " " + damaged::kId + " (0010,1040) [" +
                           damaged::kAddress + "] " + damaged::kBirthDate;
  const std::map<std::string, std::string> scripts = {
      {"dcmdump", "echo '" + said + "' >&2\n"},
      {"gdcmconv", "echo '" + said + "'\necho '" + said + "' >&2\n"},
      {"dump2dcm", "for a; do [ \"$a\" = -q ] && exec " + platform::shellQuote(kProcessDir + "/dump2dcm") +
                       " \"$@\"; done\necho '" + said.substr(3) + "'\necho '" + said + " (line 3)' >&2\n"},
  };
  for (const auto &tool : scripts) {
    putFile(dir + "/" + tool.first,
            "#!/bin/sh\n" + tool.second + "exec " + platform::shellQuote(kProcessDir + "/" + tool.first) + " \"$@\"\n");
    fs::permissions(dir + "/" + tool.first, fs::perms::owner_all);
  }
}

// Damaged files that the probe reads, through pixscrub as edgehub runs it:
// whichever way the run ends, nothing it prints (its messages, the
// toolkit's, those of its outside programs) holds a planted value; a failure
// names the element by its tag and place.
TEST(PlantedIdentity, NoMessageQuotesAValueOfADamagedFile) {
  std::map<std::string, std::string> files;
  for (const damaged::Kind &k : damaged::kinds()) files[k.what] = k.bytes;
  struct Case {
    const char *kind;
    bool talkingTools;  // the outside programs print the patient
    int status;
    const char *says;  // what the output holds
  };
  const std::vector<Case> cases = {
      {"an address cut by a line break, in a file the reader refuses", false, 1,
       "a line of the dump is no element line: dump line 21, after (0010,0030)"},
      {"an address cut by a line break, in a file the reader refuses", true, 1,
       "a line of the dump is no element line: dump line 21, after (0010,0030)"},
      {"an address that writes whole dump lines", false, 1,
       "the dump does not match the file's elements at element line 14, where the file holds (0028,0002)"},
      {"the name as the photometric interpretation", false, 1, "E: invalid value for '...' (...)"},
      {"the name as the photometric interpretation", true, 1, "gdcmconv: "},
      {"a photometric interpretation that closes its parenthesis", false, 1, "E: invalid value for '...' (...)"},
      // The repair's rebuild is quiet and succeeds; the output's rebuild
      // reports an error that no comparison of elements sees.
      {"a sequence closed by item delimiters", false, 0, ""},
      {"a sequence closed by item delimiters", true, 1, " )\ndump2dcm reported 1 error at dump lines 3\n"},
      {"pixel data shorter than the image", false, 1, "do not fit 100 bytes of pixel data"},
  };
  for (const Case &c : cases) {
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(std::string(c.kind) + (c.talkingTools ? ", talking tools" : "") + (strict ? ", strict" : ", normal"));
      ASSERT_EQ(files.count(c.kind), 1u);
      TempDir dir, tools;
      if (c.talkingTools) writeTalkingTools(tools.path());
      putFile(dir / "in.dcm", files[c.kind]);
      const ScrubResult r = scrub(dir, strict, true, c.talkingTools ? tools.path() : kProcessDir);
      EXPECT_EQ(r.status, c.status) << r.log;
      EXPECT_EQ(damaged::plantedIn(r.log), "") << r.log;
      EXPECT_NE(r.log.find(c.says), std::string::npos) << r.log;
      if (r.status == 0) {
        // The address stays in the normal mode, as de-identification keeps it.
        const std::string out = getFile(dir / "out.dcm");
        for (const char *planted : {"Planted", "Marker", damaged::kId, damaged::kBirthDate})
          EXPECT_EQ(out.find(planted), std::string::npos) << planted;
      } else {
        EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"in.dcm"});
      }
    }
  }
}

}  // namespace
