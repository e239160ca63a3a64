/* The list access layer in both encodings: conversion, iteration with deletion and insertion,
 * pops, and memory returned in full. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo.h"
#include "server_env.h"

namespace {

const auto *const kEnv = addServerEnvironment(ServerSetup::defaults);

// The caller owns the one reference and must drop it.
robj *str(const std::string &s) {
    return createStringObject(s.data(), s.size());
}

/* A list of the given elements in the requested encoding; integers go in integer-encoded,
 * as commands push them. */
robj *makeList(const std::vector<std::string> &elements, bool linked) {
    // Elements are pushed while the list is a ziplist, and a linked list is made by converting it
    // afterwards. The list keeps its own copy or reference, so each o is released after its push.
    robj *l = createZiplistObject();
    for (const auto &e : elements) {
        robj *o = tryObjectEncoding(str(e));
        listTypePush(l, o, KELVO_TAIL);
        decrRefCount(o);
    }
    if (linked) listTypeConvert(l, KELVO_ENCODING_LINKEDLIST);
    return l;
}

/* The text of a string object in either encoding. */
std::string text(robj *o) {
    // The decoded object is a reference of its own, even when the text was there already, so it is
    // dropped once the bytes are copied.
    robj *d = getDecodedObject(o);
    std::string s(static_cast<char *>(d->ptr), sdslen(static_cast<sds>(d->ptr)));
    decrRefCount(d);
    return s;
}

// Reads the list from index 0 towards the tail. listTypeGet() hands back a reference for each
// entry, which is dropped after its text is taken.
std::vector<std::string> contents(robj *l) {
    std::vector<std::string> out;
    listTypeIterator *li = listTypeInitIterator(l, 0, KELVO_TAIL);
    listTypeEntry entry;
    while (listTypeNext(li, &entry)) {
        robj *o = listTypeGet(&entry);
        out.push_back(text(o));
        decrRefCount(o);
    }
    listTypeReleaseIterator(li);
    return out;
}

// The parameter picks the encoding: false for ziplist, true for linked list. Locals of a test body
// are gone by TearDown, so a difference in the balance comes from an object that was not released.
class TListTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { before_ = zmalloc_used_memory(); }
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), before_); }
    size_t before_ = 0;
};

