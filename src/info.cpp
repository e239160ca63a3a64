/* info.cpp -- the INFO report: a table of sections, each a header line and "name:value"
 * lines, in a fixed order. Monitoring tools and the sentinel parse it: field names, order and
 * number formats are part of the interface. */
#include "kelvo.h"

#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <lua.h>

#include "bio.h"

// Builds the INFO text by passing one sds string through section generators: each appends its
// fields and returns the string, which may have moved, so the caller goes on with the returned
// pointer. genKelvoInfoString picks generators from kInfoSections by name, and infoCommand sends
// the result as a bulk reply. Most values are read from the global server state at the time of the
// call. bytesToHuman formats sizes for the memory section; it gets no buffer length, so the caller
// provides the room.
void bytesToHuman(char *s, unsigned long long n) {
    if (n < 1024) {
        sprintf(s, "%lluB", n);
    } else if (n < (1024 * 1024)) {
        // The unit is chosen before rounding: 1536 gives 1.50K, while 1048575 still falls in this
        // branch and prints as 1024.00K.
        sprintf(s, "%.2fK", static_cast<double>(n) / 1024);
    } else if (n < (1024LL * 1024 * 1024)) {
        sprintf(s, "%.2fM", static_cast<double>(n) / (1024 * 1024));
    } else {
        // The largest unit, so bigger sizes keep growing in G: 2 TiB prints as 2048.00G.
        sprintf(s, "%.2fG", static_cast<double>(n) / (1024LL * 1024 * 1024));
    }
}

// Both waiting states share one name. Null means the state has no name in the report, and
// infoReplication then leaves the slave out.
static const char *infoSlaveStateName(int replstate) {
    switch (replstate) {
    case KELVO_REPL_WAIT_BGSAVE_START:
    case KELVO_REPL_WAIT_BGSAVE_END:
        return "wait_bgsave";
    case KELVO_REPL_SEND_BULK:
        return "send_bulk";
    case KELVO_REPL_ONLINE:
        return "online";
    default:
        return nullptr;
    }
}

static sds infoServer(sds info) {
    // Both uptime fields come from this difference. Days are whole days, rounded down: 90000
    // seconds gives 1.
    time_t uptime = server.unixtime - server.stat_starttime;
    struct utsname name;
    uname(&name);
    // Arguments must follow the format field by field; the intmax_t casts match %jd whatever the
    // width of time_t. Cluster is tested before sentinel, so it wins if both flags are set. With
    // no config file the field is still printed, with an empty value.
    info = sdscatprintf(
        info,
        "# Server\r\n"
        "kelvo_version:%s\r\n"
        "kelvo_git_sha1:%s\r\n"
        "kelvo_git_dirty:%d\r\n"
        "kelvo_build_id:%llx\r\n"
        "kelvo_mode:%s\r\n"
        "os:%s %s %s\r\n"
        "arch_bits:%d\r\n"
        "multiplexing_api:%s\r\n"
        "gcc_version:%d.%d.%d\r\n"
        "process_id:%ld\r\n"
        "run_id:%s\r\n"
        "tcp_port:%d\r\n"
        "uptime_in_seconds:%jd\r\n"
        "uptime_in_days:%jd\r\n"
        "hz:%d\r\n"
        "lru_clock:%ld\r\n"
        "config_file:%s\r\n",
        KELVO_VERSION, KELVO_GIT_SHA1, KELVO_GIT_DIRTY ? 1 : 0,
        static_cast<unsigned long long>(kelvoBuildId()),
        server.cluster_enabled ? "cluster"
        : server.sentinel_mode ? "sentinel"
                               : "standalone",
        name.sysname, name.release, name.machine, server.arch_bits, aeGetApiName(), __GNUC__,
        __GNUC_MINOR__, __GNUC_PATCHLEVEL__, static_cast<long>(getpid()), server.runid, server.port,
        static_cast<intmax_t>(uptime), static_cast<intmax_t>(uptime / (3600 * 24)), server.hz,
        static_cast<long>(server.lruclock), server.configfile ? server.configfile : "");
    return info;
}

