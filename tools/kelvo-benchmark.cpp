/* kelvo-benchmark -- a load generator for kelvo-server on our event loop and client library.
 *
 * N connections (spread over --threads event loops) each send one batch of `pipeline`
 * requests, wait for every reply of the batch, and send the next, until the test's total has
 * been sent. Every request of a batch is charged the batch's round trip as its latency.
 *
 * Hot path: each connection encodes its test's request once, `pipeline` times over, at
 * set-up; a batch only patches the random-key digits in place and writes a prefix of that
 * buffer. Replies go through a reader whose object table builds nothing (it only notes the
 * text of the first error), so a request costs no allocation.
 *
 * Accounting: a request is counted as sent when its bytes are written and as answered when
 * its reply is read (the last of its replies, for a request of several commands); error
 * replies are counted separately. A test whose sent and answered
 * counts differ makes the exit status 1, as does any connection failure.
 *
 * Keys: every key the tests write or read starts with a prefix of their own ("benchmark:" by
 * default, --prefix changes it), so that a run never touches the user's keys; a target
 * database that already holds keys is named in a warning before the first test.
 *
 * With --memcached the SET and GET tests speak memcached's text protocol instead, so that
 * the same load can be put on memcached as a second reference. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "ae.h"
#include "kelvocli.h"
#include "sds.h"
#include "zmalloc.h"

namespace {

constexpr char kRandPlaceholder[] = "__rand_int__"; /* patched with 12 decimal digits */
constexpr size_t kRandLen = sizeof(kRandPlaceholder) - 1;
constexpr int kMaxTestArgs = 24;

/* One test: its request as an argument vector. "$DATA" stands for the value payload; "|"
 * separates the commands of a request that is several commands long (a transaction), whose
 * replies all count as the request's one answer. */
struct benchTest {
    const char *name;
    int inlineForm; /* send the request as an inline line instead of multibulk */
    int argc;
    const char *argv[kMaxTestArgs];
};

/* The script of the EVAL and EVALSHA tests: one call. */
constexpr char kScript[] = "return kelvo.call('set', KEYS[1], ARGV[1])";
constexpr char kScriptSha[] = "fc42e66e8e82e3094b473f9e1380cc0a36093657";

constexpr benchTest kTests[] = {
    {"PING_INLINE", 1, 1, {"PING"}},
    {"PING_MBULK", 0, 1, {"PING"}},
    {"SET", 0, 3, {"SET", "key:__rand_int__", "$DATA"}},
    {"GET", 0, 2, {"GET", "key:__rand_int__"}},
    {"INCR", 0, 2, {"INCR", "counter:__rand_int__"}},
    {"LPUSH", 0, 3, {"LPUSH", "mylist", "$DATA"}},
    {"RPUSH", 0, 3, {"RPUSH", "mylist", "$DATA"}},
    {"LPOP", 0, 2, {"LPOP", "mylist"}},
    {"RPOP", 0, 2, {"RPOP", "mylist"}},
    {"SADD", 0, 3, {"SADD", "myset", "element:__rand_int__"}},
    {"SPOP", 0, 2, {"SPOP", "myset"}},
    {"HSET", 0, 4, {"HSET", "myhash", "field:__rand_int__", "$DATA"}},
    {"HGET", 0, 3, {"HGET", "myhash", "field:__rand_int__"}},
    {"SISMEMBER", 0, 3, {"SISMEMBER", "myset", "element:__rand_int__"}},
    {"ZADD", 0, 4, {"ZADD", "myzset", "0", "element:__rand_int__"}},
    {"ZRANK", 0, 3, {"ZRANK", "myzset", "element:__rand_int__"}},
    {"ZRANGE_100", 0, 4, {"ZRANGE", "myzset", "0", "99"}},
    {"LRANGE_100", 0, 4, {"LRANGE", "mylist", "0", "99"}},
    {"LRANGE_300", 0, 4, {"LRANGE", "mylist", "0", "299"}},
    {"LRANGE_500", 0, 4, {"LRANGE", "mylist", "0", "499"}},
    {"LRANGE_600", 0, 4, {"LRANGE", "mylist", "0", "599"}},
    {"MULTI_SET_EXEC", 0, 7, {"MULTI", "|", "SET", "key:__rand_int__", "$DATA", "|", "EXEC"}},
    {"MSET", 0, 21, {"MSET",  "key:__rand_int__", "$DATA", "key:__rand_int__",
                     "$DATA", "key:__rand_int__", "$DATA", "key:__rand_int__",
                     "$DATA", "key:__rand_int__", "$DATA", "key:__rand_int__",
                     "$DATA", "key:__rand_int__", "$DATA", "key:__rand_int__",
                     "$DATA", "key:__rand_int__", "$DATA", "key:__rand_int__",
                     "$DATA"}},
    {"EVAL", 0, 5, {"EVAL", kScript, "1", "key:__rand_int__", "$DATA"}},
    {"EVALSHA", 0, 5, {"EVALSHA", kScriptSha, "1", "key:__rand_int__", "$DATA"}},
};
constexpr int kNumTests = sizeof(kTests) / sizeof(kTests[0]);
constexpr int kLrangeFill = 600; /* elements pushed before the first LRANGE test */

