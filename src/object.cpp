/* object.cpp -- value objects: creation, release, string encodings and number parsing.
 *
 * Ownership rules are in kelvo.h. Strings carry either a private sds (raw) or the integer
 * itself in `ptr` (int); every other type holds one container whose layout the encoding
 * names. The shared integers 0..9999 carry KELVO_SHARED_REFCOUNT and are never released. */
#include "kelvo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "intset.h"
#include "ziplist.h"

// Builds reference-counted values, frees them with their last reference, and reads text and
// numbers out of strings whichever way they are stored. Constructors go through createObject and
// then set the encoding; decrRefCount later picks the release routine from type and encoding, so
// both must match what ptr holds. tryObjectEncoding turns decimal text into an integer, and
// getDecodedObject goes the other way for code that needs bytes. The number parsers return a
// status, and their OrReply forms also send the client an error. The closing functions let a dict
// use objects as keys.
static constexpr const char *KELVO_FILE = "object.c";

// The new object takes over ptr without copying it and starts with one reference, owned by the
// caller. The encoding is set to raw, so a constructor for another layout must overwrite it before
// the object is used or released.
robj *createObject(unsigned type, void *ptr) {
    robj *o = static_cast<robj *>(zmalloc(sizeof(*o)));
    o->type = type;
    o->notused = 0;
    o->encoding = KELVO_ENCODING_RAW;
    o->ptr = ptr;
    o->refcount = 1;
    o->lru = server.lruclock;
    return o;
}

// The length is explicit, so the bytes may include NULs.
robj *createStringObject(const char *ptr, size_t len) {
    return createObject(KELVO_STRING, sdsnewlen(ptr, len));
}

// Values from 0 to 9999 return a shared object, others a new one with the number stored in the
// pointer itself. The caller releases either in the same way but must not modify the result, since
// it may be shared.
robj *createStringObjectFromLongLong(long long value) {
    if (value >= 0 && value < KELVO_SHARED_INTEGERS) {
        robj *o = shared.integers[value];
        incrRefCount(o);
        return o;
    }
    robj *o = createObject(KELVO_STRING, nullptr);
    o->encoding = KELVO_ENCODING_INT;
    o->ptr = reinterpret_cast<void *>(static_cast<intptr_t>(value));
    return o;
}

robj *createStringObjectFromLongDouble(long double value) {
    char buf[256];
    /* Fixed notation needs more than the buffer for magnitudes of about 1e236 and up (and
     * for infinities the text is short anyway): those use the exponent form, which always
     * fits, so the text is never cut. */
    int len;
    // Below 1e200 the fixed form has at most 200 digits, a sign, a point and 17 decimals, 219
    // characters in all, which fits the buffer.
    if (std::isfinite(value) && fabsl(value) < 1e200L) {
        len = snprintf(buf, sizeof(buf), "%.17Lf", value);
    } else {
        len = snprintf(buf, sizeof(buf), "%.17Lg", value);
    }
    // A formatting error yields an empty string instead of a negative length reaching memchr.
    if (len < 0) len = 0;
    if (len >= (int)sizeof(buf)) len = sizeof(buf) - 1;
    // Trailing zeros may go only after a decimal point and without an exponent: trimming
    // "1.5e+200" would leave "1.5e+2". In fixed form 3.5 is printed with 17 decimals and comes out
    // as "3.5".
    if (memchr(buf, '.', len) != nullptr && memchr(buf, 'e', len) == nullptr) {
        char *p = buf + len - 1;
        while (*p == '0') {
            p--;
            len--;
        }
        // For a whole number such as 5 the loop eats every decimal and stops at the point, which
        // is dropped too, leaving "5". The point also keeps the loop away from the zeros of 100.
        if (*p == '.') len--;
    }
    return createStringObject(buf, len);
}

// Gives a private copy with its own single reference, for a caller that wants to modify the
// string. Integer-encoded input fails the assertion, as its ptr is not an sds to copy.
robj *dupStringObject(robj *o) {
    kelvoAssertWithInfo(nullptr, o, o->encoding == KELVO_ENCODING_RAW);
    return createStringObject(static_cast<const char *>(o->ptr), sdslen(static_cast<sds>(o->ptr)));
}

