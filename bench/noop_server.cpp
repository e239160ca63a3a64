/* kelvo-noop-server -- the no-work reference server for load measurements.
 *
 * One thread, raw epoll, no event-loop library: it accepts connections, finds request
 * boundaries in both request forms (inline lines and "*N" multibulk) and answers each request
 * with a fixed reply chosen by the command name alone. It keeps no data. What it costs per
 * request is what reading, framing and writing cost on this machine, so a real server's
 * throughput is reported as a ratio to it.
 *
 * Per readable event it does one read of up to 16384 bytes, answers every complete request
 * held, and writes the replies at once; only a short write arms the writable event. A
 * protocol error is answered with "-ERR Protocol error" and the connection is closed once the
 * reply is out.
 *
 * Usage: kelvo-noop-server [--port N] [--bind ADDR] [--unixsocket PATH]
 * With --port 0 the system picks a free port. Once listening it prints
 * "ready on port N" (and/or "ready on socket PATH") on standard output, then serves until
 * SIGTERM or SIGINT. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "anet.h"
#include "sds.h"
#include "zmalloc.h"

namespace {

constexpr size_t NOOP_IOBUF_LEN = 16384;
constexpr size_t NOOP_INLINE_MAX = 65536;      /* a line without its end, longest accepted */
constexpr long long NOOP_MBULK_MAX = 1048576;  /* arguments per request */
constexpr long long NOOP_BULK_MAX = 536870912; /* bytes per argument */
constexpr int NOOP_MAX_EVENTS = 1024;
constexpr long long NOOP_LRANGE_MAX = 1000; /* elements in the fixed array reply */

constexpr char kPong[] = "+PONG\r\n";
constexpr char kOk[] = "+OK\r\n";
constexpr char kOne[] = ":1\r\n";
constexpr char kBulk[] = "$3\r\nbar\r\n";
constexpr char kProtoErr[] = "-ERR Protocol error\r\n";

struct noopConn {
    int fd;
    int closeAfterReply; /* a protocol error or QUIT: close once obuf is written */
    int writing;         /* EPOLLOUT registered */
    sds querybuf;
    sds obuf;
    size_t sentlen; /* bytes of obuf already written */
};

struct noopServer {
    int epfd;
    int tcpfd, unixfd;
    const char *unixsocket;
    sds lrangeBody; /* NOOP_LRANGE_MAX copies of kBulk: an n-element reply is a prefix */
};

noopServer server;
volatile sig_atomic_t shutdownAsap = 0;

void noopSigHandler(int) {
    shutdownAsap = 1;
}

void noopAppend(noopConn *c, const char *p, size_t len) {
    c->obuf = sdscatlen(c->obuf, p, len);
}
template <size_t N> void noopAppendLit(noopConn *c, const char (&lit)[N]) {
    noopAppend(c, lit, N - 1);
}

/* Strict decimal of a request line or argument; 0 when it is not one. */
int noopParseLL(const char *p, size_t len, long long *out) {
    if (len == 0 || len > 18) return 0; /* 18 digits cannot overflow */
    int neg = 0;
    size_t i = 0;
    if (p[0] == '-') {
        neg = 1;
        i = 1;
        if (len == 1) return 0;
    }
    long long v = 0;
    for (; i < len; i++) {
        if (p[i] < '0' || p[i] > '9') return 0;
        v = v * 10 + (p[i] - '0');
    }
    *out = neg ? -v : v;
    return 1;
}

int noopNameIs(const char *name, size_t len, const char *lit) {
    return strlen(lit) == len && strncasecmp(name, lit, len) == 0;
}

