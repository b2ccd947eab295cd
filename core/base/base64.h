// Base64 in the standard alphabet and in the URL-safe one ('-' for '+', '_'
// for '/', the '=' padding kept, no line breaks). Decoding skips every
// character outside the alphabet, so padding and line breaks are optional.
#pragma once

#include <cstddef>

// NUL-terminated heap texts the caller frees.
char *base64EncodeUrlSafe(const void *bytes, size_t n);
// For null bytes or n = 0 a static empty text: free only a non-empty result.
char *base64Encode(const void *bytes, size_t n);

// The decoded bytes in a heap buffer the caller frees, with a NUL after
// them; *outLength receives their number. length bounds the text (0: all of
// it). The URL-safe decoder takes '-' and '+' alike, and '_' and '/'.
char *base64DecodeUrlSafe(const char *text, size_t *outLength, size_t length);
char *base64Decode(const char *text, size_t *outLength, size_t length);
// The URL-safe decoding as a ring text; "" when the text is empty or the
// decoded bytes begin with NUL.
char *base64DecodeText(const char *text, size_t *outLength, size_t length);
