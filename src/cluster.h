/* cluster.h -- cluster mode: the node table, the nodes file, the cluster bus and its messages,
 * slot routing and the slot-to-key index.
 *
 * Every node keeps its own view of the cluster (clusterState, reachable as server.cluster):
 * the nodes it knows, which node serves each of the 16384 hash slots, and which slots are
 * being moved. The view is persisted in the nodes file after every change and fed by the
 * cluster bus, a binary protocol on the client port + 10000. All of it runs in the
 * event-loop thread. */
#ifndef KELVO_CLUSTER_H
#define KELVO_CLUSTER_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "kelvo.h"

constexpr int KELVO_CLUSTER_SLOTS = 16384;
constexpr int KELVO_CLUSTER_OK = 0;
constexpr int KELVO_CLUSTER_FAIL = 1;
constexpr int KELVO_CLUSTER_NAMELEN = 40;
constexpr int KELVO_CLUSTER_PORT_INCR = 10000;
constexpr int KELVO_CLUSTER_IPLEN = 46;

/* Node flags; the nodes file prints their words in this order. */
constexpr int KELVO_NODE_MASTER = 1;
constexpr int KELVO_NODE_SLAVE = 2;
constexpr int KELVO_NODE_PFAIL = 4;
constexpr int KELVO_NODE_FAIL = 8;
constexpr int KELVO_NODE_MYSELF = 16;
constexpr int KELVO_NODE_HANDSHAKE = 32;
constexpr int KELVO_NODE_NOADDR = 64;
constexpr int KELVO_NODE_MEET = 128;
constexpr int KELVO_NODE_PROMOTED = 256;

struct clusterNode;

/* One bus connection. Outbound links (this node connected) point at their node, whose `link`
 * points back; inbound links belong to no node and only receive and answer. */
struct clusterLink {
    time_t ctime;
    int fd;
    sds sndbuf;
    sds rcvbuf;
    clusterNode *node;
};

struct clusterNodeFailReport {
    clusterNode *node; /* the master that reported */
    time_t time;       /* its latest report */
};

struct clusterNode {
    char name[KELVO_CLUSTER_NAMELEN]; /* not terminated */
    int flags;
    unsigned char slots[KELVO_CLUSTER_SLOTS / 8];
    int numslots;
    int numslaves;
    clusterNode **slaves;
    clusterNode *slaveof;
    time_t ping_sent;
    time_t pong_received;
    time_t fail_time;
    char ip[KELVO_CLUSTER_IPLEN];
    int port;
    clusterLink *link;
    list *fail_reports;
};

struct clusterState {
    clusterNode *myself;
    int state;
    int size;
    ::dict *nodes;
    clusterNode *migrating_slots_to[KELVO_CLUSTER_SLOTS];
    clusterNode *importing_slots_from[KELVO_CLUSTER_SLOTS];
    clusterNode *slots[KELVO_CLUSTER_SLOTS];
    zskiplist *slots_to_keys;
    int32_t failover_auth_time;
    int32_t failover_auth_count;
    int lockfd; /* the nodes file, locked against a second server using it */
};

/* ---------------------------------------------------------------------------------------
 * Bus messages. Byte-exact records: every multi-byte integer is big-endian on the wire, and
 * the static_asserts below pin each offset. */

constexpr uint16_t CLUSTERMSG_TYPE_PING = 0;
constexpr uint16_t CLUSTERMSG_TYPE_PONG = 1;
constexpr uint16_t CLUSTERMSG_TYPE_MEET = 2;
constexpr uint16_t CLUSTERMSG_TYPE_FAIL = 3;
constexpr uint16_t CLUSTERMSG_TYPE_PUBLISH = 4;
constexpr uint16_t CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST = 5;
constexpr uint16_t CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK = 6;

/* The wire records below are read in place from a link's receive buffer, whose bytes follow a
 * string header of 3, 5 or 9 bytes and so may start at any address: they are packed (alignment
 * 1; the layout has no padding either way, as the offsets asserted below show). */
struct __attribute__((packed)) clusterMsgDataGossip {
    char nodename[KELVO_CLUSTER_NAMELEN];
    uint32_t ping_sent;
    uint32_t pong_received;
    char ip[16];
    uint16_t port;
    uint16_t flags;
    uint32_t notused;
};

struct __attribute__((packed)) clusterMsgDataFail {
    char nodename[KELVO_CLUSTER_NAMELEN];
};

struct __attribute__((packed)) clusterMsgDataPublish {
    uint32_t channel_len;
    uint32_t message_len;
    unsigned char bulk_data[8]; /* channel, message, then 8 bytes of padding */
};

union __attribute__((packed)) clusterMsgData {
    clusterMsgDataGossip gossip[1]; /* `count` entries */
    clusterMsgDataFail about;
    clusterMsgDataPublish publish;
};

struct __attribute__((packed)) clusterMsg {
    uint32_t totlen;
    uint16_t type;
    uint16_t count;
    char sender[KELVO_CLUSTER_NAMELEN];
    unsigned char myslots[KELVO_CLUSTER_SLOTS / 8];
    char slaveof[KELVO_CLUSTER_NAMELEN];
    char notused0[32];
    uint16_t port;
    uint16_t flags;
    unsigned char state;
    unsigned char notused1[3];
    clusterMsgData data;
};

