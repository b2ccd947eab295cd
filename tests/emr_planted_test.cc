// The HL7 directories belong to the EMR system's account (here nobody,
// 65534), which may put anything in them at any moment. The real edgehub
// against the local cloud receiver, a file that only root may read, and
// that account planting a link at the name the service rewrites a message
// through, or exchanging a message for a link to the file or for a pipe at
// the very moment the service (or the program it runs) opens it: the
// service is held inside that open while the exchange is made
// (tests/open_trap.h), so the race is won every time. Nothing of the file
// may reach the cloud, an HL7 message or the SFTP partner, the file stays
// as it was, and no pipe holds up the pass.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "edgehub_run_fixture.h"
#include "emr_fixture.h"
#include "open_trap.h"
#include "sftp_partner.h"

namespace {

constexpr uid_t kEmrAccount = 65534;
// The root-only file: an order message, so that a service that read it
// would log it and send it on as a worklist request.
const std::string kRootOnly =
    "MSH|^~\\&|ROOT|ONLY|||20240105||SIU^S12|1|P|2.3\rPID|1|ROOTONLY-7f3a91|||Secret^Root\r";
constexpr const char kRootOnlyMark[] = "ROOTONLY-7f3a91";

std::string order(const std::string &patient) {
  return "MSH|^~\\&|EMR|CLINIC|||20240105||SIU^S12|77|P|2.3\rPID|1|" + patient + "|||" + patient + "^Jane\r";
}

class EmrPlanted : public EdgehubCloudTest {
 protected:
  void SetUp() override {
    if (!TrappedRun::available()) GTEST_SKIP() << "needs root on x86-64: the service runs under a seccomp trap";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    EdgehubCloudTest::SetUp();
    chmod(tmp.c_str(), 0755);  // the EMR account reaches its directories
    inDir = tmp / "in";
    outDir = tmp / "out";
    rootOnly = tmp / "root-only.txt";
    putFile(rootOnly, kRootOnly);
    chmod(rootOnly.c_str(), 0600);
  }

  // A fresh data directory and empty HL7 directories of the EMR account.
  void freshDirectories() {
    freshCase();
    // An activation checked long ago: no account check before requests.
    setFileAge(dataDir + "/" + datadir::kDisplayName, 3600);
    for (const std::string &dir : {inDir, outDir}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      ASSERT_EQ(chown(dir.c_str(), kEmrAccount, kEmrAccount), 0);
    }
  }

  std::string script(const std::string &rest) const {
    return "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer optimize=D\n"
           "failure answer OK\nLOG answer ok\n" + rest;
  }

  // edgehub of the type on the HL7 directories -H, held before its start.
  std::unique_ptr<TrappedRun> hub(const std::string &type, const std::string &hl7Dirs) {
    return std::make_unique<TrappedRun>(
        std::vector<std::string>{std::string(EDGE_PROCESS_DIR) + "/edgehub", "--forked-child", "-d", dataDir, "-s",
                                 "3", "-A", type, "-H", hl7Dirs, "-p", std::to_string(freePort()), "-v"},
        tmp / "hub.err");
  }
  std::string hubErr() const { return "edgehub:\n" + getFile(tmp / "hub.err"); }

  // Runs a shell command as the EMR system's account; whether it succeeded.
  static bool asEmrAccount(const std::string &command) {
    return sh("setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c " + shellWord(command)) == 0;
  }
  // The command that puts a link to the root-only file (or a pipe) in the
  // place of dir/name in one rename, as that account can.
  std::string exchangeForLink(const std::string &dir, const std::string &name) const {
    return "ln -s " + shellWord(rootOnly) + " " + shellWord(dir + "/.x") + " && mv -T " + shellWord(dir + "/.x") +
           " " + shellWord(dir + "/" + name);
  }
  static std::string exchangeForPipe(const std::string &dir, const std::string &name) {
    return "mkfifo " + shellWord(dir + "/.x") + " && mv -T " + shellWord(dir + "/.x") + " " + shellWord(dir + "/" + name);
  }

  // A message the EMR system drops: written under a hidden name and renamed.
  void drop(const std::string &name, const std::string &content) {
    const std::string hidden = inDir + "/." + name;
    putFile(hidden, content);
    ASSERT_EQ(chown(hidden.c_str(), kEmrAccount, kEmrAccount), 0);
    fs::rename(hidden, inDir + "/" + name);
  }

