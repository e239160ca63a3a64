/* t_string.cpp -- string commands and bit operations on strings used as bitmaps.
 *
 * A string value is raw (an sds) or integer-encoded and never longer than 512 MB: every
 * command that grows a string checks the final length first and refuses, unchanged, when
 * it would pass the limit. A stored string is changed in place only while its object is
 * raw and has a single owner; otherwise the key first gets a private raw copy, so that
 * argument vectors, reply lists and shared integers holding the old object never see it
 * change. Main thread only. */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kelvo.h"
// Runs the string commands for a client: a handler takes its arguments from c->argv, looks the key
// up, checks the type, reads or changes the value and queues the reply on c. The SET variants meet
// in setGenericCommand, MSET and MSETNX in msetGenericCommand, and the integer counters in
// incrDecrCommand, with flags and reply objects carrying the differences. Handlers that edit bytes
// in place first pass through dbUnshareStringValue, while GETRANGE, GETBIT and BITCOUNT read
// through stringObjectBytes without changing the stored encoding. Arguments are validated before
// the keyspace is changed, and a change is followed by a keyspace event and a bump of
// server.dirty.
static constexpr const char *KELVO_FILE = "t_string.c";

constexpr long long KELVO_STRING_MAX_SIZE = 512LL * 1024 * 1024; /* 536870912 bytes */
constexpr long long KELVO_BITMAP_MAX_OFFSET = 4294967295LL;      /* 2^32 - 1 bits: 512 MB */

constexpr int KELVO_SET_NO_FLAGS = 0;
constexpr int KELVO_SET_NX = 1 << 0; /* set only when the key does not exist */
constexpr int KELVO_SET_XX = 1 << 1; /* set only when the key exists */

constexpr int UNIT_SECONDS = 0;
constexpr int UNIT_MILLISECONDS = 1;

/* KELVO_OK when a string of size bytes is allowed; otherwise replies the size error. */
static int checkStringLength(kelvoClient *c, long long size) {
    // The limit itself is allowed: 536870912 bytes pass and 536870913 are refused. The error reply
    // is already queued on KELVO_ERR, so callers must return without replying again.
    if (size > KELVO_STRING_MAX_SIZE) {
        addReplyError(c, "string exceeds maximum allowed size (512MB)");
        return KELVO_ERR;
    }
    return KELVO_OK;
}

/* The bytes of a string object without allocating: raw objects give their sds, integer
 * ones their decimal text written into buf (at least 32 bytes). */
static const char *stringObjectBytes(robj *o, char *buf, size_t buflen, size_t *len) {
    // An integer-encoded object keeps the number in the ptr field itself, so ptr must not be
    // dereferenced here. A 64-bit value needs at most 20 characters with its sign, which fits the
    // 32-byte buffers of the callers.
    if (o->encoding == KELVO_ENCODING_INT) {
        *len = static_cast<size_t>(ll2string(buf, buflen, reinterpret_cast<long>(o->ptr)));
        return buf;
    }
    *len = sdslen(static_cast<sds>(o->ptr));
    // The result borrows the object's own memory, or buf in the integer case, so it is usable only
    // while both live and the object is not modified.
    return static_cast<const char *>(o->ptr);
}

/* The stored string of key as a private raw object, replacing the stored value by a copy
 * when it is shared or integer-encoded. */
static robj *dbUnshareStringValue(kelvoDb *db, robj *key, robj *o) {
    // Callers must go on with the returned pointer, because on the copying path the object passed
    // in has been replaced in the keyspace and may be freed.
    if (o->refcount == 1 && o->encoding == KELVO_ENCODING_RAW) return o;
    // Decoding may hand back the same raw object with one more reference, which would still be
    // shared. The bytes are therefore copied into a new object, and the reference taken here is
    // dropped once the copy exists.
    robj *decoded = getDecodedObject(o);
    robj *copy = createStringObject(static_cast<const char *>(decoded->ptr),
                                    sdslen(static_cast<sds>(decoded->ptr)));
    decrRefCount(decoded);
    dbOverwrite(db, key, copy); /* releases the old value; the expiry stays */
    return copy;
}

/* ------------------------------------------------------------------------------------------
 * SET family
 * ---------------------------------------------------------------------------------------- */

