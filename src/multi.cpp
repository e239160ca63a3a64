/* multi.cpp -- transactions: the MULTI queue, EXEC and optimistic locking with WATCH.
 *
 * The queueing decision itself is the dispatcher's (processCommand): this module owns the
 * queue, the watch registry and EXEC's execution and propagation.
 *
 * A watch is recorded twice and the two records must agree: on the client (a list of
 * watchedKey records) and on the database (key -> list of the clients watching it). Each
 * record holds its own reference to the key object; a database entry exists only while its
 * client list is non-empty. Main thread only. */
#include "kelvo.h"

#include <cstdlib>

static constexpr const char *KELVO_FILE = "multi.c";

/* One key a client watches, in the database it was watched in. */
struct watchedKey {
    robj *key; /* one reference */
    kelvoDb *db;
    listNode *node; /* this client's node in the database's list of the key's watchers */
};

/* ---------------------------------------------------------------------------------------
 * The queue */

void initClientMultiState(kelvoClient *c) {
    c->mstate.commands = nullptr;
    c->mstate.count = 0;
    c->mstate.capacity = 0;
}

void freeClientMultiState(kelvoClient *c) {
    for (int j = 0; j < c->mstate.count; j++) {
        multiCmd *mc = c->mstate.commands + j;
        for (int i = 0; i < mc->argc; i++)
            decrRefCount(mc->argv[i]);
        zfree(mc->argv);
    }
    zfree(c->mstate.commands);
}

void queueMultiCommand(kelvoClient *c) {
    /* Doubling keeps a transaction of n commands at O(n) copies. */
    if (c->mstate.count == c->mstate.capacity) {
        int capacity = c->mstate.capacity ? c->mstate.capacity * 2 : 4;
        c->mstate.commands = static_cast<multiCmd *>(
            zrealloc(c->mstate.commands, sizeof(multiCmd) * static_cast<size_t>(capacity)));
        c->mstate.capacity = capacity;
    }
    multiCmd *mc = c->mstate.commands + c->mstate.count;
    mc->cmd = c->cmd;
    mc->argc = c->argc;
    mc->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * static_cast<size_t>(c->argc)));
    for (int j = 0; j < c->argc; j++) {
        mc->argv[j] = c->argv[j];
        incrRefCount(c->argv[j]);
    }
    c->mstate.count++;
}

void discardTransaction(kelvoClient *c) {
    freeClientMultiState(c);
    initClientMultiState(c);
    c->flags &= ~(KELVO_MULTI | KELVO_DIRTY_CAS | KELVO_DIRTY_EXEC);
    unwatchAllKeys(c);
}

void flagTransaction(kelvoClient *c) {
    if (c->flags & KELVO_MULTI) c->flags |= KELVO_DIRTY_EXEC;
}

/* ---------------------------------------------------------------------------------------
 * The watch registry */

void watchForKey(kelvoClient *c, robj *key) {
    /* Whether c watches key here already is asked of the database's list of the key's
     * watchers, not of c's own list: a WATCH of n keys then costs O(n), not O(n^2). */
    list *clients = static_cast<list *>(dictFetchValue(c->db->watched_keys, key));
    if (clients != nullptr && listSearchKey(clients, c) != nullptr) return;

    /* A key already past its time goes now: its later removal by expiry would otherwise
     * count as a change made after the WATCH. */
    expireIfNeeded(c->db, key);

    if (clients == nullptr) {
        clients = listCreate();
        dictAdd(c->db->watched_keys, key, clients);
        incrRefCount(key);
    }
    listAddNodeTail(clients, c);

    watchedKey *wk = static_cast<watchedKey *>(zmalloc(sizeof(watchedKey)));
    wk->key = key;
    wk->db = c->db;
    wk->node = listLast(clients);
    incrRefCount(key);
    listAddNodeTail(c->watched_keys, wk);
}

void unwatchAllKeys(kelvoClient *c) {
    if (listLength(c->watched_keys) == 0) return;
    listIter li;
    listNode *ln;
    listRewind(c->watched_keys, &li);
    while ((ln = listNext(&li))) {
        watchedKey *wk = static_cast<watchedKey *>(listNodeValue(ln));
        list *clients = static_cast<list *>(dictFetchValue(wk->db->watched_keys, wk->key));
        kelvoAssertWithInfo(c, nullptr, clients != NULL);
        /* The node is kept rather than searched for: many clients may watch one key. */
        listDelNode(clients, wk->node);
        if (listLength(clients) == 0) {
            dictDelete(wk->db->watched_keys, wk->key);
            /* The table a burst of watches grew goes with the last of them. */
            if (dictSize(wk->db->watched_keys) == 0) dictEmpty(wk->db->watched_keys);
        }
        listDelNode(c->watched_keys, ln);
        decrRefCount(wk->key);
        zfree(wk);
    }
}

void touchWatchedKey(kelvoDb *db, robj *key) {
    if (dictSize(db->watched_keys) == 0) return;
    list *clients = static_cast<list *>(dictFetchValue(db->watched_keys, key));
    if (clients == nullptr) return;
    listIter li;
    listNode *ln;
    listRewind(clients, &li);
    while ((ln = listNext(&li)))
        static_cast<kelvoClient *>(listNodeValue(ln))->flags |= KELVO_DIRTY_CAS;
}

