/*
 * Checks crc16 and crc64 against fixed check values and against slow bit-by-bit versions run over
 * the same pseudo-random bytes. The helpers keep no state and each test builds its data from its
 * own fixed seed, so tests can run in any order and a failure repeats. For crc64 the starting
 * value is tested too, because a caller may carry the result of one piece into the next.
 */
#include "crc16.h"
#include "crc64.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

/* Bit-at-a-time definitions, independent of the tables under test. */
uint16_t crc16Bitwise(const unsigned char *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        // The byte enters at the top because this CRC shifts left, highest bit first; crc64Bitwise
        // shifts right and takes it at the bottom.
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    return crc;
}

uint64_t crc64Bitwise(uint64_t crc, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (crc >> 1) ^ 0x95AC9329AC4BC9B5ULL : crc >> 1;
    }
    return crc;
}

std::vector<unsigned char> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = static_cast<unsigned char>(rng());
    return v;
}

TEST(Crc, Crc16PublishedCheckValue) {
    EXPECT_EQ(crc16("123456789", 9), 0x31C3);
    EXPECT_EQ(crc16("", 0), 0);
    EXPECT_EQ(crc16("123456789", 0), 0); /* the length bounds the input */
}

TEST(Crc, Crc16MatchesBitwiseDefinition) {
    auto data = randomBytes(1000, 1);
    for (size_t n : {1, 2, 7, 8, 9, 255, 256, 1000}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(crc16(reinterpret_cast<const char *>(data.data()), n),
                  crc16Bitwise(data.data(), n));
    }
}

TEST(Crc, Crc64PublishedCheckValue) {
    const unsigned char check[] = "123456789";
    EXPECT_EQ(crc64(0, check, 9), 0xE9C6D914C4B8D9CAULL);
    EXPECT_EQ(crc64(0, check, 0), 0u);
    EXPECT_EQ(crc64(0x1234, check, 0), 0x1234u); /* no data leaves the running value alone */
}

TEST(Crc, Crc64MatchesBitwiseAtEveryLengthAndAlignment) {
    auto data = randomBytes(600, 2);
    for (size_t off = 0; off < 8; off++) {
        // Each length up to 40 is tried, then steps of 37, which keeps the run short while still
        // varying the remainder modulo 8.
        for (size_t n = 0; n + off <= 600; n += (n < 40 ? 1 : 37)) {
            SCOPED_TRACE(testing::Message() << "offset " << off << " length " << n);
            ASSERT_EQ(crc64(0, data.data() + off, n), crc64Bitwise(0, data.data() + off, n));
            ASSERT_EQ(crc64(~0ULL, data.data() + off, n),
                      crc64Bitwise(~0ULL, data.data() + off, n));
        }
    }
}

TEST(Crc, Crc64ChainsAcrossPieces) {
    auto data = randomBytes(300, 3);
    uint64_t whole = crc64(0, data.data(), data.size());
    // Cut 0 makes the first piece empty; the last cut, 294, leaves 6 bytes for the second.
    for (size_t cut = 0; cut <= data.size(); cut += 7) {
        SCOPED_TRACE(cut);
        uint64_t first = crc64(0, data.data(), cut);
        EXPECT_EQ(crc64(first, data.data() + cut, data.size() - cut), whole);
    }
}

} // namespace
