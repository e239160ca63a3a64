/* Set commands against a running server: exact replies and errors, the intset and hash-table
 * encodings at their threshold, SMOVE's order of checks, SPOP and SRANDMEMBER's cases, and
 * the intersection, union and difference with and without a destination. */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "raw_socket.h"

namespace {

using proto::array;
using proto::bulk;
using proto::integer;
using proto::nil;
using V = std::vector<std::string>;
using proto::kEmptyArray;
using proto::kSyntax;
using proto::kWrongType;

class SetsTest : public SharedServerTest<SetsTest> {
  protected:
    /* The elements of an array reply, sorted: set order is not part of the contract. */
    V sorted(std::initializer_list<std::string_view> argv) {
        V out = elements(cmd(argv));
        std::sort(out.begin(), out.end());
        return out;
    }
    static V cat(V a, const V &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    static V numbers(int from, int to) {
        V out;
        for (int i = from; i <= to; i++)
            out.push_back(std::to_string(i));
        return out;
    }
};

TEST_F(SetsTest, AddRemoveMembershipAndCardinality) {
    expectReply(ctx_, {"SADD", "s", "a", "b", "a", "c"}, integer(3));
    expectReply(ctx_, {"SADD", "s", "c", "d"}, integer(1));
    expectReply(ctx_, {"SCARD", "s"}, integer(4));
    expectReply(ctx_, {"SISMEMBER", "s", "b"}, integer(1));
    expectReply(ctx_, {"SISMEMBER", "s", "z"}, integer(0));
    expectReply(ctx_, {"SREM", "s", "a", "z", "b"}, integer(2));
    EXPECT_EQ(sorted({"SMEMBERS", "s"}), (V{"c", "d"}));
    expectReply(ctx_, {"SCARD", "nosuch"}, integer(0));
    expectReply(ctx_, {"SISMEMBER", "nosuch", "a"}, integer(0));
    expectReply(ctx_, {"SREM", "nosuch", "a"}, integer(0));
    expectReply(ctx_, {"SMEMBERS", "nosuch"}, kEmptyArray);
    /* members are binary-safe */
    expectReply(ctx_, {"SADD", "bin", std::string_view("a\0b", 3), "a"}, integer(2));
    expectReply(ctx_, {"SISMEMBER", "bin", std::string_view("a\0b", 3)}, integer(1));
    expectReply(ctx_, {"SISMEMBER", "bin", std::string_view("a\0c", 3)}, integer(0));
    /* an intset answers in ascending order */
    expectReply(ctx_, {"SADD", "ord", "5", "-3", "100", "0"}, integer(4));
    expectReply(ctx_, {"SMEMBERS", "ord"}, array({bulk("-3"), bulk("0"), bulk("5"), bulk("100")}));
}

TEST_F(SetsTest, SremOfTheLastMemberDeletesTheKey) {
    expectReply(ctx_, {"SADD", "last", "x", "y"}, integer(2));
    expectReply(ctx_, {"SREM", "last", "x", "y", "x"}, integer(2));
    EXPECT_EQ(encoding("last"), "(none)");
    expectReply(ctx_, {"SCARD", "last"}, integer(0));
}

TEST_F(SetsTest, IntsetHoldsIntegersUpToTheLimitThenBecomesATable) {
    ex(cat({"SADD", "ints"}, numbers(1, 512)), integer(512));
    EXPECT_EQ(encoding("ints"), "intset");
    expectReply(ctx_, {"SADD", "ints", "1", "512"}, integer(0));
    EXPECT_EQ(encoding("ints"), "intset");
    expectReply(ctx_, {"SADD", "ints", "513"}, integer(1));
    EXPECT_EQ(encoding("ints"), "hashtable");
    expectReply(ctx_, {"SCARD", "ints"}, integer(513));
    expectReply(ctx_, {"SISMEMBER", "ints", "513"}, integer(1));
    expectReply(ctx_, {"SISMEMBER", "ints", "1"}, integer(1));
    /* removing never converts back */
    ex(cat({"SREM", "ints"}, numbers(3, 513)), integer(511));
    EXPECT_EQ(encoding("ints"), "hashtable");
    EXPECT_EQ(sorted({"SMEMBERS", "ints"}), (V{"1", "2"}));

    /* a text that is not a canonical integer converts at once; both members stay distinct */
    expectReply(ctx_, {"SADD", "mixed", "10"}, integer(1));
    EXPECT_EQ(encoding("mixed"), "intset");
    expectReply(ctx_, {"SADD", "mixed", "010"}, integer(1));
    EXPECT_EQ(encoding("mixed"), "hashtable");
    EXPECT_EQ(sorted({"SMEMBERS", "mixed"}), (V{"010", "10"}));
    expectReply(ctx_, {"SISMEMBER", "mixed", "10"}, integer(1));
    expectReply(ctx_, {"SADD", "word", "abc"}, integer(1));
    EXPECT_EQ(encoding("word"), "hashtable");
    expectReply(ctx_, {"SADD", "huge", "-9223372036854775808", "9223372036854775807"}, integer(2));
    EXPECT_EQ(encoding("huge"), "intset");
    expectReply(ctx_, {"SADD", "huge", "9223372036854775808"}, integer(1)); /* out of range */
    EXPECT_EQ(encoding("huge"), "hashtable");
}

TEST_F(SetsTest, SmoveChecksInOrder) {
    expectReply(ctx_, {"SADD", "src", "a", "b"}, integer(2));
    expectReply(ctx_, {"ZADD", "str", "1", "v"}, integer(1)); /* another type */
    /* to itself: 1 whether or not the member is there, and nothing changes */
    expectReply(ctx_, {"SMOVE", "src", "src", "zz"}, integer(1));
    expectReply(ctx_, {"SMOVE", "src", "src", "a"}, integer(1));
    expectReply(ctx_, {"SCARD", "src"}, integer(2));
    /* an absent source wins over a destination of another type */
    expectReply(ctx_, {"SMOVE", "nosrc", "str", "a"}, integer(0));
    expectReply(ctx_, {"SMOVE", "src", "str", "a"}, kWrongType);
    expectReply(ctx_, {"SMOVE", "str", "src", "a"}, kWrongType);
    expectReply(ctx_, {"SCARD", "src"}, integer(2));
    /* absent member: 0, destination untouched */
    expectReply(ctx_, {"SADD", "dst", "z"}, integer(1));
    expectReply(ctx_, {"SMOVE", "src", "dst", "nope"}, integer(0));
    EXPECT_EQ(sorted({"SMEMBERS", "dst"}), (V{"z"}));
    expectReply(ctx_, {"SMOVE", "src", "dst", "a"}, integer(1));
    EXPECT_EQ(sorted({"SMEMBERS", "dst"}), (V{"a", "z"}));
    /* the destination may already hold it; moving the last member deletes the source */
    expectReply(ctx_, {"SADD", "dst", "b"}, integer(1));
    expectReply(ctx_, {"SMOVE", "src", "dst", "b"}, integer(1));
    EXPECT_EQ(encoding("src"), "(none)");
    EXPECT_EQ(sorted({"SMEMBERS", "dst"}), (V{"a", "b", "z"}));
    /* a new destination takes the encoding its first member calls for */
    expectReply(ctx_, {"SADD", "nums", "7", "x"}, integer(2));
    expectReply(ctx_, {"SMOVE", "nums", "newdst", "7"}, integer(1));
    EXPECT_EQ(encoding("newdst"), "intset");
}

TEST_F(SetsTest, SpopRemovesWhatItReturnsAndDeletesTheEmptySet) {
    for (const char *key : {"popint", "popstr"}) {
        SCOPED_TRACE(key);
        V members = std::string(key) == "popint" ? V{"1", "2", "3"} : V{"a", "b", "c"};
        ex(cat({"SADD", key}, members), integer(3));
        std::set<std::string> seen;
        for (int i = 0; i < 3; i++) {
            Reply r = cmd({"SPOP", key});
            ASSERT_TRUE(r && r->type == KELVO_REPLY_STRING) << describeReply(r.get());
            EXPECT_TRUE(std::find(members.begin(), members.end(), r.str()) != members.end());
            EXPECT_TRUE(seen.insert(r.str()).second) << r.str() << " popped twice";
            expectReply(ctx_, {"SISMEMBER", key, r.str()}, integer(0));
            expectReply(ctx_, {"SCARD", key}, integer(2 - i));
        }
        EXPECT_EQ(encoding(key), "(none)");
        expectReply(ctx_, {"SPOP", key}, nil());
    }
}

TEST_F(SetsTest, SrandmemberCases) {
    expectReply(ctx_, {"SRANDMEMBER", "nosuch"}, nil());
    expectReply(ctx_, {"SRANDMEMBER", "nosuch", "5"}, kEmptyArray);
    expectReply(ctx_, {"SRANDMEMBER", "nosuch", "x"},
                "-ERR value is not an integer or out of range\r\n");
    expectReply(ctx_, {"SRANDMEMBER", "k", "1", "2"}, kSyntax);

    for (const char *key : {"rint", "rstr"}) {
        SCOPED_TRACE(key);
        V members;
        for (int i = 0; i < 30; i++)
            members.push_back(std::string(key) == "rint" ? std::to_string(i * 7)
                                                         : "m" + std::to_string(i));
        ex(cat({"SADD", key}, members), integer(30));
        std::set<std::string> all(members.begin(), members.end());

        Reply one = cmd({"SRANDMEMBER", key});
        EXPECT_EQ(all.count(one.str()), 1u);
        expectReply(ctx_, {"SRANDMEMBER", key, "0"}, kEmptyArray);
        /* negative: exactly |count| draws, repetitions allowed */
        V neg = elements(cmd({"SRANDMEMBER", key, "-100"}));
        EXPECT_EQ(neg.size(), 100u);
        for (auto &m : neg)
            EXPECT_EQ(all.count(m), 1u) << m;
        /* positive: distinct members; the whole set once at or above its size */
        for (int count : {1, 5, 10, 11, 29, 30, 31, 1000}) {
            SCOPED_TRACE(count);
            V got = elements(cmd({"SRANDMEMBER", key, std::to_string(count)}));
            std::set<std::string> uniq(got.begin(), got.end());
            EXPECT_EQ(got.size(), static_cast<size_t>(std::min(count, 30)));
            EXPECT_EQ(uniq.size(), got.size());
            for (auto &m : got)
                EXPECT_EQ(all.count(m), 1u) << m;
        }
        expectReply(ctx_, {"SCARD", key}, integer(30)); /* nothing removed */
    }
}

TEST_F(SetsTest, IntersectionSmallestFirstWithAndWithoutDestination) {
    ex(cat({"SADD", "i1"}, numbers(1, 200)), integer(200));
    expectReply(ctx_, {"SADD", "i2", "5", "50", "500", "x"}, integer(4));
    expectReply(ctx_, {"SADD", "i3", "50", "5", "7"}, integer(3));
    EXPECT_EQ(sorted({"SINTER", "i1", "i2", "i3"}), (V{"5", "50"}));
    EXPECT_EQ(sorted({"SINTER", "i2", "i2"}), (V{"5", "50", "500", "x"}));
    expectReply(ctx_, {"SINTERSTORE", "idst", "i1", "i2", "i3"}, integer(2));
    EXPECT_EQ(encoding("idst"), "intset");
    EXPECT_EQ(sorted({"SMEMBERS", "idst"}), (V{"5", "50"}));
    /* text members against an intset, and a table result */
    expectReply(ctx_, {"SADD", "t1", "a", "b", "7"}, integer(3));
    expectReply(ctx_, {"SADD", "t2", "b", "a", "c"}, integer(3));
    expectReply(ctx_, {"SINTERSTORE", "tdst", "t1", "t2"}, integer(2));
    EXPECT_EQ(encoding("tdst"), "hashtable");
    EXPECT_EQ(sorted({"SINTER", "t1", "i3"}), (V{"7"}));

    /* an absent key ends the command before later keys are looked at */
    expectReply(ctx_, {"ZADD", "istr", "1", "v"}, integer(1)); /* another type */
    expectReply(ctx_, {"SINTER", "i1", "nosuch", "istr"}, kEmptyArray);
    expectReply(ctx_, {"SINTER", "i1", "istr"}, kWrongType);
    expectReply(ctx_, {"SINTERSTORE", "idst", "i1", "nosuch"}, integer(0));
    EXPECT_EQ(encoding("idst"), "(none)");
    expectReply(ctx_, {"SINTERSTORE", "idst", "i2", "i3"}, integer(2));
    expectReply(ctx_, {"SINTERSTORE", "idst", "t1", "i2", "i3"}, integer(0)); /* empty */
    EXPECT_EQ(encoding("idst"), "(none)");
    /* the destination may be a source */
    expectReply(ctx_, {"SINTERSTORE", "i2", "i2", "i3"}, integer(2));
    EXPECT_EQ(sorted({"SMEMBERS", "i2"}), (V{"5", "50"}));
}

TEST_F(SetsTest, UnionAndDifference) {
    expectReply(ctx_, {"SADD", "u1", "1", "2", "3"}, integer(3));
    expectReply(ctx_, {"SADD", "u2", "3", "4"}, integer(2));
    expectReply(ctx_, {"SADD", "u3", "a", "1"}, integer(2));
    EXPECT_EQ(sorted({"SUNION", "u1", "nosuch", "u2"}), (V{"1", "2", "3", "4"}));
    expectReply(ctx_, {"SUNIONSTORE", "udst", "u1", "u2"}, integer(4));
    EXPECT_EQ(encoding("udst"), "intset");
    expectReply(ctx_, {"SUNIONSTORE", "udst", "u1", "u3"}, integer(4));
    EXPECT_EQ(encoding("udst"), "hashtable");
    EXPECT_EQ(sorted({"SMEMBERS", "udst"}), (V{"1", "2", "3", "a"}));
    expectReply(ctx_, {"SUNIONSTORE", "udst", "nosuch"}, integer(0));
    EXPECT_EQ(encoding("udst"), "(none)");

    EXPECT_EQ(sorted({"SDIFF", "u1", "u2", "u3"}), (V{"2"}));
    EXPECT_EQ(sorted({"SDIFF", "u1", "nosuch"}), (V{"1", "2", "3"}));
    expectReply(ctx_, {"SDIFF", "nosuch", "u1"}, kEmptyArray);
    /* a big first set against small others, and the reverse, take different algorithms */
    ex(cat({"SADD", "big"}, numbers(1, 300)), integer(300));
    EXPECT_EQ(sorted({"SDIFF", "u1", "big"}), V{});
    V expect = numbers(5, 300);
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(sorted({"SDIFF", "big", "u1", "u2", "u3"}), expect);
    expectReply(ctx_, {"SDIFFSTORE", "ddst", "big", "u1", "u2"}, integer(296));
    expectReply(ctx_, {"SDIFFSTORE", "ddst", "u1", "big"}, integer(0));
    EXPECT_EQ(encoding("ddst"), "(none)");

    expectReply(ctx_, {"ZADD", "ustr", "1", "v"}, integer(1)); /* another type */
    expectReply(ctx_, {"SUNION", "u1", "nosuch", "ustr"}, kWrongType);
    expectReply(ctx_, {"SDIFFSTORE", "ddst", "u1", "ustr"}, kWrongType);
}

/* The first set named again is walked and probed at once; its table may be half-way through
 * growing, which probing must not disturb. */
TEST_F(SetsTest, DifferenceOfASetWithItself) {
    for (int n : {5, 9, 17, 100}) {
        SCOPED_TRACE(n);
        V members;
        for (int i = 0; i < n; i++)
            members.push_back("w" + std::to_string(i));
        std::string key = "self" + std::to_string(n);
        ex(cat({"SADD", key}, members), integer(n));
        expectReply(ctx_, {"SDIFF", key, key}, kEmptyArray);
        expectReply(ctx_, {"SDIFF", key, "nosuch", key}, kEmptyArray);
        expectReply(ctx_, {"SDIFFSTORE", "selfdst", key, key}, integer(0));
        expectReply(ctx_, {"SCARD", key}, integer(n));
    }
    expectReply(ctx_, {"PING"}, "+PONG\r\n");
}

TEST_F(SetsTest, WrongTypeLeavesTheKeyAlone) {
    expectReply(ctx_, {"ZADD", "plain", "1", "v"}, integer(1)); /* another type */
    const std::vector<V> commands = {
        {"SADD", "plain", "a"},
        {"SREM", "plain", "a"},
        {"SISMEMBER", "plain", "a"},
        {"SCARD", "plain"},
        {"SPOP", "plain"},
        {"SRANDMEMBER", "plain"},
        {"SRANDMEMBER", "plain", "3"},
        {"SMEMBERS", "plain"},
        {"SINTER", "plain"},
        {"SINTERSTORE", "d", "plain"},
        {"SUNION", "plain"},
        {"SDIFF", "plain"},
        {"SUNIONSTORE", "d", "plain"},
        {"SDIFFSTORE", "d", "plain"},
    };
    for (const auto &argv : commands)
        ex(argv, kWrongType);
    expectReply(ctx_, {"ZSCORE", "plain", "v"}, bulk("1"));
}

TEST_F(SetsTest, ArityErrors) {
    expectReply(ctx_, {"SADD", "k"}, "-ERR wrong number of arguments for 'sadd' command\r\n");
    expectReply(ctx_, {"SMOVE", "a", "b"},
                "-ERR wrong number of arguments for 'smove' command\r\n");
    expectReply(ctx_, {"SINTERSTORE", "d"},
                "-ERR wrong number of arguments for 'sinterstore' command\r\n");
}

/* Keyspace events of the set commands, and the SREM that SPOP becomes in the append-only
 * file (a replay must remove the member that was popped, not draw again). */
class SetsEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_ = startServer(
            {}, {"notify-keyspace-events \"EA\"", "appendonly yes", "appendfsync always"});
        ASSERT_TRUE(srv_.running());
        ctx_ = srv_.connect();
        sub_ = srv_.connect();
        struct timeval tv = {10, 0}; /* a missing message fails instead of hanging */
        kelvoSetTimeout(sub_, tv);
        Reply p(kelvoCommand(sub_, "PSUBSCRIBE __keyevent@*"));
        Reply s(kelvoCommand(sub_, "SUBSCRIBE end"));
        ASSERT_TRUE(s && s->type == KELVO_REPLY_ARRAY);
    }
    void TearDown() override {
        kelvoFree(sub_);
        kelvoFree(ctx_);
        stopServer(srv_);
    }
    /* "event key" for each event published up to a marker. */
    V events() {
        Reply m = command(ctx_, {"PUBLISH", "end", "done"});
        EXPECT_EQ(describeReply(m.get()), ":1");
        V got;
        for (int i = 0; i < 100; i++) {
            void *raw = nullptr;
            if (kelvoGetReply(sub_, &raw) != KELVO_OK) {
                ADD_FAILURE() << "no marker: " << sub_->errstr;
                break;
            }
            Reply r(raw);
            if (r->type != KELVO_REPLY_ARRAY || r->elements != 4) break; /* the marker */
            std::string chan = r->element[2]->str;
            got.push_back(chan.substr(chan.find(':') + 1) + " " + r->element[3]->str);
        }
        return got;
    }
    std::string aof() { return readFile(srv_.dir() + "/appendonly.aof"); }
    TestServer srv_;
    kelvoContext *ctx_ = nullptr;
    kelvoContext *sub_ = nullptr;
};