struct benchConfig {
    const char *hostip = "127.0.0.1";
    int hostport = 6379;
    const char *hostsocket = nullptr;
    const char *auth = nullptr;
    int dbnum = 0;
    int numclients = 50;
    long long requests = 100000;
    int pipeline = 1;
    int datasize = 3;
    long long keyspace = 0; /* 0: keys keep the literal placeholder */
    int quiet = 0;
    int csv = 0;
    int keepalive = 1;
    int threads = 1;
    int memcached = 0;                 /* speak memcached's text protocol (SET and GET only) */
    const char *prefix = "benchmark:"; /* put before every key */
    int selected[kNumTests] = {};
};

struct benchThread;

struct benchClient {
    benchThread *thread;
    kelvoContext *context;
    int connected;     /* the connect completed and the descriptor is watched for reads */
    sds obuf;          /* prefix commands, then `pipeline` copies of the request */
    size_t prefixlen;  /* bytes of AUTH/SELECT at the start of obuf */
    int prefixcount;   /* commands in the prefix */
    size_t cmdlen;     /* bytes of one request */
    size_t *randptr;   /* offsets of the random digits in obuf, request after request */
    int randPerCmd;    /* random fields in one request */
    int repliesPerCmd; /* replies that answer one request: its commands */
    int replyInCmd;    /* replies of the current request already read */
    size_t woff, wend; /* the batch being written: obuf[woff, wend) */
    int prefixPending; /* prefix replies still to skip */
    int batch;         /* requests in the batch in flight, 0 when idle */
    int pending;       /* their replies still to come */
    long long start;   /* microseconds when the batch was first written */
    sds mcbuf;         /* memcached replies read and not yet framed */
};

struct benchThread {
    aeEventLoop *el;
    benchClient *clients;
    int numclients, live;
    pthread_t tid;
    unsigned long long rng;
    long long sent, replies, errors;
    char firstError[128];
};

benchConfig config;
const benchTest *currentTest;
sds dataValue;
long long claimed;    /* requests handed to batches, shared by the threads */
long long *latencies; /* microseconds, one per answered request */
long long latencyCount;

long long ustimeMonotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

[[noreturn]] void benchFatal(const char *what, const char *detail) {
    fprintf(stderr, "%s: %s\n", what, detail);
    exit(1);
}

/* Reply objects that cost nothing: the type number stands for the reply. The first error
 * reply's text is kept for the report. */
void *benchObject(const kelvoReadTask *task) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(task->type));
}
void *benchCreateString(const kelvoReadTask *task, char *str, size_t len) {
    if (task->type == KELVO_REPLY_ERROR) {
        auto *t = static_cast<benchThread *>(task->privdata);
        if (t->firstError[0] == '\0') {
            size_t n = std::min(len, sizeof(t->firstError) - 1);
            memcpy(t->firstError, str, n);
            t->firstError[n] = '\0';
        }
    }
    return benchObject(task);
}
void *benchCreateArray(const kelvoReadTask *task, int) {
    return benchObject(task);
}
void *benchCreateInteger(const kelvoReadTask *task, long long) {
    return benchObject(task);
}
void *benchCreateNil(const kelvoReadTask *task) {
    return benchObject(task);
}
void benchFreeObject(void *) {}
constexpr kelvoReplyObjectFunctions benchReplyFunctions = {
    benchCreateString, benchCreateArray, benchCreateInteger, benchCreateNil, benchFreeObject,
};

