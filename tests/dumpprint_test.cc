// The dump writer: the toolkit's layout line for line, long OB/OW values in
// side files, no value that starts a line of its own, and the check of the
// file references that dump2dcm would follow.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dctk.h"
#include "pixscrub/dumpprint.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// A DICOM file made from dump text by the toolkit's dump2dcm, with a line
// limit that no fixture line reaches; extra holds further options.
std::string makeDicom(const TempDir &dir, const std::string &name, const std::string &dump,
                      const std::string &extra = "") {
  const std::string path = dir / name;
  putFile(path + ".txt", dump);
  // +l raises dump2dcm's line limit so long hex lines are read whole; extra options go before the
  // two file names.
  EXPECT_EQ(sh("dump2dcm -q +l 1000000 " + extra + " '" + path + ".txt' '" + path + "'"), 0) << dump;
  // Only the DICOM file is left under the name; its dump text is removed once converted.
  fs::remove(path + ".txt");
  return path;
}

// Joins count hexadecimal values with backslashes, each masked to its width. For example,
// hexValues(3, 4, 0x0102) gives 0102\0103\0104. With two digits and start 0, the 257th value wraps
// to 00. Any digits other than 2 print four.
std::string hexValues(int count, int digits, unsigned start = 0) {
  std::string s;
  char buf[8];
  for (int i = 0; i < count; i++) {
    snprintf(buf, sizeof buf, digits == 2 ? "%02x" : "%04x", (start + i) & (digits == 2 ? 0xff : 0xffff));
    if (i) s += "\\";
    s += buf;
  }
  return s;
}

// Each call starts its own pixel counter at 0, so raw file numbering restarts per print, as in the
// toolkit's own print of a file.
std::string toolkitPrint(DcmObject &obj, size_t flags, const char *pixelFileName) {
  std::ostringstream out;
  size_t counter = 0;
  obj.print(out, flags, 0, pixelFileName, &counter);
  return out.str();
}

// Same arguments as toolkitPrint plus written, which receives the names of every raw and side file
// this print made. A bad status fails the test but the text is still returned.
std::string ourPrint(DcmObject &obj, size_t flags, const char *pixelFileName, OFList<OFString> &written) {
  std::ostringstream out;
  size_t counter = 0;
  EXPECT_TRUE(printDump(obj, out, flags, pixelFileName, &counter, written).good());
  return out.str();
}

// For tests that don't look at the files written; the list is dropped.
std::string ourPrint(DcmObject &obj, size_t flags, const char *pixelFileName) {
  OFList<OFString> written;
  return ourPrint(obj, flags, pixelFileName, written);
}

// Splits on LF and drops it; a CR stays at the end of its line, and a last line without LF is
// kept.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line that begins (after its indentation) with the tag text.
std::string lineOf(const std::string &text, const std::string &tag) {
  // Lines of only blanks are skipped. An empty result means no such line, which several tests
  // assert.
  for (const std::string &line : linesOf(text))
    if (line.find_first_not_of(' ') != std::string::npos && line.compare(line.find_first_not_of(' '), tag.size(), tag) == 0)
      return line;
  return "";
}

// Copies the list into a vector, keeping its order, so gtest can compare and print it.
std::vector<std::string> written(const OFList<OFString> &list) {
  std::vector<std::string> out;
  for (OFListConstIterator(OFString) it = list.begin(); it != list.end(); ++it) out.push_back(it->c_str());
  return out;
}

// A meta header in explicit VR little endian, shared by the layout and side-file fixtures.
const char kMetaExplicit[] =
    "(0002,0001) OB 00\\01\n"
    "(0002,0002) UI =SecondaryCaptureImageStorage\n"
    "(0002,0003) UI [1.2.826.0.1.3680043.2.1143.1]\n"
    "(0002,0010) UI =LittleEndianExplicit\n";

