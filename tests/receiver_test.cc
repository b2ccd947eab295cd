// The DICOM receiver, started as the installer registers it, receives an
// object sent with dcmsend and the whole file appears in its target
// directory. Slow and broken senders (a sender of the tests' own,
// tests/dicom_peer.py) hold only their own association, which ends at its
// time limits, and what they stored before stays.
#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <set>
#include <thread>
#include <map>
#include <memory>

#include "core/dicom/dicomfile.h"
#include "platform/sync.h"
#include "platform/filemove.h"
#include "rawdicom.h"
#include "small_fs.h"
#include "testutil.h"

extern char **environ;

static bool listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The receiver with the service's command line; options (time limits, the
// cap) go before the port. Its standard error goes into errPath when one is
// given.
class Receiver {
 public:
  Receiver(const std::string &dataDir, const std::string &target, int port,
           const std::vector<std::string> &options = {},
           const std::string &program = std::string(EDGE_PROCESS_DIR) + "/storescp", const std::string &errPath = "")
      : port_(port) {
    std::vector<std::string> args = {program, "-od", dataDir, "--data-dir", dataDir, "--export-dir-only", target, "-qq"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(std::to_string(port));
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errPath.empty())
      posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && pid_ > 0 && !listening(port); ++i) platform::sleepMs(50);
  }
  ~Receiver() { stop(); }
  // As the service is stopped: SIGTERM to the receiver's own process.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool up() const { return pid_ > 0 && listening(port_); }

 private:
  pid_t pid_ = -1;
  int port_;
};

static std::vector<std::string> filesIn(const std::string &dir) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

TEST(Receiver, ObjectsArriveWholeInTheTargetDirectory) {
  TempDir data, exportRoot;
  const std::string queue = data / "Q";
  const std::string exportDir = exportRoot / "export dir";
  std::string frames;
  for (int i = 0; i < 200000; ++i) frames += static_cast<char>(i * 7);
  putFile(data / "pixels.raw", frames);
  ASSERT_TRUE(dicomFromDump(data / "us.dcm",
                            "(0008,0016) UI =UltrasoundMultiframeImageStorage\n"
                            "(0008,0018) UI [1.2.826.0.1.3680043.55.1]\n"
                            "(0008,0060) CS [US]\n(0010,0010) PN [Doe^Jane]\n"
                            "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [2]\n"
                            "(0028,0010) US 500\n(0028,0011) US 200\n(0028,0100) US 8\n(0028,0101) US 8\n"
                            "(0028,0102) US 7\n(0028,0103) US 0\n"
                            "(7fe0,0010) OB =" + data / "pixels.raw" + "\n"));
  for (const std::string &target : {queue, exportDir}) {
    int port = freePort();
    Receiver receiver(data.path(), target, port);
    ASSERT_TRUE(receiver.up()) << target;
    ASSERT_EQ(sh("dcmsend -q localhost " + std::to_string(port) + " '" + data / "us.dcm" + "'"), 0);
    std::vector<std::string> got;
    for (int i = 0; i < 200 && got.empty(); ++i) {
      platform::sleepMs(50);
      if (std::filesystem::exists(target)) got = filesIn(target);
    }
    ASSERT_EQ(got.size(), 1u) << target;
    char uid[128];
    ASSERT_NE(getMediaSopInstanceUid(got[0].c_str(), uid, sizeof uid), nullptr);
    EXPECT_STREQ(uid, "1.2.826.0.1.3680043.55.1");
    // The pixels came through whole.
    std::filesystem::create_directories(data / "dumped");
    EXPECT_EQ(sh("dcmdump -q +W '" + data / "dumped" + "' '" + got[0] + "' > /dev/null"), 0);
    std::string raw = getFile(data / "dumped/" + std::filesystem::path(got[0]).filename().string() + ".0.raw");
    EXPECT_EQ(raw.size(), frames.size());
    EXPECT_TRUE(raw == frames);
    std::filesystem::remove_all(data / "dumped");
    EXPECT_TRUE(filesIn(data / "scp.incoming").empty());
  }
}

// The pixel data of a file as dcmdump writes it out: the samples of a
// native one, every fragment (offset table first) of an encapsulated one.
static std::vector<std::string> pixelPartsOf(const std::string &path, const std::string &work) {
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  std::vector<std::string> parts;
  if (sh("dcmdump -q +W '" + work + "' '" + path + "' > /dev/null 2>&1") != 0) return parts;
  const std::string base = work + "/" + std::filesystem::path(path).filename().string();
  for (int i = 0; std::filesystem::exists(base + "." + std::to_string(i) + ".raw"); ++i)
    parts.push_back(getFile(base + "." + std::to_string(i) + ".raw"));
  return parts;
}

// The transfer syntax UID of a file's meta information.
static std::string syntaxOf(const std::string &path) {
  const std::string out = path + ".syntax";
  sh("dcmdump -q -Un +P TransferSyntaxUID '" + path + "' > '" + out + "' 2>/dev/null");
  const std::string text = getFile(out);
  std::filesystem::remove(out);
  const size_t a = text.find('['), b = text.find(']');
  return a == std::string::npos || b == std::string::npos || b < a ? "" : text.substr(a + 1, b - a - 1);
}

