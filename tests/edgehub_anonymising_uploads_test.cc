// The anonymising mode promises that nothing leaves the PC that the
// scrubber has not processed, whichever way a file takes to the cloud: the
// real service with the real pixscrub and the local cloud receiver, cines
// that carry the patient's name and ID and a label burned into their top
// rows, and every upload that the receiver stored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "edgehub/road/process.h"
#include "road_fixture.h"

namespace {

// Rows of the cines above the picture that hold the burned-in label.
constexpr int kLabelRows = 4;

class AnonymisingUploads : public Road {
 protected:
  void SetUp() override {
    Road::SetUp();
    // An activation older than a minute is not checked again before a
    // sharing request: the receiver's answer to the request is all that
    // counts.
    setAge(dataDir + "/" + datadir::kDisplayName, 3600);
  }

  // The receiver's script: the service checked in, its logs taken, crop
  // values (or another answer) for every query, then rest, then uploads
  // stored.
  std::string rules(const std::string &crop, const std::string &rest = "") const {
    return "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer optimize=D\n"
           "failure answer OK\nLOG answer ok\nCROP answer " +
           crop + "\n" + rest + "* store " + store + "\n";
  }

  // edgehub in the anonymising mode with one worker, the export directory
  // and the API port, with more options; it ends with the test.
  void startHub(const std::vector<std::string> &more = {}) {
    apiPort = freePort();
    std::vector<std::string> args = {std::string(EDGE_PROCESS_DIR) + "/edgehub", "--forked-child", "-d", dataDir,
                                     "-R", "127.0.0.1", "-s", "3", "-v", "-V", exportDir, "-N", "1-1", "-p",
                                     std::to_string(apiPort)};
    args.insert(args.end(), more.begin(), more.end());
    roadHub = std::make_unique<Child>(args, tmp / "hub.err");
    ASSERT_GT(roadHub->pid, 0);
  }

  // The reply of the API port to one request, read until the port closes
  // the connection. The port opens after the service's first check-in; a
  // scrub under the sanitizers on a busy machine may take minutes.
  std::string ask(const std::string &text) {
    std::string out;
    for (int attempt = 0; attempt < 900; ++attempt) {
      if (askLocalPort(apiPort, text, 600, &out)) return out;
      platform::sleepMs(100);
    }
    return "<the port never answered>";
  }
  static std::string dicomSend(const std::string &path) {
    return "{\"request_type\": \"DICOM send\"} " + path;
  }

  // A cine of the patient with the label, put at path (made beside it).
  void putCine(const std::string &path, const std::string &uid) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(makeCine(path, uid, kLabelRows));
    setAge(path, 100);
  }

  // What the receiver stored of one upload: nothing of the patient's, and
  // the pixels blanked outside the crop rectangle, label included.
  void expectScrubbed(const std::string &stored) {
    const std::string dump = dumpOf(stored);
    EXPECT_EQ(dump.find("Doe^Jane"), std::string::npos);
    EXPECT_EQ(dump.find("PID1234567"), std::string::npos);
    EXPECT_EQ(firstWrongSample(stored), "");
  }

  int apiPort = 0;
};

