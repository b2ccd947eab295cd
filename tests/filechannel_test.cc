/*
 * Tests the file channel end to end against a scripted local receiver: uploads through sendWFile,
 * downloads through sendACommand into memory or into a file, DICOM fetches, and the gathering
 * transport of a key session. Each FileChannelTest case writes the receiver's rules with
 * startReceiver or writeScript, marks the event count before acting, and checks only the events
 * after that mark (lines, hasEvent, allClosed) along with stderr, the stored files and the failure
 * counter file in the data directory. The uploads part covers header fields, name rules, outcomes
 * and the failure count. The downloads part covers received-file names, announced sizes, cut
 * streams and the TLS version of key sessions. The gathering tests drive TlsReadAhead directly
 * over a socket pair, with no receiver.
 */
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "cloudtest.h"
#include "core/base/base64.h"
#include "core/link/command.h"
#include "core/link/filechannel.h"
#include "core/crypto/protect.h"
#include "core/link/verbs.h"

// ---- helpers ----

// Bytes that differ from piece to piece; printable ones for texts.
static std::string patterned(size_t size, uint32_t seed, bool printable) {
  // Every byte is overwritten below, so the zero fill only sets the size.
  std::string out(size, '\0');
  // Mixing the seed into the start state gives each seed its own sequence; the +1 keeps seed 0
  // from starting at zero.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // A linear congruential step; only the top byte of the state is used, since the high bits of
    // such a step vary far more than the low ones.
    x = x * 1664525u + 1013904223u;
    unsigned char b = static_cast<unsigned char>(x >> 24);
    // For texts, b % 58 maps onto 'A'..'z', which includes the punctuation between 'Z' and 'a'.
    // For example, b = 200 gives 200 % 58 = 26, so 'A' + 26 = '['.
    out[i] = static_cast<char>(printable ? 'A' + b % 58 : b);
  }
  return out;
}

