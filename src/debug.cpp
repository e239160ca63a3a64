/* debug.cpp -- the DEBUG command, the dataset digest, and the crash report with the assertions
 * and the watchdog that lead to it. */
#include "kelvo.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include "intset.h"
#include "rdb.h"
#include "sha1.h"
#include "ziplist.h"

// Answers the DEBUG command, reduces the dataset to a digest, and turns fatal signals, failed
// assertions and a stuck event loop into log output. computeDatasetDigest builds one digest per
// key, lets digestValue feed the value in through the xor and mix helpers, and XORs the result
// into the total. Assertions and panics log their message and raise SIGSEGV, so sigsegvHandler,
// once setupSigSegvAction has installed it, writes one common report before the signal kills the
// process. Fields of the global server carry the assertion text and the header flag between these
// steps. The watchdog shares logStackTrace but returns to the interrupted code.
static constexpr const char *KELVO_FILE = "debug.c";

/* ---------------------------------------------------------------------------------------
 * Dataset digest: a 20-byte SHA-1 based value that does not depend on the order in which the
 * keys (or the members of unordered collections) are stored, nor on their encodings. xor
 * combines where the order does not matter, mix where it does. */

static void xorDigest(unsigned char *digest, const void *ptr, size_t len) {
    unsigned char hash[20];
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, static_cast<const unsigned char *>(ptr), len);
    SHA1Final(hash, &ctx);
    // XOR commutes, so A then B leaves the same digest as B then A. It also cancels: the same
    // bytes fed in twice put the digest back where it was, so this suits members that occur once,
    // such as keys and set elements, and not list items.
    for (int j = 0; j < 20; j++)
        digest[j] ^= hash[j];
}

// The decoded form is hashed, so a number held in an integer encoding and the same number held as
// text give equal digests. After the first line o names the decoded object, and the reference
// released at the end is that one, not the caller's.
static void xorObjectDigest(unsigned char *digest, robj *o) {
    o = getDecodedObject(o);
    xorDigest(digest, o->ptr, sdslen(static_cast<sds>(o->ptr)));
    decrRefCount(o);
}

// Computes digest = SHA1(digest XOR SHA1(data)). Hashing the running value again after each step
// makes the order count: mixing "a" then "b" differs from "b" then "a", and a repeated item
// changes the digest instead of cancelling out.
static void mixDigest(unsigned char *digest, const void *ptr, size_t len) {
    SHA1_CTX ctx;
    xorDigest(digest, ptr, len);
    SHA1Init(&ctx);
    SHA1Update(&ctx, digest, 20);
    SHA1Final(digest, &ctx);
}

// The ordered counterpart of xorObjectDigest, with the same decoding and the same release of the
// decoded object.
static void mixObjectDigest(unsigned char *digest, robj *o) {
    o = getDecodedObject(o);
    mixDigest(digest, o->ptr, sdslen(static_cast<sds>(o->ptr)));
    decrRefCount(o);
}

/* A ziplist entry mixed in as its text: integers in decimal. */
static void mixZiplistEntryDigest(unsigned char *digest, unsigned char *p) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    // Fills either vstr and vlen or, for an entry stored as an integer, vll; a null vstr tells the
    // second case.
    ziplistGet(p, &vstr, &vlen, &vll);
    if (vstr) {
        mixDigest(digest, vstr, vlen);
    } else {
        char buf[32];
        // The integer 1234 is mixed in as the four characters "1234", which is what
        // mixObjectDigest hashes for the same element in a non-ziplist encoding. The longest
        // 64-bit value takes 20 characters, well within buf.
        int len = ll2string(buf, sizeof(buf), vll);
        mixDigest(digest, buf, len);
    }
}

static void mixScoreDigest(unsigned char *digest, double score) {
    char buf[128];
    int len = snprintf(buf, sizeof(buf), "%.17g", score);
    mixDigest(digest, buf, len);
}

