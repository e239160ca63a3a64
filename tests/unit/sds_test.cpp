/*
 * Pins down sds strings: a handle that points at the content, with the counts and a type byte in
 * front and a NUL behind. Calls that may grow or shrink the block return a new handle, which the
 * tests assign back before using the string again, while calls such as sdsrange, sdstrim and
 * sdsclear edit in place. Accessors are checked against the raw header bytes and against zmalloc
 * totals, so layout, growth rule and memory balance are tested together. Many tests walk a table
 * of cases and then probe edge inputs such as null, empty or embedded NULs.
 */
#include "sds.h"
#include "zmalloc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

/* Every test must give back every byte it took. GoogleTest keeps its trace stack for the
 * life of the thread, so it is grown before the baseline is taken. */
class SdsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            // Three live traces exceed the deepest nesting used by the tests below, which is two.
            SCOPED_TRACE("warm-up");
            SCOPED_TRACE("warm-up");
            SCOPED_TRACE("warm-up");
        }
        start_ = zmalloc_used_memory();
    }
    // Runs after the test body has returned, so its std::string and std::vector locals are already
    // released, and a string or token array left unfreed shows up as a difference.
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), start_); }
    size_t start_ = 0;
};

// Reads the length from the header instead of searching for a NUL, so binary content compares in
// full. The view dangles once the string is freed or moved.
std::string_view view(const char *s) {
    return {s, sdslen(s)};
}

/* The header bytes in front of the handle, read without going through the accessors:
 * len, free, then the type byte. */
struct RawHeader {
    unsigned long long len, free;
    unsigned type, size;
};
// The type byte is directly before the handle in each layout, so it can be read first and tells
// where the header starts. For type 1 the width is 2 and the size 5: len is at s-5, free at s-3,
// type at s-1.
RawHeader rawHeader(const char *s) {
    // Zeroed first because the copies below fill only the low 1, 2 or 4 bytes of each wide field.
    RawHeader h{};
    h.type = static_cast<unsigned char>(s[-1]);
    const unsigned width = h.type == 0 ? 1 : h.type == 1 ? 2 : 4; /* bytes per count */
    h.size = 2 * width + 1;
    memcpy(&h.len, s - h.size, width); /* little-endian host */
    memcpy(&h.free, s - h.size + width, width);
    return h;
}

TEST_F(SdsTest, HeaderIsTwoCountsAndATypeBeforeTheBytesAndANulAfter) {
    sds s = sdsnewlen("a\0b", 3);
    RawHeader h = rawHeader(s);
    EXPECT_EQ(h.type, 0u); /* 8-bit counts: a 3-byte header */
    EXPECT_EQ(h.len, 3u);
    EXPECT_EQ(h.free, 0u);
    EXPECT_EQ(view(s), std::string_view("a\0b", 3));
    EXPECT_EQ(s[3], '\0');
    EXPECT_EQ(sdsAllocSize(s), 3u + 3 + 0 + 1);
    // The allocator may round a request up, so the real block can be larger than header, content,
    // spare room and NUL together.
    EXPECT_GE(zmalloc_size_sds(s), sdsAllocSize(s));
    EXPECT_EQ(zmalloc_used_memory() - start_, zmalloc_size_sds(s)); /* one block */

    s = sdsMakeRoomFor(s, 10);
    h = rawHeader(s);
    EXPECT_EQ(h.len, 3u);
    EXPECT_EQ(h.free, 26u - 3); /* (3 + 10) * 2 */
    EXPECT_EQ(sdsAllocSize(s), 3u + 26 + 1);
    sdsfree(s);
    // Freeing a null handle is allowed and does nothing.
    sdsfree(nullptr);
}

/* The type is the narrowest whose counts hold the capacity; growing and shrinking across a
 * boundary moves the content into the other header intact. */
