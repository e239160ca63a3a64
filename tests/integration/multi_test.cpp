/* Transactions: the exact replies of MULTI, EXEC, DISCARD, WATCH and UNWATCH, refusals while
 * queueing, every kind of write that breaks a WATCH (and the ones that must not), blocking
 * pops inside a transaction, what the append-only file, the slow log, MONITOR and CLIENT LIST
 * see, and the memory a transaction leaves behind. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "persist_util.h"
#include "raw_socket.h"

namespace {

using proto::array;
using proto::bulk;
using proto::error;
using proto::integer;
using proto::nil;
using proto::request;
using proto::status;

const std::string kOk = "+OK\r\n";
const std::string kQueued = "+QUEUED\r\n";
const std::string kExecAbort = "-EXECABORT Transaction discarded because of previous errors.\r\n";

/* A command line for traces: the arguments joined by spaces. */
std::string joined(const std::vector<std::string> &argv) {
    std::string out;
    for (const auto &a : argv)
        out += (out.empty() ? "" : " ") + a;
    return out;
}

/* Every request of a pipeline in protocol text. */
std::string requests(const std::vector<std::vector<std::string>> &cmds) {
    std::string out;
    for (const auto &c : cmds)
        out += request(c);
    return out;
}

class MultiTest : public SharedServerTest<MultiTest> {
  protected:
    void TearDown() override {
        for (kelvoContext *c : extra_)
            kelvoFree(c);
        extra_.clear();
        SharedServerTest::TearDown();
    }
    /* Another connection, freed by TearDown; replies wait at most 10 s. */
    kelvoContext *client() {
        kelvoContext *c = srv_->connect();
        struct timeval tv = {10, 0};
        kelvoSetTimeout(c, tv);
        extra_.push_back(c);
        return c;
    }
    /* Sends a pipeline on a raw connection and checks every byte that comes back. */
    void exchange(const std::vector<std::vector<std::string>> &cmds, const std::string &expected,
                  std::source_location loc = std::source_location::current()) {
        RawConn raw(*srv_);
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.send(requests(cmds)));
        testing::ScopedTrace trace(loc.file_name(), static_cast<int>(loc.line()), "exchange");
        EXPECT_EQ(raw.read(expected.size()), expected);
    }
    static void send(kelvoContext *c, const std::vector<std::string> &argv) {
        sendCommand(c, argv);
    }
    static Reply receive(kelvoContext *c) { return nextReply(c); }
    /* The value of one field of CLIENT LIST for the connection named name. */
    std::string clientField(std::string_view name, std::string_view field) {
        Reply r = command(ctx_, {"CLIENT", "LIST"});
        std::string list = r ? r.str() : "";
        size_t line = list.find(" name=" + std::string(name) + " ");
        if (line == std::string::npos) return "(no client)";
        size_t end = list.find('\n', line);
        std::string l = list.substr(line, end - line);
        size_t at = l.find(" " + std::string(field) + "=");
        if (at == std::string::npos) return "(no field)";
        at += field.size() + 2;
        return l.substr(at, l.find(' ', at) - at);
    }
    long long blockedClients() {
        Reply r = command(ctx_, {"INFO", "clients"});
        std::string s = r ? r.str() : "";
        size_t at = s.find("blocked_clients:");
        return at == std::string::npos ? -1 : std::stoll(s.substr(at + 16));
    }

    std::vector<kelvoContext *> extra_;
};

