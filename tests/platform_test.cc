#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/beneath.h"
#include "platform/outputkeeper.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "testutil.h"

using namespace platform;

TEST(Paths, JoinUsesOneSeparator) {
  struct Case {
    const char *dir, *name, *want;
  } cases[] = {
      {"/data/local", "hostName.txt", "/data/local/hostName.txt"},
      {"data", "Q", "data/Q"},                      // a relative directory joins the same way
      {"/data/local/Q/x.dcm", "", "/data/local/Q/x.dcm"},  // empty name: the directory is the path
      {"", "x", "/x"},
  };
  for (const auto &c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(Paths, Utf16RoundTrip) {
  const char *texts[] = {"", "plain.dcm", "Bild_\xC3\xBC_\xE6\x97\xA5\xE6\x9C\xAC.dcm",
                         "emoji_\xF0\x9F\x98\x80.txt"};
  for (const char *t : texts) EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(t).c_str()), t);
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
}

TEST(Paths, MalformedTextBecomesReplacementCharacter) {
  const std::u16string repl(1, u'\xFFFD');
  EXPECT_EQ(utf8ToUtf16("a\xC0\xAF" "b"), u"a" + repl + repl + u"b");  // overlong
  EXPECT_EQ(utf8ToUtf16("\xE6\x97"), repl);                   // cut short by the NUL
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), repl);               // encoded surrogate
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(utf16ToUtf8(lone), "x\xEF\xBF\xBDy");
}

TEST(Paths, RemoveFileRunsNothing) {
  TempDir dir;
  std::string name = dir / "x\";touch PWNED;\".txt";
  putFile(name, "data");
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(removeFile(name.c_str()), 0);
  EXPECT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_FALSE(pathExists(name.c_str()));
  EXPECT_FALSE(pathExists((dir / "PWNED").c_str()));
  EXPECT_EQ(removeFile(name.c_str()), ENOENT);
}

