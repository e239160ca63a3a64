/* replication.cpp -- master and slave sides of replication, and the MONITOR feed.
 *
 * Master: a slave sends SYNC or PSYNC. PSYNC with this server's run id and an offset the
 * backlog still holds continues at once ("+CONTINUE" and the missing bytes); anything else
 * gets a snapshot from a background save, shared by every slave that attaches while it runs,
 * and then the stream that accumulated in its output buffer meanwhile. The stream is fed to
 * the backlog and to every slave in one shared buffer, so every slave and the backlog see the
 * same bytes and the same offsets.
 *
 * Slave: the cron connects once a second; the handshake (PING, AUTH, REPLCONF, PSYNC) runs
 * with blocking exchanges bounded by repl_syncio_timeout; the snapshot arrives one readable
 * event at a time into a temporary file, which replaces the dump file and the dataset only
 * once all of it arrived and checked out, so a transfer cut short leaves the old data in
 * place. The master link is then a client whose commands run without replies; when it drops
 * it is kept (the cached master) with its offset, for the next handshake to continue from.
 * Main thread only. */
#include "kelvo.h"

#include "crc64.h"
#include "syncio.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

static constexpr const char *KELVO_FILE = "replication.c";

static constexpr size_t FEEDSLAVE_BUF_SIZE = 65536;
static constexpr size_t REPL_SNAPSHOT_READ = 16384; /* master: snapshot bytes per writable event */
static constexpr size_t REPL_PAYLOAD_READ = 4096;   /* slave: payload bytes per readable event */
static constexpr off_t REPL_FSYNC_EVERY = 8388608;  /* slave: sync the temporary file this often */
static constexpr int PSYNC_CONTINUE = 0;
static constexpr int PSYNC_FULLRESYNC = 1;
static constexpr int PSYNC_NOT_SUPPORTED = 2;

/* ---------------------------------------------------------------------------------------
 * Backlog */

static void createReplicationBacklog() {
    kelvoAssert(server.repl_backlog == nullptr);
    if (server.repl_backlog_size < KELVO_REPL_BACKLOG_MIN_SIZE)
        server.repl_backlog_size = KELVO_REPL_BACKLOG_MIN_SIZE;
    server.repl_backlog = static_cast<char *>(zmalloc(server.repl_backlog_size));
    server.repl_backlog_histlen = 0;
    server.repl_backlog_idx = 0;
    /* No slave that replicated from an earlier backlog can continue against this one. */
    server.master_repl_offset++;
    server.repl_backlog_off = server.master_repl_offset + 1;
}

void resizeReplicationBacklog(long long newsize) {
    if (newsize < KELVO_REPL_BACKLOG_MIN_SIZE) newsize = KELVO_REPL_BACKLOG_MIN_SIZE;
    if (server.repl_backlog_size == newsize) return;
    server.repl_backlog_size = newsize;
    if (server.repl_backlog != nullptr) {
        /* The history is dropped rather than copied: slaves that need it resynchronise. */
        zfree(server.repl_backlog);
        server.repl_backlog = static_cast<char *>(zmalloc(server.repl_backlog_size));
        server.repl_backlog_histlen = 0;
        server.repl_backlog_idx = 0;
        server.repl_backlog_off = server.master_repl_offset + 1;
    }
}

void freeReplicationBacklog() {
    kelvoAssert(listLength(server.slaves) == 0);
    if (server.repl_backlog == nullptr) return;
    zfree(server.repl_backlog);
    server.repl_backlog = nullptr;
}

static void feedReplicationBacklog(const void *ptr, size_t len) {
    const char *p = static_cast<const char *>(ptr);
    server.master_repl_offset += len;
    while (len) {
        size_t thislen = server.repl_backlog_size - server.repl_backlog_idx;
        if (thislen > len) thislen = len;
        memcpy(server.repl_backlog + server.repl_backlog_idx, p, thislen);
        server.repl_backlog_idx += thislen;
        if (server.repl_backlog_idx == server.repl_backlog_size) server.repl_backlog_idx = 0;
        len -= thislen;
        p += thislen;
        server.repl_backlog_histlen += thislen;
    }
    if (server.repl_backlog_histlen > server.repl_backlog_size)
        server.repl_backlog_histlen = server.repl_backlog_size;
    server.repl_backlog_off = server.master_repl_offset - server.repl_backlog_histlen + 1;
}

/* "$<len>\r\n<bytes>\r\n" of one argument, to the backlog. */
static void feedReplicationBacklogWithObject(robj *o) {
    char num[32];
    const char *p;
    size_t len;
    if (o->encoding == KELVO_ENCODING_INT) {
        len =
            ll2string(num, sizeof(num), static_cast<long long>(reinterpret_cast<intptr_t>(o->ptr)));
        p = num;
    } else {
        p = static_cast<const char *>(o->ptr);
        len = sdslen(static_cast<sds>(o->ptr));
    }
    char hdr[32];
    hdr[0] = '$';
    int hlen = ll2string(hdr + 1, sizeof(hdr) - 3, static_cast<long long>(len)) + 1;
    hdr[hlen++] = '\r';
    hdr[hlen++] = '\n';
    feedReplicationBacklog(hdr, hlen);
    feedReplicationBacklog(p, len);
    feedReplicationBacklog("\r\n", 2);
}

/* ---------------------------------------------------------------------------------------
 * Feeding the stream */

void replicationFeedSlaves(list *slaves, int dictid, robj **argv, int argc) {
    /* Without a backlog there is no slave either: the first one creates it. */
    if (server.repl_backlog == nullptr) {
        kelvoAssert(slaves == nullptr || listLength(slaves) == 0);
        return;
    }

    char buf[FEEDSLAVE_BUF_SIZE];
    size_t len = 0;
    if (server.slaveseldb != dictid) {
        if (dictid >= 0 && dictid < KELVO_SHARED_SELECT_CMDS) {
            sds sel = static_cast<sds>(shared.select[dictid]->ptr);
            memcpy(buf, sel, sdslen(sel));
            len = sdslen(sel);
        } else {
            char id[32];
            int idlen = ll2string(id, sizeof(id), dictid);
            len = snprintf(buf, sizeof(buf), "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n", idlen, id);
        }
        server.slaveseldb = dictid;
    }
    buf[len++] = '*';
    len += ll2string(buf + len, 32, argc);
    buf[len++] = '\r';
    buf[len++] = '\n';

    int j;
    for (j = 0; j < argc; j++) {
        robj *o = argv[j];
        char num[32];
        const char *p;
        size_t plen;
        if (o->encoding == KELVO_ENCODING_RAW) {
            p = static_cast<const char *>(o->ptr);
            plen = sdslen(static_cast<sds>(o->ptr));
        } else if (o->encoding == KELVO_ENCODING_INT) {
            plen = ll2string(num, sizeof(num),
                             static_cast<long long>(reinterpret_cast<intptr_t>(o->ptr)));
            p = num;
        } else {
            kelvoPanic("Unexpected encoding");
        }
        /* The rest goes out argument by argument, by reference rather than copied. */
        if (FEEDSLAVE_BUF_SIZE - len < plen + 53) break;
        buf[len++] = '$';
        len += ll2string(buf + len, 32, static_cast<long long>(plen));
        buf[len++] = '\r';
        buf[len++] = '\n';
        memcpy(buf + len, p, plen);
        len += plen;
        buf[len++] = '\r';
        buf[len++] = '\n';
    }
    kelvoAssert(len < FEEDSLAVE_BUF_SIZE);

    if (server.repl_backlog) {
        feedReplicationBacklog(buf, len);
        for (int k = j; k < argc; k++)
            feedReplicationBacklogWithObject(argv[k]);
    }

    /* Output that fits a reply chunk is copied into each slave's buffers; a bigger block is
     * made into one object that every slave references. */
    robj *block = nullptr;
    listIter li;
    listNode *ln;
    listRewind(slaves, &li);
    while ((ln = listNext(&li))) {
        kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
        /* Its snapshot is not produced yet: that save will include these changes. */
        if (slave->replstate == KELVO_REPL_WAIT_BGSAVE_START) continue;
        if (len <= static_cast<size_t>(KELVO_REPLY_CHUNK_BYTES)) {
            addReplyString(slave, buf, len);
        } else {
            if (block == nullptr) block = createStringObject(buf, len);
            addReply(slave, block);
        }
        for (int k = j; k < argc; k++)
            addReplyBulk(slave, argv[k]);
    }
    if (block) decrRefCount(block);
}

