/* main.cpp -- the process around the server: the command line, usage and version, the
 * configuration at start-up, daemonising and the pid file, the banner, loading the dataset,
 * and the event loop. Everything else is in the core, which the tests link without this file.
 */
#include "cluster.h"
#include "kelvo.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "memtest.h"

// Reached from main when the first argument is -v or --version. It exits with status 0, so no
// configuration is loaded and no server state is set up after it.
static void version() {
    printf("Kelvo server v=%s sha=%s:%d malloc=%s bits=%d build=%llx\n", KELVO_VERSION,
           KELVO_GIT_SHA1, KELVO_GIT_DIRTY, zmalloc_lib_name(),
           static_cast<int>(sizeof(long) == 4 ? 32 : 64),
           static_cast<unsigned long long>(kelvoBuildId()));
    exit(0);
}

// Writes to standard error and exits with status 1, also when help was asked for explicitly.
static void usage() {
    fprintf(stderr, "Usage: ./kelvo-server [/path/to/kelvo.conf] [options]\n");
    fprintf(stderr, "       ./kelvo-server - (read config from stdin)\n");
    fprintf(stderr, "       ./kelvo-server -v or --version\n");
    fprintf(stderr, "       ./kelvo-server -h or --help\n");
    fprintf(stderr, "       ./kelvo-server --test-memory <megabytes>\n\n");
    fprintf(stderr, "Examples:\n");
    fprintf(stderr, "       ./kelvo-server (run the server with default conf)\n");
    fprintf(stderr, "       ./kelvo-server /etc/kelvo/6379.conf\n");
    fprintf(stderr, "       ./kelvo-server --port 7777\n");
    fprintf(stderr, "       ./kelvo-server --port 7777 --slaveof 127.0.0.1 8888\n");
    fprintf(stderr, "       ./kelvo-server /etc/mykelvo.conf --loglevel verbose\n\n");
    fprintf(stderr, "Sentinel mode:\n");
    fprintf(stderr, "       ./kelvo-server /etc/sentinel.conf --sentinel\n");
    exit(1);
}

// The surviving process is the child, with a new pid. Everything that records getpid(), namely the
// pid file and the banner, therefore has to run after this call.
static void daemonize() {
    if (fork() != 0) exit(0); /* the parent leaves */
    // setsid fails for a process group leader. A freshly forked child is not one, so the call
    // gives it a session of its own, without a controlling terminal.
    setsid();
    int fd = open("/dev/null", O_RDWR, 0);
    if (fd != -1) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // If a standard stream was already closed at start, open may return 0, 1 or 2, and closing
        // that would undo the redirection. A descriptor of 3 or more is a spare copy and is
        // closed.
        if (fd > STDERR_FILENO) close(fd);
    }
}

// Overwrites whatever an earlier run left in the file. When it can't be opened, nothing is
// reported and the server runs on without a pid file.
static void createPidFile() {
    FILE *fp = fopen(server.pidfile, "w");
    if (fp) {
        fprintf(fp, "%d\n", static_cast<int>(getpid()));
        fclose(fp);
    }
}

// Cluster mode wins in the mode line when both flags are set. snprintf cuts the text at the
// buffer's size rather than overrunning it.
static void kelvoAsciiBanner() {
    char buf[1024];
    const char *mode = server.cluster_enabled ? "cluster"
                       : server.sentinel_mode ? "sentinel"
                                              : "stand alone";
    snprintf(buf, sizeof(buf),
             "\n"
             "  kelvo %s (%s/%d) %s bit\n"
             "  Running in %s mode\n"
             "  Port: %d\n"
             "  PID: %ld\n\n",
             KELVO_VERSION, KELVO_GIT_SHA1, KELVO_GIT_DIRTY, server.arch_bits == 64 ? "64" : "32",
             mode, server.port, static_cast<long>(getpid()));
    kelvoLogRaw(KELVO_NOTICE | KELVO_LOG_RAW, buf);
}

/* What start-up found, for the report after the banner and for loading the dataset. */
static const char *startupConfigSource = nullptr; /* the file's path, "-" for stdin; or none */
// Set in main from the assembled option text, so a configuration file alone leaves it false.
static bool startupHadOptions = false;            /* options on the command line */
static bool startupSaveCleared = false;     /* options without a file dropped the default points */
// While this is true, aof_state is off although the user asked for the log, so code that wants to
// know whether the log is in use has to test both.
static bool startupAofFromSnapshot = false; /* append-only file on, missing, snapshot present */

