/*
 * Turns the install parameters, the processor count and a clock reading into one InstallChoices,
 * or into a message for the first parameter that cannot be installed. deriveChoices checks lengths
 * and the receiver port first. It then copies the switches, picks processing and mode, cuts the
 * suffix and ViewPoint directory at DELAY through cutAtDelay, reads the route and API ports and
 * the allow-list, and stamps the version. Each helper returns "" when the text is fine, so a chain
 * of assignments stops at the first message. The caller's choices are written only at the end, so
 * a refused set leaves them untouched.
 */
#include "install/choices.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "core/base/text.h"
#include "core/link/allowlist.h"
#include "install/settings.h"

namespace install {

int cutAtDelay(std::string *text) {
  // The match is a pointer into text's own buffer, so its distance from the start is the new
  // length. For example, "dcm DELAY 5" is cut to "dcm ", then the blank is popped, giving "dcm"
  // and 1.
  const char *at = findNoCase(text->c_str(), "DELAY");
  if (!at) return 0;
  text->resize(static_cast<size_t>(at - text->c_str()));
  while (!text->empty() && isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  return 1;
}

// A decimal number of at most maxDigits digits; an empty text is 0.
static bool decimal(const std::string &text, size_t maxDigits, long *value) {
  // Fifteen digits stay below 10^15, so value*10 never overflows a long. An empty text passes as
  // 0, which portOf refuses when low is 1 but accepts for routerPort, where low is 0.
  if (text.size() > maxDigits) return false;
  *value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + (c - '0');
  }
  return true;
}

static std::string portOf(const char *key, const std::string &text, long low, int *port) {
  long value = 0;
  // For example, "70000" exceeds 65535, and "" with low 1 gives 0 below 1: both yield this message
  // and leave port unchanged.
  if (!decimal(text, 15, &value) || value < low || value > 65535)
    return std::string(key) + " \"" + text + "\" is no TCP port (" + std::to_string(low) + " to 65535)";
  *port = static_cast<int>(value);
  return "";
}

static std::string tooLong(const char *key, const std::string &text, size_t max) {
  return text.size() > max ? std::string(key) + " is longer than " + std::to_string(max) + " characters" : "";
}

// The API port's allow-list as the port reads it (core/link/allowlist.h),
// every entry an IPv4 address or network; written one line, blank-separated.
static std::string allowList(const std::string &text, std::string *list) {
  list->clear();
  // The first entry that is no IPv4 address or network ends the loop with its message; a list half
  // built by then is dropped along with c.
  for (const std::string &entry : allowListEntries(text)) {
    uint32_t network, mask;
    if (!readIpv4Network(entry, &network, &mask))
      return "API_Allow \"" + entry + "\" is no IPv4 address or network (such as 192.0.2.7 or 192.0.2.0/24)";
    *list += (list->empty() ? "" : " ") + entry;
  }
  return "";
}

std::string deriveChoices(const InstallParams &p, int processorCount, time_t now, InstallChoices *out) {
  InstallChoices c;
  std::string problem;
  // The first limit exceeded is the one reported; the Port check follows only when all three
  // lengths pass.
  if (!(problem = tooLong("exportDir", p.exportDir, 255)).empty() ||
      !(problem = tooLong("suffix", p.suffix, 127)).empty() ||
      !(problem = tooLong("VPInstallDir", p.vpInstallDir, 217)).empty())
    return problem;
  if (!(problem = portOf("Port", p.port, 1, &c.port)).empty()) return problem;

  c.fromFile = p.fromFile;
  c.vp6 = p.vp6;
  c.cached = p.cached;
  c.anonExport = p.anonExport;
  c.strictAnon = p.strictAnon;
  c.strictPseud = p.strictPseud;
  c.highPriority = p.highPriority;
  c.router = p.router;
  c.route = p.router || p.qr;
  c.api = p.api;
  c.verbose = p.verbose;
  c.fourDView = p.expertSettingSet == "4DVIEW";

  // Processing counts only with Cached. "1" and "3" select the optimising modes, any other set
  // value gives kKeep, and an unset one leaves kNone.
  if (p.cached && p.processingSet)
    c.processing = strcasecmp(p.processing.c_str(), "1") == 0   ? Processing::kOptimise
                   : strcasecmp(p.processing.c_str(), "3") == 0 ? Processing::kOptimiseDeflate
                                                                : Processing::kKeep;
  // One processor is too few for processing without anonymisation.
  Processing chosen = c.processing;
  // Only the local copy is lowered, so c.processing still records what was asked. For example,
  // Processing "1" on one processor without AnonExport gives processing kOptimise but mode kNone.
  // AnonExport picks kAnonymise whatever the processing.
  if (!c.anonExport && chosen != Processing::kNone && processorCount <= 1) chosen = Processing::kNone;
  c.mode = c.anonExport                                  ? Mode::kAnonymise
           : chosen == Processing::kOptimise             ? Mode::kOptimise
           : chosen == Processing::kKeep                 ? Mode::kKeep
           : chosen == Processing::kOptimiseDeflate      ? Mode::kOptimiseDeflate
                                                         : Mode::kNone;

  c.exportDirSet = p.exportDirSet;
  c.exportDir = p.exportDir;
  c.suffixSet = p.suffixSet;
  if (p.suffixSet) {
    std::string suffix = p.suffix;
    c.suffixDelay = cutAtDelay(&suffix);
    // For example, "dcm" becomes ".dcm", and ".dcm DELAY" becomes ".dcm" with suffixDelay 1. A
    // suffix that is only "DELAY" is cut to empty, whose [0] is the terminating '\0', so it
    // becomes ".".
    c.exportSuffix = suffix[0] == '.' ? suffix : "." + suffix;
  } else {
    c.exportSuffix = ".*";
  }
  if (p.vp6) {
    // An absent VPInstallDir leaves the directory empty and is accepted. One given as empty, or
    // left empty by the DELAY cut, is refused.
    if (p.vpInstallDirGiven && p.vpInstallDir.empty()) return "VPInstallDir is empty";
    c.vpInstallDir = p.vpInstallDir;
    c.vpDelay = cutAtDelay(&c.vpInstallDir);
    if (p.vpInstallDirGiven && c.vpInstallDir.empty()) return "VPInstallDir is empty before DELAY";
  }

  // Any other Target, "aud" excepted, leaves regionReceiver empty.
  if (strcasecmp(p.target.c_str(), "staging") == 0)
    c.regionReceiver = kStagingReceiver;
  else if (strcasecmp(p.target.c_str(), "aud") == 0)
    c.regionReceiver = kSecondRegionReceiver;
  if (c.route) {
    // The host is truncated to 16 characters without any check. The route port may be 0, and an
    // empty routerPort reads as 0.
    c.routeHost = p.routerIp.substr(0, 16);
    if (!(problem = portOf("routerPort", p.routerPort, 0, &c.routePort)).empty()) return problem;
  }
  if (c.api && !(problem = portOf("API_Port", p.apiPort, 1, &c.apiPort)).empty()) return problem;
  if (c.api && p.apiAllowGiven && !(problem = allowList(p.apiAllow, &c.apiAllow)).empty()) return problem;
  // The allow-list counts as set only with API. An empty API_Allow passes allowList with an empty
  // list.
  c.apiAllowSet = c.api && p.apiAllowGiven;

  // Without a parameter file the default domain is used. With one, Target "staging" picks the
  // staging domain and anything else, "aud" included, picks production.
  c.domain = !p.fromFile                                        ? kDefaultDomain
             : strcasecmp(p.target.c_str(), "staging") == 0     ? kStagingDomain
                                                                : kProductionDomain;
  struct tm utc;
  char stamp[32];
  gmtime_r(&now, &utc);
  // The "%Y%m%d:%H" text is 11 characters in UTC, well within the 32-byte buffer.
  strftime(stamp, sizeof stamp, "%Y%m%d:%H", &utc);
  c.versionStamp = stamp;
  *out = c;
  return "";
}

}  // namespace install
