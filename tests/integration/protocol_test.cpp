/* The request protocol against a running server: both request forms, pipelining, every
 * protocol error with the connection closed after it, big arguments, partial input, client
 * limits and a garbage storm after which well-behaved clients are still served. */
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "raw_socket.h"

namespace {

// Sends hand-built bytes to a live server and compares what comes back byte for byte. Every
// fixture test gets its own server, started in SetUp and stopped in TearDown, plus ctx_, a library
// connection on which some tests check that an ordinary client is still answered after others
// misbehaved. Typically a test builds the request and the expected replies, reads exactly that
// many bytes and may then ask hasData() whether anything extra arrived. The ProtocolLimits tests
// sit outside the fixture because each needs its own config line.
class ProtocolTest : public ::testing::Test {
  protected:
    // A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        srv_ = startServer();
        ASSERT_TRUE(srv_.running());
        ctx_ = srv_.connect();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        kelvoFree(ctx_);
        stopServer(srv_);
    }
    TestServer srv_;
    // Owned by the fixture and open for the whole test, so a reply on it also shows that trouble
    // on a RawConn did not reach other clients.
    kelvoContext *ctx_ = nullptr;
};

using proto::bulk;
using proto::request;

TEST_F(ProtocolTest, PipelinedMixedRequestsAnswerInOrder) {
    RawConn conn(srv_);
    ASSERT_TRUE(conn.ok());
    std::string req, expected;
    // Odd words go out as inline requests and even ones as multibulk, each followed by an inline
    // PING, so the parser has to switch form between neighbouring requests. The 500 rounds make
    // 1000 replies, and the unique words expose a lost or swapped one.
    for (int j = 0; j < 500; j++) {
        std::string word = "w" + std::to_string(j);
        if (j % 2) {
            req += "ECHO " + word + "\r\n";
        } else {
            req += "*2\r\n$4\r\necho\r\n" + bulk(word);
        }
        req += "PING\r\n";
        expected += bulk(word) + "+PONG\r\n";
    }
    ASSERT_TRUE(conn.send(req));
    EXPECT_EQ(conn.read(expected.size()), expected);
    // poll() also reports a closed peer as readable, so this rules out both a surplus reply and a
    // closed connection.
    EXPECT_FALSE(conn.hasData());
}

/* Pipelines are looked over ahead of parsing to warm the keys they name; whatever shapes
 * they hold (database switches, inline and empty requests, many arguments, big ones, a
 * request split across sends), every reply is the one the request alone would get. */
