/* config.cpp -- the configuration file: directive lines applied to the `server` record, and
 * the CONFIG command that reads, changes and writes them back at run time.
 *
 * The text is parsed once at start-up, after initServerConfig() has set the defaults and
 * before initServer() runs. Each line either sets its field or stops the process with the
 * fatal report naming the line: no directive is applied in part. */
#include "kelvo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

/* ---------------------------------------------------------------------------------------
 * CONFIG GET / SET / RESETSTAT / REWRITE */

/* The name of value in table, or null. */
template <size_t N> static const char *configEnumGetName(const configEnum (&table)[N], int value) {
    for (const configEnum &e : table)
        if (e.value == value) return e.name;
    return nullptr;
}

/* A whole decimal integer, nothing else (no sign check, no unit suffix). */
static int configParseWholeNumber(const char *s, long long *out) {
    char *eptr;
    if (*s == '\0' || isspace(static_cast<unsigned char>(*s))) return 0;
    errno = 0;
    long long v = strtoll(s, &eptr, 10);
    if (*eptr != '\0' || errno == ERANGE) return 0;
    *out = v;
    return 1;
}

static void configSetCommand(kelvoClient *c) {
    kelvoAssertWithInfo(c, c->argv[2], c->argv[2]->encoding == KELVO_ENCODING_RAW);
    kelvoAssertWithInfo(c, c->argv[3], c->argv[3]->encoding == KELVO_ENCODING_RAW);
    const char *name = static_cast<const char *>(c->argv[2]->ptr);
    sds value = static_cast<sds>(c->argv[3]->ptr);
    long long ll = 0;
    int v;
    /* The value as an integer within [min, max]; false means "invalid argument". */
    auto intArg = [&](long long min, long long max) {
        return getLongLongFromObject(c->argv[3], &ll) == KELVO_OK && ll >= min && ll <= max;
    };
    auto is = [&](const char *option) { return !strcasecmp(name, option); };
    auto yesno = [&](int *field) {
        int yn = yesnotoi(value);
        if (yn == -1) return false;
        *field = yn;
        return true;
    };
    constexpr long long kIntMax = INT_MAX;

    if (is("dbfilename")) {
        if (!pathIsBaseName(value)) {
            addReplyError(c, "dbfilename can't be a path, just a filename");
            return;
        }
        replaceString(&server.rdb_filename, value);
    } else if (is("requirepass")) {
        if (sdslen(value) > static_cast<size_t>(KELVO_AUTHPASS_MAX_LEN)) goto badfmt;
        zfree(server.requirepass);
        server.requirepass = sdslen(value) ? zstrdup(value) : nullptr;
    } else if (is("masterauth")) {
        zfree(server.masterauth);
        server.masterauth = sdslen(value) ? zstrdup(value) : nullptr;
    } else if (is("maxmemory")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.maxmemory = ll;
        if (server.maxmemory) {
            if (server.maxmemory < zmalloc_used_memory()) {
                kelvoLog(KELVO_WARNING,
                         "WARNING: the new maxmemory value set via CONFIG SET is smaller than the "
                         "current memory usage. This will result in keys eviction and/or "
                         "inability to accept new write commands depending on the "
                         "maxmemory-policy.");
            }
            freeMemoryIfNeeded();
        }
    } else if (is("maxclients")) {
        if (!intArg(1, kIntMax - KELVO_EVENTLOOP_FDSET_INCR)) goto badfmt;
        unsigned int orig_value = server.maxclients;
        server.maxclients = ll;
        if (ll > orig_value) {
            adjustOpenFilesLimit();
            if (server.maxclients != ll) {
                addReplyErrorFormat(c,
                                    "The operating system is not able to handle the specified "
                                    "number of clients, try with %d",
                                    server.maxclients);
                server.maxclients = orig_value;
                return;
            }
            if (aeGetSetSize(server.el) <
                static_cast<int>(server.maxclients) + KELVO_EVENTLOOP_FDSET_INCR) {
                if (aeResizeSetSize(server.el, server.maxclients + KELVO_EVENTLOOP_FDSET_INCR) ==
                    AE_ERR) {
                    addReplyError(c, "The event loop API used by Kelvo is not able to handle the "
                                     "specified number of clients");
                    server.maxclients = orig_value;
                    return;
                }
            }
        }
    } else if (is("hz")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        if (ll < KELVO_MIN_HZ) ll = KELVO_MIN_HZ;
        if (ll > KELVO_MAX_HZ) ll = KELVO_MAX_HZ;
        server.hz = ll;
    } else if (is("maxmemory-policy")) {
        if (!configEnumGet(kMaxmemoryPolicies, value, &v)) goto badfmt;
        server.maxmemory_policy = v;
    } else if (is("maxmemory-samples")) {
        if (!intArg(1, kIntMax)) goto badfmt;
        server.maxmemory_samples = ll;
    } else if (is("timeout")) {
        if (!intArg(0, kIntMax)) goto badfmt;
        server.maxidletime = ll;
    } else if (is("tcp-keepalive")) {
        if (!intArg(0, kIntMax)) goto badfmt;
        server.tcpkeepalive = ll;
    } else if (is("auto-aof-rewrite-percentage")) {
        if (!intArg(0, kIntMax)) goto badfmt;
        server.aof_rewrite_perc = ll;
    } else if (is("auto-aof-rewrite-min-size")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.aof_rewrite_min_size = ll;
    } else if (is("slave-priority")) {
        if (!intArg(0, kIntMax)) goto badfmt;
        server.slave_priority = ll;
    } else if (is("hash-max-ziplist-entries")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.hash_max_ziplist_entries = ll;
    } else if (is("hash-max-ziplist-value")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.hash_max_ziplist_value = ll;
    } else if (is("list-max-ziplist-entries")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.list_max_ziplist_entries = ll;
    } else if (is("list-max-ziplist-value")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.list_max_ziplist_value = ll;
    } else if (is("set-max-intset-entries")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.set_max_intset_entries = ll;
    } else if (is("zset-max-ziplist-entries")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.zset_max_ziplist_entries = ll;
    } else if (is("zset-max-ziplist-value")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.zset_max_ziplist_value = ll;
    } else if (is("lua-time-limit")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.lua_time_limit = ll;
    } else if (is("slowlog-log-slower-than")) {
        if (!intArg(LLONG_MIN, LLONG_MAX)) goto badfmt;
        server.slowlog_log_slower_than = ll;
    } else if (is("slowlog-max-len")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.slowlog_max_len = static_cast<unsigned long>(ll);
    } else if (is("appendfsync")) {
        if (!configEnumGet(kAppendFsync, value, &v)) goto badfmt;
        server.aof_fsync = v;
    } else if (is("no-appendfsync-on-rewrite")) {
        if (!yesno(&server.aof_no_fsync_on_rewrite)) goto badfmt;
    } else if (is("aof-rewrite-incremental-fsync")) {
        if (!yesno(&server.aof_rewrite_incremental_fsync)) goto badfmt;
    } else if (is("slave-serve-stale-data")) {
        if (!yesno(&server.repl_serve_stale_data)) goto badfmt;
    } else if (is("slave-read-only")) {
        if (!yesno(&server.repl_slave_ro)) goto badfmt;
    } else if (is("stop-writes-on-bgsave-error")) {
        if (!yesno(&server.stop_writes_on_bgsave_err)) goto badfmt;
    } else if (is("rdbcompression")) {
        if (!yesno(&server.rdb_compression)) goto badfmt;
    } else if (is("repl-disable-tcp-nodelay")) {
        if (!yesno(&server.repl_disable_tcp_nodelay)) goto badfmt;
    } else if (is("appendonly")) {
        int enable = yesnotoi(value);
        if (enable == -1) goto badfmt;
        if (enable == 0 && server.aof_state != KELVO_AOF_OFF) {
            stopAppendOnly();
        } else if (enable && server.aof_state == KELVO_AOF_OFF) {
            if (startAppendOnly() == KELVO_ERR) {
                addReplyError(c, "Unable to turn on AOF. Check server logs.");
                return;
            }
        }
    } else if (is("save")) {
        int vlen;
        sds *fields = sdssplitlen(value, sdslen(value), " ", 1, &vlen);
        if (vlen & 1) {
            sdsfreesplitres(fields, vlen);
            goto badfmt;
        }
        /* Every pair is checked before the save points are replaced. */
        for (int j = 0; j < vlen; j++) {
            long long val;
            long long min = (j & 1) ? 0 : 1; /* seconds at least 1, changes at least 0 */
            if (!configParseWholeNumber(fields[j], &val) || val < min || val > INT_MAX) {
                sdsfreesplitres(fields, vlen);
                goto badfmt;
            }
        }
        resetServerSaveParams();
        for (int j = 0; j < vlen; j += 2) {
            long long seconds = strtoll(fields[j], nullptr, 10);
            long long changes = strtoll(fields[j + 1], nullptr, 10);
            appendServerSaveParams(seconds, static_cast<int>(changes));
        }
        sdsfreesplitres(fields, vlen);
    } else if (is("dir")) {
        if (chdir(value) == -1) {
            addReplyErrorFormat(c, "Changing directory: %s", strerror(errno));
            return;
        }
    } else if (is("loglevel")) {
        if (!configEnumGet(kLogLevels, value, &v)) goto badfmt;
        server.verbosity = v;
    } else if (is("client-output-buffer-limit")) {
        int vlen;
        sds *fields = sdssplitlen(value, sdslen(value), " ", 1, &vlen);
        /* Validate everything first: no class is changed unless all groups are valid. */
        bool ok = vlen % 4 == 0;
        for (int j = 0; ok && j < vlen; j += 4) {
            long long n;
            if (getClientLimitClassByName(fields[j]) == -1) ok = false;
            for (int k = 1; ok && k < 4; k++)
                if (!configParseWholeNumber(fields[j + k], &n) || n < 0) ok = false;
        }
        if (!ok) {
            sdsfreesplitres(fields, vlen);
            goto badfmt;
        }
        for (int j = 0; j < vlen; j += 4) {
            int cls = getClientLimitClassByName(fields[j]);
            long long hard, soft, soft_seconds;
            configParseWholeNumber(fields[j + 1], &hard);
            configParseWholeNumber(fields[j + 2], &soft);
            configParseWholeNumber(fields[j + 3], &soft_seconds);
            server.client_obuf_limits[cls].hard_limit_bytes = hard;
            server.client_obuf_limits[cls].soft_limit_bytes = soft;
            server.client_obuf_limits[cls].soft_limit_seconds = soft_seconds;
        }
        sdsfreesplitres(fields, vlen);
    } else if (is("repl-ping-slave-period")) {
        if (!intArg(1, kIntMax)) goto badfmt;
        server.repl_ping_slave_period = ll;
    } else if (is("repl-timeout")) {
        if (!intArg(1, kIntMax)) goto badfmt;
        server.repl_timeout = ll;
    } else if (is("repl-backlog-size")) {
        if (!intArg(1, LLONG_MAX)) goto badfmt;
        server.repl_backlog_size = ll; /* the size the backlog is created with */
    } else if (is("repl-backlog-ttl")) {
        if (!intArg(0, LLONG_MAX)) goto badfmt;
        server.repl_backlog_time_limit = ll;
    } else if (is("watchdog-period")) {
        if (!intArg(0, kIntMax)) goto badfmt;
        if (ll)
            enableWatchdog(static_cast<int>(ll));
        else
            disableWatchdog();
    } else if (is("notify-keyspace-events")) {
        int flags = keyspaceEventsStringToFlags(value);
        if (flags == -1) goto badfmt;
        server.notify_keyspace_events = flags;
    } else if (is("min-slaves-to-write")) {
        if (!intArg(0, kIntMax)) goto badfmt;
        server.repl_min_slaves_to_write = ll;
    } else if (is("min-slaves-max-lag")) {
        if (!intArg(0, kIntMax)) goto badfmt;
        server.repl_min_slaves_max_lag = ll;
    } else if (is("cluster-node-timeout")) {
        if (!intArg(1, kIntMax)) goto badfmt;
        server.cluster_node_timeout = ll;
    } else {
        addReplyErrorFormat(c, "Unsupported CONFIG parameter: %s", name);
        return;
    }
    addReply(c, shared.ok);
    return;

badfmt:
    addReplyErrorFormat(c, "Invalid argument '%s' for CONFIG SET '%s'", value, name);
}

