/* Unit tests of cluster.cpp: the key-to-slot function, the slot-to-key index, the nodes file,
 * the state rule and the bus parser fed with crafted messages on a loopback link. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "anet.h"
#include "cluster.h"
#include "crc16.h"
#include "zmalloc.h"

namespace {

// Probes by binding on the loopback address. The socket never listens and is closed at once, so
// the server can bind the same port itself afterwards.
bool portFree(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    close(s);
    return ok;
}

/* One cluster node per test process, started by the server's own init functions in a private
 * directory, on a port whose bus port (+10000) is free too. */
class ClusterEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvo-cluster-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Done before the server starts, so that relative paths opened from here on resolve inside
        // the private directory that TearDown removes.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        initServerConfig();
        // The process id spreads test processes that run in parallel: pid 12345 starts at port
        // 32345, with bus port 42345.
        int port = 20000 + static_cast<int>(getpid() % 20000);
        // Both ports must be free at the same time. The step wraps, so 32345 is followed by 20000
        // + 32352 % 25000 = 27352. Results stay within 20000 to 44999, which keeps the bus port at
        // 54999 or lower, inside the 16-bit range.
        while (!portFree(port) || !portFree(port + KELVO_CLUSTER_PORT_INCR))
            port = 20000 + (port + 7) % 25000;
        // The settings are assigned between the two init calls: after initServerConfig(), so that
        // it cannot overwrite them, and before initServer(), which starts the node with them.
        server.port = port;
        server.bindaddr[0] = zstrdup("127.0.0.1");
        server.bindaddr_count = 1;
        server.cluster_enabled = 1;
        server.cluster_node_timeout = 15;
        server.verbosity = KELVO_WARNING;
        initServer();
    }
    void TearDown() override {
        closeListeningSockets(1);
        std::string cmd = "rm -rf " + dir_;
        (void)system(cmd.c_str());
    }

  private:
    std::string dir_;
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object, so nothing here may delete it.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// Valid only once the environment's SetUp has run. The pointer is read from the server on each
// call rather than cached.
clusterState *state() {
    return static_cast<clusterState *>(server.cluster);
}

/* Leaves only myself in the table, with no slots, and an empty database 0. */
void resetView() {
    // The iterator must be a safe one because clusterDelNode() removes entries from the table
    // during the walk.
    dictIterator *di = dictGetSafeIterator(state()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *n = static_cast<clusterNode *>(dictGetVal(de));
        if (n != state()->myself) clusterDelNode(n);
    }
    dictReleaseIterator(di);
    clusterDelNodeSlots(state()->myself);
    for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++)
        state()->migrating_slots_to[j] = state()->importing_slots_from[j] = nullptr;
    emptyDb();
    // Recomputed last, so that the stored state and size match the emptied view and not the nodes
    // and slots of the previous test.
    clusterUpdateState();
}

// Adds a node whose name is one character repeated 40 times, so tests can write the name out and
// look it up. The table holds the node afterwards: the returned pointer must not be used after
// clusterDelNode() or resetView().
clusterNode *addNode(char fill, int flags) {
    std::string name(KELVO_CLUSTER_NAMELEN, fill);
    clusterNode *n = createClusterNode(name.c_str(), flags);
    EXPECT_EQ(clusterAddNode(n), KELVO_OK);
    return n;
}

TEST(ClusterSlot, CrcOfTheWholeKey) {
    // The digits 1 to 9 are the usual check string for CRC-16, and 0x31C3 is the XMODEM variant's
    // result. It equals 12739, already below 16384, so the 14-bit mask leaves it unchanged.
    EXPECT_EQ(keyHashSlot("123456789", 9), 0x31C3u & 16383);
    EXPECT_EQ(keyHashSlot("123456789", 9), 12739u);
    EXPECT_EQ(keyHashSlot("", 0), 0u);
    /* Braces mean nothing: the slot is the CRC of every byte. */
    EXPECT_EQ(keyHashSlot("{a}x", 4), crc16("{a}x", 4) & 16383u);
    // If only the text in braces were hashed, both keys would hash "a" and share a slot. Here the
    // last bytes differ by one bit, which changes this CRC by 0x1021, and that difference survives
    // the mask.
    EXPECT_NE(keyHashSlot("{a}x", 4), keyHashSlot("{a}y", 4));
}

