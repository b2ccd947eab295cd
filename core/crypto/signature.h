// Detached signatures of downloaded programs, cabinets and data: the
// signature of a file is the raw output of signing its SHA-256 digest with
// an ECDSA P-256 key (DER-encoded ECDSA-Sig-Value) or an RSA key of at
// least 2048 bits (PKCS #1 v1.5), as `openssl dgst -sha256 -sign KEY -out
// FILE.sig FILE` writes it. The public key that vouches for downloads is a
// deployment setting; a download whose signature does not verify against
// it is never put to use.
#pragma once

#include <cstddef>
#include <string>

// A signature file larger than this is no signature of ours (an RSA-4096
// signature is 512 bytes); it is refused unread.
constexpr size_t kSignatureMax = 1024;

// The public key (PEM or DER) in a form the verifier takes: 1 for an ECDSA
// key on P-256 or an RSA key of 2048 bits or more, 0 for anything else.
int usablePublicKey(const unsigned char *key, size_t keyLength);

// 1 when signature is a valid signature of data under the public key
// (PEM or DER), 0 otherwise; every input may be hostile.
int verifySignature(const unsigned char *key, size_t keyLength, const unsigned char *data, size_t dataLength,
                    const unsigned char *signature, size_t signatureLength);

// The same for a file and its signature file. Neither may be a link or
// anything but a plain file; the file is read in pieces.
int verifyFileSignature(const unsigned char *key, size_t keyLength, const char *filePath,
                        const char *signaturePath);

// A statement vouches for one download in one version: the deployment
// signs it in place of the file, so that a signed file can never be put to
// use as another item or as a version that it is not. Three lines, each
// ended by a line feed, in any order:
//
//   name=<the item's file name on the download server>
//   version=<the version the file is>
//   sha256=<the SHA-256 of the file, 64 hexadecimal digits>
//
// Its detached signature ("<statement>.sig") is made as above, over the
// statement's bytes.
constexpr size_t kStatementMax = 1024;
constexpr size_t kStatementValueMax = 128;

struct DownloadStatement {
  std::string name;
  std::string version;
  unsigned char sha256[32];
};

// Parses a statement (hostile bytes): the three keys, each exactly once;
// name and version 1 to kStatementValueMax characters from '!' to '~'; the
// digest 64 hexadecimal digits (either case); nothing else, not even a
// blank line, a space or a carriage return; at most kStatementMax bytes.
// 1 with *out filled; 0 otherwise.
int parseStatement(const char *text, size_t length, DownloadStatement *out);

// What readSignedStatement found.
enum StatementCheck {
  kStatementNotVouched = 0,  // unreadable, or its signature does not verify under the key
  kStatementVouched = 1,     // signed by the key, and a statement: *out is filled
  kStatementMalformed = 2,   // signed by the key, but no statement
};

// Reads a statement file and its signature file (plain files, no link
// followed, at most kStatementMax and kSignatureMax bytes), verifies the
// signature of the statement's bytes under the public key, and only then
// parses them.
int readSignedStatement(const unsigned char *key, size_t keyLength, const char *statementPath,
                        const char *signaturePath, DownloadStatement *out);

// 1 when path is a plain file (no link followed) whose SHA-256 is sha256.
int fileHasDigest(const char *path, const unsigned char sha256[32]);

// Reads the deployment's public key file: a plain file of at most 16 KiB
// that neither group nor others may read or write, holding a usable key.
// 1 with the key in *key; 0 with *missing set when there is no such file;
// 0 after a message on standard error when it cannot be used.
int loadPublicKeyFile(const char *path, std::string *key, bool *missing);
