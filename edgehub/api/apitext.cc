/*
 * Reads and builds the texts of the API port. The collect functions append pieces up to a cap and
 * decide when a request is whole: for HL7, a piece holding the end byte; for JSON, a text that
 * parses. readHl7Message then takes the control id from the MSH segment, hl7FileName and
 * hl7Acknowledgement use it to name the stored file and build the reply frame, and readApiRequest
 * sorts a JSON request by its single top-level request_type.
 */
#include "edgehub/api/apitext.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "core/base/json.h"
#include "core/link/verbs.h"

namespace {

constexpr size_t kFileIdMax = 64;
constexpr char kNoControlId[] = "ERROR";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void trimEnd(std::string &text) {
  while (!text.empty() && isSpace(text.back())) text.pop_back();
}

}  // namespace

Hl7Message readHl7Message(const std::string &collected) {
  Hl7Message message;
  std::string text = collected;
  // Only the last end byte becomes a space; the trailing whitespace is then trimmed away.
  const size_t end = text.rfind(kHl7EndByte);
  if (end != std::string::npos) text[end] = ' ';
  trimEnd(text);
  // The control id stays "ERROR" unless an MSH segment with at least nine bars is found.
  message.controlId = kNoControlId;
  const size_t msh = text.find("MSH|");
  if (msh == std::string::npos) return message;
  message.hasMsh = true;
  message.text = text.substr(msh);
  const size_t segmentEnd = message.text.find_first_of("\r\n");
  const std::string segment = message.text.substr(0, segmentEnd);
  // Field n of the segment is the piece after its n-th '|' ("MSH" is piece 0).
  size_t start = 0;
  int piece = 0;
  // Example: "MSH|a|b|c|d|e|f|g|h|ID|P" has nine bars before "ID", so start lands on "ID" and the
  // next bar ends it.
  for (; piece < 9; ++piece) {
    const size_t bar = segment.find('|', start);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (piece == 9) {
    const size_t bar = segment.find('|', start);
    std::string id = segment.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // The id goes back in the acknowledgement: no byte of it may end a
    // segment or the frame there.
    for (char &c : id)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    message.controlId = id;
    // The message counts as complete only when the end byte was found and a control id was read.
    message.complete = end != std::string::npos;
  }
  return message;
}

std::string hl7FileName(const std::string &controlId, unsigned number) {
  // Example: control id "A/B 7" with number 3 gives "A_B_7.3.hl7". A leading '.' becomes '_', so
  // the name is never hidden.
  std::string id = controlId.substr(0, kFileIdMax);
  for (char &c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  if (id.empty()) id = kNoControlId;
  if (id[0] == '.') id[0] = '_';
  return id + "." + std::to_string(number) + ".hl7";
}

std::string hl7Acknowledgement(bool accepted, const std::string &controlId, const std::string &stamp) {
  std::string ack(1, kHl7StartByte);
  ack += "MSH|^~\\&|PDF||GE|ViewPoint|";
  ack += stamp;
  ack += accepted ? "||ACK^T01^ACK|" : "||NACK^T01^NACK|";
  ack += stamp;
  ack += "|P|2.4\r\n";
  ack += accepted ? "MSA|AA|" : "MSA|AE|";
  ack += controlId;
  ack += "||||";
  ack += kHl7EndByte;
  ack += "\r\n";
  return ack;
}

bool isJsonObject(const std::string &text) {
  if (text.size() > kJsonCollectMax) return false;
  JsonDocument doc(text.data(), static_cast<int>(text.size()));
  return doc.ok();
}

Collect collectHl7(std::string &collected, const char *piece, size_t length) {
  // The min keeps the subtraction from wrapping when collected is already at the cap. A piece that
  // would pass the cap is refused whole, without being appended.
  if (length > kHl7CollectMax - std::min(collected.size(), kHl7CollectMax)) return Collect::kTooLong;
  collected.append(piece, length);
  // Only the new piece is searched for the end byte.
  return memchr(piece, kHl7EndByte, length) ? Collect::kDone : Collect::kMore;
}

Collect collectJson(std::string &collected, const char *piece, size_t length) {
  if (length > kJsonCollectMax - std::min(collected.size(), kJsonCollectMax)) return Collect::kTooLong;
  collected.append(piece, length);
  // The whole gathered text is parsed again on each piece.
  return isJsonObject(collected) ? Collect::kDone : Collect::kMore;
}

bool awaitsMoreJson(const std::string &first) {
  // A first piece that names "sharing" but is not yet a whole object means more is to be read.
  return first.find("\"sharing\"") != std::string::npos && !isJsonObject(first);
}

namespace {

// The top-level members named request_type.
int requestTypeMembers(JsonDocument &doc) {
  static const char kKey[] = "request_type";
  int count = 0;
  // Counts string tokens that spell exactly request_type and whose parent is token 0.
  for (int i = 1; i < doc.tokenCount; ++i) {
    const JsonToken &t = doc.tokens[i];
    if (t.parent == 0 && t.type == kJsonString && t.end - t.start == static_cast<int>(sizeof kKey - 1) &&
        memcmp(doc.text + t.start, kKey, sizeof kKey - 1) == 0)
      ++count;
  }
  return count;
}

}  // namespace

ApiRequest readApiRequest(const std::string &text) {
  ApiRequest request;
  if (text.size() > kJsonCollectMax || text.find('\0') != std::string::npos) return request;
  JsonDocument doc(text.data(), static_cast<int>(text.size()));
  // Anything other than exactly one such member leaves the request at its default kind.
  if (!doc.ok() || requestTypeMembers(doc) != 1) return request;
  const char *member = jsonGetDecodedString(&doc, 0, "request_type", 0);
  if (!member) return request;
  char searched[128];
  // The raw-text reader must agree with the decoded member; otherwise the request is left
  // unclassified.
  if (!jsonRequestType(text.c_str(), searched, sizeof searched) || strcmp(searched, member) != 0) return request;
  request.type = member;
  // "ping" is matched without regard to case; "DICOM send" must match exactly.
  if (strcasecmp(member, "ping") == 0) {
    request.kind = ApiRequest::kPing;
  } else if (request.type == "DICOM send") {
    request.kind = ApiRequest::kDicomSend;
    std::string whole = text;
    trimEnd(whole);
    const size_t blank = whole.find_last_of(' ');
    // The path is the last space-separated word of the trimmed text; with no space, it is the
    // whole text.
    request.dicomPath = blank == std::string::npos ? whole : whole.substr(blank + 1);
  } else {
    request.kind = ApiRequest::kOther;
  }
  return request;
}
