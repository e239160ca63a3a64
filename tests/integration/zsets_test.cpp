/* Sorted-set commands against a running server: exact replies and errors, bounds and
 * infinities, the NaN rules, both encodings and their conversion, ZUNIONSTORE/ZINTERSTORE with
 * their options, and a randomized comparison with a model for each encoding. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace {

using proto::array;
using proto::bulk;
using proto::integer;
using proto::nil;
using V = std::vector<std::string>;
using proto::kEmptyArray;
using proto::kNotFloat;
using proto::kNotInt;
using proto::kSyntax;
using proto::kWrongType;

// A bad score bound has its own message, apart from kNotFloat, which answers a bad ZADD score or
// ZINCRBY increment.
const std::string kRangeErr = "-ERR min or max is not a float\r\n";

/* "m1 1 m2 2" as the protocol array of bulks. */
std::string bulks(const V &items) {
    // array() only writes the count and joins its items, so each item has to be encoded as a bulk
    // first. bulks({"a", "1"}) gives "*2\r\n$1\r\na\r\n$1\r\n1\r\n", and an empty list gives
    // "*0\r\n", the same bytes as kEmptyArray.
    std::vector<std::string> b;
    for (const auto &i : items)
        b.push_back(bulk(i));
    return array(b);
}

// The tests leave keys behind, so each one uses key names that no other test of this class uses,
// and none of them creates "nosuch". A new test has to keep to that, or leftovers could change its
// replies.
class ZsetsTest : public SharedServerTest<ZsetsTest> {};

TEST_F(ZsetsTest, AddUpdatesAndOrdersByScoreThenMember) {
    expectReply(ctx_, {"ZADD", "z", "1", "a", "2", "b"}, integer(2));
    expectReply(ctx_, {"ZADD", "z", "3", "a"}, integer(0)); /* an update is not counted */
    // The update moved "a" from score 1 to 3, so it now has to come after "b" at 2.
    expectReply(ctx_, {"ZRANGE", "z", "0", "-1"}, bulks({"b", "a"}));
    expectReply(ctx_, {"ZADD", "z", "3", "a"}, integer(0));
    // Four members are added out of order at the same score. The tie is broken by comparing
    // members as strings, not by insertion order or length: "aa", "ab", "c", "d".
    expectReply(ctx_, {"ZADD", "z", "1", "d", "1", "c", "1", "ab", "1", "aa"}, integer(4));
    expectReply(ctx_, {"ZRANGE", "z", "0", "-1", "withscores"},
                bulks({"aa", "1", "ab", "1", "c", "1", "d", "1", "b", "2", "a", "3"}));
    /* the last pair for a member wins */
    expectReply(ctx_, {"ZADD", "z2", "1", "x", "5", "x"}, integer(1));
    // The second pair updates the member that the first pair has just added, so the command counts
    // one addition and the score ends at 5.
    expectReply(ctx_, {"ZSCORE", "z2", "x"}, bulk("5"));
    expectReply(ctx_, {"ZCARD", "z"}, integer(6));
    expectReply(ctx_, {"ZCARD", "nosuch"}, integer(0));
}

// One bad score or a missing member refuses the whole command. The second ZADD starts with a valid
// pair, yet the key must not exist afterwards, so the scores have to be checked before anything is
// written.
TEST_F(ZsetsTest, ScoresAreParsedFirstAndRepliedAsDoubles) {
    expectReply(ctx_, {"ZADD", "zs", "1", "a", "2"}, kSyntax);
    expectReply(ctx_, {"ZADD", "zs", "1", "a", "x", "b"}, kNotFloat);
    expectReply(ctx_, {"ZADD", "zs", "nan", "a"}, kNotFloat);
    // Blanks on either side are refused. The C function strtod skips leading blanks by itself, so
    // a parser built on it has to reject this case explicitly.
    expectReply(ctx_, {"ZADD", "zs", " 1", "a"}, kNotFloat);
    expectReply(ctx_, {"ZADD", "zs", "1 ", "a"}, kNotFloat);
    EXPECT_EQ(encoding("zs"), "(none)"); /* nothing was created */
    expectReply(ctx_, {"ZADD", "zs", "0.1", "a", "-inf", "b", "+inf", "c", "1e3", "d", "-0", "e"},
                integer(5));
    // Scores come back with up to 17 significant digits, so 0.1 shows its nearest double and 1e3
    // becomes 1000. Negative zero keeps its sign and sorts between -inf and 0.1.
    expectReply(
        ctx_, {"ZRANGE", "zs", "0", "-1", "WITHSCORES"},
        bulks({"b", "-inf", "e", "-0", "a", "0.10000000000000001", "d", "1000", "c", "inf"}));
    expectReply(ctx_, {"ZSCORE", "zs", "a"}, bulk("0.10000000000000001"));
    // A missing member and a missing key give the same nil reply.
    expectReply(ctx_, {"ZSCORE", "zs", "zz"}, nil());
    expectReply(ctx_, {"ZSCORE", "nosuch", "a"}, nil());
}

