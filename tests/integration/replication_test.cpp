/* Replication between real servers on loopback, and against a scripted peer where a test needs
 * exact bytes or a misbehaving one: a raw slave reads the master's stream byte for byte, and
 * a fake master drives a real slave through transfers that end early, arrive damaged or take
 * the protocol's older paths. Every test ends by comparing what it can see exactly: replies,
 * stream bytes, counters, and the dataset digests of master and slave. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "persist_util.h"
#include "raw_socket.h"

using namespace persist;

namespace {

/* Tests that compare the stream byte for byte keep the periodic PING out of it. */
const char *const kNoPings = "repl-ping-slave-period 3600";

using Ctx = std::unique_ptr<kelvoContext, decltype(&kelvoFree)>;

Ctx connectTo(const TestServer &s) {
    return Ctx(s.connect(), kelvoFree);
}

void slaveOf(kelvoContext *slave, int port) {
    ASSERT_TRUE(expectReply(slave, {"SLAVEOF", "127.0.0.1", std::to_string(port)}, "+OK\r\n"));
}

long long infoNumber(kelvoContext *c, std::string_view field) {
    std::string v = infoValue(c, field);
    return v.empty() ? LLONG_MIN : std::stoll(v);
}

/* How often the log holds text. */
size_t countInLog(const TestServer &s, std::string_view text) {
    std::string log = s.log();
    size_t n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
        n++;
    return n;
}

/* The pid the log gave the last background save, or -1. */
pid_t lastSavePid(const TestServer &s) {
    static const std::regex re("Background saving started by pid ([0-9]+)");
    std::string log = s.log();
    pid_t pid = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it)
        pid = std::stoi((*it)[1]);
    return pid;
}

/* One line from a raw connection, without its line end; "<eof>" when it ended first. */
std::string readLine(RawConn &c, int timeoutMs = 10000) {
    std::string line;
    while (true) {
        std::string b = c.read(1, timeoutMs);
        if (b.empty()) return line + "<eof>";
        if (b[0] == '\n') break;
        line += b;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

/* A slave made of a raw socket: it sends PSYNC or SYNC, reads the answer and the snapshot,
 * and then the stream, byte for byte. */
struct RawSlave {
    explicit RawSlave(const TestServer &master) : conn(master, true) {}

    /* Sends the request; returns the reply line ("+FULLRESYNC ...", "+CONTINUE", an error). */
    std::string request(const std::string &line) {
        if (!conn.send(line + "\r\n")) return "<send failed>";
        return readLine(conn);
    }
    /* Reads the snapshot after a full resynchronisation, skipping keep-alive newlines. */
    bool readSnapshot() {
        std::string line;
        do {
            line = readLine(conn);
        } while (line.empty());
        if (line[0] != '$') return false;
        size_t n = std::stoul(line.substr(1));
        snapshot = conn.read(n);
        return snapshot.size() == n;
    }
    std::string stream(size_t n) { return conn.read(n); }

    RawConn conn;
    std::string snapshot;
};

/* ------------------------------------------------------------------------------------------
 * Two and three real servers
 * ---------------------------------------------------------------------------------------- */

TEST(ReplicationTest, FullSyncCopiesEveryTypeAndEncodingWithExpiries) {
    TestServer master = startServer();
    TestServer slave = startServer();
    Ctx m = connectTo(master), s = connectTo(slave);
    fillEveryEncoding(m.get());
    slaveOf(s.get(), master.port());
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));

    EXPECT_EQ(digest(s.get()), digest(m.get()));
    EXPECT_EQ(encodings(s.get()), kEveryEncoding);
    Reply ttl = command(s.get(), {"PTTL", "volatile"});
    ASSERT_TRUE(ttl && ttl->type == KELVO_REPLY_INTEGER);
    EXPECT_GT(ttl->integer, 900000);
    EXPECT_EQ(infoValue(s.get(), "role"), "slave");
    EXPECT_EQ(infoValue(m.get(), "slave0")
                  .find("ip=127.0.0.1,port=" + std::to_string(slave.port()) + ",state=online,"),
              0u);
    EXPECT_EQ(infoNumber(m.get(), "sync_full"), 1);
    /* Writes go on flowing, in every database; the slave refuses its own. */
    ASSERT_TRUE(expectReply(m.get(), {"SELECT", "9"}, "+OK\r\n"));
    ASSERT_TRUE(expectReply(m.get(), {"INCRBYFLOAT", "f", "1.25"}, proto::bulk("1.25")));
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));
    EXPECT_EQ(digest(s.get()), digest(m.get()));
    EXPECT_TRUE(expectReply(s.get(), {"SET", "k", "v"},
                            "-READONLY You can't write against a read only slave.\r\n"));
    /* A key the master expires on its own reaches the slave as a DEL. */
    long long expired = infoNumber(m.get(), "expired_keys");
    ASSERT_TRUE(expectReply(m.get(), {"SET", "shortlived", "v", "PX", "20"}, "+OK\r\n"));
    ASSERT_TRUE(waitUntil([&] { return infoNumber(m.get(), "expired_keys") > expired; }));
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));
    EXPECT_EQ(digest(s.get()), digest(m.get()));
}

/* A slave that keeps an append-only file rewrites it from the dataset it loaded, so that a
 * restart brings back the master's data rather than its own older log. */
