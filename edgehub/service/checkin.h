// The check-in: the service's periodic contact with the cloud. It reports
// versions, name, addresses, ports, state, interfaces and operating system
// in a "heartbeat", applies the answer, and reports failed DICOM receptions.
// A check-in spreads itself over the loop period: it pauses a third of the
// period before the heartbeat, after it and after the failure report.
#pragma once

#include <cstddef>

#include "edgehub/service/options.h"

// The heartbeat payload is cut to this many characters.
constexpr size_t kHeartbeatPayloadMax = 649;

// One check-in of the running program; returns 0. Runs as a thread
// function or is called directly; the argument is not used.
int checkInIteration(void *unused);

// The loop period in seconds: -s, but at most 60 while the device has no
// display name.
int loopPeriod();
int loopPeriod(const EdgeConfig &config);

// Up to three IPv4 addresses of the adapters that are up: an Ethernet
// adapter's first, then "," and the others joined by ", "; "127.0.0.1"
// when there is none. Cut to size.
void getInternalIps(char *buffer, size_t size);

// The process id of the DICOM receiver; 0 when it does not run.
long findStorescpPid();

// The heartbeat payload from the data directory, the records and the facts
// given, into out (at most kHeartbeatPayloadMax characters, cut to size).
void buildHeartbeatPayload(const EdgeConfig &config, const char *internalIps, long storescpPid, char *out,
                           size_t size);
