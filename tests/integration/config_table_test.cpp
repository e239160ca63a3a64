/* Every directive, one row each: its default as CONFIG GET shows it on a server started
 * without a file, the shipped kelvo.conf stating the same defaults, a SET -> GET -> REWRITE ->
 * restart round trip, and a bad value refused alike by the file (the fatal report, status 1)
 * and by CONFIG SET (nothing changed). A directive added to the server and not here fails the
 * first test. */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// A single table of rows drives four tests, each of which starts its own servers through the
// harness. Two tests compare the complete CONFIG GET map with one built from the table, so a
// missing, extra or changed parameter shows up as a difference. The other two walk the rows and
// use the row's kind to choose which steps apply and which reply to expect. The round trip depends
// on its order: set all values, rewrite, stop the first server, then start a second on the same
// port from the rewritten file.
const std::string kMemoryError =
    "argument must be a number with an optional unit (k, kb, m, mb, g, gb)";
// These texts are shared by several rows. Plain number directives such as timeout take no unit and
// report this one, while size-like directives report the memory text.
const std::string kNumberError = "argument must be a number";
const std::string kYesNoError = "argument must be 'yes' or 'no'";

/* Where a directive lives. */
enum Where {
    // Rows of this kind are the only ones whose changed value is expected to survive REWRITE and a
    // restart.
    kFileAndSet,   /* file directive, CONFIG SET, rewritten */
    // CONFIG SET refuses these by name, whatever the value, so their rows leave set and got empty
    // and give only a bad value for the file.
    kFileOnly,     /* file directive, not settable at run time */
    kNotRewritten, /* file directive and CONFIG SET; CONFIG REWRITE keeps its lines as written */
    // Skipped wherever a configuration file is involved: it is not looked for in the shipped file,
    // and its bad value is not tried at start-up. Its row therefore has an empty fileError.
    kSetOnly,      /* CONFIG SET only */
};

// The rows are filled by position, so the order of the fields matters. An empty string means
// different things by field: in def it is a real default, in set it leaves the row out of the
// round trip, and in bad it leaves the row out of the refusal test.
struct Directive {
    std::string name;
    Where where;
    std::string def;           /* CONFIG GET without a file ("-": not listed by CONFIG GET) */
    // The two differ when the server normalizes its input: 1k is shown as 1000 but 16kb as 16384,
    // NO comes back as no, and the event classes Ex come back as xE.
    std::string set, got;      /* a valid value other than the default and what GET then shows */
    std::string bad;           /* a value the file and CONFIG SET refuse ("": none) */
    std::string fileError;     /* the file's text for it */
    // Only dbfilename fills this in. For the other rows the refusal test builds the text from the
    // value and the name, as in "Invalid argument '10s' for CONFIG SET 'timeout'".
    std::string setError = ""; /* CONFIG SET's text when not "Invalid argument ..." */
};

// Each class has a name, a hard limit, a soft limit and the soft limit's seconds. The row that
// uses it sets only pubsub to 64mb 16mb 30 and expects 67108864 16777216 30 for that class, with
// normal and slave unchanged.
const std::string kObufDefault =
    "normal 0 0 0 slave 268435456 67108864 60 pubsub 33554432 8388608 60";

