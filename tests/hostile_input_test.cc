// Hostile and malformed inputs through the real pixscrub: a meta header
// whose group length reaches into the data set, values whose line breaks
// would start dump lines in the repair, and images that declare more than
// they carry. None of them may yield an output that keeps the patient's
// identity, none may make the program allocate, write or run without
// bound; and the output check that stands behind the de-identification.

#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctk.h"
#include "pixscrub/anonymize.h"
#include "pixscrub/verify.h"
#include "platform/process.h"
#include "j2kcodestream.h"
#include "rawdicom.h"
#include "testutil.h"
#include "treepeak.h"

namespace {

namespace fs = std::filesystem;
using namespace rawdicom;

const std::string kProcessDir = EDGE_PROCESS_DIR;
const std::string kDictionary = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";
const char *const kPatientValues[] = {"Doe^John", "PID1234567", "19750523"};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

struct ScrubRun {
  int status = -1;
  std::string out;
};

// pixscrub as edgehub runs it for an image, within bounds that a sound
// program never reaches on these small files.
ScrubRun scrub(const std::string &in, const std::string &out, const std::string &crop = "0|0|8|8") {
  const std::vector<std::string> argv{kProcessDir + "/pixscrub", "--process-dir", kProcessDir, "--dict-path",
                                      kDictionary, "--skyvar", "--anonymize", "--clip-percent", crop, in, out};
  platform::RunLimits limits;
  limits.seconds = 60;
  limits.fileBytes = 64ULL << 20;
  if (!kAddressSanitizer) limits.memoryBytes = 2ULL << 30;
  const std::string log = out + ".log";
  ScrubRun r;
  r.status = platform::runProgram(argv, log, log, limits);
  r.out = getFile(log);
  fs::remove(log);
  return r;
}

std::set<std::string> filesIn(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string stringOf(DcmItem *item, const DcmTagKey &key) {
  OFString value;
  item->findAndGetOFStringArray(key, value);
  return value.c_str();
}

// An output that claims de-identification holds no value of the patient,
// anywhere in its bytes, and a meta header of group 0002 alone.
void expectDeidentified(const std::string &path) {
  const std::string bytes = getFile(path);
  for (const char *value : kPatientValues) EXPECT_EQ(bytes.find(value), std::string::npos) << value;
  OFString problem;
  EXPECT_TRUE(metaHeaderIsSound(path.c_str(), problem)) << problem;
  DcmFileFormat ff;
  ASSERT_TRUE(ff.loadFile(path.c_str()).good());
  EXPECT_EQ(stringOf(ff.getDataset(), DCM_PatientIdentityRemoved), "YES");
  for (unsigned long i = 0; i < ff.getMetaInfo()->card(); i++)
    EXPECT_EQ(ff.getMetaInfo()->getElement(i)->getGTag(), 0x0002);
}

// A 16 x 16 image of value 200: the crop "0|0|8|8" keeps the top left
// quarter and blanks the rest.
void expectScrubbed(const std::string &path) {
  DcmFileFormat ff;
  ASSERT_TRUE(ff.loadFile(path.c_str()).good());
  const Uint8 *bytes = NULL;
  unsigned long count = 0;
  ASSERT_TRUE(ff.getDataset()->findAndGetUint8Array(DCM_PixelData, bytes, &count).good());
  ASSERT_GE(count, 256u);
  EXPECT_EQ(bytes[0], 200);
  EXPECT_EQ(bytes[7 * 16 + 7], 200);
  EXPECT_EQ(bytes[15 * 16 + 15], 0);
  EXPECT_EQ(bytes[0 * 16 + 12], 0);
}

TEST(HostileInput, AMetaGroupLengthThatReachesIntoTheDataSetHidesNothing) {
  const std::string dataset = imageHead(16, 16) + pixels(256, '\xc8');
  // The meta header takes 4 elements after its group length.
  const std::string meta = file("").substr(132 + 12);
  const size_t birthDateEnd = dataset.find("19750523") + 8;
  const struct {
    const char *name;
    int64_t length;
  } cases[] = {
      {"the largest length", 0x7FFFFFFF},
      {"ends just after the birth date", static_cast<int64_t>(meta.size() + birthDateEnd)},
      {"ends inside the meta header", 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    putFile(dir / "in.dcm", file(dataset, c.length));
    const ScrubRun r = scrub(dir / "in.dcm", dir / "out.dcm");
    ASSERT_EQ(r.status, 0) << r.out;
    expectDeidentified(dir / "out.dcm");
    expectScrubbed(dir / "out.dcm");
  }
}

// A meta header element whose length takes in the data set holds the
// patient in its value: the output's meta header carries only the meta
// header's own elements in their own form.
TEST(HostileInput, AMetaValueThatSwallowsTheDataSetCarriesNothingOut) {
  const std::string dataset = imageHead(16, 16) + pixels(256, '\xc8');
  const std::string whole = file(dataset);
  const size_t version = 132 + 12;  // (0002,0001), after the group length
  for (const std::string &vr : {std::string("OB"), std::string("UN")}) {
    SCOPED_TRACE(vr);
    std::string bytes = whole;
    bytes.replace(version + 4, 2, vr);
    bytes.replace(version + 8, 4, le32(static_cast<uint32_t>(whole.size() - version - 12)));
    TempDir dir;
    putFile(dir / "in.dcm", bytes);
    const ScrubRun r = scrub(dir / "in.dcm", dir / "out.dcm");
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.out;
    if (r.status == 0) expectDeidentified(dir / "out.dcm");
  }
}

TEST(HostileInput, AValueWhoseLineBreaksWouldStartDumpLinesIsNeverRebuilt) {
  // A cut-off file goes through the dump repair, whose dcmdump prints the
  // comment's line break as it is: Rows = 1 would follow.
  const std::string rows = "(0028,0010) US 1                                        #   2, 1 Rows";
  const std::string values[] = {
      "X\n(0028,0010) US 1",
      "X\r\n(0028,0010) US 1\r\nmore",
      "X]  #   1, 1 ImageComments\n" + rows + "\n(0029,1011) LT [Y",
  };
  for (const std::string &value : values) {
    SCOPED_TRACE(value);
    TempDir dir;
    const std::string whole = file(imageHead(16, 16, 1, 0, value) + pixels(256, '\xc8'));
    putFile(dir / "in.dcm", whole.substr(0, whole.size() - 20));
    const ScrubRun r = scrub(dir / "in.dcm", dir / "out.dcm");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("is not rebuilt"), std::string::npos) << r.out;
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"in.dcm"});
  }
}

