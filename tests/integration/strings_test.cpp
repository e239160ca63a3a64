/* String commands and bit operations against a running server: exact replies, error texts,
 * encodings, limits, and the copy-before-change rule for shared values. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "raw_socket.h"

namespace {

using proto::bulk;
using proto::error;
using proto::integer;
using proto::kNotFloat;
using proto::kNotInt;
using proto::kOk;
using proto::kSyntax;
using proto::kWrongType;
using proto::nil;

// SetrangeGrowsWithZerosWithinTheLimit expects this text whenever offset plus value length passes
// 536870912 bytes: 536870911 + 2 and 536870912 + 1 both give 536870913.
const std::string kTooBig = error("ERR string exceeds maximum allowed size (512MB)");

// Tests rely on finding their keys absent at the start. IncrDecrFamily, for instance, expects its
// first INCR k to answer 1 although other tests also write k.
class StringsTest : public SharedServerTest<StringsTest> {};

// The rows form one ordered script, so inserting or moving a row changes what later rows see. NX
// together with XX can never store: an existing k fails NX and a missing key fails XX, so both
// cases answer nil. A time of 0 or below gives the expire error, whereas text that is no integer
// gives kNotInt. The later GET and TTL show that the refused commands changed neither the value
// nor the expiry.
TEST_F(StringsTest, SetOptionsAndConditions) {
    run({
        {{"SET", "k", "v"}, kOk},
        {{"GET", "k"}, bulk("v")},
        {{"SET", "k", "w", "NX"}, nil()},
        {{"GET", "k"}, bulk("v")},
        {{"SET", "k", "w", "xx"}, kOk},
        {{"GET", "k"}, bulk("w")},
        {{"SET", "missing", "v", "XX"}, nil()},
        {{"EXISTS", "missing"}, integer(0)},
        {{"SET", "k", "v", "NX", "XX"}, nil()},
        {{"SET", "missing", "v", "nx", "xx"}, nil()},
        {{"EXISTS", "missing"}, integer(0)},
        {{"SET", "k", "v", "EX", "0"}, error("ERR invalid expire time in SETEX")},
        {{"SET", "k", "v", "PX", "-1"}, error("ERR invalid expire time in SETEX")},
        {{"SETEX", "k", "-5", "v"}, error("ERR invalid expire time in SETEX")},
        {{"PSETEX", "k", "0", "v"}, error("ERR invalid expire time in SETEX")},
        /* a time that cannot be expressed in milliseconds is refused, not wrapped */
        {{"SET", "k", "v", "EX", "9223372036854775807"}, error("ERR invalid expire time in SETEX")},
        {{"SET", "k", "v", "PX", "9223372036854775807"}, error("ERR invalid expire time in SETEX")},
        {{"SET", "k", "v", "EX", "abc"}, kNotInt},
        {{"SET", "k", "v", "EX"}, kSyntax},
        {{"SET", "k", "v", "FOO"}, kSyntax},
        {{"SET", "k", "v", "NX", "EX"}, kSyntax},
        {{"GET", "k"}, bulk("w")}, /* none of the failures changed it */
        {{"TTL", "k"}, integer(-1)},
        {{"SET"}, error("ERR wrong number of arguments for 'set' command")},
        {{"SETNX", "k", "x"}, integer(0)},
        {{"SETNX", "n", "x"}, integer(1)},
        {{"GET", "n"}, bulk("x")},
    });
}

TEST_F(StringsTest, ExpiryIsSetByExPxAndRemovedOnlyBySetFamily) {
    ASSERT_TRUE(ex({"SET", "k", "v", "EX", "100", "PX", "1500"}, kOk)); /* the later one wins */
    // The window tells the two options apart. EX 100 would leave about 100000 ms and PX 1500 at
    // most 1500, and the lower bound leaves 500 ms for a slow machine.
    long long pttl = integerOf({"PTTL", "k"});
    EXPECT_GT(pttl, 1000);
    EXPECT_LE(pttl, 1500);
    ASSERT_TRUE(ex({"SETEX", "k", "100", "v"}, kOk));
    // The previous expiry was at most 1500 ms away, so a value above 98 can only come from SETEX
    // having replaced it.
    EXPECT_GT(integerOf({"TTL", "k"}), 98);
    ASSERT_TRUE(ex({"SET", "k", "v"}, kOk));
    EXPECT_EQ(integerOf({"TTL", "k"}), -1);

    /* commands that change the stored value keep the time to live */
    const std::vector<std::vector<std::string>> keepers = {
        {"INCR", "k"},
        {"INCRBYFLOAT", "k", "1.5"},
        {"APPEND", "k", "x"},
        {"SETRANGE", "k", "0", "a"},
        {"SETBIT", "k", "1", "1"},
        {"DECRBY", "k", "3"},
    };
    for (const auto &cmd : keepers) {
        SCOPED_TRACE(cmd[0]);
        // INCR, INCRBYFLOAT and DECRBY need a stored number and start from "10"; the other three
        // start from the plain text "abc". A new arithmetic command in the list falls on the
        // numeric side by default, a new text command must be named here.
        const bool numeric = cmd[0] != "APPEND" && cmd[0] != "SETRANGE" && cmd[0] != "SETBIT";
        // Each round stores the key afresh, because the command before may have left text that the
        // next one could not count with.
        ASSERT_TRUE(ex({"PSETEX", "k", "100000", numeric ? "10" : "abc"}, kOk));
        Reply r = command(ctx_, cmd);
        // A refused command would leave the key and its expiry as they were, and the check below
        // would then pass without having tested anything.
        ASSERT_TRUE(r && r->type != KELVO_REPLY_ERROR) << describeReply(r.get());
        // A lost expiry reads as -1 and fails. The margin below 100000 allows the round to take up
        // to 10 seconds.
        EXPECT_GT(integerOf({"PTTL", "k"}), 90000);
    }
    /* GETSET, MSET and BITOP store through the set path: the time to live goes */
    for (const auto &cmd : std::vector<std::vector<std::string>>{
             {"GETSET", "k", "x"}, {"MSET", "k", "x"}, {"BITOP", "OR", "k", "k"}}) {
        SCOPED_TRACE(cmd[0]);
        // The expiry has to be set again in each round, since the command of the round before is
        // expected to have removed it. BITOP OR k k writes back the same non-empty bytes, so the
        // key is stored and not deleted.
        ASSERT_TRUE(ex({"PSETEX", "k", "100000", "abc"}, kOk));
        Reply r = command(ctx_, cmd);
        ASSERT_TRUE(r && r->type != KELVO_REPLY_ERROR) << describeReply(r.get());
        EXPECT_EQ(integerOf({"TTL", "k"}), -1);
    }
}