static sds infoClients(sds info) {
    unsigned long lol, bib;
    // Fills both maxima in one call: lol becomes client_longest_output_list and bib
    // client_biggest_input_buf.
    getClientsMaxBuffers(&lol, &bib);
    // Slaves are subtracted from the client count: 10 entries of which 2 are slaves give 8. This
    // relies on slaves being in server.clients too, since the unsigned difference would otherwise
    // wrap.
    info = sdscatprintf(
        info,
        "# Clients\r\n"
        "connected_clients:%lu\r\n"
        "client_longest_output_list:%lu\r\n"
        "client_biggest_input_buf:%lu\r\n"
        "blocked_clients:%d\r\n",
        static_cast<unsigned long>(listLength(server.clients) - listLength(server.slaves)), lol,
        bib, static_cast<int>(server.bpop_blocked_clients));
    return info;
}

static sds infoMemory(sds info) {
    char hmem[64], peak_hmem[64];
    // Read once, so that used_memory and its human-readable form describe the same amount.
    size_t used = zmalloc_used_memory();
    bytesToHuman(hmem, used);
    bytesToHuman(peak_hmem, server.stat_peak_memory);
    // LUA_GCCOUNT answers in whole kilobytes, hence the factor 1024. The cast comes before the
    // multiplication so that the product is computed in 64 bits. Without an interpreter the field
    // is 0.
    long long lua_memory =
        server.lua
            ? static_cast<long long>(lua_gc(static_cast<lua_State *>(server.lua), LUA_GCCOUNT, 0)) *
                  1024LL
            : 0;
    info = sdscatprintf(info,
                        "# Memory\r\n"
                        "used_memory:%zu\r\n"
                        "used_memory_human:%s\r\n"
                        "used_memory_rss:%zu\r\n"
                        "used_memory_peak:%zu\r\n"
                        "used_memory_peak_human:%s\r\n"
                        "used_memory_lua:%lld\r\n"
                        "mem_fragmentation_ratio:%.2f\r\n"
                        "mem_allocator:%s\r\n",
                        used, hmem, zmalloc_get_rss(), server.stat_peak_memory, peak_hmem,
                        lua_memory, zmalloc_get_fragmentation_ratio(), zmalloc_lib_name());
    return info;
}

static sds infoPersistence(sds info) {
    // A child pid of -1 means that no such child is running. The matching current time field is
    // then -1, which tells an idle server from a child started within the last second. aof_enabled
    // is 1 in every state other than KELVO_AOF_OFF.
    info = sdscatprintf(
        info,
        "# Persistence\r\n"
        "loading:%d\r\n"
        "rdb_changes_since_last_save:%lld\r\n"
        "rdb_bgsave_in_progress:%d\r\n"
        "rdb_last_save_time:%jd\r\n"
        "rdb_last_bgsave_status:%s\r\n"
        "rdb_last_bgsave_time_sec:%jd\r\n"
        "rdb_current_bgsave_time_sec:%jd\r\n"
        "aof_enabled:%d\r\n"
        "aof_rewrite_in_progress:%d\r\n"
        "aof_rewrite_scheduled:%d\r\n"
        "aof_last_rewrite_time_sec:%jd\r\n"
        "aof_current_rewrite_time_sec:%jd\r\n"
        "aof_last_bgrewrite_status:%s\r\n",
        server.loading, server.dirty, server.rdb_child_pid != -1,
        static_cast<intmax_t>(server.lastsave), server.lastbgsave_status == KELVO_OK ? "ok" : "err",
        static_cast<intmax_t>(server.rdb_save_time_last),
        static_cast<intmax_t>(
            server.rdb_child_pid != -1 ? time(nullptr) - server.rdb_save_time_start : -1),
        server.aof_state != KELVO_AOF_OFF, server.aof_child_pid != -1, server.aof_rewrite_scheduled,
        static_cast<intmax_t>(server.aof_rewrite_time_last),
        static_cast<intmax_t>(
            server.aof_child_pid != -1 ? time(nullptr) - server.aof_rewrite_time_start : -1),
        server.aof_lastbgrewrite_status == KELVO_OK ? "ok" : "err");

    // These fields are absent while the AOF is off, so a parser can't count on them.
    // aof_pending_rewrite carries the same flag as aof_rewrite_scheduled above.
    if (server.aof_state != KELVO_AOF_OFF) {
        info = sdscatprintf(info,
                            "aof_current_size:%lld\r\n"
                            "aof_base_size:%lld\r\n"
                            "aof_pending_rewrite:%d\r\n"
                            "aof_buffer_length:%zu\r\n"
                            "aof_rewrite_buffer_length:%lu\r\n"
                            "aof_pending_bio_fsync:%llu\r\n"
                            "aof_delayed_fsync:%lu\r\n",
                            static_cast<long long>(server.aof_current_size),
                            static_cast<long long>(server.aof_rewrite_base_size),
                            server.aof_rewrite_scheduled, sdslen(server.aof_buf),
                            aofRewriteBufferSize(), bioPendingJobsOfType(KELVO_BIO_AOF_FSYNC),
                            server.aof_delayed_fsync);
    }

    if (server.loading) {
        double perc;
        time_t eta, elapsed;
        off_t remaining_bytes = server.loading_total_bytes - server.loading_loaded_bytes;
        // The cast makes the division fractional: 50 of 200 bytes gives 25.00. A total of 0
        // reports 0 instead of dividing by zero.
        perc =
            server.loading_total_bytes
                ? (static_cast<double>(server.loading_loaded_bytes) / server.loading_total_bytes) *
                      100
                : 0;
        elapsed = server.unixtime - server.loading_start_time;
        // Zero loaded bytes would divide by zero below, and zero elapsed seconds would give an
        // estimate of 0 however much is left.
        if (elapsed == 0 || server.loading_loaded_bytes == 0) {
            eta = 1; /* nothing to extrapolate from yet */
        } else {
            // Assumes the average rate so far continues: 200 of 1000 bytes in 10 seconds gives 10
            // * 800 / 200 = 40. Multiplying first matters in integer arithmetic, as 10 / 200 would
            // already be 0.
            eta = (elapsed * remaining_bytes) / server.loading_loaded_bytes;
        }
        info = sdscatprintf(info,
                            "loading_start_time:%jd\r\n"
                            "loading_total_bytes:%llu\r\n"
                            "loading_loaded_bytes:%llu\r\n"
                            "loading_loaded_perc:%.2f\r\n"
                            "loading_eta_seconds:%jd\r\n",
                            static_cast<intmax_t>(server.loading_start_time),
                            static_cast<unsigned long long>(server.loading_total_bytes),
                            static_cast<unsigned long long>(server.loading_loaded_bytes), perc,
                            static_cast<intmax_t>(eta));
    }
    return info;
}

