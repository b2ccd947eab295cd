/*
 * Hands out short-lived memory in two ways. A process-wide ring claims aligned ranges under one
 * mutex and starts again at offset 0 when a range would pass its limit, so old texts are
 * overwritten rather than freed. A Memory pool bump-allocates from one block and puts whatever
 * does not fit into chunks of their own. The pool frees everything at reset, which also sizes the
 * next block. GrowingString and StringList are heap buffers grown by realloc.
 */
#include "core/base/memory.h"

#include <cstdio>

#include "core/base/log.h"

void *(*poolMalloc)(size_t) = malloc;

// Rounds up to the next multiple of kAllocAlign, which must be a power of two for the mask to
// work; with 8, 13 becomes 16 and 16 stays 16.
static size_t alignUp(size_t n) { return (n + kAllocAlign - 1) & ~(kAllocAlign - 1); }

// ---- scratch ring ----

alignas(16) static char ring[kScratchRingSize];
static size_t ringPosition = 0;
static PlatformMutex ringMutex = PLATFORM_MUTEX_INITIALIZER;

char *scratchAlloc(const char *text, size_t size) {
  if (size >= kScratchRingLimit) {
    // No caller asks for this much; serve it from the heap for good rather
    // than write past the ring.
    fprintf(stderr, "scratchAlloc: %zu bytes do not fit the scratch ring\n", size);
    char *big = static_cast<char *>(malloc(size ? size : 1));
    if (big && text) snprintf(big, size, "%s", text);
    return big;
  }
  // Only claiming the range needs the lock. Once ringPosition has moved past it, the copy below
  // can run unlocked, because no other request gets these bytes until the ring wraps.
  lockMutex(&ringMutex);
  size_t pos = alignUp(ringPosition);
  if (pos + size > kScratchRingLimit) pos = 0;
  char *block = ring + pos;
  ringPosition = pos + size;
  platform::mutexUnlock(&ringMutex);
  if (text && size) {
    size_t n = strnlen(text, size - 1);
    memcpy(block, text, n);
    block[n] = '\0';
  }
  return block;
}

char *scratchDup(const char *text) {
  if (!text) text = "";
  return scratchAlloc(text, strlen(text) + 1);
}

char *scratchNew(size_t size) { return scratchAlloc(nullptr, size); }

const char *scratchRingBase() { return ring; }

size_t scratchPosition() {
  lockMutex(&ringMutex);
  size_t pos = ringPosition;
  platform::mutexUnlock(&ringMutex);
  return pos;
}

void scratchSetPosition(size_t position) {
  lockMutex(&ringMutex);
  ringPosition = position < kScratchRingSize ? position : 0;
  platform::mutexUnlock(&ringMutex);
}

// ---- Memory ----

Memory::Memory(int step) : step_(step > 0 ? step : 1) {
  chunks_ = static_cast<void **>(malloc(sizeof(void *) * step_));
  chunkCapacity_ = chunks_ ? step_ : 0;
}

Memory::~Memory() {
  reset();
  free(chunks_);
}

// Allocates the block lazily on first use, sized from what earlier cycles learned, then bumps an
// aligned offset; null tells the caller to use a chunk instead.
char *Memory::blockAlloc(size_t size) {
  if (!block_) {
    size_t want = preferredBlockSize_ > kMinBlock ? preferredBlockSize_ : kMinBlock;
    block_ = static_cast<char *>(poolMalloc(want));
    if (!block_) return nullptr;
    blockSize_ = want;
    blockPosition_ = 0;
  }
  size_t pos = alignUp(blockPosition_);
  // Written as a subtraction so that a huge size cannot overflow pos + size. With a 10240-byte
  // block at position 10237, pos aligns to 10240 and any nonzero size fails.
  if (pos > blockSize_ || size > blockSize_ - pos) return nullptr;
  blockPosition_ = pos + size;
  return block_ + pos;
}

// Room for one more chunk; false when the chunk list cannot grow.
bool Memory::reserveChunk() {
  if (chunkCount_ + 1 < chunkCapacity_) return true;
  void **grown = static_cast<void **>(realloc(chunks_, sizeof(void *) * (chunkCapacity_ + step_)));
  if (!grown) return false;
  chunks_ = grown;
  chunkCapacity_ += step_;
  return true;
}

