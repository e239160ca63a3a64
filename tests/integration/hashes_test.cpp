/* Hash commands against a running server: exact replies in both encodings, the conversion
 * thresholds, storage order, and the counter commands' errors. */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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
using proto::kWrongType;
using proto::nil;

// The tests reuse key names such as h and expect counts that hold for an empty database, so the
// keys of one test must be gone before the next begins.
class HashesTest : public SharedServerTest<HashesTest> {};

TEST_F(HashesTest, SetGetAndZiplistOrder) {
    // The rows build on one another, so their order matters. HSET answers 1 for a new field and 0
    // for an update, and HGETALL follows insertion order: f, g, 12. The HMSET with an odd argument
    // is refused before it writes, so a does not exist afterwards. In the valid one the later
    // value of the repeated a wins, giving 3. The closing EXISTS shows that no lookup created the
    // missing key.
    run({
        {{"HSET", "h", "f", "v"}, integer(1)},
        {{"OBJECT", "ENCODING", "h"}, bulk("ziplist")},
        {{"HSET", "h", "g", "2"}, integer(1)},
        {{"HSET", "h", "12", "x"}, integer(1)},
        {{"HSET", "h", "f", "w"}, integer(0)}, /* updated in place: keeps its position */
        {{"HGET", "h", "f"}, bulk("w")},
        {{"HGET", "h", "12"}, bulk("x")}, /* integer field, found by value */
        {{"HGET", "h", "g"}, bulk("2")},
        {{"HGET", "h", "nope"}, nil()},
        {{"HGET", "nope", "f"}, nil()},
        {{"HGETALL", "h"},
         array({bulk("f"), bulk("w"), bulk("g"), bulk("2"), bulk("12"), bulk("x")})},
        {{"HKEYS", "h"}, array({bulk("f"), bulk("g"), bulk("12")})},
        {{"HVALS", "h"}, array({bulk("w"), bulk("2"), bulk("x")})},
        {{"HLEN", "h"}, integer(3)},
        {{"HEXISTS", "h", "g"}, integer(1)},
        {{"HEXISTS", "h", "G"}, integer(0)},
        {{"HEXISTS", "nope", "g"}, integer(0)},
        {{"HLEN", "nope"}, integer(0)},
        {{"HGETALL", "nope"}, "*0\r\n"},
        {{"HKEYS", "nope"}, "*0\r\n"},
        {{"HSETNX", "h", "f", "other"}, integer(0)},
        {{"HGET", "h", "f"}, bulk("w")},
        {{"HSETNX", "h", "n", "new"}, integer(1)},
        {{"HSETNX", "h2", "n", "new"}, integer(1)},
        {{"HGET", "h2", "n"}, bulk("new")},
        {{"HMSET", "h", "a", "1", "b"}, error("ERR wrong number of arguments for HMSET")},
        {{"HEXISTS", "h", "a"}, integer(0)},
        {{"HMSET", "h", "a", "1", "b", "2", "a", "3"}, kOk},
        {{"HMGET", "h", "a", "b", "nope", "f"}, array({bulk("3"), bulk("2"), nil(), bulk("w")})},
        {{"HMGET", "nope", "a", "b"}, array({nil(), nil()})},
        {{"EXISTS", "nope"}, integer(0)},
    });
}

TEST_F(HashesTest, WrongTypeEverywhere) {
    ASSERT_TRUE(ex({"SET", "s", "v"}, kOk));
    // The argument counts and the increments are valid, so the type of the key is the one thing
    // left to object to.
    const std::vector<std::vector<std::string>> cmds = {
        {"HSET", "s", "f", "v"},
        {"HSETNX", "s", "f", "v"},
        {"HMSET", "s", "f", "v"},
        {"HGET", "s", "f"},
        {"HMGET", "s", "f", "g"},
        {"HINCRBY", "s", "f", "1"},
        {"HINCRBYFLOAT", "s", "f", "1"},
        {"HDEL", "s", "f"},
        {"HLEN", "s"},
        {"HKEYS", "s"},
        {"HVALS", "s"},
        {"HGETALL", "s"},
        {"HEXISTS", "s", "f"},
    };
    for (const auto &cmd : cmds) {
        // Adds the command's name to a failure message, since the assertion is the same line for
        // all of them.
        SCOPED_TRACE(cmd[0]);
        Reply r = command(ctx_, cmd);
        EXPECT_TRUE(replyMatches(r.get(), kWrongType));
    }
    EXPECT_TRUE(ex({"GET", "s"}, bulk("v")));
}

