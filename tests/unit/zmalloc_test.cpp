#include "zmalloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(Zmalloc, UsedMemoryReturnsToStartAfterWorkload) {
    size_t start = zmalloc_used_memory();
    std::vector<void *> blocks;
    blocks.reserve(1000);
    size_t after_reserve = zmalloc_used_memory();
    EXPECT_GT(after_reserve, start); /* operator new is accounted too */
    for (size_t i = 0; i < 1000; i++) blocks.push_back(zmalloc(i * 7 + 1));
    for (size_t i = 0; i < blocks.size(); i += 3) blocks[i] = zrealloc(blocks[i], i * 13 + 5);
    void *c = zcalloc(100);
    EXPECT_EQ(memcmp(c, std::vector<char>(100, 0).data(), 100), 0);
    char *d = zstrdup("hello");
    EXPECT_STREQ(d, "hello");
    EXPECT_GT(zmalloc_used_memory(), after_reserve);
    zfree(c);
    zfree(d);
    for (void *p : blocks) zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), after_reserve);
    blocks.clear();
    blocks.shrink_to_fit();
    EXPECT_EQ(zmalloc_used_memory(), start);
}

TEST(Zmalloc, AccountedSizeIsUsableSizeRoundedTo8) {
    size_t start = zmalloc_used_memory();
    void *p = zmalloc(1);
    size_t sz = zmalloc_size(p);
    EXPECT_EQ(sz % 8, 0u);
    EXPECT_GE(sz, 1u);
    EXPECT_EQ(zmalloc_used_memory() - start, sz);
    zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), start);
    zfree(nullptr); /* ignored */
    EXPECT_EQ(zmalloc_used_memory(), start);
    void *r = zrealloc(nullptr, 10); /* acts as zmalloc */
    EXPECT_EQ(zmalloc_used_memory() - start, zmalloc_size(r));
    zfree(r);
}

TEST(Zmalloc, ProcessFiguresAreReported) {
    EXPECT_GT(zmalloc_get_rss(), 0u);
    EXPECT_GT(zmalloc_get_private_dirty(), 0u);
}

} // namespace
