/* kelvo-benchmark and kelvo-cli as users run them: real processes against the no-work
 * reference server (kelvo-noop-server) or a scripted peer, their output compared byte for
 * byte. Every process is started with its own temporary directory or a free port and is
 * stopped by its pid within a deadline. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../unit/kelvocli_peer.h"
#include "harness.h"

namespace {

using kelvotest::closeConn;
using kelvotest::expect;
using kelvotest::ScriptedPeer;
using kelvotest::send;
using kelvotest::waitClose;

constexpr int kDeadlineMs = 60000;

std::string buildDir() {
    return std::filesystem::path(KELVO_SERVER_BIN).parent_path().string();
}
std::string tool(const char *name) {
    return buildDir() + "/" + name;
}

long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* A child process with its standard output and error captured. */
struct Proc {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string stdoutText, stderrText;
    int status = -1; /* wait status once reaped */

    Proc() = default;
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    ~Proc() { kill(); }

    bool spawn(const std::vector<std::string> &argv, const std::string &input = "") {
        int o[2], e[2], in[2];
        if (pipe(o) || pipe(e) || pipe(in)) return false;
        /* Built before fork: a peer thread may hold the allocator's lock in the child. */
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(o[1], 1);
            dup2(e[1], 2);
            for (int fd : {o[0], o[1], e[0], e[1], in[0], in[1]})
                close(fd);
            execv(args[0], args.data());
            _exit(127);
        }
        close(o[1]);
        close(e[1]);
        close(in[0]);
        if (!input.empty() && write(in[1], input.data(), input.size()) < 0) return false;
        close(in[1]); /* small inputs fit the pipe: the child sees end of input after them */
        out = o[0];
        err = e[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
        fcntl(err, F_SETFL, O_NONBLOCK);
        return pid > 0;
    }

    /* Reads what is available, waiting up to ms; false once both pipes are closed. */
    bool pump(int ms) {
        pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int n = 0;
        if (out >= 0) n++;
        if (err >= 0) n++;
        if (n == 0) return false;
        if (out < 0) p[0].fd = -1;
        if (err < 0) p[1].fd = -1;
        poll(p, 2, ms);
        char buf[65536];
        for (int i = 0; i < 2; i++) {
            int &fd = i == 0 ? out : err;
            if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t r = read(fd, buf, sizeof(buf));
            if (r > 0)
                (i == 0 ? stdoutText : stderrText).append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EAGAIN) {
                close(fd);
                fd = -1;
            }
        }
        return true;
    }

    /* Waits until standard output contains text; false at the deadline or at its end. */
    bool waitOutput(const std::string &text, int timeoutMs = kDeadlineMs) {
        long long deadline = nowMs() + timeoutMs;
        while (stdoutText.find(text) == std::string::npos) {
            if (nowMs() > deadline || !pump(50)) return false;
        }
        return true;
    }

    /* Collects all output and reaps the child; kills it at the deadline. */
    int finish(int timeoutMs = kDeadlineMs) {
        long long deadline = nowMs() + timeoutMs;
        while (nowMs() < deadline && pump(50)) {
        }
        if (pid > 0) {
            while (nowMs() < deadline && waitpid(pid, &status, WNOHANG) == 0)
                usleep(2000);
            if (status == -1) kill();
            pid = -1;
        }
        return status;
    }

    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        for (int *fd : {&out, &err})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }
};

/* Runs a tool to completion: its exit code (-1 when it did not exit normally). */
int run(Proc &p, const std::vector<std::string> &argv, const std::string &input = "") {
    if (!p.spawn(argv, input)) return -1;
    int st = p.finish();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* The reference server on a system-chosen port and a socket in its own directory. */
class NoopServer {
  public:
    bool start() {
        char tmpl[] = "/tmp/kelvo-tools-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        dir_ = tmpl;
        socket_ = dir_ + "/noop.sock";
        if (!proc_.spawn({tool("kelvo-noop-server"), "--port", "0", "--unixsocket", socket_}))
            return false;
        if (!proc_.waitOutput("ready on socket", 10000)) return false;
        size_t at = proc_.stdoutText.find("ready on port ");
        if (at == std::string::npos) return false;
        port_ = atoi(proc_.stdoutText.c_str() + at + 14);
        return port_ > 0;
    }
    /* SIGTERM and the exit status, SIGKILL at the deadline. */
    int stop() {
        if (proc_.pid > 0) ::kill(proc_.pid, SIGTERM);
        return proc_.finish(10000);
    }
    ~NoopServer() {
        proc_.kill();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    int port() const { return port_; }
    const std::string &socket() const { return socket_; }

  private:
    Proc proc_;
    std::string dir_, socket_;
    int port_ = 0;
};

class ToolsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(noop_.start()) << "the reference server did not start"; }
    std::string port() const { return std::to_string(noop_.port()); }
    NoopServer noop_;
};

