// The service's settings: the two process-wide records that every part of
// edgehub reads, and the command line that fills them.
//
// Texts are fixed-size fields (the size counts the NUL); longer values are
// cut. The records are written by the body thread before any other thread
// starts, except the processing flags (rewritten by the check-in answer), the
// path separator (self-update) and the heartbeat-answered flag, which other
// threads read while they change and are therefore atomic.
#pragma once

#include <atomic>

// Paths and option values.
struct EdgeConfig {
  char dataDir[256] = "";                 // -d
  char deleteDir[256] = "";               // dataDir/__delete__
  char16_t deleteDirW[256] = {};
  char processDir[256] = "";              // where the program lives; empty when unknown
  char programPathPrefix[256] = "";       // processDir, its separator and namePrefix
  char namePrefix[256] = "";              // what stands in front of "edgehub" in the program's name
  int processorCount = 0;                 // 1 to 8 once read (0: not read yet)
  int workerCount = 1;                    // processing workers, 1 to 8
  char hl7OutputDir[256] = "";            // -H
  char hl7InputDir[256] = "";             // -H
  char hl7CacheDir[256] = "";             // dataDir/HL7
  char pathSeparator[2] = "/";
  char checkInExtra[400] = "";            // from the check-in answer
  char exportDir[256] = "";               // -V
  int apiAcceptThreads = 3;               // -n
  char queueDir[256] = "";                // dataDir/Q
  bool apiListenAny = true;               // -l clears it
  int loopPeriod = 60;                    // -s, seconds, at least 3
  char applications[800] = "";            // the active interfaces and modes
  char emrMap1[256] = "";                 // -S
  char emrMap2[256] = "";
  char routeHost[32] = "";                // -C
  int routePort = 104;
  char embeddedType[64] = "";             // -e
  char nameFile[256] = "";                // -f
};

// Interface types of -A.
enum InterfaceType {
  kInterfaceNone = 0,
  kInterfaceReportExport = 1,
  kInterfaceDownlink = 2,
  kInterfaceCentricity = 3,
  kInterfaceAllscripts = 4,
  kInterfaceEClinical = 5,
  kInterfaceSevocity = 6,
  kInterfaceMedent = 7,
  kInterfaceOsti = 8,
  kInterfaceMeditouch = 9,
  kInterfaceScheduling = 10,
  kInterfaceBrinmoorLetter = 11,
  kInterfaceBrinmoor = 12,
};

// Switches and run-time flags.
struct EdgeState {
  bool verbose = false;                   // -v
  bool quiet = false;                     // -q
  bool autoUpdate = false;                // -U
  int interfaceType = kInterfaceNone;     // -A, or 1 through fileOnly.txt
  // Processing flags, and the copies that keep what -N asked for (the
  // check-in answer recomputes the flags from the copies).
  std::atomic<bool> anonymise{false};
  std::atomic<bool> optimise{false};
  std::atomic<bool> retain{false};
  std::atomic<bool> useFiles{false};
  bool anonymiseOption = false;
  bool optimiseOption = false;            // set by mode 2 only
  bool retainOption = false;
  bool useFilesOption = false;
  bool srToHl7 = false;                   // -r
  bool pdfToHl7 = false;                  // -P, -O
  bool pdfToHl7Only = false;              // -O
  std::atomic<bool> heartbeatAnswered{false};
  int apiPort = 0;                        // -p; 0: no API port
  char interfaceTypeText[64] = "";        // the -A argument, cut to 32, when the type is not 0
  std::atomic<int> serviceState{0};       // the service host's current state
};

// The records of the running program.
extern EdgeConfig edgeConfig;
extern EdgeState edgeState;

// The first command-line word that makes the program run in the console.
constexpr const char kConsoleFlag[] = "--forked-child";

extern const char kUsage[];

// Fills processDir, programPathPrefix and namePrefix from the program's
// first argument: what stands in front of "edgehub" in its file name is the
// name prefix; the directory in front of the file name is the process
// directory. All three stay empty when the file name holds no "edgehub" or
// begins with it.
void locateProgram(const char *argv0, EdgeConfig &config);

// The interface type of an -A argument.
int interfaceTypeOf(const char *arg);

// The system's processor count held between 1 and 8.
int heldProcessorCount();

// Parses the options (a first "--forked-child" takes no part) into the
// records, in command-line order. -d puts the receiver certificate in place,
// -R writes receiver.txt and hosts.txt into the data directory given so far
// (the current directory while there is none). Returns 0, or 1 after
// printing the usage text (on standard output) for -? and for an option
// that is unknown or lacks its argument. config.processorCount, when not 0,
// stands for the system's count.
int parseOptions(int argc, char **argv, EdgeConfig &config, EdgeState &state);
