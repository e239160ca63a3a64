/* db.cpp -- numbered databases: key lookup, passive expiry, expiry propagation, key positions of
 * a command line and the generic key commands.
 *
 * A database's key table owns an sds copy of every key and one reference per value; its expiry
 * table shares the key pointers of the key table and keeps the absolute expiry (ms since the
 * epoch) in the entry itself, so every key with an expiry is also in the key table. Lookups
 * return borrowed values. Main thread only. */
#include "cluster.h"
#include "kelvo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

static constexpr const char *KELVO_FILE = "db.c";

/* ---------------------------------------------------------------------------------------
 * Lookup */

robj *lookupKey(kelvoDb *db, robj *key) {
    dictEntry *de = dictFind(db->dict, key->ptr);
    if (!de) return nullptr;
    robj *val = static_cast<robj *>(dictGetVal(de));
    /* A forked child shares our pages: touching lru would copy the page of every value read. */
    if (server.rdb_child_pid == -1 && server.aof_child_pid == -1) val->lru = server.lruclock;
    return val;
}

robj *lookupKeyRead(kelvoDb *db, robj *key) {
    expireIfNeeded(db, key);
    robj *val = lookupKey(db, key);
    if (val)
        server.stat_keyspace_hits++;
    else
        server.stat_keyspace_misses++;
    return val;
}

robj *lookupKeyWrite(kelvoDb *db, robj *key) {
    expireIfNeeded(db, key);
    return lookupKey(db, key);
}

robj *lookupKeyReadOrReply(kelvoClient *c, robj *key, robj *reply) {
    robj *val = lookupKeyRead(c->db, key);
    if (!val) addReply(c, reply);
    return val;
}

robj *lookupKeyWriteOrReply(kelvoClient *c, robj *key, robj *reply) {
    robj *val = lookupKeyWrite(c->db, key);
    if (!val) addReply(c, reply);
    return val;
}

/* ---------------------------------------------------------------------------------------
 * Writes */

void dbAdd(kelvoDb *db, robj *key, robj *val) {
    sds copy = sdsdup(static_cast<sds>(key->ptr));
    int retval = dictAdd(db->dict, copy, val);
    kelvoAssertWithInfo(nullptr, key, retval == KELVO_OK);
    if (server.cluster_enabled && db->id == 0) slotToKeyAdd(key);
}

void dbOverwrite(kelvoDb *db, robj *key, robj *val) {
    dictEntry *de = dictFind(db->dict, key->ptr);
    kelvoAssertWithInfo(nullptr, key, de != nullptr);
    /* The entry keeps its key, so the expiry table's shared pointer stays valid. The value is
     * swapped in the entry just found rather than through dictReplace, which would hash and
     * search the key twice more. */
    dictReplaceEntryVal(db->dict, de, val);
}

void setKey(kelvoDb *db, robj *key, robj *val) {
    robj *old = lookupKeyWrite(db, key);
    if (old == nullptr) {
        dbAdd(db, key, val);
        incrRefCount(val);
    } else if (!overwriteStringObjectInPlace(old, val)) {
        dbOverwrite(db, key, val);
        incrRefCount(val);
    }
    removeExpire(db, key);
    signalModifiedKey(db, key);
}

int dbExists(kelvoDb *db, robj *key) {
    return dictFind(db->dict, key->ptr) != nullptr;
}

/* Keys drawn on a slave before one past its time is returned as it is: a slave never deletes
 * by its own clock, so a database whose keys have all expired would otherwise never end the
 * loop. Reads on a slave return such keys too, until the master's DEL arrives. */
static constexpr int KELVO_RANDOMKEY_SLAVE_TRIES = 100;

robj *dbRandomKey(kelvoDb *db) {
    for (int tries = 1;; tries++) {
        dictEntry *de = dictGetRandomKey(db->dict);
        if (!de) return nullptr;
        sds key = static_cast<sds>(dictGetKey(de));
        robj *keyobj = createStringObject(key, sdslen(key));
        if (dictFind(db->expires, key) && expireIfNeeded(db, keyobj)) {
            if (server.masterhost && tries >= KELVO_RANDOMKEY_SLAVE_TRIES) return keyobj;
            decrRefCount(keyobj);
            continue;
        }
        return keyobj;
    }
}

