#include "core/base/json.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

JsonDocument::JsonDocument(const char *text, int length)
    : pool(1024), text(text), length(text && length > 0 ? length : 0) {
  tokens = static_cast<JsonToken *>(malloc(sizeof(JsonToken) * tokenCapacity));
  if (!tokens) abort();
  jsonParse(this);
}

JsonDocument::~JsonDocument() { free(tokens); }

// ---- parsing ----

static int allocToken(JsonDocument *doc) {
  if (doc->tokenCount + 1 >= doc->tokenCapacity) {
    JsonToken *grown = static_cast<JsonToken *>(
        realloc(doc->tokens, sizeof(JsonToken) * (doc->tokenCapacity + 512)));
    if (!grown) abort();
    doc->tokens = grown;
    doc->tokenCapacity += 512;
  }
  JsonToken *t = &doc->tokens[doc->tokenCount];
  t->type = -1;
  t->start = t->end = -1;
  t->size = 0;
  t->parent = -1;
  return doc->tokenCount++;
}

static int isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The position is on the opening quote; on success it is left on the
// closing one. On failure it goes back to the opening quote.
static int parseString(JsonDocument *doc) {
  const char *s = doc->text;
  int start = doc->position;
  for (++doc->position; doc->position < doc->length && s[doc->position]; ++doc->position) {
    char c = s[doc->position];
    if (c == '"') {
      int i = allocToken(doc);
      doc->tokens[i].type = kJsonString;
      doc->tokens[i].start = start + 1;
      doc->tokens[i].end = doc->position;
      doc->tokens[i].parent = doc->currentParent;
      return 0;
    }
    if (c == '\\' && doc->position + 1 < doc->length) {
      ++doc->position;
      switch (s[doc->position]) {
        case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          // Only checked, never decoded: getters hand out the escape as it is.
          ++doc->position;
          for (int k = 0; k < 4 && doc->position < doc->length && s[doc->position]; ++k) {
            if (!isHexDigit(s[doc->position])) {
              doc->position = start;
              return kJsonInvalid;
            }
            ++doc->position;
          }
          --doc->position;  // the loop's step moves on to the character after the digits
          break;
        default:
          doc->position = start;
          fputs("JSON parse error - backslash problem\n", stderr);
          return kJsonInvalid;
      }
    }
  }
  doc->position = start;
  return kJsonIncomplete;
}

// Any bare word is a value; the position is left on its last character so
// that the main loop sees the delimiter after it.
static void parsePrimitive(JsonDocument *doc) {
  const char *s = doc->text;
  int start = doc->position;
  for (; doc->position < doc->length && s[doc->position]; ++doc->position) {
    char c = s[doc->position];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ':' || c == ']' ||
        c == '}')
      break;
  }
  int i = allocToken(doc);
  doc->tokens[i].type = kJsonPrimitive;
  doc->tokens[i].start = start;
  doc->tokens[i].end = doc->position;
  doc->tokens[i].parent = doc->currentParent;
  --doc->position;
}

// Finds the innermost open object or array and closes it. A bracket with
// nothing open above it is ignored. The search starts at the current
// parent, not at the last token: every token between the two is closed
// already, and walking over them at each bracket made a deep nest cost the
// square of its depth (a few hundred KiB of brackets took minutes).
static int closeBracket(JsonDocument *doc, int type) {
  if (doc->tokenCount < 2) return kJsonInvalid;
  // Parents always come before their children, so this ends.
  for (int i = doc->currentParent; i != -1; i = doc->tokens[i].parent) {
    JsonToken *t = &doc->tokens[i];
    if (t->start != -1 && t->end == -1) {
      if (t->type != type) return kJsonInvalid;
      t->end = doc->position + 1;
      doc->currentParent = t->parent;
      return 0;
    }
  }
  return 0;
}

