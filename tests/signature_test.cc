// Detached signatures of downloads: which keys are taken, which signatures
// verify, and the deployment's key file with its permission test.
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "core/signature.h"
#include "signing_keys.h"

namespace fs = std::filesystem;

namespace {

const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UpdatePki::get().ok()) << "openssl could not make the keys";
    file = tmp / "item";
    putFile(file, content);
  }
  std::string key(const char *name) const { return getFile(UpdatePki::get().path(name)); }

  TempDir tmp;
  std::string file;
  const std::string content = std::string("#!/bin/sh\necho new\n") + std::string(100000, 'x');
};

}  // namespace

// Only ECDSA on P-256 and RSA of 2048 bits or more vouch for a download, in
// PEM or DER.
TEST_F(SignatureTest, UsableKeys) {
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
  for (const std::string &junk : {std::string(""), std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n"),
                                  std::string(300, '\0'), std::string("\x30\x82\xff\xff", 4)})
    EXPECT_EQ(usablePublicKey(bytes(junk), junk.size()), 0);
}

// A signature verifies only for the file it was made for, under the key
// that made it, whole and nothing added.
TEST_F(SignatureTest, OnlyTheSignedFileVerifies) {
  ASSERT_TRUE(UpdatePki::sign(file, "ec.key"));
  const std::string ecSig = getFile(file + ".sig");
  ASSERT_TRUE(UpdatePki::sign(file, "rsa.key"));
  const std::string rsaSig = getFile(file + ".sig");
  ASSERT_TRUE(UpdatePki::sign(file, "other-ec.key"));
  const std::string otherSig = getFile(file + ".sig");
  std::string tampered = content;
  tampered[tampered.size() / 2] ^= 1;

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
    putFile(tmp / "data", c.data);
    putFile(tmp / "data.sig", c.sig);
    EXPECT_EQ(verifyFileSignature(bytes(k), k.size(), (tmp / "data").c_str(), (tmp / "data.sig").c_str()), c.valid);
  }
}

// A file or a signature reached through a link, or missing, is not read.
TEST_F(SignatureTest, FilesAreReadOnlyWhenPlain) {
  ASSERT_TRUE(UpdatePki::sign(file));
  const std::string k = key("ec.pub");
  auto verify = [&](const std::string &f, const std::string &s) {
    return verifyFileSignature(bytes(k), k.size(), f.c_str(), s.c_str());
  };
  EXPECT_EQ(verify(file, file + ".sig"), 1);
  fs::create_symlink(file, tmp / "link");
  fs::create_symlink(file + ".sig", tmp / "link.sig");
  EXPECT_EQ(verify(tmp / "link", file + ".sig"), 0);
  EXPECT_EQ(verify(file, tmp / "link.sig"), 0);
  EXPECT_EQ(verify(tmp / "missing", file + ".sig"), 0);
  EXPECT_EQ(verify(file, tmp / "missing.sig"), 0);
  EXPECT_EQ(verify(tmp.path(), file + ".sig"), 0);
}

// The deployment's key file: owner-only, a usable key, messages without
// content.
TEST_F(SignatureTest, KeyFile) {
  const std::string path = tmp / "updateKey.pem";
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
    fs::remove(path);
    putFile(path, c.content);
    chmod(path.c_str(), c.mode);
    std::string loaded;
    bool missing = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadPublicKeyFile(path.c_str(), &loaded, &missing), c.loaded);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (c.loaded) {
      EXPECT_EQ(loaded, c.content);
    } else {
      EXPECT_EQ(message.find("BEGIN"), std::string::npos) << message;
    }
  }
  std::string loaded;
  bool missing = false;
  EXPECT_EQ(loadPublicKeyFile((tmp / "none.pem").c_str(), &loaded, &missing), 0);
  EXPECT_TRUE(missing);
  fs::create_directory(tmp / "dir.pem");
  testing::internal::CaptureStderr();
  EXPECT_EQ(loadPublicKeyFile((tmp / "dir.pem").c_str(), &loaded, &missing), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not a readable plain file"), std::string::npos);
}