// One service with every path that uploads open, a cine fed to each; every
// upload the receiver stored is checked, and each path's cine arrived.
TEST_F(AnonymisingUploads, EveryPathUploadsOnlyScrubbedFiles) {
  enum Feed { kExportFile, kSharingList, kRouterQueue, kDicomSend };
  struct Path {
    const char *what;
    Feed feed;
    std::string file;  // below the export directory ("" for the router's: the cloud queues it)
    std::string uid;
  };
  const std::string uid = "1.2.826.0.1.3680043.2.1143.79.";
  const std::vector<Path> paths = {
      {"export watcher", kExportFile, "w.dcm", uid + "1"},
      {"export watcher, a name under the DICOM upload rule", kExportFile, "d.dcm~", uid + "2"},
      // The plain files of VP6 are the workstation's: the watcher leaves
      // them to the list and the port.
      {"sharing list", kSharingList, "VP6/s.dcm", uid + "3"},
      // The router uploads nothing itself: it delivers to the clinic's
      // nodes. What its command puts into the export directory goes on
      // through the watcher.
      {"downlink router, its command copying into the export directory", kRouterQueue, "", uid + "4"},
      {"API port, DICOM send", kDicomSend, "VP6/a.dcm", uid + "5"},
  };
  std::string rest = "API answer success\ndDicom answer OK\nqDicom1 answer 0|title|NONE\n";
  std::vector<std::string> requests;
  for (const Path &p : paths) {
    SCOPED_TRACE(p.what);
    const std::string file = p.feed == kRouterQueue ? tmp / "queued.dcm" : exportDir + "/" + p.file;
    putCine(file, p.uid);
    if (p.feed == kSharingList) {
      const std::string list = exportDir + "/VP6/s.sharing";
      putFile(list, "{\"recipients\":[\"x@y.example\"],\"files\":[\"" + file + "\"]}");
      setAge(list, 100);
    }
    if (p.feed == kRouterQueue) {
      rest = "qDicom1 times 1 answer 41|PACS|study/41.dcm\nDICOM times 1 file " + file + "\n" + rest;
      const std::string command = dataDir + "/" + datadir::kDicomCommand;
      putFile(command, "cp {{FILENAME}} {{EXPORTDIR}}\n");
      chmod(command.c_str(), 0644);
    }
    if (p.feed == kDicomSend) requests.push_back(file);
  }
  startReceiver(rules(kCrop, rest));
  startHub({"-C", "127.0.0.1:104"});
  for (const std::string &file : requests) EXPECT_EQ(ask(dicomSend(file)), "success") << file;

  // The router's first pass comes 20 s after the service's threads, the
  // watcher's after 10 s; the bound only keeps a broken program from
  // hanging the test.
  ASSERT_TRUE(waitFor(300000, [&] { return storedFiles().size() >= paths.size(); }))
      << "stored " << storedFiles().size() << " of " << paths.size() << "\n" << hubArgsError();
  // One more export pass: anything else on its way shows now.
  platform::sleepMs(11000);

  std::map<std::string, std::string> pathOf;
  for (const Path &p : paths) pathOf[p.uid] = p.what;
  std::set<std::string> arrived;
  const std::vector<std::string> stored = storedFiles();
  for (const std::string &file : stored) {
    const std::string sop = attribute(file, "SOPInstanceUID");
    SCOPED_TRACE(file + " from " + (pathOf.count(sop) ? pathOf[sop] : "an unknown path"));
    expectScrubbed(file);
    arrived.insert(sop);
  }
  for (const Path &p : paths) EXPECT_EQ(arrived.count(p.uid), 1u) << p.what << ": nothing arrived";
  EXPECT_EQ(storedEvents(), stored.size()) << "an upload was stored over another";
}

// "DICOM send" in the anonymising mode sends a scrubbed copy; the file in
// the export tree stays as it was. A file that cannot be scrubbed (the
// cloud has no crop values for its device) is answered "failure", and
// nothing is uploaded.
TEST_F(AnonymisingUploads, DicomSendSendsAScrubbedCopyOrFails) {
  const struct {
    const char *what;
    std::string crop;
    const char *reply;
  } cases[] = {
      {"no crop values", "EMPTY", "failure"},
      {"crop values", kCrop, "success"},
  };
  startReceiver(rules(kCrop));
  startHub();
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    writeScript(rules(c.crop));
    const std::string name = "send" + std::to_string(++n) + ".dcm", file = exportDir + "/VP6/" + name;
    putCine(file, "1.2.826.0.1.3680043.2.1143.79.1" + std::to_string(n));
    const std::string before = getFile(file);
    const size_t storedBefore = storedFiles().size();
    EXPECT_EQ(ask(dicomSend(file)), c.reply);
    EXPECT_TRUE(getFile(file) == before) << "the file in the export tree changed";
    if (std::string(c.reply) == "success") {
      ASSERT_TRUE(fs::exists(store + "/" + name)) << hubArgsError();
      expectScrubbed(store + "/" + name);
    } else {
      EXPECT_EQ(storedFiles().size(), storedBefore);
      EXPECT_FALSE(fs::exists(store + "/" + name));
    }
  }
  EXPECT_EQ(storedEvents(), 1u);
}

