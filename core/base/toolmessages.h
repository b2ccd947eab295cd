// What may be told of an outside program's messages. A program that reads
// a patient's file may quote any value of it in what it prints (the
// toolkit's programs quote dump lines, character sets and image values;
// GDCM prints whole elements), so its text is never passed on: only its
// shape, and the elements it names by their tags.
#pragma once

#include <string>
#include <vector>

namespace toolmessages {

// The tags "(gggg,eeee)" that text names (hexadecimal digits, either case),
// each once, in lower case, in the order of their first appearance; at most
// max of them.
std::vector<std::string> tagsNamed(const std::string &text, size_t max);

// "<program>: <n> lines of messages, <e> of them errors, naming (gggg,eeee),
// ...": how many lines text holds, how many of them are the toolkit's error
// lines ("E:" or "F:" at the start), and the tags it names (the first
// eight, then ", and more"). "" when text holds no line. Nothing else of
// text is in it.
std::string summary(const std::string &program, const std::string &text);

// The summary of the messages in the file at path (at most its first 64 MiB
// are read); "" when it is missing or empty.
std::string summaryOfFile(const std::string &program, const std::string &path);

}  // namespace toolmessages
