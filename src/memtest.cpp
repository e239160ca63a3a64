/* memtest.cpp -- the RAM test: addressing, random, solid and checkerboard patterns with a
 * full-screen progress bar. */
#include "memtest.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

static_assert(sizeof(unsigned long) == 8, "the patterns and reports are 64-bit words");

static constexpr size_t MEMTEST_STRIDES = 4096 / sizeof(unsigned long); /* 512 */
static constexpr unsigned long MEMTEST_ONES = ~0UL;
static constexpr unsigned long MEMTEST_ONEZERO = 0xaaaaaaaaaaaaaaaaUL;
static constexpr unsigned long MEMTEST_ZEROONE = 0x5555555555555555UL;
static constexpr int MEMTEST_COMPARE_TIMES = 4;
/* The bar is brought up to date every this many words (a power of two), and completed when the
 * step ends, so that small buffers get a whole bar too. */
static constexpr size_t MEMTEST_PROGRESS_MASK = 4096 - 1;

/* The progress screen. Terminal size comes from memtest(); progress_full is 0 while no
 * screen is open, which keeps the steps silent outside a run. */
static struct winsize ws;
static size_t progress_printed; /* characters of the bar drawn so far */
static size_t progress_full;    /* characters of a full bar */

static void memtestProgressStart(const char *title, int pass) {
    size_t rows = ws.ws_row, cols = ws.ws_col;
    printf("\033[H\033[2J"); /* cursor home, clear screen */
    /* A terminal too short for the title and the notice gets no bar, rather than a size
     * that wraps below zero. */
    size_t dots = rows >= 2 ? (rows - 2) * cols : 0;
    for (size_t j = 0; j < dots; j++)
        putchar('.');
    printf("Please keep the test running several minutes per GB of memory.");
    printf("\033[H\033[2K"); /* cursor home, erase the line */
    printf("%s [%d]\n", title, pass);
    progress_printed = 0;
    progress_full = rows >= 3 ? (rows - 3) * cols : 0;
    fflush(stdout);
}

static void memtestProgressEnd() {
    printf("\033[H\033[2J");
    progress_full = 0;
}

/* Extends the bar to curr/size of its length with c. */
static void memtestProgressStep(size_t curr, size_t size, char c) {
    if (progress_full == 0 || size == 0) return;
    size_t chars = static_cast<size_t>(static_cast<unsigned __int128>(curr) * progress_full / size);
    if (chars <= progress_printed) return;
    for (size_t j = progress_printed; j < chars; j++)
        putchar(c);
    progress_printed = chars;
    fflush(stdout);
}

void memtestAddressingFill(unsigned long *l, size_t bytes) {
    size_t words = bytes / sizeof(unsigned long);
    for (size_t j = 0; j < words; j++) {
        l[j] = reinterpret_cast<unsigned long>(&l[j]);
        if ((j & MEMTEST_PROGRESS_MASK) == 0) memtestProgressStep(j, words * 2, 'A');
    }
}

unsigned long *memtestAddressingCheck(unsigned long *l, size_t bytes) {
    size_t words = bytes / sizeof(unsigned long);
    for (size_t j = 0; j < words; j++) {
        if (l[j] != reinterpret_cast<unsigned long>(&l[j])) return &l[j];
        if ((j & MEMTEST_PROGRESS_MASK) == 0) memtestProgressStep(words + j, words * 2, 'A');
    }
    memtestProgressStep(words * 2, words * 2, 'A');
    return nullptr;
}

/* Walks the strides of the first half in order and stores gen(stride) at each word and at its
 * twin. Striding by a page touches every page once per sweep, which exercises the memory
 * differently from a linear fill; the walk covers every word of any half size. */
template <typename Gen>
static void memtestFillStrides(unsigned long *l, size_t bytes, char sym, Gen gen) {
    size_t words = bytes / sizeof(unsigned long) / 2;
    unsigned long *l2 = l + words;
    size_t done = 0;
    for (size_t off = 0; off < MEMTEST_STRIDES; off++) {
        for (size_t w = off; w < words; w += MEMTEST_STRIDES) {
            l[w] = l2[w] = gen(off);
            if ((done & MEMTEST_PROGRESS_MASK) == 0) memtestProgressStep(done, words, sym);
            done++;
        }
    }
    memtestProgressStep(words, words, sym);
}