// Any value other than the two named policies is reported as "no".
static const char *appendFsyncName(int policy) {
    switch (policy) {
    case AOF_FSYNC_ALWAYS:
        return "always";
    case AOF_FSYNC_EVERYSEC:
        return "everysec";
    default:
        return "no";
    }
}

/* One line each after the banner: where the settings came from, the directory the files
 * live in, what persists the data, and who may connect, so that a newcomer sees at once
 * whether the data survives a restart and whether other hosts can reach the server. */
static void logStartupSettings() {
    // The null test has to come first, because strcmp can't take a null pointer.
    if (startupConfigSource == nullptr)
        kelvoLog(KELVO_NOTICE, "Configuration file: none (built-in defaults%s)",
                 startupHadOptions ? " and command-line options" : "");
    else if (strcmp(startupConfigSource, "-") == 0)
        kelvoLog(KELVO_NOTICE, "Configuration file: read from standard input");
    else
        kelvoLog(KELVO_NOTICE, "Configuration file: %s", startupConfigSource);

    char cwd[4096];
    kelvoLog(KELVO_NOTICE, "Working directory: %s",
             getcwd(cwd, sizeof(cwd)) ? cwd : "(unknown, too long or removed)");

    if (!server.sentinel_mode) {
        // The flag counts as "on" here: this report runs before loadDataFromDisk creates the log,
        // and aof_state alone would announce it as off and could trigger the warning below.
        bool aof = server.aof_state == KELVO_AOF_ON || startupAofFromSnapshot;
        // The sds append functions may move the string, so each result is assigned back to line;
        // the old pointer must not be used afterwards.
        sds line = sdsnew("Persistence: ");
        if (server.saveparamslen == 0) {
            line = sdscat(line, "no save points (no automatic snapshots)");
        } else {
            line = sdscatprintf(line, "snapshots to %s at save points", server.rdb_filename);
            // The separator goes before every point but the first: points of 900 seconds/1 change
            // and 300 seconds/10 changes give "at save points 900 1, 300 10 (seconds changes)".
            for (int j = 0; j < server.saveparamslen; j++)
                line = sdscatprintf(line, "%s %ld %d", j ? "," : "",
                                    static_cast<long>(server.saveparams[j].seconds),
                                    server.saveparams[j].changes);
            line = sdscat(line, " (seconds changes)");
        }
        if (aof)
            line = sdscatprintf(line, "; append-only file %s, appendfsync %s", server.aof_filename,
                                appendFsyncName(server.aof_fsync));
        else
            line = sdscat(line, "; append-only file off");
        // The text is passed as an argument, not as the format, because a file name in it may
        // contain a percent sign.
        kelvoLog(KELVO_NOTICE, "%s", line);
        sdsfree(line);
        if (server.saveparamslen == 0 && !aof)
            kelvoLog(KELVO_WARNING,
                     "WARNING: neither save points nor the append-only file are on: the data "
                     "will not survive a restart");
        if (startupSaveCleared)
            kelvoLog(KELVO_NOTICE,
                     "Command-line options without a configuration file clear the default save "
                     "points: add --save <seconds> <changes> to snapshot automatically");
    }

    sds line = sdsnew("Clients: ");
    if (server.ipfd_count == 0) {
        line = sdscat(line, "no TCP");
    } else if (server.bindaddr_count > 0) {
        line = sdscat(line, "TCP on");
        for (int j = 0; j < server.bindaddr_count; j++) {
            const char *addr = server.bindaddr[j];
            // An address containing a colon is IPv6 and gets brackets, so that the port stays
            // distinguishable: ::1 with port 7777 prints as [::1]:7777.
            line = sdscatprintf(line, strchr(addr, ':') ? "%s [%s]:%d" : "%s %s:%d", j ? "," : "",
                                addr, server.port);
        }
    } else {
        line = sdscatprintf(line, "TCP port %d on every interface", server.port);
        if (server.requirepass == nullptr)
            line = sdscat(line,
                          ", served only from loopback addresses (127.0.0.0/8, ::1) while neither "
                          "bind nor requirepass is set; other peers are refused with -DENIED");
    }
    if (server.requirepass != nullptr) line = sdscat(line, "; a password is required (AUTH)");
    if (server.sofd >= 0) {
        line = sdscatprintf(line, "; Unix socket %s", server.unixsocket);
        // A value of 0 prints no permissions. Others are shown in octal, as chmod takes them:
        // decimal 448 appears as 700.
        if (server.unixsocketperm != 0)
            line = sdscatprintf(line, " (permissions %o)",
                                static_cast<unsigned>(server.unixsocketperm));
    }
    kelvoLog(KELVO_NOTICE, "%s", line);
    sdsfree(line);
}

