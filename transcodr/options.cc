/*
 * Turns transcodr's command line into a TranscodeOptions through getopt_long. Directory and worker
 * values are checked as they are read, and a bad one stops parsing at once with 1. After the
 * options, the first two remaining arguments become input and output. A process or data directory
 * that was not given is derived from programDir, which programDirectory can supply from the
 * running executable's own path.
 */
#include "transcodr/options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/paths.h"

const char kTranscodrHelp[] =
    "\nThis is the conversion logic for DICOM -> DICOM conversion .  It should have all of the special handling "
    "that is currently done - so you can just call it.  It will either succeed (return code = 0) or not. \n"
    "  \n"
    "  * transcodr [-v] [--processing]  inputFile  outputFile \n"
    "     * inputFile - the location of the input file.  \n"
    "     * outputFile - the location of the output file.  This is optional. \n"
    "     * Return Info.  Command exit(0) if successful.  and exit(1) if not. ";

const char kTranscodrUsage[] =
    "transcodr [ --help ] [-v] [ --skyvar|--skyvar2|--processing --data-dir <dir>  ] inputFile [ outputFile ]";

namespace {

// The long-only options.
enum { kRepeat = 256, kProcessing, kUseFiles };

// Each long option maps to the value of its short letter, so --skyvar and -U land in one case.
// --help maps to '?', the value getopt_long also returns for an unknown option or a missing
// argument.
const struct option kLongOptions[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"skyvar", no_argument, nullptr, 'U'},
    {"skyvar2", no_argument, nullptr, 'u'},
    {"repeat", no_argument, nullptr, kRepeat},
    {"processing", no_argument, nullptr, kProcessing},
    {"help", no_argument, nullptr, '?'},
    {"process-dir", required_argument, nullptr, 'P'},
    {"data-dir", required_argument, nullptr, 'D'},
    {"worker", required_argument, nullptr, 'W'},
    {"use-files", no_argument, nullptr, kUseFiles},
    {nullptr, 0, nullptr, 0},
};

// A directory value within the limit; a longer one is refused, never cut.
bool takeDirectory(const char *value, const char *option, std::string *into, FILE *err) {
  // A value of exactly kTranscodrDirMax (255) characters is still taken; one of 256 is refused.
  if (strlen(value) > kTranscodrDirMax) {
    fprintf(err, "transcodr: the value of %s is longer than %zu characters\n", option, kTranscodrDirMax);
    return false;
  }
  *into = value;
  return true;
}

// A worker number: decimal digits alone.
bool takeWorker(const char *value, int *into, FILE *err) {
  char *end = nullptr;
  errno = 0;
  const long n = strtol(value, &end, 10);
  // The first-character test refuses an empty value, a sign or leading blanks, all of which strtol
  // would accept. *end refuses trailing text such as "4x". errno catches a range error, and the
  // INT_MAX test catches a value that fits a long but not an int. Example: "7" gives 7, while "+7"
  // and "" are refused.
  if (*value < '0' || *value > '9' || *end || errno || n > INT_MAX) {
    fprintf(err, "transcodr: the worker number must be a number (--worker)\n");
    return false;
  }
  *into = static_cast<int>(n);
  return true;
}

}  // namespace

int parseTranscodeOptions(int argc, char *const *argv, const std::string &programDir, TranscodeOptions *options,
                          FILE *out, FILE *err) {
  TranscodeOptions &o = *options;
  bool processDirGiven = false, dataDirGiven = false;
  // getopt keeps its place between calls: start afresh, and say nothing of
  // unknown options but the help text.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, "vUuP:D:W:?", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'v': o.verbose = true; break;
      case 'U': o.skyvar = true; break;
      case 'u': o.skyvar2 = true; break;
      case kRepeat: o.repeat = true; break;
      // Nothing in the parser clears useFiles once --processing has set it.
      case kProcessing: o.processing = o.useFiles = true; break;
      case kUseFiles: o.useFiles = true; break;
      case 'P':
        if (!takeDirectory(optarg, "--process-dir", &o.processDir, err)) return 1;
        processDirGiven = true;
        break;
      case 'D':
        if (!takeDirectory(optarg, "--data-dir", &o.dataDir, err)) return 1;
        dataDirGiven = true;
        break;
      case 'W':
        if (!takeWorker(optarg, &o.worker, err)) return 1;
        break;
      default:  // --help, -?, an unknown option, a missing value
        fprintf(out, "%s\n", kTranscodrHelp);
        break;
    }
  }
  // Only the first two arguments left after the options are read. Parsing goes on after --help, so
  // help together with an input file still returns 0.
  if (optind < argc) o.input = argv[optind++];
  if (optind < argc) o.output = argv[optind++];
  if (o.input.empty()) {
    fprintf(err, "Input file missing\n%s\n\n Call transcodr --help\n", kTranscodrUsage);
    return 1;
  }
  // The installed layout: the programs and tools in the process directory,
  // the data directory "local" inside it.
  if (!processDirGiven) o.processDir = programDir;
  // The data directory is derived after the process directory is final, so -P alone also moves the
  // default data directory.
  if (!dataDirGiven) o.dataDir = platform::joinPath(o.processDir.c_str(), platform::kDataDirName);
  return 0;
}

std::string programDirectory() {
  std::vector<char> path(PATH_MAX + 1);
  // readlink adds no terminator, so the string is built from the returned length; a failure (-1)
  // or 0 gives ".". Example: "/opt/x/transcodr" gives "/opt/x", and "/transcodr" gives "/".
  const ssize_t n = readlink("/proc/self/exe", path.data(), PATH_MAX);
  if (n <= 0) return ".";
  std::string self(path.data(), static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : self.substr(0, slash);
}
