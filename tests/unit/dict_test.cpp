/*
 * Drives the dict hash table through its calls and its raw fields: hash functions, growth and
 * incremental rehashing, entry ownership, prefetch, random draws and iterators, ending with a long
 * random run checked against std::unordered_map. The callbacks at the top form several dictTypes
 * that differ in who owns keys and values, and each test picks the one whose ownership it needs.
 * Lookups and insertions can themselves advance a rehash, so tests call finishRehash when they
 * need one settled table and dictExpand when they need two. The hash seed and the resize switch
 * are process-wide, so the DictTest fixture restores them after each test. It also compares
 * allocated bytes, so a test has to release its dicts, probe keys and iterators.
 */
#include "dict.h"
#include "sds.h"
#include "zmalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

/* ---- a realistic type: sds keys owned by the dict, values as plain integers */

unsigned int sdsHash(const void *key) {
    // Hashes by the stored sds length, so zero bytes inside a key count. The result also depends
    // on the process-wide seed: changing the seed while a dict holds entries would make them
    // unfindable.
    return dictGenHashFunction(key, sdslen(static_cast<const char *>(key)));
}
// Returns nonzero for equal keys, the opposite of memcmp. Lengths are compared first, so memcmp
// never reads past the shorter key.
int sdsKeyCompare(void *, const void *a, const void *b) {
    const auto *x = static_cast<const char *>(a), *y = static_cast<const char *>(b);
    return sdslen(x) == sdslen(y) && memcmp(x, y, sdslen(x)) == 0;
}
// Runs when the dict drops an entry, so a key accepted by dictAdd must not be freed by the caller
// as well.
void sdsKeyFree(void *, void *key) {
    sdsfree(static_cast<sds>(key));
}

// Both duplication slots are null, so the dict keeps the very pointers it is given. The null value
// destructor is what allows an integer to sit in the value field without being freed as a pointer.
dictType kSdsIntType = {sdsHash, nullptr, nullptr, sdsKeyCompare, sdsKeyFree, nullptr};

/* ---- reference-counted values, to watch the order of stores and destructors */

struct Obj {
    // Number of holders; the object is freed when objDecr takes this to zero.
    int refcount;
    int value;
};
// Counts objects actually freed, not references dropped. It is shared between tests, so a test
// that reads it sets it to zero first.
int g_objFrees = 0;
// Null is accepted because an entry made by dictAddRaw can be deleted before its value is filled
// in. The first argument is unused, which lets tests drop their own reference with
// objDecr(nullptr, o).
void objDecr(void *, void *p) {
    auto *o = static_cast<Obj *>(p);
    if (o == nullptr) return;
    if (--o->refcount == 0) {
        g_objFrees++;
        zfree(o);
    }
}
// The creator holds the single starting reference. The memory comes from zmalloc, so an object
// that is never released shows up in the fixture's byte check.
Obj *objNew(int v) {
    auto *o = static_cast<Obj *>(zmalloc(sizeof(Obj)));
    o->refcount = 1;
    o->value = v;
    return o;
}

// With no value duplication, storing a value hands the caller's reference to the dict, and objDecr
// later gives up that same reference.
dictType kSdsObjType = {sdsHash, nullptr, nullptr, sdsKeyCompare, sdsKeyFree, objDecr};

/* The dict takes its own reference to every value it stores. */
void *objIncr(void *, const void *p) {
    // The duplication callback receives a const pointer, but sharing means changing the count,
    // hence the cast. The same object is returned, not a copy.
    auto *o = static_cast<Obj *>(const_cast<void *>(p));
    o->refcount++;
    return o;
}
// Unlike kSdsObjType, storing adds a reference, so the caller still has to drop its own.
dictType kSdsObjRefType = {sdsHash, nullptr, objIncr, sdsKeyCompare, sdsKeyFree, objDecr};

/* ---- pointer-identity type with an integer hash, for structural tests */

unsigned int intptrHash(const void *key) {
    return dictIntHashFunction(static_cast<unsigned int>(reinterpret_cast<uintptr_t>(key)));
}
// With no compare function keys match by pointer value, and with no destructors nothing is ever
// freed through them.
dictType kPtrType = {intptrHash, nullptr, nullptr, nullptr, nullptr, nullptr};
// Makes a fake pointer out of a number. It must never be dereferenced, so it is only fit for
// kPtrType.
void *ptrKey(uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

/* Every test must give back every byte it took, and leaves the process settings as found.
 * GoogleTest keeps its trace stack for the life of the thread, so it is grown first. */
class DictTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            SCOPED_TRACE("warm-up");
            SCOPED_TRACE("warm-up");
        }
        seed_ = dictGetHashFunctionSeed();
        // Read last, so that whatever the warm-up left allocated belongs to the baseline.
        start_ = zmalloc_used_memory();
    }
    // Runs even when an ASSERT has ended the test early. In that case the dict was probably not
    // released, so a byte mismatch reported here can be a mere consequence of the first failure.
    void TearDown() override {
        dictEnableResize();
        dictSetHashFunctionSeed(seed_);
        EXPECT_EQ(zmalloc_used_memory(), start_);
    }
    size_t start_ = 0;
    uint32_t seed_ = 0;
};

// Returns a new string, for example "key:7", which the caller must either free or hand over to a
// dict.
sds key(uint64_t i) {
    return sdscatprintf(sdsempty(), "key:%llu", static_cast<unsigned long long>(i));
}