static void configGetCommand(kelvoClient *c) {
    robj *o = c->argv[2];
    kelvoAssertWithInfo(c, o, o->encoding == KELVO_ENCODING_RAW);
    const char *pattern = static_cast<const char *>(o->ptr);
    listNode *replylen = addDeferredMultiBulkLength(c);
    int matches = 0;
    char buf[128];

    auto reply = [&](const char *name, const char *value) {
        if (!stringmatch(pattern, name, 0)) return;
        addReplyBulkCString(c, name);
        addReplyBulkCString(c, value);
        matches++;
    };
    auto replyString = [&](const char *name, const char *value) {
        reply(name, value ? value : "");
    };
    auto replyNumber = [&](const char *name, long long value) {
        ll2string(buf, sizeof(buf), value);
        reply(name, buf);
    };
    auto replyBool = [&](const char *name, int value) { reply(name, value ? "yes" : "no"); };

    replyString("dbfilename", server.rdb_filename);
    replyString("requirepass", server.requirepass);
    replyString("masterauth", server.masterauth);
    replyString("unixsocket", server.unixsocket);
    replyString("logfile", server.logfile);
    replyString("pidfile", server.pidfile);

    replyNumber("maxmemory", server.maxmemory);
    replyNumber("maxmemory-samples", server.maxmemory_samples);
    replyNumber("timeout", server.maxidletime);
    replyNumber("tcp-keepalive", server.tcpkeepalive);
    replyNumber("auto-aof-rewrite-percentage", server.aof_rewrite_perc);
    replyNumber("auto-aof-rewrite-min-size", server.aof_rewrite_min_size);
    replyNumber("hash-max-ziplist-entries", server.hash_max_ziplist_entries);
    replyNumber("hash-max-ziplist-value", server.hash_max_ziplist_value);
    replyNumber("list-max-ziplist-entries", server.list_max_ziplist_entries);
    replyNumber("list-max-ziplist-value", server.list_max_ziplist_value);
    replyNumber("set-max-intset-entries", server.set_max_intset_entries);
    replyNumber("zset-max-ziplist-entries", server.zset_max_ziplist_entries);
    replyNumber("zset-max-ziplist-value", server.zset_max_ziplist_value);
    replyNumber("lua-time-limit", server.lua_time_limit);
    replyNumber("slowlog-log-slower-than", server.slowlog_log_slower_than);
    replyNumber("slowlog-max-len", server.slowlog_max_len);
    replyNumber("port", server.port);
    replyNumber("databases", server.dbnum);
    replyNumber("repl-ping-slave-period", server.repl_ping_slave_period);
    replyNumber("repl-timeout", server.repl_timeout);
    replyNumber("repl-backlog-size", server.repl_backlog_size);
    replyNumber("repl-backlog-ttl", server.repl_backlog_time_limit);
    replyNumber("maxclients", server.maxclients);
    replyNumber("watchdog-period", server.watchdog_period);
    replyNumber("slave-priority", server.slave_priority);
    replyNumber("min-slaves-to-write", server.repl_min_slaves_to_write);
    replyNumber("min-slaves-max-lag", server.repl_min_slaves_max_lag);
    replyNumber("hz", server.hz);
    replyNumber("cluster-node-timeout", server.cluster_node_timeout);

    replyBool("no-appendfsync-on-rewrite", server.aof_no_fsync_on_rewrite);
    replyBool("slave-serve-stale-data", server.repl_serve_stale_data);
    replyBool("slave-read-only", server.repl_slave_ro);
    replyBool("stop-writes-on-bgsave-error", server.stop_writes_on_bgsave_err);
    replyBool("daemonize", server.daemonize);
    replyBool("rdbcompression", server.rdb_compression);
    replyBool("rdbchecksum", server.rdb_checksum);
    replyBool("activerehashing", server.activerehashing);
    replyBool("repl-disable-tcp-nodelay", server.repl_disable_tcp_nodelay);
    replyBool("aof-rewrite-incremental-fsync", server.aof_rewrite_incremental_fsync);

    replyBool("appendonly", server.aof_state != KELVO_AOF_OFF);
    {
        char cwd[1024];
        reply("dir", getcwd(cwd, sizeof(cwd)) ? cwd : "");
    }
    {
        const char *policy = configEnumGetName(kMaxmemoryPolicies, server.maxmemory_policy);
        reply("maxmemory-policy", policy ? policy : "unknown");
    }
    {
        const char *fsync = configEnumGetName(kAppendFsync, server.aof_fsync);
        reply("appendfsync", fsync ? fsync : "unknown");
    }
    if (stringmatch(pattern, "save", 0)) {
        sds s = sdsempty();
        for (int j = 0; j < server.saveparamslen; j++) {
            s = sdscatprintf(s, "%jd %d", static_cast<intmax_t>(server.saveparams[j].seconds),
                             server.saveparams[j].changes);
            if (j != server.saveparamslen - 1) s = sdscatlen(s, " ", 1);
        }
        reply("save", s);
        sdsfree(s);
    }
    {
        const char *level = configEnumGetName(kLogLevels, server.verbosity);
        reply("loglevel", level ? level : "unknown");
    }
    if (stringmatch(pattern, "client-output-buffer-limit", 0)) {
        sds s = sdsempty();
        for (int j = 0; j < KELVO_CLIENT_LIMIT_NUM_CLASSES; j++) {
            s = sdscatprintf(s, "%s %llu %llu %ld", getClientLimitClassName(j),
                             server.client_obuf_limits[j].hard_limit_bytes,
                             server.client_obuf_limits[j].soft_limit_bytes,
                             static_cast<long>(server.client_obuf_limits[j].soft_limit_seconds));
            if (j != KELVO_CLIENT_LIMIT_NUM_CLASSES - 1) s = sdscatlen(s, " ", 1);
        }
        reply("client-output-buffer-limit", s);
        sdsfree(s);
    }
    snprintf(buf, sizeof(buf), "%o", static_cast<unsigned>(server.unixsocketperm));
    reply("unixsocketperm", buf);
    if (server.masterhost) {
        sds s = sdscatprintf(sdsempty(), "%s %d", server.masterhost, server.masterport);
        reply("slaveof", s);
        sdsfree(s);
    } else {
        reply("slaveof", "");
    }
    {
        sds flags = keyspaceEventsFlagsToString(server.notify_keyspace_events);
        reply("notify-keyspace-events", flags);
        sdsfree(flags);
    }
    {
        sds s = sdsempty();
        for (int j = 0; j < server.bindaddr_count; j++) {
            if (j) s = sdscatlen(s, " ", 1);
            s = sdscat(s, server.bindaddr[j]);
        }
        reply("bind", s);
        sdsfree(s);
    }
    setDeferredMultiBulkLength(c, replylen, matches * 2);
}