/* One status line per command for every MONITOR client: time, database, origin, arguments. */
void replicationFeedMonitors(kelvoClient *c, list *monitors, int dictid, robj **argv, int argc) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    sds cmdrepr = sdsnew("+");
    cmdrepr = sdscatprintf(cmdrepr, "%ld.%06ld ", static_cast<long>(tv.tv_sec),
                           static_cast<long>(tv.tv_usec));
    if (c->flags & KELVO_LUA_CLIENT) {
        cmdrepr = sdscatprintf(cmdrepr, "[%d lua] ", dictid);
    } else if (c->flags & KELVO_UNIX_SOCKET) {
        cmdrepr = sdscatprintf(cmdrepr, "[%d unix:%s] ", dictid, server.unixsocket);
    } else {
        char peerid[INET6_ADDRSTRLEN + 128];
        getClientPeerId(c, peerid, sizeof(peerid));
        cmdrepr = sdscatprintf(cmdrepr, "[%d %s] ", dictid, peerid);
    }
    for (int j = 0; j < argc; j++) {
        if (argv[j]->encoding == KELVO_ENCODING_INT) {
            cmdrepr = sdscatprintf(cmdrepr, "\"%ld\"",
                                   static_cast<long>(reinterpret_cast<intptr_t>(argv[j]->ptr)));
        } else {
            cmdrepr = sdscatrepr(cmdrepr, static_cast<const char *>(argv[j]->ptr),
                                 sdslen(static_cast<sds>(argv[j]->ptr)));
        }
        if (j != argc - 1) cmdrepr = sdscatlen(cmdrepr, " ", 1);
    }
    cmdrepr = sdscatlen(cmdrepr, "\r\n", 2);
    robj *cmdobj = createObject(KELVO_STRING, cmdrepr);

    listIter li;
    listNode *ln;
    listRewind(monitors, &li);
    while ((ln = listNext(&li))) {
        kelvoClient *monitor = static_cast<kelvoClient *>(listNodeValue(ln));
        if (monitor->monitor_ratio >= 1 ||
            monitor->monitor_ratio > static_cast<double>(rand()) / 2147483647.0)
            addReply(monitor, cmdobj);
    }
    decrRefCount(cmdobj);
}

/* ---------------------------------------------------------------------------------------
 * Master side: SYNC, PSYNC, REPLCONF */

/* Queues the backlog from offset on (which the caller checked lies within it): at most two
 * pieces, the second when the range wraps. Returns the number of bytes queued. */
static long long addReplyReplicationBacklog(kelvoClient *c, long long offset) {
    kelvoLog(KELVO_DEBUG, "[PSYNC] Slave request offset: %lld", offset);
    if (server.repl_backlog_histlen == 0) {
        kelvoLog(KELVO_DEBUG, "[PSYNC] Backlog history len is zero");
        return 0;
    }
    kelvoLog(KELVO_DEBUG, "[PSYNC] Backlog size: %lld", server.repl_backlog_size);
    kelvoLog(KELVO_DEBUG, "[PSYNC] First byte: %lld", server.repl_backlog_off);
    kelvoLog(KELVO_DEBUG, "[PSYNC] History len: %lld", server.repl_backlog_histlen);
    kelvoLog(KELVO_DEBUG, "[PSYNC] Current index: %lld", server.repl_backlog_idx);

    long long skip = offset - server.repl_backlog_off;
    kelvoLog(KELVO_DEBUG, "[PSYNC] Skipping: %lld", skip);
    long long j =
        (server.repl_backlog_idx + (server.repl_backlog_size - server.repl_backlog_histlen)) %
        server.repl_backlog_size;
    kelvoLog(KELVO_DEBUG, "[PSYNC] Index of first byte: %lld", j);
    j = (j + skip) % server.repl_backlog_size;
    long long len = server.repl_backlog_histlen - skip;
    kelvoLog(KELVO_DEBUG, "[PSYNC] Reply total length: %lld", len);
    while (len) {
        long long thislen =
            (server.repl_backlog_size - j) < len ? (server.repl_backlog_size - j) : len;
        kelvoLog(KELVO_DEBUG, "[PSYNC] addReply() length: %lld", thislen);
        addReplySds(c, sdsnewlen(server.repl_backlog + j, thislen));
        len -= thislen;
        j = 0;
    }
    return server.repl_backlog_histlen - skip;
}

/* Writes a line straight to the socket, which is empty at this point of the exchange: the
 * slave reads it before anything queued. Short writes free the client (at the next cron,
 * its caller may still use it). */
static int replicationWriteLine(kelvoClient *c, const char *line, size_t len) {
    if (write(c->fd, line, len) != static_cast<ssize_t>(len)) {
        freeClientAsync(c);
        return KELVO_ERR;
    }
    return KELVO_OK;
}

/* PSYNC runid offset: KELVO_OK when the slave continues from the backlog (or was dropped on
 * the way); KELVO_ERR when it needs a full resynchronisation. */
static int masterTryPartialResynchronization(kelvoClient *c) {
    const char *master_runid = static_cast<const char *>(c->argv[1]->ptr);
    long long psync_offset;

    if (strcasecmp(master_runid, server.runid) != 0) {
        if (master_runid[0] != '?')
            kelvoLog(KELVO_NOTICE,
                     "Partial resynchronization not accepted: Runid mismatch (Client asked for "
                     "'%s', I'm '%s')",
                     master_runid, server.runid);
        else
            kelvoLog(KELVO_NOTICE, "Full resync requested by slave.");
        return KELVO_ERR;
    }
    /* No error reply here: anything queued now would reach the slave inside its stream and
     * put its offset out of step. */
    if (getLongLongFromObject(c->argv[2], &psync_offset) != KELVO_OK) return KELVO_ERR;
    if (server.repl_backlog == nullptr || psync_offset < server.repl_backlog_off ||
        psync_offset > server.repl_backlog_off + server.repl_backlog_histlen) {
        kelvoLog(KELVO_NOTICE,
                 "Unable to partial resync with the slave for lack of backlog (Slave request "
                 "was: %lld).",
                 psync_offset);
        return KELVO_ERR;
    }

    c->flags |= KELVO_SLAVE;
    c->replstate = KELVO_REPL_ONLINE;
    c->repl_ack_time = server.unixtime;
    c->repldbfd = -1;
    c->psync_initial_offset = psync_offset - 1;
    listAddNodeTail(server.slaves, c);
    if (replicationWriteLine(c, "+CONTINUE\r\n", 11) != KELVO_OK) return KELVO_OK;
    long long psync_len = addReplyReplicationBacklog(c, psync_offset);
    kelvoLog(KELVO_NOTICE,
             "Partial resynchronization request accepted. Sending %lld bytes of backlog starting "
             "from offset %lld.",
             psync_len, psync_offset);
    /* slaveseldb stays: the slave's link still has the database the earlier stream chose. */
    refreshGoodSlavesCount();
    return KELVO_OK;
}

