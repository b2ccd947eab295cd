/*
 * Fills the global edgeConfig and edgeState records from the command line with getopt_long, with
 * helpers that split combined arguments at a separator. locateProgram derives program paths from
 * argv[0], and interfaceTypeOf maps an -A word to an interface type. Options act in command-line
 * order: -d installs the receiver certificate at once, and -R writes into whatever data directory
 * is known at that moment, so -d must come first for -R to use it.
 */
#include "edgehub/service/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <strings.h>
#include <vector>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "edgehub/service/certificate.h"
#include "platform/sysinfo.h"

EdgeConfig edgeConfig;
EdgeState edgeState;

const char kUsage[] =
    "edgehub -d <dataDir>  [ -s loopFreqInSecs ] [ -V Viewpoint directory ] [ -R receiver-ip ] "
    "[ -v ] [ -q ] [ -l ] [ -U ]\n";

static const char kProgramWord[] = "edgehub";

void locateProgram(const char *argv0, EdgeConfig &config) {
  config.processDir[0] = config.programPathPrefix[0] = config.namePrefix[0] = '\0';
  if (!argv0) return;
  // Only the file name is searched: a directory called "edgehub" on the way
  // to the program must not be taken for the program.
  const char *fileName = argv0;
  // Ends at the character after the last slash or backslash; without one, the whole argument is
  // the file name.
  for (const char *p = argv0; *p; ++p)
    if (*p == '/' || *p == '\\') fileName = p + 1;
  const char *word = strstr(fileName, kProgramWord);
  // Returns with the three fields empty when the file name holds no "edgehub", or when the
  // argument itself starts with it.
  if (!word || word == argv0) return;
  // The separator is left out of the directory. For "/opt/x/abc_edgehub" this gives processDir
  // "/opt/x", programPathPrefix "/opt/x/abc_" and namePrefix "abc_".
  size_t dirLength = fileName > argv0 ? static_cast<size_t>(fileName - 1 - argv0) : 0;
  if (fileName > argv0) {
    copyBounded(config.processDir, argv0, sizeof config.processDir);
    // Copy-then-cut: the whole text is copied bounded, and the NUL goes at the wanted length only
    // when it fits; otherwise copyBounded's cut stands.
    if (dirLength < sizeof config.processDir) config.processDir[dirLength] = '\0';
  }
  size_t prefixLength = static_cast<size_t>(word - argv0);
  copyBounded(config.programPathPrefix, argv0, sizeof config.programPathPrefix);
  if (prefixLength < sizeof config.programPathPrefix) config.programPathPrefix[prefixLength] = '\0';
  copyBounded(config.namePrefix, fileName, sizeof config.namePrefix);
  size_t nameLength = static_cast<size_t>(word - fileName);
  if (nameLength < sizeof config.namePrefix) config.namePrefix[nameLength] = '\0';
}

int interfaceTypeOf(const char *arg) {
  if (!arg || !*arg) return kInterfaceNone;
  // Each whole-word test stands before the letter test that would take it.
  if (strcasecmp(arg, "brinmoor") == 0) return kInterfaceBrinmoor;
  // OR-ing 0x20 lowercases an ASCII letter. Any word starting with c, b or a is taken here, and
  // only afterwards are the s, m and later letters reached.
  switch (arg[0] | 0x20) {
    case 'c': return kInterfaceCentricity;
    case 'b': return kInterfaceBrinmoorLetter;
    case 'a': return kInterfaceAllscripts;
  }
  // Tested before the s-case below, so "Scheduling" is not taken for kInterfaceSevocity.
  if (strcasecmp(arg, "Pellico-Schedule") == 0 || strcasecmp(arg, "Scheduling") == 0)
    return kInterfaceScheduling;
  switch (arg[0] | 0x20) {
    case 'e': return kInterfaceEClinical;
    case 's': return kInterfaceSevocity;
    case 'o': return kInterfaceOsti;
  }
  if (strcasecmp(arg, "meditouch") == 0) return kInterfaceMeditouch;
  switch (arg[0] | 0x20) {
    case 'm': return kInterfaceMedent;
    case 'r': return kInterfaceReportExport;
    case 'f': return kInterfaceDownlink;
  }
  return kInterfaceNone;
}