/* Rows whose default the harness decides (port, bind, socket, directory) say "@". */
const std::vector<Directive> &directives() {
    // Built once, on the first call, and shared by all tests through a const reference. The round
    // trip applies rows in this order on one connection, so everything after requirepass runs on a
    // connection that had to authenticate again.
    static const std::vector<Directive> rows = {
        {"dbfilename", kFileAndSet, "dump.rdb", "other.rdb", "other.rdb", "a/b.rdb",
         "dbfilename can't be a path, just a filename",
         "dbfilename can't be a path, just a filename"},
        {"requirepass", kFileAndSet, "", "s3cret", "s3cret", std::string(513, 'p'),
         "Password is longer than KELVO_AUTHPASS_MAX_LEN"},
        {"masterauth", kFileAndSet, "", "pw", "pw", "", ""},
        {"unixsocket", kFileOnly, "@", "", "", "", ""},
        {"logfile", kFileOnly, "", "", "", "/nonexistent-dir/x.log",
         "Can't open the log file: No such file or directory"},
        {"pidfile", kFileOnly, "/var/run/kelvo.pid", "", "", "", ""},
        {"maxmemory", kFileAndSet, "0", "1gb", "1073741824", "1gbx", kMemoryError},
        {"maxmemory-samples", kFileAndSet, "3", "7", "7", "0",
         "maxmemory-samples must be 1 or greater"},
        {"timeout", kFileAndSet, "0", "300", "300", "10s", kNumberError},
        {"tcp-keepalive", kFileAndSet, "0", "60", "60", "-1", "Invalid tcp-keepalive value"},
        {"auto-aof-rewrite-percentage", kFileAndSet, "100", "50", "50", "-1",
         "Invalid negative percentage for AOF auto rewrite"},
        {"auto-aof-rewrite-min-size", kFileAndSet, "1048576", "64mb", "67108864", "-1",
         "argument must be 0 or greater"},
        {"hash-max-ziplist-entries", kFileAndSet, "512", "1k", "1000", "-1",
         "argument must be 0 or greater"},
        {"hash-max-ziplist-value", kFileAndSet, "64", "32", "32", "x", kMemoryError},
        {"list-max-ziplist-entries", kFileAndSet, "512", "100", "100", "1.5", kMemoryError},
        {"list-max-ziplist-value", kFileAndSet, "64", "32", "32", "-5",
         "argument must be 0 or greater"},
        {"set-max-intset-entries", kFileAndSet, "512", "100", "100", "abc", kMemoryError},
        {"zset-max-ziplist-entries", kFileAndSet, "128", "100", "100", "-1",
         "argument must be 0 or greater"},
        {"zset-max-ziplist-value", kFileAndSet, "64", "32", "32", "1z", kMemoryError},
        {"lua-time-limit", kFileAndSet, "5000", "100", "100", "-1",
         "argument must be 0 or greater"},
        {"slowlog-log-slower-than", kFileAndSet, "10000", "-5", "-5", "fast", kNumberError},
        {"slowlog-max-len", kFileAndSet, "128", "3", "3", "-1", "argument must be 0 or greater"},
        {"port", kFileOnly, "@", "", "", "70000", "Invalid port"},
        {"databases", kFileOnly, "16", "", "", "0", "Invalid number of databases"},
        {"repl-ping-slave-period", kFileAndSet, "10", "2", "2", "0",
         "repl-ping-slave-period must be 1 or greater"},
        {"repl-timeout", kFileAndSet, "60", "30", "30", "0", "repl-timeout must be 1 or greater"},
        {"repl-backlog-size", kFileAndSet, "1048576", "16kb", "16384", "0",
         "repl-backlog-size must be 1 or greater."},
        {"repl-backlog-ttl", kFileAndSet, "3600", "0", "0", "-1",
         "repl-backlog-ttl can't be negative "},
        {"maxclients", kFileAndSet, "10000", "5000", "5000", "0", "Invalid max clients limit"},
        {"watchdog-period", kSetOnly, "0", "500", "500", "-1", ""},
        {"slave-priority", kFileAndSet, "100", "5", "5", "-1", "argument must be 0 or greater"},
        {"min-slaves-to-write", kNotRewritten, "0", "2", "2", "-1",
         "Invalid value for min-slaves-to-write."},
        {"min-slaves-max-lag", kNotRewritten, "10", "3", "3", "-1",
         "Invalid value for min-slaves-max-lag."},
        {"hz", kFileAndSet, "10", "50", "50", "-1", "argument must be 0 or greater"},
        {"cluster-node-timeout", kFileAndSet, "15", "5", "5", "0",
         "cluster node timeout must be 1 or greater"},
        {"no-appendfsync-on-rewrite", kFileAndSet, "no", "yes", "yes", "maybe", kYesNoError},
        {"slave-serve-stale-data", kFileAndSet, "yes", "NO", "no", "1", kYesNoError},
        {"slave-read-only", kFileAndSet, "yes", "no", "no", "x", kYesNoError},
        {"stop-writes-on-bgsave-error", kFileAndSet, "yes", "no", "no", "on", kYesNoError},
        {"daemonize", kFileOnly, "no", "", "", "perhaps", kYesNoError},
        {"rdbcompression", kFileAndSet, "yes", "no", "no", "maybe", kYesNoError},
        {"rdbchecksum", kFileOnly, "yes", "", "", "maybe", kYesNoError},
        {"activerehashing", kFileOnly, "yes", "", "", "maybe", kYesNoError},
        {"repl-disable-tcp-nodelay", kFileAndSet, "no", "yes", "yes", "maybe", kYesNoError},
        {"aof-rewrite-incremental-fsync", kFileAndSet, "yes", "no", "no", "maybe", kYesNoError},
        {"appendonly", kFileAndSet, "no", "yes", "yes", "maybe", kYesNoError},
        {"dir", kFileAndSet, "@", "", "", "", ""},
        {"maxmemory-policy", kFileAndSet, "volatile-lru", "allkeys-lru", "allkeys-lru", "lru",
         "Invalid maxmemory policy"},
        {"appendfsync", kFileAndSet, "everysec", "always", "always", "sometimes",
         "argument must be 'no', 'always' or 'everysec'"},
        {"save", kFileAndSet, "@", "900 1 300 10", "900 1 300 10", "900 x",
         "Invalid save parameters"},
        {"loglevel", kFileAndSet, "notice", "verbose", "verbose", "loud",
         "Invalid log level. Must be one of debug, verbose, notice, warning"},
        {"client-output-buffer-limit", kFileAndSet, kObufDefault, "pubsub 64mb 16mb 30",
         "normal 0 0 0 slave 268435456 67108864 60 pubsub 67108864 16777216 30", "pubsub 1 1 -1",
         "Negative number of seconds in soft limit is invalid"},
        {"unixsocketperm", kFileOnly, "0", "", "", "999", "Invalid socket file permissions"},
        {"slaveof", kFileOnly, "", "", "", "127.0.0.1 port", "Invalid master port"},
        {"notify-keyspace-events", kFileAndSet, "", "Ex", "xE", "Q",
         "Invalid event class character. Use 'g$lshzxeA'."},
        {"bind", kFileOnly, "@", "", "", "", ""},
        /* File directives CONFIG GET does not list. */
        {"syslog-enabled", kFileOnly, "-", "", "", "maybe", kYesNoError},
        {"syslog-ident", kFileOnly, "-", "", "", "", ""},
        {"syslog-facility", kFileOnly, "-", "", "", "local8",
         "Invalid log facility. Must be one of USER or between LOCAL0-LOCAL7"},
        {"cluster-enabled", kFileOnly, "-", "", "", "maybe", kYesNoError},
        {"cluster-config-file", kFileOnly, "-", "", "", "", ""},
        {"appendfilename", kFileOnly, "-", "", "", "../x.aof",
         "appendfilename can't be a path, just a filename"},
    };
    return rows;
}