/* Claims up to `want` requests of the test's total; 0 once everything is claimed. */
int benchClaim(int want) {
    long long cur = __atomic_load_n(&claimed, __ATOMIC_RELAXED);
    for (;;) {
        long long left = config.requests - cur;
        if (left <= 0) return 0;
        long long k = std::min<long long>(want, left);
        if (__atomic_compare_exchange_n(&claimed, &cur, cur + k, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return static_cast<int>(k);
    }
}

int benchClaimPeek() {
    return __atomic_load_n(&claimed, __ATOMIC_RELAXED) < config.requests;
}

unsigned long long benchRandom(benchThread *t) { /* xorshift64*: cheap, per thread */
    t->rng ^= t->rng >> 12;
    t->rng ^= t->rng << 25;
    t->rng ^= t->rng >> 27;
    return t->rng * 2685821657736338717ULL;
}

/* Whether argument i of the test's request is a key: the tests name their keys key:, counter:
 * or my<type>, so a key is found wherever the request puts it (MSET, a transaction, a script). */
bool benchIsKey(const benchTest *t, int i) {
    const char *a = t->argv[i];
    return !strncmp(a, "key:", 4) || !strncmp(a, "counter:", 8) || !strcmp(a, "mylist") ||
           !strcmp(a, "myset") || !strcmp(a, "myhash") || !strcmp(a, "myzset");
}

/* Argument i of the test's request, its key prefixed; the caller frees it. */
sds benchArgument(const benchTest *t, int i) {
    if (!strcmp(t->argv[i], "$DATA")) return sdsdup(dataValue);
    sds arg = sdsnew(benchIsKey(t, i) ? config.prefix : "");
    return sdscat(arg, t->argv[i]);
}

/* Encodes the prefix and `pipeline` copies of the request, and notes where every random
 * placeholder lies. */
void benchClientPrepare(benchClient *c) {
    c->obuf = sdsempty();
    if (config.auth != nullptr) {
        char *cmd;
        int len = kelvoFormatCommand(&cmd, "AUTH %s", config.auth);
        c->obuf = sdscatlen(c->obuf, cmd, static_cast<size_t>(len));
        free(cmd);
        c->prefixcount++;
    }
    if (config.dbnum != 0) {
        char *cmd;
        int len = kelvoFormatCommand(&cmd, "SELECT %d", config.dbnum);
        c->obuf = sdscatlen(c->obuf, cmd, static_cast<size_t>(len));
        free(cmd);
        c->prefixcount++;
    }
    c->prefixlen = sdslen(c->obuf);

    const benchTest *t = currentTest;
    char *cmd = nullptr;
    int len;
    c->repliesPerCmd = 0;
    c->replyInCmd = 0;
    if (config.memcached) {
        sds req =
            !strcmp(t->name, "SET")
                ? sdscatprintf(sdsempty(), "set %skey:%s 0 0 %zu\r\n", config.prefix,
                               kRandPlaceholder, sdslen(dataValue))
                : sdscatprintf(sdsempty(), "get %skey:%s\r\n", config.prefix, kRandPlaceholder);
        if (!strcmp(t->name, "SET")) {
            req = sdscatlen(req, dataValue, sdslen(dataValue));
            req = sdscatlen(req, "\r\n", 2);
        }
        c->obuf = sdscatlen(c->obuf, req, sdslen(req));
        len = static_cast<int>(sdslen(req));
        sdsfree(req);
        c->repliesPerCmd = 1;
        if (c->mcbuf == nullptr) c->mcbuf = sdsempty();
    } else if (t->inlineForm) {
        sds line = sdsempty();
        for (int i = 0; i < t->argc; i++) {
            if (i) line = sdscatlen(line, " ", 1);
            sds arg = benchArgument(t, i);
            line = sdscatsds(line, arg);
            sdsfree(arg);
        }
        line = sdscatlen(line, "\r\n", 2);
        c->obuf = sdscatlen(c->obuf, line, sdslen(line));
        len = static_cast<int>(sdslen(line));
        sdsfree(line);
        c->repliesPerCmd = 1;
    } else {
        sds args[kMaxTestArgs];
        const char *argv[kMaxTestArgs];
        size_t argvlen[kMaxTestArgs];
        len = 0;
        for (int i = 0; i < t->argc; i++) {
            int start = i;
            for (; i < t->argc && strcmp(t->argv[i], "|") != 0; i++) {
                args[i - start] = benchArgument(t, i);
                argv[i - start] = args[i - start];
                argvlen[i - start] = sdslen(args[i - start]);
            }
            int n = kelvoFormatCommandArgv(&cmd, i - start, argv, argvlen);
            for (int k = 0; k < i - start; k++)
                sdsfree(args[k]);
            if (n < 0) benchFatal("Error", "cannot encode the request");
            c->obuf = sdscatlen(c->obuf, cmd, static_cast<size_t>(n));
            free(cmd);
            len += n;
            c->repliesPerCmd++;
        }
    }
    c->cmdlen = static_cast<size_t>(len);
    c->obuf = sdsMakeRoomFor(c->obuf, c->cmdlen * static_cast<size_t>(config.pipeline - 1));
    for (int i = 1; i < config.pipeline; i++) /* the room is there: obuf does not move */
        c->obuf = sdscatlen(c->obuf, c->obuf + c->prefixlen, c->cmdlen);

    c->randPerCmd = 0;
    c->randptr = nullptr;
    if (config.keyspace > 0) {
        const char *req = c->obuf + c->prefixlen;
        for (const char *p = req; (p = static_cast<const char *>(
                                       memmem(p, req + c->cmdlen - p, kRandPlaceholder, kRandLen)));
             p += kRandLen)
            c->randPerCmd++;
        if (c->randPerCmd > 0) {
            c->randptr = static_cast<size_t *>(
                zmalloc(sizeof(size_t) * static_cast<size_t>(c->randPerCmd) * config.pipeline));
            int n = 0;
            const char *all = c->obuf + c->prefixlen, *end = c->obuf + sdslen(c->obuf);
            for (const char *p = all;
                 (p = static_cast<const char *>(memmem(p, end - p, kRandPlaceholder, kRandLen)));
                 p += kRandLen)
                c->randptr[n++] = static_cast<size_t>(p - c->obuf);
        }
    }
}

void benchReadHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void benchWriteHandler(aeEventLoop *el, int fd, void *privdata, int mask);

void benchConnect(benchClient *c) {
    c->context = config.hostsocket ? kelvoConnectUnixNonBlock(config.hostsocket)
                                   : kelvoConnectNonBlock(config.hostip, config.hostport);
    if (c->context == nullptr) benchFatal("Error", "Out of memory");
    if (c->context->err) {
        char where[300];
        if (config.hostsocket)
            snprintf(where, sizeof(where), "Could not connect to kelvo at %s", config.hostsocket);
        else
            snprintf(where, sizeof(where), "Could not connect to kelvo at %s:%d", config.hostip,
                     config.hostport);
        benchFatal(where, c->context->errstr);
    }
    kelvoReader *r = c->context->reader;
    r->fn = &benchReplyFunctions;
    r->privdata = c->thread;
    r->maxbuf = 0; /* keep the buffer: large replies would otherwise reallocate it per batch */
    c->connected = 0;
    c->prefixPending = c->prefixcount;
    c->batch = 0;
    /* The first writable event tells that the connect finished. */
    if (aeCreateFileEvent(c->thread->el, c->context->fd, AE_WRITABLE, benchWriteHandler, c) ==
        AE_ERR)
        benchFatal("Error", "cannot watch the connection (too many clients?)");
}

void benchClientDone(benchClient *c) {
    aeDeleteFileEvent(c->thread->el, c->context->fd, AE_READABLE | AE_WRITABLE);
    kelvoFree(c->context);
    c->context = nullptr;
    if (--c->thread->live == 0) aeStop(c->thread->el);
}

/* Writes what is left of the current batch, starting one when the client is idle. Arms the
 * writable event only while a write is short. */
void benchWrite(benchClient *c) {
    benchThread *t = c->thread;
    if (c->batch == 0) {
        int k = benchClaim(config.pipeline);
        if (k == 0) {
            benchClientDone(c);
            return;
        }
        if (c->randPerCmd > 0) {
            char digits[kRandLen + 1];
            int nrand = c->randPerCmd * k;
            for (int i = 0; i < nrand; i++) {
                unsigned long long v =
                    benchRandom(t) % static_cast<unsigned long long>(config.keyspace);
                for (int d = static_cast<int>(kRandLen) - 1; d >= 0; d--, v /= 10)
                    digits[d] = static_cast<char>('0' + v % 10);
                memcpy(c->obuf + c->randptr[i], digits, kRandLen);
            }
        }
        c->batch = c->pending = k;
        c->woff = c->prefixPending ? 0 : c->prefixlen;
        c->wend = c->prefixlen + c->cmdlen * static_cast<size_t>(k);
        t->sent += k;
        c->start = ustimeMonotonic();
    }
    while (c->woff < c->wend) {
        ssize_t n = write(c->context->fd, c->obuf + c->woff, c->wend - c->woff);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            benchFatal("Error writing to the server", strerror(errno));
        }
        c->woff += static_cast<size_t>(n);
    }
    int want = c->woff < c->wend;
    int has = (aeGetFileEvents(t->el, c->context->fd) & AE_WRITABLE) != 0;
    if (want && !has)
        aeCreateFileEvent(t->el, c->context->fd, AE_WRITABLE, benchWriteHandler, c);
    else if (!want && has)
        aeDeleteFileEvent(t->el, c->context->fd, AE_WRITABLE);
}

void benchWriteHandler(aeEventLoop *el, int fd, void *privdata, int) {
    auto *c = static_cast<benchClient *>(privdata);
    if (!c->connected) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == -1) err = errno;
        if (err) {
            char where[300];
            if (config.hostsocket)
                snprintf(where, sizeof(where), "Could not connect to kelvo at %s",
                         config.hostsocket);
            else
                snprintf(where, sizeof(where), "Could not connect to kelvo at %s:%d", config.hostip,
                         config.hostport);
            benchFatal(where, strerror(err));
        }
        c->connected = 1;
        if (aeCreateFileEvent(el, fd, AE_READABLE, benchReadHandler, c) == AE_ERR)
            benchFatal("Error", "cannot watch the connection");
    }
    benchWrite(c);
}

