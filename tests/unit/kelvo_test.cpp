/* Unit tests of the server core: the command table, the order of the dispatcher's checks,
 * call() statistics, the log line format, the constant-time comparison and the open-files
 * limit. */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kelvo.h"
#include "server_env.h"

namespace {

// Set up before main() runs, as it is a namespace-scope object. The pointer is kept because the
// log test writes into the environment's directory.
const auto *const kEnv = addServerEnvironment(ServerSetup::listening);

// Collects the replies queued for a client without consuming them: first the fixed buffer, then
// the list of reply objects, skipping those without a string. Lengths come from bufpos and
// sdslen(), so zero bytes in a reply survive.
std::string pendingOutput(kelvoClient *c) {
    std::string out(c->buf, c->bufpos);
    listIter li;
    listNode *ln;
    listRewind(c->reply, &li);
    while ((ln = listNext(&li)) != nullptr) {
        robj *o = static_cast<robj *>(listNodeValue(ln));
        if (o->ptr) out.append(static_cast<const char *>(o->ptr), sdslen(static_cast<sds>(o->ptr)));
    }
    return out;
}

// Feeds requests straight into a client's query buffer and reads the replies from its output
// buffers, so no event loop is needed. The client sits on one end of a socket pair, and peer_
// keeps the other end open for the length of the test.
class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer_ = fds[1];
        c_ = createClient(fds[0]);
        ASSERT_NE(c_, nullptr);
    }
    // Password and loading flag are server-wide, so they are reset here, even after a failed
    // assertion, to keep one test from affecting the next.
    void TearDown() override {
        freeClient(c_);
        close(peer_);
        zfree(server.requirepass);
        server.requirepass = nullptr;
        server.loading = 0;
    }
    // Runs one batch of requests and returns its replies. Rewinding bufpos drops the replies of
    // earlier batches from the fixed buffer; the reply list is left alone, so this suits short
    // replies that stay in the buffer. A batch may hold several requests, answered in order.
    std::string run(std::string_view requests) {
        c_->bufpos = 0;
        c_->querybuf = sdscatlen(c_->querybuf, requests.data(), requests.size());
        processInputBuffer(c_);
        return pendingOutput(c_);
    }
    kelvoClient *c_ = nullptr;
    int peer_ = -1;
};

TEST_F(DispatchTest, ChecksRunInOrder) {
    // Has to be a zmalloc'ed copy, because TearDown releases it with zfree().
    server.requirepass = zstrdup("pw");
    /* Unknown commands and arity come before authentication; QUIT before everything. */
    EXPECT_EQ(run("NOPE\r\nPING x\r\nPING\r\nAUTH pw\r\nPING\r\n"),
              "-ERR unknown command 'NOPE'\r\n-ERR wrong number of arguments for 'ping' command\r\n"
              "-NOAUTH Authentication required.\r\n+OK\r\n+PONG\r\n");
    /* While loading only commands flagged l run. */
    server.loading = 1;
    EXPECT_EQ(run("PING\r\nAUTH pw\r\n"),
              "-LOADING Kelvo is loading the dataset in memory\r\n+OK\r\n");
}

TEST_F(DispatchTest, RefusalsInsideMultiMarkTheTransaction) {
    server.requirepass = zstrdup("pw");
    // Sets the flag directly instead of sending MULTI, which would itself be refused without a
    // password. PING then fails authentication, and that must mark the transaction.
    c_->flags |= KELVO_MULTI;
    run("PING\r\n");
    EXPECT_TRUE(c_->flags & KELVO_DIRTY_EXEC);
    // Both flags are cleared so that the second half cannot pass or fail on what the first one
    // left behind.
    c_->flags &= ~(KELVO_MULTI | KELVO_DIRTY_EXEC);
    /* The loading refusal does not mark it. */
    zfree(server.requirepass);
    // Without a password the authentication check lets PING through to the loading check. The null
    // also keeps TearDown from freeing the string again.
    server.requirepass = nullptr;
    server.loading = 1;
    c_->flags |= KELVO_MULTI;
    run("PING\r\n");
    EXPECT_FALSE(c_->flags & KELVO_DIRTY_EXEC);
    c_->flags &= ~KELVO_MULTI;
}

TEST_F(DispatchTest, CallCountsCommandsAndTime) {
    sds name = sdsnew("PiNg");
    kelvoCommand *ping = lookupCommand(name); /* names match without regard to case */
    sdsfree(name);
    ASSERT_NE(ping, nullptr);
    // The counters are compared with their starting values, since other tests in the process may
    // already have run commands.
    long long calls = ping->calls, total = server.stat_numcommands;
    // Two inline requests and one in the bulk format, in lower case: all three must count for the
    // same table entry.
    EXPECT_EQ(run("PING\r\nPING\r\n*1\r\n$4\r\nping\r\n"), "+PONG\r\n+PONG\r\n+PONG\r\n");
    EXPECT_EQ(ping->calls, calls + 3);
    EXPECT_EQ(server.stat_numcommands, total + 3);
    EXPECT_EQ(c_->lastcmd, ping);
    resetCommandTableStats();
    EXPECT_EQ(ping->calls, 0);
    EXPECT_EQ(ping->microseconds, 0);
}

