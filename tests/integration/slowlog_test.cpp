/* SLOWLOG against a running server: what each entry holds, GET's count, LEN, RESET and the
 * error replies. */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "harness.h"

namespace {

// Drives one server, shared by the whole suite, with a logging threshold of 0 so that even the
// fastest command leaves an entry. A RESET before each test drops what earlier tests logged. A
// command is logged only after it has run, so SLOWLOG commands count too, but show up first in the
// reply to the next one. The expected counts therefore depend on the exact sequence of commands
// sent, and an extra command in a test shifts them.
class SlowlogTest : public SharedServerTest<SlowlogTest, Flush::never> {
  protected:
    static void SetUpTestSuite() { startSuiteServer(withConfig({"slowlog-log-slower-than 0"})); }
    void SetUp() override {
        SharedServerTest::SetUp();
        expectReply(ctx_, {"SLOWLOG", "RESET"}, "+OK\r\n");
    }
};

TEST_F(SlowlogTest, EveryCommandIsLoggedNewestFirst) {
    /* The RESET itself is the first entry: logging follows the command it measures. */
    expectReply(ctx_, {"SLOWLOG", "LEN"}, ":1\r\n");
    std::string big(200, 'x');
    // Taken before the command is sent, so that the entry's timestamp, in whole seconds, must fall
    // between this and the time of the check.
    time_t before = time(nullptr);
    expectReply(ctx_, {"SADD", "s", big}, ":1\r\n");
    Reply r = command(ctx_, {"SLOWLOG", "GET", "1"});
    ASSERT_EQ(r->type, KELVO_REPLY_ARRAY);
    ASSERT_EQ(r->elements, 1u);
    kelvoReply *e = r->element[0];
    ASSERT_EQ(e->elements, 4u);
    ASSERT_EQ(e->element[0]->type, KELVO_REPLY_INTEGER);
    ASSERT_EQ(e->element[1]->type, KELVO_REPLY_INTEGER);
    EXPECT_GE(e->element[1]->integer, before);
    EXPECT_LE(e->element[1]->integer, time(nullptr));
    ASSERT_EQ(e->element[2]->type, KELVO_REPLY_INTEGER);
    EXPECT_GE(e->element[2]->integer, 0);
    // Arguments keep their first 128 bytes and the rest is counted: 200 - 128 = 72.
    EXPECT_TRUE(replyMatches(
        e->element[3], proto::array({proto::bulk("SADD"), proto::bulk("s"),
                                     proto::bulk(std::string(128, 'x') + "... (72 more bytes)")})));
    long long id = e->element[0]->integer;

    /* Ids keep growing across a reset; the default count is 10, a negative count is all. */
    expectReply(ctx_, {"SLOWLOG", "RESET"}, "+OK\r\n");
    for (int i = 0; i < 12; i++)
        expectReply(ctx_, {"PING"}, "+PONG\r\n");
    Reply ten = command(ctx_, {"SLOWLOG", "GET"});
    ASSERT_EQ(ten->elements, 10u);
    EXPECT_GT(ten->element[9]->element[0]->integer, id);
    // Ten consecutive entries span nine steps, so the newest id is the oldest plus 9 and no id was
    // skipped.
    EXPECT_EQ(ten->element[0]->element[0]->integer, ten->element[9]->element[0]->integer + 9);
    EXPECT_TRUE(replyMatches(ten->element[0]->element[3], proto::array({proto::bulk("PING")})));
    Reply every = command(ctx_, {"SLOWLOG", "GET", "-1"});
    EXPECT_EQ(every->elements, 14u); /* RESET, 12 PINGs, the first GET */
    // The smallest 64-bit integer has no positive counterpart, so it cannot simply be negated. It
    // returns the 14 entries above plus the GET -1.
    Reply lowest = command(ctx_, {"SLOWLOG", "GET", "-9223372036854775808"}); /* no overflow */
    ASSERT_TRUE(lowest);
    EXPECT_EQ(lowest->elements, 15u);
    expectReply(ctx_, {"SLOWLOG", "GET", "0"}, "*0\r\n");
}

TEST_F(SlowlogTest, LongArgumentListsAreCut) {
    std::vector<std::string> argv = {"SADD", "s"};
    for (int i = 0; i < 38; i++)
        argv.push_back("m" + std::to_string(i));
    Reply added = command(ctx_, argv);
    ASSERT_EQ(added->type, KELVO_REPLY_INTEGER);
    Reply r = command(ctx_, {"SLOWLOG", "GET", "1"});
    // SADD, s and 38 members make 40 arguments. The entry holds 32 slots: 31 arguments and a
    // marker for the other 9. Slot 30 is m28 because two arguments precede m0.
    kelvoReply *args = r->element[0]->element[3];
    ASSERT_EQ(args->elements, 32u);
    EXPECT_STREQ(args->element[30]->str, "m28");
    EXPECT_STREQ(args->element[31]->str, "... (9 more arguments)");
}

TEST_F(SlowlogTest, ThresholdAndLengthApplyAtOnce) {
    expectReply(ctx_, {"CONFIG", "SET", "slowlog-max-len", "2"}, "+OK\r\n");
    expectReply(ctx_, {"PING"}, "+PONG\r\n");
    // RESET, CONFIG SET and PING would make three entries; the new limit drops the oldest.
    expectReply(ctx_, {"SLOWLOG", "LEN"}, ":2\r\n");
    // A negative threshold turns logging off, so even the RESET below leaves no entry.
    expectReply(ctx_, {"CONFIG", "SET", "slowlog-log-slower-than", "-1"}, "+OK\r\n");
    expectReply(ctx_, {"SLOWLOG", "RESET"}, "+OK\r\n");
    expectReply(ctx_, {"PING"}, "+PONG\r\n");
    expectReply(ctx_, {"SLOWLOG", "LEN"}, ":0\r\n");
    expectReply(ctx_, {"CONFIG", "SET", "slowlog-log-slower-than", "1000000000"}, "+OK\r\n");
    expectReply(ctx_, {"PING"}, "+PONG\r\n");
    expectReply(ctx_, {"SLOWLOG", "LEN"}, ":0\r\n");
    // The server outlives this test, so both settings are put back for tests that run later.
    expectReply(ctx_, {"CONFIG", "SET", "slowlog-log-slower-than", "0"}, "+OK\r\n");
    expectReply(ctx_, {"CONFIG", "SET", "slowlog-max-len", "128"}, "+OK\r\n");
}

TEST_F(SlowlogTest, ErrorReplies) {
    const std::string usage =
        "-ERR Unknown SLOWLOG subcommand or wrong # of args. Try GET, RESET, LEN.\r\n";
    expectReply(ctx_, {"SLOWLOG", "FOO"}, usage);
    expectReply(ctx_, {"SLOWLOG", "LEN", "1"}, usage);
    expectReply(ctx_, {"SLOWLOG", "RESET", "1"}, usage);
    expectReply(ctx_, {"SLOWLOG", "GET", "1", "2"}, usage);
    // The argument count is right here, so the number itself is what gets rejected.
    expectReply(ctx_, {"SLOWLOG", "GET", "x"}, "-ERR value is not an integer or out of range\r\n");
    expectReply(ctx_, {"SLOWLOG"}, "-ERR wrong number of arguments for 'slowlog' command\r\n");
}

} // namespace
