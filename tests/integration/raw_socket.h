/* raw_socket.h -- a plain socket to the server for tests that must send bytes the client
 * library would never produce (partial requests, garbage) and read the exact bytes back.
 * Every read is bounded by a deadline; nothing sleeps for a fixed time. */
#ifndef KELVO_RAW_SOCKET_H
#define KELVO_RAW_SOCKET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "harness.h"

class RawConn {
  public:
    explicit RawConn(const TestServer &srv, bool tcp = false) {
        if (tcp || srv.socketPath().empty()) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(srv.port()));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) closeNow();
            int one = 1;
            if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        } else {
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            strncpy(sa.sun_path, srv.socketPath().c_str(), sizeof(sa.sun_path) - 1);
            if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) closeNow();
        }
    }
    /* Takes over a connected socket (one a test accepted). */
    struct Adopt {};
    RawConn(Adopt, int fd) : fd_(fd) {}
    ~RawConn() { closeNow(); }
    RawConn(const RawConn &) = delete;
    RawConn &operator=(const RawConn &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void closeNow() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    /* false when the peer is gone */
    bool send(std::string_view bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += n;
        }
        return true;
    }

    /* Reads until n bytes arrived, the peer closed, or the deadline passed. */
    std::string read(size_t n, int timeoutMs = 10000) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n && !eof_) {
            if (!waitReadable(deadline)) break;
            char buf[65536];
            size_t want = n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf);
            ssize_t r = ::recv(fd_, buf, want, 0);
            if (r <= 0) {
                eof_ = true;
                break;
            }
            out.append(buf, r);
        }
        return out;
    }

    /* Reads everything until the peer closes (true) or the deadline passes (false). */
    bool readUntilClosed(std::string *out, int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!eof_) {
            if (!waitReadable(deadline)) return false;
            char buf[65536];
            ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
            if (r <= 0) {
                eof_ = true;
                break;
            }
            out->append(buf, r);
        }
        return true;
    }

    /* Whether any byte is ready right now (no waiting). */
    bool hasData() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

  private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r == 1) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    int fd_ = -1;
    bool eof_ = false;
};

#endif