static int held(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

int heldProcessorCount() { return held(platform::processorCount(), 1, 8); }

static void setInterface(const char *arg, EdgeConfig &config, EdgeState &state) {
  state.interfaceType = interfaceTypeOf(arg);
  // The applications text is written even for an unknown word, with the argument cut to 32
  // characters; a later -A replaces an earlier one.
  snprintf(config.applications, sizeof config.applications,
           state.interfaceType == kInterfaceDownlink ? "Downlink: %.32s" : "EMR Intf: %.32s", arg);
  if (state.interfaceType != kInterfaceNone)
    snprintf(state.interfaceTypeText, sizeof state.interfaceTypeText, "%.32s", arg);
  else
    state.interfaceTypeText[0] = '\0';
}

// "m" or "m-count": the processing mode and the worker count.
static void setProcessingMode(const char *arg, EdgeConfig &config, EdgeState &state) {
  // Modes outside 1 to 4 set no flag but still compute the worker count. Mode 4 sets optimise
  // without optimiseOption.
  switch (atoi(arg)) {
    case 1:
      state.anonymise = state.anonymiseOption = true;
      break;
    case 2:
      state.optimise = state.optimiseOption = true;
      break;
    case 3:
      state.retain = state.retainOption = true;
      break;
    case 4:
      state.optimise = true;
      state.useFiles = state.useFilesOption = true;
      break;
  }
  if (config.processorCount == 0) config.processorCount = heldProcessorCount();
  // Above two processors the workers are half the count, rounded up: 8 gives 4, and 3 gives 2.
  // With one or two processors workerCount keeps its value.
  if (config.processorCount > 2) config.workerCount = (config.processorCount + 1) / 2;
  const char *dash = strchr(arg, '-');
  // A "-count" suffix overrides the computed count, held between 1 and 8: "2-12" gives mode 2 with
  // 8 workers, and "2-0" gives 1.
  if (dash && dash[1]) config.workerCount = held(atoi(dash + 1), 1, 8);
}

// Copies the text in front of the first occurrence of the character into
// before and the rest into after; without it the whole text goes to before
// and after keeps its value. 1 when the character was found.
static int splitAt(const char *text, const char *at, char *before, size_t beforeSize, char *after,
                   size_t afterSize) {
  size_t length = at ? static_cast<size_t>(at - text) : strlen(text);
  copyBounded(before, text, beforeSize);
  if (length < beforeSize) before[length] = '\0';
  if (!at) return 0;
  copyBounded(after, at + 1, afterSize);
  return 1;
}

static void setHl7Dirs(const char *arg, EdgeConfig &config) {
  // "|" is preferred and "*" is the alternative separator. With neither, only the output directory
  // is set.
  const char *at = strchr(arg, '|');
  if (!at) at = strchr(arg, '*');
  splitAt(arg, at, config.hl7OutputDir, sizeof config.hl7OutputDir, config.hl7InputDir,
          sizeof config.hl7InputDir);
}

static void setRoute(const char *arg, EdgeConfig &config) {
  const char *colon = strchr(arg, ':');
  // The host is cut to the field's size. The port changes only when a colon is present, otherwise
  // it keeps its default; a non-number after the colon gives port 0.
  size_t length = colon ? static_cast<size_t>(colon - arg) : strlen(arg);
  copyBounded(config.routeHost, arg, sizeof config.routeHost);
  if (length < sizeof config.routeHost) config.routeHost[length] = '\0';
  if (colon) config.routePort = atoi(colon + 1);
}

// Written at once, into the data directory given so far.
static void setReceiver(const char *host, const EdgeConfig &config) {
  // With no -d yet, the files go into the current directory.
  const char *dir = isEmpty(config.dataDir) ? "." : config.dataDir;
  writeTxt(dir, datadir::kReceiver, host);
  writeTxt(dir, datadir::kHosts, host);
}

// Letters followed by ":" take an argument; -z, -t and -D are accepted and ignored.
static const char kShortOptions[] = "OPrA:Uzlqvd:f:?s:p:n:V:t:R:H:C:N:e:D:S:";

static const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, '?'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"autoupdate", no_argument, nullptr, 'U'},
    {"local", no_argument, nullptr, 'l'},
    {"deamonize", no_argument, nullptr, 'z'},
    {"emr-intf", required_argument, nullptr, 'A'},
    {"SR2HL7", no_argument, nullptr, 'r'},
    {"REPORTWIRE", no_argument, nullptr, 'P'},
    {"REPORTWIRE-only", no_argument, nullptr, 'O'},
    {"name-file", required_argument, nullptr, 'f'},
    {"data-dir", required_argument, nullptr, 'd'},
    {"export-dir", required_argument, nullptr, 'V'},
    {"HL7-dirs", required_argument, nullptr, 'H'},
    {"HL7-maps", required_argument, nullptr, 'S'},
    {"num-threads", required_argument, nullptr, 'n'},
    {"receiver-ip", required_argument, nullptr, 'R'},
    {"api-port", required_argument, nullptr, 'p'},
    {"ext-route", required_argument, nullptr, 'C'},
    {"lpu", required_argument, nullptr, 'N'},
    {"embed", required_argument, nullptr, 'e'},
    {"loop-sleep", required_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0},
};

