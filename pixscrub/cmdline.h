// The command line of pixscrub.
#pragma once

#include "pixscrub/settings.h"

// Parses and checks argv into settings. Returns -1 when the run goes on,
// otherwise the exit status to end with (0 after usage or version, 1 after
// an error).
int evaluateCommandLine(int argc, char *argv[], ScrubSettings &settings);