// Compares the index with a count made independently by hashing each key, then checks that
// deleting one key and emptying the database both update the index.
TEST(ClusterSlotIndex, CountsAndListsOnlyTheSlot) {
    resetView();
    /* Keys in neighbouring slots must not leak into each other's answer. */
    std::vector<std::string> keys;
    for (int j = 0; j < 2000; j++)
        keys.push_back("key:" + std::to_string(j));
    // The slot of an existing key, so at least one key is expected in it.
    unsigned target = keyHashSlot(keys[0].data(), keys[0].size());
    unsigned expected = 0;
    for (const std::string &k : keys) {
        robj *key = createStringObject(k.data(), k.size());
        dbAdd(&server.db[0], key, createStringObject("v", 1));
        // Only the test's own reference to the key is dropped. The value's reference was handed to
        // dbAdd() and must not be released here.
        decrRefCount(key);
        if (keyHashSlot(k.data(), k.size()) == target) expected++;
    }
    EXPECT_EQ(countKeysInSlot(target), expected);
    robj *got[64];
    unsigned n = getKeysInSlot(target, got, 64);
    // The third argument caps the listing at the size of the array, so a fuller slot would return
    // just 64 keys.
    EXPECT_EQ(n, std::min(expected, 64u));
    for (unsigned j = 0; j < n; j++) {
        sds s = static_cast<sds>(got[j]->ptr);
        EXPECT_EQ(keyHashSlot(s, sdslen(s)), target);
    }
    unsigned empty = (target + 1) % KELVO_CLUSTER_SLOTS;
    // Ends for certain, since 2000 keys cannot fill 16384 slots. An empty slot is the telling
    // case: a listing that starts at the slot but ignores its upper end would return keys of a
    // later one.
    while (countKeysInSlot(empty) != 0)
        empty = (empty + 1) % KELVO_CLUSTER_SLOTS;
    EXPECT_EQ(getKeysInSlot(empty, got, 64), 0u);

    robj *key = createStringObject(keys[0].data(), keys[0].size());
    EXPECT_EQ(dbDelete(&server.db[0], key), 1);
    decrRefCount(key);
    EXPECT_EQ(countKeysInSlot(target), expected - 1);
    emptyDb();
    EXPECT_EQ(countKeysInSlot(target), 0u);
}

// A file that cannot be opened gives an empty string, so the searches made by the caller fail
// instead of passing by accident.
std::string readFile(const char *path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ClusterNodesFile, DescribesSlotRunsFlagsAndMigrations) {
    resetView();
    clusterNode *me = state()->myself;
    clusterNode *other = addNode('b', 0);
    // Slot 5461 is left out, so the run ends at 5460 and 5462 has to print as a single number.
    // Slot 16383 checks that the last slot of the table is not lost.
    for (int j = 0; j <= 5460; j++)
        clusterAddSlot(me, j);
    clusterAddSlot(me, 5462);
    clusterAddSlot(me, 16383);
    // This run ends right beside slot 16383, which belongs to the other node, so a run must also
    // stop where the owner changes.
    for (int j = 16000; j <= 16382; j++)
        clusterAddSlot(other, j);
    state()->migrating_slots_to[5462] = other;
    state()->importing_slots_from[7] = other;
    std::string me40(me->name, KELVO_CLUSTER_NAMELEN), b40(40, 'b');

    sds text = clusterGenNodesDescription();
    std::string s(text, sdslen(text));
    sdsfree(text);
    // The address is empty and the port 0, hence ":0". Open slots follow the slot runs in
    // ascending order, 7 before 5462, with "-<-" for importing and "->-" for migrating.
    EXPECT_NE(s.find(me40 + " :0 myself,master - 0 0 connected 0-5460 5462 16383 [7-<-" + b40 +
                     "] [5462->-" + b40 + "]\n"),
              std::string::npos)
        << s;
    // A node with flags 0 prints "noflags", and one without a link prints "disconnected".
    EXPECT_NE(s.find(b40 + " :0 noflags - 0 0 disconnected 16000-16382\n"), std::string::npos) << s;
    resetView();
}