// Values as real devices write them: an Accession Number padded with NUL
// bytes (an ultrasound cine's), a NUL inside a value, other control bytes
// of a text. Scrubbed like any other file, in either mode, single-frame and
// multi-frame: padding goes, an inner NUL becomes a blank (it cannot pass
// through the dump's text), every other byte stands as it came.
TEST(HostileInput, ValuesWithNulAndControlBytesAreScrubbedAsTheyStand) {
  const std::string accession("12\0\0", 4), manufacturer("Acme\0\0", 6);
  const std::string station("US\0ROOM 2", 9), series("Left kidney\tlong\x01" "axis\x0c");
  for (const int frames : {1, 3}) {
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(std::to_string(frames) + (strict ? " frames, strict" : " frames"));
      std::string d = element(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.3.1") +
                      element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.5") + element(8, 0x50, "SH", accession) +
                      element(8, 0x60, "CS", "US") + element(8, 0x70, "LO", manufacturer) +
                      element(8, 0x1010, "SH", station) + element(8, 0x103e, "LO", series) +
                      element(0x10, 0x10, "PN", "Doe^John") + element(0x10, 0x20, "LO", "PID1234567") +
                      element(0x10, 0x30, "DA", "19750523") + element(0x18, 0x1063, "DS", "33.3");
      d += element(0x28, 2, "US", us(1)) + element(0x28, 4, "CS", "MONOCHROME2") +
           element(0x28, 8, "IS", std::to_string(frames)) + element(0x28, 9, "AT", le16(0x18) + le16(0x1063)) +
           element(0x28, 0x10, "US", us(16)) + element(0x28, 0x11, "US", us(16)) +
           element(0x28, 0x100, "US", us(8)) + element(0x28, 0x101, "US", us(8)) + element(0x28, 0x102, "US", us(7)) +
           element(0x28, 0x103, "US", us(0)) + pixels(256 * static_cast<size_t>(frames), '\xc8');
      TempDir dir;
      putFile(dir / "in.dcm", file(d, -1, "1.2.840.10008.5.1.4.1.1.3.1"));
      std::vector<std::string> argv{kProcessDir + "/pixscrub", "--process-dir", kProcessDir, "--dict-path", kDictionary};
      if (strict) argv.push_back("--strict-anon");
      argv.insert(argv.end(), {"--skyvar", "--anonymize", "--clip-percent", "0|0|8|8", dir / "in.dcm", dir / "out.dcm"});
      const int status = platform::runProgram(argv, dir / "log", dir / "log");
      ASSERT_EQ(status, 0) << getFile(dir / "log");
      expectDeidentified(dir / "out.dcm");
      expectScrubbed(dir / "out.dcm");
      DcmFileFormat ff;
      ASSERT_TRUE(ff.loadFile((dir / "out.dcm").c_str()).good());
      DcmDataset *out = ff.getDataset();
      EXPECT_EQ(stringOf(out, DCM_Manufacturer), "Acme");
      EXPECT_EQ(stringOf(out, DCM_NumberOfFrames), std::to_string(frames));
      if (!strict) {
        EXPECT_EQ(stringOf(out, DCM_AccessionNumber), "12");
        EXPECT_EQ(stringOf(out, DCM_SeriesDescription), series);
      }
      const std::string bytes = getFile(dir / "out.dcm");
      EXPECT_EQ(bytes.find(accession), std::string::npos);
      EXPECT_EQ(bytes.find(manufacturer), std::string::npos);
      // The table removes the station's name, all of it.
      EXPECT_EQ(bytes.find("ROOM 2"), std::string::npos);
    }
  }
}

