// The downlink router: fetches the objects that the cloud queues for this
// device, one at a time, and delivers each locally - to a DICOM node with
// the toolkit's sender (the route of -C, or the host that dest.QR.txt gives
// the item's AE title), as HL7 through reportwire (PDF reports, -P/-O) or
// measurewire (structured reports, -r), or through the administrator's
// command template DICOM_COMMAND.txt - and reports every item back to the
// cloud, with an error text when it failed.
//
// A supervisor keeps one pass going while the device is activated. A pass
// handles items until the queue is empty or something fails. Every outside
// program runs from an argument vector within a time limit, with its output
// in PCMD_B.OUT of the data directory; all paths handed to it are absolute
// (the process's current directory is never changed: other threads rely on
// theirs).
//
// Nothing is delivered twice: a delivered item leaves DELIVERED.<id> (its
// URI) in the data directory, written before the report, until the cloud
// has taken its report, so that an offer that comes again (the report was
// lost, or the process ended in between) is reported without a second
// delivery. When the cloud answers that nothing is queued, it offers none
// of the marked items any more (their reports were taken though their
// answers were lost): every mark goes then.
#pragma once

#include <string>
#include <vector>

#include "edgehub/service/options.h"
#include "platform/supervisor.h"

struct RouterContext {
  EdgeConfig *config = nullptr;
  EdgeState *state = nullptr;
};

// The time limit of each outside program of an item: a hung program holds
// the pass, and the supervisor waiting for it, no longer than this.
constexpr unsigned kRouterCommandSeconds = 420;
// The largest file an outside program of an item may write (its output
// file included).
constexpr unsigned long long kRouterCommandFileBytes = 1ULL << 30;
// The largest measurement definitions file taken from the download server.
constexpr unsigned long long kMeasurementDefinitionsMax = 4ULL << 20;
// Above this many received files waiting in the queue or the export
// directory, routing pauses until they drain.
constexpr int kRouterBacklogMax = 100;
// The sender's own calling AE title.
constexpr const char kRouterAeTitle[] = "zorvik";
// Where the download server keeps the measurement definitions: this path,
// the account code and ".tsv".
constexpr const char kMeasurementDefinitionsPath[] = "/calvix_skyvar/SR/";

// Whether the options ask for a router: -P/-O, -r, a route (-C) on a device
// that is no ViewPoint client, the Downlink interface type, or POST.sh.
bool routerWanted(const EdgeConfig &config, const EdgeState &state);

// Starts the router's supervisor when routerWanted. Called once by the
// service body.
void startRouter(EdgeConfig &config, EdgeState &state);

// The supervisor plan: 20 s before anything, no pass while displayName.txt
// is empty (tested every 20 s), wait slices of 900 s, a pass whose stamp
// is older than 900 s ends after its item and is waited for (never a
// second pass beside it), 2 s between passes.
platform::SupervisorPlan routerPlan(RouterContext *context);

// One pass (context: a RouterContext).
void routerLoop(platform::WorkerPass &pass);

// The command that delivers one received file, as the pass composes it.
struct RouterCommand {
  std::vector<std::string> argv;  // empty: nothing can run (problem says why)
  bool sender = false;            // the toolkit's sender: retried once with tracing
  bool fromTemplate = false;      // DICOM_COMMAND.txt's: a problem goes to the cloud as LOG too
  std::string problem;
  // "NAME=value" entries for this command's environment alone.
  std::vector<std::string> environment;
};

// The command line of DICOM_COMMAND.txt's template: /bin/sh -c SCRIPT,
// where SCRIPT enters the data directory and runs the trimmed template with
// every placeholder a quoted reference to its variable (substituteTemplate);
// the values - the received file, the data and the export directory - are
// in the command's environment, never in its text. A template file that
// group or others may write, that is no regular file, or whose placeholders
// cannot each stand for one word of their value is refused; so is one that
// names the export directory while exportDir is null (the directory of the
// settings cannot be opened without a link on the way).
RouterCommand templateCommand(const char *dataDir, const std::string &file, const char *exportDir);

// The sender's arguments for the destination, or the problem.
RouterCommand senderCommand(const EdgeConfig &config, const std::string &aeTitle, const std::string &host,
                            const std::string &file);

// The sender's command run once more with tracing: "-v" becomes
// "-ll trace -dn".
std::vector<std::string> tracingSenderCommand(const std::vector<std::string> &argv);
