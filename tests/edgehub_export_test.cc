// The export watcher against the local cloud receiver: which names a pass
// takes, skips and deletes, the staging copy, the upload and when the file
// leaves the PC.
#include "edgehub/road/export.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>

#include "edgehub_export_fixture.h"
#include "platform/paths.h"

namespace {

const char *const kUid = kImageUid;

class ExportWatcher : public ExportPassTest {
 protected:
  void TearDown() override {
    exportRemove = removal;
    ExportPassTest::TearDown();
  }
  int (*const removal)(int, const char *) = exportRemove;

  std::set<std::string> tree(const std::string &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    return out;
  }
};

TEST(ExportSuffix, FilterFromTheFileAndTheModes) {
  TempDir dir;
  struct Case {
    std::string file;  // "-": no exportSuffix.txt
    bool strictPseud, anonymise;
    std::string filter;
  };
  const std::vector<Case> cases = {
      {"-", false, false, ""},        {"  .jpg \n", false, false, ".jpg"},
      {"*.dcm", false, false, ""},        {".jpg", true, false, ".dcm"},
      {".jpg", false, true, ".dcm"},      {"*", true, false, ".dcm"},
      {std::string(200, 'x'), false, false, std::string(127, 'x')},
  };
  for (const Case &c : cases) {
    fs::remove(dir / "exportSuffix.txt");
    fs::remove(dir / "strict_pseud.txt");
    if (c.file != "-") putFile(dir / "exportSuffix.txt", c.file);
    if (c.strictPseud) putFile(dir / "strict_pseud.txt", "yes");
    EXPECT_EQ(exportSuffixFilter(dir.c_str(), c.anonymise), c.filter) << c.file;
  }
}

TEST_F(ExportWatcher, WithoutFilterMarkersSideFilesAndMarkedDirectories) {
  startReceiver("* store " + store + "\n");
  const std::string image = putImage("img.dcm");
  const std::string imageBytes = getFile(image);
  put("a.DONE");
  put("b.stuck");
  put(".DONE", "whole name is the suffix");
  put("note.txt", "a note");
  put("x.info", "side");
  put("y.share", "{}");
  put("z.sharing", "{}");
  put("p.kst", "k=v");
  put("Pending.Export", "left over");
  put("Pending.Export.dcm", "an ordinary file without filter");
  put("VP6/plain.txt", "stays");
  put("VP6/Images/in.txt", "goes");
  put("SFILES/s.txt", "stays");
  // The scrubber's work files of a run in this directory never leave it.
  put(".pixscrub.4711.AbCdEf/input.0.raw", "raw pixels");
  runPass();

  EXPECT_EQ(tree(exportDir), (std::set<std::string>{"x.info", "y.share", "z.sharing", "p.kst", "VP6", "VP6/plain.txt",
                                                    "VP6/Images", "SFILES", "SFILES/s.txt", ".pixscrub.4711.AbCdEf",
                                                    ".pixscrub.4711.AbCdEf/input.0.raw"}));
  EXPECT_EQ(stored(), (std::set<std::string>{std::string(kUid) + ".dcm", ".DONE", "note.txt", "Pending.Export.dcm", "in.txt"}));
  // The receiver holds the image byte for byte, announced under its UID.
  EXPECT_EQ(getFile(store + "/" + kUid + ".dcm"), imageBytes);
  EXPECT_EQ(getFile(store + "/note.txt"), "a note");
  EXPECT_NE(header(std::string(kUid) + ".dcm").find("|Export|Export|"), std::string::npos);
}

TEST_F(ExportWatcher, DicomFilterTakesDicomFilesByContent) {
  startReceiver("* store " + store + "\n");
  putFile(dataDir + "/strict_pseud.txt", "yes");
  putFile(dataDir + "/exportSuffix.txt", ".jpg");
  const std::string image = putImage("x.tmp");
  put("y.tmp", "not DICOM");
  put("a.DONE");
  put("Pending.Export.dcm", "left over");
  // The moved-aside input of a scrub that a stopped run cut short: a copy,
  // never uploaded (it is not de-identified).
  putImage("Pending.Export.dcm.T");
  state.verbose = true;
  testing::internal::CaptureStderr();
  runPass();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tree(exportDir), (std::set<std::string>{"y.tmp", "a.DONE"}));
  EXPECT_EQ(stored(), std::set<std::string>{std::string(kUid) + ".dcm"});
  size_t uploads = 0;
  for (const RecvEvent &e : events()) uploads += e.event == "stored";
  EXPECT_EQ(uploads, 1u);
  EXPECT_NE(err.find("FileExport:  File found, suffix=.dcm, file is not DICOM\n"), std::string::npos);