TEST_F(ProtocolTest, LookAheadOverOddPipelinesChangesNoReply) {
    RawConn conn(srv_);
    ASSERT_TRUE(conn.ok());
    std::string req, expected;
    // Keeps the two strings in step: a request that gets no answer, such as "*0", is added with an
    // empty reply.
    auto add = [&](const std::string &r, const std::string &reply) {
        req += r;
        expected += reply;
    };
    for (int j = 0; j < 40; j++) {
        std::string k = "k" + std::to_string(j);
        // The switch comes before the SET of the same round, so k0 to k19 land in database 0 and
        // k20 to k39 in database 1. The GETs further down depend on this split.
        if (j == 20) add(request({"SELECT", "1"}), "+OK\r\n");
        add(request({"SET", k, "v" + std::to_string(j)}), "+OK\r\n");
        if (j % 7 == 0) add("*0\r\n", "");
        if (j % 9 == 0) add("GET " + k + "\r\n", bulk("v" + std::to_string(j)));
    }
    // 700 pairs and the command name make a single request of 1401 arguments.
    std::vector<std::string> many = {"MSET"};
    for (int j = 0; j < 700; j++) {
        many.push_back("m" + std::to_string(j));
        many.push_back("x");
    }
    add(request(many), "+OK\r\n");
    const std::string big(40000, 'b');
    add(request({"SET", "big", big}), "+OK\r\n");
    add(request({"STRLEN", "big"}), ":40000\r\n");
    add(request({"SELECT", "0"}), "+OK\r\n");
    // Back in database 0 the first twenty keys have their values. The other twenty were written to
    // database 1 and must read as null, which would fail if a key had been looked up in the wrong
    // database.
    for (int j = 0; j < 40; j++) {
        std::string k = "k" + std::to_string(j);
        add(request({"GET", k}), j < 20 ? bulk("v" + std::to_string(j)) : "$-1\r\n");
    }
    add(request({"HSET", "h", "f", "1"}), ":1\r\n");
    add(request({"SADD", "s", "m"}), ":1\r\n");
    /* Multi-key requests of ten and twenty keys straddle the look-ahead's limit. */
    std::vector<std::string> mset = {"MSET"}, mget = {"MGET"}, del = {"DEL"};
    std::vector<std::string> values;
    // MSET writes mk0 to mk9 while MGET asks for mk0 to mk19, so ten values are followed by ten
    // nulls. DEL names the ten odd keys, of which only mk1, mk3, mk5, mk7 and mk9 exist, hence the
    // reply 5.
    for (int j = 0; j < 20; j++) {
        std::string k = "mk" + std::to_string(j);
        if (j < 10) {
            mset.push_back(k);
            mset.push_back("x" + std::to_string(j));
        }
        mget.push_back(k);
        if (j % 2) del.push_back(k);
        values.push_back(j < 10 ? bulk("x" + std::to_string(j)) : "$-1\r\n");
    }
    add(request(mset), "+OK\r\n");
    // The second run finds every key already present and must answer the same.
    add(request(mset), "+OK\r\n");
    add(request(mget), proto::array(values));
    add(request(del), ":5\r\n");
    add(request({"ZADD", "z", "1.5", "m"}), ":1\r\n");
    // Only the score changes, so the count of added members is 0, and ZSCORE then shows the new
    // score.
    add(request({"ZADD", "z", "2", "m"}), ":0\r\n");
    add(request({"ZSCORE", "z", "m"}), bulk("2"));
    add(request({"GET", "h"}),
        "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    const std::string last = request({"GET", "k3"});
    expected += bulk("v3");
    // The cut falls inside the last argument: "k" ends the first send, while "3" and its line end
    // come in the second. The request must wait for them and not be answered for a shorter key.
    ASSERT_TRUE(conn.send(req + last.substr(0, last.size() - 3)));
    ASSERT_TRUE(conn.send(last.substr(last.size() - 3)));
    EXPECT_EQ(conn.read(expected.size()), expected);
    EXPECT_FALSE(conn.hasData());
}

TEST_F(ProtocolTest, InlineArgumentsSplitOnSpacesOnly) {
    RawConn conn(srv_);
    // The run of spaces counts as one separator and the tab stays inside the argument, giving the
    // three bytes a, tab, b. Had the tab split it, ECHO would have had one argument too many.
    ASSERT_TRUE(conn.send("ECHO    a\tb\r\n\r\n   \r\nping\r\n"));
    std::string expected = "$3\r\na\tb\r\n+PONG\r\n"; /* blank lines are skipped */
    EXPECT_EQ(conn.read(expected.size()), expected);
}

// One malformed request: name labels a failure, request is all that is sent on a fresh connection,
// and reply is all that may come back before the close.
struct ProtocolError {
    const char *name;
    std::string request;
    std::string reply;
};

TEST_F(ProtocolTest, ProtocolErrorsReplyThenClose) {
    const std::string tail = "PING\r\n"; /* never interpreted after an error */
    // The first three cases never send a line end, so the server has to give up on length alone,
    // at 65537 bytes or, after the "*1" line, at a "$" and 65536 digits. The numeric limits are
    // passed by one: 1048577 is 1024 * 1024 + 1 and 536870913 is 512 MiB + 1. The last case shows
    // that a valid request ahead of the error still gets its reply.
    const ProtocolError cases[] = {
        {"inline too big", std::string(65537, 'a'),
         "-ERR Protocol error: too big inline request\r\n"},
        {"count too big", "*" + std::string(65536, '1'),
         "-ERR Protocol error: too big mbulk count string\r\n"},
        {"bulk count too big", "*1\r\n$" + std::string(65536, '1'),
         "-ERR Protocol error: too big bulk count string\r\n"},
        {"count over limit", "*1048577\r\n" + tail,
         "-ERR Protocol error: invalid multibulk length\r\n"},
        {"count not a number", "*abc\r\n" + tail,
         "-ERR Protocol error: invalid multibulk length\r\n"},
        {"negative length", "*1\r\n$-1\r\n" + tail, "-ERR Protocol error: invalid bulk length\r\n"},
        {"length over limit", "*1\r\n$536870913\r\n" + tail,
         "-ERR Protocol error: invalid bulk length\r\n"},
        {"length with plus", "*1\r\n$+4\r\nPING\r\n" + tail,
         "-ERR Protocol error: invalid bulk length\r\n"},
        {"not a dollar", "*1\r\n!4\r\nPING\r\n" + tail,
         "-ERR Protocol error: expected '$', got '!'\r\n"},
        {"after a good one", "PING\r\n*2\r\n$4\r\nECHO\r\nx\r\n" + tail,
         "+PONG\r\n-ERR Protocol error: expected '$', got 'x'\r\n"},
    };
    for (const auto &pc : cases) {
        SCOPED_TRACE(pc.name);
        RawConn conn(srv_);
        ASSERT_TRUE(conn.ok());
        // The result is left unchecked because the server may close before it has taken every
        // byte; the reply and the close are what count.
        conn.send(pc.request);
        std::string got;
        EXPECT_TRUE(conn.readUntilClosed(&got)) << "the connection stayed open";
        EXPECT_EQ(got, pc.reply);
    }
    expectReply(ctx_, {"PING"}, "+PONG\r\n");
}

TEST_F(ProtocolTest, EmptyMultibulkCountsAreIgnored) {
    RawConn conn(srv_);
    // Neither "*0" nor "*-1" produces a reply, so the first seven bytes back already belong to
    // PING.
    ASSERT_TRUE(conn.send("*0\r\n*-1\r\n*1\r\n$4\r\nPING\r\n"));
    EXPECT_EQ(conn.read(7), "+PONG\r\n");
}

TEST_F(ProtocolTest, BigArgumentsRoundTrip) {
    for (size_t len : {size_t{32 * 1024}, size_t{1024 * 1024}, size_t{3 * 1024 * 1024 + 7}}) {
        SCOPED_TRACE(len);
        std::string payload(len, 'x');
        // Marks every 4093rd byte with a letter that depends on its position: 'a' at 0, 'l' at
        // 4093, 'w' at 8186. A chunk that was lost, repeated or moved would then show, which a
        // payload of equal bytes would hide unless its length changed.
        for (size_t j = 0; j < len; j += 4093)
            payload[j] = static_cast<char>('a' + j % 26);
        Reply r(kelvoCommand(ctx_, "ECHO %b", payload.data(), payload.size()));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->type, KELVO_REPLY_STRING);
        // Compared as a bool so that a mismatch does not print megabytes of payload.
        EXPECT_TRUE(r.str() == payload);
    }
    expectReply(ctx_, {"PING"}, "+PONG\r\n");
}