TEST(ReplicationTest, SlaveRewritesItsAppendOnlyFileAfterASync) {
    TestServer master = startServer();
    TestServer slave = startServer({}, {"appendonly yes"});
    Ctx m = connectTo(master), s = connectTo(slave);
    ASSERT_TRUE(expectReply(s.get(), {"SET", "mine", "before"}, "+OK\r\n"));
    ASSERT_TRUE(expectReply(m.get(), {"SET", "theirs", "synced"}, "+OK\r\n"));
    slaveOf(s.get(), master.port());
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));
    ASSERT_TRUE(slave.waitForLog("Background AOF rewrite finished successfully"));
    ASSERT_TRUE(expectReply(m.get(), {"SET", "later", "streamed"}, "+OK\r\n"));
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));
    ASSERT_TRUE(expectReply(s.get(), {"SLAVEOF", "NO", "ONE"}, "+OK\r\n"));
    std::string want = digest(m.get());
    ASSERT_TRUE(slave.restart());
    Ctx again = connectTo(slave);
    EXPECT_EQ(digest(again.get()), want);
    EXPECT_TRUE(expectReply(again.get(), {"EXISTS", "mine"}, ":0\r\n"));
}

/* A slave whose link was cut continues from the backlog when it holds the bytes missed, and
 * loads a new snapshot when it does not. */
TEST(ReplicationTest, CutLinkContinuesFromBacklogOrResyncsFully) {
    struct Case {
        const char *name;
        std::string backlog; /* repl-backlog-size */
        size_t missed;       /* bytes of value written while the link is down */
        long long partialOk, partialErr, full;
    };
    for (const Case &k :
         {Case{"covered", "1mb", 1000, 1, 0, 1}, Case{"not covered", "16384", 60000, 0, 1, 2}}) {
        SCOPED_TRACE(k.name);
        TestServer master = startServer({}, {"repl-backlog-size " + k.backlog});
        TestServer slave = startServer();
        Ctx m = connectTo(master), s = connectTo(slave);
        ASSERT_TRUE(expectReply(m.get(), {"RPUSH", "l", "before"}, ":1\r\n"));
        slaveOf(s.get(), master.port());
        ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));

        /* The slave's connection is the one CLIENT LIST shows with flags=S. */
        Reply list = command(m.get(), {"CLIENT", "LIST"});
        std::string text = list.str();
        size_t at = text.find("flags=S");
        ASSERT_NE(at, std::string::npos) << text;
        size_t lineStart = text.rfind('\n', at);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        std::string addr = text.substr(lineStart + 5, text.find(' ', lineStart) - lineStart - 5);
        /* Killed and written to in one pipeline: the writes land before it can reconnect. */
        kelvoAppendCommand(m.get(), "CLIENT KILL %s", addr.c_str());
        kelvoAppendCommand(m.get(), "SET missed %b", std::string(k.missed, 'm').data(), k.missed);
        kelvoAppendCommand(m.get(), "RPUSH l after");
        for (int i = 0; i < 3; i++) {
            void *r = nullptr;
            ASSERT_EQ(kelvoGetReply(m.get(), &r), KELVO_OK);
            freeReplyObject(r);
        }
        ASSERT_TRUE(slave.waitForLog("Caching the disconnected master state."));
        ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));
        EXPECT_EQ(digest(s.get()), digest(m.get()));
        EXPECT_EQ(infoNumber(m.get(), "sync_partial_ok"), k.partialOk);
        EXPECT_EQ(infoNumber(m.get(), "sync_partial_err"), k.partialErr);
        EXPECT_EQ(infoNumber(m.get(), "sync_full"), k.full);
        if (k.partialOk)
            EXPECT_TRUE(slave.waitForLog("Master accepted a Partial Resynchronization."));
        else
            EXPECT_TRUE(master.waitForLog("Unable to partial resync with the slave for lack of "
                                          "backlog"));
    }
}

/* master <- middle <- leaf: the leaf follows the master through the middle; promoting the
 * middle keeps its data, and the leaf goes on replicating from it. */
TEST(ReplicationTest, ChainedSlaveConvergesAndPromotionKeepsData) {
    TestServer master = startServer(), middle = startServer(), leaf = startServer();
    Ctx m = connectTo(master), mid = connectTo(middle), l = connectTo(leaf);
    fillEveryEncoding(m.get());
    slaveOf(mid.get(), master.port());
    slaveOf(l.get(), middle.port());
    ASSERT_TRUE(waitForSlaveInSync(m.get(), mid.get()));
    ASSERT_TRUE(waitForSlaveInSync(mid.get(), l.get()));
    ASSERT_TRUE(expectReply(m.get(), {"SADD", "later", "a", "b"}, ":2\r\n"));
    ASSERT_TRUE(waitForSlaveInSync(m.get(), mid.get()));
    ASSERT_TRUE(waitForSlaveInSync(mid.get(), l.get()));
    std::string want = digest(m.get());
    EXPECT_EQ(digest(mid.get()), want);
    EXPECT_EQ(digest(l.get()), want);

    ASSERT_TRUE(expectReply(mid.get(), {"SLAVEOF", "NO", "ONE"}, "+OK\r\n"));
    EXPECT_EQ(infoValue(mid.get(), "role"), "master");
    EXPECT_EQ(digest(mid.get()), want);
    ASSERT_TRUE(expectReply(mid.get(), {"SET", "promoted", "yes"}, "+OK\r\n"));
    ASSERT_TRUE(waitForSlaveInSync(mid.get(), l.get()));
    EXPECT_TRUE(expectReply(l.get(), {"GET", "promoted"}, proto::bulk("yes")));
    EXPECT_EQ(digest(l.get()), digest(mid.get()));
    EXPECT_EQ(infoNumber(mid.get(), "connected_slaves"), 1);
}

