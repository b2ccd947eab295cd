#include "core/base/datadir.h"
#include "core/base/files.h"
#include "testutil.h"

#include <set>

using namespace datadir;

TEST(DataDir, FlagsFollowTheirOwnersRules) {
  TempDir dir;
  putFile(dir / kStrictAnon, "");
  EXPECT_EQ(flagSet(dir.c_str(), kStrictAnon), 0);  // empty does not count
  putFile(dir / kStrictAnon, "yes\r\n");
  EXPECT_EQ(flagSet(dir.c_str(), kStrictAnon), 1);
  EXPECT_STREQ(readSetting(dir.c_str(), kStrictAnon), "yes");

  // The installer's "yes" survives an answer that clears the flag; the
  // service's own "heartbeat" does not.
  EXPECT_EQ(clearHeartbeatFlag(dir.c_str(), kStrictAnon), 0);
  EXPECT_TRUE(fileExists(dir.c_str(), kStrictAnon));
  ASSERT_EQ(setHeartbeatFlag(dir.c_str(), kOptimizePixel), 1);
  EXPECT_EQ(getFile(dir / kOptimizePixel), "heartbeat");
  EXPECT_EQ(clearHeartbeatFlag(dir.c_str(), kOptimizePixel), 1);
  EXPECT_FALSE(fileExists(dir.c_str(), kOptimizePixel));
  EXPECT_EQ(clearHeartbeatFlag(dir.c_str(), kOptimizePixel), 1);  // already clear
}

TEST(DataDir, WorkingNames) {
  EXPECT_EQ(workingName(kWorkerBatch, 3), "PCMD_B.3.cmd");
  EXPECT_EQ(workingName(kWorkerRetryOutput, 0), "PCMD_BB.0.OUT");
  EXPECT_EQ(workingName(kWorkerQueueDir, 12), "Q12");
  EXPECT_EQ(workingName(kTranscodeBatch, 1), "PCMD.1.cmd");
}

// The transcoder's work files by name: what a killed transcode leaves must
// never be taken for a received image, and nothing else may be taken for
// its work.
TEST(DataDir, TranscodeWorkFilesAndTheirOwners) {
  TempDir dir;
  putFile(dir / "in.dcm", "image");
  const struct {
    const char *name;
    long owner;
  } cases[] = {
      {"in.dcm.4711.TMP", 4711},       {"TMP.4711.jpg", 4711},          {"TMP.4711.mp4", 4711},
      {"TMP.4711.jpg.raw.dcm", 4711},  {"TMP.4711.mp4.dcm", 4711},
      {"gone.dcm.4711.TMP", 0},        // no input beside it: somebody's own file
      {"in.dcm.47a1.TMP", 0},          {"in.dcm..TMP", 0},              {"in.dcm.0471.TMP", 0},
      {"in.dcm.4711.tmp", 0},          {"TMP.4711.png", 0},             {"TMP.4711.jpgx", 0},
      {"TMP..jpg", 0},                 {"TMP.x.jpg", 0},                {"XTMP.4711.jpg", 0},
      {"in.dcm", 0},                   {".4711.TMP", 0},                {"TMP.1234567890.jpg", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(transcodeWorkOwner(dir.c_str(), c.name), c.owner) << c.name;

  // Of an ended process they go; of a running one, and whatever is no
  // work file, stay.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string ended = std::to_string(child), running = std::to_string(getpid());
  for (const std::string &name : {"in.dcm." + ended + ".TMP", "TMP." + ended + ".jpg", "TMP." + ended + ".mp4.dcm",
                                  "in.dcm." + running + ".TMP", "TMP." + running + ".jpg", std::string("other.dcm")})
    putFile(dir / name, "x");
  std::filesystem::create_directory(dir / ("TMP." + ended + ".mp4"));
  EXPECT_EQ(removeAbandonedTranscodeWork(dir.c_str()), 3);
  std::set<std::string> left;
  for (const auto &e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"in.dcm", "in.dcm." + running + ".TMP", "TMP." + running + ".jpg",
                                         "other.dcm", "TMP." + ended + ".mp4"}));
}
