/* Eviction against a running server: the OOM refusal of noeviction and of volatile policies
 * without volatile keys, reads still served, and used memory held under the limit by each
 * evicting policy under a steady write load. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "raw_socket.h"

namespace {

const std::string kOomError = "-OOM command not allowed when used memory > 'maxmemory'.\r\n";

long long infoNumber(kelvoContext *c, const std::string &section, const std::string &name) {
    Reply r = command(c, {"INFO", section});
    std::string text = r.str(), key = "\r\n" + name + ":";
    size_t pos = text.find(key);
    if (pos == std::string::npos) return -1;
    return std::stoll(text.substr(pos + key.size()));
}

class EvictionTest : public SharedServerTest<EvictionTest, Flush::never> {
  protected:
    void SetUp() override {
        SharedServerTest::SetUp();
        expectReply(ctx_, {"CONFIG", "SET", "maxmemory", "0"}, "+OK\r\n");
        expectReply(ctx_, {"FLUSHALL"}, "+OK\r\n");
    }
    void TearDown() override {
        expectReply(ctx_, {"CONFIG", "SET", "maxmemory", "0"}, "+OK\r\n");
        expectReply(ctx_, {"CONFIG", "SET", "maxmemory-policy", "volatile-lru"}, "+OK\r\n");
        SharedServerTest::TearDown();
    }
    /* A limit `headroom` bytes above the memory in use now. */
    void limitAt(long long headroom) {
        long long used = infoNumber(ctx_, "memory", "used_memory");
        ASSERT_GT(used, 0);
        expectReply(ctx_, {"CONFIG", "SET", "maxmemory", std::to_string(used + headroom)},
                    "+OK\r\n");
    }
};

TEST_F(EvictionTest, RefusedWritesDeleteNothingAndReadsGoOn) {
    for (const char *policy : {"noeviction", "volatile-lru", "volatile-ttl", "volatile-random"}) {
        SCOPED_TRACE(policy);
        expectReply(ctx_, {"FLUSHALL"}, "+OK\r\n");
        expectReply(ctx_, {"DEBUG", "POPULATE", "2000"}, "+OK\r\n"); /* no expiries */
        expectReply(ctx_, {"CONFIG", "SET", "maxmemory-policy", policy}, "+OK\r\n");
        long long evicted = infoNumber(ctx_, "stats", "evicted_keys");
        expectReply(ctx_, {"CONFIG", "SET", "maxmemory", "1"}, "+OK\r\n");
        expectReply(ctx_, {"SADD", "new", "member"}, kOomError);
        expectReply(ctx_, {"TYPE", "key:7"}, "+string\r\n");
        expectReply(ctx_, {"DEL", "key:8"}, ":1\r\n"); /* a command that frees memory runs */
        expectReply(ctx_, {"DBSIZE"}, ":1999\r\n");
        EXPECT_EQ(infoNumber(ctx_, "stats", "evicted_keys"), evicted);
        expectReply(ctx_, {"CONFIG", "SET", "maxmemory", "0"}, "+OK\r\n");
    }
}

TEST_F(EvictionTest, UsedMemoryStaysUnderTheLimitUnderSteadyWrites) {
    struct Case {
        const char *policy;
        bool volatileOnly;
    };
    const Case cases[] = {{"allkeys-lru", false},
                          {"allkeys-random", false},
                          {"volatile-lru", true},
                          {"volatile-ttl", true},
                          {"volatile-random", true}};
    std::string value(1000, 'v');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.policy);
        expectReply(ctx_, {"FLUSHALL"}, "+OK\r\n");
        expectReply(ctx_, {"CONFIG", "SET", "maxmemory-policy", c.policy}, "+OK\r\n");
        for (int i = 0; i < 100; i++) /* keys that only allkeys policies may evict */
            expectReply(ctx_, {"SADD", "keep:" + std::to_string(i), "m"}, ":1\r\n");
        limitAt(256 * 1024);
        long long limit = 0;
        {
            Reply r = command(ctx_, {"CONFIG", "GET", "maxmemory"});
            ASSERT_EQ(r->elements, 2u);
            limit = std::stoll(r->element[1]->str);
        }
        long long peakSeen = 0;
        for (int i = 0; i < 2000; i++) { /* about 2 MB written through a 256 KB window */
            std::string key = "w:" + std::to_string(i);
            expectReply(ctx_, {"SADD", key, value}, ":1\r\n");
            /* Under an allkeys policy the key may already be evicted by the next command. */
            if (c.volatileOnly)
                expectReply(ctx_, {"EXPIRE", key, std::to_string(1000 + i)}, ":1\r\n");
            if (i % 100 == 99) {
                /* INFO is itself a command: eviction ran just before it. Its own reply and
                 * query buffers are the only slack. */
                long long used = infoNumber(ctx_, "memory", "used_memory");
                peakSeen = std::max(peakSeen, used);
                ASSERT_LE(used, limit + 32 * 1024) << "after " << i + 1 << " writes";
            }
        }
        EXPECT_GT(infoNumber(ctx_, "stats", "evicted_keys"), 1000);
        EXPECT_GT(peakSeen, limit - 64 * 1024); /* the limit was really reached */
        if (c.volatileOnly) {
            Reply r = command(ctx_, {"KEYS", "keep:*"});
            EXPECT_EQ(r->elements, 100u);
        }
        expectReply(ctx_, {"CONFIG", "SET", "maxmemory", "0"}, "+OK\r\n");
    }
}

