#include "ziplist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zmalloc.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes blobOf(const unsigned char *zl) {
    return Bytes(zl, zl + ziplistBlobLen(zl));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes repeat(uint8_t b, size_t n) {
    return Bytes(n, b);
}

const unsigned char *u8(std::string_view s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

[[nodiscard]] unsigned char *push(unsigned char *zl, std::string_view s, int where = ZIPLIST_TAIL) {
    return ziplistPush(zl, u8(s), static_cast<unsigned int>(s.size()), where);
}

/* The entry at p as a client would read it: the bytes, or the integer's decimal text. */
std::string textAt(unsigned char *p) {
    unsigned char *s = nullptr;
    unsigned int len = 0;
    long long v = 0;
    if (!ziplistGet(p, &s, &len, &v)) return "<none>";
    return s ? std::string(reinterpret_cast<char *>(s), len) : std::to_string(v);
}

std::vector<std::string> contents(unsigned char *zl) {
    std::vector<std::string> out;
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p))
        out.push_back(textAt(p));
    return out;
}

bool sound(const unsigned char *zl) {
    return ziplistValidateIntegrity(zl, ziplistBlobLen(zl)) == 1;
}

/* Every test checks that its blocks were released: zmalloc_used_memory() is back to its value
 * at SetUp. Test bodies stream failure messages rather than SCOPED_TRACE, which would keep a
 * gtest allocation alive across the measured window. */
class ZiplistTest : public ::testing::Test {
  protected:
    void SetUp() override { start_ = zmalloc_used_memory(); }
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), start_); }
    size_t start_ = 0;
};