struct CsvRow {
    std::string test;
    double rps;
    long long p50, p99, p999, max, requests, replies, errors;
};

/* Parses the benchmark's CSV output; the header must be the documented one. */
std::vector<CsvRow> parseCsv(const std::string &text) {
    std::vector<CsvRow> rows;
    size_t pos = text.find('\n');
    EXPECT_EQ(text.substr(0, pos),
              "\"test\",\"rps\",\"p50_usec\",\"p99_usec\",\"p99_9_usec\",\"max_usec\","
              "\"requests\",\"replies\",\"errors\"");
    while (pos != std::string::npos && pos + 1 < text.size()) {
        size_t end = text.find('\n', pos + 1);
        std::string line = text.substr(pos + 1, end - pos - 1);
        pos = end;
        CsvRow r{};
        char name[64];
        if (sscanf(line.c_str(),
                   "\"%63[^\"]\",\"%lf\",\"%lld\",\"%lld\",\"%lld\",\"%lld\",\"%lld\",\"%lld\","
                   "\"%lld\"",
                   name, &r.rps, &r.p50, &r.p99, &r.p999, &r.max, &r.requests, &r.replies,
                   &r.errors) != 9) {
            ADD_FAILURE() << "bad CSV line: " << line;
            continue;
        }
        r.test = name;
        rows.push_back(r);
    }
    return rows;
}

/* Every way of driving the load sends exactly -n requests per test and reads exactly as
 * many replies: pipelines that do not divide the total, several event loops, reconnecting
 * per batch, random keys, a Unix socket and large values. */
TEST_F(ToolsTest, BenchmarkAccountsEveryRequestOnEveryPath) {
    const std::vector<std::vector<std::string>> modes = {
        {"-c", "7", "-P", "1"},
        {"-c", "7", "-P", "16"},
        {"-c", "50", "-P", "16", "--threads", "2", "-r", "100000"},
        {"-c", "3", "-P", "4", "-k", "0"},
        {"-s", noop_.socket(), "-c", "5", "-P", "3", "-d", "20000"},
    };
    /* MULTI_SET_EXEC sends three commands per request: three replies answer it once. */
    const std::vector<std::string> names = {"PING_INLINE", "PING_MBULK",     "SET", "GET", "INCR",
                                            "LRANGE_100",  "MULTI_SET_EXEC", "MSET"};
    for (const auto &mode : modes) {
        std::vector<std::string> argv = {tool("kelvo-benchmark"),
                                         "-p",
                                         port(),
                                         "-n",
                                         "1000",
                                         "--csv",
                                         "-t",
                                         "ping,set,get,incr,lrange_100,mset,multi_set_exec"};
        std::string trace;
        for (const auto &a : mode) {
            argv.push_back(a);
            trace += a + " ";
        }
        SCOPED_TRACE(trace);
        Proc p;
        ASSERT_EQ(run(p, argv), 0) << p.stderrText;
        EXPECT_EQ(p.stderrText, "");
        auto rows = parseCsv(p.stdoutText);
        ASSERT_EQ(rows.size(), names.size()) << p.stdoutText;
        for (size_t i = 0; i < rows.size(); i++) {
            EXPECT_EQ(rows[i].test, names[i]);
            EXPECT_EQ(rows[i].requests, 1000);
            EXPECT_EQ(rows[i].replies, 1000);
            EXPECT_EQ(rows[i].errors, 0);
            EXPECT_GT(rows[i].rps, 0);
            EXPECT_TRUE(rows[i].p50 <= rows[i].p99 && rows[i].p99 <= rows[i].p999 &&
                        rows[i].p999 <= rows[i].max);
        }
    }
}

/* Error replies are replies: they are counted in both totals and once more on their own,
 * and the first one's text is shown. The peer checks the exact request bytes too. */
/* The benchmark first asks how many keys the database holds, on a connection of its own. */
void expectDbsizeCheck(ScriptedPeer &peer, long long keys) {
    peer.start(
        {expect("*1\r\n$6\r\nDBSIZE\r\n"), send(":" + std::to_string(keys) + "\r\n"), waitClose()});
}

