/* networking.cpp -- client connections: accepting, request parsing, replies, output limits.
 *
 * A request is parsed in place from the client's query buffer into argv; replies go to the
 * fixed buffer `buf` while they fit and nothing is queued in `reply`, then to the reply list,
 * whose strings are merged up to KELVO_REPLY_CHUNK_BYTES. A client is freed at once only from
 * its own event handlers (or when no caller can still hold it); elsewhere freeClientAsync()
 * or KELVO_CLOSE_AFTER_REPLY defers the release. */
#include "kelvo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static constexpr const char *KELVO_FILE = "networking.c";

const clientBufferLimitsConfig clientBufferLimitsDefaults[KELVO_CLIENT_LIMIT_NUM_CLASSES] = {
    {0, 0, 0},                                 /* normal */
    {1024 * 1024 * 256, 1024 * 1024 * 64, 60}, /* slave */
    {1024 * 1024 * 32, 1024 * 1024 * 8, 60},   /* pubsub */
};

const char KELVO_DENIED_REPLY[] =
    "-DENIED kelvo is running without bind or requirepass and accepts connections only from "
    "loopback; set bind or requirepass to accept other clients\r\n";

static size_t zmallocSizeObjectSds(const robj *o) {
    return o->ptr ? zmalloc_size_sds(static_cast<const char *>(o->ptr)) : 0;
}

static void *dupClientReplyValue(void *o) {
    incrRefCount(static_cast<robj *>(o));
    return o;
}

/* ---------------------------------------------------------------------------------------
 * Client creation */

kelvoClient *createClient(int fd) {
    kelvoClient *c = static_cast<kelvoClient *>(zmalloc(sizeof(kelvoClient)));

    if (fd != -1) {
        anetNonBlock(nullptr, fd);
        anetEnableTcpNoDelay(nullptr, fd);
        if (server.tcpkeepalive) anetKeepAlive(nullptr, fd, server.tcpkeepalive);
        if (aeCreateFileEvent(server.el, fd, AE_READABLE, readQueryFromClient, c) == AE_ERR) {
            close(fd);
            zfree(c);
            return nullptr;
        }
    }

    c->fd = fd;
    c->db = &server.db[0];
    c->name = nullptr;
    c->querybuf = sdsempty();
    c->qb_pos = 0;
    c->querybuf_peak = 0;
    c->argc = 0;
    c->argv = nullptr;
    c->argv_len = 0;
    for (robj *&spare : c->argv_spare)
        spare = nullptr;
    c->prefetched = 0;
    c->cmd = c->lastcmd = nullptr;
    c->reqtype = 0;
    c->multibulklen = 0;
    c->bulklen = -1;
    c->reply = listCreate();
    listSetFreeMethod(c->reply, decrRefCountVoid);
    listSetDupMethod(c->reply, dupClientReplyValue);
    c->reply_bytes = 0;
    c->sentlen = 0;
    c->ctime = c->lastinteraction = server.unixtime;
    c->obuf_soft_limit_reached_time = 0;
    c->flags = 0;
    c->authenticated = 0;
    c->replstate = KELVO_REPL_NONE;
    c->repldbfd = -1;
    c->repldboff = 0;
    c->repldbsize = 0;
    c->reploff = 0;
    c->repl_ack_off = 0;
    c->repl_ack_time = 0;
    c->replrunid[0] = '\0';
    c->slave_listening_port = 0;
    initClientMultiState(c);
    c->bpop.keys = dictCreate(&setDictType, nullptr);
    c->bpop.timeout = 0;
    c->bpop.target = nullptr;
    c->watched_keys = listCreate();
    c->pubsub_channels = dictCreate(&setDictType, nullptr);
    c->pubsub_patterns = listCreate();
    listSetFreeMethod(c->pubsub_patterns, decrRefCountVoid);
    c->monitor_ratio = 1;
    c->bufpos = 0;
    if (fd != -1) listAddNodeTail(server.clients, c);
    return c;
}

/* ---------------------------------------------------------------------------------------
 * Accepting */

static int isLoopbackAddress(const char *ip) {
    struct in_addr a4;
    struct in6_addr a6;
    if (inet_pton(AF_INET, ip, &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, ip, &a6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&a6)) return 1;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
    }
    return 0;
}

int clientPeerIsAllowed(const char *ip) {
    /* An operator who chose the interfaces or set a password has opened the server on
     * purpose; otherwise nobody off this host may reach it by accident. */
    if (server.bindaddr_count > 0 || server.requirepass != nullptr) return 1;
    return isLoopbackAddress(ip);
}

static void acceptCommonHandler(int fd, int flags) {
    kelvoClient *c = createClient(fd);
    if (c == nullptr) {
        /* createClient already closed fd: closing it again could close a descriptor
         * that another thread opened under the same number meanwhile. */
        kelvoLog(KELVO_WARNING, "Error registering fd event for the new client: %s (fd=%d)",
                 strerror(errno), fd);
        return;
    }
    if (listLength(server.clients) > server.maxclients) {
        static constexpr char err[] = "-ERR max number of clients reached\r\n";
        /* Best effort: the socket is non-blocking and the client is dropped either way. */
        if (write(c->fd, err, sizeof(err) - 1) == -1) {
        }
        server.stat_rejected_conn++;
        freeClient(c);
        return;
    }
    server.stat_numconnections++;
    c->flags |= flags;
}

void acceptTcpHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)privdata, (void)mask;
    int cport = 0;
    char cip[INET6_ADDRSTRLEN];
    int cfd = anetTcpAccept(server.neterr, fd, cip, sizeof(cip), &cport);
    if (cfd == ANET_ERR) {
        kelvoLog(KELVO_WARNING, "Accepting client connection: %s", server.neterr);
        return;
    }
    if (!clientPeerIsAllowed(cip)) {
        if (write(cfd, KELVO_DENIED_REPLY, sizeof(KELVO_DENIED_REPLY) - 1) == -1) {
        }
        close(cfd);
        kelvoLog(KELVO_VERBOSE, "Refused %s:%d: not a loopback peer", cip, cport);
        return;
    }
    kelvoLog(KELVO_VERBOSE, "Accepted %s:%d", cip, cport);
    acceptCommonHandler(cfd, 0);
}

void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)privdata, (void)mask;
    int cfd = anetUnixAccept(server.neterr, fd);
    if (cfd == ANET_ERR) {
        kelvoLog(KELVO_WARNING, "Accepting client connection: %s", server.neterr);
        return;
    }
    kelvoLog(KELVO_VERBOSE, "Accepted connection to %s", server.unixsocket);
    acceptCommonHandler(cfd, KELVO_UNIX_SOCKET);
}

/* ---------------------------------------------------------------------------------------
 * Output buffering */

void clientQueuePush(kelvoClientQueue *q, kelvoClient *c) {
    if (q->len == q->cap) {
        q->cap = q->cap ? q->cap * 2 : 64;
        q->items = static_cast<kelvoClient **>(zrealloc(q->items, sizeof(kelvoClient *) * q->cap));
    }
    q->items[q->len++] = c;
}

void clientQueueForget(kelvoClientQueue *q, kelvoClient *c) {
    unsigned long j = 0;
    while (j < q->len && q->items[j] != c)
        j++;
    kelvoAssert(j < q->len);
    q->items[j] = nullptr;
}

/* KELVO_OK when output may be queued for c. With the first byte of pending output the client
 * joins server.clients_pending_write: beforeSleep writes what it can directly, and installs the
 * write handler only for what the socket would not take, so a reply usually costs one write
 * and no event-loop changes. Slaves still waiting for their snapshot accumulate output
 * without being queued. */
