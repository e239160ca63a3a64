/* CONFIG at run time: SET then GET of every parameter, the refusals with their texts (nothing
 * changed), GET patterns, RESETSTAT, and REWRITE of a file with comments, unmanaged and
 * unknown directives, including a failed rewrite that leaves the file alone, and a start from
 * the rewritten file. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Drives CONFIG over a live connection and checks both its replies and, for REWRITE, the file on
// disk. The fixture's tests share one server whose settings carry over from test to test, so a
// test that changes a parameter puts it back: later ones compare against the defaults. The REWRITE
// tests start servers of their own, because they need a particular configuration file and then
// edit or reload it.
class ConfigCmdTest : public SharedServerTest<ConfigCmdTest, Flush::never> {
  protected:
    // Expects the reply to be exactly one name and value pair, so the name must not be a pattern
    // that matches several parameters. The default argument is evaluated at the call, so a failure
    // is reported at the caller's line and not in here.
    void expectGet(const std::string &name, const std::string &value,
                   std::source_location loc = std::source_location::current()) {
        expectReply(ctx_, {"CONFIG", "GET", name},
                    proto::array({proto::bulk(name), proto::bulk(value)}), loc);
    }
};

// One SET with its outcome: set is the text sent, get the text read back, which may be normalized,
// and restore the text that puts the parameter back afterwards.
struct RoundTrip {
    std::string name, set, get, restore;
};

TEST_F(ConfigCmdTest, SetThenGetRoundTripsEveryParameter) {
    const std::string dir = srv_->dir();
    // GET prints plain numbers whatever unit was sent: "1gb" is 1024 to the third power,
    // 1073741824, while "2G" without the b is decimal, 2000000000. A buffer limit names only the
    // classes it changes, but GET lists all three: "pubsub 64mb 16mb 30" leaves normal and slave
    // as they were and reads back 67108864 16777216 for pubsub. The event flags come back in a
    // fixed order, so "Ex" is read as "xE". dir is set to its current value, so the server stays
    // where it is.
    const RoundTrip cases[] = {
        {"dbfilename", "other.rdb", "other.rdb", "dump.rdb"},
        {"masterauth", "pw", "pw", ""},
        {"maxmemory", "1073741824", "1073741824", "0"},
        {"maxmemory", "1gb", "1073741824", "0"}, /* the units of the file */
        {"maxmemory", "2G", "2000000000", "0"},
        {"repl-backlog-size", "16kb", "16384", "1mb"},
        {"hash-max-ziplist-value", "1k", "1000", "64"},
        {"maxmemory-samples", "7", "7", "3"},
        {"timeout", "300", "300", "0"},
        {"tcp-keepalive", "60", "60", "0"},
        {"auto-aof-rewrite-percentage", "50", "50", "100"},
        {"auto-aof-rewrite-min-size", "2048", "2048", "1048576"},
        {"hash-max-ziplist-entries", "100", "100", "512"},
        {"hash-max-ziplist-value", "32", "32", "64"},
        {"list-max-ziplist-entries", "100", "100", "512"},
        {"list-max-ziplist-value", "32", "32", "64"},
        {"set-max-intset-entries", "100", "100", "512"},
        {"zset-max-ziplist-entries", "100", "100", "128"},
        {"zset-max-ziplist-value", "32", "32", "64"},
        {"lua-time-limit", "100", "100", "5000"},
        {"slowlog-log-slower-than", "-5", "-5", "10000"},
        {"slowlog-max-len", "3", "3", "128"},
        {"repl-ping-slave-period", "2", "2", "10"},
        {"repl-timeout", "30", "30", "60"},
        {"repl-backlog-size", "2048", "16384", "1048576"}, /* never below 16384 */
        {"repl-backlog-ttl", "0", "0", "3600"},
        {"maxclients", "5000", "5000", "10000"},
        {"maxclients", "10100", "10100", "10000"}, /* raised: the event loop grows */
        {"watchdog-period", "500", "500", "0"},
        {"slave-priority", "5", "5", "100"},
        {"min-slaves-max-lag", "3", "3", "10"},
        {"min-slaves-to-write", "2", "2", "0"},
        {"hz", "50", "50", "10"},
        {"hz", "0", "1", "10"},      /* clamped, silently */
        {"hz", "1000", "500", "10"}, /* clamped, silently */
        {"cluster-node-timeout", "5", "5", "15"},
        {"no-appendfsync-on-rewrite", "yes", "yes", "no"},
        {"slave-serve-stale-data", "NO", "no", "yes"},
        {"slave-read-only", "no", "no", "yes"},
        {"stop-writes-on-bgsave-error", "no", "no", "yes"},
        {"rdbcompression", "no", "no", "yes"},
        {"repl-disable-tcp-nodelay", "yes", "yes", "no"},
        {"aof-rewrite-incremental-fsync", "no", "no", "yes"},
        {"maxmemory-policy", "allkeys-lru", "allkeys-lru", "volatile-lru"},
        {"maxmemory-policy", "NOEVICTION", "noeviction", "volatile-lru"},
        {"appendfsync", "always", "always", "everysec"},
        {"save", "900 1 300 10", "900 1 300 10", ""}, /* started from a file: none */
        {"save", "", "", ""},
        {"dir", dir, dir, dir},
        {"loglevel", "verbose", "verbose", "notice"},
        {"client-output-buffer-limit", "pubsub 64mb 16mb 30",
         "normal 0 0 0 slave 268435456 67108864 60 pubsub 67108864 16777216 30",
         "pubsub 32mb 8mb 60"},
        {"client-output-buffer-limit", "normal 1 2 3 pubsub 4 5 6",
         "normal 1 2 3 slave 268435456 67108864 60 pubsub 4 5 6",
         "normal 0 0 0 pubsub 33554432 8388608 60"},
        {"notify-keyspace-events", "Ex", "xE", ""},
        {"notify-keyspace-events", "KA", "AK", ""},
    };
    // Some parameters appear several times, and a row is undone before the next one runs, so a row
    // never starts from the value of another.
    for (const auto &c : cases) {
        // Names the row in a failure message, since the checks in the loop share the same lines.
        SCOPED_TRACE(c.name + " " + c.set);
        expectReply(ctx_, {"CONFIG", "SET", c.name, c.set}, "+OK\r\n");
        expectGet(c.name, c.get);
        // Not just tidying: the pattern test expects maxmemory-samples 3 and volatile-lru, and the
        // refusal test expects the default buffer limits.
        expectReply(ctx_, {"CONFIG", "SET", c.name, c.restore}, "+OK\r\n");
    }
    /* The name is matched in any case by SET, exactly by GET. */
    expectReply(ctx_, {"CONFIG", "SET", "MaxMemory-Samples", "4"}, "+OK\r\n");
    // Reading the lower-case name shows that the mixed-case SET reached the same parameter.
    expectGet("maxmemory-samples", "4");
    expectReply(ctx_, {"CONFIG", "GET", "MAXMEMORY-SAMPLES"}, "*0\r\n");
    expectReply(ctx_, {"CONFIG", "SET", "maxmemory-samples", "3"}, "+OK\r\n");
}

