/*
 * Tests the allocators of core/base/memory.h and the containers built on them. The Memory pool
 * hands out 8-byte-aligned pieces from a block, gives oversized requests a chunk of their own, and
 * sizes the next cycle's block from the bytes the last cycle used. The fixed scratch ring goes
 * back to its base when a request would pass its limit, and serves requests too large for it from
 * the heap. Array, GrowingString and StringList grow as they fill. The failure tests swap
 * poolMalloc for a function returning null and restore it afterwards.
 */
#include <cstdint>
#include <string>

#include "core/base/memory.h"
#include "testutil.h"

// True only when all size bytes starting at p lie inside the ring, so heap and pool memory fail
// it.
static bool inRing(const void *p, size_t size) {
  const char *c = static_cast<const char *>(p);
  return c >= scratchRingBase() && c + size <= scratchRingBase() + kScratchRingSize;
}

static bool aligned(const void *p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }

// ---- Memory pools ----

TEST(Memory, FirstBlockIs10240EvenWhenTheRequestDoesNotFit) {
  // The 1024 argument does not set the first block, which is 10240 bytes. The 20000-byte request
  // is larger than that block, so it gets a chunk but still counts in cycleTotal.
  Memory pool(1024);
  pool.alloc(20000);
  EXPECT_EQ(pool.blockSize(), 10240u);
  EXPECT_EQ(pool.chunkCount(), 1);  // the request went to a chunk of its own
  EXPECT_EQ(pool.cycleTotal(), 20000u);
}

TEST(Memory, BlockSizeIsLearnedFromCycles) {
  // Each row is one cycle of allocations, then a reset; the block of the
  // next cycle must have the size learned so far.
  struct Step {
    size_t cycleBytes, wantPreferred;
  } steps[] = {
      {100, 10240},      // below the minimum: the block stays 10240
      {30000, 30000},    // a larger cycle raises it
      {5000, 30000},     // a smaller one never shrinks it
      {200000, 102400},  // capped at 102400
      {1000, 102400},
  };
  Memory pool(1024);
  size_t preferred = 0;
  // Each cycle allocates its bytes in 1000-byte pieces with a smaller last piece, so cycleTotal
  // equals cycleBytes. After reset, the preferred size is the largest capped total so far: 100,
  // then 30000, still 30000 after 5000, then 102400.
  for (const auto &s : steps) {
    for (size_t done = 0; done < s.cycleBytes; done += 1000)
      pool.alloc(std::min<size_t>(1000, s.cycleBytes - done));
    EXPECT_EQ(pool.cycleTotal(), s.cycleBytes);
    pool.reset();
    preferred = std::max(preferred, std::min<size_t>(s.cycleBytes, 102400));
    EXPECT_EQ(pool.preferredBlockSize(), preferred);
    // One allocation opens the block being checked. It is never below 10240, so a preferred size
    // of 100 still gives 10240.
    pool.alloc(1);
    EXPECT_EQ(pool.blockSize(), std::max<size_t>(10240, s.wantPreferred)) << s.cycleBytes;
    pool.reset();
  }
}

TEST(Memory, AllocationsAreAlignedForPointers) {
  Memory pool(1024);
  // Odd sizes push each following piece off alignment unless the pool rounds up; 20000 goes to a
  // chunk and must be aligned too.
  for (size_t size : {1, 3, 5, 7, 9, 13, 100, 20000, 2}) {
    char *p = pool.alloc(size);
    EXPECT_TRUE(aligned(p)) << size;
    // Storing a pointer in each piece large enough shows that the piece can hold one.
    if (size >= sizeof(void *)) *reinterpret_cast<void **>(p) = p;
  }
  for (size_t size : {1, 3, 5, 17}) EXPECT_TRUE(aligned(scratchNew(size))) << size;
}

// allocCopy's size counts the NUL, so a size of 4 copies "abc". A null string is copied as the
// empty string.
TEST(Memory, CopiesKeepTheText) {
  Memory pool(1024);
  EXPECT_STREQ(pool.strdup("hostName.txt"), "hostName.txt");
  EXPECT_STREQ(pool.allocCopy("abcdef", 4), "abc");  // cut to the size asked for
  EXPECT_STREQ(pool.strdup(nullptr), "");
}

