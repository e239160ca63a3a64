/* cluster.cpp -- cluster mode: node table, nodes file, cluster bus, CLUSTER, routing and the
 * slot-to-key index. See cluster.h for the records and the message layout. */
#include "cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "anet.h"
#include "crc16.h"
#include "util.h"
#include "zmalloc.h"

// Keeps this server's view of the cluster in one state record reached through server.cluster: a
// table of node records by 40-byte name, plus per-slot arrays of owner, migration target and
// import source. clusterInit builds that view from the nodes file, opens the bus listeners and
// creates the key index. After that clusterCron dials and pings peers, while clusterReadHandler
// assembles messages and hands them to clusterProcessPacket, which changes the same view. Code
// that changes roles, slots or failure flags usually recomputes the cluster state first and then
// rewrites the nodes file. Routing reads the slot arrays to serve a key here, redirect the client
// or refuse the command.
static constexpr const char *KELVO_FILE = "cluster.c";

/* An assertion reported with the given text in place of the expression's spelling. */
#define clusterAssert(_e, _text) ((_e) ? (void)0 : kelvoAssertFailed(_text, KELVO_FILE, __LINE__))

namespace {

// Usable only once clusterInit has set server.cluster, since nothing here tests for null.
clusterState *cs() {
    return static_cast<clusterState *>(server.cluster);
}

// Null until clusterInit has either read a line flagged "myself" from the nodes file or created a
// new identity, so code that runs before that point must not dereference it.
clusterNode *myself() {
    return cs()->myself;
}

// Names are 40 raw bytes without a terminator, so all of them are tested rather than using a
// string function. In a bus header a zero slaveof name is how a sender says it has no master.
bool nameIsZero(const char *name) {
    for (int j = 0; j < KELVO_CLUSTER_NAMELEN; j++)
        if (name[j]) return false;
    return true;
}

// The table owns its sds keys and frees them through the key destructor, but it has no destructor
// for values. Deleting an entry therefore leaves the clusterNode record alive, which
// clusterRenameNode and freeClusterNode both depend on.
dictType clusterNodesDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, dictSdsDestructor, nullptr,
};

/* Flag words in the order the nodes file prints them. */
struct flagWord {
    int flag;
    const char *word;
};
// clusterLoadConfig parses these same words and panics on one it does not know, so a new entry
// here needs a matching branch there. The order fixes the order of words in the nodes file and in
// CLUSTER NODES.
constexpr flagWord kFlagWords[] = {
    {KELVO_NODE_MYSELF, "myself"}, {KELVO_NODE_MASTER, "master"},
    {KELVO_NODE_SLAVE, "slave"},   {KELVO_NODE_PFAIL, "fail?"},
    {KELVO_NODE_FAIL, "fail"},     {KELVO_NODE_HANDSHAKE, "handshake"},
    {KELVO_NODE_NOADDR, "noaddr"}, {KELVO_NODE_PROMOTED, "promoted"},
};

// Leaves a trailing comma for the caller to overwrite or cut: a master that is also this node
// gives "myself,master,". Bits missing from the table, such as KELVO_NODE_MEET, print nothing. The
// string may move as it grows, so the caller must go on with the returned pointer.
sds representFlags(sds ci, int flags) {
    if (flags == 0) return sdscat(ci, "noflags,");
    for (const flagWord &fw : kFlagWords)
        if (flags & fw.flag) ci = sdscat(ci, fw.word), ci = sdscat(ci, ",");
    return ci;
}

} // namespace

/* ---------------------------------------------------------------------------------------
 * Key to slot */

unsigned int keyHashSlot(const char *key, size_t keylen) {
    // The mask works as a modulo because the slot count, 16384, is a power of two: a checksum of
    // 40000 gives 40000 - 2 * 16384 = 7232. The whole key is hashed, so a change here would send
    // existing keys to other slots than the peers compute.
    return crc16(key, keylen) & (KELVO_CLUSTER_SLOTS - 1);
}

/* ---------------------------------------------------------------------------------------
 * Node table */

clusterNode *createClusterNode(const char *nodename, int flags) {
    // Zeroed memory means no link, no master, no slaves, no slots and no ping outstanding. A null
    // name gets a random one, which serves as a new identity for this server or as a placeholder
    // until a handshake reveals the real name. The record is not in the node table until the
    // caller passes it to clusterAddNode.
    auto *node = static_cast<clusterNode *>(zcalloc(sizeof(clusterNode)));
    if (nodename)
        memcpy(node->name, nodename, KELVO_CLUSTER_NAMELEN);
    else
        getRandomHexChars(node->name, KELVO_CLUSTER_NAMELEN);
    node->flags = flags;
    node->fail_reports = listCreate();
    // With this method set, listDelNode and listRelease free the report records along with their
    // list nodes.
    listSetFreeMethod(node->fail_reports, zfree);
    return node;
}

// Keeps at most one report per sender, so the list length is the number of distinct nodes that
// complain. A repeated report refreshes its time and returns 0; a first one returns 1, which lets
// the caller log the complaint once instead of on every gossip message.
int clusterNodeAddFailureReport(clusterNode *failing, clusterNode *sender) {
    listIter li;
    listNode *ln;
    listRewind(failing->fail_reports, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *fr = static_cast<clusterNodeFailReport *>(listNodeValue(ln));
        if (fr->node == sender) {
            fr->time = time(nullptr);
            return 0;
        }
    }
    auto *fr = static_cast<clusterNodeFailReport *>(zmalloc(sizeof(clusterNodeFailReport)));
    fr->node = sender;
    fr->time = time(nullptr);
    listAddNodeTail(failing->fail_reports, fr);
    return 1;
}

// A report counts for twice the node timeout, in seconds. With a timeout of 15, a report that is
// 30 seconds old stays and one that is 31 seconds old goes. Peers that still see the node as down
// keep renewing theirs through gossip.
void clusterNodeCleanupFailureReports(clusterNode *node) {
    time_t maxtime = static_cast<time_t>(server.cluster_node_timeout) * 2;
    time_t now = time(nullptr);
    listIter li;
    listNode *ln;
    listRewind(node->fail_reports, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *fr = static_cast<clusterNodeFailReport *>(listNodeValue(ln));
        // listNext has already moved its cursor past the node it returned, so removing that node
        // does not disturb the walk.
        if (now - fr->time > maxtime) listDelNode(node->fail_reports, ln);
    }
}

// Returns 1 when the sender really had a report to withdraw, so the caller logs "back online"
// once. The walk ends straight after the deletion because the cleanup that follows may remove the
// very node the iterator would visit next.
int clusterNodeDelFailureReport(clusterNode *node, clusterNode *sender) {
    listIter li;
    listNode *ln;
    listRewind(node->fail_reports, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *fr = static_cast<clusterNodeFailReport *>(listNodeValue(ln));
        if (fr->node == sender) {
            listDelNode(node->fail_reports, ln);
            clusterNodeCleanupFailureReports(node);
            return 1;
        }
    }
    return 0;
}

// Stale reports go first, so complaints spread over a long period cannot add up to a quorum.
int clusterNodeFailureReportsCount(clusterNode *node) {
    clusterNodeCleanupFailureReports(node);
    return static_cast<int>(listLength(node->fail_reports));
}

// Changes just the master's array; the slave's own slaveof pointer is the caller's to update.
// Returns KELVO_ERR when the slave was not listed.
int clusterNodeRemoveSlave(clusterNode *master, clusterNode *slave) {
    for (int j = 0; j < master->numslaves; j++) {
        if (master->slaves[j] != slave) continue;
        // Closes the gap while keeping the order: with 4 slaves and a match at index 1, the 4 - 1
        // - 1 = 2 pointers behind it move down one place. The block keeps its size until the next
        // clusterNodeAddSlave reallocates it.
        memmove(master->slaves + j, master->slaves + j + 1,
                sizeof(clusterNode *) * (master->numslaves - j - 1));
        master->numslaves--;
        return KELVO_OK;
    }
    return KELVO_ERR;
}

// Refuses a duplicate, so one clusterNodeRemoveSlave call is enough to undo an addition. The array
// grows by one pointer each time, and slaveof is again left to the caller.
int clusterNodeAddSlave(clusterNode *master, clusterNode *slave) {
    for (int j = 0; j < master->numslaves; j++)
        if (master->slaves[j] == slave) return KELVO_ERR;
    master->slaves = static_cast<clusterNode **>(
        zrealloc(master->slaves, sizeof(clusterNode *) * (master->numslaves + 1)));
    master->slaves[master->numslaves++] = slave;
    return KELVO_OK;
}

// Frees the pointer array, not the records it names. The count must drop to zero together with it,
// because the loops over slaves run on numslaves.
void clusterNodeResetSlaves(clusterNode *n) {
    zfree(n->slaves);
    n->slaves = nullptr;
    n->numslaves = 0;
}

// Expects a node that is in the table, and asserts if it is not. It does not look at the slot
// arrays or at other nodes' failure reports, which may still hold this pointer; clusterDelNode
// clears those first and is the call for a node that has been in use.
void freeClusterNode(clusterNode *n) {
    sds nodename = sdsnewlen(n->name, KELVO_CLUSTER_NAMELEN);
    // clusterAssert evaluates its expression in every build, so the deletion may live inside it.
    // The record itself survives and is still used below.
    clusterAssert(dictDelete(cs()->nodes, nodename) == DICT_OK,
                  "dictDelete(server.cluster->nodes,nodename) == DICT_OK");
    sdsfree(nodename);
    if (n->slaveof) clusterNodeRemoveSlave(n->slaveof, n);
    /* Its slaves must not keep pointing at the freed record. */
    for (int j = 0; j < n->numslaves; j++)
        if (n->slaves[j]->slaveof == n) n->slaves[j]->slaveof = nullptr;
    // freeClusterLink writes null into the link field of its node, so it has to run while this
    // record is still allocated.
    if (n->link) freeClusterLink(n->link);
    listRelease(n->fail_reports);
    zfree(n->slaves);
    zfree(n);
}

// The table gets a key string of its own, separate from the name in the record. Changing
// node->name alone would leave the entry under the old key, which is why renames go through
// clusterRenameNode. A name already present gives KELVO_ERR.
int clusterAddNode(clusterNode *node) {
    int retval = dictAdd(cs()->nodes, sdsnewlen(node->name, KELVO_CLUSTER_NAMELEN), node);
    return retval == DICT_OK ? KELVO_OK : KELVO_ERR;
}

// Removes the pointers to the node from the slot arrays and from other nodes' reports, then frees
// it. The order matters: clusterDelSlot still needs the record's bitmap and slot count. State and
// nodes file are left to the caller to refresh.
void clusterDelNode(clusterNode *delnode) {
    for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++) {
        if (cs()->importing_slots_from[j] == delnode) cs()->importing_slots_from[j] = nullptr;
        if (cs()->migrating_slots_to[j] == delnode) cs()->migrating_slots_to[j] = nullptr;
        if (cs()->slots[j] == delnode) clusterDelSlot(j);
    }
    dictIterator *di = dictGetSafeIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node == delnode) continue;
        // A failure report holds a plain pointer to its sender, so a report made by the deleted
        // node would dangle and could match an unrelated record allocated later at the same
        // address.
        clusterNodeDelFailureReport(node, delnode);
    }
    dictReleaseIterator(di);
    freeClusterNode(delnode);
}

// Reads exactly 40 bytes and needs no terminator, so a name can come straight from a message
// header. The caller must guarantee that many readable bytes. Returns null for an unknown name.
clusterNode *clusterLookupNode(const char *name) {
    sds s = sdsnewlen(name, KELVO_CLUSTER_NAMELEN);
    dictEntry *de = dictFind(cs()->nodes, s);
    sdsfree(s);
    return de ? static_cast<clusterNode *>(dictGetVal(de)) : nullptr;
}

/* A node named by a command argument: only an exact 40-byte name of the table matches. */
static clusterNode *lookupNodeArg(robj *arg) {
    sds name = static_cast<sds>(arg->ptr);
    // A command argument can have any length, and clusterLookupNode would read beyond the end of a
    // shorter one.
    if (sdslen(name) != KELVO_CLUSTER_NAMELEN) return nullptr;
    return clusterLookupNode(name);
}

// The table is keyed by name, so the entry is removed under the old name, the record changed, and
// the entry added again. The new name must not be in use, because clusterAddNode refuses
// duplicates; clusterProcessPacket renames only after its lookup of that name has failed.
void clusterRenameNode(clusterNode *node, const char *newname) {
    sds s = sdsnewlen(node->name, KELVO_CLUSTER_NAMELEN);
    kelvoLog(KELVO_DEBUG, "Renaming node %.40s into %.40s", node->name, newname);
    int retval = dictDelete(cs()->nodes, s);
    sdsfree(s);
    kelvoAssert(retval == DICT_OK);
    memcpy(node->name, newname, KELVO_CLUSTER_NAMELEN);
    clusterAddNode(node);
}

