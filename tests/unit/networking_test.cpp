/* Unit tests of networking.cpp: request parsing, reply buffering, output limits and the
 * peer-address check of the accept path, on clients whose socket is one end of a socketpair. */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "kelvo.h"
#include "server_env.h"

namespace {

const auto *const kEnv = addServerEnvironment(ServerSetup::listening);

/* Everything queued for the client, static buffer first, then the reply list. */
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

class NetworkingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer_ = fds[1];
        c_ = createClient(fds[0]);
        ASSERT_NE(c_, nullptr);
    }
    void TearDown() override {
        if (c_) freeClient(c_);
        close(peer_);
    }
    void feed(std::string_view bytes) {
        c_->querybuf = sdscatlen(c_->querybuf, bytes.data(), bytes.size());
    }
    std::string querybuf() const { return std::string(c_->querybuf, sdslen(c_->querybuf)); }
    kelvoClient *c_ = nullptr;
    int peer_ = -1;
};

TEST_F(NetworkingTest, InlineAndMultibulkPingBothPong) {
    feed("PING\r\n*1\r\n$4\r\nPING\r\nping  \r\n");
    processInputBuffer(c_);
    EXPECT_EQ(pendingOutput(c_), "+PONG\r\n+PONG\r\n+PONG\r\n");
    EXPECT_EQ(querybuf(), "");
    EXPECT_EQ(c_->argc, 0);
}

TEST_F(NetworkingTest, InlineSplitsOnSingleSpacesOnly) {
    feed("ECHO   a\tb  \r\n");
    ASSERT_EQ(processInlineBuffer(c_), KELVO_OK);
    ASSERT_EQ(c_->argc, 2); /* repeated spaces leave no empty arguments; a tab is a byte */
    EXPECT_STREQ(static_cast<const char *>(c_->argv[0]->ptr), "ECHO");
    EXPECT_STREQ(static_cast<const char *>(c_->argv[1]->ptr), "a\tb");
    resetClient(c_);
}

TEST_F(NetworkingTest, MultibulkCompletesOnlyWithTheLastCrlf) {
    const std::string req = "*2\r\n$4\r\nECHO\r\n$5\r\nhello\r\n";
    /* Every proper prefix waits for more input and queues nothing. */
    for (size_t cut = 1; cut < req.size(); cut++) {
        SCOPED_TRACE(cut);
        feed(req.substr(0, cut));
        processInputBuffer(c_);
        EXPECT_EQ(pendingOutput(c_), "");
        feed(req.substr(cut));
        processInputBuffer(c_);
        EXPECT_EQ(pendingOutput(c_), "$5\r\nhello\r\n");
        EXPECT_EQ(querybuf(), "");
        c_->bufpos = 0;
    }
}

TEST_F(NetworkingTest, EmptyCountsAreConsumedAndIgnored) {
    feed("*0\r\n*-1\r\n\r\nPING\r\n");
    processInputBuffer(c_);
    EXPECT_EQ(pendingOutput(c_), "+PONG\r\n");
}

struct ProtocolErrorCase {
    std::string_view input;
    std::string_view reply;
    std::string_view left; /* query buffer after the error */
};
const ProtocolErrorCase kProtocolErrors[] = {
    {"*1048577\r\n", "-ERR Protocol error: invalid multibulk length\r\n", "*1048577\r\n"},
    {"*abc\r\n", "-ERR Protocol error: invalid multibulk length\r\n", "*abc\r\n"},
    {"*1\r\n$-1\r\n", "-ERR Protocol error: invalid bulk length\r\n", "$-1\r\n"},
    {"*1\r\n$536870913\r\n", "-ERR Protocol error: invalid bulk length\r\n", "$536870913\r\n"},
    {"*1\r\n!4\r\nPING\r\n", "-ERR Protocol error: expected '$', got '!'\r\n", "!4\r\nPING\r\n"},
    {"PING\r\n*1\r\n$x\r\nPING\r\n", "+PONG\r\n-ERR Protocol error: invalid bulk length\r\n",
     "$x\r\nPING\r\n"},
};