// FNV-1a, to compare large contents without printing them.
static uint64_t checksum(const std::string &data) {
  // 64-bit FNV-1a offset basis; each byte is XORed in and then multiplied by the FNV prime. The
  // tests compare sizes separately, so a match means the same length and the same hash.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

static std::string urlSafe(const std::string &text) {
  // The encoder's buffer is copied into the string and then released with free, so callers own
  // only the std::string.
  char *encoded = base64EncodeUrlSafe(text.data(), text.size());
  std::string out = encoded;
  free(encoded);
  return out;
}

// A file that carries only a meta header with the Media Storage SOP
// Instance UID, as the upload reads it.
static std::string metaOnlyDicom(const std::string &uid) {
  // DICOM values have even length, so an odd UID gets one NUL of padding. "1.2|3\n4" has 7 bytes
  // and is sent as 8.
  std::string value = uid;
  if (value.size() % 2) value += '\0';
  // The 128-byte preamble and the "DICM" magic of a DICOM Part 10 file, with no other meta
  // elements.
  std::string file(128, '\0');
  file += "DICM";
  // Tag (0002,0003) as little-endian group and element, followed by the explicit VR "UI".
  file += std::string("\x02\x00\x03\x00UI", 6);
  // A two-byte little-endian value length, low byte first: 8 is written as 0x08, 0x00.
  file += static_cast<char>(value.size() & 0xff);
  file += static_cast<char>(value.size() >> 8);
  file += value;
  return file;
}

// Received files are expected as CR.<pid>.<tid>.<name> in the data directory. The ids are the test
// thread's own, so this only matches if the download names its file after the calling thread.
static std::string expectedReceivedPath(const std::string &dataDir, const std::string &name) {
  return dataDir + "/CR." + std::to_string(getpid()) + "." + std::to_string(gettid()) + "." + name;
}

// Every plain file below dir, as paths.
static std::set<std::string> filesBelow(const std::string &dir) {
  std::set<std::string> out;
  // Only regular files are collected, so directories that a test creates never count as new files.
  for (auto &e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(e.path().string());
  return out;
}

// Uploads land in store, which the receiver's "* store" rules point at. Sources for uploads and
// downloads are made in files.
class FileChannelTest : public CloudTest {
 protected:
  // Both directories lie below tmp and are created after the base set-up has run.
  void SetUp() override {
    CloudTest::SetUp();
    store = tmp / "store";
    files = tmp / "files";
    std::filesystem::create_directories(store);
    std::filesystem::create_directories(files);
  }

  std::string makeFile(const std::string &name, const std::string &content) {
    std::string path = files + "/" + name;
    putFile(path, content);
    return path;
  }

  // The sender's persistent count of failed uploads, read back as text: "0" after a success.
  std::string failedCount() const { return getFile(dataDir + "/" + datadir::kFileFailedCount); }

  // The receiver's end of the session belongs to the exchange.
  void settle(size_t from) { ASSERT_TRUE(allClosed(from)); }

  std::string store, files;
};

// Each header line on the wire, and each stored .header file, ends with "|~~" after its fields.
static std::string wireHeader(const std::string &header) { return header + "|~~"; }

// ---- uploads ----

TEST_F(FileChannelTest, UploadsArriveByteIdenticalWithTheirHeader) {
  // A single catch-all store rule, so every upload in this test is kept.
  startReceiver("* store " + store + "\n");
  // Sizes cover an empty file, one byte, one byte over 1 MiB and 64 MiB.
  for (size_t size : {size_t(0), size_t(1), size_t(1048576 + 1), size_t(64) << 20}) {
    SCOPED_TRACE(size);
    const std::string name = "up" + std::to_string(size) + ".bin";
    // Seeding with the size gives each upload different content, so a file left over from an
    // earlier size could not match.
    const std::string content = patterned(size, static_cast<uint32_t>(size), false);
    std::string path = makeFile(name, content);
    // The events before this mark belong to earlier sizes; lines(from) sees only this upload.
    size_t from = eventCount();
    testing::internal::CaptureStderr();
    // With no upload name or alternative name, the file's own name is announced, and the two kinds
    // become the kind fields of the header.
    int result = sendWFile(path.c_str(), nullptr, nullptr, "Export", "Study", dataDir.c_str(), 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0) << err;
    settle(from);
    std::string stored = getFile(store + "/" + name);
    EXPECT_EQ(stored.size(), content.size());
    EXPECT_EQ(checksum(stored), checksum(content));
    // Fields: device, name, byte size, the two kinds, "~~" and a trailing 1.
    const std::string header = std::string(kDevice) + "|" + name + "|" + std::to_string(size) + "|Export|Study|~~|1";
    EXPECT_EQ(getFile(store + "/" + name + ".header"), wireHeader(header));
    // Exactly one header line reaches the receiver for each upload, whatever the file's size.
    EXPECT_EQ(lines(from), std::vector<std::string>{wireHeader(header)});
    EXPECT_EQ(failedCount(), "0");
  }
}

// The announced name, the kinds and the device field follow the upload
// name (or the alternative name when one is given); texts from file names
// and files never add or shift a header field.
TEST_F(FileChannelTest, UploadNamesFollowTheNameRules) {
  startReceiver("* store " + store + "\n");
  // The meta-only files below carry this UID, which the DICOM rows announce as "<uid>.dcm".
  const std::string uid = "1.2.826.0.1.3680043.2.1125.7";
  const std::string dev = kDevice;
  const std::string kindA = urlSafe("Series A"), kindB = urlSafe("Report");
  // Upload names split on '~' into name, kindA, kindB and sub-device. The kinds are URL-safe
  // base64 and replace "Export" in the header, and the sub-device joins the device after '/'. Two
  // pieces are taken literally. In every decoded or read text, '|' becomes '_' and CR or LF
  // becomes a space.
  struct Row {
    const char *what;
    std::string content;  // the file
    std::string uploadName;
    std::string altName;  // "": none
    int unprocessed;
    std::string storedName;
    std::string header;  // without size: {size} stands for it
  } rows[] = {
      {"DICOM name announced by its instance UID", metaOnlyDicom(uid), "ct.dcm~x", "", 0, uid + ".dcm",
       dev + "|" + uid + ".dcm|{size}|Export|Export|~~|1"},
      {"DICOM name of a file without UID", "plain bytes", "note.dcm~", "", 0, ".dcm",
       dev + "|.dcm|{size}|Export|Export|~~|1"},
      {"image name with kinds and sub-device", "jpeg bytes", "img.jpg~" + kindA + "~" + kindB + "~cam2", "", 0,
       "img.jpg", dev + "/cam2|img.jpg|{size}|Series A|Report|~~|1"},
      {"video name with kinds and sub-device", "mp4 bytes", "clip.mp4~" + kindA + "~" + kindB + "~us1", "", 0,
       "clip.mp4", dev + "/us1|clip.mp4|{size}|Series A|Report|~~|1"},
      {"DICOM name with kinds and sub-device", metaOnlyDicom(uid), "ct.dcm~" + kindA + "~" + kindB + "~mr3",
       "", 0, uid + ".dcm", dev + "/mr3|" + uid + ".dcm|{size}|Series A|Report|~~|1"},
      {"two pieces change nothing", "jpeg bytes", "img.jpg~" + kindA + "~" + kindB, "", 0,
       "img.jpg~" + kindA + "~" + kindB, dev + "|img.jpg~" + kindA + "~" + kindB + "|{size}|Export|Export|~~|1"},
      {"alternative name is the tested one", "jpeg bytes", "shown.jpg", "alt.jpg~" + kindA + "~" + kindB + "~cam9", 0,
       "shown.jpg", dev + "/cam9|shown.jpg|{size}|Series A|Report|~~|1"},
      {"alternative name that is the upload name", "jpeg bytes", "pic.jpg~" + kindA + "~" + kindB + "~cam4",
       "pic.jpg~" + kindA + "~" + kindB + "~cam4", 0, "pic.jpg", dev + "/cam4|pic.jpg|{size}|Series A|Report|~~|1"},
      {"video alternative name that is the upload name", "mp4 bytes", "v.mp4~" + kindA + "~" + kindB + "~us2",
       "v.mp4~" + kindA + "~" + kindB + "~us2", 0, "v.mp4", dev + "/us2|v.mp4|{size}|Series A|Report|~~|1"},
      {"unprocessed mark after the kind", "raw bytes", "raw.bin", "", 1, "raw.bin",
       dev + "|raw.bin|{size}|Export._UNP_|Export|~~|1"},
      {"decoded kinds and sub-device cannot add fields", "jpeg bytes",
       "e.jpg~" + urlSafe("A|B\r\nC") + "~" + urlSafe("k2|~~") + "~s|x\ny", "", 0, "e.jpg",
       dev + "/s_x y|e.jpg|{size}|A_B  C|k2_~~|~~|1"},
      {"a UID read from the file cannot add fields", metaOnlyDicom("1.2|3\n4"), "u.dcm~", "", 0, "1.2_3 4.dcm",
       dev + "|1.2_3 4.dcm|{size}|Export|Export|~~|1"},
      {"upload name cannot add fields", "bytes", "a|b\r.bin", "", 0, "a_b .bin",
       dev + "|a_b .bin|{size}|Export|Export|~~|1"},
  };
  // Each row gets its own source file, so stored names come from the upload name and not from the
  // path.
  int index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::string path = makeFile("file" + std::to_string(index++), row.content);
    size_t from = eventCount();
    testing::internal::CaptureStderr();
    // An empty altName means none. The last argument is the unprocessed mark, which appends
    // "._UNP_" to the first kind.
    int result = sendWFile(path.c_str(), row.uploadName.c_str(), row.altName.empty() ? nullptr : row.altName.c_str(),
                           "Export", "Export", dataDir.c_str(), 0, row.unprocessed);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0) << err;
    settle(from);
    std::string header = row.header;
    // "{size}" is six characters long and is replaced by the content's byte count, for example 10
    // for "jpeg bytes".
    header.replace(header.find("{size}"), 6, std::to_string(row.content.size()));
    EXPECT_EQ(lines(from), std::vector<std::string>{wireHeader(header)});
    EXPECT_EQ(getFile(store + "/" + row.storedName), row.content);
  }
}

