/*
 * Implements the ChaCha keystream and the three ways it is used here: in-place XOR over a 16-word
 * state, one-shot buffers that start with a random nonce, and a record stream in a file. Every
 * keyed use starts from protectionSetup, which keys words 0-11 from a wiped copy of the cipher
 * settings. chachaIvSetup then sets the nonce and zeroes the counter. keystreamBlock advances the
 * counter after each block, so successive crypt calls on one state continue the keystream. Local
 * states, blocks and settings copies are wiped with mbedtls_platform_zeroize after use.
 */
#include "core/crypto/chacha.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include <mbedtls/platform_util.h>

#include "core/crypto/cipher_settings.h"
#include "core/base/random.h"
#include "core/base/text.h"

// Little-endian: the bytes 01 02 03 04 load as 0x04030201.
static uint32_t load32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

static void store32(uint32_t v, unsigned char *p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Callers pass only 7, 8, 12 or 16, which keeps both shift counts below 32.
static uint32_t rotl(uint32_t v, int by) { return v << by | v >> (32 - by); }

static void quarterRound(uint32_t *x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

// The keystream block at the state's counter; then the counter moves on.
static void keystreamBlock(uint32_t state[16], unsigned char out[kChachaBlockSize], int rounds) {
  uint32_t x[16];
  memcpy(x, state, sizeof x);
  // Each pass is a double round: four column quarter-rounds, then four diagonal ones. rounds = 8
  // therefore runs four passes, and rounds = 3 would also run four rounds, since i steps by 2.
  for (int i = 0; i < rounds; i += 2) {
    quarterRound(x, 0, 4, 8, 12);
    quarterRound(x, 1, 5, 9, 13);
    quarterRound(x, 2, 6, 10, 14);
    quarterRound(x, 3, 7, 11, 15);
    quarterRound(x, 0, 5, 10, 15);
    quarterRound(x, 1, 6, 11, 12);
    quarterRound(x, 2, 7, 8, 13);
    quarterRound(x, 3, 4, 9, 14);
  }
  // Feed-forward: each permuted word plus the matching original state word is stored
  // little-endian.
  for (int i = 0; i < 16; ++i) store32(x[i] + state[i], out + 4 * i);
  mbedtls_platform_zeroize(x, sizeof x);
  // Words 12 and 13 form one 64-bit counter, so a carry out of word 12 moves into word 13.
  if (++state[12] == 0) ++state[13];
}

void chachaKeySetup(uint32_t state[16], const unsigned char key[32], const unsigned char constant[16]) {
  for (int i = 0; i < 4; ++i) state[i] = load32(constant + 4 * i);
  for (int i = 0; i < 8; ++i) state[4 + i] = load32(key + 4 * i);
}

void chachaIvSetup(uint32_t state[16], const unsigned char nonce[8]) {
  state[12] = 0;
  state[13] = 0;
  state[14] = load32(nonce);
  state[15] = load32(nonce + 4);
}

void chachaCryptRounds(uint32_t state[16], void *bytes, size_t n, int rounds) {
  assert(rounds > 0 && rounds % 2 == 0);
  unsigned char *p = static_cast<unsigned char *>(bytes);
  unsigned char block[kChachaBlockSize];
  while (n > 0) {
    keystreamBlock(state, block, rounds);
    // Each pass takes a fresh block. A 100-byte call uses one block for bytes 0-63 and another for
    // bytes 64-99, and drops that block's last 28 keystream bytes.
    size_t take = n < kChachaBlockSize ? n : kChachaBlockSize;
    for (size_t i = 0; i < take; ++i) p[i] ^= block[i];
    p += take;
    n -= take;
  }
  mbedtls_platform_zeroize(block, sizeof block);
}

void chachaCrypt(uint32_t state[16], void *bytes, size_t n) { chachaCryptRounds(state, bytes, n, kChachaRounds); }

// XOR undoes itself, so deciphering is the same operation run on a state keyed and set up the same
// way.
void chachaDecrypt(uint32_t state[16], void *bytes, size_t n) { chachaCrypt(state, bytes, n); }

// Words 0-11 from the settings in force; 12-15 cleared.
static void protectionSetup(uint32_t state[16]) {
  CipherSettings settings;
  copyCipherSettings(&settings);
  chachaKeySetup(state, settings.protectionKey, settings.protectionConstant);
  mbedtls_platform_zeroize(&settings, sizeof settings);
  // The nonce and counter stay zero until chachaIvSetup runs.
  state[12] = state[13] = state[14] = state[15] = 0;
}

static char *heapBuffer(size_t size) {
  char *p = static_cast<char *>(malloc(size));
  if (!p) {
    fprintf(stderr, "chacha: out of memory for %zu bytes\n", size);
    abort();
  }
  return p;
}

char *chachaEncryptBuffer(const void *bytes, size_t n, size_t *outLength) {
  if (!bytes) n = 0;
  // The one extra byte holds the NUL that follows the nonce and the ciphertext.
  char *out = heapBuffer(kChachaNonceSize + n + 1);
  unsigned char *nonce = reinterpret_cast<unsigned char *>(out);
  randomBytes(nonce, kChachaNonceSize);
  if (n) memcpy(out + kChachaNonceSize, bytes, n);
  out[kChachaNonceSize + n] = '\0';
  uint32_t state[16];
  protectionSetup(state);
  // The nonce is drawn into the output's first 8 bytes and set up from there, so the result
  // carries its own nonce.
  chachaIvSetup(state, nonce);
  chachaCrypt(state, out + kChachaNonceSize, n);
  mbedtls_platform_zeroize(state, sizeof state);
  if (outLength) *outLength = kChachaNonceSize + n;
  return out;
}

char *chachaDecryptBuffer(const void *bytes, size_t n, size_t *outLength, int trim) {
  // Shorter than its nonce: nothing to decipher, and no length below 0.
  size_t length = bytes && n > kChachaNonceSize ? n - kChachaNonceSize : 0;
  char *out = heapBuffer(length + 1);
  out[length] = '\0';
  if (length) {
    const unsigned char *nonce = static_cast<const unsigned char *>(bytes);
    memcpy(out, nonce + kChachaNonceSize, length);
    uint32_t state[16];
    protectionSetup(state);
    chachaIvSetup(state, nonce);
    chachaDecrypt(state, out, length);
    mbedtls_platform_zeroize(state, sizeof state);
  }
  // With trim, the length comes from strlen after trimRight, so it also stops at any NUL inside
  // the plain text.
  if (trim) length = strlen(trimRight(out));
  if (outLength) *outLength = length;
  return out;
}

// ---- records in a file ----

// Grows buffer to at least size bytes; false when memory runs out.
static bool reserve(char **buffer, size_t *capacity, size_t size) {
  // Buffers only grow; a smaller request keeps the larger buffer as it is.
  if (*capacity >= size) return true;
  char *grown = static_cast<char *>(realloc(*buffer, size));
  if (!grown) return false;
  *buffer = grown;
  *capacity = size;
  return true;
}

static void wipe(char *buffer, size_t size) {
  if (buffer) mbedtls_platform_zeroize(buffer, size);
}

ChachaStream::~ChachaStream() {
  wipe(writeBuffer, writeSize);
  wipe(readBuffer, readSize);
  wipe(plainBuffer, plainSize);
  free(writeBuffer);
  free(readBuffer);
  free(plainBuffer);
  mbedtls_platform_zeroize(state, sizeof state);
}

// The buffers are wiped but not freed, so the next file reuses them.
void ChachaStream::init(int randomNonce) {
  firstRecord = 1;
  wipe(writeBuffer, writeSize);
  wipe(readBuffer, readSize);
  wipe(plainBuffer, plainSize);
  protectionSetup(state);
  // For reading, the nonce stays zero here and readRecord later takes it from the file.
  memset(nonce, 0, sizeof nonce);
  if (randomNonce) {
    randomBytes(nonce, sizeof nonce);
    chachaIvSetup(state, nonce);
  }
}

int ChachaStream::appendRecord(FILE *file, const void *bytes, size_t n) {
  if (!bytes) n = 0;
  // The length header is 32 bits, so a larger record is refused before anything reaches the file.
  if (n > 0xFFFFFFFFu || !reserve(&writeBuffer, &writeSize, 4 + n)) return 0;
  if (firstRecord) {
    // The nonce is written once, ahead of the first record's header.
    if (fwrite(nonce, 1, sizeof nonce, file) != sizeof nonce) return 0;
    firstRecord = 0;
  }
  store32(static_cast<uint32_t>(n), reinterpret_cast<unsigned char *>(writeBuffer));
  if (n) memcpy(writeBuffer + 4, bytes, n);
  // Only the payload is enciphered; the 4-byte header stays plain. readRecord must read the
  // records in the same order for the keystream to line up.
  chachaCrypt(state, writeBuffer + 4, n);
  return fwrite(writeBuffer, 1, 4 + n, file) == 4 + n;
}

const char *ChachaStream::readRecord(FILE *file, size_t *length) {
  if (firstRecord) {
    if (fread(nonce, 1, sizeof nonce, file) != sizeof nonce) return nullptr;
    chachaIvSetup(state, nonce);
    firstRecord = 0;
  }
  unsigned char head[4];
  if (fread(head, 1, sizeof head, file) != sizeof head) return nullptr;
  size_t n = load32(head);
  // The + 1 leaves room for the NUL written after the plain text.
  if (!reserve(&readBuffer, &readSize, n + 1) || !reserve(&plainBuffer, &plainSize, n + 1)) return nullptr;
  if (fread(readBuffer, 1, n, file) != n) return nullptr;
  // The ciphertext stays in readBuffer and is deciphered in a separate copy.
  memcpy(plainBuffer, readBuffer, n);
  chachaDecrypt(state, plainBuffer, n);
  plainBuffer[n] = '\0';
  if (length) *length = n;
  return plainBuffer;
}