uint64_t keyNumber(const void *k) { /* inverse of key() */
    // Skips the four characters "key:", so "key:42" gives 42.
    return strtoull(static_cast<const char *>(k) + 4, nullptr, 10);
}

/* Looks up a key without keeping it (the dict frees its own copies). */
dictEntry *findKey(dict *d, uint64_t i) {
    // The probe can be freed before returning because the entry refers to the dict's own key. The
    // lookup may move a bucket if a rehash is under way.
    sds k = key(i);
    dictEntry *e = dictFind(d, k);
    sdsfree(k);
    return e;
}

/* Walks both tables and checks every structural invariant. */
void checkInvariants(const dict *d) {
    // Reads the tables directly instead of using dictFind, so it can run between rehash steps
    // without causing one.
    for (int t = 0; t <= 1; t++) {
        const dictht &ht = d->ht[t];
        if (ht.size == 0) {
            EXPECT_EQ(ht.table, nullptr);
            EXPECT_EQ(ht.used, 0u);
            continue;
        }
        // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 12 & 11 is 8.
        EXPECT_EQ(ht.size & (ht.size - 1), 0u) << "size must be a power of two";
        EXPECT_EQ(ht.sizemask, ht.size - 1);
        uint64_t count = 0;
        for (uint64_t b = 0; b < ht.size; b++) {
            // Buckets below rehashidx have already been emptied into the second table: with
            // rehashidx 3, buckets 0 to 2 must be null. The dictIsRehashing test comes before the
            // cast, so rehashidx serves as an index only while a rehash runs.
            if (t == 0 && dictIsRehashing(d) && b < static_cast<uint64_t>(d->rehashidx)) {
                EXPECT_EQ(ht.table[b], nullptr) << "moved bucket " << b << " not empty";
            }
            for (dictEntry *e = ht.table[b]; e; e = e->next) {
                // Recomputes the bucket with this table's own mask. A hash of 13 belongs in bucket
                // 5 of 8 slots but in bucket 13 of 16, so an entry moved without being placed
                // again is caught here.
                EXPECT_EQ(dictHashKey(d, e->key) & ht.sizemask, b);
                count++;
            }
        }
        // The used counter is kept apart from the chains, so only a recount shows that the two
        // have drifted.
        EXPECT_EQ(count, ht.used);
    }
    // Between rehashes all entries live in the first table and the second must be fully reset.
    if (!dictIsRehashing(d)) {
        EXPECT_EQ(d->ht[1].table, nullptr);
        EXPECT_EQ(d->ht[1].size, 0u);
    }
}

// dictRehash returns nonzero while buckets remain to be moved and 0 once done or when idle, so
// this may be called at any time. Tests need it before dictExpand, which refuses to start while a
// rehash is running.
void finishRehash(dict *d) {
    while (dictRehash(d, 1)) {
    }
}

/* ---------------------------------------------------------------- hash functions */

