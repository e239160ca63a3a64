/* kelvo-check-aof and kelvo-check-rdb on files the tests damage: cut at every byte, garbage
 * appended, bits flipped. The tools must find the first damaged command or entry where it
 * starts, count what precedes it, agree with the server's own loaders, and --fix must leave
 * a file the server loads with everything before the cut, the cut bytes saved aside. The
 * loaders' messages name the file, the offset and the tool. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "persist_util.h"

using namespace persist;

namespace {

using proto::request;

std::string tool(const char *name) {
    return std::filesystem::path(KELVO_SERVER_BIN).parent_path().string() + "/" + name;
}

struct ToolRun {
    int code = -1; /* exit status; -1 when the tool did not exit normally */
    std::string out, err;
};

/* Runs a tool to its end with the given standard input (not a terminal). */
ToolRun runTool(const std::vector<std::string> &argv, const std::string &input = "") {
    ToolRun r;
    char outPath[] = "/tmp/kelvo-check-out-XXXXXX";
    char errPath[] = "/tmp/kelvo-check-err-XXXXXX";
    char inPath[] = "/tmp/kelvo-check-in-XXXXXX";
    int outFd = mkstemp(outPath), errFd = mkstemp(errPath), inFd = mkstemp(inPath);
    if (outFd < 0 || errFd < 0 || inFd < 0) return r;
    if (write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return r;
    lseek(inFd, 0, SEEK_SET);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inFd, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    r.code = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    for (int fd : {outFd, errFd, inFd})
        close(fd);
    for (const char *p : {outPath, errPath, inPath})
        unlink(p);
    return r;
}

/* A file built command by command, with where each command starts. */
struct Aof {
    std::string bytes;
    std::vector<size_t> starts;
    void add(const std::vector<std::string> &argv) {
        starts.push_back(bytes.size());
        bytes += request(argv);
    }
    /* Commands that start before offset, and where the last of them starts. */
    size_t commandsBefore(size_t offset) const {
        size_t n = 0;
        while (n < starts.size() && starts[n] < offset)
            n++;
        return n;
    }
};

Aof smallAof() {
    Aof a;
    a.add({"SELECT", "0"});
    a.add({"SET", "k", "v"});
    a.add({"RPUSH", "l", "a", "bb", ""});
    a.add({"HMSET", "h", "f", "12"});
    a.add({"INCR", "n"});
    a.add({"SET", "crlf", "x\r\ny"});
    return a;
}

class CheckAofTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvo-check-aof-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/appendonly.aof";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    ToolRun check(const std::string &bytes, std::vector<std::string> opts = {}) {
        writeFile(file_, bytes);
        std::vector<std::string> argv = {tool("kelvo-check-aof")};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back(file_);
        return runTool(argv);
    }
    std::string valid(size_t commands, size_t bytes) {
        return file_ + ": valid, " + std::to_string(commands) + " commands in " +
               std::to_string(bytes) + " bytes\n";
    }
    std::string damaged(const std::string &what, size_t at, size_t commands, size_t size) {
        return file_ + ": " + what + " at byte offset " + std::to_string(at) + "\n" +
               std::to_string(commands) + " commands in " + std::to_string(at) +
               " bytes precede it; " + std::to_string(size - at) +
               " bytes from there to the end\nRun kelvo-check-aof --fix " + file_ +
               " to cut the file there\n";
    }
    std::string dir_, file_;
};

/* Cut at every byte: at a command boundary the prefix is valid; anywhere else the report
 * names the boundary before the cut and counts the commands before it. */
TEST_F(CheckAofTest, EveryTruncationIsFoundAtTheStartOfItsCommand) {
    Aof a = smallAof();
    for (size_t len = 0; len <= a.bytes.size(); len++) {
        SCOPED_TRACE(len);
        ToolRun r = check(a.bytes.substr(0, len));
        size_t n = a.commandsBefore(len);
        bool boundary = len == a.bytes.size() || (n < a.starts.size() && a.starts[n] == len);
        if (boundary) {
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.out, valid(n, len));
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_EQ(r.out,
                      damaged("the file ends inside a command", a.starts[n - 1], n - 1, len));
        }
        ASSERT_EQ(r.err, "");
    }
}

/* An argument big enough for the parser's separate path, cut in its header, its bytes and
 * its final CRLF. */
TEST_F(CheckAofTest, BigArgumentsAreCheckedAndCutAlike) {
    Aof a = smallAof();
    size_t big = a.bytes.size();
    a.add({"SET", "big", std::string(100000, 'x')});
    a.add({"GET", "big"});
    size_t last = a.starts.back();
    EXPECT_EQ(check(a.bytes).out, valid(8, a.bytes.size()));
    for (size_t len : {big + 20, big + 30, big + 50000, last - 1}) {
        SCOPED_TRACE(len);
        ToolRun r = check(a.bytes.substr(0, len));
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, damaged("the file ends inside a command", big, 6, len));
    }
    /* A damaged CRLF after the big argument is damage too. */
    std::string bad = a.bytes;
    bad[last - 1] = 'X';
    EXPECT_EQ(check(bad).out,
              damaged("a command not framed as the server writes it", big, 6, bad.size()));
}

