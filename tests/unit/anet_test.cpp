/*
 * Exercises the socket helpers of anet.h against real kernel sockets on loopback, on Unix paths
 * and on a socketpair. A test creates its own sockets, keeps most descriptors in an Fds, and
 * compares return values, error text, output arguments and socket options with what it expects.
 * Listeners ask for port 0 and the number the kernel chose is read back, so no fixed port has to
 * be free. The expected messages are the exact strings of the C library on Linux.
 */
#include "anet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

/* Closes the descriptors it holds at the end of the scope. */
struct Fds {
    // A negative slot is unused and is skipped by the destructor. Code that closes a slot by hand
    // must set it back to -1, or the number is closed twice.
    int fd[4] = {-1, -1, -1, -1};
    ~Fds() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

/* A fresh directory for socket files, removed with what is left in it. */
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/kelvo-anet-XXXXXX";
        // The path stays empty when mkdtemp fails. Tests assert on that before using it, and the
        // destructor then has nothing to remove.
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        if (path.empty()) return;
        std::string cmd = "rm -rf '" + path + "'";
        (void)system(cmd.c_str());
    }
};

// Reads back the port the kernel assigned to a socket bound to port 0. A failed lookup marks the
// test as failed but does not stop it.
int boundPort(int fd) {
    char ip[46];
    int port = -1;
    EXPECT_EQ(anetSockName(fd, ip, sizeof(ip), &port), 0);
    return port;
}

/* A local TCP port that refuses connections for as long as fd stays open: bound, never
 * listening, so no other test can take it meanwhile. */