// MGET answers nil for a key of another type where GET answers an error, and it answers a repeated
// key each time it is named. An odd argument list is refused before the first pair is stored,
// which the EXISTS a row checks. MSETNX reports that error with the text of MSET.
TEST_F(StringsTest, GetSetAndMultiKeyForms) {
    run({
        {{"GET", "nope"}, nil()},
        {{"RPUSH", "list", "a"}, integer(1)},
        {{"GET", "list"}, kWrongType},
        {{"GETSET", "list", "x"}, kWrongType},
        {{"LLEN", "list"}, integer(1)}, /* untouched */
        {{"GETSET", "k", "1"}, nil()},
        {{"GETSET", "k", "2"}, bulk("1")},
        {{"GET", "k"}, bulk("2")},
        {{"MGET", "k", "nope", "list", "k"}, proto::array({bulk("2"), nil(), nil(), bulk("2")})},
        {{"MSET", "a", "1", "b"}, error("ERR wrong number of arguments for MSET")},
        {{"EXISTS", "a"}, integer(0)},
        {{"MSET", "a", "1", "b", "2", "a", "3"}, kOk}, /* pairs in order: the last a wins */
        {{"MGET", "a", "b"}, proto::array({bulk("3"), bulk("2")})},
        {{"MSETNX", "c", "1", "d"}, error("ERR wrong number of arguments for MSET")},
        {{"MSETNX", "c", "1", "a", "x"}, integer(0)},
        {{"EXISTS", "c"}, integer(0)}, /* nothing is set when one key exists */
        {{"MSETNX", "c", "1", "d", "2"}, integer(1)},
        {{"MGET", "c", "d"}, proto::array({bulk("1"), bulk("2")})},
    });
}

// Both ends are inclusive and negative indexes count from the end. In the 11-byte "Hello World",
// -3 to -1 becomes 8 to 10, "rld", and a start of -100 is clamped to 0. The end 4294967296 is
// 2^32: cut to 32 bits it would be 0 and the reply empty instead of "World". With
// 9223372036854775807, adding 1 before clamping would overflow.
TEST_F(StringsTest, GetrangeNormalisesIndexes) {
    ASSERT_TRUE(ex({"SET", "s", "Hello World"}, kOk));
    ASSERT_TRUE(ex({"SET", "n", "1234567"}, kOk));
    run({
        {{"GETRANGE", "nope", "0", "-1"}, bulk("")},
        {{"GETRANGE", "s", "0", "-1"}, bulk("Hello World")},
        {{"GETRANGE", "s", "0", "4"}, bulk("Hello")},
        {{"GETRANGE", "s", "-3", "-1"}, bulk("rld")},
        {{"GETRANGE", "s", "5", "2"}, bulk("")},
        {{"GETRANGE", "s", "-100", "2"}, bulk("Hel")},
        {{"GETRANGE", "s", "6", "4294967296"}, bulk("World")},
        {{"GETRANGE", "s", "6", "9223372036854775807"}, bulk("World")},
        {{"GETRANGE", "s", "11", "20"}, bulk("")},
        {{"GETRANGE", "s", "-1", "-100"}, bulk("")},
        {{"GETRANGE", "n", "1", "3"}, bulk("234")}, /* integer-encoded: its decimal text */
        {{"SUBSTR", "s", "-5", "-1"}, bulk("World")},
        {{"GETRANGE", "s", "a", "1"}, kNotInt},
        {{"GETRANGE", "nope", "a", "1"}, kNotInt}, /* parsed before the key is looked at */
        {{"SET", "e", ""}, kOk},
        {{"GETRANGE", "e", "0", "-1"}, bulk("")},
        {{"RPUSH", "list", "a"}, integer(1)},
        {{"GETRANGE", "list", "0", "1"}, kWrongType},
    });
}