  putFile(dataDir + "/strict_pseud.txt", "");
  testing::internal::CaptureStderr();
  runPass();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("FileExport:  File found, suffixes don't match (file=y.tmp, suffix=.jpg)\n"), std::string::npos);
}

TEST_F(ExportWatcher, FileLeavesOnlyAfterConfirmationOrRefusal) {
  struct Case {
    const char *what;
    std::string rule;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"confirmed", "* store " + store, true},
      {"refused with NO", "* answer NO", true},
      {"connection closed", "* close", false},
      {"receiver down", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rule.empty()) {
      stopReceiver();
      ClosedPort closed;
      putFile(dataDir + "/port.txt", closed.port());
    } else {
      restartReceiver(c.rule + "\n");
    }
    const std::string file = put("r.txt", "payload");
    const std::string info = put("r.txt.info", "  name from the info file \n");
    runPass();
    EXPECT_EQ(fs::exists(file), !c.removed);
    EXPECT_EQ(fs::exists(info), !c.removed);
    EXPECT_FALSE(fs::exists(exportDir + "/Pending.Export"));
    if (c.rule.rfind("* store", 0) == 0) {
      // The info content is the name field of the header.
      EXPECT_EQ(getFile(store + "/name from the info file"), "payload");
    }
    fs::remove(file);
    fs::remove(info);
  }
}

// A link to a directory is not followed: the files behind it are neither
// uploaded nor deleted. Files in a real sub-directory still go.
TEST_F(ExportWatcher, DirectoryLinksAreNotFollowed) {
  restartReceiver("* store " + store + "\n");
  fs::create_directories(tmp / "elsewhere");
  putFile(tmp / "elsewhere/secret.txt", "not for the cloud");
  setAge(tmp / "elsewhere/secret.txt", 100);
  fs::create_symlink(tmp / "elsewhere", exportDir + "/linked");
  const std::string inside = put("sub/report.txt", "report");
  runPass();
  EXPECT_EQ(getFile(tmp / "elsewhere/secret.txt"), "not for the cloud");
  EXPECT_FALSE(fs::exists(store + "/secret.txt"));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_EQ(getFile(store + "/report.txt"), "report");
}

// A file with a second name (a device that writes by linking, ln or
// cp -l, keeps one of its own): uploaded and removed from the export tree
// like any other; only its other name is left.
TEST_F(ExportWatcher, FileWithASecondNameIsTakenAsAnyOther) {
  restartReceiver("* store " + store + "\n");
  fs::create_directories(tmp / "device");
  putFile(tmp / "device/scan.txt", "linked by the device");
  setAge(tmp / "device/scan.txt", 100);
  ASSERT_EQ(link((tmp / "device/scan.txt").c_str(), (exportDir + "/scan.txt").c_str()), 0);
  const std::string image = putImage("img.dcm");
  ASSERT_EQ(link(image.c_str(), (tmp / "device/img.dcm").c_str()), 0);
  runPass();
  EXPECT_EQ(getFile(store + "/scan.txt"), "linked by the device");
  EXPECT_EQ(getFile(store + "/" + kUid + ".dcm"), getFile(tmp / "device/img.dcm"));
  EXPECT_TRUE(tree(exportDir).empty());
  EXPECT_EQ(getFile(tmp / "device/scan.txt"), "linked by the device");
}