robj *createListObject() {
    list *l = listCreate();
    robj *o = createObject(KELVO_LIST, l);
    // Elements are counted objects, so releasing the list must drop one reference for each;
    // without this hook they would leak.
    listSetFreeMethod(l, decrRefCountVoid);
    o->encoding = KELVO_ENCODING_LINKEDLIST;
    return o;
}

robj *createZiplistObject() {
    // A ziplist holds its elements inside one block, so no free hook is needed and release is a
    // single zfree.
    robj *o = createObject(KELVO_LIST, ziplistNew());
    o->encoding = KELVO_ENCODING_ZIPLIST;
    return o;
}

robj *createSetObject() {
    robj *o = createObject(KELVO_SET, dictCreate(&setDictType, nullptr));
    o->encoding = KELVO_ENCODING_HT;
    return o;
}

robj *createIntsetObject() {
    // The compact form for sets, one block like the ziplist; freeSetObject tells it from the hash
    // table by the encoding alone.
    robj *o = createObject(KELVO_SET, intsetNew());
    o->encoding = KELVO_ENCODING_INTSET;
    return o;
}

robj *createHashObject() {
    // Hashes start compact. freeHashObject also accepts a hash table, so code that converts the
    // layout must change ptr and encoding together.
    robj *o = createObject(KELVO_HASH, ziplistNew());
    o->encoding = KELVO_ENCODING_ZIPLIST;
    return o;
}

robj *createZsetZiplistObject() {
    robj *o = createObject(KELVO_ZSET, ziplistNew());
    o->encoding = KELVO_ENCODING_ZIPLIST;
    return o;
}

void freeStringObject(robj *o) {
    // With the integer encoding ptr is the number, not an address, and must not reach sdsfree.
    if (o->encoding == KELVO_ENCODING_RAW) sdsfree(static_cast<sds>(o->ptr));
}

// Frees the container only; decrRefCount frees the object around it. A linked list releases its
// elements through the hook set in createListObject, while a ziplist is one block.
void freeListObject(robj *o) {
    switch (o->encoding) {
    case KELVO_ENCODING_LINKEDLIST:
        listRelease(static_cast<list *>(o->ptr));
        break;
    case KELVO_ENCODING_ZIPLIST:
        zfree(o->ptr);
        break;
    default:
        kelvoPanic("Unknown list encoding type");
    }
}

void freeSetObject(robj *o) {
    switch (o->encoding) {
    case KELVO_ENCODING_HT:
        dictRelease(static_cast<dict *>(o->ptr));
        break;
    case KELVO_ENCODING_INTSET:
        zfree(o->ptr);
        break;
    default:
        kelvoPanic("Unknown set encoding type");
    }
}

void freeZsetObject(robj *o) {
    /* The skiplist form is released by the sorted-set module; the compact form is a blob. */
    switch (o->encoding) {
    case KELVO_ENCODING_SKIPLIST:
        zsetFree(static_cast<zset *>(o->ptr));
        break;
    case KELVO_ENCODING_ZIPLIST:
        zfree(o->ptr);
        break;
    default:
        kelvoPanic("Unknown sorted set encoding");
    }
}

void freeHashObject(robj *o) {
    switch (o->encoding) {
    case KELVO_ENCODING_HT:
        dictRelease(static_cast<dict *>(o->ptr));
        break;
    case KELVO_ENCODING_ZIPLIST:
        zfree(o->ptr);
        break;
    default:
        kelvoPanic("Unknown hash encoding type");
    }
}

void incrRefCount(robj *o) {
    // Shared objects keep their special count for good: an increment would turn it into an
    // ordinary count and make them releasable.
    if (o->refcount != KELVO_SHARED_REFCOUNT) o->refcount++;
}

