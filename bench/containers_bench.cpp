/* Micro-benchmarks of the core containers: a keyspace-like dict of sds keys hashed with
 * MurmurHash2 (insert, lookup and delete at 1M keys) and sds appends of small pieces. */
#include "dict.h"
#include "sds.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Times dict and sds operations with Google Benchmark. The dict runs share one pattern: makeKeys
// builds a million distinct strings, a dict borrows those pointers as keys with null values, and
// freeKeys releases them once no dict refers to them. Lookup and delete start from a table filled
// by makeDict, while insert starts from an empty one, so growing the table is part of its time.
constexpr size_t kKeys = 1000000;

unsigned int benchSdsHash(const void *key) {
    return dictGenHashFunction(key, sdslen(static_cast<const char *>(key)));
}
// Returns nonzero for equal keys, unlike memcmp. Lengths are compared first, so "key:1" (5 bytes)
// and "key:10" (6 bytes) differ without reading their contents, and memcmp never runs past the
// shorter string.
int benchSdsCompare(void *, const void *a, const void *b) {
    const auto *x = static_cast<const char *>(a), *y = static_cast<const char *>(b);
    size_t l = sdslen(x);
    return l == sdslen(y) && memcmp(x, y, l) == 0;
}
/* Keys stay owned by the benchmark so that every run reuses them. */
dictType benchDictType = {benchSdsHash, nullptr, nullptr, benchSdsCompare, nullptr, nullptr};

std::vector<sds> makeKeys(size_t n) {
    std::vector<sds> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; i++)
        keys.push_back(sdscatprintf(sdsempty(), "key:%zu", i));
    return keys;
}

void freeKeys(std::vector<sds> &keys) {
    for (sds k : keys)
        sdsfree(k);
}

dict *makeDict(const std::vector<sds> &keys) {
    dict *d = dictCreate(&benchDictType, nullptr);
    for (sds k : keys)
        (void)dictAdd(d, k, nullptr);
    // Finishes any incremental rehash left by the inserts, so that the timed loops don't pay for
    // moving buckets.
    while (dictRehash(d, 100)) {
    }
    return d;
}

void BM_DictInsert(benchmark::State &state) {
    std::vector<sds> keys = makeKeys(kKeys);
    for (auto _ : state) {
        dict *d = dictCreate(&benchDictType, nullptr);
        for (sds k : keys)
            benchmark::DoNotOptimize(dictAdd(d, k, nullptr));
        // Teardown stays outside the timing. With no key destructor in the dict type, the release
        // leaves the strings intact for the next iteration.
        state.PauseTiming();
        dictRelease(d);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
    freeKeys(keys);
}
BENCHMARK(BM_DictInsert)->Unit(benchmark::kMillisecond);

void BM_DictLookup(benchmark::State &state) {
    std::vector<sds> keys = makeKeys(kKeys);
    dict *d = makeDict(keys);
    /* Probes are separate strings, as a request's argument would be. */
    std::vector<sds> probes = makeKeys(kKeys);
    for (auto _ : state) {
        for (sds p : probes)
            benchmark::DoNotOptimize(dictFind(d, p));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
    dictRelease(d);
    freeKeys(probes);
    freeKeys(keys);
}
BENCHMARK(BM_DictLookup)->Unit(benchmark::kMillisecond);

void BM_DictDelete(benchmark::State &state) {
    std::vector<sds> keys = makeKeys(kKeys);
    for (auto _ : state) {
        state.PauseTiming();
        // Deletion empties the dict, so each iteration needs a freshly filled one, built while the
        // clock is stopped.
        dict *d = makeDict(keys);
        state.ResumeTiming();
        for (sds k : keys)
            benchmark::DoNotOptimize(dictDelete(d, k));
        state.PauseTiming();
        dictRelease(d);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys));
    freeKeys(keys);
}
BENCHMARK(BM_DictDelete)->Unit(benchmark::kMillisecond);

/* Builds a string of 100,000 appends of range(0) bytes each from empty. */
void BM_SdsCatlen(benchmark::State &state) {
    // Must not exceed the 64 bytes of buf, which each append reads from; the largest registered
    // size is 32, giving a final string of 3,200,000 bytes.
    const size_t piece = static_cast<size_t>(state.range(0));
    constexpr int kAppends = 100000;
    char buf[64];
    memset(buf, 'x', sizeof(buf));
    for (auto _ : state) {
        sds s = sdsempty();
        for (int i = 0; i < kAppends; i++)
            s = sdscatlen(s, buf, piece);
        benchmark::DoNotOptimize(s);
        sdsfree(s);
    }
    state.SetItemsProcessed(state.iterations() * kAppends);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAppends * piece));
}
BENCHMARK(BM_SdsCatlen)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
