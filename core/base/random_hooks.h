// The generator draw behind randomBytes; tests replace it to make the
// generator fail.
#pragma once

#include <cstddef>

extern int (*drbgDraw)(void *context, unsigned char *out, size_t n);
