/* Integration tests of cluster mode: real nodes on loopback joined over the cluster bus;
 * CLUSTER's replies and errors, redirection, restart from the nodes file, failure detection
 * and the start-up refusals. */
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using proto::error;
using proto::integer;

// Starts real cluster nodes through the harness, sends them commands and compares the replies byte
// for byte. Two fixtures keep their servers for a whole suite, one with a lone node and one with
// three masters, so a test on them must put slots and keys back for the next. Tests that kill,
// restart or regroup nodes start their own servers instead. What one node learns from another
// arrives with a delay, so those checks poll with a time limit, while a node's own answer to a
// command is checked at once.
std::string slotArg(int slot) {
    return std::to_string(slot);
}

/* One node alone: CLUSTER's argument checks and replies. */
class ClusterCommandTest : public ConnectionTest {
  protected:
    // One process serves the whole suite. A failed start is not reported here but by the running()
    // check in SetUp, which then fails the test instead of connecting to nothing.
    static void SetUpTestSuite() { node_ = new TestServer(startClusterNode()); }
    static void TearDownTestSuite() {
        delete node_;
        node_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(node_ && node_->running());
        ctx_ = node_->connect();
        // The node outlives the tests, so slots assigned by the previous one are dropped here.
        // FLUSHSLOTS is refused while the database holds keys, so a test that writes keys must
        // delete them before it ends or the next SetUp fails.
        ASSERT_TRUE(ex({"CLUSTER", "FLUSHSLOTS"}, "+OK\r\n"));
    }
    void TearDown() override { kelvoFree(ctx_); }
    static inline TestServer *node_ = nullptr;
};

