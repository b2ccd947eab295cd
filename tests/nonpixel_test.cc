// The already-processed check and the non-pixel path: processed files
// copied unchanged, the dump filter's rules, and structured reports, PDF
// objects and hostile text values rebuilt by the program end to end and
// read back by an independent reader.

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctk.h"
#include "pixscrub/nonpixel.h"
#include "platform/process.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// Directory of the built program and its helper tools, passed as --process-dir unless a test gives
// its own.
const std::string kProcessDir = EDGE_PROCESS_DIR;
const std::string kPixscrub = kProcessDir + "/pixscrub";
// Dictionary passed to every run with --dict-path. The failure test expects it in the dump2dcm
// command line too.
const std::string kDictionary = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";

// Writes the dump beside the target, converts it with dump2dcm (+l 1000000 raises the line length
// it accepts) and deletes the text, so directory checks see only the DICOM file. A failed
// conversion is reported with the dump.
std::string makeDicom(const std::string &path, const std::string &dump) {
  putFile(path + ".txt", dump);
  EXPECT_EQ(sh("dump2dcm -q +l 1000000 '" + path + ".txt' '" + path + "'"), 0) << dump;
  fs::remove(path + ".txt");
  return path;
}

// Builds a file meta header with SOP class and instance UIDs. A value after "=" is a dictionary
// name that dump2dcm turns into its UID, and the instance UID is the same in meta header and
// dataset.
std::string meta(const char *sopClass) {
  return std::string("(0002,0001) OB 00\\01\n(0002,0002) UI =") + sopClass +
         "\n(0002,0003) UI [1.2.826.0.1.3680043.2.1143.9]\n(0002,0010) UI =LittleEndianExplicit\n"
         "(0008,0016) UI =" + sopClass + "\n(0008,0018) UI [1.2.826.0.1.3680043.2.1143.9]\n";
}

// Lists names one level deep. Tests compare them with the exact set expected, so any work file
// left behind fails.
std::set<std::string> filesIn(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct RunResult {
  int status;
  std::string log;  // standard output and standard error
};

// The process directory and dictionary come first, then the options, input and output. Both
// streams go to one log file, which is read and deleted so it never appears in filesIn.
RunResult pixscrub(const TempDir &dir, std::vector<std::string> options, const std::string &in, const std::string &out,
             const std::string &processDir = kProcessDir) {
  std::vector<std::string> argv{kPixscrub, "--process-dir", processDir, "--dict-path", kDictionary};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(in);
  argv.push_back(out);
  // The log sits in the test directory, so it is removed with it even if a test stops early.
  const std::string log = dir / "run.log";
  RunResult r;
  r.status = platform::runProgram(argv, log, log);
  r.log = getFile(log);
  fs::remove(log);
  return r;
}

// Every element of the file as an independent reader sees it, one per
// line: "(gggg,eeee) VR value", items indented; long byte values as their
// length and digest. Empty when the reader cannot parse the file.
const char kReader[] = R"PY(
import hashlib, sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
def walk(d, depth):
    for e in d:
        pad = '  ' * depth
        tag = '(%04x,%04x)' % (e.tag.group, e.tag.elem)
        if e.VR == 'SQ':
            print('%s%s SQ' % (pad, tag))
            for item in e.value:
                print('%s  item' % pad)
                walk(item, depth + 2)
        else:
            v = e.value
            if isinstance(v, bytes) and len(v) > 16:
                v = 'bytes:%d:%s' % (len(v), hashlib.sha1(v).hexdigest())
            print('%s%s %s %r' % (pad, tag, e.VR, v))
walk(ds.file_meta, 0)
walk(ds, 0)
)PY";

// Listing and warnings go to files beside the checked file and are deleted. A nonzero status fails
// the test and yields an empty listing, which callers can test for.
std::string readBack(const std::string &file) {
  const std::string listing = file + ".listing", warnings = file + ".warnings";
  const int status = platform::runProgram({"/usr/bin/python3", "-c", kReader, file}, listing, warnings);
  std::string text = getFile(listing);
  fs::remove(listing);
  fs::remove(warnings);
  EXPECT_EQ(status, 0) << "the reader refused " << file;
  return status == 0 ? text : "";
}

// The values that the listing shows for tag (at any depth).
std::vector<std::string> valuesOf(const std::string &listing, const std::string &tag) {
  std::vector<std::string> values;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    // Nested items are indented, so the tag is compared after the leading spaces and is found at
    // any depth.
    const size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || line.compare(at, tag.size(), tag) != 0) continue;
    // The value starts after the VR. For "  (0010,0010) PN 'Doe'", at is 2 and the search starts
    // at 14, inside "PN", finding the space before "'Doe'". A sequence line has no such space and
    // gives "".
    const size_t value = line.find(' ', at + tag.size() + 1);
    values.push_back(value == std::string::npos ? "" : line.substr(value + 1));
  }
  return values;
}

// Returns the first value, or "<absent>" when no line has the tag. String values keep the quotes
// of Python's repr, as in "'ANONYMOUS'".
std::string valueOf(const std::string &listing, const std::string &tag) {
  const std::vector<std::string> values = valuesOf(listing, tag);
  return values.empty() ? "<absent>" : values[0];
}

// ---- the already-processed check ----

struct MarkCase {
  const char *name;
  const char *model;    // (0008,1090), or null
  const char *removed;  // (0012,0062), or null
  const char *method;   // (0012,0063), or null
  // Whether alreadyProcessed must report the file as processed.
  bool processed;
};

// Only two forms mark a file: the exact upper-case model mark, or upper-case YES beside a method
// naming the family word in any case. A longer model, lower-case yes, NO, an empty or missing
// method, or another maker's method does not.
const MarkCase kMarkCases[] = {
    {"model mark", "CALVIX SKYVAR", nullptr, nullptr, true},
    {"model mark in lower case", "calvix skyvar", nullptr, nullptr, false},
    {"model mark and a further word", "CALVIX SKYVAR PRO", nullptr, nullptr, false},
    {"identity removed by the family's method",
     nullptr, "YES", "Application Level Confidentiality Profile by Calvix", true},
    {"family word in lower case", nullptr, "YES", "de-identified by calvix", true},
    {"YES with an empty method", nullptr, "YES", "", false},
    {"YES without a method", nullptr, "YES", nullptr, false},
    {"yes in lower case", nullptr, "yes", "by Calvix", false},
    {"NO with the family's method", nullptr, "NO", "by Calvix", false},
    {"another maker's method", nullptr, "YES", "by Someone Else", false},
    {"no marks", nullptr, nullptr, nullptr, false},
};

// Builds a secondary capture file with a patient name and ID. A null mark omits its element, while
// an empty method writes the element with no value.
std::string markedFile(const TempDir &dir, const MarkCase &c) {
  std::string dump = meta("SecondaryCaptureImageStorage") + "(0010,0010) PN [Doe^John]\n(0010,0020) LO [PID123456]\n";
  if (c.model) dump += std::string("(0008,1090) LO [") + c.model + "]\n";
  if (c.removed) dump += std::string("(0012,0062) CS [") + c.removed + "]\n";
  if (c.method) dump += std::string("(0012,0063) LO [") + c.method + "]\n";
  return makeDicom(dir / "in.dcm", dump);
}

TEST(ProcessedMark, MarkedFormsAreProcessedAndNearMissesAreNot) {
  for (const MarkCase &c : kMarkCases) {
    TempDir dir;
    DcmFileFormat ff;
    // Each file is loaded with dcmtk and judged directly by alreadyProcessed, which returns 1 or
    // 0.
    ASSERT_TRUE(ff.loadFile(markedFile(dir, c).c_str()).good());
    EXPECT_EQ(alreadyProcessed(ff.getDataset()), c.processed ? 1 : 0) << c.name;
  }
}

