#include "edgehub/emr/emrpush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <mbedtls/platform_util.h>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/crypto/protect.h"
#include "core/dicom/safename.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "edgehub/road/settingdirs.h"
#include "edgehub/road/treefiles.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"

using platform::joinPath;
using platform::shellQuote;

namespace {

constexpr const char kMessageFailed[] = "OSTI Skyvar:  sftp command failed when attempting to send HL7 message: ";
constexpr const char kAttachmentFailed[] = "OSTI Skyvar:  sftp command failed for attachments: ";

// A file of the output directory as it is pushed. That directory belongs
// to the EMR system's account, and the push command takes a while to read
// what it names: the file is opened once (never through a link, never a
// pipe), copied from that descriptor into the staging directory, which only
// the service may write, and the command sends the copy. The original is
// deleted after a push only while its name still stands for the file that
// was copied.
struct StagedFile {
  platform::BeneathFile original;
  int stageFd = -1;  // the staging directory (not owned)
  StagedFile() = default;
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;
  ~StagedFile() {
    if (stageFd >= 0) unlinkat(stageFd, original.name.c_str(), 0);
  }
  void removeOriginal() const {
    if (original.stillNamed()) unlinkat(original.dirFd, original.name.c_str(), 0);
  }
};

// Names of the output directory that may be pushed: plain words (no path,
// no blank; core/dicom/safename.h), no temporary rewrite.
bool isPushableName(const std::string &name) {
  return isPlainFileName(name.c_str()) && name.find(".SV.") == std::string::npos;
}

struct Push {
  const EdgeConfig &config;
  const EdgeState &state;
  const EmrSettings &settings;
  std::string pushTemplate;
  int outFd = -1, stageFd = -1;
  std::string stageDir;

  Push(const EdgeConfig &c, const EdgeState &s, const EmrSettings &e)
      : config(c), state(s), settings(e), stageDir(joinPath(c.dataDir, kPushStagingDir)) {}
  Push(const Push &) = delete;
  Push &operator=(const Push &) = delete;
  ~Push() {
    if (outFd >= 0) close(outFd);
    if (stageFd >= 0) close(stageFd);
  }

