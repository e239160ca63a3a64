/* Unit tests of config.cpp: directives applied to the server record, and the fatal report of
 * every kind of bad line (checked in a child process, since the report ends the process). */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <unistd.h>

#include "kelvo.h"

namespace {

/* What initServerConfig() and the directives allocate, released so that each test starts
 * from fresh defaults without leaking the previous ones. */
void releaseServerConfig() {
    // The three tables are released whole and not cleared here, so the config must not be used
    // again until initServerConfig() has run.
    dictRelease(server.commands);
    dictRelease(server.orig_commands);
    dictRelease(server.migrate_cached_sockets);
    resetServerSaveParams();
    for (char **field : {&server.logfile, &server.syslog_ident, &server.pidfile,
                         &server.rdb_filename, &server.aof_filename, &server.cluster_configfile,
                         &server.requirepass, &server.unixsocket, &server.masterauth}) {
        // The loop holds the addresses of the fields, not their values, because each pointer is
        // set to null once its string is freed; otherwise the global record would keep dangling
        // strings between tests.
        zfree(*field);
        *field = nullptr;
    }
    // An sds points past its own header, so it has to go back through sdsfree; zfree would be
    // given an address that was never allocated.
    sdsfree(server.masterhost);
    for (int j = 0; j < server.bindaddr_count; j++)
        zfree(server.bindaddr[j]);
}

// Gives each test its own round of defaults in the one global server record. GoogleTest runs
// TearDown even when an ASSERT ends the test body early, so a failed test still hands a released
// record to the next SetUp. A test that allocates anything else, such as an sds or a temporary
// file, must release it itself.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override { initServerConfig(); }
    void TearDown() override { releaseServerConfig(); }
};

// Loads one text holding many directives and then reads the fields back. A rejected line ends the
// process, so reaching the first EXPECT already shows that the comment, the line of blanks, the
// upper-case name and the line ending in a carriage return were all accepted.
TEST_F(ConfigTest, DirectivesSetTheirFields) {
    loadServerConfigFromString("# a comment\n"
                               "   \t\n"
                               "PORT 7777\n"
                               "  timeout 30  \r\n"
                               "bind 127.0.0.1 ::1\n"
                               "unixsocket /tmp/x.sock\n"
                               "unixsocketperm 755\n"
                               "loglevel verbose\n"
                               "syslog-facility LOCAL3\n"
                               "databases 4\n"
                               "maxmemory 2gb\n"
                               "maxmemory-policy allkeys-random\n"
                               "maxclients 5\n"
                               "appendonly yes\n"
                               "appendfsync always\n"
                               "requirepass \"s p\"\n"
                               "client-output-buffer-limit pubsub 1mb 512kb 7\n"
                               "hash-max-ziplist-entries 1k\n"
                               "slave-read-only NO\n"
                               "dbfilename snap.rdb\n");
    EXPECT_EQ(server.port, 7777);
    EXPECT_EQ(server.maxidletime, 30);
    // This has to be an ASSERT, since the next two lines index the array and would compare unset
    // slots if fewer addresses had been stored.
    ASSERT_EQ(server.bindaddr_count, 2);
    EXPECT_STREQ(server.bindaddr[0], "127.0.0.1");
    EXPECT_STREQ(server.bindaddr[1], "::1");
    EXPECT_STREQ(server.unixsocket, "/tmp/x.sock");
    // The digits are read as octal: 755 becomes 0755, which is 493 in decimal.
    EXPECT_EQ(server.unixsocketperm, 0755u);
    EXPECT_EQ(server.verbosity, KELVO_VERBOSE);
    EXPECT_EQ(server.syslog_facility, LOG_LOCAL3);
    EXPECT_EQ(server.dbnum, 4);
    // With the final b the unit is binary: 2gb is 2 * 1024 * 1024 * 1024 = 2147483648.
    // SaveLinesAndHzClamping covers plain 2g, which is decimal.
    EXPECT_EQ(server.maxmemory, 2147483648ULL);
    EXPECT_EQ(server.maxmemory_policy, KELVO_MAXMEMORY_ALLKEYS_RANDOM);
    EXPECT_EQ(server.maxclients, 5u);
    EXPECT_EQ(server.aof_state, KELVO_AOF_ON);
    EXPECT_EQ(server.aof_fsync, AOF_FSYNC_ALWAYS);
    // The quotes are removed and the blank between them is kept, so the value counts as one
    // argument and not two.
    EXPECT_STREQ(server.requirepass, "s p");
    const auto &lim = server.client_obuf_limits[KELVO_CLIENT_LIMIT_CLASS_PUBSUB];
    // The class name selects the array slot, and the three values after it are the hard limit, the
    // soft limit and the seconds. The two limits take memory units (1mb is 1048576, 512kb is
    // 524288), while the seconds are a plain number.
    EXPECT_EQ(lim.hard_limit_bytes, 1048576u);
    EXPECT_EQ(lim.soft_limit_bytes, 524288u);
    EXPECT_EQ(lim.soft_limit_seconds, 7);
    // Without the b, 1k means 1000 and not 1024, even for a directive that counts entries.
    EXPECT_EQ(server.hash_max_ziplist_entries, 1000u);
    EXPECT_EQ(server.repl_slave_ro, 0);
    EXPECT_STREQ(server.rdb_filename, "snap.rdb");
}

