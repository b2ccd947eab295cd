/*
 * Parses and checks router input that comes from outside the program. parseQueueAnswer splits the
 * queue answer on '|' into an id, an AE title and a URI. findDestination scans the destination
 * list line by line, looking for an exact title before a case-insensitive one. The three isUsable
 * checks test each character of hosts, AE titles and account codes against bounded lengths.
 * substituteTemplate turns placeholders into quoted shell positional parameters by tracking the
 * quoting context as it copies. The functions share no state and may be called in any order.
 */
#include "edgehub/routertext.h"

#include <cstring>
#include <strings.h>

#include "core/strings.h"

namespace {

constexpr size_t kAeTitleMax = 16;
constexpr size_t kHostMax = 253;
constexpr size_t kAccountMax = 128;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

QueueAnswer parseQueueAnswer(const std::string &answer, QueueItem *item, std::string *problem) {
  const std::vector<std::string> fields = splitString(answer, '|');
  // An empty answer is one field, so it also gives kQueueNothing, and item is left untouched.
  if (fields.size() < 3) return kQueueNothing;
  const std::string &id = fields[0];
  long long value = 0;
  // Allowing at most nine digits keeps value below 10^9, so it fits an int: "123456789" is
  // accepted, while "1234567890" and "12a" are malformed. After the first non-digit, digits stays
  // false and value stops growing.
  bool digits = !id.empty() && id.size() <= 9;
  for (char c : id) {
    if (c < '0' || c > '9') digits = false;
    if (digits) value = value * 10 + (c - '0');
  }
  if (!digits) {
    if (problem) *problem = "the item id is no decimal number";
    return kQueueMalformed;
  }
  if (fields[2].empty()) {
    if (problem) *problem = "the item has no object URI";
    return kQueueMalformed;
  }
  // item is written only on success, so a malformed answer leaves its earlier contents. Fields
  // after the third are ignored.
  item->id = static_cast<int>(value);
  item->aeTitle = fields[1];
  item->uri = fields[2];
  return kQueueItem;
}

Destination findDestination(const std::string &fileText, const std::string &aeTitle) {
  Destination found;
  if (aeTitle.empty()) return found;
  const std::vector<std::string> lines = splitString(fileText, '\n');
  // The exact title first; only without such a line, one in another case.
  for (int pass = 0; pass < 2 && !found.found; ++pass) {
    for (const std::string &line : lines) {
      const std::vector<std::string> fields = splitString(line, '|');
      if (fields.size() < 2) continue;  // the title must be followed by a '|'
      const std::string title = trimmedString(fields[0]);
      // Pass 1 runs only when pass 0 found nothing; then a line "store|x|h" matches "STORE", and
      // found.aeTitle becomes "store".
      const bool match = pass == 0 ? title == aeTitle
                                   : title.size() == aeTitle.size() && strcasecmp(title.c_str(), aeTitle.c_str()) == 0;
      if (!match) continue;
      found.found = true;
      found.aeTitle = title;
      // "A|x" is found without a host, and "A|x|h" gives host "h"; a blank third field gives
      // hasHost with an empty host.
      if (fields.size() > 2) {
        found.hasHost = true;
        found.host = trimmedString(fields[2]);
      }
      // Within a pass, the first matching line in file order wins.
      break;
    }
  }
  return found;
}

bool isUsableHost(const std::string &host) {
  if (host.empty() || host.size() > kHostMax || host[0] == '-') return false;
  for (char c : host)
    if (!isAlnum(c) && c != '.' && c != '-' && c != ':' && c != '_') return false;
  return true;
}

bool isUsableAeTitle(const std::string &title) {
  if (title.empty() || title.size() > kAeTitleMax || title[0] == '-') return false;
  bool printable = false;
  for (char c : title) {
    // Bytes above 0x7e are rejected whether char is signed (they are negative, below 0x20) or
    // unsigned.
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
    if (c != ' ') printable = true;
  }
  return printable;
}

bool isUsableAccountCode(const std::string &code) {
  if (code.empty() || code.size() > kAccountMax || code == "." || code == "..") return false;
  for (char c : code)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::string substituteTemplate(const std::string &text, std::vector<size_t> *references) {
  enum Context { kPlain, kSingle, kDouble };
  Context context = kPlain;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    int placeholder = -1;
    for (int p = 0; p < 3 && placeholder < 0; ++p)
      if (text.compare(i, strlen(kTemplatePlaceholders[p]), kTemplatePlaceholders[p]) == 0) placeholder = p;
    if (placeholder >= 0) {
      // Placeholder index p maps to parameter p+1, so {{DATADIR}} becomes ${2}.
      const std::string parameter = "${" + std::to_string(placeholder + 1) + "}";
      // The recorded offset is where the inserted text begins, opening quote included.
      const size_t at = out.size();
      // In single quotes, 'a{{FILENAME}}b' becomes 'a'"${1}"'b'.
      if (context == kPlain)
        out += "\"" + parameter + "\"";
      else if (context == kDouble)
        out += parameter;
      else
        out += "'\"" + parameter + "\"'";  // leave the single quotes and come back
      if (references) references->push_back(at);
      i += strlen(kTemplatePlaceholders[placeholder]);
      continue;
    }
    const char c = text[i];
    out += c;
    ++i;
    // Inside single quotes only a closing quote changes the context; a backslash there is copied
    // without escaping the next character.
    if (context == kSingle) {
      if (c == '\'') context = kPlain;
    } else if (c == '\\') {
      // The escaped character is taken as it is, a placeholder's first
      // brace included, which then stays text.
      if (i < text.size()) out += text[i++];
    } else if (c == '\'' && context == kPlain) {
      // A single quote inside double quotes is literal and opens nothing.
      context = kSingle;
    } else if (c == '"') {
      context = context == kDouble ? kPlain : kDouble;
    }
  }
  return out;
}
