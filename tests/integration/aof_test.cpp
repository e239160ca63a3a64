/* The append-only file against a running server: the exact text of logged commands and
 * their deterministic forms, replay at start-up under each fsync policy, BGREWRITEAOF under
 * a concurrent write load, automatic rewrites, kill -9 under appendfsync always, a full disk,
 * and damaged files refused with their log line. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "persist_util.h"

using namespace persist;

namespace {

using proto::request;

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
    run(ctx_, {"DEL", "a"}); /* nothing deleted: not logged */
    run(ctx_, {"SELECT", "0"});
    run(ctx_, {"EXPIREAT", "key:0", "4102444800"});
    long long before = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    run(ctx_, {"EXPIRE", "key:0", "100"});
    run(ctx_, {"DEL", "key:0"});
    std::string expected =
        request({"SELECT", "0"}) + request({"PEXPIREAT", "key:0", "4102444800000"});
    std::string file = aof();
    ASSERT_EQ(file.substr(0, expected.size()), expected);
    /* EXPIRE becomes PEXPIREAT at now + 100 s. */
    std::smatch m;
    std::regex re(
        "\\*3\\r\\n\\$9\\r\\nPEXPIREAT\\r\\n\\$5\\r\\nkey:0\\r\\n\\$13\\r\\n([0-9]{13})\\r\\n");
    std::string rest = file.substr(expected.size());
    ASSERT_TRUE(std::regex_search(rest, m, re)) << rest;
    long long when = std::stoll(m[1]);
    EXPECT_GE(when, before + 100000);
    EXPECT_LE(when, before + 110000);
    EXPECT_EQ(rest.substr(m.length(0)), request({"DEL", "key:0"}));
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
    std::string expected = request({"SELECT", "3"}) + request({"DEL", "key:0"}) +
                           request({"DEL", "key:1"}) + request({"SELECT", "0"}) +
                           request({"DEL", "key:0"});
    EXPECT_TRUE(waitUntil([&] { return aof() == expected; })) << aof();
}

/* Every policy replays to the same dataset after a restart. */
TEST_F(AofTest, RestartReplaysToTheSameDigestUnderEachPolicy) {
    for (const char *policy : {"always", "everysec", "no"}) {
        SCOPED_TRACE(policy);
        start(policy);
        fillEveryEncoding(ctx_, true);
        run(ctx_, {"DEL", "key:3"});
        run(ctx_, {"PEXPIRE", "key:5", "3000000"});
        std::string before = digest(ctx_);
        std::string encs = encodings(ctx_);
        ASSERT_EQ(encs, kEveryEncoding);
        kelvoFree(ctx_);
        ASSERT_TRUE(srv_.restart());
        ctx_ = srv_.connect();
        EXPECT_EQ(digest(ctx_), before);
        EXPECT_EQ(encodings(ctx_), encs);
        EXPECT_TRUE(srv_.waitForLog("DB loaded from append only file"));
        expectReply(ctx_, {"DEBUG", "LOADAOF"}, "+OK\r\n");
        EXPECT_EQ(digest(ctx_), before);
        kelvoFree(ctx_);
        ctx_ = nullptr;
        stopServer(srv_);
    }
}

/* One key per database, so that the rewritten file's order is known: a collection becomes
 * commands of at most 64 elements, and an expiry follows its key as PEXPIREAT. */
TEST_F(AofTest, RewriteWritesEachTypeInCommandsOf64Elements) {
    start("always");
    std::vector<std::string> rpush = {"RPUSH", "l"};
    for (int i = 0; i < 130; i++)
        rpush.push_back(std::to_string(i));
    run(ctx_, rpush);
    run(ctx_, {"SELECT", "1"});
    run(ctx_, {"HMSET", "h", "f", "v"});
    run(ctx_, {"SELECT", "2"});
    run(ctx_, {"ZADD", "z", "1.5", "a", "-inf", "12"});
    run(ctx_, {"SELECT", "3"});
    run(ctx_, {"SADD", "s", "2", "1"});
    run(ctx_, {"SELECT", "4"});
    run(ctx_, {"SET", "k", "v"});
    run(ctx_, {"PEXPIREAT", "k", "4102444800000"});
    run(ctx_, {"SET", "gone", "v"});
    run(ctx_, {"PEXPIREAT", "gone", "1000"}); /* in the past: deleted, logged as DEL */
    expectReply(ctx_, {"BGREWRITEAOF"}, "+Background append only file rewriting started\r\n");
    ASSERT_TRUE(srv_.waitForLog("Background AOF rewrite finished successfully", 20000));

    std::string expected = request({"SELECT", "0"});
    for (int from = 0; from < 130; from += 64) {
        std::vector<std::string> argv = {"RPUSH", "l"};
        for (int i = from; i < std::min(from + 64, 130); i++)
            argv.push_back(std::to_string(i));
        expected += "*" + std::to_string(argv.size()) + "\r\n";
        for (const auto &a : argv)
            expected += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    }
    expected += request({"SELECT", "1"}) + request({"HMSET", "h", "f", "v"});
    expected += request({"SELECT", "2"}) + request({"ZADD", "z", "-inf", "12", "1.5", "a"});
    expected += request({"SELECT", "3"}) + request({"SADD", "s", "1", "2"});
    expected += request({"SELECT", "4"}) + request({"SET", "k", "v"}) +
                request({"PEXPIREAT", "k", "4102444800000"});
    EXPECT_EQ(aof(), expected);
}

