/* Unit tests of object.cpp: encodings, shared integers, number parsing and its error replies,
 * comparison, hashing of objects as dict keys, idle time and release of every container. */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <string_view>
#include <unistd.h>

#include "kelvo.h"
#include "server_env.h"

namespace {

// The initialiser at namespace scope registers the environment during static initialisation,
// before the tests run.
const auto *const kEnv = addServerEnvironment(ServerSetup::defaults);

// The length comes from the view, so bytes after an embedded NUL are kept. The caller owns the one
// reference returned.
robj *str(std::string_view s) {
    return createStringObject(s.data(), s.size());
}

// An integer-encoded object has no sds behind ptr, so the text is read from its decoded form. The
// bytes are copied before decrRefCount, which may free the buffer they came from.
std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s(static_cast<const char *>(d->ptr), sdslen(static_cast<sds>(d->ptr)));
    decrRefCount(d);
    return s;
}

struct EncodingCase {
    std::string_view text;
    unsigned encoding;
};
// Text becomes an integer when printing that integer gives the same bytes. "0123", "+1" and "-0"
// would read back as "123", "1" and "0", so they stay raw, as does a number with a space on either
// side.
constexpr EncodingCase kEncodingCases[] = {
    {"123", KELVO_ENCODING_INT},
    {"-1", KELVO_ENCODING_INT},
    {"-9223372036854775808", KELVO_ENCODING_INT},
    {"9223372036854775807", KELVO_ENCODING_INT},
    {"10000", KELVO_ENCODING_INT},
    {"0123", KELVO_ENCODING_RAW},
    {"+1", KELVO_ENCODING_RAW},
    {"-0", KELVO_ENCODING_RAW},
    {"", KELVO_ENCODING_RAW},
    {"9223372036854775808", KELVO_ENCODING_RAW}, /* one past the largest value */
    {" 1", KELVO_ENCODING_RAW},
    {"1 ", KELVO_ENCODING_RAW},
    {"12a", KELVO_ENCODING_RAW},
};

TEST(Object, OnlyCanonicalIntegersBecomeIntEncoded) {
    for (const auto &c : kEncodingCases) {
        SCOPED_TRACE(c.text);
        // Taken before the object exists, so creation, encoding, decoding and release together
        // must add up to no change.
        size_t before = zmalloc_used_memory();
        // The result replaces the argument: tryObjectEncoding takes over the caller's reference,
        // and just the returned object is released below.
        robj *o = tryObjectEncoding(str(c.text));
        EXPECT_EQ(o->encoding, c.encoding);
        EXPECT_EQ(text(o), c.text); /* a client reads back exactly what it stored */
        // For an integer encoding the length is that of its decimal text, sign included, so "-1"
        // counts as 2.
        EXPECT_EQ(stringObjectLen(o), c.text.size());
        decrRefCount(o);
        EXPECT_EQ(zmalloc_used_memory(), before);
    }
}

TEST(Object, SharedIntegersOnlyWithoutMemoryLimit) {
    robj *a = tryObjectEncoding(str("100"));
    EXPECT_EQ(a, shared.integers[100]);
    EXPECT_EQ(a->refcount, KELVO_SHARED_REFCOUNT); /* the shared count never moves */
    // A thousand surplus releases would free an ordinary object. Here they must leave both the
    // count and the value intact.
    for (int j = 0; j < 1000; j++)
        decrRefCount(a);
    EXPECT_EQ(shared.integers[100]->refcount, KELVO_SHARED_REFCOUNT);
    EXPECT_EQ(text(shared.integers[100]), "100");

    // With a limit set, the same text "100" gets a private integer object with a count of 1, which
    // the test has to release.
    server.maxmemory = 1024 * 1024;
    robj *b = tryObjectEncoding(str("100"));
    EXPECT_NE(b, shared.integers[100]);
    EXPECT_EQ(b->encoding, KELVO_ENCODING_INT);
    EXPECT_EQ(b->refcount, 1);
    decrRefCount(b);
    /* createStringObjectFromLongLong shares whatever the limit. */
    EXPECT_EQ(createStringObjectFromLongLong(100), shared.integers[100]);
    // The server state outlives this test. A limit left in place would stop later tests from
    // getting shared integers out of tryObjectEncoding.
    server.maxmemory = 0;

    // Both values lie outside the shared range, so each object is private, starts with a count of
    // 1 and is released at the end.
    robj *big = createStringObjectFromLongLong(10000);
    robj *neg = createStringObjectFromLongLong(-1);
    EXPECT_EQ(big->refcount, 1);
    EXPECT_EQ(neg->refcount, 1);
    EXPECT_EQ(text(big), "10000");
    EXPECT_EQ(text(neg), "-1");
    decrRefCount(big);
    decrRefCount(neg);
}

