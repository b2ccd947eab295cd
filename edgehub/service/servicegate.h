// The service's hold points, beneath the service wrapper: the gate at which
// a paused service holds its main loop, and the end of the process.
#pragma once

#include "edgehub/service/options.h"

// Ends the process with this exit code: standard output and error are
// flushed, and no destructor runs under threads that may still use what it
// would destroy.
[[noreturn]] void endServiceProcess(int code);

// The body's safe point between two passes of its main loop: returns at once
// while the service runs; while it is paused, holds the caller until the
// service continues. Nothing that the caller holds may be a lock.
void serviceSafePoint(const EdgeState &state);

// Closes (pause) or opens (continue) the gate at the safe point.
void setServiceGate(bool closed);
