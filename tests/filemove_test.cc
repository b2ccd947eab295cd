// The file move between file systems and the test of room to write, on
// small file systems of the test's own (tmpfs in a private mount namespace).
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <utime.h>

#include "core/base/files.h"
#include "platform/filemove.h"
#include "platform/room.h"
#include "small_fs.h"

namespace {

// Collects the bare entry names of one directory into a sorted set, so a check can compare them
// with an exact expected set such as empty or {"x.dcm"}.
std::set<std::string> namesIn(const std::string &dir) {
  std::set<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Two file systems: the source a, the target b.
class FileMove : public ::testing::Test {
 protected:
  // Only the first mount may skip the test, using the reason mount returns; a non-empty string
  // means it failed. Once a mounted, b must mount too, or the fixture fails.
  void SetUp() override {
    const std::string why = a.mount(tmp / "a", 4);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(b.mount(tmp / "b", 4), "");
  }
  std::string from(const std::string &name) const { return a.dir() + "/" + name; }
  std::string to(const std::string &name) const { return b.dir() + "/" + name; }

  TempDir tmp;
  SmallFs a, b;
};

// Each case starts from a fresh source and checks the move's all-or-nothing result: either the
// bytes, mode and time arrive whole at b and the source is gone, or the source is untouched.
TEST_F(FileMove, AcrossFileSystemsTheWholeFileMovesOrNothing) {
  enum Condition { kNone, kTargetTaken, kTargetFull, kTargetReadOnly, kSourceReadOnly, kSourceIsALink };
  struct Case {
    const char *what;
    Condition condition;
    bool replace;
    int err;     // of the move
    bool moved;  // the file is at the target and gone from the source
  };
  const Case cases[] = {
      {"a free name", kNone, false, 0, true},
      {"a free name, replacing", kNone, true, 0, true},
      {"a taken name", kTargetTaken, false, EEXIST, false},
      {"a taken name, replacing", kTargetTaken, true, 0, true},
      {"a full target", kTargetFull, false, ENOSPC, false},
      {"a read-only target", kTargetReadOnly, false, EROFS, false},
      {"a source that cannot be removed", kSourceReadOnly, false, EROFS, false},
      {"a link", kSourceIsALink, false, EXDEV, false},
  };
  const std::string bytes(300000, 'x');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the source left by the previous case, so that putFile writes a new file even after a
    // case that failed to move it.
    std::filesystem::remove(from("x.dcm"));
    putFile(from("x.dcm"), bytes);
    // An uncommon mode and an old time are set so that the checks after a move can show both
    // travelled with the content and were not set fresh.
    chmod(from("x.dcm").c_str(), 0640);
    struct utimbuf old = {1000000000, 1000000000};
    utime(from("x.dcm").c_str(), &old);
    std::filesystem::remove(from("link.dcm"));
    // In the link case the source is this symlink, and moveFileAt is expected to refuse it with
    // EXDEV and leave the link in place.
    symlink(from("x.dcm").c_str(), from("link.dcm").c_str());
    const std::string source = c.condition == kSourceIsALink ? from("link.dcm") : from("x.dcm");
    if (c.condition == kTargetTaken) putFile(to("x.dcm"), "earlier");
    if (c.condition == kTargetFull) b.fill();
    if (c.condition == kTargetReadOnly) {
      ASSERT_TRUE(b.writable(false));
    }
    if (c.condition == kSourceReadOnly) {
      ASSERT_TRUE(a.writable(false));
    }

    // moveFileAt reports an errno value itself, 0 on success, and replace decides whether an
    // existing target may be overwritten.
    EXPECT_EQ(platform::moveFileAt(AT_FDCWD, source.c_str(), AT_FDCWD, to("x.dcm").c_str(), c.replace), c.err);

    // Writability is restored and b's fill is undone before any check. That gives the next case
    // room and lets the cleanup below delete files. The checks still expect x.dcm in b, so empty
    // must keep it.
    ASSERT_TRUE(a.writable(true));
    ASSERT_TRUE(b.writable(true));
    b.empty();
    EXPECT_EQ(std::filesystem::exists(source), !c.moved);
    if (c.moved) {
      EXPECT_TRUE(getFile(to("x.dcm")) == bytes);
      struct stat st;
      ASSERT_EQ(stat(to("x.dcm").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_mtime, 1000000000) << "the modification time stays the file's";
    } else {
      EXPECT_TRUE(getFile(source) == bytes);
      // getFile of a missing file gives "", so a failed move to a free name must leave no target
      // at all.
      EXPECT_EQ(getFile(to("x.dcm")), c.condition == kTargetTaken ? "earlier" : "");
    }
    // Nothing half-copied is left behind.
    const std::set<std::string> left = namesIn(b.dir());
    // Any other name in b would be a temporary copy that a failed or finished move did not remove.
    EXPECT_TRUE(left.empty() || left == std::set<std::string>{"x.dcm"}) << left.size() << " names in the target";
    std::filesystem::remove(to("x.dcm"));
  }
}

// The file layer's moves are the platform's: across file systems too.
TEST_F(FileMove, TheFileLayerMovesAcrossFileSystems) {
  putFile(from("one"), "1");
  putFile(from("two"), "2");
  putFile(to("two"), "earlier");
  EXPECT_EQ(moveFileNoReplace(from("one").c_str(), to("one").c_str()), 0);
  EXPECT_EQ(moveFile(from("two").c_str(), to("two").c_str()), 0);
  EXPECT_EQ(getFile(to("one")), "1");
  EXPECT_EQ(getFile(to("two")), "2");
  EXPECT_TRUE(namesIn(a.dir()).empty());
}

TEST(MoveTemporary, Names) {
  const struct {
    const char *name;
    bool temporary;
  } cases[] = {
      {".incoming.4711.0.x.dcm", true}, {".incoming.1.22.", true}, {".incoming.4711.x.dcm", false},
      {".incoming.x", false},           {"incoming.1.2.x", false}, {"x.dcm", false},
  };
  // The cases accept ".incoming." followed by two dot-separated numbers and any rest, even an
  // empty one. One number, no leading dot or a plain name is not a temporary.
  for (const auto &c : cases) EXPECT_EQ(platform::isMoveTemporary(c.name), c.temporary) << c.name;
}

// The test of room to write sees what a program writing there would meet.
TEST(Room, FullReadOnlyOrShortFileSystems) {
  TempDir tmp;
  SmallFs small;
  // nr_inodes=64 caps the files this system can hold, so the loop below runs out of inodes long
  // before its 200 tries.
  const std::string why = small.mount(tmp / "s", 8, "nr_inodes=64");
  if (!why.empty()) GTEST_SKIP() << why;
  const char *dir = small.dir().c_str();
  // On a system mounted with 8, asking for 7 MiB passes and 9 MiB is refused.
  EXPECT_EQ(platform::roomToWrite(dir, 0), 0);
  EXPECT_EQ(platform::roomToWrite(dir, 7ULL << 20), 0);
  EXPECT_EQ(platform::roomToWrite(dir, 9ULL << 20), ENOSPC) << "more asked for than there is";

  small.fill(3ULL << 20);
  EXPECT_EQ(platform::roomToWrite(dir, 2ULL << 20), 0);
  EXPECT_EQ(platform::roomToWrite(dir, 4ULL << 20), ENOSPC);
  small.empty();
  // Here roomToWrite refuses even a zero-byte request while testWrite's real write succeeds, so
  // roomToWrite requires a floor of free space that a plain write does not.
  small.fill(512 << 10);
  EXPECT_EQ(platform::roomToWrite(dir, 0), ENOSPC) << "less free than the floor";
  EXPECT_EQ(platform::testWrite(dir), 0) << "the write alone goes through";
  small.empty();
  small.fill();
  EXPECT_EQ(platform::roomToWrite(dir, 0), ENOSPC) << "full";
  EXPECT_EQ(platform::testWrite(dir), ENOSPC) << "full";
  small.empty();

  // Out of inodes.
  std::vector<std::string> files;
  // Creates empty files until open fails. Those files use up inodes, not blocks.
  for (int i = 0; i < 200; ++i) {
    const std::string path = small.dir() + "/i" + std::to_string(i);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) break;
    close(fd);
    files.push_back(path);
  }
  EXPECT_EQ(platform::roomToWrite(dir, 0), ENOSPC) << "no inodes";
  EXPECT_EQ(platform::testWrite(dir), ENOSPC) << "no inodes";
  for (const std::string &f : files) unlink(f.c_str());

  ASSERT_TRUE(small.writable(false));
  EXPECT_EQ(platform::roomToWrite(dir, 0), EROFS);
  EXPECT_EQ(platform::testWrite(dir), EROFS);
  ASSERT_TRUE(small.writable(true));
  EXPECT_EQ(platform::roomToWrite(dir, 0), 0);
  // Both roomToWrite and testWrite must remove whatever they created to probe the directory.
  EXPECT_TRUE(namesIn(dir).empty()) << "the test leaves nothing behind";
}

}  // namespace