// Writing 2 bytes at offset 5 of a missing key gives 5 zero bytes plus 2, length 7; writing "XY"
// at offset 1 stays inside and keeps 7. An empty value neither creates a key nor pads an existing
// one, even at offset 100. With the offset 9223372036854775807 the sum of offset and length
// exceeds a signed 64-bit integer and must still end in the size error.
TEST_F(StringsTest, SetrangeGrowsWithZerosWithinTheLimit) {
    // Expected values holding zero bytes are built with an explicit length, because a std::string
    // made from the bare literal would stop at the first zero.
    run({
        {{"SETRANGE", "k", "5", "ab"}, integer(7)},
        {{"GET", "k"}, bulk(std::string("\0\0\0\0\0ab", 7))},
        {{"SETRANGE", "k", "1", "XY"}, integer(7)},
        {{"GET", "k"}, bulk(std::string("\0XY\0\0ab", 7))},
        {{"SETRANGE", "e", "3", ""}, integer(0)},
        {{"EXISTS", "e"}, integer(0)}, /* an empty value creates nothing */
        {{"SETRANGE", "k", "100", ""}, integer(7)},
        {{"STRLEN", "k"}, integer(7)},
        {{"SETRANGE", "k", "-1", "x"}, error("ERR offset is out of range")},
        {{"SETRANGE", "k", "x", "x"}, kNotInt},
        {{"SETRANGE", "big", "536870911", "ab"}, kTooBig},
        {{"SETRANGE", "big", "536870912", "a"}, kTooBig},
        {{"SETRANGE", "big", "9223372036854775807", "a"}, kTooBig},
        {{"SETRANGE", "k", "536870911", "ab"}, kTooBig},
        {{"EXISTS", "big"}, integer(0)},
        {{"STRLEN", "k"}, integer(7)},
        {{"RPUSH", "list", "a"}, integer(1)},
        {{"SETRANGE", "list", "0", "x"}, kWrongType},
    });
}

/* Values 0-9999 are one shared object; changing one key in place must never change the
 * others. Each of these commands writes into a private copy. */
TEST_F(StringsTest, InPlaceChangesNeverTouchSharedValues) {
    // SETBIT has to stay last: the check after the loop reads what it leaves in a. The three
    // commands turn "123" into "923", "1230" and "023".
    const std::vector<std::vector<std::string>> changes = {
        {"SETRANGE", "a", "0", "9"},
        {"APPEND", "a", "0"},
        {"SETBIT", "a", "7", "0"},
    };
    for (const auto &cmd : changes) {
        SCOPED_TRACE(cmd[0]);
        ASSERT_TRUE(ex({"SET", "a", "123"}, kOk));
        // Storing the same small number under both keys is what lets them refer to one shared
        // object. Both are stored again each round because a was changed in the round before.
        ASSERT_TRUE(ex({"SET", "b", "123"}, kOk));
        Reply r = command(ctx_, cmd);
        ASSERT_TRUE(r && r->type == KELVO_REPLY_INTEGER) << describeReply(r.get());
        EXPECT_TRUE(ex({"GET", "b"}, bulk("123")));
        // The results "923" and "1230" would fit an integer, yet a value changed in place stays
        // text.
        EXPECT_TRUE(ex({"OBJECT", "ENCODING", "a"}, bulk("raw")));
    }
    EXPECT_TRUE(ex({"GET", "a"}, bulk("023"))); /* "1" (0x31) with its last bit cleared */
}

/* An overwrite by a string of about the stored one's size reuses the stored buffer: each
 * shape reads back exactly, with its encoding. */
TEST_F(StringsTest, OverwritesReadBackWhateverTheSizes) {
    // Each value overwrites the one before, so the order picks the transitions: same length ("abc"
    // to "xyz"), growing to 10 bytes, shrinking to 2, to empty, to an integer and back, and a
    // slightly shorter value (100 to 95 bytes).
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"abc", "raw"},
        {"xyz", "raw"},
        {"abcdefghij", "raw"},
        {"ab", "raw"},
        {"", "raw"},
        {"12345", "int"},
        {"a longer one", "raw"},
        {"a longer two", "raw"},
        {std::string(100, 'q'), "raw"},
        {std::string(95, 'r'), "raw"},
        {"tiny", "raw"},
    };
    for (const auto &[value, encoding] : steps) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(ex({"SET", "k", value}, kOk));
        EXPECT_TRUE(ex({"GET", "k"}, bulk(value)));
        EXPECT_TRUE(ex({"STRLEN", "k"}, integer(static_cast<long long>(value.size()))));
        EXPECT_TRUE(ex({"OBJECT", "ENCODING", "k"}, bulk(encoding)));
        // HSET answers 1 for a new field and 0 for an overwrite. The field is new at the first
        // step, "abc", so that value must stay first and must not appear twice in the list.
        ASSERT_TRUE(ex({"HSET", "h", "f", value}, integer(value == "abc" ? 1 : 0)));
        EXPECT_TRUE(ex({"HGET", "h", "f"}, bulk(value)));
    }
    /* Values set from one request's arguments stay apart from the next request's. */
    ASSERT_TRUE(ex({"MSET", "a", "111x", "b", "222x"}, kOk));
    // The new value has the same 4 bytes of length as "111x", so it is a candidate for reusing the
    // stored buffer, and b from the same MSET must not change with it.
    ASSERT_TRUE(ex({"SET", "a", "333x"}, kOk));
    EXPECT_TRUE(ex({"MGET", "a", "b"}, proto::array({bulk("333x"), bulk("222x")})));
}