/* What follows a good file, and where the report puts it; the server refuses each file at
 * start-up too, with the offset the tool gives. */
TEST_F(CheckAofTest, DamageIsNamedWhereItStartsAndTheServerAgrees) {
    const std::string good = smallAof().bytes;
    struct Case {
        std::string tail, what;
    };
    const Case cases[] = {
        {"garbage\r\n", "not a command in the multibulk form"},
        {"*2\r\nxx\r\n", "malformed command"},
        {"*3\r\x0b$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n",
         "a command not framed as the server writes it"},
        {"*0\r\n", "a command without arguments"},
        {request({"NOSUCH", "x"}), "unknown command 'NOSUCH'"},
        {request({"DEL"}), "wrong number of arguments for 'DEL'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tail);
        std::string file = good + c.tail + request({"SET", "after", "1"});
        ToolRun r = check(file);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, damaged(c.what, good.size(), 6, file.size()));

        PlantedDir dir;
        dir.plant("appendonly.aof", file);
        expectStartupFailure(dir, {"appendonly yes"},
                             "AOF file appendonly.aof, command at byte offset " +
                                 std::to_string(good.size()) +
                                 ": run 'kelvo-check-aof --fix appendonly.aof' to cut the file "
                                 "back to its last complete command");
    }
}

/* A flipped bit never hides the commands before it: the report, when there is one, starts
 * at or after the command holding the flip, and the tool never fails otherwise. */
TEST_F(CheckAofTest, BitFlipsAreReportedNoEarlierThanTheirCommand) {
    Aof a = smallAof();
    for (size_t i = 0; i < a.bytes.size(); i++) {
        SCOPED_TRACE(i);
        std::string bad = a.bytes;
        bad[i] ^= 0x04;
        ToolRun r = check(bad);
        ASSERT_TRUE(r.code == 0 || r.code == 1) << r.err;
        if (r.code == 0) continue;
        size_t holder = a.commandsBefore(i + 1) - 1;
        size_t at = std::stoul(r.out.substr(r.out.find(" at byte offset ") + 16));
        EXPECT_GE(at, a.starts[holder]) << r.out;
    }
}

