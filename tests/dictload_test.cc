// The quicker dictionary reader against the toolkit's own loader: every
// text it takes must give the toolkit's dictionary exactly the entries, in
// the order, that the toolkit's loader gives it; every text it cannot read
// that way it must refuse, leaving it to the toolkit.

#include "pixscrub/dictload.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dictcontents.h"
#include "testutil.h"

namespace {

// Reads text both ways; true when the plain reader took it, and then the
// two dictionaries must agree in every entry.
bool readsAlike(const std::string &text) {
  // The plain reader goes first. When it refuses the text, nothing is written or compared, so a
  // false result only says that the text was refused.
  PlainDictionary plain;
  if (!parsePlainDictionary(text.data(), text.size(), plain)) return false;
  // The toolkit's loader reads only from a path, so the same text is put in a temporary file under
  // the name the toolkit's loader expects.
  TempDir dir;
  putFile(dir / "dicom.dic", text);
  // Both dictionaries start with neither built-in nor external entries. The comparison therefore
  // sees only what each loader added from this one text.
  DcmDataDictionary toolkit(OFFalse, OFFalse), ours(OFFalse, OFFalse);
  // Any text the plain reader took must also load without error through the toolkit. The text is
  // printed on failure to name the case.
  EXPECT_TRUE(toolkit.loadDictionary((dir / "dicom.dic").c_str())) << text;
  addPlainDictionary(plain, ours);
  // dictionaryContents sorts the normal entries but keeps the repeating ones in list order. This
  // therefore also checks that addPlainDictionary inserts repeating entries in the order the
  // toolkit does.
  EXPECT_EQ(dictionaryContents(toolkit), dictionaryContents(ours)) << text;
  return true;
}

// The shipped dictionary, found under the source directory the build passes in.
const std::string kDictionary = std::string(EDGE_SOURCE_DIR) + "/data/dicom.dic";

TEST(DictLoad, ShippedDictionaryGivesTheToolkitsEntries) {
  const std::string text = getFile(kDictionary);
  // A missing or unreadable file stops the test here instead of comparing two empty dictionaries.
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(readsAlike(text));
}

TEST(DictLoad, PlainLinesReadAsTheToolkitReadsThem) {
  struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"five fields", "(0010,0010)\tPN\tPatientName\t1\tDICOM\n"},
      {"three fields: VM 1, DICOM", "(0010,0010)\tPN\tPatientName\n"},
      {"four fields, no last newline", "(0010,0020)\tLO\tPatientID\t1-n"},
      {"CR LF, trailing white space", "(0010,0010)\tPN\tPatientName\t1\tDICOM \r\n(0010,0020)\tLO\tPatientID\t1\t\r\n"},
      {"comments and blank lines", "# head\n   # indented\n \t \n\n(0010,0010)\tPN\tPatientName\t1\tDICOM\n"},
      {"VM forms",
       "(0011,0001)\tUS\tA\tn\tX\n(0011,0002)\tUS\tB\t2n\tX\n(0011,0003)\tUS\tC\t1-n\tX\n(0011,0004)\tUS\tD\t2-2n\tX\n"
       "(0011,0005)\tUS\tE\t1-3\tX\n(0011,0006)\tUS\tF\t016\tX\n(0011,0007)\tUS\tG\t3-1\tX\n"},
      {"ranges and restrictions",
       "(6000-60FF,3000)\tOW\tOverlayData\t1\tDICOM\n(0009-o-FFFF,0000)\tUL\tPrivateGroupLength\t1\tPRIVATE\n"
       "(0000-u-FFFF,0000)\tUL\tGenericGroupLength\t1\tGENERIC\n(0001-O-0007,0010-U-00FF)\tLO\tIllegal\t1\tILLEGAL\n"
       "(7001-E-70ff,0004-e-0008)\tST\tText\t1\tX\n(0020,3100-31FF)\tCS\tSourceImageIDs\t1-n\tDICOM/retired\n"},
      {"private creators",
       "(0019,\"GEMS_ACQU_01\",10)\tDS\tA\t1\tPrivateTag\n(7001-o-70ff,\"PAPYRUS 3.0\",01)\tLT\tB\t1-n\tPrivateTag\n"
       "(0029,\" odd ), name, \",1a)\tUS\tC\t1\tPrivateTag\n(0029,\"\",1b)\tUS\tEmptyCreator\t1\tX\n"
       "(0029,\"X\",a)\tUS\tShortElement\t1\tX\n"},
      {"VR quirks",
       "(0011,0010)\tPNX\tFirstTwoLetters\t1\tX\n(0011,0011)\tox\tOx\t1\tX\n(0011,0012)\txs\tXs\t1\tX\n"
       "(0011,0013)\t??\tQuestion\t1\tX\n(0011,0014)\tpn\tLower\t1\tX\n(0011,0015)\t\tEmptyVR\t1\tX\n"
       "(0011,0016)\tna\tNa\t1\tX\n(0011,0017)\tup\tUp\t1\tX\n"},
      {"empty name", "(0011,0020)\tUS\t\t1\tX\n"},
      {"white space inside fields", "(0011,0022)\tU S\tEnd Number\v For\t1 - n\tDI COM\n(0011,0023)\tUS\tX\t 2 n\n"},
      {"later entries replace earlier ones",
       "(0010,0010)\tPN\tFirst\t1\tDICOM\n(0010,0010)\tLO\tSecond\t2\tDICOM\n"
       "(7000-70FF,0010)\tUS\tWide\t1\tX\n(7000-70FE,0010)\tUS\tNarrow\t1\tX\n(7000-70FF,0010)\tSS\tWideAgain\t1\tX\n"},
      {"longest line", "(0011,0030)\tUS\t" + std::string(2046 - 17, 'N') + "\t1\n"},
  };
  // Each case must be taken by the plain reader and then agree with the toolkit entry for entry;
  // c.what names the case that fails.
  for (const Case &c : cases) EXPECT_TRUE(readsAlike(c.text)) << c.what;
}

