// The EMR code maps: the short-code map, which turns a referring
// physician's name into the EMR's provider code, and the test-code map,
// which turns a study description into the EMR's test code. Both are loaded
// from the files that -S names and live for the whole process.
//
// A load builds a complete new map and publishes it with one atomic pointer
// store; a reader takes one snapshot per lookup and keeps it alive while it
// reads, so a reload never frees a map under a reader. Only a successful
// load replaces a map and its load time: a missing or malformed file keeps
// the map in force and is tried again before the next message.
#pragma once

#include <ctime>
#include <string>

// Short-code file layouts: the field count of a line, and which fields give
// the key, the name and the code.
constexpr int kCodeLayoutThree = 3;  // key, name, code
constexpr int kCodeLayoutFive = 5;   // key 5th, name 3rd, code 4th
constexpr int kCodeLayoutSeven = 7;  // key 2nd, name 4th, code 6th

constexpr int kCodeFileMissing = -1;
constexpr int kCodeFileWrongFields = -2;

// A name in the map is cut to this many characters.
constexpr size_t kCodeNameMax = 60;
// A map older than this is reloaded.
constexpr time_t kCodeMapMaxAge = 3600;

// 0 when loaded; -1 when the file cannot be opened ("CodeFile (%s) cannot
// be found\n" on standard error); -2 when the first line does not have the
// layout's field count, or the file is no text file.
int loadCodeFile(const char *path, int layout);
// 0, -1 ("TestCodeFile (%s) cannot be found\n") or -2 (first line without
// "^", or no text file).
int loadTestCodeFile(const char *path);

// The provider code for names 1, 2 and 3 (3 is the key, 1 and 2 pick among
// entries of one key); "" when there is none. name, when given, receives
// the name text of the last entry looked at (that of the entry whose code
// is returned).
std::string lookupProvider(const std::string &name1, const std::string &name2, const std::string &name3,
                           std::string *name = nullptr);
// The test code of a description; "" when there is none.
std::string lookupTestCode(const std::string &description);

// Whether a map is loaded, and when it was last loaded (0: never).
bool shortCodeMapLoaded();
bool testCodeMapLoaded();
time_t shortCodeLoadTime();
time_t testCodeLoadTime();

// The reload rule: a map whose file path is set is reloaded when more than
// kCodeMapMaxAge seconds passed since its last load, or when the file
// changed after it.
bool codeMapDue(const char *path, time_t lastLoad, time_t now);

// Back to no maps (tests).
void resetCodeMaps();
