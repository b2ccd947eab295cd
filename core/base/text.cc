/*
 * Helpers that copy, search, rewrite and escape NUL-terminated texts; in-place helpers return
 * their argument. replaceAll, splitText and the escapes size their result with a first pass over
 * the input and fill it in a second. New texts come from a Memory pool when one is given, and from
 * the scratch ring otherwise. urlEncode alone returns heap memory for the caller to free, which
 * urlEncodeInPool moves into the pool or ring.
 */
#include "core/base/text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/log.h"
#include "core/base/memory.h"

static char *newText(size_t size, Memory *pool) {
  return pool ? pool->alloc(size) : scratchNew(size);
}

// ---- bounded copies ----

char *copyBounded(char *dest, const char *src, size_t size) {
  if (size == 0) return dest;
  // Copies at most size - 1 bytes: size 4 with "hello" gives "hel".
  size_t n = src ? strnlen(src, size - 1) : 0;
  memcpy(dest, src, n);
  dest[n] = '\0';
  return dest;
}

char *appendBounded(char *dest, const char *src, size_t size) {
  // A destination with no NUL within size is left untouched. With size 8, "abc" plus "defgh" gives
  // "abcdefg", the last byte kept for the NUL.
  const char *end = static_cast<const char *>(memchr(dest, '\0', size));
  if (!end || !src) return dest;
  size_t used = end - dest;
  if (used + 1 >= size) return dest;
  size_t n = strnlen(src, size - 1 - used);
  memcpy(dest + used, src, n);
  dest[used + n] = '\0';
  return dest;
}

