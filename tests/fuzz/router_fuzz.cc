// The downlink router's readers of outside texts: the cloud's queue answer,
// the destination list dest.QR.txt and the command template.
#include <strings.h>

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
  return 0;
}