int dbDelete(kelvoDb *db, robj *key) {
    /* The expiry entry goes first: it borrows the key that the key table frees. */
    if (dictSize(db->expires) > 0) dictDelete(db->expires, key->ptr);
    if (dictDelete(db->dict, key->ptr) != DICT_OK) return 0;
    if (server.cluster_enabled && db->id == 0) slotToKeyDel(key);
    return 1;
}

long long emptyDb() {
    long long removed = 0;
    for (int j = 0; j < server.dbnum; j++) {
        removed += dictSize(server.db[j].dict);
        dictEmpty(server.db[j].expires);
        dictEmpty(server.db[j].dict);
    }
    if (server.cluster_enabled) slotToKeyFlush();
    return removed;
}

int selectDb(kelvoClient *c, int id) {
    if (id < 0 || id >= server.dbnum) return KELVO_ERR;
    c->db = &server.db[id];
    return KELVO_OK;
}

/* The hooks through which every change of a key, and every flush, reaches the clients that
 * WATCH keys. */
void signalModifiedKey(kelvoDb *db, robj *key) {
    if (dictSize(db->watched_keys)) touchWatchedKey(db, key);
}

void signalFlushedDb(int dbid) {
    touchWatchedKeysOnFlush(dbid);
}

/* ---------------------------------------------------------------------------------------
 * Expiry */

long long getExpire(kelvoDb *db, robj *key) {
    if (dictSize(db->expires) == 0) return -1;
    dictEntry *de = dictFind(db->expires, key->ptr);
    if (!de) return -1;
    /* An expiry without its key would point at freed bytes. */
    kelvoAssertWithInfo(nullptr, key, dictFind(db->dict, key->ptr) != nullptr);
    return dictGetSignedIntegerVal(de);
}

void setExpire(kelvoDb *db, robj *key, long long when) {
    dictEntry *kde = dictFind(db->dict, key->ptr);
    kelvoAssertWithInfo(nullptr, key, kde != nullptr);
    dictEntry *de = dictReplaceRaw(db->expires, dictGetKey(kde));
    dictSetSignedIntegerVal(de, when);
}

int removeExpire(kelvoDb *db, robj *key) {
    /* Every SET comes here: with no expiries at all there is nothing to look up. */
    if (dictSize(db->expires) == 0) return 0;
    kelvoAssertWithInfo(nullptr, key, dictFind(db->dict, key->ptr) != nullptr);
    return dictDelete(db->expires, key->ptr) == DICT_OK;
}

void propagateExpire(kelvoDb *db, robj *key) {
    robj *argv[2] = {shared.del, key};
    incrRefCount(argv[0]);
    incrRefCount(argv[1]);
    propagate(server.delCommand, db->id, argv, 2, KELVO_PROPAGATE_AOF | KELVO_PROPAGATE_REPL);
    decrRefCount(argv[0]);
    decrRefCount(argv[1]);
}

int expireIfNeeded(kelvoDb *db, robj *key) {
    long long when = getExpire(db, key);
    if (when == -1) return 0;
    if (server.loading) return 0; /* the loaded data decides what exists */
    long long now = mstime();
    /* A slave answers as if the key were gone but keeps it: only the master's DEL removes it,
     * so that master and slave never disagree about what was deleted. */
    if (server.masterhost != nullptr) return now > when;
    if (now <= when) return 0;
    server.stat_expiredkeys++;
    propagateExpire(db, key);
    notifyKeyspaceEvent(KELVO_NOTIFY_EXPIRED, "expired", key, db->id);
    int deleted = dbDelete(db, key);
    /* A key that vanishes by its time changed for whoever watches it. */
    if (deleted) touchWatchedKey(db, key);
    return deleted;
}

/* ---------------------------------------------------------------------------------------
 * Key positions of a command line */

/* The C library's atoi without its undefined overflow: leading white space and a sign, digits
 * up to the first other byte, no digits gives 0; values beyond int saturate, which every
 * caller treats as out of range. */
