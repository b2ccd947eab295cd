/*
 * Turns short secrets into printable protected texts and back. The current form seals with ChaCha
 * and marks the result with a leading '~'; the legacy form seals with DES under the legacy key and
 * has no mark. unprotectText picks the cipher by that mark, and each function frees the buffers
 * that the cipher and base64 calls return.
 */
#include "core/crypto/protect.h"

#include <cstdlib>
#include <cstring>

#include "core/base/base64.h"
#include "core/crypto/chacha.h"
#include "core/crypto/des.h"
#include "core/base/memory.h"
#include "core/base/text.h"

char *protectText(const char *text) {
  if (isEmpty(text)) return scratchDup("");
  size_t n = 0;
  char *sealed = chachaEncryptBuffer(text, strlen(text), &n);
  char *encoded = base64EncodeUrlSafe(sealed, n);
  size_t length = strlen(encoded);
  // One byte for the '~' and one for the NUL: an encoded "abc" of length 3 needs 5 bytes,
  // "~abc\0".
  char *out = scratchNew(length + 2);
  out[0] = '~';
  // Copying length + 1 bytes also takes encoded's NUL, which ends out.
  memcpy(out + 1, encoded, length + 1);
  free(encoded);
  free(sealed);
  return out;
}

char *protectTextLegacy(const char *text) {
  if (isEmpty(text)) return scratchDup("");
  size_t n = 0;
  char *sealed = desEncrypt(kDesLegacyKey, text, strlen(text), &n);
  char *encoded = base64EncodeUrlSafe(sealed, n);
  char *out = scratchDup(encoded);
  free(encoded);
  free(sealed);
  return out;
}

char *unprotectText(const char *text) {
  if (isEmpty(text)) return scratchDup("");
  // Any text without the '~' is read as the legacy form, so an unmarked input always goes through
  // DES.
  bool current = text[0] == '~';
  size_t n = 0;
  char *sealed = base64DecodeUrlSafe(current ? text + 1 : text, &n, 0);
  char *plain = current ? chachaDecryptBuffer(sealed, n, nullptr, 1) : desDecryptText(kDesLegacyKey, sealed, n);
  char *out = scratchDup(plain);
  free(plain);
  free(sealed);
  return out;
}