// What the receiver does with the header and the file decides the result
// and the failure count.
TEST_F(FileChannelTest, UploadOutcomes) {
  startReceiver("");
  setStepMs(1000);
  // activated and named keep the sender's display-name and host-name files. receiverKnowsTheNames
  // gives the receiver the same display name, so it derives the same key. The remaining fields are
  // the expected result, counter, stderr report, connection, key session and stored file.
  struct Row {
    const char *what;
    std::string rule;
    bool activated;
    bool named;
    bool receiverKnowsTheNames;
    int result;
    const char *count;
    const char *message;  // in the report; null: no report
    bool connects;
    bool keySession;
    bool stored;
  } rows[] = {
      {"refused with NO", "* answer NO", true, true, true, 0, "0", nullptr, true, false, false},
      {"confirmed", "* store " + store, true, true, true, 0, "0", nullptr, true, true, true},
      {"any confirmation counts, even NO", "* store-reply NO " + store, true, true, true, 0, "0", nullptr, true, true, true},
      {"confirmation withheld", "* store-withhold " + store, true, true, true, 1, "1",
       "final confirmation of file was not received", true, true, true},
      {"receiver derives another key", "* store " + store, true, true, false, 1, "1",
       "Fatal error during TLS handshake:  key mismatch most likely", true, false, false},
      {"not activated", "* store " + store, false, true, true, 1, "1", "Unconfigured host ... failing", false, false,
       false},
      {"no device name", "* store " + store, true, false, true, 1, "1", "Unconfigured host ... failing", false, false,
       false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Data is laid out again and the store emptied for each row, since rows below delete name
    // files and store uploads.
    layOutData();
    std::filesystem::remove_all(store);
    std::filesystem::create_directories(store);
    writeScript(row.rule + "\n");
    // Without its display name or its host name, the sender reports "Unconfigured host" and fails
    // before opening any connection.
    if (!row.activated) std::filesystem::remove(dataDir + "/" + datadir::kDisplayName);
    if (!row.named) std::filesystem::remove(dataDir + "/" + datadir::kHostName);
    // A display name the sender does not use makes the receiver derive another key, so the
    // key-session handshake fails after the connection opens.
    putFile(namesDir + "/" + datadir::kDisplayName, row.receiverKnowsTheNames ? kDisplay : "Clinic South-acct4711");
    std::string path = makeFile("scan.bin", patterned(5000, 7, false));
    size_t from = eventCount();
    testing::internal::CaptureStderr();
    int result = sendWFile(path.c_str(), nullptr, nullptr, "Export", "Export", dataDir.c_str(), 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    settle(from);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(failedCount(), row.count);
    if (row.message) {
      // Reports appear after "  Receiving:  "; a successful or refused upload prints none.
      EXPECT_NE(err.find(std::string("  Receiving:  ") + row.message), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("Receiving:"), std::string::npos) << err;
    }
    EXPECT_EQ(hasEvent(from, "open"), row.connects);
    EXPECT_EQ(hasEvent(from, "psk", "ok"), row.keySession);
    // No bytes follow the end of any session.
    EXPECT_FALSE(hasEvent(from, "trailing"));
    EXPECT_EQ(std::filesystem::exists(store + "/scan.bin"), row.stored);
  }
}

TEST_F(FileChannelTest, FailuresCountUntilASuccess) {
  startReceiver("* store " + store + "\n");
  std::string path = makeFile("scan.bin", "bytes");
  testing::internal::CaptureStderr();
  // With the receiver deriving another key, every send fails, and each failure raises the counter
  // by one.
  putFile(namesDir + "/" + datadir::kDisplayName, "Clinic South-acct4711");
  std::vector<std::string> counts;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sendWFile(path.c_str(), nullptr, nullptr, "k", "k", dataDir.c_str(), 0, 0), 1);
    counts.push_back(failedCount());
  }
  // Restoring the receiver's display name lets the fourth send succeed, which resets the counter
  // to "0".
  putFile(namesDir + "/" + datadir::kDisplayName, kDisplay);
  EXPECT_EQ(sendWFile(path.c_str(), nullptr, nullptr, "k", "k", dataDir.c_str(), 0, 0), 0);
  counts.push_back(failedCount());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "0"}));
}

