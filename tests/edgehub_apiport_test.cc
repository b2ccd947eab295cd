// The local API port: its readers and texts, and the real edgehub answering
// local clients against the local cloud receiver.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

#include "core/link/allowlist.h"
#include "core/link/verbs.h"
#include "edgehub/api/apicollect.h"
#include "edgehub/api/apiport.h"
#include "edgehub/api/apirefusal.h"
#include "edgehub/api/apitext.h"
#include "edgehub_run_fixture.h"
#include "platform/outputkeeper.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

static const std::string kSB(1, kHl7StartByte), kEB(1, kHl7EndByte);

// ---- what the port reads ----

struct Hl7Case {
  const char *what;
  std::string collected;
  bool complete, hasMsh;
  const char *controlId;
  const char *text;
};

TEST(ApiText, Hl7Messages) {
  const std::string msh = "MSH|^~\\&|SND|FAC|RCV|FAC|20240105101500||ORU^R01|CTL42|P|2.4";
  const Hl7Case cases[] = {
      {"whole", kSB + msh + "\rPID|1\r" + kEB + "\r\n", true, true, "CTL42", "MSH|^~\\&|SND|FAC|RCV|FAC|20240105101500||ORU^R01|CTL42|P|2.4\rPID|1"},
      {"cut before the end byte", kSB + msh + "\rPID|1", false, true, "CTL42", nullptr},
      {"nine fields only", kSB + "MSH|^~\\&|A|B|C|D|T||X" + kEB, false, true, "ERROR", "MSH|^~\\&|A|B|C|D|T||X"},
      {"no MSH", kSB + "PID|1|2|3|4|5|6|7|8|9|10|11" + kEB, false, false, "ERROR", ""},
      // The id is field 10 of the MSH segment, never of a later segment.
      {"short MSH, long PID", kSB + "MSH|^~\\&|A\rPID|1|2|3|4|5|6|7|8|9|10" + kEB, false, true, "ERROR", nullptr},
      {"text before MSH", kSB + "junk MSH|a|b|c|d|e|f|g|h|ID|j" + kEB, true, true, "ID", "MSH|a|b|c|d|e|f|g|h|ID|j"},
      {"last field is the id", kSB + "MSH|a|b|c|d|e|f|g|h|LAST" + kEB, true, true, "LAST", nullptr},
      {"control bytes in the id", kSB + "MSH|a|b|c|d|e|f|g|h|A\x01" + kEB + "B" + kEB, true, true, "A  B", nullptr},
  };
  for (const Hl7Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Hl7Message m = readHl7Message(c.collected);
    EXPECT_EQ(m.complete, c.complete);
    EXPECT_EQ(m.hasMsh, c.hasMsh);
    EXPECT_EQ(m.controlId, c.controlId);
    if (c.text) {
      EXPECT_EQ(m.text, c.text);
    }
  }
}

TEST(ApiText, Hl7FileNamesStayInTheirDirectory) {
  const struct {
    const char *id;
    const char *name;
  } cases[] = {
      {"CTL42", "CTL42.7.hl7"},         {"../../x", "_._.._x.7.hl7"},  {"..", "_..7.hl7"},
      {"a/b\\c:d*e", "a_b_c_d_e.7.hl7"}, {"", "ERROR.7.hl7"},         {".hidden", "_hidden.7.hl7"},
  };
  for (const auto &c : cases) EXPECT_EQ(hl7FileName(c.id, 7), c.name) << c.id;
  EXPECT_EQ(hl7FileName(std::string(100, 'a'), 999), std::string(64, 'a') + ".999.hl7");
}

TEST(ApiText, AcknowledgementBytes) {
  EXPECT_EQ(hl7Acknowledgement(true, "CTL42", "20240105101500"),
            "\x0bMSH|^~\\&|PDF||GE|ViewPoint|20240105101500||ACK^T01^ACK|20240105101500|P|2.4\r\n"
            "MSA|AA|CTL42||||\x1c\r\n");
  EXPECT_EQ(hl7Acknowledgement(false, "ERROR", "20240105101500"),
            "\x0bMSH|^~\\&|PDF||GE|ViewPoint|20240105101500||NACK^T01^NACK|20240105101500|P|2.4\r\n"
            "MSA|AE|ERROR||||\x1c\r\n");
}

TEST(ApiText, Requests) {
  const struct {
    const char *text;
    ApiRequest::Kind kind;
    const char *type;
    const char *path;
  } cases[] = {
      {R"({"request_type":"ping"})", ApiRequest::kPing, "ping", ""},
      {R"({ "request_type" : "PiNg" })", ApiRequest::kPing, "PiNg", ""},
      {R"({"request_type":"DICOM send"} /export/a b.dcm)", ApiRequest::kDicomSend, "DICOM send", "b.dcm"},
      {R"({"request_type":"DICOM send"} /export/a.dcm  )", ApiRequest::kDicomSend, "DICOM send", "/export/a.dcm"},
      {R"({"request_type":"dicom send"})", ApiRequest::kOther, "dicom send", ""},
      {R"({"request_type":"activate","code":"x"})", ApiRequest::kOther, "activate", ""},
      {R"({"request_type":"ping")", ApiRequest::kInvalid, "", ""},            // not JSON
      {R"(["request_type","ping"])", ApiRequest::kInvalid, "", ""},           // no object
      {R"({"type":"ping"})", ApiRequest::kInvalid, "", ""},                   // no member
      {R"({"request_type":7})", ApiRequest::kInvalid, "", ""},                // no string
      {R"({"a":{"request_type":"ping"}})", ApiRequest::kInvalid, "", ""},     // not the object's own
      // The relay's text search would read another type than the member.
      {R"({"note":"see request_type","request_type":"inactivate"})", ApiRequest::kInvalid, "", ""},
      {R"({"a":{"request_type":"ping"},"request_type":"inactivate"})", ApiRequest::kInvalid, "", ""},
      {R"({"request_type":"ping","request_type":"inactivate"})", ApiRequest::kInvalid, "", ""},
      {R"({"request_type":"pi\u006eg"})", ApiRequest::kInvalid, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const ApiRequest r = readApiRequest(c.text);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.dicomPath, c.path);
    if (r.kind != ApiRequest::kInvalid) {
      char searched[128];
      ASSERT_TRUE(jsonRequestType(c.text, searched, sizeof searched));
      EXPECT_EQ(r.type, searched);
    }
  }
  EXPECT_EQ(readApiRequest(std::string("{\"request_type\":\"ping\"}\0x", 25)).kind, ApiRequest::kInvalid);
}

TEST(ApiText, Peers) {
  const uint32_t peer = 0xC0000207;  // 192.0.2.7
  const struct {
    const char *list;
    uint32_t peer;
    bool allowed;
  } cases[] = {
      {"", 0x7F000001, true},  // loopback always
      {"", 0x7F0A0B0C, true},
      {"", peer, false},
      {"192.0.2.7", peer, true},
      {"192.0.2.8", peer, false},
      {"# 192.0.2.7\n192.0.2.8", peer, false},
      {"198.51.100.1, 192.0.2.0/24", peer, true},
      {"192.0.2.0/31", peer, false},
      {"192.0.2.6/31", peer, true},
      {"0.0.0.0/0", peer, true},
      {"192.0.2.7/33 192.0.2.7/ 192.0.2.7/x host.example", peer, false},
  };
  for (const auto &c : cases) EXPECT_EQ(peerAllowed(c.peer, c.list), c.allowed) << c.list;
}