// No directive is loaded here, so the values are those that initServerConfig() alone leaves in the
// record. Changing a default means changing this test and, where the directive has a row, the
// table in the next one.
TEST_F(ConfigTest, DefaultsMatchTheDocumentedValues) {
    EXPECT_EQ(server.port, 6379);
    EXPECT_EQ(server.hz, 10);
    EXPECT_EQ(server.dbnum, 16);
    EXPECT_EQ(server.maxclients, 10000u);
    EXPECT_EQ(server.verbosity, KELVO_NOTICE);
    EXPECT_STREQ(server.pidfile, "/var/run/kelvo.pid");
    EXPECT_STREQ(server.rdb_filename, "dump.rdb");
    EXPECT_STREQ(server.aof_filename, "appendonly.aof");
    EXPECT_STREQ(server.logfile, "");
    EXPECT_EQ(server.client_max_querybuf_len, 1073741824u);
    // Guards the indexing below. The defaults are checked in order: 3600 seconds with 1 change,
    // 300 with 100, 60 with 10000.
    ASSERT_EQ(server.saveparamslen, 3);
    EXPECT_EQ(server.saveparams[0].seconds, 3600);
    EXPECT_EQ(server.saveparams[1].changes, 100);
    EXPECT_EQ(server.saveparams[2].changes, 10000);
    const auto &slave = server.client_obuf_limits[KELVO_CLIENT_LIMIT_CLASS_SLAVE];
    // 268435456 is 256 * 1024 * 1024 and 67108864 is 64 * 1024 * 1024.
    EXPECT_EQ(slave.hard_limit_bytes, 268435456u);
    EXPECT_EQ(slave.soft_limit_bytes, 67108864u);
    EXPECT_EQ(slave.soft_limit_seconds, 60);
    // strlen also depends on the terminator, so the run id must be 40 characters followed by a
    // zero byte.
    EXPECT_EQ(strlen(server.runid), 40u);
}

/* Every row of the table, its default as CONFIG GET shows it (null: the row shows none). A row
 * added to the table and not here fails. */