// Adding -inf to inf gives NaN, which has no place in an order by score. ZINCRBY therefore refuses
// the increment and the stored score stays as it was; both encodings are checked.
TEST_F(ZsetsTest, IncrbyAndTheNaNRule) {
    // On an absent key the increment becomes the score of a new member. The reply is the new score
    // as a bulk string, not an integer reply.
    expectReply(ctx_, {"ZINCRBY", "zi", "2.5", "m"}, bulk("2.5"));
    expectReply(ctx_, {"ZINCRBY", "zi", "-1", "m"}, bulk("1.5"));
    expectReply(ctx_, {"ZINCRBY", "zi", "x", "m"}, kNotFloat);
    expectReply(ctx_, {"ZADD", "zi", "inf", "top"}, integer(1));
    expectReply(ctx_, {"ZINCRBY", "zi", "-inf", "top"},
                "-ERR resulting score is not a number (NaN)\r\n");
    expectReply(ctx_, {"ZSCORE", "zi", "top"}, bulk("inf"));
    // Infinity plus a finite number is still infinity, so this increment is accepted.
    expectReply(ctx_, {"ZINCRBY", "zi", "1", "top"}, bulk("inf"));
    /* the same in the skiplist form */
    expectReply(ctx_, {"ZADD", "zil", "inf", std::string(70, 'l')}, integer(1));
    // The member has 70 bytes, over the 64 that a ziplist accepts, so the key is a skiplist from
    // its first element.
    EXPECT_EQ(encoding("zil"), "skiplist");
    expectReply(ctx_, {"ZINCRBY", "zil", "-inf", std::string(70, 'l')},
                "-ERR resulting score is not a number (NaN)\r\n");
    expectReply(ctx_, {"ZSCORE", "zil", std::string(70, 'l')}, bulk("inf"));
    expectReply(ctx_, {"ZINCRBY", "zil", "5", "n"}, bulk("5"));
    expectReply(ctx_, {"ZRANGE", "zil", "0", "-1"}, bulks({"n", std::string(70, 'l')}));
}

// Two limits decide the encoding: the number of members, set by zset-max-ziplist-entries, and the
// member length. Each is tested at its last accepted value and one above it. The expected numbers
// depend on the configuration the server runs with.
TEST_F(ZsetsTest, ZiplistHoldsUpTo128ShortMembersAndNeverComesBack) {
    V args{"ZADD", "zc"};
    for (int i = 0; i < 128; i++) {
        args.push_back(std::to_string(i));
        args.push_back("m" + std::to_string(i));
    }
    // One command adds exactly 128 members with scores 0 to 127, which is still within the limit.
    ex(args, integer(128));
    EXPECT_EQ(encoding("zc"), "ziplist");
    expectReply(ctx_, {"ZADD", "zc", "5", "m0"}, integer(0)); /* updates do not convert */
    EXPECT_EQ(encoding("zc"), "ziplist");
    expectReply(ctx_, {"ZADD", "zc", "200", "m128"}, integer(1));
    EXPECT_EQ(encoding("zc"), "skiplist");
    // With 129 members, rank -3 means rank 126, so ranks 0 to 126 go and two members remain. That
    // is far below the limit, yet the encoding must not change back.
    expectReply(ctx_, {"ZREMRANGEBYRANK", "zc", "0", "-3"}, integer(127));
    EXPECT_EQ(encoding("zc"), "skiplist");
    expectReply(ctx_, {"ZRANGE", "zc", "0", "-1"}, bulks({"m127", "m128"}));

    // The length limit is inclusive: 64 bytes still fit, and 65 bytes convert the set.
    std::string m64(64, 'x'), m65(65, 'y');
    expectReply(ctx_, {"ZADD", "zl", "1", m64}, integer(1));
    EXPECT_EQ(encoding("zl"), "ziplist");
    expectReply(ctx_, {"ZADD", "zl", "2", m65}, integer(1));
    EXPECT_EQ(encoding("zl"), "skiplist");
    expectReply(ctx_, {"ZADD", "zn", "1", m65}, integer(1)); /* a new key judged at once */
    EXPECT_EQ(encoding("zn"), "skiplist");
    // The conversion has to carry over the element that was already in the ziplist, with its score
    // and place.
    expectReply(ctx_, {"ZRANGE", "zl", "0", "-1", "WITHSCORES"}, bulks({m64, "1", m65, "2"}));
}

TEST_F(ZsetsTest, RemoveDeletesTheEmptyKey) {
    // The 80-byte member in "zrl" makes that set a skiplist, so the same steps run against both
    // encodings.
    for (const char *key : {"zr", "zrl"}) {
        SCOPED_TRACE(key);
        std::string big = std::string(key) == "zrl" ? std::string(80, 'b') : "b";
        expectReply(ctx_, {"ZADD", key, "1", "a", "2", big, "3", "c"}, integer(3));
        // The first "a" removes the member and the second finds nothing, so a repeated name counts
        // once.
        expectReply(ctx_, {"ZREM", key, "a", "nope", "a"}, integer(1));
        // The set is already empty after "c", while one more name is still to be handled. The
        // reply must stay at 2 and the key must be gone.
        expectReply(ctx_, {"ZREM", key, big, "c", "a"}, integer(2));
        EXPECT_EQ(encoding(key), "(none)");
        expectReply(ctx_, {"ZREM", key, "a"}, integer(0));
    }
}

