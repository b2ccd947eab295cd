// What an install does, decided from the parameters, the processor count
// and the clock alone (the run asks the system for the last two).
#pragma once

#include <ctime>
#include <string>

#include "install/params.h"

namespace install {

// How received pixels are processed ("Processing" with Cached).
enum class Processing { kNone, kOptimise, kOptimiseDeflate, kKeep };

// The service's processing mode, its "-N" option.
enum class Mode { kNone = 0, kAnonymise = 1, kOptimise = 2, kKeep = 3, kOptimiseDeflate = 4 };

struct InstallChoices {
  bool fromFile = false;
  bool vp6 = false;
  bool cached = false;
  bool anonExport = false;
  bool strictAnon = false;
  bool strictPseud = false;
  bool highPriority = false;
  bool router = false;
  bool route = false;              // Router or QR: the external route option
  bool api = false;
  bool verbose = false;
  bool fourDView = false;          // ExpertSettingSet "4DVIEW"
  Processing processing = Processing::kNone;
  Mode mode = Mode::kNone;

  bool exportDirSet = false;
  std::string exportDir;
  // The export file-name suffix as exportSuffix.txt gets it (".*" without
  // one); suffixDelay when the suffix asked for DELAY.
  bool suffixSet = false;
  bool suffixDelay = false;
  std::string exportSuffix;
  // VP6: the ViewPoint installation directory, cut at DELAY and trimmed;
  // empty when the parameter was absent (each platform has its default).
  std::string vpInstallDir;
  bool vpDelay = false;

  std::string regionReceiver;      // -R, or empty
  std::string routeHost;           // the first 16 characters of routerIP
  int routePort = 0;               // 0: no route port
  int apiPort = 0;
  // APIallow.txt, when API_Allow was given: its entries separated by blanks
  // (empty: no other machine, the file goes).
  bool apiAllowSet = false;
  std::string apiAllow;
  int port = 104;                  // the DICOM receiver's port
  std::string domain;
  std::string versionStamp;        // UTC "%Y%m%d:%H"

  // The receiver writes into the queue (a processing mode) rather than into
  // the export directory.
  bool receiverToQueue() const { return cached && mode != Mode::kNone; }
};

// "" and the choices, or the reason the parameters cannot be installed (a
// port outside 1-65535, a value too long or not a number, an API_Allow
// entry that is no IPv4 address or network).
std::string deriveChoices(const InstallParams &params, int processorCount, time_t now, InstallChoices *choices);

// The "DELAY" cut of the suffix and the ViewPoint directory: the word,
// found without case, and all after it go, and so do blanks before it.
// Returns 1 when the word was there.
int cutAtDelay(std::string *text);

}  // namespace install