TEST_F(ConfigTest, EveryDirectiveStartsAtItsDefault) {
    // The default of dir is the directory the test happens to run in, so it has to be asked for at
    // run time. The map stores only a pointer to this buffer, which therefore must outlive it.
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const std::map<std::string, const char *> defaults = {
        {"daemonize", "no"},
        {"pidfile", "/var/run/kelvo.pid"},
        {"port", "6379"},
        {"bind", ""},
        {"unixsocket", ""},
        {"unixsocketperm", "0"},
        {"timeout", "0"},
        {"tcp-keepalive", "0"},
        {"loglevel", "notice"},
        {"logfile", ""},
        {"syslog-enabled", "no"},
        {"syslog-ident", "kelvo"},
        {"syslog-facility", "local0"},
        {"save", "3600 1 300 100 60 10000"},
        {"databases", "16"},
        {"stop-writes-on-bgsave-error", "yes"},
        {"rdbcompression", "yes"},
        {"rdbchecksum", "yes"},
        {"dbfilename", "dump.rdb"},
        {"dir", cwd},
        {"slaveof", ""},
        {"masterauth", ""},
        {"slave-serve-stale-data", "yes"},
        {"slave-read-only", "yes"},
        {"repl-ping-slave-period", "10"},
        {"repl-timeout", "60"},
        {"repl-backlog-size", "1048576"},
        {"repl-backlog-ttl", "3600"},
        {"repl-disable-tcp-nodelay", "no"},
        {"slave-priority", "100"},
        {"requirepass", ""},
        {"maxclients", "10000"},
        {"maxmemory", "0"},
        {"maxmemory-policy", "volatile-lru"},
        {"maxmemory-samples", "3"},
        {"appendonly", "no"},
        {"appendfsync", "everysec"},
        {"no-appendfsync-on-rewrite", "no"},
        {"auto-aof-rewrite-percentage", "100"},
        {"auto-aof-rewrite-min-size", "1048576"},
        {"lua-time-limit", "5000"},
        {"cluster-enabled", "no"},
        {"cluster-config-file", "nodes.conf"},
        {"cluster-node-timeout", "15"},
        {"slowlog-log-slower-than", "10000"},
        {"slowlog-max-len", "128"},
        {"notify-keyspace-events", ""},
        {"hash-max-ziplist-entries", "512"},
        {"hash-max-ziplist-value", "64"},
        {"list-max-ziplist-entries", "512"},
        {"list-max-ziplist-value", "64"},
        {"set-max-intset-entries", "512"},
        {"zset-max-ziplist-entries", "128"},
        {"zset-max-ziplist-value", "64"},
        {"activerehashing", "yes"},
        {"client-output-buffer-limit",
         "normal 0 0 0 slave 268435456 67108864 60 pubsub 33554432 8388608 60"},
        {"hz", "10"},
        {"aof-rewrite-incremental-fsync", "yes"},
        {"appendfilename", "appendonly.aof"},
        {"min-slaves-to-write", "0"},
        {"min-slaves-max-lag", "10"},
        {"watchdog-period", "0"},
        {"include", nullptr},
        {"rename-command", nullptr},
        {"sentinel", nullptr},
    };
    // The equal sizes catch a name listed here that has no row in the table, and the find() in the
    // loop catches a row that is not listed here.
    EXPECT_EQ(configTableSize, defaults.size());
    for (size_t j = 0; j < configTableSize; j++) {
        const configDirective *d = &configTable[j];
        SCOPED_TRACE(d->name);
        auto it = defaults.find(d->name);
        // An ASSERT, because the iterator is dereferenced below; the first unlisted row therefore
        // ends the test and later rows go unchecked.
        ASSERT_NE(it, defaults.end()) << "a row without a documented default";
        // Comparing addresses also catches a name used by two rows: the lookup can return only one
        // of them, so the other row fails.
        EXPECT_EQ(lookupConfigDirective(d->name), d);
        // The caller owns the returned string, hence the sdsfree at the end of each pass.
        sds value = configGetValue(d);
        if (it->second == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, it->second);
        }
        sdsfree(value);
    }
}

// Several loads act on the same record, each starting from what the previous one left.
TEST_F(ConfigTest, SaveLinesAndHzClamping) {
    loadServerConfigFromString("save \"\"\n");
    EXPECT_EQ(server.saveparamslen, 0);
    // The list is empty at this point, so two save lines give exactly two entries, in the order
    // written.
    loadServerConfigFromString("save 900 1\nsave 60 10000\nhz 0\n");
    ASSERT_EQ(server.saveparamslen, 2);
    EXPECT_EQ(server.saveparams[0].seconds, 900);
    EXPECT_EQ(server.saveparams[1].changes, 10000);
    // An hz out of range is moved to the nearest bound instead of being refused: 0 becomes 1 here
    // and 1000 becomes 500 below. A negative hz is different, and kBadLines expects it to be
    // fatal.
    EXPECT_EQ(server.hz, 1);
    loadServerConfigFromString("hz 1000\nmaxmemory 2g\n");
    EXPECT_EQ(server.hz, 500);
    EXPECT_EQ(server.maxmemory, 2000000000ULL);
}