/* ---------------------------------------------------------------------------------------
 * Slots */

static int bitmapTestBit(const unsigned char *bitmap, int pos) {
    // Slot 10 lives in byte 1, bit 2, mask 4: the lowest slot of a byte is its lowest bit. The
    // same bytes are copied unchanged into bus messages, so the layout is part of the protocol
    // between nodes.
    return (bitmap[pos / 8] & (1 << (pos & 7))) != 0;
}
static void bitmapSetBit(unsigned char *bitmap, int pos) {
    bitmap[pos / 8] |= static_cast<unsigned char>(1 << (pos & 7));
}
static void bitmapClearBit(unsigned char *bitmap, int pos) {
    bitmap[pos / 8] &= static_cast<unsigned char>(~(1 << (pos & 7)));
}

int clusterNodeGetSlotBit(clusterNode *n, int slot) {
    return bitmapTestBit(n->slots, slot);
}

// Keeps numslots equal to the number of set bits by counting a change from 0 to 1 and nothing
// else. The old value is returned so that callers can tell whether anything changed.
int clusterNodeSetSlotBit(clusterNode *n, int slot) {
    int old = bitmapTestBit(n->slots, slot);
    bitmapSetBit(n->slots, slot);
    if (!old) n->numslots++;
    return old;
}

// The mirror of clusterNodeSetSlotBit: the count drops only if the bit was set, so clearing a slot
// twice cannot drive it below the real number.
int clusterNodeClearSlotBit(clusterNode *n, int slot) {
    int old = bitmapTestBit(n->slots, slot);
    bitmapClearBit(n->slots, slot);
    if (old) n->numslots--;
    return old;
}

// Ownership is stored twice, as the owner pointer per slot and as a bit in the owner's bitmap, and
// both must change together. An owned slot is refused instead of taken over, so moving one means
// calling clusterDelSlot first.
int clusterAddSlot(clusterNode *n, int slot) {
    if (cs()->slots[slot]) return KELVO_ERR;
    clusterNodeSetSlotBit(n, slot);
    cs()->slots[slot] = n;
    return KELVO_OK;
}

// An unassigned slot gives KELVO_ERR and changes nothing, which lets callers that reassign a slot
// call this without checking first.
int clusterDelSlot(int slot) {
    clusterNode *n = cs()->slots[slot];
    if (!n) return KELVO_ERR;
    // Clears the owner's bit and at the same time checks that bitmap and owner array agreed about
    // this slot.
    clusterAssert(clusterNodeClearSlotBit(n, slot) == 1, "clusterNodeClearSlotBit(n,slot) == 1");
    cs()->slots[slot] = nullptr;
    return KELVO_OK;
}

// Walks by slot number, so clusterDelSlot may clear bits of the bitmap being read without
// upsetting the loop. Returns how many slots were released.
int clusterDelNodeSlots(clusterNode *node) {
    int deleted = 0;
    for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++) {
        if (clusterNodeGetSlotBit(node, j)) {
            clusterDelSlot(j);
            deleted++;
        }
    }
    return deleted;
}

// Turns this node into a slave of n. It must not own slots, so callers with slots run
// clusterDelNodeSlots first or the assertion stops the process. Saving the new role and
// recomputing the state are also up to the caller.
void clusterSetMaster(clusterNode *n) {
    clusterNode *me = myself();
    kelvoAssert(n != me);
    kelvoAssert(me->numslots == 0);
    if (me->flags & KELVO_NODE_MASTER)
        me->flags = (me->flags & ~KELVO_NODE_MASTER) | KELVO_NODE_SLAVE;
    me->flags &= ~KELVO_NODE_PROMOTED;
    me->slaveof = n;
    // This is the peer's client port; the bus port is derived from it where clusterCron connects.
    replicationSetMaster(n->ip, n->port);
}

/* ---------------------------------------------------------------------------------------
 * State rule */

void clusterUpdateState() {
    // The old value is kept so that the log shows changes only, as this function runs after many
    // events that leave the state as it was.
    int old = cs()->state;
    cs()->state = KELVO_CLUSTER_OK;
    // Full coverage is required: a single slot without an owner, or with an owner in FAIL, takes
    // the whole cluster down. An owner merely suspected (PFAIL) does not fail its slots here but
    // does count in the majority test below.
    for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++) {
        if (cs()->slots[j] == nullptr || (cs()->slots[j]->flags & KELVO_NODE_FAIL)) {
            cs()->state = KELVO_CLUSTER_FAIL;
            break;
        }
    }
    int unreachable = 0;
    // The size counts masters that serve slots; slaves and empty masters have no say.
    // markNodeAsFailingIfNeeded uses the same number for its quorum.
    cs()->size = 0;
    dictIterator *di = dictGetIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if ((node->flags & KELVO_NODE_MASTER) && node->numslots) {
            cs()->size++;
            if (node->flags & (KELVO_NODE_FAIL | KELVO_NODE_PFAIL)) unreachable++;
        }
    }
    dictReleaseIterator(di);
    // A node that cannot reach a majority of those masters must assume it is on the minority side
    // of a split and stop serving. With 5 masters the limit is 5 / 2 + 1 = 3 unreachable ones, so
    // 2 are tolerated.
    if (unreachable >= cs()->size / 2 + 1) cs()->state = KELVO_CLUSTER_FAIL;
    if (cs()->state != old)
        kelvoLog(KELVO_WARNING, "Cluster state changed: %s",
                 cs()->state == KELVO_CLUSTER_OK ? "ok" : "fail");
}

/* ---------------------------------------------------------------------------------------
 * Nodes file */

sds clusterGenNodesDescription() {
    // The same text is the nodes file and the CLUSTER NODES reply, so a format change reaches
    // clients and must still be readable by clusterLoadConfig. The caller frees the string.
    sds ci = sdsempty();
    dictIterator *di = dictGetIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        ci = sdscatprintf(ci, "%.40s %s:%d ", node->name, node->ip, node->port);
        ci = representFlags(ci, node->flags);
        // Turns the comma left by representFlags into the space that separates this field from the
        // next.
        if (sdslen(ci) && ci[sdslen(ci) - 1] == ',') ci[sdslen(ci) - 1] = ' ';
        if (node->slaveof)
            ci = sdscatprintf(ci, "%.40s ", node->slaveof->name);
        else
            ci = sdscat(ci, "- ");
        // With these three values a line has its 7 fixed fields, the minimum clusterLoadConfig
        // accepts. Slots follow with a leading space each, so a node without slots ends here.
        ci = sdscatprintf(ci, "%ld %ld %s", static_cast<long>(node->ping_sent),
                          static_cast<long>(node->pong_received),
                          (node->link || (node->flags & KELVO_NODE_MYSELF)) ? "connected"
                                                                            : "disconnected");
        int start = -1;
        for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++) {
            int bit = clusterNodeGetSlotBit(node, j);
            if (bit && start == -1) start = j;
            // A run ends at the first clear bit or at the last slot. With slots 0, 1, 2 and 5 set,
            // j = 3 closes the first run with last = 2 and prints " 0-2", then j = 6 prints " 5".
            // When slot 16383 itself is set there is no clear bit after it, so last is j instead
            // of j - 1.
            if (start != -1 && (!bit || j == KELVO_CLUSTER_SLOTS - 1)) {
                int last = bit ? j : j - 1;
                if (start == last)
                    ci = sdscatprintf(ci, " %d", start);
                else
                    ci = sdscatprintf(ci, " %d-%d", start, last);
                start = -1;
            }
        }
        // Migrations in progress are known for this node alone, so they appear on its own line, as
        // "[77->-name]" for a slot leaving and "[77-<-name]" for one arriving. The opening bracket
        // is what tells the loader these are not slot numbers.
        if (node->flags & KELVO_NODE_MYSELF) {
            for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++) {
                if (cs()->migrating_slots_to[j])
                    ci = sdscatprintf(ci, " [%d->-%.40s]", j, cs()->migrating_slots_to[j]->name);
                else if (cs()->importing_slots_from[j])
                    ci = sdscatprintf(ci, " [%d-<-%.40s]", j, cs()->importing_slots_from[j]->name);
            }
        }
        ci = sdscat(ci, "\n");
    }
    dictReleaseIterator(di);
    return ci;
}

/* Two servers on one nodes file would overwrite each other's identity: the first to start
 * holds an exclusive lock on it for its lifetime. */
int clusterLockConfig(const char *path) {
    // O_CREAT makes a missing file appear empty, which clusterInit then takes as "no configuration
    // yet". The file is not truncated, because an existing configuration is still to be read.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1) {
        kelvoLog(KELVO_WARNING, "Can't open %s in order to acquire a lock: %s", path,
                 strerror(errno));
        return KELVO_ERR;
    }
    // LOCK_NB makes a second server fail at once with a message instead of hanging until the first
    // one exits.
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK)
            kelvoLog(KELVO_WARNING,
                     "Sorry, the cluster configuration file %s is already used by a different "
                     "Kelvo Cluster node. Please make sure that different nodes use different "
                     "cluster configuration files.",
                     path);
        else
            kelvoLog(KELVO_WARNING, "Impossible to lock %s: %s", path, strerror(errno));
        close(fd);
        return KELVO_ERR;
    }
    // The lock lasts as long as its descriptor stays open, so the descriptor is parked in the
    // state and not closed here.
    if (cs()->lockfd != -1) close(cs()->lockfd);
    cs()->lockfd = fd;
    return KELVO_OK;
}

/* The text goes to a temporary file in the same directory, is synced and then renamed over
 * the nodes file: a crash at any moment leaves either the old or the new view, never a
 * truncated one. The temporary file is locked before the rename, so the lock of the nodes
 * file passes to the new file with no gap. */
int clusterSaveConfig() {
    sds ci = clusterGenNodesDescription();
    const char *path = server.cluster_configfile;
    // Staying in the directory of the nodes file keeps both names on one file system, which rename
    // needs.
    sds tmp = sdscatprintf(sdsempty(), "%s.tmp-%d", path, static_cast<int>(getpid()));
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd != -1;
    if (ok && flock(fd, LOCK_EX | LOCK_NB) == -1) ok = false;
    // A short write, as on a full disk, counts as a failure; otherwise a truncated file would
    // replace a complete one.
    if (ok) ok = write(fd, ci, sdslen(ci)) == static_cast<ssize_t>(sdslen(ci));
    // The data must reach the disk before the rename does, or a crash could leave the final name
    // pointing at a file with missing contents.
    if (ok) ok = fsync(fd) == 0;
    if (ok) ok = rename(tmp, path) == 0;
    if (!ok) {
        // On failure the nodes file and the lock already held on it stay as they were; only the
        // temporary file goes away.
        if (fd != -1) close(fd);
        unlink(tmp);
    } else {
        // The lock on the old file is released only now that the name refers to the new, already
        // locked one.
        if (cs()->lockfd != -1) close(cs()->lockfd);
        cs()->lockfd = fd;
    }
    sdsfree(tmp);
    sdsfree(ci);
    return ok ? KELVO_OK : KELVO_ERR;
}

// Callers need no error path: when this returns, the view they just changed is on disk, and
// otherwise the process ends with status 1.
void clusterSaveConfigOrDie() {
    if (clusterSaveConfig() == KELVO_ERR) {
        kelvoLog(KELVO_WARNING, "Fatal: can't update cluster config file.");
        exit(1);
    }
}

// Because this does not return, the parser can use a value right after checking it, such as argv
// after the null test, without a branch for the bad case.
[[noreturn]] static void clusterConfigCorrupted(FILE *fp) {
    kelvoLog(KELVO_WARNING, "Unrecoverable error: corrupted cluster config file.");
    fclose(fp);
    exit(1);
}

/* A slot number of the nodes file: decimal, 0..16383; -1 otherwise. */
static int parseSlot(const char *s, size_t len) {
    // Five digits at most keep the value under 100000, so it cannot overflow, and 16384 is then
    // refused by the range test. Rejecting an empty string also catches half-written ranges such
    // as "5-" or "-5".
    if (len == 0 || len > 5) return -1;
    int v = 0;
    for (size_t j = 0; j < len; j++) {
        if (s[j] < '0' || s[j] > '9') return -1;
        v = v * 10 + (s[j] - '0');
    }
    return v < KELVO_CLUSTER_SLOTS ? v : -1;
}

