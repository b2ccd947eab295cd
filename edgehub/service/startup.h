// The first half of the service body: options, start-up checks, working
// directories, the clean-up of what earlier runs left behind, and the
// applications text that the check-in reports.
#pragma once

#include <cstddef>

#include "edgehub/service/options.h"

// Locates the program, parses the options and makes the start-up checks.
// 0 when the service can go on; otherwise the exit code (1) after the
// message on standard error. With -q, standard error and standard output
// go to files in the data directory on success.
int serviceStartUp(int argc, char **argv, EdgeConfig &config, EdgeState &state);

// The checks and directories after the options are parsed.
int startUpChecks(EdgeConfig &config, EdgeState &state);

// Removes the files received from the cloud ("CR.*") and the temporary
// files of settings rewrites ("*.txt.SV.*") from the data directory, and
// every file in the delete directory. Only files go, sub-directories stay;
// a symbolic link is removed, never what it points to.
void removeLeftovers(const char *dataDir, const char *deleteDir);

// Work that a killed run of the service left: the scrubber's run
// directories in the queues and below the export directory go, and every
// file whose scrub was cut short in a queue gets its name back (any part of
// its output removed first), to be scrubbed once more. The sharing work
// directory and the queue references that workers had taken go too. The
// export directory is reached without a link on the way, or not at all.
void recoverInterruptedWork(const EdgeConfig &config, const EdgeState &state);

// Sends standard error into stderr.eh.txt and standard output into
// stdout.eh.txt in the data directory, both truncated, each held within
// kQuietOutputBytes (platform/outputkeeper.h: a full file becomes
// "<name>.1"). The environment variable EDGE_OUTPUT_BYTES lowers the bound
// (to kQuietOutputBytesMin at least). When the files cannot be used, both
// streams stay where they were, with a message. A thread waits for the
// keeper and starts another on the same files when it ends (the first time
// told in a LOG).
constexpr size_t kQuietOutputBytes = 4u << 20;
constexpr size_t kQuietOutputBytesMin = 1024;
void redirectQuietOutput(const char *dataDir);

// The service body: start-up, then runServiceBody. Ends the process with
// exit code 1 when the start-up fails; does not return otherwise.
int runService(int argc, char **argv);
