/* aof.cpp -- the append-only file: feeding, flushing and fsync policies, the background
 * rewrite with its rewrite buffer, switching on and off, and loading at start-up.
 *
 * The main thread owns `aof_buf`, the rewrite buffer and the descriptor; fsync and the close of
 * a replaced file run on the background threads. A write error on the log ends the process: a
 * log that no longer matches memory must not go on growing. */
#include "kelvo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bio.h"
#include "intset.h"
#include "rio.h"
#include "ziplist.h"

static constexpr const char *KELVO_FILE = "aof.c";

/* Elements per command of a rewritten collection. */
static constexpr int KELVO_AOF_REWRITE_ITEMS_PER_CMD = 64;
/* auto-sync of the rewrite child when aof-rewrite-incremental-fsync is on. */
static constexpr off_t KELVO_AOF_AUTOSYNC_BYTES = 1024 * 1024 * 32;

/* ---------------------------------------------------------------------------------------
 * The rewrite buffer: what the parent collects while a rewrite child runs, in blocks of
 * 10 MB so that a large backlog never needs one huge reallocation. */

static constexpr size_t AOF_RW_BUF_BLOCK_SIZE = 1024 * 1024 * 10;

struct aofrwblock {
    uint64_t used, free;
    char buf[AOF_RW_BUF_BLOCK_SIZE];
};

void aofRewriteBufferReset() {
    if (server.aof_rewrite_buf_blocks) listRelease(server.aof_rewrite_buf_blocks);
    server.aof_rewrite_buf_blocks = listCreate();
    listSetFreeMethod(server.aof_rewrite_buf_blocks, zfree);
}

unsigned long aofRewriteBufferSize() {
    if (server.aof_rewrite_buf_blocks == nullptr) return 0;
    listNode *ln = listLast(server.aof_rewrite_buf_blocks);
    if (ln == nullptr) return 0;
    aofrwblock *block = static_cast<aofrwblock *>(listNodeValue(ln));
    return (listLength(server.aof_rewrite_buf_blocks) - 1) * AOF_RW_BUF_BLOCK_SIZE + block->used;
}

static void aofRewriteBufferAppend(const unsigned char *s, unsigned long len) {
    listNode *ln = listLast(server.aof_rewrite_buf_blocks);
    aofrwblock *block = ln ? static_cast<aofrwblock *>(listNodeValue(ln)) : nullptr;
    while (len) {
        if (block) {
            unsigned long thislen = block->free < len ? block->free : len;
            if (thislen) {
                memcpy(block->buf + block->used, s, thislen);
                block->used += thislen;
                block->free -= thislen;
                s += thislen;
                len -= thislen;
            }
        }
        if (len) {
            block = static_cast<aofrwblock *>(zmalloc(sizeof(*block)));
            block->free = AOF_RW_BUF_BLOCK_SIZE;
            block->used = 0;
            listAddNodeTail(server.aof_rewrite_buf_blocks, block);
            unsigned long numblocks = listLength(server.aof_rewrite_buf_blocks);
            if (((numblocks + 1) % 10) == 0) {
                int level = ((numblocks + 1) % 100) == 0 ? KELVO_WARNING : KELVO_NOTICE;
                kelvoLog(level, "Background AOF buffer size: %lu MB",
                         aofRewriteBufferSize() / (1024 * 1024));
            }
        }
    }
}

/* Writes the whole rewrite buffer to fd: the bytes written, or -1. */
static ssize_t aofRewriteBufferWrite(int fd) {
    listIter li;
    listNode *ln;
    ssize_t count = 0;
    listRewind(server.aof_rewrite_buf_blocks, &li);
    while ((ln = listNext(&li))) {
        aofrwblock *block = static_cast<aofrwblock *>(listNodeValue(ln));
        if (block->used) {
            ssize_t nwritten = write(fd, block->buf, block->used);
            if (nwritten != static_cast<ssize_t>(block->used)) {
                if (nwritten == 0) errno = EIO;
                return -1;
            }
            count += nwritten;
        }
    }
    return count;
}

/* ---------------------------------------------------------------------------------------
 * Switching on and off */

/* Removes both files a rewrite child may leave: the one it writes under its own pid, and the
 * finished one it renames that to for the parent. */
void aofRemoveTempFile(pid_t childpid) {
    char tmpfile[256];
    snprintf(tmpfile, sizeof(tmpfile), "temp-rewriteaof-bg-%d.aof", static_cast<int>(childpid));
    unlink(tmpfile);
    snprintf(tmpfile, sizeof(tmpfile), "temp-rewriteaof-%d.aof", static_cast<int>(childpid));
    unlink(tmpfile);
}

void stopAppendOnly() {
    kelvoAssert(server.aof_state != KELVO_AOF_OFF);
    flushAppendOnlyFile(1);
    fsync(server.aof_fd);
    close(server.aof_fd);
    server.aof_fd = -1;
    server.aof_selected_db = -1;
    server.aof_state = KELVO_AOF_OFF;
    if (server.aof_child_pid != -1) {
        int statloc;
        kelvoLog(KELVO_NOTICE, "Killing running AOF rewrite child: %ld",
                 static_cast<long>(server.aof_child_pid));
        if (kill(server.aof_child_pid, SIGUSR1) != -1) waitpid(server.aof_child_pid, &statloc, 0);
        aofRewriteBufferReset();
        aofRemoveTempFile(server.aof_child_pid);
        server.aof_child_pid = -1;
        server.aof_rewrite_time_start = -1;
    }
}