void setGenericCommand(kelvoClient *c, int flags, robj *key, robj *val, robj *expire, int unit,
                       robj *ok_reply, robj *abort_reply) {
    long long milliseconds = 0;

    // Without an expire object the whole time check is skipped. The parsed number starts in the
    // caller's unit and is turned into milliseconds inside the condition below.
    if (expire) {
        if (getLongLongFromObjectOrReply(c, expire, &milliseconds, nullptr) != KELVO_OK) return;
        /* A time that cannot be expressed as an absolute millisecond count would wrap into
         * the past and delete the key at once: refuse it like a non-positive one. */
        long long now = mstime();
        // The order of these tests matters: the sign is checked first, then seconds are multiplied
        // in place, and the last test sees milliseconds for both units. For example, EX
        // 9223372036854776 times 1000 exceeds 9223372036854775807 and is refused, while EX 10
        // continues as 10000.
        if (milliseconds <= 0 ||
            (unit == UNIT_SECONDS && __builtin_mul_overflow(milliseconds, 1000LL, &milliseconds)) ||
            milliseconds > LLONG_MAX - now) {
            // SET with EX or PX, SETEX and PSETEX share this path, so the text names SETEX for all
            // of them.
            addReplyError(c, "invalid expire time in SETEX");
            return;
        }
    }

    // Both conditions are tested before anything is written. With NX and XX given together, one of
    // the two tests holds whether or not the key exists, so such a SET stores nothing and gets the
    // abort reply.
    if (((flags & KELVO_SET_NX) && lookupKeyWrite(c->db, key) != nullptr) ||
        ((flags & KELVO_SET_XX) && lookupKeyWrite(c->db, key) == nullptr)) {
        // A null reply argument selects the default: SET answers the null bulk here and OK on
        // success, whereas SETNX passes its own 0 and 1.
        addReply(c, abort_reply ? abort_reply : shared.nullbulk);
        return;
    }
    setKey(c->db, key, val);
    server.dirty++;
    // The relative time is added to the clock here because setExpire is given an absolute time in
    // milliseconds.
    if (expire) setExpire(c->db, key, mstime() + milliseconds);
    notifyKeyspaceEvent(KELVO_NOTIFY_STRING, "set", key, c->db->id);
    if (expire) notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "expire", key, c->db->id);
    addReply(c, ok_reply ? ok_reply : shared.ok);
}

/* SET key value [NX] [XX] [EX seconds] [PX milliseconds] */
void setCommand(kelvoClient *c) {
    robj *expire = nullptr;
    int unit = UNIT_SECONDS;
    int flags = KELVO_SET_NO_FLAGS;

    // Options start after the command name, key and value, and may come in any order. A repeated
    // or second time option replaces the earlier one: EX 10 PX 500 ends with 500 milliseconds.
    for (int j = 3; j < c->argc; j++) {
        const char *a = static_cast<const char *>(c->argv[j]->ptr);
        // Null for the last argument, so that a trailing EX or PX without its number falls through
        // to the syntax error instead of reading past argv.
        robj *next = (j == c->argc - 1) ? nullptr : c->argv[j + 1];
        // The encoding is tested before the text comparison because an integer-encoded argument
        // has a number in ptr, not characters.
        if (c->argv[j]->encoding == KELVO_ENCODING_RAW && !strcasecmp(a, "nx")) {
            flags |= KELVO_SET_NX;
        } else if (c->argv[j]->encoding == KELVO_ENCODING_RAW && !strcasecmp(a, "xx")) {
            flags |= KELVO_SET_XX;
        } else if (c->argv[j]->encoding == KELVO_ENCODING_RAW && !strcasecmp(a, "ex") && next) {
            unit = UNIT_SECONDS;
            expire = next;
            // Skips the number just taken, which would otherwise be parsed as an option and
            // rejected.
            j++;
        } else if (c->argv[j]->encoding == KELVO_ENCODING_RAW && !strcasecmp(a, "px") && next) {
            unit = UNIT_MILLISECONDS;
            expire = next;
            j++;
        } else {
            addReply(c, shared.syntaxerr);
            return;
        }
    }
    // Encoding may return a different object, so the result goes back into argv, which keeps the
    // argument vector owning the value that is passed on. It is done after option parsing, so a
    // syntax error costs no encoding.
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    setGenericCommand(c, flags, c->argv[1], c->argv[2], expire, unit, nullptr, nullptr);
}

// Reports through the integers 1 and 0 whether the value was stored. The unit argument is
// irrelevant because no expire object is passed.
void setnxCommand(kelvoClient *c) {
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    setGenericCommand(c, KELVO_SET_NX, c->argv[1], c->argv[2], nullptr, 0, shared.cone,
                      shared.czero);
}

// The argument order differs from SET: the time is argv[2] and the value argv[3], so it is argv[3]
// that gets encoded.
void setexCommand(kelvoClient *c) {
    c->argv[3] = tryObjectEncoding(c->argv[3]);
    setGenericCommand(c, KELVO_SET_NO_FLAGS, c->argv[1], c->argv[3], c->argv[2], UNIT_SECONDS,
                      nullptr, nullptr);
}

