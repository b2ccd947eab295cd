/*
 * Tests the text helpers against fixed tables and worked values. These cover bounded copies and
 * appends of 8-bit and UTF-16 strings, in-place case change and trimming, searches, replacement,
 * splitting, number formats, escapes for JSON, XML and URLs, comma lists and UTF-8 validity.
 * Helpers that allocate put their result in a Memory pool when one is given and otherwise in a
 * scratch ring; inRing tells the two apart. Several tests check that a call with nothing to change
 * hands back its input pointer itself. JSON escaping is checked by round trip through Python's
 * json module.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/memory.h"
#include "core/base/text.h"
#include "testutil.h"

// True when p lies in the scratch ring, from scratchRingBase up to, but not including,
// kScratchRingSize bytes past it.
static bool inRing(const void *p) {
  const char *c = static_cast<const char *>(p);
  return c >= scratchRingBase() && c < scratchRingBase() + kScratchRingSize;
}

TEST(BoundedCopy, CopiesAndAppendsWithinTheBuffer) {
  char buf[8];
  // Filled with 'z' so that any byte the call leaves alone stays visible.
  memset(buf, 'z', sizeof buf);
  // Size 1 leaves room only for the terminator, so the copy is empty.
  copyBounded(buf, "abcdefghij", 1);
  EXPECT_STREQ(buf, "");
  memset(buf, 'z', sizeof buf);
  copyBounded(buf, "abc", 0);
  EXPECT_EQ(buf[0], 'z');  // size 0 writes nothing
  // An 8-byte buffer holds 7 characters and the NUL, so the copy keeps "abcdefg" of the ten given.
  copyBounded(buf, "abcdefghij", sizeof buf);
  EXPECT_STREQ(buf, "abcdefg");

  // Five characters are in, leaving room for two more before the terminator in 8 bytes.
  copyBounded(buf, "abcde", sizeof buf);
  appendBounded(buf, "12345", sizeof buf);
  EXPECT_STREQ(buf, "abcde12");  // only 2 characters fit
  appendBounded(buf, "x", sizeof buf);
  EXPECT_STREQ(buf, "abcde12");  // full: unchanged

  // There is no terminator anywhere within the given size, so there is no end to append at.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  appendBounded(unterminated, "x", sizeof unterminated);
  EXPECT_EQ(std::string(unterminated, 4), "abcd");  // no NUL within the size: unchanged
}

TEST(BoundedCopy, Utf16Twins) {
  char16_t buf[6];
  // Size counts 16-bit units, so 6 holds five of them and the terminator.
  copyBoundedW(buf, u"abcdefgh", 6);
  EXPECT_EQ(std::u16string(buf), u"abcde");
  copyBoundedW(buf, u"ab", 6);
  // Two units are used, so three of the four characters to append fit.
  appendBoundedW(buf, u"\u00fc\u00fc\u00fc\u00fc", 6);
  EXPECT_EQ(std::u16string(buf), u"ab\u00fc\u00fc\u00fc");
  // isEmptyW treats null as empty.
  EXPECT_TRUE(isEmptyW(nullptr));
  EXPECT_TRUE(isEmptyW(u""));
  EXPECT_FALSE(isEmptyW(u"x"));
}

TEST(CaseAndSpace, InPlace) {
  char a[] = "AbC-Def";
  // -1 lowers the whole string up to its terminator.
  EXPECT_STREQ(toLower(a, -1), "abc-def");
  char b[] = "ABCDEFG";
  EXPECT_STREQ(toLower(b, 4), "abc");  // n counts a buffer size
  char c[] = "modality";
  EXPECT_STREQ(toUpper(c, -1), "MODALITY");
  // trim strips space, tab, CR, LF, VT and FF from both ends, and it takes an all-space string
  // down to nothing.
  char d[] = " \t\r\n value \v\f\r\n";
  EXPECT_STREQ(trim(d), "value");
  char e[] = "   ";
  EXPECT_STREQ(trim(e), "");
  EXPECT_EQ(trimRight(nullptr), nullptr);
  EXPECT_TRUE(isEmpty(nullptr));
  EXPECT_TRUE(isEmpty(""));
  EXPECT_FALSE(isEmpty(" "));
}

TEST(Search, FindNoCaseAndFindLast) {
  const char *t = "SECONDARY CAPTURE";
  // CAPTURE starts at offset 10, after the nine letters of SECONDARY and the space; the match
  // ignores case.
  EXPECT_EQ(findNoCase(t, "capture"), t + 10);
  // findNoCase finds no empty pattern, while findLast below returns the text itself for one.
  EXPECT_EQ(findNoCase(t, ""), nullptr);
  EXPECT_EQ(findNoCase(t, "xyz"), nullptr);
  EXPECT_EQ(findNoCase("ab", "abc"), nullptr);

  struct Case {
    const char *text, *pattern;
    long want;  // offset, or -1 for null
  } cases[] = {
      {"a.dcm.dcm", ".dcm", 5},   // the second of two
      {"abc", "abc", -1},         // equal to the whole text
      {"abcd", "ab", -1},         // only at offset 0
      {"xab", "ab", 1},
      {"abc", "", 0},             // an empty pattern: the text itself
      {"ab", "abc", -1},
  };
  // r - text turns a found pointer into its offset, and a null result compares as -1.
  for (const auto &c : cases) {
    const char *r = findLast(c.text, c.pattern);
    EXPECT_EQ(r ? r - c.text : -1, c.want) << c.text << " / " << c.pattern;
  }
}

// Mode 0 ignores case. Matches do not overlap, so "aaaa" with "aa" gives two replacements, "bb".
// An empty replacement deletes, so "abab" loses both matches.
TEST(Replace, Table) {
  struct Case {
    const char *text, *find, *repl;
    int mode;
    const char *want;
  } cases[] = {
      {"a-b-c-", "-", "--", 1, "a--b--c--"},
      {"Model X", "x", "Y", 1, "Model X"},
      {"Model X x", "x", "Y", 0, "Model Y Y"},
      {"aaaa", "aa", "b", 1, "bb"},
      {"abab", "AB", "", 0, ""},
      {"x|y", "|", "%7c", 1, "x%7cy"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(replaceAll(c.text, c.find, c.repl, nullptr, c.mode), c.want) << c.text;
}

TEST(Replace, ReturnsTheInputWhenNothingMatches) {
  const char *t = "nothing here";
  // When there is nothing to replace, the very pointer passed in comes back, not a copy; an empty
  // find counts as nothing to replace.
  EXPECT_EQ(replaceAll(t, "zz", "y", nullptr, 1), t);
  EXPECT_EQ(replaceAll(t, "", "y", nullptr, 1), t);
  EXPECT_EQ(replaceAll(t, "NOTHING", "y", nullptr, 1), t);  // mode 1 is exact
  EXPECT_EQ(replaceAll(nullptr, "a", "b", nullptr, 1), nullptr);
  // Without a pool the result lands in the scratch ring; with one it does not.
  const char *r = replaceAll("a-b", "-", "--", nullptr, 1);
  EXPECT_TRUE(inRing(r));
  Memory pool(1024);
  EXPECT_FALSE(inRing(replaceAll("a-b", "-", "--", &pool, 1)));
}

TEST(Replace, CaseInsensitiveResultIsSizedForEveryMatch) {
  // Many upper-case matches of a lower-case find, each replaced by a much
  // longer text: the result must hold them all (the sanitizer build catches
  // any write past it).
  Memory pool(1024);
  std::string text(2000, 'A');
  std::string repl(50, 'r');
  // Each of the 2000 'A' matches "a" without case and becomes 50 bytes, 100000 in all.
  const char *r = replaceAll(text.c_str(), "a", repl.c_str(), &pool, 0);
  EXPECT_EQ(strlen(r), 2000u * 50u);
  EXPECT_EQ(std::string(r), std::string(100000, 'r'));
}

TEST(Split, Pieces) {
  int n = -1;
  // Each separator ends a piece, so the two trailing commas give two empty pieces, four in all.
  char **p = splitText("a,b,,", ',', &n, nullptr);
  ASSERT_EQ(n, 4);
  EXPECT_STREQ(p[0], "a");
  EXPECT_STREQ(p[1], "b");
  EXPECT_STREQ(p[2], "");
  EXPECT_STREQ(p[3], "");

  // An empty text gives no pieces and sets n to 0.
  EXPECT_EQ(splitText("", ',', &n, nullptr), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(splitText(nullptr, ',', &n, nullptr), nullptr);

  const char *whole = "no separator";
  p = splitText(whole, ',', &n, nullptr);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(p[0], whole);  // not copied

  Memory pool(1024);
  const char *src = "k|v|w";
  p = splitText(src, '|', &n, &pool);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(p[2], "w");
  EXPECT_STREQ(src, "k|v|w");  // the caller's text is untouched
}

TEST(Numbers, FormatAndHex) {
  char buf[16];
  // With buf the digits go there. With neither buf nor pool the call still returns the text, shown
  // here for the largest 32-bit unsigned value.
  EXPECT_STREQ(formatUnsigned(0, buf, nullptr), "0");
  EXPECT_STREQ(formatUnsigned(4294967295u, nullptr, nullptr), "4294967295");
  Memory pool(1024);
  EXPECT_STREQ(formatUnsigned(1800, nullptr, &pool), "1800");
  char hex[3] = {0, 0, 0};
  // Always two lower-case hex digits, with a leading zero for 0x05.
  byteToHex(0xA7, hex);
  EXPECT_STREQ(hex, "a7");
  byteToHex(0x05, hex);
  EXPECT_STREQ(hex, "05");
  // Hex letters are read in either case, and any other character gives -1.
  EXPECT_EQ(hexPairToByte("fF"), 255);
  EXPECT_EQ(hexPairToByte("g0"), -1);
}

TEST(Numbers, Timestamp) {
  char buf[32];
  struct tm tmv = {};
  // tm counts years from 1900 and months from 0, so month 11 prints as 12 in the expected text.
  // tm_isdst -1 lets mktime decide daylight saving, so the same local time comes back.
  tmv.tm_year = 2026 - 1900;
  tmv.tm_mon = 11;
  tmv.tm_mday = 14;
  tmv.tm_hour = 9;
  tmv.tm_min = 5;
  tmv.tm_sec = 7;
  tmv.tm_isdst = -1;
  EXPECT_STREQ(formatTimestamp(mktime(&tmv), buf, sizeof buf), "20261214090507");
  // The epoch still gives fourteen digits.
  EXPECT_EQ(strlen(formatTimestamp(0, buf, sizeof buf)), 14u);
}

// Runs a real JSON parser over the escaped texts and gives back what it decoded.
static std::vector<std::string> parseWithPython(const std::vector<std::string> &escaped) {
  TempDir dir;
  // The escaped texts go into a JSON array as string literals with no further quoting, so a bad
  // escape makes the whole document fail to parse.
  std::string doc = "[";
  for (size_t i = 0; i < escaped.size(); ++i) doc += (i ? ",\"" : "\"") + escaped[i] + "\"";
  doc += "]";
  putFile(dir / "doc.json", doc);
  // Python prints each decoded string's UTF-8 bytes in hex, one line each, so line feeds inside
  // the texts cannot split a result; the empty text prints an empty line.
  std::string cmd = "python3 -c 'import json,sys\n"
                    "for s in json.load(open(sys.argv[1], encoding=\"utf-8\")): print(s.encode(\"utf-8\").hex())' " +
                    dir / "doc.json";
  std::vector<std::string> out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[65536];
  while (fgets(line, sizeof line, p)) {
    std::string hex(line);
    while (!hex.empty() && (hex.back() == '\n')) hex.pop_back();
    std::string bytes;
    // Each pair of hex digits becomes one byte again.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(hexPairToByte(hex.c_str() + i));
    out.push_back(bytes);
  }
  // A nonzero exit, such as from a parse error, fails the test and shows the document.
  EXPECT_EQ(pclose(p), 0) << doc;
  return out;
}

TEST(JsonEscape, ARealParserReadsBackTheOriginal) {
  // The texts cover quotes, backslashes, the named control escapes, a slash, other control bytes,
  // multi-byte UTF-8 and the empty text.
  std::vector<std::string> texts = {
      "plain",
      "quote \" backslash \\ line\nfeed",
      "tab\tcr\rbs\bff\f slash / end",
      "C:\\zorvik\\local\\",
      "ctl\x01\x1f mixed",
      "Stra\xC3\x9F" "e \xE6\x97\xA5",
      "",
  };
  std::vector<std::string> escaped;
  for (const auto &t : texts) escaped.push_back(jsonEscape(t.c_str()));
  // Besides the round trip, the exact escape of quote, backslash and line feed is fixed here.
  EXPECT_EQ(escaped[1], "quote \\\" backslash \\\\ line\\nfeed");
  std::vector<std::string> back = parseWithPython(escaped);
  // A count that differs means Python lost or merged entries.
  ASSERT_EQ(back.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(back[i], texts[i]) << i;
}

TEST(JsonEscape, ReturnsTheInputWhenNothingNeedsEscaping) {
  const char *t = "nothing to do";
  // When nothing needs escaping, the input pointer itself comes back.
  EXPECT_EQ(jsonEscape(t), t);
}

TEST(Escapes, XmlAndUrl) {
  Memory pool(1024);
  // A control byte and a byte above 0x7f become decimal references of three digits, and
  // xmlUnescape turns them and the named entities back.
  const char *x = xmlEscape("a<b>&\"c\x01\xe9", &pool);
  EXPECT_STREQ(x, "a&lt;b&gt;&amp;&quot;c&#001;&#233;");
  EXPECT_STREQ(xmlUnescape(x, &pool), "a<b>&\"c\x01\xe9");

  // urlEncode returns memory released with free. Mode 0 leaves '|' and the parentheses as they are
  // and writes lower-case hex; mode 1 encodes '|' too.
  char *u = urlEncode("a b|c/~(x)", 0);
  EXPECT_STREQ(u, "a%20b|c%2f%7e(x)");
  free(u);
  u = urlEncode("a|b", 1);
  EXPECT_STREQ(u, "a%7cb");
  free(u);
  const char *same = "abc";
  // When nothing needs encoding, the same pointer comes back.
  EXPECT_EQ(urlEncodeInPool(same, &pool), same);
  EXPECT_STREQ(urlEncodeInPool("a b", &pool), "a%20b");

  // Decoded in place: '+' becomes a space and %2F a slash, while the malformed %zz and the
  // cut-short %4 stay as written.
  char d[] = "a+b%2Fc%zz%4";
  EXPECT_STREQ(urlDecode(d), "a b/c%zz%4");
}

TEST(Lists, InCommaList) {
  // An item counts only as a whole entry between commas or the list's ends, so USX and XUS do not
  // hold US.
  struct Case {
    const char *list, *item;
    int want;
  } cases[] = {
      {"US", "US", 1},       {"US,MR", "US", 1}, {"CT,US", "US", 1}, {"CT,US,MR", "US", 1},
      {"USX,MR", "US", 0},   {"CT,XUS", "US", 0}, {"", "US", 0},     {"CT,MR", "US", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(inCommaList(c.list, c.item), c.want) << c.list;
}

TEST(Utf8, Validity) {
  // isValidUtf8 accepts code points up to U+10FFFF. It refuses overlong forms, surrogates, the two
  // noncharacters U+FFFE and U+FFFF, values past the last code point, and sequences cut short or
  // broken by a byte that is no continuation byte.
  struct Case {
    const char *text;
    int want;
  } cases[] = {
      {"plain", 1},
      {"\xC3\xA9", 1},
      {"\xE6\x97\xA5", 1},
      {"\xF0\x9F\x98\x80", 1},
      {"\xF4\x8F\xBF\xBF", 1},  // U+10FFFF
      {"\xC0\xAF", 0},          // overlong
      {"\xC1\xBF", 0},
      {"\xE0\x9F\xBF", 0},
      {"\xF0\x8F\xBF\xBF", 0},
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xEF\xBF\xBE", 0},      // U+FFFE
      {"\xEF\xBF\xBF", 0},
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xC3", 0},              // cut short
      {"\xC3\x28", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(isValidUtf8(c.text), c.want) << c.text;
}
