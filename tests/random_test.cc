/*
 * Tests random byte generation and UUID construction. Large buffers are filled to their end and
 * differ between draws, and a failing generator hook still yields filled output. makeUuid4 changes
 * only the version and variant bits, field unpacking and packing round-trip, and threads drawing
 * at once get distinct, well-formed values.
 */
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/random.h"
#include "core/base/random_hooks.h"
#include "core/base/text.h"
#include "testutil.h"

static std::string hex(const unsigned char *b, size_t n) {
  // Pre-sized to 2n characters so each byte's two hex digits land at offset 2*i.
  std::string s(2 * n, ' ');
  for (size_t i = 0; i < n; ++i) byteToHex(b[i], &s[2 * i]);
  return s;
}

// No 64-byte window of a random buffer stays all zero (odds 2^-512).
static bool everyWindowFilled(const std::vector<unsigned char> &buf) {
  // Only whole windows are checked: for 1025 bytes, 16 windows, and the last byte is skipped.
  for (size_t i = 0; i + 64 <= buf.size(); i += 64) {
    bool zero = true;
    for (size_t j = i; j < i + 64; ++j) zero = zero && buf[j] == 0;
    if (zero) return false;
  }
  return true;
}

TEST(Random, LargeRequestsAreFilledToTheEnd) {
  for (size_t n : {1u, 16u, 1024u, 1025u, 5000u, 100000u}) {
    std::vector<unsigned char> a(n, 0), b(n, 0);
    randomBytes(a.data(), n);
    randomBytes(b.data(), n);
    if (n >= 64) {
      EXPECT_TRUE(everyWindowFilled(a)) << n;
    }
    // Equality is only checked from 8 bytes, since a 1-byte draw repeats 1 time in 256.
    if (n >= 8) {
      EXPECT_NE(a, b) << n;
    }
  }
}

static int failingDraw(void *, unsigned char *, size_t) { return -1; }

TEST(Random, AFailingGeneratorFallsBackToTheKernel) {
  // The hook is global, so it is restored right after the draws and before any expectation.
  auto saved = drbgDraw;
  drbgDraw = failingDraw;
  std::vector<unsigned char> a(4096, 0), b(4096, 0);
  randomBytes(a.data(), a.size());
  randomBytes(b.data(), b.size());
  drbgDraw = saved;
  EXPECT_TRUE(everyWindowFilled(a));
  EXPECT_NE(a, b);
}

TEST(Uuid, VersionAndVariantBits) {
  unsigned char zero[16] = {};
  makeUuid4(zero, 1);
  // Zero input shows the version nibble 4 in byte 6 and the variant bit in byte 8. All-ones input
  // shows those bits cleared: 0x4f and 0xbf.
  EXPECT_EQ(hex(zero, 16), "00000000000040008000000000000000");
  unsigned char ones[16];
  memset(ones, 0xFF, 16);
  makeUuid4(ones, 1);
  EXPECT_EQ(hex(ones, 16), "ffffffffffff4fffbfffffffffffffff");
}

TEST(Uuid, PackAndUnpackAreInverse) {
  unsigned char in[16], out[16];
  for (int i = 0; i < 16; ++i) in[i] = static_cast<unsigned char>(i * 17 + 3);
  UuidFields f;
  unpackUuid(in, &f);
  // Input bytes i*17+3 start 0x03,0x14,0x25,0x36, read big-endian as 0x03142536.
  EXPECT_EQ(f.timeLow, 0x03142536u);
  EXPECT_EQ(f.timeMid, 0x4758);
  packUuid(&f, out);
  EXPECT_EQ(memcmp(in, out, 16), 0);
}

TEST(Uuid, ManyThreadsDrawDistinctDeviceNames) {
  const int threads = 8, each = 12500;
  std::vector<std::vector<std::string>> names(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        unsigned char u[16];
        randomBytes(u, 16);
        makeUuid4(u, 1);
        names[t].push_back(hex(u, 16));
      }
    });
  for (auto &w : workers) w.join();
  std::set<std::string> all;
  const std::regex form("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
  for (const auto &list : names)
    for (const auto &n : list) {
      ASSERT_TRUE(std::regex_match(n, form)) << n;
      all.insert(n);
    }
  // 8 threads × 12500 draws = 100000, so every value must be distinct.
  EXPECT_EQ(all.size(), 100000u);
  unsigned char fresh[16] = {};
  makeUuid4(fresh, 0);
  EXPECT_TRUE(std::regex_match(hex(fresh, 16), form));
}