static int parse(JsonDocument *doc) {
  const char *s = doc->text;
  while (doc->position < doc->length && isspace(static_cast<unsigned char>(s[doc->position])))
    ++doc->position;
  if (doc->position >= doc->length || s[doc->position] != '{') return kJsonIncomplete;

  for (; doc->position < doc->length && s[doc->position]; ++doc->position) {
    char c = s[doc->position];
    int parent = doc->currentParent;
    switch (c) {
      case '\t': case '\n': case '\r': case ' ':
        break;
      case '"': {
        int r = parseString(doc);
        if (r) return r;
        if (parent != -1) ++doc->tokens[parent].size;
        break;
      }
      case ',':
        // After a key's value the next key belongs to the key's object again.
        if (parent != -1 && doc->tokens[parent].type != kJsonObject &&
            doc->tokens[parent].type != kJsonArray)
          doc->currentParent = doc->tokens[parent].parent;
        break;
      case '{': case '[': {
        int i = allocToken(doc);
        if (parent != -1) {
          ++doc->tokens[parent].size;
          doc->tokens[i].parent = parent;
        }
        doc->tokens[i].start = doc->position;
        doc->tokens[i].type = c == '{' ? kJsonObject : kJsonArray;
        doc->currentParent = i;
        break;
      }
      case ':': {
        // A key is the string or bare word just read in the object being
        // read (or after the document, where no getter looks). Anything
        // else would hang later values under a closed object or under a
        // value, outside the text their parent covers.
        int k = doc->tokenCount - 1;
        const JsonToken &t = doc->tokens[k];
        if ((t.type != kJsonString && t.type != kJsonPrimitive) || t.parent != parent ||
            (parent != -1 && doc->tokens[parent].type != kJsonObject))
          return kJsonInvalid;
        doc->currentParent = k;
        break;
      }
      case '}': case ']': {
        int r = closeBracket(doc, c == '}' ? kJsonObject : kJsonArray);
        if (r) return r;
        break;
      }
      default:
        parsePrimitive(doc);
        if (parent != -1) ++doc->tokens[parent].size;
        break;
    }
  }
  for (int i = 0; i < doc->tokenCount; ++i)
    if (doc->tokens[i].start != -1 && doc->tokens[i].end == -1) return kJsonIncomplete;
  return 0;
}

int jsonParse(JsonDocument *doc) {
  doc->position = 0;
  doc->currentParent = -1;
  doc->tokenCount = 0;
  int r = parse(doc);
  doc->failed = r != 0;
  return r;
}

// ---- getters ----

// The n-th child (from 1) of a token, or -1. Children follow their parent.
static int childOf(const JsonDocument *doc, int parent, int n) {
  for (int i = parent + 1; i < doc->tokenCount; ++i)
    if (doc->tokens[i].parent == parent && --n == 0) return i;
  return -1;
}

// The (n+1)-th child of parent whose text is exactly key, or -1. A token
// still open (a failed parse) has no text and matches nothing.
static int findKey(const JsonDocument *doc, int parent, const char *key, int n) {
  if (!key || parent < 0 || parent >= doc->tokenCount || n < 0) return -1;
  size_t keyLength = strlen(key);
  for (int i = parent + 1; i < doc->tokenCount; ++i) {
    const JsonToken *t = &doc->tokens[i];
    if (t->parent != parent || t->end < t->start) continue;
    if (static_cast<size_t>(t->end - t->start) == keyLength &&
        memcmp(doc->text + t->start, key, keyLength) == 0 && n-- == 0)
      return i;
  }
  return -1;
}

// The array value of the key's (n+1)-th occurrence, or -1.
static int findArray(const JsonDocument *doc, int parent, const char *key, int n) {
  int k = findKey(doc, parent, key, n);
  int v = k < 0 ? -1 : childOf(doc, k, 1);
  return v >= 0 && doc->tokens[v].type == kJsonArray ? v : -1;
}

// A pool copy of the text from..to, or null when that is not a complete
// stretch of the document.
static const char *copyText(JsonDocument *doc, int from, int to) {
  if (from < 0 || to < from || to > doc->length) return nullptr;
  size_t n = static_cast<size_t>(to - from);
  char *out = doc->pool.alloc(n + 1);
  memcpy(out, doc->text + from, n);
  out[n] = '\0';
  return out;
}

// The raw text of a token: brackets and quotes included.
static const char *rawText(JsonDocument *doc, int i) {
  const JsonToken *t = &doc->tokens[i];
  if (t->type == kJsonString) return copyText(doc, t->start - 1, t->end + 1);
  return copyText(doc, t->start, t->end);
}

