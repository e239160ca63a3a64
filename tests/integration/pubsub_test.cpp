/* Publish/subscribe: subscription replies, message shapes and order, the subscribed-client
 * restriction and the PUBSUB figures. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using proto::array;
using proto::bulk;
using proto::error;
using proto::integer;
using proto::nil;
using proto::status;

// Drives several client connections against one server and checks, reply by reply, what
// subscribers and publishers receive. The free functions build the expected wire form of each
// reply, send() issues a command without reading, and next() takes one reply off a connection and
// compares it. Subscribers have to use this pair because a single command may answer several times
// and messages arrive unasked. Each test therefore reads a subscription's confirmations before
// anything is published, and reads messages in the order they were sent.
std::string sub(std::string_view kind, std::string_view name, long long count) {
    return array({bulk(kind), bulk(name), integer(count)});
}
// The count is fixed at 0, so this fits only a client with neither channels nor patterns left.
std::string subNil(std::string_view kind) {
    return array({bulk(kind), nil(), integer(0)});
}
std::string message(std::string_view channel, std::string_view msg) {
    return array({bulk("message"), bulk(channel), bulk(msg)});
}
// Has four elements where a plain message has three: the matching pattern comes before the
// channel, which tells a client with several patterns which one fired.
std::string pmessage(std::string_view pattern, std::string_view channel, std::string_view msg) {
    return array({bulk("pmessage"), bulk(pattern), bulk(channel), bulk(msg)});
}

class PubsubTest : public SharedServerTest<PubsubTest> {
  protected:
    // Closing the connections also ends their subscriptions on the server.
    void TearDown() override {
        for (kelvoContext *c : conns_)
            kelvoFree(c);
        SharedServerTest::TearDown();
    }
    // The returned connection belongs to conns_ and is freed in TearDown. A test that frees one
    // itself must also take it out of conns_.
    kelvoContext *connect() {
        kelvoContext *c = srv_->connect();
        EXPECT_TRUE(c && !c->err);
        struct timeval tv = {10, 0}; /* a missing message fails the test instead of hanging */
        kelvoSetTimeout(c, tv);
        conns_.push_back(c);
        return c;
    }
    /* Sends a command without waiting: a subscription command may answer several times. */
    static void send(kelvoContext *c, const std::vector<std::string> &argv) {
        sendCommand(c, argv, false);
    }
    /* The next reply on c, compared with expected. */
    static void next(kelvoContext *c, std::string_view expected,
                     std::source_location loc = std::source_location::current()) {
        // Stays null if no reply could be read.
        void *raw = nullptr;
        int rc = kelvoGetReply(c, &raw);
        Reply r(raw);
        // The default argument is evaluated at the call, so a failure is reported with the line of
        // the test that called next().
        testing::ScopedTrace trace(loc.file_name(), static_cast<int>(loc.line()), "reply");
        // A failure here returns from next() only; the calling test carries on.
        ASSERT_EQ(rc, KELVO_OK) << c->errstr;
        EXPECT_TRUE(replyMatches(r.get(), expected));
    }
    // The reply is a flat list of name and count, so for one channel the count is element 1.
    // Anything else gives -1, which no real count can equal.
    static long long numsub(kelvoContext *c, std::string_view channel) {
        Reply r = command(c, {"PUBSUB", "NUMSUB", channel});
        return r && r->type == KELVO_REPLY_ARRAY && r->elements == 2 ? r->element[1]->integer : -1;
    }

    // In the order of the connect() calls, which the last test relies on when it erases the first
    // entry.
    std::vector<kelvoContext *> conns_;
};