/* SYNC and PSYNC. */
void syncCommand(kelvoClient *c) {
    if (c->flags & KELVO_SLAVE) return;
    if (server.masterhost && server.repl_state != KELVO_REPL_CONNECTED) {
        addReplyError(c, "Can't SYNC while not connected with my master");
        return;
    }
    /* The lines below go straight to the socket, ahead of anything still queued. */
    if (listLength(c->reply) != 0 || c->bufpos != 0) {
        addReplyError(c, "SYNC and PSYNC are invalid with pending output");
        return;
    }
    kelvoLog(KELVO_NOTICE, "Slave asks for synchronization");

    bool psync = !strcasecmp(static_cast<const char *>(c->argv[0]->ptr), "psync");
    if (psync) {
        if (masterTryPartialResynchronization(c) == KELVO_OK) {
            server.stat_sync_partial_ok++;
            return;
        }
        if (strcmp(static_cast<const char *>(c->argv[1]->ptr), "?") != 0)
            server.stat_sync_partial_err++;
    } else {
        c->flags |= KELVO_PRE_PSYNC_SLAVE;
    }
    server.stat_sync_full++;

    /* The backlog exists before an offset is announced, so the offset is the one it counts
     * from. */
    if (server.repl_backlog == nullptr) createReplicationBacklog();
    long long offset = server.master_repl_offset;

    if (server.rdb_child_pid != -1) {
        kelvoClient *other = nullptr;
        listIter li;
        listNode *ln;
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
            if (slave->replstate == KELVO_REPL_WAIT_BGSAVE_END) {
                other = slave;
                break;
            }
        }
        if (other != nullptr) {
            /* That save and the stream queued for that slave since it started are this
             * slave's too; so is the offset they correspond to. */
            copyClientOutputBuffer(c, other);
            offset = other->psync_initial_offset;
            c->replstate = KELVO_REPL_WAIT_BGSAVE_END;
            kelvoLog(KELVO_NOTICE, "Waiting for end of BGSAVE for SYNC");
        } else {
            /* The snapshot will come from a later save: the stream until then is not sent,
             * and the offset announced now is brought level when that save starts. */
            c->replstate = KELVO_REPL_WAIT_BGSAVE_START;
            kelvoLog(KELVO_NOTICE, "Waiting for next BGSAVE for SYNC");
        }
    } else {
        kelvoLog(KELVO_NOTICE, "Starting BGSAVE for SYNC");
        if (rdbSaveBackground(server.rdb_filename) != KELVO_OK) {
            kelvoLog(KELVO_NOTICE, "Replication failed, can't BGSAVE");
            addReplyError(c, "Unable to perform background save");
            return;
        }
        c->replstate = KELVO_REPL_WAIT_BGSAVE_END;
        /* New slaves know no scripts: EVALSHA must reach them as EVAL. */
        replicationScriptCacheFlush();
    }

    if (server.repl_disable_tcp_nodelay) anetDisableTcpNoDelay(nullptr, c->fd);
    c->repldbfd = -1;
    c->repldbpreamble = 0;
    c->psync_initial_offset = offset;
    c->flags |= KELVO_SLAVE;
    server.slaveseldb = -1; /* the new slave's first command comes after a SELECT */
    listAddNodeTail(server.slaves, c);

    if (psync) {
        char line[128];
        int n = snprintf(line, sizeof(line), "+FULLRESYNC %s %lld\r\n", server.runid, offset);
        replicationWriteLine(c, line, n);
    }
}

void replconfCommand(kelvoClient *c) {
    if ((c->argc % 2) == 0) {
        addReply(c, shared.syntaxerr);
        return;
    }
    for (int j = 1; j < c->argc; j += 2) {
        const char *opt = static_cast<const char *>(c->argv[j]->ptr);
        if (!strcasecmp(opt, "listening-port")) {
            long port;
            if (getLongFromObjectOrReply(c, c->argv[j + 1], &port, nullptr) != KELVO_OK) return;
            c->slave_listening_port = static_cast<int>(port);
        } else if (!strcasecmp(opt, "ack")) {
            /* Acknowledgements are never answered: they share the link with the stream. */
            long long offset;
            if (!(c->flags & KELVO_SLAVE)) return;
            if (getLongLongFromObject(c->argv[j + 1], &offset) != KELVO_OK) return;
            if (offset > c->repl_ack_off) c->repl_ack_off = offset;
            c->repl_ack_time = server.unixtime;
            return;
        } else {
            addReplyErrorFormat(c, "Unrecognized REPLCONF option: %s", opt);
            return;
        }
    }
    addReply(c, shared.ok);
}

/* ---------------------------------------------------------------------------------------
 * Master side: sending the snapshot */

static void sendBulkToSlave(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)mask;
    kelvoClient *slave = static_cast<kelvoClient *>(privdata);
    char buf[REPL_SNAPSHOT_READ];

    if (!slave->repldbpreamble) {
        char pre[64];
        int n = snprintf(pre, sizeof(pre), "$%lld\r\n", static_cast<long long>(slave->repldbsize));
        if (write(fd, pre, n) != n) {
            freeClient(slave);
            return;
        }
        slave->repldbpreamble = 1;
    }
    ssize_t buflen = pread(slave->repldbfd, buf, sizeof(buf), slave->repldboff);
    if (buflen <= 0) {
        kelvoLog(KELVO_WARNING, "Read error sending DB to slave: %s",
                 buflen == 0 ? "premature EOF" : strerror(errno));
        freeClient(slave);
        return;
    }
    ssize_t nwritten = write(fd, buf, buflen);
    if (nwritten == -1) {
        if (errno == EAGAIN || errno == EINTR) return;
        kelvoLog(KELVO_VERBOSE, "Write error sending DB to slave: %s", strerror(errno));
        freeClient(slave);
        return;
    }
    slave->repldboff += nwritten;
    if (slave->repldboff == slave->repldbsize) {
        close(slave->repldbfd);
        slave->repldbfd = -1;
        aeDeleteFileEvent(el, slave->fd, AE_WRITABLE);
        slave->replstate = KELVO_REPL_ONLINE;
        slave->repl_ack_time = server.unixtime;
        /* The stream that accumulated while the snapshot was made and sent flows now. */
        if (aeCreateFileEvent(el, slave->fd, AE_WRITABLE, sendReplyToClient, slave) == AE_ERR) {
            freeClient(slave);
            return;
        }
        refreshGoodSlavesCount();
        kelvoLog(KELVO_NOTICE, "Synchronization with slave succeeded");
    }
}

/* A slave told offset `announced` whose snapshot is taken at the current offset: the stream
 * in between went to the snapshot instead, and its own count must skip it all the same. It
 * gets that many bytes of requests that change nothing ahead of its stream: ECHO with a
 * payload of the right size (the master link takes no replies), and short gaps as a line of
 * spaces, which is an empty request. A gap is made of whole commands, so it is never 1. */
