/* kelvo.h -- the shared header: value objects, clients, the server state and the dispatcher.
 *
 * Everything declared here runs on the main thread unless a comment says otherwise. The
 * global `server` owns the databases, the clients and the command table; each client owns its
 * query buffer, argument vector and reply buffers and is released only through freeClient()
 * (at once) or freeClientAsync() (at the next cron run), never with zfree. Value objects are
 * reference counted: whoever stores a pointer to one holds a reference and releases it with
 * decrRefCount(). The `shared` record holds objects built once at start-up; the shared
 * integers among them are never freed and their count never changes.
 *
 * Server code builds without exceptions or RTTI; allocation goes through zmalloc. */
#ifndef KELVO_H
#define KELVO_H

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <sys/types.h>
#include <syslog.h>

#include "adlist.h"
#include "ae.h"
#include "anet.h"
#include "dict.h"
#include "fatal.h"
#include "sds.h"
#include "util.h"
#include "zmalloc.h"

/* ---------------------------------------------------------------------------------------
 * Version and generic return codes */
constexpr const char *KELVO_VERSION = "2.9.11";
/* Build metadata reported by --version and INFO; the build may define them. */
#ifndef KELVO_GIT_SHA1
#define KELVO_GIT_SHA1 "00000000"
#endif
#ifndef KELVO_GIT_DIRTY
#define KELVO_GIT_DIRTY 0
#endif
/* The client library defines the same codes under the same guard; the sentinel includes both. */
#ifndef KELVO_STATUS_CODES_DEFINED
#define KELVO_STATUS_CODES_DEFINED
constexpr int KELVO_OK = 0;
constexpr int KELVO_ERR = -1;
#endif

/* ---------------------------------------------------------------------------------------
 * Static server configuration */
constexpr int KELVO_SERVERPORT = 6379;
constexpr int KELVO_DEFAULT_HZ = 10;
constexpr int KELVO_MIN_HZ = 1;
constexpr int KELVO_MAX_HZ = 500;
constexpr int KELVO_DEFAULT_DBNUM = 16;
constexpr int KELVO_MAXIDLETIME = 0;
constexpr int KELVO_MAX_CLIENTS = 10000;
constexpr int KELVO_MIN_RESERVED_FDS = 32;
constexpr int KELVO_EVENTLOOP_FDSET_INCR = 128;
constexpr int KELVO_BINDADDR_MAX = 16;
constexpr int KELVO_CONFIGLINE_MAX = 1024;
constexpr int KELVO_AUTHPASS_MAX_LEN = 512;
constexpr int KELVO_MAX_LOGMSG_LEN = 1024;
constexpr int KELVO_SHARED_SELECT_CMDS = 10;
constexpr int KELVO_SHARED_INTEGERS = 10000;
constexpr int KELVO_SHARED_BULKHDR_LEN = 32;
constexpr int KELVO_OPS_SEC_SAMPLES = 16;
constexpr int KELVO_RUN_ID_SIZE = 40;
constexpr int KELVO_DEFAULT_MAXMEMORY_SAMPLES = 3;
constexpr long long KELVO_DEFAULT_CLIENT_MAX_QUERYBUF_LEN = 1024LL * 1024 * 1024;
constexpr const char *KELVO_DEFAULT_PID_FILE = "/var/run/kelvo.pid";
constexpr const char *KELVO_DEFAULT_RDB_FILENAME = "dump.rdb";
constexpr const char *KELVO_DEFAULT_AOF_FILENAME = "appendonly.aof";
constexpr const char *KELVO_DEFAULT_CLUSTER_CONFIG_FILE = "nodes.conf";
constexpr const char *KELVO_DEFAULT_SYSLOG_IDENT = "kelvo";

/* Networking (request parsing and replies) */
constexpr int KELVO_IOBUF_LEN = 1024 * 16;
constexpr int KELVO_REPLY_CHUNK_BYTES = 16 * 1024;
constexpr int KELVO_INLINE_MAX_SIZE = 1024 * 64;
constexpr int KELVO_MBULK_BIG_ARG = 1024 * 32;
constexpr int KELVO_MAX_WRITE_PER_EVENT = 1024 * 64;
constexpr long long KELVO_MAX_MULTIBULK_LEN = 1024 * 1024;
constexpr long long KELVO_MAX_BULK_LEN = 512LL * 1024 * 1024;
constexpr size_t KELVO_REPLY_NODE_OVERHEAD = 40; /* one list node plus one value object */

/* Request types */
constexpr int KELVO_REQ_INLINE = 1;
constexpr int KELVO_REQ_MULTIBULK = 2;

/* ---------------------------------------------------------------------------------------
 * Value objects */
constexpr unsigned KELVO_STRING = 0;
constexpr unsigned KELVO_LIST = 1;
constexpr unsigned KELVO_SET = 2;
constexpr unsigned KELVO_ZSET = 3;
constexpr unsigned KELVO_HASH = 4;

constexpr unsigned KELVO_ENCODING_RAW = 0;
constexpr unsigned KELVO_ENCODING_INT = 1;
constexpr unsigned KELVO_ENCODING_HT = 2;
constexpr unsigned KELVO_ENCODING_ZIPMAP = 3;
constexpr unsigned KELVO_ENCODING_LINKEDLIST = 4;
constexpr unsigned KELVO_ENCODING_ZIPLIST = 5;
constexpr unsigned KELVO_ENCODING_INTSET = 6;
constexpr unsigned KELVO_ENCODING_SKIPLIST = 7;

constexpr unsigned KELVO_LRU_CLOCK_MAX = (1u << 21) - 1; /* 2097151 */
constexpr unsigned KELVO_LRU_CLOCK_RESOLUTION = 10;      /* seconds per tick */

constexpr int KELVO_COMPARE_BINARY = 1 << 0;
constexpr int KELVO_COMPARE_COLL = 1 << 1;

/* The count a shared integer carries: incrRefCount and decrRefCount leave it alone, so a
 * shared integer is never freed, however many keys refer to it, and its page is never written
 * after start-up (a forked child keeps sharing it). */
constexpr int KELVO_SHARED_REFCOUNT = INT_MAX;

/* The value object. Offset / size / field (LP64):
 *   0  4  type:4 | spare:2 | encoding:4 | lru:22
 *   4  4  refcount
 *   8  8  ptr: the payload, or the integer itself for KELVO_ENCODING_INT */
struct kelvoObject {
    unsigned type : 4;
    unsigned notused : 2;
    unsigned encoding : 4;
    unsigned lru : 22;
    int refcount;
    void *ptr;
};
typedef kelvoObject robj;
static_assert(sizeof(void *) != 8 || sizeof(kelvoObject) == 16, "robj is 16 bytes on LP64");

/* ---------------------------------------------------------------------------------------
 * Clients */
constexpr int KELVO_SLAVE = 1 << 0;
constexpr int KELVO_MASTER = 1 << 1;
constexpr int KELVO_MONITOR = 1 << 2;
constexpr int KELVO_MULTI = 1 << 3;
constexpr int KELVO_BLOCKED = 1 << 4;
constexpr int KELVO_DIRTY_CAS = 1 << 5;
constexpr int KELVO_CLOSE_AFTER_REPLY = 1 << 6;
constexpr int KELVO_UNBLOCKED = 1 << 7;
constexpr int KELVO_LUA_CLIENT = 1 << 8;
constexpr int KELVO_ASKING = 1 << 9;
constexpr int KELVO_CLOSE_ASAP = 1 << 10;
constexpr int KELVO_UNIX_SOCKET = 1 << 11;
constexpr int KELVO_DIRTY_EXEC = 1 << 12;
constexpr int KELVO_MASTER_FORCE_REPLY = 1 << 13;
constexpr int KELVO_FORCE_AOF = 1 << 14;
constexpr int KELVO_FORCE_REPL = 1 << 15;
constexpr int KELVO_PRE_PSYNC_SLAVE = 1 << 16;
/* Argument positions whose objects a client keeps for reuse between requests. */
constexpr int KELVO_ARGV_SPARE = 4;
/* In server.clients_pending_write: output queued, to be written before the next wait. */
constexpr int KELVO_PENDING_WRITE = 1 << 17;
/* In server.clients_pending_read: input read, to be run before the next wait. */
constexpr int KELVO_PENDING_READ = 1 << 18;
/* A command of this client is running (set by the input loop around processCommand): input
 * that arrives meanwhile (a long job serving events) waits in the buffer, and freeClient()
 * only marks the client (see kelvoClient). */
constexpr int KELVO_IN_COMMAND = 1 << 19;

/* Output-buffer limit classes */
constexpr int KELVO_CLIENT_LIMIT_CLASS_NORMAL = 0;
constexpr int KELVO_CLIENT_LIMIT_CLASS_SLAVE = 1;
constexpr int KELVO_CLIENT_LIMIT_CLASS_PUBSUB = 2;
constexpr int KELVO_CLIENT_LIMIT_NUM_CLASSES = 3;

/* Replication states of the link to our master (server.repl_state) */
constexpr int KELVO_REPL_NONE = 0;
constexpr int KELVO_REPL_CONNECT = 1;
constexpr int KELVO_REPL_CONNECTING = 2;
constexpr int KELVO_REPL_RECEIVE_PONG = 3;
constexpr int KELVO_REPL_TRANSFER = 4;
constexpr int KELVO_REPL_CONNECTED = 5;
/* States of a slave client (c->replstate) */
constexpr int KELVO_REPL_WAIT_BGSAVE_START = 6;
constexpr int KELVO_REPL_WAIT_BGSAVE_END = 7;
constexpr int KELVO_REPL_SEND_BULK = 8;
constexpr int KELVO_REPL_ONLINE = 9;

