/*
 * Checks the allocation wrappers by reading the running total of allocated bytes, doing some work,
 * and comparing the difference with the sizes of the blocks still live. The total covers the whole
 * process and operator new feeds it too, so a container that grows between two readings changes
 * the result. The backend macros select the allocator header and, with it, how a block's usable
 * size and the library's name are cross-checked.
 */
#include "zmalloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(KELVO_MALLOC_JEMALLOC)
#include <jemalloc/jemalloc.h>
#elif defined(KELVO_MALLOC_MIMALLOC)
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace {

TEST(Zmalloc, UsedMemoryReturnsToStartAfterWorkload) {
    size_t start = zmalloc_used_memory();
    std::vector<void *> blocks;
    // Reserving up front keeps the push_back calls below from growing the vector, so its buffer
    // adds to the total just once and after_reserve stays a valid baseline for the blocks alone.
    blocks.reserve(1000);
    size_t after_reserve = zmalloc_used_memory();
    EXPECT_GT(after_reserve, start); /* operator new is accounted too */
    for (size_t i = 0; i < 1000; i++) blocks.push_back(zmalloc(i * 7 + 1));
    // Every third block grows here: block 3 goes from 22 to 44 bytes and block 999 from 6994 to
    // 12992. The total must drop the old size and add the new one, or the check against
    // after_reserve fails.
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

/* The usable size as the allocator in use reports it, asked through its own API. */
size_t backendUsable(void *p) {
#if defined(KELVO_MALLOC_JEMALLOC)
    return sallocx(p, 0);
#elif defined(KELVO_MALLOC_MIMALLOC)
    return mi_usable_size(p);
#else
    return malloc_usable_size(p);
#endif
}

TEST(Zmalloc, AccountingFollowsTheAllocatorInUse) {
    const size_t sizes[] = {1, 7, 8, 9, 15, 16, 17, 19, 21, 24, 25, 33, 100, 4095, 4097, 1 << 20};
    for (size_t size : sizes) {
        // Comes before the baseline is read because building the trace message may itself
        // allocate, and the trace lives until the iteration ends.
        SCOPED_TRACE(size);
        size_t start = zmalloc_used_memory();
        void *p = zmalloc(size);
        size_t usable = backendUsable(p);
        EXPECT_GE(usable, size);
        // Rounds up to a multiple of 8: a usable size of 20 gives 27 / 8 * 8 = 24, while 24 stays
        // 24.
        EXPECT_EQ(zmalloc_size(p), (usable + 7) / 8 * 8);
        EXPECT_EQ(zmalloc_used_memory() - start, zmalloc_size(p));
        memset(p, 0xab, usable); /* the whole usable size belongs to the caller */
        p = zrealloc(p, size * 3);
        EXPECT_EQ(zmalloc_used_memory() - start, (backendUsable(p) + 7) / 8 * 8);
        zfree(p);
        EXPECT_EQ(zmalloc_used_memory(), start);
    }
}

TEST(Zmalloc, ZeroSizeRequestsYieldLiveBlocks) {
    size_t start = zmalloc_used_memory();
    void *a = zmalloc(0);
    void *b = zcalloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    void *c = zrealloc(zmalloc(64), 0); /* shrinks to a live block, neither freed nor fatal */
    ASSERT_NE(c, nullptr);
    EXPECT_GE(zmalloc_size(c), 1u);
    EXPECT_EQ(zmalloc_used_memory() - start, zmalloc_size(a) + zmalloc_size(b) + zmalloc_size(c));
    zfree(a);
    zfree(b);
    zfree(c);
    EXPECT_EQ(zmalloc_used_memory(), start);
}

TEST(Zmalloc, CallocZeroesAndReallocKeepsContents) {
    size_t start = zmalloc_used_memory();
    /* Dirty a block of the same size class first, so a recycled block must be cleared. */
    unsigned char *dirty = static_cast<unsigned char *>(zmalloc(200));
    memset(dirty, 0xff, 200);
    zfree(dirty);
    unsigned char *z = static_cast<unsigned char *>(zcalloc(200));
    for (int i = 0; i < 200; i++) ASSERT_EQ(z[i], 0) << i;
    for (int i = 0; i < 200; i++) z[i] = static_cast<unsigned char>(i);
    z = static_cast<unsigned char *>(zrealloc(z, 100000)); /* moves to a larger class */
    for (int i = 0; i < 200; i++) ASSERT_EQ(z[i], i) << i;
    z = static_cast<unsigned char *>(zrealloc(z, 50));
    for (int i = 0; i < 50; i++) ASSERT_EQ(z[i], i) << i;
    zfree(z);
    EXPECT_EQ(zmalloc_used_memory(), start);
}

TEST(Zmalloc, LibcFreeReleasesCLibraryBlocks) {
    size_t start = zmalloc_used_memory();
    char *s = strdup("allocated by the C library"); /* not accounted */
    EXPECT_EQ(zmalloc_used_memory(), start);
    // zfree would deduct a size that was never added, so this block goes back through the call
    // that leaves the total alone.
    zlibc_free(s);
    EXPECT_EQ(zmalloc_used_memory(), start);
}

TEST(Zmalloc, LibNameNamesTheAllocatorInUse) {
    std::string name = zmalloc_lib_name();
#if defined(KELVO_MALLOC_JEMALLOC)
    const char *version = nullptr;
    size_t len = sizeof(version);
    ASSERT_EQ(mallctl("version", &version, &len, nullptr, 0), 0);
    /* The library's own text reads "5.3.0-0-g<commit>": the name carries its release part. */
    ASSERT_EQ(name.rfind("jemalloc-", 0), 0u);
    // substr(9) drops the nine characters of "jemalloc-". The added "-" makes the whole release
    // part match, since a shortened "5.3" would otherwise also be a prefix of the library's text.
    EXPECT_EQ(std::string(version).rfind(name.substr(9) + "-", 0), 0u) << version;
#elif defined(KELVO_MALLOC_MIMALLOC)
    int v = mi_version(); /* the library actually loaded */
    // The integer holds one decimal digit each for the last two parts, so 123 reads as 1.2.3.
    EXPECT_EQ(name, "mimalloc-" + std::to_string(v / 100) + "." + std::to_string(v % 100 / 10) +
                        "." + std::to_string(v % 10));
#else
    EXPECT_EQ(name, "libc");
#endif
}

TEST(Zmalloc, ThreadSafeModeCountsConcurrentAllocationsExactly) {
    zmalloc_enable_thread_safeness();
    // Sized before the baseline, so the buffer is already counted and never moves while both
    // threads write to it. They fill indexes 0 to 9999 and 10000 to 19999, so no element is shared
    // and no lock is needed.
    std::vector<void *> keep(20000);
    size_t start = zmalloc_used_memory();
    auto churn = [](std::vector<void *> *out, size_t first, size_t n) {
        for (size_t i = first; i < first + n; i++) {
            // The short-lived block mixes subtractions with the additions of both threads; one
            // lost update would leave the total different from the sum over keep.
            void *t = zmalloc(i % 200 + 1);
            (*out)[i] = zmalloc(i % 50 + 1);
            zfree(t);
        }
    };
    std::thread a(churn, &keep, 0, 10000);
    std::thread b(churn, &keep, 10000, 10000);
    a.join();
    b.join();
    size_t expected = 0;
    for (void *p : keep) expected += zmalloc_size(p);
    EXPECT_EQ(zmalloc_used_memory() - start, expected);
    for (void *p : keep) zfree(p);
    EXPECT_EQ(zmalloc_used_memory(), start);
}

TEST(Zmalloc, ProcessFiguresAreReported) {
    EXPECT_GT(zmalloc_get_rss(), 0u);
    EXPECT_GT(zmalloc_get_private_dirty(), 0u);
}

} // namespace
