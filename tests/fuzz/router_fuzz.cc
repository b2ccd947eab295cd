// The downlink router's readers of outside texts: the cloud's queue answer,
// the destination list dest.QR.txt, the command template, and a failed
// command's output.
#include <strings.h>

#include <regex>
#include <string>
#include <vector>

#include "edgehub/router/routertext.h"
#include "fuzz_util.h"

static bool holdsAny(const std::string &text, const char *bytes) { return text.find_first_of(bytes) != std::string::npos; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return -1;
  const std::string bytes(reinterpret_cast<const char *>(data), size);

  // The queue answer: an item has a decimal id and a URI, and no field
  // takes a separator of its neighbours.
  QueueItem item;
  std::string problem;
  const QueueAnswer kind = parseQueueAnswer(bytes, &item, &problem);
  if (kind == kQueueItem) {
    FUZZ_CHECK(item.id >= 0 && !item.uri.empty() && problem.empty());
    FUZZ_CHECK(!holdsAny(item.aeTitle, "|") && !holdsAny(item.uri, "|"));
  }
  FUZZ_CHECK((kind == kQueueMalformed) == !problem.empty());

  // The destination list, for a fixed title and for the first field of
  // the text itself: a line found is one whose AE field is the title, its
  // host one field of one line.
  std::vector<std::string> titles = {"PACS"};
  titles.push_back(bytes.substr(0, bytes.find_first_of("|\n")));
  for (const std::string &title : titles) {
    const Destination d = findDestination(bytes, title);
    if (!d.found) continue;
    FUZZ_CHECK(!title.empty() && d.aeTitle.size() == title.size() && strcasecmp(d.aeTitle.c_str(), title.c_str()) == 0);
    FUZZ_CHECK(!holdsAny(d.host, "|\n") && (d.hasHost || d.host.empty()));
  }

  // The template: a refused one says why and gives no script; in one taken,
  // every reference stands where the reader says, in one of its two
  // forms, and the script read again is taken as it is - the references
  // inserted change nothing of how the rest is read.
  const TemplateScript read = substituteTemplate(bytes);
  if (!read.problem.empty()) {
    FUZZ_CHECK(read.script.empty() && read.references.empty());
  } else {
    for (size_t at : read.references) {
      FUZZ_CHECK(at < read.script.size());
      FUZZ_CHECK(read.script.compare(at, 10, "\"${ZORVIK_") == 0 || read.script.compare(at, 9, "${ZORVIK_") == 0);
    }
    const TemplateScript again = substituteTemplate(read.script);
    FUZZ_CHECK(again.problem.empty() && again.references.empty() && again.script == read.script);
  }

  // The report of a failed command's output: each of its lines is a
  // sender's refusal (fixed words, the numbers and the status made "#" and
  // "%" here) or, last, the summary of the rest; nothing else of the output.
  static const std::vector<std::string> refusals = {
      "dcmsend: not stored: the node answered instance # with status 0x%",
      "dcmsend: not stored: instance # has no response status",
      "dcmsend: not stored: a response status outside an instance",
      "dcmsend: not stored: the report names no instance",
      "dcmsend: the transfer report cannot be read",
  };
  static const std::regex status("0x[0-9a-f]{4}"), number("[0-9]+"),
      summary("dcmsend: [0-9]+ lines? of messages, [0-9]+ of them errors"
              "(, naming \\([0-9a-f]{4},[0-9a-f]{4}\\)(, \\([0-9a-f]{4},[0-9a-f]{4}\\))*(, and more)?)?");
  const std::string report = commandOutputReport("dcmsend", bytes);
  std::vector<std::string> lines;
  for (size_t start = 0; start < report.size();) {
    const size_t end = report.find('\n', start);
    FUZZ_CHECK(end != std::string::npos);
    lines.push_back(report.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 == lines.size() && std::regex_match(lines[i], summary)) break;
    std::string form = std::regex_replace(std::regex_replace(lines[i], status, "STATUS"), number, "#");
    if (form.find("STATUS") != std::string::npos) form.replace(form.find("STATUS"), 6, "0x%");
    bool known = false;
    for (const std::string &r : refusals) known = known || form == r;
    FUZZ_CHECK(known);
  }
  return 0;
}