static sds infoStats(sds info) {
    // The stat_ fields are only read here, so asking for the report resets nothing. The pubsub and
    // migrate figures are the present sizes of their containers, not running totals, and can go
    // down as well as up.
    info = sdscatprintf(
        info,
        "# Stats\r\n"
        "total_connections_received:%lld\r\n"
        "total_commands_processed:%lld\r\n"
        "instantaneous_ops_per_sec:%lld\r\n"
        "rejected_connections:%lld\r\n"
        "sync_full:%lld\r\n"
        "sync_partial_ok:%lld\r\n"
        "sync_partial_err:%lld\r\n"
        "expired_keys:%lld\r\n"
        "evicted_keys:%lld\r\n"
        "keyspace_hits:%lld\r\n"
        "keyspace_misses:%lld\r\n"
        "pubsub_channels:%ld\r\n"
        "pubsub_patterns:%lu\r\n"
        "latest_fork_usec:%lld\r\n"
        "migrate_cached_sockets:%ld\r\n",
        server.stat_numconnections, server.stat_numcommands, getOperationsPerSecond(),
        server.stat_rejected_conn, server.stat_sync_full, server.stat_sync_partial_ok,
        server.stat_sync_partial_err, server.stat_expiredkeys, server.stat_evictedkeys,
        server.stat_keyspace_hits, server.stat_keyspace_misses,
        static_cast<long>(dictSize(server.pubsub_channels)),
        static_cast<unsigned long>(listLength(server.pubsub_patterns)), server.stat_fork_time,
        static_cast<long>(dictSize(server.migrate_cached_sockets)));
    return info;
}

