/* Databases, keys and expiry: the generic key commands against a running server. */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using proto::array;
using proto::bulk;
using proto::error;
using proto::integer;
using proto::nil;
using proto::status;

const std::string kOk = status("OK");
const std::string kNotInteger = error("ERR value is not an integer or out of range");
const std::string kSameObject = error("ERR source and destination objects are the same");

class KeyspaceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { srv_ = new TestServer(startServer()); }
    static void TearDownTestSuite() {
        stopServer(*srv_);
        delete srv_;
        srv_ = nullptr;
    }
    void SetUp() override {
        ctx_ = srv_->connect();
        ASSERT_TRUE(ctx_ && !ctx_->err);
        ASSERT_TRUE(expectReply(ctx_, {"FLUSHALL"}, kOk));
    }
    void TearDown() override { kelvoFree(ctx_); }

    bool expect(std::initializer_list<std::string_view> argv, std::string_view expected,
                std::source_location loc = std::source_location::current()) {
        return expectReply(ctx_, argv, expected, loc);
    }
    Reply cmd(std::initializer_list<std::string_view> argv) { return command(ctx_, argv); }
    long long integerOf(std::initializer_list<std::string_view> argv) {
        Reply r = cmd(argv);
        EXPECT_TRUE(r && r->type == KELVO_REPLY_INTEGER) << describeReply(r.get());
        return r && r->type == KELVO_REPLY_INTEGER ? r->integer : -100;
    }
    /* The elements of a multibulk reply, sorted (hash-table order is not defined). */
    std::vector<std::string> sortedElements(std::initializer_list<std::string_view> argv) {
        Reply r = cmd(argv);
        std::vector<std::string> out;
        EXPECT_TRUE(r && r->type == KELVO_REPLY_ARRAY) << describeReply(r.get());
        if (!r || r->type != KELVO_REPLY_ARRAY) return out;
        for (size_t i = 0; i < r->elements; i++)
            out.emplace_back(r->element[i]->str, r->element[i]->len);
        std::sort(out.begin(), out.end());
        return out;
    }

    static TestServer *srv_;
    kelvoContext *ctx_ = nullptr;
};
TestServer *KeyspaceTest::srv_ = nullptr;

TEST_F(KeyspaceTest, DelCountsTheKeysItRemoved) {
    expect({"SET", "a", "1"}, kOk);
    expect({"SET", "b", "2"}, kOk);
    expect({"DEL", "a", "missing", "b"}, integer(2));
    expect({"EXISTS", "a"}, integer(0));
    expect({"DEL", "a"}, integer(0));
    expect({"DEL"}, error("ERR wrong number of arguments for 'del' command"));
}

TEST_F(KeyspaceTest, ExistsTypeDbsizeRandomkey) {
    expect({"TYPE", "k"}, status("none"));
    expect({"RANDOMKEY"}, nil());
    expect({"SET", "k", "v"}, kOk);
    expect({"EXISTS", "k"}, integer(1));
    expect({"TYPE", "k"}, status("string"));
    expect({"RANDOMKEY"}, bulk("k"));
    expect({"DBSIZE"}, integer(1));
    Reply r = cmd({"LASTSAVE"});
    ASSERT_EQ(r->type, KELVO_REPLY_INTEGER);
    EXPECT_GT(r->integer, 1000000000);
}

/* A key found past its time on access is gone for every kind of lookup, and KEYS leaves it
 * out as well. */
TEST_F(KeyspaceTest, KeyPastItsTimeIsGoneOnAccess) {
    expect({"SET", "later", "v"}, kOk);
    expect({"SET", "soon", "v"}, kOk);
    expect({"SET", "plain", "v"}, kOk);
    expect({"PEXPIRE", "later", "1"}, integer(1)); /* set first: expires no later than soon */
    expect({"PEXPIRE", "soon", "1"}, integer(1));
    ASSERT_TRUE(waitUntil([&] { return integerOf({"EXISTS", "soon"}) == 0; }));
    expect({"KEYS", "*"}, array({bulk("plain")}));
    expect({"GET", "later"}, nil());
    expect({"TTL", "later"}, integer(-2));
    expect({"DBSIZE"}, integer(1));
}

