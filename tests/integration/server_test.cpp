/* The server core against a running process: CLIENT, AUTH, MONITOR, TIME, SHUTDOWN and
 * SIGTERM with their log lines, and the command line (--version, --help). */
#include <gtest/gtest.h>

#include <regex.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"
#include "raw_socket.h"

namespace {

/* Whole-string (fullMatch) or partial (searchMatch) POSIX extended regular expressions. */
bool regexMatches(const std::string &text, const std::string &pattern, bool whole) {
    regex_t re;
    // The parentheses keep the anchors around the whole pattern: without them "a|b" would become
    // "^a|b$", which matches any text that starts with a or ends with b. REG_NEWLINE is not set
    // below, so ^ and $ stand for the ends of the entire text, even when it holds several lines.
    std::string anchored = whole ? "^(" + pattern + ")$" : pattern;
    // A pattern that does not compile counts as no match, so an EXPECT_TRUE on it fails instead of
    // passing unnoticed. There is nothing to free on this path.
    if (regcomp(&re, anchored.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}
bool fullMatch(const std::string &text, const std::string &pattern) {
    return regexMatches(text, pattern, true);
}
bool searchMatch(const std::string &text, const std::string &pattern) {
    return regexMatches(text, pattern, false);
}

// Gives each test a fresh server process and one connected client, so names, monitors and
// shutdowns cannot leak from one test into the next.
class ServerTest : public ::testing::Test {
  protected:
    // A failed ASSERT here makes gtest skip the test body, but TearDown still runs, possibly with
    // ctx_ still null.
    void SetUp() override {
        srv_ = startServer();
        ASSERT_TRUE(srv_.running());
        ctx_ = srv_.connect();
        ASSERT_NE(ctx_, nullptr);
    }
    // The client goes before the server it is connected to. This also runs after the tests that
    // have already ended the server themselves.
    void TearDown() override {
        kelvoFree(ctx_);
        stopServer(srv_);
    }
    // The listing is itself a command on ctx_: the caller shows up in it with cmd=client, and an
    // active monitor is sent a line for it.
    std::string clientList() {
        Reply r(kelvoCommand(ctx_, "CLIENT LIST"));
        EXPECT_TRUE(r);
        return r ? r.str() : "";
    }
    TestServer srv_;
    kelvoContext *ctx_ = nullptr;
};

/* The line of the client whose name is `name`, or "". */
std::string lineOf(const std::string &list, const std::string &name) {
    // The spaces on both sides make this an exact match on the name field: looking for "app" does
    // not find "name=app:7".
    size_t pos = list.find(" name=" + name + " ");
    if (pos == std::string::npos) return "";
    // Searching backwards finds the newline that ends the previous line. The first line has none
    // before it, so it starts at 0.
    size_t start = list.rfind('\n', pos);
    start = start == std::string::npos ? 0 : start + 1;
    // The newline itself is left out. On a last line without one, npos - start is still a huge
    // count, and substr stops at the end of the text.
    return list.substr(start, list.find('\n', pos) - start);
}

TEST_F(ServerTest, ClientListLineFormat) {
    expectReply(ctx_, {"CLIENT", "SETNAME", "unix-one"}, "+OK\r\n");
    RawConn tcp(srv_, true);
    // Both commands go out in one write. Reading all 12 reply bytes (5 for +OK, 7 for the echo)
    // proves that ECHO has run, so the listing below must show cmd=echo.
    ASSERT_TRUE(tcp.send("CLIENT SETNAME tcp-one\r\nECHO x\r\n"));
    EXPECT_EQ(tcp.read(12), "+OK\r\n$1\r\nx\r\n");

    std::string list = clientList();
    EXPECT_EQ(list.back(), '\n');
    // The counters that vary between runs are matched as digits, while the fixed fields must be
    // exact: flags=N for this TCP client, against flags=U for the Unix socket client below.
    const std::string tcpLine(
        "addr=127\\.0\\.0\\.1:[0-9]+ fd=[0-9]+ name=tcp-one age=[0-9]+ idle=[0-9]+ flags=N db=0 "
        "sub=0 "
        "psub=0 multi=-1 qbuf=0 qbuf-free=[0-9]+ obl=0 oll=0 omem=0 events=r cmd=echo");
    EXPECT_TRUE(fullMatch(lineOf(list, "tcp-one"), tcpLine)) << list;
    /* The caller's own line: on the Unix socket, mid-command, its reply not yet written. */
    const std::string selfLine(
        "addr=" + srv_.socketPath() +
        ":0 fd=[0-9]+ name=unix-one age=[0-9]+ idle=[0-9]+ flags=U db=0 sub=0 psub=0 "
        "multi=-1 qbuf=0 qbuf-free=[0-9]+ obl=0 oll=0 omem=0 events=r cmd=client");
    EXPECT_TRUE(fullMatch(lineOf(list, "unix-one"), selfLine)) << list;
}

TEST_F(ServerTest, ClientNames) {
    expectReply(ctx_, {"CLIENT", "GETNAME"}, "$-1\r\n");
    // Lower case on purpose: command and subcommand names are accepted in either case, while the
    // stored name comes back unchanged.
    expectReply(ctx_, {"client", "setname", "app:7"}, "+OK\r\n");
    expectReply(ctx_, {"CLIENT", "GETNAME"}, "$5\r\napp:7\r\n");
    expectReply(ctx_, {"CLIENT", "SETNAME", "a b"},
                "-ERR Client names cannot contain spaces, newlines or special characters.\r\n");
    expectReply(ctx_, {"CLIENT", "SETNAME", "a\nb"},
                "-ERR Client names cannot contain spaces, newlines or special characters.\r\n");
    // The two refused names must leave the earlier one in place.
    expectReply(ctx_, {"CLIENT", "GETNAME"}, "$5\r\napp:7\r\n");
    // An empty name is accepted and clears the current one, so GETNAME goes back to the null
    // reply.
    expectReply(ctx_, {"CLIENT", "SETNAME", ""}, "+OK\r\n");
    expectReply(ctx_, {"CLIENT", "GETNAME"}, "$-1\r\n");
    // One message covers three mistakes: an extra argument, a missing one and an unknown
    // subcommand.
    const char *syntax = "-ERR Syntax error, try CLIENT (LIST | KILL ip:port | GETNAME | SETNAME "
                         "connection-name)\r\n";
    expectReply(ctx_, {"CLIENT", "LIST", "x"}, syntax);
    expectReply(ctx_, {"CLIENT", "KILL"}, syntax);
    expectReply(ctx_, {"CLIENT", "NOPE"}, syntax);
}

TEST_F(ServerTest, ClientKillOtherAndSelf) {
    RawConn victim(srv_, true);
    ASSERT_TRUE(victim.send("CLIENT SETNAME victim\r\n"));
    EXPECT_EQ(victim.read(5), "+OK\r\n");
    std::string line = lineOf(clientList(), "victim");
    ASSERT_FALSE(line.empty());
    std::string addr = line.substr(5, line.find(' ') - 5);

    expectReply(ctx_, {"CLIENT", "KILL", addr}, "+OK\r\n");
    std::string got;
    EXPECT_TRUE(victim.readUntilClosed(&got));
    // The killed client is told nothing; its connection just closes.
    EXPECT_EQ(got, "");
    // The same address again shows that the client has left the server's list, not only that its
    // socket was closed.
    expectReply(ctx_, {"CLIENT", "KILL", addr}, "-ERR No such client\r\n");

    /* Killing yourself delivers the +OK first, and nothing after it runs. */
    RawConn self(srv_, true);
    ASSERT_TRUE(self.send("CLIENT SETNAME selfie\r\n"));
    EXPECT_EQ(self.read(5), "+OK\r\n");
    line = lineOf(clientList(), "selfie");
    addr = line.substr(5, line.find(' ') - 5);
    // PING travels in the same write as the KILL, so it is pipelined behind it; a +PONG in the
    // reply would mean the server went on executing for a killed client.
    ASSERT_TRUE(self.send("CLIENT KILL " + addr + "\r\nPING\r\n"));
    got.clear();
    EXPECT_TRUE(self.readUntilClosed(&got));
    EXPECT_EQ(got, "+OK\r\n");
    // Another client still gets an answer, so the self-kill ended one connection and not the
    // server.
    expectReply(ctx_, {"PING"}, "+PONG\r\n");
}

TEST_F(ServerTest, AuthWithoutPassword) {
    expectReply(ctx_, {"AUTH", "x"}, "-ERR Client sent AUTH, but no password is set\r\n");
    expectReply(ctx_, {"AUTH"}, "-ERR wrong number of arguments for 'auth' command\r\n");
}

TEST(ServerAuth, RequirepassGuardsEveryCommandButAuthAndQuit) {
    TestServer srv = startServerWith([] {
        ServerOptions o;
        o.config = {"requirepass s3cret"};
        // With a password set, PING from a new connection is answered with -NOAUTH, so it cannot
        // serve as the readiness check. The test polls for a successful connection instead.
        o.waitForPing = false;
        return o;
    }());
    ASSERT_TRUE(srv.running());
    ASSERT_TRUE(waitUntil([&] { return RawConn(srv).ok(); }));
    RawConn c(srv);
    ASSERT_TRUE(c.ok());
    const std::string noauth = "-NOAUTH Authentication required.\r\n";
    // FOO gets the unknown command error even before authentication, so the command lookup comes
    // ahead of the password check.
    c.send("PING\r\nECHO x\r\nFOO\r\n");
    std::string expected = noauth + noauth + "-ERR unknown command 'FOO'\r\n";
    EXPECT_EQ(c.read(expected.size()), expected);
    // The 600-byte password must give the same error as a short wrong one, and PING between the
    // two shows that a failed attempt grants nothing.
    c.send("AUTH wrong\r\nPING\r\nAUTH " + std::string(600, 's') + "\r\n");
    expected = "-ERR invalid password\r\n" + noauth + "-ERR invalid password\r\n";
    EXPECT_EQ(c.read(expected.size()), expected);
    c.send("AUTH s3cret\r\nPING\r\nAUTH nope\r\nPING\r\n");
    expected = "+OK\r\n+PONG\r\n-ERR invalid password\r\n" + noauth; /* a failed AUTH logs out */
    EXPECT_EQ(c.read(expected.size()), expected);
    // The last AUTH failed, so this connection is logged out again; the +OK therefore shows that
    // QUIT works without authentication.
    c.send("QUIT\r\n");
    std::string got;
    EXPECT_TRUE(c.readUntilClosed(&got));
    EXPECT_EQ(got, "+OK\r\n");
    stopServer(srv);
}

TEST_F(ServerTest, MonitorSeesEveryCommand) {
    RawConn mon(srv_, true);
    ASSERT_TRUE(mon.send("MONITOR\r\n"));
    EXPECT_EQ(mon.read(5), "+OK\r\n");

    // The argument is 7 bytes: a, space, quote, q, quote, newline and 0xff. ECHO returns them raw,
    // while the monitor line below must show them escaped.
    expectReply(ctx_, {"ECHO", "a \"q\"\n\xff"}, "$7\r\na \"q\"\n\xff\r\n");
    expectReply(ctx_, {"PING"}, "+PONG\r\n");
    std::string got;
    // Monitor output arrives independently of the replies on ctx_, so it is gathered in pieces.
    // Counting newlines works because the one inside the argument is escaped, leaving one per
    // command.
    ASSERT_TRUE(waitUntil([&] {
        got += mon.read(4096, 50);
        return std::count(got.begin(), got.end(), '\n') >= 2;
    }));
    // Two levels of escaping apply, the C++ literal and the regex: four backslashes before n here
    // match one backslash and the letter n in the output.
    const std::string lines("\\+[0-9]+\\.[0-9]{6} \\[0 unix:" + srv_.socketPath() +
                            "\\] \"ECHO\" \"a \\\\\"q\\\\\"\\\\n\\\\xff\"\r\n"
                            "\\+[0-9]+\\.[0-9]{6} \\[0 unix:" +
                            srv_.socketPath() + "\\] \"PING\"\r\n");
    EXPECT_TRUE(fullMatch(got, lines)) << got;

    /* The monitor's own line shows flags O; a second MONITOR changes nothing and says nothing. */
    EXPECT_NE(clientList().find("flags=O"), std::string::npos);
    // The listing just requested is also sent to the monitor. Its line has to be read before got
    // is cleared, or it would turn up in the exact match further down.
    ASSERT_TRUE(waitUntil([&] {
        got += mon.read(4096, 50);
        return got.find("\"CLIENT\" \"LIST\"\r\n") != std::string::npos;
    }));
    got.clear();
    ASSERT_TRUE(mon.send("MONITOR\r\nPING\r\n"));
    ASSERT_TRUE(waitUntil([&] {
        got += mon.read(4096, 50);
        return got.find("+PONG\r\n") != std::string::npos;
    }));
    // A monitor sees its own commands, and each line precedes the reply to that command: MONITOR,
    // PING, then +PONG. The lack of a +OK shows that the repeated MONITOR gave no reply.
    const std::string own("\\+[0-9.]+ \\[0 127\\.0\\.0\\.1:[0-9]+\\] \"MONITOR\"\r\n"
                          "\\+[0-9.]+ \\[0 127\\.0\\.0\\.1:[0-9]+\\] \"PING\"\r\n\\+PONG\r\n");
    EXPECT_TRUE(fullMatch(got, own)) << got;
}

TEST_F(ServerTest, MonitorArguments) {
    expectReply(ctx_, {"MONITOR", "2"}, "-ERR syntax error\r\n");
    expectReply(ctx_, {"MONITOR", "0.5", "x"}, "-ERR syntax error\r\n");
    expectReply(ctx_, {"MONITOR", "abc"}, "-ERR syntax error\r\n");
    expectReply(ctx_, {"MONITOR", "0"}, "+OK\r\n"); /* a ratio of 0 receives nothing */
    // Traffic from a second connection: had it been forwarded to ctx_, the next reply read there
    // would be a monitor line and not PONG.
    kelvoContext *other = srv_.connect();
    expectReply(other, {"PING"}, "+PONG\r\n");
    kelvoFree(other);
    Reply r(kelvoCommand(ctx_, "PING")); /* its own command is not shown either */
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->str, "PONG");
}

TEST_F(ServerTest, TimeIsSecondsAndMicroseconds) {
    Reply r(kelvoCommand(ctx_, "TIME"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, KELVO_REPLY_ARRAY);
    ASSERT_EQ(r->elements, 2u);
    long long secs = atoll(r->element[0]->str), usecs = atoll(r->element[1]->str);
    // Allows 2 seconds because the local clock is read only after the reply has arrived, possibly
    // past a second boundary.
    EXPECT_LE(std::llabs(secs - static_cast<long long>(time(nullptr))), 2);
    EXPECT_GE(usecs, 0);
    EXPECT_LT(usecs, 1000000);
    expectReply(ctx_, {"TIME", "x"}, "-ERR wrong number of arguments for 'time' command\r\n");
}

TEST_F(ServerTest, StartupLogLines) {
    std::string log = srv_.log();
    EXPECT_NE(log.find("# Server started, Kelvo version 2.9.11\n"), std::string::npos) << log;
    EXPECT_NE(log.find("* The server is now ready to accept connections on port " +
                       std::to_string(srv_.port()) + "\n"),
              std::string::npos);
    EXPECT_NE(
        log.find("* The server is now ready to accept connections at " + srv_.socketPath() + "\n"),
        std::string::npos);
    for (const std::string &line : {"* Configuration file: " + srv_.dir() + "/kelvo.conf\n",
                                    "* Working directory: " + srv_.dir() + "\n",
                                    "* Clients: TCP on 127.0.0.1:" + std::to_string(srv_.port()) +
                                        "; Unix socket " + srv_.socketPath() + "\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    // Searched for inside the log, not matched whole, since other lines surround it. The pattern
    // fixes the order: pid in brackets, day and month, time with milliseconds, then the level
    // mark.
    const std::string prefix("\\[[0-9]+\\] [0-9]{2} [A-Z][a-z]{2} "
                             "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} # Server started");
    EXPECT_TRUE(searchMatch(log, prefix)) << log;
}

/* The persistence line and its warnings follow the options: command-line options alone
 * clear the default save points, which the log says, and with the append-only file also off
 * it warns that the data is not kept. */
TEST(ServerStartup, PersistenceLinesFollowTheOptions) {
    const std::string warning = "# WARNING: neither save points nor the append-only file are on";
    const std::string cleared = "* Command-line options without a configuration file clear the "
                                "default save points: add --save <seconds> <changes>";
    // One start of the server and what its log must say; warns and notesCleared tell whether the
    // two texts above must be present or absent. An explicit --save "" also leaves no save points
    // but brings no cleared note, and with the append-only file on there is no warning either.
    struct Case {
        bool configFile;
        std::vector<std::string> args;
        std::vector<std::string> config;
        std::string persistence;
        bool warns, notesCleared;
    } cases[] = {
        {false,
         {},
         {},
         "no save points (no automatic snapshots); append-only file off",
         true,
         true},
        {false,
         {"--save", "60", "5", "--save", "10", "100", "--appendonly", "yes", "--appendfsync",
          "always"},
         {},
         "snapshots to dump.rdb at save points 60 5, 10 100 (seconds changes); append-only file "
         "appendonly.aof, appendfsync always",
         false,
         false},
        {false,
         {"--save", "", "--appendonly", "yes"},
         {},
         "no save points (no automatic snapshots); append-only file appendonly.aof, appendfsync "
         "everysec",
         false,
         false},
        {true,
         {},
         {},
         "no save points (no automatic snapshots); append-only file off",
         true,
         false},
        {true,
         {},
         {"save 900 1", "dbfilename data.rdb"},
         "snapshots to data.rdb at save points 900 1 (seconds changes); append-only file off",
         false,
         false},
    };
    for (const auto &c : cases) {
        ServerOptions o;
        o.configFile = c.configFile;
        o.args = c.args;
        o.config = c.config;
        TestServer srv = startServerWith(o);
        ASSERT_TRUE(srv.running());
        std::string log = srv.log();
        // Attaches the log to any failure in the rest of this pass, which also shows which case it
        // was.
        SCOPED_TRACE(log);
        EXPECT_NE(log.find("* Persistence: " + c.persistence + "\n"), std::string::npos);
        // Compares presence with the expected flag, so an unwanted warning fails just as a missing
        // one does.
        EXPECT_EQ(log.find(warning) != std::string::npos, c.warns);
        EXPECT_EQ(log.find(cleared) != std::string::npos, c.notesCleared);
        EXPECT_NE(log.find(c.configFile ? "* Configuration file: " + srv.dir() + "/kelvo.conf\n"
                                        : "* Configuration file: none (built-in defaults and "
                                          "command-line options)\n"),
                  std::string::npos);
        stopServer(srv);
    }
}

TEST_F(ServerTest, ShutdownCommandEndsTheProcess) {
    // Both malformed calls must be refused with the server still running, or the valid SHUTDOWN
    // below would have nothing to end.
    expectReply(ctx_, {"SHUTDOWN", "later"}, "-ERR syntax error\r\n");
    expectReply(ctx_, {"SHUTDOWN", "save", "now"}, "-ERR syntax error\r\n");
    Reply r(kelvoCommand(ctx_, "SHUTDOWN NOSAVE"));
    EXPECT_FALSE(r); /* no reply: the connection closes */
    // Waits for the process to end before the log and socket file are examined, so the final lines
    // have been written by then.
    int status = srv_.waitExit();
    // True only for a normal exit; death by a signal would fail here, before the exit code is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = srv_.log();
    size_t a = log.find("# User requested shutdown...\n");
    size_t b = log.find("* Removing the unix socket file.\n");
    size_t c = log.find("# Kelvo is now ready to exit, bye bye...\n");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos &&
                a < b && b < c)
        << log;
    EXPECT_NE(access(srv_.socketPath().c_str(), F_OK), 0); /* the socket file is gone */
}

TEST_F(ServerTest, SigtermShutsDownThroughTheCron) {
    int status = srv_.stop();
    ASSERT_TRUE(WIFEXITED(status)) << srv_.log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string log = srv_.log();
    // The handler's line has its own prefix and only announces the shutdown; the messages checked
    // after it come from the shutdown itself.
    const std::string handler("\\[[0-9]+ \\| signal handler\\] \\([0-9]+\\) Received SIGTERM, "
                              "scheduling shutdown\\.\\.\\.\n");
    EXPECT_TRUE(searchMatch(log, handler)) << log;
    size_t a = log.find("# User requested shutdown...\n");
    size_t c = log.find("# Kelvo is now ready to exit, bye bye...\n");
    EXPECT_TRUE(a != std::string::npos && c != std::string::npos && a < c) << log;
}

/* Runs the server binary with arguments; returns its exit status, output in *out. */
int runServerBinary(const std::string &args, std::string *out) {
    // The shell splits args, so a value containing spaces would need its own quotes. Standard
    // error is merged in, so the tests see both streams in *out.
    std::string cmd = std::string(KELVO_SERVER_BIN) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    // Ends only when every process holding the write end of the pipe has closed it; a daemon that
    // kept its inherited output open would block here.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out->append(buf, n);
    // This is a wait status, not a plain exit code: callers take it apart with WIFEXITED and
    // WEXITSTATUS.
    return pclose(p);
}

TEST(ServerCommandLine, VersionAndUsage) {
    std::string out;
    int status = runServerBinary("--version", &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fullMatch(out, std::string("Kelvo server v=2\\.9\\.11 sha=[0-9a-f]+:[01] "
                                           "malloc=(libc|(jemalloc|mimalloc)-[0-9.]+) "
                                           "bits=64 build=[0-9a-f]+\n")))
        << out;

    // runServerBinary appends to the string, so it must be emptied between runs.
    out.clear();
    status = runServerBinary("-h", &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Only the first line is compared in full; the rest of the usage text can change without
    // breaking this check.
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "Usage: ./kelvo-server [/path/to/kelvo.conf] [options]");
    EXPECT_NE(out.find("\nSentinel mode:\n       ./kelvo-server /etc/sentinel.conf --sentinel\n"),
              std::string::npos);

    out.clear();
    status = runServerBinary("--test-memory", &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "Please specify the amount of memory to test in megabytes.\n"
                   "Example: ./kelvo-server --test-memory 4096\n\n");
}

} // namespace

namespace {

/* Exited: no such process, or a zombie waiting for whoever adopted it. */
bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled. A zombie
    // still passes, hence the look at its state below.
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain ")" or spaces, so the last one
    // is used. In "123 (kelvo) Z 1" it is at 10 and the state letter at 12, which is close + 2.
    size_t close = line.rfind(')');
    // A process that vanishes between the two checks leaves an empty line, hence npos, and counts
    // as gone.
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

TEST(ServerDaemon, DaemonizeWritesAndRemovesThePidFile) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kelvo-daemon-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, sock = dir + "/d.sock", pidfile = dir + "/kelvo.pid";
    std::string out;
    /* The foreground process exits at once; the daemon lives on under the pid it writes. */
    int status = runServerBinary("--port 0 --daemonize yes --dir " + dir + " --unixsocket " + sock +
                                     " --pidfile " + pidfile + " --logfile " + dir + "/log",
                                 &out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    pid_t pid = 0;
    // The file may not exist yet or may still be empty; fscanf then gives no number and the wait
    // goes on.
    ASSERT_TRUE(waitUntil([&] {
        FILE *f = fopen(pidfile.c_str(), "r");
        if (!f) return false;
        int n = fscanf(f, "%d", &pid);
        fclose(f);
        return n == 1 && pid > 0;
    }));
    // Declared once the pid is known, so its destructor also covers the early return of a failed
    // ASSERT.
    struct DaemonGuard { /* never leave the daemon behind, whatever fails below */
        pid_t pid;
        ~DaemonGuard() {
            if (!processGone(pid)) kill(pid, SIGKILL);
        }
    } guard{pid};
    kelvoContext *c = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // Releases the context of the previous failed attempt; the one that finally connects is
        // kept for the commands below.
        if (c) kelvoFree(c);
        c = kelvoConnectUnix(sock.c_str());
        return c && !c->err;
    }));
    expectReply(c, {"PING"}, "+PONG\r\n");
    // The reply is not checked, as a successful shutdown closes the connection without sending
    // one.
    Reply r(kelvoCommand(c, "SHUTDOWN"));
    kelvoFree(c);
    // The daemon was orphaned when the foreground process exited, so this test cannot wait for it
    // as a child and has to poll. The pid file and the log are checked only after it has gone.
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << "the pid file was not removed";
    std::ifstream log(dir + "/log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("* Removing the pid file.\n"), std::string::npos) << text.str();
    // rmdir removes only an empty directory, so the log has to go first.
    unlink((dir + "/log").c_str());
    rmdir(dir.c_str());
}

} // namespace