// Sequences (nested, empty item, empty sequence), private creator and
// private elements (unknown tags, a private sequence), short OB, OW, UN and
// empty OB values, long texts, numbers, native pixels. In implicit VR the
// unknown private elements would come back without a VR of their own, so
// that form leaves them out.
std::string richDataSet(bool unknownPrivate) {
  // Elements in the block that the creator (0009,0010) reserves. They are unknown to the
  // dictionary, which is why implicit VR leaves them out.
  const std::string privateElements =
      "(0009,1001) LO [private text]\n"
      "(0009,1002) OB 01\\02\\03\\04\n"
      "(0009,1010) SQ (Sequence with explicit length #=1)\n"
      "  (fffe,e000) na (Item with explicit length #=1)\n"
      "    (0010,0010) PN [Nested^Name]\n"
      "  (fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
      "(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)\n";
  // The OW of 100 words and the OB of 100 bytes are at the largest sizes the side-file cases keep
  // on the line, so these files print without side files.
  return std::string(
             "(0008,0016) UI =SecondaryCaptureImageStorage\n"
             "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.1]\n"
             "(0008,0060) CS [OT]\n"
             "(0008,1090) LO [Model]\n"
             "(0009,0010) LO [ACME_PRIVATE]\n") +
         (unknownPrivate ? privateElements : "") +
         "(0010,0010) PN [Doe^John]\n"
         "(0010,0020) LO [PID123456]\n"
         "(0010,0030) DA [19750523]\n"
         "(0010,4000) LT [A comment that is long enough to pass the seventy characters of a shortened line]\n"
         "(0018,1030) LO [Protocol]\n"
         "(0018,6011) SQ (Sequence with explicit length #=2)\n"
         "  (fffe,e000) na (Item with explicit length #=3)\n"
         "    (0018,6012) US 1\n"
         "    (0018,6014) US 2\n"
         "    (0040,a043) SQ (Sequence with explicit length #=1)\n"
         "      (fffe,e000) na (Item with explicit length #=1)\n"
         "        (0008,0100) SH [T-D0050]\n"
         "      (fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
         "    (fffe,e0dd) na (SequenceDelimitationItem for re-encod.)\n"
         "  (fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
         "  (fffe,e000) na (Item with explicit length #=0)\n"
         "  (fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
         "(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)\n"
         "(0020,000d) UI [1.2.3.4]\n"
         "(0028,0002) US 1\n"
         "(0028,0004) CS [MONOCHROME2]\n"
         "(0028,0010) US 4\n"
         "(0028,0011) US 4\n"
         "(0028,0100) US 8\n"
         "(0028,0101) US 8\n"
         "(0028,0102) US 7\n"
         "(0028,0103) US 0\n"
         "(0028,1201) OW " +
         hexValues(100, 4) +
         "\n"
         "(0028,3010) SQ (Sequence with explicit length #=0)\n"
         "(fffe,e0dd) na (SequenceDelimitationItem for re-encod.)\n" +
         (unknownPrivate ? "(0029,1001) OB (no value available)\n(0033,1001) UN 0a\\0b\n" : "") +
         "(0042,0011) OB " + hexValues(100, 2) +
         "\n"
         "(7fe0,0010) OW " +
         hexValues(8, 4, 0x0102) + "\n";
}

// ---- the toolkit's layout ----

struct LayoutCase {
  const char *name;
  const char *meta;  // meta header lines
  // Data set lines that are appended after meta to make the dump.
  std::string dataSet;
  const char *options;  // dump2dcm options
};

// The order matters: ImplicitLutDataIsPrintedWithItsOwnVrAndStaysHex takes entry 2, the implicit
// VR case.
std::vector<LayoutCase> layoutCases() {
  return {
      {"explicit_lengths", kMetaExplicit, richDataSet(true), ""},
      {"undefined_lengths", kMetaExplicit, richDataSet(true), "-e"},
      {"implicit_vr",
       "(0002,0001) OB 00\\01\n(0002,0002) UI =SecondaryCaptureImageStorage\n"
       "(0002,0003) UI [1.2.826.0.1.3680043.2.1143.1]\n(0002,0010) UI =LittleEndianImplicit\n",
       // LUT data is read with the toolkit's own LUT data VR.
       richDataSet(false) + "(0028,3006) OW " + hexValues(300, 4) + "\n", ""},
      {"encapsulated_pixels",
       "(0002,0001) OB 00\\01\n(0002,0002) UI =SecondaryCaptureImageStorage\n"
       "(0002,0003) UI [1.2.826.0.1.3680043.2.1143.1]\n(0002,0010) UI =JPEGBaseline\n",
       "(0008,0016) UI =SecondaryCaptureImageStorage\n"
       "(0010,0010) PN [Doe^John]\n"
       "(7fe0,0010) OB (PixelSequence #=3)\n"
       "  (fffe,e000) pi (no value available)\n"
       "  (fffe,e000) pi ff\\d8\\ff\\d9\n"
       "  (fffe,e000) pi ff\\d8\\00\\ff\\d9\\00\n"
       "(fffe,e0dd) na (SequenceDelimitationItem)\n",
       ""},
  };
}