/* Accounts one reply. 0 when the client's connection ended or was replaced, so the caller
 * must stop reading from it. */
int benchReplyDone(benchClient *c, int isError) {
    benchThread *t = c->thread;
    if (c->prefixPending > 0) {
        c->prefixPending--;
        if (isError) benchFatal("Error from server", t->firstError);
        return 1;
    }
    if (c->pending == 0) benchFatal("Error", "a reply arrived that no request asked for");
    if (isError) t->errors++;
    if (++c->replyInCmd < c->repliesPerCmd) return 1;
    c->replyInCmd = 0;
    t->replies++;
    if (--c->pending > 0) return 1;

    long long lat = ustimeMonotonic() - c->start;
    long long at = __atomic_fetch_add(&latencyCount, c->batch, __ATOMIC_RELAXED);
    for (int i = 0; i < c->batch && at + i < config.requests; i++)
        latencies[at + i] = lat;
    c->batch = 0;
    if (!config.keepalive) {
        aeDeleteFileEvent(t->el, c->context->fd, AE_READABLE | AE_WRITABLE);
        kelvoFree(c->context);
        if (c->mcbuf) sdsclear(c->mcbuf);
        if (benchClaimPeek()) {
            benchConnect(c);
        } else {
            c->context = nullptr;
            if (--t->live == 0) aeStop(t->el);
        }
        return 0;
    }
    benchWrite(c);
    return c->context != nullptr;
}