TEST_F(AofTest, RewriteUnderWriteLoadReplaysToTheLiveDigest) {
    start("everysec");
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
    expectReply(ctx_, {"BGSAVE"}, "-ERR Can't BGSAVE while AOF log rewriting is in progress\r\n");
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

/* Every write acknowledged before a kill -9 is in the file that the restart replays. The kill
 * lands at a random point of a running write load, three times over the same file. */
TEST_F(AofTest, AcknowledgedWritesSurviveKillUnderFsyncAlways) {
    start("always");
    std::mt19937 rng(std::random_device{}());
    std::vector<long> acked; /* per round: the last acknowledged index */
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::atomic<long> last{-1};
        const long target = 20 + static_cast<long>(rng() % 2000);
        const pid_t pid = srv_.pid();
        std::thread killer([&last, target, pid] {
            waitUntil([&] { return last.load() >= target; }, 60000);
            ::kill(pid, SIGKILL);
        });
        const std::string prefix = "r" + std::to_string(round) + ":";
        for (long i = 0; i < 1000000; i++) {
            Reply r = command(ctx_, {"SET", prefix + std::to_string(i), std::to_string(i)});
            if (!r || r->type != KELVO_REPLY_STATUS) break;
            last = i;
        }
        killer.join();
        srv_.kill(); /* reaps it (the signal was sent already) */
        kelvoFree(ctx_);
        ctx_ = nullptr;
        ASSERT_GE(last.load(), target);
        acked.push_back(last.load());
        ASSERT_TRUE(srv_.restart());
        ctx_ = srv_.connect();
        for (int r = 0; r <= round; r++) {
            for (long i = 0; i <= acked[r]; i++) {
                std::string k = "r" + std::to_string(r) + ":" + std::to_string(i);
                Reply got = command(ctx_, {"GET", k});
                ASSERT_EQ(got.str(), std::to_string(i)) << "acknowledged SET of " << k << " lost";
            }
        }
    }
}

/* Growth past the percentage starts a rewrite while the log is on; once it is switched off
 * its frozen sizes start nothing, whatever the settings say. */
TEST_F(AofTest, AutomaticRewriteOnGrowthOnlyWhileTheLogIsOn) {
    srv_ = startServer({}, {"appendonly yes", "appendfsync always", "auto-aof-rewrite-min-size 1"});
    ctx_ = srv_.connect();
    run(ctx_, {"SET", "k", "v"});
    /* SELECT (23 bytes) and SET (27) over a base of 0, counted as 1: 50 * 100 / 1 - 100. */
    ASSERT_TRUE(srv_.waitForLog("Starting automatic rewriting of AOF on 4900% growth"));
    ASSERT_TRUE(srv_.waitForLog("Background AOF rewrite finished successfully", 20000));
    EXPECT_TRUE(waitUntil([&] {
        Reply info(kelvoCommand(ctx_, "INFO persistence"));
        return info.str().find("aof_current_size:50\r\naof_base_size:50\r\n") != std::string::npos;
    }));

    /* Doubled while the trigger is off, then the log is switched off and the trigger on. */
    run(ctx_, {"CONFIG", "SET", "auto-aof-rewrite-percentage", "0"});
    for (int i = 0; i < 3; i++)
        run(ctx_, {"SET", "k", "v"});
    run(ctx_, {"CONFIG", "SET", "appendonly", "no"});
    run(ctx_, {"CONFIG", "SET", "auto-aof-rewrite-percentage", "100"});
    /* A key deleted by active expiry proves a whole cron pass, growth check included. */
    for (int i = 0; i < 2; i++) {
        run(ctx_, {"PSETEX", "tick", "1", "x"});
        ASSERT_TRUE(waitUntil([&] { return Reply(kelvoCommand(ctx_, "DBSIZE"))->integer == 1; }));
    }
    std::string log = srv_.log();
    size_t first = log.find("Starting automatic rewriting");
    EXPECT_EQ(log.find("Starting automatic rewriting", first + 1), std::string::npos) << log;
}