TEST_F(MultiTest, RepliesOfATransactionAreExact) {
    /* Queued replies, then one multibulk with every command's own reply, errors included: a
     * failing command does not stop the ones after it. */
    exchange(
        {{"MULTI"}, {"SET", "a", "1"}, {"INCR", "a"}, {"LPUSH", "a", "x"}, {"GET", "a"}, {"EXEC"}},
        kOk + kQueued + kQueued + kQueued + kQueued +
            array({kOk, integer(2),
                   error("WRONGTYPE Operation against a key holding the wrong kind of value"),
                   bulk("2")}));
    exchange({{"MULTI"}, {"EXEC"}}, kOk + "*0\r\n");
    exchange({{"EXEC"}, {"DISCARD"}},
             error("ERR EXEC without MULTI") + error("ERR DISCARD without MULTI"));
    /* Nested MULTI and WATCH inside MULTI answer their errors and leave the queue as it was;
     * neither makes EXEC abort. */
    exchange({{"MULTI"}, {"SET", "b", "1"}, {"MULTI"}, {"WATCH", "b"}, {"INCR", "b"}, {"EXEC"}},
             kOk + kQueued + error("ERR MULTI calls can not be nested") +
                 error("ERR WATCH inside MULTI is not allowed") + kQueued +
                 array({kOk, integer(2)}));
    /* A broken WATCH answers the null multibulk, byte for byte. */
    exchange(
        {{"WATCH", "c"}, {"SET", "c", "1"}, {"MULTI"}, {"SET", "c", "2"}, {"EXEC"}, {"GET", "c"}},
        kOk + kOk + kOk + kQueued + "*-1\r\n" + bulk("1"));
}

TEST_F(MultiTest, RefusalsWhileQueueingAbortTheTransaction) {
    /* Each refusal is answered at once; EXEC then aborts and nothing queued runs. */
    exchange({{"MULTI"}, {"SET", "a", "1"}, {"NOSUCHCOMMAND", "x"}, {"EXEC"}, {"EXISTS", "a"}},
             kOk + kQueued + error("ERR unknown command 'NOSUCHCOMMAND'") + kExecAbort +
                 integer(0));
    exchange({{"MULTI"}, {"SET", "a", "1"}, {"GET"}, {"EXEC"}, {"EXISTS", "a"}},
             kOk + kQueued + error("ERR wrong number of arguments for 'get' command") + kExecAbort +
                 integer(0));
    /* The abort resets the client: the next transaction runs. */
    exchange({{"MULTI"}, {"GET"}, {"EXEC"}, {"MULTI"}, {"SET", "a", "1"}, {"EXEC"}},
             kOk + error("ERR wrong number of arguments for 'get' command") + kExecAbort + kOk +
                 kQueued + array({kOk}));
}

/* Refusals that depend on the server's state: the memory limit and a password set while the
 * client queues. Each makes EXEC abort. */
TEST_F(MultiTest, StateRefusalsWhileQueueingAbortTheTransaction) {
    kelvoContext *admin = client();
    run({{{"MULTI"}, kOk}, {{"SET", "a", "1"}, kQueued}});
    expectReply(admin, {"CONFIG", "SET", "maxmemory", "1"}, kOk);
    ex({"SET", "b", "1"}, error("OOM command not allowed when used memory > 'maxmemory'."));
    ex({"GET", "b"}, kQueued); /* only commands that may grow memory are refused */
    expectReply(admin, {"CONFIG", "SET", "maxmemory", "0"}, kOk);
    run({{{"EXEC"}, kExecAbort}, {{"EXISTS", "a"}, integer(0)}});

    run({{{"MULTI"}, kOk}, {{"SET", "a", "1"}, kQueued}});
    expectReply(admin, {"CONFIG", "SET", "requirepass", "secret"}, kOk);
    ex({"SET", "b", "1"}, error("NOAUTH Authentication required."));
    expectReply(admin, {"AUTH", "secret"}, kOk);
    expectReply(admin, {"CONFIG", "SET", "requirepass", ""}, kOk);
    run({{{"EXEC"}, kExecAbort}, {{"EXISTS", "a"}, integer(0)}});
}

TEST_F(MultiTest, DiscardDropsTheQueueAndTheWatches) {
    kelvoContext *other = client();
    run({{{"WATCH", "k"}, kOk},
         {{"MULTI"}, kOk},
         {{"SET", "k", "queued"}, kQueued},
         {{"DISCARD"}, kOk}});
    expectReply(other, {"SET", "k", "other"}, kOk); /* no longer watched */
    run({{{"MULTI"}, kOk},
         {{"INCR", "n"}, kQueued},
         {{"EXEC"}, array({integer(1)})},
         {{"GET", "k"}, bulk("other")}});
    /* UNWATCH forgets the watches and a mark already set. */
    run({{{"WATCH", "k"}, kOk}});
    expectReply(other, {"SET", "k", "again"}, kOk);
    run({{{"UNWATCH"}, kOk},
         {{"MULTI"}, kOk},
         {{"INCR", "n"}, kQueued},
         {{"EXEC"}, array({integer(2)})}});
}