TEST(ApiText, CollectionsEndAtTheirCaps) {
  std::string hl7 = kSB + "MSH|";
  EXPECT_EQ(collectHl7(hl7, "a|b", 3), Collect::kMore);
  EXPECT_EQ(collectHl7(hl7, ("x" + kEB + "\r").data(), 3), Collect::kDone);
  std::string big(kHl7CollectMax - 10, 'x');
  EXPECT_EQ(collectHl7(big, "0123456789", 10), Collect::kMore);
  EXPECT_EQ(collectHl7(big, "a", 1), Collect::kTooLong);
  EXPECT_EQ(big.size(), kHl7CollectMax);

  EXPECT_FALSE(awaitsMoreJson(R"({"request_type":"ping"})"));
  EXPECT_FALSE(awaitsMoreJson(R"({"request_type":"ping")"));
  EXPECT_TRUE(awaitsMoreJson(R"({"request_type":"share","sharing":[)"));
  std::string json = R"({"request_type":"share","sharing":[)";
  EXPECT_EQ(collectJson(json, "1,2", 3), Collect::kMore);
  EXPECT_EQ(collectJson(json, "]}", 2), Collect::kDone);
  std::string bigJson(kJsonCollectMax, ' ');
  EXPECT_EQ(collectJson(bigJson, "{", 1), Collect::kTooLong);
}

// The gathering of requests, on a simulated clock: each request is handed
// on once whole, or when its peer stops; its time and the table's caps
// make peers go unanswered.
TEST(ApiGather, RequestsEndAtTheirEndsTheirDeadlinesAndTheCaps) {
  const std::string sharing = R"({"request_type":"share","sharing":[)";
  const struct {
    const char *what;
    std::vector<std::string> pieces;  // "" is the end of the peer's sending side
    bool ready;
    RequestGather::Kind kind;
    Collect collected;
  } cases[] = {
      {"HL7 in pieces", {kSB + "MSH|", "a|b", "c" + kEB + "\r"}, true, RequestGather::Kind::kHl7, Collect::kDone},
      {"HL7 cut short", {kSB + "MSH|a", ""}, true, RequestGather::Kind::kHl7, Collect::kMore},
      {"a ping in one piece", {R"({"request_type":"ping"})"}, true, RequestGather::Kind::kJson, Collect::kDone},
      {"any other request is its first piece", {R"({"request_type":"x",)"}, true, RequestGather::Kind::kJson,
       Collect::kDone},
      {"sharing until it parses", {sharing, "1,", "2]}"}, true, RequestGather::Kind::kJson, Collect::kDone},
      {"sharing cut short", {sharing, "1,", ""}, true, RequestGather::Kind::kJson, Collect::kMore},
      {"nothing at all", {""}, false, RequestGather::Kind::kNone, Collect::kMore},
      {"still coming", {kSB + "MSH|"}, false, RequestGather::Kind::kNone, Collect::kMore},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GatherTable table;
    std::vector<int> dropped;
    table.admit(7, 1000, &dropped);
    RequestGather whole;
    bool ready = false;
    uint64_t now = 1000;
    for (const std::string &p : c.pieces) ready = table.received(7, p.data(), p.size(), now += 10, &whole, &dropped);
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(table.holds(7), !c.ready && dropped.empty());
    if (!ready) continue;
    EXPECT_EQ(whole.kind(), c.kind);
    EXPECT_EQ(whole.collected(), c.collected);
    EXPECT_EQ(whole.firstSize(), c.pieces[0].size());
  }

  // The time counts from the connection, for the whole request: pieces
  // arriving do not lengthen it.
  GatherTable table(1000, 3, 100);
  std::vector<int> dropped;
  RequestGather whole;
  table.admit(1, 0, &dropped);
  table.admit(2, 500, &dropped);
  EXPECT_FALSE(table.received(1, kSB.data(), 1, 999, &whole, &dropped));
  EXPECT_EQ(table.msToNextDeadline(999), 1);
  table.expire(999, &dropped);
  EXPECT_TRUE(dropped.empty());
  table.expire(1000, &dropped);
  EXPECT_EQ(dropped, std::vector<int>{1});
  dropped.clear();
  EXPECT_FALSE(table.received(2, (kSB + "MSH|" + kEB).data(), 6, 1500, &whole, &dropped));  // too late
  EXPECT_EQ(dropped, std::vector<int>{2});
  EXPECT_EQ(table.msToNextDeadline(1500), -1);

  // Beyond the count, and beyond the bytes held, the oldest go.
  dropped.clear();
  for (int id = 3; id <= 6; ++id) table.admit(id, 2000, &dropped);
  EXPECT_EQ(dropped, std::vector<int>{3});
  const std::string big = kSB + std::string(59, 'x');
  EXPECT_FALSE(table.received(4, big.data(), big.size(), 2001, &whole, &dropped));
  EXPECT_FALSE(table.received(5, big.data(), big.size(), 2002, &whole, &dropped));
  EXPECT_EQ(dropped, (std::vector<int>{3, 4}));
  EXPECT_EQ(table.ids(), (std::vector<int>{5, 6}));
  EXPECT_LE(table.bytes(), 100u);
}

// Whole requests not yet answered (handed on to the serving threads) count
// against the cap with those being gathered: a request that would take the
// two beyond it leaves the table refused, whole or not, and what stays is
// within the cap again.
TEST(ApiGather, RequestsHeldCountAgainstTheCap) {
  enum Outcome { kGathering, kWhole, kRefused };
  const std::string part = kSB + std::string(29, 'x'), ping = R"({"request_type": "ping"})";
  const struct {
    const char *what;
    int id;
    std::string piece;
    size_t held;
    Outcome outcome;
    RequestGather::Kind kind;
  } steps[] = {
      {"within the cap with those held", 1, part, 60, kGathering, RequestGather::Kind::kNone},
      {"beyond it: the one that grew", 2, std::string(20, 'y'), 60, kRefused, RequestGather::Kind::kJson},
      {"whole within it", 1, kEB, 60, kWhole, RequestGather::Kind::kHl7},
      {"whole but beyond it", 3, ping, 99, kRefused, RequestGather::Kind::kJson},
      {"HL7 begun beyond it", 4, part, 80, kRefused, RequestGather::Kind::kHl7},
      {"room again once answered", 5, ping, 0, kWhole, RequestGather::Kind::kJson},
  };
  GatherTable table(1000, 8, 100);
  std::vector<int> dropped;
  for (const auto &s : steps) {
    SCOPED_TRACE(s.what);
    if (!table.holds(s.id)) table.admit(s.id, 0, &dropped);
    table.setHeld(s.held);
    RequestGather out;
    const bool left = table.received(s.id, s.piece.data(), s.piece.size(), 1, &out, &dropped);
    EXPECT_EQ(left ? out.state() == RequestGather::State::kRefused ? kRefused : kWhole : kGathering, s.outcome);
    if (left) {
      EXPECT_EQ(out.kind(), s.kind);
    }
    EXPECT_EQ(table.holds(s.id), !left);
    EXPECT_LE(table.bytes() + s.held, 100u);
  }
  EXPECT_TRUE(dropped.empty());
}

