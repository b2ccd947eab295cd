// The JSON reader over arbitrary bytes (cloud answers), then every getter
// over what it read, with keys taken from the document itself.
#include <cstring>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "fuzz_util.h"

// A parsed document's tokens are what the getters index with: they must lie
// inside the text, and parents must come before their children.
static void checkTokens(const JsonDocument &doc) {
  FUZZ_CHECK(doc.tokenCount >= 0 && doc.tokenCount <= doc.tokenCapacity);
  for (int i = 0; i < doc.tokenCount; ++i) {
    const JsonToken &t = doc.tokens[i];
    FUZZ_CHECK(t.type >= kJsonPrimitive && t.type <= kJsonString);
    FUZZ_CHECK(t.start >= 0 && t.start <= doc.length);
    FUZZ_CHECK(t.end >= t.start && t.end <= doc.length);
    FUZZ_CHECK(t.parent >= -1 && t.parent < i);
    FUZZ_CHECK(t.size >= 0);
    // Inside the text of the object or array it belongs to.
    int c = t.parent;
    while (c != -1 && doc.tokens[c].type != kJsonObject && doc.tokens[c].type != kJsonArray)
      c = doc.tokens[c].parent;
    if (c != -1) FUZZ_CHECK(doc.tokens[c].start < t.start && t.end < doc.tokens[c].end);
  }
}

static void exerciseGetters(JsonDocument *doc, int parent, const char *key) {
  for (int n = -1; n <= 3; ++n) {
    int v = jsonFindValue(doc, parent, key, n);
    FUZZ_CHECK(v == -1 || (v > parent && v < doc->tokenCount));
    FUZZ_CHECK(jsonArraySize(doc, parent, key, n) >= 0);
    const char *s = jsonGetString(doc, parent, key, n);
    FUZZ_CHECK(s != nullptr);
    if (v >= 0 && (doc->tokens[v].type == kJsonString || doc->tokens[v].type == kJsonPrimitive)) {
      // The value's own bytes, NUL-terminated after them (a NUL inside cuts
      // the text short, never past it).
      const JsonToken &t = doc->tokens[v];
      size_t length = static_cast<size_t>(t.end - t.start);
      FUZZ_CHECK(strnlen(s, length + 1) <= length);
      FUZZ_CHECK(memcmp(s, doc->text + t.start, strnlen(s, length)) == 0);
    }
    FUZZ_CHECK(jsonGetObject(doc, parent, key, n) != nullptr);
    FUZZ_CHECK(jsonGetArray(doc, parent, key, n) != nullptr);
    int b = jsonGetBool(doc, parent, key, n);
    FUZZ_CHECK(b == 0 || b == 1);
    jsonGetInt(doc, parent, key, n);
    jsonGetDouble(doc, parent, key, n);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return -1;
  // The reader must stay inside length: the bytes are not NUL-terminated.
  const char *text = reinterpret_cast<const char *>(data);
  JsonDocument doc(text, static_cast<int>(size));
  int tokens = doc.tokenCount, failed = doc.failed;
  int code = jsonParse(&doc);
  FUZZ_CHECK(code == 0 || code == kJsonInvalid || code == kJsonIncomplete);
  FUZZ_CHECK(doc.failed == (code != 0) && doc.failed == failed && doc.tokenCount == tokens);
  if (code == 0) {
    checkTokens(doc);
    FUZZ_CHECK(doc.tokenCount > 0 && doc.tokens[0].type == kJsonObject && doc.tokens[0].parent == -1);
  }

  // Keys from the document's strings, plus one that is in no document;
  // parents from its containers and keys, plus some outside the tokens.
  // A few of each, fewer in a big document: every getter call scans the
  // tokens.
  const size_t few = doc.tokenCount > 4096 ? 2 : 8;
  std::vector<std::string> keys{"Account Name"};
  std::vector<int> parents{-1, 0, doc.tokenCount};
  for (int i = 0; i < doc.tokenCount; ++i) {
    const JsonToken &t = doc.tokens[i];
    if (t.type == kJsonString && t.end >= t.start && keys.size() < few)
      keys.emplace_back(text + t.start, t.end - t.start);
    if (i > 0 && t.size > 0 && parents.size() < few + 2) parents.push_back(i);
  }
  for (int parent : parents)
    for (const std::string &key : keys) exerciseGetters(&doc, parent, key.c_str());

  // A nested object of a good document reads as a good document on its own
  // (an empty object alone is no document).
  if (code == 0) {
    for (int i = 1; i < doc.tokenCount; ++i) {
      const JsonToken &t = doc.tokens[i];
      if (t.type != kJsonObject || t.size == 0) continue;
      std::vector<char> inner(text + t.start, text + t.end);
      JsonDocument sub(inner.data(), static_cast<int>(inner.size()));
      FUZZ_CHECK(sub.ok());
      break;
    }
  }
  return 0;
}
