/* anet.cpp -- socket helpers. */
#include "anet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Wraps the socket calls for TCP and Unix stream connections, from name lookup through connect,
// bind, listen and accept to whole-buffer reads and writes. Helpers that take `err` leave a
// message there and return ANET_ERR, while the read, write and address-query helpers take no `err`
// and report -1 instead. Connecting and listening follow one path: create the socket, set its
// options, then connect or bind, closing the descriptor on failure so that the caller owns just
// what is returned. One formatter turns binary addresses into text for lookups, accepted peers and
// socket names. No state is shared between calls.
static constexpr int ANET_CONNECT_NONE = 0;
// Tested as a bit with `&`, so ANET_CONNECT_NONE (0) selects plain blocking behaviour.
static constexpr int ANET_CONNECT_NONBLOCK = 1;
// A request, not a guarantee: the kernel silently lowers it to its own system-wide limit.
static constexpr int ANET_LISTEN_BACKLOG = 511;

// A null err discards the message; otherwise the buffer must hold at least ANET_ERR_LEN bytes,
// since its real size is not passed in.
[[gnu::format(printf, 2, 3)]] static void anetSetError(char *err, const char *fmt, ...) {
    if (!err) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, ANET_ERR_LEN, fmt, ap); /* cuts the message to ANET_ERR_LEN - 1 */
    va_end(ap);
}

/* Closes fd without disturbing the errno the caller is about to report. */
static void anetCloseKeepErrno(int fd) {
    // close() may set errno itself, which would replace the connect() failure that
    // anetTcpGenericConnect reports after its last address.
    int saved = errno;
    close(fd);
    errno = saved;
}