// Each fixture is printed with and without shortening and with and without a pixel file name. The
// whole file, the data set alone and the meta header alone must each match the toolkit's print
// byte for byte.
TEST(DumpLayout, EqualsTheToolkitsPrintForFilesWithoutLongValues) {
  TempDir dir;
  for (const LayoutCase &c : layoutCases()) {
    const std::string file = makeDicom(dir, c.name, std::string(c.meta) + c.dataSet, c.options);
    DcmFileFormat ff;
    ASSERT_TRUE(ff.loadFile(file.c_str()).good()) << c.name;
    // A pixel file name inside the case's own directory, so raw files of different cases never
    // share a name.
    const std::string pixelName = dir / (std::string(c.name) + ".px");
    for (size_t flags : {size_t(0), size_t(DCMTypes::PF_shortenLongTagValues)}) {
      for (const char *pixel : {static_cast<const char *>(nullptr), pixelName.c_str()}) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(flags) + (pixel ? " with" : " without") +
                     " pixel file name");
        // Ours first: the toolkit then finds the raw files there and names
        // them all the same.
        const std::string ours = ourPrint(ff, flags, pixel);
        // The toolkit's print here must name the same raw files that ours has just written.
        EXPECT_EQ(ours, toolkitPrint(ff, flags, pixel));
        // The data set and meta header printed on their own, each with a fresh counter, must also
        // match.
        EXPECT_EQ(ourPrint(*ff.getDataset(), flags, pixel), toolkitPrint(*ff.getDataset(), flags, pixel));
        EXPECT_EQ(ourPrint(*ff.getMetaInfo(), flags, pixel), toolkitPrint(*ff.getMetaInfo(), flags, pixel));
      }
    }
  }
}

TEST(DumpLayout, ImplicitLutDataIsPrintedWithItsOwnVrAndStaysHex) {
  TempDir dir;
  // Entry 2 is the implicit VR case. It carries LUT data of 300 words, which is over the side-file
  // size for OW.
  const LayoutCase c = layoutCases()[2];
  DcmFileFormat ff;
  ASSERT_TRUE(ff.loadFile(makeDicom(dir, "lut", std::string(c.meta) + c.dataSet).c_str()).good());
  const std::string line = lineOf(ourPrint(ff, 0, (dir / "out").c_str()), "(0028,3006)");
  // rfind at 0 is a starts-with check. The line must carry the toolkit's lt VR and all 300 words
  // in hex, so LUT data never goes to a side file even when a pixel file name is given.
  EXPECT_EQ(line.rfind("(0028,3006) lt " + hexValues(300, 4) + " #", 0), 0u) << line;
}

// ---- side files ----

struct SideFileCase {
  const char *name;
  DcmTag tag;
  // For example, 101 for OB means 101 bytes, and 101 for OW means 202 bytes.
  int values;      // bytes, or 16-bit words for OW and LUT data
  bool sideFile;   // a side file, or hexadecimal values on the line
  // The tag name the side file's name must hold; empty where no side file is expected.
  const char *fileTagName;
};

// 100 stays on the line and 101 goes to a side file, for both OB and OW. LUT data and UN stay on
// the line even at 300. A tag the dictionary lacks takes the generic name.
std::vector<SideFileCase> sideFileCases() {
  return {
      {"OB of 100 bytes", DcmTag(DCM_EncapsulatedDocument), 100, false, ""},
      {"OB of 101 bytes", DcmTag(DCM_EncapsulatedDocument), 101, true, "EncapsulatedDocument"},
      {"OW of 100 words", DcmTag(DCM_RedPaletteColorLookupTableData), 100, false, ""},
      {"OW of 101 words", DcmTag(DCM_RedPaletteColorLookupTableData), 101, true,
       "RedPaletteColorLookupTableData"},
      {"LUT data of 300 words", DcmTag(DCM_LUTData), 300, false, ""},
      {"UN of 300 bytes", DcmTag(0x0011, 0x1001, EVR_UN), 300, false, ""},
      {"unknown OB of 101 bytes", DcmTag(0x0009, 0x1002, EVR_OB), 101, true, "Unknown_Tag___Data"},
  };
}

// OW and the toolkit's lt VR for LUT data hold 16-bit words; every other VR here is treated as
// bytes.
bool isWords(const DcmTag &tag) { return tag.getEVR() == EVR_OW || tag.getEVR() == EVR_lt; }

// A data set with one OB/OW-class element: bytes 0, 1, 2, ... or words
// 0x0102, 0x0103, ...
void putValue(DcmDataset &ds, const DcmTag &tag, int values) {
  // The element passes to ds on insert. An ASSERT in this void helper returns only from the
  // helper; the calling test goes on, marked failed.
  DcmOtherByteOtherWord *elem = new DcmOtherByteOtherWord(tag);
  if (isWords(tag)) {
    std::vector<Uint16> words(values);
    // Words start at 0x0102 so their two bytes differ, which makes the byte order of a side file
    // visible.
    for (int i = 0; i < values; i++) words[i] = static_cast<Uint16>(0x0102 + i);
    ASSERT_TRUE(elem->putUint16Array(words.data(), values).good());
  } else {
    std::vector<Uint8> bytes(values);
    // Byte values wrap at 256 through the cast.
    for (int i = 0; i < values; i++) bytes[i] = static_cast<Uint8>(i);
    ASSERT_TRUE(elem->putUint8Array(bytes.data(), values).good());
  }
  ASSERT_TRUE(ds.insert(elem).good());
}

