/* Keyspace notifications: which events each "notify-keyspace-events" setting publishes, on
 * which channels and in which order. */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using proto::array;
using proto::bulk;
using proto::integer;

using Argv = std::vector<std::string>;

/* What a subscriber to every keyspace and keyevent channel receives for one event. */
std::string keyspace(int db, std::string_view key, std::string_view event) {
    // The key goes in the channel name and the event in the payload, so keyspace(0, "a", "set")
    // stands for a message "set" on "__keyspace@0__:a". The second element is the pattern that
    // matched, which must equal the one SetUp subscribes with.
    std::string chan = "__keyspace@" + std::to_string(db) + "__:" + std::string(key);
    return array({bulk("pmessage"), bulk("__key*__:*"), bulk(chan), bulk(event)});
}
// Mirror image of keyspace: the event names the channel and the key is the payload. The last two
// parameters are swapped to match, and as both are string views the compiler won't catch a mix-up.
std::string keyevent(int db, std::string_view event, std::string_view key) {
    std::string chan = "__keyevent@" + std::to_string(db) + "__:" + std::string(event);
    return array({bulk("pmessage"), bulk("__key*__:*"), bulk(chan), bulk(key)});
}

/* Protocol texts as describeReply prints them, so that a mismatch reads well. */
std::vector<std::string> describeAll(const std::vector<std::string> &messages) {
    std::vector<std::string> out;
    for (const auto &m : messages) {
        // Each text gets a reader of its own, so nothing left over from one message can affect the
        // next. Parsing the expected texts into replies lets them go through the same
        // describeReply as the received ones in drain.
        kelvoReader *rd = kelvoReaderCreate();
        kelvoReaderFeed(rd, m.data(), m.size());
        void *raw = nullptr;
        kelvoReaderGetReply(rd, &raw);
        Reply r(raw);
        out.push_back(describeReply(r.get()));
        kelvoReaderFree(rd);
    }
    return out;
}

// The commands run in order on one connection, so state carries over: after SELECT 5 the later
// commands act on database 5 and their events name that database.
struct NotifyCase {
    const char *name;
    const char *flags;
    std::vector<Argv> commands;
    std::vector<std::string> messages; /* in delivery order */
};

// googletest finds this by argument-dependent lookup and uses it to show the parameter, which
// would otherwise be printed as raw bytes.
void PrintTo(const NotifyCase &c, std::ostream *os) {
    *os << c.name;
}

// googletest requires these names to be unique within a suite and free of spaces and punctuation,
// which binds the name field of every case.
std::string caseName(const testing::TestParamInfo<NotifyCase> &info) {
    return info.param.name;
}

class NotifyTest : public ::testing::TestWithParam<NotifyCase> {
  protected:
    void SetUp() override {
        srv_ =
            startServer({}, {std::string("notify-keyspace-events \"") + GetParam().flags + "\""});
        // Messages are read from one connection and commands are sent on the other, so pushed
        // messages can't be mistaken for command replies.
        sub_ = srv_.connect();
        ctx_ = srv_.connect();
        // Bounds each read at ten seconds, so a marker that never arrives fails the test instead
        // of hanging it.
        struct timeval tv = {10, 0};
        kelvoSetTimeout(sub_, tv);
        // Both confirmations are read here, before any command runs. Left unread, they would turn
        // up in drain as unexpected messages.
        Reply r1(kelvoCommand(sub_, "PSUBSCRIBE __key*__:*"));
        // The name "end" doesn't match the pattern above, so the marker arrives once, as a
        // "message", and can't be confused with a notification.
        Reply r2(kelvoCommand(sub_, "SUBSCRIBE end"));
        ASSERT_TRUE(r2 && r2->type == KELVO_REPLY_ARRAY);
    }
    void TearDown() override {
        kelvoFree(sub_);
        kelvoFree(ctx_);
        stopServer(srv_);
    }
    /* Every keyspace message up to the marker published after the commands. */
    std::vector<std::string> drain() {
        // The marker is sent on the connection that ran the commands, after their replies were
        // read, so it queues behind their notifications. The reply ":1" says that one subscriber
        // received it.
        Reply m = command(ctx_, {"PUBLISH", "end", "done"});
        EXPECT_EQ(describeReply(m.get()), ":1");
        std::vector<std::string> got;
        // The cap ends the loop even if messages keep coming. It is far above the longest expected
        // list, which has seven entries.
        for (int i = 0; i < 100; i++) {
            void *raw = nullptr;
            if (kelvoGetReply(sub_, &raw) != KELVO_OK) {
                ADD_FAILURE() << "no marker: " << sub_->errstr;
                break;
            }
            Reply r(raw);
            if (replyMatches(r.get(), array({bulk("message"), bulk("end"), bulk("done")}))) break;
            got.push_back(describeReply(r.get()));
        }
        return got;
    }