static int replicationAlignSlaveOffset(kelvoClient *slave, long long announced) {
    long long gap = server.master_repl_offset - announced;
    if (gap == 0 || (slave->flags & KELVO_PRE_PSYNC_SLAVE)) return KELVO_OK;
    if (gap < 2) return KELVO_ERR;
    constexpr long long kEchoMax = 1024 * 1024;
    while (gap > 0) {
        if (gap <= 1024) {
            char line[1024];
            memset(line, ' ', gap - 2);
            line[gap - 2] = '\r';
            line[gap - 1] = '\n';
            addReplyString(slave, line, gap);
            break;
        }
        /* "*2\r\n$4\r\nECHO\r\n$<n>\r\n<n bytes>\r\n" is 19 + digits(n) + n bytes; some sizes
         * have no n, and the request falls a byte short. At least 512 bytes are left for
         * the line of spaces that ends the padding. */
        long long take = gap > kEchoMax + 1024 ? kEchoMax : gap - 512;
        long long n = -1;
        for (; n < 0; take--) {
            for (int d = 1; d <= 7 && n < 0; d++) {
                long long cand = take - 19 - d;
                char buf[32];
                if (cand > 0 && ll2string(buf, sizeof(buf), cand) == d) n = cand;
            }
            if (n >= 0) break;
        }
        char hdr[64];
        int hlen = snprintf(hdr, sizeof(hdr), "*2\r\n$4\r\nECHO\r\n$%lld\r\n", n);
        addReplyString(slave, hdr, hlen);
        sds payload = sdsnewlen(nullptr, n);
        memset(payload, 'x', n);
        addReplySds(slave, payload);
        addReplyString(slave, "\r\n", 2);
        gap -= take;
    }
    return KELVO_OK;
}

void updateSlavesWaitingBgsave(int bgsaveerr) {
    bool startbgsave = false;
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
        if (slave->replstate == KELVO_REPL_WAIT_BGSAVE_START) {
            startbgsave = true;
            slave->replstate = KELVO_REPL_WAIT_BGSAVE_END;
        } else if (slave->replstate == KELVO_REPL_WAIT_BGSAVE_END) {
            if (bgsaveerr != KELVO_OK) {
                freeClient(slave);
                kelvoLog(KELVO_WARNING, "SYNC failed. BGSAVE child returned an error");
                continue;
            }
            struct stat buf;
            slave->repldbfd = open(server.rdb_filename, O_RDONLY);
            if (slave->repldbfd == -1 || fstat(slave->repldbfd, &buf) == -1) {
                int saved = errno;
                if (slave->repldbfd != -1) close(slave->repldbfd);
                slave->repldbfd = -1;
                freeClient(slave);
                kelvoLog(KELVO_WARNING, "SYNC failed. Can't open/stat DB after BGSAVE: %s",
                         strerror(saved));
                continue;
            }
            slave->repldboff = 0;
            slave->repldbsize = buf.st_size;
            slave->repldbpreamble = 0;
            slave->replstate = KELVO_REPL_SEND_BULK;
            aeDeleteFileEvent(server.el, slave->fd, AE_WRITABLE);
            if (aeCreateFileEvent(server.el, slave->fd, AE_WRITABLE, sendBulkToSlave, slave) ==
                AE_ERR) {
                freeClient(slave);
                continue;
            }
        }
    }
    if (!startbgsave) return;

    /* Every slave still waiting for its save is one just moved above. */
    replicationScriptCacheFlush();
    if (rdbSaveBackground(server.rdb_filename) != KELVO_OK) {
        kelvoLog(KELVO_WARNING, "SYNC failed. BGSAVE failed");
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
            if (slave->replstate == KELVO_REPL_WAIT_BGSAVE_END) freeClient(slave);
        }
        return;
    }
    /* Those slaves got nothing of the stream so far, SELECT included; their snapshot is of
     * this moment, which is what a slave sharing the save is told. */
    server.slaveseldb = -1;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
        if (slave->replstate != KELVO_REPL_WAIT_BGSAVE_END) continue;
        if (replicationAlignSlaveOffset(slave, slave->psync_initial_offset) != KELVO_OK) {
            freeClient(slave);
            continue;
        }
        slave->psync_initial_offset = server.master_repl_offset;
    }
}

/* ---------------------------------------------------------------------------------------
 * Master side: slaves in good standing */

void refreshGoodSlavesCount() {
    if (!server.repl_min_slaves_to_write || !server.repl_min_slaves_max_lag) return;
    int good = 0;
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
        time_t lag = server.unixtime - slave->repl_ack_time;
        if (slave->replstate == KELVO_REPL_ONLINE && lag <= server.repl_min_slaves_max_lag) good++;
    }
    server.repl_good_slaves_count = good;
}

/* ---------------------------------------------------------------------------------------
 * Script cache: the scripts every slave is known to have, so EVALSHA can be sent as is. */

void replicationScriptCacheInit() {
    server.repl_scriptcache_size = 10000;
    server.repl_scriptcache_dict = dictCreate(&replScriptCacheDictType, nullptr);
    server.repl_scriptcache_fifo = listCreate();
}

void replicationScriptCacheFlush() {
    dictEmpty(server.repl_scriptcache_dict);
    listRelease(server.repl_scriptcache_fifo);
    server.repl_scriptcache_fifo = listCreate();
}

void replicationScriptCacheAdd(sds sha) {
    if (static_cast<int>(listLength(server.repl_scriptcache_fifo)) ==
        server.repl_scriptcache_size) {
        listNode *ln = listLast(server.repl_scriptcache_fifo);
        sds oldest = static_cast<sds>(listNodeValue(ln));
        int retval = dictDelete(server.repl_scriptcache_dict, oldest); /* frees oldest */
        kelvoAssert(retval == DICT_OK);
        listDelNode(server.repl_scriptcache_fifo, ln);
    }
    sds key = sdsdup(sha);
    int retval = dictAdd(server.repl_scriptcache_dict, key, nullptr);
    kelvoAssert(retval == DICT_OK);
    listAddNodeHead(server.repl_scriptcache_fifo, key);
}

int replicationScriptCacheExists(sds sha) {
    return dictFind(server.repl_scriptcache_dict, sha) != nullptr;
}

/* ---------------------------------------------------------------------------------------
 * Slave side: the handshake */

/* One handshake command, sent in the multibulk form so that any argument (a password with
 * spaces or line breaks) arrives as exactly one argument, and its one-line reply. Returns
 * the reply, or an error text starting with "-". */
static sds sendSynchronousCommand(int fd, std::initializer_list<const char *> words) {
    long long timeout = static_cast<long long>(server.repl_syncio_timeout) * 1000;
    sds cmd = sdscatprintf(sdsempty(), "*%zu\r\n", words.size());
    for (const char *w : words) {
        cmd = sdscatprintf(cmd, "$%zu\r\n", strlen(w));
        cmd = sdscat(cmd, w);
        cmd = sdscatlen(cmd, "\r\n", 2);
    }
    ssize_t written = syncWrite(fd, cmd, sdslen(cmd), timeout);
    sdsfree(cmd);
    if (written == -1) return sdscatprintf(sdsempty(), "-Writing to master: %s", strerror(errno));
    char buf[256];
    if (syncReadLine(fd, buf, sizeof(buf), timeout) == -1)
        return sdscatprintf(sdsempty(), "-Reading from master: %s", strerror(errno));
    return sdsnew(buf);
}