// Each transfer syntax that the scrubber and the transcoder read is taken
// from a sender that offers only the file's own (uncompressed files are
// offered in every uncompressed syntax; explicit little endian is taken),
// and the object is stored as it was sent: in that syntax, every fragment
// of its pixel data unchanged. Video, which they cannot scrub, is refused:
// the sender keeps it.
TEST(Receiver, StoresEachReadableSyntaxAsSentAndRefusesVideo) {
  TempDir data;
  const std::string queue = data / "Q", in = data / "in";
  std::filesystem::create_directories(in);
  std::string frames;
  for (int i = 0; i < 64 * 48 * 3; ++i) frames += static_cast<char>(i * 7);
  putFile(in + "/px8", frames);
  std::string words;
  for (int i = 0; i < 64 * 48; ++i) words += std::string{static_cast<char>(i * 37), static_cast<char>((i >> 3) & 0x0f)};
  putFile(in + "/px12", words);
  putFile(in + "/fragment", frames.substr(0, 100));
  const std::string head = "(0008,0018) UI [1.2.826.0.1.3680043.55.7]\n(0010,0010) PN [Doe^Jane]\n"
                           "(0028,0010) US 48\n(0028,0011) US 64\n(0028,0103) US 0\n";
  ASSERT_TRUE(dicomFromDump(in + "/cine", "(0008,0016) UI =UltrasoundMultiframeImageStorage\n" + head +
                                              "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [3]\n"
                                              "(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n"
                                              "(7fe0,0010) OB =" + in + "/px8\n"));
  ASSERT_TRUE(dicomFromDump(in + "/ct12", "(0008,0016) UI =CTImageStorage\n" + head +
                                              "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n"
                                              "(0028,0100) US 16\n(0028,0101) US 12\n(0028,0102) US 11\n"
                                              "(7fe0,0010) OW =" + in + "/px12\n"));
  // A video's syntax with one fragment in place of a stream.
  auto video = [&](const std::string &syntax) {
    return "dump2dcm -q +l 100000 /dev/stdin OUT <<'EOF'\n(0002,0010) UI [" + syntax +
           "]\n(0008,0016) UI =VideoEndoscopicImageStorage\n" + head +
           "(0028,0002) US 3\n(0028,0004) CS [YBR_PARTIAL_420]\n(0028,0006) US 0\n(0028,0008) IS [1]\n"
           "(0028,0100) US 8\n(0028,0101) US 8\n(0028,0102) US 7\n"
           "(7fe0,0010) OB (PixelSequence #=2)\n(fffe,e000) pi (no value available)\n"
           "(fffe,e000) pi =" + in + "/fragment\n(fffe,e0dd) na (SequenceDelimitationItem)\nEOF";
  };
  const struct {
    const char *what, *syntax;
    std::string make;    // turns CINE or CT12 into OUT
    const char *stored;  // the syntax stored ("": its own), nullptr: refused
  } cases[] = {
      {"explicit little endian", "1.2.840.10008.1.2.1", "cp CINE OUT", ""},
      {"implicit little endian", "1.2.840.10008.1.2", "dcmconv -q +ti CINE OUT", "1.2.840.10008.1.2.1"},
      {"explicit big endian", "1.2.840.10008.1.2.2", "dcmconv -q +tb CINE OUT", "1.2.840.10008.1.2.1"},
      {"deflated", "1.2.840.10008.1.2.1.99", "dcmconv -q +td CINE OUT", ""},
      {"RLE", "1.2.840.10008.1.2.5", "dcmcrle -q CINE OUT", ""},
      {"JPEG baseline", "1.2.840.10008.1.2.4.50", "dcmcjpeg -q +eb +un CINE OUT", ""},
      {"JPEG extended, 12 bits", "1.2.840.10008.1.2.4.51", "dcmcjpeg -q +ee +un CT12 OUT", ""},
      {"JPEG lossless", "1.2.840.10008.1.2.4.57", "dcmcjpeg -q +el CINE OUT", ""},
      {"JPEG lossless SV1", "1.2.840.10008.1.2.4.70", "dcmcjpeg -q +e1 CINE OUT", ""},
      {"JPEG-LS lossless", "1.2.840.10008.1.2.4.80", "dcmcjpls -q +el CINE OUT", ""},
      {"JPEG-LS near-lossless", "1.2.840.10008.1.2.4.81", "dcmcjpls -q +en +un CINE OUT", ""},
      {"JPEG 2000 lossless", "1.2.840.10008.1.2.4.90", "gdcmconv --j2k CINE OUT", ""},
      {"JPEG 2000", "1.2.840.10008.1.2.4.91", "gdcmconv --j2k --lossy -r 5 CINE OUT > /dev/null", ""},
      {"MPEG-2", "1.2.840.10008.1.2.4.100", video("1.2.840.10008.1.2.4.100"), nullptr},
      {"H.264", "1.2.840.10008.1.2.4.102", video("1.2.840.10008.1.2.4.102"), nullptr},
      {"HEVC", "1.2.840.10008.1.2.4.107", video("1.2.840.10008.1.2.4.107"), nullptr},
  };
  const int port = freePort();
  Receiver receiver(data.path(), queue, port);
  ASSERT_TRUE(receiver.up());
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sent = in + "/sent" + std::to_string(++n) + ".dcm";
    std::string make = c.make;
    for (const auto &[word, value] : {std::pair<std::string, std::string>{"CINE", in + "/cine"},
                                      {"CT12", in + "/ct12"}, {"OUT", sent}})
      for (size_t at = make.find(word); at != std::string::npos; at = make.find(word, at + value.size()))
        make.replace(at, word.size(), "'" + value + "'");
    ASSERT_EQ(sh(make), 0) << make;
    ASSERT_EQ(syntaxOf(sent), c.syntax);
    // Only the file's own syntax is offered (-dn: never decompressed).
    const std::string report = in + "/report" + std::to_string(n);
    ASSERT_EQ(sh("dcmsend -q -dn --create-report-file '" + report + "' localhost " + std::to_string(port) + " '" +
                 sent + "'"),
              0);
    const std::string reportText = getFile(report);
    if (!c.stored) {
      EXPECT_NE(reportText.find("no acceptable presentation context"), std::string::npos) << reportText;
      continue;
    }
    EXPECT_NE(reportText.find("Success"), std::string::npos) << reportText;
    std::vector<std::string> got;
    for (int i = 0; i < 200 && got.empty(); ++i) {
      if (std::filesystem::exists(queue)) got = filesIn(queue);
      if (got.empty()) platform::sleepMs(50);
    }
    if (got.size() != 1) {
      ADD_FAILURE() << got.size() << " files stored";
      continue;
    }
    EXPECT_EQ(syntaxOf(got[0]), *c.stored ? c.stored : c.syntax);
    const std::vector<std::string> sentParts = pixelPartsOf(sent, data / "sentparts");
    EXPECT_FALSE(sentParts.empty());
    EXPECT_TRUE(pixelPartsOf(got[0], data / "gotparts") == sentParts) << "the pixel data changed";
    std::filesystem::remove(got[0]);
  }
  EXPECT_TRUE(filesIn(queue).empty()) << "a refused object was stored";
}

