// Directories of the settings that another account exchanges for a link
// to a directory of root's: the export directory, the HL7 input and output
// directories, the report roots. Every part of the service that reads,
// writes or deletes in one of them, pass after pass against the local
// cloud receiver: behind a link nothing there is read, sent, written or
// deleted, and the cloud hears of it in one LOG (again only after the
// directory was usable in between); the real directory works as before.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "edgehub/emr/emrinput.h"
#include "edgehub/emr/emrpush.h"
#include "edgehub/emr/emrsettings.h"
#include "edgehub/road/export.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub/service/startup.h"
#include "edgehub_run_fixture.h"
#include "emr_fixture.h"
#include "platform/supervisor.h"

namespace {

constexpr const char kSecret[] = "ROOTONLY-5c1e";
constexpr const char kReal[] = "REAL-77a0";

constexpr char kPreshare[] =
    "{\"request_type\":\"sharing\",\"preshare\":true,\"recipients\":[\"x@y.example\"],"
    "\"sop_instance_uids\":[\"PUT_REPORT_SOP_HERE\"]}";

std::string order(const std::string &patient) {
  return "MSH|^~\\&|EMR|CLINIC|||20240105||SIU^S12|77|P|2.3\rPID|1|" + patient + "|||" + patient + "^Jane\r";
}

// The files below a directory (relative path -> content; "/" for a
// directory), links not followed.
std::map<std::string, std::string> contentsOf(const std::string &dir) {
  std::map<std::string, std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    const std::string relative = fs::relative(e.path(), dir).string();
    out[relative] = e.is_directory() ? "/" : getFile(e.path());
  }
  return out;
}

class LinkedDirectory : public EmrTest {
 protected:
  void SetUp() override {
    EmrTest::SetUp();
    for (const char *dir : {"store", "pushed", "export", "in", "roots", "rootonly", "data/__delete__"})
      fs::create_directories(tmp / dir);
    copyBounded(config.deleteDir, (tmp / "data/__delete__").c_str(), sizeof config.deleteDir);
    copyBounded(config.queueDir, (tmp / "data/Q").c_str(), sizeof config.queueDir);
    state.quiet = true;
    // An activation checked long ago: no account check before requests.
    setFileAge(dataDir + "/" + datadir::kDisplayName, 3600);
    StudySpec study;
    startReceiver("STUDIES data " + scriptText(studiesAnswer({study})) + "\nLOG answer ok\nAPI answer success\n" +
                  "GetPreshare data " + scriptText(kPreshare) + "\n* store " + tmp / "store" + "\n");
    context.config = &config;
    context.state = &state;
  }

  void exportPass() {
    auto work = std::make_shared<platform::SupervisedWork>();
    work->context = &context;
    work->currentPass = 1;
    platform::WorkerPass p(work, 1, exportIteration);
    exportIteration(p);
  }

  // The LOGs that name dir as reached through a link.
  size_t linkLogs(const std::string &dir) const {
    size_t n = 0;
    for (const std::string &text : logTexts()) n += text == linkedDirectoryText(dir);
    return n;
  }

  // dir exchanged for a link to the root-only directory, which holds the
  // files (and nothing else); the real directory waits beside it.
  void plant(const std::string &dir, const std::map<std::string, std::string> &files) {
    const std::string rootOnly = tmp / "rootonly";
    fs::remove_all(rootOnly);
    fs::create_directories(rootOnly);
    chmod(rootOnly.c_str(), 0700);
    put(rootOnly, files);
    fs::rename(dir, dir + ".real");
    fs::create_symlink(rootOnly, dir);
  }
  void restore(const std::string &dir) {
    fs::remove(dir);
    fs::rename(dir + ".real", dir);
  }
  static void put(const std::string &dir, const std::map<std::string, std::string> &files) {
    for (const auto &[name, content] : files) {
      fs::create_directories(fs::path(dir + "/" + name).parent_path());
      putFile(dir + "/" + name, content);
      setFileAge(dir + "/" + name, 100);
    }
  }

  ExportContext context;
};

struct Row {
  const char *what;
  std::function<std::string()> setup;  // sets the settings; the directory
  std::function<std::map<std::string, std::string>(const std::string &mark)> files;
  std::function<void(const std::string &dir)> pass;
  std::function<bool(const std::string &dir)> taken;  // by a pass over the real directory
};

