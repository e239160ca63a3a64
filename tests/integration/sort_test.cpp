/* SORT against a running server: numeric and ALPHA order with their tie-breaks, LIMIT
 * windows, BY and GET patterns over strings and hash fields, the nosort shortcut and the
 * ordering forced under STORE, and the errors. */
#include <gtest/gtest.h>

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
using proto::kSyntax;
using proto::kWrongType;

class SortTest : public SharedServerTest<SortTest> {
  protected:
    void rpush(const std::string &key, const V &items,
               std::source_location loc = std::source_location::current()) {
        V argv{"RPUSH", key};
        argv.insert(argv.end(), items.begin(), items.end());
        ex(argv, integer(static_cast<long long>(items.size())), loc);
    }
    static std::string bulks(const V &items) {
        std::vector<std::string> b;
        for (const auto &i : items)
            b.push_back(bulk(i));
        return array(b);
    }
};

TEST_F(SortTest, NumericAndAlphaOrder) {
    rpush("nums", {"3", "1", "2", "10", "-1.5"});
    ex({"SORT", "nums"}, bulks({"-1.5", "1", "2", "3", "10"}));
    ex({"SORT", "nums", "DESC"}, bulks({"10", "3", "2", "1", "-1.5"}));
    ex({"SORT", "nums", "desc", "asc"}, bulks({"-1.5", "1", "2", "3", "10"}));
    ex({"SORT", "nums", "ALPHA"}, bulks({"-1.5", "1", "10", "2", "3"}));
    rpush("words", {"pear", "apple", "fig"});
    ex({"SORT", "words"}, "-ERR One or more scores can't be converted into double\r\n");
    ex({"SORT", "words", "ALPHA"}, bulks({"apple", "fig", "pear"}));
    ex({"SORT", "words", "ALPHA", "DESC"}, bulks({"pear", "fig", "apple"}));
    /* equal numbers keep a fixed order: by the elements' bytes, reversed with DESC */
    rpush("ties", {"1.0", "01", "1", "2"});
    ex({"SORT", "ties"}, bulks({"01", "1", "1.0", "2"}));
    ex({"SORT", "ties", "DESC"}, bulks({"2", "1.0", "1", "01"}));
    /* sets and sorted sets sort the same way */
    ex({"SADD", "nset", "5", "-2", "30"}, integer(3));
    ex({"SORT", "nset"}, bulks({"-2", "5", "30"}));
    ex({"ZADD", "nz", "1", "30", "2", "5", "3", "x"}, integer(3));
    ex({"SORT", "nz", "ALPHA"}, bulks({"30", "5", "x"}));
}

TEST_F(SortTest, MissingKeyWrongTypeAndSyntax) {
    ex({"SORT", "nosuch"}, kEmptyArray);
    ex({"SET", "str", "v"}, "+OK\r\n");
    ex({"SORT", "str"}, kWrongType);
    rpush("l", {"1", "2"});
    ex({"SORT", "l", "LIMIT", "0"}, kSyntax);
    ex({"SORT", "l", "BY"}, kSyntax);
    ex({"SORT", "l", "GET"}, kSyntax);
    ex({"SORT", "l", "STORE"}, kSyntax);
    ex({"SORT", "l", "BOGUS"}, kSyntax);
    ex({"SORT", "l", "LIMIT", "x", "1"}, "-ERR value is not an integer or out of range\r\n");
    ex({"SORT", "str", "BOGUS"}, kWrongType); /* the type is checked first */
    ex({"SORT", "l", "STORE", "dst", "BOGUS"}, kSyntax);
    EXPECT_EQ(encoding("dst"), "(none)");
}

