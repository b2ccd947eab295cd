// The texts of the downlink router that come from outside the program: the
// cloud's answer about the next queued object, the destination list
// dest.QR.txt, the command template DICOM_COMMAND.txt and the account code
// that names the measurement definitions. Each is checked here before it
// decides anything.
#pragma once

#include <string>
#include <vector>

// The next queued object: "<id>|<AE title>|<object URI>[|...]".
struct QueueItem {
  int id = 0;
  std::string aeTitle;
  std::string uri;
};

enum QueueAnswer {
  kQueueNothing,    // fewer than three fields: nothing to do
  kQueueItem,       // an item
  kQueueMalformed,  // three fields or more, but no usable id or URI
};

// Reads the cloud's answer; for kQueueMalformed, problem says what is wrong.
QueueAnswer parseQueueAnswer(const std::string &answer, QueueItem *item, std::string *problem);

// The line of dest.QR.txt that names an AE title: lines of '|'-separated
// fields whose first field (trimmed) is the AE title. A line whose field
// equals the title wins over one that equals it only without regard to
// case; a line that merely contains the title is never taken.
struct Destination {
  bool found = false;
  std::string aeTitle;  // the title as the file writes it
  bool hasHost = false; // the line has more than two fields
  std::string host;     // its third field, trimmed
};
Destination findDestination(const std::string &fileText, const std::string &aeTitle);

// A host that may stand as the peer argument of the sender: a name or an
// address of letters, digits, '.', '-', ':' and '_', not beginning with '-'.
bool isUsableHost(const std::string &host);

// An AE title that the sender can call: 1 to 16 printable characters other
// than the backslash, not all blanks, not beginning with '-'.
bool isUsableAeTitle(const std::string &title);

// The account code becomes part of a file name and of a URL path: only
// letters, digits, '.', '_' and '-', and not "." or "..".
bool isUsableAccountCode(const std::string &code);

// The command template with every placeholder ({{FILENAME}}, {{DATADIR}},
// {{EXPORTDIR}}, case-sensitive) replaced by a reference to the positional
// parameter 1, 2 or 3 of the shell that runs it, quoted for the place where
// it stands (outside quotes "${1}", inside double quotes ${1}, inside
// single quotes '"${1}"'). The values themselves never become part of the
// shell text, so no value - the received file's name carries whatever the
// cloud put into the URI - can be read as shell syntax. Where given,
// references receives the offset of every reference inserted.
std::string substituteTemplate(const std::string &text, std::vector<size_t> *references = nullptr);

// The placeholders in the order of the parameters.
constexpr const char *kTemplatePlaceholders[] = {"{{FILENAME}}", "{{DATADIR}}", "{{EXPORTDIR}}"};