/* The fixed answer to one request. args[i]/lens[i] hold up to the first four arguments. */
void noopReply(noopConn *c, int argc, const char *const *args, const size_t *lens) {
    if (argc == 0) return; /* an empty inline line gets no reply */
    const char *n = args[0];
    size_t l = lens[0];
    if (noopNameIs(n, l, "ping")) {
        noopAppendLit(c, kPong);
    } else if (noopNameIs(n, l, "get") || noopNameIs(n, l, "lpop") || noopNameIs(n, l, "rpop") ||
               noopNameIs(n, l, "spop")) {
        noopAppendLit(c, kBulk);
    } else if (noopNameIs(n, l, "incr") || noopNameIs(n, l, "lpush") || noopNameIs(n, l, "rpush") ||
               noopNameIs(n, l, "sadd") || noopNameIs(n, l, "hset") || noopNameIs(n, l, "zadd") ||
               noopNameIs(n, l, "del")) {
        noopAppendLit(c, kOne);
    } else if (noopNameIs(n, l, "lrange")) {
        /* As many elements as the range asks for (capped), so reply sizes match a full list. */
        long long start = 0, stop = 99, count;
        if (argc >= 4) {
            if (!noopParseLL(args[2], lens[2], &start)) start = 0;
            if (!noopParseLL(args[3], lens[3], &stop)) stop = 99;
        }
        if (start < 0) start = 0;
        if (stop < 0) stop = NOOP_LRANGE_MAX - 1;
        count = stop - start + 1;
        if (count < 0) count = 0;
        if (count > NOOP_LRANGE_MAX) count = NOOP_LRANGE_MAX;
        char hdr[32];
        int hl = snprintf(hdr, sizeof(hdr), "*%lld\r\n", count);
        noopAppend(c, hdr, static_cast<size_t>(hl));
        noopAppend(c, server.lrangeBody, static_cast<size_t>(count) * (sizeof(kBulk) - 1));
    } else if (noopNameIs(n, l, "quit")) {
        noopAppendLit(c, kOk);
        c->closeAfterReply = 1;
    } else {
        noopAppendLit(c, kOk); /* SET, MSET, AUTH, SELECT and anything else */
    }
}

/* Answers every complete request in the query buffer and drops its bytes. Stops at the first
 * incomplete one, which is parsed again from its start when more bytes arrive. */
void noopProcessInput(noopConn *c) {
    const char *buf = c->querybuf;
    size_t len = sdslen(c->querybuf), pos = 0;
    while (pos < len && !c->closeAfterReply) {
        const char *args[4];
        size_t lens[4];
        int argc = 0;
        if (buf[pos] == '*') {
            const char *nl = static_cast<const char *>(memchr(buf + pos, '\r', len - pos));
            if (nl == nullptr || static_cast<size_t>(nl - buf) + 1 >= len) {
                if (len - pos > NOOP_INLINE_MAX) goto protoerr;
                break;
            }
            long long count;
            if (nl[1] != '\n' || !noopParseLL(buf + pos + 1, nl - (buf + pos + 1), &count) ||
                count > NOOP_MBULK_MAX)
                goto protoerr;
            size_t p = static_cast<size_t>(nl - buf) + 2;
            long long i;
            for (i = 0; i < count; i++) {
                if (p >= len) break;
                if (buf[p] != '$') goto protoerr;
                const char *e = static_cast<const char *>(memchr(buf + p, '\r', len - p));
                if (e == nullptr || static_cast<size_t>(e - buf) + 1 >= len) {
                    if (len - p > NOOP_INLINE_MAX) goto protoerr;
                    break;
                }
                long long blen;
                if (e[1] != '\n' || !noopParseLL(buf + p + 1, e - (buf + p + 1), &blen) ||
                    blen < 0 || blen > NOOP_BULK_MAX)
                    goto protoerr;
                size_t data = static_cast<size_t>(e - buf) + 2;
                if (len - data < static_cast<size_t>(blen) + 2) break;
                if (buf[data + blen] != '\r' || buf[data + blen + 1] != '\n') goto protoerr;
                if (argc < 4) {
                    args[argc] = buf + data;
                    lens[argc] = static_cast<size_t>(blen);
                    argc++;
                }
                p = data + static_cast<size_t>(blen) + 2;
            }
            if (i < count) break; /* incomplete */
            noopReply(c, argc, args, lens);
            pos = p;
        } else {
            const char *nl = static_cast<const char *>(memchr(buf + pos, '\n', len - pos));
            if (nl == nullptr) {
                if (len - pos > NOOP_INLINE_MAX) goto protoerr;
                break;
            }
            size_t end = static_cast<size_t>(nl - buf), p = pos;
            if (end > pos && buf[end - 1] == '\r') end--;
            while (p < end && argc < 4) {
                while (p < end && (buf[p] == ' ' || buf[p] == '\t'))
                    p++;
                if (p == end) break;
                size_t s = p;
                while (p < end && buf[p] != ' ' && buf[p] != '\t')
                    p++;
                args[argc] = buf + s;
                lens[argc] = p - s;
                argc++;
            }
            noopReply(c, argc, args, lens);
            pos = static_cast<size_t>(nl - buf) + 1;
        }
    }
    sdsrange(c->querybuf, static_cast<ssize_t>(pos), -1);
    return;
protoerr:
    noopAppendLit(c, kProtoErr);
    c->closeAfterReply = 1;
    sdsclear(c->querybuf);
}

