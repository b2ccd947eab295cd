// The quarantine: files that the anonymising mode cannot process are kept
// in the data directory, never uploaded and never deleted, under names that
// do not clash, within bounds of age and total size that remove the oldest
// first. Its own rules, and the real service with the local cloud receiver.
#include "edgehub/road/quarantine.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/base/datadir.h"
#include "damaged_planted.h"
#include "edgehub_processing_fixture.h"
#include "rawdicom.h"

namespace {

constexpr time_t kDay = 24 * 3600;

// A kept file's name as the quarantine gives it, entered at when.
std::string keptName(time_t when, const std::string &name, int n = 1) {
  struct tm utc;
  gmtime_r(&when, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return std::string(stamp) + "." + std::to_string(n) + "." + name;
}

std::set<std::string> namesIn(const std::string &dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class Quarantine : public ::testing::Test {
 protected:
  void SetUp() override { layOutDataDir(data.path()); }
  std::string dir() const { return data / datadir::kQuarantineDir; }
  // A kept file made by hand: its name and size.
  void prefill(const std::string &name, size_t bytes) {
    fs::create_directories(dir());
    fs::permissions(dir(), fs::perms::owner_all);
    putFile(dir() + "/" + name, std::string(bytes, 'k'));
  }
  TempDir data;
};

TEST_F(Quarantine, KeptNamesHoldTheEntryTimeAndTheOwnNameAndNeverClash) {
  struct Case {
    std::string name;  // handed in
    std::string kept;  // the own name as kept
  };
  const std::vector<Case> cases = {
      {"US.1.2.840.dcm", "US.1.2.840.dcm"},
      {"US.1.2.840.dcm", "US.1.2.840.dcm"},  // the same name again
      {"sub/x.dcm", "x.dcm"},
      {std::string(300, 'a') + ".dcm", std::string(196, 'a') + ".dcm"},
      {"..", "file"},
  };
  std::set<std::string> kept;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file = data / ("in" + std::to_string(i));
    putFile(file, "bytes " + std::to_string(i));
    const time_t before = time(nullptr);
    std::string path;
    ASSERT_EQ(quarantine::admit(data.c_str(), file, c.name, &path), 0);
    const time_t after = time(nullptr);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(getFile(path), "bytes " + std::to_string(i));
    const std::string name = fs::path(path).filename().string();
    EXPECT_EQ(fs::path(path).parent_path().string(), dir());
    EXPECT_TRUE(kept.insert(name).second) << name << " taken twice";
    ASSERT_GT(name.size(), c.kept.size() + 1);
    EXPECT_EQ(name.substr(name.size() - c.kept.size() - 1), "." + c.kept);
    const time_t entered = quarantine::entryTime(name);
    EXPECT_GE(entered, before);
    EXPECT_LE(entered, after);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(namesIn(dir()), kept);
  EXPECT_EQ(quarantine::entryTime("no time.dcm"), 0);
}

// On another file system the file is copied whole under a hidden name and
// renamed into place before it goes.
TEST_F(Quarantine, FromAnotherFileSystemTheFileIsCopiedWholeFirst) {
  const std::string shm = "/dev/shm";
  struct stat a, b;
  if (stat(shm.c_str(), &a) != 0 || stat(data.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at " << shm;
  const std::string file = shm + "/edgehub-quarantine-test." + std::to_string(getpid());
  const std::string bytes(300000, 'x');
  putFile(file, bytes);
  std::string path;
  ASSERT_EQ(quarantine::admit(data.c_str(), file, "x.dcm", &path), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(getFile(path) == bytes);
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{fs::path(path).filename().string()});
}

// Files that entered more than 30 days ago go; then the oldest while the
// total is over the bound; the file just kept stays whatever its size. The
// hidden copies of a cut-short admission go at start-up only.
TEST_F(Quarantine, BoundsRemoveTheOldFilesAndThenTheOldestFirst) {
  const time_t now = time(nullptr);
  const std::string old = keptName(now - 31 * kDay, "old.dcm"), b = keptName(now - 3 * kDay, "b.dcm"),
                    c = keptName(now - 2 * kDay, "c.dcm"), c2 = keptName(now - 2 * kDay, "c.dcm", 2),
                    d = keptName(now - kDay, "d.dcm"), future = keptName(now + 5 * kDay, "future.dcm"),
                    hidden = ".incoming.4711." + keptName(now, "h.dcm");
  prefill(old, 1000);
  prefill(b, 400 << 10);
  prefill(c, 300 << 10);
  prefill(c2, 300 << 10);
  prefill(d, 450 << 10);
  prefill(future, 10);
  prefill(hidden, 100);
  // A file without an entry time in its name counts by its modification time.
  prefill("by hand.dcm", 10);
  struct utimbuf t;
  t.actime = t.modtime = now - 40 * kDay;
  utime((dir() + "/by hand.dcm").c_str(), &t);
  putFile(data / datadir::kQuarantineSize, "1\n");

  EXPECT_EQ(quarantine::sweep(data.c_str(), false), 4);
  // The old ones, then b and c (the first of its second) for the 1 MiB.
  EXPECT_EQ(namesIn(dir()), (std::set<std::string>{c2, d, future, hidden}));

  EXPECT_EQ(quarantine::sweep(data.c_str(), true), 0);
  EXPECT_EQ(namesIn(dir()), (std::set<std::string>{c2, d, future}));

  // A bound of nothing keeps the newest file alone, whatever its size.
  putFile(data / datadir::kQuarantineSize, "0");
  const std::string file = data / "big";
  putFile(file, std::string(2 << 20, 'n'));
  std::string path;
  ASSERT_EQ(quarantine::admit(data.c_str(), file, "big.dcm", &path), 0);
  EXPECT_EQ(namesIn(dir()), std::set<std::string>{fs::path(path).filename().string()});
}

TEST_F(Quarantine, SizeBoundSetting) {
  const struct {
    const char *text;  // nullptr: no setting
    unsigned long long bytes;
  } cases[] = {
      {nullptr, 2048ULL << 20}, {"1", 1ULL << 20}, {" 500 \n", 500ULL << 20}, {"0", 0},
      {"-1", 2048ULL << 20},    {"2 GiB", 2048ULL << 20}, {"99999999999999999999", 2048ULL << 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "none");
    fs::remove(data / datadir::kQuarantineSize);
    if (c.text) putFile(data / datadir::kQuarantineSize, c.text);
    EXPECT_EQ(quarantine::maxBytes(data.c_str()), c.bytes);
  }
}

// ---- the real service ----

class QuarantineService : public ProcessingTest {
 protected:
  void SetUp() override {
    ProcessingTest::SetUp();
    store = tmp / "store";
    fs::create_directories(store);
    fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/edgehub", procDir + "/edgehub");
  }
  // An image of the queue or the export directory, old enough not to delay
  // the pass.
  std::string image(const std::string &path) {
    EXPECT_TRUE(makeImage(path, "(0008,0060) CS [US]\n(0008,1090) LO [Model E9]\n"));
    setAge(path, 100);
    return getFile(path);
  }
  bool uploaded() const {
    for (const RecvEvent &e : events())
      if (e.event == "stored") return true;
    return !namesIn(store).empty();
  }
  std::string store;
};

// A file whose probe, crop query or scrub fails, taken from the queue or
// from the export directory: after the reasons the LOG names its kept file,
// which holds the file as it came; nothing is uploaded and nothing is left
// in the queue or the export directory.
TEST_F(QuarantineService, FilesThatCannotBeProcessedAreKeptNotSentNotDeleted) {
  struct Case {
    const char *what;
    bool queue;               // from the queue; otherwise the export directory
    std::string crop;         // the receiver's CROP answer
    const char *tool;         // the tool replaced by a failing one
    std::string reason;       // the first LOG of the processing
  };
  const std::vector<Case> cases = {
      {"the scrub fails", true, "10%|10%|90%|90%", "pixscrub",
       "Skyvar:  Anonymization Processing Loop, pixscrub command FAILED"},
      {"no crop values", true, "EMPTY", nullptr, "Skyvar FAIL:  No crop values for Model E9 US"},
      {"the probe fails", true, "10%|10%|90%|90%", "dcmdump",
       "Skyvar:  Anonymization Processing Loop, getAttrMap FAILED"},
      {"the scrub of an export file fails", false, "10%|10%|90%|90%", "pixscrub",
       "Skyvar:  Anonymization Processing Loop, pixscrub command FAILED"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restartReceiver(serviceScriptWith("CROP answer " + c.crop + "\n* store " + store + "\n"));
    for (const char *tool : {"pixscrub", "dcmdump"}) {
      fs::remove(procDir + "/" + tool);
      fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/" + tool, procDir + "/" + tool);
    }
    if (c.tool) replaceTool(c.tool, "echo 'stand-in: cannot go on' >&2\nexit 1\n");
    const std::string name = c.queue ? "q.dcm" : "e.dcm";
    const std::string path = (c.queue ? std::string(config.queueDir) : exportDir) + "/" + name;
    const std::string before = image(path);

    auto hub = startService({"-N", "1-1"}, procDir);
    // The file leaves its directory after its kept name went out: the
    // service is stopped only once it has.
    ASSERT_TRUE(waitUntil(90000, [&] {
      const std::string kept = keptFile(name);
      const std::vector<std::string> logs = logTexts();
      return !kept.empty() && std::find(logs.begin(), logs.end(), keptLine(kept)) != logs.end() &&
             namesIn(config.queueDir).empty() && namesIn(exportDir).empty();
    })) << serviceErr();
    hub.reset();

    const std::string kept = keptFile(name);
    EXPECT_TRUE(getFile(kept) == before) << "the kept file is not the file as it came";
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(quarantineDir()).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::vector<std::string> logs = logTexts();
    const auto reason = std::find(logs.begin(), logs.end(), c.reason);
    ASSERT_NE(reason, logs.end());
    EXPECT_NE(std::find(reason, logs.end(), keptLine(kept)), logs.end()) << "the kept name comes after the reason";
    EXPECT_FALSE(uploaded());
    EXPECT_TRUE(namesIn(config.queueDir).empty());
    EXPECT_TRUE(namesIn(exportDir).empty());
    fs::remove_all(quarantineDir());
  }
}

// The cloud's refusal of Secondary Capture (a fifth crop field beginning
// with "1") takes every class whose UID begins with its own: a received
// multi-frame capture or VL image is kept, never sent. Another class is
// scrubbed with the crop and sent.
TEST_F(QuarantineService, SecondaryCaptureRefusalTakesEveryClassUnderItsUid) {
  const std::string refusal = "Skyvar FAIL:  SecondaryCaptureImageStorage cannot be anonymized";
  const struct {
    const char *sopClass;
    bool refused;
  } cases[] = {{"1.2.840.10008.5.1.4.1.1.7.2", true},
               {"1.2.840.10008.5.1.4.1.1.77.1.1", true},
               {"1.2.840.10008.5.1.4.1.1.3.1", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sopClass);
    fs::remove_all(store);
    fs::create_directories(store);
    restartReceiver(serviceScriptWith("CROP answer 10%|10%|90%|90%|1\n* store " + store + "\n"));
    const std::string path = std::string(config.queueDir) + "/sc.dcm";
    ASSERT_TRUE(makeImage(path, "(0008,0060) CS [OT]\n(0008,0070) LO [Acme]\n", c.sopClass, kMadeImageUid, 2));
    setAge(path, 100);
    const std::string before = getFile(path);

    auto hub = startService({"-N", "1-1"}, procDir);
    // Until the file has left for the cloud or the quarantine (the kept
    // name went out).
    ASSERT_TRUE(waitUntil(90000, [&] {
      if (!namesIn(config.queueDir).empty() || !namesIn(exportDir).empty()) return false;
      const std::string kept = keptFile("sc.dcm");
      const std::vector<std::string> logs = logTexts();
      return uploaded() || (!kept.empty() && std::find(logs.begin(), logs.end(), keptLine(kept)) != logs.end());
    })) << serviceErr();
    hub.reset();

    bool asked = false;
    for (const std::string &l : lines()) asked = asked || l.find("|CROP|OT MultiFrame|Acme|") != std::string::npos;
    EXPECT_TRUE(asked);
    const std::vector<std::string> logs = logTexts();
    const auto reason = std::find(logs.begin(), logs.end(), refusal);
    if (c.refused) {
      const std::string kept = keptFile("sc.dcm");
      ASSERT_FALSE(kept.empty()) << "not kept";
      EXPECT_TRUE(getFile(kept) == before) << "the kept file is not the file as it came";
      ASSERT_TRUE(reason != logs.end()) << "no refusal";
      EXPECT_NE(std::find(reason, logs.end(), keptLine(kept)), logs.end()) << "the kept name comes after the reason";
      EXPECT_FALSE(uploaded());
    } else {
      EXPECT_TRUE(reason == logs.end()) << "refused";
      EXPECT_TRUE(quarantined().empty());
      const std::set<std::string> sent = namesIn(store);
      ASSERT_FALSE(sent.empty());
      for (const std::string &name : sent)
        EXPECT_EQ(getFile(store + "/" + name).find("Doe^Jane"), std::string::npos) << name;
    }
    fs::remove_all(quarantineDir());
  }
}

// A file whose data set ends before its bytes do (a stray item delimiter
// after the patient): the attribute probe reads its patient, the toolkit's
// reader ends the data set there without an error, and the image, after
// it, is in no reading of the file. The real pixscrub refuses it; the file
// stays in the quarantine as it came, the LOGs say why without a value of
// the patient, and nothing of it reaches the cloud.
TEST_F(QuarantineService, AFileWhoseDataSetEndsBeforeItsImageIsKeptNotSent) {
  using namespace rawdicom;
  std::string dataset = imageHead(16, 16) + pixels(256, '\xc8');
  dataset.insert(dataset.find(element(0x28, 2, "US", us(1))), le16(0xfffe) + le16(0xe00d) + le32(0));
  const std::string bytes = file(dataset);
  restartReceiver(serviceScriptWith("CROP answer 10%|10%|90%|90%\n* store " + store + "\n"));
  const std::string path = std::string(config.queueDir) + "/stray.dcm";
  putFile(path, bytes);
  setAge(path, 100);

  // Until it is kept, or, as it was, uploaded without its image.
  auto hub = startService({"-N", "1-1"}, procDir);
  ASSERT_TRUE(waitUntil(90000, [&] {
    const std::string kept = keptFile("stray.dcm");
    const std::vector<std::string> logs = logTexts();
    return uploaded() || (!kept.empty() && std::find(logs.begin(), logs.end(), keptLine(kept)) != logs.end() &&
                          namesIn(config.queueDir).empty());
  })) << serviceErr();
  hub.reset();

  expectKept("stray.dcm", bytes);
  const std::vector<std::string> logs = logTexts();
  const auto failed = std::find(logs.begin(), logs.end(), "Skyvar:  Anonymization Processing Loop, pixscrub command FAILED");
  ASSERT_NE(failed, logs.end());
  ASSERT_NE(failed + 1, logs.end());
  EXPECT_NE(failed[1].find("its data set ends at byte"), std::string::npos) << failed[1];
  for (const std::string &log : logs)
    for (const char *planted : {"Doe^John", "Doe", "PID1234567", "19750523"})
      EXPECT_EQ(log.find(planted), std::string::npos) << planted << " in " << log;
  EXPECT_FALSE(uploaded());
  EXPECT_TRUE(namesIn(exportDir).empty());
}

// Kept files of 31 days go at start-up, then the oldest while over the
// bound (1 MiB here); when a file enters, the oldest again.
TEST_F(QuarantineService, BoundsHoldAtStartUpAndWhenAFileEnters) {
  const time_t now = time(nullptr);
  const std::string old = keptName(now - 31 * kDay, "old.dcm"), b = keptName(now - 3 * kDay, "b.dcm"),
                    c = keptName(now - 2 * kDay, "c.dcm"), d = keptName(now - kDay, "d.dcm");
  fs::create_directories(quarantineDir());
  fs::permissions(quarantineDir(), fs::perms::owner_all);
  putFile(quarantineDir() + "/" + old, "old");
  putFile(quarantineDir() + "/" + b, std::string(600 << 10, 'b'));
  putFile(quarantineDir() + "/" + c, std::string(600 << 10, 'c'));
  putFile(quarantineDir() + "/" + d, std::string(420 << 10, 'd'));
  putFile(dataDir + "/" + datadir::kQuarantineSize, "1");

  // The probe waits for the test, so that the start-up's sweep is seen on
  // its own.
  const std::string hold = tmp / "probe.hold";
  putFile(hold, "");
  replaceTool("dcmdump", "while [ -e " + q(hold) + " ]; do sleep 0.1; done\nexec " +
                             q(std::string(EDGE_PROCESS_DIR) + "/dcmdump") + " \"$@\"\n");
  startReceiver(serviceScriptWith("CROP answer EMPTY\n"));
  const std::string before = image(std::string(config.queueDir) + "/n.dcm");

  auto hub = startService({"-N", "1-1"}, procDir);
  ASSERT_TRUE(waitUntil(60000, [&] { return quarantined() == std::set<std::string>{c, d}; })) << serviceErr();
  fs::remove(hold);
  ASSERT_TRUE(waitUntil(90000, [&] { return !keptFile("n.dcm").empty() && !fs::exists(quarantineDir() + "/" + c); }))
      << serviceErr();
  hub.reset();
  const std::string kept = keptFile("n.dcm");
  EXPECT_EQ(quarantined(), (std::set<std::string>{d, fs::path(kept).filename().string()}));
  EXPECT_TRUE(getFile(kept) == before);
  EXPECT_LE(fs::file_size(kept) + (420 << 10), 1u << 20);
}

// Damaged files with a patient planted in their values, through the real
// service and the real probe and scrubber: those that the probe reads are
// scrubbed (and kept in quarantine when the scrub fails), one cut short
// fails the probe; either way no LOG at the receiver quotes a planted
// value, and the failures are told.
TEST_F(QuarantineService, DamagedFilesLeaveNoValueOfThePatientInTheLogs) {
  restartReceiver(serviceScriptWith("CROP answer 10%|10%|90%|90%\n* store " + store + "\n"));
  struct Queued {
    std::string name, bytes;
    bool kept;  // the scrub or the probe fails
  };
  std::vector<Queued> queued;
  for (const damaged::Kind &k : damaged::kinds())
    queued.push_back({"d" + std::to_string(queued.size()) + ".dcm", k.bytes,
                      std::string(k.what) != "a sequence closed by item delimiters"});
  // The cut address in a file whose last element runs past its end: the
  // probe's dcmdump fails on it.
  const std::string cut = std::string(damaged::kAddress) + "\r\nborn " + damaged::kBirthDate + " " + damaged::kName;
  queued.push_back({"short.dcm",
                    damaged::image(cut) + rawdicom::element(0x0009, 0x0010, "LO", "ab", 100), true});
  for (const Queued &q : queued) {
    putFile(std::string(config.queueDir) + "/" + q.name, q.bytes);
    setAge(std::string(config.queueDir) + "/" + q.name, 100);
  }

  auto hub = startService({"-N", "1-1"}, procDir);
  ASSERT_TRUE(waitUntil(180000, [&] {
    if (!namesIn(config.queueDir).empty()) return false;
    const std::vector<std::string> logs = logTexts();
    for (const Queued &q : queued) {
      const std::string kept = keptFile(q.name);
      if (q.kept && (kept.empty() || std::find(logs.begin(), logs.end(), keptLine(kept)) == logs.end())) return false;
    }
    return true;
  })) << serviceErr();
  hub.reset();

  const std::vector<std::string> logs = logTexts();
  size_t scrubs = 0, probes = 0;
  for (const std::string &log : logs) {
    EXPECT_EQ(damaged::plantedIn(log), "") << log;
    scrubs += log == "Skyvar:  Anonymization Processing Loop, pixscrub command FAILED";
    probes += log == "Skyvar:  Anonymization Processing Loop, getAttrMap FAILED";
  }
  EXPECT_EQ(scrubs, 5u);
  EXPECT_EQ(probes, 1u);
  for (const Queued &q : queued) {
    SCOPED_TRACE(q.name);
    if (q.kept) {
      EXPECT_TRUE(getFile(keptFile(q.name)) == q.bytes);
    } else {
      EXPECT_EQ(keptFile(q.name), "");
    }
  }
}

}  // namespace
