// Short-lived texts: a pool that is reset per task against plain malloc/free,
// and the scratch ring under its mutex.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "core/base/memory.h"

static void PoolCycle(benchmark::State &state) {
  Memory pool(1024);
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(pool.strdup("/data/local/Q/0000012345.image.dcm"));
    pool.reset();
  }
}
BENCHMARK(PoolCycle);

static void MallocCycle(benchmark::State &state) {
  char *texts[200];
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      texts[i] = strdup("/data/local/Q/0000012345.image.dcm");
      benchmark::DoNotOptimize(texts[i]);
    }
    for (int i = 0; i < 200; ++i) free(texts[i]);
  }
}
BENCHMARK(MallocCycle);

static void RingDup(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(scratchDup("/data/local/Q/0000012345.image.dcm"));
}
BENCHMARK(RingDup)->Threads(1)->Threads(4);