/* One write by another client after the WATCH. setup runs first (on the other client), the
 * watcher then watches `watch` in database `db`, an optional blocker blocks, and write runs. */
struct WatchCase {
    const char *name;
    std::vector<std::vector<std::string>> setup;
    std::vector<std::string> watch;
    std::vector<std::vector<std::string>> write;
    std::vector<std::string> blocker = {};
    int db = 0;
};

TEST_F(MultiTest, EveryKindOfWriteBreaksTheWatch) {
    const std::vector<WatchCase> cases = {
        {"SET", {}, {"k"}, {{"SET", "k", "v"}}},
        {"SET of one of several", {}, {"x", "k", "y"}, {{"SET", "k", "v"}}},
        {"DEL", {{"SET", "k", "v"}}, {"k"}, {{"DEL", "k"}}},
        {"INCR", {}, {"k"}, {{"INCR", "k"}}},
        {"APPEND", {{"SET", "k", "v"}}, {"k"}, {{"APPEND", "k", "w"}}},
        {"HSET", {}, {"k"}, {{"HSET", "k", "f", "v"}}},
        {"SADD", {}, {"k"}, {{"SADD", "k", "m"}}},
        {"ZADD", {}, {"k"}, {{"ZADD", "k", "1", "m"}}},
        {"EXPIRE", {{"SET", "k", "v"}}, {"k"}, {{"EXPIRE", "k", "100"}}},
        {"EXPIRE in the past", {{"SET", "k", "v"}}, {"k"}, {{"EXPIRE", "k", "-1"}}},
        {"RENAME away", {{"SET", "k", "v"}}, {"k"}, {{"RENAME", "k", "other"}}},
        {"RENAME onto", {{"SET", "src", "v"}}, {"k"}, {{"RENAME", "src", "k"}}},
        {"MOVE away", {{"SET", "k", "v"}}, {"k"}, {{"MOVE", "k", "1"}}},
        {"MOVE in", {{"SET", "k", "v"}}, {"k"}, {{"MOVE", "k", "1"}}, {}, 1},
        {"FLUSHDB of an existing key", {{"SET", "k", "v"}}, {"k"}, {{"FLUSHDB"}}},
        {"FLUSHALL of an existing key", {{"SET", "k", "v"}}, {"k"}, {{"FLUSHALL"}}},
        {"SORT STORE", {{"RPUSH", "l", "2", "1"}}, {"k"}, {{"SORT", "l", "STORE", "k"}}},
        {"SORT STORE of nothing", {{"SET", "k", "v"}}, {"k"}, {{"SORT", "none", "STORE", "k"}}},
        {"SUNIONSTORE", {{"SADD", "s", "a"}}, {"k"}, {{"SUNIONSTORE", "k", "s"}}},
        {"SINTERSTORE", {{"SADD", "s", "a"}}, {"k"}, {{"SINTERSTORE", "k", "s"}}},
        {"SDIFFSTORE", {{"SADD", "s", "a"}}, {"k"}, {{"SDIFFSTORE", "k", "s"}}},
        {"ZUNIONSTORE", {{"ZADD", "z", "1", "a"}}, {"k"}, {{"ZUNIONSTORE", "k", "1", "z"}}},
        {"ZINTERSTORE", {{"ZADD", "z", "1", "a"}}, {"k"}, {{"ZINTERSTORE", "k", "1", "z"}}},
        {"BITOP", {{"SET", "s", "a"}}, {"k"}, {{"BITOP", "NOT", "k", "s"}}},
        {"LPUSH served to a blocked client", {}, {"k"}, {{"LPUSH", "k", "v"}}, {"BLPOP", "k", "0"}},
        {"BRPOPLPUSH served into the key",
         {},
         {"k"},
         {{"LPUSH", "src", "v"}},
         {"BRPOPLPUSH", "src", "k", "0"}},
        {"eviction",
         {{"SET", "k", "v", "EX", "1000"}},
         {"k"},
         {{"CONFIG", "SET", "maxmemory", "1"}, {"CONFIG", "SET", "maxmemory", "0"}}},
    };
    for (const auto &wc : cases) {
        SCOPED_TRACE(wc.name);
        kelvoContext *other = client();
        ASSERT_TRUE(ex({"FLUSHALL"}, kOk));
        for (const auto &s : wc.setup)
            EXPECT_FALSE(command(other, s)->type == KELVO_REPLY_ERROR) << joined(s);
        ex({"SELECT", std::to_string(wc.db)}, kOk);
        std::vector<std::string> watch = {"WATCH"};
        watch.insert(watch.end(), wc.watch.begin(), wc.watch.end());
        ex(watch, kOk);
        kelvoContext *blocker = nullptr;
        if (!wc.blocker.empty()) {
            blocker = client();
            send(blocker, wc.blocker);
            EXPECT_TRUE(waitUntil([&] { return blockedClients() == 1; }));
        }
        for (const auto &w : wc.write) {
            Reply r = command(other, w);
            EXPECT_TRUE(r && r->type != KELVO_REPLY_ERROR) << describeReply(r.get());
        }
        if (blocker) {
            EXPECT_TRUE(receive(blocker)); /* served */
        }
        run({{{"MULTI"}, kOk}, {{"SET", "sentinel", "1"}, kQueued}});
        Reply r = cmd({"EXEC"});
        EXPECT_TRUE(r && r->type == KELVO_REPLY_NIL) << describeReply(r.get());
        ex({"EXISTS", "sentinel"}, integer(0));
        ex({"SELECT", "0"}, kOk);
    }
}