// The bytes a side file must hold. For example, OB of 101 bytes gives 00 to 64 plus one pad byte,
// 102 in all. OW of 101 words gives 202 bytes, 02 01 03 01 and so on, with no pad.
std::string expectedFileBytes(const DcmTag &tag, int values) {
  std::string s;
  for (int i = 0; i < values; i++) {
    if (isWords(tag)) {
      const unsigned w = 0x0102 + i;
      s += static_cast<char>(w & 0xff);  // little-endian
      s += static_cast<char>(w >> 8);
    } else {
      s += static_cast<char>(i);
    }
  }
  // The toolkit pads an odd value to an even length.
  if (s.size() % 2) s += '\0';
  return s;
}

TEST(SideFiles, LongObAndOwValuesGoToSideFilesAndShortOnesStayOnTheLine) {
  for (const SideFileCase &c : sideFileCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DcmDataset ds;
    putValue(ds, c.tag, c.values);
    const std::string base = dir / "out.dcm";
    OFList<OFString> files;
    // files collects the side files this print wrote; base.c_str() is passed as the pixel file
    // name.
    const std::string dump = ourPrint(ds, 0, base.c_str(), files);
    char tagText[16];
    // Four lower-case hex digits each, the form in which the dump prints tags.
    snprintf(tagText, sizeof tagText, "(%04x,%04x)", c.tag.getGTag(), c.tag.getETag());
    const std::string line = lineOf(dump, tagText);
    if (!c.sideFile) {
      EXPECT_TRUE(files.empty());
      // The whole value must appear on the line in hex, from the same start value that putValue
      // used.
      EXPECT_NE(line.find(" " + hexValues(c.values, isWords(c.tag) ? 4 : 2, isWords(c.tag) ? 0x0102 : 0) + " #"),
                std::string::npos)
          << line;
      // Without side files, the whole dump must equal the toolkit's own print.
      EXPECT_EQ(dump, toolkitPrint(ds, 0, base.c_str()));
      continue;
    }
    std::smatch m;
    // A side file is named from base, a point, the tag name, a number of up to six digits without
    // leading zeros, and .rawNOTPIXEL. The line also gives the length after the hash and a VM of
    // 1. m[1] is the path and m[3] the length.
    const std::regex form("^\\(....,....\\) O[BW] =(" + base + "\\." + c.fileTagName +
                          "([1-9][0-9]{0,5}|0)\\.rawNOTPIXEL) # *([0-9]+), 1 .*$");
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    // The length shown is the padded size, e.g. 102 for OB of 101 bytes.
    EXPECT_EQ(m[3].str(), std::to_string(expectedFileBytes(c.tag, c.values).size()));
    // Exactly one file is listed, the one the line names.
    ASSERT_EQ(written(files), std::vector<std::string>{m[1].str()});
    EXPECT_EQ(getFile(m[1].str()), expectedFileBytes(c.tag, c.values));
  }
}

// With shortening no value leaves the line, so no file is written even though a pixel file name is
// given.
TEST(SideFiles, ShortenedPrintCutsLongValuesAndWritesNoFile) {
  for (const SideFileCase &c : sideFileCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DcmDataset ds;
    putValue(ds, c.tag, c.values);
    OFList<OFString> files;
    const std::string base = dir / "out.dcm";
    const std::string dump = ourPrint(ds, DCMTypes::PF_shortenLongTagValues, base.c_str(), files);
    EXPECT_TRUE(files.empty());
    // Nothing outside the list was written either: the directory stays empty.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(dump, toolkitPrint(ds, DCMTypes::PF_shortenLongTagValues, base.c_str()));
    const bool words = isWords(c.tag);
    // The shortened value shows 22 bytes or 13 words and then three points, as the toolkit's
    // shortened print does; the line above already requires that match.
    const std::string cut = hexValues(words ? 13 : 22, words ? 4 : 2, words ? 0x0102 : 0) + "...";
    EXPECT_NE(dump.find(" " + cut + " #"), std::string::npos) << dump;
  }
}

TEST(SideFiles, WithoutPixelFileNameEveryValueStaysOnTheLine) {
  // Changing into an empty directory catches a side file written under a relative name. Only
  // EXPECT checks lie between here and the restore, so the working directory is always restored.
  TempDir dir;
  // Where a side file would go without a directory of its own.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  DcmDataset ds;
  // 5000 values each, far past the 100 that would send them to side files when a name is given.
  putValue(ds, DcmTag(DCM_EncapsulatedDocument), 5000);
  putValue(ds, DcmTag(DCM_RedPaletteColorLookupTableData), 5000);
  OFList<OFString> files;
  const std::string dump = ourPrint(ds, 0, nullptr, files);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(dump, toolkitPrint(ds, 0, nullptr));
  // The OB line holds all 5000 bytes in hex.
  EXPECT_NE(lineOf(dump, "(0042,0011)").find(hexValues(5000, 2)), std::string::npos);
  fs::current_path(before);
}

