// The measurement definitions that measurewire reads (a file fetched from
// the download server): one per line, fields separated by tabs: the code
// value, its coding scheme designator ("*": any scheme) and, optionally,
// the observation text. Blank lines and lines beginning with '#' are
// skipped.
#pragma once

#include <string>
#include <vector>

struct Definition {
  std::string code, scheme, text;
};

// The definitions of a file's text; false (with the reason) when a line
// has no code and scheme or the text holds a NUL byte.
bool parseDefinitions(const std::string &text, std::vector<Definition> *out, std::string *problem);