static int prepareClientToWrite(kelvoClient *c) {
    if (c->flags & KELVO_LUA_CLIENT) return KELVO_OK;
    if ((c->flags & KELVO_MASTER) && !(c->flags & KELVO_MASTER_FORCE_REPLY)) return KELVO_ERR;
    if (c->fd < 0) return KELVO_ERR; /* clients without a socket take no output */
    if (c->bufpos == 0 && listLength(c->reply) == 0 && !(c->flags & KELVO_PENDING_WRITE) &&
        (c->replstate == KELVO_REPL_NONE || c->replstate == KELVO_REPL_ONLINE)) {
        clientQueuePush(&server.clients_pending_write, c);
        c->flags |= KELVO_PENDING_WRITE;
    }
    return KELVO_OK;
}

/* The tail of the reply list is about to be appended to: give it a private copy when
 * another owner shares it. */
static robj *dupLastObjectIfNeeded(list *reply) {
    kelvoAssert(listLength(reply) > 0);
    listNode *ln = listLast(reply);
    robj *cur = static_cast<robj *>(listNodeValue(ln));
    if (cur->refcount > 1) {
        robj *n = dupStringObject(cur);
        decrRefCount(cur);
        ln->value = n;
    }
    return static_cast<robj *>(listNodeValue(ln));
}

static int _addReplyToBuffer(kelvoClient *c, const char *s, size_t len) {
    size_t available = sizeof(c->buf) - c->bufpos;
    if (c->flags & KELVO_CLOSE_AFTER_REPLY) return KELVO_OK;
    /* Once anything is queued in the list, later output must follow it there. */
    if (listLength(c->reply) > 0) return KELVO_ERR;
    if (len > available) return KELVO_ERR;
    memcpy(c->buf + c->bufpos, s, len);
    c->bufpos += len;
    return KELVO_OK;
}

/* Appends bytes to the list: into the tail string while it stays within one chunk,
 * otherwise as a new node. */
static void _addReplyStringToList(kelvoClient *c, const char *s, size_t len) {
    if (c->flags & KELVO_CLOSE_AFTER_REPLY) return;
    robj *tail =
        listLength(c->reply) ? static_cast<robj *>(listNodeValue(listLast(c->reply))) : nullptr;
    if (tail && tail->ptr && sdslen(static_cast<sds>(tail->ptr)) + len <= KELVO_REPLY_CHUNK_BYTES) {
        c->reply_bytes -= zmallocSizeObjectSds(tail);
        tail = dupLastObjectIfNeeded(c->reply);
        tail->ptr = sdscatlen(static_cast<sds>(tail->ptr), s, len);
        c->reply_bytes += zmallocSizeObjectSds(tail);
    } else {
        robj *o = createStringObject(s, len);
        listAddNodeTail(c->reply, o);
        c->reply_bytes += zmallocSizeObjectSds(o);
    }
    asyncCloseClientOnOutputBufferLimitReached(c);
}

static void _addReplyObjectToList(kelvoClient *c, robj *o) {
    if (c->flags & KELVO_CLOSE_AFTER_REPLY) return;
    robj *tail =
        listLength(c->reply) ? static_cast<robj *>(listNodeValue(listLast(c->reply))) : nullptr;
    size_t olen = sdslen(static_cast<sds>(o->ptr));
    if (tail && tail->ptr &&
        sdslen(static_cast<sds>(tail->ptr)) + olen <= KELVO_REPLY_CHUNK_BYTES) {
        c->reply_bytes -= zmallocSizeObjectSds(tail);
        tail = dupLastObjectIfNeeded(c->reply);
        tail->ptr = sdscatlen(static_cast<sds>(tail->ptr), o->ptr, olen);
        c->reply_bytes += zmallocSizeObjectSds(tail);
    } else {
        incrRefCount(o);
        listAddNodeTail(c->reply, o);
        c->reply_bytes += zmallocSizeObjectSds(o);
    }
    asyncCloseClientOnOutputBufferLimitReached(c);
}

/* Takes over s: it is either stored in the list or freed. */
static void _addReplySdsToList(kelvoClient *c, sds s) {
    if (c->flags & KELVO_CLOSE_AFTER_REPLY) {
        sdsfree(s);
        return;
    }
    robj *tail =
        listLength(c->reply) ? static_cast<robj *>(listNodeValue(listLast(c->reply))) : nullptr;
    if (tail && tail->ptr &&
        sdslen(static_cast<sds>(tail->ptr)) + sdslen(s) <= KELVO_REPLY_CHUNK_BYTES) {
        c->reply_bytes -= zmallocSizeObjectSds(tail);
        tail = dupLastObjectIfNeeded(c->reply);
        tail->ptr = sdscatlen(static_cast<sds>(tail->ptr), s, sdslen(s));
        c->reply_bytes += zmallocSizeObjectSds(tail);
        sdsfree(s);
    } else {
        robj *o = createObject(KELVO_STRING, s);
        listAddNodeTail(c->reply, o);
        c->reply_bytes += zmallocSizeObjectSds(o);
    }
    asyncCloseClientOnOutputBufferLimitReached(c);
}

void addReply(kelvoClient *c, robj *obj) {
    if (prepareClientToWrite(c) != KELVO_OK) return;
    /* Raw objects that fit are copied, never referenced: sending leaves their count (and
     * the page a forked child shares) untouched. */
    if (obj->encoding == KELVO_ENCODING_RAW) {
        if (_addReplyToBuffer(c, static_cast<const char *>(obj->ptr),
                              sdslen(static_cast<sds>(obj->ptr))) != KELVO_OK)
            _addReplyObjectToList(c, obj);
    } else if (obj->encoding == KELVO_ENCODING_INT) {
        if (listLength(c->reply) == 0 && sizeof(c->buf) - c->bufpos >= 32) {
            char buf[32];
            int len = ll2string(buf, sizeof(buf),
                                static_cast<long long>(reinterpret_cast<intptr_t>(obj->ptr)));
            if (_addReplyToBuffer(c, buf, len) == KELVO_OK) return;
        }
        obj = getDecodedObject(obj);
        if (_addReplyToBuffer(c, static_cast<const char *>(obj->ptr),
                              sdslen(static_cast<sds>(obj->ptr))) != KELVO_OK)
            _addReplyObjectToList(c, obj);
        decrRefCount(obj);
    } else {
        kelvoPanic("Wrong obj->encoding in addReply()");
    }
}

void addReplySds(kelvoClient *c, sds s) {
    if (prepareClientToWrite(c) != KELVO_OK) {
        sdsfree(s);
        return;
    }
    if (_addReplyToBuffer(c, s, sdslen(s)) == KELVO_OK) {
        sdsfree(s);
    } else {
        _addReplySdsToList(c, s);
    }
}

void addReplyString(kelvoClient *c, const char *s, size_t len) {
    if (prepareClientToWrite(c) != KELVO_OK) return;
    if (_addReplyToBuffer(c, s, len) != KELVO_OK) _addReplyStringToList(c, s, len);
}

void addReplyErrorLength(kelvoClient *c, const char *s, size_t len) {
    addReplyString(c, "-ERR ", 5);
    addReplyString(c, s, len);
    addReplyString(c, "\r\n", 2);
}

void addReplyError(kelvoClient *c, const char *err) {
    addReplyErrorLength(c, err, strlen(err));
}

void addReplyErrorFormat(kelvoClient *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    /* A line break inside the text would end the error early and desynchronise the
     * client's reader. */
    s = sdsmapchars(s, "\r\n", "  ", 2);
    addReplyErrorLength(c, s, sdslen(s));
    sdsfree(s);
}

void addReplyStatusLength(kelvoClient *c, const char *s, size_t len) {
    addReplyString(c, "+", 1);
    addReplyString(c, s, len);
    addReplyString(c, "\r\n", 2);
}

void addReplyStatus(kelvoClient *c, const char *status) {
    addReplyStatusLength(c, status, strlen(status));
}

void addReplyStatusFormat(kelvoClient *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    addReplyStatusLength(c, s, sdslen(s));
    sdsfree(s);
}

listNode *addDeferredMultiBulkLength(kelvoClient *c) {
    if (prepareClientToWrite(c) != KELVO_OK) return nullptr;
    listAddNodeTail(c->reply, createObject(KELVO_STRING, nullptr));
    return listLast(c->reply);
}

