// The road when a process dies: edgehub killed during scrubs, during
// uploads and while idle; pixscrub killed during scrubs; the DICOM receiver
// killed between a reception and its delivery. Each is started again, and
// every image still reaches the cloud exactly once (counted in the
// receiver's log, which shows a second store of a name that the store
// directory would hide), de-identified, with nothing left behind on the PC.
// Every wait is bounded.
#include <dirent.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <thread>

#include "road_fixture.h"

namespace {

constexpr const char *kPatientName = "Doe^Jane", *kPatientId = "PID1234567";

class RoadKill : public Road {
 protected:
  // The receiver confirms every upload after a pause: a window for a kill
  // in the middle of an upload.
  void startCloud() { startReceiver(script("* delay 400 store " + store + "\n")); }

  std::unique_ptr<Child> startHub(int workers) {
    const std::string bin = EDGE_PROCESS_DIR;
    auto hub = std::make_unique<Child>(
        std::vector<std::string>{bin + "/edgehub", "--forked-child", "-d", dataDir, "-R", "127.0.0.1", "-V", exportDir,
                                 "-N", "1-" + std::to_string(workers), "-s", "3", "-v"},
        tmp / ("hub." + std::to_string(++hubRuns) + ".err"));
    EXPECT_GT(hub->pid, 0);
    return hub;
  }

  std::unique_ptr<Child> startScp(const std::string &program) {
    auto scp = std::make_unique<Child>(std::vector<std::string>{program, "-od", dataDir, "--data-dir", dataDir,
                                                                "--export-dir-only", queueDir, "-qq",
                                                                std::to_string(scpPort)},
                                       tmp / ("scp." + std::to_string(++scpRuns) + ".err"));
    EXPECT_GT(scp->pid, 0);
    // Listening once a connection is taken.
    waitFor(10000, [&] { return sh("echoscu -q 127.0.0.1 " + std::to_string(scpPort) + " 2>/dev/null") == 0; });
    return scp;
  }

  // Kills only the process itself (not its group): what it started must end
  // by itself.
  static void killHard(std::unique_ptr<Child> &child) {
    kill(child->pid, SIGKILL);
    waitpid(child->pid, nullptr, 0);
    child->pid = -1;
    child.reset();
  }

  static bool ended(const Child &child) {
    int status = 0;
    return waitpid(child.pid, &status, WNOHANG) == child.pid;
  }

  // The pixscrub processes of this test (their command lines name its
  // directory), by process id, with their command lines.
  std::map<pid_t, std::string> scrubs() const {
    std::map<pid_t, std::string> out;
    const std::string exe = std::string(EDGE_PROCESS_DIR) + "/pixscrub";
    DIR *proc = opendir("/proc");
    if (!proc) return out;
    while (struct dirent *e = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
      if (pid <= 0) continue;
      char link[4096];
      const std::string base = std::string("/proc/") + e->d_name;
      const ssize_t n = readlink((base + "/exe").c_str(), link, sizeof link - 1);
      if (n <= 0 || std::string(link, static_cast<size_t>(n)) != exe) continue;
      std::string cmdline = getFile(base + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(tmp.path()) != std::string::npos) out[pid] = cmdline;
    }
    closedir(proc);
    return out;
  }

  std::vector<std::string> makeImages(int count, const std::string &series) {
    const std::string in = tmp / ("in." + series);
    fs::create_directories(in);
    std::vector<std::string> paths;
    for (int i = 1; i <= count; ++i) {
      const std::string uid = "1.2.826.0.1.3680043.2.1143.79." + series + "." + std::to_string(i);
      const std::string path = in + "/img" + std::to_string(i) + ".dcm";
      EXPECT_TRUE(makeCine(path, uid));
      paths.push_back(path);
      sentUids.insert(uid);
    }
    return paths;
  }

  bool send(const std::vector<std::string> &paths) {
    std::string files;
    for (const std::string &p : paths) files += " " + q(p);
    return sh("dcmsend -q 127.0.0.1 " + std::to_string(scpPort) + files + " 2>/dev/null") == 0;
  }

  // Uploads whose header arrived and that are not stored yet.
  size_t uploadsInFlight() const {
    size_t headers = 0;
    for (const RecvEvent &e : events()) headers += e.event == "line" && e.text.find("|Export|") != std::string::npos;
    return headers > storedEvents() ? headers - storedEvents() : 0;
  }