int startAppendOnly() {
    server.aof_last_fsync = server.unixtime;
    server.aof_fd = open(server.aof_filename, O_WRONLY | O_APPEND | O_CREAT, 0644);
    kelvoAssert(server.aof_state == KELVO_AOF_OFF);
    if (server.aof_fd == -1) {
        kelvoLog(KELVO_WARNING,
                 "Kelvo needs to enable the AOF but can't open the append only file: %s",
                 strerror(errno));
        return KELVO_ERR;
    }
    if (server.rdb_child_pid != -1) {
        /* A snapshot child and a rewrite child never run together: the periodic task starts
         * the rewrite once the save has ended, and its completion switches the state on. */
        server.aof_rewrite_scheduled = 1;
        kelvoLog(KELVO_NOTICE,
                 "AOF enabled while a background save runs: the rewrite starts when it ends");
    } else if (rewriteAppendOnlyFileBackground() == KELVO_ERR) {
        close(server.aof_fd);
        server.aof_fd = -1;
        kelvoLog(KELVO_WARNING,
                 "Kelvo needs to enable the AOF but can't trigger a background AOF rewrite "
                 "operation. Check the above logs for more info about the error.");
        return KELVO_ERR;
    }
    /* The rewrite's completion switches the state to on. */
    server.aof_state = KELVO_AOF_WAIT_REWRITE;
    return KELVO_OK;
}

/* ---------------------------------------------------------------------------------------
 * Flushing */

void flushAppendOnlyFile(int force) {
    if (sdslen(server.aof_buf) == 0) return;

    int sync_in_progress = 0;
    if (server.aof_fsync == AOF_FSYNC_EVERYSEC)
        sync_in_progress = bioPendingJobsOfType(KELVO_BIO_AOF_FSYNC) != 0;

    if (server.aof_fsync == AOF_FSYNC_EVERYSEC && !force && sync_in_progress) {
        /* A write(2) would block behind the running fsync: hold the buffer for up to two
         * seconds before writing anyway. */
        if (server.aof_flush_postponed_start == 0) {
            server.aof_flush_postponed_start = server.unixtime;
            return;
        } else if (server.unixtime - server.aof_flush_postponed_start < 2) {
            return;
        }
        server.aof_delayed_fsync++;
        kelvoLog(KELVO_NOTICE,
                 "Asynchronous AOF fsync is taking too long (disk is busy?). Writing the AOF "
                 "buffer without waiting for fsync to complete, this may slow down Kelvo.");
    }
    server.aof_flush_postponed_start = 0;

    /* One write: a short one is undone below, so the file never ends in half a command that
     * the next start would have to cut. */
    ssize_t nwritten = write(server.aof_fd, server.aof_buf, sdslen(server.aof_buf));
    if (nwritten != static_cast<ssize_t>(sdslen(server.aof_buf))) {
        if (nwritten == -1) {
            kelvoLog(KELVO_WARNING, "Exiting on error writing to the append-only file: %s",
                     strerror(errno));
        } else {
            kelvoLog(KELVO_WARNING,
                     "Exiting on short write while writing to the append-only file: %s "
                     "(nwritten=%ld, expected=%ld)",
                     strerror(errno), static_cast<long>(nwritten),
                     static_cast<long>(sdslen(server.aof_buf)));
            if (ftruncate(server.aof_fd, server.aof_current_size) == -1) {
                kelvoLog(KELVO_WARNING,
                         "Could not remove short write from the append-only file.  Kelvo may "
                         "refuse to load the AOF the next time it starts.  ftruncate: %s",
                         strerror(errno));
            }
        }
        exit(1);
    }
    server.aof_current_size += nwritten;

    /* Keep a small buffer for the next round; give a big one back. */
    if ((sdslen(server.aof_buf) + sdsavail(server.aof_buf)) < 4000) {
        sdsclear(server.aof_buf);
    } else {
        sdsfree(server.aof_buf);
        server.aof_buf = sdsempty();
    }

    if (server.aof_no_fsync_on_rewrite &&
        (server.aof_child_pid != -1 || server.rdb_child_pid != -1))
        return;

    if (server.aof_fsync == AOF_FSYNC_ALWAYS) {
        fsync(server.aof_fd);
        server.aof_last_fsync = server.unixtime;
    } else if (server.aof_fsync == AOF_FSYNC_EVERYSEC && server.unixtime > server.aof_last_fsync) {
        if (!sync_in_progress)
            bioCreateBackgroundJob(KELVO_BIO_AOF_FSYNC,
                                   reinterpret_cast<void *>(static_cast<intptr_t>(server.aof_fd)),
                                   nullptr, nullptr);
        server.aof_last_fsync = server.unixtime;
    }
}

/* ---------------------------------------------------------------------------------------
 * Feeding */

/* Appends argv as one multibulk command. The room for the whole command is made once, so a
 * command costs one growth check of dst however many arguments it has; each number gets 20
 * digits of room, which also holds the NUL that ll2string writes after it. */