/* Frames memcached replies: single lines (STORED, END, errors ...), and VALUE blocks that
 * belong to the reply their END closes. Consumes only whole items. */
void benchMemcachedReplies(benchClient *c) {
    const char *buf = c->mcbuf;
    size_t len = sdslen(c->mcbuf), pos = 0;
    int alive = 1;
    while (alive && pos < len) {
        const char *nl = static_cast<const char *>(memmem(buf + pos, len - pos, "\r\n", 2));
        if (nl == nullptr) break;
        size_t linelen = static_cast<size_t>(nl - (buf + pos));
        const char *line = buf + pos;
        if (linelen > 6 && !memcmp(line, "VALUE ", 6)) {
            /* VALUE <key> <flags> <bytes> [<cas>]: the data and its CRLF follow. */
            const char *f = line + 6, *end = line + linelen;
            for (int field = 0; field < 2 && f < end; field++) {
                f = static_cast<const char *>(memchr(f, ' ', static_cast<size_t>(end - f)));
                f = f ? f + 1 : end;
            }
            size_t bytes = 0;
            if (f >= end || *f < '0' || *f > '9') benchFatal("Error", "malformed VALUE line");
            for (; f < end && *f >= '0' && *f <= '9'; f++)
                bytes = bytes * 10 + static_cast<size_t>(*f - '0');
            size_t item = linelen + 2 + bytes + 2;
            if (len - pos < item) break;
            pos += item;
            continue;
        }
        static constexpr const char *kOkLines[] = {"END",       "STORED",  "NOT_STORED", "EXISTS",
                                                   "NOT_FOUND", "DELETED", "TOUCHED",    "OK"};
        int ok = 0;
        for (const char *w : kOkLines)
            if (strlen(w) == linelen && !memcmp(w, line, linelen)) ok = 1;
        if (!ok && c->thread->firstError[0] == '\0') {
            size_t n = std::min(linelen, sizeof(c->thread->firstError) - 1);
            memcpy(c->thread->firstError, line, n);
            c->thread->firstError[n] = '\0';
        }
        pos += linelen + 2;
        alive = benchReplyDone(c, !ok);
    }
    if (alive) sdsrange(c->mcbuf, static_cast<ssize_t>(pos), -1);
}

void benchReadHandler(aeEventLoop *, int, void *privdata, int) {
    auto *c = static_cast<benchClient *>(privdata);
    if (config.memcached) {
        c->mcbuf = sdsMakeRoomFor(c->mcbuf, 16384);
        ssize_t n = read(c->context->fd, c->mcbuf + sdslen(c->mcbuf), 16384);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0)
            benchFatal("Error from server",
                       n == 0 ? "Server closed the connection" : strerror(errno));
        sdsIncrLen(c->mcbuf, n);
        benchMemcachedReplies(c);
        return;
    }
    if (kelvoBufferRead(c->context) != KELVO_OK)
        benchFatal("Error from server", c->context->errstr);
    for (;;) {
        void *reply;
        if (kelvoGetReply(c->context, &reply) != KELVO_OK)
            benchFatal("Error from server", c->context->errstr);
        if (reply == nullptr) return;
        int type = static_cast<int>(reinterpret_cast<intptr_t>(reply));
        if (!benchReplyDone(c, type == KELVO_REPLY_ERROR)) return;
    }
}

void *benchThreadMain(void *arg) {
    auto *t = static_cast<benchThread *>(arg);
    for (int i = 0; i < t->numclients; i++)
        benchConnect(&t->clients[i]);
    t->live = t->numclients;
    if (t->live > 0) aeMain(t->el);
    return nullptr;
}

/* A blocking connection to the target database, authenticated. */
kelvoContext *benchConnectBlocking() {
    kelvoContext *c = config.hostsocket ? kelvoConnectUnix(config.hostsocket)
                                        : kelvoConnect(config.hostip, config.hostport);
    if (c == nullptr || c->err) {
        char where[300];
        if (config.hostsocket)
            snprintf(where, sizeof(where), "Could not connect to kelvo at %s", config.hostsocket);
        else
            snprintf(where, sizeof(where), "Could not connect to kelvo at %s:%d", config.hostip,
                     config.hostport);
        benchFatal(where, c ? c->errstr : "Out of memory");
    }
    if (config.auth != nullptr) freeReplyObject(kelvoCommand(c, "AUTH %s", config.auth));
    if (config.dbnum != 0) freeReplyObject(kelvoCommand(c, "SELECT %d", config.dbnum));
    return c;
}

