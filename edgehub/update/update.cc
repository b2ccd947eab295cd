#include "edgehub/update/update.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/dicom/attrprobe.h"
#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/keyvalues.h"
#include "core/base/memory.h"
#include "core/crypto/signature.h"
#include "core/base/text.h"
#include "edgehub/service/servicegate.h"
#include "edgehub/service/versions.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"

using platform::joinPath;

namespace {

constexpr char kUrlPath[] = "/calvix_skyvar/pieces/";
constexpr char kStatementSuffix[] = ".statement";
constexpr char kSignatureSuffix[] = ".sig";
constexpr char kBackupSuffix[] = ".SV";
constexpr char kDownloadTool[] = "download";
constexpr char kDictionaryItem[] = "dicom.dic";
constexpr char kReceiverItem[] = "storescp";
constexpr char kServiceItem[] = "edgehub";
constexpr char kNewSuffix[] = ".NEW";
constexpr char kProcessingCabinet[] = "CachedPieces.cab";
constexpr char kEmrCabinet[] = "EmrPieces.cab";
// Working directories of a pass; a killed pass leaves them for the next.
constexpr char kCabinetStagingPrefix[] = ".cabinet.";
constexpr char kDictionaryCheckPrefix[] = ".dictcheck.";

// Bounds of the outside programs. A download that takes longer than this
// is cut off (the next pass tries again).
constexpr unsigned kDownloadSeconds = 900;
constexpr unsigned kExpandSeconds = 300;
constexpr unsigned long long kMiB = 1024ull * 1024ull;
constexpr unsigned long long kDictionaryMax = 32 * kMiB;
constexpr unsigned long long kProgramMax = 256 * kMiB;
constexpr unsigned long long kCabinetFileMax = 512 * kMiB;

constexpr size_t kPlainNameMax = 128;
constexpr size_t kServerMax = 253 + 6;

// One pass at a time: a pass that outlasts the next 19 answers is not
// joined by another working on the same files.
std::mutex passLock;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// host[:port]: a host name or IPv4 address and an optional port 1..65535.
// Nothing of the setting may change what the URL's path or authority is.
bool isServerAddress(const char *text) {
  const size_t n = strlen(text);
  if (n == 0 || n > kServerMax) return false;
  const char *colon = strchr(text, ':');
  const size_t hostLength = colon ? static_cast<size_t>(colon - text) : n;
  if (hostLength == 0 || !isAlnum(text[0])) return false;
  for (size_t i = 0; i < hostLength; ++i)
    if (!isAlnum(text[i]) && text[i] != '.' && text[i] != '-') return false;
  if (!colon) return true;
  const char *port = colon + 1;
  const size_t digits = strlen(port);
  if (digits == 0 || digits > 5) return false;
  for (size_t i = 0; i < digits; ++i)
    if (!isDigit(port[i])) return false;
  const long value = strtol(port, nullptr, 10);
  return value >= 1 && value <= 65535;
}

bool isPlainFile(const std::string &path, struct stat *st = nullptr) {
  struct stat own;
  if (!st) st = &own;
  return lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// Whether this process runs the program file at path (a file renamed over
// it since the start is another one).
bool runsProgram(const std::string &path) {
  struct stat running, file;
  return stat("/proc/self/exe", &running) == 0 && stat(path.c_str(), &file) == 0 && running.st_dev == file.st_dev &&
         running.st_ino == file.st_ino;
}

// Entries of dir whose names begin with prefix, whatever they are.
void removeEntriesStartingWith(const std::string &dir, const std::string &prefix) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> doomed;
  while (struct dirent *e = readdir(d))
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) doomed.push_back(joinPath(dir.c_str(), e->d_name));
  closedir(d);
  for (const std::string &path : doomed) platform::removeTree(path.c_str());
}

// A fresh private directory in dir; "" when none could be made.
std::string makeWorkDir(const std::string &dir, const char *prefix) {
  std::string path = joinPath(dir.c_str(), (std::string(prefix) + "XXXXXX").c_str());
  return mkdtemp(&path[0]) ? path : "";
}

// 1 when the file holds anything but white space.
bool holdsText(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  bool found = false;
  int c;
  while (!found && (c = getc(f)) != EOF) found = !isspace(c);
  fclose(f);
  return found;
}