static_assert(offsetof(clusterMsgDataGossip, ping_sent) == 40);
static_assert(offsetof(clusterMsgDataGossip, pong_received) == 44);
static_assert(offsetof(clusterMsgDataGossip, ip) == 48);
static_assert(offsetof(clusterMsgDataGossip, port) == 64);
static_assert(offsetof(clusterMsgDataGossip, flags) == 66);
static_assert(sizeof(clusterMsgDataGossip) == 72);
static_assert(sizeof(clusterMsgDataPublish) == 16);
static_assert(offsetof(clusterMsg, type) == 4);
static_assert(offsetof(clusterMsg, count) == 6);
static_assert(offsetof(clusterMsg, sender) == 8);
static_assert(offsetof(clusterMsg, myslots) == 48);
static_assert(offsetof(clusterMsg, slaveof) == 2096);
static_assert(offsetof(clusterMsg, port) == 2168);
static_assert(offsetof(clusterMsg, flags) == 2170);
static_assert(offsetof(clusterMsg, state) == 2172);
static_assert(offsetof(clusterMsg, data) == 2176);
static_assert(alignof(clusterMsg) == 1 && alignof(clusterMsgDataGossip) == 1);

constexpr uint32_t CLUSTERMSG_HDRLEN = offsetof(clusterMsg, data);                      /* 2176 */
constexpr uint32_t CLUSTERMSG_FAILLEN = CLUSTERMSG_HDRLEN + sizeof(clusterMsgDataFail); /* 2216 */
constexpr uint32_t CLUSTERMSG_PUBLISHLEN = CLUSTERMSG_HDRLEN + sizeof(clusterMsgDataPublish);
static_assert(CLUSTERMSG_FAILLEN == 2216 && CLUSTERMSG_PUBLISHLEN == 2192);

/* The longest message a node accepts. A PING/PONG/MEET with the largest 16-bit gossip count
 * is 2176 + 72 * 65535 bytes (about 4.5 MB); a PUBLISH beyond this bound is delivered only
 * on the node where it was published. A peer announcing more has its link closed, so no one
 * reaching the bus port can make a node buffer without limit. */
constexpr uint32_t KELVO_CLUSTER_MAX_MSGLEN = 8 * 1024 * 1024;

/* ---------------------------------------------------------------------------------------
 * Interfaces */

unsigned int keyHashSlot(const char *key, size_t keylen);

void clusterInit();
int clusterLockConfig(const char *path); /* KELVO_ERR when another process holds it */
int clusterLoadConfig(const char *path);
int clusterSaveConfig();
void clusterSaveConfigOrDie();
int verifyClusterConfigWithData();
void clusterCron();
void clusterUpdateState();
sds clusterGenNodesDescription();

clusterNode *createClusterNode(const char *nodename, int flags);
int clusterAddNode(clusterNode *node);
void freeClusterNode(clusterNode *n);
void clusterDelNode(clusterNode *delnode);
clusterNode *clusterLookupNode(const char *name);
void clusterRenameNode(clusterNode *node, const char *newname);
int clusterNodeAddSlave(clusterNode *master, clusterNode *slave);
int clusterNodeRemoveSlave(clusterNode *master, clusterNode *slave);
void clusterNodeResetSlaves(clusterNode *n);
int clusterNodeAddFailureReport(clusterNode *failing, clusterNode *sender);
void clusterNodeCleanupFailureReports(clusterNode *node);
int clusterNodeDelFailureReport(clusterNode *node, clusterNode *sender);
int clusterNodeFailureReportsCount(clusterNode *node);
int clusterNodeGetSlotBit(clusterNode *n, int slot);
int clusterNodeSetSlotBit(clusterNode *n, int slot);
int clusterNodeClearSlotBit(clusterNode *n, int slot);
int clusterAddSlot(clusterNode *n, int slot);
int clusterDelSlot(int slot);
int clusterDelNodeSlots(clusterNode *node);
void clusterSetMaster(clusterNode *n);

/* The bus. clusterProcessPacket is exposed so that tests can feed it crafted messages on a
 * link of their own: 1 when the link is still valid, 0 when processing freed it. */
clusterLink *createClusterLink(clusterNode *node);
void freeClusterLink(clusterLink *link);
int clusterProcessPacket(clusterLink *link);
void clusterReadHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void clusterSendPing(clusterLink *link, int type);
void clusterPropagatePublish(robj *channel, robj *message);
void clusterBuildMessageHdr(clusterMsg *hdr, int type);

/* Routing and the dispatcher's check: 1 when the client got a redirection or an error. */
clusterNode *getNodeByQuery(kelvoClient *c, kelvoCommand *cmd, robj **argv, int argc, int *hashslot,
                            int *ask);
int clusterRedirectIfNeeded(kelvoClient *c);

/* The slot-to-key index of database 0. */
void slotToKeyAdd(robj *key);
void slotToKeyDel(robj *key);
void slotToKeyFlush();
unsigned int getKeysInSlot(unsigned int hashslot, robj **keys, unsigned int count);
unsigned int countKeysInSlot(unsigned int hashslot);

void clusterCommand(kelvoClient *c);
void askingCommand(kelvoClient *c);

#endif