TEST_F(ProtocolTest, RequestSentOneByteAtATime) {
    RawConn conn(srv_);
    const std::string req = "*2\r\n$4\r\nECHO\r\n$11\r\nhello world\r\nPING\r\n";
    // Sends all but the last byte, which follows after the loop and completes PING.
    for (size_t j = 0; j + 1 < req.size(); j++) {
        ASSERT_TRUE(conn.send(std::string(1, req[j])));
        // The ECHO request is 32 of the 38 bytes, PING and its line end being the other 6. Silence
        // is checked after bytes 1 to 31 only, since from byte 32 on the reply may arrive at any
        // moment.
        if (j + 1 < req.size() - 6) {
            EXPECT_FALSE(conn.hasData()) << "replied before byte " << j + 1;
        }
    }
    ASSERT_TRUE(conn.send(std::string(1, req.back())));
    std::string expected = "$11\r\nhello world\r\n+PONG\r\n";
    EXPECT_EQ(conn.read(expected.size()), expected);
}

TEST_F(ProtocolTest, UnknownCommandsAndArity) {
    expectReply(ctx_, {"FOO", "bar"}, "-ERR unknown command 'FOO'\r\n");
    expectReply(ctx_, {"echo"}, "-ERR wrong number of arguments for 'echo' command\r\n");
    // The arity error gives the command's name in lower case even when it was sent in capitals,
    // unlike the unknown-command error, which repeats the name as sent.
    expectReply(ctx_, {"PING", "x"}, "-ERR wrong number of arguments for 'ping' command\r\n");
    expectReply(ctx_, {"client"}, "-ERR wrong number of arguments for 'client' command\r\n");
    /* A line break inside the name cannot split the error line. */
    expectReply(ctx_, {"a\r\nb"}, "-ERR unknown command 'a  b'\r\n");
    expectReply(ctx_, {"ECHO", ""}, "$0\r\n\r\n");
    /* Names compare whole, whatever their case: a NUL byte does not end them. */
    expectReply(ctx_, {"pInG"}, "+PONG\r\n");
    // The explicit length 6 keeps the NUL and the x; without it the view would end at the NUL and
    // be a valid PING. The error text shows only the part before the NUL.
    expectReply(ctx_, {std::string_view("PING\0x", 6)}, "-ERR unknown command 'PING'\r\n");
}