/* A rewrite whose file cannot take the log's place leaves the old one and says it failed. */
TEST_F(AofTest, RewriteThatCannotReplaceTheLogReportsAnError) {
    srv_ = startServer();
    ctx_ = srv_.connect();
    run(ctx_, {"SET", "k", "v"});
    ASSERT_EQ(mkdir((srv_.dir() + "/appendonly.aof").c_str(), 0755), 0);
    expectReply(ctx_, {"BGREWRITEAOF"}, "+Background append only file rewriting started\r\n");
    ASSERT_TRUE(srv_.waitForLog("Error trying to rename the temporary AOF file: Is a directory"));
    EXPECT_TRUE(waitUntil([&] {
        Reply info(kelvoCommand(ctx_, "INFO persistence"));
        return info.str().find("aof_rewrite_in_progress:0\r\n") != std::string::npos &&
               info.str().find("aof_last_bgrewrite_status:err\r\n") != std::string::npos;
    }));
    for (const auto &e : std::filesystem::directory_iterator(srv_.dir()))
        EXPECT_NE(e.path().filename().string().rfind("temp-", 0), 0u) << e.path();
    std::filesystem::remove(srv_.dir() + "/appendonly.aof");
}

/* A full disk under the log ends the server with its log line: a log that can no longer
 * follow memory must not go on. */
TEST(AofFullDisk, WriteErrorEndsTheServer) {
    PlantedDir dir;
    ASSERT_EQ(symlink("/dev/full", (dir.path + "/appendonly.aof").c_str()), 0);
    ServerOptions o;
    o.config = {"appendonly yes", "dir " + dir.path};
    TestServer srv = startServerWith(o);
    ASSERT_TRUE(srv.running());
    kelvoContext *c = srv.connect();
    Reply r = command(c, {"SET", "k", "v"}); /* the server may be gone before it replies */
    int status = srv.waitExit(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(srv.log().find("Exiting on error writing to the append-only file: No space left "
                             "on device"),
              std::string::npos)
        << srv.log();
    kelvoFree(c);
}

/* CONFIG SET appendonly: switched on, the file starts as a rewrite of the dataset and then
 * receives every write; switched off, it receives nothing more. */
TEST_F(AofTest, AppendonlyIsSwitchedOnAndOffAtRunTime) {
    /* Under "always" no write is postponed behind a pending fsync, so a write is in the file
     * before its reply is sent. */
    srv_ = startServer({}, {"appendfsync always"});
    ctx_ = srv_.connect();
    fillEveryEncoding(ctx_);
    expectReply(ctx_, {"CONFIG", "SET", "appendonly", "yes"}, "+OK\r\n");
    expectReply(ctx_, {"CONFIG", "GET", "appendonly"},
                proto::array({proto::bulk("appendonly"), proto::bulk("yes")}));
    ASSERT_TRUE(srv_.waitForLog("Background AOF rewrite finished successfully", 20000));
    run(ctx_, {"SET", "after", "1"});
    EXPECT_NE(aof().find(request({"SET", "after", "1"})), std::string::npos);
    std::string live = digest(ctx_);
    expectReply(ctx_, {"DEBUG", "LOADAOF"}, "+OK\r\n");
    EXPECT_EQ(digest(ctx_), live);

    expectReply(ctx_, {"CONFIG", "SET", "appendonly", "no"}, "+OK\r\n");
    std::string file = aof();
    run(ctx_, {"SET", "later", "2"});
    EXPECT_EQ(aof(), file);
    expectReply(ctx_, {"CONFIG", "GET", "appendonly"},
                proto::array({proto::bulk("appendonly"), proto::bulk("no")}));
    expectReply(ctx_, {"CONFIG", "SET", "appendonly", "maybe"},
                "-ERR Invalid argument 'maybe' for CONFIG SET 'appendonly'\r\n");
}

/* Switched off while its first rewrite runs, the log leaves no temporary file behind: neither
 * the finished one nor the one the child was still writing under its own pid. */
TEST_F(AofTest, AppendonlySwitchedOffMidRewriteLeavesNoTemporaryFile) {
    srv_ = startServer();
    ctx_ = srv_.connect();
    run(ctx_, {"DEBUG", "POPULATE", "300000"}); /* a rewrite long enough to be caught */
    auto temporaryFiles = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(srv_.dir()))
            if (e.path().filename().string().rfind("temp-", 0) == 0)
                names.push_back(e.path().filename().string());
        return names;
    };
    int caught = 0; /* rounds switched off while the child was writing */
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        expectReply(ctx_, {"CONFIG", "SET", "appendonly", "yes"}, "+OK\r\n");
        ASSERT_TRUE(waitUntil([&] {
            if (!temporaryFiles().empty()) return true;
            Reply info(kelvoCommand(ctx_, "INFO persistence"));
            return info.str().find("aof_rewrite_in_progress:0\r\n") != std::string::npos;
        }));
        if (!temporaryFiles().empty()) caught++;
        expectReply(ctx_, {"CONFIG", "SET", "appendonly", "no"}, "+OK\r\n");
        EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
    }
    EXPECT_GT(caught, 0);
}

