#include "core/datadir.h"
#include "core/files.h"
#include "testutil.h"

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
