// Services and firewall rules on Linux: systemd units and systemctl for the
// services, nftables for the firewall. Only texts and argument vectors are
// made here; the installer's script runs them.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Where the installed services' units live.
constexpr const char kUnitDirectory[] = "/etc/systemd/system";

// One service as systemd runs it.
struct ServiceUnit {
  std::string name;                   // "Zorvik_edgehub"; the unit is <name>.service
  std::string description;            // plain text
  std::vector<std::string> command;   // the program's absolute path, then its arguments
  bool notifies = false;              // the program reports readiness (Type=notify)
  unsigned restartDelayMs = 0;        // restart this long after a failure
  unsigned tasksMax = 0;              // its processes and threads at most (0: systemd's default)
  unsigned long long memoryMax = 0;   // its memory at most, in bytes (0: no bound)
};

std::string unitFileName(const std::string &serviceName);

// 1 when the text may stand in a unit: no control characters (a line break
// would begin a new setting).
bool unitValueAllowed(const std::string &text);

// One word of a command line in systemd's quoting: the word in double
// quotes when it holds anything but letters, digits and "_./:,+=@-", with
// '\\' and '"' escaped by a backslash, '%' doubled (specifiers) and '$'
// doubled (environment variables), so that the program gets the word as it
// is. The words joined by blanks.
std::string unitExecWord(const std::string &word);
std::string unitExecLine(const std::vector<std::string> &words);

// The unit file: the description, a network dependency
// (network-online.target), the command, files and directories created
// for the owner only (UMask=0077), the bounds on tasks and memory that are
// given, restart on every failure after the delay, without a start limit,
// and start at boot (multi-user.target). Empty when a value is not
// allowed in a unit or the program's path is not absolute.
std::string unitText(const ServiceUnit &unit);

// "systemctl <verb> [<name>.service]" (verb: daemon-reload, enable, start,
// stop, disable, status).
std::vector<std::string> systemctlCommand(const std::string &verb, const std::string &serviceName);

// An nftables chain that filters incoming packets: the usual one of an
// nftables set-up, then those of the iptables front end.
struct FirewallChain {
  const char *family;
  const char *table;
  const char *chain;
};
std::vector<FirewallChain> firewallChains();

// The script (POSIX sh) that gives the installer's TCP ports their accept
// rules: one per port, put first in the first of firewallChains() that
// exists, so that no drop rule before it wins, with the comment "open port
// <port>". The rules that an earlier run left in any of those chains go
// first, so a run replaces them all. Without any such chain nothing filters
// and it says so for each port. The rules stand in the system's own chain,
// not in a table of ours: nftables takes a packet only when every base
// chain of its hook accepts it, so an accept elsewhere would not get past
// that chain's drop.
std::string firewallScript(const std::vector<int> &ports);

// The unit that runs command (the script above) at boot, after
// nftables.service when that runs, and on a reload of the unit itself.
// Enabled, it is wanted by multi-user.target. Whenever nftables.service
// loads the ruleset anew (start, restart, reload) the drop-in below puts the
// rules back, not this unit.
std::string firewallUnitText(const std::string &description, const std::vector<std::string> &command);

// The drop-in for nftables.service, in the directory of that name below
// the units' directory: command runs after the service's own start command
// (ExecStartPost=) and after its own reload command (a drop-in's ExecReload=
// lines follow the unit's). A failure of command leaves the service's start
// or reload as it was.
constexpr const char kNftablesDropInDirectory[] = "nftables.service.d";
std::string firewallDropInText(const std::vector<std::string> &command);

}  // namespace platform