TEST(ProcessedMark, TheProgramCopiesMarkedFilesByteForByteAndProcessesTheRest) {
  for (const MarkCase &c : kMarkCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string in = markedFile(dir, c), out = dir / "out.dcm";
    // Pixel work asked changes nothing for a file already processed.
    const RunResult r = pixscrub(dir, {"--anonymize", "--clip-percent", "1|2|3|4"}, in, out);
    EXPECT_EQ(r.status, 0) << r.log;
    ASSERT_TRUE(fs::exists(out)) << r.log;
    if (c.processed) {
      EXPECT_EQ(getFile(out), getFile(in));
    } else {
      // An unmarked file must be rebuilt, with the patient name replaced.
      EXPECT_NE(getFile(out), getFile(in));
      EXPECT_EQ(valueOf(readBack(out), "(0010,0010)"), "'ANONYMOUS'");
    }
    // Either way, no work file may remain beside the input and output.
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"in.dcm", "out.dcm"}));
  }
}

TEST(ProcessedMark, ACopyThatFailsIsAFailureWithoutOutput) {
  TempDir dir;
  ScrubSettings settings;
  settings.inputFile = markedFile(dir, kMarkCases[0]).c_str();
  settings.outputFile = (dir / "missing/out.dcm").c_str();
  // A target whose directory does not exist gives 1, and no file is created.
  EXPECT_EQ(copyProcessedFile(settings), 1);
  EXPECT_FALSE(fs::exists(dir / "missing/out.dcm"));

  // A copy into a directory: the target exists but is no file.
  fs::create_directory(dir / "out.dcm");
  settings.outputFile = (dir / "out.dcm").c_str();
  // A target that is a directory also gives 1, and the directory is left in place.
  EXPECT_EQ(copyProcessedFile(settings), 1);
  EXPECT_TRUE(fs::is_directory(dir / "out.dcm"));

  settings.outputFile = (dir / "copy.dcm").c_str();
  // A usable target gives 0 and an exact copy of the input.
  EXPECT_EQ(copyProcessedFile(settings), 0);
  EXPECT_EQ(getFile(dir / "copy.dcm"), getFile(settings.inputFile.c_str()));
}

// ---- the path choice ----

TEST(PathChoice, PixelWorkNeedsPixelDataAndAnOperation) {
  // pixelPath expects 1 only with top-level pixel data plus scaling, clipping or a non-empty crop
  // text. Even the incomplete "1|2|3|" counts.
  struct Case {
    bool pixels;
    ScalingType scaling;
    bool clip;
    const char *crop;
    bool pixelPath;
  } cases[] = {
      {false, SCALE_X_FACTOR, true, "1|2|3|4", false}, {true, SCALE_NONE, false, "", false},
      {true, SCALE_Y_SIZE, false, "", true},           {true, SCALE_NONE, true, "", true},
      {true, SCALE_NONE, false, "1|2|3|", true},
  };
  for (const Case &c : cases) {
    DcmDataset ds;
    // Pixel data inside a sequence is not at the top level.
    DcmItem *item = NULL;
    // -2 asks dcmtk to append a new item. The first case asks for every operation but has pixel
    // data only here, and must still give 0.
    ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_IconImageSequence, item, -2).good());
    ASSERT_TRUE(item->putAndInsertUint16Array(DCM_PixelData, std::vector<Uint16>(4).data(), 4).good());
    if (c.pixels) {
      ASSERT_TRUE(ds.putAndInsertUint16Array(DCM_PixelData, std::vector<Uint16>(4).data(), 4).good());
      ASSERT_TRUE(ds.putAndInsertUint16(DCM_Rows, 2).good());
      ASSERT_TRUE(ds.putAndInsertUint16(DCM_Columns, 2).good());
    }
    ScrubSettings settings;
    settings.scalingType = c.scaling;
    settings.clipGiven = c.clip;
    settings.cropValues = c.crop;
    EXPECT_EQ(needsPixelPath(&ds, settings), c.pixelPath ? 1 : 0)
        << c.pixels << " " << c.scaling << " " << c.clip << " '" << c.crop << "'";
  }
}

// Pixel data without Rows or Columns describe no image: the non-pixel path
// takes them (and blanks them whole).
TEST(PathChoice, PixelDataWithoutAnImageTakeTheNonPixelPath) {
  // Only one of Rows and Columns is present each time. With a crop asked, needsPixelPath must
  // still give 0.
  for (const DcmTagKey &present : {DCM_Rows, DCM_Columns}) {
    DcmDataset ds;
    ASSERT_TRUE(ds.putAndInsertUint16Array(DCM_PixelData, std::vector<Uint16>(4).data(), 4).good());
    ASSERT_TRUE(ds.putAndInsertUint16(present, 2).good());
    ScrubSettings settings;
    settings.cropValues = "1|2|3|4";
    EXPECT_EQ(needsPixelPath(&ds, settings), 0) << present;
  }
}

// ---- the dump filter ----

struct FilterCase {
  const char *name;
  // Whether the structured report rules apply, as for a report SOP class.
  bool report;
  // Strict de-identification, which changes how names and dates are treated.
  bool strict;
  const char *in;   // lines of dump text
  const char *out;  // the kept lines
};

// Sequence and item lines as the print writes them.
#define SEQ(indent, tag, name) indent tag " SQ (Sequence with explicit length #=1) # 80, 1 " name "\n"
#define ITEM(indent) indent "(fffe,e000) na (Item with explicit length #=1) # 72, 1 Item\n"
#define ITEM_END(indent) indent "(fffe,e00d) na (ItemDelimitationItem for re-encoding) # 0, 0 ItemDelimitationItem\n"
#define SEQ_END(indent) indent "(fffe,e0dd) na (SequenceDelimitationItem for re-encod.) # 0, 0 SequenceDelimitationItem\n"