static int dbAtoi(const char *s) {
    errno = 0;
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int *getKeysUsingCommandTable(kelvoCommand *cmd, robj **argv, int argc, int *numkeys) {
    (void)argv;
    *numkeys = 0;
    if (cmd->firstkey == 0) return nullptr;
    int last = cmd->lastkey;
    if (last < 0) last = argc + last;
    if (last < cmd->firstkey) return nullptr;
    int *keys = static_cast<int *>(zmalloc(sizeof(int) * ((last - cmd->firstkey) + 1)));
    for (int j = cmd->firstkey; j <= last; j += cmd->keystep) {
        if (j >= argc) {
            /* A command of variable arity may be sent with fewer arguments than its key
             * positions name (OBJECT with only a subcommand): it has no keys, and the command
             * itself rejects the line. A fixed arity that disagrees with the table is a bug. */
            kelvoAssert(cmd->arity < 0);
            zfree(keys);
            *numkeys = 0;
            return nullptr;
        }
        keys[(*numkeys)++] = j;
    }
    return keys;
}

int *getKeysFromCommand(kelvoCommand *cmd, robj **argv, int argc, int *numkeys, int flags) {
    if (cmd->getkeys_proc) return cmd->getkeys_proc(cmd, argv, argc, numkeys, flags);
    return getKeysUsingCommandTable(cmd, argv, argc, numkeys);
}

void getKeysFreeResult(int *result) {
    zfree(result);
}

int *noPreloadGetKeys(kelvoCommand *cmd, robj **argv, int argc, int *numkeys, int flags) {
    (void)flags;
    return getKeysUsingCommandTable(cmd, argv, argc, numkeys);
}

int *renameGetKeys(kelvoCommand *cmd, robj **argv, int argc, int *numkeys, int flags) {
    (void)flags;
    return getKeysUsingCommandTable(cmd, argv, argc, numkeys);
}

int *zunionInterGetKeys(kelvoCommand *cmd, robj **argv, int argc, int *numkeys, int flags) {
    (void)cmd, (void)flags;
    *numkeys = 0;
    if (argc < 3) return nullptr;
    robj *numobj = getDecodedObject(argv[2]);
    int num = dbAtoi(static_cast<const char *>(numobj->ptr));
    decrRefCount(numobj);
    if (num < 0 || num > argc - 3) return nullptr;
    int *keys = static_cast<int *>(zmalloc(sizeof(int) * (num > 0 ? num : 1)));
    for (int i = 0; i < num; i++)
        keys[i] = 3 + i;
    *numkeys = num;
    return keys;
}

/* ---------------------------------------------------------------------------------------
 * Generic key commands */

void delCommand(kelvoClient *c) {
    long long deleted = 0;
    for (int j = 1; j < c->argc; j++) {
        if (dbDelete(c->db, c->argv[j])) {
            signalModifiedKey(c->db, c->argv[j]);
            notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", c->argv[j], c->db->id);
            server.dirty++;
            deleted++;
        }
    }
    addReplyLongLong(c, deleted);
}

void existsCommand(kelvoClient *c) {
    expireIfNeeded(c->db, c->argv[1]);
    addReply(c, dbExists(c->db, c->argv[1]) ? shared.cone : shared.czero);
}

void selectCommand(kelvoClient *c) {
    long id;
    if (getLongFromObjectOrReply(c, c->argv[1], &id, "invalid DB index") != KELVO_OK) return;
    if (server.cluster_enabled && id != 0) {
        addReplyError(c, "SELECT is not allowed in cluster mode");
        return;
    }
    if (id < 0 || id >= server.dbnum || selectDb(c, static_cast<int>(id)) == KELVO_ERR) {
        addReplyError(c, "invalid DB index");
        return;
    }
    addReply(c, shared.ok);
}

void randomkeyCommand(kelvoClient *c) {
    robj *key = dbRandomKey(c->db);
    if (!key) {
        addReply(c, shared.nullbulk);
        return;
    }
    addReplyBulk(c, key);
    decrRefCount(key);
}

void keysCommand(kelvoClient *c) {
    sds pattern = static_cast<sds>(c->argv[1]->ptr);
    size_t plen = sdslen(pattern);
    bool allkeys = plen == 1 && pattern[0] == '*';
    long numkeys = 0;
    listNode *replylen = addDeferredMultiBulkLength(c);
    /* Safe: a key found past its time is deleted during the walk. */
    dictIterator *di = dictGetSafeIterator(c->db->dict);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        sds key = static_cast<sds>(dictGetKey(de));
        if (!allkeys && !stringmatchlen(pattern, plen, key, sdslen(key), 0)) continue;
        /* Only a key with an expiry needs an object for the expiry check. */
        if (dictSize(c->db->expires) && dictFind(c->db->expires, key)) {
            robj *keyobj = createStringObject(key, sdslen(key));
            int expired = expireIfNeeded(c->db, keyobj);
            decrRefCount(keyobj);
            if (expired) continue; /* key may be freed by now */
        }
        addReplyBulkCBuffer(c, key, sdslen(key));
        numkeys++;
    }
    dictReleaseIterator(di);
    setDeferredMultiBulkLength(c, replylen, numkeys);
}