  // The output directory without a link on the way (the EMR account owns
  // the folder that holds it); the staging directory is the service's own.
  bool openDirectories() {
    outFd = openSettingDirectory(config, state, config.hl7OutputDir);
    mkdir(stageDir.c_str(), 0700);
    stageFd = open(stageDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return outFd >= 0 && stageFd >= 0;
  }

  // Opens name of the output directory and copies it into the staging
  // directory under the same name, with the original's permissions (the
  // partner's copy gets them); false when it is no pushable plain file.
  bool stage(const std::string &name, StagedFile *file) const {
    if (!isPushableName(name) || !openTreeFile(outFd, name, &file->original)) return false;
    struct stat st;
    if (fstat(file->original.fd, &st) != 0) return false;
    unlinkat(stageFd, name.c_str(), 0);  // a copy left by a run that ended midway
    const int copy = copyIntoTree(file->original.fd, stageFd, name);
    if (copy < 0) return false;
    file->stageFd = stageFd;
    const bool ok = fchmod(copy, st.st_mode & 0777) == 0;
    close(copy);
    return ok;
  }

  void log(const std::string &text) const { sendLog(config.dataDir, text.c_str(), state.verbose, state.quiet); }

  // The template in force: PUSH_EMR.txt, or the default written there.
  bool load() {
    pushTemplate = readSmallTxt(config.dataDir, datadir::kPushEmr, 1);
    if (!pushTemplate.empty()) return true;
    pushTemplate = defaultPushTemplate(config.dataDir, settings);
    if (pushTemplate.empty()) {
      fprintf(stderr, "OSTI push: the EMR settings name no partner user and host, and %s is empty\n",
              datadir::kPushEmr);
      return false;
    }
    writeTxt(config.dataDir, datadir::kPushEmr, pushTemplate.c_str());
    return true;
  }

  // The partner's pinned host key, as ssh reads it.
  void pinHostKey() const {
    std::string line;
    if (!settings.partnerHostKey.empty() && !settings.partnerHost.empty()) {
      line = settings.partnerPort == 22
                 ? settings.partnerHost
                 : "[" + settings.partnerHost + "]:" + std::to_string(settings.partnerPort);
      line += " " + settings.partnerHostKey + "\n";
    }
    writeTxt(config.dataDir, datadir::kPushKnownHosts, line.c_str());
  }

  // Runs the command once; its exit status.
  int run(const std::string &command) const {
    platform::RunLimits limits;
    limits.seconds = kPushSeconds;
    limits.nullInput = true;
    if (!settings.partnerPassword.empty()) {
      char *plain = unprotectText(settings.partnerPassword.c_str());
      limits.environment.push_back(std::string("SSHPASS=") + plain);
      mbedtls_platform_zeroize(plain, strlen(plain));
    }
    const std::string output = joinPath(config.dataDir, datadir::kPushToolOutput);
    const int status = platform::runProgram({"/bin/sh", "-c", command}, output, output, limits);
    for (std::string &entry : limits.environment) mbedtls_platform_zeroize(&entry[0], entry.size());
    return status;
  }

  // The command for a file, or a failure log when the template is unusable.
  bool command(const std::string &name, std::string *out, const char *failure) const {
    if (fillPushTemplate(pushTemplate, stageDir, name, out)) return true;
    log(std::string(failure) + pushTemplate + " (the template must hold exactly two %s)");
    return false;
  }
};

}  // namespace

std::string defaultPushTemplate(const char *dataDir, const EmrSettings &s) {
  if (s.partnerUser.empty() || s.partnerHost.empty()) return "";
  const std::string knownHosts = joinPath(dataDir, datadir::kPushKnownHosts);
  return "cd %s && { echo put %s .; echo bye; } | sshpass -e sftp -oBatchMode=no -b - -P " +
         std::to_string(s.partnerPort) + " -oStrictHostKeyChecking=yes " +
         shellQuote("-oUserKnownHostsFile=" + knownHosts) +
         " -oGlobalKnownHostsFile=/dev/null -oConnectTimeout=30 -oPubkeyAuthentication=no " +
         shellQuote(s.partnerUser + "@" + s.partnerHost);
}

bool fillPushTemplate(const std::string &pushTemplate, const std::string &dir, const std::string &name,
                      std::string *command) {
  const size_t first = pushTemplate.find("%s");
  if (first == std::string::npos) return false;
  const size_t second = pushTemplate.find("%s", first + 2);
  if (second == std::string::npos || pushTemplate.find("%s", second + 2) != std::string::npos) return false;
  *command = pushTemplate.substr(0, first) + shellQuote(dir) + pushTemplate.substr(first + 2, second - first - 2) +
             shellQuote(name) + pushTemplate.substr(second + 2);
  return true;
}

bool pushEmrMessage(const EdgeConfig &config, const EdgeState &state, const EmrSettings &settings,
                    const std::string &fileName) {
  Push push(config, state, settings);
  if (!push.load()) {
    push.log(std::string(kMessageFailed) + "(no push template)");
    return false;
  }
  std::string command;
  if (!push.command(fileName, &command, kMessageFailed)) return false;
  StagedFile message;
  if (!push.openDirectories() || !push.stage(fileName, &message)) {
    push.log(std::string(kMessageFailed) + command + " (no plain file)");
    return false;
  }
  push.pinHostKey();
  if (push.run(command) != 0) {
    platform::sleepMs(kPushRetryMs);
    if (push.run(command) != 0) {
      push.log(kMessageFailed + command);
      return false;
    }
  }
  message.removeOriginal();

  std::vector<std::string> names = treeNames(push.outFd);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    StagedFile attachment;
    if (!push.stage(name, &attachment)) continue;
    if (!push.command(name, &command, kAttachmentFailed)) continue;
    if (push.run(command) == 0) attachment.removeOriginal();
    else push.log(kAttachmentFailed + command);
  }
  return true;
}