static void replicationDiscardCachedMaster() {
    if (server.cached_master == nullptr) return;
    kelvoLog(KELVO_NOTICE, "Discarding previously cached master state.");
    server.cached_master->flags &= ~KELVO_MASTER; /* so that freeClient really frees it */
    kelvoClient *c = server.cached_master;
    server.cached_master = nullptr;
    freeClient(c);
}

static void replicationResurrectCachedMaster(int newfd) {
    kelvoClient *m = server.cached_master;
    server.master = m;
    server.cached_master = nullptr;
    m->fd = newfd;
    m->flags &= ~(KELVO_CLOSE_AFTER_REPLY | KELVO_CLOSE_ASAP);
    m->authenticated = 1;
    m->lastinteraction = server.unixtime;
    server.repl_state = KELVO_REPL_CONNECTED;
    server.repl_transfer_s = -1; /* the socket is the master link's now */
    anetEnableTcpNoDelay(nullptr, newfd);
    listAddNodeTail(server.clients, m);
    if (aeCreateFileEvent(server.el, newfd, AE_READABLE, readQueryFromClient, m) == AE_ERR) {
        kelvoLog(KELVO_WARNING,
                 "Error resurrecting the cached master, impossible to add the readable handler: %s",
                 strerror(errno));
        freeClientAsync(m);
        return;
    }
    /* Complete commands read before the link dropped run now, not at the next read. */
    if (sdslen(m->querybuf) > 0 && !(m->flags & KELVO_PENDING_READ)) {
        clientQueuePush(&server.clients_pending_read, m);
        m->flags |= KELVO_PENDING_READ;
    }
}

/* Frees every slave. A slave whose own command got here (SLAVEOF sent on a slave's link)
 * cannot be freed under that command: it stops being a slave now and is closed after it. */
static void replicationFreeSlaves() {
    kelvoClient *self = server.current_client;
    if (self && (self->flags & KELVO_SLAVE) && !(self->flags & KELVO_MONITOR)) {
        listNode *ln = listSearchKey(server.slaves, self);
        kelvoAssert(ln != nullptr);
        listDelNode(server.slaves, ln);
        if (self->repldbfd != -1) close(self->repldbfd);
        self->repldbfd = -1;
        if (self->replstate == KELVO_REPL_SEND_BULK)
            aeDeleteFileEvent(server.el, self->fd, AE_WRITABLE);
        self->replstate = KELVO_REPL_NONE;
        self->flags &= ~(KELVO_SLAVE | KELVO_PRE_PSYNC_SLAVE);
        if (listLength(server.slaves) == 0) server.repl_no_slaves_since = server.unixtime;
        freeClientAsync(self);
    }
    disconnectSlaves();
}

void replicationHandleMasterDisconnection() {
    server.master = nullptr;
    server.repl_state = KELVO_REPL_CONNECT;
    server.repl_down_since = server.unixtime;
    /* Our slaves resynchronise with whatever the next link brings. */
    if (server.masterhost != nullptr) replicationFreeSlaves();
}

void replicationCacheMaster(kelvoClient *c) {
    kelvoAssert(server.master != nullptr && server.cached_master == nullptr);
    kelvoLog(KELVO_NOTICE, "Caching the disconnected master state.");
    listNode *ln = listSearchKey(server.clients, c);
    kelvoAssert(ln != nullptr);
    listDelNode(server.clients, ln);
    server.cached_master = server.master;
    aeDeleteFileEvent(server.el, c->fd, AE_READABLE);
    aeDeleteFileEvent(server.el, c->fd, AE_WRITABLE);
    close(c->fd);
    c->fd = -1;
    /* It must not be served while it has no link; its unprocessed input stays with it. */
    if (c->flags & KELVO_PENDING_READ) clientQueueForget(&server.clients_pending_read, c);
    if (c->flags & KELVO_PENDING_WRITE) clientQueueForget(&server.clients_pending_write, c);
    c->flags &= ~(KELVO_PENDING_READ | KELVO_PENDING_WRITE);
    /* An acknowledgement half written to the old link would garble the next one. */
    while (listLength(c->reply))
        listDelNode(c->reply, listFirst(c->reply));
    c->reply_bytes = 0;
    c->bufpos = 0;
    c->sentlen = 0;
    replicationHandleMasterDisconnection();
}

static int slaveTryPartialResynchronization(int fd) {
    const char *psync_runid;
    char psync_offset[32];
    server.repl_master_initial_offset = -1;
    if (server.cached_master != nullptr && server.cached_master->replrunid[0] != '\0') {
        psync_runid = server.cached_master->replrunid;
        snprintf(psync_offset, sizeof(psync_offset), "%lld", server.cached_master->reploff + 1);
        kelvoLog(KELVO_NOTICE, "Trying a partial resynchronization (request %s:%s).", psync_runid,
                 psync_offset);
    } else {
        psync_runid = "?";
        memcpy(psync_offset, "-1", 3);
        kelvoLog(KELVO_NOTICE, "Partial resynchronization not possible (no cached master)");
    }

    sds reply = sendSynchronousCommand(fd, {"PSYNC", psync_runid, psync_offset});

    if (!strncmp(reply, "+FULLRESYNC", 11)) {
        char *runid = strchr(reply, ' ');
        char *offset = nullptr;
        if (runid) {
            runid++;
            offset = strchr(runid, ' ');
            if (offset) offset++;
        }
        if (!runid || !offset || (offset - runid - 1) != KELVO_RUN_ID_SIZE) {
            kelvoLog(KELVO_WARNING, "Master replied with wrong +FULLRESYNC syntax.");
            memset(server.repl_master_runid, 0, KELVO_RUN_ID_SIZE + 1);
        } else {
            memcpy(server.repl_master_runid, runid, KELVO_RUN_ID_SIZE);
            server.repl_master_runid[KELVO_RUN_ID_SIZE] = '\0';
            server.repl_master_initial_offset = strtoll(offset, nullptr, 10);
            kelvoLog(KELVO_NOTICE, "Full resync from master: %s:%lld", server.repl_master_runid,
                     server.repl_master_initial_offset);
        }
        replicationDiscardCachedMaster();
        sdsfree(reply);
        return PSYNC_FULLRESYNC;
    }
    /* A continuation needs the state it continues; without one the reply makes no sense. */
    if (!strncmp(reply, "+CONTINUE", 9) && server.cached_master != nullptr &&
        psync_runid != std::string_view("?")) {
        kelvoLog(KELVO_NOTICE, "Successful partial resynchronization with master.");
        sdsfree(reply);
        replicationResurrectCachedMaster(fd);
        return PSYNC_CONTINUE;
    }
    if (!strncmp(reply, "-ERR", 4))
        kelvoLog(KELVO_NOTICE, "Master does not support PSYNC or is in error state (reply: %s)",
                 reply);
    else
        kelvoLog(KELVO_WARNING, "Unexpected reply to PSYNC from master: %s", reply);
    sdsfree(reply);
    /* A SYNC transfer announces no run id: the link it makes can never be continued. */
    memset(server.repl_master_runid, 0, KELVO_RUN_ID_SIZE + 1);
    replicationDiscardCachedMaster();
    return PSYNC_NOT_SUPPORTED;
}

/* Closes the handshake's socket and returns to the state the cron retries from. */
static void replicationHandshakeFailed(int fd) {
    aeDeleteFileEvent(server.el, fd, AE_READABLE | AE_WRITABLE);
    close(fd);
    server.repl_transfer_s = -1;
    server.repl_state = KELVO_REPL_CONNECT;
}

