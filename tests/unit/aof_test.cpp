/* The append-only file's write path in process: the deterministic forms the feed writes, where
 * fed commands go in each state, and what each fsync policy does after a write, including the
 * postponement behind an fsync still in flight. fsync is replaced below so that the test sees
 * every call, from which thread, and can hold one on the background thread. */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../protocol_text.h"
#include "background_workers.h"
#include "bio.h"
#include "kelvo.h"

namespace {

using proto::request;

/* Every fsync of the process, and a gate that can hold them. */
struct FsyncSpy {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, std::thread::id>> calls; /* fd, calling thread */
    bool hold = false;
    int inside = 0; /* calls waiting at the gate */
};
FsyncSpy *spy() {
    static FsyncSpy *s = new FsyncSpy; /* never destroyed: the workers outlive the tests */
    return s;
}

} // namespace

/* Replaces the C library's fsync for the whole test binary, server code included. */
extern "C" int fsync(int fd) noexcept {
    FsyncSpy *s = spy();
    std::unique_lock<std::mutex> lk(s->mu);
    s->calls.emplace_back(fd, std::this_thread::get_id());
    s->inside++;
    s->cv.notify_all();
    s->cv.wait(lk, [s] { return !s->hold; });
    s->inside--;
    return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

template <typename Cond> bool eventually(Cond cond) {
    auto end = Clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class AofTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { startBackgroundWorkersOnce(); }
    void SetUp() override {
        char tmpl[] = "/tmp/kelvo-aof-unit-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_NE(fd, -1);
        close(fd);
        path_ = tmpl;
        server.aof_fd = open(path_.c_str(), O_WRONLY | O_APPEND);
        ASSERT_NE(server.aof_fd, -1);
        server.aof_state = KELVO_AOF_ON;
        server.aof_buf = sdsempty();
        server.aof_selected_db = -1;
        server.aof_current_size = 0;
        server.aof_flush_postponed_start = 0;
        server.aof_delayed_fsync = 0;
        server.aof_no_fsync_on_rewrite = 0;
        server.aof_child_pid = -1;
        server.rdb_child_pid = -1;
        server.unixtime = time(nullptr);
        server.aof_last_fsync = server.unixtime - 1;
        aofRewriteBufferReset();
        clearFsyncs();
    }
    void TearDown() override {
        release();
        EXPECT_TRUE(eventually([] { return bioPendingJobsOfType(KELVO_BIO_AOF_FSYNC) == 0; }));
        close(server.aof_fd);
        server.aof_fd = -1;
        sdsfree(server.aof_buf);
        server.aof_buf = nullptr;
        aofRewriteBufferReset();
        unlink(path_.c_str());
    }
    std::string file() const {
        std::string out;
        int fd = open(path_.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            out.append(buf, n);
        close(fd);
        return out;
    }
    static void clearFsyncs() {
        std::lock_guard<std::mutex> lk(spy()->mu);
        spy()->calls.clear();
    }
    static size_t fsyncs() {
        std::lock_guard<std::mutex> lk(spy()->mu);
        return spy()->calls.size();
    }
    static std::pair<int, std::thread::id> lastFsync() {
        std::lock_guard<std::mutex> lk(spy()->mu);
        return spy()->calls.back();
    }
    static void holdFsyncs() {
        std::lock_guard<std::mutex> lk(spy()->mu);
        spy()->hold = true;
    }
    static void release() {
        std::lock_guard<std::mutex> lk(spy()->mu);
        spy()->hold = false;
        spy()->cv.notify_all();
    }
    static void append(const char *s) { server.aof_buf = sdscat(server.aof_buf, s); }
    /* Feeds a command given as words; "#n" becomes an integer-encoded argument. */
    static void feed(int db, std::vector<std::string> words) {
        std::vector<robj *> argv;
        for (const auto &w : words)
            argv.push_back(w[0] == '#' ? createStringObjectFromLongLong(atoll(w.c_str() + 1))
                                       : createStringObject(w.data(), w.size()));
        kelvoCommand *cmd = lookupCommandByCString(words[0].c_str());
        ASSERT_NE(cmd, nullptr) << words[0];
        feedAppendOnlyFile(cmd, db, argv.data(), static_cast<int>(argv.size()));
        for (robj *o : argv)
            decrRefCount(o);
    }
    static std::string buffered() { return std::string(server.aof_buf, sdslen(server.aof_buf)); }
    std::string path_;
};

/* Relative times become absolute PEXPIREAT times: a replay later must expire at the same
 * instant. Each case's expected text has "T" where now + offset ms goes. */
TEST_F(AofTest, FeedWritesDeterministicForms) {
    struct Case {
        std::vector<std::string> argv;
        std::string expected;
        long long offset; /* -1: no time to check */
    };
    const Case cases[] = {
        {{"SETEX", "k", "10", "v"},
         request({"SET", "k", "v"}) + request({"PEXPIREAT", "k", "T"}),
         10000},
        {{"PSETEX", "k", "1500", "v"},
         request({"SET", "k", "v"}) + request({"PEXPIREAT", "k", "T"}),
         1500},
        {{"EXPIRE", "k", "10"}, request({"PEXPIREAT", "k", "T"}), 10000},
        {{"PEXPIRE", "k", "#250"}, request({"PEXPIREAT", "k", "T"}), 250},
        {{"EXPIREAT", "k", "1000"}, request({"PEXPIREAT", "k", "1000000"}), -1},
        {{"PEXPIREAT", "k", "1000"}, request({"PEXPIREAT", "k", "1000"}), -1},
        {{"SET", "#-12", "#9999999999"}, request({"SET", "-12", "9999999999"}), -1},
        /* SET's own EX and PX are relative too; the last one counts. */
        {{"SET", "k", "v", "NX", "ex", "10"},
         request({"SET", "k", "v"}) + request({"PEXPIREAT", "k", "T"}),
         10000},
        {{"SET", "k", "v", "EX", "10", "PX", "#300", "XX"},
         request({"SET", "k", "v"}) + request({"PEXPIREAT", "k", "T"}),
         300},
        {{"SET", "k", "v", "XX"}, request({"SET", "k", "v", "XX"}), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        sdsclear(server.aof_buf);
        long long before = mstime();
        feed(0, c.argv);
        long long after = mstime();
        std::string got = buffered();
        std::string want = request({"SELECT", "0"}) + c.expected;
        if (c.offset >= 0) {
            /* The time is the last argument, 13 digits: cut it out and check its window. */
            const size_t tail = 20; /* "$13\r\n", the digits, "\r\n" */
            ASSERT_GT(got.size(), tail);
            std::string stamp = got.substr(got.size() - tail);
            ASSERT_EQ(stamp.substr(0, 5), "$13\r\n") << got;
            ASSERT_EQ(stamp.substr(18), "\r\n") << got;
            long long when = std::stoll(stamp.substr(5, 13));
            EXPECT_GE(when, before + c.offset);
            EXPECT_LE(when, after + c.offset);
            got = got.substr(0, got.size() - tail) + "$1\r\nT\r\n";
        }
        EXPECT_EQ(got, want);
        server.aof_selected_db = -1;
    }
}

/* A SELECT only when the database changes; the log and the rewrite buffer each get what
 * their state asks for. */
TEST_F(AofTest, FeedSelectsDatabasesAndRoutesByState) {
    feed(3, {"DEL", "a"});
    feed(3, {"DEL", "b"});
    feed(0, {"DEL", "c"});
    const std::string three = request({"SELECT", "3"}) + request({"DEL", "a"}) +
                              request({"DEL", "b"}) + request({"SELECT", "0"}) +
                              request({"DEL", "c"});
    EXPECT_EQ(buffered(), three);
    EXPECT_EQ(aofRewriteBufferSize(), 0u);

    sdsclear(server.aof_buf);
    server.aof_child_pid = 99999; /* a rewrite runs: both receive the command */
    feed(0, {"DEL", "d"});
    EXPECT_EQ(buffered(), request({"DEL", "d"}));
    EXPECT_EQ(aofRewriteBufferSize(), request({"DEL", "d"}).size());

    sdsclear(server.aof_buf);
    server.aof_state = KELVO_AOF_WAIT_REWRITE; /* being switched on: only the rewrite */
    feed(0, {"DEL", "e"});
    EXPECT_EQ(buffered(), "");
    EXPECT_EQ(aofRewriteBufferSize(), 2 * request({"DEL", "d"}).size());
    server.aof_child_pid = -1;
}

/* The rewrite buffer grows in 10 MB blocks and counts full blocks plus the tail's bytes. */
TEST_F(AofTest, RewriteBufferSpansBlocks) {
    server.aof_child_pid = 99999;
    std::vector<std::string> big = {"SET", "k", std::string(25 * 1024 * 1024, 'x')};
    feed(0, big);
    size_t expected = buffered().size(); /* the same text went to both */
    EXPECT_GT(expected, 25u * 1024 * 1024);
    EXPECT_EQ(aofRewriteBufferSize(), expected);
    server.aof_child_pid = -1;
}

TEST_F(AofTest, EachFsyncPolicyAfterAWrite) {
    struct Case {
        const char *name;
        int policy;
        bool secondPassed; /* unixtime is past aof_last_fsync */
        bool childRuns;    /* with no-appendfsync-on-rewrite */
        int inline_syncs;  /* fsyncs on the calling thread */
        int background;    /* fsyncs on the worker */
    };
    const Case cases[] = {
        {"always", AOF_FSYNC_ALWAYS, false, false, 1, 0},
        {"everysec, a new second", AOF_FSYNC_EVERYSEC, true, false, 0, 1},
        {"everysec, same second", AOF_FSYNC_EVERYSEC, false, false, 0, 0},
        {"no", AOF_FSYNC_NO, true, false, 0, 0},
        {"always, child and no-appendfsync-on-rewrite", AOF_FSYNC_ALWAYS, true, true, 0, 0},
        {"everysec, child and no-appendfsync-on-rewrite", AOF_FSYNC_EVERYSEC, true, true, 0, 0},
    };
    std::string written;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearFsyncs();
        server.aof_fsync = c.policy;
        server.aof_last_fsync = c.secondPassed ? server.unixtime - 1 : server.unixtime;
        server.aof_no_fsync_on_rewrite = c.childRuns;
        server.rdb_child_pid = c.childRuns ? 99999 : -1;
        append("*1\r\n$4\r\nPING\r\n");
        written += "*1\r\n$4\r\nPING\r\n";
        flushAppendOnlyFile(0);
        EXPECT_EQ(file(), written); /* the write itself never waits */
        EXPECT_EQ(server.aof_current_size, static_cast<off_t>(written.size()));
        EXPECT_EQ(sdslen(server.aof_buf), 0u);
        ASSERT_TRUE(eventually([] { return bioPendingJobsOfType(KELVO_BIO_AOF_FSYNC) == 0; }));
        EXPECT_EQ(fsyncs(), static_cast<size_t>(c.inline_syncs + c.background));
        if (fsyncs() == 1) {
            auto [fd, tid] = lastFsync();
            EXPECT_EQ(fd, server.aof_fd);
            EXPECT_EQ(tid == std::this_thread::get_id(), c.inline_syncs == 1);
        }
        if (c.inline_syncs + c.background) {
            EXPECT_EQ(server.aof_last_fsync, server.unixtime);
        }
    }
    server.rdb_child_pid = -1;
}

/* Under everysec a write waits up to two seconds behind an fsync in flight, then goes
 * anyway and is counted; a forced flush never waits. */
TEST_F(AofTest, EverysecPostponesBehindAnFsyncInFlight) {
    server.aof_fsync = AOF_FSYNC_EVERYSEC;
    holdFsyncs();
    append("a");
    flushAppendOnlyFile(0); /* queues the fsync, which the gate holds */
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> lk(spy()->mu);
        return spy()->inside == 1;
    }));
    EXPECT_EQ(bioPendingJobsOfType(KELVO_BIO_AOF_FSYNC), 1u);

    append("b");
    const time_t start = server.unixtime;
    flushAppendOnlyFile(0);
    EXPECT_EQ(file(), "a");
    EXPECT_EQ(server.aof_flush_postponed_start, start);
    server.unixtime = start + 1;
    flushAppendOnlyFile(0);
    EXPECT_EQ(file(), "a");
    EXPECT_EQ(server.aof_delayed_fsync, 0u);

    server.unixtime = start + 2;
    flushAppendOnlyFile(0);
    EXPECT_EQ(file(), "ab");
    EXPECT_EQ(server.aof_delayed_fsync, 1u);
    EXPECT_EQ(server.aof_flush_postponed_start, time_t{0});
    EXPECT_EQ(bioPendingJobsOfType(KELVO_BIO_AOF_FSYNC), 1u); /* no second job behind it */

    append("c");
    flushAppendOnlyFile(1);
    EXPECT_EQ(file(), "abc");
    EXPECT_EQ(server.aof_delayed_fsync, 1u);
    release();
    EXPECT_TRUE(eventually([] { return bioPendingJobsOfType(KELVO_BIO_AOF_FSYNC) == 0; }));
    EXPECT_EQ(fsyncs(), 1u);
}

} // namespace
