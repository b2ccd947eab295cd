#include "platform/services.h"

#include <cstring>

namespace platform {

std::string unitFileName(const std::string &serviceName) { return serviceName + ".service"; }

bool unitValueAllowed(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

static bool plainWordCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("_./:,+=@-", c);
}

std::string unitExecWord(const std::string &word) {
  bool plain = !word.empty();
  for (unsigned char c : word) plain = plain && plainWordCharacter(c);
  if (plain) return word;
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%' || c == '$') quoted += c;
    quoted += c;
  }
  return quoted + "\"";
}

std::string unitExecLine(const std::vector<std::string> &words) {
  std::string line;
  for (const std::string &w : words) line += (line.empty() ? "" : " ") + unitExecWord(w);
  return line;
}

// Plain settings (Description=) expand specifiers only.
static std::string withoutSpecifiers(const std::string &text) {
  std::string out;
  for (char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

std::string unitText(const ServiceUnit &unit) {
  if (unit.command.empty() || unit.command[0].empty() || unit.command[0][0] != '/') return "";
  if (!unitValueAllowed(unit.name) || !unitValueAllowed(unit.description)) return "";
  for (const std::string &w : unit.command)
    if (!unitValueAllowed(w)) return "";
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + withoutSpecifiers(unit.description) + "\n";
  t += "Wants=network-online.target\n";
  t += "After=network-online.target\n";
  // Restarted after every failure, as often as it fails: systemd would
  // give up after five starts within ten seconds.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  t += std::string("Type=") + (unit.notifies ? "notify" : "simple") + "\n";
  t += "ExecStart=" + unitExecLine(unit.command) + "\n";
  // What the services write holds patient data: root's alone.
  t += "UMask=0077\n";
  if (unit.tasksMax) t += "TasksMax=" + std::to_string(unit.tasksMax) + "\n";
  if (unit.memoryMax)
    t += "MemoryMax=" +
         (unit.memoryMax % (1u << 20) ? std::to_string(unit.memoryMax) : std::to_string(unit.memoryMax >> 20) + "M") +
         "\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=" + std::to_string(unit.restartDelayMs) + "ms\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::vector<std::string> systemctlCommand(const std::string &verb, const std::string &serviceName) {
  std::vector<std::string> argv = {"systemctl", verb};
  if (verb == "status") argv.push_back("--no-pager");
  if (!serviceName.empty()) argv.push_back(unitFileName(serviceName));
  return argv;
}

std::vector<FirewallChain> firewallChains() {
  return {{"inet", "filter", "input"}, {"ip", "filter", "INPUT"}, {"ip", "filter", "input"}};
}

std::string firewallScript(const std::vector<int> &ports) {
  std::string list, chains;
  for (int port : ports) list += (list.empty() ? "" : " ") + std::to_string(port);
  for (const FirewallChain &c : firewallChains())
    chains += std::string(" '") + c.family + " " + c.table + " " + c.chain + "'";
  return "#!/bin/sh\n"
         "# The gateway's TCP ports in the system's nftables filter input chain (written by\n"
         "# install; run by it, at boot and whenever nftables.service loads the ruleset).\n"
         "set -e\n"
         "ports='" + list + "'\n"
         "opened=\n"
         "for chain in" + chains + "; do\n"
         "  nft list chain $chain >/dev/null 2>&1 || continue\n"
         "  # The rules of an earlier run, found by their comment.\n"
         "  for handle in $(nft -a list chain $chain |\n"
         "                  sed -n 's/.* comment \"open port [0-9]*\" # handle \\([0-9]*\\)$/\\1/p'); do\n"
         "    nft delete rule $chain handle \"$handle\"\n"
         "  done\n"
         "  [ -z \"$opened\" ] || continue\n"
         "  for port in $ports; do\n"
         "    nft insert rule $chain tcp dport \"$port\" accept comment \"\\\"open port $port\\\"\"\n"
         "  done\n"
         "  opened=1\n"
         "done\n"
         "[ -n \"$opened\" ] || for port in $ports; do\n"
         "  echo \"TCP port $port: no nftables filter input chain, so no firewall rule is needed\"\n"
         "done\n";
}

std::string firewallUnitText(const std::string &description, const std::vector<std::string> &command) {
  const std::string exec = unitExecLine(command);
  // Only ordered after nftables.service, so that at boot its load of the
  // ruleset comes first. Its starts, restarts and reloads put the rules
  // back through the drop-in alone, once each: wanted by it, a part of it
  // or reloaded with it, this unit would run the script a second time.
  // (The unit could not do it alone: a start of it while active, the rule
  // after a boot without nftables.service, runs nothing.)
  return "[Unit]\n"
         "Description=" + withoutSpecifiers(description) + "\n"
         "After=nftables.service\n"
         "\n[Service]\n"
         "Type=oneshot\n"
         "RemainAfterExit=yes\n"
         "ExecStart=" + exec + "\n"
         "ExecReload=" + exec + "\n"
         "\n[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string firewallDropInText(const std::vector<std::string> &command) {
  // "-": the system's ruleset is loaded by then, and a failure of ours
  // must not mark the system's firewall failed (nor skip commands after
  // it). At boot nftables.service is not ordered after the local file
  // systems, so the script may not be there yet; the unit puts the rules
  // in later and reports its own failure.
  const std::string exec = "-" + unitExecLine(command);
  return "# Written by the gateway's install: its firewall rules again whenever\n"
         "# nftables.service has loaded the system's ruleset.\n"
         "[Service]\n"
         "ExecStartPost=" + exec + "\n"
         "ExecReload=" + exec + "\n";
}

}  // namespace platform