// In report mode, non-strict replaces names with ANONYMOUS and texts with one blank and clears
// times. Strict keeps names and turns month and day to 0101, leaving year-only and empty dates.
// Both rewrite the bracketed birth date, a date value equal to it, and each full patient ID (to
// zeros). A shorter ID or unbracketed digits stay. Outside reports only unknown and private rules
// apply.
const FilterCase kFilterCases[] = {
    {"report, non-strict: names, texts, times",
     true, false,
     "(0010,0010) PN [Doe^John]                               #   8, 1 PatientName\n"
     SEQ("", "(0040,a730)", "ContentSequence")
     ITEM("  ")
     "    (0040,a160) UT [text [with] brackets]                 #  22, 1 TextValue\n"
     ITEM_END("  ")
     SEQ_END("")
     "(0008,0030) TM [101500]                                 #   6, 1 StudyTime\n"
     "(0040,a123) PN [Smith^Jane] # 10, 1 PersonName\n",
     "(0010,0010) PN [ANONYMOUS]                               #   8, 1 PatientName\n"
     SEQ("", "(0040,a730)", "ContentSequence")
     ITEM("  ")
     "    (0040,a160) UT [ ]                 #  22, 1 TextValue\n"
     ITEM_END("  ")
     SEQ_END("")
     "(0008,0030) TM [000000.00]                                 #   6, 1 StudyTime\n"
     "(0040,a123) PN [ANONYMOUS] # 10, 1 PersonName\n"},
    {"report, strict: names stay, dates keep their year",
     true, true,
     "(0010,0010) PN [Doe^John] # 8, 1 PatientName\n"
     "(0040,a121) DA [20200317] # 8, 1 Date\n"
     "(0040,a121) DA [20200317\\20211224] # 18, 2 Date\n"
     "(0040,a121) DA [2020] # 4, 1 Date\n"
     "(0040,a121) DA [] # 0, 0 Date\n"
     "(0040,a121) DA (no value available) # 0, 0 Date\n",
     "(0010,0010) PN [Doe^John] # 8, 1 PatientName\n"
     "(0040,a121) DA [20200101] # 8, 1 Date\n"
     "(0040,a121) DA [20200101\\20210101] # 18, 2 Date\n"
     "(0040,a121) DA [2020] # 4, 1 Date\n"
     "(0040,a121) DA [] # 0, 0 Date\n"
     "(0040,a121) DA (no value available) # 0, 0 Date\n"},
    {"report, non-strict: dates stay",
     true, false, "(0040,a121) DA [20200317] # 8, 1 Date\n", "(0040,a121) DA [20200317] # 8, 1 Date\n"},
    {"report: the birth date and every occurrence of the patient ID",
     true, true,
     "(0040,a121) DA [19750523] # 8, 1 Date\n"
     "(0040,a124) UI [1.2.19750523] # 12, 1 UID\n"
     "(0008,0104) LO [ref PID123456 and PID123456] # 26, 1 CodeMeaning\n"
     "(0040,a160) UT [PID123456] # 10, 1 TextValue\n"
     "(0008,0104) LO [PID12345] # 8, 1 CodeMeaning\n"
     "(0010,0010) PN [Doe^PID123456] # 14, 1 PatientName\n",
     "(0040,a121) DA [19001023] # 8, 1 Date\n"
     "(0040,a124) UI [1.2.19750523] # 12, 1 UID\n"
     "(0008,0104) LO [ref 000000000 and 000000000] # 26, 1 CodeMeaning\n"
     "(0040,a160) UT [ ] # 10, 1 TextValue\n"
     "(0008,0104) LO [PID12345] # 8, 1 CodeMeaning\n"
     "(0010,0010) PN [Doe^000000000] # 14, 1 PatientName\n"},
    // Inside the value, brackets and all; never in another field of the
    // line (here the name at its end).
    {"report, non-strict: the bracketed birth date wherever the value holds it",
     true, false,
     "(0008,0104) LO [DOB [19750523] noted] # 20, 1 CodeMeaning\n"
     "(0008,0104) LO [[19750523] and [19750523]] # 25, 1 CodeMeaning\n"
     "(0008,0104) LO [[19750523] of PID123456] # 23, 1 CodeMeaning\n"
     "(0040,a121) DA [19750523] # 8, 1 Date\n"
     "(0008,0104) LO [DOB 19750523 [1975052]] # 23, 1 CodeMeaning\n"
     "(0008,0104) LO [x] # 1, 1 Code [19750523]\n",
     "(0008,0104) LO [DOB [19001023] noted] # 20, 1 CodeMeaning\n"
     "(0008,0104) LO [[19001023] and [19001023]] # 25, 1 CodeMeaning\n"
     "(0008,0104) LO [[19001023] of 000000000] # 23, 1 CodeMeaning\n"
     "(0040,a121) DA [19001023] # 8, 1 Date\n"
     "(0008,0104) LO [DOB 19750523 [1975052]] # 23, 1 CodeMeaning\n"
     "(0008,0104) LO [x] # 1, 1 Code [19750523]\n"},
    {"report, strict: a date value that is the birth date keeps its rewrite, every other value its year",
     true, true,
     "(0040,a121) DA [19750523] # 8, 1 Date\n"
     "(0040,a121) DA [19750523\\20200317] # 17, 2 Date\n"
     "(0008,0104) LO [DOB [19750523] noted] # 20, 1 CodeMeaning\n",
     "(0040,a121) DA [19001023] # 8, 1 Date\n"
     "(0040,a121) DA [19001023\\20200101] # 17, 2 Date\n"
     "(0008,0104) LO [DOB [19001023] noted] # 20, 1 CodeMeaning\n"},
    // A private element by the dictionary entry of the creator that
    // reserved its block in the same item; a block without its creator
    // there has no entry, and the written VR stands.
    {"report: the rules go by the tag's dictionary VR, a private one's by its creator",
     true, false,
     "(0040,a160) LT [text] # 4, 1 TextValue\n"
     "(0040,a122) LO [101500] # 6, 1 Time\n"
     "(0040,a121) LO [19750523\\19750523] # 17, 2 Date\n"
     "(0041,0010) LO [PAPYRUS] # 8, 1 PrivateCreator\n"
     "(0041,1032) LO [093000] # 6, 1 CreationTime\n"
     SEQ("", "(0040,a730)", "ContentSequence")
     ITEM("  ")
     "    (0041,1032) LO [093000] # 6, 1 CreationTime\n"
     ITEM_END("  ")
     SEQ_END(""),
     "(0040,a160) LT [ ] # 4, 1 TextValue\n"
     "(0040,a122) LO [000000.00] # 6, 1 Time\n"
     "(0040,a121) LO [19001023\\19001023] # 17, 2 Date\n"
     "(0041,1032) LO [000000.00] # 6, 1 CreationTime\n"
     SEQ("", "(0040,a730)", "ContentSequence")
     ITEM("  ")
     "    (0041,1032) LO [093000] # 6, 1 CreationTime\n"
     ITEM_END("  ")
     SEQ_END("")},
    {"report: a value given as no text under a tag that the rules change becomes text",
     true, false,
     "(0040,a160) OB 4c\\45 # 2, 1 TextValue\n"
     "(0040,a121) UN 31\\39 # 2, 1 Date\n"
     "(0040,a122) US 12 # 2, 1 Time\n"
     "(0040,a123) OB (no value available) # 0, 0 PersonName\n"
     "(0040,a124) OB 31\\32 # 2, 1 UID\n",
     "(0040,a160) UT [ ] # 2, 1 TextValue\n"
     "(0040,a121) DA [] # 2, 1 Date\n"
     "(0040,a122) TM [000000.00] # 2, 1 Time\n"
     "(0040,a123) OB (no value available) # 0, 0 PersonName\n"
     "(0040,a124) OB 31\\32 # 2, 1 UID\n"},
    {"report: the rules go by the line's VR, not by what its value holds",
     true, false,
     "(0008,0104) LO [x PN [y] and UT [z] and TM [1] and DA [20200317]] # 40, 1 CodeMeaning\n",
     "(0008,0104) LO [x PN [y] and UT [z] and TM [1] and DA [20200317]] # 40, 1 CodeMeaning\n"},
    {"not a report: only the unknown and private rules",
     false, false,
     "(0008,0030) TM [101500] # 6, 1 StudyTime\n(0010,0010) PN [Doe^John] # 8, 1 PatientName\n"
     "(0040,a160) UT [text] # 4, 1 TextValue\n",
     "(0008,0030) TM [101500] # 6, 1 StudyTime\n(0010,0010) PN [Doe^John] # 8, 1 PatientName\n"
     "(0040,a160) UT [text] # 4, 1 TextValue\n"},
    {"private creators and group lengths go, except those of group 6301",
     false, false,
     "# Dicom-Data-Set\n"
     "\n"
     "(0009,0000) UL 40 # 4, 1 PrivateGroupLength\n"
     "(0009,0010) LO [ACME] # 4, 1 PrivateCreator\n"
     "(0009,1001) LO [x] # 2, 1 Unknown Tag & Data\n"
     "(6301,0000) UL 40 # 4, 1 PrivateGroupLength\n"
     "(6301,0010) LO [OTHER] # 6, 1 PrivateCreator\n"
     "(6301,0011) LO [KRETZ_PRIVATE] # 14, 1 PrivateCreator\n"
     "(6301,1001) LO [y] # 2, 1 Unknown Tag & Data\n"
     "(6301,0100) LO [z] # 2, 1 Unknown Tag & Data\n"
     "(0035,1010) LO [known] # 6, 1 ZorvikConsumerFormat\n",
     "# Dicom-Data-Set\n"
     "\n"
     "(6301,0000) UL 40 # 4, 1 PrivateGroupLength\n"
     "(6301,0010) LO [OTHER] # 6, 1 PrivateCreator\n"
     "(6301,0011) LO [KRETZ_PRIVATE] # 14, 1 PrivateCreator\n"
     "(0035,1010) LO [known] # 6, 1 ZorvikConsumerFormat\n"},
    {"an unknown sequence goes whole, nested sequences included",
     false, false,
     "(0008,0060) CS [OT] # 2, 1 Modality\n"
     SEQ("", "(0009,1010)", "Unknown Tag & Data")
     ITEM("  ")
     "    (0010,0010) PN [Nested^Secret] # 14, 1 PatientName\n"
     SEQ("    ", "(0040,a730)", "ContentSequence")
     ITEM("      ")
     "        (0040,a160) UT [deep] # 4, 1 TextValue\n"
     ITEM_END("      ")
     SEQ_END("    ")
     ITEM_END("  ")
     SEQ_END("")
     "(0010,0010) PN [Doe^John] # 8, 1 PatientName\n"
     SEQ("", "(0040,a730)", "ContentSequence")
     ITEM("  ")
     "    (0040,a160) UT [kept] # 4, 1 TextValue\n"
     "    (0009,1001) LO [private in a kept item] # 22, 1 Unknown Tag & Data\n"
     ITEM_END("  ")
     SEQ_END(""),
     "(0008,0060) CS [OT] # 2, 1 Modality\n"
     "(0010,0010) PN [Doe^John] # 8, 1 PatientName\n"
     SEQ("", "(0040,a730)", "ContentSequence")
     ITEM("  ")
     "    (0040,a160) UT [kept] # 4, 1 TextValue\n"
     ITEM_END("  ")
     SEQ_END("")},
    // Values that hold the text of structure lines, of tags and of names
    // steer nothing: the unknown sequence still goes whole, to its own
    // delimitation line, and a value's text keeps no line and drops none.
    {"values that look like structure steer nothing",
     false, false,
     SEQ("", "(0071,1010)", "Unknown Tag & Data")
     ITEM("  ")
     "    (0008,0100) SH [(fffe,e0dd)] # 12, 1 CodeValue\n"
     "    (0008,0100) SH [  (fffe,e00d) na (ItemDelimitationItem) # 0, 0 ItemDelimitationItem] # 60, 1 CodeValue\n"
     "    (0008,0104) LO [Secret^Marker] # 14, 1 CodeMeaning\n"
     SEQ("    ", "(0040,a730)", "ContentSequence")
     ITEM("      ")
     "        (0008,0104) LO [) SQ (Sequence with explicit length #=1)] # 40, 1 CodeMeaning\n"
     ITEM_END("      ")
     SEQ_END("    ")
     ITEM_END("  ")
     SEQ_END("")
     "(0071,1020) LO [x(6301,00 Secret^Marker] # 24, 1 Unknown Tag & Data\n"
     "(0071,1021) LO [x # 4, 1 PatientName] # 20, 1 Unknown Tag & Data\n"
     "(0008,1030) LO [Unknown Tag & Data PrivateCreator PrivateGroupLength] # 50, 1 StudyDescription\n"
     "(0008,103e) LO [x # 2, 1 Unknown Tag & Data] # 26, 1 SeriesDescription\n",
     "(0008,1030) LO [Unknown Tag & Data PrivateCreator PrivateGroupLength] # 50, 1 StudyDescription\n"
     "(0008,103e) LO [x # 2, 1 Unknown Tag & Data] # 26, 1 SeriesDescription\n"},
};