// Adds the value to a digest that already holds the key and the type. List items are mixed, as
// their order matters, and set members are XORed. Sorted sets and hashes combine both: each pair
// is mixed into its own eledigest, which ties a member to its score or a field to its value, and
// the pair digests are then XORed so that storage order drops out. A new encoding must produce the
// same text per element as the existing ones.
static void digestValue(unsigned char *digest, robj *o) {
    unsigned char eledigest[20];
    if (o->type == KELVO_STRING) {
        mixObjectDigest(digest, o);
    } else if (o->type == KELVO_LIST) {
        if (o->encoding == KELVO_ENCODING_ZIPLIST) {
            unsigned char *zl = static_cast<unsigned char *>(o->ptr);
            for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p))
                mixZiplistEntryDigest(digest, p);
        } else {
            listIter li;
            listNode *ln;
            listRewind(static_cast<list *>(o->ptr), &li);
            while ((ln = listNext(&li)))
                mixObjectDigest(digest, static_cast<robj *>(listNodeValue(ln)));
        }
    } else if (o->type == KELVO_SET) {
        if (o->encoding == KELVO_ENCODING_INTSET) {
            int64_t v;
            // intsetGet returns 0 once i is past the last element, which ends the loop. The
            // numbers are hashed as decimal text, to match the members of a hash table set.
            for (uint32_t i = 0; intsetGet(static_cast<intset *>(o->ptr), i, &v); i++) {
                char buf[32];
                int len = ll2string(buf, sizeof(buf), v);
                xorDigest(digest, buf, len);
            }
        } else {
            dictIterator *di = dictGetIterator(static_cast<dict *>(o->ptr));
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr)
                xorObjectDigest(digest, static_cast<robj *>(dictGetKey(de)));
            dictReleaseIterator(di);
        }
    } else if (o->type == KELVO_ZSET) {
        if (o->encoding == KELVO_ENCODING_ZIPLIST) {
            unsigned char *zl = static_cast<unsigned char *>(o->ptr);
            unsigned char *eptr = ziplistIndex(zl, 0);
            while (eptr) {
                // Member and score are neighbouring entries, so each round consumes two and eptr
                // lands on the next member.
                unsigned char *sptr = ziplistNext(zl, eptr);
                // Each pair starts from zero. Without the reset, a pair's digest would depend on
                // the pairs visited before it, and so on the storage order.
                memset(eledigest, 0, 20);
                mixZiplistEntryDigest(eledigest, eptr);
                mixScoreDigest(eledigest, zzlGetScore(sptr));
                xorDigest(digest, eledigest, 20);
                eptr = ziplistNext(zl, sptr);
            }
        } else if (o->encoding == KELVO_ENCODING_SKIPLIST) {
            zset *zs = static_cast<zset *>(o->ptr);
            dictIterator *di = dictGetIterator(zs->dict);
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr) {
                memset(eledigest, 0, 20);
                mixObjectDigest(eledigest, static_cast<robj *>(dictGetKey(de)));
                // The dict value is a pointer to the score, hence the dereference.
                mixScoreDigest(eledigest, *static_cast<double *>(dictGetVal(de)));
                xorDigest(digest, eledigest, 20);
            }
            dictReleaseIterator(di);
        } else {
            kelvoPanic("Unknown sorted set encoding");
        }
    } else if (o->type == KELVO_HASH) {
        if (o->encoding == KELVO_ENCODING_ZIPLIST) {
            unsigned char *zl = static_cast<unsigned char *>(o->ptr);
            unsigned char *fptr = ziplistIndex(zl, 0);
            while (fptr) {
                // Field and value alternate in the ziplist, and the order of the two mixes is the
                // same as in the hash table branch below.
                unsigned char *vptr = ziplistNext(zl, fptr);
                memset(eledigest, 0, 20);
                mixZiplistEntryDigest(eledigest, fptr);
                mixZiplistEntryDigest(eledigest, vptr);
                xorDigest(digest, eledigest, 20);
                fptr = ziplistNext(zl, vptr);
            }
        } else {
            dictIterator *di = dictGetIterator(static_cast<dict *>(o->ptr));
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr) {
                memset(eledigest, 0, 20);
                mixObjectDigest(eledigest, static_cast<robj *>(dictGetKey(de)));
                mixObjectDigest(eledigest, static_cast<robj *>(dictGetVal(de)));
                xorDigest(digest, eledigest, 20);
            }
            dictReleaseIterator(di);
        }
    } else {
        kelvoPanic("Unknown object type");
    }
}