// A line may name a master or a migration peer whose own line comes later. Such a node gets a bare
// record without flags, which is filled in when its line is reached.
static clusterNode *lookupOrCreateNode(const char *name) {
    clusterNode *n = clusterLookupNode(name);
    if (!n) {
        n = createClusterNode(name, 0);
        clusterAddNode(n);
    }
    return n;
}

// Returns KELVO_ERR only if the file cannot be opened, which the caller treats as a first start. A
// file that opens but does not parse ends the process, because starting with a fresh identity
// would silently drop the slots this node owned.
int clusterLoadConfig(const char *path) {
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) return KELVO_ERR;
    // This node's line can carry one migration entry per slot, so the buffer allows 128 bytes for
    // each: 1024 + 16384 * 128 = 2098176 bytes. That is too much for the stack, hence the heap.
    const size_t maxline = 1024 + KELVO_CLUSTER_SLOTS * 128;
    char *line = static_cast<char *>(zmalloc(maxline));
    int myselves = 0;

    while (fgets(line, static_cast<int>(maxline), fp) != nullptr) {
        int argc;
        sds *argv = sdssplitargs(line, &argc);
        if (argv == nullptr) {
            zfree(line);
            clusterConfigCorrupted(fp);
        }
        if (argc == 0) {
            sdsfreesplitres(argv, argc);
            continue;
        }
        /* A node without slots has 7 fields: the slots are optional. */
        bool bad = argc < 7 || strchr(argv[1], ':') == nullptr ||
                   sdslen(argv[0]) != KELVO_CLUSTER_NAMELEN ||
                   (argv[3][0] != '-' && sdslen(argv[3]) != KELVO_CLUSTER_NAMELEN);
        if (bad) {
            sdsfreesplitres(argv, argc);
            zfree(line);
            clusterConfigCorrupted(fp);
        }
        clusterNode *n = lookupOrCreateNode(argv[0]);

        char *colon = strchr(argv[1], ':');
        *colon = '\0';
        size_t iplen = strlen(argv[1]);
        // Cut so that the terminator still fits in the fixed-size field.
        if (iplen >= KELVO_CLUSTER_IPLEN) iplen = KELVO_CLUSTER_IPLEN - 1;
        memcpy(n->ip, argv[1], iplen);
        n->ip[iplen] = '\0';
        n->port = atoi(colon + 1);

        int fcount;
        sds *flags = sdssplitlen(argv[2], sdslen(argv[2]), ",", 1, &fcount);
        for (int j = 0; j < fcount; j++) {
            const char *s = flags[j];
            if (!strcasecmp(s, "myself")) {
                // Counts nodes, not words: a flag repeated for the same node adds nothing, while a
                // second node with the flag brings the count to 2 and fails the check after the
                // loop.
                if (!(n->flags & KELVO_NODE_MYSELF)) myselves++;
                cs()->myself = n;
                n->flags |= KELVO_NODE_MYSELF;
            } else if (!strcasecmp(s, "master")) {
                n->flags |= KELVO_NODE_MASTER;
            } else if (!strcasecmp(s, "slave")) {
                n->flags |= KELVO_NODE_SLAVE;
            } else if (!strcasecmp(s, "fail?")) {
                n->flags |= KELVO_NODE_PFAIL;
            } else if (!strcasecmp(s, "fail")) {
                n->flags |= KELVO_NODE_FAIL;
                // The file does not store when the failure began, so the wait that
                // clearNodeFailureIfNeeded applies to masters starts again at load time.
                n->fail_time = time(nullptr);
            } else if (!strcasecmp(s, "handshake")) {
                n->flags |= KELVO_NODE_HANDSHAKE;
            } else if (!strcasecmp(s, "noaddr")) {
                n->flags |= KELVO_NODE_NOADDR;
            } else if (!strcasecmp(s, "promoted")) {
                n->flags |= KELVO_NODE_PROMOTED;
            } else if (!strcasecmp(s, "noflags")) {
                /* nothing */
            } else {
                kelvoPanic("Unknown flag in kelvo cluster config file");
            }
        }
        sdsfreesplitres(flags, fcount);

        if (argv[3][0] != '-') {
            clusterNode *master = lookupOrCreateNode(argv[3]);
            // A node listed as its own master is ignored; the relation would point back at itself.
            if (master != n) {
                // If an earlier line gave this node another master, it leaves that slave list
                // first, so that it is listed under one master alone.
                if (n->slaveof && n->slaveof != master) clusterNodeRemoveSlave(n->slaveof, n);
                n->slaveof = master;
                clusterNodeAddSlave(master, n);
            }
        }
        // Just zero or non-zero is taken from the saved times. Using the old values would charge
        // the peer for the time this server was down and make it look failed right after start.
        if (atoi(argv[4])) n->ping_sent = time(nullptr);
        if (atoi(argv[5])) n->pong_received = time(nullptr);

        for (int j = 7; j < argc; j++) {
            sds a = argv[j];
            size_t len = sdslen(a);
            if (a[0] == '[') {
                /* [slot->-name] or [slot-<-name] */
                char *dash = static_cast<char *>(memchr(a, '-', len));
                // The name starts 3 bytes after the first dash and must lie fully inside the
                // argument. For "[77->-", a 40-byte name and "]", the dash is at index 3 and 3 + 3
                // + 40 = 46 fits in the 47 bytes.
                if (!dash || static_cast<size_t>(dash - a) + 3 + KELVO_CLUSTER_NAMELEN > len) {
                    sdsfreesplitres(argv, argc);
                    zfree(line);
                    clusterConfigCorrupted(fp);
                }
                int slot = parseSlot(a + 1, static_cast<size_t>(dash - a - 1));
                if (slot < 0) {
                    sdsfreesplitres(argv, argc);
                    zfree(line);
                    clusterConfigCorrupted(fp);
                }
                // Reads 40 bytes at the start of the name; the closing bracket behind them is
                // ignored. The character after the first dash then gives the direction.
                clusterNode *other = lookupOrCreateNode(dash + 3);
                if (dash[1] == '>')
                    cs()->migrating_slots_to[slot] = other;
                else
                    cs()->importing_slots_from[slot] = other;
                continue;
            }
            char *dash = static_cast<char *>(memchr(a, '-', len));
            int first, last;
            if (dash) {
                first = parseSlot(a, static_cast<size_t>(dash - a));
                last = parseSlot(dash + 1, len - static_cast<size_t>(dash - a) - 1);
            } else {
                first = last = parseSlot(a, len);
            }
            if (first < 0 || last < 0) {
                sdsfreesplitres(argv, argc);
                zfree(line);
                clusterConfigCorrupted(fp);
            }
            // A single slot is the range with first equal to last. A slot that an earlier line
            // already assigned stays with its first owner, as clusterAddSlot refuses it.
            for (int s = first; s <= last; s++)
                clusterAddSlot(n, s);
        }
        sdsfreesplitres(argv, argc);
    }
    zfree(line);
    /* Exactly one node must be this one: without it there is no identity to run as, and with
     * two the file does not say which one this server is. */
    if (myselves != 1) clusterConfigCorrupted(fp);
    fclose(fp);
    kelvoLog(KELVO_NOTICE, "Node configuration loaded, I'm %.40s", myself()->name);
    // The state starts as FAIL in clusterInit, so it is computed here once from the slots and
    // flags just read.
    clusterUpdateState();
    return KELVO_OK;
}

/* ---------------------------------------------------------------------------------------
 * Start-up */

static void clusterAcceptHandler(aeEventLoop *el, int fd, void *privdata, int mask);

// The steps depend on each other: the state record must exist before anything calls cs(), the lock
// precedes reading, and this node's identity is settled before the listeners are registered, since
// incoming messages are handled in its name.
void clusterInit() {
    auto *state = static_cast<clusterState *>(zcalloc(sizeof(clusterState)));
    server.cluster = state;
    state->myself = nullptr;
    state->state = KELVO_CLUSTER_FAIL;
    state->size = 1;
    state->nodes = dictCreate(&clusterNodesDictType, nullptr);
    // Zeroed memory would give descriptor 0, which clusterLockConfig would take for an earlier
    // lock and close; -1 stands for none.
    state->lockfd = -1;

    /* The lock comes first, so that a second server on the same file stops before it reads
     * or rewrites anything. */
    if (clusterLockConfig(server.cluster_configfile) == KELVO_ERR) exit(1);

    struct stat st;
    // The lock step has just created the file if it was missing. An empty file must not reach
    // clusterLoadConfig, which would find no "myself" line in it and stop the process as
    // corrupted.
    bool empty = stat(server.cluster_configfile, &st) == 0 && st.st_size == 0;
    if (empty || clusterLoadConfig(server.cluster_configfile) == KELVO_ERR) {
        // A first start makes a master with a random name and no slots. It is saved at once so
        // that the next start finds the same name, by which the other nodes will know this server.
        state->myself = createClusterNode(nullptr, KELVO_NODE_MYSELF | KELVO_NODE_MASTER);
        kelvoLog(KELVO_NOTICE, "No cluster configuration found, I'm %.40s", state->myself->name);
        clusterAddNode(state->myself);
        clusterSaveConfigOrDie();
    }

    // clusterCron adds the same increment to a peer's client port when it connects, so nodes have
    // to agree on it.
    int busport = server.port + KELVO_CLUSTER_PORT_INCR;
    // Without configured addresses the loop still runs once, with a null address.
    int count = server.bindaddr_count ? server.bindaddr_count : 1;
    server.cfd_count = 0;
    for (int j = 0; j < count; j++) {
        const char *addr = server.bindaddr_count ? server.bindaddr[j] : nullptr;
        // A colon can occur in an IPv6 address but not in an IPv4 one, so it selects the kind of
        // socket.
        int fd = (addr && strchr(addr, ':')) ? anetTcp6Server(server.neterr, busport, addr)
                                             : anetTcpServer(server.neterr, busport, addr);
        if (fd == ANET_ERR) {
            kelvoLog(KELVO_WARNING, "Opening cluster listening TCP socket %s:%d: %s",
                     addr ? addr : "*", busport, server.neterr);
            exit(1);
        }
        anetNonBlock(nullptr, fd);
        server.cfd[server.cfd_count++] = fd;
        if (aeCreateFileEvent(server.el, fd, AE_READABLE, clusterAcceptHandler, nullptr) == AE_ERR)
            kelvoPanic("Unrecoverable error creating Kelvo Cluster file event.");
    }
    // slotToKeyAdd and the per-slot counts use this list, so no key may be indexed before
    // clusterInit has run.
    state->slots_to_keys = zslCreate();
}

// Meant to run once the data is loaded, to reconcile the keys actually held with the slots the
// nodes file assigns. KELVO_ERR reports keys outside database 0. A slave is exempt because it
// holds its master's keys without owning the slots.
int verifyClusterConfigWithData() {
    if (myself()->flags & KELVO_NODE_SLAVE) return KELVO_OK;
    for (int j = 1; j < server.dbnum; j++)
        if (dictSize(server.db[j].dict)) return KELVO_ERR;
    bool update = false;
    for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++) {
        if (!countKeysInSlot(j)) continue;
        // Keys are expected in a slot this node owns or is already importing.
        if (cs()->slots[j] == myself() || cs()->importing_slots_from[j]) continue;
        update = true;
        if (cs()->slots[j]) {
            kelvoLog(KELVO_WARNING,
                     "I've keys about slot %d that is already assigned to a different node. "
                     "Setting it in importing state.",
                     j);
            // The other node remains the owner. The importing mark lets clients reach the stray
            // keys with ASKING, so that they can be moved and not lost.
            cs()->importing_slots_from[j] = cs()->slots[j];
        } else {
            kelvoLog(KELVO_WARNING,
                     "I've keys about slot %d that is unassigned. Taking responsability for it.",
                     j);
            // Nobody else claims the slot, so owning it is the way to keep the keys reachable.
            clusterAddSlot(myself(), j);
        }
    }
    // One write after the loop covers the whole batch of changes, however many slots were
    // adjusted.
    if (update) clusterSaveConfigOrDie();
    return KELVO_OK;
}

/* ---------------------------------------------------------------------------------------
 * Links */

clusterLink *createClusterLink(clusterNode *node) {
    // A null node marks an inbound link, whose peer is known only from what its messages say. For
    // an outbound link the caller also stores the link in node->link. The descriptor is set
    // afterwards, and -1 tells freeClusterLink there is nothing to unregister or close.
    auto *link = static_cast<clusterLink *>(zmalloc(sizeof(clusterLink)));
    link->ctime = time(nullptr);
    link->sndbuf = sdsempty();
    link->rcvbuf = sdsempty();
    link->node = node;
    link->fd = -1;
    return link;
}