TEST(CommandTable, FlagsFromLetters) {
    struct Case {
        const char *name;
        int flags;
    } cases[] = {
        {"auth", KELVO_CMD_READONLY | KELVO_CMD_NOSCRIPT | KELVO_CMD_LOADING},
        {"shutdown", KELVO_CMD_ADMIN | KELVO_CMD_READONLY | KELVO_CMD_LOADING},
        {"monitor", KELVO_CMD_ADMIN | KELVO_CMD_READONLY | KELVO_CMD_NOSCRIPT},
        {"time", KELVO_CMD_READONLY | KELVO_CMD_RANDOM},
        {"client", KELVO_CMD_ADMIN | KELVO_CMD_READONLY},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        kelvoCommand *cmd = lookupCommandByCString(tc.name);
        ASSERT_NE(cmd, nullptr);
        // Compares the whole flag word, so a superfluous flag fails the test just as a missing one
        // does.
        EXPECT_EQ(cmd->flags, tc.flags);
    }
    EXPECT_EQ(lookupCommandByCString("no-such-command"), nullptr);
}

/* The table's rows, as INFO commandstats lists them, follow the canonical command order; every
 * registered command is one of the canonical ones. Commands still missing are skipped, so a
 * command added later must go in its own place. */
TEST(CommandTable, RowsFollowTheCanonicalOrder) {
    const std::string order =
        "get set setnx setex psetex append strlen del exists setbit getbit setrange getrange "
        "substr incr decr mget rpush lpush rpushx lpushx linsert rpop lpop brpop brpoplpush "
        "blpop llen lindex lset lrange ltrim lrem rpoplpush sadd srem smove sismember scard "
        "spop srandmember sinter sinterstore sunion sunionstore sdiff sdiffstore smembers "
        "zadd zincrby zrem zremrangebyscore zremrangebyrank zunionstore zinterstore zrange "
        "zrangebyscore zrevrangebyscore zcount zrevrange zcard zscore zrank zrevrank hset "
        "hsetnx hget hmset hmget hincrby hincrbyfloat hdel hlen hkeys hvals hgetall hexists "
        "incrby decrby incrbyfloat getset mset msetnx randomkey select move rename renamenx "
        "expire expireat pexpire pexpireat keys dbsize auth ping echo save bgsave "
        "bgrewriteaof shutdown lastsave type multi exec discard sync psync replconf flushdb "
        "flushall sort info monitor ttl pttl persist slaveof debug config subscribe "
        "unsubscribe psubscribe punsubscribe publish pubsub watch unwatch cluster restore "
        "restore-asking migrate asking dump object client eval evalsha slowlog script time "
        "bitop bitcount";
    std::vector<std::string> registered;
    // A dictionary yields its entries in hash order, so this pass only collects the names; the
    // expected order comes from walking the canonical list below.
    dictIterator *di = dictGetIterator(server.orig_commands);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *cmd = static_cast<kelvoCommand *>(dictGetVal(de));
        // A nonzero count for every command, because each registered one is expected to have a
        // row, whether or not it has been run.
        cmd->calls = 1;
        registered.push_back(cmd->name);
    }
    dictReleaseIterator(di);
    std::vector<std::string> expected;
    std::istringstream words(order);
    for (std::string name; words >> name;)
        if (std::find(registered.begin(), registered.end(), name) != registered.end())
            expected.push_back(name);
    // A registered name that is absent from the list never reaches expected, which leaves that
    // vector shorter.
    EXPECT_EQ(expected.size(), registered.size()) << "a command outside the canonical list";

    sds info = genKelvoInfoString("commandstats");
    std::vector<std::string> listed;
    // The stream keeps its own copy of the text, so info can be freed before the lines are read.
    std::istringstream lines(std::string(info, sdslen(info)));
    sdsfree(info);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("cmdstat_", 0) == 0) listed.push_back(line.substr(8, line.find(':') - 8));
    // Wipes the invented call counts before the comparison, so they are gone even if it fails.
    resetCommandTableStats();
    EXPECT_EQ(listed, expected);
}

// Zero means equal, as with strcmp(). "secret" is a prefix of "secret2", so a comparison that
// stopped at the shorter length would wrongly match. At 512 characters a string still matches
// itself; at 513 it no longer does.
TEST(Core, TimeIndependentCompare) {
    EXPECT_EQ(time_independent_strcmp("secret", "secret"), 0);
    EXPECT_NE(time_independent_strcmp("secret", "secreT"), 0);
    EXPECT_NE(time_independent_strcmp("secret", "secret2"), 0);
    EXPECT_NE(time_independent_strcmp("", "x"), 0);
    EXPECT_EQ(time_independent_strcmp("", ""), 0);
    std::string p512(512, 'p'), p513(513, 'p');
    EXPECT_EQ(time_independent_strcmp(p512.c_str(), p512.c_str()), 0);
    EXPECT_NE(time_independent_strcmp(p513.c_str(), p513.c_str()), 0); /* too long never matches */
}