// Refused connections on a simulated clock (periods of 1 s): a host's
// first refusal at once, its count when the period has ended, each host
// once in a LOG; beyond the bounds, hosts are counted together and one LOG
// says that more came.
TEST(ApiRefusals, ToldAtABoundedRate) {
  const uint32_t a = 0xC0000207, b = 0xC0000208, c = 0xC0000209, d = 0xC000020A;  // 192.0.2.7 to .10
  const std::string tail = " (not in APIallow.txt)";
  auto first = [&](const char *host) { return "API port: connection from " + std::string(host) + " refused" + tail; };
  auto counted = [&](int n, const char *host) {
    return "API port: " + std::to_string(n) + " connections from " + host + " refused in 1 s" + tail;
  };
  const struct {
    const char *what;
    std::vector<std::pair<uint32_t, uint64_t>> refusals;  // host, time
    uint64_t reportAt;
    std::vector<std::string> lines, logs;
  } cases[] = {
      {"one refusal", {{a, 0}}, 1000, {first("192.0.2.7")}, {first("192.0.2.7")}},
      {"a flood from one host",
       {{a, 0}, {a, 10}, {a, 20}, {a, 999}},
       1000,
       {first("192.0.2.7"), counted(4, "192.0.2.7")},
       {first("192.0.2.7")}},
      {"not yet reported", {{a, 0}, {a, 10}}, 999, {first("192.0.2.7")}, {first("192.0.2.7")}},
      {"two periods: the first line again, the LOG once",
       {{a, 0}, {a, 10}, {a, 1500}, {a, 1600}, {a, 1700}},
       2500,
       {first("192.0.2.7"), counted(2, "192.0.2.7"), first("192.0.2.7"), counted(3, "192.0.2.7")},
       {first("192.0.2.7")}},
      {"beyond two hosts, counted together; beyond three, one LOG on the rest",
       {{a, 0}, {b, 1}, {c, 2}, {d, 3}, {c, 4}, {b, 5}},
       1000,
       {first("192.0.2.7"), first("192.0.2.8"), counted(2, "192.0.2.8"),
        "API port: 3 connections from hosts beyond the first 2 refused in 1 s" + tail},
       {first("192.0.2.7"), first("192.0.2.8"), first("192.0.2.9"),
        "API port: connections refused from more than 3 hosts not in APIallow.txt; further hosts are told on "
        "standard error only"}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    RefusalReport report(1000, 2, 3);
    EXPECT_EQ(report.msToReport(0), -1);
    std::vector<std::string> lines, logs;
    for (const auto &r : k.refusals) report.refused(r.first, r.second, &lines, &logs);
    report.report(k.reportAt, &lines);
    EXPECT_EQ(lines, k.lines);
    EXPECT_EQ(logs, k.logs);
  }

  // The next report is due when the period ends.
  RefusalReport report(1000, 2, 3);
  std::vector<std::string> lines, logs;
  report.refused(a, 5000, &lines, &logs);
  EXPECT_EQ(report.msToReport(5400), 600);
  EXPECT_EQ(report.msToReport(6200), 0);
  report.report(6200, &lines);
  EXPECT_EQ(report.msToReport(6200), -1);

  // A flood from every address of a /16 within one period: its lines, the
  // hosts counted and those remembered for the LOG stay within the bounds.
  RefusalReport flood;
  lines.clear();
  logs.clear();
  for (uint32_t i = 0; i < 200000; ++i) flood.refused(0xC6120000 + (i % 65536), i / 10, &lines, &logs);
  EXPECT_EQ(flood.countedHosts(), kRefusalHostsMax);
  EXPECT_EQ(flood.loggedHosts(), kRefusalLogHostsMax);
  EXPECT_EQ(logs.size(), kRefusalLogHostsMax + 1);
  flood.report(kRefusalPeriodMs, &lines);
  EXPECT_EQ(lines.size(), 2 * kRefusalHostsMax + 1);
}

// Requests refused while the port holds all it may: the first of a period
// at once, the rest counted when the period has ended.
TEST(ApiRefusals, HeldRequestsRefusedAtABoundedRate) {
  const std::string first = "API port: a request refused: the requests held are at their bound";
  auto more = [](int n) {
    return "API port: " + std::to_string(n) + " more requests refused in 1 s: the requests held were at their bound";
  };
  const struct {
    const char *what;
    std::vector<uint64_t> refusals;
    uint64_t reportAt;
    std::vector<std::string> lines;
  } cases[] = {
      {"one", {0}, 1000, {first}},
      {"a burst", {0, 1, 2, 999}, 1000, {first, more(3)}},
      {"not yet reported", {0, 1}, 999, {first}},
      {"two periods", {0, 5, 1500, 1600, 1700}, 2500, {first, more(1), first, more(2)}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    HeldRefusals report(1000);
    EXPECT_EQ(report.msToReport(0), -1);
    std::vector<std::string> lines;
    for (uint64_t at : k.refusals) report.refused(at, &lines);
    report.report(k.reportAt, &lines);
    EXPECT_EQ(lines, k.lines);
  }
}

// The store of an HL7 message: whole or not at all, never over another.
TEST(ApiText, NewFilesNeverReplaceOthers) {
  TempDir dir;
  EXPECT_EQ(platform::writeNewFile(dir.c_str(), "m.1.hl7", "first", 5), 0);
  EXPECT_EQ(platform::writeNewFile(dir.c_str(), "m.1.hl7", "second", 6), EEXIST);
  EXPECT_EQ(getFile(dir / "m.1.hl7"), "first");
  for (const char *name : {"", ".", "..", "a/b"}) EXPECT_EQ(platform::writeNewFile(dir.c_str(), name, "x", 1), EINVAL);
  EXPECT_EQ(platform::writeNewFile((dir / "missing").c_str(), "m", "x", 1), ENOENT);
  size_t entries = 0;
  for (const auto &e : fs::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary names left behind
}

// ---- the real edgehub ----

class ApiPort : public EdgehubCloudTest {
 protected:
  void SetUp() override {
    EdgehubCloudTest::SetUp();
    hl7Out = tmp / "hl7out";
    hl7In = tmp / "hl7in";
    exportDir = tmp / "export";
    store = tmp / "store";
    for (const std::string &d : {hl7Out, hl7In, exportDir, store}) fs::create_directories(d);
    // The export watcher leaves the test's files alone.
    putFile(dataDir + "/" + datadir::kExportSuffix, ".none");
  }

  std::string script(const std::string &rest) const {
    return "ips answer 127.0.0.1\nipsDNS answer 127.0.0.1\ninit answer optimize=D\nLOG answer ok\n" + rest;
  }

  // edgehub with the API port; returns once the port answers.
  std::unique_ptr<EdgehubRun> startHub(const std::string &data, const std::string &errName, int apiPort) {
    auto run = std::make_unique<EdgehubRun>(
        std::vector<std::string>{"-d", data, "-s", "3", "-v", "-p", std::to_string(apiPort), "-H",
                                 hl7Out + "|" + hl7In, "-V", exportDir},
        tmp / errName);
    return run;
  }
  bool portAnswers(int apiPort) {
    for (int i = 0; i < 300; ++i) {
      const int fd = connectTo("127.0.0.1", apiPort);
      if (fd >= 0) {
        close(fd);
        return true;
      }
      platform::sleepMs(100);
    }
    return false;
  }

  // A connected socket, bound to from when given; -1 when refused.
  static int connectTo(const char *address, int apiPort, const char *from = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    struct timeval limit = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    if (from) {
      inet_pton(AF_INET, from, &a.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
      }
    }
    a.sin_port = htons(static_cast<uint16_t>(apiPort));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Sends the pieces as separate segments (a pause between them), closes
  // the sending side when asked, and reads the reply until the port closes.
  std::string exchange(const std::vector<std::string> &pieces, bool endSending = false,
                       const char *address = "127.0.0.1", const char *from = nullptr) {
    const int fd = connectTo(address, apiPort, from);
    if (fd < 0) return "<no connection>";
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i) platform::sleepMs(150);
      send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
    if (endSending) shutdown(fd, SHUT_WR);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  std::set<std::string> hl7Files() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(hl7In)) out.insert(e.path().filename());
    return out;
  }

  // The acknowledgement expected for a reply, with the reply's own stamp.
  static std::string expectedAck(const std::string &reply, bool accepted, const std::string &id) {
    const size_t at = reply.find("ViewPoint|");
    if (at == std::string::npos || reply.size() < at + 24) return "<no stamp in " + reply + ">";
    return hl7Acknowledgement(accepted, id, reply.substr(at + 10, 14));
  }

  // Lines of the receiver that are upload headers (fields: the device, a
  // name, a size, the kinds).
  size_t uploadHeaders() const {
    size_t n = 0;
    for (const std::string &l : lines()) n += l.find("|Export|Export|") != std::string::npos;
    return n;
  }

  std::string hl7Out, hl7In, exportDir, store;
  int apiPort = 0;
};

static std::string request(const std::string &type) { return "{\"request_type\": \"" + type + "\"}"; }

TEST_F(ApiPort, HL7MessagesAreAcknowledgedOnlyOnceStored) {
  startReceiver(script("heartbeat answer optimize=D\n"));
  apiPort = freePort();
  auto hub = startHub(dataDir, "err", apiPort);
  ASSERT_TRUE(portAnswers(apiPort)) << getFile(tmp / "err");
  EXPECT_EQ(file(datadir::kApiPort), std::to_string(apiPort));

  // A ping: exactly the seven bytes, then the port closes.
  EXPECT_EQ(exchange({request("ping")}), "success");

  // A message in three segments is collected up to its end byte, stored
  // from MSH on, and acknowledged byte for byte.
  const std::string msh = "MSH|^~\\&|SND|FAC|RCV|FAC|20240105101500||ORU^R01|CTL42|P|2.4\r";
  const std::string body = "PID|1||PID1234567||Doe^Jane\rOBX|1|TX|||a report";
  std::string reply = exchange({kSB + msh.substr(0, 20), msh.substr(20) + "PID|1||PID12", body.substr(12) + kEB + "\r"});
  EXPECT_EQ(reply, expectedAck(reply, true, "CTL42"));
  std::set<std::string> files = hl7Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(*files.begin(), std::regex("CTL42\\.[0-9]{1,3}\\.hl7"))) << *files.begin();
  EXPECT_EQ(getFile(hl7In + "/" + *files.begin()), msh + body);

  // The same control id again: a second file, the first one kept.
  reply = exchange({kSB + msh + "PID|2" + kEB + "\r"});
  EXPECT_EQ(reply, expectedAck(reply, true, "CTL42"));
  EXPECT_EQ(hl7Files().size(), 2u);
  EXPECT_EQ(getFile(hl7In + "/" + *files.begin()), msh + body);

  // Cut short (the sender stops before the end byte): AE, nothing stored.
  reply = exchange({kSB + msh + "PID|3"}, true);
  EXPECT_EQ(reply, expectedAck(reply, false, "CTL42"));
  EXPECT_EQ(hl7Files().size(), 2u);

  // A control id that names another directory stays a name in this one.
  const std::string evil = "MSH|^~\\&|SND|FAC|RCV|FAC|20240105101500||ORU^R01|../../x|P|2.4\r";
  reply = exchange({kSB + evil + "PID|4" + kEB});
  EXPECT_EQ(reply, expectedAck(reply, true, "../../x"));
  files = hl7Files();
  EXPECT_EQ(files.size(), 3u);
  bool inside = false;
  for (const std::string &f : files) inside |= std::regex_match(f, std::regex("_\\._\\.\\._x\\.[0-9]{1,3}\\.hl7"));
  EXPECT_TRUE(inside);
  for (const std::string &dir : {tmp.path(), fs::path(tmp.path()).parent_path().string()})
    for (const auto &e : fs::directory_iterator(dir))
      EXPECT_FALSE(std::regex_match(e.path().filename().string(), std::regex("x\\.[0-9]{1,3}\\.hl7"))) << e.path();

  // Too few fields: stored under ERROR (the input pass reports it), yet AE.
  reply = exchange({kSB + "MSH|^~\\&|A|B" + kEB});
  EXPECT_EQ(reply, expectedAck(reply, false, "ERROR"));
  EXPECT_EQ(hl7Files().size(), 4u);

  // A sharing request is collected until it parses; one above the cap,
  // and any other request larger than one receive, is answered "error".
  const std::string sharing = "{\"request_type\": \"share\", \"sharing\": [\"" + std::string(20000, 'a') + "\"]}";
  EXPECT_EQ(exchange({sharing.substr(0, 9000), sharing.substr(9000)}), "error");  // relayed: no API rule
  EXPECT_TRUE(hasEvent(0, "line", "API/"));
  const size_t before = eventCount();
  std::string tooLong = "{\"request_type\": \"share\", \"sharing\": [\"";
  tooLong += std::string(kJsonCollectMax + 1 - tooLong.size(), 'a');
  EXPECT_EQ(exchange({tooLong}, true), "error");
  const std::string other = "{\"request_type\": \"other\", \"x\": \"" + std::string(9000, 'a') + "\"}";
  EXPECT_EQ(exchange({other.substr(0, kApiReceiveMax)}), "error");
  EXPECT_FALSE(hasEvent(before, "line", "API/"));

  // Without an HL7 input directory nothing is stored anywhere: AE.
  hub.reset();
  apiPort = freePort();
  EdgehubRun noInput({"-d", dataDir, "-s", "3", "-p", std::to_string(apiPort)}, tmp / "err2");
  ASSERT_TRUE(portAnswers(apiPort)) << getFile(tmp / "err2");
  reply = exchange({kSB + msh + kEB});
  EXPECT_EQ(reply, expectedAck(reply, false, "CTL42"));
  EXPECT_EQ(hl7Files().size(), 4u);
  for (const auto &e : fs::directory_iterator(fs::current_path()))
    EXPECT_FALSE(std::regex_match(e.path().filename().string(), std::regex("CTL42\\..*"))) << e.path();
}

TEST_F(ApiPort, DicomSendAndTheRelay) {
  const std::string apiAnswer = "API answer {\"Account Name\":\"acct4711\",\"n\":1}\n";
  startReceiver(script("heartbeat answer optimize=D\n" + apiAnswer + "* store " + store + "\n"));
  apiPort = freePort();
  auto hub = startHub(dataDir, "err", apiPort);
  ASSERT_TRUE(portAnswers(apiPort)) << getFile(tmp / "err");

  // Only a regular DICOM file whose real path lies in the export tree is
  // uploaded; nothing is sent for the others.
  fs::create_directories(exportDir + "/sub");
  const std::string image = exportDir + "/sub/image.dcm";
  ASSERT_TRUE(dicomFromDump(image, "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
                                   "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.9.1]\n"
                                   "(0010,0010) PN [Doe^Jane]\n"));
  putFile(exportDir + "/notes.dcm", "not a DICOM file");
  fs::create_symlink("/etc/hostname", exportDir + "/host.dcm");
  const std::string outside = tmp / "outside.dcm";
  fs::copy_file(image, outside);
  const struct {
    std::string path;
    const char *reply;
  } cases[] = {
      {"/etc/hostname", "failure"},
      {exportDir + "/host.dcm", "failure"},
      {exportDir + "/../outside.dcm", "failure"},
      {outside, "failure"},
      {exportDir + "/notes.dcm", "failure"},
      {exportDir + "/sub", "failure"},
      {"sub/image.dcm", "failure"},
      {exportDir + "/sub/../sub/image.dcm", "success"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const size_t headers = uploadHeaders();
    EXPECT_EQ(exchange({request("DICOM send") + " " + c.path}), c.reply);
    EXPECT_EQ(uploadHeaders(), headers + (std::string(c.reply) == "success"));
  }
  EXPECT_EQ(getFile(store + "/image.dcm"), getFile(image));

  // Other requests go to the cloud; its answer comes back as it is.
  const size_t before = eventCount();
  EXPECT_EQ(exchange({request("getStudies")}), "{\"Account Name\":\"acct4711\",\"n\":1}");
  EXPECT_TRUE(hasEvent(before, "line", "API/"));
  // A text whose search finds another request type than its member is
  // answered here, without the cloud.
  const size_t later = eventCount();
  EXPECT_EQ(exchange({R"({"note":"see request_type","request_type":"inactivate"})"}), "error");
  EXPECT_EQ(exchange({"not json"}), "error");
  EXPECT_FALSE(hasEvent(later, "line", "API/"));
  EXPECT_TRUE(fs::exists(dataDir + "/" + datadir::kDisplayName));

  // "inactivate": a failed relay keeps the activation, a good one ends it.
  writeScript(script("heartbeat answer optimize=D\nAPI answer error\n"));
  EXPECT_EQ(exchange({request("inactivate")}), "error");
  EXPECT_TRUE(fs::exists(dataDir + "/" + datadir::kDisplayName));
  writeScript(script("heartbeat answer optimize=D\nAPI answer done\n"));
  EXPECT_EQ(exchange({request("inactivate")}), "done");
  EXPECT_FALSE(fs::exists(dataDir + "/" + datadir::kDisplayName));

  // Not activated: a request is preceded by a heartbeat of the default
  // payload and refused by the relay.
  const std::string ownHeartbeat = "heartbeat|fqdn=" + std::string(kDevice) + "|~~";
  auto ownHeartbeatsFrom = [&](size_t from) {
    size_t n = 0;
    for (const std::string &l : lines(from)) n += l == ownHeartbeat;
    return n;
  };
  size_t mark = eventCount();
  EXPECT_EQ(exchange({request("getStudies")}), "error");
  EXPECT_EQ(ownHeartbeatsFrom(mark), 1u);

  // "activate" is relayed with an empty display name, and a heartbeat
  // follows at once: the display name of its answer is in place before
  // the reply.
  writeScript(script("heartbeat answer display_name=" + std::string(kDisplay) + "&optimize=D\nAPI answer ok\n"));
  mark = lines().size();
  EXPECT_EQ(exchange({request("activate")}), "ok");
  EXPECT_TRUE(fs::exists(dataDir + "/" + datadir::kDisplayName));
  const std::vector<std::string> after = lines(0);
  size_t activate = after.size();
  for (size_t i = mark; i < after.size() && activate == after.size(); ++i)
    if (after[i].rfind("API/" + std::string(kDevice) + "//1|activate|", 0) == 0) activate = i;
  ASSERT_LT(activate, after.size());
  bool followed = false;
  for (size_t i = activate + 1; i < after.size(); ++i) followed |= after[i] == ownHeartbeat;
  EXPECT_TRUE(followed);
}

// Holds every open of one file until the kernel has asked this listener
// (a fanotify permission event, root only): the first time, step runs while
// the opener waits, after its name lookup and before it has the descriptor.
class OpenPause {
 public:
  OpenPause(const std::string &path, std::function<void()> step) : step_(std::move(step)) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    listener_ = std::thread([this] { listen(); });
  }
  ~OpenPause() {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
    if (fd_ >= 0) close(fd_);  // answers whatever is still pending
  }
  bool ok() const { return fd_ >= 0; }
  bool ran() const { return ran_; }

 private:
  void listen() {
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      alignas(struct fanotify_event_metadata) char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) continue;
      auto *event = reinterpret_cast<struct fanotify_event_metadata *>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if ((event->mask & FAN_OPEN_PERM) && !ran_) {
          step_();
          ran_ = true;
        }
        struct fanotify_response answer = {event->fd, FAN_ALLOW};
        if (write(fd_, &answer, sizeof answer) != sizeof answer) ADD_FAILURE() << "fanotify answer";
        if (event->fd >= 0) close(event->fd);
      }
    }
  }
  std::function<void()> step_;
  int fd_ = -1;
  std::thread listener_;
  std::atomic<bool> stop_{false}, ran_{false};
};

