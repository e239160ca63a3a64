#include "memtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kStrides = 512;

/* Runs fn in a child whose standard output and error go to a private file; returns the exit
 * status and what the child printed. */
struct ChildRun {
    int status = -1;
    std::string out;
};

template <typename Fn> ChildRun runChild(Fn fn) {
    ChildRun run;
    char path[] = "/tmp/kelvo-memtest-XXXXXX";
    int fd = mkstemp(path);
    if (fd == -1) return run;
    unlink(path);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        fn();
        _exit(99); /* fn is expected to exit on its own */
    }
    if (pid > 0) waitpid(pid, &run.status, 0);
    char buf[65536];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        run.out.append(buf, static_cast<size_t>(n));
    close(fd);
    return run;
}

/* The same with standard output on a pseudo-terminal of the given size. The parent drains the
 * terminal until the child has gone, so a long output cannot stall it. */
template <typename Fn>
ChildRun runChildOnTerminal(unsigned short rows, unsigned short cols, Fn fn) {
    ChildRun run;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master == -1 || grantpt(master) == -1 || unlockpt(master) == -1) return run;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave == -1) {
        close(master);
        return run;
    }
    struct winsize size = {};
    size.ws_row = rows;
    size.ws_col = cols;
    ioctl(slave, TIOCSWINSZ, &size);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        dup2(slave, STDOUT_FILENO);
        fn();
        _exit(99);
    }
    close(slave);
    char buf[65536];
    for (;;) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, 30000) <= 0) break; /* a bounded wait: the run takes milliseconds */
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) break; /* EIO once the child's side is closed */
        run.out.append(buf, static_cast<size_t>(n));
        if (run.out.size() > (64u << 20)) break; /* runaway output */
    }
    if (pid > 0) {
        kill(pid, SIGKILL); /* harmless when it has already exited */
        waitpid(pid, &run.status, 0);
    }
    close(master);
    return run;
}

