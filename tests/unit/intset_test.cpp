/*
 * Exercises the sorted integer set through its serialized bytes: a four-byte width, a four-byte
 * length, then the members in ascending order, all little-endian. Hand-written blobs pin the
 * layout and the widening rules, and a long random run compares the set with a sorted vector. The
 * validation tests damage a good blob and demand the right verdict on each result. Since an add or
 * remove may hand back a different block, the tests carry on with the returned pointer and free
 * that one.
 */
#include "intset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <vector>

#include "zmalloc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies header and members out of the set, so the bytes can still be compared after the set is
// changed or freed. The size comes from the set's own header through intsetBlobLen().
Bytes blobOf(const intset *is) {
    const auto *p = reinterpret_cast<const uint8_t *>(is);
    return Bytes(p, p + intsetBlobLen(is));
}

// Values may come in any order and the width follows the widest of them. The caller owns the
// result and must release it with zfree(), or the fixture's memory check fails.
intset *makeSet(std::initializer_list<int64_t> values) {
    intset *is = intsetNew();
    for (int64_t v : values)
        is = intsetAdd(is, v, nullptr);
    return is;
}

/* Every test checks that the blobs it made were released: zmalloc_used_memory() is back to its
 * value at SetUp. The test bodies keep gtest's own allocations (traces, messages) out of the
 * measured window by streaming messages only on failure. */
class IntsetTest : public ::testing::Test {
  protected:
    void SetUp() override { start_ = zmalloc_used_memory(); }
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), start_); }
    size_t start_ = 0;
};

