/* kelvo.cpp -- the server core: global state, command table, dispatch, logging, periodic
 * tasks, initialisation and shutdown. main() and the start-up around it are in main.cpp, the
 * INFO report in info.cpp.
 *
 * Everything here runs on the main thread. Signal handlers only set `shutdown_asap` or log
 * through kelvoLogFromHandler(); the periodic task does the work. */
#include "kelvo.h"
#include "cluster.h"

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lua.h>

#include "bio.h"
#include "crc64.h"
#include "memtest.h"
#include "slowlog.h"

// Holds the server's global state and runs the request path and the periodic work that act on it.
// initServerConfig() sets defaults and fills the command tables; initServer() then builds
// databases, listeners and the timer from those settings, so it must come second. A request goes
// through processCommand(), which looks up the command, applies the refusal checks and either
// queues it or hands it to call(); call() runs the handler, measures it and propagates its
// changes. serverCron() does timed housekeeping, and beforeSleep() flushes the log before replies
// go out. These functions communicate mainly through `server`.
static constexpr const char *KELVO_FILE = "kelvo.c";

// initServerConfig() clears this object with memset, so every member has to tolerate starting as
// plain zero bytes. Members that need something else are assigned there or in initServer().
kelvoServer server;
// Replies and command words that createSharedObjects() builds once and request handling reuses.
// The pointers are null until then, so nothing may reply to a client earlier.
sharedObjectsStruct shared;
// Computed at run time by initServerConfig(); before that call all of them are still 0.
double R_Zero, R_PosInf, R_NegInf, R_Nan;

/* ---------------------------------------------------------------------------------------
 * Hash-table types of the server's tables */

unsigned int dictSdsHash(const void *key) {
    // The length comes from the sds header, not from a search for a terminator, so a key with zero
    // bytes inside is hashed in full.
    return dictGenHashFunction(key, sdslen(static_cast<sds>(const_cast<void *>(key))));
}

// Has to agree with dictSdsKeyCaseCompare(): two names equal there, such as GET and get, must land
// in the same bucket, or a lookup would miss an existing entry. The two are always paired in the
// table types below.
unsigned int dictSdsCaseHash(const void *key) {
    return dictGenCaseHashFunction(static_cast<const unsigned char *>(key),
                                   sdslen(static_cast<sds>(const_cast<void *>(key))));
}

// The lengths are compared first, and memcmp runs only when they match, so it cannot read past the
// end of the shorter key.
int dictSdsKeyCompare(void *privdata, const void *key1, const void *key2) {
    (void)privdata;
    size_t l1 = sdslen(static_cast<sds>(const_cast<void *>(key1)));
    size_t l2 = sdslen(static_cast<sds>(const_cast<void *>(key2)));
    return l1 == l2 && memcmp(key1, key2, l1) == 0;
}

int dictSdsKeyCaseCompare(void *privdata, const void *key1, const void *key2) {
    (void)privdata;
    /* Every request's command name is compared here: lengths first, then bytes, folding
     * ASCII case only where they differ. */
    sds a = static_cast<sds>(const_cast<void *>(key1)),
        b = static_cast<sds>(const_cast<void *>(key2));
    size_t len = sdslen(a);
    if (len != sdslen(b)) return 0;
    for (size_t j = 0; j < len; j++) {
        unsigned char x = a[j], y = b[j];
        if (x == y) continue;
        // Setting bit 0x20 turns 'G' (0x47) into 'g' (0x67), so both cases meet at one value. The
        // range test limits this to letters: '@' (0x40) and '`' (0x60) also differ in just that
        // bit and must stay different.
        if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return 0;
    }
    return 1;
}

// For tables that own their sds strings. A table that borrows them, as the expiry table does,
// leaves the slot null so that the string is freed only once.
void dictSdsDestructor(void *privdata, void *val) {
    (void)privdata;
    sdsfree(static_cast<sds>(val));
}

void dictListDestructor(void *privdata, void *val) {
    (void)privdata;
    listRelease(static_cast<list *>(val));
}

/* Keyspace: sds keys owned by the table, one object reference per value. */
dictType dbDictType = {dictSdsHash,       nullptr,           nullptr,
                       dictSdsKeyCompare, dictSdsDestructor, dictKelvoObjectDestructor};
/* Expiry table: keys shared with the keyspace, the expiry stored in the entry. */
dictType keyptrDictType = {dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr};
// Members are objects held as keys, and removing an entry drops one reference. There is no value
// destructor because a set stores nothing beside the member.
dictType setDictType = {
    dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare, dictKelvoObjectDestructor, nullptr};
// Removing an entry drops the reference to the member and leaves the value alone, so whatever the
// value points at must be owned and released elsewhere.
dictType zsetDictType = {
    dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare, dictKelvoObjectDestructor, nullptr};
// Field and value are both counted objects, and the table gives up a reference to each when an
// entry goes.
dictType hashDictType = {
    dictEncObjHash,           nullptr, nullptr, dictEncObjKeyCompare, dictKelvoObjectDestructor,
    dictKelvoObjectDestructor};
// Maps an object to a list, and the list is released with its entry. Blocked keys, watched keys
// and publish/subscribe channels use it.
dictType keylistDictType = {
    dictObjHash,       nullptr, nullptr, dictObjKeyCompare, dictKelvoObjectDestructor,
    dictListDestructor};
// The name is an sds owned by the table. The value points into the static kelvoCommandTable and
// must not be freed, hence the null value destructor.
dictType commandTableDictType = {dictSdsCaseHash,       nullptr,           nullptr,
                                 dictSdsKeyCaseCompare, dictSdsDestructor, nullptr};
// Keys match without regard to case. The table owns the sds key and one reference to the object
// stored under it.
dictType shaScriptObjectDictType = {dictSdsCaseHash,   nullptr,
                                    nullptr,           dictSdsKeyCaseCompare,
                                    dictSdsDestructor, dictKelvoObjectDestructor};
dictType replScriptCacheDictType = {dictSdsCaseHash,       nullptr,           nullptr,
                                    dictSdsKeyCaseCompare, dictSdsDestructor, nullptr};
// No value destructor: code that removes an entry has to release the value itself.
dictType migrateCacheDictType = {dictSdsHash,       nullptr,           nullptr,
                                 dictSdsKeyCompare, dictSdsDestructor, nullptr};

constexpr int KELVO_HT_MINFILL = 10; /* percent */

// Integer percentages decide. With 4096 slots, 400 keys give 40000 / 4096 = 9, which is under 10
// and asks for a resize, while 410 keys give 10 and do not. A table at its initial size is left as
// it is, and so is an empty one.
int htNeedsResize(dict *d) {
    long long size = dictSlots(d), used = dictSize(d);
    return size > static_cast<long long>(DICT_HT_INITIAL_SIZE) && used &&
           used * 100 / size < KELVO_HT_MINFILL;
}

// The keyspace and its expiry table are judged separately, since a database may hold many keys of
// which few expire. No check for a running child is made here; databasesCron() makes it before
// calling.
void tryResizeHashTables(int dbid) {
    if (htNeedsResize(server.db[dbid].dict)) dictResize(server.db[dbid].dict);
    if (htNeedsResize(server.db[dbid].expires)) dictResize(server.db[dbid].expires);
}

// Spends at most one time slice on one table, and the expiry table gets its turn only when the
// keyspace is not rehashing. The result 1 tells databasesCron() that the slice for this run is
// used up.
int incrementallyRehash(int dbid) {
    if (dictIsRehashing(server.db[dbid].dict)) {
        dictRehashMilliseconds(server.db[dbid].dict, 1);
        return 1;
    }
    if (dictIsRehashing(server.db[dbid].expires)) {
        dictRehashMilliseconds(server.db[dbid].expires, 1);
        return 1;
    }
    return 0;
}

// Sets a switch in the hash-table library from the two child pids. It is not consulted on demand,
// so it has to be called again whenever a child starts or ends.
void updateDictResizePolicy() {
    if (server.rdb_child_pid == -1 && server.aof_child_pid == -1)
        dictEnableResize();
    else
        dictDisableResize();
}

/* ---------------------------------------------------------------------------------------
 * Command table. Only commands that exist are registered; flags come from the letters.
 * Rows are in the canonical command order, which INFO commandstats and everything else that
 * walks the table follow: a new command takes its own place among the others, not the end
 * (the core unit test holds the whole order). */

