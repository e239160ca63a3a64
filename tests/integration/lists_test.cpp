/* List commands and blocking pops against a running server: exact replies in both
 * encodings, the conversion thresholds, and clients blocked, served, timed out and gone. */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// The reply of a BLPOP whose time ran out: an array of length -1. It is a different reply from
// "*0\r\n", which LRANGE gives for an empty range.
const std::string kNilArray = "*-1\r\n";

// Builds the readable command in the failure text of expectInOrder. Each argument is followed by a
// space, the last one too, so {"LPOP", "b"} gives "LPOP b ".
std::string join(const std::vector<std::string> &argv) {
    std::string line;
    for (const auto &a : argv)
        line += a + " ";
    return line;
}

// Drives blocked clients from several connections. A test sends the blocking command with send(),
// waits with waitBlocked() until the server really holds the client, pushes over ctx_, and only
// then collects the answer with receive(). Without the wait the push could reach the server first,
// and the pop would find data instead of blocking.
class ListsTest : public SharedServerTest<ListsTest> {
  protected:
    void TearDown() override {
        // Closing the connections is what ends the pops still blocked. The wait after it asks the
        // server over ctx_, so it has to come before the base class's own teardown.
        for (kelvoContext *c : extra_)
            kelvoFree(c);
        /* every blocked client of this test is gone before the next one starts */
        EXPECT_TRUE(waitUntil([&] { return blockedClients() == 0; }, 5000));
        SharedServerTest::TearDown();
    }

    /* Another connection, freed by TearDown; replies wait at most 10 s. */
    kelvoContext *client() {
        kelvoContext *c = srv_->connect();
        struct timeval tv = {10, 0};
        kelvoSetTimeout(c, tv);
        // From here on TearDown owns the connection, so a test must not free it itself.
        extra_.push_back(c);
        return c;
    }
    /* Sends a command without waiting for its reply. */
    static void send(kelvoContext *c, const std::vector<std::string> &argv) {
        // The reply stays pending on the connection. It has to be taken with receive() before
        // another command on the same connection is answered, or that command would be given the
        // older reply.
        sendCommand(c, argv);
    }
    static Reply receive(kelvoContext *c) { return nextReply(c); }
    /* Clients whose CLIENT LIST flags hold "b". */
    long long blockedClients() {
        Reply r = command(ctx_, {"CLIENT", "LIST"});
        // -1 equals no count that a test waits for, so a failed CLIENT LIST counts as "not yet"
        // and the polling goes on.
        if (!r || r->type != KELVO_REPLY_STRING) return -1;
        std::string list = r.str();
        long long n = 0;
        // Each client's line has one flags field. " flags=" is 7 characters long, so its value
        // starts at at + 7, and the search for the closing space starts at at + 1 to step over the
        // leading one. In " flags=bU db=0" the value cut out is "bU", which counts as one blocked
        // client.
        for (size_t at = list.find(" flags="); at != std::string::npos;
             at = list.find(" flags=", at + 1)) {
            size_t end = list.find(' ', at + 1);
            if (list.substr(at + 7, end - at - 7).find('b') != std::string::npos) n++;
        }
        return n;
    }
    // Polls, because the server handles a sent command or a closed connection some time after the
    // call returns. The default argument is evaluated where waitBlocked is called, so a failure
    // points at the line of the test. The failure is not fatal and the test goes on; the count
    // after "now" is asked for afresh and can differ from the last one polled.
    void waitBlocked(long long n, std::source_location loc = std::source_location::current()) {
        if (!waitUntil([&] { return blockedClients() == n; }, 5000))
            ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line()))
                << "blocked_clients never became " << n << " (now " << blockedClients() << ")";
    }

    // Connections to free in TearDown. googletest builds a new fixture object for each test, so
    // the list starts empty every time.
    std::vector<kelvoContext *> extra_;
};

// The rows build on each other. LPUSH puts its arguments at the head one after another, so a b c
// reads back as c b a, while RPUSH keeps their order. After the second RPUSH r holds a b c 1 -20
// 300000; one pop at the head and two at the tail leave b c 1, hence the length 3. The numbers
// must come back as the same text that was pushed.
TEST_F(ListsTest, PushPopOrderAndReplies) {
    run({
        {{"LPUSH", "k", "a", "b", "c"}, integer(3)},
        {{"LRANGE", "k", "0", "-1"}, array({bulk("c"), bulk("b"), bulk("a")})},
        {{"RPUSH", "r", "a", "b", "c"}, integer(3)},
        {{"LRANGE", "r", "0", "-1"}, array({bulk("a"), bulk("b"), bulk("c")})},
        {{"RPUSH", "r", "1", "-20", "300000"}, integer(6)},
        {{"LPOP", "r"}, bulk("a")},
        {{"RPOP", "r"}, bulk("300000")},
        {{"RPOP", "r"}, bulk("-20")},
        {{"LLEN", "r"}, integer(3)},
        {{"LPOP", "r"}, bulk("b")},
        {{"LPOP", "r"}, bulk("c")},
        {{"LPOP", "r"}, bulk("1")},
        {{"EXISTS", "r"}, integer(0)}, /* the last pop deletes the key */
        {{"LPOP", "r"}, nil()},
        {{"RPOP", "r"}, nil()},
        {{"LLEN", "r"}, integer(0)},
        {{"LPUSHX", "r", "x"}, integer(0)},
        {{"RPUSHX", "r", "x"}, integer(0)},
        {{"EXISTS", "r"}, integer(0)},
        {{"LPUSHX", "k", "x"}, integer(4)},
        {{"RPUSHX", "k", "y"}, integer(5)},
        {{"LRANGE", "k", "0", "-1"},
         array({bulk("x"), bulk("c"), bulk("b"), bulk("a"), bulk("y")})},
        {{"SET", "s", "v"}, kOk},
        {{"LPUSH", "s", "a"}, kWrongType},
        {{"RPUSHX", "s", "a"}, kWrongType},
        {{"LPOP", "s"}, kWrongType},
        {{"LLEN", "s"}, kWrongType},
        {{"LRANGE", "s", "0", "-1"}, kWrongType},
        {{"GET", "s"}, bulk("v")},
        {{"LPUSH", "s"}, error("ERR wrong number of arguments for 'lpush' command")},
    });
}