static sds infoReplication(sds info) {
    // The role depends on masterhost alone: a slave whose link is down still reports slave.
    info = sdscatprintf(info, "# Replication\r\nrole:%s\r\n",
                        server.masterhost == nullptr ? "master" : "slave");
    if (server.masterhost) {
        // With no server.master object, the last I/O age and the offset are both -1 rather than
        // the fields being dropped.
        info = sdscatprintf(
            info,
            "master_host:%s\r\n"
            "master_port:%d\r\n"
            "master_link_status:%s\r\n"
            "master_last_io_seconds_ago:%d\r\n"
            "master_sync_in_progress:%d\r\n"
            "slave_repl_offset:%lld\r\n",
            server.masterhost, server.masterport,
            server.repl_state == KELVO_REPL_CONNECTED ? "up" : "down",
            server.master ? static_cast<int>(server.unixtime - server.master->lastinteraction) : -1,
            server.repl_state == KELVO_REPL_TRANSFER, server.master ? server.master->reploff : -1);
        // Present only during the transfer. The bytes left are a difference: a size of 1000 with
        // 400 read gives 600.
        if (server.repl_state == KELVO_REPL_TRANSFER) {
            info = sdscatprintf(
                info,
                "master_sync_left_bytes:%lld\r\n"
                "master_sync_last_io_seconds_ago:%d\r\n",
                static_cast<long long>(server.repl_transfer_size - server.repl_transfer_read),
                static_cast<int>(server.unixtime - server.repl_transfer_lastio));
        }
        // The same test as master_link_status, so this field appears exactly when that status is
        // down.
        if (server.repl_state != KELVO_REPL_CONNECTED) {
            info = sdscatprintf(info, "master_link_down_since_seconds:%jd\r\n",
                                static_cast<intmax_t>(server.unixtime - server.repl_down_since));
        }
        info = sdscatprintf(info,
                            "slave_priority:%d\r\n"
                            "slave_read_only:%d\r\n",
                            server.slave_priority, server.repl_slave_ro);
    }

    // Counts the whole list, including slaves the loop below skips, so it can exceed the number of
    // slaveN lines.
    info = sdscatprintf(info, "connected_slaves:%lu\r\n",
                        static_cast<unsigned long>(listLength(server.slaves)));
    // Printed only when both settings are nonzero; either one at 0 hides the field.
    if (server.repl_min_slaves_to_write && server.repl_min_slaves_max_lag) {
        info = sdscatprintf(info, "min_slaves_good_slaves:%d\r\n", server.repl_good_slaves_count);
    }

    // Advances only after a line is printed, so numbering has no gaps: if the second of three
    // slaves is skipped, the others are slave0 and slave1. The number is a position in this
    // report, not a lasting identity.
    int slaveid = 0;
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        kelvoClient *slave = static_cast<kelvoClient *>(listNodeValue(ln));
        char ip[INET6_ADDRSTRLEN];
        const char *state = infoSlaveStateName(slave->replstate);
        if (state == nullptr) continue;
        // A slave whose peer address can't be obtained is dropped from the list; the rest of the
        // report goes on.
        if (anetPeerToString(slave->fd, ip, sizeof(ip), nullptr) == -1) continue;
        // Only online slaves get a measured lag, the seconds since repl_ack_time. For the other
        // states 0 means not measured, not caught up.
        long lag = 0;
        if (slave->replstate == KELVO_REPL_ONLINE)
            lag = static_cast<long>(time(nullptr) - slave->repl_ack_time);
        info = sdscatprintf(info, "slave%d:ip=%s,port=%d,state=%s,offset=%lld,lag=%ld\r\n", slaveid,
                            ip, slave->slave_listening_port, state, slave->repl_ack_off, lag);
        slaveid++;
    }
    // Printed for masters and slaves alike. The size, offset and length fields appear even when
    // repl_backlog_active is 0, so check that flag before using them.
    info = sdscatprintf(info,
                        "master_repl_offset:%lld\r\n"
                        "repl_backlog_active:%d\r\n"
                        "repl_backlog_size:%lld\r\n"
                        "repl_backlog_first_byte_offset:%lld\r\n"
                        "repl_backlog_histlen:%lld\r\n",
                        server.master_repl_offset, server.repl_backlog != nullptr,
                        server.repl_backlog_size, server.repl_backlog_off,
                        server.repl_backlog_histlen);
    return info;
}

