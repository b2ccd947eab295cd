/*
 * Encodes values as file names by percent-encoding every byte outside a small kept set, and checks
 * names against that set plus the '%' and '~' that the encoder adds.
 */
#include "core/dicom/safename.h"

#include <cstdint>
#include <cstring>

static bool keptByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

std::string safeFileName(const std::string &value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    // A '.' or '-' is kept anywhere but first, so "a.b" stays as it is while ".a" becomes "%2Ea".
    if (keptByte(c) && !(i == 0 && (c == '.' || c == '-'))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (out.size() <= kSafeNameMax) return out;
  // FNV-1a over the whole value: the cut part still tells names apart.
  uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : value) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  // Cut to 143 characters so that '~' and the 16 hex digits of the hash end exactly at
  // kSafeNameMax (160).
  out.resize(kSafeNameMax - 17);
  out += '~';
  for (int shift = 60; shift >= 0; shift -= 4) out += hex[(hash >> shift) & 15];
  return out;
}

int isPlainFileName(const char *name) {
  if (!name || !*name || *name == '.' || *name == '-') return 0;
  for (const char *p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!keptByte(c) && c != '%' && c != '~') return 0;
  }
  return 1;
}