void setDeferredMultiBulkLength(kelvoClient *c, listNode *node, long length) {
    if (node == nullptr) return;
    robj *len = static_cast<robj *>(listNodeValue(node));
    len->ptr = sdscatprintf(sdsempty(), "*%ld\r\n", length);
    c->reply_bytes += zmallocSizeObjectSds(len);
    listNode *nextnode = listNextNode(node);
    if (nextnode != nullptr) {
        robj *next = static_cast<robj *>(listNodeValue(nextnode));
        /* Small replies should not stay split in two writes. */
        if (next->ptr != nullptr) {
            c->reply_bytes -= zmallocSizeObjectSds(len);
            c->reply_bytes -= zmallocSizeObjectSds(next);
            len->ptr = sdscatlen(static_cast<sds>(len->ptr), next->ptr,
                                 sdslen(static_cast<sds>(next->ptr)));
            c->reply_bytes += zmallocSizeObjectSds(len);
            listDelNode(c->reply, nextnode);
        }
    }
    asyncCloseClientOnOutputBufferLimitReached(c);
}

void addReplyDouble(kelvoClient *c, double d) {
    if (std::isinf(d)) {
        addReplyBulkCString(c, d > 0 ? "inf" : "-inf");
        return;
    }
    char dbuf[128], sbuf[160];
    int dlen = snprintf(dbuf, sizeof(dbuf), "%.17g", d);
    int slen = snprintf(sbuf, sizeof(sbuf), "$%d\r\n%s\r\n", dlen, dbuf);
    addReplyString(c, sbuf, slen);
}

/* "<prefix><ll>\r\n", with the pre-built headers for small counts and lengths. */
static void addReplyLongLongWithPrefix(kelvoClient *c, long long ll, char prefix) {
    if (prefix == '*' && ll >= 0 && ll < KELVO_SHARED_BULKHDR_LEN) {
        addReply(c, shared.mbulkhdr[ll]);
        return;
    }
    if (prefix == '$' && ll >= 0 && ll < KELVO_SHARED_BULKHDR_LEN) {
        addReply(c, shared.bulkhdr[ll]);
        return;
    }
    char buf[128];
    buf[0] = prefix;
    int len = ll2string(buf + 1, sizeof(buf) - 1, ll);
    buf[len + 1] = '\r';
    buf[len + 2] = '\n';
    addReplyString(c, buf, len + 3);
}

void addReplyLongLong(kelvoClient *c, long long ll) {
    if (ll == 0)
        addReply(c, shared.czero);
    else if (ll == 1)
        addReply(c, shared.cone);
    else
        addReplyLongLongWithPrefix(c, ll, ':');
}

void addReplyMultiBulkLen(kelvoClient *c, long length) {
    addReplyLongLongWithPrefix(c, length, '*');
}

void addReplyBulkLen(kelvoClient *c, robj *obj) {
    size_t len;
    if (obj->encoding == KELVO_ENCODING_RAW) {
        len = sdslen(static_cast<sds>(obj->ptr));
    } else {
        char buf[32];
        len = ll2string(buf, sizeof(buf),
                        static_cast<long long>(reinterpret_cast<intptr_t>(obj->ptr)));
    }
    addReplyLongLongWithPrefix(c, static_cast<long long>(len), '$');
}

void addReplyBulk(kelvoClient *c, robj *obj) {
    addReplyBulkLen(c, obj);
    addReply(c, obj);
    addReply(c, shared.crlf);
}

void addReplyBulkCBuffer(kelvoClient *c, const void *p, size_t len) {
    addReplyLongLongWithPrefix(c, static_cast<long long>(len), '$');
    addReplyString(c, static_cast<const char *>(p), len);
    addReply(c, shared.crlf);
}

void addReplyBulkCString(kelvoClient *c, const char *s) {
    if (s == nullptr) {
        addReply(c, shared.nullbulk);
    } else {
        addReplyBulkCBuffer(c, s, strlen(s));
    }
}

void addReplyBulkLongLong(kelvoClient *c, long long ll) {
    char buf[64];
    int len = ll2string(buf, sizeof(buf), ll);
    addReplyBulkCBuffer(c, buf, len);
}

void copyClientOutputBuffer(kelvoClient *dst, kelvoClient *src) {
    listRelease(dst->reply);
    dst->reply = listDup(src->reply);
    memcpy(dst->buf, src->buf, src->bufpos);
    dst->bufpos = src->bufpos;
    dst->reply_bytes = src->reply_bytes;
}

/* ---------------------------------------------------------------------------------------
 * Freeing */

void disconnectSlaves() {
    /* A slave whose command is running stays listed until it returns: walk, do not drain. */
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li)) != nullptr)
        freeClient(static_cast<kelvoClient *>(listNodeValue(ln)));
}

/* freeClient() of a client whose command is running: the client goes quiet and waits in
 * clients_to_close until the command has returned (the rule stated with kelvoClient). */
static void freeClientAfterCommand(kelvoClient *c) {
    if (c->fd != -1) {
        /* A dead socket would otherwise be reported again on every pass of the job. */
        aeDeleteFileEvent(server.el, c->fd, AE_READABLE);
        aeDeleteFileEvent(server.el, c->fd, AE_WRITABLE);
    }
    c->flags |= KELVO_CLOSE_AFTER_REPLY;
    freeClientAsync(c);
}

void freeClient(kelvoClient *c) {
    if (c->flags & KELVO_IN_COMMAND) {
        freeClientAfterCommand(c);
        return;
    }
    if (server.current_client == c) server.current_client = nullptr;

    /* The master link is kept for a partial resynchronisation, unless it is closed for a
     * reason of its own. */
    const int closing =
        KELVO_CLOSE_ASAP | KELVO_CLOSE_AFTER_REPLY | KELVO_BLOCKED | KELVO_UNBLOCKED;
    if (server.master == c && !(c->flags & closing)) {
        replicationCacheMaster(c);
        return;
    }

    sdsfree(c->querybuf);
    c->querybuf = nullptr;
    if (c->flags & KELVO_BLOCKED) unblockClientWaitingData(c);
    dictRelease(c->bpop.keys);
    /* The databases' watch tables must not keep pointing at this client. */
    unwatchAllKeys(c);
    listRelease(c->watched_keys);
    /* The server's subscription tables must not keep pointing at this client. */
    pubsubUnsubscribeAllChannels(c, 0);
    pubsubUnsubscribeAllPatterns(c, 0);
    dictRelease(c->pubsub_channels);
    listRelease(c->pubsub_patterns);

    if (c->fd != -1) {
        aeDeleteFileEvent(server.el, c->fd, AE_READABLE);
        aeDeleteFileEvent(server.el, c->fd, AE_WRITABLE);
        close(c->fd);
    }

    listRelease(c->reply);
    for (int j = 0; j < c->argc; j++)
        decrRefCount(c->argv[j]);
    c->argc = 0;
    c->cmd = nullptr;

    if (c->fd != -1) {
        listNode *ln = listSearchKey(server.clients, c);
        kelvoAssert(ln != nullptr);
        listDelNode(server.clients, ln);
    }
    if (c->flags & KELVO_UNBLOCKED) {
        listNode *ln = listSearchKey(server.unblocked_clients, c);
        kelvoAssert(ln != nullptr);
        listDelNode(server.unblocked_clients, ln);
    }

    if (c->flags & KELVO_SLAVE) {
        if (c->replstate == KELVO_REPL_SEND_BULK && c->repldbfd != -1) close(c->repldbfd);
        list *l = (c->flags & KELVO_MONITOR) ? server.monitors : server.slaves;
        listNode *ln = listSearchKey(l, c);
        kelvoAssert(ln != nullptr);
        listDelNode(l, ln);
        if (!(c->flags & KELVO_MONITOR) && listLength(server.slaves) == 0)
            server.repl_no_slaves_since = server.unixtime;
        refreshGoodSlavesCount();
    }

    if (c->flags & KELVO_MASTER) {
        server.master = nullptr;
        server.repl_state = KELVO_REPL_CONNECT;
        server.repl_down_since = server.unixtime;
        if (server.masterhost != nullptr) disconnectSlaves();
    }

    if (c->flags & KELVO_CLOSE_ASAP) {
        listNode *ln = listSearchKey(server.clients_to_close, c);
        kelvoAssert(ln != nullptr);
        listDelNode(server.clients_to_close, ln);
    }
    if (c->flags & KELVO_PENDING_WRITE) clientQueueForget(&server.clients_pending_write, c);
    if (c->flags & KELVO_PENDING_READ) clientQueueForget(&server.clients_pending_read, c);

    if (c->name) decrRefCount(c->name);
    for (robj *spare : c->argv_spare)
        if (spare) decrRefCount(spare);
    zfree(c->argv);
    freeClientMultiState(c);
    zfree(c);
}