TEST(Core, LogLineFormatAndLevels) {
    std::string path = kEnv->dir() + "/log";
    // The log is pointed at a private file for these four calls, then the saved pointer is put
    // back and the temporary copy freed.
    char *saved = server.logfile;
    server.logfile = zstrdup(path.c_str());
    // At this level the VERBOSE line must vanish, which is proved below by "kept notice" being the
    // first line in the file.
    server.verbosity = KELVO_NOTICE;
    kelvoLog(KELVO_VERBOSE, "dropped %d", 1);
    kelvoLog(KELVO_NOTICE, "kept %s", "notice");
    kelvoLog(KELVO_WARNING, "%s", std::string(2000, 'w').c_str()); /* cut at 1023 bytes */
    kelvoLogRaw(KELVO_NOTICE | KELVO_LOG_RAW, "raw text\n");
    zfree(server.logfile);
    server.logfile = saved;
    server.verbosity = KELVO_WARNING;

    std::ifstream in(path);
    std::string l1, l2, l3;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    std::string pid = "[" + std::to_string(getpid()) + "] ";
    ASSERT_EQ(l1.substr(0, pid.size()), pid);
    /* "[pid] 05 Mar 14:03:07.042 * message" */
    std::string stamp = l1.substr(pid.size(), 19);
    // 19 characters: two for the day, three for the month, eight for the time and three for the
    // milliseconds, plus two spaces and a dot. That places the separators at 2, 6 and 15.
    EXPECT_EQ(stamp.size(), 19u);
    EXPECT_EQ(stamp[2], ' ');
    EXPECT_EQ(stamp[6], ' ');
    EXPECT_EQ(stamp[15], '.');
    EXPECT_EQ(l1.substr(pid.size() + 19), " * kept notice");
    EXPECT_EQ(l2.substr(pid.size() + 19, 3), " # ");
    // The 1023-byte limit applies to the message alone; the pid, the time stamp and the
    // three-character level mark come on top.
    EXPECT_EQ(l2.size(), pid.size() + 19 + 3 + 1023);
    // A raw line has no pid, time stamp or level mark.
    EXPECT_EQ(l3, "raw text");
    unlink(path.c_str());
}

TEST(Core, OpenFilesLimitIsRaisedForMaxclients) {
    /* In a child: the limits of the test process itself stay as they are. */
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status: 0 for success, 1 for a wrong limit, 2 if the hard
    // limit is too low to try, 3 if lowering the soft limit failed. _exit() keeps it from running
    // the parent's exit handlers or flushing its buffered output a second time.
    if (pid == 0) {
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_max < 600) _exit(2);
        lim.rlim_cur = 256;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
        server.maxclients = 500;
        adjustOpenFilesLimit();
        getrlimit(RLIMIT_NOFILE, &lim);
        // 532 is the 500 clients plus 32 further descriptors. maxclients must stay at 500, since
        // the hard limit leaves room for all of them.
        _exit(lim.rlim_cur == 532 && server.maxclients == 500 ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Core, HashTablesShrinkBelowTenPercent) {
    dict *d = dictCreate(&keyptrDictType, nullptr);
    // A new dictionary has no table yet, so being empty does not make it a candidate for
    // shrinking.
    EXPECT_FALSE(htNeedsResize(d));
    ASSERT_EQ(dictExpand(d, 128), DICT_OK);
    // The test keeps ownership of the keys: neither dictDelete() nor dictRelease() frees them, so
    // the loop at the end releases all 13, the deleted one included.
    sds keys[13];
    for (int j = 0; j < 13; j++) {
        keys[j] = sdsfromlonglong(j);
        dictAdd(d, keys[j], nullptr);
    }
    EXPECT_FALSE(htNeedsResize(d)); /* 13 of 128 is over 10 % */
    dictDelete(d, keys[12]);
    EXPECT_TRUE(htNeedsResize(d)); /* 12 of 128 is under */
    dictRelease(d);
    for (sds k : keys)
        sdsfree(k);
}

/* A broken invariant in any module, the leaf ones included, takes the server's one assertion
 * path: the report with the expression's own text, then the crash report. */
TEST(CoreDeathTest, EveryModuleAssertsThroughTheServerReport) {
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO); /* the log goes to standard output */
            sds s = sdsnew("ab");
            sdsIncrLen(s, 5);
        },
        "KELVO BUG REPORT START.*=== ASSERTION FAILED ===.*==> sds.c:[0-9]+ 'incr >= 0");
}

} // namespace
