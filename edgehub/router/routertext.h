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

// The placeholders of the command template (case-sensitive), and the
// environment variables that hold their values when the template runs.
constexpr const char *kTemplatePlaceholders[] = {"{{FILENAME}}", "{{DATADIR}}", "{{EXPORTDIR}}"};
constexpr const char *kTemplateVariables[] = {"ZORVIK_FILENAME", "ZORVIK_DATADIR", "ZORVIK_EXPORTDIR"};

// The command template as a script for /bin/sh: every placeholder becomes
// a reference to its variable, quoted for the place where it stands -
// "${ZORVIK_FILENAME}" in a word, ${ZORVIK_FILENAME} inside double quotes
// and in the body of a here-document whose end word is unquoted - so that
// it expands to exactly one word holding the value, whatever the value
// holds. The value itself never becomes shell text.
//
// The template is read as the shell reads it: comments, single and double
// quotes, backslashes, here-documents, "$(...)", "${...}", "$((...))" and
// backquotes. A placeholder where no reference can be one word of the
// value (inside single quotes, text that another program may read as
// code; in a here-document with a quoted end word; inside backquotes or
// "${...}"; after a backslash), or a template with placeholders holding
// something this reader does not follow as the shell does (an unfinished
// quote, a here-document without its end line, "case" inside "$(...)", ...),
// is refused: problem says why and where. Placeholders in comments stay as
// they are. A template without placeholders is taken as it is.
struct TemplateScript {
  std::string script;              // empty when refused
  std::string problem;             // why it is refused; empty when it is not
  std::vector<size_t> references;  // the offset in script of every reference inserted
};
TemplateScript substituteTemplate(const std::string &text);

// What the cloud hears of a failed command's output: never its text, which
// may quote values of the delivered object (the toolkit's sender at its
// trace level, the converters, an administrator's template). The sender's
// own refusals, lines of fixed words and numbers ("dcmsend: not stored: the
// node answered instance 1 with status 0xc000"), go as they are; of every
// other line only the summary of core/base/toolmessages.h, under program's
// name. "" when the output holds no line.
std::string commandOutputReport(const std::string &program, const std::string &output);