TEST(BenchmarkTest, CountsErrorRepliesApartFromReplies) {
    ScriptedPeer peer;
    expectDbsizeCheck(peer, 0);
    const std::string get = "*2\r\n$3\r\nGET\r\n$26\r\nbenchmark:key:__rand_int__\r\n";
    Proc p;
    ASSERT_TRUE(p.spawn({tool("kelvo-benchmark"), "-p", std::to_string(peer.port()), "-c", "1",
                         "-n", "3", "-t", "get"}));
    peer.join();
    EXPECT_EQ(peer.failures(), "");
    peer.start({expect(get), send("-ERR first\r\n"), expect(get), send("$3\r\nbar\r\n"),
                expect(get), send("-ERR second\r\n"), waitClose()});
    int st = p.finish();
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    peer.join();
    EXPECT_EQ(peer.failures(), "");
    ASSERT_EQ(code, 0) << p.stderrText;
    EXPECT_NE(p.stdoutText.find("====== GET ======\n  3 requests completed in "), std::string::npos)
        << p.stdoutText;
    EXPECT_NE(p.stdoutText.find("\n  3 requests sent, 3 replies, 2 errors\n"
                                "  first error: ERR first\n"),
              std::string::npos)
        << p.stdoutText;
}

/* With --memcached the requests are memcached text commands and replies are framed by its
 * rules: a VALUE block is skipped by its length (its data may look like END) and belongs to
 * the reply its END closes; any other line is one reply, an error unless it is a success
 * word. Replies that arrive in pieces are reassembled. */
