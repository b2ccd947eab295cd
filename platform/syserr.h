#pragma once

#include <cstddef>

namespace platform {

// The system's message text for an error number, written into buf.
const char *systemErrorText(int code, char *buf, size_t size);

}  // namespace platform
