// Threads with handles that can be waited for with a time limit and closed
// whether or not the thread has ended.
#pragma once

#include <cstddef>

namespace platform {

struct ThreadRecord;
typedef ThreadRecord *ThreadHandle;

// TLS and name resolution need far more stack than small service threads
// would otherwise get.
constexpr size_t kMinThreadStack = 512 * 1024;

// Starts fn(arg) in a new thread with at least kMinThreadStack bytes of
// stack; null when the thread cannot be created.
ThreadHandle startThread(void (*fn)(void *), void *arg, size_t stackSize);

// true when the thread has ended, waiting at most ms milliseconds for it.
bool waitThread(ThreadHandle handle, unsigned ms);

// Gives up the handle; a thread still running goes on by itself.
void closeThread(ThreadHandle handle);

}  // namespace platform
