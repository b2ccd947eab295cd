// pixscrub over real files that Debian's pydicom ships: what the
// de-identification table does not touch comes out with the value it came
// with, and the output gives the IOD validator (dciodvfy, package
// dicom3tools) no error that the input did not give, beyond those that the
// table and the processed marks cause by design.
#include <algorithm>
#include <cstring>
#include <regex>
#include <set>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcstack.h"
#include "dcmtk/dcmdata/dcvr.h"
#include "dcmtk/dcmdata/dcvrfd.h"
#include "dcmtk/dcmdata/dcvrfl.h"
#include "pixscrub/anonymize.h"
#include "testutil.h"

namespace {

const char kCorpus[] = "/usr/lib/python3/dist-packages/pydicom/data/test_files";
const char kClip[] = "--clip-percent '10%|10%|90%|90%'";

// Runs pixscrub with options over dir's in.dcm into its out.dcm; the exit
// status, with what it printed in printed.
int scrubInput(const TempDir &dir, const std::string &options, std::string &printed) {
  const std::string log = dir / "log.txt";
  const int status = sh("cd " + shellWord(dir.path()) + " && " + shellWord(std::string(EDGE_PROCESS_DIR) + "/pixscrub") +
                        " --process-dir " + shellWord(EDGE_PROCESS_DIR) + " --dict-path " +
                        shellWord(std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic") + " " + options +
                        " in.dcm out.dcm > " + shellWord(log) + " 2>&1");
  printed = getFile(log);
  return status;
}

// Runs pixscrub with options over a copy of the corpus file name in dir;
// the exit status, with what it printed in printed.
int scrub(const TempDir &dir, const std::string &name, const std::string &options, std::string &printed) {
  const std::string source = std::string(kCorpus) + "/" + name;
  if (!std::filesystem::exists(source)) {
    printed = source + " is missing (package python3-pydicom)";
    return -1;
  }
  std::filesystem::copy_file(source, dir / "in.dcm");
  return scrubInput(dir, options, printed);
}

// The top-level value of key, its values joined by backslashes; "<absent>"
// when the file or the element is missing. A known attribute stored as UN is
// read with its dictionary VR.
std::string valueOf(const std::string &path, const DcmTagKey &key) {
  dcmEnableUnknownVRConversion.set(OFTrue);
  DcmFileFormat file;
  OFString value;
  if (file.loadFile(path.c_str()).bad() ||
      file.getDataset()->findAndGetOFStringArray(key, value, OFFalse).bad())
    return "<absent>";
  return value.c_str();
}

}  // namespace

// Each row: a file, the options, an attribute, and what the output holds
// there (nullptr: the input's value).
TEST(ScrubValues, UntouchedAttributesKeepTheirValues) {
  const std::string skyvarClip = std::string("--skyvar ") + kClip;
  struct {
    const char *file;
    std::string options;
    DcmTagKey key;
    const char *expected;
  } cases[] = {
      // Stored as UN: the date keeps its year as a date does, whatever its VR.
      {"rtdose_rle.dcm", "--anonymize", DCM_StudyDate, "20030101"},
      {"rtdose_rle.dcm", "--skyvar", DCM_StudyDate, nullptr},
      {"rtdose_rle.dcm", skyvarClip, DCM_StudyDate, nullptr},
      // The image path reads and writes back pixel spacing: stored as UN it
      // was lost, stored as DS it came back in another number format.
      {"rtdose_rle.dcm", skyvarClip, DCM_PixelSpacing, nullptr},
      {"rtdose.dcm", skyvarClip, DCM_PixelSpacing, nullptr},
      {"MR_small.dcm", skyvarClip, DCM_PixelSpacing, nullptr},
      {"MR_small.dcm", "--skyvar", DCM_PixelSpacing, nullptr},
      // A single-frame image without Number of Frames gains none.
      {"ExplVR_BigEnd.dcm", skyvarClip, DCM_NumberOfFrames, nullptr},
      {"MR_small.dcm", skyvarClip, DCM_NumberOfFrames, nullptr},
      {"rtdose.dcm", skyvarClip, DCM_NumberOfFrames, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.options + " " + DcmTag(c.key).getTagName());
    TempDir dir;
    std::string printed;
    ASSERT_EQ(scrub(dir, c.file, c.options, printed), 0) << printed;
    const std::string expected = c.expected ? c.expected : valueOf(dir / "in.dcm", c.key);
    EXPECT_EQ(valueOf(dir / "out.dcm", c.key), expected);
  }
}

namespace {

Float32 floatOfBits(unsigned int bits) {
  Float32 value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// The floating point values of every FD, FL, OD and OF element of path, at
// any depth, each as its tag and bits in hex, in file order; the private
// ones left out (the de-identification removes them).
std::vector<std::string> floatBits(const std::string &path) {
  std::vector<std::string> out;
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) return {"<unreadable>"};
  DcmStack stack;
  while (file.getDataset()->nextObject(stack, OFTrue).good()) {
    DcmObject *obj = stack.top();
    if (obj->getTag().isPrivate()) continue;
    const DcmEVR vr = obj->ident();
    char text[64];
    if (vr == EVR_FD || vr == EVR_OD) {
      auto *element = static_cast<DcmFloatingPointDouble *>(obj);
      for (unsigned long i = 0; i < element->getVM(); i++) {
        Float64 value = 0;
        unsigned long long bits = 0;
        element->getFloat64(value, i);
        memcpy(&bits, &value, sizeof bits);
        snprintf(text, sizeof text, " %016llx (%.17g)", bits, value);
        out.push_back(obj->getTag().toString().c_str() + std::string(text));
      }
    } else if (vr == EVR_FL || vr == EVR_OF) {
      auto *element = static_cast<DcmFloatingPointSingle *>(obj);
      for (unsigned long i = 0; i < element->getVM(); i++) {
        Float32 value = 0;
        unsigned int bits = 0;
        element->getFloat32(value, i);
        memcpy(&bits, &value, sizeof bits);
        snprintf(text, sizeof text, " %08x (%.9g)", bits, value);
        out.push_back(obj->getTag().toString().c_str() + std::string(text));
      }
    }
  }
  return out;
}

}  // namespace

// The dump's decimal text of a floating point value does not read back
// exactly in the toolkit (a last digit changes, a tiny value becomes 0, a
// NaN printed as "nan" loses its payload): every path gives each value back
// bit for bit, in a sequence as well.
TEST(ScrubValues, FloatingPointValuesComeBackBitForBit) {
  const std::string source = std::string(kCorpus) + "/CT_small.dcm";
  ASSERT_TRUE(std::filesystem::exists(source)) << source << " is missing (package python3-pydicom)";
  const Float64 doubles[] = {221.36400640010834, 862399761.111079, 1e-300, -923.12369864367417,
                             0.0123456789012345, 7.7994992334933249e-109, 0.1};
  const Float32 singles[] = {0.1f, 3.14159274f, 1e-30f, -1234.56789f, 6.5e-3f, floatOfBits(0x7fc12345u)};
  for (const std::string &options :
       {std::string("--skyvar"), std::string("--anonymize"), std::string("--skyvar ") + kClip}) {
    SCOPED_TRACE(options);
    TempDir dir;
    {
      DcmFileFormat file;
      ASSERT_TRUE(file.loadFile(source.c_str()).good());
      DcmDataset *set = file.getDataset();
      ASSERT_TRUE(set->putAndInsertFloat64Array(DCM_TotalCollimationWidth, doubles, 7).good());
      DcmItem *region = nullptr;
      ASSERT_TRUE(set->findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, region).good());
      ASSERT_TRUE(region->putAndInsertFloat64(DCM_PhysicalDeltaX, 0.018518518518518517).good());
      ASSERT_TRUE(region->putAndInsertFloat64(DCM_PhysicalDeltaY, 0.023809523809523808).good());
      ASSERT_TRUE(region->putAndInsertFloat32Array(DCM_TableOfParameterValues, singles, 6).good());
      ASSERT_TRUE(file.saveFile((dir / "in.dcm").c_str(), EXS_LittleEndianExplicit).good());
    }
    std::string printed;
    ASSERT_EQ(scrubInput(dir, options, printed), 0) << printed;
    EXPECT_EQ(floatBits(dir / "out.dcm"), floatBits(dir / "in.dcm"));
  }
}