/* Warns when the target database already holds keys: the run adds and removes keys under its
 * prefix there. */
void benchCheckDatabase() {
    kelvoContext *c = benchConnectBlocking();
    auto *r = static_cast<kelvoReply *>(kelvoCommand(c, "DBSIZE"));
    if (r == nullptr) benchFatal("Error from server", c->errstr);
    if (r->type == KELVO_REPLY_INTEGER && r->integer > 0)
        fprintf(stderr,
                "Warning: database %d is not empty (%lld keys); this run writes and removes keys "
                "starting with '%s' in it\n",
                config.dbnum, r->integer, config.prefix);
    freeReplyObject(r);
    kelvoFree(c);
}

/* Loads the EVALSHA test's script. A server that does not know scripts answers the test
 * with errors, which the report counts. */
void benchLoadScript() {
    kelvoContext *c = benchConnectBlocking();
    void *reply = kelvoCommand(c, "SCRIPT LOAD %s", kScript);
    if (reply == nullptr) benchFatal("Error from server", c->errstr);
    freeReplyObject(reply);
    kelvoFree(c);
}

/* Pushes kLrangeFill values to the list the LRANGE tests read, over one blocking connection. */
void benchFillList() {
    kelvoContext *c = benchConnectBlocking();
    sds key = sdscat(sdsnew(config.prefix), "mylist");
    const char *argv[kLrangeFill + 2];
    size_t argvlen[kLrangeFill + 2];
    argv[0] = "LPUSH";
    argvlen[0] = 5;
    argv[1] = key;
    argvlen[1] = sdslen(key);
    for (int i = 0; i < kLrangeFill; i++) {
        argv[i + 2] = dataValue;
        argvlen[i + 2] = sdslen(dataValue);
    }
    void *reply = kelvoCommandArgv(c, kLrangeFill + 2, argv, argvlen);
    if (reply == nullptr) benchFatal("Error from server", c->errstr);
    freeReplyObject(reply);
    sdsfree(key);
    kelvoFree(c);
}

struct benchResult {
    double seconds, rps;
    long long sent, replies, errors;
    long long p50, p99, p999, max;
    char firstError[128];
};

long long benchPercentile(const long long *sorted, long long n, double q) {
    if (n == 0) return 0;
    long long rank = static_cast<long long>(q * static_cast<double>(n) + 0.999999); /* ceil */
    if (rank < 1) rank = 1;
    if (rank > n) rank = n;
    return sorted[rank - 1];
}

void benchRun(const benchTest *test, benchResult *res) {
    currentTest = test;
    claimed = 0;
    latencyCount = 0;
    int nthreads = std::min(config.threads, config.numclients);
    auto *threads = static_cast<benchThread *>(zcalloc(sizeof(benchThread) * nthreads));
    auto *clients = static_cast<benchClient *>(zcalloc(sizeof(benchClient) * config.numclients));
    for (int i = 0; i < nthreads; i++) {
        benchThread *t = &threads[i];
        t->numclients = config.numclients / nthreads + (i < config.numclients % nthreads);
        t->el = aeCreateEventLoop(t->numclients + 128);
        if (t->el == nullptr) benchFatal("Error", "cannot create an event loop");
        t->rng = 0x9E3779B97F4A7C15ULL * static_cast<unsigned long long>(i + 1) ^
                 static_cast<unsigned long long>(ustimeMonotonic());
        if (t->rng == 0) t->rng = 1;
    }
    for (int i = 0, ti = 0, k = 0; i < config.numclients; i++) {
        benchThread *t = &threads[ti];
        if (k == 0) t->clients = &clients[i];
        clients[i].thread = t;
        benchClientPrepare(&clients[i]);
        if (++k == t->numclients) {
            k = 0;
            ti++;
        }
    }

    long long start = ustimeMonotonic();
    if (nthreads == 1) {
        benchThreadMain(&threads[0]);
    } else {
        for (int i = 0; i < nthreads; i++)
            if (pthread_create(&threads[i].tid, nullptr, benchThreadMain, &threads[i]) != 0)
                benchFatal("Error", "cannot start a thread");
        for (int i = 0; i < nthreads; i++)
            pthread_join(threads[i].tid, nullptr);
    }
    long long elapsed = ustimeMonotonic() - start;

    memset(res, 0, sizeof(*res));
    for (int i = 0; i < nthreads; i++) {
        res->sent += threads[i].sent;
        res->replies += threads[i].replies;
        res->errors += threads[i].errors;
        if (res->firstError[0] == '\0' && threads[i].firstError[0] != '\0')
            memcpy(res->firstError, threads[i].firstError, sizeof(res->firstError));
        aeDeleteEventLoop(threads[i].el);
    }
    for (int i = 0; i < config.numclients; i++) {
        if (clients[i].context != nullptr) kelvoFree(clients[i].context);
        sdsfree(clients[i].obuf);
        sdsfree(clients[i].mcbuf);
        zfree(clients[i].randptr);
    }
    zfree(clients);
    zfree(threads);

    res->seconds = static_cast<double>(elapsed) / 1e6;
    if (elapsed <= 0) elapsed = 1;
    res->rps = static_cast<double>(res->replies) * 1e6 / static_cast<double>(elapsed);
    long long n = std::min(latencyCount, config.requests);
    std::sort(latencies, latencies + n);
    res->p50 = benchPercentile(latencies, n, 0.50);
    res->p99 = benchPercentile(latencies, n, 0.99);
    res->p999 = benchPercentile(latencies, n, 0.999);
    res->max = n ? latencies[n - 1] : 0;
}