// The limit is inclusive: 512 elements still fit a ziplist and the 513th causes the conversion.
// The first push has to succeed in full, since the later counts and indexes start from it, so it
// is an ASSERT.
TEST_F(ListsTest, ConvertsAtTheEntryLimit) {
    std::vector<std::string> argv = {"RPUSH", "k"};
    for (int i = 0; i < 512; i++)
        argv.push_back("e" + std::to_string(i));
    Reply r = command(ctx_, argv);
    ASSERT_TRUE(replyMatches(r.get(), integer(512)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "k"}, bulk("ziplist")));
    EXPECT_TRUE(ex({"RPUSH", "k", "last"}, integer(513)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "k"}, bulk("linkedlist")));
    // Looks at both ends and next to the end after the conversion: "last" now has index 512 and
    // e511 keeps index 511, so a lost or reordered element would show.
    EXPECT_TRUE(ex({"LINDEX", "k", "0"}, bulk("e0")));
    EXPECT_TRUE(ex({"LINDEX", "k", "-1"}, bulk("last")));
    EXPECT_TRUE(ex({"LINDEX", "k", "511"}, bulk("e511")));

    /* LINSERT converts after inserting the 513th */
    argv[1] = "i";
    r = command(ctx_, argv);
    ASSERT_TRUE(replyMatches(r.get(), integer(512)));
    // The added element goes in front of e0, so the range 0 to 1 shows both the new head and the
    // element that used to be first.
    EXPECT_TRUE(ex({"LINSERT", "i", "BEFORE", "e0", "first"}, integer(513)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "i"}, bulk("linkedlist")));
    EXPECT_TRUE(ex({"LRANGE", "i", "0", "1"}, array({bulk("first"), bulk("e0")})));
}

TEST_F(ListsTest, ConvertsAtTheValueLimit) {
    // One value exactly at the limit of 64 bytes and one a byte beyond it. The list has at most
    // four elements here, so only the length of a value can be what converts it.
    const std::string v64(64, 'x'), v65(65, 'y');
    run({
        {{"RPUSH", "k", "a", v64}, integer(2)},
        {{"OBJECT", "ENCODING", "k"}, bulk("ziplist")},
        {{"RPUSH", "k", "-9223372036854775808"}, integer(3)},
        {{"OBJECT", "ENCODING", "k"}, bulk("ziplist")},
        {{"RPUSH", "k", v65}, integer(4)},
        {{"OBJECT", "ENCODING", "k"}, bulk("linkedlist")},
        {{"LRANGE", "k", "0", "-1"},
         array({bulk("a"), bulk(v64), bulk("-9223372036854775808"), bulk(v65)})},
        {{"RPOP", "k"}, bulk(v65)},
        {{"OBJECT", "ENCODING", "k"}, bulk("linkedlist")}, /* never back */
        /* LSET and LINSERT of a long value convert too */
        {{"RPUSH", "s", "a"}, integer(1)},
        {{"LSET", "s", "0", v65}, kOk},
        {{"OBJECT", "ENCODING", "s"}, bulk("linkedlist")},
        {{"RPUSH", "t", "a"}, integer(1)},
        {{"LINSERT", "t", "AFTER", "a", v65}, integer(2)},
        {{"OBJECT", "ENCODING", "t"}, bulk("linkedlist")},
        {{"LPUSHX", "t", "z"}, integer(3)},
        {{"LRANGE", "t", "0", "-1"}, array({bulk("z"), bulk("a"), bulk(v65)})},
    });
}

