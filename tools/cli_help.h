/* cli_help.h -- kelvo-cli's table of commands: the syntax and a one-line summary of each, for
 * `help <command>`, Tab completion of command names and the argument hint shown while typing.
 * Header-only so that the tool and its unit test share one copy. */
#ifndef KELVO_CLI_HELP_H
#define KELVO_CLI_HELP_H

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "sds.h"

/* A row of the table below, read by the lookup, help, hint and completion functions. The pointers
   refer to string literals, so a row owns nothing and a pointer to one stays valid for the whole
   run. Rows are filled by position and the four fields share one type, so two swapped strings
   would still compile. */
struct cliCommandHelp {
    /* Lookup ignores case, but completion copies this text unchanged when the typed prefix has an
       upper-case letter, so a lower-case entry would show up as such. */
    const char *name;    /* upper case */
    /* cliHint also parses this text: one typed argument uses up one space-separated word, and the
       first "[" at the start of a word ends the skipping. A fixed argument therefore has to be a
       single word, such as "destination-db" or "BEFORE|AFTER". */
    const char *params;  /* the arguments after the name, "" for none */
    const char *summary; /* what it does, one sentence */
    /* Compared as a whole with what follows "@" in a help topic, ignoring case. Rows with the same
       group need not be adjacent, since the whole table is scanned. */
    const char *group;
};

