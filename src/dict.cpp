/* dict.cpp -- hash tables with incremental rehashing. */
#include "dict.h"

#include "fatal.h"
#include "zmalloc.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

/* Diagnostics name this file as the rest of the system expects. */
static constexpr const char *DICT_FILE = "dict.c";

#define dictAssert(e) kelvoAssertIn(DICT_FILE, e)

/* Growth at the normal load factor is suspended while a child shares our pages; past this
 * many entries per bucket the table grows anyway. */
static bool dict_can_resize = true;
static constexpr uint64_t dict_force_resize_ratio = 5;
static uint32_t dict_hash_function_seed = 5381;

/* ---------------------------------------------------------------- hash functions */

void dictSetHashFunctionSeed(uint32_t seed) {
    dict_hash_function_seed = seed;
}

uint32_t dictGetHashFunctionSeed() {
    return dict_hash_function_seed;
}

unsigned int dictIntHashFunction(unsigned int key) {
    key += ~(key << 15);
    key ^= (key >> 10);
    key += (key << 3);
    key ^= (key >> 6);
    key += ~(key << 11);
    key ^= (key >> 16);
    return key;
}

unsigned int dictIdentityHashFunction(unsigned int key) {
    return key;
}

unsigned int dictGenHashFunction(const void *key, size_t len) {
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    uint32_t h = dict_hash_function_seed ^ static_cast<uint32_t>(len);
    const auto *data = static_cast<const unsigned char *>(key);
    while (len >= 4) {
        /* Assembled byte by byte: little-endian on every host, no alignment assumed. */
        uint32_t k = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                     uint32_t{data[3]} << 24;
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    switch (len) {
    case 3:
        h ^= uint32_t{data[2]} << 16;
        [[fallthrough]];
    case 2:
        h ^= uint32_t{data[1]} << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

unsigned int dictGenCaseHashFunction(const unsigned char *buf, size_t len) {
    uint32_t hash = dict_hash_function_seed;
    /* ASCII folding, as tolower() does in the C locale the server runs in, without a call
     * per byte: command names are hashed with this on every request. */
    while (len--) {
        unsigned char ch = *buf++;
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch + ('a' - 'A'));
        hash = (hash << 5) + hash + ch;
    }
    return hash;
}

/* ---------------------------------------------------------------- tables */

static void dictResetTable(dictht *ht) {
    ht->table = nullptr;
    ht->size = 0;
    ht->sizemask = 0;
    ht->used = 0;
}

dict *dictCreate(dictType *type, void *privdata) {
    auto *d = static_cast<dict *>(zmalloc(sizeof(dict)));
    dictResetTable(&d->ht[0]);
    dictResetTable(&d->ht[1]);
    d->type = type;
    d->privdata = privdata;
    d->rehashidx = -1;
    d->iterators = 0;
    return d;
}

/* The smallest power of two >= size, starting at the initial size. */
static uint64_t dictNextPower(uint64_t size) {
    constexpr uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    if (size >= limit) return limit;
    uint64_t i = DICT_HT_INITIAL_SIZE;
    while (i < size)
        i *= 2;
    return i;
}

int dictExpand(dict *d, uint64_t size) {
    if (dictIsRehashing(d) || d->ht[0].used > size) return DICT_ERR;
    uint64_t realsize = dictNextPower(size);
    /* A bucket array whose byte size does not fit a size_t cannot exist; asking the allocator
     * for the wrapped figure would hand back a block far smaller than the table. */
    if (realsize > SIZE_MAX / sizeof(dictEntry *)) return DICT_ERR;
    dictht n;
    n.size = realsize;
    n.sizemask = realsize - 1;
    n.table = static_cast<dictEntry **>(zcalloc(realsize * sizeof(dictEntry *)));
    n.used = 0;
    if (d->ht[0].table == nullptr) {
        d->ht[0] = n;
        return DICT_OK;
    }
    d->ht[1] = n;
    d->rehashidx = 0;
    return DICT_OK;
}

int dictResize(dict *d) {
    if (!dict_can_resize || dictIsRehashing(d)) return DICT_ERR;
    uint64_t minimal = d->ht[0].used;
    if (minimal < DICT_HT_INITIAL_SIZE) minimal = DICT_HT_INITIAL_SIZE;
    return dictExpand(d, minimal);
}

int dictRehash(dict *d, int n) {
    if (!dictIsRehashing(d)) return 0;
    while (n--) {
        if (d->ht[0].used == 0) {
            zfree(d->ht[0].table);
            d->ht[0] = d->ht[1];
            dictResetTable(&d->ht[1]);
            d->rehashidx = -1;
            return 0;
        }
        /* used > 0 guarantees a non-empty bucket at or past rehashidx. */
        dictAssert(d->ht[0].size > static_cast<uint64_t>(d->rehashidx));
        while (d->ht[0].table[d->rehashidx] == nullptr)
            d->rehashidx++;
        dictEntry *de = d->ht[0].table[d->rehashidx];
        while (de) {
            dictEntry *nextde = de->next;
            uint64_t h = dictHashKey(d, de->key) & d->ht[1].sizemask;
            de->next = d->ht[1].table[h];
            d->ht[1].table[h] = de;
            d->ht[0].used--;
            d->ht[1].used++;
            de = nextde;
        }
        d->ht[0].table[d->rehashidx] = nullptr;
        d->rehashidx++;
    }
    return 1;
}

static long long dictTimeInMilliseconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int dictRehashMilliseconds(dict *d, int ms) {
    long long start = dictTimeInMilliseconds();
    int rehashes = 0;
    while (dictRehash(d, 100)) {
        rehashes += 100;
        if (dictTimeInMilliseconds() - start > ms) break;
    }
    return rehashes;
}

/* One bucket moved on behalf of an ordinary operation; a live safe iterator forbids it,
 * since moving entries under it could make it skip or repeat some. */
static void dictRehashStep(dict *d) {
    if (d->iterators == 0) dictRehash(d, 1);
}

static int dictExpandIfNeeded(dict *d) {
    if (dictIsRehashing(d)) return DICT_OK;
    if (d->ht[0].size == 0) return dictExpand(d, DICT_HT_INITIAL_SIZE);
    if (d->ht[0].used >= d->ht[0].size &&
        (dict_can_resize || d->ht[0].used / d->ht[0].size > dict_force_resize_ratio))
        return dictExpand(d, d->ht[0].used * 2);
    return DICT_OK;
}

/* The bucket in which key may be added, or -1 when it is present (its entry is then stored
 * in *existing when asked for) or the table could not grow. While rehashing the bucket is
 * one of ht[1]. */
static int64_t dictKeyIndex(dict *d, const void *key, dictEntry **existing) {
    if (existing) *existing = nullptr;
    if (dictExpandIfNeeded(d) == DICT_ERR) return -1;
    unsigned int h = dictHashKey(d, key);
    uint64_t idx = 0;
    for (int table = 0; table <= 1; table++) {
        idx = h & d->ht[table].sizemask;
        for (dictEntry *he = d->ht[table].table[idx]; he; he = he->next) {
            if (dictCompareKeys(d, key, he->key)) {
                if (existing) *existing = he;
                return -1;
            }
        }
        if (!dictIsRehashing(d)) break;
    }
    return static_cast<int64_t>(idx);
}

dictEntry *dictAddOrFind(dict *d, void *key, dictEntry **existing) {
    if (dictIsRehashing(d)) dictRehashStep(d);
    int64_t index = dictKeyIndex(d, key, existing);
    if (index == -1) return nullptr;
    dictht *ht = dictIsRehashing(d) ? &d->ht[1] : &d->ht[0];
    auto *entry = static_cast<dictEntry *>(zmalloc(sizeof(dictEntry)));
    entry->next = ht->table[index];
    entry->v.val = nullptr;
    ht->table[index] = entry;
    ht->used++;
    dictSetKey(d, entry, key);
    return entry;
}

dictEntry *dictAddRaw(dict *d, void *key) {
    return dictAddOrFind(d, key, nullptr);
}

int dictAdd(dict *d, void *key, void *val) {
    dictEntry *entry = dictAddRaw(d, key);
    if (entry == nullptr) return DICT_ERR;
    dictSetVal(d, entry, val);
    return DICT_OK;
}

int dictReplace(dict *d, void *key, void *val) {
    dictEntry *existing;
    dictEntry *entry = dictAddOrFind(d, key, &existing);
    if (entry) {
        dictSetVal(d, entry, val);
        return 1;
    }
    dictAssert(existing != nullptr);
    dictReplaceEntryVal(d, existing, val);
    return 0;
}

void dictReplaceEntryVal(dict *d, dictEntry *e, void *val) {
    dictEntry old = *e;
    dictSetVal(d, e, val);
    dictFreeVal(d, &old);
}

dictEntry *dictReplaceRaw(dict *d, void *key) {
    dictEntry *existing;
    dictEntry *entry = dictAddOrFind(d, key, &existing);
    return entry ? entry : existing;
}

static int dictGenericDelete(dict *d, const void *key, bool nofree) {
    if (d->ht[0].size == 0) return DICT_ERR;
    if (dictIsRehashing(d)) dictRehashStep(d);
    unsigned int h = dictHashKey(d, key);
    for (int table = 0; table <= 1; table++) {
        uint64_t idx = h & d->ht[table].sizemask;
        dictEntry *prev = nullptr;
        for (dictEntry *he = d->ht[table].table[idx]; he; prev = he, he = he->next) {
            if (!dictCompareKeys(d, key, he->key)) continue;
            if (prev)
                prev->next = he->next;
            else
                d->ht[table].table[idx] = he->next;
            if (!nofree) {
                dictFreeKey(d, he);
                dictFreeVal(d, he);
            }
            zfree(he);
            d->ht[table].used--;
            return DICT_OK;
        }
        if (!dictIsRehashing(d)) break;
    }
    return DICT_ERR;
}

int dictDelete(dict *d, const void *key) {
    return dictGenericDelete(d, key, false);
}

int dictDeleteNoFree(dict *d, const void *key) {
    return dictGenericDelete(d, key, true);
}

static void dictClearTable(dict *d, dictht *ht) {
    for (uint64_t i = 0; i < ht->size && ht->used > 0; i++) {
        dictEntry *he = ht->table[i];
        while (he) {
            dictEntry *next = he->next;
            dictFreeKey(d, he);
            dictFreeVal(d, he);
            zfree(he);
            ht->used--;
            he = next;
        }
    }
    zfree(ht->table);
    dictResetTable(ht);
}

void dictEmpty(dict *d) {
    dictClearTable(d, &d->ht[0]);
    dictClearTable(d, &d->ht[1]);
    d->rehashidx = -1;
    d->iterators = 0;
}

void dictRelease(dict *d) {
    dictEmpty(d);
    zfree(d);
}

dictEntry *dictFind(dict *d, const void *key) {
    if (d->ht[0].size == 0) return nullptr;
    if (dictIsRehashing(d)) dictRehashStep(d);
    unsigned int h = dictHashKey(d, key);
    for (int table = 0; table <= 1; table++) {
        uint64_t idx = h & d->ht[table].sizemask;
        for (dictEntry *he = d->ht[table].table[idx]; he; he = he->next) {
            if (dictCompareKeys(d, key, he->key)) return he;
        }
        if (!dictIsRehashing(d)) return nullptr;
    }
    return nullptr;
}

/* Looking keys up one after another pays each cache miss of a chain (bucket, entry, key,
 * value) in turn. Walking the chains of a batch of lookups stage by stage, issuing every load
 * of one stage before reading what the previous stage fetched, lets the misses of independent
 * lookups overlap; the lookups that follow then find their lines in the cache. The first two
 * entries of each bucket are followed: with at most one entry per bucket on average, the key
 * looked up is nearly always one of them. Reads only; no rehash step, nothing changes. */
void dictPrefetch(dict *const *ds, const unsigned int *hashes, size_t n,
                  const dictPrefetchHooks *hooks, const void *const *probes, void **vals) {
    constexpr size_t depth = 2; /* entries followed per bucket */
    dictEntry **slots[DICT_PREFETCH_MAX * 2];
    dictEntry *entries[depth][DICT_PREFETCH_MAX * 2];
    size_t owner[DICT_PREFETCH_MAX * 2]; /* the item each slot belongs to */
    size_t m = 0;
    if (n > DICT_PREFETCH_MAX) n = DICT_PREFETCH_MAX;
    for (size_t i = 0; i < n; i++) {
        if (vals) vals[i] = nullptr;
        dict *d = ds[i];
        if (d == nullptr) continue;
        int tables = dictIsRehashing(d) ? 2 : 1;
        for (int t = 0; t < tables; t++) {
            if (d->ht[t].size == 0) continue;
            slots[m] = &d->ht[t].table[hashes[i] & d->ht[t].sizemask];
            owner[m] = i;
            __builtin_prefetch(slots[m]);
            m++;
        }
    }
    for (size_t k = 0; k < m; k++) {
        entries[0][k] = *slots[k];
        if (entries[0][k]) __builtin_prefetch(entries[0][k]);
    }
    for (size_t level = 0; level < depth; level++) {
        for (size_t k = 0; k < m; k++) {
            dictEntry *he = entries[level][k];
            if (!he) continue;
            __builtin_prefetch(he->key);
            __builtin_prefetch(he->v.val, 1);
            if (level + 1 < depth && he->next) __builtin_prefetch(he->next);
        }
        for (size_t k = 0; k < m; k++) {
            dictEntry *he = entries[level][k];
            if (level + 1 < depth) entries[level + 1][k] = he ? he->next : nullptr;
            if (!he || !hooks) continue;
            if (hooks->key) hooks->key(he->key);
            if (hooks->val) hooks->val(he->v.val);
            if (vals && probes && hooks->matches && vals[owner[k]] == nullptr &&
                hooks->matches(he->key, probes[owner[k]]))
                vals[owner[k]] = he->v.val;
        }
    }
}

void *dictFetchValue(dict *d, const void *key) {
    dictEntry *he = dictFind(d, key);
    return he ? dictGetVal(he) : nullptr;
}

/* ---------------------------------------------------------------- iterators */

/* A digest of what a rehash step or an expansion changes: the table arrays, their sizes and
 * the rehash position. Deleting the entry an unsafe iterator just returned leaves it alone. */
static long long dictFingerprint(const dict *d) {
    const uint64_t integers[5] = {
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d->ht[0].table)), d->ht[0].size,
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d->ht[1].table)), d->ht[1].size,
        static_cast<uint64_t>(d->rehashidx)};
    /* hash = mix(mix(mix(i0) + i1) + i2) ...: the order of the fields matters. */
    uint64_t hash = 0;
    for (uint64_t v : integers) {
        hash += v;
        hash = (~hash) + (hash << 21);
        hash = hash ^ (hash >> 24);
        hash = (hash + (hash << 3)) + (hash << 8);
        hash = hash ^ (hash >> 14);
        hash = (hash + (hash << 2)) + (hash << 4);
        hash = hash ^ (hash >> 28);
        hash = hash + (hash << 31);
    }
    return static_cast<long long>(hash);
}

