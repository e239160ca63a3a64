/* config.cpp -- the configuration: one row per directive in configTable, walked by the
 * defaults (initServerConfig), the configuration file and the command-line options, and the
 * CONFIG command that reads, changes and writes them back at run time.
 *
 * The text is parsed once at start-up, after the defaults are set and before initServer()
 * runs. Each line either sets its field or stops the process with the fatal report naming the
 * line: no directive is applied in part. A number is a whole decimal number, with a unit
 * (k, kb, m, mb, g, gb) where the row takes memory sizes; the file and CONFIG SET apply the
 * same parse and the same bounds, so a value one of them refuses the other refuses too. */
#include "kelvo.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

// Moves settings between text and the fields of the global server object, driven by one constant
// table. Each row has a kind, and parsing, reading and rewriting branch on that kind; special rows
// hand the work to their own group of functions. At start-up loadServerConfig gathers file and
// options into one text, and configApplyDirective stores it line by line. CONFIG SET uses the same
// parsers, then also runs the row's apply hook, which the file path does not call. CONFIG REWRITE
// reads the old file into a state, lets the rows claim their lines, blanks the unclaimed ones and
// swaps the file. configSetDefaults has to come before any loading, because it overwrites the
// fields.
static constexpr const char *KELVO_FILE = "config.c";

/* Included files nest at most this deep: an include loop must end in an error, not in a
 * stack overflow. */
static constexpr int KELVO_CONFIG_MAX_INCLUDE_DEPTH = 16;
// Number of include directives being loaded at this moment. includeLoad raises it before the
// nested load and lowers it afterwards, so files included one after another do not add up; nesting
// does.
static int configIncludeDepth = 0;

// Gives 1 for yes, 0 for no and -1 for anything else, ignoring case. The -1 counts as true in a
// condition, so callers must compare with -1 before they use the result as a flag.
int yesnotoi(const char *s) {
    if (!strcasecmp(s, "yes")) return 1;
    if (!strcasecmp(s, "no")) return 0;
    return -1;
}

// Grows the array by exactly one element per call. The arguments are stored unchecked: saveLoad
// and saveSet test the ranges first. After a reset the pointer is null and the length 0, so the
// first call acts as a fresh allocation.
void appendServerSaveParams(time_t seconds, int changes) {
    server.saveparams = static_cast<saveparam *>(
        zrealloc(server.saveparams, sizeof(saveparam) * (server.saveparamslen + 1)));
    server.saveparams[server.saveparamslen].seconds = seconds;
    server.saveparams[server.saveparamslen].changes = changes;
    server.saveparamslen++;
}

// The pointer and the length must be cleared together, because appendServerSaveParams reallocates
// the one and indexes with the other.
void resetServerSaveParams() {
    zfree(server.saveparams);
    server.saveparams = nullptr;
    server.saveparamslen = 0;
}

// Serves both directions: configEnumGet turns a name into its value for the file and CONFIG SET,
// and configEnumGetName turns the value back into a name for CONFIG GET and CONFIG REWRITE. A
// policy added here is thus known to all four.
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

// The values are the facility constants of syslog.h. A facility that is absent here cannot be set
// from the file, even if the system has it.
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
static int configEnumGet(const configEnum *table, int n, const char *name, int *value) {
    for (int j = 0; j < n; j++) {
        if (!strcasecmp(table[j].name, name)) {
            *value = table[j].value;
            return 1;
        }
    }
    return 0;
}

/* The name of value in the table, or null. */
static const char *configEnumGetName(const configEnum *table, int n, int value) {
    // The first entry with the value wins, so if two names shared a value, the earlier one would
    // be the name shown and written back.
    for (int j = 0; j < n; j++)
        if (table[j].value == value) return table[j].name;
    return nullptr;
}

// The field owns its string, so the old one is freed and the new one copied. The value must not be
// the string the field already holds, since that is gone before the copy is made. A null value
// leaves the field unset.
static void replaceString(char **field, const char *value) {
    zfree(*field);
    *field = value ? zstrdup(value) : nullptr;
}

/* ---------------------------------------------------------------------------------------
 * Values: numbers, memory sizes and their written forms */

/* A whole decimal integer, nothing else (no unit, no blank). */
static int configParseInteger(const char *s, long long *out) {
    char *eptr;
    // strtoll skips leading blanks by itself, so they are refused here. The cast is needed because
    // isspace takes an unsigned char value, and a plain char may be negative.
    if (*s == '\0' || isspace(static_cast<unsigned char>(*s))) return 0;
    // strtoll reports overflow through errno only and does not clear it on success, so an ERANGE
    // left from an earlier call would make a good number fail.
    errno = 0;
    long long v = strtoll(s, &eptr, 10);
    // Text without digits, such as "abc" or "-", leaves eptr at the start and fails here too. For
    // "12x" eptr stops at the x. The output is written on success only.
    if (*eptr != '\0' || errno == ERANGE) return 0;
    *out = v;
    return 1;
}

/* A whole decimal integer with an optional unit: b, k (1000), kb (1024), m, mb, g, gb, in any
 * case. A product that does not fit is no number. */
static int configParseMemory(const char *s, long long *out) {
    // Splits the text in two: a sign and digits up to u, and the unit from u on. For "64mb" the
    // digits are "64" and the unit is "mb"; for "-5" the unit is empty.
    const char *u = s;
    if (*u == '-' || *u == '+') u++;
    // At least one digit must follow the sign, so "kb" or "-gb" is refused before the units are
    // looked at.
    if (*u < '0' || *u > '9') return 0;
    while (*u >= '0' && *u <= '9')
        u++;
    // The empty unit stands for a plain byte count. Units with a b count in powers of 1024, those
    // without it in powers of 1000: "10k" is 10000 and "10kb" is 10240.
    static constexpr struct {
        const char *unit;
        long long mul;
    } kUnits[] = {{"", 1},
                  {"b", 1},
                  {"k", 1000},
                  {"kb", 1024},
                  {"m", 1000 * 1000},
                  {"mb", 1024 * 1024},
                  {"g", 1000LL * 1000 * 1000},
                  {"gb", 1024LL * 1024 * 1024}};
    // Zero means that no unit matched, which works because no row of kUnits has a zero multiplier.
    long long mul = 0;
    for (const auto &k : kUnits)
        if (!strcasecmp(u, k.unit)) mul = k.mul;
    if (mul == 0) return 0;
    // configParseInteger demands that the number ends the string, so the digits are copied without
    // the unit.
    char digits[64];
    size_t len = static_cast<size_t>(u - s);
    // One byte is kept for the terminator, so at most 63 characters of sign and digits pass. A
    // long long needs far fewer, but a number padded with more zeros than that is refused.
    if (len >= sizeof(digits)) return 0;
    memcpy(digits, s, len);
    digits[len] = '\0';
    long long v;
    if (!configParseInteger(digits, &v)) return 0;
    // The builtin returns true on overflow, hence the negation. "2gb" gives 2 * 1073741824 =
    // 2147483648, while "9000000000gb" passes the digit parse and fails here.
    return !__builtin_mul_overflow(v, mul, out);
}

// These texts are what the configuration file reports. CONFIG SET drops them and answers with its
// own "Invalid argument" reply.
static constexpr const char *kNotYesNo = "argument must be 'yes' or 'no'";
static constexpr const char *kNotANumber = "argument must be a number";
static constexpr const char *kNotAMemorySize =
    "argument must be a number with an optional unit (k, kb, m, mb, g, gb)";

// Two ways lead to units: the memory kind, which CONFIG REWRITE also writes with a unit, and the
// CONFIG_UNITS flag on integer rows, which are written back as plain numbers.
static bool configTakesUnits(const configDirective &d) {
    return d.kind == configKind::memory || (d.flags & CONFIG_UNITS);
}

/* The text as the value of a yes/no, number or enumerated row, within the row's bounds:
 * null with *out set, or the error text the file reports (errbuf may hold it). */
static const char *configParseRowValue(const configDirective &d, const char *s, long long *out,
                                       char *errbuf, size_t errlen) {
    // A yes/no row ends here, so its min and max, which yesno() leaves at zero, are not looked at.
    if (d.kind == configKind::yesno) {
        int v = yesnotoi(s);
        if (v == -1) return kNotYesNo;
        *out = v;
        return nullptr;
    }
    // Enumerated rows return their own error text, so each of them needs one: a null here would be
    // taken for success by the callers.
    if (d.kind == configKind::enumerated) {
        int v;
        if (!configEnumGet(d.enums, d.nenums, s, &v)) return d.error;
        *out = v;
        return nullptr;
    }
    long long v;
    if (configTakesUnits(d) ? !configParseMemory(s, &v) : !configParseInteger(s, &v))
        return configTakesUnits(d) ? kNotAMemorySize : kNotANumber;
    // The range is the overlap of what the row allows and what the field's type can hold. A row
    // whose max is kNoMax on an int field therefore ends at 2147483647, and the cast in the
    // field's setter cannot cut the value.
    long long min = d.min > d.number.typemin ? d.min : d.number.typemin;
    long long max = d.max < d.number.typemax ? d.max : d.number.typemax;
    if (v < min || v > max) {
        // The row's own text goes first. The built text lives in errbuf, so the caller must keep
        // that buffer until the error has been reported.
        if (d.error) return d.error;
        if (max == d.number.typemax)
            snprintf(errbuf, errlen, "argument must be %lld or greater", min);
        else
            snprintf(errbuf, errlen, "argument must be between %lld and %lld", min, max);
        return errbuf;
    }
    *out = d.adjust ? d.adjust(v) : v;
    // The row's adjust function runs after the bounds check, so it sees only values that passed.
    // For hz a negative number is refused, while 0 passes and is then raised to the minimum.
    return nullptr;
}

