/*
 * Runs single DES in ECB mode for the legacy protected form, with PC-2 supplied by the caller.
 * desKeySetup derives sixteen 48-bit round keys from PC-1, per-round rotations of two 28-bit
 * halves, and the given PC-2. desCryptBlock runs sixteen Feistel rounds between the initial and
 * final permutations, taking the round keys in reverse to decipher. desEncrypt and desDecrypt copy
 * the data into a fresh NUL-terminated buffer and cipher its whole 8-byte blocks in place. Each
 * uses a schedule built from the settings' legacy key and table, wiped afterwards.
 */
#include "core/crypto/des.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/platform_util.h>

#include "core/crypto/cipher_settings.h"
#include "core/base/text.h"

// Tables of FIPS 46-3: entries count bit positions from 1, most significant
// bit first.

static const unsigned char kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

static const unsigned char kFinalPermutation[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

static const unsigned char kExpansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

static const unsigned char kPermutation[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

static const unsigned char kPc1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

static const unsigned char kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

static const unsigned char kSboxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Output bit j (from the top) is input bit table[j] of a width-bit value.
static uint64_t permute(uint64_t in, int width, const unsigned char *table, int count) {
  uint64_t out = 0;
  // Entry 1 takes the top bit (shift width - 1) and entry width the lowest (shift 0). Bits are
  // collected top first, so the result holds count bits at its low end.
  for (int j = 0; j < count; ++j) out = out << 1 | ((in >> (width - table[j])) & 1);
  return out;
}

// Bytes are unsigned here, so 0x80..0xFF never smear into the high bits.
static uint64_t loadBlock(const unsigned char *b) {
  uint64_t v = 0;
  // Big-endian: byte 0 becomes the top 8 bits, matching the tables' most-significant-first
  // numbering.
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

static void storeBlock(uint64_t v, unsigned char *b) {
  // The reverse of loadBlock: byte 7 takes the lowest 8 bits.
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v);
}

static uint32_t rotate28(uint32_t half, int by) {
  // The mask drops the bits shifted above bit 27; by is 1 or 2, taken from kRotations.
  return ((half << by) | (half >> (28 - by))) & 0x0FFFFFFF;
}

void desKeySetup(DesKeySchedule *schedule, const unsigned char key[8], const unsigned char pc2[48]) {
  // PC-1 keeps 56 of the 64 key bits. C is the top 28 of them and D the low 28.
  uint64_t cd = permute(loadBlock(key), 64, kPc1, 56);
  uint32_t c = static_cast<uint32_t>(cd >> 28), d = static_cast<uint32_t>(cd & 0x0FFFFFFF);
  // Rotations accumulate: the third round's halves are rotated 1 + 1 + 2 = 4 places from the PC-1
  // output.
  for (int round = 0; round < 16; ++round) {
    c = rotate28(c, kRotations[round]);
    d = rotate28(d, kRotations[round]);
    // Each pc2 entry indexes the 56-bit CD value, which is why the settings file only accepts
    // 1..56.
    schedule->roundKey[round] = permute(static_cast<uint64_t>(c) << 28 | d, 56, pc2, 48);
  }
}

static uint32_t feistel(uint32_t r, uint64_t roundKey) {
  // The expansion spreads the 32-bit half to 48 bits to line up with the round key.
  uint64_t e = permute(r, 32, kExpansion, 48) ^ roundKey;
  uint32_t s = 0;
  for (int box = 0; box < 8; ++box) {
    // Box 0 takes the top six bits (shift 42) and box 7 the lowest six (shift 0).
    unsigned six = static_cast<unsigned>(e >> (42 - 6 * box)) & 0x3F;
    // The row is the outer two bits and the column the middle four. six = 0b100011 gives row 3,
    // column 1.
    unsigned row = (six >> 4 & 2) | (six & 1);
    unsigned column = six >> 1 & 0xF;
    s = s << 4 | kSboxes[box][row * 16 + column];
  }
  return static_cast<uint32_t>(permute(s, 32, kPermutation, 32));
}

void desCryptBlock(const DesKeySchedule *schedule, const unsigned char in[8], unsigned char out[8],
                   int decrypt) {
  uint64_t block = permute(loadBlock(in), 64, kInitialPermutation, 64);
  uint32_t l = static_cast<uint32_t>(block >> 32), r = static_cast<uint32_t>(block);
  for (int round = 0; round < 16; ++round) {
    // Deciphering runs the same rounds with the keys reversed, from 15 down to 0.
    uint32_t next = l ^ feistel(r, schedule->roundKey[decrypt ? 15 - round : round]);
    l = r;
    r = next;
  }
  // The halves leave the last round swapped.
  storeBlock(permute(static_cast<uint64_t>(r) << 32 | l, 64, kFinalPermutation, 64), out);
}

static char *heapBuffer(size_t size) {
  char *p = static_cast<char *>(malloc(size));
  if (!p) {
    fprintf(stderr, "des: out of memory for %zu bytes\n", size);
    abort();
  }
  return p;
}

static void legacySchedule(int keyNumber, DesKeySchedule *schedule) {
  assert(keyNumber == kDesLegacyKey);
  (void)keyNumber;
  CipherSettings settings;
  copyCipherSettings(&settings);
  desKeySetup(schedule, settings.legacyKey, settings.legacyKeySchedule);
  mbedtls_platform_zeroize(&settings, sizeof settings);
}

static void cryptBlocks(int keyNumber, unsigned char *bytes, size_t n, int decrypt) {
  DesKeySchedule schedule;
  legacySchedule(keyNumber, &schedule);
  // at + 8 <= n stops before a trailing part block, which is left unchanged.
  for (size_t at = 0; at + kDesBlockSize <= n; at += kDesBlockSize)
    desCryptBlock(&schedule, bytes + at, bytes + at, decrypt);
  mbedtls_platform_zeroize(&schedule, sizeof schedule);
}

char *desEncrypt(int keyNumber, const void *bytes, size_t n, size_t *outLength) {
  if (!bytes) n = 0;
  // Rounds up to whole blocks: n = 13 gives padded = 16 with three blanks, and n = 0 gives an
  // empty result.
  size_t padded = (n + kDesBlockSize - 1) / kDesBlockSize * kDesBlockSize;
  char *out = heapBuffer(padded + 1);
  if (n) memcpy(out, bytes, n);
  // The padding is blanks rather than zeros, so deciphering with trim removes it.
  memset(out + n, ' ', padded - n);
  out[padded] = '\0';
  cryptBlocks(keyNumber, reinterpret_cast<unsigned char *>(out), padded, 0);
  if (outLength) *outLength = padded;
  return out;
}

char *desDecrypt(int keyNumber, const void *bytes, size_t n, size_t *outLength, int trim) {
  // n = 13 keeps 8 bytes and drops the trailing 5; a null bytes pointer gives an empty result.
  size_t whole = bytes ? n / kDesBlockSize * kDesBlockSize : 0;
  char *out = heapBuffer(whole + 1);
  if (whole) memcpy(out, bytes, whole);
  out[whole] = '\0';
  cryptBlocks(keyNumber, reinterpret_cast<unsigned char *>(out), whole, 1);
  // With trim, the pad blanks come off, together with any white space the text itself ended with.
  if (trim) whole = strlen(trimRight(out));
  if (outLength) *outLength = whole;
  return out;
}

char *desDecryptText(int keyNumber, const void *bytes, size_t n) {
  // Always trims and reports no length, for callers that want only the NUL-terminated text.
  return desDecrypt(keyNumber, bytes, n, nullptr, 1);
}