/* The commands that walk or edit a list, run against the same contents in each encoding. */
class ListsBothEncodingsTest : public ListsTest, public ::testing::WithParamInterface<bool> {
  protected:
    /* k holds the elements; in the linked-list run a long element forces the conversion
     * and is removed again. */
    void make(const std::string &key, const std::vector<std::string> &elements) {
        // The key must not exist yet, because the replies are compared with the number of elements
        // given. For the ziplist run the elements must also stay within 512 entries and 64 bytes
        // each, or the encoding check at the end fails. A failed ASSERT leaves only this helper;
        // the calling test carries on.
        std::vector<std::string> argv = {"RPUSH", key};
        argv.insert(argv.end(), elements.begin(), elements.end());
        Reply r = command(ctx_, argv);
        ASSERT_TRUE(replyMatches(r.get(), integer(static_cast<long long>(elements.size()))));
        if (GetParam()) {
            // 100 bytes exceed the 64-byte limit, so the push converts the list. Popping the value
            // restores the contents but not the encoding, since a linked list is not turned back
            // into a ziplist.
            const std::string longValue(100, 'L');
            ASSERT_TRUE(ex({"RPUSH", key, longValue},
                           integer(static_cast<long long>(elements.size()) + 1)));
            ASSERT_TRUE(ex({"RPOP", key}, bulk(longValue)));
        }
        // Makes sure that the two runs really differ; otherwise both could pass on the same
        // encoding.
        ASSERT_TRUE(ex({"OBJECT", "ENCODING", key}, bulk(GetParam() ? "linkedlist" : "ziplist")));
    }
};

// Negative indexes count from the end, so -1 is c and -3 is a. Range ends outside the list are
// clipped: -100 to 100 covers all three elements, while 0 to -4 ends before the head and is empty.
// LINDEX does not clip and answers nil instead. 4294967296 is 2^32: cut to 32 bits it would become
// 0 and wrongly answer "a".
TEST_P(ListsBothEncodingsTest, RangeAndIndex) {
    make("k", {"a", "b", "c"});
    run({
        {{"LRANGE", "k", "0", "-1"}, array({bulk("a"), bulk("b"), bulk("c")})},
        {{"LRANGE", "k", "-100", "100"}, array({bulk("a"), bulk("b"), bulk("c")})},
        {{"LRANGE", "k", "1", "1"}, array({bulk("b")})},
        {{"LRANGE", "k", "2", "-1"}, array({bulk("c")})},
        {{"LRANGE", "k", "-2", "-1"}, array({bulk("b"), bulk("c")})},
        {{"LRANGE", "k", "2", "1"}, "*0\r\n"},
        {{"LRANGE", "k", "5", "10"}, "*0\r\n"},
        {{"LRANGE", "k", "0", "-4"}, "*0\r\n"},
        {{"LRANGE", "k", "0", "9223372036854775807"}, array({bulk("a"), bulk("b"), bulk("c")})},
        {{"LRANGE", "k", "x", "1"}, kNotInt},
        {{"LRANGE", "nope", "0", "-1"}, "*0\r\n"},
        {{"LINDEX", "k", "0"}, bulk("a")},
        {{"LINDEX", "k", "-1"}, bulk("c")},
        {{"LINDEX", "k", "-3"}, bulk("a")},
        {{"LINDEX", "k", "3"}, nil()},
        {{"LINDEX", "k", "-4"}, nil()},
        {{"LINDEX", "k", "4294967296"}, nil()},
        {{"LINDEX", "k", "-4294967296"}, nil()},
        {{"LINDEX", "k", "x"}, kNotInt},
        {{"LINDEX", "nope", "x"}, nil()}, /* the index is not examined without a key */
    });
}

// Checks the edits and their different ways of saying no: LINSERT answers -1 when the pivot is not
// in the list but 0 when the key does not exist, and it does not create the key. LTRIM refuses a
// bad index even for a missing key, whereas LINDEX does not look at it then.
TEST_P(ListsBothEncodingsTest, SetInsertRemoveTrim) {
    make("k", {"a", "b", "c"});
    // The two LSETs turn a b c into a B 42. The three inserts make it a 12 B x 42 y, and z before
    // 12 makes seven. LTRIM 1 -2 then drops a and y, LTRIM 2 2 keeps only B, and the reversed
    // range 1 0 keeps nothing, which deletes the key.
    run({
        {{"LSET", "k", "1", "B"}, kOk},
        {{"LSET", "k", "-1", "42"}, kOk},
        {{"LSET", "k", "3", "v"}, error("ERR index out of range")},
        {{"LSET", "k", "-4", "v"}, error("ERR index out of range")},
        {{"LSET", "k", "4294967296", "v"}, error("ERR index out of range")},
        {{"LSET", "k", "x", "v"}, kNotInt},
        {{"LSET", "nope", "0", "v"}, error("ERR no such key")},
        {{"LRANGE", "k", "0", "-1"}, array({bulk("a"), bulk("B"), bulk("42")})},
        {{"LINSERT", "k", "BEFORE", "42", "x"}, integer(4)},
        {{"LINSERT", "k", "after", "42", "y"}, integer(5)},
        {{"LINSERT", "k", "After", "a", "12"}, integer(6)},
        {{"LINSERT", "k", "BEFORE", "zz", "v"}, integer(-1)},
        {{"LINSERT", "k", "middle", "a", "v"}, error("ERR syntax error")},
        {{"LINSERT", "nope", "BEFORE", "a", "v"}, integer(0)},
        {{"EXISTS", "nope"}, integer(0)},
        {{"LRANGE", "k", "0", "-1"},
         array({bulk("a"), bulk("12"), bulk("B"), bulk("x"), bulk("42"), bulk("y")})},
        {{"LINSERT", "k", "BEFORE", "12", "z"}, integer(7)}, /* integer pivot matched by value */
        {{"LINDEX", "k", "1"}, bulk("z")},
        {{"LTRIM", "k", "1", "-2"}, kOk},
        {{"LRANGE", "k", "0", "-1"},
         array({bulk("z"), bulk("12"), bulk("B"), bulk("x"), bulk("42")})},
        {{"LTRIM", "k", "-100", "100"}, kOk},
        {{"LLEN", "k"}, integer(5)},
        {{"LTRIM", "k", "2", "2"}, kOk},
        {{"LRANGE", "k", "0", "-1"}, array({bulk("B")})},
        {{"LTRIM", "k", "1", "0"}, kOk},
        {{"EXISTS", "k"}, integer(0)},
        {{"LTRIM", "nope", "0", "1"}, kOk},
        {{"LTRIM", "nope", "x", "1"}, kNotInt},
    });
}

