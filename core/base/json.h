// A JSON text read once into a flat array of tokens that point into the
// text: nothing is copied or decoded until a getter asks, and every getter
// result is a copy in the document's own pool that lives as long as the
// document. The reader is lenient (any bare word is a value) but only
// accepts a document that is an object.
#pragma once

#include "core/base/memory.h"

constexpr int kJsonPrimitive = 0;  // number, true, false, null or any bare word
constexpr int kJsonObject = 1;
constexpr int kJsonArray = 2;
constexpr int kJsonString = 3;

// Parse results.
constexpr int kJsonInvalid = -2;
constexpr int kJsonIncomplete = -3;

struct JsonToken {
  int type;    // one of the kJson types; -1 in a token just allocated
  int start;   // first character; for a string the one after the quote
  int end;     // just past the last character (a string's closing quote); -1 while open
  int size;    // children: keys of an object, elements of an array, 1 for a key with its value
  int parent;  // -1 for the top-level object; a value's parent is its key
};

class JsonDocument {
 public:
  // The text is not copied and need not end in NUL: only length bytes are
  // read, and the caller keeps them alive as long as the document.
  JsonDocument(const char *text, int length);
  JsonDocument(const JsonDocument &) = delete;
  JsonDocument &operator=(const JsonDocument &) = delete;
  virtual ~JsonDocument();

  int ok() const { return !failed; }

  Memory pool;
  const char *text;
  int length;
  int failed = 1;
  int position = 0;
  int currentParent = -1;
  JsonToken *tokens;
  int tokenCount = 0;
  int tokenCapacity = 512;
};

// Reads the document's text again from the start (the constructor already
// did): 0, kJsonInvalid or kJsonIncomplete; sets failed to match.
int jsonParse(JsonDocument *doc);

// Getters. parent is a token index: 0 for top-level keys, or an index from
// jsonFindValue; a parent outside the token array finds nothing. A key
// matches a child of the parent whose whole text equals it.

// n = 0: the key's value unless it is an array; n >= 1: the n-th element
// (from 1) of the key's array value. -1 when there is none.
int jsonFindValue(JsonDocument *doc, int parent, const char *key, int n);
// Element count of the array value of the key's (n+1)-th occurrence; 0 when
// absent or not an array.
int jsonArraySize(JsonDocument *doc, int parent, const char *key, int n);
// The text of a string (between the quotes, escapes undecoded) or primitive
// value found as by jsonFindValue; "" otherwise.
const char *jsonGetString(JsonDocument *doc, int parent, const char *key, int n);
// The raw text of the value found by jsonFindValue (a string with its
// quotes); "{ }" when there is none.
const char *jsonGetObject(JsonDocument *doc, int parent, const char *key, int n);
// The raw text of the array value of the key's (n+1)-th occurrence; "[ ]"
// when absent or not an array.
const char *jsonGetArray(JsonDocument *doc, int parent, const char *key, int n);
// Only primitive values count: a string "true" or "12" gives 0.
int jsonGetBool(JsonDocument *doc, int parent, const char *key, int n);
int jsonGetInt(JsonDocument *doc, int parent, const char *key, int n);
double jsonGetDouble(JsonDocument *doc, int parent, const char *key, int n);

// ---- decoded strings and strict texts ----
//
// The getters hand out a string's text as it stands between its quotes.
// Texts that become paths, file names or arguments are decoded first, and
// a text that the reader let through leniently is refused here: these are
// the checks for JSON from outside.

// The text of a JSON string (what lies between its quotes) with its escapes
// decoded, as UTF-8 in the pool (the ring without one). Null when it is no
// well-formed string text: a raw control character or double quote, an
// unknown escape, \u without four hex digits, a surrogate without its
// partner, \u0000 (a C text cannot hold it), or bytes that are no UTF-8.
const char *jsonDecodeString(const char *text, Memory *pool);
// The string value found as by jsonFindValue, decoded into the document's
// pool; null when there is none, it is no string, or it does not decode.
const char *jsonGetDecodedString(JsonDocument *doc, int parent, const char *key, int n);

// Nesting deeper than this is refused by jsonIsStrict.
constexpr int kJsonStrictDepth = 64;
// 1 when the length bytes of text are exactly one JSON value as the
// standard (RFC 8259) has it, white space around it allowed: strings as
// jsonDecodeString accepts them, numbers in the standard's form, only the
// words true, false and null, no trailing comma, nothing after the value,
// nesting at most kJsonStrictDepth deep. The reader above accepts far more.
int jsonIsStrict(const char *text, int length);