// Encapsulated pixel data of the given fragments (the first is the offset
// table).
std::string encapsulated(const std::vector<std::string> &fragments) {
  std::string items;
  for (const std::string &f : fragments) items += le16(0xfffe) + le16(0xe000) + le32(static_cast<uint32_t>(f.size())) + f;
  return le16(0x7fe0) + le16(0x0010) + "OB" + le16(0) + le32(0xffffffff) + items + le16(0xfffe) + le16(0xe0dd) +
         le32(0);
}

TEST(HostileInput, AnImageThatDeclaresMoreThanItCarriesIsRefusedWithinBounds) {
  const std::string jpeg = "1.2.840.10008.1.2.4.50";
  const std::string fragment(1000, '\x55');
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"65535 x 65535 RGB in 16000 bytes", file(imageHead(65535, 65535, 3) + pixels(16000, '\x10'))},
      {"2^31 - 1 frames in 256 bytes", file(imageHead(16, 16, 1, 2147483647) + pixels(256, '\x10'))},
      {"a pixel length of 0xFFFFFFF0 in a small file",
       file(imageHead(16, 16) + element(0x7fe0, 0x10, "OB", std::string(16000, '\x10'), 0xFFFFFFF0))},
      {"1000 frames in two fragments",
       file(imageHead(16, 16, 1, 1000) + encapsulated({"", fragment, fragment}), -1, "1.2.840.10008.5.1.4.1.1.6.1",
            jpeg)},
      {"65535 x 65535 RGB in one small fragment",
       file(imageHead(65535, 65535, 3) + encapsulated({"", fragment}), -1, "1.2.840.10008.5.1.4.1.1.6.1", jpeg)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    putFile(dir / "in.dcm", c.bytes);
    const ScrubRun r = scrub(dir / "in.dcm", dir / "out.dcm");
    // Refused with the program's own failure, not stopped by a bound.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"in.dcm"});
    EXPECT_EQ(getFile(dir / "in.dcm"), c.bytes);
  }
}

// ---- JPEG 2000 images whose headers ask for more than they carry ----