TEST_F(SdsTest, HeaderTypeFollowsTheCapacity) {
    struct Case {
        size_t len;
        unsigned type, size;
    };
    // Pairs on either side of each limit: 255 is the largest one-byte count and 256 needs two
    // bytes; 65535 is the largest two-byte count and 65536 needs four.
    const Case cases[] = {{0, 0, 3},     {255, 0, 3},   {256, 1, 5},
                          {65535, 1, 5}, {65536, 2, 9}, {1 << 20, 2, 9}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string content(c.len, 'x');
        // A repeating alphabet instead of one letter, so that content shifted by a wrong header
        // size would be noticed.
        for (size_t j = 0; j < c.len; j++)
            content[j] = static_cast<char>('a' + j % 26);
        const size_t mark = zmalloc_used_memory(); /* the std::string is counted too */
        sds s = sdsnewlen(content.data(), c.len);
        RawHeader h = rawHeader(s);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.size, c.size);
        EXPECT_EQ(h.len, c.len);
        EXPECT_EQ(sdsHdrSize(s), c.size);
        EXPECT_EQ(sdsAllocSize(s), c.size + c.len + 1);
        /* The block is found from the handle whatever the header: output buffers count
         * their strings with this. */
        EXPECT_EQ(zmalloc_size_sds(s), zmalloc_used_memory() - mark);

        /* One more byte of room: doubling may need the next type; the content stays. */
        s = sdsMakeRoomFor(s, 1);
        // For 255 bytes the request is 256, doubled to a capacity of 512, so the header grows from
        // 3 to 5 bytes and the content has to move with it.
        EXPECT_EQ(view(s), content);
        EXPECT_EQ(s[c.len], '\0');
        EXPECT_EQ(rawHeader(s).len, c.len);
        EXPECT_EQ(sdsAllocSize(s), sdsHdrSize(s) + sdslen(s) + sdsavail(s) + 1);
        s = sdscatlen(s, "!", 1);
        EXPECT_EQ(zmalloc_size_sds(s), zmalloc_used_memory() - mark);
        EXPECT_EQ(view(s), content + "!");
        // Takes the "!" back by length alone; its byte becomes spare room until the block is
        // trimmed below.
        sdsIncrLen(s, -1);

        /* Back to the exact size: the narrowest type again. */
        s = sdsRemoveFreeSpace(s);
        EXPECT_EQ(view(s), content);
        EXPECT_EQ(rawHeader(s).type, c.type);
        EXPECT_EQ(sdsavail(s), 0u);
        sdsfree(s);
    }
}

TEST_F(SdsTest, ConstructorsGiveExactLengthAndNoSpareRoom) {
    // A null source with a length means that many zero bytes, while sdsnew(nullptr) below means
    // the empty string.
    sds zero = sdsnewlen(nullptr, 4);
    EXPECT_EQ(view(zero), std::string_view("\0\0\0\0", 4));
    sds empty = sdsempty();
    sds fromNull = sdsnew(nullptr);
    sds c = sdsnew("hello");
    sds d = sdsdup(zero);
    for (sds s : {empty, fromNull}) {
        EXPECT_EQ(sdslen(s), 0u);
        EXPECT_EQ(sdsavail(s), 0u);
        EXPECT_STREQ(s, "");
    }
    EXPECT_EQ(view(c), "hello");
    EXPECT_EQ(sdsavail(c), 0u);
    EXPECT_EQ(view(d), view(zero));
    // The duplicate must be a block of its own, since both handles are freed below.
    EXPECT_NE(d, zero);
    for (sds s : {zero, empty, fromNull, c, d})
        sdsfree(s);
}