void benchReport(const benchTest *test, const benchResult *r) {
    if (config.csv) {
        printf("\"%s\",\"%.2f\",\"%lld\",\"%lld\",\"%lld\",\"%lld\",\"%lld\",\"%lld\",\"%lld\"\n",
               test->name, r->rps, r->p50, r->p99, r->p999, r->max, r->sent, r->replies, r->errors);
    } else if (config.quiet) {
        printf("%s: %.2f requests per second, p50=%lld p99=%lld p99.9=%lld max=%lld usec",
               test->name, r->rps, r->p50, r->p99, r->p999, r->max);
        if (r->errors) printf(", %lld errors", r->errors);
        printf("\n");
    } else {
        printf("====== %s ======\n", test->name);
        printf("  %lld requests completed in %.2f seconds\n", r->replies, r->seconds);
        printf(
            "  %d parallel clients, pipeline %d, %d bytes payload, keep alive: %d, threads: %d\n",
            config.numclients, config.pipeline, config.datasize, config.keepalive,
            std::min(config.threads, config.numclients));
        printf("  %lld requests sent, %lld replies, %lld errors\n", r->sent, r->replies, r->errors);
        if (r->errors) printf("  first error: %s\n", r->firstError);
        printf("  latency (usec): p50 %lld, p99 %lld, p99.9 %lld, max %lld\n", r->p50, r->p99,
               r->p999, r->max);
        printf("  %.2f requests per second\n\n", r->rps);
    }
    fflush(stdout);
}

[[noreturn]] void benchUsage(int status) {
    FILE *f = status ? stderr : stdout;
    fprintf(f, "Usage: kelvo-benchmark [options]\n"
               " -h <hostname>      Server hostname (default 127.0.0.1)\n"
               " -p <port>          Server port (default 6379)\n"
               " -s <socket>        Server socket (overrides host and port)\n"
               " -a <password>      Password for the server\n"
               " --dbnum <db>       Database number (default 0)\n"
               " --prefix <text>    Put before every key (default benchmark:)\n"
               " -c <clients>       Number of parallel connections (default 50)\n"
               " -n <requests>      Total number of requests per test (default 100000)\n"
               " -d <size>          Value size in bytes for SET, GET, pushes and MSET (default 3)\n"
               " -r <keyspacelen>   Random keys from 0 to keyspacelen-1 in place of __rand_int__\n"
               " -P <numreq>        Pipeline <numreq> requests (default 1: no pipeline)\n"
               " -k <boolean>       1 keeps connections alive, 0 reconnects per batch (default 1)\n"
               " -t <tests>         Comma-separated tests to run, e.g. -t set,get,lrange_100\n"
               "                    (ping selects both PING tests, lrange all LRANGE tests)\n"
               " --threads <n>      Event loops, one thread each (default 1)\n"
               " -q                 Quiet: one line per test\n"
               " --csv              CSV output: test, rps, p50, p99, p99.9, max (usec),\n"
               "                    requests sent, replies, errors\n"
               " --memcached        Speak memcached's text protocol (tests SET and GET)\n"
               " --help             This help\n"
               "Tests:");
    for (int i = 0; i < kNumTests; i++)
        fprintf(f, " %s", kTests[i].name);
    fprintf(f, "\n");
    exit(status);
}

long long benchParseNumber(const char *opt, const char *s, long long min, long long max) {
    char *end;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno || end == s || *end != '\0' || v < min || v > max) {
        fprintf(stderr, "Invalid value for %s: '%s'\n", opt, s);
        exit(1);
    }
    return v;
}