int jsonFindValue(JsonDocument *doc, int parent, const char *key, int n) {
  int k = findKey(doc, parent, key, 0);
  int v = k < 0 ? -1 : childOf(doc, k, 1);
  if (v < 0 || n < 0) return -1;
  if (n == 0) return doc->tokens[v].type == kJsonArray ? -1 : v;
  return doc->tokens[v].type == kJsonArray ? childOf(doc, v, n) : -1;
}

int jsonArraySize(JsonDocument *doc, int parent, const char *key, int n) {
  int v = findArray(doc, parent, key, n);
  return v < 0 ? 0 : doc->tokens[v].size;
}

const char *jsonGetString(JsonDocument *doc, int parent, const char *key, int n) {
  static const char empty[] = "";
  int v = jsonFindValue(doc, parent, key, n);
  if (v < 0) return empty;
  const JsonToken *t = &doc->tokens[v];
  if (t->type != kJsonString && t->type != kJsonPrimitive) return empty;
  const char *out = copyText(doc, t->start, t->end);
  return out ? out : empty;
}

const char *jsonGetObject(JsonDocument *doc, int parent, const char *key, int n) {
  int v = jsonFindValue(doc, parent, key, n);
  const char *out = v < 0 ? nullptr : rawText(doc, v);
  return out ? out : "{ }";
}

const char *jsonGetArray(JsonDocument *doc, int parent, const char *key, int n) {
  int v = findArray(doc, parent, key, n);
  const char *out = v < 0 ? nullptr : rawText(doc, v);
  return out ? out : "[ ]";
}

// The primitive value found as by jsonFindValue, or -1.
static int findPrimitive(JsonDocument *doc, int parent, const char *key, int n) {
  int v = jsonFindValue(doc, parent, key, n);
  return v >= 0 && doc->tokens[v].type == kJsonPrimitive ? v : -1;
}

// The primitive's text in buffer (or the pool when it is longer), so that a
// conversion sees the token's own characters and nothing after them.
static const char *primitiveText(JsonDocument *doc, int parent, const char *key, int n,
                                 char *buffer, size_t size) {
  int v = findPrimitive(doc, parent, key, n);
  if (v < 0) return nullptr;
  const JsonToken *t = &doc->tokens[v];
  size_t length = static_cast<size_t>(t->end - t->start);
  if (length >= size) return copyText(doc, t->start, t->end);
  memcpy(buffer, doc->text + t->start, length);
  buffer[length] = '\0';
  return buffer;
}

int jsonGetBool(JsonDocument *doc, int parent, const char *key, int n) {
  int v = findPrimitive(doc, parent, key, n);
  if (v < 0) return 0;
  char c = doc->text[doc->tokens[v].start];  // a primitive has at least one character
  return c == 't' || c == 'T';
}

