/*
 * Tests a doubly linked list of untyped pointers through its links, iterators, callbacks and
 * memory use. Where ownership does not matter, the values are small integers cast to pointers, and
 * forward() reads them back while comparing both directions. The ownership tests use intList(),
 * whose heap values pass through callbacks that count in g_dups and g_frees. Those counters
 * outlive a test, so a test that checks one resets it first. The fixture compares the allocator's
 * total before and after each test, so a list, iterator or value left unreleased is a failure.
 */
#include "adlist.h"
#include "zmalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

/* Every test must give back every byte it took. GoogleTest keeps its trace stack for the
 * life of the thread, so it is grown before the baseline is taken. */
class AdlistTest : public ::testing::Test {
  protected:
    void SetUp() override {
        { SCOPED_TRACE("warm-up"); }
        start_ = zmalloc_used_memory();
    }
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), start_); }
    size_t start_ = 0;
};

void *tag(intptr_t v) {
    // The number itself is stored as the pointer and never dereferenced, so such a value needs no
    // memory. tag(0) is a null pointer, which makes it a test of null values as well.
    return reinterpret_cast<void *>(v);
}
intptr_t untag(void *p) {
    return reinterpret_cast<intptr_t>(p);
}

/* Values in both directions, checking that the prev and next links agree. */
std::vector<intptr_t> forward(list *l) {
    std::vector<intptr_t> out;
    listIterator it;
    listRewind(l, &it);
    // The loop ends on a null node, not a null value, so a stored tag(0) does not cut the walk
    // short.
    while (listNode *n = listNext(&it))
        out.push_back(untag(listNodeValue(n)));
    std::vector<intptr_t> back;
    listRewindTail(l, &it);
    // Each value from the tail walk goes in at the front, so back ends up in head-to-tail order
    // and equals out only if the prev links mirror the next links.
    while (listNode *n = listNext(&it))
        back.insert(back.begin(), untag(listNodeValue(n)));
    EXPECT_EQ(out, back);
    EXPECT_EQ(out.size(), listLength(l));
    // The outer links of both ends must be null. An empty list has no ends, hence the guards.
    if (listFirst(l)) {
        EXPECT_EQ(listFirst(l)->prev, nullptr);
    }
    if (listLast(l)) {
        EXPECT_EQ(listLast(l)->next, nullptr);
    }
    return out;
}

/* Heap values that count their frees, for the ownership tests. */
int g_frees = 0;
int g_dups = 0;
int g_dupFailAt = 0; /* the dup call number that fails, 0 for never */
void *dupInt(void *p) {
    // The count goes up before the comparison, so the failing call is counted too. It is then at
    // least 1, which is why a g_dupFailAt of 0 never matches.
    if (++g_dups == g_dupFailAt) return nullptr;
    auto *v = static_cast<int *>(zmalloc(sizeof(int)));
    *v = *static_cast<int *>(p);
    return v;
}
void freeInt(void *p) {
    g_frees++;
    zfree(p);
}
int matchInt(void *p, void *key) {
    return *static_cast<int *>(p) == *static_cast<int *>(key);
}

// The list owns its values: each is allocated here and freed by freeInt when its node is deleted
// or the list is released.
list *intList(std::initializer_list<int> values) {
    list *l = listCreate();
    listSetFreeMethod(l, freeInt);
    listSetDupMethod(l, dupInt);
    listSetMatchMethod(l, matchInt);
    for (int v : values) {
        auto *p = static_cast<int *>(zmalloc(sizeof(int)));
        *p = v;
        listAddNodeTail(l, p);
    }
    return l;
}