/* A big value being sent is referenced by the reader's pending output, not copied: an
 * overwrite of the same size must then store a new value and leave those replies alone. */
TEST_F(StringsTest, OverwriteLeavesRepliesStillQueuedAlone) {
    // Equal lengths make the second value a candidate for overwriting in place, and the two differ
    // in each byte, so even a partial overwrite shows in the queued replies.
    const std::string oldValue(20000, 'o'), newValue(20000, 'n');
    // The vectors are sent as ordinary commands on the main connection. The get text is an inline
    // command with its line end, so that many copies can be joined and sent at once on the raw
    // connection.
    struct Shape {
        const char *name;
        std::vector<std::string> set, reset, check;
        std::string get;
    };
    const Shape shapes[] = {
        {"string",
         {"SET", "big", oldValue},
         {"SET", "big", newValue},
         {"GET", "big"},
         "GET big\r\n"},
        {"hash field",
         {"HSET", "h", "f", oldValue},
         {"HSET", "h", "f", newValue},
         {"HGET", "h", "f"},
         "HGET h f\r\n"},
    };
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.name);
        ASSERT_TRUE(ex({"FLUSHALL"}, kOk));
        Reply r = command(ctx_, shape.set);
        ASSERT_TRUE(r);
        RawConn reader(*srv_);
        ASSERT_TRUE(reader.send("CLIENT SETNAME reader\r\n"));
        // Reading this reply first keeps it out of the byte-exact comparison below and makes sure
        // the name is in place before the client list is searched for it.
        ASSERT_EQ(reader.read(5), "+OK\r\n");
        // One reply is 20010 bytes: "$20000" with its line end takes 8, the value 20000 and the
        // closing line end 2. 600 of them make 12006000 bytes.
        constexpr int kGets = 600; /* 12 MB: far more than the socket holds */
        std::string gets;
        for (int j = 0; j < kGets; j++)
            gets += shape.get;
        // Nothing is read from this connection until the value has been overwritten. Reading
        // earlier would drain the queued replies the test depends on.
        ASSERT_TRUE(reader.send(gets));
        /* Every GET has run once the reader's query buffer is empty; its replies wait. */
        ASSERT_TRUE(waitUntil([&] {
            Reply list = command(ctx_, {"CLIENT", "LIST"});
            std::string text = list.str();
            size_t at = text.find("name=reader ");
            if (at == std::string::npos) return false;
            // The search is narrowed to the reader's own line, since the fields of another client,
            // such as the one asking, would otherwise match.
            std::string line = text.substr(at, text.find('\n', at) - at);
            // An empty query buffer alone would also hold before the requests arrive, so the reply
            // list must be non-empty as well. The spaces around each field make it match as a
            // whole, not as the start of a longer number.
            return line.find(" qbuf=0 ") != std::string::npos &&
                   line.find(" oll=0 ") == std::string::npos;
        }));
        r = command(ctx_, shape.reset);
        ASSERT_TRUE(r);
        const std::string expected = bulk(oldValue);
        for (int j = 0; j < kGets; j++) {
            std::string got = reader.read(expected.size());
            // Comparing inside ASSERT_TRUE keeps a failure from printing two 20000-byte strings.
            ASSERT_TRUE(got == expected) << "reply " << j << " changed";
        }
        // The old replies would also survive if the overwrite had been lost, so the new value is
        // read back too.
        Reply now = command(ctx_, shape.check);
        EXPECT_TRUE(now && now.str() == newValue);
    }
}

// Overflow is judged on the result, not on the argument. 0 - (-2^63) is 2^63 and does not fit,
// while the same argument against -1 does; negating the argument first would fail in both cases.
// Spaces before or after the digits are refused, but leading zeros are accepted: "007" counts as 7
// and becomes 8. A bad increment on a missing key does not create it.
TEST_F(StringsTest, IncrDecrFamily) {
    run({
        {{"INCR", "k"}, integer(1)},
        {{"INCRBY", "k", "41"}, integer(42)},
        {{"DECR", "k"}, integer(41)},
        {{"DECRBY", "k", "50"}, integer(-9)},
        {{"GET", "k"}, bulk("-9")},
        {{"INCRBY", "k", "abc"}, kNotInt},
        {{"INCRBY", "nope", "abc"}, kNotInt},
        {{"EXISTS", "nope"}, integer(0)},
        {{"SET", "k", "9223372036854775807"}, kOk},
        {{"INCR", "k"}, error("ERR increment or decrement would overflow")},
        {{"GET", "k"}, bulk("9223372036854775807")},
        {{"SET", "k", "-9223372036854775808"}, kOk},
        {{"DECR", "k"}, error("ERR increment or decrement would overflow")},
        {{"INCRBY", "k", "-1"}, error("ERR increment or decrement would overflow")},
        {{"SET", "k", "0"}, kOk},
        {{"DECRBY", "k", "-9223372036854775808"},
         error("ERR increment or decrement would overflow")},
        {{"SET", "k", "-1"}, kOk},
        /* judged by the true difference: -1 - (-2^63) = 2^63 - 1 */
        {{"DECRBY", "k", "-9223372036854775808"}, integer(9223372036854775807LL)},
        {{"SET", "k", "1.5"}, kOk},
        {{"INCR", "k"}, kNotInt},
        {{"SET", "k", "1 "}, kOk},
        {{"INCR", "k"}, kNotInt},
        {{"SET", "k", " 1"}, kOk},
        {{"INCR", "k"}, kNotInt},
        {{"SET", "k", ""}, kOk},
        {{"INCR", "k"}, integer(1)}, /* the empty string reads as 0 */
        {{"SET", "k", "007"}, kOk},
        {{"INCR", "k"}, integer(8)},
        {{"RPUSH", "list", "a"}, integer(1)},
        {{"INCR", "list"}, kWrongType},
    });
}