void freeClientAsync(kelvoClient *c) {
    if (c->flags & KELVO_CLOSE_ASAP) return;
    c->flags |= KELVO_CLOSE_ASAP;
    listAddNodeTail(server.clients_to_close, c);
}

void freeClientsInAsyncFreeQueue() {
    /* The head is looked up again after each free: freeing one client may free others. */
    for (;;) {
        listIter li;
        listNode *ln;
        listRewind(server.clients_to_close, &li);
        while ((ln = listNext(&li)) != nullptr) {
            kelvoClient *c = static_cast<kelvoClient *>(listNodeValue(ln));
            if (!(c->flags & KELVO_IN_COMMAND)) break; /* those wait until they return */
        }
        if (ln == nullptr) return;
        kelvoClient *c = static_cast<kelvoClient *>(listNodeValue(ln));
        c->flags &= ~KELVO_CLOSE_ASAP;
        listDelNode(server.clients_to_close, ln);
        freeClient(c);
    }
}

/* ---------------------------------------------------------------------------------------
 * Writing */

/* Writes as much of c's pending output as the socket takes, up to the per-event limit.
 * handler_installed says whether c has a write handler to remove once everything is out.
 * KELVO_ERR when c was freed, or only marked for it while its command runs (write error, or
 * close-after-reply reached): either way the caller must not write to it again. */
static int writeToClient(int fd, kelvoClient *c, bool handler_installed) {
    ssize_t nwritten = 0;
    size_t totwritten = 0;

    while (c->bufpos > 0 || listLength(c->reply)) {
        if (c->bufpos > 0) {
            nwritten = write(fd, c->buf + c->sentlen, c->bufpos - c->sentlen);
            if (nwritten <= 0) break;
            c->sentlen += nwritten;
            totwritten += nwritten;
            if (c->sentlen == c->bufpos) {
                c->bufpos = 0;
                c->sentlen = 0;
            }
        } else {
            listNode *head = listFirst(c->reply);
            robj *o = static_cast<robj *>(listNodeValue(head));
            size_t objlen = o->ptr ? sdslen(static_cast<sds>(o->ptr)) : 0;
            size_t objmem = zmallocSizeObjectSds(o);
            if (objlen == 0) {
                listDelNode(c->reply, head);
                c->reply_bytes -= objmem;
                continue;
            }
            nwritten =
                write(fd, static_cast<const char *>(o->ptr) + c->sentlen, objlen - c->sentlen);
            if (nwritten <= 0) break;
            c->sentlen += nwritten;
            totwritten += nwritten;
            if (static_cast<size_t>(c->sentlen) == objlen) {
                listDelNode(c->reply, head);
                c->sentlen = 0;
                c->reply_bytes -= objmem;
            }
        }
        /* Yield to other clients, unless memory is over the limit: then draining output is
         * the quickest way to release it. */
        if (totwritten > KELVO_MAX_WRITE_PER_EVENT &&
            (server.maxmemory == 0 || zmalloc_used_memory() < server.maxmemory))
            break;
    }
    if (nwritten == -1) {
        if (errno != EAGAIN) {
            kelvoLog(KELVO_VERBOSE, "Error writing to client: %s", strerror(errno));
            freeClient(c);
            return KELVO_ERR;
        }
    }
    /* The master link's idle time counts only what the master sends: our acknowledgements
     * say nothing about whether it is still there. */
    if (totwritten > 0 && !(c->flags & KELVO_MASTER)) c->lastinteraction = server.unixtime;
    if (c->bufpos == 0 && listLength(c->reply) == 0) {
        c->sentlen = 0;
        if (handler_installed) aeDeleteFileEvent(server.el, c->fd, AE_WRITABLE);
        if (c->flags & KELVO_CLOSE_AFTER_REPLY) {
            freeClient(c);
            return KELVO_ERR;
        }
    }
    return KELVO_OK;
}

void sendReplyToClient(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)mask;
    writeToClient(fd, static_cast<kelvoClient *>(privdata), true);
}

/* Called before the event loop waits: writes the output queued in this iteration, and
 * leaves the write handler to finish only what the sockets did not take. */
void handleClientsWithPendingWrites() {
    /* The length is read on every pass: nothing queues output here today, but a client added
     * meanwhile is served rather than lost. */
    for (unsigned long j = 0; j < server.clients_pending_write.len; j++) {
        kelvoClient *c = server.clients_pending_write.items[j];
        if (c == nullptr) continue; /* freed after it was queued */
        c->flags &= ~KELVO_PENDING_WRITE;
        /* A handler already installed (output left over from an earlier write) finishes the
         * job in order. */
        if (aeGetFileEvents(server.el, c->fd) & AE_WRITABLE) continue;
        if (writeToClient(c->fd, c, false) == KELVO_ERR) continue;
        if ((c->bufpos > 0 || listLength(c->reply)) &&
            aeCreateFileEvent(server.el, c->fd, AE_WRITABLE, sendReplyToClient, c) == AE_ERR)
            freeClientAsync(c);
    }
    server.clients_pending_write.len = 0;
}

void flushSlavesOutputBuffers() {
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
        int events = aeGetFileEvents(server.el, slave->fd);
        if (((events & AE_WRITABLE) || (slave->flags & KELVO_PENDING_WRITE)) &&
            slave->replstate == KELVO_REPL_ONLINE && listLength(slave->reply))
            writeToClient(slave->fd, slave, (events & AE_WRITABLE) != 0);
    }
}

/* ---------------------------------------------------------------------------------------
 * Reading and parsing */

/* An argument vector up to this many slots is reused from request to request; a bigger one
 * is freed after its request. */
constexpr int KELVO_ARGV_KEEP = 1024;
/* Largest string block a spare argument object keeps. */
constexpr size_t KELVO_ARGV_SPARE_MAX = 64;

/* The string object for argument j of the request being parsed: a spare object of the
 * previous request when its string fits len bytes for reuse, otherwise a new one. */
static robj *createArgumentObject(kelvoClient *c, int j, const char *p, size_t len) {
    if (j < KELVO_ARGV_SPARE && c->argv_spare[j]) {
        robj *o = c->argv_spare[j];
        sds s = static_cast<sds>(o->ptr);
        if (sdsFitsForReuse(s, len)) {
            c->argv_spare[j] = nullptr;
            o->ptr = sdscpylen(s, p, len); /* fits: never reallocates */
            o->lru = server.lruclock;
            return o;
        }
    }
    return createStringObject(p, len);
}