// CONFIG GET replies with one flat array in which names and values alternate. A reply of another
// type records a failure and yields an empty map, so callers need no check of their own.
std::map<std::string, std::string> getAll(kelvoContext *c) {
    std::map<std::string, std::string> all;
    Reply r = command(c, {"CONFIG", "GET", "*"});
    EXPECT_EQ(r->type, KELVO_REPLY_ARRAY) << describeReply(r.get());
    if (r->type != KELVO_REPLY_ARRAY) return all;
    // The step is two and the test is on i + 1, so a name without a value at the end would not be
    // read past the array. The value is copied by its length, not up to a zero byte.
    for (size_t i = 0; i + 1 < r->elements; i += 2)
        all[r->element[i]->str] = std::string(r->element[i + 1]->str, r->element[i + 1]->len);
    return all;
}

/* The defaults, with what the harness decides for the server filled in. */
std::map<std::string, std::string> expectedDefaults(const TestServer &srv,
                                                    const std::string &save) {
    // The rows marked "@" must all be overwritten below; one that was forgotten would keep the "@"
    // and fail the comparison. A new row of that sort needs a line here too.
    std::map<std::string, std::string> want;
    // Directives that CONFIG GET does not list must stay out of the map, because the callers
    // compare for exact equality.
    for (const auto &d : directives())
        if (d.def != "-") want[d.name] = d.def;
    want["unixsocket"] = srv.socketPath();
    want["port"] = std::to_string(srv.port());
    want["bind"] = "127.0.0.1";
    want["dir"] = srv.dir();
    // The save points depend on how the server was started, so the caller supplies them: an empty
    // string without a file, or the shipped file's three pairs.
    want["save"] = save;
    return want;
}