// The value 100000 lies outside the shared range 0-9999, while small and other both start as the
// shared 5, so counting small up to 6 must leave other at 5. The last step, 6 + 100000, carries a
// counter from the shared range to beyond it. STRLEN counts the decimal digits.
TEST_F(StringsTest, CountersStayIntegerEncoded) {
    run({
        {{"SET", "big", "100000"}, kOk},
        {{"INCR", "big"}, integer(100001)},
        {{"INCRBY", "big", "-200002"}, integer(-100001)},
        {{"OBJECT", "ENCODING", "big"}, bulk("int")},
        {{"GET", "big"}, bulk("-100001")},
        {{"SET", "small", "5"}, kOk},
        {{"SET", "other", "5"}, kOk},
        {{"INCR", "small"}, integer(6)},
        {{"GET", "other"}, bulk("5")},
        {{"INCRBY", "small", "100000"}, integer(100006)},
        {{"GET", "small"}, bulk("100006")},
        {{"STRLEN", "small"}, integer(6)},
    });
}

// Three additions of 0.1 must read "0.3", although binary doubles add up to slightly more, so the
// rounding noise may not reach the text. Whole results lose their fraction (15.5 - 5.5 is "10")
// and the exponent form is not kept. "inf" parses as a number and is refused later, by its result,
// hence a different error from "abc".
TEST_F(StringsTest, IncrbyfloatFormatsAndRefusesNonFinite) {
    const std::string kNonFinite = error("ERR increment would produce NaN or Infinity");
    run({
        {{"SET", "k", "5"}, kOk},
        {{"INCRBYFLOAT", "k", "10.5"}, bulk("15.5")},
        {{"GET", "k"}, bulk("15.5")},
        {{"INCRBYFLOAT", "k", "-5.5"}, bulk("10")},
        {{"INCRBYFLOAT", "f", "0.1"}, bulk("0.1")},
        {{"INCRBYFLOAT", "f", "0.1"}, bulk("0.2")},
        {{"INCRBYFLOAT", "f", "0.1"}, bulk("0.3")},
        {{"INCRBYFLOAT", "e", "5.0e3"}, bulk("5000")},
        {{"INCRBYFLOAT", "k", "abc"}, kNotFloat},
        {{"SET", "s", "abc"}, kOk},
        {{"INCRBYFLOAT", "s", "1"}, kNotFloat},
        {{"SET", "s", "inf"}, kOk},
        {{"INCRBYFLOAT", "s", "1"}, kNonFinite},
        {{"GET", "s"}, bulk("inf")},
        {{"INCRBYFLOAT", "n", "inf"}, kNonFinite},
        {{"EXISTS", "n"}, integer(0)},
    });
}

// The first APPEND creates the key, and "12" is stored as an integer. Appending to an existing
// value turns it into text, even though "123" is still a number. The length of an integer counts
// its sign: "-1234" is 5.
TEST_F(StringsTest, AppendAndStrlen) {
    run({
        {{"APPEND", "k", "12"}, integer(2)},
        {{"OBJECT", "ENCODING", "k"}, bulk("int")},
        {{"APPEND", "k", "3"}, integer(3)},
        {{"OBJECT", "ENCODING", "k"}, bulk("raw")},
        {{"GET", "k"}, bulk("123")},
        {{"APPEND", "k", ""}, integer(3)},
        {{"STRLEN", "k"}, integer(3)},
        {{"STRLEN", "nope"}, integer(0)},
        {{"SET", "n", "-1234"}, kOk},
        {{"STRLEN", "n"}, integer(5)},
        {{"APPEND", "n", "5"}, integer(6)},
        {{"GET", "n"}, bulk("-12345")},
        {{"RPUSH", "list", "a"}, integer(1)},
        {{"APPEND", "list", "x"}, kWrongType},
        {{"STRLEN", "list"}, kWrongType},
    });
}