void resetClient(kelvoClient *c) {
    /* ASKING applies to exactly the next command (or to a whole transaction). */
    if ((c->flags & KELVO_ASKING) && !(c->flags & KELVO_MULTI) &&
        !(c->cmd && !strcasecmp(c->cmd->name, "asking")))
        c->flags &= ~KELVO_ASKING;
    for (int j = 0; j < c->argc; j++) {
        robj *o = c->argv[j];
        /* Only this vector holds the object, and its string is short and still a string of
         * its own: the next request's argument at this position can take it over. */
        if (j < KELVO_ARGV_SPARE && c->argv_spare[j] == nullptr && o->refcount == 1 &&
            o->type == KELVO_STRING && o->encoding == KELVO_ENCODING_RAW &&
            sdsAllocSize(static_cast<sds>(o->ptr)) <= KELVO_ARGV_SPARE_MAX)
            c->argv_spare[j] = o;
        else
            decrRefCount(o);
    }
    c->argc = 0;
    /* The argument vector is kept for the next request unless a big one grew it. */
    if (c->argv_len > KELVO_ARGV_KEEP) {
        zfree(c->argv);
        c->argv = nullptr;
        c->argv_len = 0;
    }
    c->cmd = nullptr;
    c->reqtype = 0;
    c->multibulklen = 0;
    c->bulklen = -1;
}

/* Marks c to be closed once the error already queued is written, and drops the bytes before
 * pos so the rest is never read as a request. */
static void setProtocolError(kelvoClient *c, int pos) {
    if (server.verbosity <= KELVO_VERBOSE) {
        sds client = getClientInfoString(c);
        kelvoLog(KELVO_VERBOSE, "Protocol error from client: %s", client);
        sdsfree(client);
    }
    c->flags |= KELVO_CLOSE_AFTER_REPLY;
    sdsrange(c->querybuf, pos, -1);
    c->qb_pos = 0;
}

/* Room for argc arguments in c->argv. */
static void ensureArgvCapacity(kelvoClient *c, int argc) {
    if (argc <= c->argv_len) return;
    zfree(c->argv);
    c->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * argc));
    c->argv_len = argc;
}

/* Bytes the parser moved inside query buffers (see queryBufferBytesMoved). */
static unsigned long long querybuf_moved_bytes = 0;

unsigned long long queryBufferBytesMoved() {
    return querybuf_moved_bytes;
}

/* Drops the first n bytes of c's query buffer, moving the rest to its front. */
static void dropQueryBufferHead(kelvoClient *c, size_t n) {
    querybuf_moved_bytes += sdslen(c->querybuf) - n;
    sdsrange(c->querybuf, static_cast<ssize_t>(n), -1);
}

/* Whether c may write: only such a client gets room reserved for what a request announces.
 * Before the password, a request's counts and lengths cost only what has arrived (doubling
 * as bytes come), so that connections which never authenticate cannot inflate the used
 * memory that eviction trusts. */
static bool clientMayReserve(const kelvoClient *c) {
    return server.requirepass == nullptr || c->authenticated;
}

/* One more slot in c->argv, which a client not yet authenticated grows as its arguments
 * arrive. */
static void growArgv(kelvoClient *c) {
    int len = c->argv_len * 2;
    if (len > c->argc + c->multibulklen) len = c->argc + c->multibulklen;
    c->argv = static_cast<robj **>(zrealloc(c->argv, sizeof(robj *) * len));
    c->argv_len = len;
}

int processInlineBuffer(kelvoClient *c) {
    const char *start = c->querybuf + c->qb_pos;
    size_t qlen = sdslen(c->querybuf) - c->qb_pos;
    const char *newline = static_cast<const char *>(memmem(start, qlen, "\r\n", 2));
    if (newline == nullptr) {
        if (qlen > KELVO_INLINE_MAX_SIZE) {
            addReplyError(c, "Protocol error: too big inline request");
            setProtocolError(c, c->qb_pos);
        }
        return KELVO_ERR;
    }

    size_t querylen = newline - start;
    int argc = 0;
    sds *argv = sdssplitlen(start, static_cast<int>(querylen), " ", 1, &argc);
    c->qb_pos += querylen + 2;

    ensureArgvCapacity(c, argc);
    c->argc = 0;
    for (int j = 0; j < argc; j++) {
        if (sdslen(argv[j])) {
            c->argv[c->argc++] = createObject(KELVO_STRING, argv[j]); /* takes the piece */
        } else {
            sdsfree(argv[j]);
        }
    }
    zfree(argv);
    return KELVO_OK;
}

int processMultibulkBuffer(kelvoClient *c) {
    size_t pos = c->qb_pos;
    long long ll;

    if (c->multibulklen == 0) {
        kelvoAssertWithInfo(c, nullptr, c->argc == 0);
        size_t qlen = sdslen(c->querybuf);
        const char *newline =
            static_cast<const char *>(memchr(c->querybuf + pos, '\r', qlen - pos));
        if (newline == nullptr) {
            if (qlen - pos > KELVO_INLINE_MAX_SIZE) {
                addReplyError(c, "Protocol error: too big mbulk count string");
                setProtocolError(c, pos);
            }
            return KELVO_ERR;
        }
        /* The line end must have arrived completely. */
        if (static_cast<size_t>(newline - c->querybuf) + 2 > qlen) return KELVO_ERR;

        kelvoAssertWithInfo(c, nullptr, c->querybuf[pos] == '*');
        int ok = string2ll(c->querybuf + pos + 1, newline - (c->querybuf + pos + 1), &ll);
        if (!ok || ll > KELVO_MAX_MULTIBULK_LEN) {
            addReplyError(c, "Protocol error: invalid multibulk length");
            setProtocolError(c, pos);
            return KELVO_ERR;
        }
        pos = (newline - c->querybuf) + 2;
        if (ll <= 0) {
            c->qb_pos = pos;
            return KELVO_OK;
        }
        c->multibulklen = static_cast<int>(ll);
        ensureArgvCapacity(c, clientMayReserve(c) || c->multibulklen < KELVO_ARGV_KEEP
                                  ? c->multibulklen
                                  : KELVO_ARGV_KEEP);
    }

    kelvoAssertWithInfo(c, nullptr, c->multibulklen > 0);
    while (c->multibulklen) {
        if (c->bulklen == -1) {
            size_t qlen = sdslen(c->querybuf);
            const char *newline =
                static_cast<const char *>(memchr(c->querybuf + pos, '\r', qlen - pos));
            if (newline == nullptr) {
                if (qlen - pos > KELVO_INLINE_MAX_SIZE) {
                    addReplyError(c, "Protocol error: too big bulk count string");
                    setProtocolError(c, pos);
                    return KELVO_ERR;
                }
                break;
            }
            if (static_cast<size_t>(newline - c->querybuf) + 2 > qlen) break;

            if (c->querybuf[pos] != '$') {
                addReplyErrorFormat(c, "Protocol error: expected '$', got '%c'", c->querybuf[pos]);
                setProtocolError(c, pos);
                return KELVO_ERR;
            }
            int ok = string2ll(c->querybuf + pos + 1, newline - (c->querybuf + pos + 1), &ll);
            if (!ok || ll < 0 || ll > KELVO_MAX_BULK_LEN) {
                addReplyError(c, "Protocol error: invalid bulk length");
                setProtocolError(c, pos);
                return KELVO_ERR;
            }
            pos += newline - (c->querybuf + pos) + 2;
            /* A big argument the buffer does not hold beyond is moved to the buffer's front,
             * which costs no more than the argument itself, so that the reads complete it in
             * place and the buffer becomes the argument without a copy. One followed by more
             * input is complete already and is copied where it lies: moving everything after
             * it for each one would make a long pipeline of them cost quadratic time. */
            if (ll >= KELVO_MBULK_BIG_ARG &&
                sdslen(c->querybuf) - pos <= static_cast<size_t>(ll) + 2) {
                dropQueryBufferHead(c, pos);
                pos = 0;
                size_t have = sdslen(c->querybuf);
                if (have < static_cast<size_t>(ll) + 2 && clientMayReserve(c))
                    c->querybuf = sdsMakeRoomFor(c->querybuf, static_cast<size_t>(ll) + 2 - have);
            }
            c->bulklen = ll;
        }

        size_t missing = static_cast<size_t>(c->bulklen) + 2;
        if (sdslen(c->querybuf) - pos < missing) {
            missing -= sdslen(c->querybuf) - pos;
            /* Without a reservation, the room doubles with what has arrived. */
            if (pos == 0 && c->bulklen >= KELVO_MBULK_BIG_ARG && sdsavail(c->querybuf) < missing) {
                size_t grow =
                    sdslen(c->querybuf) > KELVO_IOBUF_LEN ? sdslen(c->querybuf) : KELVO_IOBUF_LEN;
                c->querybuf = sdsMakeRoomFor(c->querybuf, grow < missing ? grow : missing);
            }
            break;
        }
        if (c->argc == c->argv_len) growArgv(c);

        if (pos == 0 && c->bulklen >= KELVO_MBULK_BIG_ARG &&
            sdslen(c->querybuf) == static_cast<size_t>(c->bulklen) + 2) {
            c->argv[c->argc++] = createObject(KELVO_STRING, c->querybuf);
            sdsIncrLen(c->querybuf, -2); /* drop the CRLF */
            c->querybuf =
                clientMayReserve(c) ? sdsMakeRoomFor(sdsempty(), c->bulklen + 2) : sdsempty();
        } else {
            c->argv[c->argc] = createArgumentObject(c, c->argc, c->querybuf + pos, c->bulklen);
            c->argc++;
            pos += c->bulklen + 2;
        }
        c->bulklen = -1;
        c->multibulklen--;
    }

    c->qb_pos = pos;
    return c->multibulklen == 0 ? KELVO_OK : KELVO_ERR;
}