/* In groups, alphabetical within each. */
inline constexpr cliCommandHelp kCliCommands[] = {
    /* keys */
    {"DEL", "key [key ...]", "Delete keys; replies how many existed.", "keys"},
    {"DUMP", "key", "Serialize the value at key in the snapshot format, with a checksum.", "keys"},
    {"EXISTS", "key", "Reply 1 when the key exists, 0 otherwise.", "keys"},
    {"EXPIRE", "key seconds", "Make the key expire after a number of seconds.", "keys"},
    {"EXPIREAT", "key timestamp", "Make the key expire at a Unix time in seconds.", "keys"},
    {"KEYS", "pattern", "List the keys matching a glob-style pattern (scans every key).", "keys"},
    {"MIGRATE", "host port key destination-db timeout",
     "Move a key to another server atomically, with a timeout in milliseconds.", "keys"},
    {"MOVE", "key db", "Move a key to another database of this server.", "keys"},
    {"OBJECT", "subcommand [arguments ...]",
     "Inspect a value: REFCOUNT, ENCODING or IDLETIME of a key.", "keys"},
    {"PERSIST", "key", "Remove the key's expire time.", "keys"},
    {"PEXPIRE", "key milliseconds", "Make the key expire after a number of milliseconds.", "keys"},
    {"PEXPIREAT", "key milliseconds-timestamp",
     "Make the key expire at a Unix time in milliseconds.", "keys"},
    {"PTTL", "key", "Milliseconds the key has left to live (-1 none, -2 no key).", "keys"},
    {"RANDOMKEY", "", "Reply a random key of the current database.", "keys"},
    {"RENAME", "key newkey", "Rename a key, replacing newkey if it exists.", "keys"},
    {"RENAMENX", "key newkey", "Rename a key only if newkey does not exist.", "keys"},
    {"RESTORE", "key ttl serialized-value",
     "Create a key from a DUMP payload, with a time to live in milliseconds (0: none).", "keys"},
    {"SORT",
     "key [BY pattern] [LIMIT offset count] [GET pattern ...] [ASC|DESC] [ALPHA] "
     "[STORE destination]",
     "Sort the elements of a list, set or sorted set, or store the result.", "keys"},
    {"TTL", "key", "Seconds the key has left to live (-1 none, -2 no key).", "keys"},
    {"TYPE", "key", "The type of the value at key, or none.", "keys"},
    /* strings */
    {"APPEND", "key value", "Append to a string; replies the new length.", "string"},
    {"BITCOUNT", "key [start end]", "Count the bits set to 1, in a byte range if given.", "string"},
    {"BITOP", "operation destkey key [key ...]",
     "AND, OR, XOR or NOT strings bit by bit and store the result.", "string"},
    {"DECR", "key", "Decrement the integer at key by one.", "string"},
    {"DECRBY", "key decrement", "Decrement the integer at key by the given amount.", "string"},
    {"GET", "key", "The string value of a key, or nil.", "string"},
    {"GETBIT", "key offset", "The bit at an offset of the string.", "string"},
    {"GETRANGE", "key start end", "The part of the string between two offsets.", "string"},
    {"GETSET", "key value", "Set a string and reply its old value.", "string"},
    {"INCR", "key", "Increment the integer at key by one.", "string"},
    {"INCRBY", "key increment", "Increment the integer at key by the given amount.", "string"},
    {"INCRBYFLOAT", "key increment", "Increment the number at key by a floating point amount.",
     "string"},
    {"MGET", "key [key ...]", "The values of several keys, nil for those missing.", "string"},
    {"MSET", "key value [key value ...]", "Set several keys at once.", "string"},
    {"MSETNX", "key value [key value ...]", "Set several keys only if none of them exists.",
     "string"},
    {"PSETEX", "key milliseconds value", "Set a string with an expire time in milliseconds.",
     "string"},
    {"SET", "key value [EX seconds] [PX milliseconds] [NX|XX]",
     "Set a string, optionally with an expire time or only if the key is absent (NX) or "
     "present (XX).",
     "string"},
    {"SETBIT", "key offset value", "Set or clear the bit at an offset; replies the old bit.",
     "string"},
    {"SETEX", "key seconds value", "Set a string with an expire time in seconds.", "string"},
    {"SETNX", "key value", "Set a string only if the key does not exist.", "string"},
    {"SETRANGE", "key offset value", "Overwrite part of a string from an offset.", "string"},
    {"STRLEN", "key", "The length of the string at key.", "string"},
    {"SUBSTR", "key start end", "The part of the string between two offsets (old name).", "string"},
    /* lists */
    {"BLPOP", "key [key ...] timeout",
     "Pop the head of the first non-empty list, waiting up to timeout seconds (0: forever).",
     "list"},
    {"BRPOP", "key [key ...] timeout",
     "Pop the tail of the first non-empty list, waiting up to timeout seconds (0: forever).",
     "list"},
    {"BRPOPLPUSH", "source destination timeout",
     "Move the tail of one list to the head of another, waiting for an element.", "list"},
    {"LINDEX", "key index", "The element at an index (negative from the tail).", "list"},
    {"LINSERT", "key BEFORE|AFTER pivot value", "Insert an element before or after another.",
     "list"},
    {"LLEN", "key", "The length of a list.", "list"},
    {"LPOP", "key", "Remove and reply the first element.", "list"},
    {"LPUSH", "key value [value ...]", "Prepend elements to a list.", "list"},
    {"LPUSHX", "key value", "Prepend an element only if the list exists.", "list"},
    {"LRANGE", "key start stop", "The elements between two indexes, both included.", "list"},
    {"LREM", "key count value",
     "Remove occurrences of an element (count > 0 from the head, < 0 from the tail, 0 all).",
     "list"},
    {"LSET", "key index value", "Replace the element at an index.", "list"},
    {"LTRIM", "key start stop", "Keep only the elements between two indexes.", "list"},
    {"RPOP", "key", "Remove and reply the last element.", "list"},
    {"RPOPLPUSH", "source destination", "Move the tail of one list to the head of another.",
     "list"},
    {"RPUSH", "key value [value ...]", "Append elements to a list.", "list"},
    {"RPUSHX", "key value", "Append an element only if the list exists.", "list"},
    /* sets */
    {"SADD", "key member [member ...]", "Add members to a set.", "set"},
    {"SCARD", "key", "The number of members of a set.", "set"},
    {"SDIFF", "key [key ...]", "The members of the first set that no other set has.", "set"},
    {"SDIFFSTORE", "destination key [key ...]", "Store the difference of sets.", "set"},
    {"SINTER", "key [key ...]", "The members every set has.", "set"},
    {"SINTERSTORE", "destination key [key ...]", "Store the intersection of sets.", "set"},
    {"SISMEMBER", "key member", "Reply 1 when the member is in the set.", "set"},
    {"SMEMBERS", "key", "All the members of a set.", "set"},
    {"SMOVE", "source destination member", "Move a member from one set to another.", "set"},
    {"SPOP", "key", "Remove and reply a random member.", "set"},
    {"SRANDMEMBER", "key [count]",
     "Random members without removing them (a negative count may repeat them).", "set"},
    {"SREM", "key member [member ...]", "Remove members from a set.", "set"},
    {"SUNION", "key [key ...]", "The members of all the sets.", "set"},
    {"SUNIONSTORE", "destination key [key ...]", "Store the union of sets.", "set"},
    /* sorted sets */
    {"ZADD", "key score member [score member ...]", "Add members with scores, or update scores.",
     "sorted_set"},
    {"ZCARD", "key", "The number of members of a sorted set.", "sorted_set"},
    {"ZCOUNT", "key min max", "Count the members with a score in a range.", "sorted_set"},
    {"ZINCRBY", "key increment member", "Add to the score of a member.", "sorted_set"},
    {"ZINTERSTORE",
     "destination numkeys key [key ...] [WEIGHTS weight ...] "
     "[AGGREGATE SUM|MIN|MAX]",
     "Store the intersection of sorted sets, scores combined.", "sorted_set"},
    {"ZRANGE", "key start stop [WITHSCORES]", "Members by rank, lowest score first.", "sorted_set"},
    {"ZRANGEBYSCORE", "key min max [WITHSCORES] [LIMIT offset count]",
     "Members with a score in a range, lowest first.", "sorted_set"},
    {"ZRANK", "key member", "The rank of a member, lowest score first.", "sorted_set"},
    {"ZREM", "key member [member ...]", "Remove members from a sorted set.", "sorted_set"},
    {"ZREMRANGEBYRANK", "key start stop", "Remove the members between two ranks.", "sorted_set"},
    {"ZREMRANGEBYSCORE", "key min max", "Remove the members with a score in a range.",
     "sorted_set"},
    {"ZREVRANGE", "key start stop [WITHSCORES]", "Members by rank, highest score first.",
     "sorted_set"},
    {"ZREVRANGEBYSCORE", "key max min [WITHSCORES] [LIMIT offset count]",
     "Members with a score in a range, highest first.", "sorted_set"},
    {"ZREVRANK", "key member", "The rank of a member, highest score first.", "sorted_set"},
    {"ZSCORE", "key member", "The score of a member.", "sorted_set"},
    {"ZUNIONSTORE",
     "destination numkeys key [key ...] [WEIGHTS weight ...] "
     "[AGGREGATE SUM|MIN|MAX]",
     "Store the union of sorted sets, scores combined.", "sorted_set"},
    /* hashes */
    {"HDEL", "key field [field ...]", "Remove fields from a hash.", "hash"},
    {"HEXISTS", "key field", "Reply 1 when the field is in the hash.", "hash"},
    {"HGET", "key field", "The value of a field.", "hash"},
    {"HGETALL", "key", "All the fields and values of a hash.", "hash"},
    {"HINCRBY", "key field increment", "Increment the integer in a field.", "hash"},
    {"HINCRBYFLOAT", "key field increment", "Increment the number in a field by a float.", "hash"},
    {"HKEYS", "key", "All the fields of a hash.", "hash"},
    {"HLEN", "key", "The number of fields of a hash.", "hash"},
    {"HMGET", "key field [field ...]", "The values of several fields.", "hash"},
    {"HMSET", "key field value [field value ...]", "Set several fields.", "hash"},
    {"HSET", "key field value", "Set a field; replies 1 when it is new.", "hash"},
    {"HSETNX", "key field value", "Set a field only if it does not exist.", "hash"},
    {"HVALS", "key", "All the values of a hash.", "hash"},
    /* publish/subscribe */
    {"PSUBSCRIBE", "pattern [pattern ...]", "Listen to the channels matching patterns.", "pubsub"},
    {"PUBLISH", "channel message", "Send a message to a channel; replies the receivers.", "pubsub"},
    {"PUBSUB", "subcommand [argument ...]",
     "Inspect publish/subscribe: CHANNELS [pattern], NUMSUB [channel ...], NUMPAT.", "pubsub"},
    {"PUNSUBSCRIBE", "[pattern ...]", "Stop listening to patterns (all without arguments).",
     "pubsub"},
    {"SUBSCRIBE", "channel [channel ...]", "Listen to channels.", "pubsub"},
    {"UNSUBSCRIBE", "[channel ...]", "Stop listening to channels (all without arguments).",
     "pubsub"},
    /* transactions */
    {"DISCARD", "", "Drop the commands queued since MULTI.", "transactions"},
    {"EXEC", "", "Run the commands queued since MULTI, unless a watched key changed.",
     "transactions"},
    {"MULTI", "", "Start queueing commands for EXEC.", "transactions"},
    {"UNWATCH", "", "Forget the watched keys.", "transactions"},
    {"WATCH", "key [key ...]", "Make the next EXEC fail if one of these keys changes.",
     "transactions"},
    /* scripting */
    {"EVAL", "script numkeys [key ...] [arg ...]", "Run a Lua script on the server.", "scripting"},
    {"EVALSHA", "sha1 numkeys [key ...] [arg ...]", "Run a loaded script by its SHA-1.",
     "scripting"},
    {"SCRIPT", "EXISTS sha1 [sha1 ...] | FLUSH | KILL | LOAD script",
     "Manage the script cache, or stop a script that runs too long.", "scripting"},
    /* connection */
    {"AUTH", "password", "Authenticate to the server.", "connection"},
    {"ECHO", "message", "Reply the message.", "connection"},
    {"PING", "", "Reply PONG: checks the connection.", "connection"},
    {"QUIT", "", "Close the connection.", "connection"},
    {"SELECT", "index", "Switch this connection to another database.", "connection"},
    /* server */
    {"BGREWRITEAOF", "", "Rewrite the append-only file in the background.", "server"},
    {"BGSAVE", "", "Save a snapshot in the background.", "server"},
    {"CLIENT", "KILL ip:port | LIST | GETNAME | SETNAME name",
     "Inspect, name or disconnect client connections.", "server"},
    {"CONFIG", "GET parameter | SET parameter value | RESETSTAT | REWRITE",
     "Read or change settings at run time, reset statistics, or rewrite the configuration "
     "file.",
     "server"},
    {"DBSIZE", "", "The number of keys in the current database.", "server"},
    {"DEBUG", "subcommand [arguments ...]", "Commands for checking and testing the server.",
     "server"},
    {"FLUSHALL", "", "Delete every key of every database.", "server"},
    {"FLUSHDB", "", "Delete every key of the current database.", "server"},
    {"INFO", "[section]", "Statistics and state of the server, as text.", "server"},
    {"LASTSAVE", "", "The Unix time of the last successful save.", "server"},
    {"MONITOR", "", "Stream every command the server runs.", "server"},
    {"PSYNC", "master-run-id offset", "Replication: resynchronize from an offset.", "server"},
    {"REPLCONF", "[option value ...]",
     "Replication: a slave's settings and "
     "acknowledgements.",
     "server"},
    {"SAVE", "", "Save a snapshot now, blocking the server meanwhile.", "server"},
    {"SHUTDOWN", "[NOSAVE|SAVE]", "Save if configured to, then stop the server.", "server"},
    {"SLAVEOF", "host port", "Replicate another server, or stop with NO ONE.", "server"},
    {"SLOWLOG", "GET [count] | LEN | RESET", "Read or reset the log of slow commands.", "server"},
    {"SYNC", "", "Replication: request a full copy of the dataset.", "server"},
    {"TIME", "", "The server's time: seconds and microseconds.", "server"},
    /* cluster */
    {"ASKING", "", "Cluster: let the next command use a slot being imported.", "cluster"},
    {"CLUSTER", "subcommand [arguments ...]",
     "Cluster: INFO, NODES, MEET, ADDSLOTS, DELSLOTS, SETSLOT, FAILOVER and more.", "cluster"},
    {"RESTORE-ASKING", "key ttl serialized-value", "Cluster: RESTORE during a slot migration.",
     "cluster"},
};
/* Derived from the array, so adding or removing a row needs no other edit. It is also the largest
   number of names completion can return, because a row matches a prefix at most once: an output
   array of this size cannot cut the list short. */
