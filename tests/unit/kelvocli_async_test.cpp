/* Asynchronous contexts on the server's event loop, against a scripted peer. */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "ae.h"
#include "ae_adapter.h"
#include "async.h"
#include "kelvocli_peer.h"

namespace {

using kelvotest::closeConn;
using kelvotest::describe;
using kelvotest::expect;
using kelvotest::ScriptedPeer;
using kelvotest::send;
using kelvotest::waitClose;
using kelvotest::waitSignal;

/* What the callbacks saw, in order; reached through ac->data. */
struct AsyncLog {
    // Each callback appends one entry here, so a test compares the whole vector with its expected
    // list and checks order, count and text at once.
    std::vector<std::string> lines;
    aeEventLoop *loop = nullptr;
    // Set only by the tests whose callbacks call signal() on the peer. It must point at a live
    // peer before the loop runs, because those callbacks don't check it for null.
    ScriptedPeer *peer = nullptr;
    bool gone = false; /* the context is freed */
    // Stays at -1 until onDisconnect stores the event mask, so a callback that never ran can't be
    // mistaken for AE_NONE.
    int eventsAtDisconnect = -1;
};

AsyncLog *logOf(const kelvoAsyncContext *ac) {
    return static_cast<AsyncLog *>(ac->data);
}

void onConnect(const kelvoAsyncContext *ac, int status) {
    AsyncLog *log = logOf(ac);
    log->lines.push_back("connect " + std::to_string(status) +
                         (status == KELVO_OK ? "" : std::string(" ") + ac->errstr));
    // A refused connect brings no disconnect callback, so the end has to be recorded here.
    // Otherwise runUntilGone() would spin until its deadline.
    if (status != KELVO_OK) log->gone = true;
}

void onDisconnect(const kelvoAsyncContext *ac, int status) {
    AsyncLog *log = logOf(ac);
    log->lines.push_back("disconnect " + std::to_string(status) +
                         (status == KELVO_OK ? "" : std::string(" ") + ac->errstr));
    /* the loop forgets the socket before it is closed */
    log->eventsAtDisconnect = aeGetFileEvents(log->loop, ac->c.fd);
    log->gone = true;
}

/* Logs "<name> <reply>", the name being the privdata. */
void logReply(kelvoAsyncContext *ac, void *reply, void *privdata) {
    // The privdata must be a zero-terminated string that lives until the last callback has run. A
    // null reply is logged as "null", as in "a null".
    logOf(ac)->lines.push_back(std::string(static_cast<const char *>(privdata)) + " " +
                               describe(static_cast<kelvoReply *>(reply)));
}

void logAndDisconnect(kelvoAsyncContext *ac, void *reply, void *privdata) {
    logReply(ac, reply, privdata);
    // A null reply arrives when the context is already being torn down, so only a real reply may
    // ask for the disconnect.
    if (reply != nullptr) kelvoAsyncDisconnect(ac);
}

void logAndFree(kelvoAsyncContext *ac, void *reply, void *privdata) {
    logReply(ac, reply, privdata);
    // The free calls the remaining callbacks before it returns, and ac must not be touched
    // afterwards. The null check keeps a callback run by that teardown from freeing the context a
    // second time.
    if (reply != nullptr) kelvoAsyncFree(ac);
}

// The return value is the delay in milliseconds until the timer fires again, so the timer never
// expires. Without it a pass with no socket activity could block in the poll, and runUntil() would
// never get to check its deadline.
int tick(aeEventLoop *, long long, void *) {
    return 5;
} /* keeps each loop pass short */

class KelvocliAsyncTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        loop_ = aeCreateEventLoop(1024);
        ASSERT_NE(loop_, nullptr);
        aeCreateTimeEvent(loop_, 5, tick, nullptr, nullptr);
        // onDisconnect queries this loop through the log, so it has to be set before a context is
        // connected.
        log_.loop = loop_;
    }

    void TearDown() override { aeDeleteEventLoop(loop_); }

    /* A connected-to-be context on the loop with both callbacks set. */
    kelvoAsyncContext *connect(int port) {
        kelvoAsyncContext *ac = kelvoAsyncConnect("127.0.0.1", port);
        EXPECT_NE(ac, nullptr);
        EXPECT_EQ(ac->err, 0) << ac->errstr;
        // The callbacks reach the log through this pointer without a null check, so it must be in
        // place before the loop first runs.
        ac->data = &log_;
        EXPECT_EQ(kelvoAeAttach(loop_, ac), KELVO_OK);
        // A context takes one attachment and one callback of each kind. The repeated calls here
        // and below must be refused and leave the first registration working, which the rest of
        // each test then relies on.
        EXPECT_EQ(kelvoAeAttach(loop_, ac), KELVO_ERR);
        EXPECT_EQ(kelvoAsyncSetConnectCallback(ac, onConnect), KELVO_OK);
        EXPECT_EQ(kelvoAsyncSetConnectCallback(ac, onConnect), KELVO_ERR);
        EXPECT_EQ(kelvoAsyncSetDisconnectCallback(ac, onDisconnect), KELVO_OK);
        EXPECT_EQ(kelvoAsyncSetDisconnectCallback(ac, onDisconnect), KELVO_ERR);
        return ac;
    }

    /* Runs the loop until cond holds; false when the deadline passes first. */
    template <typename F> bool runUntil(F cond) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is tested before each pass, so one that already holds runs no events. A
        // pass may free the context, so a condition that reads ac has to check log_.gone first.
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            aeProcessEvents(loop_, AE_ALL_EVENTS);
        }
        return true;
    }

    bool runUntilGone() {
        // Once this returns true the context has been freed by the library. Tests then look only
        // at log_ and the peer, never at ac.
        return runUntil([this] { return log_.gone; });
    }

    aeEventLoop *loop_ = nullptr;
    AsyncLog log_;
};