// The link is gone after this call, so a handler that makes it must return without touching the
// link again. For an outbound link the node's pointer is reset, which is also the signal for
// clusterCron to reconnect.
void freeClusterLink(clusterLink *link) {
    if (link->fd != -1) {
        // Events are removed before the close, because the system may hand the same descriptor
        // number to the next connection, which would inherit the old handlers.
        aeDeleteFileEvent(server.el, link->fd, AE_WRITABLE);
        aeDeleteFileEvent(server.el, link->fd, AE_READABLE);
    }
    sdsfree(link->sndbuf);
    sdsfree(link->rcvbuf);
    if (link->node) link->node->link = nullptr;
    if (link->fd != -1) close(link->fd);
    zfree(link);
}

static void clusterAcceptHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)privdata, (void)mask;
    char cip[KELVO_CLUSTER_IPLEN];
    int cport;
    int cfd = anetTcpAccept(server.neterr, fd, cip, sizeof(cip), &cport);
    if (cfd == ANET_ERR) {
        kelvoLog(KELVO_VERBOSE, "Accepting cluster node: %s", server.neterr);
        return;
    }
    /* Inbound sockets are non-blocking too: the read handler re-reads at once after the
     * length and must never wait on a slow or silent peer. */
    anetNonBlock(nullptr, cfd);
    anetEnableTcpNoDelay(nullptr, cfd);
    kelvoLog(KELVO_VERBOSE, "Accepted cluster node %s:%d", cip, cport);
    // Inbound links are not stored in a node record, so broadcasts do not use them; they receive
    // messages and carry the direct replies to them.
    clusterLink *link = createClusterLink(nullptr);
    link->fd = cfd;
    // Without a read event nothing would ever use or close the socket, so the link is dropped
    // right away.
    if (aeCreateFileEvent(server.el, cfd, AE_READABLE, clusterReadHandler, link) == AE_ERR)
        freeClusterLink(link);
}

static void clusterWriteHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)mask;
    auto *link = static_cast<clusterLink *>(privdata);
    // The kernel may take just part of the buffer; the rest stays queued and goes out at the next
    // writable event.
    ssize_t nwritten = write(fd, link->sndbuf, sdslen(link->sndbuf));
    if (nwritten <= 0) {
        // The socket is full for the moment, which is not an error, so the event stays registered.
        if (nwritten == -1 && errno == EAGAIN) return;
        kelvoLog(KELVO_DEBUG, "I/O error writing to node link: %s",
                 nwritten == 0 ? "connection closed" : strerror(errno));
        freeClusterLink(link);
        return;
    }
    sdsrange(link->sndbuf, nwritten, -1);
    // A socket with free buffer space is writable nearly all the time, so leaving the event in
    // place would wake the loop for nothing. clusterSendMessage registers it again when there is
    // more to send.
    if (sdslen(link->sndbuf) == 0) aeDeleteFileEvent(server.el, link->fd, AE_WRITABLE);
}

// Reads one message at a time and no byte beyond it, so the buffer never holds part of the next
// one. First come the 4 bytes of the length, then the rest in pieces of up to 4096: a 6000-byte
// message takes reads of 4, 4096 and 1900 bytes if the data is there. After the first piece of the
// body it returns, and the event loop calls again for the remainder.
void clusterReadHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)mask;
    char buf[4096];
    auto *link = static_cast<clusterLink *>(privdata);
    for (;;) {
        size_t rcvbuflen = sdslen(link->rcvbuf);
        size_t readlen;
        uint32_t totlen = 0;
        if (rcvbuflen < 4) {
            readlen = 4 - rcvbuflen;
        } else {
            memcpy(&totlen, link->rcvbuf, 4);
            totlen = ntohl(totlen);
            // Checked once, as soon as the length is complete and before anything of the body is
            // stored, so a peer cannot make the buffer grow past the maximum. The lower limit also
            // guarantees that there is something left to read.
            if (rcvbuflen == 4 &&
                (totlen < CLUSTERMSG_HDRLEN || totlen > KELVO_CLUSTER_MAX_MSGLEN)) {
                kelvoLog(KELVO_WARNING, "Bad message length received from Cluster bus.");
                freeClusterLink(link);
                return;
            }
            // A complete message is processed and cleared in the same call that finishes it, so
            // the buffer is shorter than the message whenever this is reached and the difference
            // is positive.
            readlen = totlen - rcvbuflen;
            if (readlen > sizeof(buf)) readlen = sizeof(buf);
        }
        ssize_t nread = read(fd, buf, readlen);
        if (nread == -1 && errno == EAGAIN) return;
        if (nread <= 0) {
            kelvoLog(KELVO_DEBUG, "I/O error reading from node link: %s",
                     nread == 0 ? "connection closed" : strerror(errno));
            freeClusterLink(link);
            return;
        }
        link->rcvbuf = sdscatlen(link->rcvbuf, buf, static_cast<size_t>(nread));
        rcvbuflen = sdslen(link->rcvbuf);
        if (rcvbuflen == 4) continue; /* the length is known: the rest may be there already */
        if (rcvbuflen >= 8 && rcvbuflen == totlen) {
            // A zero result means the link was freed while processing, so its buffer must not be
            // touched. Otherwise the message is done with and the buffer starts empty for the next
            // length.
            if (clusterProcessPacket(link)) {
                sdsfree(link->rcvbuf);
                link->rcvbuf = sdsempty();
            }
        }
        return;
    }
}

// Queues the bytes and lets the event loop write them, so callers never wait on a peer and
// messages leave in the order they were queued.
static void clusterSendMessage(clusterLink *link, const void *msg, size_t msglen) {
    // A non-empty buffer means the write event is already registered, so it is added just when the
    // buffer goes from empty to filled. This test has to come before the append.
    if (sdslen(link->sndbuf) == 0 && msglen != 0)
        aeCreateFileEvent(server.el, link->fd, AE_WRITABLE, clusterWriteHandler, link);
    link->sndbuf = sdscatlen(link->sndbuf, msg, msglen);
}

static void clusterBroadcastMessage(const void *buf, size_t len) {
    dictIterator *di = dictGetIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (!node->link) continue;
        // A node in handshake still goes by a placeholder name and has not confirmed who it is, so
        // broadcasts skip it.
        if (node->flags & (KELVO_NODE_MYSELF | KELVO_NODE_HANDSHAKE)) continue;
        clusterSendMessage(node->link, buf, len);
    }
    dictReleaseIterator(di);
}

// Fills in the fields that all message types share, in network byte order. The total length stays
// zero except for FAIL, whose size is fixed; the other senders set it when they know the size of
// their body.
void clusterBuildMessageHdr(clusterMsg *hdr, int type) {
    clusterNode *me = myself();
    // Clears a whole clusterMsg, so the argument must be one, not a shorter buffer. It also keeps
    // stray memory from being sent in fields that are not set.
    memset(hdr, 0, sizeof(clusterMsg));
    hdr->type = htons(static_cast<uint16_t>(type));
    memcpy(hdr->sender, me->name, KELVO_CLUSTER_NAMELEN);
    memcpy(hdr->myslots, me->slots, sizeof(hdr->myslots));
    // Left as zeros for a node without a master, which the receiver reads as "the sender is a
    // master".
    if (me->slaveof) memcpy(hdr->slaveof, me->slaveof->name, KELVO_CLUSTER_NAMELEN);
    hdr->port = htons(static_cast<uint16_t>(server.port));
    hdr->flags = htons(static_cast<uint16_t>(me->flags));
    hdr->state = static_cast<unsigned char>(cs()->state);
    if (type == CLUSTERMSG_TYPE_FAIL) hdr->totlen = htonl(CLUSTERMSG_FAILLEN);
}

// Sends a PING, PONG or MEET; the three share one layout and differ in type. Each carries facts
// about up to three random other nodes, and this is how news of nodes and failures spreads.
void clusterSendPing(clusterLink *link, int type) {
    /* Header plus at most three gossip entries. */
    unsigned char buf[CLUSTERMSG_HDRLEN + 3 * sizeof(clusterMsgDataGossip)];
    auto *hdr = reinterpret_cast<clusterMsg *>(buf);
    memset(buf, 0, sizeof(buf));
    // Starts the clock that clusterCron compares with the timeout, and the PONG sets it back to
    // zero. Inbound links have no node and so nothing to time.
    if (link->node && type == CLUSTERMSG_TYPE_PING) link->node->ping_sent = time(nullptr);
    // buf is smaller than a full clusterMsg may be, while clusterBuildMessageHdr clears a whole
    // one, so the header is built here and just its own bytes are copied over.
    clusterMsg tmpl;
    clusterBuildMessageHdr(&tmpl, type);
    memcpy(buf, &tmpl, CLUSTERMSG_HDRLEN);

    auto *gossip = reinterpret_cast<clusterMsgDataGossip *>(buf + CLUSTERMSG_HDRLEN);
    // This node and the receiver are left out of the budget: 5 known nodes give 3 tries, and 2
    // give none, so no gossip is sent.
    long fresh = static_cast<long>(dictSize(cs()->nodes)) - 2;
    int gossipcount = 0;
    while (fresh > 0 && gossipcount < 3) {
        dictEntry *de = dictGetRandomKey(cs()->nodes);
        auto *n = static_cast<clusterNode *>(dictGetVal(de));
        // Nodes without a confirmed name or address are useless to the receiver, and one with
        // neither link nor slots is not worth the space. Such a draw uses up a try, which bounds
        // the loop when few nodes qualify.
        if (n == myself() || (n->flags & (KELVO_NODE_HANDSHAKE | KELVO_NODE_NOADDR)) ||
            (n->link == nullptr && n->numslots == 0)) {
            fresh--;
            continue;
        }
        bool dup = false;
        for (int j = 0; j < gossipcount; j++)
            if (memcmp(gossip[j].nodename, n->name, KELVO_CLUSTER_NAMELEN) == 0) dup = true;
        // A repeated draw costs no try. The loop still ends, because while tries remain fewer
        // nodes have been used up than the table holds, so a new one will be drawn sooner or
        // later.
        if (dup) continue;
        fresh--;
        clusterMsgDataGossip *g = &gossip[gossipcount++];
        memcpy(g->nodename, n->name, KELVO_CLUSTER_NAMELEN);
        g->ping_sent = htonl(static_cast<uint32_t>(n->ping_sent));
        g->pong_received = htonl(static_cast<uint32_t>(n->pong_received));
        memcpy(g->ip, n->ip, sizeof(g->ip));
        g->port = htons(static_cast<uint16_t>(n->port));
        g->flags = htons(static_cast<uint16_t>(n->flags));
    }
    // The receiver recomputes this length from the entry count and drops the message if the two
    // differ, so the unused part of the buffer must not be counted or sent.
    uint32_t totlen = CLUSTERMSG_HDRLEN + sizeof(clusterMsgDataGossip) * gossipcount;
    hdr->count = htons(static_cast<uint16_t>(gossipcount));
    hdr->totlen = htonl(totlen);
    clusterSendMessage(link, buf, totlen);
}

/* Used by slave failover to announce a promotion at once. */
[[maybe_unused]] static void clusterBroadcastPong() {
    dictIterator *di = dictGetIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (!node->link) continue;
        if (node->flags & (KELVO_NODE_MYSELF | KELVO_NODE_HANDSHAKE)) continue;
        clusterSendPing(node->link, CLUSTERMSG_TYPE_PONG);
    }
    dictReleaseIterator(di);
}

// Tells the linked nodes that a node has failed by quorum, so they can mark it without collecting
// reports of their own.
static void clusterSendFail(const char *nodename) {
    clusterMsg msg;
    clusterBuildMessageHdr(&msg, CLUSTERMSG_TYPE_FAIL);
    memcpy(msg.data.about.nodename, nodename, KELVO_CLUSTER_NAMELEN);
    clusterBroadcastMessage(&msg, CLUSTERMSG_FAILLEN);
}