TEST(ClusterNodesFile, SavesAtomicallyAndLoadsSevenFieldLines) {
    resetView();
    clusterNode *me = state()->myself;
    clusterNode *master = addNode('c', KELVO_NODE_MASTER);
    clusterNode *slave = addNode('d', KELVO_NODE_SLAVE);
    // The relation is stored on both sides, as a pointer in the slave and as an entry in the
    // master's list, and both are checked after loading.
    slave->slaveof = master;
    clusterNodeAddSlave(master, slave);
    strcpy(master->ip, "127.0.0.1");
    master->port = 7001;
    master->pong_received = 12345;
    clusterAddSlot(me, 0);
    clusterAddSlot(master, 1);
    ASSERT_EQ(clusterSaveConfig(), KELVO_OK);
    std::string saved = readFile(server.cluster_configfile);
    /* The slave line has no slots: 7 fields. */
    EXPECT_NE(saved.find(std::string(40, 'd') + " :0 slave " + std::string(40, 'c') +
                         " 0 0 disconnected\n"),
              std::string::npos)
        << saved;
    // Saving must leave no temporary file behind; access() returns -1 when the name does not
    // exist.
    EXPECT_EQ(
        access(
            (std::string(server.cluster_configfile) + ".tmp-" + std::to_string(getpid())).c_str(),
            F_OK),
        -1);

    // Copied now because the node that holds the name is deleted before the file is loaded.
    std::string myname(me->name, KELVO_CLUSTER_NAMELEN);
    resetView();
    // resetView() keeps this node, so it is removed separately. With the table empty and the
    // pointer cleared, whatever is found after loading must have come from the file.
    clusterDelNode(state()->myself);
    state()->myself = nullptr;
    ASSERT_EQ(clusterLoadConfig(server.cluster_configfile), KELVO_OK);
    ASSERT_NE(state()->myself, nullptr);
    EXPECT_EQ(std::string(state()->myself->name, 40), myname);
    clusterNode *m = clusterLookupNode(std::string(40, 'c').c_str());
    clusterNode *s = clusterLookupNode(std::string(40, 'd').c_str());
    ASSERT_TRUE(m && s);
    EXPECT_EQ(s->slaveof, m);
    ASSERT_EQ(m->numslaves, 1);
    EXPECT_EQ(m->slaves[0], s);
    EXPECT_STREQ(m->ip, "127.0.0.1");
    EXPECT_EQ(m->port, 7001);
    EXPECT_NE(m->pong_received, 12345); /* a non-zero time comes back as the load time */
    EXPECT_EQ(state()->slots[0], state()->myself);
    EXPECT_EQ(state()->slots[1], m);
    resetView();
    // The file still lists the two deleted nodes, so it is rewritten to match the reset view.
    clusterSaveConfigOrDie();
}

/* The state rule: uncovered or failed slots, and a majority of unreachable masters. */
TEST(ClusterState, Rule) {
    resetView();
    clusterNode *me = state()->myself;
    clusterNode *b = addNode('b', KELVO_NODE_MASTER);
    clusterNode *c = addNode('c', KELVO_NODE_MASTER);
    for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++)
        clusterAddSlot(j < 5000 ? me : j < 10000 ? b : c, j);
    // Three masters own 5000, 5000 and 6384 slots, which makes the size 3 and the majority 2.
    clusterUpdateState();
    EXPECT_EQ(state()->state, KELVO_CLUSTER_OK);
    EXPECT_EQ(state()->size, 3);
    // One suspected master leaves two of three reachable, still a majority, and a mere suspicion
    // does not count its slots as failed.
    b->flags |= KELVO_NODE_PFAIL;
    clusterUpdateState();
    EXPECT_EQ(state()->state, KELVO_CLUSTER_OK);
    // Now two of three masters are unreachable, so the state fails although every slot has an
    // owner.
    c->flags |= KELVO_NODE_PFAIL;
    clusterUpdateState();
    EXPECT_EQ(state()->state, KELVO_CLUSTER_FAIL);
    c->flags &= ~KELVO_NODE_PFAIL;
    // Only one master is unreachable here, but it is marked as failed and owns slots 5000 to 9999.
    // That alone is enough to fail the state.
    b->flags = KELVO_NODE_MASTER | KELVO_NODE_FAIL;
    clusterUpdateState();
    EXPECT_EQ(state()->state, KELVO_CLUSTER_FAIL);
    b->flags = KELVO_NODE_MASTER;
    // All masters are healthy again, so the single slot without an owner is the only cause of the
    // failure.
    clusterDelSlot(42);
    clusterUpdateState();
    EXPECT_EQ(state()->state, KELVO_CLUSTER_FAIL);
    resetView();
}