void dbsizeCommand(kelvoClient *c) {
    addReplyLongLong(c, static_cast<long long>(dictSize(c->db->dict)));
}

void lastsaveCommand(kelvoClient *c) {
    addReplyLongLong(c, static_cast<long long>(server.lastsave));
}

/* Type names by type code. */
static constexpr const char *kTypeNames[] = {"string", "list", "set", "zset", "hash"};
static_assert(KELVO_STRING == 0 && KELVO_LIST == 1 && KELVO_SET == 2 && KELVO_ZSET == 3 &&
              KELVO_HASH == 4 && sizeof(kTypeNames) / sizeof(kTypeNames[0]) == 5);

void typeCommand(kelvoClient *c) {
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    const char *type = "none";
    if (o)
        type =
            o->type < sizeof(kTypeNames) / sizeof(kTypeNames[0]) ? kTypeNames[o->type] : "unknown";
    addReplyStatus(c, type);
}

static void renameGenericCommand(kelvoClient *c, int nx) {
    robj *key = c->argv[1], *newkey = c->argv[2];
    /* Checked before the lookup: renaming a key onto itself is an error even when it does
     * not exist, and would otherwise delete the key it means to keep. */
    if (equalStringObjects(key, newkey)) {
        addReply(c, shared.sameobjecterr);
        return;
    }
    robj *o = lookupKeyWriteOrReply(c, key, shared.nokeyerr);
    if (!o) return;
    incrRefCount(o);
    long long expire = getExpire(c->db, key);
    if (lookupKeyWrite(c->db, newkey) != nullptr) {
        if (nx) {
            decrRefCount(o);
            addReply(c, shared.czero);
            return;
        }
        dbDelete(c->db, newkey);
    }
    dbAdd(c->db, newkey, o);
    if (expire != -1) setExpire(c->db, newkey, expire);
    dbDelete(c->db, key);
    signalModifiedKey(c->db, key);
    signalModifiedKey(c->db, newkey);
    notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "rename_from", key, c->db->id);
    notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "rename_to", newkey, c->db->id);
    server.dirty++;
    addReply(c, nx ? shared.cone : shared.ok);
}

void renameCommand(kelvoClient *c) {
    renameGenericCommand(c, 0);
}

void renamenxCommand(kelvoClient *c) {
    renameGenericCommand(c, 1);
}

void moveCommand(kelvoClient *c) {
    if (server.cluster_enabled) {
        addReplyError(c, "MOVE is not allowed in cluster mode");
        return;
    }
    robj *target = getDecodedObject(c->argv[2]);
    int dbid = dbAtoi(static_cast<const char *>(target->ptr));
    decrRefCount(target);
    if (dbid < 0 || dbid >= server.dbnum) {
        addReply(c, shared.outofrangeerr);
        return;
    }
    if (dbid == c->db->id) {
        addReply(c, shared.sameobjecterr);
        return;
    }
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (!o) {
        addReply(c, shared.czero);
        return;
    }
    kelvoDb *dst = &server.db[dbid];
    if (lookupKeyWrite(dst, c->argv[1]) != nullptr) {
        addReply(c, shared.czero);
        return;
    }
    incrRefCount(o); /* the target's reference; the source's goes with dbDelete */
    dbAdd(dst, c->argv[1], o);
    dbDelete(c->db, c->argv[1]);
    /* The key left one database and appeared in the other: both are changes to watchers. */
    signalModifiedKey(c->db, c->argv[1]);
    signalModifiedKey(dst, c->argv[1]);
    server.dirty++;
    addReply(c, shared.cone);
}