int jsonGetInt(JsonDocument *doc, int parent, const char *key, int n) {
  char buffer[64];
  const char *p = primitiveText(doc, parent, key, n, buffer, sizeof buffer);
  if (!p) return 0;
  long value = strtol(p, nullptr, 10);
  // Out-of-range numbers stop at the nearest int rather than wrap.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

double jsonGetDouble(JsonDocument *doc, int parent, const char *key, int n) {
  char buffer[64];
  const char *p = primitiveText(doc, parent, key, n, buffer, sizeof buffer);
  return p ? strtod(p, nullptr) : 0;
}

// ---- decoded strings and strict texts ----

// The length of the UTF-8 sequence at p (before end), or 0 when it is none:
// the standard's forms only (no overlong forms, no surrogates, nothing past
// U+10FFFF).
static int utf8Sequence(const unsigned char *p, const unsigned char *end) {
  unsigned char b = p[0];
  if (b < 0x80) return 1;
  int n;
  unsigned char low = 0x80, high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b == 0xE0) n = 3, low = 0xA0;
  else if (b == 0xED) n = 3, high = 0x9F;
  else if (b >= 0xE1 && b <= 0xEF) n = 3;
  else if (b == 0xF0) n = 4, low = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) n = 4;
  else if (b == 0xF4) n = 4, high = 0x8F;
  else return 0;
  if (end - p < n) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (int i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

static int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (before end) as a number, or -1.
static long hex4(const unsigned char *p, const unsigned char *end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

static char *putUtf8(char *out, unsigned long c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Reads a string's text from p up to its closing quote, or up to end when
// quoted is false (the text alone). Decodes into out when given; no decoded
// text is ever longer than its escaped form. The position after the text
// (on the closing quote), or null when the text is malformed.
static const unsigned char *scanString(const unsigned char *p, const unsigned char *end, bool quoted, char *out) {
  while (p < end) {
    unsigned char c = *p;
    if (c == '"') return quoted ? p : nullptr;
    if (c < 0x20) return nullptr;
    if (c != '\\') {
      int n = utf8Sequence(p, end);
      if (n == 0) return nullptr;
      if (out) {
        memcpy(out, p, static_cast<size_t>(n));
        out += n;
      }
      p += n;
      continue;
    }
    if (end - p < 2) return nullptr;
    unsigned long code;
    switch (p[1]) {
      case '"': code = '"'; break;
      case '\\': code = '\\'; break;
      case '/': code = '/'; break;
      case 'b': code = '\b'; break;
      case 'f': code = '\f'; break;
      case 'n': code = '\n'; break;
      case 'r': code = '\r'; break;
      case 't': code = '\t'; break;
      case 'u': {
        long v = hex4(p + 2, end);
        if (v <= 0 || (v >= 0xDC00 && v <= 0xDFFF)) return nullptr;
        if (v >= 0xD800 && v <= 0xDBFF) {
          // A high surrogate is one half of a pair: the low half must follow.
          if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return nullptr;
          long low = hex4(p + 8, end);
          if (low < 0xDC00 || low > 0xDFFF) return nullptr;
          code = 0x10000 + ((static_cast<unsigned long>(v) - 0xD800) << 10) + (static_cast<unsigned long>(low) - 0xDC00);
          p += 6;
        } else {
          code = static_cast<unsigned long>(v);
        }
        p += 4;
        break;
      }
      default:
        return nullptr;
    }
    if (out) out = putUtf8(out, code);
    p += 2;
  }
  return quoted ? nullptr : p;
}

const char *jsonDecodeString(const char *text, Memory *pool) {
  if (!text) return nullptr;
  size_t length = strlen(text);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  if (!scanString(p, p + length, false, nullptr)) return nullptr;
  char *out = pool ? pool->alloc(length + 1) : scratchNew(length + 1);
  memset(out, 0, length + 1);
  scanString(p, p + length, false, out);
  return out;
}

const char *jsonGetDecodedString(JsonDocument *doc, int parent, const char *key, int n) {
  int v = jsonFindValue(doc, parent, key, n);
  if (v < 0 || doc->tokens[v].type != kJsonString) return nullptr;
  const char *raw = copyText(doc, doc->tokens[v].start, doc->tokens[v].end);
  return raw ? jsonDecodeString(raw, &doc->pool) : nullptr;
}

namespace {

// A recursive reader of the standard's grammar that only says yes or no.
struct StrictReader {
  const unsigned char *p;
  const unsigned char *end;

  void skipSpace() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool take(char c) {
    if (p < end && *p == static_cast<unsigned char>(c)) {
      ++p;
      return true;
    }
    return false;
  }
  bool word(const char *w) {
    size_t n = strlen(w);
    if (static_cast<size_t>(end - p) < n || memcmp(p, w, n) != 0) return false;
    p += n;
    return true;
  }
  bool digits() {
    const unsigned char *start = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p > start;
  }
  bool number() {
    take('-');
    if (take('0')) {
      if (p < end && *p >= '0' && *p <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (!take('"')) return false;
    const unsigned char *close = scanString(p, end, true, nullptr);
    if (!close) return false;
    p = close + 1;
    return true;
  }
  bool value(int depth) {
    if (p >= end) return false;
    switch (*p) {
      case '{': return container(depth, '}');
      case '[': return container(depth, ']');
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  // An object (members "key": value) or an array, from its opening bracket.
  bool container(int depth, char close) {
    if (depth >= kJsonStrictDepth) return false;
    ++p;
    skipSpace();
    if (take(close)) return true;
    for (;;) {
      if (close == '}') {
        if (!string()) return false;
        skipSpace();
        if (!take(':')) return false;
        skipSpace();
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (take(close)) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }
};

}  // namespace

int jsonIsStrict(const char *text, int length) {
  if (!text || length <= 0) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  StrictReader r{p, p + length};
  r.skipSpace();
  if (!r.value(0)) return 0;
  r.skipSpace();
  return r.p == r.end;
}
