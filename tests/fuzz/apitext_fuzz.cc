// What the local API port reads from its peers: an HL7 message collected
// in pieces, its control id as a file name and in the acknowledgement, a
// JSON request and the peer allow-list. The input's first byte picks the
// size of the pieces. The same bytes, read as a script of connections,
// pieces, ends and the passing of time, drive the gathering of requests.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

#include "core/link/allowlist.h"
#include "core/link/verbs.h"
#include "edgehub/api/apicollect.h"
#include "edgehub/api/apitext.h"
#include "fuzz_util.h"

static void checkHl7(const std::string &bytes, size_t pieceSize) {
  std::string collected;
  Collect state = Collect::kMore;
  for (size_t at = 0; at < bytes.size() && state == Collect::kMore; at += pieceSize)
    state = collectHl7(collected, bytes.data() + at, std::min(pieceSize, bytes.size() - at));
  FUZZ_CHECK(state != Collect::kDone || collected.find(kHl7EndByte) != std::string::npos);

  const Hl7Message m = readHl7Message(collected);
  FUZZ_CHECK(!m.complete || m.hasMsh);
  FUZZ_CHECK(m.text.empty() || m.text.compare(0, 4, "MSH|") == 0);
  for (char c : m.controlId) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '|');

  // The file name stays one plain name in the input directory.
  const std::string name = hl7FileName(m.controlId, 999);
  FUZZ_CHECK(name.size() <= 64 + 8 && name[0] != '.');
  for (char c : name) FUZZ_CHECK(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
  FUZZ_CHECK(name.compare(name.size() - 8, 8, ".999.hl7") == 0);

  // The acknowledgement has its own frame and segments only.
  const std::string ack = hl7Acknowledgement(m.complete, m.controlId, "20240105101500");
  FUZZ_CHECK(ack.find(kHl7EndByte) == ack.size() - 3);
  FUZZ_CHECK(ack.find('\r') == ack.find("\r\nMSA|"));
  FUZZ_CHECK(ack.find('\n', ack.find("MSA|")) == ack.size() - 1);
}

static void checkJson(const std::string &bytes, size_t pieceSize) {
  std::string text = bytes.substr(0, std::min(bytes.size(), pieceSize));
  if (awaitsMoreJson(text)) {
    Collect state = Collect::kMore;
    for (size_t at = text.size(); at < bytes.size() && state == Collect::kMore; at += pieceSize)
      state = collectJson(text, bytes.data() + at, std::min(pieceSize, bytes.size() - at));
  }
  const ApiRequest r = readApiRequest(text);
  if (r.kind == ApiRequest::kInvalid) return;
  // What the port decided is what the relay will tell the cloud.
  char searched[128];
  FUZZ_CHECK(jsonRequestType(text.c_str(), searched, sizeof searched) == 1 && r.type == searched);
  FUZZ_CHECK(isJsonObject(text));
  FUZZ_CHECK(r.kind != ApiRequest::kPing || strcasecmp(r.type.c_str(), "ping") == 0);
  FUZZ_CHECK(r.kind == ApiRequest::kDicomSend ? r.type == "DICOM send" : r.dicomPath.empty());
  FUZZ_CHECK(r.dicomPath.find(' ') == std::string::npos);
}

// The gathering on a simulated clock, with small caps so that the input
// reaches them. Each step is one byte and what it needs after it. Whole
// requests are held (handed on) until a step of time answers them all or
// none; with those gathered they never pass the bytes cap.
static void checkGather(const std::string &bytes) {
  constexpr unsigned kMs = 1000;
  constexpr size_t kCount = 4, kBytes = 2048;
  GatherTable table(kMs, kCount, kBytes);
  std::map<int, uint64_t> admitted;  // id -> its time of connection, while the table may hold it
  uint64_t now = 0;
  size_t heldBytes = 0;
  int nextId = 0;
  auto gone = [&](const std::vector<int> &ids) {
    for (int id : ids) {
      FUZZ_CHECK(admitted.count(id) == 1 && !table.holds(id));
      admitted.erase(id);
    }
  };
  for (size_t at = 0; at < bytes.size();) {
    const unsigned char op = static_cast<unsigned char>(bytes[at++]);
    std::vector<int> dropped;
    const std::vector<int> held = table.ids();
    const int pick = held.empty() ? -1 : held[op / 8 % held.size()];
    switch (op % 4) {
      case 0:
        table.admit(nextId, now, &dropped);
        admitted[nextId++] = now;
        break;
      case 1:
      case 2: {
        // A piece of up to 127 bytes, or (length 0) the end of the sending side.
        if (pick < 0) break;
        size_t length = 0;
        if (op % 4 == 1 && at < bytes.size()) {
          const size_t want = static_cast<unsigned char>(bytes[at]) & 0x7f;
          ++at;
          length = std::min(want, bytes.size() - at);
        }
        if (op % 4 == 1 && length == 0) break;
        RequestGather whole;
        table.setHeld(heldBytes);
        const bool ready = table.received(pick, bytes.data() + at, length, now, &whole, &dropped);
        at += length;
        if (ready) {
          // Whole in time, and as the port reads it.
          FUZZ_CHECK(!table.holds(pick) && now < admitted[pick] + kMs);
          const bool refused = whole.state() == RequestGather::State::kRefused;
          FUZZ_CHECK((refused || whole.state() == RequestGather::State::kReady) && whole.firstSize() > 0);
          if (!refused) heldBytes += whole.text().size();
          if (whole.kind() == RequestGather::Kind::kHl7) {
            FUZZ_CHECK(whole.text()[0] == kHl7StartByte && whole.text().size() <= kHl7CollectMax);
            FUZZ_CHECK(whole.collected() != Collect::kDone || whole.text().find(kHl7EndByte) != std::string::npos);
          } else {
            FUZZ_CHECK(whole.kind() == RequestGather::Kind::kJson && whole.text().size() <= kJsonCollectMax);
            FUZZ_CHECK(whole.collected() != Collect::kDone || whole.text().size() == whole.firstSize() ||
                       isJsonObject(whole.text()));
          }
          admitted.erase(pick);
        }
        break;
      }
      case 3:
        now += 1 + op * 7;
        if (op & 0x10) heldBytes = 0;
        table.expire(now, &dropped);
        for (int id : table.ids()) FUZZ_CHECK(now < admitted[id] + kMs);
        break;
    }
    gone(dropped);
    FUZZ_CHECK(table.size() <= kCount && table.bytes() + heldBytes <= kBytes);
    FUZZ_CHECK(table.size() == admitted.size());
    const long next = table.msToNextDeadline(now);
    FUZZ_CHECK((next < 0) == (table.size() == 0));
    if (next >= 0) {
      uint64_t first = UINT64_MAX;
      for (const auto &a : admitted) first = std::min(first, a.second + kMs);
      FUZZ_CHECK(static_cast<uint64_t>(next) == (first <= now ? 0 : first - now));
    }
  }
}

// Every entry of the list that reads as an address admits its own network.
static void checkAllowList(const std::string &bytes) {
  for (const std::string &entry : allowListEntries(bytes)) {
    FUZZ_CHECK(!entry.empty());
    uint32_t network, mask;
    if (readIpv4Network(entry, &network, &mask)) FUZZ_CHECK((network & mask) == network && peerAllowed(network, bytes));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 << 16) return -1;
  const size_t pieceSize = 1 + data[0] % 64 * 128;
  const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
  checkHl7(bytes, pieceSize);
  checkJson(bytes, pieceSize);
  peerAllowed(0xC0000207, bytes);
  checkAllowList(bytes);
  checkGather(bytes);
  return 0;
}
