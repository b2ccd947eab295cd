// The install parameters: InstallParms.txt in the installation folder,
// lines of key=value (keys exact, values right-trimmed). A key counts as
// set when it is present with a non-empty value, whatever the value says;
// a default applies only when its key is absent.
#pragma once

#include <cstdio>
#include <string>

namespace install {

constexpr const char kParameterFile[] = "InstallParms.txt";

struct InstallParams {
  bool fromFile = false;         // a parameter file was read
  std::string expertSettingSet;
  bool vp6 = false;
  bool cached = false;
  bool anonExport = false;       // read only with Cached
  bool strictAnon = false;
  bool strictPseud = false;
  bool processingSet = false;
  std::string processing;
  bool highPriority = false;
  bool router = false;
  bool qr = false;
  bool api = false;
  bool verbose = false;
  std::string target;
  std::string port = "104";
  bool exportDirSet = false;
  std::string exportDir;
  bool suffixSet = false;        // read only with exportDir
  std::string suffix;
  bool vpInstallDirGiven = false;  // read only with VP6; absent: the platform's default
  std::string vpInstallDir;
  std::string routerIp = "127.0.0.1";  // read only with Router or QR
  std::string routerPort = "11112";
  std::string apiPort = "11112";       // read only with API
  // Read only with API: the other machines that may use the API port
  // (APIallow.txt); absent, an earlier site's list stays as it is.
  bool apiAllowGiven = false;
  std::string apiAllow;
};

// Reads the parameters from an open parameter file. "" when they could be
// read, otherwise the reason (a line that is no text line, a value with a
// control character).
std::string loadInstallParams(FILE *file, InstallParams *params);

// The same from a text (tests and fuzzing).
std::string parseInstallParams(const std::string &text, InstallParams *params);

}  // namespace install