TEST_F(KelvocliAsyncTest, ConnectToAClosedPortReportsThroughOnConnectOnly) {
    kelvoAsyncContext *ac = connect(kelvotest::freeTcpPort());
    (void)ac;
    ASSERT_TRUE(runUntilGone());
    EXPECT_EQ(log_.lines, std::vector<std::string>{"connect -1 Connection refused"});
    // The loop's maxfd drops to -1 when no descriptor is registered, which shows that the failed
    // connect removed its own events.
    EXPECT_EQ(loop_->maxfd, -1); /* nothing left registered */
}

TEST_F(KelvocliAsyncTest, CallbacksRunInCommandOrder) {
    ScriptedPeer peer;
    peer.start({expect("*1\r\n$4\r\nPING\r\n*2\r\n$4\r\nINCR\r\n$1\r\nn\r\n"
                       "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n*1\r\n$4\r\nQUIT\r\n"),
                send("+PONG\r\n:1\r\n$1\r\nv\r\n+OK\r\n"), waitClose()});
    kelvoAsyncContext *ac = connect(peer.port());
    char a[] = "a", b[] = "b", d[] = "d";
    // The loop hasn't run yet, so these commands are queued before the connection is known to be
    // up. They must go out in this order once it is.
    ASSERT_EQ(kelvoAsyncCommand(ac, logReply, a, "PING"), KELVO_OK);
    ASSERT_EQ(kelvoAsyncCommand(ac, logReply, b, "INCR %s", "n"), KELVO_OK);
    // A command without a callback still takes its place in the reply queue. If it didn't, "v"
    // would be handed to d in place of the "+OK" that answers QUIT.
    ASSERT_EQ(kelvoAsyncCommand(ac, nullptr, nullptr, "GET k"), KELVO_OK); /* reply dropped */
    const char *quit[] = {"QUIT"};
    // With no length array the argument lengths are taken from the zero-terminated strings.
    ASSERT_EQ(kelvoAsyncCommandArgv(ac, logAndDisconnect, d, 1, quit, nullptr), KELVO_OK);
    ASSERT_TRUE(runUntilGone());
    const std::vector<std::string> want = {"connect 0", R"(a +"PONG")", "b :1", R"(d +"OK")",
                                           "disconnect 0"};
    EXPECT_EQ(log_.lines, want);
    EXPECT_EQ(log_.eventsAtDisconnect, AE_NONE);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliAsyncTest, FreeCallsEveryQueuedCallbackWithNoReply) {
    ScriptedPeer peer;
    peer.start({waitClose()});
    kelvoAsyncContext *ac = connect(peer.port());
    // Waits for the connect line, so that the free below acts on an established connection and the
    // disconnect callback is due.
    ASSERT_TRUE(runUntil([&] { return !log_.lines.empty(); }));
    char a[] = "a", b[] = "b", c[] = "c";
    ASSERT_EQ(kelvoAsyncCommand(ac, logReply, a, "GET a"), KELVO_OK);
    ASSERT_EQ(kelvoAsyncCommand(ac, logReply, b, "GET b"), KELVO_OK);
    ASSERT_EQ(kelvoAsyncCommand(ac, logReply, c, "GET c"), KELVO_OK);
    // Called outside any callback, this tears the context down at once. The log is compared
    // straight afterwards with no further loop pass, so all three null replies and the disconnect
    // must have been delivered inside the call.
    kelvoAsyncFree(ac);
    const std::vector<std::string> want = {"connect 0", "a null", "b null", "c null",
                                           "disconnect 0"};
    EXPECT_EQ(log_.lines, want);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliAsyncTest, ServerClosingFailsPendingCommands) {
    ScriptedPeer peer;
    // The peer answers the first GET only and then closes, which leaves b waiting when the end of
    // the stream is read. It must get its null reply before the disconnect is reported with status
    // -1.
    peer.start({expect("*2\r\n$3\r\nGET\r\n$1\r\na\r\n*2\r\n$3\r\nGET\r\n$1\r\nb\r\n"),
                send("$1\r\n1\r\n"), closeConn()});
    kelvoAsyncContext *ac = connect(peer.port());
    char a[] = "a", b[] = "b";
    ASSERT_EQ(kelvoAsyncCommand(ac, logReply, a, "GET a"), KELVO_OK);
    ASSERT_EQ(kelvoAsyncCommand(ac, logReply, b, "GET b"), KELVO_OK);
    ASSERT_TRUE(runUntilGone());
    const std::vector<std::string> want = {"connect 0", R"(a $"1")", "b null",
                                           "disconnect -1 Server closed the connection"};
    EXPECT_EQ(log_.lines, want);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliAsyncTest, ErrorReplyNobodyWaitsForDisconnects) {
    ScriptedPeer peer;
    // The peer speaks first and no command is queued, so the error reply has no callback to go to.
    // Its text becomes the context's error, without the leading "-".
    peer.start({send("-ERR max number of clients reached\r\n"), waitClose()});
    connect(peer.port());
    ASSERT_TRUE(runUntilGone());
    const std::vector<std::string> want = {"connect 0",
                                           "disconnect -1 ERR max number of clients reached"};
    EXPECT_EQ(log_.lines, want);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

/* Subscription flow: SUBSCRIBE, PSUBSCRIBE, messages, a command refused while subscribed,
 * then leaving subscribed mode and sending an ordinary command. */
void pingCallback(kelvoAsyncContext *ac, void *reply, void *privdata);

void subCallback(kelvoAsyncContext *ac, void *reply, void *privdata) {
    logReply(ac, reply, privdata);
    kelvoReply *r = static_cast<kelvoReply *>(reply);
    // Guards the element accesses below. A null reply, another type or an array with fewer than
    // two elements is logged but not looked into.
    if (r == nullptr || r->type != KELVO_REPLY_ARRAY || r->elements < 2) return;
    std::string kind(r->element[0]->str, r->element[0]->len);
    std::string name(r->element[1]->str, r->element[1]->len);
    // Static because the callbacks that receive these names run after this function has returned.
    static char ping[] = "ping", get[] = "get";
    // The message on b is the last one the peer sends before it waits for PING. Reacting to it
    // keeps all earlier messages ahead of the refused command in the log.
    if (kind == "message" && name == "b") {
        EXPECT_EQ(kelvoAsyncCommand(ac, pingCallback, ping, "PING"), KELVO_OK);
    } else if (kind == "punsubscribe") {
        // The confirmations count down 2, 1, 0, and this one carries the 0. The flag must be
        // cleared before the callback runs, so that the GET queued here is treated as an ordinary
        // command.
        EXPECT_EQ(ac->c.flags & KELVO_SUBSCRIBED, 0);
        EXPECT_EQ(kelvoAsyncCommand(ac, logAndDisconnect, get, "GET k"), KELVO_OK);
    }
}

void pingCallback(kelvoAsyncContext *ac, void *reply, void *privdata) {
    logReply(ac, reply, privdata);
    // An error reply to an ordinary command reaches that command's own callback and doesn't end
    // subscribed mode.
    EXPECT_NE(ac->c.flags & KELVO_SUBSCRIBED, 0);
    // Without names these leave all channels and all patterns. The confirmations go to the
    // callbacks of the original subscriptions, so none is passed here.
    EXPECT_EQ(kelvoAsyncCommand(ac, nullptr, nullptr, "UNSUBSCRIBE"), KELVO_OK);
    EXPECT_EQ(kelvoAsyncCommand(ac, nullptr, nullptr, "PUNSUBSCRIBE"), KELVO_OK);
}

std::string mbulk(std::initializer_list<std::string> items) {
    std::string out = "*" + std::to_string(items.size()) + "\r\n";
    for (const auto &i : items) {
        // An item that starts with a colon is written as an integer, anything else as a bulk
        // string. So {"subscribe", "a", ":1"} becomes
        // "*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n", and a bulk string with a leading colon
        // can't be built here.
        if (!i.empty() && i[0] == ':')
            out += i + "\r\n";
        else
            out += "$" + std::to_string(i.size()) + "\r\n" + i + "\r\n";
    }
    return out;
}

TEST_F(KelvocliAsyncTest, SubscriptionMessagesReachTheirCallbacks) {
    ScriptedPeer peer;
    const std::string refused = "-ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / QUIT allowed in this "
                                "context\r\n";
    peer.start({expect(mbulk({"SUBSCRIBE", "a", "b"}) + mbulk({"PSUBSCRIBE", "n*"})),
                send(mbulk({"subscribe", "a", ":1"}) + mbulk({"subscribe", "b", ":2"}) +
                     mbulk({"psubscribe", "n*", ":3"}) + mbulk({"message", "a", "hello"}) +
                     mbulk({"pmessage", "n*", "news", "x"}) + mbulk({"message", "b", "world"})),
                expect(mbulk({"PING"})), send(refused),
                expect(mbulk({"UNSUBSCRIBE"}) + mbulk({"PUNSUBSCRIBE"})),
                send(mbulk({"unsubscribe", "a", ":2"}) + mbulk({"unsubscribe", "b", ":1"}) +
                     mbulk({"punsubscribe", "n*", ":0"})),
                expect(mbulk({"GET", "k"})), send("$-1\r\n"), waitClose()});
    kelvoAsyncContext *ac = connect(peer.port());
    // The refused command must leave nothing in the output buffer, since the peer expects
    // SUBSCRIBE as the first bytes.
    EXPECT_EQ(kelvoAsyncCommand(ac, nullptr, nullptr, "UNSUBSCRIBE"), KELVO_ERR); /* not yet */
    char sub[] = "sub", psub[] = "psub";
    ASSERT_EQ(kelvoAsyncCommand(ac, subCallback, sub, "SUBSCRIBE a b"), KELVO_OK);
    ASSERT_EQ(kelvoAsyncCommand(ac, subCallback, psub, "PSUBSCRIBE n*"), KELVO_OK);
    // The flag is set when the command is queued. No loop pass has run, so nothing has been sent
    // or confirmed yet.
    EXPECT_NE(ac->c.flags & KELVO_SUBSCRIBED, 0);
    ASSERT_TRUE(runUntilGone());
    const std::vector<std::string> want = {
        "connect 0",
        R"(sub [$"subscribe", $"a", :1])",
        R"(sub [$"subscribe", $"b", :2])",
        R"(psub [$"psubscribe", $"n*", :3])",
        R"(sub [$"message", $"a", $"hello"])",
        R"(psub [$"pmessage", $"n*", $"news", $"x"])",
        R"(sub [$"message", $"b", $"world"])",
        R"(ping -"ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / QUIT allowed in this context")",
        R"(sub [$"unsubscribe", $"a", :2])",
        R"(sub [$"unsubscribe", $"b", :1])",
        R"(psub [$"punsubscribe", $"n*", :0])",
        "get nil",
        "disconnect 0",
    };
    EXPECT_EQ(log_.lines, want);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliAsyncTest, MalformedSubscriptionMessagesAreIgnored) {
    ScriptedPeer peer;
    // After one valid confirmation come an array with a kind but no channel, one whose kind is an
    // integer, one whose channel is an empty array, and an unsubscribe with a nil channel and a
    // count of 0. None of these four may reach the callback.
    peer.start({expect(mbulk({"SUBSCRIBE", "a"})),
                send(mbulk({"subscribe", "a", ":1"}) + "*1\r\n$7\r\nmessage\r\n" +
                     "*2\r\n:1\r\n$1\r\na\r\n" + "*3\r\n$7\r\nmessage\r\n*0\r\n$1\r\nx\r\n" +
                     "*3\r\n$11\r\nunsubscribe\r\n$-1\r\n:0\r\n"),
                expect(mbulk({"GET", "k"})), send("$1\r\nv\r\n"), waitClose()});
    kelvoAsyncContext *ac = connect(peer.port());
    char sub[] = "sub", get[] = "get";
    ASSERT_EQ(kelvoAsyncCommand(ac, logReply, sub, "SUBSCRIBE a"), KELVO_OK);
    /* the last message leaves subscribed mode although it names no channel */
    ASSERT_TRUE(runUntil([&] {
        // The freed state is checked first because ac is dangling once it holds. Two lines are the
        // connect and the valid confirmation, so a malformed message that got logged would make
        // this wait time out.
        return log_.gone || (log_.lines.size() == 2 && !(ac->c.flags & KELVO_SUBSCRIBED));
    }));
    ASSERT_FALSE(log_.gone);
    ASSERT_EQ(kelvoAsyncCommand(ac, logAndDisconnect, get, "GET k"), KELVO_OK);
    ASSERT_TRUE(runUntilGone());
    /* "a" was never unsubscribed by name: its callback hears of the end with no reply */
    const std::vector<std::string> want = {"connect 0", R"(sub [$"subscribe", $"a", :1])",
                                           R"(get $"v")", "sub null", "disconnect 0"};
    EXPECT_EQ(log_.lines, want);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

void signalAndDisconnect(kelvoAsyncContext *ac, void *reply, void *privdata) {
    logReply(ac, reply, privdata);
    // The disconnect is requested before the peer is released, so the rest of b's reply is sent
    // only after the request. With b pending the context stays alive, which the next line needs to
    // reach the log.
    kelvoAsyncDisconnect(ac); /* b's reply is still on its way */
    logOf(ac)->peer->signal();
}

TEST_F(KelvocliAsyncTest, DisconnectWaitsForRepliesStillArriving) {
    ScriptedPeer peer;
    log_.peer = &peer;
    // The reply to b is cut inside its payload: "hel" comes first and "lo" only after the signal.
    // The expected "hello" proves that reading went on after the disconnect request.
    peer.start({expect(mbulk({"GET", "a"}) + mbulk({"GET", "b"})), send("$1\r\nA\r\n$5\r\nhel"),
                waitSignal(), send("lo\r\n"), waitClose()});
    kelvoAsyncContext *ac = connect(peer.port());
    char a[] = "a", b[] = "b", c[] = "c";
    ASSERT_EQ(kelvoAsyncCommand(ac, signalAndDisconnect, a, "GET a"), KELVO_OK);
    ASSERT_EQ(kelvoAsyncCommand(ac, logReply, b, "GET b"), KELVO_OK);
    ASSERT_TRUE(runUntil([&] { return log_.lines.size() >= 2; }));
    EXPECT_EQ(kelvoAsyncCommand(ac, logReply, c, "GET c"), KELVO_ERR); /* disconnecting */
    ASSERT_TRUE(runUntilGone());
    const std::vector<std::string> want = {"connect 0", R"(a $"A")", R"(b $"hello")",
                                           "disconnect 0"};
    EXPECT_EQ(log_.lines, want);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliAsyncTest, CallbackMayFreeItsOwnContext) {
    ScriptedPeer peer;
    // Both replies are sent together, so B may already be buffered when a's callback frees the
    // context. It must still be dropped, and b gets a null reply.
    peer.start({expect(mbulk({"GET", "a"}) + mbulk({"GET", "b"})), send("$1\r\nA\r\n$1\r\nB\r\n"),
                waitClose()});
    kelvoAsyncContext *ac = connect(peer.port());
    char a[] = "a", b[] = "b";
    ASSERT_EQ(kelvoAsyncCommand(ac, logAndFree, a, "GET a"), KELVO_OK);
    ASSERT_EQ(kelvoAsyncCommand(ac, logReply, b, "GET b"), KELVO_OK);
    ASSERT_TRUE(runUntilGone());
    const std::vector<std::string> want = {"connect 0", R"(a $"A")", "b null", "disconnect 0"};
    EXPECT_EQ(log_.lines, want);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

void monitorCallback(kelvoAsyncContext *ac, void *reply, void *privdata) {
    logReply(ac, reply, privdata);
    kelvoReply *r = static_cast<kelvoReply *>(reply);
    // The string is built from the reply's fields below, so a callback without a reply has to stop
    // here.
    if (r == nullptr) return;
    std::string s(r->str, r->len);
    // The peer holds line2 back until this signal, so the feed has to outlast a single read while
    // one queued command keeps receiving replies.
    if (s == "line1") logOf(ac)->peer->signal(); /* the next line comes in a later read */
    if (s == "line3") kelvoAsyncFree(ac);
}

TEST_F(KelvocliAsyncTest, MonitorCallbackReceivesTheWholeFeed) {
    ScriptedPeer peer;
    log_.peer = &peer;
    peer.start({expect(mbulk({"MONITOR"})), send("+OK\r\n+line1\r\n"), waitSignal(),
                send("+line2\r\n"), send("+line3\r\n"), waitClose()});
    kelvoAsyncContext *ac = connect(peer.port());
    char mon[] = "mon";
    ASSERT_EQ(kelvoAsyncCommand(ac, monitorCallback, mon, "MONITOR"), KELVO_OK);
    // As with subscriptions, the mode is entered when the command is queued and not when its "+OK"
    // arrives.
    EXPECT_NE(ac->c.flags & KELVO_MONITORING, 0);
    ASSERT_TRUE(runUntilGone());
    const std::vector<std::string> want = {"connect 0",       R"(mon +"OK")",    R"(mon +"line1")",
                                           R"(mon +"line2")", R"(mon +"line3")", "disconnect 0"};
    EXPECT_EQ(log_.lines, want);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST_F(KelvocliAsyncTest, UnixSocketAndCommandsRefusedWhileClosing) {
    // The process id in the name keeps test processes running at the same time from sharing a
    // socket file.
    std::string path = testing::TempDir() + "kelvocli_async_" + std::to_string(getpid()) + ".sock";
    ScriptedPeer peer(path);
    peer.start({expect(mbulk({"PING"})), send("+PONG\r\n"), waitClose()});
    kelvoAsyncContext *ac = kelvoAsyncConnectUnix(path.c_str());
    ASSERT_EQ(ac->err, 0) << ac->errstr;
    // The fixture's connect() covers TCP only, so the same setup is repeated by hand, again before
    // any loop pass.
    ac->data = &log_;
    ASSERT_EQ(kelvoAeAttach(loop_, ac), KELVO_OK);
    ASSERT_EQ(kelvoAsyncSetConnectCallback(ac, onConnect), KELVO_OK);
    ASSERT_EQ(kelvoAsyncSetDisconnectCallback(ac, onDisconnect), KELVO_OK);
    char p[] = "p";
    ASSERT_EQ(kelvoAsyncCommand(ac, logAndDisconnect, p, "PING"), KELVO_OK);
    // An empty format yields a command with no arguments, which is refused. The PING queued before
    // it must still get its reply.
    EXPECT_EQ(kelvoAsyncCommand(ac, logReply, p, ""), KELVO_ERR); /* no command name */
    ASSERT_TRUE(runUntilGone());
    const std::vector<std::string> want = {"connect 0", R"(p +"PONG")", "disconnect 0"};
    EXPECT_EQ(log_.lines, want);
    peer.join();
    EXPECT_EQ(peer.failures(), "");

    kelvoAsyncContext *missing = kelvoAsyncConnectUnix((path + ".none").c_str());
    // A missing socket file fails inside the connect call, with no loop involved. The call still
    // returns a context that carries the error, and the caller has to free it.
    EXPECT_EQ(missing->err, KELVO_ERR_IO);
    EXPECT_STREQ(missing->errstr, "No such file or directory");
    kelvoAsyncFree(missing); /* never connected: no disconnect callback, nothing to clean */
}

} // namespace