// A refused ADDSLOTS must not assign even the valid slots in its list. The proof comes later in
// the same sequence: DELSLOTS 1 finds slot 1 unassigned after two refused lists that contained it,
// and CLUSTER INFO counts exactly two assigned slots.
TEST_F(ClusterCommandTest, ArgumentErrorsChangeNothing) {
    // As long as a real node name, so the lookup fails because no such node exists and not because
    // of the length.
    std::string unknown(40, 'f');
    // The rows depend on their order. Slot 2 must be assigned before "1 2" can meet a busy slot,
    // and before SETSLOT 2 can get past the ownership check to the unknown node. Slot 3 stays
    // unassigned, so MIGRATING there stops at ownership and never looks at the name. Port 55536
    // fits in 16 bits and is still refused, so the limit for MEET is lower than that of TCP
    // itself.
    run({
        {{"CLUSTER", "ADDSLOTS", "16384"}, error("ERR Invalid or out of range slot")},
        {{"CLUSTER", "ADDSLOTS", "-1"}, error("ERR Invalid or out of range slot")},
        {{"CLUSTER", "ADDSLOTS", "1", "x"}, error("ERR Invalid or out of range slot")},
        {{"CLUSTER", "ADDSLOTS", "5", "5"}, error("ERR Slot 5 specified multiple times")},
        {{"CLUSTER", "ADDSLOTS", "2"}, "+OK\r\n"},
        {{"CLUSTER", "ADDSLOTS", "1", "2"}, error("ERR Slot 2 is already busy")},
        {{"CLUSTER", "DELSLOTS", "1"}, error("ERR Slot 1 is already unassigned")},
        {{"CLUSTER", "ADDSLOTS", "16383"}, "+OK\r\n"},
        {{"CLUSTER", "MEET", "127.0.0.1", "55536"}, error("ERR Invalid TCP port specified")},
        {{"CLUSTER", "MEET", "127.0.0.1", "x"},
         error("ERR value is not an integer or out of range")},
        {{"CLUSTER", "MEET", "127.0.0.300", "7000"}, error("ERR Invalid IP address in MEET")},
        {{"CLUSTER", "FORGET", "abc"}, error("ERR Unknown node abc")},
        {{"CLUSTER", "FORGET", unknown}, error("ERR Unknown node " + unknown)},
        {{"CLUSTER", "REPLICATE", unknown}, error("ERR Unknown node " + unknown)},
        {{"CLUSTER", "SETSLOT", "3", "MIGRATING", unknown},
         error("ERR I'm not the owner of hash slot 3")},
        {{"CLUSTER", "SETSLOT", "2", "MIGRATING", unknown},
         error("ERR I don't know about node " + unknown)},
        {{"CLUSTER", "SETSLOT", "2", "IMPORTING", unknown},
         error("ERR I'm already the owner of hash slot 2")},
        {{"CLUSTER", "SETSLOT", "3", "NODE", unknown}, error("ERR Unknown node " + unknown)},
        {{"CLUSTER", "SETSLOT", "3", "BOGUS"},
         error("ERR Invalid CLUSTER SETSLOT action or number of arguments")},
        {{"CLUSTER", "SETSLOT", "3", "STABLE", "x"},
         error("ERR Invalid CLUSTER SETSLOT action or number of arguments")},
        {{"CLUSTER", "COUNTKEYSINSLOT", "16384"}, error("ERR Invalid slot")},
        {{"CLUSTER", "COUNTKEYSINSLOT", "x"}, error("ERR value is not an integer or out of range")},
        {{"CLUSTER", "GETKEYSINSLOT", "0", "-1"}, error("ERR Invalid slot or number of keys")},
        {{"CLUSTER", "KEYSLOT", "123456789"}, integer(12739)},
        {{"CLUSTER", "KEYSLOT", ""}, integer(0)},
        {{"CLUSTER", "NOPE"}, error("ERR Wrong CLUSTER subcommand or number of arguments")},
        {{"CLUSTER", "INFO", "x"}, error("ERR Wrong CLUSTER subcommand or number of arguments")},
    });
    // The name differs from run to run, so the rows that need it are built in a second batch, once
    // it is known.
    std::string me = clusterMyName(ctx_);
    ASSERT_EQ(me.size(), 40u);
    // Slots 2 and 16383 are the two assigned in the first batch; the refused commands added none.
    // Both are ok, yet the state is fail because the remaining slots have no owner.
    run({
        {{"CLUSTER", "REPLICATE", me}, error("ERR Can't replicate myself")},
        /* Forgetting this node itself would leave the view on a freed record. */
        {{"CLUSTER", "FORGET", me}, error("ERR Can't forget myself")},
        {{"CLUSTER", "INFO"},
         proto::bulk("cluster_state:fail\r\ncluster_slots_assigned:2\r\ncluster_slots_ok:2\r\n"
                     "cluster_slots_pfail:0\r\ncluster_slots_fail:0\r\ncluster_known_nodes:1\r\n"
                     "cluster_size:1\r\n")},
        /* The cluster is not ok: keyed commands are refused, the others run. */
        {{"GET", "k"},
         "-CLUSTERDOWN The cluster is down. Use CLUSTER INFO for more information\r\n"},
        {{"PING"}, "+PONG\r\n"},
    });
}

TEST_F(ClusterCommandTest, SlotsRoutingAndTheKeyIndex) {
    // The whole range goes into one command: two words and then 16384 slot numbers, so this also
    // exercises a very long argument list.
    std::vector<std::string> all = {"CLUSTER", "ADDSLOTS"};
    for (int s = 0; s < 16384; s++)
        all.push_back(slotArg(s));
    ASSERT_TRUE(ex(all, "+OK\r\n"));
    // The OK to ADDSLOTS only confirms the assignment. The state is polled, because a keyed
    // command sent before it turns ok would get CLUSTERDOWN.
    ASSERT_TRUE(waitForClusterState(*node_, "ok", 5000));
    // Key "123456789" is in slot 12739 and "a" in 15495, so the index must show one key in 12739
    // and none in its neighbour 12740. FLUSHSLOTS is tried while both keys exist, which is what
    // makes it fail. The unknown node is reported even though slot 12739 still holds a key. DEL
    // and FLUSHALL take keys out of the index by different routes, so a count is checked after
    // each; FLUSHALL also leaves the database empty, as SetUp requires.
    run({
        {{"SET", "123456789", "v"}, "+OK\r\n"},
        {{"SET", "a", "1"}, "+OK\r\n"},
        {{"CLUSTER", "COUNTKEYSINSLOT", "12739"}, integer(1)},
        {{"CLUSTER", "GETKEYSINSLOT", "12739", "10"}, proto::array({proto::bulk("123456789")})},
        {{"CLUSTER", "GETKEYSINSLOT", "12740", "10"}, proto::array({})},
        /* Multi-key commands need one single key, even within a slot. */
        {{"MSET", "a", "1", "b", "2"}, error("ERR Multi keys request invalid in cluster")},
        {{"MGET", "a", "a"}, proto::array({proto::bulk("1"), proto::bulk("1")})},
        {{"SELECT", "1"}, error("ERR SELECT is not allowed in cluster mode")},
        {{"CLUSTER", "FLUSHSLOTS"}, error("ERR DB must be empty to perform CLUSTER FLUSHSLOTS.")},
        {{"CLUSTER", "SETSLOT", "12739", "NODE", std::string(40, 'f')},
         error("ERR Unknown node " + std::string(40, 'f'))},
        {{"DEL", "123456789"}, integer(1)},
        {{"CLUSTER", "COUNTKEYSINSLOT", "12739"}, integer(0)},
        {{"FLUSHALL"}, "+OK\r\n"},
        {{"CLUSTER", "COUNTKEYSINSLOT", "15495"}, integer(0)},
    });
}

