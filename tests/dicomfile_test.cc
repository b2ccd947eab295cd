/*
 * Tests the file checks and UID helpers of the DICOM module. They recognize DICOM and HL7 files by
 * narrow path, wide path and descriptor, read meta-group elements from hand-built explicit-VR
 * little-endian bytes, and take study UIDs from files made by the toolkit's pdf2dcm and img2dcm.
 * They also hash text and make derived and random UIDs under a settable root. The root is shared
 * state read by makeDerivedUid and makeRandomUid, so a test that changes it sets it back to
 * kDefaultUidRoot.
 */
#include <fcntl.h>
#include <regex>
#include <set>
#include <string>

#include "core/dicom/dicomfile.h"
#include "core/base/memory.h"
#include "core/base/random.h"
#include "testutil.h"

static const std::string kProcessDir = EDGE_PROCESS_DIR;

// Low byte first, then the next eight bits: le16(0x0102) gives "\x02\x01"; bits above the
// sixteenth are dropped.
static std::string le16(unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

// One explicit-VR little-endian element with a short (16-bit) length.
static std::string element(unsigned group, unsigned elem, const char *vr, const std::string &value) {
  return le16(group) + le16(elem) + vr + le16(static_cast<unsigned>(value.size())) + value;
}
// The same for VRs with reserved bytes and a 32-bit length.
static std::string longElement(unsigned group, unsigned elem, const char *vr, const std::string &value) {
  unsigned n = static_cast<unsigned>(value.size());
  // Two zero reserved bytes, then the 32-bit length as two 16-bit halves: a 2000-byte value gives
  // le16(2000) followed by le16(0).
  return le16(group) + le16(elem) + vr + le16(0) + le16(n & 0xFFFF) + le16(n >> 16) + value;
}

// The 128-byte preamble is filled with 0x7f rather than zeros, and "DICM" stands at offsets 128 to
// 131.
static std::string preamble() { return std::string(128, '\x7f') + "DICM"; }

TEST(FileTests, DicomAndHl7Forms) {
  TempDir dir;
  // The group length element (0002,0000) with value 16 takes 12 bytes (tag 4, VR 2, length 2,
  // value 4); the cases pad it to 131 and 132 bytes, so a file starting with the meta group counts
  // as DICOM only from 132 bytes on.
  std::string metaStart = element(2, 0, "UL", std::string("\x10\0\0\0", 4));
  struct Case {
    const char *name;
    std::string bytes;
    int dicom, hl7;
  } cases[] = {
      {"meta131", metaStart + std::string(131 - metaStart.size(), 'x'), 0, 0},
      {"meta132", metaStart + std::string(132 - metaStart.size(), 'x'), 1, 0},
      {"version0001", element(2, 1, "OB", "") + std::string(200, 'x'), 1, 0},
      {"uid0002", element(2, 2, "UI", "1.2") + std::string(200, 'x'), 1, 0},
      {"meta0003", element(2, 3, "UI", "1.2") + std::string(200, 'x'), 0, 0},
      {"group8", element(8, 0, "UL", "xxxx") + std::string(200, 'x'), 0, 0},
      {"dicmAnyStart", std::string(128, '\xff') + "DICM", 1, 0},
      {"dicmHl7Start", "MSH|" + std::string(124, 'x') + "DICM", 1, 1},
      {"hl7", "MSH|^~\\&|EMR\r", 0, 1},
      {"hl7short", "MSH", 0, 0},
      {"empty", "", 0, 0},
  };
  // Each case goes through all three forms, and the narrow, wide and descriptor answers must
  // agree.
  for (const auto &c : cases) {
    putFile(dir / c.name, c.bytes);
    EXPECT_EQ(isDicomFile(dir.c_str(), c.name), c.dicom) << c.name;
    EXPECT_EQ(isHl7File(dir.c_str(), c.name), c.hl7) << c.name;
    // The wide path widens each byte to char16_t, which keeps the name only because the case names
    // are ASCII.
    std::u16string w(dir.path().begin(), dir.path().end());
    w += u"/";
    for (const char *p = c.name; *p; ++p) w += static_cast<char16_t>(*p);
    EXPECT_EQ(isDicomFileW(w.c_str()), c.dicom) << c.name;
    EXPECT_EQ(isHl7FileW(w.c_str()), c.hl7) << c.name;
    // Through a descriptor, whose position stays where it was.
    const int fd = open((dir / c.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor is moved to offset 3 first, so the check must read from the start and then
    // put that offset back.
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
    EXPECT_EQ(isDicomFd(fd), c.dicom) << c.name;
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3) << c.name;
    close(fd);
  }
  // A path that does not exist answers 0 rather than failing.
  EXPECT_EQ(isDicomFile((dir / "missing").c_str(), ""), 0);
}

TEST(MetaElements, ReadFromTheMetaGroupOnly) {
  TempDir dir;
  char buf[128];
  // (0002,0003) after (0002,0002): found.
  putFile(dir / "a", preamble() + longElement(2, 1, "OB", std::string("\0\1", 2)) +
                         element(2, 2, "UI", "1.2.840.10008.5.1.4.1.1.88.33") +
                         element(2, 3, "UI", "1.2.3.4.5") + element(8, 0x18, "UI", "9.9"));
  EXPECT_STREQ(getMediaSopInstanceUid((dir / "a").c_str(), buf, sizeof buf), "1.2.3.4.5");
  EXPECT_STREQ(getMediaSopClassUid((dir / "a").c_str(), buf, sizeof buf), "1.2.840.10008.5.1.4.1.1.88.33");
  const int fd = open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_STREQ(getMetaElementFd(fd, buf, sizeof buf, 3), "1.2.3.4.5");
  close(fd);
  // The media SOP class ending in 88.33 makes file a a structured report; file d, which has no
  // meta group, does not count as one.
  EXPECT_EQ(isStructuredReport((dir / "a").c_str()), 1);
  char small[5];
  // A 5-byte buffer holds four characters of "1.2.3.4.5" and the terminator.
  EXPECT_STREQ(getMetaElement((dir / "a").c_str(), small, sizeof small, 3), "1.2.");  // cut, terminated
  // An element of another group with the same number is not a meta element.
  putFile(dir / "b", preamble() + element(2, 2, "UI", "1.2") + element(8, 3, "UI", "7.7.7"));
  EXPECT_EQ(getMetaElement((dir / "b").c_str(), buf, sizeof buf, 3), nullptr);
  // A value longer than 1024 bytes ends the search.
  putFile(dir / "c", preamble() + longElement(2, 1, "OB", std::string(2000, 'v')) + element(2, 3, "UI", "1.2"));
  EXPECT_EQ(getMetaElement((dir / "c").c_str(), buf, sizeof buf, 3), nullptr);
  // No meta group at all; a file cut short.
  putFile(dir / "d", preamble() + element(8, 0x16, "UI", "1.2"));
  EXPECT_EQ(getMetaElement((dir / "d").c_str(), buf, sizeof buf, 2), nullptr);
  // The element is 13 bytes (8 of header, 5 of value); cutting it at 9 leaves one value byte of
  // the five declared, so nothing is returned.
  putFile(dir / "e", preamble() + element(2, 3, "UI", "1.2.3").substr(0, 9));
  EXPECT_EQ(getMetaElement((dir / "e").c_str(), buf, sizeof buf, 3), nullptr);
  EXPECT_EQ(isStructuredReport((dir / "d").c_str()), 0);
}

TEST(MetaElements, AgreeWithTheToolkit) {
  TempDir dir;
  ASSERT_TRUE(dicomFromDump(dir / "x.dcm", "(0008,0016) UI =UltrasoundImageStorage\n(0008,0018) UI [1.2.826.0.1.99.7]\n"));
  char buf[128];
  ASSERT_NE(getMediaSopInstanceUid((dir / "x.dcm").c_str(), buf, sizeof buf), nullptr);
  // dcmdump must print the same value in brackets for (0002,0003), and that value must be the SOP
  // instance UID given to the dump.
  EXPECT_EQ(sh("dcmdump -q +P 0002,0003 '" + dir / "x.dcm" + "' | grep -q '\\[" + buf + "\\]'"), 0) << buf;
  EXPECT_STREQ(buf, "1.2.826.0.1.99.7");
}

// SetUp lays out a data directory for each test; both helpers pass it, the pool and the command
// and output file names to the study-UID readers.
class StudyTests : public testing::Test {
 protected:
  void SetUp() override { layOutDataDir(data_.path()); }
  std::string pdfStudy(const std::string &file) {
    return getPdfStudyUid(file.c_str(), data_.c_str(), &pool_, "PCMD_F.cmd", "PCMD_F.OUT", data_.c_str(),
                          kProcessDir.c_str());
  }
  std::string scStudy(const std::string &file) {
    return getSecondaryCaptureStudyUid(file.c_str(), data_.c_str(), &pool_, "PCMD_F.cmd", "PCMD_F.OUT",
                                       data_.c_str(), kProcessDir.c_str());
  }
  TempDir data_;
  Memory pool_{1024};
};

// A 2 x 2 24-bit BMP.
static std::string tinyBmp() {
  auto u32 = [](unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  std::string pixels = std::string(6, '\x80') + std::string(2, '\0') + std::string(6, '\x40') + std::string(2, '\0');
  std::string info = u32(40) + u32(2) + u32(2) + le16(1) + le16(24) + u32(0) + u32(pixels.size()) + u32(2835) +
                     u32(2835) + u32(0) + u32(0);
  // File size 14 + 40 + 16 = 70, and the pixels start at offset 54, after the 14-byte file header
  // and the 40-byte info header.
  return "BM" + u32(14 + 40 + pixels.size()) + u32(0) + u32(54) + info + pixels;
}

TEST_F(StudyTests, PdfAndSecondaryCapture) {
  TempDir work;
  putFile(work / "r.pdf", "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
  putFile(work / "i.bmp", tinyBmp());
  const std::string study = "1.2.826.0.1.3680043.77.1";
  auto studyKey = " -k StudyInstanceUID=" + study + " -k PatientName=Doe -k PatientID=1";
  // All four files share one study UID, so any empty result comes from the class check and not
  // from a missing study.
  ASSERT_EQ(sh("pdf2dcm -q --title r" + studyKey + " '" + work / "r.pdf" + "' '" + work / "pdf.dcm" + "'"), 0);
  ASSERT_EQ(sh("img2dcm -q -i BMP" + studyKey + " '" + work / "i.bmp" + "' '" + work / "sc.dcm" + "'"), 0);
  ASSERT_EQ(sh("img2dcm -q -i BMP -nsc" + studyKey + " '" + work / "i.bmp" + "' '" + work / "sc4.dcm" + "'"), 0);
  ASSERT_EQ(sh("img2dcm -q -i BMP -vlp" + studyKey + " '" + work / "i.bmp" + "' '" + work / "vl.dcm" + "'"), 0);

  EXPECT_EQ(pdfStudy(work / "pdf.dcm"), study);
  EXPECT_EQ(pdfStudy(work / "sc.dcm"), "");
  EXPECT_EQ(scStudy(work / "sc.dcm"), study);
  EXPECT_EQ(scStudy(work / "sc4.dcm"), study);  // a multi-frame Secondary Capture class ".7.4"
  EXPECT_EQ(scStudy(work / "vl.dcm"), "");      // ".77.1.4" only begins with the same digits
  EXPECT_EQ(scStudy(work / "pdf.dcm"), "");
  putFile(work / "not.dcm", "plain text");
  EXPECT_EQ(pdfStudy(work / "not.dcm"), "");
  // The lookups must leave no ATTRS.txt in the data directory.
  EXPECT_FALSE(std::filesystem::exists(data_ / "ATTRS.txt"));
}

// A value whose line breaks print element lines of its own could name
// another study (or class); with such a dump no study UID is taken.
TEST_F(StudyTests, ForgedLinesInAValueYieldNoStudy) {
  TempDir work;
  putFile(work / "r.pdf", "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
  const std::string study = "1.2.826.0.1.3680043.77.1";
  const std::string pdf = work / "pdf.dcm";
  ASSERT_EQ(sh("pdf2dcm -q --title r -k StudyInstanceUID=" + study + " '" + work / "r.pdf" + "' '" + pdf + "'"), 0);
  ASSERT_EQ(pdfStudy(pdf), study);
  // The inserted line break makes the dump print a forged StudyInstanceUID line, and the reader
  // then gives neither that UID nor the real one.
  ASSERT_TRUE(setTextValue(pdf, "MIMETypeOfEncapsulatedDocument",
                           "application/pdf\n(0020,000d) UI [1.2.3.666] #  10, 1 StudyInstanceUID\n"));
  EXPECT_EQ(pdfStudy(pdf), "");
}

// ---- UIDs ----

TEST(Uids, HashText) {
  struct Case {
    const char *text;
    unsigned want;
  } cases[] = {{"", 0}, {"a", 97}, {"ab", 3105}, {"\xE9", 294967273u}, {nullptr, 0}};
  for (const auto &c : cases) EXPECT_EQ(hashText(c.text), c.want) << (c.text ? c.text : "null");
}

class DerivedUids : public testing::Test {
 protected:
  // The fixed root "1.2.3" makes the expected UIDs exact; TearDown puts the default back for the
  // tests that follow.
  void SetUp() override { ASSERT_EQ(setUidRoot("1.2.3"), 1); }
  void TearDown() override { setUidRoot(kDefaultUidRoot); }
};

TEST_F(DerivedUids, Vectors) {
  struct Case {
    const char *a, *b, *c, *d;
    std::string want;
  } cases[] = {
      {"", "", "123", "", "1.2.3321"},                          // digits reversed, appended directly
      {"", "", "12345678901234", "", "1.2.32109876543210"},     // first 12 reversed, then odd: "0"
      {"", "", "12a", "", "1.2.348736"},                        // not digits: hashText("12a")
      {"ab", "", "", "", "1.2.3.310520"},                       // hash 3105, then 0 + length 2; odd: "0"
      {"x17", "", "", "", "1.2.3.11689420"},                    // hash 116894, then 17 + length 3
      {"", "A. B", "", "", "1.2.3.2081"},                       // cleaned to "AB"
      {"", "", "", "x", "1.2.3.1200"},                          // hash 120, odd: "0"
      {"x-5", "", "", "", "1.2.3.11676830"},                    // a sign is no number: 0 + length 3, odd
      {"\x01\xE1", "", "", "", "1.2.3.2"},                      // hash 0: no leading zero
      {"", "", "", "\x01\xE1", "1.2.3.0"},                      // never "00"
  };
  for (const auto &c : cases) {
    std::string got = makeDerivedUid(c.a, c.b, c.c, c.d);
    EXPECT_EQ(got, c.want) << c.a << "|" << c.b << "|" << c.c << "|" << c.d;
    EXPECT_TRUE(isValidUid(got.c_str())) << got;
  }
  // Punctuation and spaces are removed before hashing, so the two spellings give one UID.
  EXPECT_STREQ(makeDerivedUid("", "A. B", "", ""), makeDerivedUid("", "AB", "", ""));
  std::string once = makeDerivedUid("Doe^John", "12345", "20260101", "101010");
  // The same four parts give the same UID on every call.
  EXPECT_EQ(once, makeDerivedUid("Doe^John", "12345", "20260101", "101010"));
}

TEST_F(DerivedUids, LongResultsAreCutTo64) {
  ASSERT_EQ(setUidRoot("1.2.3.4.5.6.7.8.9.10.11.12.13.14"), 1);
  std::string got = makeDerivedUid("Doe^John", "PID 12345", "a letter", "203040.123");
  EXPECT_EQ(got.size(), 64u);
  EXPECT_TRUE(isValidUid(got.c_str())) << got;
  // The cut keeps the root and the hash of the name at the front.
  EXPECT_EQ(got.rfind("1.2.3.4.5.6.7.8.9.10.11.12.13.14." + std::to_string(hashText("Doe^John")), 0), 0u);
}

TEST(Uids, AnyInputGivesAValidUid) {
  unsigned char bytes[160];
  for (int i = 0; i < 10000; ++i) {
    randomBytes(bytes, sizeof bytes);
    std::string parts[4];
    for (int p = 0; p < 4; ++p) {
      // Each part has 0 to 39 bytes taken from bytes[4..159], and the parity of bytes[100..103]
      // makes a part all digits or any bytes.
      size_t len = bytes[p] % 40;
      for (size_t k = 0; k < len; ++k) {
        unsigned char c = bytes[4 + p * 39 + k % 39];
        // Some parts all digits, others any non-NUL byte.
        parts[p] += (bytes[p + 100] & 1) ? static_cast<char>('0' + c % 10) : static_cast<char>(c ? c : 'z');
      }
    }
    std::string uid = makeDerivedUid(parts[0].c_str(), parts[1].c_str(), parts[2].c_str(), parts[3].c_str());
    ASSERT_TRUE(isValidUid(uid.c_str())) << uid;
  }
}

TEST(Uids, RandomUidsAreDistinctAndValid) {
  std::set<std::string> seen;
  const std::string prefix = std::string(uidRoot()) + ".";
  for (int i = 0; i < 10000; ++i) {
    std::string uid = makeRandomUid();
    ASSERT_EQ(uid.rfind(prefix, 0), 0u) << uid;
    ASSERT_LE(uid.size(), 64u);
    ASSERT_TRUE(isValidUid(uid.c_str())) << uid;
    seen.insert(uid);
  }
  // The set keeps only distinct values, so a size of 10000 means that no UID repeated.
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(Uids, RootSetting) {
  EXPECT_EQ(setUidRoot("1.02.3"), 0);
  EXPECT_EQ(setUidRoot("1.2."), 0);
  EXPECT_EQ(setUidRoot("1.2.x"), 0);
  // A derived UID appends digits to the last component: a "0" there would
  // turn into a leading zero and be dropped, taking the UID out of the root.
  EXPECT_EQ(setUidRoot("0"), 0);
  EXPECT_EQ(setUidRoot("1.2.0"), 0);
  // The rejected roots leave the default in place.
  EXPECT_STREQ(uidRoot(), kDefaultUidRoot);
  for (const char *root : {"1.2.10", "2.25", "1.0.3"}) {
    ASSERT_EQ(setUidRoot(root), 1) << root;
    // A third part of 43 letters is hashed, and the UID must still start with the accepted root,
    // including "1.0.3", whose zero is not the last component.
    std::string uid = makeDerivedUid("", "", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "");
    EXPECT_EQ(uid.rfind(root, 0), 0u) << uid;
  }
  setUidRoot(kDefaultUidRoot);
}