// The file that "DICOM send" checks is the file it uploads: a directory of
// the export tree exchanged for a link while the service opens the image
// leads nowhere else.
TEST_F(ApiPort, DicomSendUploadsTheFileItChecked) {
  startReceiver(script("heartbeat answer optimize=D\n* store " + store + "\n"));
  apiPort = freePort();
  auto hub = startHub(dataDir, "err", apiPort);
  ASSERT_TRUE(portAnswers(apiPort)) << getFile(tmp / "err");

  fs::create_directories(exportDir + "/sub");
  const std::string image = exportDir + "/sub/image.dcm";
  ASSERT_TRUE(dicomFromDump(image, "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
                                   "(0008,0018) UI [1.2.826.0.1.3680043.2.1143.9.2]\n"
                                   "(0010,0010) PN [Scrubbed^Already]\n"));
  const std::string imageBytes = getFile(image);
  // What root may read beside the tree: the key of the device, say.
  const std::string secretDir = tmp / "secret";
  const std::string secret = "cipher key 8d1f2a77 of this device";
  fs::create_directories(secretDir);
  putFile(secretDir + "/image.dcm", secret);

  OpenPause pause(image, [&] {
    fs::rename(exportDir + "/sub", exportDir + "/sub.real");
    fs::create_directory_symlink(secretDir, exportDir + "/sub");
  });
  if (!pause.ok()) GTEST_SKIP() << "no fanotify permission events here (needs root)";
  EXPECT_EQ(exchange({request("DICOM send") + " " + image}), "success");
  EXPECT_TRUE(pause.ran());

  for (const auto &e : fs::directory_iterator(store))
    EXPECT_EQ(getFile(e.path()).find(secret), std::string::npos) << e.path();
  EXPECT_EQ(getFile(store + "/image.dcm"), imageBytes);
}

