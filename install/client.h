// The ViewPoint client package: a folder that installs this site's
// configuration on another PC as a ViewPoint client of this one.
#pragma once

#include <string>

#include "install/steps.h"

namespace install {

constexpr const char kClientScript[] = "VP6.sh";
// Commands of the deployment's authentication (they write auth.txt); the
// package's script runs them before the install's steps.
constexpr const char kAuthScript[] = "auth.sh";

// The script's text: the header that re-runs it as root when needed, the
// authentication commands without the lines that run the installer, and
// the install's steps, run from the script's own folder.
std::string clientScript(const std::string &authCommands, const std::string &goSh);

// Builds the package from the installation folder (the current directory)
// once go.sh has run. Its folder and script are readable by root only.
// Problems are appended to install.OUT; 1 when the package is complete.
int buildClientPackage(const InstallChoices &choices, const InstallLayout &layout, const std::string &goSh,
                       int nameWaitSeconds);

}  // namespace install