static sds catAppendOnlyGenericCommand(sds dst, int argc, robj **argv) {
    size_t need = 1 + 20 + 2; /* "*", the count, CRLF */
    for (int j = 0; j < argc; j++) {
        size_t len =
            argv[j]->encoding == KELVO_ENCODING_INT ? 20 : sdslen(static_cast<sds>(argv[j]->ptr));
        need += 1 + 20 + 2 + len + 2; /* "$", the length, CRLF, the bytes, CRLF */
    }
    dst = sdsMakeRoomFor(dst, need);
    char *p = dst + sdslen(dst);
    *p++ = '*';
    p += ll2string(p, 21, argc);
    *p++ = '\r';
    *p++ = '\n';
    for (int j = 0; j < argc; j++) {
        char ibuf[32]; /* the decimal text of an integer-encoded argument */
        const char *s;
        size_t len;
        if (argv[j]->encoding == KELVO_ENCODING_INT) {
            len = ll2string(ibuf, sizeof(ibuf),
                            static_cast<long long>(reinterpret_cast<intptr_t>(argv[j]->ptr)));
            s = ibuf;
        } else {
            s = static_cast<const char *>(argv[j]->ptr);
            len = sdslen(static_cast<sds>(argv[j]->ptr));
        }
        *p++ = '$';
        p += ll2string(p, 21, static_cast<long long>(len));
        *p++ = '\r';
        *p++ = '\n';
        memcpy(p, s, len);
        p += len;
        *p++ = '\r';
        *p++ = '\n';
    }
    sdsIncrLen(dst, p - (dst + sdslen(dst)));
    return dst;
}

/* Appends PEXPIREAT key <absolute ms>: a replay later must expire the key at the same
 * instant. inseconds: the time argument is in seconds; relative: it counts from now. */
static sds catAppendOnlyExpireAtCommand(sds buf, robj *key, robj *time, int inseconds,
                                        int relative) {
    robj *t = getDecodedObject(time);
    long long when = strtoll(static_cast<const char *>(t->ptr), nullptr, 10);
    decrRefCount(t);
    if (inseconds) when *= 1000;
    if (relative) when += mstime();
    robj *argv[3];
    argv[0] = createStringObject("PEXPIREAT", 9);
    argv[1] = key;
    argv[2] = createStringObjectFromLongLong(when);
    buf = catAppendOnlyGenericCommand(buf, 3, argv);
    decrRefCount(argv[0]);
    decrRefCount(argv[2]);
    return buf;
}

/* A plain SET of key to value: the first half of a write that carries an expiry. */
static sds catAppendOnlySetCommand(sds buf, robj *key, robj *value) {
    robj *tmpargv[3] = {createStringObject("SET", 3), key, value};
    buf = catAppendOnlyGenericCommand(buf, 3, tmpargv);
    decrRefCount(tmpargv[0]);
    return buf;
}

/* The time argument of SET's EX or PX option, read as SET reads its options (the last one
 * wins), or null without one; *inseconds tells which it was. Only a SET that ran is fed, so
 * its options are well formed. */
static robj *aofSetExpireArgument(robj **argv, int argc, int *inseconds) {
    robj *expire = nullptr;
    for (int j = 3; j < argc - 1; j++) {
        if (argv[j]->encoding != KELVO_ENCODING_RAW) continue;
        const char *a = static_cast<const char *>(argv[j]->ptr);
        if (!strcasecmp(a, "ex") || !strcasecmp(a, "px")) {
            *inseconds = (a[0] == 'e' || a[0] == 'E');
            expire = argv[++j];
        }
    }
    return expire;
}

void feedAppendOnlyFile(kelvoCommand *cmd, int dictid, robj **argv, int argc) {
    /* With no rewrite running the text goes straight into the log's buffer; otherwise it is
     * built once and copied to whichever buffers want it. While the log is being switched on
     * only the rewrite sees commands: the file it will replace does not exist yet. */
    const bool direct = server.aof_state == KELVO_AOF_ON && server.aof_child_pid == -1;
    sds buf = direct ? server.aof_buf : sdsempty();

    if (dictid != server.aof_selected_db) {
        char seldb[64];
        int len = ll2string(seldb, sizeof(seldb), dictid);
        buf = sdscatprintf(buf, "*2\r\n$6\r\nSELECT\r\n$%lu\r\n%s\r\n",
                           static_cast<unsigned long>(len), seldb);
        server.aof_selected_db = dictid;
    }

    /* By procedure, not name: a renamed command is still the same command. */
    const auto proc = cmd->proc;
    robj *expire = nullptr;
    int inseconds = 0;
    if (proc == expireCommand || proc == pexpireCommand || proc == expireatCommand) {
        buf = catAppendOnlyExpireAtCommand(buf, argv[1], argv[2], proc != pexpireCommand,
                                           proc != expireatCommand);
    } else if (proc == setexCommand || proc == psetexCommand) {
        buf = catAppendOnlySetCommand(buf, argv[1], argv[3]);
        buf = catAppendOnlyExpireAtCommand(buf, argv[1], argv[2], proc == setexCommand, 1);
    } else if (proc == setCommand && argc > 3 &&
               (expire = aofSetExpireArgument(argv, argc, &inseconds)) != nullptr) {
        /* A relative EX or PX would start again at every replay: the key would outlive its
         * time after each restart. The condition (NX, XX) held when it ran; replay needs only
         * the value and the absolute time. */
        buf = catAppendOnlySetCommand(buf, argv[1], argv[2]);
        buf = catAppendOnlyExpireAtCommand(buf, argv[1], expire, inseconds, 1);
    } else {
        buf = catAppendOnlyGenericCommand(buf, argc, argv);
    }

    if (direct) {
        server.aof_buf = buf;
        return;
    }
    if (server.aof_state == KELVO_AOF_ON)
        server.aof_buf = sdscatlen(server.aof_buf, buf, sdslen(buf));
    if (server.aof_child_pid != -1)
        aofRewriteBufferAppend(reinterpret_cast<unsigned char *>(buf), sdslen(buf));
    sdsfree(buf);
}