static void processInputRequests(kelvoClient *c);

/* Runs every complete request in c's query buffer. Parsing advances c->qb_pos; the parsed
 * bytes are dropped once at the end, not after each request of a pipeline. */
void processInputBuffer(kelvoClient *c) {
    /* Re-entered from a long job of this very client's command (a reload serving events):
     * the command's own loop goes on with what arrived once it returns. */
    if (c->flags & KELVO_IN_COMMAND) return;
    processInputRequests(c);
    if (c->qb_pos) {
        dropQueryBufferHead(c, c->qb_pos);
        c->qb_pos = 0;
    }
}

/* Reads a length line's digits and its CRLF; nullptr unless both are complete and sane. */
static const char *scanLengthLine(const char *p, const char *end, long long *out) {
    long long v = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (++digits > 10) return nullptr;
        v = v * 10 + (*p++ - '0');
    }
    if (digits == 0 || end - p < 2 || p[0] != '\r' || p[1] != '\n') return nullptr;
    *out = v;
    return p + 2;
}

/* Where a command with more than four arguments names keys past its first, from the
 * command table: MSET's, MGET's, DEL's further keys. *from > *last when there are none. */
static void furtherKeyPositions(std::string_view name, long long argc, long long *from,
                                long long *last, long long *step) {
    *from = 1, *last = 0, *step = 1;
    char storage[48];
    sds s = sdsInitInPlace(storage, sizeof(storage), name.data(), name.size());
    kelvoCommand *cmd = s ? lookupCommand(s) : nullptr;
    if (cmd == nullptr || cmd->getkeys_proc || cmd->firstkey != 1 || cmd->keystep <= 0) return;
    *step = cmd->keystep;
    *from = 1 + cmd->keystep;
    *last = cmd->lastkey < 0 ? argc + cmd->lastkey : cmd->lastkey;
    if (*last > argc - 1) *last = argc - 1;
}

/* Looks ahead over the complete multibulk requests at the start of [p, end), at most max of
 * them, and collects what they will look up: the first argument of each that has one (for
 * nearly every command that names a key, its key) with the second and third arguments (a
 * field, a member, a score: views without data when absent), and the further keys of
 * multi-key commands. Nothing is parsed for real: anything unusual (an inline request, a
 * malformed or incomplete one, a big argument) ends the look-ahead, and the parser proper
 * deals with it. Returns the number of requests passed over; *nitems items are filled. */
static size_t scanPipelinedKeys(const char *p, const char *end, dbPrefetchItem *items, size_t max,
                                size_t *nitems) {
    size_t requests = 0;
    *nitems = 0;
    while (requests < max && *nitems < max && p < end && *p == '*') {
        long long argc, from = 1, last = 0, step = 1;
        p = scanLengthLine(p + 1, end, &argc);
        if (!p || argc > 1024) break;
        dbPrefetchItem *item = nullptr; /* this request's, once its key is in */
        size_t mark = *nitems;
        bool partial = false; /* some of its keys did not fit */
        for (long long j = 0; j < argc; j++) {
            long long len;
            if (p >= end || *p != '$') return requests;
            p = scanLengthLine(p + 1, end, &len);
            if (!p || len >= KELVO_MBULK_BIG_ARG || end - p < len + 2) return requests;
            std::string_view arg(p, static_cast<size_t>(len));
            p += len + 2;
            if (j == 0) {
                if (argc > 4) furtherKeyPositions(arg, argc, &from, &last, &step);
                continue;
            }
            bool key = j == 1 || (j >= from && j <= last && (j - from) % step == 0);
            if (key && *nitems == max) {
                partial = true;
            } else if (key) {
                items[*nitems] = dbPrefetchItem{arg, {}};
                if (j == 1) item = &items[*nitems];
                ++*nitems;
            }
            if ((j == 2 || j == 3) && item) item->members[j - 2] = arg;
        }
        /* A request whose keys did not all fit starts the next window, unless it is alone. */
        if (partial && requests > 0) {
            *nitems = mark;
            break;
        }
        requests++;
    }
    return requests;
}

/* The look-ahead over c's unparsed requests; none while a request is half parsed. */
static size_t scanClientRequests(kelvoClient *c, dbPrefetchItem *items, size_t max,
                                 size_t *nitems) {
    *nitems = 0;
    if (c->reqtype || c->qb_pos >= sdslen(c->querybuf)) return 0;
    return scanPipelinedKeys(c->querybuf + c->qb_pos, c->querybuf + sdslen(c->querybuf), items, max,
                             nitems);
}

/* Before a window of pipelined requests runs, the keys they name are prefetched together,
 * so that their cache misses overlap instead of stalling each command in turn. Returns how
 * many requests the window spans (0 when there is no pipeline to speak of). */
static size_t prefetchPipelineWindow(kelvoClient *c) {
    dbPrefetchItem items[DICT_PREFETCH_MAX];
    size_t nitems;
    size_t requests = scanClientRequests(c, items, DICT_PREFETCH_MAX, &nitems);
    if (requests < 2 && nitems < 2) return 0;
    if (nitems) dbPrefetchKeys(c->db, items, nitems);
    return requests;
}

static void processInputRequests(kelvoClient *c) {
    /* Requests left in the window whose keys were prefetched; the first window may have been
     * prefetched before this client ran, together with other clients' requests. */
    size_t window = c->prefetched ? static_cast<size_t>(c->prefetched) + 1 : 0;
    long long chain = 0; /* when the command before ended, if it ran just now */
    c->prefetched = 0;
    while (c->qb_pos < sdslen(c->querybuf)) {
        if (c->flags & (KELVO_BLOCKED | KELVO_CLOSE_AFTER_REPLY)) return;

        if (window) window--;
        if (window == 0) window = prefetchPipelineWindow(c);

        if (!c->reqtype)
            c->reqtype = c->querybuf[c->qb_pos] == '*' ? KELVO_REQ_MULTIBULK : KELVO_REQ_INLINE;

        if (c->reqtype == KELVO_REQ_INLINE) {
            if (processInlineBuffer(c) != KELVO_OK) break;
        } else if (c->reqtype == KELVO_REQ_MULTIBULK) {
            if (processMultibulkBuffer(c) != KELVO_OK) break;
        } else {
            kelvoPanic("Unknown request type");
        }

        if (c->argc == 0) {
            resetClient(c);
        } else {
            server.call_start_hint = chain;
            server.call_end_us = 0;
            c->flags |= KELVO_IN_COMMAND;
            int done = processCommand(c);
            c->flags &= ~KELVO_IN_COMMAND;
            server.call_start_hint = 0;
            chain = server.call_end_us; /* 0 when the command was refused or queued */
            if (done == KELVO_OK) resetClient(c);
        }
    }
}