TEST_F(HashesTest, ConvertsAtTheValueLimit) {
    // The limit is inclusive: 64 bytes still fit a ziplist, as a field or as a value, and 65 do
    // not.
    const std::string v64(64, 'x'), v65(65, 'y');
    // Key h shows that the table encoding outlasts the long value that caused it. Key b shows that
    // HSETNX checks lengths before it looks for the field, so it answers 0 and converts all the
    // same. Key d keeps its ziplist with a 70-byte field, because it came in through a counter
    // command.
    run({
        {{"HSET", "h", "f", v64}, integer(1)},
        {{"HSET", "h", v64, "v"}, integer(1)},
        {{"OBJECT", "ENCODING", "h"}, bulk("ziplist")},
        {{"HSET", "h", "g", v65}, integer(1)},
        {{"OBJECT", "ENCODING", "h"}, bulk("hashtable")},
        {{"HGET", "h", "g"}, bulk(v65)},
        {{"HGET", "h", v64}, bulk("v")},
        {{"HDEL", "h", "g"}, integer(1)},
        {{"OBJECT", "ENCODING", "h"}, bulk("hashtable")}, /* never back */
        /* a long field converts too, and so does HSETNX even when it writes nothing */
        {{"HSET", "a", v65, "v"}, integer(1)},
        {{"OBJECT", "ENCODING", "a"}, bulk("hashtable")},
        {{"HSET", "b", "f", "v"}, integer(1)},
        {{"HSETNX", "b", "f", v65}, integer(0)},
        {{"OBJECT", "ENCODING", "b"}, bulk("hashtable")},
        {{"HGET", "b", "f"}, bulk("v")},
        {{"HMSET", "c", "f", "v", "g", v65}, kOk},
        {{"OBJECT", "ENCODING", "c"}, bulk("hashtable")},
        /* the counters make no length check */
        {{"HSET", "d", "f", "1"}, integer(1)},
        {{"HINCRBYFLOAT", "d", std::string(70, 'f'), "1.5"}, bulk("1.5")},
        {{"OBJECT", "ENCODING", "d"}, bulk("ziplist")},
    });
}

TEST_F(HashesTest, ConvertsAtTheEntryLimit) {
    std::vector<std::string> argv = {"HMSET", "h"};
    // Exactly 512 pairs, the most a ziplist may hold, sent as one command of 1026 arguments. One
    // more pair has to convert the hash.
    for (int i = 0; i < 512; i++) {
        argv.push_back("f" + std::to_string(i));
        argv.push_back(std::to_string(i));
    }
    Reply r = command(ctx_, argv);
    ASSERT_TRUE(replyMatches(r.get(), kOk));
    EXPECT_TRUE(ex({"HLEN", "h"}, integer(512)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "h"}, bulk("ziplist")));
    EXPECT_TRUE(ex({"HSET", "h", "f0", "updated"}, integer(0))); /* no new pair */
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "h"}, bulk("ziplist")));
    // The 513th pair crosses the limit. The lookups after it check that an updated value and the
    // last of the original pairs survived the conversion.
    EXPECT_TRUE(ex({"HSET", "h", "f512", "512"}, integer(1)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "h"}, bulk("hashtable")));
    EXPECT_TRUE(ex({"HLEN", "h"}, integer(513)));
    EXPECT_TRUE(ex({"HGET", "h", "f0"}, bulk("updated")));
    EXPECT_TRUE(ex({"HGET", "h", "f511"}, bulk("511")));

    /* the table holds the same pairs, in its own order */
    std::vector<std::string> all = elements(cmd({"HGETALL", "h"}));
    // 513 pairs make 1026 elements, with fields at even positions and values at odd ones.
    ASSERT_EQ(all.size(), 1026u);
    // Table order cannot be predicted, so the pairs are compared as a set. Its size of 513 also
    // rules out a pair returned twice.
    std::set<std::string> pairs;
    for (size_t i = 0; i < all.size(); i += 2)
        pairs.insert(all[i] + "=" + all[i + 1]);
    EXPECT_EQ(pairs.size(), 513u);
    EXPECT_TRUE(pairs.count("f0=updated"));
    EXPECT_TRUE(pairs.count("f300=300"));
    EXPECT_TRUE(pairs.count("f512=512"));
    std::vector<std::string> keys = elements(cmd({"HKEYS", "h"}));
    std::vector<std::string> vals = elements(cmd({"HVALS", "h"}));
    ASSERT_EQ(keys.size(), 513u);
    ASSERT_EQ(vals.size(), 513u);
    for (size_t i = 0; i < keys.size(); i++) { /* same order in all three */
        // Entry 3 of HKEYS, for example, must equal element 6 of HGETALL, and entry 3 of HVALS
        // element 7.
        EXPECT_EQ(keys[i], all[2 * i]);
        EXPECT_EQ(vals[i], all[2 * i + 1]);
    }
}