static void clusterSendPublish(clusterLink *link, robj *channel, robj *message) {
    // An object may be integer-encoded, and decoding gives one whose ptr is an sds string. The
    // parameters now name the decoded objects, and the two releases at the end drop the references
    // taken here.
    channel = getDecodedObject(channel);
    message = getDecodedObject(message);
    size_t channel_len = sdslen(static_cast<sds>(channel->ptr));
    size_t message_len = sdslen(static_cast<sds>(message->ptr));
    // The channel "news" and the message "hello" add 4 + 5 = 9 bytes to the fixed part. The
    // receiver checks the same sum.
    size_t totlen = CLUSTERMSG_PUBLISHLEN + channel_len + message_len;
    if (totlen > KELVO_CLUSTER_MAX_MSGLEN) {
        /* No peer would accept it: it is delivered on this node only. */
        kelvoLog(KELVO_WARNING, "PUBLISH message of %zu bytes is too large for the Cluster bus.",
                 totlen);
    } else {
        unsigned char stackbuf[4096];
        // Typical messages fit on the stack and cost no allocation; the comparison with stackbuf
        // at the end decides whether there is something to free.
        unsigned char *buf =
            totlen < sizeof(stackbuf) ? stackbuf : static_cast<unsigned char *>(zmalloc(totlen));
        clusterMsg hdr;
        clusterBuildMessageHdr(&hdr, CLUSTERMSG_TYPE_PUBLISH);
        hdr.totlen = htonl(static_cast<uint32_t>(totlen));
        hdr.data.publish.channel_len = htonl(static_cast<uint32_t>(channel_len));
        hdr.data.publish.message_len = htonl(static_cast<uint32_t>(message_len));
        memcpy(buf, &hdr, CLUSTERMSG_PUBLISHLEN);
        // Channel and message lie back to back, behind the header and the two 32-bit lengths, with
        // no separator: the lengths alone tell the receiver where one ends and the other begins.
        unsigned char *body = buf + CLUSTERMSG_HDRLEN + 8;
        memcpy(body, channel->ptr, channel_len);
        memcpy(body + channel_len, message->ptr, message_len);
        // Keeps uninitialised stack or heap bytes out of the tail of the message.
        memset(body + channel_len + message_len, 0, 8);
        if (link)
            clusterSendMessage(link, buf, totlen);
        else
            clusterBroadcastMessage(buf, totlen);
        if (buf != stackbuf) zfree(buf);
    }
    decrRefCount(channel);
    decrRefCount(message);
}

// A null link selects the broadcast to the linked nodes.
void clusterPropagatePublish(robj *channel, robj *message) {
    clusterSendPublish(nullptr, channel, message);
}

/* ---------------------------------------------------------------------------------------
 * Receiving */

/* The peer address of a link as text. A peer that resets the connection right after its
 * message leaves a socket without a peer address: that is the peer's doing, so it ends the
 * link (callers return 0), not the process. */
static bool nodeIp2String(char *buf, clusterLink *link) {
    int port;
    if (anetPeerToString(link->fd, buf, KELVO_CLUSTER_IPLEN, &port) == -1) {
        kelvoLog(KELVO_DEBUG, "I/O error reading from node link: %s", "no peer address");
        return false;
    }
    return true;
}

// Returns 1 when the address changed, which tells the caller to recompute and save. The IP comes
// from the socket and the port from the message header, because the source port of an inbound
// connection is not the one the peer listens on.
static int nodeUpdateAddressIfNeeded(clusterNode *node, clusterLink *link, int port) {
    // This server opened that link itself using the stored address, so it can reveal nothing new.
    if (link == node->link) return 0;
    char ip[KELVO_CLUSTER_IPLEN];
    if (!nodeIp2String(ip, link)) return 0;
    if (node->port == port && strcmp(ip, node->ip) == 0) return 0;
    memcpy(node->ip, ip, sizeof(ip));
    node->port = port;
    // The old link leads to the old address. With it gone, clusterCron connects to the new one on
    // its next run.
    if (node->link) freeClusterLink(node->link);
    kelvoLog(KELVO_WARNING, "Address updated for node %.40s, now %s:%d", node->name, node->ip,
             node->port);
    return 1;
}

// Promotes this node's own suspicion (PFAIL) to an agreed failure (FAIL). It needs both the local
// suspicion and enough reports from other masters, and it acts only on a master.
static void markNodeAsFailingIfNeeded(clusterNode *node) {
    if (!(myself()->flags & KELVO_NODE_MASTER)) return;
    if (!(node->flags & KELVO_NODE_PFAIL) || (node->flags & KELVO_NODE_FAIL)) return;
    int failures = clusterNodeFailureReportsCount(node);
    // The reports exclude this node's own view, which makes up the majority: with 5 masters, 5 / 2
    // = 2 reports plus this node are 3 of 5.
    if (failures < cs()->size / 2) return;
    kelvoLog(KELVO_NOTICE, "Marking node %.40s as failing (quorum reached).", node->name);
    node->flags &= ~KELVO_NODE_PFAIL;
    node->flags |= KELVO_NODE_FAIL;
    node->fail_time = time(nullptr);
    // Sent at once, so the other nodes learn of the failure without waiting for gossip to reach a
    // quorum on each of them.
    clusterSendFail(node->name);
    clusterUpdateState();
    clusterSaveConfigOrDie();
}

// Called when a node in FAIL has answered a ping. An answer alone does not clear the flag for a
// master, because its slots may be on their way to another node.
static void clearNodeFailureIfNeeded(clusterNode *node) {
    clusterAssert(node->flags & KELVO_NODE_FAIL, "node->flags & KELVO_NODE_FAIL");
    time_t now = time(nullptr);
    bool clear = false;
    // A slave serves no slots, so nothing can have been taken over from it and the flag can go at
    // once.
    if (node->flags & KELVO_NODE_SLAVE) {
        kelvoLog(KELVO_NOTICE, "Clear FAIL state for node %.40s: slave is already reachable.",
                 node->name);
        clear = true;
    } else if (node->numslots > 0 &&
               now - node->fail_time > static_cast<time_t>(server.cluster_node_timeout) * 2 + 10) {
        // With a timeout of 15 this is reached more than 15 * 2 + 10 = 40 seconds after the
        // failure. If the master still owns slots by then, nobody replaced it and it may resume
        // serving them.
        kelvoLog(KELVO_NOTICE,
                 "Clear FAIL state for node %.40s: is reachable again and nobody is serving its "
                 "slots after some time.",
                 node->name);
        clear = true;
    }
    if (clear) {
        node->flags &= ~KELVO_NODE_FAIL;
        clusterUpdateState();
        clusterSaveConfigOrDie();
    }
}

// Cuts the trailing comma and shortens the text to the caller's buffer if needed; used for the
// debug log.
static void representFlagsWords(char *out, size_t outlen, int flags) {
    sds s = representFlags(sdsempty(), flags);
    if (sdslen(s)) s[sdslen(s) - 1] = '\0';
    snprintf(out, outlen, "%s", s);
    sdsfree(s);
}

/* Whether a provisional node for this address exists already. Gossip about a node that
 * cannot be reached would otherwise add one more provisional node on every message that
 * mentions it, without bound. */
static bool clusterHandshakeInProgress(const char *ip, int port) {
    bool found = false;
    dictIterator *di = dictGetIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *n = static_cast<clusterNode *>(dictGetVal(de));
        // Compared by address, since provisional names are random and would not match anything.
        if ((n->flags & KELVO_NODE_HANDSHAKE) && n->port == port && !strcmp(n->ip, ip)) {
            found = true;
            break;
        }
    }
    dictReleaseIterator(di);
    return found;
}

// Learns about third nodes from a message. For a known node it takes newer pong times and failure
// opinions; for an unknown one it starts a handshake. The entry count was checked against the
// message length by expectedLength, so the walk stays inside the received bytes.
static void clusterProcessGossipSection(clusterMsg *hdr, clusterLink *link) {
    uint16_t count = ntohs(hdr->count);
    clusterMsgDataGossip *g = hdr->data.gossip;
    // On an outbound link the peer is the node that was dialled; otherwise it is looked up by name
    // and may be null. An unknown sender can neither report failures nor introduce new nodes.
    clusterNode *sender = link->node ? link->node : clusterLookupNode(hdr->sender);
    for (uint16_t i = 0; i < count; i++, g++) {
        int flags = ntohs(g->flags);
        char ip[17];
        memcpy(ip, g->ip, 16);
        // The wire field holds 16 bytes that need not end in a terminator, so the local copy has
        // one byte more.
        ip[16] = '\0';
        if (server.verbosity == KELVO_DEBUG) {
            char words[128];
            representFlagsWords(words, sizeof(words), flags);
            kelvoLog(KELVO_DEBUG, "GOSSIP %.40s %s:%d %s", g->nodename, ip, ntohs(g->port), words);
        }
        clusterNode *node = clusterLookupNode(g->nodename);
        if (node) {
            time_t pong = ntohl(g->pong_received);
            // Times move forward only, so old gossip cannot undo a fresher observation.
            if (node->pong_received < pong) {
                kelvoLog(KELVO_DEBUG, "Node pong_received updated by gossip");
                node->pong_received = pong;
            }
            // Only masters vote on failures, and what others think of this node itself is not
            // recorded.
            if (sender && (sender->flags & KELVO_NODE_MASTER) && node != myself()) {
                if (flags & (KELVO_NODE_FAIL | KELVO_NODE_PFAIL)) {
                    if (clusterNodeAddFailureReport(node, sender))
                        kelvoLog(KELVO_NOTICE, "Node %.40s reported node %.40s as not reachable.",
                                 sender->name, node->name);
                    // Checked on a refreshed report too: the reports may have been there before
                    // this node began to suspect the peer, and then no new report would arrive to
                    // trigger the decision.
                    markNodeAsFailingIfNeeded(node);
                } else if (clusterNodeDelFailureReport(node, sender)) {
                    kelvoLog(KELVO_NOTICE, "Node %.40s reported node %.40s is back online.",
                             sender->name, node->name);
                }
            }
        } else if (sender && !(flags & KELVO_NODE_NOADDR) &&
                   !clusterHandshakeInProgress(ip, ntohs(g->port))) {
            kelvoLog(KELVO_DEBUG, "Adding the new node");
            // The record starts under a random name instead of the one in the gossip. clusterCron
            // dials the address, and the real name is taken from the node's own reply in
            // clusterProcessPacket.
            node = createClusterNode(nullptr, KELVO_NODE_HANDSHAKE);
            memcpy(node->ip, ip, sizeof(ip)); /* 17 bytes, NUL-terminated */
            node->port = ntohs(g->port);
            clusterAddNode(node);
        }
    }
}

/* The length a message of a known type must have; 0 for types without a rule. */
static uint64_t expectedLength(const clusterMsg *hdr, uint16_t type, uint32_t totlen) {
    switch (type) {
    case CLUSTERMSG_TYPE_PING:
    case CLUSTERMSG_TYPE_PONG:
    case CLUSTERMSG_TYPE_MEET:
        // Computed in 64 bits, like the sum for PUBLISH below. Two 32-bit lengths near their
        // maximum would wrap around in 32 bits and could equal a small total.
        return CLUSTERMSG_HDRLEN + uint64_t{sizeof(clusterMsgDataGossip)} * ntohs(hdr->count);
    case CLUSTERMSG_TYPE_FAIL:
        return CLUSTERMSG_FAILLEN;
    case CLUSTERMSG_TYPE_PUBLISH:
        // Too short to contain the two lengths, so they must not be read. Returning the minimum,
        // which is larger than totlen, makes the caller's comparison fail and the message is
        // dropped.
        if (totlen < CLUSTERMSG_PUBLISHLEN) return CLUSTERMSG_PUBLISHLEN;
        return CLUSTERMSG_PUBLISHLEN + uint64_t{ntohl(hdr->data.publish.channel_len)} +
               ntohl(hdr->data.publish.message_len);
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST:
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK:
        return CLUSTERMSG_HDRLEN;
    default:
        return 0;
    }
}

