// The second half of the service body: device name,
// first contact with the cloud, the long-running threads and the main loop.
#pragma once

#include <string>

#include "edgehub/service/options.h"

// Runs the service after its start-up checks; does not return in normal
// operation. Between passes of its main loop it calls serviceSafePoint, so
// that a paused service starts no new check-in.
int runServiceBody(EdgeConfig &config, EdgeState &state);

// What the service says at start (standard error, then the cloud) when the
// kernel's link protections (platform/sysinfo.h) are not both on: the
// directories it takes files from lie in folders other accounts write, and
// it relies on the kernel to keep those accounts from linking files they
// may not read into them. "" when both are on.
std::string linkProtectionWarning();