TEST(Paths, RemoveFileLeavesDirectories) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  EXPECT_NE(removeFile((dir / "sub").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // not made "writable" as if it were a file
}

TEST(Paths, WholePlainFileUpToItsLimit) {
  TempDir dir;
  putFile(dir / "four", "abcd");
  putFile(dir / "empty", "");
  ASSERT_EQ(symlink((dir / "four").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: must not wait for one
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  const struct {
    const char *name;
    size_t max;
    bool ok;
    const char *text;
  } cases[] = {
      {"four", 4, true, "abcd"},  {"four", 5, true, "abcd"}, {"four", 3, false, ""},
      {"four", 0, false, ""},     {"empty", 0, true, ""},    {"link", 4, false, ""},
      {"fifo", 4, false, ""},     {"sub", 4, false, ""},     {"missing", 4, false, ""},
      {"four", SIZE_MAX, true, "abcd"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(c.max));
    std::string text = "left over";
    const bool ok = readWholePlainFile(dir / c.name, c.max, &text);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(text, c.text);
    }
  }
  std::string text;
  struct stat st;
  ASSERT_TRUE(readWholePlainFile(dir / "four", 4, &text, &st));
  EXPECT_EQ(st.st_size, 4);
}

static void setFlag(void *p) {
  sleepMs(50);
  static_cast<std::atomic<int> *>(p)->store(1);
}

// Names from outside: opened beneath their root, never through a link at
// any component, never out of the root.
TEST(Beneath, OpensOnlyBelowTheRootWithoutLinks) {
  TempDir dir;
  const std::string root = dir / "root";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
  putFile(root + "/sub/file", "inside");
  putFile(dir / "secret", "outside");
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
  putFile(dir / "elsewhere/file", "outside");
  ASSERT_EQ(symlink((dir / "secret").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink("sub", (root + "/innerlink").c_str()), 0);
  const int rootFd = openDirectory(root.c_str());
  ASSERT_GE(rootFd, 0);
  struct Case {
    const char *relative;
    bool opens;
  } cases[] = {
      {"sub/file", true},        {"./sub//file", true},    {"sub/../sub/file", true},
      {"link", false},           {"dirlink/file", false},  {"innerlink/file", false},  // links, even inside
      {"../secret", false},      {"sub/../../secret", false},
      {"/etc/hostname", false},  {"", false},               {"missing", false},
  };
  for (const Case &c : cases) {
    const int fd = openBeneath(rootFd, c.relative, O_RDONLY);
    EXPECT_EQ(fd >= 0, c.opens) << c.relative;
    // The walk of kernels without openat2 agrees, but refuses every "..".
    const int walked = openBeneathByWalk(rootFd, c.relative, O_RDONLY);
    EXPECT_EQ(walked >= 0, c.opens && !strstr(c.relative, "..")) << c.relative;
    if (walked >= 0) close(walked);
    if (fd >= 0) {
      char text[16] = {};
      EXPECT_EQ(read(fd, text, sizeof text - 1), 6) << c.relative;
      EXPECT_STREQ(text, "inside");
      close(fd);
    }
  }
  close(rootFd);
}

// A directory of the settings: opened as named, refused when any
// component on the way is a link (ELOOP), by openat2 and by the walk of
// older kernels alike.
TEST(Beneath, SettingDirectoryWithoutLinksOnTheWay) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(mkdir((d + "/real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((d + "/real/in").c_str(), 0700), 0);
  putFile(d + "/real/in/mark", "real");
  putFile(d + "/file", "no directory");
  ASSERT_EQ(mkdir((d + "/rootonly").c_str(), 0700), 0);
  ASSERT_EQ(symlink((d + "/rootonly").c_str(), (d + "/last").c_str()), 0);
  ASSERT_EQ(symlink((d + "/real").c_str(), (d + "/middle").c_str()), 0);
  ASSERT_EQ(symlink("real", (d + "/relative").c_str()), 0);
  struct Case {
    std::string path;
    int error;  // 0: opens, and holds "mark" when marked
    bool marked;
  } cases[] = {
      {d + "/real/in", 0, true},
      {d + "//real/./in/", 0, true},
      {d + "/real/../real/in", 0, true},
      {"/", 0, false},
      {d + "/last", ELOOP, false},
      {d + "/middle/in", ELOOP, false},
      {d + "/relative/in", ELOOP, false},
      {d + "/middle/../real/in", ELOOP, false},
      {d + "/file", ENOTDIR, false},
      {d + "/missing", ENOENT, false},
      {"", ENOENT, false},
  };
  for (const Case &c : cases) {
    for (bool walk : {false, true}) {
      SCOPED_TRACE(c.path + (walk ? " (walk)" : ""));
      errno = 0;
      const int fd = walk ? openDirectoryNoLinksByWalk(c.path.c_str()) : openDirectoryNoLinks(c.path.c_str());
      if (c.error) {
        EXPECT_LT(fd, 0);
        EXPECT_EQ(errno, c.error);
      } else {
        ASSERT_GE(fd, 0);
        struct stat st;
        EXPECT_EQ(fstatat(fd, "mark", &st, 0) == 0, c.marked);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        close(fd);
      }
      if (fd >= 0 && c.error) close(fd);
    }
  }
  // A relative name goes from the working directory, with the same rule.
  const std::string here = std::filesystem::current_path();
  std::filesystem::current_path(d);
  for (bool walk : {false, true}) {
    const int real = walk ? openDirectoryNoLinksByWalk("real/in") : openDirectoryNoLinks("real/in");
    EXPECT_GE(real, 0);
    if (real >= 0) close(real);
    errno = 0;
    EXPECT_LT(walk ? openDirectoryNoLinksByWalk("middle/in") : openDirectoryNoLinks("middle/in"), 0);
    EXPECT_EQ(errno, ELOOP);
  }
  std::filesystem::current_path(here);
}

TEST(Beneath, FileWithItsDirectoryNoticesAnExchange) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0700), 0);
  putFile(dir / "a/doc.pdf", "report");
  const int rootFd = openDirectory(dir.c_str());
  ASSERT_GE(rootFd, 0);
  {
    BeneathFile file;
    ASSERT_EQ(openBeneathWithDirectory(rootFd, "a/doc.pdf", O_RDONLY, &file), 0);
    EXPECT_EQ(file.name, "doc.pdf");
    EXPECT_TRUE(file.stillNamed());
    // The directory is exchanged for another after the open: the
    // descriptors still name what was opened, and the name no longer does.
    ASSERT_EQ(rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0700), 0);
    putFile(dir / "a/doc.pdf", "other");
    EXPECT_TRUE(file.stillNamed());  // dirFd is the moved directory
    ASSERT_EQ(unlinkat(file.dirFd, file.name.c_str(), 0), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "b/doc.pdf"));
    EXPECT_TRUE(std::filesystem::exists(dir / "a/doc.pdf"));
    EXPECT_FALSE(file.stillNamed());
  }
  BeneathFile none;
  EXPECT_EQ(openBeneathWithDirectory(rootFd, "a/../../x", O_RDONLY, &none), EXDEV);
  EXPECT_EQ(none.fd, -1);
  close(rootFd);
}