TEST(ConfigTable, EveryParameterHasItsDefaultWithoutAFile) {
    ServerOptions o;
    o.configFile = false;
    TestServer srv = startServerWith(o);
    ASSERT_TRUE(srv.running()) << srv.log();
    kelvoContext *c = srv.connect();
    /* Options on the command line clear the default save points. */
    EXPECT_EQ(getAll(c), expectedDefaults(srv, ""));
    // REWRITE needs a file to write to, so here it must fail with an error and not create one.
    expectReply(c, {"CONFIG", "REWRITE"},
                proto::error("ERR The server is running without a config file"));
    kelvoFree(c);
}

TEST(ConfigTable, TheShippedFileStatesEveryDefault) {
    const std::string shipped = readFile(std::string(KELVO_SOURCE_DIR) + "/kelvo.conf");
    ServerOptions o;
    // The port line follows the include, so it is read after any port the shipped file sets, and
    // parallel tests do not meet on one port.
    o.config = {std::string("include ") + KELVO_SOURCE_DIR + "/kelvo.conf",
                "port " + std::to_string(freeTcpPort())};
    TestServer srv = startServerWith(o);
    ASSERT_TRUE(srv.running()) << srv.log();
    kelvoContext *c = srv.connect();
    // Here no save points are cleared, so the three of the shipped file are expected: 3600 1, 300
    // 100 and 60 10000.
    EXPECT_EQ(getAll(c), expectedDefaults(srv, "3600 1 300 100 60 10000"));
    kelvoFree(c);
    /* Each file directive is in it, as a line or as a commented example. */
    for (const auto &d : directives()) {
        if (d.where == kSetOnly) continue;
        // The newline before and the space after the name make this a match of the whole name at
        // the start of a line: "maxmemory " is not satisfied by "maxmemory-samples 3". A directive
        // on the very first line of the file would not be found.
        EXPECT_TRUE(shipped.find("\n" + d.name + " ") != std::string::npos ||
                    shipped.find("\n# " + d.name + " ") != std::string::npos)
            << d.name;
    }
}