// The export watcher in the anonymising mode processes a file whose name is
// under the DICOM upload rule (".dcm~") as any other: one not yet processed
// arrives scrubbed. One that carries the processed mark (the scrubber's
// model name) passes unchanged: it still has the label that a second scrub
// would have blanked.
TEST_F(AnonymisingUploads, NamesUnderTheUploadRuleAreProcessedOnce) {
  const struct {
    const char *what;
    std::string name, uid;
    bool marked;
  } cases[] = {
      {"not yet processed", "raw.dcm~", "1.2.826.0.1.3680043.2.1143.79.21", false},
      {"carrying the processed mark", "done.dcm~", "1.2.826.0.1.3680043.2.1143.79.22", true},
  };
  std::map<std::string, std::string> bytes;
  for (const auto &c : cases) {
    const std::string file = exportDir + "/" + c.name;
    putCine(file, c.uid);
    if (c.marked) {
      ASSERT_TRUE(setTextValue(file, "ManufacturerModelName", kSkyvarModelMark));
    }
    setAge(file, 100);
    bytes[c.uid] = getFile(file);
  }
  startReceiver(rules(kCrop));
  startHub();
  ASSERT_TRUE(waitFor(180000, [&] { return tree(exportDir).empty(); })) << hubArgsError();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stored = store + "/" + c.uid + ".dcm";
    ASSERT_TRUE(fs::exists(stored)) << hubArgsError();
    if (c.marked) {
      EXPECT_TRUE(getFile(stored) == bytes[c.uid]) << "the processed file was changed";
    } else {
      expectScrubbed(stored);
    }
  }
  EXPECT_EQ(storedEvents(), 2u);
}

// Picture sets and sharing lists: a DICOM file named ".jpg" in a picture
// set arrives scrubbed, under its SOP Instance UID; a data set without
// preamble and meta header in a sharing list stays in the quarantine as it
// came, the cloud hears of it, and the request leaves it out; a real JPEG
// of the set arrives as it is. No upload holds the patient's name, ID or
// birth date.
TEST_F(AnonymisingUploads, PictureSetsAndSharingListsSendNoUnscrubbedDicom) {
  const std::string set = exportDir + "/set/VP6", photoUid = "1.2.826.0.1.3680043.2.1143.79.31";
  putCine(set + "/photo.jpg", photoUid);
  ASSERT_TRUE(makeJpeg(set + "/real.jpg"));
  putFile(set + "/data.kst", "lastname=Roe\nfirstname=Ann\n");
  const std::string cine = tmp / "cine.dcm", bare = exportDir + "/VP6/bare.dcm";
  putCine(cine, "1.2.826.0.1.3680043.2.1143.79.32");
  fs::create_directories(exportDir + "/VP6");
  ASSERT_TRUE(bareDataSet(cine, bare, "+ti"));
  putFile(exportDir + "/VP6/s.sharing", "{\"recipients\":[\"x@y.example\"],\"files\":[\"" + bare + "\"]}");
  for (const std::string &f : {set + "/real.jpg", set + "/data.kst", bare, exportDir + "/VP6/s.sharing"})
    setAge(f, 100);
  const std::string jpeg = getFile(set + "/real.jpg"), bareBytes = getFile(bare);
  ASSERT_EQ(plantedIn(bareBytes), "Doe^Jane, PID1234567, 19730415");

  startReceiver(rules(kCrop, "API answer success\n"));
  startHub();
  auto request = [&] {
    for (const std::string &line : lines())
      if (line.find("|sharing|") != std::string::npos) return line;
    return std::string();
  };
  // The watcher's first pass comes 10 s after the service's threads; the
  // bound only keeps a broken program from hanging the test.
  ASSERT_TRUE(waitFor(300000, [&] { return tree(exportDir).empty() && !request().empty(); }))
      << tree(exportDir).size() << " files left in the export directory\n" << hubArgsError();

  const std::vector<std::string> stored = storedFiles();
  EXPECT_EQ(stored.size(), 2u);
  bool jpegArrived = false;
  for (const std::string &file : stored) {
    SCOPED_TRACE(file);
    const std::string bytes = getFile(file);
    EXPECT_EQ(plantedIn(bytes), "");
    jpegArrived = jpegArrived || bytes == jpeg;
  }
  EXPECT_TRUE(jpegArrived);
  const std::string photo = store + "/" + photoUid + ".dcm";
  ASSERT_TRUE(fs::exists(photo));
  expectScrubbed(photo);

  const std::string kept = keptFile("bare.dcm");
  ASSERT_NE(kept, "");
  EXPECT_TRUE(getFile(kept) == bareBytes);
  const std::vector<std::string> logs = logTexts();
  const std::string log = "Skyvar:  Sharing list entry 1 is DICOM without a DICOM file's header; it is kept in "
                          "quarantine as " + kept;
  EXPECT_NE(std::find(logs.begin(), logs.end(), log), logs.end()) << log;
  EXPECT_NE(request().find("\"sop_instance_uids\":[]"), std::string::npos) << request();
}

}  // namespace