// ---- the probe file of the dictionary check ----

// The elements of the probe file: every keyword that an attribute probe
// asks for, each with a value of its own, so that a keyword found with its
// value was found at its tag. The creator element has no keyword: it
// reserves the family's private block for the keyword after it.
struct ProbeElement {
  const char *keyword;
  uint16_t group, element;
  const char *vr;
  const char *value;
};

const ProbeElement kProbeElements[] = {
    {"SOPClassUID", 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7"},
    {"SOPInstanceUID", 0x0008, 0x0018, "UI", "1.2.3.4.10"},
    {"Modality", 0x0008, 0x0060, "CS", "OT"},
    {"Manufacturer", 0x0008, 0x0070, "LO", "ProbeMaker"},
    {"ManufacturerModelName", 0x0008, 0x1090, "LO", "ProbeModel"},
    {"PatientName", 0x0010, 0x0010, "PN", "PROBE^PERSON"},
    {"PatientID", 0x0010, 0x0020, "LO", "PROBE-ID"},
    {"StudyInstanceUID", 0x0020, 0x000D, "UI", "1.2.3.4.20"},
    {"InstanceNumber", 0x0020, 0x0013, "IS", "17"},
    {"NumberOfFrames", 0x0028, 0x0008, "IS", "23"},
    {nullptr, 0x0035, 0x0010, "LO", "CALVIX_PRIVATE"},
    {"ZorvikConsumerFormat", 0x0035, 0x1010, "LO", "ProbeFormat1"},
    {"MIMETypeOfEncapsulatedDocument", 0x0042, 0x0012, "LO", "text/probe"},
};

void put16(std::string &out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string &out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// One element in explicit VR little endian, its value padded to even length.
void putElement(std::string &out, unsigned group, unsigned element, const char *vr, std::string value) {
  if (value.size() % 2) value += strcmp(vr, "UI") == 0 || strcmp(vr, "OB") == 0 ? '\0' : ' ';
  put16(out, group);
  put16(out, element);
  out += vr;
  if (strcmp(vr, "OB") == 0) {
    put16(out, 0);
    put32(out, static_cast<uint32_t>(value.size()));
  } else {
    put16(out, static_cast<unsigned>(value.size()));
  }
  out += value;
}

// A DICOM file (explicit VR little endian) that holds the probe elements.
std::string probeFileBytes() {
  std::string meta;
  putElement(meta, 0x0002, 0x0001, "OB", std::string("\0\1", 2));
  putElement(meta, 0x0002, 0x0002, "UI", kProbeElements[0].value);
  putElement(meta, 0x0002, 0x0003, "UI", kProbeElements[1].value);
  putElement(meta, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  std::string out(128, '\0');
  out += "DICM";
  putElement(out, 0x0002, 0x0000, "UL", "");
  out.resize(out.size() - 2);
  put16(out, 4);
  put32(out, static_cast<uint32_t>(meta.size()));
  out += meta;
  for (const ProbeElement &e : kProbeElements) putElement(out, e.group, e.element, e.vr, e.value);
  return out;
}

}  // namespace

const char *const *dictionaryCheckKeywords() {
  static std::vector<const char *> keywords = [] {
    std::vector<const char *> k;
    for (const ProbeElement &e : kProbeElements)
      if (e.keyword) k.push_back(e.keyword);
    k.push_back("");
    return k;
  }();
  return keywords.data();
}

namespace {

// ---- one pass ----

class Pass {
 public:
  Pass(const EdgeConfig &config, const EdgeState &state)
      : config_(config), state_(state), dataDir_(config.dataDir), toolDir_(selfUpdateToolDir(config)) {}

  int run(const ItemVersions &offered, const ItemVersions &stored) {
    const bool dictionary = isNewerVersion(offered.dictionary, stored.dictionary);
    const bool receiver = isNewerVersion(offered.storescp, stored.storescp);
    const bool service = isNewerVersion(offered.edgehub, stored.edgehub);
    if (!dictionary && !receiver && !service) return kSelfUpdateDone;
    if (selfUpdateUrl(dataDir_.c_str(), "").empty()) {
      fprintf(stderr, "Self-update: %s/%s names no host[:port]; nothing is fetched\n", dataDir_.c_str(),
              datadir::kDownloadServer);
      return kSelfUpdateStopped;
    }
    removeEntriesStartingWith(dataDir_, kDictionaryCheckPrefix);
    if (!isEmpty(config_.processDir)) removeEntriesStartingWith(config_.processDir, kCabinetStagingPrefix);

    if (dictionary && !updateDictionary(offered.dictionary)) return kSelfUpdateStopped;
    if (!receiver && !service) return kSelfUpdateDone;
    if (toolDir_.empty()) {
      fputs("Self-update: the program's directory is unknown; no program is updated\n", stderr);
      return kSelfUpdateDone;
    }
    if (!loadKey()) return kSelfUpdateDone;
    if (receiver && !updateReceiver(offered.storescp)) return kSelfUpdateStopped;
    return service ? updateService(offered.edgehub) : kSelfUpdateDone;
  }

 private:
  void verbose(const char *form, ...) const __attribute__((format(printf, 2, 3))) {
    if (!state_.verbose) return;
    va_list args;
    va_start(args, form);
    vfprintf(stderr, form, args);
    va_end(args);
  }

  bool fetch(const std::string &name, const std::string &target, unsigned long long maxBytes) const {
    verbose("Self-update: fetching %s into %s\n", name.c_str(), target.c_str());
    if (downloadFile(toolDir_, selfUpdateUrl(dataDir_.c_str(), name), target, maxBytes)) return true;
    fprintf(stderr, "Self-update: %s could not be fetched\n", name.c_str());
    return false;
  }

  // Without the deployment's key nothing that runs is installed.
  bool loadKey() {
    const std::string path = joinPath(dataDir_.c_str(), datadir::kUpdateKey);
    bool missing = false;
    if (loadPublicKeyFile(path.c_str(), &key_, &missing)) return true;
    if (missing)
      fprintf(stderr, "Self-update: no public key in %s; programs and cabinets are not installed\n", path.c_str());
    return false;
  }

  // Fetches the statement of name and its signature into files beside
  // target, which go afterwards. True with the statement when the key
  // vouches for it and it says that name is the item in the offered
  // version, and that version is newer than the item's stamp as it stands.
  bool fetchStatement(const std::string &name, const std::string &target, const char *version, const char *stamp,
                      DownloadStatement *statement) const {
    const std::string statementName = name + kStatementSuffix, signatureName = statementName + kSignatureSuffix;
    const std::string statementPath = target + kStatementSuffix, signaturePath = statementPath + kSignatureSuffix;
    int check = kStatementNotVouched;
    const bool fetched =
        fetch(statementName, statementPath, kStatementMax) && fetch(signatureName, signaturePath, kSignatureMax);
    if (fetched)
      check = readSignedStatement(reinterpret_cast<const unsigned char *>(key_.data()), key_.size(),
                                  statementPath.c_str(), signaturePath.c_str(), statement);
    platform::removeFile(statementPath.c_str());
    platform::removeFile(signaturePath.c_str());
    if (!fetched) return false;
    if (check == kStatementNotVouched) {
      fprintf(stderr, "Self-update: the signature of %s does not verify; %s not installed\n", statementName.c_str(),
              name.c_str());
      return false;
    }
    if (check == kStatementMalformed) {
      fprintf(stderr, "Self-update: %s holds no statement of name, version and sha256; %s not installed\n",
              statementName.c_str(), name.c_str());
      return false;
    }
    // The values are the key's, of at most 128 visible characters.
    if (statement->name != name) {
      fprintf(stderr, "Self-update: %s speaks of %s; %s not installed\n", statementName.c_str(),
              statement->name.c_str(), name.c_str());
      return false;
    }
    if (statement->version != version) {
      fprintf(stderr, "Self-update: %s is for version %s, not the offered %s; %s not installed\n",
              statementName.c_str(), statement->version.c_str(), version, name.c_str());
      return false;
    }
    // The stamp read now, not when the pass began: a version never goes
    // back, whatever the offer was compared with.
    const std::string installed = datadir::readSetting(dataDir_.c_str(), stamp);
    if (!isNewerVersion(version, installed.empty() ? kNoVersion : installed.c_str())) {
      fprintf(stderr, "Self-update: %s %s is not newer than the installed %s; not installed\n", name.c_str(), version,
              installed.c_str());
      return false;
    }
    return true;
  }

  // Fetches name into target; true when it holds the bytes that statement
  // names. A file that fails the check goes at once.
  bool fetchStated(const std::string &name, const std::string &target, unsigned long long maxBytes,
                   const DownloadStatement &statement) const {
    if (!fetch(name, target, maxBytes)) return false;
    if (fileHasDigest(target.c_str(), statement.sha256)) return true;
    fprintf(stderr, "Self-update: %s does not match the digest of its statement; not installed\n", name.c_str());
    platform::removeFile(target.c_str());
    return false;
  }

  // Fetches name once its statement vouches for it as the item in version
  // (stamped in stamp); true when target then holds the bytes the statement
  // names.
  bool fetchVerified(const std::string &name, const std::string &target, unsigned long long maxBytes,
                     const char *version, const char *stamp) const {
    DownloadStatement statement;
    return fetchStatement(name, target, version, stamp, &statement) && fetchStated(name, target, maxBytes, statement);
  }

  // False stops the pass: the dictionary could not be fetched, or not be
  // put in place.
  bool updateDictionary(const char *version) {
    const std::string target = joinPath(dataDir_.c_str(), datadir::kDictionaryNew);
    if (!fetch(kDictionaryItem, target, kDictionaryMax)) return false;
    if (!holdsText(target)) {
      platform::removeFile(target.c_str());
      return true;
    }
    // A dictionary that names the probe's keywords otherwise would make
    // every probe fail, and every received file be dropped. Refused, it
    // keeps back nothing else: its stamp stays, so the next pass asks again.
    if (!dictionaryServesProbes(dataDir_.c_str(), config_.processDir, target.c_str())) {
      fprintf(stderr, "Self-update: the fetched dictionary does not give the probes' keywords their tags; "
                      "dicom.dic unchanged\n");
      platform::removeFile(target.c_str());
      return true;
    }
    if (!replaceKeepingBackup(dataDir_, datadir::kDictionary, datadir::kDictionaryNew, 0600)) {
      platform::removeFile(target.c_str());
      return false;
    }
    writeTxt(dataDir_.c_str(), datadir::kDictionaryVersion, version);
    fprintf(stderr, "Self-update: dicom.dic %s installed\n", version);
    return true;
  }

  // kStamped: the stated program was in place already, and this process
  // runs it.
  enum Installed { kInstalled, kStamped, kSkipped, kFailed };

  // Fetches a program, and once its statement vouches for it as the item in
  // version puts it in place of the name prefix and item in the tool
  // directory and stamps that version.
  // kSkipped when it could not be fetched or checked, kFailed when it could
  // not be put in place or stamped.
  Installed installProgram(const char *item, const char *stamp, const char *version) const {
    const std::string name = std::string(config_.namePrefix) + item;
    const std::string newName = name + kNewSuffix;
    const std::string live = joinPath(toolDir_.c_str(), name.c_str());
    const std::string target = joinPath(toolDir_.c_str(), newName.c_str());
    DownloadStatement statement;
    if (!fetchStatement(item, target, version, stamp, &statement)) return kSkipped;
    // A pass that ended between putting the program in place and stamping
    // it left the stated program live and the one that ran before in the
    // backup: another replacement would put the new one there too.
    if (isPlainFile(live) && fileHasDigest(live.c_str(), statement.sha256)) {
      if (!writeTxt(dataDir_.c_str(), stamp, version)) {
        fprintf(stderr, "Self-update: %s %s is in place, but its version could not be stamped\n", name.c_str(),
                version);
        return kFailed;
      }
      fprintf(stderr, "Self-update: %s %s was in place already; its version is stamped\n", name.c_str(), version);
      return runsProgram(live) ? kStamped : kInstalled;
    }
    if (!fetchStated(item, target, kProgramMax, statement)) return kSkipped;
    if (!replaceKeepingBackup(toolDir_, name, newName, 0755)) {
      fprintf(stderr, "Self-update: %s could not be replaced\n", name.c_str());
      platform::removeFile(target.c_str());
      return kFailed;
    }
    if (!writeTxt(dataDir_.c_str(), stamp, version)) {
      fprintf(stderr, "Self-update: %s replaced, but its version could not be stamped\n", name.c_str());
      return kFailed;
    }
    fprintf(stderr, "Self-update: %s %s installed\n", name.c_str(), version);
    return kInstalled;
  }

  // False stops the pass.
  bool updateReceiver(const char *version) const {
    const std::string name = std::string(config_.namePrefix) + kReceiverItem;
    if (!fileHasData(toolDir_.c_str(), name.c_str())) {
      verbose("Self-update: no receiver program %s in %s; skipped\n", name.c_str(), toolDir_.c_str());
      return true;
    }
    return installProgram(kReceiverItem, datadir::kStorescpVersion, version) != kFailed;
  }

  int updateService(const char *version) {
    if (state_.anonymise || state_.optimise || state_.retain) installCabinet(kProcessingCabinet, version);
    if (state_.pdfToHl7 || state_.srToHl7 || state_.interfaceType == kInterfaceDownlink)
      installCabinet(kEmrCabinet, version);
    switch (installProgram(kServiceItem, datadir::kEdgehubVersion, version)) {
      case kInstalled:
        fputs("Self-update: the service ends for its restart\n", stderr);
        return kSelfUpdateReplacedService;
      case kFailed:
        return kSelfUpdateStopped;
      default:
        return kSelfUpdateDone;
    }
  }

  // A cabinet comes with the service program of version, and its statement
  // names that version. Failures are only reported: the service program
  // comes all the same.
  void installCabinet(const char *cabinet, const char *version) {
    if (isEmpty(config_.processDir)) return;
    const std::string target = joinPath(config_.processDir, cabinet);
    if (!fetchVerified(cabinet, target, kCabinetFileMax, version, datadir::kEdgehubVersion)) return;
    struct stat st;
    if (isPlainFile(target, &st) && st.st_size > 0) {
      if (expandCabinet(target, config_.processDir))
        fprintf(stderr, "Self-update: %s installed\n", cabinet);
      else
        fprintf(stderr, "Self-update: %s holds what cannot be installed; nothing of it is\n", cabinet);
    }
    platform::removeFile(target.c_str());
  }

  const EdgeConfig &config_;
  const EdgeState &state_;
  const std::string dataDir_;
  const std::string toolDir_;
  std::string key_;
};

}  // namespace

int runSelfUpdate(const EdgeConfig &config, const EdgeState &state, const ItemVersions &offered,
                  const ItemVersions &stored) {
  std::unique_lock<std::mutex> hold(passLock, std::try_to_lock);
  if (!hold.owns_lock()) return kSelfUpdateBusy;
  return Pass(config, state).run(offered, stored);
}

void performSelfUpdate(const EdgeConfig &config, const EdgeState &state, const ItemVersions &offered,
                       const ItemVersions &stored) {
  if (runSelfUpdate(config, state, offered, stored) != kSelfUpdateReplacedService) return;
  platform::sleepMs(1000);
  endServiceProcess(1);
}

std::string selfUpdateToolDir(const EdgeConfig &config) {
  const std::string prefix = config.programPathPrefix;
  if (prefix.empty()) return "";
  const size_t slash = prefix.rfind('/');
  if (slash == std::string::npos) return prefix;
  return slash == 0 ? "/" : prefix.substr(0, slash);
}

std::string downloadServerUrl(const char *dataDir, const std::string &path) {
  std::string server = datadir::readSetting(dataDir, datadir::kDownloadServer);
  if (server.empty()) server = datadir::kDefaultDownloadServer;
  if (!isServerAddress(server.c_str())) return "";
  return "https://" + server + path;
}

std::string selfUpdateUrl(const char *dataDir, const std::string &name) {
  return downloadServerUrl(dataDir, kUrlPath + name);
}

int downloadFile(const std::string &toolDir, const std::string &url, const std::string &target,
                 unsigned long long maxBytes) {
  if (url.empty() || toolDir.empty()) return 0;
  // A killed run leaves part of the target, or (an older tool) a temporary
  // file ".<name>.part.XXXXXX".
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  platform::removeFile(target.c_str());
  removeEntriesStartingWith(dir, "." + target.substr(slash + 1) + ".part.");
  platform::RunLimits limits;
  limits.seconds = kDownloadSeconds;
  limits.fileBytes = maxBytes;
  const int status =
      platform::runProgram({joinPath(toolDir.c_str(), kDownloadTool), url, target}, "", "", limits);
  if (status == 0 && isPlainFile(target)) return 1;
  platform::removeFile(target.c_str());
  return 0;
}

int dictionaryServesProbes(const char *dataDir, const char *processDir, const char *path) {
  const std::string checkDir = makeWorkDir(dataDir, kDictionaryCheckPrefix);
  if (checkDir.empty()) return 0;
  const std::string probe = joinPath(checkDir.c_str(), "probe.dcm");
  const std::string bytes = probeFileBytes();
  int ok = copyFile(path, joinPath(checkDir.c_str(), datadir::kDictionary).c_str()) == 0 &&
           writeData(checkDir.c_str(), "probe.dcm", bytes.data(), bytes.size());
  if (ok) {
    Memory pool;
    KeyValues<char> map(64);
    int trusted = 0;
    ok = getAttrMap(probe.c_str(), &map, dictionaryCheckKeywords(), checkDir.c_str(), "ATTRS.txt", &pool, "PCMD.cmd",
                    "PCMD.OUT", checkDir.c_str(), processDir, &trusted) == 0 &&
         trusted;
    for (const ProbeElement &e : kProbeElements)
      if (ok && e.keyword) ok = strcmp(map.get(e.keyword, const_cast<char *>("")), e.value) == 0;
  }
  platform::removeTree(checkDir.c_str());
  return ok ? 1 : 0;
}

int isPlainName(const char *name) {
  const size_t n = name ? strlen(name) : 0;
  if (n == 0 || n > kPlainNameMax || !isAlnum(name[0])) return 0;
  for (size_t i = 0; i < n; ++i)
    if (!isAlnum(name[i]) && !strchr("._-+", name[i])) return 0;
  return 1;
}

int installStagedFiles(const std::string &staging, const std::string &dir) {
  DIR *d = opendir(staging.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  bool plain = true;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    plain = plain && isPlainName(e->d_name) && isPlainFile(joinPath(staging.c_str(), e->d_name));
    names.push_back(e->d_name);
  }
  closedir(d);
  if (!plain || names.empty()) return 0;
  for (const std::string &name : names) {
    const std::string from = joinPath(staging.c_str(), name.c_str());
    if (chmod(from.c_str(), 0755) != 0 || !platform::syncFile(from)) return 0;
  }
  for (const std::string &name : names)
    if (rename(joinPath(staging.c_str(), name.c_str()).c_str(), joinPath(dir.c_str(), name.c_str()).c_str()) != 0)
      return 0;
  platform::syncDirectory(dir);
  return 1;
}

int expandCabinet(const std::string &cabinet, const std::string &dir) {
  const std::string staging = makeWorkDir(dir, kCabinetStagingPrefix);
  if (staging.empty()) return 0;
  platform::RunLimits limits;
  limits.seconds = kExpandSeconds;
  limits.fileBytes = kCabinetFileMax;
  const int ok = platform::runProgram({"cabextract", "-q", "-d", staging, cabinet}, "", "", limits) == 0 &&
                 installStagedFiles(staging, dir);
  platform::removeTree(staging.c_str());
  return ok;
}

int replaceKeepingBackup(const std::string &dir, const std::string &name, const std::string &newName,
                         mode_t mode) {
  const std::string target = joinPath(dir.c_str(), name.c_str());
  const std::string backup = target + kBackupSuffix;
  const std::string fresh = joinPath(dir.c_str(), newName.c_str());
  if (!isPlainFile(fresh) || chmod(fresh.c_str(), mode) != 0 || !platform::syncFile(fresh)) return 0;
  if (unlink(backup.c_str()) != 0 && errno != ENOENT) return 0;
  if (link(target.c_str(), backup.c_str()) != 0 && errno != ENOENT) return 0;
  if (rename(fresh.c_str(), target.c_str()) != 0) return 0;
  platform::syncDirectory(dir);
  return 1;
}