TEST_F(ExportWatcher, StagingCopyThatCannotBeMade) {
  startReceiver("* store " + store + "\nLOG answer ok\n");
  // A directory in the way of the staging name: it cannot be deleted; it is
  // moved into __delete__ and the copy is made again.
  const std::string file = put("s.txt", "payload");
  fs::create_directories(exportDir + "/Pending.Export");
  runPass();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(dataDir + "/__delete__/Pending.Export"));
  EXPECT_EQ(stored(), std::set<std::string>{"s.txt"});

  // Without __delete__ the second copy fails too: reported, the file stays.
  fs::remove_all(dataDir + "/__delete__");
  put("t.txt", "payload");
  fs::create_directories(exportDir + "/Pending.Export");
  runPass();
  EXPECT_TRUE(fs::exists(exportDir + "/t.txt"));
  std::vector<std::string> logs = logTexts();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "Skyvar:  send_dir Loop, Cannot move file (" + exportDir + "/t.txt) to (" + exportDir +
                         "/Pending.Export)");
}

TEST_F(ExportWatcher, UndeletableFileGoesToTheDeleteDirectory) {
  startReceiver("* store " + store + "\n");
  put("u.txt", "new");
  putFile(dataDir + "/__delete__/u.txt", "older");
  exportRemove = [](int, const char *) { return EPERM; };
  runPass();
  EXPECT_FALSE(fs::exists(exportDir + "/u.txt"));
  EXPECT_EQ(getFile(dataDir + "/__delete__/u.txt"), "new");
  EXPECT_EQ(stored(), std::set<std::string>{"u.txt"});
}