static sds infoCpu(sds info) {
    struct rusage self_ru, c_ru;
    getrusage(RUSAGE_SELF, &self_ru);
    // Covers only children that have ended and been waited for, so a child still running adds
    // nothing yet.
    getrusage(RUSAGE_CHILDREN, &c_ru);
    // Seconds and microseconds are joined as a double: 3 s and 250000 us print as 3.25.
    info = sdscatprintf(
        info,
        "# CPU\r\n"
        "used_cpu_sys:%.2f\r\n"
        "used_cpu_user:%.2f\r\n"
        "used_cpu_sys_children:%.2f\r\n"
        "used_cpu_user_children:%.2f\r\n",
        self_ru.ru_stime.tv_sec + static_cast<double>(self_ru.ru_stime.tv_usec) / 1000000,
        self_ru.ru_utime.tv_sec + static_cast<double>(self_ru.ru_utime.tv_usec) / 1000000,
        c_ru.ru_stime.tv_sec + static_cast<double>(c_ru.ru_stime.tv_usec) / 1000000,
        c_ru.ru_utime.tv_sec + static_cast<double>(c_ru.ru_utime.tv_usec) / 1000000);
    return info;
}

static sds infoCommandstats(sds info) {
    info = sdscatprintf(info, "# Commandstats\r\n");
    int numcommands;
    kelvoCommand *table = builtinCommandTable(&numcommands);
    for (int j = 0; j < numcommands; j++) {
        kelvoCommand *c = table + j;
        // Commands without calls get no line, so the length of this section depends on use. For
        // the others the average keeps its fraction: 30 microseconds over 4 calls is 7.50.
        if (!c->calls) continue;
        info = sdscatprintf(info, "cmdstat_%s:calls=%lld,usec=%lld,usec_per_call=%.2f\r\n", c->name,
                            c->calls, c->microseconds,
                            c->calls == 0 ? 0 : static_cast<double>(c->microseconds) / c->calls);
    }
    return info;
}

static sds infoCluster(sds info) {
    info = sdscatprintf(info, "# Cluster\r\ncluster_enabled:%d\r\n", server.cluster_enabled);
    return info;
}

static sds infoKeyspace(sds info) {
    info = sdscatprintf(info, "# Keyspace\r\n");
    for (int j = 0; j < server.dbnum; j++) {
        // dictSize adds both hash tables, so the count holds in the middle of a rehash too. It
        // counts entries as they stand, without looking at expiry times.
        long long keys = dictSize(server.db[j].dict);
        long long vkeys = dictSize(server.db[j].expires);
        // A database with both dicts empty gets no line, so a missing dbN means empty, not an
        // error.
        if (keys || vkeys)
            info = sdscatprintf(info, "db%d:keys=%lld,expires=%lld\r\n", j, keys, vkeys);
    }
    return info;
}

/* The sections in report order. */
static constexpr infoSection kInfoSections[] = {
    {"server", true, infoServer},
    {"clients", true, infoClients},
    {"memory", true, infoMemory},
    {"persistence", true, infoPersistence},
    {"stats", true, infoStats},
    {"replication", true, infoReplication},
    {"cpu", true, infoCpu},
    {"commandstats", false, infoCommandstats}, /* long: only asked for */
    {"cluster", true, infoCluster},
    {"keyspace", true, infoKeyspace},
};

// Names compare without regard to case. An unknown name matches no section and yields an empty
// string, not an error. The caller owns the returned sds.
sds genKelvoInfoString(const char *section) {
    sds info = sdsempty();
    int allsections = !strcasecmp(section, "all");
    int defsections = !allsections && !strcasecmp(section, "default");
    int sections = 0;
    for (const infoSection &s : kInfoSections) {
        bool wanted = allsections || (defsections && s.inDefault) || !strcasecmp(section, s.name);
        if (!wanted) continue;
        // The old value of the counter is tested, so the first section printed gets no separator.
        // Each section ends its last line itself, which makes this extra CRLF an empty line
        // between two sections.
        if (sections++) info = sdscat(info, "\r\n");
        info = s.generate(info);
    }
    return info;
}

void infoCommand(kelvoClient *c) {
    // argc includes the command name, so 2 means one argument. argv[1] is read only in that case,
    // and its ptr is used as a C string.
    const char *section = c->argc == 2 ? static_cast<const char *>(c->argv[1]->ptr) : "default";
    if (c->argc > 2) {
        addReply(c, shared.syntaxerr);
        return;
    }
    sds info = genKelvoInfoString(section);
    // The length is taken before info is handed over, and counts neither this header nor the
    // closing CRLF. A cluster section with the flag at 0 has 11 + 19 = 30 bytes and is announced
    // as $30. Neither string is freed here or used after its addReplySds call.
    addReplySds(c, sdscatprintf(sdsempty(), "$%lu\r\n", static_cast<unsigned long>(sdslen(info))));
    addReplySds(c, info);
    addReply(c, shared.crlf);
}