TEST(BenchmarkTest, MemcachedModeFramesRepliesAndCountsErrors) {
    struct Case {
        const char *test;
        std::string request;
        std::vector<std::string> replies; /* one batch of two requests each */
        std::string row;                  /* CSV fields from "requests" on */
    };
    const Case cases[] = {
        {"set",
         "set benchmark:key:__rand_int__ 0 0 3\r\nxxx\r\n",
         {"STORED\r\nSERVER_ERROR out of memory\r\n", "STOR", "ED\r\nNOT_STORED\r\n"},
         "\"4\",\"4\",\"1\""},
        {"get",
         "get benchmark:key:__rand_int__\r\n",
         {"VALUE key:1 0 3\r\nbar\r\nEND\r\nEND\r\n", "VALUE k 0 5 7\r\nEND\r\n\r",
          "\nEND\r\nCLIENT_ERROR bad\r\n"},
         "\"4\",\"4\",\"1\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.test);
        ScriptedPeer peer;
        std::vector<kelvotest::PeerStep> steps = {expect(c.request + c.request), send(c.replies[0]),
                                                  expect(c.request + c.request)};
        for (size_t i = 1; i < c.replies.size(); i++) /* separate writes: split replies */
            steps.push_back(send(c.replies[i]));
        steps.push_back(waitClose());
        peer.start(steps);
        Proc p;
        ASSERT_TRUE(
            p.spawn({tool("kelvo-benchmark"), "--memcached", "-p", std::to_string(peer.port()),
                     "-c", "1", "-n", "4", "-P", "2", "-t", c.test, "--csv"}));
        int st = p.finish();
        peer.join();
        EXPECT_EQ(peer.failures(), "");
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << p.stderrText;
        size_t nl = p.stdoutText.find('\n');
        ASSERT_NE(nl, std::string::npos);
        std::string row = p.stdoutText.substr(nl + 1);
        EXPECT_EQ(row.substr(row.size() - c.row.size() - 1), c.row + "\n") << row;
    }
}

/* A connection that ends mid-test is a failure, not a short result. */
TEST(BenchmarkTest, LostConnectionFailsTheRun) {
    ScriptedPeer peer;
    expectDbsizeCheck(peer, 0);
    Proc p;
    ASSERT_TRUE(p.spawn({tool("kelvo-benchmark"), "-p", std::to_string(peer.port()), "-c", "1",
                         "-n", "5", "-t", "ping_inline", "-q"}));
    peer.join();
    peer.start({expect("PING\r\n"), send("+PONG\r\n"), expect("PING\r\n"), closeConn()});
    int st = p.finish();
    peer.join();
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
    EXPECT_EQ(p.stderrText, "Error from server: Server closed the connection\n");
}

TEST(BenchmarkTest, RefusedConnectionAndBadOptionsExitNonZero) {
    int port = kelvotest::freeTcpPort();
    Proc p1;
    EXPECT_EQ(run(p1, {tool("kelvo-benchmark"), "-p", std::to_string(port), "-n", "10"}), 1);
    EXPECT_EQ(p1.stderrText, "Could not connect to kelvo at 127.0.0.1:" + std::to_string(port) +
                                 ": Connection refused\n");
    Proc p2;
    EXPECT_EQ(run(p2, {tool("kelvo-benchmark"), "-t", "nosuchtest"}), 1);
    EXPECT_EQ(p2.stderrText, "Unknown test 'nosuchtest' (--help lists them)\n");
    Proc p3;
    EXPECT_EQ(run(p3, {tool("kelvo-benchmark"), "-P", "0"}), 1);
    EXPECT_EQ(p3.stderrText, "Invalid value for -P: '0'\n");
}

struct CliCase {
    std::vector<std::string> args; /* after -p <port> */
    std::string input;             /* standard input */
    std::string out;               /* exact standard output */
    int code = 0;                  /* exit status */
};

/* One-shot commands, repeats and line mode, in both output forms (the output is a pipe, so
 * raw is the default). The reference answers PONG, OK, "bar", 1 and arrays of "bar". */
TEST_F(ToolsTest, CliPrintsRepliesInHumanAndRawForms) {
    const CliCase cases[] = {
        {{"ping"}, "", "PONG\n"},
        {{"--no-raw", "ping"}, "", "PONG\n"},
        {{"get", "k"}, "", "bar\n"},
        {{"--no-raw", "get", "k"}, "", "\"bar\"\n"},
        {{"--no-raw", "incr", "k"}, "", "(integer) 1\n"},
        {{"incr", "k"}, "", "1\n"},
        {{"--no-raw", "lrange", "l", "0", "1"}, "", "1) \"bar\"\n2) \"bar\"\n"},
        {{"--raw", "lrange", "l", "0", "2"}, "", "bar\nbar\nbar\n"},
        {{"--no-raw", "lrange", "l", "5", "1"}, "", "(empty list or set)\n"},
        {{"-r", "3", "ping"}, "", "PONG\nPONG\nPONG\n"},
        {{"-r", "2", "-i", "0.01", "set", "k", "v"}, "", "OK\nOK\n"},
        /* Line mode: quotes, a line that does not split, blank lines, quit. */
        {{"--no-raw"},
         "ping\n\nget \"a b\"\nset k \"open\nincr 'x y'\nquit\nping\n",
         "PONG\n\"bar\"\nInvalid argument(s)\n(integer) 1\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {tool("kelvo-cli"), "-p", port()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (const auto &a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        Proc p;
        EXPECT_EQ(run(p, argv, c.input), 0) << p.stderrText;
        EXPECT_EQ(p.stdoutText, c.out);
        EXPECT_EQ(p.stderrText, "");
    }
    Proc p;
    EXPECT_EQ(run(p, {tool("kelvo-cli"), "-s", noop_.socket(), "ping"}), 0);
    EXPECT_EQ(p.stdoutText, "PONG\n");
}

/* The reference closes the connection after answering QUIT: each later repeat must
 * reconnect and still get its answer. */
TEST_F(ToolsTest, CliReconnectsAfterTheServerClosesTheConnection) {
    Proc p;
    EXPECT_EQ(run(p, {tool("kelvo-cli"), "-p", port(), "-r", "3", "quit"}), 0) << p.stderrText;
    EXPECT_EQ(p.stdoutText, "OK\nOK\nOK\n");
    EXPECT_EQ(p.stderrText, "");
}

/* The exact bytes sent: -x appends standard input unchanged as the last argument; quoted
 * line arguments arrive unescaped; AUTH and SELECT come first on connect. */
TEST(CliTest, SendsArgumentsExactly) {
    {
        ScriptedPeer peer;
        peer.start({expect("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$8\r\nhello \n\n\r\n"), send("+OK\r\n"),
                    waitClose()});
        Proc p;
        EXPECT_EQ(run(p, {tool("kelvo-cli"), "-p", std::to_string(peer.port()), "-x", "SET", "k"},
                      "hello \n\n"),
                  0);
        peer.join();
        EXPECT_EQ(peer.failures(), "");
        EXPECT_EQ(p.stdoutText, "OK\n");
    }
    {
        ScriptedPeer peer;
        peer.start({expect("*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n"), send("+OK\r\n"),
                    expect("*2\r\n$6\r\nSELECT\r\n$1\r\n2\r\n"), send("+OK\r\n"),
                    expect("*3\r\n$3\r\nset\r\n$3\r\na b\r\n$5\r\nx\ny\"z\r\n"),
                    send("-ERR denied\r\n"), waitClose()});
        Proc p;
        EXPECT_EQ(run(p,
                      {tool("kelvo-cli"), "-p", std::to_string(peer.port()), "-a", "pw", "-n", "2",
                       "--no-raw"},
                      "set \"a b\" \"x\\ny\\\"z\"\n"),
                  0);
        peer.join();
        EXPECT_EQ(peer.failures(), "");
        EXPECT_EQ(p.stdoutText, "(error) ERR denied\n");
    }
}

/* SUBSCRIBE prints each message as it arrives (through a pipe, so the output is flushed per
 * message) and keeps listening until interrupted. */
TEST(CliTest, SubscribeStreamsMessagesUntilInterrupted) {
    ScriptedPeer peer;
    peer.start({expect("*2\r\n$9\r\nSUBSCRIBE\r\n$2\r\nch\r\n"),
                send("*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n"),
                send("*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n"), waitClose()});
    Proc p;
    ASSERT_TRUE(p.spawn(
        {tool("kelvo-cli"), "-p", std::to_string(peer.port()), "--no-raw", "SUBSCRIBE", "ch"}));
    const std::string want = "1) \"subscribe\"\n2) \"ch\"\n3) (integer) 1\n"
                             "1) \"message\"\n2) \"ch\"\n3) \"hi\"\n";
    EXPECT_TRUE(p.waitOutput(want, 10000)) << p.stdoutText;
    EXPECT_EQ(p.stdoutText, want);
    EXPECT_EQ(waitpid(p.pid, nullptr, WNOHANG), 0) << "the client stopped listening";
    ::kill(p.pid, SIGINT);
    int st = p.finish(10000);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

/* A command is never sent twice: a connection lost after sending is reported (the server
 * may have run it); SHUTDOWN's lost connection is its success; a rejected -a password or -n
 * database stops the client before any command is sent. */
TEST(CliTest, LostConnectionsAndRejectedOptionsNeverRunACommandTwiceOrAnyway) {
    struct Case {
        std::vector<std::string> args;
        std::vector<kelvotest::PeerStep> script;
        int code;
        std::string out, err;
    };
    const std::string incr = "*2\r\n$4\r\nINCR\r\n$1\r\nn\r\n";
    const Case cases[] = {
        {{"INCR", "n"},
         {expect(incr), closeConn()},
         1,
         "",
         "Error: Server closed the connection\n"},
        {{"SHUTDOWN"}, {expect("*1\r\n$8\r\nSHUTDOWN\r\n"), closeConn()}, 0, "", ""},
        {{"SHUTDOWN"},
         {expect("*1\r\n$8\r\nSHUTDOWN\r\n"), send("-ERR Errors trying to SHUTDOWN\r\n"),
          waitClose()},
         1,
         "ERR Errors trying to SHUTDOWN\n",
         ""},
        {{"-a", "bad", "INCR", "n"},
         {expect("*2\r\n$4\r\nAUTH\r\n$3\r\nbad\r\n"), send("-ERR invalid password\r\n"),
          waitClose()},
         1,
         "",
         "AUTH failed: ERR invalid password\n"},
        {{"-n", "99", "INCR", "n"},
         {expect("*2\r\n$6\r\nSELECT\r\n$2\r\n99\r\n"), send("-ERR invalid DB index\r\n"),
          waitClose()},
         1,
         "",
         "SELECT failed: ERR invalid DB index\n"},
        {{"-n", "99"}, /* line mode too */
         {expect("*2\r\n$6\r\nSELECT\r\n$2\r\n99\r\n"), send("-ERR invalid DB index\r\n"),
          waitClose()},
         1,
         "",
         "SELECT failed: ERR invalid DB index\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        ScriptedPeer peer;
        peer.start(c.script);
        std::vector<std::string> argv = {tool("kelvo-cli"), "-p", std::to_string(peer.port())};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Proc p;
        EXPECT_EQ(run(p, argv, "INCR n\n"), c.code);
        peer.join();
        EXPECT_EQ(peer.failures(), "");
        EXPECT_EQ(p.stdoutText, c.out);
        EXPECT_EQ(p.stderrText, c.err);
    }
}

/* kelvo-cli on a terminal (a pseudo-terminal the test types into). */
struct PtyProc {
    pid_t pid = -1;
    int master = -1;
    std::string out;

    ~PtyProc() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }
    bool spawn(const std::vector<std::string> &argv, const std::string &home) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        std::string slave = ptsname(master);
        winsize ws = {24, 100, 0, 0};
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::string envHome = "HOME=" + home;
        /* No locale in the environment: the client must still keep UTF-8. */
        char *env[] = {const_cast<char *>("TERM=xterm"), const_cast<char *>(envHome.c_str()),
                       nullptr};
        pid = fork();
        if (pid == 0) {
            setsid();
            int s = open(slave.c_str(), O_RDWR);
            ioctl(s, TIOCSCTTY, 0);
            ioctl(s, TIOCSWINSZ, &ws);
            dup2(s, 0);
            dup2(s, 1);
            dup2(s, 2);
            close(s);
            close(master);
            execve(args[0], args.data(), env);
            _exit(127);
        }
        fcntl(master, F_SETFL, O_NONBLOCK);
        return pid > 0;
    }
    /* Types keys once the line editor has the terminal (it prints the prompt a moment before
     * it leaves the line discipline's cooked mode, which would take Ctrl-C as a signal). */
    void type(const std::string &keys) {
        termios t;
        long long deadline = nowMs() + 10000;
        while (tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) && nowMs() < deadline)
            usleep(1000);
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    /* Waits until the output after offset `from` contains text; returns where it ends. */
    size_t waitFor(const std::string &text, size_t from, int timeoutMs = 10000) {
        long long deadline = nowMs() + timeoutMs;
        size_t at;
        while ((at = out.find(text, from)) == std::string::npos) {
            if (nowMs() > deadline) return std::string::npos;
            pollfd p = {master, POLLIN, 0};
            poll(&p, 1, 50);
            char buf[4096];
            ssize_t n = read(master, buf, sizeof(buf));
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (n < 0 && errno != EAGAIN))
                return std::string::npos;
        }
        return at + text.size();
    }
    int waitExit() {
        long long deadline = nowMs() + 10000;
        int st = -1;
        while (nowMs() < deadline) {
            waitFor("\x01never", out.size(), 20);
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return st;
            }
        }
        return -1;
    }
};

