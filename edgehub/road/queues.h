// The processing queues: dealing the received files to the workers and
// their supervisors.
//
// The DICOM receiver writes into Q. With one worker the worker of Q
// processes its files itself; with n > 1 it only deals them to Q1 ... Qn,
// renamed "%010u.%s" by their modification time, whose workers process
// them in parallel. Every processed file moves on to the export directory.
#pragma once

#include "edgehub/service/options.h"
#include "platform/supervisor.h"

// The settings a queue worker reads.
struct ProcessingContext {
  EdgeConfig *config = nullptr;
  EdgeState *state = nullptr;
};

// Appended to a queue file's name, beside it, when it can be neither moved
// nor deleted; such a file is never taken again.
constexpr const char kBadMarker[] = ".BAD";
constexpr const char kBadMarkerText[] = "move/rm failed";
// A file in a queue whose content is the path of a file to process in place.
constexpr const char kReferenceSuffix[] = ".REF";
// A worker takes a reference by renaming it to its name with this appended,
// and removes it under that name when the file is done (or renames it back
// when the file waits for a later pass). The sharing handler that wrote the
// reference removes it itself when it comes to the file first, and
// otherwise waits while the claimed name exists.
constexpr const char kReferenceClaimSuffix[] = ".taken";
// Put after the export name of a file passed on unprocessed.
constexpr const char kUnprocessedSuffix[] = "._UNP_";
// Files younger than this many seconds delay the pass by their age.
constexpr int kYoungFileSeconds = 7;

// Starts the supervisors of the processing queues (Q, and Q1 ... Qn with
// their directories when the worker count is above 1) when a processing
// mode is on. Called once by the service body.
void startProcessingSupervisors(EdgeConfig &config, EdgeState &state);

// The supervisor plan of the queue of a worker index (10 s before the first
// pass, wait slices of 1800 s, a pass without a finished file for 1800 s is
// abandoned, 5 s between passes).
platform::SupervisorPlan processingPlan(int workerIndex, ProcessingContext *context);

// One pass of a queue worker over its queue directory (context: a
// ProcessingContext).
void processingQueueWorker(platform::WorkerPass &pass);

// The queue directory of a worker index: Q, or Q followed by the index.
std::string workerQueueDir(const EdgeConfig &config, int workerIndex);

// strcmp of two text pointers, for the sort of a pass's file list.
int compareNames(const void *a, const void *b);

// The number of the queue that received the last dealt file (0 at start).
int dealingCounter();