inline constexpr size_t kCliNumCommands = sizeof(kCliCommands) / sizeof(kCliCommands[0]);

/* The entry of a command name, any case; null when the table does not know it. */
inline const cliCommandHelp *cliFindCommand(const char *name, size_t len) {
    /* The lengths have to agree before the bytes are compared, so "GET" with len 3 does not match
       GETSET. Reads of name stop after len bytes, so it may be a piece of a longer line without a
       terminator. The first match wins, and a length of 0 matches no row. */
    for (const auto &c : kCliCommands)
        if (strlen(c.name) == len && strncasecmp(c.name, name, len) == 0) return &c;
    return nullptr;
}

/* Appends what `help <topic>` prints: a command's syntax, summary and group, or for
 * "@group" the syntax of each of its commands. Null (nothing appended) for an unknown
 * topic. */
inline sds cliHelpText(sds out, const char *topic) {
    /* Group topics are told apart by the "@" alone. The rest must equal a group name, so "@list"
       prints the list commands while "@" or "@li" prints nothing and ends in null. */
    if (topic[0] == '@') {
        bool any = false;
        for (const auto &c : kCliCommands) {
            if (strcasecmp(c.group, topic + 1) != 0) continue;
            /* Appending may move the string, so out is reassigned each time and the pointer the
               caller passed in must not be used after a successful call. */
            out = sdscatprintf(out, "  %s %s\n      %s\n", c.name, c.params, c.summary);
            any = true;
        }
        /* Without a match out was never appended to, so the caller's string is unchanged. It is
           not freed on a null return: the caller keeps its own pointer and still has to free it,
           and storing the result straight over that pointer would lose it. */
        return any ? out : nullptr;
    }
    /* The whole topic has to be one command name; "config get" finds nothing, because the
       comparison includes the space and the second word. */
    const cliCommandHelp *c = cliFindCommand(topic, strlen(topic));
    if (c == nullptr) return nullptr;
    return sdscatprintf(out, "\n  %s %s\n  summary: %s\n  group: %s\n\n", c->name, c->params,
                        c->summary, c->group);
}

