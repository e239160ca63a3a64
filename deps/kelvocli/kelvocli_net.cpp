/* kelvocli_net.cpp -- connecting a context over TCP or a Unix socket. */
#include "kelvocli_net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns a host and port or a Unix path into a connected socket stored in a context. Both connect
// functions make the socket non-blocking, start the connect, let a helper bound the wait with poll
// when the context is blocking, then restore blocking mode. c->fd and KELVO_CONNECTED are set as
// the last step, so a failed attempt leaves c->fd as it was. Helpers that take a context and a
// separate fd record the error and close that fd themselves on failure; their callers must not
// close it again.
static constexpr char kFile[] = "net.c";

/* The longest Unix socket path copied into an address: portable across sun_path sizes. */
static constexpr size_t KELVO_UNIX_PATH_MAX = 103;

// errno is copied before the formatting calls, which may change it, and put back at the end. With
// the prefix "poll(2)" the text becomes "poll(2): " plus the system's message.
void __kelvoSetErrorFromErrno(kelvoContext *c, int type, const char *prefix) {
    char buf[KELVO_ERRSTR_LEN];
    int saved = errno;
    if (prefix != nullptr) {
        snprintf(buf, sizeof(buf), "%s: %s", prefix, strerror(saved));
        __kelvoSetError(c, type, buf);
    } else {
        snprintf(buf, sizeof(buf), "%s", strerror(saved));
        __kelvoSetError(c, type, buf);
    }
    errno = saved;
}

// The TCP loop depends on errno surviving the close: after EHOSTUNREACH on the last address, the
// text built behind the loop still reads it.
static void kelvoContextCloseFd(int fd) {
    int saved = errno; /* the caller's error text is already taken; keep errno for it anyway */
    close(fd);
    errno = saved;
}

static int kelvoSetBlocking(kelvoContext *c, int fd, int blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, "fcntl(F_GETFL)");
        kelvoContextCloseFd(fd);
        return KELVO_ERR;
    }
    if (blocking)
        flags &= ~O_NONBLOCK;
    else
        flags |= O_NONBLOCK;
    if (fcntl(fd, F_SETFL, flags) == -1) {
        __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, "fcntl(F_SETFL)");
        kelvoContextCloseFd(fd);
        return KELVO_ERR;
    }
    return KELVO_OK;
}

static int kelvoSetTcpNoDelay(kelvoContext *c, int fd) {
    int yes = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes)) == -1) {
        __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, "setsockopt(TCP_NODELAY)");
        kelvoContextCloseFd(fd);
        return KELVO_ERR;
    }
    return KELVO_OK;
}

int kelvoPendingSocketError(int fd) {
    int err = 0;
    socklen_t errlen = sizeof(err);
    // Reading SO_ERROR also clears it, so a second call would not report the same error again.
    // When getsockopt itself fails, errno already holds the reason.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == -1) return KELVO_ERR;
    if (err) {
        errno = err;
        return KELVO_ERR;
    }
    return KELVO_OK;
}

int kelvoCheckSocketError(kelvoContext *c, int fd) {
    int err = 0;
    socklen_t errlen = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) == -1) {
        __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, "getsockopt(SO_ERROR)");
        kelvoContextCloseFd(fd);
        return KELVO_ERR;
    }
    if (err) {
        errno = err;
        __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, nullptr);
        kelvoContextCloseFd(fd);
        return KELVO_ERR;
    }
    return KELVO_OK;
}

/* Called right after connect() failed, with its errno. A timeout that cannot be expressed in
 * milliseconds is refused outright, with a text of its own so that the caller sees a failure
 * (an error code of 0 would read as a working connection). */
static int kelvoContextWaitReady(kelvoContext *c, int fd, const struct timeval *timeout) {
    int connect_errno = errno;
    int msec = -1;
    if (timeout != nullptr) {
        // Checked before the connect result, so a bad timeout is refused whatever connect()
        // reported. The limit on tv_sec keeps the multiplication by 1000 in range.
        if (timeout->tv_usec > 1000000 || timeout->tv_usec < 0 || timeout->tv_sec < 0 ||
            timeout->tv_sec > (LONG_MAX - 999) / 1000) {
            __kelvoSetError(c, KELVO_ERR_IO, "Invalid timeout specified");
            kelvoContextCloseFd(fd);
            return KELVO_ERR;
        }
        // Microseconds round up: 1 s and 500 us give 1000 + 1499 / 1000 = 1001 ms, and a lone 1 us
        // gives 1 ms, not 0, which would make poll return at once. A null timeout keeps msec at
        // -1, which poll takes as no limit.
        long long ms =
            static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        msec = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    if (connect_errno == EINPROGRESS) {
        struct pollfd wfd = {fd, POLLOUT, 0};
        int res = poll(&wfd, 1, msec);
        if (res == -1) {
            __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, "poll(2)");
            kelvoContextCloseFd(fd);
            return KELVO_ERR;
        }
        if (res == 0) {
            // poll returns 0 without setting errno, so the timeout gets its error code here.
            errno = ETIMEDOUT;
            __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, nullptr);
            kelvoContextCloseFd(fd);
            return KELVO_ERR;
        }
        // Writable means only that the connect has ended, perhaps in failure; SO_ERROR tells
        // which.
        return kelvoCheckSocketError(c, fd);
    }

    errno = connect_errno;
    __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, nullptr);
    kelvoContextCloseFd(fd);
    return KELVO_ERR;
}