static kelvoCommand kelvoCommandTable[] = {
    {"get", getCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"set", setCommand, -3, "wm", 0, noPreloadGetKeys, 1, 1, 1, 0, 0},
    {"setnx", setnxCommand, 3, "wm", 0, noPreloadGetKeys, 1, 1, 1, 0, 0},
    {"setex", setexCommand, 4, "wm", 0, noPreloadGetKeys, 1, 1, 1, 0, 0},
    {"psetex", psetexCommand, 4, "wm", 0, noPreloadGetKeys, 1, 1, 1, 0, 0},
    {"append", appendCommand, 3, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"strlen", strlenCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"del", delCommand, -2, "w", 0, noPreloadGetKeys, 1, -1, 1, 0, 0},
    {"exists", existsCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"setbit", setbitCommand, 4, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"getbit", getbitCommand, 3, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"setrange", setrangeCommand, 4, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"getrange", getrangeCommand, 4, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"substr", getrangeCommand, 4, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"incr", incrCommand, 2, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"decr", decrCommand, 2, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"mget", mgetCommand, -2, "r", 0, nullptr, 1, -1, 1, 0, 0},
    {"rpush", rpushCommand, -3, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"lpush", lpushCommand, -3, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"rpushx", rpushxCommand, 3, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"lpushx", lpushxCommand, 3, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"linsert", linsertCommand, 5, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"rpop", rpopCommand, 2, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"lpop", lpopCommand, 2, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"brpop", brpopCommand, -3, "ws", 0, nullptr, 1, 1, 1, 0, 0},
    {"brpoplpush", brpoplpushCommand, 4, "wms", 0, nullptr, 1, 2, 1, 0, 0},
    {"blpop", blpopCommand, -3, "ws", 0, nullptr, 1, -2, 1, 0, 0},
    {"llen", llenCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"lindex", lindexCommand, 3, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"lset", lsetCommand, 4, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"lrange", lrangeCommand, 4, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"ltrim", ltrimCommand, 4, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"lrem", lremCommand, 4, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"rpoplpush", rpoplpushCommand, 3, "wm", 0, nullptr, 1, 2, 1, 0, 0},
    {"sadd", saddCommand, -3, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"srem", sremCommand, -3, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"smove", smoveCommand, 4, "w", 0, nullptr, 1, 2, 1, 0, 0},
    {"sismember", sismemberCommand, 3, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"scard", scardCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"spop", spopCommand, 2, "wRs", 0, nullptr, 1, 1, 1, 0, 0},
    {"srandmember", srandmemberCommand, -2, "rR", 0, nullptr, 1, 1, 1, 0, 0},
    {"sinter", sinterCommand, -2, "rS", 0, nullptr, 1, -1, 1, 0, 0},
    {"sinterstore", sinterstoreCommand, -3, "wm", 0, nullptr, 1, -1, 1, 0, 0},
    {"sunion", sunionCommand, -2, "rS", 0, nullptr, 1, -1, 1, 0, 0},
    {"sunionstore", sunionstoreCommand, -3, "wm", 0, nullptr, 1, -1, 1, 0, 0},
    {"sdiff", sdiffCommand, -2, "rS", 0, nullptr, 1, -1, 1, 0, 0},
    {"sdiffstore", sdiffstoreCommand, -3, "wm", 0, nullptr, 1, -1, 1, 0, 0},
    {"smembers", sinterCommand, 2, "rS", 0, nullptr, 1, 1, 1, 0, 0},
    {"zadd", zaddCommand, -4, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"zincrby", zincrbyCommand, 4, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"zrem", zremCommand, -3, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"zremrangebyscore", zremrangebyscoreCommand, 4, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"zremrangebyrank", zremrangebyrankCommand, 4, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"zunionstore", zunionstoreCommand, -4, "wm", 0, zunionInterGetKeys, 0, 0, 0, 0, 0},
    {"zinterstore", zinterstoreCommand, -4, "wm", 0, zunionInterGetKeys, 0, 0, 0, 0, 0},
    {"zrange", zrangeCommand, -4, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"zrangebyscore", zrangebyscoreCommand, -4, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"zrevrangebyscore", zrevrangebyscoreCommand, -4, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"zcount", zcountCommand, 4, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"zrevrange", zrevrangeCommand, -4, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"zcard", zcardCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"zscore", zscoreCommand, 3, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"zrank", zrankCommand, 3, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"zrevrank", zrevrankCommand, 3, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"hset", hsetCommand, 4, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"hsetnx", hsetnxCommand, 4, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"hget", hgetCommand, 3, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"hmset", hmsetCommand, -4, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"hmget", hmgetCommand, -3, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"hincrby", hincrbyCommand, 4, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"hincrbyfloat", hincrbyfloatCommand, 4, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"hdel", hdelCommand, -3, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"hlen", hlenCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"hkeys", hkeysCommand, 2, "rS", 0, nullptr, 1, 1, 1, 0, 0},
    {"hvals", hvalsCommand, 2, "rS", 0, nullptr, 1, 1, 1, 0, 0},
    {"hgetall", hgetallCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"hexists", hexistsCommand, 3, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"incrby", incrbyCommand, 3, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"decrby", decrbyCommand, 3, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"incrbyfloat", incrbyfloatCommand, 3, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"getset", getsetCommand, 3, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"mset", msetCommand, -3, "wm", 0, nullptr, 1, -1, 2, 0, 0},
    {"msetnx", msetnxCommand, -3, "wm", 0, nullptr, 1, -1, 2, 0, 0},
    {"randomkey", randomkeyCommand, 1, "rR", 0, nullptr, 0, 0, 0, 0, 0},
    {"select", selectCommand, 2, "rl", 0, nullptr, 0, 0, 0, 0, 0},
    {"move", moveCommand, 3, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"rename", renameCommand, 3, "w", 0, renameGetKeys, 1, 2, 1, 0, 0},
    {"renamenx", renamenxCommand, 3, "w", 0, renameGetKeys, 1, 2, 1, 0, 0},
    {"expire", expireCommand, 3, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"expireat", expireatCommand, 3, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"pexpire", pexpireCommand, 3, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"pexpireat", pexpireatCommand, 3, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"keys", keysCommand, 2, "rS", 0, nullptr, 0, 0, 0, 0, 0},
    {"dbsize", dbsizeCommand, 1, "r", 0, nullptr, 0, 0, 0, 0, 0},
    {"auth", authCommand, 2, "rsl", 0, nullptr, 0, 0, 0, 0, 0},
    {"ping", pingCommand, 1, "r", 0, nullptr, 0, 0, 0, 0, 0},
    {"echo", echoCommand, 2, "r", 0, nullptr, 0, 0, 0, 0, 0},
    {"save", saveCommand, 1, "ars", 0, nullptr, 0, 0, 0, 0, 0},
    {"bgsave", bgsaveCommand, 1, "ar", 0, nullptr, 0, 0, 0, 0, 0},
    {"bgrewriteaof", bgrewriteaofCommand, 1, "ar", 0, nullptr, 0, 0, 0, 0, 0},
    {"shutdown", shutdownCommand, -1, "arl", 0, nullptr, 0, 0, 0, 0, 0},
    {"lastsave", lastsaveCommand, 1, "rR", 0, nullptr, 0, 0, 0, 0, 0},
    {"type", typeCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"multi", multiCommand, 1, "rs", 0, nullptr, 0, 0, 0, 0, 0},
    {"exec", execCommand, 1, "sM", 0, nullptr, 0, 0, 0, 0, 0},
    {"discard", discardCommand, 1, "rs", 0, nullptr, 0, 0, 0, 0, 0},
    {"sync", syncCommand, 1, "ars", 0, nullptr, 0, 0, 0, 0, 0},
    {"psync", syncCommand, 3, "ars", 0, nullptr, 0, 0, 0, 0, 0},
    {"replconf", replconfCommand, -1, "arslt", 0, nullptr, 0, 0, 0, 0, 0},
    {"flushdb", flushdbCommand, 1, "w", 0, nullptr, 0, 0, 0, 0, 0},
    {"flushall", flushallCommand, 1, "w", 0, nullptr, 0, 0, 0, 0, 0},
    {"sort", sortCommand, -2, "wm", 0, nullptr, 1, 1, 1, 0, 0},
    {"info", infoCommand, -1, "rlt", 0, nullptr, 0, 0, 0, 0, 0},
    {"monitor", monitorCommand, -1, "ars", 0, nullptr, 0, 0, 0, 0, 0},
    {"ttl", ttlCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"pttl", pttlCommand, 2, "r", 0, nullptr, 1, 1, 1, 0, 0},
    {"persist", persistCommand, 2, "w", 0, nullptr, 1, 1, 1, 0, 0},
    {"slaveof", slaveofCommand, 3, "ast", 0, nullptr, 0, 0, 0, 0, 0},
    {"debug", debugCommand, -2, "as", 0, nullptr, 0, 0, 0, 0, 0},
    {"config", configCommand, -2, "ar", 0, nullptr, 0, 0, 0, 0, 0},
    {"subscribe", subscribeCommand, -2, "rpslt", 0, nullptr, 0, 0, 0, 0, 0},
    {"unsubscribe", unsubscribeCommand, -1, "rpslt", 0, nullptr, 0, 0, 0, 0, 0},
    {"psubscribe", psubscribeCommand, -2, "rpslt", 0, nullptr, 0, 0, 0, 0, 0},
    {"punsubscribe", punsubscribeCommand, -1, "rpslt", 0, nullptr, 0, 0, 0, 0, 0},
    {"publish", publishCommand, 3, "pltr", 0, nullptr, 0, 0, 0, 0, 0},
    {"pubsub", pubsubCommand, -2, "pltrR", 0, nullptr, 0, 0, 0, 0, 0},
    {"watch", watchCommand, -2, "rs", 0, noPreloadGetKeys, 1, -1, 1, 0, 0},
    {"unwatch", unwatchCommand, 1, "rs", 0, nullptr, 0, 0, 0, 0, 0},
    {"cluster", clusterCommand, -2, "ar", 0, nullptr, 0, 0, 0, 0, 0},
    {"asking", askingCommand, 1, "r", 0, nullptr, 0, 0, 0, 0, 0},
    {"object", objectCommand, -2, "r", 0, nullptr, 2, 2, 2, 0, 0},
    {"client", clientCommand, -2, "ar", 0, nullptr, 0, 0, 0, 0, 0},
    {"eval", evalCommand, -3, "s", 0, zunionInterGetKeys, 0, 0, 0, 0, 0},
    {"evalsha", evalShaCommand, -3, "s", 0, zunionInterGetKeys, 0, 0, 0, 0, 0},
    {"slowlog", slowlogCommand, -2, "r", 0, nullptr, 0, 0, 0, 0, 0},
    {"script", scriptCommand, -2, "ras", 0, nullptr, 0, 0, 0, 0, 0},
    {"time", timeCommand, 1, "rR", 0, nullptr, 0, 0, 0, 0, 0},
    {"bitop", bitopCommand, -4, "wm", 0, nullptr, 2, -1, 1, 0, 0},
    {"bitcount", bitcountCommand, -2, "r", 0, nullptr, 1, 1, 1, 0, 0},
};

// Case matters: 's' and 'S', 'r' and 'R', 'm' and 'M' are different flags. An unknown letter gives
// -1, which populateCommandTable() turns into a panic.
static int commandFlagFromLetter(char letter) {
    switch (letter) {
    case 'w':
        return KELVO_CMD_WRITE;
    case 'r':
        return KELVO_CMD_READONLY;
    case 'm':
        return KELVO_CMD_DENYOOM;
    case 'a':
        return KELVO_CMD_ADMIN;
    case 'p':
        return KELVO_CMD_PUBSUB;
    case 's':
        return KELVO_CMD_NOSCRIPT;
    case 'R':
        return KELVO_CMD_RANDOM;
    case 'S':
        return KELVO_CMD_SORT_FOR_SCRIPT;
    case 'l':
        return KELVO_CMD_LOADING;
    case 't':
        return KELVO_CMD_STALE;
    case 'M':
        return KELVO_CMD_SKIP_MONITOR;
    case 'k':
        return KELVO_CMD_ASKING;
    default:
        return -1;
    }
}

// Turns each row's letters into flag bits and registers the row under its name in both tables.
// "wm", for example, becomes KELVO_CMD_WRITE | KELVO_CMD_DENYOOM. Both tables point at the same
// static row, so flags and counters are shared whichever table finds it.
void populateCommandTable() {
    int numcommands = sizeof(kelvoCommandTable) / sizeof(kelvoCommand);
    for (int j = 0; j < numcommands; j++) {
        kelvoCommand *c = kelvoCommandTable + j;
        // Bits are OR-ed in below, so the field has to start empty.
        c->flags = 0;
        for (const char *f = c->sflags; *f; f++) {
            int flag = commandFlagFromLetter(*f);
            // Stops the start-up on a mistyped letter; ignoring it would leave the command without
            // one of its restrictions.
            if (flag == -1) kelvoPanic("Unsupported command flag");
            c->flags |= flag;
        }
        // Each table gets its own sdsnew() copy of the name, because the table type frees the key
        // with its entry. One string shared by both would be freed twice.
        int retval1 = dictAdd(server.commands, sdsnew(c->name), c);
        /* The second table keeps the built-in names, whatever the configuration renames. */
        int retval2 = dictAdd(server.orig_commands, sdsnew(c->name), c);
        // Also catches a name that appears twice in the static table, since the second insertion
        // cannot succeed.
        kelvoAssert(retval1 == DICT_OK && retval2 == DICT_OK);
    }
}

// Clears just the two counters that call() adds to. Flags and key positions in the row stay as
// they are.
void resetCommandTableStats() {
    int numcommands = sizeof(kelvoCommandTable) / sizeof(kelvoCommand);
    for (int j = 0; j < numcommands; j++) {
        kelvoCommandTable[j].microseconds = 0;
        kelvoCommandTable[j].calls = 0;
    }
}

// Hands out the live table, not a copy, so changes made through the pointer are seen by dispatch.
kelvoCommand *builtinCommandTable(int *count) {
    *count = sizeof(kelvoCommandTable) / sizeof(kelvoCommand);
    return kelvoCommandTable;
}

// Gives null for an unknown name, which callers have to check. The table type makes the match
// ignore case, and a renamed command is found under its configured name only.
kelvoCommand *lookupCommand(sds name) {
    return static_cast<kelvoCommand *>(dictFetchValue(server.commands, name));
}

// The temporary sds is needed because the table's hash and comparison read the length from the sds
// header, which a plain C string lacks.
kelvoCommand *lookupCommandByCString(const char *s) {
    sds name = sdsnew(s);
    kelvoCommand *cmd = lookupCommand(name);
    sdsfree(name);
    return cmd;
}

// The configured names win. If "get" was renamed to "fetch", both names still lead to the same row
// here, "fetch" through the first table and "get" through the second.
kelvoCommand *lookupCommandOrOriginal(sds name) {
    kelvoCommand *cmd = static_cast<kelvoCommand *>(dictFetchValue(server.commands, name));
    if (!cmd) cmd = static_cast<kelvoCommand *>(dictFetchValue(server.orig_commands, name));
    return cmd;
}

/* ---------------------------------------------------------------------------------------
 * Logging and time */