// The receiver stores a metadata upload (a JSON name field, which names no
// file) under a name of its own with its header; a counted rule serves its
// count, then the next rule of its key.
TEST_F(FileChannelTest, ReceiverNamesMetadataAndCountsRules) {
  // The counted rule closes the first two uploads; after that, the next rule with the same key
  // stores, so the results are 1, 1, 0.
  startReceiver("* times 2 close\n* store " + store + "\n");
  std::string path = makeFile("r.pdf", "%PDF");
  // A JSON upload name names no file. Its '|' must not split the header, and its '/' must not
  // become a path.
  const std::string meta = "{\"sop_instance_id\":\"1.2.3\",\"file_suffix\":\".pdf\",\"patient_information\":{\"a\":\"b/c|d\"}}";
  testing::internal::CaptureStderr();
  std::vector<int> results;
  for (int i = 0; i < 3; ++i)
    results.push_back(sendWFile(path.c_str(), meta.c_str(), nullptr, "Export", "Export", dataDir.c_str(), 0, 0));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(results, (std::vector<int>{1, 1, 0}));
  // Counting from event 0 checks every session of all three sends.
  ASSERT_TRUE(allClosed(0));
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(store)) names.insert(e.path().filename().string());
  // The data file and its .header. The set is sorted, and "meta.X" sorts before "meta.X.header",
  // so begin() is the data file.
  ASSERT_EQ(names.size(), 2u);
  const std::string stored = *names.begin();
  EXPECT_EQ(stored.compare(0, 5, "meta."), 0);
  EXPECT_EQ(getFile(store + "/" + stored), "%PDF");
  std::string field = meta;
  // The meta text holds one '|', which the header carries as '_'.
  field[field.find('|')] = '_';
  EXPECT_EQ(getFile(store + "/" + stored + ".header"),
            wireHeader(std::string(kDevice) + "|" + field + "|4|Export|Export|~~|1"));
}