    TestServer srv_;
    kelvoContext *sub_ = nullptr;
    kelvoContext *ctx_ = nullptr;
};

TEST_P(NotifyTest, PublishesExactlyTheEnabledEvents) {
    const NotifyCase &c = GetParam();
    for (const Argv &argv : c.commands) {
        // Checking each reply matters most for cases that expect no messages: a rejected command
        // would publish nothing and the case would pass for the wrong reason.
        Reply r = command(ctx_, argv);
        ASSERT_TRUE(r) << argv[0];
        ASSERT_NE(r->type, KELVO_REPLY_ERROR) << argv[0] << ": " << describeReply(r.get());
    }
    // Comparing whole vectors catches missing, extra and reordered messages alike.
    EXPECT_EQ(drain(), describeAll(c.messages));
}

/* DEBUG POPULATE makes keys "key:0", "key:1", ... without raising events. */
const NotifyCase kNotifyCases[] = {
    {"KeyspaceFirstThenKeyevent",
     "KEg",
     {{"DEBUG", "POPULATE", "1"}, {"DEL", "key:0"}},
     {keyspace(0, "key:0", "del"), keyevent(0, "del", "key:0")}},
    {"GenericEventsOnTheKeyChannel",
     "Kg",
     {{"DEBUG", "POPULATE", "1"},
      {"EXPIRE", "key:0", "100"},
      {"RENAME", "key:0", "b"},
      {"RENAMENX", "b", "c"},
      {"EXPIRE", "c", "0"},
      {"SELECT", "5"},
      {"DEBUG", "POPULATE", "1"},
      {"DEL", "key:0", "missing"}},
     {keyspace(0, "key:0", "expire"), keyspace(0, "key:0", "rename_from"),
      keyspace(0, "b", "rename_to"), keyspace(0, "b", "rename_from"), keyspace(0, "c", "rename_to"),
      keyspace(0, "c", "del"), keyspace(5, "key:0", "del")}},
    {"GenericEventsOnTheEventChannel",
     "Eg",
     {{"DEBUG", "POPULATE", "1"},
      {"PEXPIREAT", "key:0", "99999999999999"},
      {"EXPIREAT", "key:0", "1"}},
     {keyevent(0, "expire", "key:0"), keyevent(0, "del", "key:0")}},
    /* These change keys but raise no event of any class. */
    {"SilentCommands",
     "KEA",
     {{"DEBUG", "POPULATE", "1"},
      {"PEXPIREAT", "key:0", "99999999999999"},
      {"PERSIST", "key:0"},
      {"MOVE", "key:0", "1"},
      {"FLUSHDB"},
      {"FLUSHALL"},
      {"DEL", "missing"}},
     {keyspace(0, "key:0", "expire"), keyevent(0, "expire", "key:0")}},
    {"ClassWithoutChannelPublishesNothing",
     "g",
     {{"DEBUG", "POPULATE", "1"}, {"DEL", "key:0"}},
     {}},
    {"ChannelsWithoutClassPublishNothing",
     "KE",
     {{"DEBUG", "POPULATE", "1"}, {"DEL", "key:0"}},
     {}},
    {"OtherClassesStayQuiet", "KEl$", {{"DEBUG", "POPULATE", "1"}, {"DEL", "key:0"}}, {}},
    /* One case per type class: the commands of each type raise their own events. */
    {"StringClass", "K$", {{"SET", "a", "v"}, {"DEL", "a"}}, {keyspace(0, "a", "set")}},
    {"SetClass",
     "Ks",
     {{"SADD", "s", "m"}, {"SREM", "s", "m"}},
     {keyspace(0, "s", "sadd"), keyspace(0, "s", "srem")}},
    {"SortedSetClass",
     "Ez",
     {{"ZADD", "z", "1", "m"}, {"ZINCRBY", "z", "1", "m"}, {"ZREM", "z", "m"}},
     {keyevent(0, "zadd", "z"), keyevent(0, "zincr", "z"), keyevent(0, "zrem", "z")}},
    {"ListClass",
     "Kl",
     {{"RPUSH", "l", "a"}, {"LPOP", "l"}},
     {keyspace(0, "l", "rpush"), keyspace(0, "l", "lpop")}},
    {"HashClass",
     "Kh",
     {{"HSET", "h", "f", "v"}, {"HDEL", "h", "f"}},
     {keyspace(0, "h", "hset"), keyspace(0, "h", "hdel")}},
};

