/*
 * Checks a partial sort that puts an inclusive range of positions in final order without promising
 * order elsewhere. Most tests keep a copy of the input, call pqsort and pass both to checkPartial,
 * which uses std::sort as the reference. The record test instead tags each element with its index,
 * to show that whole records move together. Random data comes from fixed seeds, so a failure
 * repeats on the next run.
 */
#include "pqsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

// Copying with memcpy makes no assumption about alignment. Two comparisons replace x - y, which
// could overflow: 3 against 5 gives 0 - 1 = -1.
int cmpInt(const void *a, const void *b) {
    int x, y;
    memcpy(&x, a, sizeof(x));
    memcpy(&y, b, sizeof(y));
    return (x > y) - (x < y);
}

/* An odd-sized record, so that swaps cross word boundaries; ordered by key alone. */
struct Rec {
    int key;
    char tag[7];
};
// Four bytes of key and seven of tag make 11, padded to 12, which is not a multiple of an
// eight-byte word.
static_assert(sizeof(Rec) == 12);
int cmpRec(const void *a, const void *b) {
    return cmpInt(&static_cast<const Rec *>(a)->key, &static_cast<const Rec *>(b)->key);
}

/* The contract: positions lo..hi as in a full sort, the rest a permutation that is partitioned
 * around the range. */
void checkPartial(const std::vector<int> &input, const std::vector<int> &out, size_t lo,
                  size_t hi) {
    std::vector<int> sorted = input;
    std::sort(sorted.begin(), sorted.end());
    // Two sequences are permutations of each other exactly when their sorted copies match,
    // duplicates included.
    std::vector<int> outSorted = out;
    std::sort(outSorted.begin(), outSorted.end());
    ASSERT_EQ(outSorted, sorted) << "not a permutation";
    // Must come before the clamp below, where size() - 1 would wrap round for an empty vector.
    if (input.empty()) return;
    hi = std::min(hi, input.size() - 1);
    if (lo > hi) return;
    for (size_t i = lo; i <= hi; i++)
        ASSERT_EQ(out[i], sorted[i]) << "position " << i;
    // The range is already known to be sorted, so comparing with its first element is enough here,
    // and with its last element for the tail.
    for (size_t i = 0; i < lo; i++)
        ASSERT_LE(out[i], out[lo]) << "position " << i;
    for (size_t i = hi + 1; i < out.size(); i++)
        ASSERT_GE(out[i], out[hi]) << "position " << i;
}

TEST(Pqsort, HundredShuffledIntegersRangeTenToNineteen) {
    std::vector<int> v(100);
    std::iota(v.begin(), v.end(), 0);
    std::mt19937 rng(99);
    std::shuffle(v.begin(), v.end(), rng);
    std::vector<int> input = v;
    pqsort(v.data(), v.size(), sizeof(int), cmpInt, 10, 19);
    for (int i = 10; i <= 19; i++)
        EXPECT_EQ(v[i], i);
    checkPartial(input, v, 10, 19);
}

TEST(Pqsort, RandomRangesAgreeWithFullSort) {
    std::mt19937 rng(2024);
    for (int iter = 0; iter < 3000; iter++) {
        // Every tenth round allows up to 1999 elements and the others up to 119. Zero is possible
        // too.
        size_t n = rng() % (iter % 10 == 0 ? 2000 : 120);
        int spread = static_cast<int>(rng() % 4 == 0 ? 5 : 1000000); /* many duplicates or few */
        std::vector<int> v(n);
        for (auto &x : v)
            x = static_cast<int>(rng() % spread);
        if (iter % 7 == 0) std::sort(v.begin(), v.end());                    /* presorted */
        if (iter % 11 == 0) std::sort(v.begin(), v.end(), std::greater<>()); /* reversed */
        // The test on n avoids a remainder by zero when the array is empty.
        size_t lo = n ? rng() % n : 0, hi = n ? rng() % n : 0;
        std::vector<int> input = v;
        pqsort(v.data(), n, sizeof(int), cmpInt, lo, hi); /* bounds in either order */
        SCOPED_TRACE(testing::Message() << "n " << n << " range " << lo << ".." << hi);
        checkPartial(input, v, std::min(lo, hi), std::max(lo, hi));
        // A failed ASSERT in checkPartial leaves just that helper, so the loop has to stop itself
        // at the first bad round.
        if (HasFatalFailure()) return;
    }
}

TEST(Pqsort, FullRangeSortsRecordsOfOddSize) {
    std::mt19937 rng(5);
    std::vector<Rec> recs(5000);
    for (size_t i = 0; i < recs.size(); i++) {
        recs[i].key = static_cast<int>(rng() % 700);
        memset(recs[i].tag, 0, sizeof(recs[i].tag));
        memcpy(recs[i].tag, &i, 4); /* identity survives the swaps */
    }
    std::vector<Rec> input = recs;
    pqsort(recs.data(), recs.size(), sizeof(Rec), cmpRec, 0, recs.size() - 1);
    for (size_t i = 1; i < recs.size(); i++)
        ASSERT_LE(recs[i - 1].key, recs[i].key);
    // With as many records as indices, no index out of range and none seen twice, each record must
    // have survived exactly once.
    std::vector<bool> seen(recs.size(), false);
    for (const Rec &r : recs) {
        // Cleared first because memcpy fills four bytes of the wider size_t.
        size_t id = 0;
        memcpy(&id, r.tag, 4);
        ASSERT_LT(id, input.size());
        ASSERT_FALSE(seen[id]);
        seen[id] = true;
        // The key must still belong to its tag, which fails if a swap moved just part of a record.
        EXPECT_EQ(r.key, input[id].key);
    }
}

TEST(Pqsort, RangeBeyondTheEndAndTinyArrays) {
    // The values are 0 to 11, so positions 8 to 11 must end up holding 8 to 11. The upper bound of
    // 1000 is clamped to 11 by the check.
    std::vector<int> v = {5, 3, 9, 1, 7, 2, 8, 6, 4, 0, 11, 10};
    std::vector<int> input = v;
    pqsort(v.data(), v.size(), sizeof(int), cmpInt, 8, 1000); /* the tail of the order */
    checkPartial(input, v, 8, 1000);
    int one = 4;
    pqsort(&one, 1, sizeof(int), cmpInt, 0, 0);
    EXPECT_EQ(one, 4);
    pqsort(nullptr, 0, sizeof(int), cmpInt, 0, 0); /* nothing to do, nothing touched */
}

} // namespace