void kelvoLogRaw(int level, const char *msg) {
    static constexpr int syslogLevelMap[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING};
    static constexpr char levelChars[] = ".-*#";
    // The raw flag sits above the low byte, so it is read before the mask removes it. What remains
    // indexes the two arrays above and has to be 0 to 3.
    int rawmode = level & KELVO_LOG_RAW;
    level &= 0xff;
    if (level < server.verbosity) return;

    // The log file is opened and closed for each message, so a file that was moved away is simply
    // created again by the next message.
    bool log_to_stdout = server.logfile == nullptr || server.logfile[0] == '\0';
    FILE *fp = log_to_stdout ? stdout : fopen(server.logfile, "a");
    // When the file cannot be opened the message ends here, and syslog does not receive it either.
    if (!fp) return;

    if (rawmode) {
        // Passed as an argument rather than as the format, so a percent sign in the message is
        // printed as it is. Raw output gets no prefix and no newline.
        fprintf(fp, "%s", msg);
    } else {
        char buf[64];
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        localtime_r(&tv.tv_sec, &tm);
        // strftime() returns the length written, and the milliseconds are appended there. "05 Mar
        // 14:07:09." is 16 characters, and 45678 microseconds then add "045".
        int off = strftime(buf, sizeof(buf), "%d %b %H:%M:%S.", &tm);
        snprintf(buf + off, sizeof(buf) - off, "%03d", static_cast<int>(tv.tv_usec / 1000));
        fprintf(fp, "[%d] %s %c %s\n", static_cast<int>(getpid()), buf, levelChars[level], msg);
    }
    // Needed for stdout, which is not closed here and could otherwise hold the line in its buffer.
    fflush(fp);
    if (!log_to_stdout) fclose(fp);
    if (server.syslog_enabled) syslog(syslogLevelMap[level], "%s", msg);
}

// The level is tested before formatting, so a suppressed message costs almost nothing. A message
// that does not fit in KELVO_MAX_LOGMSG_LEN is cut by vsnprintf(), not overrun.
void kelvoLog(int level, const char *fmt, ...) {
    if ((level & 0xff) < server.verbosity) return;
    char msg[KELVO_MAX_LOGMSG_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    kelvoLogRaw(level, msg);
}

/* Only calls that are safe inside a signal handler: no stdio, no allocation. */
void kelvoLogFromHandler(int level, const char *msg) {
    bool log_to_stdout = server.logfile == nullptr || server.logfile[0] == '\0';
    // A daemon without a log file writes nothing from a handler. The other calls below this test
    // work on a raw descriptor and a stack buffer.
    if ((level & 0xff) < server.verbosity || (log_to_stdout && server.daemonize)) return;
    int fd =
        log_to_stdout ? STDOUT_FILENO : open(server.logfile, O_APPEND | O_CREAT | O_WRONLY, 0644);
    if (fd == -1) return;
    char buf[64];
    auto put = [fd](const char *s, size_t len) {
        // A failed write is passed over and the remaining pieces are still tried; the result is
        // tested only so that it is not silently discarded.
        if (write(fd, s, len) == -1) {
        }
    };
    put("[", 1);
    // ll2string() formats into the stack buffer and returns the digit count, which replaces printf
    // here. The line is put together from several short writes and shows the time as plain
    // seconds.
    int len = ll2string(buf, sizeof(buf), getpid());
    put(buf, len);
    put(" | signal handler] (", 20);
    len = ll2string(buf, sizeof(buf), time(nullptr));
    put(buf, len);
    put(") ", 2);
    put(msg, strlen(msg));
    put("\n", 1);
    if (!log_to_stdout) close(fd);
}

// Microseconds of wall-clock time, so the value can jump when the system clock is set; callers
// that subtract two readings have to cope with that. The seconds are widened before the
// multiplication so that the product does not overflow a 32-bit time_t.
long long ustime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Cuts the microseconds off rather than rounding: 1999 microseconds count as 1 millisecond.
long long mstime() {
    return ustime() / 1000;
}

/* Compares in time independent of where the strings differ: both are copied into fixed
 * buffers and every byte pair is visited. Longer strings than the buffers never match. */
int time_independent_strcmp(const char *a, const char *b) {
    char bufa[KELVO_AUTHPASS_MAX_LEN], bufb[KELVO_AUTHPASS_MAX_LEN];
    unsigned int alen = strlen(a), blen = strlen(b);
    int diff = 0;
    // A string of exactly KELVO_AUTHPASS_MAX_LEN bytes still fits, as the buffers are compared by
    // size and need no terminator.
    if (alen > sizeof(bufa) || blen > sizeof(bufb)) return 1;
    // The loop reads both buffers to their end, so the bytes behind the copied strings need a
    // defined and equal value.
    memset(bufa, 0, sizeof(bufa));
    memset(bufb, 0, sizeof(bufb));
    memcpy(bufa, a, alen);
    memcpy(bufb, b, blen);
    for (unsigned j = 0; j < sizeof(bufa); j++)
        diff |= (bufa[j] ^ bufb[j]);
    // The lengths are folded into the same accumulator instead of being tested with an early
    // return. The result is 0 exactly when the strings are equal, as with strcmp(), but its sign
    // carries no order.
    diff |= alen ^ blen;
    return diff;
}

// The division gives ticks of KELVO_LRU_CLOCK_RESOLUTION seconds, and the mask lets the count wrap
// round to 0. It works from the cached server.unixtime, which therefore has to be refreshed first.
void updateLRUClock() {
    server.lruclock = (server.unixtime / KELVO_LRU_CLOCK_RESOLUTION) & KELVO_LRU_CLOCK_MAX;
}

/* ---------------------------------------------------------------------------------------
 * Propagation */

void kelvoOpArrayInit(kelvoOpArray *oa) {
    // Allocates nothing; the first append starts from this null pointer.
    oa->ops = nullptr;
    oa->numops = 0;
}

// Stores argv as given, without copying it or taking references. kelvoOpArrayFree() later drops
// one reference per argument and frees the vector with zfree, so the caller hands over both. The
// array grows by one entry each time and may move, so pointers into it do not survive an append.
int kelvoOpArrayAppend(kelvoOpArray *oa, kelvoCommand *cmd, int dbid, robj **argv, int argc,
                       int target) {
    oa->ops = static_cast<kelvoOp *>(zrealloc(oa->ops, sizeof(kelvoOp) * (oa->numops + 1)));
    kelvoOp *op = oa->ops + oa->numops;
    op->cmd = cmd;
    op->dbid = dbid;
    op->argv = argv;
    op->argc = argc;
    op->target = target;
    oa->numops++;
    return oa->numops;
}

// Works from the last entry back, using numops itself as the counter, so the structure ends up
// empty and can be filled again. Releases the references and vectors that were handed over in
// kelvoOpArrayAppend().
void kelvoOpArrayFree(kelvoOpArray *oa) {
    while (oa->numops) {
        kelvoOp *op = oa->ops + oa->numops - 1;
        for (int j = 0; j < op->argc; j++)
            decrRefCount(op->argv[j]);
        zfree(op->argv);
        oa->numops--;
    }
    zfree(oa->ops);
    oa->ops = nullptr;
}

// The log and the slaves are independent targets, and the log also has to be switched on. Whether
// the command changed anything is not checked here; call() decides that before passing the flags.
void propagate(kelvoCommand *cmd, int dbid, robj **argv, int argc, int flags) {
    if (server.aof_state != KELVO_AOF_OFF && (flags & KELVO_PROPAGATE_AOF))
        feedAppendOnlyFile(cmd, dbid, argv, argc);
    if (flags & KELVO_PROPAGATE_REPL) replicationFeedSlaves(server.slaves, dbid, argv, argc);
}

// Queues a further command to be propagated after the one now running. Ownership of argv and its
// references passes to the queue, which call() empties once the handler has returned.
void alsoPropagate(kelvoCommand *cmd, int dbid, robj **argv, int argc, int target) {
    kelvoOpArrayAppend(&server.also_propagate, cmd, dbid, argv, argc, target);
}

// Meant for use inside a command handler: call() clears both bits before the handler and reads
// them after it, so a forced propagation holds for that one command. It goes out even when the
// handler changed no data.
void forceCommandPropagation(kelvoClient *c, int flags) {
    if (flags & KELVO_PROPAGATE_REPL) c->flags |= KELVO_FORCE_REPL;
    if (flags & KELVO_PROPAGATE_AOF) c->flags |= KELVO_FORCE_AOF;
}

/* ---------------------------------------------------------------------------------------
 * Dispatch */

void call(kelvoClient *c, int flags) {
    // A command that calls others on the same client may already have set its forcing bits. They
    // are cleared below for the inner handler and restored near the end from this copy.
    int client_old_flags = c->flags;

    // Monitors are fed before the handler runs, so they see the arguments as sent, even if the
    // handler rewrites them or fails. Commands flagged 'M' in the table, such as exec, are not
    // shown.
    if (listLength(server.monitors) && !server.loading && !(c->cmd->flags & KELVO_CMD_SKIP_MONITOR))
        replicationFeedMonitors(c, server.monitors, c->db->id, c->argv, c->argc);

    c->flags &= ~(KELVO_FORCE_AOF | KELVO_FORCE_REPL);
    kelvoOpArrayInit(&server.also_propagate);
    // Handlers count their changes in server.dirty, and the difference afterwards is what this
    // command changed: 10 before and 13 after means 3 changes.
    long long dirty = server.dirty;
    /* A script that runs SELECT leaves its caller in that database, but replays from the one
     * it started in. */
    int dbid = c->db->id;
    /* A command run right after the one before it on the same connection starts when that
     * one ended (its parsing is counted with it): the clock is read once per pipelined
     * command instead of twice. Nested calls (transactions, scripts) read it themselves. */
    long long start = c->call_start_hint ? c->call_start_hint : ustime();
    // Used once: a nested call made by the handler on this same client has to read the clock and
    // not reuse the outer start time.
    c->call_start_hint = 0;
    c->cmd->proc(c);
    long long end = ustime();
    long long duration = end - start;
    c->call_end_us = end;
    dirty = server.dirty - dirty;
    /* A command that reset the counter (a reload) made no change to propagate: logging it
     * would make every replay of the file reload the file again. */
    if (dirty < 0) dirty = 0;

    /* Commands replayed from scripts while loading are not measured. */
    if (server.loading && (c->flags & KELVO_LUA_CLIENT))
        flags &= ~(KELVO_CALL_SLOWLOG | KELVO_CALL_STATS);

    // A script's commands run on a separate client. Their forcing bits are copied to the client
    // that started the script, because it is that client's own command which the outer call() will
    // propagate.
    if ((c->flags & KELVO_LUA_CLIENT) && server.lua_caller) {
        if (c->flags & KELVO_FORCE_REPL) server.lua_caller->flags |= KELVO_FORCE_REPL;
        if (c->flags & KELVO_FORCE_AOF) server.lua_caller->flags |= KELVO_FORCE_AOF;
    }

    /* EXEC is left out: the commands it ran are logged one by one. */
    if ((flags & KELVO_CALL_SLOWLOG) && c->cmd->proc != execCommand)
        slowlogPushEntryIfNeeded(c->argv, c->argc, duration);
    if (flags & KELVO_CALL_STATS) {
        // The counters belong to the table row, not to the handler. Commands that share a handler,
        // such as sync and psync, are therefore counted apart.
        c->cmd->microseconds += duration;
        c->cmd->calls++;
    }

    if (flags & KELVO_CALL_PROPAGATE) {
        // Forcing bits select a target each, and any change selects both. A read with no change
        // and no forcing leaves KELVO_PROPAGATE_NONE, so nothing is sent.
        int flags2 = KELVO_PROPAGATE_NONE;
        if (c->flags & KELVO_FORCE_REPL) flags2 |= KELVO_PROPAGATE_REPL;
        if (c->flags & KELVO_FORCE_AOF) flags2 |= KELVO_PROPAGATE_AOF;
        if (dirty) flags2 |= (KELVO_PROPAGATE_REPL | KELVO_PROPAGATE_AOF);
        if (flags2) propagate(c->cmd, dbid, c->argv, c->argc, flags2);
    }

    /* Calls nest (transactions, scripts): restore the caller's forcing bits. */
    c->flags &= ~(KELVO_FORCE_AOF | KELVO_FORCE_REPL);
    c->flags |= client_old_flags & (KELVO_FORCE_AOF | KELVO_FORCE_REPL);

    if (server.also_propagate.numops) {
        // These go out after the command that queued them, so a replay applies them in the same
        // order. Each carries its own database and target, and this step does not depend on
        // KELVO_CALL_PROPAGATE.
        for (int j = 0; j < server.also_propagate.numops; j++) {
            kelvoOp *rop = &server.also_propagate.ops[j];
            propagate(rop->cmd, rop->dbid, rop->argv, rop->argc, rop->target);
        }
        kelvoOpArrayFree(&server.also_propagate);
    }
    server.stat_numcommands++;
}

/* A refused command inside MULTI makes the transaction fail at EXEC. */
static void rejectCommand(kelvoClient *c, robj *reply) {
    flagTransaction(c);
    addReply(c, reply);
}

// Takes a parsed request in c->argv through the refusal checks to execution. KELVO_ERR is returned
// for QUIT alone; a refused or queued command returns KELVO_OK because its answer has already been
// added. The checks also run for a command that is about to be queued in a transaction, so most
// errors show up before EXEC.
int processCommand(kelvoClient *c) {
    sds name = static_cast<sds>(c->argv[0]->ptr);

    /* QUIT works under every restriction. */
    if (sdslen(name) == 4 && (name[0] | 0x20) == 'q' && !strcasecmp(name, "quit")) {
        addReply(c, shared.ok);
        c->flags |= KELVO_CLOSE_AFTER_REPLY;
        return KELVO_ERR;
    }

    // The lookup uses the configured names, so a command that was renamed is unknown under its old
    // one. lastcmd is set to null as well when the name is not found.
    c->cmd = c->lastcmd = lookupCommand(name);
    if (!c->cmd) {
        flagTransaction(c);
        addReplyErrorFormat(c, "unknown command '%s'", name);
        return KELVO_OK;
    }
    // Arity counts the command name. A positive value is exact: get has 2, so GET with two keys is
    // refused. A negative one is a minimum: set has -3, so two words fail and four pass. For a
    // positive arity the second test compares with a negative number and never fires.
    if ((c->cmd->arity > 0 && c->cmd->arity != c->argc) || (c->argc < -c->cmd->arity)) {
        flagTransaction(c);
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return KELVO_OK;
    }

    // Without a password configured, no client is stopped here. AUTH itself has to pass, or nobody
    // could ever log in.
    if (server.requirepass && !c->authenticated && c->cmd->proc != authCommand) {
        rejectCommand(c, shared.noautherr);
        return KELVO_OK;
    }

    // A non-zero result ends the request at this point, before eviction or any of the write checks
    // is attempted for a key this node will not serve.
    if (server.cluster_enabled && clusterRedirectIfNeeded(c)) return KELVO_OK;

    /* The refusals below never apply to our master's stream: the link takes no replies, so
     * a refused write would only leave this slave's data silently different. */
    const bool fromMaster = (c->flags & KELVO_MASTER) != 0;

    /* Eviction runs before every command; only commands that may grow memory are refused
     * when it cannot bring the memory under the limit. */
    if (server.maxmemory) {
        int retval = freeMemoryIfNeeded();
        // A failed eviction alone refuses nothing. GET still runs over the limit, while SET, which
        // carries the 'm' letter, is turned away.
        if ((c->cmd->flags & KELVO_CMD_DENYOOM) && retval == KELVO_ERR && !fromMaster) {
            rejectCommand(c, shared.oomerr);
            return KELVO_OK;
        }
    }

    // Applies only where snapshots are configured and the last background save failed. Reads go
    // on, and writes are accepted again once a save succeeds.
    if (server.stop_writes_on_bgsave_err && server.saveparamslen > 0 &&
        server.lastbgsave_status == KELVO_ERR && (c->cmd->flags & KELVO_CMD_WRITE) && !fromMaster) {
        rejectCommand(c, shared.bgsaveerr);
        return KELVO_OK;
    }

    // Both settings must be non-zero for this rule to be active; setting either one to 0 switches
    // it off.
    if (server.repl_min_slaves_to_write && server.repl_min_slaves_max_lag &&
        (c->cmd->flags & KELVO_CMD_WRITE) && !fromMaster &&
        server.repl_good_slaves_count < server.repl_min_slaves_to_write) {
        rejectCommand(c, shared.noreplicaserr);
        return KELVO_OK;
    }

    // The master's own stream is exempt, as those writes are what keeps this copy in step.
    if (server.masterhost && server.repl_slave_ro && !(c->flags & KELVO_MASTER) &&
        (c->cmd->flags & KELVO_CMD_WRITE)) {
        addReply(c, shared.roslaveerr);
        return KELVO_OK;
    }

    // c->cmd->name is the built-in name from the table row, so the comparison still holds for a
    // command that the configuration renamed. One channel or one pattern is enough to put the
    // client in this state.
    if ((dictSize(c->pubsub_channels) > 0 || listLength(c->pubsub_patterns) > 0) &&
        strcasecmp(c->cmd->name, "subscribe") && strcasecmp(c->cmd->name, "unsubscribe") &&
        strcasecmp(c->cmd->name, "psubscribe") && strcasecmp(c->cmd->name, "punsubscribe")) {
        addReplyError(c, "only (P)SUBSCRIBE / (P)UNSUBSCRIBE / QUIT allowed in this context");
        return KELVO_OK;
    }

    // Commands with the 't' letter still pass, among them info and slaveof, so the instance can be
    // inspected and pointed at another master while the link is down.
    if (server.masterhost && server.repl_state != KELVO_REPL_CONNECTED &&
        server.repl_serve_stale_data == 0 && !(c->cmd->flags & KELVO_CMD_STALE)) {
        rejectCommand(c, shared.masterdownerr);
        return KELVO_OK;
    }

    // During loading the dataset is incomplete, so only commands with the 'l' letter go on, such
    // as info, select and shutdown.
    if (server.loading && !(c->cmd->flags & KELVO_CMD_LOADING)) {
        addReply(c, shared.loadingerr);
        return KELVO_OK;
    }

    // While a script overruns its time, only AUTH, REPLCONF, SHUTDOWN with an argument starting
    // with N and SCRIPT with one starting with K go further. Just the first letter is looked at
    // here, in either case, and the argument count has to be exactly 2.
    if (server.lua_timedout && c->cmd->proc != authCommand &&
        strcasecmp(c->cmd->name, "replconf") &&
        !(c->cmd->proc == shutdownCommand && c->argc == 2 &&
          tolower(static_cast<unsigned char>(static_cast<const char *>(c->argv[1]->ptr)[0])) ==
              'n') &&
        !(!strcasecmp(c->cmd->name, "script") && c->argc == 2 &&
          tolower(static_cast<unsigned char>(static_cast<const char *>(c->argv[1]->ptr)[0])) ==
              'k')) {
        rejectCommand(c, shared.slowscripterr);
        return KELVO_OK;
    }

    /* Inside MULTI everything but the commands that end or shape the transaction waits for
     * EXEC. */
    if ((c->flags & KELVO_MULTI) && c->cmd->proc != execCommand && c->cmd->proc != discardCommand &&
        c->cmd->proc != multiCommand && c->cmd->proc != watchCommand) {
        // The client gets QUEUED now and the command's own reply later, at EXEC. MULTI and WATCH
        // are not queued, so their handlers can answer at once when used inside a transaction.
        queueMultiCommand(c);
        addReply(c, shared.queued);
        return KELVO_OK;
    }

    call(c, KELVO_CALL_FULL);
    // The command may have pushed to a list that other clients wait on. They are served before the
    // next request is handled, so no later command can take the element first.
    if (listLength(server.ready_keys)) handleClientsBlockedOnLists();
    return KELVO_OK;
}

/* ---------------------------------------------------------------------------------------
 * Commands of the core */

void authCommand(kelvoClient *c) {
    if (!server.requirepass) {
        addReplyError(c, "Client sent AUTH, but no password is set");
    } else if (!time_independent_strcmp(static_cast<const char *>(c->argv[1]->ptr),
                                        server.requirepass)) {
        c->authenticated = 1;
        addReply(c, shared.ok);
    } else {
        // A wrong password also withdraws an authentication that this connection had gained
        // earlier.
        c->authenticated = 0;
        addReplyError(c, "invalid password");
    }
}

void pingCommand(kelvoClient *c) {
    addReply(c, shared.pong);
}

void echoCommand(kelvoClient *c) {
    addReplyBulk(c, c->argv[1]);
}

void timeCommand(kelvoClient *c) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    addReplyMultiBulkLen(c, 2);
    addReplyBulkLongLong(c, tv.tv_sec);
    addReplyBulkLongLong(c, tv.tv_usec);
}