TEST_F(IntsetTest, NewSetIsEightBytesOfWidthTwo) {
    intset *is = intsetNew();
    EXPECT_EQ(blobOf(is), (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(intsetLen(is), 0u);
    EXPECT_EQ(intsetBlobLen(is), 8u);
    // 42 is a marker: a read past the end must return 0 and leave the output variable untouched.
    int64_t v = 42;
    EXPECT_EQ(intsetGet(is, 0, &v), 0);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(intsetFind(is, 0), 0);
    // The search, in contrast, must write its output even in an empty set: 7 has to become 0, the
    // place where the first member would go.
    uint32_t pos = 7;
    EXPECT_EQ(intsetSearch(is, 5, &pos), 0);
    EXPECT_EQ(pos, 0u);
    zfree(is);
}

TEST_F(IntsetTest, SmallSetHasExactLittleEndianBlob) {
    // 9 is neither of the two legal results, so the check below also proves that the flag was
    // written.
    uint8_t added = 9;
    intset *is = makeSet({3, 1});
    is = intsetAdd(is, 2, &added);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(blobOf(is), (Bytes{0x02, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0, 0x02, 0, 0x03, 0}));
    for (uint32_t i = 0; i < 3; i++) {
        int64_t v;
        ASSERT_EQ(intsetGet(is, i, &v), 1);
        EXPECT_EQ(v, int64_t{i} + 1);
    }
    int64_t v = 42;
    EXPECT_EQ(intsetGet(is, 3, &v), 0); /* position == length */
    EXPECT_EQ(v, 42);
    zfree(is);
}

/* Each case starts from {1, 2} at width 2 (or the empty set) and adds one value: the width,
 * the element order and every byte of the result are checked. */
struct UpgradeCase {
    const char *name;
    std::vector<int64_t> start;
    int64_t value;
    // The whole expected blob, header included. At width 4, for example, -32769 is 0xFFFF7FFF and
    // so reads FF 7F FF FF, and the old members 1 and 2 are rewritten as four bytes each.
    Bytes blob;
};

// clang-format off
const UpgradeCase kUpgradeCases[] = {
    {"32767 stays at width 2", {1, 2}, 32767,
     {0x02, 0, 0, 0, 0x03, 0, 0, 0,  0x01, 0,  0x02, 0,  0xFF, 0x7F}},
    {"-32768 stays at width 2", {1, 2}, -32768,
     {0x02, 0, 0, 0, 0x03, 0, 0, 0,  0x00, 0x80,  0x01, 0,  0x02, 0}},
    {"32768 appends at width 4", {1, 2}, 32768,
     {0x04, 0, 0, 0, 0x03, 0, 0, 0,
      0x01, 0, 0, 0,
      0x02, 0, 0, 0,
      0x00, 0x80, 0, 0}},
    {"-32769 prepends at width 4", {1, 2}, -32769,
     {0x04, 0, 0, 0, 0x03, 0, 0, 0,
      0xFF, 0x7F, 0xFF, 0xFF,
      0x01, 0, 0, 0,
      0x02, 0, 0, 0}},
    {"2147483648 goes from width 2 straight to 8", {1, 2}, 2147483648LL,
     {0x08, 0, 0, 0, 0x03, 0, 0, 0,
      0x01, 0, 0, 0, 0, 0, 0, 0,
      0x02, 0, 0, 0, 0, 0, 0, 0,
      0x00, 0, 0, 0x80, 0, 0, 0, 0}},
    {"-2147483649 prepends at width 8", {1, 2}, -2147483649LL,
     {0x08, 0, 0, 0, 0x03, 0, 0, 0,
      0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF,
      0x01, 0, 0, 0, 0, 0, 0, 0,
      0x02, 0, 0, 0, 0, 0, 0, 0}},
    {"INT64_MIN into the empty set", {}, INT64_MIN,
     {0x08, 0, 0, 0, 0x01, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0x80}},
    {"INT64_MAX into the empty set", {}, INT64_MAX,
     {0x08, 0, 0, 0, 0x01, 0, 0, 0,  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
};
// clang-format on

TEST_F(IntsetTest, AddWidensToTheValueAndKeepsOrder) {
    // A value too wide for the current encoding lies outside the range of every member, so it can
    // only land at one end: negative ones in front, positive ones at the back. The cases cover
    // both ends, and the two limits of each width that need no upgrade.
    for (const auto &c : kUpgradeCases) {
        intset *is = intsetNew();
        for (int64_t v : c.start)
            is = intsetAdd(is, v, nullptr);
        uint8_t added = 9;
        is = intsetAdd(is, c.value, &added);
        EXPECT_EQ(added, 1) << c.name;
        EXPECT_EQ(blobOf(is), c.blob) << c.name;
        EXPECT_EQ(intsetFind(is, c.value), 1) << c.name;
        EXPECT_EQ(intsetValidateIntegrity(reinterpret_cast<const uint8_t *>(is), intsetBlobLen(is)),
                  1)
            << c.name;
        zfree(is);
    }
}

TEST_F(IntsetTest, DuplicateAddAndAbsentRemoveLeaveTheBlobAlone) {
    intset *is = makeSet({5, -7, 100});
    Bytes before = blobOf(is);
    uint8_t added = 9;
    intset *same = intsetAdd(is, 100, &added);
    EXPECT_EQ(same, is);
    EXPECT_EQ(added, 0);
    // The set is {-7, 5, 100} at width 2. 6, -8 and 1000 fit that width and fall between, below
    // and above the members; the other three need width 4 or 8, so looking them up must not widen
    // the set.
    for (int64_t absent :
         {int64_t{6}, int64_t{-8}, int64_t{1000}, int64_t{70000}, int64_t{1} << 40, INT64_MIN}) {
        int removed = 9;
        same = intsetRemove(is, absent, &removed);
        EXPECT_EQ(same, is) << absent;
        EXPECT_EQ(removed, 0) << absent;
        EXPECT_EQ(intsetFind(is, absent), 0) << absent;
    }
    // Comparing all bytes also catches a change of width or order that the lookups above would not
    // show.
    EXPECT_EQ(blobOf(is), before);
    zfree(is);
}

// Widening is one-way. 1 << 40 forces width 8, and neither its removal nor an empty set brings the
// width back to 2, so the 1 added at the end takes eight bytes.
TEST_F(IntsetTest, RemovingEverythingKeepsTheWidth) {
    intset *is = makeSet({1, int64_t{1} << 40, -3});
    int removed = 0;
    for (int64_t v : {int64_t{1} << 40, int64_t{1}, int64_t{-3}}) {
        is = intsetRemove(is, v, &removed);
        EXPECT_EQ(removed, 1) << v;
    }
    EXPECT_EQ(blobOf(is), (Bytes{0x08, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(intsetBlobLen(is), 8u);
    is = intsetAdd(is, 1, nullptr); /* still stored at width 8 */
    EXPECT_EQ(blobOf(is), (Bytes{0x08, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}));
    zfree(is);
}

TEST_F(IntsetTest, SearchReportsMemberOrInsertionPosition) {
    intset *is = makeSet({10, 20, 30, 40, 50});
    // For a member, pos is its index; for an absent value, it is the index it would take on
    // insertion. 35 gives 3, in front of 40, and 55 gives 5, which equals the length and means
    // append.
    struct {
        int64_t value;
        uint8_t found;
        uint32_t pos;
    } cases[] = {{10, 1, 0}, {30, 1, 2}, {50, 1, 4}, {5, 0, 0},  {15, 0, 1},
                 {45, 0, 4}, {55, 0, 5}, {40, 1, 3}, {20, 1, 1}, {35, 0, 3}};
    for (const auto &c : cases) {
        uint32_t pos = 99;
        EXPECT_EQ(intsetSearch(is, c.value, &pos), c.found) << c.value;
        EXPECT_EQ(pos, c.pos) << c.value;
    }
    zfree(is);
}

TEST_F(IntsetTest, RandomReturnsEveryMemberAndNothingElse) {
    intset *is = makeSet({-40000, 0, 7, 123456789});
    const int64_t members[] = {-40000, 0, 7, 123456789};
    bool seen[4] = {};
    srand(12345);
    // Stops once all four members have turned up. With even draws, missing one of them 10000 times
    // in a row is practically impossible, so reaching the limit means that a member is never
    // returned.
    for (int i = 0; i < 10000 && !(seen[0] && seen[1] && seen[2] && seen[3]); i++) {
        int64_t v = intsetRandom(is);
        auto it = std::find(std::begin(members), std::end(members), v);
        // Must be fatal: with it at the end, the line below would write past seen[].
        ASSERT_NE(it, std::end(members)) << v;
        seen[it - std::begin(members)] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
    zfree(is);
}

/* The width a model set occupies: the widest member it ever held. */
uint32_t widthOf(int64_t v) {
    if (v < INT32_MIN || v > INT32_MAX) return 8;
    if (v < INT16_MIN || v > INT16_MAX) return 4;
    return 2;
}

/* Values cluster around the width boundaries so that upgrades happen at every stage and in
 * both directions, with enough repeats to exercise duplicate adds and removes of members. */
int64_t pickValue(std::mt19937_64 &rng, int stage) {
    // The casts on the INT32 limits make the arithmetic 64-bit; INT32_MAX + 1 in plain int would
    // overflow. The INT16 neighbours fit in an int anyway.
    static const int64_t edges[] = {0,
                                    INT16_MAX,
                                    INT16_MIN,
                                    INT32_MAX,
                                    INT32_MIN,
                                    INT64_MAX,
                                    INT64_MIN,
                                    int64_t{INT16_MAX} + 1,
                                    INT16_MIN - 1,
                                    int64_t{INT32_MAX} + 1,
                                    int64_t{INT32_MIN} - 1};
    std::uniform_int_distribution<int> kind(0, 9);
    int k = kind(rng);
    // Two draws in ten take a boundary value, whatever the stage. The rest are spread evenly over
    // a span that fits 16 bits at stage 0, exceeds them at stage 1 and exceeds 32 bits at stage 2.
    if (k < 2) return edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
    int64_t span = stage == 0 ? 300 : stage == 1 ? 100000 : int64_t{1} << 40;
    std::uniform_int_distribution<int64_t> d(-span, span);
    return d(rng);
}

TEST_F(IntsetTest, RandomOperationsAgreeWithASortedModel) {
    {
        std::mt19937_64 rng(20240601);
        std::vector<int64_t> model;
        intset *is = intsetNew();
        // Only ever grows, through std::max below, because removing the widest member does not
        // narrow the set.
        uint32_t width = 2;
        for (int step = 0; step < 6000; step++) {
            int stage = step / 2000; /* widths 16, then 32, then 64 bits dominate */
            int64_t v = pickValue(rng, stage);
            // One search serves three purposes: it tells whether v is present, where to insert it
            // so that the model stays sorted, and which element to erase. The iterator stays valid
            // because the model is not touched before that.
            auto it = std::lower_bound(model.begin(), model.end(), v);
            bool present = it != model.end() && *it == v;
            // Two adds to one remove, so the set tends to grow while removals still occur
            // throughout.
            bool op_add = rng() % 3 != 0;
            if (op_add) {
                uint8_t added = 9;
                is = intsetAdd(is, v, &added);
                ASSERT_EQ(added, present ? 0 : 1) << "step " << step << " add " << v;
                if (!present) model.insert(it, v);
                width = std::max(width, widthOf(v));
            } else {
                int removed = 9;
                is = intsetRemove(is, v, &removed);
                ASSERT_EQ(removed, present ? 1 : 0) << "step " << step << " remove " << v;
                if (present) model.erase(it);
            }
            ASSERT_EQ(intsetLen(is), model.size()) << "step " << step;
            // Header plus members: five members at width 4 take 8 + 20 = 28 bytes. This catches a
            // missed upgrade as well as an unexpected one.
            ASSERT_EQ(intsetBlobLen(is), 8 + width * model.size()) << "step " << step;
            ASSERT_EQ(intsetFind(is, v), op_add ? 1 : 0) << "step " << step;
            ASSERT_EQ(
                intsetValidateIntegrity(reinterpret_cast<const uint8_t *>(is), intsetBlobLen(is)),
                1)
                << "step " << step;
            // Comparing every member costs time proportional to the size, so it is done at every
            // 50th step, and at each step while the set is small and the edge cases of few members
            // arise.
            if (step % 50 == 0 || model.size() < 8) {
                for (uint32_t i = 0; i < model.size(); i++) {
                    int64_t got;
                    ASSERT_EQ(intsetGet(is, i, &got), 1);
                    ASSERT_EQ(got, model[i]) << "step " << step << " pos " << i;
                }
            }
        }
        zfree(is);
    }
}

/* A blob copied into a heap block of exactly its size, so that any read past the end trips
 * the address sanitizer. */
struct ExactCopy {
    // malloc(0) may return a null pointer, so an empty copy gets one byte; size still says 0.
    explicit ExactCopy(const uint8_t *p, size_t n)
        : data(static_cast<uint8_t *>(malloc(n ? n : 1))), size(n) {
        memcpy(data, p, n);
    }
    ~ExactCopy() { free(data); }
    // A copied object would free the same block twice.
    ExactCopy(const ExactCopy &) = delete;
    ExactCopy &operator=(const ExactCopy &) = delete;
    uint8_t *data;
    size_t size;
};

TEST(IntsetValidate, RejectsEveryTruncationAndBadHeader) {
    intset *is = makeSet({-70000, -1, 0, 5, 70000});
    Bytes good = blobOf(is);
    zfree(is);
    ASSERT_EQ(good.size(), 8u + 4 * 5);
    EXPECT_EQ(intsetValidateIntegrity(good.data(), good.size()), 1);
    // Below 8 bytes the header itself is cut. From 8 on it is complete but still announces five
    // members, which the remaining bytes cannot hold.
    for (size_t n = 0; n < good.size(); n++) {
        ExactCopy c(good.data(), n);
        EXPECT_EQ(intsetValidateIntegrity(c.data, c.size), 0) << "truncated to " << n;
    }
    Bytes longer = good;
    longer.push_back(0);
    // The length must match exactly, so a single spare byte is refused as well.
    EXPECT_EQ(intsetValidateIntegrity(longer.data(), longer.size()), 0);

    /* Members sit at offsets 8, 12, 16, 20 and 24: -70000, -1, 0, 5, 70000. */
    struct {
        const char *name;
        size_t offset;
        Bytes bytes;
    } corruptions[] = {
        {"encoding 0", 0, {0}},
        {"encoding 3", 0, {3}},
        {"encoding 16", 0, {16}},
        {"length one more", 4, {6}},
        {"length one less", 4, {4}},
        {"length high byte", 7, {1}},
        {"second member equal to the first", 12, {0x90, 0xEE, 0xFE, 0xFF}},
        {"fourth member below the third", 20, {0x05, 0, 0, 0x80}},
        {"last member below the fourth", 24, {0x04, 0, 0, 0}},
    };
    for (const auto &c : corruptions) {
        Bytes bad = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.offset);
        ExactCopy copy(bad.data(), bad.size());
        EXPECT_EQ(intsetValidateIntegrity(copy.data, copy.size), 0) << c.name;
    }
}

/* Decodes a width-4 blob of the given size the slow way: the reference for what is sound. */
bool referenceSound(const Bytes &b) {
    if (b.size() < 8 || b[0] != 4 || b[1] || b[2] || b[3]) return false;
    uint32_t len = b[4] | b[5] << 8 | b[6] << 16 | uint32_t{b[7]} << 24;
    // Multiplied in 64 bits, because flipping bit 30 of the length gives 0x40000005, and four
    // times that wraps to 20 in 32 bits, which would match the real size.
    if (uint64_t{len} * 4 + 8 != b.size()) return false;
    std::vector<int32_t> v;
    for (size_t off = 8; off < b.size(); off += 4)
        v.push_back(static_cast<int32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 |
                                         uint32_t{b[off + 3]} << 24));
    // Looks for a neighbouring pair whose left member is greater than or equal to the right one.
    // Finding none means strictly ascending order, which rules out duplicates too.
    return std::adjacent_find(v.begin(), v.end(), std::greater_equal<int32_t>()) == v.end();
}

TEST(IntsetValidate, EveryBitFlipIsJudgedSoundOnlyWhenItIs) {
    intset *is = makeSet({-70000, -1, 0, 5, 70000});
    Bytes good = blobOf(is);
    zfree(is);
    int accepted = 0;
    // Visits all 224 bits of the 28-byte blob. Flipping the lowest bit of the last member gives
    // 70001 and remains sound; flipping its sign bit puts a negative number after 5 and does not.
    for (size_t bit = 0; bit < good.size() * 8; bit++) {
        Bytes bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ExactCopy copy(bad.data(), bad.size());
        int ok = intsetValidateIntegrity(copy.data, copy.size);
        EXPECT_EQ(ok, referenceSound(bad) ? 1 : 0) << "bit " << bit;
        accepted += ok;
    }
    EXPECT_GT(accepted, 0); /* some flips inside members keep the order, and must pass */
}

} // namespace