// The sign of the count gives the direction. With x y x x, -2 removes two from the tail and leaves
// x y; after the push, 1 removes the first x from the head; 0 removes every match. The smallest
// 64-bit number has no positive counterpart, so it checks that a count which cannot be negated
// still removes both remaining x.
TEST_P(ListsBothEncodingsTest, Lrem) {
    make("k", {"x", "y", "x", "x"});
    run({
        {{"LREM", "k", "-2", "x"}, integer(2)},
        {{"LRANGE", "k", "0", "-1"}, array({bulk("x"), bulk("y")})},
        {{"RPUSH", "k", "x", "7", "x", "7"}, integer(6)},
        {{"LREM", "k", "1", "x"}, integer(1)},
        {{"LRANGE", "k", "0", "-1"},
         array({bulk("y"), bulk("x"), bulk("7"), bulk("x"), bulk("7")})},
        {{"LREM", "k", "0", "7"}, integer(2)},
        {{"LREM", "k", "0", "nothing"}, integer(0)},
        {{"LRANGE", "k", "0", "-1"}, array({bulk("y"), bulk("x"), bulk("x")})},
        {{"LREM", "k", "-9223372036854775808", "x"}, integer(2)},
        {{"LREM", "k", "0", "y"}, integer(1)},
        {{"EXISTS", "k"}, integer(0)},
        {{"LREM", "k", "0", "y"}, integer(0)},
        {{"LREM", "k", "x", "y"}, kNotInt},
    });
}

// After the rotation k is c a b. Two moves put b and then a at the head of d, which reads a b. d
// is a ziplist in both runs, because a new destination does not take over the encoding of its
// source. With a string as destination the move is refused and c stays in k.
TEST_P(ListsBothEncodingsTest, Rpoplpush) {
    make("k", {"a", "b", "c"});
    run({
        {{"RPOPLPUSH", "k", "k"}, bulk("c")}, /* rotates */
        {{"LRANGE", "k", "0", "-1"}, array({bulk("c"), bulk("a"), bulk("b")})},
        {{"RPOPLPUSH", "k", "d"}, bulk("b")},
        {{"RPOPLPUSH", "k", "d"}, bulk("a")},
        {{"LRANGE", "d", "0", "-1"}, array({bulk("a"), bulk("b")})},
        {{"OBJECT", "ENCODING", "d"}, bulk("ziplist")},
        {{"SET", "s", "v"}, kOk},
        {{"RPOPLPUSH", "k", "s"}, kWrongType},
        {{"LRANGE", "k", "0", "-1"}, array({bulk("c")})}, /* nothing moved */
        {{"RPOPLPUSH", "s", "d"}, kWrongType},
        {{"RPOPLPUSH", "nope", "d"}, nil()},
        {{"RPOPLPUSH", "k", "d"}, bulk("c")},
        {{"EXISTS", "k"}, integer(0)},
        {{"LLEN", "d"}, integer(3)},
    });
}

// Runs each TEST_P above twice, first with false and then with true, and ends the test's name in
// Ziplist or LinkedList, so a failure tells the encoding. The plain ListsTest cases are not
// repeated.
INSTANTIATE_TEST_SUITE_P(Encodings, ListsBothEncodingsTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "LinkedList" : "Ziplist"; });

// The keys are tried from left to right and the missing "a" is passed over, so the reply has to
// name the key that delivered. BRPOPLPUSH answers with the element alone. When its destination has
// the wrong type it fails before popping, which is why src still holds one element at the end.
TEST_F(ListsTest, BlockingPopWithDataAnswersAtOnce) {
    run({
        {{"RPUSH", "b", "x", "y"}, integer(2)},
        {{"BLPOP", "a", "b", "0"}, array({bulk("b"), bulk("x")})},
        {{"BRPOP", "a", "b", "0"}, array({bulk("b"), bulk("y")})},
        {{"EXISTS", "b"}, integer(0)},
        {{"SET", "s", "v"}, kOk},
        {{"BLPOP", "a", "s", "0"}, kWrongType},
        {{"BLPOP", "a", "-1"}, error("ERR timeout is negative")},
        {{"BLPOP", "a", "abc"}, error("ERR timeout is not an integer or out of range")},
        {{"BRPOPLPUSH", "a", "b", "1.5"}, error("ERR timeout is not an integer or out of range")},
        {{"RPUSH", "src", "1", "2"}, integer(2)},
        {{"BRPOPLPUSH", "src", "dst", "0"}, bulk("2")},
        {{"LRANGE", "dst", "0", "-1"}, array({bulk("2")})},
        {{"BRPOPLPUSH", "s", "dst", "0"}, kWrongType},
        {{"BRPOPLPUSH", "src", "s", "0"}, kWrongType},
        {{"LLEN", "src"}, integer(1)},
    });
}