/* ---------------------------------------------------------------------------------------
 * Loading */

static kelvoClient *createFakeClient() {
    kelvoClient *c = createClient(-1); /* no socket: replies are dropped, never queued */
    c->replstate = KELVO_REPL_WAIT_BGSAVE_START;
    return c;
}

static void freeFakeClientArgv(kelvoClient *c) {
    for (int j = 0; j < c->argc; j++)
        decrRefCount(c->argv[j]);
    zfree(c->argv);
    c->argv = nullptr;
    c->argv_len = 0;
    c->argc = 0;
}

static void aofUpdateCurrentSize() {
    struct stat sb;
    if (server.aof_fd != -1 && fstat(server.aof_fd, &sb) == -1) {
        kelvoLog(KELVO_WARNING, "Unable to obtain the AOF file length. stat: %s", strerror(errno));
    } else if (server.aof_fd != -1) {
        server.aof_current_size = sb.st_size;
    }
}

/* The line after a load error's own: where the damaged command starts and the tool that cuts
 * the file back to the commands before it. */
static void aofLogWhere(const char *filename, off_t offset) {
    kelvoLog(KELVO_WARNING,
             "AOF file %s, command at byte offset %lld: run 'kelvo-check-aof --fix %s' to cut the "
             "file back to its last complete command",
             filename, static_cast<long long>(offset), filename);
}

int loadAppendOnlyFile(const char *filename) {
    FILE *fp = fopen(filename, "r");
    struct stat sb;
    int old_aof_state = server.aof_state;
    long loops = 0;
    off_t cmdstart = 0;   /* where the command being read starts, for the error messages */
    off_t multistart = 0; /* where the open transaction's MULTI starts */

    if (fp == nullptr) {
        kelvoLog(KELVO_WARNING, "Fatal error: can't open the append log file for reading: %s",
                 strerror(errno));
        exit(1);
    }
    /* The size bounds every argument read below. */
    if (fstat(fileno(fp), &sb) == -1) {
        kelvoLog(KELVO_WARNING, "Unrecoverable error reading the append only file: %s",
                 strerror(errno));
        exit(1);
    }
    if (sb.st_size == 0) {
        server.aof_current_size = 0;
        fclose(fp);
        return KELVO_ERR;
    }
    off_t filesize = sb.st_size;

    /* Replayed commands must not be logged again. */
    server.aof_state = KELVO_AOF_OFF;
    kelvoClient *fakeClient = createFakeClient();
    startLoading(fp);

    while (true) {
        char buf[128];
        if (!(loops++ % 1000)) {
            loadingProgress(ftello(fp));
            processEventsWhileBlocked();
        }
        cmdstart = ftello(fp);
        if (fgets(buf, sizeof(buf), fp) == nullptr) {
            if (feof(fp)) break;
            goto readerr;
        }
        if (buf[0] != '*') goto fmterr;
        char *eptr;
        long argc = strtol(buf + 1, &eptr, 10);
        if (argc < 1 || eptr == buf + 1) goto fmterr;
        /* The vector grows with the arguments actually read: a count from the file reserves
         * nothing by itself. */
        long capacity = argc < 64 ? argc : 64;
        fakeClient->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * capacity));
        fakeClient->argv_len = static_cast<int>(capacity);
        fakeClient->argc = 0;
        for (long j = 0; j < argc; j++) {
            if (j == capacity) {
                capacity = capacity * 2 < argc ? capacity * 2 : argc;
                fakeClient->argv =
                    static_cast<robj **>(zrealloc(fakeClient->argv, sizeof(robj *) * capacity));
                fakeClient->argv_len = static_cast<int>(capacity);
            }
            if (fgets(buf, sizeof(buf), fp) == nullptr) {
                if (feof(fp)) goto uxeof;
                goto readerr;
            }
            if (buf[0] != '$') goto fmterr;
            long long len = strtoll(buf + 1, &eptr, 10);
            if (len < 0 || eptr == buf + 1) goto fmterr;
            off_t pos = ftello(fp);
            if (pos == -1) goto readerr;
            if (len + 2 > filesize - pos) goto uxeof; /* never allocate past the file */
            sds argsds = sdsnewlen(nullptr, len);
            if (len && fread(argsds, len, 1, fp) == 0) {
                sdsfree(argsds);
                if (feof(fp)) goto uxeof;
                goto readerr;
            }
            fakeClient->argv[fakeClient->argc++] = createObject(KELVO_STRING, argsds);
            if (fread(buf, 2, 1, fp) == 0) { /* the CRLF, not checked */
                if (feof(fp)) goto uxeof;
                goto readerr;
            }
        }

        {
            kelvoCommand *cmd = lookupCommand(static_cast<sds>(fakeClient->argv[0]->ptr));
            if (!cmd) {
                kelvoLog(KELVO_WARNING, "Unknown command '%s' reading the append only file",
                         static_cast<char *>(fakeClient->argv[0]->ptr));
                aofLogWhere(filename, cmdstart);
                exit(1);
            }
            /* A command given the wrong number of arguments would read past its vector. */
            if ((cmd->arity > 0 && cmd->arity != fakeClient->argc) ||
                fakeClient->argc < -cmd->arity)
                goto fmterr;
            fakeClient->cmd = cmd;
            bool inmulti = (fakeClient->flags & KELVO_MULTI) != 0;
            cmd->proc(fakeClient);
            if (!inmulti && (fakeClient->flags & KELVO_MULTI)) multistart = cmdstart;
        }
        kelvoAssert(fakeClient->bufpos == 0 && listLength(fakeClient->reply) == 0);
        if (fakeClient->flags & KELVO_BLOCKED) goto fmterr; /* no blocking command is logged */
        /* The command may have replaced its vector: free what the client holds now. */
        freeFakeClientArgv(fakeClient);
    }

    /* A transaction cut off by the end of the file: its EXEC was never written. */
    if (fakeClient->flags & KELVO_MULTI) {
        cmdstart = multistart;
        goto uxeof;
    }

    fclose(fp);
    freeFakeClientArgv(fakeClient);
    freeClient(fakeClient);
    server.aof_state = old_aof_state;
    stopLoading();
    aofUpdateCurrentSize();
    server.aof_rewrite_base_size = server.aof_current_size;
    return KELVO_OK;