/* Selects the tests named in a comma-separated list; exits on an unknown name. */
void benchSelectTests(const char *list) {
    int count;
    sds *names = sdssplitlen(list, static_cast<ssize_t>(strlen(list)), ",", 1, &count);
    for (int i = 0; i < count; i++) {
        const char *n = names[i];
        if (*n == '\0') continue;
        int found = 0;
        for (int j = 0; j < kNumTests; j++) {
            const char *tn = kTests[j].name;
            int all = (!strcasecmp(n, "ping") && !strncmp(tn, "PING_", 5)) ||
                      (!strcasecmp(n, "lrange") && !strncmp(tn, "LRANGE_", 7)) ||
                      (!strcasecmp(n, "ping_bulk") && !strcmp(tn, "PING_MBULK"));
            if (all || !strcasecmp(n, tn)) {
                config.selected[j] = 1;
                found = 1;
            }
        }
        if (!found) {
            fprintf(stderr, "Unknown test '%s' (--help lists them)\n", n);
            exit(1);
        }
    }
    sdsfreesplitres(names, count);
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    int anySelected = 0;
    for (int i = 1; i < argc; i++) {
        const char *o = argv[i];
        int more = i + 1 < argc;
        if (!strcmp(o, "--help"))
            benchUsage(0);
        else if (!strcmp(o, "-q"))
            config.quiet = 1;
        else if (!strcmp(o, "--csv"))
            config.csv = 1;
        else if (!strcmp(o, "--memcached"))
            config.memcached = 1;
        else if (!more)
            benchUsage(1);
        else if (!strcmp(o, "-h"))
            config.hostip = argv[++i];
        else if (!strcmp(o, "-p"))
            config.hostport = static_cast<int>(benchParseNumber(o, argv[++i], 1, 65535));
        else if (!strcmp(o, "-s"))
            config.hostsocket = argv[++i];
        else if (!strcmp(o, "-a"))
            config.auth = argv[++i];
        else if (!strcmp(o, "--prefix"))
            config.prefix = argv[++i];
        else if (!strcmp(o, "--dbnum"))
            config.dbnum = static_cast<int>(benchParseNumber(o, argv[++i], 0, 1 << 30));
        else if (!strcmp(o, "-c"))
            config.numclients = static_cast<int>(benchParseNumber(o, argv[++i], 1, 100000));
        else if (!strcmp(o, "-n"))
            config.requests = benchParseNumber(o, argv[++i], 1, 1LL << 32);
        else if (!strcmp(o, "-d"))
            config.datasize = static_cast<int>(benchParseNumber(o, argv[++i], 1, 512 << 20));
        else if (!strcmp(o, "-r"))
            config.keyspace = benchParseNumber(o, argv[++i], 1, 999999999999LL);
        else if (!strcmp(o, "-P"))
            config.pipeline = static_cast<int>(benchParseNumber(o, argv[++i], 1, 100000));
        else if (!strcmp(o, "-k"))
            config.keepalive = static_cast<int>(benchParseNumber(o, argv[++i], 0, 1));
        else if (!strcmp(o, "--threads"))
            config.threads = static_cast<int>(benchParseNumber(o, argv[++i], 1, 256));
        else if (!strcmp(o, "-t")) {
            benchSelectTests(argv[++i]);
            anySelected = 1;
        } else
            benchUsage(1);
    }
    for (int j = 0; j < kNumTests; j++) {
        int mc = !strcmp(kTests[j].name, "SET") || !strcmp(kTests[j].name, "GET");
        if (!anySelected) config.selected[j] = !config.memcached || mc;
        if (config.memcached && config.selected[j] && !mc) {
            fprintf(stderr, "Test %s is not available with --memcached (SET and GET are)\n",
                    kTests[j].name);
            return 1;
        }
    }
    if (config.memcached && (config.auth != nullptr || config.dbnum != 0)) {
        fprintf(stderr, "-a and --dbnum are not available with --memcached\n");
        return 1;
    }
    if (config.threads > 1) zmalloc_enable_thread_safeness();

    dataValue = sdsnewlen(nullptr, static_cast<size_t>(config.datasize));
    memset(dataValue, 'x', static_cast<size_t>(config.datasize));
    latencies = static_cast<long long *>(zmalloc(sizeof(long long) * config.requests));

    if (!config.memcached) benchCheckDatabase();
    if (config.csv)
        printf("\"test\",\"rps\",\"p50_usec\",\"p99_usec\",\"p99_9_usec\",\"max_usec\","
               "\"requests\",\"replies\",\"errors\"\n");
    int status = 0, filled = 0;
    for (int j = 0; j < kNumTests; j++) {
        if (!config.selected[j]) continue;
        if (!filled && !strncmp(kTests[j].name, "LRANGE_", 7)) {
            benchFillList();
            filled = 1;
        }
        if (!strcmp(kTests[j].name, "EVALSHA")) benchLoadScript();
        benchResult r;
        benchRun(&kTests[j], &r);
        benchReport(&kTests[j], &r);
        if (r.sent != config.requests || r.replies != r.sent) {
            fprintf(stderr, "%s: %lld requests sent, %lld replies: accounting mismatch\n",
                    kTests[j].name, r.sent, r.replies);
            status = 1;
        }
    }
    zfree(latencies);
    sdsfree(dataValue);
    return status;
}