TEST_F(MultiTest, WritesElsewhereLeaveTheWatchIntact) {
    const std::vector<WatchCase> cases = {
        {"FLUSHALL of a missing key", {}, {"k"}, {{"FLUSHALL"}}},
        {"FLUSHDB of another database", {{"SET", "k", "v"}}, {"k"}, {{"SELECT", "1"}, {"FLUSHDB"}}},
        {"the same name in another database", {}, {"k"}, {{"SELECT", "1"}, {"SET", "k", "v"}}},
        {"another key", {}, {"k"}, {{"SET", "k2", "v"}}},
        {"reads", {{"SET", "k", "v"}}, {"k"}, {{"GET", "k"}, {"TTL", "k"}, {"EXISTS", "k"}}},
        {"a write that changes nothing", {}, {"k"}, {{"DEL", "k"}, {"LPOP", "k"}}},
        {"PERSIST without expiry", {{"SET", "k", "v"}}, {"k"}, {{"PERSIST", "k"}}},
    };
    for (const auto &wc : cases) {
        SCOPED_TRACE(wc.name);
        kelvoContext *other = client();
        ASSERT_TRUE(ex({"FLUSHALL"}, kOk));
        for (const auto &s : wc.setup)
            command(other, s);
        ex({"WATCH", wc.watch[0]}, kOk);
        for (const auto &w : wc.write)
            command(other, w);
        run({{{"MULTI"}, kOk},
             {{"SET", "sentinel", "1"}, kQueued},
             {{"EXEC"}, array({kOk})},
             {{"EXISTS", "sentinel"}, integer(1)}});
    }
}

/* A watched key that reaches its time breaks the watch: when another client's read removes
 * it, and when nothing touches it before EXEC. */