/* The text of a string row's value: null, or the error text. */
static const char *configCheckString(const configDirective &d, const char *s, char *errbuf,
                                     size_t errlen) {
    // A row without a check function takes any string.
    return d.check ? d.check(s, errbuf, errlen) : nullptr;
}

static void configStoreString(const configDirective &d, const char *s) {
    // With this flag an empty string is stored as null, so requirepass "" removes the password
    // instead of setting an empty one. Rows without the flag keep the empty string as a value.
    bool unset = (d.flags & CONFIG_EMPTY_UNSETS) && s[0] == '\0';
    replaceString(&(server.*d.str), unset ? nullptr : s);
}

/* ---------------------------------------------------------------------------------------
 * CONFIG REWRITE's state: the old file's lines and, per option, where its lines are.
 *
 * Lines of the options the table rewrites are replaced in place with the current values;
 * options set to something other than their default and absent from the file are appended.
 * Everything else in the file is kept exactly as written: comments, blank lines, and the
 * directives this rewrite does not manage (include, rename-command, appendfilename,
 * min-slaves-*, sentinel lines, unknown words). Dropping those would silently change the
 * server's configuration at its next start, a renamed dangerous command coming back for
 * instance. */

static bool rewriteConfigIsManaged(const char *option);

/* option (sds, any case) -> list of the file's line numbers holding it, in file order. */
static dictType optionToLineDictType = {dictSdsCaseHash,   nullptr,
                                        nullptr,           dictSdsKeyCaseCompare,
                                        dictSdsDestructor, dictListDestructor};

// Lives for one rewriteConfig call. Line numbers recorded in the map are indexes into lines, so
// lines are replaced or emptied but not removed: taking one out would shift the others and make
// the recorded numbers wrong.
struct rewriteConfigState {
    // Holds just the old lines not yet replaced. Each replacement takes one number out, and what
    // remains after all rows have run is orphaned.
    dict *option_to_line;
    int numlines;
    // Owned strings, trimmed and without their newline, in file order and counted from 0.
    // rewriteConfigGetContentFromState puts the newlines back.
    sds *lines;
    int has_tail; /* the "# Generated by CONFIG REWRITE" line was appended */
};

// Takes over line, which rewriteConfigReleaseState frees later. The new line's index is the value
// of numlines before the call.
static void rewriteConfigAppendLine(rewriteConfigState *state, sds line) {
    state->lines = static_cast<sds *>(zrealloc(state->lines, sizeof(sds) * (state->numlines + 1)));
    state->lines[state->numlines++] = line;
}