static void configResetStatCommand(kelvoClient *c) {
    server.stat_keyspace_hits = 0;
    server.stat_keyspace_misses = 0;
    server.stat_numcommands = 0;
    server.stat_numconnections = 0;
    server.stat_expiredkeys = 0;
    server.stat_rejected_conn = 0;
    server.stat_fork_time = 0;
    server.aof_delayed_fsync = 0;
    resetCommandTableStats();
    addReply(c, shared.ok);
}

/* ---------------------------------------------------------------------------------------
 * CONFIG REWRITE: the running configuration written back into the file it came from.
 *
 * Lines of the options below are rewritten in place with the current values; options set to
 * something other than their default and absent from the file are appended. Everything else
 * in the file is kept exactly as written: comments, blank lines, and the directives this
 * rewrite does not manage (include, rename-command, appendfilename, min-slaves-*, sentinel
 * lines, unknown words). Dropping those would silently change the server's configuration at
 * its next start, a renamed dangerous command coming back for instance. */

static constexpr const char *kRewriteOptions[] = {
    "daemonize",
    "pidfile",
    "port",
    "bind",
    "unixsocket",
    "unixsocketperm",
    "timeout",
    "tcp-keepalive",
    "loglevel",
    "logfile",
    "syslog-enabled",
    "syslog-ident",
    "syslog-facility",
    "save",
    "databases",
    "stop-writes-on-bgsave-error",
    "rdbcompression",
    "rdbchecksum",
    "dbfilename",
    "dir",
    "slaveof",
    "masterauth",
    "slave-serve-stale-data",
    "slave-read-only",
    "repl-ping-slave-period",
    "repl-timeout",
    "repl-backlog-size",
    "repl-backlog-ttl",
    "repl-disable-tcp-nodelay",
    "slave-priority",
    "requirepass",
    "maxclients",
    "maxmemory",
    "maxmemory-policy",
    "maxmemory-samples",
    "appendonly",
    "appendfsync",
    "no-appendfsync-on-rewrite",
    "auto-aof-rewrite-percentage",
    "auto-aof-rewrite-min-size",
    "lua-time-limit",
    "cluster-enabled",
    "cluster-config-file",
    "cluster-node-timeout",
    "slowlog-log-slower-than",
    "slowlog-max-len",
    "notify-keyspace-events",
    "hash-max-ziplist-entries",
    "hash-max-ziplist-value",
    "list-max-ziplist-entries",
    "list-max-ziplist-value",
    "set-max-intset-entries",
    "zset-max-ziplist-entries",
    "zset-max-ziplist-value",
    "activerehashing",
    "client-output-buffer-limit",
    "hz",
    "aof-rewrite-incremental-fsync",
};