TEST(SideFiles, SameTagNameTwiceGetsTwoFilesAndATakenNameIsDrawnAgain) {
  TempDir dir;
  const std::string base = dir / "out.dcm";
  // Two long values of one tag, in two items of a sequence.
  DcmDataset ds;
  for (int i = 0; i < 2; i++) {
    DcmItem *item = NULL;
    // Position -2 appends a new item on each call, so the loop makes two items, each with its own
    // 200-byte value under one tag.
    ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_ReferencedImageSequence, item, -2).good());
    std::vector<Uint8> bytes(200, static_cast<Uint8>('a' + i));
    ASSERT_TRUE(item->putAndInsertUint8Array(DCM_EncapsulatedDocument, bytes.data(), 200).good());
  }
  // The name the first draw will give is already taken by someone else.
  srand(4242);
  // The name the first draw gives is computed from the same seed. This relies on the printer
  // drawing with rand() modulo 1000000, which the six-digit form at 526 agrees with. Reseeding
  // afterwards makes the printer's first draw hit this name.
  const std::string taken = base + ".EncapsulatedDocument" + std::to_string(rand() % 1000000) + ".rawNOTPIXEL";
  putFile(taken, "not ours");
  srand(4242);
  OFList<OFString> files;
  const std::string dump = ourPrint(ds, 0, base.c_str(), files);
  const std::vector<std::string> names = written(files);
  ASSERT_EQ(names.size(), 2u);
  // One tag name twice still gives two distinct files.
  EXPECT_NE(names[0], names[1]);
  // A file that already exists is neither overwritten nor listed.
  EXPECT_EQ(getFile(taken), "not ours");
  for (int i = 0; i < 2; i++) {
    EXPECT_NE(names[i], taken);
    EXPECT_EQ(getFile(names[i]), std::string(200, static_cast<char>('a' + i)));
    // Each item's line names the file that holds that item's own bytes.
    EXPECT_NE(dump.find("(0042,0011) OB =" + names[i] + " #"), std::string::npos) << dump;
  }
}

TEST(SideFiles, ElementsWithoutVrOfTheirOwnPrintNoLine) {
  TempDir dir;
  // Written in implicit VR, the unknown private element comes back with
  // the toolkit's placeholder VR.
  const std::string file =
      makeDicom(dir, "implicit.dcm",
                "(0002,0001) OB 00\\01\n(0002,0002) UI =SecondaryCaptureImageStorage\n"
                "(0002,0003) UI [1.2.3]\n(0002,0010) UI =LittleEndianImplicit\n"
                "(0008,0016) UI =SecondaryCaptureImageStorage\n"
                "(0009,1001) UN " + hexValues(150, 2) + "\n"
                "(0010,0010) PN [Doe^John]\n");
  DcmFileFormat ff;
  ASSERT_TRUE(ff.loadFile(file.c_str()).good());
  const std::string toolkit = toolkitPrint(ff, 0, nullptr);
  ASSERT_EQ(lineOf(toolkit, "(0009,1001)").rfind("(0009,1001) ?? ", 0), 0u) << toolkit;
  OFList<OFString> files;
  const std::string ours = ourPrint(ff, 0, (dir / "out").c_str(), files);
  EXPECT_EQ(lineOf(ours, "(0009,1001)"), "");
  EXPECT_TRUE(files.empty());
  // Everything else as the toolkit prints it.
  std::string expected;
  for (const std::string &line : linesOf(toolkit))
    if (line.rfind("(0009,1001)", 0) != 0) expected += line + "\n";
  EXPECT_EQ(ours, expected);
}

TEST(SideFiles, ValuesLeftInTheFileAreLoadedForTheSideFile) {
  TempDir dir;
  // A value over the toolkit's load limit of 4096 bytes stays in the file
  // until it is asked for; the toolkit's own print shows "(not loaded)".
  const std::string file = makeDicom(dir, "big.dcm",
                                     std::string(kMetaExplicit) +
                                         "(0008,0016) UI =SecondaryCaptureImageStorage\n"
                                         "(0042,0011) OB " + hexValues(6000, 2) + "\n");
  DcmFileFormat ff;
  // The last argument is a read limit of 4096 bytes. The 6000-byte value stays in the file, so
  // printDump must load it before writing the side file.
  ASSERT_TRUE(ff.loadFile(file.c_str(), EXS_Unknown, EGL_noChange, 4096).good());
  OFList<OFString> files;
  const std::string dump = ourPrint(ff, 0, (dir / "out").c_str(), files);
  ASSERT_EQ(files.size(), 1u);
  std::string expected;
  // 6000 bytes that wrap at 256. The length is even, so no pad byte is expected.
  for (int i = 0; i < 6000; i++) expected += static_cast<char>(i & 0xff);
  EXPECT_EQ(getFile(written(files)[0]), expected);
}

// ---- line breaks and references ----

