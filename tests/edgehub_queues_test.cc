// The processing queues: dealing from Q to Q1 ... Qn, passes over a worker
// queue (order, young files, markers, reference files, the export move),
// and the supervisor that replaces a worker that hangs.
#include "edgehub/road/queues.h"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "core/dicom/dicomfile.h"
#include "edgehub/road/process.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub_processing_fixture.h"

namespace {

using platform::SupervisedWork;
using platform::WorkerPass;

class Queues : public ProcessingTest {
 protected:
  void SetUp() override {
    ProcessingTest::SetUp();
    context.config = &config;
    context.state = &state;
  }

  // One pass of the worker of index, run in this thread.
  void pass(int index) {
    auto work = std::make_shared<SupervisedWork>();
    work->context = &context;
    work->index = index;
    work->currentPass = 1;
    WorkerPass p(work, 1, processingQueueWorker);
    processingQueueWorker(p);
  }

  std::string queue(int index) { return workerQueueDir(config, index); }

  static std::set<std::string> namesIn(const std::string &dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  // A DICOM file aged by seconds.
  void image(const std::string &path, time_t age = 100) {
    ASSERT_TRUE(makeImage(path));
    setAge(path, age);
  }

  ProcessingContext context;
};

std::string timeName(time_t t, const std::string &name) {
  char buf[300];
  snprintf(buf, sizeof buf, "%010u.%s", static_cast<unsigned>(t), name.c_str());
  return buf;
}

TEST_F(Queues, DealingRoundRobinRenamesByModificationTime) {
  config.workerCount = 3;
  for (int i = 1; i <= 3; ++i) fs::create_directories(queue(i));
  modes(false, false, true);
  // Four entries of every kind: they are all dealt.
  image(queue(0) + "/a.dcm", 300);
  putFile(queue(0) + "/b.txt", "not DICOM");
  setAge(queue(0) + "/b.txt", 200);
  image(queue(0) + "/c.dcm", 100);
  image(queue(0) + "/d.dcm", 50);
  // Each file's modification time as it is before the dealing (making a
  // file on a busy machine may take seconds: the ages set are not exact).
  std::map<std::string, time_t> mtimes;
  for (const char *name : {"a.dcm", "b.txt", "c.dcm", "d.dcm"}) {
    struct stat st;
    ASSERT_EQ(stat((queue(0) + "/" + name).c_str(), &st), 0) << name;
    mtimes[name] = st.st_mtime;
  }
  pass(0);

  EXPECT_TRUE(namesIn(queue(0)).empty());
  EXPECT_EQ(dealingCounter(), 1);  // 1, 2, 3, 1
  std::map<std::string, int> where;
  int sizes[4] = {};
  for (int i = 1; i <= 3; ++i)
    for (const std::string &n : namesIn(queue(i))) {
      where[n] = i;
      ++sizes[i];
    }
  EXPECT_EQ(sizes[1], 2);
  EXPECT_EQ(sizes[2], 1);
  EXPECT_EQ(sizes[3], 1);
  for (const auto &[name, mtime] : mtimes) EXPECT_TRUE(where.count(timeName(mtime, name))) << name;

  // The next dealing goes on with Q2.
  image(queue(0) + "/e.dcm", 10);
  pass(0);
  EXPECT_EQ(dealingCounter(), 2);
  EXPECT_EQ(namesIn(queue(2)).size(), 2u);

  // The workers process their files: the DICOM ones go to the export
  // directory under their dealt names, the text file stays where it is.
  for (int i = 1; i <= 3; ++i) pass(i);
  std::set<std::string> exported = namesIn(exportDir);
  EXPECT_EQ(exported.size(), 4u);
  for (const std::string &n : exported) EXPECT_EQ(n.size() > 11 && n[10] == '.', true) << n;
  int left = 0;
  for (int i = 1; i <= 3; ++i)
    for (const std::string &n : namesIn(queue(i))) {
      EXPECT_NE(n.find("b.txt"), std::string::npos) << n;
      ++left;
    }
  EXPECT_EQ(left, 1);
}

TEST_F(Queues, WorkerTakesItsFilesInNameOrder) {
  modes(false, false, true);
  for (const char *n : {"0000000300.x.dcm", "0000000100.y.dcm", "0000000200.z.dcm"}) image(queue(0) + "/" + n);
  pass(0);
  std::vector<std::string> calls = transcodeCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].find("0000000100.y.dcm"), std::string::npos);
  EXPECT_NE(calls[1].find("0000000200.z.dcm"), std::string::npos);
  EXPECT_NE(calls[2].find("0000000300.x.dcm"), std::string::npos);
  EXPECT_EQ(namesIn(exportDir), (std::set<std::string>{"0000000100.y.dcm", "0000000200.z.dcm", "0000000300.x.dcm"}));
  EXPECT_TRUE(namesIn(queue(0)).empty());
}