TEST_F(ListsTest, BlockedOnSeveralKeysIsServedByTheFirstPush) {
    kelvoContext *waiter = client();
    send(waiter, {"BLPOP", "k1", "k2", "k3", "0"});
    waitBlocked(1);
    // The push answers 2, the length it reached itself, although the waiter takes "a" from the
    // list because of it.
    ASSERT_TRUE(ex({"RPUSH", "k2", "a", "b"}, integer(2)));
    Reply r = receive(waiter);
    EXPECT_TRUE(replyMatches(r.get(), array({bulk("k2"), bulk("a")})));
    EXPECT_TRUE(ex({"LRANGE", "k2", "0", "-1"}, array({bulk("b")})));
    waitBlocked(0);
    /* the client waits no more on the other keys */
    ASSERT_TRUE(ex({"RPUSH", "k1", "z"}, integer(1)));
    // Were the client still registered on k1, it would have taken z and the length would be 0.
    EXPECT_TRUE(ex({"LLEN", "k1"}, integer(1)));
    /* and works normally afterwards */
    EXPECT_TRUE(expectReply(waiter, {"LPOP", "k1"}, bulk("z")));
}

TEST_F(ListsTest, WaitersAreServedInArrivalOrder) {
    kelvoContext *first = client();
    kelvoContext *second = client();
    send(first, {"BLPOP", "k", "0"});
    // Commands on two connections can be handled in either order. Waiting for the count after each
    // send is what fixes who came first.
    waitBlocked(1);
    send(second, {"BRPOP", "other", "k", "0"});
    waitBlocked(2);
    // The list is x y z: the first waiter gets x, the second gets z from the other end, and y
    // remains. The second also names "other", so its reply must carry the key that was pushed to,
    // not the first one it listed.
    ASSERT_TRUE(ex({"RPUSH", "k", "x", "y", "z"}, integer(3)));
    /* the first takes from the head, the second (BRPOP) from the tail */
    EXPECT_TRUE(replyMatches(receive(first).get(), array({bulk("k"), bulk("x")})));
    EXPECT_TRUE(replyMatches(receive(second).get(), array({bulk("k"), bulk("z")})));
    EXPECT_TRUE(ex({"LRANGE", "k", "0", "-1"}, array({bulk("y")})));

    /* one push of two elements for two waiters empties and deletes the list */
    send(first, {"BLPOP", "q", "0"});
    waitBlocked(1);
    send(second, {"BLPOP", "q", "0"});
    waitBlocked(2);
    ASSERT_TRUE(ex({"RPUSH", "q", "x", "y"}, integer(2)));
    EXPECT_TRUE(replyMatches(receive(first).get(), array({bulk("q"), bulk("x")})));
    EXPECT_TRUE(replyMatches(receive(second).get(), array({bulk("q"), bulk("y")})));
    EXPECT_TRUE(ex({"EXISTS", "q"}, integer(0)));
}

TEST_F(ListsTest, TimeoutRepliesNilAfterAboutTheTime) {
    kelvoContext *waiter = client();
    auto start = std::chrono::steady_clock::now();
    send(waiter, {"BLPOP", "k", "1"});
    // The connection waits up to 10 s, longer than the 5 s allowed below, so a reply after 7 s is
    // reported as late and not as missing.
    Reply r = receive(waiter);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(replyMatches(r.get(), kNilArray));
    EXPECT_GE(elapsed, 0.5); /* whole seconds, checked by the periodic task */
    EXPECT_LT(elapsed, 5.0);
    waitBlocked(0);
    // The push comes only after the time-out. A waiter left behind on k would swallow x, and the
    // length would be 0.
    ASSERT_TRUE(ex({"RPUSH", "k", "x"}, integer(1)));
    EXPECT_TRUE(ex({"LLEN", "k"}, integer(1))); /* nobody took it */
}

/* A time-out too large for the clock waits for ever rather than wrapping into the past. */
TEST_F(ListsTest, HugeTimeoutWaitsForEver) {
    kelvoContext *waiter = client();
    kelvoContext *witness = client();
    send(waiter, {"BLPOP", "k", "9223372036854775807"});
    waitBlocked(1);
    /* once the witness has timed out, the periodic task has judged both waiters */
    send(witness, {"BLPOP", "other", "1"});
    EXPECT_TRUE(replyMatches(receive(witness).get(), kNilArray));
    // The one client left is the one with the huge time-out. The push below shows that it can
    // still be served as well as listed.
    EXPECT_EQ(blockedClients(), 1);
    ASSERT_TRUE(ex({"RPUSH", "k", "x"}, integer(1)));
    EXPECT_TRUE(replyMatches(receive(waiter).get(), array({bulk("k"), bulk("x")})));
}