// Starts with scores 1 to 6 and shrinks the set step by step, so each expected count depends on
// the removals before it. "zrr" holds one-byte members and "zrrl" 70-byte ones, to cover both
// encodings.
TEST_F(ZsetsTest, RemoveRanges) {
    for (const char *key : {"zrr", "zrrl"}) {
        SCOPED_TRACE(key);
        V args{"ZADD", key};
        for (int i = 1; i <= 6; i++) {
            args.push_back(std::to_string(i));
            // The letters run from 'b' for score 1 to 'g' for score 6.
            args.push_back(std::string(key) == "zrrl" ? std::string(70, 'a' + i)
                                                      : std::string(1, 'a' + i));
        }
        ex(args, integer(6));
        // The parenthesis excludes score 1 while the plain 2 is included, so one member goes and
        // 1, 3, 4, 5, 6 remain.
        expectReply(ctx_, {"ZREMRANGEBYSCORE", key, "(1", "2"}, integer(1));
        // Both ends are excluded and no score lies between 5 and 6, so nothing is removed.
        expectReply(ctx_, {"ZREMRANGEBYSCORE", key, "(5", "(6"}, integer(0));
        expectReply(ctx_, {"ZREMRANGEBYSCORE", key, "x", "2"}, kRangeErr);
        expectReply(ctx_, {"ZREMRANGEBYRANK", key, "-1", "-1"}, integer(1)); /* score 6 */
        // A start past the stop, or past the last rank as in the next call, is an empty range and
        // not an error.
        expectReply(ctx_, {"ZREMRANGEBYRANK", key, "3", "1"}, integer(0));
        expectReply(ctx_, {"ZREMRANGEBYRANK", key, "10", "20"}, integer(0));
        expectReply(ctx_, {"ZREMRANGEBYRANK", key, "a", "1"}, kNotInt);
        expectReply(ctx_, {"ZCARD", key}, integer(4));
        // The stop of 100 is cut to the last rank. Ranks 1 to 3 of the four members go, leaving
        // score 1.
        expectReply(ctx_, {"ZREMRANGEBYRANK", key, "1", "100"}, integer(3));
        // This takes the last member, and the key has to disappear with it.
        expectReply(ctx_, {"ZREMRANGEBYSCORE", key, "-inf", "+inf"}, integer(1));
        EXPECT_EQ(encoding(key), "(none)");
    }
    expectReply(ctx_, {"ZREMRANGEBYSCORE", "nosuch", "0", "1"}, integer(0));
    expectReply(ctx_, {"ZREMRANGEBYRANK", "nosuch", "0", "1"}, integer(0));
}

// Runs one table of index ranges against a ziplist and a skiplist with the same three elements,
// forwards and backwards, so the two encodings must agree on each case.
TEST_F(ZsetsTest, RangeByIndex) {
    expectReply(ctx_, {"ZADD", "zx", "1", "a", "2", "b", "3", "c"}, integer(3));
    /* the same elements in the skiplist form, which stays after the long member goes */
    expectReply(ctx_, {"ZADD", "zxl", "1", "a", "2", "b", "3", "c", "4", std::string(70, 'l')},
                integer(4));
    expectReply(ctx_, {"ZREM", "zxl", std::string(70, 'l')}, integer(1));
    EXPECT_EQ(encoding("zxl"), "skiplist");
    // fwd is the expected ZRANGE reply and rev the ZREVRANGE reply for the same two indexes, which
    // ZREVRANGE counts from the highest score.
    struct Case {
        const char *start, *stop;
        V fwd, rev;
    };
    // With three elements, "-2 -1" means positions 1 to 2: "b", "c" forwards and "b", "a"
    // backwards. A start of -100 is raised to 0 and a stop past the end is cut to the last
    // element. A stop of -4 lies before the first element, so that range is empty.
    const Case cases[] = {
        {"0", "-1", {"a", "b", "c"}, {"c", "b", "a"}},
        {"-100", "100", {"a", "b", "c"}, {"c", "b", "a"}},
        {"1", "1", {"b"}, {"b"}},
        {"-2", "-1", {"b", "c"}, {"b", "a"}},
        {"1", "5", {"b", "c"}, {"b", "a"}},
        {"5", "2", {}, {}},
        {"3", "10", {}, {}},
        {"0", "-4", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.start) + " " + c.stop);
        for (const char *key : {"zx", "zxl"}) {
            expectReply(ctx_, {"ZRANGE", key, c.start, c.stop}, bulks(c.fwd));
            expectReply(ctx_, {"ZREVRANGE", key, c.start, c.stop}, bulks(c.rev));
        }
    }
    // Walking backwards reverses the elements but not the pairs: each member still comes before
    // its score.
    expectReply(ctx_, {"ZREVRANGE", "zx", "0", "0", "WITHSCORES"}, bulks({"c", "3"}));
    expectReply(ctx_, {"ZREVRANGE", "zxl", "0", "0", "WITHSCORES"}, bulks({"c", "3"}));
    // A misspelt option and an extra argument after a valid one are both syntax errors, not
    // ignored.
    expectReply(ctx_, {"ZRANGE", "zx", "0", "-1", "WITHSCORE"}, kSyntax);
    expectReply(ctx_, {"ZRANGE", "zx", "0", "-1", "WITHSCORES", "x"}, kSyntax);
    expectReply(ctx_, {"ZRANGE", "zx", "a", "1"}, kNotInt);
    expectReply(ctx_, {"ZRANGE", "nosuch", "0", "-1"}, kEmptyArray);
}

