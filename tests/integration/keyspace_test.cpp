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
using proto::kNotInt;
using proto::kOk;
using proto::nil;
using proto::status;

const std::string kSameObject = error("ERR source and destination objects are the same");

class KeyspaceTest : public SharedServerTest<KeyspaceTest> {
  protected:
    /* The elements of a multibulk reply, sorted (hash-table order is not defined). */
    std::vector<std::string> sortedElements(std::initializer_list<std::string_view> argv) {
        std::vector<std::string> out = elements(cmd(argv));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(KeyspaceTest, DelCountsTheKeysItRemoved) {
    ex({"SET", "a", "1"}, kOk);
    ex({"SET", "b", "2"}, kOk);
    ex({"DEL", "a", "missing", "b"}, integer(2));
    ex({"EXISTS", "a"}, integer(0));
    ex({"DEL", "a"}, integer(0));
    ex({"DEL"}, error("ERR wrong number of arguments for 'del' command"));
}

TEST_F(KeyspaceTest, ExistsTypeDbsizeRandomkey) {
    ex({"TYPE", "k"}, status("none"));
    ex({"RANDOMKEY"}, nil());
    ex({"SET", "k", "v"}, kOk);
    ex({"EXISTS", "k"}, integer(1));
    ex({"TYPE", "k"}, status("string"));
    ex({"RANDOMKEY"}, bulk("k"));
    ex({"DBSIZE"}, integer(1));
    Reply r = cmd({"LASTSAVE"});
    ASSERT_EQ(r->type, KELVO_REPLY_INTEGER);
    EXPECT_GT(r->integer, 1000000000);
}

/* A key found past its time on access is gone for every kind of lookup, and KEYS leaves it
 * out as well. */
TEST_F(KeyspaceTest, KeyPastItsTimeIsGoneOnAccess) {
    ex({"SET", "later", "v"}, kOk);
    ex({"SET", "soon", "v"}, kOk);
    ex({"SET", "plain", "v"}, kOk);
    ex({"PEXPIRE", "later", "1"}, integer(1)); /* set first: expires no later than soon */
    ex({"PEXPIRE", "soon", "1"}, integer(1));
    ASSERT_TRUE(waitUntil([&] { return integerOf({"EXISTS", "soon"}) == 0; }));
    ex({"KEYS", "*"}, array({bulk("plain")}));
    ex({"GET", "later"}, nil());
    ex({"TTL", "later"}, integer(-2));
    ex({"DBSIZE"}, integer(1));
}

TEST_F(KeyspaceTest, ExpireArgumentErrorsChangeNothing) {
    ex({"SET", "k", "v"}, kOk);
    const std::vector<std::string> commands = {"EXPIRE", "PEXPIRE", "EXPIREAT", "PEXPIREAT"};
    const std::vector<std::string> bad = {"abc", "1.5", " 1", "1 ", "9223372036854775808"};
    for (const auto &c : commands) {
        for (const auto &b : bad) {
            SCOPED_TRACE(c + " " + b);
            ex({c, "k", b}, kNotInt);
        }
    }
    /* Times that parse but whose milliseconds leave the 64-bit range. */
    ex({"EXPIRE", "k", "9223372036854775807"}, kNotInt);
    ex({"EXPIREAT", "k", "-9223372036854775808"}, kNotInt);
    ex({"PEXPIRE", "k", "9223372036854775807"}, kNotInt);
    ex({"TTL", "k"}, integer(-1));
    ex({"EXPIRE", "missing", "100"}, integer(0));
    ex({"EXPIRE", "k"}, error("ERR wrong number of arguments for 'expire' command"));
}

TEST_F(KeyspaceTest, ExpiryInThePastDeletesAtOnce) {
    const std::vector<std::vector<std::string>> forms = {
        {"EXPIRE", "0"},   {"EXPIRE", "-10"},  {"PEXPIRE", "-1"},
        {"EXPIREAT", "1"}, {"PEXPIREAT", "0"}, {"PEXPIREAT", "-9223372036854775808"},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f[0] + " " + f[1]);
        ex({"SET", "k", "v"}, kOk);
        ex({f[0], "k", f[1]}, integer(1));
        ex({"EXISTS", "k"}, integer(0));
        ex({"DBSIZE"}, integer(0));
    }
}

TEST_F(KeyspaceTest, TtlAndPttl) {
    ex({"TTL", "missing"}, integer(-2));
    ex({"PTTL", "missing"}, integer(-2));
    ex({"SET", "k", "v"}, kOk);
    ex({"TTL", "k"}, integer(-1));
    ex({"PTTL", "k"}, integer(-1));
    ex({"PEXPIRE", "k", "1700"}, integer(1));
    ex({"TTL", "k"}, integer(2)); /* rounded to the nearest second, not truncated */
    long long pttl = integerOf({"PTTL", "k"});
    EXPECT_LE(pttl, 1700);
    EXPECT_GT(pttl, 1000);
    ex({"PEXPIRE", "k", "1300"}, integer(1));
    ex({"TTL", "k"}, integer(1));
    ex({"EXPIRE", "k", "100"}, integer(1));
    ex({"TTL", "k"}, integer(100));
    ex({"PEXPIREAT", "k", "9223372036854775807"}, integer(1));
    EXPECT_GT(integerOf({"TTL", "k"}), 9000000000000000LL);
}

TEST_F(KeyspaceTest, PersistRemovesOnlyAnExistingExpiry) {
    ex({"PERSIST", "missing"}, integer(0));
    ex({"SET", "k", "v"}, kOk);
    ex({"PERSIST", "k"}, integer(0));
    ex({"EXPIRE", "k", "100"}, integer(1));
    ex({"PERSIST", "k"}, integer(1));
    ex({"TTL", "k"}, integer(-1));
    ex({"PERSIST", "k"}, integer(0));
}

TEST_F(KeyspaceTest, RenameOntoItselfIsAnError) {
    ex({"RENAME", "k", "k"}, kSameObject); /* even when k does not exist */
    ex({"RENAMENX", "k", "k"}, kSameObject);
    ex({"SET", "k", "v"}, kOk);
    ex({"RENAME", "k", "k"}, kSameObject);
    ex({"GET", "k"}, bulk("v"));
    ex({"RENAME", "missing", "x"}, error("ERR no such key"));
    ex({"RENAMENX", "missing", "x"}, error("ERR no such key"));
}

TEST_F(KeyspaceTest, RenameCarriesTheExpiryAndReplacesTheTarget) {
    ex({"SET", "a", "1"}, kOk);
    ex({"EXPIRE", "a", "100"}, integer(1));
    ex({"SET", "b", "2"}, kOk);
    ex({"RENAME", "a", "b"}, kOk);
    ex({"EXISTS", "a"}, integer(0));
    ex({"GET", "b"}, bulk("1"));
    ex({"TTL", "b"}, integer(100));
    ex({"SET", "b", "3"}, kOk); /* a plain SET drops the expiry */
    ex({"TTL", "b"}, integer(-1));

    /* Onto a key with an expiry: the target's expiry goes with its old value. */
    ex({"SET", "c", "4"}, kOk);
    ex({"EXPIRE", "b", "100"}, integer(1));
    ex({"RENAME", "c", "b"}, kOk);
    ex({"GET", "b"}, bulk("4"));
    ex({"TTL", "b"}, integer(-1));
    ex({"DBSIZE"}, integer(1));
}

TEST_F(KeyspaceTest, RenamenxLeavesAnExistingTargetAlone) {
    ex({"SET", "a", "1"}, kOk);
    ex({"SET", "b", "2"}, kOk);
    ex({"RENAMENX", "a", "b"}, integer(0));
    ex({"GET", "a"}, bulk("1"));
    ex({"GET", "b"}, bulk("2"));
    ex({"RENAMENX", "a", "c"}, integer(1));
    ex({"EXISTS", "a"}, integer(0));
    ex({"GET", "c"}, bulk("1"));
}

TEST_F(KeyspaceTest, MoveBetweenDatabases) {
    ex({"SET", "k", "v"}, kOk);
    ex({"EXPIRE", "k", "100"}, integer(1));
    ex({"MOVE", "k", "0"}, kSameObject);
    ex({"MOVE", "k", "16"}, error("ERR index out of range"));
    ex({"MOVE", "k", "-1"}, error("ERR index out of range"));
    ex({"MOVE", "k", "99999999999999999999"}, error("ERR index out of range"));
    ex({"MOVE", "missing", "1"}, integer(0));
    ex({"MOVE", "k", "1"}, integer(1));
    ex({"EXISTS", "k"}, integer(0));
    ex({"SELECT", "1"}, kOk);
    ex({"GET", "k"}, bulk("v"));
    ex({"TTL", "k"}, integer(-1)); /* the expiry stays behind */
    /* The target index is read like atoi: no leading digits names database 0. */
    ex({"MOVE", "k", "zero"}, integer(1));
    ex({"SELECT", "0"}, kOk);
    ex({"GET", "k"}, bulk("v"));
    /* A key already in the target blocks the move and nothing changes. */
    ex({"SELECT", "2"}, kOk);
    ex({"SET", "k", "other"}, kOk);
    ex({"SELECT", "0"}, kOk);
    ex({"MOVE", "k", "2"}, integer(0));
    ex({"GET", "k"}, bulk("v"));
}

TEST_F(KeyspaceTest, SelectRejectsBadIndexes) {
    for (const char *bad : {"16", "-1", "abc", "1.0", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        ex({"SELECT", bad}, error("ERR invalid DB index"));
    }
    ex({"SET", "k", "zero"}, kOk);
    ex({"SELECT", "15"}, kOk);
    ex({"EXISTS", "k"}, integer(0));
    ex({"DBSIZE"}, integer(0));
}

TEST_F(KeyspaceTest, KeysMatchesGlobPatterns) {
    for (const char *k : {"hello", "hallo", "Hello", "hllo", "heeello", "h*llo"})
        ex({"SET", k, "v"}, kOk);
    using V = std::vector<std::string>;
    EXPECT_EQ(sortedElements({"KEYS", "h?llo"}), (V{"h*llo", "hallo", "hello"}));
    EXPECT_EQ(sortedElements({"KEYS", "h*llo"}), (V{"h*llo", "hallo", "heeello", "hello", "hllo"}));
    EXPECT_EQ(sortedElements({"KEYS", "h[^e]llo"}), (V{"h*llo", "hallo"}));
    EXPECT_EQ(sortedElements({"KEYS", "h[a-b]llo"}), (V{"hallo"}));
    EXPECT_EQ(sortedElements({"KEYS", "h\\*llo"}), (V{"h*llo"}));
    EXPECT_EQ(sortedElements({"KEYS", "[Hh]ello"}), (V{"Hello", "hello"}));
    EXPECT_EQ(sortedElements({"KEYS", "*"}).size(), 6u);
    ex({"KEYS", "nothing*"}, array({}));
}

/* A pattern of many stars against long keys that almost match: the matcher must stay
 * polynomial, or this request would hold the server for ages. */
TEST_F(KeyspaceTest, PathologicalPatternsFinishAndMatchCorrectly) {
    std::string longkey(5000, 'a');
    ex({"SET", longkey, "v"}, kOk);
    ex({"SET", "short", "v"}, kOk);
    std::string stars(10000, '*');
    EXPECT_EQ(sortedElements({"KEYS", stars}).size(), 2u);
    std::string alternating;
    for (int i = 0; i < 5000; i++)
        alternating += "a*";
    alternating += "b"; /* never matches: every key lacks the final b */
    ex({"KEYS", alternating}, array({}));
    ex({"KEYS", stars + "a" + stars}, array({bulk(longkey)}));
    ex({"PING"}, status("PONG"));
}

TEST_F(KeyspaceTest, FlushdbEmptiesOnlyTheCurrentDatabase) {
    ex({"SET", "k", "zero"}, kOk);
    ex({"SELECT", "3"}, kOk);
    ex({"SET", "k", "three"}, kOk);
    ex({"EXPIRE", "k", "100"}, integer(1));
    ex({"FLUSHDB"}, kOk);
    ex({"DBSIZE"}, integer(0));
    ex({"TTL", "k"}, integer(-2));
    ex({"SELECT", "0"}, kOk);
    ex({"GET", "k"}, bulk("zero"));
    ex({"SELECT", "3"}, kOk);
    ex({"SET", "k", "three"}, kOk);
    ex({"FLUSHALL"}, kOk);
    ex({"DBSIZE"}, integer(0));
    ex({"SELECT", "0"}, kOk);
    ex({"DBSIZE"}, integer(0));
}

/* What reaches the append-only file: expiries decided here travel as DEL, and commands that
 * change nothing are not logged. Keys come from DEBUG POPULATE ("key:N" holding "value:N"). */
class KeyspacePropagationTest : public ConnectionTest {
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
    TestServer srv_;
};

TEST_F(KeyspacePropagationTest, ExpiryDecidedHereIsLoggedAsDel) {
    ex({"DEBUG", "POPULATE", "3"}, kOk);
    ex({"EXPIRE", "key:0", "-5"}, integer(1));
    ex({"PERSIST", "key:1"}, integer(0)); /* no expiry to remove: not logged */
    ex({"SELECT", "1"}, kOk);
    ex({"FLUSHDB"}, kOk); /* empty database: not logged */
    ex({"SELECT", "0"}, kOk);
    ex({"PEXPIRE", "key:1", "20"}, integer(1)); /* not already past, even on a slow server */
    ASSERT_TRUE(waitUntil([&] {
        return describeReply(command(ctx_, {"EXISTS", "key:1"}).get()) == ":0";
    }));
    ex({"FLUSHALL"}, kOk);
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
    ex({"SET", "k", "v"}, kOk);
    ex({"DEBUG", "SET-ACTIVE-EXPIRE", "0"}, kOk);
    auto serverMs = [&] {
        Reply t = command(ctx_, {"TIME"});
        return std::stoll(t->element[0]->str) * 1000 + std::stoll(t->element[1]->str) / 1000;
    };
    long long expiry = serverMs() + 50;
    ex({"PEXPIREAT", "k", std::to_string(expiry)}, integer(1));
    ASSERT_TRUE(waitUntil([&] { return serverMs() > expiry; })); /* without touching k */
    ex({"DEBUG", "LOADAOF"}, kOk);
    ex({"DBSIZE"}, integer(1));
    ex({"GET", "k"}, nil());
    ex({"DBSIZE"}, integer(0));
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
    ex({"DEBUG", "SET-ACTIVE-EXPIRE", "0"}, kOk);
    ex({"DEBUG", "POPULATE", "3"}, kOk);
    auto serverMs = [&] {
        Reply t = command(ctx_, {"TIME"});
        return std::stoll(t->element[0]->str) * 1000 + std::stoll(t->element[1]->str) / 1000;
    };
    long long expiry = serverMs() + 1000; /* far enough ahead to set both before it passes */
    ex({"PEXPIREAT", "key:0", std::to_string(expiry)}, integer(1));
    ex({"PEXPIREAT", "key:1", std::to_string(expiry)}, integer(1));
    ASSERT_TRUE(waitUntil([&] { return serverMs() > expiry; })); /* without touching them */
    ex({"DBSIZE"}, integer(3));                                  /* past their time, still stored */
    long long expired = infoField(ctx_, "expired_keys");
    long long hits = infoField(ctx_, "keyspace_hits");
    long long misses = infoField(ctx_, "keyspace_misses");
    ASSERT_GE(expired, 0);

    ex({"TYPE", "key:0"}, status("none"));
    ex({"TYPE", "key:2"}, status("string"));
    EXPECT_EQ(infoField(ctx_, "expired_keys"), expired + 1);
    EXPECT_EQ(infoField(ctx_, "keyspace_hits"), hits + 1);
    EXPECT_EQ(infoField(ctx_, "keyspace_misses"), misses + 1);
    ex({"DEL", "key:1"}, integer(1)); /* no expiry check before a DEL */
    EXPECT_EQ(infoField(ctx_, "expired_keys"), expired + 1);
    ex({"DBSIZE"}, integer(1));
}

/* OBJECT looks into the key table directly: no expiry check, no hit or miss counted. */
TEST_F(KeyspaceTest, ObjectSubcommands) {
    const std::string syntax = error("ERR Syntax error. Try OBJECT (refcount|encoding|idletime)");
    for (const char *sub : {"REFCOUNT", "encoding", "IdleTime"}) {
        SCOPED_TRACE(sub);
        ex({"OBJECT", sub, "missing"}, nil());
        ex({"OBJECT", sub}, syntax);
        ex({"OBJECT", sub, "k", "extra"}, syntax);
    }
    ex({"OBJECT", "FREQ", "k"}, syntax);

    ex({"SET", "s", "hello"}, kOk);
    ex({"SET", "n", "12345"}, kOk);
    ex({"SET", "small", "100"}, kOk);
    ex({"RPUSH", "l", "a"}, integer(1));
    ex({"OBJECT", "ENCODING", "s"}, bulk("raw"));
    ex({"OBJECT", "ENCODING", "n"}, bulk("int"));
    ex({"OBJECT", "ENCODING", "l"}, bulk("ziplist"));
    ex({"OBJECT", "REFCOUNT", "s"}, integer(1));
    EXPECT_GT(integerOf({"OBJECT", "REFCOUNT", "small"}), 1); /* a shared integer */
    long long idle = integerOf({"OBJECT", "IDLETIME", "s"});
    EXPECT_TRUE(idle == 0 || idle == 10) << idle; /* 0, unless the 10-second clock just ticked */

    ex({"DEBUG", "SET-ACTIVE-EXPIRE", "0"}, kOk);
    auto serverMs = [&] {
        Reply t = cmd({"TIME"});
        return std::stoll(t->element[0]->str) * 1000 + std::stoll(t->element[1]->str) / 1000;
    };
    long long expiry = serverMs() + 20;
    ex({"PEXPIREAT", "s", std::to_string(expiry)}, integer(1));
    ASSERT_TRUE(waitUntil([&] { return serverMs() > expiry; })); /* without touching s */
    long long hits = infoField(ctx_, "keyspace_hits");
    long long misses = infoField(ctx_, "keyspace_misses");
    long long expired = infoField(ctx_, "expired_keys");
    ex({"OBJECT", "ENCODING", "s"}, bulk("raw")); /* past its time, still reported */
    ex({"OBJECT", "REFCOUNT", "missing"}, nil());
    EXPECT_EQ(infoField(ctx_, "keyspace_hits"), hits);
    EXPECT_EQ(infoField(ctx_, "keyspace_misses"), misses);
    EXPECT_EQ(infoField(ctx_, "expired_keys"), expired);
    ex({"DBSIZE"}, integer(4));
    ex({"DEBUG", "SET-ACTIVE-EXPIRE", "1"}, kOk);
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