TEST(ReplicationTest, SlaveofRepliesAndLinkErrors) {
    int nobody = freeTcpPort(); /* a master that never answers */
    TestServer slave = startServer({}, {"slave-serve-stale-data no"});
    Ctx s = connectTo(slave);
    ASSERT_TRUE(expectReply(s.get(), {"SET", "old", "data"}, "+OK\r\n"));
    std::string port = std::to_string(nobody);
    const std::string masterdown =
        "-MASTERDOWN Link with MASTER is down and slave-serve-stale-data is set to 'no'.\r\n";
    std::vector<Case> cases = {
        {{"SLAVEOF", "NO", "ONE"}, "+OK\r\n"}, /* already a master: nothing changes */
        {{"SLAVEOF", "127.0.0.1", "nine"}, "-ERR value is not an integer or out of range\r\n"},
        {{"SLAVEOF", "127.0.0.1", port}, "+OK\r\n"},
        {{"SLAVEOF", "127.0.0.1", port}, "+OK Already connected to specified master\r\n"},
        {{"SET", "k", "v"}, "-READONLY You can't write against a read only slave.\r\n"},
        {{"GET", "old"}, masterdown},
        {{"CONFIG", "SET", "slave-serve-stale-data", "yes"}, masterdown},
        {{"SLAVEOF", "no", "one"}, "+OK\r\n"},
        {{"SET", "k", "v"}, "+OK\r\n"},
        {{"GET", "old"}, proto::bulk("data")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        expectReply(s.get(), c.argv, c.expected);
    }
    EXPECT_TRUE(slave.waitForLog("MASTER MODE enabled (user request)"));
}

TEST(ReplicationTest, MinSlavesRefusesWritesUntilASlaveAcknowledges) {
    TestServer master = startServer({}, {"min-slaves-to-write 1", "min-slaves-max-lag 10"});
    TestServer slave = startServer();
    Ctx m = connectTo(master), s = connectTo(slave);
    EXPECT_TRUE(expectReply(m.get(), {"SET", "k", "v"},
                            "-NOREPLICAS Not enough good slaves to write.\r\n"));
    EXPECT_TRUE(expectReply(m.get(), {"GET", "k"}, "$-1\r\n"));
    slaveOf(s.get(), master.port());
    ASSERT_TRUE(waitUntil([&] { return infoValue(m.get(), "min_slaves_good_slaves") == "1"; }));
    EXPECT_TRUE(expectReply(m.get(), {"SET", "k", "v"}, "+OK\r\n"));
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));
    EXPECT_TRUE(expectReply(s.get(), {"GET", "k"}, proto::bulk("v")));
}

/* A slave attached while the master takes writes as fast as one connection sends them ends
 * with the same data once they stop. */
TEST(ReplicationTest, SlaveConvergesAfterContinuousWriteLoad) {
    TestServer master = startServer({}, {"repl-ping-slave-period 1"});
    TestServer slave = startServer();
    Ctx m = connectTo(master), s = connectTo(slave);
    std::atomic<bool> stop{false};
    std::atomic<long> batches{0};
    std::thread writer([&] {
        Ctx w = connectTo(master);
        for (long i = 0; !stop; i++) {
            std::string n = std::to_string(i);
            kelvoAppendCommand(w.get(), "INCR counter:%ld", i % 97);
            kelvoAppendCommand(w.get(), "RPUSH list:%ld %s", i % 13, n.c_str());
            kelvoAppendCommand(w.get(), "SADD set %ld", i % 5000);
            kelvoAppendCommand(w.get(), "ZINCRBY zset 1.5 m%ld", i % 300);
            kelvoAppendCommand(w.get(), "HINCRBY hash f%ld 3", i % 700);
            kelvoAppendCommand(w.get(), "SET temp:%ld %s EX 1000", i % 50, n.c_str());
            kelvoAppendCommand(w.get(), "LPOP list:%ld", (i + 5) % 13);
            for (int j = 0; j < 7; j++) {
                void *r = nullptr;
                if (kelvoGetReply(w.get(), &r) != KELVO_OK) return;
                freeReplyObject(r);
            }
            batches++;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return batches > 2000; }));
    slaveOf(s.get(), master.port());
    /* Still writing while the slave loads its snapshot and catches up. */
    EXPECT_TRUE(waitUntil([&] { return infoValue(s.get(), "master_link_status") == "up"; }));
    long seen = batches;
    EXPECT_TRUE(waitUntil([&] { return batches > seen + 2000; }));
    stop = true;
    writer.join();
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get(), 20000));
    EXPECT_EQ(digest(s.get()), digest(m.get()));
}

/* ------------------------------------------------------------------------------------------
 * The master's side of the protocol, read byte for byte
 * ---------------------------------------------------------------------------------------- */

/* What reaches a slave is the deterministic form of each write, after a SELECT whenever the
 * database changes (and before the first command a new slave gets). */
