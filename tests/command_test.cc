/*
 * Tests the receiver command client: the SendFile connection object's host pairing, rotation,
 * session key and failure reports, then sendACommand and sendCommandTls against the scripted local
 * receiver of the CloudTest fixture, pre-shared-key sessions opened on a command's socket, and
 * descriptor and alarm-slot accounting across many threads. Two process-wide function pointers are
 * swapped for test hooks: receiverConnect records every connect target in a list under a mutex,
 * and drbgDraw can be made to return one fixed value for every draw. HookGuard clears the list and
 * installs the connect hook on construction, and puts both library defaults back on destruction.
 * Tests check the wire through the fixture's receiver events (eventCount, arrived, hasEvent),
 * usually taking eventCount first so that only that row's events are read.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>

#include "cloudtest.h"
#include "core/link/alarm.h"
#include "core/link/command.h"
#include "core/crypto/protect.h"
#include "core/base/random_hooks.h"
#include "platform/thread.h"

// ---- hooks ----

// Every connect attempt as "address:port".
static std::vector<std::string> connects;
// The hook runs on whichever thread makes the connect, so each append is taken under this lock.
// The tests read connects only after the command has returned.
static PlatformMutex connectsMutex = PLATFORM_MUTEX_INITIALIZER;

static int recordingConnect(int s, const struct sockaddr *a, socklen_t n) {
  const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(a);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  platform::mutexLock(&connectsMutex);
  connects.push_back(std::string(text) + ":" + std::to_string(ntohs(in->sin_port)));
  platform::mutexUnlock(&connectsMutex);
  return ::connect(s, a, n);
}

// Every 32-bit draw of the random generator gives this number.
static uint32_t forcedDraw = 0;
// Fills n bytes with repeated copies of forcedDraw and cuts the last copy short. For n = 6 that is
// the value's four bytes followed by its first two. It returns 0, the success code of the mbedtls
// random-callback form.
static int forcedDrbg(void *, unsigned char *out, size_t n) {
  for (size_t i = 0; i < n; i += sizeof forcedDraw)
    memcpy(out + i, &forcedDraw, n - i < sizeof forcedDraw ? n - i : sizeof forcedDraw);
  return 0;
}

// Each test keeps one guard alive for the calls it checks. Clearing connects here makes a guard
// count only its own attempts, and the destructor restores the default draw even if forceRandom
// was never called.
struct HookGuard {
  HookGuard() {
    connects.clear();
    receiverConnect = recordingConnect;
  }
  ~HookGuard() {
    receiverConnect = ::connect;
    drbgDraw = mbedtls_ctr_drbg_random;
  }
  void forceRandom(uint32_t value) {
    forcedDraw = value;
    drbgDraw = forcedDrbg;
  }
};

// The count includes ".", ".." and the descriptor that opendir itself holds, so only the
// difference between two counts taken the same way means anything. If the directory cannot be
// opened, the count is 0.
static int openDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

// The framing in which the receiver records a command line: the line followed by "|~~".
static std::string wire(const std::string &line) { return line + "|~~"; }

// ---- the connection object ----

TEST(ReceiverConnection, DefaultHostAlwaysGetsItsOwnPort) {
  SendFile c("/nowhere");
  ReceiverSettings s;
  copyReceiverSettings(&s);
  // The host named as default in the receiver settings is paired with the port the test expects,
  // 4443, even though 443 is passed. Any other host keeps the port it is given.
  c.addHost(s.defaultHost, "443");
  c.addHost("receiver.other", "443");
  EXPECT_STREQ(c.ports.at(0), "4443");
  EXPECT_STREQ(c.ports.at(1), "443");
}

TEST(ReceiverConnection, RotationKeepsHostsAndPortsPaired) {
  HookGuard hooks;
  // With every draw 1, rotation moves the start one place. A single entry stays where it is, and
  // a, b, c becomes b, c, a, with each port still paired with its host.
  hooks.forceRandom(1);
  SendFile one("/nowhere");
  one.addHost("a", "1");
  one.rotateHosts();
  EXPECT_STREQ(one.hosts.at(0), "a");

  SendFile three("/nowhere");
  three.addHost("a", "1");
  three.addHost("b", "2");
  three.addHost("c", "3");
  three.rotateHosts();
  std::string got;
  for (int i = 0; i < three.hostCount(); ++i) got += std::string(three.hosts.at(i)) + ":" + three.ports.at(i) + " ";
  EXPECT_EQ(got, "b:2 c:3 a:1 ");
}

TEST(ReceiverConnection, SessionKeyFromPlainNames) {
  const char *plain = "Clinic North-acct4711";
  // The expected key is the legacy protection of the device name, an underscore and the plain
  // display name. The device name is set below with a trailing space and newline, which must be
  // trimmed for the keys to match. The display name may be stored protected or plain, and both
  // forms must give this same key.
  std::string expected = protectTextLegacy((std::string("dev01_") + plain).c_str());
  for (std::string stored : {std::string(protectText(plain)), std::string(plain)}) {
    SCOPED_TRACE(stored);
    SendFile c("/nowhere");
    c.setDeviceName("dev01 \n");
    c.setDisplayName(stored.c_str());
    std::string key = c.sessionKey();
    EXPECT_EQ(key, expected);
    // Longer than the 32 bytes a stock TLS library build accepts.
    EXPECT_GT(key.size(), 32u);
  }
}

TEST(ReceiverConnection, FailReportsWithTheStepsError) {
  SendFile c("/nowhere");
  // A code of 0 is passed back as the return value when nothing is open on the connection.
  EXPECT_EQ(c.fail("Success", 0), 0);
  // Closing an unconnected socket fails its shutdown; the report still
  // shows the step's error.
  c.socket = socket(AF_INET, SOCK_STREAM, 0);
  // A real socket and an alarm slot give fail something to release, and both must come back as -1.
  // errno is set just before the call so that the report quotes the step's error, and not the one
  // from the failing shutdown of the unconnected socket.
  c.alarmSlot = processAlarm()->acquireSlot(alarmOwnerId());
  testing::internal::CaptureStderr();
  errno = ECONNRESET;
  EXPECT_EQ(c.fail("Socket connect failed - server is not receiving", 1), 1);
  std::string err = testing::internal::GetCapturedStderr();
  // The report is a 14-digit stamp, two spaces, "Receiving:", two spaces, the message, then ": "
  // and the strerror text of the step's errno.
  EXPECT_TRUE(std::regex_match(err, std::regex("[0-9]{14}  Receiving:  Socket connect failed - server is not "
                                               "receiving: " +
                                               std::string(strerror(ECONNRESET)) + "\n")))
      << err;
  EXPECT_EQ(c.socket, -1);
  EXPECT_EQ(c.alarmSlot, -1);
}

// With quiet and not verbose, standard error is rewound before each report,
// so a redirected standard error holds only the last one.
TEST(ReceiverConnection, QuietReportsStartAtTheTopOfStandardError) {
  struct Row {
    char quiet, verbose;
    bool keepsFirst;
  } rows[] = {{1, 0, false}, {1, 1, true}, {0, 0, true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(int(row.quiet) * 10 + row.verbose);
    TempDir dir;
    std::string path = dir / "stderr.txt";
    // Flushing before standard error is redirected keeps older buffered output out of the file.
    // The flush after the reports makes sure they are written before descriptor 2 is restored.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    SendFile c("/nowhere");
    c.quiet = row.quiet;
    c.verbose = row.verbose;
    c.fail("first report, the longer one", 1);
    c.fail("second", 1);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text = getFile(path);
    EXPECT_EQ(text.find("first report") != std::string::npos, row.keepsFirst) << text;
    // When the first report is kept, the second starts right after the first newline, plus its
    // 14-digit stamp: offset newline + 1 + 14. When standard error has been rewound, the second
    // report sits at offset 14, right after its own stamp at the top of the file.
    EXPECT_EQ(text.find("  Receiving:  second"), row.keepsFirst ? text.find('\n') + 15 : 14u) << text;
  }
}

// ---- commands against the local receiver ----

TEST_F(CloudTest, ReceiverGetsCommandStartThenLine) {
  // The escaped white space that the script puts around EMPTY is trimmed from the answer.
  startReceiver("CROP answer \\s EMPTY\\n\n");
  const std::string line = std::string(kDevice) + "|CROP|US|model 7";
  int status = -1;
  // The fourth argument asks for verbose traces; the verbose test below passes 1 and reads SENT
  // lines from them.
  std::string answer = sendACommand(line.c_str(), &status, dataDir.c_str(), 0, 0, kCommandPlain);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(answer, "EMPTY");
  // Reached by address: the certificate's name (receiver.test) is not checked,
  // its chain is.
  EXPECT_EQ(arrived(), (std::vector<std::string>{"!COMMAND", wire(line)}));
  EXPECT_TRUE(hasEvent(0, "handshake", "ok"));
}

// Each row sets or removes the host-name file first. A bare list verb, in any case, gets "/" and
// the device name only when that file exists, and a verb that already carries a "|" argument goes
// out unchanged.
TEST_F(CloudTest, ReceiverListVerbsCarryTheDeviceName) {
  startReceiver("* answer 127.0.0.1\n");
  struct Row {
    const char *line;
    bool withDevice;
    std::string sent;
  } rows[] = {
      {"ipsDNS", true, std::string("ipsDNS/") + kDevice},
      {"IPS", true, std::string("IPS/") + kDevice},
      {"ipsDNS", false, "ipsDNS"},
      {"ips|x", true, "ips|x"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.line);
    if (row.withDevice)
      putFile(dataDir + "/" + datadir::kHostName, kDevice);
    else
      std::filesystem::remove(dataDir + "/" + datadir::kHostName);
    size_t from = eventCount();
    int status = -1;
    sendACommand(row.line, &status, dataDir.c_str(), 0, 0, kCommandPlain);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(arrived(from), (std::vector<std::string>{"!COMMAND", wire(row.sent)}));
  }
}

TEST_F(CloudTest, AnswersArriveWholeAndTrimmed) {
  // 300 bytes is more than the 255 that the single read further down returns, so the first row
  // shows that sendACommand reads until the answer is whole.
  const std::string longAnswer = std::string(150, 'a') + std::string(150, 'b');
  startReceiver("");
  struct Row {
    const char *what;
    std::string scripted;
    std::string expected;
  } rows[] = {
      {"300 bytes", longAnswer, longAnswer},
      {"white space around", "\\n\\t yes \\r\\n", "yes"},
      // Received, so the exchange succeeded; only the text is empty.
      {"white space only", "\\s\\t\\n", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    writeScript("ASK answer " + row.scripted + "\n");
    int status = -1;
    std::string answer = sendACommand("dev|ASK|x", &status, dataDir.c_str(), 0, 0, kCommandPlain);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer, row.expected);
  }

  // Read once, for a data session that follows: the first 255 bytes, and
  // the connection stays open.
  SendFile c(dataDir.c_str());
  fillReceiverHosts(&c, dataDir.c_str(), 0, 0);
  writeScript("ASK answer " + longAnswer + "\n");
  int status = -1;
  std::string answer = sendCommandTls(&c, "dev|ASK|x", &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(answer, longAnswer.substr(0, 255));
  EXPECT_GE(c.socket, 0);
  EXPECT_GE(c.alarmSlot, 0);
  c.fail("Success", 0);
  EXPECT_EQ(c.socket, -1);
}

// Every failure gives the empty answer, status 1 and one report with the
// step's message.
TEST_F(CloudTest, FailuresReportAndReturnEmpty) {
  startReceiver("");
  ClosedPort closed;
  struct Row {
    const char *what;
    const char *script;
    const char *hosts;  // hosts.txt; null: the receiver
    const char *certificate;  // skyvar.crt: "ca", "other", "missing" or garbage text
    const char *message;
    bool lineArrives;
    int connectAttempts;
  } rows[] = {
      {"wrong acknowledgement", "!COMMAND ack NO\n", nullptr, "ca", "Socket send of !COMMAND failed", false, 1},
      {"OK and more", "!COMMAND ack OKAY\n", nullptr, "ca", "Socket send of !COMMAND failed", false, 1},
      {"no acknowledgement", "!COMMAND refuse\n", nullptr, "ca",
       "Acknowledgement from server for command start failed: size=0\n", false, 1},
      {"acknowledgement never comes", "!COMMAND silent\n", nullptr, "ca",
       "Acknowledgement from server for command start failed: size=0\n", false, 1},
      {"certificate from another CA", "", nullptr, "other", "Fatal error during TLS handshake\n", false, 1},
      {"certificate file missing", "", nullptr, "missing", "certificate does not parse\n", false, 1},
      {"certificate file garbage", "", nullptr,
       "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n",
       "certificate does not parse\n", false, 1},
      {"closed without answer", "X close\n", nullptr, "ca", "No response received for sent command", true, 1},
      {"session ended without answer", "X answer\n", nullptr, "ca", "No response received for sent command", true, 1},
      {"answer never comes", "X silent\n", nullptr, "ca", "No response received for sent command", true, 1},
      {"all hosts refusing", "", "127.0.0.2\n127.0.0.3\n127.0.0.4\n127.0.0.5", "ca",
       "Socket connect failed - server is not receiving", false, 3},
      {"no name resolves", "", "::1\na..b", "ca", "AddrInfo failed - check connectivity", false, 0},
  };
  // Short steps: the silent rows are cut off by the alarm.
  setStepMs(1000);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // This runs at the start of every row, before the row's own changes. Later "ca" rows need the
    // certificate that an earlier row removed or replaced.
    layOutData();
    writeScript(row.script);
    if (row.hosts) putFile(dataDir + "/" + datadir::kHosts, row.hosts);
    std::string cert = dataDir + "/" + datadir::kCertificate;
    if (!strcmp(row.certificate, "other"))
      std::filesystem::copy_file(TestPki::get().path("other-ca.crt"), cert,
                                 std::filesystem::copy_options::overwrite_existing);
    else if (!strcmp(row.certificate, "missing"))
      std::filesystem::remove(cert);
    else if (strcmp(row.certificate, "ca") != 0)
      putFile(cert, row.certificate);

    // One guard per row, so connects holds only this row's attempts. Four hosts refusing give
    // three attempts, and a list where no name resolves gives none.
    HookGuard hooks;
    size_t from = eventCount();
    int status = -1;
    testing::internal::CaptureStderr();
    std::string answer = sendACommand("dev|X|y", &status, dataDir.c_str(), 0, 0, kCommandPlain);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, "");
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find(std::string("  Receiving:  ") + row.message), std::string::npos) << err;
    EXPECT_EQ(hasEvent(from, "line"), row.lineArrives);
    EXPECT_EQ(connects.size(), static_cast<size_t>(row.connectAttempts));
    if (!row.lineArrives) {
      EXPECT_FALSE(hasEvent(from, "handshake", "ok"));
    }
    if (row.connectAttempts == 3) {
      // The report shows the connect's error, not one of the clean-up.
      EXPECT_NE(err.find(strerror(ECONNREFUSED)), std::string::npos) << err;
    }
  }
}

// An answer has a bound: one at the bound arrives whole; one beyond it,
// however large, fails the exchange as an answer that never came, with a
// report, and the receiver is cut off rather than read to its end. The
// next exchange on a new connection works.
TEST_F(CloudTest, AnswersBeyondTheBoundFail) {
  startReceiver("");
  struct Row {
    const char *what;
    long long size;
    bool arrives;
  } rows[] = {
      {"at the bound", static_cast<long long>(kCommandAnswerMax), true},
      {"one byte beyond", static_cast<long long>(kCommandAnswerMax) + 1, false},
      {"300 MiB", 300LL << 20, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    writeScript("BIG fill " + std::to_string(row.size) + " 0123456789abcdef\nSMALL answer fine\n");
    size_t from = eventCount();
    int status = -1;
    testing::internal::CaptureStderr();
    std::string answer = sendACommand("dev|BIG|x", &status, dataDir.c_str(), 0, 0, kCommandPlain);
    std::string err = testing::internal::GetCapturedStderr();
    // Every connection this row opened must be closed before the results are judged, including the
    // one cut off for an oversized answer.
    ASSERT_TRUE(allClosed(from));
    if (row.arrives) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(answer.size(), static_cast<size_t>(row.size));
      EXPECT_EQ(answer.substr(0, 20), "0123456789abcdef0123");
      EXPECT_EQ(err.find("Receiving:"), std::string::npos) << err;
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(answer.empty()) << answer.size() << " bytes";
      EXPECT_NE(err.find("  Receiving:  Answer larger than " + std::to_string(kCommandAnswerMax) +
                         " bytes for sent command"),
                std::string::npos)
          << err;
    }
    // Cut off: far more than the sockets' buffers hold never left the receiver.
    if (row.size > (64LL << 20)) {
      EXPECT_TRUE(hasEvent(from, "fill", "broken"));
    }
    // After a failure, the next command must succeed on a fresh connection.
    answer = sendACommand("dev|SMALL|x", &status, dataDir.c_str(), 0, 0, kCommandPlain);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer, "fine");
  }
}

// Sessions of TLS 1.2 and newer only: a receiver that offers nothing newer
// than 1.0 or 1.1 gets no command.
TEST_F(CloudTest, CommandSessionsNeedTls12) {
  for (const TlsCap &row : kTlsCaps) {
    SCOPED_TRACE(row.newest);
    // Each row restarts the receiver, capped at that row's newest TLS version, so no session from
    // an earlier row carries over.
    stopReceiver();
    startReceiver("* answer fine\n", {"--cert-tls-max", row.newest});
    size_t from = eventCount();
    int status = -1;
    testing::internal::CaptureStderr();
    std::string answer = sendACommand("dev|X|y", &status, dataDir.c_str(), 0, 0, kCommandPlain);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(allClosed(from));
    EXPECT_EQ(status, row.accepted ? 0 : 1);
    EXPECT_EQ(answer, row.accepted ? "fine" : "");
    EXPECT_EQ(hasEvent(from, "line"), row.accepted);
    EXPECT_EQ(hasEvent(from, "handshake", "ok"), row.accepted);
    if (row.accepted) {
      EXPECT_TRUE(hasEvent(from, "handshake", "ok TLSv1.2"));
    } else {
      EXPECT_NE(err.find("  Receiving:  Fatal error during TLS handshake\n"), std::string::npos) << err;
    }
  }
}

// Hosts a, b, c with every draw 2: the list starts at c; after c refuses it
// is rotated by 2 again and the receiver is reached second.
TEST_F(CloudTest, HostListStartsAtRandomEntry) {
  startReceiver("* answer fine\n");
  // Listed as .2, .1, .3, a rotation by 2 starts at .3, where nothing answers. Rotating .3, .2, .1
  // by 2 again gives .1, .3, .2, so the receiver on .1 is the second connect.
  putFile(dataDir + "/" + datadir::kHosts, "127.0.0.2\n127.0.0.1\n127.0.0.3");
  HookGuard hooks;
  hooks.forceRandom(2);
  int status = -1;
  testing::internal::CaptureStderr();
  std::string answer = sendACommand("dev|X|y", &status, dataDir.c_str(), 0, 0, kCommandPlain);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "fine");
  const std::string p = ":" + std::to_string(port);
  EXPECT_EQ(connects, (std::vector<std::string>{"127.0.0.3" + p, "127.0.0.1" + p}));
}

// A receiver that never completes the TCP handshake (its accept queue is
// full) costs one bounded attempt; the next host is tried on a fresh socket.
TEST_F(CloudTest, UnansweredConnectIsBoundedAndRetried) {
  startReceiver("* answer fine\n");
  int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(full, 0), 0);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

  // With draw 1, .3, .2, .1 starts at .2. After .2 runs out its 1000 ms step, a rotation by 1
  // gives .1, .3, .2, and the receiver is reached next on a new socket.
  putFile(dataDir + "/" + datadir::kHosts, "127.0.0.3\n127.0.0.2\n127.0.0.1");
  setStepMs(1000);
  HookGuard hooks;
  hooks.forceRandom(1);
  int status = -1;
  testing::internal::CaptureStderr();
  std::string answer = sendACommand("dev|X|y", &status, dataDir.c_str(), 0, 0, kCommandPlain);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "fine");
  const std::string p = ":" + std::to_string(port);
  EXPECT_EQ(connects, (std::vector<std::string>{"127.0.0.2" + p, "127.0.0.1" + p}));
  close(filler);
  close(full);
}

// An empty hosts.txt is refreshed (three attempts, the last one naming the
// default receiver host in hosts.txt); empty refresh answers leave the
// default receiver host, on its own port whatever port.txt says.
TEST_F(CloudTest, EmptyHostListFallsBackToTheDefaultReceiver) {
  startReceiver("ips answer\nX answer fine\n");
  ClosedPort closed;
  ReceiverSettings s;
  copyReceiverSettings(&s);
  snprintf(s.defaultHost, sizeof s.defaultHost, "127.0.0.1");
  // The default host is the receiver on its real port, while port.txt names a closed port. The
  // success of the fourth connect shows that the default host ignores port.txt.
  snprintf(s.defaultHostPort, sizeof s.defaultHostPort, "%d", port);
  setReceiverSettings(&s);
  putFile(dataDir + "/" + datadir::kHosts, "");
  putFile(dataDir + "/" + datadir::kPort, closed.port());

  HookGuard hooks;
  int status = -1;
  testing::internal::CaptureStderr();
  std::string answer = sendACommand("dev|X|y", &status, dataDir.c_str(), 0, 0, kCommandPlain);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(answer, "fine");
  const std::string receiver = "127.0.0.1:" + std::to_string(port);
  // Four connects: the two "ips" refresh attempts and the "ipsDNS" attempt, all answered empty,
  // and then the command.
  EXPECT_EQ(connects, (std::vector<std::string>{receiver, receiver, receiver, receiver}));
  EXPECT_EQ(arrived(), (std::vector<std::string>{"!COMMAND", wire(std::string("ips/") + kDevice), "!COMMAND",
                                                 wire(std::string("ips/") + kDevice), "!COMMAND",
                                                 wire(std::string("ipsDNS/") + kDevice), "!COMMAND",
                                                 wire("dev|X|y")}));
  // The refresh left the default host as the only entry in hosts.txt.
  EXPECT_EQ(getFile(dataDir + "/" + datadir::kHosts), "127.0.0.1");
}

// When nothing answers, the refresh inside the command does not refresh
// again: three failed refresh attempts, one failed command, three connects
// each.
TEST_F(CloudTest, EmptyHostListWithoutReceiverFailsInBoundedSteps) {
  ClosedPort closed;
  ReceiverSettings s;
  copyReceiverSettings(&s);
  snprintf(s.defaultHost, sizeof s.defaultHost, "127.0.0.1");
  snprintf(s.defaultHostPort, sizeof s.defaultHostPort, "%s", closed.port().c_str());
  setReceiverSettings(&s);
  putFile(dataDir + "/" + datadir::kHosts, "");

  HookGuard hooks;
  int status = -1;
  testing::internal::CaptureStderr();
  std::string answer = sendACommand("dev|X|y", &status, dataDir.c_str(), 0, 0, kCommandPlain);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "");
  EXPECT_EQ(status, 1);
  // 12 = (three refresh attempts + one command) × three connects each.
  EXPECT_EQ(connects.size(), 12u);
  EXPECT_NE(err.find("Socket connect failed - server is not receiving"), std::string::npos);
}

TEST_F(CloudTest, VerboseTracesMaskNamesAccountAndKey) {
  startReceiver("API answer {\"Account Name\":\"acct4711\"}\nGONE close\n"
                "NEWS answer display_name=New Clinic&acct=XY99&optimize=D\n");
  const std::string line = std::string("API/") + kDevice + "/" + kDisplay + "/1|getMyInfo|{}";
  int status = -1;
  testing::internal::CaptureStderr();
  // Verbose is on, so traces are written, and each must mask display names, accounts and keys.
  std::string answer = sendACommand(line.c_str(), &status, dataDir.c_str(), 1, 0, kCommandPlain);
  const std::string gone = std::string("dev|GONE|") + kDisplay;
  sendACommand(gone.c_str(), &status, dataDir.c_str(), 1, 0, kCommandPlain);
  // Names and accounts that an answer brings are secrets before they are stored.
  sendACommand("dev|NEWS|x", &status, dataDir.c_str(), 1, 0, kCommandPlain);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("display_name=*****&acct=*****&optimize=D"), std::string::npos) << err;
  EXPECT_EQ(err.find("New Clinic"), std::string::npos) << err;
  EXPECT_EQ(err.find("XY99"), std::string::npos) << err;
  EXPECT_EQ(answer, "{\"Account Name\":\"acct4711\"}");
  const std::string masked = std::string("API/") + kDevice + "/*****/1|getMyInfo|{}";
  EXPECT_NE(err.find("SENT: Sent (tls/cert) " + masked + "|~~\n"), std::string::npos) << err;
  EXPECT_NE(err.find("SENT: Received (tls/cert) |{\"Account Name\":\"*****\"}|\n"), std::string::npos) << err;
  EXPECT_NE(err.find("NULL Results from sendACommand/dev|GONE|*****\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("acct4711"), std::string::npos) << err;
  EXPECT_EQ(err.find("Clinic North"), std::string::npos) << err;
  // The line itself went out unchanged.
  EXPECT_EQ(arrived()[1], wire(line));
}

// ---- pre-shared-key sessions on the command's socket ----

class KeySessionTest : public CloudTest {
 protected:
  // A connection as the file channels make it, holding the command's socket.
  void commandThenKeySession(SendFile *c, const std::string &line, std::string *answer, int *handshakeResult) {
    // The names come from the same data-directory files the receiver side uses, so the derived key
    // matches. A failed ASSERT returns from this helper only, leaving *handshakeResult as the
    // caller set it.
    c->setDeviceName(getFile(dataDir + "/" + datadir::kHostName).c_str());
    c->setDisplayName(getFile(dataDir + "/" + datadir::kDisplayName).c_str());
    fillReceiverHosts(c, dataDir.c_str(), 0, 0);
    int status = -1;
    *answer = sendCommandTls(c, line.c_str(), &status, 0);
    ASSERT_EQ(status, 0);
    ASSERT_GE(c->socket, 0);
    // The key session is started on the socket that the command left open. That socket only exists
    // because sendCommandTls keeps the connection.
    ASSERT_EQ(c->beginKeySession(), 0);
    *handshakeResult = c->handshake(kTestStepMs);
  }
};

TEST_F(KeySessionTest, DownloadWithLongKey) {
  std::string payload;
  // 1000 bytes cycling through a to z. The receiver announces the size in its answer, "OK|1000",
  // before sending the data over the key session.
  for (int i = 0; i < 1000; ++i) payload += static_cast<char>('a' + i % 26);
  startReceiver("GET data " + payload + "\n");
  SendFile c(dataDir.c_str());
  std::string answer;
  int rc = -1;
  commandThenKeySession(&c, "dev|GET|x", &answer, &rc);
  EXPECT_GT(strlen(c.sessionKey()), 32u);
  EXPECT_EQ(answer, "OK|1000");
  ASSERT_EQ(rc, 0);
  std::string got;
  unsigned char piece[512];
  // Reads are capped at 100 pieces of up to 512 bytes, so a stalled session ends the loop instead
  // of hanging the test.
  for (int i = 0; i < 100 && got.size() < payload.size(); ++i) {
    int n = mbedtls_ssl_read(c.session(), piece, sizeof piece);
    if (n <= 0) break;
    got.append(reinterpret_cast<char *>(piece), static_cast<size_t>(n));
  }
  c.endFileTls("Success", 0);
  EXPECT_EQ(got, payload);
  EXPECT_EQ(c.socket, -1);
  EXPECT_EQ(c.alarmSlot, -1);
  EXPECT_TRUE(hasEvent(0, "psk", "ok"));
}

TEST_F(KeySessionTest, UploadIsStoredAndConfirmed) {
  std::string store = tmp / "store";
  std::filesystem::create_directories(store);
  startReceiver("* store " + store + "\n");
  std::string file(5000, '\0');
  // Byte i is i × 7 kept to 8 bits, so the stored file is checked against a non-repeating,
  // non-text pattern.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  SendFile c(dataDir.c_str());
  std::string answer;
  int rc = -1;
  commandThenKeySession(&c, std::string(kDevice) + "|up.bin|5000|kind|kind2|~~|1", &answer, &rc);
  EXPECT_EQ(answer, "OK");
  ASSERT_EQ(rc, 0);
  size_t done = 0;
  for (int i = 0; i < 100 && done < file.size(); ++i) {
    int n = mbedtls_ssl_write(c.session(), reinterpret_cast<const unsigned char *>(file.data()) + done,
                              file.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  unsigned char confirmation[64];
  int n = mbedtls_ssl_read(c.session(), confirmation, sizeof confirmation);
  c.endFileTls("Success", 0);
  // The receiver confirms with "OK" only after it has received and stored all 5000 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(confirmation), n > 0 ? n : 0), "OK");
  EXPECT_EQ(getFile(store + "/up.bin"), file);
}

// The receiver derives the key from the plain names, whatever form the
// device stores them in; other names give another key and no session.
TEST_F(KeySessionTest, KeyFollowsTheNames) {
  startReceiver("GET data payload\n");
  struct Row {
    const char *what;
    std::string receiverDisplay;
    bool connects;
  } rows[] = {
      {"same name, protected", protectText(kDisplay), true},
      {"same name, plain", kDisplay, true},
      {"another name", "Clinic South-acct4711", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // namesDir holds the receiver's copy of the display name, which decides the key the receiver
    // derives.
    putFile(namesDir + "/" + datadir::kDisplayName, row.receiverDisplay);
    size_t from = eventCount();
    SendFile c(dataDir.c_str());
    std::string answer;
    int rc = -1;
    commandThenKeySession(&c, "dev|GET|x", &answer, &rc);
    EXPECT_EQ(rc == 0, row.connects);
    c.endFileTls("Success", 0);
    // The receiver logs the key handshake on its own time, so this waits up to 250 × 20 ms = 5 s
    // for the event.
    for (int i = 0; i < 250 && !hasEvent(from, "psk"); ++i) platform::sleepMs(20);
    EXPECT_TRUE(hasEvent(from, "psk", row.connects ? "ok" : "failed"));
  }
}

// ---- descriptors ----

struct Worker {
  const char *dataDir;
  int index;
  int good = 0;
  int failedAsExpected = 0;
};

static void workerMain(void *p) {
  Worker *w = static_cast<Worker *>(p);
  for (int i = 0; i < 25; ++i) {
    // Parity of index + i picks ECHO or DROP. An even worker has 13 ECHO of its 25 commands and an
    // odd one 12, so the 8 workers make 4 × 13 + 4 × 12 = 100 of each.
    bool ok = (w->index + i) % 2 == 0;
    std::string line = std::string("dev|") + (ok ? "ECHO" : "DROP") + "|" + std::to_string(w->index * 100 + i);
    int status = -1;
    std::string answer = sendACommand(line.c_str(), &status, w->dataDir, 0, 0, kCommandPlain);
    if (ok && status == 0 && answer == "pong") ++w->good;
    if (!ok && status == 1 && answer.empty()) ++w->failedAsExpected;
  }
}

TEST_F(CloudTest, DescriptorsStayConstantOverManyCommands) {
  startReceiver("ECHO answer pong\nDROP close\n");
  testing::internal::CaptureStderr();
  int status = -1;
  // A warm-up command before the first count, so descriptors opened once for the life of the
  // process are counted in both totals.
  sendACommand("dev|ECHO|warm", &status, dataDir.c_str(), 0, 0, kCommandPlain);
  ASSERT_EQ(status, 0);
  int before = openDescriptors();

  std::vector<Worker> workers(8);
  std::vector<platform::ThreadHandle> handles;
  for (int i = 0; i < 8; ++i) {
    workers[i].dataDir = dataDir.c_str();
    workers[i].index = i;
    handles.push_back(platform::startThread(workerMain, &workers[i], 0));
  }
  bool allEnded = true;
  for (platform::ThreadHandle h : handles) {
    // Each thread gets up to 240 s. Every handle is waited on and closed even after one has timed
    // out.
    allEnded = platform::waitThread(h, 240000) && allEnded;
    platform::closeThread(h);
  }
  // The count is taken only after every thread has ended, so no command is still holding a
  // descriptor; equal counts mean each connection closed its socket.
  int after = openDescriptors();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(allEnded);
  int good = 0, failed = 0;
  for (const Worker &w : workers) {
    good += w.good;
    failed += w.failedAsExpected;
  }
  EXPECT_EQ(good, 100);
  EXPECT_EQ(failed, 100);
  EXPECT_EQ(after, before);
  // Every slot went back: the table never grew past eight owners at a time.
  EXPECT_EQ(processAlarm()->slotCount(), ThreadAlarm::kSlotStep);
}