/* Reads what the client sent. The requests run later in the same iteration, once every
 * readable client has been read (handleClientsWithPendingReads), so that the keys of
 * several clients can be prefetched together. */
void readQueryFromClient(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)mask;
    kelvoClient *c = static_cast<kelvoClient *>(privdata);
    size_t readlen = KELVO_IOBUF_LEN;

    /* While a big argument is read, read exactly what it still misses, so that the buffer
     * ends with it and becomes the argument without a copy. */
    if (c->reqtype == KELVO_REQ_MULTIBULK && c->multibulklen && c->bulklen != -1 &&
        c->bulklen >= KELVO_MBULK_BIG_ARG) {
        long long remaining = c->bulklen + 2 - static_cast<long long>(sdslen(c->querybuf));
        if (remaining > 0 && remaining < static_cast<long long>(readlen)) readlen = remaining;
    }

    size_t qblen = sdslen(c->querybuf);
    if (c->querybuf_peak < qblen) c->querybuf_peak = qblen;
    c->querybuf = sdsMakeRoomFor(c->querybuf, readlen);
    ssize_t nread = read(fd, c->querybuf + qblen, readlen);
    if (nread == -1) {
        if (errno == EAGAIN || errno == EINTR) return;
        kelvoLog(KELVO_VERBOSE, "Reading from client: %s", strerror(errno));
        freeClient(c);
        return;
    }
    if (nread == 0) {
        kelvoLog(KELVO_VERBOSE, "Client closed connection");
        freeClient(c);
        return;
    }
    sdsIncrLen(c->querybuf, nread);
    c->lastinteraction = server.unixtime;
    if (c->flags & KELVO_MASTER) c->reploff += nread;

    if (sdslen(c->querybuf) > server.client_max_querybuf_len) {
        sds ci = getClientInfoString(c), bytes = sdsempty();
        size_t shown = sdslen(c->querybuf) < 64 ? sdslen(c->querybuf) : 64;
        bytes = sdscatrepr(bytes, c->querybuf, shown);
        kelvoLog(KELVO_WARNING,
                 "Closing client that reached max query buffer length: %s (qbuf initial bytes: %s)",
                 ci, bytes);
        sdsfree(ci);
        sdsfree(bytes);
        freeClient(c);
        return;
    }
    if (c->flags & (KELVO_PENDING_READ | KELVO_IN_COMMAND)) return;
    clientQueuePush(&server.clients_pending_read, c);
    c->flags |= KELVO_PENDING_READ;
}

/* Prefetches the keys of the next queued clients' first requests, from slot from on, in one
 * batch of at most DICT_PREFETCH_MAX keys of one database: one request per read is the
 * common case, and a batch across clients overlaps the misses a client alone would pay in
 * turn. Each client's count of prefetched requests lets its own loop go on from there.
 * Returns the slot after the last client looked at. */
static unsigned long prefetchPendingReads(unsigned long from) {
    dbPrefetchItem items[DICT_PREFETCH_MAX];
    kelvoClientQueue *q = &server.clients_pending_read;
    kelvoDb *db = nullptr;
    size_t n = 0;
    unsigned long k = from;
    for (; k < q->len && n < DICT_PREFETCH_MAX; k++) {
        kelvoClient *c = q->items[k];
        if (c == nullptr || (db != nullptr && c->db != db)) continue;
        size_t nitems;
        c->prefetched =
            static_cast<int>(scanClientRequests(c, items + n, DICT_PREFETCH_MAX - n, &nitems));
        if (nitems) db = c->db;
        n += nitems;
    }
    if (n) dbPrefetchKeys(db, items, n);
    return k;
}

void handleClientsWithPendingReads() {
    kelvoClient *outer = server.current_client;
    unsigned long prefetched_to = 0;
    /* The length is read on every pass: a long job run by one of these commands serves
     * events, and may queue more clients and run them itself (each slot is taken before its
     * client runs, so nobody runs twice). */
    for (unsigned long j = 0; j < server.clients_pending_read.len; j++) {
        if (j >= prefetched_to) prefetched_to = prefetchPendingReads(j);
        kelvoClient *c = server.clients_pending_read.items[j];
        if (c == nullptr) continue; /* freed after it was queued */
        server.clients_pending_read.items[j] = nullptr;
        c->flags &= ~KELVO_PENDING_READ;
        server.current_client = c;
        processInputBuffer(c);
    }
    server.clients_pending_read.len = 0;
    server.current_client = outer;
}

void processEventsWhileBlocked() {
    if (server.el == nullptr) return;
    aeProcessEvents(server.el, AE_FILE_EVENTS | AE_DONT_WAIT);
    handleClientsWithPendingReads();
    handleClientsWithPendingWrites();
}

/* ---------------------------------------------------------------------------------------
 * Introspection */

void getClientsMaxBuffers(unsigned long *longest_output_list, unsigned long *biggest_input_buffer) {
    unsigned long lol = 0, bib = 0;
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        kelvoClient *c = static_cast<kelvoClient *>(listNodeValue(ln));
        if (listLength(c->reply) > lol) lol = listLength(c->reply);
        if (sdslen(c->querybuf) - c->qb_pos > bib) bib = sdslen(c->querybuf) - c->qb_pos;
    }
    *longest_output_list = lol;
    *biggest_input_buffer = bib;
}

int getClientPeerId(kelvoClient *c, char *peerid, size_t peerid_len) {
    if (c->flags & KELVO_UNIX_SOCKET) {
        snprintf(peerid, peerid_len, "%s:0", server.unixsocket ? server.unixsocket : "");
        return 0;
    }
    char ip[INET6_ADDRSTRLEN];
    int port = 0;
    int retval = anetPeerToString(c->fd, ip, sizeof(ip), &port);
    if (retval == -1) {
        snprintf(ip, sizeof(ip), "?");
        port = 0;
    }
    if (strchr(ip, ':'))
        snprintf(peerid, peerid_len, "[%s]:%d", ip, port);
    else
        snprintf(peerid, peerid_len, "%s:%d", ip, port);
    return retval == -1 ? -1 : 0;
}

sds getClientInfoString(kelvoClient *client) {
    char flags[16], events[3], *p;
    char peerid[INET6_ADDRSTRLEN + 128]; /* room for an address or a socket path */

    getClientPeerId(client, peerid, sizeof(peerid));
    p = flags;
    if (client->flags & KELVO_SLAVE) {
        *p++ = (client->flags & KELVO_MONITOR) ? 'O' : 'S';
    }
    if (client->flags & KELVO_MASTER) *p++ = 'M';
    if (client->flags & KELVO_MULTI) *p++ = 'x';
    if (client->flags & KELVO_BLOCKED) *p++ = 'b';
    if (client->flags & KELVO_DIRTY_CAS) *p++ = 'd';
    if (client->flags & KELVO_CLOSE_AFTER_REPLY) *p++ = 'c';
    if (client->flags & KELVO_UNBLOCKED) *p++ = 'u';
    if (client->flags & KELVO_CLOSE_ASAP) *p++ = 'A';
    if (client->flags & KELVO_UNIX_SOCKET) *p++ = 'U';
    if (p == flags) *p++ = 'N';
    *p = '\0';

    int emask = client->fd >= 0 ? aeGetFileEvents(server.el, client->fd) : 0;
    p = events;
    if (emask & AE_READABLE) *p++ = 'r';
    if (emask & AE_WRITABLE) *p++ = 'w';
    *p = '\0';

    return sdscatprintf(
        sdsempty(),
        "addr=%s fd=%d name=%s age=%ld idle=%ld flags=%s db=%d sub=%d psub=%d multi=%d qbuf=%lu "
        "qbuf-free=%lu obl=%lu oll=%lu omem=%lu events=%s cmd=%s",
        peerid, client->fd, client->name ? static_cast<const char *>(client->name->ptr) : "",
        static_cast<long>(server.unixtime - client->ctime),
        static_cast<long>(server.unixtime - client->lastinteraction), flags, client->db->id,
        static_cast<int>(dictSize(client->pubsub_channels)),
        static_cast<int>(listLength(client->pubsub_patterns)),
        (client->flags & KELVO_MULTI) ? client->mstate.count : -1,
        static_cast<unsigned long>(sdslen(client->querybuf) - client->qb_pos),
        static_cast<unsigned long>(sdsavail(client->querybuf)),
        static_cast<unsigned long>(client->bufpos),
        static_cast<unsigned long>(listLength(client->reply)),
        getClientOutputBufferMemoryUsage(client), events,
        client->lastcmd ? client->lastcmd->name : "NULL");
}

