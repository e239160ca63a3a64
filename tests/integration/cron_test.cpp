/* Periodic tasks against a running server: active expiry and its switch, idle clients closed
 * (and the ones never closed for idleness), blocked clients timed out, idle query buffers
 * shrunk. */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "raw_socket.h"

namespace {

long long integerOf(kelvoContext *c, std::initializer_list<std::string_view> argv) {
    Reply r = command(c, argv);
    return r && r->type == KELVO_REPLY_INTEGER ? r->integer : -1;
}

/* The value of name in INFO's section, or "" when absent. */
std::string infoField(kelvoContext *c, const std::string &section, const std::string &name) {
    Reply r = command(c, {"INFO", section});
    std::string text = r.str(), key = "\r\n" + name + ":";
    size_t pos = text.find(key);
    if (pos == std::string::npos) return "";
    pos += key.size();
    return text.substr(pos, text.find("\r\n", pos) - pos);
}

/* The CLIENT LIST line of the one client whose line contains `marker`, or "". */
std::string clientLine(kelvoContext *c, const std::string &marker) {
    std::string list = command(c, {"CLIENT", "LIST"}).str();
    size_t pos = list.find(marker);
    if (pos == std::string::npos) return "";
    size_t start = list.rfind('\n', pos);
    start = start == std::string::npos ? 0 : start + 1;
    return list.substr(start, list.find('\n', pos) - start);
}

class CronTest : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_ = startServer({}, {"hz 100"}); /* ten cron runs in 100 ms */
        ctx_ = srv_.connect();
    }
    void TearDown() override {
        kelvoFree(ctx_);
        stopServer(srv_);
    }
    TestServer srv_;
    kelvoContext *ctx_ = nullptr;
};

/* n keys key:0 ... that expire 100 ms from now: far enough ahead that a loaded server never
 * finds the time already past when PEXPIRE runs (it would delete the key at once). */
void addExpiringKeys(kelvoContext *c, int n) {
    expectReply(c, {"DEBUG", "POPULATE", std::to_string(n)}, "+OK\r\n");
    for (int i = 0; i < n; i++)
        kelvoAppendCommand(c, "PEXPIRE key:%d 100", i);
    for (int i = 0; i < n; i++) {
        void *r = nullptr;
        ASSERT_EQ(kelvoGetReply(c, &r), KELVO_OK);
        EXPECT_TRUE(replyMatches(static_cast<kelvoReply *>(r), ":1\r\n"));
        freeReplyObject(r);
    }
}

/* DBSIZE counts keys without touching them, so only active expiry can change it. */
void expectDbsizeStaysFor(kelvoContext *c, long long n, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until)
        ASSERT_EQ(integerOf(c, {"DBSIZE"}), n);
}

TEST_F(CronTest, ActiveExpiryRemovesUntouchedKeysUnlessSwitchedOff) {
    expectReply(ctx_, {"DEBUG", "SET-ACTIVE-EXPIRE", "0"}, "+OK\r\n");
    addExpiringKeys(ctx_, 50);
    expectReply(ctx_, {"SADD", "persistent", "m"}, ":1\r\n");
    expectDbsizeStaysFor(ctx_, 51, 300); /* thirty cron runs */
    EXPECT_EQ(infoField(ctx_, "stats", "expired_keys"), "0");

    expectReply(ctx_, {"DEBUG", "SET-ACTIVE-EXPIRE", "1"}, "+OK\r\n");
    EXPECT_TRUE(waitUntil([&] { return integerOf(ctx_, {"DBSIZE"}) == 1; }, 5000));
    EXPECT_EQ(infoField(ctx_, "stats", "expired_keys"), "50");
    EXPECT_EQ(infoField(ctx_, "keyspace", "db0"), "keys=1,expires=0");
}

TEST(CronSlave, ActiveExpiryOnASlaveWaitsForTheMaster) {
    /* A master that is never reachable; a writable slave so that the test can add keys. */
    TestServer srv = startServer({}, {"hz 100", "slaveof 127.0.0.1 1", "slave-read-only no"});
    kelvoContext *c = srv.connect();
    addExpiringKeys(c, 20);
    expectDbsizeStaysFor(c, 20, 300);
    EXPECT_EQ(infoField(c, "stats", "expired_keys"), "0");
    kelvoFree(c);
    stopServer(srv);
}

TEST_F(CronTest, IdleClientsAreClosedButSubscribersAreNot) {
    expectReply(ctx_, {"CONFIG", "SET", "timeout", "1"}, "+OK\r\n");
    RawConn idle(srv_);
    RawConn subscriber(srv_);
    ASSERT_TRUE(idle.ok() && subscriber.ok());
    ASSERT_TRUE(subscriber.send("SUBSCRIBE news\r\n"));
    std::string confirm = "*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n";
    ASSERT_EQ(subscriber.read(confirm.size()), confirm);

    RawConn blocked(srv_);
    ASSERT_TRUE(blocked.ok());
    ASSERT_TRUE(blocked.send("BLPOP nolist 0\r\n")); /* blocked without a time-out */

    std::string rest;
    ASSERT_TRUE(idle.readUntilClosed(&rest, 5000)); /* idle > 1 s: closed at the next visit */
    EXPECT_EQ(rest, "");

    /* The test's own connection would be idle as well: it talks through a new one. */
    kelvoContext *c = srv_.connect();
    expectReply(c, {"PUBLISH", "news", "hello"}, ":1\r\n");
    std::string msg = "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$5\r\nhello\r\n";
    EXPECT_EQ(subscriber.read(msg.size()), msg);
    expectReply(c, {"RPUSH", "nolist", "x"}, ":1\r\n");
    std::string popped = "*2\r\n$6\r\nnolist\r\n$1\r\nx\r\n";
    EXPECT_EQ(blocked.read(popped.size()), popped);
    expectReply(c, {"CONFIG", "SET", "timeout", "0"}, "+OK\r\n");
    kelvoFree(c);
}

TEST_F(CronTest, BlockedClientPastItsTimeOutGetsANullReply) {
    RawConn blocked(srv_);
    ASSERT_TRUE(blocked.ok());
    ASSERT_TRUE(blocked.send("BLPOP nolist 1\r\n"));
    EXPECT_EQ(blocked.read(5, 5000), "*-1\r\n");
    ASSERT_TRUE(blocked.send("PING\r\n")); /* unblocked: served again */
    EXPECT_EQ(blocked.read(7), "+PONG\r\n");
}

TEST_F(CronTest, IdleQueryBufferIsShrunkToItsContent) {
    RawConn conn(srv_);
    ASSERT_TRUE(conn.ok());
    std::string partial = "SADD k " + std::string(10000, 'x'); /* no line end yet */
    ASSERT_TRUE(conn.send(partial));
    /* A read always leaves room for the next one (16 KB at least), so no spare room at all
     * means the cron released it: the peak since its previous visit was far below the
     * allocation. */
    std::string line;
    EXPECT_TRUE(waitUntil(
        [&] {
            line = clientLine(ctx_, "qbuf=" + std::to_string(partial.size()) + " ");
            return line.find("qbuf-free=0 ") != std::string::npos;
        },
        6000))
        << line;
    ASSERT_TRUE(conn.send("\r\n")); /* the request still completes */
    EXPECT_EQ(conn.read(4), ":1\r\n");
}

} // namespace
