/* The slow log in process: threshold, argument trimming, ids, the length bound. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo.h"
#include "server_env.h"
#include "slowlog.h"

namespace {

// Registered while the program's globals are initialised, so the server defaults and shared
// objects exist before the first test runs.
const auto *const kEnv = addServerEnvironment(ServerSetup::defaults);

class SlowlogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Taken before slowlogInit(), so the list itself is part of the balance that TearDown
        // checks.
        before_ = zmalloc_used_memory();
        slowlogInit();
        // A threshold of 0 logs every push whatever its duration; tests that need another limit
        // set it themselves.
        server.slowlog_log_slower_than = 0;
        server.slowlog_max_len = 128;
    }
    void TearDown() override {
        listRelease(server.slowlog);
        server.slowlog = nullptr;
        EXPECT_EQ(zmalloc_used_memory(), before_); /* entries and their arguments released */
    }
    // Logs one command made of args. The references created here are dropped right after the call,
    // so whatever the log keeps must be held by its own references or copies.
    void push(const std::vector<std::string> &args, long long duration) {
        std::vector<robj *> argv;
        for (const auto &a : args)
            argv.push_back(createStringObject(a.data(), a.size()));
        slowlogPushEntryIfNeeded(argv.data(), static_cast<int>(argv.size()), duration);
        for (robj *o : argv)
            decrRefCount(o);
    }
    // New entries go in at the head, so the first node is the latest. The log must hold at least
    // one entry.
    slowlogEntry *newest() {
        return static_cast<slowlogEntry *>(listNodeValue(listFirst(server.slowlog)));
    }
    // Decoding gives text for integer-encoded arguments too. It returns a reference that has to be
    // dropped, or the memory check in TearDown would fail.
    static std::string arg(slowlogEntry *se, int j) {
        robj *o = getDecodedObject(se->argv[j]);
        std::string s(static_cast<sds>(o->ptr), sdslen(static_cast<sds>(o->ptr)));
        decrRefCount(o);
        return s;
    }
    size_t before_ = 0;
};

TEST_F(SlowlogTest, ThresholdDecidesWhatIsLogged) {
    server.slowlog_log_slower_than = 100;
    push({"get", "a"}, 99);
    EXPECT_EQ(listLength(server.slowlog), 0u);
    push({"get", "b"}, 100); /* at least the threshold */
    ASSERT_EQ(listLength(server.slowlog), 1u);
    EXPECT_EQ(newest()->duration, 100);
    EXPECT_EQ(arg(newest(), 1), "b");
    server.slowlog_log_slower_than = -1; /* disabled, however slow */
    push({"get", "c"}, 1000000);
    EXPECT_EQ(listLength(server.slowlog), 1u);
}

TEST_F(SlowlogTest, ManyArgumentsKeepThirtyOneAndACount) {
    std::vector<std::string> args;
    for (int i = 0; i < 40; i++)
        args.push_back("a" + std::to_string(i));
    push(args, 5);
    slowlogEntry *se = newest();
    // Of 40 arguments, 31 stay and the last slot holds the summary: 40 - 31 = 9 more.
    ASSERT_EQ(se->argc, SLOWLOG_ENTRY_MAX_ARGC);
    EXPECT_EQ(arg(se, 30), "a30");
    EXPECT_EQ(arg(se, 31), "... (9 more arguments)");

    args.resize(32); /* exactly the maximum: nothing trimmed */
    push(args, 5);
    ASSERT_EQ(newest()->argc, 32);
    EXPECT_EQ(arg(newest(), 31), "a31");
}

TEST_F(SlowlogTest, LongStringsKeepTheirFirstBytesAndACount) {
    std::string big(200, 'x');
    std::string exact(SLOWLOG_ENTRY_MAX_STRING, 'y');
    push({"set", big, exact}, 5);
    // 200 bytes are cut to 128, which leaves 72 to report. The third argument is exactly at the
    // limit and stays whole.
    EXPECT_EQ(arg(newest(), 1), std::string(128, 'x') + "... (72 more bytes)");
    EXPECT_EQ(arg(newest(), 2), exact);
}

TEST_F(SlowlogTest, IdsGrowAcrossResetAndTheLengthIsBounded) {
    push({"a"}, 1);
    push({"b"}, 1);
    // slowlogInit() starts the ids over for each test, so "a" got 0 and "b" got 1.
    EXPECT_EQ(newest()->id, 1);
    slowlogReset();
    EXPECT_EQ(listLength(server.slowlog), 0u);
    push({"c"}, 1);
    // The reset empties the list but not the id counter, so "c" follows on with 2.
    EXPECT_EQ(newest()->id, 2);

    // The new bound takes effect at the next push. With "c" still logged, "d" fills the two places
    // and "e" pushes "c" out.
    server.slowlog_max_len = 2;
    push({"d"}, 1);
    push({"e"}, 1);
    ASSERT_EQ(listLength(server.slowlog), 2u); /* the oldest fell off the tail */
    EXPECT_EQ(arg(newest(), 0), "e");
    // With a bound of 0 even the entry just added is dropped again.
    server.slowlog_max_len = 0;
    push({"f"}, 1);
    EXPECT_EQ(listLength(server.slowlog), 0u);
}

} // namespace