readerr:
    if (feof(fp)) goto uxeof;
    kelvoLog(KELVO_WARNING, "Unrecoverable error reading the append only file: %s",
             strerror(errno));
    exit(1);
uxeof:
    kelvoLog(KELVO_WARNING, "Unexpected end of file reading the append only file");
    aofLogWhere(filename, cmdstart);
    exit(1);
fmterr:
    kelvoLog(KELVO_WARNING,
             "Bad file format reading the append only file: make a backup of your AOF file, then "
             "use ./kelvo-check-aof --fix <filename>");
    aofLogWhere(filename, cmdstart);
    exit(1);
}

/* ---------------------------------------------------------------------------------------
 * Rewriting */

/* An element as a bulk string: integers in decimal. */
static int rioWriteBulkObject(rio *r, robj *obj) {
    if (obj->encoding == KELVO_ENCODING_INT)
        return rioWriteBulkLongLong(r,
                                    static_cast<long long>(reinterpret_cast<intptr_t>(obj->ptr)));
    if (obj->encoding == KELVO_ENCODING_RAW)
        return rioWriteBulkString(r, static_cast<char *>(obj->ptr),
                                  sdslen(static_cast<sds>(obj->ptr)));
    kelvoPanic("Unknown string encoding");
}

/* A ziplist entry as a bulk string. */
static int rioWriteBulkZiplistEntry(rio *r, unsigned char *p) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    ziplistGet(p, &vstr, &vlen, &vll);
    if (vstr) return rioWriteBulkString(r, reinterpret_cast<char *>(vstr), vlen);
    return rioWriteBulkLongLong(r, vll);
}

/* The header of the next command of a collection when count elements remain: the command
 * name and the key. itemsize is 1 for lists and sets, 2 for pairs. */
static int rioWriteCollectionHeader(rio *r, const char *cmd, robj *key, long long remaining,
                                    int itemsize) {
    long long n =
        remaining > KELVO_AOF_REWRITE_ITEMS_PER_CMD ? KELVO_AOF_REWRITE_ITEMS_PER_CMD : remaining;
    if (rioWriteBulkCount(r, '*', 2 + n * itemsize) == 0) return 0;
    if (rioWriteBulkString(r, cmd, strlen(cmd)) == 0) return 0;
    if (rioWriteBulkObject(r, key) == 0) return 0;
    return 1;
}