void memtestFillRandom(unsigned long *l, size_t bytes) {
    memtestFillStrides(l, bytes, 'R', [](size_t) {
        unsigned long v = 0;
        for (int shift = 0; shift < 64; shift += 16)
            v |= static_cast<unsigned long>(rand() & 0xffff) << shift;
        return v;
    });
}

void memtestFillValue(unsigned long *l, size_t bytes, unsigned long v1, unsigned long v2,
                      char sym) {
    memtestFillStrides(l, bytes, sym, [v1, v2](size_t off) { return (off & 1) ? v2 : v1; });
}

unsigned long *memtestCompare(unsigned long *l, size_t bytes) {
    size_t words = bytes / sizeof(unsigned long) / 2;
    unsigned long *l2 = l + words;
    for (size_t w = 0; w < words; w++) {
        if (l[w] != l2[w]) return &l[w];
        if ((w & MEMTEST_PROGRESS_MASK) == 0) memtestProgressStep(w, words, '=');
    }
    memtestProgressStep(words, words, '=');
    return nullptr;
}

void memtestAddressingError(const unsigned long *p) {
    printf("\n*** MEMORY ADDRESSING ERROR: %p contains %lu\n", static_cast<const void *>(p), *p);
    exit(1);
}

void memtestCompareError(const unsigned long *a, const unsigned long *b) {
    printf("\n*** MEMORY ERROR DETECTED: %p != %p (%lu vs %lu)\n", static_cast<const void *>(a),
           static_cast<const void *>(b), *a, *b);
    exit(1);
}

static void memtestCompareTimes(unsigned long *m, size_t bytes, int pass) {
    size_t half = bytes / sizeof(unsigned long) / 2;
    for (int j = 0; j < MEMTEST_COMPARE_TIMES; j++) {
        memtestProgressStart("Compare", pass);
        if (unsigned long *bad = memtestCompare(m, bytes)) memtestCompareError(bad, bad + half);
        memtestProgressEnd();
    }
}

void memtest_test(size_t megabytes, int passes) {
    size_t bytes = megabytes * 1024 * 1024;
    /* A count whose size wraps would test a fraction of what was asked and still pass. */
    unsigned long *m = nullptr;
    if (megabytes > SIZE_MAX / (1024 * 1024))
        errno = ENOMEM;
    else
        m = static_cast<unsigned long *>(malloc(bytes));
    if (m == nullptr) {
        fprintf(stderr, "Unable to allocate %zu megabytes: %s", megabytes, strerror(errno));
        exit(1);
    }
    for (int pass = 1; pass <= passes; pass++) {
        memtestProgressStart("Addressing test", pass);
        memtestAddressingFill(m, bytes);
        if (unsigned long *bad = memtestAddressingCheck(m, bytes)) memtestAddressingError(bad);
        memtestProgressEnd();

        memtestProgressStart("Random fill", pass);
        memtestFillRandom(m, bytes);
        memtestProgressEnd();
        memtestCompareTimes(m, bytes, pass);

        memtestProgressStart("Solid fill", pass);
        memtestFillValue(m, bytes, 0, MEMTEST_ONES, 'S');
        memtestProgressEnd();
        memtestCompareTimes(m, bytes, pass);

        memtestProgressStart("Checkerboard fill", pass);
        memtestFillValue(m, bytes, MEMTEST_ONEZERO, MEMTEST_ZEROONE, 'C');
        memtestProgressEnd();
        memtestCompareTimes(m, bytes, pass);
    }
    free(m);
}

void memtest(size_t megabytes, int passes) {
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == -1) {
        ws.ws_col = 80;
        ws.ws_row = 20;
    }
    memtest_test(megabytes, passes);
    printf("\nYour memory passed this test.\n");
    printf("If you still suspect your memory, run a dedicated tester for a few hours:\n");
    printf("1) memtest86: http://www.memtest86.com/\n");
    printf("2) memtester: http://pyropus.ca/software/memtester/\n");
    exit(0);
}
