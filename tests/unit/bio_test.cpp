#include "background_workers.h"
#include "bio.h"
#include "kelvo.h"
#include "zmalloc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(20);

void *fdArg(int fd) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(fd));
}

/* Polls cond until it holds or the deadline passes; the result is cond's last value. */
template <typename Cond> bool eventually(Cond cond) {
    auto end = Clock::now() + kDeadline;
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* A loopback TCP connection whose sending side `fd` has bytes queued that its peer has not
 * read, with a long linger: close(fd) blocks until the test drains `peer`. That holds a close
 * job running for exactly as long as the test wants. */
struct StuckSocket {
    int fd = -1;
    int peer = -1;
};

bool makeStuckSocket(StuckSocket *s) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    if (lfd == -1) return false;
    int small = 4096;
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)); /* inherited on accept */
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t salen = sizeof(sa);
    bool ok = bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
              listen(lfd, 1) == 0 &&
              getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &salen) == 0;
    if (ok) {
        s->fd = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        ok = s->fd != -1 && connect(s->fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
    }
    if (ok) ok = (s->peer = accept(lfd, nullptr, nullptr)) != -1;
    close(lfd);
    if (!ok) return false;

    /* Fill both buffers until the sender would block. */
    int flags = fcntl(s->fd, F_GETFL);
    fcntl(s->fd, F_SETFL, flags | O_NONBLOCK);
    char chunk[4096] = {};
    auto end = Clock::now() + kDeadline;
    for (;;) {
        ssize_t n = write(s->fd, chunk, sizeof(chunk));
        if (n == -1 && errno == EAGAIN) {
            /* The window may still open as the peer's kernel settles: wait for quiet. */
            pollfd pfd = {s->fd, POLLOUT, 0};
            if (poll(&pfd, 1, 50) == 0) break;
        } else if (n == -1) {
            return false;
        }
        if (Clock::now() > end) return false;
    }
    fcntl(s->fd, F_SETFL, flags);
    linger lg = {1, 60};
    return setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0;
}

/* Reads the peer until the end of the stream: the closing side's data and FIN are through. */
bool drainToEof(int fd) {
    char buf[65536];
    auto end = Clock::now() + kDeadline;
    for (;;) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) == 1) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n == 0) return true;
            if (n == -1) return false;
        }
        if (Clock::now() > end) return false;
    }
}

/* True once the write end of a pipe is closed (no writers left). */
bool pipeClosed(int rfd) {
    pollfd pfd = {rfd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP);
}

class BioTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { startBackgroundWorkersOnce(); }
};

/* The close worker is held in the first close; the jobs behind it wait in order, and each
 * counts until it has finished. */
TEST_F(BioTest, CloseJobsRunInOrderAndCountUntilFinished) {
    StuckSocket first, last;
    ASSERT_TRUE(makeStuckSocket(&first));
    ASSERT_TRUE(makeStuckSocket(&last));
    int p[2];
    ASSERT_EQ(pipe(p), 0);

    bioCreateBackgroundJob(KELVO_BIO_CLOSE_FILE, fdArg(first.fd), nullptr, nullptr);
    bioCreateBackgroundJob(KELVO_BIO_CLOSE_FILE, fdArg(p[1]), nullptr, nullptr);
    bioCreateBackgroundJob(KELVO_BIO_CLOSE_FILE, fdArg(last.fd), nullptr, nullptr);
    EXPECT_EQ(bioPendingJobsOfType(KELVO_BIO_CLOSE_FILE), 3u);
    EXPECT_FALSE(pipeClosed(p[0])); /* queued behind the first */

    /* Releasing the first lets the pipe close, and the worker then sits in the last one. */
    ASSERT_TRUE(drainToEof(first.peer));
    EXPECT_TRUE(eventually(
        [&] { return pipeClosed(p[0]) && bioPendingJobsOfType(KELVO_BIO_CLOSE_FILE) == 1; }));

    ASSERT_TRUE(drainToEof(last.peer));
    EXPECT_TRUE(eventually([] { return bioPendingJobsOfType(KELVO_BIO_CLOSE_FILE) == 0; }));
    close(first.peer);
    close(last.peer);
    close(p[0]);
}

/* While the close worker is held, fsync jobs still run to the end: the types never wait for
 * each other. The fsync worker syncs and leaves the descriptor open. */
TEST_F(BioTest, FsyncJobsRunWhileACloseIsHeldAndCountDown) {
    StuckSocket held;
    ASSERT_TRUE(makeStuckSocket(&held));
    bioCreateBackgroundJob(KELVO_BIO_CLOSE_FILE, fdArg(held.fd), nullptr, nullptr);

    char path[] = "/tmp/kelvo-bio-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    unlink(path);
    ASSERT_EQ(write(fd, "data", 4), 4);

    bioCreateBackgroundJob(KELVO_BIO_AOF_FSYNC, fdArg(fd), nullptr, nullptr);
    bioCreateBackgroundJob(KELVO_BIO_AOF_FSYNC, fdArg(fd), nullptr, nullptr);
    /* Each read is 2, 1 or 0 and never goes back up. */
    std::vector<unsigned long long> seen;
    EXPECT_TRUE(eventually([&] {
        unsigned long long n = bioPendingJobsOfType(KELVO_BIO_AOF_FSYNC);
        if (seen.empty() || seen.back() != n) seen.push_back(n);
        return n == 0;
    }));
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.front(), 2u);
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_LT(seen[i], seen[i - 1]);
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "an fsync job must not close its descriptor";

    EXPECT_EQ(bioPendingJobsOfType(KELVO_BIO_CLOSE_FILE), 1u); /* still held */
    ASSERT_TRUE(drainToEof(held.peer));
    EXPECT_TRUE(eventually([] { return bioPendingJobsOfType(KELVO_BIO_CLOSE_FILE) == 0; }));
    close(held.peer);
    close(fd);
}

TEST(Bio, WorkerStackIsAtLeastFourMegabytes) {
    struct Case {
        size_t platform, want;
    };
    constexpr Case kCases[] = {
        {0, 4194304},       {1, 4194304},       {512 * 1024, 4194304}, {4194303, 8388606},
        {4194304, 4194304}, {3 << 20, 6 << 20}, {8 << 20, 8 << 20},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.platform);
        EXPECT_EQ(bioThreadStackSize(c.platform), c.want);
    }
}

} // namespace