/* Checks on the payload made while it arrives, so that a damaged or cut transfer is refused
 * before it replaces the dump file and the dataset. */
static struct {
    unsigned char head[9];    /* signature and version */
    unsigned char trailer[8]; /* the checksum at the end of the file */
    uint64_t crc;             /* over every byte before the trailer */
} transferCheck;

static void transferCheckFeed(const char *buf, size_t len) {
    long long pos = server.repl_transfer_read;
    long long size = server.repl_transfer_size;
    for (size_t i = 0; i < len && pos + static_cast<long long>(i) < 9; i++)
        transferCheck.head[pos + i] = static_cast<unsigned char>(buf[i]);
    long long crcEnd = size - 8; /* bytes before the trailer */
    if (pos < crcEnd) {
        long long n = crcEnd - pos < static_cast<long long>(len) ? crcEnd - pos : len;
        transferCheck.crc =
            crc64(transferCheck.crc, reinterpret_cast<const unsigned char *>(buf), n);
    }
    for (size_t i = 0; i < len; i++) {
        long long at = pos + i - crcEnd;
        if (at >= 0 && at < 8) transferCheck.trailer[at] = static_cast<unsigned char>(buf[i]);
    }
}

/* Null when the complete payload looks like a snapshot whose checksum (if it has one)
 * matches; else what is wrong with it. */
static const char *transferCheckVerdict() {
    if (server.repl_transfer_size < 9 || memcmp(transferCheck.head, "KELVO", 5) != 0)
        return "not a snapshot file";
    char ver[5];
    memcpy(ver, transferCheck.head + 5, 4);
    ver[4] = '\0';
    int rdbver = atoi(ver);
    if (rdbver < 5 || !server.rdb_checksum) return nullptr; /* no checksum to check */
    if (server.repl_transfer_size < 9 + 1 + 8) return "too short";
    uint64_t stored = 0;
    for (int i = 7; i >= 0; i--)
        stored = (stored << 8) | transferCheck.trailer[i];
    if (stored != 0 && stored != transferCheck.crc) return "wrong checksum";
    return nullptr;
}

static void replicationAbortSyncTransfer() {
    kelvoAssert(server.repl_state == KELVO_REPL_TRANSFER);
    aeDeleteFileEvent(server.el, server.repl_transfer_s, AE_READABLE);
    close(server.repl_transfer_s);
    close(server.repl_transfer_fd);
    unlink(server.repl_transfer_tmpfile);
    zfree(server.repl_transfer_tmpfile);
    server.repl_transfer_tmpfile = nullptr;
    server.repl_transfer_fd = -1;
    server.repl_transfer_s = -1;
    server.repl_state = KELVO_REPL_CONNECT;
}

/* After the dataset came from a new snapshot, the master link starts where it was announced;
 * an append-only file is rewritten from the new dataset. */
static void replicationRestartAppendOnly() {
    if (server.aof_state == KELVO_AOF_OFF) return;
    stopAppendOnly();
    for (int attempt = 1;; attempt++) {
        if (startAppendOnly() == KELVO_OK) return;
        if (attempt == 10) {
            kelvoLog(KELVO_WARNING, "FATAL: this slave instance finished the synchronization with "
                                    "its master, but the AOF can't be turned on. Exiting now.");
            exit(1);
        }
        kelvoLog(KELVO_WARNING, "Failed enabling the AOF after successful master synchronization! "
                                "Trying it again in one second.");
        sleep(1);
    }
}

static void readSyncBulkPayload(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)privdata, (void)mask;
    char buf[REPL_PAYLOAD_READ];

    if (server.repl_transfer_size == -1) {
        if (syncReadLine(fd, buf, 1024,
                         static_cast<long long>(server.repl_syncio_timeout) * 1000) == -1) {
            kelvoLog(KELVO_WARNING, "I/O error reading bulk count from MASTER: %s",
                     strerror(errno));
            replicationAbortSyncTransfer();
            return;
        }
        if (buf[0] == '-') {
            kelvoLog(KELVO_WARNING, "MASTER aborted replication with an error: %s", buf + 1);
            replicationAbortSyncTransfer();
            return;
        }
        if (buf[0] == '\0') { /* the master is still producing the snapshot */
            server.repl_transfer_lastio = server.unixtime;
            return;
        }
        if (buf[0] != '$') {
            kelvoLog(KELVO_WARNING,
                     "Bad protocol from MASTER, the first byte is not '$' (we received '%s'), are "
                     "you sure the host and port are right?",
                     buf);
            replicationAbortSyncTransfer();
            return;
        }
        long long size;
        if (!string2ll(buf + 1, strlen(buf + 1), &size) || size < 0) {
            kelvoLog(KELVO_WARNING, "Bad protocol from MASTER, invalid bulk count '%s'", buf);
            replicationAbortSyncTransfer();
            return;
        }
        server.repl_transfer_size = size;
        memset(&transferCheck, 0, sizeof(transferCheck));
        kelvoLog(KELVO_NOTICE, "MASTER <-> SLAVE sync: receiving %lld bytes from master", size);
        return;
    }

    off_t left = server.repl_transfer_size - server.repl_transfer_read;
    size_t readlen =
        left < static_cast<off_t>(sizeof(buf)) ? static_cast<size_t>(left) : sizeof(buf);
    ssize_t nread = readlen ? read(fd, buf, readlen) : 0;
    if (readlen && nread <= 0) {
        if (nread == -1 && (errno == EAGAIN || errno == EINTR)) return;
        kelvoLog(KELVO_WARNING, "I/O error trying to sync with MASTER: %s",
                 nread == -1 ? strerror(errno) : "connection lost");
        replicationAbortSyncTransfer();
        return;
    }
    server.repl_transfer_lastio = server.unixtime;
    if (nread > 0) {
        transferCheckFeed(buf, nread);
        if (write(server.repl_transfer_fd, buf, nread) != nread) {
            kelvoLog(KELVO_WARNING,
                     "Write error or short write writing to the DB dump file needed for MASTER <-> "
                     "SLAVE synchronization: %s",
                     strerror(errno));
            replicationAbortSyncTransfer();
            return;
        }
        server.repl_transfer_read += nread;
    }
    /* Syncing as it goes avoids one long flush of the whole file at the end. */
    if (server.repl_transfer_read >= server.repl_transfer_last_fsync_off + REPL_FSYNC_EVERY) {
        fdatasync(server.repl_transfer_fd);
        server.repl_transfer_last_fsync_off = server.repl_transfer_read;
    }
    if (server.repl_transfer_read != server.repl_transfer_size) return;

    if (const char *why = transferCheckVerdict()) {
        kelvoLog(KELVO_WARNING, "MASTER <-> SLAVE sync: the received DB is damaged (%s), retrying",
                 why);
        replicationAbortSyncTransfer();
        return;
    }
    if (rename(server.repl_transfer_tmpfile, server.rdb_filename) == -1) {
        kelvoLog(KELVO_WARNING,
                 "Failed trying to rename the temp DB into dump.rdb in MASTER <-> SLAVE "
                 "synchronization: %s",
                 strerror(errno));
        replicationAbortSyncTransfer();
        return;
    }
    kelvoLog(KELVO_NOTICE, "MASTER <-> SLAVE sync: Loading DB in memory");
    signalFlushedDb(-1);
    emptyDb();
    /* Our own slaves and backlog describe the dataset being replaced: a slave continuing
     * from that backlog would keep data this one no longer has. */
    replicationFreeSlaves();
    freeReplicationBacklog();
    /* Loading serves other clients' events; the stream waits in the socket meanwhile. */
    aeDeleteFileEvent(server.el, server.repl_transfer_s, AE_READABLE);
    if (rdbLoad(server.rdb_filename) != KELVO_OK) {
        kelvoLog(KELVO_WARNING, "Failed trying to load the MASTER synchronization DB from disk");
        replicationAbortSyncTransfer();
        return;
    }
    zfree(server.repl_transfer_tmpfile);
    close(server.repl_transfer_fd);
    server.repl_transfer_tmpfile = nullptr;
    server.repl_transfer_fd = -1;

    kelvoClient *m = createClient(server.repl_transfer_s);
    server.repl_transfer_s = -1;
    if (m == nullptr) { /* createClient closed the socket */
        kelvoLog(KELVO_WARNING, "Can't create the master client: %s", strerror(errno));
        server.repl_state = KELVO_REPL_CONNECT;
        return;
    }
    server.master = m;
    m->flags |= KELVO_MASTER;
    m->authenticated = 1;
    m->reploff = server.repl_master_initial_offset;
    memcpy(m->replrunid, server.repl_master_runid, sizeof(server.repl_master_runid));
    server.repl_state = KELVO_REPL_CONNECTED;
    kelvoLog(KELVO_NOTICE, "MASTER <-> SLAVE sync: Finished with success");
    replicationRestartAppendOnly();
}