TEST_F(MultiTest, AWatchedKeyReachingItsTimeBreaksTheWatch) {
    kelvoContext *other = client();
    auto serverMs = [&] {
        Reply t = command(other, {"TIME"});
        return std::stoll(t->element[0]->str) * 1000 + std::stoll(t->element[1]->str) / 1000;
    };
    ex({"DEBUG", "SET-ACTIVE-EXPIRE", "0"}, kOk);
    for (bool readByOther : {true, false}) {
        SCOPED_TRACE(readByOther ? "removed by a read" : "untouched until EXEC");
        ex({"SET", "k", "v"}, kOk);
        long long at = serverMs() + 200; /* still ahead when the WATCH arrives */
        ex({"PEXPIREAT", "k", std::to_string(at)}, integer(1));
        ex({"WATCH", "k"}, kOk);
        if (readByOther)
            EXPECT_TRUE(waitUntil([&] { return command(other, {"EXISTS", "k"})->integer == 0; }));
        else
            EXPECT_TRUE(waitUntil([&] { return serverMs() > at; }));
        run({{{"MULTI"}, kOk}, {{"SET", "sentinel", "1"}, kQueued}});
        Reply r = cmd({"EXEC"});
        EXPECT_TRUE(r && r->type == KELVO_REPLY_NIL) << describeReply(r.get());
    }
    /* A key already past its time when watched is gone at the WATCH, not after it. */
    ex({"SET", "k", "v"}, kOk);
    long long at = serverMs() + 50;
    ex({"PEXPIREAT", "k", std::to_string(at)}, integer(1));
    EXPECT_TRUE(waitUntil([&] { return serverMs() > at; }));
    run({{{"WATCH", "k"}, kOk},
         {{"MULTI"}, kOk},
         {{"SET", "k", "new"}, kQueued},
         {{"EXEC"}, array({kOk})}});
    ex({"DEBUG", "SET-ACTIVE-EXPIRE", "1"}, kOk);
}

TEST_F(MultiTest, BlockingPopsInsideMultiAnswerAtOnce) {
    exchange({{"MULTI"},
              {"BLPOP", "none", "0"},
              {"BRPOP", "none", "0"},
              {"BRPOPLPUSH", "none", "dst", "0"},
              {"RPUSH", "l", "a"},
              {"BLPOP", "l", "0"},
              {"EXEC"}},
             kOk + kQueued + kQueued + kQueued + kQueued + kQueued +
                 array({"*-1\r\n", "*-1\r\n", nil(), integer(1), array({bulk("l"), bulk("a")})}));
}

TEST_F(MultiTest, PushesInsideMultiServeBlockedClientsAfterExec) {
    kelvoContext *blocker = client();
    send(blocker, {"BLPOP", "q", "0"});
    ASSERT_TRUE(waitUntil([&] { return blockedClients() == 1; }));
    /* Served during the transaction, the client would get "a"; after it, the head is "b". */
    run({{{"MULTI"}, kOk},
         {{"LPUSH", "q", "a"}, kQueued},
         {{"LPUSH", "q", "b"}, kQueued},
         {{"EXEC"}, array({integer(1), integer(2)})}});
    Reply r = receive(blocker);
    EXPECT_TRUE(replyMatches(r.get(), array({bulk("q"), bulk("b")})));
    ex({"LRANGE", "q", "0", "-1"}, array({bulk("a")}));
}

TEST_F(MultiTest, ClientListShowsTheTransaction) {
    kelvoContext *other = client();
    expectReply(other, {"CLIENT", "SETNAME", "tx"}, kOk);
    EXPECT_EQ(clientField("tx", "multi"), "-1");
    EXPECT_EQ(clientField("tx", "flags"), "U"); /* the harness connects over the Unix socket */
    expectReply(other, {"WATCH", "k"}, kOk);
    expectReply(other, {"MULTI"}, kOk);
    expectReply(other, {"SET", "a", "1"}, kQueued);
    expectReply(other, {"GET", "a"}, kQueued);
    EXPECT_EQ(clientField("tx", "multi"), "2");
    EXPECT_EQ(clientField("tx", "flags"), "xU");
    ex({"SET", "k", "v"}, kOk);
    EXPECT_EQ(clientField("tx", "flags"), "xdU");
    expectReply(other, {"DISCARD"}, kOk);
    EXPECT_EQ(clientField("tx", "flags"), "U");
    EXPECT_EQ(clientField("tx", "multi"), "-1");
}

