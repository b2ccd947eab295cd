/*
 * Runs each cloud-link builder against a local receiver that answers from a script, and checks the
 * one command line the receiver records, the builder's result and the transport status. Every test
 * is a table of rows. The loop sets up the data directory's identity, writes the receiver's rule,
 * notes the event count, calls the builder with stderr captured, and then checks only the events
 * after that mark. Later tests cover the failure counter in the error file, refreshing the
 * receiver host list (seeding, retries, leaving an unchanged file alone, asking for names) and
 * JSON API requests with their activation check. Rows that make the cloud unreachable point the
 * settings at a closed port and restore them right after the call, so the next row reaches the
 * receiver again.
 */
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "cloudtest.h"
#include "core/link/command.h"
#include "core/link/filechannel.h"
#include "core/link/verbs.h"

// A builder's result as text: numbers in decimal, a null text as "<null>".
using Builder = std::function<std::string(const char *dataDir, int *status)>;
// Tells a null result apart from an empty one. For example, a heartbeat with no device name
// expects "<null>", while sendLog with no device name expects "".
static std::string text(const char *t) { return t ? std::string(t) : std::string("<null>"); }

// Appends "|~~", the end marker the receiver reads up to before it takes a command line; the
// receiver records the line with the marker still on.
static std::string wire(const std::string &line) { return line + "|~~"; }

class VerbsTest : public CloudTest {
 protected:
  // kActivated keeps both name files, kNotActivated drops the display name file, and kNoDevice
  // drops the host name file.
  enum Identity { kActivated, kNotActivated, kNoDevice };

  void setIdentity(Identity identity) {
    // Each row calls this first, and kActivated rows follow kNotActivated ones, so a file removed
    // for one row must be laid out again for the next.
    layOutData();
    if (identity == kNotActivated) std::filesystem::remove(dataDir + "/" + datadir::kDisplayName);
    if (identity == kNoDevice) std::filesystem::remove(dataDir + "/" + datadir::kHostName);
  }

  // Points the data directory at a loopback port where nothing listens,
  // and the default receiver host there too.
  void unreachable(const ClosedPort &closed) {
    // The host list holds only the loopback address and the port file holds the closed port, so
    // the builder's connection finds nothing listening.
    putFile(dataDir + "/" + datadir::kHosts, "127.0.0.1");
    putFile(dataDir + "/" + datadir::kPort, closed.port());
    ReceiverSettings s;
    copyReceiverSettings(&s);
    // The default receiver host is pointed at the same closed port, so a try on the default host
    // fails as well.
    snprintf(s.defaultHost, sizeof s.defaultHost, "127.0.0.1");
    snprintf(s.defaultHostPort, sizeof s.defaultHostPort, "%s", closed.port().c_str());
    setReceiverSettings(&s);
  }

  // Reads the current receiver settings, replaces only the default host and its port, and writes
  // them back; snprintf cuts values longer than their fields.
  void setDefaultHost(const std::string &host, const std::string &hostPort) {
    ReceiverSettings s;
    copyReceiverSettings(&s);
    snprintf(s.defaultHost, sizeof s.defaultHost, "%s", host.c_str());
    snprintf(s.defaultHostPort, sizeof s.defaultHostPort, "%s", hostPort.c_str());
    setReceiverSettings(&s);
  }

  // The same read, change and write, for the fallback host list alone.
  void setFallbackHosts(const std::string &hosts) {
    ReceiverSettings s;
    copyReceiverSettings(&s);
    snprintf(s.fallbackHosts, sizeof s.fallbackHosts, "%s", hosts.c_str());
    setReceiverSettings(&s);
  }

  // Used after a call to check the error count and the stored host list.
  std::string file(const char *name) const { return getFile(dataDir + "/" + name); }
};

