/* Blocking and non-blocking contexts against a scripted peer. */
#include <gtest/gtest.h>

#include <netdb.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "kelvocli.h"
#include "kelvocli_peer.h"

namespace {

using kelvotest::closeConn;
using kelvotest::expect;
using kelvotest::ScriptedPeer;
using kelvotest::send;
using kelvotest::waitClose;

/* Peers that go away must not end the test process when the client writes. */
class KelvocliContextTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

// The arguments pass through a C variadic call, so each must already have the type its conversion
// reads. A length for %b has to be a size_t, for example. The caller owns the reply and must free
// it.
kelvoReply *command(kelvoContext *c, const char *format, auto... args) {
    return static_cast<kelvoReply *>(kelvoCommand(c, format, args...));
}

/* A port where nothing listens. */
int closedPort() {
    return kelvotest::freeTcpPort();
}

TEST_F(KelvocliContextTest, CommandRoundTripOverTcp) {
    ScriptedPeer peer;
    // The value holds a space, yet it must arrive as one argument of 5 bytes, because only spaces
    // in the format itself separate arguments.
    peer.start({expect("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\nva lu\r\n"), send("+OK\r\n"),
                expect("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"), send("$5\r\nva lu\r\n"), waitClose()});
    kelvoContext *c = kelvoConnect("127.0.0.1", peer.port());
    ASSERT_EQ(c->err, 0) << c->errstr;
    // Compares all flags and not just one bit: a blocking connect is complete when the call
    // returns, and no other mode is set.
    EXPECT_EQ(c->flags, KELVO_BLOCK | KELVO_CONNECTED);

    kelvoReply *r = command(c, "SET k %b", "va lu", size_t{5});
    ASSERT_NE(r, nullptr) << c->errstr;
    EXPECT_EQ(r->type, KELVO_REPLY_STATUS);
    EXPECT_STREQ(r->str, "OK");
    freeReplyObject(r);

    const char *argv[] = {"GET", "k"};
    r = static_cast<kelvoReply *>(kelvoCommandArgv(c, 2, argv, nullptr));
    ASSERT_NE(r, nullptr) << c->errstr;
    EXPECT_EQ(r->type, KELVO_REPLY_STRING);
    EXPECT_EQ(std::string(r->str, r->len), "va lu");
    freeReplyObject(r);
    // The context is closed before the join because the peer's last step waits for the close.
    // Joining first would leave both sides waiting.
    kelvoFree(c);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliContextTest, PipelinedCommandsOverUnixSocketAndLargeReplies) {
    std::string path = testing::TempDir() + "kelvocli_ctx_" + std::to_string(getpid()) + ".sock";
    ScriptedPeer peer(path);
    std::string big(100000, 'b'); /* several reads */
    peer.start({expect("*1\r\n$4\r\nPING\r\n*2\r\n$4\r\nECHO\r\n$1\r\nx\r\n"),
                send("+PONG\r\n$100000\r\n" + big + "\r\n"), waitClose()});
    kelvoContext *c = kelvoConnectUnix(path.c_str());
    ASSERT_EQ(c->err, 0) << c->errstr;
    // Appending only queues the command. Both are queued before a reply is asked for, and the peer
    // expects their bytes back to back.
    ASSERT_EQ(kelvoAppendCommand(c, "PING"), KELVO_OK);
    const char *argv[] = {"ECHO", "x"};
    const size_t lens[] = {4, 1};
    ASSERT_EQ(kelvoAppendCommandArgv(c, 2, argv, lens), KELVO_OK);

    void *reply;
    ASSERT_EQ(kelvoGetReply(c, &reply), KELVO_OK) << c->errstr;
    EXPECT_STREQ(static_cast<kelvoReply *>(reply)->str, "PONG");
    freeReplyObject(reply);
    // The PONG and the start of the big string may share a read, so bytes left over after the
    // first reply must be kept for this call.
    ASSERT_EQ(kelvoGetReply(c, &reply), KELVO_OK) << c->errstr;
    kelvoReply *r = static_cast<kelvoReply *>(reply);
    // Compared by length and content, so a chunk lost or repeated between reads would show.
    EXPECT_EQ(std::string(r->str, r->len), big);
    freeReplyObject(reply);
    kelvoFree(c);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliContextTest, ServerClosingTheConnectionIsAnEofError) {
    ScriptedPeer peer;
    peer.start({expect("*1\r\n$4\r\nPING\r\n"), closeConn()});
    kelvoContext *c = kelvoConnect("127.0.0.1", peer.port());
    ASSERT_EQ(c->err, 0) << c->errstr;
    // The peer takes the command and closes without answering. The lost reply is reported as a
    // null return plus an error kept in the context.
    EXPECT_EQ(kelvoCommand(c, "PING"), nullptr);
    EXPECT_EQ(c->err, KELVO_ERR_EOF);
    EXPECT_STREQ(c->errstr, "Server closed the connection");
    EXPECT_EQ(kelvoCommand(c, "PING"), nullptr); /* the error stays */
    EXPECT_EQ(c->err, KELVO_ERR_EOF);
    kelvoFree(c);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliContextTest, ProtocolErrorFromThePeerReachesTheContext) {
    ScriptedPeer peer;
    // The bad type byte sits inside an array whose header was valid. The unfinished array must be
    // dropped and the caller given null, not a partial reply.
    peer.start({expect("*1\r\n$4\r\nPING\r\n"), send("*1\r\n&oops\r\n"), waitClose()});
    kelvoContext *c = kelvoConnect("127.0.0.1", peer.port());
    ASSERT_EQ(c->err, 0) << c->errstr;
    EXPECT_EQ(kelvoCommand(c, "PING"), nullptr);
    EXPECT_EQ(c->err, KELVO_ERR_PROTOCOL);
    EXPECT_STREQ(c->errstr, R"(Protocol error, got "&" as reply type byte)");
    kelvoFree(c);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliContextTest, CommandTimeoutFailsTheCall) {
    ScriptedPeer peer;
    peer.start({expect("*1\r\n$4\r\nPING\r\n"), waitClose()}); /* never answers */
    kelvoContext *c = kelvoConnect("127.0.0.1", peer.port());
    ASSERT_EQ(c->err, 0) << c->errstr;
    // The connection is already up, so these 50 ms limit the wait for the reply. The peer never
    // sends one.
    ASSERT_EQ(kelvoSetTimeout(c, timeval{0, 50000}), KELVO_OK);
    EXPECT_EQ(kelvoCommand(c, "PING"), nullptr);
    EXPECT_EQ(c->err, KELVO_ERR_IO);
    // A socket read that runs into its receive timeout fails with EAGAIN, and that is the text the
    // context carries.
    EXPECT_STREQ(c->errstr, strerror(EAGAIN));
    kelvoFree(c);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliContextTest, ConnectFailuresCarryTheirTexts) {
    int port = closedPort();
    kelvoContext *c = kelvoConnect("127.0.0.1", port);
    EXPECT_EQ(c->err, KELVO_ERR_IO);
    EXPECT_STREQ(c->errstr, "Connection refused");
    // A failed connect leaves no open descriptor behind, but the context itself still has to be
    // freed.
    EXPECT_EQ(c->fd, -1);
    EXPECT_EQ(c->flags & KELVO_CONNECTED, 0);
    EXPECT_EQ(kelvoCommand(c, "PING"), nullptr); /* a failed context stays failed */
    kelvoFree(c);

    // The same closed port with a time limit of one second. The refusal must come through as such
    // and not be turned into a timeout.
    c = kelvoConnectWithTimeout("127.0.0.1", port, timeval{1, 0});
    EXPECT_EQ(c->err, KELVO_ERR_IO);
    EXPECT_STREQ(c->errstr, "Connection refused");
    kelvoFree(c);

    std::string missing = testing::TempDir() + "kelvocli_no_such_" + std::to_string(getpid());
    c = kelvoConnectUnix(missing.c_str());
    EXPECT_EQ(c->err, KELVO_ERR_IO);
    EXPECT_STREQ(c->errstr, "No such file or directory");
    kelvoFree(c);

    /* The resolver's own text, as it reports the last (IPv6) attempt. */
    const char *host = "no-such-host.invalid";
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rv = getaddrinfo(host, "6379", &hints, &res);
    // Some resolvers answer even unknown names. Without a failure here there would be no text to
    // compare with, so the test stops.
    ASSERT_NE(rv, 0);
    c = kelvoConnect(host, 6379);
    // Resolver failures have their own codes and texts outside errno, hence the different error
    // kind.
    EXPECT_EQ(c->err, KELVO_ERR_OTHER);
    EXPECT_STREQ(c->errstr, gai_strerror(rv));
    kelvoFree(c);
}

TEST_F(KelvocliContextTest, ConnectTimeoutAndInvalidTimeouts) {
    /* A listener with a full backlog leaves new connects in progress. */
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // The port in sa is still zero, so the system picks a free one. It is known only after
    // getsockname() below has filled it in.
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(l, 0), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    int port = ntohs(sa.sin_port);
    // A backlog of zero can still admit a connection, so two non-blocking connects use up the room
    // first. They must stay open until the timeout has been checked, or the next connect could
    // succeed.
    kelvoContext *fillers[2];
    for (auto &f : fillers)
        f = kelvoConnectNonBlock("127.0.0.1", port);

    kelvoContext *c = kelvoConnectWithTimeout("127.0.0.1", port, timeval{0, 100000});
    EXPECT_EQ(c->err, KELVO_ERR_IO);
    EXPECT_STREQ(c->errstr, strerror(ETIMEDOUT));
    EXPECT_EQ(c->fd, -1);
    kelvoFree(c);

    /* A timeout that cannot be expressed fails with a text of its own, never silently. */
    for (timeval tv : {timeval{0, 1000001}, timeval{-1, 0}, timeval{0, -5}}) {
        // The three cases are a microsecond part one past a full second (1000001), negative
        // seconds and negative microseconds. The trace names the one that failed.
        SCOPED_TRACE(std::to_string(tv.tv_sec) + "s " + std::to_string(tv.tv_usec) + "us");
        c = kelvoConnectWithTimeout("127.0.0.1", port, tv);
        EXPECT_EQ(c->err, KELVO_ERR_IO);
        EXPECT_STREQ(c->errstr, "Invalid timeout specified");
        EXPECT_EQ(c->fd, -1);
        kelvoFree(c);
    }
    for (auto *f : fillers)
        kelvoFree(f);
    close(l);
}

TEST_F(KelvocliContextTest, NonBlockingContextQueuesButNeverWaits) {
    ScriptedPeer peer;
    peer.start({expect("*2\r\n$4\r\nECHO\r\n$2\r\nhi\r\n"), send("$2\r\nhi\r\n"), waitClose()});
    kelvoContext *c = kelvoConnectNonBlock("127.0.0.1", peer.port());
    ASSERT_EQ(c->err, 0) << c->errstr;
    EXPECT_EQ(c->flags & KELVO_BLOCK, 0);
    // A timeout limits blocking calls, so a context that never blocks refuses it.
    EXPECT_EQ(kelvoSetTimeout(c, timeval{1, 0}), KELVO_ERR);
    // Null is no failure here: the command was queued and there is no reply to hand back yet. Only
    // the err field tells the two apart, so it is checked next.
    EXPECT_EQ(kelvoCommand(c, "ECHO %s", "hi"), nullptr);
    EXPECT_EQ(c->err, 0);
    EXPECT_EQ(std::string(c->obuf, sdslen(c->obuf)), "*2\r\n$4\r\nECHO\r\n$2\r\nhi\r\n");

    /* Drive it by hand until the reply is there. */
    pollfd p = {c->fd, POLLOUT, 0};
    // A socket that is still connecting becomes writable once the attempt has finished, so the
    // write below must wait for this.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    int done = 0;
    ASSERT_EQ(kelvoBufferWrite(c, &done), KELVO_OK) << c->errstr;
    // The flag is set when the output buffer has been emptied, which a short command manages in
    // one write.
    EXPECT_EQ(done, 1);
    void *reply = nullptr;
    for (int i = 0; i < 100 && reply == nullptr; i++) {
        p = {c->fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        ASSERT_EQ(kelvoBufferRead(c), KELVO_OK) << c->errstr;
        // KELVO_OK with a null reply means that more bytes are needed. The loop then waits for the
        // next read, at most 100 times.
        ASSERT_EQ(kelvoGetReply(c, &reply), KELVO_OK);
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(static_cast<kelvoReply *>(reply)->str, "hi");
    freeReplyObject(reply);
    /* nothing more to read: a would-block is not an error */
    EXPECT_EQ(kelvoBufferRead(c), KELVO_OK);
    EXPECT_EQ(c->err, 0);
    kelvoFree(c);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliContextTest, BadFormatIsReportedAsOutOfMemory) {
    ScriptedPeer peer;
    peer.start({waitClose()});
    kelvoContext *c = kelvoConnect("127.0.0.1", peer.port());
    ASSERT_EQ(c->err, 0) << c->errstr;
    // The formatter refuses %c. Nothing may be queued in that case, or the server would receive
    // part of a command, so the output buffer is checked below.
    EXPECT_EQ(kelvoCommand(c, "GET %c", 'x'), nullptr);
    EXPECT_EQ(c->err, KELVO_ERR_OOM);
    EXPECT_STREQ(c->errstr, "Out of memory");
    EXPECT_EQ(sdslen(c->obuf), 0u);
    kelvoFree(c);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST(KelvocliContext, SetErrorCutsTheTextAndUsesErrnoWithoutOne) {
    // A zeroed context on the stack is enough because only err and errstr are used. It is never
    // passed to kelvoFree().
    kelvoContext c{};
    std::string longtext(300, 'e');
    __kelvoSetError(&c, KELVO_ERR_OTHER, longtext.c_str());
    EXPECT_EQ(c.err, KELVO_ERR_OTHER);
    // Of the 300 characters 127 are kept, which leaves room for the terminator.
    EXPECT_EQ(std::string(c.errstr), longtext.substr(0, 127));
    // Set directly before the call, since library calls in between could change errno.
    errno = ECONNRESET;
    __kelvoSetError(&c, KELVO_ERR_IO, nullptr);
    EXPECT_EQ(c.err, KELVO_ERR_IO);
    EXPECT_STREQ(c.errstr, strerror(ECONNRESET));
}

} // namespace
