/*
 * Runs the rio stream layer over an in-memory sds string and over a stdio FILE. The round-trip
 * tests write through one rio and read back through a second one set on the same buffer or file,
 * comparing offset, processed count and running checksum on both sides. Buffer tests take the
 * string from io.buffer.sbuf when they check or free it, since appending may move it. Later tests
 * feed the bulk writers from a table and compare both the protocol text and the returned byte
 * count.
 */
#include "kelvo.h"
#include "rio.h"
#include "sds.h"
#include "zmalloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr uint64_t kCrc64Check = 0xE9C6D914C4B8D9CAULL; /* CRC-64/Jones of "123456789" */

// The length comes from the sds header, so embedded NULs are compared too. The view borrows the
// bytes and must not outlive the string or a reallocation of it.
std::string_view view(const char *s) {
    return {s, sdslen(s)};
}

/* Every test gives back every byte it took. */
class RioTest : public ::testing::Test {
  protected:
    // GoogleTest's per-thread trace stack grows on first use and keeps its memory. Two live traces
    // force that growth before the baseline; a test nesting them deeper may need a longer warm-up.
    void SetUp() override {
        {
            SCOPED_TRACE("warm-up");
            SCOPED_TRACE("warm-up");
        }
        start_ = zmalloc_used_memory();
    }
    // An ASSERT that fails returns from the test before its sdsfree, so a mismatch here can be the
    // echo of an earlier failure.
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), start_); }
    size_t start_ = 0;
};

/* A fresh unlinked temporary file, opened for reading and writing. */
FILE *tempFile() {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char path[] = "/tmp/kelvo-rio-XXXXXX";
    int fd = mkstemp(path);
    if (fd == -1) return nullptr;
    // The name goes at once, but the data lives as long as the descriptor: fclose is the whole
    // cleanup, even if a test fails later.
    unlink(path);
    return fdopen(fd, "w+");
}

TEST_F(RioTest, BufferRoundTripCountsAndChecksumsEveryByte) {
    rio w;
    rioInitWithBuffer(&w, sdsempty());
    w.update_sum = rioGenericUpdateChecksum;
    // Raw calls return 1 for success, not a byte count; the bulk writers further down return
    // bytes.
    ASSERT_EQ(rioWriteRaw(&w, "1234", 4), 1u);
    ASSERT_EQ(rioWriteRaw(&w, "56789", 5), 1u);
    EXPECT_EQ(view(w.io.buffer.sbuf), "123456789");
    EXPECT_EQ(rioOffset(&w), 9);
    EXPECT_EQ(w.processed, 9u);
    EXPECT_EQ(w.sum, kCrc64Check);

    rio r;
    // Both rios now share one sds, each with its own offset, so it is freed only once, through w.
    rioInitWithBuffer(&r, w.io.buffer.sbuf);
    r.update_sum = rioGenericUpdateChecksum;
    char got[9];
    ASSERT_EQ(rioReadRaw(&r, got, 2), 1u);
    // Split 2+7 where the writer used 4+5: the checksum must not depend on call boundaries.
    ASSERT_EQ(rioReadRaw(&r, got + 2, 7), 1u);
    EXPECT_EQ(std::string_view(got, 9), "123456789");
    EXPECT_EQ(rioOffset(&r), 9);
    EXPECT_EQ(r.processed, 9u);
    EXPECT_EQ(r.sum, kCrc64Check);
    sdsfree(w.io.buffer.sbuf);
}

TEST_F(RioTest, ChecksumIsTheSameForAnyChunking) {
    // A limit of 2 cuts the nine bytes into 2+2+2+2+1, 9 is an exact fit and 100 exceeds the
    // payload; 0 must also let the whole transfer through.
    for (uint64_t limit : {0, 1, 2, 4, 8, 9, 100}) {
        SCOPED_TRACE(limit);
        rio w;
        rioInitWithBuffer(&w, sdsempty());
        w.update_sum = rioGenericUpdateChecksum;
        w.chunk_limit = limit;
        ASSERT_EQ(rioWriteRaw(&w, "123456789", 9), 1u);
        EXPECT_EQ(w.sum, kCrc64Check);
        EXPECT_EQ(w.processed, 9u);

        rio r;
        rioInitWithBuffer(&r, w.io.buffer.sbuf);
        r.update_sum = rioGenericUpdateChecksum;
        r.chunk_limit = limit;
        char got[9];
        ASSERT_EQ(rioReadRaw(&r, got, 9), 1u);
        EXPECT_EQ(r.sum, kCrc64Check);
        sdsfree(w.io.buffer.sbuf);
    }
}

/* The callback sees blocks of at most chunk_limit bytes, in order, covering the data. */
TEST_F(RioTest, ChunkLimitBoundsEveryBlock) {
    // A lambda without captures is needed for the callback, so its results go to statics, cleared
    // here in case the test is repeated in one process.
    static std::string seen;
    static size_t largest;
    seen.clear();
    largest = 0;
    rio w;
    rioInitWithBuffer(&w, sdsempty());
    w.chunk_limit = 3;
    w.update_sum = [](rio *, const void *buf, size_t len) {
        seen.append(static_cast<const char *>(buf), len);
        seen.push_back('|');
        if (len > largest) largest = len;
    };
    ASSERT_EQ(rioWriteRaw(&w, "abcdefgh", 8), 1u);
    EXPECT_EQ(seen, "abc|def|gh|");
    EXPECT_EQ(largest, 3u);
    sdsfree(w.io.buffer.sbuf);
}