// Offset 0 is the highest bit of the first byte and the reply is the bit's former value. Setting
// bit 7 gives 0x01 and bit 0 gives 0x80. Bit 17 is in byte 2 (17 / 8) at position 1, 0x40, so the
// string grows to 3 bytes with a zero between. The largest offset, 2^32 - 1, falls in byte
// 536870911, the last within 512 MB. The final STRLEN shows that reading past the end does not
// grow the value.
TEST_F(StringsTest, SetbitAndGetbit) {
    const std::string kBitOffset = error("ERR bit offset is not an integer or out of range");
    const std::string kBit = error("ERR bit is not an integer or out of range");
    run({
        {{"SETBIT", "k", "7", "1"}, integer(0)},
        {{"GET", "k"}, bulk("\x01")},
        {{"SETBIT", "k", "7", "1"}, integer(1)},
        {{"SETBIT", "k", "7", "0"}, integer(1)},
        {{"SETBIT", "k", "0", "1"}, integer(0)},
        {{"GET", "k"}, bulk("\x80")},
        {{"SETBIT", "k", "17", "1"}, integer(0)},
        {{"GET", "k"}, bulk(std::string("\x80\x00\x40", 3))},
        {{"GETBIT", "k", "0"}, integer(1)},
        {{"GETBIT", "k", "1"}, integer(0)},
        {{"GETBIT", "k", "17"}, integer(1)},
        {{"GETBIT", "k", "24"}, integer(0)},         /* beyond the end */
        {{"GETBIT", "k", "4294967295"}, integer(0)}, /* the largest offset */
        {{"GETBIT", "nope", "3"}, integer(0)},
        {{"SETBIT", "k", "4294967296", "1"}, kBitOffset},
        {{"SETBIT", "k", "-1", "1"}, kBitOffset},
        {{"SETBIT", "k", "x", "1"}, kBitOffset},
        {{"GETBIT", "k", "4294967296"}, kBitOffset},
        {{"SETBIT", "k", "0", "2"}, kBit},
        {{"SETBIT", "k", "0", "-1"}, kBit},
        {{"SETBIT", "k", "0", "x"}, kBit},
        {{"SETBIT", "nope", "0", "2"}, kBit},
        {{"EXISTS", "nope"}, integer(0)},
        {{"STRLEN", "k"}, integer(3)},
        /* the integer-encoded 1 is the character '1' (0x31): bits 2, 3 and 7 */
        {{"SET", "one", "1"}, kOk},
        {{"GETBIT", "one", "2"}, integer(1)},
        {{"GETBIT", "one", "3"}, integer(1)},
        {{"GETBIT", "one", "7"}, integer(1)},
        {{"GETBIT", "one", "0"}, integer(0)},
        {{"GETBIT", "one", "6"}, integer(0)},
        {{"RPUSH", "list", "a"}, integer(1)},
        {{"SETBIT", "list", "0", "1"}, kWrongType},
        {{"GETBIT", "list", "0"}, kWrongType},
    });
}

/* Reference result of BITOP for strings given as bytes. */
std::string bitopReference(const std::string &op, const std::vector<std::string> &srcs) {
    // The result is as long as the longest source.
    size_t maxlen = 0;
    for (const auto &s : srcs)
        maxlen = std::max(maxlen, s.size());
    std::string out(maxlen, '\0');
    for (size_t j = 0; j < maxlen; j++) {
        // A source that has ended counts as zero bytes. The cast to unsigned char matters because
        // a negative char would widen with its upper bits set.
        auto at = [&](size_t i) {
            return j < srcs[i].size() ? static_cast<unsigned char>(srcs[i][j]) : 0u;
        };
        // At least one source is required, since the first is read unconditionally. With a single
        // source, AND, OR and XOR return a plain copy.
        unsigned v = at(0);
        // The complement also sets the bits above the byte, and the mask removes them. Operation
        // names are compared in upper case here, so callers pass "NOT" even when the command is
        // sent as "not".
        if (op == "NOT") v = ~v & 0xFF;
        for (size_t i = 1; i < srcs.size(); i++) {
            if (op == "AND") v &= at(i);
            if (op == "OR") v |= at(i);
            if (op == "XOR") v ^= at(i);
        }
        out[j] = static_cast<char>(v);
    }
    return out;
}

TEST_F(StringsTest, BitopMatchesByteWiseResult) {
    /* Lengths around the 32-byte word blocks, and more than 16 sources, so that both the
     * word path and the byte path are compared with the reference. */
    std::vector<std::string> srcs;
    // A fixed seed gives the same bytes in each run, so a mismatch can be repeated.
    unsigned seed = 12345;
    for (int i = 0; i < 18; i++) {
        // The first source has 71 bytes, two 32-byte blocks and a tail of 7. The others cycle
        // through 67, 70, 73, 76 and 64, so sources end at different places and the longest is not
        // always the first.
        size_t len = (i == 0) ? 71 : 64 + static_cast<size_t>(i % 5) * 3;
        std::string s(len, '\0');
        for (auto &ch : s) {
            seed = seed * 1103515245u + 12345u;
            // The byte is taken from bits 16 to 23 because the low bits of this kind of generator
            // repeat after a short period.
            ch = static_cast<char>((seed >> 16) & 0xFF);
        }
        srcs.push_back(s);
        ASSERT_TRUE(ex({"SET", "s" + std::to_string(i), s}, kOk));
    }
    for (std::string op : {"AND", "OR", "XOR"}) {
        // The counts 16, 17 and 18 lie on both sides of the 16-source boundary, and 1 covers the
        // plain copy.
        for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{16}, size_t{17}, size_t{18}}) {
            SCOPED_TRACE(op + " of " + std::to_string(n));
            std::vector<std::string> argv = {"BITOP", op, "dest"};
            std::vector<std::string> used(srcs.begin(), srcs.begin() + static_cast<long>(n));
            for (size_t i = 0; i < n; i++)
                argv.push_back("s" + std::to_string(i));
            std::string expected = bitopReference(op, used);
            Reply r = command(ctx_, argv);
            ASSERT_TRUE(replyMatches(r.get(), integer(static_cast<long long>(expected.size()))));
            EXPECT_TRUE(ex({"GET", "dest"}, bulk(expected)));
        }
    }
    // A lower-case operation name is accepted too. Using s0 alone puts the complement through both
    // whole blocks and the 7-byte tail.
    ASSERT_TRUE(ex({"BITOP", "not", "dest", "s0"}, integer(71)));
    EXPECT_TRUE(ex({"GET", "dest"}, bulk(bitopReference("NOT", {srcs[0]}))));
}