TEST_F(SetsEventsTest, EventsPerCommand) {
    expectReply(ctx_, {"SADD", "s", "a", "b"}, integer(2));
    expectReply(ctx_, {"SADD", "s", "a"}, integer(0)); /* no change, no event */
    expectReply(ctx_, {"SREM", "s", "a", "b", "c"}, integer(2));
    EXPECT_EQ(events(), (V{"sadd s", "srem s", "del s"}));
    expectReply(ctx_, {"SADD", "src", "m"}, integer(1));
    expectReply(ctx_, {"SMOVE", "src", "dst", "m"}, integer(1));
    expectReply(ctx_, {"SPOP", "dst"}, bulk("m"));
    EXPECT_EQ(events(), (V{"sadd src", "srem src", "del src", "sadd dst", "spop dst", "del dst"}));
    expectReply(ctx_, {"SADD", "x", "1", "2"}, integer(2));
    expectReply(ctx_, {"SINTERSTORE", "out", "x", "x"}, integer(2));
    expectReply(ctx_, {"SUNIONSTORE", "out", "x"}, integer(2));
    expectReply(ctx_, {"SDIFFSTORE", "out", "x", "x"}, integer(0));
    expectReply(ctx_, {"SDIFFSTORE", "out", "x", "x"}, integer(0)); /* nothing to delete */
    EXPECT_EQ(events(), (V{"sadd x", "sinterstore out", "sunionstore out", "del out"}));
}

