/* The harness itself: process control against a stand-in server, reply comparison against a
 * scripted peer.
 *
 * The stand-in is this test binary run again with KELVO_STANDIN=<mode> in its environment: it
 * reads the port and Unix socket from the kelvo.conf the harness wrote, answers PING, ECHO and
 * FLUSHALL, and logs to its standard output like a server would. */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/kelvocli_peer.h"
#include "harness.h"

namespace {

/* ------------------------------------------------------------------------------------------
 * The stand-in server
 * ---------------------------------------------------------------------------------------- */

std::string unquote(std::string v) {
    // Quotes come off only as a pair. Without the size check a lone quote would be both front and
    // back, and the value would turn into an empty string.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// Opens up to two listeners and leaves -1 in the slot of the one not asked for. Port 0 means no
// TCP here, although bind itself would take it as any free port. A failed bind returns -1 at once,
// with errno still set for the caller's message.
int standinListen(int port, const std::string &path, int *tcpfd, int *unixfd) {
    *tcpfd = *unixfd = -1;
    if (port != 0) {
        *tcpfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(*tcpfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) return -1;
        listen(*tcpfd, 64);
    }
    if (!path.empty()) {
        unlink(path.c_str());
        *unixfd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy stops one byte short of the array's end, so
        // sun_path stays terminated.
        strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        if (bind(*unixfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) return -1;
        listen(*unixfd, 64);
    }
    return 0;
}

// Requests are arrays of bulk strings, so the client library's reply reader can parse them too.
// The result is raw protocol text, ready to write; SHUTDOWN ends the process and returns nothing.
std::string standinAnswer(const kelvoReply *req) {
    if (req->type != KELVO_REPLY_ARRAY || req->elements == 0) return "-ERR bad request\r\n";
    std::string name(req->element[0]->str, static_cast<size_t>(req->element[0]->len));
    for (char &ch : name)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (name == "PING") return "+PONG\r\n";
    if (name == "FLUSHALL") return "+OK\r\n";
    // With any other number of arguments ECHO falls through to the unknown command error.
    if (name == "ECHO" && req->elements == 2) return proto::bulk(req->element[1]->str);
    if (name == "SHUTDOWN") {
        printf("stand-in shutting down\n");
        // _exit does not flush stdio, so the line above would be lost from a buffered log. Leaving
        // before an answer is written also makes the client see a closed connection.
        fflush(stdout);
        _exit(0);
    }
    return "-ERR unknown command '" + name + "'\r\n";
}

// Reads the configuration, then either fails as the mode asks or listens and serves until a signal
// or SHUTDOWN ends it. A return value is the exit status of a failed start. Modes not tested for
// below, such as "pong", act as a plain server.
int standinMain(const std::string &mode, int argc, char **argv) {
    int port = 0;
    std::string path;
    std::ifstream conf(argv[1]);
    std::string line;
    while (std::getline(conf, line)) {
        std::istringstream words(line);
        std::string name, value;
        words >> name >> value;
        // Port and path come from the file alone; command line options are printed but not obeyed.
        // Without a port line the port stays 0, and a repeated name takes its last value.
        if (name == "port") port = atoi(unquote(value).c_str());
        if (name == "unixsocket") path = unquote(value);
    }
    printf("argv:");
    for (int i = 0; i < argc; i++)
        printf(" %s", argv[i]);
    // Printed before the failure modes are tried, so failed starts leave a line as well and the
    // tests can count the attempts.
    printf("\nattempt on port %d\n", port);
    fflush(stdout);

    if (mode == "fail") {
        printf("FATAL CONFIG FILE ERROR (stand-in)\n");
        return 1;
    }
    // The marker is a file in the working directory because the second attempt is a new process
    // and shares no memory with the first. Run one finds no file, creates it and fails; run two
    // finds it and goes on.
    if (mode == "fail-once" && access("attempted", F_OK) != 0) {
        std::ofstream("attempted") << "1";
        printf("Creating Server TCP listening socket *:%d: bind: Address already in use\n", port);
        return 1;
    }
    if (mode == "ignore-term") signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    int tcpfd, unixfd;
    if (standinListen(port, path, &tcpfd, &unixfd) != 0) {
        printf("bind: %s\n", strerror(errno));
        return 1;
    }
    // Logged once both sockets are listening, so the number of these lines is the number of
    // successful starts.
    printf("stand-in ready\n");
    fflush(stdout);

    std::vector<pollfd> fds;
    // Runs parallel to fds: the same index belongs to the same descriptor, and a null reader marks
    // a listener. Additions and removals must be made in both vectors.
    std::vector<kelvoReader *> readers;
    for (int l : {tcpfd, unixfd}) {
        if (l >= 0) {
            fds.push_back({l, POLLIN, 0});
            readers.push_back(nullptr);
        }
    }
    while (true) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        for (size_t i = 0; i < fds.size(); i++) {
            // The loop also reaches clients accepted during this pass. Their revents is still 0,
            // so they are skipped here until the next poll.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (readers[i] == nullptr) { /* a listener */
                int c = accept(fds[i].fd, nullptr, nullptr);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    readers.push_back(kelvoReaderCreate());
                }
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            // The test of n comes first, so an end of file or a read error never reaches the
            // reader as a length.
            bool drop =
                n <= 0 || kelvoReaderFeed(readers[i], buf, static_cast<size_t>(n)) != KELVO_OK;
            void *req;
            // One read can hold several requests or part of one. The loop answers the complete
            // ones and stops at a null request; a partial request waits in the reader for more
            // bytes.
            while (!drop && kelvoReaderGetReply(readers[i], &req) == KELVO_OK && req != nullptr) {
                std::string out = standinAnswer(static_cast<kelvoReply *>(req));
                freeReplyObject(req);
                if (write(fds[i].fd, out.data(), out.size()) < 0) drop = true;
            }
            if (drop) {
                close(fds[i].fd);
                kelvoReaderFree(readers[i]);
                fds.erase(fds.begin() + static_cast<long>(i));
                readers.erase(readers.begin() + static_cast<long>(i));
                // The erase moved the next entry into slot i, and stepping back lets the loop
                // visit it. Listeners come first and are never dropped, so i is at least 1 here.
                i--;
            }
        }
    }
}

/* Runs before main in the re-executed binary: becomes the stand-in and never returns. */
__attribute__((constructor)) void standinEntry(int argc, char **argv, char **) {
    const char *mode = getenv("KELVO_STANDIN");
    // An ordinary test run has no such variable and goes on to main. The argument count matters
    // because the configuration path is read from argv[1].
    if (mode == nullptr || argc < 2) return;
    int rc = standinMain(mode, argc, argv);
    // Needed because _exit skips the stdio flush: the message printed just before a failing return
    // would otherwise be missing from the log.
    fflush(stdout);
    _exit(rc);
}

ServerOptions standin(const std::string &mode) {
    ServerOptions opts;
    opts.binary = std::filesystem::read_symlink("/proc/self/exe").string();
    opts.env = {"KELVO_STANDIN=" + mode};
    return opts;
}

// Signal 0 delivers nothing and just checks that the process exists. The guard matters because 0
// and -1 address groups of processes. An exited child that has not been waited for still counts as
// alive, so false for a child also shows it was reaped.
bool alive(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
int countOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* ------------------------------------------------------------------------------------------
 * Process control
 * ---------------------------------------------------------------------------------------- */

TEST(HarnessSelfTest, StartsWithItsConfigurationAndStopsBySigterm) {
    ServerOptions opts = standin("pong");
    opts.config = {"maxclients 100"};
    opts.args = {"--loglevel", "verbose"};
    TestServer srv = startServerWith(opts);
    ASSERT_TRUE(srv.running());
    EXPECT_FALSE(srv.external());
    EXPECT_GT(srv.port(), 0);
    EXPECT_EQ(srv.socketPath(), srv.dir() + "/kelvo.sock");

    std::ifstream in(srv.dir() + "/kelvo.conf");
    std::stringstream conf;
    conf << in.rdbuf();
    // The comparison covers the whole file, so it fixes the order and quoting of the lines and
    // puts the extra configuration last.
    EXPECT_EQ(conf.str(), "dir \"" + srv.dir() + "\"\nbind 127.0.0.1\nport " +
                              std::to_string(srv.port()) + "\nunixsocket \"" + srv.socketPath() +
                              "\"\nmaxclients 100\n");
    // The extra arguments follow the configuration path on the command line, and the comparison
    // above shows they are not copied into the file.
    EXPECT_NE(srv.log().find("argv: " + opts.binary + " " + srv.dir() +
                             "/kelvo.conf --loglevel verbose\n"),
              std::string::npos)
        << srv.log();

    kelvoContext *c = srv.connect();
    EXPECT_TRUE(expectReply(c, {"PING"}, "+PONG\r\n"));
    kelvoFree(c);
    c = srv.connectTcp();
    EXPECT_TRUE(expectReply(c, {"ECHO", "over tcp"}, proto::bulk("over tcp")));
    kelvoFree(c);

    pid_t pid = srv.pid();
    int status = srv.stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(srv.pid(), -1);
    EXPECT_EQ(srv.stop(), -1); /* nothing left to stop */
}

TEST(HarnessSelfTest, KillAndRestartKeepPortAndDirectory) {
    TestServer srv = startServerWith(standin("pong"));
    ASSERT_TRUE(srv.running());
    pid_t first = srv.pid();
    int port = srv.port();
    std::string dir = srv.dir();
    srv.kill();
    EXPECT_FALSE(alive(first));
    EXPECT_EQ(srv.pid(), -1);

    ASSERT_TRUE(srv.restart());
    EXPECT_NE(srv.pid(), first);
    EXPECT_EQ(srv.port(), port);
    EXPECT_EQ(srv.dir(), dir);
    kelvoContext *c = srv.connectTcp();
    EXPECT_TRUE(expectReply(c, {"PING"}, proto::status("PONG")));
    kelvoFree(c);
    EXPECT_EQ(countOf(srv.log(), "stand-in ready"), 2); /* the log accumulates */
}

TEST(HarnessSelfTest, StopEscalatesToSigkillAtTheDeadline) {
    TestServer srv = startServerWith(standin("ignore-term"));
    ASSERT_TRUE(srv.running());
    pid_t pid = srv.pid();
    // This mode ignores SIGTERM, so a status naming SIGKILL proves that stop() went on to the
    // second signal.
    int status = srv.stop(200);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(alive(pid));
}

TEST(HarnessSelfTest, WaitExitSeesAShutdown) {
    TestServer srv = startServerWith(standin("pong"));
    ASSERT_TRUE(srv.running());
    kelvoContext *c = srv.connect();
    Reply r(kelvoCommand(c, "SHUTDOWN"));
    EXPECT_FALSE(r); /* the connection closes instead of a reply */
    EXPECT_EQ(c->err, KELVO_ERR_EOF);
    kelvoFree(c);
    int status = srv.waitExit();
    // A normal exit with code 0 tells this apart from a process the harness had to end by signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(srv.waitForLog("stand-in shutting down"));
}

TEST(HarnessSelfTest, FailedStartIsRetriedOnAnotherPort) {
    TestServer srv = startServerWith(standin("fail-once"));
    ASSERT_TRUE(srv.running());
    std::string log = srv.log();
    EXPECT_EQ(countOf(log, "attempt on port "), 2) << log;
    // Two attempts in all but one on the final port means the first used a different port. The
    // newline in the search text keeps port 1234 from matching 12345.
    EXPECT_EQ(countOf(log, "attempt on port " + std::to_string(srv.port()) + "\n"), 1) << log;
    EXPECT_EQ(countOf(log, "Address already in use"), 1) << log;
    kelvoContext *c = srv.connect();
    EXPECT_TRUE(expectReply(c, {"PING"}, "+PONG\r\n"));
    kelvoFree(c);
}

ServerOptions gFailing;

TEST(HarnessSelfTest, StartFailuresAreReportedWithTheExitStatus) {
    gFailing = standin("fail");
    gFailing.startTimeoutMs = 5000;
    // The macro passes if the statement raises exactly one non-fatal failure containing this text,
    // so the harness's own complaint does not fail this test.
    EXPECT_NONFATAL_FAILURE(startServerWith(gFailing), "kelvo-server did not start");

    ServerOptions opts = standin("fail");
    opts.waitForPing = false; /* a test of start-up errors looks at the exit itself */
    TestServer srv = startServerWith(opts);
    ASSERT_GT(srv.pid(), 0);
    int status = srv.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(srv.waitForLog("FATAL CONFIG FILE ERROR (stand-in)\n"));
}

TEST(HarnessSelfTest, ExternalServerFromTheEnvironmentIsUsedAndLeftRunning) {
    TestServer own = startServerWith(standin("pong"));
    ASSERT_TRUE(own.running());
    // Set after own has started, so that own is a real child process, and removed as soon as ext
    // exists so that later tests start their own servers.
    setenv("KELVO_TEST_SOCKET", own.socketPath().c_str(), 1);
    {
        TestServer ext = startServer({"--port", "0"});
        unsetenv("KELVO_TEST_SOCKET");
        EXPECT_TRUE(ext.external());
        EXPECT_TRUE(ext.running());
        EXPECT_EQ(ext.socketPath(), own.socketPath());
        kelvoContext *c = ext.connect();
        EXPECT_TRUE(expectReply(c, {"PING"}, "+PONG\r\n"));
        kelvoFree(c);
        // There is no child process to stop, hence -1. Neither this, the kill() below nor the
        // destructor at the end of the block may touch the server, which is checked afterwards.
        EXPECT_EQ(ext.stop(), -1);
        ext.kill();
    }
    unsetenv("KELVO_TEST_SOCKET");
    EXPECT_TRUE(alive(own.pid()));
    kelvoContext *c = own.connect();
    EXPECT_TRUE(expectReply(c, {"PING"}, "+PONG\r\n"));
    kelvoFree(c);
}

TEST(HarnessSelfTest, ExplicitPortZeroMeansUnixSocketOnly) {
    ServerOptions opts = standin("pong");
    opts.args = {"--port", "0"};
    TestServer srv = startServerWith(opts);
    ASSERT_TRUE(srv.running());
    EXPECT_EQ(srv.port(), 0);
    EXPECT_NE(srv.log().find("attempt on port 0\n"), std::string::npos) << srv.log();
    kelvoContext *c = srv.connect();
    EXPECT_TRUE(expectReply(c, {"PING"}, "+PONG\r\n"));
    kelvoFree(c);
}

/* ------------------------------------------------------------------------------------------
 * Reply comparison
 * ---------------------------------------------------------------------------------------- */

kelvoContext *gCtx = nullptr;

TEST(HarnessSelfTest, ExpectReplyComparesWholeReplies) {
    // If the peer closes early, a write then fails with an error instead of ending the test
    // binary.
    signal(SIGPIPE, SIG_IGN);
    kelvotest::ScriptedPeer peer;
    const std::string getk = "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
    const std::string lrange = "*4\r\n$6\r\nLRANGE\r\n$1\r\nl\r\n$1\r\n0\r\n$2\r\n-1\r\n";
    const std::string mixed = "*5\r\n$1\r\na\r\n*-1\r\n:3\r\n+OK\r\n-ERR x\r\n";
    // The script must mirror the five calls below in order: GET, LRANGE, GET, GET, LRANGE. A new
    // check needs its expect and send steps at the matching place.
    peer.start({kelvotest::expect(getk), kelvotest::send("$1\r\nv\r\n"), kelvotest::expect(lrange),
                kelvotest::send(mixed), kelvotest::expect(getk), kelvotest::send("$1\r\nv\r\n"),
                kelvotest::expect(getk), kelvotest::send("+v\r\n"), kelvotest::expect(lrange),
                kelvotest::send(mixed), kelvotest::waitClose()});
    gCtx = kelvoConnect("127.0.0.1", peer.port());
    ASSERT_EQ(gCtx->err, 0) << gCtx->errstr;

    EXPECT_TRUE(expectReply(gCtx, {"GET", "k"}, "$1\r\nv\r\n"));
    /* the tree form; a nil written "$-1" matches the "*-1" the peer sent */
    EXPECT_TRUE(expectReply(gCtx, {"LRANGE", "l", "0", "-1"},
                            proto::array({proto::bulk("a"), proto::nil(), proto::integer(3),
                                          proto::status("OK"), proto::error("ERR x")})));
    EXPECT_NONFATAL_FAILURE(expectReply(gCtx, {"GET", "k"}, "$1\r\nw\r\n"),
                            "GET k: expected $\"w\"\n     got $\"v\"");
    EXPECT_NONFATAL_FAILURE(expectReply(gCtx, {"GET", "k"}, "$1\r\nv\r\n"),
                            "expected $\"v\"\n     got +\"v\""); /* same bytes, other type */
    // The first four elements are equal, so the failure comes from the fifth one the peer sends: a
    // longer reply must not pass as a match.
    EXPECT_NONFATAL_FAILURE(expectReply(gCtx, {"LRANGE", "l", "0", "-1"},
                                        proto::array({proto::bulk("a"), proto::nil(),
                                                      proto::integer(3), proto::status("OK")})),
                            "got [$\"a\", nil, :3, +\"OK\", -\"ERR x\"]");
    // The script's last step waits for the connection to close, so it is freed before the peer is
    // joined.
    kelvoFree(gCtx);
    gCtx = nullptr;
    peer.join();
    EXPECT_EQ(peer.failures(), "");
}

TEST(HarnessSelfTest, ReplyMatchesRejectsBadExpectedText) {
    Reply r(nullptr);
    EXPECT_FALSE(r);
    // Expected text has to parse as one complete reply. Two replies are refused here, and so is
    // the next text, which lacks its line end. The third is valid, and the null reply is what
    // fails it.
    testing::AssertionResult res = replyMatches(nullptr, "+OK\r\n+OK\r\n");
    EXPECT_FALSE(res);
    EXPECT_NE(std::string(res.message()).find("is not exactly one reply"), std::string::npos);
    res = replyMatches(nullptr, "+OK");
    EXPECT_FALSE(res);
    res = replyMatches(nullptr, "+OK\r\n");
    EXPECT_FALSE(res);
    EXPECT_EQ(std::string(res.message()), "expected +\"OK\"\n     got (no reply)");
}

TEST(HarnessSelfTest, ReplyOwnsAndMovesItsReply) {
    kelvoReader *reader = kelvoReaderCreate();
    // The nine bytes are four for the "$3" line, three for the data with its newline, and two for
    // the line end.
    ASSERT_EQ(kelvoReaderFeed(reader, "$3\r\na\nb\r\n", 9), KELVO_OK);
    void *raw = nullptr;
    ASSERT_EQ(kelvoReaderGetReply(reader, &raw), KELVO_OK);
    // The parsed reply outlives the reader, since ownership passed to the caller with raw; the
    // Reply made below takes it over.
    kelvoReaderFree(reader);
    Reply a(raw);
    EXPECT_EQ(a.str(), "a\nb");
    Reply b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b->type, KELVO_REPLY_STRING);
    // The newline in the data is shown as an escape, so a value cannot break up the layout of a
    // failure message.
    EXPECT_EQ(describeReply(b.get()), "$\"a\\nb\"");
    // Moving back yields the very pointer that came from the reader, so no step made a copy.
    a = std::move(b);
    EXPECT_EQ(a.get(), raw);
}

} // namespace