TEST_F(ConfigCmdTest, PasswordTakesEffectAtOnceAndEmptyRemovesIt) {
    expectReply(ctx_, {"CONFIG", "SET", "requirepass", "s3cret"}, "+OK\r\n");
    // Opened after the password was set and never authenticated, so it shows both the refusal and,
    // later, the effect of removing the password.
    kelvoContext *other = srv_->connect();
    expectReply(other, {"PING"}, "-NOAUTH Authentication required.\r\n");
    // The connection that set the password authenticates before it goes on with CONFIG; having set
    // it is not relied on as a login.
    expectReply(ctx_, {"AUTH", "s3cret"}, "+OK\r\n");
    expectGet("requirepass", "s3cret");
    // Also needed by the later tests, which send no AUTH and would be refused on the shared
    // server.
    expectReply(ctx_, {"CONFIG", "SET", "requirepass", ""}, "+OK\r\n");
    // The same connection is served again without having sent AUTH: the password is checked when a
    // command arrives, not only when a client connects.
    expectReply(other, {"PING"}, "+PONG\r\n");
    expectGet("requirepass", "");
    kelvoFree(other);
}

// The error text is kept without its "ERR " prefix, which the loop adds.
struct BadSet {
    std::string name, value, error;
};

TEST_F(ConfigCmdTest, BadValuesAreRefusedAndChangeNothing) {
    const std::string big(513, 'p');
    // Builds the common refusal from the two inputs; "hz" with "-1" gives "Invalid argument '-1'
    // for CONFIG SET 'hz'". Rows with another text are written out in full.
    auto invalid = [](const std::string &name, const std::string &value) {
        return BadSet{name, value,
                      "Invalid argument '" + value + "' for CONFIG SET '" + name + "'"};
    };
    /* Started with options, the server has no save points: give it some to keep. */
    expectReply(ctx_, {"CONFIG", "SET", "save", "3600 1 300 100 60 10000"}, "+OK\r\n");
    // Several values are right at first and wrong later, to catch a parser that applies as it
    // reads. "900 1 300" has one full save pair and then half of another; "normal 1 2 3 pubsub 1 2
    // -3" has a good class before a bad one. Neither may leave its good part behind. The port row
    // gets the same reply as a made-up name, as SET does not support it.
    const BadSet cases[] = {
        invalid("maxmemory", "-1"),
        invalid("maxmemory", "1gbx"),
        invalid("maxmemory", "gb"),
        invalid("timeout", "x"),
        invalid("timeout", "-1"),
        invalid("hz", "-1"),
        invalid("maxmemory-samples", "0"),
        invalid("maxmemory-policy", "lru"),
        invalid("maxclients", "0"),
        invalid("appendfsync", "sometimes"),
        invalid("appendonly", "maybe"),
        invalid("save", "900"),
        invalid("save", "900 x"),
        invalid("save", "0 1"),
        invalid("save", "900 -1"),
        invalid("save", "900 1 300"),
        invalid("client-output-buffer-limit", "slave 256xb 64mb 60"),
        invalid("client-output-buffer-limit", "slave 256mb 64mb 60s"),
        invalid("client-output-buffer-limit", "master 1 2 3"),
        invalid("client-output-buffer-limit", "normal 1 2"),
        invalid("client-output-buffer-limit", "normal 1 2 3 pubsub 1 2 -3"),
        invalid("loglevel", "chatty"),
        invalid("rdbcompression", "maybe"),
        invalid("notify-keyspace-events", "Q"),
        invalid("repl-timeout", "0"),
        invalid("repl-ping-slave-period", "0"),
        invalid("repl-backlog-size", "0"),
        invalid("cluster-node-timeout", "0"),
        invalid("watchdog-period", "-1"),
        invalid("slowlog-max-len", "-1"),
        invalid("min-slaves-to-write", "-1"),
        invalid("requirepass", big),
        {"dbfilename", "a/b.rdb", "dbfilename can't be a path, just a filename"},
        {"dir", "/nonexistent/dir", "Changing directory: No such file or directory"},
        {"nosuch", "1", "Unsupported CONFIG parameter: nosuch"},
        {"port", "1234", "Unsupported CONFIG parameter: port"},
    };
    // A value that none of the refused save rows contains, so finding it again afterwards proves
    // that they neither replaced nor cleared the list.
    expectReply(ctx_, {"CONFIG", "SET", "save", "100 1"}, "+OK\r\n");
    for (const auto &c : cases) {
        // Cut to 40 characters because one value is 513 long.
        SCOPED_TRACE(c.name + " " + c.value.substr(0, 40));
        expectReply(ctx_, {"CONFIG", "SET", c.name, c.value}, proto::error("ERR " + c.error));
    }
    /* Nothing was applied, in part or in whole. */
    expectGet("save", "100 1");
    // The normal class still reads 0 0 0, although one refused value held a valid setting for it.
    expectGet("client-output-buffer-limit",
              "normal 0 0 0 slave 268435456 67108864 60 pubsub 33554432 8388608 60");
    expectGet("maxmemory", "0");
    // A failed change of directory must leave both the reported directory and the server where
    // they were.
    expectGet("dir", srv_->dir());
    expectGet("requirepass", "");
    // Back to no save points, the state this server started in.
    expectReply(ctx_, {"CONFIG", "SET", "save", ""}, "+OK\r\n");
}

