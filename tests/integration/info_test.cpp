/* The INFO report: every section's fields in order with their formats, the selections, the
 * keyspace lines and the fields that only appear with the append-only file on. */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "zmalloc.h"

namespace {

// Fetches INFO reports from a live server, splits them into titled sections and matches each
// section's lines by position, so a field that is added, dropped or moved fails the test. info()
// returns the raw text, parseInfo() turns it into sections, titles() reduces those to their names
// and expectLines() checks one body. The InfoTest cases share a server and a connection, so
// counters and keys carry over from one test to the next. Tests that need another configuration
// start a server of their own.
struct Section {
    std::string title;
    std::vector<std::string> lines;
};

/* Splits a report into its sections; every line must end in CRLF and sections are separated
 * by exactly one empty line. */
std::vector<Section> parseInfo(const std::string &text) {
    std::vector<Section> out;
    size_t pos = 0;
    // True when the next line must be a title: at the start and after each empty line. "# A",
    // "x:1", "", "# B", "y:2" gives A with x:1 and B with y:2.
    bool expectHeader = true;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "unterminated line at " << pos;
        // EXPECT_NE records the failure but does not stop. Without the break, end + 2 would wrap
        // round to 1 and the loop would scan the text again.
        if (end == std::string::npos) break;
        std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        if (expectHeader) {
            // rfind with position 0 matches only at the very start of the line. A second empty
            // line in a row also lands here and fails.
            EXPECT_EQ(line.rfind("# ", 0), 0u) << line;
            out.push_back({line.substr(2), {}});
            expectHeader = false;
        } else if (line.empty()) {
            expectHeader = true;
        } else {
            // out has an element by now, because expectHeader is cleared only after a section was
            // pushed.
            out.back().lines.push_back(line);
        }
    }
    // Empty text fails here too, since the flag never leaves its initial value; an empty reply has
    // to be compared raw.
    EXPECT_FALSE(expectHeader) << "a separator with no section after it";
    return out;
}

/* Each line of the section against a pattern in order. */
void expectLines(const Section &s, const std::vector<std::string> &patterns) {
    SCOPED_TRACE(s.title);
    // The sizes must agree before s.lines is indexed below. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_EQ(s.lines.size(), patterns.size());
    // regex_match has to cover the whole line, so "hz:10" does not accept "hz:100".
    for (size_t i = 0; i < patterns.size(); i++)
        EXPECT_TRUE(std::regex_match(s.lines[i], std::regex(patterns[i])))
            << s.lines[i] << " !~ " << patterns[i];
}

std::string info(kelvoContext *c, std::initializer_list<std::string_view> argv) {
    Reply r = command(c, argv);
    EXPECT_EQ(r->type, KELVO_REPLY_STRING);
    return r.str();
}

std::vector<std::string> titles(const std::vector<Section> &sections) {
    std::vector<std::string> out;
    for (const auto &s : sections)
        out.push_back(s.title);
    return out;
}

class InfoTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. googletest builds a new fixture object for
    // each test, so what they share has to be static.
    static void SetUpTestSuite() {
        srv_ = new TestServer(startServer());
        ctx_ = srv_->connect();
    }
    static void TearDownTestSuite() {
        // The client goes first, and the TestServer is deleted last because stopServer still uses
        // it.
        kelvoFree(ctx_);
        stopServer(*srv_);
        delete srv_;
    }
    static TestServer *srv_;
    static kelvoContext *ctx_;
};
TestServer *InfoTest::srv_ = nullptr;
kelvoContext *InfoTest::ctx_ = nullptr;

