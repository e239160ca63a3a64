/* dict.h -- chained hash tables with incremental rehashing.
 *
 * A dict has two tables. Outside rehashing every entry is in ht[0] and ht[1] is empty. To grow
 * or shrink, ht[1] is allocated and `rehashidx` walks ht[0] bucket by bucket: each insertion,
 * lookup, deletion and random draw first moves one non-empty bucket (unless a safe iterator is
 * live), new entries go to ht[1] only, and when ht[0] is empty ht[1] takes its place. So no
 * single call pays for a full rehash; dictRehashMilliseconds spends a bounded time on it.
 *
 * Per-use behaviour (hash, compare, copy and free of keys and values) comes from a dictType.
 * The dict owns its entries; it owns keys and values only through the type's destructors.
 * Tables grow at a load factor of 1, or only past 5 while dictDisableResize is in force (a
 * forked child shares pages with us: fewer writes, fewer copies).
 *
 * Iterators: a safe one blocks rehash steps for as long as it lives, so the caller may add,
 * find and delete entries while walking. With an unsafe one the caller only reads, except that
 * the entry just returned may be deleted; releasing an unsafe iterator whose dict was
 * restructured meanwhile (a rehash step, an expansion) is a fatal assertion, since such a walk
 * may have skipped or repeated entries. Memory comes from zmalloc. Main thread only. */
#ifndef KELVO_DICT_H
#define KELVO_DICT_H

#include <cstddef>
#include <cstdint>

constexpr int DICT_OK = 0;
constexpr int DICT_ERR = 1;
constexpr uint64_t DICT_HT_INITIAL_SIZE = 4;

struct dictEntry {
    void *key;
    union {
        void *val;
        uint64_t u64;
        int64_t s64;
    } v;
    dictEntry *next; /* next entry in the same bucket */
};

/* Callbacks; only hashFunction is required. privdata is the dict's opaque pointer. */
struct dictType {
    unsigned int (*hashFunction)(const void *key);
    void *(*keyDup)(void *privdata, const void *key); /* absent: the pointer is kept */
    void *(*valDup)(void *privdata, const void *obj); /* absent: the pointer is kept */
    int (*keyCompare)(void *privdata, const void *key1, const void *key2); /* absent: == */
    void (*keyDestructor)(void *privdata, void *key);
    void (*valDestructor)(void *privdata, void *obj);
};

/* One table: size is a power of two (or 0 with a null table), sizemask = size - 1. */
struct dictht {
    dictEntry **table;
    uint64_t size;
    uint64_t sizemask;
    uint64_t used;
};

struct dict {
    dictType *type;
    void *privdata;
    dictht ht[2];
    int64_t rehashidx; /* -1 when stable, else the next bucket of ht[0] to move */
    int iterators;     /* safe iterators currently walking */
};

struct dictIterator {
    dict *d;
    int table;
    int64_t index; /* bucket, -1 before the first call */
    int safe;
    dictEntry *entry;
    dictEntry *nextEntry;  /* saved so that the caller may delete entry */
    long long fingerprint; /* unsafe iterators: the dict's shape when the walk started */
};

/* Entry accessors. Setting a key or value goes through the type's dup callback when set. */
inline void dictSetKey(dict *d, dictEntry *e, void *key) {
    e->key = d->type->keyDup ? d->type->keyDup(d->privdata, key) : key;
}
inline void dictSetVal(dict *d, dictEntry *e, void *val) {
    e->v.val = d->type->valDup ? d->type->valDup(d->privdata, val) : val;
}
inline void dictFreeKey(dict *d, dictEntry *e) {
    if (d->type->keyDestructor) d->type->keyDestructor(d->privdata, e->key);
}
inline void dictFreeVal(dict *d, dictEntry *e) {
    if (d->type->valDestructor) d->type->valDestructor(d->privdata, e->v.val);
}
inline void dictSetSignedIntegerVal(dictEntry *e, int64_t v) {
    e->v.s64 = v;
}
inline void dictSetUnsignedIntegerVal(dictEntry *e, uint64_t v) {
    e->v.u64 = v;
}
inline void *dictGetKey(const dictEntry *e) {
    return e->key;
}
inline void *dictGetVal(const dictEntry *e) {
    return e->v.val;
}
inline int64_t dictGetSignedIntegerVal(const dictEntry *e) {
    return e->v.s64;
}
inline uint64_t dictGetUnsignedIntegerVal(const dictEntry *e) {
    return e->v.u64;
}
inline bool dictCompareKeys(const dict *d, const void *key1, const void *key2) {
    return d->type->keyCompare ? d->type->keyCompare(d->privdata, key1, key2) != 0 : key1 == key2;
}
inline unsigned int dictHashKey(const dict *d, const void *key) {
    return d->type->hashFunction(key);
}
inline uint64_t dictSlots(const dict *d) {
    return d->ht[0].size + d->ht[1].size;
}
inline uint64_t dictSize(const dict *d) {
    return d->ht[0].used + d->ht[1].used;
}
inline bool dictIsRehashing(const dict *d) {
    return d->rehashidx != -1;
}