TEST_F(KeyspaceTest, ExpireArgumentErrorsChangeNothing) {
    expect({"SET", "k", "v"}, kOk);
    const std::vector<std::string> commands = {"EXPIRE", "PEXPIRE", "EXPIREAT", "PEXPIREAT"};
    const std::vector<std::string> bad = {"abc", "1.5", " 1", "1 ", "9223372036854775808"};
    for (const auto &c : commands) {
        for (const auto &b : bad) {
            SCOPED_TRACE(c + " " + b);
            expect({c, "k", b}, kNotInteger);
        }
    }
    /* Times that parse but whose milliseconds leave the 64-bit range. */
    expect({"EXPIRE", "k", "9223372036854775807"}, kNotInteger);
    expect({"EXPIREAT", "k", "-9223372036854775808"}, kNotInteger);
    expect({"PEXPIRE", "k", "9223372036854775807"}, kNotInteger);
    expect({"TTL", "k"}, integer(-1));
    expect({"EXPIRE", "missing", "100"}, integer(0));
    expect({"EXPIRE", "k"}, error("ERR wrong number of arguments for 'expire' command"));
}

TEST_F(KeyspaceTest, ExpiryInThePastDeletesAtOnce) {
    const std::vector<std::vector<std::string>> forms = {
        {"EXPIRE", "0"},   {"EXPIRE", "-10"},  {"PEXPIRE", "-1"},
        {"EXPIREAT", "1"}, {"PEXPIREAT", "0"}, {"PEXPIREAT", "-9223372036854775808"},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f[0] + " " + f[1]);
        expect({"SET", "k", "v"}, kOk);
        expect({f[0], "k", f[1]}, integer(1));
        expect({"EXISTS", "k"}, integer(0));
        expect({"DBSIZE"}, integer(0));
    }
}

TEST_F(KeyspaceTest, TtlAndPttl) {
    expect({"TTL", "missing"}, integer(-2));
    expect({"PTTL", "missing"}, integer(-2));
    expect({"SET", "k", "v"}, kOk);
    expect({"TTL", "k"}, integer(-1));
    expect({"PTTL", "k"}, integer(-1));
    expect({"PEXPIRE", "k", "1700"}, integer(1));
    expect({"TTL", "k"}, integer(2)); /* rounded to the nearest second, not truncated */
    long long pttl = integerOf({"PTTL", "k"});
    EXPECT_LE(pttl, 1700);
    EXPECT_GT(pttl, 1000);
    expect({"PEXPIRE", "k", "1300"}, integer(1));
    expect({"TTL", "k"}, integer(1));
    expect({"EXPIRE", "k", "100"}, integer(1));
    expect({"TTL", "k"}, integer(100));
    expect({"PEXPIREAT", "k", "9223372036854775807"}, integer(1));
    EXPECT_GT(integerOf({"TTL", "k"}), 9000000000000000LL);
}

TEST_F(KeyspaceTest, PersistRemovesOnlyAnExistingExpiry) {
    expect({"PERSIST", "missing"}, integer(0));
    expect({"SET", "k", "v"}, kOk);
    expect({"PERSIST", "k"}, integer(0));
    expect({"EXPIRE", "k", "100"}, integer(1));
    expect({"PERSIST", "k"}, integer(1));
    expect({"TTL", "k"}, integer(-1));
    expect({"PERSIST", "k"}, integer(0));
}

TEST_F(KeyspaceTest, RenameOntoItselfIsAnError) {
    expect({"RENAME", "k", "k"}, kSameObject); /* even when k does not exist */
    expect({"RENAMENX", "k", "k"}, kSameObject);
    expect({"SET", "k", "v"}, kOk);
    expect({"RENAME", "k", "k"}, kSameObject);
    expect({"GET", "k"}, bulk("v"));
    expect({"RENAME", "missing", "x"}, error("ERR no such key"));
    expect({"RENAMENX", "missing", "x"}, error("ERR no such key"));
}