TEST_F(ExportWatcher, ProcessingModes) {
  struct Case {
    const char *what;
    bool anonymise, optimise;
    std::string crop;
    const char *transcodr;  // script; null: the recording one
    bool uploaded, removed, unprocessedMark;
  };
  const std::vector<Case> cases = {
      {"anonymised", true, false, "10%|10%|90%|90%", nullptr, true, true, false},
      {"anonymising fails: dropped", true, false, "EMPTY", nullptr, false, true, false},
      {"re-encoding fails: sent unprocessed", false, true, "", "exit 4\n", true, true, true},
      // A tool that takes the staging copy away: the upload finds nothing,
      // and the file stays for the next pass.
      {"staging copy gone", false, true, "", "for a; do f=$a; done; rm -f \"$f\"\n", false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    restartReceiver("* store " + store + "\nCROP answer " + c.crop + "\nLOG answer ok\n");
    fs::remove_all(store);
    fs::create_directories(store);
    replaceTool("transcodr", c.transcodr ? c.transcodr : kRecordingTranscodr);
    modes(c.anonymise, c.optimise, false);
    const std::string file = putImage("m.dcm");
    runPass();
    EXPECT_EQ(fs::exists(file), !c.removed);
    EXPECT_FALSE(fs::exists(exportDir + "/Pending.Export.dcm"));
    const std::string name = std::string(kUid) + ".dcm";
    EXPECT_EQ(fs::exists(store + "/" + name), c.uploaded);
    if (c.uploaded) {
      EXPECT_EQ(header(name).find("Export._UNP_") != std::string::npos, c.unprocessedMark) << header(name);
      if (c.anonymise) {
        EXPECT_EQ(dumpOf(store + "/" + name).find("Doe^Jane"), std::string::npos);
      }
    }
    fs::remove(file);
  }
}

TEST_F(ExportWatcher, PlanWaitsForTheDisplayName) {
  platform::SupervisorPlan plan = exportPlan(&context);
  EXPECT_EQ(plan.firstPauseMs, 10000u);
  EXPECT_EQ(plan.nextPauseMs, 10000u);
  EXPECT_EQ(plan.gatePauseMs, 10000u);
  EXPECT_EQ(plan.sliceMs, 1800000u);
  EXPECT_EQ(plan.staleSeconds, 1800u);
  ASSERT_NE(plan.mayStart, nullptr);
  EXPECT_TRUE(plan.mayStart(&context));
  putFile(dataDir + "/displayName.txt", " \n");
  EXPECT_FALSE(plan.mayStart(&context));
}

// ---- the running service and links in the tree ----

// The export watcher of the real service, and files that the workstation
// must not reach through the export tree: secrets out of the tree, readable
// by their owner only.
class ExportService : public ExportWatcher {
 protected:
  void SetUp() override {
    ExportWatcher::SetUp();
    outside = tmp / "outside";
    fs::create_directories(outside);
    // The service runs from the process directory, with its tools.
    fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/edgehub", procDir + "/edgehub");
  }

  // A secret file; its path.
  std::string secret(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    putFile(path, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    secrets[path] = text;
    return path;
  }

  // Every secret file is there as it was, nothing was put beside it, and
  // no secret reached the receiver, in an upload or in any line.
  void expectSecretsKept() {
    std::set<std::string> expected;
    for (const auto &[path, text] : secrets) {
      EXPECT_EQ(getFile(path), text) << path;
      if (path.compare(0, outside.size() + 1, outside + "/") == 0) expected.insert(path.substr(outside.size() + 1));
    }
    EXPECT_EQ(tree(outside).size() - directoriesIn(outside), expected.size()) << "something was put out there";
    for (const auto &[path, text] : secrets) {
      for (const std::string &name : stored())
        EXPECT_EQ(getFile(store + "/" + name).find(text), std::string::npos) << path << " sent as " << name;
      for (const std::string &line : lines()) EXPECT_EQ(line.find(text), std::string::npos) << path << " in " << line;
    }
  }
  size_t directoriesIn(const std::string &dir) {
    size_t n = 0;
    for (const auto &e : fs::recursive_directory_iterator(dir)) n += e.is_directory();
    return n;
  }

  // Waits until n more passes of the watcher have ended: each takes a new
  // file of its own, and a pass reads a directory's listing once.
  void awaitPasses(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string mark = put("pass." + std::to_string(i) + ".mark");
      ASSERT_TRUE(waitUntil(90000, [&] { return !fs::exists(mark); })) << serviceErr();
    }
  }

  std::string outside;
  std::map<std::string, std::string> secrets;
};

// A link in the export tree is not taken, wherever it leads: not to a file
// the workstation may not read, not into the data directory, not as an
// info side file (whose content names an upload) nor as a sharing list
// (whose values go into a request). The links stay as they are.
TEST_F(ExportService, LinksInTheTreeAreNotTaken) {
  startReceiver(serviceScriptWith("API answer success\n* store " + store + "\n"));
  const std::vector<std::pair<std::string, std::string>> links = {
      {"shadow", secret(outside + "/shadow", "root:$6$a-secret-hash:19000:0:99999:7:::\n")},
      {"sub/device.key", secret(dataDir + "/device.key", "the private key of this device\n")},
      {"a.txt.info", secret(outside + "/name.txt", "a name from elsewhere")},
      {"l.sharing", secret(outside + "/list.json", "{\"sender\":\"a sender from elsewhere\"}")},
  };
  for (const auto &[name, target] : links) {
    fs::create_directories(fs::path(exportDir + "/" + name).parent_path());
    fs::create_symlink(target, exportDir + "/" + name);
  }
  put("a.txt", "a plain file");
  put("sub/b.txt", "another plain file");

  auto hub = startService({}, procDir);
  ASSERT_TRUE(waitUntil(90000, [&] {
    return !fs::exists(exportDir + "/a.txt") && !fs::exists(exportDir + "/sub/b.txt");
  })) << serviceErr();
  // The pass that took them, and the next (which would send a request).
  awaitPasses(2);

  expectSecretsKept();
  EXPECT_EQ(getFile(store + "/a.txt"), "a plain file");
  EXPECT_EQ(getFile(store + "/b.txt"), "another plain file");
  for (const auto &[name, target] : links) EXPECT_TRUE(fs::is_symlink(exportDir + "/" + name)) << name;
}

// An image or video named with two kinds and a sub-device after '~' (and
// without an info side file) is announced under its name cut after the
// suffix, with the decoded kinds, from the device's sub-device.
TEST_F(ExportService, KindsAndSubDeviceOfTheNameAreAnnouncedWithTheCutName) {
  startReceiver(serviceScriptWith("* store " + store + "\n"));
  const struct {
    std::string name, content, announced, device;
  } cases[] = {
      {"photo.jpg~a2luZA~a2luZDI~sub1", "jpeg bytes", "photo.jpg", "sub1"},
      {"clip.mp4~a2luZA~a2luZDI~us2", "mp4 bytes", "clip.mp4", "us2"},
  };
  for (const auto &c : cases) put(c.name, c.content);

  auto hub = startService({}, procDir);
  ASSERT_TRUE(waitUntil(90000, [&] {
    for (const auto &c : cases)
      if (fs::exists(exportDir + "/" + c.name)) return false;
    return true;
  })) << serviceErr();
  hub.reset();

  const std::vector<std::string> received = lines();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header = std::string(kDevice) + "/" + c.device + "|" + c.announced + "|" +
                               std::to_string(c.content.size()) + "|kind|kind2|~~|1|~~";
    EXPECT_NE(std::find(received.begin(), received.end(), header), received.end()) << header;
    EXPECT_EQ(getFile(store + "/" + c.announced), c.content);
  }
}

