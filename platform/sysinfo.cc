/*
 * Reads facts about the host from the kernel and /proc and /sys: the online processor count, the
 * IPv4 address of each running non-loopback adapter with whether it is wired Ethernet, the lowest
 * process id running a given program, which kernel link protections are not on, and the system's
 * name, kernel, machine and release. osInfo fills its fields from uname first, then lets the
 * os-release text, parsed by parseOsRelease, replace the name and add the version.
 */
#include "platform/sysinfo.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

int processorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; any count below 1 becomes 1, so callers can divide by it.
  return n < 1 ? 1 : static_cast<int>(n);
}

// A missing or empty file yields an empty string, which matches no expected value.
static std::string readFirstLine(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Wired Ethernet: hardware type 1 and no wireless extensions.
static bool isEthernet(const char *adapter) {
  std::string base = std::string("/sys/class/net/") + adapter;
  struct stat st;
  return readFirstLine(base + "/type") == "1" && stat((base + "/wireless").c_str(), &st) != 0 &&
         stat((base + "/phy80211").c_str(), &st) != 0;
}

std::vector<AdapterAddress> adapterAddresses() {
  std::vector<AdapterAddress> out;
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (struct ifaddrs *a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = a->ifa_flags;
    // Only adapters that are up and running and not loopback count.
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    bool seen = false;
    // getifaddrs lists one entry per address, so an adapter with several IPv4 addresses keeps only
    // its first.
    for (const auto &o : out) seen = seen || o.adapter == a->ifa_name;
    if (seen) continue;
    char text[INET_ADDRSTRLEN];
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    out.push_back({a->ifa_name, text, isEthernet(a->ifa_name)});
  }
  freeifaddrs(list);
  return out;
}

// The program file's name of a process: its executable's name, or, when
// that cannot be read (another user's process), the name the kernel keeps
// (at most 15 characters).
static std::string programName(const char *pid) {
  std::string base = std::string("/proc/") + pid;
  char target[4096];
  // One byte is held back because readlink does not terminate; the next lines add the terminator.
  ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    std::string path(target);
    // A program replaced while it runs (a self-update) keeps running.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.erase(path.size() - deleted.size());
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return readFirstLine(base + "/comm");
}

long findProcess(const char *name) {
  if (!name || !*name) return 0;
  DIR *d = opendir("/proc");
  if (!d) return 0;
  long found = 0;
  while (struct dirent *e = readdir(d)) {
    char *end;
    // Entries such as "self" leave *end on a letter and are skipped.
    long pid = strtol(e->d_name, &end, 10);
    // Once a match is found, higher ids are skipped, so the lowest matching id wins whatever the
    // readdir order: matches at 900 and 120 give 120; no match gives 0.
    if (*end || pid <= 0 || (found && pid >= found)) continue;
    std::string program = programName(e->d_name);
    bool match = strcasecmp(program.c_str(), name) == 0;
    // The kernel's name is cut: compare what it kept.
    if (!match && program.size() == 15 && strlen(name) > 15) match = strncasecmp(program.c_str(), name, 15) == 0;
    if (match) found = pid;
  }
  closedir(d);
  return found;
}

static std::string unquote(std::string v) {
  // A value counts as quoted only when it begins and ends with the same quote character.
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      // Inside double quotes a backslash keeps the next character, unless that is the closing
      // quote: "a\"b" becomes a"b.
      if (v[0] == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

void parseOsRelease(const char *text, OsInfo *info) {
  std::istringstream in(text ? text : "");
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // Lines without '=' and comment lines are skipped; a later NAME or VERSION_ID replaces an
    // earlier one.
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    if (key == "NAME") info->name = unquote(value);
    if (key == "VERSION_ID") info->version = unquote(value);
  }
}

std::vector<std::string> linkProtectionsOff() {
  std::vector<std::string> off;
  for (const KernelSetting &setting : kLinkProtections) {
    std::ifstream in(std::string(kKernelSettingsDir) + "/" + setting.path);
    std::string value;
    // An unreadable setting, or any value but exactly "1", counts as off.
    if (!(in >> value) || value != "1") off.push_back(setting.name);
  }
  return off;
}

OsInfo osInfo() {
  OsInfo info;
  struct utsname u;
  if (uname(&u) == 0) {
    info.name = u.sysname;
    info.kernel = u.release;
    info.machine = u.machine;
  }
  for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    // Only the first file that opens is read: /usr/lib/os-release is read only when
    // /etc/os-release cannot be opened.
    if (!in) continue;
    std::ostringstream s;
    s << in.rdbuf();
    parseOsRelease(s.str().c_str(), &info);
    break;
  }
  return info;
}

}  // namespace platform