TEST_F(ProtocolTest, QuitWithArgumentsRepliesOkAndCloses) {
    for (const char *quit :
         {"QUIT\r\n", "quit now please\r\n", "*2\r\n$4\r\nQuIt\r\n$1\r\nx\r\n"}) {
        SCOPED_TRACE(quit);
        RawConn conn(srv_);
        // The PING after each form of QUIT must go unanswered, so +OK is all that arrives before
        // the close.
        conn.send(std::string(quit) + "PING\r\n");
        std::string got;
        EXPECT_TRUE(conn.readUntilClosed(&got));
        EXPECT_EQ(got, "+OK\r\n");
    }
}

TEST(ProtocolLimits, ClientsBeyondMaxclientsAreRefused) {
    TestServer srv = startServer({}, {"maxclients 2"});
    ASSERT_TRUE(srv.running());
    RawConn a(srv), b(srv);
    // Both replies are awaited before the third connection opens, which proves that the two slots
    // are taken.
    ASSERT_TRUE(a.send("PING\r\n") && b.send("PING\r\n"));
    EXPECT_EQ(a.read(7), "+PONG\r\n");
    EXPECT_EQ(b.read(7), "+PONG\r\n");
    RawConn c(srv);
    std::string got;
    EXPECT_TRUE(c.readUntilClosed(&got));
    EXPECT_EQ(got, "-ERR max number of clients reached\r\n");
    a.closeNow();
    /* The slot frees once the server has seen the close. */
    EXPECT_TRUE(waitUntil([&] {
        // Each attempt opens a new connection, because a refused one is closed by the server. A
        // refusal reads as "-ERR ma" in seven bytes and so never equals the expected reply. b
        // stays open, so only the slot a gave up can let d in.
        RawConn d(srv);
        d.send("PING\r\n");
        return d.read(7, 2000) == "+PONG\r\n";
    }));
    stopServer(srv);
}