// The values are set as dumpFilterValuesOf gives them for birth date 19750523 and ID PID123456:
// the date bracketed, and nine zeros for the nine-character ID.
TEST(DumpFilter, RulesOfTheDumpTextFilter) {
  for (const FilterCase &c : kFilterCases) {
    DumpFilterValues values;
    values.structuredReport = c.report;
    values.strict = c.strict;
    values.birthDate = "[19750523]";
    values.patientId = "PID123456";
    values.patientZeros = "000000000";
    OFString kept, problem;
    // filterDumpText returns false with a problem text when it refuses a dump. Otherwise kept
    // holds the output lines.
    ASSERT_TRUE(filterDumpText(c.in, values, kept, problem)) << c.name << ": " << problem;
    // The filter ends every kept line, the last piece too, with a LF.
    EXPECT_EQ(std::string(kept.c_str()), std::string(c.out)) << c.name;
  }
}

// A dump whose nesting cannot be followed line by line is refused whole:
// no line of it is taken for what it might be.
TEST(DumpFilter, ADumpThatCannotBeFollowedIsRefused) {
  // Each dump has nesting the filter cannot follow line by line. It must be refused in both modes.
  const struct {
    const char *name, *in;
  } cases[] = {
      {"a stray sequence delimitation", "(0008,0060) CS [OT] # 2, 1 Modality\n" SEQ_END("")},
      {"a stray item delimitation", ITEM_END("")},
      {"an item outside a sequence", ITEM("")},
      {"an element in a sequence but outside its items",
       SEQ("", "(0040,a730)", "ContentSequence") "  (0008,0060) CS [OT] # 2, 1 Modality\n" SEQ_END("")},
      {"a sequence that does not end", SEQ("", "(0040,a730)", "ContentSequence") ITEM("  ")},
      {"an item that ends its sequence",
       SEQ("", "(0040,a730)", "ContentSequence") ITEM("  ") SEQ_END("")},
      {"an element indented deeper than its item",
       SEQ("", "(0040,a730)", "ContentSequence") ITEM("  ") "      (0008,0060) CS [OT] # 2, 1 Modality\n"
       ITEM_END("  ") SEQ_END("")},
      {"a top-level element indented", "  (0008,0060) CS [OT] # 2, 1 Modality\n"},
      {"a line without its trailer", "(0008,0060) CS [OT]\n"},
      {"a line that is no element", "some text\n"},
  };
  for (const auto &c : cases) {
    for (const bool report : {false, true}) {
      DumpFilterValues values;
      values.structuredReport = report;
      OFString kept, problem;
      // The refusal must come with a problem text, and dumpStructureIsSound must reject the same
      // dump.
      EXPECT_FALSE(filterDumpText(c.in, values, kept, problem)) << c.name;
      EXPECT_NE(problem, "") << c.name;
      EXPECT_FALSE(dumpStructureIsSound(c.in, problem)) << c.name;
    }
  }
}

TEST(DumpFilter, ValuesAreReadBeforeTheDeidentification) {
  // IDs of 99 and 100 characters are used in the cases below; the first is taken and the second is
  // not.
  const std::string id99(99, '7'), id100(100, '7');
  struct Case {
    const char *sopClass;
    const char *birthDate;
    std::string patientId;
    bool report;
    const char *birthText;
    bool idReplaced;
  } cases[] = {
      {"1.2.840.10008.5.1.4.1.1.88.11", "19750523", "123456", true, "[19750523]", true},
      {"1.2.840.10008.5.1.4.1.1.88.33", "1975052", "12345", true, "", false},
      {"1.2.840.10008.5.1.4.1.1.88.59", "197505231", id99, true, "", true},
      {"1.2.840.10008.5.1.4.1.1.104.1", "", id100, false, "", false},
      {"1.2.840.10008.5.1.4.1.1.8", "", "", false, "", false},
  };
  // Only SOP class, birth date and ID are set. The first three classes count as reports. A birth
  // date is kept (bracketed) only with 8 digits, so 7 and 9 give "". IDs of 6 and 99 characters
  // are kept, but not 5, 100 or empty ones.
  for (const Case &c : cases) {
    DcmDataset ds;
    ASSERT_TRUE(ds.putAndInsertString(DCM_SOPClassUID, c.sopClass).good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_PatientBirthDate, c.birthDate).good());
    ASSERT_TRUE(ds.putAndInsertString(DCM_PatientID, c.patientId.c_str()).good());
    const DumpFilterValues v = dumpFilterValuesOf(&ds, false);
    EXPECT_EQ(v.structuredReport, c.report) << c.sopClass;
    EXPECT_EQ(v.birthDate, c.birthText) << c.birthDate;
    EXPECT_EQ(std::string(v.patientId.c_str()), c.idReplaced ? c.patientId : "") << c.patientId;
    // patientZeros has the kept ID's length and is empty when no ID is kept.
    EXPECT_EQ(std::string(v.patientZeros.c_str()), std::string(c.idReplaced ? c.patientId.size() : 0, '0'));
  }
}