TEST_F(KeyspaceTest, RenameCarriesTheExpiryAndReplacesTheTarget) {
    expect({"SET", "a", "1"}, kOk);
    expect({"EXPIRE", "a", "100"}, integer(1));
    expect({"SET", "b", "2"}, kOk);
    expect({"RENAME", "a", "b"}, kOk);
    expect({"EXISTS", "a"}, integer(0));
    expect({"GET", "b"}, bulk("1"));
    expect({"TTL", "b"}, integer(100));
    expect({"SET", "b", "3"}, kOk); /* a plain SET drops the expiry */
    expect({"TTL", "b"}, integer(-1));

    /* Onto a key with an expiry: the target's expiry goes with its old value. */
    expect({"SET", "c", "4"}, kOk);
    expect({"EXPIRE", "b", "100"}, integer(1));
    expect({"RENAME", "c", "b"}, kOk);
    expect({"GET", "b"}, bulk("4"));
    expect({"TTL", "b"}, integer(-1));
    expect({"DBSIZE"}, integer(1));
}

TEST_F(KeyspaceTest, RenamenxLeavesAnExistingTargetAlone) {
    expect({"SET", "a", "1"}, kOk);
    expect({"SET", "b", "2"}, kOk);
    expect({"RENAMENX", "a", "b"}, integer(0));
    expect({"GET", "a"}, bulk("1"));
    expect({"GET", "b"}, bulk("2"));
    expect({"RENAMENX", "a", "c"}, integer(1));
    expect({"EXISTS", "a"}, integer(0));
    expect({"GET", "c"}, bulk("1"));
}

TEST_F(KeyspaceTest, MoveBetweenDatabases) {
    expect({"SET", "k", "v"}, kOk);
    expect({"EXPIRE", "k", "100"}, integer(1));
    expect({"MOVE", "k", "0"}, kSameObject);
    expect({"MOVE", "k", "16"}, error("ERR index out of range"));
    expect({"MOVE", "k", "-1"}, error("ERR index out of range"));
    expect({"MOVE", "k", "99999999999999999999"}, error("ERR index out of range"));
    expect({"MOVE", "missing", "1"}, integer(0));
    expect({"MOVE", "k", "1"}, integer(1));
    expect({"EXISTS", "k"}, integer(0));
    expect({"SELECT", "1"}, kOk);
    expect({"GET", "k"}, bulk("v"));
    expect({"TTL", "k"}, integer(-1)); /* the expiry stays behind */
    /* The target index is read like atoi: no leading digits names database 0. */
    expect({"MOVE", "k", "zero"}, integer(1));
    expect({"SELECT", "0"}, kOk);
    expect({"GET", "k"}, bulk("v"));
    /* A key already in the target blocks the move and nothing changes. */
    expect({"SELECT", "2"}, kOk);
    expect({"SET", "k", "other"}, kOk);
    expect({"SELECT", "0"}, kOk);
    expect({"MOVE", "k", "2"}, integer(0));
    expect({"GET", "k"}, bulk("v"));
}

