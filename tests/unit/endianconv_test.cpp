/*
 * Checks byte swapping against exact memory images written by hand. The in-place reversals are
 * then compared with the value-returning ones, which ties both families to one result. The last
 * test covers the conversions whose outcome in memory must not depend on the host's byte order.
 */
#include "endianconv.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Endianconv, MemrevReversesBytesInPlaceAtAnyAlignment) {
    unsigned char buf[11] = {0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE};
    // Each reversal works on the previous one's output: 1 2 3 4 becomes 2 1 3 4, then 4 3 1 2. The
    // 0xEE bytes on both sides of the eight-byte operand reveal a write outside it.
    memrev16(buf + 1);
    const unsigned char want16[] = {0xEE, 2, 1, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(buf, want16, sizeof(buf)), 0);
    memrev32(buf + 1);
    const unsigned char want32[] = {0xEE, 4, 3, 1, 2, 5, 6, 7, 8, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(buf, want32, sizeof(buf)), 0);
    memrev64(buf + 1);
    const unsigned char want64[] = {0xEE, 8, 7, 6, 5, 2, 1, 3, 4, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(buf, want64, sizeof(buf)), 0);
}

TEST(Endianconv, IntrevMatchesMemrev) {
    uint64_t v64 = 0x0102030405060708ull;
    uint64_t m64 = v64;
    memrev64(&m64);
    EXPECT_EQ(intrev64(v64), m64);
    EXPECT_EQ(intrev64(v64), 0x0807060504030201ull);
    uint32_t m32 = 0x01020304u;
    memrev32(&m32);
    EXPECT_EQ(intrev32(0x01020304u), m32);
    int16_t s16 = -2; /* 0xFFFE */
    memrevT(&s16);
    // The casts prevent sign extension: as int16_t the swapped value is -257, which would not
    // compare equal to 0xFEFF.
    EXPECT_EQ(static_cast<uint16_t>(s16), intrev16(0xFFFE));
    EXPECT_EQ(static_cast<uint16_t>(s16), 0xFEFF);
}

TEST(Endianconv, IfbeFormsGiveLittleEndianBytes) {
    /* After the "ifbe" conversion the bytes in memory are little-endian on every host. */
    uint32_t v = intrev32ifbe(0x11223344u);
    const unsigned char want[] = {0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(memcmp(&v, want, 4), 0);
    uint64_t w = 0x1122334455667788ull;
    memrev64ifbe(&w);
    const unsigned char want64[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(memcmp(&w, want64, 8), 0);
    uint16_t h = 0xAABB;
    memrevifbeT(&h);
    EXPECT_EQ(intrev16ifbe(h), 0xAABB); /* converting twice is the identity */
    const unsigned char want16[] = {0xBB, 0xAA};
    EXPECT_EQ(memcmp(&h, want16, 2), 0);
    uint64_t n = htonu64(0x0102030405060708ull); /* network order: most significant first */
    const unsigned char wantNet[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(&n, wantNet, 8), 0);
    EXPECT_EQ(ntohu64(n), 0x0102030405060708ull);
}

} // namespace
