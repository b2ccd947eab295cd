// One transcode run: probe, skips, decision and the tools, ending with the
// output in place or the input untouched.
#pragma once

#include "transcodr/options.h"

// The exit status: 0 when the output (or the replaced input) is ready,
// every skip included; 1 otherwise. Messages go to standard error.
int runTranscode(const TranscodeOptions &options);