// Sends the same queries to a ziplist and a skiplist holding scores 1 to 4. The malformed requests
// at the end use only the ziplist key, or a key that does not exist.
TEST_F(ZsetsTest, RangeByScoreBoundsAndLimit) {
    for (const char *key : {"zb", "zbl"}) {
        SCOPED_TRACE(key);
        bool big = std::string(key) == "zbl";
        // For "zbl" the 70 added dots push each member over the ziplist length limit. The scores
        // all differ, so the suffix cannot affect the order.
        auto m = [&](const char *s) { return big ? std::string(s) + std::string(70, '.') : s; };
        expectReply(ctx_, {"ZADD", key, "1", m("a"), "2", m("b"), "3", m("c"), "4", m("d")},
                    integer(4));
        EXPECT_EQ(encoding(key), big ? "skiplist" : "ziplist");
        // Each bound is open or closed on its own: 1 is excluded here and 3 is included.
        expectReply(ctx_, {"ZRANGEBYSCORE", key, "(1", "3"}, bulks({m("b"), m("c")}));
        expectReply(ctx_, {"ZRANGEBYSCORE", key, "-inf", "+inf", "WITHSCORES"},
                    bulks({m("a"), "1", m("b"), "2", m("c"), "3", m("d"), "4"}));
        // Ranges that no score can meet, or that lie above the highest score, give an empty array
        // and not an error.
        expectReply(ctx_, {"ZRANGEBYSCORE", key, "(1", "(1"}, kEmptyArray);
        expectReply(ctx_, {"ZRANGEBYSCORE", key, "(4", "+inf"}, kEmptyArray);
        expectReply(ctx_, {"ZRANGEBYSCORE", key, "3", "1"}, kEmptyArray);
        // LIMIT takes an offset and a count. A count of 0 and a negative offset both give nothing,
        // while a negative count means no limit: offset 1 with count -1 returns everything after
        // "a".
        expectReply(ctx_, {"ZRANGEBYSCORE", key, "1", "4", "LIMIT", "0", "0"}, kEmptyArray);
        expectReply(ctx_, {"ZRANGEBYSCORE", key, "1", "4", "LIMIT", "-1", "2"}, kEmptyArray);
        expectReply(ctx_, {"ZRANGEBYSCORE", key, "1", "4", "LIMIT", "1", "-1"},
                    bulks({m("b"), m("c"), m("d")}));
        // Option names ignore case. The offset skips "a" and the count then takes "b" and "c"; the
        // count applies to elements, not to the lines of the reply that WITHSCORES doubles.
        expectReply(ctx_, {"ZRANGEBYSCORE", key, "1", "4", "limit", "1", "2", "withscores"},
                    bulks({m("b"), "2", m("c"), "3"}));
        expectReply(ctx_, {"ZRANGEBYSCORE", key, "1", "4", "LIMIT", "10", "2"}, kEmptyArray);
        /* max before min, walking down */
        expectReply(ctx_, {"ZREVRANGEBYSCORE", key, "3", "(1"}, bulks({m("c"), m("b")}));
        // The offset counts in the direction of the walk, so it skips "d", the highest score, and
        // not "a".
        expectReply(ctx_, {"ZREVRANGEBYSCORE", key, "+inf", "-inf", "LIMIT", "1", "2"},
                    bulks({m("c"), m("b")}));
        // Here the maximum is 1 and the minimum 3, so the range is empty; the server does not swap
        // the bounds.
        expectReply(ctx_, {"ZREVRANGEBYSCORE", key, "1", "3"}, kEmptyArray);
        expectReply(ctx_, {"ZCOUNT", key, "-inf", "+inf"}, integer(4));
        expectReply(ctx_, {"ZCOUNT", key, "(1", "3"}, integer(2));
        // The interval starts at 2 but also excludes 2, so the member with exactly that score is
        // not counted.
        expectReply(ctx_, {"ZCOUNT", key, "2", "(2"}, integer(0));
        expectReply(ctx_, {"ZCOUNT", key, "5", "10"}, integer(0));
    }
    expectReply(ctx_, {"ZRANGEBYSCORE", "zb", "x", "1"}, kRangeErr);
    expectReply(ctx_, {"ZRANGEBYSCORE", "zb", "1", "2x"}, kRangeErr);
    // NaN is refused as a bound just as it is as a score; comparisons with it are false, so it
    // could not delimit a range.
    expectReply(ctx_, {"ZRANGEBYSCORE", "zb", "1", "nan"}, kRangeErr);
    expectReply(ctx_, {"ZCOUNT", "zb", "(", "x"}, kRangeErr);
    // An option cut short is a syntax error, whereas a LIMIT value that is not a number gets the
    // integer error.
    expectReply(ctx_, {"ZRANGEBYSCORE", "zb", "1", "2", "LIMIT", "1"}, kSyntax);
    expectReply(ctx_, {"ZRANGEBYSCORE", "zb", "1", "2", "LIMIT", "a", "1"}, kNotInt);
    expectReply(ctx_, {"ZRANGEBYSCORE", "zb", "1", "2", "BOGUS"}, kSyntax);
    expectReply(ctx_, {"ZRANGEBYSCORE", "nosuch", "1", "2"}, kEmptyArray);
    expectReply(ctx_, {"ZCOUNT", "nosuch", "1", "2"}, integer(0));
}

TEST_F(ZsetsTest, RanksInBothDirections) {
    for (const char *key : {"zk", "zkl"}) {
        SCOPED_TRACE(key);
        std::string c = std::string(key) == "zkl" ? std::string(70, 'c') : "c";
        // The scores give the order "10", "a", "b", c, so the ranks are 0 to 3. ZREVRANK is 3
        // minus ZRANK: "10" has rank 0 forwards and 3 backwards.
        expectReply(ctx_, {"ZADD", key, "1", "a", "2", "b", "3", c, "0", "10"}, integer(4));
        expectReply(ctx_, {"ZRANK", key, "10"}, integer(0)); /* integer-looking member */
        expectReply(ctx_, {"ZRANK", key, "b"}, integer(2));
        expectReply(ctx_, {"ZREVRANK", key, c}, integer(0));
        expectReply(ctx_, {"ZREVRANK", key, "10"}, integer(3));
        // A missing member gives nil, since 0 is a valid rank.
        expectReply(ctx_, {"ZRANK", key, "nope"}, nil());
        expectReply(ctx_, {"ZREVRANK", key, "nope"}, nil());
    }
    expectReply(ctx_, {"ZRANK", "nosuch", "a"}, nil());
}