/* Deletes, counters and lookups, run in each encoding. */
class HashesBothEncodingsTest : public HashesTest, public ::testing::WithParamInterface<bool> {
  protected:
    // Creates the same three pairs under either encoding, so that the tests can share their
    // expected replies. The key must not exist yet. A failed assertion leaves this helper but not
    // the test that called it.
    void make(const std::string &key) {
        ASSERT_TRUE(ex({"HMSET", key, "a", "1", "b", "x", "c", "-5"}, kOk));
        if (GetParam()) {
            // 100 bytes exceed the 64-byte limit and force the table. Deleting the field
            // afterwards does not convert back, so a, b and c are left in a hashtable.
            const std::string longValue(100, 'L');
            ASSERT_TRUE(ex({"HSET", key, "long", longValue}, integer(1)));
            ASSERT_TRUE(ex({"HDEL", key, "long"}, integer(1)));
        }
        ASSERT_TRUE(ex({"OBJECT", "ENCODING", key}, bulk(GetParam() ? "hashtable" : "ziplist")));
    }
};

TEST_P(HashesBothEncodingsTest, DeleteRemovesTheKeyWithTheLastField) {
    make("h");
    // HDEL counts fields actually removed: "a nope a" gives 1, since the second a is already gone.
    // Removing b and c empties the hash, and the key disappears with them.
    run({
        {{"HDEL", "h", "nope"}, integer(0)},
        {{"HDEL", "h", "a", "nope", "a"}, integer(1)},
        {{"HGET", "h", "a"}, nil()},
        {{"HGET", "h", "b"}, bulk("x")}, /* its neighbours are intact */
        {{"HGET", "h", "c"}, bulk("-5")},
        {{"HDEL", "h", "b", "c"}, integer(2)},
        {{"EXISTS", "h"}, integer(0)},
        {{"HDEL", "h", "b"}, integer(0)},
    });
}

TEST_P(HashesBothEncodingsTest, Hincrby) {
    make("h");
    // A missing field or key counts as 0. A stored value that is no integer and a bad increment
    // give different errors. The limits are those of a signed 64-bit integer: going one past
    // either end is refused and max keeps its value, while the minimum plus the maximum is a legal
    // -1.
    run({
        {{"HINCRBY", "h", "a", "5"}, integer(6)},
        {{"HINCRBY", "h", "c", "-10"}, integer(-15)},
        {{"HINCRBY", "h", "new", "7"}, integer(7)},
        {{"HGET", "h", "new"}, bulk("7")},
        {{"HINCRBY", "h", "b", "1"}, error("ERR hash value is not an integer")},
        {{"HINCRBY", "h", "a", "x"}, kNotInt},
        {{"HINCRBY", "h", "a", "1.5"}, kNotInt},
        {{"HSET", "h", "max", "9223372036854775807"}, integer(1)},
        {{"HINCRBY", "h", "max", "1"}, error("ERR increment or decrement would overflow")},
        {{"HSET", "h", "min", "-9223372036854775808"}, integer(1)},
        {{"HINCRBY", "h", "min", "-1"}, error("ERR increment or decrement would overflow")},
        {{"HINCRBY", "h", "min", "9223372036854775807"}, integer(-1)},
        {{"HGET", "h", "max"}, bulk("9223372036854775807")},
        {{"HINCRBY", "fresh", "f", "5"}, integer(5)},
        {{"HGET", "fresh", "f"}, bulk("5")},
    });
}