// Writes 20 bytes to final. Databases are taken in ascending order, and the number of each
// non-empty one is mixed in before its keys are XORed on top, so moving a key to another database
// changes the result. Empty databases leave no trace, and a dataset with no keys at all gives 20
// zero bytes.
void computeDatasetDigest(unsigned char *final) {
    memset(final, 0, 20);
    for (int j = 0; j < server.dbnum; j++) {
        kelvoDb *db = server.db + j;
        if (dictSize(db->dict) == 0) continue;
        // The number is laid out with the high byte first by shifting, so the digest does not
        // depend on the machine's byte order: database 258 becomes 0, 0, 1, 2.
        unsigned char dbid[4] = {static_cast<unsigned char>(j >> 24),
                                 static_cast<unsigned char>(j >> 16),
                                 static_cast<unsigned char>(j >> 8), static_cast<unsigned char>(j)};
        mixDigest(final, dbid, 4);

        // getExpire below looks keys up in the very table being walked, so the iterator is of the
        // safe kind.
        dictIterator *di = dictGetSafeIterator(db->dict);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            unsigned char digest[20];
            memset(digest, 0, 20);
            sds key = static_cast<sds>(dictGetKey(de));
            robj *o = static_cast<robj *>(dictGetVal(de));
            mixDigest(digest, key, sdslen(key));
            // The type keeps values of different types with the same elements apart: a list
            // contributes 0, 0, 0, 1 and a set 0, 0, 0, 2.
            unsigned char type[4] = {0, 0, 0, static_cast<unsigned char>(o->type)};
            mixDigest(digest, type, 4);
            digestValue(digest, o);

            // A temporary object on the stack that borrows the key's sds, so that getExpire can be
            // called without an allocation for every key. It must not be released with
            // decrRefCount: neither the object nor the string belongs to this function.
            robj keyobj;
            keyobj.type = KELVO_STRING;
            keyobj.notused = 0;
            keyobj.encoding = KELVO_ENCODING_RAW;
            keyobj.lru = 0;
            keyobj.refcount = 1;
            keyobj.ptr = key;
            /* Only whether a key expires counts: the time would differ between a master and
             * the slaves that received it later. */
            if (getExpire(db, &keyobj) != -1) xorDigest(digest, "!!expire!!", 10);
            xorDigest(final, digest, 20);
        }
        dictReleaseIterator(di);
    }
}

/* ---------------------------------------------------------------------------------------
 * DEBUG */