// Refusal alone hands a text to the toolkit, so these cases only check that the plain reader says
// no; the toolkit is never asked.
TEST(DictLoad, OtherLinesAreLeftToTheToolkit) {
  struct Case {
    const char *what;
    std::string text;
  } cases[] = {
      {"two fields", "(0010,0010)\tPN\n"},
      {"six fields", "(0010,0010)\tPN\tPatientName\t1\tDICOM\tmore\n"},
      {"no closing parenthesis", "(0010,0010\tPN\tPatientName\n"},
      {"no comma", "(00100010)\tPN\tPatientName\n"},
      {"five hex digits", "(00010,0010)\tPN\tPatientName\n"},
      {"hex prefix", "(0x10,0010)\tPN\tPatientName\n"},
      {"leading white space", " (0010,0010)\tPN\tPatientName\n"},
      {"white space in the tag", "( 0010,0010)\tPN\tPatientName\n"},
      {"text after the element", "(0010,0010)x)\tPN\tPatientName\n"},
      {"unknown restriction", "(0010-a-0020,0010)\tPN\tPatientName\n"},
      {"unclosed creator", "(0019,\"GEMS,10)\tDS\tA\n"},
      {"creator over 63 bytes", "(0019,\"" + std::string(64, 'C') + "\",10)\tDS\tA\n"},
      {"upper-case N", "(0010,0010)\tPN\tPatientName\tN\n"},
      {"text after a VM", "(0010,0010)\tPN\tPatientName\t1-2x\n"},
      {"VM of ten digits", "(0010,0010)\tPN\tPatientName\t1234567890\n"},
      {"empty VM", "(0010,0010)\tPN\tPatientName\t\tDICOM\n"},
      {"unknown upper-case VR", "(0010,0010)\tZZ\tPatientName\n"},
      {"NUL byte", std::string("(0010,0010)\tPN\tPatient\0Name\n", 29)},
      {"line over the toolkit's buffer", "(0011,0030)\tUS\t" + std::string(2048 - 17, 'N') + "\t1\n"},
  };
  for (const Case &c : cases) {
    PlainDictionary plain;
    // Only the return value is checked; what plain holds after a refusal is not relied on.
    EXPECT_FALSE(parsePlainDictionary(c.text.data(), c.text.size(), plain)) << c.what;
  }
}

// The global dictionary, built once per process: each case in a child.
void expectGlobalAsToolkit(const std::string &path, bool plain) {
  // The variable is set before anything touches the global dictionary, so the toolkit's own
  // construction reads the same path as the preload.
  setenv(DCM_DICT_ENVIRONMENT_VARIABLE, path.c_str(), 1);
  // preloadDictionary must report whether the plain reader took the path, as the caller expects.
  // Exit codes 2 and 3 tell a setup failure apart from a mismatch (1).
  if (preloadDictionary(path.c_str()) != plain) exit(2);
  const char *env = getenv(DCM_DICT_ENVIRONMENT_VARIABLE);
  // Preloading must leave the variable naming the same path, compared by content, since the
  // toolkit reads it again when it builds its own dictionary.
  if (!env || path != env) exit(3);
  // With both flags true this dictionary is built the toolkit's way from the variable, as a
  // reference for the global one.
  DcmDataDictionary toolkit(OFTrue, OFTrue);
  // The global dictionary is locked for writing while it is read. It is unlocked before exit so
  // the child ends with the lock released.
  DcmDataDictionary &global = dcmDataDict.wrlock();
  // Besides every entry, the loaded flag and the count of skeleton entries must match, since a
  // preloaded global could agree in entries yet differ in these.
  const bool same = dictionaryContents(global) == dictionaryContents(toolkit) &&
                    global.isDictionaryLoaded() == toolkit.isDictionaryLoaded() &&
                    global.numberOfSkeletonEntries() == toolkit.numberOfSkeletonEntries();
  dcmDataDict.wrunlock();
  exit(same ? 0 : 1);
}

// Each call runs in a child process through EXPECT_EXIT, because the global dictionary is built
// once per process and would otherwise carry over between cases.
TEST(DictLoad, GlobalDictionaryIsTheToolkitsOwn) {
  EXPECT_EXIT(expectGlobalAsToolkit(kDictionary, true), ::testing::ExitedWithCode(0), "");
  // A file the plain reader refuses: the toolkit's loader reads it.
  TempDir dir;
  // A leading blank makes a line the plain reader refuses, as in the "leading white space" case,
  // so the global must come from the toolkit's loader.
  putFile(dir / "odd.dic", getFile(kDictionary) + " (0011,0010)\tPN\tIndented\t1\tX\n");
  EXPECT_EXIT(expectGlobalAsToolkit(dir / "odd.dic", false), ::testing::ExitedWithCode(0), "");
  // A list of files, which the toolkit reads one after the other.
  putFile(dir / "extra.dic", "(0011,0010)\tPN\tExtra\t1\tX\n");
  // A colon-separated list of files is not taken by the plain reader even when its first file
  // alone would be.
  EXPECT_EXIT(expectGlobalAsToolkit(kDictionary + ":" + (dir / "extra.dic"), false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