TEST_F(LinkedDirectory, NothingBehindALinkIsReadWrittenOrDeleted) {
  const std::string store = tmp / "store", pushed = tmp / "pushed", exportDir = tmp / "export",
                    inDir = tmp / "in", roots = tmp / "roots";
  auto setDir = [](char *field, size_t size, const std::string &dir) { copyBounded(field, dir.c_str(), size); };
  auto worklists = [&](const std::string &patient) {
    size_t n = 0;
    for (const std::string &l : lines())
      n += l.compare(0, 4, "API/") == 0 && l.find("\"patient_id\":\"" + patient + "\"") != std::string::npos;
    return n;
  };
  EmrSettings settings;
  ASSERT_TRUE(loadEmrSettings(dataDir.c_str(), &settings));
  std::string reportMessage;

  const std::vector<Row> rows = {
      {"the export watcher (-V)",
       [&] {
         setDir(config.exportDir, sizeof config.exportDir, exportDir);
         return exportDir;
       },
       [](const std::string &mark) { return std::map<std::string, std::string>{{"note.txt", mark}}; },
       [&](const std::string &) { exportPass(); },
       [&](const std::string &dir) { return getFile(store + "/note.txt") == kReal && !fs::exists(dir + "/note.txt"); }},
      {"the start's clean-up of the export directory (-V)",
       [&] {
         setDir(config.exportDir, sizeof config.exportDir, exportDir);
         return exportDir;
       },
       [](const std::string &mark) {
         return std::map<std::string, std::string>{{".sharing.work/x", mark}, {"sub/.pixscrub.1.AbCdEf/y", mark}};
       },
       [&](const std::string &) { recoverInterruptedWork(config, state); },
       [&](const std::string &dir) {
         return !fs::exists(dir + "/.sharing.work") && !fs::exists(dir + "/sub/.pixscrub.1.AbCdEf") &&
                fs::is_directory(dir + "/sub");
       }},
      {"the HL7 input (-H)",
       [&] {
         setDir(config.hl7InputDir, sizeof config.hl7InputDir, inDir);
         state.interfaceType = kInterfaceCentricity;
         return inDir;
       },
       [](const std::string &mark) { return std::map<std::string, std::string>{{"o.hl7", order(mark)}}; },
       [&](const std::string &) { doHl7Input(config, state, kInterfaceCentricity); },
       [&](const std::string &dir) { return worklists(kReal) == 1 && !fs::exists(dir + "/o.hl7"); }},
      {"the HL7 result writer (-H)",
       [&] {
         setDir(config.hl7OutputDir, sizeof config.hl7OutputDir, outDir);
         state.interfaceType = kInterfaceAllscripts;
         return outDir;
       },
       [](const std::string &mark) { return std::map<std::string, std::string>{{"keep.txt", mark}}; },
       [&](const std::string &) {
         fs::remove(dataDir + "/timeSince.txt");  // the study is new to every pass
         pass(kInterfaceAllscripts);
       },
       [&](const std::string &dir) {
         return getFile(dir + "/4711.hl7").compare(0, 4, "MSH|") == 0 && getFile(dir + "/keep.txt") == kReal;
       }},
      {"the OSTI push of the HL7 output (-H)",
       [&] {
         setDir(config.hl7OutputDir, sizeof config.hl7OutputDir, outDir);
         state.interfaceType = kInterfaceOsti;
         putFile(dataDir + "/PUSH_EMR.txt", "cp %s/%s " + platform::shellQuote(pushed) + "/");
         return outDir;
       },
       [](const std::string &mark) {
         return std::map<std::string, std::string>{{"m.hl7", mark}, {"att.txt", mark}};
       },
       [&](const std::string &) { pushEmrMessage(config, state, settings, "m.hl7"); },
       [&](const std::string &dir) {
         return getFile(pushed + "/m.hl7") == kReal && getFile(pushed + "/att.txt") == kReal &&
                !fs::exists(dir + "/m.hl7") && !fs::exists(dir + "/att.txt");
       }},
      {"a report root (reportRoots.txt)",
       [&] {
         state.interfaceType = kInterfaceReportExport;
         setDir(config.hl7InputDir, sizeof config.hl7InputDir, inDir);
         setDir(config.exportDir, sizeof config.exportDir, inDir);
         setDir(config.hl7OutputDir, sizeof config.hl7OutputDir, outDir);
         putFile(dataDir + "/" + kReportRootsFile, roots + "\n");
         fs::remove(dataDir + "/timeSince.txt");
         pass(kInterfaceReportExport);  // the study files of P100 / ACC9
         reportMessage = "r.hl7";
         putFile(inDir + "/" + reportMessage, order("P100") + "ZED|||ACC9\rTXA" + std::string(16, '|') + roots +
                                                  "/report.pdf\r");
         return roots;
       },
       [](const std::string &mark) { return std::map<std::string, std::string>{{"report.pdf", "%PDF-1.4 " + mark}}; },
       [&](const std::string &) { processHl7Report(config, state, inDir.c_str(), reportMessage.c_str()); },
       [&](const std::string &dir) {
         bool copied = false;
         for (const auto &e : fs::directory_iterator(inDir))
           copied = copied || (e.path().extension() == ".pdf" && getFile(e.path()) == std::string("%PDF-1.4 ") + kReal);
         return copied && !fs::exists(dir + "/report.pdf");
       }},
  };

  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = row.setup();
    const size_t told = linkLogs(dir);
    // The real directory, no link on the way: the pass takes its files.
    put(dir, row.files(kReal));
    row.pass(dir);
    EXPECT_TRUE(row.taken(dir));
    // Exchanged for a link: pass after pass, nothing behind it is touched,
    // and the cloud hears of it once.
    const std::map<std::string, std::string> secret = row.files(kSecret);
    std::map<std::string, std::string> behind;
    for (const auto &[name, content] : secret) {
      behind[name] = content;
      for (fs::path p = fs::path(name).parent_path(); !p.empty(); p = p.parent_path()) behind[p.string()] = "/";
    }
    plant(dir, secret);
    for (int pass = 1; pass <= 3; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass) + " over the link");
      row.pass(dir);
      EXPECT_EQ(contentsOf(tmp / "rootonly"), behind) << "read, written or deleted behind the link";
      EXPECT_EQ(linkLogs(dir), told + 1);
    }
    // Usable in between, then a link there again: told again.
    restore(dir);
    row.pass(dir);
    plant(dir, secret);
    row.pass(dir);
    EXPECT_EQ(contentsOf(tmp / "rootonly"), behind);
    EXPECT_EQ(linkLogs(dir), told + 2);
    restore(dir);
    for (const std::string &line : lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    for (const std::string &d : {store, pushed, exportDir, inDir, outDir, dataDir})
      for (const auto &e : fs::recursive_directory_iterator(d))
        if (fs::is_regular_file(e.symlink_status())) {
          EXPECT_EQ(getFile(e.path()).find(kSecret), std::string::npos) << e.path();
        }
  }
}

