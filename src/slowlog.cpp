/* slowlog.cpp -- the slow log and the SLOWLOG command. */
#include "slowlog.h"

#include <climits>
#include <cstring>

// Keeps a bounded list of slow commands in server.slowlog and answers SLOWLOG from it.
// slowlogPushEntryIfNeeded has an entry built here, puts it at the head and drops old ones from
// the tail, so a walk from the head meets the newest first. Deleting a node releases its entry
// through slowlogFreeEntry, which slowlogInit registers; slowlogInit therefore has to run before a
// push or a reset.
static slowlogEntry *slowlogCreateEntry(robj **argv, int argc, long long duration) {
    slowlogEntry *se = static_cast<slowlogEntry *>(zmalloc(sizeof(*se)));
    int slargc = argc > SLOWLOG_ENTRY_MAX_ARGC ? SLOWLOG_ENTRY_MAX_ARGC : argc;

    se->argc = slargc;
    se->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * slargc));
    for (int j = 0; j < slargc; j++) {
        // With 40 arguments slargc is 32: slots 0 to 30 hold arguments and slot 31 reads "... (9
        // more arguments)", as 40 - 32 + 1 also counts the argument whose slot the note takes.
        // With exactly 32 nothing is dropped.
        if (slargc != argc && j == slargc - 1) {
            /* The last kept slot says how many arguments were dropped. */
            se->argv[j] =
                createObject(KELVO_STRING, sdscatprintf(sdsempty(), "... (%d more arguments)",
                                                        argc - slargc + 1));
        } else if (argv[j]->type == KELVO_STRING && argv[j]->encoding == KELVO_ENCODING_RAW &&
                   sdslen(static_cast<sds>(argv[j]->ptr)) > SLOWLOG_ENTRY_MAX_STRING) {
            // A 200-byte string becomes its first 128 bytes followed by "... (72 more bytes)", so
            // the stored text is slightly longer than the limit.
            sds s = sdsnewlen(argv[j]->ptr, SLOWLOG_ENTRY_MAX_STRING);
            s = sdscatprintf(s, "... (%lu more bytes)",
                             static_cast<unsigned long>(sdslen(static_cast<sds>(argv[j]->ptr)) -
                                                        SLOWLOG_ENTRY_MAX_STRING));
            se->argv[j] = createObject(KELVO_STRING, s);
        } else {
            se->argv[j] = argv[j];
            incrRefCount(argv[j]);
        }
    }
    se->time = time(nullptr);
    se->duration = duration;
    se->id = server.slowlog_entry_id++;
    return se;
}

static void slowlogFreeEntry(void *septr) {
    slowlogEntry *se = static_cast<slowlogEntry *>(septr);
    // Shared arguments and strings made for the entry each hold one reference, so both are
    // released alike.
    for (int j = 0; j < se->argc; j++)
        decrRefCount(se->argv[j]);
    zfree(se->argv);
    zfree(se);
}

void slowlogInit() {
    server.slowlog = listCreate();
    server.slowlog_entry_id = 0;
    listSetFreeMethod(server.slowlog, slowlogFreeEntry);
}

void slowlogPushEntryIfNeeded(robj **argv, int argc, long long duration) {
    // A negative threshold leaves the log as it is, without trimming; a threshold of 0 logs each
    // command passed in.
    if (server.slowlog_log_slower_than < 0) return;
    if (duration >= server.slowlog_log_slower_than)
        listAddNodeHead(server.slowlog, slowlogCreateEntry(argv, argc, duration));
    /* Trimming here, not in CONFIG SET, makes a lowered maximum apply at the next command. */
    while (listLength(server.slowlog) > server.slowlog_max_len)
        listDelNode(server.slowlog, listLast(server.slowlog));
}

void slowlogReset() {
    while (listLength(server.slowlog) > 0)
        listDelNode(server.slowlog, listLast(server.slowlog));
}

void slowlogCommand(kelvoClient *c) {
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    if (c->argc == 2 && !strcasecmp(sub, "reset")) {
        slowlogReset();
        addReply(c, shared.ok);
    } else if (c->argc == 2 && !strcasecmp(sub, "len")) {
        addReplyLongLong(c, listLength(server.slowlog));
    } else if ((c->argc == 2 || c->argc == 3) && !strcasecmp(sub, "get")) {
        long count = 10;
        if (c->argc == 3 && getLongFromObjectOrReply(c, c->argv[2], &count, nullptr) != KELVO_OK)
            return;
        listIter li;
        listNode *ln;
        listRewind(server.slowlog, &li);
        // The log may hold fewer entries than asked for, so the array length is filled in after
        // the walk, from sent.
        listNode *totentries = addDeferredMultiBulkLength(c);
        long sent = 0;
        /* A negative count sends every entry; counting it down could overflow. */
        if (count < 0) count = LONG_MAX;
        while (count-- && (ln = listNext(&li))) {
            slowlogEntry *se = static_cast<slowlogEntry *>(listNodeValue(ln));
            addReplyMultiBulkLen(c, 4);
            addReplyLongLong(c, se->id);
            addReplyLongLong(c, se->time);
            addReplyLongLong(c, se->duration);
            addReplyMultiBulkLen(c, se->argc);
            for (int j = 0; j < se->argc; j++)
                addReplyBulk(c, se->argv[j]);
            sent++;
        }
        setDeferredMultiBulkLength(c, totentries, sent);
    } else {
        addReplyError(c, "Unknown SLOWLOG subcommand or wrong # of args. Try GET, RESET, LEN.");
    }
}