TEST(ProtocolLimits, SubscriberThatStopsReadingIsClosedAtTheHardLimit) {
    TestServer srv = startServer({}, {"client-output-buffer-limit pubsub 1mb 256kb 60"});
    ASSERT_TRUE(srv.running());
    // Over TCP, because on Linux SO_RCVBUF has no effect on a Unix socket.
    RawConn sub(srv, true);
    /* A small receive buffer, so that the server's output piles up in its own buffers. */
    int small = 4096;
    setsockopt(sub.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(sub.send("SUBSCRIBE ch\r\n"));
    const std::string subscribed = "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n";
    // Waiting for the confirmation ensures that the subscription exists before the first PUBLISH,
    // so a later count of 0 means it has gone. Nothing is read from sub after this.
    EXPECT_EQ(sub.read(subscribed.size()), subscribed);
    kelvoContext *pub = srv.connect();
    std::string message(64 * 1024, 'm');
    bool closed = false;
    for (int j = 0; j < 200 && !closed; j++) { /* at most 12.5 MiB published */
        // PUBLISH answers with the number of receivers. The 1 MB hard limit equals 16 of these 64
        // KiB messages, beyond what the socket buffers absorb.
        Reply r(kelvoCommand(pub, "PUBLISH ch %b", message.data(), message.size()));
        ASSERT_TRUE(r);
        closed = r->integer == 0; /* the subscriber is gone */
    }
    /* The close is scheduled at the limit and carried out by the next cron pass, which 200
     * quick publishes can outrun. */
    if (!closed)
        closed = waitUntil([&] {
            Reply r(kelvoCommand(pub, "PUBLISH ch x"));
            return r && r->integer == 0;
        });
    EXPECT_TRUE(closed);
    // A count of 0 says only that the subscriber is gone; the log line ties that to the output
    // buffer limit.
    EXPECT_TRUE(
        srv.waitForLog("scheduled to be closed ASAP for overcoming of output buffer limits."));
    kelvoFree(pub);
    stopServer(srv);
}

TEST_F(ProtocolTest, GarbageOnManyConnectionsLeavesOthersServed) {
    std::mt19937 rng(20240601); /* fixed seed: a failure reproduces */
    const std::vector<std::string> fragments = {
        "*",
        "$",
        "\r\n",
        "\r",
        "\n",
        "*3\r\n",
        "$5\r\n",
        "$-7\r\n",
        "*99999999999999999999\r\n",
        "PING",
        "ECHO",
        " ",
        "\0",
        "$3\r\nab",
        "*2\r\n$4\r\nECHO\r\n",
        "CLIENT LIST\r\n",
        "*1\r\n$4\r\nPING\r\n",
        "CLIENT KILL 1.2.3.4:5\r\n",
        "QUIT",
        "\xff\xfe",
        "*-5\r\n",
        "$0\r\n\r\n",
    };
    // Both ends of each range are included, hence size - 1 for the index. A connection gets 1 to
    // 60 pieces, and mode makes about one in four a random byte and the others fragments.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(fragments.size()) - 1), len(1, 60),
        byte(0, 255), mode(0, 3);
    for (int round = 0; round < 4; round++) {
        std::vector<std::unique_ptr<RawConn>> conns;
        for (int j = 0; j < 25; j++) {
            // Even connections use TCP, odd ones the Unix socket if the server has one.
            auto conn = std::make_unique<RawConn>(srv_, j % 2 == 0);
            ASSERT_TRUE(conn->ok());
            std::string junk;
            int n = len(rng);
            for (int k = 0; k < n; k++) {
                if (mode(rng) == 0)
                    junk.push_back(static_cast<char>(byte(rng)));
                else
                    junk += fragments[pick(rng)];
            }
            // Unchecked, since the junk may contain a QUIT or a protocol error that makes the
            // server close early.
            conn->send(junk);
            if (j % 3 == 0) conn->closeNow(); /* some vanish with a request half sent */
            // Connections not closed above stay open until the round ends, so the checks below run
            // while their unfinished requests are pending.
            conns.push_back(std::move(conn));
        }
        /* A well-behaved client is served correctly throughout. */
        expectReply(ctx_, {"ECHO", "still here"}, "$10\r\nstill here\r\n");
        // Makes the server describe all its clients while the junk connections are among them.
        Reply list(kelvoCommand(ctx_, "CLIENT LIST"));
        ASSERT_TRUE(list);
        EXPECT_EQ(list->type, KELVO_REPLY_STRING);
    }
    RawConn fresh(srv_, true);
    ASSERT_TRUE(fresh.send("*2\r\n$4\r\nECHO\r\n$2\r\nok\r\nPING\r\n"));
    // 8 bytes for the ECHO reply and 7 for +PONG.
    EXPECT_EQ(fresh.read(15), "$2\r\nok\r\n+PONG\r\n");
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(kill(srv_.pid(), 0), 0);
}

} // namespace
