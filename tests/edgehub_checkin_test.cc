// The check-in of the real edgehub against the local cloud receiver: the
// heartbeat payload, the failure report, and the payload's pieces from the
// data directory's files.
#include <algorithm>
#include <functional>
#include <map>
#include <regex>

#include "edgehub_run_fixture.h"
#include "core/base/text.h"
#include "core/link/exchange.h"
#include "edgehub/service/checkin.h"

namespace fs = std::filesystem;

class CheckInTest : public EdgehubCloudTest {
 protected:
  static std::string internalIps() {
    char ips[256];
    getInternalIps(ips, sizeof ips);
    return ips;
  }
};

struct PayloadCase {
  const char *what;
  std::vector<std::string> args;        // besides -d and -s 3
  std::map<std::string, std::string> files;
  bool activated;
  const char *answer;                   // of every heartbeat
  size_t heartbeat;                     // the one compared (1: the first)
  std::string head;                     // up to "&ehpid="
  std::string tail;                     // after the process id
};

// Each row: options, files, the heartbeat compared and the payload that
// arrives ("heartbeat|" and the payload as one line). Where the payload
// is not cut, its end is "&os=<name> (<major>.<minor> S)&sspid=<id>": the id of a receiver that
// runs, which other tests on this machine may start, else 0.
TEST_F(CheckInTest, HeartbeatPayload) {
  const std::string ip = internalIps();
  const std::string dev = kDevice;
  const std::string exp = tmp / "export";
  const std::string longOut = "/" + std::string(250, 'o'), longIn = "/" + std::string(250, 'i');
  const PayloadCase cases[] = {
      {"plain device", {}, {{datadir::kEdgehubVersion, "20240102:03\n"}, {datadir::kScpPort, " 11112 "}}, true,
       "optimize=D", 1,
       "version=20240102:03-0-0&fqdn=" + dev + "&intip=" + ip + "&port=11112&act=YI&ehpid=", ""},
      {"versions cut to 16, parent while not activated",
       {},
       {{datadir::kEdgehubVersion, "12345678901234567890"},
        {datadir::kStorescpVersion, "s1"},
        {datadir::kDictionaryVersion, "d1"},
        {datadir::kClientVp6, " parent-device\n"}},
       false, "optimize=D", 1,
       "version=1234567890123456-s1-d1&fqdn=" + dev + "&intip=" + ip + "&port=&parent=parent-device&act=NI&ehpid=",
       ""},
      {"no parent once activated", {}, {{datadir::kClientVp6, "parent-device"}}, true, "optimize=D", 1,
       "version=0-0-0&fqdn=" + dev + "&intip=" + ip + "&port=&act=YI&ehpid=", ""},
      {"embedded type and applications", {"-e", "box-7", "-A", "Centricity"}, {}, true, "optimize=D", 1,
       "version=0-0-0&fqdn=" + dev + "&intip=" + ip + "&port=&act=YI&ehpid=",
       "&embedded_type=box-7&applications=EMR Intf: Centricity"},
      {"the extra text of an answer follows the applications", {"-V", exp}, {}, true, "optimize=O", 2,
       "version=0-0-0&fqdn=" + dev + "&intip=" + ip + "&port=&act=YI&ehpid=",
       "&applications=File-Export (" + exp + "), Skyvar Image Processing (Optimization), 1 workers"},
  };
  for (const PayloadCase &c : cases) {
    SCOPED_TRACE(c.what);
    freshCase();
    if (!c.activated) fs::remove(dataDir + "/" + datadir::kDisplayName);
    for (const auto &f : c.files) putFile(dataDir + "/" + f.first, f.second);
    startReceiver("ips answer 127.0.0.1\nheartbeat answer " + std::string(c.answer) + "\n");
    std::vector<std::string> args = {"-d", dataDir, "-s", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    {
      EdgehubRun run(args, tmp / "err");
      ASSERT_TRUE(waitForLines("heartbeat", c.heartbeat)) << getFile(tmp / "err");
      const std::string payload = payloads("heartbeat")[c.heartbeat - 1];
      const std::string head = c.head + std::to_string(run.pid) + c.tail;
      EXPECT_EQ(payload.substr(0, head.size()), head);
      EXPECT_TRUE(std::regex_match(payload.substr(head.size()), std::regex("&os=[^&|]+ \\(\\d+\\.\\d+ S\\)&sspid=\\d+")))
          << payload;
      EXPECT_EQ(getFile(dataDir + "/" + datadir::kInternalIp), ip);
    }
  }

  // Longer payloads are cut at 649 characters.
  freshCase();
  startReceiver("ips answer 127.0.0.1\nheartbeat answer optimize=D\n");
  EdgehubRun run({"-d", dataDir, "-s", "3", "-e", std::string(80, 'e'), "-A", "zzz", "-H", longOut + "|" + longIn},
                 tmp / "err");
  ASSERT_TRUE(waitForLines("heartbeat", 1)) << getFile(tmp / "err");
  const std::string whole = "version=0-0-0&fqdn=" + dev + "&intip=" + ip + "&port=&act=YI&ehpid=" +
                            std::to_string(run.pid) + "&embedded_type=" + std::string(63, 'e') +
                            "&applications=EMR Intf: zzz (" + longOut + ", " + longIn + ")";
  ASSERT_GT(whole.size(), kHeartbeatPayloadMax);
  EXPECT_EQ(payloads("heartbeat")[0], whole.substr(0, kHeartbeatPayloadMax));
}

// A failure count is reported once after the heartbeat and reset to 0; a
// count of 0 or an empty file sends nothing.
TEST_F(CheckInTest, FailureCountIsSentAndReset) {
  struct Row {
    const char *count;
    std::vector<std::string> failures;
    const char *after;
  };
  const Row rows[] = {
      {" 5\n", {std::string("fqdn=") + kDevice + "&numFailedDicomAttempts=5"}, "0"},
      {"0", {}, "0"},
      {"", {}, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.count);
    freshCase();
    putFile(dataDir + "/" + datadir::kErrorFile, r.count);
    startReceiver("ips answer 127.0.0.1\nheartbeat answer optimize=D\nfailure answer OK\n");
    {
      EdgehubRun run({"-d", dataDir, "-s", "3"}, tmp / "err");
      ASSERT_TRUE(waitForLines("heartbeat", 2)) << getFile(tmp / "err");
      EXPECT_EQ(payloads("failure"), r.failures);
      EXPECT_EQ(getFile(dataDir + "/" + datadir::kErrorFile), r.after);
      // Each failure follows its check-in's heartbeat.
      std::vector<std::string> order;
      for (const std::string &l : lines())
        if (l.compare(0, 10, "heartbeat|") == 0 || l.compare(0, 8, "failure|") == 0) order.push_back(l.substr(0, 4));
      if (!r.failures.empty()) {
        EXPECT_EQ(order[0] + order[1], "hearfail");
      }
    }
  }
}

// The peak resident memory of a process so far (VmHWM), in bytes; 0 when
// it cannot be read.
static unsigned long long peakResident(pid_t pid) {
  std::istringstream in(getFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A compromised cloud answers a heartbeat with 300 MiB: the service reads no
// more than an answer may have, drops the connection and reports it, and its
// peak memory stays near what it was with normal answers. The next heartbeat
// is answered and applied as ever, and so is one exactly at the bound.
TEST_F(CheckInTest, OversizedHeartbeatAnswerIsCutOff) {
  // Waits that are bounded only against a service that never gets there.
  auto eventually = [](const std::function<bool()> &done) {
    for (int i = 0; i < 15000 && !done(); ++i) platform::sleepMs(20);
    return done();
  };
  auto exists = [&](const char *name) { return [this, name] { return fs::exists(dataDir + "/" + name); }; };
  const std::string report =
      "  Receiving:  Answer larger than " + std::to_string(kCommandAnswerMax) + " bytes for sent command";

  freshCase();
  startReceiver("ips answer 127.0.0.1\nheartbeat answer optimize=D\n");
  EdgehubRun run({"-d", dataDir, "-s", "3"}, tmp / "err");
  ASSERT_TRUE(waitForLines("heartbeat", 2)) << getFile(tmp / "err");
  const unsigned long long normal = peakResident(run.pid);
  ASSERT_GT(normal, 0u);

  // Read at the next connection: one flood, then normal answers.
  const size_t from = eventCount();
  writeScript("ips answer 127.0.0.1\nheartbeat times 1 fill " + std::to_string(300LL << 20) +
              " optimize=D&\nheartbeat answer optimize=N\n");
  ASSERT_TRUE(eventually([&] { return hasEvent(from, "fill"); }));
  const unsigned long long flooded = peakResident(run.pid);
  EXPECT_TRUE(hasEvent(from, "fill", "broken"));
  EXPECT_TRUE(eventually([&] { return getFile(tmp / "err").find(report) != std::string::npos; }))
      << getFile(tmp / "err");
  EXPECT_LT(flooded, 2 * normal) << "peak " << (flooded >> 10) << " KiB, with normal answers " << (normal >> 10)
                                 << " KiB";
  // The cloud hears of it in a LOG.
  const std::string told =
      "Skyvar:  the answer to heartbeat was larger than " + std::to_string(kCommandAnswerMax) +
      " bytes; the connection was closed";
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> logs = logTexts();
    return std::find(logs.begin(), logs.end(), told) != logs.end();
  })) << getFile(tmp / "err");
  ASSERT_TRUE(eventually(exists(datadir::kNoProcessing))) << getFile(tmp / "err");

  // Then answers exactly at the bound: "optimize=R&ab=cd" over and over,
  // whose 16 bytes end the answer with a whole pair.
  static_assert(kCommandAnswerMax % 16 == 0, "the answer ends with a whole pair");
  writeScript("ips answer 127.0.0.1\nheartbeat fill " + std::to_string(kCommandAnswerMax) + " optimize=R&ab=cd\n");
  EXPECT_TRUE(eventually(exists(datadir::kRetainPixel))) << getFile(tmp / "err");
}

