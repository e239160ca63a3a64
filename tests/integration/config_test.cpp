/* Configuration at start-up: the repository's kelvo.conf, options in directive form,
 * configuration from standard input, renamed commands, and the fatal report of bad lines. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "raw_socket.h"

namespace {

/* 1-based number of the line of the harness's kelvo.conf that equals `line`, or 0. */
int confLineNumber(const TestServer &srv, const std::string &line) {
    // The file is read back from the server's directory because the harness may write lines of its
    // own around those a test supplies. The first match counts, and 0 cannot be mistaken for a
    // line since counting starts at 1.
    std::ifstream in(srv.dir() + "/kelvo.conf");
    std::string l;
    for (int n = 1; std::getline(in, l); n++)
        if (l == line) return n;
    return 0;
}

TEST(ConfigStartup, RepositoryConfigFileStartsUnchanged) {
    /* Every directive of the shipped file is parsed; only the listeners are moved so that
     * parallel tests never collide on the default port. */
    ServerOptions o;
    o.tcp = false;
    o.config = {std::string("include ") + KELVO_SOURCE_DIR + "/kelvo.conf"};
    // Options are applied after the file's lines, so this replaces the shipped port. With no TCP
    // port, the client below reaches the server over the Unix socket.
    o.args = {"--port", "0"};
    TestServer srv = startServerWith(o);
    ASSERT_TRUE(srv.running()) << srv.log();
    kelvoContext *c = srv.connect();
    expectReply(c, {"PING"}, "+PONG\r\n");
    kelvoFree(c);
    EXPECT_EQ(srv.log().find("FATAL"), std::string::npos);
    stopServer(srv);
}

// The last line is used three times: as the trace label, to find its number in the file, and as
// the text quoted in the report.
struct StartupError {
    std::vector<std::string> config; /* the last line is the bad one */
    std::string error;
};

TEST(ConfigStartup, BadLinesStopStartupWithTheReport) {
    // The cases fail for different reasons: a number out of range, an unknown choice, an unknown
    // name, a line that cannot be split into arguments, and a bad yes/no value.
    const StartupError cases[] = {
        {{"port 70000"}, "Invalid port"},
        {{"loglevel chatty"}, "Invalid log level. Must be one of debug, verbose, notice, warning"},
        {{"no-such-directive yes"}, "Bad directive or wrong number of arguments"},
        {{"requirepass \"unterminated"}, "Unbalanced quotes in configuration line"},
        {{"daemonize perhaps"}, "argument must be 'yes' or 'no'"},
    };
    for (const auto &sc : cases) {
        SCOPED_TRACE(sc.config.back());
        ServerOptions o;
        o.config = sc.config;
        o.waitForPing = false;
        TestServer srv = startServerWith(o);
        int status = srv.waitExit();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        int line = confLineNumber(srv, sc.config.back());
        // A result of 0 means the line is not in the file, and the report built below would then
        // name a line that does not exist.
        ASSERT_GT(line, 0);
        std::string report =
            "\n*** FATAL CONFIG FILE ERROR ***\nReading the configuration file, at line " +
            std::to_string(line) + "\n>>> '" + sc.config.back() + "'\n" + sc.error + "\n";
        EXPECT_NE(srv.log().find(report), std::string::npos) << srv.log();
    }
}

TEST(ConfigStartup, CommandLineOptionsAreDirectives) {
    /* "--name value" becomes a directive line after the file's lines, the value quoted. */
    ServerOptions o;
    // The second option takes two values. The new name contains a space, so it arrives whole only
    // if each value is quoted separately.
    o.args = {"--loglevel", "verbose", "--rename-command", "echo", "say it"};
    TestServer srv = startServerWith(o);
    ASSERT_TRUE(srv.running()) << srv.log();
    kelvoContext *c = srv.connect();
    // The rename was given in lower case and the command is sent in upper case, so the old name
    // must be gone whatever its case.
    expectReply(c, {"ECHO", "x"}, "-ERR unknown command 'ECHO'\r\n");
    expectReply(c, {"say it", "x"}, "$1\r\nx\r\n");
    kelvoFree(c);
    // This message shows that the loglevel option took effect too.
    EXPECT_TRUE(srv.waitForLog("- Accepted connection to " + srv.socketPath()));
    stopServer(srv);

    ServerOptions bad;
    // A bad option gives the same kind of report as a bad line in the file, quoting the directive
    // made from it, including the added quotes.
    bad.args = {"--port", "99999"};
    bad.waitForPing = false;
    TestServer failed = startServerWith(bad);
    int status = failed.waitExit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(failed.log().find(">>> 'port \"99999\"'\nInvalid port\n"), std::string::npos)
        << failed.log();
}

TEST(ConfigStartup, ConfigurationFromStandardInput) {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelvo-stdin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, sock = dir + "/s.sock";
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        // The child must drop its copy of the write end. If the server kept it, its standard input
        // would never reach end of file.
        close(in[1]);
        int logfd = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(logfd, STDOUT_FILENO);
        dup2(logfd, STDERR_FILENO);
        execl(KELVO_SERVER_BIN, KELVO_SERVER_BIN, "-", "--unixsocket", sock.c_str(),
              static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit ends the child without running the exit handlers or
        // flushing the buffers it inherited from the test process.
        _exit(127);
    }
    close(in[0]);
    std::string conf = "port 0\ndir " + dir + "\n";
    ASSERT_EQ(write(in[1], conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
    // Closes the last write end, which gives the server the end of file that completes its
    // configuration.
    close(in[1]);
    kelvoContext *c = nullptr;
    // The socket appears only once the server is up, so failed connections are freed and tried
    // again.
    bool up = waitUntil([&] {
        if (c) kelvoFree(c);
        c = kelvoConnectUnix(sock.c_str());
        return c && !c->err;
    });
    EXPECT_TRUE(up);
    if (up) expectReply(c, {"PING"}, "+PONG\r\n");
    if (c) kelvoFree(c);
    kill(pid, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the server is still running and its pid once it has
    // been reaped.
    bool exited = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!exited) {
        // The fallback for a server that ignores SIGTERM: it is killed and reaped so that no
        // process outlives the test, and the check below still fails because exited is false.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // rmdir removes only an empty directory, so the log has to go first.
    unlink((dir + "/log").c_str());
    rmdir(dir.c_str());
}

} // namespace