/* With the append-only file switched on but missing while the snapshot is there (a server
 * switched to the log in its file), the log would replay as an empty dataset and the next save
 * would write that over the snapshot. Checked before the server opens (and so creates) the
 * file: the state stays off until loadDataFromDisk has written the file from the snapshot. */
static void checkAofFromSnapshot() {
    struct stat sb;
    if (server.sentinel_mode || server.aof_state != KELVO_AOF_ON) return;
    // Only ENOENT counts as missing. Any other stat failure, such as a denied directory, leaves
    // the log switched on, since the file may well exist.
    if (stat(server.aof_filename, &sb) == 0 || errno != ENOENT) return;
    // Without a snapshot there is nothing an empty log could overwrite, so the state stays on.
    if (stat(server.rdb_filename, &sb) == -1) return;
    startupAofFromSnapshot = true;
    server.aof_state = KELVO_AOF_OFF;
}

// Relies on checkAofFromSnapshot having run. It picks one of three sources: the snapshot followed
// by writing a new log, the log alone, or the snapshot alone.
static void loadDataFromDisk() {
    long long start = ustime();
    if (startupAofFromSnapshot) {
        // Every failure is fatal here, even a missing file, because the snapshot was seen to exist
        // during the earlier check.
        if (rdbLoad(server.rdb_filename) != KELVO_OK) {
            kelvoLog(KELVO_WARNING, "Fatal error loading the DB: %s. Exiting.", strerror(errno));
            exit(1);
        }
        kelvoLog(KELVO_NOTICE, "DB loaded from disk: %.3f seconds",
                 static_cast<float>(ustime() - start) / 1000000);
        // Exits on failure rather than serving clients without the log the configuration asks for.
        if (aofCreateFromDataset() == KELVO_ERR) {
            kelvoLog(KELVO_WARNING,
                     "Can't write the append-only file %s from the snapshot %s. Exiting.",
                     server.aof_filename, server.rdb_filename);
            exit(1);
        }
        long long keys = 0;
        for (int j = 0; j < server.dbnum; j++)
            keys += static_cast<long long>(dictSize(server.db[j].dict));
        kelvoLog(KELVO_WARNING,
                 "The append-only file %s did not exist: written from the snapshot %s (%lld "
                 "keys), which the server loaded; writes are logged to it from now on",
                 server.aof_filename, server.rdb_filename, keys);
    } else if (server.aof_state == KELVO_AOF_ON) {
        // With the log on, the snapshot is not read here, even if it exists.
        if (loadAppendOnlyFile(server.aof_filename) == KELVO_OK)
            kelvoLog(KELVO_NOTICE, "DB loaded from append only file: %.3f seconds",
                     static_cast<float>(ustime() - start) / 1000000);
    } else {
        if (rdbLoad(server.rdb_filename) == KELVO_OK) {
            kelvoLog(KELVO_NOTICE, "DB loaded from disk: %.3f seconds",
                     static_cast<float>(ustime() - start) / 1000000);
        } else if (errno != ENOENT) {
            // A missing snapshot is the normal first start and leaves the dataset empty. Any other
            // error ends the process, so that a later save can't replace a file that merely failed
            // to load.
            kelvoLog(KELVO_WARNING, "Fatal error loading the DB: %s. Exiting.", strerror(errno));
            exit(1);
        }
    }
}