TEST_F(ConfigTest, RenameCommandTouchesOnlyTheClientTable) {
    loadServerConfigFromString("rename-command echo say\nrename-command time \"\"\n");
    // SAY is in upper case although the directive wrote say, so finding it also shows that the
    // lookup ignores case.
    sds echo = sdsnew("echo"), say = sdsnew("SAY"), time = sdsnew("time");
    EXPECT_EQ(lookupCommand(echo), nullptr);
    ASSERT_NE(lookupCommand(say), nullptr);
    // Only the key in the client table changes; the command record found under the new name still
    // carries its built-in name.
    EXPECT_STREQ(lookupCommand(say)->name, "echo");
    // An empty new name removes the command from the client table altogether.
    EXPECT_EQ(lookupCommand(time), nullptr);
    /* Internal lookups by built-in name still work. */
    EXPECT_NE(lookupCommandOrOriginal(echo), nullptr);
    EXPECT_NE(lookupCommandOrOriginal(time), nullptr);
    sdsfree(echo);
    sdsfree(say);
    sdsfree(time);
}

TEST_F(ConfigTest, IncludeReadsAnotherFileInPlace) {
    // mkstemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/kelvo-include-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    // sizeof counts the terminating zero, so the write uses one byte less to keep it out of the
    // file.
    const char body[] = "port 1234\ntimeout 9\n";
    ASSERT_EQ(write(fd, body, sizeof(body) - 1), static_cast<ssize_t>(sizeof(body) - 1));
    close(fd);
    loadServerConfigFromString(
        ("timeout 1\ninclude " + std::string(path) + "\nport 4321\n").c_str());
    // The two values together pin down when the included file is read. Read before the outer
    // lines, it would leave timeout at 1; read after them, it would leave port at 1234. Only
    // reading it at the include line gives 9 and 4321.
    EXPECT_EQ(server.maxidletime, 9);
    EXPECT_EQ(server.port, 4321);
    unlink(path);
}

// -1 stands for "neither word", so a caller must test for it before using the result as a flag: in
// a plain condition it would count as true. The digit 1 is not taken as yes.
TEST(Config, YesNo) {
    EXPECT_EQ(yesnotoi("YES"), 1);
    EXPECT_EQ(yesnotoi("no"), 0);
    EXPECT_EQ(yesnotoi("1"), -1);
    EXPECT_EQ(yesnotoi(""), -1);
}