static bool rewriteConfigIsManaged(const char *option) {
    for (const char *o : kRewriteOptions)
        if (!strcasecmp(o, option)) return true;
    return false;
}

/* option (sds, any case) -> list of the file's line numbers holding it, in file order. */
static dictType optionToLineDictType = {dictSdsCaseHash,       nullptr,           nullptr,
                                        dictSdsKeyCaseCompare, dictSdsDestructor, dictListDestructor};

struct rewriteConfigState {
    dict *option_to_line;
    int numlines;
    sds *lines;
    int has_tail; /* the "# Generated by CONFIG REWRITE" line was appended */
};

static void rewriteConfigAppendLine(rewriteConfigState *state, sds line) {
    state->lines =
        static_cast<sds *>(zrealloc(state->lines, sizeof(sds) * (state->numlines + 1)));
    state->lines[state->numlines++] = line;
}

static void rewriteConfigAddLineNumberToOption(rewriteConfigState *state, sds option,
                                               int linenum) {
    list *l = static_cast<list *>(dictFetchValue(state->option_to_line, option));
    if (l == nullptr) {
        l = listCreate();
        dictAdd(state->option_to_line, sdsdup(option), l);
    }
    listAddNodeTail(l, reinterpret_cast<void *>(static_cast<intptr_t>(linenum)));
}