void psetexCommand(kelvoClient *c) {
    c->argv[3] = tryObjectEncoding(c->argv[3]);
    setGenericCommand(c, KELVO_SET_NO_FLAGS, c->argv[1], c->argv[3], c->argv[2], UNIT_MILLISECONDS,
                      nullptr, nullptr);
}

/* KELVO_ERR when the key holds another type (the error is sent); otherwise the value or the
 * null bulk is sent. */
static int getGenericCommand(kelvoClient *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.nullbulk);
    // The lookup has already sent the null bulk, and a missing key counts as success, which lets
    // GETSET go on to create it.
    if (o == nullptr) return KELVO_OK;
    if (o->type != KELVO_STRING) {
        addReply(c, shared.wrongtypeerr);
        return KELVO_ERR;
    }
    addReplyBulk(c, o);
    return KELVO_OK;
}

void getCommand(kelvoClient *c) {
    getGenericCommand(c);
}

// The old value is queued as the reply before setKey replaces it. On a wrong type the error is
// already sent and the key stays as it was.
void getsetCommand(kelvoClient *c) {
    if (getGenericCommand(c) == KELVO_ERR) return;
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    setKey(c->db, c->argv[1], c->argv[2]);
    notifyKeyspaceEvent(KELVO_NOTIFY_STRING, "set", c->argv[1], c->db->id);
    server.dirty++;
}

void mgetCommand(kelvoClient *c) {
    // The element count is announced first, so the loop must emit exactly one element per key. A
    // key of another type therefore yields a null bulk rather than an error in the middle of the
    // reply.
    addReplyMultiBulkLen(c, c->argc - 1);
    for (int j = 1; j < c->argc; j++) {
        robj *o = lookupKeyRead(c->db, c->argv[j]);
        if (o == nullptr || o->type != KELVO_STRING)
            addReply(c, shared.nullbulk);
        else
            addReplyBulk(c, o);
    }
}

// A nonzero nx makes the command all or nothing: the stored pairs are either all of them or none.
static void msetGenericCommand(kelvoClient *c, int nx) {
    // The command name plus whole pairs gives an odd count: MSET a 1 b 2 has argc 5, and an even
    // argc means a key without a value.
    if ((c->argc % 2) == 0) {
        addReplyError(c, "wrong number of arguments for MSET");
        return;
    }
    // Existence is checked for every key in a separate pass before the first store. Merging this
    // with the storing loop would leave earlier pairs written when a later key turns out to exist.
    if (nx) {
        for (int j = 1; j < c->argc; j += 2) {
            if (lookupKeyWrite(c->db, c->argv[j]) != nullptr) {
                addReply(c, shared.czero);
                return;
            }
        }
    }
    // Pairs are stored from left to right, so for a repeated key the last value stays. Each pair
    // counts as a change: MSET a 1 a 2 adds 2 to server.dirty.
    for (int j = 1; j < c->argc; j += 2) {
        c->argv[j + 1] = tryObjectEncoding(c->argv[j + 1]);
        setKey(c->db, c->argv[j], c->argv[j + 1]);
        notifyKeyspaceEvent(KELVO_NOTIFY_STRING, "set", c->argv[j], c->db->id);
    }
    server.dirty += (c->argc - 1) / 2;
    addReply(c, nx ? shared.cone : shared.ok);
}

void msetCommand(kelvoClient *c) {
    msetGenericCommand(c, 0);
}

void msetnxCommand(kelvoClient *c) {
    msetGenericCommand(c, 1);
}

/* ------------------------------------------------------------------------------------------
 * Ranges, length and append
 * ---------------------------------------------------------------------------------------- */