TEST_F(MultiTest, SlowLogAndMonitorSeeTheCommandsExecRan) {
    kelvoContext *monitor = client();
    expectReply(monitor, {"MONITOR"}, kOk);
    ex({"CONFIG", "SET", "slowlog-log-slower-than", "0"}, kOk);
    ex({"SLOWLOG", "RESET"}, kOk);
    run({{{"MULTI"}, kOk},
         {{"SET", "a", "1"}, kQueued},
         {{"INCR", "a"}, kQueued},
         {{"EXEC"}, array({kOk, integer(2)})}});
    /* The slow log holds the commands, not EXEC (newest first). */
    Reply log = cmd({"SLOWLOG", "GET"});
    ex({"CONFIG", "SET", "slowlog-log-slower-than", "10000"}, kOk);
    ASSERT_TRUE(log && log->type == KELVO_REPLY_ARRAY);
    std::vector<std::string> names;
    for (size_t i = 0; i < log->elements; i++) {
        kelvoReply *args = log->element[i]->element[3];
        std::vector<std::string> argv;
        for (size_t j = 0; j < args->elements; j++)
            argv.emplace_back(args->element[j]->str, args->element[j]->len);
        names.push_back(joined(argv));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"INCR a", "SET a 1", "MULTI", "SLOWLOG RESET"}));
    /* MONITOR sees MULTI when it runs, the queued commands when EXEC runs them, then EXEC. */
    std::vector<std::string> fed;
    while (fed.size() < 7) {
        Reply r = receive(monitor);
        ASSERT_TRUE(r && r->type == KELVO_REPLY_STATUS) << describeReply(r.get());
        std::string s = r.str();
        fed.push_back(s.substr(s.find("] ") + 2));
    }
    EXPECT_EQ(fed,
              (std::vector<std::string>{"\"CONFIG\" \"SET\" \"slowlog-log-slower-than\" \"0\"",
                                        "\"SLOWLOG\" \"RESET\"", "\"MULTI\"", "\"SET\" \"a\" \"1\"",
                                        "\"INCR\" \"a\"", "\"EXEC\"", "\"SLOWLOG\" \"GET\""}));
}

/* used_memory as INFO reports it. */
long long usedMemory(kelvoContext *c) {
    Reply r = command(c, {"INFO", "memory"});
    std::string s = r ? r.str() : "";
    size_t at = s.find("used_memory:");
    return at == std::string::npos ? -1 : std::stoll(s.substr(at + 12));
}

TEST_F(MultiTest, LongTransactionsAndDisconnectsLeaveNoMemoryBehind) {
    /* One connection watches `watched` keys and queues `queued` commands twice: the first
     * transaction is discarded, the second is cut off by the connection closing. */
    auto session = [&](const std::string &prefix, int queued, int watched) {
        RawConn raw(*srv_);
        ASSERT_TRUE(raw.ok());
        std::string out, expected;
        for (const std::string part : {":discarded:", ":cut:"}) {
            std::vector<std::string> watch = {"WATCH"};
            for (int i = 0; i < watched; i++)
                watch.push_back(prefix + part + std::to_string(i));
            out += request(watch) + request({"MULTI"});
            expected += kOk + kOk;
            for (int i = 0; i < queued; i++) {
                out += request({"RPUSH", prefix + part + "list", std::to_string(i)});
                expected += kQueued;
            }
            if (part == ":discarded:") {
                out += request({"DISCARD"});
                expected += kOk;
            }
        }
        ASSERT_TRUE(raw.send(out));
        ASSERT_EQ(raw.read(expected.size()), expected); /* everything was read */
    };
    auto connected = [&] {
        Reply r = cmd({"INFO", "clients"});
        std::string s = r ? r.str() : "";
        size_t at = s.find("connected_clients:");
        return at == std::string::npos ? -1 : std::stoll(s.substr(at + 18));
    };
    /* A slow-log entry would keep memory of its own. */
    ex({"CONFIG", "SET", "slowlog-log-slower-than", "-1"}, kOk);
    session("warm", 5000, 10); /* grows what the server keeps for a long pipeline */
    ASSERT_TRUE(waitUntil([&] { return connected() == 1; }));
    long long start = 0;
    ASSERT_TRUE(waitUntil([&] {
        long long a = usedMemory(ctx_);
        return (start = usedMemory(ctx_)) == a;
    }));
    session("w", 5000, 1000);
    long long now = -1;
    EXPECT_TRUE(waitUntil([&] { return connected() == 1 && (now = usedMemory(ctx_)) == start; }))
        << "used_memory " << now << ", before the transactions " << start;
    ex({"CONFIG", "SET", "slowlog-log-slower-than", "10000"}, kOk);
    ex({"DBSIZE"}, integer(0));
}

