// Keys for the signatures of downloads and the download server's
// certificate, made with openssl at test time; the server's certificate is
// signed by the test CA of cloudtest.h and names 127.0.0.1.
#pragma once

#include <string>

#include "cloudtest.h"

// Keys and certificates of one test program.
class UpdatePki {
 public:
  static const UpdatePki &get() {
    static UpdatePki pki;
    return pki;
  }
  bool ok() const { return ok_; }
  std::string path(const char *name) const { return dir_ / name; }
  // The public keys that vouch for downloads (PEM).
  std::string ecPublic() const { return path("ec.pub"); }
  std::string rsaPublic() const { return path("rsa.pub"); }
  // Signs a file into "<file>.sig" with the EC key, or with keyName's.
  static bool sign(const std::string &file, const char *keyName = "ec.key") {
    return sh("openssl dgst -sha256 -sign '" + get().path(keyName) + "' -out '" + file + ".sig' '" + file +
              "' 2>/dev/null") == 0;
  }
  // The statement that vouches for a file as the item name in version,
  // made as a deployment makes it: "<file>.statement" with the name, the
  // version and the file's SHA-256, and its signature
  // "<file>.statement.sig" (with the EC key, or with keyName's).
  static bool state(const std::string &file, const std::string &name, const std::string &version,
                    const char *keyName = "ec.key") {
    return sh("printf 'name=%s\\nversion=%s\\nsha256=%s\\n' '" + name + "' '" + version +
              "' \"$(sha256sum < '" + file + "' | cut -d' ' -f1)\" > '" + file + ".statement'") == 0 &&
           sign(file + ".statement", keyName);
  }

 private:
  UpdatePki() {
    if (!TestPki::get().ok()) return;
    const std::string d = "cd '" + dir_.path() + "' && ";
    putFile(dir_ / "server.ext",
            "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
            "subjectAltName=IP:127.0.0.1\n");
    const std::string ca = "'" + TestPki::get().path("ca.crt") + "'", caKey = "'" + TestPki::get().path("ca.key") + "'";
    ok_ = sh(d + "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
                 " -out server.csr -subj /CN=download.test 2>/dev/null") == 0 &&
          sh(d + "openssl x509 -req -in server.csr -CA " + ca + " -CAkey " + caKey +
             " -set_serial 3 -days 2 -extfile server.ext -out server.crt 2>/dev/null") == 0 &&
          makeKey(d, "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256") &&
          makeKey(d, "other-ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256") &&
          makeKey(d, "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048") &&
          makeKey(d, "rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024") &&
          makeKey(d, "p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384") &&
          sh(d + "openssl pkey -in ec.key -pubout -outform DER -out ec.der 2>/dev/null") == 0;
  }
  // NAME.key and its public half NAME.pub.
  static bool makeKey(const std::string &cd, const std::string &name, const std::string &how) {
    return sh(cd + "openssl genpkey " + how + " -out " + name + ".key 2>/dev/null") == 0 &&
           sh(cd + "openssl pkey -in " + name + ".key -pubout -out " + name + ".pub 2>/dev/null") == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};