TEST_F(ConfigCmdTest, GetPatternsAndSubcommands) {
    // The hyphen in the pattern keeps plain maxmemory out. The pairs are compared in order, so the
    // order in which the server lists its parameters matters here.
    expectReply(ctx_, {"CONFIG", "GET", "maxmemory-*"},
                proto::array({proto::bulk("maxmemory-samples"), proto::bulk("3"),
                              proto::bulk("maxmemory-policy"), proto::bulk("volatile-lru")}));
    Reply all = command(ctx_, {"CONFIG", "GET", "*"});
    ASSERT_EQ(all->type, KELVO_REPLY_ARRAY);
    std::set<std::string> names;
    // The reply alternates names and values, so a step of two picks out the names.
    for (size_t i = 0; i < all->elements; i += 2)
        names.insert(all->element[i]->str);
    // 56 parameters with a name and a value make 112 elements. The set drops repeats, so its size
    // of 56 shows that no name is listed twice. A parameter added to or removed from GET changes
    // both numbers.
    EXPECT_EQ(all->elements, 112u);
    EXPECT_EQ(names.size(), 56u);
    expectGet("unixsocketperm", "0");
    expectGet("slaveof", "");
    expectGet("bind", "127.0.0.1");
    expectGet("unixsocket", srv_->socketPath());
    expectGet("appendonly", "no");
    expectReply(ctx_, {"CONFIG", "GET", "nosuch*"}, "*0\r\n");

    expectReply(ctx_, {"CONFIG", "GET"}, "-ERR Wrong number of arguments for CONFIG GET\r\n");
    // The subcommand is echoed as it was typed, here in lower case.
    expectReply(ctx_, {"CONFIG", "set", "a"}, "-ERR Wrong number of arguments for CONFIG set\r\n");
    expectReply(ctx_, {"CONFIG", "RESETSTAT", "x"},
                "-ERR Wrong number of arguments for CONFIG RESETSTAT\r\n");
    expectReply(ctx_, {"CONFIG", "REWRITE", "x"},
                "-ERR Wrong number of arguments for CONFIG REWRITE\r\n");
    expectReply(ctx_, {"CONFIG", "FOO"},
                "-ERR CONFIG subcommand must be one of GET, SET, RESETSTAT\r\n");
    // With no subcommand at all the refusal is the general one for a wrong argument count, which
    // has a different wording and names the command in lower case.
    expectReply(ctx_, {"CONFIG"}, "-ERR wrong number of arguments for 'config' command\r\n");
}