TEST_F(SdsTest, FromLongLongPrintsEveryValueExactly) {
    struct Case {
        long long value;
        const char *text;
    };
    // LLONG_MIN is the delicate value: its magnitude does not fit in a long long, so plain
    // negation would overflow.
    const Case cases[] = {{0, "0"},
                          {-1, "-1"},
                          {7, "7"},
                          {1234567890, "1234567890"},
                          {LLONG_MAX, "9223372036854775807"},
                          {LLONG_MIN, "-9223372036854775808"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sds s = sdsfromlonglong(c.value);
        EXPECT_EQ(view(s), c.text);
        EXPECT_EQ(sdsavail(s), 0u);
        sdsfree(s);
    }
}

/* A string in caller storage reads like any other and allocates nothing; what does not fit
 * the storage or a one-byte length is refused. */
TEST_F(SdsTest, InitInPlaceBuildsAStringInCallerStorage) {
    char storage[16];
    size_t before = zmalloc_used_memory();
    // The 16 bytes hold a 3-byte header, the content and a NUL, which leaves 12 for content: 12
    // bytes are accepted below and 13 refused. The string belongs to the caller's array, so it is
    // never passed to sdsfree.
    sds s = sdsInitInPlace(storage, sizeof(storage), "GET\0x", 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zmalloc_used_memory(), before);
    EXPECT_EQ(s, storage + 3);
    EXPECT_EQ(sdslen(s), 5u);
    EXPECT_EQ(sdsavail(s), 0u);
    EXPECT_EQ(std::string(s, 5), std::string("GET\0x", 5));
    EXPECT_EQ(s[5], '\0');
    // Builds over the same storage, so s no longer describes "GET\0x" from here on.
    EXPECT_NE(sdsInitInPlace(storage, sizeof(storage), "123456789012", 12), nullptr);
    EXPECT_EQ(sdsInitInPlace(storage, sizeof(storage), "1234567890123", 13), nullptr);
    std::string big(256, 'x');
    std::vector<char> roomy(300);
    // 256 bytes would need only 260 of the 300 available, but the length does not fit in one byte.
    // 255 is the largest that passes.
    EXPECT_EQ(sdsInitInPlace(roomy.data(), roomy.size(), big.data(), big.size()), nullptr);
    EXPECT_NE(sdsInitInPlace(roomy.data(), roomy.size(), big.data(), 255), nullptr);
}

TEST_F(SdsTest, MakeRoomForDoublesBelowOneMebibyteThenAddsOne) {
    struct Case {
        size_t len, addlen, capacity; /* capacity = len + free afterwards */
    };
    // The rule looks at newlen = len + addlen. For {5, 1} it is 6, doubled to 12. For {1048575, 1}
    // it is exactly 1048576, no longer below the limit, so 1048576 is added instead of doubling.
    const Case cases[] = {
        {0, 10, 20},
        {5, 1, 12},
        {1048000, 1000, 1049000 + 1048576},
        {524287, 1, 1048576},  /* newlen 524288 is below the limit: doubled */
        {1048575, 0, 1048575}, /* free 0 >= 0: untouched */
        {1048575, 1, 1048576 + 1048576},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        SCOPED_TRACE(c.addlen);
        sds s = sdsnewlen(nullptr, c.len);
        s = sdsMakeRoomFor(s, c.addlen);
        EXPECT_EQ(sdslen(s), c.len);
        EXPECT_EQ(sdslen(s) + sdsavail(s), c.capacity);
        EXPECT_EQ(sdsAllocSize(s), sdsHdrSize(s) + c.capacity + 1);
        EXPECT_EQ(sdsHdrSize(s), c.capacity < 256 ? 3u : c.capacity < 65536 ? 5u : 9u);
        sdsfree(s);
    }
}

TEST_F(SdsTest, MakeRoomForWithEnoughSpareKeepsTheHandle) {
    sds s = sdsMakeRoomFor(sdsnew("abc"), 10);
    sds before = s;
    // Asks for exactly the 23 spare bytes (capacity 26 minus 3), the largest request that must not
    // reallocate.
    s = sdsMakeRoomFor(s, sdsavail(s));
    EXPECT_EQ(s, before);
    EXPECT_EQ(view(s), "abc");
    sdsfree(s);
}

TEST_F(SdsTest, AppendsGrowByTheDoublingRule) {
    sds s = sdsempty();
    std::vector<size_t> capacities;
    for (int i = 0; i < 40; i++) {
        s = sdscatlen(s, "x", 1);
        size_t cap = sdslen(s) + sdsavail(s);
        // Records a capacity only when it changes, so the list holds one entry per growth step
        // over the 40 appends.
        if (capacities.empty() || capacities.back() != cap) capacities.push_back(cap);
    }
    /* each growth asks for one byte past the full capacity c and gets 2 * (c + 1) */
    EXPECT_EQ(capacities, (std::vector<size_t>{2, 6, 14, 30, 62}));
    EXPECT_EQ(view(s), std::string(40, 'x'));
    sdsfree(s);

    std::string expect;
    s = sdsempty();
    const char *pieces[] = {"ab", "", "cde"};
    for (const char *p : pieces) {
        s = sdscat(s, p);
        expect += p;
    }
    // sdscat takes a C string and would stop at this leading NUL; sdscatsds goes by the stored
    // length and appends both bytes.
    sds t = sdsnewlen("\0z", 2);
    s = sdscatsds(s, t);
    expect.append("\0z", 2);
    EXPECT_EQ(view(s), expect);
    EXPECT_EQ(s[sdslen(s)], '\0');
    sdsfree(t);
    sdsfree(s);
}

TEST_F(SdsTest, CopyReplacesContentAndGrowsFromTheNewLength) {
    sds s = sdsnew("hello world");
    sds before = s;
    s = sdscpy(s, "abc"); /* fits: same block, capacity kept */
    EXPECT_EQ(s, before);
    EXPECT_EQ(view(s), "abc");
    // The original capacity of 11 is kept, so 11 - 3 = 8 bytes are spare.
    EXPECT_EQ(sdsavail(s), 8u);
    s = sdscpylen(s, "0123456789abcdefghij", 20); /* asks for 20 - 3 more: capacity 40 */
    EXPECT_EQ(view(s), "0123456789abcdefghij");
    EXPECT_EQ(sdslen(s) + sdsavail(s), 40u);
    // The source points into the string itself. This relies on 5 bytes fitting the capacity of 40,
    // since moving the block would leave the source pointer dangling.
    s = sdscpylen(s, s + 10, 5); /* overlapping source */
    EXPECT_EQ(view(s), "abcde");
    sdsfree(s);
}

TEST_F(SdsTest, GrowZeroFillsThroughTheTerminator) {
    sds s = sdsnew("ab");
    s = sdsMakeRoomFor(s, 10);
    // Also overwrites the NUL at s[2], so growing must write both the zeros and a new terminator.
    // The last byte of the block, reserved for the NUL at full capacity, is not touched.
    memset(s + 2, 'Q', sdsavail(s)); /* dirty spare room must not leak through */
    s = sdsgrowzero(s, 6);
    EXPECT_EQ(view(s), std::string_view("ab\0\0\0\0", 6));
    EXPECT_EQ(s[6], '\0');
    EXPECT_EQ(sdslen(s) + sdsavail(s), 24u); /* earlier capacity (2 + 10) * 2 kept */
    s = sdsgrowzero(s, 3);                   /* shorter: nothing changes */
    EXPECT_EQ(sdslen(s), 6u);
    s = sdsgrowzero(s, 100); /* asks for 94 more: capacity 200 */
    EXPECT_EQ(sdslen(s), 100u);
    EXPECT_EQ(sdslen(s) + sdsavail(s), 200u);
    // Only the 94 new bytes are compared here; the first six were checked above.
    EXPECT_EQ(view(s).substr(6), std::string(94, '\0'));
    sdsfree(s);
}

TEST_F(SdsTest, LengthBookkeepingMovesBytesBetweenLenAndFree) {
    sds s = sdsnew("hello world");
    // A hand-written NUL leaves len at 11. sdsupdatelen measures up to the first NUL and hands the
    // other 6 bytes to free, so len + free stays 11.
    s[5] = '\0';
    sdsupdatelen(s);
    EXPECT_EQ(sdslen(s), 5u);
    EXPECT_EQ(sdsavail(s), 6u);
    sdsclear(s);
    EXPECT_EQ(sdslen(s), 0u);
    EXPECT_EQ(sdsavail(s), 11u);
    EXPECT_EQ(s[0], '\0');

    /* A socket-style read straight into the spare room. */
    memcpy(s, "abcdefgh", 8);
    // Must follow the copy: it moves 8 bytes from free to len and writes the terminator, which
    // memcpy did not. The increment may not exceed the spare room.
    sdsIncrLen(s, 8);
    EXPECT_EQ(view(s), "abcdefgh");
    EXPECT_EQ(sdsavail(s), 3u);
    // A negative increment cuts from the end and gives the bytes back to free.
    sdsIncrLen(s, -3);
    EXPECT_EQ(view(s), "abcde");
    EXPECT_EQ(s[5], '\0');
    EXPECT_EQ(sdsavail(s), 6u);

    s = sdsRemoveFreeSpace(s);
    EXPECT_EQ(view(s), "abcde");
    EXPECT_EQ(sdsavail(s), 0u);
    EXPECT_EQ(sdsAllocSize(s), 3u + 5 + 1);
    sdsfree(s);
}

// A fresh sdsnew string has no spare room, so even one byte is too many. The pattern repeats the
// asserted expression with its regex characters escaped, so a change to that expression has to be
// made here as well. The string dies with the child process.
TEST(SdsDeathTest, IncrLenPastTheSpareRoomIsFatal) {
    EXPECT_DEATH(
        {
            sds s = sdsnew("ab");
            sdsIncrLen(s, 1);
        },
        "sds.c:[0-9]+ 'incr >= 0 \\? static_cast<size_t>\\(incr\\) <= free : "
        "static_cast<size_t>\\(-incr\\) <= len' is not true");
}

TEST_F(SdsTest, RangeHandlesNegativeAndOutOfRangeIndexes) {
    struct Case {
        ssize_t start, end;
        const char *result;
    };
    // Negative indexes count from the end: -5 becomes 11 - 5 = 6, giving "World". Results still
    // below zero clamp to 0, so {-100, -100} yields "H". An end past the last byte clamps to 10, a
    // start past it gives an empty string, and so does start > end, as in {3, -9}, which becomes 3
    // and 2.
    const Case cases[] = {
        {1, -1, "ello World"}, {-5, -1, "World"}, {5, 2, ""},      {0, 100, "Hello World"},
        {100, 200, ""},        {0, 0, "H"},       {-100, 1, "He"}, {-100, -100, "H"},
        {10, 10, "d"},         {11, 11, ""},      {3, -9, ""},     {-1, -2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "," << c.end);
        sds s = sdsnew("Hello World");
        sdsrange(s, c.start, c.end);
        EXPECT_EQ(view(s), c.result);
        EXPECT_EQ(s[sdslen(s)], '\0');
        EXPECT_EQ(sdslen(s) + sdsavail(s), 11u); /* never reallocated */
        sdsfree(s);
    }
    // An empty string has no last index to clamp to, so it must stay empty for whatever range is
    // given.
    sds e = sdsempty();
    sdsrange(e, 0, -1);
    sdsrange(e, 3, 5);
    EXPECT_EQ(sdslen(e), 0u);
    EXPECT_EQ(sdsavail(e), 0u);
    sdsfree(e);
}

TEST_F(SdsTest, TrimStripsSetBytesFromBothEnds) {
    struct Case {
        const char *in, *cset, *out;
    };
    // cset is a set of bytes, not a prefix or suffix: their order and repetition at the ends do
    // not matter, and trimming stops at the first byte outside the set.
    const Case cases[] = {
        {"xxciaoyyy", "xy", "ciao"}, {"xyxyyx", "xy", ""}, {"ciao", "xy", "ciao"}, {"", "xy", ""},
        {" a b ", " ", "a b"},       {"x", "x", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        sds s = sdsnew(c.in);
        sds r = sdstrim(s, c.cset);
        EXPECT_EQ(r, s);
        EXPECT_EQ(view(s), c.out);
        // Trimmed bytes become spare room, so the capacity is still the input length.
        EXPECT_EQ(sdslen(s) + sdsavail(s), strlen(c.in));
        sdsfree(s);
    }
    // Both ends are NUL, so trimming stops at once and the "a" inside survives although it is in
    // the set.
    sds n = sdsnewlen("\0ab\0", 4); /* NUL is not a member of any C-string set */
    n = sdstrim(n, "a");
    EXPECT_EQ(view(n), std::string_view("\0ab\0", 4));
    sdsfree(n);
}

TEST_F(SdsTest, CaseMappingAndMapcharsWorkInPlace) {
    // The byte \xC0 and the digit have no case mapping here and must come through both directions
    // unchanged.
    sds s = sdsnewlen("Hello\xC0World1", 12);
    sdstolower(s);
    EXPECT_EQ(view(s), "hello\xC0world1");
    sdstoupper(s);
    EXPECT_EQ(view(s), "HELLO\xC0WORLD1");
    sdsfree(s);

    s = sdsnew("hello");
    EXPECT_EQ(sdsmapchars(s, "ho", "0h", 2), s); /* h->0, o->h: no chaining h->0 or o->h->0 */
    EXPECT_EQ(view(s), "0ellh");
    sdsmapchars(s, "ll", "ab", 2); /* the first match wins */
    EXPECT_EQ(view(s), "0eaah");
    sdsfree(s);
}

TEST_F(SdsTest, CompareOrdersByBytesThenLength) {
    struct Case {
        std::string_view a, b;
        int sign;
    };
    const Case cases[] = {
        {"foo", "foa", 1},
        {"bar", "barx", -1},
        {"", "", 0},
        {"abc", "abc", 0},
        {"a", "", 1},
        {"\x80", "\x7f", 1}, /* unsigned bytes */
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        sds a = sdsnewlen(c.a.data(), c.a.size());
        sds b = sdsnewlen(c.b.data(), c.b.size());
        int r = sdscmp(a, b);
        // Reduces the result to -1, 0 or 1, because only its sign is checked, not its size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        sdsfree(a);
        sdsfree(b);
    }
}

TEST_F(SdsTest, CatreprEscapesEveryClassOfByte) {
    struct Case {
        std::string_view in, out;
    };
    // Space and ~ are the two ends of printable ASCII and stay as they are; 0x1f and 0x7f lie just
    // outside and turn into lowercase \x escapes. Quotes and backslashes get a backslash, and
    // common control bytes use their short names.
    const Case cases[] = {
        {std::string_view("a\0\"\n\xff", 5), "\"a\\x00\\\"\\n\\xff\""},
        {"\\\r\t\a\b", "\"\\\\\\r\\t\\a\\b\""},
        {" ~\x1f\x7f", "\" ~\\x1f\\x7f\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        sds s = sdsnew("pre:");
        s = sdscatrepr(s, c.in.data(), c.in.size());
        EXPECT_EQ(view(s), std::string("pre:") + std::string(c.out));
        sdsfree(s);
    }
    sds s = sdscatrepr(sdsempty(), "a\0\"\n\xff", 5);
    // Two quotes, "a", two 4-character hex escapes and two 2-character escapes: 2 + 1 + 8 + 4 =
    // 15.
    EXPECT_EQ(sdslen(s), 15u);
    sdsfree(s);
}

TEST_F(SdsTest, CatprintfFormatsOutputOfAnyLength) {
    sds s = sdscatprintf(sdsnew("x="), "%d,%s", 42, "ok");
    EXPECT_EQ(view(s), "x=42,ok");
    std::string longText(1000, 'L');
    s = sdscatprintf(s, "[%s]", longText.c_str()); /* far beyond the first 16-byte buffer */
    EXPECT_EQ(view(s), "x=42,ok[" + longText + "]");
    // The format yields exactly width characters. With its NUL, width 15 fills 16 bytes and width
    // 16 is the first that does not fit.
    for (int width = 10; width <= 20; width++) { /* around the first buffer's boundary */
        SCOPED_TRACE(width);
        sds t = sdscatprintf(sdsempty(), "%0*d", width, 7);
        EXPECT_EQ(view(t), std::string(width - 1, '0') + "7");
        sdsfree(t);
    }
    sdsfree(s);
}

TEST_F(SdsTest, JoinPutsTheSeparatorOnlyBetweenElements) {
    char a[] = "a", b[] = "bc", c[] = "";
    char *argv[] = {a, b, c};
    sds s = sdsjoin(argv, 3, ", ");
    // The trailing separator is correct: it stands between "bc" and the empty third element.
    EXPECT_EQ(view(s), "a, bc, ");
    sdsfree(s);
    s = sdsjoin(argv, 1, ", ");
    EXPECT_EQ(view(s), "a");
    sdsfree(s);
    // No elements gives an empty string, not null, and it still has to be freed.
    s = sdsjoin(argv, 0, ", ");
    EXPECT_EQ(view(s), "");
    sdsfree(s);
}

// Copies by stored length, so NULs survive, and leaves ownership of the tokens with the caller,
// who frees them after comparing.
std::vector<std::string> tokensOf(sds *tokens, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; i++)
        out.emplace_back(tokens[i], sdslen(tokens[i]));
    return out;
}

TEST_F(SdsTest, SplitlenProducesAnElementBetweenEverySeparator) {
    struct Case {
        std::string_view in, sep;
        std::vector<std::string> out;
    };
    // n separators give n + 1 elements, empty ones included. Matching runs left to right without
    // overlap: in "a--b---c" the first two of the three dashes are consumed and the third stays in
    // "-c".
    const Case cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {",", ",", {"", ""}},
        {"abc", ",", {"abc"}},
        {"a--b---c", "--", {"a", "b", "-c"}},
        {"a--", "---", {"a--"}}, /* shorter than the separator */
        {"1 2 3 4 5 6 7 8 9 10 11 12",
         " ",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}}, /* array regrowth */
        {std::string_view("x\0y", 3), std::string_view("\0", 1), {"x", "y"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in));
        // Starts at -1 so that a call that forgets to set the count cannot pass for one that found
        // none.
        int count = -1;
        sds *tokens = sdssplitlen(c.in.data(), static_cast<ssize_t>(c.in.size()), c.sep.data(),
                                  static_cast<int>(c.sep.size()), &count);
        ASSERT_NE(tokens, nullptr);
        EXPECT_EQ(tokensOf(tokens, count), c.out);
        sdsfreesplitres(tokens, count);
    }
    int count = -1;
    // An empty separator or a negative length is an error: null with a count of 0. Zero-length
    // input, tried further down, is valid and returns a non-null array without elements, which
    // must be freed.
    EXPECT_EQ(sdssplitlen("abc", 3, ",", 0, &count), nullptr);
    EXPECT_EQ(count, 0);
    count = -1;
    EXPECT_EQ(sdssplitlen("abc", -1, ",", 1, &count), nullptr);
    EXPECT_EQ(count, 0);
    count = -1;
    sds *empty = sdssplitlen("abc", 0, ",", 1, &count);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(count, 0);
    sdsfreesplitres(empty, count);
    sdsfreesplitres(nullptr, 0);
}