void setrangeCommand(kelvoClient *c) {
    robj *key = c->argv[1];
    sds value = static_cast<sds>(c->argv[3]->ptr); /* request arguments are raw */
    long long vlen = static_cast<long long>(sdslen(value));
    long offset;

    if (getLongFromObjectOrReply(c, c->argv[2], &offset, nullptr) != KELVO_OK) return;
    if (offset < 0) {
        addReplyError(c, "offset is out of range");
        return;
    }

    robj *o = lookupKeyWrite(c->db, key);
    if (o == nullptr) {
        // An empty value writes nothing, whatever the offset: a missing key is not created, and an
        // existing string is not padded but just reports its length.
        if (vlen == 0) {
            addReply(c, shared.czero);
            return;
        }
        /* offset alone may already pass the limit; compare without adding first */
        if (checkStringLength(c, offset > KELVO_STRING_MAX_SIZE ? offset : offset + vlen) !=
            KELVO_OK)
            return;
        o = createObject(KELVO_STRING, sdsempty());
        dbAdd(c->db, key, o);
    } else {
        // The type must be checked before the length is read or the value unshared, since both
        // treat the object as a string.
        if (checkType(c, o, KELVO_STRING)) return;
        if (vlen == 0) {
            addReplyLongLong(c, static_cast<long long>(stringObjectLen(o)));
            return;
        }
        if (checkStringLength(c, offset > KELVO_STRING_MAX_SIZE ? offset : offset + vlen) !=
            KELVO_OK)
            return;
        o = dbUnshareStringValue(c->db, key, o);
    }

    // Growing fills the gap with zero bytes and leaves a string that is already long enough alone.
    // Writing "ab" at offset 5 into "xyz" gives length 7, with bytes 3 and 4 zero. The buffer may
    // move, so the returned pointer must be stored before the copy.
    o->ptr = sdsgrowzero(static_cast<sds>(o->ptr), static_cast<size_t>(offset + vlen));
    memcpy(static_cast<char *>(o->ptr) + offset, value, static_cast<size_t>(vlen));
    signalModifiedKey(c->db, key);
    notifyKeyspaceEvent(KELVO_NOTIFY_STRING, "setrange", key, c->db->id);
    server.dirty++;
    addReplyLongLong(c, static_cast<long long>(sdslen(static_cast<sds>(o->ptr))));
}

/* Applies the range rules shared by GETRANGE and BITCOUNT to a string of n bytes: negative
 * indexes count from the end, then clamp into [0, n - 1]. false when the range is empty. */
static bool normaliseRange(long *start, long *end, long n) {
    // With n = 5, the range -3 to -1 becomes 2 to 4, and -100 to 2 becomes 0 to 2 after clamping.
    if (*start < 0) *start += n;
    if (*end < 0) *end += n;
    if (*start < 0) *start = 0;
    if (*end < 0) *end = 0;
    // For an empty string this makes end -1, which is why n > 0 is part of the result. When the
    // result is true, both indexes lie inside the string and callers may use them without further
    // checks.
    if (*end >= n) *end = n - 1;
    return n > 0 && *start <= *end;
}

void getrangeCommand(kelvoClient *c) {
    long start, end;
    if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != KELVO_OK) return;
    if (getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != KELVO_OK) return;

    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptybulk);
    if (o == nullptr || checkType(c, o, KELVO_STRING)) return;

    // Backs the text of an integer-encoded value; str may point into it, so it has to stay in
    // scope until the reply has been added.
    char buf[32];
    size_t len;
    const char *str = stringObjectBytes(o, buf, sizeof(buf), &len);
    if (!normaliseRange(&start, &end, static_cast<long>(len))) {
        addReply(c, shared.emptybulk);
        return;
    }
    // Both ends are inclusive, hence the added one: 2 to 4 sends three bytes.
    addReplyBulkCBuffer(c, str + start, static_cast<size_t>(end - start + 1));
}

void strlenCommand(kelvoClient *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, KELVO_STRING)) return;
    addReplyLongLong(c, static_cast<long long>(stringObjectLen(o)));
}

void appendCommand(kelvoClient *c) {
    robj *key = c->argv[1];
    size_t totlen;

    robj *o = lookupKeyWrite(c->db, key);
    if (o == nullptr) {
        // A missing key simply takes the argument as its value, possibly integer-encoded. A later
        // append turns that into a raw string through dbUnshareStringValue.
        c->argv[2] = tryObjectEncoding(c->argv[2]);
        dbAdd(c->db, key, c->argv[2]);
        // The object is now held by both the keyspace and argv, so it needs a second reference.
        // Without it, releasing the arguments would free the stored value.
        incrRefCount(c->argv[2]);
        totlen = stringObjectLen(c->argv[2]);
    } else {
        if (checkType(c, o, KELVO_STRING)) return;
        robj *append = c->argv[2];
        // The combined length is checked before unsharing, so a refused append leaves the stored
        // object and its encoding alone.
        if (checkStringLength(c, static_cast<long long>(stringObjectLen(o)) +
                                     static_cast<long long>(stringObjectLen(append))) != KELVO_OK)
            return;
        o = dbUnshareStringValue(c->db, key, o);
        char buf[32];
        size_t alen;
        const char *abytes = stringObjectBytes(append, buf, sizeof(buf), &alen);
        // The append may reallocate the string, so ptr has to be replaced by the returned pointer
        // before its length is read.
        o->ptr = sdscatlen(static_cast<sds>(o->ptr), abytes, alen);
        totlen = sdslen(static_cast<sds>(o->ptr));
    }
    signalModifiedKey(c->db, key);
    notifyKeyspaceEvent(KELVO_NOTIFY_STRING, "append", key, c->db->id);
    server.dirty++;
    addReplyLongLong(c, static_cast<long long>(totlen));
}