void monitorCommand(kelvoClient *c) {
    /* A slave or a monitor stays what it is, silently. */
    if (c->flags & KELVO_SLAVE) return;
    if (c->argc > 2) {
        addReply(c, shared.syntaxerr);
        return;
    }
    // Without an argument the ratio stays 1, the top of the accepted range.
    double ratio = 1;
    if (c->argc == 2) {
        const char *s = static_cast<const char *>(c->argv[1]->ptr);
        char *eptr;
        // strtod() reports a number out of range through errno and does not clear it on success,
        // so an old value has to be removed first.
        errno = 0;
        ratio = strtod(s, &eptr);
        // strtod() alone is too lenient: it skips leading spaces, accepts "nan", stops quietly at
        // the x in "0.5x" and returns 0 for an empty string. Each of these gets its own test.
        // "0.25" passes, and "1.5" fails the range check.
        if (sdslen(static_cast<sds>(c->argv[1]->ptr)) == 0 ||
            isspace(static_cast<unsigned char>(s[0])) || *eptr != '\0' || errno != 0 ||
            std::isnan(ratio) || ratio < 0 || ratio > 1) {
            addReply(c, shared.syntaxerr);
            return;
        }
    }
    c->monitor_ratio = ratio;
    // Setting the slave bit too exempts a monitor from the idle timeout in
    // clientsCronHandleTimeout() and makes a second MONITOR return at the top of this function.
    // The client is added to the monitors list and not to server.slaves.
    c->flags |= (KELVO_SLAVE | KELVO_MONITOR);
    listAddNodeTail(server.monitors, c);
    addReply(c, shared.ok);
}

void shutdownCommand(kelvoClient *c) {
    // With no argument the flags stay 0, and prepareForShutdown() saves only if save points are
    // configured.
    int flags = 0;
    if (c->argc > 2) {
        addReply(c, shared.syntaxerr);
        return;
    } else if (c->argc == 2) {
        const char *arg = static_cast<const char *>(c->argv[1]->ptr);
        if (!strcasecmp(arg, "nosave")) {
            flags |= KELVO_SHUTDOWN_NOSAVE;
        } else if (!strcasecmp(arg, "save")) {
            flags |= KELVO_SHUTDOWN_SAVE;
        } else {
            addReply(c, shared.syntaxerr);
            return;
        }
    }
    /* A half-loaded dataset must never replace the file it came from. */
    if (server.loading) flags = KELVO_SHUTDOWN_NOSAVE;
    // On success the process ends here without a reply. The error below is reached only when the
    // final save failed and the server keeps running.
    if (prepareForShutdown(flags) == KELVO_OK) exit(0);
    addReplyError(c, "Errors trying to SHUTDOWN. Check logs.");
}

/* ---------------------------------------------------------------------------------------
 * Periodic tasks */

/* Whether a step due every `ms` milliseconds runs in this cron run. */
static bool runWithPeriod(int ms) {
    // One run lasts 1000 / hz milliseconds. With hz at 10 that is 100, so a step of 5000 runs at
    // every 50th loop and a step of 100 or less at every loop. hz has to lie between 1 and 1000,
    // or the integer division breaks down.
    return ms <= 1000 / server.hz || !(server.cronloops % (ms / (1000 / server.hz)));
}

