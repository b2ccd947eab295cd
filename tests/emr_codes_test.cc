// The EMR code maps: the file layouts and their quote, tab and duplicate
// rules, the lookups, the reload rule, and readers against reloads (run
// under ThreadSanitizer as well).
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "edgehub/emr/emrcodes.h"
#include "testutil.h"

namespace {

// One lookupProvider call: the three name arguments are passed as they stand, and code is the
// expected answer, where "" means no entry matched.
struct Lookup {
  const char *name1, *name2, *name3;
  const char *code;
};

// One load case: the file text written before loading, the layout and expected return code for
// loadCodeFile, and lookups checked against the map that results.
struct CodeFileCase {
  const char *what;
  const char *file;  // nullptr: no file
  int layout;
  int result;
  std::vector<Lookup> lookups;
};

class CodeMaps : public ::testing::Test {
 protected:
  // Resetting on both sides means each test starts with no map loaded and leaves none behind,
  // which the shortCodeMapLoaded checks rely on.
  void SetUp() override { resetCodeMaps(); }
  void TearDown() override { resetCodeMaps(); }
  std::string path(const char *name) const { return dir / name; }
  TempDir dir;
};

TEST_F(CodeMaps, ShortCodeFiles) {
  const std::string longName(70, 'n');
  const CodeFileCase cases[] = {
      {"three fields, a quoted name with a comma", "smith,\"Dr. John, Jr.\",P1\njones,Ann Jones,P2\n",
       kCodeLayoutThree, 0, {{"Mary", "", "Smith", "P1"}, {"", "", "JONES ", "P2"}, {"x", "y", "brown", ""}}},
      {"four fields on the first line", "smith,a,b,c\n", kCodeLayoutThree, kCodeFileWrongFields, {}},
      {"later lines of another count are skipped", "smith,John,P1\njones,x\nbrown,Bob,P3\n", kCodeLayoutThree, 0,
       {{"", "", "jones", ""}, {"", "", "brown", "P3"}}},
      {"a blank line ends the file", "smith,John,P1\n\nbrown,Bob,P3\n", kCodeLayoutThree, 0,
       {{"", "", "brown", ""}}},
      {"a tab switches the separator", "smith,John,P1\nbrown\tBob, Jr.\tP3\n", kCodeLayoutThree, 0,
       {{"", "", "brown", "P3"}}},
      {"duplicates pick by name", "smith,Ann Smith,P1\nsmith,Dr. John Smith,P2\n", kCodeLayoutThree, 0,
       {{"John", "", "Smith", "P2"}, {"ann", "", "smith", "P1"}, {"Bob", "", "Smith", ""}}},
      {"one entry answers any name", "smith,Ann Smith,P1\n", kCodeLayoutThree, 0, {{"Bob", "X", "Smith", "P1"}}},
      {"a compound last name finds its first part", "smith,Ann Smith,P1\n", kCodeLayoutThree, 0,
       {{"", "", "Smith-Jones", "P1"}, {"", "", "Jones-Smith", "P1"}, {"", "", "Brown-Jones", ""}}},
      {"five fields", "a,b,John Smith,P5,smith\n", kCodeLayoutFive, 0, {{"", "", "smith", "P5"}}},
      {"seven fields", "a,smith,b,John Smith,c,P7,d\n", kCodeLayoutSeven, 0, {{"", "", "smith", "P7"}}},
      {"the seven-field file is no five-field one", "a,smith,b,John Smith,c,P7,d\n", kCodeLayoutFive,
       kCodeFileWrongFields, {}},
      {"an empty file", "", kCodeLayoutThree, kCodeFileWrongFields, {}},
      {"no file", nullptr, kCodeLayoutThree, kCodeFileMissing, {}},
  };
  // Each case resets the maps and deletes the file first, so a map from the previous case cannot
  // answer this case's lookups, and the nullptr case really finds no file.
  for (const CodeFileCase &c : cases) {
    SCOPED_TRACE(c.what);
    resetCodeMaps();
    const std::string file = path("short.csv");
    std::remove(file.c_str());
    if (c.file) putFile(file, c.file);
    // Stderr is captured around every load so the missing-file message can be compared exactly;
    // other cases' output is only discarded.
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadCodeFile(file.c_str(), c.layout), c.result);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.result == kCodeFileMissing) {
      EXPECT_EQ(err, "CodeFile (" + file + ") cannot be found\n");
    }
    // A map counts as loaded only when the load returned 0; after the reset, a failed load leaves
    // no map at all.
    EXPECT_EQ(shortCodeMapLoaded(), c.result == 0);
    // Streaming name3 into the failure message names which lookup failed inside the case.
    for (const Lookup &l : c.lookups) EXPECT_EQ(lookupProvider(l.name1, l.name2, l.name3), l.code) << l.name3;
  }
  // A NUL byte makes no text file.
  putFile(path("short.csv"), std::string("smith,John,P1\nbr\0wn,Bob,P3\n", 27));
  // The whole file is refused even though its first line alone would load.
  EXPECT_EQ(loadCodeFile(path("short.csv").c_str(), kCodeLayoutThree), kCodeFileWrongFields);

  // The stored name: lower case, commas of the quoted field as blanks, cut
  // to 60 characters.
  putFile(path("short.csv"), "smith,\"Dr. John, Jr.\",P1\njones,\"" + longName + "\",P2\n");
  // ASSERT, because the lookups below read the map this load builds.
  ASSERT_EQ(loadCodeFile(path("short.csv").c_str(), kCodeLayoutThree), 0);
  std::string name;
  // The fourth argument receives the stored name of the matched entry: "Dr. John, Jr." becomes
  // "dr. john  jr.", where the comma turns into a blank beside the existing one, giving two
  // blanks.
  EXPECT_EQ(lookupProvider("x", "", "smith", &name), "P1");
  EXPECT_EQ(name, "dr. john  jr.");
  lookupProvider("", "", "jones", &name);
  // The 70-character name comes back cut to kCodeNameMax characters.
  EXPECT_EQ(name, std::string(kCodeNameMax, 'n'));
}