// A sender that offers a JPEG-baseline cine in one presentation context
// together with the uncompressed syntaxes (as modalities set to compress
// do) gets JPEG baseline chosen, and the cine is stored as it was made.
TEST(Receiver, TakesTheCompressionASenderOffersBesideUncompressedSyntaxes) {
  TempDir data;
  const std::string queue = data / "Q";
  std::string frames;
  for (int i = 0; i < 64 * 48 * 2; ++i) frames += static_cast<char>(i * 7);
  putFile(data / "px", frames);
  ASSERT_TRUE(dicomFromDump(data / "native.dcm",
                            "(0008,0016) UI =UltrasoundMultiframeImageStorage\n"
                            "(0008,0018) UI [1.2.826.0.1.3680043.55.8]\n(0010,0010) PN [Doe^Jane]\n"
                            "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0008) IS [2]\n"
                            "(0028,0010) US 48\n(0028,0011) US 64\n(0028,0100) US 8\n(0028,0101) US 8\n"
                            "(0028,0102) US 7\n(0028,0103) US 0\n(7fe0,0010) OB =" + data / "px" + "\n"));
  ASSERT_EQ(sh("dcmcjpeg -q +eb +un '" + data / "native.dcm" + "' '" + data / "cine.dcm" + "'"), 0);
  putFile(data / "sender.cfg",
          "[[TransferSyntaxes]]\n[Offered]\nTransferSyntax1 = LocalEndianExplicit\n"
          "TransferSyntax2 = LittleEndianImplicit\nTransferSyntax3 = JPEGBaseline\n"
          "[[PresentationContexts]]\n[Cine]\nPresentationContext1 = UltrasoundMultiframeImageStorage\\Offered\n"
          "[[Profiles]]\n[Sender]\nPresentationContexts = Cine\n");
  const int port = freePort();
  Receiver receiver(data.path(), queue, port);
  ASSERT_TRUE(receiver.up());
  ASSERT_EQ(sh("storescu -q -xf '" + data / "sender.cfg" + "' Sender localhost " + std::to_string(port) + " '" +
               data / "cine.dcm" + "'"),
            0);
  std::vector<std::string> got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    if (std::filesystem::exists(queue)) got = filesIn(queue);
    if (got.empty()) platform::sleepMs(50);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(syntaxOf(got[0]), "1.2.840.10008.1.2.4.50");
  EXPECT_TRUE(pixelPartsOf(got[0], data / "got") == pixelPartsOf(data / "cine.dcm", data / "sent"));
}