TEST_F(SetsEventsTest, SpopReachesTheAppendOnlyFileAsSrem) {
    expectReply(ctx_, {"SADD", "ps", "only"}, integer(1));
    expectReply(ctx_, {"SPOP", "ps"}, bulk("only"));
    const std::string srem = "*3\r\n$4\r\nSREM\r\n$2\r\nps\r\n$4\r\nonly\r\n";
    EXPECT_TRUE(waitUntil([&] { return aof().find(srem) != std::string::npos; })) << aof();
    EXPECT_EQ(aof().find("SPOP"), std::string::npos);
}

/* A negative count draws with repetitions, so one short request could ask for a reply larger
 * than memory. The draws stop and the client is closed once its output passes its limit; the
 * server goes on serving everyone else. */
TEST(SetsLimits, HugeNegativeSrandmemberClosesTheClientNotTheServer) {
    TestServer srv = startServer({}, {"client-output-buffer-limit normal 1mb 1mb 0"});
    ASSERT_TRUE(srv.running());
    kelvoContext *c = srv.connect();
    ASSERT_NE(c, nullptr);
    expectReply(c, {"SADD", "s", "a", "b", "c"}, integer(3));
    RawConn raw(srv);
    ASSERT_TRUE(raw.send("SRANDMEMBER s -1000000000000\r\n"));
    std::string got;
    EXPECT_TRUE(raw.readUntilClosed(&got));
    /* The close may come before any write: whatever arrived is the start of the reply. */
    EXPECT_TRUE(got.empty() || got.rfind("*1000000000000\r\n$1\r\n", 0) == 0) << got.substr(0, 40);
    EXPECT_TRUE(srv.waitForLog("for overcoming of output buffer limits"));
    EXPECT_LT(got.size(), size_t{64} << 20); /* stopped near the limit, not at the count */
    expectReply(c, {"SCARD", "s"}, integer(3));
    kelvoFree(c);
    stopServer(srv);
}

} // namespace
