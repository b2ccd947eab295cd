// The data directory: the one table of its settings, flag, identity,
// status and working files and its directories, with the few helpers that
// read and write them by their rules.
//
// Rules: a flag counts when its file exists and holds data; a value is read
// whole and trimmed; the installer writes "yes" into the flags it sets, the
// service writes "heartbeat" into the flags that the cloud's answer sets and
// deletes, of the flags both can set, only those holding "heartbeat"; every
// write goes through the temporary rewrite name (core/base/files.h).
#pragma once

#include <string>

namespace datadir {

// ---- processing flags ----
constexpr const char kOptimizePixel[] = "optimizePixel.txt";
constexpr const char kOptimizePixel1[] = "optimizePixel1.txt";
constexpr const char kRetainPixel[] = "retainPixel.txt";
constexpr const char kNoProcessing[] = "noProcessing.txt";
constexpr const char kKeepUncompressed[] = "keep_uncompressed.txt";
constexpr const char kHighPriority[] = "high_priority.txt";

// ---- anonymization flags ----
constexpr const char kStrictAnon[] = "strict_anon.txt";
constexpr const char kNonStrict[] = "NS.txt";
constexpr const char kAnon[] = "ANON.txt";
constexpr const char kStrictPseud[] = "strict_pseud.txt";

// ---- identity ----
constexpr const char kHostName[] = "hostName.txt";
constexpr const char kDisplayName[] = "displayName.txt";
constexpr const char kClientVp6[] = "CLIENTVP6.txt";
constexpr const char kClientVp6Head[] = "CLIENTVP6.HEAD.txt";
constexpr const char kAccount[] = "acct.txt";
constexpr int kHostNameMax = 92;

// ---- receiver settings ----
constexpr const char kHosts[] = "hosts.txt";
constexpr const char kReceiver[] = "receiver.txt";
constexpr const char kPort[] = "port.txt";
constexpr const char kDefaultPort[] = "443";
constexpr const char kCertificate[] = "skyvar.crt";
constexpr const char kDomain[] = "domain.txt";

// ---- version stamps ----
constexpr const char kEdgehubVersion[] = "edgehubVer.txt";
constexpr const char kStorescpVersion[] = "storescpVer.txt";
constexpr const char kDictionaryVersion[] = "dicomDicVer.txt";

// ---- export and interface settings ----
constexpr const char kExportSuffix[] = "exportSuffix.txt";
constexpr const char kFileOnly[] = "fileOnly.txt";
constexpr const char kViewpointDir[] = "viewpointDir.txt";
constexpr const char kPostScript[] = "POST.sh";
constexpr const char kDestination[] = "dest.QR.txt";
constexpr const char kDicomCommand[] = "DICOM_COMMAND.txt";
constexpr const char kPushEmr[] = "PUSH_EMR.txt";
constexpr const char kTimeSince[] = "timeSince.txt";
// The studies the EMR writers wrote while their stamp lay beyond what
// timeSince.txt may hold (edgehub/emr/emrwriter.h): each is written once.
constexpr const char kStudiesAhead[] = "studiesAhead.txt";
// The peers besides loopback that may use the API port (edgehub/api/apitext.h);
// without it only local programs can.
constexpr const char kApiAllow[] = "APIallow.txt";

// ---- status ----
constexpr const char kApiPort[] = "APIport.txt";
constexpr const char kInternalIp[] = "internalIp.txt";
constexpr const char kErrorFile[] = "ErrorFile.txt";
constexpr const char kFileFailedCount[] = "FileFailedCount.txt";
constexpr const char kScpPort[] = "scpPort.txt";
constexpr const char kStderr[] = "stderr.eh.txt";
constexpr const char kStdout[] = "stdout.eh.txt";

// ---- installer ----
constexpr const char kInstallParms[] = "InstallParms.txt";
constexpr const char kInstallOut[] = "install.OUT";
constexpr const char kInstallGood[] = "install.good";
constexpr const char kAuth[] = "auth.txt";

// ---- data dictionary ----
constexpr const char kDictionary[] = "dicom.dic";
constexpr const char kDictionaryNew[] = "dicom.NEW.dic";
// The dictionary that a downloaded one replaced.
constexpr const char kDictionaryBackup[] = "dicom.dic.SV";

// ---- self-update settings ----
// The download server: a host name, optionally ":port" (default below).
constexpr const char kDownloadServer[] = "downloadServer.txt";
constexpr const char kDefaultDownloadServer[] = "download.zorvik.example";
// The public key that vouches for downloaded programs and cabinets (PEM or
// DER; owner-only). Without it no program or cabinet is installed.
constexpr const char kUpdateKey[] = "updateKey.pem";

// ---- working files (printf forms; %d is the worker index) ----
constexpr const char kWorkerBatch[] = "PCMD_B.%d.cmd";
constexpr const char kWorkerToolOutput[] = "PCMD_B.%d.OUT";
constexpr const char kWorkerRetryOutput[] = "PCMD_BB.%d.OUT";
constexpr const char kWorkerDump[] = "ATTRS.%d.txt";
constexpr const char kExportBatch[] = "PCMD_F.cmd";
constexpr const char kExportToolOutput[] = "PCMD_F.OUT";
constexpr const char kExportDump[] = "ATTRS.txt";
constexpr const char kTranscodeBatch[] = "PCMD.%d.cmd";
constexpr const char kTranscodeToolOutput[] = "PCMD.%d.OUT";
constexpr const char kTranscodeDump[] = "ATTRS.txt";
// The transcoder's work files beside the file it works on (its work
// directory): the in-place output (input path, process id) and the
// intermediate image (work directory, separator, process id, "jpg" or "mp4").
constexpr const char kTranscodeOutput[] = "%s.%d.TMP";
constexpr const char kTranscodeImage[] = "%s%sTMP.%d.%s";
// The EMR writers' outside programs: reportwire's output, and the push
// command's output with the partner's pinned host key beside it.
constexpr const char kReportwireToolOutput[] = "PCMD_R.OUT";
constexpr const char kPushToolOutput[] = "PUSH_EMR.OUT";
constexpr const char kPushKnownHosts[] = "PUSH_EMR.known_hosts";
constexpr const char kRouterBatch[] = "PCMD_B.cmd";
constexpr const char kRouterToolOutput[] = "PCMD_B.OUT";
// Files received from the cloud: process id, thread id, last request field.
constexpr const char kCloudReceived[] = "CR.%u.%u.%s";
constexpr const char kCloudReceivedPrefix[] = "CR.";
// An item the router delivered and the cloud has not yet been told of
// (item id): offered again, it is reported without a second delivery.
constexpr const char kRouterDelivered[] = "DELIVERED.%d";

// ---- directories ----
constexpr const char kQueueDir[] = "Q";
constexpr const char kWorkerQueueDir[] = "Q%d";
constexpr const char kHl7Dir[] = "HL7";
constexpr const char kDeleteDir[] = "__delete__";
// Where the DICOM receiver writes an object until it is complete.
constexpr const char kReceiverStaging[] = "scp.incoming";
// How many associations the DICOM receiver serves at once unless its
// --max-associations says otherwise (the install writes it), and the
// address space of each association's process. The receiver's unit bounds
// its tasks and memory by both.
constexpr unsigned kReceiverAssociations = 32;
constexpr unsigned long long kReceiverAssociationMemory = 128ull << 20;
// A file under scrub is moved aside to its name with this appended.
constexpr const char kScrubInputSuffix[] = ".T";
// The scrubber's run directories in the directory of the file it scrubs (a
// queue or the export directory): its work files, which never leave the PC.
// Each is named by this, the process id of its scrubber, a point and six
// random characters.
constexpr const char kScrubRunDirPrefix[] = ".pixscrub.";

// Files that could not be processed in the anonymising mode, kept for an
// administrator to recover or resend (edgehub/road/quarantine.h); readable by
// root only, never uploaded, bounded by age and total size.
constexpr const char kQuarantineDir[] = "quarantine";
// The quarantine's size bound in MiB (a decimal number; default 2048).
constexpr const char kQuarantineSize[] = "quarantineMB.txt";

// Where the export watcher has its staging copy processed, and the API
// port the file of a "DICOM send": a copy of it here, since the tools open,
// move and write the names they are given, and the names of the export
// directory are others' to exchange.
constexpr const char kExportWorkDir[] = "export.work";

// ---- flag contents ----
constexpr const char kHeartbeat[] = "heartbeat";
constexpr const char kYes[] = "yes";

// A working name filled with the worker index.
std::string workingName(const char *form, int index);

// 1 when the flag's file exists and holds data.
int flagSet(const char *dataDir, const char *flag);
// The setting's value, trimmed, as a ring text; "" when absent.
char *readSetting(const char *dataDir, const char *name);
// Sets a flag from the cloud's answer ("heartbeat").
int setHeartbeatFlag(const char *dataDir, const char *flag);
// Clears a flag that the installer may also have set: only a file that
// holds "heartbeat" is deleted. 1 when the flag is now clear.
int clearHeartbeatFlag(const char *dataDir, const char *flag);

// The process id in the name of a scrubber's run directory; 0 when the name
// is none.
long scrubRunDirOwner(const char *name);
// Removes the scrubber's run directories in dir whose process has ended (a
// scrub that was killed left its work files there); how many went.
int removeAbandonedScrubRunDirs(const char *dir);

// The process id of the transcoder whose work file name is in dir: an
// in-place output "<name>.<pid>.TMP" while <name> is there beside it, or an
// intermediate image "TMP.<pid>.jpg" or "TMP.<pid>.mp4", alone or with the
// tools' suffixes after it ("TMP.<pid>.jpg.<more>"); 0 when name is none.
long transcodeWorkOwner(const char *dir, const char *name);
// Removes the transcoder's work files in dir whose process has ended (a
// transcode that was killed left them; a partial output must never pass
// for an image); how many went.
int removeAbandonedTranscodeWork(const char *dir);

}  // namespace datadir
