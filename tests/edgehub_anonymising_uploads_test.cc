// The anonymising mode promises that nothing leaves the PC that the
// scrubber has not processed, whichever way a file takes to the cloud: the
// real service with the real pixscrub and the local cloud receiver, cines
// that carry the patient's name and ID and a label burned into their top
// rows, and every upload that the receiver stored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
    for (int attempt = 0; attempt < 900; ++attempt) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct timeval limit = {600, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      struct sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(apiPort));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        platform::sleepMs(100);
        continue;
      }
      send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      std::string out;
      char buffer[4096];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<size_t>(n));
      close(fd);
      return out;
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

}  // namespace