/* The hint for a line being typed: the arguments of its command not typed yet, as the syntax
 * names them, with a leading space when the last word has none after it. Empty when the first
 * word is not a known command name or nothing is left to name. Optional parts ("[...]") are
 * never skipped: they stay shown once the fixed arguments are typed. */
inline sds cliHint(const char *line) {
    /* Created before the line is split, so every path returns a string the caller has to free, an
       empty one when there is nothing to show. */
    sds hint = sdsempty();
    int argc = 0;
    /* Splitting follows the quoting rules of sds, so a quoted argument with spaces counts as one
       word: SET "my key" gives argc 2. */
    sds *argv = sdssplitargs(line, &argc);
    if (argv == nullptr) return hint; /* an open quote: no hint */
    size_t len = strlen(line);
    /* The length test keeps an empty line from reading line[-1], and the cast is needed because
       isspace is undefined for negative values other than EOF, which bytes above 127 can be where
       char is signed. */
    bool trailingSpace = len > 0 && isspace(static_cast<unsigned char>(line[len - 1]));
    /* A blank line splits into no words, so argv[0] is read only when argc is above 0. The match
       is on the full word: while a name is still incomplete, as in "SE", there is no hint. */
    const cliCommandHelp *c = argc > 0 ? cliFindCommand(argv[0], sdslen(argv[0])) : nullptr;
    if (c != nullptr) {
        const char *p = c->params;
        /* argv[0] is the command, so up to argc - 1 words of the syntax are skipped. For "SETEX k
           10" argc is 3: two rounds pass "key" and "seconds" and leave "value". The word being
           typed counts even before a space follows it. Surplus arguments stop at the end of the
           text, and a leading "[" ends the loop too, so "INFO cpu" still shows "[section]". */
        for (int i = 0; i < argc - 1 && *p && *p != '['; i++) {
            while (*p && *p != ' ')
                p++;
            /* Moves on to the first character of the next word, which the "[" test in the loop
               condition needs to see; left on the space, the loop would skip into an optional
               part. */
            while (*p == ' ')
                p++;
        }
        /* Text that remains is copied to its end, brackets included. With "SET k" it is "value [EX
           seconds] ..." after an added space; with "SET k " the space is already on the line, and
           adding another would leave a gap. */
        if (*p) {
            if (!trailingSpace) hint = sdscatlen(hint, " ", 1);
            hint = sdscat(hint, p);
        }
    }
    /* Frees the words and their array together. c and p point into the static table, not into
       argv, and the early return above has no array to free. */
    sdsfreesplitres(argv, argc);
    return hint;
}