// Returns 1 if the link is still valid, also when the message was dropped, and 0 if the link was
// freed here. Length checks come first, then the part for PING and MEET, then the part shared by
// PING and PONG, and finally the remaining types.
int clusterProcessPacket(clusterLink *link) {
    auto *hdr = reinterpret_cast<clusterMsg *>(link->rcvbuf);
    size_t held = sdslen(link->rcvbuf);
    if (held < 8) return 1;
    uint32_t totlen = ntohl(hdr->totlen);
    uint16_t type = ntohs(hdr->type);
    kelvoLog(KELVO_DEBUG, "--- Processing packet of type %d, %lu bytes", type,
             static_cast<unsigned long>(totlen));

    if (totlen < 8 || totlen > held) return 1;
    /* Every rule below reads header fields: a message shorter than the header is dropped
     * whatever its type. */
    if (totlen < CLUSTERMSG_HDRLEN) return 1;
    uint64_t explen = expectedLength(hdr, type, totlen);
    // This check is what allows the code below to use counts and lengths from the message without
    // testing them again. A type without a rule gives 0 and passes, to be logged as unknown at the
    // end.
    if (explen && totlen != explen) return 1;

    clusterNode *sender = clusterLookupNode(hdr->sender);
    time_t now = time(nullptr);

    if (type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_MEET) {
        kelvoLog(KELVO_DEBUG, "Ping packet received: %p", static_cast<void *>(link));
        bool added = false;
        // MEET is the one message that lets a stranger in. The record gets the address seen on the
        // socket and the port from the header; a name already known needs no new record.
        if (type == CLUSTERMSG_TYPE_MEET && !sender) {
            char ip[KELVO_CLUSTER_IPLEN];
            if (!nodeIp2String(ip, link)) {
                freeClusterLink(link);
                return 0;
            }
            clusterNode *node = createClusterNode(nullptr, KELVO_NODE_HANDSHAKE);
            memcpy(node->ip, ip, sizeof(ip));
            node->port = ntohs(hdr->port);
            clusterAddNode(node);
            added = true;
        }
        clusterProcessGossipSection(hdr, link);
        // The reply uses the link the message came in on, which works for senders this node has no
        // link to yet.
        clusterSendPing(link, CLUSTERMSG_TYPE_PONG);
        if (added) clusterSaveConfigOrDie();
        // A MEET proves nothing about the sender's identity. The provisional node is dialled by
        // clusterCron, and the handshake completes on that outbound link.
        if (type == CLUSTERMSG_TYPE_MEET) return 1;
    }

    if (type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_PONG) {
        kelvoLog(KELVO_DEBUG, "%s packet received: %p",
                 type == CLUSTERMSG_TYPE_PING ? "ping" : "pong", static_cast<void *>(link));
        bool update_state = false, update_config = false;
        // Only outbound links have a node, so here the message answers a connection this server
        // made and can be checked against the node it meant to reach.
        if (link->node) {
            if (link->node->flags & KELVO_NODE_HANDSHAKE) {
                // The provisional node turned out to be one already in the table under its real
                // name. Its address is refreshed, and the duplicate is removed along with this
                // link, hence the return of 0.
                if (sender) {
                    kelvoLog(KELVO_WARNING,
                             "Handshake error: we already know node %.40s, updating the address "
                             "if needed.",
                             sender->name);
                    if (nodeUpdateAddressIfNeeded(sender, link, ntohs(hdr->port))) {
                        clusterUpdateState();
                        clusterSaveConfigOrDie();
                    }
                    /* The provisional record may already be named by CLUSTER SETSLOT:
                     * forget it everywhere (this frees the link too). */
                    clusterDelNode(link->node);
                    clusterUpdateState();
                    clusterSaveConfigOrDie();
                    return 0;
                }
                // The first answer supplies the real name, which replaces the random placeholder
                // in both the record and the table.
                clusterRenameNode(link->node, hdr->sender);
                kelvoLog(KELVO_DEBUG, "Handshake with node %.40s completed.", link->node->name);
                link->node->flags &= ~KELVO_NODE_HANDSHAKE;
                // Just the role is taken over from the sender. Flags such as PFAIL or FAIL are
                // this node's own judgement and must not be set by the peer.
                link->node->flags |= ntohs(hdr->flags) & (KELVO_NODE_MASTER | KELVO_NODE_SLAVE);
                update_config = true;
            } else if (memcmp(link->node->name, hdr->sender, KELVO_CLUSTER_NAMELEN) != 0) {
                kelvoLog(KELVO_DEBUG, "PONG contains mismatching sender ID");
                // Another node now answers at this address, so the stored one is wrong. It is
                // erased and NOADDR keeps clusterCron from dialling it, until a ping from the node
                // itself shows where it is.
                link->node->flags |= KELVO_NODE_NOADDR;
                link->node->ip[0] = '\0';
                link->node->port = 0;
                freeClusterLink(link);
                return 0;
            }
        }
        // A PING that arrives on a link the peer opened shows its current address, so a node that
        // moved is followed without operator action.
        if (type == CLUSTERMSG_TYPE_PING && sender && !(sender->flags & KELVO_NODE_HANDSHAKE) &&
            nodeUpdateAddressIfNeeded(sender, link, ntohs(hdr->port))) {
            update_state = update_config = true;
        }
        if (type == CLUSTERMSG_TYPE_PONG && link->node) {
            clusterNode *n = link->node;
            n->pong_received = now;
            // Zero means that no ping is outstanding, which makes the node eligible for the next
            // one and stops its timeout clock.
            n->ping_sent = 0;
            // A suspicion is local and ends with a single answer, whereas an agreed failure goes
            // through the rules of clearNodeFailureIfNeeded.
            if (n->flags & KELVO_NODE_PFAIL) {
                n->flags &= ~KELVO_NODE_PFAIL;
                update_state = true;
            } else if (n->flags & KELVO_NODE_FAIL) {
                clearNodeFailureIfNeeded(n);
            }
        }
        /* The sender may be the node this link led to, just renamed. */
        if (!sender && link->node && !memcmp(link->node->name, hdr->sender, KELVO_CLUSTER_NAMELEN))
            sender = link->node;
        if (sender && sender != myself()) {
            if (!nameIsZero(hdr->slaveof)) {
                if (sender->flags & KELVO_NODE_MASTER) {
                    // A slave owns no slots, so a master that reports itself as a slave gives up
                    // its own. They become unassigned and free for the new master to claim.
                    clusterDelNodeSlots(sender);
                    sender->flags = (sender->flags & ~KELVO_NODE_MASTER) | KELVO_NODE_SLAVE;
                    clusterNodeResetSlaves(sender);
                    update_state = update_config = true;
                }
                clusterNode *master = clusterLookupNode(hdr->slaveof);
                /* A master this node does not know yet cannot be attached to; the old
                 * relation stays until gossip brings the master in. */
                if (master && master != sender && sender->slaveof != master) {
                    // Leaves the old master's list before joining the new one, keeping slaveof and
                    // the slave arrays consistent with each other.
                    if (sender->slaveof) clusterNodeRemoveSlave(sender->slaveof, sender);
                    clusterNodeAddSlave(master, sender);
                    sender->slaveof = master;
                }
            } else {
                if (sender->flags & KELVO_NODE_SLAVE) {
                    // Saved before slaveof is cleared, because the promotion test below has to
                    // know whose place the sender took.
                    clusterNode *oldmaster = sender->slaveof;
                    if (oldmaster) clusterNodeRemoveSlave(oldmaster, sender);
                    sender->flags = (sender->flags & ~KELVO_NODE_SLAVE) | KELVO_NODE_MASTER;
                    sender->slaveof = nullptr;
                    update_state = update_config = true;
                    if (ntohs(hdr->flags) & KELVO_NODE_PROMOTED && oldmaster) {
                        if (oldmaster == myself()) {
                            kelvoLog(KELVO_WARNING,
                                     "One of my slaves took my place. Reconfiguring myself as a "
                                     "replica of %.40s",
                                     sender->name);
                            // clusterSetMaster asserts that this node owns no slots, so they go
                            // first. Being unassigned, they can be claimed by the sender in the
                            // slot loop below, while this same message is processed.
                            clusterDelNodeSlots(myself());
                            clusterSetMaster(sender);
                        }
                        // Does not also fire after the branch above: this node then already
                        // follows the sender, and the old master was this node itself.
                        if ((myself()->flags & KELVO_NODE_SLAVE) &&
                            myself()->slaveof == oldmaster) {
                            kelvoLog(KELVO_WARNING,
                                     "One of the slaves failed over my master. Reconfiguring "
                                     "myself as a replica of %.40s",
                                     sender->name);
                            clusterDelNodeSlots(myself());
                            clusterSetMaster(sender);
                        }
                    }
                }
                // The bitmap comparison skips the walk over 16384 slots in the usual case that
                // nothing changed.
                if ((sender->flags & KELVO_NODE_MASTER) &&
                    memcmp(hdr->myslots, sender->slots, sizeof(hdr->myslots)) != 0) {
                    for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++) {
                        if (!bitmapTestBit(hdr->myslots, j)) continue;
                        if (cs()->slots[j] == sender) continue;
                        // A claim succeeds for a slot without an owner or one whose owner has
                        // failed; a working owner keeps its slot whatever the sender says. Slots
                        // the sender has stopped claiming are not released here.
                        if (cs()->slots[j] == nullptr ||
                            (cs()->slots[j]->flags & KELVO_NODE_FAIL)) {
                            // Does nothing for an unassigned slot, and otherwise frees it from the
                            // failed owner so that clusterAddSlot will accept it.
                            clusterDelSlot(j);
                            clusterAddSlot(sender, j);
                            update_state = update_config = true;
                        }
                    }
                }
            }
        }
        // Runs after the role changes, because failure reports count only if the sender is a
        // master at this moment.
        clusterProcessGossipSection(hdr, link);
        // The flags gather the changes made above, so the state is recomputed before the save and
        // each happens at most once at this point.
        if (update_state) clusterUpdateState();
        if (update_config) clusterSaveConfigOrDie();
        return 1;
    }

    switch (type) {
    case CLUSTERMSG_TYPE_FAIL:
        // Accepted from any known node without a local quorum, as the sender has already reached
        // one. A claim that this node itself has failed is ignored.
        if (sender) {
            clusterNode *failing = clusterLookupNode(hdr->data.about.nodename);
            if (failing && failing != myself() && !(failing->flags & KELVO_NODE_FAIL)) {
                kelvoLog(KELVO_NOTICE, "FAIL message received from %.40s about %.40s", hdr->sender,
                         hdr->data.about.nodename);
                failing->flags |= KELVO_NODE_FAIL;
                failing->fail_time = now;
                failing->flags &= ~KELVO_NODE_PFAIL;
                clusterUpdateState();
                clusterSaveConfigOrDie();
            }
        }
        break;
    case CLUSTERMSG_TYPE_PUBLISH: {
        // Without local subscribers there is nobody to deliver to, so the two objects are not
        // created.
        if (dictSize(server.pubsub_channels) == 0 && listLength(server.pubsub_patterns) == 0) break;
        uint32_t channel_len = ntohl(hdr->data.publish.channel_len);
        uint32_t message_len = ntohl(hdr->data.publish.message_len);
        const char *body = reinterpret_cast<const char *>(hdr->data.publish.bulk_data);
        // Both lengths were checked against the message size, so the channel and the message that
        // follows it lie inside the buffer. The objects are released after delivery.
        robj *channel = createStringObject(body, channel_len);
        robj *message = createStringObject(body + channel_len, message_len);
        pubsubPublishMessage(channel, message);
        decrRefCount(channel);
        decrRefCount(message);
        break;
    }
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST:
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK:
        /* Slave failover answers these; until then they are accepted and ignored. */
        break;
    default:
        kelvoLog(KELVO_WARNING, "Received unknown packet type: %d", type);
        break;
    }
    return 1;
}

/* ---------------------------------------------------------------------------------------
 * Bus timer */

