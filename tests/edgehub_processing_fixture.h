// The fixture of the processing and export tests: a device data directory
// with the dictionary, the local cloud receiver, a process directory with
// the real pixscrub and the toolkit stand-ins, and a recording transcodr
// (kRecordingTranscodr) installed there under the name "transcodr"; images
// made with dump2dcm.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "cloudtest.h"
#include "core/base/text.h"
#include "edgehub/service/options.h"
#include "platform/process.h"

namespace fs = std::filesystem;

// In place of transcodr, for tests of how the service runs it: records its
// command line and rewrites its file in place (a copy and a rename, the
// bytes unchanged), or fails on demand.
//
//   transcodr [--worker N] [--verbose] (--skyvar|--skyvar2) --repeat
//             [--use-files] --data-dir DIR --process-dir DIR FILE
//
// In the data directory:
//   transcodr.calls  gets one line per run: the arguments, each between < >
//   transcodr.fail   holding a number N above 0: this run fails (exit 3) and
//                    the number goes down by one
//   transcodr.hold   while it exists the run waits (at most 120 s), so that
//                    a test can hold a worker inside its file
constexpr const char kRecordingTranscodr[] = R"(datadir= file=
line=
while [ $# -gt 0 ]; do
  line="$line<$1>"
  case "$1" in
    --data-dir) shift; datadir=$1; line="$line<$1>" ;;
    --process-dir|--worker) shift; line="$line<$1>" ;;
    -*) ;;
    *) file=$1 ;;
  esac
  shift
done
[ -n "$datadir" ] || { echo "transcodr: no --data-dir" >&2; exit 2; }
printf '%s\n' "$line" >> "$datadir/transcodr.calls"
echo "transcodr stand-in: $file"
n=0
while [ -e "$datadir/transcodr.hold" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done
if [ -s "$datadir/transcodr.fail" ]; then
  left=$(cat "$datadir/transcodr.fail")
  if [ "$left" -gt 0 ] 2>/dev/null; then
    echo $((left - 1)) > "$datadir/transcodr.fail"
    echo "transcodr stand-in: failing on demand" >&2
    exit 3
  fi
fi
[ -f "$file" ] || { echo "transcodr: no file $file" >&2; exit 1; }
cp -- "$file" "$file.transcodr" && mv -f -- "$file.transcodr" "$file"
)";

// A program of the process directory in its own process group (so that the
// end takes its children too), standard error into a file; killed at the end.
class Child {
 public:
  Child(std::vector<std::string> args, const std::string &errPath) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
};

class ProcessingTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    layOutDataDir(dataDir);
    procDir = tmp / "proc";
    exportDir = tmp / "export";
    fs::create_directories(procDir);
    fs::create_directories(exportDir);
    fs::create_directories(dataDir + "/__delete__");
    for (const char *tool : {"pixscrub", "dcmdump", "dump2dcm", "gdcmconv", "storescp", "tagpeek"})
      fs::create_symlink(std::string(EDGE_PROCESS_DIR) + "/" + tool, procDir + "/" + tool);
    replaceTool("transcodr", kRecordingTranscodr);
    copyBounded(config.dataDir, dataDir.c_str(), sizeof config.dataDir);
    copyBounded(config.processDir, procDir.c_str(), sizeof config.processDir);
    copyBounded(config.exportDir, exportDir.c_str(), sizeof config.exportDir);
    copyBounded(config.queueDir, (dataDir + "/Q").c_str(), sizeof config.queueDir);
    copyBounded(config.deleteDir, (dataDir + "/__delete__").c_str(), sizeof config.deleteDir);
    fs::create_directories(config.queueDir);
  }

  // A new receiver with a new script and an empty log.
  void restartReceiver(const std::string &scriptText) {
    stopReceiver();
    fs::remove(logPath);
    fs::remove(tmp / "port");
    startReceiver(scriptText);
  }

  void modes(bool anonymise, bool optimise, bool retain, bool useFiles = false) {
    state.anonymise = anonymise;
    state.optimise = optimise;
    state.retain = retain;
    state.useFiles = useFiles;
  }

  // A program of the process directory replaced by a script.
  void replaceTool(const std::string &name, const std::string &script) {
    fs::remove(procDir + "/" + name);
    putFile(procDir + "/" + name, "#!/bin/sh\n" + script);
    fs::permissions(procDir + "/" + name, fs::perms::owner_all);
  }

  static constexpr int kWidth = 200, kHeight = 100;
  static constexpr const char *kMadeImageUid = "1.2.826.0.1.3680043.2.1143.77.1";

  // A grey 200 x 100 image (every sample 100) with the patient Doe^Jane,
  // PID1234567; extra is dump text for the data set; with frames, that
  // many such frames.
  static bool makeImage(const std::string &path, const std::string &extra = "",
                        const std::string &sopClass = "1.2.840.10008.5.1.4.1.1.6.1",
                        const std::string &uid = kMadeImageUid, int frames = 1) {
    putFile(path + ".px", std::string(kWidth * kHeight * frames, static_cast<char>(100)));
    std::string dump = "(0002,0010) UI =LittleEndianExplicit\n"
                       "(0008,0016) UI [" + sopClass + "]\n"
                       "(0008,0018) UI [" + uid + "]\n"
                       "(0010,0010) PN [Doe^Jane]\n"
                       "(0010,0020) LO [PID1234567]\n" +
                       extra + (frames > 1 ? "(0028,0008) IS [" + std::to_string(frames) + "]\n" : "") +
                       "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n"
                       "(0028,0010) US " + std::to_string(kHeight) + "\n(0028,0011) US " + std::to_string(kWidth) +
                       "\n(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n(0028,0103) US 0\n"
                       "(7fe0,0010) OB =" + path + ".px\n";
    bool ok = dicomFromDump(path, dump);
    fs::remove(path + ".px");
    return ok;
  }

  // The patient's birth date as extra dump text for makeImage; the cines of
  // the road's tests carry it too.
  static constexpr const char *kBirthDate = "(0010,0030) DA [19730415]\n";
  // Which of the patient's values (name, ID, birth date) the bytes hold,
  // "" when none.
  static std::string plantedIn(const std::string &bytes) {
    std::string found;
    for (const char *value : {"Doe^Jane", "PID1234567", "19730415"})
      if (bytes.find(value) != std::string::npos) found += std::string(found.empty() ? "" : ", ") + value;
    return found;
  }

  // A real JPEG picture (no DICOM in it) at path, from makeImage's image.
  bool makeJpeg(const std::string &path) {
    const std::string image = path + ".source.dcm";
    const bool ok = makeImage(image) && sh("dcmj2pnm -q +oj " + q(image) + " " + q(path)) == 0;
    fs::remove(image);
    return ok && getFile(path).compare(0, 3, "\xff\xd8\xff") == 0;
  }

  // The data set of the DICOM file at from, without preamble and meta
  // header, at to, in the transfer syntax of the toolkit's option xfer
  // ("+ti" implicit, "+te" explicit, "+tb" big endian VR).
  static bool bareDataSet(const std::string &from, const std::string &to, const std::string &xfer) {
    return sh("dcmconv -q -F " + xfer + " " + q(from) + " " + q(to)) == 0;
  }

  // The pixel samples of a native 8-bit file ("" when it has none).
  std::string pixelsOf(const std::string &path) {
    const std::string dir = tmp / "raw";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(path, dir + "/f.dcm");
    if (sh("cd '" + dir + "' && dcmdump +W . f.dcm >/dev/null 2>&1") != 0) return "";
    return getFile(dir + "/f.dcm.0.raw");
  }

  // The dcmdump text of a file.
  std::string dumpOf(const std::string &path) {
    const std::string out = tmp / "dump.txt";
    sh("dcmdump " + q(path) + " > " + q(out) + " 2>&1");
    return getFile(out);
  }

  // The verbs of the lines that reached the receiver.
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const std::string &line : lines()) {
      size_t a = line.find('|');
      size_t b = a == std::string::npos ? a : line.find('|', a + 1);
      out.push_back(b == std::string::npos ? line : line.substr(a + 1, b - a - 1));
    }
    return out;
  }

  bool receiverGot(const std::string &verb) const {
    for (const std::string &v : verbs())
      if (v == verb) return true;
    return false;
  }

  // The runs of the transcodr stand-in, one line of <arguments> each.
  std::vector<std::string> transcodeCalls() const {
    std::vector<std::string> out;
    std::istringstream in(getFile(dataDir + "/transcodr.calls"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  static void setAge(const std::string &path, time_t seconds) {
    struct utimbuf t;
    t.actime = t.modtime = time(nullptr) - seconds;
    utime(path.c_str(), &t);
  }

  static std::string q(const std::string &s) { return platform::shellQuote(s); }

  // ---- the quarantine ----

  std::string quarantineDir() const { return dataDir + "/quarantine"; }
  // The names in the quarantine (none when it is missing).
  std::set<std::string> quarantined() const {
    std::set<std::string> out;
    if (!fs::exists(quarantineDir())) return out;
    for (const auto &e : fs::directory_iterator(quarantineDir())) out.insert(e.path().filename().string());
    return out;
  }
  // The path of the one kept file whose own name is name (its entry time
  // and number before it); "" when there is none, or more than one.
  std::string keptFile(const std::string &name) const {
    std::string found;
    int count = 0;
    for (const std::string &n : quarantined())
      if (n.size() > name.size() && n.compare(n.size() - name.size() - 1, std::string::npos, "." + name) == 0) {
        found = quarantineDir() + "/" + n;
        ++count;
      }
    return count == 1 ? found : "";
  }
  // The LOG line that names a kept file.
  static std::string keptLine(const std::string &path) { return "Skyvar:  file kept in quarantine as " + path; }
  // The file of name is kept with bytes, readable by root only, and the
  // last LOG names it.
  void expectKept(const std::string &name, const std::string &bytes) const {
    const std::string kept = keptFile(name);
    ASSERT_FALSE(kept.empty()) << "nothing kept under " << name;
    EXPECT_TRUE(getFile(kept) == bytes) << "the kept file is not the file as it came";
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(quarantineDir()).permissions() & fs::perms::all, fs::perms::owner_all);
    const std::vector<std::string> logs = logTexts();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), keptLine(kept));
  }

  // ---- the real service ----

  // The receiver's script for the service: its check-in answered, cloud
  // logs taken, then the rules of rest.
  static std::string serviceScriptWith(const std::string &rest) {
    return "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer ok\nheartbeat answer optimize=D\n"
           "failure answer OK\nLOG answer ok\n" +
           rest;
  }
  // edgehub run from bin (its process directory) on the data and export
  // directories with the options, standard error into hub.err.
  std::unique_ptr<Child> startService(const std::vector<std::string> &options,
                                      const std::string &bin = EDGE_PROCESS_DIR) {
    putFile(dataDir + "/" + datadir::kReceiver, "127.0.0.1");
    std::vector<std::string> args = {bin + "/edgehub", "--forked-child", "-d", dataDir, "-s", "3", "-V", exportDir};
    args.insert(args.end(), options.begin(), options.end());
    auto hub = std::make_unique<Child>(args, tmp / "hub.err");
    EXPECT_GT(hub->pid, 0);
    return hub;
  }
  // Waits, in 100 ms steps, until done() holds; the limit only keeps a
  // broken program from hanging the test (the service's first passes come
  // after 10 s).
  template <class F>
  static bool waitUntil(int limitMs, F done) {
    for (int waited = 0; waited < limitMs && !done(); waited += 100) platform::sleepMs(100);
    return done();
  }
  std::string serviceErr() const { return "edgehub:\n" + getFile(tmp / "hub.err"); }

  std::string procDir, exportDir;
  EdgeConfig config;
  EdgeState state;
};
