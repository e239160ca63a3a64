/* pubsub.cpp -- publish/subscribe: channel and pattern subscriptions and message delivery.
 *
 * Each subscription is recorded twice and the two records must agree: on the client (a set of
 * channel objects and a list of pattern objects) and on the server (channel -> list of
 * clients, and one list of (client, pattern) records). Every record holds its own reference
 * to the channel or pattern object. A server channel entry exists only while its client list
 * is non-empty. Main thread only. */
#include "cluster.h"
#include "kelvo.h"

#include <cstdlib>
#include <cstring>

// Keeps who listens to what and hands published messages to the listeners. The command handlers
// loop over their arguments and call the subscribe and unsubscribe functions, which change the
// client's record first, then the server's, and reply last so that the count they report is
// current. Publishing reads the server's records alone: a lookup by exact channel name, then a
// walk over the pattern records. The client's own records serve to detect duplicates, to count
// subscriptions and to drop them all at once.
static constexpr const char *KELVO_FILE = "pubsub.c";

// Gives back the record's reference to the pattern before freeing the record that points to it.
// The client is merely pointed to, so it is left alone.
void freePubsubPattern(void *p) {
    pubsubPattern *pat = static_cast<pubsubPattern *>(p);
    decrRefCount(pat->pattern);
    zfree(pat);
}

// Returns nonzero when both records name the same client and byte-equal patterns. Two clients
// using one pattern therefore stay distinct, and a temporary record with just these two fields
// filled can act as a search key.
int listMatchPubsubPattern(void *a, void *b) {
    pubsubPattern *pa = static_cast<pubsubPattern *>(a), *pb = static_cast<pubsubPattern *>(b);
    return pa->client == pb->client && equalStringObjects(pa->pattern, pb->pattern);
}

// Channels and patterns share one total: 2 channels and 1 pattern give 3, whichever kind the reply
// is about.
int clientSubscriptionsCount(kelvoClient *c) {
    return static_cast<int>(dictSize(c->pubsub_channels) + listLength(c->pubsub_patterns));
}

/* The three-item reply shared by every (un)subscription: kind, name (null bulk when there is
 * none), the client's remaining subscription count. */
static void pubsubReplySubscription(kelvoClient *c, robj *kind, robj *name) {
    addReply(c, shared.mbulkhdr[3]);
    addReply(c, kind);
    if (name)
        addReplyBulk(c, name);
    else
        addReply(c, shared.nullbulk);
    // Counted at the moment of the reply, so callers must finish changing the client's records
    // before they call this.
    addReplyLongLong(c, clientSubscriptionsCount(c));
}

// Returns 1 if the subscription is new and 0 if the client already had it; the reply is sent in
// both cases.
int pubsubSubscribeChannel(kelvoClient *c, robj *channel) {
    int retval = 0;
    // The insertion doubles as the duplicate test: it fails when the channel is already in the
    // set, and the server side then stays untouched, so a client is never listed twice for a
    // channel.
    if (dictAdd(c->pubsub_channels, channel, nullptr) == DICT_OK) {
        retval = 1;
        incrRefCount(channel);
        dictEntry *de = dictFind(server.pubsub_channels, channel);
        list *clients;
        if (de == nullptr) {
            clients = listCreate();
            dictAdd(server.pubsub_channels, channel, clients);
            // A second reference, for the server's key. Later subscribers reuse this entry and its
            // key, so they add no reference here.
            incrRefCount(channel);
        } else {
            clients = static_cast<list *>(dictGetVal(de));
        }
        listAddNodeTail(clients, c);
    }
    pubsubReplySubscription(c, shared.subscribebulk, channel);
    return retval;
}

// Returns 1 if a subscription was removed, otherwise 0. With notify set, the reply goes out even
// when there was nothing to remove.
int pubsubUnsubscribeChannel(kelvoClient *c, robj *channel, int notify) {
    int retval = 0;
    /* The client's set may hold the last reference, and the reply still needs the name. */
    incrRefCount(channel);
    if (dictDelete(c->pubsub_channels, channel) == DICT_OK) {
        retval = 1;
        dictEntry *de = dictFind(server.pubsub_channels, channel);
        // The client's set held the channel, so a missing server entry would mean that the two
        // records had drifted apart.
        kelvoAssertWithInfo(c, nullptr, de != nullptr);
        list *clients = static_cast<list *>(dictGetVal(de));
        listNode *ln = listSearchKey(clients, c);
        kelvoAssertWithInfo(c, nullptr, ln != nullptr);
        listDelNode(clients, ln);
        // PUBSUB CHANNELS lists the keys of this table without looking at their client lists, so
        // an emptied entry left behind would be reported as a channel in use.
        if (listLength(clients) == 0) dictDelete(server.pubsub_channels, channel);
    }
    if (notify) pubsubReplySubscription(c, shared.unsubscribebulk, channel);
    decrRefCount(channel);
    return retval;
}