// Drops the caller's reference, after which the caller must not use the object unless it holds
// another. The last reference frees the contents and then the object, in that order because the
// release routines read its encoding and ptr.
void decrRefCount(robj *o) {
    if (o->refcount == KELVO_SHARED_REFCOUNT) return;
    // Catches a second release, and also an object from resetRefCount that nobody has claimed yet.
    if (o->refcount <= 0) kelvoPanic("decrRefCount against refcount <= 0");
    if (o->refcount == 1) {
        switch (o->type) {
        case KELVO_STRING:
            freeStringObject(o);
            break;
        case KELVO_LIST:
            freeListObject(o);
            break;
        case KELVO_SET:
            freeSetObject(o);
            break;
        case KELVO_ZSET:
            freeZsetObject(o);
            break;
        case KELVO_HASH:
            freeHashObject(o);
            break;
        default:
            kelvoPanic("Unknown object type");
        }
        zfree(o);
    } else {
        o->refcount--;
    }
}

// Same as decrRefCount, with the signature that list free hooks expect.
void decrRefCountVoid(void *o) {
    decrRefCount(static_cast<robj *>(o));
}

// Sets the count to 0 so that a new object can be passed to a function that takes its own
// reference and thereby becomes the sole owner. If nobody takes one, the object leaks, and
// decrRefCount panics on it. Not for shared objects, whose special count would be lost.
robj *resetRefCount(robj *obj) {
    obj->refcount = 0;
    return obj;
}

// Returns 1 on a mismatch, with the error reply already sent, so the caller must stop without
// replying again. The object is read at once, so a missing key has to be handled before the call.
int checkType(kelvoClient *c, robj *o, unsigned type) {
    if (o->type != type) {
        addReply(c, shared.wrongtypeerr);
        return 1;
    }
    return 0;
}

// Answers with KELVO_OK or KELVO_ERR, so compare the result with those and do not use it as a
// boolean. llval may be null when only the answer matters, and it is left untouched on failure.
int isObjectRepresentableAsLongLong(robj *o, long long *llval) {
    kelvoAssertWithInfo(nullptr, o, o->type == KELVO_STRING);
    if (o->encoding == KELVO_ENCODING_INT) {
        if (llval) *llval = static_cast<long long>(reinterpret_cast<intptr_t>(o->ptr));
        return KELVO_OK;
    }
    sds s = static_cast<sds>(o->ptr);
    long long value;
    if (!string2ll(s, sdslen(s), &value)) return KELVO_ERR;
    if (llval) *llval = value;
    return KELVO_OK;
}

// Tries to store a string as an integer and returns the object to use from then on. The argument
// may have been freed and replaced by a shared integer, so callers must write o =
// tryObjectEncoding(o). Text that is not an integer comes back unchanged.
robj *tryObjectEncoding(robj *o) {
    if (o->encoding != KELVO_ENCODING_RAW) return o;
    /* Other owners must never see an object they hold change under them. */
    if (o->refcount > 1) return o;
    kelvoAssertWithInfo(nullptr, o, o->type == KELVO_STRING);

    sds s = static_cast<sds>(o->ptr);
    long long value;
    if (!string2ll(s, sdslen(s), &value)) return o;

    /* With a memory limit each stored value keeps its own LRU field for eviction, so the
     * shared integers are used only without one. */
    if (server.maxmemory == 0 && value >= 0 && value < KELVO_SHARED_INTEGERS) {
        // This was the last reference, so o and its sds are gone after this line; value was parsed
        // beforehand and stays valid.
        decrRefCount(o);
        incrRefCount(shared.integers[value]);
        return shared.integers[value];
    }
    o->encoding = KELVO_ENCODING_INT;
    // The sds must go before ptr is overwritten, as ptr is the object's only link to it. Later
    // readers rebuild the text from the number.
    sdsfree(s);
    o->ptr = reinterpret_cast<void *>(static_cast<intptr_t>(value));
    return o;
}

// Copies val's bytes into old's existing buffer, saving a new allocation. It works only if old is
// a raw string with a single owner, since another holder would see its value change. On false
// nothing has been touched and the caller must replace the object; on true val still belongs to
// the caller.
bool overwriteStringObjectInPlace(robj *old, robj *val) {
    if (old == val || old->refcount != 1 || old->type != KELVO_STRING ||
        old->encoding != KELVO_ENCODING_RAW || val->type != KELVO_STRING ||
        val->encoding != KELVO_ENCODING_RAW)
        return false;
    sds dst = static_cast<sds>(old->ptr), src = static_cast<sds>(val->ptr);
    size_t len = sdslen(src);
    if (!sdsFitsForReuse(dst, len)) return false;
    old->ptr = sdscpylen(dst, src, len); /* fits: never reallocates */
    // The value counts as just as recently used as the one it was copied from.
    old->lru = val->lru;
    return true;
}

