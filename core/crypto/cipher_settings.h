// The cipher settings shared with the cloud service: the protection key and
// constant of ChaCha, the legacy DES key and the legacy key-schedule table.
// Built-in defaults; a deployment replaces them from a settings file. The
// values are secrets: nothing here prints, logs or writes them.
#pragma once

#include <cstddef>

// The settings file's name in a program's data directory.
constexpr const char *kCipherSettingsFile = "cipher.txt";

constexpr size_t kProtectionKeySize = 32;
constexpr size_t kProtectionConstantSize = 16;
constexpr size_t kLegacyKeySize = 8;
constexpr size_t kLegacyKeyScheduleSize = 48;

// The published second permuted choice of FIPS 46-3; the default of the
// legacy key-schedule setting.
extern const unsigned char kDesPublishedPc2[48];

struct CipherSettings {
  unsigned char protectionKey[kProtectionKeySize];
  unsigned char protectionConstant[kProtectionConstantSize];
  unsigned char legacyKey[kLegacyKeySize];
  // DES's PC-2: positions 1..56 in the rotated key halves.
  unsigned char legacyKeySchedule[kLegacyKeyScheduleSize];
};

// A consistent copy of the settings in force. The copy holds keys: wipe it
// (mbedtls_platform_zeroize) once used.
void copyCipherSettings(CipherSettings *out);

// Reads "key=value" lines: protectionKey (64 hex digits), protectionConstant
// (32 hex digits), legacyKey (16 hex digits), legacyKeySchedule (48
// comma-separated numbers 1..56). Absent keys keep their values. 1 when
// loaded, or when there is no such file (nothing to change). 0, with a
// message on standard error and nothing changed, when the file cannot be
// read, holds a NUL byte (no text file), group or others may read or write
// it, a name is unknown or a value is malformed; the message names the
// setting, never its value.
int loadCipherSettings(const char *path);

// Back to the built-in defaults.
void resetCipherSettings();
