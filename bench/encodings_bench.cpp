/* The compact encodings against the general ones: the bytes each form takes for the same data
 * (counter "bytes": the growth of zmalloc_used_memory() while the structure is alive, that is
 * the accounted size of every real allocation it makes), and the speed of the hot calls.
 *
 * The general forms are built from the real containers with stand-ins for value objects: a
 * 16-byte block per element, plus an sds for string elements, as a list node or a set entry
 * holds them. Integer-encoded objects need no sds; the shared integers 0-9999 would need no
 * object at all, so the integer figures below use values outside that range. */
#include "adlist.h"
#include "dict.h"
#include "intset.h"
#include "sds.h"
#include "util.h"
#include "ziplist.h"
#include "zmalloc.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kObjectSize = 16; /* a value object on LP64 */

enum ListData { kSmallInts, kUnsharedInts, kStrings10 };

/* 128 texts: the integers 0-127 or 10000-10127, or 10-byte strings. */
std::vector<std::string> listValues(ListData data) {
    std::vector<std::string> out;
    for (int i = 0; i < 128; i++) {
        switch (data) {
        case kSmallInts:
            out.push_back(std::to_string(i));
            break;
        case kUnsharedInts:
            out.push_back(std::to_string(10000 + i));
            break;
        case kStrings10:
            out.push_back("value-" + std::to_string(1000 + i));
            break;
        }
    }
    return out;
}

void freeStandInObject(void *o) {
    sds s;
    memcpy(&s, static_cast<char *>(o) + 8, sizeof(s));
    sdsfree(s);
    zfree(o);
}

/* One 16-byte object per element; string elements point to an sds, integers carry the value. */
void *standInObject(const std::string &text, bool integer_encoded) {
    auto *o = static_cast<char *>(zcalloc(kObjectSize));
    if (integer_encoded) {
        long long v = 0;
        string2ll(text.data(), text.size(), &v);
        memcpy(o + 8, &v, sizeof(v));
    } else {
        sds s = sdsnewlen(text.data(), text.size());
        memcpy(o + 8, &s, sizeof(s));
    }
    return o;
}

