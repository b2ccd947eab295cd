// The EMR settings that a deployment gives: the cloud viewer's base address,
// the receiving facility identifier and default ordering provider of the
// result messages, and the push partner (user, host, port, pinned host key
// and the password in the protected form of core/crypto/protect.h).
//
// They live in one key=value file in the data directory that only its owner
// may read or write (the test of the cipher settings). The password is a
// secret: no message, log or trace shows it, nor any other value of the
// file.
#pragma once

#include <string>

constexpr const char kEmrSettingsFile[] = "emrSettings.txt";
constexpr int kEmrDefaultPartnerPort = 7171;

struct EmrSettings {
  std::string viewerBase;        // scheme and host of the cloud viewer
  std::string facility;          // the push partner's receiving facility
  std::string orderingProvider;  // identifier^family name^given name
  std::string partnerUser;
  std::string partnerHost;
  int partnerPort = kEmrDefaultPartnerPort;
  std::string partnerHostKey;    // "<key type> <base64 key>", as ssh prints it
  std::string partnerPassword;   // protected form

  ~EmrSettings();
};

// Reads the settings file of the data directory into *out (defaults for
// what it does not give). 1 when read, or when there is none; 0 after a
// message on standard error that names the setting (never a value) when the
// file cannot be used: others may read it, no text file, an unknown name, a
// malformed value.
int loadEmrSettings(const char *dataDir, EmrSettings *out);