TEST_F(PubsubTest, SubscriptionRepliesCarryTheCount) {
    kelvoContext *s = connect();
    // Two names mean two replies, even when they are the same channel. The count in each reply
    // covers channels and patterns together, so one channel and one pattern make 2 further down.
    send(s, {"SUBSCRIBE", "a", "a"});
    next(s, sub("subscribe", "a", 1));
    next(s, sub("subscribe", "a", 1)); /* a repeat answers too, count unchanged */
    send(s, {"PSUBSCRIBE", "p*", "p*"});
    next(s, sub("psubscribe", "p*", 2));
    next(s, sub("psubscribe", "p*", 2));
    // Leaving a channel that was never joined still answers, with the count unchanged.
    send(s, {"UNSUBSCRIBE", "never"});
    next(s, sub("unsubscribe", "never", 2));
    send(s, {"PUNSUBSCRIBE", "q*"});
    next(s, sub("punsubscribe", "q*", 2));
    // Without a name every channel is dropped, here just "a". The 1 that remains is the pattern.
    send(s, {"UNSUBSCRIBE"});
    next(s, sub("unsubscribe", "a", 1));
    send(s, {"PUNSUBSCRIBE"});
    next(s, sub("punsubscribe", "p*", 0));
    /* Nothing left: one reply with a null name each. */
    send(s, {"UNSUBSCRIBE"});
    next(s, subNil("unsubscribe"));
    send(s, {"PUNSUBSCRIBE"});
    next(s, subNil("punsubscribe"));
    /* Out of the subscribed state again. */
    send(s, {"PING"});
    // An ordinary reply to PING proves that the restriction went away with the last subscription.
    next(s, status("PONG"));
}

TEST_F(PubsubTest, SubscribedClientMayOnlyManageSubscriptions) {
    kelvoContext *s = connect();
    send(s, {"SUBSCRIBE", "chan"});
    next(s, sub("subscribe", "chan", 1));
    const std::string refused =
        error("ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / QUIT allowed in this context");
    // The PUBLISH goes to the client's own channel: had it run, a message would turn up among the
    // replies read below.
    const std::vector<std::vector<std::string>> others = {
        {"PING"}, {"PUBLISH", "chan", "x"}, {"PUBSUB", "NUMPAT"}, {"DEL", "k"}};
    for (const auto &argv : others) {
        SCOPED_TRACE(argv[0]);
        send(s, argv);
        next(s, refused);
    }
    send(s, {"PSUBSCRIBE", "c*"});
    next(s, sub("psubscribe", "c*", 2));
    send(s, {"UNSUBSCRIBE", "chan"});
    next(s, sub("unsubscribe", "chan", 1));
    send(s, {"PING"});
    next(s, refused); /* the pattern still counts */
    // QUIT is accepted while the pattern is still subscribed.
    send(s, {"QUIT"});
    next(s, status("OK"));
}

/* One connection with channels and patterns mixed: patterns in subscription order, after the
 * channel's own message; every matching subscription delivers once. */
TEST_F(PubsubTest, MessagesArriveInOrderForChannelsAndPatterns) {
    kelvoContext *s = connect();
    kelvoContext *p = connect();
    send(s, {"SUBSCRIBE", "news"});
    next(s, sub("subscribe", "news", 1));
    send(s, {"PSUBSCRIBE", "news.*", "n*"});
    next(s, sub("psubscribe", "news.*", 2));
    next(s, sub("psubscribe", "n*", 3));

    // "news.art" matches both patterns but not the channel "news", giving 2. "news" matches the
    // channel and "n*" but not "news.*", which needs the dot, again 2. "other" matches nothing,
    // and "nope" only "n*".
    EXPECT_TRUE(expectReply(p, {"PUBLISH", "news.art", "hello"}, integer(2)));
    EXPECT_TRUE(expectReply(p, {"PUBLISH", "news", "flash"}, integer(2)));
    EXPECT_TRUE(expectReply(p, {"PUBLISH", "other", "lost"}, integer(0)));
    // The length 9 is given because the payload holds a NUL, at which a plain C string would end;
    // it must arrive unchanged.
    EXPECT_TRUE(expectReply(p, {"PUBLISH", "nope", std::string("bin\0\r\nary", 9)}, integer(1)));
    // Nothing was read while publishing, so the 2 + 2 + 0 + 1 = 5 deliveries are waiting in
    // publishing order.
    next(s, pmessage("news.*", "news.art", "hello"));
    next(s, pmessage("n*", "news.art", "hello"));
    next(s, message("news", "flash"));
    next(s, pmessage("n*", "news", "flash"));
    next(s, pmessage("n*", "nope", std::string("bin\0\r\nary", 9)));
}

