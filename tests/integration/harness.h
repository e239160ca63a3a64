/* harness.h -- runs kelvo-server processes for integration tests and compares replies.
 *
 * startServer() writes a kelvo.conf into a fresh temporary directory (dir, bind 127.0.0.1, a
 * free port, a Unix socket in that directory, then the caller's lines), starts the server
 * with it and any command-line options, and waits (bounded) until it answers PING. The
 * server's standard output and error go to server.log in the directory and are printed when
 * the test has failed. A TestServer stops what it started, by pid: stop() sends SIGTERM and
 * escalates to SIGKILL at a deadline, the destructor stops too, and an exit handler plus the
 * kernel's parent-death signal catch whatever a crashing test leaves behind. Servers started
 * in parallel test processes never share ports or directories.
 *
 * With KELVO_TEST_SOCKET=path in the environment, startServer() starts nothing: it flushes
 * and uses the server listening on that Unix socket (one started by hand, under a debugger),
 * and stop/kill/restart leave it alone; tests that need their own process check external().
 *
 * Reply helpers: Reply owns a kelvoReply; expectReply() runs a command and compares the whole
 * reply with one written as protocol text ("+OK\r\n", or built with the proto:: functions),
 * reporting the caller's line on a mismatch. Test-thread only.
 *
 * Fixtures: ConnectionTest holds the connection ctx_ and the helpers every suite uses on it
 * (ex, cmd, run over a table of Cases, integerOf, elements, encoding). SharedServerTest<Suite>
 * adds one server per suite, started before its first test and stopped after its last, and a
 * fresh ctx_ per test, on which FLUSHALL runs first unless the suite opts out. */
#ifndef KELVO_HARNESS_H
#define KELVO_HARNESS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../protocol_text.h"
#include "kelvocli.h"

struct ServerOptions {
    std::vector<std::string> args;   /* command-line options after the configuration file */
    std::vector<std::string> config; /* lines appended to kelvo.conf */
    bool tcp = true;                 /* listen on a free loopback port (unless a port is given) */
    bool unixSocket = true;          /* listen on <dir>/kelvo.sock */
    bool configFile = true;          /* false: no file; the harness's settings become options */
    bool waitForPing = true;      /* false: return once the process runs (for start-up failures) */
    std::string binary;           /* the executable; KELVO_SERVER_BIN when empty */
    std::vector<std::string> env; /* extra "NAME=value" entries for the process */
    /* A command that runs the server, e.g. {"ip", "netns", "exec", "name"}; it must exec the
     * server in its own process so that the pid stays the server's. */
    std::vector<std::string> wrapper;
    int startTimeoutMs = 10000;
};

class TestServer {
  public:
    TestServer() = default;
    TestServer(TestServer &&other) noexcept;
    TestServer &operator=(TestServer &&other) noexcept;
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;
    ~TestServer(); /* stops the process; removes the directory unless the test failed */

    bool running() const { return pid_ > 0 || external_; }
    bool external() const { return external_; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; } /* 0 when not listening on TCP */
    const std::string &dir() const { return dir_; }
    const std::string &socketPath() const { return socket_; } /* empty without a socket */

    /* A blocking context on the Unix socket when there is one, else on TCP. The connect
     * failing is a test failure (the context is returned with its error all the same). */
    kelvoContext *connect() const;
    kelvoContext *connectTcp() const;

    std::string log() const; /* everything the server wrote so far */
    /* Polls the log until it contains text; false at the deadline. */
    bool waitForLog(std::string_view text, int timeoutMs = 10000) const;

    /* SIGTERM, then SIGKILL if the process has not exited within timeoutMs. Returns the
     * wait status, or -1 when nothing was running. */
    int stop(int timeoutMs = 10000);
    void kill(); /* SIGKILL and reap */
    /* Waits for an exit the test caused (SHUTDOWN, a fatal start-up error): the wait status,
     * or -1 at the deadline (the process is left running). */
    int waitExit(int timeoutMs = 10000);
    /* Stops (SIGTERM) and starts again with the same directory, port and options. */
    bool restart();