TEST_F(ZiplistTest, NewIsTheElevenByteEmptyBlock) {
    unsigned char *zl = ziplistNew();
    EXPECT_EQ(blobOf(zl), (Bytes{0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF}));
    EXPECT_EQ(ziplistLen(zl), 0u);
    EXPECT_EQ(ziplistIndex(zl, 0), nullptr);
    EXPECT_EQ(ziplistIndex(zl, -1), nullptr);
    unsigned char *end = zl + 10;
    EXPECT_EQ(ziplistPrev(zl, end), nullptr);
    EXPECT_EQ(ziplistNext(zl, end), nullptr);
    EXPECT_EQ(ziplistGet(end, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(ziplistGet(nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(ziplistCompare(end, u8("x"), 1), 0u);
    EXPECT_EQ(ziplistFind(end, u8("x"), 1, 0), nullptr);
    EXPECT_TRUE(sound(zl));
    zfree(zl);
}

TEST_F(ZiplistTest, SmallListsHaveExactBlocks) {
    /* header: total bytes | tail offset | count; then the entries; then FF */
    unsigned char *zl = push(push(ziplistNew(), "hello"), "12");
    EXPECT_EQ(blobOf(zl), cat({{0x14, 0, 0, 0, 0x11, 0, 0, 0, 0x02, 0},
                               {0x00, 0x05, 'h', 'e', 'l', 'l', 'o'},
                               {0x07, 0xFD}, /* 12 is an immediate */
                               {0xFF}}));
    zfree(zl);

    zl = push(push(ziplistNew(), "hello"), "1024");
    EXPECT_EQ(blobOf(zl), cat({{0x16, 0, 0, 0, 0x11, 0, 0, 0, 0x02, 0},
                               {0x00, 0x05, 'h', 'e', 'l', 'l', 'o'},
                               {0x07, 0xC0, 0x00, 0x04},
                               {0xFF}}));
    EXPECT_EQ(contents(zl), (std::vector<std::string>{"hello", "1024"}));
    zfree(zl);

    zl = push(push(ziplistNew(), "hello"), "1024", ZIPLIST_HEAD); /* same entries, reversed */
    EXPECT_EQ(blobOf(zl), cat({{0x16, 0, 0, 0, 0x0E, 0, 0, 0, 0x02, 0},
                               {0x00, 0xC0, 0x00, 0x04},
                               {0x04, 0x05, 'h', 'e', 'l', 'l', 'o'},
                               {0xFF}}));
    EXPECT_EQ(contents(zl), (std::vector<std::string>{"1024", "hello"}));
    zfree(zl);
}

/* The bytes one value takes as the only entry of a block: encoding and payload. */
struct EncodingCase {
    std::string_view text;
    Bytes entry; /* after the 1-byte previous length of 0 */
    bool integer;
};

const EncodingCase kEncodingCases[] = {
    {"0", {0xF1}, true},
    {"12", {0xFD}, true},
    {"13", {0xFE, 0x0D}, true},
    {"-1", {0xFE, 0xFF}, true},
    {"127", {0xFE, 0x7F}, true},
    {"-128", {0xFE, 0x80}, true},
    {"128", {0xC0, 0x80, 0x00}, true},
    {"-129", {0xC0, 0x7F, 0xFF}, true},
    {"32767", {0xC0, 0xFF, 0x7F}, true},
    {"32768", {0xF0, 0x00, 0x80, 0x00}, true},
    {"-32769", {0xF0, 0xFF, 0x7F, 0xFF}, true},
    {"8388607", {0xF0, 0xFF, 0xFF, 0x7F}, true},
    {"-8388608", {0xF0, 0x00, 0x00, 0x80}, true},
    {"8388608", {0xD0, 0x00, 0x00, 0x80, 0x00}, true},
    {"-8388609", {0xD0, 0xFF, 0xFF, 0x7F, 0xFF}, true},
    {"2147483647", {0xD0, 0xFF, 0xFF, 0xFF, 0x7F}, true},
    {"-2147483648", {0xD0, 0x00, 0x00, 0x00, 0x80}, true},
    {"2147483648", {0xE0, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}, true},
    {"-2147483649", {0xE0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}, true},
    {"9223372036854775807", {0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true},
    {"-9223372036854775808", {0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, true},
    /* Not canonical integers: stored as the bytes they are. */
    {"007", {0x03, '0', '0', '7'}, false},
    {"+5", {0x02, '+', '5'}, false},
    {"-0", {0x02, '-', '0'}, false},
    {"", {0x00}, false},
    {" 1", {0x02, ' ', '1'}, false},
    {"9223372036854775808",
     {0x13, '9', '2', '2', '3', '3', '7', '2', '0', '3',
      '6',  '8', '5', '4', '7', '7', '5', '8', '0', '8'},
     false},
};

TEST_F(ZiplistTest, ValuesTakeTheNarrowestEncoding) {
    for (const auto &c : kEncodingCases) {
        unsigned char *zl = push(ziplistNew(), c.text);
        Bytes entry = cat({{0x00}, c.entry});
        uint32_t total = static_cast<uint32_t>(10 + entry.size() + 1);
        Bytes expected =
            cat({{static_cast<uint8_t>(total), 0, 0, 0, 0x0A, 0, 0, 0, 0x01, 0}, entry, {0xFF}});
        EXPECT_EQ(blobOf(zl), expected) << "text '" << c.text << "'";

        unsigned char *p = ziplistIndex(zl, 0);
        unsigned char *s = reinterpret_cast<unsigned char *>(1);
        long long v = 0;
        ASSERT_EQ(ziplistGet(p, &s, nullptr, &v), 1u);
        EXPECT_EQ(s == nullptr, c.integer) << c.text;
        EXPECT_EQ(textAt(p), c.text);
        EXPECT_EQ(ziplistCompare(p, u8(c.text), static_cast<unsigned int>(c.text.size())), 1u)
            << c.text;
        EXPECT_EQ(ziplistFind(p, u8(c.text), static_cast<unsigned int>(c.text.size()), 0), p)
            << c.text;
        zfree(zl);
    }
}

TEST_F(ZiplistTest, StringLengthsUseTheShortestForm) {
    struct {
        size_t len;
        Bytes encoding;
    } cases[] = {
        {63, {0x3F}},
        {64, {0x40, 0x40}},
        {16383, {0x7F, 0xFF}},
        {16384, {0x80, 0x00, 0x00, 0x40, 0x00}},
    };
    for (const auto &c : cases) {
        std::string s(c.len, 'z');
        unsigned char *zl = push(ziplistNew(), s);
        ASSERT_EQ(ziplistBlobLen(zl), 10 + 1 + c.encoding.size() + c.len + 1) << c.len;
        EXPECT_EQ(Bytes(zl + 11, zl + 11 + c.encoding.size()), c.encoding) << c.len;
        EXPECT_EQ(textAt(ziplistIndex(zl, 0)), s) << c.len;
        EXPECT_TRUE(sound(zl)) << c.len;
        zfree(zl);
    }
}

const Bytes kHeaderOf2x254 = {0x10, 0x01, 0, 0, 0x08, 0x01, 0, 0, 0x02, 0};

TEST_F(ZiplistTest, PreviousLengthTakesFiveBytesFrom254) {
    /* A 250-byte string makes a 253-byte entry (1 + 2 + 250): its successor's field is 1 byte. */
    unsigned char *zl = push(push(ziplistNew(), std::string(250, 'a')), "x");
    EXPECT_EQ(blobOf(zl), cat({{0x0B, 0x01, 0, 0, 0x07, 0x01, 0, 0, 0x02, 0},
                               {0x00, 0x40, 0xFA},
                               repeat('a', 250),
                               {0xFD, 0x01, 'x', 0xFF}}));
    zfree(zl);

    /* One byte more: a 254-byte entry, so the field becomes FE and a little-endian u32. */
    Bytes expected = cat({kHeaderOf2x254,
                          {0x00, 0x40, 0xFB},
                          repeat('a', 251),
                          {0xFE, 0xFE, 0x00, 0x00, 0x00, 0x01, 'x', 0xFF}});
    zl = push(push(ziplistNew(), std::string(251, 'a')), "x");
    EXPECT_EQ(blobOf(zl), expected);
    zfree(zl);

    /* The same block built by inserting the big entry before the small one: the small entry's
     * field grows in place and the tail offset follows it. */
    zl = push(ziplistNew(), "x");
    zl = ziplistInsert(zl, ziplistIndex(zl, 0), u8(std::string(251, 'a')), 251);
    EXPECT_EQ(blobOf(zl), expected);

    /* Deleting the big entry shrinks the field back to one byte. */
    unsigned char *p = ziplistIndex(zl, 0);
    zl = ziplistDelete(zl, &p);
    EXPECT_EQ(blobOf(zl), (Bytes{0x0E, 0, 0, 0, 0x0A, 0, 0, 0, 0x01, 0, 0x00, 0x01, 'x', 0xFF}));
    EXPECT_EQ(p, zl + 10);
    zfree(zl);
}

/* Offsets of every entry, walking forward. */
std::vector<size_t> entryOffsets(unsigned char *zl) {
    std::vector<size_t> out;
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p))
        out.push_back(static_cast<size_t>(p - zl));
    return out;
}

Bytes prevField(unsigned char *zl, size_t offset) {
    return zl[offset] == 0xFE ? Bytes(zl + offset, zl + offset + 5) : Bytes{zl[offset]};
}

TEST_F(ZiplistTest, BigEntryCascadesThroughChainOf253ByteEntries) {
    unsigned char *zl = ziplistNew();
    for (char c = 'b'; c <= 'f'; c++)
        zl = push(zl, std::string(250, c)); /* 253 bytes each */
    zl = ziplistInsert(zl, ziplistIndex(zl, 0), u8(std::string(300, 'H')), 300); /* 303 bytes */

    /* Each field grows to 5 bytes, making its entry 257 bytes, which its successor must hold. */
    std::vector<size_t> off = entryOffsets(zl);
    ASSERT_EQ(off.size(), 6u);
    EXPECT_EQ(prevField(zl, off[1]), (Bytes{0xFE, 0x2F, 0x01, 0, 0})); /* 303 */
    for (size_t i = 2; i < 6; i++)
        EXPECT_EQ(prevField(zl, off[i]), (Bytes{0xFE, 0x01, 0x01, 0, 0})) << i; /* 257 */
    EXPECT_EQ(ziplistBlobLen(zl), 10 + 303 + 5 * 257 + 1u);
    EXPECT_EQ(ziplistIndex(zl, -1), zl + 10 + 303 + 4 * 257);
    EXPECT_TRUE(sound(zl));

    /* Removing the head shrinks the next field (it now needs 1 byte) and that entry back to 253
     * bytes; the cascade writes 253 into the following 5-byte field without shrinking it, and
     * stops there. */
    zl = ziplistDeleteRange(zl, 0, 1);
    off = entryOffsets(zl);
    ASSERT_EQ(off.size(), 5u);
    EXPECT_EQ(prevField(zl, off[0]), (Bytes{0x00}));
    EXPECT_EQ(prevField(zl, off[1]), (Bytes{0xFE, 0xFD, 0, 0, 0})); /* 253, kept in 5 bytes */
    for (size_t i = 2; i < 5; i++)
        EXPECT_EQ(prevField(zl, off[i]), (Bytes{0xFE, 0x01, 0x01, 0, 0}));
    EXPECT_EQ(ziplistBlobLen(zl), 10 + 253 + 4 * 257 + 1u);
    EXPECT_TRUE(sound(zl));
    EXPECT_EQ(contents(zl), (std::vector<std::string>{std::string(250, 'b'), std::string(250, 'c'),
                                                      std::string(250, 'd'), std::string(250, 'e'),
                                                      std::string(250, 'f')}));
    zfree(zl);
}

TEST_F(ZiplistTest, TinyEntryBeforeAnOversizedFieldShrinksTheBlock) {
    /* Build an entry whose 5-byte field holds a small size: the cascade leaves it that way. */
    unsigned char *zl = ziplistNew();
    zl = push(zl, std::string(300, 'A'));
    zl = push(zl, std::string(247, 'q')); /* 5 + 2 + 247 = 254 bytes */
    zl = push(zl, "r");
    zl = push(zl, "s");
    zl = ziplistDeleteRange(zl, 0, 1); /* q's entry: 250 bytes; r keeps FE FA 00 00 00 */
    std::vector<size_t> off = entryOffsets(zl);
    ASSERT_EQ(off.size(), 3u);
    ASSERT_EQ(prevField(zl, off[1]), (Bytes{0xFE, 0xFA, 0, 0, 0}));
    size_t before = ziplistBlobLen(zl);

    /* A 2-byte entry before r: r's field becomes 1 byte, so the block loses 2 bytes. */
    zl = ziplistInsert(zl, zl + off[1], u8("5"), 1);
    EXPECT_EQ(ziplistBlobLen(zl), before - 2);
    EXPECT_EQ(Bytes(zl + off[1], zl + ziplistBlobLen(zl)),
              (Bytes{0xFA, 0xF6, 0x02, 0x01, 'r', 0x03, 0x01, 's', 0xFF}));
    EXPECT_EQ(ziplistIndex(zl, -1), zl + off[1] + 5);
    EXPECT_EQ(ziplistLen(zl), 4u);
    EXPECT_TRUE(sound(zl));
    zfree(zl);
}

TEST_F(ZiplistTest, FindSkipsValuesAndComparesIntegersByCanonicalText) {
    unsigned char *zl = ziplistNew();
    for (std::string_view s : {"field-a", "value-a", "field-b", "value-b"})
        zl = push(zl, s);
    unsigned char *head = ziplistIndex(zl, 0);
    EXPECT_EQ(ziplistFind(head, u8("value-a"), 7, 1), nullptr);
    EXPECT_EQ(ziplistFind(head, u8("field-b"), 7, 1), ziplistIndex(zl, 2));
    EXPECT_EQ(ziplistFind(head, u8("value-a"), 7, 0), ziplistIndex(zl, 1));
    EXPECT_EQ(ziplistFind(head, u8("field-"), 6, 0), nullptr);
    zfree(zl);

    zl = ziplistNew();
    for (std::string_view s : {"12", "x", "012", "300", "12"})
        zl = push(zl, s);
    unsigned char *twelve = ziplistIndex(zl, 0);
    EXPECT_EQ(ziplistCompare(twelve, u8("12"), 2), 1u);
    EXPECT_EQ(ziplistCompare(twelve, u8("012"), 3), 0u);
    EXPECT_EQ(ziplistCompare(twelve, u8("+12"), 3), 0u);
    EXPECT_EQ(ziplistCompare(ziplistIndex(zl, 2), u8("012"), 3), 1u); /* stored as a string */
    EXPECT_EQ(ziplistFind(twelve, u8("012"), 3, 0), ziplistIndex(zl, 2));
    EXPECT_EQ(ziplistFind(twelve, u8("300"), 3, 0), ziplistIndex(zl, 3));
    EXPECT_EQ(ziplistFind(ziplistIndex(zl, 1), u8("12"), 2, 0), ziplistIndex(zl, 4));
    EXPECT_EQ(ziplistFind(twelve, u8("300"), 3, 1), nullptr); /* 300 sits at an odd index */
    zfree(zl);
}

TEST_F(ZiplistTest, IndexNextAndPrevWalkBothWays) {
    unsigned char *zl = ziplistNew();
    const std::vector<std::string> items = {"a", "1", std::string(300, 'L'), "-70000", "z"};
    for (const auto &s : items)
        zl = push(zl, s);
    const int n = static_cast<int>(items.size());
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(textAt(ziplistIndex(zl, i)), items[i]) << i;
        EXPECT_EQ(ziplistIndex(zl, i - n), ziplistIndex(zl, i)) << i;
    }
    EXPECT_EQ(ziplistIndex(zl, n), nullptr);
    EXPECT_EQ(ziplistIndex(zl, -n - 1), nullptr);
    EXPECT_EQ(ziplistIndex(zl, -1000), nullptr);

    std::vector<std::string> back;
    for (unsigned char *p = ziplistPrev(zl, zl + ziplistBlobLen(zl) - 1); p; p = ziplistPrev(zl, p))
        back.push_back(textAt(p));
    EXPECT_EQ(back, (std::vector<std::string>{"z", "-70000", std::string(300, 'L'), "1", "a"}));
    EXPECT_EQ(ziplistNext(zl, ziplistIndex(zl, -1)), nullptr);
    zfree(zl);
}

TEST_F(ZiplistTest, DeleteDuringForwardWalkLandsOnTheNextEntry) {
    unsigned char *zl = ziplistNew();
    for (int i = 0; i < 20; i++)
        zl = push(zl, i % 3 ? std::to_string(i * 1000) : std::string(260, 'a' + i));
    /* Drop every entry at an even position while walking. */
    unsigned char *p = ziplistIndex(zl, 0);
    int pos = 0;
    while (p && ziplistGet(p, nullptr, nullptr, nullptr)) {
        if (pos % 2 == 0)
            zl = ziplistDelete(zl, &p);
        else
            p = ziplistNext(zl, p);
        if (p && p[0] == 0xFF) p = nullptr;
        pos++;
    }
    std::vector<std::string> expected;
    for (int i = 1; i < 20; i += 2)
        expected.push_back(i % 3 ? std::to_string(i * 1000) : std::string(260, 'a' + i));
    EXPECT_EQ(contents(zl), expected);
    EXPECT_EQ(ziplistLen(zl), 10u);
    EXPECT_TRUE(sound(zl));

    /* Deleting the last entry leaves the position on the end byte. */
    p = ziplistIndex(zl, -1);
    zl = ziplistDelete(zl, &p);
    EXPECT_EQ(p, zl + ziplistBlobLen(zl) - 1);
    EXPECT_EQ(*p, 0xFF);
    zfree(zl);
}

TEST_F(ZiplistTest, DeleteRangeClampsAtTheEndAndIgnoresBadIndexes) {
    unsigned char *zl = ziplistNew();
    for (std::string_view s : {"a", "b", "c", "d", "e"})
        zl = push(zl, s);
    Bytes before = blobOf(zl);
    unsigned char *same = ziplistDeleteRange(zl, 5, 1);
    EXPECT_EQ(same, zl);
    same = ziplistDeleteRange(zl, -6, 2);
    EXPECT_EQ(same, zl);
    same = ziplistDeleteRange(zl, 1, 0);
    EXPECT_EQ(same, zl);
    EXPECT_EQ(blobOf(zl), before);

    zl = ziplistDeleteRange(zl, -2, 10); /* the last two */
    EXPECT_EQ(contents(zl), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(textAt(ziplistIndex(zl, -1)), "c");
    zl = ziplistDeleteRange(zl, 1, 1);
    EXPECT_EQ(contents(zl), (std::vector<std::string>{"a", "c"}));
    zl = ziplistDeleteRange(zl, 0, 100);
    EXPECT_EQ(blobOf(zl), (Bytes{0x0B, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0, 0xFF}));
    zfree(zl);
}

/* A block of n immediate entries (each 2 bytes: previous length, encoding F8), built directly:
 * pushing 65535 entries one at a time would copy the block tens of thousands of times. */
unsigned char *immediates(size_t n) {
    size_t total = 10 + 2 * n + 1;
    auto *zl = static_cast<unsigned char *>(zmalloc(total));
    auto put32 = [&](size_t off, size_t v) {
        for (int i = 0; i < 4; i++)
            zl[off + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put32(0, total);
    put32(4, n ? 10 + 2 * (n - 1) : 10);
    size_t count = std::min<size_t>(n, 65535);
    zl[8] = static_cast<unsigned char>(count);
    zl[9] = static_cast<unsigned char>(count >> 8);
    for (size_t i = 0; i < n; i++) {
        zl[10 + 2 * i] = i ? 2 : 0;
        zl[11 + 2 * i] = 0xF8; /* the integer 7 */
    }
    zl[total - 1] = 0xFF;
    return zl;
}

TEST_F(ZiplistTest, CountFieldSaturatesAt65535) {
    unsigned char *zl = immediates(65534);
    ASSERT_TRUE(sound(zl));
    zl = push(zl, "8");
    EXPECT_EQ(Bytes(zl + 8, zl + 10), (Bytes{0xFF, 0xFF})); /* exactly 65535 entries */
    zl = push(zl, "9");
    EXPECT_EQ(Bytes(zl + 8, zl + 10), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(ziplistLen(zl), 65536u); /* counted by walking; too big to store */
    EXPECT_EQ(Bytes(zl + 8, zl + 10), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(textAt(ziplistIndex(zl, -1)), "9");
    EXPECT_EQ(textAt(ziplistIndex(zl, -2)), "8");

    zl = ziplistDeleteRange(zl, 0, 2);
    EXPECT_EQ(Bytes(zl + 8, zl + 10), (Bytes{0xFF, 0xFF})); /* deletions leave it saturated */
    EXPECT_TRUE(sound(zl));
    EXPECT_EQ(ziplistLen(zl), 65534u); /* ... until a count below 65535 is stored back */
    EXPECT_EQ(Bytes(zl + 8, zl + 10), (Bytes{0xFE, 0xFF}));
    zl = ziplistDeleteRange(zl, -1, 1);
    EXPECT_EQ(Bytes(zl + 8, zl + 10), (Bytes{0xFD, 0xFF})); /* and kept exact from then on */
    EXPECT_EQ(ziplistLen(zl), 65533u);
    EXPECT_TRUE(sound(zl));
    zfree(zl);
}

/* A random value for the model test: integers at every width boundary, texts that look like
 * integers but are not canonical, and strings whose entries straddle the 254-byte previous-
 * length boundary (to set off cascades) and the 64- and 16384-byte length forms. */
std::string randomValue(std::mt19937_64 &rng) {
    static const long long edges[] = {
        0,        12,       13,         -1,           127,           128,           -128,
        -129,     32767,    32768,      -32768,       -32769,        8388607,       8388608,
        -8388608, -8388609, 2147483647, 2147483648LL, -2147483648LL, -2147483649LL, INT64_MAX,
        INT64_MIN};
    static const char *const odd[] = {"", "007", "+5", "-0", " 1", "1 ", "9223372036854775808"};
    switch (rng() % 8) {
    case 0:
        return std::to_string(edges[rng() % std::size(edges)]);
    case 1:
        return std::to_string(static_cast<long long>(rng() % 200) - 100);
    case 2:
        return std::to_string(static_cast<long long>(rng()) >> (rng() % 64));
    case 3:
        return odd[rng() % std::size(odd)];
    case 4:
    case 5:
        return std::string(245 + rng() % 12, static_cast<char>('a' + rng() % 26));
    case 6:
        return std::string(rng() % 70, static_cast<char>('A' + rng() % 26));
    default:
        return rng() % 50 == 0 ? std::string(16380 + rng() % 8, 'W')
                               : std::string(rng() % 300, static_cast<char>('0' + rng() % 10));
    }
}

TEST_F(ZiplistTest, RandomOperationsAgreeWithAVectorModel) {
    {
        std::mt19937_64 rng(7031);
        std::vector<std::string> model;
        unsigned char *zl = ziplistNew();
        for (int step = 0; step < 4000; step++) {
            unsigned op = rng() % 10;
            if (model.size() > 60) op = 9; /* keep the block small enough to check every step */
            std::string v = randomValue(rng);
            unsigned int vlen = static_cast<unsigned int>(v.size());
            if (op < 2) {
                zl = ziplistPush(zl, u8(v), vlen, ZIPLIST_HEAD);
                model.insert(model.begin(), v);
            } else if (op < 4) {
                zl = ziplistPush(zl, u8(v), vlen, ZIPLIST_TAIL);
                model.push_back(v);
            } else if (op < 7) {
                size_t at = rng() % (model.size() + 1);
                unsigned char *p = at == model.size() ? zl + ziplistBlobLen(zl) - 1
                                                      : ziplistIndex(zl, static_cast<int>(at));
                zl = ziplistInsert(zl, p, u8(v), vlen);
                model.insert(model.begin() + static_cast<long>(at), v);
            } else if (op < 8 && !model.empty()) {
                size_t at = rng() % model.size();
                unsigned char *p = ziplistIndex(zl, static_cast<int>(at));
                zl = ziplistDelete(zl, &p);
                model.erase(model.begin() + static_cast<long>(at));
                ASSERT_EQ(textAt(p), at < model.size() ? model[at] : "<none>") << "step " << step;
            } else if (!model.empty()) {
                int n = static_cast<int>(model.size());
                int index = static_cast<int>(rng() % (2 * n)) - n; /* negative indexes too */
                unsigned int num = static_cast<unsigned int>(rng() % 4);
                zl = ziplistDeleteRange(zl, index, num);
                size_t from = static_cast<size_t>(index < 0 ? index + n : index);
                size_t to = std::min(model.size(), from + num);
                model.erase(model.begin() + static_cast<long>(from),
                            model.begin() + static_cast<long>(to));
            }

            ASSERT_TRUE(sound(zl)) << "step " << step;
            ASSERT_EQ(ziplistLen(zl), model.size()) << "step " << step;
            ASSERT_EQ(contents(zl), model) << "step " << step;
            std::vector<std::string> back;
            for (unsigned char *p = ziplistIndex(zl, -1); p; p = ziplistPrev(zl, p))
                back.push_back(textAt(p));
            ASSERT_EQ(back, std::vector<std::string>(model.rbegin(), model.rend()))
                << "step " << step;
            if (!model.empty()) {
                size_t at = rng() % model.size();
                const std::string &want = model[at];
                unsigned char *found = ziplistFind(ziplistIndex(zl, 0), u8(want),
                                                   static_cast<unsigned int>(want.size()), 0);
                size_t first = static_cast<size_t>(std::find(model.begin(), model.end(), want) -
                                                   model.begin());
                ASSERT_EQ(found, ziplistIndex(zl, static_cast<int>(first))) << "step " << step;
            }
        }
        zfree(zl);
    }
}

/* A block copied into a heap block of exactly its size, so that any read past the end trips
 * the address sanitizer. */
struct ExactCopy {
    explicit ExactCopy(const uint8_t *p, size_t n)
        : data(static_cast<uint8_t *>(malloc(n ? n : 1))), size(n) {
        memcpy(data, p, n);
    }
    ~ExactCopy() { free(data); }
    ExactCopy(const ExactCopy &) = delete;
    ExactCopy &operator=(const ExactCopy &) = delete;
    uint8_t *data;
    size_t size;
};

/* A block with every kind of entry: immediates and each integer width, the three string
 * forms, and 5-byte previous lengths. */
Bytes variedBlock(bool with_huge_string) {
    unsigned char *zl = ziplistNew();
    for (std::string_view s : {"5", "-100", "1000", "-100000", "100000000", "10000000000"})
        zl = push(zl, s);
    zl = push(zl, std::string(300, 'p'));
    zl = push(zl, "short");
    zl = push(zl, std::string(70, 'm'));
    if (with_huge_string) zl = push(zl, std::string(16384, 'h'));
    zl = push(zl, "tail");
    Bytes b = blobOf(zl);
    zfree(zl);
    return b;
}

/* Uses an accepted block through the public calls, forward and backward. */
size_t walkAll(unsigned char *zl) {
    size_t n = 0;
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p)) {
        textAt(p);
        n++;
    }
    size_t m = 0;
    for (unsigned char *p = ziplistIndex(zl, -1); p; p = ziplistPrev(zl, p))
        m++;
    EXPECT_EQ(n, m);
    EXPECT_EQ(ziplistLen(zl), n);
    return n;
}

TEST(ZiplistValidate, AcceptsSoundBlocksAndRejectsEveryTruncation) {
    Bytes good = variedBlock(true);
    ASSERT_EQ(ziplistValidateIntegrity(good.data(), good.size()), 1);
    for (size_t n = 0; n < good.size(); n++) {
        ExactCopy c(good.data(), n);
        ASSERT_EQ(ziplistValidateIntegrity(c.data, c.size), 0) << "truncated to " << n;
    }
    /* Truncations that also fix up the total-bytes field and the end byte. */
    for (size_t n = 11; n < good.size(); n++) {
        ExactCopy c(good.data(), n);
        c.data[0] = static_cast<uint8_t>(n);
        c.data[1] = static_cast<uint8_t>(n >> 8);
        c.data[2] = static_cast<uint8_t>(n >> 16);
        c.data[n - 1] = 0xFF;
        ASSERT_EQ(ziplistValidateIntegrity(c.data, c.size), 0) << "truncated to " << n;
    }
}

TEST(ZiplistValidate, RejectsNamedCorruptions) {
    unsigned char *zl = ziplistNew();
    zl = push(zl, "ab");                  /* offset 10: 00 02 'a' 'b' */
    zl = push(zl, std::string(260, 'x')); /* offset 14: 04 41 04 ... (263 bytes) */
    zl = push(zl, "7");                   /* offset 277: FE 07 01 00 00 F8 */
    Bytes good = blobOf(zl);
    zfree(zl);
    ASSERT_EQ(good.size(), 284u);
    ASSERT_EQ(ziplistValidateIntegrity(good.data(), good.size()), 1);
    struct {
        const char *name;
        size_t offset;
        Bytes bytes;
    } corruptions[] = {
        {"total bytes one less", 0, {0x1B}},
        {"total bytes one more", 0, {0x1D}},
        {"tail offset at the second entry", 4, {0x0E, 0x00}},
        {"tail offset at the end byte", 4, {0x1B}},
        {"count one less", 8, {0x02}},
        {"count one more", 8, {0x04}},
        {"first entry has a predecessor", 10, {0x01}},
        {"previous length disagrees", 14, {0x05}},
        {"long previous length disagrees", 278, {0x08}},
        {"illegal integer encoding C1", 11, {0xC1}},
        {"encoding byte FF", 11, {0xFF}},
        {"string runs past the end", 15, {0x7F}},
        {"32-bit string length runs past the end", 11, {0x80, 0x00, 0x00, 0x10, 0x00}},
        {"end byte inside the entries", 277, {0xFF}},
        {"missing end byte", 283, {0xFE}},
    };
    for (const auto &c : corruptions) {
        Bytes bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<long>(c.offset));
        ExactCopy copy(bad.data(), bad.size());
        EXPECT_EQ(ziplistValidateIntegrity(copy.data, copy.size), 0) << c.name;
    }

    /* A saturated count is legal with fewer entries: deletions leave it that way. */
    Bytes saturated = good;
    saturated[8] = saturated[9] = 0xFF;
    ExactCopy copy(saturated.data(), saturated.size());
    EXPECT_EQ(ziplistValidateIntegrity(copy.data, copy.size), 1);
    EXPECT_EQ(ziplistLen(copy.data), 3u);
}

TEST(ZiplistValidate, EveryBitFlipIsRejectedOrSafeToUse) {
    Bytes good = variedBlock(false);
    int accepted = 0;
    for (size_t bit = 0; bit < good.size() * 8; bit++) {
        Bytes bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ExactCopy copy(bad.data(), bad.size());
        if (ziplistValidateIntegrity(copy.data, copy.size) == 0) continue;
        accepted++;
        walkAll(copy.data); /* an accepted block must be usable without reading outside it */
    }
    EXPECT_GT(accepted, 0); /* flips inside string payloads are harmless */
    EXPECT_LT(accepted, static_cast<int>(good.size() * 8));
}

/* A trusted block with an impossible encoding means memory is already corrupt: the process
 * stops through the assertion path rather than read through a garbage length. */
TEST(ZiplistDeathTest, IllegalEncodingInATrustedBlockStopsTheProcess) {
    unsigned char *zl = push(push(ziplistNew(), "ab"), "cd");
    zl[11] = 0xC1; /* first entry's encoding */
    const char *unknown = "ziplist.c:[0-9]+ 'unknown encoding' is not true";
    EXPECT_DEATH(ziplistNext(zl, zl + 10), unknown);
    EXPECT_DEATH(ziplistGet(zl + 10, nullptr, nullptr, nullptr), unknown);
    EXPECT_DEATH(ziplistFind(zl + 10, u8("cd"), 2, 0), unknown);
    zl[11] = 0x02;
    zl[14] = 0x00; /* second entry claims to have no predecessor */
    EXPECT_DEATH(ziplistPrev(zl, zl + 14), "ziplist.c:[0-9]+ 'entry.prevrawlen > 0' is not true");
    zfree(zl);
}

} // namespace