TEST_F(AdlistTest, AddsAndInsertsKeepLinksHeadAndTailConsistent) {
    list *l = listCreate();
    EXPECT_EQ(listLength(l), 0u);
    EXPECT_EQ(listFirst(l), nullptr);
    EXPECT_EQ(listLast(l), nullptr);
    EXPECT_EQ(listGetFree(l), nullptr);
    EXPECT_EQ(listAddNodeTail(l, tag(2)), l);
    EXPECT_EQ(listAddNodeHead(l, tag(1)), l);
    listAddNodeTail(l, tag(4));
    EXPECT_EQ(forward(l), (std::vector<intptr_t>{1, 2, 4}));
    // The last argument selects the side: 1 inserts after the given node and 0 before it. Index 1
    // holds 2 here, so 3 lands between 2 and 4.
    listInsertNode(l, listIndex(l, 1), tag(3), 1);  /* after a middle node */
    listInsertNode(l, listLast(l), tag(5), 1);      /* after the tail: new tail */
    listInsertNode(l, listFirst(l), tag(0), 0);     /* before the head: new head */
    listInsertNode(l, listIndex(l, 1), tag(-1), 0); /* before a middle node */
    EXPECT_EQ(forward(l), (std::vector<intptr_t>{0, -1, 1, 2, 3, 4, 5}));
    EXPECT_EQ(untag(listNodeValue(listFirst(l))), 0);
    EXPECT_EQ(untag(listNodeValue(listLast(l))), 5);
    listDelNode(l, listFirst(l));
    listDelNode(l, listLast(l));
    // With both ends gone the list is -1, 1, 2, 3, 4, so index 2 removes the value 2.
    listDelNode(l, listIndex(l, 2));
    EXPECT_EQ(forward(l), (std::vector<intptr_t>{-1, 1, 3, 4}));
    while (listLength(l))
        listDelNode(l, listFirst(l));
    EXPECT_EQ(listFirst(l), nullptr);
    EXPECT_EQ(listLast(l), nullptr);
    listAddNodeHead(l, tag(9)); /* an emptied list is usable again */
    EXPECT_EQ(forward(l), (std::vector<intptr_t>{9}));
    listRelease(l);
}