// A JPEG 2000 (lossless only) image of frames of rows x columns x samples
// at bits allocated, its pixel data the fragments after an empty offset
// table, and extra elements after the image attributes.
std::string j2kImage(uint16_t rows, uint16_t columns, uint16_t samples, uint16_t bits, int frames,
                     const std::vector<std::string> &fragments, const std::string &extra = "") {
  std::string d = element(8, 0x16, "UI", "1.2.840.10008.5.1.4.1.1.7") +
                  element(8, 0x18, "UI", "1.2.826.0.1.3680043.2.1143.5") + element(8, 0x60, "CS", "OT") +
                  element(0x10, 0x10, "PN", "Doe^John") + element(0x10, 0x20, "LO", "PID1234567") +
                  element(0x10, 0x30, "DA", "19750523") + element(0x28, 2, "US", us(samples)) +
                  element(0x28, 4, "CS", samples == 1 ? "MONOCHROME2" : "RGB");
  if (samples > 1) d += element(0x28, 6, "US", us(0));
  if (frames > 1) d += element(0x28, 8, "IS", std::to_string(frames));
  d += element(0x28, 0x10, "US", us(rows)) + element(0x28, 0x11, "US", us(columns)) +
       element(0x28, 0x100, "US", us(bits)) + element(0x28, 0x101, "US", us(bits)) +
       element(0x28, 0x102, "US", us(static_cast<uint16_t>(bits - 1))) + element(0x28, 0x103, "US", us(0)) + extra;
  std::vector<std::string> items{""};
  items.insert(items.end(), fragments.begin(), fragments.end());
  return file(d + encapsulated(items), -1, "1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.1.2.4.90");
}

struct WatchedRun {
  int status = -1;
  std::string log;
  unsigned long long peakBytes = 0;
};

// pixscrub on dir/in.dcm as edgehub runs it, its process tree watched: a
// watchdog of twice the minute the program is given ends a run that goes
// on; the address space is bounded so that the unmended program cannot
// take the machine.
WatchedRun scrubWatched(const TempDir &dir) {
  const std::string in = dir / "in.dcm", out = dir / "out.dcm", log = dir.path() + ".log";
  const std::vector<std::string> argv{kProcessDir + "/pixscrub", "--process-dir", kProcessDir, "--dict-path",
                                      kDictionary, "--skyvar", "--anonymize", "--clip-percent", "0|0|8|8", in, out};
  platform::RunLimits limits;
  limits.seconds = 120;
  limits.fileBytes = 64ULL << 20;
  if (!kAddressSanitizer) limits.memoryBytes = 4ULL << 30;
  WatchedRun r;
  TreePeak peak(dir.path());
  r.status = platform::runProgram(argv, log, log, limits);
  r.peakBytes = peak.stop();
  r.log = getFile(log);
  fs::remove(log);
  return r;
}

// Refused before anything is set up for them, saying why, and without the
// repair (which would hand them to another decoder); within a gibibyte for
// the whole process tree.
void expectRefusedWithinBounds(const std::string &name, const std::string &bytes, const std::string &why) {
  SCOPED_TRACE(name);
  TempDir dir;
  putFile(dir / "in.dcm", bytes);
  const WatchedRun r = scrubWatched(dir);
  EXPECT_EQ(r.status, 1) << r.log;
  EXPECT_NE(r.log.find(why), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("will attempt to repair"), std::string::npos) << r.log;
  EXPECT_LT(r.peakBytes, 1ULL << 30);
  EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"in.dcm"});
}

// Code-block bombs: a codestream of a few hundred bytes whose size marker
// fits the data set, while its coding style makes OpenJPEG lay out
// millions of code-blocks, precincts or tile-components.
TEST(HostileInput, AJpeg2000CodestreamThatDeclaresMillionsOfCodeBlocksIsRefusedWithinBounds) {
  j2kcs::Layout blocks;
  blocks.width = blocks.height = 4096;
  blocks.components = 3;
  blocks.blockWidth = blocks.blockHeight = 2;
  j2kcs::Layout inTiles = blocks;
  inTiles.styleInTiles = true;
  j2kcs::Layout precincts;
  precincts.width = precincts.height = 2048;
  precincts.precincts = {{1, 1}};
  precincts.packets = false;
  j2kcs::Layout components;
  components.width = components.height = 160;
  components.tileWidth = components.tileHeight = 8;
  components.components = 2048;
  components.packets = false;
  const struct {
    const char *name;
    std::string bytes;
    const char *figure;
  } cases[] = {
      {"4096 x 4096 RGB in code-blocks of 4 x 4", j2kImage(4096, 4096, 3, 8, 1, {j2kcs::codestream(blocks)}),
       "code-blocks"},
      {"the same code-blocks declared in the tile-part header",
       j2kImage(4096, 4096, 3, 8, 1, {j2kcs::codestream(inTiles)}), "code-blocks"},
      {"2048 x 2048 in precincts of 2 x 2", j2kImage(2048, 2048, 1, 8, 1, {j2kcs::codestream(precincts)}),
       "precincts"},
      {"2048 components in tiles of 8 x 8", j2kImage(160, 160, 1, 8, 1, {j2kcs::codestream(components)}),
       "tile-components"},
  };
  for (const auto &c : cases)
    expectRefusedWithinBounds(c.name, c.bytes, std::string(c.figure) + " for a codestream of");
}