// The "act" letters and the parent from the data directory's files.
TEST(CheckInPayload, ActivationHostsAndParent) {
  struct Row {
    bool activated, defaultHost, client;
    const char *part;
  };
  const Row rows[] = {
      {true, false, false, "&port=&act=YI&ehpid="},
      {false, false, false, "&port=&act=NI&ehpid="},
      {true, true, false, "&port=&act=YD&ehpid="},
      {false, true, true, "&port=&parent=head-unit&act=ND&ehpid="},
      {true, false, true, "&port=&act=YI&ehpid="},
  };
  for (const Row &r : rows) {
    TempDir data;
    EdgeConfig config;
    copyBounded(config.dataDir, data.c_str(), sizeof config.dataDir);
    putFile(data / datadir::kHostName, "dev1");
    if (r.activated) putFile(data / datadir::kDisplayName, "~x");
    putFile(data / datadir::kHosts, r.defaultHost ? std::string("10.1.1.1\n") + kDefaultReceiverHost : "10.1.1.1");
    if (r.client) putFile(data / datadir::kClientVp6, "head-unit\n");
    char payload[kHeartbeatPayloadMax + 1];
    buildHeartbeatPayload(config, "10.0.0.9", 77, payload, sizeof payload);
    const std::string p = payload;
    EXPECT_EQ(p.substr(0, p.find("&ehpid=") + 7), std::string("version=0-0-0&fqdn=dev1&intip=10.0.0.9") + r.part);
    EXPECT_EQ(p.substr(p.size() - 9), "&sspid=77");
  }
}
