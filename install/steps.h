// The install's steps: one list, decided from the choices, and two
// renderers. go.cmd is the record of what was decided, in the form of the
// system's home platform (never run); go.sh does the same steps in POSIX
// sh and is what runs.
#pragma once

#include <string>
#include <vector>

#include "install/choices.h"

namespace install {

enum class StepKind {
  kBegin,
  kMakeInstallDir,    // place: 0 the process directory, 1 the data directory
  kDeleteData,        // name: a file of the data directory; wide: two blanks in the record
  kDeleteDataWhen,    // when: a file of the data directory that must exist; name: the file to delete
  kMakeDir,           // place: a Place
  kSetFlag,           // name: a flag file of the data directory ("yes")
  kWriteValue,        // name: a settings file of the data directory; value
  kStopService,       // name: the service
  kDeleteService,
  kDropRollback,      // name: an installed program
  kKeepRollback,
  kCopyProgram,       // name: the program in the package; value: its installed name; place: a CopyForm
  kPlacePrograms,     // the copies go into place (go.sh only)
  kCopyToData,        // name: a file of the package, copied when it is there
  kCopyAddon,         // name: the add-on file in the package; value: its name in the exchange directory
  kCreateService,     // name: the service
  kCloseData,         // the data directory and all below it root's alone (go.sh only)
  kLinkProtections,   // the kernel's link protections on, now and at every boot (go.sh only)
  kServiceFailure,    // the restart after a failure (go.sh: part of the unit)
  kServiceDescription,// (go.sh: part of the unit)
  kStartService,
  kClearError,        // (go.cmd only)
  kQueryService,
  kListDir,           // place: as kMakeInstallDir
  kOpenPort,          // port (go.sh: by kFirewall)
  kFirewall,          // the ports' rules, at boot and with nftables.service too (go.sh only)
  kEnd,
};

// Directories of the choices, as each platform spells them.
enum Place { kExportPlace, kVp6Place, kAddonPlace, kExchangePlace };

// How the record writes a program copy.
enum CopyForm { kCopyToProcessDir, kCopyToProcessDirWide, kCopyAs, kCopyDictionary };

struct Step {
  StepKind kind = StepKind::kBegin;
  std::string name;
  std::string value;
  std::string when;
  int place = 0;
  int port = 0;
  bool wide = false;
  bool required = true;   // kCopyProgram: the chosen mode needs it
};

// The services.
constexpr const char kEdgehubService[] = "Zorvik_edgehub";
constexpr const char kReceiverService[] = "Zorvik_storescp";
// The firewall rules of the opened ports (the unit, and the drop-in
// nftables.service.d/<unit>.conf), and the script in the process directory
// that (re)makes them.
constexpr const char kFirewallService[] = "Zorvik_firewall";
constexpr const char kFirewallScript[] = "firewall.sh";
// Restart 20 ms after a failure.
constexpr unsigned kRestartDelayMs = 20;
// The file of the system's sysctl.d that turns the kernel's link
// protections on at boot, where the install found them off. Late in the
// order, so that no earlier file turns them off again.
constexpr const char kLinkProtectionsFile[] = "99-zorvik-links.conf";

// Files of the package that the chosen mode needs: an install without one
// of them refuses before it changes anything.
std::vector<std::string> requiredPackageFiles(const InstallChoices &choices);
// The add-on files of the ViewPoint integration: package name, exchange name.
const std::vector<std::pair<std::string, std::string>> &addonFiles();

std::vector<Step> installSteps(const InstallChoices &choices);

// go.cmd: the home platform's setup script, lines ended by CR LF.
std::string renderCmd(const std::vector<Step> &steps, const InstallChoices &choices);

// Where go.sh installs: the process and data directories and the units'
// directory (all below one root prefix in tests).
struct InstallLayout {
  std::string processDir;
  std::string dataDir;
  std::string unitDir;
  std::string sysctlDir;          // /etc/sysctl.d
  std::string kernelSettingsDir;  // /proc/sys
  static InstallLayout under(const std::string &root);
};

// The edgehub and receiver command lines of the units, and the
// ViewPoint directories on Linux.
std::vector<std::string> edgehubCommand(const InstallChoices &choices, const InstallLayout &layout);
std::vector<std::string> receiverCommand(const InstallChoices &choices, const InstallLayout &layout);
std::string addonDirectory(const InstallChoices &choices);
constexpr const char kDefaultVpInstallDir[] = "/opt/VPProducts/Viewpoint";

// go.sh; empty when a value cannot go into a unit.
std::string renderSh(const std::vector<Step> &steps, const InstallChoices &choices, const InstallLayout &layout);

}  // namespace install