TEST_F(DictTest, MurmurHash2MatchesThePublishedVerificationValue) {
    /* Keys {}, {0}, {0,1} ... of 0..255 bytes, each hashed with seed 256 - length; the 256
     * little-endian results hashed again with seed 0 give the algorithm's check value. */
    unsigned char keybuf[256];
    unsigned char hashes[4 * 256];
    for (int i = 0; i < 256; i++) {
        // Byte i is written before hashing, but the length i leaves it out; it first counts in the
        // next pass.
        keybuf[i] = static_cast<unsigned char>(i);
        dictSetHashFunctionSeed(static_cast<uint32_t>(256 - i));
        uint32_t h = dictGenHashFunction(keybuf, static_cast<size_t>(i));
        // Shifting out one byte at a time fixes the order on any host: 0x11223344 is stored as 44
        // 33 22 11.
        for (int b = 0; b < 4; b++)
            hashes[i * 4 + b] = static_cast<unsigned char>(h >> (8 * b));
    }
    dictSetHashFunctionSeed(0);
    EXPECT_EQ(dictGenHashFunction(hashes, sizeof(hashes)), 0x27864C1Eu);

    struct Case {
        std::string text;
        uint32_t seed5381, seed0;
    };
    // MurmurHash2 consumes four bytes at a time and then a tail, so lengths 0 to 4 cover every
    // tail size and one whole block. The last text has a zero byte and a byte above 127; its
    // explicit length of 8 keeps it from being cut at the zero.
    const Case cases[] = {
        {"", 0x0342ce6c, 0x0},
        {"a", 0x43505283, 0x92685f5e},
        {"ab", 0xb0d6881b, 0x1aa14063},
        {"abc", 0xb3377ff6, 0x13577c9b},
        {"abcd", 0xc1e5ff86, 0x26873021},
        {std::string("foo\0bar\xff", 8), 0x4cac8eb8, 0x509370e7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        dictSetHashFunctionSeed(5381);
        EXPECT_EQ(dictGenHashFunction(c.text.data(), c.text.size()), c.seed5381);
        dictSetHashFunctionSeed(0);
        EXPECT_EQ(dictGenHashFunction(c.text.data(), c.text.size()), c.seed0);
    }
}

TEST_F(DictTest, CaseHashIgnoresCaseAndFollowsTheSeed) {
    dictSetHashFunctionSeed(5381);
    EXPECT_EQ(dictGetHashFunctionSeed(), 5381u);
    const auto *upper = reinterpret_cast<const unsigned char *>("ABC");
    const auto *lower = reinterpret_cast<const unsigned char *>("abc");
    EXPECT_EQ(dictGenCaseHashFunction(upper, 3), 0x0b885c8bu); /* ((5381*33+97)*33+98)*33+99 */
    EXPECT_EQ(dictGenCaseHashFunction(lower, 3), 0x0b885c8bu);
    // With no bytes to mix in, the seed comes back unchanged.
    EXPECT_EQ(dictGenCaseHashFunction(lower, 0), 5381u);
    dictSetHashFunctionSeed(12345);
    EXPECT_EQ(dictGenCaseHashFunction(upper, 3), dictGenCaseHashFunction(lower, 3));
    EXPECT_NE(dictGenCaseHashFunction(upper, 3), 0x0b885c8bu);
    EXPECT_NE(dictGenHashFunction("abc", 3), 0xb3377ff6u); /* the seed reaches MurmurHash2 */
}

TEST_F(DictTest, IntegerHashesAreTheWangMixAndIdentity) {
    struct Case {
        unsigned int key, hash;
    };
    // No seed is set in this test, so these constants also require that the mix does not depend on
    // it.
    const Case cases[] = {
        {0, 0x4636b9c9}, {1, 0x62baf5a0}, {42, 0xd4798d01}, {0xffffffff, 0xdc8b039a}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(dictIntHashFunction(c.key), c.hash);
        EXPECT_EQ(dictIdentityHashFunction(c.key), c.key);
    }
}

/* ---------------------------------------------------------------- growth and rehashing */

TEST_F(DictTest, GrowsAtLoadFactorOneAndRehashesIncrementally) {
    dict *d = dictCreate(&kPtrType, nullptr);
    EXPECT_EQ(d->ht[0].table, nullptr); /* nothing allocated before the first insertion */
    EXPECT_EQ(dictSlots(d), 0u);
    EXPECT_EQ(dictAdd(d, ptrKey(1), nullptr), DICT_OK);
    EXPECT_EQ(d->ht[0].size, 4u);
    for (uintptr_t i = 2; i <= 4; i++)
        ASSERT_EQ(dictAdd(d, ptrKey(i), nullptr), DICT_OK);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(dictAdd(d, ptrKey(5), nullptr), DICT_OK); /* used 4 >= size 4 */
    EXPECT_TRUE(dictIsRehashing(d));
    // The new table is sized for twice the entries in use: 2 * 4 gives 8.
    EXPECT_EQ(d->ht[1].size, 8u);
    // Slots are summed over both tables while rehashing: 4 + 8.
    EXPECT_EQ(dictSlots(d), 12u);
    EXPECT_EQ(dictSize(d), 5u);
    EXPECT_GE(d->ht[1].used, 1u); /* new entries go to the new table only */
    checkInvariants(d);
    // The old table has only four buckets, so ten passes are ample. The limit makes a lookup that
    // fails to advance the rehash show up as a failure below instead of an endless loop.
    for (int i = 0; i < 10 && dictIsRehashing(d); i++) {
        dictFind(d, ptrKey(1)); /* each lookup moves one bucket */
        checkInvariants(d);
    }
    EXPECT_FALSE(dictIsRehashing(d));
    // Once the last bucket has moved, the larger table takes the place of the first one.
    EXPECT_EQ(d->ht[0].size, 8u);
    EXPECT_EQ(d->ht[0].used, 5u);
    checkInvariants(d);
    for (uintptr_t i = 1; i <= 5; i++)
        EXPECT_NE(dictFind(d, ptrKey(i)), nullptr);
    dictRelease(d);
}

TEST_F(DictTest, DisabledResizeGrowsOnlyPastFiveEntriesPerBucket) {
    // Disabling is not an absolute ban: growth is put off until the chains get long. The fixture
    // switches resizing back on afterwards.
    dictDisableResize();
    dict *d = dictCreate(&kPtrType, nullptr);
    for (uintptr_t i = 1; i <= 24; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(dictAdd(d, ptrKey(i), nullptr), DICT_OK);
        ASSERT_FALSE(dictIsRehashing(d)); /* the 21st .. 24th see used / size == 5 */
        ASSERT_EQ(d->ht[0].size, 4u);
    }
    EXPECT_EQ(dictAdd(d, ptrKey(25), nullptr), DICT_OK); /* 24 / 4 = 6 > 5 */
    EXPECT_TRUE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[1].size, 64u); /* next power of two >= 48 */
    // Two reasons to refuse hold at once here: resizing is disabled and a rehash is already
    // running.
    EXPECT_EQ(dictResize(d), DICT_ERR);
    // The switch stops new resizes only; a rehash already begun can still be carried to its end.
    finishRehash(d);
    checkInvariants(d);
    EXPECT_EQ(dictSize(d), 25u);
    dictRelease(d);
}