struct BadLine {
    std::string config; /* the failing line is the last one */
    int line;
    // Holds the message without its final newline, which the test adds. A view is enough because
    // the rows point to string literals, which live as long as the program.
    std::string_view error;
};
// Messages are compared exactly, so a trailing blank or full stop in a row matters. Some rows sit
// on an edge: 17 bind addresses are too many, 999 has no octal digits, and 99999999999gb does not
// fit in 64 bits and must be refused, not wrapped. The last row has two valid lines that conflict,
// and the report names the second.
const BadLine kBadLines[] = {
    {"port 70000", 1, "Invalid port"},
    {"# ok\nport -1", 2, "Invalid port"},
    {"portx 1", 1, "Bad directive or wrong number of arguments"},
    {"port 1 2", 1, "Bad directive or wrong number of arguments"},
    {"timeout -1", 1, "Invalid timeout value"},
    {"tcp-keepalive -5", 1, "Invalid tcp-keepalive value"},
    {"bind a b c d e f g h i j k l m n o p q", 1, "Too many bind addresses specified"},
    {"unixsocketperm 999", 1, "Invalid socket file permissions"},
    {"unixsocketperm abc", 1, "Invalid socket file permissions"},
    {"save 0 1", 1, "Invalid save parameters"},
    {"save 10 -1", 1, "Invalid save parameters"},
    {"loglevel loud", 1, "Invalid log level. Must be one of debug, verbose, notice, warning"},
    {"logfile /nonexistent-dir/x.log", 1, "Can't open the log file: No such file or directory"},
    {"syslog-enabled maybe", 1, "argument must be 'yes' or 'no'"},
    {"syslog-facility local8", 1,
     "Invalid log facility. Must be one of USER or between LOCAL0-LOCAL7"},
    {"databases 0", 1, "Invalid number of databases"},
    {"maxclients 0", 1, "Invalid max clients limit"},
    {"maxclients -3", 1, "Invalid max clients limit"},
    {"maxmemory-policy lru", 1, "Invalid maxmemory policy"},
    {"maxmemory-samples 0", 1, "maxmemory-samples must be 1 or greater"},
    {"repl-ping-slave-period 0", 1, "repl-ping-slave-period must be 1 or greater"},
    {"repl-timeout 0", 1, "repl-timeout must be 1 or greater"},
    {"repl-backlog-size 0", 1, "repl-backlog-size must be 1 or greater."},
    {"repl-backlog-ttl -1", 1, "repl-backlog-ttl can't be negative "},
    {"min-slaves-to-write -1", 1, "Invalid value for min-slaves-to-write."},
    {"min-slaves-max-lag -1", 1, "Invalid value for min-slaves-max-lag."},
    {"dbfilename a/b.rdb", 1, "dbfilename can't be a path, just a filename"},
    {"appendfilename ../x.aof", 1, "appendfilename can't be a path, just a filename"},
    {"appendfsync sometimes", 1, "argument must be 'no', 'always' or 'everysec'"},
    {"auto-aof-rewrite-percentage -1", 1, "Invalid negative percentage for AOF auto rewrite"},
    {"requirepass " + std::string(513, 'p'), 1, "Password is longer than KELVO_AUTHPASS_MAX_LEN"},
    {"rename-command nosuch x", 1, "No such command in rename-command"},
    {"rename-command ping echo", 1, "Target command name already exists"},
    {"cluster-node-timeout 0", 1, "cluster node timeout must be 1 or greater"},
    {"client-output-buffer-limit master 1 1 1", 1, "Unrecognized client limit class"},
    {"client-output-buffer-limit normal 1 1 -1", 1,
     "Negative number of seconds in soft limit is invalid"},
    {"sentinel monitor m 127.0.0.1 1 1", 1, "sentinel directive while not in sentinel mode"},
    /* A number directive takes a whole number, a memory one a number with a unit, within
     * the same bounds CONFIG SET applies. */
    {"port abc", 1, "argument must be a number"},
    {"timeout 10s", 1, "argument must be a number"},
    {"hz foo", 1, "argument must be a number"},
    {"hz -1", 1, "argument must be 0 or greater"},
    {"hash-max-ziplist-entries -1", 1, "argument must be 0 or greater"},
    {"slowlog-max-len -1", 1, "argument must be 0 or greater"},
    {"maxmemory 2gbx", 1, "argument must be a number with an optional unit (k, kb, m, mb, g, gb)"},
    {"maxmemory 99999999999gb", 1,
     "argument must be a number with an optional unit (k, kb, m, mb, g, gb)"},
    {"maxmemory -1", 1, "argument must be 0 or greater"},
    {"save 900 x", 1, "Invalid save parameters"},
    {"slaveof 127.0.0.1 port", 1, "Invalid master port"},
    {"client-output-buffer-limit normal 1x 1 1", 1,
     "argument must be a number with an optional unit (k, kb, m, mb, g, gb)"},
    {"client-output-buffer-limit normal 1 1 1s", 1, "argument must be a number"},
    {"set \"abc", 1, "Unbalanced quotes in configuration line"},
    {"requirepass \"a\"b", 1, "Unbalanced quotes in configuration line"},
    {"slaveof 127.0.0.1 6380\ncluster-enabled yes", 2,
     "slaveof directive not allowed in cluster mode"},
};