// Returns a string whose ptr is an sds: the same object with one more reference if it is raw, or a
// new one such as "42" for the integer 42. Either way the caller owes one decrRefCount, and must
// not modify the result, which may be the original.
robj *getDecodedObject(robj *o) {
    if (o->encoding == KELVO_ENCODING_RAW) {
        incrRefCount(o);
        return o;
    }
    if (o->type == KELVO_STRING && o->encoding == KELVO_ENCODING_INT) {
        // The longest 64-bit value takes 20 characters with its sign.
        char buf[32];
        int len =
            ll2string(buf, sizeof(buf), static_cast<long long>(reinterpret_cast<intptr_t>(o->ptr)));
        return createStringObject(buf, len);
    }
    kelvoPanic("Unknown encoding type");
}

// Counts bytes as a client would see them, so the integer -123 has length 4, without allocating a
// decoded object.
size_t stringObjectLen(robj *o) {
    kelvoAssertWithInfo(nullptr, o, o->type == KELVO_STRING);
    if (o->encoding == KELVO_ENCODING_RAW) return sdslen(static_cast<sds>(o->ptr));
    char buf[32];
    return ll2string(buf, sizeof(buf), static_cast<long long>(reinterpret_cast<intptr_t>(o->ptr)));
}

// Orders two strings by their text whatever their encodings: negative, zero or positive as with
// memcmp. Integers are written into stack buffers, one for each side as both may be integers, so
// no reference count changes.
int compareStringObjectsWithFlags(robj *a, robj *b, int flags) {
    kelvoAssertWithInfo(nullptr, a, a->type == KELVO_STRING && b->type == KELVO_STRING);
    if (a == b) return 0;
    char bufa[128], bufb[128];
    const char *astr, *bstr;
    size_t alen, blen;
    if (a->encoding == KELVO_ENCODING_RAW) {
        astr = static_cast<const char *>(a->ptr);
        alen = sdslen(static_cast<sds>(a->ptr));
    } else {
        alen = ll2string(bufa, sizeof(bufa),
                         static_cast<long long>(reinterpret_cast<intptr_t>(a->ptr)));
        astr = bufa;
    }
    if (b->encoding == KELVO_ENCODING_RAW) {
        bstr = static_cast<const char *>(b->ptr);
        blen = sdslen(static_cast<sds>(b->ptr));
    } else {
        blen = ll2string(bufb, sizeof(bufb),
                         static_cast<long long>(reinterpret_cast<intptr_t>(b->ptr)));
        bstr = bufb;
    }
    // Collation follows the process locale and works on terminated text, so the lengths are not
    // used here.
    if (flags & KELVO_COMPARE_COLL) return strcoll(astr, bstr);
    size_t minlen = alen < blen ? alen : blen;
    int cmp = memcmp(astr, bstr, minlen);
    if (cmp != 0) return cmp;
    // The common part is equal, so the shorter string sorts first: "ab" against "abc" compares two
    // bytes and gives -1.
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

// Plain byte order, independent of the locale.
int compareStringObjects(robj *a, robj *b) {
    return compareStringObjectsWithFlags(a, b, KELVO_COMPARE_BINARY);
}

int collateStringObjects(robj *a, robj *b) {
    return compareStringObjectsWithFlags(a, b, KELVO_COMPARE_COLL);
}

// Returns nonzero for equal, the reverse of the compare functions. Two integers are compared
// without making text; a mixed pair goes through text, so the integer 10 equals the raw string
// "10".
int equalStringObjects(robj *a, robj *b) {
    if (a->encoding == KELVO_ENCODING_INT && b->encoding == KELVO_ENCODING_INT)
        return a->ptr == b->ptr;
    return compareStringObjects(a, b) == 0;
}

/* The raw-text parsers below read a NUL-terminated sds: strtoll and friends stop at the
 * terminator, and a NUL inside the text leaves bytes over, which rejects it. */
static bool objectTextFullyConsumed(robj *o, const char *eptr) {
    // For "12abc" strtoll stops after 2 of 5 bytes, so the check fails.
    return static_cast<size_t>(eptr - static_cast<const char *>(o->ptr)) ==
           sdslen(static_cast<sds>(o->ptr));
}

// Reads a string as a double; a null object, such as a missing key, counts as 0. On KELVO_ERR the
// target keeps its old value. Text such as "inf" is accepted, while "nan" is refused because it
// has no place in an ordering.
int getDoubleFromObject(robj *o, double *target) {
    double value;
    if (o == nullptr) {
        value = 0;
    } else {
        kelvoAssertWithInfo(nullptr, o, o->type == KELVO_STRING);
        if (o->encoding == KELVO_ENCODING_RAW) {
            const char *s = static_cast<const char *>(o->ptr);
            char *eptr;
            // strtod sets errno on error but does not clear it on success, so an old value would
            // look like a failure.
            errno = 0;
            value = strtod(s, &eptr);
            // strtod skips leading spaces silently, hence the explicit test. A range error counts
            // only if the result became infinite or zero: 1e400 and 1e-400 are refused, while a
            // tiny but nonzero 1e-310 is kept.
            if (isspace(static_cast<unsigned char>(s[0])) || !objectTextFullyConsumed(o, eptr) ||
                (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL || value == 0)) ||
                errno == EINVAL || std::isnan(value))
                return KELVO_ERR;
        } else if (o->encoding == KELVO_ENCODING_INT) {
            // A double holds integers exactly up to 2^53; beyond that the value is rounded.
            value = static_cast<double>(reinterpret_cast<intptr_t>(o->ptr));
        } else {
            kelvoPanic("Unknown string encoding");
        }
    }
    *target = value;
    return KELVO_OK;
}

