/* notify.cpp -- keyspace events: the "notify-keyspace-events" flags and the publishing of one
 * event on the per-key and per-event channels. Main thread only. */
#include "kelvo.h"

#include <cstring>

/* Class letters in the order the flags are printed; A stands for all of them. */
struct keyspaceEventClass {
    // The character accepted and printed for this class. It is matched exactly, so case matters.
    char letter;
    // The bit that the letter switches on. It must not be zero, because the parser reads zero as
    // "no such letter".
    int flag;
};
static constexpr keyspaceEventClass kEventClasses[] = {
    {'g', KELVO_NOTIFY_GENERIC}, {'$', KELVO_NOTIFY_STRING},  {'l', KELVO_NOTIFY_LIST},
    {'s', KELVO_NOTIFY_SET},     {'h', KELVO_NOTIFY_HASH},    {'z', KELVO_NOTIFY_ZSET},
    {'x', KELVO_NOTIFY_EXPIRED}, {'e', KELVO_NOTIFY_EVICTED},
};
// Ties the table to the combined mask at compile time: a class bit added to KELVO_NOTIFY_ALL
// without a letter here, or the reverse, stops the build.
static_assert([] {
    int all = 0;
    for (const auto &ec : kEventClasses)
        all |= ec.flag;
    return all == KELVO_NOTIFY_ALL;
}());

// Ors together one flag per letter, so order and repeats do not matter and an empty string gives
// 0. One unknown letter rejects the whole string with -1, which callers must test before storing
// the result as flags.
int keyspaceEventsStringToFlags(const char *classes) {
    int flags = 0;
    for (const char *p = classes; *p; p++) {
        switch (*p) {
        case 'A':
            flags |= KELVO_NOTIFY_ALL;
            break;
        case 'K':
            flags |= KELVO_NOTIFY_KEYSPACE;
            break;
        case 'E':
            flags |= KELVO_NOTIFY_KEYEVENT;
            break;
        default: {
            int flag = 0;
            for (const auto &ec : kEventClasses)
                if (ec.letter == *p) flag = ec.flag;
            // No table entry matched; flags gathered so far are dropped.
            if (flag == 0) return -1;
            flags |= flag;
        }
        }
    }
    return flags;
}

// Builds the canonical text in a new sds that the caller must free. The classes come first, then K
// and E, so "KEA" parsed and printed again reads "AKE".
sds keyspaceEventsFlagsToString(int flags) {
    sds res = sdsempty();
    if ((flags & KELVO_NOTIFY_ALL) == KELVO_NOTIFY_ALL) {
        res = sdscatlen(res, "A", 1);
    } else {
        for (const auto &ec : kEventClasses)
            if (flags & ec.flag) res = sdscatlen(res, &ec.letter, 1);
    }
    if (flags & KELVO_NOTIFY_KEYSPACE) res = sdscatlen(res, "K", 1);
    if (flags & KELVO_NOTIFY_KEYEVENT) res = sdscatlen(res, "E", 1);
    return res;
}

// Publishes up to two messages for one event. For "del" on key foo in database 3, channel
// "__keyspace@3__:foo" carries "del" and channel "__keyevent@3__:del" carries "foo". The caller
// keeps its reference to key.
void notifyKeyspaceEvent(int type, const char *event, robj *key, int dbid) {
    /* All that a disabled class costs. */
    if (!(server.notify_keyspace_events & type)) return;
    int both = KELVO_NOTIFY_KEYSPACE | KELVO_NOTIFY_KEYEVENT;
    // A class may be enabled with neither channel kind selected; leaving here avoids building
    // strings nobody would get.
    if (!(server.notify_keyspace_events & both)) return;

    char dbbuf[24];
    int dblen = ll2string(dbbuf, sizeof(dbbuf), dbid);
    size_t eventlen = strlen(event);
    robj *eventobj = createStringObject(event, eventlen);

    if (server.notify_keyspace_events & KELVO_NOTIFY_KEYSPACE) {
        // The channel name needs the key as text, and an integer-encoded key has no sds in ptr.
        // The reference gained here is given back below.
        robj *keybytes = getDecodedObject(key);
        sds chan = sdsnewlen("__keyspace@", 11);
        chan = sdscatlen(chan, dbbuf, dblen);
        chan = sdscatlen(chan, "__:", 3);
        chan = sdscatsds(chan, static_cast<sds>(keybytes->ptr));
        // The object takes over chan, so releasing chanobj also frees the sds; a separate sdsfree
        // would free it twice.
        robj *chanobj = createObject(KELVO_STRING, chan);
        pubsubPublishMessage(chanobj, eventobj);
        decrRefCount(chanobj);
        decrRefCount(keybytes);
    }
    if (server.notify_keyspace_events & KELVO_NOTIFY_KEYEVENT) {
        sds chan = sdsnewlen("__keyevent@", 11);
        chan = sdscatlen(chan, dbbuf, dblen);
        chan = sdscatlen(chan, "__:", 3);
        chan = sdscatlen(chan, event, eventlen);
        robj *chanobj = createObject(KELVO_STRING, chan);
        pubsubPublishMessage(chanobj, key);
        decrRefCount(chanobj);
    }
    decrRefCount(eventobj);
}
