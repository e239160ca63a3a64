/*
 * Checks the generator behind kelvoSrand48 and kelvoLrand48 in three ways: against fixed opening
 * values, against the C library's lrand48 over long runs, and for an identical restart after
 * reseeding. The position in the sequence is state shared through those two functions, so each run
 * seeds before it draws.
 */
#include "rand.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

TEST(Rand, FirstValuesOfKnownSeeds) {
    struct Case {
        int32_t seed;
        int32_t first[5];
    };
    const Case cases[] = {
        {0, {366850414, 1610402240, 206956554, 1869309841, 1239749840}},
        {1, {89400484, 976015093, 1792756325, 721524505, 1214379247}},
        {12345, {483889296, 1973930609, 444188209, 1556452597, 1572385691}},
        {-1, {644300343, 97305740, 768640432, 869611528, 1265120434}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seed);
        kelvoSrand48(c.seed);
        for (int32_t want : c.first)
            EXPECT_EQ(kelvoLrand48(), want);
    }
}

/* The C library's srand48/lrand48 is the published generator; the sequences must agree. */
TEST(Rand, MatchesCLibraryLrand48) {
    for (int32_t seed : {0, 1, 2, 42, 12345, -1, -12345, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(seed);
        kelvoSrand48(seed);
        srand48(seed);
        for (int i = 0; i < 5000; i++) {
            int32_t v = kelvoLrand48();
            ASSERT_EQ(v, lrand48()) << "draw " << i;
            // lrand48 yields 0 to 2^31 - 1, so a draw fits an int32_t without turning negative.
            ASSERT_GE(v, 0);
        }
    }
}

TEST(Rand, ReseedingRestartsTheSequence) {
    kelvoSrand48(777);
    int32_t a = kelvoLrand48(), b = kelvoLrand48();
    kelvoSrand48(777);
    EXPECT_EQ(kelvoLrand48(), a);
    EXPECT_EQ(kelvoLrand48(), b);
}

} // namespace