TEST_F(SdsTest, SplitargsFollowsTheQuotingRules) {
    struct Case {
        const char *line;
        bool ok;
        std::vector<std::string> args;
    };
    // A quoted part may begin inside a word, so ab"cd" gives abcd, but a closing quote must be
    // followed by a space or the end, so "foo"bar is refused. In double quotes \x needs two hex
    // digits; otherwise the backslash is dropped and the x kept, which turns \x4g into x4g.
    // Unknown escapes such as \q lose their backslash too.
    const Case cases[] = {
        {"set key \"hello\\x41\\n\"", true, {"set", "key", std::string("helloA\n")}},
        {"'it\\'s'", true, {"it's"}},
        {"\"\"", true, {""}},
        {"''", true, {""}},
        {"   ", true, {}},
        {"", true, {}},
        {"ab\"cd\" ef", true, {"abcd", "ef"}},
        {"  a\tb\r\nc  ", true, {"a", "b", "c"}},
        {"\"\\x4g\\q\\\\\\\"\\r\\t\\b\\a\"",
         true,
         {"x4g"
          "q\\\"\r\t\b\a"}},
        {"\"\\x00\\xFf\"", true, {std::string("\0\xff", 2)}},
        {"'a\\nb\\ c'", true, {"a\\nb\\ c"}}, /* no escapes but \' in single quotes */
        {"\"a\"\t\"b\"", true, {"a", "b"}},
        {"\"foo\"bar", false, {}},
        {"'foo'bar", false, {}},
        {"\"unterminated", false, {}},
        {"'unterminated", false, {}},
        {"ok \"trailing\\", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        int argc = -1;
        sds *argv = sdssplitargs(c.line, &argc);
        if (!c.ok) {
            // Failure leaves nothing for the caller to free. In the last case "ok" was already
            // complete when the open quote failed, so the fixture's balance check also proves that
            // earlier tokens are released.
            EXPECT_EQ(argv, nullptr);
            EXPECT_EQ(argc, 0);
            continue;
        }
        // A blank line is a success without arguments: the array is non-null and argc is 0, which
        // sets it apart from a syntax error.
        ASSERT_NE(argv, nullptr);
        EXPECT_EQ(tokensOf(argv, argc), c.args);
        sdsfreesplitres(argv, argc);
    }
}

} // namespace