  private:
    friend TestServer startServerWith(const ServerOptions &opts);
    bool launch(bool retryPorts);
    void release();
    bool waitReady();
    void printLogOnFailure();

    ServerOptions opts_;
    pid_t pid_ = -1;
    int port_ = 0;
    bool choosePort_ = false; /* the harness picked the port, so it may pick another */
    bool external_ = false;
    bool logPrinted_ = false;
    std::string dir_;
    std::string socket_;
};

TestServer startServerWith(const ServerOptions &opts);
TestServer startServer(const std::vector<std::string> &args = {},
                       const std::vector<std::string> &config = {});
void stopServer(TestServer &srv);

/* A loopback TCP port that was free a moment ago. */
int freeTcpPort();

/* Owns one reply (RAII is fine in tests). */
class Reply {
  public:
    Reply() = default;
    explicit Reply(void *reply) : r_(static_cast<kelvoReply *>(reply)) {}
    Reply(Reply &&o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Reply &operator=(Reply &&o) noexcept;
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    ~Reply() { freeReplyObject(r_); }

    kelvoReply *operator->() const { return r_; }
    kelvoReply *get() const { return r_; }
    explicit operator bool() const { return r_ != nullptr; }
    std::string str() const; /* the string bytes; empty for other types */

  private:
    kelvoReply *r_ = nullptr;
};

Reply command(kelvoContext *c, std::initializer_list<std::string_view> argv);
Reply command(kelvoContext *c, const std::vector<std::string> &argv);
/* Sends a command without reading its reply (blocking pops, subscriptions, pipelines). With
 * flush the bytes are written at once; without, they leave with the next read. */
void sendCommand(kelvoContext *c, const std::vector<std::string> &argv, bool flush = true);
/* The next reply on c, read after whatever sendCommand queued; null when none can be read. */
Reply nextReply(kelvoContext *c);

/* One line per reply: $"bulk", +"status", -"error", :42, nil, [a, b]; "(no reply)". */
std::string describeReply(const kelvoReply *r);

/* Compares the whole reply (type, bytes, integer, elements) with the one that expected, in
 * protocol text, encodes. "$-1\r\n" and "*-1\r\n" are both nil. */
testing::AssertionResult replyMatches(const kelvoReply *r, std::string_view expected);

/* Runs the command and checks its reply; a mismatch (or no reply) fails the test at the
 * caller's line. Returns whether it matched. */
bool expectReply(kelvoContext *c, std::initializer_list<std::string_view> argv,
                 std::string_view expected,
                 std::source_location loc = std::source_location::current());
bool expectReply(kelvoContext *c, const std::vector<std::string> &argv, std::string_view expected,
                 std::source_location loc = std::source_location::current());

/* Builders for expected replies and requests in protocol text: proto:: in protocol_text.h. */

/* The whole file's bytes; empty when it cannot be read. */
std::string readFile(const std::string &path);

/* Polls cond until it holds; false at the deadline. */
template <typename F> bool waitUntil(F cond, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        struct timespec ts = {0, 2 * 1000 * 1000}; /* re-check every 2 ms */
        nanosleep(&ts, nullptr);
    }
    return true;
}

/* Replication: one INFO field's value ("" when absent), and a wait until a slave has caught
 * up with its master: link up, no transfer running, and the slave's offset equal to the
 * master's. */
std::string infoValue(kelvoContext *c, std::string_view field);
bool waitForSlaveInSync(kelvoContext *master, kelvoContext *slave, int timeoutMs = 10000);

/* One command and the whole reply it must get, in protocol text. */
struct Case {
    std::vector<std::string> argv;
    std::string expected;
};