// Without cluster mode, ASKING must give the same refusal as CLUSTER instead of passing as an
// unknown command.
TEST(ClusterDisabled, CommandsAnswerThatClusterIsOff) {
    TestServer srv = startServer();
    kelvoContext *c = srv.connect();
    EXPECT_TRUE(expectReply(c, {"CLUSTER", "INFO"},
                            error("ERR This instance has cluster support disabled")));
    EXPECT_TRUE(
        expectReply(c, {"ASKING"}, error("ERR This instance has cluster support disabled")));
    kelvoFree(c);
}

/* Three masters: the shared fixture of the redirection tests. */
class ClusterThreeMastersTest : public ::testing::Test {
  protected:
    // Building a cluster is slow, so the tests share one. It may come back with fewer nodes than
    // asked, hence the size check at the start of the redirection test.
    static void SetUpTestSuite() { nodes_ = new std::vector<TestServer>(startCluster(3)); }
    static void TearDownTestSuite() {
        delete nodes_;
        nodes_ = nullptr;
    }
    // The index is not checked; it must be 0 to 2.
    static TestServer &node(int i) { return (*nodes_)[i]; }
    // Written the way MOVED and ASK print an address, so it can be pasted straight into an
    // expected reply.
    static std::string addr(int i) { return "127.0.0.1:" + std::to_string(node(i).port()); }
    static inline std::vector<TestServer> *nodes_ = nullptr;
};

TEST_F(ClusterThreeMastersTest, ReachOkAndRedirectWithMoved) {
    ASSERT_EQ(nodes_->size(), 3u);
    kelvoContext *c0 = node(0).connectTcp();
    EXPECT_EQ(clusterInfoField(c0, "cluster_state"), "ok");
    EXPECT_EQ(clusterInfoField(c0, "cluster_slots_assigned"), "16384");
    EXPECT_EQ(clusterInfoField(c0, "cluster_size"), "3");
    /* "123456789" is slot 12739, served by node 2; "a" is slot 15495, node 2 too; "b" 3300 */
    EXPECT_TRUE(expectReply(c0, {"SET", "123456789", "v"}, "-MOVED 12739 " + addr(2) + "\r\n"));
    EXPECT_TRUE(expectReply(c0, {"GET", "123456789"}, "-MOVED 12739 " + addr(2) + "\r\n"));
    kelvoContext *c2 = node(2).connectTcp();
    EXPECT_TRUE(expectReply(c2, {"SET", "123456789", "v"}, "+OK\r\n"));
    EXPECT_TRUE(expectReply(c2, {"GET", "123456789"}, proto::bulk("v")));
    // Leaves node 2 without keys, since the nodes are shared with the migration test.
    EXPECT_TRUE(expectReply(c2, {"DEL", "123456789"}, integer(1)));
    /* A PUBLISH reaches the subscribers of every node. */
    kelvoContext *sub = node(1).connectTcp();
    // The confirmation is read before anything is published. Otherwise the message could be sent
    // before the subscription exists and the read below would wait for nothing.
    EXPECT_TRUE(
        expectReply(sub, {"SUBSCRIBE", "ch"},
                    proto::array({proto::bulk("subscribe"), proto::bulk("ch"), integer(1)})));
    // The reply counts only receivers on node 0, which has none. The subscriber on node 1 still
    // gets the message over the bus.
    EXPECT_TRUE(expectReply(c0, {"PUBLISH", "ch", "hello"}, integer(0)));
    void *msg = nullptr;
    // Nothing was sent on this connection since SUBSCRIBE; this reads the message the server
    // pushes.
    ASSERT_EQ(kelvoGetReply(sub, &msg), KELVO_OK);
    EXPECT_TRUE(replyMatches(
        static_cast<kelvoReply *>(msg),
        proto::array({proto::bulk("message"), proto::bulk("ch"), proto::bulk("hello")})));
    freeReplyObject(msg);
    kelvoFree(sub);
    kelvoFree(c0);
    kelvoFree(c2);
}