static void *failingMalloc(size_t) { return nullptr; }

// With malloc failing, alloc falls back to the ring and logs the message. Nothing counts as a
// chunk or against the cycle.
TEST(Memory, FallsBackToTheRingWhenMemoryRunsOut) {
  Memory pool(1024);
  void *(*saved)(size_t) = poolMalloc;
  poolMalloc = failingMalloc;
  testing::internal::CaptureStderr();
  char *p = pool.alloc(100);
  std::string err = testing::internal::GetCapturedStderr();
  poolMalloc = saved;
  EXPECT_TRUE(inRing(p, 100));
  EXPECT_NE(err.find("Malloc Failure - using InternalCache space"), std::string::npos) << err;
  EXPECT_EQ(pool.chunkCount(), 0);
  EXPECT_EQ(pool.cycleTotal(), 0u);
}

// allocOrNull returns null instead. Once the real malloc is back, twice kMaxBlock is too big for a
// block and becomes a chunk outside the ring.
TEST(Memory, AllocOrNullNeverFallsBackToTheRing) {
  Memory pool(1024);
  void *(*saved)(size_t) = poolMalloc;
  poolMalloc = failingMalloc;
  char *p = pool.allocOrNull(100);
  poolMalloc = saved;
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(pool.cycleTotal(), 0u);
  char *q = pool.allocOrNull(Memory::kMaxBlock * 2);  // past the block: a chunk
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(inRing(q, 1));
  EXPECT_EQ(pool.chunkCount(), 1);
}

// ---- scratch ring ----

TEST(ScratchRing, WrapsBeforeTheEnd) {
  struct Case {
    size_t position, size, wantOffset;
  } cases[] = {
      {1048570, 16, 0},              // the documented wrap
      {1048560, 14, 1048560},        // ends exactly at the limit: still fits
      {1048560, 15, 0},
      {1048568, 8, 0},               // aligned up to the end of the ring
      {5, 8, 8},                     // aligned up
      {0, 16, 0},
  };
  // A piece ending at offset 1048574 stays where it is, while one ending at 1048575 starts again
  // at 0. A start is first rounded up to 8, so 5 becomes 8.
  for (const auto &c : cases) {
    scratchSetPosition(c.position);
    char *p = scratchAlloc(nullptr, c.size);
    EXPECT_EQ(static_cast<size_t>(p - scratchRingBase()), c.wantOffset) << c.position << "+" << c.size;
    EXPECT_TRUE(inRing(p, c.size));
  }
}

TEST(ScratchRing, NeverHandsOutBytesPastTheEnd) {
  // Positions in the last 300 bytes, stepping by 7, are tried with each size. memset writes every
  // byte handed out, so an overrun would write outside the ring.
  for (size_t pos = kScratchRingSize - 300; pos <= kScratchRingSize; pos += 7) {
    for (size_t size : {1, 2, 8, 63, 64, 100, 4096}) {
      scratchSetPosition(pos < kScratchRingSize ? pos : 0);
      char *p = scratchAlloc(nullptr, size);
      ASSERT_TRUE(inRing(p, size)) << pos << "+" << size;
      memset(p, 'x', size);
    }
  }
}

// A request of twice the ring comes from the heap with the text copied in, and the caller frees
// it.
TEST(ScratchRing, TooLargeARequestIsNotServedFromTheRing) {
  testing::internal::CaptureStderr();
  char *p = scratchAlloc("big", 2 * kScratchRingSize);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(inRing(p, 1));
  EXPECT_STREQ(p, "big");
  free(p);
}

TEST(ScratchRing, DupCopiesWithNul) {
  char *a = scratchDup("abc");
  char *b = scratchDup("def");
  EXPECT_STREQ(a, "abc");
  EXPECT_STREQ(b, "def");
  // "abc" and its NUL take 4 bytes, so the next dup starts at least 4 bytes later.
  EXPECT_GE(b - a, 4);
}