// ---- the real service ----

// The real edgehub on a site where another account (nobody, 65534) owns the
// folders that hold the export directory and the HL7 directories, and
// exchanges each for a link to a directory of root's: the export watcher,
// the EMR pass and the API port take nothing there, the cloud hears of each
// directory once while the passes go on, and a directory put back works.
class LinkedDirectoryService : public EdgehubCloudTest {
 protected:
  static constexpr uid_t kAccount = 65534;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: another account owns the site's folders";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    EdgehubCloudTest::SetUp();
    chmod(tmp.c_str(), 0755);
    for (const char *dir : {"ws", "ws/export", "emr", "emr/in", "emr/out"}) {
      fs::create_directories(tmp / dir);
      ASSERT_EQ(chown((tmp / dir).c_str(), kAccount, kAccount), 0);
    }
    fs::create_directories(tmp / "store");
  }

  static bool asAccount(const std::string &command) {
    return sh("setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c " + shellWord(command)) == 0;
  }
  // The account puts a link to target in the place of dir, keeping dir
  // beside it; and puts dir back.
  static bool exchange(const std::string &dir, const std::string &target) {
    return asAccount("mv -T " + shellWord(dir) + " " + shellWord(dir + ".real") + " && ln -s " + shellWord(target) +
                     " " + shellWord(dir));
  }
  static bool putBack(const std::string &dir) {
    return asAccount("rm " + shellWord(dir) + " && mv -T " + shellWord(dir + ".real") + " " + shellWord(dir));
  }

  // One request to the API port, once it listens; the reply, read until
  // the port closes.
  std::string ask(const std::string &text) const {
    std::string reply;
    return waitFor(60000, [&] { return askLocalPort(apiPort, text, 60, &reply); }) ? reply : "<no connection>";
  }
  static std::string hl7(const std::string &patient) {
    return "\x0b" + order(patient) + "\x1c\r";
  }

  size_t linkLogs(const std::string &dir) const {
    size_t n = 0;
    for (const std::string &text : logTexts()) n += text == linkedDirectoryText(dir);
    return n;
  }
  size_t said(const std::string &dir) const {
    const std::string err = getFile(tmp / "hub.err"), text = linkedDirectoryText(dir) + "\n";
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }

  int apiPort = 0;
};

