// The HL7 input: what an EMR system drops into the HL7 input directory,
// read once per EMR pass. Every message is first sent to the cloud log.
// Centricity and Scheduling: an order message becomes a worklist request,
// and goes once the cloud answers "success". Report-Export: a report
// message names a report document; once the study is known and the cloud
// has the study's pre-share request, the document becomes a shared report
// PDF in the export directory.
//
// The input directory belongs to the EMR system's account, so no name in
// it is trusted to stand for the same file a moment later: each message is
// opened once, relative to the directory's descriptor, never through a
// link and never waiting for a writer (a pipe is no message), and its
// text, its age, its deletion and its hold all go through that descriptor.
//
// A report document is copied to the cloud and then deleted, so only a
// plain file inside one of the report roots is ever taken: the path the
// message names is opened once beneath its root, refusing links at every
// component, and the checks, the copy, the delete and the hold all go
// through that descriptor and the directory it was found in. The roots
// are the lines of reportRoots.txt in the data directory, or the HL7 input
// directory without it. A report whose study never turns up is moved, with
// its message, into the holding directory of the data directory after two
// hours: it never reached anyone.
//
// The report is put in place so that the export watcher never sees half of
// it: the copy is made under a name the watcher leaves alone and its size
// checked, then come the wait list, the sharing request and the info side
// file, then the rename to the report's name; only then is the source
// deleted. A failure on the way removes everything written.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "edgehub/service/options.h"

constexpr const char kReportRootsFile[] = "reportRoots.txt";
constexpr const char kHeldHl7Dir[] = "HL7held";
// A report message whose study is not found this long is given up.
constexpr time_t kReportGiveUpSeconds = 7200;

// Scans the HL7 input directory once for the EMR interface type.
void doHl7Input(const EdgeConfig &config, const EdgeState &state, int type);

// The worklist request of the order message dir/name; "" when the message
// carries no patient name or no patient id (or cannot be read).
std::string hl7OrderToWorklist(const EdgeConfig &config, const char *dir, const char *name);

enum class ReportOutcome {
  kKeep,  // tried again in the next pass
  kDone,  // the report is in the export directory: the message may go
  kHeld,  // given up: message and document were moved to the holding directory
};
ReportOutcome processHl7Report(const EdgeConfig &config, const EdgeState &state, const char *dir, const char *name);

// The real paths of the report roots (roots that do not resolve are left
// out).
std::vector<std::string> reportRoots(const EdgeConfig &config);

// Test hook: called before each step of putting a report in place ("copy",
// "wait list", "share", "info", "rename"); a non-zero return fails the step.
extern int (*reportStepFault)(const char *step);