void debugCommand(kelvoClient *c) {
    // Subcommands are matched without regard to case. Where a branch also tests argc, a wrong
    // argument count falls through to the error reply at the end, as an unknown name does.
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    if (!strcasecmp(sub, "segfault")) {
        raise(SIGSEGV); /* through the crash report, as a real fault would */
        /* Not a tail call: this frame stays in the report's stack trace. */
        __asm__ __volatile__("" ::: "memory");
    } else if (!strcasecmp(sub, "oom")) {
        void *ptr = zmalloc(ULONG_MAX); /* ends in the out-of-memory handler */
        zfree(ptr);
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "assert")) {
        // The optional argument is encoded first and stored back in argv, because the call may
        // return a different object. The report then describes the object that argv really holds.
        if (c->argc >= 3) c->argv[2] = tryObjectEncoding(c->argv[2]);
        kelvoAssertWithInfo(c, c->argc >= 3 ? c->argv[2] : nullptr, 1 == 2);
    } else if (!strcasecmp(sub, "reload")) {
        // The save has to succeed before the dataset is emptied, so a failed save leaves the keys
        // in place. A failed load comes after emptyDb, when the previous keys are no longer in
        // memory.
        if (rdbSave(server.rdb_filename) != KELVO_OK) {
            addReply(c, shared.err);
            return;
        }
        emptyDb();
        if (rdbLoad(server.rdb_filename) != KELVO_OK) {
            addReplyError(c, "Error trying to load the RDB dump");
            return;
        }
        kelvoLog(KELVO_WARNING, "DB reloaded by DEBUG RELOAD");
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "loadaof")) {
        /* Commands still in the buffer belong in the file that is about to be read. */
        if (server.aof_state == KELVO_AOF_ON) flushAppendOnlyFile(1);
        emptyDb();
        if (loadAppendOnlyFile(server.aof_filename) != KELVO_OK) {
            addReply(c, shared.err);
            return;
        }
        // Changes counted before or during the load do not carry over.
        server.dirty = 0;
        kelvoLog(KELVO_WARNING, "Append Only File loaded by DEBUG LOADAOF");
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "object") && c->argc == 3) {
        // Looks in the table directly instead of through lookupKey, which would set the value's
        // lru to the current clock and spoil the idle time reported below. It also skips the
        // expiry check, so a key past its time can still be inspected.
        dictEntry *de = dictFind(c->db->dict, c->argv[2]->ptr);
        if (de == nullptr) {
            addReplyError(c, "no such key");
            return;
        }
        robj *val = static_cast<robj *>(dictGetVal(de));
        addReplyStatusFormat(c,
                             "Value at:%p refcount:%d encoding:%s serializedlength:%lld lru:%d "
                             "lru_seconds_idle:%lu",
                             static_cast<void *>(val), val->refcount, strEncoding(val->encoding),
                             static_cast<long long>(rdbSavedObjectLen(val)),
                             static_cast<int>(val->lru),
                             static_cast<unsigned long>(estimateObjectIdleTime(val)));
    } else if (!strcasecmp(sub, "populate") && c->argc == 3) {
        long keys;
        if (getLongFromObjectOrReply(c, c->argv[2], &keys, nullptr) != KELVO_OK) return;
        for (long j = 0; j < keys; j++) {
            char buf[128];
            snprintf(buf, sizeof(buf), "key:%lu", static_cast<unsigned long>(j));
            robj *key = createStringObject(buf, strlen(buf));
            // Existing keys keep their values, and the test is required: dbAdd asserts that the
            // key is new. "populate 3" tries key:0, key:1 and key:2; zero or a negative count
            // creates nothing.
            if (lookupKey(c->db, key) != nullptr) {
                decrRefCount(key);
                continue;
            }
            snprintf(buf, sizeof(buf), "value:%lu", static_cast<unsigned long>(j));
            robj *val = createStringObject(buf, strlen(buf));
            // dbAdd duplicates the key's string, so the key object is released afterwards. The
            // reference to val passes to the key table and must not be dropped here.
            dbAdd(c->db, key, val);
            decrRefCount(key);
        }
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "digest") && c->argc == 2) {
        unsigned char digest[20];
        // Two hex digits for each of 20 bytes, plus the terminator. Every snprintf writes its own
        // terminator, which the next pair overwrites.
        char hex[41];
        computeDatasetDigest(digest);
        for (int j = 0; j < 20; j++)
            snprintf(hex + j * 2, 3, "%02x", digest[j]);
        addReplyStatus(c, hex);
    } else if (!strcasecmp(sub, "sleep") && c->argc == 3) {
        double dtime = strtod(static_cast<const char *>(c->argv[2]->ptr), nullptr);
        // The argument is in seconds and may be fractional: 1.5 becomes 1500000 microseconds, then
        // 1 second and 500000000 nanoseconds. Anything below one microsecond truncates to 0 and
        // does not sleep.
        long long utime = static_cast<long long>(dtime * 1000000);
        if (utime > 0) {
            struct timespec tv;
            tv.tv_sec = utime / 1000000;
            tv.tv_nsec = (utime % 1000000) * 1000;
            // nanosleep stores the time still left back into tv, so a signal such as the
            // watchdog's SIGALRM interrupts the sleep without restarting it from the full length.
            while (nanosleep(&tv, &tv) == -1 && errno == EINTR) {
            }
        }
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "set-active-expire") && c->argc == 3) {
        // atoi gives 0 for text that is not a number, so such an argument turns active expiry off.
        server.active_expire_enabled = atoi(static_cast<const char *>(c->argv[2]->ptr));
        addReply(c, shared.ok);
    } else {
        addReplyErrorFormat(c, "Unknown DEBUG subcommand or wrong number of arguments for '%s'",
                            sub);
    }
}

/* ---------------------------------------------------------------------------------------
 * Crash report, assertions and the watchdog. A broken invariant and a fatal signal end in
 * the same report, written to the log, after which the process dies by the signal it got
 * (so that a core file and the exit status show the real cause). Everything here is
 * best-effort: it runs in a process whose state is already suspect. */

static void bugReportStart() {
    // Several steps of one crash call this, for example the client context, the object context and
    // then the signal handler. The flag lets the header through once, so the log holds a single
    // report.
    if (server.bug_report_start == 0) {
        kelvoLog(KELVO_WARNING,
                 "\n\n=== KELVO BUG REPORT START: Cut & paste starting from here ===");
        server.bug_report_start = 1;
    }
}

/* Ends the process through the crash report: the fatal-signal handler runs with the
 * assertion fields already set, as it would for a real fault. */
[[noreturn]] static void forceCrash() {
    raise(SIGSEGV);
    /* Only reached when SIGSEGV is blocked or ignored. */
    signal(SIGSEGV, SIG_DFL);
    // With the default action restored, an ignored signal now kills the process. A blocked one
    // still does not, which leaves abort to make sure that this function does not return.
    raise(SIGSEGV);
    abort();
}

/* The aggregate's length, read from its encoding, so that a damaged object can still be
 * described without walking it. */
