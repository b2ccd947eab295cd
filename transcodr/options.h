// The command line of transcodr: the options, the two paths, the help and
// usage texts.
#pragma once

#include <cstdio>
#include <string>

extern const char kTranscodrHelp[];
extern const char kTranscodrUsage[];

// The longest process or data directory taken; a longer one is refused.
constexpr size_t kTranscodrDirMax = 255;

struct TranscodeOptions {
  bool verbose = false;
  bool skyvar = false;      // -U
  bool skyvar2 = false;     // -u
  bool repeat = false;      // ask the cloud whether the instance was received
  bool processing = false;  // also switches useFiles on
  bool useFiles = false;
  std::string processDir;  // the installed one when not given
  std::string dataDir;     // the installed one when not given
  int worker = 0;
  std::string input;
  std::string output;  // empty: the run works in place

  bool skyvarMode() const { return skyvar || skyvar2; }
};

// Parses argv into options. --help, -? and an unknown option print the help
// text to out and parsing goes on. Without -P the process directory is
// programDir (where the installation puts the programs and tools), without
// -D the data directory is "local" inside it. 0 when a run can follow; 1
// after a refusal, its message on err: no input file (with the usage line),
// a directory longer than kTranscodrDirMax, a worker number that is none.
int parseTranscodeOptions(int argc, char *const *argv, const std::string &programDir, TranscodeOptions *options,
                          FILE *out, FILE *err);

// The directory of the running program (the installation's process
// directory); "." when the system cannot say.
std::string programDirectory();