// Scales the commands since the last sample to a full second: 30 commands in 100 milliseconds are
// stored as 300. If the clock has not moved, or went back, the sample is 0 and no division takes
// place. The samples form a ring in which the newest replaces the oldest.
void trackOperationsPerSecond() {
    long long t = mstime() - server.ops_sec_last_sample_time;
    long long ops = server.stat_numcommands - server.ops_sec_last_sample_ops;
    long long ops_sec = t > 0 ? (ops * 1000 / t) : 0;
    server.ops_sec_samples[server.ops_sec_idx] = ops_sec;
    server.ops_sec_idx = (server.ops_sec_idx + 1) % KELVO_OPS_SEC_SAMPLES;
    server.ops_sec_last_sample_time = mstime();
    server.ops_sec_last_sample_ops = server.stat_numcommands;
}

// A return of 1 means the client has been freed and the caller must not touch it again.
static int clientsCronHandleTimeout(kelvoClient *c) {
    time_t now = server.unixtime;
    // A maxidletime of 0 turns the idle check off. Slaves, the master, blocked clients and
    // subscribers are spared, as they may rightly stay silent for a long time.
    if (server.maxidletime && !(c->flags & (KELVO_SLAVE | KELVO_MASTER | KELVO_BLOCKED)) &&
        dictSize(c->pubsub_channels) == 0 && listLength(c->pubsub_patterns) == 0 &&
        (now - c->lastinteraction > server.maxidletime)) {
        kelvoLog(KELVO_VERBOSE, "Closing idle client");
        freeClient(c);
        return 1;
    }
    // bpop.timeout is an absolute time, and 0 means wait for ever. The client gets a null reply
    // and is unblocked but stays connected, so the function still returns 0.
    if ((c->flags & KELVO_BLOCKED) && c->bpop.timeout != 0 && c->bpop.timeout < now) {
        addReply(c, shared.nullmultibulk);
        unblockClientWaitingData(c);
    }
    return 0;
}

// Two cases qualify: a big buffer more than twice its recent peak, or one above 1024 bytes on a
// client idle for over 2 seconds. In the first, the division is by whole numbers, so the quotient
// must reach 3: 90000 bytes with a peak of 29999 give exactly that. Adding 1 to the peak avoids
// dividing by 0.
static int clientsCronResizeQueryBuffer(kelvoClient *c) {
    size_t querybuf_size = sdsAllocSize(c->querybuf);
    time_t idletime = server.unixtime - c->lastinteraction;
    if (((querybuf_size > KELVO_MBULK_BIG_ARG) && (querybuf_size / (c->querybuf_peak + 1)) > 2) ||
        (querybuf_size > 1024 && idletime > 2)) {
        // Shrinking reallocates, so it is done only when more than 1024 bytes are unused. The
        // string may move, which is why the pointer is stored again.
        if (sdsavail(c->querybuf) > 1024) c->querybuf = sdsRemoveFreeSpace(c->querybuf);
    }
    // Starts a new measurement, so at the next visit the peak covers only the time since this one.
    c->querybuf_peak = 0;
    return 0;
}

static void clientsCron() {
    int numclients = listLength(server.clients);
    // Spreads the clients over about ten seconds of runs. With 10000 clients and hz at 10, each
    // run handles 10000 / 100 = 100 of them, and 100 runs make ten seconds. Small numbers are
    // raised to 50 per run, or to all clients when there are fewer.
    int iterations = numclients / (server.hz * 10);
    if (iterations < 50) iterations = numclients < 50 ? numclients : 50;
    // The list length is tested again in each round because the timeout step can free clients and
    // empty the list.
    while (listLength(server.clients) && iterations--) {
        /* Rotating visits every client in turn, one constant-time step each. */
        listRotate(server.clients);
        listNode *head = listFirst(server.clients);
        kelvoClient *c = static_cast<kelvoClient *>(listNodeValue(head));
        if (clientsCronHandleTimeout(c)) continue;
        clientsCronResizeQueryBuffer(c);
    }
}

/* Snapshot and rewrite children: start what is due, reap what has ended, retry a postponed
 * write of the append-only buffer. */
static void persistenceCron() {
    // A rewrite can be requested while another child is busy. The request waits in this flag until
    // neither child is running.
    if (server.rdb_child_pid == -1 && server.aof_child_pid == -1 && server.aof_rewrite_scheduled)
        rewriteAppendOnlyFileBackground();

    if (server.rdb_child_pid != -1 || server.aof_child_pid != -1) {
        int statloc;
        // WNOHANG keeps the event loop from waiting: the call returns 0 while the child is still
        // at work. At most one child is collected per run.
        pid_t pid = wait3(&statloc, WNOHANG, nullptr);
        if (pid > 0) {
            // The two values exclude each other. A child that ends with exit status 1 gives 1 and
            // 0; one killed by signal 9 gives -1 and 9.
            int exitcode = WIFEXITED(statloc) ? WEXITSTATUS(statloc) : -1;
            int bysignal = WIFSIGNALED(statloc) ? WTERMSIG(statloc) : 0;
            if (pid == server.rdb_child_pid) {
                backgroundSaveDoneHandler(exitcode, bysignal);
            } else if (pid == server.aof_child_pid) {
                backgroundRewriteDoneHandler(exitcode, bysignal);
            } else {
                kelvoLog(KELVO_WARNING, "Warning, detected child with unmatched pid: %ld",
                         static_cast<long>(pid));
            }
            // Comes after the handlers so that it judges the child pids as they have left them.
            updateDictResizePolicy();
        }
    } else {
        // New snapshots and rewrites are considered only when no child exists, so two of them do
        // not run side by side from here.
        rdbCheckSavePoints();
        aofCheckAutoRewrite();
    }

    if (server.aof_flush_postponed_start) flushAppendOnlyFile(0);
}

/* Active expiry: samples the expiry tables and deletes what has expired, within a quarter of
 * the cron period. The cursor and the time-limit flag persist between runs so that a run cut
 * short resumes at the next database and the following run visits every database. */
void activeExpireCycle() {
    int dbs_per_call = KELVO_DBCRON_DBS_PER_CALL;
    // Normally only part of the databases is visited. After a run that hit its time limit all of
    // them are, and the lower number also makes sure that no database is visited twice in one run.
    if (dbs_per_call > server.dbnum || server.expire_timelimit_exit) dbs_per_call = server.dbnum;
    server.expire_timelimit_exit = 0;

    long long start = ustime();
    // In microseconds. With hz at 10 it comes to 1000 * KELVO_EXPIRELOOKUPS_TIME_PERC, which is
    // that percentage of the 100000 microseconds between two runs. Integer division could bring it
    // down to 0, so the next line keeps it at 1 or more.
    long long timelimit = 1000000LL * KELVO_EXPIRELOOKUPS_TIME_PERC / server.hz / 100;
    if (timelimit <= 0) timelimit = 1;
    // Read once for the whole run; a key whose time comes while the run is going on is left for a
    // later one.
    long long now = mstime();
    unsigned int iteration = 0;

    for (int j = 0; j < dbs_per_call; j++) {
        // The cursor only ever counts up, and the modulo maps it to a database, so it stays valid
        // whatever dbnum is.
        kelvoDb *db = server.db + (server.expire_db_cursor % server.dbnum);
        server.expire_db_cursor++; /* first: a run stopped by the time limit resumes after db */
        int expired;
        do {
            unsigned long num = dictSize(db->expires);
            if (num == 0) break;
            unsigned long slots = dictSlots(db->expires);
            /* Under 1 % full, random sampling mostly hits empty buckets; the table is shrunk
             * by the resize step instead. */
            if (slots > DICT_HT_INITIAL_SIZE && num * 100 / slots < 1) break;
            // Caps the samples of one cycle. Picks are random and may repeat, and deletions can
            // empty a small table before the count runs out, hence the null check inside the loop.
            if (num > KELVO_EXPIRELOOKUPS_PER_CRON) num = KELVO_EXPIRELOOKUPS_PER_CRON;
            // Counted afresh for each cycle. The same database is sampled again only while more
            // than a quarter of KELVO_EXPIRELOOKUPS_PER_CRON picks had expired, so a table with
            // few expired keys costs one cycle and a table full of them is worked on until the
            // time limit.
            expired = 0;
            while (num--) {
                dictEntry *de = dictGetRandomKey(db->expires);
                if (de == nullptr) break;
                if (dictGetSignedIntegerVal(de) < now) {
                    sds key = static_cast<sds>(dictGetKey(de));
                    // The entry's key is owned by the keyspace and goes away with dbDelete(),
                    // while the steps after the deletion still need the name, so an object is made
                    // from it first.
                    robj *keyobj = createStringObject(key, sdslen(key));
                    // The log and the slaves are told of the deletion, since a slave does not
                    // expire keys by itself.
                    propagateExpire(db, keyobj);
                    dbDelete(db, keyobj);
                    touchWatchedKey(db, keyobj);
                    notifyKeyspaceEvent(KELVO_NOTIFY_EXPIRED, "expired", keyobj, db->id);
                    decrRefCount(keyobj);
                    expired++;
                    server.stat_expiredkeys++;
                }
            }
            /* The clock is read only every 16 cycles: a cycle is cheap, the call is not. */
            iteration++;
            if ((iteration & 0xf) == 0 && ustime() - start > timelimit) {
                server.expire_timelimit_exit = 1;
                return;
            }
        } while (expired > KELVO_EXPIRELOOKUPS_PER_CRON / 4);
    }
}

void databasesCron() {
    /* A slave deletes expired keys only when its master's DEL arrives. */
    if (server.active_expire_enabled && server.masterhost == nullptr) activeExpireCycle();

    /* Resizing and rehashing write to many pages, which a forked child would then copy. */
    if (server.rdb_child_pid == -1 && server.aof_child_pid == -1) {
        int dbs_per_call = KELVO_DBCRON_DBS_PER_CALL;
        // With fewer databases than the per-run number, the clamp keeps the loops below from
        // coming round to the same one twice.
        if (dbs_per_call > server.dbnum) dbs_per_call = server.dbnum;

        for (int j = 0; j < dbs_per_call; j++) {
            // Resizing and rehashing have cursors of their own, because the rehashing loop may
            // stop early and would otherwise hold back the resize checks.
            tryResizeHashTables(server.resize_db_cursor % server.dbnum);
            server.resize_db_cursor++;
        }
        if (server.activerehashing) {
            for (int j = 0; j < dbs_per_call; j++) {
                // The cursor moves on even when this database still has buckets to move. The next
                // run then starts with another one, so a single large table cannot keep the others
                // waiting.
                int work_done = incrementallyRehash(server.rehash_db_cursor % server.dbnum);
                server.rehash_db_cursor++;
                if (work_done) break; /* one millisecond of rehashing per run at most */
            }
        }
    }
}

long long getOperationsPerSecond() {
    long long sum = 0;
    for (int j = 0; j < KELVO_OPS_SEC_SAMPLES; j++)
        sum += server.ops_sec_samples[j];
    // Averages over the whole ring. Slots not yet filled after start-up are 0, so the figure is
    // low until every slot has a sample.
    return sum / KELVO_OPS_SEC_SAMPLES;
}

/* Eviction. Memory used by the replication and persistence buffers is not counted: evicting
 * keys would make those buffers grow (every eviction is a propagated DEL), not shrink. */