TEST_F(Queues, YoungFilesDelayThePassByTheirAge) {
  modes(false, false, true);
  struct Case {
    time_t age;  // negative: in the future
    bool pauses;
  };
  for (const Case &c : std::vector<Case>{{3, true}, {8, false}, {-30, false}}) {
    SCOPED_TRACE(c.age);
    image(queue(0) + "/y.dcm", c.age);
    auto start = std::chrono::steady_clock::now();
    pass(0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (c.pauses)
      EXPECT_GE(seconds, 2.9);
    else
      EXPECT_LT(seconds, 2.5);
    EXPECT_TRUE(fs::exists(exportDir + "/y.dcm"));
    fs::remove(exportDir + "/y.dcm");
  }
}

TEST_F(Queues, MarkedAndNonDicomFilesStayUntouched) {
  modes(false, false, true);
  image(queue(0) + "/x.dcm");
  putFile(queue(0) + "/x.dcm.BAD", kBadMarkerText);
  putFile(queue(0) + "/notes.txt", "not DICOM");
  fs::create_directories(queue(0) + "/sub");
  const std::string before = getFile(queue(0) + "/x.dcm");
  pass(0);
  EXPECT_EQ(namesIn(queue(0)), (std::set<std::string>{"x.dcm", "x.dcm.BAD", "notes.txt", "sub"}));
  EXPECT_EQ(getFile(queue(0) + "/x.dcm"), before);
  EXPECT_TRUE(transcodeCalls().empty());
  EXPECT_TRUE(namesIn(exportDir).empty());
}

// The input of a scrub in hand and the scrubber's run directory belong to
// the processing: the dealing worker leaves them in Q and no worker takes
// them for received files.
TEST_F(Queues, ScrubWorkIsNeitherDealtNorTaken) {
  modes(false, false, true);
  for (const int workers : {3, 1}) {
    SCOPED_TRACE(workers);
    config.workerCount = workers;
    for (int i = 1; i <= 3; ++i) fs::create_directories(queue(i));
    image(queue(0) + "/US.1.T");
    fs::create_directories(queue(0) + "/.pixscrub.4711.AbCdEf");
    putFile(queue(0) + "/.pixscrub.4711.AbCdEf/input.0.raw", "pixels");
    pass(0);
    EXPECT_EQ(namesIn(queue(0)), (std::set<std::string>{"US.1.T", ".pixscrub.4711.AbCdEf"}));
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(namesIn(queue(i)).empty());
    EXPECT_TRUE(transcodeCalls().empty());
    EXPECT_TRUE(namesIn(exportDir).empty());
  }
}

// A processed file whose move into the export directory fails stays in
// the queue for the next pass, and the cloud is told once, not once a pass.
// Only a file whose name is in the export directory already is deleted;
// one that can then be neither moved nor deleted gets a marker and is left
// alone.
TEST_F(Queues, FilesThatCannotMoveOnStayUnlessExportedAlready) {
  struct Case {
    const char *what;
    bool exported;  // the export directory holds its name
    size_t runs;    // processings in two passes
  };
  const Case cases[] = {
      {"the move fails", false, 2},
      {"its name is exported already, and it cannot be deleted", true, 1},
  };
  modes(false, false, true);
  const std::string file = queue(0) + "/stuck.dcm";
  const std::string runs = tmp / "runs";
  fs::remove(procDir + "/transcodr");  // nothing changes the file
  replaceTool("transcodr", "echo run >> " + q(runs) + "\nexit 0\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restartReceiver("LOG answer ok\n");
    fs::remove(runs);
    image(file);
    if (c.exported) putFile(exportDir + "/stuck.dcm", "earlier");
    if (sh("chattr +i " + q(file) + " 2>/dev/null") != 0) GTEST_SKIP() << "no immutable files here";
    pass(0);
    pass(0);
    sh("chattr -i " + q(file));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::exists(file + ".BAD"), c.exported);
    if (c.exported) {
      EXPECT_EQ(getFile(file + ".BAD"), kBadMarkerText);
    }
    EXPECT_EQ(namesIn(exportDir), c.exported ? std::set<std::string>{"stuck.dcm"} : std::set<std::string>{});
    const std::string ran = getFile(runs);
    EXPECT_EQ(static_cast<size_t>(std::count(ran.begin(), ran.end(), '\n')), c.runs);
    size_t told = 0;
    for (const std::string &text : logTexts())
      told += text.rfind("Skyvar:  cannot move stuck.dcm into the export directory (", 0) == 0;
    EXPECT_EQ(told, c.exported ? 0u : 1u);
    fs::remove(file);
    fs::remove(file + ".BAD");
    fs::remove(exportDir + "/stuck.dcm");
  }
}

