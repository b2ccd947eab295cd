// Detached signatures of downloads: which keys are taken, which signatures
// verify, the signed statements that vouch for downloads, and the
// deployment's key file with its permission test.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "core/crypto/signature.h"
#include "signing_keys.h"

namespace fs = std::filesystem;

namespace {

// Views a string's bytes as the unsigned buffer that the signature functions take; the pointer
// stays good only while the string is unchanged.
const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Fixture for the tests that need keys. Each test gets its own temporary directory holding the
// file "item" with content, and reads keys from the one UpdatePki set that every test of the
// program shares.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key set is made once, on first use. If openssl failed then, every test of the fixture
    // stops here instead of failing case by case on missing key files.
    ASSERT_TRUE(UpdatePki::get().ok()) << "openssl could not make the keys";
    file = tmp / "item";
    putFile(file, content);
  }
  // Reads the named file of the shared key set as raw bytes, PEM and DER alike.
  std::string key(const char *name) const { return getFile(UpdatePki::get().path(name)); }

  TempDir tmp;
  std::string file;
  // The script head is 19 bytes and the filler 100000, so the file is 100019 bytes. The bit flips
  // at size / 2 below hit index 50009, which lies inside the filler.
  const std::string content = std::string("#!/bin/sh\necho new\n") + std::string(100000, 'x');
};

}  // namespace

// Only ECDSA on P-256 and RSA of 2048 bits or more vouch for a download, in
// PEM or DER.
TEST_F(SignatureTest, UsableKeys) {
  // usable is what usablePublicKey must return. It is 1 for the P-256 EC key in PEM and DER and
  // for the 2048-bit RSA key. It is 0 for the 1024-bit RSA key, the P-384 key, a private key and a
  // certificate.
  const struct {
    const char *file;
    int usable;
  } cases[] = {
      {"ec.pub", 1}, {"ec.der", 1}, {"rsa.pub", 1}, {"rsa1024.pub", 0}, {"p384.pub", 0},
      {"ec.key", 0},  // a private key is no public key file
      {"server.crt", 0},
  };
  for (const auto &c : cases) {
    const std::string k = key(c.file);
    EXPECT_EQ(usablePublicKey(bytes(k), k.size()), c.usable) << c.file;
  }
  // Inputs that are no key at all: an empty string, a PEM header with nothing after it, zero
  // bytes, and a four-byte binary fragment.
  for (const std::string &junk : {std::string(""), std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n"),
                                  std::string(300, '\0'), std::string("\x30\x82\xff\xff", 4)})
    EXPECT_EQ(usablePublicKey(bytes(junk), junk.size()), 0);
}