TEST_F(InfoTest, EverySectionHasItsFieldsInOrder) {
    // Clears what other tests left, so that the keyspace lines can be exact: three populated keys
    // with key:1 expiring give keys=3,expires=1 for db0, and the single set gives db5 its line.
    expectReply(ctx_, {"FLUSHALL"}, "+OK\r\n");
    expectReply(ctx_, {"DEBUG", "POPULATE", "3"}, "+OK\r\n");
    expectReply(ctx_, {"EXPIRE", "key:1", "100"}, ":1\r\n");
    expectReply(ctx_, {"SELECT", "5"}, "+OK\r\n");
    expectReply(ctx_, {"SADD", "s", "m"}, ":1\r\n");
    // The selected database belongs to the shared connection, so it is put back for later tests.
    expectReply(ctx_, {"SELECT", "0"}, "+OK\r\n");

    std::vector<Section> all = parseInfo(info(ctx_, {"INFO", "all"}));
    // Fatal on a mismatch, because the checks below index all[0] to all[9].
    ASSERT_EQ(titles(all), (std::vector<std::string>{"Server", "Clients", "Memory", "Persistence",
                                                     "Stats", "Replication", "CPU", "Commandstats",
                                                     "Cluster", "Keyspace"}));
    // human accepts plain bytes such as 512B, or two decimals with a unit, such as 1.05M.
    const std::string n = "\\d+", human = "(\\d+B|\\d+\\.\\d\\d[KMG])", f2 = "\\d+\\.\\d\\d";
    // Literal dots are escaped. The server directory is arbitrary text, so its special characters
    // get a backslash: /tmp/a.b becomes /tmp/a\.b.
    expectLines(all[0], {
                            "kelvo_version:2\\.9\\.11",
                            "kelvo_git_sha1:[0-9a-f]+",
                            "kelvo_git_dirty:[01]",
                            "kelvo_build_id:[0-9a-f]+",
                            "kelvo_mode:standalone",
                            "os:\\S+ \\S+ \\S+",
                            "arch_bits:(32|64)",
                            "multiplexing_api:epoll",
                            "gcc_version:\\d+\\.\\d+\\.\\d+",
                            "process_id:" + std::to_string(srv_->pid()),
                            "run_id:[0-9a-f]{40}",
                            "tcp_port:" + std::to_string(srv_->port()),
                            "uptime_in_seconds:" + n,
                            "uptime_in_days:0",
                            "hz:10",
                            "lru_clock:" + n,
                            "config_file:" +
                                std::regex_replace(srv_->dir(),
                                                   std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                                "/kelvo\\.conf",
                        });
    // Exactly one client: a second connection left open to the shared server would break this.
    expectLines(all[1], {"connected_clients:1", "client_longest_output_list:" + n,
                         "client_biggest_input_buf:" + n, "blocked_clients:0"});
    // The allocator name comes from the test binary's own zmalloc, so test and server must be
    // built with the same allocator.
    expectLines(all[2], {"used_memory:" + n, "used_memory_human:" + human, "used_memory_rss:" + n,
                         "used_memory_peak:" + n, "used_memory_peak_human:" + human,
                         "used_memory_lua:" + n, "mem_fragmentation_ratio:" + f2,
                         "mem_allocator:" + std::string(zmalloc_lib_name())});
    /* Idle persistence: no child, no log, nothing loading. */
    expectLines(all[3],
                {"loading:0", "rdb_changes_since_last_save:" + n, "rdb_bgsave_in_progress:0",
                 "rdb_last_save_time:" + n, "rdb_last_bgsave_status:ok",
                 "rdb_last_bgsave_time_sec:-?\\d+", "rdb_current_bgsave_time_sec:-1",
                 "aof_enabled:0", "aof_rewrite_in_progress:0", "aof_rewrite_scheduled:0",
                 "aof_last_rewrite_time_sec:-1", "aof_current_rewrite_time_sec:-1",
                 "aof_last_bgrewrite_status:ok"});
    // Values that depend on earlier traffic or timing accept any number; the fixed zeros hold
    // because this suite attaches no replica and subscribes to nothing.
    expectLines(all[4],
                {"total_connections_received:" + n, "total_commands_processed:" + n,
                 "instantaneous_ops_per_sec:" + n, "rejected_connections:0", "sync_full:0",
                 "sync_partial_ok:0", "sync_partial_err:0", "expired_keys:" + n, "evicted_keys:0",
                 "keyspace_hits:" + n, "keyspace_misses:" + n, "pubsub_channels:0",
                 "pubsub_patterns:0", "latest_fork_usec:" + n, "migrate_cached_sockets:0"});
    expectLines(all[5], {"role:master", "connected_slaves:0", "master_repl_offset:" + n,
                         "repl_backlog_active:0", "repl_backlog_size:1048576",
                         "repl_backlog_first_byte_offset:" + n, "repl_backlog_histlen:" + n});
    expectLines(all[6], {"used_cpu_sys:" + f2, "used_cpu_user:" + f2, "used_cpu_sys_children:" + f2,
                         "used_cpu_user_children:" + f2});
    // Which commands appear depends on what has already run, so each line is checked by form, not
    // by position. A command listed with zero calls fails.
    for (const auto &line : all[7].lines)
        EXPECT_TRUE(std::regex_match(
            line, std::regex("cmdstat_[a-z]+:calls=[1-9]\\d*,usec=\\d+,usec_per_call=" + f2)))
            << line;
    expectLines(all[8], {"cluster_enabled:0"});
    /* Only databases holding something are listed. */
    expectLines(all[9], {"db0:keys=3,expires=1", "db5:keys=1,expires=0"});
}

TEST_F(InfoTest, SelectionsByName) {
    std::vector<std::string> dflt = titles(parseInfo(info(ctx_, {"INFO"})));
    // Commandstats is the one section that "all" has and the default leaves out.
    EXPECT_EQ(dflt, (std::vector<std::string>{"Server", "Clients", "Memory", "Persistence", "Stats",
                                              "Replication", "CPU", "Cluster", "Keyspace"}));
    // Only titles are compared, as values may change between two calls.
    EXPECT_EQ(titles(parseInfo(info(ctx_, {"INFO", "default"}))), dflt);

    std::string cpu = info(ctx_, {"INFO", "CPU"});
    EXPECT_EQ(titles(parseInfo(cpu)), std::vector<std::string>{"CPU"});
    EXPECT_EQ(cpu.rfind("# CPU\r\n", 0), 0u);

    std::vector<Section> stats = parseInfo(info(ctx_, {"INFO", "commandstats"}));
    ASSERT_EQ(titles(stats), std::vector<std::string>{"Commandstats"});
    // The INFO calls made above guarantee this entry, but its position is not fixed.
    bool sawInfo = false;
    for (const auto &line : stats[0].lines)
        sawInfo |= line.rfind("cmdstat_info:calls=", 0) == 0;
    EXPECT_TRUE(sawInfo);

    // An unknown section yields an empty string, not an error; a second section name is refused.
    expectReply(ctx_, {"INFO", "foo"}, "$0\r\n\r\n");
    expectReply(ctx_, {"INFO", "server", "clients"}, "-ERR syntax error\r\n");
}

TEST_F(InfoTest, CommandStatisticsUseTheBuiltInName) {
    ServerOptions o;
    o.config = {"rename-command DBSIZE howmany"};
    TestServer srv = startServerWith(o);
    kelvoContext *c = srv.connect();
    // The only call on this fresh server, hence calls=1 below.
    expectReply(c, {"HOWMANY"}, ":0\r\n");
    std::string text = info(c, {"INFO", "commandstats"});
    // The leading CRLF ties the match to the start of a line.
    EXPECT_NE(text.find("\r\ncmdstat_dbsize:calls=1,usec="), std::string::npos) << text;
    EXPECT_EQ(text.find("howmany"), std::string::npos);
    kelvoFree(c);
    stopServer(srv);
}

TEST(InfoAof, AppendOnlyFieldsAppearWhileTheLogIsOn) {
    TestServer srv = startServer({}, {"appendonly yes"});
    kelvoContext *c = srv.connect();
    std::vector<Section> p = parseInfo(info(c, {"INFO", "persistence"}));
    ASSERT_EQ(p.size(), 1u);
    // 13 lines as with the log off, plus the 7 matched below. Index 7 is aof_enabled in both
    // layouts, and the extra fields start at index 13.
    ASSERT_EQ(p[0].lines.size(), 20u);
    EXPECT_EQ(p[0].lines[7], "aof_enabled:1");
    const std::string n = "\\d+";
    std::vector<std::string> tail(p[0].lines.begin() + 13, p[0].lines.end());
    // The title "aof" only labels failures.
    expectLines({"aof", tail},
                {"aof_current_size:" + n, "aof_base_size:" + n, "aof_pending_rewrite:0",
                 "aof_buffer_length:" + n, "aof_rewrite_buffer_length:" + n,
                 "aof_pending_bio_fsync:" + n, "aof_delayed_fsync:0"});
    kelvoFree(c);
    stopServer(srv);
}

} // namespace