/* Walks the databases' watch tables rather than every client's list: the work is bounded by
 * the keys watched, not by the number of connections. */
void touchWatchedKeysOnFlush(int dbid) {
    for (int j = 0; j < server.dbnum; j++) {
        if (dbid != -1 && dbid != j) continue;
        kelvoDb *db = server.db + j;
        if (dictSize(db->watched_keys) == 0) continue;
        dictIterator *di = dictGetIterator(db->watched_keys);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            robj *key = static_cast<robj *>(dictGetKey(de));
            /* A flush changes nothing for a key that does not exist. */
            if (dictFind(db->dict, key->ptr) == nullptr) continue;
            listIter li;
            listNode *ln;
            listRewind(static_cast<list *>(dictGetVal(de)), &li);
            while ((ln = listNext(&li)))
                static_cast<kelvoClient *>(listNodeValue(ln))->flags |= KELVO_DIRTY_CAS;
        }
        dictReleaseIterator(di);
    }
}

/* A watched key that reached its time since the WATCH is a change too, even when nothing
 * has touched it since: deleting it now marks its watchers. */
static void expireWatchedKeys(kelvoClient *c) {
    listIter li;
    listNode *ln;
    listRewind(c->watched_keys, &li);
    while ((ln = listNext(&li))) {
        watchedKey *wk = static_cast<watchedKey *>(listNodeValue(ln));
        expireIfNeeded(wk->db, wk->key);
    }
}

/* ---------------------------------------------------------------------------------------
 * Commands */

void multiCommand(kelvoClient *c) {
    if (c->flags & KELVO_MULTI) {
        addReplyError(c, "MULTI calls can not be nested");
        return;
    }
    c->flags |= KELVO_MULTI;
    addReply(c, shared.ok);
}

void discardCommand(kelvoClient *c) {
    if (!(c->flags & KELVO_MULTI)) {
        addReplyError(c, "DISCARD without MULTI");
        return;
    }
    discardTransaction(c);
    addReply(c, shared.ok);
}

void watchCommand(kelvoClient *c) {
    if (c->flags & KELVO_MULTI) {
        addReplyError(c, "WATCH inside MULTI is not allowed");
        return;
    }
    for (int j = 1; j < c->argc; j++)
        watchForKey(c, c->argv[j]);
    addReply(c, shared.ok);
}

void unwatchCommand(kelvoClient *c) {
    unwatchAllKeys(c);
    c->flags &= ~KELVO_DIRTY_CAS;
    addReply(c, shared.ok);
}

/* Opens the transaction's block in the log and on the slaves, in the database the first
 * write runs in. */
static void execCommandPropagateMulti(kelvoClient *c) {
    robj *multistring = createStringObject("MULTI", 5);
    propagate(server.multiCommand, c->db->id, &multistring, 1,
              KELVO_PROPAGATE_AOF | KELVO_PROPAGATE_REPL);
    decrRefCount(multistring);
}

void execCommand(kelvoClient *c) {
    if (!(c->flags & KELVO_MULTI)) {
        addReplyError(c, "EXEC without MULTI");
        return;
    }

    if (listLength(c->watched_keys)) expireWatchedKeys(c);
    if (c->flags & (KELVO_DIRTY_CAS | KELVO_DIRTY_EXEC)) {
        addReply(c, (c->flags & KELVO_DIRTY_EXEC) ? shared.execaborterr : shared.nullmultibulk);
        discardTransaction(c);
    } else {
        /* From here nothing can make the transaction fail. */
        unwatchAllKeys(c);
        robj **orig_argv = c->argv;
        int orig_argc = c->argc, orig_argv_len = c->argv_len;
        kelvoCommand *orig_cmd = c->cmd;
        int must_propagate = 0;

        addReplyMultiBulkLen(c, c->mstate.count);
        for (int j = 0; j < c->mstate.count; j++) {
            multiCmd *mc = c->mstate.commands + j;
            c->argc = mc->argc;
            c->argv = mc->argv;
            c->argv_len = mc->argc;
            c->cmd = mc->cmd;
            /* Only a transaction that may write is logged, and as one block. */
            if (!must_propagate && !(c->cmd->flags & KELVO_CMD_READONLY)) {
                execCommandPropagateMulti(c);
                must_propagate = 1;
            }
            call(c, KELVO_CALL_FULL);
            /* The command may have rewritten its vector: the queue frees what it holds now. */
            mc->argc = c->argc;
            mc->argv = c->argv;
            mc->cmd = c->cmd;
        }
        c->argv = orig_argv;
        c->argc = orig_argc;
        c->argv_len = orig_argv_len;
        c->cmd = orig_cmd;
        discardTransaction(c);
        /* This EXEC closes the block: it counts as a change, and its propagation is forced
         * too, since a command of the block that reset the counter (SAVE) leaves call() no
         * rise of dirty to see. */
        if (must_propagate) {
            server.dirty++;
            forceCommandPropagation(c, KELVO_PROPAGATE_AOF | KELVO_PROPAGATE_REPL);
        }
    }

    /* EXEC skips call()'s monitor feed, so that monitors see it after what it ran. */
    if (listLength(server.monitors) && !server.loading)
        replicationFeedMonitors(c, server.monitors, c->db->id, c->argv, c->argc);
}