// Peers that send their requests slowly hold no serving thread: with three
// of them and more slow peers than that, a ping is answered while the slow
// ones are still connected, and each slow one is dropped unanswered once the
// time for its whole request is up - one that connects and stays silent too.
TEST_F(ApiPort, SlowPeersHoldNoServingThread) {
  startReceiver(script("heartbeat answer optimize=D\n"));
  apiPort = freePort();
  EdgehubRun hub({"-d", dataDir, "-s", "3", "-n", "3", "-p", std::to_string(apiPort), "-H", hl7Out + "|" + hl7In},
                 tmp / "err");
  ASSERT_TRUE(portAnswers(apiPort)) << getFile(tmp / "err");

  // Each sends its first piece, then one byte at a time (none: silent), never
  // its end.
  struct Slow {
    Slow(std::string f, char n) : first(std::move(f)), next(n) {}
    std::string first;
    char next;
    int fd = -1;
    bool open = true;
    std::string reply;
  };
  std::vector<Slow> slow = {{kSB + "MSH|", 'x'},
                            {kSB, 'M'},
                            {kSB + "MSH|^~\\&|A|B|C|D|T||ORU^R01|", '1'},
                            {"{\"request_type\": \"share\", \"sharing\": [\"", 'a'},
                            {"", 0}};
  for (Slow &s : slow) {
    s.fd = connectTo("127.0.0.1", apiPort);
    ASSERT_GE(s.fd, 0);
    if (!s.first.empty()) send(s.fd, s.first.data(), s.first.size(), MSG_NOSIGNAL);
  }
  platform::sleepMs(500);
  std::future<std::string> ping = std::async(std::launch::async, [&] { return exchange({request("ping")}); });
  std::string pinged = "<no answer>";
  bool pingDone = false;
  size_t openAtPing = 0;
  // The bound only keeps a broken service from holding the test.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  auto anyOpen = [&] {
    for (const Slow &s : slow)
      if (s.open) return true;
    return false;
  };
  while ((anyOpen() || !pingDone) && std::chrono::steady_clock::now() < giveUp) {
    for (Slow &s : slow) {
      if (!s.open) continue;
      struct pollfd p = {s.fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char buffer[256];
        const ssize_t n = recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          s.reply.append(buffer, static_cast<size_t>(n));
        } else {
          s.open = false;
          close(s.fd);
          continue;
        }
      }
      if (s.next) send(s.fd, &s.next, 1, MSG_NOSIGNAL);
    }
    if (!pingDone && ping.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      pingDone = true;
      pinged = ping.get();
      for (const Slow &s : slow) openAtPing += s.open;
    }
    platform::sleepMs(250);
  }
  for (Slow &s : slow)
    if (s.open) close(s.fd);
  EXPECT_EQ(pinged, "success");
  EXPECT_EQ(openAtPing, slow.size()) << "the ping was answered only once slow peers had gone";
  for (const Slow &s : slow) {
    EXPECT_FALSE(s.open) << "a slow peer is still connected: " << s.first;
    EXPECT_EQ(s.reply, "") << s.first;
  }
  EXPECT_TRUE(hl7Files().empty());
  EXPECT_EQ(exchange({request("ping")}), "success");
}

