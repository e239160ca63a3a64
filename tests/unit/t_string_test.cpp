/* Population count of the bit operations: word loop, byte tail and unaligned starts against
 * the compiler's own count. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kelvo.h"
#include "server_env.h"

namespace {

const auto *const kEnv = addServerEnvironment(ServerSetup::defaults);

// Counts one byte at a time, so its result does not depend on alignment or word size.
size_t referencePopcount(const unsigned char *p, size_t n) {
    size_t bits = 0;
    for (size_t i = 0; i < n; i++)
        bits += static_cast<size_t>(__builtin_popcount(p[i]));
    return bits;
}

TEST(TString, PopcountMatchesReferenceAtEveryLengthAndAlignment) {
    std::vector<unsigned char> buf(200);
    uint32_t seed = 7;
    for (auto &b : buf) {
        // A linear congruential step with a fixed seed, so each run checks the same bytes.
        // Unsigned overflow wraps as intended, and the top byte is taken because the low bits of
        // such a generator repeat soonest.
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    // Eight successive offsets cover each possible position within an 8-byte word. Lengths run
    // from 0 to what is left after the offset, 200 down to 193 bytes.
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t len = 0; len + offset <= buf.size(); len++) {
            ASSERT_EQ(kelvoPopcount(buf.data() + offset, static_cast<long>(len)),
                      referencePopcount(buf.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
}

TEST(TString, PopcountKnownValues) {
    const unsigned char ones[40] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(kelvoPopcount(ones, 40), 320u);
    EXPECT_EQ(kelvoPopcount(ones, 0), 0u);
    // The letters hold 4 + 6 + 6 + 3 + 3 + 4 = 26 set bits.
    EXPECT_EQ(kelvoPopcount("foobar", 6), 26u);
    const unsigned char zeros[33] = {};
    EXPECT_EQ(kelvoPopcount(zeros, 33), 0u);
}

} // namespace