// Tiny codestreams of large frames whose file is made large by padding:
// the frames may take only what their own codestreams can hold.
TEST(HostileInput, Jpeg2000FramesThatPaddingMakesLargeAreRefusedWithinBounds) {
  j2kcs::Layout layout;
  layout.width = layout.height = 4096;
  layout.components = 3;
  layout.bits = 16;
  const std::string codestream = j2kcs::codestream(layout);
  const size_t padding = 1536 * 1024;
  const std::string zeros(padding / 16, '\0');
  j2kcs::Layout eightBit = layout;
  eightBit.bits = 8;
  std::vector<std::string> bare(16, codestream), padded(16, codestream + zeros), split,
      bare8(16, j2kcs::codestream(eightBit)), padded8(16, bare8[0] + zeros);
  for (int f = 0; f < 16; f++) split.insert(split.end(), {codestream, zeros});
  const std::string privateBlock =
      element(0x0019, 0x0010, "LO", "PADDING") + element(0x0019, 0x1000, "OB", std::string(padding, '\0'));
  const struct {
    const char *name;
    std::string bytes;
    const char *why;
  } cases[] = {
      {"16 frames of 4096 x 4096 RGB16 in 1.5 MB of padding", j2kImage(4096, 4096, 3, 16, 16, bare, privateBlock),
       "are more than"},
      {"16 frames of 4096 x 4096 RGB, each within the floor, in 1.5 MB of padding",
       j2kImage(4096, 4096, 3, 8, 16, bare8, privateBlock), "are more than"},
      {"16 frames of 4096 x 4096 RGB, each within the floor, the padding after each codestream's end",
       j2kImage(4096, 4096, 3, 8, 16, padded8), "are more than"},
      {"the padding after each codestream's end", j2kImage(4096, 4096, 3, 16, 16, padded),
       "decoded bytes for a codestream of"},
      {"the padding in fragments of its own", j2kImage(4096, 4096, 3, 16, 16, split),
       "decoded bytes for a codestream of"},
  };
  for (const auto &c : cases) expectRefusedWithinBounds(c.name, c.bytes, c.why);
}

// A rebuild that carries what the de-identification did not give, or its
// dump did not hold: the checks of the written output turn the claimed
// success into a failure.
TEST(HostileInput, AnOutputThatDoesNotCarryTheDeidentificationIsNoSuccess) {
  TempDir dir, tools;
  for (const char *tool : {"dcmdump", "gdcmconv"}) fs::create_symlink(kProcessDir + "/" + tool, tools / tool);
  const struct {
    const char *name;
    std::string after;  // what happens to the rebuilt file
    bool passes;
  } cases[] = {
      {"rebuilt as dumped", "", true},
      {"the name back", "dcmodify -nb -i '(0010,0010)=Doe^John' \"$last\"", false},
      {"a removed element back", "dcmodify -nb -i '(0008,0080)=General Hospital' \"$last\"", false},
      {"the name back inside an item", "dcmodify -nb -i '(0008,1115)[0].(0010,0010)=Doe^John' \"$last\"", false},
      {"the birth date back two items down",
       "dcmodify -nb -i '(0008,1115)[0].(0008,114a)[0].(0010,0030)=19750523' \"$last\"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    putFile(tools / "dump2dcm", "#!/bin/sh\n'" + kProcessDir + "/dump2dcm' \"$@\" || exit $?\nfor last; do :; done\n" +
                                    c.after + "\n");
    fs::permissions(tools / "dump2dcm", fs::perms::owner_all);
    for (const bool pixelPath : {true, false}) {
      SCOPED_TRACE(pixelPath ? "pixel path" : "non-pixel path");
      putFile(dir / "in.dcm", file(imageHead(16, 16) + pixels(256, '\xc8')));
      std::vector<std::string> argv{kProcessDir + "/pixscrub", "--process-dir", tools.path(), "--dict-path",
                                    kDictionary, "--anonymize"};
      if (pixelPath) argv.insert(argv.end(), {"--clip-percent", "0|0|8|8"});
      argv.insert(argv.end(), {dir / "in.dcm", dir / "out.dcm"});
      const int status = platform::runProgram(argv, dir / "log", dir / "log");
      const std::string log = getFile(dir / "log");
      fs::remove(dir / "log");
      EXPECT_EQ(status, c.passes ? 0 : 1) << log;
      EXPECT_EQ(fs::exists(dir / "out.dcm"), c.passes);
      // The rebuilt file is held against its dump first, then against what
      // the de-identification gave: either says what it found.
      if (!c.passes) {
        EXPECT_TRUE(log.find("pixscrub failed:  output check: ") != std::string::npos ||
                    log.find("pixscrub failed:  rebuild through dump2dcm lost part of the dump: ") != std::string::npos)
            << log;
      }
      fs::remove(dir / "out.dcm");
    }
  }
}

