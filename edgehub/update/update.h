// The self-update: every so many check-in answers (with -U) the service
// compares the versions that the cloud offers with its version stamps and
// fetches what is newer from the download server: the data dictionary, the
// DICOM receiver's program and its own program, before which it installs
// the tool cabinets that its active modes need.
//
// Every byte fetched is hostile until checked. Programs and cabinets are put
// to use only when the statement fetched before them ("<name>.statement",
// see core/crypto/signature.h) and its detached signature ("<name>.statement.sig")
// verify against the deployment's public key (updateKey.pem in the data
// directory), and the statement names the item, the version on offer (for
// a cabinet, that of the service program it comes with), newer than the
// item's stamp, and the SHA-256 of the fetched file; without that key none
// is installed. A file's signature alone would let an old program signed
// long ago be installed as any version, whose stamp then holds back every
// real update. The stamp written is the stated version.
//
// A dictionary is put to use only when the toolkit's dcmdump, reading it,
// finds every keyword of the attribute probes at its tag; one refused so
// holds back none of the other items. Nothing is ever
// half-replaced: a file is replaced by renaming a whole, checked file over
// it, after its old content was linked to "<name>.SV", and a cabinet is
// expanded into a fresh staging directory whose checked files are renamed
// into the process directory one by one.
//
// Items (n is the program's name prefix; the programs live in the tool
// directory, the directory of the program path prefix):
//
//   item              URL name          installed as          fetched to
//   data dictionary   dicom.dic         dicom.dic (data dir)  dicom.NEW.dic
//   DICOM receiver    storescp          n + "storescp"        n + "storescp.NEW"
//   processing tools  CachedPieces.cab  expanded              CachedPieces.cab
//   EMR tools         EmrPieces.cab     expanded              EmrPieces.cab
//   service program   edgehub           n + "edgehub"         n + "edgehub.NEW"
//
// A URL is "https://<server>/calvix_skyvar/pieces/<URL name>", the server
// being downloadServer.txt in the data directory (host[:port]) or the
// built-in default.
#pragma once

#include <string>
#include <sys/types.h>

#include "edgehub/service/options.h"
#include "edgehub/service/versions.h"

// What one pass did.
enum SelfUpdateOutcome {
  kSelfUpdateDone = 0,             // every newer item installed, skipped or failed on its own
  kSelfUpdateStopped = 1,          // the dictionary could not be fetched, a replacement failed or no server is set
  kSelfUpdateReplacedService = 2,  // the service program is replaced and stamped: the process must end
  kSelfUpdateBusy = 3,             // another pass is running
};

// One pass with the offered and the stored versions. Never ends the process.
int runSelfUpdate(const EdgeConfig &config, const EdgeState &state, const ItemVersions &offered,
                  const ItemVersions &stored);

// The check-in answer's self-update: a pass, and when it replaced the
// service program a pause of a second and the end of the process with exit
// code 1 (output flushed, no destructors run under the live threads), for
// the service manager to start the new program.
void performSelfUpdate(const EdgeConfig &config, const EdgeState &state, const ItemVersions &offered,
                       const ItemVersions &stored);

// ---- the steps, for tests ----

// The directory of the program path prefix; "" when the program's location
// is unknown (then no program is updated).
std::string selfUpdateToolDir(const EdgeConfig &config);

// The URL of an item on the server set in the data directory; "" when the
// setting is no host name with an optional port.
std::string selfUpdateUrl(const char *dataDir, const std::string &name);
// The same for any path on that server (the path begins with '/').
std::string downloadServerUrl(const char *dataDir, const std::string &path);

// Runs the download tool of toolDir for url into target, bounded in time
// and by maxBytes; what an earlier, killed run left for the target goes
// first. 1 when target is a plain file afterwards.
int downloadFile(const std::string &toolDir, const std::string &url, const std::string &target,
                 unsigned long long maxBytes);

// 1 when the dcmdump of processDir, reading the dictionary at path, finds
// every keyword of the attribute probes at its own tag in a file made for
// the test (the family's private keyword included). Works in a directory
// of its own in dataDir, which goes afterwards.
int dictionaryServesProbes(const char *dataDir, const char *processDir, const char *path);

// The keywords that dictionaryServesProbes looks for (ended by "").
const char *const *dictionaryCheckKeywords();

// A name a cabinet may install: 1 to 128 characters of letters, digits,
// '.', '_', '-' and '+', beginning with a letter or a digit.
int isPlainName(const char *name);

// Moves the files of a staging directory into dir: nothing unless every
// entry is a plain file with a plain name; each is made executable and
// renamed over its namesake. 1 when all were moved.
int installStagedFiles(const std::string &staging, const std::string &dir);

// Expands a cabinet (cabextract) into a fresh staging directory in dir and
// installs its files from there; the staging directory goes afterwards.
// 1 when the cabinet's files are installed.
int expandCabinet(const std::string &cabinet, const std::string &dir);

// Puts dir/newName in the place of dir/name with the given mode, keeping
// the old file as "<name>.SV": the old file is linked to the backup, then
// the new one renamed over it, so that name never stands empty. 1 on
// success; otherwise name is as it was.
int replaceKeepingBackup(const std::string &dir, const std::string &name, const std::string &newName,
                         mode_t mode);