// ---- Array ----

TEST(Array, GrowsOnThePushThatMakes64) {
  // Capacity starts at 64. The push that brings the count to 64 adds 128 (to 192), and the push
  // that reaches 192 adds another 128 (to 320).
  Array<char> items;
  char c = 'x';
  EXPECT_EQ(items.capacity(), 64);
  for (int i = 0; i < 63; ++i) items.push(&c);
  EXPECT_EQ(items.capacity(), 64);
  items.push(&c);
  EXPECT_EQ(items.count(), 64);
  EXPECT_EQ(items.capacity(), 192);
  for (int i = 0; i < 128; ++i) items.push(&c);
  EXPECT_EQ(items.capacity(), 320);
  items.clear();
  EXPECT_EQ(items.count(), 0);
}

// copyTo returns the stored pointers, not copies of the texts. The array comes from the ring when
// the pool is null and from the pool otherwise, and n gets the count.
TEST(Array, CopyToHandsOutTheSamePointers) {
  Array<char> items;
  char a[] = "one", b[] = "two";
  items.push(a);
  items.push(b);
  int n = -1;
  char **ring = items.copyTo(&n, nullptr);
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(inRing(ring, 2 * sizeof(char *)));
  EXPECT_EQ(ring[0], a);
  EXPECT_EQ(ring[1], b);
  Memory pool(1024);
  char **pooled = items.copyTo(&n, &pool);
  EXPECT_FALSE(inRing(pooled, 1));
  EXPECT_EQ(pooled[1], b);
}

// ---- GrowingString ----

TEST(GrowingString, GrowsByTheNeedPlus1024) {
  // The 511 characters and their NUL would fill 512 bytes exactly, yet the string grows to 2047,
  // which is 512 + 511 + 1024.
  GrowingString s;
  EXPECT_EQ(s.capacity(), 512u);
  std::string chars(511, 'a');
  s.append(chars.c_str(), 0);
  EXPECT_EQ(s.capacity(), 2047u);
  EXPECT_EQ(s.length(), 511u);
  EXPECT_EQ(std::string(s.text()), chars);
}

// Empty, NUL-led and null texts add nothing whatever length is given, while "|" is added whole
// with 0 or -1. appendText takes the first 3 bytes, and appendNumber writes up to 4294967295 in
// full.
TEST(GrowingString, AppendsTextBytesAndNumbers) {
  GrowingString s("id=");
  s.append("", 5);            // nothing
  s.append("\0abc", 4);       // starts with NUL: nothing
  s.append(nullptr, 3);       // nothing
  s.appendText("xyz123", 3);  // first 3 bytes
  s.append("|", -1);
  s.appendNumber(0);
  s.append("|", 0);
  s.appendNumber(4294967295u);
  EXPECT_STREQ(s.text(), "id=xyz|0|4294967295");
  Memory pool(1024);
  EXPECT_STREQ(s.copyOut(&pool), "id=xyz|0|4294967295");
  EXPECT_STREQ(s.copyOut(nullptr), "id=xyz|0|4294967295");
}

// 5000 pieces force many regrowths, and every byte must survive them with room left for the NUL.
TEST(GrowingString, LongAppendsKeepEveryByte) {
  GrowingString s;
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    std::string piece = std::to_string(i) + ",";
    s.append(piece.c_str(), 0);
    want += piece;
  }
  EXPECT_EQ(std::string(s.text()), want);
  EXPECT_LT(s.length(), s.capacity());
}

// Texts are packed back to back, each with its NUL, and each append returns 1. 300 texts must grow
// the buffer, and used stays below size.
TEST(StringList, PacksTextsWithTheirNul) {
  StringList list;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    std::string t = "item" + std::to_string(i);
    ASSERT_EQ(appendToStringList(&list, t.c_str()), 1);
    want += t;
    want += '\0';
  }
  EXPECT_EQ(std::string(list.buffer, list.used), want);
  EXPECT_LT(list.used, list.size);
  freeStringList(&list);
}
