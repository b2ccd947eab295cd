#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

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

static void setFlag(void *p) {
  sleepMs(50);
  static_cast<std::atomic<int> *>(p)->store(1);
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