/* Tab completes a command name, Ctrl-C clears the line and the client stays, typed UTF-8
 * reaches the server byte for byte and shows as typed, the hint names the arguments still
 * to type, help describes a command, and a connection the server closed while the client
 * was idle is re-established before the next command. */
TEST(CliTest, TerminalEditingCompletesClearsAndKeepsUtf8) {
#ifndef KELVO_CLI_LINE_EDITING
    GTEST_SKIP() << "kelvo-cli is built without line editing";
#endif
    char home[] = "/tmp/kelvo-cli-home-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    const std::string utf8 = "h\xc3\xa9llo \xe2\x9c\x93";
    ScriptedPeer peer;
    peer.start({expect("*1\r\n$4\r\nping\r\n"), send("+PONG\r\n"),
                expect("*2\r\n$4\r\necho\r\n$10\r\n" + utf8 + "\r\n"),
                send("$10\r\n" + utf8 + "\r\n"), closeConn()});
    PtyProc p;
    ASSERT_TRUE(p.spawn({tool("kelvo-cli"), "-p", std::to_string(peer.port())}, home));
    std::string prompt = "127.0.0.1:" + std::to_string(peer.port()) + "> ";
    size_t at = p.waitFor(prompt, 0);
    ASSERT_NE(at, std::string::npos) << p.out;
    p.type("pi\t\r");
    at = p.waitFor("PONG", at);
    ASSERT_NE(at, std::string::npos) << p.out;
    at = p.waitFor(prompt, at);
    ASSERT_NE(at, std::string::npos) << p.out;
    p.type("set k v\x03"
           "echo \"" +
           utf8 + "\"\r");
    at = p.waitFor("\"" + utf8 + "\"\r\n", at);
    ASSERT_NE(at, std::string::npos) << p.out;
    peer.join();
    EXPECT_EQ(peer.failures(), "");

    /* The server has closed the connection: the next command reconnects first. */
    peer.start({expect("*2\r\n$4\r\nincr\r\n$1\r\nn\r\n"), send(":1\r\n"), waitClose()});
    at = p.waitFor(prompt, at);
    p.type("incr n\r");
    at = p.waitFor("(integer) 1", at);
    ASSERT_NE(at, std::string::npos) << p.out;
    at = p.waitFor(prompt, at);
    p.type("help hset\r");
    at = p.waitFor("HSET key field value\r\n  summary: Set a field; replies 1 when it is new.", at);
    ASSERT_NE(at, std::string::npos) << p.out;
    at = p.waitFor(prompt, at);
    p.type("hget ");
    at = p.waitFor("key field", at);
    EXPECT_NE(at, std::string::npos) << p.out;
    p.type("\x03quit\r");
    int st = p.waitExit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << p.out;
    peer.join();
    EXPECT_EQ(peer.failures(), "");
    std::filesystem::remove_all(home);
}