TEST_F(LinkedDirectoryService, NothingBehindALinkAndOneLogPerDirectory) {
  const std::string exportDir = tmp / "ws/export", in = tmp / "emr/in", out = tmp / "emr/out";
  const std::string rootOnly = tmp / "rootonly", store = tmp / "store";
  // Behind the links: files only root may read.
  for (const char *dir : {"export", "in", "out"}) fs::create_directories(rootOnly + "/" + dir);
  chmod(rootOnly.c_str(), 0700);
  putFile(rootOnly + "/export/note.txt", kSecret);
  ASSERT_TRUE(dicomFromDump(rootOnly + "/export/scan.dcm",
                            "(0008,0016) UI =SecondaryCaptureImageStorage\n"
                            "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.47.1]\n"
                            "(0010,0010) PN [" + std::string(kSecret) + "]\n"));
  putFile(rootOnly + "/in/o.hl7", order(kSecret));
  putFile(rootOnly + "/out/keep.txt", kSecret);
  const std::map<std::string, std::string> behind = contentsOf(rootOnly);
  for (const std::string &dir : {exportDir, in, out})
    ASSERT_TRUE(exchange(dir, rootOnly + "/" + fs::path(dir).filename().string()));

  setFileAge(dataDir + "/" + datadir::kDisplayName, 3600);  // no account check before requests
  StudySpec study;
  study.uploaded = std::to_string(time(nullptr) - 60) + ".5";
  startReceiver("ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer optimize=D\n"
                "LOG answer ok\nAPI answer success\nSTUDIES data " + scriptText(studiesAnswer({study})) +
                "\n* store " + store + "\n");
  apiPort = freePort();
  EdgehubRun hub({"-d", dataDir, "-s", "3", "-v", "-A", "Centricity", "-H", out + "|" + in, "-V", exportDir, "-p",
                  std::to_string(apiPort)},
                 tmp / "hub.err");
  auto hubErr = [&] { return "edgehub:\n" + getFile(tmp / "hub.err"); };
  // The first export and EMR passes.
  ASSERT_TRUE(waitFor(90000, [&] { return linkLogs(exportDir) && linkLogs(in) && linkLogs(out); })) << hubErr();
  // The API port: neither a file below the export directory nor a message
  // into the input directory.
  EXPECT_EQ(ask("{\"request_type\": \"DICOM send\"} " + exportDir + "/scan.dcm"), "failure");
  EXPECT_NE(ask(hl7("API-1")).find("MSA|AE|"), std::string::npos);
  // Export passes go on (each refusal on standard error with -v: the
  // start's clean-up, the API port and two passes), and the cloud heard of
  // each directory once.
  ASSERT_TRUE(waitFor(90000, [&] { return said(exportDir) >= 4; })) << hubErr();
  EXPECT_EQ(linkLogs(exportDir), 1u);
  EXPECT_EQ(linkLogs(in), 1u);
  EXPECT_EQ(linkLogs(out), 1u);
  EXPECT_EQ(contentsOf(rootOnly), behind) << "read, written or deleted behind a link";
  EXPECT_FALSE(fs::exists(dataDir + "/timeSince.txt")) << "the message counts as written";
  for (const std::string &line : lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  EXPECT_TRUE(fs::is_empty(store));

  // Put back: the directories work as before.
  ASSERT_TRUE(putBack(exportDir));
  ASSERT_TRUE(putBack(in));
  ASSERT_TRUE(asAccount("echo " + std::string(kReal) + " > " + shellWord(exportDir + "/real.txt")));
  // The receiver holds the file before it answers, and the service removes
  // its copy only once the answer is in: both are awaited.
  ASSERT_TRUE(waitFor(90000, [&] { return getFile(store + "/real.txt") == std::string(kReal) + "\n"; })) << hubErr();
  EXPECT_TRUE(waitFor(90000, [&] { return !fs::exists(exportDir + "/real.txt"); })) << hubErr();
  EXPECT_NE(ask(hl7("API-2")).find("MSA|AA|"), std::string::npos);
  // Stored in the input directory (where a later EMR pass may already
  // have read it and sent it on).
  bool stored = false;
  for (const auto &e : fs::directory_iterator(in)) stored = stored || getFile(e.path()).find("API-2") != std::string::npos;
  for (const std::string &line : lines()) stored = stored || line.find("\"patient_id\":\"API-2\"") != std::string::npos;
  EXPECT_TRUE(stored);
  EXPECT_EQ(linkLogs(exportDir), 1u);
  EXPECT_EQ(linkLogs(in), 1u);
  EXPECT_EQ(contentsOf(rootOnly), behind);
  // A sanitizer build reports into the service's standard error.
  for (const char *report : {"Sanitizer", "runtime error"})
    EXPECT_EQ(getFile(tmp / "hub.err").find(report), std::string::npos) << hubErr();
}

}  // namespace