// The path may be the last word of a text; a path that names nothing is
// not an upload at all and leaves the count alone.
TEST_F(FileChannelTest, PathIsTheLastWordOfTheText) {
  startReceiver("* store " + store + "\n");
  std::string path = makeFile("scan.bin", "bytes");
  // The counter starts at 2. The first row's success resets it to "0", and the second row, which
  // names no file, leaves that "0" in place.
  putFile(dataDir + "/" + datadir::kFileFailedCount, "2");
  struct Row {
    std::string text;
    int result;
    const char *count;
    const char *message;
  } rows[] = {
      {"  DICOM send " + path + "  ", 0, "0", nullptr},
      {files + "/missing.bin", 1, "0", "Input file "},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    size_t from = eventCount();
    testing::internal::CaptureStderr();
    int result = sendLocalFile(row.text.c_str(), "Export", "Export", dataDir.c_str(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(failedCount(), row.count);
    if (row.message) {
      // The exact report, and no connection was opened for the missing file.
      EXPECT_EQ(err, "Input file " + files + "/missing.bin cannot be found\n");
      EXPECT_FALSE(hasEvent(from, "open"));
    }
  }
}

// A file that becomes shorter while it is sent ends the upload as failed,
// in bounded time, and the receiver keeps nothing.
static std::string shrinkingPath;
// Stands in for fread during an upload. While the open file is still over 1500000 bytes, it is cut
// to that size first, so the first read already sees a file shorter than the size announced in the
// header.
static size_t shrinkingRead(void *buffer, size_t size, size_t count, FILE *file) {
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && st.st_size > 1500000) {
    EXPECT_EQ(truncate(shrinkingPath.c_str(), 1500000), 0);
  }
  return fread(buffer, size, count, file);
}

TEST_F(FileChannelTest, FileThatShrinksFailsTheUpload) {
  startReceiver("* store " + store + "\n");
  setStepMs(2000);
  std::string path = makeFile("growing.bin", patterned(3 << 20, 3, false));
  shrinkingPath = path;
  // The hook is restored right after the send, so later reads in the process use fread again.
  uploadRead = shrinkingRead;
  size_t from = eventCount();
  testing::internal::CaptureStderr();
  int result = sendWFile(path.c_str(), nullptr, nullptr, "Export", "Export", dataDir.c_str(), 0, 0);
  std::string err = testing::internal::GetCapturedStderr();
  uploadRead = fread;
  settle(from);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(failedCount(), "1");
  EXPECT_NE(err.find("  Receiving:  File became shorter while it was sent"), std::string::npos) << err;
  // The receiver notes the upload as incomplete and keeps no file under its name.
  EXPECT_TRUE(hasEvent(from, "stored", "growing.bin incomplete"));
  EXPECT_FALSE(std::filesystem::exists(store + "/growing.bin"));
}

// ---- downloads ----

TEST_F(FileChannelTest, DownloadsIntoMemoryAndIntoAFile) {
  // 3 MiB of printable bytes, served by the receiver's GET rule.
  const std::string content = patterned(3 << 20, 11, true);
  std::string served = makeFile("served.bin", content);
  startReceiver("GET file " + served + "\n");
  struct Row {
    int mode;
  } rows[] = {{kCommandToMemory}, {kCommandToFile}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.mode);
    int status = -1;
    // In memory mode the answer is the content; in file mode it is the path of the received file.
    std::string answer = sendACommand("dev|GET|payload.bin", &status, dataDir.c_str(), 0, 0, row.mode);
    EXPECT_EQ(status, 0);
    std::string got = answer;
    if (row.mode == kCommandToFile) {
      EXPECT_EQ(answer, expectedReceivedPath(dataDir, "payload.bin"));
      got = getFile(answer);
      // The received file is removed so it does not remain in the data directory after this test.
      std::filesystem::remove(answer);
    }
    EXPECT_EQ(got.size(), content.size());
    EXPECT_EQ(checksum(got), checksum(content));
  }
}

// The received file's name comes from the line, which carries the cloud's
// texts: it stays one plain name in the data directory.
TEST_F(FileChannelTest, ReceivedFileNamesStayInTheDataDirectory) {
  std::string served = makeFile("served.bin", "payload");
  startReceiver("GET file " + served + "\n");
  struct Row {
    std::string line;
    std::string name;
  } rows[] = {
      {"dev|GET|scan.dcm", "scan.dcm"},
      {"dev|GET|scan.dcm|", "scan.dcm"},
      {"dev|GET|../../escape.dcm", "______escape.dcm"},
      {"dev|GET|..\\..\\escape.dcm", "______escape.dcm"},
      {"dev|GET|/etc/escape", "_etc_escape"},
      {"dev|GET|a\tb\x7f" "c", "a_b_c"},
      {"dev|GET|...", "__."},
  };
  // A snapshot of every file below tmp, so the check at the end sees only what the downloads
  // created.
  std::set<std::string> before = filesBelow(tmp.path());
  // Separators become '_', as do all dots but the last, control bytes and DEL, and a trailing '|'
  // is dropped. For example, "../../escape.dcm" gives six underscores and then "escape.dcm".
  for (const Row &row : rows) {
    SCOPED_TRACE(row.line);
    int status = -1;
    std::string path = sendACommand(row.line.c_str(), &status, dataDir.c_str(), 0, 0, kCommandToFile);
    EXPECT_EQ(path, expectedReceivedPath(dataDir, row.name));
    EXPECT_EQ(getFile(path), "payload");
  }
  // Nothing but the received files is new, and all of them lie in the data
  // directory itself.
  for (const std::string &f : filesBelow(tmp.path()))
    if (!before.count(f) && f != logPath) {
      EXPECT_EQ(std::filesystem::path(f).parent_path().string(), dataDir) << f;
    }
}