TEST_F(ListsTest, DisconnectedWaiterLeavesNothingBehind) {
    // Connected directly and not through client(), because the test frees this connection itself
    // and TearDown would free it a second time.
    kelvoContext *gone = srv_->connect();
    send(gone, {"BRPOPLPUSH", "k", "dst", "0"});
    kelvoContext *stays = client();
    send(stays, {"BLPOP", "k", "0"});
    waitBlocked(2);
    kelvoFree(gone);
    // The server notices the closed connection on its own time. Pushing before the count falls to
    // 1 could still find the old client at the front of the queue.
    waitBlocked(1);
    // The client that left was first in line. Were it still served, BRPOPLPUSH would take y from
    // the tail and create dst; instead y stays in k and dst does not exist.
    ASSERT_TRUE(ex({"RPUSH", "k", "x", "y"}, integer(2)));
    EXPECT_TRUE(replyMatches(receive(stays).get(), array({bulk("k"), bulk("x")})));
    EXPECT_TRUE(ex({"LRANGE", "k", "0", "-1"}, array({bulk("y")})));
    EXPECT_TRUE(ex({"EXISTS", "dst"}, integer(0)));
}

TEST_F(ListsTest, BrpoplpushServedLater) {
    kelvoContext *waiter = client();
    send(waiter, {"BRPOPLPUSH", "src", "dst", "0"});
    waitBlocked(1);
    ASSERT_TRUE(ex({"RPUSH", "src", "a", "b"}, integer(2)));
    EXPECT_TRUE(replyMatches(receive(waiter).get(), bulk("b")));
    EXPECT_TRUE(ex({"LRANGE", "src", "0", "-1"}, array({bulk("a")})));
    EXPECT_TRUE(ex({"LRANGE", "dst", "0", "-1"}, array({bulk("b")})));

    /* the destination made by the serve wakes its own waiter */
    kelvoContext *chained = client();
    send(waiter, {"BRPOPLPUSH", "s2", "d2", "0"});
    waitBlocked(1);
    send(chained, {"BLPOP", "d2", "0"});
    waitBlocked(2);
    // A single push goes through two clients: v is moved from s2 to d2 for the first, and the new
    // d2 at once serves the second. Each list loses its only element, so neither key is left.
    ASSERT_TRUE(ex({"LPUSH", "s2", "v"}, integer(1)));
    EXPECT_TRUE(replyMatches(receive(waiter).get(), bulk("v")));
    EXPECT_TRUE(replyMatches(receive(chained).get(), array({bulk("d2"), bulk("v")})));
    EXPECT_TRUE(ex({"EXISTS", "s2"}, integer(0)));
    EXPECT_TRUE(ex({"EXISTS", "d2"}, integer(0)));
}

TEST_F(ListsTest, BrpoplpushOntoWrongTypeLeavesTheElement) {
    ASSERT_TRUE(ex({"SET", "dst", "string"}, kOk));
    kelvoContext *waiter = client();
    kelvoContext *next = client();
    // src is missing, so the client blocks even though dst already holds a string. The wrong type
    // is reported only when an element arrives and the move is tried.
    send(waiter, {"BRPOPLPUSH", "src", "dst", "0"});
    waitBlocked(1);
    send(next, {"BLPOP", "src", "0"});
    waitBlocked(2);
    // The single x meets the failing waiter first. Its error must not use up the element, or the
    // BLPOP queued behind it would stay blocked.
    ASSERT_TRUE(ex({"RPUSH", "src", "x"}, integer(1)));
    EXPECT_TRUE(replyMatches(receive(waiter).get(), kWrongType));
    /* the element went back and the next waiter took it */
    EXPECT_TRUE(replyMatches(receive(next).get(), array({bulk("src"), bulk("x")})));
    EXPECT_TRUE(ex({"GET", "dst"}, bulk("string")));

    /* alone, the waiter's failure leaves the element in the source */
    send(waiter, {"BRPOPLPUSH", "src", "dst", "0"});
    waitBlocked(1);
    ASSERT_TRUE(ex({"RPUSH", "src", "y"}, integer(1)));
    EXPECT_TRUE(replyMatches(receive(waiter).get(), kWrongType));
    EXPECT_TRUE(ex({"LRANGE", "src", "0", "-1"}, array({bulk("y")})));
}

// Listing a key twice must not give the client two places in its queue. With two elements pushed,
// a second serve would take y as well and leave the list empty.
TEST_F(ListsTest, KeyGivenTwiceWaitsOnce) {
    kelvoContext *waiter = client();
    send(waiter, {"BLPOP", "k", "k", "0"});
    waitBlocked(1);
    ASSERT_TRUE(ex({"RPUSH", "k", "x", "y"}, integer(2)));
    EXPECT_TRUE(replyMatches(receive(waiter).get(), array({bulk("k"), bulk("x")})));
    EXPECT_TRUE(ex({"LRANGE", "k", "0", "-1"}, array({bulk("y")})));
}

} // namespace