static void rewriteConfigReleaseState(rewriteConfigState *state) {
    for (int j = 0; j < state->numlines; j++)
        sdsfree(state->lines[j]);
    zfree(state->lines);
    dictRelease(state->option_to_line);
    zfree(state);
}

/* Null with errno set when the file exists but cannot be read; a missing file is empty. */
static rewriteConfigState *rewriteConfigReadOldFile(const char *path) {
    FILE *fp = fopen(path, "r");
    if (fp == nullptr && errno != ENOENT) return nullptr;

    rewriteConfigState *state = static_cast<rewriteConfigState *>(zmalloc(sizeof(*state)));
    state->option_to_line = dictCreate(&optionToLineDictType, nullptr);
    state->numlines = 0;
    state->lines = nullptr;
    state->has_tail = 0;
    if (fp == nullptr) return state;

    /* Whole lines of any length: a long line must not be split into two directives. */
    sds buf = sdsempty();
    char chunk[KELVO_CONFIGLINE_MAX + 1];
    bool readerr = false;
    for (;;) {
        bool eof = fgets(chunk, sizeof(chunk), fp) == nullptr;
        if (!eof) buf = sdscat(buf, chunk);
        size_t len = sdslen(buf);
        bool complete = len > 0 && buf[len - 1] == '\n';
        if (!complete && !eof) continue;
        if (eof && len == 0) {
            readerr = ferror(fp) != 0;
            break;
        }
        int linenum = state->numlines;
        sds line = sdstrim(sdsdup(buf), "\r\n\t ");
        sdsclear(buf);
        if (line[0] == '#' || line[0] == '\0') {
            rewriteConfigAppendLine(state, line);
        } else {
            int argc;
            sds *argv = sdssplitargs(line, &argc);
            if (argv == nullptr) {
                /* Unparsable: kept, visibly, as a comment. */
                sds aux = sdsnew("# ??? ");
                aux = sdscatsds(aux, line);
                sdsfree(line);
                rewriteConfigAppendLine(state, aux);
            } else {
                rewriteConfigAppendLine(state, line);
                if (argc > 0) {
                    sdstolower(argv[0]);
                    if (rewriteConfigIsManaged(argv[0]))
                        rewriteConfigAddLineNumberToOption(state, argv[0], linenum);
                }
                sdsfreesplitres(argv, argc);
            }
        }
        if (eof) break;
    }
    sdsfree(buf);
    fclose(fp);
    if (readerr) {
        rewriteConfigReleaseState(state);
        errno = EIO;
        return nullptr;
    }
    return state;
}

/* Puts line (taken over) in place of the option's first old line still unreplaced; without
 * one, appends it when force is set and drops it otherwise. */
static void rewriteConfigRewriteLine(rewriteConfigState *state, const char *option, sds line,
                                     int force) {
    sds o = sdsnew(option);
    list *l = static_cast<list *>(dictFetchValue(state->option_to_line, o));
    if (l == nullptr && !force) {
        sdsfree(line);
        sdsfree(o);
        return;
    }
    if (l) {
        listNode *ln = listFirst(l);
        int linenum = static_cast<int>(reinterpret_cast<intptr_t>(listNodeValue(ln)));
        listDelNode(l, ln);
        if (listLength(l) == 0) dictDelete(state->option_to_line, o);
        sdsfree(state->lines[linenum]);
        state->lines[linenum] = line;
    } else {
        if (!state->has_tail) {
            rewriteConfigAppendLine(state, sdsnew("# Generated by CONFIG REWRITE"));
            state->has_tail = 1;
        }
        rewriteConfigAppendLine(state, line);
    }
    sdsfree(o);
}

/* A memory size the way a person writes it: 1gb, 64mb, 16kb, or plain bytes. */
static int rewriteConfigFormatMemory(char *buf, size_t len, long long bytes) {
    constexpr long long gb = 1024LL * 1024 * 1024, mb = 1024LL * 1024, kb = 1024;
    if (bytes && (bytes % gb) == 0) return snprintf(buf, len, "%lldgb", bytes / gb);
    if (bytes && (bytes % mb) == 0) return snprintf(buf, len, "%lldmb", bytes / mb);
    if (bytes && (bytes % kb) == 0) return snprintf(buf, len, "%lldkb", bytes / kb);
    return snprintf(buf, len, "%lld", bytes);
}