TEST_F(PubsubTest, PublishCountsEveryDelivery) {
    kelvoContext *a = connect();
    kelvoContext *b = connect();
    kelvoContext *p = connect();
    EXPECT_TRUE(expectReply(p, {"PUBLISH", "nobody", "x"}, integer(0)));
    send(a, {"SUBSCRIBE", "room"});
    next(a, sub("subscribe", "room", 1));
    send(b, {"SUBSCRIBE", "room"});
    next(b, sub("subscribe", "room", 1));
    send(b, {"PSUBSCRIBE", "r*"});
    next(b, sub("psubscribe", "r*", 2));
    // Counts deliveries, not clients: one for a, and two for b, which matches by channel and by
    // pattern.
    EXPECT_TRUE(expectReply(p, {"PUBLISH", "room", "hi"}, integer(3)));
    next(a, message("room", "hi"));
    next(b, message("room", "hi"));
    next(b, pmessage("r*", "room", "hi"));
}

TEST_F(PubsubTest, PubsubReportsChannelsSubscribersAndPatterns) {
    kelvoContext *a = connect();
    kelvoContext *b = connect();
    kelvoContext *q = connect();
    send(a, {"SUBSCRIBE", "news.art", "news.tech"});
    next(a, sub("subscribe", "news.art", 1));
    next(a, sub("subscribe", "news.tech", 2));
    send(b, {"SUBSCRIBE", "news.art", "sport"});
    next(b, sub("subscribe", "news.art", 1));
    next(b, sub("subscribe", "sport", 2));
    send(a, {"PSUBSCRIBE", "x*"});
    next(a, sub("psubscribe", "x*", 3));
    send(b, {"PSUBSCRIBE", "x*"});
    next(b, sub("psubscribe", "x*", 3));

    Reply all = command(q, {"PUBSUB", "CHANNELS"});
    ASSERT_EQ(all->type, KELVO_REPLY_ARRAY);
    std::vector<std::string> names;
    for (size_t i = 0; i < all->elements; i++)
        names.emplace_back(all->element[i]->str);
    // The reply's order is not relied on, so the names are sorted first. The four channel
    // subscriptions cover three distinct channels, and the pattern "x*" is not listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"news.art", "news.tech", "sport"}));
    EXPECT_TRUE(expectReply(q, {"PUBSUB", "channels", "sp*"}, array({bulk("sport")})));
    EXPECT_TRUE(expectReply(q, {"PUBSUB", "CHANNELS", "none*"}, array({})));
    // Names come back in the order asked, each followed by its count, and a channel without
    // subscribers gives 0 instead of being left out.
    EXPECT_TRUE(expectReply(q, {"PUBSUB", "NUMSUB", "news.art", "sport", "missing"},
                            array({bulk("news.art"), integer(2), bulk("sport"), integer(1),
                                   bulk("missing"), integer(0)})));
    EXPECT_TRUE(expectReply(q, {"PUBSUB", "NUMSUB"}, array({})));
    EXPECT_TRUE(expectReply(q, {"PUBSUB", "NUMPAT"}, integer(2))); /* records, not patterns */

    EXPECT_TRUE(expectReply(q, {"PUBSUB", "NUMPAT", "x"},
                            error("ERR Unknown PUBSUB subcommand or wrong number of arguments "
                                  "for 'NUMPAT'")));
    EXPECT_TRUE(expectReply(q, {"PUBSUB", "CHANNELS", "a", "b"},
                            error("ERR Unknown PUBSUB subcommand or wrong number of arguments "
                                  "for 'CHANNELS'")));
    // The line break in the name comes back as two spaces, so the error stays on one line.
    EXPECT_TRUE(expectReply(q, {"PUBSUB", "bogus\r\nx"},
                            error("ERR Unknown PUBSUB subcommand or wrong number of arguments "
                                  "for 'bogus  x'")));

    /* A client that goes away takes its subscriptions with it. */
    kelvoFree(a);
    // a was the first connection opened, so it is the first entry. Leaving it there would make
    // TearDown free it twice.
    conns_.erase(conns_.begin());
    // The server notices the close in its own time, hence the wait. The checks below hold only
    // once a's subscriptions are gone.
    ASSERT_TRUE(waitUntil([&] { return numsub(q, "news.art") == 1; }));
    EXPECT_EQ(numsub(q, "news.tech"), 0);
    EXPECT_TRUE(expectReply(q, {"PUBSUB", "NUMPAT"}, integer(1)));
    // Both clients had subscribed to "x*"; only b's delivery is left.
    EXPECT_TRUE(expectReply(q, {"PUBLISH", "xray", "m"}, integer(1)));
    next(b, pmessage("x*", "xray", "m"));
}

} // namespace
