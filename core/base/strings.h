// std::string twins of two text helpers (core/base/text.h) for code that works
// on std::string: pieces at a separator, and white space trimmed.
#pragma once

#include <string>
#include <vector>

// Pieces of text cut at every separator; empty pieces remain, and an empty
// text gives one empty piece.
std::vector<std::string> splitString(const std::string &text, char separator);
// The text without white space (isspace) at either end.
std::string trimmedString(const std::string &text);