// Adding at the tail keeps the numbers in file order, so that repeated directives such as save are
// replaced from the top down.
static void rewriteConfigAddLineNumberToOption(rewriteConfigState *state, sds option, int linenum) {
    list *l = static_cast<list *>(dictFetchValue(state->option_to_line, option));
    if (l == nullptr) {
        l = listCreate();
        // The key is a copy because the caller frees its argument vector right after this call.
        // The map takes over the list and frees it through its destructor.
        dictAdd(state->option_to_line, sdsdup(option), l);
    }
    // The number itself is stored in the pointer, so the list node has nothing to free.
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
    // A missing file is no error: the rewrite then starts from zero lines and appends every option
    // that its row forces.
    if (fp == nullptr && errno != ENOENT) return nullptr;

    rewriteConfigState *state = static_cast<rewriteConfigState *>(zmalloc(sizeof(*state)));
    state->option_to_line = dictCreate(&optionToLineDictType, nullptr);
    state->numlines = 0;
    state->lines = nullptr;
    state->has_tail = 0;
    // With no old file the state goes back empty, before the read loop could touch the null
    // stream.
    if (fp == nullptr) return state;

    /* Whole lines of any length: a long line must not be split into two directives. */
    sds buf = sdsempty();
    char chunk[KELVO_CONFIGLINE_MAX + 1];
    bool readerr = false;
    // Collects chunks in buf until a newline or the end of the file. A line longer than the chunk
    // takes several rounds, and a last line without a newline is handled in the round where fgets
    // returns null.
    for (;;) {
        bool eof = fgets(chunk, sizeof(chunk), fp) == nullptr;
        if (!eof) buf = sdscat(buf, chunk);
        size_t len = sdslen(buf);
        bool complete = len > 0 && buf[len - 1] == '\n';
        if (!complete && !eof) continue;
        // Nothing is pending at the end: either the file ended with a newline or it was empty.
        // fgets returns null for a read error as well, so ferror tells the two apart.
        if (eof && len == 0) {
            readerr = ferror(fp) != 0;
            break;
        }
        // Taken before the append, which raises numlines, so that it is the index this line is
        // about to get.
        int linenum = state->numlines;
        // The copy goes into the state or is freed, while buf stays allocated and is reused for
        // the next line.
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
                    // The map compares names without case anyway; the file loader lowers the name
                    // in the same way.
                    sdstolower(argv[0]);
                    // Only managed options are recorded. A recorded line that no row rewrites is
                    // blanked by rewriteConfigRemoveOrphaned, so recording an include or
                    // rename-command line would delete it from the file.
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
    // Going on after a failed read would write a shortened file over the full one, so the state is
    // dropped. errno is set after the cleanup, where no later call can change it.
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
    // Without an old line and without force the current value equals the default, so leaving it
    // out of the file changes nothing at the next start.
    if (l == nullptr && !force) {
        sdsfree(line);
        sdsfree(o);
        return;
    }
    if (l) {
        // Each call uses up one old line. With two save lines in the file and three points in
        // memory, the first two calls replace those lines and the third appends.
        listNode *ln = listFirst(l);
        int linenum = static_cast<int>(reinterpret_cast<intptr_t>(listNodeValue(ln)));
        listDelNode(l, ln);
        // An emptied list is removed from the map, so that the next call for this option finds
        // null and decides by force. Left in place, the empty list would give listFirst nothing to
        // return.
        if (listLength(l) == 0) dictDelete(state->option_to_line, o);
        sdsfree(state->lines[linenum]);
        state->lines[linenum] = line;
    } else {
        // The marker goes in once, before the first appended line of this rewrite, so all added
        // options stand below a single heading.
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
    // The largest unit that divides the size evenly is used, so nothing is rounded: 1610612736
    // becomes "1536mb", and 100000000, which 1024 does not divide, stays in bytes. The units are
    // the 1024-based ones that configParseMemory reads back.
    constexpr long long gb = 1024LL * 1024 * 1024, mb = 1024LL * 1024, kb = 1024;
    // Zero divides evenly by everything, so without the test it would be written as "0gb"; it
    // falls through to a plain "0".
    if (bytes && (bytes % gb) == 0) return snprintf(buf, len, "%lldgb", bytes / gb);
    if (bytes && (bytes % mb) == 0) return snprintf(buf, len, "%lldmb", bytes / mb);
    if (bytes && (bytes % kb) == 0) return snprintf(buf, len, "%lldkb", bytes / kb);
    return snprintf(buf, len, "%lld", bytes);
}

// For values that may be empty or hold blanks or quotes. An unquoted empty value would leave a
// line with just the name, which the loader refuses for its number of arguments.
static void rewriteConfigQuotedOption(rewriteConfigState *state, const char *option,
                                      const char *value, int force) {
    sds line = sdsnew(option);
    line = sdscatlen(line, " ", 1);
    line = sdscatrepr(line, value, strlen(value));
    rewriteConfigRewriteLine(state, option, line, force);
}

/* ---------------------------------------------------------------------------------------
 * The directives that are more than one field: their own parse, format and effects */

/* save: "save seconds changes" appends a point, save "" clears them; CONFIG SET replaces
 * them all with its pairs. */
static const char *saveLoad(sds *argv, int argc, char *, size_t) {
    // The table lets two or three words through. Two words are valid only as save "", and a lone
    // number such as "save 900" is an error.
    if (argc == 2) {
        if (sdslen(argv[1]) != 0) return "Invalid save parameters";
        resetServerSaveParams();
        return nullptr;
    }
    long long seconds, changes;
    if (!configParseInteger(argv[1], &seconds) || !configParseInteger(argv[2], &changes) ||
        seconds < 1 || seconds > INT_MAX || changes < 0 || changes > INT_MAX)
        return "Invalid save parameters";
    // Points add up over the lines of the file, after those already in memory. A file that wants
    // none of the earlier ones puts save "" first.
    appendServerSaveParams(seconds, static_cast<int>(changes));
    return nullptr;
}

static int saveSet(kelvoClient *, sds value, int *) {
    int vlen;
    sds *fields = sdssplitlen(value, sdslen(value), " ", 1, &vlen);
    // Fields come in pairs of seconds and changes, so an odd count is refused. An empty value with
    // no fields has an even count, passes both loops and leaves no save points.
    bool ok = (vlen & 1) == 0;
    /* Every pair is checked before the save points are replaced. */
    for (int j = 0; ok && j < vlen; j++) {
        long long val;
        long long min = (j & 1) ? 0 : 1; /* seconds at least 1, changes at least 0 */
        // An empty field, as two blanks in a row would give, is not a number for
        // configParseInteger and refuses the whole value.
        if (!configParseInteger(fields[j], &val) || val < min || val > INT_MAX) ok = false;
    }
    if (ok) {
        resetServerSaveParams();
        for (int j = 0; j < vlen; j += 2) {
            // strtoll needs no error check here, since the loop above has parsed these same fields
            // and checked their range.
            long long seconds = strtoll(fields[j], nullptr, 10);
            long long changes = strtoll(fields[j + 1], nullptr, 10);
            appendServerSaveParams(seconds, static_cast<int>(changes));
        }
    }
    sdsfreesplitres(fields, vlen);
    return ok ? KELVO_OK : KELVO_ERR;
}

// Writes the points in the form saveSet reads, such as "3600 1 300 100 60 10000" for the defaults.
static sds saveGet(sds s) {
    for (int j = 0; j < server.saveparamslen; j++) {
        if (j) s = sdscatlen(s, " ", 1);
        s = sdscatprintf(s, "%jd %d", static_cast<intmax_t>(server.saveparams[j].seconds),
                         server.saveparams[j].changes);
    }
    return s;
}

// Writes one line per point, each forced, because the number of points may have grown since the
// file was written. If there are fewer points than old lines, the surplus lines stay in the map
// and are blanked at the end.
static void saveRewrite(rewriteConfigState *state, const char *option) {
    for (int j = 0; j < server.saveparamslen; j++) {
        sds line = sdscatprintf(sdsempty(), "%s %ld %d", option,
                                static_cast<long>(server.saveparams[j].seconds),
                                server.saveparams[j].changes);
        rewriteConfigRewriteLine(state, option, line, 1);
    }
}

static void saveReset() {
    resetServerSaveParams();
    appendServerSaveParams(60 * 60, 1); /* after an hour and one change */
    appendServerSaveParams(300, 100);   /* after five minutes and 100 changes */
    appendServerSaveParams(60, 10000);  /* after a minute and 10000 changes */
}

// Replaces the whole list, so when the file has several bind lines the last one counts. The limit
// is checked before the old addresses are freed, which keeps the list unchanged on error.
static const char *bindLoad(sds *argv, int argc, char *, size_t) {
    int addresses = argc - 1;
    if (addresses > KELVO_BINDADDR_MAX) return "Too many bind addresses specified";
    for (int j = 0; j < server.bindaddr_count; j++)
        zfree(server.bindaddr[j]);
    for (int j = 0; j < addresses; j++)
        server.bindaddr[j] = zstrdup(argv[j + 1]);
    server.bindaddr_count = addresses;
    return nullptr;
}

static sds bindGet(sds s) {
    for (int j = 0; j < server.bindaddr_count; j++) {
        if (j) s = sdscatlen(s, " ", 1);
        s = sdscat(s, server.bindaddr[j]);
    }
    return s;
}

static void bindRewrite(rewriteConfigState *state, const char *option) {
    // With no address there is nothing to write, and the old bind lines are then blanked as
    // orphans. A bare "bind" would not load again, since the directive needs an argument.
    if (server.bindaddr_count == 0) return;
    sds line = bindGet(sdscatlen(sdsnew(option), " ", 1));
    rewriteConfigRewriteLine(state, option, line, 1);
}

static void bindReset() {
    for (int j = 0; j < server.bindaddr_count; j++) {
        zfree(server.bindaddr[j]);
        server.bindaddr[j] = nullptr;
    }
    server.bindaddr_count = 0;
}

static const char *unixsocketpermLoad(sds *argv, int, char *, size_t) {
    char *eptr;
    errno = 0;
    // Read as octal: "755" becomes 493 in decimal, and a digit 8 or 9 stops the parse and is
    // refused. The upper bound 0777 leaves out the setuid, setgid and sticky bits.
    long perm = strtol(argv[1], &eptr, 8);
    if (errno || sdslen(argv[1]) == 0 || *eptr != '\0' || perm < 0 || perm > 0777)
        return "Invalid socket file permissions";
    server.unixsocketperm = static_cast<mode_t>(perm);
    return nullptr;
}

static sds unixsocketpermGet(sds s) {
    // Printed in octal, without a leading zero, so that unixsocketpermLoad reads the same mode
    // back.
    return sdscatprintf(s, "%o", static_cast<unsigned>(server.unixsocketperm));
}

static void unixsocketpermRewrite(rewriteConfigState *state, const char *option) {
    sds line = unixsocketpermGet(sdscatlen(sdsnew(option), " ", 1));
    // Zero is the default and is not appended, but an old line in the file is still updated to it.
    rewriteConfigRewriteLine(state, option, line, server.unixsocketperm != 0);
}

static void unixsocketpermReset() {
    server.unixsocketperm = 0;
}

// The change takes effect at once, so relative paths in the lines below, such as an include or the
// log file, are resolved against the new directory. Moving a dir line within the file can change
// what they mean.
static const char *dirLoad(sds *argv, int, char *, size_t) {
    if (chdir(argv[1]) == -1) {
        kelvoLog(KELVO_WARNING, "Can't chdir to '%s': %s", argv[1], strerror(errno));
        exit(1);
    }
    return nullptr;
}

// Answers by itself with the reason from the system. Setting replied tells configSetCommand that
// the client has its error, which keeps a second reply from being sent for one command.
static int dirSet(kelvoClient *c, sds value, int *replied) {
    if (chdir(value) == -1) {
        addReplyErrorFormat(c, "Changing directory: %s", strerror(errno));
        *replied = 1;
        return KELVO_ERR;
    }
    return KELVO_OK;
}

// No field holds the directory: the process's current one is the value. It is returned empty when
// getcwd fails, for instance because the path does not fit the buffer.
static sds dirGet(sds s) {
    char cwd[1024];
    return sdscat(s, getcwd(cwd, sizeof(cwd)) ? cwd : "");
}

static void dirRewrite(rewriteConfigState *state, const char *option) {
    char cwd[1024];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return; /* unknown: keep the old line */
    rewriteConfigQuotedOption(state, option, cwd, 1);
}

// Only records the master and sets the state to KELVO_REPL_CONNECT; no connection is opened here.
// The port is checked before the old host is freed, so an error leaves the earlier setting whole.
static const char *slaveofLoad(sds *argv, int, char *, size_t) {
    long long port;
    if (!configParseInteger(argv[2], &port) || port < 0 || port > 65535)
        return "Invalid master port";
    sdsfree(server.masterhost);
    // The host is an sds string, unlike the zstrdup strings of the string rows, so it must be
    // released with sdsfree.
    server.masterhost = sdsnew(argv[1]);
    server.masterport = static_cast<int>(port);
    server.repl_state = KELVO_REPL_CONNECT;
    return nullptr;
}

// Gives "host port", or an empty value when there is no master.
static sds slaveofGet(sds s) {
    if (server.masterhost == nullptr) return s;
    return sdscatprintf(s, "%s %d", server.masterhost, server.masterport);
}

static void slaveofRewrite(rewriteConfigState *state, const char *option) {
    // A server with no master writes no line, and a slaveof left in the old file is then blanked.
    // Otherwise the next start would turn it into a slave again.
    if (server.masterhost == nullptr) return;
    sds line = slaveofGet(sdscatlen(sdsnew(option), " ", 1));
    rewriteConfigRewriteLine(state, option, line, 1);
}

static void slaveofReset() {
    sdsfree(server.masterhost);
    server.masterhost = nullptr;
    server.masterport = KELVO_SERVERPORT;
}

// At load time the state is just set, without calling startAppendOnly; switching at run time goes
// through appendonlySet.
static const char *appendonlyLoad(sds *argv, int, char *, size_t) {
    int yes = yesnotoi(argv[1]);
    if (yes == -1) return kNotYesNo;
    server.aof_state = yes ? KELVO_AOF_ON : KELVO_AOF_OFF;
    return nullptr;
}

// Acts only on a real change: asking for the state the server is already in answers OK without
// stopping or restarting anything.
static int appendonlySet(kelvoClient *c, sds value, int *replied) {
    int enable = yesnotoi(value);
    if (enable == -1) return KELVO_ERR;
    // The tests compare with KELVO_AOF_OFF rather than KELVO_AOF_ON, so any state other than off
    // counts as enabled and can be stopped. appendonlyGet draws the line in the same place.
    if (enable == 0 && server.aof_state != KELVO_AOF_OFF) {
        stopAppendOnly();
    } else if (enable && server.aof_state == KELVO_AOF_OFF) {
        if (startAppendOnly() == KELVO_ERR) {
            addReplyError(c, "Unable to turn on AOF. Check server logs.");
            *replied = 1;
            return KELVO_ERR;
        }
    }
    return KELVO_OK;
}

static sds appendonlyGet(sds s) {
    return sdscat(s, server.aof_state != KELVO_AOF_OFF ? "yes" : "no");
}

static void appendonlyRewrite(rewriteConfigState *state, const char *option) {
    sds line = appendonlyGet(sdscatlen(sdsnew(option), " ", 1));
    rewriteConfigRewriteLine(state, option, line, server.aof_state != KELVO_AOF_OFF);
}

static void appendonlyReset() {
    server.aof_state = KELVO_AOF_OFF;
}

// The flags are stored only after the whole string has been accepted, so a bad character leaves
// the earlier events in force.
static const char *notifyLoad(sds *argv, int, char *, size_t) {
    int flags = keyspaceEventsStringToFlags(argv[1]);
    if (flags == -1) return "Invalid event class character. Use 'g$lshzxeA'.";
    server.notify_keyspace_events = flags;
    return nullptr;
}

static int notifySet(kelvoClient *, sds value, int *) {
    int flags = keyspaceEventsStringToFlags(value);
    if (flags == -1) return KELVO_ERR;
    server.notify_keyspace_events = flags;
    return KELVO_OK;
}

static sds notifyGet(sds s) {
    // The string is made for this call and belongs to it, so it is copied into s and freed.
    sds flags = keyspaceEventsFlagsToString(server.notify_keyspace_events);
    s = sdscatsds(s, flags);
    sdsfree(flags);
    return s;
}

static void notifyRewrite(rewriteConfigState *state, const char *option) {
    sds flags = keyspaceEventsFlagsToString(server.notify_keyspace_events);
    // Quoted because the flag string may be empty, which has to be written as "" to load again.
    // Forced only when some event is enabled, since none is the default.
    rewriteConfigQuotedOption(state, option, flags, server.notify_keyspace_events != 0);
    sdsfree(flags);
}

static void notifyReset() {
    server.notify_keyspace_events = 0;
}

/* client-output-buffer-limit: class, hard and soft limits (memory sizes) and soft seconds. */
static const char *obufLimitParse(const char *cls, const char *hard, const char *soft,
                                  const char *seconds, int *clsout, clientBufferLimitsConfig *out) {
    long long h, s, secs;
    *clsout = getClientLimitClassByName(cls);
    // The order matters to callers: *clsout is written even on failure and may be -1, so it may be
    // used as an index only when the returned error is null.
    if (*clsout == -1) return "Unrecognized client limit class";
    if (!configParseMemory(hard, &h) || !configParseMemory(soft, &s)) return kNotAMemorySize;
    // configParseMemory accepts a minus sign, and the fields are unsigned: -1 would turn into an
    // enormous limit without this test.
    if (h < 0 || s < 0) return "Negative limit in client-output-buffer-limit is invalid";
    if (!configParseInteger(seconds, &secs)) return kNotANumber;
    if (secs < 0) return "Negative number of seconds in soft limit is invalid";
    out->hard_limit_bytes = static_cast<unsigned long long>(h);
    out->soft_limit_bytes = static_cast<unsigned long long>(s);
    out->soft_limit_seconds = static_cast<time_t>(secs);
    return nullptr;
}

// Parses into local variables and copies them at the end, so a line with one bad argument leaves
// the class as it was. One line sets one class; the others keep their limits.
static const char *obufLimitLoad(sds *argv, int, char *, size_t) {
    int cls;
    clientBufferLimitsConfig limits;
    const char *err = obufLimitParse(argv[1], argv[2], argv[3], argv[4], &cls, &limits);
    if (err == nullptr) server.client_obuf_limits[cls] = limits;
    return err;
}

static int obufLimitSet(kelvoClient *, sds value, int *) {
    int vlen;
    sds *fields = sdssplitlen(value, sdslen(value), " ", 1, &vlen);
    /* Every group is checked first: no class changes unless all of them are valid. */
    bool ok = vlen % 4 == 0;
    // Room for four times as many groups as there are classes, so a class may be named more than
    // once; the last group for it wins.
    int cls[KELVO_CLIENT_LIMIT_NUM_CLASSES * 4];
    clientBufferLimitsConfig limits[KELVO_CLIENT_LIMIT_NUM_CLASSES * 4];
    // This test has to come before the loop, which writes at index j / 4 and relies on ok being
    // false when there are more groups than slots.
    if (vlen / 4 > static_cast<int>(std::size(cls))) ok = false;
    for (int j = 0; ok && j < vlen; j += 4)
        if (obufLimitParse(fields[j], fields[j + 1], fields[j + 2], fields[j + 3], &cls[j / 4],
                           &limits[j / 4]))
            ok = false;
    if (ok)
        for (int j = 0; j < vlen / 4; j++)
            server.client_obuf_limits[cls[j]] = limits[j];
    sdsfreesplitres(fields, vlen);
    return ok ? KELVO_OK : KELVO_ERR;
}

// Lists the classes in index order, four fields each and sizes in plain bytes, which obufLimitSet
// accepts back as one value.
static sds obufLimitGet(sds s) {
    for (int j = 0; j < KELVO_CLIENT_LIMIT_NUM_CLASSES; j++) {
        if (j) s = sdscatlen(s, " ", 1);
        s = sdscatprintf(s, "%s %llu %llu %ld", getClientLimitClassName(j),
                         server.client_obuf_limits[j].hard_limit_bytes,
                         server.client_obuf_limits[j].soft_limit_bytes,
                         static_cast<long>(server.client_obuf_limits[j].soft_limit_seconds));
    }
    return s;
}

static void obufLimitRewrite(rewriteConfigState *state, const char *option) {
    for (int j = 0; j < KELVO_CLIENT_LIMIT_NUM_CLASSES; j++) {
        const clientBufferLimitsConfig &cur = server.client_obuf_limits[j];
        const clientBufferLimitsConfig &def = clientBufferLimitsDefaults[j];
        // Each class is compared with its own default. Old lines are used up in order whatever
        // class they named: with one old line, class 0 takes it, and a later class is appended if
        // it differs from its default and dropped if not.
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

static void obufLimitReset() {
    for (int j = 0; j < KELVO_CLIENT_LIMIT_NUM_CLASSES; j++)
        server.client_obuf_limits[j] = clientBufferLimitsDefaults[j];
}

/* watchdog-period: run time only; the watchdog stores the period it arms. */
static int watchdogSet(kelvoClient *, sds value, int *) {
    long long ll;
    if (!configParseInteger(value, &ll) || ll < 0 || ll > INT_MAX) return KELVO_ERR;
    // Zero turns the watchdog off. It goes to disableWatchdog, so enableWatchdog is called with
    // periods from 1 up.
    if (ll)
        enableWatchdog(static_cast<int>(ll));
    else
        disableWatchdog();
    return KELVO_OK;
}

static sds watchdogGet(sds s) {
    return sdscatprintf(s, "%d", server.watchdog_period);
}

static const char *includeLoad(sds *argv, int, char *, size_t) {
    // The main file is at depth 0, so 16 nested includes are allowed and the next one fails. A
    // file that includes itself reaches this error after 16 rounds.
    if (configIncludeDepth >= KELVO_CONFIG_MAX_INCLUDE_DEPTH)
        return "Too many nested include directives (an include loop?)";
    configIncludeDepth++;
    // Reads the included file through the same path, on the spot, so its lines take effect before
    // the rest of the including file. Errors inside it end the process, which is why the counter
    // needs no cleanup on that path.
    loadServerConfig(argv[1], nullptr);
    configIncludeDepth--;
    return nullptr;
}

static const char *renameCommandLoad(sds *argv, int, char *, size_t) {
    kelvoCommand *cmd = lookupCommand(argv[1]);
    if (!cmd) return "No such command in rename-command";
    /* Only the client-facing table changes; the built-in names keep working inside. */
    if (sdslen(argv[2]) != 0 && lookupCommand(argv[2]) != nullptr && lookupCommand(argv[2]) != cmd)
        return "Target command name already exists";
    // The old name goes first, so renaming a command to the name it already has can add it again.
    // With an empty new name the command is not added back and clients can no longer call it.
    dictDelete(server.commands, argv[1]);
    if (sdslen(argv[2]) != 0 && dictAdd(server.commands, sdsdup(argv[2]), cmd) != DICT_OK)
        return "Target command name already exists";
    return nullptr;
}

static const char *sentinelLoad(sds *, int argc, char *, size_t) {
    /* A bare "sentinel" line is ignored; its statements belong to sentinel mode. */
    if (argc != 1 && !server.sentinel_mode) return "sentinel directive while not in sentinel mode";
    return nullptr;
}

// Each group lists its functions in the order load, set, get, rewrite, reset. A null has a
// meaning: special() turns a missing load, set or rewrite into the flag that keeps callers from
// using it.
static constexpr configSpecial kSave = {saveLoad, saveSet, saveGet, saveRewrite, saveReset};
static constexpr configSpecial kBind = {bindLoad, nullptr, bindGet, bindRewrite, bindReset};
static constexpr configSpecial kUnixsocketperm = {unixsocketpermLoad, nullptr, unixsocketpermGet,
                                                  unixsocketpermRewrite, unixsocketpermReset};
// There is no reset, because the directory has no default: the server stays where it was started.
static constexpr configSpecial kDir = {dirLoad, dirSet, dirGet, dirRewrite, nullptr};
static constexpr configSpecial kSlaveof = {slaveofLoad, nullptr, slaveofGet, slaveofRewrite,
                                           slaveofReset};
static constexpr configSpecial kAppendonly = {appendonlyLoad, appendonlySet, appendonlyGet,
                                              appendonlyRewrite, appendonlyReset};
static constexpr configSpecial kNotify = {notifyLoad, notifySet, notifyGet, notifyRewrite,
                                          notifyReset};
static constexpr configSpecial kObufLimit = {obufLimitLoad, obufLimitSet, obufLimitGet,
                                             obufLimitRewrite, obufLimitReset};
// Without load and rewrite the option can be neither read from the file nor written to it, so it
// does not survive a restart.
static constexpr configSpecial kWatchdog = {nullptr, watchdogSet, watchdogGet, nullptr, nullptr};
static constexpr configSpecial kInclude = {includeLoad, nullptr, nullptr, nullptr, nullptr};
static constexpr configSpecial kRenameCommand = {renameCommandLoad, nullptr, nullptr, nullptr,
                                                 nullptr};
static constexpr configSpecial kSentinel = {sentinelLoad, nullptr, nullptr, nullptr, nullptr};

/* ---------------------------------------------------------------------------------------
 * Checks and side effects of plain rows */

static const char *checkBaseName(const char *what, const char *value) {
    return pathIsBaseName(value) ? nullptr : what;
}

// The row carries CONFIG_CHECK_REPLIED, so CONFIG SET sends this text to the client too, not just
// the general refusal.
static const char *dbfilenameCheck(const char *value, char *, size_t) {
    return checkBaseName("dbfilename can't be a path, just a filename", value);
}

static const char *appendfilenameCheck(const char *value, char *, size_t) {
    return checkBaseName("appendfilename can't be a path, just a filename", value);
}

static const char *requirepassCheck(const char *value, char *, size_t) {
    // Counts bytes, and a password of exactly the maximum length is still accepted.
    if (strlen(value) > static_cast<size_t>(KELVO_AUTHPASS_MAX_LEN))
        return "Password is longer than KELVO_AUTHPASS_MAX_LEN";
    return nullptr;
}

/* The file is opened once here so that a bad path stops the start-up. */
static const char *logfileCheck(const char *value, char *errbuf, size_t errlen) {
    // An empty name is the default and there is no file to try.
    if (value[0] == '\0') return nullptr;
    // Append mode creates a missing file and leaves the content of an existing one alone, so the
    // trial does not destroy an old log.
    FILE *logfp = fopen(value, "a");
    if (logfp == nullptr) {
        snprintf(errbuf, errlen, "Can't open the log file: %s", strerror(errno));
        return errbuf;
    }
    fclose(logfp);
    return nullptr;
}

// Values outside the limits are moved to the nearest one, not refused. The row's own bounds start
// at 0, so a negative value does not get this far.
static long long hzClamp(long long hz) {
    if (hz < KELVO_MIN_HZ) return KELVO_MIN_HZ;
    if (hz > KELVO_MAX_HZ) return KELVO_MAX_HZ;
    return hz;
}

/* The backlog is never smaller than 16384 bytes; a new size replaces the backlog in use. */
static long long replBacklogSizeAdjust(long long v) {
    return v < KELVO_REPL_BACKLOG_MIN_SIZE ? KELVO_REPL_BACKLOG_MIN_SIZE : v;
}

static int replBacklogSizeApply(kelvoClient *, long long old) {
    // CONFIG SET has already stored the new size. The old one is put back first, because
    // resizeReplicationBacklog takes the wanted size and sets the field itself; called with the
    // field already changed, it would find no difference.
    long long wanted = server.repl_backlog_size;
    server.repl_backlog_size = old; /* so that the resize sees the change */
    resizeReplicationBacklog(wanted);
    return KELVO_OK;
}

// Serves both min-slaves rows. The count of good slaves depends on these settings, so it is
// refreshed at once after a change.
static int minSlavesApply(kelvoClient *, long long) {
    refreshGoodSlavesCount();
    return KELVO_OK;
}

static int maxmemoryApply(kelvoClient *, long long) {
    // Zero means no limit, so there is nothing to compare or free.
    if (server.maxmemory) {
        if (server.maxmemory < zmalloc_used_memory()) {
            kelvoLog(KELVO_WARNING,
                     "WARNING: the new maxmemory value set via CONFIG SET is smaller than the "
                     "current memory usage. This will result in keys eviction and/or inability "
                     "to accept new write commands depending on the maxmemory-policy.");
        }
        // Memory is brought under the new limit right away, within this command, instead of
        // waiting for a later one.
        freeMemoryIfNeeded();
    }
    return KELVO_OK;
}

/* More clients need more descriptors and a bigger event loop; when the system refuses
 * either, the old limit stays. */
static int maxclientsApply(kelvoClient *c, long long old) {
    long long wanted = server.maxclients;
    // Lowering the limit needs no resources, so the descriptors and the event loop stay as large
    // as they are.
    if (wanted <= old) return KELVO_OK;
    // This call may lower server.maxclients when the system grants fewer descriptors. That is why
    // the wanted value was saved first, and why the reply names the field's current value as the
    // number to try.
    adjustOpenFilesLimit();
    if (server.maxclients != wanted) {
        addReplyErrorFormat(c,
                            "The operating system is not able to handle the specified number of "
                            "clients, try with %d",
                            server.maxclients);
        server.maxclients = static_cast<unsigned int>(old);
        return KELVO_ERR;
    }
    // The event loop needs KELVO_EVENTLOOP_FDSET_INCR slots on top of the clients. The row's
    // maximum is INT_MAX minus that number, so the sum fits an int. The resize is tried only when
    // the loop is too small.
    if (aeGetSetSize(server.el) <
            static_cast<int>(server.maxclients) + KELVO_EVENTLOOP_FDSET_INCR &&
        aeResizeSetSize(server.el, server.maxclients + KELVO_EVENTLOOP_FDSET_INCR) == AE_ERR) {
        addReplyError(c, "The event loop API used by Kelvo is not able to handle the specified "
                         "number of clients");
        server.maxclients = static_cast<unsigned int>(old);
        return KELVO_ERR;
    }
    return KELVO_OK;
}

/* ---------------------------------------------------------------------------------------
 * The table */

/* A number field of `server` as the table sees it, with the range its type holds. */
template <typename T> struct memberOf;
// Takes the field's type out of a pointer to member, so that numberField can work for int,
// unsigned and 64-bit fields alike.
template <typename C, typename T> struct memberOf<T C::*> { using type = T; };
// Field is a template argument, so each field gets its own pair of captureless lambdas. These
// convert to plain function pointers, which lets the finished table be a constant. The range comes
// from the field's own type.
template <auto Field> constexpr configNumberField numberField() {
    using T = typename memberOf<decltype(Field)>::type;
    using L = std::numeric_limits<T>;
    // Values travel as long long, so the upper limit of an unsigned 64-bit field is cut to the
    // largest long long. Such a field cannot be given more than 9223372036854775807.
    constexpr long long llmax = std::numeric_limits<long long>::max();
    return {[]() -> long long { return static_cast<long long>(server.*Field); },
            [](long long v) { server.*Field = static_cast<T>(v); },
            static_cast<long long>(L::min()),
            static_cast<unsigned long long>(L::max()) > static_cast<unsigned long long>(llmax)
                ? llmax
                : static_cast<long long>(L::max())};
}
// Keeps the rows short and is undefined right after the table.
#define FIELD(f) numberField<&kelvoServer::f>()

// Marks a row without a limit of its own; configParseRowValue then falls back to the range of the
// field's type.
constexpr long long kNoMax = std::numeric_limits<long long>::max();
constexpr long long kNoMin = std::numeric_limits<long long>::min();

// Common start of all row builders. Everything not set here is zero or null, which means no check,
// no adjust, no apply and no own error text. The two arguments are the name and one value.
constexpr configDirective row(const char *name, configKind kind, int getpos, int flags) {
    configDirective d{};
    d.name = name;
    d.kind = kind;
    d.getpos = static_cast<unsigned char>(getpos);
    d.flags = flags;
    d.minargs = d.maxargs = 2;
    return d;
}

constexpr configDirective yesno(const char *name, int getpos, configNumberField f, bool def,
                                int flags = 0) {
    configDirective d = row(name, configKind::yesno, getpos, flags);
    d.number = f;
    d.defnum = def;
    return d;
}

/* A number within [min, max]; error: the file's text for one outside (null: a generic one). */
constexpr configDirective integer(const char *name, int getpos, configNumberField f, long long min,
                                  long long max, long long def, const char *error = nullptr,
                                  int flags = 0) {
    configDirective d = row(name, configKind::integer, getpos, flags);
    d.number = f;
    d.min = min;
    d.max = max;
    d.defnum = def;
    d.error = error;
    return d;
}

// A memory row is an integer row with another kind, which makes the parser accept units and the
// rewrite produce them. It has no maximum beyond the field's type.
constexpr configDirective memory(const char *name, int getpos, configNumberField f, long long min,
                                 long long def, const char *error = nullptr, int flags = 0) {
    configDirective d = integer(name, getpos, f, min, kNoMax, def, error, flags);
    d.kind = configKind::memory;
    return d;
}

// The array is taken by reference, so its length is deduced and the stored count cannot disagree
// with the table.
template <size_t N>
constexpr configDirective enumerated(const char *name, int getpos, configNumberField f,
                                     const configEnum (&table)[N], int def, const char *error,
                                     int flags = 0) {
    configDirective d = row(name, configKind::enumerated, getpos, flags);
    d.number = f;
    d.enums = table;
    d.nenums = N;
    d.defnum = def;
    d.error = error;
    return d;
}

// The default is copied with zstrdup when it is applied, so a literal may be given here. Null
// means unset, which differs from an empty string.
constexpr configDirective string(const char *name, int getpos, char *kelvoServer::*field,
                                 const char *def, int flags = 0,
                                 const char *(*check)(const char *, char *, size_t) = nullptr) {
    configDirective d = row(name, configKind::string, getpos, flags);
    d.str = field;
    d.defstr = def;
    d.check = check;
    return d;
}

// Derives the flags from the missing functions, so the callers can test a flag and then call the
// function without a null test. get has no such flag: a row with a position in CONFIG GET must
// have one, because configGetCommand takes the length of its result.
constexpr configDirective special(const char *name, int getpos, const configSpecial &sp,
                                  int minargs, int maxargs, int flags = 0) {
    configDirective d = row(name, configKind::special, getpos, flags);
    d.special = &sp;
    d.minargs = minargs;
    d.maxargs = maxargs;
    if (sp.set == nullptr) d.flags |= CONFIG_NO_SET;
    if (sp.load == nullptr) d.flags |= CONFIG_NO_FILE;
    if (sp.rewrite == nullptr) d.flags |= CONFIG_NO_REWRITE;
    return d;
}

// Takes and returns a copy, so these wrappers can be nested around a row inside the constant
// table, as repl-backlog-size does.
constexpr configDirective withAdjust(configDirective d, long long (*adjust)(long long)) {
    d.adjust = adjust;
    return d;
}

// The hook runs after CONFIG SET has stored the new value and gets the old one. If it fails, it
// must have put the old value back and answered the client itself.
constexpr configDirective withApply(configDirective d, int (*apply)(kelvoClient *, long long)) {
    d.apply = apply;
    return d;
}

constexpr int NO_SET = CONFIG_NO_SET;
constexpr int NO_REWRITE = CONFIG_NO_REWRITE;

/* Rows in the order CONFIG REWRITE writes them; the second column is the position in CONFIG
 * GET's reply (0: not listed there). */
static constexpr configDirective kConfigTable[] = {
    yesno("daemonize", 40, FIELD(daemonize), false, NO_SET),
    string("pidfile", 6, &kelvoServer::pidfile, KELVO_DEFAULT_PID_FILE, NO_SET),
    integer("port", 23, FIELD(port), 0, 65535, KELVO_SERVERPORT, "Invalid port", NO_SET),
    special("bind", 56, kBind, 2, INT_MAX, NO_SET),
    string("unixsocket", 4, &kelvoServer::unixsocket, nullptr, NO_SET),
    special("unixsocketperm", 53, kUnixsocketperm, 2, 2, NO_SET),
    integer("timeout", 9, FIELD(maxidletime), 0, kNoMax, KELVO_MAXIDLETIME,
            "Invalid timeout value"),
    integer("tcp-keepalive", 10, FIELD(tcpkeepalive), 0, kNoMax, 0, "Invalid tcp-keepalive value"),
    enumerated("loglevel", 51, FIELD(verbosity), kLogLevels, KELVO_DEFAULT_VERBOSITY,
               "Invalid log level. Must be one of debug, verbose, notice, warning"),
    string("logfile", 5, &kelvoServer::logfile, "", NO_SET, logfileCheck),
    yesno("syslog-enabled", 0, FIELD(syslog_enabled), false, NO_SET),
    string("syslog-ident", 0, &kelvoServer::syslog_ident, KELVO_DEFAULT_SYSLOG_IDENT, NO_SET),
    enumerated("syslog-facility", 0, FIELD(syslog_facility), kSyslogFacilities, LOG_LOCAL0,
               "Invalid log facility. Must be one of USER or between LOCAL0-LOCAL7", NO_SET),
    special("save", 50, kSave, 2, 3),
    integer("databases", 24, FIELD(dbnum), 1, kNoMax, KELVO_DEFAULT_DBNUM,
            "Invalid number of databases", NO_SET),
    yesno("stop-writes-on-bgsave-error", 39, FIELD(stop_writes_on_bgsave_err), true),
    yesno("rdbcompression", 41, FIELD(rdb_compression), true),
    yesno("rdbchecksum", 42, FIELD(rdb_checksum), true, NO_SET),
    string("dbfilename", 1, &kelvoServer::rdb_filename, KELVO_DEFAULT_RDB_FILENAME,
           CONFIG_CHECK_REPLIED, dbfilenameCheck),
    special("dir", 47, kDir, 2, 2),
    special("slaveof", 54, kSlaveof, 3, 3, NO_SET),
    string("masterauth", 3, &kelvoServer::masterauth, nullptr, CONFIG_EMPTY_UNSETS),
    yesno("slave-serve-stale-data", 37, FIELD(repl_serve_stale_data), true),
    yesno("slave-read-only", 38, FIELD(repl_slave_ro), true),
    integer("repl-ping-slave-period", 25, FIELD(repl_ping_slave_period), 1, kNoMax,
            KELVO_REPL_PING_SLAVE_PERIOD, "repl-ping-slave-period must be 1 or greater"),
    integer("repl-timeout", 26, FIELD(repl_timeout), 1, kNoMax, KELVO_REPL_TIMEOUT,
            "repl-timeout must be 1 or greater"),
    withApply(withAdjust(memory("repl-backlog-size", 27, FIELD(repl_backlog_size), 1,
                                KELVO_REPL_BACKLOG_SIZE, "repl-backlog-size must be 1 or greater."),
                         replBacklogSizeAdjust),
              replBacklogSizeApply),
    integer("repl-backlog-ttl", 28, FIELD(repl_backlog_time_limit), 0, kNoMax,
            KELVO_REPL_BACKLOG_TIME_LIMIT, "repl-backlog-ttl can't be negative "),
    yesno("repl-disable-tcp-nodelay", 44, FIELD(repl_disable_tcp_nodelay), false),
    integer("slave-priority", 31, FIELD(slave_priority), 0, kNoMax, KELVO_DEFAULT_SLAVE_PRIORITY),
    string("requirepass", 2, &kelvoServer::requirepass, nullptr, CONFIG_EMPTY_UNSETS,
           requirepassCheck),
    withApply(integer("maxclients", 29, FIELD(maxclients), 1, INT_MAX - KELVO_EVENTLOOP_FDSET_INCR,
                      KELVO_MAX_CLIENTS, "Invalid max clients limit"),
              maxclientsApply),
    withApply(memory("maxmemory", 7, FIELD(maxmemory), 0, 0), maxmemoryApply),
    enumerated("maxmemory-policy", 48, FIELD(maxmemory_policy), kMaxmemoryPolicies,
               KELVO_MAXMEMORY_VOLATILE_LRU, "Invalid maxmemory policy"),
    integer("maxmemory-samples", 8, FIELD(maxmemory_samples), 1, kNoMax,
            KELVO_DEFAULT_MAXMEMORY_SAMPLES, "maxmemory-samples must be 1 or greater"),
    special("appendonly", 46, kAppendonly, 2, 2),
    enumerated("appendfsync", 49, FIELD(aof_fsync), kAppendFsync, AOF_FSYNC_EVERYSEC,
               "argument must be 'no', 'always' or 'everysec'"),
    yesno("no-appendfsync-on-rewrite", 36, FIELD(aof_no_fsync_on_rewrite), false),
    integer("auto-aof-rewrite-percentage", 11, FIELD(aof_rewrite_perc), 0, kNoMax,
            KELVO_AOF_REWRITE_PERC, "Invalid negative percentage for AOF auto rewrite"),
    memory("auto-aof-rewrite-min-size", 12, FIELD(aof_rewrite_min_size), 0,
           KELVO_AOF_REWRITE_MIN_SIZE),
    integer("lua-time-limit", 20, FIELD(lua_time_limit), 0, kNoMax, 5000),
    yesno("cluster-enabled", 0, FIELD(cluster_enabled), false, NO_SET),
    string("cluster-config-file", 0, &kelvoServer::cluster_configfile,
           KELVO_DEFAULT_CLUSTER_CONFIG_FILE, NO_SET),
    integer("cluster-node-timeout", 35, FIELD(cluster_node_timeout), 1, kNoMax, 15,
            "cluster node timeout must be 1 or greater"),
    integer("slowlog-log-slower-than", 21, FIELD(slowlog_log_slower_than), kNoMin, kNoMax, 10000),
    integer("slowlog-max-len", 22, FIELD(slowlog_max_len), 0, kNoMax, 128),
    special("notify-keyspace-events", 55, kNotify, 2, 2),
    integer("hash-max-ziplist-entries", 13, FIELD(hash_max_ziplist_entries), 0, kNoMax,
            KELVO_HASH_MAX_ZIPLIST_ENTRIES, nullptr, CONFIG_UNITS),
    integer("hash-max-ziplist-value", 14, FIELD(hash_max_ziplist_value), 0, kNoMax,
            KELVO_HASH_MAX_ZIPLIST_VALUE, nullptr, CONFIG_UNITS),
    integer("list-max-ziplist-entries", 15, FIELD(list_max_ziplist_entries), 0, kNoMax,
            KELVO_LIST_MAX_ZIPLIST_ENTRIES, nullptr, CONFIG_UNITS),
    integer("list-max-ziplist-value", 16, FIELD(list_max_ziplist_value), 0, kNoMax,
            KELVO_LIST_MAX_ZIPLIST_VALUE, nullptr, CONFIG_UNITS),
    integer("set-max-intset-entries", 17, FIELD(set_max_intset_entries), 0, kNoMax,
            KELVO_SET_MAX_INTSET_ENTRIES, nullptr, CONFIG_UNITS),
    integer("zset-max-ziplist-entries", 18, FIELD(zset_max_ziplist_entries), 0, kNoMax,
            KELVO_ZSET_MAX_ZIPLIST_ENTRIES, nullptr, CONFIG_UNITS),
    integer("zset-max-ziplist-value", 19, FIELD(zset_max_ziplist_value), 0, kNoMax,
            KELVO_ZSET_MAX_ZIPLIST_VALUE, nullptr, CONFIG_UNITS),
    yesno("activerehashing", 43, FIELD(activerehashing), true, NO_SET),
    special("client-output-buffer-limit", 52, kObufLimit, 5, 5),
    withAdjust(integer("hz", 34, FIELD(hz), 0, kNoMax, KELVO_DEFAULT_HZ), hzClamp),
    yesno("aof-rewrite-incremental-fsync", 45, FIELD(aof_rewrite_incremental_fsync), true),
    /* Not written by CONFIG REWRITE: their lines stay as the operator wrote them. */
    string("appendfilename", 0, &kelvoServer::aof_filename, KELVO_DEFAULT_AOF_FILENAME,
           NO_SET | NO_REWRITE, appendfilenameCheck),
    withApply(integer("min-slaves-to-write", 32, FIELD(repl_min_slaves_to_write), 0, kNoMax, 0,
                      "Invalid value for min-slaves-to-write.", NO_REWRITE),
              minSlavesApply),
    withApply(integer("min-slaves-max-lag", 33, FIELD(repl_min_slaves_max_lag), 0, kNoMax,
                      KELVO_DEFAULT_MIN_SLAVES_MAX_LAG, "Invalid value for min-slaves-max-lag.",
                      NO_REWRITE),
              minSlavesApply),
    special("watchdog-period", 30, kWatchdog, 2, 2),
    special("include", 0, kInclude, 2, 2),
    special("rename-command", 0, kRenameCommand, 3, 3),
    special("sentinel", 0, kSentinel, 1, INT_MAX),
};
#undef FIELD

// The table itself has internal linkage; this pointer and the size below are how other code
// reaches it.
const configDirective *const configTable = kConfigTable;
const size_t configTableSize = std::size(kConfigTable);

/* CONFIG GET lists its rows by position: each of 1 to n held by exactly one row. */
static constexpr size_t kConfigGetCount = [] {
    size_t n = 0;
    for (const configDirective &d : kConfigTable)
        if (d.getpos) n++;
    return n;
}();
static constexpr bool configGetPositionsAreValid() {
    // Counts the rows per position. Position 0, shared by the unlisted rows, has its own slot and
    // is not checked. The test against the count comes before the index is used.
    std::array<int, std::size(kConfigTable) + 1> rows{};
    for (const configDirective &d : kConfigTable) {
        if (d.getpos > kConfigGetCount) return false;
        rows[d.getpos]++;
    }
    for (size_t pos = 1; pos <= kConfigGetCount; pos++)
        if (rows[pos] != 1) return false;
    return true;
}
static_assert(configGetPositionsAreValid(), "CONFIG GET positions must be 1 to n, once each");
// The table turned round, from reply position to row index: pidfile is row 1 and has position 6,
// so order[5] is 1. The check above guarantees that every slot is filled.
static constexpr std::array<unsigned char, kConfigGetCount> kConfigGetOrder = [] {
    std::array<unsigned char, kConfigGetCount> order{};
    for (size_t j = 0; j < std::size(kConfigTable); j++)
        if (kConfigTable[j].getpos)
            order[kConfigTable[j].getpos - 1] = static_cast<unsigned char>(j);
    return order;
}();
static_assert(std::size(kConfigTable) < 256, "CONFIG GET's order is kept in bytes");

// A linear search without regard to case. Null means that there is no such directive, which
// callers report as an error or treat as unmanaged.
const configDirective *lookupConfigDirective(const char *name) {
    for (const configDirective &d : kConfigTable)
        if (!strcasecmp(d.name, name)) return &d;
    return nullptr;
}

// Uses the same flags as the loop in rewriteConfig, and the two must stay the same: an option that
// counts as managed here but is skipped there would have its old lines blanked.
static bool rewriteConfigIsManaged(const char *option) {
    const configDirective *d = lookupConfigDirective(option);
    return d && !(d->flags & (CONFIG_NO_REWRITE | CONFIG_NO_FILE));
}

/* Old lines of managed options that got no new line are blanked. */
static void rewriteConfigRemoveOrphaned(rewriteConfigState *state) {
    dictIterator *di = dictGetIterator(state->option_to_line);
    dictEntry *de;
    // The loop empties the lists but leaves the map's entries in place, so the iterator stays
    // valid. The empty lists are freed with the state.
    while ((de = dictNext(di)) != nullptr) {
        list *l = static_cast<list *>(dictGetVal(de));
        while (listLength(l)) {
            listNode *ln = listFirst(l);
            int linenum = static_cast<int>(reinterpret_cast<intptr_t>(listNodeValue(ln)));
            sdsfree(state->lines[linenum]);
            // An empty line instead of a removed one keeps the other line numbers correct; runs of
            // them are merged when the content is built.
            state->lines[linenum] = sdsempty();
            listDelNode(l, ln);
        }
    }
    dictReleaseIterator(di);
}

/* The lines joined, each followed by a newline, a run of empty lines written as one. */
static sds rewriteConfigGetContentFromState(rewriteConfigState *state) {
    sds content = sdsempty();
    // Starts at 0, so a blank first line of the file is kept.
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
    // realpath fails for a file that does not exist yet, and then the path is used as given.
    const char *target = realpath(path, resolved) ? resolved : path;
    mode_t mode = 0644;
    struct stat sb;
    if (stat(target, &sb) == 0) mode = sb.st_mode & 07777;

    // Built from the resolved target, not from the link, so both names are in one directory:
    // rename cannot cross file systems. The process id keeps two servers from sharing a temporary
    // file.
    sds tmppath = sdscatprintf(sdsnew(target), ".tmp-rewrite-%ld", static_cast<long>(getpid()));
    // Readable by the owner alone while it is being filled; the final mode is set once the content
    // is complete.
    int fd = open(tmppath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd == -1) {
        sdsfree(tmppath);
        return KELVO_ERR;
    }
    size_t off = 0;
    // write may take fewer bytes than asked for, so the loop goes on from off. A call interrupted
    // by a signal is repeated.
    while (off < sdslen(content)) {
        ssize_t n = write(fd, content + off, sdslen(content) - off);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) goto werr;
        off += n;
    }
    // Both come before the rename: from that moment readers open the new file, which must already
    // have its permissions and its data on disk.
    if (fchmod(fd, mode) == -1 || fsync(fd) == -1) goto werr;
    if (close(fd) == -1) {
        // After a failed close the descriptor must not be closed again, as the number may already
        // belong to another file. The -1 makes the cleanup skip it.
        fd = -1;
        goto werr;
    }
    fd = -1;
    if (rename(tmppath, target) == -1) goto werr;
    sdsfree(tmppath);
    return KELVO_OK;

werr : {
    // close and unlink may change errno, and the caller reports the first failure, so it is saved
    // and put back.
    int saved_errno = errno;
    if (fd != -1) close(fd);
    unlink(tmppath);
    sdsfree(tmppath);
    errno = saved_errno;
    return KELVO_ERR;
}
}

/* The row's line with the current value; forced (appended when the file has none) when the
 * value is not the default. */
static void rewriteConfigRow(rewriteConfigState *state, const configDirective &d) {
    if (d.kind == configKind::special) {
        d.special->rewrite(state, d.name);
        return;
    }
    if (d.kind == configKind::string) {
        const char *value = server.*d.str;
        if (value == nullptr) return; /* unset: no line, so its old lines are blanked */
        // A string row without a default is forced whenever it has a value. An empty logfile
        // equals its default and is therefore not appended.
        int force = d.defstr == nullptr || strcmp(value, d.defstr) != 0;
        rewriteConfigQuotedOption(state, d.name, value, force);
        return;
    }
    long long value = d.number.get();
    char buf[64];
    if (d.kind == configKind::yesno) {
        snprintf(buf, sizeof(buf), "%s", value ? "yes" : "no");
    } else if (d.kind == configKind::enumerated) {
        const char *name = configEnumGetName(d.enums, d.nenums, static_cast<int>(value));
        if (name == nullptr) return; /* out of range: leave the file's line alone */
        snprintf(buf, sizeof(buf), "%s", name);
    } else if (d.kind == configKind::memory) {
        rewriteConfigFormatMemory(buf, sizeof(buf), value);
    } else {
        snprintf(buf, sizeof(buf), "%lld", value);
    }
    sds line = sdscatprintf(sdsempty(), "%s %s", d.name, buf);
    // The value, not the file, decides about force: an old line is replaced even when the value is
    // the default, so the file does not keep an outdated setting.
    rewriteConfigRewriteLine(state, d.name, line, value != d.defnum);
}

// The order of the steps matters. All rows must have claimed their old lines before the orphans
// are removed, and the content is built last. The file on disk is not touched until the complete
// text is in memory.
int rewriteConfig(const char *path) {
    rewriteConfigState *state = rewriteConfigReadOldFile(path);
    if (state == nullptr) return KELVO_ERR;
    for (const configDirective &d : kConfigTable)
        if (!(d.flags & (CONFIG_NO_REWRITE | CONFIG_NO_FILE))) rewriteConfigRow(state, d);
    rewriteConfigRemoveOrphaned(state);
    sds newcontent = rewriteConfigGetContentFromState(state);
    int retval = rewriteConfigOverwriteFile(path, newcontent);
    sdsfree(newcontent);
    rewriteConfigReleaseState(state);
    return retval;
}

/* ---------------------------------------------------------------------------------------
 * Defaults and the configuration file */

void configSetDefaults() {
    for (const configDirective &d : kConfigTable) {
        switch (d.kind) {
        case configKind::string:
            replaceString(&(server.*d.str), d.defstr);
            break;
        case configKind::special:
            if (d.special->reset) d.special->reset();
            break;
        default:
            d.number.set(d.defnum);
            break;
        }
    }
}

// The caller owns the returned string and frees it. An unset string reads as empty. A special row
// without a get function gives null.
sds configGetValue(const configDirective *d) {
    switch (d->kind) {
    case configKind::string: {
        const char *value = server.*d->str;
        return sdsnew(value ? value : "");
    }
    case configKind::special:
        return d->special->get ? d->special->get(sdsempty()) : nullptr;
    case configKind::yesno:
        return sdsnew(d->number.get() ? "yes" : "no");
    case configKind::enumerated: {
        const char *name =
            configEnumGetName(d->enums, d->nenums, static_cast<int>(d->number.get()));
        return sdsnew(name ? name : "unknown");
    }
    default:
        return sdsfromlonglong(d->number.get());
    }
}

/* Applies one directive line already split into arguments (argv[0] lower-cased). Returns
 * null on success, or the error text; errbuf holds texts that are built. */
static const char *configApplyDirective(sds *argv, int argc, char *errbuf, size_t errlen) {
    const configDirective *d = lookupConfigDirective(argv[0]);
    // The flag test covers special rows that have no load function, so the call below does not
    // meet a null pointer. The argument counts include the directive's name.
    if (d == nullptr || (d->flags & CONFIG_NO_FILE) || argc < d->minargs || argc > d->maxargs)
        return "Bad directive or wrong number of arguments";
    if (d->kind == configKind::special) return d->special->load(argv, argc, errbuf, errlen);
    if (d->kind == configKind::string) {
        // Checked first and stored after, so a refused string leaves the field as it was.
        const char *err = configCheckString(*d, argv[1], errbuf, errlen);
        if (err == nullptr) configStoreString(*d, argv[1]);
        return err;
    }
    long long value;
    const char *err = configParseRowValue(*d, argv[1], &value, errbuf, errlen);
    if (err == nullptr) d->number.set(value);
    return err;
}

/* optionsLine: the line where the command-line options begin (0: none); an error from one of
 * them is reported as such, not as a line of a file that may not exist. */
[[noreturn]] static void configLoadError(int linenum, int optionsLine, const char *line,
                                         const char *err) {
    fprintf(stderr, "\n*** FATAL CONFIG FILE ERROR ***\n");
    if (optionsLine && linenum >= optionsLine)
        fprintf(stderr, "Reading the command-line options, at option %d\n",
                linenum - optionsLine + 1);
    else
        fprintf(stderr, "Reading the configuration file, at line %d\n", linenum);
    fprintf(stderr, ">>> '%s'\n", line);
    fprintf(stderr, "%s\n", err);
    exit(1);
}

static void loadServerConfigText(const char *config, int optionsLine) {
    char errbuf[256];
    int linenum = 0, totlines = 0;
    sds *lines = sdssplitlen(config, strlen(config), "\n", 1, &totlines);

    for (int i = 0; i < totlines; i++) {
        int argc;
        linenum = i + 1;
        lines[i] = sdstrim(lines[i], " \t\r\n");
        // Comments and blank lines are skipped but still counted, so the reported number matches
        // the file.
        if (lines[i][0] == '#' || lines[i][0] == '\0') continue;

        sds *argv = sdssplitargs(lines[i], &argc);
        if (argv == nullptr)
            configLoadError(linenum, optionsLine, lines[i],
                            "Unbalanced quotes in configuration line");
        if (argc == 0) {
            sdsfreesplitres(argv, argc);
            continue;
        }
        sdstolower(argv[0]);
        const char *err = configApplyDirective(argv, argc, errbuf, sizeof(errbuf));
        // The arguments are freed before the error is reported, so an error text may be a constant
        // or sit in errbuf but must not point into argv.
        sdsfreesplitres(argv, argc);
        if (err) configLoadError(linenum, optionsLine, lines[i], err);
    }

    // Checked after the loop because the two directives may come in either order or from an
    // included file. No single line is at fault, so the last one is shown, or an empty text when
    // there are no lines.
    if (server.cluster_enabled && server.masterhost) {
        configLoadError(linenum, optionsLine, totlines ? lines[totlines - 1] : "",
                        "slaveof directive not allowed in cluster mode");
    }
    sdsfreesplitres(lines, totlines);
}

// There is no options part, so errors are reported by line of the given text.
void loadServerConfigFromString(const char *config) {
    loadServerConfigText(config, 0);
}

// Reads the file if there is one, adds the options below it and parses both as one text. Options
// come last, so for a single-valued directive they override the file.
void loadServerConfig(const char *filename, const char *options) {
    sds config = sdsempty();
    char buf[KELVO_CONFIGLINE_MAX + 1];

    if (filename) {
        FILE *fp;
        // A file name of "-" means standard input, which is left open afterwards because it was
        // not opened here.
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
    int optionsLine = 0;
    if (options) {
        /* The options begin on the line after the file's last newline and the one added. */
        optionsLine = 2;
        for (const char *p = config; *p; p++)
            if (*p == '\n') optionsLine++;
        config = sdscat(config, "\n");
        config = sdscat(config, options);
    }
    loadServerConfigText(config, optionsLine);
    sdsfree(config);
}

/* ---------------------------------------------------------------------------------------
 * CONFIG GET / SET / RESETSTAT / REWRITE */

static void configSetCommand(kelvoClient *c) {
    // Raw encoding means that ptr is a string, which the code below reads as text and as an sds.
    // An argument in another encoding would be misread.
    kelvoAssertWithInfo(c, c->argv[2], c->argv[2]->encoding == KELVO_ENCODING_RAW);
    kelvoAssertWithInfo(c, c->argv[3], c->argv[3]->encoding == KELVO_ENCODING_RAW);
    const char *name = static_cast<const char *>(c->argv[2]->ptr);
    sds value = static_cast<sds>(c->argv[3]->ptr);
    const configDirective *d = lookupConfigDirective(name);
    // The flag also covers special rows without a set function, so the call through
    // d->special->set below has a target.
    if (d == nullptr || (d->flags & CONFIG_NO_SET)) {
        addReplyErrorFormat(c, "Unsupported CONFIG parameter: %s", name);
        return;
    }

    char errbuf[256];
    if (d->kind == configKind::special) {
        int replied = 0;
        // The set function either has answered the client, with replied set, or leaves the answer
        // to the general message. The client must get exactly one reply.
        if (d->special->set(c, value, &replied) == KELVO_ERR) {
            if (!replied) goto badfmt;
            return;
        }
    } else if (d->kind == configKind::string) {
        const char *err = configCheckString(*d, value, errbuf, sizeof(errbuf));
        if (err) {
            if (!(d->flags & CONFIG_CHECK_REPLIED)) goto badfmt;
            addReplyError(c, err);
            return;
        }
        configStoreString(*d, value);
    } else {
        long long ll;
        // The error text is dropped on purpose of the shared reply format; nothing has been stored
        // yet, so the old value stays.
        if (configParseRowValue(*d, value, &ll, errbuf, sizeof(errbuf))) goto badfmt;
        // The new value goes in before apply runs, because the hooks read it from the server
        // field. The old one is passed along so that they can restore it.
        long long old = d->number.get();
        d->number.set(ll);
        if (d->apply && d->apply(c, old) == KELVO_ERR) return; /* restored, replied */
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
    // The number of matches is not known until the loop ends, so a place for the reply's length is
    // reserved now and filled in afterwards.
    listNode *replylen = addDeferredMultiBulkLength(c);
    int matches = 0;
    // Walks the rows by reply position, not by table order, so rows can be moved in the table
    // without changing the order clients see.
    for (unsigned char j : kConfigGetOrder) {
        const configDirective &d = kConfigTable[j];
        if (!stringmatch(pattern, d.name, 0)) continue;
        sds value = configGetValue(&d);
        addReplyBulkCString(c, d.name);
        addReplyBulkCBuffer(c, value, sdslen(value));
        sdsfree(value);
        matches++;
    }
    // Each match adds two elements, the name and the value: 3 matches give a length of 6, and none
    // gives an empty list.
    setDeferredMultiBulkLength(c, replylen, matches * 2);
}

// Only the counters named here and the per-command statistics go back to zero; settings are not
// touched.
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

// Reads argv[1] without a test, so the caller must have made sure of at least two arguments. Each
// subcommand checks its own exact count, which its handler then relies on when it indexes argv.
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
        // Without a file from start-up there is no path to write to, so this is refused before
        // rewriteConfig is called.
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