void clusterCron() {
    bool update_state = false;
    // A failed link is freed during these walks and records are changed, so the safe form of the
    // iterator is used.
    dictIterator *di = dictGetSafeIterator(cs()->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        if (node->flags & (KELVO_NODE_MYSELF | KELVO_NODE_NOADDR)) continue;
        if (node->link) continue;
        // The connection may still be in progress when this returns. The first message waits in
        // the send buffer until the socket becomes writable. If the attempt fails here, the next
        // run tries again.
        int fd =
            anetTcpNonBlockConnect(server.neterr, node->ip, node->port + KELVO_CLUSTER_PORT_INCR);
        if (fd == -1) continue;
        clusterLink *link = createClusterLink(node);
        link->fd = fd;
        node->link = link;
        aeCreateFileEvent(server.el, fd, AE_READABLE, clusterReadHandler, link);
        // Sending the ping would restart the clock and a dead node that is redialled again and
        // again would never time out. If a ping has been unanswered since second 100 and the link
        // is rebuilt at 110, the time stays 100, so with a timeout of 15 suspicion begins at 116.
        time_t old_ping_sent = node->ping_sent;
        clusterSendPing(link, (node->flags & KELVO_NODE_MEET) ? CLUSTERMSG_TYPE_MEET
                                                              : CLUSTERMSG_TYPE_PING);
        if (old_ping_sent) node->ping_sent = old_ping_sent;
        // MEET is sent on the first connection alone; later ones use PING, as the peer has been
        // asked to add this node by then.
        node->flags &= ~KELVO_NODE_MEET;
        kelvoLog(KELVO_DEBUG, "Connecting with Node %.40s at %s:%d", node->name, node->ip,
                 node->port + KELVO_CLUSTER_PORT_INCR);
    }
    dictReleaseIterator(di);

    clusterNode *min_pong_node = nullptr;
    // Five random draws and one ping keep the cost per run constant however large the cluster is.
    // Of the nodes drawn, the one heard from least recently wins.
    for (int j = 0; j < 5 && dictSize(cs()->nodes); j++) {
        de = dictGetRandomKey(cs()->nodes);
        auto *this_node = static_cast<clusterNode *>(dictGetVal(de));
        if (this_node->link == nullptr || this_node->ping_sent != 0) continue;
        if (this_node->flags & (KELVO_NODE_MYSELF | KELVO_NODE_HANDSHAKE)) continue;
        if (!min_pong_node || min_pong_node->pong_received > this_node->pong_received)
            min_pong_node = this_node;
    }
    if (min_pong_node) {
        kelvoLog(KELVO_DEBUG, "Pinging node %.40s", min_pong_node->name);
        clusterSendPing(min_pong_node->link, CLUSTERMSG_TYPE_PING);
    }

    time_t timeout = server.cluster_node_timeout;
    di = dictGetSafeIterator(cs()->nodes);
    while ((de = dictNext(di)) != nullptr) {
        auto *node = static_cast<clusterNode *>(dictGetVal(de));
        time_t now = time(nullptr);
        if (node->flags & (KELVO_NODE_MYSELF | KELVO_NODE_NOADDR | KELVO_NODE_HANDSHAKE)) continue;
        // The connection itself may be broken while the node is fine. With a timeout of 15, a link
        // older than 15 seconds whose ping has waited more than 7 is closed, leaving time to
        // reconnect before the node is suspected.
        if (node->link && now - node->link->ctime > timeout && node->ping_sent &&
            now - node->ping_sent > timeout / 2 && node->pong_received < node->ping_sent) {
            freeClusterLink(node->link);
        }
        // The random draws can miss a node for a long time. This makes sure that a linked one is
        // pinged once its last answer is older than half the timeout.
        if (node->link && node->ping_sent == 0 && (now - node->pong_received) > timeout / 2) {
            clusterSendPing(node->link, CLUSTERMSG_TYPE_PING);
            continue;
        }
        // Sets a local suspicion only; gossip spreads it, and the other masters' reports decide
        // whether it becomes FAIL. The state is recomputed because suspected masters count as
        // unreachable in the majority test.
        if (node->ping_sent && now - node->ping_sent > timeout &&
            !(node->flags & (KELVO_NODE_PFAIL | KELVO_NODE_FAIL))) {
            kelvoLog(KELVO_DEBUG, "*** NODE %.40s possibly failing", node->name);
            node->flags |= KELVO_NODE_PFAIL;
            update_state = true;
        }
    }
    dictReleaseIterator(di);

    clusterNode *me = myself();
    // The nodes file restores the slave role and the master, but not the running replication. It
    // is started here, once the master's address is known.
    if ((me->flags & KELVO_NODE_SLAVE) && server.masterhost == nullptr && me->slaveof &&
        !(me->slaveof->flags & KELVO_NODE_NOADDR)) {
        replicationSetMaster(me->slaveof->ip, me->slaveof->port);
    }
    /* Slave failover (clusterHandleSlaveFailover) attaches here. */
    if (update_state) clusterUpdateState();
}

/* ---------------------------------------------------------------------------------------
 * Slot-to-key index */

void slotToKeyAdd(robj *key) {
    // The index is a skiplist with the slot as score and the key as member, so the keys of one
    // slot lie next to each other and can be listed or counted without scanning the database.
    sds s = static_cast<sds>(key->ptr);
    unsigned int slot = keyHashSlot(s, sdslen(s));
    /* The index keeps a key object of its own: argument objects may be reused or rewritten. */
    zslInsert(cs()->slots_to_keys, slot, createStringObject(s, sdslen(s)));
}

// The slot is computed again from the key's bytes, and the entry is found by slot and key content,
// as the stored object is a different one from the argument.
void slotToKeyDel(robj *key) {
    sds s = static_cast<sds>(key->ptr);
    unsigned int slot = keyHashSlot(s, sdslen(s));
    zslDelete(cs()->slots_to_keys, slot, key);
}

// Replaces the list as a whole, which must go together with emptying the database or the counts
// would include keys that no longer exist.
void slotToKeyFlush() {
    zslFree(cs()->slots_to_keys);
    cs()->slots_to_keys = zslCreate();
}

// Stores up to count keys, in index order, and returns how many. The pointers belong to the index
// and no reference is taken, so they are valid only until the keys are removed from it.
unsigned int getKeysInSlot(unsigned int hashslot, robj **keys, unsigned int count) {
    zrangespec range{static_cast<double>(hashslot), static_cast<double>(hashslot), 0, 0};
    zskiplistNode *n = zslFirstInRange(cs()->slots_to_keys, &range);
    unsigned int j = 0;
    while (n && n->score == hashslot && j < count) {
        keys[j++] = n->obj;
        n = n->level[0].forward;
    }
    return j;
}

// Counts by position instead of walking the slot: if its first key has rank 11 and its last has
// rank 15, the slot holds 15 - 11 + 1 = 5 keys. An empty slot has no first entry and returns
// before the ranks are read.
unsigned int countKeysInSlot(unsigned int hashslot) {
    zskiplist *zsl = cs()->slots_to_keys;
    zrangespec range{static_cast<double>(hashslot), static_cast<double>(hashslot), 0, 0};
    zskiplistNode *first = zslFirstInRange(zsl, &range);
    if (!first) return 0;
    zskiplistNode *last = zslLastInRange(zsl, &range);
    unsigned long rank1 = zslGetRank(zsl, first->score, first->obj);
    unsigned long rank2 = zslGetRank(zsl, last->score, last->obj);
    return static_cast<unsigned int>(rank2 - rank1 + 1);
}

/* ---------------------------------------------------------------------------------------
 * Routing */

/* The slot of a key object; arguments normally hold their bytes, but an integer-encoded one
 * is decoded rather than read as bytes. */
static unsigned int keyObjectSlot(robj *key) {
    if (key->encoding != KELVO_ENCODING_INT) {
        sds k = static_cast<sds>(key->ptr);
        return keyHashSlot(k, sdslen(k));
    }
    robj *d = getDecodedObject(key);
    sds k = static_cast<sds>(d->ptr);
    unsigned int slot = keyHashSlot(k, sdslen(k));
    decrRefCount(d);
    return slot;
}

clusterNode *getNodeByQuery(kelvoClient *c, kelvoCommand *cmd, robj **argv, int argc, int *hashslot,
                            int *ask) {
    // Finds the node that should run a command. Null means it names different keys, and this node
    // is returned when there is no key. A single command is wrapped as a transaction of one, so
    // that EXEC and plain commands share the loop below.
    clusterNode *n = nullptr;
    robj *firstkey = nullptr;
    multiState ms, *msp;
    multiCmd mc;
    if (cmd->name[0] == 'e' && !strcmp(cmd->name, "exec")) {
        // Without an open transaction, or with an empty one, there are no keys to route. hashslot
        // and ask are not written on this path, so the caller has to initialise them.
        if (!(c->flags & KELVO_MULTI) || c->mstate.count == 0) return myself();
        msp = &c->mstate;
    } else {
        ms.commands = &mc;
        ms.count = 1;
        mc.argv = argv;
        mc.argc = argc;
        mc.cmd = cmd;
        msp = &ms;
    }
    int slot = 0;
    bool multikey = false;
    /* Returns false when a key differs from the first one. */
    auto visit = [&](robj *thiskey) {
        // The first key decides the slot and its owner. The assertion needs that slot to be
        // assigned, which holds when the cluster state is OK; clusterRedirectIfNeeded refuses
        // commands before this call if it is not.
        if (firstkey == nullptr) {
            firstkey = thiskey;
            slot = static_cast<int>(keyObjectSlot(thiskey));
            n = cs()->slots[slot];
            clusterAssert(n != nullptr, "n != NULL");
            return true;
        }
        // The same key may appear more than once, but two different keys are refused even if they
        // hash to one slot.
        return equalStringObjects(firstkey, thiskey) != 0;
    };
    for (int i = 0; i < msp->count && !multikey; i++) {
        kelvoCommand *mcmd = msp->commands[i].cmd;
        robj **margv = msp->commands[i].argv;
        int margc = msp->commands[i].argc;
        if (mcmd->getkeys_proc == nullptr || mcmd->getkeys_proc == noPreloadGetKeys) {
            /* Key positions straight from the table: this runs for every keyed command, so
             * it allocates nothing. A line shorter than its key positions has no keys. */
            if (mcmd->firstkey == 0) continue;
            // A negative last position counts from the end: with 5 arguments, -1 gives index 4. A
            // key step of 2 starting at 1 then visits indexes 1 and 3, passing over the values in
            // between.
            int last = mcmd->lastkey < 0 ? margc + mcmd->lastkey : mcmd->lastkey;
            if (last >= margc) continue;
            for (int j = mcmd->firstkey; j <= last && !multikey; j += mcmd->keystep)
                multikey = !visit(margv[j]);
            continue;
        }
        int numkeys;
        // Commands whose key positions depend on their arguments need an allocated list. It is
        // freed also when the loop stops early on a second key.
        int *keyindex = getKeysFromCommand(mcmd, margv, margc, &numkeys, 0);
        for (int j = 0; j < numkeys && !multikey; j++)
            multikey = !visit(margv[keyindex[j]]);
        getKeysFreeResult(keyindex);
    }
    if (multikey) return nullptr;
    if (ask) *ask = 0;
    if (firstkey == nullptr) return myself();
    if (hashslot) *hashslot = slot;
    // During a migration the owner still serves the keys it holds. A key that is absent has either
    // moved or is new, and both belong at the target, so the client is sent there with ASK.
    if (n == myself() && cs()->migrating_slots_to[slot] != nullptr) {
        if (dictFind(server.db[0].dict, firstkey->ptr) == nullptr) {
            if (ask) *ask = 1;
            return cs()->migrating_slots_to[slot];
        }
    }
    // The importing node is not the owner yet, so it serves the slot only to clients that were
    // sent here by ASK and said so. Others are directed to the current owner.
    if (cs()->importing_slots_from[slot] != nullptr &&
        ((c->flags & KELVO_ASKING) || (cmd->flags & KELVO_CMD_ASKING))) {
        return myself();
    }
    return n;
}

// Returns 1 when a reply has been sent, in which case the command must not run, and 0 when it may
// proceed here. Commands from this server's master are exempt, because a replica has to apply them
// although it owns no slots.
int clusterRedirectIfNeeded(kelvoClient *c) {
    if (!server.cluster_enabled || (c->flags & KELVO_MASTER)) return 0;
    // Commands without keys work on any node, even while the cluster is down, so that clients can
    // still ask what is wrong.
    if (c->cmd->getkeys_proc == nullptr && c->cmd->firstkey == 0) return 0;
    clusterState *st = cs();
    if (st->state == KELVO_CLUSTER_OK) {
        /* The common case, checked without the general walk: one key at a fixed position,
         * in a slot this node serves and is not migrating. */
        kelvoCommand *cmd = c->cmd;
        if ((cmd->getkeys_proc == nullptr || cmd->getkeys_proc == noPreloadGetKeys) &&
            cmd->firstkey == cmd->lastkey && cmd->firstkey < c->argc) {
            unsigned int slot = keyObjectSlot(c->argv[cmd->firstkey]);
            if (st->slots[slot] == st->myself && st->migrating_slots_to[slot] == nullptr) return 0;
        }
    }
    if (st->state != KELVO_CLUSTER_OK) {
        addReplySds(c, sdsnew("-CLUSTERDOWN The cluster is down. Use CLUSTER INFO for more "
                              "information\r\n"));
        return 1;
    }
    int hashslot = 0, ask = 0;
    clusterNode *n = getNodeByQuery(c, c->cmd, c->argv, c->argc, &hashslot, &ask);
    if (n == nullptr) {
        addReplyError(c, "Multi keys request invalid in cluster");
        return 1;
    }
    if (n != myself()) {
        // MOVED tells the client that the slot has a different owner, so it should update its slot
        // map. ASK concerns this one request during a migration and leaves the map alone.
        addReplySds(c, sdscatprintf(sdsempty(), "-%s %d %s:%d\r\n", ask ? "ASK" : "MOVED", hashslot,
                                    n->ip, n->port));
        return 1;
    }
    return 0;
}

/* ---------------------------------------------------------------------------------------
 * CLUSTER and ASKING */

static int getSlotOrReply(kelvoClient *c, robj *o) {
    // Returns -1 after sending the error itself, so callers must return without another reply.
    long long slot;
    if (getLongLongFromObject(o, &slot) != KELVO_OK || slot < 0 || slot >= KELVO_CLUSTER_SLOTS) {
        addReplyError(c, "Invalid or out of range slot");
        return -1;
    }
    return static_cast<int>(slot);
}