// EXPECT_EXIT runs its block in a child process, so the parent's server record is never set up
// here and there is nothing to release.
TEST(ConfigDeathTest, BadLinesStopWithTheFatalReport) {
    for (const auto &bad : kBadLines) {
        const std::string &config = bad.config;
        SCOPED_TRACE(config);
        // Takes the text after the last newline, or the whole text if there is none. For "#
        // ok\nport -1" the newline is at index 4, so the result starts at 5 and is "port -1".
        std::string lastLine =
            config.substr(config.rfind('\n') == std::string::npos ? 0 : config.rfind('\n') + 1);
        std::string report =
            "\n*** FATAL CONFIG FILE ERROR ***\nReading the configuration file, at line " +
            std::to_string(bad.line) + "\n>>> '" + lastLine + "'\n" + std::string(bad.error) + "\n";
        // Eq compares the child's whole error output, so one extra line printed before the exit
        // fails the row.
        EXPECT_EXIT(
            {
                initServerConfig();
                loadServerConfigFromString(config.c_str());
            },
            ::testing::ExitedWithCode(1), ::testing::Eq(report));
    }
}

/* Command-line options follow the file's lines; an error in one names the option, whether or
 * not there is a file. */
TEST(ConfigDeathTest, BadOptionIsReportedAsOneFromTheCommandLine) {
    char path[] = "/tmp/kelvo-options-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    // The last line has no newline on purpose of the case: the first option must still be read as
    // a line of its own and not be joined to "timeout 5".
    const char body[] = "# two lines\ntimeout 5";
    ASSERT_EQ(write(fd, body, sizeof(body) - 1), static_cast<ssize_t>(sizeof(body) - 1));
    close(fd);
    // One option per line. The first is valid, so the failure is in option 2 both with and without
    // the file, although the file puts two more lines ahead of it. The blank at the end of the
    // line does not appear in the expected report.
    const char *options = "hz \"20\" \nport \"99999\" ";
    const std::string report = "\n*** FATAL CONFIG FILE ERROR ***\nReading the command-line "
                               "options, at option 2\n>>> 'port \"99999\"'\nInvalid port\n";
    // The casts give both elements one type; a braced list of nullptr and an array would not let
    // the compiler deduce it.
    for (const char *file : {static_cast<const char *>(nullptr), static_cast<const char *>(path)}) {
        SCOPED_TRACE(file ? "with a file" : "without a file");
        EXPECT_EXIT(
            {
                initServerConfig();
                loadServerConfig(file, options);
            },
            ::testing::ExitedWithCode(1), ::testing::Eq(report));
    }
    /* The file's own lines are still counted as the file's. */
    EXPECT_EXIT(
        {
            initServerConfig();
            loadServerConfig(path, "timeout \"-1\"");
        },
        ::testing::ExitedWithCode(1),
        ::testing::ContainsRegex("Reading the command-line options, at option 1\n"));
    // The children open the file by its path, so it may be removed only after the last EXPECT_EXIT
    // has returned.
    unlink(path);
}

TEST(ConfigDeathTest, IncludeLoopEndsInAnErrorNotACrash) {
    char path[] = "/tmp/kelvo-loop-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    // The file includes itself, so its text can be built only after mkstemp has filled in the
    // name.
    std::string body = "include " + std::string(path) + "\n";
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    // Unbounded recursion would end the child by a signal, which ExitedWithCode(1) does not
    // accept, so the nesting limit has to stop it first.
    EXPECT_EXIT(
        {
            initServerConfig();
            loadServerConfig(path, nullptr);
        },
        ::testing::ExitedWithCode(1),
        ::testing::ContainsRegex("Too many nested include directives"));
    unlink(path);
}

TEST(ConfigDeathTest, MissingFileIsFatal) {
    // The empty pattern matches any output, so only the exit code is checked.
    EXPECT_EXIT(
        {
            initServerConfig();
            loadServerConfig("/nonexistent/kelvo.conf", nullptr);
        },
        ::testing::ExitedWithCode(1), "");
}

} // namespace