TEST(TList, ConversionKeepsEveryElementAndItsValue) {
    // Mixes text, the empty string and integers of different sizes, up to the largest signed
    // 64-bit value, since integers are stored differently from text.
    const std::vector<std::string> elements = {
        "a", "0", "9999", "10000", "-1", "9223372036854775807", std::string(64, 'x'), ""};
    size_t before = zmalloc_used_memory(); /* after the test's own allocations */
    robj *l = makeList(elements, false);
    ASSERT_EQ(l->encoding, KELVO_ENCODING_ZIPLIST);
    listTypeConvert(l, KELVO_ENCODING_LINKEDLIST);
    ASSERT_EQ(l->encoding, KELVO_ENCODING_LINKEDLIST);
    EXPECT_EQ(listTypeLength(l), elements.size());
    EXPECT_EQ(contents(l), elements);
    /* integer entries come back integer-encoded */
    robj *first = static_cast<robj *>(listNodeValue(listIndex(static_cast<list *>(l->ptr), 3)));
    // Index 3 is "10000".
    EXPECT_EQ(first->encoding, KELVO_ENCODING_INT);
    decrRefCount(l);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST_P(TListTest, DeleteWhileWalkingEitherWay) {
    for (unsigned char direction :
         {static_cast<unsigned char>(KELVO_TAIL), static_cast<unsigned char>(KELVO_HEAD)}) {
        const char *way = direction == KELVO_TAIL ? "head to tail" : "tail to head";
        robj *l = makeList({"x", "a", "x", "x", "b", "x"}, GetParam());
        robj *x = str("x");
        // The walk starts at the end it moves away from: index 0 towards the tail, index -1
        // towards the head.
        listTypeIterator *li = listTypeInitIterator(l, direction == KELVO_TAIL ? 0 : -1, direction);
        listTypeEntry entry;
        int visited = 0, removed = 0;
        while (listTypeNext(li, &entry)) {
            visited++;
            // Deleting must leave the iterator on the right neighbour. The two adjacent "x" would
            // expose an iterator that steps over the entry moving into the freed place: fewer than
            // 6 visits and 4 removals.
            if (listTypeEqual(&entry, x)) {
                listTypeDelete(&entry);
                removed++;
            }
        }
        listTypeReleaseIterator(li);
        EXPECT_EQ(visited, 6) << way;
        EXPECT_EQ(removed, 4) << way;
        EXPECT_EQ(contents(l), (std::vector<std::string>{"a", "b"})) << way;
        decrRefCount(x);
        decrRefCount(l);
    }
}

TEST_P(TListTest, InsertAroundTheEnds) {
    robj *l = makeList({"a", "b"}, GetParam());
    robj *v = str("v"), *w = str("w"), *n = tryObjectEncoding(str("12345"));
    // Index -1 is the last element, so the first step lands on "b".
    listTypeIterator *li = listTypeInitIterator(l, -1, KELVO_TAIL);
    listTypeEntry entry;
    ASSERT_TRUE(listTypeNext(li, &entry));
    listTypeInsert(&entry, v, KELVO_TAIL); /* after the last: a push at the tail */
    listTypeReleaseIterator(li);
    li = listTypeInitIterator(l, 0, KELVO_TAIL);
    ASSERT_TRUE(listTypeNext(li, &entry));
    listTypeInsert(&entry, w, KELVO_HEAD); /* before the first */
    listTypeReleaseIterator(li);
    // The list is now w, a, b, v, so index 2 is "b" and the number goes between "b" and "v". A new
    // iterator is made after each insertion, so indexes count the list as it then stands.
    li = listTypeInitIterator(l, 2, KELVO_TAIL);
    ASSERT_TRUE(listTypeNext(li, &entry));
    listTypeInsert(&entry, n, KELVO_TAIL);
    listTypeReleaseIterator(li);
    EXPECT_EQ(contents(l), (std::vector<std::string>{"w", "a", "b", "12345", "v"}));

    // A popped object comes with a reference for the caller; both are dropped in the loop below
    // together with the test's own objects and the list.
    robj *head = listTypePop(l, KELVO_HEAD);
    robj *tail = listTypePop(l, KELVO_TAIL);
    EXPECT_EQ(text(head), "w");
    EXPECT_EQ(text(tail), "v");
    EXPECT_EQ(listTypeLength(l), 3u);
    for (robj *o : {head, tail, v, w, n, l})
        decrRefCount(o);
}

TEST_P(TListTest, IteratorsStartAtAnyIndexAndStopOutside) {
    robj *l = makeList({"a", "b", "c"}, GetParam());
    struct Case {
        long index;
        unsigned char direction;
        std::vector<std::string> seen;
    };
    // For three elements the valid indexes are 0 to 2 and -1 to -3, so 3 and -4 are the nearest
    // ones outside. 4294967296 is 2^32: cut to 32 bits it would become 0 and wrongly show the
    // whole list.
    const Case cases[] = {
        {1, KELVO_TAIL, {"b", "c"}},
        {-1, KELVO_HEAD, {"c", "b", "a"}},
        {-3, KELVO_TAIL, {"a", "b", "c"}},
        {3, KELVO_TAIL, {}},
        {-4, KELVO_HEAD, {}},
        {4294967296L, KELVO_TAIL, {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> seen;
        listTypeIterator *li = listTypeInitIterator(l, c.index, c.direction);
        listTypeEntry entry;
        while (listTypeNext(li, &entry)) {
            robj *o = listTypeGet(&entry);
            seen.push_back(text(o));
            decrRefCount(o);
        }
        listTypeReleaseIterator(li);
        // An index outside the list yields an iterator that ends at once, not an error, so seen
        // stays empty.
        EXPECT_EQ(seen, c.seen) << "from index " << c.index;
    }
    decrRefCount(l);
}

// Runs each TEST_P above once per encoding; the lambda turns the flag into the name shown in the
// test output.
INSTANTIATE_TEST_SUITE_P(Encodings, TListTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "LinkedList" : "Ziplist"; });

} // namespace