TEST_F(DictTest, ResizeShrinksToFitUnlessDisabled) {
    dict *d = dictCreate(&kPtrType, nullptr);
    ASSERT_EQ(dictExpand(d, 1000), DICT_OK);
    EXPECT_EQ(d->ht[0].size, 1024u);
    EXPECT_FALSE(dictIsRehashing(d)); /* first table: no rehash needed */
    for (uintptr_t i = 1; i <= 10; i++)
        ASSERT_EQ(dictAdd(d, ptrKey(i), nullptr), DICT_OK);
    dictDisableResize();
    EXPECT_EQ(dictResize(d), DICT_ERR);
    EXPECT_EQ(d->ht[0].size, 1024u);
    dictEnableResize();
    EXPECT_EQ(dictResize(d), DICT_OK);
    // Shrinking aims at the number of entries, 10, rounded up to a power of two. The 1024-slot
    // table stays as the first table until its entries have moved.
    EXPECT_EQ(d->ht[1].size, 16u);
    EXPECT_EQ(dictResize(d), DICT_ERR); /* already rehashing */
    EXPECT_EQ(dictExpand(d, 4096), DICT_ERR);
    /* Ten entries: the first batch of 100 finishes the job, and a finishing batch is not
     * counted. */
    EXPECT_EQ(dictRehashMilliseconds(d, 1000000), 0);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[0].size, 16u);
    checkInvariants(d);
    EXPECT_EQ(dictExpand(d, 9), DICT_ERR); /* fewer slots than entries */
    EXPECT_EQ(dictSize(d), 10u);
    dictRelease(d);

    dict *e = dictCreate(&kPtrType, nullptr);
    EXPECT_EQ(dictResize(e), DICT_OK); /* empty: the 4-slot minimum */
    EXPECT_EQ(e->ht[0].size, 4u);
    dictRelease(e);
}

TEST_F(DictTest, ExpandRefusesTablesThatCannotBeAddressed) {
    dict *d = dictCreate(&kPtrType, nullptr);
    // Rounding UINT64_MAX up would need 2^64, which does not fit in 64 bits. 2^62 is already a
    // power of two, but times an 8-byte bucket pointer it is 2^65 bytes, which a 64-bit size
    // cannot hold either.
    for (uint64_t size : {UINT64_MAX, uint64_t{INT64_MAX}, uint64_t{1} << 62}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(dictExpand(d, size), DICT_ERR);
        // A refusal must leave the dict as it was, without a half-installed table, or the
        // insertion below would not work.
        EXPECT_EQ(d->ht[0].table, nullptr);
        EXPECT_EQ(dictSlots(d), 0u);
    }
    EXPECT_EQ(dictAdd(d, ptrKey(1), nullptr), DICT_OK); /* still usable */
    dictRelease(d);
}

TEST_F(DictTest, RehashMillisecondsCountsInHundredsAndFinishes) {
    dict *d = dictCreate(&kPtrType, nullptr);
    for (uintptr_t i = 1; i <= 4096; i++)
        ASSERT_EQ(dictAdd(d, ptrKey(i), nullptr), DICT_OK);
    finishRehash(d);
    ASSERT_EQ(d->ht[0].size, 4096u);
    ASSERT_EQ(dictExpand(d, 8192), DICT_OK);
    // The time limit is far beyond what the work needs, so the rehash ends by completion. Batches
    // pass over empty buckets, so the exact count depends on the hash; the test only requires a
    // multiple of 100 and at least one counted batch.
    int steps = dictRehashMilliseconds(d, 1000000);
    EXPECT_EQ(steps % 100, 0);
    EXPECT_GE(steps, 100);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[0].size, 8192u);
    EXPECT_EQ(dictRehashMilliseconds(d, 10), 0); /* nothing to do */
    EXPECT_EQ(dictRehash(d, 1), 0);
    checkInvariants(d);
    dictRelease(d);
}

/* ---------------------------------------------------------------- entries */

TEST_F(DictTest, AddReplaceDeleteAndFetchFollowOwnership) {
    g_objFrees = 0;
    dict *d = dictCreate(&kSdsObjType, nullptr);
    Obj *a = objNew(1);
    // A successful add takes over the key and the creator's reference to a, so neither is released
    // by hand afterwards.
    EXPECT_EQ(dictAdd(d, sdsnew("k"), a), DICT_OK);
    sds dup = sdsnew("k");
    Obj *b = objNew(2);
    EXPECT_EQ(dictAdd(d, dup, b), DICT_ERR); /* nothing stored or freed */
    EXPECT_EQ(dictFetchValue(d, dup), a);
    EXPECT_EQ(g_objFrees, 0);

    // Returns 0 because the key existed. The entry keeps its original key, so dup still belongs to
    // the test and is freed further down, while b now belongs to the dict.
    EXPECT_EQ(dictReplace(d, dup, b), 0); /* a replaced: its last reference dropped */
    EXPECT_EQ(g_objFrees, 1);
    EXPECT_EQ(dictFetchValue(d, dup), b);
    // Returns 1 for a new key, and here both the key and the value pass to the dict.
    EXPECT_EQ(dictReplace(d, sdsnew("k2"), objNew(3)), 1);
    EXPECT_EQ(dictSize(d), 2u);

    // On an existing key the entry comes back with its value untouched and the probe key is not
    // taken.
    dictEntry *raw = dictReplaceRaw(d, dup);
    EXPECT_EQ(dictGetVal(raw), b);
    sdsfree(dup);

    dictEntry *fresh = dictAddRaw(d, sdsnew("k3")); /* value unset, caller fills it */
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(dictGetVal(fresh), nullptr);
    sds k3 = sdsnew("k3");
    EXPECT_EQ(dictAddRaw(d, k3), nullptr);
    EXPECT_EQ(dictReplaceRaw(d, k3), fresh);
    EXPECT_EQ(dictDelete(d, k3), DICT_OK); /* destructors ignore the null value */
    EXPECT_EQ(dictDelete(d, k3), DICT_ERR);
    EXPECT_EQ(dictFind(d, k3), nullptr);
    sdsfree(k3);

    sds k2 = sdsnew("k2");
    dictEntry *e2 = dictFind(d, k2);
    // The value and key pointers must be fetched before dictDeleteNoFree: afterwards the entry can
    // no longer be read, and these are the only way left to release them.
    auto *o3 = static_cast<Obj *>(dictGetVal(e2));
    sds stored = static_cast<sds>(dictGetKey(e2));
    EXPECT_EQ(dictDeleteNoFree(d, k2), DICT_OK); /* neither destructor runs */
    EXPECT_EQ(g_objFrees, 1);
    objDecr(nullptr, o3);
    sdsfree(stored);
    sdsfree(k2);

    EXPECT_EQ(dictSize(d), 1u);
    dictRelease(d); /* b through the value destructor */
    // The three frees are a when it was replaced, o3 by hand, and b on release.
    EXPECT_EQ(g_objFrees, 3);
}