dictIterator *dictGetIterator(dict *d) {
    auto *iter = static_cast<dictIterator *>(zmalloc(sizeof(dictIterator)));
    iter->d = d;
    iter->table = 0;
    iter->index = -1;
    iter->safe = 0;
    iter->entry = nullptr;
    iter->nextEntry = nullptr;
    iter->fingerprint = 0;
    return iter;
}

dictIterator *dictGetSafeIterator(dict *d) {
    dictIterator *i = dictGetIterator(d);
    i->safe = 1;
    return i;
}

dictEntry *dictNext(dictIterator *iter) {
    for (;;) {
        if (iter->entry == nullptr) {
            dictht *ht = &iter->d->ht[iter->table];
            if (iter->index == -1 && iter->table == 0) {
                if (iter->safe)
                    iter->d->iterators++;
                else
                    iter->fingerprint = dictFingerprint(iter->d);
            }
            iter->index++;
            if (iter->index >= static_cast<int64_t>(ht->size)) {
                if (dictIsRehashing(iter->d) && iter->table == 0) {
                    iter->table++;
                    iter->index = 0;
                    ht = &iter->d->ht[1];
                } else {
                    break;
                }
            }
            iter->entry = ht->table[iter->index];
        } else {
            iter->entry = iter->nextEntry;
        }
        if (iter->entry) {
            iter->nextEntry = iter->entry->next;
            return iter->entry;
        }
    }
    return nullptr;
}