// One row per builder and case: the identity the data directory holds, the
// receiver's rule, the line it records ("" when no connection may be
// opened), the result and the transport status.
TEST_F(VerbsTest, EveryBuilderSendsItsLineAndReadsItsAnswer) {
  // The receiver reads its script again for every connection, so the single rule each row writes
  // governs that row's call only.
  startReceiver("");
  const std::string dev = kDevice;
  // 300 digits make the whole GetPreshare line longer than 255 characters, so the cut of the whole
  // line shows.
  const std::string longUid(300, '7');
  // 2000 'a' then 1000 'b', so the 2048 cut of sendLog falls inside the 'b' run and a wrong cut
  // position changes the expected text.
  const std::string text3000 = std::string(2000, 'a') + std::string(1000, 'b');
  // sendDicomDone sends only the first 250 of these 300 characters, after a '-'.
  const std::string text300(300, 'e');
  // Received DICOM files are expected under this name start: "CR.", the process id, the thread id
  // and a dot.
  const std::string pathPrefix = dataDir + "/CR." + std::to_string(getpid()) + "." + std::to_string(gettid()) + ".";
  // getDicom's result: the received file's name after its prefix, and content.
  auto received = [&](const char *path) {
    std::string p = text(path);
    // A result that is not such a path, such as "" or "error", is returned unchanged.
    if (p.rfind(pathPrefix, 0) != 0) return p;
    // The URI "study/4" arrives as the file "study_4" after the prefix, so the result reads
    // "study_4:DICM-bytes".
    std::string out = p.substr(pathPrefix.size()) + ":" + getFile(p);
    // Removed so that no later row meets a leftover file.
    std::filesystem::remove(p);
    return out;
  };
  // The rule is one script line "<key> <action> <text>". The key is the verb the receiver finds in
  // the line: the first field before '/' for verbs sent without a device name, otherwise the
  // second '|'-field. So sendVerb's "custom|a|b" has the verb "a", hence "a answer fine", while
  // sendEcho's "echo|..." matches "echo".
  struct Row {
    const char *what;
    Identity identity;
    Builder call;
    // Escapes written as "\\r\\n", "\\s" or "\\n" in C++ reach the script as backslash escapes,
    // which the receiver turns into CR LF, a blank and a newline. isRepeat reads "yes\r\n" as 1
    // but "YES" as 0, and requestMove gives -1 for an answer of one blank.
    std::string rule;
    // Empty when the builder must fail before connecting. The rows also pin the builders'
    // clean-up: '|' becomes '_' and CR or LF become blanks ("model|7\n" is sent as "model_7 "),
    // and queryRetrieve drops the leading '&' of its second argument.
    std::string line;
    // A "data" rule answers "OK|<length>" and sends the text in a second, key session, while
    // "answer" sends the text itself. Numeric results are held as decimal text: "qDicomCt answer
    // 12 waiting" gives 12, "none" gives 0, and a missing device name gives -1.
    std::string result;
  } rows[] = {
      // GetPreshare: data into memory.
      {"getPreshare", kActivated, [](const char *d, int *s) { return text(getPreshare(d, "1.2.3", 0, 0, s)); },
       "GetPreshare data {\"pre\":1}", dev + "|GetPreshare|Uid|1.2.3", "{\"pre\":1}"},
      {"getPreshare cut at 255", kActivated,
       [&](const char *d, int *s) { return text(getPreshare(d, longUid.c_str(), 0, 0, s)); }, "GetPreshare data x",
       (dev + "|GetPreshare|Uid|" + longUid).substr(0, 255), "x"},
      {"getPreshare answered error", kActivated,
       [](const char *d, int *s) { return text(getPreshare(d, "1.2.3", 0, 0, s)); }, "GetPreshare answer error",
       dev + "|GetPreshare|Uid|1.2.3", ""},
      {"getPreshare not activated", kNotActivated,
       [](const char *d, int *s) { return text(getPreshare(d, "1.2.3", 0, 0, s)); }, "GetPreshare data x", "",
       "error"},
      // CROP.
      {"getCrop", kActivated, [](const char *d, int *s) { return text(getCrop(d, "US", "model|7\n", 0, 0, s)); },
       "CROP answer EMPTY", dev + "|CROP|US|model_7 ", "EMPTY"},
      {"getCrop not activated", kNotActivated,
       [](const char *d, int *s) { return text(getCrop(d, "US", "m", 0, 0, s)); }, "CROP answer EMPTY", "", "error"},
      {"getCrop without device name", kNoDevice,
       [](const char *d, int *s) { return text(getCrop(d, "US", "m", 0, 0, s)); }, "CROP answer EMPTY", "", "error"},
      // REPEAT.
      {"isRepeat yes", kActivated, [](const char *d, int *s) { return std::to_string(isRepeat(d, "1.2.9", 0, 0, s)); },
       "REPEAT answer yes\\r\\n", dev + "|REPEAT|uid|1.2.9", "1"},
      {"isRepeat YES", kActivated, [](const char *d, int *s) { return std::to_string(isRepeat(d, "1.2.9", 0, 0, s)); },
       "REPEAT answer YES", dev + "|REPEAT|uid|1.2.9", "0"},
      {"isRepeat not activated", kNotActivated,
       [](const char *d, int *s) { return std::to_string(isRepeat(d, "1.2.9", 0, 0, s)); }, "REPEAT answer yes", "",
       "0"},
      // LOG: sent also when not activated.
      {"sendLog cut at 2048", kNotActivated,
       [&](const char *d, int *s) { return text(sendLog(d, text3000.c_str(), 0, 0, s)); }, "LOG answer logged",
       dev + "|LOG|msg|" + text3000.substr(0, 2048), "logged"},
      {"sendLog keeps its fields", kActivated,
       [](const char *d, int *s) { return text(sendLog(d, "a|b|~~\r\nc", 0, 0, s)); }, "LOG answer logged",
       dev + "|LOG|msg|a_b_~~  c", "logged"},
      {"sendLog without device name", kNoDevice,
       [](const char *d, int *s) { return text(sendLog(d, "x", 0, 0, s)); }, "LOG answer logged", "", ""},
      // dDicom.
      {"sendDicomDone", kActivated,
       [](const char *d, int *s) { return text(sendDicomDone(d, 7, nullptr, 0, 0, s)); }, "dDicom answer done",
       dev + "|dDicom|id|7", "done"},
      {"sendDicomDone with text", kActivated,
       [&](const char *d, int *s) { return text(sendDicomDone(d, 7, text300.c_str(), 0, 0, s)); },
       "dDicom answer done", dev + "|dDicom|id|7-" + text300.substr(0, 250), "done"},
      {"sendDicomDone not activated", kNotActivated,
       [](const char *d, int *s) { return text(sendDicomDone(d, 7, nullptr, 0, 0, s)); }, "dDicom answer done", "",
       "error"},
      {"sendDicomDoneByTitle", kActivated,
       [](const char *d, int *s) { return text(sendDicomDoneByTitle(d, "T 1", 0, 0, s)); }, "dDicom answer done",
       dev + "|dDicom|title|T 1", "done"},
      {"sendDicomDoneByTitle not activated", kNotActivated,
       [](const char *d, int *s) { return text(sendDicomDoneByTitle(d, "T", 0, 0, s)); }, "dDicom answer done", "",
       "error"},
      // qDicom1.
      {"queryNextDicom empty queue", kActivated,
       [](const char *d, int *s) { return text(queryNextDicom(d, 0, 0, s)); }, "qDicom1 answer 0|title|NONE",
       dev + "|qDicom1|deviceId|" + dev, ""},
      {"queryNextDicom item", kActivated, [](const char *d, int *s) { return text(queryNextDicom(d, 0, 0, s)); },
       "qDicom1 answer 12|study/4", dev + "|qDicom1|deviceId|" + dev, "12|study/4"},
      {"queryNextDicom cloud error", kActivated,
       [](const char *d, int *s) { return text(queryNextDicom(d, 0, 0, s)); }, "qDicom1 answer error",
       dev + "|qDicom1|deviceId|" + dev, "error"},
      {"queryNextDicom without device name", kNoDevice,
       [](const char *d, int *s) { return text(queryNextDicom(d, 0, 0, s)); }, "qDicom1 answer 1|x", "", "error"},
      // qDicom and qDicomCt.
      {"queryDicomForDestination none", kActivated,
       [](const char *d, int *s) { return text(queryDicomForDestination(d, "PACS", 0, 0, s)); },
       "qDicom answer 0|NONE", dev + "|qDicom|destination|PACS", ""},
      {"queryDicomForDestination item", kActivated,
       [](const char *d, int *s) { return text(queryDicomForDestination(d, "PACS", 0, 0, s)); },
       "qDicom answer 3|a", dev + "|qDicom|destination|PACS", "3|a"},
      {"queryDicomForDestination not activated", kNotActivated,
       [](const char *d, int *s) { return text(queryDicomForDestination(d, "PACS", 0, 0, s)); },
       "qDicom answer 3|a", "", "error"},
      {"countDicomForDestination", kActivated,
       [](const char *d, int *s) { return std::to_string(countDicomForDestination(d, "PACS", 0, 0, s)); },
       "qDicomCt answer 12 waiting", dev + "|qDicomCt|destination|PACS", "12"},
      {"countDicomForDestination no number", kActivated,
       [](const char *d, int *s) { return std::to_string(countDicomForDestination(d, "PACS", 0, 0, s)); },
       "qDicomCt answer none", dev + "|qDicomCt|destination|PACS", "0"},
      {"countDicomForDestination without device name", kNoDevice,
       [](const char *d, int *s) { return std::to_string(countDicomForDestination(d, "PACS", 0, 0, s)); },
       "qDicomCt answer 12", "", "-1"},
      // DICOM: data into a file.
      {"getDicom", kActivated, [&](const char *d, int *s) { return received(getDicom(d, "study/4", 0, 0, s)); },
       "DICOM data DICM-bytes", dev + "|DICOM|uri|study/4", "study_4:DICM-bytes"},
      {"getDicom answered error", kActivated,
       [&](const char *d, int *s) { return received(getDicom(d, "study/4", 0, 0, s)); }, "DICOM answer error",
       dev + "|DICOM|uri|study/4", ""},
      {"getDicom not activated", kNotActivated,
       [&](const char *d, int *s) { return received(getDicom(d, "study/4", 0, 0, s)); }, "DICOM data x", "",
       "error"},
      // MOVE.
      {"requestMove", kActivated,
       [](const char *d, int *s) { return std::to_string(requestMove(d, "A", "B", "C", 0, 0, s)); },
       "MOVE answer 3", dev + "|MOVE|B/A|C", "3"},
      {"requestMove empty answer", kActivated,
       [](const char *d, int *s) { return std::to_string(requestMove(d, "A", "B", "C", 0, 0, s)); },
       "MOVE answer \\s", dev + "|MOVE|B/A|C", "-1"},
      {"requestMove not activated", kNotActivated,
       [](const char *d, int *s) { return std::to_string(requestMove(d, "A", "B", "C", 0, 0, s)); }, "MOVE answer 3",
       "", "-1"},
      // QR, WORKLIST, STUDIES: data into memory.
      {"queryRetrieve", kActivated,
       [](const char *d, int *s) { return text(queryRetrieve(d, "PatientID=9", "&Modality=CT", 0, 0, s)); },
       "QR data found", dev + "|QR|PatientID=9|Modality=CT", "found"},
      {"queryRetrieve without device name", kNoDevice,
       [](const char *d, int *s) { return text(queryRetrieve(d, "a", "b", 0, 0, s)); }, "QR data found", "",
       "error"},
      {"getWorklist", kActivated, [](const char *d, int *s) { return text(getWorklist(d, "date=today", 0, 0, s)); },
       "WORKLIST data [1]", dev + "|WORKLIST|keys|date=today", "[1]"},
      {"getWorklist not activated", kNotActivated,
       [](const char *d, int *s) { return text(getWorklist(d, "k", 0, 0, s)); }, "WORKLIST data [1]", "", "error"},
      {"getStudiesSince", kActivated,
       [](const char *d, int *s) { return text(getStudiesSince(d, "20240101120000", 0, 0, s)); },
       "STUDIES data {\"studies\":[]}", dev + "|STUDIES|time-since|20240101120000", "{\"studies\":[]}"},
      {"getStudiesSince not activated", kNotActivated,
       [](const char *d, int *s) { return text(getStudiesSince(d, "2024", 0, 0, s)); }, "STUDIES data x", "",
       "error"},
      // Verb and payload.
      {"sendVerb", kNoDevice, [](const char *d, int *s) { return text(sendVerb(d, "custom", "a|b", 0, 0, s)); },
       "a answer fine", "custom|a|b", "fine"},
      {"sendEcho", kNotActivated, [](const char *d, int *s) { return text(sendEcho(d, "a|1", "b", 0, 0, s)); },
       "echo answer pong", "echo|a_1|b|" + dev + "|1", "pong"},
      {"sendEcho without device name", kNoDevice,
       [](const char *d, int *s) { return text(sendEcho(d, "a", "b", 0, 0, s)); }, "echo answer pong", "", ""},
      {"sendHeartbeat with payload", kNotActivated,
       [](const char *d, int *s) { return text(sendHeartbeat(d, "version=1&act=NI|x", 0, 0, s)); },
       "heartbeat answer display_name=x", "heartbeat|version=1&act=NI_x", "display_name=x"},
      {"sendHeartbeat without payload", kActivated,
       [](const char *d, int *s) { return text(sendHeartbeat(d, nullptr, 0, 0, s)); }, "heartbeat answer ok",
       "heartbeat|fqdn=" + dev, "ok"},
      {"sendHeartbeat without payload and device name", kNoDevice,
       [](const char *d, int *s) { return text(sendHeartbeat(d, "", 0, 0, s)); }, "heartbeat answer ok", "",
       "<null>"},
      {"sendInit", kNotActivated, [](const char *d, int *s) { return text(sendInit(d, "fqdn=a&b=c", 0, 0, s)); },
       "init answer act=N", "init|fqdn=a&b=c", "act=N"},
      {"sendInit without payload", kActivated, [](const char *d, int *s) { return text(sendInit(d, nullptr, 0, 0, s)); },
       "init answer act=Y", "init|fqdn=" + dev, "act=Y"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    setIdentity(row.identity);
    writeScript(row.rule + "\n");
    size_t from = eventCount();
    // -1 matches neither expected value, so a builder that never sets the status fails in both
    // branches.
    int status = -1;
    // Diagnostics are captured and shown only beside a result that differs.
    testing::internal::CaptureStderr();
    std::string result = row.call(dataDir.c_str(), &status);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, row.result) << err;
    // No line is expected: status 1 and no "open" event since the mark mean the builder gave up
    // before connecting.
    if (row.line.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_FALSE(hasEvent(from, "open"));
    } else {
      // Otherwise exactly one line must be recorded, with status 0 even when the cloud answered
      // "error"; a second line would mean a repeated request.
      EXPECT_EQ(status, 0);
      EXPECT_EQ(lines(from), std::vector<std::string>{wire(row.line)});
    }
  }
}