/* Transactions in the append-only file: what is logged, and what a replay rebuilds. */
class MultiAofTest : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_ = startServer({}, {"appendonly yes", "appendfsync always"});
        ASSERT_TRUE(srv_.running());
        ctx_ = srv_.connect();
    }
    void TearDown() override {
        kelvoFree(ctx_);
        stopServer(srv_);
    }
    std::string aof() const { return readFile(srv_.dir() + "/appendonly.aof"); }
    TestServer srv_;
    kelvoContext *ctx_ = nullptr;
};

TEST_F(MultiAofTest, OnlyTransactionsThatWriteAreLoggedAsOneBlock) {
    expectReply(ctx_, {"SET", "a", "0"}, kOk);
    std::string before = aof();
    for (const auto &line : std::vector<std::vector<std::vector<std::string>>>{
             {{"MULTI"}, {"GET", "a"}, {"EXISTS", "a"}, {"EXEC"}},
             {{"WATCH", "a"}, {"MULTI"}, {"INCR", "a"}, {"DISCARD"}},
             {{"MULTI"}, {"NOSUCH"}, {"INCR", "a"}, {"EXEC"}}}) {
        for (const auto &c : line)
            Reply r = command(ctx_, c);
    }
    EXPECT_EQ(aof(), before); /* read-only, discarded and aborted transactions */

    /* MULTI goes in front of the first command that may write, in the database it runs in,
     * and EXEC closes the block. */
    for (const auto &c : std::vector<std::vector<std::string>>{{"MULTI"},
                                                               {"GET", "a"},
                                                               {"SELECT", "2"},
                                                               {"INCR", "a"},
                                                               {"EXPIRE", "a", "-1"},
                                                               {"SELECT", "0"},
                                                               {"RPUSH", "l", "x"},
                                                               {"EXEC"}})
        Reply r = command(ctx_, c);
    EXPECT_EQ(aof().substr(before.size()), requests({{"SELECT", "2"},
                                                     {"MULTI"},
                                                     {"INCR", "a"},
                                                     {"DEL", "a"},
                                                     {"SELECT", "0"},
                                                     {"RPUSH", "l", "x"},
                                                     {"EXEC"}}));

    /* SAVE resets the change counter: it is no write to log, and the block still closes. */
    before = aof();
    for (const auto &c : std::vector<std::vector<std::string>>{
             {"MULTI"}, {"SET", "b", "1"}, {"SAVE"}, {"EXEC"}, {"SAVE"}})
        Reply r = command(ctx_, c);
    EXPECT_EQ(aof().substr(before.size()), requests({{"MULTI"}, {"SET", "b", "1"}, {"EXEC"}}));
}

TEST_F(MultiAofTest, MixedTransactionsReplayToTheSameDigest) {
    using persist::digest;
    for (int round = 0; round < 20; round++) {
        std::string r = std::to_string(round);
        for (const auto &c :
             std::vector<std::vector<std::string>>{{"MULTI"},
                                                   {"SET", "s:" + r, r},
                                                   {"INCRBYFLOAT", "f", "1.5"},
                                                   {"LPUSH", "l", r},
                                                   {"HSET", "h", r, r},
                                                   {"SELECT", "1"},
                                                   {"ZADD", "z", r, r},
                                                   {"SADD", "set", r},
                                                   {"SPOP", "set"},
                                                   {"SELECT", "0"},
                                                   {"EXPIRE", "s:" + r, round % 2 ? "-1" : "1000"},
                                                   {"EXEC"},
                                                   {"MULTI"},
                                                   {"GET", "s:" + r},
                                                   {"EXEC"}})
            Reply rep = command(ctx_, c);
    }
    std::string live = digest(ctx_);
    expectReply(ctx_, {"DEBUG", "LOADAOF"}, kOk);
    EXPECT_EQ(digest(ctx_), live);
    /* The reload itself is no write: were it logged, the start-up replay would reload the
     * file within itself without end. */
    ASSERT_TRUE(srv_.restart());
    kelvoFree(ctx_);
    ctx_ = srv_.connect();
    EXPECT_EQ(digest(ctx_), live);
}

} // namespace
