/*
 * Tests for the ChaCha stream cipher, single-block DES, base64 encoding, the two protected-text
 * forms, and loading cipher settings from a file. The ChaCha and DES results are checked against
 * mbed TLS, and base64 is checked against the coreutils base64 tool. The current protected form is
 * '~' followed by url-safe base64 of an 8-byte nonce and ChaCha ciphertext. The legacy form is
 * url-safe base64 of DES blocks padded with blanks. Both are decoded by unprotectText.
 * CipherSettingsTest controls the shared global state these functions use: the random draw hook
 * drbgDraw, the poolMalloc hook, and the global cipher settings. It restores the draw hook and
 * settings after every test, so one test's settings never reach another.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mbedtls/chacha20.h>
#include <mbedtls/des.h>

#include "core/base/base64.h"
#include "core/crypto/chacha.h"
#include "core/crypto/cipher_settings.h"
#include "core/crypto/des.h"
#include "core/base/memory.h"
#include "core/crypto/protect.h"
#include "core/base/random.h"
#include "core/base/random_hooks.h"
#include "core/base/text.h"
#include "testutil.h"

using Bytes = std::vector<unsigned char>;

static const unsigned char kStandardConstant[] = "expand 32-byte k";

static std::string hex(const unsigned char *b, size_t n) {
  // The string is sized for two hex digits per byte, and byteToHex fills each pair in place.
  std::string s(2 * n, ' ');
  for (size_t i = 0; i < n; ++i) byteToHex(b[i], &s[2 * i]);
  return s;
}
static std::string hex(const Bytes &b) { return hex(b.data(), b.size()); }

static Bytes fromHex(const std::string &h) {
  // An odd trailing hex digit is ignored, because the byte count is half the length rounded down.
  Bytes b(h.size() / 2);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(hexPairToByte(&h[2 * i]));
  return b;
}

static Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  // This gives deterministic bytes that vary with the position and the seed. For seed 1, byte 0 is
  // (31 + 251) mod 256 = 26 and byte 1 is (282 + 97) mod 256 = 123.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 97 + seed * 31 + 251);
  return b;
}

// Takes a heap buffer of n bytes and frees it.
static Bytes takeBytes(char *buffer, size_t n) {
  // The bytes are copied before the buffer is freed, so the buffer must come from malloc.
  Bytes b(buffer, buffer + n);
  free(buffer);
  return b;
}

using Decoder = char *(*)(const char *, size_t *, size_t);

// The decoder's bytes; *count receives the decoder's out length.
static Bytes decoded(Decoder decode, const char *text, size_t length = 0, size_t *count = nullptr) {
  // n is preset to 999 so that a decoder that fails to write its out length shows up in the
  // result. A length of 0 makes the decoder read the whole NUL-terminated text.
  size_t n = 999;
  char *out = decode(text, &n, length);
  if (count) *count = n;
  return takeBytes(out, n);
}

static std::string takeText(char *buffer) {
  std::string s(buffer);
  free(buffer);
  return s;
}

static std::string trimmedRight(std::string s) {
  while (!s.empty() && strchr(" \t\r\n\v\f", s.back())) s.pop_back();
  return s;
}

// ---- ChaCha ----

// mbed TLS's ChaCha20 keeps a 32-bit counter in word 12 and a 12-byte nonce
// in words 13-15; ours keeps the counter's high word in 13. This is our
// keystream at (high, low) under nonce8 as mbed TLS computes it.
static Bytes libraryChacha20(const Bytes &key, const Bytes &nonce8, uint32_t high, uint32_t low,
                             const Bytes &input) {
  // The high counter word fills the first four nonce bytes, least significant first. mbed TLS
  // loads nonce words little-endian, so the high word lands in its word 13, as ours does, and the
  // 8-byte nonce follows in words 14 and 15.
  unsigned char nonce12[12] = {static_cast<unsigned char>(high), static_cast<unsigned char>(high >> 8),
                               static_cast<unsigned char>(high >> 16), static_cast<unsigned char>(high >> 24)};
  memcpy(nonce12 + 4, nonce8.data(), 8);
  Bytes out(input.size());
  EXPECT_EQ(mbedtls_chacha20_crypt(key.data(), nonce12, low, input.size(), input.data(), out.data()), 0);
  return out;
}

static void keyedState(uint32_t state[16], const Bytes &key, const Bytes &nonce8, uint32_t high, uint32_t low) {
  chachaKeySetup(state, key.data(), kStandardConstant);
  chachaIvSetup(state, nonce8.data());
  // The counter words are set after the nonce setup, so the chosen (high, low) counter overrides
  // whatever the setup put there.
  state[12] = low;
  state[13] = high;
}

TEST(Chacha, EightRoundsKnownKeystream) {
  uint32_t state[16];
  unsigned char zero[32] = {};
  chachaKeySetup(state, zero, kStandardConstant);
  chachaIvSetup(state, zero);
  unsigned char stream[64] = {};
  // One 64-byte block under an all-zero key and nonce is checked against a fixed keystream prefix,
  // and the counter must advance by exactly one block.
  chachaCrypt(state, stream, sizeof stream);
  EXPECT_EQ(hex(stream, 8), "3e00ef2f895f40d6");
  EXPECT_EQ(state[12], 1u);
}

TEST(Chacha, TwentyRoundsMatchTheLibrary) {
  struct Case {
    unsigned seed;
    uint32_t high, low;
    size_t length;
  } cases[] = {
      {1, 0, 0, 64},               // one block
      {2, 0, 0, 300},              // four blocks and a part block
      {3, 0x01020304, 7, 1},       // high counter word in use
      {4, 0xFFFFFFFF, 1000, 640},  // ten blocks
      {5, 9, 0xFFFFFFF0, 15 * 64}, // up to the carry, not across it
  };
  for (const Case &c : cases) {
    Bytes key = pattern(32, c.seed), nonce = pattern(8, c.seed + 100), data = pattern(c.length, c.seed + 200);
    uint32_t state[16];
    keyedState(state, key, nonce, c.high, c.low);
    Bytes ours = data;
    chachaCryptRounds(state, ours.data(), ours.size(), 20);
    EXPECT_EQ(hex(ours), hex(libraryChacha20(key, nonce, c.high, c.low, data))) << c.seed;
    // The low counter word advances by one per started block, so a length of 300 advances it by 5.
    EXPECT_EQ(state[12], c.low + static_cast<uint32_t>((c.length + 63) / 64)) << c.seed;
    EXPECT_EQ(state[13], c.high) << c.seed;
  }
}

TEST(Chacha, EachCallStartsAFreshBlock) {
  Bytes key = pattern(32, 7), nonce = pattern(8, 8);
  uint32_t state[16];
  keyedState(state, key, nonce, 0, 0);
  Bytes first(100, 0), second(100, 0);
  // The first call uses blocks 0 and 1 (bytes 0 to 127), so the second call starts at block 2,
  // which is byte 128 of the library's stream.
  chachaCryptRounds(state, first.data(), first.size(), 20);
  chachaCryptRounds(state, second.data(), second.size(), 20);
  Bytes stream = libraryChacha20(key, nonce, 0, 0, Bytes(256, 0));
  EXPECT_EQ(hex(first), hex(Bytes(stream.begin(), stream.begin() + 100)));
  // The 28 bytes left of the second block are discarded.
  EXPECT_EQ(hex(second), hex(Bytes(stream.begin() + 128, stream.begin() + 228)));
}

TEST(Chacha, CounterCarriesIntoWordThirteen) {
  Bytes key = pattern(32, 11), nonce = pattern(8, 12);
  uint32_t state[16];
  // The low word starts at 0xFFFFFFFF, so the first block is (5, 0xFFFFFFFF). Then low wraps to 0
  // and high becomes 6 for the second block, leaving the counter at (6, 1).
  keyedState(state, key, nonce, 5, 0xFFFFFFFF);
  Bytes ours(128, 0);
  chachaCryptRounds(state, ours.data(), ours.size(), 20);
  EXPECT_EQ(state[12], 1u);
  EXPECT_EQ(state[13], 6u);
  Bytes before = libraryChacha20(key, nonce, 5, 0xFFFFFFFF, Bytes(64, 0));
  Bytes after = libraryChacha20(key, nonce, 6, 0, Bytes(64, 0));
  EXPECT_EQ(hex(ours.data(), 64), hex(before));
  EXPECT_EQ(hex(ours.data() + 64, 64), hex(after));
}

TEST(Chacha, BufferShorterThanItsNonceDecryptsToNothing) {
  Bytes sealed = pattern(9, 1);
  // Any length up to the 8-byte nonce leaves no ciphertext. The result is still an allocated empty
  // string with length 0, and it must be freed.
  for (size_t n : {0u, 1u, 7u, 8u}) {
    size_t length = 12345;
    char *plain = chachaDecryptBuffer(sealed.data(), n, &length, 0);
    EXPECT_EQ(length, 0u) << n;
    EXPECT_STREQ(plain, "") << n;
    free(plain);
  }
}

TEST(Chacha, StreamRecordsRoundTripThroughAFile) {
  TempDir dir;
  std::string path = dir / "records.bin";
  // The records include an empty record and bytes at or above 0x80, to check that lengths, not
  // terminators, delimit them.
  std::vector<std::string> records = {"first record", std::string(200, 'x') + "end", "", "last\x80\xff"};
  unsigned char nonce[8];
  {
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ChachaStream writer;
    // The writer is initialised with 1 and the reader with 0, and the nonce the writer draws is
    // kept to check the file header.
    writer.init(1);
    memcpy(nonce, writer.nonce, 8);
    for (const std::string &r : records) EXPECT_EQ(writer.appendRecord(out, r.data(), r.size()), 1);
    fclose(out);
  }
  std::string file = getFile(path);
  // The file begins with the writer's 8-byte nonce, and the plaintext must not appear anywhere in
  // it.
  EXPECT_EQ(file.compare(0, 8, std::string(reinterpret_cast<char *>(nonce), 8)), 0);
  EXPECT_EQ(file.find("first record"), std::string::npos);

  FILE *in = fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  ChachaStream reader;
  reader.init(0);
  for (const std::string &r : records) {
    size_t length = 0;
    const char *got = reader.readRecord(in, &length);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got, length), r);
  }
  // Past the last record, readRecord returns null, and it accepts a null length pointer.
  EXPECT_EQ(reader.readRecord(in, nullptr), nullptr);
  fclose(in);
}

// ---- DES ----

static Bytes libraryDes(const Bytes &key, const Bytes &block, bool decrypt) {
  mbedtls_des_context des;
  mbedtls_des_init(&des);
  if (decrypt)
    mbedtls_des_setkey_dec(&des, key.data());
  else
    mbedtls_des_setkey_enc(&des, key.data());
  Bytes out(8);
  mbedtls_des_crypt_ecb(&des, block.data(), out.data());
  mbedtls_des_free(&des);
  return out;
}

static Bytes ourDes(const Bytes &key, const Bytes &block, bool decrypt) {
  DesKeySchedule schedule;
  // The key schedule is built from the published PC-2 table, so results must equal the library's
  // standard DES.
  desKeySetup(&schedule, key.data(), kDesPublishedPc2);
  Bytes out(8);
  desCryptBlock(&schedule, block.data(), out.data(), decrypt);
  return out;
}

TEST(Des, PublishedTableMatchesTheLibrary) {
  const char *pairs[][2] = {
      {"133457799BBCDFF1", "0123456789ABCDEF"}, {"0000000000000000", "0000000000000000"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF"}, {"80FE91A2B3C4D5E6", "F0E1D2C3B4A59687"},
      {"5A6F7276696B4453", "8081828384858687"}, {"0102030405060708", "FFFEFDFCFBFAF9F8"},
  };
  for (auto &p : pairs) {
    Bytes key = fromHex(p[0]), block = fromHex(p[1]);
    Bytes sealed = ourDes(key, block, false);
    EXPECT_EQ(hex(sealed), hex(libraryDes(key, block, false))) << p[0];
    EXPECT_EQ(hex(ourDes(key, sealed, true)), hex(block)) << p[0];
  }
  // 64 random key and block pairs are compared in both directions against the library, on top of
  // the fixed pairs.
  for (int i = 0; i < 64; ++i) {
    Bytes key(8), block(8);
    randomBytes(key.data(), 8);
    randomBytes(block.data(), 8);
    EXPECT_EQ(hex(ourDes(key, block, false)), hex(libraryDes(key, block, false))) << hex(key);
    EXPECT_EQ(hex(ourDes(key, block, true)), hex(libraryDes(key, block, true))) << hex(key);
  }
  Bytes known = ourDes(fromHex("133457799BBCDFF1"), fromHex("0123456789ABCDEF"), false);
  // The first fixed pair must also give this exact ciphertext, independent of the library.
  EXPECT_EQ(hex(known), "85e813540f0ab405");
}

TEST(Des, BuffersArePaddedWithBlanksAndTrimmedBack) {
  Bytes legacyKey = {'Z', 'o', 'r', 'v', 'i', 'k', 'D', 'S'};
  struct Case {
    std::string text;
    size_t padded;
  } cases[] = {{"", 0}, {"abc", 8}, {"12345678", 8}, {"123456789", 16}, {"\x80\xff tail  ", 16}};
  for (const Case &c : cases) {
    size_t n = 99;
    char *buffer = desEncrypt(kDesLegacyKey, c.text.data(), c.text.size(), &n);
    ASSERT_EQ(n, c.padded) << c.text;
    Bytes sealed = takeBytes(buffer, n);
    // The reference pads with blanks and encrypts each 8-byte block on its own (ECB) with the same
    // 8 key bytes.
    std::string padded = c.text + std::string(c.padded - c.text.size(), ' ');
    for (size_t at = 0; at < n; at += 8) {
      Bytes block(padded.begin() + at, padded.begin() + at + 8);
      EXPECT_EQ(hex(sealed.data() + at, 8), hex(libraryDes(legacyKey, block, false))) << c.text;
    }
    // A trailing part block is ignored.
    sealed.push_back(0x41);
    sealed.push_back(0x42);
    // Flag 0 returns the whole padded text, including the blanks added by padding.
    char *whole = desDecrypt(kDesLegacyKey, sealed.data(), sealed.size(), &n, 0);
    EXPECT_EQ(std::string(whole, n), padded);
    free(whole);
    // Flag 1 strips all trailing whitespace, including blanks and tabs that were in the original
    // text, not only the padding.
    char *trimmed = desDecrypt(kDesLegacyKey, sealed.data(), sealed.size(), &n, 1);
    EXPECT_EQ(std::string(trimmed, n), trimmedRight(c.text));
    free(trimmed);
    EXPECT_EQ(takeText(desDecryptText(kDesLegacyKey, sealed.data(), sealed.size())), trimmedRight(c.text));
  }
}

// ---- base64 ----

static std::string coreutilsBase64(const Bytes &bytes) {
  TempDir dir;
  std::string path = dir / "in.bin";
  putFile(path, std::string(bytes.begin(), bytes.end()));
  // The -w0 option turns off line wrapping, so the output is one unbroken line to compare
  // directly.
  FILE *p = popen(("base64 -w0 '" + path + "'").c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t got;
  while (p && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  if (p) {
    EXPECT_EQ(pclose(p), 0);
  }
  return out;
}

TEST(Base64, EveryLengthMatchesCoreutils) {
  bool sawPlus = false, sawSlash = false;
  // Lengths 0 to 64 cover every remainder modulo 3, so each padding case is tested many times.
  for (size_t n = 0; n <= 64; ++n) {
    Bytes bytes = pattern(n, static_cast<unsigned>(n));
    std::string expected = coreutilsBase64(bytes);
    sawPlus = sawPlus || expected.find('+') != std::string::npos;
    sawSlash = sawSlash || expected.find('/') != std::string::npos;

    char *standard = base64Encode(bytes.data(), n);
    EXPECT_EQ(std::string(standard), expected) << n;
    // An empty result is not freed, as the isEmpty guard shows.
    if (!isEmpty(standard)) free(standard);

    std::string urlSafe = expected;
    // The url-safe alphabet differs only in two characters: '+' becomes '-' and '/' becomes '_'.
    for (char &c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(takeText(base64EncodeUrlSafe(bytes.data(), n)), urlSafe) << n;

    EXPECT_EQ(hex(decoded(base64Decode, expected.c_str())), hex(bytes)) << n;
    EXPECT_EQ(hex(decoded(base64DecodeUrlSafe, urlSafe.c_str())), hex(bytes)) << n;
  }
  EXPECT_TRUE(sawPlus && sawSlash);  // the table reaches both last characters
}

TEST(Base64, DecodingSkipsCharactersOutsideTheAlphabet) {
  struct Case {
    const char *text;
    bool urlSafe;
    const char *expectedHex;
  } cases[] = {
      {"QUJD\r\nREVG\n", false, "414243444546"},
      {"QQ", false, "41"},
      {"QQ==", true, "41"},
      {"Q Q=*=\t", true, "41"},
      {"QU=JD", false, "414243"},  // '=' inside is skipped like any other
      {"+/+/", false, "fbffbf"},
      {"-_-_", true, "fbffbf"},
      {"+/-_", true, "fbffbf"},        // both spellings in one text
      {"-_-_", false, ""},               // not in the standard alphabet
      {"", true, ""},
      {"!@#$", true, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(hex(decoded(c.urlSafe ? base64DecodeUrlSafe : base64Decode, c.text)), c.expectedHex) << c.text;
  }
  size_t n = 999;
  // A length of 4 limits decoding to the first four characters, which gives three bytes.
  EXPECT_EQ(hex(decoded(base64DecodeUrlSafe, "QUJDREVG", 4, &n)), "414243");
  EXPECT_EQ(n, 3u);
  // A null text with length 0 decodes to nothing instead of failing.
  EXPECT_EQ(hex(decoded(base64DecodeUrlSafe, nullptr, 0, &n)), "");
  EXPECT_EQ(n, 0u);
}

TEST(Base64, DecodeTextStopsAtALeadingNul) {
  struct Case {
    const char *text;
    const char *expected;
    size_t length;
  } cases[] = {{"Q2xpbmljIEE", "Clinic A", 8}, {"", "", 0}, {"AEFC", "", 0}, {"QQBC", "A", 3}};
  for (const Case &c : cases) {
    size_t n = 999;
    EXPECT_STREQ(base64DecodeText(c.text, &n, 0), c.expected) << c.text;
    EXPECT_EQ(n, c.length) << c.text;
  }
}

// ---- protected texts ----

static size_t currentLength(size_t n) { return 1 + 4 * ((n + 8 + 2) / 3); }
// The text is padded to a multiple of 8 and then base64 encoded. Three bytes pad to 8 and give 12
// characters, and 9 bytes pad to 16 and give 24.
static size_t legacyLength(size_t n) { return 4 * (((n + 7) / 8 * 8 + 2) / 3); }

static bool urlSafeOnly(const std::string &s) {
  // This is the url-safe alphabet plus the '=' used for padding.
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=") ==
         std::string::npos;
}

TEST(Protect, BothFormsRoundTrip) {
  std::vector<std::string> texts = {"x", "abc", "12345678", "123456789", "Clinic A",
                                    "  leading blanks stay", "trailing blanks go  \t\r\n",
                                    "\xc3\xbc\x6d\x6c\x61\x75\x74 \x80\xff", std::string(1000, 'q') + "!"};
  for (const std::string &t : texts) {
    std::string current = protectText(t.c_str());
    ASSERT_EQ(current[0], '~') << t;
    EXPECT_EQ(current.size(), currentLength(t.size())) << t;
    EXPECT_TRUE(urlSafeOnly(current.substr(1))) << current;
    // Leading blanks survive the round trip, while trailing whitespace is removed in both forms.
    EXPECT_EQ(unprotectText(current.c_str()), trimmedRight(t));

    std::string legacy = protectTextLegacy(t.c_str());
    EXPECT_EQ(legacy.size(), legacyLength(t.size())) << t;
    EXPECT_TRUE(urlSafeOnly(legacy)) << legacy;
    EXPECT_EQ(unprotectText(legacy.c_str()), trimmedRight(t));
  }
  EXPECT_EQ(strlen(protectText("x")), 13u);
  EXPECT_EQ(strlen(protectTextLegacy("abc")), 12u);
  EXPECT_EQ(strlen(protectTextLegacy("123456789")), 24u);
}

TEST(Protect, EachCallDrawsAFreshNonce) {
  std::string a = protectText("x"), b = protectText("x");
  // Equal plaintexts give different texts because each call draws a new nonce, yet both decrypt to
  // the same text.
  EXPECT_NE(a, b);
  EXPECT_STREQ(unprotectText(a.c_str()), "x");
  EXPECT_STREQ(unprotectText(b.c_str()), "x");
}

TEST(Protect, EmptyShortAndForeignInputs) {
  std::string legacy = protectTextLegacy("Clinic A");
  struct Case {
    const char *text;
    const char *expected;
  } cases[] = {
      {nullptr, ""}, {"", ""}, {"~", ""}, {"~AA", ""}, {"~AAAAAAAAAAA", ""},  // nonce only
  };
  for (const Case &c : cases) EXPECT_STREQ(unprotectText(c.text), c.expected) << (c.text ? c.text : "null");
  EXPECT_STREQ(protectText(""), "");
  EXPECT_STREQ(protectText(nullptr), "");
  EXPECT_STREQ(protectTextLegacy(""), "");
  EXPECT_STREQ(protectTextLegacy(nullptr), "");
  // A leading "~" always means the current form.
  EXPECT_STRNE(unprotectText(("~" + legacy).c_str()), "Clinic A");
}

// The forms as the cloud computes them from the built-in settings.
TEST(Protect, FormsFollowTheBuiltInSettings) {
  std::string text = "Clinic A";
  std::string current = protectText(text.c_str());
  // After the '~', the decoded bytes are the 8-byte nonce followed by ciphertext exactly as long
  // as the text.
  Bytes sealed = decoded(base64DecodeUrlSafe, current.c_str() + 1);
  ASSERT_EQ(sealed.size(), 8 + text.size());
  uint32_t state[16];
  chachaKeySetup(state, reinterpret_cast<const unsigned char *>("Zorvik edge protection key 2026!"),
                 kStandardConstant);
  chachaIvSetup(state, sealed.data());
  // chachaCrypt is the same call as in the 8-round keystream test, and the nonce comes from the
  // first 8 sealed bytes.
  chachaCrypt(state, sealed.data() + 8, text.size());
  EXPECT_EQ(std::string(sealed.begin() + 8, sealed.end()), text);

  // The text is exactly 8 bytes, so the legacy form is one DES block with no blank padding.
  Bytes block(text.begin(), text.end());
  Bytes expected = libraryDes(Bytes{'Z', 'o', 'r', 'v', 'i', 'k', 'D', 'S'}, block, false);
  char *encoded = base64EncodeUrlSafe(expected.data(), expected.size());
  EXPECT_STREQ(protectTextLegacy(text.c_str()), encoded);
  free(encoded);
}

// ---- cipher settings ----

static const unsigned char fixedNonceByte = 0x5C;
static int fixedDraw(void *, unsigned char *out, size_t n) {
  // Filling every draw with the same byte makes each nonce identical, so protectText output can be
  // compared between calls.
  memset(out, fixedNonceByte, n);
  return 0;
}

class CipherSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // seedRandom must succeed, or the substituted draw hook would never be called.
    ASSERT_EQ(seedRandom(), 0);  // the draw hook is only used by a working generator
    savedDraw_ = drbgDraw;
  }
  void TearDown() override {
    drbgDraw = savedDraw_;
    resetCipherSettings();
  }
  std::string settingsFile(const std::string &content, mode_t mode = 0600) {
    std::string path = dir_ / "cipher.txt";
    putFile(path, content);
    // The mode is set after writing, so each test controls exactly the permissions that
    // loadCipherSettings checks.
    chmod(path.c_str(), mode);
    return path;
  }
  static CipherSettings current() {
    CipherSettings s;
    copyCipherSettings(&s);
    return s;
  }
  static bool isBuiltIn() {
    CipherSettings s = current();
    // This compares every setting to its built-in value, including the full 48-entry schedule
    // table.
    return memcmp(s.protectionKey, "Zorvik edge protection key 2026!", 32) == 0 &&
           memcmp(s.protectionConstant, "expand 32-byte k", 16) == 0 && memcmp(s.legacyKey, "ZorvikDS", 8) == 0 &&
           memcmp(s.legacyKeySchedule, kDesPublishedPc2, 48) == 0;
  }

  TempDir dir_;
  int (*savedDraw_)(void *, unsigned char *, size_t) = nullptr;
};

static std::string publishedScheduleWith(size_t a, size_t b) {
  unsigned char table[48];
  memcpy(table, kDesPublishedPc2, 48);
  std::swap(table[a], table[b]);
  std::string s;
  // The published table is written as 48 comma-separated decimals with two entries swapped. Equal
  // indices leave the table unchanged.
  for (int i = 0; i < 48; ++i) s += (i ? "," : "") + std::to_string(table[i]);
  return s;
}

TEST_F(CipherSettingsTest, EachSettingChangesItsFormOnly) {
  drbgDraw = fixedDraw;
  const std::string text = "Clinic A display name";
  struct Case {
    std::string line;
    bool current, legacy;
  } cases[] = {
      {"protectionKey=" + hex(pattern(32, 1)), true, false},
      {"protectionConstant=" + hex(pattern(16, 2)), true, false},
      {"legacyKey=0011223344556677", false, true},
      {"legacyKeySchedule=" + publishedScheduleWith(0, 1), false, true},
  };
  std::string current0 = protectText(text.c_str()), legacy0 = protectTextLegacy(text.c_str());
  // With the fixed draw hook, two calls give identical output, so any later difference comes from
  // the settings.
  EXPECT_EQ(protectText(text.c_str()), current0);  // the nonce is fixed here
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    // A successful load returns 1 and prints nothing to stderr.
    ASSERT_EQ(loadCipherSettings(settingsFile(c.line + "\n").c_str()), 1) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(protectText(text.c_str()) != current0, c.current) << c.line;
    EXPECT_EQ(protectTextLegacy(text.c_str()) != legacy0, c.legacy) << c.line;
    // Old output under a changed setting no longer decrypts to the text, so each setting is shown
    // to feed only its own form.
    EXPECT_EQ(unprotectText(current0.c_str()) != text, c.current) << c.line;
    EXPECT_EQ(unprotectText(legacy0.c_str()) != text, c.legacy) << c.line;
    // After a reset, both forms must again match the outputs taken under the built-in settings.
    resetCipherSettings();
    EXPECT_EQ(protectText(text.c_str()), current0);
    EXPECT_EQ(protectTextLegacy(text.c_str()), legacy0);
  }
}

TEST_F(CipherSettingsTest, ValidFileApplies) {
  std::string key = hex(pattern(32, 3)), constant = hex(pattern(16, 4));
  std::string schedule = publishedScheduleWith(5, 40);
  // The file mixes a comment, CRLF line ends, blanks around '=', trailing blanks, and mixed-case
  // hex, and all of these must be accepted.
  std::string file = "# cipher settings\r\nprotectionKey = " + key + "\r\nprotectionConstant=" + constant +
                     "\r\nlegacyKey=A0B1C2D3E4F5a6b7  \r\nlegacyKeySchedule=" + schedule + "\r\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(loadCipherSettings(settingsFile(file).c_str()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  CipherSettings s = current();
  EXPECT_EQ(hex(s.protectionKey, 32), key);
  EXPECT_EQ(hex(s.protectionConstant, 16), constant);
  EXPECT_EQ(hex(s.legacyKey, 8), "a0b1c2d3e4f5a6b7");
  EXPECT_EQ(s.legacyKeySchedule[5], kDesPublishedPc2[40]);
  EXPECT_EQ(s.legacyKeySchedule[40], kDesPublishedPc2[5]);
  EXPECT_EQ(s.legacyKeySchedule[47], kDesPublishedPc2[47]);
}

TEST_F(CipherSettingsTest, NothingToChange) {
  // A missing file and a file with only blank and comment lines both count as success and change
  // nothing.
  EXPECT_EQ(loadCipherSettings((dir_ / "missing.txt").c_str()), 1);
  EXPECT_EQ(loadCipherSettings(settingsFile("\n\n# no settings here\n").c_str()), 1);
  EXPECT_TRUE(isBuiltIn());
}

TEST_F(CipherSettingsTest, MalformedValuesChangeNothing) {
  std::string key = hex(pattern(32, 5));
  std::string schedule = publishedScheduleWith(0, 0);
  // This keeps the first 47 numbers of the published table, so a 48th can be appended to test
  // single-entry faults.
  std::string numbers47 = schedule.substr(0, schedule.rfind(','));
  struct Case {
    std::string line;
    const char *named;
  } cases[] = {
      {"protectionKey=" + key.substr(1), "protectionKey"},
      {"protectionKey=" + key + "a", "protectionKey"},
      {"protectionKey=" + key.substr(0, 63) + "g", "protectionKey"},
      {"protectionKey=", "protectionKey"},
      {"protectionConstant=" + key.substr(0, 30), "protectionConstant"},
      {"protectionConstant=" + key.substr(0, 34), "protectionConstant"},
      {"legacyKey=" + key.substr(0, 15), "legacyKey"},
      {"legacyKey=" + key.substr(0, 15) + "z", "legacyKey"},
      {"legacyKeySchedule=" + numbers47, "legacyKeySchedule"},
      {"legacyKeySchedule=" + schedule + ",14", "legacyKeySchedule"},
      {"legacyKeySchedule=" + schedule + ",", "legacyKeySchedule"},
      {"legacyKeySchedule=0," + numbers47.substr(numbers47.find(',') + 1) + ",5", "legacyKeySchedule"},
      {"legacyKeySchedule=" + numbers47 + ",57", "legacyKeySchedule"},
      {"legacyKeySchedule=" + numbers47 + ",x", "legacyKeySchedule"},
      {"legacyKeySchedule=" + numbers47 + ",0032", "legacyKeySchedule"},
      {"legacyKeySchedule=14,," + schedule.substr(schedule.find(',', 3) + 1), "legacyKeySchedule"},
      {"protectionkey=" + key, "protectionKey, protectionConstant"},  // unknown name
  };
  for (const Case &c : cases) {
    // A valid line first: it must not be applied either.
    std::string path = settingsFile("legacyKey=0011223344556677\n" + c.line + "\n");
    testing::internal::CaptureStderr();
    // One bad line rejects the whole file, returning 0 and leaving every setting at its built-in
    // value, so the valid line before it is not applied.
    EXPECT_EQ(loadCipherSettings(path.c_str()), 0) << c.line;
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    std::string value = c.line.substr(c.line.find('=') + 1);
    // The message names the setting but must not echo its value, checked on the value's first 8
    // characters when it has that many.
    if (value.size() >= 8) {
      EXPECT_EQ(message.find(value.substr(0, 8)), std::string::npos) << message;
    }
    EXPECT_EQ(message.find("0011223344556677"), std::string::npos) << message;
    EXPECT_TRUE(isBuiltIn()) << c.line;
  }
}

TEST_F(CipherSettingsTest, FileThatIsNoTextIsRefused) {
  // Each NUL line once doubled the line buffer: this 65-byte file asked for
  // 4 GiB and crashed, or past 2 GiB stopped reading and said "loaded".
  std::string nulLines;
  // 32 lines, each a NUL followed by a newline, make a 64-byte block, and the first case's extra
  // "x" brings it to 65.
  for (int i = 0; i < 32; ++i) nulLines += std::string("\0\n", 2);
  const std::string key = hex(pattern(32, 7));
  struct Case {
    const char *what;
    std::string content;
  } cases[] = {
      {"NUL lines, then a key", nulLines + "x"},
      {"a key cut by a NUL", "legacyKey=0011223344556677\nprotectionKey=" + key.substr(0, 10) + std::string(1, '\0') +
                                 key.substr(10) + "\n"},
      {"a NUL line after the keys", "protectionKey=" + key + "\n" + std::string("\0\n", 2)},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadCipherSettings(settingsFile(c.content).c_str()), 0) << c.what;
    std::string message = testing::internal::GetCapturedStderr();
    // Every case must be refused with a message about a NUL byte, without echoing any key.
    EXPECT_NE(message.find("NUL byte"), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(message.find(key.substr(0, 8)), std::string::npos) << message;
    EXPECT_EQ(message.find("0011223344556677"), std::string::npos) << message;
    EXPECT_TRUE(isBuiltIn()) << c.what;
  }
}

// This allocator refuses anything over 64 KiB, so that a long line runs out of memory without
// large real allocations.
static void *mallocUpTo64K(size_t size) { return size > 65536 ? nullptr : malloc(size); }

TEST_F(CipherSettingsTest, LineTooLongForTheMemoryIsRefused) {
  // The comment line is over 200000 bytes, far past what the substituted allocator will provide.
  std::string path = settingsFile("legacyKey=0011223344556677\n#" + std::string(200000, '#') + "\n");
  void *(*saved)(size_t) = poolMalloc;
  poolMalloc = mallocUpTo64K;
  testing::internal::CaptureStderr();
  int loaded = loadCipherSettings(path.c_str());
  std::string message = testing::internal::GetCapturedStderr();
  // The real allocator is restored before any check, so a failed expectation cannot leave the hook
  // in place.
  poolMalloc = saved;
  EXPECT_EQ(loaded, 0);
  EXPECT_NE(message.find("too long for the memory"), std::string::npos) << message;
  EXPECT_TRUE(isBuiltIn());
}

TEST_F(CipherSettingsTest, FilesOthersCanReachAreRefused) {
  const std::string value = hex(pattern(32, 6));
  // Any read or write bit for group or others is refused, and 0700 | 0070 is 0770.
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602, 0660, 0700 | 0070}) {
    std::string path = settingsFile("protectionKey=" + value + "\n", mode);
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadCipherSettings(path.c_str()), 0) << std::oct << mode;
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("group or others"), std::string::npos) << message;
    EXPECT_EQ(message.find(value.substr(0, 8)), std::string::npos) << message;
    EXPECT_TRUE(isBuiltIn());
  }
  // Owner-only modes are accepted, including read-only 0400, and the reset undoes each load before
  // the next one.
  for (mode_t mode : {0600, 0400}) {
    EXPECT_EQ(loadCipherSettings(settingsFile("protectionKey=" + value + "\n", mode).c_str()), 1);
    EXPECT_EQ(hex(current().protectionKey, 32), value);
    resetCipherSettings();
  }
}
