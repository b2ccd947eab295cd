// The push of OSTI result messages to the partner: a command template with
// two "%s" (PUSH_EMR.txt in the data directory, or the default written
// there), filled with a directory and a file name, each as one
// quoted shell word, and run by /bin/sh within a time limit with standard
// input from /dev/null.
//
// The default template runs sftp through sshpass on the partner of the EMR
// settings (edgehub/emr/emrsettings.h), with batch mode off and its commands
// from standard input (only then does a failed put end it with a non-zero
// status), and with the partner's host key pinned in a known-hosts file of
// the data directory. The password reaches sshpass in the environment of
// that one child (SSHPASS): never in the template, a file, a log or the
// service's own environment.
//
// The output directory belongs to the EMR system's account, so the command
// never reads a name there: each file is opened once and pushed from a
// copy in the staging directory of the data directory (kPushStagingDir),
// and the template's directory is that one.
#pragma once

#include <string>

#include "edgehub/emr/emrsettings.h"
#include "edgehub/service/options.h"

constexpr unsigned kPushSeconds = 120;
constexpr unsigned kPushRetryMs = 2000;
// In the data directory: the copies being pushed, for the service only.
constexpr const char kPushStagingDir[] = "PUSH_EMR.staging";

// The default template for the partner of the settings; "" when the
// settings name no partner user or host.
std::string defaultPushTemplate(const char *dataDir, const EmrSettings &settings);

// The command of a template for one file; false when the template does not
// hold exactly two "%s".
bool fillPushTemplate(const std::string &pushTemplate, const std::string &dir, const std::string &name,
                      std::string *command);

// Pushes the message file, once more after kPushRetryMs when that fails.
// On success it deletes the file and pushes (and deletes) every other
// pushable file of the directory in sorted order: a plain file (no link,
// no pipe) with a plain name (core/dicom/safename.h) that is no temporary
// rewrite. false when the message could not be pushed (the failure log is
// sent; the file stays).
bool pushEmrMessage(const EdgeConfig &config, const EdgeState &state, const EmrSettings &settings,
                    const std::string &fileName);