// Sends msg, or a default text if msg is null, so after KELVO_ERR the caller just returns.
int getDoubleFromObjectOrReply(kelvoClient *c, robj *o, double *target, const char *msg) {
    double value;
    if (getDoubleFromObject(o, &value) != KELVO_OK) {
        addReplyError(c, msg ? msg : "value is not a valid float");
        return KELVO_ERR;
    }
    *target = value;
    return KELVO_OK;
}

// Follows getDoubleFromObject, with null as 0, but is stricter about range: whatever strtold flags
// with ERANGE is refused, even if the result is not zero.
int getLongDoubleFromObject(robj *o, long double *target) {
    long double value;
    if (o == nullptr) {
        value = 0;
    } else {
        kelvoAssertWithInfo(nullptr, o, o->type == KELVO_STRING);
        if (o->encoding == KELVO_ENCODING_RAW) {
            const char *s = static_cast<const char *>(o->ptr);
            char *eptr;
            errno = 0;
            value = strtold(s, &eptr);
            if (isspace(static_cast<unsigned char>(s[0])) || !objectTextFullyConsumed(o, eptr) ||
                errno == ERANGE || errno == EINVAL || std::isnan(value))
                return KELVO_ERR;
        } else if (o->encoding == KELVO_ENCODING_INT) {
            value = static_cast<long double>(reinterpret_cast<intptr_t>(o->ptr));
        } else {
            kelvoPanic("Unknown string encoding");
        }
    }
    *target = value;
    return KELVO_OK;
}

int getLongDoubleFromObjectOrReply(kelvoClient *c, robj *o, long double *target, const char *msg) {
    long double value;
    if (getLongDoubleFromObject(o, &value) != KELVO_OK) {
        addReplyError(c, msg ? msg : "value is not a valid float");
        return KELVO_ERR;
    }
    *target = value;
    return KELVO_OK;
}