TEST_F(KeyspaceTest, SelectRejectsBadIndexes) {
    for (const char *bad : {"16", "-1", "abc", "1.0", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        expect({"SELECT", bad}, error("ERR invalid DB index"));
    }
    expect({"SET", "k", "zero"}, kOk);
    expect({"SELECT", "15"}, kOk);
    expect({"EXISTS", "k"}, integer(0));
    expect({"DBSIZE"}, integer(0));
}

TEST_F(KeyspaceTest, KeysMatchesGlobPatterns) {
    for (const char *k : {"hello", "hallo", "Hello", "hllo", "heeello", "h*llo"})
        expect({"SET", k, "v"}, kOk);
    using V = std::vector<std::string>;
    EXPECT_EQ(sortedElements({"KEYS", "h?llo"}), (V{"h*llo", "hallo", "hello"}));
    EXPECT_EQ(sortedElements({"KEYS", "h*llo"}), (V{"h*llo", "hallo", "heeello", "hello", "hllo"}));
    EXPECT_EQ(sortedElements({"KEYS", "h[^e]llo"}), (V{"h*llo", "hallo"}));
    EXPECT_EQ(sortedElements({"KEYS", "h[a-b]llo"}), (V{"hallo"}));
    EXPECT_EQ(sortedElements({"KEYS", "h\\*llo"}), (V{"h*llo"}));
    EXPECT_EQ(sortedElements({"KEYS", "[Hh]ello"}), (V{"Hello", "hello"}));
    EXPECT_EQ(sortedElements({"KEYS", "*"}).size(), 6u);
    expect({"KEYS", "nothing*"}, array({}));
}

/* A pattern of many stars against long keys that almost match: the matcher must stay
 * polynomial, or this request would hold the server for ages. */
TEST_F(KeyspaceTest, PathologicalPatternsFinishAndMatchCorrectly) {
    std::string longkey(5000, 'a');
    expect({"SET", longkey, "v"}, kOk);
    expect({"SET", "short", "v"}, kOk);
    std::string stars(10000, '*');
    EXPECT_EQ(sortedElements({"KEYS", stars}).size(), 2u);
    std::string alternating;
    for (int i = 0; i < 5000; i++)
        alternating += "a*";
    alternating += "b"; /* never matches: every key lacks the final b */
    expect({"KEYS", alternating}, array({}));
    expect({"KEYS", stars + "a" + stars}, array({bulk(longkey)}));
    expect({"PING"}, status("PONG"));
}

TEST_F(KeyspaceTest, FlushdbEmptiesOnlyTheCurrentDatabase) {
    expect({"SET", "k", "zero"}, kOk);
    expect({"SELECT", "3"}, kOk);
    expect({"SET", "k", "three"}, kOk);
    expect({"EXPIRE", "k", "100"}, integer(1));
    expect({"FLUSHDB"}, kOk);
    expect({"DBSIZE"}, integer(0));
    expect({"TTL", "k"}, integer(-2));
    expect({"SELECT", "0"}, kOk);
    expect({"GET", "k"}, bulk("zero"));
    expect({"SELECT", "3"}, kOk);
    expect({"SET", "k", "three"}, kOk);
    expect({"FLUSHALL"}, kOk);
    expect({"DBSIZE"}, integer(0));
    expect({"SELECT", "0"}, kOk);
    expect({"DBSIZE"}, integer(0));
}

/* What reaches the append-only file: expiries decided here travel as DEL, and commands that
 * change nothing are not logged. Keys come from DEBUG POPULATE ("key:N" holding "value:N"). */
class KeyspacePropagationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_ = startServer({}, {"appendonly yes", "appendfsync always"});
        ctx_ = srv_.connect();
        ASSERT_TRUE(ctx_ && !ctx_->err);
    }
    void TearDown() override {
        kelvoFree(ctx_);
        stopServer(srv_);
    }
    /* The commands of the append-only file so far, one line each with spaces between the
     * arguments; a trailing partial command is left out. */
    std::vector<std::string> logged() {
        std::string bytes = readFile(srv_.dir() + "/appendonly.aof");
        kelvoReader *rd = kelvoReaderCreate();
        kelvoReaderFeed(rd, bytes.data(), bytes.size());
        std::vector<std::string> out;
        void *raw = nullptr;
        while (kelvoReaderGetReply(rd, &raw) == KELVO_OK && raw) {
            Reply r(raw);
            std::string line;
            for (size_t i = 0; i < r->elements; i++)
                line += (i ? " " : "") + std::string(r->element[i]->str, r->element[i]->len);
            out.push_back(line);
            raw = nullptr;
        }
        kelvoReaderFree(rd);
        return out;
    }
    bool expect(std::initializer_list<std::string_view> argv, std::string_view expected,
                std::source_location loc = std::source_location::current()) {
        return expectReply(ctx_, argv, expected, loc);
    }

    TestServer srv_;
    kelvoContext *ctx_ = nullptr;
};