/* Replication defaults */
constexpr int KELVO_REPL_PING_SLAVE_PERIOD = 10;
constexpr int KELVO_REPL_TIMEOUT = 60;
constexpr int KELVO_REPL_SYNCIO_TIMEOUT = 5;
constexpr long long KELVO_REPL_BACKLOG_SIZE = 1024 * 1024;
constexpr long long KELVO_REPL_BACKLOG_MIN_SIZE = 16 * 1024;
constexpr int KELVO_REPL_BACKLOG_TIME_LIMIT = 60 * 60;
constexpr int KELVO_DEFAULT_SLAVE_PRIORITY = 100;
constexpr int KELVO_DEFAULT_MIN_SLAVES_MAX_LAG = 10;

/* Log levels */
constexpr int KELVO_DEBUG = 0;
constexpr int KELVO_VERBOSE = 1;
constexpr int KELVO_NOTICE = 2;
constexpr int KELVO_WARNING = 3;
constexpr int KELVO_LOG_RAW = 1 << 10; /* ORed into a level: no prefix */
constexpr int KELVO_DEFAULT_VERBOSITY = KELVO_NOTICE;

/* Append-only file */
constexpr int KELVO_AOF_OFF = 0;
constexpr int KELVO_AOF_ON = 1;
constexpr int KELVO_AOF_WAIT_REWRITE = 2;
constexpr int AOF_FSYNC_NO = 0;
constexpr int AOF_FSYNC_ALWAYS = 1;
constexpr int AOF_FSYNC_EVERYSEC = 2;
constexpr int KELVO_AOF_REWRITE_PERC = 100;
constexpr long long KELVO_AOF_REWRITE_MIN_SIZE = 1024 * 1024;

/* Eviction policies */
constexpr int KELVO_MAXMEMORY_VOLATILE_LRU = 0;
constexpr int KELVO_MAXMEMORY_VOLATILE_TTL = 1;
constexpr int KELVO_MAXMEMORY_VOLATILE_RANDOM = 2;
constexpr int KELVO_MAXMEMORY_ALLKEYS_LRU = 3;
constexpr int KELVO_MAXMEMORY_ALLKEYS_RANDOM = 4;
constexpr int KELVO_MAXMEMORY_NO_EVICTION = 5;

/* Encoding thresholds */
constexpr size_t KELVO_HASH_MAX_ZIPLIST_ENTRIES = 512;
constexpr size_t KELVO_HASH_MAX_ZIPLIST_VALUE = 64;
constexpr size_t KELVO_LIST_MAX_ZIPLIST_ENTRIES = 512;
constexpr size_t KELVO_LIST_MAX_ZIPLIST_VALUE = 64;
constexpr size_t KELVO_SET_MAX_INTSET_ENTRIES = 512;
constexpr size_t KELVO_ZSET_MAX_ZIPLIST_ENTRIES = 128;
constexpr size_t KELVO_ZSET_MAX_ZIPLIST_VALUE = 64;

/* Shutdown flags */
constexpr int KELVO_SHUTDOWN_NOFLAGS = 0;
constexpr int KELVO_SHUTDOWN_SAVE = 1;
constexpr int KELVO_SHUTDOWN_NOSAVE = 2;

/* Command flags */
constexpr int KELVO_CMD_WRITE = 1;
constexpr int KELVO_CMD_READONLY = 2;
constexpr int KELVO_CMD_DENYOOM = 4;
constexpr int KELVO_CMD_ADMIN = 16;
constexpr int KELVO_CMD_PUBSUB = 32;
constexpr int KELVO_CMD_NOSCRIPT = 64;
constexpr int KELVO_CMD_RANDOM = 128;
constexpr int KELVO_CMD_SORT_FOR_SCRIPT = 256;
constexpr int KELVO_CMD_LOADING = 512;
constexpr int KELVO_CMD_STALE = 1024;
constexpr int KELVO_CMD_SKIP_MONITOR = 2048;
constexpr int KELVO_CMD_ASKING = 4096;

/* Flags of call() and propagation targets */
constexpr int KELVO_CALL_NONE = 0;
constexpr int KELVO_CALL_SLOWLOG = 1;
constexpr int KELVO_CALL_STATS = 2;
constexpr int KELVO_CALL_PROPAGATE = 4;
constexpr int KELVO_CALL_FULL = KELVO_CALL_SLOWLOG | KELVO_CALL_STATS | KELVO_CALL_PROPAGATE;
constexpr int KELVO_PROPAGATE_NONE = 0;
constexpr int KELVO_PROPAGATE_AOF = 1;
constexpr int KELVO_PROPAGATE_REPL = 2;

/* ---------------------------------------------------------------------------------------
 * Records */
struct kelvoClient;
struct kelvoCommand;

/* One numbered database. The key table owns its sds keys and one reference per value; the
 * expiry table shares the key pointers and stores the expiry (ms) as the entry's integer. */
struct kelvoDb {
    ::dict *dict;    /* key (sds) -> value object */
    ::dict *expires; /* key (shared sds) -> expiry in ms */
    ::dict *blocking_keys;
    ::dict *ready_keys;
    ::dict *watched_keys;
    int id;
};

/* One command queued inside MULTI. */
struct multiCmd {
    robj **argv;
    int argc;
    kelvoCommand *cmd;
};

struct multiState {
    multiCmd *commands; /* null while empty */
    int count;
    int capacity; /* slots allocated in commands */
};

/* Blocking state of a client in a blocking list pop. */
struct blockingState {
    ::dict *keys;   /* key objects, used as a set */
    time_t timeout; /* absolute Unix time (s), 0 for none */
    robj *target;   /* destination key of BRPOPLPUSH, or null */
};

/* Clients waiting for one pass of the loop, in a vector kept from one iteration to the next
 * so that queueing allocates nothing; a client freed meanwhile leaves a null slot. */
struct kelvoClientQueue {
    kelvoClient **items;
    unsigned long len, cap;
};
void clientQueuePush(kelvoClientQueue *q, kelvoClient *c);
void clientQueueForget(kelvoClientQueue *q, kelvoClient *c); /* c must be queued */

/* One client. It is released only through freeClient() or freeClientAsync().
 *
 * A client whose command is running (KELVO_IN_COMMAND) is never freed under that command. Some
 * commands serve events while they run: DEBUG RELOAD and DEBUG LOADAOF between load passes, a
 * script past its time limit from its hook. Any path that would free the running client then
 * (read or write error, end of file, output limit, CLIENT KILL, idle time-out, close after the
 * reply) calls freeClient() as usual, and freeClient() only marks it: its socket events are
 * removed, it takes no more input or output (KELVO_CLOSE_AFTER_REPLY), and it waits in
 * clients_to_close (KELVO_CLOSE_ASAP), which frees it once the command has returned. So the
 * code that runs a command may go on using its client, and nothing else has to check. */
struct kelvoClient {
    int fd;
    kelvoDb *db;
    robj *name;
    sds querybuf;
    size_t qb_pos; /* bytes of querybuf already parsed; trimmed once per read */
    size_t querybuf_peak;
    int argc;
    robj **argv;
    int argv_len; /* slots allocated in argv, kept between requests */
    /* Argument objects of the previous request that nothing else kept, reused for the same
     * positions of the next one so that parsing a request allocates nothing. */
    robj *argv_spare[KELVO_ARGV_SPARE];
    int prefetched; /* requests at the head of querybuf whose keys were prefetched already */
    kelvoCommand *cmd, *lastcmd;
    int reqtype;
    int multibulklen;
    long long bulklen;
    list *reply;
    unsigned long long reply_bytes;
    int sentlen;
    time_t ctime;
    time_t lastinteraction;
    time_t obuf_soft_limit_reached_time;
    int flags;
    int authenticated;
    int replstate;
    int repldbfd;
    off_t repldboff;
    off_t repldbsize;
    long long reploff;
    long long repl_ack_off;
    long long repl_ack_time;
    char replrunid[KELVO_RUN_ID_SIZE + 1];
    int slave_listening_port;
    /* A slave's offset announced with its full resynchronisation: the replication offset the
     * snapshot it receives corresponds to. */
    long long psync_initial_offset;
    int repldbpreamble; /* the "$<size>" line before the snapshot is sent */
    multiState mstate;
    blockingState bpop;
    list *watched_keys;
    ::dict *pubsub_channels;
    list *pubsub_patterns;
    double monitor_ratio;
    int bufpos;
    char buf[KELVO_REPLY_CHUNK_BYTES];
};

struct saveparam {
    time_t seconds;
    int changes;
};

struct clientBufferLimitsConfig {
    unsigned long long hard_limit_bytes;
    unsigned long long soft_limit_bytes;
    time_t soft_limit_seconds;
};
extern const clientBufferLimitsConfig clientBufferLimitsDefaults[KELVO_CLIENT_LIMIT_NUM_CLASSES];

/* A command to propagate besides the one being executed. */
struct kelvoOp {
    robj **argv;
    int argc, dbid, target;
    kelvoCommand *cmd;
};

struct kelvoOpArray {
    kelvoOp *ops;
    int numops;
};

struct sharedObjectsStruct {
    robj *crlf, *ok, *err, *emptybulk, *czero, *cone, *cnegone, *pong, *space, *colon, *nullbulk,
        *nullmultibulk, *queued, *emptymultibulk, *wrongtypeerr, *nokeyerr, *syntaxerr,
        *sameobjecterr, *outofrangeerr, *noscripterr, *loadingerr, *slowscripterr, *bgsaveerr,
        *masterdownerr, *roslaveerr, *execaborterr, *noautherr, *noreplicaserr, *oomerr, *plus,
        *messagebulk, *pmessagebulk, *subscribebulk, *unsubscribebulk, *psubscribebulk,
        *punsubscribebulk, *del, *rpop, *lpop, *lpush, *select[KELVO_SHARED_SELECT_CMDS],
        *integers[KELVO_SHARED_INTEGERS], *mbulkhdr[KELVO_SHARED_BULKHDR_LEN],
        *bulkhdr[KELVO_SHARED_BULKHDR_LEN];
};