TEST_P(HashesBothEncodingsTest, Hincrbyfloat) {
    make("h");
    // Replies must not show binary rounding: 0.1 plus 0.2 reads "0.3", not 0.30000000000000004,
    // and -5 plus 5 reads "0". The stored text "inf" parses as a number again, which is why field
    // i, set by a plain HSET, can reach the NaN case.
    run({
        {{"HINCRBYFLOAT", "h", "a", "0.5"}, bulk("1.5")},
        {{"HINCRBYFLOAT", "h", "f", "0.1"}, bulk("0.1")},
        {{"HINCRBYFLOAT", "h", "f", "0.2"}, bulk("0.3")},
        {{"HINCRBYFLOAT", "h", "c", "5"}, bulk("0")},
        {{"HGET", "h", "a"}, bulk("1.5")},
        {{"HINCRBYFLOAT", "h", "b", "1"}, error("ERR hash value is not a valid float")},
        {{"HINCRBYFLOAT", "h", "a", "x"}, error("ERR value is not a valid float")},
        /* an infinite sum is stored as its text; a NaN sum is refused and nothing changes */
        {{"HINCRBYFLOAT", "h", "g", "inf"}, bulk("inf")},
        {{"HINCRBYFLOAT", "h", "g", "1"}, bulk("inf")},
        {{"HINCRBYFLOAT", "h", "g", "-inf"}, error("ERR increment would produce NaN or Infinity")},
        {{"HGET", "h", "g"}, bulk("inf")},
        {{"HINCRBYFLOAT", "h", "m", "-inf"}, bulk("-inf")},
        {{"HSET", "h", "i", "inf"}, integer(1)},
        {{"HINCRBYFLOAT", "h", "i", "-inf"}, error("ERR increment would produce NaN or Infinity")},
        {{"HGET", "h", "i"}, bulk("inf")},
        {{"HINCRBYFLOAT", "fresh", "f", "2.5"}, bulk("2.5")},
    });
}

// The generator gives the two runs readable names in the test output in place of the indexes 0 and
// 1.
INSTANTIATE_TEST_SUITE_P(Encodings, HashesBothEncodingsTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "HashTable" : "Ziplist"; });

} // namespace

namespace {

/* Thresholds set in the configuration file are the ones applied. */
class HashesConfiguredThresholdsTest
    : public SharedServerTest<HashesConfiguredThresholdsTest, Flush::never> {
  protected:
    static void SetUpTestSuite() {
        // This function hides the one in the base class, so the suite's server starts with these
        // two limits instead of the defaults.
        startSuiteServer(withConfig({"hash-max-ziplist-entries 3", "hash-max-ziplist-value 5"}));
    }
};

TEST_F(HashesConfiguredThresholdsTest, ConvertsPastTheConfiguredLimits) {
    // Two keys keep the limits apart. Key n has short values and converts on its fourth pair, one
    // past the limit of 3.
    EXPECT_TRUE(ex({"HMSET", "n", "a", "1", "b", "2", "c", "3"}, kOk));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "n"}, bulk("ziplist")));
    EXPECT_TRUE(ex({"HSET", "n", "d", "4"}, integer(1)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "n"}, bulk("hashtable")));
    EXPECT_TRUE(ex({"HLEN", "n"}, integer(4)));

    // Key v never holds more than two pairs, so length alone decides: five bytes fit as field and
    // as value, and the six of "abcdef" convert it.
    EXPECT_TRUE(ex({"HSET", "v", "abcde", "vwxyz"}, integer(1)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "v"}, bulk("ziplist")));
    EXPECT_TRUE(ex({"HSET", "v", "f", "abcdef"}, integer(1)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "v"}, bulk("hashtable")));
    EXPECT_TRUE(ex({"HGET", "v", "abcde"}, bulk("vwxyz")));
    EXPECT_TRUE(ex({"HGET", "v", "f"}, bulk("abcdef")));
}

} // namespace

