/* Sorted-set and set hot calls at growing sizes: rank lookups in both directions through the
 * skiplist's spans (what ZRANK and ZRANGE by rank cost), insertion, and set membership in
 * both encodings. The rank figures should grow with log n, not n. */
#include "kelvo.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct ServerInit {
    ServerInit() {
        initServerConfig();
        createSharedObjects();
    }
};

/* A skiplist of n members "member:<i>" with score i. */
zskiplist *buildSkiplist(long n, std::vector<robj *> *members) {
    static ServerInit init;
    srandom(1);
    zskiplist *zsl = zslCreate();
    for (long i = 0; i < n; i++) {
        std::string m = "member:" + std::to_string(i);
        robj *o = createStringObject(m.data(), m.size());
        zslInsert(zsl, static_cast<double>(i), o);
        members->push_back(o);
    }
    return zsl;
}

void BM_ZslGetRank(benchmark::State &state) {
    std::vector<robj *> members;
    long n = state.range(0);
    zskiplist *zsl = buildSkiplist(n, &members);
    long i = 0;
    for (auto _ : state) {
        long j = (i++ * 7919) % n; /* spread the probes over the list */
        benchmark::DoNotOptimize(zslGetRank(zsl, static_cast<double>(j), members[j]));
    }
    zslFree(zsl);
}
BENCHMARK(BM_ZslGetRank)->Arg(1000)->Arg(100000)->Arg(1000000);

void BM_ZslGetElementByRank(benchmark::State &state) {
    std::vector<robj *> members;
    long n = state.range(0);
    zskiplist *zsl = buildSkiplist(n, &members);
    long i = 0;
    for (auto _ : state) {
        unsigned long rank = (i++ * 7919) % n + 1;
        benchmark::DoNotOptimize(zslGetElementByRank(zsl, rank));
    }
    zslFree(zsl);
}
BENCHMARK(BM_ZslGetElementByRank)->Arg(1000)->Arg(100000)->Arg(1000000);

/* Insert and delete one element in a list of n: the cost of a ZADD that moves a member. */
void BM_ZslInsertDelete(benchmark::State &state) {
    std::vector<robj *> members;
    long n = state.range(0);
    zskiplist *zsl = buildSkiplist(n, &members);
    robj *extra = createStringObject("extra", 5);
    long i = 0;
    for (auto _ : state) {
        double score = static_cast<double>((i++ * 7919) % n) + 0.5;
        incrRefCount(extra); /* the list's reference; zslDelete drops it */
        zslInsert(zsl, score, extra);
        zslDelete(zsl, score, extra);
    }
    decrRefCount(extra);
    zslFree(zsl);
}
BENCHMARK(BM_ZslInsertDelete)->Arg(1000)->Arg(100000)->Arg(1000000);

/* SISMEMBER's work: a probe of a hit in a set of n members, intset (arg 1) or table (0). */
void BM_SetIsMember(benchmark::State &state) {
    static ServerInit init;
    long n = state.range(0);
    bool ints = state.range(1) != 0;
    robj *first = createStringObjectFromLongLong(ints ? 0 : -1);
    robj *set = ints ? createIntsetObject() : createSetObject();
    decrRefCount(first);
    std::vector<robj *> probes;
    for (long i = 0; i < n; i++) {
        std::string m = ints ? std::to_string(i * 3) : "member:" + std::to_string(i);
        robj *o = tryObjectEncoding(createStringObject(m.data(), m.size()));
        setTypeAdd(set, o);
        probes.push_back(o);
    }
    long i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(setTypeIsMember(set, probes[i++ % n]));
    for (robj *o : probes)
        decrRefCount(o);
    decrRefCount(set);
}
BENCHMARK(BM_SetIsMember)->Args({512, 1})->Args({512, 0})->Args({100000, 0});

} // namespace

BENCHMARK_MAIN();