static int rewriteListObject(rio *r, robj *key, robj *o) {
    long long count = 0, items = listTypeLength(o);
    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(o->ptr);
        unsigned char *p = ziplistIndex(zl, 0);
        while (p) {
            if (count == 0 && !rioWriteCollectionHeader(r, "RPUSH", key, items, 1)) return 0;
            if (!rioWriteBulkZiplistEntry(r, p)) return 0;
            if (++count == KELVO_AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
            p = ziplistNext(zl, p);
        }
    } else if (o->encoding == KELVO_ENCODING_LINKEDLIST) {
        listIter li;
        listNode *ln;
        listRewind(static_cast<list *>(o->ptr), &li);
        while ((ln = listNext(&li))) {
            if (count == 0 && !rioWriteCollectionHeader(r, "RPUSH", key, items, 1)) return 0;
            if (!rioWriteBulkObject(r, static_cast<robj *>(listNodeValue(ln)))) return 0;
            if (++count == KELVO_AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
    } else {
        kelvoPanic("Unknown list encoding");
    }
    return 1;
}

static int rewriteSetObject(rio *r, robj *key, robj *o) {
    long long count = 0, items = setTypeSize(o);
    if (o->encoding == KELVO_ENCODING_INTSET) {
        int64_t llval;
        const intset *is = static_cast<intset *>(o->ptr);
        for (uint32_t ii = 0; intsetGet(is, ii, &llval); ii++) {
            if (count == 0 && !rioWriteCollectionHeader(r, "SADD", key, items, 1)) return 0;
            if (!rioWriteBulkLongLong(r, llval)) return 0;
            if (++count == KELVO_AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
    } else if (o->encoding == KELVO_ENCODING_HT) {
        dictIterator *di = dictGetIterator(static_cast<dict *>(o->ptr));
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            if ((count == 0 && !rioWriteCollectionHeader(r, "SADD", key, items, 1)) ||
                !rioWriteBulkObject(r, static_cast<robj *>(dictGetKey(de)))) {
                dictReleaseIterator(di);
                return 0;
            }
            if (++count == KELVO_AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
        dictReleaseIterator(di);
    } else {
        kelvoPanic("Unknown set encoding");
    }
    return 1;
}

static int rewriteSortedSetObject(rio *r, robj *key, robj *o) {
    long long count = 0, items = zsetLength(o);
    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(o->ptr);
        unsigned char *eptr = ziplistIndex(zl, 0);
        while (eptr != nullptr) {
            unsigned char *sptr = ziplistNext(zl, eptr);
            double score = zzlGetScore(sptr);
            if (count == 0 && !rioWriteCollectionHeader(r, "ZADD", key, items, 2)) return 0;
            if (!rioWriteBulkDouble(r, score)) return 0;
            if (!rioWriteBulkZiplistEntry(r, eptr)) return 0;
            if (++count == KELVO_AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
            eptr = ziplistNext(zl, sptr);
        }
    } else if (o->encoding == KELVO_ENCODING_SKIPLIST) {
        zset *zs = static_cast<zset *>(o->ptr);
        dictIterator *di = dictGetIterator(zs->dict);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            robj *eleobj = static_cast<robj *>(dictGetKey(de));
            double *score = static_cast<double *>(dictGetVal(de));
            if ((count == 0 && !rioWriteCollectionHeader(r, "ZADD", key, items, 2)) ||
                !rioWriteBulkDouble(r, *score) || !rioWriteBulkObject(r, eleobj)) {
                dictReleaseIterator(di);
                return 0;
            }
            if (++count == KELVO_AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
        dictReleaseIterator(di);
    } else {
        kelvoPanic("Unknown sorted zset encoding");
    }
    return 1;
}

static int rewriteHashObject(rio *r, robj *key, robj *o) {
    long long count = 0, items = hashTypeLength(o);
    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(o->ptr);
        unsigned char *fptr = ziplistIndex(zl, 0);
        while (fptr != nullptr) {
            unsigned char *vptr = ziplistNext(zl, fptr);
            if (count == 0 && !rioWriteCollectionHeader(r, "HMSET", key, items, 2)) return 0;
            if (!rioWriteBulkZiplistEntry(r, fptr) || !rioWriteBulkZiplistEntry(r, vptr)) return 0;
            if (++count == KELVO_AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
            fptr = ziplistNext(zl, vptr);
        }
    } else if (o->encoding == KELVO_ENCODING_HT) {
        dictIterator *di = dictGetIterator(static_cast<dict *>(o->ptr));
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            if ((count == 0 && !rioWriteCollectionHeader(r, "HMSET", key, items, 2)) ||
                !rioWriteBulkObject(r, static_cast<robj *>(dictGetKey(de))) ||
                !rioWriteBulkObject(r, static_cast<robj *>(dictGetVal(de)))) {
                dictReleaseIterator(di);
                return 0;
            }
            if (++count == KELVO_AOF_REWRITE_ITEMS_PER_CMD) count = 0;
            items--;
        }
        dictReleaseIterator(di);
    } else {
        kelvoPanic("Unknown hash encoding");
    }
    return 1;
}

/* The dataset as commands into r. 1, or 0 at the first write error. */
static int rewriteAppendOnlyFileRio(rio *r) {
    long long now = mstime();
    for (int j = 0; j < server.dbnum; j++) {
        static const char selectcmd[] = "*2\r\n$6\r\nSELECT\r\n";
        kelvoDb *db = server.db + j;
        dict *d = db->dict;
        if (dictSize(d) == 0) continue;
        if (rioWriteRaw(r, selectcmd, sizeof(selectcmd) - 1) == 0) return 0;
        if (rioWriteBulkLongLong(r, j) == 0) return 0;

        dictIterator *di = dictGetSafeIterator(d);
        dictEntry *de;
        int ok = 1;
        while (ok && (de = dictNext(di)) != nullptr) {
            robj key;
            key.type = KELVO_STRING;
            key.notused = 0;
            key.encoding = KELVO_ENCODING_RAW;
            key.lru = 0;
            key.refcount = 1;
            key.ptr = dictGetKey(de);
            robj *o = static_cast<robj *>(dictGetVal(de));
            long long expiretime = getExpire(db, &key);
            if (expiretime != -1 && expiretime < now) continue; /* gone before the rewrite */

            if (o->type == KELVO_STRING) {
                static const char cmd[] = "*3\r\n$3\r\nSET\r\n";
                ok = rioWriteRaw(r, cmd, sizeof(cmd) - 1) && rioWriteBulkObject(r, &key) &&
                     rioWriteBulkObject(r, o);
            } else if (o->type == KELVO_SET) {
                ok = rewriteSetObject(r, &key, o);
            } else if (o->type == KELVO_ZSET) {
                ok = rewriteSortedSetObject(r, &key, o);
            } else if (o->type == KELVO_LIST) {
                ok = rewriteListObject(r, &key, o);
            } else if (o->type == KELVO_HASH) {
                ok = rewriteHashObject(r, &key, o);
            } else {
                kelvoPanic("Unknown object type");
            }
            if (ok && expiretime != -1) {
                static const char cmd[] = "*3\r\n$9\r\nPEXPIREAT\r\n";
                ok = rioWriteRaw(r, cmd, sizeof(cmd) - 1) && rioWriteBulkObject(r, &key) &&
                     rioWriteBulkLongLong(r, expiretime);
            }
        }
        dictReleaseIterator(di);
        if (!ok) return 0;
    }
    return 1;
}

int rewriteAppendOnlyFile(const char *filename) {
    char tmpfile[256];
    snprintf(tmpfile, sizeof(tmpfile), "temp-rewriteaof-%d.aof", static_cast<int>(getpid()));
    FILE *fp = fopen(tmpfile, "w");
    if (!fp) {
        kelvoLog(KELVO_WARNING,
                 "Opening the temp file for AOF rewrite in rewriteAppendOnlyFile(): %s",
                 strerror(errno));
        return KELVO_ERR;
    }
    rio aof;
    rioInitWithFile(&aof, fp);
    if (server.aof_rewrite_incremental_fsync) rioSetAutoSync(&aof, KELVO_AOF_AUTOSYNC_BYTES);

    if (!rewriteAppendOnlyFileRio(&aof) || fflush(fp) == EOF || fsync(fileno(fp)) == -1) {
        int saved = errno;
        fclose(fp);
        unlink(tmpfile);
        kelvoLog(KELVO_WARNING, "Write error writing append only file on disk: %s",
                 strerror(saved));
        return KELVO_ERR;
    }
    if (fclose(fp) == EOF) {
        int saved = errno;
        unlink(tmpfile);
        kelvoLog(KELVO_WARNING, "Write error writing append only file on disk: %s",
                 strerror(saved));
        return KELVO_ERR;
    }
    if (rename(tmpfile, filename) == -1) {
        kelvoLog(KELVO_WARNING, "Error moving temp append only file on the final destination: %s",
                 strerror(errno));
        unlink(tmpfile);
        return KELVO_ERR;
    }
    kelvoLog(KELVO_NOTICE, "SYNC append only file rewrite performed");
    return KELVO_OK;
}

int rewriteAppendOnlyFileBackground() {
    if (server.aof_child_pid != -1) return KELVO_ERR;
    long long start = ustime();
    pid_t childpid = fork();
    if (childpid == 0) {
        char tmpfile[256];
        closeListeningSockets(0);
        kelvoSetProcTitle("kelvo-aof-rewrite");
        snprintf(tmpfile, sizeof(tmpfile), "temp-rewriteaof-bg-%d.aof", static_cast<int>(getpid()));
        if (rewriteAppendOnlyFile(tmpfile) == KELVO_OK) {
            size_t private_dirty = zmalloc_get_private_dirty();
            if (private_dirty) {
                kelvoLog(KELVO_NOTICE, "AOF rewrite: %zu MB of memory used by copy-on-write",
                         private_dirty / (1024 * 1024));
            }
            exitFromChild(0);
        }
        exitFromChild(1);
    }
    server.stat_fork_time = ustime() - start;
    if (childpid == -1) {
        kelvoLog(KELVO_WARNING, "Can't rewrite append only file in background: fork: %s",
                 strerror(errno));
        return KELVO_ERR;
    }
    kelvoLog(KELVO_NOTICE, "Background append only file rewriting started by pid %d",
             static_cast<int>(childpid));
    server.aof_rewrite_scheduled = 0;
    server.aof_rewrite_time_start = time(nullptr);
    server.aof_child_pid = childpid;
    updateDictResizePolicy();
    /* The first command collected for the new file must say which database it is for. */
    server.aof_selected_db = -1;
    /* The new file holds no script bodies: the next EVALSHA of each script must carry its
     * body again. */
    replicationScriptCacheFlush();
    return KELVO_OK;
}

void backgroundRewriteDoneHandler(int exitcode, int bysignal) {
    if (!bysignal && exitcode == 0) {
        int newfd, oldfd;
        char tmpfile[256];
        long long now = ustime();

        kelvoLog(KELVO_NOTICE, "Background AOF rewrite terminated with success");
        snprintf(tmpfile, sizeof(tmpfile), "temp-rewriteaof-bg-%d.aof",
                 static_cast<int>(server.aof_child_pid));
        newfd = open(tmpfile, O_WRONLY | O_APPEND);
        if (newfd == -1) {
            kelvoLog(KELVO_WARNING, "Unable to open the temporary AOF produced by the child: %s",
                     strerror(errno));
            /* The old file stays in use: INFO must not call this rewrite a success. */
            server.aof_lastbgrewrite_status = KELVO_ERR;
            goto cleanup;
        }
        {
            ssize_t nwritten = aofRewriteBufferWrite(newfd);
            if (nwritten == -1) {
                kelvoLog(KELVO_WARNING,
                         "Error trying to flush the parent diff to the rewritten AOF: %s",
                         strerror(errno));
                close(newfd);
                server.aof_lastbgrewrite_status = KELVO_ERR;
                goto cleanup;
            }
            kelvoLog(KELVO_NOTICE,
                     "Parent diff successfully flushed to the rewritten AOF (%lu bytes)",
                     static_cast<unsigned long>(nwritten));
        }

        /* With the log closed, hold the old file open so the rename does not unlink it here:
         * its last close happens on the background thread. */
        if (server.aof_fd == -1) {
            oldfd = open(server.aof_filename, O_RDONLY | O_NONBLOCK);
        } else {
            oldfd = -1;
        }
        if (rename(tmpfile, server.aof_filename) == -1) {
            kelvoLog(KELVO_WARNING, "Error trying to rename the temporary AOF file: %s",
                     strerror(errno));
            close(newfd);
            if (oldfd != -1) close(oldfd);
            server.aof_lastbgrewrite_status = KELVO_ERR;
            goto cleanup;
        }

        if (server.aof_fd == -1) {
            close(newfd);
        } else {
            oldfd = server.aof_fd;
            server.aof_fd = newfd;
            if (server.aof_fsync == AOF_FSYNC_ALWAYS)
                fsync(newfd);
            else if (server.aof_fsync == AOF_FSYNC_EVERYSEC)
                bioCreateBackgroundJob(KELVO_BIO_AOF_FSYNC,
                                       reinterpret_cast<void *>(static_cast<intptr_t>(newfd)),
                                       nullptr, nullptr);
            server.aof_selected_db = -1;
            aofUpdateCurrentSize();
            server.aof_rewrite_base_size = server.aof_current_size;
            /* Its commands are already in the rewrite buffer just written. */
            sdsfree(server.aof_buf);
            server.aof_buf = sdsempty();
        }

        server.aof_lastbgrewrite_status = KELVO_OK;
        kelvoLog(KELVO_NOTICE, "Background AOF rewrite finished successfully");
        if (server.aof_state == KELVO_AOF_WAIT_REWRITE) server.aof_state = KELVO_AOF_ON;
        if (oldfd != -1)
            bioCreateBackgroundJob(KELVO_BIO_CLOSE_FILE,
                                   reinterpret_cast<void *>(static_cast<intptr_t>(oldfd)), nullptr,
                                   nullptr);
        kelvoLog(KELVO_VERBOSE, "Background AOF rewrite signal handler took %lldus",
                 ustime() - now);
    } else if (!bysignal && exitcode != 0) {
        server.aof_lastbgrewrite_status = KELVO_ERR;
        kelvoLog(KELVO_WARNING, "Background AOF rewrite terminated with error");
    } else {
        server.aof_lastbgrewrite_status = KELVO_ERR;
        kelvoLog(KELVO_WARNING, "Background AOF rewrite terminated by signal %d", bysignal);
    }

cleanup:
    aofRewriteBufferReset();
    aofRemoveTempFile(server.aof_child_pid);
    server.aof_child_pid = -1;
    server.aof_rewrite_time_last = time(nullptr) - server.aof_rewrite_time_start;
    server.aof_rewrite_time_start = -1;
    /* Switching the log on is retried until a rewrite succeeds. */
    if (server.aof_state == KELVO_AOF_WAIT_REWRITE) server.aof_rewrite_scheduled = 1;
}

void aofCheckAutoRewrite() {
    if (server.rdb_child_pid != -1 || server.aof_child_pid != -1) return;
    /* The sizes are those of a log that is written: once it is switched off they stop
     * moving, and a rewrite of a closed log updates neither, so the trigger would fire on
     * every pass. */
    if (server.aof_state != KELVO_AOF_ON) return;
    if (server.aof_rewrite_perc && server.aof_current_size > server.aof_rewrite_min_size) {
        long long base = server.aof_rewrite_base_size ? server.aof_rewrite_base_size : 1;
        long long growth = (server.aof_current_size * 100 / base) - 100;
        if (growth >= server.aof_rewrite_perc) {
            kelvoLog(KELVO_NOTICE, "Starting automatic rewriting of AOF on %lld%% growth", growth);
            rewriteAppendOnlyFileBackground();
        }
    }
}

void bgrewriteaofCommand(kelvoClient *c) {
    if (server.aof_child_pid != -1) {
        addReplyError(c, "Background append only file rewriting already in progress");
    } else if (server.rdb_child_pid != -1) {
        server.aof_rewrite_scheduled = 1;
        addReplyStatus(c, "Background append only file rewriting scheduled");
    } else if (rewriteAppendOnlyFileBackground() == KELVO_OK) {
        addReplyStatus(c, "Background append only file rewriting started");
    } else {
        addReply(c, shared.err);
    }
}