static unsigned long debugAggregateLength(robj *o) {
    switch (o->encoding) {
    case KELVO_ENCODING_ZIPLIST: {
        unsigned long n = ziplistLen(static_cast<unsigned char *>(o->ptr));
        // Sorted sets and hashes use two ziplist entries per element: a hash of three fields has
        // six entries and is reported as 3.
        return (o->type == KELVO_ZSET || o->type == KELVO_HASH) ? n / 2 : n;
    }
    case KELVO_ENCODING_LINKEDLIST:
        return listLength(static_cast<list *>(o->ptr));
    case KELVO_ENCODING_INTSET:
        return intsetLen(static_cast<intset *>(o->ptr));
    case KELVO_ENCODING_HT:
        return dictSize(static_cast<dict *>(o->ptr));
    case KELVO_ENCODING_SKIPLIST:
        return static_cast<zset *>(o->ptr)->zsl->length;
    // An encoding outside the list yields 0 without touching o->ptr, whose layout is then unknown.
    default:
        return 0;
    }
}

void kelvoLogObjectDebugInfo(robj *o) {
    kelvoLog(KELVO_WARNING, "Object type: %d", o->type);
    kelvoLog(KELVO_WARNING, "Object encoding: %d", o->encoding);
    kelvoLog(KELVO_WARNING, "Object refcount: %d", o->refcount);
    if (o->type == KELVO_STRING && o->encoding == KELVO_ENCODING_RAW) {
        sds s = static_cast<sds>(o->ptr);
        kelvoLog(KELVO_WARNING, "Object raw string len: %zu", sdslen(s));
        // Strings of 4096 bytes or more are reported by length only, to keep the log readable.
        // Shorter ones go through sdscatrepr, which escapes unprintable bytes.
        if (sdslen(s) < 4096) {
            sds repr = sdscatrepr(sdsempty(), s, sdslen(s));
            kelvoLog(KELVO_WARNING, "Object raw string content: %s", repr);
            sdsfree(repr);
        }
    } else if (o->type == KELVO_LIST) {
        kelvoLog(KELVO_WARNING, "List length: %d", static_cast<int>(debugAggregateLength(o)));
    } else if (o->type == KELVO_SET) {
        kelvoLog(KELVO_WARNING, "Set size: %d", static_cast<int>(debugAggregateLength(o)));
    } else if (o->type == KELVO_ZSET) {
        kelvoLog(KELVO_WARNING, "Sorted set size: %d", static_cast<int>(debugAggregateLength(o)));
        if (o->encoding == KELVO_ENCODING_SKIPLIST)
            kelvoLog(KELVO_WARNING, "Skiplist level: %d", static_cast<zset *>(o->ptr)->zsl->level);
    } else if (o->type == KELVO_HASH) {
        kelvoLog(KELVO_WARNING, "Hash size: %d", static_cast<int>(debugAggregateLength(o)));
    }
}

// Logs the failure at once, then leaves it in server for sigsegvHandler, which repeats it in the
// report. Only the pointers are stored, so estr and file must stay valid until the process ends.
void _kelvoAssert(const char *estr, const char *file, int line) {
    bugReportStart();
    kelvoLog(KELVO_WARNING, "=== ASSERTION FAILED ===");
    kelvoLog(KELVO_WARNING, "==> %s:%d '%s' is not true", file, line, estr);
    server.assert_failed = estr;
    server.assert_file = file;
    server.assert_line = line;
    kelvoLog(KELVO_WARNING, "(forcing SIGSEGV to print the bug report.)");
    forceCrash();
}

// Both c and o may be null, and each context is logged only when given. This happens before the
// assertion itself is reported, as control does not come back from there.
void _kelvoAssertWithInfo(kelvoClient *c, robj *o, const char *estr, const char *file, int line) {
    if (c) {
        bugReportStart();
        kelvoLog(KELVO_WARNING, "=== ASSERTION FAILED CLIENT CONTEXT ===");
        kelvoLog(KELVO_WARNING, "client->flags = %d", c->flags);
        kelvoLog(KELVO_WARNING, "client->fd = %d", c->fd);
        kelvoLog(KELVO_WARNING, "client->argc = %d", c->argc);
        for (int j = 0; j < c->argc; j++) {
            robj *a = c->argv[j];
            // Only a raw string has ptr pointing at text that can be printed with %s. Other
            // arguments are described by type and encoding.
            if (a->type == KELVO_STRING && a->encoding == KELVO_ENCODING_RAW) {
                kelvoLog(KELVO_WARNING, "client->argv[%d] = \"%s\" (refcount: %d)", j,
                         static_cast<const char *>(a->ptr), a->refcount);
            } else {
                kelvoLog(KELVO_WARNING,
                         "client->argv[%d] = \"Object type: %d, encoding: %d\" (refcount: %d)", j,
                         a->type, a->encoding, a->refcount);
            }
        }
    }
    if (o) {
        bugReportStart();
        kelvoLog(KELVO_WARNING, "=== ASSERTION FAILED OBJECT CONTEXT ===");
        kelvoLogObjectDebugInfo(o);
    }
    kelvoAssertFailed(estr, file, line);
}

