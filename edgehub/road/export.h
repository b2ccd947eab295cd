// The export watcher: uploads what lands in the export directory.
//
// A supervisor restarts one pass about every ten seconds while the device
// has a display name; a pass settles the suffix filter and scans the export
// tree; every eligible file is staged as "Pending.Export<filter>" beside it,
// processed when a processing mode is on, uploaded from the staging copy,
// and removed once the cloud confirmed it (or refused it with "NO").
// Everything else - a failed copy, a failed upload, a hold - leaves the file
// for the next pass. Side files (".kst", ".info", ".share", ".sharing")
// anywhere in the tree go to the sharing handlers (edgehub/sharing/sharing.h)
// before the suffix filter applies; the other files of the marked
// directories "VP6" and "SFILES" are left in place.
#pragma once

#include <string>

#include "edgehub/road/exportcontext.h"
#include "edgehub/service/options.h"
#include "platform/supervisor.h"

constexpr const char kStagingName[] = "Pending.Export";
constexpr size_t kSuffixFilterMax = 127;

// Starts the supervisor of the export watcher when an export directory is
// set. Called once by the service body.
void startExportWatcher(EdgeConfig &config, EdgeState &state);

// The supervisor plan: 10 s before the first pass and between passes, no
// pass while displayName.txt is empty (tested every 10 s), wait slices of
// 1800 s, a pass whose stamp is older than 1800 s is abandoned.
platform::SupervisorPlan exportPlan(ExportContext *context);

// The suffix filter of a pass: exportSuffix.txt (trimmed, "" when it holds
// "*", cut to 127 characters), ".dcm" whenever strict_pseud.txt holds data
// or the anonymise switch is on.
std::string exportSuffixFilter(const char *dataDir, bool anonymise);

// One pass (context: an ExportContext).
void exportIteration(platform::WorkerPass &pass);

// Scans one directory of the export tree, sub-directories included.
// Returns 0. Others write the tree: the directory itself is opened without
// a link on the way (edgehub/road/settingdirs.h; one reached through a
// link is not scanned), every name in it is looked up from a descriptor of
// its directory, links are not taken, and each file is opened once; its
// tests, staging copy and removal go through that descriptor.
int FileExport(const ExportContext &context, const std::string &dir, const std::string &filter,
               platform::WorkerPass &pass, bool markedDirectory);

// The removal of a file after its upload (name in the directory open as
// dirFd); tests replace it to make a file that cannot be deleted. 0 when
// the file is gone.
extern int (*exportRemove)(int dirFd, const char *name);