TEST(DumpInjection, LineBreaksInValuesNeverStartALine) {
  TempDir dir;
  DcmDataset ds;
  // One LF and one CR LF inside a text value, each followed by text that would read as an element
  // line naming a file.
  ASSERT_TRUE(ds.putAndInsertString(DCM_PatientComments, "x\n(0009,1002) OB =/etc/hostname\r\nend").good());
  ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, "Doe^John").good());
  const std::string toolkit = toolkitPrint(ds, 0, nullptr);
  // The fact this guards against: the toolkit's own print makes a line.
  ASSERT_NE(toolkit.find("\n(0009,1002) OB =/etc/hostname"), std::string::npos);
  OFString badTag;
  // With an empty allowed list, any line naming a file is refused. badTag gives the tag of the
  // first such line.
  EXPECT_EQ(dumpReferencesAllowed(toolkit.c_str(), OFList<OFString>(), badTag), 0);
  EXPECT_EQ(badTag, "(0009,1002)");

  const std::string ours = ourPrint(ds, 0, (dir / "out").c_str());
  // Ours has two lines fewer: the LF and the CR LF each joined their value back into one line.
  EXPECT_EQ(linesOf(ours).size(), linesOf(toolkit).size() - 2);
  EXPECT_EQ(ours.find('\r'), std::string::npos);
  // Each CR and each LF became one blank, so CR LF leaves two.
  EXPECT_NE(lineOf(ours, "(0010,4000)").find("[x (0009,1002) OB =/etc/hostname  end]"), std::string::npos) << ours;
  // Our dump names no file, so the same check now returns 1.
  EXPECT_EQ(dumpReferencesAllowed(ours.c_str(), OFList<OFString>(), badTag), 1);
}

// The dump is read as text: a NUL byte would end it in the middle of a
// line. Padding NULs go, any other becomes a blank, at any depth.
TEST(DumpInjection, NulBytesInValuesNeverReachTheDump) {
  DcmDataset ds;
  DcmItem *item = NULL;
  ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_ReferencedStudySequence, item, -2).good());
  for (DcmItem *in : {static_cast<DcmItem *>(&ds), item}) {
    // "12" padded with two NULs, and a NUL inside "US ROOM" plus a trailing one; each is set at
    // the top level and inside the item.
    ASSERT_TRUE(in->putAndInsertString(DCM_AccessionNumber, "12\0\0", Uint32(4)).good());
    ASSERT_TRUE(in->putAndInsertString(DCM_StationName, "US\0ROOM\0", Uint32(8)).good());
  }
  ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, "Doe^John").good());
  const std::string toolkit = toolkitPrint(ds, 0, nullptr);
  // The fact this guards against: the toolkit prints them as they are.
  ASSERT_NE(toolkit.find(std::string("[12\0\0]", 6)), std::string::npos);

  const std::string ours = ourPrint(ds, 0, nullptr);
  EXPECT_EQ(ours.find('\0'), std::string::npos);
  // Replacing NULs removes no line and adds none.
  EXPECT_EQ(linesOf(ours).size(), linesOf(toolkit).size());
  OFVector<DcmTagKey> tags, expected;
  OFString badLine;
  // The full print must parse into element tags, and those must equal the tags of the shortened
  // print.
  ASSERT_TRUE(dumpElementTags(ours.c_str(), tags, badLine)) << badLine;
  ASSERT_TRUE(dumpElementTags(ourPrint(ds, DCMTypes::PF_shortenLongTagValues, nullptr).c_str(), expected, badLine));
  EXPECT_TRUE(tags == expected);
  for (const std::string &line : linesOf(ours)) {
    if (line.find("AccessionNumber") != std::string::npos) {
      EXPECT_NE(line.find("SH [12]"), std::string::npos) << line;
      // The length shown is that of the printed value: 2 for "12", not the stored 4.
      EXPECT_NE(line.find("#   2, 1 AccessionNumber"), std::string::npos) << line;
    }
    if (line.find("StationName") != std::string::npos) {
      EXPECT_NE(line.find("SH [US ROOM]"), std::string::npos) << line;
    }
  }
  // The data set itself is left as it was.
  const char *value = NULL;
  Uint32 length = 0;
  DcmElement *accession = NULL;
  ASSERT_TRUE(ds.findAndGetElement(DCM_AccessionNumber, accession).good());
  // getString takes a char pointer by reference, hence the cast; the stored value still has its
  // two NULs.
  ASSERT_TRUE(accession->getString(const_cast<char *&>(value), length).good());
  EXPECT_EQ(std::string(value, length), std::string("12\0\0", 4));
}