void noopFreeConn(noopConn *c) {
    epoll_ctl(server.epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    sdsfree(c->querybuf);
    sdsfree(c->obuf);
    zfree(c);
}

/* Writes what is pending. 0 when the connection was closed. */
int noopWrite(noopConn *c) {
    while (c->sentlen < sdslen(c->obuf)) {
        ssize_t n = write(c->fd, c->obuf + c->sentlen, sdslen(c->obuf) - c->sentlen);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            noopFreeConn(c);
            return 0;
        }
        c->sentlen += static_cast<size_t>(n);
    }
    if (c->sentlen == sdslen(c->obuf)) {
        sdsclear(c->obuf);
        c->sentlen = 0;
        if (c->closeAfterReply) {
            noopFreeConn(c);
            return 0;
        }
    }
    int want = sdslen(c->obuf) > 0;
    if (want != c->writing || c->closeAfterReply) {
        /* A closing connection stops watching input, so unread bytes cannot spin the loop. */
        epoll_event ev{};
        ev.events =
            (c->closeAfterReply ? 0u : uint32_t{EPOLLIN}) | (want ? uint32_t{EPOLLOUT} : 0u);
        ev.data.ptr = c;
        epoll_ctl(server.epfd, EPOLL_CTL_MOD, c->fd, &ev);
        c->writing = want;
    }
    return 1;
}

void noopRead(noopConn *c) {
    if (c->closeAfterReply) { /* only hang-ups get here: input is no longer watched */
        noopFreeConn(c);
        return;
    }
    c->querybuf = sdsMakeRoomFor(c->querybuf, NOOP_IOBUF_LEN);
    size_t qlen = sdslen(c->querybuf);
    ssize_t n = read(c->fd, c->querybuf + qlen, NOOP_IOBUF_LEN);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        noopFreeConn(c);
        return;
    }
    sdsIncrLen(c->querybuf, n);
    noopProcessInput(c);
    if (sdslen(c->obuf) > 0) noopWrite(c);
}

void noopAccept(int lfd, int unixsock) {
    char err[ANET_ERR_LEN];
    for (int i = 0; i < 100; i++) { /* bounded, so a connect storm cannot starve clients */
        int fd = unixsock ? anetUnixAccept(err, lfd) : anetTcpAccept(err, lfd, nullptr, 0, nullptr);
        if (fd == ANET_ERR) return;
        anetNonBlock(err, fd);
        if (!unixsock) anetEnableTcpNoDelay(err, fd);
        auto *c = static_cast<noopConn *>(zcalloc(sizeof(noopConn)));
        c->fd = fd;
        c->querybuf = sdsempty();
        c->obuf = sdsempty();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (epoll_ctl(server.epfd, EPOLL_CTL_ADD, fd, &ev) == -1) {
            close(fd);
            sdsfree(c->querybuf);
            sdsfree(c->obuf);
            zfree(c);
        }
    }
}

