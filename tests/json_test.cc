#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "testutil.h"

using namespace std::string_literals;

namespace {

const char kBackslashProblem[] = "JSON parse error - backslash problem\n";

// The bytes of a text in a heap block of exactly their size, with no NUL
// after them: the sanitizer build reports any read past the end.
class ExactText {
 public:
  explicit ExactText(const std::string &text)
      : size_(text.size()), bytes_(new char[text.size()]) {
    memcpy(bytes_.get(), text.data(), size_);
  }
  const char *data() const { return bytes_.get(); }
  int size() const { return static_cast<int>(size_); }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

struct Parsed {
  int code;
  int ok;
  std::string err;  // what the constructor's parse wrote to standard error
};

Parsed parseText(const std::string &text) {
  ExactText exact(text);
  testing::internal::CaptureStderr();
  JsonDocument doc(exact.data(), exact.size());
  std::string err = testing::internal::GetCapturedStderr();
  int ok = doc.ok();
  testing::internal::CaptureStderr();
  int code = jsonParse(&doc);  // once more, for the result code
  testing::internal::GetCapturedStderr();
  return {code, ok, err};
}

std::string tokenText(const JsonDocument &doc, int i) {
  const JsonToken &t = doc.tokens[i];
  return std::string(doc.text + t.start, t.end - t.start);
}

}  // namespace

// ---- parsing ----

TEST(JsonParse, Results) {
  struct Case {
    const char *name;
    std::string text;
    int want;
    bool backslashMessage;
  } cases[] = {
      {"blanks then an object", " \t\r\n{\"a\":1}", 0, false},
      {"starts with [", "[{\"a\":1}]", -3, false},
      {"empty text", "", -3, false},
      {"only blanks", " \n ", -3, false},
      {"a word before the object", "x{\"a\":1}", -3, false},
      {"empty object alone", "{}", -2, false},
      {"key holding an empty object", "{\"a\":{}}", 0, false},
      {"nested objects and arrays", "{\"a\":{\"b\":{\"c\":[1,{\"d\":null},[]]}},\"e\":2}", 0, false},
      {"bare words are values", "{a:b c,d:[e f]}", 0, false},
      {"unterminated string", "{\"a\":\"abc", -3, false},
      {"escaped quote does not end a string", "{\"a\":\"x\\\"}", -3, false},
      {"backslash as the last byte", "{\"a\":\"\\", -3, false},
      {"unclosed object", "{\"a\":1", -3, false},
      {"unclosed array", "{\"a\":[1,2", -3, false},
      {"] closes an object", "{\"a\":1]", -2, false},
      {"} closes an array", "{\"a\":[1}}", -2, false},
      // A ':' must follow a key of the object being read: otherwise later
      // values would hang under a closed object or a value.
      {"':' after a closed object", "{\"a\":[{}]:\"b\",\"c\":1}", -2, false},
      {"':' after a key of a closed object", "{\"x\":{\"a\"}:1}", -2, false},
      {"':' after a value", "{\"a\":\"b\":\"c\"}", -2, false},
      {"':' in an array", "{\"a\":[\"k\":1]}", -2, false},
      {"':' first", "{:1}", -2, false},
      {"a key after the top-level object", "{\"a\":1} x:2", 0, false},
      {"every simple escape", "{\"a\":\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"}", 0, false},
      {"\\u and four hex digits before the quote", "{\"a\":\"\\u00eF\"}", 0, false},
      {"\\u with a non-hex digit", "{\"a\":\"\\u00g0\"}", -2, false},
      {"\\u with three digits then the quote", "{\"a\":\"\\u123\"}", -2, false},
      {"\\u cut by the end of the text", "{\"a\":\"\\u12", -3, false},
      {"\\x", "{\"a\":\"\\x\"}", -2, true},
      {"closing brackets after the top-level object", "{\"a\":1}]}", 0, false},
      {"an object opened after the top-level object", "{\"a\":1} {", -3, false},
      {"NUL ends the scan", "{\"a\":1\0}"s, -3, false},
      {"bytes after a NUL are not read", "{\"a\":1}\0{\"b\""s, 0, false},
  };
  for (const auto &c : cases) {
    Parsed p = parseText(c.text);
    EXPECT_EQ(p.code, c.want) << c.name;
    EXPECT_EQ(p.ok, c.want == 0) << c.name;
    EXPECT_EQ(p.err, c.backslashMessage ? kBackslashProblem : "") << c.name;
  }
}

TEST(JsonParse, TokenLayout) {
  ExactText text("{\"k\":\"\\u00e9\",\"a\":[1,{\"b\":true}]}");
  JsonDocument doc(text.data(), text.size());
  ASSERT_TRUE(doc.ok());
  struct Want {
    int type;
    const char *text;
    int size, parent;
  } want[] = {
      {kJsonObject, "{\"k\":\"\\u00e9\",\"a\":[1,{\"b\":true}]}", 2, -1},
      {kJsonString, "k", 1, 0},
      {kJsonString, "\\u00e9", 0, 1},  // one token, the escape as written
      {kJsonString, "a", 1, 0},
      {kJsonArray, "[1,{\"b\":true}]", 2, 3},
      {kJsonPrimitive, "1", 0, 4},
      {kJsonObject, "{\"b\":true}", 1, 4},
      {kJsonString, "b", 1, 6},
      {kJsonPrimitive, "true", 0, 7},
  };
  ASSERT_EQ(doc.tokenCount, 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(doc.tokens[i].type, want[i].type) << i;
    EXPECT_EQ(tokenText(doc, i), want[i].text) << i;
    EXPECT_EQ(doc.tokens[i].size, want[i].size) << i;
    EXPECT_EQ(doc.tokens[i].parent, want[i].parent) << i;
  }
}

TEST(JsonParse, DeepNestCostsItsLength) {
  // Each closing bracket once walked from the last token up to the open
  // one: 200000 nested arrays (400 KB of answer) took minutes. Now each
  // bracket starts from the current parent, so the nest costs what a flat
  // answer of the same tokens costs; measured against that in the same
  // run (the quadratic walk was thousands of times dearer).
  const int depth = 200000;
  ExactText exact("{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":[1,{\"c\":2}]}");
  std::string flatText = "{\"a\":[";
  for (int i = 1; i < depth; ++i) flatText += i + 1 < depth ? "[]," : "[]";
  ExactText flat(flatText + "],\"b\":[1,{\"c\":2}]}");
  auto fastest = [](const ExactText &text) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto start = std::chrono::steady_clock::now();
      JsonDocument doc(text.data(), text.size());
      EXPECT_TRUE(doc.ok());
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  };
  const double flatSeconds = fastest(flat), deepSeconds = fastest(exact);
  EXPECT_LT(deepSeconds, 50 * flatSeconds + 0.05) << "flat " << flatSeconds << " s";
  JsonDocument doc(exact.data(), exact.size());
  ASSERT_TRUE(doc.ok());
  const JsonToken &outer = doc.tokens[2], &inner = doc.tokens[depth + 1];
  EXPECT_EQ(outer.end - outer.start, 2 * depth);
  EXPECT_EQ(inner.end - inner.start, 2);
  EXPECT_EQ(jsonArraySize(&doc, 0, "a", 0), 1);
  int b = jsonFindValue(&doc, 0, "b", 2);
  EXPECT_EQ(jsonGetInt(&doc, b, "c", 0), 2);  // the keys after the nest still belong to the top
}

TEST(JsonParse, GrowsPastTheFirstTokenBlock) {
  std::string text = "{\"n\":[";
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + ",";
  text += "-1]}";
  ExactText exact(text);
  JsonDocument doc(exact.data(), exact.size());
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.tokenCount, 2004);
  EXPECT_EQ(jsonArraySize(&doc, 0, "n", 0), 2001);
  EXPECT_STREQ(jsonGetString(&doc, 0, "n", 1500), "1499");
  EXPECT_STREQ(jsonGetString(&doc, 0, "n", 2001), "-1");
}

// ---- getters ----

namespace {

const std::string kStudyOne = "{\"uid\":\"1.2.3\",\"patient\":\"A\",\"links\":[\"l1\",\"l2\",\"l3\"]}";
const std::string kStudyTwo = "{\"uid\":\"4.5.6\",\"patient\":\"B\",\"links\":[]}";
const std::string kStudies = "[" + kStudyOne + ",\n  " + kStudyTwo + "]";
const std::string kAnswer = "{\"studies\":" + kStudies +
                            ",\n \"count\":2,\"ok\":true,\"Big\":True,\"link\":\"x\","
                            "\"nested\":{\"a\":1,\"b\":[1,2]},\"ratio\":-12.5e1,\n"
                            " \"flag\":\"true\",\"num\":\"12\",\"none\":null,\"esc\":\"a\\u00e9\\n\"}";

class StudyAnswer : public testing::Test {
 protected:
  StudyAnswer() : text_(kAnswer), doc_(text_.data(), text_.size()) {}
  ExactText text_;  // not NUL-terminated
  JsonDocument doc_;
  JsonDocument *doc() { return &doc_; }
};

}  // namespace

TEST_F(StudyAnswer, EveryGetterOnEachTopLevelKey) {
  ASSERT_TRUE(doc_.ok());
  struct Case {
    const char *key, *string, *object, *array;
    int size, boolean, integer;
    double floating;
  } cases[] = {
      {"studies", "", "{ }", kStudies.c_str(), 2, 0, 0, 0},  // n = 0 finds no array value
      {"count", "2", "2", "[ ]", 0, 0, 2, 2},
      {"ok", "true", "true", "[ ]", 0, 1, 0, 0},
      {"Big", "True", "True", "[ ]", 0, 1, 0, 0},
      {"link", "x", "\"x\"", "[ ]", 0, 0, 0, 0},
      {"links", "", "{ }", "[ ]", 0, 0, 0, 0},  // only the studies have "links"
      {"nested", "", "{\"a\":1,\"b\":[1,2]}", "[ ]", 0, 0, 0, 0},
      {"ratio", "-12.5e1", "-12.5e1", "[ ]", 0, 0, -12, -125},
      {"flag", "true", "\"true\"", "[ ]", 0, 0, 0, 0},  // strings are not primitives
      {"num", "12", "\"12\"", "[ ]", 0, 0, 0, 0},
      {"none", "null", "null", "[ ]", 0, 0, 0, 0},
      {"esc", "a\\u00e9\\n", "\"a\\u00e9\\n\"", "[ ]", 0, 0, 0, 0},
      {"x", "", "{ }", "[ ]", 0, 0, 0, 0},  // a value is no key
      {"uid", "", "{ }", "[ ]", 0, 0, 0, 0},  // nested keys are not top-level keys
      {"missing", "", "{ }", "[ ]", 0, 0, 0, 0},
      {"", "", "{ }", "[ ]", 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(jsonGetString(doc(), 0, c.key, 0), c.string) << c.key;
    EXPECT_STREQ(jsonGetObject(doc(), 0, c.key, 0), c.object) << c.key;
    EXPECT_STREQ(jsonGetArray(doc(), 0, c.key, 0), c.array) << c.key;
    EXPECT_EQ(jsonArraySize(doc(), 0, c.key, 0), c.size) << c.key;
    EXPECT_EQ(jsonGetBool(doc(), 0, c.key, 0), c.boolean) << c.key;
    EXPECT_EQ(jsonGetInt(doc(), 0, c.key, 0), c.integer) << c.key;
    EXPECT_EQ(jsonGetDouble(doc(), 0, c.key, 0), c.floating) << c.key;
  }
}

TEST_F(StudyAnswer, ArrayElementsAndNestedParents) {
  EXPECT_EQ(jsonFindValue(doc(), 0, "studies", 0), -1);
  EXPECT_EQ(jsonFindValue(doc(), 0, "studies", 3), -1);
  EXPECT_EQ(jsonFindValue(doc(), 0, "link", 1), -1);  // not an array
  EXPECT_STREQ(jsonGetString(doc(), 0, "studies", 1), "");  // an object element
  EXPECT_STREQ(jsonGetObject(doc(), 0, "studies", 2), kStudyTwo.c_str());

  int one = jsonFindValue(doc(), 0, "studies", 1);
  int two = jsonFindValue(doc(), 0, "studies", 2);
  ASSERT_GT(one, 0);
  ASSERT_GT(two, one);
  EXPECT_STREQ(jsonGetString(doc(), one, "uid", 0), "1.2.3");
  EXPECT_STREQ(jsonGetString(doc(), one, "patient", 0), "A");
  EXPECT_EQ(jsonArraySize(doc(), one, "links", 0), 3);
  EXPECT_STREQ(jsonGetArray(doc(), one, "links", 0), "[\"l1\",\"l2\",\"l3\"]");
  const char *elements[] = {"", "l1", "l2", "l3", ""};  // n = 0 and n = 4 find nothing
  for (int n = 0; n <= 4; ++n) EXPECT_STREQ(jsonGetString(doc(), one, "links", n), elements[n]) << n;
  EXPECT_STREQ(jsonGetString(doc(), one, "link", 0), "");
  EXPECT_STREQ(jsonGetArray(doc(), one, "link", 0), "[ ]");

  EXPECT_STREQ(jsonGetString(doc(), two, "uid", 0), "4.5.6");
  EXPECT_EQ(jsonArraySize(doc(), two, "links", 0), 0);
  EXPECT_STREQ(jsonGetArray(doc(), two, "links", 0), "[]");
  EXPECT_STREQ(jsonGetString(doc(), two, "links", 1), "");

  int nested = jsonFindValue(doc(), 0, "nested", 0);
  ASSERT_GT(nested, 0);
  EXPECT_EQ(jsonGetInt(doc(), nested, "a", 0), 1);
  EXPECT_STREQ(jsonGetString(doc(), nested, "b", 2), "2");

}

TEST(JsonGetters, AParentOutsideTheTokensFindsNothing) {
  // What follows the closed top-level object has no parent, as has the
  // object itself: a parent of -1 from a failed lookup must not reach it.
  const char text[] = "{\"a\":1} \"uid\":\"stray\"";
  JsonDocument doc(text, static_cast<int>(strlen(text)));
  ASSERT_TRUE(doc.ok());
  for (int parent : {-1, -2, doc.tokenCount, doc.tokenCount + 100}) {
    EXPECT_EQ(jsonFindValue(&doc, parent, "uid", 0), -1) << parent;
    EXPECT_STREQ(jsonGetString(&doc, parent, "uid", 0), "") << parent;
    EXPECT_STREQ(jsonGetObject(&doc, parent, "uid", 0), "{ }") << parent;
  }
}

TEST(JsonGetters, KeysMatchWholeTextOnly) {
  // Both orders, so that neither a prefix match nor a match of the key's
  // first characters can find the other key.
  for (const char *text : {"{\"links\":[\"y\"],\"link\":\"x\"}", "{\"link\":\"x\",\"links\":[\"y\"]}"}) {
    JsonDocument doc(text, static_cast<int>(strlen(text)));
    EXPECT_STREQ(jsonGetString(&doc, 0, "link", 0), "x") << text;
    EXPECT_STREQ(jsonGetArray(&doc, 0, "links", 0), "[\"y\"]") << text;
    EXPECT_STREQ(jsonGetString(&doc, 0, "links", 1), "y") << text;
    EXPECT_STREQ(jsonGetArray(&doc, 0, "link", 0), "[ ]") << text;
    EXPECT_STREQ(jsonGetString(&doc, 0, "lin", 0), "") << text;
  }
}

TEST(JsonGetters, RepeatedKeys) {
  // Array size and text count occurrences of the key; the others take the first.
  const char text[] = "{\"a\":[1],\"b\":2,\"a\":[1,2],\"a\":3}";
  JsonDocument doc(text, static_cast<int>(strlen(text)));
  ASSERT_TRUE(doc.ok());
  const int sizes[] = {1, 2, 0, 0};
  const char *arrays[] = {"[1]", "[1,2]", "[ ]", "[ ]"};
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(jsonArraySize(&doc, 0, "a", n), sizes[n]) << n;
    EXPECT_STREQ(jsonGetArray(&doc, 0, "a", n), arrays[n]) << n;
  }
  EXPECT_STREQ(jsonGetString(&doc, 0, "a", 2), "");  // the first "a" has one element
  EXPECT_EQ(jsonGetInt(&doc, 0, "a", 0), 0);
}

TEST(JsonGetters, ReadNothingPastTheLength) {
  // Each text goes on beyond the given length. Read from the whole buffer,
  // a getter must not see the bytes after; read from a block cut to the
  // length, the sanitizer build reports any byte read past it.
  struct Case {
    std::string text;
    int length;
    const char *key;
    std::string string;
    int integer;
    double floating;
    int code;
  } cases[] = {
      {"{\"n\":12345}", 7, "n", "12", 12, 12, -3},
      {"{\"d\":1.5e3}", 8, "d", "1.5", 1, 1.5, -3},
      {"{\"w\":abcdef}", 8, "w", "abc", 0, 0, -3},
      {"{\"s\":\"abcdef\"}", 9, "s", "", 0, 0, -3},  // a string cut short is no token
      {"{\"s\":\"ab\"}123", 10, "s", "ab", 0, 0, 0},
      {"{\"k\":[7]}89", 9, "k", "", 0, 0, 0},
      // longer than any number buffer: still converted whole
      {"{\"z\":" + std::string(100, '0') + "42}", 107, "z", std::string(100, '0') + "42", 42, 42, -3},
  };
  for (const auto &c : cases) {
    ExactText cut(c.text.substr(0, c.length));
    JsonDocument whole(c.text.data(), c.length), exact(cut.data(), cut.size());
    for (JsonDocument *doc : {&whole, &exact}) {
      EXPECT_EQ(jsonParse(doc), c.code) << c.text;
      EXPECT_EQ(jsonGetString(doc, 0, c.key, 0), c.string) << c.text;
      EXPECT_EQ(jsonGetInt(doc, 0, c.key, 0), c.integer) << c.text;
      EXPECT_EQ(jsonGetDouble(doc, 0, c.key, 0), c.floating) << c.text;
      jsonGetObject(doc, 0, c.key, 0);
      jsonGetArray(doc, 0, c.key, 0);
      jsonGetBool(doc, 0, c.key, 0);
    }
  }
}

// ---- decoded strings and strict texts ----

TEST(JsonDecode, EscapesAndTheirFaults) {
  struct Case {
    const char *name;
    std::string text;  // between the quotes
    const char *want;  // null: refused
  } cases[] = {
      {"plain", "a b/c", "a b/c"},
      {"empty", "", ""},
      {"every simple escape", "\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"a path as a workstation escapes it", "C:\\\\x\\/y.pdf", "C:\\x/y.pdf"},
      {"\\u to two bytes, either case", "\\u00e9\\u00C9", "\xc3\xa9\xc3\x89"},
      {"\\u to three bytes", "\\u20ac", "\xe2\x82\xac"},
      {"a surrogate pair to four bytes", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"UTF-8 as it is", "\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"a raw line feed", "a\nb", nullptr},
      {"a raw tab", "a\tb", nullptr},
      {"a raw double quote", "a\"b", nullptr},
      {"an unknown escape", "\\x41", nullptr},
      {"a backslash at the end", "ab\\", nullptr},
      {"\\u with three digits", "\\u123", nullptr},
      {"\\u with a non-hex digit", "\\u00g0", nullptr},
      {"\\u0000 (no C text holds it)", "a\\u0000b", nullptr},
      {"a high surrogate alone", "\\ud83dx", nullptr},
      {"a high surrogate before a non-surrogate", "\\ud83d\\u0041", nullptr},
      {"a low surrogate alone", "\\ude00", nullptr},
      {"a byte that is no UTF-8", "\xff", nullptr},
      {"a sequence cut short", "\xc3", nullptr},
      {"an overlong form", "\xc0\xaf", nullptr},
      {"a surrogate in UTF-8", "\xed\xa0\x80", nullptr},
      {"past U+10FFFF", "\xf4\x90\x80\x80", nullptr},
  };
  Memory pool;
  for (const auto &c : cases) {
    const char *got = jsonDecodeString(c.text.c_str(), &pool);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_STREQ(got, c.want) << c.name;
  }
}

TEST(JsonDecode, GetterTakesStringsOnly) {
  const char text[] = "{\"p\":\"a\\/b\",\"n\":12,\"o\":{\"q\":\"\\u00e9\"},\"f\":[\"x\\ty\",7],\"bad\":\"\\ud800\"}";
  JsonDocument doc(text, static_cast<int>(strlen(text)));
  ASSERT_TRUE(doc.ok());
  EXPECT_STREQ(jsonGetDecodedString(&doc, 0, "p", 0), "a/b");
  EXPECT_STREQ(jsonGetDecodedString(&doc, jsonFindValue(&doc, 0, "o", 0), "q", 0), "\xc3\xa9");
  EXPECT_STREQ(jsonGetDecodedString(&doc, 0, "f", 1), "x\ty");
  for (auto [key, n] : {std::pair<const char *, int>{"n", 0}, {"o", 0}, {"f", 2}, {"f", 3}, {"missing", 0}, {"bad", 0}})
    EXPECT_EQ(jsonGetDecodedString(&doc, 0, key, n), nullptr) << key << " " << n;
}

TEST(JsonStrict, TheStandardsGrammarOnly) {
  struct Case {
    std::string text;
    bool strict;
  } cases[] = {
      {"{}", true},
      {" \t\r\n{\"a\": [1, -2.5e+3, 0, -0.1E-2, true, false, null, \"s\", {\"b\": []}]} \n", true},
      {"[1]", true},
      {"\"alone\"", true},
      {"{\"k\":\"\\u00e9\\ud83d\\ude00\"}", true},
      {"", false},
      {"  ", false},
      {"{a:1}", false},                   // a bare key
      {"{\"a\":yes}", false},             // a bare word
      {"{\"a\":True}", false},
      {"{\"a\":1,}", false},              // a trailing comma
      {"[1,]", false},
      {"{\"a\" 1}", false},               // no colon
      {"{\"a\":1 \"b\":2}", false},       // no comma
      {"{\"a\":1}}", false},              // a bracket after the value
      {"{\"a\":1} {}", false},            // a second value
      {"{\"a\":01}", false},              // a leading zero
      {"{\"a\":.5}", false},
      {"{\"a\":1.}", false},
      {"{\"a\":1e}", false},
      {"{\"a\":-}", false},
      {"{\"a\":\"x\ny\"}", false},       // a raw control character
      {"{\"a\":\"\\x\"}", false},         // an unknown escape
      {"{\"a\":\"\\ud800\"}", false},     // a lone surrogate
      {"{\"a\":\"\xff\"}", false},        // no UTF-8
      {"{\"a\":\"open}", false},
      {"{\"a\":[1}", false},
      {std::string(kJsonStrictDepth, '[') + std::string(kJsonStrictDepth, ']'), true},
      {std::string(kJsonStrictDepth + 1, '[') + std::string(kJsonStrictDepth + 1, ']'), false},
      {"{\"a\":1}\0"s, false},
  };
  for (const auto &c : cases) {
    ExactText exact(c.text);
    EXPECT_EQ(jsonIsStrict(exact.data(), exact.size()), c.strict ? 1 : 0) << c.text;
  }
}

// ---- fuzzing ----

TEST(JsonFuzz, MutantsNeverCrashOrReadPastTheirLength) {
  const std::vector<std::string> seeds = {
      kAnswer,
      "{\"k\":\"\\u00e9\",\"a\":[1,{\"b\":true}],\"c\":{\"d\":[[],{}]}}",
      "{\"studies\":[{\"uid\":\"1\",\"links\":[\"a\\\"b\",\"\\\\\"]},{\"uid\":2}],\"count\":-3.5}",
      "  {a:b c,d:[e f],\"\\/\\b\\f\\n\\r\\t\":\"\\uABcd\"}]}",
  };
  const char alphabet[] = "{}[]\":,\\ u0aF9tT-.e\t\n\r\0x";
  const char *keys[] = {"studies", "uid", "links", "a", "count"};
  std::mt19937 rng(20240611);
  auto below = [&rng](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };

  std::string bad;
  // Mutants print the backslash message. (A sanitizer report from inside the
  // loop lands in gtest's capture file in the temporary directory.)
  testing::internal::CaptureStderr();
  for (int iteration = 0; iteration < 200000; ++iteration) {
    std::string text = seeds[below(seeds.size())];
    for (int m = 1 + static_cast<int>(below(4)); m > 0; --m) {
      size_t at = below(text.size() + 1);
      switch (below(6)) {
        case 0:  // replace a byte
          if (at < text.size()) text[at] = alphabet[below(sizeof alphabet - 1)];
          break;
        case 1:  // insert a byte, any value
          text.insert(at, 1, static_cast<char>(rng()));
          break;
        case 2:  // delete a stretch
          text.erase(at, below(8) + 1);
          break;
        case 3:  // truncate
          text.resize(at);
          break;
        case 4: {  // splice in a piece of another seed
          const std::string &other = seeds[below(seeds.size())];
          size_t from = below(other.size());
          text.insert(at, other.substr(from, below(40) + 1));
          break;
        }
        default:  // repeat a stretch
          if (at < text.size()) text.insert(at, text.substr(at, below(30) + 1));
          break;
      }
    }

    ExactText exact(text);
    JsonDocument doc(exact.data(), exact.size());
    int ok = doc.ok();
    int code = jsonParse(&doc);
    if ((code != 0 && code != -2 && code != -3) || ok != (code == 0)) {
      bad = text;
      break;
    }
    int parents[] = {0, jsonFindValue(&doc, 0, "studies", 1),
                     static_cast<int>(below(static_cast<size_t>(doc.tokenCount) + 2)) - 1};
    for (int parent : parents) {
      for (const char *key : keys) {
        for (int n : {0, 2}) {
          jsonFindValue(&doc, parent, key, n);
          jsonArraySize(&doc, parent, key, n);
          jsonGetString(&doc, parent, key, n);
          jsonGetObject(&doc, parent, key, n);
          jsonGetArray(&doc, parent, key, n);
          jsonGetBool(&doc, parent, key, n);
          jsonGetInt(&doc, parent, key, n);
          jsonGetDouble(&doc, parent, key, n);
        }
      }
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad, "") << "a mutant gave a result other than 0, -2 or -3";
}