static sds clusterGenInfo() {
    int assigned = 0, ok = 0, pfail = 0, fail = 0;
    for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++) {
        clusterNode *n = cs()->slots[j];
        if (!n) continue;
        assigned++;
        // FAIL is tested first, so each assigned slot falls in exactly one group and ok, pfail and
        // fail add up to assigned.
        if (n->flags & KELVO_NODE_FAIL)
            fail++;
        else if (n->flags & KELVO_NODE_PFAIL)
            pfail++;
        else
            ok++;
    }
    return sdscatprintf(sdsempty(),
                        "cluster_state:%s\r\ncluster_slots_assigned:%d\r\ncluster_slots_ok:%d\r\n"
                        "cluster_slots_pfail:%d\r\ncluster_slots_fail:%d\r\n"
                        "cluster_known_nodes:%lu\r\ncluster_size:%d\r\n",
                        cs()->state == KELVO_CLUSTER_OK ? "ok" : "fail", assigned, ok, pfail, fail,
                        static_cast<unsigned long>(dictSize(cs()->nodes)), cs()->size);
}

static void clusterAddDelSlots(kelvoClient *c, bool del) {
    // One bit per slot, 2048 bytes in all, records the slots named so far. Nothing is changed
    // until the whole list has passed, so a command either applies completely or not at all.
    unsigned char named[KELVO_CLUSTER_SLOTS / 8] = {};
    for (int j = 2; j < c->argc; j++) {
        if (getSlotOrReply(c, c->argv[j]) == -1) return;
    }
    for (int j = 2; j < c->argc; j++) {
        int slot = getSlotOrReply(c, c->argv[j]);
        if (del && cs()->slots[slot] == nullptr) {
            addReplyErrorFormat(c, "Slot %d is already unassigned", slot);
            return;
        }
        if (!del && cs()->slots[slot]) {
            addReplyErrorFormat(c, "Slot %d is already busy", slot);
            return;
        }
        if (bitmapTestBit(named, slot)) {
            addReplyErrorFormat(c, "Slot %d specified multiple times", slot);
            return;
        }
        bitmapSetBit(named, slot);
    }
    for (int j = 0; j < KELVO_CLUSTER_SLOTS; j++) {
        if (!bitmapTestBit(named, j)) continue;
        // An explicit assignment or removal overrides an import that was in progress for the slot.
        cs()->importing_slots_from[j] = nullptr;
        int retval = del ? clusterDelSlot(j) : clusterAddSlot(myself(), j);
        // Cannot fail after the checks above, as no other code runs between them and this loop.
        kelvoAssert(retval == KELVO_OK);
    }
    clusterUpdateState();
    clusterSaveConfigOrDie();
    addReply(c, shared.ok);
}

static void clusterSetSlot(kelvoClient *c) {
    // Steps of moving a slot: IMPORTING is set on the receiver, MIGRATING on the owner, keys are
    // moved, and NODE then settles ownership. Each branch either returns after an error or falls
    // through to the shared recompute, save and OK at the end.
    int slot = getSlotOrReply(c, c->argv[2]);
    if (slot == -1) return;
    const char *action = static_cast<const char *>(c->argv[3]->ptr);
    clusterNode *me = myself();
    if (!strcasecmp(action, "migrating") && c->argc == 5) {
        // Only the owner can hand a slot away, and in the branch below only a node that does not
        // own it can import it.
        if (cs()->slots[slot] != me) {
            addReplyErrorFormat(c, "I'm not the owner of hash slot %u", slot);
            return;
        }
        clusterNode *n = lookupNodeArg(c->argv[4]);
        if (!n) {
            addReplyErrorFormat(c, "I don't know about node %s",
                                static_cast<char *>(c->argv[4]->ptr));
            return;
        }
        cs()->migrating_slots_to[slot] = n;
    } else if (!strcasecmp(action, "importing") && c->argc == 5) {
        if (cs()->slots[slot] == me) {
            addReplyErrorFormat(c, "I'm already the owner of hash slot %u", slot);
            return;
        }
        clusterNode *n = lookupNodeArg(c->argv[4]);
        if (!n) {
            addReplyErrorFormat(c, "I don't know about node %s",
                                static_cast<char *>(c->argv[4]->ptr));
            return;
        }
        cs()->importing_slots_from[slot] = n;
    } else if (!strcasecmp(action, "stable") && c->argc == 4) {
        // Cancels a migration in either direction without changing the owner.
        cs()->importing_slots_from[slot] = nullptr;
        cs()->migrating_slots_to[slot] = nullptr;
    } else if (!strcasecmp(action, "node") && c->argc == 5) {
        clusterNode *n = lookupNodeArg(c->argv[4]);
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", static_cast<char *>(c->argv[4]->ptr));
            return;
        }
        // Giving the slot away while keys remain would strand them: clients would be redirected to
        // the new owner, which does not have them.
        if (cs()->slots[slot] == me && n != me) {
            if (countKeysInSlot(slot) != 0) {
                addReplyErrorFormat(c,
                                    "Can't assign hashslot %d to a different node while I still "
                                    "hold keys for this hash slot.",
                                    slot);
                return;
            }
        }
        // Assigning the slot ends the move, so the owner drops its migrating mark and, below, the
        // receiver drops its importing mark. A leftover mark would keep producing ASK redirects or
        // accepting ASKING requests.
        if (cs()->slots[slot] == me && cs()->migrating_slots_to[slot])
            cs()->migrating_slots_to[slot] = nullptr;
        if (n == me && cs()->importing_slots_from[slot]) cs()->importing_slots_from[slot] = nullptr;
        // clusterAddSlot refuses a slot that has an owner, so it is released first; for an
        // unassigned slot this has no effect.
        clusterDelSlot(slot);
        clusterAddSlot(n, slot);
    } else {
        addReplyError(c, "Invalid CLUSTER SETSLOT action or number of arguments");
        return;
    }
    clusterUpdateState();
    clusterSaveConfigOrDie();
    addReply(c, shared.ok);
}

void clusterCommand(kelvoClient *c) {
    if (!server.cluster_enabled) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    // A subcommand matches by name and argument count together, so a known name with the wrong
    // number of arguments ends in the general error at the bottom.
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    clusterNode *me = myself();

    if (!strcasecmp(sub, "meet") && c->argc == 4) {
        const char *ip = static_cast<const char *>(c->argv[2]->ptr);
        long long port;
        // Large enough for either address family, since an IPv6 address is the longer one.
        unsigned char addrbuf[sizeof(struct in6_addr)];
        int family;
        if (inet_pton(AF_INET, ip, addrbuf) == 1)
            family = AF_INET;
        else if (inet_pton(AF_INET6, ip, addrbuf) == 1)
            family = AF_INET6;
        else {
            addReplyError(c, "Invalid IP address in MEET");
            return;
        }
        if (getLongLongFromObjectOrReply(c, c->argv[3], &port, nullptr) != KELVO_OK) return;
        // The limit is below 65535 because the bus port is a fixed increment above the client port
        // and must be a valid port as well.
        if (port < 0 || port > 55535) {
            addReplyError(c, "Invalid TCP port specified");
            return;
        }
        // Records the address and returns: clusterCron connects later and sends the MEET. The OK
        // reply therefore does not mean that the node was reached.
        clusterNode *n = createClusterNode(nullptr, KELVO_NODE_HANDSHAKE | KELVO_NODE_MEET);
        // Converting back from binary stores the address in one standard spelling, so that later
        // string comparisons of addresses match.
        inet_ntop(family, addrbuf, n->ip, sizeof(n->ip));
        n->port = static_cast<int>(port);
        clusterAddNode(n);
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "nodes") && c->argc == 2) {
        sds ci = clusterGenNodesDescription();
        addReplyBulkCBuffer(c, ci, sdslen(ci));
        sdsfree(ci);
    } else if (!strcasecmp(sub, "flushslots") && c->argc == 2) {
        // Dropping the slots while keys exist would leave data that no client is routed to.
        if (dictSize(server.db[0].dict) != 0) {
            addReplyError(c, "DB must be empty to perform CLUSTER FLUSHSLOTS.");
            return;
        }
        clusterDelNodeSlots(me);
        clusterUpdateState();
        clusterSaveConfigOrDie();
        addReply(c, shared.ok);
    } else if ((!strcasecmp(sub, "addslots") || !strcasecmp(sub, "delslots")) && c->argc >= 3) {
        clusterAddDelSlots(c, !strcasecmp(sub, "delslots"));
    } else if (!strcasecmp(sub, "setslot") && c->argc >= 4) {
        clusterSetSlot(c);
    } else if (!strcasecmp(sub, "info") && c->argc == 2) {
        sds info = clusterGenInfo();
        addReplyBulkCBuffer(c, info, sdslen(info));
        sdsfree(info);
    } else if (!strcasecmp(sub, "keyslot") && c->argc == 3) {
        sds key = static_cast<sds>(c->argv[2]->ptr);
        addReplyLongLong(c, keyHashSlot(key, sdslen(key)));
    } else if (!strcasecmp(sub, "countkeysinslot") && c->argc == 3) {
        long long slot;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &slot, nullptr) != KELVO_OK) return;
        if (slot < 0 || slot >= KELVO_CLUSTER_SLOTS) {
            addReplyError(c, "Invalid slot");
            return;
        }
        addReplyLongLong(c, countKeysInSlot(static_cast<unsigned int>(slot)));
    } else if (!strcasecmp(sub, "getkeysinslot") && c->argc == 4) {
        long long slot, maxkeys;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &slot, nullptr) != KELVO_OK) return;
        if (getLongLongFromObjectOrReply(c, c->argv[3], &maxkeys, nullptr) != KELVO_OK) return;
        if (slot < 0 || slot >= KELVO_CLUSTER_SLOTS || maxkeys < 0) {
            addReplyError(c, "Invalid slot or number of keys");
            return;
        }
        /* No more keys than the slot holds: the count is the client's and may be huge. */
        unsigned int inslot = countKeysInSlot(static_cast<unsigned int>(slot));
        if (maxkeys > inslot) maxkeys = inslot;
        // Room for at least one pointer, so the request is not for zero bytes when the slot is
        // empty.
        auto **keys = static_cast<robj **>(zmalloc(sizeof(robj *) * (maxkeys ? maxkeys : 1)));
        unsigned int numkeys = getKeysInSlot(static_cast<unsigned int>(slot), keys,
                                             static_cast<unsigned int>(maxkeys));
        addReplyMultiBulkLen(c, numkeys);
        for (unsigned int j = 0; j < numkeys; j++)
            addReplyBulk(c, keys[j]);
        // Frees the array alone; the key objects belong to the index.
        zfree(keys);
    } else if (!strcasecmp(sub, "forget") && c->argc == 3) {
        clusterNode *n = lookupNodeArg(c->argv[2]);
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", static_cast<char *>(c->argv[2]->ptr));
            return;
        }
        /* Removing this node itself, or the master it replicates, would leave the view
         * pointing at a freed record. */
        if (n == me) {
            addReplyError(c, "Can't forget myself");
            return;
        }
        if ((me->flags & KELVO_NODE_SLAVE) && me->slaveof == n) {
            addReplyError(c, "Can't forget my master");
            return;
        }
        // A peer that still knows the node can bring it back through gossip, as a new handshake,
        // so it has to be forgotten on the other nodes as well.
        clusterDelNode(n);
        clusterUpdateState();
        clusterSaveConfigOrDie();
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "replicate") && c->argc == 3) {
        clusterNode *n = lookupNodeArg(c->argv[2]);
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", static_cast<char *>(c->argv[2]->ptr));
            return;
        }
        if (n == me) {
            addReplyError(c, "Can't replicate myself");
            return;
        }
        // Replicas of replicas are not supported: the target must itself be a master.
        if (n->flags & KELVO_NODE_SLAVE) {
            addReplyError(c, "I can only replicate a master, not a slave.");
            return;
        }
        // clusterSetMaster asserts that there are no slots, and existing keys would conflict with
        // the data set the new master sends.
        if (me->numslots != 0 || dictSize(server.db[0].dict) != 0) {
            addReplyError(c, "To set a master the node must be empty and without assigned slots.");
            return;
        }
        clusterSetMaster(n);
        clusterUpdateState();
        clusterSaveConfigOrDie();
        addReply(c, shared.ok);
    } else {
        addReplyError(c, "Wrong CLUSTER subcommand or number of arguments");
    }
}

void askingCommand(kelvoClient *c) {
    if (!server.cluster_enabled) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    // Lets getNodeByQuery accept a key in a slot this node is importing. The flag is only set
    // here, before the command it is meant for arrives.
    c->flags |= KELVO_ASKING;
    addReply(c, shared.ok);
}
