/* Snapshots against a running server: SAVE, BGSAVE, save points, restart and DEBUG RELOAD keep
 * the dataset's digest; a killed child, an unwritable target and a full disk leave the previous
 * file intact and report the failure; clients are answered with the loading error while a
 * load runs; damaged files stop the start-up with their log line. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "harness.h"
#include "persist_util.h"
#include "raw_socket.h"

using namespace persist;

namespace {

class RdbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_ = startServer({}, {"save 3600 1"});
        ASSERT_TRUE(srv_.running());
        ctx_ = srv_.connect();
    }
    void TearDown() override {
        kelvoFree(ctx_);
        stopServer(srv_);
    }
    std::string dump() const { return readFile(srv_.dir() + "/dump.rdb"); }
    /* The pid the log gave the last background save. */
    pid_t childPid() const {
        std::smatch m;
        std::string log = srv_.log();
        static const std::regex re("Background saving started by pid ([0-9]+)");
        pid_t pid = -1;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re);
             it != std::sregex_iterator(); ++it)
            pid = std::stoi((*it)[1]);
        return pid;
    }
    bool tempFilesLeft() const {
        for (const auto &e : std::filesystem::directory_iterator(srv_.dir()))
            if (e.path().filename().string().rfind("temp-", 0) == 0) return true;
        return false;
    }
    TestServer srv_;
    kelvoContext *ctx_ = nullptr;
};

TEST_F(RdbTest, SaveReloadAndRestartKeepTheDigest) {
    fillEveryEncoding(ctx_);
    std::string before = digest(ctx_);
    ASSERT_NE(before, std::string(40, '0'));
    const long long size = Reply(kelvoCommand(ctx_, "DBSIZE"))->integer;
    const std::string encs = encodings(ctx_);
    ASSERT_EQ(encs, kEveryEncoding);
    expectReply(ctx_, {"SAVE"}, "+OK\r\n");
    EXPECT_EQ(dump().substr(0, 9), "KELVO0006");
    EXPECT_TRUE(srv_.waitForLog("DB saved on disk"));

    expectReply(ctx_, {"DEBUG", "RELOAD"}, "+OK\r\n");
    EXPECT_EQ(digest(ctx_), before);
    EXPECT_TRUE(srv_.waitForLog("DB reloaded by DEBUG RELOAD"));
    EXPECT_EQ(Reply(kelvoCommand(ctx_, "DBSIZE"))->integer, size);
    EXPECT_EQ(encodings(ctx_), encs); /* every value comes back in its encoding */

    kelvoFree(ctx_);
    ASSERT_TRUE(srv_.restart()); /* SIGTERM saves once more (a save point exists) */
    ctx_ = srv_.connect();
    EXPECT_EQ(digest(ctx_), before);
    EXPECT_EQ(encodings(ctx_), encs);
    EXPECT_TRUE(srv_.waitForLog("DB loaded from disk"));
    Reply ttl(kelvoCommand(ctx_, "PTTL key:7"));
    EXPECT_GT(ttl->integer, 900000);
}

TEST_F(RdbTest, BackgroundSaveWritesTheFile) {
    run(ctx_, {"DEBUG", "POPULATE", "1"});
    expectReply(ctx_, {"BGSAVE"}, "+Background saving started\r\n");
    ASSERT_TRUE(srv_.waitForLog("Background saving terminated with success"));
    EXPECT_NE(dump().find("key:0"), std::string::npos);
    EXPECT_FALSE(tempFilesLeft());
}

TEST_F(RdbTest, KilledChildLeavesOldFileAndStopsWrites) {
    run(ctx_, {"DEBUG", "POPULATE", "1"});
    expectReply(ctx_, {"SAVE"}, "+OK\r\n");
    std::string old = dump();

    run(ctx_, {"DEBUG", "POPULATE", "200000"}); /* gives the child something to do */
    expectReply(ctx_, {"BGSAVE"}, "+Background saving started\r\n");
    ASSERT_TRUE(srv_.waitForLog("Background saving started by pid"));
    pid_t child = childPid();
    ASSERT_GT(child, 0);
    ::kill(child, SIGSTOP); /* it cannot finish before it is killed */
    expectReply(ctx_, {"BGSAVE"}, "-ERR Background save already in progress\r\n");
    expectReply(ctx_, {"SAVE"}, "-ERR Background save already in progress\r\n");
    ::kill(child, SIGKILL);
    ASSERT_TRUE(srv_.waitForLog("Background saving terminated by signal 9"));

    EXPECT_EQ(dump(), old);
    EXPECT_FALSE(tempFilesLeft());
    Reply info(kelvoCommand(ctx_, "INFO persistence"));
    EXPECT_NE(info.str().find("rdb_last_bgsave_status:err\r\n"), std::string::npos);
    const char *misconf =
        "-MISCONF Kelvo is configured to save RDB snapshots, but is currently not able "
        "to persist on disk. Commands that may modify the data set are disabled. Please "
        "check Kelvo logs for details about the error.\r\n";
    expectReply(ctx_, {"DEL", "x"}, misconf);
    expectReply(ctx_, {"EXISTS", "key:0"}, ":1\r\n"); /* reads go on */
    expectReply(ctx_, {"CONFIG", "SET", "stop-writes-on-bgsave-error", "no"}, "+OK\r\n");
    expectReply(ctx_, {"DEL", "x"}, ":0\r\n");
    expectReply(ctx_, {"CONFIG", "SET", "stop-writes-on-bgsave-error", "yes"}, "+OK\r\n");
    expectReply(ctx_, {"DEL", "x"}, misconf);
    expectReply(ctx_, {"SAVE"}, "+OK\r\n"); /* a good save lifts the stop */
    expectReply(ctx_, {"DEL", "x"}, ":0\r\n");
}