// Nearly all steps store into "out", so each reply also shows that the old content was replaced,
// not merged. The source keys stay unchanged until the final steps, where "u1" becomes the
// destination too.
TEST_F(ZsetsTest, UnionAndIntersectionStore) {
    expectReply(ctx_, {"ZADD", "u1", "1", "a", "2", "b", "3", "c"}, integer(3));
    expectReply(ctx_, {"ZADD", "u2", "10", "b", "20", "c", "30", "d"}, integer(3));
    expectReply(ctx_, {"SADD", "us", "a", "d", "e"}, integer(3));
    expectReply(ctx_, {"SADD", "ui", "1", "2"}, integer(2));

    // SUM is the default: "b" gets 2 + 10 = 12 and "c" gets 3 + 20 = 23, while "a" and "d" keep
    // the score of their one source.
    expectReply(ctx_, {"ZUNIONSTORE", "out", "2", "u1", "u2"}, integer(4));
    expectReply(ctx_, {"ZRANGE", "out", "0", "-1", "WITHSCORES"},
                bulks({"a", "1", "b", "12", "c", "23", "d", "30"}));
    EXPECT_EQ(encoding("out"), "ziplist");
    // Each score is multiplied by its key's weight before the sum: "b" is 2 * 2 + 10 * 0.5 = 9 and
    // "c" is 3 * 2 + 20 * 0.5 = 16.
    expectReply(ctx_, {"ZINTERSTORE", "out", "2", "u1", "u2", "WEIGHTS", "2", "0.5"}, integer(2));
    expectReply(ctx_, {"ZRANGE", "out", "0", "-1", "WITHSCORES"}, bulks({"b", "9", "c", "16"}));
    expectReply(ctx_, {"ZUNIONSTORE", "out", "2", "u1", "u2", "aggregate", "max"}, integer(4));
    expectReply(ctx_, {"ZRANGE", "out", "0", "-1", "WITHSCORES"},
                bulks({"a", "1", "b", "10", "c", "20", "d", "30"}));
    expectReply(ctx_, {"ZINTERSTORE", "out", "2", "u1", "u2", "AGGREGATE", "MIN"}, integer(2));
    expectReply(ctx_, {"ZRANGE", "out", "0", "-1", "WITHSCORES"}, bulks({"b", "2", "c", "3"}));
    /* plain sets count as score 1 times their weight; absent keys are empty */
    expectReply(ctx_, {"ZUNIONSTORE", "out", "3", "us", "nosuch", "u1", "WEIGHTS", "3", "7", "1"},
                integer(5));
    // The absent key still uses up its weight of 7, so "u1" gets the 1. "a" is 1 * 3 from the
    // plain set plus 1, which makes 4; "d" and "e" get 3 and tie with "c".
    expectReply(ctx_, {"ZRANGE", "out", "0", "-1", "WITHSCORES"},
                bulks({"b", "2", "c", "3", "d", "3", "e", "3", "a", "4"}));
    // "ui" holds only integers, a different kind of plain set from "us". Its members score 1 and
    // sort before "a", which ties with them, because digits come before letters.
    expectReply(ctx_, {"ZUNIONSTORE", "out", "2", "ui", "u1"}, integer(5));
    expectReply(ctx_, {"ZRANGE", "out", "0", "-1", "WITHSCORES"},
                bulks({"1", "1", "2", "1", "a", "1", "b", "2", "c", "3"}));
    /* the same key twice meets itself */
    expectReply(ctx_, {"ZINTERSTORE", "out", "2", "u1", "u1"}, integer(3));
    expectReply(ctx_, {"ZRANGE", "out", "0", "-1", "WITHSCORES"},
                bulks({"a", "2", "b", "4", "c", "6"}));
    /* +inf plus -inf sums to 0 */
    expectReply(ctx_, {"ZADD", "pinf", "inf", "x"}, integer(1));
    expectReply(ctx_, {"ZADD", "ninf", "-inf", "x"}, integer(1));
    // Where ZINCRBY refuses a NaN result, the store commands turn it into 0, so the member stays
    // in the result with a score that can be ordered.
    expectReply(ctx_, {"ZUNIONSTORE", "out", "2", "pinf", "ninf"}, integer(1));
    expectReply(ctx_, {"ZSCORE", "out", "x"}, bulk("0"));
    expectReply(ctx_, {"ZINTERSTORE", "out", "2", "pinf", "ninf"}, integer(1));
    expectReply(ctx_, {"ZSCORE", "out", "x"}, bulk("0"));
    /* an empty result deletes the destination */
    expectReply(ctx_, {"ZINTERSTORE", "out", "2", "u1", "nosuch"}, integer(0));
    // "out" still held "x" from the step before, so an absent key here shows that the old value
    // was removed.
    EXPECT_EQ(encoding("out"), "(none)");
    /* the destination may be a source; a long member makes the result a skiplist */
    expectReply(ctx_, {"ZADD", "long", "1", std::string(70, 'q')}, integer(1));
    // The result must be built completely before it replaces "u1", or the command would destroy
    // its own input. Three members plus the long one make 4.
    expectReply(ctx_, {"ZUNIONSTORE", "u1", "2", "u1", "long"}, integer(4));
    EXPECT_EQ(encoding("u1"), "skiplist");
    // The same overlap with a skiplist as source and destination. Doubling gives "a" and the long
    // member 2 each, and "a" sorts first.
    expectReply(ctx_, {"ZUNIONSTORE", "u1", "1", "u1", "WEIGHTS", "2"}, integer(4));
    expectReply(ctx_, {"ZRANGE", "u1", "0", "-1", "WITHSCORES"},
                bulks({"a", "2", std::string(70, 'q'), "2", "b", "4", "c", "6"}));
    EXPECT_EQ(encoding("u1"), "skiplist");
}

/* A table set that has just grown is still rehashing: probing it for the smaller source's
 * members must neither disturb its own walk nor stop the server. */