// Reads a string as a signed 64-bit integer, with a null object counting as 0. target may be null
// to check the text without keeping the number.
int getLongLongFromObject(robj *o, long long *target) {
    long long value;
    if (o == nullptr) {
        value = 0;
    } else {
        kelvoAssertWithInfo(nullptr, o, o->type == KELVO_STRING);
        if (o->encoding == KELVO_ENCODING_RAW) {
            const char *s = static_cast<const char *>(o->ptr);
            char *eptr;
            errno = 0;
            value = strtoll(s, &eptr, 10);
            // On overflow strtoll returns the nearest limit, so ERANGE is what tells it from a
            // genuine extreme value. A plus sign or leading zeros pass: "007" gives 7.
            if (isspace(static_cast<unsigned char>(s[0])) || !objectTextFullyConsumed(o, eptr) ||
                errno == ERANGE)
                return KELVO_ERR;
        } else if (o->encoding == KELVO_ENCODING_INT) {
            value = static_cast<long long>(reinterpret_cast<intptr_t>(o->ptr));
        } else {
            kelvoPanic("Unknown string encoding");
        }
    }
    if (target) *target = value;
    return KELVO_OK;
}

// Unlike in the plain form, target must not be null here, as it is written without a check.
int getLongLongFromObjectOrReply(kelvoClient *c, robj *o, long long *target, const char *msg) {
    long long value;
    if (getLongLongFromObject(o, &value) != KELVO_OK) {
        addReplyError(c, msg ? msg : "value is not an integer or out of range");
        return KELVO_ERR;
    }
    *target = value;
    return KELVO_OK;
}

int getLongFromObjectOrReply(kelvoClient *c, robj *o, long *target, const char *msg) {
    long long value;
    // The inner call has already sent the error; another one here would give the client two
    // replies to one command.
    if (getLongLongFromObjectOrReply(c, o, &value, msg) != KELVO_OK) return KELVO_ERR;
    // Matters where long is narrower than long long: with a 32-bit long, 3000000000 parses but is
    // refused here.
    if (value < LONG_MIN || value > LONG_MAX) {
        addReplyError(c, msg ? msg : "value is out of range");
        return KELVO_ERR;
    }
    *target = value;
    return KELVO_OK;
}

/* Names indexed by encoding code; codes past the table read "unknown". */
static constexpr const char *kEncodingNames[] = {
    "raw", "int", "hashtable", "unknown", "linkedlist", "ziplist", "intset", "skiplist",
};
// The last slot must belong to the skiplist code, so an entry added or removed without its code
// stops the build instead of shifting names.
static_assert(sizeof(kEncodingNames) / sizeof(kEncodingNames[0]) == KELVO_ENCODING_SKIPLIST + 1);

const char *strEncoding(unsigned encoding) {
    return encoding < sizeof(kEncodingNames) / sizeof(kEncodingNames[0]) ? kEncodingNames[encoding]
                                                                         : "unknown";
}

// Computes the time since the object's last LRU stamp, in the units of the clock resolution.
unsigned long long estimateObjectIdleTime(robj *o) {
    unsigned long long clock = server.lruclock;
    if (clock >= o->lru) return (clock - o->lru) * KELVO_LRU_CLOCK_RESOLUTION;
    // A clock below the stamp has wrapped, so the ticks up to the maximum and those since zero are
    // added. With a maximum of 100, a stamp of 95 and a clock of 5 that is 10 ticks. More than one
    // wrap cannot be seen, and the object then seems less idle than it is.
    return (KELVO_LRU_CLOCK_MAX - o->lru + clock) * KELVO_LRU_CLOCK_RESOLUTION;
}

/* A direct look into the key table: no expiry, no statistics, no LRU refresh, so that
 * OBJECT IDLETIME reports the idle time it found. */
robj *objectCommandLookup(kelvoClient *c, robj *key) {
    // The table is searched with the sds inside key. The result is borrowed from the table, so
    // callers must not release it.
    dictEntry *de = dictFind(c->db->dict, key->ptr);
    return de ? static_cast<robj *>(dictGetVal(de)) : nullptr;
}

