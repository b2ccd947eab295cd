// Places for short-lived texts: the process-wide scratch ring and Memory
// pools; and the two small containers of the library, Array and
// GrowingString.
//
// Pool-or-ring rule: a helper that takes a Memory pool puts its result in
// the pool when one is given and in the scratch ring otherwise. A ring text
// lives until about 1 MiB of later ring requests have passed over it, so a
// caller that keeps one beyond the current step copies it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Every block handed out by the ring and the pools starts on this boundary,
// so that arrays of pointers may live there.
constexpr size_t kAllocAlign = 8;

constexpr size_t kScratchRingSize = 1048576;
// A request that would reach past this offset starts again at 0.
constexpr size_t kScratchRingLimit = 0xFFFFE;

// size bytes from the ring, the text (when given) copied in with its NUL;
// the caller asks for at least its length plus one.
char *scratchAlloc(const char *text, size_t size);
char *scratchDup(const char *text);
char *scratchNew(size_t size);
// For tests and benchmarks: the ring's start and its next free offset.
const char *scratchRingBase();
size_t scratchPosition();
void scratchSetPosition(size_t position);

// A bump-allocated block plus separately allocated chunks, all released
// together by reset() or the destructor. The block size is learned from
// earlier cycles: at least 10240 bytes, at most 102400, never shrinking.
class Memory {
 public:
  explicit Memory(int step = 1024);
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;
  virtual ~Memory();

  char *alloc(size_t size);
  // Like alloc, but null when memory runs out, never a ring block: for a
  // buffer that must outlive the ring or whose size comes from outside.
  char *allocOrNull(size_t size);
  char *allocCopy(const char *text, size_t size);
  char *strdup(const char *text);
  char *rawAlloc(size_t size);
  char *blockAlloc(size_t size);
  void addChunk(void *chunk);
  void reset();

  size_t blockSize() const { return blockSize_; }
  size_t preferredBlockSize() const { return preferredBlockSize_; }
  size_t cycleTotal() const { return cycleTotal_; }
  int chunkCount() const { return chunkCount_; }

  static constexpr size_t kMinBlock = 10240;
  static constexpr size_t kMaxBlock = 102400;

 private:
  int chunkCount_ = 0;
  int chunkCapacity_ = 0;
  void **chunks_ = nullptr;
  int step_;
  char *block_ = nullptr;
  size_t blockPosition_ = 0;
  size_t blockSize_ = 0;
  size_t cycleTotal_ = 0;
  size_t preferredBlockSize_ = 0;

  bool reserveChunk();
};

// The allocator behind pool blocks and chunks; tests replace it to make
// allocations fail.
extern void *(*poolMalloc)(size_t);

// A growable array of pointers that does not own what they point to.
template <class T>
class Array {
 public:
  Array() : items_(static_cast<T **>(malloc(sizeof(T *) * capacity_))) {}
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  virtual ~Array() { free(items_); }

  // Grows by 128 when the push finds the array one short of full.
  void push(T *item) {
    if (count_ + 1 >= capacity_) {
      T **grown = static_cast<T **>(realloc(items_, sizeof(T *) * (capacity_ + 128)));
      if (!grown) abort();
      items_ = grown;
      capacity_ += 128;
    }
    items_[count_++] = item;
  }
  T *at(int index) const { return items_[index]; }
  int count() const { return count_; }
  int capacity() const { return capacity_; }
  void clear() { count_ = 0; }

  // A new array of the same pointers, in the pool or the ring.
  T **copyTo(int *outCount, Memory *pool) const {
    size_t bytes = sizeof(T *) * (count_ ? count_ : 1);
    T **out = reinterpret_cast<T **>(pool ? pool->alloc(bytes) : scratchNew(bytes));
    if (count_) memcpy(out, items_, sizeof(T *) * count_);
    if (outCount) *outCount = count_;
    return out;
  }

 private:
  int count_ = 0;
  int capacity_ = 64;
  T **items_;
};

// An owned, always NUL-terminated text that grows as it is appended to.
class GrowingString {
 public:
  GrowingString();
  explicit GrowingString(const char *text);
  GrowingString(const GrowingString &) = delete;
  GrowingString &operator=(const GrowingString &) = delete;
  virtual ~GrowingString();

  // Appends n bytes, or the whole text when n is below 1; nothing when
  // bytes is null or starts with NUL.
  void append(const char *bytes, int n);
  void appendText(const char *text, int n) { append(text, n); }
  void appendNumber(unsigned value);
  // A copy of the content with its NUL, in the pool or the ring.
  char *copyOut(Memory *pool) const;

  const char *text() const { return text_; }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }

 private:
  char *text_;
  size_t length_ = 0;
  size_t capacity_ = 512;
};

// Texts packed one after the other, each with its NUL.
struct StringList {
  char *buffer = nullptr;
  size_t size = 0;
  size_t used = 0;
};
// Appends the text, growing the buffer by its length plus 1025 bytes when
// the text, its NUL and one more byte would not fit. 1 or 0 (no memory).
int appendToStringList(StringList *list, const char *text);
void freeStringList(StringList *list);