namespace {

// Remembers the length of the append-only file before a test, so that a check sees just the
// records written since.
class HashesAofTest : public HashesTest {
  protected:
    static void SetUpTestSuite() {
        startSuiteServer(withConfig({"appendonly yes", "appendfsync always"}));
    }
    void SetUp() override {
        // The base set-up comes first, so that anything it causes to be logged lies before the
        // mark.
        HashesTest::SetUp();
        // mark_ is still 0 at this point, so aof() returns the whole file and its size is the
        // current length.
        mark_ = aof().size();
    }
    /* What this test added to the append-only file. */
    std::string aof() const {
        std::string text = readFile(srv_->dir() + "/appendonly.aof");
        // substr throws if the start lies past the end. The min turns a file shorter than the mark
        // into an empty result.
        return text.substr(std::min(mark_, text.size()));
    }
    size_t mark_ = 0;
};

TEST_F(HashesAofTest, HincrbyfloatIsLoggedAsHsetOfTheStoredText) {
    ASSERT_TRUE(ex({"HINCRBYFLOAT", "h", "f", "0.1"}, bulk("0.1")));
    ASSERT_TRUE(ex({"HINCRBYFLOAT", "h", "f", "1.15"}, bulk("1.25")));
    // The records carry the resulting text with its own length: 3 bytes for "0.1", then 4 for
    // "1.25", the sum of 0.1 and 1.15.
    const std::string first = "*4\r\n$4\r\nHSET\r\n$1\r\nh\r\n$1\r\nf\r\n$3\r\n0.1\r\n";
    const std::string second = "*4\r\n$4\r\nHSET\r\n$1\r\nh\r\n$1\r\nf\r\n$4\r\n1.25\r\n";
    std::string text;
    // The condition stores what it read in text, so the checks below judge the same snapshot.
    // Records are appended in order, so once the second is there the first must be too.
    EXPECT_TRUE(waitUntil([&] { return (text = aof()).find(second) != std::string::npos; }, 5000))
        << text;
    ASSERT_NE(text.find(first), std::string::npos) << text;
    EXPECT_GT(text.find(second), text.find(first)) << text;
    // With the result logged instead of the increment, a replay stores the text as it is and
    // repeats no floating-point addition.
    EXPECT_EQ(text.find("HINCRBYFLOAT"), std::string::npos) << text;
}

} // namespace

namespace {

TEST_F(HashesTest, KeyspaceEvents) {
    ASSERT_TRUE(ex({"CONFIG", "SET", "notify-keyspace-events", "KA"}, kOk));
    // A second connection listens, because the commands that cause the events go out on the
    // fixture's own.
    kelvoContext *sub = srv_->connect();
    // The confirmation is read before any write to h. Messages are not kept for later subscribers,
    // so an earlier write could go unnoticed.
    Reply r(kelvoCommand(sub, "SUBSCRIBE __keyspace@0__:h"));
    ASSERT_TRUE(
        replyMatches(r.get(), array({bulk("subscribe"), bulk("__keyspace@0__:h"), integer(1)})));
    // Waits for one message and returns its third element, the event name. Anything of another
    // shape comes back as its description, so the failed comparison shows what arrived.
    auto next = [&] {
        void *reply = nullptr;
        kelvoGetReply(sub, &reply);
        Reply m(reply);
        if (!m || m->type != KELVO_REPLY_ARRAY || m->elements != 3) return describeReply(m.get());
        return std::string(m->element[2]->str);
    };
    ASSERT_TRUE(ex({"HMSET", "h", "a", "1", "b", "2"}, kOk));
    EXPECT_EQ(next(), "hset"); /* once for the whole command */
    ASSERT_TRUE(ex({"HINCRBY", "h", "a", "1"}, integer(2)));
    EXPECT_EQ(next(), "hincrby");
    ASSERT_TRUE(ex({"HINCRBYFLOAT", "h", "a", "1"}, bulk("3")));
    EXPECT_EQ(next(), "hincrbyfloat");
    ASSERT_TRUE(ex({"HDEL", "h", "x"}, integer(0))); /* nothing deleted: no event */
    ASSERT_TRUE(ex({"HDEL", "h", "a", "b"}, integer(2)));
    // If the HDEL of x had published an event, it would be read here, and the real "hdel" would
    // then turn up where "del" is expected.
    EXPECT_EQ(next(), "hdel");
    // The key went away with its last field, which is an event of its own after the "hdel".
    EXPECT_EQ(next(), "del");
    // The setting belongs to the server, which other tests share, so it is switched off again.
    ASSERT_TRUE(ex({"CONFIG", "SET", "notify-keyspace-events", ""}, kOk));
    kelvoFree(sub);
}

} // namespace