TEST_F(NetworkingTest, ProtocolErrorsReplyAndCloseAfterReply) {
    for (const auto &pc : kProtocolErrors) {
        SCOPED_TRACE(pc.input);
        sdsclear(c_->querybuf);
        c_->bufpos = 0;
        c_->flags &= ~KELVO_CLOSE_AFTER_REPLY;
        resetClient(c_);
        feed(pc.input);
        processInputBuffer(c_);
        EXPECT_EQ(pendingOutput(c_), pc.reply);
        EXPECT_TRUE(c_->flags & KELVO_CLOSE_AFTER_REPLY);
        EXPECT_EQ(querybuf(), pc.left);
        /* Nothing after the error is ever run, and no further output is queued. */
        feed("PING\r\n");
        processInputBuffer(c_);
        addReply(c_, shared.ok);
        EXPECT_EQ(pendingOutput(c_), pc.reply);
    }
}

TEST_F(NetworkingTest, OverlongLinesWithoutLineEnd) {
    struct Case {
        std::string_view head; /* a complete count line, consumed before the long one */
        std::string_view lead; /* first bytes of the long line */
        std::string_view reply;
    } cases[] = {
        {"", "", "-ERR Protocol error: too big inline request\r\n"},
        {"", "*", "-ERR Protocol error: too big mbulk count string\r\n"},
        {"*1\r\n", "$", "-ERR Protocol error: too big bulk count string\r\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.reply);
        sdsclear(c_->querybuf);
        c_->bufpos = 0;
        c_->flags &= ~KELVO_CLOSE_AFTER_REPLY;
        resetClient(c_);
        feed(tc.head);
        processInputBuffer(c_);
        feed(std::string(tc.lead) + std::string(KELVO_INLINE_MAX_SIZE - tc.lead.size(), '1'));
        processInputBuffer(c_); /* exactly the limit: still waiting */
        EXPECT_EQ(pendingOutput(c_), "");
        feed("1"); /* one past it */
        processInputBuffer(c_);
        EXPECT_EQ(pendingOutput(c_), tc.reply);
        EXPECT_TRUE(c_->flags & KELVO_CLOSE_AFTER_REPLY);
    }
}

/* A big argument is read into room reserved for it and becomes its object without a copy, for
 * a client that may write: with no password, or once authenticated. */
TEST_F(NetworkingTest, BigArgumentBecomesTheQueryBufferWithoutCopy) {
    const size_t len = 100 * 1024;
    for (bool password : {false, true}) {
        SCOPED_TRACE(password ? "authenticated" : "no password");
        server.requirepass = password ? zstrdup("pw") : nullptr;
        c_->authenticated = password;
        feed("*2\r\n$4\r\nECHO\r\n$" + std::to_string(len) + "\r\n");
        ASSERT_EQ(processMultibulkBuffer(c_), KELVO_ERR);
        EXPECT_EQ(sdslen(c_->querybuf), 0u); /* the argument will start at byte 0 */
        EXPECT_GE(sdsavail(c_->querybuf), len + 2);
        std::string payload(len, 'x');
        payload[0] = 'a';
        feed(payload + "\r\n");
        const char *bufferBytes = c_->querybuf;
        ASSERT_EQ(processMultibulkBuffer(c_), KELVO_OK);
        ASSERT_EQ(c_->argc, 2);
        EXPECT_EQ(c_->argv[1]->ptr, bufferBytes);
        EXPECT_EQ(sdslen(static_cast<sds>(c_->argv[1]->ptr)), len);
        EXPECT_EQ(std::string(static_cast<const char *>(c_->argv[1]->ptr), len), payload);
        EXPECT_EQ(sdslen(c_->querybuf), 0u);
        resetClient(c_);
        zfree(server.requirepass);
        server.requirepass = nullptr;
    }
}

/* Before the password, the counts and lengths a request announces reserve nothing beyond what
 * has arrived: the largest of both costs a connection kilobytes, not 512 MB of accounted
 * memory that eviction would act on. The argument still arrives whole, and is refused. */
TEST_F(NetworkingTest, BeforeThePasswordOnlyWhatArrivedIsReserved) {
    server.requirepass = zstrdup("pw");
    size_t before = zmalloc_used_memory();
    feed("*1048576\r\n$4\r\nPING\r\n$536870912\r\n");
    processInputBuffer(c_);
    EXPECT_LE(c_->argv_len, 1024);
    EXPECT_LT(zmalloc_used_memory(), before + 256 * 1024);
    resetClient(c_);
    sdsclear(c_->querybuf);

    const size_t len = 3 * 1024 * 1024 + 5;
    std::string payload(len, 'p');
    feed("*2\r\n$4\r\nECHO\r\n$" + std::to_string(len) + "\r\n");
    processInputBuffer(c_);
    EXPECT_LT(sdsAllocSize(c_->querybuf), 64u * 1024);
    /* The room grows with the bytes, at most about twice what has arrived. */
    for (size_t off = 0; off < len; off += KELVO_IOBUF_LEN) {
        size_t n = len - off < KELVO_IOBUF_LEN ? len - off : KELVO_IOBUF_LEN;
        c_->querybuf = sdsMakeRoomFor(c_->querybuf, n); /* as a read does */
        memcpy(c_->querybuf + sdslen(c_->querybuf), payload.data() + off, n);
        sdsIncrLen(c_->querybuf, static_cast<ssize_t>(n));
        processInputBuffer(c_);
        ASSERT_LE(sdsAllocSize(c_->querybuf), 2 * sdslen(c_->querybuf) + 2 * 1024 * 1024);
    }
    feed("\r\n");
    processInputBuffer(c_);
    EXPECT_EQ(pendingOutput(c_), "-NOAUTH Authentication required.\r\n");
    EXPECT_EQ(sdslen(c_->querybuf), 0u);
    zfree(server.requirepass);
    server.requirepass = nullptr;
}

/* Big arguments that pile up while a client is blocked are parsed in time proportional to
 * their bytes: each is copied where it lies, and the rest of the buffer is not moved for each
 * (which made 50 MB of 40 KB arguments cost minutes). */
TEST_F(NetworkingTest, BigArgumentsBufferedBehindABlockedPopParseWithoutMovingTheRest) {
    feed("BLPOP nosuchlist 0\r\n");
    processInputBuffer(c_);
    ASSERT_TRUE(c_->flags & KELVO_BLOCKED);

    const int count = 1250; /* 50 MB */
    const std::string header = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$40000\r\n";
    std::string value(40000, 'v');
    const size_t total = count * (header.size() + value.size() + 2);
    c_->querybuf = sdsMakeRoomFor(c_->querybuf, total);
    for (int j = 0; j < count; j++) {
        std::string tag = std::to_string(j);
        std::copy(tag.begin(), tag.end(), value.begin());
        feed(header);
        feed(value);
        feed("\r\n");
    }
    processInputBuffer(c_);
    EXPECT_EQ(sdslen(c_->querybuf), total); /* nothing runs while it is blocked */

    addReply(c_, shared.nullmultibulk); /* the pop times out */
    unblockClientWaitingData(c_);
    unsigned long long moved = queryBufferBytesMoved();
    processInputBuffer(c_);
    EXPECT_LE(queryBufferBytesMoved() - moved, 40002u); /* the last one, alone in the buffer */
    EXPECT_EQ(sdslen(c_->querybuf), 0u);
    std::string replies = "*-1\r\n";
    for (int j = 0; j < count; j++)
        replies += "+OK\r\n";
    EXPECT_EQ(pendingOutput(c_), replies);
    sds key = sdsnew("k");
    dictEntry *de = dictFind(c_->db->dict, key);
    sdsfree(key);
    ASSERT_NE(de, nullptr);
    robj *stored = static_cast<robj *>(dictGetVal(de));
    EXPECT_EQ(
        std::string(static_cast<const char *>(stored->ptr), sdslen(static_cast<sds>(stored->ptr))),
        value);
}

TEST_F(NetworkingTest, SmallRepliesStayInTheStaticBuffer) {
    addReply(c_, shared.pong); /* the server's queue of clients to write may grow once */
    size_t before = zmalloc_used_memory();
    for (int j = 1; j < 100; j++)
        addReply(c_, shared.pong);
    addReplyLongLong(c_, 12345);
    addReply(c_, shared.integers[42]);
    EXPECT_EQ(zmalloc_used_memory(), before);
    EXPECT_EQ(listLength(c_->reply), 0u);
    EXPECT_EQ(c_->bufpos, 100 * 7 + 8 + 2);
}

TEST_F(NetworkingTest, ListStringsAreMergedUpToOneChunkAndAccounted) {
    std::string piece(1000, 'p');
    std::string expected;
    for (int j = 0; j < 60; j++) {
        addReplyString(c_, piece.data(), piece.size());
        expected += piece;
    }
    /* 16 pieces fill the static buffer; the other 44 KB go to the list in chunks. */
    EXPECT_EQ(c_->bufpos, 16000);
    EXPECT_EQ(listLength(c_->reply), 3u);
    unsigned long long bytes = 0;
    listIter li;
    listNode *ln;
    listRewind(c_->reply, &li);
    while ((ln = listNext(&li)) != nullptr) {
        robj *o = static_cast<robj *>(listNodeValue(ln));
        EXPECT_LE(sdslen(static_cast<sds>(o->ptr)), static_cast<size_t>(KELVO_REPLY_CHUNK_BYTES));
        bytes += zmalloc_size_sds(static_cast<sds>(o->ptr));
    }
    EXPECT_EQ(c_->reply_bytes, bytes);
    EXPECT_EQ(getClientOutputBufferMemoryUsage(c_), bytes + 3 * 40);
    EXPECT_EQ(pendingOutput(c_), expected);
}

TEST_F(NetworkingTest, SharedTailIsCopiedBeforeAppending) {
    std::string fill(KELVO_REPLY_CHUNK_BYTES, 'f');
    addReplyString(c_, fill.data(), fill.size()); /* fills buf */
    robj *big = createStringObject("0123456789", 10);
    addReply(c_, big); /* referenced by the list */
    EXPECT_EQ(big->refcount, 2);
    addReplyString(c_, "!", 1); /* must not change `big` */
    EXPECT_STREQ(static_cast<const char *>(big->ptr), "0123456789");
    EXPECT_EQ(big->refcount, 1);
    EXPECT_EQ(pendingOutput(c_), fill + "0123456789!");
    decrRefCount(big);
}

TEST_F(NetworkingTest, DeferredLengthMergesWithTheNextString) {
    listNode *node = addDeferredMultiBulkLength(c_);
    ASSERT_NE(node, nullptr);
    addReplyBulkCString(c_, "a");
    addReplyBulkCString(c_, "b");
    setDeferredMultiBulkLength(c_, node, 2);
    EXPECT_EQ(listLength(c_->reply), 1u);
    EXPECT_EQ(pendingOutput(c_), "*2\r\n$1\r\na\r\n$1\r\nb\r\n");
    robj *o = static_cast<robj *>(listNodeValue(listFirst(c_->reply)));
    EXPECT_EQ(c_->reply_bytes, zmalloc_size_sds(static_cast<sds>(o->ptr)));
}

TEST_F(NetworkingTest, ReplyEncodings) {
    struct Case {
        void (*emit)(kelvoClient *);
        std::string_view bytes;
    } cases[] = {
        {[](kelvoClient *c) { addReplyLongLong(c, -7); }, ":-7\r\n"},
        {[](kelvoClient *c) { addReplyMultiBulkLen(c, 31); }, "*31\r\n"},
        {[](kelvoClient *c) { addReplyMultiBulkLen(c, 100000); }, "*100000\r\n"},
        {[](kelvoClient *c) { addReplyBulkCString(c, nullptr); }, "$-1\r\n"},
        {[](kelvoClient *c) { addReplyBulkCBuffer(c, "", 0); }, "$0\r\n\r\n"},
        {[](kelvoClient *c) { addReplyBulkLongLong(c, -123); }, "$4\r\n-123\r\n"},
        {[](kelvoClient *c) { addReplyBulk(c, shared.integers[9999]); }, "$4\r\n9999\r\n"},
        {[](kelvoClient *c) { addReplyDouble(c, 1.5); }, "$3\r\n1.5\r\n"},
        {[](kelvoClient *c) { addReplyDouble(c, -R_PosInf); }, "$4\r\n-inf\r\n"},
        {[](kelvoClient *c) { addReplyErrorFormat(c, "a\r\nb%d", 1); }, "-ERR a  b1\r\n"},
        {[](kelvoClient *c) { addReplyStatusFormat(c, "x=%s", "y"); }, "+x=y\r\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.bytes);
        c_->bufpos = 0;
        tc.emit(c_);
        EXPECT_EQ(pendingOutput(c_), tc.bytes);
    }
}

TEST_F(NetworkingTest, NumberParsingErrorReplies) {
    robj *bad = createStringObject("12x", 3);
    long long ll;
    long l;
    double d;
    long double ld;
    EXPECT_EQ(getLongLongFromObjectOrReply(c_, bad, &ll, nullptr), KELVO_ERR);
    EXPECT_EQ(getLongFromObjectOrReply(c_, bad, &l, "invalid DB index"), KELVO_ERR);
    EXPECT_EQ(getDoubleFromObjectOrReply(c_, bad, &d, nullptr), KELVO_ERR);
    EXPECT_EQ(getLongDoubleFromObjectOrReply(c_, bad, &ld, "hash value is not a valid float"),
              KELVO_ERR);
    EXPECT_EQ(pendingOutput(c_),
              "-ERR value is not an integer or out of range\r\n-ERR invalid DB index\r\n"
              "-ERR value is not a valid float\r\n-ERR hash value is not a valid float\r\n");
    decrRefCount(bad);
    robj *list = createListObject();
    c_->bufpos = 0;
    EXPECT_EQ(checkType(c_, list, KELVO_STRING), 1);
    EXPECT_EQ(checkType(c_, list, KELVO_LIST), 0);
    EXPECT_EQ(pendingOutput(c_),
              "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    decrRefCount(list);
}

TEST_F(NetworkingTest, WriteHandlerDrainsEverythingInOrder) {
    std::string expected;
    for (int j = 0; j < 40; j++) {
        std::string piece(1000 + j, static_cast<char>('a' + j % 26));
        addReplyBulkCBuffer(c_, piece.data(), piece.size());
        expected += "$" + std::to_string(piece.size()) + "\r\n" + piece + "\r\n";
    }
    std::string got;
    char buf[65536];
    for (int rounds = 0; rounds < 100 && got.size() < expected.size(); rounds++) {
        sendReplyToClient(server.el, c_->fd, c_, AE_WRITABLE);
        ssize_t n;
        while ((n = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            got.append(buf, n);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(c_->bufpos, 0);
    EXPECT_EQ(listLength(c_->reply), 0u);
    EXPECT_EQ(c_->reply_bytes, 0u);
    EXPECT_EQ(aeGetFileEvents(server.el, c_->fd) & AE_WRITABLE, 0);
}

TEST_F(NetworkingTest, OutputLimitsHardAndSoft) {
    clientBufferLimitsConfig saved = server.client_obuf_limits[KELVO_CLIENT_LIMIT_CLASS_NORMAL];
    server.client_obuf_limits[KELVO_CLIENT_LIMIT_CLASS_NORMAL] = {200000, 50000, 10};
    std::string chunk(KELVO_REPLY_CHUNK_BYTES, 'z');
    addReplyString(c_, chunk.data(), chunk.size());
    for (int j = 0; j < 4; j++)
        addReplyString(c_, chunk.data(), chunk.size());
    /* Above the soft limit for the first time: only the time is recorded. */
    EXPECT_EQ(checkClientOutputBufferLimits(c_), 0);
    EXPECT_EQ(c_->obuf_soft_limit_reached_time, server.unixtime);
    c_->obuf_soft_limit_reached_time = server.unixtime - 11;
    EXPECT_EQ(checkClientOutputBufferLimits(c_), 1);
    c_->obuf_soft_limit_reached_time = 0;
    for (int j = 0; j < 12 && !(c_->flags & KELVO_CLOSE_ASAP); j++)
        addReplyString(c_, chunk.data(), chunk.size());
    EXPECT_TRUE(c_->flags & KELVO_CLOSE_ASAP); /* hard limit: queued for closing */
    EXPECT_EQ(listLength(server.clients_to_close), 1u);
    server.client_obuf_limits[KELVO_CLIENT_LIMIT_CLASS_NORMAL] = saved;
    freeClientsInAsyncFreeQueue();
    c_ = nullptr;
}

TEST_F(NetworkingTest, ClientSetnameGetnameAndErrors) {
    feed("CLIENT GETNAME\r\nCLIENT SETNAME conn-1\r\nCLIENT GETNAME\r\n"
         "*3\r\n$6\r\nCLIENT\r\n$7\r\nSETNAME\r\n$3\r\na b\r\nCLIENT SETNAME\r\nCLIENT FOO\r\n"
         "*3\r\n$6\r\nclient\r\n$7\r\nsetname\r\n$0\r\n\r\nCLIENT GETNAME\r\n");
    processInputBuffer(c_);
    EXPECT_EQ(pendingOutput(c_),
              "$-1\r\n+OK\r\n$6\r\nconn-1\r\n"
              "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"
              "-ERR Syntax error, try CLIENT (LIST | KILL ip:port | GETNAME | SETNAME "
              "connection-name)\r\n"
              "-ERR Syntax error, try CLIENT (LIST | KILL ip:port | GETNAME | SETNAME "
              "connection-name)\r\n"
              "+OK\r\n$-1\r\n");
}

TEST(NetworkingPeer, OnlyLoopbackWithoutBindOrPassword) {
    struct Case {
        const char *ip;
        int allowed;
    } cases[] = {
        {"127.0.0.1", 1}, {"127.10.20.30", 1},    {"::1", 1},       {"::ffff:127.0.0.1", 1},
        {"10.0.0.1", 0},  {"192.168.1.2", 0},     {"128.0.0.1", 0}, {"::2", 0},
        {"fe80::1", 0},   {"::ffff:10.0.0.1", 0}, {"?", 0},         {"", 0},
    };
    ASSERT_EQ(server.bindaddr_count, 0);
    ASSERT_EQ(server.requirepass, nullptr);
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.ip);
        EXPECT_EQ(clientPeerIsAllowed(tc.ip), tc.allowed);
    }
    /* A password or an explicit bind opens the server deliberately. */
    server.requirepass = zstrdup("secret");
    EXPECT_EQ(clientPeerIsAllowed("10.0.0.1"), 1);
    zfree(server.requirepass);
    server.requirepass = nullptr;
    server.bindaddr_count = 1;
    EXPECT_EQ(clientPeerIsAllowed("10.0.0.1"), 1);
    server.bindaddr_count = 0;
    EXPECT_STREQ(
        KELVO_DENIED_REPLY,
        "-DENIED kelvo is running without bind or requirepass and accepts connections only "
        "from loopback; set bind or requirepass to accept other clients\r\n");
}

TEST(NetworkingLimits, ClassNames) {
    EXPECT_EQ(getClientLimitClassByName("NORMAL"), KELVO_CLIENT_LIMIT_CLASS_NORMAL);
    EXPECT_EQ(getClientLimitClassByName("slave"), KELVO_CLIENT_LIMIT_CLASS_SLAVE);
    EXPECT_EQ(getClientLimitClassByName("pubsub"), KELVO_CLIENT_LIMIT_CLASS_PUBSUB);
    EXPECT_EQ(getClientLimitClassByName("master"), -1);
    EXPECT_STREQ(getClientLimitClassName(KELVO_CLIENT_LIMIT_CLASS_PUBSUB), "pubsub");
    EXPECT_EQ(getClientLimitClassName(3), nullptr);
}

} // namespace

namespace {

/* Output queued by commands goes out from handleClientsWithPendingWrites with one write and no
 * write handler; only what the socket refuses waits for the handler, which finishes it. */
TEST_F(NetworkingTest, QueuedRepliesAreWrittenBeforeTheLoopWaits) {
    feed("PING\r\nECHO hello\r\n");
    processInputBuffer(c_);
    EXPECT_TRUE(c_->flags & KELVO_PENDING_WRITE);
    EXPECT_FALSE(aeGetFileEvents(server.el, c_->fd) & AE_WRITABLE);
    handleClientsWithPendingWrites();
    EXPECT_FALSE(c_->flags & KELVO_PENDING_WRITE);
    EXPECT_FALSE(aeGetFileEvents(server.el, c_->fd) & AE_WRITABLE);
    EXPECT_EQ(c_->bufpos, 0);
    char got[64];
    ASSERT_EQ(read(peer_, got, sizeof(got)), 18);
    EXPECT_EQ(std::string(got, 18), "+PONG\r\n$5\r\nhello\r\n");
}

TEST_F(NetworkingTest, OutputTheSocketRefusesWaitsForTheWriteHandler) {
    int small = 4096;
    setsockopt(c_->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const std::string big(1 << 20, 'b');
    robj *o = createStringObject(big.data(), big.size());
    addReplyBulk(c_, o);
    decrRefCount(o);
    handleClientsWithPendingWrites();
    ASSERT_TRUE(aeGetFileEvents(server.el, c_->fd) & AE_WRITABLE);
    /* The peer drains; each writable event sends more until the handler removes itself. */
    std::string got;
    char chunk[65536];
    for (int spins = 0; spins < 100000 && (aeGetFileEvents(server.el, c_->fd) & AE_WRITABLE);
         spins++) {
        sendReplyToClient(server.el, c_->fd, c_, AE_WRITABLE);
        ssize_t n;
        while ((n = recv(peer_, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
            got.append(chunk, n);
    }
    EXPECT_FALSE(aeGetFileEvents(server.el, c_->fd) & AE_WRITABLE);
    ssize_t n;
    while ((n = recv(peer_, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0)
        got.append(chunk, n);
    EXPECT_EQ(got, "$1048576\r\n" + big + "\r\n");
}

/* A client freed while queued leaves an empty slot, not a dangling pointer. */
TEST_F(NetworkingTest, FreedQueuedClientIsSkipped) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    kelvoClient *other = createClient(fds[0]);
    ASSERT_NE(other, nullptr);
    addReply(other, shared.ok);
    addReply(c_, shared.pong);
    freeClient(other);
    handleClientsWithPendingWrites();
    char got[16];
    ASSERT_EQ(read(peer_, got, sizeof(got)), 7);
    EXPECT_EQ(std::string(got, 7), "+PONG\r\n");
    close(fds[1]);
}

/* While a client's command runs (a reload serving events, a script past its time limit), every
 * path that would free it only marks it: the client goes quiet, stays allocated and waits in
 * clients_to_close until the command has returned, and only then is it freed. */
TEST_F(NetworkingTest, ClientWhoseCommandRunsIsFreedOnlyAfterIt) {
    struct Case {
        const char *path;
        void (*act)(kelvoClient *c, int peer);
    };
    static const Case cases[] = {
        {"end of file",
         [](kelvoClient *c, int peer) {
             shutdown(peer, SHUT_WR);
             readQueryFromClient(server.el, c->fd, c, AE_READABLE);
         }},
        {"query buffer limit",
         [](kelvoClient *c, int peer) {
             size_t saved = server.client_max_querybuf_len;
             server.client_max_querybuf_len = 4;
             ASSERT_EQ(write(peer, "PING\r\n", 6), 6);
             readQueryFromClient(server.el, c->fd, c, AE_READABLE);
             server.client_max_querybuf_len = saved;
         }},
        {"write error",
         [](kelvoClient *c, int peer) {
             addReply(c, shared.ok);
             shutdown(peer, SHUT_RD);
             handleClientsWithPendingWrites();
         }},
        {"close after reply",
         [](kelvoClient *c, int) {
             addReply(c, shared.ok);
             c->flags |= KELVO_CLOSE_AFTER_REPLY;
             handleClientsWithPendingWrites();
         }},
        {"client kill",
         [](kelvoClient *c, int) {
             c->flags |= KELVO_UNIX_SOCKET; /* its peer id is then the socket path */
             int fds[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
             kelvoClient *killer = createClient(fds[0]);
             std::string kill = "CLIENT KILL " + std::string(server.unixsocket) + ":0\r\n";
             killer->querybuf = sdscatlen(killer->querybuf, kill.data(), kill.size());
             processInputBuffer(killer);
             EXPECT_EQ(pendingOutput(killer), "+OK\r\n");
             freeClient(killer);
             close(fds[1]);
         }},
        {"freed directly", [](kelvoClient *c, int) { freeClient(c); }},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.path);
        if (c_ == nullptr) SetUp();
        kelvoClient *c = c_;
        c->flags |= KELVO_IN_COMMAND;
        tc.act(c, peer_);
        ASSERT_NE(listSearchKey(server.clients, c), nullptr);
        EXPECT_TRUE(c->flags & KELVO_CLOSE_ASAP);
        EXPECT_TRUE(c->flags & KELVO_CLOSE_AFTER_REPLY);
        EXPECT_EQ(aeGetFileEvents(server.el, c->fd), AE_NONE);
        /* The queue keeps it while the command runs, also when asked more than once. */
        freeClient(c);
        freeClientsInAsyncFreeQueue();
        ASSERT_NE(listSearchKey(server.clients, c), nullptr);
        EXPECT_EQ(listLength(server.clients_to_close), 1u);
        /* What the client sent meanwhile is not run. */
        c->querybuf = sdscat(c->querybuf, "SET sent-meanwhile v\r\n");
        c->flags &= ~KELVO_IN_COMMAND;
        processInputBuffer(c);
        sds key = sdsnew("sent-meanwhile");
        EXPECT_EQ(dictFind(c->db->dict, key), nullptr);
        sdsfree(key);
        freeClientsInAsyncFreeQueue();
        EXPECT_EQ(listSearchKey(server.clients, c), nullptr);
        EXPECT_EQ(listLength(server.clients_to_close), 0u);
        c_ = nullptr;
        close(peer_);
        peer_ = -1;
    }
}

} // namespace

namespace {

/* An argument object nothing else kept is taken over by the same position of the next
 * request: a pipeline of GETs allocates nothing per request. */
TEST_F(NetworkingTest, ArgumentObjectsNothingKeptAreReused) {
    feed("*2\r\n$3\r\nGET\r\n$4\r\nkey1\r\n");
    processInputBuffer(c_);
    robj *name = c_->argv_spare[0], *key = c_->argv_spare[1];
    ASSERT_NE(name, nullptr);
    ASSERT_NE(key, nullptr);
    const size_t mark = zmalloc_used_memory();
    feed("*2\r\n$3\r\nget\r\n$4\r\nkey2\r\n");
    processInputBuffer(c_);
    EXPECT_EQ(zmalloc_used_memory(), mark);
    EXPECT_EQ(c_->argv_spare[0], name);
    EXPECT_EQ(c_->argv_spare[1], key);
    EXPECT_EQ(std::string(static_cast<sds>(key->ptr)), "key2");
    EXPECT_EQ(pendingOutput(c_), "$-1\r\n$-1\r\n");
}

/* Overwriting a string or a hash field with a value of its size allocates nothing: the
 * stored buffer takes the bytes, and every argument goes back to the client for the next
 * request. */
TEST_F(NetworkingTest, SameSizeOverwritesAllocateNothing) {
    size_t saved = server.hash_max_ziplist_entries;
    server.hash_max_ziplist_entries = 0; /* a hash table from the first field */
    auto round = [&](char v) {
        std::string value(1, v);
        feed("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\n" + value + "\r\n" +
             "*4\r\n$4\r\nHSET\r\n$1\r\nh\r\n$1\r\nf\r\n$1\r\n" + value + "\r\n");
        processInputBuffer(c_);
    };
    round('a');
    round('b'); /* the arguments of the first round are stored; these become the spares */
    robj *spares[KELVO_ARGV_SPARE];
    std::copy(std::begin(c_->argv_spare), std::end(c_->argv_spare), spares);
    robj key = {};
    key.type = KELVO_STRING;
    key.ptr = sdsnew("k");
    robj *stored = lookupKey(c_->db, &key);
    const size_t mark = zmalloc_used_memory();
    for (char v : {'c', 'd', 'e'})
        round(v);
    EXPECT_EQ(zmalloc_used_memory(), mark);
    EXPECT_EQ(lookupKey(c_->db, &key), stored); /* the same object took the new bytes */
    for (int j = 0; j < KELVO_ARGV_SPARE; j++)
        EXPECT_EQ(c_->argv_spare[j], spares[j]) << j;
    sdsfree(static_cast<sds>(key.ptr));
    feed("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n*3\r\n$4\r\nHGET\r\n$1\r\nh\r\n$1\r\nf\r\n");
    processInputBuffer(c_);
    EXPECT_EQ(pendingOutput(c_),
              "+OK\r\n:1\r\n" + std::string("+OK\r\n:0\r\n") +
                  "+OK\r\n:0\r\n+OK\r\n:0\r\n+OK\r\n:0\r\n$1\r\ne\r\n$1\r\ne\r\n");
    feed("*1\r\n$8\r\nFLUSHALL\r\n");
    processInputBuffer(c_);
    server.hash_max_ziplist_entries = saved;
}

/* A value a command stored is never taken back: the next request gets a new object, and
 * the stored value keeps its bytes. */
TEST_F(NetworkingTest, StoredArgumentsAreNotReused) {
    feed("*3\r\n$3\r\nSET\r\n$2\r\nk1\r\n$2\r\nv1\r\n");
    processInputBuffer(c_);
    EXPECT_EQ(c_->argv_spare[2], nullptr); /* the database holds the value */
    feed("*3\r\n$3\r\nSET\r\n$2\r\nk2\r\n$2\r\nv2\r\n*2\r\n$3\r\nGET\r\n$2\r\nk1\r\n");
    processInputBuffer(c_);
    EXPECT_EQ(pendingOutput(c_), "+OK\r\n+OK\r\n$2\r\nv1\r\n");
    feed("*1\r\n$8\r\nFLUSHALL\r\n");
    processInputBuffer(c_);
}

} // namespace