// The serving threads relay to a cloud that never answers, and one peer
// sends large HL7 messages one after the other: the messages that wait for
// a serving thread count against the gathering's cap, so no more of them
// are held than fit in it, and each beyond is refused at once with the
// negative acknowledgement, told on standard error at the report's rate.
TEST_F(ApiPort, WaitingRequestsStayWithinTheGatheringBound) {
  startReceiver(script("heartbeat answer optimize=D\nAPI silent\n"));
  apiPort = freePort();
  setenv("EDGE_API_REPORT_SECONDS", "1", 1);
  EdgehubRun hub({"-d", dataDir, "-s", "3", "-n", "3", "-p", std::to_string(apiPort), "-H", hl7Out + "|" + hl7In},
                 tmp / "err");
  unsetenv("EDGE_API_REPORT_SECONDS");
  ASSERT_TRUE(portAnswers(apiPort)) << getFile(tmp / "err");

  std::vector<int> relays;
  auto relayed = [&] {
    size_t n = 0;
    for (const std::string &l : lines()) n += l.compare(0, 4, "API/") == 0;
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    relays.push_back(connectTo("127.0.0.1", apiPort));
    ASSERT_GE(relays.back(), 0);
    const std::string r = request("getStudies");
    send(relays.back(), r.data(), r.size(), MSG_NOSIGNAL);
  }
  // The bound only keeps a broken service from holding the test.
  for (int i = 0; i < 600 && relayed() < 3; ++i) platform::sleepMs(100);
  ASSERT_EQ(relayed(), 3u) << "the serving threads are not all relaying";

  // Four such messages fit in the cap, a fifth does not.
  const size_t messages = 8, fit = 4;
  const std::string body(kApiGatheredBytesMax / fit - 4096, 'x');
  struct Peer {
    int fd = -1;
    std::string id, reply;
    bool closed = false;
  };
  std::vector<Peer> peers(messages);
  const auto sending = std::chrono::steady_clock::now();
  for (size_t i = 0; i < messages; ++i) {
    Peer &p = peers[i];
    p.id = "BIG" + std::to_string(i);
    p.fd = connectTo("127.0.0.1", apiPort);
    ASSERT_GE(p.fd, 0);
    const std::string head = kSB + "MSH|^~\\&|A|B|C|D|20240101||ORU^R01|" + p.id + "|P|2.4\r";
    const std::string tail = kEB + "\r";
    // A refused message ends its connection: what is left of it is not sent.
    for (const std::string *part : {&head, &body, &tail})
      for (size_t done = 0; done < part->size();) {
        const ssize_t n = send(p.fd, part->data() + done, part->size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
  }
  // The refused ones are answered at once; the others wait.
  auto closedCount = [&] {
    size_t n = 0;
    for (const Peer &p : peers) n += p.closed;
    return n;
  };
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (closedCount() < messages - fit && std::chrono::steady_clock::now() < giveUp) {
    for (Peer &p : peers) {
      struct pollfd pf = {p.fd, POLLIN, 0};
      if (p.closed || poll(&pf, 1, 0) <= 0) continue;
      char buffer[512];
      const ssize_t n = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) p.reply.append(buffer, static_cast<size_t>(n));
      else p.closed = true;
    }
    platform::sleepMs(20);
  }
  ASSERT_EQ(closedCount(), messages - fit);
  for (const Peer &p : peers) {
    SCOPED_TRACE(p.id);
    if (p.closed) {
      EXPECT_EQ(p.reply, expectedAck(p.reply, false, p.id));
    } else {
      struct pollfd pf = {p.fd, POLLIN, 0};
      EXPECT_EQ(poll(&pf, 1, 0), 0) << "a message held was answered while the serving threads relay";
    }
  }
  // Told at the report's rate: the first at once, the rest counted when the
  // report's period (1 s) ends; every refusal counted once. On a loaded
  // machine the refusals may span several periods, so the lines are bounded
  // by the periods the refusals took, not by one.
  const std::string first = "API port: a request refused: the requests held are at their bound";
  const std::regex counted("API port: ([0-9]+) more requests refused in 1 s: the requests held were at their bound");
  size_t told = 0, reportLines = 0;
  auto readReport = [&] {
    told = reportLines = 0;
    std::istringstream lines(getFile(tmp / "err"));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (line == first) {
        ++told, ++reportLines;
      } else if (std::regex_match(line, m, counted)) {
        told += std::stoul(m[1]), ++reportLines;
      }
    }
  };
  for (int i = 0; i < 600 && (readReport(), told < messages - fit); ++i) platform::sleepMs(100);
  const auto periods = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sending);
  EXPECT_EQ(told, messages - fit) << getFile(tmp / "err");
  EXPECT_LE(reportLines, 2 + static_cast<size_t>(periods.count())) << getFile(tmp / "err");
  EXPECT_NE(getFile(tmp / "err").find(first), std::string::npos) << getFile(tmp / "err");
  EXPECT_TRUE(hl7Files().empty());
  for (Peer &p : peers) close(p.fd);
  for (int fd : relays) close(fd);
}