TEST_F(FileChannelTest, CloudAnswerCannotLeadOutOfTheDataDirectory) {
  std::string served = makeFile("served.bin", "DICM object");
  // The query answers "7|<uri>". The uri's six dots and three slashes become nine underscores in
  // the received name.
  startReceiver("qDicom1 answer 7|../../../escape.dcm\nDICOM file " + served + "\n");
  std::set<std::string> before = filesBelow(tmp.path());
  std::string next = queryNextDicom(dataDir.c_str(), 0, 0);
  // The URI is everything after the first '|' of the answer.
  std::string uri = next.substr(next.find('|') + 1);
  std::string path = getDicom(dataDir.c_str(), uri.c_str(), 0, 0);
  EXPECT_EQ(path, expectedReceivedPath(dataDir, "_________escape.dcm"));
  EXPECT_EQ(getFile(path), "DICM object");
  std::set<std::string> after = filesBelow(tmp.path());
  for (const std::string &f : after)
    if (!before.count(f) && f != logPath) {
      EXPECT_EQ(f, path);
    }
  // Nothing is written next to tmp either, where "../" parts would lead.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp.path()).parent_path() / "escape.dcm"));
}

// An answer that announces no usable size starts no data session.
TEST_F(FileChannelTest, AnnouncementsWithoutAUsableSize) {
  std::string hello = makeFile("hello.txt", "hello");
  startReceiver("");
  struct Row {
    std::string rule;
    int mode;
    std::string expected;
    bool keySession;
  } rows[] = {
      {"answer OK|0", kCommandToMemory, "error", false},
      {"answer OK", kCommandToMemory, "error", false},
      {"answer OK|", kCommandToFile, "error", false},
      {"answer OK|abc", kCommandToMemory, "error", false},
      {"answer OK|-5", kCommandToMemory, "error", false},
      {"answer OK|12x", kCommandToFile, "error", false},
      {"answer OK|99999999999999999999999", kCommandToFile, "error", false},
      {"answer OK|67108865", kCommandToMemory, "error", false},
      {"answer NOPE|5", kCommandToMemory, "error", false},
      {"offer ok|5 " + hello, kCommandToMemory, "hello", true},
      {"offer Ok|5|hello.txt " + hello, kCommandToMemory, "hello", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.rule);
    // Rules are keyed by the verb of the command line, here GET.
    writeScript("GET " + row.rule + "\n");
    size_t from = eventCount();
    int status = -1;
    testing::internal::CaptureStderr();
    std::string answer = sendACommand("dev|GET|x", &status, dataDir.c_str(), 0, 0, row.mode);
    std::string err = testing::internal::GetCapturedStderr();
    settle(from);
    EXPECT_EQ(answer, row.expected);
    // A rejected announcement still leaves status at 0; only the answer "error" shows it, and
    // nothing is printed to stderr.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(hasEvent(from, "psk"), row.keySession);
    EXPECT_FALSE(hasEvent(from, "trailing"));
  }
  // No rejected announcement leaves a CR. file behind.
  for (const std::string &f : filesBelow(dataDir)) {
    EXPECT_NE(std::filesystem::path(f).filename().string().rfind("CR.", 0), 0u) << f;
  }
}

// The announced size at the edges of its limit: exact for every limit,
// small ones included, and no overflow at the largest.
TEST(AnnouncedSize, ExactAtTheLimit) {
  // announcedSize returns the size, or 0 when the size is outside 1..limit or malformed. Leading
  // zeros are accepted, a limit of 0 or less accepts nothing, and numbers past LLONG_MAX give 0
  // rather than wrapping around.
  const struct {
    const char *answer;
    long long limit;
    long long size;
  } rows[] = {
      {"OK|1", 1, 1},
      {"OK|2", 1, 0},
      {"OK|3", 1, 0},
      {"OK|9", 1, 0},
      {"OK|10", 1, 0},
      {"OK|0001", 1, 1},
      {"OK|5", 0, 0},
      {"OK|1", 0, 0},
      {"OK|7", 5, 0},
      {"OK|5", 5, 5},
      {"OK|9", 9, 9},
      {"OK|10", 9, 0},
      {"OK|10", 10, 10},
      {"OK|11", 10, 0},
      {"OK|15", 15, 15},
      {"OK|16", 15, 0},
      {"OK|20", 15, 0},
      {"ok|67108864|name", kMaxMemoryDownload, kMaxMemoryDownload},
      {"OK|67108865", kMaxMemoryDownload, 0},
      {"OK|9223372036854775807", LLONG_MAX, LLONG_MAX},
      {"OK|9223372036854775808", LLONG_MAX, 0},
      {"OK|9223372036854775810", LLONG_MAX, 0},
      {"OK|99999999999999999999", LLONG_MAX, 0},
      {"OK|922337203685477580", LLONG_MAX, 922337203685477580LL},
      {"OK|0", LLONG_MAX, 0},
      {"OK|3", -1, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.answer) + " within " + std::to_string(row.limit));
    EXPECT_EQ(announcedSize(row.answer, row.limit), row.size);
  }
}