// ---- the non-pixel path, end to end ----

// The items whose values the structured report rules change; the report
// holds them twice: in its content tree, which strict de-identification
// removes whole, and in another sequence, which both modes keep.
std::string reportItems() {
  // Each content kind has an item: a text, a name, three dates (ordinary, the birth date and a
  // year alone), a time, and a code whose nested meaning quotes the ID and bracketed birth date.
  // The last line closes a sequence that the caller opens.
  return "  (fffe,e000) na (Item)\n"
         "    (0040,a010) CS [CONTAINS]\n"
         "    (0040,a040) CS [TEXT]\n"
         "    (0040,a160) UT [free text about the patient]\n"
         "  (fffe,e00d) na\n"
         "  (fffe,e000) na (Item)\n"
         "    (0040,a040) CS [PNAME]\n"
         "    (0040,a123) PN [Smith^Jane]\n"
         "  (fffe,e00d) na\n"
         "  (fffe,e000) na (Item)\n"
         "    (0040,a040) CS [DATE]\n"
         "    (0040,a121) DA [20200317]\n"
         "  (fffe,e00d) na\n"
         "  (fffe,e000) na (Item)\n"
         "    (0040,a040) CS [DATE]\n"
         "    (0040,a121) DA [19750523]\n"
         "  (fffe,e00d) na\n"
         "  (fffe,e000) na (Item)\n"
         "    (0040,a040) CS [DATE]\n"
         "    (0040,a121) DA [2020]\n"
         "  (fffe,e00d) na\n"
         "  (fffe,e000) na (Item)\n"
         "    (0040,a040) CS [TIME]\n"
         "    (0040,a122) TM [101500]\n"
         "  (fffe,e00d) na\n"
         "  (fffe,e000) na (Item)\n"
         "    (0040,a040) CS [CODE]\n"
         "    (0040,a168) SQ (Sequence)\n"
         "      (fffe,e000) na (Item)\n"
         "        (0008,0100) SH [X1]\n"
         "        (0008,0102) SH [99LOCAL]\n"
         "        (0008,0104) LO [ref PID123456 here, DOB [19750523] noted]\n"
         "      (fffe,e00d) na\n"
         "    (fffe,e0dd) na\n"
         "  (fffe,e00d) na\n"
         "(fffe,e0dd) na\n";
}

std::string reportDump() {
  // Around two copies of the items, in (0040,a385) and (0040,a730), the report holds top-level
  // dates and times and a group 0009 private block. That block has a creator, a value and an
  // unknown sequence hiding a name. It also holds the patient's name, ID and birth date, and a
  // creator and value of group 6301.
  return meta("ComprehensiveSRStorage") +
         "(0008,0005) CS [ISO_IR 100]\n"
         "(0008,0020) DA [20200317]\n"
         "(0008,0023) DA [20200318]\n"
         "(0008,0030) TM [101500]\n"
         "(0008,0033) TM [101600]\n"
         "(0008,0060) CS [SR]\n"
         "(0009,0010) LO [ACME_PRIVATE]\n"
         "(0009,1001) LO [acme value]\n"
         "(0009,1010) SQ (Sequence)\n"
         "  (fffe,e000) na (Item)\n"
         "    (0010,0010) PN [Nested^Secret]\n"
         "  (fffe,e00d) na\n"
         "(fffe,e0dd) na\n"
         "(0010,0010) PN [Doe^John]\n"
         "(0010,0020) LO [PID123456]\n"
         "(0010,0030) DA [19750523]\n"
         "(0040,a040) CS [CONTAINER]\n"
         "(0040,a050) CS [SEPARATE]\n"
         "(0040,a385) SQ (Sequence)\n" +
         reportItems() + "(0040,a730) SQ (Sequence)\n" + reportItems() +
         "(6301,0010) LO [OTHER_MAKER]\n"
         "(6301,1001) LO [other value]\n";
}

// n copies of value.
std::vector<std::string> times(size_t n, const std::vector<std::string> &values) {
  // Repeats the whole list n times in order; times(2, {a, b}) gives a, b, a, b.
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) out.insert(out.end(), values.begin(), values.end());
  return out;
}

// What both modes of the structured report filter leave in the output,
// whose report items stand there `copies` times.
void expectReportFiltered(const std::string &out, size_t copies) {
  // The output's raw bytes are searched, not just the listing, so text the reader does not show
  // still counts.
  EXPECT_EQ(getFile(out).find("free text"), std::string::npos);
  EXPECT_EQ(getFile(out).find("Nested^Secret"), std::string::npos);
  EXPECT_EQ(getFile(out).find("acme value"), std::string::npos);
  EXPECT_EQ(getFile(out).find("PID123456"), std::string::npos);
  // An empty listing means the reader refused the output, so the value checks below would be
  // meaningless.
  const std::string listing = readBack(out);
  ASSERT_NE(listing, "");
  // In every kept copy, texts come back blank and times as 000000.00. The top-level study and
  // content times are cleared as well.
  EXPECT_EQ(valuesOf(listing, "(0040,a160)"), times(copies, {"''"}));  // a single blank
  EXPECT_EQ(valuesOf(listing, "(0040,a122)"), times(copies, {"'000000.00'"}));
  EXPECT_EQ(valueOf(listing, "(0008,0030)"), "'000000.00'");
  EXPECT_EQ(valueOf(listing, "(0008,0033)"), "'000000.00'");
  // In the code meaning, the ID becomes nine zeros and the bracketed birth date is rewritten. The
  // rest of the text stays.
  EXPECT_EQ(valuesOf(listing, "(0008,0104)"), times(copies, {"'ref 000000000 here, DOB [19001023] noted'"}));
  // The birth date as it came, nowhere in the output's bytes.
  EXPECT_EQ(getFile(out).find("19750523"), std::string::npos);
  // The group 0009 creator, value and unknown sequence are gone. Group 6301 keeps its creator but
  // loses its private value.
  EXPECT_EQ(valueOf(listing, "(0009,0010)"), "<absent>");
  EXPECT_EQ(valueOf(listing, "(0009,1001)"), "<absent>");
  EXPECT_EQ(valueOf(listing, "(0009,1010)"), "<absent>");
  EXPECT_EQ(valueOf(listing, "(6301,0010)"), "'OTHER_MAKER'");
  EXPECT_EQ(valueOf(listing, "(6301,1001)"), "<absent>");
}

