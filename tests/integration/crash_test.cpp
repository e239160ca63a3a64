/* The crash report of a server that receives a fatal signal or fails an assertion, and the
 * watchdog's stack trace of a stuck event loop. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

/* Each piece must appear, in this order, in the log. */
void expectInOrder(const std::string &log, const std::vector<std::string> &pieces) {
    size_t pos = 0;
    for (const auto &p : pieces) {
        size_t at = log.find(p, pos);
        EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << p;
        if (at == std::string::npos) return;
        pos = at + p.size();
    }
}

const std::vector<std::string> kReportBody = {
    "--- STACK TRACE\n",        "--- INFO OUTPUT\n", "# Server\r\nkelvo_version:2.9.11\r\n",
    "# Commandstats\r\n",       "# Keyspace\r\n",    "hash_init_value: ",
    "--- CLIENT LIST OUTPUT\n",
};
const std::vector<std::string> kReportEnd = {
    "--- REGISTERS\n",
    "\nRAX:",
    "\nRIP:",
    "=== KELVO BUG REPORT END. Make sure to include from START to END. ===",
    "  Suspect RAM error? Use kelvo-server --test-memory to veryfy it.",
};

TEST(CrashReport, FatalSignalWritesTheReportAndDiesByIt) {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(sig);
        TestServer srv = startServer();
        kelvoContext *c = srv.connect();
        /* The connection stays open: closing it would make the server read from it, with
         * that client current, at the moment the signal may arrive. */
        expectReply(c, {"SADD", "s", "m"}, ":1\r\n");
        ASSERT_EQ(::kill(srv.pid(), sig), 0);
        int status = srv.waitExit();
        kelvoFree(c);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        std::string log = srv.log();
        std::vector<std::string> pieces = {
            "=== KELVO BUG REPORT START: Cut & paste starting from here ===",
            "    Kelvo 2.9.11 crashed by signal: " + std::to_string(sig) + "\n",
            "    Failed assertion: <no assertion failed> (<no file>:0)\n",
        };
        pieces.insert(pieces.end(), kReportBody.begin(), kReportBody.end());
        pieces.insert(pieces.end(), kReportEnd.begin(), kReportEnd.end());
        expectInOrder(log, pieces);
        EXPECT_NE(log.find("db0:keys=1,expires=0\r\n"), std::string::npos);
        /* No command was running: no current-client section. */
        EXPECT_EQ(log.find("--- CURRENT CLIENT INFO"), std::string::npos);
    }
}

TEST(CrashReport, FailedAssertionNamesItselfAndTheRunningCommand) {
    TestServer srv = startServer();
    kelvoContext *c = srv.connect();
    expectReply(c, {"SADD", "ASSERT", "m"}, ":1\r\n"); /* a key named like DEBUG's argument */
    Reply r(kelvoCommand(c, "DEBUG ASSERT %s", "hello"));
    EXPECT_FALSE(r);
    int status = srv.waitExit();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    std::string log = srv.log();
    std::vector<std::string> pieces = {
        "=== KELVO BUG REPORT START: Cut & paste starting from here ===",
        "=== ASSERTION FAILED CLIENT CONTEXT ===",
        "client->argc = 3\n",
        "client->argv[0] = \"DEBUG\" (refcount: 1)\n",
        "client->argv[2] = \"hello\" (refcount: 1)\n",
        "=== ASSERTION FAILED OBJECT CONTEXT ===",
        "Object type: 0\n",
        "Object raw string len: 5\n",
        "Object raw string content: \"hello\"\n",
        "=== ASSERTION FAILED ===",
        "==> debug.c:",
        " '1 == 2' is not true\n",
        "(forcing SIGSEGV to print the bug report.)",
        "    Kelvo 2.9.11 crashed by signal: 11\n",
        "    Failed assertion: 1 == 2 (debug.c:",
    };
    pieces.insert(pieces.end(), kReportBody.begin(), kReportBody.end());
    pieces.insert(pieces.end(), {"--- CURRENT CLIENT INFO\n", "cmd=debug", "argv[0]: 'DEBUG'\n",
                                 "argv[1]: 'ASSERT'\n", "argv[2]: 'hello'\n",
                                 "key 'ASSERT' found in DB containing the following object:\n",
                                 "Object type: 2\n"});
    pieces.insert(pieces.end(), kReportEnd.begin(), kReportEnd.end());
    expectInOrder(log, pieces);
    /* The header is written once, however many report parts there are. */
    EXPECT_EQ(log.find("BUG REPORT START", log.find("BUG REPORT START") + 1), std::string::npos);
    kelvoFree(c);
}