TEST(CliTest, ConnectionFailureExitsNonZero) {
    int port = kelvotest::freeTcpPort();
    std::string refused = "Could not connect to kelvo at 127.0.0.1:" + std::to_string(port) +
                          ": Connection refused\n";
    Proc p1;
    EXPECT_EQ(run(p1, {tool("kelvo-cli"), "-p", std::to_string(port), "ping"}), 1);
    EXPECT_EQ(p1.stdoutText, "");
    EXPECT_EQ(p1.stderrText, refused);
    Proc p2; /* line mode: the prompt-less session still fails */
    EXPECT_EQ(run(p2, {tool("kelvo-cli"), "-p", std::to_string(port)}, "ping\n"), 1);
    EXPECT_EQ(p2.stderrText, refused + refused); /* at start, then again for the command */
    Proc p3;
    EXPECT_EQ(run(p3, {tool("kelvo-cli"), "-p", "notaport", "ping"}), 1);
    EXPECT_EQ(p3.stderrText.substr(0, p3.stderrText.find('\n')),
              "Invalid value for -p: 'notaport'");
}

/* The same tools against a real kelvo-server started by the harness. */
class ServerToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(KELVO_SERVER_BIN, X_OK) != 0) GTEST_SKIP() << "kelvo-server is not built";
        srv_ = startServer();
        ASSERT_TRUE(srv_.running());
    }
    std::vector<std::string> target() const {
        if (srv_.port() != 0) return {"-p", std::to_string(srv_.port())};
        return {"-s", srv_.socketPath()};
    }
    TestServer srv_;
};