// A non-loopback address of this machine, "" when it has none.
static std::string localAddress() {
  struct ifaddrs *list = nullptr;
  std::string out;
  if (getifaddrs(&list) != 0) return out;
  for (struct ifaddrs *i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto *a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    out = text;
  }
  freeifaddrs(list);
  return out;
}

TEST_F(ApiPort, SecondInstanceAndPeersOutsideTheAllowList) {
  startReceiver(script("heartbeat answer optimize=D\n"));
  apiPort = freePort();
  auto hub = startHub(dataDir, "err", apiPort);
  ASSERT_TRUE(portAnswers(apiPort)) << getFile(tmp / "err");

  // A second service on the same port ends with exit code 1.
  const std::string secondData = tmp / "data2";
  fs::create_directories(secondData);
  for (const auto &e : fs::directory_iterator(dataDir)) fs::copy(e.path(), secondData + "/" + e.path().filename().string());
  auto second = startHub(secondData, "err2", apiPort);
  int status = -1;
  for (int i = 0; i < 600 && status == -1; ++i) {
    if (waitpid(second->pid, &status, WNOHANG) != second->pid) {
      status = -1;
      platform::sleepMs(100);
    }
  }
  ASSERT_NE(status, -1) << "the second instance still runs";
  second->pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(getFile(tmp / "err2").find("Could not bind to TCP port - must be another server still running\n"),
            std::string::npos)
      << getFile(tmp / "err2");
  EXPECT_EQ(exchange({request("ping")}), "success");  // the first one still answers

  // Loopback is always allowed; another peer only when APIallow.txt lists it.
  const std::string address = localAddress();
  if (address.empty()) GTEST_SKIP() << "no address besides loopback to connect from";
  const std::string ping = request("ping");
  EXPECT_EQ(exchange({ping}, false, address.c_str(), address.c_str()), "");
  EXPECT_NE(getFile(tmp / "err").find("API port: connection from " + address + " refused"), std::string::npos);
  putFile(dataDir + "/" + datadir::kApiAllow, "# the reporting station\n203.0.113.9, " + address + "/32\n");
  EXPECT_EQ(exchange({ping}, false, address.c_str(), address.c_str()), "success");
  putFile(dataDir + "/" + datadir::kApiAllow, "198.51.100.0/24\n");
  EXPECT_EQ(exchange({ping}, false, address.c_str(), address.c_str()), "");
}

// The refusals that the lines report, in total: each period's first line
// counts one, its count line (when more came) says how many.
static unsigned long long reportedRefusals(const std::string &text, const std::string &address) {
  const std::regex first("API port: connection from " + address + " refused \\(not in APIallow.txt\\)");
  const std::regex counted("API port: ([0-9]+) connections from " + address + " refused in [0-9]+ s \\(not in APIallow.txt\\)");
  unsigned long long total = 0;
  std::istringstream in(text);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, first)) total += 1;
    if (std::regex_match(line, m, counted)) total += std::stoull(m[1]) - 1;
  }
  return total;
}

// A LAN host that opens connection after connection: with -q the service's
// standard error and output stay within their bound (lowered here, as the
// report's period is shortened), the refusals are still counted to the
// last one, and the cloud hears of the host once.
TEST_F(ApiPort, FloodOfRefusedConnectionsKeepsTheOutputWithinItsBound) {
  const std::string address = localAddress();
  if (address.empty()) GTEST_SKIP() << "no address besides loopback to connect from";
  startReceiver(script("heartbeat answer optimize=D\n"));
  apiPort = freePort();
  const size_t bound = 8192;
  setenv("EDGE_OUTPUT_BYTES", std::to_string(bound).c_str(), 1);
  setenv("EDGE_API_REPORT_SECONDS", "1", 1);
  EdgehubRun hub({"-d", dataDir, "-s", "3", "-v", "-q", "-p", std::to_string(apiPort)}, tmp / "err");
  unsetenv("EDGE_OUTPUT_BYTES");
  unsetenv("EDGE_API_REPORT_SECONDS");
  ASSERT_TRUE(portAnswers(apiPort)) << getFile(dataDir + "/" + datadir::kStderr);

  unsigned long long refused = 0;
  for (int i = 0; i < 1500; ++i) {
    // One after the other, each closed by the port before the next: the
    // port's short backlog would otherwise make the test wait on retries.
    const int fd = connectTo(address.c_str(), apiPort);
    if (fd < 0) continue;
    char byte;
    if (recv(fd, &byte, 1, 0) == 0) refused += 1;
    close(fd);
    // Programs on the PC itself are served meanwhile; each request leaves
    // its trace on standard output (-v).
    if (i % 10 == 0) {
      EXPECT_EQ(exchange({request("ping")}), "success");
    }
  }
  ASSERT_GT(refused, 1000u);
  auto both = [&](const char *name) {
    return getFile(dataDir + "/" + name + platform::kOlderOutputSuffix) + getFile(dataDir + "/" + name);
  };
  for (int i = 0; i < 600 && reportedRefusals(both(datadir::kStderr), address) < refused; ++i) platform::sleepMs(100);
  EXPECT_EQ(reportedRefusals(both(datadir::kStderr), address), refused) << both(datadir::kStderr);
  for (const char *name : {datadir::kStderr, datadir::kStdout}) {
    for (const std::string &file : {std::string(name), std::string(name) + platform::kOlderOutputSuffix}) {
      SCOPED_TRACE(file);
      EXPECT_LE(fs::exists(dataDir + "/" + file) ? fs::file_size(dataDir + "/" + file) : 0, bound);
    }
  }
  // Standard output went over the bound: its older part was kept aside.
  EXPECT_TRUE(fs::exists(dataDir + "/" + datadir::kStdout + platform::kOlderOutputSuffix));
  const std::string logged = "API port: connection from " + address + " refused (not in APIallow.txt)";
  auto loggedTimes = [&] {
    const std::vector<std::string> texts = logTexts();
    return std::count(texts.begin(), texts.end(), logged);
  };
  for (int i = 0; i < 600 && loggedTimes() == 0; ++i) platform::sleepMs(100);
  EXPECT_EQ(loggedTimes(), 1);
}