TEST_F(RdbTest, UnwritableTargetsKeepThePreviousFile) {
    run(ctx_, {"DEBUG", "POPULATE", "1"});
    expectReply(ctx_, {"SAVE"}, "+OK\r\n");
    std::string old = dump();
    run(ctx_, {"DEBUG", "POPULATE", "2"});
    std::string temp = srv_.dir() + "/temp-" + std::to_string(srv_.pid()) + ".rdb";

    /* The temporary file cannot be created. */
    ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
    expectReply(ctx_, {"SAVE"}, "-ERR\r\n");
    EXPECT_TRUE(srv_.waitForLog("Failed opening .rdb for saving: Is a directory"));
    rmdir(temp.c_str());
    EXPECT_EQ(dump(), old);

    /* The disk is full: every write fails at the flush. */
    ASSERT_EQ(symlink("/dev/full", temp.c_str()), 0);
    expectReply(ctx_, {"SAVE"}, "-ERR\r\n");
    EXPECT_TRUE(srv_.waitForLog("Write error saving DB on disk: No space left on device"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
    EXPECT_EQ(dump(), old);
    /* A reload whose save fails keeps the dataset it could not save. */
    ASSERT_EQ(symlink("/dev/full", temp.c_str()), 0);
    expectReply(ctx_, {"DEBUG", "RELOAD"}, "-ERR\r\n");
    expectReply(ctx_, {"DBSIZE"}, ":2\r\n");
    EXPECT_EQ(dump(), old);

    /* The target cannot be replaced. */
    std::filesystem::remove(srv_.dir() + "/dump.rdb");
    ASSERT_EQ(mkdir((srv_.dir() + "/dump.rdb").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((srv_.dir() + "/dump.rdb/x").c_str(), 0755), 0);
    expectReply(ctx_, {"SAVE"}, "-ERR\r\n");
    EXPECT_TRUE(srv_.waitForLog("Error moving temp DB file on the final destination"));
    EXPECT_FALSE(tempFilesLeft());
    std::filesystem::remove_all(srv_.dir() + "/dump.rdb"); /* so that the final save works */
}

TEST(RdbSavePoints, ChangesPastASavePointStartABackgroundSave) {
    TestServer srv = startServer({}, {"save 1 2"});
    kelvoContext *c = srv.connect();
    const long long before = Reply(kelvoCommand(c, "LASTSAVE"))->integer;
    run(c, {"SET", "a", "1"});
    run(c, {"SET", "b", "2"});
    ASSERT_TRUE(srv.waitForLog("2 changes in 1 seconds. Saving..."));
    ASSERT_TRUE(srv.waitForLog("Background saving terminated with success"));
    EXPECT_TRUE(waitUntil([&] { return Reply(kelvoCommand(c, "LASTSAVE"))->integer > before; }));
    Reply info(kelvoCommand(c, "INFO persistence"));
    EXPECT_NE(info.str().find("rdb_changes_since_last_save:0\r\n"), std::string::npos);
    EXPECT_NE(readFile(srv.dir() + "/dump.rdb")
                  .find("\x01"
                        "b"),
              std::string::npos);
    kelvoFree(c);
    stopServer(srv);
}

/* The snapshot comes through a pipe that the test fills 1 MB at a time, so the load lasts
 * exactly as long as the test wants: clients served meanwhile get the loading error, and INFO
 * shows the load going on. */
TEST(RdbStartup, ClientsGetTheLoadingErrorWhileALoadRuns) {
    PlantedDir dir;
    const std::string fifo = dir.path + "/dump.rdb";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ServerOptions o;
    o.config = {"dir " + dir.path};
    o.waitForPing = false;
    TestServer srv = startServerWith(o);
    int fd = -1; /* opens once the server has opened the pipe to read */
    ASSERT_TRUE(waitUntil([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) != -1; }));
    fcntl(fd, F_SETFL, 0);
    auto writeAll = [fd](const std::string &b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = write(fd, b.data() + off, b.size() - off);
            if (n <= 0) return false;
            off += n;
        }
        return true;
    };
    /* One string key "big" of 32 MB; the value's length in the 32-bit form. */
    const uint32_t kValue = 32u << 20;
    std::string head = std::string("KELVO0006\xfe\x00\x00\x03", 13) + "big\x80";
    for (int shift = 24; shift >= 0; shift -= 8)
        head.push_back(static_cast<char>(kValue >> shift));
    ASSERT_TRUE(writeAll(head));

    RawConn conn(srv);
    ASSERT_TRUE(conn.ok());
    const std::string chunk(1 << 20, 'x');
    size_t sent = 0;
    std::string got;
    /* Feeds the load until the replies so far satisfy done. */
    auto feedUntil = [&](auto done) {
        while (!done() && sent < kValue) {
            if (!writeAll(chunk)) return false;
            sent += chunk.size();
            char buf[65536];
            while (conn.hasData()) {
                ssize_t n = recv(conn.fd(), buf, sizeof(buf), 0);
                if (n <= 0) return false;
                got.append(buf, n);
            }
        }
        return done();
    };
    const std::string loading = "-LOADING Kelvo is loading the dataset in memory\r\n";
    ASSERT_TRUE(conn.send("PING\r\n"));
    ASSERT_TRUE(feedUntil([&] { return got.size() >= loading.size(); })) << got;
    EXPECT_EQ(got, loading);
    got.clear();
    ASSERT_TRUE(conn.send("INFO persistence\r\n"));
    std::regex progress("loading:1\r\n[\\s\\S]*loading_loaded_bytes:([0-9]+)\r\n[\\s\\S]*"
                        "loading_eta_seconds:-?[0-9]+\r\n\r\n$");
    std::smatch m;
    ASSERT_TRUE(feedUntil([&] { return std::regex_search(got, m, progress); })) << got;
    EXPECT_GT(std::stoll(m[1]), 0);
    EXPECT_LE(std::stoull(m[1]), head.size() + sent);

    while (sent < kValue) {
        ASSERT_TRUE(writeAll(chunk));
        sent += chunk.size();
    }
    ASSERT_TRUE(writeAll(std::string("\xff", 1) + std::string(8, '\0')));
    close(fd);
    ASSERT_TRUE(srv.waitForLog("DB loaded from disk"));
    EXPECT_TRUE(srv.waitForLog("RDB file was saved with checksum disabled: no check performed."));
    kelvoContext *c = srv.connect();
    expectReply(c, {"STRLEN", "big"}, ":" + std::to_string(kValue) + "\r\n");
    kelvoFree(c);
    stopServer(srv);
}

TEST(RdbStartup, DamagedFilesStopTheStartWithTheirLogLine) {
    /* A good file to damage: one string key in database 0. */
    std::string good;
    {
        TestServer srv = startServer({}, {"save 3600 1"});
        kelvoContext *c = srv.connect();
        run(c, {"DEBUG", "POPULATE", "2"});
        expectReply(c, {"SAVE"}, "+OK\r\n");
        good = readFile(srv.dir() + "/dump.rdb");
        kelvoFree(c);
        stopServer(srv);
    }
    ASSERT_GT(good.size(), 18u);

    struct Case {
        std::string file;
        std::string log;
    };
    std::string badsum = good;
    badsum.back() ^= 1;
    std::string v7 = good;
    v7[8] = '7';
    const Case cases[] = {
        {good.substr(0, good.size() - 12),
         "Short read or OOM loading DB. Unrecoverable error, aborting now."},
        {badsum, "Wrong RDB checksum. Aborting now."},
        {v7, "Can't handle RDB format version 7"},
        {"QZXWV0006" + good.substr(9), "Wrong signature trying to load DB from file"},
        /* An intset whose members are out of order (the checksum is off). */
        {std::string("KELVO0006\xfe\x00\x0b\x01s\x0c\x02\0\0\0\x02\0\0\0\x02\0\x01\0\xff", 28) +
             std::string(8, '\0'),
         "Short read or OOM loading DB. Unrecoverable error, aborting now."},
        {std::string("KELVO0006\xfe\x20\xff", 12) + std::string(8, '\0'),
         "FATAL: Data file was created with a Kelvo server configured to handle more than 16 "
         "databases. Exiting"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        PlantedDir dir;
        dir.plant("dump.rdb", c.file);
        expectStartupFailure(dir, {}, c.log);
    }
    PlantedDir dir;
    dir.plant("dump.rdb", v7);
    expectStartupFailure(dir, {}, "Fatal error loading the DB: Invalid argument. Exiting.");
}

} // namespace
