// Plain helpers over NUL-terminated texts. A helper that returns a new text
// follows the pool-or-ring rule (core/base/memory.h). The W twins work on UTF-16
// units exactly as their narrow twins work on bytes.
#pragma once

#include <cstddef>
#include <ctime>

class Memory;

// Bounded copies; size is the destination's whole size (bytes, or units for
// the W twins). The result always ends in NUL when size is not 0.
char *copyBounded(char *dest, const char *src, size_t size);
char *appendBounded(char *dest, const char *src, size_t size);
char16_t *copyBoundedW(char16_t *dest, const char16_t *src, size_t size);
char16_t *appendBoundedW(char16_t *dest, const char16_t *src, size_t size);
size_t textLengthW(const char16_t *text);

int isEmpty(const char *text);
int isEmptyW(const char16_t *text);

// In place. A negative n changes the whole text; a positive n counts a
// buffer size: n characters are changed and the text is cut to n - 1.
char *toLower(char *text, int n);
char *toUpper(char *text, int n);
char *trimRight(char *text);
char *trimLeft(char *text);
char *trim(char *text);

// First occurrence comparing lower-cased characters; null for an empty pattern.
const char *findNoCase(const char *text, const char *pattern);
// Last occurrence that does not start at the text's first character.
const char *findLast(const char *text, const char *pattern);

// Every occurrence of find replaced by repl: case-sensitive in mode 1,
// without case in mode 0. Returns text itself when there is nothing to do.
const char *replaceAll(const char *text, const char *find, const char *repl, Memory *pool, int mode);

// Pieces of text cut at every separator; *count = separators + 1, or 0 (and
// null) for an empty text. Empty pieces remain.
char **splitText(const char *text, char separator, int *count, Memory *pool);

// Decimal digits of value, into buffer (at least 11 bytes) when given.
char *formatUnsigned(unsigned value, char *buffer, Memory *pool);
// Two lower-case hex digits into out[0] and out[1], no NUL.
void byteToHex(unsigned char byte, char *out);
// Local time of t (now when 0) as 14 digits "%Y%m%d%H%M%S".
char *formatTimestamp(time_t t, char *buffer, size_t size);

// The text made safe inside a JSON string; a ring text, or text itself.
const char *jsonEscape(const char *text);

const char *xmlEscape(const char *text, Memory *pool);
const char *xmlUnescape(const char *text, Memory *pool);
// A new heap text the caller frees.
char *urlEncode(const char *text, int encodePipe);
const char *urlEncodeInPool(const char *text, Memory *pool);
char *urlDecode(char *text);
int hexPairToByte(const char *two);
int inCommaList(const char *list, const char *item);
int isValidUtf8(const char *text);
