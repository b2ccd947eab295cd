// The background processing mode of the scrubber and the transcoder: work
// that must never slow the clinic's own use of the PC.
#pragma once

namespace platform {

// Puts the calling process at the lowest CPU priority and in the idle I/O
// class, which the programs it starts inherit. 1 when both took effect.
// With EDGE_KEEP_PRIORITY=1 in the environment (the tests' runs, beside
// builds and other work that would starve the lowest priority) it changes
// nothing and gives 0.
int enterBackgroundMode();

}  // namespace platform