/* --fix saves the cut bytes, truncates, and the server then loads every complete command. */
TEST_F(CheckAofTest, FixCutsBackToTheLastCompleteCommandAndKeepsTheRest) {
    Aof a = smallAof();
    std::string cut = request({"SET", "lost", "value"}).substr(0, 15);
    std::string file = a.bytes + cut;

    ToolRun refused = check(file, {"--fix"}); /* standard input is not a terminal */
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "Not cutting without confirmation: standard input is not a terminal "
                           "(add --yes)\n");
    EXPECT_EQ(readFile(file_), file);

    ToolRun r = check(file, {"--fix", "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string backup = file_ + ".cut-" + std::to_string(a.bytes.size());
    EXPECT_NE(r.out.find("Cut 15 bytes (saved in " + backup + "); " + file_ +
                         " now holds 6 "
                         "commands in " +
                         std::to_string(a.bytes.size()) + " bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readFile(file_), a.bytes);
    EXPECT_EQ(readFile(backup), cut);
    EXPECT_EQ(runTool({tool("kelvo-check-aof"), file_}).out, valid(6, a.bytes.size()));

    TestServer srv = startServer({}, {"appendonly yes", "dir " + dir_});
    ASSERT_TRUE(srv.running());
    kelvoContext *c = srv.connect();
    expectReply(c, {"GET", "crlf"}, proto::bulk("x\r\ny"));
    expectReply(c, {"LRANGE", "l", "0", "-1"},
                proto::array({proto::bulk("a"), proto::bulk("bb"), proto::bulk("")}));
    expectReply(c, {"GET", "lost"}, proto::nil());
    kelvoFree(c);
    stopServer(srv);
}

/* A transaction the file never closes is cut before its MULTI. */
TEST_F(CheckAofTest, OpenTransactionIsCutAtItsMulti) {
    Aof a = smallAof();
    size_t multi = a.bytes.size();
    a.add({"MULTI"});
    a.add({"SET", "in", "tx"});
    ToolRun probe = check(a.bytes);
    if (probe.out.find("unknown command 'MULTI'") != std::string::npos)
        GTEST_SKIP() << "needs MULTI";
    EXPECT_EQ(probe.out, damaged("a transaction (MULTI) that the file never closes with EXEC",
                                 multi, 6, a.bytes.size()));
    a.add({"EXEC"});
    EXPECT_EQ(check(a.bytes).out, valid(9, a.bytes.size()));
}

/* A snapshot saved by a server: every type in both encodings, or (small) one key of each
 * type and an expire time, few enough bytes to damage each in turn. */
std::string savedSnapshot(bool checksum = true, bool small = false) {
    TestServer srv = startServer({}, {checksum ? "rdbchecksum yes" : "rdbchecksum no"});
    kelvoContext *c = srv.connect();
    if (small) {
        for (const std::vector<std::string> &argv :
             std::vector<std::vector<std::string>>{{"SET", "s", "v"},
                                                   {"RPUSH", "l", "a", "1"},
                                                   {"SADD", "i", "1", "2"},
                                                   {"ZADD", "z", "1.5", "m"},
                                                   {"HMSET", "h", "f", "v"},
                                                   {"SET", "t", "12"},
                                                   {"PEXPIRE", "t", "100000000"}})
            run(c, argv);
    } else {
        fillEveryEncoding(c);
    }
    expectReply(c, {"SAVE"}, "+OK\r\n");
    std::string bytes = readFile(srv.dir() + "/dump.rdb");
    kelvoFree(c);
    stopServer(srv);
    return bytes;
}

class CheckRdbTest : public CheckAofTest {
  protected:
    ToolRun check(const std::string &bytes) {
        writeFile(file_, bytes);
        return runTool({tool("kelvo-check-rdb"), file_});
    }
};

TEST_F(CheckRdbTest, ValidFileIsDescribed) {
    std::string rdb = savedSnapshot();
    ToolRun r = check(rdb);
    EXPECT_EQ(r.code, 0) << r.err;
    char sum[17];
    unsigned long long stored = 0;
    for (int i = 7; i >= 0; i--)
        stored = (stored << 8) | static_cast<unsigned char>(rdb[rdb.size() - 8 + i]);
    snprintf(sum, sizeof(sum), "%016llx", stored);
    EXPECT_EQ(r.out, file_ + ": format version 6, " + std::to_string(rdb.size()) +
                         " bytes\n"
                         "db0: 62 keys, 2 with an expire time\n"
                         "db3: 5 keys, 0 with an expire time\n"
                         "string (raw): 57\n"
                         "string (int): 1\n"
                         "list (linkedlist): 1\n"
                         "list (ziplist): 2\n"
                         "set (hashtable): 1\n"
                         "set (intset): 1\n"
                         "zset (ziplist): 1\n"
                         "zset (skiplist): 1\n"
                         "hash (hashtable): 1\n"
                         "hash (ziplist): 1\n"
                         "checksum: CRC-64 " +
                         sum + " matches\nvalid\n");
    ToolRun off = check(savedSnapshot(false));
    EXPECT_EQ(off.code, 0);
    EXPECT_NE(off.out.find("checksum: not checked (the file was saved with checksums off)\n"),
              std::string::npos)
        << off.out;
}

/* Every cut and every single-bit flip is found (the CRC-64 catches any flip the structure
 * does not), the tool exits 1 and never crashes; garbage after the checksum is named. */
TEST_F(CheckRdbTest, EveryTruncationAndBitFlipIsFound) {
    std::string rdb = savedSnapshot(true, true);
    for (size_t len = 0; len < rdb.size(); len++) {
        SCOPED_TRACE(len);
        ToolRun r = check(rdb.substr(0, len));
        ASSERT_EQ(r.code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(" of " + std::to_string(len) + " bytes read\n"), std::string::npos)
            << r.out;
    }
    for (size_t i = 0; i < rdb.size(); i++) {
        SCOPED_TRACE(i);
        std::string bad = rdb;
        bad[i] ^= static_cast<char>(1 << (i % 8));
        ToolRun r = check(bad);
        ASSERT_EQ(r.code, 1) << r.out << r.err;
    }
    ToolRun r = check(rdb + "junk");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("4 bytes follow the end of the snapshot at byte offset " +
                         std::to_string(rdb.size())),
              std::string::npos)
        << r.out;
}

/* A damaged value: the tool names its key and the entry's offset, and the server's log line
 * gives the same offset and sends the user to the tool. */
TEST_F(CheckRdbTest, DamagedValueIsNamedByKeyAndOffsetAlikeByToolAndServer) {
    /* db 0, then "a" -> "x", then the list "bad" whose length says 5 with 1 element. */
    std::string head("KELVO0006\xfe\x00\x00\x01"
                     "a\x01x",
                     16);
    std::string bad("\x01\x03"
                    "bad\x05\x01y",
                    8);
    std::string file = head + bad + "\xff" + std::string(8, '\0');
    ToolRun r = check(file);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              file_ + ": damaged or truncated value at byte offset 16, key \"bad\"\n");

    PlantedDir dir;
    dir.plant("dump.rdb", file);
    expectStartupFailure(dir, {},
                         "RDB file dump.rdb, byte offset 16: run 'kelvo-check-rdb dump.rdb' for "
                         "details");
}

} // namespace