int freeMemoryIfNeeded() {
    // Works out how far memory is over the limit, then evicts until that much has been freed.
    // KELVO_OK means that the limit is met; KELVO_ERR means that it is not and that the policy has
    // nothing more to give. processCommand() calls this only with a non-zero maxmemory.
    size_t mem_used = zmalloc_used_memory();
    if (listLength(server.slaves)) {
        listIter li;
        listNode *ln;
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
            unsigned long obuf_bytes = getClientOutputBufferMemoryUsage(slave);
            // The subtraction is clamped because the types are unsigned: 100 bytes used less a
            // 130-byte buffer has to give 0, not a huge number that would trigger evictions.
            mem_used = obuf_bytes > mem_used ? 0 : mem_used - obuf_bytes;
        }
    }
    if (server.aof_state != KELVO_AOF_OFF) {
        size_t aofbufs = sdslen(server.aof_buf) + aofRewriteBufferSize();
        mem_used = aofbufs > mem_used ? 0 : mem_used - aofbufs;
    }

    if (mem_used <= server.maxmemory) return KELVO_OK;
    if (server.maxmemory_policy == KELVO_MAXMEMORY_NO_EVICTION) return KELVO_ERR;

    const bool allkeys = server.maxmemory_policy == KELVO_MAXMEMORY_ALLKEYS_LRU ||
                         server.maxmemory_policy == KELVO_MAXMEMORY_ALLKEYS_RANDOM;
    const bool randompick = server.maxmemory_policy == KELVO_MAXMEMORY_ALLKEYS_RANDOM ||
                            server.maxmemory_policy == KELVO_MAXMEMORY_VOLATILE_RANDOM;
    const bool lru = server.maxmemory_policy == KELVO_MAXMEMORY_ALLKEYS_LRU ||
                     server.maxmemory_policy == KELVO_MAXMEMORY_VOLATILE_LRU;
    // Fixed once at the start. With 105 MB counted and a limit of 100 MB, the loop runs until 5 MB
    // have been released.
    size_t mem_tofree = mem_used - server.maxmemory;
    long long mem_freed = 0;

    while (mem_freed < static_cast<long long>(mem_tofree)) {
        int keys_freed = 0;
        // Each pass takes at most one key from every database, so the loss is spread among them.
        // The total is checked only between passes, so slightly more than needed may be freed.
        for (int j = 0; j < server.dbnum; j++) {
            kelvoDb *db = server.db + j;
            // The volatile policies choose from the expiry table, which limits them to keys with a
            // time to live.
            dict *d = allkeys ? db->dict : db->expires;
            if (dictSize(d) == 0) continue;

            sds bestkey = nullptr;
            if (randompick) {
                dictEntry *de = dictGetRandomKey(d);
                bestkey = static_cast<sds>(dictGetKey(de));
            } else if (lru) {
                // An approximation of least recently used: among maxmemory_samples random keys,
                // the one idle longest is chosen. More samples come closer to the true order and
                // cost more time per eviction.
                unsigned long long bestval = 0;
                for (int k = 0; k < server.maxmemory_samples; k++) {
                    dictEntry *de = dictGetRandomKey(d);
                    sds thiskey = static_cast<sds>(dictGetKey(de));
                    /* The expiry table holds no values: fetch the object from the keyspace. */
                    if (!allkeys) de = dictFind(db->dict, thiskey);
                    robj *o = static_cast<robj *>(dictGetVal(de));
                    unsigned long long thisval = estimateObjectIdleTime(o);
                    if (bestkey == nullptr || thisval > bestval) {
                        bestkey = thiskey;
                        bestval = thisval;
                    }
                }
            } else { /* volatile-ttl: the earliest expiry among the samples */
                // The first sample is taken whatever its value, because bestkey is still null. The
                // initial 0 is therefore never compared, though it would be earlier than any real
                // expiry.
                long long bestval = 0;
                for (int k = 0; k < server.maxmemory_samples; k++) {
                    dictEntry *de = dictGetRandomKey(d);
                    sds thiskey = static_cast<sds>(dictGetKey(de));
                    long long thisval = dictGetSignedIntegerVal(de);
                    if (bestkey == nullptr || thisval < bestval) {
                        bestkey = thiskey;
                        bestval = thisval;
                    }
                }
            }
            if (bestkey == nullptr) continue;

            // bestkey points into a table entry that dbDelete() is about to remove, so the name is
            // put into an object for the steps after it.
            robj *keyobj = createStringObject(bestkey, sdslen(bestkey));
            propagateExpire(db, keyobj);
            /* Only the key's own memory counts as freed: the DEL just queued for the slaves
             * and the log is not subtracted. */
            long long delta = static_cast<long long>(zmalloc_used_memory());
            // The amount freed is usage before the deletion minus usage after it: 5000 bytes
            // before and 4800 after add 200 to mem_freed.
            dbDelete(db, keyobj);
            delta -= static_cast<long long>(zmalloc_used_memory());
            mem_freed += delta;
            touchWatchedKey(db, keyobj);
            server.stat_evictedkeys++;
            notifyKeyspaceEvent(KELVO_NOTIFY_EVICTED, "evicted", keyobj, db->id);
            decrRefCount(keyobj);
            keys_freed++;
            /* Deliver the DELs now so that the slaves' buffers shrink rather than grow. */
            if (listLength(server.slaves)) flushSlavesOutputBuffers();
        }
        // A full pass without a single eviction means that every table the policy may use is
        // empty. Without this exit the loop would never end.
        if (keys_freed == 0) return KELVO_ERR; /* nothing left that the policy may evict */
    }
    return KELVO_OK;
}

// Runs from the event loop's timer and returns the delay in milliseconds until the next run: 100
// for an hz of 10. Since hz is read again each time, a changed value takes effect with the
// following run.
int serverCron(aeEventLoop *eventLoop, long long id, void *clientData) {
    (void)eventLoop, (void)id, (void)clientData;
    /* Re-arming on every run means the watchdog fires only when a whole period passes
     * without a run, that is when the event loop is stuck. */
    if (server.watchdog_period) watchdogScheduleSignal(server.watchdog_period);
    // The cached time is refreshed before the steps that rely on it: the LRU clock, the idle and
    // blocking timeouts and the query buffer check.
    server.unixtime = time(nullptr);
    if (runWithPeriod(100)) trackOperationsPerSecond();
    updateLRUClock();
    if (zmalloc_used_memory() > server.stat_peak_memory)
        server.stat_peak_memory = zmalloc_used_memory();

    // The signal handler only sets this flag, and the shutdown itself happens here in normal
    // context. After a failed attempt the flag is cleared, so the server goes on and needs another
    // signal to try again.
    if (server.shutdown_asap) {
        if (prepareForShutdown(KELVO_SHUTDOWN_NOFLAGS) == KELVO_OK) exit(0);
        kelvoLog(KELVO_WARNING, "SIGTERM received but errors trying to shut down the server, check "
                                "the logs for more information");
        server.shutdown_asap = 0;
    }

    // Empty databases are left out of the report.
    if (runWithPeriod(5000)) {
        for (int j = 0; j < server.dbnum; j++) {
            long long size = dictSlots(server.db[j].dict);
            long long used = dictSize(server.db[j].dict);
            long long vkeys = dictSize(server.db[j].expires);
            if (used || vkeys)
                kelvoLog(KELVO_VERBOSE, "DB %d: %lld keys (%lld volatile) in %lld slots HT.", j,
                         used, vkeys, size);
        }
        if (!server.sentinel_mode)
            kelvoLog(
                KELVO_VERBOSE, "%lu clients connected (%lu slaves), %zu bytes in use",
                static_cast<unsigned long>(listLength(server.clients) - listLength(server.slaves)),
                static_cast<unsigned long>(listLength(server.slaves)), zmalloc_used_memory());
    }

    clientsCron();
    databasesCron();
    persistenceCron();
    if (runWithPeriod(1000)) replicationCron();
    if (server.cluster_enabled && runWithPeriod(1000)) clusterCron();
    // Placed after the client and replication steps, so clients they put in the queue are released
    // in the same run.
    freeClientsInAsyncFreeQueue();
    // Raised only at the end: all runWithPeriod() tests within one run have to see the same count,
    // or steps with the same period would drift apart.
    server.cronloops++;
    return 1000 / server.hz;
}

void beforeSleep(aeEventLoop *eventLoop) {
    (void)eventLoop;
    /* First the requests read in this iteration. */
    handleClientsWithPendingReads();
    /* Keys made ready outside a dispatched command are served before anyone sleeps. */
    if (listLength(server.ready_keys)) handleClientsBlockedOnLists();
    /* Clients unblocked during this iteration run what they sent while blocked. */
    while (listLength(server.unblocked_clients)) {
        listNode *ln = listFirst(server.unblocked_clients);
        kelvoAssert(ln != nullptr);
        kelvoClient *c = static_cast<kelvoClient *>(listNodeValue(ln));
        // The list entry and the flag are cleared before the buffered input is processed, so a
        // command that blocks the client again starts from a consistent state. The loop takes the
        // head anew each time and so also covers clients added meanwhile.
        listDelNode(server.unblocked_clients, ln);
        c->flags &= ~KELVO_UNBLOCKED;
        if (sdslen(c->querybuf) > 0) {
            // Set only while this client's input is being processed, and reset to null afterwards.
            server.current_client = c;
            processInputBuffer(c);
            server.current_client = nullptr;
        }
    }
    /* Before replies reach their clients, the commands they answer reach the log. */
    flushAppendOnlyFile(0);
    /* Last, so every reply of this iteration goes out in one write per client. */
    handleClientsWithPendingWrites();
}

/* Identifies the build: version, revision and compiler, as a CRC-64. */
uint64_t kelvoBuildId() {
    char buildid[256];
    // The size of long in bits, 32 or 64, is part of the text, so builds from the same source for
    // different word sizes get different identifiers.
    int len = snprintf(buildid, sizeof(buildid), "%s%s%d%s%d", KELVO_VERSION, KELVO_GIT_SHA1,
                       KELVO_GIT_DIRTY, __VERSION__, static_cast<int>(sizeof(long) * 8));
    return crc64(0, reinterpret_cast<const unsigned char *>(buildid), len);
}

/* ---------------------------------------------------------------------------------------
 * Shared objects and configuration defaults */

static robj *createSharedString(const char *s) {
    return createObject(KELVO_STRING, sdsnew(s));
}