namespace {

// The errors dciodvfy reports for path, each without the values it quotes,
// so that the same fault reads the same in the input and the output.
bool validatorErrors(const std::string &path, std::set<std::string> &errors) {
  const std::string report = path + ".iod";
  sh("dciodvfy -new " + shellWord(path) + " > " + shellWord(report) + " 2>&1");
  std::istringstream lines(getFile(report));
  std::string line;
  bool ran = false;
  const std::regex quoted("= ?<[^>]*>");
  while (std::getline(lines, line)) {
    ran = true;
    if (line.rfind("Error", 0) == 0) errors.insert(std::regex_replace(line, quoted, "=<>"));
  }
  return ran;
}

// The tag that an error names last in its path "</A(gggg,eeee)[1]/B(gggg,eeee)>".
bool lastTag(const std::string &error, DcmTagKey &key) {
  const size_t end = error.find("> -");
  if (end == std::string::npos) return false;
  const size_t open = error.rfind('(', end);
  unsigned group = 0, element = 0;
  if (open == std::string::npos || sscanf(error.c_str() + open, "(%4x,%4x)", &group, &element) != 2) return false;
  key = DcmTagKey(static_cast<Uint16>(group), static_cast<Uint16>(element));
  return true;
}

// The kinds of error that the de-identification causes by design: the
// method text is longer than its VR allows, an attribute that the table
// deletes is missing, and Image Type holds DERIVED alone.
bool causedByDesign(const std::string &error, bool strict) {
  if (error.find("DeidentificationMethod(0012,0063)") != std::string::npos &&
      error.find("expected <= 64") != std::string::npos)
    return true;
  if (error.find("ImageType(0008,0008)") != std::string::npos &&
      error.find("Value Multiplicity") != std::string::npos)
    return true;
  DcmTagKey key;
  if (error.find("Missing attribute") == std::string::npos || !lastTag(error, key)) return false;
  DcmDataset empty;
  for (const AnonymizeRow &row : buildAnonymizeTable(&empty))
    if (row.replacement[0] == '\0' && (strict || row.flag == 1) && row.tag == key) return true;
  return false;
}

}  // namespace