// ---- the output check ----

class OutputCheckTest : public ::testing::Test {
 protected:
  // A de-identified file, written with the toolkit, with check noted. fault
  // changes the data set between the de-identification and the note of what
  // it gave (a fault of the de-identification itself); tamper changes it
  // after that note (a fault of the rebuild).
  void writeDeidentified(const std::string &path, OutputCheck &check, void (*tamper)(DcmDataset &) = nullptr,
                         void (*fault)(DcmDataset &) = nullptr, const char *pseudonym = "") {
    DcmFileFormat ff;
    DcmDataset &ds = *ff.getDataset();
    ds.putAndInsertString(DCM_SOPClassUID, "1.2.840.10008.5.1.4.1.1.6.1");
    ds.putAndInsertString(DCM_SOPInstanceUID, kSopInstance);
    ds.putAndInsertString(DCM_PatientName, "Doe^John");
    ds.putAndInsertString(DCM_PatientID, "PID1234567");
    ds.putAndInsertString(DCM_PatientBirthDate, "19750523");
    ds.putAndInsertString(DCM_InstitutionName, "General Hospital");
    // The same attributes inside an item, and a date one item further down.
    DcmItem *series = NULL, *instance = NULL;
    ds.findOrCreateSequenceItem(DCM_ReferencedSeriesSequence, series, -2);
    series->putAndInsertString(DCM_PatientName, "Doe^John");
    series->putAndInsertString(DCM_InstitutionName, "General Hospital");
    series->findOrCreateSequenceItem(DCM_ReferencedInstanceSequence, instance, -2);
    instance->putAndInsertString(DCM_ReferencedSOPInstanceUID, kSopInstance);
    instance->putAndInsertString(DCM_StudyDate, "20230815");
    check.noteBefore(ds, true, *pseudonym != '\0');
    anonymizeDataset(&ds, false, 0, true, pseudonym);
    if (fault) fault(ds);
    check.noteAfter(ds);
    if (tamper) tamper(ds);
    ASSERT_TRUE(ff.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
  }
  static constexpr const char *kSopInstance = "1.2.826.0.1.3680043.2.1143.5";
  // The item of the referenced series, and the item of the instance in it.
  static DcmItem *series(DcmDataset &ds) {
    DcmItem *item = NULL;
    ds.findAndGetSequenceItem(DCM_ReferencedSeriesSequence, item, 0);
    return item;
  }
  static DcmItem *instance(DcmDataset &ds) {
    DcmItem *item = NULL;
    series(ds)->findAndGetSequenceItem(DCM_ReferencedInstanceSequence, item, 0);
    return item;
  }
  TempDir dir_;
};

TEST_F(OutputCheckTest, PassesWhatTheDeidentificationGaveAndCatchesEveryDeparture) {
  const struct {
    const char *name;
    void (*tamper)(DcmDataset &);
    bool passes;
  } cases[] = {
      {"as given", nullptr, true},
      {"a replaced value back", [](DcmDataset &ds) { ds.putAndInsertString(DCM_PatientName, "Doe^John"); }, false},
      {"a removed element back",
       [](DcmDataset &ds) { ds.putAndInsertString(DCM_InstitutionName, "General Hospital"); }, false},
      {"a removed element back in a sequence",
       [](DcmDataset &ds) {
         DcmItem *item = NULL;
         ds.findOrCreateSequenceItem(DCM_ReferencedStudySequence, item, -2);
         item->putAndInsertString(DCM_InstitutionName, "General Hospital");
       },
       false},
      {"a replaced value back in a sequence",
       [](DcmDataset &ds) { series(ds)->putAndInsertString(DCM_PatientName, "Doe^John"); }, false},
      {"a mark missing", [](DcmDataset &ds) { ds.findAndDeleteElement(DCM_PatientIdentityRemoved); }, false},
      {"an element it left out now there",
       [](DcmDataset &ds) { ds.putAndInsertString(DCM_AccessionNumber, "A4711"); }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OutputCheck check;
    const std::string out = dir_ / "out.dcm";
    writeDeidentified(out, check, c.tamper);
    OFString error;
    EXPECT_EQ(check.verify(out.c_str(), error), c.passes) << error;
    EXPECT_EQ(error.empty(), c.passes) << error;
  }
}

// A de-identification that leaves a value it should have replaced or
// removed, at any depth, is caught: the check does not take the data set it
// left as the measure.
TEST_F(OutputCheckTest, CatchesWhatTheDeidentificationLeftAtAnyDepth) {
  const struct {
    const char *name;
    void (*fault)(DcmDataset &);
    const char *pseudonym;
    bool passes;
  } cases[] = {
      {"nothing left", nullptr, "", true},
      {"the name left inside an item",
       [](DcmDataset &ds) { series(ds)->putAndInsertString(DCM_PatientName, "Doe^John"); }, "", false},
      {"a removed element left inside an item",
       [](DcmDataset &ds) { series(ds)->putAndInsertString(DCM_InstitutionName, "General Hospital"); }, "", false},
      {"a reference left on the old UID two items down",
       [](DcmDataset &ds) { instance(ds)->putAndInsertString(DCM_ReferencedSOPInstanceUID, kSopInstance); }, "",
       false},
      {"a date left two items down",
       [](DcmDataset &ds) { instance(ds)->putAndInsertString(DCM_StudyDate, "20230815"); }, "", false},
      {"the name left at the top level",
       [](DcmDataset &ds) { ds.putAndInsertString(DCM_PatientName, "Doe^John"); }, "", false},
      // The pseudonym sets the patient afresh: that it equals what came in
      // is its own choice.
      {"a pseudonym that is the patient's id", nullptr, "PID1234567_S2.dcm", true},
      {"the name left inside an item under a pseudonym",
       [](DcmDataset &ds) { series(ds)->putAndInsertString(DCM_PatientName, "Doe^John"); }, "P7_S2.dcm", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OutputCheck check;
    const std::string out = dir_ / "out.dcm";
    writeDeidentified(out, check, nullptr, c.fault, c.pseudonym);
    OFString error;
    EXPECT_EQ(check.verify(out.c_str(), error), c.passes) << error;
    EXPECT_EQ(error.empty(), c.passes) << error;
  }
}

TEST_F(OutputCheckTest, TheMetaHeaderIsReadByItsContent) {
  const std::string dataset = element(0x10, 0x10, "PN", "Doe^John") + element(0x10, 0x20, "LO", "PID1234567");
  const std::string meta = file("").substr(132 + 12);
  const struct {
    const char *name;
    std::string bytes;
    bool sound;
  } cases[] = {
      {"true length", file(dataset), true},
      {"a length over the data set", file(dataset, static_cast<int64_t>(meta.size() + dataset.size())), false},
      {"a length short of the header", file(dataset, 20), false},
      {"no group length", std::string(128, '\0') + "DICM" + meta + dataset, false},
      {"no DICM", std::string(132, '\0') + dataset, false},
      {"cut inside the header", file("").substr(0, 150), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    putFile(dir_ / "f.dcm", c.bytes);
    OFString problem;
    EXPECT_EQ(metaHeaderIsSound((dir_ / "f.dcm").c_str(), problem), c.sound ? 1 : 0) << problem;
    // Without a de-identification to check, the meta header still is.
    OutputCheck nothingNoted;
    OFString error;
    EXPECT_EQ(nothingNoted.verify((dir_ / "f.dcm").c_str(), error), c.sound) << error;
  }
}

}  // namespace