void Memory::addChunk(void *chunk) {
  if (!reserveChunk()) abort();
  chunks_[chunkCount_++] = chunk;
}

// Tries the block first, then a chunk of its own. When the heap fails, the bytes come from the
// scratch ring, which reset does not release and later ring requests overwrite.
char *Memory::rawAlloc(size_t size) {
  char *p = blockAlloc(size);
  if (!p) {
    p = static_cast<char *>(poolMalloc(size ? size : 1));
    if (p) {
      addChunk(p);
    } else {
      reportSystemError("Malloc Failure - using InternalCache space");
      return scratchNew(size);
    }
  }
  // Only pool bytes count toward the learned block size; the ring fallback above has already
  // returned.
  cycleTotal_ += size;
  return p;
}

char *Memory::alloc(size_t size) { return rawAlloc(size); }

char *Memory::allocOrNull(size_t size) {
  char *p = blockAlloc(size);
  if (!p) {
    if (!reserveChunk()) return nullptr;
    p = static_cast<char *>(poolMalloc(size ? size : 1));
    if (!p) return nullptr;
    chunks_[chunkCount_++] = p;
  }
  cycleTotal_ += size;
  return p;
}

char *Memory::allocCopy(const char *text, size_t size) {
  char *p = rawAlloc(size);
  if (p && text && size) {
    size_t n = strnlen(text, size - 1);
    memcpy(p, text, n);
    p[n] = '\0';
  }
  return p;
}

char *Memory::strdup(const char *text) {
  if (!text) text = "";
  return allocCopy(text, strlen(text) + 1);
}

void Memory::reset() {
  // Frees every chunk and the block, then lets this cycle's total decide the next block. A cycle
  // of 30000 bytes makes the next block 30000; a cycle of 200000 caps it at kMaxBlock; a smaller
  // cycle never shrinks it.
  for (int i = 0; i < chunkCount_; ++i) free(chunks_[i]);
  chunkCount_ = 0;
  free(block_);
  block_ = nullptr;
  blockPosition_ = 0;
  blockSize_ = 0;
  if (cycleTotal_ > preferredBlockSize_)
    preferredBlockSize_ = cycleTotal_ < kMaxBlock ? cycleTotal_ : kMaxBlock;
  cycleTotal_ = 0;
}

// ---- GrowingString ----

GrowingString::GrowingString() : text_(static_cast<char *>(malloc(512))) {
  if (!text_) abort();
  text_[0] = '\0';
}

GrowingString::GrowingString(const char *text) : GrowingString() { append(text, 0); }

GrowingString::~GrowingString() { free(text_); }

void GrowingString::append(const char *bytes, int n) {
  if (!bytes || !*bytes) return;
  size_t len = n < 1 ? strlen(bytes) : static_cast<size_t>(n);
  // Growth leaves 1024 bytes of slack. With capacity 512 and length 500, appending 20 bytes gives
  // 521 >= 512, so capacity becomes 512 + 20 + 1024 = 1556.
  if (len + length_ + 1 >= capacity_) {
    size_t grown = capacity_ + len + 1024;
    char *p = static_cast<char *>(realloc(text_, grown));
    if (!p) abort();
    text_ = p;
    capacity_ = grown;
  }
  memcpy(text_ + length_, bytes, len);
  length_ += len;
  text_[length_] = '\0';
}

void GrowingString::appendNumber(unsigned value) {
  char digits[16];
  snprintf(digits, sizeof digits, "%u", value);
  append(digits, 0);
}

char *GrowingString::copyOut(Memory *pool) const {
  char *out = pool ? pool->alloc(length_ + 1) : scratchNew(length_ + 1);
  memcpy(out, text_, length_ + 1);
  return out;
}

// ---- packed string list ----

int appendToStringList(StringList *list, const char *text) {
  size_t len = strlen(text);
  // Keeps one byte spare beyond the text and its NUL. When realloc fails, the list is left as it
  // was and 0 is returned.
  if (list->used + len + 2 > list->size) {
    size_t grown = list->size + len + 1025;
    char *p = static_cast<char *>(realloc(list->buffer, grown));
    if (!p) return 0;
    list->buffer = p;
    list->size = grown;
  }
  memcpy(list->buffer + list->used, text, len + 1);
  list->used += len + 1;
  return 1;
}

void freeStringList(StringList *list) {
  free(list->buffer);
  *list = StringList();
}