TEST(NonPixelPath, StructuredReportNonStrict) {
  TempDir dir;
  const std::string in = makeDicom(dir / "in.dcm", reportDump()), out = dir / "out.dcm";
  const RunResult r = pixscrub(dir, {"--non-strict-anon"}, in, out);
  ASSERT_EQ(r.status, 0) << r.log;
  // Non-strict keeps both item sequences, so each report value appears twice.
  expectReportFiltered(out, 2);
  const std::string listing = readBack(out);
  EXPECT_EQ(valuesOf(listing, "(0040,a123)"), times(2, {"'ANONYMOUS'"}));
  // Dates stay in non-strict mode, but for the birth date's own rule.
  EXPECT_EQ(valuesOf(listing, "(0040,a121)"), times(2, {"'20200317'", "'19001023'", "'2020'"}));
  // The run leaves no dump or raw file behind.
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"in.dcm", "out.dcm"}));
}

TEST(NonPixelPath, StructuredReportStrict) {
  TempDir dir;
  const std::string in = makeDicom(dir / "in.dcm", reportDump()), out = dir / "out.dcm";
  const RunResult r = pixscrub(dir, {"--strict-anon"}, in, out);
  ASSERT_EQ(r.status, 0) << r.log;
  // Strict removes the content tree (0040,a730), leaving only the (0040,a385) copy.
  expectReportFiltered(out, 1);
  const std::string listing = readBack(out);
  // The person name row acts inside the report's items as at the top
  // level; month and day become 0101 where the value holds them.
  EXPECT_EQ(valuesOf(listing, "(0040,a123)"), times(1, {"'ANONYMOUS'"}));
  // Each date keeps its year with 0101 as month and day. The birth date takes its own rewrite, and
  // a year alone has nothing more to change.
  EXPECT_EQ(valuesOf(listing, "(0040,a121)"), times(1, {"'20200101'", "'19001023'", "'2020'"}));
  // The top-level content date follows the same strict rule.
  EXPECT_EQ(valueOf(listing, "(0008,0023)"), "'20200101'");
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"in.dcm", "out.dcm"}));
}

// ---- the report rules by tag, whatever VR the sender wrote ----

// One value of a report, in an item of its own: its tag, the VR that the
// explicit file writes it with, its text as dump2dcm reads it (a backslash
// parts values) and what each mode leaves of it. The implicit file writes
// no VR and the UN file writes UN: the reader takes the dictionary's VR.
struct ReportValueCase {
  const char *name;
  DcmTagKey tag;
  // The VR the explicit file writes. The UN encoding writes UN instead, and the implicit encoding
  // writes none.
  const char *vr;
  // Value text as dump2dcm reads it, where a backslash separates values.
  const char *value;
  // Expected value after a non-strict run; an empty string means the value was emptied.
  const char *nonStrict;
  const char *strict;
};

// The tag picks the rule, whatever VR is written. Texts are emptied, and names become ANONYMOUS
// only when non-strict. Times clear, and dates stay non-strict or become year plus 0101 strict.
// The birth date, even inside a date time, and the patient ID are rewritten in both modes.
const ReportValueCase kReportValueCases[] = {
    {"a text written as LT", DCM_TextValue, "LT", "Patient LEAKNAME^ZQX seen today", "", ""},
    {"a text written as ST", DCM_TextValue, "ST", "Patient LEAKNAME^ZQX seen today", "", ""},
    {"texts written as LO", DCM_TextValue, "LO", "LEAKONE\\LEAKTWO", "", ""},
    {"a name written as LO", DCM_ConsultingPhysicianName, "LO", "Consult^Ann", "ANONYMOUS", "Consult^Ann"},
    {"names written as SH", DCM_ConsultingPhysicianName, "SH", "Consult^Ann\\Other^Bob", "ANONYMOUS",
     "Consult^Ann\\Other^Bob"},
    {"a time written as LO", DCM_Time, "LO", "101500", "000000.00", "000000.00"},
    {"times written as SH", DCM_Time, "SH", "101500\\111500", "000000.00", "000000.00"},
    {"the birth date written as LO", DCM_Date, "LO", "19610317", "19001017", "19001017"},
    {"the birth date twice", DCM_Date, "DA", "19610317\\19610317", "19001017\\19001017", "19001017\\19001017"},
    {"dates written as LO, the birth date second", DCM_Date, "LO", "20200317\\19610317", "20200317\\19001017",
     "20200101\\19001017"},
    {"a date written as SH", DCM_Date, "SH", "20200317", "20200317", "20200101"},
    {"a date time of the birth date", DCM_DateTime, "DT", "19610317093000", "19001017093000", "19001017093000"},
    {"date times written as LO, the birth date second", DCM_DateTime, "LO", "20200317101500\\19610317093000.5+0100",
     "20200317101500\\19001017093000.5+0100", "20200317101500\\19001017093000.5+0100"},
    {"the patient ID beside the birth date", DCM_DateTime, "LO", "19610317093000\\PID123456",
     "19001017093000\\000000000", "19001017093000\\000000000"},
    {"a code meaning that quotes both", DCM_CodeMeaning, "UT", "of PID123456 [19610317]", "of 000000000 [19001017]",
     "of 000000000 [19001017]"},
};

// Three ways to write the same report: with each case's VR, with every value as UN, or implicit
// with no VR.
enum class Encoding { kExplicit, kUnknown, kImplicit };

// The value's bytes as dump2dcm reads them for an OB or UN element.
std::string hexBytes(const std::string &text) {
  // Writes each byte as two hex digits, separated by backslashes: "AB" gives "41\42".
  std::string hex;
  for (const unsigned char c : text) {
    char byte[4];
    snprintf(byte, sizeof byte, "%s%02x", hex.empty() ? "" : "\\", c);
    hex += byte;
  }
  return hex;
}

// A report of the patient PID123456, born 19610317, that holds each element
// line in an item of its own, in a sequence that both modes keep.
std::string reportWithItems(const std::vector<std::string> &lines) {
  // Each line gets its own item in (0040,a385), in order, so item i holds case i. The patient's
  // name, ID and birth date give the rules their values.
  std::string dump = meta("ComprehensiveSRStorage") +
                     "(0010,0010) PN [Doe^John]\n(0010,0020) LO [PID123456]\n(0010,0030) DA [19610317]\n"
                     "(0040,a385) SQ (Sequence)\n";
  for (const std::string &line : lines) dump += "  (fffe,e000) na (Item)\n    " + line + "\n  (fffe,e00d) na\n";
  return dump + "(fffe,e0dd) na\n";
}

// The element of the i-th item of such a report, or null.
DcmElement *itemElement(DcmFileFormat &file, size_t i) {
  // Each item holds a single element, so element 0 is the case's value. A missing item gives null.
  DcmItem *item = nullptr;
  if (file.getDataset()->findAndGetSequenceItem(DCM_PertinentOtherEvidenceSequence, item, static_cast<int>(i)).bad())
    return nullptr;
  return item->getElement(0);
}

// For UN, the text becomes hex bytes. The implicit encoding uses the explicit text, since
// dump2dcm's +ti writes the file without VRs.
std::string reportValueDump(Encoding encoding) {
  std::vector<std::string> lines;
  for (const ReportValueCase &c : kReportValueCases) {
    char tag[16];
    snprintf(tag, sizeof tag, "(%04x,%04x)", c.tag.getGroup(), c.tag.getElement());
    lines.push_back(tag + (encoding == Encoding::kUnknown ? " UN " + hexBytes(c.value)
                                                          : " " + std::string(c.vr) + " [" + c.value + "]"));
  }
  return reportWithItems(lines);
}

// The values of the output's report items, one per case.
std::vector<std::string> reportValues(const std::string &path) {
  // A missing item, or a value that cannot be read as text, gives "<absent>", which no case
  // expects.
  std::vector<std::string> values;
  DcmFileFormat file;
  EXPECT_TRUE(file.loadFile(path.c_str()).good());
  for (size_t i = 0; i < sizeof kReportValueCases / sizeof kReportValueCases[0]; i++) {
    DcmElement *element = itemElement(file, i);
    OFString value;
    // getOFStringArray returns all values of the element joined by backslashes, matching the case
    // tables.
    values.push_back(element == nullptr || element->getOFStringArray(value).bad() ? "<absent>" : value.c_str());
  }
  return values;
}