TEST_F(SortTest, LimitWindows) {
    rpush("five", {"5", "4", "3", "2", "1"});
    struct Case {
        const char *offset, *count;
        V expect;
    };
    const Case cases[] = {
        {"1", "2", {"2", "3"}},
        {"10", "5", {}},
        {"-1", "2", {"1", "2"}},           /* a negative offset counts as 0 */
        {"1", "-1", {"2", "3", "4", "5"}}, /* a negative count runs to the end */
        {"4", "10", {"5"}},
        {"0", "0", {}},
        {"2", "9223372036854775807", {"3", "4", "5"}},
        {"9223372036854775807", "9223372036854775807", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.offset) + " " + c.count);
        ex({"SORT", "five", "LIMIT", c.offset, c.count}, bulks(c.expect));
        /* the partial sort of a BY pattern fills the same window */
        ex({"SORT", "five", "BY", "*", "LIMIT", c.offset, c.count}, bulks(c.expect));
    }
}

TEST_F(SortTest, ByPatternsWeighElements) {
    rpush("items", {"a", "b", "c", "d"});
    ex({"MSET", "weight_a", "3", "weight_b", "1", "weight_c", "2"}, "+OK\r\n");
    /* d has no weight: 0 */
    ex({"SORT", "items", "BY", "weight_*"}, bulks({"d", "b", "c", "a"}));
    ex({"SORT", "items", "BY", "weight_*", "DESC"}, bulks({"a", "c", "b", "d"}));
    ex({"SORT", "items", "BY", "weight_*", "LIMIT", "1", "2"}, bulks({"b", "c"}));
    /* ALPHA weights; a missing one sorts first */
    ex({"MSET", "name_a", "zed", "name_b", "amy", "name_c", "kim"}, "+OK\r\n");
    ex({"SORT", "items", "BY", "name_*", "ALPHA"}, bulks({"d", "b", "c", "a"}));
    /* hash fields as weights */
    ex({"HSET", "h_a", "rank", "9"}, integer(1));
    ex({"HSET", "h_b", "rank", "7"}, integer(1));
    ex({"HSET", "h_c", "rank", "8"}, integer(1));
    ex({"HSET", "h_d", "other", "1"}, integer(1));
    ex({"SORT", "items", "BY", "h_*->rank"}, bulks({"d", "b", "c", "a"}));
    /* a weight that is no number */
    ex({"SET", "weight_d", "heavy"}, "+OK\r\n");
    ex({"SORT", "items", "BY", "weight_*"},
       "-ERR One or more scores can't be converted into double\r\n");
    ex({"SORT", "items", "BY", "weight_*", "STORE", "wdst"},
       "-ERR One or more scores can't be converted into double\r\n");
    EXPECT_EQ(encoding("wdst"), "(none)");
    /* equal weights fall back to the elements' bytes */
    rpush("eq", {"y", "x", "z"});
    ex({"SORT", "eq", "BY", "nosuchweight_*"}, bulks({"x", "y", "z"}));
    ex({"SORT", "eq", "BY", "nosuchweight_*", "DESC"}, bulks({"z", "y", "x"}));
}

TEST_F(SortTest, GetPatternsFetchValuesAndHashFields) {
    rpush("ids", {"2", "1", "3"});
    ex({"MSET", "data_1", "one", "data_2", "two"}, "+OK\r\n");
    ex({"HSET", "obj_1", "name", "first"}, integer(1));
    ex({"HSET", "obj_3", "name", "third"}, integer(1));
    ex({"SORT", "ids", "GET", "#", "GET", "data_*"},
       array({bulk("1"), bulk("one"), bulk("2"), bulk("two"), bulk("3"), nil()}));
    ex({"SORT", "ids", "GET", "obj_*->name"}, array({bulk("first"), nil(), bulk("third")}));
    /* the wrong type behind a pattern is a missing value */
    ex({"SORT", "ids", "GET", "obj_*"}, array({nil(), nil(), nil()}));
    ex({"SORT", "ids", "GET", "data_*->name"}, array({nil(), nil(), nil()}));
    /* a trailing "->" is part of the key name; only the first "*" is replaced */
    ex({"SET", "tail_1->", "t1"}, "+OK\r\n");
    ex({"SET", "two_1_*", "x1"}, "+OK\r\n");
    ex({"SORT", "ids", "GET", "tail_*->", "GET", "two_*_*", "LIMIT", "0", "1"},
       bulks({"t1", "x1"}));
    /* a pattern without "*" names nothing */
    ex({"SORT", "ids", "GET", "data_1"}, array({nil(), nil(), nil()}));
}

