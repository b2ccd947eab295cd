// Standard error and standard output into files of bounded size. The
// process's descriptors 2 and 1 become pipes that a keeper process reads,
// so whatever writes to them (every thread, and every child that inherits
// them) reaches the files through the keeper. The keeper holds each file
// within the bound: the write that would take a file beyond it first
// renames the file to "<name>.1", in place of the one before, and begins
// the file anew. The keeper ends once every writer has closed its end (the
// process and its children), so what a crashing process wrote last is
// kept too; it takes no signal of the service manager's for itself. A
// keeper that ends before (killed) leaves the streams writing into nothing:
// its starter waits for it (waitpid on *keeper) and starts another, which
// goes on with the files as they are.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace platform {

constexpr const char kOlderOutputSuffix[] = ".1";

enum class OutputFiles {
  kTruncate,  // begin both files anew
  kContinue,  // append to what they hold (a keeper that follows one ended)
};

// Opens errName and outName in dir (a link there is not followed, mode
// 0600) and starts the keeper, its process id in *keeper when given. false,
// with errno, when it could not: the descriptors then stay as they were.
bool keepOutputBounded(const char *dir, const char *errName, const char *outName, size_t bound,
                       OutputFiles files = OutputFiles::kTruncate, pid_t *keeper = nullptr);

}  // namespace platform