size_t textLengthW(const char16_t *text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

char16_t *copyBoundedW(char16_t *dest, const char16_t *src, size_t size) {
  if (size == 0) return dest;
  size_t n = 0;
  if (src)
    while (n + 1 < size && src[n]) ++n;
  memcpy(dest, src, n * sizeof(char16_t));
  dest[n] = 0;
  return dest;
}

char16_t *appendBoundedW(char16_t *dest, const char16_t *src, size_t size) {
  size_t used = 0;
  while (used < size && dest[used]) ++used;
  if (used + 1 >= size || !src) return dest;
  // copyBoundedW gets only the room left after the existing text, so its NUL lands inside the
  // buffer.
  copyBoundedW(dest + used, src, size - used);
  return dest;
}

int isEmpty(const char *text) { return !text || !*text; }
int isEmptyW(const char16_t *text) { return !text || !*text; }

// ---- case and white space ----

static char *mapCase(char *text, int n, int (*map)(int)) {
  if (!text) return text;
  // A negative n runs to the NUL. A positive n stops at the NUL or after n characters and then
  // writes a NUL at n - 1, so an n of 0 changes nothing.
  if (n < 0) {
    for (char *p = text; *p; ++p) *p = static_cast<char>(map(static_cast<unsigned char>(*p)));
    return text;
  }
  for (int i = 0; i < n && text[i]; ++i) text[i] = static_cast<char>(map(static_cast<unsigned char>(text[i])));
  if (n > 0) text[n - 1] = '\0';
  return text;
}

char *toLower(char *text, int n) { return mapCase(text, n, tolower); }
char *toUpper(char *text, int n) { return mapCase(text, n, toupper); }

static bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char *trimRight(char *text) {
  if (isEmpty(text)) return text;
  size_t n = strlen(text);
  while (n > 0 && isBlank(text[n - 1])) --n;
  text[n] = '\0';
  return text;
}

char *trimLeft(char *text) {
  if (isEmpty(text)) return text;
  char *p = text;
  while (isBlank(*p)) ++p;
  // memmove is needed because source and destination overlap; the + 1 moves the NUL too.
  if (p != text) memmove(text, p, strlen(p) + 1);
  return text;
}

char *trim(char *text) { return trimRight(trimLeft(text)); }

// ---- searching ----

static bool matchesAt(const char *at, const char *pattern, size_t len, int exact) {
  if (exact) return strncmp(at, pattern, len) == 0;
  return strncasecmp(at, pattern, len) == 0;
}

const char *findNoCase(const char *text, const char *pattern) {
  if (isEmpty(text) || isEmpty(pattern)) return nullptr;
  size_t len = strlen(pattern);
  for (const char *p = text; *p; ++p)
    if (matchesAt(p, pattern, len, 0)) return p;
  return nullptr;
}

const char *findLast(const char *text, const char *pattern) {
  if (!text || !pattern) return nullptr;
  if (!*pattern) return text;
  size_t tl = strlen(text), pl = strlen(pattern);
  // A text no longer than the pattern has no start after offset 0, so it gives null.
  if (tl <= pl) return nullptr;
  // The loop stops at 1 rather than testing i >= 0, which would always hold for a size_t and wrap
  // below zero.
  for (size_t i = tl - pl; i >= 1; --i)
    if (memcmp(text + i, pattern, pl) == 0) return text + i;
  return nullptr;
}

// ---- replacing and cutting ----

const char *replaceAll(const char *text, const char *find, const char *repl, Memory *pool, int mode) {
  if (!text || !find || !repl || !*text || !*find) return text;
  int exact = mode == 1;
  if (!(exact ? strstr(text, find) : findNoCase(text, find))) return text;
  size_t tl = strlen(text), fl = strlen(find), rl = strlen(repl);
  // The count sizes the result, so it must use the comparison that the
  // replacement below uses.
  size_t count = 0;
  // This count includes overlapping matches that the replacement below skips over, so it can
  // exceed the replacements made and the size errs on the large side. "aXa" with "a" to "bb"
  // counts 2 and asks for 3 + 100 + 2 = 105 bytes.
  for (const char *p = text; *p; ++p)
    if (matchesAt(p, find, fl, exact)) ++count;
  size_t size = tl + 100;
  if (rl > fl) size += (rl - fl) * count;
  char *out = newText(size, pool);
  char *w = out;
  for (const char *p = text; *p;) {
    if (matchesAt(p, find, fl, exact)) {
      memcpy(w, repl, rl);
      w += rl;
      p += fl;
    } else {
      *w++ = *p++;
    }
  }
  *w = '\0';
  return out;
}

char **splitText(const char *text, char separator, int *count, Memory *pool) {
  *count = 0;
  if (isEmpty(text)) return nullptr;
  size_t len = strlen(text);
  int pieces = 1;
  for (const char *p = text; *p; ++p)
    if (*p == separator) ++pieces;
  // pieces is every separator plus one: "a,,b" gives 3 pieces, "a", "" and "b".
  size_t arrayBytes = sizeof(char *) * pieces;
  char **out;
  char *copy;
  if (pool) {
    char *block = pool->alloc(arrayBytes + len + 1);
    out = reinterpret_cast<char **>(block);
    copy = block + arrayBytes;
    memcpy(copy, text, len + 1);
  } else {
    out = reinterpret_cast<char **>(scratchNew(arrayBytes));
    // Without a separator, the single piece is text itself rather than a copy; the loop below then
    // finds no separator and writes nothing into it.
    copy = pieces > 1 ? scratchDup(text) : const_cast<char *>(text);
  }
  int n = 0;
  out[n++] = copy;
  for (char *p = copy; n < pieces && *p; ++p) {
    if (*p == separator) {
      *p = '\0';
      out[n++] = p + 1;
    }
  }
  *count = pieces;
  return out;
}

// ---- numbers, hex and time ----

char *formatUnsigned(unsigned value, char *buffer, Memory *pool) {
  char *out = buffer ? buffer : newText(16, pool);
  snprintf(out, 16, "%u", value);
  return out;
}

void byteToHex(unsigned char byte, char *out) {
  static const char digits[] = "0123456789abcdef";
  out[0] = digits[byte >> 4];
  out[1] = digits[byte & 15];
}

char *formatTimestamp(time_t t, char *buffer, size_t size) {
  struct tm tmv;
  if (t == 0) t = time(nullptr);
  if (size == 0) return buffer;
  // strftime returns 0 when the 14 digits and the NUL do not fit, and the buffer is then emptied,
  // so a size of 14 gives "".
  if (strftime(buffer, size, "%Y%m%d%H%M%S", localtimeSafe(t, &tmv)) == 0) buffer[0] = '\0';
  return buffer;
}

// ---- escaping ----

const char *jsonEscape(const char *text) {
  static const char *const steps[][2] = {
      {"\\", "\\\\"}, {"/", "\\/"},  {"\"", "\\\""}, {"\n", "\\n"},
      {"\r", "\\r"},  {"\t", "\\t"}, {"\b", "\\b"},  {"\f", "\\f"},
  };
  const char *out = text;
  // Backslash comes first so that the backslashes added by later steps are not doubled again; each
  // step returns either a ring text or its input.
  for (const auto &s : steps) out = replaceAll(out, s[0], s[1], nullptr, 1);
  // A JSON parser refuses any other raw control character, so those become
  // \u00XX as well.
  if (!out) return out;
  size_t extra = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(out); *p; ++p)
    if (*p < 0x20) extra += 5;
  if (!extra) return out;
  char *esc = scratchNew(strlen(out) + extra + 1);
  char *w = esc;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(out); *p; ++p) {
    if (*p < 0x20) {
      w += sprintf(w, "\\u%04x", *p);
    } else {
      *w++ = static_cast<char>(*p);
    }
  }
  *w = '\0';
  return esc;
}

const char *xmlEscape(const char *text, Memory *pool) {
  if (!text) return text;
  size_t size = 1;
  // Six bytes per input byte cover the longest output, "&quot;" or a three-digit "&#NNN;", plus
  // one for the NUL.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) size += 6;
  char *out = newText(size, pool);
  char *w = out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    switch (*p) {
      case '<': w += sprintf(w, "&lt;"); break;
      case '>': w += sprintf(w, "&gt;"); break;
      case '&': w += sprintf(w, "&amp;"); break;
      case '"': w += sprintf(w, "&quot;"); break;
      default:
        // Bytes below space and from 0x7F up become decimal references; the byte 0xE9 becomes
        // "&#233;".
        if (*p < 0x20 || *p >= 0x7F)
          w += sprintf(w, "&#%03u;", *p);
        else
          *w++ = static_cast<char>(*p);
    }
  }
  *w = '\0';
  return out;
}