// A missing source acts as zero bytes, so AND with one stores 3 zero bytes, but when no source has
// data the destination is removed and the reply is 0. For XOR, "12" against "abc" gives 0x31^0x61
// = 0x50, 0x32^0x62 = 0x50 and, past the end of "12", 0x63. Refused calls leave the destination
// alone.
TEST_F(StringsTest, BitopMissingKeysTypesAndErrors) {
    run({
        {{"SET", "a", "abc"}, kOk},
        {{"BITOP", "AND", "dest", "a", "missing"}, integer(3)},
        {{"GET", "dest"}, bulk(std::string(3, '\0'))},
        {{"BITOP", "OR", "dest", "a", "missing"}, integer(3)},
        {{"GET", "dest"}, bulk("abc")},
        {{"BITOP", "OR", "dest", "missing", "missing2"}, integer(0)},
        {{"EXISTS", "dest"}, integer(0)},
        {{"SET", "n", "12"}, kOk},
        {{"BITOP", "XOR", "dest", "n", "a"}, integer(3)}, /* integer-encoded read as text */
        {{"GET", "dest"}, bulk(std::string("\x50\x50\x63", 3))},
        {{"BITOP", "NOT", "dest", "a", "n"},
         error("ERR BITOP NOT must be called with a single source key.")},
        {{"BITOP", "NAND", "dest", "a"}, kSyntax},
        {{"RPUSH", "list", "x"}, integer(1)},
        {{"BITOP", "AND", "dest", "a", "list"}, kWrongType},
        {{"GET", "dest"}, bulk(std::string("\x50\x50\x63", 3))}, /* untouched */
        {{"BITOP", "AND", "list", "a"}, integer(3)},             /* overwrites any type */
        {{"GET", "list"}, bulk("abc")},
    });
}

TEST_F(StringsTest, Bitcount) {
    std::string big(100, '\0');
    long long bits = 0;
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = static_cast<char>(i * 37 + 11);
        // Without the cast a negative char would widen to an int with 24 extra bits set, and those
        // would be counted.
        bits += __builtin_popcount(static_cast<unsigned char>(big[i]));
    }
    ASSERT_TRUE(ex({"SET", "big", big}, kOk));
    long long middle = 0;
    // Both ends are inclusive, as in the command, and starting at byte 3 makes the range begin off
    // a word boundary.
    for (size_t i = 3; i <= 90; i++)
        middle += __builtin_popcount(static_cast<unsigned char>(big[i]));
    // The bytes of "foobar" hold 4, 6, 6, 3, 3 and 4 set bits, 26 in total, so the last two give
    // 7. A lone start index is a syntax error for an existing key, yet a missing key answers 0
    // before the arguments are judged.
    run({
        {{"BITCOUNT", "nope"}, integer(0)},
        {{"BITCOUNT", "nope", "1"}, integer(0)}, /* the key is looked at first */
        {{"SET", "s", "foobar"}, kOk},
        {{"BITCOUNT", "s"}, integer(26)},
        {{"BITCOUNT", "s", "0", "0"}, integer(4)},
        {{"BITCOUNT", "s", "1", "1"}, integer(6)},
        {{"BITCOUNT", "s", "-2", "-1"}, integer(7)},
        {{"BITCOUNT", "s", "1", "0"}, integer(0)},
        {{"BITCOUNT", "s", "0", "1000"}, integer(26)},
        {{"BITCOUNT", "s", "1"}, kSyntax},
        {{"BITCOUNT", "s", "1", "2", "3"}, kSyntax},
        {{"BITCOUNT", "s", "a", "2"}, kNotInt},
        {{"BITCOUNT", "big"}, integer(bits)},
        {{"BITCOUNT", "big", "3", "90"}, integer(middle)},
        {{"SET", "one", "1"}, kOk},
        {{"BITCOUNT", "one"}, integer(3)},
        {{"RPUSH", "list", "x"}, integer(1)},
        {{"BITCOUNT", "list"}, kWrongType},
    });
}

} // namespace