namespace {

/* Thresholds set in the configuration file are the ones applied. */
class ListsConfiguredThresholdsTest
    : public SharedServerTest<ListsConfiguredThresholdsTest, Flush::never> {
  protected:
    // This hides the function of the same name in the base class, so the suite's server starts
    // with the small limits of 4 entries and 8 bytes.
    static void SetUpTestSuite() {
        startSuiteServer(withConfig({"list-max-ziplist-entries 4", "list-max-ziplist-value 8"}));
    }
};

TEST_F(ListsConfiguredThresholdsTest, ConvertsPastTheConfiguredLimits) {
    EXPECT_TRUE(ex({"RPUSH", "n", "a", "b", "c", "d"}, integer(4)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "n"}, bulk("ziplist")));
    // The fifth element goes over the limit of 4, and a push at the head converts just as one at
    // the tail does.
    EXPECT_TRUE(ex({"LPUSH", "n", "e"}, integer(5)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "n"}, bulk("linkedlist")));

    EXPECT_TRUE(ex({"RPUSH", "v", "12345678"}, integer(1)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "v"}, bulk("ziplist")));
    /* a 12-digit integer is stored as an integer: no length applies */
    EXPECT_TRUE(ex({"RPUSH", "v", "123456789012"}, integer(2)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "v"}, bulk("ziplist")));
    EXPECT_TRUE(ex({"RPUSH", "v", "123456789"}, integer(3))); /* 9 bytes but an integer */
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "v"}, bulk("ziplist")));
    // Nine bytes that are not a number exceed the limit of 8. The list now has four entries, which
    // the entry limit still allows, so the conversion is due to the value's length alone.
    EXPECT_TRUE(ex({"RPUSH", "v", "abcdefghi"}, integer(4)));
    EXPECT_TRUE(ex({"OBJECT", "ENCODING", "v"}, bulk("linkedlist")));
    EXPECT_TRUE(ex({"LRANGE", "v", "0", "-1"}, array({bulk("12345678"), bulk("123456789012"),
                                                      bulk("123456789"), bulk("abcdefghi")})));
}

} // namespace

namespace {

/* The request as the append-only file holds it. */
std::string resp(const std::vector<std::string> &argv) {
    // The number of arguments comes first, then each argument after its length in bytes: {"LPOP",
    // "b"} becomes "*2\r\n$4\r\nLPOP\r\n$1\r\nb\r\n". With the count and lengths in the text, a
    // search cannot match part of a longer command.
    std::string out = "*" + std::to_string(argv.size()) + "\r\n";
    for (const auto &a : argv)
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

/* What reaches the append-only file (and, through the same path, the slaves). */
class ListsAofTest : public ListsTest {
  protected:
    static void SetUpTestSuite() {
        startSuiteServer(withConfig({"appendonly yes", "appendfsync always"}));
    }
    void SetUp() override {
        ListsTest::SetUp();
        // The tests of this suite share one server and so one growing file. mark_ is still 0 at
        // this point, so aof() returns the whole file and its size becomes the start of this
        // test's part. Whatever the base SetUp writes falls before the mark.
        mark_ = aof().size();
    }
    /* What this test added to the append-only file. */
    std::string aof() const {
        std::string text = readFile(srv_->dir() + "/appendonly.aof");
        // Keeps substr from throwing when the file read is shorter than the mark.
        return text.substr(std::min(mark_, text.size()));
    }
    size_t mark_ = 0;
    /* Each command appears after the previous one. */
    void expectInOrder(const std::vector<std::vector<std::string>> &cmds,
                       std::source_location loc = std::source_location::current()) {
        std::string text;
        const std::vector<std::string> *missing = nullptr;
        // Reads the file again on every try, since the last commands may not be in it yet. Each
        // search starts behind the previous match, so other commands may stand in between, but a
        // command listed twice, such as RPOP k, has to occur twice.
        auto allThere = [&] {
            text = aof();
            size_t from = 0;
            for (const auto &cmd : cmds) {
                size_t at = text.find(resp(cmd), from);
                if (at == std::string::npos) {
                    missing = &cmd;
                    return false;
                }
                from = at + 1;
            }
            return true;
        };
        // Every false return of allThere sets missing first, so after a failed wait it points at
        // the first command not found in the last text read.
        if (!waitUntil(allThere, 5000))
            ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line()))
                << "missing in order: " << join(*missing) << "\nfile:\n"
                << text;
    }
};

TEST_F(ListsAofTest, ImmediateBlockingPopIsLoggedAsAPlainPop) {
    ASSERT_TRUE(ex({"RPUSH", "b", "x", "y", "z"}, integer(3)));
    ASSERT_TRUE(ex({"BLPOP", "a", "b", "0"}, array({bulk("b"), bulk("x")})));
    ASSERT_TRUE(ex({"BRPOP", "a", "b", "0"}, array({bulk("b"), bulk("z")})));
    ASSERT_TRUE(ex({"BRPOPLPUSH", "b", "c", "0"}, bulk("y")));
    expectInOrder({{"RPUSH", "b", "x", "y", "z"},
                   {"LPOP", "b"},
                   {"RPOP", "b"},
                   {"BRPOPLPUSH", "b", "c", "0"}}); /* deterministic as it stands */
    // These searches come after expectInOrder on purpose: before the commands are known to be in
    // the file, the absence of a name would prove nothing.
    EXPECT_EQ(aof().find("BLPOP"), std::string::npos);
    // The line end belongs to the search, because the BRPOPLPUSH logged above also contains the
    // letters BRPOP.
    EXPECT_EQ(aof().find("BRPOP\r\n"), std::string::npos);
}