// A dump that the toolkit's dcmdump printed breaks a value's line where
// the value holds CR LF; the rest of the value may read as any line, a
// tag's included. A problem names the line by its number and the file's
// own tag before it, never by any text of the line.
TEST(DumpInjection, AProblemNamesTheLineByItsPlaceNeverByItsText) {
  DcmFileFormat file;
  DcmDataset &ds = *file.getDataset();
  ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, "Doe^John").good());
  ASSERT_TRUE(ds.putAndInsertString(DCM_PatientBirthDate, "19750523").good());
  // The address holds CR LF followed by text that reads as an element line with an odd tag and the
  // birth date's digits.
  ASSERT_TRUE(ds.putAndInsertString(DCM_PatientAddress, "12 Elm Street\r\n(1975,0523) LO [x] # 2, 1 X").good());
  ASSERT_TRUE(ds.putAndInsertString(DCM_PatientComments, "seen").good());
  const std::string start = "# Dicom-Data-Set\n(0010,0010) PN [Doe^John] # 8, 1 PatientName\n"
                            "(0010,0030) DA [19750523] # 8, 1 PatientBirthDate\n";
  const struct {
    const char *what;
    std::string dump;
    const char *where, *problem;
  } cases[] = {
      {"the first half of the line", start + "(0010,1040) LO [12 Elm Street\r\n",
       "dump line 4, after (0010,0030)",
       "a line of the dump is no element line: dump line 4, after (0010,0030)"},
      {"a line the value writes, then its rest",
       start + "(0010,1040) LO [12 Elm Street] # 14, 1 PatientAddress\n(1975,0523) LO [x] # 2, 1 X\nrest 19750523\n",
       "dump line 6, after (1975,0523)",
       "a line of the dump is no element line: dump line 6, after (0010,4000)"},
      {"a whole line the value writes",
       start + "(0010,1040) LO [12 Elm Street] # 14, 1 PatientAddress\n(1975,0523) LO [x] # 2, 1 X\n"
               "(0010,4000) LT [seen] # 4, 1 PatientComments\n",
       "", "the dump does not match the file's elements at element line 4, where the file holds (0010,4000)"},
      {"no element before", "Elm Street 19750523\n", "dump line 1",
       "a line of the dump is no element line: dump line 1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    OFVector<DcmTagKey> tags;
    OFString where, problem;
    // dumpElementTags succeeds exactly when no line is bad, and then leaves where empty.
    EXPECT_EQ(dumpElementTags(c.dump.c_str(), tags, where), std::string(c.where).empty());
    EXPECT_EQ(std::string(where.c_str()), c.where);
    // Every case fails the match. Where a dump line is no element line, the matcher names the
    // file's element at the same element count. In the second case that is the fourth,
    // (0010,4000), not the (1975,0523) the value wrote.
    EXPECT_EQ(dumpMatchesFile(c.dump.c_str(), file, problem), 0);
    // No problem text repeats a value from the dump, e.g. the "rest 19750523" line.
    EXPECT_EQ(std::string(problem.c_str()), c.problem);
  }
}

TEST(DumpInjection, PixelFileNameWithLineBreakIsRefused) {
  DcmDataset ds;
  ASSERT_TRUE(ds.putAndInsertString(DCM_PatientName, "Doe^John").good());
  std::ostringstream out;
  OFList<OFString> files;
  size_t counter = 0;
  // A name with a line break would put a new line into the dump, so printDump fails before writing
  // anything.
  EXPECT_TRUE(printDump(ds, out, 0, "/tmp/x\n(0009,1002) OB =/etc/hostname", &counter, files).bad());
  EXPECT_EQ(out.str(), "");
}

// Each line sits between two ordinary element lines, so it is checked in the middle of a dump.
// badTag is always given as (gggg,eeee), even when the line spaces its tag out.
TEST(DumpReferences, OnlyFilesOfTheAllowedListMayBeNamed) {
  OFList<OFString> allowed;
  allowed.push_back("/w/in.dcm.0.raw");
  allowed.push_back("/w/out.dcm.Name12.rawNOTPIXEL");
  struct Case {
    const char *line;
    bool allowed;
    const char *badTag;
  } cases[] = {
      {"(7fe0,0010) OW =/w/in.dcm.0.raw                  #  16, 1 PixelData", true, ""},
      {"    (0042,0011) OB =/w/out.dcm.Name12.rawNOTPIXEL # 200, 1 EncapsulatedDocument", true, ""},
      {"  (fffe,e000) pi =/w/in.dcm.0.raw", true, ""},
      {"(0042,0011) OB =/w/in.dcm.0.raw   ", true, ""},
      {"(0009,1002) OB =/etc/hostname", false, "(0009,1002)"},
      {"(0009,1002) OB=/etc/hostname", false, "(0009,1002)"},
      // Without a VR dump2dcm takes the dictionary's, which may be OB.
      {"( 0009 , 1002 ) =/etc/hostname # comment", false, "(0009,1002)"},
      {"(0009,1002) ?? =/etc/hostname", false, "(0009,1002)"},
      {"(0009,1002) ox =/etc/hostname", false, "(0009,1002)"},
      {"(0009,1002) ZZ =/etc/hostname", false, "(0009,1002)"},
      {"  (fffe,e000) pi =/etc/hostname", false, "(fffe,e000)"},
      {"(7fe0,0010) OW =/w/in.dcm.1.raw", false, "(7fe0,0010)"},
      {"(0042,0011) OB =", false, "(0042,0011)"},
      // No reference: comments, bracketed texts, lines without a tag.
      {"# (0009,1002) OB =/etc/hostname", true, ""},
      {"   # =/etc/hostname", true, ""},
      {"(0010,4000) LT [=/etc/hostname]", true, ""},
      {"=/etc/hostname", true, ""},
      {"(0028,0010) US 512", true, ""},
      // Names of well-known UIDs are values, not files.
      {"(0002,0002) UI =SecondaryCaptureImageStorage   #  26, 1 MediaStorageSOPClassUID", true, ""},
      {"(0008,0016) UI =/etc/hostname", true, ""},
  };
  for (const Case &c : cases) {
    OFString badTag;
    const std::string text = std::string("(0010,0010) PN [Doe]\n") + c.line + "\n(0010,0020) LO [1]\n";
    // Returns 1 when every file the dump names is on the allowed list, 0 otherwise.
    EXPECT_EQ(dumpReferencesAllowed(text.c_str(), allowed, badTag), c.allowed ? 1 : 0) << c.line;
    EXPECT_EQ(std::string(badTag.c_str()), c.badTag) << c.line;
  }
}

