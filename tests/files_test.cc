#include <atomic>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "core/base/files.h"
#include "core/base/memory.h"
#include "core/base/text.h"
#include "platform/paths.h"
#include "testutil.h"

TEST(FileTests, ExistenceSizeAndFlags) {
  TempDir dir;
  putFile(dir / "empty.txt", "");
  putFile(dir / "blank.txt", " ");
  struct Case {
    const char *name;
    int exists, hasData;
    long long size;
  } cases[] = {
      {"empty.txt", 1, 0, 0},
      {"blank.txt", 1, 1, 1},
      {"missing.txt", 0, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(fileExists(dir.c_str(), c.name), c.exists) << c.name;
    EXPECT_EQ(fileHasData(dir.c_str(), c.name), c.hasData) << c.name;
    if (*c.name) {
      EXPECT_EQ(fileSize(dir.c_str(), c.name), c.size) << c.name;
    }
  }
  EXPECT_GT(fileModTime(dir.c_str(), "blank.txt"), 0);
  EXPECT_EQ(fileModTime(dir.c_str(), "missing.txt"), 0);
  // A full path with an empty name.
  EXPECT_EQ(fileHasData((dir / "blank.txt").c_str(), ""), 1);
}

TEST(FileTests, Utf16Names) {
  TempDir dir;
  std::u16string wdir = platform::utf8ToUtf16(dir.c_str());
  const char16_t *name = u"Bild_\u00fc_\u65e5\u672c.txt";
  ASSERT_EQ(writeTxtW(wdir.c_str(), name, "yes"), 1);
  EXPECT_EQ(getFile(dir / "Bild_\xC3\xBC_\xE6\x97\xA5\xE6\x9C\xAC.txt"), "yes");
  EXPECT_EQ(fileExistsW(wdir.c_str(), name), 1);
  EXPECT_EQ(fileHasDataW(wdir.c_str(), name), 1);
  EXPECT_EQ(fileSizeW(wdir.c_str(), name), 3);
  EXPECT_STREQ(readSmallTxtW(wdir.c_str(), name, 1), "yes");
  ASSERT_EQ(moveDirFileW(wdir.c_str(), name, wdir.c_str(), u"moved.txt"), 0);
  EXPECT_EQ(fileExistsW(wdir.c_str(), name), 0);
  EXPECT_EQ(deleteFileW(wdir.c_str(), u"moved.txt"), 0);
  EXPECT_EQ(deleteFileW(wdir.c_str(), u"moved.txt"), 1);
  ASSERT_EQ(writeUtf8TxtW(wdir.c_str(), u"u.txt", u"\u00e9"), 1);
  EXPECT_EQ(getFile(dir / "u.txt"), "\xC3\xA9");
}

TEST(Reads, WholeFiles) {
  TempDir dir;
  putFile(dir / "nul.txt", std::string("a\0b\0", 4));
  char *t = ReadTxt(dir.c_str(), "nul.txt");
  EXPECT_STREQ(t, "a b ");
  free(t);
  char *missing = ReadTxt(dir.c_str(), "missing.txt");
  EXPECT_TRUE(isEmpty(missing));  // must not be freed
  char *asDir = ReadTxt(dir.c_str(), "");
  EXPECT_TRUE(isEmpty(asDir));
  putFile(dir / "setting.txt", "  60 \r\n");
  EXPECT_STREQ(readSmallTxt(dir.c_str(), "setting.txt", 1), "60");
  EXPECT_STREQ(readSmallTxt(dir.c_str(), "setting.txt", 0), "  60 \r\n");
  EXPECT_STREQ(readSmallTxt(dir.c_str(), "missing.txt", 1), "");
}

TEST(Writes, ReplaceContentAndLeaveNoTemporaryFile) {
  TempDir dir;
  ASSERT_EQ(writeTxt(dir.c_str(), "a.txt", "first"), 1);
  ASSERT_EQ(writeTxt(dir.c_str(), "a.txt", "2nd"), 1);
  EXPECT_EQ(getFile(dir / "a.txt"), "2nd");
  ASSERT_EQ(writeTxt(dir.c_str(), "a.txt", ""), 1);
  EXPECT_TRUE(fileExists(dir.c_str(), "a.txt"));
  EXPECT_EQ(fileSize(dir.c_str(), "a.txt"), 0);
  const char bytes[] = {'x', 0, 'y'};
  ASSERT_EQ(writeData(dir.c_str(), "b.bin", bytes, 3), 1);
  EXPECT_EQ(getFile(dir / "b.bin"), std::string(bytes, 3));
  int n = 0;
  listDirFiles(dir.c_str(), &n, nullptr);
  EXPECT_EQ(n, 2);  // no "*.SV.<pid>" left behind
}

// A rewritten file's owner may read and write it; group and others get what
// the creation mask allows, never more (a service's mask keeps its files its
// own).
TEST(Writes, ModeFollowsTheCreationMask) {
  TempDir dir;
  const struct {
    mode_t mask, mode;
  } cases[] = {{002, 0664}, {022, 0644}, {077, 0600}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mask);
    const mode_t old = umask(c.mask);
    const int wrote = writeData(dir.c_str(), "b.bin", "x", 1) + writeTxt(dir.c_str(), "a.txt", "x");
    umask(old);
    ASSERT_EQ(wrote, 2);
    for (const char *name : {"a.txt", "b.bin"}) {
      struct stat st;
      ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode) << name;
      ASSERT_EQ(unlink((dir / name).c_str()), 0);
    }
  }
}

