// The local API port: a listener that opens the port, one thread that
// accepts connections and gathers their requests without waiting on any one
// peer (edgehub/api/apicollect.h), and a fixed pool of threads that serve whole
// requests one at a time. A connection carries one request: an HL7 message
// (first byte 0x0B), acknowledged only once it is stored in the HL7 input
// directory, or a JSON request - a ping, "DICOM send" (an upload of a DICOM
// file of the export tree; in the anonymising mode of a processed copy of
// it), or anything else, relayed to the cloud under the device's identity.
// The texts and their readers are in edgehub/api/apitext.h.
//
// Only loopback peers and those that APIallow.txt in the data directory
// lists may use the port; every other connection is closed unanswered and
// reported at a bounded rate (edgehub/api/apirefusal.h): on standard error,
// and once per host in a LOG that a thread of the port sends to the cloud.
#pragma once

#include <cstddef>

#include "edgehub/service/options.h"

// The port's threads' stack as the service asks for it (the thread layer
// raises it to its floor), and the bound of every reply.
constexpr unsigned kApiThreadStack = 64 * 1024;
constexpr unsigned kApiReceiveMs = 60000;
// One receive takes at most this many bytes.
constexpr unsigned kApiReceiveMax = 8191;
// Accept failures after which the gathering thread gives up.
constexpr int kApiAcceptErrorMax = 500;
// Whole requests waiting for a serving thread, at most; one beyond is
// refused (the negative acknowledgement or "error" at once). Their bytes
// count against the gathering's cap (edgehub/api/apicollect.h).
constexpr size_t kApiWaitingMax = 64;
// A device without display name sends a heartbeat before a request at most
// this often.
constexpr long kApiHeartbeatSeconds = 8;

// Writes APIport.txt and starts the listener when the port and the
// accept-thread count are set. Called once by the service body, before the
// other long-running threads.
void startApiPort(EdgeConfig &config, EdgeState &state);

// The listener thread (arg unused): opens the port and starts the LOG
// thread, the gathering thread and the accept-thread count of serving
// threads, then ends. A socket that cannot be made, bound or listened on
// ends the process with exit code 1.
void apiPortServer(void *unused);

// The gathering thread (arg: a SocketHolder of the listening socket, which
// it deletes): accepts, and hands whole requests to the serving threads.
void apiPortCollector(void *holder);

// A serving thread (arg unused).
void apiPortClient(void *unused);
