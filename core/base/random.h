// Random bytes from one cryptographic generator per process (mbed TLS's
// CTR-DRBG, seeded once from its entropy collector), and version-4 UUIDs.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills n bytes. Never leaves a byte unfilled or predictable: when the
// generator fails the bytes come from the kernel, and when that fails too
// the program stops with a message.
void randomBytes(void *buffer, size_t n);

// The once-only seeding behind randomBytes; 0 when the generator is ready.
int seedRandom();

// The kernel's random bytes (getrandom); 1 when all n bytes were filled.
int fillRandom(void *buffer, size_t n);

struct UuidFields {
  uint32_t timeLow;
  uint16_t timeMid;
  uint16_t timeHighAndVersion;
  uint16_t clockSeqAndVariant;
  uint8_t node[6];
};

// Makes buffer a version-4 UUID (variant 10): from its own 16 bytes when
// given is set, otherwise from fresh random bytes.
unsigned char *makeUuid4(unsigned char *buffer, int given);
void unpackUuid(const unsigned char *bytes, UuidFields *out);
void packUuid(const UuidFields *fields, unsigned char *out);