TEST_F(ServerToolsTest, CliShowsServerRepliesExactly) {
    const CliCase cases[] = {
        {{"ping"}, "", "PONG\n"},
        {{"echo", "a b"}, "", "a b\n"},
        {{"--no-raw", "echo", "a\tb\"c"}, "", "\"a\\tb\\\"c\"\n"},
        /* From the command line an error reply is a failure; in line mode it is not. */
        {{"--no-raw", "nosuch", "x"}, "", "(error) ERR unknown command 'nosuch'\n", 1},
        {{"--no-raw", "echo"}, "", "(error) ERR wrong number of arguments for 'echo' command\n", 1},
        {{"--no-raw"}, "nosuch\nping\n", "(error) ERR unknown command 'nosuch'\nPONG\n"},
        /* Text of lines prints as its lines; other bytes stay escaped in quotes; UTF-8 text
         * is kept. */
        {{"--no-raw"},
         "echo 'it\\'s'\nping\necho \"\\x41\\n\"\necho \"a\\r\\nb\\r\\n\"\necho \"\\x01\\n\"\n"
         "echo \"h\\xc3\\xa9llo \\xe2\\x9c\\x93\\xff\"\n",
         "\"it's\"\nPONG\nA\na\nb\n\"\\x01\\n\"\n\"h\xc3\xa9llo \xe2\x9c\x93\\xff\"\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {tool("kelvo-cli")};
        for (const auto &a : target())
            argv.push_back(a);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string trace;
        for (const auto &a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        Proc p;
        EXPECT_EQ(run(p, argv, c.input), c.code) << p.stderrText;
        EXPECT_EQ(p.stdoutText, c.out);
        EXPECT_EQ(p.stderrText, "");
    }
}

/* The benchmark's keys carry its prefix, and a database that already holds keys is named in
 * a warning; the user's own keys are left alone. */
TEST_F(ServerToolsTest, BenchmarkKeepsToItsOwnKeysAndWarnsOfANonEmptyDatabase) {
    kelvoContext *c = srv_.connect();
    expectReply(c, {"SELECT", "2"}, "+OK\r\n");
    expectReply(c, {"SET", "key:__rand_int__", "mine"}, "+OK\r\n");
    std::vector<std::string> argv = {tool("kelvo-benchmark")};
    for (const auto &a : target())
        argv.push_back(a);
    for (const char *a : {"--dbnum", "2", "-n", "50", "-c", "2", "-q", "-t", "set,lpush,sadd,mset"})
        argv.push_back(a);
    Proc p;
    ASSERT_EQ(run(p, argv), 0) << p.stderrText;
    EXPECT_EQ(p.stderrText, "Warning: database 2 is not empty (1 keys); this run writes and "
                            "removes keys starting with 'benchmark:' in it\n");
    expectReply(c, {"GET", "key:__rand_int__"}, "$4\r\nmine\r\n");
    Reply keys = command(c, {"KEYS", "*"});
    ASSERT_TRUE(keys && keys->type == KELVO_REPLY_ARRAY);
    std::vector<std::string> names;
    for (size_t i = 0; i < keys->elements; i++)
        names.emplace_back(keys->element[i]->str, keys->element[i]->len);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"benchmark:key:__rand_int__", "benchmark:mylist",
                                               "benchmark:myset", "key:__rand_int__"}));
    kelvoFree(c);
}

/* --pipe: commands as protocol or as lines (quotes, CRLF or LF, blank lines) all arrive;
 * error replies and lines that do not split are shown and counted, and make the status 1. */
