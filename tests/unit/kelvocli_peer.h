/* kelvocli_peer.h -- a scripted protocol peer for client tests.
 *
 * A ScriptedPeer listens on a free loopback TCP port (or a Unix socket path), accepts one
 * connection on its own thread and plays a script: expect exact bytes from the client, send
 * fixed bytes, close, wait for the client to close, or wait for the test to call signal()
 * (to cut a reply into separate reads). Every wait is bounded by a deadline,
 * so a client that misbehaves fails the test instead of hanging it. The peer records what it
 * received and any deviation from the script; check `failures()` after `join()`. */
#ifndef KELVOCLI_PEER_H
#define KELVOCLI_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvocli.h"

namespace kelvotest {

inline std::string quoted(const char *s, size_t len) {
    std::string out = "\"";
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", ch);
            out += buf;
        }
    }
    return out + "\"";
}

/* A reply as one line: $"bulk", +"status", -"error", :42, nil, [a, b]; "null" for none. */
inline std::string describe(const kelvoReply *r) {
    if (r == nullptr) return "null";
    switch (r->type) {
    case KELVO_REPLY_STRING:
        return "$" + quoted(r->str, static_cast<size_t>(r->len));
    case KELVO_REPLY_STATUS:
        return "+" + quoted(r->str, static_cast<size_t>(r->len));
    case KELVO_REPLY_ERROR:
        return "-" + quoted(r->str, static_cast<size_t>(r->len));
    case KELVO_REPLY_INTEGER:
        return ":" + std::to_string(r->integer);
    case KELVO_REPLY_NIL:
        return "nil";
    case KELVO_REPLY_ARRAY: {
        std::string out = "[";
        for (size_t i = 0; i < r->elements; i++) {
            if (i) out += ", ";
            out += describe(r->element[i]);
        }
        return out + "]";
    }
    }
    return "?type" + std::to_string(r->type);
}

struct PeerStep {
    enum Kind { Expect, Send, Close, WaitClose, WaitSignal } kind;
    std::string bytes;
};

inline PeerStep expect(std::string b) {
    return {PeerStep::Expect, std::move(b)};
}
inline PeerStep send(std::string b) {
    return {PeerStep::Send, std::move(b)};
}
inline PeerStep closeConn() {
    return {PeerStep::Close, {}};
}
inline PeerStep waitClose() {
    return {PeerStep::WaitClose, {}};
}
inline PeerStep waitSignal() {
    return {PeerStep::WaitSignal, {}};
}

/* A loopback port that was free a moment ago (bind to 0, read it back, release it). */
inline int freeTcpPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof(sa);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        close(s);
        return -1;
    }
    close(s);
    return ntohs(sa.sin_port);
}

class ScriptedPeer {
  public:
    static constexpr int kDeadlineMs = 10000;

    /* Listens on 127.0.0.1 at a free port. */
    ScriptedPeer() {
        openSignal();
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
            listen(lfd_, 16) == 0 &&
            getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port_ = ntohs(sa.sin_port);
        else
            fail("cannot listen on loopback");
    }

    /* Listens on a Unix socket at path (removed again by the destructor). */
    explicit ScriptedPeer(const std::string &path) : path_(path) {
        openSignal();
        lfd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        unlink(path.c_str());
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(lfd_, 16) != 0)
            fail("cannot listen on " + path);
    }

    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    ~ScriptedPeer() {
        join();
        if (lfd_ >= 0) close(lfd_);
        close(sig_[0]);
        close(sig_[1]);
        if (!path_.empty()) unlink(path_.c_str());
    }

    /* Lets a waitSignal() step go on; callable from any thread, also before the step. */
    void signal() {
        char one = 1;
        if (write(sig_[1], &one, 1) != 1) fail("cannot signal the peer");
    }

    int port() const { return port_; }

    /* Accepts one connection and plays the steps on a thread. */
    void start(std::vector<PeerStep> steps) {
        thread_ = std::thread([this, steps = std::move(steps)] { run(steps); });
    }

    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::string received() {
        std::lock_guard<std::mutex> g(mu_);
        return received_;
    }

    /* Deviations from the script, one per line; empty when the script ran as written. */
    std::string failures() {
        std::lock_guard<std::mutex> g(mu_);
        return failures_;
    }

  private:
    void openSignal() {
        if (pipe(sig_) != 0) fail("cannot create the signal pipe");
    }

    void fail(const std::string &what) {
        std::lock_guard<std::mutex> g(mu_);
        failures_ += what + "\n";
    }

    static long long nowMs() {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    /* Waits for fd to be readable until the deadline; false on timeout. */
    static bool waitReadable(int fd, long long deadline) {
        while (true) {
            long long left = deadline - nowMs();
            if (left <= 0) return false;
            pollfd p = {fd, POLLIN, 0};
            int rv = poll(&p, 1, static_cast<int>(left));
            if (rv > 0) return true;
            if (rv == 0) return false;
            if (errno != EINTR) return false;
        }
    }

    void run(const std::vector<PeerStep> &steps) {
        long long deadline = nowMs() + kDeadlineMs;
        if (!waitReadable(lfd_, deadline)) {
            fail("no connection arrived");
            return;
        }
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0) {
            fail("accept failed");
            return;
        }
        for (const PeerStep &step : steps) {
            if (!play(fd, step, deadline)) break;
        }
        if (fd >= 0) close(fd);
    }

    bool play(int &fd, const PeerStep &step, long long deadline) {
        switch (step.kind) {
        case PeerStep::Expect: {
            std::string got;
            char buf[4096];
            while (got.size() < step.bytes.size()) {
                if (!waitReadable(fd, deadline)) {
                    fail("timed out waiting for " + std::to_string(step.bytes.size()) +
                         " bytes, got \"" + got + "\"");
                    return false;
                }
                size_t want = std::min(sizeof(buf), step.bytes.size() - got.size());
                ssize_t n = read(fd, buf, want);
                if (n <= 0) {
                    fail("client closed while " + std::to_string(step.bytes.size()) +
                         " bytes were expected, got \"" + got + "\"");
                    return false;
                }
                got.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                received_ += got;
            }
            if (got != step.bytes) fail("expected \"" + step.bytes + "\", got \"" + got + "\"");
            return true;
        }
        case PeerStep::Send: {
            size_t off = 0;
            while (off < step.bytes.size()) {
                ssize_t n =
                    ::send(fd, step.bytes.data() + off, step.bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    fail("send failed");
                    return false;
                }
                off += static_cast<size_t>(n);
            }
            return true;
        }
        case PeerStep::Close:
            close(fd);
            fd = -1;
            return false;
        case PeerStep::WaitSignal: {
            if (!waitReadable(sig_[0], deadline)) {
                fail("the test did not signal");
                return false;
            }
            char one;
            return read(sig_[0], &one, 1) == 1;
        }
        case PeerStep::WaitClose: {
            char buf[4096];
            while (true) {
                if (!waitReadable(fd, deadline)) {
                    fail("client did not close the connection");
                    return false;
                }
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0) return true;
                std::lock_guard<std::mutex> g(mu_);
                received_.append(buf, static_cast<size_t>(n));
            }
        }
        }
        return false;
    }

    int lfd_ = -1;
    int sig_[2] = {-1, -1};
    int port_ = 0;
    std::string path_;
    std::thread thread_;
    std::mutex mu_;
    std::string received_;
    std::string failures_;
};

} // namespace kelvotest

#endif
