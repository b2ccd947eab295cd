// The second half of the service body: receiver certificate, device name,
// first contact with the cloud, the long-running threads and the main loop.
#pragma once

#include "edgehub/options.h"

// Puts the receiver certificate into the data directory when it is missing
// or empty; an existing certificate is never replaced.
void installReceiverCertificate(const char *dataDir);

// Replaces the built-in receiver certificate (PEM) that
// installReceiverCertificate writes; null restores the built-in one.
void setReceiverCertificate(const char *pem);

// Runs the service after its start-up checks; does not return in normal
// operation. Between passes of its main loop it calls serviceSafePoint, so
// that a paused service starts no new check-in.
int runServiceBody(EdgeConfig &config, EdgeState &state);