/* A test that talks to a server over ctx_; the derived fixture connects and frees it. */
class ConnectionTest : public ::testing::Test {
  protected:
    /* expectReply on ctx_: a mismatch fails the test at the caller's line. */
    bool ex(std::initializer_list<std::string_view> argv, std::string_view expected,
            std::source_location loc = std::source_location::current()) {
        return expectReply(ctx_, argv, expected, loc);
    }
    bool ex(const std::vector<std::string> &argv, std::string_view expected,
            std::source_location loc = std::source_location::current()) {
        return expectReply(ctx_, argv, expected, loc);
    }
    Reply cmd(std::initializer_list<std::string_view> argv) { return command(ctx_, argv); }
    Reply cmd(const std::vector<std::string> &argv) { return command(ctx_, argv); }
    /* Runs the cases in order, each traced with its command line; a command that gets no
     * reply ends the run. */
    void run(const std::vector<Case> &cases);
    /* The command's integer reply; any other reply fails the test and gives LLONG_MIN, which
     * no count, TTL or flag equals. */
    long long integerOf(std::initializer_list<std::string_view> argv);
    /* The elements of an array reply as strings, in reply order; any other reply fails the
     * test and gives none. */
    static std::vector<std::string> elements(const Reply &r);
    std::string encoding(std::string_view key); /* OBJECT ENCODING; "(none)" without one */

    kelvoContext *ctx_ = nullptr;
};

/* ------------------------------------------------------------------------------------------
 * Cluster nodes. startClusterNode() starts one server in cluster mode on a port whose bus port
 * (+10000) was free a moment ago too. startCluster() starts `masters` nodes, joins them with
 * CLUSTER MEET, splits the 16384 slots between them in contiguous ranges and waits until
 * every node reports "cluster_state:ok"; the nodes come back in slot order (node 0 serves
 * the first range). */
struct ClusterOptions {
    int nodeTimeout = 2;             /* cluster-node-timeout, seconds */
    std::vector<std::string> config; /* further lines for every node */
    int timeoutMs = 20000;           /* for joining and reaching ok */
};

TestServer startClusterNode(const ClusterOptions &opts = {});
/* A loopback port p with p + 10000 free too, p at most 30999. */
int freeClusterPort();
/* This node's own name, from CLUSTER NODES (empty on failure). */
std::string clusterMyName(kelvoContext *c);
/* The value of one field of CLUSTER INFO ("cluster_state", ...), empty on failure. */
std::string clusterInfoField(kelvoContext *c, std::string_view field);
/* Polls CLUSTER INFO until cluster_state has the given value; false at the deadline. */
bool waitForClusterState(const TestServer &node, std::string_view state, int timeoutMs = 20000);
/* MEETs every node from the first and waits until each knows all of them. */
bool joinCluster(std::vector<TestServer> &nodes, int timeoutMs = 20000);
/* The first slot served by master i of n in startCluster's split. */
inline int clusterFirstSlot(int i, int n) {
    return 16384 * i / n;
}
std::vector<TestServer> startCluster(int masters, const ClusterOptions &opts = {});

enum class Flush { eachTest, never };

/* One server for the whole suite and a new connection for each test. Suite is the derived
 * fixture itself, so each suite has its own srv_. A suite whose server needs options starts
 * it from its own SetUpTestSuite with startSuiteServer(options); one derived from another
 * suite shares that suite's srv_ (suites run one after another) and does the same. SetUp
 * fails the test when the server is not running or the connection fails; a derived SetUp or
 * TearDown calls this one. */
template <typename Suite, Flush flush = Flush::eachTest>
class SharedServerTest : public ConnectionTest {
  protected:
    static void SetUpTestSuite() { startSuiteServer(ServerOptions{}); }
    static void TearDownTestSuite() {
        delete srv_; /* stops the server */
        srv_ = nullptr;
    }
    static void startSuiteServer(const ServerOptions &opts) {
        delete srv_;
        srv_ = new TestServer(startServerWith(opts));
    }
    static ServerOptions withConfig(std::vector<std::string> config) {
        ServerOptions opts;
        opts.config = std::move(config);
        return opts;
    }

    void SetUp() override {
        ASSERT_TRUE(srv_ != nullptr && srv_->running()) << "the suite's server is not running";
        ctx_ = srv_->connect();
        ASSERT_TRUE(ctx_ != nullptr && ctx_->err == 0);
        if constexpr (flush == Flush::eachTest) {
            ASSERT_TRUE(ex({"FLUSHALL"}, "+OK\r\n"));
        }
    }
    void TearDown() override {
        kelvoFree(ctx_);
        ctx_ = nullptr;
    }

    static inline TestServer *srv_ = nullptr;
};

#endif