TEST(Writes, ReadersNeverSeeAHalfWrittenFile) {
  TempDir dir;
  const std::string a(3000, 'a'), b(7000, 'b');
  ASSERT_EQ(writeTxt(dir.c_str(), "setting.txt", a.c_str()), 1);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      char *t = ReadTxt(dir.c_str(), "setting.txt");
      if (!(t == a || t == b)) ++bad;
      if (!isEmpty(t)) free(t);
      ++reads;
    }
  });
  int failedWrites = 0;
  for (int i = 0; i < 10000; ++i)
    if (!writeTxt(dir.c_str(), "setting.txt", (i % 2 ? a : b).c_str())) ++failedWrites;
  done = true;
  reader.join();
  EXPECT_EQ(failedWrites, 0);
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
}

// Files may grow to `limit` bytes while it is set: writes past it fail as on
// a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit l = saved_;
    l.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit saved_;
  void (*oldHandler_)(int);
};

TEST(Writes, AFailedWriteKeepsTheOldContent) {
  TempDir dir;
  ASSERT_EQ(writeTxt(dir.c_str(), "displayName.txt", "Clinic A"), 1);
  const std::string big(100, 'z');
  {
    FileSizeLimit full(16);
    EXPECT_EQ(writeTxt(dir.c_str(), "displayName.txt", big.c_str()), 0);
    EXPECT_EQ(writeData(dir.c_str(), "displayName.txt", big.data(), big.size()), 0);
    // No old content and a write that fails: nothing half-written is left.
    EXPECT_EQ(writeTxt(dir.c_str(), "new.txt", big.c_str()), 0);
  }
  EXPECT_EQ(getFile(dir / "displayName.txt"), "Clinic A");
  EXPECT_FALSE(fileExists(dir.c_str(), "new.txt"));
  int n = 0;
  listDirFiles(dir.c_str(), &n, nullptr);
  EXPECT_EQ(n, 1);
}

TEST(Writes, AFailedRenameIsReported) {
  TempDir dir;
  // A non-empty directory in the target's place cannot be replaced.
  ASSERT_EQ(mkdir((dir / "hosts.txt").c_str(), 0755), 0);
  putFile(dir / "hosts.txt/keep", "k");
  EXPECT_EQ(writeTxt(dir.c_str(), "hosts.txt", "a,b"), 0);
  EXPECT_EQ(writeData(dir.c_str(), "hosts.txt", "a,b", 3), 0);
  EXPECT_EQ(getFile(dir / "hosts.txt/keep"), "k");
  int n = 0;
  listDirFiles(dir.c_str(), &n, nullptr);
  EXPECT_EQ(n, 0);  // the temporary file is gone
}

