// Single DES (FIPS 46-3) in ECB mode for the legacy protected form. The
// key-schedule table PC-2 is a parameter: the legacy form reads the table
// from the cipher settings, not the published one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/crypto/cipher_settings.h"  // kDesPublishedPc2

// The only key number there is: the legacy key of the cipher settings.
constexpr int kDesLegacyKey = 1;
constexpr size_t kDesBlockSize = 8;

struct DesKeySchedule {
  uint64_t roundKey[16];  // 48 bits each, in the low bits
};

// Round keys of an 8-byte key (parity bits ignored) with pc2 as PC-2, each
// entry a position 1..56 in the rotated key halves.
void desKeySetup(DesKeySchedule *schedule, const unsigned char key[8], const unsigned char pc2[48]);
// One block; in and out may be the same bytes.
void desCryptBlock(const DesKeySchedule *schedule, const unsigned char in[8], unsigned char out[8],
                   int decrypt);

// Heap buffers the caller frees, always with a NUL after the out length.
// The key number is kDesLegacyKey, the only key there is (debug builds
// assert it; release builds use the legacy key for any number).
//
// The bytes padded with blanks to whole blocks, enciphered; *outLength is
// the padded length.
char *desEncrypt(int keyNumber, const void *bytes, size_t n, size_t *outLength);
// The whole blocks among the n bytes deciphered (a trailing part block is
// ignored). With trim the result ends at its text's trailing white space
// and *outLength is that text's length.
char *desDecrypt(int keyNumber, const void *bytes, size_t n, size_t *outLength, int trim);
char *desDecryptText(int keyNumber, const void *bytes, size_t n);
