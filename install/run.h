// The install run: from the installation folder (the current directory) to
// an installed site. go.cmd and go.sh are written into the folder, go.sh
// runs with its output appended to install.OUT in the data directory, and
// install.good says that it succeeded.
#pragma once

#include <ctime>
#include <string>

#include "install/steps.h"

namespace install {

// What the run takes from the system; tests set each.
struct RunSettings {
  std::string root;        // prefix of every installed place ("" for the system's own)
  int processorCount = 1;
  time_t now = 0;
  int clientNameWaitSeconds = 5;  // the client package's second look at hostName.txt
};

// 0 when installed; 1 after a message on standard error: parameters that
// cannot be installed or a package without a file the installation needs
// (nothing changed), or a failed go.sh (see install.OUT).
int runInstall(const RunSettings &settings);

}  // namespace install