// The process of edgehub (pid) that holds its standard error file open:
// the output keeper; 0 when there is none.
static pid_t outputKeeperOf(pid_t pid, const std::string &errFile) {
  for (const auto &e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = getFile(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != pid || state == "Z") continue;
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator(e.path() / "fd", ec))
      if (fs::read_symlink(fd.path(), ec) == errFile) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// With -q, an output keeper that is killed is followed by another on the
// same files: what the service writes afterwards reaches them within their
// bound, and the cloud hears of it once however often it happens.
TEST_F(ApiPort, KilledOutputKeeperIsFollowedByAnother) {
  startReceiver(script("heartbeat answer optimize=D\n"));
  apiPort = freePort();
  const size_t bound = 4096;
  setenv("EDGE_OUTPUT_BYTES", std::to_string(bound).c_str(), 1);
  EdgehubRun hub({"-d", dataDir, "-s", "3", "-v", "-q", "-p", std::to_string(apiPort)}, tmp / "err");
  unsetenv("EDGE_OUTPUT_BYTES");
  ASSERT_TRUE(portAnswers(apiPort));
  const std::string dir = fs::canonical(dataDir);
  const std::string err = dir + "/" + datadir::kStderr, out = dir + "/" + datadir::kStdout;
  const std::string told = std::string("The keeper of ") + datadir::kStderr + " and " + datadir::kStdout +
                           " killed by signal 9; another keeps them from now on";
  auto both = [](const std::string &file) { return getFile(file + platform::kOlderOutputSuffix) + getFile(file); };
  auto timesTold = [&] {
    const std::string text = both(err);
    size_t n = 0;
    for (size_t at = text.find(told); at != std::string::npos; at = text.find(told, at + 1)) ++n;
    return n;
  };
  pid_t keeper = 0;
  // The bounds on the waits only keep a broken service from holding the test.
  for (int i = 0; i < 300 && keeper == 0; ++i, platform::sleepMs(100)) keeper = outputKeeperOf(hub.pid, err);
  ASSERT_GT(keeper, 0);
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(kill(keeper, SIGKILL), 0);
    pid_t next = 0;
    for (int i = 0; i < 300 && (next == 0 || next == keeper); ++i, platform::sleepMs(100))
      next = outputKeeperOf(hub.pid, err);
    ASSERT_NE(next, keeper);
    ASSERT_GT(next, 0);
    keeper = next;
    // Standard error: the service's own line on it. Standard output: the
    // requests' traces (-v), enough of them to fill the file again.
    for (int i = 0; i < 300 && timesTold() < round; ++i) platform::sleepMs(100);
    EXPECT_EQ(timesTold(), round) << both(err);
    fs::remove(out + platform::kOlderOutputSuffix);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(exchange({request("ping")}), "success");
    for (int i = 0; i < 300 && !fs::exists(out + platform::kOlderOutputSuffix); ++i) platform::sleepMs(100);
    EXPECT_TRUE(fs::exists(out + platform::kOlderOutputSuffix));
    for (const std::string &file : {err, out, err + platform::kOlderOutputSuffix, out + platform::kOlderOutputSuffix})
      EXPECT_LE(fs::exists(file) ? fs::file_size(file) : 0, bound) << file;
  }
  auto logged = [&] {
    const std::vector<std::string> texts = logTexts();
    return std::count(texts.begin(), texts.end(), told);
  };
  for (int i = 0; i < 300 && logged() == 0; ++i) platform::sleepMs(100);
  EXPECT_EQ(logged(), 1);
}

// With -l the port listens on 127.0.0.1 only: another loopback address and
// the machine's own address find nothing there, while without -l both reach
// it (the address is in APIallow.txt).
TEST_F(ApiPort, LocalOnlyListensOnTheLoopbackAddress) {
  startReceiver(script("heartbeat answer optimize=D\n"));
  const std::string own = localAddress();
  if (!own.empty()) putFile(dataDir + "/" + datadir::kApiAllow, own + "\n");
  const struct {
    bool local;
    std::string address;  // "" (no address besides loopback): the case is left out
    const char *reply;
  } cases[] = {
      {false, "127.0.0.1", "success"}, {false, "127.0.0.2", "success"}, {false, own, "success"},
      {true, "127.0.0.1", "success"},  {true, "127.0.0.2", "<no connection>"}, {true, own, "<no connection>"},
  };
  for (bool local : {false, true}) {
    apiPort = freePort();
    std::vector<std::string> args = {"-d", dataDir, "-s", "3", "-v", "-p", std::to_string(apiPort)};
    if (local) args.push_back("-l");
    EdgehubRun hub(args, tmp / "err");
    ASSERT_TRUE(portAnswers(apiPort)) << getFile(tmp / "err");
    for (const auto &c : cases) {
      if (c.local != local || c.address.empty()) continue;
      SCOPED_TRACE(std::string(local ? "-l, " : "") + c.address);
      EXPECT_EQ(exchange({request("ping")}, false, c.address.c_str(), c.address.c_str()), c.reply);
    }
  }
}

// Accept failures end the gathering thread after 500 of them: the process
// runs on, and the port answers no more. With no descriptor to spare, every
// accept of a waiting connection fails.
TEST_F(ApiPort, GatheringEndsAfterTooManyAcceptErrors) {
  startReceiver(script("heartbeat answer optimize=D\n"));
  apiPort = freePort();
  auto hub = startHub(dataDir, "err", apiPort);
  ASSERT_TRUE(portAnswers(apiPort)) << getFile(tmp / "err");
  ASSERT_EQ(exchange({request("ping")}), "success");

  struct rlimit saved;
  ASSERT_EQ(prlimit(hub->pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  // One: the gathering thread's poll of the listener alone still passes the
  // limit, while every descriptor a process has open is numbered beyond it.
  const struct rlimit none = {1, saved.rlim_max};
  ASSERT_EQ(prlimit(hub->pid, RLIMIT_NOFILE, &none, nullptr), 0);
  const int waiting = connectTo("127.0.0.1", apiPort);  // the kernel completes it; accept cannot
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = getFile(tmp / "err").find("Thread received too many errors") != std::string::npos;
    if (!ended) platform::sleepMs(100);
  }
  ASSERT_EQ(prlimit(hub->pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  if (waiting >= 0) close(waiting);
  ASSERT_TRUE(ended) << getFile(tmp / "err");

  EXPECT_EQ(waitpid(hub->pid, nullptr, WNOHANG), 0) << "the process ended with the thread";
  // A ping now waits in the kernel's queue unanswered.
  const int fd = connectTo("127.0.0.1", apiPort);
  ASSERT_GE(fd, 0);
  const std::string ping = request("ping");
  send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 3000), 0) << "the port still answers";
  close(fd);
}