namespace {

class StringsAofTest : public StringsTest {
  protected:
    // This replaces the base fixture's suite setup, so these tests run on a server of their own
    // that logs writes.
    static void SetUpTestSuite() {
        startSuiteServer(withConfig({"appendonly yes", "appendfsync always"}));
    }
    void SetUp() override {
        StringsTest::SetUp();
        // The base setup has to run first, so that whatever it logs falls before the mark. mark_
        // is still 0 here, which makes aof() return the whole file.
        mark_ = aof().size();
    }
    /* What this test added to the append-only file. */
    std::string aof() const {
        std::string text = readFile(srv_->dir() + "/appendonly.aof");
        // substr throws when its start lies past the end; the min turns a file shorter than the
        // mark into an empty result.
        return text.substr(std::min(mark_, text.size()));
    }
    size_t mark_ = 0;
};

TEST_F(StringsAofTest, IncrbyfloatIsLoggedAsSetOfTheStoredText) {
    ASSERT_TRUE(ex({"SET", "k", "5"}, kOk));
    ASSERT_TRUE(ex({"INCRBYFLOAT", "k", "10.5"}, bulk("15.5")));
    ASSERT_TRUE(ex({"INCRBYFLOAT", "k", "abc"}, kNotFloat)); /* a failure logs nothing */
    // The length 4 and the text 15.5 tell this entry from the one the plain SET k 5 above leaves
    // behind.
    const std::string set = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\n15.5\r\n";
    std::string text;
    // The file is polled, and text keeps the last content read, so the two checks below look at
    // the same content in which the entry was found.
    EXPECT_TRUE(waitUntil([&] { return (text = aof()).find(set) != std::string::npos; }, 5000))
        << text;
    EXPECT_EQ(text.find("INCRBYFLOAT"), std::string::npos) << text;
    EXPECT_EQ(text.find("abc"), std::string::npos) << text;
}

} // namespace

namespace {

TEST_F(StringsTest, KeyspaceEvents) {
    ASSERT_TRUE(ex({"CONFIG", "SET", "notify-keyspace-events", "KA"}, kOk));
    // Events are read on a second connection while the commands go out on the main one. The
    // subscription must be confirmed before the first SET, or its events could be missed.
    kelvoContext *sub = srv_->connect();
    Reply r(kelvoCommand(sub, "PSUBSCRIBE __keyspace@0__:*"));
    ASSERT_TRUE(replyMatches(
        r.get(), proto::array({bulk("psubscribe"), bulk("__keyspace@0__:*"), integer(1)})));
    // Takes one pattern message of four elements, with the channel third and the event fourth.
    // "__keyspace@0__:k" is cut after its first colon, so a "set" event gives "k set". Anything
    // else returns the reply's description, which then appears in the failed comparison.
    auto next = [&] {
        void *reply = nullptr;
        kelvoGetReply(sub, &reply);
        Reply m(reply);
        if (!m || m->type != KELVO_REPLY_ARRAY || m->elements != 4) return describeReply(m.get());
        std::string channel(m->element[2]->str, static_cast<size_t>(m->element[2]->len));
        return channel.substr(channel.find(':') + 1) + " " + m->element[3]->str;
    };
    ASSERT_TRUE(ex({"SET", "k", "1", "EX", "100"}, kOk));
    EXPECT_EQ(next(), "k set");
    EXPECT_EQ(next(), "k expire");
    ASSERT_TRUE(ex({"INCRBY", "k", "2"}, integer(3)));
    EXPECT_EQ(next(), "k incrby");
    ASSERT_TRUE(ex({"INCRBYFLOAT", "k", "0.5"}, bulk("3.5")));
    EXPECT_EQ(next(), "k incrbyfloat");
    ASSERT_TRUE(ex({"APPEND", "k", "x"}, integer(4)));
    EXPECT_EQ(next(), "k append");
    ASSERT_TRUE(ex({"SETRANGE", "k", "0", "y"}, integer(4)));
    EXPECT_EQ(next(), "k setrange");
    // The value is "y.5x" by now. 'y' is 0x79, whose highest bit is clear, hence the former bit 0
    // in the reply.
    ASSERT_TRUE(ex({"SETBIT", "k", "0", "1"}, integer(0)));
    EXPECT_EQ(next(), "k setbit");
    ASSERT_TRUE(ex({"MSET", "a", "1", "b", "2"}, kOk));
    EXPECT_EQ(next(), "a set");
    EXPECT_EQ(next(), "b set");
    ASSERT_TRUE(ex({"BITOP", "AND", "k", "missing"}, integer(0)));
    EXPECT_EQ(next(), "k del"); /* an empty result removes the destination */
    ASSERT_TRUE(ex({"BITOP", "AND", "k", "missing"}, integer(0))); /* nothing to remove */
    ASSERT_TRUE(ex({"SET", "z", "v"}, kOk));
    // Reading "z set" as the very next event proves that the second BITOP published none; the
    // extra SET saves waiting for silence.
    EXPECT_EQ(next(), "z set");
    // The server is shared with later tests, so notifications are switched off again.
    ASSERT_TRUE(ex({"CONFIG", "SET", "notify-keyspace-events", ""}, kOk));
    kelvoFree(sub);
}

} // namespace