TEST_F(ClusterThreeMastersTest, AskDuringMigrationAndAsking) {
    /* Slot 12739 ("123456789") moves from node 2 to node 1. */
    kelvoContext *src = node(2).connectTcp();
    kelvoContext *dst = node(1).connectTcp();
    std::string srcName = clusterMyName(src), dstName = clusterMyName(dst);
    ASSERT_TRUE(expectReply(src, {"SET", "123456789", "here"}, "+OK\r\n"));
    // The target is marked importing before the source is marked migrating. In the other order the
    // source could already send clients to a node that is not ready to take the slot.
    ASSERT_TRUE(expectReply(dst, {"CLUSTER", "SETSLOT", "12739", "IMPORTING", srcName}, "+OK\r\n"));
    ASSERT_TRUE(expectReply(src, {"CLUSTER", "SETSLOT", "12739", "MIGRATING", dstName}, "+OK\r\n"));
    /* A key still here is served here; a missing one is asked of the target. */
    EXPECT_TRUE(expectReply(src, {"GET", "123456789"}, proto::bulk("here")));
    // Deleting the key stands in for moving it: the slot is still migrating but the key is gone,
    // so the next GET is answered with ASK and not with a null.
    EXPECT_TRUE(expectReply(src, {"DEL", "123456789"}, integer(1)));
    EXPECT_TRUE(expectReply(src, {"GET", "123456789"}, "-ASK 12739 " + addr(1) + "\r\n"));
    // Only the source is told of the new owner. The target still regards node 2 as the owner,
    // which is why its plain replies below are MOVED to node 2.
    EXPECT_TRUE(expectReply(src, {"CLUSTER", "SETSLOT", "12739", "NODE", dstName}, "+OK\r\n"));
    /* The target serves the slot only after ASKING, and for one command. */
    EXPECT_TRUE(expectReply(dst, {"GET", "123456789"}, "-MOVED 12739 " + addr(2) + "\r\n"));
    // ASKING is used up by the SET that follows; the GET after it is redirected again although the
    // key is now stored here.
    EXPECT_TRUE(expectReply(dst, {"ASKING"}, "+OK\r\n"));
    EXPECT_TRUE(expectReply(dst, {"SET", "123456789", "moved"}, "+OK\r\n"));
    EXPECT_TRUE(expectReply(dst, {"GET", "123456789"}, "-MOVED 12739 " + addr(2) + "\r\n"));
    /* Back to where it was, for the other tests. */
    EXPECT_TRUE(expectReply(dst, {"DEL", "123456789"}, "-MOVED 12739 " + addr(2) + "\r\n"));
    // Ends the importing mark, so that the target would no longer accept the slot after ASKING.
    EXPECT_TRUE(expectReply(dst, {"CLUSTER", "SETSLOT", "12739", "STABLE"}, "+OK\r\n"));
    // The DEL above was redirected, so the key written after ASKING is still here. FLUSHALL names
    // no key and is not redirected, so it can remove it.
    EXPECT_TRUE(expectReply(dst, {"FLUSHALL"}, "+OK\r\n"));
    EXPECT_TRUE(expectReply(src, {"CLUSTER", "SETSLOT", "12739", "NODE", srcName}, "+OK\r\n"));
    kelvoFree(src);
    kelvoFree(dst);
}