// Three waiters share 1 2 3: left takes 1 from the head, right takes 3 from the tail, and mover
// takes the remaining 2 to dst. The log must hold the push and then what each serve did, in the
// order of arrival. The move appears as RPOP and LPUSH, unlike a BRPOPLPUSH that finds data at
// once, which is logged under its own name.
TEST_F(ListsAofTest, ServedWaitersAreLoggedAsThePopsAndPushesTheyDid) {
    kelvoContext *left = client();
    kelvoContext *right = client();
    kelvoContext *mover = client();
    send(left, {"BLPOP", "k", "0"});
    waitBlocked(1);
    send(right, {"BRPOP", "k", "0"});
    waitBlocked(2);
    send(mover, {"BRPOPLPUSH", "k", "dst", "0"});
    waitBlocked(3);
    ASSERT_TRUE(ex({"RPUSH", "k", "1", "2", "3"}, integer(3)));
    EXPECT_TRUE(replyMatches(receive(left).get(), array({bulk("k"), bulk("1")})));
    EXPECT_TRUE(replyMatches(receive(right).get(), array({bulk("k"), bulk("3")})));
    EXPECT_TRUE(replyMatches(receive(mover).get(), bulk("2")));
    EXPECT_TRUE(ex({"EXISTS", "k"}, integer(0)));
    EXPECT_TRUE(ex({"LRANGE", "dst", "0", "-1"}, array({bulk("2")})));
    expectInOrder({{"RPUSH", "k", "1", "2", "3"},
                   {"LPOP", "k"},
                   {"RPOP", "k"},
                   {"RPOP", "k"},
                   {"LPUSH", "dst", "2"}});
    EXPECT_EQ(aof().find("BLPOP"), std::string::npos);
    EXPECT_EQ(aof().find("BRPOPLPUSH"), std::string::npos);
}

} // namespace

namespace {

/* Keyspace events of the list commands, read from a pattern subscription to every event. */
TEST_F(ListsTest, KeyspaceEvents) {
    ASSERT_TRUE(ex({"CONFIG", "SET", "notify-keyspace-events", "EA"}, kOk));
    kelvoContext *sub = client();
    send(sub, {"PSUBSCRIBE", "__keyevent@0__:*"});
    // The confirmation is read before the first push, so the subscription is in place when events
    // begin and the first next() does not meet this reply.
    ASSERT_TRUE(replyMatches(receive(sub).get(),
                             array({bulk("psubscribe"), bulk("__keyevent@0__:*"), integer(1)})));
    // A pattern message has four elements, with the channel third and the payload last. Channel
    // "__keyevent@0__:rpush" with payload "k" gives "rpush k". For a reply of another shape, or
    // none, it returns a description, which then shows in the failed comparison.
    auto next = [&] {
        Reply r = receive(sub);
        if (!r || r->type != KELVO_REPLY_ARRAY || r->elements != 4) return describeReply(r.get());
        std::string channel(r->element[2]->str, static_cast<size_t>(r->element[2]->len));
        return channel.substr(channel.find(':') + 1) + " " + r->element[3]->str;
    };
    ASSERT_TRUE(ex({"RPUSH", "k", "a", "b"}, integer(2)));
    EXPECT_EQ(next(), "rpush k");
    ASSERT_TRUE(ex({"LPOP", "k"}, bulk("a")));
    EXPECT_EQ(next(), "lpop k");
    // One move raises three events in a fixed order: the push to d, the pop from k, and the
    // deletion of k, which has just given up its last element.
    ASSERT_TRUE(ex({"RPOPLPUSH", "k", "d"}, bulk("b")));
    EXPECT_EQ(next(), "lpush d");
    EXPECT_EQ(next(), "rpop k");
    EXPECT_EQ(next(), "del k");
    ASSERT_TRUE(ex({"LREM", "d", "0", "b"}, integer(1))); /* raises nothing */
    ASSERT_TRUE(ex({"LPUSHX", "d", "x"}, integer(0)));    /* nothing pushed */
    ASSERT_TRUE(ex({"RPUSH", "t", "1", "2"}, integer(2)));
    // Events arrive in order, so one raised by the LREM or LPUSHX above would be read here in
    // place of this push.
    EXPECT_EQ(next(), "rpush t");
    // The range lies beyond the two elements, so the trim removes both and the deletion of the key
    // follows its own event.
    ASSERT_TRUE(ex({"LTRIM", "t", "5", "6"}, kOk));
    EXPECT_EQ(next(), "ltrim t");
    EXPECT_EQ(next(), "del t");
    ASSERT_TRUE(ex({"CONFIG", "SET", "notify-keyspace-events", ""}, kOk));
    // A marker published by hand on a channel that fits the pattern; the 1 is the one subscriber
    // it reached. Any event still unread would come out of next() before it.
    ASSERT_TRUE(ex({"PUBLISH", "__keyevent@0__:end", "end"}, integer(1)));
    EXPECT_EQ(next(), "end end"); /* and nothing came in between */
}

} // namespace