TEST_F(ZsetsTest, UnionAndIntersectionOverASetTableInMidRehash) {
    V sadd = {"SADD", "rh"};
    for (int i = 1; i <= 40; i++)
        sadd.push_back("m" + std::to_string(i));
    // The 40 members go in with one command, so the commands that follow reach the table soon
    // after it grew.
    ex(sadd, integer(40));
    EXPECT_EQ(encoding("rh"), "hashtable");
    // "rhz" is the smaller source. "m1" and "m2" are also in the set and "zz" is not, so probing
    // the table meets both hits and a miss.
    expectReply(ctx_, {"ZADD", "rhz", "5", "m1", "7", "m2", "9", "zz"}, integer(3));

    expectReply(ctx_, {"ZINTERSTORE", "rho", "2", "rhz", "rh"}, integer(2));
    // A set member counts as 1, so the sums are 5 + 1 = 6 and 7 + 1 = 8.
    expectReply(ctx_, {"ZRANGE", "rho", "0", "-1", "WITHSCORES"}, bulks({"m1", "6", "m2", "8"}));
    // 40 set members plus 3 sorted-set members, less the 2 in both, make 41. A member skipped or
    // visited twice during the walk would show up here or in the counts below.
    expectReply(ctx_, {"ZUNIONSTORE", "rho", "2", "rhz", "rh"}, integer(41));
    expectReply(ctx_, {"ZRANGE", "rho", "-3", "-1", "WITHSCORES"},
                bulks({"m1", "6", "m2", "8", "zz", "9"}));
    // The 38 members found only in the plain set keep score 1.
    expectReply(ctx_, {"ZCOUNT", "rho", "1", "1"}, integer(38));
    // An answer to PING shows that the server survived the commands above.
    expectReply(ctx_, {"PING"}, "+PONG\r\n");
}

// Each command here fails while its arguments are checked, and the last line confirms that none of
// them created the destination.
TEST_F(ZsetsTest, UnionAndIntersectionErrors) {
    expectReply(ctx_, {"ZADD", "e1", "1", "a"}, integer(1));
    expectReply(ctx_, {"ZUNIONSTORE", "eo", "0", "e1"},
                "-ERR at least 1 input key is needed for ZUNIONSTORE/ZINTERSTORE\r\n");
    expectReply(ctx_, {"ZUNIONSTORE", "eo", "-1", "e1"},
                "-ERR at least 1 input key is needed for ZUNIONSTORE/ZINTERSTORE\r\n");
    expectReply(ctx_, {"ZUNIONSTORE", "eo", "x", "e1"}, kNotInt);
    // The count promises three keys but two follow, so the command must stop before it reads past
    // its arguments.
    expectReply(ctx_, {"ZUNIONSTORE", "eo", "3", "e1", "e1"}, kSyntax);
    // WEIGHTS needs one number for each key; one weight for two keys is a syntax error, not a
    // default of 1 for the second.
    expectReply(ctx_, {"ZUNIONSTORE", "eo", "2", "e1", "e1", "WEIGHTS", "1"}, kSyntax);
    expectReply(ctx_, {"ZUNIONSTORE", "eo", "2", "e1", "e1", "WEIGHTS", "1", "x"},
                "-ERR weight value is not a float\r\n");
    expectReply(ctx_, {"ZUNIONSTORE", "eo", "1", "e1", "AGGREGATE", "AVG"}, kSyntax);
    expectReply(ctx_, {"ZUNIONSTORE", "eo", "1", "e1", "AGGREGATE"}, kSyntax);
    EXPECT_EQ(encoding("eo"), "(none)");
}

TEST_F(ZsetsTest, UnionAndIntersectionRefuseOtherTypes) {
    /* the only other types are strings, lists and hashes */
    Reply set = cmd({"SET", "estr", "v"});
    // This test needs a key of a type that is neither a set nor a sorted set. If the server
    // answers SET with an error, no such key can be made this way and the test is skipped.
    if (set && set->type == KELVO_REPLY_ERROR) GTEST_SKIP() << set->str;
    expectReply(ctx_, {"ZADD", "e2", "1", "a"}, integer(1));
    // The first source is valid, so the type of each source has to be checked, not just that of
    // the first.
    expectReply(ctx_, {"ZINTERSTORE", "eo2", "2", "e2", "estr"}, kWrongType);
    // The destination already exists here. A refused command must leave it with its one member,
    // which the ZCARD below confirms.
    expectReply(ctx_, {"ZUNIONSTORE", "e2", "1", "estr"}, kWrongType);
    EXPECT_EQ(encoding("eo2"), "(none)");
    expectReply(ctx_, {"ZCARD", "e2"}, integer(1));
}

TEST_F(ZsetsTest, WrongTypeLeavesTheKeyAlone) {
    // A plain set is accepted as a source by ZUNIONSTORE and ZINTERSTORE, but it is the wrong type
    // for the commands listed here.
    expectReply(ctx_, {"SADD", "zplain", "v"}, integer(1)); /* another type */
    // The arguments are well formed in each entry, so the key's type is the only reason left for
    // an error.
    const std::vector<V> commands = {
        {"ZADD", "zplain", "1", "a"},
        {"ZINCRBY", "zplain", "1", "a"},
        {"ZREM", "zplain", "a"},
        {"ZREMRANGEBYSCORE", "zplain", "0", "1"},
        {"ZREMRANGEBYRANK", "zplain", "0", "1"},
        {"ZRANGE", "zplain", "0", "1"},
        {"ZREVRANGE", "zplain", "0", "1"},
        {"ZRANGEBYSCORE", "zplain", "0", "1"},
        {"ZREVRANGEBYSCORE", "zplain", "1", "0"},
        {"ZCOUNT", "zplain", "0", "1"},
        {"ZCARD", "zplain"},
        {"ZSCORE", "zplain", "a"},
        {"ZRANK", "zplain", "a"},
        {"ZREVRANK", "zplain", "a"},
    };
    for (const auto &argv : commands)
        ex(argv, kWrongType);
    expectReply(ctx_, {"SMEMBERS", "zplain"}, array({bulk("v")}));
}

