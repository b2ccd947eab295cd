// ChaCha with a configurable 16-byte constant and a 64-bit block counter
// (state words 12 and 13) beside an 8-byte nonce (words 14 and 15). The
// protected form runs 8 rounds with the protection key and constant of the
// cipher settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int kChachaRounds = 8;
constexpr size_t kChachaNonceSize = 8;
constexpr size_t kChachaBlockSize = 64;

// Words 0-3 = the constant, words 4-11 = the key, both little-endian.
void chachaKeySetup(uint32_t state[16], const unsigned char key[32], const unsigned char constant[16]);
// Block counter (words 12, 13) = 0; words 14, 15 = the nonce.
void chachaIvSetup(uint32_t state[16], const unsigned char nonce[8]);
// XORs n bytes in place with keystream blocks from the state's counter on.
// Each call starts a new block: the unused rest of a last part block is
// discarded. rounds is even; the live code uses kChachaRounds.
void chachaCryptRounds(uint32_t state[16], void *bytes, size_t n, int rounds);
void chachaCrypt(uint32_t state[16], void *bytes, size_t n);
void chachaDecrypt(uint32_t state[16], void *bytes, size_t n);

// Heap buffers the caller frees, always with a NUL after the out length.
//
// 8 fresh nonce bytes, then the n bytes enciphered from counter 0 under the
// protection key and constant; *outLength = n + 8.
char *chachaEncryptBuffer(const void *bytes, size_t n, size_t *outLength);
// The bytes after the 8-byte nonce, deciphered; *outLength = n - 8, or 0
// when n < 8. With trim the result ends at its text's trailing white space
// and *outLength is that text's length.
char *chachaDecryptBuffer(const void *bytes, size_t n, size_t *outLength, int trim);

// Records enciphered into an open file and read back. The file starts with
// the 8-byte nonce (written with the first record); each record is its
// length (4 bytes, little-endian, in the clear) and its enciphered bytes.
// The keystream runs on across the records of one file.
struct ChachaStream {
  ChachaStream() = default;
  ChachaStream(const ChachaStream &) = delete;
  ChachaStream &operator=(const ChachaStream &) = delete;
  ~ChachaStream();

  // Marks the stream fresh, clears the buffers and keys the state with the
  // protection key and constant. With randomNonce (for writing) it draws
  // the nonce; for reading the nonce comes from the file.
  void init(int randomNonce);
  // Appends one record; 1 when all of it was written.
  int appendRecord(FILE *file, const void *bytes, size_t n);
  // The next record, deciphered and NUL-terminated in the stream's own
  // buffer (valid until the next call); null at the end of the file or on
  // a short or unreadable record.
  const char *readRecord(FILE *file, size_t *length);

  uint32_t state[16] = {};
  unsigned char nonce[kChachaNonceSize] = {};
  int firstRecord = 1;
  // The enciphered record going out, the one coming in, and its plain text.
  char *writeBuffer = nullptr;
  size_t writeSize = 0;
  char *readBuffer = nullptr;
  size_t readSize = 0;
  char *plainBuffer = nullptr;
  size_t plainSize = 0;
};