TEST_F(RioTest, BufferReadPastTheEndFailsAndLeavesOffset) {
    rio r;
    rioInitWithBuffer(&r, sdsnew("123456789"));
    r.update_sum = rioGenericUpdateChecksum;
    char got[16];
    memset(got, 'x', sizeof(got));
    EXPECT_EQ(rioReadRaw(&r, got, 10), 0u);
    EXPECT_EQ(rioOffset(&r), 0);
    EXPECT_EQ(r.processed, 0u);
    EXPECT_EQ(r.sum, 0u); /* a failed block is not summed */
    EXPECT_EQ(got[0], 'x');

    ASSERT_EQ(rioReadRaw(&r, got, 9), 1u); /* exactly the rest still succeeds */
    EXPECT_EQ(rioReadRaw(&r, got, 1), 0u);
    EXPECT_EQ(rioOffset(&r), 9);
    EXPECT_EQ(rioReadRaw(&r, got, 0), 1u); /* nothing asked, nothing missing */
    sdsfree(r.io.buffer.sbuf);
}

/* With a chunk limit, the blocks before the missing one are taken and counted. */
TEST_F(RioTest, ChunkedReadStopsAtTheFirstShortBlock) {
    rio r;
    rioInitWithBuffer(&r, sdsnew("abcde"));
    r.chunk_limit = 2;
    char got[8];
    // Blocks of 2: "ab" and "cd" are read, then the third finds only "e" and fails. The offset
    // stays at 4, and the rest of got is never filled, so only four bytes are compared.
    EXPECT_EQ(rioReadRaw(&r, got, 6), 0u);
    EXPECT_EQ(rioOffset(&r), 4);
    EXPECT_EQ(r.processed, 4u);
    EXPECT_EQ(std::string_view(got, 4), "abcd");
    sdsfree(r.io.buffer.sbuf);
}

TEST_F(RioTest, FileRoundTripAndTell) {
    FILE *fp = tempFile();
    ASSERT_NE(fp, nullptr);
    rio w;
    rioInitWithFile(&w, fp);
    w.update_sum = rioGenericUpdateChecksum;
    ASSERT_EQ(rioWriteRaw(&w, "12345", 5), 1u);
    ASSERT_EQ(rioWriteRaw(&w, "6789", 4), 1u);
    EXPECT_EQ(rioOffset(&w), 9);
    EXPECT_EQ(w.processed, 9u);
    EXPECT_EQ(w.sum, kCrc64Check);
    // C requires a flush or a reposition between writing and reading on the same update stream.
    ASSERT_EQ(fflush(fp), 0);
    rewind(fp);

    rio r;
    rioInitWithFile(&r, fp);
    r.update_sum = rioGenericUpdateChecksum;
    char got[16];
    ASSERT_EQ(rioReadRaw(&r, got, 9), 1u);
    EXPECT_EQ(std::string_view(got, 9), "123456789");
    EXPECT_EQ(r.sum, kCrc64Check);
    EXPECT_EQ(rioOffset(&r), 9);
    rewind(fp);
    EXPECT_EQ(rioReadRaw(&r, got, 10), 0u); /* one byte short of the whole block */
    fclose(fp);
}

TEST_F(RioTest, FileWriteFailureIsReported) {
    FILE *fp = fopen("/dev/full", "w");
    if (fp == nullptr) GTEST_SKIP() << "no /dev/full";
    // setvbuf must come before any other operation on the stream. With buffering, the three bytes
    // could sit in memory and the error would surface only at a later flush.
    setvbuf(fp, nullptr, _IONBF, 0); /* every write reaches the device */
    rio w;
    rioInitWithFile(&w, fp);
    errno = 0;
    EXPECT_EQ(rioWriteRaw(&w, "abc", 3), 0u);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(w.processed, 0u);
    EXPECT_EQ(rioWriteBulkCount(&w, '*', 1), 0u);
    fclose(fp);
}