int anetNonBlock(char *err, int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        anetSetError(err, "fcntl(F_GETFL): %s", strerror(errno));
        return ANET_ERR;
    }
    // F_SETFL replaces the whole set of status flags, so the new bit is added to those just read;
    // setting O_NONBLOCK alone would clear flags such as O_APPEND.
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        anetSetError(err, "fcntl(F_SETFL,O_NONBLOCK): %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetTcpKeepAlive(char *err, int fd) {
    int yes = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof(yes)) == -1) {
        anetSetError(err, "setsockopt SO_KEEPALIVE: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetKeepAlive(char *err, int fd, int interval) {
    (void)interval; /* the kernel's probe timing stays as configured system-wide */
    return anetTcpKeepAlive(err, fd);
}

// With val 1 small writes go out at once; with 0 the kernel may hold them back to merge them while
// earlier data is unacknowledged.
static int anetSetTcpNoDelay(char *err, int fd, int val) {
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &val, sizeof(val)) == -1) {
        anetSetError(err, "setsockopt TCP_NODELAY: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

int anetEnableTcpNoDelay(char *err, int fd) {
    return anetSetTcpNoDelay(err, fd, 1);
}

int anetDisableTcpNoDelay(char *err, int fd) {
    return anetSetTcpNoDelay(err, fd, 0);
}

// Success means the request was accepted, not that the buffer has exactly this size: the kernel
// applies its own limits and, on Linux, doubles the value for bookkeeping.
int anetSetSendBuffer(char *err, int fd, int buffsize) {
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffsize, sizeof(buffsize)) == -1) {
        anetSetError(err, "setsockopt SO_SNDBUF: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

// Lets a restarted server bind its port while old connections linger in TIME_WAIT. It has to be
// set before bind() to have that effect, so the server paths call it ahead of anetListen.
static int anetSetReuseAddr(char *err, int fd) {
    int yes = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) == -1) {
        anetSetError(err, "setsockopt SO_REUSEADDR: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

/* Numeric text of an IPv4 or IPv6 address; false for other families or a short buffer. */
static bool anetFormatAddr(const sockaddr *sa, char *ip, size_t ip_len, int *port) {
    if (sa->sa_family == AF_INET) {
        const auto *s = reinterpret_cast<const sockaddr_in *>(sa);
        // Either output may be null and is then skipped. The port is stored after the text
        // succeeds, so a short buffer leaves *port untouched.
        if (ip && !inet_ntop(AF_INET, &s->sin_addr, ip, socklen_t(ip_len))) return false;
        // Ports travel in network byte order: the bytes 0x1F 0x90 become 8080 on any host.
        if (port) *port = ntohs(s->sin_port);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto *s = reinterpret_cast<const sockaddr_in6 *>(sa);
        if (ip && !inet_ntop(AF_INET6, &s->sin6_addr, ip, socklen_t(ip_len))) return false;
        if (port) *port = ntohs(s->sin6_port);
        return true;
    }
    return false;
}

// Accepts a name or a numeric address and gives the first result's text, IPv4 or IPv6, so ipbuf
// needs INET6_ADDRSTRLEN bytes to fit every case.
int anetResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len) {
    addrinfo hints, *info;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    int rv = getaddrinfo(host, nullptr, &hints, &info);
    if (rv != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    // Must come before freeaddrinfo, which releases the address being formatted.
    bool ok = anetFormatAddr(info->ai_addr, ipbuf, ipbuf_len, nullptr);
    freeaddrinfo(info);
    if (!ok) {
        anetSetError(err, "inet_ntop: %s", strerror(ENOSPC));
        return ANET_ERR;
    }
    return ANET_OK;
}

// Tries each resolved address in order until one connects. In non-blocking mode the returned
// descriptor may still be connecting: the caller waits until it is writable and then checks
// SO_ERROR for the outcome.
static int anetTcpGenericConnect(char *err, const char *addr, int port, int flags) {
    // Room for any int: the longest, -2147483648, takes 11 characters and the terminator.
    char portstr[16];
    snprintf(portstr, sizeof(portstr), "%d", port);
    addrinfo hints, *servinfo;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rv = getaddrinfo(addr, portstr, &hints, &servinfo);
    if (rv != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    int s = -1;
    for (addrinfo *p = servinfo; p != nullptr; p = p->ai_next) {
        s = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        // A host may lack support for one family, such as IPv6, so the next address still gets its
        // chance.
        if (s == -1) continue;
        // A failure to set an option ends the whole attempt, unlike a failed socket() or
        // connect(), and keeps the message the helper has already written.
        if (anetSetReuseAddr(err, s) == ANET_ERR) goto fail;
        if ((flags & ANET_CONNECT_NONBLOCK) && anetNonBlock(err, s) == ANET_ERR) goto fail;
        if (connect(s, p->ai_addr, p->ai_addrlen) == -1) {
            // A pending connect counts as success, so later addresses are not tried even if this
            // one is refused afterwards.
            if (errno == EINPROGRESS && (flags & ANET_CONNECT_NONBLOCK)) goto end;
            anetCloseKeepErrno(s);
            s = -1;
            continue;
        }
        goto end;
    }
    /* Every address failed: errno is the last socket() or connect() failure. */
    anetSetError(err, "creating socket: %s", strerror(errno));
    freeaddrinfo(servinfo);
    return ANET_ERR;

// Falls through to `end`, so the address list is freed on this path as well.
fail:
    close(s);
    s = ANET_ERR;
end:
    freeaddrinfo(servinfo);
    return s;
}

int anetTcpConnect(char *err, const char *addr, int port) {
    return anetTcpGenericConnect(err, addr, port, ANET_CONNECT_NONE);
}

int anetTcpNonBlockConnect(char *err, const char *addr, int port) {
    return anetTcpGenericConnect(err, addr, port, ANET_CONNECT_NONBLOCK);
}

/* Fills sa from path. A path that does not fit is refused (ENAMETOOLONG) rather than cut,
 * which would bind or connect a different file than the one asked for. */
static bool anetUnixAddr(sockaddr_un *sa, const char *path) {
    size_t len = strlen(path);
    // The terminator needs a byte too: with Linux's 108-byte sun_path, a path of 107 characters
    // fits and one of 108 is refused.
    if (len >= sizeof(sa->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memset(sa, 0, sizeof(*sa));
    sa->sun_family = AF_UNIX;
    memcpy(sa->sun_path, path, len + 1);
    return true;
}

static int anetUnixGenericConnect(char *err, const char *path, int flags) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == -1) {
        anetSetError(err, "creating socket: %s", strerror(errno));
        return ANET_ERR;
    }
    if (anetSetReuseAddr(err, s) == ANET_ERR) {
        close(s);
        return ANET_ERR;
    }
    if ((flags & ANET_CONNECT_NONBLOCK) && anetNonBlock(err, s) == ANET_ERR) {
        close(s);
        return ANET_ERR;
    }
    sockaddr_un sa;
    // A path that is too long skips connect() and lands in the same error branch, with
    // ENAMETOOLONG as the reported errno.
    if (!anetUnixAddr(&sa, path) ||
        connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == -1) {
        if (errno == EINPROGRESS && (flags & ANET_CONNECT_NONBLOCK)) return s;
        anetSetError(err, "connect: %s", strerror(errno));
        close(s);
        return ANET_ERR;
    }
    return s;
}

int anetUnixConnect(char *err, const char *path) {
    return anetUnixGenericConnect(err, path, ANET_CONNECT_NONE);
}

int anetUnixNonBlockConnect(char *err, const char *path) {
    return anetUnixGenericConnect(err, path, ANET_CONNECT_NONBLOCK);
}

// Loops over short reads until count bytes arrive or the stream ends. For count 100, reads of 60,
// 30 and 0 return 90, so a short result means end of file. Any error, EAGAIN and EINTR included,
// returns -1 without telling how much was already stored in buf.
ssize_t anetRead(int fd, char *buf, size_t count) {
    size_t totlen = 0;
    while (totlen != count) {
        ssize_t nread = read(fd, buf + totlen, count - totlen);
        if (nread == 0) break;
        if (nread == -1) return -1;
        totlen += size_t(nread);
    }
    return ssize_t(totlen);
}

// The counterpart of anetRead: continues after partial writes, and an error returns -1 even when
// some bytes have already been sent.
ssize_t anetWrite(int fd, const char *buf, size_t count) {
    size_t totlen = 0;
    while (totlen != count) {
        ssize_t nwritten = write(fd, buf + totlen, count - totlen);
        if (nwritten == 0) break;
        if (nwritten == -1) return -1;
        totlen += size_t(nwritten);
    }
    return ssize_t(totlen);
}

/* Binds and listens; closes s on failure. */
static int anetListen(char *err, int s, const sockaddr *sa, socklen_t len) {
    if (bind(s, sa, len) == -1) {
        anetSetError(err, "bind: %s", strerror(errno));
        close(s);
        return ANET_ERR;
    }
    if (listen(s, ANET_LISTEN_BACKLOG) == -1) {
        anetSetError(err, "listen: %s", strerror(errno));
        close(s);
        return ANET_ERR;
    }
    return ANET_OK;
}

// Keeps an IPv6 listener from also claiming IPv4 traffic, so anetTcpServer and anetTcp6Server can
// listen on the same port side by side. The option must be set before bind().
static int anetV6Only(char *err, int s) {
    int yes = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes)) == -1) {
        anetSetError(err, "setsockopt: %s", strerror(errno));
        return ANET_ERR;
    }
    return ANET_OK;
}

/* The first address a socket can be created for is the only one tried. */
static int _anetTcpServer(char *err, int port, const char *bindaddr, int af) {
    char portstr[16];
    snprintf(portstr, sizeof(portstr), "%d", port);
    addrinfo hints, *servinfo;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = af;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE; /* a null bindaddr means every local address */
    int rv = getaddrinfo(bindaddr, portstr, &hints, &servinfo);
    if (rv != 0) {
        anetSetError(err, "%s", gai_strerror(rv));
        return ANET_ERR;
    }
    int s = -1;
    for (addrinfo *p = servinfo; p != nullptr; p = p->ai_next) {
        s = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (s == -1) continue;
        // Here the socket is still ours to close; once anetListen is called, it does the closing
        // on failure, and a second close could hit a descriptor number reused elsewhere.
        if ((af == AF_INET6 && anetV6Only(err, s) == ANET_ERR) ||
            anetSetReuseAddr(err, s) == ANET_ERR) {
            close(s);
            s = ANET_ERR;
        } else if (anetListen(err, s, p->ai_addr, p->ai_addrlen) == ANET_ERR) {
            s = ANET_ERR; /* anetListen closed it */
        }
        freeaddrinfo(servinfo);
        return s;
    }
    anetSetError(err, "unable to bind socket");
    freeaddrinfo(servinfo);
    return ANET_ERR;
}

int anetTcpServer(char *err, int port, const char *bindaddr) {
    return _anetTcpServer(err, port, bindaddr, AF_INET);
}

int anetTcp6Server(char *err, int port, const char *bindaddr) {
    return _anetTcpServer(err, port, bindaddr, AF_INET6);
}

// bind() creates the socket file and fails if the path already exists, so the caller has to remove
// a leftover file first. A perm of 0 keeps the mode the file was created with.
int anetUnixServer(char *err, const char *path, mode_t perm) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s == -1) {
        anetSetError(err, "creating socket: %s", strerror(errno));
        return ANET_ERR;
    }
    if (anetSetReuseAddr(err, s) == ANET_ERR) {
        close(s);
        return ANET_ERR;
    }
    sockaddr_un sa;
    if (!anetUnixAddr(&sa, path)) {
        anetSetError(err, "bind: %s", strerror(errno));
        close(s);
        return ANET_ERR;
    }
    if (anetListen(err, s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == ANET_ERR)
        return ANET_ERR;
    if (perm) chmod(sa.sun_path, perm); /* a failure leaves the umask's mode: not fatal */
    return s;
}

// Retries only when a signal interrupts the wait. On a non-blocking listener with nothing pending,
// EAGAIN comes back as ANET_ERR like other failures.
static int anetGenericAccept(char *err, int s, sockaddr *sa, socklen_t *len) {
    int fd;
    while (true) {
        fd = accept(s, sa, len);
        if (fd == -1) {
            if (errno == EINTR) continue;
            anetSetError(err, "accept: %s", strerror(errno));
            return ANET_ERR;
        }
        break;
    }
    return fd;
}

/* The "?" address and port 0 of a peer whose address cannot be given as text. */
static void anetUnknownAddr(char *ip, size_t ip_len, int *port) {
    // Two bytes cover the question mark and its terminator; a one-byte buffer gets an empty
    // string, and a zero-length one is not touched.
    if (ip && ip_len >= 2)
        memcpy(ip, "?", 2);
    else if (ip && ip_len == 1)
        ip[0] = '\0';
    if (port) *port = 0;
}

int anetTcpAccept(char *err, int serversock, char *ip, size_t ip_len, int *port) {
    // Large enough for either address family, since the listener may be IPv4 or IPv6.
    sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    int fd = anetGenericAccept(err, serversock, reinterpret_cast<sockaddr *>(&sa), &salen);
    if (fd == ANET_ERR) return ANET_ERR;
    if (!anetFormatAddr(reinterpret_cast<sockaddr *>(&sa), ip, ip_len, port)) {
        anetUnknownAddr(ip, ip_len, port); /* the connection itself is still good */
    }
    return fd;
}

int anetUnixAccept(char *err, int serversock) {
    sockaddr_un sa;
    socklen_t salen = sizeof(sa);
    return anetGenericAccept(err, serversock, reinterpret_cast<sockaddr *>(&sa), &salen);
}

using anetNameFn = int (*)(int, sockaddr *, socklen_t *);

// getpeername and getsockname share one signature, so the caller picks which end of the connection
// is described. A Unix socket answers the query but has no numeric form, so it yields "?", port 0
// and -1.
static int anetAddrToString(anetNameFn query, int fd, char *ip, size_t ip_len, int *port) {
    sockaddr_storage sa;
    socklen_t salen = sizeof(sa);
    if (query(fd, reinterpret_cast<sockaddr *>(&sa), &salen) == -1 ||
        !anetFormatAddr(reinterpret_cast<sockaddr *>(&sa), ip, ip_len, port)) {
        anetUnknownAddr(ip, ip_len, port);
        return -1;
    }
    return 0;
}

int anetPeerToString(int fd, char *ip, size_t ip_len, int *port) {
    return anetAddrToString(getpeername, fd, ip, ip_len, port);
}

int anetSockName(int fd, char *ip, size_t ip_len, int *port) {
    return anetAddrToString(getsockname, fd, ip, ip_len, port);
}