TEST(ScrubValues, NoNewValidatorErrors) {
  ASSERT_EQ(sh("command -v dciodvfy > /dev/null"), 0) << "dciodvfy is missing (package dicom3tools; scripts/setup "
                                                         "installs it)";
  const std::string skyvarClip = std::string("--skyvar ") + kClip;
  struct {
    const char *file;
    std::string options;
    bool strict;
  } cases[] = {
      // Patient Identity Removed YES names a method in the skyvar mode too.
      {"MR_small.dcm", "--skyvar", false},
      {"MR_small.dcm", "--strict-anon --skyvar --anonymize --pseud P7_S2_0042.dcm", true},
      {"MR_small.dcm", skyvarClip, false},
      {"MR_small.dcm", "--anonymize", true},
      // The model name makes Manufacturer required; the file has none.
      {"SC_rgb_rle.dcm", "--skyvar", false},
      // A single-frame ultrasound image: no Number of Frames without a
      // Frame Increment Pointer.
      {"ExplVR_BigEnd.dcm", skyvarClip, false},
      {"rtdose_rle.dcm", skyvarClip, false},
      {"rtdose_rle.dcm", "--anonymize", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.options);
    TempDir dir;
    std::string printed;
    ASSERT_EQ(scrub(dir, c.file, c.options, printed), 0) << printed;
    std::set<std::string> before, after;
    ASSERT_TRUE(validatorErrors(dir / "in.dcm", before));
    ASSERT_TRUE(validatorErrors(dir / "out.dcm", after));
    for (const std::string &error : after)
      if (!before.count(error)) {
        EXPECT_TRUE(causedByDesign(error, c.strict)) << error;
      }
  }
}
