// What the system says about itself: processors, network adapters,
// running programs and the operating system.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Processors online; at least 1.
int processorCount();

// The first IPv4 address of one adapter.
struct AdapterAddress {
  std::string adapter;   // "eth0", "wlan0", ...
  std::string address;   // dotted form
  bool ethernet;         // a wired Ethernet adapter
};

// For each adapter that is up and running and not a loopback adapter, its
// first IPv4 address, in the system's order. Empty when the system cannot
// be asked.
std::vector<AdapterAddress> adapterAddresses();

// The id of the running process (the lowest, when several) whose program
// file name equals name without regard to case; 0 when none runs.
long findProcess(const char *name);

struct OsInfo {
  std::string name;      // "Debian GNU/Linux" (os-release NAME), else the kernel's name
  std::string version;   // "12" (os-release VERSION_ID); empty when not given
  std::string kernel;    // the kernel's release, "6.1.0-18-amd64"
  std::string machine;   // "x86_64"
};

OsInfo osInfo();

// The kernel's protections of links in folders that other accounts may
// write: with fs.protected_hardlinks an account cannot give a file it may
// not read and write a second name, with fs.protected_symlinks a link in a
// sticky folder is followed only for its owner. Each by its name and the
// file that holds it below /proc/sys.
struct KernelSetting {
  const char *name;
  const char *path;  // below /proc/sys
};
constexpr KernelSetting kLinkProtections[] = {{"fs.protected_hardlinks", "fs/protected_hardlinks"},
                                              {"fs.protected_symlinks", "fs/protected_symlinks"}};
constexpr const char kKernelSettingsDir[] = "/proc/sys";

// The names of the link protections that are not on (a value other than
// 1, or none to read).
std::vector<std::string> linkProtectionsOff();

// NAME and VERSION_ID of an os-release text (KEY=value lines, values
// optionally quoted) into info; other keys are ignored.
void parseOsRelease(const char *text, OsInfo *info);

}  // namespace platform