// Unlike _kelvoAssert, this leaves the assertion fields alone, so the "Failed assertion" line of
// the report shows whatever they held before; the message is in the lines logged here.
void _kelvoPanic(const char *msg, const char *file, int line) {
    bugReportStart();
    kelvoLog(KELVO_WARNING, "------------------------------------------------");
    kelvoLog(KELVO_WARNING, "!!! Software Failure. Press left mouse button to continue");
    kelvoLog(KELVO_WARNING, "Guru Meditation: %s #%s:%d", msg, file, line);
    kelvoLog(KELVO_WARNING, "(forcing SIGSEGV in order to print the stack trace)");
    kelvoLog(KELVO_WARNING, "------------------------------------------------");
    forceCrash();
}

void kelvoLogHexDump(int level, const char *descr, void *value, size_t len) {
    static constexpr char charset[] = "0123456789abcdef";
    // One chunk is 32 bytes, that is 64 hex digits and a terminator. A value of 40 bytes is logged
    // as 64 digits followed by 16, and an empty one gives just the heading and the newline.
    char buf[65];
    unsigned char *v = static_cast<unsigned char *>(value);
    kelvoLog(level, "%s (hexdump):", descr);
    char *b = buf;
    while (len) {
        b[0] = charset[(*v) >> 4];
        b[1] = charset[(*v) & 0xf];
        b[2] = '\0';
        b += 2;
        len--;
        v++;
        // Flushes when the buffer is full or the input ends. The terminator written after each
        // pair means buf is a complete string at either point.
        if (b - buf == 64 || len == 0) {
            kelvoLogRaw(level | KELVO_LOG_RAW, buf);
            b = buf;
        }
    }
    kelvoLogRaw(level | KELVO_LOG_RAW, "\n");
}

