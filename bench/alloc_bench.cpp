/* Micro-benchmarks of the allocator behind zmalloc, for choosing it: memory and speed together.
 *
 * BM_KeyBlockSets stores 1,000,000 string keys the way the keyspace does, four small blocks
 * each (dict entry, key sds, value object, value sds) for keys key:N with values value:N, and
 * reports the growth of the process's RSS and of used_memory per key as counters. It runs
 * once, first, on a fresh heap: later runs in the same process would reuse freed pages and
 * show less growth. The bucket table (8 bytes per key in the server) is allocated and touched
 * before the baseline, so the figures are the four blocks alone.
 *
 * BM_ZmallocFree and BM_ZmallocFreeBatch measure the throughput of small allocations: one
 * block allocated and freed at once (the allocator's fast path), and 1024 blocks allocated and
 * then freed in a shuffled order (how argument vectors and replies come and go). */
#include "dict.h"
#include "kelvo.h"
#include "sds.h"
#include "zmalloc.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kKeys = 1000000;

void BM_KeyBlockSets(benchmark::State &state) {
    auto **table = static_cast<dictEntry **>(zmalloc(kKeys * sizeof(dictEntry *)));
    memset(table, 0, kKeys * sizeof(dictEntry *)); /* resident before the baseline */
    state.SetLabel(zmalloc_lib_name());
    for (auto _ : state) {
        size_t rss0 = zmalloc_get_rss();
        size_t used0 = zmalloc_used_memory();
        char buf[32];
        for (size_t i = 0; i < kKeys; i++) {
            int klen = snprintf(buf, sizeof(buf), "key:%zu", i);
            sds key = sdsnewlen(buf, static_cast<size_t>(klen));
            int vlen = snprintf(buf, sizeof(buf), "value:%zu", i);
            auto *val = static_cast<robj *>(zmalloc(sizeof(robj)));
            val->type = KELVO_STRING;
            val->encoding = KELVO_ENCODING_RAW;
            val->lru = 0;
            val->refcount = 1;
            val->ptr = sdsnewlen(buf, static_cast<size_t>(vlen));
            auto *de = static_cast<dictEntry *>(zmalloc(sizeof(dictEntry)));
            de->key = key;
            de->v.val = val;
            de->next = nullptr;
            table[i] = de;
        }
        size_t rss1 = zmalloc_get_rss();
        size_t used1 = zmalloc_used_memory();
        state.counters["rss_per_key"] =
            static_cast<double>(rss1 > rss0 ? rss1 - rss0 : 0) / static_cast<double>(kKeys);
        state.counters["used_per_key"] =
            static_cast<double>(used1 - used0) / static_cast<double>(kKeys);
        state.PauseTiming();
        for (size_t i = 0; i < kKeys; i++) {
            dictEntry *de = table[i];
            auto *val = static_cast<robj *>(de->v.val);
            sdsfree(static_cast<sds>(val->ptr));
            zfree(val);
            sdsfree(static_cast<sds>(de->key));
            zfree(de);
            table[i] = nullptr;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
    zfree(table);
}
BENCHMARK(BM_KeyBlockSets)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ZmallocFree(benchmark::State &state) {
    size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = zmalloc(size);
        benchmark::DoNotOptimize(p);
        zfree(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZmallocFree)->Arg(16)->Arg(24)->Arg(32)->Arg(64)->Arg(128)->Arg(512);

void BM_ZmallocFreeBatch(benchmark::State &state) {
    constexpr size_t kBatch = 1024;
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<void *> blocks(kBatch);
    std::vector<size_t> order(kBatch);
    /* A fixed shuffle (linear congruential), the same for every allocator. */
    for (size_t i = 0; i < kBatch; i++) order[i] = i;
    unsigned long long x = 12345;
    for (size_t i = kBatch - 1; i > 0; i--) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        size_t j = static_cast<size_t>(x >> 33) % (i + 1);
        size_t t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) blocks[i] = zmalloc(size);
        benchmark::DoNotOptimize(blocks.data());
        for (size_t i = 0; i < kBatch; i++) zfree(blocks[order[i]]);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_ZmallocFreeBatch)->Arg(16)->Arg(24)->Arg(32)->Arg(64)->Arg(128)->Arg(512);

} // namespace

BENCHMARK_MAIN();
