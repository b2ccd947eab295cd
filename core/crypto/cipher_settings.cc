/*
 * Holds the process-wide cipher settings behind a mutex and replaces them from an owner-only
 * key=value file. copyCipherSettings fills the shared copy with the built-in defaults on first use
 * and then hands out copies. install and resetCipherSettings overwrite the shared copy.
 * loadCipherSettings parses every line into a copy of the current settings and installs it only
 * when every line is valid, so a bad file changes nothing. Error messages name a setting and its
 * expected form, never its value.
 */
#include "core/crypto/cipher_settings.h"

#include <cstdio>
#include <cstring>

#include <mbedtls/platform_util.h>

#include "core/base/files.h"
#include "core/base/keyvalues.h"
#include "core/base/log.h"
#include "core/base/memory.h"
#include "core/base/text.h"

const unsigned char kDesPublishedPc2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Exactly each field's size is copied from the literals, so no terminating NUL is stored.
static CipherSettings builtInSettings() {
  CipherSettings s;
  memcpy(s.protectionKey, "Zorvik edge protection key 2026!", kProtectionKeySize);
  memcpy(s.protectionConstant, "expand 32-byte k", kProtectionConstantSize);
  memcpy(s.legacyKey, "ZorvikDS", kLegacyKeySize);
  memcpy(s.legacyKeySchedule, kDesPublishedPc2, kLegacyKeyScheduleSize);
  return s;
}

// Filled on first use under the mutex, so a static initializer elsewhere
// that protects a text still finds the defaults.
static CipherSettings current;
// Tells the never-filled state apart from the filled one, since a zero-initialized current would
// otherwise pass for real settings.
static bool currentSet = false;
static PlatformMutex settingsMutex = PLATFORM_MUTEX_INITIALIZER;

void copyCipherSettings(CipherSettings *out) {
  lockMutex(&settingsMutex);
  if (!currentSet) {
    current = builtInSettings();
    currentSet = true;
  }
  *out = current;
  platform::mutexUnlock(&settingsMutex);
}

static void install(const CipherSettings &s) {
  lockMutex(&settingsMutex);
  current = s;
  currentSet = true;
  platform::mutexUnlock(&settingsMutex);
}

void resetCipherSettings() {
  CipherSettings s = builtInSettings();
  install(s);
  // The local copy holds keys, so it is wiped once installed.
  mbedtls_platform_zeroize(&s, sizeof s);
}

// ---- the settings file ----

static int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * size hex digits into out. The returned problem is printed,
// so it describes the value's shape and never its content.
static const char *parseHex(const char *text, unsigned char *out, size_t size) {
  // The length is checked first, so "abc" for a 1-byte field fails before any digit is read. Each
  // pair is read high nibble first, so "1F" gives 0x1F.
  if (strlen(text) != 2 * size) return "has the wrong number of characters";
  for (size_t i = 0; i < size; ++i) {
    int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return "holds a character that is not a hex digit";
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return nullptr;
}

// Reads 48 decimal entries separated by commas, with blanks or tabs allowed around each. At most
// three digits are taken per entry, so "0123" stops at 12 and then fails on the leftover '3'.
static const char *parseSchedule(const char *text, unsigned char *out) {
  const char *p = text;
  for (size_t i = 0; i < kLegacyKeyScheduleSize; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    int value = 0, digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits) value = value * 10 + (*p - '0');
    while (*p == ' ' || *p == '\t') ++p;
    if (digits == 0 || value < 1 || value > 56) return "has an entry that is not a number from 1 to 56";
    out[i] = static_cast<unsigned char>(value);
    bool last = i + 1 == kLegacyKeyScheduleSize;
    // After entry i comes ',', or the end of the string after the last entry. So 47 entries hit
    // '\0' early and give the count problem, and a 49th entry leaves a ',' after the last and
    // gives it too.
    if (*p == (last ? '\0' : ',')) {
      ++p;
      continue;
    }
    // Any other character, such as a letter, marks the entry itself as bad.
    if (*p != ',' && *p != '\0') return "has an entry that is not a number from 1 to 56";
    return "does not hold exactly 48 numbers";
  }
  return nullptr;
}

// form is left null only for an unknown name; the caller uses this to tell an unknown name from a
// malformed value.
static const char *applyValue(const char *name, const char *value, CipherSettings *s, const char **form) {
  if (strcmp(name, "protectionKey") == 0) {
    *form = "64 hex digits";
    return parseHex(value, s->protectionKey, kProtectionKeySize);
  }
  if (strcmp(name, "protectionConstant") == 0) {
    *form = "32 hex digits";
    return parseHex(value, s->protectionConstant, kProtectionConstantSize);
  }
  if (strcmp(name, "legacyKey") == 0) {
    *form = "16 hex digits";
    return parseHex(value, s->legacyKey, kLegacyKeySize);
  }
  if (strcmp(name, "legacyKeySchedule") == 0) {
    *form = "48 comma-separated numbers from 1 to 56";
    return parseSchedule(value, s->legacyKeySchedule);
  }
  *form = nullptr;
  return "unknown";
}

// The values read so far hold keys: wipe them before the pool lets go.
static void wipeValues(const KeyValues<char> &values, Memory *pool) {
  int count = 0;
  char **names = values.keys(&count, pool, 1);
  for (int i = 0; i < count; ++i) {
    char *value = values.get(names[i], nullptr);
    if (value) mbedtls_platform_zeroize(value, strlen(value));
  }
}

int loadCipherSettings(const char *path) {
  if (isEmpty(path)) return 1;
  bool missing = false;
  FILE *file = openOwnerOnlyFile(path, "loadCipherSettings", "settings unchanged", &missing);
  // A missing file is no error: the settings stay as they are and 1 is returned.
  if (!file) return missing ? 1 : 0;

  Memory pool;
  KeyValues<char> values;
  int status = values.load(file, &pool, '=');
  fclose(file);
  // Lines already read are wiped before the early return.
  if (status != kReadLineEnd) {
    fprintf(stderr, "loadCipherSettings: %s %s; settings unchanged\n", path, readLineProblem(status));
    wipeValues(values, &pool);
    return 0;
  }

  CipherSettings s;
  // Starting from the current settings keeps absent keys at their present values.
  copyCipherSettings(&s);
  int ok = 1;
  int count = 0;
  char **names = values.keys(&count, &pool, 1);
  // Every line is checked (and wiped), so one run reports every problem.
  for (int i = 0; i < count; ++i) {
    char *value = values.get(names[i], nullptr);
    // The length is taken before trimming, so the whole value, surrounding blanks included, is
    // wiped afterwards.
    size_t valueSize = value ? strlen(value) : 0;
    // The name is trimmed in a pool copy, which leaves the map's key as stored.
    char *name = trim(pool.strdup(names[i]));
    const char *form = nullptr;
    // A key with no value is parsed as "" and so fails the length or entry check.
    const char *problem = applyValue(name, value ? trim(value) : "", &s, &form);
    if (!form) {
      // The name is not echoed: a line such as "<key>=" would print a key.
      fprintf(stderr,
              "loadCipherSettings: %s has a line whose name is none of protectionKey, protectionConstant, "
              "legacyKey, legacyKeySchedule; settings unchanged\n",
              path);
      ok = 0;
    } else if (problem) {
      fprintf(stderr, "loadCipherSettings: %s: %s %s (it must be %s); settings unchanged\n", path, name,
              problem, form);
      ok = 0;
    }
    if (value) mbedtls_platform_zeroize(value, valueSize);
  }
  if (ok) install(s);
  mbedtls_platform_zeroize(&s, sizeof s);
  return ok;
}