static void rewriteConfigBytesOption(rewriteConfigState *state, const char *option,
                                     long long value, long long defvalue) {
    char buf[64];
    rewriteConfigFormatMemory(buf, sizeof(buf), value);
    sds line = sdscatprintf(sdsempty(), "%s %s", option, buf);
    rewriteConfigRewriteLine(state, option, line, value != defvalue);
}

static void rewriteConfigYesNoOption(rewriteConfigState *state, const char *option, int value,
                                     int defvalue) {
    sds line = sdscatprintf(sdsempty(), "%s %s", option, value ? "yes" : "no");
    rewriteConfigRewriteLine(state, option, line, value != defvalue);
}

static void rewriteConfigStringOption(rewriteConfigState *state, const char *option,
                                      const char *value, const char *defvalue) {
    if (value == nullptr) return; /* unset: no line, so its old lines are blanked */
    int force = defvalue == nullptr || strcmp(value, defvalue) != 0;
    sds line = sdsnew(option);
    line = sdscatlen(line, " ", 1);
    line = sdscatrepr(line, value, strlen(value));
    rewriteConfigRewriteLine(state, option, line, force);
}

static void rewriteConfigNumericalOption(rewriteConfigState *state, const char *option,
                                         long long value, long long defvalue) {
    sds line = sdscatprintf(sdsempty(), "%s %lld", option, value);
    rewriteConfigRewriteLine(state, option, line, value != defvalue);
}

static void rewriteConfigOctalOption(rewriteConfigState *state, const char *option, int value,
                                     int defvalue) {
    sds line = sdscatprintf(sdsempty(), "%s %o", option, value);
    rewriteConfigRewriteLine(state, option, line, value != defvalue);
}

template <size_t N>
static void rewriteConfigEnumOption(rewriteConfigState *state, const char *option, int value,
                                    const configEnum (&table)[N], int defval) {
    const char *name = configEnumGetName(table, value);
    if (name == nullptr) return; /* out of range: leave the file's line alone */
    sds line = sdscatprintf(sdsempty(), "%s %s", option, name);
    rewriteConfigRewriteLine(state, option, line, value != defval);
}

static void rewriteConfigSaveOption(rewriteConfigState *state) {
    for (int j = 0; j < server.saveparamslen; j++) {
        sds line = sdscatprintf(sdsempty(), "save %ld %d",
                                static_cast<long>(server.saveparams[j].seconds),
                                server.saveparams[j].changes);
        rewriteConfigRewriteLine(state, "save", line, 1);
    }
}

static void rewriteConfigDirOption(rewriteConfigState *state) {
    char cwd[1024];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return; /* unknown: keep the old line */
    sds line = sdsnew("dir ");
    line = sdscatrepr(line, cwd, strlen(cwd));
    rewriteConfigRewriteLine(state, "dir", line, 1);
}

static void rewriteConfigSlaveofOption(rewriteConfigState *state) {
    if (server.masterhost == nullptr) return;
    sds line = sdscatprintf(sdsempty(), "slaveof %s %d", server.masterhost, server.masterport);
    rewriteConfigRewriteLine(state, "slaveof", line, 1);
}

static void rewriteConfigBindOption(rewriteConfigState *state) {
    if (server.bindaddr_count == 0) return;
    sds line = sdsnew("bind");
    for (int j = 0; j < server.bindaddr_count; j++) {
        line = sdscatlen(line, " ", 1);
        line = sdscat(line, server.bindaddr[j]);
    }
    rewriteConfigRewriteLine(state, "bind", line, 1);
}

static void rewriteConfigNotifykeyspaceeventsOption(rewriteConfigState *state) {
    sds flags = keyspaceEventsFlagsToString(server.notify_keyspace_events);
    sds line = sdsnew("notify-keyspace-events ");
    line = sdscatrepr(line, flags, sdslen(flags));
    rewriteConfigRewriteLine(state, "notify-keyspace-events", line,
                             server.notify_keyspace_events != 0);
    sdsfree(flags);
}

static void rewriteConfigClientoutputbufferlimitOption(rewriteConfigState *state) {
    const char *option = "client-output-buffer-limit";
    for (int j = 0; j < KELVO_CLIENT_LIMIT_NUM_CLASSES; j++) {
        const clientBufferLimitsConfig &cur = server.client_obuf_limits[j];
        const clientBufferLimitsConfig &def = clientBufferLimitsDefaults[j];
        int force = cur.hard_limit_bytes != def.hard_limit_bytes ||
                    cur.soft_limit_bytes != def.soft_limit_bytes ||
                    cur.soft_limit_seconds != def.soft_limit_seconds;
        char hard[64], soft[64];
        rewriteConfigFormatMemory(hard, sizeof(hard), cur.hard_limit_bytes);
        rewriteConfigFormatMemory(soft, sizeof(soft), cur.soft_limit_bytes);
        sds line = sdscatprintf(sdsempty(), "%s %s %s %s %ld", option, getClientLimitClassName(j),
                                hard, soft, static_cast<long>(cur.soft_limit_seconds));
        rewriteConfigRewriteLine(state, option, line, force);
    }
}

/* Old lines of managed options that got no new line are blanked. */
static void rewriteConfigRemoveOrphaned(rewriteConfigState *state) {
    dictIterator *di = dictGetIterator(state->option_to_line);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        list *l = static_cast<list *>(dictGetVal(de));
        while (listLength(l)) {
            listNode *ln = listFirst(l);
            int linenum = static_cast<int>(reinterpret_cast<intptr_t>(listNodeValue(ln)));
            sdsfree(state->lines[linenum]);
            state->lines[linenum] = sdsempty();
            listDelNode(l, ln);
        }
    }
    dictReleaseIterator(di);
}