/* Command names that start with the prefix, in table order, in the prefix's case (lower case
 * unless it has an upper-case letter). Returns the count; each name is a new sds in out. */
inline size_t cliCompleteCommand(const char *prefix, sds *out, size_t max) {
    /* plen bounds the comparison below. An empty prefix matches every row, so the result then is
       the start of the table, up to max. */
    size_t n = 0, plen = strlen(prefix);
    bool upper = false;
    /* One upper-case letter anywhere selects upper case for all results: "ge" completes to get,
       getbit, getrange and getset, while "Ge" gives GET, GETBIT and so on. Digits and "-" do not
       count as upper case. */
    for (size_t i = 0; i < plen; i++)
        if (isupper(static_cast<unsigned char>(prefix[i]))) upper = true;
    for (const auto &c : kCliCommands) {
        /* Tested before the row is, so out never gets more than max entries and a max of 0 writes
           none. Matches further down are dropped silently: "restore" finds RESTORE early but
           RESTORE-ASKING only in the last row. */
        if (n == max) break;
        /* A prefix longer than the name fails at the name's terminator, so "gets" matches GETSET
           but not GET. */
        if (strncasecmp(c.name, prefix, plen) != 0) continue;
        /* A fresh copy is made because the table is constant and the case change works in place. */
        sds s = sdsnew(c.name);
        if (!upper) sdstolower(s);
        /* Ownership passes to the caller, who frees the first n entries; the entries from n on are
           left as they were. */
        out[n++] = s;
    }
    return n;
}

#endif