TEST_F(DictTest, ReplacingAValueWithItselfKeepsItAlive) {
    g_objFrees = 0;
    // This needs the type that takes its own reference. Dropping the old value first would bring
    // the count from 1 to 0 and free the object about to be stored.
    dict *d = dictCreate(&kSdsObjRefType, nullptr);
    Obj *a = objNew(7);
    sds k = sdsnew("k");
    // The dict gets a copy of the key, since k is still needed for the replace and the lookup.
    EXPECT_EQ(dictAdd(d, sdsdup(k), a), DICT_OK);
    objDecr(nullptr, a); /* now only the dict holds it */
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(dictReplace(d, k, a), 0); /* stored (2) before the old one is dropped (1) */
    EXPECT_EQ(g_objFrees, 0);
    EXPECT_EQ(a->refcount, 1);
    EXPECT_EQ(static_cast<Obj *>(dictFetchValue(d, k))->value, 7);
    sdsfree(k);
    dictRelease(d);
    EXPECT_EQ(g_objFrees, 1);
}

TEST_F(DictTest, IntegerValuesLiveInTheEntry) {
    dict *d = dictCreate(&kSdsIntType, nullptr);
    dictEntry *e = dictAddRaw(d, sdsnew("expire"));
    dictSetSignedIntegerVal(e, -1234567890123LL);
    dictEntry *u = dictAddRaw(d, sdsnew("counter"));
    // The largest unsigned value checks that all 64 bits survive, with no narrowing or sign
    // handling.
    dictSetUnsignedIntegerVal(u, UINT64_MAX);
    sds k = sdsnew("expire");
    EXPECT_EQ(dictGetSignedIntegerVal(dictFind(d, k)), -1234567890123LL);
    sdsfree(k);
    EXPECT_EQ(dictGetUnsignedIntegerVal(u), UINT64_MAX);
    dictRelease(d);
}

TEST_F(DictTest, EmptyAndLookupsOnEmptyDictsTouchNothing) {
    dict *d = dictCreate(&kSdsIntType, nullptr);
    sds k = key(1);
    // No bucket array exists yet, so every one of these calls has to return before indexing it.
    EXPECT_EQ(dictFind(d, k), nullptr);
    EXPECT_EQ(dictFetchValue(d, k), nullptr);
    EXPECT_EQ(dictDelete(d, k), DICT_ERR);
    EXPECT_EQ(dictGetRandomKey(d), nullptr);
    EXPECT_EQ(d->ht[0].table, nullptr);
    sdsfree(k);
    for (uint64_t i = 0; i < 100; i++)
        ASSERT_EQ(dictAdd(d, key(i), nullptr), DICT_OK);
    dictEmpty(d); /* every key freed through its destructor, both tables gone */
    EXPECT_EQ(dictSize(d), 0u);
    EXPECT_EQ(dictSlots(d), 0u);
    EXPECT_FALSE(dictIsRehashing(d));
    // An emptied dict starts over from the initial four slots instead of returning to its former
    // size.
    EXPECT_EQ(dictAdd(d, key(7), nullptr), DICT_OK);
    EXPECT_EQ(d->ht[0].size, 4u);
    dictRelease(d);
}

TEST_F(DictTest, LookupsAllocateNothing) {
    dict *d = dictCreate(&kSdsIntType, nullptr);
    for (uint64_t i = 0; i < 1000; i++)
        ASSERT_EQ(dictAdd(d, key(i), nullptr), DICT_OK);
    // Completing a rehash releases the old table, which would change the byte count during the
    // measured lookups.
    finishRehash(d);
    std::vector<sds> probes;
    for (uint64_t i = 0; i < 2000; i++)
        probes.push_back(key(i)); /* half of them absent */
    size_t before = zmalloc_used_memory();
    size_t hits = 0;
    for (int round = 0; round < 10; round++)
        for (sds p : probes)
            hits += dictFind(d, p) != nullptr;
    EXPECT_EQ(zmalloc_used_memory(), before);
    // Of the 2000 probes, 1000 are present, and each is found in all ten rounds.
    EXPECT_EQ(hits, 10000u);
    for (sds p : probes)
        sdsfree(p);
    dictRelease(d);
}