/* An empty dict; no bucket array until the first insertion. */
dict *dictCreate(dictType *type, void *privdata);
/* A table of the smallest power of two >= size (at least 4): ht[0] when the dict has none,
 * else ht[1] with rehashing started. DICT_ERR while rehashing, when size < dictSize, or when
 * the table could not be addressed. */
int dictExpand(dict *d, uint64_t size);
/* Shrinks to fit (at least 4 slots). DICT_ERR while resizing is disabled or rehashing. */
int dictResize(dict *d);
int dictAdd(dict *d, void *key, void *val); /* DICT_ERR, nothing changed, if key exists */
/* The new entry with its key set and its value unset; null if the key exists. */
dictEntry *dictAddRaw(dict *d, void *key);
/* As dictAddRaw, with one search for both outcomes: when the key exists, null, and its entry
 * in *existing (when existing is not null). */
dictEntry *dictAddOrFind(dict *d, void *key, dictEntry **existing);
/* 1 when added; 0 when an existing value was replaced (the new one is stored before the old
 * one is destroyed, so replacing a value with itself is safe with reference counting). */
int dictReplace(dict *d, void *key, void *val);
/* Stores val in entry e, then releases the value it held through the type's destructor: in
 * that order, replacing a value with itself is safe with reference counting. */
void dictReplaceEntryVal(dict *d, dictEntry *e, void *val);
dictEntry *dictReplaceRaw(dict *d, void *key); /* the existing entry, or a new one */
/* DICT_ERR when absent. dictDelete runs both destructors, dictDeleteNoFree neither. */
int dictDelete(dict *d, const void *key);
int dictDeleteNoFree(dict *d, const void *key);
void dictEmpty(dict *d);   /* every entry through the destructors; both tables freed */
void dictRelease(dict *d); /* dictEmpty, then the dict itself */
dictEntry *dictFind(dict *d, const void *key);
/* Cache hint for a batch of coming lookups: key i is looked up in ds[i] (null: skipped) by
 * its hash; at most DICT_PREFETCH_MAX are used. The hooks, when given, are called with the key
 * and the value of each bucket's first entries, to prefetch what they point to. vals, when
 * given, receives the value of the entry whose key hooks->matches says is probes[i] (null when
 * none of the first entries is), for a second round of hints. */
constexpr size_t DICT_PREFETCH_MAX = 16;
struct dictPrefetchHooks {
    void (*key)(const void *key);
    void (*val)(const void *val);
    bool (*matches)(const void *key, const void *probe);
};
void dictPrefetch(dict *const *ds, const unsigned int *hashes, size_t n,
                  const dictPrefetchHooks *hooks, const void *const *probes, void **vals);
void *dictFetchValue(dict *d, const void *key); /* the value pointer, or null */

dictIterator *dictGetIterator(dict *d);
dictIterator *dictGetSafeIterator(dict *d);
dictEntry *dictNext(dictIterator *iter); /* null at the end */
void dictReleaseIterator(dictIterator *iter);
dictEntry *dictGetRandomKey(dict *d); /* null when empty */

/* Moves up to n non-empty buckets; 1 if buckets remain, 0 when done or not rehashing. */
int dictRehash(dict *d, int n);
/* Rehashes in batches of 100 buckets until done or ms milliseconds have passed; returns the
 * number of steps (a multiple of 100). */
int dictRehashMilliseconds(dict *d, int ms);
void dictEnableResize();
void dictDisableResize();

/* Hash functions: 32-bit results. The two string hashes use the process seed. */
void dictSetHashFunctionSeed(uint32_t seed);
uint32_t dictGetHashFunctionSeed();
unsigned int dictGenHashFunction(const void *key, size_t len);              /* MurmurHash2 */
unsigned int dictGenCaseHashFunction(const unsigned char *buf, size_t len); /* h * 33 + tolower */
unsigned int dictIntHashFunction(unsigned int key);
unsigned int dictIdentityHashFunction(unsigned int key);

#endif