// Each reply is stored in its final wire form, where the first byte gives the kind: '+' status,
// '-' error, ':' integer, '$' bulk, '*' multi-bulk. The closing \r\n belongs to the string, as
// nothing adds it later.
void createSharedObjects() {
    shared.crlf = createSharedString("\r\n");
    shared.ok = createSharedString("+OK\r\n");
    shared.err = createSharedString("-ERR\r\n");
    shared.emptybulk = createSharedString("$0\r\n\r\n");
    shared.czero = createSharedString(":0\r\n");
    shared.cone = createSharedString(":1\r\n");
    shared.cnegone = createSharedString(":-1\r\n");
    // A length of -1 means no value at all, in contrast to the empty bulk above, which is a value
    // of length 0.
    shared.nullbulk = createSharedString("$-1\r\n");
    shared.nullmultibulk = createSharedString("*-1\r\n");
    shared.emptymultibulk = createSharedString("*0\r\n");
    shared.pong = createSharedString("+PONG\r\n");
    shared.queued = createSharedString("+QUEUED\r\n");
    shared.wrongtypeerr = createSharedString(
        "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    shared.nokeyerr = createSharedString("-ERR no such key\r\n");
    shared.syntaxerr = createSharedString("-ERR syntax error\r\n");
    shared.sameobjecterr =
        createSharedString("-ERR source and destination objects are the same\r\n");
    shared.outofrangeerr = createSharedString("-ERR index out of range\r\n");
    shared.noscripterr = createSharedString("-NOSCRIPT No matching script. Please use EVAL.\r\n");
    shared.loadingerr = createSharedString("-LOADING Kelvo is loading the dataset in memory\r\n");
    shared.slowscripterr = createSharedString("-BUSY Kelvo is busy running a script. You can only "
                                              "call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n");
    shared.masterdownerr = createSharedString(
        "-MASTERDOWN Link with MASTER is down and slave-serve-stale-data is set to 'no'.\r\n");
    shared.bgsaveerr = createSharedString("-MISCONF Kelvo is configured to save RDB snapshots, but "
                                          "is currently not able to persist on "
                                          "disk. Commands that may modify the data set are "
                                          "disabled. Please check Kelvo logs for details "
                                          "about the error.\r\n");
    shared.roslaveerr =
        createSharedString("-READONLY You can't write against a read only slave.\r\n");
    shared.noautherr = createSharedString("-NOAUTH Authentication required.\r\n");
    shared.oomerr =
        createSharedString("-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    shared.execaborterr =
        createSharedString("-EXECABORT Transaction discarded because of previous errors.\r\n");
    shared.noreplicaserr = createSharedString("-NOREPLICAS Not enough good slaves to write.\r\n");
    shared.space = createSharedString(" ");
    shared.colon = createSharedString(":");
    shared.plus = createSharedString("+");
    // Complete SELECT requests for the low database numbers. For 12 the result is *2, $6, SELECT,
    // $2, 12, each followed by \r\n; the $2 comes from dictid_len and has to match the digits.
    for (int j = 0; j < KELVO_SHARED_SELECT_CMDS; j++) {
        char dictid_str[64];
        int dictid_len = ll2string(dictid_str, sizeof(dictid_str), j);
        shared.select[j] = createObject(
            KELVO_STRING, sdscatprintf(sdsempty(), "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n",
                                       dictid_len, dictid_str));
    }
    // The number after '$' is the byte length of the word and must change with it: "message" has 7
    // letters, "punsubscribe" has 12.
    shared.messagebulk = createSharedString("$7\r\nmessage\r\n");
    shared.pmessagebulk = createSharedString("$8\r\npmessage\r\n");
    shared.subscribebulk = createSharedString("$9\r\nsubscribe\r\n");
    shared.unsubscribebulk = createSharedString("$11\r\nunsubscribe\r\n");
    shared.psubscribebulk = createSharedString("$10\r\npsubscribe\r\n");
    shared.punsubscribebulk = createSharedString("$12\r\npunsubscribe\r\n");
    // Plain words without protocol framing, for use as arguments in a command vector.
    shared.del = createSharedString("DEL");
    shared.rpop = createSharedString("RPOP");
    shared.lpop = createSharedString("LPOP");
    shared.lpush = createSharedString("LPUSH");
    for (int j = 0; j < KELVO_SHARED_INTEGERS; j++) {
        // The pointer field holds the number itself and not an address, which the integer encoding
        // below marks. Code that reads ptr must check the encoding first.
        robj *o = createObject(KELVO_STRING, reinterpret_cast<void *>(static_cast<intptr_t>(j)));
        o->encoding = KELVO_ENCODING_INT;
        // Replaces the ordinary count with the special value for objects that are shared.
        o->refcount = KELVO_SHARED_REFCOUNT;
        shared.integers[j] = o;
    }
    // Ready-made headers for small counts: entry 3 is "*3\r\n" in one array and "$3\r\n" in the
    // other.
    for (int j = 0; j < KELVO_SHARED_BULKHDR_LEN; j++) {
        shared.mbulkhdr[j] = createObject(KELVO_STRING, sdscatprintf(sdsempty(), "*%d\r\n", j));
        shared.bulkhdr[j] = createObject(KELVO_STRING, sdscatprintf(sdsempty(), "$%d\r\n", j));
    }
}

void initServerConfig() {
    /* Every field starts zero (null, 0, false); the non-zero defaults follow. */
    memset(&server, 0, sizeof(server));
    /* The configuration's defaults come from its table, one row per directive. */
    configSetDefaults();
    kelvoSetAssertHandler(_kelvoAssert);
    // The digits fill KELVO_RUN_ID_SIZE bytes, and the terminator goes into the byte after them,
    // so the array needs one more.
    getRandomHexChars(server.runid, KELVO_RUN_ID_SIZE);
    server.runid[KELVO_RUN_ID_SIZE] = '\0';
    server.configfile = nullptr;
    server.arch_bits = (sizeof(long) == 8) ? 64 : 32;
    server.ipfd_count = 0;
    server.sofd = -1;
    server.cfd_count = 0;
    server.active_expire_enabled = 1;
    server.client_max_querybuf_len = KELVO_DEFAULT_CLIENT_MAX_QUERYBUF_LEN;
    server.loading = 0;
    server.loading_process_events_interval_bytes = 1024 * 1024 * 2;
    server.aof_rewrite_base_size = 0;
    server.aof_rewrite_scheduled = 0;
    server.aof_last_fsync = time(nullptr);
    server.aof_rewrite_time_last = -1;
    server.aof_rewrite_time_start = -1;
    server.aof_lastbgrewrite_status = KELVO_OK;
    server.aof_delayed_fsync = 0;
    // Descriptors, child pids and selected databases use -1 for none. The 0 left by memset would
    // not do, since 0 is a valid descriptor and a valid database number.
    server.aof_fd = -1;
    server.aof_selected_db = -1;
    server.aof_flush_postponed_start = 0;
    server.aof_child_pid = -1;
    server.rdb_child_pid = -1;
    server.bpop_blocked_clients = 0;
    server.shutdown_asap = 0;
    server.lua_caller = nullptr;
    server.lua_client = nullptr;
    server.lua_timedout = 0;
    server.migrate_cached_sockets = dictCreate(&migrateCacheDictType, nullptr);
    // Set before the LRU clock, which is computed from it.
    server.unixtime = time(nullptr);
    updateLRUClock();

    /* Replication */
    server.master = nullptr;
    server.cached_master = nullptr;
    server.repl_master_initial_offset = -1;
    server.repl_state = KELVO_REPL_NONE;
    server.repl_syncio_timeout = KELVO_REPL_SYNCIO_TIMEOUT;
    server.repl_down_since = 0;
    server.repl_transfer_s = -1;
    server.repl_transfer_fd = -1;
    server.slaveseldb = -1;
    server.master_repl_offset = 0;
    server.repl_backlog = nullptr;
    server.repl_backlog_histlen = 0;
    server.repl_backlog_idx = 0;
    server.repl_backlog_off = 0;
    server.repl_no_slaves_since = time(nullptr);
    server.repl_scriptcache_size = 10000;

    // IEEE arithmetic gives the infinities and the not-a-number value from these divisions. They
    // go through the variable, so R_Zero has to be assigned first.
    R_Zero = 0.0;
    R_PosInf = 1.0 / R_Zero;
    R_NegInf = -1.0 / R_Zero;
    R_Nan = R_Zero / R_Zero;

    /* Command tables: renaming in the configuration touches only `commands`. */
    server.commands = dictCreate(&commandTableDictType, nullptr);
    server.orig_commands = dictCreate(&commandTableDictType, nullptr);
    // Needs both tables to exist and has to come before the lookups below, which would return null
    // from an empty table.
    populateCommandTable();
    // These pointers lead to table rows, not to names, so a later rename of the command does not
    // affect them.
    server.delCommand = lookupCommandByCString("del");
    server.multiCommand = lookupCommandByCString("multi");
    server.lpushCommand = lookupCommandByCString("lpush");
    server.lpopCommand = lookupCommandByCString("lpop");
    server.rpopCommand = lookupCommandByCString("rpop");

    server.assert_failed = "<no assertion failed>";
    server.assert_file = "<no file>";
    server.assert_line = 0;
    server.bug_report_start = 0;
    server.watchdog_period = 0;
}

/* ---------------------------------------------------------------------------------------
 * Start-up */

void adjustOpenFilesLimit() {
    // Every client needs a descriptor, and a reserve is added for files, listeners and other
    // internal use.
    rlim_t maxfiles = server.maxclients + KELVO_MIN_RESERVED_FDS;
    struct rlimit limit;

    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        kelvoLog(
            KELVO_WARNING,
            "Unable to obtain the current NOFILE limit (%s), assuming 1024 and setting the max "
            "clients configuration accordingly.",
            strerror(errno));
        // With the real limit unknown, 1024 descriptors are assumed and the reserve is taken off
        // again.
        server.maxclients = 1024 - KELVO_MIN_RESERVED_FDS;
        return;
    }
    rlim_t oldlimit = limit.rlim_cur;
    if (oldlimit >= maxfiles) return;

    rlim_t f = maxfiles;
    int setrlimit_error = 0;
    // Tries the wanted number first and goes down in steps of 128 until the system accepts one.
    // With 4096 wanted and 1024 in force, the attempts are 4096, 3968, 3840 and so on. Reaching
    // the old limit ends the search, as that much is already granted.
    while (f > oldlimit) {
        limit.rlim_cur = f;
        limit.rlim_max = f;
        if (setrlimit(RLIMIT_NOFILE, &limit) != -1) break;
        // Saved at once, because later calls may change errno before the warning is written.
        setrlimit_error = errno;
        if (f < 128) {
            f = oldlimit;
            break;
        }
        f -= 128;
    }
    // The last step can pass below the limit already in force: from 1100 with an old limit of
    // 1000, one failure leads to 972, and this line puts it back to 1000.
    if (f < oldlimit) f = oldlimit;
    if (f == maxfiles) {
        kelvoLog(KELVO_NOTICE, "Max number of open files set to %d", static_cast<int>(maxfiles));
    } else {
        // Accepts fewer clients instead of failing later when descriptors run out. initServer()
        // sizes the event loop from the reduced value.
        server.maxclients = f - KELVO_MIN_RESERVED_FDS;
        kelvoLog(KELVO_WARNING,
                 "Unable to set the max number of files limit to %d (%s), setting the max clients "
                 "configuration to %d.",
                 static_cast<int>(maxfiles), strerror(setrlimit_error), server.maxclients);
    }
}

static void sigtermHandler(int sig) {
    kelvoLogFromHandler(KELVO_WARNING, sig == SIGINT ? "Received SIGINT, scheduling shutdown..."
                                                     : "Received SIGTERM, scheduling shutdown...");
    // The handler does no more than this; serverCron() sees the flag at its next run and shuts
    // down there.
    server.shutdown_asap = 1;
}

static void setupSignalHandlers() {
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    // Without SA_RESTART, a blocking system call interrupted by one of these signals may return
    // early with EINTR, and code around such calls has to expect it.
    act.sa_flags = 0;
    act.sa_handler = sigtermHandler;
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    setupSigSegvAction();
}

static void openTcpListeners() {
    // Port 0 means no TCP at all. initServer() then exits unless a unix socket is configured.
    if (server.port == 0) return;
    if (server.bindaddr_count == 0) {
        /* The IPv6 wildcard may be unavailable; the IPv4 one must work. */
        int fd = anetTcp6Server(server.neterr, server.port, nullptr);
        if (fd != ANET_ERR) server.ipfd[server.ipfd_count++] = fd;
        fd = anetTcpServer(server.neterr, server.port, nullptr);
        if (fd == ANET_ERR) {
            kelvoLog(KELVO_WARNING, "Creating Server TCP listening socket %s:%d: %s", "*",
                     server.port, server.neterr);
            exit(1);
        }
        server.ipfd[server.ipfd_count++] = fd;
        return;
    }
    for (int j = 0; j < server.bindaddr_count; j++) {
        const char *addr = server.bindaddr[j];
        // A colon occurs in IPv6 addresses but not in IPv4 ones, so it is enough to choose the
        // socket family.
        int fd = strchr(addr, ':') ? anetTcp6Server(server.neterr, server.port, addr)
                                   : anetTcpServer(server.neterr, server.port, addr);
        // An address named in the configuration has to work. One failure ends the start-up, even
        // if others were bound before it.
        if (fd == ANET_ERR) {
            kelvoLog(KELVO_WARNING, "Creating Server TCP listening socket %s:%d: %s", addr,
                     server.port, server.neterr);
            exit(1);
        }
        server.ipfd[server.ipfd_count++] = fd;
    }
}

// dbnum must have its final value by now, since the array is allocated once here and indexed up to
// it everywhere else.
void initDatabases() {
    server.db = static_cast<kelvoDb *>(zmalloc(sizeof(kelvoDb) * server.dbnum));
    for (int j = 0; j < server.dbnum; j++) {
        server.db[j].dict = dictCreate(&dbDictType, nullptr);
        // Its keys are the same sds strings the keyspace owns, so an entry has to leave this table
        // before the keyspace frees the key.
        server.db[j].expires = dictCreate(&keyptrDictType, nullptr);
        server.db[j].blocking_keys = dictCreate(&keylistDictType, nullptr);
        server.db[j].ready_keys = dictCreate(&setDictType, nullptr);
        server.db[j].watched_keys = dictCreate(&keylistDictType, nullptr);
        server.db[j].id = j;
    }
}

// Expects the configuration to be complete. The order matters in several places: shared replies
// and the event loop come before the listeners are registered, and the databases exist before the
// timer or a client can reach them.
void initServer() {
    signal(SIGHUP, SIG_IGN);
    // A write to a connection the peer has closed then fails with EPIPE instead of killing the
    // process. SIGHUP is ignored as well, so closing the terminal does not end the server.
    signal(SIGPIPE, SIG_IGN);
    setupSignalHandlers();

    if (server.syslog_enabled)
        openlog(server.syslog_ident, LOG_PID | LOG_NDELAY | LOG_NOWAIT, server.syslog_facility);

    server.current_client = nullptr;
    server.clients = listCreate();
    server.clients_to_close = listCreate();
    server.clients_pending_write = kelvoClientQueue{};
    server.clients_pending_read = kelvoClientQueue{};
    server.slaves = listCreate();
    server.monitors = listCreate();
    server.unblocked_clients = listCreate();
    server.ready_keys = listCreate();
    server.slaveseldb = -1;

    createSharedObjects();
    adjustOpenFilesLimit();
    // Comes after adjustOpenFilesLimit(), which may have lowered maxclients. The extra room is for
    // descriptors that do not belong to clients.
    server.el = aeCreateEventLoop(server.maxclients + KELVO_EVENTLOOP_FDSET_INCR);
    if (server.el == nullptr) kelvoPanic("Can't create the event loop.");

    openTcpListeners();
    if (server.unixsocket != nullptr) {
        unlink(server.unixsocket); /* a stale socket file makes bind fail */
        server.sofd = anetUnixServer(server.neterr, server.unixsocket, server.unixsocketperm);
        if (server.sofd == ANET_ERR) {
            kelvoLog(KELVO_WARNING, "Opening socket: %s", server.neterr);
            exit(1);
        }
    }
    // An instance that can be reached neither by TCP nor by unix socket would be of no use, so it
    // stops here.
    if (server.ipfd_count == 0 && server.sofd < 0) {
        kelvoLog(KELVO_WARNING, "Configured to not listen anywhere, exiting.");
        exit(1);
    }

    initDatabases();
    server.pubsub_channels = dictCreate(&keylistDictType, nullptr);
    server.pubsub_patterns = listCreate();
    // The list owns its patterns: removing a node frees the pattern through this method. The match
    // method below makes a search compare contents instead of pointers.
    listSetFreeMethod(server.pubsub_patterns, freePubsubPattern);
    listSetMatchMethod(server.pubsub_patterns, listMatchPubsubPattern);

    server.cronloops = 0;
    server.rdb_child_pid = -1;
    server.aof_child_pid = -1;
    aofRewriteBufferReset();
    server.aof_buf = sdsempty();
    server.lastsave = time(nullptr);
    server.lastbgsave_try = 0;
    server.rdb_save_time_last = -1;
    server.rdb_save_time_start = -1;
    server.dirty = 0;
    server.stat_numcommands = 0;
    server.stat_numconnections = 0;
    server.stat_expiredkeys = 0;
    server.stat_evictedkeys = 0;
    server.stat_starttime = time(nullptr);
    server.stat_keyspace_misses = 0;
    server.stat_keyspace_hits = 0;
    server.stat_peak_memory = 0;
    server.stat_fork_time = 0;
    server.stat_rejected_conn = 0;
    server.stat_sync_full = 0;
    server.stat_sync_partial_ok = 0;
    server.stat_sync_partial_err = 0;
    memset(server.ops_sec_samples, 0, sizeof(server.ops_sec_samples));
    server.ops_sec_idx = 0;
    // Gives the first operations-per-second sample a real starting point; from 0 it would be
    // measured over the whole time since the epoch.
    server.ops_sec_last_sample_time = mstime();
    server.ops_sec_last_sample_ops = 0;
    server.unixtime = time(nullptr);
    server.lastbgsave_status = KELVO_OK;
    server.repl_good_slaves_count = 0;

    if (server.cluster_enabled) clusterInit();
    replicationScriptCacheInit();
    scriptingInit();
    slowlogInit();

    // The first run is due after 1 millisecond. From then on the return value of serverCron() sets
    // the interval.
    if (aeCreateTimeEvent(server.el, 1, serverCron, nullptr, nullptr) == AE_ERR)
        kelvoPanic("Can't create the serverCron time event.");

    // Registered only now, when databases, scripting and the slow log are set up, as an accepted
    // client may send commands at once.
    for (int j = 0; j < server.ipfd_count; j++) {
        if (aeCreateFileEvent(server.el, server.ipfd[j], AE_READABLE, acceptTcpHandler, nullptr) ==
            AE_ERR)
            kelvoPanic("Unrecoverable error creating server.ipfd file event.");
    }
    if (server.sofd >= 0 && aeCreateFileEvent(server.el, server.sofd, AE_READABLE,
                                              acceptUnixHandler, nullptr) == AE_ERR)
        kelvoPanic("Unrecoverable error creating server.sofd file event.");

    if (server.aof_state == KELVO_AOF_ON) {
        // O_APPEND puts every write at the end of the file, so existing content is kept when the
        // server restarts.
        server.aof_fd = open(server.aof_filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (server.aof_fd == -1) {
            kelvoLog(KELVO_WARNING, "Can't open the append-only file: %s", strerror(errno));
            exit(1);
        }
    }

    if (server.arch_bits == 32 && server.maxmemory == 0) {
        kelvoLog(
            KELVO_WARNING,
            "Warning: 32 bit instance detected but no memory limit set. Setting 3 GB maxmemory "
            "limit with 'noeviction' policy now.");
        // The multiplication is done in long long, because 3 GB does not fit in a signed 32-bit
        // integer.
        server.maxmemory = 3072LL * (1024 * 1024);
        server.maxmemory_policy = KELVO_MAXMEMORY_NO_EVICTION;
    }
    bioInit();
}

// The descriptors are closed in any case. With a zero argument the socket file stays, which suits
// a process that only drops its own copies while another still listens on that path.
void closeListeningSockets(int unlink_unix_socket) {
    for (int j = 0; j < server.ipfd_count; j++)
        close(server.ipfd[j]);
    if (server.sofd != -1) close(server.sofd);
    for (int j = 0; j < server.cfd_count; j++)
        close(server.cfd[j]);
    if (unlink_unix_socket && server.unixsocket) {
        kelvoLog(KELVO_NOTICE, "Removing the unix socket file.");
        unlink(server.unixsocket);
    }
}

// Prepares the exit but leaves exit() to the caller. On KELVO_ERR the pid file and the listening
// sockets are still in place, so the server can continue to serve, though any child has already
// been stopped.
int prepareForShutdown(int flags) {
    kelvoLog(KELVO_WARNING, "User requested shutdown...");
    if (server.rdb_child_pid != -1) {
        kelvoLog(KELVO_WARNING, "There is a child saving an .rdb. Killing it!");
        kill(server.rdb_child_pid, SIGUSR1);
        // The temporary file is identified by the child's pid, and the parent removes it because
        // the killed child leaves it unfinished.
        rdbRemoveTempFile(server.rdb_child_pid);
    }
    if (server.aof_state != KELVO_AOF_OFF) {
        if (server.aof_child_pid != -1) {
            kelvoLog(KELVO_WARNING, "There is a child rewriting the AOF. Killing it!");
            kill(server.aof_child_pid, SIGUSR1);
            aofRemoveTempFile(server.aof_child_pid);
        }
        kelvoLog(KELVO_NOTICE, "Calling fsync() on the AOF file.");
        // The argument 1 forces the write, where the periodic calls pass 0. fsync() follows
        // because a written buffer may still be only in the kernel's cache.
        flushAppendOnlyFile(1);
        fsync(server.aof_fd);
    }
    // NOSAVE overrides configured save points, and SAVE saves even without any. With neither flag,
    // the presence of save points decides.
    if ((server.saveparamslen > 0 && !(flags & KELVO_SHUTDOWN_NOSAVE)) ||
        (flags & KELVO_SHUTDOWN_SAVE)) {
        kelvoLog(KELVO_NOTICE, "Saving the final RDB snapshot before exiting.");
        if (rdbSave(server.rdb_filename) != KELVO_OK) {
            kelvoLog(KELVO_WARNING, "Error trying to save the DB, can't exit.");
            return KELVO_ERR;
        }
    }
    if (server.daemonize) {
        kelvoLog(KELVO_NOTICE, "Removing the pid file.");
        unlink(server.pidfile);
    }
    // Done last, once nothing can fail any more; a failed save above has to leave the sockets
    // open.
    closeListeningSockets(1);
    kelvoLog(KELVO_WARNING, "Kelvo is now ready to exit, bye bye...");
    return KELVO_OK;
}

// _exit() skips exit handlers and does not flush stdio buffers. A forked child holds copies of
// both from its parent, and running them would repeat the parent's output and clean-up.
void exitFromChild(int retcode) {
    _exit(retcode);
}

/* The process title lives where the kernel shows the command line: the bytes of argv and,
 * right after them, of the environment. kelvoProcTitleInit moves both to the heap (argv[i]
 * and environ keep working) and keeps that area for the title. */
static char *procTitleArea = nullptr;
// Counts the whole area including the byte for the final terminator.
static size_t procTitleAreaLen = 0;

void kelvoProcTitleInit(int argc, char **argv) {
    if (argc < 1 || argv[0] == nullptr) return;
    char *base = argv[0];
    // One past the terminator of the last string known to adjoin the area. A string is added only
    // if it starts exactly here: with "kelvo" at 100 the end is 106, and a 6-letter argument at
    // 106 moves it to 113. Strings stored elsewhere are left out.
    char *end = base + strlen(base) + 1;
    for (int i = 1; i < argc; i++)
        if (argv[i] == end) end = argv[i] + strlen(argv[i]) + 1;
    int envc = 0;
    while (environ[envc] != nullptr)
        envc++;
    // Continues from the last argument into the environment, which usually adds much more room for
    // the title.
    for (int i = 0; i < envc; i++)
        if (environ[i] == end) end = environ[i] + strlen(environ[i]) + 1;

    // All strings are copied, also those outside the area, and the vector gets one extra slot for
    // the closing null. This has to be finished before a title is written, because the title
    // overwrites the originals.
    char **newenv = static_cast<char **>(zmalloc(sizeof(char *) * (envc + 1)));
    for (int i = 0; i < envc; i++)
        newenv[i] = zstrdup(environ[i]);
    newenv[envc] = nullptr;
    environ = newenv;
    for (int i = 0; i < argc; i++)
        argv[i] = zstrdup(argv[i]);

    // base still holds the old address, although argv[0] now points to its copy on the heap.
    procTitleArea = base;
    procTitleAreaLen = end - base;
}

void kelvoSetProcTitle(const char *title) {
    char full[256];
    snprintf(full, sizeof(full), "%s %s:%d", title,
             server.bindaddr_count ? server.bindaddr[0] : "*", server.port);
    // If kelvoProcTitleInit() was not called or found no strings, this part is skipped and only
    // the thread name is set.
    if (procTitleArea != nullptr && procTitleAreaLen > 1) {
        size_t len = strlen(full);
        // Leaves a byte for the terminator: an area of 10 bytes takes 9 characters of a longer
        // title. The rest is zeroed below so that no tail of an earlier title or argument remains
        // visible.
        if (len > procTitleAreaLen - 1) len = procTitleAreaLen - 1;
        memcpy(procTitleArea, full, len);
        memset(procTitleArea + len, 0, procTitleAreaLen - len);
    }
    /* The thread name (15 bytes) is what top and the debuggers show. */
    char name[16];
    // snprintf() cuts a longer title to 15 characters and the terminator.
    snprintf(name, sizeof(name), "%s", title);
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

// The requested size is logged first, since the panic message does not contain it. Callers of the
// allocator do not get control back to handle the failure.
void kelvoOutOfMemoryHandler(size_t allocation_size) {
    kelvoLog(KELVO_WARNING, "Out Of Memory allocating %zu bytes!", allocation_size);
    kelvoPanic("Kelvo aborting for OUT OF MEMORY");
}