TEST(NonPixelPath, ReportRulesGoByTheTagWhateverVrTheFileWasWrittenWith) {
  const struct {
    const char *name;
    Encoding encoding;
    const char *dump2dcmOption;
  } encodings[] = {
      {"explicit, as each case writes it", Encoding::kExplicit, "+te"},
      {"explicit, every value as UN", Encoding::kUnknown, "+te"},
      {"implicit", Encoding::kImplicit, "+ti"},
  };
  for (const auto &e : encodings) {
    TempDir dir;
    const std::string txt = dir / "in.txt", in = dir / "in.dcm", out = dir / "out.dcm";
    putFile(txt, reportValueDump(e.encoding));
    // Each encoding is converted once. Both modes then run on the same input and overwrite the
    // same output.
    ASSERT_EQ(sh(std::string("dump2dcm -q +l 1000000 ") + e.dump2dcmOption + " '" + txt + "' '" + in + "'"), 0);
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(std::string(e.name) + (strict ? ", strict" : ", non-strict"));
      const RunResult r = pixscrub(dir, {strict ? "--strict-anon" : "--non-strict-anon"}, in, out);
      ASSERT_EQ(r.status, 0) << r.log;
      const std::string bytes = getFile(out);
      // Every text that must go starts with LEAK, so one search covers them all. The birth date
      // and ID must also be absent from every byte.
      EXPECT_EQ(bytes.find("LEAK"), std::string::npos);
      EXPECT_EQ(bytes.find("19610317"), std::string::npos);
      EXPECT_EQ(bytes.find("PID123456"), std::string::npos);
      const std::vector<std::string> values = reportValues(out);
      for (size_t i = 0; i < values.size(); i++) {
        const ReportValueCase &c = kReportValueCases[i];
        EXPECT_EQ(values[i], strict ? c.strict : c.nonStrict) << c.name;
      }
    }
  }
}

// A value that the file gives as no text (bytes, a number) under a tag
// whose values the rules change cannot be judged: it is rebuilt as text of
// the dictionary's VR that holds what the rule writes, or nothing.
TEST(NonPixelPath, ReportValuesWrittenAsBytesAreNotCarriedOver) {
  // The expected VR is the dictionary's. The value is what the rule writes: ANONYMOUS, 000000.00,
  // or nothing for texts and dates.
  const struct {
    const char *name, *tag, *vr, *value;
  } cases[] = {
      {"a text", "(0040,a160)", "UT", ""},
      {"a name", "(0008,009c)", "PN", "ANONYMOUS"},
      {"a time", "(0040,a122)", "TM", "000000.00"},
      {"a date", "(0040,a121)", "DA", ""},
      {"a date time", "(0040,a120)", "DT", ""},
  };
  TempDir dir;
  std::vector<std::string> lines;
  // Every value is the same OB bytes, holding the LEAK marker, the birth date and the ID, which
  // the rules cannot read as text.
  for (const auto &c : cases) lines.push_back(c.tag + std::string(" OB ") + hexBytes("LEAK 19610317 PID123456"));
  const std::string in = makeDicom(dir / "in.dcm", reportWithItems(lines)), out = dir / "out.dcm";
  const RunResult r = pixscrub(dir, {"--non-strict-anon"}, in, out);
  ASSERT_EQ(r.status, 0) << r.log;
  const std::string bytes = getFile(out);
  EXPECT_EQ(bytes.find("LEAK"), std::string::npos);
  EXPECT_EQ(bytes.find("19610317"), std::string::npos);
  DcmFileFormat file;
  ASSERT_TRUE(file.loadFile(out.c_str()).good());
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    DcmElement *element = itemElement(file, i);
    ASSERT_NE(element, nullptr) << cases[i].name;
    OFString value;
    element->getOFStringArray(value);
    // Both the VR and the value are checked, since the element must be rebuilt as dictionary text,
    // not as bytes.
    EXPECT_STREQ(DcmVR(element->getVR()).getVRName(), cases[i].vr) << cases[i].name;
    EXPECT_EQ(value, cases[i].value) << cases[i].name;
  }
}

// A document's bytes carry the patient where no attribute rule reaches:
// asked to de-identify, the program refuses the object (no output); asked
// only to rebuild it, the document comes out byte for byte.
TEST(NonPixelPath, PdfIsRebuiltWholeAndRefusedWhenDeidentificationIsAsked) {
  TempDir dir;
  const std::string pdf = dir / "doc.pdf", in = dir / "in.dcm", out = dir / "out.dcm";
  // Three objects form a minimal page tree for pdf2dcm to wrap.
  std::string body =
      "%PDF-1.1\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >> endobj\n";
  // Bytes of every value, line breaks and brackets among them.
  body += "%";
  for (int i = 0; i < 256; i++) body += static_cast<char>(i);
  body += "\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  putFile(pdf, body);
  // pdf2dcm sets the patient's name and ID. dcmodify -nb writes no backup, so only in.dcm stays in
  // the directory. Each -i inserts a group 0009 creator and value, or a group 6301 creator.
  ASSERT_EQ(sh("pdf2dcm -q +pn 'Doe^John' +pi PID123456 '" + pdf + "' '" + in + "'"), 0);
  ASSERT_EQ(sh("dcmodify -q -nb -i '(0009,0010)=ACME_PRIVATE' -i '(0009,1001)=0a' -i '(6301,0010)=OTHER_MAKER' '" +
               in + "'"),
            0);
  fs::remove(pdf);
  // The listing from before the runs holds the values the plain rebuild must keep.
  const std::string before = readBack(in);
  ASSERT_NE(valueOf(before, "(0009,0010)"), "<absent>");

  for (const char *mode : {"--anonymize", "--skyvar", "--non-strict-anon", "--strict-anon"}) {
    SCOPED_TRACE(mode);
    // A stale output is written before each run. The refusal must delete it, as the directory
    // check shows.
    putFile(out, "an older output");
    const RunResult r = pixscrub(dir, {mode, "--clip-percent", "10%|10%|90%|90%"}, in, out);
    // Every de-identifying mode refuses the object with status 1, even when clipping is also
    // asked.
    EXPECT_EQ(r.status, 1) << r.log;
    // The message names the input and the document tag.
    EXPECT_NE(r.log.find("refused " + in + ": it holds an encapsulated document (0042,0011)"), std::string::npos)
        << r.log;
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"in.dcm"}));
  }

  // Run without options, the object is only rebuilt.
  const RunResult r = pixscrub(dir, {}, in, out);
  ASSERT_EQ(r.status, 0) << r.log;
  const std::string after = readBack(out);
  ASSERT_NE(after, "");
  // The document's length and digest match, so every byte of the PDF survives, including line
  // breaks and brackets.
  EXPECT_EQ(valueOf(after, "(0042,0011)"), valueOf(before, "(0042,0011)"));
  EXPECT_NE(valueOf(after, "(0042,0011)").find("bytes:"), std::string::npos);
  EXPECT_EQ(valueOf(after, "(6301,0010)"), "'OTHER_MAKER'");
  // Without de-identification, the group 0009 block keeps its creator and value.
  EXPECT_EQ(valueOf(after, "(0009,0010)"), valueOf(before, "(0009,0010)"));
  EXPECT_EQ(valueOf(after, "(0009,1001)"), valueOf(before, "(0009,1001)"));
  // No dump, raw or side file is left.
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"in.dcm", "out.dcm"}));
}