TEST_F(ServerToolsTest, CliPipeSendsEveryCommandAndCountsTheReplies) {
    struct Case {
        std::string input, out, err;
        int code;
    };
    const Case cases[] = {
        {proto::request({"SET", "a", "x y"}) + proto::request({"RPUSH", "l", "1", "2"}),
         "All commands sent and answered: 2 replies, 0 errors\n", "", 0},
        {"\nSET b \"two words\"\r\nINCR n\nINCR n\n\nRPUSH l 3",
         "All commands sent and answered: 4 replies, 0 errors\n", "", 0},
        {"INCR a\nSET c \"open\nGET b\n",
         "All commands sent and answered: 2 replies, 1 errors, 1 lines not sent\n",
         "Line 2: invalid argument(s), not sent\nERR value is not an integer or out of range\n", 1},
        /* The server closes the connection after a protocol error: the run stops there. */
        {proto::request({"PING"}) + "*1\r\nxx\r\n" + proto::request({"SET", "never", "1"}),
         "Stopped before the end: 2 replies, 1 errors\n",
         "ERR Protocol error: expected '$', got 'x'\nError: the server closed the connection\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<std::string> argv = {tool("kelvo-cli")};
        for (const auto &a : target())
            argv.push_back(a);
        argv.push_back("--pipe");
        Proc p;
        EXPECT_EQ(run(p, argv, c.input), c.code);
        EXPECT_EQ(p.stdoutText, c.out);
        EXPECT_EQ(p.stderrText, c.err);
    }
    kelvoContext *c = srv_.connect();
    expectReply(c, {"MGET", "a", "b", "n"},
                proto::array({proto::bulk("x y"), proto::bulk("two words"), proto::bulk("2")}));
    expectReply(c, {"LRANGE", "l", "0", "-1"},
                proto::array({proto::bulk("1"), proto::bulk("2"), proto::bulk("3")}));
    expectReply(c, {"EXISTS", "never"}, ":0\r\n");
    kelvoFree(c);
}

/* --latency and --stat run until interrupted, a line at a time. */
TEST_F(ServerToolsTest, CliLatencyAndStatPrintTheirLinesUntilInterrupted) {
    kelvoContext *c = srv_.connect();
    expectReply(c, {"MSET", "a", "1", "b", "2", "c", "3"}, "+OK\r\n");
    kelvoFree(c);
    struct Case {
        std::vector<std::string> args;
        std::string wait;
        std::regex shape;
    };
    const Case cases[] = {
        {{"--latency"},
         " samples)\n",
         std::regex("min: [0-9]+\\.[0-9]{3}, max: [0-9]+\\.[0-9]{3}, avg: [0-9]+\\.[0-9]{3} ms "
                    "\\([0-9]+ samples\\)\n(.|\n)*")},
        {{"--stat", "-i", "0.05"},
         ")", /* the second line shows the change in requests */
         std::regex("keys +memory +clients +blocked +requests +connections\n"
                    "3 +[0-9.]+[BKMG] +1 +0 +[0-9]+ +[0-9]+\n"
                    "3 +[0-9.]+[BKMG] +1 +0 +[0-9]+ \\(\\+[0-9]+\\) +[0-9]+\n(.|\n)*")},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.args[0]);
        std::vector<std::string> argv = {tool("kelvo-cli")};
        for (const auto &a : target())
            argv.push_back(a);
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        Proc p;
        ASSERT_TRUE(p.spawn(argv));
        EXPECT_TRUE(p.waitOutput(k.wait, 10000)) << p.stdoutText << p.stderrText;
        ::kill(p.pid, SIGINT);
        int st = p.finish(10000);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
        EXPECT_TRUE(std::regex_match(p.stdoutText, k.shape)) << p.stdoutText;
        EXPECT_EQ(p.stderrText, "");
    }
}

TEST_F(ServerToolsTest, BenchmarkAccountsEveryRequest) {
    std::vector<std::string> argv = {tool("kelvo-benchmark")};
    for (const auto &a : target())
        argv.push_back(a);
    for (const char *a : {"-n", "1000", "-c", "10", "-P", "7", "--csv", "-t", "ping"})
        argv.push_back(a);
    Proc p;
    ASSERT_EQ(run(p, argv), 0) << p.stderrText;
    auto rows = parseCsv(p.stdoutText);
    ASSERT_EQ(rows.size(), 2u) << p.stdoutText;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.test);
        EXPECT_EQ(r.requests, 1000);
        EXPECT_EQ(r.replies, 1000);
        EXPECT_EQ(r.errors, 0);
    }
}

TEST_F(ToolsTest, ReferenceServerStopsCleanlyOnSigterm) {
    EXPECT_EQ(noop_.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(noop_.socket()));
}

} // namespace