// A directory of the tree, or the staging copy itself, exchanged for a link
// out of the tree while the transcoder (which waits for the test) works on
// a file: the tree's own images reach the cloud, and nothing out there is
// sent, changed or deleted.
TEST_F(ExportService, ExchangedForALinkWhileAFileIsProcessed) {
  struct Case {
    const char *what;
    std::vector<std::string> images;  // below the export directory
    std::string exchanged;            // below the export directory
    std::string movedTo;              // where it goes first; "": removed
    std::string linkTo;               // below the case's outside directory ("": the directory)
  };
  const std::vector<Case> cases = {
      {"a directory", {"sub/x.dcm", "sub/y.dcm"}, "sub", "sub.old", ""},
      {"the staging copy", {"x.dcm"}, "Pending.Export", "", "staged"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.what);
    restartReceiver(serviceScriptWith("* store " + store + "\n"));
    fs::remove_all(store);
    fs::create_directories(store);
    fs::remove(dataDir + "/transcodr.calls");
    putFile(dataDir + "/transcodr.hold", "");
    const std::string out = outside + "/" + std::to_string(i);
    std::set<std::string> sent;
    for (size_t j = 0; j < c.images.size(); ++j) {
      const std::string uid = "1.2.826.0.1.3680043.2.1143.78." + std::to_string(j + 1);
      putImage(c.images[j], uid);
      sent.insert(uid + ".dcm");
      secret(out + "/" + fs::path(c.images[j]).filename().string(), "secret bytes " + std::to_string(j));
    }
    if (!c.linkTo.empty()) secret(out + "/" + c.linkTo, "secret bytes of the staging name");
    fs::create_directories(out);

    auto hub = startService({"-N", "2-1"}, procDir);
    ASSERT_TRUE(waitUntil(60000, [&] { return fs::exists(dataDir + "/transcodr.calls"); })) << serviceErr();
    const std::string exchanged = exportDir + "/" + c.exchanged;
    if (c.movedTo.empty())
      fs::remove(exchanged);
    else
      fs::rename(exchanged, exportDir + "/" + c.movedTo);
    fs::create_symlink(c.linkTo.empty() ? out : out + "/" + c.linkTo, exchanged);
    fs::remove(dataDir + "/transcodr.hold");
    // Sent, and gone from where they now are.
    ASSERT_TRUE(waitUntil(90000, [&] {
      const std::set<std::string> now = stored();
      bool gone = true;
      for (const std::string &name : c.images)
        gone = gone && !fs::exists(exportDir + "/" + (c.movedTo.empty() ? name : c.movedTo + name.substr(c.exchanged.size())));
      return gone && std::includes(now.begin(), now.end(), sent.begin(), sent.end());
    })) << serviceErr();
    hub.reset();
    expectSecretsKept();
    for (const auto &e : fs::directory_iterator(exportDir)) fs::remove_all(e.path());
  }
}

}  // namespace