TEST(NonPixelPath, ATextValueThatNamesALocalFileCopiesNothingIn) {
  TempDir dir;
  const std::string secret = dir / "secret.txt";
  // Placed in the test directory, this file's text must never reach the output.
  putFile(secret, "TOP-SECRET-CONTENT-4711");
  // dump2dcm turns "\n" in a value into CR LF: the toolkit's print would
  // show the value's second line as an element of its own.
  const std::string in = makeDicom(dir / "in.dcm", meta("SecondaryCaptureImageStorage") +
                                                       "(0010,0010) PN [Doe^John]\n"
                                                       "(0008,1030) LO [x\\n(0009,1002) OB =" + secret +
                                                       "\\nrest]\n");
  const std::string out = dir / "out.dcm";
  for (const char *mode : {"", "--non-strict-anon"}) {
    SCOPED_TRACE(mode);
    // Checked both without options and non-strict.
    const RunResult r = pixscrub(dir, *mode ? std::vector<std::string>{mode} : std::vector<std::string>{}, in, out);
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(getFile(out).find("TOP-SECRET"), std::string::npos);
    const std::string listing = readBack(out);
    // No such element may appear, and the secret's text must be absent from every byte.
    EXPECT_EQ(valueOf(listing, "(0009,1002)"), "<absent>");
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"in.dcm", "out.dcm", "secret.txt"}));
  }
}

TEST(NonPixelPath, LinesLongerThanDump2dcmsDefaultLimitKeepTheirElements) {
  TempDir dir;
  // A 10000-character value. makeDicom's +l 1000000 accepts it, and the program's own rebuild must
  // keep it whole.
  const std::string longText(10000, 'a');
  const std::string in = makeDicom(dir / "in.dcm", meta("SecondaryCaptureImageStorage") +
                                                       "(0010,0010) PN [Doe^John]\n"
                                                       "(0010,4000) LT [" + longText + "]\n");
  const std::string out = dir / "out.dcm";
  const RunResult r = pixscrub(dir, {}, in, out);
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(valueOf(readBack(out), "(0010,4000)") == "'" + longText + "'");
}

TEST(NonPixelPath, RawFilesOfAnEarlierRunDoNotBecomeThisRunsValues) {
  TempDir dir;
  const std::string in = makeDicom(dir / "in.dcm", meta("SecondaryCaptureImageStorage") +
                                                       "(0010,0010) PN [Doe^John]\n"
                                                       "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n"
                                                       "(0028,0010) US 2\n(0028,0011) US 2\n"
                                                       "(0028,0100) US 16\n(0028,0101) US 16\n"
                                                       "(0028,0102) US 15\n(0028,0103) US 0\n"
                                                       "(7fe0,0010) OW 0102\\0304\\0506\\0708\n");
  const std::string out = dir / "out.dcm";
  // Files named like the program's raw and unknown-element work files are placed beside the output
  // before the run.
  putFile(dir / "out.dcm.0.raw", "STALE-PIXELS");
  putFile(dir / "out.dcm.Unknown_Tag___Data1.rawNOTPIXEL", "STALE");
  // Pixel data but no pixel work asked: the non-pixel path.
  const RunResult r = pixscrub(dir, {}, in, out);
  ASSERT_EQ(r.status, 0) << r.log;
  // Pixel data pass through unchanged because no pixel work is asked.
  EXPECT_EQ(valueOf(readBack(out), "(7fe0,0010)"), valueOf(readBack(in), "(7fe0,0010)"));
  // The run's work files lie in a directory of its own: files of others,
  // even ones named like its own, stay as they are.
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"in.dcm", "out.dcm", "out.dcm.0.raw",
                                                        "out.dcm.Unknown_Tag___Data1.rawNOTPIXEL"}));
  // The stale raw file keeps its content, so it was neither read as pixels nor overwritten.
  EXPECT_EQ(getFile(dir / "out.dcm.0.raw"), "STALE-PIXELS");
}

TEST(NonPixelPath, AFailedRebuildReportsTheCommandAndLeavesNoWorkingFile) {
  TempDir dir, tools;
  // A dump2dcm that always fails sits in a tools directory passed as --process-dir, so the rebuild
  // step fails.
  putFile(tools / "dump2dcm", "#!/bin/sh\nexit 1\n");
  // Owner permissions let the program run the script.
  fs::permissions(tools / "dump2dcm", fs::perms::owner_all);
  // The pixel data goes to a raw file beside the output, which must not stay.
  const std::string in = makeDicom(dir / "in.dcm", meta("SecondaryCaptureImageStorage") +
                                                       "(0010,0010) PN [Doe]\n(7fe0,0010) OW 0102\\0304\n");
  const std::string out = dir / "out.dcm";
  // A stale output, which must be gone after the failure.
  putFile(out, "an older output");
  const RunResult r = pixscrub(dir, {}, in, out, tools.path());
  EXPECT_EQ(r.status, 1);
  // The log must give the exact command: tool path, options, dictionary, the working file
  // output.IN and the output path.
  EXPECT_NE(r.log.find("pixscrub failed:  dump2dcm failed ( " + tools.path() +
                       "/dump2dcm -g +E --update-meta-info --dict-path " + kDictionary + " output.IN " + out +
                       " )\n"),
            std::string::npos)
      << r.log;
  // Only the input is left: no output, no stale output, and no raw pixel file.
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"in.dcm"}));
}

}  // namespace

// Pixel data that describe no image (no Rows, no Columns) are scrubbed, not
// refused: with pixel work asked every byte is blanked, since no region of
// them can be kept; without, they stay as they came.
TEST(NonPixelPath, PixelDataWithoutAnImageAreBlankedWholeWhenPixelWorkIsAsked) {
  struct Case {
    std::vector<std::string> options;
    // The pixel data as the reader lists them: four zero bytes when blanked, or the original
    // bytes, read as "Doe^", when kept.
    const char *pixels;  // as the reader lists them
  } cases[] = {
      {{"--anonymize", "--clip-percent", "10%|10%|90%|90%"}, "b'\\x00\\x00\\x00\\x00'"},
      {{"--anonymize"}, "b'Doe^'"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    const std::string in = makeDicom(dir / "in.dcm", meta("SecondaryCaptureImageStorage") +
                                                          "(0010,0010) PN [Doe^John]\n(7fe0,0010) OB 44\\6f\\65\\5e\n");
    const std::string out = dir / "out.dcm";
    const RunResult r = pixscrub(dir, c.options, in, out);
    ASSERT_EQ(r.status, 0) << r.log;
    const std::string listing = readBack(out);
    EXPECT_EQ(valueOf(listing, "(7fe0,0010)"), c.pixels) << c.options.size();
    // The patient name is replaced whether or not pixel work was asked.
    EXPECT_EQ(valueOf(listing, "(0010,0010)"), "'ANONYMOUS'");
  }
}

// A file read without a transfer syntax in its meta header (none at all
// here: implicit little endian) is written in the syntax it was read in.
TEST(NonPixelPath, AFileWithoutMetaHeaderKeepsItsTransferSyntax) {
  TempDir dir;
  const std::string txt = dir / "in.txt", in = dir / "in.dcm", out = dir / "out.dcm";
  putFile(txt, "(0008,0016) UI =SecondaryCaptureImageStorage\n(0010,0010) PN [Doe^John]\n");
  // -F writes the dataset without a meta header, and +ti writes it implicit little endian.
  ASSERT_EQ(sh("dump2dcm -q -F +ti '" + txt + "' '" + in + "'"), 0);
  const RunResult r = pixscrub(dir, {"--anonymize"}, in, out);
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(valueOf(readBack(out), "(0002,0010)"), "'1.2.840.10008.1.2'");
}