TEST(DumpReferences, RawFilesOnlyCountWhenThisPrintWroteThem) {
  TempDir dir;
  DcmDataset ds;
  std::vector<Uint16> pixels{1, 2, 3, 4};
  ASSERT_TRUE(ds.putAndInsertUint16Array(DCM_PixelData, pixels.data(), 4).good());
  const std::string base = dir / "out.dcm";
  {
    OFList<OFString> files;
    const std::string dump = ourPrint(ds, 0, base.c_str(), files);
    // Pixel data with a pixel file name goes to base.0.raw, even at 4 words. Its bytes are
    // little-endian.
    ASSERT_EQ(written(files), std::vector<std::string>{base + ".0.raw"});
    EXPECT_EQ(getFile(base + ".0.raw"), std::string("\1\0\2\0\3\0\4\0", 8));
    OFString badTag;
    // The file just written is on the list, so its reference is allowed.
    EXPECT_EQ(dumpReferencesAllowed(dump.c_str(), files, badTag), 1);
  }
  {
    // A raw file left behind is kept by the toolkit and named in the dump.
    putFile(base + ".0.raw", "stale");
    OFList<OFString> files;
    const std::string dump = ourPrint(ds, 0, base.c_str(), files);
    // The existing raw file is kept and not counted as written by this print.
    EXPECT_TRUE(files.empty());
    OFString badTag;
    // The dump names a file this print did not write, so the check refuses it at the pixel data
    // tag.
    EXPECT_EQ(dumpReferencesAllowed(dump.c_str(), files, badTag), 0);
    EXPECT_EQ(badTag, "(7fe0,0010)");
  }
}

// ---- a run's raw and side files ----

TEST(RunRawFiles, NamesThatBeginWithTheBaseAPointAndHoldRaw) {
  TempDir dir;
  struct Case {
    const char *name;
    bool ours;
  } cases[] = {
      {"in.dcm.0.raw", true},
      {"in.dcm.12.raw", true},
      {"in.dcm.Unknown_Tag___Data12.rawNOTPIXEL", true},
      {"in.dcm..raw", true},
      {"in.dcm.dump", false},
      {"in.dcm.OUT", false},
      {"in.dcm", false},
      {"in.dcm.raw", false},
      {"in.dcmX.0.raw", false},
      {"xin.dcm.0.raw", false},
      {"other.0.raw", false},
      {"IN.DCM.0.raw", false},
  };
  // The cases take a name that starts with the base and a point and whose rest holds ".raw".
  // "in.dcm.raw", whose rest is only "raw", is left out, as is any name that differs in case.
  std::vector<std::string> expected;
  for (const Case &c : cases) {
    putFile(dir / c.name, "x");
    if (c.ours) expected.push_back(dir / c.name);
  }
  // A directory whose name matches is neither listed nor removed.
  fs::create_directory(dir / "in.dcm.sub.raw");
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> found = written(runRawFiles(dir.c_str(), "in.dcm"));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);

  // Removal returns how many files it removed, the same count that runRawFiles listed.
  EXPECT_EQ(removeRunRawFiles(dir.c_str(), "in.dcm"), static_cast<int>(expected.size()));
  for (const Case &c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.ours) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "in.dcm.sub.raw"));
  // An empty base matches nothing, so even the remaining files are kept.
  EXPECT_EQ(removeRunRawFiles(dir.c_str(), ""), 0);
}

}  // namespace
