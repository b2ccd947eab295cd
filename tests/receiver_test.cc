// The DICOM receiver, started as the installer registers it, receives an
// object sent with dcmsend and the whole file appears in its target
// directory.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/dicomfile.h"
#include "platform/sync.h"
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

class Receiver {
 public:
  Receiver(const std::string &dataDir, const std::string &target, int port) : port_(port) {
    std::vector<std::string> args = {std::string(EDGE_PROCESS_DIR) + "/storescp", "-od", dataDir,
                                     "--data-dir", dataDir, "--export-dir-only", target, "-qq",
                                     std::to_string(port)};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !listening(port); ++i) platform::sleepMs(50);
  }
  ~Receiver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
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