TEST(ReplicationTest, StreamCarriesWritesInDeterministicForms) {
    TestServer master = startServer({}, {kNoPings});
    Ctx m = connectTo(master);
    RawConn blocked(master);
    RawSlave rs(master);
    std::string reply = rs.request("PSYNC ? -1");
    ASSERT_EQ(reply.rfind("+FULLRESYNC ", 0), 0u) << reply;
    ASSERT_TRUE(rs.readSnapshot());

    std::string big(70000, 'b'); /* past the 64 KB block the stream is built in */
    ASSERT_TRUE(blocked.send(proto::request({"BLPOP", "queue", "0"})));
    ASSERT_TRUE(waitUntil([&] { return infoValue(m.get(), "blocked_clients") == "1"; }));
    std::vector<Case> writes = {
        {{"SET", "k", "v"}, "+OK\r\n"},
        {{"INCRBYFLOAT", "f", "1.5"}, proto::bulk("1.5")},
        {{"SADD", "s", "only"}, ":1\r\n"},
        {{"SPOP", "s"}, proto::bulk("only")},
        {{"PEXPIREAT", "k", "1"}, ":1\r\n"},
        {{"GET", "nothing"}, "$-1\r\n"}, /* a read is never sent */
        {{"PUBLISH", "ch", "hello"}, ":0\r\n"},
        {{"SET", "big", big}, "+OK\r\n"},
        {{"RPUSH", "queue", "job"}, ":1\r\n"},
        {{"SELECT", "3"}, "+OK\r\n"},
        {{"SET", "k3", "v3"}, "+OK\r\n"},
    };
    for (const Case &w : writes)
        expectReply(m.get(), w.argv, w.expected);
    std::string popped = proto::array({proto::bulk("queue"), proto::bulk("job")});
    EXPECT_EQ(blocked.read(popped.size()), popped);

    using proto::request;
    std::string want = request({"SELECT", "0"}) + request({"SET", "k", "v"}) +
                       request({"SET", "f", "1.5"}) + request({"SADD", "s", "only"}) +
                       request({"SREM", "s", "only"}) + request({"DEL", "k"}) +
                       request({"PUBLISH", "ch", "hello"}) + request({"SET", "big", big}) +
                       request({"RPUSH", "queue", "job"}) + request({"LPOP", "queue"}) +
                       request({"SELECT", "3"}) + request({"SET", "k3", "v3"});
    EXPECT_EQ(rs.stream(want.size()), want);
    /* Every byte counted, from the offset announced. */
    long long announced = std::stoll(reply.substr(reply.rfind(' ') + 1));
    EXPECT_EQ(infoNumber(m.get(), "master_repl_offset"),
              announced + static_cast<long long>(want.size()));
}

/* A transaction reaches slaves as one block, MULTI to EXEC, in the database its first write
 * runs in; one that only reads sends nothing. A real slave ends with the same data. */
TEST(ReplicationTest, TransactionsReachSlavesAsOneBlock) {
    TestServer master = startServer({}, {kNoPings});
    TestServer slave = startServer();
    Ctx m = connectTo(master), s = connectTo(slave);
    Reply multi = command(m.get(), {"MULTI"});
    if (multi && multi->type == KELVO_REPLY_ERROR) GTEST_SKIP() << "no transactions in this build";
    ASSERT_TRUE(expectReply(m.get(), {"DISCARD"}, "+OK\r\n"));
    slaveOf(s.get(), master.port());
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));
    RawSlave rs(master);
    ASSERT_EQ(rs.request("PSYNC ? -1").rfind("+FULLRESYNC ", 0), 0u);
    ASSERT_TRUE(rs.readSnapshot());

    std::vector<Case> cases = {
        {{"MULTI"}, "+OK\r\n"},
        {{"GET", "a"}, "+QUEUED\r\n"},
        {{"EXEC"}, proto::array({proto::nil()})},
        {{"SELECT", "2"}, "+OK\r\n"},
        {{"MULTI"}, "+OK\r\n"},
        {{"GET", "a"}, "+QUEUED\r\n"},
        {{"SET", "a", "1"}, "+QUEUED\r\n"},
        {{"INCRBYFLOAT", "f", "2.5"}, "+QUEUED\r\n"},
        {{"EXEC"}, proto::array({proto::nil(), "+OK\r\n", proto::bulk("2.5")})},
    };
    for (const Case &c : cases)
        expectReply(m.get(), c.argv, c.expected);
    using proto::request;
    std::string want = request({"SELECT", "2"}) + request({"MULTI"}) + request({"SET", "a", "1"}) +
                       request({"SET", "f", "2.5"}) + request({"EXEC"});
    EXPECT_EQ(rs.stream(want.size()), want);
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));
    EXPECT_EQ(digest(s.get()), digest(m.get()));
}

TEST(ReplicationTest, PsyncAcceptsOnlyOffsetsTheBacklogHolds) {
    TestServer master = startServer({}, {kNoPings});
    Ctx m = connectTo(master);
    std::string runid = infoValue(m.get(), "run_id");
    ASSERT_EQ(runid.size(), 40u);
    {
        RawSlave first(master);
        /* No backlog yet: its creation counts one byte. */
        EXPECT_EQ(first.request("PSYNC ? -1"), "+FULLRESYNC " + runid + " 1");
        ASSERT_TRUE(first.readSnapshot());
        ASSERT_TRUE(expectReply(m.get(), {"SET", "a", "1"}, "+OK\r\n"));
        std::string want = proto::request({"SELECT", "0"}) + proto::request({"SET", "a", "1"});
        ASSERT_EQ(first.stream(want.size()), want);
    }
    /* The next byte to be produced: nothing to send, and the next write without a SELECT,
     * since the link still has database 0 selected. */
    long long next = infoNumber(m.get(), "master_repl_offset") + 1;
    RawSlave continued(master);
    EXPECT_EQ(continued.request("PSYNC " + runid + " " + std::to_string(next)), "+CONTINUE");
    ASSERT_TRUE(expectReply(m.get(), {"SET", "b", "2"}, "+OK\r\n"));
    std::string want = proto::request({"SET", "b", "2"});
    EXPECT_EQ(continued.stream(want.size()), want);
    EXPECT_TRUE(master.waitForLog("Partial resynchronization request accepted. Sending 0 bytes "
                                  "of backlog starting from offset " +
                                  std::to_string(next) + "."));

    next = infoNumber(m.get(), "master_repl_offset") + 1;
    std::string full = "+FULLRESYNC " + runid + " " + std::to_string(next - 1);
    struct Probe {
        std::string line, reply, log;
    };
    std::vector<Probe> probes = {
        {"PSYNC " + runid + " " + std::to_string(next + 1), full,
         "Unable to partial resync with the slave for lack of backlog (Slave request was: " +
             std::to_string(next + 1) + ")."},
        {"PSYNC " + std::string(40, 'f') + " " + std::to_string(next), full,
         "Partial resynchronization not accepted: Runid mismatch (Client asked for '" +
             std::string(40, 'f') + "', I'm '" + runid + "')"},
    };
    std::vector<std::unique_ptr<RawSlave>> slaves;
    for (const Probe &p : probes) {
        SCOPED_TRACE(p.line);
        slaves.push_back(std::make_unique<RawSlave>(master));
        EXPECT_EQ(slaves.back()->request(p.line), p.reply);
        EXPECT_TRUE(master.waitForLog(p.log));
    }
    EXPECT_EQ(infoNumber(m.get(), "sync_partial_ok"), 1);
    EXPECT_EQ(infoNumber(m.get(), "sync_partial_err"), 2);
    EXPECT_EQ(infoNumber(m.get(), "sync_full"), 3);
}