/* ------------------------------------------------------------------------------------------
 * Counters
 * ---------------------------------------------------------------------------------------- */

/* Stores value at key, which holds o (or nothing): in place when o is a private integer
 * object outside the shared range, so that a busy counter allocates nothing. */
static robj *storeCounter(kelvoClient *c, robj *key, robj *o, long long value) {
    // A second holder of the object would see the number change under it, so the in-place path
    // needs a reference count of exactly 1. Values from 0 to KELVO_SHARED_INTEGERS - 1 take the
    // other path, where the object comes from createStringObjectFromLongLong.
    if (o && o->refcount == 1 && o->encoding == KELVO_ENCODING_INT &&
        (value < 0 || value >= KELVO_SHARED_INTEGERS)) {
        o->ptr = reinterpret_cast<void *>(static_cast<long>(value));
        return o;
    }
    // The reference returned here passes to the keyspace, so the caller must not release the
    // object it gets back.
    robj *n = createStringObjectFromLongLong(value);
    if (o)
        dbOverwrite(c->db, key, n);
    else
        dbAdd(c->db, key, n);
    return n;
}

/* INCR/DECR/INCRBY/DECRBY: adds (or, with subtract, takes away) amount, judging overflow by
 * the true result so that DECRBY of the most negative number is neither negated nor wrapped. */
static void incrDecrCommand(kelvoClient *c, long long amount, bool subtract) {
    long long value, result;

    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o != nullptr && checkType(c, o, KELVO_STRING)) return;
    // A string that does not parse as a 64-bit integer ends the command here with the error
    // already sent, before anything is stored.
    if (getLongLongFromObjectOrReply(c, o, &value, nullptr) != KELVO_OK) return;

    // Subtracting directly handles the extreme amount correctly: -1 minus -9223372036854775808 is
    // 9223372036854775807 and is stored, while 0 minus the same amount does not fit and is
    // refused.
    bool overflow = subtract ? __builtin_sub_overflow(value, amount, &result)
                             : __builtin_add_overflow(value, amount, &result);
    if (overflow) {
        addReplyError(c, "increment or decrement would overflow");
        return;
    }
    robj *n = storeCounter(c, c->argv[1], o, result);
    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_STRING, "incrby", c->argv[1], c->db->id);
    server.dirty++;
    // The integer reply is sent as three pieces, the colon, the digits of the stored object and
    // the line end, which allows that object to be used without formatting the number again.
    addReply(c, shared.colon);
    addReply(c, n);
    addReply(c, shared.crlf);
}

void incrCommand(kelvoClient *c) {
    incrDecrCommand(c, 1, false);
}

void decrCommand(kelvoClient *c) {
    incrDecrCommand(c, 1, true);
}

// The amount is parsed before the key is looked up, so a malformed amount is reported even when
// the key holds another type.
void incrbyCommand(kelvoClient *c) {
    long long incr;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &incr, nullptr) != KELVO_OK) return;
    incrDecrCommand(c, incr, false);
}

void decrbyCommand(kelvoClient *c) {
    long long decr;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &decr, nullptr) != KELVO_OK) return;
    incrDecrCommand(c, decr, true);
}

// Both operands are parsed and the sum is checked before the store, so a failure leaves the old
// value in place. The stored number is parsed first, and its error wins when both are malformed.
void incrbyfloatCommand(kelvoClient *c) {
    long double incr, value;

    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o != nullptr && checkType(c, o, KELVO_STRING)) return;
    if (getLongDoubleFromObjectOrReply(c, o, &value, nullptr) != KELVO_OK ||
        getLongDoubleFromObjectOrReply(c, c->argv[2], &incr, nullptr) != KELVO_OK)
        return;

    value += incr;
    if (std::isnan(value) || std::isinf(value)) {
        addReplyError(c, "increment would produce NaN or Infinity");
        return;
    }
    // The result is stored as text made from the long double, and this one object then serves as
    // the stored value, the reply and the rewritten argument.
    robj *n = createStringObjectFromLongDouble(value);
    if (o)
        dbOverwrite(c->db, c->argv[1], n);
    else
        dbAdd(c->db, c->argv[1], n);
    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_STRING, "incrbyfloat", c->argv[1], c->db->id);
    server.dirty++;
    addReplyBulk(c, n);

    /* Replicas and the append-only file get the stored text, never the addition: their
     * floating point may round differently. */
    robj *set = createStringObject("SET", 3);
    // Turns the argument vector from INCRBYFLOAT key increment into SET key result. The rewrite
    // holds its own reference to the new argument, so the one from creation is dropped right
    // after.
    rewriteClientCommandArgument(c, 0, set);
    decrRefCount(set);
    // This has to come after the increment was parsed from argv[2], since it replaces that
    // argument.
    rewriteClientCommandArgument(c, 2, n);
}