int exitCode(const ChildRun &run) {
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

std::string hexPtr(const void *p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

/* 16 KB: two halves of 1024 words, so every stride covers two words per half. */
constexpr size_t kBytes = 16384;
constexpr size_t kWords = kBytes / 8;
constexpr size_t kHalf = kWords / 2;

TEST(Memtest, AddressingFindsTheFirstWordNotHoldingItsAddress) {
    std::vector<unsigned long> buf(kWords);
    unsigned long *l = buf.data();
    memtestAddressingFill(l, kBytes);
    for (size_t j = 0; j < kWords; j++)
        ASSERT_EQ(l[j], reinterpret_cast<uintptr_t>(&l[j]));
    EXPECT_EQ(memtestAddressingCheck(l, kBytes), nullptr);

    l[kWords - 1] ^= 1UL << 63; /* the last word, one bit */
    l[777] ^= 8;
    EXPECT_EQ(memtestAddressingCheck(l, kBytes), &l[777]);
}

TEST(Memtest, RandomFillDrawsFourRandsPerWordStrideByStride) {
    std::vector<unsigned long> buf(kWords, 0);
    unsigned long *l = buf.data();
    srand(7);
    memtestFillRandom(l, kBytes);

    srand(7);
    for (size_t stride = 0; stride < kStrides; stride++) {
        for (size_t w = stride; w < kHalf; w += kStrides) {
            unsigned long want = 0;
            for (int shift = 0; shift < 64; shift += 16)
                want |= static_cast<unsigned long>(rand() & 0xffff) << shift;
            ASSERT_EQ(l[w], want) << "word " << w;
            ASSERT_EQ(l[kHalf + w], want) << "twin of word " << w;
        }
    }
    EXPECT_EQ(memtestCompare(l, kBytes), nullptr);
}

TEST(Memtest, ValueFillAlternatesByStride) {
    struct Case {
        const char *name;
        unsigned long v1, v2;
    };
    constexpr Case kCases[] = {
        {"solid", 0, ~0UL},
        {"checkerboard", 0xaaaaaaaaaaaaaaaaUL, 0x5555555555555555UL},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned long> buf(kWords, 12345);
        unsigned long *l = buf.data();
        memtestFillValue(l, kBytes, c.v1, c.v2, 'S');
        for (size_t w = 0; w < kHalf; w++) {
            unsigned long want = (w % kStrides) % 2 ? c.v2 : c.v1;
            ASSERT_EQ(l[w], want) << "word " << w;
            ASSERT_EQ(l[kHalf + w], want) << "twin of word " << w;
        }
    }
}

/* A page-sized buffer has fewer words per half than there are strides: the fill must still
 * reach every word, or the compare would read whatever was there before. */
TEST(Memtest, FillsCoverEveryWordOfASmallBuffer) {
    constexpr size_t kSmall = 4096;
    std::vector<unsigned long> buf(kSmall / 8);
    for (size_t j = 0; j < buf.size(); j++)
        buf[j] = j; /* halves differ everywhere */
    memtestFillRandom(buf.data(), kSmall);
    EXPECT_EQ(memtestCompare(buf.data(), kSmall), nullptr);

    for (size_t j = 0; j < buf.size(); j++)
        buf[j] = j;
    memtestFillValue(buf.data(), kSmall, 1, 2, 'C');
    EXPECT_EQ(memtestCompare(buf.data(), kSmall), nullptr);
}

TEST(Memtest, CompareReportsTheFirstWordDifferingFromItsTwin) {
    std::vector<unsigned long> buf(kWords);
    unsigned long *l = buf.data();
    memtestFillValue(l, kBytes, 0xaaaaaaaaaaaaaaaaUL, 0x5555555555555555UL, 'C');
    ASSERT_EQ(memtestCompare(l, kBytes), nullptr);

    l[kHalf + 900] ^= 1; /* second half */
    EXPECT_EQ(memtestCompare(l, kBytes), &l[900]);
    l[3] ^= 1UL << 40; /* an earlier one in the first half wins */
    EXPECT_EQ(memtestCompare(l, kBytes), &l[3]);
    l[kHalf - 1] ^= 1;
    l[3] ^= 1UL << 40;
    l[kHalf + 900] ^= 1;
    EXPECT_EQ(memtestCompare(l, kBytes), &l[kHalf - 1]); /* the last word of the half */
}

TEST(Memtest, FaultReportsAreExact) {
    static unsigned long words[2] = {42, 18446744073709551615UL};
    ChildRun a = runChild([] { memtestAddressingError(&words[0]); });
    EXPECT_EQ(exitCode(a), 1);
    EXPECT_EQ(a.out, "\n*** MEMORY ADDRESSING ERROR: " + hexPtr(&words[0]) + " contains 42\n");

    ChildRun c = runChild([] { memtestCompareError(&words[0], &words[1]); });
    EXPECT_EQ(exitCode(c), 1);
    EXPECT_EQ(c.out, "\n*** MEMORY ERROR DETECTED: " + hexPtr(&words[0]) +
                         " != " + hexPtr(&words[1]) + " (42 vs 18446744073709551615)\n");
}

TEST(Memtest, UnallocatableSizeExitsWithTheReason) {
    /* A size that does not fit in memory's address range must not wrap into a small one. */
    constexpr size_t kTooMany = SIZE_MAX / (1024 * 1024) + 1;
    ChildRun run = runChild([] { memtest_test(kTooMany, 1); });
    EXPECT_EQ(exitCode(run), 1);
    EXPECT_EQ(run.out,
              "Unable to allocate " + std::to_string(kTooMany) + " megabytes: " + strerror(ENOMEM));
}

/* A whole run on one megabyte with output that is not a terminal: 20 rows of 80 columns. */
TEST(Memtest, FullRunDrawsEveryStepAndPasses) {
    ChildRun run = runChild([] { memtest(1, 2); });
    ASSERT_EQ(exitCode(run), 0) << run.out.substr(0, 200);

    const std::string clear = "\033[H\033[2J", home = "\033[H\033[2K";
    const std::string notice = "Please keep the test running several minutes per GB of memory.";
    const std::string opening = clear + std::string(18 * 80, '.') + notice + home;
    constexpr size_t kFullBar = 17 * 80;

    struct Step {
        const char *title;
        char bar;
    };
    std::vector<Step> want;
    for (int pass = 1; pass <= 2; pass++) {
        want.push_back({"Addressing test", 'A'});
        for (auto [title, bar] :
             {Step{"Random fill", 'R'}, Step{"Solid fill", 'S'}, Step{"Checkerboard fill", 'C'}}) {
            want.push_back({title, bar});
            for (int k = 0; k < 4; k++)
                want.push_back({"Compare", '='});
        }
    }

    size_t pos = 0;
    for (size_t i = 0; i < want.size(); i++) {
        int pass = i < want.size() / 2 ? 1 : 2;
        std::string title = std::string(want[i].title) + " [" + std::to_string(pass) + "]\n";
        SCOPED_TRACE(title);
        ASSERT_EQ(run.out.compare(pos, opening.size(), opening), 0);
        pos += opening.size();
        ASSERT_EQ(run.out.compare(pos, title.size(), title), 0);
        pos += title.size();
        size_t bar = run.out.find(clear, pos); /* the step's screen is cleared at its end */
        ASSERT_NE(bar, std::string::npos);
        /* Every step draws its whole bar, even on a buffer this small. */
        EXPECT_EQ(run.out.substr(pos, bar - pos), std::string(kFullBar, want[i].bar));
        pos = bar + clear.size();
    }
    EXPECT_EQ(run.out.compare(pos, 31, "\nYour memory passed this test.\n"), 0);
}

/* A terminal too short for the screen gets the notices but no bar, not a bar sized by a
 * negative row count. */
TEST(Memtest, TinyTerminalRunsWithoutABar) {
    for (unsigned short rows : {1, 2, 3}) {
        SCOPED_TRACE(rows);
        ChildRun run = runChildOnTerminal(rows, 80, [] { memtest(1, 1); });
        ASSERT_EQ(exitCode(run), 0);
        EXPECT_NE(run.out.find("Addressing test [1]"), std::string::npos);
        EXPECT_NE(run.out.find("Your memory passed this test."), std::string::npos);
        /* no bar characters: the only "A" is the title's, and nothing draws "=" */
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), 'A'), 1);
        EXPECT_EQ(run.out.find('='), std::string::npos);
        EXPECT_LT(run.out.size(), 8192u);
    }
}

} // namespace
