// The push of OSTI messages to a partner over SFTP, against a private sshd
// (tests/sftp_partner.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "emr_fixture.h"
#include "sftp_partner.h"

namespace {

constexpr const char *kPassword = SftpPartner::kPassword;

class EmrPush : public EmrTest {
 protected:
  void SetUp() override {
    const std::string missing = SftpPartner::missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    EmrTest::SetUp();
    chmod(tmp.c_str(), 0755);
    const std::string problem = partner.start(tmp.path());
    ASSERT_EQ(problem, "");
    remote = partner.remote();
    hostKey = partner.hostKey();
    useHostKey(hostKey);
    cloudAnswers(studiesAnswer({study()}));
  }

  void TearDown() override {
    if (HasFailure() && fs::exists(partner.log())) printf("sshd log:\n%s", getFile(partner.log()).c_str());
    if (!IsSkipped()) EmrTest::TearDown();
  }

  void useHostKey(const std::string &key) {
    writeSettings("viewerBase=https://viewer.example\nfacility=FAC1\n" + partner.settings(key));
  }

  static StudySpec study() {
    StudySpec s;
    s.id = "4711";
    s.uploaded = "100.5";
    s.permalink = "https://cloud.example/permalinks/ABCDEFG/1.2.840.99.7.pdf";
    return s;
  }

  // The files that arrived, oldest first (each push is a session of its
  // own, so their modification times tell the order).
  std::vector<std::string> remoteWrites() const {
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    for (const auto &e : fs::directory_iterator(remote))
      files.emplace_back(fs::last_write_time(e.path()), e.path().filename().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto &f : files) out.push_back(f.second);
    return out;
  }

  // No file under the directories and no cloud log holds the password.
  void expectPasswordNowhere() {
    for (const std::string &dir : {dataDir, outDir, remote})
      for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
          EXPECT_EQ(getFile(e.path().string()).find(kPassword), std::string::npos) << e.path();
        }
    EXPECT_EQ(getFile(logPath).find(kPassword), std::string::npos);
    EXPECT_EQ(getFile(partner.log()).find(kPassword), std::string::npos);
  }

  SftpPartner partner;
  std::string remote, hostKey;
};

TEST_F(EmrPush, MessageAndAttachmentsArriveInOrderAndLeave) {
  putFile(outDir + "/b2.txt", "second attachment");
  putFile(outDir + "/a1.pdf", "%PDF-first attachment");
  // Not pushed: a name that is no plain word, a link, a temporary rewrite.
  putFile(outDir + "/x y.txt", "blank in the name");
  putFile(tmp / "secret.txt", "outside");
  fs::create_symlink(tmp / "secret.txt", outDir + "/lnk");
  putFile(outDir + "/z.hl7.SV.123", "half written");

  pass(kInterfaceOsti);
  EXPECT_EQ(remoteWrites(), (std::vector<std::string>{"4711.hl7", "a1.pdf", "b2.txt"}));
  EXPECT_EQ(getFile(remote + "/a1.pdf"), "%PDF-first attachment");
  EXPECT_EQ(getFile(remote + "/4711.hl7").compare(0, 4, "MSH|"), 0);
  EXPECT_EQ(outFiles(), (std::vector<std::string>{"lnk", "x y.txt", "z.hl7.SV.123"}));
  EXPECT_FALSE(fs::exists(remote + "/lnk"));
  EXPECT_EQ(timeSince(), "100.500");
  // The default template was written and holds no secret.
  EXPECT_NE(getFile(dataDir + "/PUSH_EMR.txt").find("sshpass -e sftp -oBatchMode=no -b -"), std::string::npos);
  expectPasswordNowhere();
}

TEST_F(EmrPush, UnwritableRemoteDirectoryKeepsTheMessageAndTimeSince) {
  chmod(remote.c_str(), 0555);
  pass(kInterfaceOsti);
  EXPECT_EQ(outFiles(), std::vector<std::string>{"4711.hl7"});
  EXPECT_FALSE(fs::exists(dataDir + "/timeSince.txt"));
  const std::vector<std::string> logs = logTexts();
  const auto failed = std::find_if(logs.begin(), logs.end(), [](const std::string &l) {
    return l.find("OSTI Skyvar:  sftp command failed when attempting to send HL7 message: ") == 0;
  });
  ASSERT_NE(failed, logs.end());
  EXPECT_NE(failed->find("4711.hl7"), std::string::npos);
  expectPasswordNowhere();

  // Writable again: the next pass delivers it.
  chmod(remote.c_str(), 0755);
  pass(kInterfaceOsti);
  EXPECT_TRUE(fs::exists(remote + "/4711.hl7"));
  EXPECT_TRUE(outFiles().empty());
  EXPECT_EQ(timeSince(), "100.500");
}

TEST_F(EmrPush, WrongPinnedHostKeyFailsThePush) {
  useHostKey(partner.otherKey());
  pass(kInterfaceOsti);
  EXPECT_EQ(outFiles(), std::vector<std::string>{"4711.hl7"});
  EXPECT_TRUE(remoteWrites().empty());
  EXPECT_FALSE(fs::exists(dataDir + "/timeSince.txt"));
  // Without a pinned key nothing is trusted either.
  useHostKey("");
  pass(kInterfaceOsti);
  EXPECT_TRUE(remoteWrites().empty());
  expectPasswordNowhere();
}

}  // namespace