/* ------------------------------------------------------------------------------------------
 * Bit operations
 * ---------------------------------------------------------------------------------------- */

/* Bit counts of every byte value, for the tail that the word loop leaves. */
static constexpr unsigned char kBitsInByte[256] = {
#define B2(n) n, n + 1, n + 1, n + 2
#define B4(n) B2(n), B2(n + 1), B2(n + 1), B2(n + 2)
#define B6(n) B4(n), B4(n + 1), B4(n + 1), B4(n + 2)
    B6(0), B6(1), B6(1), B6(2)
#undef B6
#undef B4
#undef B2
};
// Spot checks at compile time that the macros expand to the right table. Each macro level adds two
// bits, whose four values contribute 0, 1, 1 and 2 set bits to the count.
static_assert(kBitsInByte[0] == 0 && kBitsInByte[0x55] == 4 && kBitsInByte[0xFF] == 8 &&
              kBitsInByte[0x80] == 1 && kBitsInByte[0x7F] == 7);

// Counts set bits by summing neighbouring fields of 2, 4 and then 8 bits; the multiplication adds
// the four byte sums into the top byte. For 0xFF the steps give 0xAA, 0x44 and 0x08, and the top
// byte of 0x08080808 is 8. The largest sum, 32, fits a byte.
static inline uint32_t popcountWord(uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    return (((x + (x >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// Takes 16 bytes per round and looks up the remaining 0 to 15 one by one, so 35 bytes make two
// rounds and three lookups. A count of zero or less reads nothing and returns 0.
size_t kelvoPopcount(const void *s, long count) {
    const unsigned char *p = static_cast<const unsigned char *>(s);
    size_t bits = 0;
    while (count >= 16) {
        uint32_t w[4];
        memcpy(w, p, sizeof(w)); /* no alignment assumed; byte order does not matter */
        bits += popcountWord(w[0]) + popcountWord(w[1]) + popcountWord(w[2]) + popcountWord(w[3]);
        p += 16;
        count -= 16;
    }
    while (count-- > 0)
        bits += kBitsInByte[*p++];
    return bits;
}

/* Parses a bit offset of SETBIT/GETBIT: 0 to 2^32 - 1, else the offset error. */
static int getBitOffsetFromArgument(kelvoClient *c, robj *o, size_t *offset) {
    static const char *err = "bit offset is not an integer or out of range";
    long long loffset;
    if (getLongLongFromObjectOrReply(c, o, &loffset, err) != KELVO_OK) return KELVO_ERR;
    // This bound also keeps SETBIT inside the string limit: the largest offset, 4294967295, falls
    // in byte 536870911, so the string grows to at most 536870912 bytes and needs no separate
    // length check.
    if (loffset < 0 || loffset > KELVO_BITMAP_MAX_OFFSET) {
        addReplyError(c, err);
        return KELVO_ERR;
    }
    *offset = static_cast<size_t>(loffset);
    return KELVO_OK;
}

void setbitCommand(kelvoClient *c) {
    static const char *err = "bit is not an integer or out of range";
    size_t bitoffset;
    long on;

    if (getBitOffsetFromArgument(c, c->argv[2], &bitoffset) != KELVO_OK) return;
    if (getLongFromObjectOrReply(c, c->argv[3], &on, err) != KELVO_OK) return;
    // Every bit except the lowest must be clear, which leaves 0 and 1; 2 and -1 are refused. The
    // check precedes the lookup so that a bad bit does not create the key.
    if (on & ~1L) {
        addReplyError(c, err);
        return;
    }

    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == nullptr) {
        o = createObject(KELVO_STRING, sdsempty());
        dbAdd(c->db, c->argv[1], o);
    } else {
        if (checkType(c, o, KELVO_STRING)) return;
        o = dbUnshareStringValue(c->db, c->argv[1], o);
    }

    size_t byte = bitoffset >> 3;
    // The string is extended even when the bit being written is 0. The new bytes are zero, so a
    // bit beyond the old end reads as 0 below.
    o->ptr = sdsgrowzero(static_cast<sds>(o->ptr), byte + 1);
    unsigned char *bytes = reinterpret_cast<unsigned char *>(o->ptr);
    int bit = 7 - static_cast<int>(bitoffset & 0x7); /* bit 0 is the first byte's MSB */
    // The old bit is the reply, so it must be read before the byte is rewritten. Offset 10, for
    // example, is byte 1 and shift 5, mask 0x20.
    int bitval = (bytes[byte] >> bit) & 1;
    // Clears the target bit first and then puts in the new value, so the same expression serves
    // both 0 and 1 and keeps the other seven bits.
    bytes[byte] = static_cast<unsigned char>((bytes[byte] & ~(1 << bit)) | (on << bit));

    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_STRING, "setbit", c->argv[1], c->db->id);
    server.dirty++;
    addReply(c, bitval ? shared.cone : shared.czero);
}

void getbitCommand(kelvoClient *c) {
    size_t bitoffset;
    if (getBitOffsetFromArgument(c, c->argv[2], &bitoffset) != KELVO_OK) return;

    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, KELVO_STRING)) return;

    char buf[32];
    size_t len;
    const char *bytes = stringObjectBytes(o, buf, sizeof(buf), &len);
    size_t byte = bitoffset >> 3;
    int bitval = 0;
    // An offset past the end reads as 0 and does not extend the string, unlike SETBIT.
    if (byte < len)
        bitval = (static_cast<unsigned char>(bytes[byte]) >> (7 - (bitoffset & 0x7))) & 1;
    addReply(c, bitval ? shared.cone : shared.czero);
}

enum bitopOp { BITOP_AND, BITOP_OR, BITOP_XOR, BITOP_NOT };

/* One 64-bit word of src at byte j, whatever its alignment. */
static inline uint64_t bitopLoad(const unsigned char *src, size_t j) {
    uint64_t w;
    // Copying through memcpy allows any address, where dereferencing a cast pointer would require
    // 8-byte alignment.
    memcpy(&w, src + j, sizeof(w));
    return w;
}

/* BITOP operation destkey key [key ...] */
void bitopCommand(kelvoClient *c) {
    const char *opname = static_cast<const char *>(c->argv[1]->ptr);
    bitopOp op;

    // An integer-encoded name has no characters to compare, so it is rejected before opname is
    // read.
    if (c->argv[1]->encoding != KELVO_ENCODING_RAW) {
        addReply(c, shared.syntaxerr);
        return;
    }
    if (!strcasecmp(opname, "and"))
        op = BITOP_AND;
    else if (!strcasecmp(opname, "or"))
        op = BITOP_OR;
    else if (!strcasecmp(opname, "xor"))
        op = BITOP_XOR;
    else if (!strcasecmp(opname, "not"))
        op = BITOP_NOT;
    else {
        addReply(c, shared.syntaxerr);
        return;
    }
    robj *targetkey = c->argv[2];
    int numkeys = c->argc - 3;
    if (op == BITOP_NOT && numkeys != 1) {
        addReplyError(c, "BITOP NOT must be called with a single source key.");
        return;
    }

    /* One allocation holds the three per-source arrays. */
    size_t each = sizeof(robj *) + sizeof(unsigned char *) + sizeof(long);
    // Allocated after the argument checks, so those early returns have nothing to free. From here
    // on, each way out has to release it.
    char *scratch = static_cast<char *>(zmalloc(each * static_cast<size_t>(numkeys)));
    robj **objects = reinterpret_cast<robj **>(scratch);
    const unsigned char **src = reinterpret_cast<const unsigned char **>(
        scratch + sizeof(robj *) * static_cast<size_t>(numkeys));
    long *len = reinterpret_cast<long *>(scratch + (sizeof(robj *) + sizeof(unsigned char *)) *
                                                       static_cast<size_t>(numkeys));
    long maxlen = 0, minlen = 0;

    for (int j = 0; j < numkeys; j++) {
        robj *o = lookupKeyRead(c->db, c->argv[j + 3]);
        if (o == nullptr) {
            objects[j] = nullptr;
            src[j] = nullptr;
            len[j] = 0;
            // A missing source counts as an empty string. The zero stays the minimum for the rest
            // of the loop, because no length is below it, and it turns the word loop off.
            minlen = 0;
            continue;
        }
        if (o->type != KELVO_STRING) {
            // Only the sources before j have been decoded, and missing ones are null, so exactly
            // the references taken so far are returned.
            for (int k = 0; k < j; k++)
                if (objects[k]) decrRefCount(objects[k]);
            zfree(scratch);
            addReply(c, shared.wrongtypeerr);
            return;
        }
        // The decoded reference keeps the bytes behind src[j] valid until the result is complete.
        // For an integer value it is the decimal text whose bits are combined.
        objects[j] = getDecodedObject(o);
        src[j] = reinterpret_cast<const unsigned char *>(objects[j]->ptr);
        len[j] = static_cast<long>(sdslen(static_cast<sds>(objects[j]->ptr)));
        if (len[j] > maxlen) maxlen = len[j];
        if (j == 0 || len[j] < minlen) minlen = len[j];
    }

    sds res = nullptr;
    // The result is as long as the longest source. If all are missing or empty, nothing is
    // allocated and the destination is deleted further down.
    if (maxlen) {
        res = sdsnewlen(nullptr, static_cast<size_t>(maxlen));
        unsigned char *out = reinterpret_cast<unsigned char *>(res);
        long j = 0;

        /* Where every source has data, whole words at a time. */
        if (minlen >= 32 && numkeys <= 16) {
            // The output is seeded with the first source, which is why the combining loop below
            // starts with source 1.
            memcpy(out, src[0], static_cast<size_t>(minlen));
            // Handles full 32-byte blocks and leaves j at the first byte not done. With minlen 70
            // it covers bytes 0 to 63, and the byte loop continues from 64.
            for (; j + 32 <= minlen; j += 32) {
                uint64_t w[4];
                for (int k = 0; k < 4; k++)
                    w[k] = bitopLoad(out, static_cast<size_t>(j) + 8 * k);
                if (op == BITOP_NOT) {
                    for (auto &x : w)
                        x = ~x;
                } else {
                    for (int i = 1; i < numkeys; i++) {
                        for (int k = 0; k < 4; k++) {
                            uint64_t s = bitopLoad(src[i], static_cast<size_t>(j) + 8 * k);
                            if (op == BITOP_AND)
                                w[k] &= s;
                            else if (op == BITOP_OR)
                                w[k] |= s;
                            else
                                w[k] ^= s;
                        }
                    }
                }
                memcpy(out + j, w, sizeof(w));
            }
        }

        /* The rest byte by byte; a source that has ended contributes zeros. */
        for (; j < maxlen; j++) {
            // Treating ended sources as zeros means that AND gives 0 beyond the shortest source,
            // while OR and XOR keep what the longer ones hold.
            unsigned char output = (len[0] <= j) ? 0 : src[0][j];
            if (op == BITOP_NOT) output = static_cast<unsigned char>(~output);
            for (int i = 1; i < numkeys; i++) {
                unsigned char byte = (len[i] <= j) ? 0 : src[i][j];
                switch (op) {
                case BITOP_AND:
                    output &= byte;
                    break;
                case BITOP_OR:
                    output |= byte;
                    break;
                case BITOP_XOR:
                    output ^= byte;
                    break;
                case BITOP_NOT:
                    break;
                }
            }
            out[j] = output;
        }
    }

    // The sources are released only after the result is finished, and the destination is written
    // after that, so the destination key may also be one of the sources.
    for (int j = 0; j < numkeys; j++)
        if (objects[j]) decrRefCount(objects[j]);
    zfree(scratch);

    if (maxlen) {
        robj *o = createObject(KELVO_STRING, res);
        setKey(c->db, targetkey, o);
        notifyKeyspaceEvent(KELVO_NOTIFY_STRING, "set", targetkey, c->db->id);
        // setKey holds a reference of its own, so the one from createObject is given up here;
        // dbAdd, by contrast, takes over the reference of its caller.
        decrRefCount(o);
    } else if (dbDelete(c->db, targetkey)) {
        signalModifiedKey(c->db, targetkey);
        notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", targetkey, c->db->id);
    }
    server.dirty++;
    addReplyLongLong(c, maxlen);
}

/* BITCOUNT key [start end] */
void bitcountCommand(kelvoClient *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, KELVO_STRING)) return;

    // An integer-encoded value is counted over its decimal text: the value 1 is the byte 0x31,
    // which has three bits set.
    char buf[32];
    size_t len;
    const char *bytes = stringObjectBytes(o, buf, sizeof(buf), &len);
    long n = static_cast<long>(len), start, end;

    if (c->argc == 4) {
        if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != KELVO_OK) return;
        if (getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != KELVO_OK) return;
        if (!normaliseRange(&start, &end, n)) {
            addReply(c, shared.czero);
            return;
        }
    } else if (c->argc == 2) {
        start = 0;
        end = n - 1;
        if (n == 0) {
            addReply(c, shared.czero);
            return;
        }
    } else {
        // A start without an end, or extra arguments, ends here. As the lookup comes first, a
        // missing key answers 0 before the argument count is examined.
        addReply(c, shared.syntaxerr);
        return;
    }
    addReplyLongLong(c, static_cast<long long>(kelvoPopcount(bytes + start, end - start + 1)));
}