/* One search for both outcomes, in either table while rehashing. */
TEST_F(DictTest, AddOrFindReturnsTheNewEntryOrTheExistingOne) {
    dict *d = dictCreate(&kSdsIntType, nullptr);
    for (uint64_t i = 0; i < 64; i++)
        ASSERT_EQ(dictAdd(d, key(i), nullptr), DICT_OK);
    finishRehash(d);
    dictExpand(d, 256);
    ASSERT_TRUE(dictIsRehashing(d));
    dictRehash(d, 8); /* some keys moved to the new table, some not */
    for (uint64_t i = 0; i < 64; i++) {
        sds k = key(i);
        dictEntry *existing = nullptr;
        EXPECT_EQ(dictAddOrFind(d, k, &existing), nullptr) << i;
        ASSERT_NE(existing, nullptr);
        EXPECT_EQ(keyNumber(dictGetKey(existing)), i);
        // When the key exists the dict does not take the probe, so it is freed here; key(1000)
        // below is taken and is not.
        sdsfree(k);
    }
    // Starts from a bogus non-null pointer to prove that a successful insertion writes null here.
    dictEntry *existing = reinterpret_cast<dictEntry *>(1);
    dictEntry *fresh = dictAddOrFind(d, key(1000), &existing);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(existing, nullptr);
    EXPECT_EQ(keyNumber(dictGetKey(fresh)), 1000u);
    EXPECT_EQ(dictSize(d), 65u);
    dictRelease(d);
}

/* The prefetch is a hint: it changes nothing, allocates nothing, skips absent tables, uses
 * at most DICT_PREFETCH_MAX items however many it is given, and reports the value of a key
 * only when the matcher recognises it, in either table while rehashing. */
TEST_F(DictTest, PrefetchOnlyReads) {
    dict *d = dictCreate(&kSdsObjType, nullptr);
    // These are borrowed pointers: the dict owns the references, and objs[i] is the value stored
    // under key(i).
    std::vector<Obj *> objs;
    for (int i = 0; i < 40; i++) {
        objs.push_back(objNew(i));
        ASSERT_EQ(dictAdd(d, key(i), objs.back()), DICT_OK);
    }
    finishRehash(d);
    dictExpand(d, 256);
    dictRehash(d, 10);
    ASSERT_TRUE(dictIsRehashing(d));
    dict *empty = dictCreate(&kSdsObjType, nullptr);

    constexpr size_t n = DICT_PREFETCH_MAX + 4;
    dict *ds[n];
    unsigned int hashes[n];
    sds probes[n];
    void *vals[n];
    // An address that is no stored object's, so a slot that was never written can be told from one
    // set to null.
    void *const sentinel = &hashes;
    for (size_t i = 0; i < n; i++) {
        // Item 3 has no dict at all and item 4 has one without tables; both must be passed over.
        ds[i] = i == 3 ? nullptr : i == 4 ? empty : d;
        // Item 13 asks for key 39, the last one stored, and item 14 for key 42, which is absent.
        probes[i] = key(i * 3); /* past 39 the keys are absent */
        hashes[i] = sdsHash(probes[i]);
        vals[i] = sentinel;
    }
    int64_t rehashidx = d->rehashidx;
    size_t before = zmalloc_used_memory();
    // Static, because lambdas passed as plain function pointers cannot capture a local variable.
    static int touched = 0;
    dictPrefetchHooks hooks = {
        [](const void *) { touched++; }, [](const void *) { touched++; },
        [](const void *k, const void *p) { return sdsKeyCompare(nullptr, k, p) != 0; }};
    dictPrefetch(ds, hashes, n, &hooks, reinterpret_cast<const void *const *>(probes), vals);
    EXPECT_EQ(zmalloc_used_memory(), before);
    // Unlike an ordinary lookup, a prefetch must not move a bucket.
    EXPECT_EQ(d->rehashidx, rehashidx);
    EXPECT_EQ(dictSize(d), 40u);
    EXPECT_GT(touched, 0);
    size_t present = 0, found = 0;
    for (size_t i = 0; i < DICT_PREFETCH_MAX; i++) {
        bool here = ds[i] == d && i * 3 < 40;
        present += here;
        if (vals[i] != nullptr) {
            EXPECT_EQ(vals[i], objs[i * 3]) << i;
            found++;
        }
        if (!here) {
            EXPECT_EQ(vals[i], nullptr) << i;
        }
    }
    /* Only a key behind two others in its bucket goes unreported. */
    EXPECT_GE(found, present - 2);
    for (size_t i = DICT_PREFETCH_MAX; i < n; i++)
        EXPECT_EQ(vals[i], sentinel) << i; /* past the limit: untouched */
    // With a count of zero, the null hooks and arrays must not be touched.
    dictPrefetch(ds, hashes, 0, nullptr, nullptr, nullptr);
    for (sds p : probes)
        sdsfree(p);
    dictRelease(empty);
    dictRelease(d);
}

/* ---------------------------------------------------------------- random keys */

TEST_F(DictTest, RandomKeyReachesEveryEntryEvenWhileRehashing) {
    srandom(1);
    dict *d = dictCreate(&kPtrType, nullptr);
    EXPECT_EQ(dictGetRandomKey(d), nullptr);
    dictAdd(d, ptrKey(42), nullptr);
    // One entry among four slots: a draw has to keep looking until it hits a bucket that is not
    // empty.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(dictGetKey(dictGetRandomKey(d)), ptrKey(42));
    for (uintptr_t i = 1; i <= 32; i++)
        dictAdd(d, ptrKey(100 + i), nullptr);
    finishRehash(d);
    dictAdd(d, ptrKey(200), nullptr); /* 34 entries in 64 slots */
    ASSERT_EQ(dictExpand(d, 128), DICT_OK);
    std::set<void *> seen;
    // Stops as soon as all entries have been drawn; the cap turns an unreachable entry into a
    // failed count instead of a hang.
    for (int i = 0; i < 20000 && seen.size() < dictSize(d); i++) {
        dictEntry *e = dictGetRandomKey(d);
        ASSERT_NE(e, nullptr);
        seen.insert(dictGetKey(e));
        if (i == 3) {
            EXPECT_TRUE(dictIsRehashing(d)); /* draws mix both tables */
        }
    }
    EXPECT_EQ(seen.size(), 34u);
    checkInvariants(d);
    dictRelease(d);
}

