/*
 * Reads InstallParms.txt's key=value lines into InstallParams. loadInstallParams loads the map and
 * refuses any key or value holding a control character. It then fills the fields through Reader,
 * reading dependent keys only when their switch (Cached, exportDir, VP6, Router or QR, API) is
 * set, so the others keep their defaults. parseInstallParams runs a string through the same path
 * via fmemopen.
 */
#include "install/params.h"

#include "core/base/keyvalues.h"
#include "core/base/memory.h"

namespace install {

namespace {

class Reader {
 public:
  explicit Reader(const KeyValues<char> &map) : map_(map) {}

  const char *value(const char *key) const { return map_.get(key, nullptr); }
  // A key present with an empty value counts as unset. text, by contrast, returns that empty value
  // rather than the default.
  bool isSet(const char *key) const {
    const char *v = value(key);
    return v && *v;
  }
  // The value, or def when the key is absent.
  std::string text(const char *key, const std::string &def) const {
    const char *v = value(key);
    return v ? std::string(v) : def;
  }

 private:
  const KeyValues<char> &map_;
};

bool hasControlCharacter(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

std::string loadInstallParams(FILE *file, InstallParams *params) {
  Memory pool;
  KeyValues<char> map;
  const int status = map.load(file, &pool, '=');
  if (status != kReadLineEnd) return std::string(kParameterFile) + " cannot be read: it " + readLineProblem(status);
  // A value keeps its inner carriage returns and other control characters:
  // none may reach a file name, a command or a unit.
  int count = 0;
  char **keys = map.keys(&count, &pool, 1);
  for (int i = 0; i < count; ++i) {
    const char *v = map.get(keys[i], nullptr);
    if (hasControlCharacter(keys[i]) || (v && hasControlCharacter(v)))
      return std::string(kParameterFile) + ": the value of " + (hasControlCharacter(keys[i]) ? "a key" : keys[i]) +
             " holds a control character";
  }

  const Reader r(map);
  InstallParams &p = *params;
  // The reset comes only after every check, so a refused file leaves params as they were.
  p = InstallParams();
  p.fromFile = true;
  p.expertSettingSet = r.text("ExpertSettingSet", "");
  p.vp6 = r.isSet("VP6");
  p.cached = r.isSet("Cached");
  if (p.cached) {
    p.anonExport = r.isSet("AnonExport");
    p.strictAnon = r.isSet("StrictAnon");
    p.strictPseud = r.isSet("StrictPseud");
    p.processingSet = r.isSet("Processing");
    p.processing = r.text("Processing", "");
  }
  p.highPriority = r.isSet("HighPriority");
  p.router = r.isSet("Router");
  p.qr = r.isSet("QR");
  p.api = r.isSet("API");
  p.verbose = r.isSet("Verbose");
  p.target = r.text("Target", "");
  p.port = r.text("Port", "104");
  p.exportDirSet = r.isSet("exportDir");
  if (p.exportDirSet) {
    p.exportDir = r.text("exportDir", "");
    p.suffixSet = r.isSet("suffix");
    p.suffix = r.text("suffix", "");
  }
  if (p.vp6) {
    // A present but empty "VPInstallDir=" still counts as given, which deriveChoices then refuses
    // as empty.
    p.vpInstallDirGiven = r.value("VPInstallDir") != nullptr;
    p.vpInstallDir = r.text("VPInstallDir", "");
  }
  if (p.router || p.qr) {
    p.routerIp = r.text("routerIP", "127.0.0.1");
    p.routerPort = r.text("routerPort", "11112");
  }
  if (p.api) {
    p.apiPort = r.text("API_Port", "11112");
    p.apiAllowGiven = r.value("API_Allow") != nullptr;
    p.apiAllow = r.text("API_Allow", "");
  }
  return "";
}

std::string parseInstallParams(const std::string &text, InstallParams *params) {
  FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (!file) {
    // fmemopen refuses an empty buffer: no lines, every default.
    *params = InstallParams();
    params->fromFile = true;
    // An empty text gives every default, as a file without lines would. A non-empty one that
    // fmemopen cannot open is reported as "no memory".
    return text.empty() ? "" : "no memory";
  }
  std::string result = loadInstallParams(file, params);
  fclose(file);
  return result;
}

}  // namespace install