// The export name is the queue name, with the unprocessed mark when the
// file passes unprocessed in the optimising mode. Whether the file is
// exported already is asked of its name without the mark: a copy whose
// name waits in the export directory, marked or not, is deleted and the
// file there stays.
TEST_F(Queues, ExportNamingAndFailures) {
  struct Case {
    const char *what;
    bool anonymise, optimise, retain;
    time_t age;
    const char *waiting;    // a file of this name waits in the export directory; "" none
    const char *exported;   // the new name in the export directory; "" none
  };
  const std::vector<Case> cases = {
      {"optimise, current", false, true, false, 100, "", "q.dcm"},
      {"optimise, too old", false, true, false, 1801, "", "q.dcm._UNP_"},
      {"retain, too old", false, false, true, 1801, "", "q.dcm"},
      {"name already exported", false, false, true, 100, "q.dcm", ""},
      {"an unprocessed copy of a name the export directory already holds", false, true, false, 1801, "q.dcm", ""},
      {"an unprocessed copy of a name exported unprocessed", false, true, false, 1801, "q.dcm._UNP_", ""},
      {"anonymising fails (no crop values)", true, false, false, 100, "", ""},
  };
  startReceiver("CROP answer EMPTY\nLOG answer ok\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(exportDir);
    fs::create_directories(exportDir);
    const std::string waiting = c.waiting;
    if (!waiting.empty()) putFile(exportDir + "/" + waiting, "earlier");
    modes(c.anonymise, c.optimise, c.retain);
    image(queue(0) + "/q.dcm", c.age);
    pass(0);
    EXPECT_TRUE(namesIn(queue(0)).empty());
    std::set<std::string> expected;
    if (*c.exported) expected.insert(c.exported);
    if (!waiting.empty()) expected.insert(waiting);
    EXPECT_EQ(namesIn(exportDir), expected);
    if (!waiting.empty()) {
      EXPECT_EQ(getFile(exportDir + "/" + waiting), "earlier");
    }
    // Only the file that failed is kept in the quarantine.
    EXPECT_EQ(keptFile("q.dcm").empty(), !c.anonymise);
    fs::remove_all(quarantineDir());
  }
}