TEST(ClusterLifecycle, RestartKeepsNameAndSlotsAndAKilledMasterIsMarkedFail) {
    ClusterOptions opts;
    // A short node timeout lets the survivors declare the killed master failed within the waits
    // below.
    opts.nodeTimeout = 1;
    std::vector<TestServer> nodes = startCluster(3, opts);
    ASSERT_EQ(nodes.size(), 3u);
    kelvoContext *c1 = nodes[1].connectTcp();
    std::string name1 = clusterMyName(c1);
    // The connection belongs to the process about to be replaced, so it is closed and a new one
    // opened after the restart.
    kelvoFree(c1);

    /* A restart from the nodes file: same name, same slots, back to ok everywhere. */
    ASSERT_TRUE(nodes[1].restart());
    c1 = nodes[1].connectTcp();
    EXPECT_EQ(clusterMyName(c1), name1);
    std::string mine = command(c1, {"CLUSTER", "NODES"}).str();
    // Node 1 of 3 serves from its own first slot up to the one before node 2's. The leading space
    // and the newline tie the match to a whole range at the end of a line, so a longer number
    // cannot match by accident.
    std::string range = " " + std::to_string(clusterFirstSlot(1, 3)) + "-" +
                        std::to_string(clusterFirstSlot(2, 3) - 1) + "\n";
    EXPECT_NE(mine.find(name1 + " :0 myself,master - 0 "), std::string::npos) << mine;
    EXPECT_NE(mine.find(range), std::string::npos) << mine;
    // The peers are remembered as well, not only the node's own name and slots.
    EXPECT_EQ(clusterInfoField(c1, "cluster_known_nodes"), "3");
    kelvoFree(c1);
    for (TestServer &n : nodes)
        EXPECT_TRUE(waitForClusterState(n, "ok"));

    /* A killed master is flagged fail by the others; its slots are uncovered. */
    kelvoContext *c0 = nodes[0].connectTcp();
    // The name has to be read while node 2 is alive, since it is needed to find its line in node
    // 0's view afterwards.
    std::string name2 = [&] {
        kelvoContext *c2 = nodes[2].connectTcp();
        std::string n = clusterMyName(c2);
        kelvoFree(c2);
        return n;
    }();
    nodes[2].kill();
    EXPECT_TRUE(waitUntil(
        [&] {
            // The space after "fail" makes it the last flag, so a line with anything more after
            // that word does not count as the final verdict.
            std::string text = command(c0, {"CLUSTER", "NODES"}).str();
            return text.find(name2 + " 127.0.0.1:" + std::to_string(nodes[2].port()) +
                             " master,fail ") != std::string::npos;
        },
        10000));
    EXPECT_TRUE(waitForClusterState(nodes[0], "fail", 5000));
    // With slots uncovered the reply is the general CLUSTERDOWN, not a MOVED to the dead node.
    EXPECT_TRUE(expectReply(c0, {"GET", "x"},
                            "-CLUSTERDOWN The cluster is down. Use CLUSTER INFO for more "
                            "information\r\n"));
    EXPECT_TRUE(nodes[0].waitForLog("Cluster state changed: fail"));
    kelvoFree(c0);
}

