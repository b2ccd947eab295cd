/*
 * Turns the definitions text into Definition entries, one per tab-separated line with code, scheme
 * and text each trimmed; the first line lacking a code or a scheme stops the parse.
 */
#include "tools/srdefs.h"

#include <sstream>

#include "core/base/strings.h"

bool parseDefinitions(const std::string &text, std::vector<Definition> *out, std::string *problem) {
  if (text.find('\0') != std::string::npos) {
    *problem = "holds a NUL byte";
    return false;
  }
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Only a '#' in the first column marks a comment: an indented "#" line is read as a definition
    // and fails for lack of a scheme.
    if (trimmedString(line).empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = splitString(line, '\t');
    Definition d;
    d.code = trimmedString(fields[0]);
    d.scheme = fields.size() > 1 ? trimmedString(fields[1]) : "";
    d.text = fields.size() > 2 ? trimmedString(fields[2]) : "";
    if (d.code.empty() || d.scheme.empty()) {
      *problem = "line " + std::to_string(number) + " has no code and scheme";
      return false;
    }
    out->push_back(d);
  }
  return true;
}
