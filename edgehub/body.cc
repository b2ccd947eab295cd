#include "edgehub/body.h"

#include <cstdio>

#include "edgehub/service.h"
#include "platform/sync.h"

// Not yet in place: the certificate text comes with the device-name step.
void installReceiverCertificate(const char *dataDir) {}

// One idle round stands where the main loop will run one check-in.
static const unsigned kIdleRoundMs = 1000;

// Until the device name, the first contact, the threads and the main loop
// are built, the body idles: each round passes the safe point (where a
// paused service holds) and, with -v, says so on standard error.
int runServiceBody(EdgeConfig &config, EdgeState &state) {
  for (unsigned long round = 1;; ++round) {
    serviceSafePoint(state);
    if (state.verbose) fprintf(stderr, "Idle round %lu\n", round);
    platform::sleepMs(kIdleRoundMs);
  }
  return 0;
}