TEST_F(CodeMaps, TestCodeFiles) {
  // This one file covers quotes around the code, blanks around the caret, a line with no caret
  // that is skipped, and a blank line that ends the file before T4.
  putFile(path("tests.txt"), "\"T1\"^US Pelvis complete\nT2 ^ Abdomen <3\nno caret here\nT3^Knee\n\nT4^Hip\n");
  ASSERT_EQ(loadTestCodeFile(path("tests.txt").c_str()), 0);
  EXPECT_TRUE(testCodeMapLoaded());
  // The lookup matches regardless of letter case and of the doubled blank in the query.
  EXPECT_EQ(lookupTestCode("US  Pelvis Complete"), "T1");
  EXPECT_EQ(lookupTestCode(" abdomen \\u003c3"), "T2");
  EXPECT_EQ(lookupTestCode("Knee"), "T3");
  EXPECT_EQ(lookupTestCode("Hip"), "");  // after the blank line
  // Only a whole description matches; a part of one does not.
  EXPECT_EQ(lookupTestCode("Pelvis"), "");

  putFile(path("bad.txt"), "T1 US Pelvis\nT2^Knee\n");
  // Unlike a later line, a first line with no caret fails the whole load.
  EXPECT_EQ(loadTestCodeFile(path("bad.txt").c_str()), kCodeFileWrongFields);
  testing::internal::CaptureStderr();
  // A missing file is reported on stderr with the file's path.
  EXPECT_EQ(loadTestCodeFile(path("none.txt").c_str()), kCodeFileMissing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TestCodeFile (" + path("none.txt") + ") cannot be found\n");
  EXPECT_EQ(lookupTestCode("Knee"), "T3");  // the map in force stays
}

TEST_F(CodeMaps, FailedReloadKeepsTheMapAndItsLoadTime) {
  putFile(path("short.csv"), "smith,John,P1\n");
  ASSERT_EQ(loadCodeFile(path("short.csv").c_str(), kCodeLayoutThree), 0);
  // A successful load records its time, so the value is positive.
  const time_t loaded = shortCodeLoadTime();
  EXPECT_GT(loaded, 0);
  putFile(path("short.csv"), "smith,John\n");
  EXPECT_EQ(loadCodeFile(path("short.csv").c_str(), kCodeLayoutThree), kCodeFileWrongFields);
  EXPECT_EQ(lookupProvider("", "", "smith"), "P1");
  // The failed load leaves the recorded time exactly as it was.
  EXPECT_EQ(shortCodeLoadTime(), loaded);
}

TEST_F(CodeMaps, ReloadRule) {
  const std::string file = path("short.csv");
  putFile(file, "smith,John,P1\n");
  const time_t now = time(nullptr);
  // The file's times are set 100 seconds in the past, so a load at now-101 is older than the file
  // and a load at now-50 is newer.
  struct timespec past[2] = {{now - 100, 0}, {now - 100, 0}};
  utimensat(AT_FDCWD, file.c_str(), past, 0);
  EXPECT_FALSE(codeMapDue("", 0, now));                               // no path
  EXPECT_TRUE(codeMapDue(file.c_str(), 0, now));                      // never loaded
  // The load at now-50 is newer than the file and less than an hour old, so no reload is due.
  EXPECT_FALSE(codeMapDue(file.c_str(), now - 50, now));              // fresh
  EXPECT_TRUE(codeMapDue(file.c_str(), now - 3601, now));             // an hour old
  // A load at now-101 is one second older than the file's modification time at now-100.
  EXPECT_TRUE(codeMapDue(file.c_str(), now - 101, now));              // the file changed since
  EXPECT_TRUE(codeMapDue(path("gone.csv").c_str(), now - 3601, now));  // missing files are tried again
}

// Eight readers look up while a writer loads good and malformed files by
// turns: every answer is one of the good maps' codes, and no reader ever
// touches a map that a reload freed (ThreadSanitizer and AddressSanitizer
// builds catch that).
TEST(CodeMapConcurrency, EightReadersAgainstReloads) {
  // A plain TEST has no fixture, so the maps are reset here and again at the end.
  resetCodeMaps();
  TempDir dir;
  const std::string a = dir / "a.csv", b = dir / "b.csv", bad = dir / "bad.csv";
  const std::string ta = dir / "a.txt", tb = dir / "b.txt";
  // a and b hold the same names with different codes, so either map's answer is accepted, while a
  // blank or mixed answer is not.
  putFile(a, "smith,Ann Smith,A1\nsmith,John Smith,A2\njones,Bob Jones,A3\n");
  putFile(b, "smith,Ann Smith,B1\nsmith,John Smith,B2\njones,Bob Jones,B3\n");
  // With only two fields, every load of bad fails, so readers run against loads that must keep the
  // old map.
  putFile(bad, "smith,only two\n");
  putFile(ta, "TA^Knee\n");
  putFile(tb, "TB^Knee\n");
  // Loading a map before any reader starts means a reader never sees the empty answer of an
  // unloaded map, which would count as wrong.
  ASSERT_EQ(loadCodeFile(a.c_str(), kCodeLayoutThree), 0);
  ASSERT_EQ(loadTestCodeFile(ta.c_str()), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    // The lambda captures stop and wrong by reference; both are atomics, so the readers and the
    // main thread share them without a data race.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string john = lookupProvider("John", "", "Smith");
        const std::string bob = lookupProvider("", "", "Jones");
        const std::string knee = lookupTestCode("knee");
        if ((john != "A2" && john != "B2") || (bob != "A3" && bob != "B3") || (knee != "TA" && knee != "TB"))
          ++wrong;
      }
    });
  }
  // The loop alternates files by i%3 for provider maps and by i%2 for test maps: i=0 loads a and
  // tb, i=1 loads bad and ta, i=2 loads b and tb.
  for (int i = 0; i < 300; ++i) {
    loadCodeFile(i % 3 == 0 ? a.c_str() : i % 3 == 1 ? bad.c_str() : b.c_str(), kCodeLayoutThree);
    loadTestCodeFile(i % 2 ? ta.c_str() : tb.c_str());
  }
  // Every reader is joined before wrong is read and the maps are reset, so no lookup runs during
  // the reset.
  stop = true;
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  resetCodeMaps();
}

}  // namespace