TEST_F(ConfigCmdTest, ResetstatZeroesTheCounters) {
    // Gives the command statistics an entry to lose; without it the last check of this test could
    // pass with no reset at all.
    expectReply(ctx_, {"EXISTS", "nokey"}, ":0\r\n");
    expectReply(ctx_, {"CONFIG", "RESETSTAT"}, "+OK\r\n");
    Reply stats = command(ctx_, {"INFO", "stats"});
    std::string s = stats.str();
    /* RESETSTAT itself is counted once it returns. */
    EXPECT_NE(s.find("\r\ntotal_commands_processed:1\r\n"), std::string::npos) << s;
    // Zero although this connection is open: it was accepted before the reset, and the counter
    // records arrivals, not open clients.
    EXPECT_NE(s.find("\r\ntotal_connections_received:0\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\r\nkeyspace_misses:0\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\r\nexpired_keys:0\r\n"), std::string::npos) << s;
    Reply cmds = command(ctx_, {"INFO", "commandstats"});
    std::string c = cmds.str();
    // The one call is RESETSTAT itself. The comma ends the number, so calls=10 does not match.
    EXPECT_NE(c.find("cmdstat_config:calls=1,"), std::string::npos) << c;
    // The first INFO has finished and is counted; the one building this reply is not.
    EXPECT_NE(c.find("cmdstat_info:calls=1,"), std::string::npos) << c;
    // The entry is gone altogether, not merely set to zero.
    EXPECT_EQ(c.find("cmdstat_exists"), std::string::npos) << c;
}