sds getAllClientsInfoString() {
    sds o = sdsempty();
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        sds cs = getClientInfoString(static_cast<kelvoClient *>(listNodeValue(ln)));
        o = sdscatsds(o, cs);
        sdsfree(cs);
        o = sdscatlen(o, "\n", 1);
    }
    return o;
}

void clientCommand(kelvoClient *c) {
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    if (!strcasecmp(sub, "list") && c->argc == 2) {
        sds o = getAllClientsInfoString();
        addReplyBulkCBuffer(c, o, sdslen(o));
        sdsfree(o);
    } else if (!strcasecmp(sub, "kill") && c->argc == 3) {
        sds target = static_cast<sds>(c->argv[2]->ptr);
        listIter li;
        listNode *ln;
        listRewind(server.clients, &li);
        while ((ln = listNext(&li)) != nullptr) {
            kelvoClient *client = static_cast<kelvoClient *>(listNodeValue(ln));
            char peerid[INET6_ADDRSTRLEN + 128];
            getClientPeerId(client, peerid, sizeof(peerid));
            if (strlen(peerid) == sdslen(target) && memcmp(peerid, target, sdslen(target)) == 0) {
                addReply(c, shared.ok);
                if (c == client) {
                    client->flags |= KELVO_CLOSE_AFTER_REPLY; /* after the +OK above */
                } else if (client == server.lua_caller) {
                    freeClientAsync(client); /* a script's caller: its EVAL still runs */
                } else {
                    freeClient(client);
                }
                return;
            }
        }
        addReplyError(c, "No such client");
    } else if (!strcasecmp(sub, "setname") && c->argc == 3) {
        sds name = static_cast<sds>(c->argv[2]->ptr);
        size_t len = sdslen(name);
        if (len == 0) {
            if (c->name) decrRefCount(c->name);
            c->name = nullptr;
            addReply(c, shared.ok);
            return;
        }
        for (size_t j = 0; j < len; j++) {
            if (name[j] < '!' || name[j] > '~') {
                addReplyError(
                    c, "Client names cannot contain spaces, newlines or special characters.");
                return;
            }
        }
        if (c->name) decrRefCount(c->name);
        c->name = c->argv[2];
        incrRefCount(c->name);
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "getname") && c->argc == 2) {
        if (c->name)
            addReplyBulk(c, c->name);
        else
            addReply(c, shared.nullbulk);
    } else {
        addReplyError(
            c,
            "Syntax error, try CLIENT (LIST | KILL ip:port | GETNAME | SETNAME connection-name)");
    }
}

/* ---------------------------------------------------------------------------------------
 * Argument rewriting */

void rewriteClientCommandVector(kelvoClient *c, int argc, ...) {
    va_list ap;
    robj **argv = static_cast<robj **>(zmalloc(sizeof(robj *) * argc));
    va_start(ap, argc);
    for (int j = 0; j < argc; j++) {
        robj *a = va_arg(ap, robj *);
        argv[j] = a;
        incrRefCount(a);
    }
    va_end(ap);
    /* The new references are taken before the old ones go, so an argument reused in the new
     * vector survives. */
    for (int j = 0; j < c->argc; j++)
        decrRefCount(c->argv[j]);
    zfree(c->argv);
    c->argv = argv;
    c->argc = argc;
    c->argv_len = argc;
    c->cmd = lookupCommandOrOriginal(static_cast<sds>(c->argv[0]->ptr));
    kelvoAssertWithInfo(c, nullptr, c->cmd != nullptr);
}

void rewriteClientCommandArgument(kelvoClient *c, int i, robj *newval) {
    kelvoAssertWithInfo(c, nullptr, i < c->argc);
    robj *oldval = c->argv[i];
    c->argv[i] = newval;
    incrRefCount(newval);
    decrRefCount(oldval);
    if (i == 0) {
        c->cmd = lookupCommandOrOriginal(static_cast<sds>(c->argv[0]->ptr));
        kelvoAssertWithInfo(c, nullptr, c->cmd != nullptr);
    }
}

/* ---------------------------------------------------------------------------------------
 * Output-buffer limits */

unsigned long getClientOutputBufferMemoryUsage(kelvoClient *c) {
    return static_cast<unsigned long>(c->reply_bytes +
                                      KELVO_REPLY_NODE_OVERHEAD * listLength(c->reply));
}

int getClientLimitClass(kelvoClient *c) {
    if (c->flags & KELVO_SLAVE) return KELVO_CLIENT_LIMIT_CLASS_SLAVE;
    if (dictSize(c->pubsub_channels) || listLength(c->pubsub_patterns))
        return KELVO_CLIENT_LIMIT_CLASS_PUBSUB;
    return KELVO_CLIENT_LIMIT_CLASS_NORMAL;
}

int getClientLimitClassByName(const char *name) {
    if (!strcasecmp(name, "normal")) return KELVO_CLIENT_LIMIT_CLASS_NORMAL;
    if (!strcasecmp(name, "slave")) return KELVO_CLIENT_LIMIT_CLASS_SLAVE;
    if (!strcasecmp(name, "pubsub")) return KELVO_CLIENT_LIMIT_CLASS_PUBSUB;
    return -1;
}

const char *getClientLimitClassName(int cls) {
    switch (cls) {
    case KELVO_CLIENT_LIMIT_CLASS_NORMAL:
        return "normal";
    case KELVO_CLIENT_LIMIT_CLASS_SLAVE:
        return "slave";
    case KELVO_CLIENT_LIMIT_CLASS_PUBSUB:
        return "pubsub";
    default:
        return nullptr;
    }
}

int checkClientOutputBufferLimits(kelvoClient *c) {
    unsigned long used_mem = getClientOutputBufferMemoryUsage(c);
    int cls = getClientLimitClass(c);
    const clientBufferLimitsConfig &lim = server.client_obuf_limits[cls];
    int hard = 0, soft = 0;

    if (lim.hard_limit_bytes && used_mem >= lim.hard_limit_bytes) hard = 1;
    if (lim.soft_limit_bytes && used_mem >= lim.soft_limit_bytes) soft = 1;

    /* The soft limit counts only once it has been exceeded for longer than its period. */
    if (soft) {
        if (c->obuf_soft_limit_reached_time == 0) {
            c->obuf_soft_limit_reached_time = server.unixtime;
            soft = 0;
        } else {
            time_t elapsed = server.unixtime - c->obuf_soft_limit_reached_time;
            if (elapsed <= lim.soft_limit_seconds) soft = 0;
        }
    } else {
        c->obuf_soft_limit_reached_time = 0;
    }
    return soft || hard;
}

void asyncCloseClientOnOutputBufferLimitReached(kelvoClient *c) {
    kelvoAssert(c->reply_bytes < ULONG_MAX - (1024 * 64));
    /* The script client's output is read back at once and it must outlive every script. */
    if (c->reply_bytes == 0 || (c->flags & (KELVO_CLOSE_ASAP | KELVO_LUA_CLIENT))) return;
    if (checkClientOutputBufferLimits(c)) {
        sds client = getClientInfoString(c);
        freeClientAsync(c);
        kelvoLog(KELVO_WARNING,
                 "Client %s scheduled to be closed ASAP for overcoming of output buffer limits.",
                 client);
        sdsfree(client);
    }
}