const char *xmlUnescape(const char *text, Memory *pool) {
  if (!text) return text;
  static const char *const named[][2] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}};
  char *out = newText(strlen(text) + 1, pool);
  char *w = out;
  const char *p = text;
  while (*p) {
    bool done = false;
    for (const auto &n : named) {
      size_t l = strlen(n[0]);
      if (strncmp(p, n[0], l) == 0) {
        *w++ = n[1][0];
        p += l;
        done = true;
        break;
      }
    }
    if (done) continue;
    // Exactly three digits form a byte value, so "&#065;" gives "A"; the character after the
    // digits is skipped whatever it is.
    if (p[0] == '&' && p[1] == '#' && isdigit((unsigned char)p[2]) && isdigit((unsigned char)p[3]) &&
        isdigit((unsigned char)p[4])) {
      *w++ = static_cast<char>((p[2] - '0') * 100 + (p[3] - '0') * 10 + (p[4] - '0'));
      p += 5;
      if (*p) ++p;  // the semicolon after the digits
      continue;
    }
    if (isprint(static_cast<unsigned char>(*p))) *w++ = *p;
    ++p;
  }
  *w = '\0';
  return out;
}

static bool urlKeeps(unsigned char c, int encodePipe) {
  // isalnum may accept bytes above 0x7F in some locales, so those bytes are excluded here.
  if (isalnum(c) && c < 0x80) return true;
  if (strchr("-_.!*'()", c) && c) return true;
  return c == '|' && !encodePipe;
}

char *urlEncode(const char *text, int encodePipe) {
  if (!text) text = "";
  char *out = static_cast<char *>(malloc(strlen(text) * 3 + 1));
  if (!out) return nullptr;
  char *w = out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (urlKeeps(*p, encodePipe)) {
      *w++ = static_cast<char>(*p);
    } else {
      *w++ = '%';
      byteToHex(*p, w);
      w += 2;
    }
  }
  *w = '\0';
  return out;
}

const char *urlEncodeInPool(const char *text, Memory *pool) {
  if (isEmpty(text)) return text;
  char *enc = urlEncode(text, 1);
  if (!enc) return text;
  if (strcmp(enc, text) == 0) {
    free(enc);
    return text;
  }
  char *out = pool ? pool->strdup(enc) : scratchDup(enc);
  free(enc);
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hexPairToByte(const char *two) {
  int hi = hexValue(two[0]);
  // The second digit is read only when the first is a hex digit, so a "%" at the end stops at its
  // NUL without reading further.
  int lo = hi < 0 ? -1 : hexValue(two[1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

char *urlDecode(char *text) {
  if (!text) return text;
  // Decoding never lengthens the text, so it is rewritten in place. "%41+b" becomes "A b", and a
  // "%" without two hex digits stays as it is.
  char *w = text;
  for (char *p = text; *p;) {
    int b;
    if (*p == '+') {
      *w++ = ' ';
      ++p;
    } else if (*p == '%' && (b = hexPairToByte(p + 1)) >= 0) {
      *w++ = static_cast<char>(b);
      p += 3;
    } else {
      *w++ = *p++;
    }
  }
  *w = '\0';
  return text;
}

int inCommaList(const char *list, const char *item) {
  if (!list || !item) return 0;
  size_t ll = strlen(list), il = strlen(item);
  // Matches the whole list, the first item, the last item, or an item between two commas. "b" is
  // found in "a,b,c" and "a,b" but not in "ab,c".
  if (strcmp(list, item) == 0) return 1;
  if (ll > il && strncmp(list, item, il) == 0 && list[il] == ',') return 1;
  if (ll > il && list[ll - il - 1] == ',' && strcmp(list + ll - il, item) == 0) return 1;
  for (const char *p = strchr(list, ','); p; p = strchr(p + 1, ','))
    if (strncmp(p + 1, item, il) == 0 && p[1 + il] == ',') return 1;
  return 0;
}

int isValidUtf8(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  if (!p) return 1;
  while (*p) {
    unsigned char b = *p;
    int n;
    if (b < 0x80) { ++p; continue; }
    if (b >= 0xC2 && b <= 0xDF) n = 1;
    else if (b >= 0xE0 && b <= 0xEF) n = 2;
    else if (b >= 0xF0 && b <= 0xF4) n = 3;
    else return 0;
    // These bounds reject overlong forms, the surrogates U+D800 to U+DFFF, code points above
    // U+10FFFF, and the noncharacters U+FFFE and U+FFFF.
    if (b == 0xE0 && p[1] < 0xA0) return 0;
    if (b == 0xED && p[1] >= 0xA0) return 0;
    if (b == 0xF0 && p[1] < 0x90) return 0;
    if (b == 0xF4 && p[1] >= 0x90) return 0;
    if (b == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return 0;
    for (int i = 1; i <= n; ++i)
      if ((p[i] & 0xC0) != 0x80) return 0;
    p += n + 1;
  }
  return 1;
}
