// A map from key texts to value pointers: keys packed in one buffer, pairs
// kept sorted for binary search. The map never copies values; load() copies
// the values it reads into a pool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/lines.h"
#include "core/base/memory.h"
#include "core/base/text.h"

template <class T>
class KeyValues {
 public:
  // A key buffer of size bytes and room for size * 64 pairs.
  explicit KeyValues(int size = 64)
      : pairCapacity_(size * 64), keySize_(static_cast<size_t>(size)) {
    pairs_ = static_cast<Pair *>(malloc(sizeof(Pair) * pairCapacity_));
    keyBuffer_ = static_cast<char *>(malloc(keySize_));
    if (!pairs_ || !keyBuffer_) abort();
  }
  KeyValues(const KeyValues &) = delete;
  KeyValues &operator=(const KeyValues &) = delete;
  virtual ~KeyValues() {
    if (owns_) {
      free(pairs_);
      free(keyBuffer_);
    }
  }

  // Sets the key's value, inserting the key when it is new; returns the
  // key's offset in the key buffer.
  uint32_t insert(const char *key, T *value, int step) {
    int found = sortedFind(key);
    if (found >= 0) {
      pairs_[found].value = value;
      return pairs_[found].offset;
    }
    size_t length = strlen(key) + 1;
    if (keyUsed_ + length >= keySize_) {
      size_t grown = keySize_ + length + static_cast<size_t>(step) * 64;
      char *p = static_cast<char *>(realloc(keyBuffer_, grown));
      if (!p) abort();
      keyBuffer_ = p;
      keySize_ = grown;
    }
    uint32_t offset = static_cast<uint32_t>(keyUsed_);
    memcpy(keyBuffer_ + keyUsed_, key, length);
    keyUsed_ += length;
    sortedInsert(-1 - found, offset, value, step);
    return offset;
  }
  uint32_t set(const char *key, T *value, int step) { return insert(key, value, step); }

  // The key's value; def when the key is absent or its value is null.
  T *get(const char *key, T *def) const {
    int found = sortedFind(key);
    if (found < 0 || !pairs_[found].value) return def;
    return pairs_[found].value;
  }

  // The keys in sorted order: the stored texts themselves when stored is
  // set, otherwise copies; the array (and copies) in the pool or the ring.
  char **keys(int *count, Memory *pool, int stored) const {
    size_t bytes = sizeof(char *) * (pairCount_ ? pairCount_ : 1);
    char **out = reinterpret_cast<char **>(pool ? pool->alloc(bytes) : scratchNew(bytes));
    for (int i = 0; i < pairCount_; ++i) {
      char *k = keyBuffer_ + pairs_[i].offset;
      out[i] = stored ? k : (pool ? pool->strdup(k) : scratchDup(k));
    }
    if (count) *count = pairCount_;
    return out;
  }

  // One key per line of "key<separator>value": the key is the text before
  // the first separator, untrimmed; the value the rest without trailing
  // white space, copied into the pool. Lines without the separator are
  // skipped; a later line wins. Returns 0 when every line was read, or the
  // readLine status that stopped the load (a line with a NUL byte, no
  // memory, a read error; readLineProblem names it): then the file is not
  // to be used, though the map may hold the lines before the failure.
  int load(FILE *file, Memory *pool, char separator) {
    char *buffer = nullptr;
    size_t size = 0;
    int status = kReadLineEnd;
    while (char *line = readLine(&buffer, &size, file, pool, &status)) {
      char *sep = strchr(line, separator);
      if (!sep) continue;
      *sep = '\0';
      const char *rest = trimRight(sep + 1);
      char *value = pool->allocOrNull(strlen(rest) + 1);
      if (!value) return kReadLineNoMemory;
      memcpy(value, rest, strlen(rest) + 1);
      insert(line, value, 64);
    }
    return status;
  }

  int count() const { return pairCount_; }

 private:
  struct Pair {
    uint32_t offset;
    T *value;
  };

  // The pair's index, or the complement (-1 - index) of where it belongs.
  int sortedFind(const char *key) const {
    int low = 0, high = pairCount_;
    while (low < high) {
      int middle = low + (high - low) / 2;
      int c = strcmp(keyBuffer_ + pairs_[middle].offset, key);
      if (c < 0)
        low = middle + 1;
      else if (c > 0)
        high = middle;
      else
        return middle;
    }
    return -1 - low;
  }

  void sortedInsert(int index, uint32_t offset, T *value, int step) {
    if (pairCount_ + 1 >= pairCapacity_) {
      Pair *p = static_cast<Pair *>(realloc(pairs_, sizeof(Pair) * (pairCapacity_ + step)));
      if (!p) abort();
      pairs_ = p;
      pairCapacity_ += step;
    }
    memmove(pairs_ + index + 1, pairs_ + index, sizeof(Pair) * (pairCount_ - index));
    pairs_[index] = Pair{offset, value};
    ++pairCount_;
  }

  int owns_ = 1;
  Pair *pairs_;
  int pairCount_ = 0;
  int pairCapacity_;
  char *keyBuffer_;
  size_t keyUsed_ = 0;
  size_t keySize_;
};