TEST(ReplicationTest, WrappedBacklogSendsItsWholeHistory) {
    TestServer master = startServer({}, {"repl-backlog-size 16384", kNoPings});
    Ctx m = connectTo(master);
    RawSlave first(master);
    std::string line = first.request("PSYNC ? -1");
    ASSERT_EQ(line.rfind("+FULLRESYNC ", 0), 0u);
    std::string runid = line.substr(12, 40);
    ASSERT_TRUE(first.readSnapshot());
    std::string all;
    for (int i = 0; i < 40; i++) {
        std::string argv1 = "key:" + std::to_string(i), argv2(1000 + i, 'a' + i % 26);
        ASSERT_TRUE(expectReply(m.get(), {"SET", argv1, argv2}, "+OK\r\n"));
        all +=
            (i == 0 ? proto::request({"SELECT", "0"}) : "") + proto::request({"SET", argv1, argv2});
    }
    ASSERT_EQ(first.stream(all.size()), all);
    EXPECT_EQ(infoNumber(m.get(), "repl_backlog_histlen"), 16384);
    long long oldest = infoNumber(m.get(), "repl_backlog_first_byte_offset");

    RawSlave second(master);
    EXPECT_EQ(second.request("PSYNC " + runid + " " + std::to_string(oldest)), "+CONTINUE");
    EXPECT_EQ(second.stream(16384), all.substr(all.size() - 16384));
    EXPECT_FALSE(second.conn.hasData());

    /* A new size replaces the backlog with an empty one; none is smaller than 16384. */
    ASSERT_TRUE(expectReply(m.get(), {"CONFIG", "SET", "repl-backlog-size", "32768"}, "+OK\r\n"));
    EXPECT_EQ(infoNumber(m.get(), "repl_backlog_histlen"), 0);
    EXPECT_EQ(infoNumber(m.get(), "repl_backlog_first_byte_offset"),
              infoNumber(m.get(), "master_repl_offset") + 1);
    RawSlave third(master);
    EXPECT_EQ(
        third.request("PSYNC " + runid + " " + std::to_string(oldest)).rfind("+FULLRESYNC", 0), 0u);
    ASSERT_TRUE(expectReply(m.get(), {"CONFIG", "SET", "repl-backlog-size", "100"}, "+OK\r\n"));
    EXPECT_EQ(infoNumber(m.get(), "repl_backlog_size"), 16384);
}

/* A second slave asking while the save for a first one runs shares that save: the same
 * offset, the same snapshot and the same stream from there. */
TEST(ReplicationTest, SlavesAttachingDuringOneSaveShareIt) {
    TestServer master = startServer({}, {kNoPings});
    Ctx m = connectTo(master);
    /* Enough keys that the save outlives the few round trips below. */
    ASSERT_TRUE(expectReply(m.get(), {"DEBUG", "POPULATE", "400000"}, "+OK\r\n"));
    RawSlave first(master), second(master);
    std::string line1 = first.request("PSYNC ? -1");
    ASSERT_TRUE(expectReply(m.get(), {"SET", "between", "x"}, "+OK\r\n"));
    std::string line2 = second.request("PSYNC ? -1");
    EXPECT_EQ(line2, line1);
    ASSERT_TRUE(master.waitForLog("Waiting for end of BGSAVE for SYNC"));
    ASSERT_TRUE(first.readSnapshot());
    ASSERT_TRUE(second.readSnapshot());
    EXPECT_EQ(second.snapshot, first.snapshot);
    ASSERT_TRUE(expectReply(m.get(), {"SET", "after", "y"}, "+OK\r\n"));
    std::string want = proto::request({"SELECT", "0"}) + proto::request({"SET", "between", "x"}) +
                       proto::request({"SELECT", "0"}) + proto::request({"SET", "after", "y"});
    EXPECT_EQ(first.stream(want.size()), want);
    EXPECT_EQ(second.stream(want.size()), want);
    EXPECT_EQ(countInLog(master, "Starting BGSAVE for SYNC"), 1u);
    EXPECT_EQ(infoNumber(m.get(), "sync_full"), 2);
}

/* A slave asking while a save it cannot share runs (one a client started) waits for the next
 * save. The stream written in between goes to that snapshot, not to the slave, so ahead of
 * its stream come as many bytes of requests that change nothing: its offset stays the
 * master's. */