TEST_F(FileChannelTest, DownloadFailuresLeaveNothing) {
  std::string served = makeFile("served.bin", patterned(3 << 20, 5, true));
  startReceiver("");
  struct Row {
    const char *what;
    std::string rule;
    bool receiverKnowsTheNames;
    const char *message;
  } rows[] = {
      {"stream cut short", "cut 1000000 " + served, true, "Incomplete Data Received"},
      {"stream cut at once", "cut 0 " + served, true, "Incomplete Data Received"},
      {"receiver derives another key", "file " + served, false,
       "Fatal error during TLS handshake:  key mismatch most likely"},
  };
  for (const Row &row : rows) {
    for (int mode : {kCommandToMemory, kCommandToFile}) {
      SCOPED_TRACE(std::string(row.what) + ", mode " + std::to_string(mode));
      writeScript("GET " + row.rule + "\n");
      putFile(namesDir + "/" + datadir::kDisplayName, row.receiverKnowsTheNames ? kDisplay : "Clinic South-x");
      int status = -1;
      testing::internal::CaptureStderr();
      std::string answer = sendACommand("dev|GET|part.bin", &status, dataDir.c_str(), 0, 0, mode);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(answer, "error");
      EXPECT_NE(err.find(std::string("  Receiving:  ") + row.message), std::string::npos) << err;
      // No partial file is left under the received name after a failed download.
      EXPECT_FALSE(std::filesystem::exists(expectedReceivedPath(dataDir, "part.bin")));
    }
  }
}

