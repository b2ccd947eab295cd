/*
 * Produces random bytes from one CTR-DRBG shared by the process, seeded once through pthread_once
 * and drawn from under a mutex. The kernel's getrandom is the fallback whenever seeding or a draw
 * fails. makeUuid4 prefers the kernel and falls back to randomBytes. It then sets the version and
 * variant bits by unpacking the 16 bytes into big-endian fields and packing them back.
 */
#include "core/base/random.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include "core/base/log.h"
#include "core/base/random_hooks.h"

int (*drbgDraw)(void *, unsigned char *, size_t) = mbedtls_ctr_drbg_random;

static mbedtls_entropy_context entropy;
static mbedtls_ctr_drbg_context drbg;
static pthread_once_t seedOnce = PTHREAD_ONCE_INIT;
static int seedResult = -1;
static PlatformMutex generatorMutex = PLATFORM_MUTEX_INITIALIZER;

static void seedOnceBody() {
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  // A failed seed is kept, so every later seedRandom returns the same error without retrying.
  seedResult = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  if (seedResult != 0)
    fprintf(stderr, "seedRandom: the random generator could not be seeded (-0x%04x); using the kernel's\n",
            static_cast<unsigned>(-seedResult));
}

int seedRandom() {
  pthread_once(&seedOnce, seedOnceBody);
  return seedResult;
}

int fillRandom(void *buffer, size_t n) {
  unsigned char *p = static_cast<unsigned char *>(buffer);
  // getrandom may fill fewer bytes than asked or be interrupted, so the loop continues from where
  // it stopped and retries on EINTR or EAGAIN.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 1;
}

void randomBytes(void *buffer, size_t n) {
  unsigned char *p = static_cast<unsigned char *>(buffer);
  bool seeded = seedRandom() == 0;
  while (n > 0) {
    // Draws are split at the generator's request limit, since a single larger request would be
    // refused; each piece falls back to the kernel on its own.
    size_t piece = n < MBEDTLS_CTR_DRBG_MAX_REQUEST ? n : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    int rc = -1;
    if (seeded) {
      lockMutex(&generatorMutex);
      rc = drbgDraw(&drbg, p, piece);
      platform::mutexUnlock(&generatorMutex);
    }
    if (rc != 0 && !fillRandom(p, piece)) {
      fprintf(stderr, "randomBytes: no source of random bytes is working (%s); stopping\n", errorText(errno));
      // _exit stops at once, without running exit handlers.
      _exit(1);
    }
    p += piece;
    n -= piece;
  }
}

// ---- UUIDs ----

void unpackUuid(const unsigned char *b, UuidFields *out) {
  out->timeLow = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
  out->timeMid = static_cast<uint16_t>(b[4] << 8 | b[5]);
  out->timeHighAndVersion = static_cast<uint16_t>(b[6] << 8 | b[7]);
  out->clockSeqAndVariant = static_cast<uint16_t>(b[8] << 8 | b[9]);
  memcpy(out->node, b + 10, 6);
}

void packUuid(const UuidFields *f, unsigned char *out) {
  out[0] = static_cast<unsigned char>(f->timeLow >> 24);
  out[1] = static_cast<unsigned char>(f->timeLow >> 16);
  out[2] = static_cast<unsigned char>(f->timeLow >> 8);
  out[3] = static_cast<unsigned char>(f->timeLow);
  out[4] = static_cast<unsigned char>(f->timeMid >> 8);
  out[5] = static_cast<unsigned char>(f->timeMid);
  out[6] = static_cast<unsigned char>(f->timeHighAndVersion >> 8);
  out[7] = static_cast<unsigned char>(f->timeHighAndVersion);
  out[8] = static_cast<unsigned char>(f->clockSeqAndVariant >> 8);
  out[9] = static_cast<unsigned char>(f->clockSeqAndVariant);
  memcpy(out + 10, f->node, 6);
}

unsigned char *makeUuid4(unsigned char *buffer, int given) {
  if (!given && !fillRandom(buffer, 16)) randomBytes(buffer, 16);
  UuidFields f;
  unpackUuid(buffer, &f);
  // The top two bits of byte 8 become 10 and the top four bits of byte 6 become 0100, so fields of
  // 0xFFFF turn into 0xBFFF and 0x4FFF.
  f.clockSeqAndVariant = static_cast<uint16_t>((f.clockSeqAndVariant & 0x3FFF) | 0x8000);
  f.timeHighAndVersion = static_cast<uint16_t>((f.timeHighAndVersion & 0x0FFF) | 0x4000);
  packUuid(&f, buffer);
  return buffer;
}