// The process id is no secret: in a directory that another account writes,
// a link planted at the temporary name must not lead the write elsewhere,
// and the target still gets its content under its own name.
TEST(Writes, NeverThroughALinkAtTheTemporaryName) {
  TempDir dir, elsewhere;
  const std::string outside = elsewhere / "root-only.txt";
  const struct {
    const char *what;
    int (*write)(const char *dir, const char *name);
  } cases[] = {
      {"writeTxt", [](const char *d, const char *n) { return writeTxt(d, n, "new content"); }},
      {"writeData", [](const char *d, const char *n) { return writeData(d, n, "new content", 11); }},
      {"writeTxtW", [](const char *d, const char *n) {
         return writeTxtW(platform::utf8ToUtf16(d).c_str(), platform::utf8ToUtf16(n).c_str(), "new content");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    putFile(outside, "kept");
    const std::string temp = rewriteTempPath(dir / "msg.hl7");
    ASSERT_EQ(symlink(outside.c_str(), temp.c_str()), 0);
    EXPECT_EQ(c.write(dir.c_str(), "msg.hl7"), 1);
    EXPECT_EQ(getFile(outside), "kept");
    EXPECT_EQ(getFile(dir / "msg.hl7"), "new content");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "msg.hl7"));
    EXPECT_FALSE(platform::pathExists(temp.c_str()));
    std::filesystem::remove(dir / "msg.hl7");
  }
}