/* The lines joined, each followed by a newline, a run of empty lines written as one. */
static sds rewriteConfigGetContentFromState(rewriteConfigState *state) {
    sds content = sdsempty();
    int was_empty = 0;
    for (int j = 0; j < state->numlines; j++) {
        if (sdslen(state->lines[j]) == 0) {
            if (was_empty) continue;
            was_empty = 1;
        } else {
            was_empty = 0;
        }
        content = sdscatsds(content, state->lines[j]);
        content = sdscatlen(content, "\n", 1);
    }
    return content;
}

/* Replaces the file at path with content so that a reader, or a crash, sees either the whole
 * old file or the whole new one: a temporary file in the same directory is written, synced and
 * renamed over it. The old file's permissions are kept (it may hold a password). A symbolic
 * link is followed, so the link stays a link. KELVO_ERR with errno set, the old file intact. */
static int rewriteConfigOverwriteFile(const char *path, sds content) {
    char resolved[PATH_MAX];
    const char *target = realpath(path, resolved) ? resolved : path;
    mode_t mode = 0644;
    struct stat sb;
    if (stat(target, &sb) == 0) mode = sb.st_mode & 07777;

    sds tmppath = sdscatprintf(sdsnew(target), ".tmp-rewrite-%ld", static_cast<long>(getpid()));
    int fd = open(tmppath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd == -1) {
        sdsfree(tmppath);
        return KELVO_ERR;
    }
    size_t off = 0;
    while (off < sdslen(content)) {
        ssize_t n = write(fd, content + off, sdslen(content) - off);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) goto werr;
        off += n;
    }
    if (fchmod(fd, mode) == -1 || fsync(fd) == -1) goto werr;
    if (close(fd) == -1) {
        fd = -1;
        goto werr;
    }
    fd = -1;
    if (rename(tmppath, target) == -1) goto werr;
    sdsfree(tmppath);
    return KELVO_OK;

werr : {
    int saved_errno = errno;
    if (fd != -1) close(fd);
    unlink(tmppath);
    sdsfree(tmppath);
    errno = saved_errno;
    return KELVO_ERR;
}
}