/* The instruction that faulted, from the interrupted context. */
static void *getMcontextEip(ucontext_t *uc) {
#if defined(__x86_64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

/* Symbolises up to 100 return addresses straight into the log (or standard output): no
 * allocation, so that it also works from a signal handler. The second frame is the signal
 * trampoline; the faulting instruction is more useful in its place. */
static void logStackTrace(ucontext_t *uc) {
    void *trace[100];
    // An unset or empty log file name means that the log goes to standard output. Otherwise the
    // file is opened again here for appending, since backtrace_symbols_fd needs a descriptor of
    // its own.
    bool log_to_stdout = server.logfile == nullptr || server.logfile[0] == '\0';
    int fd =
        log_to_stdout ? STDOUT_FILENO : open(server.logfile, O_APPEND | O_CREAT | O_WRONLY, 0644);
    if (fd == -1) return; /* the trace is silently absent */
    int trace_size = backtrace(trace, 100);
    if (uc != nullptr && trace_size > 1) {
        void *eip = getMcontextEip(uc);
        if (eip != nullptr) trace[1] = eip;
    }
    backtrace_symbols_fd(trace, trace_size, fd);
    // Only the descriptor opened here is closed; standard output stays open for the rest of the
    // log.
    if (!log_to_stdout) close(fd);
}

// Logs sixteen words, from the highest address down, so the word at sp itself comes last. All
// sixteen must be readable.
static void logStackContent(void **sp) {
    for (int i = 15; i >= 0; i--) {
        unsigned long addr = reinterpret_cast<unsigned long>(sp + i);
        unsigned long val = reinterpret_cast<unsigned long>(sp[i]);
        kelvoLog(KELVO_WARNING, "(%016lx) -> %016lx", addr, val);
    }
}

static void logRegisters(ucontext_t *uc) {
    kelvoLog(KELVO_WARNING, "--- REGISTERS");
#if defined(__x86_64__)
    const greg_t *r = uc->uc_mcontext.gregs;
    kelvoLog(KELVO_WARNING,
             "\n"
             "RAX:%016lx RBX:%016lx\nRCX:%016lx RDX:%016lx\n"
             "RDI:%016lx RSI:%016lx\nRBP:%016lx RSP:%016lx\n"
             "R8 :%016lx R9 :%016lx\nR10:%016lx R11:%016lx\n"
             "R12:%016lx R13:%016lx\nR14:%016lx R15:%016lx\n"
             "RIP:%016lx EFL:%016lx\nCS :%016lx FS:%016lx  GS:%016lx",
             static_cast<unsigned long>(r[REG_RAX]), static_cast<unsigned long>(r[REG_RBX]),
             static_cast<unsigned long>(r[REG_RCX]), static_cast<unsigned long>(r[REG_RDX]),
             static_cast<unsigned long>(r[REG_RDI]), static_cast<unsigned long>(r[REG_RSI]),
             static_cast<unsigned long>(r[REG_RBP]), static_cast<unsigned long>(r[REG_RSP]),
             static_cast<unsigned long>(r[REG_R8]), static_cast<unsigned long>(r[REG_R9]),
             static_cast<unsigned long>(r[REG_R10]), static_cast<unsigned long>(r[REG_R11]),
             static_cast<unsigned long>(r[REG_R12]), static_cast<unsigned long>(r[REG_R13]),
             static_cast<unsigned long>(r[REG_R14]), static_cast<unsigned long>(r[REG_R15]),
             static_cast<unsigned long>(r[REG_RIP]), static_cast<unsigned long>(r[REG_EFL]),
             /* CSGSFS packs cs, gs and fs in 16-bit fields */
             static_cast<unsigned long>(r[REG_CSGSFS] & 0xffff),
             static_cast<unsigned long>((r[REG_CSGSFS] >> 32) & 0xffff),
             static_cast<unsigned long>((r[REG_CSGSFS] >> 16) & 0xffff));
    // Uses the stack pointer of the interrupted code, not that of the handler now running.
    logStackContent(reinterpret_cast<void **>(r[REG_RSP]));
#else
    (void)uc;
    (void)logStackContent;
    kelvoLog(KELVO_WARNING, "  (registers are reported on x86-64 only)");
#endif
}

/* The client whose command was running: its description, its arguments and, when its first
 * argument after the command name names a stored key, that key's object. */
static void logCurrentClient() {
    kelvoClient *cc = server.current_client;
    // Null when no client's command was being executed, in which case the section is left out.
    if (cc == nullptr) return;
    kelvoLog(KELVO_WARNING, "--- CURRENT CLIENT INFO");
    sds client = getClientInfoString(cc);
    kelvoLog(KELVO_WARNING, "client: %s", client);
    sdsfree(client);
    for (int j = 0; j < cc->argc; j++) {
        robj *decoded = getDecodedObject(cc->argv[j]);
        kelvoLog(KELVO_WARNING, "argv[%d]: '%s'", j, static_cast<const char *>(decoded->ptr));
        decrRefCount(decoded);
    }
    /* argv[1] is where most commands take their key; a command without one has no key. */
    if (cc->argc >= 2 && cc->db != nullptr) {
        robj *key = getDecodedObject(cc->argv[1]);
        // A plain table lookup, with no expiry, statistics or lru update: the report must not
        // change the dataset or propagate a DEL while the process is dying.
        dictEntry *de = dictFind(cc->db->dict, key->ptr);
        if (de) {
            robj *val = static_cast<robj *>(dictGetVal(de));
            kelvoLog(KELVO_WARNING, "key '%s' found in DB containing the following object:",
                     static_cast<const char *>(key->ptr));
            kelvoLogObjectDebugInfo(val);
        }
        decrRefCount(key);
    }
}

// Writes the report section by section, starting with the stack trace, which needs the least from
// the server's data. The handler was installed with SA_RESETHAND, so a second fault in a later
// section kills the process at once, with the earlier sections already in the log.
void sigsegvHandler(int sig, siginfo_t *info, void *secret) {
    (void)info;
    ucontext_t *uc = static_cast<ucontext_t *>(secret);

    bugReportStart();
    kelvoLog(KELVO_WARNING, "    Kelvo %s crashed by signal: %d", KELVO_VERSION, sig);
    kelvoLog(KELVO_WARNING, "    Failed assertion: %s (%s:%d)", server.assert_failed,
             server.assert_file, server.assert_line);

    kelvoLog(KELVO_WARNING, "--- STACK TRACE");
    logStackTrace(uc);

    kelvoLog(KELVO_WARNING, "--- INFO OUTPUT");
    sds infostring = genKelvoInfoString("all");
    infostring = sdscatprintf(infostring, "hash_init_value: %u\n", dictGetHashFunctionSeed());
    kelvoLogRaw(KELVO_WARNING | KELVO_LOG_RAW, infostring);
    sdsfree(infostring);

    kelvoLog(KELVO_WARNING, "--- CLIENT LIST OUTPUT");
    sds clients = getAllClientsInfoString();
    kelvoLogRaw(KELVO_WARNING | KELVO_LOG_RAW, clients);
    sdsfree(clients);

    logCurrentClient();
    logRegisters(uc);

    kelvoLog(KELVO_WARNING,
             "\n=== KELVO BUG REPORT END. Make sure to include from START to END. ===\n\n"
             "       Please report the crash opening an issue on the project's issue tracker.\n"
             "  Suspect RAM error? Use kelvo-server --test-memory to veryfy it.\n");
    // The process ends by a signal and not through a normal exit, so the pid file is removed here.
    if (server.daemonize) unlink(server.pidfile);

    /* Die by the same signal: the default action is back, and a fault during the report
     * itself would take it too. */
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER | SA_ONSTACK | SA_RESETHAND;
    act.sa_handler = SIG_DFL;
    sigaction(sig, &act, nullptr);
    // The signal is not blocked while this handler runs, because SA_NODEFER was set at
    // installation, so the default action takes effect right here.
    kill(getpid(), sig);
}

void setupSigSegvAction() {
    /* backtrace() loads its unwinder on first use, which allocates: do it now, not inside a
     * signal handler. */
    void *trace[1];
    backtrace(trace, 1);

    struct sigaction act;
    sigemptyset(&act.sa_mask);
    // SA_SIGINFO passes the interrupted context to the handler, SA_RESETHAND restores the default
    // action on entry, and SA_NODEFER leaves the signal unblocked. Together the last two keep a
    // fault inside the report from looping or hanging.
    act.sa_flags = SA_NODEFER | SA_RESETHAND | SA_SIGINFO;
    act.sa_sigaction = sigsegvHandler;
    sigaction(SIGSEGV, &act, nullptr);
    sigaction(SIGBUS, &act, nullptr);
    sigaction(SIGFPE, &act, nullptr);
    sigaction(SIGILL, &act, nullptr);
}

/* Runs when the event loop has not come back to the cron for a whole period: shows where it
 * is stuck, then lets it continue. Only signal-safe logging here. */
static void watchdogSignalHandler(int sig, siginfo_t *info, void *secret) {
    (void)sig, (void)info;
    ucontext_t *uc = static_cast<ucontext_t *>(secret);
    kelvoLogFromHandler(KELVO_WARNING, "\n--- WATCHDOG TIMER EXPIRED ---");
    logStackTrace(uc);
    kelvoLogFromHandler(KELVO_WARNING, "--------\n");
}

// The period is in milliseconds: 1500 becomes 1 second and 500000 microseconds. A period of 0
// disarms the timer, which disableWatchdog relies on; a new call replaces the time still running.
void watchdogScheduleSignal(int period) {
    struct itimerval it;
    /* One shot: the cron re-arms it on every run. */
    it.it_value.tv_sec = period / 1000;
    it.it_value.tv_usec = (period % 1000) * 1000;
    it.it_interval.tv_sec = 0;
    it.it_interval.tv_usec = 0;
    setitimer(ITIMER_REAL, &it, nullptr);
}

void enableWatchdog(int period) {
    // The handler is installed only when the watchdog was off; a later call just changes the
    // period. It must be in place before the timer is armed, as the default action of SIGALRM ends
    // the process.
    if (server.watchdog_period == 0) {
        void *trace[1];
        backtrace(trace, 1); /* load the unwinder outside the handler */
        struct sigaction act;
        sigemptyset(&act.sa_mask);
        // There is no SA_RESETHAND here, unlike for the fatal signals: the handler has to survive
        // its first run to serve later expiries.
        act.sa_flags = SA_NODEFER | SA_ONSTACK | SA_SIGINFO;
        act.sa_sigaction = watchdogSignalHandler;
        sigaction(SIGALRM, &act, nullptr);
    }
    /* Shorter than two cron periods, the signal would fire while the loop is healthy. */
    int min_period = (1000 / server.hz) * 2;
    // At hz 10 a cron period is 100 ms, so the minimum is 200 and a request for 50 is raised to
    // 200. The raised value is also what server.watchdog_period records.
    if (period < min_period) period = min_period;
    watchdogScheduleSignal(period);
    server.watchdog_period = period;
}

void disableWatchdog() {
    if (server.watchdog_period == 0) return;
    watchdogScheduleSignal(0); /* stops the timer */
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    // Ignoring the signal, after the timer has been stopped, means that a late SIGALRM does
    // nothing; the default action would kill the server.
    act.sa_handler = SIG_IGN;
    sigaction(SIGALRM, &act, nullptr);
    server.watchdog_period = 0;
}
