/*
 * Converts bytes to Base64 text and back, in either alphabet, through one shared encoder and one
 * decoder. Both allocate with malloc and abort the process when that fails.
 */
#include "core/base/base64.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/memory.h"

static const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static char *heapBuffer(size_t size) {
  char *p = static_cast<char *>(malloc(size));
  if (!p) {
    fprintf(stderr, "base64: out of memory for %zu bytes\n", size);
    abort();
  }
  return p;
}

static char *encode(const void *bytes, size_t n, const char *alphabet) {
  if (!bytes) n = 0;
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  // Four characters for each started group of three bytes, plus the NUL. For example, 5 bytes take
  // (5+2)/3*4+1 = 9.
  char *out = heapBuffer((n + 2) / 3 * 4 + 1);
  char *w = out;
  for (size_t i = 0; i < n; i += 3) {
    size_t left = n - i;
    // Up to three bytes are packed into 24 bits and read out as four sextets. Absent bytes leave
    // zero bits, and '=' takes their places, so the single byte 0x4D gives sextets 19 and 16:
    // "TQ==".
    unsigned group = static_cast<unsigned>(in[i]) << 16;
    if (left > 1) group |= static_cast<unsigned>(in[i + 1]) << 8;
    if (left > 2) group |= in[i + 2];
    *w++ = alphabet[group >> 18 & 63];
    *w++ = alphabet[group >> 12 & 63];
    *w++ = left > 1 ? alphabet[group >> 6 & 63] : '=';
    *w++ = left > 2 ? alphabet[group & 63] : '=';
  }
  *w = '\0';
  return out;
}

char *base64EncodeUrlSafe(const void *bytes, size_t n) { return encode(bytes, n, kUrlSafe); }

char *base64Encode(const void *bytes, size_t n) {
  static char empty[1];
  if (!bytes || n == 0) {
    empty[0] = '\0';
    return empty;
  }
  return encode(bytes, n, kStandard);
}

// The character's 6-bit value, or -1 for a character to skip.
static int sextet(unsigned char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || (urlSafe && c == '-')) return 62;
  if (c == '/' || (urlSafe && c == '_')) return 63;
  return -1;
}

static char *decode(const char *text, size_t *outLength, size_t length, bool urlSafe) {
  size_t n = !text ? 0 : length ? strnlen(text, length) : strlen(text);
  // Four characters yield at most three bytes; the extra room covers a partial group and the NUL.
  // A null text gives an empty buffer.
  char *out = heapBuffer(n / 4 * 3 + 3);
  size_t got = 0;
  unsigned bits = 0;
  int pending = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = sextet(static_cast<unsigned char>(text[i]), urlSafe);
    if (v < 0) continue;
    // A byte is written whenever 8 bits are pending. For "TQ==", T (19) and Q (16) make 1232 with
    // 12 bits pending, so 1232 >> 4 = 77 is written. The 4 leftover bits are dropped, and '=' is
    // skipped.
    bits = (bits << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out[got++] = static_cast<char>(bits >> pending);
    }
  }
  out[got] = '\0';
  if (outLength) *outLength = got;
  return out;
}

char *base64DecodeUrlSafe(const char *text, size_t *outLength, size_t length) {
  return decode(text, outLength, length, true);
}

char *base64Decode(const char *text, size_t *outLength, size_t length) {
  return decode(text, outLength, length, false);
}

char *base64DecodeText(const char *text, size_t *outLength, size_t length) {
  size_t n = 0;
  char *bytes = base64DecodeUrlSafe(text, &n, length);
  // The bytes are copied into a scratch text and the heap buffer is freed, so the caller frees
  // nothing.
  if (n == 0 || bytes[0] == '\0') n = 0;
  char *out = scratchNew(n + 1);
  memcpy(out, bytes, n);
  out[n] = '\0';
  free(bytes);
  if (outLength) *outLength = n;
  return out;
}
