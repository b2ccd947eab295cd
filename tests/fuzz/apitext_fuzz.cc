// What the local API port reads from its peers: an HL7 message collected
// in pieces, its control id as a file name and in the acknowledgement, a
// JSON request and the peer allow-list. The input's first byte picks the
// size of the pieces.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/verbs.h"
#include "edgehub/apitext.h"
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 << 16) return -1;
  const size_t pieceSize = 1 + data[0] % 64 * 128;
  const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
  checkHl7(bytes, pieceSize);
  checkJson(bytes, pieceSize);
  peerAllowed(0xC0000207, bytes);
  return 0;
}