// The sender of the tests' own (tests/dicom_peer.py) with its steps, in a
// process group of its own that ends with the test. It logs a line for
// each thing that happened to its association.
class Peer {
 public:
  Peer(int port, const std::string &log, const std::vector<std::string> &steps) : log_(log) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(EDGE_SOURCE_DIR) + "/tests/dicom_peer.py",
                                      std::to_string(port), log};
    args.insert(args.end(), steps.begin(), steps.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string lines() const { return getFile(log_); }
  bool said(const std::string &line) const { return ("\n" + lines()).find("\n" + line + "\n") != std::string::npos; }
  std::string report() const { return "sender's log:\n" + lines() + getFile(log_ + ".err"); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// The command lines of the running processes (arguments joined by blanks)
// that name text, by process id; zombies have none.
static std::map<pid_t, std::string> processesNaming(const std::string &text) {
  std::map<pid_t, std::string> out;
  DIR *proc = opendir("/proc");
  if (!proc) return out;
  while (struct dirent *e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    std::string cmdline = getFile(std::string("/proc/") + e->d_name + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) out[pid] = cmdline;
  }
  closedir(proc);
  return out;
}

// The receiver's processes: its own, its delivering process and one for
// each association it serves (each a fork of the receiver, with its command
// line, which names the data directory). kIdle while it serves none.
constexpr size_t kIdle = 2;
static size_t receiverProcessesOver(const std::string &dataDir) {
  size_t n = 0;
  for (const auto &[pid, cmdline] : processesNaming(" --data-dir " + dataDir + " "))
    n += cmdline.rfind(std::string(EDGE_PROCESS_DIR) + "/storescp ", 0) == 0;
  return n;
}

// A secondary capture of 64 x 48 samples in explicit VR little endian.
static bool makeObject(const std::string &path, const std::string &uid) {
  std::string px;
  for (int i = 0; i < 64 * 48; ++i) px += static_cast<char>(i * 13 + uid.size());
  putFile(path + ".px", px);
  const bool ok = dicomFromDump(path, "(0002,0010) UI =LittleEndianExplicit\n"
                                      "(0008,0016) UI =SecondaryCaptureImageStorage\n"
                                      "(0008,0018) UI [" + uid + "]\n(0010,0010) PN [Doe^Jane]\n"
                                      "(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n"
                                      "(0028,0010) US 48\n(0028,0011) US 64\n(0028,0100) US 8\n(0028,0101) US 8\n"
                                      "(0028,0102) US 7\n(0028,0103) US 0\n(7fe0,0010) OB =" + path + ".px\n");
  std::filesystem::remove(path + ".px");
  return ok;
}

// The file of dir that holds the object of uid, "" when none does.
static std::string fileOf(const std::string &dir, const std::string &uid) {
  if (!std::filesystem::exists(dir)) return "";
  for (const std::string &path : filesIn(dir)) {
    char got[128];
    if (getMediaSopInstanceUid(path.c_str(), got, sizeof got) && uid == got) return path;
  }
  return "";
}

// Waits until the object of sent (whose instance is uid) is delivered into
// target and checks that its pixels came whole; "" when they did.
static std::string deliveredWhole(const std::string &target, const std::string &sent, const std::string &uid,
                                  const std::string &work) {
  std::string got;
  waitFor(20000, [&] { return !(got = fileOf(target, uid)).empty(); });
  if (got.empty()) return uid + " was not delivered";
  const std::vector<std::string> parts = pixelPartsOf(sent, work + "/sent");
  if (parts.empty() || pixelPartsOf(got, work + "/got") != parts) return uid + " was delivered with other pixels";
  return "";
}

constexpr const char *kSlowUid = "1.2.826.0.1.3680043.2.1143.56.";

// While one sender trickles a store, a byte a second, which the receiver
// takes for as long as its default limits allow, a C-ECHO and a C-STORE
// from another sender are served at once and the object is delivered whole.
// When the service stops, the slow association ends with it and no process
// of the receiver stays behind.
TEST(Receiver, ASlowSenderHoldsOnlyItsOwnAssociation) {
  TempDir in, data;
  const std::string queue = data / "Q";
  for (const char *n : {"1", "2", "3"}) ASSERT_TRUE(makeObject(in / (std::string(n) + ".dcm"), kSlowUid + std::string(n)));
  const int port = freePort();
  Receiver receiver(data.path(), queue, port);
  ASSERT_TRUE(receiver.up());
  Peer slow(port, in / "slow.log", {"store", in / "1.dcm", "trickle", in / "2.dcm", "1"});
  ASSERT_TRUE(waitFor(60000, [&] { return slow.said("trickling"); })) << slow.report();
  EXPECT_EQ(slow.lines(), "stored 0000\ntrickling\n");

  ASSERT_EQ(sh("echoscu -q -to 30 -ta 30 127.0.0.1 " + std::to_string(port)), 0) << "a C-ECHO waited";
  ASSERT_EQ(sh("dcmsend -q -to 30 -ta 30 -td 30 127.0.0.1 " + std::to_string(port) + " " + shellWord(in / "3.dcm")), 0)
      << "a C-STORE waited";
  EXPECT_EQ(deliveredWhole(queue, in / "3.dcm", kSlowUid + std::string("3"), in / "work"), "");
  EXPECT_EQ(deliveredWhole(queue, in / "1.dcm", kSlowUid + std::string("1"), in / "work"), "");
  EXPECT_FALSE(slow.said("cut")) << "the slow sender was cut meanwhile, which proves nothing";

  receiver.stop();
  EXPECT_TRUE(waitFor(30000, [&] { return slow.said("cut"); })) << slow.report();
  std::map<pid_t, std::string> left;
  EXPECT_TRUE(waitFor(30000, [&] { return (left = processesNaming(data.path())).empty(); }))
      << left.size() << " processes stayed, such as " << left.begin()->second;
  EXPECT_EQ(fileOf(queue, kSlowUid + std::string("2")), "");
}

// Each time limit cuts the sender it is meant for, well within the wait
// below, where the toolkit's own fall-backs (a request time-out of 30 s, a
// socket time-out of 60 s, none for the whole association) would not. The
// association's process ends with it, what the sender stored before is
// delivered whole, and the receiver goes on serving.
TEST(Receiver, SlowSendersAreCutAtTheirLimits) {
  TempDir in;
  for (const char *n : {"1", "2"}) ASSERT_TRUE(makeObject(in / (std::string(n) + ".dcm"), kSlowUid + std::string(n)));
  const struct {
    const char *what;
    std::vector<std::string> options, steps;
    int cutWithinMs;
  } cases[] = {
      {"bytes trickling into a store",
       {"--association-limit", "3"},
       {"store", in / "1.dcm", "trickle", in / "2.dcm", "1"},
       120000},
      {"silence after a store", {"--dimse-timeout", "2"}, {"store", in / "1.dcm", "silent"}, 45000},
      {"silence in the middle of a store",
       {"--dimse-timeout", "2"},
       {"store", in / "1.dcm", "trickle", in / "2.dcm", "100000"},
       45000},
      {"silence before the association request", {"--acse-timeout", "2"}, {"silent"}, 20000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    const std::string queue = data / "Q", log = in / ("peer" + std::to_string(&c - cases) + ".log");
    const int port = freePort();
    Receiver receiver(data.path(), queue, port, c.options);
    ASSERT_TRUE(receiver.up());
    Peer peer(port, log, c.steps);
    EXPECT_TRUE(waitFor(c.cutWithinMs, [&] { return peer.said("cut"); })) << peer.report();
    if (c.steps[0] == "store") {
      EXPECT_TRUE(peer.said("stored 0000")) << peer.report();
      EXPECT_EQ(deliveredWhole(queue, in / "1.dcm", kSlowUid + std::string("1"), in / "work"), "");
    }
    EXPECT_TRUE(waitFor(20000, [&] { return receiverProcessesOver(data.path()) == kIdle; }))
        << "the association's process outlived it";
    EXPECT_EQ(sh("echoscu -q -to 30 -ta 30 127.0.0.1 " + std::to_string(port)), 0);
    EXPECT_TRUE(filesIn(data / "scp.incoming").empty());
    EXPECT_EQ(fileOf(queue, kSlowUid + std::string("2")), "");
  }
}

// An object whose sequences nest far deeper than the toolkit's reader can
// follow (it recurses a level at a time and runs out of stack) is stored
// as it came, never read on the way (the gateway's own bounded checks deal
// with it), and the receiver goes on serving. The toolkit's own senders
// read a file before they send it, so the tests' sender sends it as it
// stands.
TEST(Receiver, AnObjectNestedTooDeepIsStoredUnreadAndTheReceiverGoesOn) {
  TempDir in, data;
  const std::string queue = data / "Q";
  const std::string sc = "1.2.840.10008.5.1.4.1.1.7", uid = "1.2.826.0.1.3680043.2.1143.5";
  putFile(in / "deep.dcm", rawdicom::file(rawdicom::element(8, 0x16, "UI", sc) + rawdicom::element(8, 0x18, "UI", uid) +
                                              rawdicom::nestedSequences(100000, ""),
                                          -1, sc));
  ASSERT_TRUE(makeObject(in / "after.dcm", kSlowUid + std::string("9")));
  const int port = freePort();
  Receiver receiver(data.path(), queue, port);
  ASSERT_TRUE(receiver.up());
  {
    Peer deep(port, in / "deep.log", {"store", in / "deep.dcm"});
    ASSERT_TRUE(waitFor(60000, [&] { return !deep.lines().empty(); })) << deep.report();
    EXPECT_EQ(deep.lines(), "stored 0000\n");
  }
  std::string stored;
  EXPECT_TRUE(waitFor(20000, [&] { return !(stored = fileOf(queue, uid)).empty(); }));
  // The data set begins with its SOP Class UID element.
  const std::string first("\x08\x00\x16\x00UI", 6), sent = getFile(in / "deep.dcm"), got = getFile(stored);
  EXPECT_TRUE(got.find(first) != std::string::npos && got.substr(got.find(first)) == sent.substr(sent.find(first)))
      << "the data set changed on the way";
  EXPECT_EQ(sh("echoscu -q -to 30 -ta 30 127.0.0.1 " + std::to_string(port)), 0) << "the receiver ended";
  ASSERT_EQ(sh("dcmsend -q -to 30 -ta 30 -td 30 127.0.0.1 " + std::to_string(port) + " " + shellWord(in / "after.dcm")),
            0);
  EXPECT_EQ(deliveredWhole(queue, in / "after.dcm", kSlowUid + std::string("9"), in / "work"), "");
}

// An object whose association's process ended after it answered the store
// and before it moved the object (cut, killed) waits in the staging
// directory under its own name: the receiver delivers it as it stands,
// without a restart and without any further object, and goes on serving.
TEST(Receiver, AStoreLeftInTheStagingDirectoryIsDeliveredWithoutARestart) {
  TempDir in, data;
  const std::string queue = data / "Q", staging = data / "scp.incoming";
  ASSERT_TRUE(makeObject(in / "1.dcm", kSlowUid + std::string("1")));
  const int port = freePort();
  Receiver receiver(data.path(), queue, port);
  ASSERT_TRUE(receiver.up());
  platform::sleepMs(1500);  // past the receiver's first look
  putFile(staging + "/SC.1.2.3", getFile(in / "1.dcm"));
  EXPECT_EQ(deliveredWhole(queue, in / "1.dcm", kSlowUid + std::string("1"), in / "work"), "");
  EXPECT_TRUE(filesIn(staging).empty());
  EXPECT_EQ(sh("echoscu -q -to 30 -ta 30 127.0.0.1 " + std::to_string(port)), 0) << "the receiver ended";
}

// With a cap of N associations served at once, N senders that hold their
// associations open are served (each stores an object and waits), and one
// more is rejected at once, while the N are still held, with an
// A-ASSOCIATE-RJ (rejected-transient, by the service provider's
// presentation layer, local limit exceeded) that the toolkit's own sender
// reads as such. Rejections are reported on standard error, a line for the
// first and the rest counted later. Once one of the N ends, the next
// association is served.
TEST(Receiver, AnAssociationBeyondTheCapIsRejectedAtOnce) {
  constexpr int kCap = 3;
  TempDir in, data;
  const std::string queue = data / "Q", err = in / "receiver.err";
  auto object = [&](int n) { return in / (std::to_string(n) + ".dcm"); };
  auto uid = [&](int n) { return kSlowUid + std::to_string(30 + n); };
  for (int n = 1; n <= kCap + 1; ++n) ASSERT_TRUE(makeObject(object(n), uid(n)));
  const int port = freePort();
  Receiver receiver(data.path(), queue, port, {"--max-associations", std::to_string(kCap), "--dimse-timeout", "600"},
                    std::string(EDGE_PROCESS_DIR) + "/storescp", err);
  ASSERT_TRUE(receiver.up());
  // The probes of up() are associations too: until they are gone.
  ASSERT_TRUE(waitFor(20000, [&] { return receiverProcessesOver(data.path()) == kIdle; }));

  std::vector<std::unique_ptr<Peer>> held;
  for (int n = 1; n <= kCap; ++n)
    held.push_back(std::make_unique<Peer>(port, in / ("held" + std::to_string(n) + ".log"),
                                          std::vector<std::string>{"store", object(n), "silent"}));
  for (const auto &peer : held) ASSERT_TRUE(waitFor(60000, [&] { return peer->said("silent"); })) << peer->report();
  for (const auto &peer : held) EXPECT_EQ(peer->lines(), "stored 0000\nsilent\n");

  Peer extra(port, in / "extra.log", {"store", object(kCap + 1)});
  ASSERT_TRUE(waitFor(60000, [&] { return !extra.lines().empty(); })) << extra.report();
  EXPECT_EQ(extra.lines(), "failed: association rejected (result 2, source 3, reason 2)\n");
  const std::string echo = in / "echo.out";
  EXPECT_NE(sh("echoscu -v -to 30 -ta 30 127.0.0.1 " + std::to_string(port) + " > " + shellWord(echo) + " 2>&1"), 0);
  EXPECT_NE(getFile(echo).find("Association Rejected"), std::string::npos) << getFile(echo);
  EXPECT_NE(getFile(echo).find("Result: Rejected Transient, Source: Service Provider (Presentation Related)"),
            std::string::npos)
      << getFile(echo);
  EXPECT_NE(getFile(echo).find("Reason: Local Limit Exceeded"), std::string::npos) << getFile(echo);
  for (const auto &peer : held) EXPECT_FALSE(peer->said("cut")) << "a held association was dropped";
  EXPECT_EQ(receiverProcessesOver(data.path()), kIdle + kCap);
  const std::string said = getFile(err);
  EXPECT_EQ(said,
            "storescp: association from 127.0.0.1 rejected: as many as --max-associations are served already (" +
                std::to_string(kCap) + " served)\n");

  held.front().reset();
  EXPECT_TRUE(waitFor(30000, [&] { return sh("echoscu -q -to 30 -ta 30 127.0.0.1 " + std::to_string(port)) == 0; }))
      << "no association was served once one of the held ones ended";
  for (int n = 1; n <= kCap; ++n) EXPECT_EQ(deliveredWhole(queue, object(n), uid(n), in / "work"), "");
  EXPECT_EQ(fileOf(queue, uid(kCap + 1)), "");
}

// What a stopped run left in its staging directory is settled at the next
// start by the name the receiver gave it, never by a look at its content:
// a file still named "<name>.part" was being received when its process
// ended, before its sender was answered, and goes, cut short or not; every
// other was whole when its sender was told it is stored and is delivered
// as it is, also one that the toolkit's reader cannot read within its
// bounds (sequences nested too deep for its stack; the gateway's own
// bounded checks keep it from going further).
TEST(Receiver, LeftOverObjectsAreSettledByTheirNames) {
  TempDir in, data;
  const std::string queue = data / "Q", staging = data / "scp.incoming";
  std::filesystem::create_directories(staging);
  ASSERT_TRUE(makeObject(in / "whole.dcm", kSlowUid + std::string("21")));
  const std::string whole = getFile(in / "whole.dcm");
  const std::string sc = "1.2.840.10008.5.1.4.1.1.7";
  const std::string deep =
      rawdicom::file(rawdicom::element(8, 0x16, "UI", sc) + rawdicom::element(8, 0x18, "UI", kSlowUid + std::string("22")) +
                         rawdicom::nestedSequences(100000, ""),
                     -1, sc);
  const struct {
    const char *what, *name;
    std::string content;
    bool delivered;
  } cases[] = {
      {"answered", "SC.1", whole, true},
      {"answered, nested too deep for the toolkit's reader", "SC.2", deep, true},
      {"cut short while it was received", "SC.3.part", whole.substr(0, whole.size() - 100), false},
      {"received whole, its process ended before it was answered", "SC.4.part", whole, false},
  };
  for (const auto &c : cases) putFile(staging + "/" + c.name, c.content);
  const int port = freePort();
  Receiver receiver(data.path(), queue, port);
  ASSERT_TRUE(receiver.up());
  // The ".part" files go before it listens; the others are delivered soon
  // after.
  EXPECT_TRUE(waitFor(20000, [&] { return filesIn(staging).empty(); }));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(std::filesystem::exists(staging + "/" + c.name));
    EXPECT_EQ(std::filesystem::exists(queue + "/" + c.name), c.delivered);
    if (c.delivered) {
      EXPECT_TRUE(getFile(queue + "/" + c.name) == c.content);
    }
  }
  EXPECT_EQ(filesIn(queue).size(), 2u);
}

// ---------------------------------------------------------------- the disk under the receiver

// An ultrasound image of about bytes of pixel data (a row of 1024 samples
// at a time), as the tests' sender sends it.
static std::string bigObject(size_t bytes, char fill) {
  const uint16_t rows = static_cast<uint16_t>(std::max<size_t>(1, bytes / 1024));
  return rawdicom::file(rawdicom::imageHead(rows, 1024) + rawdicom::pixels(size_t{rows} * 1024, fill));
}

// The data set of a file: what follows its meta information.
static std::string dataSetOf(const std::string &file) {
  if (file.size() < 144 || file.compare(128, 4, "DICM") != 0) return "";
  const uint32_t meta = static_cast<uint8_t>(file[140]) | static_cast<uint8_t>(file[141]) << 8 |
                        static_cast<uint8_t>(file[142]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(file[143])) << 24;
  return 144 + size_t{meta} <= file.size() ? file.substr(144 + meta) : "";
}

// Everything in a directory, by name (hidden names too).
static std::vector<std::string> namesIn(const std::string &dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A sender hears Success only for an object that is whole on the disk.
// With a staging file system that has no room for a small object (all of
// it stays in the writer's buffer until the file is closed), nor for the
// last page of a larger one, or with an object past the per-object bound,
// the sender is answered "out of resources" (a700), nothing is delivered,
// nothing stays in the staging directory, standard error says so, and the
// association goes on: the next object (with room again) is stored whole.
TEST(ReceiverDisk, AnObjectNotWholeOnTheDiskIsAnsweredOutOfResources) {
  const std::string small = bigObject(2048, 's'), large = bigObject(300 << 10, 'l'), after = bigObject(4096, 'a');
  const struct {
    const char *what;
    const std::string &object;
    long long leave;  // bytes left free on the staging file system; -1: all
    std::vector<std::string> options;
  } cases[] = {
      {"no room for a small object", small, 0, {}},
      {"no room for the last page", large, static_cast<long long>(large.size() / 4096 - 1) * 4096, {}},
      {"past the per-object bound", large, -1, {"--max-object-kib", "64"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir in, root;
    SmallFs fs;
    const std::string data = root / "data", why = fs.mount(data, 4);
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string queue = data + "/Q", staging = data + "/scp.incoming", err = in / "receiver.err";
    putFile(in / "refused.dcm", c.object);
    putFile(in / "after.dcm", after);
    const int port = freePort();
    Receiver receiver(data, queue, port, c.options, std::string(EDGE_PROCESS_DIR) + "/storescp", err);
    ASSERT_TRUE(receiver.up());
    if (c.leave >= 0) fs.fill(static_cast<unsigned long long>(c.leave));
    {
      Peer peer(port, in / "peer.log", {"store", in / "refused.dcm", "silent"});
      ASSERT_TRUE(waitFor(60000, [&] { return peer.said("silent"); })) << peer.report();
      EXPECT_EQ(peer.lines(), "stored a700\nsilent\n");
      EXPECT_TRUE(namesIn(staging).empty());
      EXPECT_TRUE(namesIn(queue).empty());
    }
    EXPECT_NE(getFile(err).find("storescp: a received object is not kept: "), std::string::npos) << getFile(err);
    fs.empty();
    Peer peer(port, in / "peer2.log", {"store", in / "refused.dcm", "store", in / "after.dcm", "silent"});
    ASSERT_TRUE(waitFor(60000, [&] { return peer.said("silent"); })) << peer.report();
    const bool bound = !c.options.empty();
    EXPECT_EQ(peer.lines(), std::string(bound ? "stored a700\n" : "stored 0000\n") + "stored 0000\nsilent\n");
    std::vector<std::string> got;
    waitFor(20000, [&] { return (got = namesIn(queue)).size() == (bound ? 1u : 2u); });
    ASSERT_EQ(got.size(), bound ? 1u : 2u);
    std::set<std::string> sets, sent = {dataSetOf(after)};
    if (!bound) sent.insert(dataSetOf(c.object));
    for (const std::string &name : got) sets.insert(dataSetOf(getFile(queue + "/" + name)));
    EXPECT_TRUE(sets == sent) << "an object came with other bytes than were sent";
  }
}

// An acknowledged object whose target has no room (a file system of its
// own, full) waits in the staging directory, is told once on standard
// error, and is delivered whole within seconds once the target has room
// again, with no further object arriving to push it.
TEST(ReceiverDisk, AnAcknowledgedObjectWaitsForItsTargetAndIsDeliveredWhole) {
  TempDir in, data, root;
  SmallFs fs;
  const std::string queue = root / "Q", why = fs.mount(queue, 4);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string staging = data / "scp.incoming", err = in / "receiver.err";
  const std::string object = bigObject(200 << 10, 'w');
  putFile(in / "1.dcm", object);
  const int port = freePort();
  Receiver receiver(data.path(), queue, port, {}, std::string(EDGE_PROCESS_DIR) + "/storescp", err);
  ASSERT_TRUE(receiver.up());
  fs.fill();
  {
    Peer peer(port, in / "peer.log", {"store", in / "1.dcm", "silent"});
    ASSERT_TRUE(waitFor(60000, [&] { return peer.said("silent"); })) << peer.report();
    EXPECT_EQ(peer.lines(), "stored 0000\nsilent\n");
  }
  // Tried again meanwhile, told once.
  const std::string told = "cannot be delivered yet (No space left on device); it is kept and tried again\n";
  EXPECT_TRUE(waitFor(20000, [&] { return getFile(err).find(told) != std::string::npos; })) << getFile(err);
  platform::sleepMs(2500);
  EXPECT_EQ(namesIn(queue), std::vector<std::string>{"filler"});
  std::vector<std::string> waiting = namesIn(staging);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(dataSetOf(getFile(staging + "/" + waiting[0])) == dataSetOf(object));
  const std::string said = getFile(err);
  EXPECT_EQ(said.find(told), said.rfind(told)) << said;

  fs.empty();
  EXPECT_TRUE(waitFor(10000, [&] { return std::filesystem::exists(queue + "/" + waiting[0]); }));
  EXPECT_TRUE(dataSetOf(getFile(queue + "/" + waiting[0])) == dataSetOf(object));
  EXPECT_TRUE(namesIn(staging).empty());
  EXPECT_TRUE(waitFor(5000, [&] { return getFile(err).find(waiting[0] + " delivered\n") != std::string::npos; }))
      << getFile(err);
}

// An association's process that ends in the middle of a store (killed, as
// the listener kills one at its time limit) leaves no ".part" behind,
// removed at once while another association is still held open.
TEST(ReceiverDisk, AnAssociationKilledInAStoreLeavesNothing) {
  TempDir in, data;
  const std::string queue = data / "Q", staging = data / "scp.incoming";
  putFile(in / "held.dcm", bigObject(4096, 'h'));
  putFile(in / "cut.dcm", bigObject(64 << 10, 'c'));
  const int port = freePort();
  Receiver receiver(data.path(), queue, port, {"--dimse-timeout", "600"});
  ASSERT_TRUE(receiver.up());
  Peer held(port, in / "held.log", {"store", in / "held.dcm", "silent"});
  ASSERT_TRUE(waitFor(60000, [&] { return held.said("silent"); })) << held.report();
  Peer cut(port, in / "cut.log", {"trickle", in / "cut.dcm", "100"});
  std::vector<std::string> parts;
  ASSERT_TRUE(waitFor(60000, [&] {
    parts = namesIn(staging);
    return cut.said("trickling") && parts.size() == 1;
  })) << cut.report();
  ASSERT_TRUE(parts[0].size() > 5 && parts[0].compare(parts[0].size() - 5, 5, ".part") == 0) << parts[0];
  const std::string tail = parts[0].substr(0, parts[0].size() - 5);
  const pid_t pid = static_cast<pid_t>(atol(tail.substr(tail.rfind('.') + 1).c_str()));
  ASSERT_GT(pid, 1) << parts[0];
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(waitFor(5000, [&] { return namesIn(staging).empty(); })) << "the .part stayed";
  EXPECT_TRUE(waitFor(30000, [&] { return cut.said("cut"); })) << cut.report();
  EXPECT_FALSE(held.said("cut")) << "the held association ended meanwhile, which proves nothing";
  EXPECT_EQ(namesIn(queue).size(), 1u);
}

// Across file systems an object is copied under the system's temporary
// name, which every reader of the target passes by; under any other name
// it stands only whole. A reader that lists the target as fast as it can
// never sees anything else, and the object arrives byte for byte.
TEST(ReceiverDisk, ACopyAcrossFileSystemsIsNeverUnderANameTakenForUpload) {
  TempDir in, data, root;
  SmallFs fs;
  const std::string queue = root / "Q", why = fs.mount(queue, 96);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string object = bigObject(24 << 20, 'x');
  putFile(in / "1.dcm", object);
  const int port = freePort();
  Receiver receiver(data.path(), queue, port);
  ASSERT_TRUE(receiver.up());
  std::atomic<bool> done{false};
  std::set<std::string> wrong;
  size_t temporaries = 0;
  std::thread reader([&] {
    while (!done) {
      for (const std::string &name : namesIn(queue)) {
        if (platform::isMoveTemporary(name.c_str())) {
          ++temporaries;
          continue;
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(queue + "/" + name, ec);
        if (!ec && size < object.size()) wrong.insert(name);
      }
    }
  });
  Peer peer(port, in / "peer.log", {"store", in / "1.dcm", "silent"});
  const bool stored = waitFor(60000, [&] { return peer.said("silent"); });
  std::vector<std::string> got;
  waitFor(20000, [&] { return (got = namesIn(queue)).size() == 1 && !platform::isMoveTemporary(got[0].c_str()); });
  done = true;
  reader.join();
  ASSERT_TRUE(stored) << peer.report();
  EXPECT_EQ(peer.lines(), "stored 0000\nsilent\n");
  EXPECT_TRUE(wrong.empty()) << "seen part-way under a name taken for upload: " << *wrong.begin();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(dataSetOf(getFile(queue + "/" + got[0])) == dataSetOf(object));
  EXPECT_TRUE(namesIn(data / "scp.incoming").empty());
  std::cout << "temporary copies seen: " << temporaries << "\n";
}