// A signature verifies only for the file it was made for, under the key
// that made it, whole and nothing added.
TEST_F(SignatureTest, OnlyTheSignedFileVerifies) {
  // Each call writes item.sig afresh over the last one, so each signature is read right after it
  // is made.
  ASSERT_TRUE(UpdatePki::sign(file, "ec.key"));
  const std::string ecSig = getFile(file + ".sig");
  ASSERT_TRUE(UpdatePki::sign(file, "rsa.key"));
  const std::string rsaSig = getFile(file + ".sig");
  ASSERT_TRUE(UpdatePki::sign(file, "other-ec.key"));
  const std::string otherSig = getFile(file + ".sig");
  // Flipping bit 0 of byte 50009 turns one 'x' into 'y'. The length stays 100019, so only the
  // content differs.
  std::string tampered = content;
  tampered[tampered.size() / 2] ^= 1;

  // valid is the result that verifySignature on the bytes and verifyFileSignature on files must
  // both give. The oversized case appends kSignatureMax bytes to rsaSig, so it is longer than
  // kSignatureMax whatever rsaSig's length is.
  const struct {
    const char *what;
    const char *key;
    std::string data, sig;
    int valid;
  } cases[] = {
      {"EC", "ec.pub", content, ecSig, 1},
      {"EC, DER key", "ec.der", content, ecSig, 1},
      {"RSA", "rsa.pub", content, rsaSig, 1},
      {"one bit of the file flipped", "ec.pub", tampered, ecSig, 0},
      {"RSA, one bit of the file flipped", "rsa.pub", tampered, rsaSig, 0},
      {"the file cut short", "ec.pub", content.substr(0, content.size() - 1), ecSig, 0},
      {"signed by another key", "ec.pub", content, otherSig, 0},
      {"an RSA signature under the EC key", "ec.pub", content, rsaSig, 0},
      {"signature cut short", "ec.pub", content, ecSig.substr(0, ecSig.size() - 1), 0},
      {"a byte after the signature", "ec.pub", content, ecSig + "x", 0},
      {"RSA signature cut short", "rsa.pub", content, rsaSig.substr(1), 0},
      {"empty signature", "ec.pub", content, "", 0},
      {"a signature too large to be one", "rsa.pub", content, rsaSig + std::string(kSignatureMax, 'x'), 0},
      {"a key too weak", "rsa1024.pub", content, rsaSig, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string k = key(c.key);
    EXPECT_EQ(verifySignature(bytes(k), k.size(), bytes(c.data), c.data.size(), bytes(c.sig), c.sig.size()),
              c.valid);
    // The case is written to data and data.sig in the test's directory, so the file path sees
    // exactly the bytes that the memory path saw, and the two must agree.
    putFile(tmp / "data", c.data);
    putFile(tmp / "data.sig", c.sig);
    EXPECT_EQ(verifyFileSignature(bytes(k), k.size(), (tmp / "data").c_str(), (tmp / "data.sig").c_str()), c.valid);
  }
}

// A file or a signature reached through a link, or missing, is not read.
TEST_F(SignatureTest, FilesAreReadOnlyWhenPlain) {
  // Signs with the default EC key into item.sig.
  ASSERT_TRUE(UpdatePki::sign(file));
  const std::string k = key("ec.pub");
  auto verify = [&](const std::string &f, const std::string &s) {
    return verifyFileSignature(bytes(k), k.size(), f.c_str(), s.c_str());
  };
  // The plain pair verifies first, so each 0 below comes from the path given and not from a bad
  // signature.
  EXPECT_EQ(verify(file, file + ".sig"), 1);
  // The links point at the very file and signature that just verified.
  fs::create_symlink(file, tmp / "link");
  fs::create_symlink(file + ".sig", tmp / "link.sig");
  EXPECT_EQ(verify(tmp / "link", file + ".sig"), 0);
  EXPECT_EQ(verify(file, tmp / "link.sig"), 0);
  EXPECT_EQ(verify(tmp / "missing", file + ".sig"), 0);
  EXPECT_EQ(verify(file, tmp / "missing.sig"), 0);
  // A directory given in place of the file is refused as well.
  EXPECT_EQ(verify(tmp.path(), file + ".sig"), 0);
}

// The deployment's key file: owner-only, a usable key, messages without
// content.
TEST_F(SignatureTest, KeyFile) {
  // Each case rewrites this one path with its own content and mode.
  const std::string path = tmp / "updateKey.pem";
  // message is a text that the captured standard error must contain. An empty text is found in any
  // message, so for the loaded cases it checks nothing. The 20000 line feeds of "too large" keep a
  // usable key at the head, so size alone refuses that case.
  const struct {
    const char *what;
    std::string content;
    mode_t mode;
    int loaded;
    const char *message;
  } cases[] = {
      {"owner-only EC key", key("ec.pub"), 0600, 1, ""},
      {"read-only RSA key", key("rsa.pub"), 0400, 1, ""},
      {"others may read it", key("ec.pub"), 0644, 0, "group or others"},
      {"group may write it", key("ec.pub"), 0620, 0, "group or others"},
      {"a weak key", key("rsa1024.pub"), 0600, 0, "holds no public key"},
      {"no key at all", "hello\n", 0600, 0, "holds no public key"},
      {"too large", key("ec.pub") + std::string(20000, '\n'), 0600, 0, "holds no public key"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Removing first matters after the 0400 case: a test not running as root could not open the
    // read-only file for writing, and putFile would leave the old content.
    fs::remove(path);
    putFile(path, c.content);
    chmod(path.c_str(), c.mode);
    std::string loaded;
    // Preset to true so the check below sees the function clear it for a file that exists.
    bool missing = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadPublicKeyFile(path.c_str(), &loaded, &missing), c.loaded);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (c.loaded) {
      EXPECT_EQ(loaded, c.content);
    } else {
      // A refused file's content never reaches the message; the PEM keys start with a BEGIN line,
      // which would show if any were echoed.
      EXPECT_EQ(message.find("BEGIN"), std::string::npos) << message;
    }
  }
  std::string loaded;
  // Preset to false so the call must set it; a missing file is told apart from a refused one
  // without any message.
  bool missing = false;
  EXPECT_EQ(loadPublicKeyFile((tmp / "none.pem").c_str(), &loaded, &missing), 0);
  EXPECT_TRUE(missing);
  // A directory named like a key file exists, but it is refused with a message of its own.
  fs::create_directory(tmp / "dir.pem");
  testing::internal::CaptureStderr();
  EXPECT_EQ(loadPublicKeyFile((tmp / "dir.pem").c_str(), &loaded, &missing), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not a readable plain file"), std::string::npos);
}

namespace {

// Sixty-four hex digits, the text form of a SHA-256 digest.
const std::string kDigestHex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";  // of "test"

// Builds a statement in the fixed order name, version, sha256, each line ended by a line feed. The
// values are not checked, so the malformed cases are built with it too.
std::string statementText(const std::string &name, const std::string &version, const std::string &digest) {
  return "name=" + name + "\nversion=" + version + "\nsha256=" + digest + "\n";
}

}  // namespace

// A statement is exactly its three lines, each key once; any other text is
// none, however close.
TEST(Statement, Parsing) {
  const std::string good = statementText("edgehub", "20250101:00", kDigestHex);
  // The digest in upper case must parse to the same bytes.
  std::string upper = kDigestHex;
  for (char &c : upper) c = static_cast<char>(toupper(c));
  // Values of exactly kStatementValueMax bytes are accepted; "a value too long" adds one byte and
  // is refused.
  const std::string longest(kStatementValueMax, 'v');
  // parsed is parseStatement's result. name and version are compared only where parsed is 1, and
  // "in another order" shows that the line order is free.
  const struct {
    const char *what;
    std::string text;
    int parsed;
    const char *name, *version;
  } cases[] = {
      {"the three lines", good, 1, "edgehub", "20250101:00"},
      {"in another order", "sha256=" + kDigestHex + "\nversion=20250101:00\nname=CachedPieces.cab\n", 1,
       "CachedPieces.cab", "20250101:00"},
      {"the digest in capitals", statementText("storescp", "1", upper), 1, "storescp", "1"},
      {"the longest values", statementText(longest, longest, kDigestHex), 1, longest.c_str(), longest.c_str()},
      {"no line feed at the end", good.substr(0, good.size() - 1), 0, "", ""},
      {"a blank line", good + "\n", 0, "", ""},
      {"carriage returns", "name=edgehub\r\nversion=20250101:00\r\nsha256=" + kDigestHex + "\r\n", 0, "", ""},
      {"a name twice", good + "name=storescp\n", 0, "", ""},
      {"a version twice", "version=1\n" + good, 0, "", ""},
      {"a digest twice", good + "sha256=" + kDigestHex + "\n", 0, "", ""},
      {"no version", "name=edgehub\nsha256=" + kDigestHex + "\n", 0, "", ""},
      {"no digest", "name=edgehub\nversion=1\n", 0, "", ""},
      {"no name", "version=1\nsha256=" + kDigestHex + "\n", 0, "", ""},
      {"another key", good + "comment=x\n", 0, "", ""},
      {"a key in capitals", statementText("edgehub", "1", kDigestHex).replace(0, 4, "NAME"), 0, "", ""},
      {"a space before the equals sign", "name =edgehub\nversion=1\nsha256=" + kDigestHex + "\n", 0, "", ""},
      {"a space in a value", statementText("edge hub", "1", kDigestHex), 0, "", ""},
      {"a value with a trailing space", statementText("edgehub", "1 ", kDigestHex), 0, "", ""},
      {"an empty name", statementText("", "1", kDigestHex), 0, "", ""},
      {"an empty version", statementText("edgehub", "", kDigestHex), 0, "", ""},
      {"a value too long", statementText(longest + "v", "1", kDigestHex), 0, "", ""},
      {"a NUL in a value", statementText(std::string("edge\0hub", 8), "1", kDigestHex), 0, "", ""},
      {"a byte above ASCII", statementText("edgeh\xc3\xbc" "b", "1", kDigestHex), 0, "", ""},
      {"a line without equals sign", good + "edgehub\n", 0, "", ""},
      {"a digest one digit short", statementText("edgehub", "1", kDigestHex.substr(1)), 0, "", ""},
      {"a digest one digit long", statementText("edgehub", "1", kDigestHex + "0"), 0, "", ""},
      {"a digest with a non-digit", statementText("edgehub", "1", "g" + kDigestHex.substr(1)), 0, "", ""},
      {"sha256sum's line as digest", statementText("edgehub", "1", kDigestHex + "  -"), 0, "", ""},
      {"longer than a statement may be", good + std::string(kStatementMax, '#'), 0, "", ""},
      {"empty", "", 0, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    DownloadStatement statement;
    // A preset name shows that a refused text leaves the output as it was, with no partial fields
    // written.
    statement.name = "untouched";
    EXPECT_EQ(parseStatement(c.text.data(), c.text.size(), &statement), c.parsed);
    if (!c.parsed) {
      EXPECT_EQ(statement.name, "untouched");
      continue;
    }
    EXPECT_EQ(statement.name, c.name);
    EXPECT_EQ(statement.version, c.version);
    // The digest is stored as 32 binary bytes, not as text. Its first eight bytes and its last,
    // index 31, are compared with the leading and final hex pairs of kDigestHex, which every
    // accepted case uses in one case or the other.
    const unsigned char test[] = {0x9f, 0x86, 0xd0, 0x81, 0x88, 0x4c, 0x7d, 0x65};
    EXPECT_EQ(memcmp(statement.sha256, test, sizeof test), 0);
    EXPECT_EQ(statement.sha256[31], 0x08);
  }
  // A null text of length 0 with a null output is refused with 0.
  EXPECT_EQ(parseStatement(nullptr, 0, nullptr), 0);
}

// A statement counts only when the key signed its very bytes; what the key
// signed but is no statement is told apart. The file it names is matched
// by its digest, and neither is read through a link.
TEST_F(SignatureTest, SignedStatements) {
  // The names follow UpdatePki::state, which turns item into item.statement and
  // item.statement.sig.
  const std::string statement = tmp / "item.statement", signature = statement + ".sig";
  const std::string k = key("ec.pub");
  auto read = [&](DownloadStatement *out) {
    return readSignedStatement(bytes(k), k.size(), statement.c_str(), signature.c_str(), out);
  };
  ASSERT_TRUE(UpdatePki::state(file, "edgehub", "20250101:00"));
  // The statement as made is kept, so each case below starts from the same bytes.
  const std::string made = getFile(statement);
  DownloadStatement stated;
  // ASSERT, because the fields checked next mean nothing unless the statement vouched.
  ASSERT_EQ(read(&stated), kStatementVouched);
  EXPECT_EQ(stated.name, "edgehub");
  EXPECT_EQ(stated.version, "20250101:00");
  // The stated digest matches the file it was made from; the table below shows that it matches no
  // other content.
  EXPECT_EQ(fileHasDigest(file.c_str(), stated.sha256), 1);

  std::string changed = content;
  changed[changed.size() / 2] ^= 1;
  const struct {
    const char *what;
    std::string file;
    int matches;
  } files[] = {
      {"the file stated", content, 1},
      {"one bit changed", changed, 0},
      {"cut short", content.substr(0, content.size() - 1), 0},
      {"a byte added", content + "x", 0},
      {"empty", "", 0},
  };
  for (const auto &f : files) {
    putFile(tmp / "other", f.file);
    EXPECT_EQ(fileHasDigest((tmp / "other").c_str(), stated.sha256), f.matches) << f.what;
  }
  fs::create_symlink(file, tmp / "link");
  // A link to the very file that matches is refused, and so is a missing path.
  EXPECT_EQ(fileHasDigest((tmp / "link").c_str(), stated.sha256), 0);
  EXPECT_EQ(fileHasDigest((tmp / "missing").c_str(), stated.sha256), 0);

  const struct {
    const char *what;
    // change alters the signed pair in place. The lambdas capture nothing, so they convert to this
    // plain function pointer.
    void (*change)(const std::string &statement, const std::string &signature);
    int check;
  } cases[] = {
      {"as made", [](const std::string &, const std::string &) {}, kStatementVouched},
      {"another version written in",
       [](const std::string &s, const std::string &) {
         std::string text = getFile(s);
         // 11 is the length of "20250101:00", so the new version replaces it exactly. The
         // statement stays well formed, and only the signature no longer fits.
         text.replace(text.find("20250101:00"), 11, "20991231:00");
         putFile(s, text);
       },
       kStatementNotVouched},
      {"signed by another key", [](const std::string &s, const std::string &) { UpdatePki::sign(s, "other-ec.key"); },
       kStatementNotVouched},
      {"no signature", [](const std::string &, const std::string &sig) { fs::remove(sig); }, kStatementNotVouched},
      {"no statement", [](const std::string &s, const std::string &) { fs::remove(s); }, kStatementNotVouched},
      {"signed, but no statement",
       [](const std::string &s, const std::string &) {
         // Two lines only, but signed with the deployment key. The signature verifies, so the
         // result is kStatementMalformed and not kStatementNotVouched.
         putFile(s, "name=edgehub\nversion=20250101:00\n");
         UpdatePki::sign(s);
       },
       kStatementMalformed},
      {"signed, but too large to be one",
       [](const std::string &s, const std::string &) {
         // This text is signed as well, but it is over kStatementMax bytes, and it is reported as
         // not vouched rather than malformed.
         putFile(s, getFile(s) + std::string(kStatementMax, '#'));
         UpdatePki::sign(s);
       },
       kStatementNotVouched},
      {"the statement through a link",
       [](const std::string &s, const std::string &) {
         // The real statement keeps its bytes and its signature still matches; only the link in
         // the way refuses it.
         fs::rename(s, s + ".real");
         fs::create_symlink(s + ".real", s);
       },
       kStatementNotVouched},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Reset: the link case leaves statement as a link and the text under .real, so both are
    // removed before made is written back.
    fs::remove(statement);
    fs::remove(statement + ".real");
    putFile(statement, made);
    // Signed afresh because earlier cases replaced or removed the signature. The change comes
    // after signing, so it acts on a pair that would otherwise vouch.
    ASSERT_TRUE(UpdatePki::sign(statement));
    c.change(statement, signature);
    DownloadStatement out;
    EXPECT_EQ(read(&out), c.check);
  }
}