// The failure report counts failed receptions in ErrorFile.txt until it
// gets through.
TEST_F(VerbsTest, FailureReportResetsTheCountOnlyWhenSent) {
  // Every row that reaches the receiver gets "ok" to its failure line.
  startReceiver("failure answer ok\n");
  ClosedPort closed;
  struct Row {
    const char *what;
    bool reachable;
    Identity identity;
    const char *count;  // ErrorFile.txt before; null: missing
    int increment;
    std::string line;
    int status;
    // Worked case: a count of "3" with increment 1 is reported as numFailedDicomAttempts=4 and
    // becomes "0" once sent. When the cloud is unreachable or the device name is missing, "4"
    // stays in the file.
    const char *countAfter;
  } rows[] = {
      {"sent", true, kActivated, "3", 0, std::string("failure|fqdn=") + kDevice + "&numFailedDicomAttempts=3", 0, "0"},
      {"sent with increment", true, kActivated, "3", 1,
       std::string("failure|fqdn=") + kDevice + "&numFailedDicomAttempts=4", 0, "0"},
      {"missing count", true, kActivated, nullptr, 0,
       std::string("failure|fqdn=") + kDevice + "&numFailedDicomAttempts=0", 0, "0"},
      {"cloud unreachable", false, kActivated, "3", 0, "", 1, "3"},
      {"cloud unreachable with increment", false, kActivated, "3", 1, "", 1, "4"},
      {"no device name", true, kNoDevice, "3", 1, "", 1, "4"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    setIdentity(row.identity);
    if (!row.reachable) unreachable(closed);
    // Rows with a null count write no error file, and their report says 0.
    if (row.count) putFile(dataDir + "/" + datadir::kErrorFile, row.count);
    size_t from = eventCount();
    testing::internal::CaptureStderr();
    int status = sendFailure(dataDir.c_str(), 0, 0, row.increment);
    testing::internal::GetCapturedStderr();
    // Restored before the checks, so the next row starts from the usual settings whatever this
    // row's outcome.
    resetReceiverSettings();
    EXPECT_EQ(status, row.status);
    // "0" only after a report got through; otherwise the earlier count plus the increment.
    EXPECT_EQ(file(datadir::kErrorFile), row.countAfter);
    if (row.line.empty()) {
      EXPECT_FALSE(hasEvent(from, "open"));
    } else {
      EXPECT_EQ(lines(from), std::vector<std::string>{wire(row.line)});
    }
  }
}

// ---- receiver host list ----

// An empty list is seeded (receiver.txt first, else the fallback list)
// before the receivers are asked; the default receiver host, which would
// serve an unseeded list, does not answer here.
TEST_F(VerbsTest, RefreshSeedsAnEmptyHostList) {
  // The answer holds two hosts split by a newline escape, and the hosts file must then hold
  // exactly those two lines.
  startReceiver("ips answer 127.0.0.1\\n127.0.0.7\n");
  ClosedPort closed;
  struct Row {
    const char *what;
    const char *receiverTxt;
    const char *fallback;
  } rows[] = {
      {"from receiver.txt", "127.0.0.1", "192.0.2.1"},
      {"from the fallback list", nullptr, "127.0.0.1"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    layOutData();
    // An empty hosts file is the empty list that has to be seeded.
    putFile(dataDir + "/" + datadir::kHosts, "");
    if (row.receiverTxt) putFile(dataDir + "/" + datadir::kReceiver, row.receiverTxt);
    // The default host sits on the closed port, so a refresh that asked it would record no line.
    setDefaultHost("localhost", closed.port());
    // In the first row the fallback is an address other than the loopback one, so the recorded
    // line shows receiver.txt was used first.
    setFallbackHosts(row.fallback);
    size_t from = eventCount();
    testing::internal::CaptureStderr();
    int status = refreshReceiverHosts(dataDir.c_str(), 0, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    // One "ips/<device>" line, which the receiver matches as the verb "ips".
    EXPECT_EQ(lines(from), std::vector<std::string>{wire(std::string("ips/") + kDevice)});
    EXPECT_EQ(file(datadir::kHosts), "127.0.0.1\n127.0.0.7");
  }
}

// Empty answers lead to a second "ips" on a seeded list and a third
// attempt on receiver.txt ("ips") or the default receiver host ("ipsDNS").
TEST_F(VerbsTest, RefreshRetriesTwice) {
  // "ips answer" with no text gives an empty answer; "ipsDNS" gets two hosts.
  startReceiver("ips answer\nipsDNS answer 127.0.0.1\\n127.0.0.8\n");
  const std::string ips = wire(std::string("ips/") + kDevice), ipsDns = wire(std::string("ipsDNS/") + kDevice);
  struct Row {
    const char *what;
    const char *receiverTxt;
    std::vector<std::string> lines;
    const char *hostsAfter;
  } rows[] = {
      {"default receiver host last", nullptr, {ips, ips, ipsDns}, "127.0.0.1\n127.0.0.8"},
      {"receiver.txt last", "127.0.0.1", {ips, ips, ips}, "127.0.0.1"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    layOutData();
    putFile(dataDir + "/" + datadir::kHosts, "");
    if (row.receiverTxt) putFile(dataDir + "/" + datadir::kReceiver, row.receiverTxt);
    // Here the default host is the running receiver on its own port, so a third try on it is
    // answered.
    setDefaultHost("127.0.0.1", std::to_string(port));
    setFallbackHosts("127.0.0.1");
    size_t from = eventCount();
    testing::internal::CaptureStderr();
    refreshReceiverHosts(dataDir.c_str(), 0, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(from), row.lines);
    EXPECT_EQ(file(datadir::kHosts), row.hostsAfter);
  }
}

TEST_F(VerbsTest, RefreshKeepsAnUnchangedListUntouched) {
  startReceiver("");
  const std::string hosts = dataDir + "/" + datadir::kHosts;
  struct Row {
    const char *answer;
    bool rewritten;
  } rows[] = {{"127.0.0.1", false}, {"\\n127.0.0.1\\s\\n", false}, {"127.0.0.1\\n127.0.0.9", true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.answer);
    writeScript(std::string("ips answer ") + row.answer + "\n");
    putFile(hosts, "127.0.0.1\n");
    // A fixed past time, so a rewrite in the same second as putFile still shows up as a changed
    // mtime.
    struct utimbuf past = {1000000000, 1000000000};
    ASSERT_EQ(utime(hosts.c_str(), &past), 0);
    struct stat before, after;
    stat(hosts.c_str(), &before);
    EXPECT_EQ(refreshReceiverHosts(dataDir.c_str(), 0, 0), 0);
    stat(hosts.c_str(), &after);
    // Counted as rewritten when the file was replaced (new inode) or its mtime moved.
    EXPECT_EQ(after.st_ino != before.st_ino || after.st_mtime != before.st_mtime, row.rewritten);
  }
}

// The default receiver host in the list asks for names.
TEST_F(VerbsTest, RefreshAsksForNamesWhenTheListHoldsTheDefaultHost) {
  startReceiver("ipsDNS answer 127.0.0.1\n");
  // The default host is the receiver on its own port, and the list holds it, so refresh sends
  // ipsDNS, not ips.
  setDefaultHost("127.0.0.1", std::to_string(port));
  putFile(dataDir + "/" + datadir::kHosts, "127.0.0.1");
  EXPECT_EQ(refreshReceiverHosts(dataDir.c_str(), 0, 0), 0);
  EXPECT_EQ(lines(), std::vector<std::string>{wire(std::string("ipsDNS/") + kDevice)});
}

// ---- JSON requests ----

TEST_F(VerbsTest, JsonRequestLines) {
  startReceiver("API answer success\n");
  const std::string dev = kDevice;
  struct Row {
    const char *what;
    Identity identity;
    std::string json;
    std::string result;
    // An empty list means no connection may be opened.
    std::vector<std::string> lines;
  } rows[] = {
      {"no request type", kActivated, "{\"type\":\"share\"}", "error", {}},
      {"no opening quote", kActivated, "{\"request_type\": 5}", "error", {}},
      {"no device name", kNoDevice, "{\"request_type\":\"share\"}", "error", {}},
      {"activate without display name", kNotActivated, "{\"request_type\":\"activate\",\"code\":\"9\"}", "success",
       {wire("API/" + dev + "//1|activate|{\"request_type\":\"activate\",\"code\":\"9\"}")}},
      {"request without display name", kNotActivated, "{\"request_type\":\"share\"}", "error",
       {wire("API/" + dev + "//1|getMyInfo|{ \"request_type\":  \"getMyInfo\" }")}},
      {"query authorization without display name", kNotActivated, "{\"request_type\":\"query authorization\"}",
       "false", {wire("API/" + dev + "//1|getMyInfo|{ \"request_type\":  \"getMyInfo\" }")}},
      {"fields cannot be added", kActivated, "{\"request_type\":\"getMyInfo\",\"note\":\"a|~~\nb\"}", "success",
       {wire("API/" + dev + "/" + kDisplay +
             "/1|getMyInfo|{\"request_type\":\"getMyInfo\",\"note\":\"a\\u007c~~ b\"}")}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    setIdentity(row.identity);
    size_t from = eventCount();
    testing::internal::CaptureStderr();
    std::string result = text(sendJsonRequest(dataDir.c_str(), row.json.c_str(), 0, 0));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(lines(from), row.lines);
  }
}

// A fresh activation is checked with getMyInfo first. Only the cloud's own
// answer deactivates the device; a check that did not reach it does not.
TEST_F(VerbsTest, JsonRequestRevalidatesAFreshActivation) {
  startReceiver("");
  ClosedPort closed;
  const std::string dev = kDevice;
  // The check is a getMyInfo request with the display name in the path.
  const std::string check = wire("API/" + dev + "/" + kDisplay + "/1|getMyInfo|{ \"request_type\":  \"getMyInfo\" }");
  const std::string share = "{\"request_type\":\"share\"}";
  const std::string shareLine = wire("API/" + dev + "/" + kDisplay + "/1|share|" + share);
  struct Row {
    const char *what;
    const char *apiAnswer;  // null: the cloud cannot be reached
    std::string json;
    bool fresh;
    std::string result;
    bool activated;  // displayName.txt afterwards
    std::vector<std::string> lines;
  } rows[] = {
      {"account matches, authorization answered here", "{\"Account Name\":\"acct4711\"}",
       "{\"request_type\":\"query authorization\"}", true, "true", true, {check}},
      {"account matches, request relayed", "{\"Account Name\":\"acct4711\"}", share, true,
       "{\"Account Name\":\"acct4711\"}", true, {check, shareLine}},
      {"other account deactivates", "{\"Account Name\":\"acct0001\"}", share, true, "error", false, {check}},
      {"cloud does not know the device", "unknown device", share, true, "error", false, {check}},
      {"cloud unreachable keeps the activation", nullptr, share, true, "error", true, {}},
      {"an older activation is not checked", "ok", share, false, "ok", true, {shareLine}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts activated; only the file's age decides freshness.
    setIdentity(kActivated);
    if (!row.fresh) {
      // A fixed past mtime on displayName.txt marks the activation as old, so no check runs first.
      struct utimbuf past = {1000000000, 1000000000};
      utime((dataDir + "/" + datadir::kDisplayName).c_str(), &past);
    }
    // One API rule answers both the check and the relayed request, which is why a relayed share
    // returns the account JSON.
    if (row.apiAnswer)
      writeScript(std::string("API answer ") + row.apiAnswer + "\n");
    else
      unreachable(closed);
    size_t from = eventCount();
    testing::internal::CaptureStderr();
    std::string result = text(sendJsonRequest(dataDir.c_str(), row.json.c_str(), 0, 0));
    testing::internal::GetCapturedStderr();
    // Restored at once so an unreachable row does not carry over.
    resetReceiverSettings();
    EXPECT_EQ(result, row.result);
    // Deactivation shows as displayName.txt gone: another account or "unknown device" removes it,
    // while an unreachable cloud keeps it.
    EXPECT_EQ(std::filesystem::exists(dataDir + "/" + datadir::kDisplayName), row.activated);
    EXPECT_EQ(lines(from), row.lines);
  }
}