TEST(ClusterReplicas, SixNodesThreeMastersWithOneSlaveEach) {
    std::vector<TestServer> nodes = startCluster(3);
    ASSERT_EQ(nodes.size(), 3u);
    for (int i = 0; i < 3; i++) {
        nodes.push_back(startClusterNode());
        ASSERT_TRUE(nodes.back().running());
    }
    // Three of the six are already joined, so this call adds the new ones to a running cluster. It
    // must come before REPLICATE, which refuses a master name the node does not know.
    ASSERT_TRUE(joinCluster(nodes));
    std::vector<std::string> names;
    for (TestServer &n : nodes) {
        kelvoContext *c = n.connectTcp();
        names.push_back(clusterMyName(c));
        kelvoFree(c);
    }
    // REPLICATE goes to the future slave and names its master: node 3 follows 0, node 4 follows 1,
    // node 5 follows 2.
    for (int i = 0; i < 3; i++) {
        kelvoContext *c = nodes[3 + i].connectTcp();
        Reply r = command(c, {"CLUSTER", "REPLICATE", names[i]});
        kelvoFree(c);
        ASSERT_TRUE(replyMatches(r.get(), "+OK\r\n"));
    }
    /* Every node sees three slaves, each of its master, and the cluster is ok. */
    for (TestServer &n : nodes) {
        kelvoContext *c = n.connectTcp();
        // Only the node that got REPLICATE knows its new role at once; the others hear of it over
        // the bus, so their view is polled.
        EXPECT_TRUE(waitUntil([&] {
            std::string text = command(c, {"CLUSTER", "NODES"}).str();
            for (int i = 0; i < 3; i++)
                if (text.find(names[3 + i] + " ") == std::string::npos ||
                    text.find("slave " + names[i] + " ") == std::string::npos)
                    return false;
            return true;
        })) << command(c, {"CLUSTER", "NODES"}).str();
        kelvoFree(c);
        EXPECT_TRUE(waitForClusterState(n, "ok"));
    }
    /* A write on a master reaches its slave. */
    kelvoContext *m = nodes[2].connectTcp();
    // Slot 12739 belongs to node 2, whose slave is node 5, so those two are the pair to check.
    EXPECT_TRUE(expectReply(m, {"SET", "123456789", "v"}, "+OK\r\n"));
    kelvoFree(m);
    kelvoContext *s = nodes[5].connectTcp();
    // DBSIZE names no key, so the slave answers it from its own data without a redirection. It is
    // polled because replication runs after the master has replied.
    EXPECT_TRUE(waitUntil([&] { return replyMatches(command(s, {"DBSIZE"}).get(), ":1\r\n"); }));
    kelvoFree(s);
}

TEST(ClusterStartup, ASecondServerOnTheSameNodesFileIsRefused) {
    TestServer first = startClusterNode();
    ASSERT_TRUE(first.running());
    ServerOptions so;
    // A port of its own, so a port clash cannot be the reason for the exit; the shared directory
    // is the only conflict.
    so.args = {"--port", std::to_string(freeClusterPort())};
    so.config = {"cluster-enabled yes", "dir " + first.dir()};
    // The server is expected to exit during start-up, so waiting for it to answer PING would be
    // pointless.
    so.waitForPing = false;
    so.tcp = false;
    TestServer second = startServerWith(so);
    int status = second.waitExit();
    // The exit code means something only after a normal exit; a death by signal fails here and
    // shows the raw status.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(second.log().find("is already used by a different Kelvo Cluster node"),
              std::string::npos)
        << second.log();
}

TEST(ClusterStartup, KeysOutsideDatabaseZeroAreRefused) {
    TestServer plain = startServer();
    kelvoContext *c = plain.connect();
    ASSERT_TRUE(expectReply(c, {"SELECT", "1"}, "+OK\r\n"));
    ASSERT_TRUE(expectReply(c, {"SET", "k", "v"}, "+OK\r\n"));
    // SAVE returns after the dump is written, so the key in database 1 is on disk for the
    // cluster-mode server to load from the same directory.
    ASSERT_TRUE(expectReply(c, {"SAVE"}, "+OK\r\n"));
    kelvoFree(c);
    ServerOptions so;
    so.config = {"cluster-enabled yes", "dir " + plain.dir()};
    so.args = {"--port", std::to_string(freeClusterPort())};
    so.tcp = false;
    so.waitForPing = false;
    // Stopped before the second server starts, so the two never use the directory at the same
    // time.
    plain.stop();
    TestServer node = startServerWith(so);
    int status = node.waitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(node.log().find("You can't have keys in a DB different than DB 0 when in Cluster "
                              "mode. Exiting."),
              std::string::npos)
        << node.log();
}

} // namespace