TEST(Beneath, RelativeBelowIsLexical) {
  struct Case {
    const char *root, *path, *want;
  } cases[] = {
      {"/r", "/r/a/b", "a/b"},     {"/r/", "//r//a/./b", "a/b"}, {"/r", "/r", ""},
      {"/r", "/rx/a", ""},         {"/r", "/other/a", ""},       {"/r", "r/a", ""},
      {"/r", "/r/../etc", "../etc"},  // left for the open beneath the root to refuse
      {"/", "/a", "a"},
  };
  for (const Case &c : cases) EXPECT_EQ(relativeBelow(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(Threads, WaitAndClose) {
  std::atomic<int> flag{0};
  ThreadHandle h = startThread(setFlag, &flag, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(waitThread(h, 10000));
  EXPECT_EQ(flag.load(), 1);
  closeThread(h);

  // A handle closed before its thread ends must not disturb the thread.
  std::atomic<int> flag2{0};
  h = startThread(setFlag, &flag2, 0);
  ASSERT_NE(h, nullptr);
  closeThread(h);
  for (int i = 0; i < 200 && !flag2.load(); ++i) sleepMs(10);
  EXPECT_EQ(flag2.load(), 1);
}

static void block(void *p) {
  auto *m = static_cast<PlatformMutex *>(p);
  mutexLock(m);
  mutexUnlock(m);
}

TEST(Threads, WaitTimesOutWhileRunning) {
  PlatformMutex m = PLATFORM_MUTEX_INITIALIZER;
  mutexLock(&m);
  ThreadHandle h = startThread(block, &m, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(waitThread(h, 20));
  mutexUnlock(&m);
  EXPECT_TRUE(waitThread(h, 10000));
  closeThread(h);
}

// Whatever writes to standard error and output (the process, a child that
// inherited them, a process that then dies at once) reaches the files
// within their bound: a full file becomes "<name>.1" and begins anew, the
// newest output kept whole. The last words are one write of more than
// three bounds, which the keeper reads at once (its pipe is empty then).
TEST(OutputKeeper, FilesStayWithinTheirBound) {
  TempDir dir;
  const size_t bound = 4096;
  std::string expectedErr, expectedOut, burst;
  for (int i = 0; burst.size() <= 3 * bound; ++i) burst += "burst " + std::to_string(i) + "\n";
  for (int i = 0; i < 3000; ++i) expectedErr += "own " + std::to_string(i) + "\n";
  for (int i = 0; i < 2000; ++i) expectedErr += "child " + std::to_string(i) + "\n";
  expectedErr += "last words\n" + burst;
  for (int i = 0; i < 1000; ++i) expectedOut += "out " + std::to_string(i) + "\n";
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    if (!keepOutputBounded(dir.c_str(), "err", "out", bound)) _exit(2);
    for (int i = 0; i < 3000; ++i) dprintf(2, "own %d\n", i);
    for (int i = 0; i < 1000; ++i) dprintf(1, "out %d\n", i);
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo \"child $i\" >&2; i=$((i+1)); done",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    dprintf(2, "last words\n");
    for (int i = 0; i < 3000 && getFile(dir / "err").find("last words\n") == std::string::npos; ++i) sleepMs(10);
    if (write(2, burst.data(), burst.size()) != static_cast<ssize_t>(burst.size())) _exit(3);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // The keeper writes on after the writer's end; the limit only guards
  // against a hang.
  auto endsWith = [](const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  const std::string lastLine = burst.substr(burst.rfind('\n', burst.size() - 2) + 1);
  for (int i = 0; i < 3000 && !(endsWith(getFile(dir / "err"), lastLine) &&
                                endsWith(getFile(dir / "out"), "out 999\n"));
       ++i)
    sleepMs(10);
  for (const char *name : {"err", "out"}) {
    SCOPED_TRACE(name);
    const std::string expected = std::string(name) == "err" ? expectedErr : expectedOut;
    const std::string newest = getFile(dir / name), older = getFile(dir / (std::string(name) + ".1"));
    EXPECT_LE(newest.size(), bound);
    EXPECT_LE(older.size(), bound);
    EXPECT_FALSE(older.empty());
    // The newest output, the older part before it, whole.
    EXPECT_TRUE(endsWith(expected, older + newest)) << older << newest;
    struct stat st;
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A link where a file belongs is not followed: the streams stay as they
// were, the link's target untouched.
TEST(OutputKeeper, RefusesALinkInPlaceOfAFile) {
  TempDir dir;
  putFile(dir / "target", "kept\n");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "err").c_str()), 0);
  struct stat before, after;
  ASSERT_EQ(fstat(2, &before), 0);
  EXPECT_FALSE(keepOutputBounded(dir.c_str(), "err", "out", 4096));
  ASSERT_EQ(fstat(2, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(getFile(dir / "target"), "kept\n");
}