TEST_F(AofTest, AppendonlyCannotBeSwitchedOnWithoutItsFile) {
    srv_ = startServer();
    ctx_ = srv_.connect();
    ASSERT_EQ(mkdir((srv_.dir() + "/appendonly.aof").c_str(), 0755), 0);
    expectReply(ctx_, {"CONFIG", "SET", "appendonly", "yes"},
                "-ERR Unable to turn on AOF. Check server logs.\r\n");
    EXPECT_TRUE(srv_.waitForLog(
        "Kelvo needs to enable the AOF but can't open the append only file: Is a directory"));
    expectReply(ctx_, {"CONFIG", "GET", "appendonly"},
                proto::array({proto::bulk("appendonly"), proto::bulk("no")}));
    run(ctx_, {"SET", "k", "v"}); /* writes go on */
}

/* Switched on while a snapshot child runs, the first rewrite waits for it to end: the two
 * children never run together. */
TEST_F(AofTest, AppendonlySwitchedOnDuringBgsaveRewritesAfterIt) {
    srv_ = startServer();
    ctx_ = srv_.connect();
    run(ctx_, {"DEBUG", "POPULATE", "100000"});
    expectReply(ctx_, {"BGSAVE"}, "+Background saving started\r\n");
    std::smatch m;
    ASSERT_TRUE(srv_.waitForLog("Background saving started by pid"));
    std::string log = srv_.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Background saving started by pid ([0-9]+)")));
    pid_t child = std::stoi(m[1]);
    ::kill(child, SIGSTOP); /* holds the save open */
    expectReply(ctx_, {"CONFIG", "SET", "appendonly", "yes"}, "+OK\r\n");
    run(ctx_, {"SET", "during", "1"});
    Reply info(kelvoCommand(ctx_, "INFO persistence"));
    EXPECT_NE(info.str().find("aof_rewrite_scheduled:1"), std::string::npos) << info.str();
    EXPECT_EQ(srv_.log().find("Background append only file rewriting started"), std::string::npos);
    ::kill(child, SIGCONT);

    ASSERT_TRUE(srv_.waitForLog("Background AOF rewrite finished successfully", 20000));
    log = srv_.log();
    EXPECT_LT(log.find("Background saving terminated with success"),
              log.find("Background append only file rewriting started"));
    std::string live = digest(ctx_);
    expectReply(ctx_, {"DEBUG", "LOADAOF"}, "+OK\r\n");
    EXPECT_EQ(digest(ctx_), live);
    expectReply(ctx_, {"GET", "during"}, "$1\r\n1\r\n");
}

TEST(AofStartup, DamagedFilesStopTheStartWithTheirLogLine) {
    const std::string set = request({"DEL", "k"});
    struct Case {
        std::string file;
        std::string log;
    };
    const Case cases[] = {
        {set + "*3\r\n$3\r\nSET\r\n", "Unexpected end of file reading the append only file"},
        {set + "*2\r\n$3\r\nDEL\r\n$10\r\nab",
         "Unexpected end of file reading the append only file"},
        {set + "garbage\r\n", "Bad file format reading the append only file: make a backup of your "
                              "AOF file, then use ./kelvo-check-aof --fix <filename>"},
        {"*2\r\nxx\r\n", "Bad file format reading the append only file"},
        {request({"NOSUCH", "x"}), "Unknown command 'NOSUCH' reading the append only file"},
        {request({"DEL"}), "Bad file format reading the append only file"}, /* wrong arity */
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
    PlantedDir dir;
    dir.plant("appendonly.aof", request({"MULTI"}) + request({"DEL", "k"}));
    expectStartupFailure(dir, {"appendonly yes"},
                         "Unexpected end of file reading the append only file");
}

} // namespace