TEST_F(SortTest, NosortKeepsTheValuesOwnOrderUnlessStored) {
    rpush("ns", {"c", "a", "b"});
    ex({"SORT", "ns", "BY", "nosort"}, bulks({"c", "a", "b"}));
    ex({"SORT", "ns", "BY", "nosort", "LIMIT", "1", "1"}, bulks({"a"}));
    /* STORE must not depend on the value's order: sorted as strings instead */
    ex({"SORT", "ns", "BY", "nosort", "STORE", "nsdst"}, integer(3));
    ex({"LRANGE", "nsdst", "0", "-1"}, bulks({"a", "b", "c"}));
    /* a sorted set keeps its order, and only the window is loaded */
    ex({"ZADD", "nzs", "1", "x", "2", "y", "3", "z", "4", "w"}, integer(4));
    ex({"SORT", "nzs", "BY", "nosort"}, bulks({"x", "y", "z", "w"}));
    ex({"SORT", "nzs", "BY", "nosort", "DESC"}, bulks({"w", "z", "y", "x"}));
    ex({"SORT", "nzs", "BY", "nosort", "LIMIT", "1", "2"}, bulks({"y", "z"}));
    ex({"SORT", "nzs", "BY", "nosort", "DESC", "LIMIT", "1", "2"}, bulks({"z", "y"}));
    ex({"SORT", "nzs", "BY", "nosort", "LIMIT", "10", "2"}, kEmptyArray);
    ex({"SORT", "nzs", "BY", "nosort", "GET", "#", "STORE", "nzdst"}, integer(4));
    ex({"LRANGE", "nzdst", "0", "-1"}, bulks({"x", "y", "z", "w"}));
    /* SORT leaves a sorted set in its general encoding */
    EXPECT_EQ(encoding("nzs"), "skiplist");
}

TEST_F(SortTest, StoreWritesAListAndReplacesTheDestination) {
    rpush("src", {"3", "1", "2"});
    ex({"SET", "dst", "old"}, "+OK\r\n");
    ex({"EXPIRE", "dst", "100"}, integer(1));
    ex({"SORT", "src", "STORE", "dst"}, integer(3));
    ex({"LRANGE", "dst", "0", "-1"}, bulks({"1", "2", "3"}));
    EXPECT_EQ(encoding("dst"), "ziplist");
    ex({"TTL", "dst"}, integer(-1));
    /* missing GET values are stored as empty strings */
    ex({"SET", "val_1", "v1"}, "+OK\r\n");
    ex({"SORT", "src", "GET", "val_*", "GET", "#", "STORE", "dst"}, integer(6));
    ex({"LRANGE", "dst", "0", "-1"}, bulks({"v1", "1", "", "2", "", "3"}));
    /* the source itself may be the destination */
    ex({"SORT", "src", "DESC", "STORE", "src"}, integer(3));
    ex({"LRANGE", "src", "0", "-1"}, bulks({"3", "2", "1"}));
    /* an empty result deletes the destination */
    ex({"SORT", "nosuch", "STORE", "dst"}, integer(0));
    EXPECT_EQ(encoding("dst"), "(none)");
    ex({"SORT", "src", "LIMIT", "5", "1", "STORE", "src"}, integer(0));
    EXPECT_EQ(encoding("src"), "(none)");
    /* long elements give a linked list */
    rpush("longsrc", {std::string(100, 'q'), "a"});
    ex({"SORT", "longsrc", "ALPHA", "STORE", "longdst"}, integer(2));
    EXPECT_EQ(encoding("longdst"), "linkedlist");
}

} // namespace
