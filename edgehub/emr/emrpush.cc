#include "edgehub/emr/emrpush.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <mbedtls/platform_util.h>

#include "core/base/datadir.h"
#include "core/base/files.h"
#include "core/base/memory.h"
#include "core/crypto/protect.h"
#include "core/dicom/safename.h"
#include "core/base/text.h"
#include "core/link/verbs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"

using platform::joinPath;
using platform::shellQuote;

namespace {

constexpr const char kMessageFailed[] = "OSTI Skyvar:  sftp command failed when attempting to send HL7 message: ";
constexpr const char kAttachmentFailed[] = "OSTI Skyvar:  sftp command failed for attachments: ";

struct Push {
  const EdgeConfig &config;
  const EdgeState &state;
  const EmrSettings &settings;
  std::string pushTemplate;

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
    if (fillPushTemplate(pushTemplate, config.hl7OutputDir, name, out)) return true;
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

bool isPushableFile(const char *dir, const char *name) {
  if (!isPlainFileName(name) || strstr(name, ".SV.")) return false;
  struct stat st;
  return lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool pushEmrMessage(const EdgeConfig &config, const EdgeState &state, const EmrSettings &settings,
                    const std::string &fileName) {
  Push push{config, state, settings, ""};
  const char *dir = config.hl7OutputDir;
  if (!push.load()) {
    push.log(std::string(kMessageFailed) + "(no push template)");
    return false;
  }
  std::string command;
  if (!push.command(fileName, &command, kMessageFailed)) return false;
  if (!isPushableFile(dir, fileName.c_str())) {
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
  deleteFile(dir, fileName.c_str());

  Memory pool;
  int count = 0;
  char **names = listDirFiles(dir, &count, &pool);
  for (int i = 0; i < count; ++i) {
    if (!isPushableFile(dir, names[i])) continue;
    if (!push.command(names[i], &command, kAttachmentFailed)) continue;
    if (push.run(command) == 0) deleteFile(dir, names[i]);
    else push.log(kAttachmentFailed + command);
  }
  return true;
}
