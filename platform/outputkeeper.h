// Standard error and standard output into files of bounded size. The
// process's descriptors 2 and 1 become pipes that a keeper process reads,
// so whatever writes to them (every thread, and every child that inherits
// them) reaches the files through the keeper. The keeper holds each file
// within the bound: the write that would take a file beyond it first
// renames the file to "<name>.1", in place of the one before, and begins
// the file anew. The keeper ends once every writer has closed its end (the
// process and its children), so what a crashing process wrote last is
// kept too; it takes no signal of the service manager's for itself.
#pragma once

#include <cstddef>

namespace platform {

constexpr const char kOlderOutputSuffix[] = ".1";

// Opens errName and outName in dir (truncated; a link there is not
// followed, mode 0600) and starts the keeper. false, with errno, when it
// could not: the descriptors then stay as they were.
bool keepOutputBounded(const char *dir, const char *errName, const char *outName, size_t bound);

}  // namespace platform
