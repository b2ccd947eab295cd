// The cloud's answer to "init" and "heartbeat": key=value pairs that carry
// the activation (display name), the account, the processing and
// anonymization modes and the versions on offer. Applying an answer rewrites
// the flag and identity files of the data directory, recomputes the
// processing flags, rebuilds the check-in extra text and, every so many
// answers, calls the self-update.
#pragma once

#include <atomic>
#include <cstddef>

#include "core/base/keyvalues.h"
#include "core/base/memory.h"
#include "edgehub/service/options.h"
#include "edgehub/service/versions.h"

// Splits "k=v&k=v...": the key is the text before the first '=', the value
// the rest (a pair without '=' has the empty value); no percent decoding; a
// later pair replaces an earlier one. Keys and values are copies in the
// pool. Returns map.
KeyValues<char> &parseKeyValueAnswer(const char *answer, KeyValues<char> &map, Memory *pool);

// Applies an answer to the data directory and to the records; returns 0.
int applyCheckInAnswer(EdgeConfig &config, EdgeState &state, const char *dataDir, const char *answer);
// The same for the running program's records.
int applyCheckInAnswer(const char *dataDir, const char *answer);

// The answer for a verbose trace: the values of its secrets (display name,
// account) masked. A ring text.
const char *traceableAnswer(const char *answer);

// The check-in extra text as it stands, into out (cut to size). The answer
// rewrites it while check-in threads read it.
void copyCheckInExtra(const EdgeConfig &config, char *out, size_t size);

// Answers applied since the last self-update, plus 1; 0 turns the
// self-update off (no -U). The body sets it to 1 with -U before the first
// answer. With the 19th answer after that the counter reaches 20, the
// self-update runs and the counter starts again at 1.
extern std::atomic<int> selfUpdateCounter;
constexpr int kSelfUpdateAt = 20;

// The self-update (edgehub/update/update.h), called with the records of the answer,
// the offered versions (each usable or "0") and the stored ones.
// Replaceable, so that tests can watch it fire.
extern void (*selfUpdate)(const EdgeConfig &config, const EdgeState &state, const ItemVersions &offered,
                          const ItemVersions &stored);