/* The stack trace names the functions, so that it can be read without the binary. */
TEST(CrashReport, StackTraceNamesTheFunctions) {
    TestServer srv = startServer();
    kelvoContext *c = srv.connect();
    Reply r(kelvoCommand(c, "DEBUG SEGFAULT"));
    EXPECT_FALSE(r);
    int status = srv.waitExit();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    std::string log = srv.log();
    size_t from = log.find("--- STACK TRACE\n"), to = log.find("--- INFO OUTPUT\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string trace = log.substr(from, to - from);
    EXPECT_TRUE(std::regex_search(
        trace,
        std::regex(
            R"(kelvo-server\([A-Za-z0-9_]*debugCommand[A-Za-z0-9_]*\+0x[0-9a-f]+\)\[0x[0-9a-f]+\]\n)")))
        << trace;
    kelvoFree(c);
}

TEST(Watchdog, StuckLoopGetsAStackTraceAndGoesOn) {
    TestServer srv = startServer();
    kelvoContext *c = srv.connect();
    /* Below two cron periods (hz 10: 200 ms) the period is raised to that. */
    expectReply(c, {"CONFIG", "SET", "watchdog-period", "10"}, "+OK\r\n");
    expectReply(c, {"CONFIG", "GET", "watchdog-period"},
                proto::array({proto::bulk("watchdog-period"), proto::bulk("200")}));
    expectReply(c, {"DEBUG", "SLEEP", "1"}, "+OK\r\n"); /* the loop is stuck for 1 s */
    std::string log = srv.log();
    expectInOrder(log,
                  {" | signal handler] (", "\n--- WATCHDOG TIMER EXPIRED ---\n", "--------\n"});
    expectReply(c, {"CONFIG", "SET", "watchdog-period", "0"}, "+OK\r\n");
    expectReply(c, {"CONFIG", "GET", "watchdog-period"},
                proto::array({proto::bulk("watchdog-period"), proto::bulk("0")}));
    size_t reports = 0;
    for (size_t p = 0; (p = log.find("WATCHDOG TIMER EXPIRED", p)) != std::string::npos; p++)
        reports++;
    expectReply(c, {"DEBUG", "SLEEP", "0.5"}, "+OK\r\n"); /* off: no new report */
    expectReply(c, {"PING"}, "+PONG\r\n");
    std::string after = srv.log();
    size_t reportsAfter = 0;
    for (size_t p = 0; (p = after.find("WATCHDOG TIMER EXPIRED", p)) != std::string::npos; p++)
        reportsAfter++;
    EXPECT_EQ(reportsAfter, reports);
    kelvoFree(c);
    stopServer(srv);
}

TEST(ProcTitle, PsShowsTheTitleWithAddressAndPort) {
    TestServer srv = startServer();
    std::ifstream in("/proc/" + std::to_string(srv.pid()) + "/cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cmdline = ss.str();
    std::string expected =
        std::string(KELVO_SERVER_BIN) + " 127.0.0.1:" + std::to_string(srv.port());
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), expected);
    /* The environment moved, it did not vanish: the server still reads it. */
    kelvoContext *c = srv.connect();
    expectReply(c, {"PING"}, "+PONG\r\n");
    kelvoFree(c);
    stopServer(srv);
}

} // namespace