TEST(ReplicationTest, SlaveWaitingForTheNextSaveKeepsTheMastersOffset) {
    TestServer master = startServer({}, {kNoPings});
    Ctx m = connectTo(master);
    ASSERT_TRUE(expectReply(m.get(), {"SET", "k", "v"}, "+OK\r\n"));
    ASSERT_TRUE(expectReply(m.get(), {"BGSAVE"}, "+Background saving started\r\n"));
    pid_t child = lastSavePid(master);
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGSTOP), 0); /* the save runs until the test lets it go on */

    RawSlave rs(master);
    std::string line = rs.request("PSYNC ? -1");
    ASSERT_EQ(line.rfind("+FULLRESYNC ", 0), 0u) << line;
    long long announced = std::stoll(line.substr(line.rfind(' ') + 1));
    EXPECT_TRUE(master.waitForLog("Waiting for next BGSAVE for SYNC"));
    for (const char *size : {"10", "3000", "1500000"}) {
        std::string value(std::stoul(size), 'w');
        ASSERT_TRUE(expectReply(m.get(), {"SET", std::string("during:") + size, value}, "+OK\r\n"));
    }
    long long gap = infoNumber(m.get(), "master_repl_offset") - announced;
    kill(child, SIGCONT);
    ASSERT_TRUE(rs.readSnapshot());
    ASSERT_TRUE(expectReply(m.get(), {"SET", "after", "y"}, "+OK\r\n"));

    std::string tail = proto::request({"SELECT", "0"}) + proto::request({"SET", "after", "y"});
    std::string got = rs.stream(gap + tail.size());
    ASSERT_EQ(static_cast<long long>(got.size()), gap + static_cast<long long>(tail.size()));
    EXPECT_EQ(got.substr(gap), tail);
    EXPECT_EQ(got.rfind("*2\r\n$4\r\nECHO\r\n$", 0), 0u);
    EXPECT_EQ(got.substr(gap - 3, 3), " \r\n");
    EXPECT_EQ(announced + static_cast<long long>(got.size()),
              infoNumber(m.get(), "master_repl_offset"));
    EXPECT_NE(rs.snapshot.find("during:1500000"), std::string::npos);

    /* A real slave in the same position ends level with the master, data and offset. */
    TestServer slave = startServer();
    Ctx s = connectTo(slave);
    ASSERT_TRUE(expectReply(m.get(), {"BGSAVE"}, "+Background saving started\r\n"));
    child = lastSavePid(master);
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    slaveOf(s.get(), master.port());
    bool waited =
        waitUntil([&] { return countInLog(master, "Waiting for next BGSAVE for SYNC") == 2; });
    for (int i = 0; i < 200; i++)
        ASSERT_TRUE(expectReply(m.get(), {"RPUSH", "during", std::string(100 * i, 'r')},
                                ":" + std::to_string(i + 1) + "\r\n"));
    kill(child, SIGCONT);
    ASSERT_TRUE(waited);
    EXPECT_TRUE(waitForSlaveInSync(m.get(), s.get()));
    EXPECT_EQ(digest(s.get()), digest(m.get()));
}

TEST(ReplicationTest, ReplconfAndSyncRequestErrors) {
    TestServer master = startServer();
    Ctx m = connectTo(master);
    std::vector<Case> cases = {
        {{"REPLCONF", "listening-port", "6380"}, "+OK\r\n"},
        {{"REPLCONF", "listening-port"}, "-ERR syntax error\r\n"},
        {{"REPLCONF", "listening-port", "x"}, "-ERR value is not an integer or out of range\r\n"},
        {{"REPLCONF", "foo", "bar"}, "-ERR Unrecognized REPLCONF option: foo\r\n"},
        {{"PSYNC", "?"}, "-ERR wrong number of arguments for 'psync' command\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[1]);
        expectReply(m.get(), c.argv, c.expected);
    }
    RawConn raw(master, true);
    ASSERT_TRUE(raw.send("PING\r\nSYNC\r\n"));
    std::string want = "+PONG\r\n-ERR SYNC and PSYNC are invalid with pending output\r\n";
    EXPECT_EQ(raw.read(want.size()), want);

    /* A slave's own link asking this server to follow another: the slave is dropped, after
     * its command, and the server goes on. */
    RawSlave rs(master);
    ASSERT_EQ(rs.request("PSYNC ? -1").rfind("+FULLRESYNC", 0), 0u);
    ASSERT_TRUE(rs.readSnapshot());
    /* Asking again changes nothing: the stream just goes on. */
    ASSERT_TRUE(rs.conn.send("SYNC\r\nREPLCONF ACK 5\r\n"));
    ASSERT_TRUE(waitUntil(
        [&] { return infoValue(m.get(), "slave0").find("offset=5,") != std::string::npos; }));
    ASSERT_TRUE(expectReply(m.get(), {"SET", "k", "v"}, "+OK\r\n"));
    std::string stream = proto::request({"SELECT", "0"}) + proto::request({"SET", "k", "v"});
    EXPECT_EQ(rs.stream(stream.size()), stream);
    EXPECT_EQ(infoNumber(m.get(), "sync_full"), 1);
    ASSERT_TRUE(
        rs.conn.send(proto::request({"SLAVEOF", "127.0.0.1", std::to_string(freeTcpPort())})));
    std::string rest;
    EXPECT_TRUE(rs.conn.readUntilClosed(&rest));
    EXPECT_TRUE(expectReply(m.get(), {"PING"}, "+PONG\r\n"));
    EXPECT_EQ(infoValue(m.get(), "connected_slaves"), "0");
}

/* ------------------------------------------------------------------------------------------
 * Faults
 * ---------------------------------------------------------------------------------------- */

/* A slave that stopped reading is cut off at its output limit and, once it reads again,
 * resynchronises. */
TEST(ReplicationTest, SlaveOverItsOutputLimitIsCutOffAndResyncs) {
    TestServer master = startServer({}, {"client-output-buffer-limit slave 1048576 0 0"});
    TestServer slave = startServer();
    Ctx m = connectTo(master), s = connectTo(slave);
    slaveOf(s.get(), master.port());
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));
    ASSERT_EQ(kill(slave.pid(), SIGSTOP), 0);
    /* Far more than the socket buffers of both ends hold. */
    std::string value(65536, 'v');
    for (int i = 0; i < 400 && countInLog(master, "overcoming of output buffer limits") == 0; i++)
        ASSERT_TRUE(
            expectReply(m.get(), {"SET", "big:" + std::to_string(i % 64), value}, "+OK\r\n"));
    bool cut = master.waitForLog("scheduled to be closed ASAP for overcoming of output buffer "
                                 "limits.");
    kill(slave.pid(), SIGCONT);
    ASSERT_TRUE(cut);
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get(), 20000));
    EXPECT_EQ(digest(s.get()), digest(m.get()));
}