/* The client's node holding a pattern byte-equal to pattern, or null. */
static listNode *pubsubClientPatternNode(kelvoClient *c, robj *pattern) {
    listIter li;
    listRewind(c->pubsub_patterns, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr)
        if (equalStringObjects(static_cast<robj *>(listNodeValue(ln)), pattern)) return ln;
    return nullptr;
}

int pubsubSubscribePattern(kelvoClient *c, robj *pattern) {
    int retval = 0;
    // A list does not reject duplicates as the channel set does, so the search has to come first.
    if (pubsubClientPatternNode(c, pattern) == nullptr) {
        retval = 1;
        listAddNodeTail(c->pubsub_patterns, pattern);
        incrRefCount(pattern);
        pubsubPattern *pat = static_cast<pubsubPattern *>(zmalloc(sizeof(*pat)));
        pat->client = c;
        // Publishing reads the pattern's bytes directly as an sds, so the record needs the decoded
        // form. The call returns a counted reference, hence no separate increment.
        pat->pattern = getDecodedObject(pattern);
        listAddNodeTail(server.pubsub_patterns, pat);
    }
    pubsubReplySubscription(c, shared.psubscribebulk, pattern);
    return retval;
}

int pubsubUnsubscribePattern(kelvoClient *c, robj *pattern, int notify) {
    int retval = 0;
    incrRefCount(pattern); /* the client's node may hold the last reference */
    listNode *ln = pubsubClientPatternNode(c, pattern);
    if (ln != nullptr) {
        retval = 1;
        listDelNode(c->pubsub_patterns, ln);
        // A search key on the stack. It borrows the pattern without a reference and must not be
        // released.
        pubsubPattern pat = {c, pattern};
        ln = listSearchKey(server.pubsub_patterns, &pat);
        kelvoAssertWithInfo(c, nullptr, ln != nullptr);
        listDelNode(server.pubsub_patterns, ln);
    }
    if (notify) pubsubReplySubscription(c, shared.punsubscribebulk, pattern);
    decrRefCount(pattern);
    return retval;
}

int pubsubUnsubscribeAllChannels(kelvoClient *c, int notify) {
    int count = 0;
    // Each pass deletes the entry just returned from the very table being walked, which calls for
    // the safe iterator.
    dictIterator *di = dictGetSafeIterator(c->pubsub_channels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr)
        count += pubsubUnsubscribeChannel(c, static_cast<robj *>(dictGetKey(de)), notify);
    dictReleaseIterator(di);
    // The loop sends one reply per channel, so with no channels it sends none; this reply with a
    // null name keeps the client from waiting in vain.
    if (notify && count == 0) pubsubReplySubscription(c, shared.unsubscribebulk, nullptr);
    return count;
}

int pubsubUnsubscribeAllPatterns(kelvoClient *c, int notify) {
    int count = 0;
    listIter li;
    listRewind(c->pubsub_patterns, &li);
    listNode *ln;
    while ((ln = listNext(&li)) != nullptr) /* the iterator tolerates deleting ln */
        count += pubsubUnsubscribePattern(c, static_cast<robj *>(listNodeValue(ln)), notify);
    if (notify && count == 0) pubsubReplySubscription(c, shared.punsubscribebulk, nullptr);
    return count;
}

// Returns the number of deliveries, not of distinct clients: one subscribed to news.it, news.* and
// n* gets a message on news.it three times and adds 3.
int pubsubPublishMessage(robj *channel, robj *message) {
    int receivers = 0;
    dictEntry *de = dictFind(server.pubsub_channels, channel);
    if (de != nullptr) {
        listIter li;
        listRewind(static_cast<list *>(dictGetVal(de)), &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            kelvoClient *c = static_cast<kelvoClient *>(listNodeValue(ln));
            addReply(c, shared.mbulkhdr[3]);
            addReply(c, shared.messagebulk);
            addReplyBulk(c, channel);
            addReplyBulk(c, message);
            receivers++;
        }
    }
    if (listLength(server.pubsub_patterns) > 0) {
        // Matching needs the name as plain bytes, so it is decoded once for the whole walk, and
        // not at all when there are no patterns.
        robj *chan = getDecodedObject(channel);
        sds chanbytes = static_cast<sds>(chan->ptr);
        listIter li;
        listRewind(server.pubsub_patterns, &li);
        listNode *ln;
        while ((ln = listNext(&li)) != nullptr) {
            pubsubPattern *pat = static_cast<pubsubPattern *>(listNodeValue(ln));
            sds patbytes = static_cast<sds>(pat->pattern->ptr);
            if (!stringmatchlen(patbytes, sdslen(patbytes), chanbytes, sdslen(chanbytes), 0))
                continue;
            // Four items instead of three: the pattern is included so that a client with several
            // can tell which one matched.
            addReply(pat->client, shared.mbulkhdr[4]);
            addReply(pat->client, shared.pmessagebulk);
            addReplyBulk(pat->client, pat->pattern);
            addReplyBulk(pat->client, chan);
            addReplyBulk(pat->client, message);
            receivers++;
        }
        decrRefCount(chan);
    }
    return receivers;
}