// ---- end to end ----

// An image sent to the DICOM receiver reaches the cloud de-identified, its
// burned-in border blanked, and leaves the PC.
TEST_F(ExportWatcher, EndToEndFromDicomSendToTheCloud) {
  const std::string queueDir = dataDir + "/Q";
  putFile(dataDir + "/" + datadir::kReceiver, "127.0.0.1");
  startReceiver("ips answer 127.0.0.1\ninit answer ok\nheartbeat answer optimize=D\nCROP answer 10%|10%|90%|90%\n"
                "LOG answer ok\n* store " + store + "\n");
  const int scpPort = freePort();
  const std::string bin = EDGE_PROCESS_DIR;
  Child scp({bin + "/storescp", "-od", queueDir, "--data-dir", dataDir, std::to_string(scpPort)}, tmp / "scp.err");
  Child hub({bin + "/edgehub", "--forked-child", "-d", dataDir, "-s", "3", "-N", "1-1", "-V", exportDir},
            tmp / "hub.err");
  ASSERT_GT(scp.pid, 0);
  ASSERT_GT(hub.pid, 0);

  const std::string image = tmp / "sent.dcm";
  ASSERT_TRUE(makeImage(image, "(0008,0060) CS [US]\n(0008,1090) LO [Model E9]\n"));
  bool sent = false;
  for (int i = 0; i < 100 && !sent; ++i) {
    sent = sh("dcmsend -q 127.0.0.1 " + std::to_string(scpPort) + " " + q(image) + " 2>/dev/null") == 0;
    if (!sent) platform::sleepMs(100);
  }
  ASSERT_TRUE(sent) << getFile(tmp / "scp.err");

  const std::string storedPath = store + "/" + kUid + ".dcm";
  // The limit only keeps a broken program from hanging the test (the
  // supervisors pause 10 s before their first pass).
  for (int i = 0; i < 1500 && !fs::exists(storedPath + ".header"); ++i) platform::sleepMs(100);
  ASSERT_TRUE(fs::exists(storedPath)) << getFile(tmp / "hub.err");
  for (int i = 0; i < 300 && !tree(exportDir).empty(); ++i) platform::sleepMs(100);

  const std::string dump = dumpOf(storedPath);
  EXPECT_EQ(dump.find("Doe^Jane"), std::string::npos);
  EXPECT_EQ(dump.find("PID1234567"), std::string::npos);
  const std::string px = pixelsOf(storedPath);
  ASSERT_EQ(px.size(), static_cast<size_t>(kWidth * kHeight));
  EXPECT_EQ(px[50 * kWidth + 5], 0);
  EXPECT_EQ(px[50 * kWidth + 100], 100);
  EXPECT_EQ(px[95 * kWidth + 100], 0);
  // Nothing is left on the PC.
  EXPECT_TRUE(tree(exportDir).empty());
  EXPECT_TRUE(tree(queueDir).empty());
  EXPECT_TRUE(receiverGot("CROP"));
}
