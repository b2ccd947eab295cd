/*
 * Reads the EMR settings file into a local EmrSettings and copies it to the caller only when every
 * line has a known name and a value of the right form. apply stores each value and returns its
 * problem text. loadEmrSettings wipes every value buffer it read, even after a problem, so no
 * plain copy of the file's text stays behind. Messages give the path and the setting name, never a
 * value.
 */
#include "edgehub/emr/emrsettings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/platform_util.h>

#include "core/base/files.h"
#include "core/base/keyvalues.h"
#include "core/base/memory.h"
#include "core/base/text.h"
#include "platform/paths.h"

namespace {

constexpr const char *kWho = "loadEmrSettings";

// True only for a non-empty value of ASCII letters, digits and the extra characters: allOf("a.b",
// ".") holds, allOf("a b", ".") does not.
bool allOf(const std::string &value, const char *extra) {
  if (value.empty()) return false;
  for (char c : value)
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr(extra, c)) return false;
  return true;
}

// Rejects only control bytes; bytes of 0x80 and above pass, so UTF-8 text is kept.
bool printable(const std::string &value) {
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// A name or address that stays one word everywhere (a command line, an ssh
// option, a known-hosts line) and is never taken for an option.
bool plainWord(const std::string &value, const char *extra) { return allOf(value, extra) && value[0] != '-'; }

// Split at the first blank; a second blank lands in the key part and fails its base64 test.
bool hostKey(const std::string &value) {
  const size_t blank = value.find(' ');
  if (blank == std::string::npos) return false;
  return plainWord(value.substr(0, blank), "-@.") && allOf(value.substr(blank + 1), "+/=");
}

bool viewerBase(const std::string &value) {
  if (value.compare(0, 8, "https://") != 0 && value.compare(0, 7, "http://") != 0) return false;
  for (char c : value)
    if (isspace(static_cast<unsigned char>(c)) || !printable(std::string(1, c))) return false;
  return true;
}

// The problem of one value, or null; *known false for an unknown name.
const char *apply(const std::string &name, const std::string &value, EmrSettings *s, bool *known) {
  *known = true;
  if (name == "viewerBase") {
    s->viewerBase = value;
    return value.empty() || viewerBase(value) ? nullptr : "must be an http:// or https:// address without blanks";
  }
  if (name == "facility") {
    s->facility = value;
    return printable(value) ? nullptr : "holds a control character";
  }
  if (name == "orderingProvider") {
    s->orderingProvider = value;
    return printable(value) ? nullptr : "holds a control character";
  }
  if (name == "partnerUser") {
    s->partnerUser = value;
    return value.empty() || plainWord(value, "._-") ? nullptr : "must be letters, digits, '.', '_' and '-'";
  }
  if (name == "partnerHost") {
    s->partnerHost = value;
    return value.empty() || plainWord(value, ".-") ? nullptr : "must be a host name or IPv4 address";
  }
  if (name == "partnerPort") {
    char *end = nullptr;
    const long port = strtol(value.c_str(), &end, 10);
    // strtol must consume the whole value: "22" gives 22, while "22x", "0" and "65536" give the
    // problem. The value is stored either way, but any problem keeps the local settings from
    // reaching the caller.
    s->partnerPort = static_cast<int>(port);
    return !value.empty() && *end == 0 && port > 0 && port < 65536 ? nullptr : "must be a port number";
  }
  if (name == "partnerHostKey") {
    s->partnerHostKey = value;
    return value.empty() || hostKey(value) ? nullptr : "must be a key type, a blank and the base64 key";
  }
  if (name == "partnerPassword") {
    s->partnerPassword = value;
    return printable(value) ? nullptr : "is no protected text";
  }
  *known = false;
  return "unknown";
}

void wipe(std::string &text) {
  if (!text.empty()) mbedtls_platform_zeroize(&text[0], text.size());
}

}  // namespace

// Every EmrSettings zeroes its password when destroyed, the local one of loadEmrSettings included.
EmrSettings::~EmrSettings() { wipe(partnerPassword); }

int loadEmrSettings(const char *dataDir, EmrSettings *out) {
  const std::string path = platform::joinPath(dataDir, kEmrSettingsFile);
  bool missing = false;
  FILE *file = openOwnerOnlyFile(path.c_str(), kWho, "EMR settings unchanged", &missing);
  // A missing file counts as read and leaves *out as it was; any other failure to open gives 0.
  if (!file) return missing ? 1 : 0;
  Memory pool;
  KeyValues<char> values;
  const int status = values.load(file, &pool, '=');
  fclose(file);
  int ok = 1;
  // A read problem is reported, but the loop below still runs so every value read is wiped.
  if (status != kReadLineEnd) {
    fprintf(stderr, "%s: %s %s; EMR settings unchanged\n", kWho, path.c_str(), readLineProblem(status));
    ok = 0;
  }
  EmrSettings s;
  int count = 0;
  char **names = values.keys(&count, &pool, 1);
  for (int i = 0; i < count; ++i) {
    char *value = values.get(names[i], nullptr);
    const size_t valueSize = value ? strlen(value) : 0;
    const std::string name = trim(pool.strdup(names[i]));
    std::string text = value ? trim(value) : "";
    bool known = true;
    const char *problem = apply(name, text, &s, &known);
    wipe(text);
    if (value) mbedtls_platform_zeroize(value, valueSize);
    // Only the first problem is reported; later values are still wiped above.
    if (!ok) continue;
    if (!known) {
      fprintf(stderr, "%s: %s has a line whose name is no EMR setting; EMR settings unchanged\n", kWho, path.c_str());
      ok = 0;
    } else if (problem) {
      fprintf(stderr, "%s: %s: %s %s; EMR settings unchanged\n", kWho, path.c_str(), name.c_str(), problem);
      ok = 0;
    }
  }
  if (!ok) return 0;
  *out = s;
  return 1;
}
