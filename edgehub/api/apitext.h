// What the local API port reads from its peers and writes back: HL7
// messages in the minimal lower layer protocol (0x0B ... 0x1C) with their
// acknowledgements and JSON requests. Every byte comes from the network and
// is checked here. The list of peers that may use the port is read by
// core/link/allowlist.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr char kHl7StartByte = 0x0B;
constexpr char kHl7EndByte = 0x1C;

// Collections end at these sizes: the peer then gets the negative
// acknowledgement or "error".
constexpr size_t kHl7CollectMax = 16u << 20;
constexpr size_t kJsonCollectMax = 1u << 20;

// An HL7 message as collected (the start byte first).
struct Hl7Message {
  bool complete = false;  // the end byte came and MSH-10 is there
  bool hasMsh = false;    // it holds "MSH|": what follows is stored
  std::string controlId;  // MSH-10, or "ERROR"; no control characters
  std::string text;       // from "MSH|" on, trailing white space removed
};
// The last end byte becomes a blank and trailing white space goes; the
// control id is field 10 of the MSH segment (which ends at the first CR or
// LF) when the segment has more than nine fields.
Hl7Message readHl7Message(const std::string &collected);

// "<control id>.<number>.hl7", the control id with every character other
// than letters, digits, '.', '_' and '-' made '_' (so '/', '\' and ':'
// cannot lead out of the input directory), a leading '.' made '_' too, and
// cut to 64 characters.
std::string hl7FileName(const std::string &controlId, unsigned number);

// The acknowledgement, byte for byte: "MSA|AA|" when accepted, else the
// negative form ("NACK^T01^NACK", "MSA|AE|"); stamp is "%Y%m%d%H%M%S".
std::string hl7Acknowledgement(bool accepted, const std::string &controlId, const std::string &stamp);

// A JSON request as the port takes it.
struct ApiRequest {
  enum Kind {
    kInvalid,    // not a JSON object, no string request_type, or one that the relay would read otherwise
    kPing,       // "ping" in any case
    kDicomSend,  // "DICOM send"
    kOther,      // everything else goes to the cloud
  };
  Kind kind = kInvalid;
  std::string type;        // the request_type member, decoded
  std::string dicomPath;   // for kDicomSend: the text after the request's last blank
};
// The request type is the object's one request_type member; a text whose
// text search (the relay's, jsonRequestType) would find another type, or
// that has the member twice, is invalid, so that what the port decides and
// what the cloud is told are the same request.
ApiRequest readApiRequest(const std::string &text);

// 1 when the text parses as a JSON object (the reader's rules).
bool isJsonObject(const std::string &text);

// Collection of a request that came in more than one piece: the piece is
// appended, and the result says whether to receive more.
enum class Collect {
  kMore,     // not there yet
  kDone,     // the request is whole
  kTooLong,  // above its cap: the peer gets the NACK or "error"
};
// An HL7 message is whole once its end byte came.
Collect collectHl7(std::string &collected, const char *piece, size_t length);
// A sharing request is whole once it parses as a JSON object.
Collect collectJson(std::string &collected, const char *piece, size_t length);
// Only a first piece that does not parse and mentions a "sharing" member
// waits for more; every other request is its first piece.
bool awaitsMoreJson(const std::string &first);