int parseOptions(int argc, char **argv, EdgeConfig &config, EdgeState &state) {
  std::vector<char *> args(argv, argv + argc);
  // The pointers are copied, so getopt_long permutes the vector rather than argv, and the console
  // flag is never seen as an option.
  if (args.size() >= 2 && strcmp(args[1], kConsoleFlag) == 0) args.erase(args.begin() + 1);
  // getopt_long gets the count without this null, which ends the vector as argv is ended.
  args.push_back(nullptr);
  optind = 0;  // a fresh scan, also when called again
  int c;
  while ((c = getopt_long(static_cast<int>(args.size() - 1), args.data(), kShortOptions, kLongOptions,
                          nullptr)) != -1) {
    switch (c) {
      case 'v': state.verbose = true; break;
      case 'q': state.quiet = true; break;
      case 'U': state.autoUpdate = true; break;
      case 'l': config.apiListenAny = false; break;
      case 'z': case 't': case 'D': break;
      case 'A': setInterface(optarg, config, state); break;
      case 'r': state.srToHl7 = true; break;
      case 'P': state.pdfToHl7 = true; break;
      case 'O': state.pdfToHl7 = state.pdfToHl7Only = true; break;
      case 'f': copyBounded(config.nameFile, optarg, sizeof config.nameFile); break;
      case 'd':
        copyBounded(config.dataDir, optarg, sizeof config.dataDir);
        // Installed as soon as -d is read, before any later option.
        installReceiverCertificate(config.dataDir);
        break;
      case 'V': copyBounded(config.exportDir, optarg, sizeof config.exportDir); break;
      case 'H': setHl7Dirs(optarg, config); break;
      case 'S':
        splitAt(optarg, strchr(optarg, '|'), config.emrMap1, sizeof config.emrMap1, config.emrMap2,
                sizeof config.emrMap2);
        break;
      case 'n': config.apiAcceptThreads = atoi(optarg); break;
      case 'R': setReceiver(optarg, config); break;
      case 'p': state.apiPort = atoi(optarg); break;
      case 'C': setRoute(optarg, config); break;
      case 'N': setProcessingMode(optarg, config, state); break;
      case 'e': copyBounded(config.embeddedType, optarg, sizeof config.embeddedType); break;
      case 's':
        config.loopPeriod = atoi(optarg);
        // Values below 3, including 0 from non-numeric text, become 3 seconds.
        if (config.loopPeriod < 3) config.loopPeriod = 3;
        break;
      default:  // -?, an unknown option, a missing argument
        fputs(kUsage, stdout);
        fflush(stdout);
        return 1;
    }
  }
  return 0;
}