TEST_F(AdlistTest, IndexCountsFromEitherEnd) {
    list *l = listCreate();
    for (intptr_t v = 10; v < 15; v++)
        listAddNodeTail(l, tag(v));
    struct Case {
        long long index;
        intptr_t value; /* -1: null */
    };
    // With five values, -1 is the last and -5 the first, while 5 and -6 fall just outside.
    // LLONG_MIN has no positive counterpart, so turning a negative index into a distance from the
    // tail must not simply negate it.
    const Case cases[] = {{0, 10},  {4, 14}, {5, -1},  {-1, 14},        {-5, 10},
                          {-6, -1}, {2, 12}, {-3, 12}, {LLONG_MAX, -1}, {LLONG_MIN, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        listNode *n = listIndex(l, c.index);
        if (c.value < 0)
            EXPECT_EQ(n, nullptr);
        else
            EXPECT_EQ(untag(listNodeValue(n)), c.value);
    }
    listRelease(l);
    list *e = listCreate();
    EXPECT_EQ(listIndex(e, 0), nullptr);
    EXPECT_EQ(listIndex(e, -1), nullptr);
    listRelease(e);
}

// listNext must have fetched the following node before it returns the current one; otherwise
// deleting that node would leave the iterator reading freed memory.
TEST_F(AdlistTest, IterationToleratesDeletingTheReturnedNode) {
    for (int direction : {LIST_FROM_HEAD, LIST_FROM_TAIL}) {
        SCOPED_TRACE(direction);
        list *l = listCreate();
        for (intptr_t v = 0; v < 10; v++)
            listAddNodeTail(l, tag(v));
        listIterator *it = listGetIterator(l, direction);
        std::vector<intptr_t> seen;
        while (listNode *n = listNext(it)) {
            intptr_t v = untag(listNodeValue(n));
            seen.push_back(v);
            // The deleted values include 0 and 9, so the head and the tail are also removed during
            // the walk.
            if (v % 3 != 1) listDelNode(l, n); /* keeps 1, 4, 7 */
        }
        EXPECT_EQ(listNext(it), nullptr); /* stays at the end */
        listReleaseIterator(it);
        std::vector<intptr_t> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        if (direction == LIST_FROM_TAIL) std::reverse(all.begin(), all.end());
        EXPECT_EQ(seen, all);
        EXPECT_EQ(forward(l), (std::vector<intptr_t>{1, 4, 7}));
        listRelease(l);
    }
}

TEST_F(AdlistTest, ReleaseAndDeleteFreeValuesThroughTheCallback) {
    g_frees = 0;
    list *l = intList({1, 2, 3});
    // Deleting the node frees one value through the callback, and releasing the list frees the
    // other two, which makes 3 in all.
    listDelNode(l, listIndex(l, 1));
    EXPECT_EQ(g_frees, 1);
    listRelease(l);
    EXPECT_EQ(g_frees, 3);
}

TEST_F(AdlistTest, DupCopiesValuesOrSharesThem) {
    g_frees = g_dups = g_dupFailAt = 0;
    list *orig = intList({1, 2, 3});
    list *copy = listDup(orig);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(g_dups, 3);
    // The copy needs the callbacks as well, because it has to free its own values on release.
    EXPECT_EQ(listGetDupMethod(copy), dupInt);
    EXPECT_EQ(listGetFree(copy), freeInt);
    EXPECT_EQ(listGetMatchMethod(copy), matchInt);
    ASSERT_EQ(listLength(copy), 3u);
    for (long long i = 0; i < 3; i++) {
        void *a = listNodeValue(listIndex(orig, i)), *b = listNodeValue(listIndex(copy, i));
        EXPECT_NE(a, b);
        EXPECT_EQ(*static_cast<int *>(a), *static_cast<int *>(b));
    }
    listRelease(copy);
    // Only the three values of the copy have been freed so far; the original still owns its own.
    EXPECT_EQ(g_frees, 3);

    list *shared = listCreate();
    listAddNodeTail(shared, tag(7));
    listAddNodeTail(shared, tag(8));
    // Without a dup method the copy holds the same pointers. Neither list has a free method, so
    // both can be released without touching the values.
    list *shallow = listDup(shared);
    EXPECT_EQ(forward(shallow), forward(shared));
    listRelease(shallow);
    listRelease(shared);
    listRelease(orig);
}

TEST_F(AdlistTest, DupFailureFreesThePartialCopyAndLeavesTheSource) {
    g_frees = g_dups = 0;
    // The third of four copies fails, so listDup has to undo two finished ones. The fixture's
    // memory check also covers the nodes and the list header of the partial copy.
    g_dupFailAt = 3;
    list *orig = intList({1, 2, 3, 4});
    EXPECT_EQ(listDup(orig), nullptr);
    EXPECT_EQ(g_dups, 3);
    EXPECT_EQ(g_frees, 2); /* the two copies made before the failure */
    ASSERT_EQ(listLength(orig), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(*static_cast<int *>(listNodeValue(listIndex(orig, i))), i + 1);
    // The setting is global, so leaving it at 3 could make a copy in a later test fail.
    g_dupFailAt = 0;
    listRelease(orig);
}

TEST_F(AdlistTest, SearchKeyUsesMatchOrPointerEquality) {
    list *l = intList({5, 6, 6, 7});
    int key = 6;
    // key is a local variable whose address is not in the list, so only the match method can find
    // it. Two nodes hold 6, and the one nearer the head is returned.
    EXPECT_EQ(listSearchKey(l, &key), listIndex(l, 1)); /* the first match */
    key = 8;
    EXPECT_EQ(listSearchKey(l, &key), nullptr);
    listRelease(l);

    list *p = listCreate();
    listAddNodeTail(p, tag(1));
    listAddNodeTail(p, tag(2));
    // This list has no match method, so the pointers themselves are compared.
    EXPECT_EQ(listSearchKey(p, tag(2)), listLast(p));
    EXPECT_EQ(listSearchKey(p, tag(3)), nullptr);
    listRelease(p);
}

// Rotating an empty list or a single node must change nothing. With two nodes the ends swap, and
// with three the tail moves in front: 3, 2, 1 becomes 1, 3, 2. forward() checks the links each
// time.
TEST_F(AdlistTest, RotateMovesTheTailToTheHead) {
    list *l = listCreate();
    listRotate(l);
    EXPECT_EQ(listLength(l), 0u);
    listAddNodeTail(l, tag(1));
    listRotate(l);
    EXPECT_EQ(forward(l), (std::vector<intptr_t>{1}));
    listAddNodeTail(l, tag(2));
    listRotate(l);
    EXPECT_EQ(forward(l), (std::vector<intptr_t>{2, 1}));
    listAddNodeTail(l, tag(3));
    listRotate(l);
    EXPECT_EQ(forward(l), (std::vector<intptr_t>{3, 2, 1}));
    listRotate(l);
    EXPECT_EQ(forward(l), (std::vector<intptr_t>{1, 3, 2}));
    listRelease(l);
}

} // namespace