TEST_F(EvictionTest, EvictionsAreAnnouncedAsEvictedEvents) {
    expectReply(ctx_, {"CONFIG", "SET", "notify-keyspace-events", "Ee"}, "+OK\r\n");
    kelvoContext *sub = srv_->connect();
    Reply r(kelvoCommand(sub, "SUBSCRIBE __keyevent@0__:evicted"));
    ASSERT_TRUE(r);
    expectReply(ctx_, {"DEBUG", "POPULATE", "1000"}, "+OK\r\n");
    expectReply(ctx_, {"CONFIG", "SET", "maxmemory-policy", "allkeys-random"}, "+OK\r\n");
    limitAt(-4096); /* a few keys too many */
    expectReply(ctx_, {"PING"}, "+PONG\r\n");
    long long evicted = infoNumber(ctx_, "stats", "evicted_keys");
    EXPECT_GT(evicted, 0);
    Reply msg(nullptr);
    void *raw = nullptr;
    ASSERT_EQ(kelvoGetReply(sub, &raw), KELVO_OK);
    msg = Reply(raw);
    ASSERT_EQ(msg->elements, 3u);
    EXPECT_STREQ(msg->element[1]->str, "__keyevent@0__:evicted");
    EXPECT_EQ(std::string(msg->element[2]->str).rfind("key:", 0), 0u);
    kelvoFree(sub);
    expectReply(ctx_, {"CONFIG", "SET", "notify-keyspace-events", ""}, "+OK\r\n");
}

/* Connections that never authenticate announce the largest argument and stay: what they
 * announced is not reserved, so the used memory that eviction trusts does not move, no key is
 * evicted and an authenticated client's writes are all accepted. */
TEST(EvictionBeforeAuthentication, AnnouncedArgumentsEvictNothing) {
    for (const char *policy : {"allkeys-lru", "volatile-lru"}) {
        SCOPED_TRACE(policy);
        TestServer srv = startServer({}, {std::string("maxmemory-policy ") + policy});
        kelvoContext *ctx = srv.connect();
        ASSERT_NE(ctx, nullptr);
        expectReply(ctx, {"CONFIG", "SET", "requirepass", "pw"}, "+OK\r\n");
        expectReply(ctx, {"AUTH", "pw"}, "+OK\r\n");
        expectReply(ctx, {"DEBUG", "POPULATE", "20000"}, "+OK\r\n");
        long long limit = infoNumber(ctx, "memory", "used_memory") + 8 * 1024 * 1024;
        expectReply(ctx, {"CONFIG", "SET", "maxmemory", std::to_string(limit)}, "+OK\r\n");

        std::vector<std::unique_ptr<RawConn>> strangers;
        for (int j = 0; j < 8; j++) {
            auto conn = std::make_unique<RawConn>(srv);
            /* The refusal of the PING comes once the header after it has been parsed too. */
            ASSERT_TRUE(conn->send("PING\r\n*2\r\n$4\r\nPING\r\n$536870912\r\n"));
            ASSERT_EQ(conn->read(34), "-NOAUTH Authentication required.\r\n");
            strangers.push_back(std::move(conn));
        }
        EXPECT_LT(infoNumber(ctx, "memory", "used_memory"), limit);
        for (int j = 0; j < 200; j++)
            ASSERT_TRUE(expectReply(ctx, {"SET", "written:" + std::to_string(j), "v"}, "+OK\r\n"));
        expectReply(ctx, {"DBSIZE"}, ":20200\r\n");
        EXPECT_EQ(infoNumber(ctx, "stats", "evicted_keys"), 0);
        strangers.clear();
        kelvoFree(ctx);
    }
}

} // namespace