TEST(Appends, LogsFilesAndLines) {
  TempDir dir;
  EXPECT_EQ(appendLogNoSync(dir.c_str(), "log.txt", "ab", 2), 1);
  EXPECT_EQ(appendLogNoSync(dir.c_str(), "log.txt", "cd", 2), 1);
  EXPECT_EQ(getFile(dir / "log.txt"), "abcd");
  putFile(dir / "part.txt", std::string("x\0y", 3));
  EXPECT_EQ(appendFile((dir / "part.txt").c_str(), (dir / "log.txt").c_str()), 0);
  EXPECT_EQ(getFile(dir / "log.txt"), std::string("abcdx\0y", 7));
  EXPECT_EQ(appendFile((dir / "missing").c_str(), (dir / "log.txt").c_str()), 1);
  EXPECT_EQ(writeLine("line", (dir / "lines.txt").c_str()), 1);
  EXPECT_EQ(getFile(dir / "lines.txt"), "line\r\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(writeLine("x", (dir / "gone/lines.txt").c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning:  writeLine failed (directory gone?)\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(appendLogNoSync((dir / "gone").c_str(), "x", "a", 1), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("appendLogNoSync failed"), std::string::npos);
}

TEST(Moves, CopyMoveAndDelete) {
  TempDir dir;
  putFile(dir / "src", "new");
  putFile(dir / "dst", "old content");
  EXPECT_EQ(copyDirFile(dir.c_str(), "src", dir.c_str(), "dst"), 0);
  EXPECT_EQ(getFile(dir / "dst"), "new");
  EXPECT_EQ(copyFile((dir / "missing").c_str(), (dir / "dst").c_str()), 1);
  EXPECT_EQ(getFile(dir / "dst"), "new");

  putFile(dir / "dst", "old");
  EXPECT_EQ(moveDirFile(dir.c_str(), "src", dir.c_str(), "dst"), 0);
  EXPECT_EQ(getFile(dir / "dst"), "new");
  EXPECT_FALSE(fileExists(dir.c_str(), "src"));
  // Nothing to move: the existing target stays.
  EXPECT_EQ(moveFile((dir / "src").c_str(), (dir / "dst").c_str()), 1);
  EXPECT_EQ(getFile(dir / "dst"), "new");
  // A target that a rename cannot replace is cleared, then the move is made.
  ASSERT_EQ(mkdir((dir / "Q").c_str(), 0755), 0);
  putFile(dir / "x.dcm", "dicom");
  EXPECT_EQ(moveFile((dir / "x.dcm").c_str(), (dir / "Q").c_str()), 1);  // a directory is not cleared
  EXPECT_EQ(getFile(dir / "x.dcm"), "dicom");
}

TEST(Moves, DeleteNeverRunsACommand) {
  TempDir dir;
  const char *nasty[] = {"x\";touch PWNED;\".txt", "$(touch PWNED).txt", "`touch PWNED`", "a & touch PWNED"};
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  for (const char *name : nasty) {
    putFile(dir / name, "x");
    EXPECT_EQ(deleteFile(dir.c_str(), name), 0) << name;
    EXPECT_FALSE(fileExists(dir.c_str(), name)) << name;
  }
  EXPECT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_FALSE(fileExists(dir.c_str(), "PWNED"));
  EXPECT_FALSE(fileExists(cwd.c_str(), "PWNED"));
}

TEST(Moves, DeleteResults) {
  TempDir dir;
  EXPECT_EQ(deleteFile(dir.c_str(), "missing"), 1);
  putFile(dir / "ro.txt", "x");
  chmod((dir / "ro.txt").c_str(), 0444);
  EXPECT_EQ(deleteFile(dir.c_str(), "ro.txt"), 0);
  EXPECT_FALSE(fileExists(dir.c_str(), "ro.txt"));
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  EXPECT_EQ(deleteFile(dir.c_str(), "sub"), 1);
  EXPECT_TRUE(fileExists(dir.c_str(), "sub"));
}

TEST(Listings, SortedPlainFiles) {
  TempDir dir;
  for (const char *n : {"b.dcm", "a.dcm", "B.dcm", "0000000012.x.dcm"}) putFile(dir / n, "x");
  ASSERT_EQ(mkdir((dir / "Q1").c_str(), 0755), 0);
  Memory pool(1024);
  int n = 0;
  char **names = listDirFiles(dir.c_str(), &n, &pool);
  ASSERT_EQ(n, 4);
  EXPECT_STREQ(names[0], "0000000012.x.dcm");
  EXPECT_STREQ(names[1], "B.dcm");
  EXPECT_STREQ(names[2], "a.dcm");
  EXPECT_STREQ(names[3], "b.dcm");
  listDirFiles((dir / "missing").c_str(), &n, nullptr);
  EXPECT_EQ(n, 0);
}

TEST(Listings, CountDirEntries) {
  TempDir dir;
  for (const char *n : {"DICOM_1", "dicom_2", "other"}) putFile(dir / n, "x");
  putFile(dir / "DICOM_ro", "x");
  chmod((dir / "DICOM_ro").c_str(), 0444);
  ASSERT_EQ(mkdir((dir / "DICOM_dir").c_str(), 0755), 0);
  EXPECT_EQ(countDirEntries(dir.c_str(), ""), 4);  // the read-only file is skipped
  EXPECT_EQ(countDirEntries(dir.c_str(), "dicom_"), 3);
  EXPECT_EQ(countDirEntries((dir / "missing").c_str(), ""), 0);
}

TEST(Lines, ReadLine) {
  TempDir dir;
  std::string longLine(10000, 'L');
  putFile(dir / "lines", "one\n" + longLine + "\nlast");
  FILE *f = fopen((dir / "lines").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  Memory pool(1024);
  char *buf = nullptr;
  size_t size = 0;
  int status = -1;
  EXPECT_STREQ(readLine(&buf, &size, f, &pool, &status), "one\n");
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(std::string(readLine(&buf, &size, f, &pool, &status)), longLine + "\n");
  EXPECT_EQ(size, 16384u);
  EXPECT_STREQ(readLine(&buf, &size, f, &pool, &status), "last");
  EXPECT_EQ(readLine(&buf, &size, f, &pool, &status), nullptr);
  EXPECT_EQ(status, kReadLineEnd);
  fclose(f);
}

// Every line of the file as readLine returns it; a failure as "<status N>".
static std::vector<std::string> readAllLines(const std::string &path, Memory *pool, size_t *finalSize) {
  std::vector<std::string> out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return {"<cannot open>"};
  char *buf = nullptr;
  size_t size = 0;
  for (int calls = 0; calls < 1000; ++calls) {
    int status = -1;
    char *line = readLine(&buf, &size, f, pool, &status);
    if (line) {
      out.push_back(line);
      continue;
    }
    if (status == kReadLineEnd) break;
    out.push_back("<status " + std::to_string(status) + ">");
    if (status != kReadLineNul) break;  // only a NUL line lets the reader go on
  }
  fclose(f);
  if (finalSize) *finalSize = size;
  return out;
}

TEST(Lines, ReadLineRefusesNulAndGrowsOnlyForWhatItRead) {
  // A line with a NUL is reported and skipped, never glued to the next line
  // nor allowed to grow the buffer: fgets could not tell such a NUL from
  // the end of its text, so every NUL line doubled the buffer (a 65-byte
  // file asked for 4 GiB) and the line after it became part of it.
  const std::string nul = "<status " + std::to_string(kReadLineNul) + ">";
  std::string manyNulLines;
  for (int i = 0; i < 32; ++i) manyNulLines += std::string("\0\n", 2);
  struct Case {
    const char *what;
    std::string content;
    std::vector<std::string> want;
    size_t wantSize;
  } cases[] = {
      {"NUL mid-line", std::string("a=1\nk\0ey=2\nb=3\n", 15), {"a=1\n", nul, "b=3\n"}, 4096},
      {"NUL ends the file", std::string("a=1\n\0", 5), {"a=1\n", nul}, 4096},
      {"NUL lines before a setting", manyNulLines + "x=1", std::vector<std::string>(32, nul), 4096},
      {"line filling the buffer", std::string(4094, 'x') + "\n", {std::string(4094, 'x') + "\n"}, 4096},
      {"line one past the buffer", std::string(4095, 'x') + "\n", {std::string(4095, 'x') + "\n"}, 8192},
      // The bytes after the NUL are not kept, so they grow nothing.
      {"long NUL line", std::string(100000, 'x') + '\0' + std::string(100000, 'y') + "\nz\n", {nul, "z\n"},
       131072},
  };
  cases[2].want.push_back("x=1");
  TempDir dir;
  for (const Case &c : cases) {
    putFile(dir / "lines", c.content);
    Memory pool(1024);
    size_t size = 0;
    EXPECT_EQ(readAllLines(dir / "lines", &pool, &size), c.want) << c.what;
    EXPECT_EQ(size, c.wantSize) << c.what;
  }
}

static size_t failAbove = 0;
static void *mallocUpTo(size_t size) { return size > failAbove ? nullptr : malloc(size); }

TEST(Lines, ReadLineFailsWhenTheLineHasNoRoom) {
  TempDir dir;
  const std::string noMemory = "<status " + std::to_string(kReadLineNoMemory) + ">";
  putFile(dir / "long", "a\n" + std::string(20000, 'x') + "\nb\n");
  // The pool cannot grow the buffer past 8 KiB: an error, not a crash nor
  // a ring block the next ring user would overwrite.
  void *(*saved)(size_t) = poolMalloc;
  failAbove = 10240;
  poolMalloc = mallocUpTo;
  Memory pool(1024);
  std::vector<std::string> got = readAllLines(dir / "long", &pool, nullptr);
  poolMalloc = saved;
  EXPECT_EQ(got, (std::vector<std::string>{"a\n", noMemory}));

  // Without a pool the line lives in the ring and must fit there.
  putFile(dir / "ring", std::string(kScratchRingLimit, 'r') + "\n");
  EXPECT_EQ(readAllLines(dir / "ring", nullptr, nullptr), std::vector<std::string>{noMemory});
  putFile(dir / "ring", std::string(300000, 'r') + "\n");
  EXPECT_EQ(readAllLines(dir / "ring", nullptr, nullptr), std::vector<std::string>{std::string(300000, 'r') + "\n"});
}

TEST(Lines, ReadLineReportsAReadError) {
  TempDir dir;
  // A directory opens as a stream on Linux, and every read of it fails.
  EXPECT_EQ(readAllLines(dir.path(), nullptr, nullptr),
            std::vector<std::string>{"<status " + std::to_string(kReadLineIoError) + ">"});
}

TEST(Processes, IsProcessRunning) {
  EXPECT_EQ(isProcessRunning(getpid(), ""), 1);
  EXPECT_EQ(isProcessRunning(getpid(), "FILES_TEST"), 1);  // without case
  EXPECT_EQ(isProcessRunning(getpid(), "edgehub"), 0);
  EXPECT_EQ(isProcessRunning(0, ""), 0);
}