INSTANTIATE_TEST_SUITE_P(Flags, NotifyTest, ::testing::ValuesIn(kNotifyCases), caseName);

/* Expiry found on access is class x, separate from the generic class and from eviction. */
class NotifyExpiredTest : public NotifyTest {};

TEST_P(NotifyExpiredTest, ExpiredKeyIsReported) {
    ASSERT_EQ(describeReply(command(ctx_, {"DEBUG", "POPULATE", "1"}).get()), "+\"OK\"");
    /* Far enough ahead that a slow server cannot find it already past (then it is a DEL). */
    ASSERT_EQ(describeReply(command(ctx_, {"PEXPIRE", "key:0", "50"}).get()), ":1");
    // The polling does more than wait: EXISTS is the access that finds the key expired. Once it
    // answers ":0", the event precedes the marker that drain publishes.
    ASSERT_TRUE(waitUntil([&] {
        return describeReply(command(ctx_, {"EXISTS", "key:0"}).get()) == ":0";
    }));
    EXPECT_EQ(drain(), describeAll(GetParam().messages));
}

// The command lists are empty because the test body issues the commands itself. Its PEXPIRE raises
// "expire" in the generic class, which is why the "KEg" case expects that event but no "expired".
const NotifyCase kExpiredCases[] = {
    {"KeyspaceOnly", "Kx", {}, {keyspace(0, "key:0", "expired")}},
    {"Both", "KEx", {}, {keyspace(0, "key:0", "expired"), keyevent(0, "expired", "key:0")}},
    {"EvictedClassIsNotExpired", "KEe", {}, {}},
    {"GenericClassIsNotExpired",
     "KEg",
     {},
     {keyspace(0, "key:0", "expire"), keyevent(0, "expire", "key:0")}},
};

INSTANTIATE_TEST_SUITE_P(Flags, NotifyExpiredTest, ::testing::ValuesIn(kExpiredCases), caseName);

/* A setting with any other letter stops the start-up with the report of the line. */
TEST(NotifyConfig, InvalidClassLetterStopsStartup) {
    // "Kk" has a valid letter followed by an invalid one, the quotes in "KEA " keep the trailing
    // space as part of the value, and the bare a differs from the valid A only in case.
    for (const char *bad : {"\"Kk\"", "\"KEA \"", "a"}) {
        SCOPED_TRACE(bad);
        ServerOptions o;
        o.config = {std::string("notify-keyspace-events ") + bad};
        // The server is expected to exit during start-up, so there would be no ping to wait for.
        o.waitForPing = false;
        TestServer srv = startServerWith(o);
        // This is a raw wait status, so a normal exit must be established before the exit code is
        // read; death by a signal fails at the first check.
        int status = srv.waitExit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // The report repeats the line as written, including any quotes, so bad is inserted
        // unchanged.
        std::string report = ">>> 'notify-keyspace-events " + std::string(bad) +
                             "'\nInvalid event class character. Use 'g$lshzxeA'.\n";
        EXPECT_NE(srv.log().find(report), std::string::npos) << srv.log();
    }
}

} // namespace
