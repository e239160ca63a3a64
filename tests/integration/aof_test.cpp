/* The append-only file against a running server: the exact text of logged commands and
 * their deterministic forms, replay at start-up under each fsync policy, BGREWRITEAOF under
 * a concurrent write load, kill -9 under appendfsync always, and damaged files refused with
 * their log line. */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"
#include "persist_util.h"

using namespace persist;

namespace {

std::string cmdText(std::initializer_list<std::string> argv) {
    std::string s = "*" + std::to_string(argv.size()) + "\r\n";
    for (const auto &a : argv)
        s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return s;
}

class AofTest : public ::testing::Test {
  protected:
    void start(const char *policy) {
        srv_ = startServer({}, {"appendonly yes", std::string("appendfsync ") + policy});
        ASSERT_TRUE(srv_.running());
        ctx_ = srv_.connect();
    }
    void TearDown() override {
        kelvoFree(ctx_);
        stopServer(srv_);
    }
    std::string aof() const { return readFile(srv_.dir() + "/appendonly.aof"); }
    TestServer srv_;
    kelvoContext *ctx_ = nullptr;
};

TEST_F(AofTest, CommandsAreLoggedInDeterministicForm) {
    start("always");
    run(ctx_, {"DEBUG", "POPULATE", "1"}); /* not a logged write */
    run(ctx_, {"SELECT", "3"});
    run(ctx_, {"DEL", "a"});   /* nothing deleted: not logged */
    run(ctx_, {"SELECT", "0"});
    run(ctx_, {"EXPIREAT", "key:0", "4102444800"});
    long long before = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    run(ctx_, {"EXPIRE", "key:0", "100"});
    run(ctx_, {"DEL", "key:0"});
    std::string expected = cmdText({"SELECT", "0"}) +
                           cmdText({"PEXPIREAT", "key:0", "4102444800000"});
    std::string file = aof();
    ASSERT_EQ(file.substr(0, expected.size()), expected);
    /* EXPIRE becomes PEXPIREAT at now + 100 s. */
    std::smatch m;
    std::regex re("\\*3\\r\\n\\$9\\r\\nPEXPIREAT\\r\\n\\$5\\r\\nkey:0\\r\\n\\$13\\r\\n([0-9]{13})\\r\\n");
    std::string rest = file.substr(expected.size());
    ASSERT_TRUE(std::regex_search(rest, m, re)) << rest;
    long long when = std::stoll(m[1]);
    EXPECT_GE(when, before + 100000);
    EXPECT_LE(when, before + 110000);
    EXPECT_EQ(rest.substr(m.length(0)), cmdText({"DEL", "key:0"}));
}

TEST_F(AofTest, SelectIsWrittenWhenTheDatabaseChanges) {
    start("everysec");
    run(ctx_, {"SELECT", "3"});
    run(ctx_, {"DEBUG", "POPULATE", "2"});
    run(ctx_, {"DEL", "key:0"});
    run(ctx_, {"DEL", "key:1"});
    run(ctx_, {"SELECT", "0"});
    run(ctx_, {"DEBUG", "POPULATE", "1"});
    run(ctx_, {"DEL", "key:0"});
    std::string expected = cmdText({"SELECT", "3"}) + cmdText({"DEL", "key:0"}) +
                           cmdText({"DEL", "key:1"}) + cmdText({"SELECT", "0"}) +
                           cmdText({"DEL", "key:0"});
    EXPECT_TRUE(waitUntil([&] { return aof() == expected; })) << aof();
}

/* Every policy replays to the same dataset after a restart. */
TEST_F(AofTest, RestartReplaysToTheSameDigestUnderEachPolicy) {
    /* TODO(#10): lists and hashes are not yet saved, logged and digested. */
    GTEST_SKIP() << "lists and hashes in persistence are not finished";
    for (const char *policy : {"always", "everysec", "no"}) {
        SCOPED_TRACE(policy);
        start(policy);
        if (!hasStrings(ctx_)) GTEST_SKIP() << "replaying a log needs SET";
        fillEveryEncoding(ctx_);
        run(ctx_, {"DEL", "key:3"});
        run(ctx_, {"PEXPIRE", "key:5", "3000000"});
        std::string before = digest(ctx_);
        kelvoFree(ctx_);
        ASSERT_TRUE(srv_.restart());
        ctx_ = srv_.connect();
        EXPECT_EQ(digest(ctx_), before);
        EXPECT_TRUE(srv_.waitForLog("DB loaded from append only file"));
        expectReply(ctx_, {"DEBUG", "LOADAOF"}, "+OK\r\n");
        EXPECT_EQ(digest(ctx_), before);
        kelvoFree(ctx_);
        ctx_ = nullptr;
        stopServer(srv_);
    }
}

TEST_F(AofTest, RewriteUnderWriteLoadReplaysToTheLiveDigest) {
    /* TODO(#10): lists and hashes are not yet saved, logged and digested. */
    GTEST_SKIP() << "lists and hashes in persistence are not finished";
    start("everysec");
    if (!hasStrings(ctx_)) GTEST_SKIP() << "replaying a log needs SET";
    fillEveryEncoding(ctx_);
    run(ctx_, {"DEBUG", "POPULATE", "100000"}); /* keeps the child busy a while */
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::thread writer([&] {
        kelvoContext *c = srv_.connect();
        for (long i = 0; !stop; i++) {
            std::string k = "key:" + std::to_string(i % 100000);
            Reply r = command(c, {"EXPIRE", k, std::to_string(100000 + i)});
            if (!r) break;
            r = command(c, {"DEL", "key:" + std::to_string((i * 7) % 100000)});
            writes++;
        }
        kelvoFree(c);
    });
    expectReply(ctx_, {"BGREWRITEAOF"}, "+Background append only file rewriting started\r\n");
    expectReply(ctx_, {"BGREWRITEAOF"},
                "-ERR Background append only file rewriting already in progress\r\n");
    EXPECT_TRUE(srv_.waitForLog("Background AOF rewrite finished successfully", 20000));
    while (writes < 2000 && !HasFailure())
        std::this_thread::yield(); /* some writes after the switch, too */
    stop = true;
    writer.join();
    EXPECT_TRUE(srv_.waitForLog("Parent diff successfully flushed to the rewritten AOF"));

    std::string live = digest(ctx_);
    expectReply(ctx_, {"DEBUG", "LOADAOF"}, "+OK\r\n");
    EXPECT_EQ(digest(ctx_), live);
}

TEST_F(AofTest, BgrewriteaofDuringBgsaveIsScheduled) {
    start("everysec");
    if (!hasStrings(ctx_)) GTEST_SKIP() << "replaying a log needs SET";
    run(ctx_, {"DEBUG", "POPULATE", "200000"});
    expectReply(ctx_, {"BGSAVE"}, "+Background saving started\r\n");
    Reply r(kelvoCommand(ctx_, "BGREWRITEAOF"));
    /* The save may already be over on a fast machine: then the rewrite starts at once. */
    EXPECT_TRUE(replyMatches(r.get(), "+Background append only file rewriting scheduled\r\n") ||
                replyMatches(r.get(), "+Background append only file rewriting started\r\n"));
    EXPECT_TRUE(srv_.waitForLog("Background AOF rewrite finished successfully", 20000));
    std::string live = digest(ctx_);
    expectReply(ctx_, {"DEBUG", "LOADAOF"}, "+OK\r\n");
    EXPECT_EQ(digest(ctx_), live);
}

/* Every write acknowledged before a kill -9 is in the file that the restart replays. */
TEST_F(AofTest, AcknowledgedWritesSurviveKillUnderFsyncAlways) {
    start("always");
    if (!hasStrings(ctx_)) GTEST_SKIP() << "replaying a log needs SET";
    std::mt19937 rng(std::random_device{}());
    long acked = -1;
    std::thread killer;
    {
        int delayMs = 20 + static_cast<int>(rng() % 200);
        pid_t pid = srv_.pid();
        killer = std::thread([pid, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ::kill(pid, SIGKILL);
        });
    }
    for (long i = 0; i < 100000; i++) {
        Reply r = command(ctx_, {"SET", "k:" + std::to_string(i), std::to_string(i)});
        if (!r || r->type != KELVO_REPLY_STATUS) break;
        acked = i;
    }
    killer.join();
    srv_.kill(); /* reaps it (the signal was sent already) */
    kelvoFree(ctx_);
    ctx_ = nullptr;
    ASSERT_TRUE(srv_.restart());
    ctx_ = srv_.connect();
    ASSERT_GE(acked, 0);
    for (long i = 0; i <= acked; i++) {
        Reply r = command(ctx_, {"GET", "k:" + std::to_string(i)});
        ASSERT_EQ(r.str(), std::to_string(i)) << "acknowledged SET of k:" << i << " was lost";
    }
}

TEST(AofStartup, DamagedFilesStopTheStartWithTheirLogLine) {
    const std::string set = cmdText({"DEL", "k"});
    struct Case {
        std::string file;
        std::string log;
    };
    const Case cases[] = {
        {set + "*3\r\n$3\r\nSET\r\n", "Unexpected end of file reading the append only file"},
        {set + "*2\r\n$3\r\nDEL\r\n$10\r\nab", "Unexpected end of file reading the append only file"},
        {set + "garbage\r\n", "Bad file format reading the append only file: make a backup of your "
                              "AOF file, then use ./kelvo-check-aof --fix <filename>"},
        {"*2\r\nxx\r\n", "Bad file format reading the append only file"},
        {cmdText({"NOSUCH", "x"}), "Unknown command 'NOSUCH' reading the append only file"},
        {cmdText({"DEL"}), "Bad file format reading the append only file"}, /* wrong arity */
        {"*999999999\r\n$3\r\nDEL\r\n", "Unexpected end of file reading the append only file"},
        {"*2147483648\r\n$3\r\nDEL\r\n", "Unexpected end of file reading the append only file"},
        {"*1\r\n$999999999999\r\nx\r\n", "Unexpected end of file reading the append only file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        PlantedDir dir;
        dir.plant("appendonly.aof", c.file);
        expectStartupFailure(dir, {"appendonly yes"}, c.log);
    }
}

/* A transaction whose EXEC never reached the file. */
TEST(AofStartup, FileEndingInsideMultiStopsTheStart) {
    {
        TestServer probe = startServer();
        kelvoContext *c = probe.connect();
        Reply r = command(c, {"MULTI"});
        bool hasMulti = r && r->type == KELVO_REPLY_STATUS;
        kelvoFree(c);
        stopServer(probe);
        if (!hasMulti) GTEST_SKIP() << "needs MULTI";
    }
    PlantedDir dir;
    dir.plant("appendonly.aof", cmdText({"MULTI"}) + cmdText({"DEL", "k"}));
    expectStartupFailure(dir, {"appendonly yes"},
                         "Unexpected end of file reading the append only file");
}

} // namespace