TEST_F(Queues, ReferenceFilesAreProcessedInPlace) {
  startReceiver("CROP answer 10%|10%|90%|90%\nLOG answer ok\n");
  modes(true, false, false);
  const std::string shared = exportDir + "/shared";
  fs::create_directories(shared);
  const std::string target = shared + "/img.dcm";
  image(target);
  putFile(queue(0) + "/0000000001.000002.1.2.3.REF", "  " + target + "\n");
  putFile(queue(0) + "/0000000002.000003.1.2.4.REF", shared + "/missing.dcm");
  pass(0);
  EXPECT_TRUE(namesIn(queue(0)).empty());
  EXPECT_EQ(namesIn(exportDir), std::set<std::string>{"shared"});
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(dumpOf(target).find("Doe^Jane"), std::string::npos);
  EXPECT_EQ(namesIn(shared), std::set<std::string>{"img.dcm"});

  // A reference may only name a file inside the export directory: one that
  // names a file elsewhere (directly, by "..", or through a link) is removed
  // and that file is neither processed, replaced nor deleted.
  fs::create_directories(tmp / "elsewhere");
  const std::string outside = tmp / "elsewhere/img.dcm";
  image(outside);
  const std::string before = getFile(outside);
  fs::create_symlink(tmp / "elsewhere", exportDir + "/linked");
  restartReceiver("CROP answer EMPTY\nLOG answer ok\n");  // would delete a referenced file that fails
  putFile(queue(0) + "/0000000004.000002.1.2.6.REF", outside);
  putFile(queue(0) + "/0000000005.000002.1.2.7.REF", exportDir + "/../elsewhere/img.dcm");
  putFile(queue(0) + "/0000000006.000002.1.2.8.REF", exportDir + "/linked/img.dcm");
  pass(0);
  EXPECT_TRUE(namesIn(queue(0)).empty());
  EXPECT_EQ(getFile(outside), before);
  EXPECT_EQ(namesIn(tmp / "elsewhere"), std::set<std::string>{"img.dcm"});

  // A referenced file that fails its processing is deleted; its copy is
  // kept in the quarantine.
  restartReceiver("CROP answer EMPTY\nLOG answer ok\n");
  image(target);
  const std::string failing = getFile(target);
  putFile(queue(0) + "/0000000003.000002.1.2.5.REF", target);
  pass(0);
  EXPECT_TRUE(namesIn(queue(0)).empty());
  EXPECT_FALSE(fs::exists(target));
  expectKept("img.dcm", failing);
}

// A worker holds a reference under its claimed name while it processes the
// file; one whose file waits for the cloud goes back under its own name,
// the referenced file untouched, for a later pass or the list that wrote it.
TEST_F(Queues, ReferenceClaims) {
  const std::string target = exportDir + "/shared/img.dcm";
  fs::create_directories(exportDir + "/shared");
  const std::string ref = queue(0) + "/0000000001.000002.1.2.3.REF";

  startReceiver("CROP close\nLOG answer ok\n");
  modes(true, false, false);
  image(target);
  const std::string before = getFile(target);
  putFile(ref, target);
  pass(0);
  EXPECT_EQ(namesIn(queue(0)), std::set<std::string>{"0000000001.000002.1.2.3.REF"});
  EXPECT_EQ(getFile(ref), target);
  EXPECT_EQ(getFile(target), before);

  modes(false, false, true);
  replaceTool("transcodr", "ls " + q(queue(0)) + " > " + q(tmp / "held.txt") + "\n");
  pass(0);
  EXPECT_EQ(getFile(tmp / "held.txt"), "0000000001.000002.1.2.3.REF.taken\nimg.dcm\n");
  EXPECT_TRUE(namesIn(queue(0)).empty());
  EXPECT_TRUE(fs::exists(target));
}