static void syncWithMaster(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)privdata, (void)mask;
    int sockerr = 0;
    socklen_t errlen = sizeof(sockerr);

    /* SLAVEOF NO ONE came meanwhile. */
    if (server.repl_state == KELVO_REPL_NONE) {
        aeDeleteFileEvent(el, fd, AE_READABLE | AE_WRITABLE);
        close(fd);
        return;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &sockerr, &errlen) == -1) sockerr = errno;
    if (sockerr) {
        kelvoLog(KELVO_WARNING, "Error condition on socket for SYNC: %s", strerror(sockerr));
        replicationHandshakeFailed(fd);
        return;
    }
    if (server.repl_state == KELVO_REPL_CONNECTING) {
        kelvoLog(KELVO_NOTICE, "Non blocking connect for SYNC fired the event.");
        /* The reply to this PING wakes the readable handler; the cron's time-out covers a
         * PING that could not be written. */
        aeDeleteFileEvent(el, fd, AE_WRITABLE);
        server.repl_state = KELVO_REPL_RECEIVE_PONG;
        syncWrite(fd, "PING\r\n", 6, 100);
        return;
    }
    if (server.repl_state != KELVO_REPL_RECEIVE_PONG) return;

    long long timeout = static_cast<long long>(server.repl_syncio_timeout) * 1000;
    char buf[1024];
    aeDeleteFileEvent(el, fd, AE_READABLE);
    buf[0] = '\0';
    if (syncReadLine(fd, buf, sizeof(buf), timeout) == -1) {
        kelvoLog(KELVO_WARNING, "I/O error reading PING reply from master: %s", strerror(errno));
        replicationHandshakeFailed(fd);
        return;
    }
    /* A master that wants a password still proves the link works. */
    if (buf[0] != '+' && strncmp(buf, "-NOAUTH", 7) != 0 &&
        strncmp(buf, "-ERR operation not permitted", 28) != 0) {
        kelvoLog(KELVO_WARNING, "Error reply to PING from master: '%s'", buf);
        replicationHandshakeFailed(fd);
        return;
    }
    kelvoLog(KELVO_NOTICE, "Master replied to PING, replication can continue...");

    if (server.masterauth) {
        sds reply = sendSynchronousCommand(fd, {"AUTH", server.masterauth});
        if (reply[0] == '-') {
            kelvoLog(KELVO_WARNING, "Unable to AUTH to MASTER: %s", reply);
            sdsfree(reply);
            replicationHandshakeFailed(fd);
            return;
        }
        sdsfree(reply);
    }
    {
        char port[32];
        snprintf(port, sizeof(port), "%d", server.port);
        sds reply = sendSynchronousCommand(fd, {"REPLCONF", "listening-port", port});
        if (reply[0] == '-')
            kelvoLog(KELVO_NOTICE,
                     "(Non critical) Master does not understand REPLCONF listening-port: %s",
                     reply);
        sdsfree(reply);
    }

    int psync_result = slaveTryPartialResynchronization(fd);
    if (psync_result == PSYNC_CONTINUE) {
        kelvoLog(KELVO_NOTICE,
                 "MASTER <-> SLAVE sync: Master accepted a Partial Resynchronization.");
        return;
    }
    if (psync_result == PSYNC_NOT_SUPPORTED) {
        kelvoLog(KELVO_NOTICE, "Retrying with SYNC...");
        if (syncWrite(fd, "SYNC\r\n", 6, timeout) == -1) {
            kelvoLog(KELVO_WARNING, "I/O error writing to MASTER: %s", strerror(errno));
            replicationHandshakeFailed(fd);
            return;
        }
    }

    char tmpfile[256];
    int dfd = -1;
    for (int tries = 0; tries < 5; tries++) {
        snprintf(tmpfile, sizeof(tmpfile), "temp-%d.%ld.rdb", static_cast<int>(time(nullptr)),
                 static_cast<long>(getpid()));
        dfd = open(tmpfile, O_CREAT | O_WRONLY | O_EXCL, 0644);
        if (dfd != -1 || errno != EEXIST) break;
        sleep(1);
    }
    if (dfd == -1) {
        kelvoLog(KELVO_WARNING,
                 "Opening the temp file needed for MASTER <-> SLAVE synchronization: %s",
                 strerror(errno));
        replicationHandshakeFailed(fd);
        return;
    }
    if (aeCreateFileEvent(el, fd, AE_READABLE, readSyncBulkPayload, nullptr) == AE_ERR) {
        kelvoLog(KELVO_WARNING, "Can't create readable event for SYNC: %s (fd=%d)", strerror(errno),
                 fd);
        close(dfd);
        unlink(tmpfile);
        replicationHandshakeFailed(fd);
        return;
    }
    server.repl_state = KELVO_REPL_TRANSFER;
    server.repl_transfer_size = -1;
    server.repl_transfer_read = 0;
    server.repl_transfer_last_fsync_off = 0;
    server.repl_transfer_fd = dfd;
    server.repl_transfer_lastio = server.unixtime;
    server.repl_transfer_tmpfile = zstrdup(tmpfile);
}

static int connectWithMaster() {
    int fd = anetTcpNonBlockConnect(server.neterr, server.masterhost, server.masterport);
    if (fd == -1) {
        kelvoLog(KELVO_WARNING, "Unable to connect to MASTER: %s", server.neterr);
        return KELVO_ERR;
    }
    if (aeCreateFileEvent(server.el, fd, AE_READABLE | AE_WRITABLE, syncWithMaster, nullptr) ==
        AE_ERR) {
        close(fd);
        kelvoLog(KELVO_WARNING, "Can't create readable event for SYNC");
        return KELVO_ERR;
    }
    server.repl_transfer_lastio = server.unixtime;
    server.repl_transfer_s = fd;
    server.repl_state = KELVO_REPL_CONNECTING;
    return KELVO_OK;
}