TEST(ConfigRewrite, KeepsWhatItDoesNotManageAndUpdatesWhatItDoes) {
    ServerOptions o;
    // Covers the kinds of line a rewrite meets: a comment, values to be changed, a managed value
    // left alone, directives to be carried over and a run of two blank lines.
    o.config = {"# operator note: keep me",
                "timeout 5",
                "rename-command FLUSHALL \"\"",
                "appendfilename \"mine.aof\"",
                "min-slaves-max-lag 7",
                "",
                "",
                "maxmemory-samples 5"};
    TestServer srv = startServerWith(o);
    kelvoContext *c = srv.connect();
    const std::string path = srv.dir() + "/kelvo.conf";
    {
        /* Lines the operator added by hand since the start. */
        std::ofstream out(path, std::ios::app);
        // The running server never read these lines, so they can survive only if REWRITE works
        // from the file on disk and keeps directives it does not know.
        out << "frobnicate yes\nsentinel monitor mymaster 127.0.0.1 6379 2\n";
    }
    // Three different cases: timeout is in the file and changes, maxmemory-samples is in the file
    // and goes back to its default, and maxmemory is set to a new value without a line among the
    // options above.
    expectReply(c, {"CONFIG", "SET", "timeout", "9"}, "+OK\r\n");
    expectReply(c, {"CONFIG", "SET", "maxmemory-samples", "3"}, "+OK\r\n");
    expectReply(c, {"CONFIG", "SET", "maxmemory", "1048576"}, "+OK\r\n");
    expectReply(c, {"CONFIG", "REWRITE"}, "+OK\r\n");

    std::string text = readFile(path);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // Finds a whole line, not a part of one, and gives its position or -1 when it is absent, so
    // positions can be compared below.
    auto index = [&](const std::string &line) {
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i] == line) return static_cast<int>(i);
        return -1;
    };
    for (const char *kept :
         {"# operator note: keep me", "rename-command FLUSHALL \"\"", "appendfilename \"mine.aof\"",
          "min-slaves-max-lag 7", "frobnicate yes", "sentinel monitor mymaster 127.0.0.1 6379 2"})
        EXPECT_GE(index(kept), 0) << kept << "\n" << text;
    /* In place: the timeout line keeps its position after the note, the samples line (back at
     * its default) too; the new limit goes after the marker, in memory form. */
    EXPECT_EQ(index("timeout 9"), index("# operator note: keep me") + 1) << text;
    // Two lines further on and not three: the two blank lines between them were reduced to one.
    EXPECT_EQ(index("maxmemory-samples 3"), index("min-slaves-max-lag 7") + 2) << text;
    // Checked with an assertion first, because with -1 as the marker the position check after it
    // would prove nothing.
    int marker = index("# Generated by CONFIG REWRITE");
    ASSERT_GE(marker, 0) << text;
    // 1048576 bytes is written as 1mb. A missing line gives -1, which is not beyond the marker, so
    // that fails here too.
    EXPECT_GT(index("maxmemory 1mb"), marker) << text;
    // The directory line comes first in the file and is written in quotes.
    EXPECT_EQ(index("dir \"" + srv.dir() + "\""), 0) << text;
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << text; /* blank runs collapsed */

    /* A rewrite that cannot complete replies the error and leaves the file as it was. */
    std::string blocker = path + ".tmp-rewrite-" + std::to_string(srv.pid());
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    expectReply(c, {"CONFIG", "SET", "timeout", "11"}, "+OK\r\n");
    expectReply(c, {"CONFIG", "REWRITE"}, "-ERR Rewriting config file: Is a directory\r\n");
    // Compared with the text of the first rewrite, so the timeout of 11, set in memory only, must
    // not be in the file.
    EXPECT_EQ(readFile(path), text);
    // rmdir works only on an empty directory, so this also shows that the failed rewrite put
    // nothing inside.
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    kelvoFree(c);
    stopServer(srv);
}

/* The rewritten file is what the next start reads: a renamed command stays renamed and a value
 * set at run time is there, whatever file the operator's lines came from. */
TEST(ConfigRewrite, NextStartKeepsTheRenamedCommandAndTheNewValues) {
    ServerOptions o;
    o.unixSocket = false; /* no per-directory socket line, so that the file can be reused */
    // An empty new name disables a command, while a real one moves it. Both forms have to survive
    // the rewrite.
    o.config = {"rename-command FLUSHALL \"\"", "rename-command DEBUG nodebug"};
    TestServer first = startServerWith(o);
    kelvoContext *c = first.connect();
    expectReply(c, {"CONFIG", "SET", "timeout", "9"}, "+OK\r\n");
    expectReply(c, {"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"}, "+OK\r\n");
    expectReply(c, {"CONFIG", "REWRITE"}, "+OK\r\n");
    kelvoFree(c);
    // Read while the first server is running, for use after it has stopped.
    const int port = first.port();
    // The first server must be gone before the second can listen on the same port; 0 also confirms
    // a clean exit.
    ASSERT_EQ(first.stop(), 0);

    /* The second server reads the rewritten file through an include and takes its port. */
    ServerOptions again;
    again.unixSocket = false;
    again.args = {"--port", std::to_string(port)};
    again.config = {"include \"" + first.dir() + "/kelvo.conf\""};
    TestServer second = startServerWith(again);
    c = second.connect();
    // Disabled and renamed commands give the same reply under their old names, as if they had
    // never existed.
    expectReply(c, {"FLUSHALL"}, "-ERR unknown command 'FLUSHALL'\r\n");
    expectReply(c, {"DEBUG", "DIGEST"}, "-ERR unknown command 'DEBUG'\r\n");
    // The digest itself is not compared. A status reply is enough to show that the new name
    // reaches the command, and in upper case as well.
    Reply r = command(c, {"NODEBUG", "DIGEST"});
    EXPECT_EQ(r->type, KELVO_REPLY_STATUS) << describeReply(r.get());
    // Both values were set only at run time in the first server, so they can have come only
    // through the rewritten file.
    expectReply(c, {"CONFIG", "GET", "timeout"},
                proto::array({proto::bulk("timeout"), proto::bulk("9")}));
    expectReply(c, {"CONFIG", "GET", "maxmemory-policy"},
                proto::array({proto::bulk("maxmemory-policy"), proto::bulk("allkeys-lru")}));
    kelvoFree(c);
    stopServer(second);
}

} // namespace