int rewriteConfig(const char *path) {
    rewriteConfigState *state = rewriteConfigReadOldFile(path);
    if (state == nullptr) return KELVO_ERR;

    rewriteConfigYesNoOption(state, "daemonize", server.daemonize, 0);
    rewriteConfigStringOption(state, "pidfile", server.pidfile, KELVO_DEFAULT_PID_FILE);
    rewriteConfigNumericalOption(state, "port", server.port, KELVO_SERVERPORT);
    rewriteConfigBindOption(state);
    rewriteConfigStringOption(state, "unixsocket", server.unixsocket, nullptr);
    rewriteConfigOctalOption(state, "unixsocketperm", server.unixsocketperm, 0);
    rewriteConfigNumericalOption(state, "timeout", server.maxidletime, KELVO_MAXIDLETIME);
    rewriteConfigNumericalOption(state, "tcp-keepalive", server.tcpkeepalive, 0);
    rewriteConfigEnumOption(state, "loglevel", server.verbosity, kLogLevels,
                            KELVO_DEFAULT_VERBOSITY);
    rewriteConfigStringOption(state, "logfile", server.logfile, "");
    rewriteConfigYesNoOption(state, "syslog-enabled", server.syslog_enabled, 0);
    rewriteConfigStringOption(state, "syslog-ident", server.syslog_ident,
                              KELVO_DEFAULT_SYSLOG_IDENT);
    rewriteConfigEnumOption(state, "syslog-facility", server.syslog_facility, kSyslogFacilities,
                            LOG_LOCAL0);
    rewriteConfigSaveOption(state);
    rewriteConfigNumericalOption(state, "databases", server.dbnum, KELVO_DEFAULT_DBNUM);
    rewriteConfigYesNoOption(state, "stop-writes-on-bgsave-error",
                             server.stop_writes_on_bgsave_err, 1);
    rewriteConfigYesNoOption(state, "rdbcompression", server.rdb_compression, 1);
    rewriteConfigYesNoOption(state, "rdbchecksum", server.rdb_checksum, 1);
    rewriteConfigStringOption(state, "dbfilename", server.rdb_filename,
                              KELVO_DEFAULT_RDB_FILENAME);
    rewriteConfigDirOption(state);
    rewriteConfigSlaveofOption(state);
    rewriteConfigStringOption(state, "masterauth", server.masterauth, nullptr);
    rewriteConfigYesNoOption(state, "slave-serve-stale-data", server.repl_serve_stale_data, 1);
    rewriteConfigYesNoOption(state, "slave-read-only", server.repl_slave_ro, 1);
    rewriteConfigNumericalOption(state, "repl-ping-slave-period", server.repl_ping_slave_period,
                                 KELVO_REPL_PING_SLAVE_PERIOD);
    rewriteConfigNumericalOption(state, "repl-timeout", server.repl_timeout, KELVO_REPL_TIMEOUT);
    rewriteConfigBytesOption(state, "repl-backlog-size", server.repl_backlog_size,
                             KELVO_REPL_BACKLOG_SIZE);
    rewriteConfigNumericalOption(state, "repl-backlog-ttl", server.repl_backlog_time_limit,
                                 KELVO_REPL_BACKLOG_TIME_LIMIT);
    rewriteConfigYesNoOption(state, "repl-disable-tcp-nodelay", server.repl_disable_tcp_nodelay,
                             0);
    rewriteConfigNumericalOption(state, "slave-priority", server.slave_priority,
                                 KELVO_DEFAULT_SLAVE_PRIORITY);
    rewriteConfigStringOption(state, "requirepass", server.requirepass, nullptr);
    rewriteConfigNumericalOption(state, "maxclients", server.maxclients, KELVO_MAX_CLIENTS);
    rewriteConfigBytesOption(state, "maxmemory", server.maxmemory, 0);
    rewriteConfigEnumOption(state, "maxmemory-policy", server.maxmemory_policy,
                            kMaxmemoryPolicies, KELVO_MAXMEMORY_VOLATILE_LRU);
    rewriteConfigNumericalOption(state, "maxmemory-samples", server.maxmemory_samples,
                                 KELVO_DEFAULT_MAXMEMORY_SAMPLES);
    rewriteConfigYesNoOption(state, "appendonly", server.aof_state != KELVO_AOF_OFF, 0);
    rewriteConfigEnumOption(state, "appendfsync", server.aof_fsync, kAppendFsync,
                            AOF_FSYNC_EVERYSEC);
    rewriteConfigYesNoOption(state, "no-appendfsync-on-rewrite", server.aof_no_fsync_on_rewrite,
                             0);
    rewriteConfigNumericalOption(state, "auto-aof-rewrite-percentage", server.aof_rewrite_perc,
                                 KELVO_AOF_REWRITE_PERC);
    rewriteConfigBytesOption(state, "auto-aof-rewrite-min-size", server.aof_rewrite_min_size,
                             KELVO_AOF_REWRITE_MIN_SIZE);
    rewriteConfigNumericalOption(state, "lua-time-limit", server.lua_time_limit, 5000);
    rewriteConfigYesNoOption(state, "cluster-enabled", server.cluster_enabled, 0);
    rewriteConfigStringOption(state, "cluster-config-file", server.cluster_configfile,
                              KELVO_DEFAULT_CLUSTER_CONFIG_FILE);
    rewriteConfigNumericalOption(state, "cluster-node-timeout", server.cluster_node_timeout, 15);
    rewriteConfigNumericalOption(state, "slowlog-log-slower-than", server.slowlog_log_slower_than,
                                 10000);
    rewriteConfigNumericalOption(state, "slowlog-max-len", server.slowlog_max_len, 128);
    rewriteConfigNotifykeyspaceeventsOption(state);
    rewriteConfigNumericalOption(state, "hash-max-ziplist-entries",
                                 server.hash_max_ziplist_entries, KELVO_HASH_MAX_ZIPLIST_ENTRIES);
    rewriteConfigNumericalOption(state, "hash-max-ziplist-value", server.hash_max_ziplist_value,
                                 KELVO_HASH_MAX_ZIPLIST_VALUE);
    rewriteConfigNumericalOption(state, "list-max-ziplist-entries",
                                 server.list_max_ziplist_entries, KELVO_LIST_MAX_ZIPLIST_ENTRIES);
    rewriteConfigNumericalOption(state, "list-max-ziplist-value", server.list_max_ziplist_value,
                                 KELVO_LIST_MAX_ZIPLIST_VALUE);
    rewriteConfigNumericalOption(state, "set-max-intset-entries", server.set_max_intset_entries,
                                 KELVO_SET_MAX_INTSET_ENTRIES);
    rewriteConfigNumericalOption(state, "zset-max-ziplist-entries",
                                 server.zset_max_ziplist_entries, KELVO_ZSET_MAX_ZIPLIST_ENTRIES);
    rewriteConfigNumericalOption(state, "zset-max-ziplist-value", server.zset_max_ziplist_value,
                                 KELVO_ZSET_MAX_ZIPLIST_VALUE);
    rewriteConfigYesNoOption(state, "activerehashing", server.activerehashing, 1);
    rewriteConfigClientoutputbufferlimitOption(state);
    rewriteConfigNumericalOption(state, "hz", server.hz, KELVO_DEFAULT_HZ);
    rewriteConfigYesNoOption(state, "aof-rewrite-incremental-fsync",
                             server.aof_rewrite_incremental_fsync, 1);

    rewriteConfigRemoveOrphaned(state);
    sds newcontent = rewriteConfigGetContentFromState(state);
    int retval = rewriteConfigOverwriteFile(path, newcontent);
    sdsfree(newcontent);
    rewriteConfigReleaseState(state);
    return retval;
}

void configCommand(kelvoClient *c) {
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    if (!strcasecmp(sub, "set")) {
        if (c->argc != 4) goto badarity;
        configSetCommand(c);
    } else if (!strcasecmp(sub, "get")) {
        if (c->argc != 3) goto badarity;
        configGetCommand(c);
    } else if (!strcasecmp(sub, "resetstat")) {
        if (c->argc != 2) goto badarity;
        configResetStatCommand(c);
    } else if (!strcasecmp(sub, "rewrite")) {
        if (c->argc != 2) goto badarity;
        if (server.configfile == nullptr) {
            addReplyError(c, "The server is running without a config file");
            return;
        }
        if (rewriteConfig(server.configfile) == KELVO_ERR) {
            addReplyErrorFormat(c, "Rewriting config file: %s", strerror(errno));
        } else {
            addReply(c, shared.ok);
        }
    } else {
        addReplyError(c, "CONFIG subcommand must be one of GET, SET, RESETSTAT");
    }
    return;

badarity:
    addReplyErrorFormat(c, "Wrong number of arguments for CONFIG %s", sub);
}