TEST_F(KeyspacePropagationTest, ExpiryDecidedHereIsLoggedAsDel) {
    expect({"DEBUG", "POPULATE", "3"}, kOk);
    expect({"EXPIRE", "key:0", "-5"}, integer(1));
    expect({"PERSIST", "key:1"}, integer(0)); /* no expiry to remove: not logged */
    expect({"SELECT", "1"}, kOk);
    expect({"FLUSHDB"}, kOk); /* empty database: not logged */
    expect({"SELECT", "0"}, kOk);
    expect({"PEXPIRE", "key:1", "1"}, integer(1));
    ASSERT_TRUE(waitUntil([&] {
        return describeReply(command(ctx_, {"EXISTS", "key:1"}).get()) == ":0";
    }));
    expect({"FLUSHALL"}, kOk);
    std::vector<std::string> want = {"SELECT 0", "DEL key:0", "PEXPIREAT key:1 <time>", "DEL key:1",
                                     "FLUSHALL"};
    std::vector<std::string> got;
    ASSERT_TRUE(waitUntil([&] {
        got = logged();
        return got.size() >= want.size();
    })) << testing::PrintToString(got);
    if (got.size() == want.size() && got[2].rfind("PEXPIREAT key:1 ", 0) == 0)
        got[2] = "PEXPIREAT key:1 <time>";
    EXPECT_EQ(got, want);
}

/* While a log is loaded nothing expires: a key replayed with a time already past stays until
 * the first access after the load removes it. */
TEST_F(KeyspacePropagationTest, LoadingKeepsAKeyPastItsTimeUntilItIsAccessed) {
    expect({"SET", "k", "v"}, kOk);
    expect({"DEBUG", "SET-ACTIVE-EXPIRE", "0"}, kOk);
    auto serverMs = [&] {
        Reply t = command(ctx_, {"TIME"});
        return std::stoll(t->element[0]->str) * 1000 + std::stoll(t->element[1]->str) / 1000;
    };
    long long expiry = serverMs() + 50;
    expect({"PEXPIREAT", "k", std::to_string(expiry)}, integer(1));
    ASSERT_TRUE(waitUntil([&] { return serverMs() > expiry; })); /* without touching k */
    expect({"DEBUG", "LOADAOF"}, kOk);
    expect({"DBSIZE"}, integer(1));
    expect({"GET", "k"}, nil());
    expect({"DBSIZE"}, integer(0));
}

long long infoField(kelvoContext *c, const std::string &field) {
    Reply r = command(c, {"INFO", "stats"});
    std::string text = r ? r.str() : "";
    size_t at = text.find("\r\n" + field + ":");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + field.size() + 3));
}

/* With active expiry off, a key past its time stays stored until touched: the touch removes
 * and counts it, DEL still counts it as deleted, and reads count as hits or misses. */
TEST_F(KeyspacePropagationTest, PassiveExpiryIsCountedInTheStats) {
    expect({"DEBUG", "SET-ACTIVE-EXPIRE", "0"}, kOk);
    expect({"DEBUG", "POPULATE", "3"}, kOk);
    auto serverMs = [&] {
        Reply t = command(ctx_, {"TIME"});
        return std::stoll(t->element[0]->str) * 1000 + std::stoll(t->element[1]->str) / 1000;
    };
    long long expiry = serverMs() + 1000; /* far enough ahead to set both before it passes */
    expect({"PEXPIREAT", "key:0", std::to_string(expiry)}, integer(1));
    expect({"PEXPIREAT", "key:1", std::to_string(expiry)}, integer(1));
    ASSERT_TRUE(waitUntil([&] { return serverMs() > expiry; })); /* without touching them */
    expect({"DBSIZE"}, integer(3));                              /* past their time, still stored */
    long long expired = infoField(ctx_, "expired_keys");
    long long hits = infoField(ctx_, "keyspace_hits");
    long long misses = infoField(ctx_, "keyspace_misses");
    ASSERT_GE(expired, 0);

    expect({"TYPE", "key:0"}, status("none"));
    expect({"TYPE", "key:2"}, status("string"));
    EXPECT_EQ(infoField(ctx_, "expired_keys"), expired + 1);
    EXPECT_EQ(infoField(ctx_, "keyspace_hits"), hits + 1);
    EXPECT_EQ(infoField(ctx_, "keyspace_misses"), misses + 1);
    expect({"DEL", "key:1"}, integer(1)); /* no expiry check before a DEL */
    EXPECT_EQ(infoField(ctx_, "expired_keys"), expired + 1);
    expect({"DBSIZE"}, integer(1));
}