TEST(ReplicationTest, WrongMasterauthIsLoggedAndRetried) {
    TestServer master = startServer();
    TestServer slave = startServer({}, {"masterauth wrong"});
    Ctx m = connectTo(master), s = connectTo(slave);
    ASSERT_TRUE(expectReply(m.get(), {"CONFIG", "SET", "requirepass", "s3cret"}, "+OK\r\n"));
    ASSERT_TRUE(expectReply(m.get(), {"AUTH", "s3cret"}, "+OK\r\n"));
    ASSERT_TRUE(expectReply(m.get(), {"SET", "k", "v"}, "+OK\r\n"));
    slaveOf(s.get(), master.port());
    ASSERT_TRUE(waitUntil(
        [&] { return countInLog(slave, "Unable to AUTH to MASTER: -ERR invalid password") >= 2; }));
    EXPECT_EQ(infoValue(s.get(), "master_link_status"), "down");
    /* A password with a space reaches the master as one argument. */
    ASSERT_TRUE(expectReply(m.get(), {"CONFIG", "SET", "requirepass", "s3 cret"}, "+OK\r\n"));
    ASSERT_TRUE(expectReply(s.get(), {"CONFIG", "SET", "masterauth", "s3 cret"}, "+OK\r\n"));
    ASSERT_TRUE(waitForSlaveInSync(m.get(), s.get()));
    EXPECT_TRUE(expectReply(s.get(), {"GET", "k"}, proto::bulk("v")));
}

/* A scripted master on a loopback port: it answers a real slave's handshake and then sends
 * whatever the test gives it. */
class FakeMaster {
  public:
    FakeMaster() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
            listen(lfd_, 4) != 0 ||
            getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            close(lfd_);
            lfd_ = -1;
        }
        port_ = ntohs(sa.sin_port);
    }
    ~FakeMaster() {
        if (lfd_ >= 0) close(lfd_);
    }
    int port() const { return port_; }

    /* The slave's next connection, or null at the deadline. */
    std::unique_ptr<RawConn> accept(int timeoutMs = 10000) {
        pollfd p{lfd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return nullptr;
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return nullptr;
        return std::make_unique<RawConn>(RawConn::Adopt{}, fd);
    }

    /* One request from the slave, inline or multibulk, as its words. */
    static std::vector<std::string> readRequest(RawConn &c) {
        std::string line = readLine(c);
        std::vector<std::string> words;
        if (!line.empty() && line[0] == '*') {
            int n = std::stoi(line.substr(1));
            for (int i = 0; i < n; i++) {
                std::string len = readLine(c);
                if (len.empty() || len[0] != '$') return {"<bad request>"};
                std::string arg = c.read(std::stoul(len.substr(1)) + 2);
                words.push_back(arg.substr(0, arg.size() - 2));
            }
        } else {
            size_t pos = 0;
            while (pos < line.size()) {
                size_t sp = line.find(' ', pos);
                if (sp == std::string::npos) sp = line.size();
                if (sp > pos) words.push_back(line.substr(pos, sp - pos));
                pos = sp + 1;
            }
        }
        return words;
    }

    /* Answers PING and REPLCONF; returns the request after them (PSYNC or SYNC). */
    static std::vector<std::string> handshake(RawConn &c) {
        std::vector<std::string> req = readRequest(c);
        EXPECT_EQ(req, std::vector<std::string>{"PING"});
        c.send("+PONG\r\n");
        req = readRequest(c);
        if (!req.empty() && req[0] == "REPLCONF") {
            c.send("+OK\r\n");
            req = readRequest(c);
        }
        return req;
    }

  private:
    int lfd_ = -1;
    int port_ = 0;
};

/* A snapshot file holding k = "from-master". */
std::string masterSnapshot() {
    TestServer src = startServer();
    Ctx c = connectTo(src);
    EXPECT_TRUE(expectReply(c.get(), {"SET", "k", "from-master"}, "+OK\r\n"));
    EXPECT_TRUE(expectReply(c.get(), {"SAVE"}, "+OK\r\n"));
    return readFile(src.dir() + "/dump.rdb");
}

const std::string kFakeRunid(40, 'a');

/* A transfer that ends early, stalls or arrives damaged never replaces the slave's data: it
 * keeps serving it (or the stale-data error, as configured) and tries again. */