TEST(ConfigTable, SetGetRewriteRestartRoundTrip) {
    ServerOptions o;
    o.unixSocket = false; /* the rewritten file is read again by a second server */
    TestServer first = startServerWith(o);
    kelvoContext *c = first.connect();
    std::string password;
    for (const auto &d : directives()) {
        // Rows without a settable value, such as dir, are passed over as well as those CONFIG SET
        // does not accept. The check after the restart must use the same condition.
        if (d.set.empty() || d.where == kFileOnly) continue;
        SCOPED_TRACE(d.name);
        // Checks the table itself: if the two were equal, a setting lost in the rewrite would
        // still look right after the restart.
        EXPECT_NE(d.got, d.def);
        expectReply(c, {"CONFIG", "SET", d.name, d.set}, "+OK\r\n");
        // Once a password is set, this connection must authenticate before its next command, so
        // AUTH comes before the GET below. The password is kept for logging in to the second
        // server.
        if (d.name == "requirepass") {
            password = d.set;
            expectReply(c, {"AUTH", password}, "+OK\r\n");
        }
        expectReply(c, {"CONFIG", "GET", d.name},
                    proto::array({proto::bulk(d.name), proto::bulk(d.got)}));
    }
    expectReply(c, {"CONFIG", "REWRITE"}, "+OK\r\n");
    kelvoFree(c);
    const int port = first.port();
    // The first server must have exited before the second starts, since both use the same port.
    ASSERT_EQ(first.stop(), 0) << first.log();

    ServerOptions again;
    again.unixSocket = false;
    again.args = {"--port", std::to_string(port)};
    // The second server has its own directory and file and pulls in the rewritten one by an
    // include. The path is quoted so that it stays a single argument.
    again.config = {"include \"" + first.dir() + "/kelvo.conf\""};
    again.waitForPing = false; /* it wants the password */
    TestServer second = startServerWith(again);
    // The old connection was freed above. Without this reset the first attempt in the loop would
    // free it a second time.
    c = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // Each attempt discards the connection of the one before. The attempt that succeeds leaves
        // c open and authenticated for the checks below.
        if (c) kelvoFree(c);
        c = kelvoConnect("127.0.0.1", port);
        return c && !c->err &&
               replyMatches(Reply(kelvoCommand(c, "AUTH %s", password.c_str())).get(), "+OK\r\n");
    })) << second.log();
    std::map<std::string, std::string> all = getAll(c);
    // For example, maxmemory must still be 1073741824, while min-slaves-to-write goes from 2 back
    // to 0 and watchdog-period from 500 back to 0.
    for (const auto &d : directives()) {
        if (d.set.empty() || d.where == kFileOnly) continue;
        /* What REWRITE leaves alone comes back as its default. */
        EXPECT_EQ(all[d.name], d.where == kFileAndSet ? d.got : d.def) << d.name;
    }
    kelvoFree(c);
}

TEST(ConfigTable, BadValuesAreRefusedAlikeByTheFileAndBySet) {
    TestServer srv = startServer();
    kelvoContext *c = srv.connect();
    // Taken before any refusal and compared after all of them on the same server, so a refused
    // value that was partly applied is noticed.
    const std::map<std::string, std::string> before = getAll(c);
    for (const auto &d : directives()) {
        if (d.bad.empty()) continue;
        // The value is cut to 20 characters because the one for requirepass is 513 characters
        // long.
        SCOPED_TRACE(d.name + " " + d.bad.substr(0, 20));
        if (d.where == kFileOnly) {
            expectReply(c, {"CONFIG", "SET", d.name, d.bad},
                        proto::error("ERR Unsupported CONFIG parameter: " + d.name));
        } else {
            std::string error = d.setError.empty() ? "Invalid argument '" + d.bad +
                                                         "' for CONFIG SET '" + d.name + "'"
                                                   : d.setError;
            expectReply(c, {"CONFIG", "SET", d.name, d.bad}, proto::error("ERR " + error));
        }
        if (d.where == kSetOnly) continue;

        /* A value of several words is several arguments on a file line. */
        const bool words = d.bad.find(' ') != std::string::npos;
        // The line "save 900 x" goes in unquoted as two arguments, while timeout becomes: timeout
        // "10s". The quotes are part of the line, and the report must repeat them.
        const std::string line = d.name + " " + (words ? d.bad : "\"" + d.bad + "\"");
        ServerOptions o;
        o.config = {line};
        // This server is expected to exit during start-up, so there is no PING to wait for.
        o.waitForPing = false;
        TestServer failed = startServerWith(o);
        int status = failed.waitExit();
        // The exit status has a meaning only if the process ended by itself, so a death by signal
        // stops the test here.
        ASSERT_TRUE(WIFEXITED(status)) << failed.log();
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::string report = ">>> '" + line + "'\n" + d.fileError + "\n";
        EXPECT_NE(failed.log().find(report), std::string::npos) << failed.log();
    }
    /* Nothing was changed by the refused values. */
    EXPECT_EQ(getAll(c), before);
    kelvoFree(c);
}

} // namespace