TEST(ClusterFailReports, ExpireAndCountOncePerSender) {
    resetView();
    clusterNode *failing = addNode('b', KELVO_NODE_MASTER);
    clusterNode *r1 = addNode('c', KELVO_NODE_MASTER);
    EXPECT_EQ(clusterNodeAddFailureReport(failing, r1), 1);
    // A repeated report from the same sender returns 0 and leaves the count at 1, so one node
    // cannot make up a majority alone.
    EXPECT_EQ(clusterNodeAddFailureReport(failing, r1), 0);
    EXPECT_EQ(clusterNodeFailureReportsCount(failing), 1);
    auto *fr =
        static_cast<clusterNodeFailReport *>(listNodeValue(listFirst(failing->fail_reports)));
    // Ages the report instead of sleeping: with a timeout of 15 it is moved back by 31, just past
    // the limit of twice the timeout.
    fr->time -= server.cluster_node_timeout * 2 + 1;
    EXPECT_EQ(clusterNodeFailureReportsCount(failing), 0);
    /* Forgetting a reporter removes its reports. */
    clusterNodeAddFailureReport(failing, r1);
    // The report was added afresh just before, because with only the expired one the count would
    // be 0 whether or not deletion removed anything.
    clusterDelNode(r1);
    EXPECT_EQ(clusterNodeFailureReportsCount(failing), 0);
    resetView();
}

/* ---------------------------------------------------------------------------------------
 * The bus parser: messages are placed in an inbound link's receive buffer (or written to its
 * socket for the read handler) as a peer would send them. */

class ClusterBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetView();
        openLink();
    }
    // Builds a real TCP connection and wraps the accepted end in a link. TCP is needed because
    // MEET reads the peer's address from the socket. A fatal assertion in here returns from this
    // helper only, not from the test that called it.
    void openLink() {
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(listen(ls, 1), 0);
        // The port was left 0, so the kernel picked one, and it has to be read back before
        // connecting.
        ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        peer_ = socket(AF_INET, SOCK_STREAM, 0);
        // The listen backlog completes the connection before accept() is called, so a single
        // thread can play both ends.
        ASSERT_EQ(connect(peer_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        int fd = accept(ls, nullptr, nullptr);
        close(ls);
        ASSERT_GE(fd, 0);
        anetNonBlock(nullptr, fd);
        // A null node makes this an inbound link, one that no entry in the table is tied to yet.
        link_ = createClusterLink(nullptr);
        link_->fd = fd;
        // The handler is registered with the event loop, but the tests call it directly and do not
        // run the loop. Queued replies therefore stay in sndbuf, where they can be inspected.
        ASSERT_EQ(aeCreateFileEvent(server.el, fd, AE_READABLE, clusterReadHandler, link_), AE_OK);
    }
    void TearDown() override {
        // A null link_ means the node has already freed the link, so freeing it here would be a
        // double free.
        if (link_) freeClusterLink(link_);
        close(peer_);
        resetView();
    }

    // Builds a zero-filled message whose announced length equals its real size, with header fields
    // in network byte order, so a test can spoil one thing at a time. The sender must point to at
    // least 40 bytes. Slots stay empty, and the body is left for the caller to fill.
    static std::string message(uint16_t type, const char *sender, uint16_t count = 0,
                               size_t body = 0) {
        std::string m(CLUSTERMSG_HDRLEN + body, '\0');
        auto *hdr = reinterpret_cast<clusterMsg *>(m.data());
        hdr->totlen = htonl(static_cast<uint32_t>(m.size()));
        hdr->type = htons(type);
        hdr->count = htons(count);
        memcpy(hdr->sender, sender, KELVO_CLUSTER_NAMELEN);
        hdr->port = htons(7000);
        hdr->flags = htons(KELVO_NODE_MASTER);
        return m;
    }
    static void setTotlen(std::string &m, uint32_t totlen) {
        // Relies on the length being the first field of the header. It is copied as bytes because
        // some callers pass strings of 4 or 8 bytes, far too short to be viewed as a whole
        // message.
        uint32_t be = htonl(totlen);
        memcpy(m.data(), &be, 4);
    }

    /* Processes m as one received message; the result of clusterProcessPacket. */
    int process(const std::string &m) {
        link_->rcvbuf = sdscpylen(link_->rcvbuf, m.data(), m.size());
        // A result of 0 means the link has been freed, so link_ is cleared and must not be used
        // again. On 1 the link lives on, and emptying its receive buffer is left to the caller.
        int r = clusterProcessPacket(link_);
        if (r)
            sdsclear(link_->rcvbuf);
        else
            link_ = nullptr;
        return r;
    }
    /* The message types queued for the peer, in order. */
    std::vector<int> queuedTypes() const {
        std::vector<int> types;
        size_t off = 0;
        // Steps from header to header by the announced length: a lone PONG of 2176 bytes moves the
        // offset from 0 to 2176 and ends the loop. Headers are copied out because a message in the
        // buffer need not be aligned.
        while (off + CLUSTERMSG_HDRLEN <= sdslen(link_->sndbuf)) {
            clusterMsg hdr;
            memcpy(&hdr, link_->sndbuf + off, CLUSTERMSG_HDRLEN);
            types.push_back(ntohs(hdr.type));
            off += ntohl(hdr.totlen);
        }
        return types;
    }
    /* Whether the node closed the link: the peer reads end of stream. */
    bool peerSeesClose() const {
        pollfd p{peer_, POLLIN, 0};
        // Waits up to a second. End of stream also makes the socket readable, and read() then
        // returns 0, whereas pending data would return 1 and count as not closed.
        if (poll(&p, 1, 1000) != 1) return false;
        char c;
        return read(peer_, &c, 1) == 0;
    }
    // Sends the bytes over the socket and calls the read handler once, after poll() has confirmed
    // that data arrived.
    void feedReadHandler(const std::string &bytes) {
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        pollfd p{link_->fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        clusterLink *l = link_;
        link_ = nullptr; /* the handler may free it; tests that keep it put it back */
        clusterReadHandler(server.el, l->fd, l, AE_READABLE);
        // May dangle if the handler freed the link, so a test copies it back to link_ only when
        // the link is expected to survive.
        kept_ = l;
    }

    // The test's end of the connection; link_ is the node's end and is freed by TearDown while it
    // is set, and kept_ is the link last given to the read handler.
    int peer_ = -1;
    clusterLink *link_ = nullptr;
    clusterLink *kept_ = nullptr;
    const std::string stranger_ = std::string(40, 'e');
};

TEST_F(ClusterBusTest, BadAnnouncedLengthsCloseTheLink) {
    // The first two values lie below the header size of 2176, the third is one above the maximum,
    // and the last is the largest 32-bit value.
    for (uint32_t totlen : {100u, 2175u, KELVO_CLUSTER_MAX_MSGLEN + 1, 0xffffffffu}) {
        SCOPED_TRACE(totlen);
        if (!link_) openLink();
        std::string len(4, '\0');
        setTotlen(len, totlen);
        // Only the four length bytes are sent, so the handler must refuse the length without
        // waiting for the rest of a header.
        feedReadHandler(len);
        EXPECT_TRUE(peerSeesClose());
        close(peer_);
        // Keeps TearDown from closing a descriptor number that is no longer this test's.
        peer_ = -1;
        link_ = nullptr;
    }
}

TEST_F(ClusterBusTest, ReadHandlerAssemblesAMessageSentInPieces) {
    std::string ping = message(CLUSTERMSG_TYPE_PING, stranger_.c_str());
    /* A PING from an unknown sender is answered with a PONG. */
    feedReadHandler(ping.substr(0, 3));
    // Three bytes do not even complete the length field, so the handler has to keep them and the
    // link.
    link_ = kept_;
    // This brings the total to 1003 of 2176 bytes: the length is known now, but nothing may be
    // answered yet. The last piece supplies the remaining 1173.
    feedReadHandler(ping.substr(3, 1000));
    link_ = kept_;
    EXPECT_EQ(sdslen(link_->sndbuf), 0u);
    feedReadHandler(ping.substr(1003));
    link_ = kept_;
    EXPECT_EQ(queuedTypes(), std::vector<int>{CLUSTERMSG_TYPE_PONG});
    EXPECT_EQ(sdslen(link_->rcvbuf), 0u);
}

TEST_F(ClusterBusTest, InconsistentLengthsAreDroppedAndTheLinkKept) {
    // The sender is a known node, so the messages cannot be dropped merely for coming from a
    // stranger.
    addNode('b', KELVO_NODE_MASTER);
    const char *b40 = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    // Two gossip entries of 72 bytes would need 2320 bytes, but the message ends after its header.
    std::string pingCount2 = message(CLUSTERMSG_TYPE_PING, b40, 2); /* totlen 2176 */
    std::string failShort = message(CLUSTERMSG_TYPE_FAIL, b40);     /* 2176, not 2216 */
    std::string pub = message(CLUSTERMSG_TYPE_PUBLISH, b40, 0, 16 + 5);
    auto *ph = reinterpret_cast<clusterMsg *>(pub.data());
    ph->data.publish.channel_len = htonl(3);
    // A sum kept in 32 bits would wrap: 2176 + 3 + 0xfffffff0 gives 2163, which looks as if it
    // fits in this message of 2197 bytes.
    ph->data.publish.message_len = htonl(0xfffffff0u); /* far more than the message holds */
    // Wrong in the other direction: 8 bytes more than this type carries.
    std::string authLong = message(CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK, b40, 0, 8);
    std::string truncated = message(CLUSTERMSG_TYPE_PING, b40).substr(0, 1000); /* totlen 2176 */
    std::string tiny(8, '\0');
    // The announced length agrees with the real size, so comparing the two is not enough; the
    // header minimum has to be checked as well.
    setTotlen(tiny, 8);
    for (const std::string *m : {&pingCount2, &failShort, &pub, &authLong, &truncated, &tiny}) {
        EXPECT_EQ(process(*m), 1);
        EXPECT_EQ(sdslen(link_->sndbuf), 0u);
    }
    // Still just this node and the sender: no message got far enough to add one.
    EXPECT_EQ(dictSize(state()->nodes), 2u);
}

TEST_F(ClusterBusTest, UnknownTypesAndFailoverRequestsAreIgnored) {
    EXPECT_EQ(process(message(9, stranger_.c_str())), 1);
    EXPECT_EQ(process(message(CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST, stranger_.c_str())), 1);
    EXPECT_EQ(sdslen(link_->sndbuf), 0u);
    /* The next message on the same link is processed normally. */
    EXPECT_EQ(process(message(CLUSTERMSG_TYPE_PING, stranger_.c_str())), 1);
    EXPECT_EQ(queuedTypes(), std::vector<int>{CLUSTERMSG_TYPE_PONG});
}

TEST_F(ClusterBusTest, MeetFromAStrangerAddsOneHandshakeNodePerMeet) {
    ASSERT_EQ(process(message(CLUSTERMSG_TYPE_MEET, stranger_.c_str())), 1);
    EXPECT_EQ(dictSize(state()->nodes), 2u);
    EXPECT_EQ(queuedTypes(), std::vector<int>{CLUSTERMSG_TYPE_PONG});
    /* With two nodes in the table the PONG carries no gossip. */
    clusterMsg hdr;
    memcpy(&hdr, link_->sndbuf, CLUSTERMSG_HDRLEN);
    EXPECT_EQ(ntohl(hdr.totlen), CLUSTERMSG_HDRLEN);
    EXPECT_EQ(ntohs(hdr.count), 0);
    ASSERT_EQ(process(message(CLUSTERMSG_TYPE_MEET, stranger_.c_str())), 1);
    // The second MEET adds another entry, because a handshake node does not yet carry the sender's
    // name and so the sender is still unknown.
    EXPECT_EQ(dictSize(state()->nodes), 3u);
    dictIterator *di = dictGetIterator(state()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *n = static_cast<clusterNode *>(dictGetVal(de));
        if (n == state()->myself) continue;
        EXPECT_EQ(n->flags, KELVO_NODE_HANDSHAKE);
        // The address comes from the socket, as the message carries none, while the port is the
        // one announced in the header and not the peer's temporary source port.
        EXPECT_STREQ(n->ip, "127.0.0.1");
        EXPECT_EQ(n->port, 7000);
    }
    dictReleaseIterator(di);
}

TEST_F(ClusterBusTest, MeetOnASocketWithoutPeerAddressEndsTheLinkOnly) {
    /* A peer that resets right after its MEET leaves no address to read; a socketpair has
     * none either. The link goes, the node stays up and adds nothing. */
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    clusterLink *l = createClusterLink(nullptr);
    l->fd = fds[0];
    std::string m = message(CLUSTERMSG_TYPE_MEET, stranger_.c_str());
    l->rcvbuf = sdscpylen(l->rcvbuf, m.data(), m.size());
    // The link is freed inside this call, descriptor included, so the test must not touch it
    // afterwards. The link opened by SetUp plays no part here.
    EXPECT_EQ(clusterProcessPacket(l), 0);
    EXPECT_EQ(dictSize(state()->nodes), 1u);
    char c;
    EXPECT_EQ(read(fds[1], &c, 1), 0); /* closed */
    close(fds[1]);
}

TEST_F(ClusterBusTest, FailMessages) {
    clusterNode *reporter = addNode('b', KELVO_NODE_MASTER);
    clusterNode *victim = addNode('c', KELVO_NODE_MASTER | KELVO_NODE_PFAIL);
    // Builds a FAIL message with the 40-byte name of the node it is about, copied without a
    // terminator.
    auto failAbout = [&](const char *sender, const char *about) {
        std::string m = message(CLUSTERMSG_TYPE_FAIL, sender, 0, 40);
        memcpy(reinterpret_cast<clusterMsg *>(m.data())->data.about.nodename, about, 40);
        return m;
    };
    /* From a sender not in the table: ignored. */
    EXPECT_EQ(process(failAbout(stranger_.c_str(), victim->name)), 1);
    EXPECT_FALSE(victim->flags & KELVO_NODE_FAIL);
    /* About myself: ignored. */
    EXPECT_EQ(process(failAbout(reporter->name, state()->myself->name)), 1);
    EXPECT_FALSE(state()->myself->flags & KELVO_NODE_FAIL);
    EXPECT_EQ(process(failAbout(reporter->name, victim->name)), 1);
    // The exact comparison shows that FAIL replaces PFAIL instead of being added to it. A single
    // FAIL message from a known master suffices, with no count of reports.
    EXPECT_EQ(victim->flags, KELVO_NODE_MASTER | KELVO_NODE_FAIL);
    EXPECT_NE(victim->fail_time, 0);
}

TEST_F(ClusterBusTest, GossipFromAMasterReportsFailureAndReachesQuorum) {
    /* Three masters serving slots: myself, the reporter and the suspect. One other master's
     * report plus this node's own suspicion is a majority. */
    clusterNode *me = state()->myself;
    clusterNode *reporter = addNode('b', KELVO_NODE_MASTER);
    clusterNode *suspect = addNode('c', KELVO_NODE_MASTER | KELVO_NODE_PFAIL);
    strcpy(suspect->ip, "127.0.0.1");
    clusterAddSlot(me, 0);
    clusterAddSlot(reporter, 1);
    clusterAddSlot(suspect, 2);
    // Refreshes the cluster size to 3, from which the needed majority of 2 follows.
    clusterUpdateState();
    std::string m = message(CLUSTERMSG_TYPE_PING, reporter->name, 1, 72);
    auto *hdr = reinterpret_cast<clusterMsg *>(m.data());
    // The header must claim the slot that the table gives the reporter; left zeroed, it would
    // announce a master without slots.
    memcpy(hdr->myslots, reporter->slots, sizeof(hdr->myslots));
    clusterMsgDataGossip *g = &hdr->data.gossip[0];
    memcpy(g->nodename, suspect->name, 40);
    // Copies nine characters without the terminator, which the zero-filled message already
    // supplies.
    memcpy(g->ip, "127.0.0.1", 9);
    g->flags = htons(KELVO_NODE_MASTER | KELVO_NODE_PFAIL);
    /* The reporter's address matches this link's peer, so the PING moves nothing. */
    strcpy(reporter->ip, "127.0.0.1");
    reporter->port = 7000;
    EXPECT_EQ(process(m), 1);
    EXPECT_EQ(suspect->flags, KELVO_NODE_MASTER | KELVO_NODE_FAIL);
}

TEST_F(ClusterBusTest, HandshakeCompletesByRenameOrIsDroppedForAKnownNode) {
    /* This link is the outbound link of a provisional node. */
    clusterNode *h = createClusterNode(nullptr, KELVO_NODE_HANDSHAKE);
    strcpy(h->ip, "127.0.0.1");
    h->port = 7000;
    clusterAddNode(h);
    // The link and the node must point at each other, as the PONG is matched to the handshake
    // through the link's node.
    h->link = link_;
    link_->node = h;
    ASSERT_EQ(process(message(CLUSTERMSG_TYPE_PONG, stranger_.c_str())), 1);
    // The same object is found under the sender's real name, so the node was renamed and not
    // replaced.
    EXPECT_EQ(clusterLookupNode(stranger_.c_str()), h);
    EXPECT_EQ(h->flags, KELVO_NODE_MASTER);
    EXPECT_NE(h->pong_received, 0);

    /* A second provisional node that turns out to reach the same node is forgotten, with
     * every slot reference to it. */
    clusterNode *h2 = createClusterNode(nullptr, KELVO_NODE_HANDSHAKE);
    clusterAddNode(h2);
    // Detached first, so that the first node does not keep a pointer to a link that is about to be
    // freed with the second.
    h->link = nullptr;
    h2->link = link_;
    link_->node = h2;
    clusterAddSlot(state()->myself, 5);
    state()->migrating_slots_to[5] = h2;
    clusterAddSlot(h2, 6);
    // The result is 0 because the link goes away together with the duplicate node. What remains is
    // this node and the renamed one.
    EXPECT_EQ(process(message(CLUSTERMSG_TYPE_PONG, stranger_.c_str())), 0);
    EXPECT_EQ(dictSize(state()->nodes), 2u);
    EXPECT_EQ(state()->migrating_slots_to[5], nullptr);
    EXPECT_EQ(state()->slots[6], nullptr);
}

TEST_F(ClusterBusTest, GossipAboutAnUnknownNodeAddsOneProvisionalNode) {
    clusterNode *reporter = addNode('b', KELVO_NODE_MASTER);
    strcpy(reporter->ip, "127.0.0.1");
    reporter->port = 7000;
    std::string m = message(CLUSTERMSG_TYPE_PING, reporter->name, 1, 72);
    clusterMsgDataGossip *g = &reinterpret_cast<clusterMsg *>(m.data())->data.gossip[0];
    memset(g->nodename, 'f', 40);
    memcpy(g->ip, "127.0.0.2", 9);
    g->port = htons(7005);
    g->flags = htons(KELVO_NODE_MASTER);
    EXPECT_EQ(process(m), 1);
    EXPECT_EQ(process(m), 1); /* the handshake has not completed: no second node */
    EXPECT_EQ(dictSize(state()->nodes), 3u);
    /* From a sender not in the table, gossip adds nothing. */
    memcpy(reinterpret_cast<clusterMsg *>(m.data())->sender, stranger_.data(), 40);
    // A new port makes this a different address, so the handshake already pending for port 7005
    // cannot be the reason that nothing is added.
    g->port = htons(7006);
    EXPECT_EQ(process(m), 1);
    EXPECT_EQ(dictSize(state()->nodes), 3u);
}

} // namespace
