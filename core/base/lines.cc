#include "core/base/lines.h"

#include <cstdint>
#include <cstring>

#include "core/base/memory.h"

// A line buffer of size bytes: from the pool, never its ring fallback (the
// line must stay where it is while it is read), or from the ring when
// there is no pool and it fits there.
static char *lineBuffer(size_t size, Memory *pool) {
  if (pool) return pool->allocOrNull(size);
  return size < kScratchRingLimit ? scratchNew(size) : nullptr;
}

// Reads byte by byte rather than with fgets: fgets cannot tell a NUL in the
// line from the end of what it read.
char *readLine(char **buffer, size_t *size, FILE *file, Memory *pool, int *status) {
  *status = kReadLineEnd;
  if (!*buffer || *size == 0) {
    char *fresh = lineBuffer(4096, pool);
    if (!fresh) {
      *status = kReadLineNoMemory;
      return nullptr;
    }
    *buffer = fresh;
    *size = 4096;
  }
  size_t length = 0;
  bool nul = false;
  int c = EOF;
  flockfile(file);
  while ((c = getc_unlocked(file)) != EOF) {
    if (c == '\0') nul = true;
    if (nul) {
      // Read on to the line's end, so that the next call starts on a line.
      if (c == '\n') break;
      continue;
    }
    if (length + 1 >= *size) {
      // Double only once the bytes read fill the buffer.
      size_t grown = *size <= SIZE_MAX / 2 ? *size * 2 : 0;
      char *bigger = grown ? lineBuffer(grown, pool) : nullptr;
      if (!bigger) {
        funlockfile(file);
        *status = kReadLineNoMemory;
        return nullptr;
      }
      memcpy(bigger, *buffer, length);
      *buffer = bigger;
      *size = grown;
    }
    (*buffer)[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  bool failed = c == EOF && ferror(file);
  funlockfile(file);
  if (failed) {
    *status = kReadLineIoError;
    return nullptr;
  }
  if (nul) {
    *status = kReadLineNul;
    return nullptr;
  }
  if (length == 0) return nullptr;
  (*buffer)[length] = '\0';
  return *buffer;
}

const char *readLineProblem(int status) {
  switch (status) {
    case kReadLineEnd: return "was read whole";
    case kReadLineNul: return "holds a NUL byte and so is no text file";
    case kReadLineNoMemory: return "has a line too long for the memory there is";
    default: return "cannot be read";
  }
}