typedef void kelvoCommandProc(kelvoClient *c);
typedef int *kelvoGetKeysProc(kelvoCommand *cmd, robj **argv, int argc, int *numkeys, int flags);

struct kelvoCommand {
    const char *name;
    kelvoCommandProc *proc;
    int arity;
    const char *sflags;
    int flags;
    kelvoGetKeysProc *getkeys_proc;
    int firstkey;
    int lastkey;
    int keystep;
    long long microseconds, calls;
};

struct kelvoServer {
    /* General */
    char *configfile;
    int hz;
    kelvoDb *db;
    ::dict *commands;
    ::dict *orig_commands;
    aeEventLoop *el;
    unsigned lruclock : 22;
    volatile sig_atomic_t shutdown_asap; /* set by the SIGTERM handler, acted on by the cron */
    int activerehashing;
    char *requirepass;
    char *pidfile;
    int arch_bits;
    int cronloops;
    /* The cron's cursors over the databases, kept between runs so that each run resumes where
     * the last stopped: active expiry (and whether its last run hit the time limit), table
     * resizing and incremental rehashing. */
    unsigned int expire_db_cursor;
    int expire_timelimit_exit;
    unsigned int resize_db_cursor;
    unsigned int rehash_db_cursor;
    char runid[KELVO_RUN_ID_SIZE + 1];
    int sentinel_mode;
    /* Networking */
    int port;
    char *bindaddr[KELVO_BINDADDR_MAX];
    int bindaddr_count;
    char *unixsocket;
    mode_t unixsocketperm;
    int ipfd[KELVO_BINDADDR_MAX];
    int ipfd_count;
    int sofd;
    int cfd[KELVO_BINDADDR_MAX];
    int cfd_count;
    list *clients;
    list *clients_to_close;
    /* Clients with output queued in this iteration (KELVO_PENDING_WRITE), and clients with
     * input read in it (KELVO_PENDING_READ). */
    kelvoClientQueue clients_pending_write;
    kelvoClientQueue clients_pending_read;
    list *slaves, *monitors;
    kelvoClient *current_client;
    char neterr[ANET_ERR_LEN];
    ::dict *migrate_cached_sockets;
    /* Loading */
    int loading;
    off_t loading_total_bytes;
    off_t loading_loaded_bytes;
    time_t loading_start_time;
    off_t loading_process_events_interval_bytes;
    /* Commands looked up once for propagating synthesised commands */
    kelvoCommand *delCommand, *multiCommand, *lpushCommand, *lpopCommand, *rpopCommand;
    /* Statistics */
    time_t stat_starttime;
    long long stat_numcommands;
    /* call()'s clock: when a command ended, and where the next one of the same pipeline may
     * start timing from (0: read the clock). */
    long long call_end_us;
    long long call_start_hint;
    long long stat_numconnections;
    long long stat_expiredkeys;
    long long stat_evictedkeys;
    long long stat_keyspace_hits;
    long long stat_keyspace_misses;
    size_t stat_peak_memory;
    long long stat_fork_time;
    long long stat_rejected_conn;
    long long stat_sync_full;
    long long stat_sync_partial_ok;
    long long stat_sync_partial_err;
    list *slowlog;
    long long slowlog_entry_id;
    long long slowlog_log_slower_than;
    unsigned long slowlog_max_len;
    long long ops_sec_last_sample_time;
    long long ops_sec_last_sample_ops;
    long long ops_sec_samples[KELVO_OPS_SEC_SAMPLES];
    int ops_sec_idx;
    /* Configuration */
    int verbosity;
    int maxidletime;
    int tcpkeepalive;
    int active_expire_enabled;
    size_t client_max_querybuf_len;
    int dbnum;
    int daemonize;
    clientBufferLimitsConfig client_obuf_limits[KELVO_CLIENT_LIMIT_NUM_CLASSES];
    /* Append-only file */
    int aof_state;
    int aof_fsync;
    char *aof_filename;
    int aof_no_fsync_on_rewrite;
    int aof_rewrite_perc;
    off_t aof_rewrite_min_size;
    off_t aof_rewrite_base_size;
    off_t aof_current_size;
    int aof_rewrite_scheduled;
    pid_t aof_child_pid;
    list *aof_rewrite_buf_blocks;
    sds aof_buf;
    int aof_fd;
    int aof_selected_db;
    time_t aof_flush_postponed_start;
    time_t aof_last_fsync;
    time_t aof_rewrite_time_last;
    time_t aof_rewrite_time_start;
    int aof_lastbgrewrite_status;
    unsigned long aof_delayed_fsync;
    int aof_rewrite_incremental_fsync;
    /* Snapshots */
    long long dirty;
    long long dirty_before_bgsave;
    pid_t rdb_child_pid;
    saveparam *saveparams;
    int saveparamslen;
    char *rdb_filename;
    int rdb_compression;
    int rdb_checksum;
    time_t lastsave;
    time_t lastbgsave_try;
    time_t rdb_save_time_last;
    time_t rdb_save_time_start;
    int lastbgsave_status;
    int stop_writes_on_bgsave_err;
    /* Propagation */
    kelvoOpArray also_propagate;
    /* Logging */
    char *logfile;
    int syslog_enabled;
    char *syslog_ident;
    int syslog_facility;
    /* Replication (master side) */
    int slaveseldb;
    long long master_repl_offset;
    int repl_ping_slave_period;
    char *repl_backlog;
    long long repl_backlog_size;
    long long repl_backlog_histlen;
    long long repl_backlog_idx;
    long long repl_backlog_off;
    time_t repl_backlog_time_limit;
    time_t repl_no_slaves_since;
    int repl_min_slaves_to_write;
    int repl_min_slaves_max_lag;
    int repl_good_slaves_count;
    /* Replication (slave side) */
    char *masterauth;
    char *masterhost;
    int masterport;
    int repl_timeout;
    kelvoClient *master;
    kelvoClient *cached_master;
    int repl_syncio_timeout;
    int repl_state;
    off_t repl_transfer_size;
    off_t repl_transfer_read;
    off_t repl_transfer_last_fsync_off;
    int repl_transfer_s;
    int repl_transfer_fd;
    char *repl_transfer_tmpfile;
    time_t repl_transfer_lastio;
    int repl_serve_stale_data;
    int repl_slave_ro;
    time_t repl_down_since;
    int repl_disable_tcp_nodelay;
    int slave_priority;
    char repl_master_runid[KELVO_RUN_ID_SIZE + 1];
    long long repl_master_initial_offset;
    ::dict *repl_scriptcache_dict;
    list *repl_scriptcache_fifo;
    int repl_scriptcache_size;
    /* Limits */
    unsigned int maxclients;
    unsigned long long maxmemory;
    int maxmemory_policy;
    int maxmemory_samples;
    /* Blocking operations */
    unsigned int bpop_blocked_clients;
    list *unblocked_clients;
    list *ready_keys;
    /* SORT */
    int sort_desc;
    int sort_alpha;
    int sort_bypattern;
    int sort_store;
    /* Encoding thresholds */
    size_t hash_max_ziplist_entries;
    size_t hash_max_ziplist_value;
    size_t list_max_ziplist_entries;
    size_t list_max_ziplist_value;
    size_t set_max_intset_entries;
    size_t zset_max_ziplist_entries;
    size_t zset_max_ziplist_value;
    time_t unixtime;
    /* Publish / subscribe */
    ::dict *pubsub_channels;
    list *pubsub_patterns;
    int notify_keyspace_events;
    /* Cluster */
    int cluster_enabled;
    int cluster_node_timeout;
    char *cluster_configfile;
    void *cluster;
    /* Scripting */
    void *lua;
    kelvoClient *lua_client;
    kelvoClient *lua_caller;
    ::dict *lua_scripts;
    long long lua_time_limit;
    long long lua_time_start;
    int lua_write_dirty;
    int lua_random_dirty;
    int lua_timedout;
    int lua_kill;
    /* Assertions and watchdog */
    const char *assert_failed;
    const char *assert_file;
    int assert_line;
    volatile sig_atomic_t bug_report_start; /* also written by the crash handler */
    int watchdog_period;
};

/* ---------------------------------------------------------------------------------------
 * Globals */
extern kelvoServer server;
extern sharedObjectsStruct shared;
extern double R_Zero, R_PosInf, R_NegInf, R_Nan;

extern dictType dbDictType;
extern dictType keyptrDictType;
extern dictType setDictType;
extern dictType zsetDictType;
extern dictType hashDictType;
extern dictType keylistDictType;
extern dictType commandTableDictType;
extern dictType shaScriptObjectDictType;
extern dictType replScriptCacheDictType;
extern dictType migrateCacheDictType;

/* ---------------------------------------------------------------------------------------
 * Assertions: always compiled in. The file names are the module names diagnostics use. */
/* The server's assertion report, installed by initServerConfig as the one handler of
 * kelvoAssertFailed (fatal.h), so that every module's broken invariant ends in it. */
void _kelvoAssert(const char *estr, const char *file, int line);
/* Logs the client's and the object's context (either may be null), then fails as kelvoAssert. */
[[noreturn]] void _kelvoAssertWithInfo(kelvoClient *c, robj *o, const char *estr, const char *file,
                                       int line);
[[noreturn]] void _kelvoPanic(const char *msg, const char *file, int line);
void kelvoLogObjectDebugInfo(robj *o);
/* debug.cpp: the crash report and the watchdog. setupSigSegvAction installs the report for
 * SIGSEGV, SIGBUS, SIGFPE and SIGILL. The watchdog logs a stack trace whenever the event loop
 * has not reached the cron for period ms (at least two cron periods); the cron re-arms it. */