// The socket already belongs to the context here, so a failure leaves it open for kelvoFree to
// close.
int kelvoContextSetTimeout(kelvoContext *c, struct timeval tv) {
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == -1) {
        __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, "setsockopt(SO_RCVTIMEO)");
        return KELVO_ERR;
    }
    if (setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == -1) {
        __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, "setsockopt(SO_SNDTIMEO)");
        return KELVO_ERR;
    }
    return KELVO_OK;
}

int kelvoContextConnectTcp(kelvoContext *c, const char *addr, int port,
                           const struct timeval *timeout) {
    const int blocking = (c->flags & KELVO_BLOCK);
    char service[16];
    snprintf(service, sizeof(service), "%d", port);

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *servinfo = nullptr;
    // IPv6 is tried only when the IPv4 lookup fails, and its rv replaces the first, so the
    // reported text is that of the second lookup.
    int rv = getaddrinfo(addr, service, &hints, &servinfo);
    if (rv != 0) {
        hints.ai_family = AF_INET6;
        rv = getaddrinfo(addr, service, &hints, &servinfo);
        if (rv != 0) {
            __kelvoSetError(c, KELVO_ERR_OTHER, gai_strerror(rv));
            return KELVO_ERR;
        }
    }

    int result = KELVO_ERR;
    struct addrinfo *p;
    for (p = servinfo; p != nullptr; p = p->ai_next) {
        int s = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (s == -1) continue;
        if (kelvoSetBlocking(c, s, 0) != KELVO_OK) goto end;
        if (connect(s, p->ai_addr, p->ai_addrlen) == -1) {
            // Only an unreachable host reported directly by connect() moves on to the next
            // address. Other failures go through kelvoContextWaitReady, which sets the error and
            // closes s, and end the loop.
            if (errno == EHOSTUNREACH) {
                kelvoContextCloseFd(s);
                continue;
            } else if (errno == EINPROGRESS && !blocking) {
                /* the first writable event tells how it ended */
            } else if (kelvoContextWaitReady(c, s, timeout) != KELVO_OK) {
                goto end;
            }
        }
        if (blocking && kelvoSetBlocking(c, s, 1) != KELVO_OK) goto end;
        if (kelvoSetTcpNoDelay(c, s) != KELVO_OK) goto end;
        c->fd = s;
        c->flags |= KELVO_CONNECTED;
        result = KELVO_OK;
        goto end;
    }
    {
        // Reached when no address is left; errno still belongs to the last failed socket() or
        // connect().
        char buf[KELVO_ERRSTR_LEN];
        snprintf(buf, sizeof(buf), "Can't create socket: %s", strerror(errno));
        __kelvoSetError(c, KELVO_ERR_OTHER, buf);
    }
end:
    // Paths after a successful lookup leave through this label, or the address list would leak.
    freeaddrinfo(servinfo);
    return result;
}

int kelvoContextConnectUnix(kelvoContext *c, const char *path, const struct timeval *timeout) {
    const int blocking = (c->flags & KELVO_BLOCK);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == -1) {
        __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, nullptr);
        return KELVO_ERR;
    }
    if (kelvoSetBlocking(c, s, 0) != KELVO_OK) return KELVO_ERR;

    struct sockaddr_un sa;
    static_assert(sizeof(sa.sun_path) > KELVO_UNIX_PATH_MAX);
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    // The memset above leaves the byte after the copied range zero, so the path is terminated even
    // when it fills all 103 bytes.
    strncpy(sa.sun_path, path, KELVO_UNIX_PATH_MAX);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == -1) {
        if (errno == EINPROGRESS && !blocking) {
            /* decided by the first writable event */
        } else if (kelvoContextWaitReady(c, s, timeout) != KELVO_OK) {
            return KELVO_ERR;
        }
    }
    if (blocking && kelvoSetBlocking(c, s, 1) != KELVO_OK) return KELVO_ERR;
    c->fd = s;
    c->flags |= KELVO_CONNECTED;
    return KELVO_OK;
}