void dictReleaseIterator(dictIterator *iter) {
    bool started = !(iter->index == -1 && iter->table == 0);
    if (started) {
        if (iter->safe)
            iter->d->iterators--;
        else
            dictAssert(iter->fingerprint == dictFingerprint(iter->d));
    }
    zfree(iter);
}

dictEntry *dictGetRandomKey(dict *d) {
    if (dictSize(d) == 0) return nullptr;
    if (dictIsRehashing(d)) dictRehashStep(d);
    dictEntry *he;
    if (dictIsRehashing(d)) {
        do {
            uint64_t h = static_cast<uint64_t>(random()) % (d->ht[0].size + d->ht[1].size);
            he = h >= d->ht[0].size ? d->ht[1].table[h - d->ht[0].size] : d->ht[0].table[h];
        } while (he == nullptr);
    } else {
        do {
            uint64_t h = static_cast<uint64_t>(random()) & d->ht[0].sizemask;
            he = d->ht[0].table[h];
        } while (he == nullptr);
    }
    /* A random element of the chain. */
    uint64_t listlen = 0;
    for (dictEntry *e = he; e; e = e->next)
        listlen++;
    uint64_t listele = static_cast<uint64_t>(random()) % listlen;
    while (listele--)
        he = he->next;
    return he;
}

void dictEnableResize() {
    dict_can_resize = true;
}

void dictDisableResize() {
    dict_can_resize = false;
}