// The key sessions of uploads and downloads are TLS 1.2 or newer, like the
// command session before them: a receiver that offers nothing newer than
// 1.0 or 1.1 for them gets no file and sends none.
TEST_F(FileChannelTest, KeySessionsNeedTls12) {
  const std::string content = patterned(200, 3, true);
  std::string served = makeFile("served.bin", content);
  std::string path = makeFile("scan.bin", content);
  // Each kTlsCaps row restarts the receiver with its newest TLS version for key sessions and says
  // whether the sender accepts that version.
  for (const TlsCap &row : kTlsCaps) {
    SCOPED_TRACE(row.newest);
    stopReceiver();
    std::filesystem::remove_all(store);
    std::filesystem::create_directories(store);
    startReceiver("GET file " + served + "\n* store " + store + "\n", {"--psk-tls-max", row.newest});
    // A refused version shows as the same handshake report as a key mismatch.
    const char *refused = "  Receiving:  Fatal error during TLS handshake:  key mismatch most likely";

    size_t from = eventCount();
    testing::internal::CaptureStderr();
    int result = sendWFile(path.c_str(), nullptr, nullptr, "Export", "Export", dataDir.c_str(), 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    settle(from);
    EXPECT_EQ(result, row.accepted ? 0 : 1);
    EXPECT_EQ(std::filesystem::exists(store + "/scan.bin"), row.accepted);
    EXPECT_EQ(hasEvent(from, "psk", "ok"), row.accepted);
    EXPECT_EQ(err.find(refused) != std::string::npos, !row.accepted) << err;

    for (int mode : {kCommandToMemory, kCommandToFile}) {
      SCOPED_TRACE(mode);
      from = eventCount();
      int status = -1;
      testing::internal::CaptureStderr();
      std::string answer = sendACommand("dev|GET|tls.bin", &status, dataDir.c_str(), 0, 0, mode);
      err = testing::internal::GetCapturedStderr();
      settle(from);
      EXPECT_EQ(hasEvent(from, "psk", "ok"), row.accepted);
      if (row.accepted) {
        EXPECT_EQ(mode == kCommandToFile ? getFile(answer) : answer, content);
        if (mode == kCommandToFile) std::filesystem::remove(answer);
      } else {
        EXPECT_EQ(answer, "error");
        EXPECT_NE(err.find(refused), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(expectedReceivedPath(dataDir, "tls.bin")));
      }
    }
  }
}

// The key is handed to the TLS library and nowhere else: verbose traces of
// downloads and uploads never show it, nor the plain display name.
TEST_F(FileChannelTest, KeyIsNeverPrinted) {
  std::string served = makeFile("served.bin", "secret-free payload");
  startReceiver("GET file " + served + "\n* store " + store + "\n");
  // The key is derived from device and display name as the sender derives it; it is searched for
  // whole and by its first 16 characters.
  const std::string key = protectTextLegacy((std::string(kDevice) + "_" + kDisplay).c_str());
  testing::internal::CaptureStderr();
  int status = -1;
  sendACommand("dev|GET|a.bin", &status, dataDir.c_str(), 1, 0, kCommandToMemory);
  sendACommand("dev|GET|a.bin", &status, dataDir.c_str(), 1, 0, kCommandToFile);
  // A failed key session reports too.
  putFile(namesDir + "/" + datadir::kDisplayName, "Clinic South-x");
  sendACommand("dev|GET|a.bin", &status, dataDir.c_str(), 1, 0, kCommandToMemory);
  sendWFile(served.c_str(), nullptr, nullptr, "k", "k", dataDir.c_str(), 0, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SENT: Sent (tls/cert) dev|GET|a.bin|~~"), std::string::npos) << err;
  EXPECT_NE(err.find("key mismatch most likely"), std::string::npos) << err;
  EXPECT_EQ(err.find(key), std::string::npos) << err;
  EXPECT_EQ(err.find(key.substr(0, 16)), std::string::npos) << err;
  EXPECT_EQ(err.find("Clinic North"), std::string::npos) << err;
  // The log file is checked for the key's prefix as well as stderr.
  EXPECT_EQ(getFile(logPath).find(key.substr(0, 16)), std::string::npos);
}

// ---- the gathering transport of a key session ----

// A gathering transport on one end of a socket pair; peer is the other end.
struct GatherPair {
  int fds[2] = {-1, -1};
  // peer aliases fds[1], so setting peer to -1 also stops the destructor from closing that end.
  int &peer = fds[1];
  mbedtls_net_context net;
  // gather is the transport's buffer for outgoing records; readAhead is a 64-byte buffer for
  // incoming bytes.
  std::vector<unsigned char> gather, readAhead = std::vector<unsigned char>(64);
  TlsReadAhead ahead;
  explicit GatherPair(size_t size) : gather(size) {
    // Ignoring SIGPIPE makes a write to a closed peer return an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    mbedtls_net_init(&net);
    // The destructor closes both ends itself, and net is never freed, so fds[0] is closed exactly
    // once.
    net.fd = fds[0];
    ahead.net = &net;
    ahead.buffer = readAhead.data();
    ahead.size = readAhead.size();
    ahead.gather = gather.data();
    ahead.gatherSize = gather.size();
  }
  ~GatherPair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int send(const std::string &record) {
    return TlsReadAhead::send(&ahead, reinterpret_cast<const unsigned char *>(record.data()), record.size());
  }
  // What the peer holds now, without waiting.
  std::string pending() {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
};

// Gathered records reach the socket whole and in order: at flush(), when
// the next one would overflow the buffer, and a record larger than the
// buffer right after what was gathered.
TEST(TlsGather, RecordsLeaveWholeAndInOrder) {
  struct Row {
    const char *what;
    size_t size;
    std::vector<std::string> records;
    std::string beforeFlush;
  } rows[] = {
      {"held until flush", 16, {"abcd", "efgh"}, ""},
      {"overflow sends the gathered first", 16, {"0123456789", "ABCDEFGHIJ"}, "0123456789"},
      {"a larger record follows the gathered", 4, {"ab", "cdefgh"}, "abcdefgh"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    GatherPair pair(row.size);
    std::string all;
    for (const std::string &r : row.records) {
      EXPECT_EQ(pair.send(r), static_cast<int>(r.size()));
      all += r;
    }
    EXPECT_EQ(pair.pending(), row.beforeFlush);
    EXPECT_EQ(pair.ahead.flush(), 0);
    // flush sends exactly what was still gathered, keeping the order of the records.
    EXPECT_EQ(pair.pending(), all.substr(row.beforeFlush.size()));
  }
}

// A receive sends what was gathered first; a flush into a closed
// connection is a hard error, never "want write", which would have the
// library write the record again.
TEST(TlsGather, ReceiveFlushesAndAClosedPeerFails) {
  GatherPair pair(64);
  // The peer's answer is already waiting before the sender's "ping" is gathered.
  ASSERT_EQ(write(pair.peer, "pong", 4), 4);
  EXPECT_EQ(pair.send("ping"), 4);
  unsigned char answer[16];
  // The receive first flushes the gathered "ping" and only then returns the four bytes of "pong".
  EXPECT_EQ(TlsReadAhead::recv(&pair.ahead, answer, sizeof answer), 4);
  EXPECT_EQ(pair.pending(), "ping");
  close(pair.peer);
  // The peer end is closed here, so the destructor must skip it.
  pair.peer = -1;
  // send only gathers, so it still reports four bytes although the peer is closed.
  EXPECT_EQ(pair.send("lost"), 4);
  const int rc = pair.ahead.flush();
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, MBEDTLS_ERR_SSL_WANT_WRITE);
  // A failed flush also empties the gathered buffer, so nothing from the lost record is sent
  // later.
  EXPECT_EQ(pair.ahead.gathered, 0u);
}
