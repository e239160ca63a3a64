/* config.cpp -- the configuration file: directive lines applied to the `server` record.
 *
 * The text is parsed once at start-up, after initServerConfig() has set the defaults and
 * before initServer() runs. Each line either sets its field or stops the process with the
 * fatal report naming the line: no directive is applied in part. */
#include "kelvo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static constexpr const char *KELVO_FILE = "config.c";

/* Included files nest at most this deep: an include loop must end in an error, not in a
 * stack overflow. */
static constexpr int KELVO_CONFIG_MAX_INCLUDE_DEPTH = 16;
static int configIncludeDepth = 0;

int yesnotoi(const char *s) {
    if (!strcasecmp(s, "yes")) return 1;
    if (!strcasecmp(s, "no")) return 0;
    return -1;
}

void appendServerSaveParams(time_t seconds, int changes) {
    server.saveparams = static_cast<saveparam *>(
        zrealloc(server.saveparams, sizeof(saveparam) * (server.saveparamslen + 1)));
    server.saveparams[server.saveparamslen].seconds = seconds;
    server.saveparams[server.saveparamslen].changes = changes;
    server.saveparamslen++;
}

void resetServerSaveParams() {
    zfree(server.saveparams);
    server.saveparams = nullptr;
    server.saveparamslen = 0;
}

struct configEnum {
    const char *name;
    int value;
};

static constexpr configEnum kMaxmemoryPolicies[] = {
    {"volatile-lru", KELVO_MAXMEMORY_VOLATILE_LRU},
    {"volatile-ttl", KELVO_MAXMEMORY_VOLATILE_TTL},
    {"volatile-random", KELVO_MAXMEMORY_VOLATILE_RANDOM},
    {"allkeys-lru", KELVO_MAXMEMORY_ALLKEYS_LRU},
    {"allkeys-random", KELVO_MAXMEMORY_ALLKEYS_RANDOM},
    {"noeviction", KELVO_MAXMEMORY_NO_EVICTION},
};

static constexpr configEnum kLogLevels[] = {
    {"debug", KELVO_DEBUG},
    {"verbose", KELVO_VERBOSE},
    {"notice", KELVO_NOTICE},
    {"warning", KELVO_WARNING},
};