static constexpr int KELVO_UNIT_SECONDS = 0;
static constexpr int KELVO_UNIT_MILLISECONDS = 1;

static void expireGenericCommand(kelvoClient *c, long long basetime, int unit) {
    robj *key = c->argv[1];
    long long when;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &when, nullptr) != KELVO_OK) return;
    /* A time whose milliseconds do not fit in 64 bits is as out of range as one that does not
     * parse: the arithmetic would otherwise overflow. */
    if ((unit == KELVO_UNIT_SECONDS && __builtin_mul_overflow(when, 1000LL, &when)) ||
        __builtin_add_overflow(when, basetime, &when)) {
        addReplyError(c, "value is not an integer or out of range");
        return;
    }
    if (lookupKeyRead(c->db, key) == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    if (when <= mstime() && !server.loading && !server.masterhost) {
        /* Deleted now and propagated as a DEL, so that the log and the slaves never decide by
         * their own clocks. */
        kelvoAssertWithInfo(c, key, dbDelete(c->db, key));
        server.dirty++;
        rewriteClientCommandVector(c, 2, shared.del, key); /* keeps key alive */
        key = c->argv[1];
        signalModifiedKey(c->db, key);
        notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", key, c->db->id);
        addReply(c, shared.cone);
        return;
    }
    setExpire(c->db, key, when);
    addReply(c, shared.cone);
    signalModifiedKey(c->db, key);
    notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "expire", key, c->db->id);
    server.dirty++;
}

void expireCommand(kelvoClient *c) {
    expireGenericCommand(c, mstime(), KELVO_UNIT_SECONDS);
}

void expireatCommand(kelvoClient *c) {
    expireGenericCommand(c, 0, KELVO_UNIT_SECONDS);
}

void pexpireCommand(kelvoClient *c) {
    expireGenericCommand(c, mstime(), KELVO_UNIT_MILLISECONDS);
}

void pexpireatCommand(kelvoClient *c) {
    expireGenericCommand(c, 0, KELVO_UNIT_MILLISECONDS);
}

static void ttlGenericCommand(kelvoClient *c, int output_ms) {
    if (lookupKeyRead(c->db, c->argv[1]) == nullptr) {
        addReplyLongLong(c, -2);
        return;
    }
    long long expire = getExpire(c->db, c->argv[1]);
    if (expire == -1) {
        addReplyLongLong(c, -1);
        return;
    }
    long long now = mstime();
    long long ttl = expire > now ? expire - now : 0; /* no overflow for far-past times */
    /* Rounded to the nearest second without adding to a value that may be near the limit. */
    addReplyLongLong(c, output_ms ? ttl : ttl / 1000 + (ttl % 1000 >= 500));
}

void ttlCommand(kelvoClient *c) {
    ttlGenericCommand(c, 0);
}

void pttlCommand(kelvoClient *c) {
    ttlGenericCommand(c, 1);
}

void persistCommand(kelvoClient *c) {
    if (dictFind(c->db->dict, c->argv[1]->ptr) == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    if (removeExpire(c->db, c->argv[1])) {
        server.dirty++;
        addReply(c, shared.cone);
    } else {
        addReply(c, shared.czero);
    }
}

void flushdbCommand(kelvoClient *c) {
    server.dirty += dictSize(c->db->dict);
    signalFlushedDb(c->db->id);
    dictEmpty(c->db->expires);
    dictEmpty(c->db->dict);
    if (server.cluster_enabled && c->db->id == 0) slotToKeyFlush();
    addReply(c, shared.ok);
}

void flushallCommand(kelvoClient *c) {
    signalFlushedDb(-1);
    server.dirty += emptyDb();
    addReply(c, shared.ok);
    /* A running snapshot no longer matches the dataset; with save rules the empty dataset is
     * saved at once, and dirty is restored so that the FLUSHALL is still propagated. */
    if (server.rdb_child_pid != -1) {
        kill(server.rdb_child_pid, SIGUSR1);
        rdbRemoveTempFile(server.rdb_child_pid);
    }
    if (server.saveparamslen > 0) {
        long long saved_dirty = server.dirty;
        rdbSave(server.rdb_filename);
        server.dirty = saved_dirty;
    }
    server.dirty++;
}
