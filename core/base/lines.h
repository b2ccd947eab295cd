// The line reader of text files: whole lines of any length, and the
// statuses that tell why reading stopped.
#pragma once

#include <cstddef>
#include <cstdio>

class Memory;

// The next whole line with its line feed, however long; null at the end
// and on a failure, and *status says which. Pass the same buffer and size
// variables to every call. The buffer lives in the pool, or in the ring
// without one (a line must then fit the ring); it grows only as far as the
// line read so far needs. After kReadLineNul the next call reads the line
// after that one; after the other failures there is no sense in going on.
constexpr int kReadLineEnd = 0;       // the end of the file
constexpr int kReadLineNul = 1;       // the line holds a NUL byte: it is no text line
constexpr int kReadLineNoMemory = 2;  // no room for the line
constexpr int kReadLineIoError = 3;   // reading the file failed
char *readLine(char **buffer, size_t *size, FILE *file, Memory *pool, int *status);
// What stopped readLine, for messages: "holds a NUL byte", ...
const char *readLineProblem(int status);
