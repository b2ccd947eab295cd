/*
 * Tests of KeyValues<char> that write a temporary file, load its separator-delimited lines into
 * the map with the strings held in a Memory pool, and then read them back through get. Other tests
 * cover the load's failure codes for NUL bytes, overlong lines and a pool whose allocator fails,
 * which they arrange by swapping the global poolMalloc hook. The rest call set, insert and keys
 * directly, including a sorted listing and growth past the first capacity.
 */
#include <string>
#include <vector>

#include "core/base/keyvalues.h"
#include "testutil.h"

// Reopened in binary mode so that CR bytes reach load unchanged; a null result is checked by every
// caller.
static FILE *openText(TempDir &dir, const std::string &content) {
  putFile(dir / "kv.txt", content);
  return fopen((dir / "kv.txt").c_str(), "rb");
}

TEST(KeyValues, LoadLines) {
  TempDir dir;
  FILE *f = openText(dir,
                     "displayName=Clinic A\r\n"
                     "A=b=c\r\n"
                     "no separator here\r\n"
                     "key with blank = value with blanks  \r\n"
                     "dup=first\n"
                     "dup=second\n"
                     "=empty key\n"
                     "last=no line end");
  ASSERT_NE(f, nullptr);
  Memory pool(1024);
  KeyValues<char> kv(64);
  EXPECT_EQ(kv.load(f, &pool, '='), 0);
  fclose(f);
  struct Case {
    const char *key, *want;
  } cases[] = {
      {"displayName", "Clinic A"},              // CR LF removed
      {"A", "b=c"},                             // cut at the first '='
      {"key with blank ", " value with blanks"},  // key untrimmed, value trimmed on the right
      {"dup", "second"},                        // the later wins
      {"", "empty key"},
      {"last", "no line end"},
  };
  for (const auto &c : cases) EXPECT_STREQ(kv.get(c.key, nullptr), c.want) << "[" << c.key << "]";
  // A line without the separator sets no key, and because keys keep their trailing blanks, the
  // trimmed form is not found either.
  EXPECT_EQ(kv.get("no separator here", nullptr), nullptr);
  EXPECT_EQ(kv.get("key with blank", nullptr), nullptr);
  // Six keys: displayName, A, "key with blank ", dup (counted once), the empty key and last.
  EXPECT_EQ(kv.count(), 6);
}

TEST(KeyValues, LoadStopsAtALineThatIsNoText) {
  // What follows a NUL line is never read into the map, and never glued to
  // it: the whole load fails and says why.
  std::string nulLines;
  // Thirty-two lines, each a single NUL followed by a line feed.
  for (int i = 0; i < 32; ++i) nulLines += std::string("\0\n", 2);
  std::string longValue(50000, 'v');
  struct Case {
    const char *what;
    std::string content;
    int want;
    const char *key, *value;  // a key the load must (value) or must not (null) have set
  } cases[] = {
      {"NUL in a value", std::string("a=1\nb=\0x\nc=3\n", 12), kReadLineNul, "c", nullptr},
      {"NUL in a key", std::string("k\0\nsecond=2\n", 13), kReadLineNul, "ksecond", nullptr},
      {"NUL lines first", nulLines + "x=1\n", kReadLineNul, "x", nullptr},
      {"long value", "long=" + longValue + "\nafter=1\n", kReadLineEnd, "after", "1"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    FILE *f = openText(dir, c.content);
    ASSERT_NE(f, nullptr);
    Memory pool(1024);
    KeyValues<char> kv(64);
    EXPECT_EQ(kv.load(f, &pool, '='), c.want) << c.what;
    fclose(f);
    if (c.value)
      EXPECT_STREQ(kv.get(c.key, nullptr), c.value) << c.what;
    else
      EXPECT_EQ(kv.get(c.key, nullptr), nullptr) << c.what;
  }
  // A line too long to read returns kReadLineEnd, yet its whole value is still stored.
  FILE *f = openText(dir, "long=" + longValue + "\n");
  Memory pool(1024);
  KeyValues<char> kv(64);
  EXPECT_EQ(kv.load(f, &pool, '='), kReadLineEnd);
  fclose(f);
  EXPECT_EQ(kv.get("long", nullptr), longValue);
}

static void *failingMalloc(size_t) { return nullptr; }

TEST(KeyValues, LoadFailsWithoutMemory) {
  TempDir dir;
  FILE *f = openText(dir, "a=1\n");
  ASSERT_NE(f, nullptr);
  // Every allocation through the pool fails until the hook is restored, which happens right after
  // load so that nothing later sees the failing allocator.
  void *(*saved)(size_t) = poolMalloc;
  poolMalloc = failingMalloc;
  Memory pool(1024);
  KeyValues<char> kv(64);
  int status = kv.load(f, &pool, '=');
  poolMalloc = saved;
  fclose(f);
  EXPECT_EQ(status, kReadLineNoMemory);
  EXPECT_EQ(kv.count(), 0);
}

TEST(KeyValues, GetSetAndOrder) {
  KeyValues<char> kv(64);
  char one[] = "1", two[] = "2", def[] = "default";
  kv.set("port", one, 64);
  kv.set("Port", two, 64);
  // A null value reads like an absent key: get returns the default.
  kv.set("empty", nullptr, 64);
  EXPECT_EQ(kv.get("absent", def), def);
  EXPECT_EQ(kv.get("empty", def), def);
  EXPECT_EQ(kv.get("Port", def), two);
  // Inserting an existing key replaces its value in place, so the returned offset stays the same.
  uint32_t offset = kv.insert("port", two, 64);
  EXPECT_EQ(kv.insert("port", one, 64), offset);  // replaced, not added
  EXPECT_EQ(kv.count(), 3);
  int n = 0;
  // Sorted byte-wise, "Port" (0x50) comes before "empty" (0x65), which comes before "port" (0x70).
  char **keys = kv.keys(&n, nullptr, 1);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(keys[0], "Port");
  EXPECT_STREQ(keys[1], "empty");
  EXPECT_STREQ(keys[2], "port");
  Memory pool(1024);
  // Given a pool, keys returns copies rather than the map's own pointers.
  char **copies = kv.keys(&n, &pool, 0);
  EXPECT_STREQ(copies[2], "port");
  EXPECT_NE(copies[2], keys[2]);

  KeyValues<char> empty(64);
  empty.keys(&n, nullptr, 0);
  EXPECT_EQ(n, 0);
}

TEST(KeyValues, GrowsPastItsFirstCapacity) {
  // More keys than the 4096 pairs and far more key bytes than the 64-byte
  // key buffer: every key stays findable and in order.
  KeyValues<char> kv(64);
  std::vector<std::string> keys;
  static char value[] = "v";
  // Because 7919 shares no factor with 6000, i*7919 % 6000 visits 0..5999 once each, in scattered
  // order, so all 6000 keys are distinct.
  for (int i = 0; i < 6000; ++i) keys.push_back("Key" + std::to_string((i * 7919) % 6000));
  for (const auto &k : keys) kv.insert(k.c_str(), value, 64);
  EXPECT_EQ(kv.count(), 6000);
  for (const auto &k : keys) ASSERT_EQ(kv.get(k.c_str(), nullptr), value) << k;
  int n = 0;
  char **sorted = kv.keys(&n, nullptr, 1);
  // A strict less-than checks both the order and that no key appears twice.
  for (int i = 1; i < n; ++i) ASSERT_LT(strcmp(sorted[i - 1], sorted[i]), 0);
}
