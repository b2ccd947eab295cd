// Detached signatures of downloads: public keys of any shape, and
// signatures and files of any shape under a fixed ECDSA P-256 and a fixed
// RSA-2048 key. A signature that verifies stops verifying when one bit of
// its file changes, and the file verifier agrees with the buffer verifier.
//
// Input: one byte that selects the case (0: the rest is a public key; 1 or
// 2: EC or RSA), then for 1 and 2 two bytes of signature length (little
// endian), the signature, and the file.
#include <cstring>
#include <string>

#include "core/crypto/signature.h"
#include "fuzz_util.h"

static const char kEcKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEz8y+XKqJgcdP7uOwGJVW7oCYjPYb\n"
    "edS1TzPXaoNAI5btkjHrRTiGVdY5lUze47iNOCBQBTksb20JE3Kapf/TQg==\n"
    "-----END PUBLIC KEY-----\n";

static const char kRsaKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAqTk2xZzOcvcxxPMq7AcV\n"
    "Vxyct/I/02Y5re2QQMy/m92NO6STkzznYrEn+NRtP66aOsSR3VMewWXQhjxbmGdj\n"
    "9whiUr9yngwSdvSOFsGdm3P3dGq2JAJsMnlOUoN9E2JCNhqc9SwjQ1PEHPaGOHsR\n"
    "2wn525epIscGzUzkySaTm93x0ecUcFaOzdzsmOS444CMHmc9ajYDrawxx/FrGhBJ\n"
    "fHKq2mMxkMBepU8c+ZoCJW5tX+Bl/+lTuxizDhiC8rlzWURwcR9aeKUUbJDuzVPb\n"
    "dQMuJs5I8w5Spl2foFZlHq9BXMehy7JXSTGCJue3romq7FIv5ked9GOR6BiEzXY1\n"
    "EwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

static const unsigned char *bytes(const char *text) { return reinterpret_cast<const unsigned char *>(text); }

static void checkKey(const uint8_t *data, size_t size) {
  if (!usablePublicKey(data, size)) return;
  // No empty or absurd signature verifies under any key.
  static const unsigned char file[] = "file";
  FUZZ_CHECK(!verifySignature(data, size, file, 4, file, 0));
  FUZZ_CHECK(!verifySignature(data, size, file, 4, data, size > kSignatureMax ? size : 0));
}

static void checkSignature(const char *key, const uint8_t *data, size_t size) {
  if (size < 2) return;
  const size_t length = data[0] | static_cast<size_t>(data[1]) << 8;
  data += 2;
  size -= 2;
  if (length > size) return;
  const uint8_t *signature = data, *file = data + length;
  const size_t fileSize = size - length;
  const size_t keySize = strlen(key);
  const int valid = verifySignature(bytes(key), keySize, file, fileSize, signature, length);

  static ScratchFile fileCopy, signatureCopy;
  fileCopy.write(file, fileSize);
  signatureCopy.write(signature, length);
  FUZZ_CHECK(verifyFileSignature(bytes(key), keySize, fileCopy.path(), signatureCopy.path()) == valid);
  if (!valid || fileSize == 0) return;
  std::string changed(reinterpret_cast<const char *>(file), fileSize);
  changed[fileSize / 2] ^= 0x10;
  FUZZ_CHECK(!verifySignature(bytes(key), keySize, bytes(changed.c_str()), fileSize, signature, length));
  FUZZ_CHECK(!verifySignature(bytes(key), keySize, file, fileSize - 1, signature, length));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 << 16) return -1;
  switch (data[0] % 3) {
    case 0: checkKey(data + 1, size - 1); break;
    case 1: checkSignature(kEcKey, data + 1, size - 1); break;
    default: checkSignature(kRsaKey, data + 1, size - 1); break;
  }
  return 0;
}