void footprintZiplist(benchmark::State &state, ListData data) {
    std::vector<std::string> values = listValues(data);
    size_t bytes = 0;
    for (auto _ : state) {
        size_t before = zmalloc_used_memory();
        unsigned char *zl = ziplistNew();
        for (const auto &v : values)
            zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(v.data()),
                             static_cast<unsigned int>(v.size()), ZIPLIST_TAIL);
        bytes = zmalloc_used_memory() - before;
        state.counters["blob"] = static_cast<double>(ziplistBlobLen(zl));
        zfree(zl);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

/* as_strings: every element an object plus an sds (the form a list of raw strings takes);
 * otherwise integers are integer-encoded objects without an sds. */
void footprintList(benchmark::State &state, ListData data, bool as_strings) {
    std::vector<std::string> values = listValues(data);
    size_t bytes = 0;
    for (auto _ : state) {
        size_t before = zmalloc_used_memory();
        list *l = listCreate();
        bool int_encoded = data != kStrings10 && !as_strings;
        listSetFreeMethod(l, int_encoded ? zfree : freeStandInObject);
        for (const auto &v : values)
            l = listAddNodeTail(l, standInObject(v, int_encoded));
        bytes = zmalloc_used_memory() - before;
        listRelease(l);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_FootprintZiplist128Ints0To127(benchmark::State &state) {
    footprintZiplist(state, kSmallInts);
}
void BM_FootprintZiplist128Ints10000To10127(benchmark::State &state) {
    footprintZiplist(state, kUnsharedInts);
}
void BM_FootprintZiplist128Strings10(benchmark::State &state) {
    footprintZiplist(state, kStrings10);
}
void BM_FootprintList128IntsAsObjectAndSds(benchmark::State &state) {
    footprintList(state, kSmallInts, true);
}
void BM_FootprintList128IntsIntEncoded(benchmark::State &state) {
    footprintList(state, kUnsharedInts, false);
}
void BM_FootprintList128Strings10(benchmark::State &state) {
    footprintList(state, kStrings10, true);
}
BENCHMARK(BM_FootprintZiplist128Ints0To127);
BENCHMARK(BM_FootprintZiplist128Ints10000To10127);
BENCHMARK(BM_FootprintList128IntsAsObjectAndSds);
BENCHMARK(BM_FootprintList128IntsIntEncoded);
BENCHMARK(BM_FootprintZiplist128Strings10);
BENCHMARK(BM_FootprintList128Strings10);

/* 512 members spread over 16-bit values outside the shared range: an intset of width 2. */
std::vector<int64_t> setMembers() {
    std::vector<int64_t> out;
    for (int i = 0; i < 512; i++)
        out.push_back(10000 + 37 * i);
    return out;
}

void BM_FootprintIntset512(benchmark::State &state) {
    std::vector<int64_t> members = setMembers();
    size_t bytes = 0;
    for (auto _ : state) {
        size_t before = zmalloc_used_memory();
        intset *is = intsetNew();
        for (int64_t m : members)
            is = intsetAdd(is, m, nullptr);
        bytes = zmalloc_used_memory() - before;
        state.counters["blob"] = static_cast<double>(intsetBlobLen(is));
        zfree(is);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FootprintIntset512);

unsigned int standInHash(const void *key) {
    return dictGenHashFunction(static_cast<const char *>(key) + 8, 8);
}
int standInCompare(void *, const void *a, const void *b) {
    return memcmp(static_cast<const char *>(a) + 8, static_cast<const char *>(b) + 8, 8) == 0;
}
void standInDestructor(void *, void *key) {
    zfree(key);
}
dictType standInSetType = {standInHash,    nullptr,           nullptr,
                           standInCompare, standInDestructor, nullptr};

/* The hash-table form of the same set: integer-encoded member objects as keys, no values. */
void BM_FootprintDictSet512(benchmark::State &state) {
    std::vector<int64_t> members = setMembers();
    size_t bytes = 0;
    for (auto _ : state) {
        size_t before = zmalloc_used_memory();
        dict *d = dictCreate(&standInSetType, nullptr);
        for (int64_t m : members)
            dictAdd(d, standInObject(std::to_string(m), true), nullptr);
        while (dictIsRehashing(d))
            dictRehash(d, 100);
        bytes = zmalloc_used_memory() - before;
        dictRelease(d);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FootprintDictSet512);

/* Hot calls. */
void BM_ZiplistFindLastOf128(benchmark::State &state) {
    std::vector<std::string> values = listValues(state.range(0) ? kUnsharedInts : kStrings10);
    unsigned char *zl = ziplistNew();
    for (const auto &v : values)
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(v.data()),
                         static_cast<unsigned int>(v.size()), ZIPLIST_TAIL);
    const std::string &last = values.back();
    for (auto _ : state)
        benchmark::DoNotOptimize(ziplistFind(ziplistIndex(zl, 0),
                                             reinterpret_cast<const unsigned char *>(last.data()),
                                             static_cast<unsigned int>(last.size()), 0));
    zfree(zl);
}
BENCHMARK(BM_ZiplistFindLastOf128)->Arg(0)->Arg(1);

void BM_ZiplistPushPopHead(benchmark::State &state) {
    unsigned char *zl = ziplistNew();
    for (const auto &v : listValues(kStrings10))
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(v.data()),
                         static_cast<unsigned int>(v.size()), ZIPLIST_TAIL);
    for (auto _ : state) {
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>("hello"), 5, ZIPLIST_HEAD);
        zl = ziplistDeleteRange(zl, 0, 1);
    }
    zfree(zl);
}
BENCHMARK(BM_ZiplistPushPopHead);

void BM_IntsetFind512(benchmark::State &state) {
    intset *is = intsetNew();
    for (int64_t m : setMembers())
        is = intsetAdd(is, m, nullptr);
    int64_t probe = 10000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(intsetFind(is, probe));
        probe = probe >= 10000 + 37 * 512 ? 10000 : probe + 17;
    }
    zfree(is);
}
BENCHMARK(BM_IntsetFind512);

void BM_ZiplistValidate128Strings(benchmark::State &state) {
    unsigned char *zl = ziplistNew();
    for (const auto &v : listValues(kStrings10))
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(v.data()),
                         static_cast<unsigned int>(v.size()), ZIPLIST_TAIL);
    for (auto _ : state)
        benchmark::DoNotOptimize(ziplistValidateIntegrity(zl, ziplistBlobLen(zl)));
    zfree(zl);
}
BENCHMARK(BM_ZiplistValidate128Strings);

} // namespace

BENCHMARK_MAIN();