// Encoding changes the object itself, which a second holder would notice. With a count of 2 the
// call returns the same raw object and consumes no reference, hence the two releases at the end.
TEST(Object, SharedReferenceIsNeverReencoded) {
    robj *o = str("42");
    incrRefCount(o);
    EXPECT_EQ(tryObjectEncoding(o), o); /* another owner holds it */
    EXPECT_EQ(o->encoding, KELVO_ENCODING_RAW);
    decrRefCount(o);
    decrRefCount(o);
}

struct LongLongCase {
    const char *text; /* null: no object */
    int ok;
    long long value;
};
// Reading is laxer than encoding: a missing object and empty text count as zero, and "+5" and
// "007" are accepted although neither would be stored as an integer. Spaces, fractions and values
// past LLONG_MAX are still refused.
constexpr LongLongCase kLongLongCases[] = {
    {nullptr, KELVO_OK, 0},
    {"", KELVO_OK, 0},
    {"+5", KELVO_OK, 5},
    {"007", KELVO_OK, 7},
    {"-12", KELVO_OK, -12},
    {"9223372036854775807", KELVO_OK, LLONG_MAX},
    {" 1", KELVO_ERR, 0},
    {"1 ", KELVO_ERR, 0},
    {"1.0", KELVO_ERR, 0},
    {"abc", KELVO_ERR, 0},
    {"9223372036854775808", KELVO_ERR, 0},
};

TEST(Object, GetLongLongFromObject) {
    for (const auto &c : kLongLongCases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        robj *o = c.text ? str(c.text) : nullptr;
        // The value 99 appears in no row, so finding it afterwards proves that a failed call left
        // the output untouched.
        long long v = 99;
        EXPECT_EQ(getLongLongFromObject(o, &v), c.ok);
        EXPECT_EQ(v, c.ok == KELVO_OK ? c.value : 99);
        if (o) decrRefCount(o);
    }
    long long v;
    // Covers the integer-encoded path, which the table of raw strings does not reach. The shared
    // object is borrowed, so nothing is released.
    EXPECT_EQ(getLongLongFromObject(shared.integers[77], &v), KELVO_OK);
    EXPECT_EQ(v, 77);
}

struct DoubleCase {
    const char *text;
    int ok;
    double value;
    int longDoubleOk; /* the wider type holds what overflows a double */
};
// 1e400 is above the largest double, about 1.8e308, and 1e-400 is below its smallest subnormal,
// about 4.9e-324, so both fail as a double yet fit the long double. 1e5000 overflows both types.
const DoubleCase kDoubleCases[] = {
    {"", KELVO_OK, 0, KELVO_OK},
    {"1.5", KELVO_OK, 1.5, KELVO_OK},
    {"-inf", KELVO_OK, -INFINITY, KELVO_OK},
    {"inf", KELVO_OK, INFINITY, KELVO_OK},
    {"1e-310", KELVO_OK, 1e-310, KELVO_OK}, /* a double subnormal is kept */
    {"1e400", KELVO_ERR, 0, KELVO_OK},
    {"1e-400", KELVO_ERR, 0, KELVO_OK},
    {"1e5000", KELVO_ERR, 0, KELVO_ERR},
    {"nan", KELVO_ERR, 0, KELVO_ERR},
    {" 1", KELVO_ERR, 0, KELVO_ERR},
    {"1x", KELVO_ERR, 0, KELVO_ERR},
};

TEST(Object, GetDoubleFromObject) {
    for (const auto &c : kDoubleCases) {
        SCOPED_TRACE(c.text);
        robj *o = str(c.text);
        double v = 99;
        EXPECT_EQ(getDoubleFromObject(o, &v), c.ok);
        // As with the integers, a refused text must leave the 99 in place.
        EXPECT_EQ(v, c.ok == KELVO_OK ? c.value : 99);
        long double lv = 99;
        EXPECT_EQ(getLongDoubleFromObject(o, &lv), c.longDoubleOk);
        decrRefCount(o);
    }
}

