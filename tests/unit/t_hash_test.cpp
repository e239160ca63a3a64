/* The hash access layer in both encodings: set, update in place, lookup by text or integer,
 * delete, iteration, conversion, and memory returned in full. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelvo.h"
#include "server_env.h"
#include "ziplist.h"

namespace {

const auto *const kEnv = addServerEnvironment(ServerSetup::defaults);

robj *str(const std::string &s) {
    return createStringObject(s.data(), s.size());
}

std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s(static_cast<char *>(d->ptr), sdslen(static_cast<sds>(d->ptr)));
    decrRefCount(d);
    return s;
}

/* Sets field to value the way the commands do: table hashes store encoded objects. */
int set(robj *h, const std::string &field, const std::string &value) {
    robj *f = str(field), *v = str(value);
    hashTypeTryObjectEncoding(h, &f, &v);
    int update = hashTypeSet(h, f, v);
    decrRefCount(f);
    decrRefCount(v);
    return update;
}

std::vector<std::pair<std::string, std::string>> pairs(robj *h) {
    std::vector<std::pair<std::string, std::string>> out;
    hashTypeIterator *hi = hashTypeInitIterator(h);
    while (hashTypeNext(hi) == KELVO_OK) {
        robj *f = hashTypeCurrentObject(hi, KELVO_HASH_KEY);
        robj *v = hashTypeCurrentObject(hi, KELVO_HASH_VALUE);
        out.emplace_back(text(f), text(v));
        decrRefCount(f);
        decrRefCount(v);
    }
    hashTypeReleaseIterator(hi);
    return out;
}

class THashTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        before_ = zmalloc_used_memory();
        h_ = createHashObject();
        if (GetParam()) hashTypeConvert(h_, KELVO_ENCODING_HT);
    }
    void TearDown() override {
        decrRefCount(h_);
        EXPECT_EQ(zmalloc_used_memory(), before_);
    }
    std::string get(const std::string &field) {
        robj *f = str(field);
        robj *v = hashTypeGetObject(h_, f);
        decrRefCount(f);
        if (v == nullptr) return "(none)";
        std::string s = text(v);
        decrRefCount(v);
        return s;
    }
    size_t before_ = 0;
    robj *h_ = nullptr;
};

TEST_P(THashTest, SetGetDeleteAndIterate) {
    EXPECT_EQ(set(h_, "f", "v"), 0);
    EXPECT_EQ(set(h_, "12", "100"), 0);
    EXPECT_EQ(set(h_, "g", "-5"), 0);
    EXPECT_EQ(set(h_, "f", "w"), 1);
    EXPECT_EQ(hashTypeLength(h_), 3u);
    EXPECT_EQ(get("f"), "w");
    EXPECT_EQ(get("12"), "100");
    EXPECT_EQ(get("g"), "-5");
    EXPECT_EQ(get("nope"), "(none)");

    /* an integer-encoded field finds a field stored as text, and the reverse */
    robj *twelve = createStringObjectFromLongLong(12);
    EXPECT_EQ(hashTypeExists(h_, twelve), 1);
    decrRefCount(twelve);

    auto all = pairs(h_);
    if (!GetParam()) { /* a ziplist keeps insertion order, updates in place */
        EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{
                           {"f", "w"}, {"12", "100"}, {"g", "-5"}}));
    }
    std::map<std::string, std::string> asMap(all.begin(), all.end());
    EXPECT_EQ(asMap, (std::map<std::string, std::string>{{"f", "w"}, {"12", "100"}, {"g", "-5"}}));

    robj *f = str("12");
    EXPECT_EQ(hashTypeDelete(h_, f), 1);
    EXPECT_EQ(hashTypeDelete(h_, f), 0);
    decrRefCount(f);
    EXPECT_EQ(hashTypeLength(h_), 2u);
    EXPECT_EQ(get("f"), "w");
    EXPECT_EQ(get("g"), "-5");
}

TEST_P(THashTest, ReplacingAValueWithItselfKeepsIt) {
    robj *f = tryObjectEncoding(str("f"));
    robj *v = tryObjectEncoding(str("a long enough value to be its own object"));
    hashTypeSet(h_, f, v);
    hashTypeSet(h_, f, v); /* the table may hold the only other reference */
    EXPECT_EQ(get("f"), "a long enough value to be its own object");
    decrRefCount(f);
    decrRefCount(v);
}

INSTANTIATE_TEST_SUITE_P(Encodings, THashTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "HashTable" : "Ziplist"; });

TEST(THash, ConversionAtTheEntryLimitKeepsEveryPair) {
    size_t before = zmalloc_used_memory();
    robj *h = createHashObject();
    for (size_t i = 0; i < server.hash_max_ziplist_entries; i++)
        set(h, "f" + std::to_string(i), std::to_string(i * 7));
    EXPECT_EQ(h->encoding, KELVO_ENCODING_ZIPLIST);
    set(h, "last", "x");
    ASSERT_EQ(h->encoding, KELVO_ENCODING_HT);
    EXPECT_EQ(hashTypeLength(h), server.hash_max_ziplist_entries + 1);
    {
        auto all = pairs(h);
        std::map<std::string, std::string> asMap(all.begin(), all.end());
        EXPECT_EQ(asMap.size(), server.hash_max_ziplist_entries + 1);
        EXPECT_EQ(asMap["f0"], "0");
        EXPECT_EQ(asMap["f511"], std::to_string(511 * 7));
        EXPECT_EQ(asMap["last"], "x");
    } /* test containers count in the allocator too */
    /* integer values became integer-encoded objects in the table */
    robj *f = str("f3");
    robj *v = nullptr;
    ASSERT_EQ(hashTypeGetFromHashTable(h, f, &v), 0);
    EXPECT_EQ(v->encoding, KELVO_ENCODING_INT);
    decrRefCount(f);
    decrRefCount(h);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

/* A repeated field can only come from a damaged snapshot blob: converting it stops the process
 * and leaves the blob itself in the log. */
TEST(THashDeathTest, DuplicateFieldAtConversionDumpsTheBlob) {
    unsigned char *zl = ziplistNew();
    for (const char *e : {"f", "a", "f", "b"})
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(e), 1, ZIPLIST_TAIL);
    std::string hex;
    for (size_t i = 0; i < ziplistBlobLen(zl); i++) {
        char b[3];
        snprintf(b, sizeof(b), "%02x", zl[i]);
        hex += b;
    }
    robj *h = createHashObject();
    zfree(h->ptr);
    h->ptr = zl;
    /* The log goes to standard output; the death check reads standard error. */
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            hashTypeConvert(h, KELVO_ENCODING_HT);
        },
        "ziplist with dup elements dump \\(hexdump\\):\n" + hex);
    decrRefCount(h);
}

} // namespace