int noopListen(int fd) {
    char err[ANET_ERR_LEN];
    anetNonBlock(err, fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ev.data.fd = fd;
    return epoll_ctl(server.epfd, EPOLL_CTL_ADD, fd, &ev);
}

void noopUsage() {
    fprintf(stderr, "Usage: kelvo-noop-server [--port N] [--bind ADDR] [--unixsocket PATH]\n");
    exit(1);
}

} // namespace

int main(int argc, char **argv) {
    long long port = -1;
    const char *bind = "127.0.0.1";
    server.tcpfd = server.unixfd = -1;
    for (int i = 1; i < argc; i++) {
        int more = i + 1 < argc;
        if (!strcmp(argv[i], "--port") && more) {
            if (!noopParseLL(argv[i + 1], strlen(argv[i + 1]), &port) || port < 0 || port > 65535)
                noopUsage();
            i++;
        } else if (!strcmp(argv[i], "--bind") && more) {
            bind = argv[++i];
        } else if (!strcmp(argv[i], "--unixsocket") && more) {
            server.unixsocket = argv[++i];
        } else {
            noopUsage();
        }
    }
    if (port < 0 && server.unixsocket == nullptr) port = 6379;

    server.lrangeBody = sdsempty();
    for (long long i = 0; i < NOOP_LRANGE_MAX; i++)
        server.lrangeBody = sdscatlen(server.lrangeBody, kBulk, sizeof(kBulk) - 1);

    struct sigaction sa {};
    sa.sa_handler = noopSigHandler; /* no SA_RESTART: epoll_wait returns EINTR */
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    server.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (server.epfd == -1) {
        perror("epoll_create1");
        return 1;
    }
    char err[ANET_ERR_LEN];
    if (port >= 0) {
        server.tcpfd = anetTcpServer(err, static_cast<int>(port), bind);
        if (server.tcpfd == ANET_ERR) {
            fprintf(stderr, "Could not listen on %s:%lld: %s\n", bind, port, err);
            return 1;
        }
        int bound = 0;
        anetSockName(server.tcpfd, nullptr, 0, &bound);
        noopListen(server.tcpfd);
        printf("ready on port %d\n", bound);
    }
    if (server.unixsocket != nullptr) {
        unlink(server.unixsocket);
        server.unixfd = anetUnixServer(err, server.unixsocket, 0700);
        if (server.unixfd == ANET_ERR) {
            fprintf(stderr, "Could not listen on %s: %s\n", server.unixsocket, err);
            return 1;
        }
        noopListen(server.unixfd);
        printf("ready on socket %s\n", server.unixsocket);
    }
    fflush(stdout);

    epoll_event events[NOOP_MAX_EVENTS];
    while (!shutdownAsap) {
        int n = epoll_wait(server.epfd, events, NOOP_MAX_EVENTS, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("epoll_wait");
            break;
        }
        for (int i = 0; i < n; i++) {
            /* Listeners were registered by descriptor, connections by record; a record
             * pointer is never a small integer, so the union tells them apart. */
            int fd = events[i].data.fd;
            if (events[i].data.u64 == static_cast<uint64_t>(server.tcpfd) && server.tcpfd != -1) {
                noopAccept(fd, 0);
                continue;
            }
            if (events[i].data.u64 == static_cast<uint64_t>(server.unixfd) && server.unixfd != -1) {
                noopAccept(fd, 1);
                continue;
            }
            auto *c = static_cast<noopConn *>(events[i].data.ptr);
            if ((events[i].events & EPOLLOUT) && !noopWrite(c)) continue; /* c is gone */
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) noopRead(c);
        }
    }
    if (server.unixsocket != nullptr) unlink(server.unixsocket);
    return 0;
}