// Trailing zeros and a bare decimal point are dropped, so 3.0 prints as "3". The tiny negative
// value rounds to zero in the printed digits but keeps its sign, giving "-0".
TEST(Object, LongDoubleText) {
    struct Case {
        long double value;
        std::string_view text;
    } cases[] = {
        {10.5L, "10.5"},
        {3.0L, "3"},
        {1.5L, "1.5"},
        {2.0L, "2"},
        {-0.0000000000000000001L, "-0"},
        {0.0L, "0"},
        {-12.25L, "-12.25"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        robj *o = createStringObjectFromLongDouble(c.value);
        EXPECT_EQ(text(o), c.text);
        decrRefCount(o);
    }
    /* Too wide for fixed notation: the text stays complete and reads back. */
    robj *huge = createStringObjectFromLongDouble(1e300L);
    long double back;
    EXPECT_EQ(getLongDoubleFromObject(huge, &back), KELVO_OK);
    // The comparison is exact, since a text cut short would parse to a different number.
    EXPECT_EQ(back, 1e300L);
    decrRefCount(huge);
}

TEST(Object, ComparisonAndEquality) {
    // "abc" is a prefix of "abcd", so the comparison is decided by length, and the shorter string
    // sorts first.
    robj *abc = str("abc"), *abcd = str("abcd"), *ten = str("10");
    robj *tenInt = createStringObjectFromLongLong(10);
    EXPECT_LT(compareStringObjects(abc, abcd), 0);
    EXPECT_GT(compareStringObjects(abcd, abc), 0);
    EXPECT_EQ(compareStringObjects(ten, tenInt), 0);
    EXPECT_TRUE(equalStringObjects(ten, tenInt));
    EXPECT_FALSE(equalStringObjects(abc, abcd));
    EXPECT_EQ(collateStringObjects(abc, abc), 0);
    /* Hash and key equality see the text, whatever the encoding. */
    EXPECT_EQ(dictEncObjHash(ten), dictEncObjHash(tenInt));
    EXPECT_TRUE(dictEncObjKeyCompare(nullptr, ten, tenInt));
    EXPECT_FALSE(dictEncObjKeyCompare(nullptr, abc, tenInt));
    robj *nul1 = str(std::string_view("a\0b", 3)), *nul2 = str(std::string_view("a\0c", 3));
    EXPECT_FALSE(dictEncObjKeyCompare(nullptr, nul1, nul2)); /* bytes past a NUL count */
    EXPECT_TRUE(dictEncObjKeyCompare(nullptr, nul1, nul1));
    // Any reference taken during the comparisons must have been given back, even when both
    // arguments were the same object.
    EXPECT_EQ(nul1->refcount, 1);
    decrRefCount(nul1);
    decrRefCount(nul2);
    // The hash covers the three text bytes alone, without the object or string header.
    EXPECT_EQ(dictObjHash(abc), dictGenHashFunction("abc", 3));
    for (robj *o : {abc, abcd, ten, tenInt})
        decrRefCount(o);
}

// When intOld or intVal is set, the matching text field is ignored and the test builds an integer
// object instead.
struct OverwriteCase {
    const char *name;
    std::string_view old, val;
    bool sharedOld, intOld, intVal, inPlace;
};
// Shrinking from 10 bytes to 3 leaves 7 unused and from 8 to 0 leaves 8, and both are accepted.
// Going from 20 to 3 would leave 17 unused, which is refused, so the old buffer is not kept mostly
// empty.
constexpr OverwriteCase kOverwriteCases[] = {
    {"same size", "v1", "v2", false, false, false, true},
    {"shorter within the slack", "abcdefghij", "abc", false, false, false, true},
    {"empty within the slack", "abcdefgh", "", false, false, false, true},
    {"shorter past the slack", "abcdefghijklmnopqrst", "abc", false, false, false, false},
    {"longer than the buffer", "ab", "abcdef", false, false, false, false},
    {"old held elsewhere", "v1", "v2", true, false, false, false},
    {"old an integer", "", "v2", false, true, false, false},
    {"new an integer", "v1234", "", false, false, true, false},
};

TEST(Object, OverwriteInPlaceOnlyWhenNothingElseCanTell) {
    for (const auto &tc : kOverwriteCases) {
        SCOPED_TRACE(tc.name);
        robj *old = tc.intOld ? createStringObjectFromLongLong(123456789) : str(tc.old);
        robj *val = tc.intVal ? createStringObjectFromLongLong(987654321) : str(tc.val);
        // The extra reference stands for another owner, who would see the text change under it.
        if (tc.sharedOld) incrRefCount(old);
        std::string oldText = text(old);
        void *oldPtr = old->ptr;
        // Measured once both objects exist, so a successful overwrite may neither allocate nor
        // free, and a refusal must cost nothing either.
        size_t before = zmalloc_used_memory();
        EXPECT_EQ(overwriteStringObjectInPlace(old, val), tc.inPlace);
        EXPECT_EQ(zmalloc_used_memory(), before);
        // The bytes are copied out of val, which is not retained, so the caller still has to
        // release it.
        EXPECT_EQ(val->refcount, 1);
        if (tc.inPlace) {
            EXPECT_EQ(old->ptr, oldPtr); /* the same buffer */
            EXPECT_EQ(text(old), tc.val);
        } else {
            // A refusal must come before any byte is written, because the caller still relies on
            // the old value.
            EXPECT_EQ(text(old), oldText);
        }
        if (tc.sharedOld) decrRefCount(old);
        decrRefCount(old);
        decrRefCount(val);
    }
    robj *o = str("self");
    // Source and destination would be the same buffer, so an object is refused as its own new
    // value.
    EXPECT_FALSE(overwriteStringObjectInPlace(o, o));
    decrRefCount(o);
}

TEST(Object, EncodingNames) {
    // The position in the array is the encoding number. Slot 3 has no name and reads "unknown",
    // like the numbers past the end.
    const char *names[] = {"raw",        "int",     "hashtable", "unknown",
                           "linkedlist", "ziplist", "intset",    "skiplist"};
    for (unsigned j = 0; j < 8; j++)
        EXPECT_STREQ(strEncoding(j), names[j]);
    EXPECT_STREQ(strEncoding(8), "unknown");
    EXPECT_STREQ(strEncoding(15), "unknown");
}

TEST(Object, IdleTimeAcrossClockWrap) {
    robj *o = str("x");
    // The clock is shared server state, so it is saved here and put back once the cases are done.
    unsigned saved = server.lruclock;
    o->lru = 100;
    server.lruclock = 130;
    // The clock moved 30 ticks and the result is 300, so one tick counts as ten units of idle
    // time.
    EXPECT_EQ(estimateObjectIdleTime(o), 300u);
    o->lru = KELVO_LRU_CLOCK_MAX - 5;
    server.lruclock = 4;
    // After a wrap the two parts are added: 5 ticks up to the maximum plus 4 from zero make 9
    // ticks, or 90 units.
    EXPECT_EQ(estimateObjectIdleTime(o), 90u);
    server.lruclock = saved;
    decrRefCount(o);
}

TEST(Object, ContainersReleaseTheirElements) {
    size_t before = zmalloc_used_memory();
    // The elements below are handed over without an extra reference, so releasing the container is
    // what must free them.
    robj *l = createListObject();
    for (int j = 0; j < 10; j++)
        listAddNodeTail(static_cast<list *>(l->ptr), str("element"));
    // Values from 20000 up lie outside the shared integers, so each key is an allocation of its
    // own that would show up if it leaked. They are distinct, so every dictAdd stores its key.
    robj *s = createSetObject();
    for (int j = 0; j < 10; j++)
        dictAdd(static_cast<dict *>(s->ptr), createStringObjectFromLongLong(j + 20000), nullptr);
    // These stay empty. They are here for their encodings, since each kind of container must free
    // its own underlying structure.
    robj *h = createHashObject(), *z = createZsetZiplistObject(), *zl = createZiplistObject();
    robj *is = createIntsetObject();
    EXPECT_EQ(l->encoding, KELVO_ENCODING_LINKEDLIST);
    EXPECT_EQ(s->encoding, KELVO_ENCODING_HT);
    EXPECT_EQ(h->encoding, KELVO_ENCODING_ZIPLIST);
    EXPECT_EQ(z->encoding, KELVO_ENCODING_ZIPLIST);
    EXPECT_EQ(is->encoding, KELVO_ENCODING_INTSET);
    for (robj *o : {l, s, h, z, zl, is})
        decrRefCount(o);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Object, DupStringObjectCopiesBytes) {
    // The embedded NUL shows that the copy goes by stored length: a C string copy would stop after
    // "a".
    robj *o = str(std::string_view("a\0b", 3));
    robj *d = dupStringObject(o);
    EXPECT_NE(d->ptr, o->ptr);
    EXPECT_EQ(text(d), std::string("a\0b", 3));
    decrRefCount(o);
    decrRefCount(d);
}

TEST(ObjectDeathTest, ReleasingAFreedCountPanics) {
    robj *o = str("x");
    // Setting the count by hand imitates an object that has already been released, without really
    // freeing it.
    o->refcount = 0;
    /* The log goes to standard output; the death check reads standard error. */
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            decrRefCount(o);
        },
        "Guru Meditation: decrRefCount against refcount <= 0 #object.c:");
    // The death check ran its statement in a child process, so the object is still live here. A
    // count of 1 makes the last release valid.
    o->refcount = 1;
    decrRefCount(o);
}

} // namespace