static void undoConnectWithMaster() {
    kelvoAssert(server.repl_state == KELVO_REPL_CONNECTING ||
                server.repl_state == KELVO_REPL_RECEIVE_PONG);
    int fd = server.repl_transfer_s;
    aeDeleteFileEvent(server.el, fd, AE_READABLE | AE_WRITABLE);
    close(fd);
    server.repl_transfer_s = -1;
    server.repl_state = KELVO_REPL_CONNECT;
}

int cancelReplicationHandshake() {
    if (server.repl_state == KELVO_REPL_TRANSFER) {
        replicationAbortSyncTransfer();
    } else if (server.repl_state == KELVO_REPL_CONNECTING ||
               server.repl_state == KELVO_REPL_RECEIVE_PONG) {
        undoConnectWithMaster();
    } else {
        return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------------------------------
 * Slave side: SLAVEOF */

void replicationSetMaster(const char *ip, int port) {
    sdsfree(server.masterhost);
    server.masterhost = sdsnew(ip);
    server.masterport = port;
    if (server.master) freeClient(server.master); /* cached, then discarded below */
    replicationFreeSlaves();
    /* The new master cannot continue the old stream, nor can our slaves continue ours. */
    replicationDiscardCachedMaster();
    freeReplicationBacklog();
    cancelReplicationHandshake();
    server.repl_state = KELVO_REPL_CONNECT;
}

void replicationUnsetMaster() {
    if (server.masterhost == nullptr) return;
    sdsfree(server.masterhost);
    server.masterhost = nullptr;
    if (server.master) freeClient(server.master);
    replicationDiscardCachedMaster();
    cancelReplicationHandshake();
    /* Our slaves and backlog stay: they go on replicating from this server. */
    server.repl_state = KELVO_REPL_NONE;
}

void slaveofCommand(kelvoClient *c) {
    if (server.cluster_enabled) {
        addReplyError(c, "SLAVEOF not allowed in cluster mode.");
        return;
    }
    const char *host = static_cast<const char *>(c->argv[1]->ptr);
    if (!strcasecmp(host, "no") && !strcasecmp(static_cast<const char *>(c->argv[2]->ptr), "one")) {
        if (server.masterhost) {
            replicationUnsetMaster();
            kelvoLog(KELVO_NOTICE, "MASTER MODE enabled (user request)");
        }
    } else {
        long port;
        if (getLongFromObjectOrReply(c, c->argv[2], &port, nullptr) != KELVO_OK) return;
        if (server.masterhost && !strcasecmp(server.masterhost, host) &&
            server.masterport == port) {
            kelvoLog(KELVO_NOTICE, "SLAVE OF would result into synchronization with the master we "
                                   "are already connected with. No operation performed.");
            addReplyStatus(c, "OK Already connected to specified master");
            return;
        }
        replicationSetMaster(host, static_cast<int>(port));
        kelvoLog(KELVO_NOTICE, "SLAVE OF %s:%d enabled (user request)", server.masterhost,
                 server.masterport);
    }
    addReply(c, shared.ok);
}

/* ---------------------------------------------------------------------------------------
 * Periodic duties */

static void replicationSendAck() {
    kelvoClient *c = server.master;
    if (c == nullptr) return;
    c->flags |= KELVO_MASTER_FORCE_REPLY;
    addReplyMultiBulkLen(c, 3);
    addReplyBulkCString(c, "REPLCONF");
    addReplyBulkCString(c, "ACK");
    addReplyBulkLongLong(c, c->reploff);
    c->flags &= ~KELVO_MASTER_FORCE_REPLY;
}

static void replicationCronSlave() {
    if (server.masterhost == nullptr) return;
    if ((server.repl_state == KELVO_REPL_CONNECTING ||
         server.repl_state == KELVO_REPL_RECEIVE_PONG) &&
        server.unixtime - server.repl_transfer_lastio > server.repl_timeout) {
        kelvoLog(KELVO_WARNING, "Timeout connecting to the MASTER...");
        undoConnectWithMaster();
    }
    if (server.repl_state == KELVO_REPL_TRANSFER &&
        server.unixtime - server.repl_transfer_lastio > server.repl_timeout) {
        kelvoLog(KELVO_WARNING, "Timeout receiving bulk data from MASTER... If the problem "
                                "persists try to set the 'repl-timeout' parameter in kelvo.conf "
                                "to a larger value.");
        replicationAbortSyncTransfer();
    }
    if (server.master && server.repl_state == KELVO_REPL_CONNECTED) {
        if (server.unixtime - server.master->lastinteraction > server.repl_timeout) {
            kelvoLog(KELVO_WARNING, "MASTER timeout: no data nor PING received...");
            freeClient(server.master);
        } else if (server.master->flags & KELVO_CLOSE_AFTER_REPLY) {
            /* A protocol error in the stream: the link takes no output, so nothing else
             * would ever close it. */
            kelvoLog(KELVO_WARNING, "Closing the MASTER link after a protocol error");
            freeClient(server.master);
        }
    }
    if (server.repl_state == KELVO_REPL_CONNECT) {
        kelvoLog(KELVO_NOTICE, "Connecting to MASTER...");
        if (connectWithMaster() == KELVO_OK)
            kelvoLog(KELVO_NOTICE, "MASTER <-> SLAVE sync started");
    }
    if (server.master) replicationSendAck();
}

static void replicationCronMaster() {
    listIter li;
    listNode *ln;

    if (listLength(server.slaves) &&
        !(server.cronloops % (server.repl_ping_slave_period * server.hz))) {
        /* In the database last selected, so that no SELECT goes with it. */
        robj *ping_argv[1] = {createStringObject("PING", 4)};
        replicationFeedSlaves(server.slaves, server.slaveseldb, ping_argv, 1);
        decrRefCount(ping_argv[0]);
        /* Slaves still waiting for their snapshot get a newline, so that their transfer does
         * not time out. */
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
            if (slave->replstate == KELVO_REPL_WAIT_BGSAVE_START ||
                slave->replstate == KELVO_REPL_WAIT_BGSAVE_END) {
                if (write(slave->fd, "\n", 1) == -1) {
                }
            }
        }
    }

    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
        if (slave->replstate != KELVO_REPL_ONLINE) continue;
        if (slave->flags & KELVO_PRE_PSYNC_SLAVE) continue; /* it never acknowledges */
        if (server.unixtime - slave->repl_ack_time > server.repl_timeout) {
            char ip[INET6_ADDRSTRLEN];
            if (anetPeerToString(slave->fd, ip, sizeof(ip), nullptr) != -1)
                kelvoLog(KELVO_WARNING, "Disconnecting timedout slave: %s:%d", ip,
                         slave->slave_listening_port);
            freeClient(slave);
        }
    }

    if (listLength(server.slaves) == 0 && server.repl_backlog_time_limit && server.repl_backlog) {
        time_t idle = server.unixtime - server.repl_no_slaves_since;
        if (idle > server.repl_backlog_time_limit) {
            freeReplicationBacklog();
            kelvoLog(KELVO_NOTICE,
                     "Replication backlog freed after %d seconds without connected slaves.",
                     static_cast<int>(server.repl_backlog_time_limit));
        }
    }

    /* Without slaves and without a log, nothing needs EVALSHA to be propagated safely. */
    if (listLength(server.slaves) == 0 && server.aof_state == KELVO_AOF_OFF &&
        listLength(server.repl_scriptcache_fifo) != 0)
        replicationScriptCacheFlush();

    refreshGoodSlavesCount();
}

void replicationCron() {
    replicationCronSlave();
    replicationCronMaster();
}