int main(int argc, char **argv) {
    struct timeval tv;

    kelvoProcTitleInit(argc, argv);
    // Only collation follows the user's environment. The other categories keep the C locale, so
    // numbers are still read and printed with a decimal point.
    setlocale(LC_COLLATE, "");
    zmalloc_enable_thread_safeness();
    zmalloc_set_oom_handler(kelvoOutOfMemoryHandler);
    srand(time(nullptr) ^ getpid());
    gettimeofday(&tv, nullptr);
    // Time and pid make the seed differ between runs. It is set this early because a table filled
    // under one seed can't be searched under another.
    dictSetHashFunctionSeed(tv.tv_sec ^ tv.tv_usec ^ getpid());

    initServerConfig();
    // Sentinel mode comes from the program name or from --sentinel at any position, and is settled
    // before loadServerConfig runs.
    if (strstr(argv[0], "kelvo-sentinel") != nullptr) server.sentinel_mode = 1;
    for (int j = 1; j < argc; j++)
        if (!strcmp(argv[j], "--sentinel")) server.sentinel_mode = 1;

    if (argc >= 2) {
        int j = 1;
        char *configfile = nullptr;

        // These modes are recognised only as the first argument; later in the line they are
        // treated as ordinary options.
        if (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "--version") == 0) version();
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) usage();
        if (strcmp(argv[1], "--test-memory") == 0) {
            if (argc == 3) memtest(atoi(argv[2]), 50); /* ends the process */
            fprintf(stderr, "Please specify the amount of memory to test in megabytes.\n");
            fprintf(stderr, "Example: ./kelvo-server --test-memory 4096\n\n");
            exit(1);
        }

        sds options = sdsempty(); /* after the modes above, which end the process */

        // A first argument that doesn't start with two dashes is the configuration file. A lone
        // "-" qualifies too, as its second character is the terminator.
        if (argv[j][0] != '-' || argv[j][1] != '-') configfile = argv[j++];
        /* Options become directive lines: "--name" opens a line, the rest are quoted. */
        while (j != argc) {
            if (argv[j][0] == '-' && argv[j][1] == '-') {
                if (sdslen(options)) options = sdscat(options, "\n");
                options = sdscat(options, argv[j] + 2);
                options = sdscat(options, " ");
            } else {
                options = sdscatrepr(options, argv[j], strlen(argv[j]));
                options = sdscat(options, " ");
            }
            j++;
        }
        // Resolved before the settings are applied, because a relative path would name another
        // file once the working directory changed.
        if (configfile) server.configfile = getAbsolutePath(configfile);
        // Must precede loading: the save points left afterwards are then just those given in the
        // file or the options, not additions to the defaults.
        resetServerSaveParams();
        loadServerConfig(configfile, options);
        // "-" and null are kept as they are, since logStartupSettings tells those cases apart; a
        // real file is reported by its absolute path.
        startupConfigSource =
            configfile && strcmp(configfile, "-") != 0 ? server.configfile : configfile;
        startupHadOptions = sdslen(options) > 0;
        bool saveGiven = false;
        // With --save on the command line, having no save points is the user's own choice, so the
        // hint about cleared defaults is left out.
        for (int k = 1; k < argc; k++)
            if (!strcmp(argv[k], "--save")) saveGiven = true;
        startupSaveCleared = !configfile && !saveGiven && server.saveparamslen == 0;
        sdsfree(options);
    } else {
        // With no arguments resetServerSaveParams is not called, so the default save points stay
        // in force.
        kelvoLog(
            KELVO_WARNING,
            "Warning: no config file specified, using the default config. In order to specify a "
            "config file use %s /path/to/%s.conf",
            argv[0], server.sentinel_mode ? "sentinel" : "kelvo");
    }

    // Needs the loaded configuration, since it reads the log setting and both file names.
    checkAofFromSnapshot();
    // Forking comes before initServer so that the process that sets up the server is the one that
    // goes on to run it. The pid file follows, so an initServer that exits leaves none behind.
    if (server.daemonize) daemonize();
    initServer();
    if (server.daemonize) createPidFile();
    kelvoSetProcTitle(argv[0]);
    kelvoAsciiBanner();
    logStartupSettings();

    if (!server.sentinel_mode) {
        kelvoLog(KELVO_WARNING, "Server started, Kelvo version %s", KELVO_VERSION);
        long long start = ustime();
        loadDataFromDisk();
        (void)start;
        // Runs after loading because it judges the keys now in the dataset.
        if (server.cluster_enabled && verifyClusterConfigWithData() == KELVO_ERR) {
            kelvoLog(KELVO_WARNING, "You can't have keys in a DB different than DB 0 when in "
                                    "Cluster mode. Exiting.");
            exit(1);
        }
        if (server.ipfd_count > 0)
            kelvoLog(KELVO_NOTICE, "The server is now ready to accept connections on port %d",
                     server.port);
        if (server.sofd >= 0)
            kelvoLog(KELVO_NOTICE, "The server is now ready to accept connections at %s",
                     server.unixsocket);
    }

    // Only a warning: the limit stays as given. 0 is exempt, and exactly 1048576 bytes passes
    // without a message.
    if (server.maxmemory > 0 && server.maxmemory < 1024 * 1024) {
        kelvoLog(
            KELVO_WARNING,
            "WARNING: You specified a maxmemory value that is less than 1MB (current value is %llu "
            "bytes). Are you sure this is what you really want?",
            server.maxmemory);
    }

    // Registered before aeMain, which runs the hook on its loop passes and returns only once the
    // loop is told to stop.
    aeSetBeforeSleepProc(server.el, beforeSleep);
    aeMain(server.el);
    aeDeleteEventLoop(server.el);
    return 0;
}