  // Waits until every sent image is stored and nothing is left on the PC,
  // waits one more export pause (a second upload would show then), and
  // checks that each arrived once, de-identified.
  void expectEachImageOnceDeidentified(int workers) {
    const size_t images = sentUids.size();
    const bool arrived = waitFor(150000, [&] {
      return storedFiles().size() >= images && leftOnPc(workers).empty() && tree(dataDir + "/scp.incoming").empty();
    });
    std::string leftText;
    for (const std::string &p : leftOnPc(workers)) leftText += p + "\n";
    for (const std::string &p : tree(dataDir + "/scp.incoming")) leftText += "scp.incoming/" + p + "\n";
    ASSERT_TRUE(arrived) << "stored " << storedFiles().size() << " of " << images << "; left on the PC:\n"
                         << leftText << hubArgsError();
    platform::sleepMs(11000);
    EXPECT_EQ(storedEvents(), images) << "an image was uploaded more than once";
    std::set<std::string> uids;
    for (const std::string &path : storedFiles()) {
      SCOPED_TRACE(path);
      uids.insert(attribute(path, "SOPInstanceUID"));
      const std::string dump = dumpOf(path);
      EXPECT_EQ(dump.find(kPatientName), std::string::npos);
      EXPECT_EQ(dump.find(kPatientId), std::string::npos);
      EXPECT_EQ(firstWrongSample(path), "");
    }
    EXPECT_EQ(uids, sentUids);
    EXPECT_TRUE(leftOnPc(workers).empty());
    EXPECT_TRUE(scrubs().empty());
  }

  std::set<std::string> sentUids;
  int scpPort = 0, hubRuns = 0, scpRuns = 0;
};

// Killed four times, at different points, and started again each time.
TEST_F(RoadKill, EdgehubKilledAnywhereLosesNothingAndSendsNothingTwice) {
  constexpr int kWorkers = 3;
  startCloud();
  scpPort = freePort();
  auto scp = startScp(std::string(EDGE_PROCESS_DIR) + "/storescp");
  auto hub = startHub(kWorkers);
  ASSERT_TRUE(send(makeImages(12, "1"))) << getFile(tmp / "scp.1.err");

  // During scrubs, twice: the scrubs end with the service.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(waitFor(60000, [&] { return !scrubs().empty(); })) << "no scrub ran " << hubArgsError();
    killHard(hub);
    EXPECT_TRUE(waitFor(3000, [&] { return scrubs().empty(); })) << "a scrub outlived the service";
    if (round == 0) {
      ASSERT_TRUE(send(makeImages(6, "2")));
    }
    hub = startHub(kWorkers);
  }

  // During an upload.
  ASSERT_TRUE(waitFor(90000, [&] { return uploadsInFlight() > 0; })) << "no upload began " << hubArgsError();
  killHard(hub);
  hub = startHub(kWorkers);

  // While idle, once everything arrived.
  ASSERT_TRUE(waitFor(150000, [&] { return storedFiles().size() >= sentUids.size() && leftOnPc(kWorkers).empty(); }))
      << hubArgsError();
  killHard(hub);
  hub = startHub(kWorkers);
  expectEachImageOnceDeidentified(kWorkers);
}