void sigsegvHandler(int sig, siginfo_t *info, void *secret);
void setupSigSegvAction();
void kelvoLogHexDump(int level, const char *descr, void *value, size_t len);
void enableWatchdog(int period);
void disableWatchdog();
void watchdogScheduleSignal(int period);
#define kelvoAssert(_e) kelvoAssertIn(KELVO_FILE, _e)
#define kelvoAssertWithInfo(_c, _o, _e)                                                            \
    ((_e) ? (void)0 : _kelvoAssertWithInfo(_c, _o, #_e, KELVO_FILE, __LINE__))
#define kelvoPanic(_msg) _kelvoPanic(_msg, KELVO_FILE, __LINE__)

/* ---------------------------------------------------------------------------------------
 * networking.cpp */
/* A client on socket fd (made non-blocking, no-delay, keep-alive as configured), registered for
 * reading and appended to `server.clients`, on database 0, not authenticated, with empty
 * buffers. When fd cannot be registered it is closed and null is returned.
 * createClient(-1) makes a client without a socket, for the script engine, the loading of the
 * append-only file and tests: registered with no event, not in `server.clients`, and taking
 * no output (see addReply) unless it is the script client; freeClient releases it. */
kelvoClient *createClient(int fd);
void freeClient(kelvoClient *c);
void freeClientAsync(kelvoClient *c);
void freeClientsInAsyncFreeQueue();
void handleClientsWithPendingWrites();
/* Runs what the clients read in this iteration sent; called before the loop waits. */
void handleClientsWithPendingReads();
/* Serves clients while a long job (a load) holds the loop: one pass over the ready sockets,
 * then the requests read and the replies, which the loop handles only before it waits. */
void processEventsWhileBlocked();
void resetClient(kelvoClient *c);
void closeTimedoutClients();
void disconnectSlaves();
void flushSlavesOutputBuffers();
void copyClientOutputBuffer(kelvoClient *dst, kelvoClient *src);

void acceptTcpHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void readQueryFromClient(aeEventLoop *el, int fd, void *privdata, int mask);
void sendReplyToClient(aeEventLoop *el, int fd, void *privdata, int mask);
void processInputBuffer(kelvoClient *c);
int processInlineBuffer(kelvoClient *c);
int processMultibulkBuffer(kelvoClient *c);
/* Bytes the parser has moved inside query buffers since start-up. Parsing costs time in
 * proportion to the bytes received, and so does this count: tests bound the parser by it. */
unsigned long long queryBufferBytesMoved();

/* Whether a connection from this peer may be served. With neither `bind` nor `requirepass`
 * configured only loopback peers and the Unix socket are; any other peer gets
 * KELVO_DENIED_REPLY written to it and is closed. ip is the numeric peer address. */
int clientPeerIsAllowed(const char *ip);
extern const char KELVO_DENIED_REPLY[];

/* The only way a command answers: appends obj's bytes (obj is not taken; a raw string is copied,
 * a shared object may be referenced) to c's static buffer, or to its reply list once anything
 * is queued there, and queues c to be written before the loop sleeps. The output is dropped,
 * silently, when c takes none: a client without a socket (other than the script client), the
 * master link (unless it forces a reply), or a client already to be closed after its reply
 * (KELVO_CLOSE_AFTER_REPLY). A client whose output passes its class's limits is scheduled to
 * be closed. The addReply* family below follows the same rules. */
void addReply(kelvoClient *c, robj *obj);
void addReplySds(kelvoClient *c, sds s);
void addReplyString(kelvoClient *c, const char *s, size_t len);
void addReplyError(kelvoClient *c, const char *err);
void addReplyErrorLength(kelvoClient *c, const char *s, size_t len);
void addReplyErrorFormat(kelvoClient *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void addReplyStatus(kelvoClient *c, const char *status);
void addReplyStatusLength(kelvoClient *c, const char *s, size_t len);
void addReplyStatusFormat(kelvoClient *c, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void addReplyLongLong(kelvoClient *c, long long ll);
void addReplyMultiBulkLen(kelvoClient *c, long length);
void addReplyBulkLen(kelvoClient *c, robj *obj);
void addReplyBulk(kelvoClient *c, robj *obj);
void addReplyBulkCBuffer(kelvoClient *c, const void *p, size_t len);
void addReplyBulkCString(kelvoClient *c, const char *s);
void addReplyBulkLongLong(kelvoClient *c, long long ll);
void addReplyDouble(kelvoClient *c, double d);
/* Returns the placeholder node, or null when the client takes no output. */
listNode *addDeferredMultiBulkLength(kelvoClient *c);
void setDeferredMultiBulkLength(kelvoClient *c, listNode *node, long length);

void rewriteClientCommandVector(kelvoClient *c, int argc, ...);
void rewriteClientCommandArgument(kelvoClient *c, int i, robj *newval);

/* Writes the peer id into buf (always NUL-terminated); -1 when the address is unknown. */
int getClientPeerId(kelvoClient *c, char *peerid, size_t peerid_len);
sds getClientInfoString(kelvoClient *c);
sds getAllClientsInfoString();
unsigned long getClientOutputBufferMemoryUsage(kelvoClient *c);
void getClientsMaxBuffers(unsigned long *longest_output_list, unsigned long *biggest_input_buffer);
int getClientLimitClass(kelvoClient *c);
int getClientLimitClassByName(const char *name);
const char *getClientLimitClassName(int cls);
int checkClientOutputBufferLimits(kelvoClient *c);
void asyncCloseClientOnOutputBufferLimitReached(kelvoClient *c);
void clientCommand(kelvoClient *c);

/* ---------------------------------------------------------------------------------------
 * object.cpp */
robj *createObject(unsigned type, void *ptr);
robj *createStringObject(const char *ptr, size_t len);
robj *createStringObjectFromLongLong(long long value);
robj *createStringObjectFromLongDouble(long double value);
robj *dupStringObject(robj *o);
robj *createListObject();
robj *createZiplistObject();
robj *createSetObject();
robj *createIntsetObject();
robj *createHashObject();
robj *createZsetZiplistObject();
void freeStringObject(robj *o);
void freeListObject(robj *o);
void freeSetObject(robj *o);
void freeZsetObject(robj *o);
void freeHashObject(robj *o);
void incrRefCount(robj *o);
void decrRefCount(robj *o);
void decrRefCountVoid(void *o);
robj *resetRefCount(robj *obj);
int checkType(kelvoClient *c, robj *o, unsigned type);
/* Returns the object to keep in place of o; o itself must not be used afterwards. */
[[nodiscard]] robj *tryObjectEncoding(robj *o);
/* Whether a string buffer can be reused for len bytes: it holds them without growing, and
 * with no more than KELVO_REUSE_SLACK bytes to spare, so that a reused buffer, which may end
 * up stored as a value, never pins the room of a much longer earlier string. */
constexpr size_t KELVO_REUSE_SLACK = 8;
inline bool sdsFitsForReuse(const char *s, size_t len) {
    size_t cap = sdslen(s) + sdsavail(s);
    return cap >= len && cap - len <= KELVO_REUSE_SLACK;
}
/* A stored string value that only its container holds, overwritten by a string its buffer
 * fits for reuse, takes the new bytes into its own allocation: true when done, and val stays
 * the caller's (a request argument is then reused by the next request), so an overwrite
 * allocates and frees nothing. false: nothing changed, store val as usual. */
bool overwriteStringObjectInPlace(robj *old, robj *val);
robj *getDecodedObject(robj *o);
int isObjectRepresentableAsLongLong(robj *o, long long *llongval);
size_t stringObjectLen(robj *o);
int compareStringObjectsWithFlags(robj *a, robj *b, int flags);
int compareStringObjects(robj *a, robj *b);
int collateStringObjects(robj *a, robj *b);
int equalStringObjects(robj *a, robj *b);
int getLongLongFromObject(robj *o, long long *target);
int getLongLongFromObjectOrReply(kelvoClient *c, robj *o, long long *target, const char *msg);
int getLongFromObjectOrReply(kelvoClient *c, robj *o, long *target, const char *msg);
int getDoubleFromObject(robj *o, double *target);
int getDoubleFromObjectOrReply(kelvoClient *c, robj *o, double *target, const char *msg);
int getLongDoubleFromObject(robj *o, long double *target);
int getLongDoubleFromObjectOrReply(kelvoClient *c, robj *o, long double *target, const char *msg);
unsigned long long estimateObjectIdleTime(robj *o);
const char *strEncoding(unsigned encoding);
robj *objectCommandLookup(kelvoClient *c, robj *key);
void objectCommand(kelvoClient *c);

/* Objects as dict keys */
unsigned int dictEncObjHash(const void *key);
int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2);
unsigned int dictObjHash(const void *key);
int dictObjKeyCompare(void *privdata, const void *key1, const void *key2);
void dictKelvoObjectDestructor(void *privdata, void *val);

/* ---------------------------------------------------------------------------------------
 * Data types: t_string.cpp (strings and bit operations), t_list.cpp (lists and blocking
 * pops), t_hash.cpp (hashes) */

/* List ends, and iteration directions: KELVO_TAIL walks head to tail, KELVO_HEAD back. */
constexpr int KELVO_HEAD = 0;
constexpr int KELVO_TAIL = 1;

/* Part of the current hash pair to read. */
constexpr int KELVO_HASH_KEY = 1;
constexpr int KELVO_HASH_VALUE = 2;

/* Walks a list in either encoding. The list must keep its encoding while it is walked. */
struct listTypeIterator {
    robj *subject;
    unsigned char encoding;
    unsigned char direction;
    unsigned char *zi; /* next ziplist entry, or null at the end */
    listNode *ln;      /* next linked-list node, or null at the end */
};

/* The element an iterator step returned. */
struct listTypeEntry {
    listTypeIterator *li;
    unsigned char *zi;
    listNode *ln;
};

/* Walks the pairs of a hash in storage order. */
struct hashTypeIterator {
    robj *subject;
    int encoding;
    unsigned char *fptr, *vptr; /* ziplist: current field and value entries */
    dictIterator *di;           /* table */
    dictEntry *de;
};

/* A key that received data while clients wait on it; queued in server.ready_keys, holding
 * one reference to key. */
struct readyList {
    kelvoDb *db;
    robj *key;
};

void setGenericCommand(kelvoClient *c, int flags, robj *key, robj *val, robj *expire, int unit,
                       robj *ok_reply, robj *abort_reply);
/* Set bits in count bytes from s. */
size_t kelvoPopcount(const void *s, long count);

void listTypeTryConversion(robj *subject, robj *value);
/* Adds value at where; the caller keeps its own reference. */
void listTypePush(robj *subject, robj *value, int where);
/* The element at where as an object the caller owns, or null when the list is empty. */
robj *listTypePop(robj *subject, int where);
unsigned long listTypeLength(robj *subject);
/* Iterator at element index (negative from the tail), moving in direction. */
listTypeIterator *listTypeInitIterator(robj *subject, long index, unsigned char direction);
void listTypeReleaseIterator(listTypeIterator *li);
/* Fills entry with the current element and moves on; 0 at the end. */
int listTypeNext(listTypeIterator *li, listTypeEntry *entry);
robj *listTypeGet(listTypeEntry *entry); /* the element, owned by the caller */
/* Inserts value after (KELVO_TAIL) or before (KELVO_HEAD) the entry's element. */
void listTypeInsert(listTypeEntry *entry, robj *value, int where);
int listTypeEqual(listTypeEntry *entry, robj *o); /* o must be raw for a ziplist list */
/* Deletes the entry's element; the iterator goes on with the element that followed it. */
void listTypeDelete(listTypeEntry *entry);
void listTypeConvert(robj *subject, int enc);

int getTimeoutFromObjectOrReply(kelvoClient *c, robj *object, time_t *timeout);
void blockForKeys(kelvoClient *c, robj **keys, int numkeys, time_t timeout, robj *target);
/* Releases c from every key it waits on and queues it in server.unblocked_clients. */
void unblockClientWaitingData(kelvoClient *c);
void signalListAsReady(kelvoClient *c, robj *key);
/* Serves the clients waiting on the keys in server.ready_keys; run after each command. */
void handleClientsBlockedOnLists();
int serveClientBlockedOnList(kelvoClient *receiver, robj *key, robj *dstkey, kelvoDb *db,
                             robj *value, int where);

void hashTypeTryConversion(robj *o, robj **argv, int start, int end);
void hashTypeTryObjectEncoding(robj *subject, robj **o1, robj **o2);
/* 0 and the value's bytes or integer when field is there, -1 otherwise. */
int hashTypeGetFromZiplist(robj *o, robj *field, unsigned char **vstr, unsigned int *vlen,
                           long long *vll);
int hashTypeGetFromHashTable(robj *o, robj *field, robj **value); /* borrowed value */
robj *hashTypeGetObject(robj *o, robj *field);                    /* owned by the caller, or null */
int hashTypeExists(robj *o, robj *field);
/* 1 when field existed and its value was replaced, 0 when the pair was added. The caller
 * keeps its own references. */
int hashTypeSet(robj *o, robj *field, robj *value);
int hashTypeDelete(robj *o, robj *field); /* 1 if removed */
unsigned long hashTypeLength(robj *o);
hashTypeIterator *hashTypeInitIterator(robj *subject);
void hashTypeReleaseIterator(hashTypeIterator *hi);
int hashTypeNext(hashTypeIterator *hi); /* KELVO_OK, or KELVO_ERR at the end */
void hashTypeCurrentFromZiplist(hashTypeIterator *hi, int what, unsigned char **vstr,
                                unsigned int *vlen, long long *vll);
void hashTypeCurrentFromHashTable(hashTypeIterator *hi, int what, robj **dst);
robj *hashTypeCurrentObject(hashTypeIterator *hi, int what); /* owned by the caller */
/* The hash at key, created empty when absent; null (WRONGTYPE sent) for another type. */
robj *hashTypeLookupWriteOrCreate(kelvoClient *c, robj *key);
void hashTypeConvert(robj *o, int enc);

void getCommand(kelvoClient *c);
void setCommand(kelvoClient *c);
void setnxCommand(kelvoClient *c);
void setexCommand(kelvoClient *c);
void psetexCommand(kelvoClient *c);
void appendCommand(kelvoClient *c);
void strlenCommand(kelvoClient *c);
void setbitCommand(kelvoClient *c);
void getbitCommand(kelvoClient *c);
void setrangeCommand(kelvoClient *c);
void getrangeCommand(kelvoClient *c);
void incrCommand(kelvoClient *c);
void decrCommand(kelvoClient *c);
void incrbyCommand(kelvoClient *c);
void decrbyCommand(kelvoClient *c);
void incrbyfloatCommand(kelvoClient *c);
void mgetCommand(kelvoClient *c);
void msetCommand(kelvoClient *c);
void msetnxCommand(kelvoClient *c);
void getsetCommand(kelvoClient *c);
void bitopCommand(kelvoClient *c);
void bitcountCommand(kelvoClient *c);
void rpushCommand(kelvoClient *c);
void lpushCommand(kelvoClient *c);
void rpushxCommand(kelvoClient *c);
void lpushxCommand(kelvoClient *c);
void linsertCommand(kelvoClient *c);
void rpopCommand(kelvoClient *c);
void lpopCommand(kelvoClient *c);
void brpopCommand(kelvoClient *c);
void brpoplpushCommand(kelvoClient *c);
void blpopCommand(kelvoClient *c);
void llenCommand(kelvoClient *c);
void lindexCommand(kelvoClient *c);
void lsetCommand(kelvoClient *c);
void lrangeCommand(kelvoClient *c);
void ltrimCommand(kelvoClient *c);
void lremCommand(kelvoClient *c);
void rpoplpushCommand(kelvoClient *c);
void hsetCommand(kelvoClient *c);
void hsetnxCommand(kelvoClient *c);
void hgetCommand(kelvoClient *c);
void hmsetCommand(kelvoClient *c);
void hmgetCommand(kelvoClient *c);
void hincrbyCommand(kelvoClient *c);
void hincrbyfloatCommand(kelvoClient *c);
void hdelCommand(kelvoClient *c);
void hlenCommand(kelvoClient *c);
void hkeysCommand(kelvoClient *c);
void hvalsCommand(kelvoClient *c);
void hgetallCommand(kelvoClient *c);
void hexistsCommand(kelvoClient *c);

/* ---------------------------------------------------------------------------------------
 * db.cpp: databases, lookup, expiry and the generic key commands. Lookups return the value
 * borrowed (no reference added) or null; the Read variants count a keyspace hit or miss. Keys
 * are string objects; a key that expireIfNeeded removes is gone before the lookup runs. */
robj *lookupKey(kelvoDb *db, robj *key); /* no expiry check */
/* Cache hint: the coming requests of a pipeline will look up these keys and, in the
 * collections the keys hold, one of these members (views without data: none); at most
 * DICT_PREFETCH_MAX are used. Changes nothing. */
struct dbPrefetchItem {
    std::string_view key;
    std::string_view members[2]; /* the second and third arguments: field, member, score */
};
void dbPrefetchKeys(kelvoDb *db, const dbPrefetchItem *items, size_t n);
robj *lookupKeyRead(kelvoDb *db, robj *key);
robj *lookupKeyWrite(kelvoDb *db, robj *key);
/* As the lookups above; when the key is absent, reply is sent to c and null returned. */
robj *lookupKeyReadOrReply(kelvoClient *c, robj *key, robj *reply);
robj *lookupKeyWriteOrReply(kelvoClient *c, robj *key, robj *reply);
/* Adds a key that must not exist; the table takes over the caller's reference to val. */
void dbAdd(kelvoDb *db, robj *key, robj *val);
/* Replaces the value of a key that must exist, releasing the old one; the expiry stays. */
void dbOverwrite(kelvoDb *db, robj *key, robj *val);
/* Adds or overwrites, taking a new reference to val (the caller keeps its own), removes any
 * expiry and signals the change to watchers. */
void setKey(kelvoDb *db, robj *key, robj *val);
int dbExists(kelvoDb *db, robj *key);           /* 1 if stored, without expiry check */
int dbDelete(kelvoDb *db, robj *key);           /* 1 if the key was there, with its expiry */
robj *dbRandomKey(kelvoDb *db);                 /* a new object owned by the caller, or null */
long long emptyDb();                            /* every database; the number of keys removed */
int selectDb(kelvoClient *c, int id);           /* KELVO_ERR, nothing changed, when out of range */
void signalModifiedKey(kelvoDb *db, robj *key); /* after every change of a key */
void signalFlushedDb(int dbid);                 /* before a flush; -1 for every database */
long long getExpire(kelvoDb *db, robj *key);    /* absolute ms, or -1 for none */
void setExpire(kelvoDb *db, robj *key, long long when); /* the key must exist */
int removeExpire(kelvoDb *db, robj *key); /* the key must exist; 1 if it had an expiry */
/* 1 when the key is past its time. A master deletes it, counts it, propagates a DEL and raises
 * "expired"; a slave and the loader delete nothing. */
int expireIfNeeded(kelvoDb *db, robj *key);
void propagateExpire(kelvoDb *db, robj *key); /* a DEL of key to the log and the slaves */
/* Argument positions of the keys of a command line, zmalloc'ed (free with getKeysFreeResult),
 * their count in *numkeys; null when there are none. */
int *getKeysFromCommand(kelvoCommand *cmd, robj **argv, int argc, int *numkeys, int flags);
void getKeysFreeResult(int *result);
int *getKeysUsingCommandTable(kelvoCommand *cmd, robj **argv, int argc, int *numkeys);
int *noPreloadGetKeys(kelvoCommand *cmd, robj **argv, int argc, int *numkeys, int flags);
int *renameGetKeys(kelvoCommand *cmd, robj **argv, int argc, int *numkeys, int flags);
int *zunionInterGetKeys(kelvoCommand *cmd, robj **argv, int argc, int *numkeys, int flags);
void delCommand(kelvoClient *c);
void existsCommand(kelvoClient *c);
void selectCommand(kelvoClient *c);
void randomkeyCommand(kelvoClient *c);
void keysCommand(kelvoClient *c);
void dbsizeCommand(kelvoClient *c);
void lastsaveCommand(kelvoClient *c);
void typeCommand(kelvoClient *c);
void renameCommand(kelvoClient *c);
void renamenxCommand(kelvoClient *c);
void moveCommand(kelvoClient *c);
void expireCommand(kelvoClient *c);
void expireatCommand(kelvoClient *c);
void pexpireCommand(kelvoClient *c);
void pexpireatCommand(kelvoClient *c);
void ttlCommand(kelvoClient *c);
void pttlCommand(kelvoClient *c);
void persistCommand(kelvoClient *c);
void flushdbCommand(kelvoClient *c);
void flushallCommand(kelvoClient *c);

/* ---------------------------------------------------------------------------------------
 * notify.cpp: keyspace events. A class bit and at least one of K and E must be set for an
 * event to be published. */
constexpr int KELVO_NOTIFY_KEYSPACE = 1 << 0; /* K */
constexpr int KELVO_NOTIFY_KEYEVENT = 1 << 1; /* E */
constexpr int KELVO_NOTIFY_GENERIC = 1 << 2;  /* g */
constexpr int KELVO_NOTIFY_STRING = 1 << 3;   /* $ */
constexpr int KELVO_NOTIFY_LIST = 1 << 4;     /* l */
constexpr int KELVO_NOTIFY_SET = 1 << 5;      /* s */
constexpr int KELVO_NOTIFY_HASH = 1 << 6;     /* h */
constexpr int KELVO_NOTIFY_ZSET = 1 << 7;     /* z */
constexpr int KELVO_NOTIFY_EXPIRED = 1 << 8;  /* x */
constexpr int KELVO_NOTIFY_EVICTED = 1 << 9;  /* e */
constexpr int KELVO_NOTIFY_ALL = KELVO_NOTIFY_GENERIC | KELVO_NOTIFY_STRING | KELVO_NOTIFY_LIST |
                                 KELVO_NOTIFY_SET | KELVO_NOTIFY_HASH | KELVO_NOTIFY_ZSET |
                                 KELVO_NOTIFY_EXPIRED | KELVO_NOTIFY_EVICTED; /* A */
static_assert(KELVO_NOTIFY_ALL == 1020);
/* The flags of a setting text ("" gives 0), or -1 when it holds any other character. */
int keyspaceEventsStringToFlags(const char *classes);
/* A new sds that keyspaceEventsStringToFlags turns back into the same flags. */
sds keyspaceEventsFlagsToString(int flags);
/* Publishes event (type is its class bit) for key in database dbid: the event name on the
 * key's channel, then the key on the event's channel, as the flags enable. Borrows key. */
void notifyKeyspaceEvent(int type, const char *event, robj *key, int dbid);

/* ---------------------------------------------------------------------------------------
 * pubsub.cpp: channel and pattern subscriptions. A pattern subscription on the server. */
struct pubsubPattern {
    kelvoClient *client;
    robj *pattern; /* raw-encoded, one reference */
};
void freePubsubPattern(void *p);              /* free method of server.pubsub_patterns */
int listMatchPubsubPattern(void *a, void *b); /* its match method: same client and bytes */
int clientSubscriptionsCount(kelvoClient *c); /* channels plus patterns */
/* Each replies to c (the unsubscribes only with notify) and returns 1 when something changed;
 * the All variants return the number removed. The objects passed are borrowed. */
int pubsubSubscribeChannel(kelvoClient *c, robj *channel);
int pubsubUnsubscribeChannel(kelvoClient *c, robj *channel, int notify);
int pubsubSubscribePattern(kelvoClient *c, robj *pattern);
int pubsubUnsubscribePattern(kelvoClient *c, robj *pattern, int notify);
int pubsubUnsubscribeAllChannels(kelvoClient *c, int notify);
int pubsubUnsubscribeAllPatterns(kelvoClient *c, int notify);
/* Delivers message to the channel's subscribers, then to every matching pattern subscription;
 * returns the number of messages queued. Both objects are borrowed. */
int pubsubPublishMessage(robj *channel, robj *message);
void subscribeCommand(kelvoClient *c);
void unsubscribeCommand(kelvoClient *c);
void psubscribeCommand(kelvoClient *c);
void punsubscribeCommand(kelvoClient *c);
void publishCommand(kelvoClient *c);
void pubsubCommand(kelvoClient *c);

/* ---------------------------------------------------------------------------------------
 * multi.cpp: transactions. A client in MULTI (KELVO_MULTI) queues every command but EXEC,
 * DISCARD, MULTI and WATCH; KELVO_DIRTY_CAS (a watched key changed) makes EXEC reply the null
 * multibulk, KELVO_DIRTY_EXEC (a command refused while queueing) makes it reply EXECABORT. */
void initClientMultiState(kelvoClient *c);
void freeClientMultiState(kelvoClient *c); /* drops every queued argument reference */
void queueMultiCommand(kelvoClient *c);    /* c's current command, each argument referenced */
/* Empties the queue, clears the three transaction flags and unwatches every key. */
void discardTransaction(kelvoClient *c);
void flagTransaction(kelvoClient *c); /* a refusal while queueing: EXEC will abort */
void watchForKey(kelvoClient *c, robj *key);
void unwatchAllKeys(kelvoClient *c);
/* Marks every client watching key in db. Cheap when nothing is watched in db. */
void touchWatchedKey(kelvoDb *db, robj *key);
/* Before a flush of database dbid (-1: all): marks the watchers of keys that exist. */
void touchWatchedKeysOnFlush(int dbid);
void multiCommand(kelvoClient *c);
void execCommand(kelvoClient *c);
void discardCommand(kelvoClient *c);
void watchCommand(kelvoClient *c);
void unwatchCommand(kelvoClient *c);

/* ---------------------------------------------------------------------------------------
 * Sets, sorted sets and SORT: t_set.cpp, t_zset.cpp, sort.cpp */

/* Walks a set of either encoding: ascending for an intset, table order for a hash table.
 * It must not outlive a change to the set. */
struct setTypeIterator {
    robj *subject;
    int encoding;
    uint32_t ii;      /* next intset position */
    dictIterator *di; /* hash-table encoding only */
};

/* An empty set in the encoding the first member calls for. */
robj *setTypeCreate(robj *value);
/* 1 when added (taking a reference for a table), 0 when already present. */
int setTypeAdd(robj *subject, robj *value);
int setTypeRemove(robj *setobj, robj *value); /* 1 when removed */
int setTypeIsMember(robj *set, robj *value);
setTypeIterator *setTypeInitIterator(robj *subject);
void setTypeReleaseIterator(setTypeIterator *si);
/* The encoding, or -1 at the end; a table member in *objele (no new reference), an intset
 * member in *llele. */
int setTypeNext(setTypeIterator *si, robj **objele, int64_t *llele);
robj *setTypeNextObject(setTypeIterator *si); /* a reference for the caller; null at the end */
/* A random member of a non-empty set, returned as setTypeNext does. */
int setTypeRandomElement(robj *setobj, robj **objele, int64_t *llele);
unsigned long setTypeSize(robj *subject);
void setTypeConvert(robj *setobj, int enc); /* intset to KELVO_ENCODING_HT only */

void saddCommand(kelvoClient *c);
void sremCommand(kelvoClient *c);
void smoveCommand(kelvoClient *c);
void sismemberCommand(kelvoClient *c);
void scardCommand(kelvoClient *c);
void spopCommand(kelvoClient *c);
void srandmemberCommand(kelvoClient *c);
void sinterCommand(kelvoClient *c);
void sinterstoreCommand(kelvoClient *c);
void sunionCommand(kelvoClient *c);
void sunionstoreCommand(kelvoClient *c);
void sdiffCommand(kelvoClient *c);
void sdiffstoreCommand(kelvoClient *c);

/* Sorted sets. Skiplist node: one allocation of the fixed part plus exactly `level` level
 * entries. A span counts the level-0 steps its link jumps (for a null link, the nodes after
 * the origin), so summing spans along a search path gives 1-based ranks. */
constexpr int ZSKIPLIST_MAXLEVEL = 32;
constexpr double ZSKIPLIST_P = 0.25; /* probability of each further level */

struct zskiplistNode;
struct zskiplistLevel {
    zskiplistNode *forward;
    unsigned int span;
};
struct zskiplistNode {
    robj *obj; /* one owned reference; null only in the header */
    double score;
    zskiplistNode *backward; /* level-0 predecessor; null for the first node */
    zskiplistLevel level[];
};
struct zskiplist {
    zskiplistNode *header, *tail; /* header: 32 levels, no member; tail null when empty */
    unsigned long length;
    int level; /* highest level in use, at least 1 */
};
/* The skiplist form: the table maps each member to the `score` inside its node. */
struct zset {
    ::dict *dict;
    zskiplist *zsl;
};
/* Scores from min to max; minex/maxex make a bound exclusive. */
struct zrangespec {
    double min, max;
    int minex, maxex;
};

zskiplist *zslCreate();
void zslFree(zskiplist *zsl); /* releases every member reference */
/* Takes over one reference to obj; obj must not be in the list and score not NaN. */
zskiplistNode *zslInsert(zskiplist *zsl, double score, robj *obj);
/* 1 when the element with exactly this score and member was removed (its reference
 * released), else 0. */
int zslDelete(zskiplist *zsl, double score, robj *obj);
unsigned long zslGetRank(zskiplist *zsl, double score, robj *o); /* 1-based; 0 if absent */
zskiplistNode *zslGetElementByRank(zskiplist *zsl, unsigned long rank);
int zslValueGteMin(double value, const zrangespec *spec);
int zslValueLteMax(double value, const zrangespec *spec);
int zslIsInRange(zskiplist *zsl, const zrangespec *range);
zskiplistNode *zslFirstInRange(zskiplist *zsl, const zrangespec *range);
zskiplistNode *zslLastInRange(zskiplist *zsl, const zrangespec *range);
/* Both remove each element from dict too; they return the number removed. */
unsigned long zslDeleteRangeByScore(zskiplist *zsl, const zrangespec *range, ::dict *dict);
unsigned long zslDeleteRangeByRank(zskiplist *zsl, unsigned long start, unsigned long end,
                                   ::dict *dict);
/* KELVO_OK and *spec, or KELVO_ERR with *spec untouched. */
int zslParseRange(robj *min, robj *max, zrangespec *spec);

/* The ziplist form: member entry then score entry per element, in order. Calls that return a
 * blob may have moved it. */
double zzlGetScore(unsigned char *sptr);
int zzlCompareElements(unsigned char *eptr, const unsigned char *cstr, unsigned int clen);
unsigned int zzlLength(unsigned char *zl);
void zzlNext(unsigned char *zl, unsigned char **eptr, unsigned char **sptr);
void zzlPrev(unsigned char *zl, unsigned char **eptr, unsigned char **sptr);
int zzlIsInRange(unsigned char *zl, const zrangespec *range);
unsigned char *zzlFirstInRange(unsigned char *zl, const zrangespec *range);
unsigned char *zzlLastInRange(unsigned char *zl, const zrangespec *range);
unsigned char *zzlFind(unsigned char *zl, robj *ele, double *score);
[[nodiscard]] unsigned char *zzlDelete(unsigned char *zl, unsigned char *eptr);
[[nodiscard]] unsigned char *zzlInsertAt(unsigned char *zl, unsigned char *eptr, robj *ele,
                                         double score);
[[nodiscard]] unsigned char *zzlInsert(unsigned char *zl, robj *ele, double score);
[[nodiscard]] unsigned char *zzlDeleteRangeByScore(unsigned char *zl, const zrangespec *range,
                                                   unsigned long *deleted);
[[nodiscard]] unsigned char *zzlDeleteRangeByRank(unsigned char *zl, unsigned int start,
                                                  unsigned int end, unsigned long *deleted);

robj *createZsetObject(); /* the skiplist form, empty */
void zsetFree(zset *zs);  /* the skiplist form's record, table and list */
unsigned int zsetLength(robj *zobj);
void zsetConvert(robj *zobj, int encoding);

void zaddCommand(kelvoClient *c);
void zincrbyCommand(kelvoClient *c);
void zremCommand(kelvoClient *c);
void zremrangebyscoreCommand(kelvoClient *c);
void zremrangebyrankCommand(kelvoClient *c);
void zunionstoreCommand(kelvoClient *c);
void zinterstoreCommand(kelvoClient *c);
void zrangeCommand(kelvoClient *c);
void zrevrangeCommand(kelvoClient *c);
void zrangebyscoreCommand(kelvoClient *c);
void zrevrangebyscoreCommand(kelvoClient *c);
void zcountCommand(kelvoClient *c);
void zcardCommand(kelvoClient *c);
void zscoreCommand(kelvoClient *c);
void zrankCommand(kelvoClient *c);
void zrevrankCommand(kelvoClient *c);

/* SORT */
constexpr int KELVO_SORT_GET = 0;
struct sortOperation {
    int type;
    robj *pattern; /* borrowed from the argument vector */
};
/* One element of the vector being sorted, with its weight. */
struct sortObject {
    robj *obj;
    union {
        double score; /* numeric */
        robj *cmpobj; /* ALPHA with BY: the decoded weight, null when missing */
    } u;
};
sortOperation *createSortOperation(int type, robj *pattern);
robj *lookupKeyByPattern(kelvoDb *db, robj *pattern, robj *subst);
int sortCompare(const void *s1, const void *s2);
void sortCommand(kelvoClient *c);

/* ---------------------------------------------------------------------------------------
 * scripting.cpp: the Lua script engine and the replication script cache. The interpreter is
 * server.lua (a lua_State); everything here runs on the main thread. */
struct lua_State;
void scriptingInit();  /* the interpreter and lua_scripts; the script client the first time */
void scriptingReset(); /* a new interpreter with no scripts (SCRIPT FLUSH) */
void evalCommand(kelvoClient *c);
void evalShaCommand(kelvoClient *c);
void scriptCommand(kelvoClient *c);
/* Converts the value at the top of the Lua stack into a reply to c and pops it. */
void luaReplyToKelvoReply(kelvoClient *c, lua_State *lua);

/* ---------------------------------------------------------------------------------------
 * config.cpp: one row per directive. The defaults, the configuration file, the command-line
 * options and CONFIG GET/SET/REWRITE all walk configTable, so a directive is added as one row:
 * its name, kind, field, bounds and default, and for the few that are more than one field
 * (save, bind, dir, slaveof, ...) a configSpecial with their own parse, format and effects.
 * The file and CONFIG SET parse a value alike and refuse the same values. */
enum class configKind : unsigned char {
    yesno,      /* "yes" or "no", in any case, into an int */
    integer,    /* a whole decimal number within [min, max] */
    memory,     /* a number with an optional unit (k, kb, m, mb, g, gb); rewritten as 64mb */
    enumerated, /* one of the names of `enums`, in any case */
    string,     /* a string field, zstrdup'ed */
    special,    /* its own configSpecial */
};

constexpr int CONFIG_NO_FILE = 1 << 0;       /* run time only: no file directive */
constexpr int CONFIG_NO_SET = 1 << 1;        /* CONFIG SET: "Unsupported CONFIG parameter" */
constexpr int CONFIG_NO_REWRITE = 1 << 2;    /* CONFIG REWRITE keeps its lines as written */
constexpr int CONFIG_EMPTY_UNSETS = 1 << 3;  /* string: "" leaves the field null */
constexpr int CONFIG_CHECK_REPLIED = 1 << 4; /* string: CONFIG SET replies the check's text */
constexpr int CONFIG_UNITS = 1 << 5;         /* integer: takes the units of memory sizes */

struct configEnum {
    const char *name;
    int value;
};

/* A number field of `server` seen as a long long, with the range its type holds. */
struct configNumberField {
    long long (*get)();
    void (*set)(long long value);
    long long typemin, typemax;
};

struct rewriteConfigState;

struct configSpecial {
    /* A file line, argv[0] the lower-cased name: null, or the error text (errbuf may hold
     * it). Null: no file directive. */
    const char *(*load)(sds *argv, int argc, char *errbuf, size_t errlen);
    /* CONFIG SET: KELVO_OK, or KELVO_ERR with nothing changed, replied "Invalid argument"
     * by the caller unless *replied is set. Null: not settable. */
    int (*set)(kelvoClient *c, sds value, int *replied);
    sds (*get)(sds s); /* the value as CONFIG GET shows it, appended to s */
    /* Null: CONFIG REWRITE keeps the directive's lines as written. */
    void (*rewrite)(rewriteConfigState *state, const char *option);
    void (*reset)(); /* the default; null: none (dir is where the server starts) */
};

struct configDirective {
    const char *name;
    configKind kind;
    unsigned char getpos; /* position in CONFIG GET's reply, from 1; 0: not listed */
    int flags;
    int minargs, maxargs;     /* words on a file line, the name included */
    configNumberField number; /* yesno, integer, memory, enumerated */
    char *kelvoServer::*str;  /* string */
    long long min, max;       /* integer, memory: the values accepted */
    long long defnum;         /* yesno, integer, memory, enumerated */
    const char *defstr;       /* string; null: unset */
    const configEnum *enums;  /* enumerated */
    int nenums;
    const char *error; /* the file's text for a value out of range or not in `enums` */
    /* string: null, or the text refusing the value (errbuf may hold it) */
    const char *(*check)(const char *value, char *errbuf, size_t errlen);
    long long (*adjust)(long long value); /* applied to a valid number before it is stored */
    /* CONFIG SET's side effect after the field is set; KELVO_ERR: it restored the old value
     * and replied. */
    int (*apply)(kelvoClient *c, long long old);
    const configSpecial *special;
};
extern const configDirective *const configTable;
extern const size_t configTableSize;
/* The row of a directive (any case), or null. */
const configDirective *lookupConfigDirective(const char *name);
/* Every row's default into `server` (initServerConfig calls it). */
void configSetDefaults();
/* The row's current value as CONFIG GET shows it (a new sds), or null for rows without one. */
sds configGetValue(const configDirective *d);

void loadServerConfig(const char *filename, const char *options);
void loadServerConfigFromString(const char *config);
void appendServerSaveParams(time_t seconds, int changes);
void resetServerSaveParams();
int yesnotoi(const char *s);
/* CONFIG GET / SET / RESETSTAT / REWRITE. rewriteConfig returns KELVO_ERR with errno set and
 * the old file left whole when it cannot read the old file or write the new one. */
void configCommand(kelvoClient *c);
int rewriteConfig(const char *path);

/* ---------------------------------------------------------------------------------------
 * rdb.cpp, aof.cpp, debug.cpp: persistence and DEBUG. The value serialization is in rdb.h.
 * The cron calls the *DoneHandler functions after reaping a child, the save-point and
 * rewrite-growth checks when no child runs, and flushAppendOnlyFile while a write is
 * postponed; beforeSleep calls flushAppendOnlyFile(0). */
int rdbSave(const char *filename); /* temp file, fsync, rename: KELVO_OK / KELVO_ERR */
int rdbSaveBackground(const char *filename);
void rdbRemoveTempFile(pid_t childpid);
void backgroundSaveDoneHandler(int exitcode, int bysignal);
void rdbCheckSavePoints();
/* KELVO_ERR with errno set when there is no readable snapshot (ENOENT: no file); a damaged file
 * ends the process. */
int rdbLoad(const char *filename);
void startLoading(FILE *fp);
void loadingProgress(off_t pos);
void stopLoading();
void saveCommand(kelvoClient *c);
void bgsaveCommand(kelvoClient *c);

void feedAppendOnlyFile(kelvoCommand *cmd, int dictid, robj **argv, int argc);
void flushAppendOnlyFile(int force);
int startAppendOnly();
void stopAppendOnly();
int rewriteAppendOnlyFileBackground();
int rewriteAppendOnlyFile(const char *filename);
void backgroundRewriteDoneHandler(int exitcode, int bysignal);
void aofCheckAutoRewrite();
int loadAppendOnlyFile(const char *filename); /* damaged files end the process */
void aofRewriteBufferReset();
unsigned long aofRewriteBufferSize();
void aofRemoveTempFile(pid_t childpid);
void bgrewriteaofCommand(kelvoClient *c);

void computeDatasetDigest(unsigned char *final); /* 20 bytes */
void debugCommand(kelvoClient *c);

/* ---------------------------------------------------------------------------------------
 * kelvo.cpp: periodic tasks and eviction; info.cpp: the INFO report. */
constexpr int KELVO_DBCRON_DBS_PER_CALL = 16;     /* databases visited per cron run */
constexpr int KELVO_EXPIRELOOKUPS_PER_CRON = 10;  /* keys sampled per expiry cycle */
constexpr int KELVO_EXPIRELOOKUPS_TIME_PERC = 25; /* share of the cron period for expiry */
void trackOperationsPerSecond();
long long getOperationsPerSecond(); /* the average of the samples */
void activeExpireCycle();
void databasesCron();
/* Evicts keys by the policy until used memory (slave output and append-only buffers not
 * counted) is within maxmemory: KELVO_OK when it is, KELVO_ERR when the policy finds nothing
 * more to evict (or is noeviction). */
int freeMemoryIfNeeded();
uint64_t kelvoBuildId();
/* A new sds owned by the caller: "all", "default" (all but commandstats) or one section's
 * name, any case; an unknown name gives the empty text. */
sds genKelvoInfoString(const char *section);
/* One section of the report: its lines, header first, appended to info. A module adds its
 * section as one row of the table in info.cpp. */
struct infoSection {
    const char *name; /* matched ignoring case */
    bool inDefault;   /* part of "default", not only of "all" and its own name */
    sds (*generate)(sds info);
};
void bytesToHuman(char *s, unsigned long long n); /* s holds at least 64 bytes */
void infoCommand(kelvoClient *c);

/* ---------------------------------------------------------------------------------------
 * kelvo.cpp */
void initServerConfig();
void initServer();
/* The `dbnum` databases with their tables, empty (initServer calls it; so can tests). */
void initDatabases();
void createSharedObjects();
void adjustOpenFilesLimit();
void populateCommandTable();
void resetCommandTableStats();
/* The built-in command table in its order, every command under its built-in name. */
kelvoCommand *builtinCommandTable(int *count);
kelvoCommand *lookupCommand(sds name);
kelvoCommand *lookupCommandByCString(const char *s);
kelvoCommand *lookupCommandOrOriginal(sds name);
/* Runs the request parsed into c->argv (argc >= 1): looks the command up in the client-facing
 * table and applies the checks in their fixed order (arity, authentication, memory limit,
 * failed background save, good slaves, read-only slave, subscribed context, stale master,
 * loading, busy script); a refused command gets its error reply and changes nothing.
 * Otherwise call(c, KELVO_CALL_FULL) runs it and clients blocked on keys it made ready are
 * served. Returns KELVO_OK when the caller is to reset c and go on with its next request,
 * refusals included; KELVO_ERR when c is to be closed after its reply (QUIT): the caller
 * stops reading c's requests and leaves its arguments alone. */
int processCommand(kelvoClient *c);
/* Runs c->cmd on c->argv, the command replying through addReply. Feeds the monitors first
 * (unless loading or the command skips them). Then, as flags ask: KELVO_CALL_SLOWLOG logs it
 * to the slow log when slower than the threshold (EXEC excepted); KELVO_CALL_STATS adds its
 * time and one call to the command's statistics; KELVO_CALL_PROPAGATE sends it, in the form
 * its argument vector has after it ran, to the append-only file and the slaves when it
 * changed the dataset (`server.dirty` grew) or forced propagation, followed by what it asked
 * to propagate besides (alsoPropagate). `stat_numcommands` counts every call. Calls nest
 * (transactions, scripts): the caller's forcing flags are restored on return. */
void call(kelvoClient *c, int flags);
void propagate(kelvoCommand *cmd, int dbid, robj **argv, int argc, int flags);
void alsoPropagate(kelvoCommand *cmd, int dbid, robj **argv, int argc, int target);
void forceCommandPropagation(kelvoClient *c, int flags);
void kelvoOpArrayInit(kelvoOpArray *oa);
int kelvoOpArrayAppend(kelvoOpArray *oa, kelvoCommand *cmd, int dbid, robj **argv, int argc,
                       int target);
void kelvoOpArrayFree(kelvoOpArray *oa);

void kelvoLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kelvoLogRaw(int level, const char *msg);
void kelvoLogFromHandler(int level, const char *msg);
long long ustime();
long long mstime();
int time_independent_strcmp(const char *a, const char *b);
void updateLRUClock();
int serverCron(aeEventLoop *eventLoop, long long id, void *clientData);
void beforeSleep(aeEventLoop *eventLoop);
int prepareForShutdown(int flags);
void closeListeningSockets(int unlink_unix_socket);
[[noreturn]] void exitFromChild(int retcode);
/* Title shown by ps: "<title> <first bind address or *>:<port>". Init, once at the start of
 * main, moves argv's strings and the environment to the heap (argv[i] and environ stay valid)
 * so that their original area can hold the title. */
void kelvoProcTitleInit(int argc, char **argv);
void kelvoSetProcTitle(const char *title);
void kelvoOutOfMemoryHandler(size_t allocation_size);
int htNeedsResize(::dict *d);
void tryResizeHashTables(int dbid);
int incrementallyRehash(int dbid);
void updateDictResizePolicy();

void authCommand(kelvoClient *c);
void pingCommand(kelvoClient *c);
void echoCommand(kelvoClient *c);
void timeCommand(kelvoClient *c);
void monitorCommand(kelvoClient *c);
void shutdownCommand(kelvoClient *c);

/* dict callbacks of the server's tables */
unsigned int dictSdsHash(const void *key);
unsigned int dictSdsCaseHash(const void *key);
int dictSdsKeyCompare(void *privdata, const void *key1, const void *key2);
int dictSdsKeyCaseCompare(void *privdata, const void *key1, const void *key2);
void dictSdsDestructor(void *privdata, void *val);
void dictListDestructor(void *privdata, void *val);

/* ---------------------------------------------------------------------------------------
 * replication.cpp: both sides of replication. A master numbers every byte of its command
 * stream (master_repl_offset) and keeps the last repl_backlog_size of them in the backlog
 * while it has slaves, so that a slave whose link dropped continues from the byte it needs.
 * A slave connects from the cron, receives a snapshot into a temporary file that replaces
 * the dataset only once complete, then runs the stream from its master link like any
 * client's commands, without replies. Main thread only. */
void replicationFeedSlaves(list *slaves, int dictid, robj **argv, int argc);
void replicationFeedMonitors(kelvoClient *c, list *monitors, int dictid, robj **argv, int argc);
/* After a background save ended: bgsaveerr is KELVO_OK when the file is complete. */
void updateSlavesWaitingBgsave(int bgsaveerr);
void replicationCron(); /* once a second */
void refreshGoodSlavesCount();
void resizeReplicationBacklog(long long newsize); /* below 16384 becomes 16384 */
void freeReplicationBacklog();                    /* only without slaves */
/* freeClient hands the master link here instead of freeing it: it is kept, without its
 * socket, for a partial resynchronisation with the next connection. */
void replicationCacheMaster(kelvoClient *c);
void replicationHandleMasterDisconnection();
void replicationSetMaster(const char *ip, int port);
void replicationUnsetMaster();
int cancelReplicationHandshake(); /* 1 when a handshake or transfer was cancelled */
/* The digests whose body every slave and the append-only file have received, so that EVALSHA
 * can be sent to them as it is. */
void replicationScriptCacheInit();
void replicationScriptCacheAdd(sds sha); /* copies sha; evicts the oldest when full */
int replicationScriptCacheExists(sds sha);
void replicationScriptCacheFlush();
void syncCommand(kelvoClient *c);
void replconfCommand(kelvoClient *c);
void slaveofCommand(kelvoClient *c);

#endif