/* Keyspace events of the sorted-set commands. */
class ZsetsEventsTest : public ConnectionTest {
  protected:
    // Starts a server of its own, since the notification setting is needed from the start, and
    // opens two connections: ctx_ runs the commands and sub_ receives the events.
    void SetUp() override {
        srv_ = startServer({}, {"notify-keyspace-events \"EA\""});
        ASSERT_TRUE(srv_.running());
        ctx_ = srv_.connect();
        sub_ = srv_.connect();
        struct timeval tv = {10, 0}; /* a missing message fails instead of hanging */
        kelvoSetTimeout(sub_, tv);
        // The pattern receives the events and the channel "end" receives the marker that events()
        // sends. Both confirmations have to be read here; otherwise events() would take the first,
        // which is not a four-part message, for its marker and return early.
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
        // The marker goes out on the same connection as the tested commands, after them, so their
        // events arrive before it. The reply of 1 means that one subscriber, sub_, received it.
        Reply m = command(ctx_, {"PUBLISH", "end", "done"});
        EXPECT_EQ(describeReply(m.get()), ":1");
        V got;
        // The limit of 100 messages ends the loop even if no marker ever comes.
        for (int i = 0; i < 100; i++) {
            void *raw = nullptr;
            if (kelvoGetReply(sub_, &raw) != KELVO_OK) {
                ADD_FAILURE() << "no marker: " << sub_->errstr;
                break;
            }
            Reply r(raw);
            // A message matched by a pattern has four parts: kind, pattern, channel and payload.
            // One from a plain channel, like the marker, has three.
            if (r->type != KELVO_REPLY_ARRAY || r->elements != 4) break; /* the marker */
            std::string chan = r->element[2]->str;
            // The event name follows the first colon of the channel and the payload is the key:
            // "__keyevent@0__:zadd" with payload "z" becomes "zadd z".
            got.push_back(chan.substr(chan.find(':') + 1) + " " + r->element[3]->str);
        }
        return got;
    }
    TestServer srv_;
    // Separate from ctx_, because pushed messages would otherwise mix with the replies to ordinary
    // commands.
    kelvoContext *sub_ = nullptr;
};

TEST_F(ZsetsEventsTest, EventsPerCommand) {
    expectReply(ctx_, {"ZADD", "z", "1", "a", "2", "b"}, integer(2));
    expectReply(ctx_, {"ZADD", "z", "1", "a"}, integer(0)); /* unchanged: no event */
    expectReply(ctx_, {"ZINCRBY", "z", "1", "a"}, bulk("2"));
    expectReply(ctx_, {"ZREM", "z", "nope"}, integer(0));
    expectReply(ctx_, {"ZREM", "z", "a", "b"}, integer(2)); /* only "zrem", no "del" */
    // Five commands give three events: a ZADD that changes nothing and a ZREM that removes nothing
    // are silent.
    EXPECT_EQ(events(), (V{"zadd z", "zincr z", "zrem z"}));
    expectReply(ctx_, {"ZADD", "r", "1", "a", "2", "b"}, integer(2));
    expectReply(ctx_, {"ZREMRANGEBYSCORE", "r", "5", "6"}, integer(0));
    expectReply(ctx_, {"ZREMRANGEBYSCORE", "r", "1", "1"}, integer(1));
    expectReply(ctx_, {"ZREMRANGEBYRANK", "r", "0", "-1"}, integer(1));
    // Unlike ZREM, the range removals publish "del" after their own event when the set becomes
    // empty. The score range removes only "a", so "del r" follows the removal by rank.
    EXPECT_EQ(events(), (V{"zadd r", "zrembyscore r", "zrembyrank r", "del r"}));
    expectReply(ctx_, {"ZADD", "q", "1", "a"}, integer(1));
    expectReply(ctx_, {"ZUNIONSTORE", "out", "1", "q"}, integer(1));
    expectReply(ctx_, {"ZINTERSTORE", "out", "2", "q", "nosuch"}, integer(0));
    expectReply(ctx_, {"ZINTERSTORE", "out", "2", "q", "nosuch"}, integer(0));
    expectReply(ctx_, {"ZREMRANGEBYSCORE", "q", "-inf", "inf"}, integer(1));
    // The first empty intersection deletes "out" and publishes "del". The second finds no key to
    // delete and publishes nothing, so "del out" appears once.
    EXPECT_EQ(events(), (V{"zadd q", "zunionstore out", "del out", "zrembyscore q", "del q"}));
}

/* ------------------------------------------------------------------------------------------
 * Randomized comparison with a model, once per encoding: the ziplist server keeps every set
 * compact, the other starts every set as a skiplist. */

struct ModelElem {
    double score;
    std::string member;
    // Equal scores fall back to string comparison, so "m1" comes before "m10" and "m10" before
    // "m2". The server has to order ties the same way for the comparison to hold.
    bool operator<(const ModelElem &o) const {
        return score != o.score ? score < o.score : member < o.member;
    }
};

// Has to produce the same text as the server, since replies are compared byte by byte. Infinities
// are written separately, and 17 significant digits are enough to identify a double exactly.
std::string scoreText(double d) {
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    snprintf(buf, sizeof(buf), "%.17g", d);
    return buf;
}

