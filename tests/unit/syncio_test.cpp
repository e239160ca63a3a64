/*
 * Runs the timed read and write helpers over real socket pairs. Each test opens a Pair, puts bytes
 * in at fd[1] and reads them at fd[0] under a timeout, then checks the return value and the bytes.
 * The sockets are non-blocking, so any waiting has to happen inside the helpers.
 */
#include "syncio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

/* A connected pair of non-blocking stream sockets, closed at the end of the scope. */
struct Pair {
    // -1 marks an end that is not open. A test that closes an end itself must store -1 here, or
    // the destructor would close that number a second time.
    int fd[2] = {-1, -1};
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        for (int f : fd)
            fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
    }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // A single non-blocking write, so s has to fit in the socket buffer.
    void send(const std::string &s) {
        ASSERT_EQ(write(fd[1], s.data(), s.size()), (ssize_t)s.size());
    }
};

TEST(Syncio, ReadLineStoresAtMostSizeMinusOneAndDropsTheLineEnd) {
    struct Case {
        std::string sent;
        ssize_t size;
        ssize_t ret;
        std::string line, left; /* what it stored, and what stays unread */
    };
    // size counts the terminating NUL: size 4 stores "abc" and returns 3, leaving "defgh" unread,
    // and size 1 has room for the NUL alone and consumes nothing.
    const Case cases[] = {
        {"+PONG\r\nrest", 64, 5, "+PONG", "rest"}, {"bare\nrest", 64, 4, "bare", "rest"},
        {"\r\n$5\r\n", 64, 0, "", "$5\r\n"},       {"abcdefgh\r\n", 4, 3, "abc", "defgh\r\n"},
        {"abc\r\n", 1, 0, "", "abc\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent + " size " + std::to_string(c.size));
        Pair p;
        p.send(c.sent);
        char buf[64];
        // The filler has no zero byte, so the string comparison below holds only if the call wrote
        // its own terminator.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(syncReadLine(p.fd[0], buf, c.size, 1000), c.ret);
        EXPECT_EQ(std::string(buf), c.line);
        char rest[64];
        ssize_t n = read(p.fd[0], rest, sizeof(rest));
        EXPECT_EQ(std::string(rest, n > 0 ? n : 0), c.left);
    }
}

TEST(Syncio, TimeOutsAndClosedPeersAreErrors) {
    {
        Pair p;
        char buf[16];
        p.send("no line end");
        // The 11 bytes sent neither end a line nor fill the 16-byte buffer, so only the timeout
        // can end the call.
        EXPECT_EQ(syncReadLine(p.fd[0], buf, sizeof(buf), 30), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    {
        Pair p;
        char buf[16];
        p.send("abc");
        close(p.fd[1]);
        p.fd[1] = -1;
        EXPECT_EQ(syncRead(p.fd[0], buf, 4, 1000), -1); /* three bytes, then the end */
    }
}

TEST(Syncio, WriteAndReadMoveEverythingAcrossFullBuffers) {
    Pair p;
    std::string data(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 131);
    std::string got(data.size(), '\0');
    // The reader needs its own thread: 4 MiB is far more than a socket buffer usually holds, so
    // with nobody reading the write would stall until its timeout.
    std::thread reader(
        [&] { EXPECT_EQ(syncRead(p.fd[0], got.data(), got.size(), 10000), (ssize_t)got.size()); });
    EXPECT_EQ(syncWrite(p.fd[1], data.data(), data.size(), 10000), (ssize_t)data.size());
    reader.join();
    EXPECT_TRUE(got == data);
}

} // namespace