TEST_F(RioTest, AutoSyncResetsTheCountOnceItIsReached) {
    FILE *fp = tempFile();
    ASSERT_NE(fp, nullptr);
    rio w;
    rioInitWithFile(&w, fp);
    EXPECT_EQ(w.io.file.sync_every, 0);

    ASSERT_EQ(rioWriteRaw(&w, "abcd", 4), 1u); /* off: the count only grows */
    EXPECT_EQ(w.io.file.unsynced, 4);

    rioSetAutoSync(&w, 10);
    struct Step {
        size_t len;
        off_t unsynced;
    };
    // Starting from the 4 bytes already pending, with a threshold of 10: 4+4=8, 8+1=9, 9+1=10
    // resets to 0, then 9, 9+11=20 resets again, and 3 remain.
    constexpr Step kSteps[] = {{4, 8}, {1, 9}, {1, 0}, {9, 9}, {11, 0}, {3, 3}};
    for (const auto &s : kSteps) {
        SCOPED_TRACE(s.len);
        ASSERT_EQ(rioWriteRaw(&w, "0123456789abcdef", s.len), 1u);
        EXPECT_EQ(w.io.file.unsynced, s.unsynced);
    }

    /* A chunk limit makes the check per block, not per call. */
    w.chunk_limit = 4;
    ASSERT_EQ(rioWriteRaw(&w, "0123456789abcdef", 8), 1u); /* 3+4=7, then 7+4=11 -> 0 */
    EXPECT_EQ(w.io.file.unsynced, 0);
    // The reset touches only the unsynced count; processed keeps the full total, here 41.
    EXPECT_EQ(w.processed, 4u + 4 + 1 + 1 + 9 + 11 + 3 + 8);
    fclose(fp);
}

// Stays outside the fixture, so memory that initServerConfig may take is not held against it. The
// dup2 runs in the death test's child process and leaves the parent's output alone. The expected
// text shows that the backend is recognised by its read callback.
TEST(RioDeathTest, AutoSyncOnABufferStreamIsAnAssertion) {
    initServerConfig();
    rio r;
    rioInitWithBuffer(&r, nullptr);
    /* The assertion is logged to standard output: send it where the death test looks. */
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            rioSetAutoSync(&r, 1024);
        },
        "rio.c:[0-9]+ 'r->read == rioFileIO.read' is not true");
}

// The lambdas in the table capture nothing and so convert to plain function pointers, which lets
// the table be constexpr. The size of bytes doubles as the expected return value.
struct BulkCase {
    const char *name;
    size_t (*write)(rio *r);
    std::string_view bytes;
};

// The number after $ counts payload bytes without the CRLFs: LLONG_MIN prints as 20 characters.
// Doubles carry up to 17 significant digits, so 0.1 becomes 19 characters. The binary case spells
// out its length of 11 (4 header, 5 payload, 2 CRLF), because a view made from the bare literal
// would stop at the NUL.
constexpr BulkCase kBulkCases[] = {
    {"count *3", [](rio *r) { return rioWriteBulkCount(r, '*', 3); }, "*3\r\n"},
    {"count $-1", [](rio *r) { return rioWriteBulkCount(r, '$', -1); }, "$-1\r\n"},
    {"empty string", [](rio *r) { return rioWriteBulkString(r, "", 0); }, "$0\r\n\r\n"},
    {"binary string", [](rio *r) { return rioWriteBulkString(r, "a\0\r\nb", 5); },
     std::string_view("$5\r\na\0\r\nb\r\n", 11)},
    {"long long 0", [](rio *r) { return rioWriteBulkLongLong(r, 0); }, "$1\r\n0\r\n"},
    {"long long min", [](rio *r) { return rioWriteBulkLongLong(r, LLONG_MIN); },
     "$20\r\n-9223372036854775808\r\n"},
    {"double 1.5", [](rio *r) { return rioWriteBulkDouble(r, 1.5); }, "$3\r\n1.5\r\n"},
    {"double 0.1", [](rio *r) { return rioWriteBulkDouble(r, 0.1); },
     "$19\r\n0.10000000000000001\r\n"},
    {"double -inf", [](rio *r) { return rioWriteBulkDouble(r, -HUGE_VAL); }, "$4\r\n-inf\r\n"},
    {"double nan", [](rio *r) { return rioWriteBulkDouble(r, NAN); }, "$3\r\nnan\r\n"},
    {"double 1e300", [](rio *r) { return rioWriteBulkDouble(r, 1e300); },
     "$23\r\n1.0000000000000001e+300\r\n"},
};

TEST_F(RioTest, BulkWritersProduceProtocolTextAndItsLength) {
    for (const auto &c : kBulkCases) {
        SCOPED_TRACE(c.name);
        rio w;
        rioInitWithBuffer(&w, sdsempty());
        EXPECT_EQ(c.write(&w), c.bytes.size());
        EXPECT_EQ(view(w.io.buffer.sbuf), c.bytes);
        sdsfree(w.io.buffer.sbuf);
    }
}

TEST_F(RioTest, CommandAsMultibulk) {
    rio w;
    rioInitWithBuffer(&w, sdsempty());
    // The count after * is the number of bulk items that follow, so it must match the three calls
    // below. The total is 4 + 9 + 9 + 9 = 31 bytes.
    size_t n = rioWriteBulkCount(&w, '*', 3);
    n += rioWriteBulkString(&w, "SET", 3);
    n += rioWriteBulkString(&w, "key", 3);
    n += rioWriteBulkLongLong(&w, -42);
    constexpr std::string_view kWant = "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$3\r\n-42\r\n";
    EXPECT_EQ(view(w.io.buffer.sbuf), kWant);
    EXPECT_EQ(n, kWant.size());
    EXPECT_EQ(w.processed, kWant.size());
    sdsfree(w.io.buffer.sbuf);
}

} // namespace