/* OBJECT looks into the key table directly: no expiry check, no hit or miss counted. */
TEST_F(KeyspaceTest, ObjectSubcommands) {
    const std::string syntax = error("ERR Syntax error. Try OBJECT (refcount|encoding|idletime)");
    for (const char *sub : {"REFCOUNT", "encoding", "IdleTime"}) {
        SCOPED_TRACE(sub);
        expect({"OBJECT", sub, "missing"}, nil());
        expect({"OBJECT", sub}, syntax);
        expect({"OBJECT", sub, "k", "extra"}, syntax);
    }
    expect({"OBJECT", "FREQ", "k"}, syntax);

    expect({"SET", "s", "hello"}, kOk);
    expect({"SET", "n", "12345"}, kOk);
    expect({"SET", "small", "100"}, kOk);
    expect({"RPUSH", "l", "a"}, integer(1));
    expect({"OBJECT", "ENCODING", "s"}, bulk("raw"));
    expect({"OBJECT", "ENCODING", "n"}, bulk("int"));
    expect({"OBJECT", "ENCODING", "l"}, bulk("ziplist"));
    expect({"OBJECT", "REFCOUNT", "s"}, integer(1));
    EXPECT_GT(integerOf({"OBJECT", "REFCOUNT", "small"}), 1); /* a shared integer */
    long long idle = integerOf({"OBJECT", "IDLETIME", "s"});
    EXPECT_TRUE(idle == 0 || idle == 10) << idle; /* 0, unless the 10-second clock just ticked */

    expect({"DEBUG", "SET-ACTIVE-EXPIRE", "0"}, kOk);
    auto serverMs = [&] {
        Reply t = cmd({"TIME"});
        return std::stoll(t->element[0]->str) * 1000 + std::stoll(t->element[1]->str) / 1000;
    };
    long long expiry = serverMs() + 20;
    expect({"PEXPIREAT", "s", std::to_string(expiry)}, integer(1));
    ASSERT_TRUE(waitUntil([&] { return serverMs() > expiry; })); /* without touching s */
    long long hits = infoField(ctx_, "keyspace_hits");
    long long misses = infoField(ctx_, "keyspace_misses");
    long long expired = infoField(ctx_, "expired_keys");
    expect({"OBJECT", "ENCODING", "s"}, bulk("raw")); /* past its time, still reported */
    expect({"OBJECT", "REFCOUNT", "missing"}, nil());
    EXPECT_EQ(infoField(ctx_, "keyspace_hits"), hits);
    EXPECT_EQ(infoField(ctx_, "keyspace_misses"), misses);
    EXPECT_EQ(infoField(ctx_, "expired_keys"), expired);
    expect({"DBSIZE"}, integer(4));
    expect({"DEBUG", "SET-ACTIVE-EXPIRE", "1"}, kOk);
}

/* With save rules FLUSHALL writes the now empty dataset at once, so that a restart cannot
 * bring the flushed keys back; without them the last snapshot is left alone. */
TEST(KeyspaceFlushallTest, SavesTheEmptyDatasetOnlyWithSaveRules) {
    for (bool rules : {true, false}) {
        SCOPED_TRACE(rules ? "save rules" : "no save rules");
        TestServer srv = startServer({}, {rules ? "save 3600 1" : "save \"\""});
        kelvoContext *c = srv.connect();
        ASSERT_TRUE(c && !c->err);
        auto snapshot = [&] { return readFile(srv.dir() + "/dump.rdb"); };
        EXPECT_TRUE(expectReply(c, {"SET", "marker-key", "v"}, kOk));
        EXPECT_TRUE(expectReply(c, {"SAVE"}, kOk));
        ASSERT_NE(snapshot().find("marker-key"), std::string::npos);
        EXPECT_TRUE(expectReply(c, {"FLUSHALL"}, kOk));
        std::string after = snapshot();
        EXPECT_FALSE(after.empty());
        EXPECT_EQ(after.find("marker-key") == std::string::npos, rules);
        kelvoFree(c);
        stopServer(srv);
    }
}

} // namespace