static constexpr configEnum kSyslogFacilities[] = {
    {"user", LOG_USER},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

static constexpr configEnum kAppendFsync[] = {
    {"no", AOF_FSYNC_NO},
    {"always", AOF_FSYNC_ALWAYS},
    {"everysec", AOF_FSYNC_EVERYSEC},
};

/* 1 and *value when name is in the table (case-insensitively); 0 otherwise. */
template <size_t N>
static int configEnumGet(const configEnum (&table)[N], const char *name, int *value) {
    for (const configEnum &e : table) {
        if (!strcasecmp(e.name, name)) {
            *value = e.value;
            return 1;
        }
    }
    return 0;
}

static void replaceString(char **field, const char *value) {
    zfree(*field);
    *field = zstrdup(value);
}

[[noreturn]] static void configLoadError(int linenum, const char *line, const char *err) {
    fprintf(stderr, "\n*** FATAL CONFIG FILE ERROR ***\n");
    fprintf(stderr, "Reading the configuration file, at line %d\n", linenum);
    fprintf(stderr, ">>> '%s'\n", line);
    fprintf(stderr, "%s\n", err);
    exit(1);
}

/* Applies one directive line already split into arguments (argv[0] lower-cased). Returns
 * null on success, or the error text; `errbuf` holds texts that are built. */
static const char *configApplyDirective(sds *argv, int argc, char *errbuf, size_t errlen) {
    const char *name = argv[0];
    auto is = [&](const char *directive, int nargs) {
        return !strcasecmp(name, directive) && argc == nargs;
    };
    auto yesno = [&](int *field) -> const char * {
        int v = yesnotoi(argv[1]);
        if (v == -1) return "argument must be 'yes' or 'no'";
        *field = v;
        return nullptr;
    };
    auto memsize = [&](size_t *field) {
        *field = static_cast<size_t>(memtoll(argv[1], nullptr));
        return nullptr;
    };

    if (is("timeout", 2)) {
        server.maxidletime = atoi(argv[1]);
        if (server.maxidletime < 0) return "Invalid timeout value";
    } else if (is("tcp-keepalive", 2)) {
        server.tcpkeepalive = atoi(argv[1]);
        if (server.tcpkeepalive < 0) return "Invalid tcp-keepalive value";
    } else if (is("port", 2)) {
        server.port = atoi(argv[1]);
        if (server.port < 0 || server.port > 65535) return "Invalid port";
    } else if (!strcasecmp(name, "bind") && argc >= 2) {
        int addresses = argc - 1;
        if (addresses > KELVO_BINDADDR_MAX) return "Too many bind addresses specified";
        for (int j = 0; j < server.bindaddr_count; j++)
            zfree(server.bindaddr[j]);
        for (int j = 0; j < addresses; j++)
            server.bindaddr[j] = zstrdup(argv[j + 1]);
        server.bindaddr_count = addresses;
    } else if (is("unixsocket", 2)) {
        replaceString(&server.unixsocket, argv[1]);
    } else if (is("unixsocketperm", 2)) {
        char *eptr;
        errno = 0;
        long perm = strtol(argv[1], &eptr, 8);
        if (errno || sdslen(argv[1]) == 0 || *eptr != '\0' || perm < 0 || perm > 0777)
            return "Invalid socket file permissions";
        server.unixsocketperm = static_cast<mode_t>(perm);
    } else if (!strcasecmp(name, "save") && (argc == 2 || argc == 3)) {
        if (argc == 2) {
            if (sdslen(argv[1]) != 0) return "Invalid save parameters";
            resetServerSaveParams();
        } else {
            int seconds = atoi(argv[1]);
            int changes = atoi(argv[2]);
            if (seconds < 1 || changes < 0) return "Invalid save parameters";
            appendServerSaveParams(seconds, changes);
        }
    } else if (is("dir", 2)) {
        if (chdir(argv[1]) == -1) {
            kelvoLog(KELVO_WARNING, "Can't chdir to '%s': %s", argv[1], strerror(errno));
            exit(1);
        }
    } else if (is("loglevel", 2)) {
        if (!configEnumGet(kLogLevels, argv[1], &server.verbosity))
            return "Invalid log level. Must be one of debug, notice, warning";
    } else if (is("logfile", 2)) {
        replaceString(&server.logfile, argv[1]);
        if (server.logfile[0] != '\0') {
            /* The file is opened once here so that a bad path stops the start-up. */
            FILE *logfp = fopen(server.logfile, "a");
            if (logfp == nullptr) {
                snprintf(errbuf, errlen, "Can't open the log file: %s", strerror(errno));
                return errbuf;
            }
            fclose(logfp);
        }
    } else if (is("syslog-enabled", 2)) {
        return yesno(&server.syslog_enabled);
    } else if (is("syslog-ident", 2)) {
        replaceString(&server.syslog_ident, argv[1]);
    } else if (is("syslog-facility", 2)) {
        if (!configEnumGet(kSyslogFacilities, argv[1], &server.syslog_facility))
            return "Invalid log facility. Must be one of USER or between LOCAL0-LOCAL7";
    } else if (is("databases", 2)) {
        server.dbnum = atoi(argv[1]);
        if (server.dbnum < 1) return "Invalid number of databases";
    } else if (is("include", 2)) {
        if (configIncludeDepth >= KELVO_CONFIG_MAX_INCLUDE_DEPTH)
            return "Too many nested include directives (an include loop?)";
        configIncludeDepth++;
        loadServerConfig(argv[1], nullptr);
        configIncludeDepth--;
    } else if (is("maxclients", 2)) {
        int maxclients = atoi(argv[1]);
        if (maxclients < 1) return "Invalid max clients limit";
        server.maxclients = maxclients;
    } else if (is("maxmemory", 2)) {
        server.maxmemory = static_cast<unsigned long long>(memtoll(argv[1], nullptr));
    } else if (is("notify-keyspace-events", 2)) {
        int flags = keyspaceEventsStringToFlags(argv[1]);
        if (flags == -1) return "Invalid event class character. Use 'g$lshzxeA'.";
        server.notify_keyspace_events = flags;
    } else if (is("maxmemory-policy", 2)) {
        if (!configEnumGet(kMaxmemoryPolicies, argv[1], &server.maxmemory_policy))
            return "Invalid maxmemory policy";
    } else if (is("maxmemory-samples", 2)) {
        server.maxmemory_samples = atoi(argv[1]);
        if (server.maxmemory_samples <= 0) return "maxmemory-samples must be 1 or greater";
    } else if (is("slaveof", 3)) {
        sdsfree(server.masterhost);
        server.masterhost = sdsnew(argv[1]);
        server.masterport = atoi(argv[2]);
        server.repl_state = KELVO_REPL_CONNECT;
    } else if (is("repl-ping-slave-period", 2)) {
        server.repl_ping_slave_period = atoi(argv[1]);
        if (server.repl_ping_slave_period <= 0)
            return "repl-ping-slave-period must be 1 or greater";
    } else if (is("repl-timeout", 2)) {
        server.repl_timeout = atoi(argv[1]);
        if (server.repl_timeout <= 0) return "repl-timeout must be 1 or greater";
    } else if (is("repl-disable-tcp-nodelay", 2)) {
        return yesno(&server.repl_disable_tcp_nodelay);
    } else if (is("repl-backlog-size", 2)) {
        long long size = memtoll(argv[1], nullptr);
        if (size <= 0) return "repl-backlog-size must be 1 or greater.";
        server.repl_backlog_size = size; /* the backlog itself is created at that size */
    } else if (is("repl-backlog-ttl", 2)) {
        server.repl_backlog_time_limit = atoi(argv[1]);
        if (server.repl_backlog_time_limit < 0) return "repl-backlog-ttl can't be negative ";
    } else if (is("masterauth", 2)) {
        replaceString(&server.masterauth, argv[1]);
    } else if (is("slave-serve-stale-data", 2)) {
        return yesno(&server.repl_serve_stale_data);
    } else if (is("slave-read-only", 2)) {
        return yesno(&server.repl_slave_ro);
    } else if (is("slave-priority", 2)) {
        server.slave_priority = atoi(argv[1]);
    } else if (is("min-slaves-to-write", 2)) {
        server.repl_min_slaves_to_write = atoi(argv[1]);
        if (server.repl_min_slaves_to_write < 0) return "Invalid value for min-slaves-to-write.";
    } else if (is("min-slaves-max-lag", 2)) {
        server.repl_min_slaves_max_lag = atoi(argv[1]);
        if (server.repl_min_slaves_max_lag < 0) return "Invalid value for min-slaves-max-lag.";
    } else if (is("rdbcompression", 2)) {
        return yesno(&server.rdb_compression);
    } else if (is("rdbchecksum", 2)) {
        return yesno(&server.rdb_checksum);
    } else if (is("dbfilename", 2)) {
        if (!pathIsBaseName(argv[1])) return "dbfilename can't be a path, just a filename";
        replaceString(&server.rdb_filename, argv[1]);
    } else if (is("stop-writes-on-bgsave-error", 2)) {
        return yesno(&server.stop_writes_on_bgsave_err);
    } else if (is("activerehashing", 2)) {
        return yesno(&server.activerehashing);
    } else if (is("daemonize", 2)) {
        return yesno(&server.daemonize);
    } else if (is("pidfile", 2)) {
        replaceString(&server.pidfile, argv[1]);
    } else if (is("hz", 2)) {
        server.hz = atoi(argv[1]);
        if (server.hz < KELVO_MIN_HZ) server.hz = KELVO_MIN_HZ;
        if (server.hz > KELVO_MAX_HZ) server.hz = KELVO_MAX_HZ;
    } else if (is("appendonly", 2)) {
        int yes = yesnotoi(argv[1]);
        if (yes == -1) return "argument must be 'yes' or 'no'";
        server.aof_state = yes ? KELVO_AOF_ON : KELVO_AOF_OFF;
    } else if (is("appendfilename", 2)) {
        if (!pathIsBaseName(argv[1])) return "appendfilename can't be a path, just a filename";
        replaceString(&server.aof_filename, argv[1]);
    } else if (is("appendfsync", 2)) {
        if (!configEnumGet(kAppendFsync, argv[1], &server.aof_fsync))
            return "argument must be 'no', 'always' or 'everysec'";
    } else if (is("no-appendfsync-on-rewrite", 2)) {
        return yesno(&server.aof_no_fsync_on_rewrite);
    } else if (is("auto-aof-rewrite-percentage", 2)) {
        server.aof_rewrite_perc = atoi(argv[1]);
        if (server.aof_rewrite_perc < 0) return "Invalid negative percentage for AOF auto rewrite";
    } else if (is("auto-aof-rewrite-min-size", 2)) {
        server.aof_rewrite_min_size = memtoll(argv[1], nullptr);
    } else if (is("aof-rewrite-incremental-fsync", 2)) {
        return yesno(&server.aof_rewrite_incremental_fsync);
    } else if (is("requirepass", 2)) {
        if (sdslen(argv[1]) > static_cast<size_t>(KELVO_AUTHPASS_MAX_LEN))
            return "Password is longer than KELVO_AUTHPASS_MAX_LEN";
        zfree(server.requirepass);
        /* An empty password is no password: it must not open the server to other hosts. */
        server.requirepass = sdslen(argv[1]) ? zstrdup(argv[1]) : nullptr;
    } else if (is("hash-max-ziplist-entries", 2)) {
        return memsize(&server.hash_max_ziplist_entries);
    } else if (is("hash-max-ziplist-value", 2)) {
        return memsize(&server.hash_max_ziplist_value);
    } else if (is("list-max-ziplist-entries", 2)) {
        return memsize(&server.list_max_ziplist_entries);
    } else if (is("list-max-ziplist-value", 2)) {
        return memsize(&server.list_max_ziplist_value);
    } else if (is("set-max-intset-entries", 2)) {
        return memsize(&server.set_max_intset_entries);
    } else if (is("zset-max-ziplist-entries", 2)) {
        return memsize(&server.zset_max_ziplist_entries);
    } else if (is("zset-max-ziplist-value", 2)) {
        return memsize(&server.zset_max_ziplist_value);
    } else if (is("rename-command", 3)) {
        kelvoCommand *cmd = lookupCommand(argv[1]);
        if (!cmd) return "No such command in rename-command";
        /* Only the client-facing table changes; the built-in names keep working inside. */
        if (sdslen(argv[2]) != 0 && lookupCommand(argv[2]) != nullptr &&
            lookupCommand(argv[2]) != cmd)
            return "Target command name already exists";
        dictDelete(server.commands, argv[1]);
        if (sdslen(argv[2]) != 0 && dictAdd(server.commands, sdsdup(argv[2]), cmd) != DICT_OK)
            return "Target command name already exists";
    } else if (is("cluster-enabled", 2)) {
        return yesno(&server.cluster_enabled);
    } else if (is("cluster-config-file", 2)) {
        replaceString(&server.cluster_configfile, argv[1]);
    } else if (is("cluster-node-timeout", 2)) {
        server.cluster_node_timeout = atoi(argv[1]);
        if (server.cluster_node_timeout <= 0) return "cluster node timeout must be 1 or greater";
    } else if (is("lua-time-limit", 2)) {
        server.lua_time_limit = strtoll(argv[1], nullptr, 10);
    } else if (is("slowlog-log-slower-than", 2)) {
        server.slowlog_log_slower_than = strtoll(argv[1], nullptr, 10);
    } else if (is("slowlog-max-len", 2)) {
        server.slowlog_max_len = strtoll(argv[1], nullptr, 10);
    } else if (is("client-output-buffer-limit", 5)) {
        int cls = getClientLimitClassByName(argv[1]);
        if (cls == -1) return "Unrecognized client limit class";
        unsigned long long hard = memtoll(argv[2], nullptr);
        unsigned long long soft = memtoll(argv[3], nullptr);
        int soft_seconds = atoi(argv[4]);
        if (soft_seconds < 0) return "Negative number of seconds in soft limit is invalid";
        server.client_obuf_limits[cls].hard_limit_bytes = hard;
        server.client_obuf_limits[cls].soft_limit_bytes = soft;
        server.client_obuf_limits[cls].soft_limit_seconds = soft_seconds;
    } else if (!strcasecmp(name, "sentinel")) {
        /* A bare "sentinel" line is ignored; its statements belong to sentinel mode. */
        if (argc != 1 && !server.sentinel_mode)
            return "sentinel directive while not in sentinel mode";
    } else {
        return "Bad directive or wrong number of arguments";
    }
    return nullptr;
}

void loadServerConfigFromString(const char *config) {
    char errbuf[256];
    const char *err = nullptr;
    int linenum = 0, totlines = 0;
    sds *lines = sdssplitlen(config, strlen(config), "\n", 1, &totlines);

    for (int i = 0; i < totlines; i++) {
        int argc;
        linenum = i + 1;
        lines[i] = sdstrim(lines[i], " \t\r\n");
        if (lines[i][0] == '#' || lines[i][0] == '\0') continue;

        sds *argv = sdssplitargs(lines[i], &argc);
        if (argv == nullptr) {
            configLoadError(linenum, lines[i], "Unbalanced quotes in configuration line");
        }
        if (argc == 0) {
            sdsfreesplitres(argv, argc);
            continue;
        }
        sdstolower(argv[0]);
        err = configApplyDirective(argv, argc, errbuf, sizeof(errbuf));
        sdsfreesplitres(argv, argc);
        if (err) configLoadError(linenum, lines[i], err);
    }

    if (server.cluster_enabled && server.masterhost) {
        configLoadError(linenum, totlines ? lines[totlines - 1] : "",
                        "slaveof directive not allowed in cluster mode");
    }
    sdsfreesplitres(lines, totlines);
}

void loadServerConfig(const char *filename, const char *options) {
    sds config = sdsempty();
    char buf[KELVO_CONFIGLINE_MAX + 1];

    if (filename) {
        FILE *fp;
        if (filename[0] == '-' && filename[1] == '\0') {
            fp = stdin;
        } else if ((fp = fopen(filename, "r")) == nullptr) {
            kelvoLog(KELVO_WARNING, "Fatal error, can't open config file '%s'", filename);
            exit(1);
        }
        while (fgets(buf, sizeof(buf), fp) != nullptr)
            config = sdscat(config, buf);
        if (fp != stdin) fclose(fp);
    }
    if (options) {
        config = sdscat(config, "\n");
        config = sdscat(config, options);
    }
    loadServerConfigFromString(config);
    sdsfree(config);
}