TEST(ReplicationTest, CutOrDamagedTransferKeepsOldDataAndRetries) {
    std::string rdb = masterSnapshot();
    ASSERT_GT(rdb.size(), 20u);
    std::string damaged = rdb;
    damaged[damaged.size() / 2] ^= 0x20;
    struct Case {
        const char *name;
        std::string sent; /* what follows the "$<size>" line */
        bool closeAfter;
        const char *log;
        const char *staleData;
        std::string staleReply;
    };
    const std::string masterdown =
        "-MASTERDOWN Link with MASTER is down and slave-serve-stale-data is set to 'no'.\r\n";
    for (const Case &k : {
             Case{"cut, stale data served", rdb.substr(0, rdb.size() / 2), true,
                  "I/O error trying to sync with MASTER: connection lost", "yes",
                  proto::bulk("old")},
             Case{"cut, stale data refused", rdb.substr(0, rdb.size() / 2), true,
                  "I/O error trying to sync with MASTER: connection lost", "no", masterdown},
             Case{"damaged", damaged, false,
                  "MASTER <-> SLAVE sync: the received DB is damaged (wrong checksum), retrying",
                  "yes", proto::bulk("old")},
             Case{"stalled", rdb.substr(0, rdb.size() / 2), false,
                  "Timeout receiving bulk data from MASTER", "yes", proto::bulk("old")},
         }) {
        SCOPED_TRACE(k.name);
        FakeMaster fake;
        TestServer slave = startServer(
            {}, {std::string("slave-serve-stale-data ") + k.staleData, "repl-timeout 1"});
        Ctx s = connectTo(slave);
        ASSERT_TRUE(expectReply(s.get(), {"SET", "k", "old"}, "+OK\r\n"));
        ASSERT_TRUE(expectReply(s.get(), {"SAVE"}, "+OK\r\n"));
        std::string dumpBefore = readFile(slave.dir() + "/dump.rdb");
        slaveOf(s.get(), fake.port());
        auto link = fake.accept();
        ASSERT_TRUE(link);
        EXPECT_EQ(FakeMaster::handshake(*link), (std::vector<std::string>{"PSYNC", "?", "-1"}));
        link->send("+FULLRESYNC " + kFakeRunid + " 100\r\n$" + std::to_string(rdb.size()) + "\r\n" +
                   k.sent);
        if (k.closeAfter) link->closeNow();
        ASSERT_TRUE(slave.waitForLog(k.log));
        auto retry = fake.accept(); /* it tries again */
        EXPECT_TRUE(retry);
        EXPECT_TRUE(expectReply(s.get(), {"GET", "k"}, k.staleReply));
        EXPECT_EQ(readFile(slave.dir() + "/dump.rdb"), dumpBefore);
        EXPECT_EQ(infoValue(s.get(), "master_link_status"), "down");
        ASSERT_TRUE(expectReply(s.get(), {"SLAVEOF", "NO", "ONE"}, "+OK\r\n"));
        EXPECT_TRUE(expectReply(s.get(), {"GET", "k"}, proto::bulk("old")));
    }
}

/* The slave takes the protocol's other paths: a master without PSYNC gets SYNC, keep-alive
 * newlines before the size line hold the transfer open, and a "+FULLRESYNC" it cannot read
 * still leads to a full transfer. */
TEST(ReplicationTest, SlaveHandlesOlderAndOddMasters) {
    std::string rdb = masterSnapshot();
    struct Case {
        const char *name;
        std::string psyncReply;
        long long offsetAfterLoad;
        bool keepAlive; /* newlines for longer than repl-timeout before the size line */
    };
    for (const Case &k :
         {Case{"no PSYNC", "-ERR unknown command 'PSYNC'\r\n", -1, true},
          Case{"malformed FULLRESYNC", "+FULLRESYNC short 5\r\n", -1, false},
          Case{"FULLRESYNC", "+FULLRESYNC " + kFakeRunid + " 5000\r\n", 5000, false}}) {
        SCOPED_TRACE(k.name);
        FakeMaster fake;
        TestServer slave = startServer({}, {"repl-timeout 1"});
        Ctx s = connectTo(slave);
        slaveOf(s.get(), fake.port());
        auto link = fake.accept();
        ASSERT_TRUE(link);
        EXPECT_EQ(FakeMaster::handshake(*link), (std::vector<std::string>{"PSYNC", "?", "-1"}));
        link->send(k.psyncReply);
        if (k.psyncReply[0] == '-') {
            EXPECT_EQ(FakeMaster::readRequest(*link), std::vector<std::string>{"SYNC"});
        }
        ASSERT_TRUE(
            waitUntil([&] { return infoValue(s.get(), "master_sync_in_progress") == "1"; }));
        if (k.keepAlive) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
            while (std::chrono::steady_clock::now() < until) {
                ASSERT_TRUE(link->send("\n"));
                ASSERT_FALSE(slave.waitForLog("Timeout receiving bulk data", 200));
            }
        }
        /* The link carries nothing for a while below: the default time-out again. */
        ASSERT_TRUE(expectReply(s.get(), {"CONFIG", "SET", "repl-timeout", "60"}, "+OK\r\n"));
        link->send("$" + std::to_string(rdb.size()) + "\r\n" + rdb);
        ASSERT_TRUE(waitUntil([&] { return infoValue(s.get(), "master_link_status") == "up"; }));
        EXPECT_TRUE(expectReply(s.get(), {"GET", "k"}, proto::bulk("from-master")));
        EXPECT_EQ(infoNumber(s.get(), "slave_repl_offset"), k.offsetAfterLoad);
        std::string cmd = proto::request({"SET", "k", "streamed"});
        link->send(cmd);
        ASSERT_TRUE(waitUntil([&] {
            return infoNumber(s.get(), "slave_repl_offset") ==
                   k.offsetAfterLoad + static_cast<long long>(cmd.size());
        }));
        EXPECT_TRUE(expectReply(s.get(), {"GET", "k"}, proto::bulk("streamed")));
        /* Acknowledgements follow, once a second, with the offset. */
        std::vector<std::string> ack = FakeMaster::readRequest(*link);
        ASSERT_EQ(ack.size(), 3u);
        EXPECT_EQ(ack[0] + " " + ack[1], "REPLCONF ACK");
    }
}

} // namespace