/* ---------------------------------------------------------------- iterators */

TEST_F(DictTest, SafeIterationMayAddAndDeleteWithoutRepeats) {
    dict *d = dictCreate(&kPtrType, nullptr);
    for (uintptr_t i = 1; i <= 100; i++)
        dictAdd(d, ptrKey(i), nullptr);
    finishRehash(d);
    ASSERT_EQ(dictExpand(d, 512), DICT_OK); /* iterate while rehashing */
    dictRehash(d, 10);
    ASSERT_TRUE(dictIsRehashing(d));
    int64_t rehashidx = d->rehashidx;

    std::multiset<uintptr_t> seen;
    dictIterator *it = dictGetSafeIterator(d);
    // Keys from 1000 up mark what the loop itself adds. Adding only for keys below 1000 keeps the
    // walk finite, since it may also meet the new entries.
    uintptr_t added = 1000;
    while (dictEntry *e = dictNext(it)) {
        // The number is copied out first, because deleting the entry below makes e unusable.
        auto k = reinterpret_cast<uintptr_t>(dictGetKey(e));
        seen.insert(k);
        // The count of active safe iterators is what holds rehashing off during the walk.
        EXPECT_EQ(d->iterators, 1);
        if (k < 1000) {
            if (k % 2) {
                EXPECT_EQ(dictDelete(d, ptrKey(k)), DICT_OK);
            }
            EXPECT_EQ(dictAdd(d, ptrKey(added++), nullptr), DICT_OK);
            EXPECT_NE(dictFind(d, ptrKey(added - 1)), nullptr); /* lookups do not rehash either */
        }
    }
    dictReleaseIterator(it);
    EXPECT_EQ(d->iterators, 0);
    EXPECT_EQ(d->rehashidx, rehashidx); /* no step was taken during the walk */
    // Original keys must appear exactly once, including odd ones deleted when met. Added keys may
    // land in buckets already passed, so below they are only required not to repeat.
    for (uintptr_t i = 1; i <= 100; i++)
        EXPECT_EQ(seen.count(i), 1u) << i;
    for (uintptr_t k : seen)
        EXPECT_LE(seen.count(k), 1u);
    // The 50 even originals remain, plus one added key for each of the 100 originals.
    EXPECT_EQ(dictSize(d), 50u + 100u);
    checkInvariants(d);
    dictRelease(d);
}

TEST_F(DictTest, UnsafeIterationMayDeleteTheReturnedEntry) {
    dict *d = dictCreate(&kSdsIntType, nullptr);
    for (uint64_t i = 0; i < 64; i++)
        dictAdd(d, key(i), nullptr);
    // A plain iterator does not hold rehashing off, so with a rehash pending the deletions could
    // move buckets under the walk.
    finishRehash(d);
    dictIterator *it = dictGetIterator(d);
    size_t n = 0;
    while (dictEntry *e = dictNext(it)) {
        n++;
        // The key passed in is the dict's own copy, which this call frees, so neither it nor e may
        // be used afterwards.
        ASSERT_EQ(dictDelete(d, dictGetKey(e)), DICT_OK);
    }
    dictReleaseIterator(it); /* the shape did not change: no assertion */
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(dictSize(d), 0u);
    // An iterator that never advanced has recorded no fingerprint, so releasing it must not
    // compare one.
    dictIterator *never = dictGetIterator(d); /* released unstarted */
    dictReleaseIterator(never);
    dictRelease(d);
}

TEST(DictDeathTest, BrokenInvariantsAreFatal) {
    // Eight entries are being walked when a hundred more force the tables to grow, so the
    // fingerprint taken at the start no longer matches on release. The statement runs in a child
    // process, and this is a plain TEST without the byte check, so the unreleased dict does not
    // matter.
    EXPECT_DEATH(
        {
            dict *d = dictCreate(&kPtrType, nullptr);
            for (uintptr_t i = 1; i <= 8; i++)
                (void)dictAdd(d, ptrKey(i), nullptr);
            finishRehash(d);
            dictIterator *it = dictGetIterator(d);
            dictNext(it);
            for (uintptr_t i = 100; i < 200; i++)
                (void)dictAdd(d, ptrKey(i), nullptr);
            dictReleaseIterator(it);
        },
        "dict.c:[0-9]+ 'iter->fingerprint == dictFingerprint\\(iter->d\\)' is not true");
    // The fifth insertion starts a rehash of a 4-slot table. Setting rehashidx to 4 breaks the
    // rule that it stays below the size, since 4 > 4 is false.
    EXPECT_DEATH(
        {
            dict *d = dictCreate(&kPtrType, nullptr);
            for (uintptr_t i = 1; i <= 5; i++)
                (void)dictAdd(d, ptrKey(i), nullptr);
            d->rehashidx = static_cast<int64_t>(d->ht[0].size); /* past the end */
            dictRehash(d, 1);
        },
        "dict.c:[0-9]+ 'd->ht\\[0\\].size > static_cast<uint64_t>\\(d->rehashidx\\)' is not true");
}