  // The root-only file is as it was, and nothing of it reached the cloud
  // (any line, the LOG lines among them) or a file in the directories.
  void expectRootOnlyFileKept(const std::vector<std::string> &more = {}) {
    struct stat st;
    ASSERT_EQ(lstat(rootOnly.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(getFile(rootOnly), kRootOnly);
    for (const std::string &line : lines()) EXPECT_EQ(line.find(kRootOnlyMark), std::string::npos) << line;
    std::vector<std::string> dirs = {inDir, outDir, dataDir};
    dirs.insert(dirs.end(), more.begin(), more.end());
    for (const std::string &dir : dirs)
      for (const auto &e : fs::recursive_directory_iterator(dir))
        if (fs::is_regular_file(e.symlink_status())) {
          EXPECT_EQ(getFile(e.path()).find(kRootOnlyMark), std::string::npos) << e.path();
        }
  }

  // The worklist requests that arrived for a patient.
  size_t worklists(const std::string &patient) const {
    size_t n = 0;
    for (const std::string &l : lines())
      n += l.compare(0, 4, "API/") == 0 && l.find("worklist_data") != std::string::npos &&
           l.find("\"patient_id\":\"" + patient + "\"") != std::string::npos;
    return n;
  }

  std::string inDir, outDir, rootOnly;
};

// A message is written through "<name>.SV.<the service's pid>" in the
// output directory: a link the EMR account planted there, before the
// service runs or just as the service creates that name, is never written
// through, and the message still appears under its own name.
TEST_F(EmrPlanted, MessageNeverWrittenThroughALinkAtItsRewriteName) {
  StudySpec study;
  study.id = "ST4711";
  study.uploaded = std::to_string(time(nullptr) - 60) + ".5";
  for (bool atTheOpen : {false, true}) {
    SCOPED_TRACE(atTheOpen ? "planted as the service creates the name" : "planted before the service runs");
    freshDirectories();
    startReceiver(script("STUDIES data " + scriptText(studiesAnswer({study})) + "\n"));
    auto run = hub("Allscripts", outDir);
    ASSERT_GT(run->pid(), 0);
    const std::string temp = "ST4711.hl7.SV." + std::to_string(run->pid());
    const std::string plant = "ln -s " + shellWord(rootOnly) + " " + shellWord(outDir + "/" + temp);
    if (atTheOpen) {
      run->trap(temp, false, [&] { EXPECT_TRUE(asEmrAccount(plant)); });
    } else {
      ASSERT_TRUE(asEmrAccount(plant));
    }
    run->start();
    // timeSince.txt moves once the message is written.
    ASSERT_TRUE(waitFor(60000, [&] { return fs::exists(dataDir + "/timeSince.txt"); })) << hubErr();
    EXPECT_EQ(run->sprung(temp), atTheOpen);
    const std::string message = outDir + "/ST4711.hl7";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(message)));
    EXPECT_EQ(getFile(message).compare(0, 4, "MSH|"), 0) << getFile(message);
    expectRootOnlyFileKept();
  }
}

// A message of the input directory exchanged, just as the service opens
// it, for a link to the root-only file or for a pipe: nothing of the file
// reaches the cloud, the pipe holds nothing up, the message after it is
// still read and sent, and what stands at the name is left alone.
TEST_F(EmrPlanted, InputExchangedAsItIsOpened) {
  const struct {
    const char *what;
    bool pipe;
  } cases[] = {{"a link to the root-only file", false}, {"a pipe", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    freshDirectories();
    drop("a.hl7", order("ALPHA"));
    drop("b.hl7", order("BRAVO"));
    drop("c.hl7", order("CHARLIE"));
    startReceiver(script("STUDIES data {\"Studies\":[]}\nAPI answer success\n"));
    auto run = hub("Centricity", outDir + "|" + inDir);
    const std::string exchange = c.pipe ? exchangeForPipe(inDir, "b.hl7") : exchangeForLink(inDir, "b.hl7");
    run->trap("b.hl7", false, [&] { EXPECT_TRUE(asEmrAccount(exchange)); });
    run->start();
    ASSERT_TRUE(waitFor(60000, [&] { return worklists("ALPHA") == 1 && worklists("CHARLIE") == 1; })) << hubErr();
    ASSERT_TRUE(waitFor(10000, [&] { return !fs::exists(inDir + "/c.hl7"); })) << hubErr();
    EXPECT_TRUE(run->sprung("b.hl7"));
    EXPECT_EQ(worklists("BRAVO"), 0u);
    const fs::file_status left = fs::symlink_status(inDir + "/b.hl7");
    EXPECT_EQ(left.type(), c.pipe ? fs::file_type::fifo : fs::file_type::symlink);
    expectRootOnlyFileKept();
  }
}

// Messages with a second name, as an EMR program that writes by linking
// (ln, cp -l) leaves them: its own file in its outbox, linked into the
// input directory. Each is read, sent and removed from the input directory
// like any other; the outbox keeps its name.
TEST_F(EmrPlanted, MessageWithASecondNameIsHandledAsAnyOther) {
  freshDirectories();
  const std::string outbox = tmp / "outbox";
  fs::remove_all(outbox);
  fs::create_directories(outbox);
  ASSERT_EQ(chown(outbox.c_str(), kEmrAccount, kEmrAccount), 0);
  drop("a.hl7", order("ALPHA"));
  putFile(outbox + "/h.hl7", order("HOTEL"));
  ASSERT_EQ(chown((outbox + "/h.hl7").c_str(), kEmrAccount, kEmrAccount), 0);
  ASSERT_TRUE(asEmrAccount("ln " + shellWord(outbox + "/h.hl7") + " " + shellWord(inDir + "/h.hl7")));
  startReceiver(script("STUDIES data {\"Studies\":[]}\nAPI answer success\n"));
  auto run = hub("Centricity", outDir + "|" + inDir);
  run->start();
  ASSERT_TRUE(waitFor(60000, [&] { return worklists("ALPHA") == 1 && worklists("HOTEL") == 1; })) << hubErr();
  ASSERT_TRUE(waitFor(10000, [&] { return !fs::exists(inDir + "/h.hl7") && !fs::exists(inDir + "/a.hl7"); }))
      << hubErr();
  EXPECT_EQ(getFile(outbox + "/h.hl7"), order("HOTEL"));
  expectRootOnlyFileKept();
}

// The OSTI push: the message exchanged for a link to the root-only file
// just as the push program opens it to send it. The partner gets the
// message the service wrote and checked, nothing of the root-only file,
// and the link is left where it is.
TEST_F(EmrPlanted, PushSendsTheMessageItChecked) {
  const std::string missing = SftpPartner::missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  SftpPartner partner;
  ASSERT_EQ(partner.start(tmp / "partner"), "");
  freshDirectories();
  const std::string settings = dataDir + "/" + kEmrSettingsFile;
  putFile(settings, "viewerBase=https://viewer.example\nfacility=FAC1\n" + partner.settings(partner.hostKey()));
  chmod(settings.c_str(), 0600);
  StudySpec study;
  study.id = "4711";
  study.uploaded = std::to_string(time(nullptr) - 60) + ".5";
  startReceiver(script("STUDIES data " + scriptText(studiesAnswer({study})) + "\n"));
  auto run = hub("OSTI", outDir);
  // Only the push program's open counts: the service's own comes first.
  run->trap("4711.hl7", true, [&] { EXPECT_TRUE(asEmrAccount(exchangeForLink(outDir, "4711.hl7"))); });
  run->start();
  // timeSince.txt moves once the message is pushed.
  ASSERT_TRUE(waitFor(90000, [&] { return fs::exists(dataDir + "/timeSince.txt"); }))
      << hubErr() << "sshd:\n" << getFile(partner.log());
  EXPECT_TRUE(run->sprung("4711.hl7"));
  const std::string sent = getFile(partner.remote() + "/4711.hl7");
  EXPECT_EQ(sent.compare(0, 4, "MSH|"), 0) << sent;
  EXPECT_NE(sent.find("ORU^R01"), std::string::npos) << sent;
  EXPECT_TRUE(fs::is_symlink(outDir + "/4711.hl7"));
  expectRootOnlyFileKept({partner.remote()});
}

}  // namespace