// The directory of a referenced file exchanged for a link out of the
// export directory while the service's worker processes its copy (with a
// transcoder that waits for the test): the processed copy takes the place
// of the file that was copied, and the file out there under that name is
// neither replaced nor deleted, nor sent.
TEST_F(Queues, AReferencedDirectoryExchangedForALinkMidway) {
  startReceiver(serviceScriptWith(""));
  fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/edgehub", procDir + "/edgehub");
  putFile(dataDir + "/" + datadir::kExportSuffix, ".xyz");  // the watcher sends nothing of its own
  putFile(dataDir + "/transcodr.hold", "");
  const std::string target = exportDir + "/sub/img.dcm";
  fs::create_directories(exportDir + "/sub");
  image(target);
  const std::string elsewhere = tmp / "elsewhere", secret = elsewhere + "/img.dcm";
  fs::create_directories(elsewhere);
  putFile(secret, "secret bytes under the referenced name");
  const std::string ref = queue(0) + "/0000000001.000002.1.2.3.REF";
  putFile(ref, target);
  setAge(ref, 100);

  auto hub = startService({"-N", "2-1"}, procDir);
  ASSERT_TRUE(waitUntil(60000, [&] { return fs::exists(dataDir + "/transcodr.calls"); })) << serviceErr();
  fs::rename(exportDir + "/sub", exportDir + "/sub.old");
  fs::create_directory_symlink(elsewhere, exportDir + "/sub");
  fs::remove(dataDir + "/transcodr.hold");
  ASSERT_TRUE(waitUntil(60000, [&] { return namesIn(queue(0)).empty(); })) << serviceErr();
  hub.reset();

  EXPECT_TRUE(getFile(secret) == "secret bytes under the referenced name") << "the file out there was replaced";
  EXPECT_EQ(namesIn(elsewhere), std::set<std::string>{"img.dcm"});
  EXPECT_TRUE(isDicomFile((exportDir + "/sub.old/img.dcm").c_str(), ""));
  for (const std::string &line : lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// A pass that hangs in its file is abandoned and replaced; the old worker
// finishes that file and ends, the new one takes the rest, no file is
// processed twice.
TEST_F(Queues, SupervisorReplacesAHangingWorker) {
  modes(false, false, true);
  image(queue(0) + "/0000000001.a.dcm");
  image(queue(0) + "/0000000002.b.dcm");
  putFile(dataDir + "/transcodr.hold", "");
  platform::SupervisorPlan plan = processingPlan(0, &context);
  EXPECT_EQ(plan.firstPauseMs, 10000u);
  EXPECT_EQ(plan.sliceMs, 1800000u);
  EXPECT_EQ(plan.staleSeconds, 1800u);
  EXPECT_EQ(plan.nextPauseMs, 5000u);
  plan.firstPauseMs = 0;
  plan.sliceMs = 100;
  plan.staleSeconds = 0;
  plan.nextPauseMs = 50;
  platform::Supervisor supervisor(plan);
  ASSERT_TRUE(supervisor.start(256 * 1024));
  auto waitFor = [](auto pred) {
    for (int i = 0; i < 3000 && !pred(); ++i) platform::sleepMs(20);
    return pred();
  };
  // The first worker is held inside a.dcm; its stamp stays 0, so it is
  // abandoned and others are started.
  EXPECT_TRUE(waitFor([&] { return supervisor.passesAbandoned() >= 1 && supervisor.passesStarted() >= 2; }));
  // On a busy machine the abandoned worker may reach the transcoder only
  // now; the one call is a.dcm's, b.dcm waits behind it.
  EXPECT_TRUE(waitFor([&] { return transcodeCalls().size() >= 1; }));
  platform::sleepMs(300);
  EXPECT_EQ(transcodeCalls().size(), 1u);
  fs::remove(dataDir + "/transcodr.hold");
  EXPECT_TRUE(waitFor([&] { return namesIn(exportDir).size() == 2; }));
  // A file that arrives later is taken by a later pass.
  image(queue(0) + "/0000000003.c.dcm");
  EXPECT_TRUE(waitFor([&] { return namesIn(exportDir).size() == 3; }));
  supervisor.stop();
  // Passes outlive the supervisor and read the context: every one must have
  // ended before the test's context goes.
  ASSERT_TRUE(waitFor([&] { return supervisor.passesEnded() == supervisor.passesStarted(); }));
  EXPECT_EQ(transcodeCalls().size(), 3u);
  EXPECT_TRUE(namesIn(queue(0)).empty());
}

}  // namespace

// Another account exchanges the export directory for a link to a directory
// of root's: a processed file is not moved there (it would be written
// behind the link and never sent) but waits in its queue, and the cloud
// hears of the directory once; once the directory is back, the file goes.
TEST_F(Queues, ProcessedFileWaitsWhileTheExportDirectoryIsALink) {
  startReceiver("LOG answer ok\n");
  modes(false, false, true);
  const std::string rootOnly = tmp / "rootonly", real = exportDir + ".real";
  fs::create_directories(rootOnly);
  chmod(rootOnly.c_str(), 0700);
  image(queue(0) + "/a.dcm");
  fs::rename(exportDir, real);
  fs::create_symlink(rootOnly, exportDir);

  pass(0);
  pass(0);
  EXPECT_TRUE(namesIn(rootOnly).empty()) << "written behind the link";
  EXPECT_EQ(namesIn(queue(0)), std::set<std::string>{"a.dcm"});
  size_t told = 0;
  for (const std::string &text : logTexts()) told += text == linkedDirectoryText(exportDir);
  EXPECT_EQ(told, 1u);

  fs::remove(exportDir);
  fs::rename(real, exportDir);
  pass(0);
  EXPECT_TRUE(namesIn(queue(0)).empty());
  EXPECT_EQ(namesIn(exportDir), std::set<std::string>{"a.dcm"});
}