/* ---------------------------------------------------------------- model test */

/* Random operations checked against std::unordered_map, through growth, shrinking, rehashing,
 * random draws and safe walks that delete as they go. */
TEST_F(DictTest, RandomOperationsAgreeWithAModel) {
    {
        // Both generators get fixed seeds, so a failing run can be repeated.
        std::mt19937_64 rng(20240601);
        srandom(7);
        dict *d = dictCreate(&kSdsIntType, nullptr);
        // Maps each key number to the number of the operation that last wrote it, which is also
        // the value stored in the dict.
        std::unordered_map<uint64_t, uint64_t> model;
        // Returns -1 for an absent key; stored values are operation numbers from 0 to 59999, so
        // the two cannot be confused.
        auto valueOf = [&](uint64_t k) -> int64_t {
            dictEntry *e = findKey(d, k);
            return e ? static_cast<int64_t>(dictGetUnsignedIntegerVal(e)) : -1;
        };
        for (int op = 0; op < 60000; op++) {
            /* The key range widens and narrows so that tables grow and shrink. */
            uint64_t range = (op / 10000) % 2 ? 200 : 3000;
            uint64_t k = rng() % range;
            // Out of ten operations on average three add, one replaces, three delete, two look up
            // and one draws at random.
            switch (rng() % 10) {
            case 0:
            case 1:
            case 2: { /* add */
                sds ks = key(k);
                dictEntry *e = dictAddRaw(d, ks);
                if (model.count(k)) {
                    ASSERT_EQ(e, nullptr);
                    // A refused key is still owned here; an accepted one belongs to the dict.
                    sdsfree(ks);
                } else {
                    ASSERT_NE(e, nullptr);
                    dictSetUnsignedIntegerVal(e, op);
                    model[k] = op;
                }
                break;
            }
            case 3: { /* replace */
                sds ks = key(k);
                dictEntry *e = dictReplaceRaw(d, ks);
                // Pointers are compared, not text, because the text is equal in both cases.
                if (dictGetKey(e) != ks) sdsfree(ks); /* existing entry keeps its own key */
                dictSetUnsignedIntegerVal(e, op);
                model[k] = op;
                break;
            }
            case 4:
            case 5:
            case 6: { /* delete */
                sds ks = key(k);
                // The assertion evaluates its arguments once, so the model loses the key in the
                // same step as the dict and its erase count predicts the result.
                ASSERT_EQ(dictDelete(d, ks), model.erase(k) ? DICT_OK : DICT_ERR);
                sdsfree(ks);
                break;
            }
            case 7:
            case 8: { /* find */
                auto it = model.find(k);
                ASSERT_EQ(valueOf(k), it == model.end() ? -1 : static_cast<int64_t>(it->second));
                break;
            }
            case 9: { /* random draw, and shrink when sparse */
                dictEntry *e = dictGetRandomKey(d);
                if (model.empty()) {
                    ASSERT_EQ(e, nullptr);
                } else {
                    ASSERT_NE(e, nullptr);
                    uint64_t drawn = keyNumber(dictGetKey(e));
                    // A drawn key that the model lacks makes at() throw, which also fails the
                    // test.
                    ASSERT_EQ(model.at(drawn), dictGetUnsignedIntegerVal(e));
                }
                uint64_t slots = dictSlots(d);
                // Below ten percent full, by integer division: 25 entries in 256 slots give 9 and
                // shrink, 26 give 10 and do not. The result is ignored because dictResize refuses
                // while a rehash is running.
                if (slots > DICT_HT_INITIAL_SIZE && dictSize(d) && dictSize(d) * 100 / slots < 10)
                    (void)dictResize(d);
                break;
            }
            }
            ASSERT_EQ(dictSize(d), model.size());
            // Fires at operations 4999, 9999 and so on up to the very last one, 59999.
            if (op % 5000 == 4999) {
                /* A safe walk that deletes every third key it meets. */
                std::set<uint64_t> seen;
                dictIterator *it = dictGetSafeIterator(d);
                while (dictEntry *e = dictNext(it)) {
                    // Read before the deletion, which frees the key this number comes from.
                    uint64_t kk = keyNumber(dictGetKey(e));
                    ASSERT_TRUE(seen.insert(kk).second) << "returned twice: " << kk;
                    ASSERT_EQ(model.count(kk), 1u);
                    if (kk % 3 == 0) {
                        ASSERT_EQ(dictDelete(d, dictGetKey(e)), DICT_OK);
                        model.erase(kk);
                    }
                }
                dictReleaseIterator(it);
                // The model now holds only the survivors, so the deleted multiples of three are
                // added back. Ten keys met with four of them deleted leave 6, and 6 + 4 = 10,
                // which shows that the walk missed none.
                ASSERT_EQ(seen.size(),
                          model.size() + std::count_if(seen.begin(), seen.end(),
                                                       [](uint64_t x) { return x % 3 == 0; }));
                checkInvariants(d);
            }
        }
        // The sizes were already found equal, so finding every model key with its last value
        // proves that both hold the same contents.
        for (const auto &[k, v] : model)
            ASSERT_EQ(valueOf(k), static_cast<int64_t>(v));
        checkInvariants(d);
        dictRelease(d);
    }
}

} // namespace