class ZsetsRandomTest : public ConnectionTest, public ::testing::WithParamInterface<const char *> {
  protected:
    void SetUp() override {
        bool skiplist = std::string(GetParam()) == "skiplist";
        // A limit of 0 entries makes even a set of one member a skiplist. A limit of 1000 is far
        // above the 60 different members the test can create, so that set never converts.
        srv_ = startServer(
            {}, {skiplist ? "zset-max-ziplist-entries 0" : "zset-max-ziplist-entries 1000"});
        ASSERT_TRUE(srv_.running());
        ctx_ = srv_.connect();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        kelvoFree(ctx_);
        stopServer(srv_);
    }
    TestServer srv_;
};

// Applies each random operation to the model and the server and compares the replies, then
// compares the full state after each batch of 60. The seed is fixed and std::mt19937 has a
// standard sequence, so a failure can be repeated.
TEST_P(ZsetsRandomTest, OperationsMatchAModel) {
    std::mt19937 rng(20240601);
    std::map<std::string, double> model; /* member -> score */
    // The model is keyed by member, so the order by score is rebuilt as a sorted copy whenever it
    // is needed.
    auto ordered = [&] {
        std::vector<ModelElem> v;
        for (auto &[m, s] : model)
            v.push_back({s, m});
        std::sort(v.begin(), v.end());
        return v;
    };
    /* integral scores from a small range make ties, and so member order, common */
    auto randScore = [&] { return static_cast<double>(static_cast<int>(rng() % 21) - 10); };
    // Only 60 names exist, so updates, removals of present members and misses all occur often.
    auto randMember = [&] { return "m" + std::to_string(rng() % 60); };
    const char *key = "rz";

    for (int batch = 0; batch < 40; batch++) {
        for (int op = 0; op < 60; op++) {
            int kind = rng() % 10;
            // Of ten equally likely values, five add, two increment, and one each removes by
            // member, by score and by rank. The set therefore tends to stay filled.
            if (kind < 5) {
                double s = randScore();
                std::string m = randMember();
                // Has to be read before the assignment below, which inserts the member if it is
                // missing.
                bool added = !model.count(m);
                model[m] = s;
                ex({"ZADD", key, scoreText(s), m}, integer(added));
            } else if (kind < 7) {
                double inc = randScore();
                std::string m = randMember();
                // A missing member starts at 0.0 in the map, just as ZINCRBY starts a new member
                // from 0. Small whole numbers add up exactly, so the text can be compared without
                // a tolerance.
                model[m] += inc;
                ex({"ZINCRBY", key, scoreText(inc), m}, bulk(scoreText(model[m])));
            } else if (kind < 8) {
                std::string m = randMember();
                bool had = model.erase(m) > 0;
                ex({"ZREM", key, m}, integer(had));
            } else if (kind < 9) {
                // hi is 0 to 2 above lo and lo itself is excluded. When both are equal, the range
                // is empty and the expected count is 0.
                double lo = randScore(), hi = lo + rng() % 3;
                long n = 0;
                for (auto it = model.begin(); it != model.end();)
                    if (it->second > lo && it->second <= hi) {
                        // Erasing invalidates the iterator, so the loop continues from the one
                        // that erase returns.
                        it = model.erase(it);
                        n++;
                    } else {
                        ++it;
                    }
                ex({"ZREMRANGEBYSCORE", key, "(" + scoreText(lo), scoreText(hi)}, integer(n));
            } else {
                auto v = ordered();
                // Starts go up to 69 while the set has at most 60 members, so ranges wholly past
                // the end also occur and must remove nothing.
                long start = rng() % 70, stop = start + rng() % 3;
                long n = 0;
                if (start < static_cast<long>(v.size())) {
                    // Cuts the stop to the last rank, as the server does. With 10 members, ranks 8
                    // to 10 become 8 to 9 and n is 2.
                    long end = std::min<long>(stop, static_cast<long>(v.size()) - 1);
                    for (long i = start; i <= end; i++)
                        model.erase(v[i].member);
                    n = end - start + 1;
                }
                ex({"ZREMRANGEBYRANK", key, std::to_string(start), std::to_string(stop)},
                   integer(n));
            }
        }
        /* compare the whole order, every rank, and counts over a few ranges */
        auto v = ordered();
        V flat;
        for (auto &e : v) {
            flat.push_back(e.member);
            flat.push_back(scoreText(e.score));
        }
        ex({"ZRANGE", key, "0", "-1", "WITHSCORES"}, bulks(flat));
        ex({"ZCARD", key}, integer(static_cast<long long>(v.size())));
        // The position in the sorted copy is the expected rank, and the reverse rank counts from
        // the other end.
        for (size_t i = 0; i < v.size(); i++) {
            ex({"ZRANK", key, v[i].member}, integer(static_cast<long long>(i)));
            ex({"ZREVRANK", key, v[i].member}, integer(static_cast<long long>(v.size() - 1 - i)));
        }
        for (int q = 0; q < 5; q++) {
            // lo is doubled to cover -20 to 20, since repeated increments can carry scores beyond
            // the -10 to 10 of a single draw. This time lo is included and hi excluded, the
            // opposite of the removal by score above.
            double lo = randScore() * 2, hi = lo + rng() % 15;
            long n = 0;
            for (auto &e : v)
                n += e.score >= lo && e.score < hi;
            ex({"ZCOUNT", key, scoreText(lo), "(" + scoreText(hi)}, integer(n));
        }
        // Once model and server differ, later comparisons would mostly repeat the same failure, so
        // the test stops after the first bad batch.
        if (HasFailure()) break;
    }
    // An empty set has no key and so no encoding to compare. Otherwise the encoding must still be
    // the one this run was set up for, or the test covered the wrong form.
    if (!model.empty()) {
        EXPECT_EQ(encoding(key), GetParam());
    }
}

// The parameter selects the configuration, is the encoding expected at the end, and names the test
// instance.
INSTANTIATE_TEST_SUITE_P(Encodings, ZsetsRandomTest, ::testing::Values("ziplist", "skiplist"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
