/* DEBUG: the digest's independence from order and encoding and its dependence on expiry
 * flags, POPULATE, OBJECT, SLEEP, SET-ACTIVE-EXPIRE, the error replies, and the subcommands
 * that stop the server. */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "persist_util.h"
#include "raw_socket.h"

using namespace persist;

namespace {

class DebugTest : public SharedServerTest<DebugTest> {};

TEST_F(DebugTest, PopulateAddsOnlyMissingKeys) {
    expectReply(ctx_, {"DEBUG", "DIGEST"}, "+" + std::string(40, '0') + "\r\n");
    expectReply(ctx_, {"DEBUG", "POPULATE", "3"}, "+OK\r\n");
    Reply keys(kelvoCommand(ctx_, "DBSIZE"));
    EXPECT_EQ(keys->integer, 3);
    std::string d = digest(ctx_);
    expectReply(ctx_, {"DEBUG", "POPULATE", "3"}, "+OK\r\n");
    EXPECT_EQ(digest(ctx_), d);
    expectReply(ctx_, {"EXISTS", "key:2"}, ":1\r\n");
    expectReply(ctx_, {"EXISTS", "key:3"}, ":0\r\n");
    expectReply(ctx_, {"DEBUG", "POPULATE", "x"},
                "-ERR value is not an integer or out of range\r\n");
}

TEST_F(DebugTest, DigestDependsOnExpiryFlagAndDatabaseNotOnOrder) {
    ::run(ctx_, {"DEBUG", "POPULATE", "20"});
    std::string plain = digest(ctx_);
    ::run(ctx_, {"EXPIRE", "key:4", "1000"});
    std::string withExpiry = digest(ctx_);
    EXPECT_NE(withExpiry, plain);
    ::run(ctx_, {"EXPIRE", "key:4", "5000"});
    EXPECT_EQ(digest(ctx_), withExpiry);
    ::run(ctx_, {"PERSIST", "key:4"});
    EXPECT_EQ(digest(ctx_), plain);

    /* Keys re-added in another order give the same digest; the database counts. */
    ::run(ctx_, {"RENAME", "key:3", "tmp"});
    ::run(ctx_, {"RENAME", "key:9", "key:3"});
    ::run(ctx_, {"RENAME", "tmp", "key:9"});
    EXPECT_NE(digest(ctx_), plain); /* the values moved */
    ::run(ctx_, {"RENAME", "key:3", "tmp"});
    ::run(ctx_, {"RENAME", "key:9", "key:3"});
    ::run(ctx_, {"RENAME", "tmp", "key:9"});
    EXPECT_EQ(digest(ctx_), plain);
    ::run(ctx_, {"MOVE", "key:0", "1"});
    EXPECT_NE(digest(ctx_), plain);
}

/* Each type is written once in its compact encoding and once, with its limit at 0, in the
 * general one: the digests agree. */
TEST_F(DebugTest, DigestIsTheSameInEveryEncoding) {
    struct Case {
        std::vector<std::string> write;
        const char *limit;
        const char *compact, *general;
    };
    const Case cases[] = {
        {{"RPUSH", "k", "a", "1", "b"}, "list-max-ziplist-entries", "ziplist", "linkedlist"},
        {{"SADD", "k", "3", "1", "-2"}, "set-max-intset-entries", "intset", "hashtable"},
        {{"ZADD", "k", "1.5", "a", "-inf", "7", "2", "b"},
         "zset-max-ziplist-entries",
         "ziplist",
         "skiplist"},
        {{"HMSET", "k", "f", "v", "12", "34"}, "hash-max-ziplist-entries", "ziplist", "hashtable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        ::run(ctx_, {"FLUSHALL"});
        ::run(ctx_, c.write);
        expectReply(ctx_, {"OBJECT", "ENCODING", "k"}, proto::bulk(c.compact));
        std::string compact = digest(ctx_);
        Reply old = command(ctx_, {"CONFIG", "GET", c.limit});
        ASSERT_EQ(old->elements, 2u);
        std::string limit = old->element[1]->str;
        ::run(ctx_, {"FLUSHALL"});
        ::run(ctx_, {"CONFIG", "SET", c.limit, "0"});
        ::run(ctx_, c.write);
        ::run(ctx_, {"CONFIG", "SET", c.limit, limit});
        expectReply(ctx_, {"OBJECT", "ENCODING", "k"}, proto::bulk(c.general));
        EXPECT_EQ(digest(ctx_), compact);
    }
}

TEST_F(DebugTest, ObjectDescribesTheValue) {
    ::run(ctx_, {"DEBUG", "POPULATE", "1"});
    Reply r(kelvoCommand(ctx_, "DEBUG OBJECT key:0"));
    ASSERT_EQ(r->type, KELVO_REPLY_STATUS);
    /* "value:0" is stored as 1 + 7 bytes. */
    EXPECT_TRUE(std::regex_match(r->str, std::regex("Value at:0x[0-9a-f]+ refcount:1 "
                                                    "encoding:raw serializedlength:8 lru:[0-9]+ "
                                                    "lru_seconds_idle:[0-9]+")))
        << r->str;
    expectReply(ctx_, {"DEBUG", "OBJECT", "nokey"}, "-ERR no such key\r\n");
}

TEST_F(DebugTest, SmallSubcommandsAndErrors) {
    expectReply(ctx_, {"DEBUG", "SLEEP", "0.01"}, "+OK\r\n");
    expectReply(ctx_, {"DEBUG", "SET-ACTIVE-EXPIRE", "0"}, "+OK\r\n");
    ::run(ctx_, {"DEBUG", "POPULATE", "1"});
    ::run(ctx_, {"PEXPIRE", "key:0", "20"}); /* not already past, even on a slow server */
    expectReply(ctx_, {"DEBUG", "SLEEP", "0.05"}, "+OK\r\n");
    expectReply(ctx_, {"DBSIZE"}, ":1\r\n"); /* no active expiry: the key stays until touched */
    expectReply(ctx_, {"DEBUG", "SET-ACTIVE-EXPIRE", "1"}, "+OK\r\n");
    expectReply(ctx_, {"DEBUG", "NOSUCH"},
                "-ERR Unknown DEBUG subcommand or wrong number of arguments for 'NOSUCH'\r\n");
    expectReply(ctx_, {"DEBUG", "digest", "extra"},
                "-ERR Unknown DEBUG subcommand or wrong number of arguments for 'digest'\r\n");
    expectReply(ctx_, {"DEBUG"}, "-ERR wrong number of arguments for 'debug' command\r\n");
}

/* A reload serves events while it loads, its own client's included: what that client sends
 * meanwhile runs after the reload, and a client that leaves meanwhile is closed after it. */
TEST(DebugReload, ItsOwnClientMaySendOrLeaveWhileItRuns) {
    TestServer srv = startServer();
    ASSERT_TRUE(srv.running());
    kelvoContext *ctx = srv.connect();
    ASSERT_NE(ctx, nullptr);
    expectReply(ctx, {"DEBUG", "POPULATE", "400000"}, "+OK\r\n"); /* several load passes */
    const timespec pause = {0, 20 * 1000 * 1000};
    {
        SCOPED_TRACE("sends");
        RawConn conn(srv);
        ASSERT_TRUE(conn.send("DEBUG RELOAD\r\n"));
        nanosleep(&pause, nullptr);
        ASSERT_TRUE(conn.send("PING\r\n"));
        EXPECT_EQ(conn.read(12, 60000), "+OK\r\n+PONG\r\n"); /* slow under sanitizers */
    }
    {
        SCOPED_TRACE("leaves");
        RawConn conn(srv);
        ASSERT_TRUE(conn.send("DEBUG RELOAD\r\n"));
        nanosleep(&pause, nullptr);
    }
    /* Other clients get the loading error until the reload ends. */
    EXPECT_TRUE(waitUntil(
        [&] {
            Reply r = command(ctx, {"DBSIZE"});
            return r && r->type == KELVO_REPLY_INTEGER && r->integer == 400000;
        },
        60000));
    expectReply(ctx, {"PING"}, "+PONG\r\n");
    kelvoFree(ctx);
    EXPECT_EQ(srv.stop(), 0) << srv.log();
}

/* A client that leaves while its own reload runs, with a reply still queued: the load passes
 * find its socket gone when they write (and when they read), and the client must outlive its
 * command all the same. Also with its output limit already reached, and for DEBUG LOADAOF. */
TEST(DebugReload, ItsOwnClientFailingWhileItRunsIsFreedAfterIt) {
    TestServer srv = startServer({}, {"appendonly yes", "auto-aof-rewrite-percentage 0"});
    ASSERT_TRUE(srv.running());
    kelvoContext *ctx = srv.connect();
    ASSERT_NE(ctx, nullptr);
    /* Enough for load passes; the value is more than a socket buffer holds. */
    expectReply(ctx, {"DEBUG", "POPULATE", "100000"}, "+OK\r\n");
    std::string big(1 << 20, 'x');
    for (size_t j = 0; j < big.size(); j += 7)
        big[j] = static_cast<char>('a' + j % 26);
    expectReply(ctx, {"SET", "big", big}, "+OK\r\n");
    expectReply(ctx, {"BGREWRITEAOF"}, "+Background append only file rewriting started\r\n");
    ASSERT_TRUE(waitUntil(
        [&] {
            Reply r = command(ctx, {"INFO", "persistence"});
            return r && r.str().find("aof_rewrite_in_progress:0") != std::string::npos &&
                   r.str().find("aof_rewrite_scheduled:0") != std::string::npos;
        },
        60000));

    struct Case {
        const char *name;
        const char *limit; /* output limit of normal clients meanwhile */
        const char *job;
        const char *done; /* the job's log line */
    };
    const Case cases[] = {
        {"reload", "normal 0 0 0", "DEBUG RELOAD\r\n", "DB reloaded by DEBUG RELOAD"},
        {"loadaof", "normal 0 0 0", "DEBUG LOADAOF\r\n",
         "Append Only File loaded by DEBUG LOADAOF"},
        {"output limit reached", "normal 100000 0 0", "DEBUG RELOAD\r\n",
         "DB reloaded by DEBUG RELOAD"},
    };
    auto occurrences = [&](const std::string &text) {
        std::string log = srv.log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        expectReply(ctx, {"CONFIG", "SET", "client-output-buffer-limit", tc.limit}, "+OK\r\n");
        size_t before = occurrences(tc.done);
        {
            RawConn conn(srv);
            ASSERT_TRUE(conn.send(std::string("GET big\r\n") + tc.job));
        } /* closed at once: the job's first pass finds it gone */
        ASSERT_TRUE(waitUntil([&] { return occurrences(tc.done) > before; }, 60000)) << srv.log();
        /* Freed after its command: only this connection is left. */
        EXPECT_TRUE(waitUntil(
            [&] {
                std::string list = command(ctx, {"CLIENT", "LIST"}).str();
                return std::count(list.begin(), list.end(), '\n') == 1;
            },
            60000));
        expectReply(ctx, {"DBSIZE"}, ":100001\r\n");
    }
    expectReply(ctx, {"CONFIG", "SET", "client-output-buffer-limit", "normal 0 0 0"}, "+OK\r\n");
    expectReply(ctx, {"STRLEN", "big"}, ":1048576\r\n");
    kelvoFree(ctx);
    EXPECT_EQ(srv.stop(), 0) << srv.log();
}

TEST(DebugCrash, SegfaultAssertAndOomStopTheServer) {
    struct Case {
        std::vector<std::string> argv;
        const char *logline;
    };
    const Case cases[] = {
        {{"DEBUG", "SEGFAULT"}, "crashed by signal: 11"},
        {{"DEBUG", "ASSERT"}, "'1 == 2' is not true"},
        {{"DEBUG", "ASSERT", "12"}, "=== ASSERTION FAILED OBJECT CONTEXT ==="},
        {{"DEBUG", "OOM"}, "Out Of Memory allocating 18446744073709551615 bytes!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logline);
#ifdef KELVO_SANITIZE
        /* The sanitizer refuses the impossible allocation itself, before our handler. */
        if (c.argv.size() == 2 && c.argv[1] == "OOM") continue;
#endif
        TestServer srv = startServer();
        kelvoContext *ctx = srv.connect();
        Reply r = command(ctx, c.argv);
        EXPECT_FALSE(r && r->type == KELVO_REPLY_STATUS);
        int status = srv.waitExit(10000);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
        EXPECT_NE(srv.log().find(c.logline), std::string::npos) << srv.log();
        kelvoFree(ctx);
    }
}

} // namespace