// Every image's first scrub killed in its middle (once its run directory
// exists): each image is kept and scrubbed again. One image whose scrub is
// killed every time is dropped by the failure rule after its third attempt,
// with the failure reported.
TEST_F(RoadKill, PixscrubKilledDuringScrubsRetriesEachImageOnce) {
  constexpr int kWorkers = 2;
  const std::string doomedUid = "1.2.826.0.1.3680043.2.1143.79.9.1";
  const std::string marks = tmp / "marks";
  fs::create_directories(marks);
  // A process directory whose pixscrub runs the real one and kills it.
  const std::string hubBin = tmp / "hubbin";
  fs::create_directories(hubBin);
  for (const char *tool : {"edgehub", "dcmdump", "dump2dcm", "gdcmconv"})
    fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/" + tool, hubBin + "/" + tool);
  putFile(hubBin + "/pixscrub",
          "#!/bin/sh\n"
          "input=; for a; do case \"$a\" in *.T) input=$a;; esac; done\n"
          "name=${input##*/}\n"
          "doomed=; grep -qF " + q(doomedUid) + " \"$input\" && doomed=DOOMED\n"
          "[ -z \"$doomed\" ] && [ -e " + q(marks) + "/\"$name\" ] && exec " +
              q(std::string(EDGE_PROCESS_DIR) + "/pixscrub") + " \"$@\"\n"
          ": > " + q(marks) + "/\"$name\"\n" +
          q(std::string(EDGE_PROCESS_DIR) + "/pixscrub") + " \"$@\" & pid=$!\n"
          // As long as the scrubber lives, however slowly it starts on a
          // busy machine (a sanitizer build, say).
          "while :; do\n"
          "  for d in \"${input%/*}\"/.pixscrub.$pid.*; do\n"
          "    if [ -d \"$d\" ]; then kill -9 $pid; echo \"$doomed$name\" >> " + q(marks) + "/kills; wait $pid; exit $?; fi\n"
          "  done\n"
          "  case \"$(sed -n 's/^State:[[:space:]]*//p' /proc/$pid/status 2>/dev/null)\" in Z*|'') break;; esac\n"
          "  sleep 0.005\n"
          "done\n"
          "wait $pid\n");
  fs::permissions(hubBin + "/pixscrub", fs::perms::owner_all);
  auto killsOf = [&](bool doomed) {
    std::istringstream in(getFile(marks + "/kills"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += (line.compare(0, 6, "DOOMED") == 0) == doomed;
    return n;
  };

  startCloud();
  scpPort = freePort();
  auto scp = startScp(std::string(EDGE_PROCESS_DIR) + "/storescp");
  auto hub = std::make_unique<Child>(
      std::vector<std::string>{hubBin + "/edgehub", "--forked-child", "-d", dataDir, "-R", "127.0.0.1", "-V",
                               exportDir, "-N", "1-" + std::to_string(kWorkers), "-s", "3", "-v"},
      tmp / "hub.1.err");
  ++hubRuns;
  ASSERT_GT(hub->pid, 0);
  ASSERT_TRUE(makeCine(tmp / "doomed.dcm", doomedUid));
  ASSERT_TRUE(send(makeImages(8, "3")));
  ASSERT_TRUE(send({tmp / "doomed.dcm"}));
  ASSERT_TRUE(waitFor(150000, [&] { return killsOf(true) >= 3 && storedFiles().size() >= sentUids.size(); }))
      << killsOf(false) << " and " << killsOf(true) << " kills " << hubArgsError();
  expectEachImageOnceDeidentified(kWorkers);
  EXPECT_EQ(killsOf(false), 8);
  EXPECT_EQ(killsOf(true), 3);
  size_t failures = 0;
  for (const std::string &text : logTexts()) failures += text.find("pixscrub command FAILED") != std::string::npos;
  EXPECT_EQ(failures, 1u) << "only the image whose every scrub was killed is reported";
}

// The receiver dies right after it stored two of the images, before it
// moved them into the queue (a library loaded into it kills it there):
// its next start delivers them, and nothing stays in its incoming
// directory.
TEST_F(RoadKill, ReceiverKilledBeforeDeliveryDeliversOnItsNextStart) {
  const std::string bin = tmp / "scpbin";
  fs::create_directories(bin);
  const std::string flag = tmp / "kill-on-delivery";
  // The real receiver, run under this one's name, with the library that
  // kills it on the first move while the flag is there.
  putFile(bin + "/storescp", "#!/usr/bin/env bash\nexport RECEIVER_CUT_FLAG=" + q(flag) +
                                 " LD_PRELOAD=" + q(RECEIVER_CUT) + "\nexec -a \"$0\" " +
                                 q(std::string(EDGE_PROCESS_DIR) + "/storescp") + " \"$@\"\n");
  fs::permissions(bin + "/storescp", fs::perms::owner_all);

  startCloud();
  scpPort = freePort();
  auto scp = startScp(bin + "/storescp");
  auto hub = startHub(1);
  const std::vector<std::string> images = makeImages(6, "4");
  int killed = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    if (i == 1 || i == 4) putFile(flag, "");
    // Sent once each: a sender that was not answered may not even know.
    send({images[i]});
    if (waitFor(2000, [&] { return ended(*scp); })) {
      scp->pid = -1;
      ++killed;
      EXPECT_FALSE(tree(dataDir + "/scp.incoming").empty()) << "the stored object is not in the incoming directory";
      scp = startScp(bin + "/storescp");
    }
  }
  EXPECT_EQ(killed, 2);
  expectEachImageOnceDeidentified(1);
}

// At its start the receiver delivers what a stopped run stored whole and
// removes what a reception cut short left (still under its ".part" name);
// a file it delivered already but did not yet remove is not delivered
// twice.
TEST_F(RoadKill, ReceiverStartDeliversCompleteFilesOnly) {
  const std::string incoming = dataDir + "/scp.incoming";
  fs::create_directories(incoming);
  ASSERT_TRUE(makeCine(incoming + "/US.whole", "1.2.826.0.1.3680043.2.1143.79.5.1"));
  ASSERT_TRUE(makeCine(incoming + "/US.cut.part", "1.2.826.0.1.3680043.2.1143.79.5.2"));
  const std::string cut = getFile(incoming + "/US.cut.part");
  putFile(incoming + "/US.cut.part", cut.substr(0, cut.size() - 100));
  ASSERT_TRUE(makeCine(incoming + "/US.twice", "1.2.826.0.1.3680043.2.1143.79.5.3"));
  fs::copy_file(incoming + "/US.twice", queueDir + "/US.twice");
  const std::string twice = getFile(queueDir + "/US.twice");
  scpPort = freePort();
  auto scp = startScp(std::string(EDGE_PROCESS_DIR) + "/storescp");
  EXPECT_TRUE(waitFor(20000, [&] { return tree(incoming).empty(); }));
  EXPECT_EQ(tree(queueDir), (std::set<std::string>{"US.whole", "US.twice"}));
  EXPECT_EQ(getFile(queueDir + "/US.twice"), twice);
}

}  // namespace