int refusingPort(int *fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves sin_port at 0, which makes bind pick a free port.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(*fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    return boundPort(*fd);
}

int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof(v);
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

TEST(Anet, ConnectFailuresReportResolverOrSocketText) {
    Fds f;
    int port = refusingPort(&f.fd[0]);
    char err[ANET_ERR_LEN];
    EXPECT_EQ(anetTcpConnect(err, "127.0.0.1", port), ANET_ERR);
    EXPECT_STREQ(err, "creating socket: Connection refused");

    /* Not a valid address literal of any family: the resolver fails without asking DNS. */
    const char *bad = "::1::2";
    // Lambdas without captures convert to plain function pointers, so helpers with different
    // parameter lists fit one table.
    struct Case {
        const char *name;
        int (*call)(char *err, const char *host);
    };
    const Case cases[] = {
        {"connect", [](char *e, const char *h) { return anetTcpConnect(e, h, 80); }},
        {"nonblock connect",
         [](char *e, const char *h) { return anetTcpNonBlockConnect(e, h, 80); }},
        {"resolve",
         [](char *e, const char *h) {
             // The marker text shows that a failed lookup leaves the output buffer as it was.
             char ip[46] = "untouched";
             int rv = anetResolve(e, h, ip, sizeof(ip));
             EXPECT_STREQ(ip, "untouched");
             return rv;
         }},
        {"tcp server", [](char *e, const char *h) { return anetTcpServer(e, 0, h); }},
        {"tcp6 server", [](char *e, const char *h) { return anetTcp6Server(e, 0, h); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case expects the same message, so the buffer is cleared to keep the previous
        // case's text from passing for this one's.
        memset(err, 0, sizeof(err));
        EXPECT_EQ(c.call(err, bad), ANET_ERR);
        EXPECT_STREQ(err, "Name or service not known");
        EXPECT_EQ(c.call(nullptr, bad), ANET_ERR); /* the buffer is optional */
    }
}

TEST(Anet, ResolveWritesNumericText) {
    // The marker must survive both successful calls: err is written on failure only.
    char err[ANET_ERR_LEN] = "untouched";
    char ip[46];
    ASSERT_EQ(anetResolve(err, "127.0.0.1", ip, sizeof(ip)), ANET_OK);
    EXPECT_STREQ(ip, "127.0.0.1");
    ASSERT_EQ(anetResolve(err, "::1", ip, sizeof(ip)), ANET_OK);
    EXPECT_STREQ(ip, "::1");
    EXPECT_STREQ(err, "untouched");
    char tiny[4];
    EXPECT_EQ(anetResolve(err, "127.0.0.1", tiny, sizeof(tiny)), ANET_ERR);
    EXPECT_STREQ(err, "inet_ntop: No space left on device");
}

TEST(Anet, BlockingConnectAndAcceptSeeEachOther) {
    Fds f;
    char err[ANET_ERR_LEN];
    f.fd[0] = anetTcpServer(err, 0, "127.0.0.1");
    ASSERT_NE(f.fd[0], ANET_ERR) << err;
    int port = boundPort(f.fd[0]);
    // One thread can do both sides because the kernel completes the handshake into the listen
    // queue, so the blocking connect returns before accept is called.
    f.fd[1] = anetTcpConnect(err, "127.0.0.1", port);
    ASSERT_NE(f.fd[1], ANET_ERR) << err;
    EXPECT_EQ(intOption(f.fd[1], SOL_SOCKET, SO_REUSEADDR), 1);
    char ip[46] = "";
    int peerport = -1;
    f.fd[2] = anetTcpAccept(err, f.fd[0], ip, sizeof(ip), &peerport);
    ASSERT_NE(f.fd[2], ANET_ERR) << err;
    EXPECT_STREQ(ip, "127.0.0.1");
    // The port the server sees for its peer is the client's own local port.
    EXPECT_EQ(peerport, boundPort(f.fd[1]));

    char peer[46];
    int p = -1;
    ASSERT_EQ(anetPeerToString(f.fd[1], peer, sizeof(peer), &p), 0);
    EXPECT_STREQ(peer, "127.0.0.1");
    EXPECT_EQ(p, port);

    /* Either output may be left out. */
    f.fd[3] = anetTcpConnect(err, "127.0.0.1", port);
    ASSERT_NE(f.fd[3], ANET_ERR) << err;
    // All four slots of f are in use by now, so this descriptor is closed by hand.
    int c = anetTcpAccept(err, f.fd[0], nullptr, 0, nullptr);
    EXPECT_NE(c, ANET_ERR) << err;
    if (c >= 0) close(c);
}

TEST(Anet, ListenersOnTakenAddressesFail) {
    Fds f;
    char err[ANET_ERR_LEN];
    f.fd[0] = anetTcpServer(err, 0, "127.0.0.1");
    ASSERT_NE(f.fd[0], ANET_ERR) << err;
    EXPECT_EQ(intOption(f.fd[0], SOL_SOCKET, SO_REUSEADDR), 1);
    // Linux refuses a second bind to a port that has a listener even when both sockets set
    // SO_REUSEADDR, so the option checked above does not hide the conflict.
    EXPECT_EQ(anetTcpServer(err, boundPort(f.fd[0]), "127.0.0.1"), ANET_ERR);
    EXPECT_STREQ(err, "bind: Address already in use");

    f.fd[1] = anetTcp6Server(err, 0, "::1");
    if (f.fd[1] == ANET_ERR) GTEST_SKIP() << "no IPv6 loopback: " << err;
    EXPECT_EQ(intOption(f.fd[1], IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_EQ(anetTcp6Server(err, boundPort(f.fd[1]), "::1"), ANET_ERR);
    EXPECT_STREQ(err, "bind: Address already in use");
}

TEST(Anet, UnixServerBindsExactPathWithMode) {
    // Declared before f so that it is destroyed after it: the sockets are closed first, then their
    // directory is removed.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    Fds f;
    char err[ANET_ERR_LEN];
    std::string path = dir.path + "/kelvo.sock";
    f.fd[0] = anetUnixServer(err, path.c_str(), 0700);
    ASSERT_NE(f.fd[0], ANET_ERR) << err;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and leaves the permissions. Without the mode being
    // applied, a umask of 022 would give 0755 here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    /* The path is not removed first: a second listener fails. */
    EXPECT_EQ(anetUnixServer(err, path.c_str(), 0), ANET_ERR);
    EXPECT_STREQ(err, "bind: Address already in use");

    f.fd[1] = anetUnixConnect(err, path.c_str());
    ASSERT_NE(f.fd[1], ANET_ERR) << err;
    f.fd[2] = anetUnixAccept(err, f.fd[0]);
    ASSERT_NE(f.fd[2], ANET_ERR) << err;
    // Two bytes fit in the socket buffer, so the write returns without a reader running.
    ASSERT_EQ(anetWrite(f.fd[1], "hi", 2), 2);
    char buf[2];
    ASSERT_EQ(anetRead(f.fd[2], buf, 2), 2);
    EXPECT_EQ(memcmp(buf, "hi", 2), 0);
    /* Not an IP socket: no address text. */
    char ip[46];
    // Starts at a nonzero value so that the 0 expected below proves the failing call wrote it.
    int port = 7;
    EXPECT_EQ(anetPeerToString(f.fd[1], ip, sizeof(ip), &port), -1);
    EXPECT_STREQ(ip, "?");
    EXPECT_EQ(port, 0);

    EXPECT_EQ(anetUnixConnect(err, (dir.path + "/missing.sock").c_str()), ANET_ERR);
    EXPECT_STREQ(err, "connect: No such file or directory");
    EXPECT_EQ(anetUnixNonBlockConnect(err, (dir.path + "/missing.sock").c_str()), ANET_ERR);
    EXPECT_STREQ(err, "connect: No such file or directory");
}

TEST(Anet, UnixPathThatDoesNotFitIsRefused) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    /* One byte too long for the address: cutting it would bind a different file. */
    std::string path = dir.path + "/";
    // On Linux sun_path holds 108 bytes. The directory and slash take 23, so 85 'x' are added and
    // the path is 108 characters long, leaving no room for the terminator.
    path.append(sizeof(sockaddr_un::sun_path) - path.size(), 'x');
    char err[ANET_ERR_LEN];
    EXPECT_EQ(anetUnixServer(err, path.c_str(), 0), ANET_ERR);
    EXPECT_STREQ(err, "bind: File name too long");
    EXPECT_EQ(anetUnixConnect(err, path.c_str()), ANET_ERR);
    EXPECT_STREQ(err, "connect: File name too long");
    // One character less, 107 on Linux, fills the field exactly with its terminator and must be
    // accepted.
    std::string fits = path.substr(0, path.size() - 1);
    int fd = anetUnixServer(err, fits.c_str(), 0);
    ASSERT_NE(fd, ANET_ERR) << err;
    EXPECT_EQ(access(fits.c_str(), F_OK), 0);
    // A name cut by one more character must not exist, which shows that the full path was bound.
    EXPECT_EQ(access(fits.substr(0, fits.size() - 1).c_str(), F_OK), -1);
    close(fd);
}

TEST(Anet, OptionsTakeEffect) {
    Fds f;
    char err[ANET_ERR_LEN];
    f.fd[0] = socket(AF_INET, SOCK_STREAM, 0);
    int fd = f.fd[0];
    ASSERT_EQ(anetNonBlock(err, fd), ANET_OK);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(anetEnableTcpNoDelay(err, fd), ANET_OK);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    ASSERT_EQ(anetDisableTcpNoDelay(err, fd), ANET_OK);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
    ASSERT_EQ(anetKeepAlive(err, fd, 300), ANET_OK);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    ASSERT_EQ(anetSetSendBuffer(err, fd, 65536), ANET_OK);
    // Linux doubles the requested size for its own bookkeeping and reports the doubled value, so
    // only a lower bound is checked.
    EXPECT_GE(intOption(fd, SOL_SOCKET, SO_SNDBUF), 65536);
}

TEST(Anet, OptionFailuresNameTheCall) {
    Fds f;
    ASSERT_EQ(pipe(f.fd), 0);
    int notSocket = f.fd[0];
    // Closing a duplicate yields a number that is no longer open and gives EBADF, while the pipe
    // itself stays usable.
    int closed = dup(notSocket);
    close(closed);
    struct Case {
        const char *name;
        int (*call)(char *err, int fd);
        int fd;
        const char *text;
    };
    // A pipe end is a valid descriptor that is not a socket, so socket calls fail on it with
    // ENOTSOCK. fcntl would succeed on it, which is why the nonblock case needs the closed one.
    const Case cases[] = {
        {"nonblock", anetNonBlock, closed, "fcntl(F_GETFL): Bad file descriptor"},
        {"nodelay", anetEnableTcpNoDelay, notSocket,
         "setsockopt TCP_NODELAY: Socket operation on non-socket"},
        {"no nodelay", anetDisableTcpNoDelay, notSocket,
         "setsockopt TCP_NODELAY: Socket operation on non-socket"},
        {"keepalive", anetTcpKeepAlive, notSocket,
         "setsockopt SO_KEEPALIVE: Socket operation on non-socket"},
        {"keepalive interval", [](char *e, int fd) { return anetKeepAlive(e, fd, 60); }, notSocket,
         "setsockopt SO_KEEPALIVE: Socket operation on non-socket"},
        {"sndbuf", [](char *e, int fd) { return anetSetSendBuffer(e, fd, 4096); }, notSocket,
         "setsockopt SO_SNDBUF: Socket operation on non-socket"},
        {"accept", [](char *e, int fd) { return anetTcpAccept(e, fd, nullptr, 0, nullptr); },
         notSocket, "accept: Socket operation on non-socket"},
        {"unix accept", anetUnixAccept, closed, "accept: Bad file descriptor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char err[ANET_ERR_LEN] = "";
        EXPECT_EQ(c.call(err, c.fd), ANET_ERR);
        EXPECT_STREQ(err, c.text);
        EXPECT_EQ(c.call(nullptr, c.fd), ANET_ERR);
    }
}

TEST(Anet, AddressOfUnconnectedSocketIsPlaceholder) {
    Fds f;
    f.fd[0] = socket(AF_INET, SOCK_STREAM, 0);
    char ip[46] = "";
    int port = 7;
    EXPECT_EQ(anetPeerToString(f.fd[0], ip, sizeof(ip), &port), -1);
    EXPECT_STREQ(ip, "?");
    EXPECT_EQ(port, 0);
    /* Too small for the text: the same placeholder, never a cut address. */
    int listener = anetTcpServer(nullptr, 0, "127.0.0.1");
    ASSERT_GE(listener, 0);
    f.fd[1] = listener;
    // The address text needs 10 bytes. The port is reported as 0 too, although the listener has
    // one.
    char small[8];
    port = 7;
    EXPECT_EQ(anetSockName(listener, small, sizeof(small), &port), -1);
    EXPECT_STREQ(small, "?");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(anetSockName(listener, ip, sizeof(ip), nullptr), 0);
    EXPECT_STREQ(ip, "127.0.0.1");
}

TEST(Anet, ReadAndWriteMoveWholeBuffers) {
    Fds f;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, f.fd), 0);
    /* Far more than the socket buffers hold: the writer must loop over partial writes while a
     * reader drains the other end in small pieces. */
    std::string out(4 << 20, '\0');
    // 131 * i alone repeats every 256 bytes. Adding i >> 12 shifts each 4096-byte block by one
    // against the block before: byte 0 is 0 and byte 4096 is 1. A lost or swapped block therefore
    // shows up in the comparison.
    for (size_t i = 0; i < out.size(); i++)
        out[i] = char(i * 131 + (i >> 12));
    std::string in(out.size(), '\0');
    ssize_t nread = -2;
    std::thread reader([&] {
        size_t got = 0;
        while (got < in.size()) {
            // The request is capped at what is still missing: 4194304 bytes are 4194 reads of 1000
            // and one of 304. Asking for 1000 at the end would wait for bytes that never come,
            // because the write end stays open.
            ssize_t n = anetRead(f.fd[1], &in[got], std::min<size_t>(in.size() - got, 1000));
            if (n <= 0) break;
            got += size_t(n);
        }
        nread = ssize_t(got);
    });
    EXPECT_EQ(anetWrite(f.fd[0], out.data(), out.size()), ssize_t(out.size()));
    // The join must come before nread and in are looked at, since the reader thread writes both
    // without a lock.
    reader.join();
    EXPECT_EQ(nread, ssize_t(out.size()));
    // Compared as a bool so that a mismatch does not print two 4 MB strings.
    EXPECT_TRUE(in == out);

    /* The peer closes after fewer bytes than asked for: the count of what arrived. */
    std::thread writer([&] {
        EXPECT_EQ(anetWrite(f.fd[0], "abc", 3), 3);
        EXPECT_EQ(anetWrite(f.fd[0], "def", 3), 3);
        // Shutting down the write side gives the reader its end of stream while the descriptor
        // stays open. Without it the 16-byte read would keep waiting after 6 bytes.
        shutdown(f.fd[0], SHUT_WR);
    });
    // Zero-filled, so the 6 bytes read are followed by a terminator for the string comparison.
    char buf[16] = "";
    EXPECT_EQ(anetRead(f.fd[1], buf, sizeof(buf)), 6);
    writer.join();
    EXPECT_STREQ(buf, "abcdef");
    // With the stream at its end and nothing left, the result is 0, distinct from the -1 of an
    // error.
    EXPECT_EQ(anetRead(f.fd[1], buf, sizeof(buf)), 0);
    close(f.fd[0]);
    // Keeps the destructor from closing this number a second time.
    f.fd[0] = -1;
    EXPECT_EQ(anetRead(-1, buf, 1), -1);
    EXPECT_EQ(anetWrite(-1, buf, 1), -1);
}

} // namespace