// Each subcommand takes exactly one key and answers a missing one with a null reply. A wrong
// argument count or an unknown subcommand falls through to the syntax error at the end.
void objectCommand(kelvoClient *c) {
    if (c->argc == 3) {
        const char *sub = static_cast<const char *>(c->argv[1]->ptr);
        if (!strcasecmp(sub, "refcount")) {
            robj *o = objectCommandLookup(c, c->argv[2]);
            if (!o) return addReply(c, shared.nullbulk);
            // For a shared integer this is the special shared count, not a number of holders.
            return addReplyLongLong(c, o->refcount);
        }
        if (!strcasecmp(sub, "encoding")) {
            robj *o = objectCommandLookup(c, c->argv[2]);
            if (!o) return addReply(c, shared.nullbulk);
            return addReplyBulkCString(c, strEncoding(o->encoding));
        }
        if (!strcasecmp(sub, "idletime")) {
            robj *o = objectCommandLookup(c, c->argv[2]);
            if (!o) return addReply(c, shared.nullbulk);
            return addReplyLongLong(c, static_cast<long long>(estimateObjectIdleTime(o)));
        }
    }
    addReplyError(c, "Syntax error. Try OBJECT (refcount|encoding|idletime)");
}

/* ---------------------------------------------------------------------------------------
 * Objects as dict keys */

unsigned int dictObjHash(const void *key) {
    // Needs raw strings: ptr is used as an sds without looking at the encoding. Keys that may be
    // integers need the dictEnc functions below.
    const robj *o = static_cast<const robj *>(key);
    return dictGenHashFunction(o->ptr, sdslen(static_cast<sds>(o->ptr)));
}

// Returns nonzero for equal keys, as dict expects, which is the reverse of compareStringObjects.
int dictObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    (void)privdata;
    const robj *o1 = static_cast<const robj *>(key1), *o2 = static_cast<const robj *>(key2);
    sds s1 = static_cast<sds>(o1->ptr), s2 = static_cast<sds>(o2->ptr);
    size_t l1 = sdslen(s1), l2 = sdslen(s2);
    // Lengths are compared first, which settles most mismatches cheaply and keeps memcmp within
    // both strings.
    return l1 == l2 && memcmp(s1, s2, l1) == 0;
}

// Hashes the text form, so the integer 42 and the raw string "42" land in the same bucket.
// dictEncObjKeyCompare treats those two as equal, and a lookup would miss if their hashes
// differed.
unsigned int dictEncObjHash(const void *key) {
    robj *o = const_cast<robj *>(static_cast<const robj *>(key));
    if (o->encoding == KELVO_ENCODING_RAW)
        return dictGenHashFunction(o->ptr, sdslen(static_cast<sds>(o->ptr)));
    if (o->encoding == KELVO_ENCODING_INT) {
        char buf[32];
        int len =
            ll2string(buf, sizeof(buf), static_cast<long long>(reinterpret_cast<intptr_t>(o->ptr)));
        return dictGenHashFunction(buf, len);
    }
    robj *d = getDecodedObject(o);
    unsigned int hash = dictGenHashFunction(d->ptr, sdslen(static_cast<sds>(d->ptr)));
    decrRefCount(d);
    return hash;
}

int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2) {
    robj *o1 = const_cast<robj *>(static_cast<const robj *>(key1));
    robj *o2 = const_cast<robj *>(static_cast<const robj *>(key2));
    if (o1->encoding == KELVO_ENCODING_INT && o2->encoding == KELVO_ENCODING_INT)
        return o1->ptr == o2->ptr;
    /* Two plain strings compare as they are: decoding would only count references up and
     * down, writing to the stored member on every probe of its bucket. */
    if (o1->encoding == KELVO_ENCODING_RAW && o2->encoding == KELVO_ENCODING_RAW)
        return dictObjKeyCompare(privdata, o1, o2);
    // One key is raw and the other an integer here. Decoding adds a reference to the first and
    // creates a temporary for the second, so both are released after the comparison.
    o1 = getDecodedObject(o1);
    o2 = getDecodedObject(o2);
    int cmp = dictObjKeyCompare(privdata, o1, o2);
    decrRefCount(o1);
    decrRefCount(o2);
    return cmp;
}

// Gives back the reference the dict held; the object survives if others still hold it. Null is
// skipped because decrRefCount reads the object at once.
void dictKelvoObjectDestructor(void *privdata, void *val) {
    (void)privdata;
    if (val == nullptr) return;
    decrRefCount(static_cast<robj *>(val));
}