/* ---------------------------------------------------------------------------------------
 * Commands */

void subscribeCommand(kelvoClient *c) {
    // One reply per argument, so a name given twice is answered twice, the second time with an
    // unchanged count.
    for (int j = 1; j < c->argc; j++)
        pubsubSubscribeChannel(c, c->argv[j]);
}

void unsubscribeCommand(kelvoClient *c) {
    if (c->argc == 1) {
        pubsubUnsubscribeAllChannels(c, 1);
        return;
    }
    for (int j = 1; j < c->argc; j++)
        pubsubUnsubscribeChannel(c, c->argv[j], 1);
}

void psubscribeCommand(kelvoClient *c) {
    for (int j = 1; j < c->argc; j++)
        pubsubSubscribePattern(c, c->argv[j]);
}

void punsubscribeCommand(kelvoClient *c) {
    if (c->argc == 1) {
        pubsubUnsubscribeAllPatterns(c, 1);
        return;
    }
    for (int j = 1; j < c->argc; j++)
        pubsubUnsubscribePattern(c, c->argv[j], 1);
}

void publishCommand(kelvoClient *c) {
    int receivers = pubsubPublishMessage(c->argv[1], c->argv[2]);
    // Runs after local delivery and leaves receivers as it is, so the reply counts deliveries made
    // by this server.
    if (server.cluster_enabled) clusterPropagatePublish(c->argv[1], c->argv[2]);
    /* Slaves deliver to their own subscribers; the append-only file has no use for it. */
    forceCommandPropagation(c, KELVO_PROPAGATE_REPL);
    addReplyLongLong(c, receivers);
}

// Reads argv[1] straight away, so it relies on being called with at least one argument after the
// command name.
void pubsubCommand(kelvoClient *c) {
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    if (!strcasecmp(sub, "channels") && (c->argc == 2 || c->argc == 3)) {
        sds pat = c->argc == 3 ? static_cast<sds>(c->argv[2]->ptr) : nullptr;
        long mblen = 0;
        // The number of matches is known only after the walk, so the length is reserved here and
        // filled in at the end.
        listNode *replylen = addDeferredMultiBulkLength(c);
        dictIterator *di = dictGetIterator(server.pubsub_channels);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            robj *cobj = static_cast<robj *>(dictGetKey(de));
            sds channel = static_cast<sds>(cobj->ptr);
            if (pat && !stringmatchlen(pat, sdslen(pat), channel, sdslen(channel), 0)) continue;
            addReplyBulk(c, cobj);
            mblen++;
        }
        dictReleaseIterator(di);
        setDeferredMultiBulkLength(c, replylen, mblen);
    } else if (!strcasecmp(sub, "numsub")) {
        // A name and a count for each channel: with argc 4, two channels give (4 - 2) * 2 = 4
        // items; with none named the reply is an empty array.
        addReplyMultiBulkLen(c, static_cast<long>(c->argc - 2) * 2);
        for (int j = 2; j < c->argc; j++) {
            list *clients = static_cast<list *>(dictFetchValue(server.pubsub_channels, c->argv[j]));
            addReplyBulk(c, c->argv[j]);
            // A channel without subscribers has no entry, so its list is null and it is reported
            // as 0.
            addReplyLongLong(c, clients ? static_cast<long long>(listLength(clients)) : 0);
        }
    } else if (!strcasecmp(sub, "numpat") && c->argc == 2) {
        // Counts (client, pattern) records, so two clients on the same pattern count as 2.
        addReplyLongLong(c, static_cast<long long>(listLength(server.pubsub_patterns)));
    } else {
        // Also reached by a known subcommand with the wrong number of arguments, since the
        // argument count is part of the channels and numpat tests.
        addReplyErrorFormat(c, "Unknown PUBSUB subcommand or wrong number of arguments for '%s'",
                            sub);
    }
}
