// The second half of the service body: device name,
// first contact with the cloud, the long-running threads and the main loop.
#pragma once

#include "edgehub/service/options.h"

// Runs the service after its start-up checks; does not return in normal
// operation. Between passes of its main loop it calls serviceSafePoint, so
// that a paused service starts no new check-in.
int runServiceBody(EdgeConfig &config, EdgeState &state);
