/* t_hash.cpp -- hash values and the hash commands.
 *
 * A hash is a ziplist of field, value, field, value ... entries (pairs in insertion order;
 * an updated value keeps its pair's place) while it holds at most hash_max_ziplist_entries
 * pairs and no field or value written by HSET/HSETNX/HMSET is longer than
 * hash_max_ziplist_value bytes; past either it becomes a hashDictType table of field object
 * -> value object, and never goes back. An empty hash is never stored. Main thread only. */
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kelvo.h"
#include "ziplist.h"
// Stores hashes in one of two encodings and serves the hash commands from them. The hashType
// functions branch on o->encoding, so the commands mostly work without knowing which one is in
// use. A write command looks up or creates the key, converts the hash if an argument is too long,
// encodes the arguments if it is a table, calls hashTypeSet, then signals the change and raises
// server.dirty. Readers use either a lookup by field or an iterator, and send values straight from
// the ziplist or table without building objects.
static constexpr const char *KELVO_FILE = "t_hash.c";

/* Bytes of a string object without allocating: integers are written into buf. */
static const unsigned char *hashObjectBytes(robj *o, char *buf, size_t buflen, unsigned int *len) {
    // The result points either into buf or into the object itself, so it is valid only while both
    // live. A 64-bit integer needs at most 20 characters with its sign, which the callers' 32-byte
    // buffers hold.
    if (o->encoding == KELVO_ENCODING_INT) {
        *len = static_cast<unsigned int>(ll2string(buf, buflen, reinterpret_cast<long>(o->ptr)));
        return reinterpret_cast<const unsigned char *>(buf);
    }
    *len = static_cast<unsigned int>(sdslen(static_cast<sds>(o->ptr)));
    return static_cast<const unsigned char *>(o->ptr);
}

/* ------------------------------------------------------------------------------------------
 * Encoding-independent access
 * ---------------------------------------------------------------------------------------- */

void hashTypeTryConversion(robj *o, robj **argv, int start, int end) {
    // This has to come first: a table stays a table, and hashTypeConvert panics when it is handed
    // one.
    if (o->encoding != KELVO_ENCODING_ZIPLIST) return;
    for (int i = start; i <= end; i++) {
        // Both ends of the range are included, and one long argument is enough. With a limit of
        // 64, a 64-byte string keeps the ziplist and a 65-byte one converts it. Integer-encoded
        // arguments are passed over, their text being 20 characters at most.
        if (argv[i]->encoding == KELVO_ENCODING_RAW &&
            sdslen(static_cast<sds>(argv[i]->ptr)) > server.hash_max_ziplist_value) {
            hashTypeConvert(o, KELVO_ENCODING_HT);
            return;
        }
    }
}

void hashTypeTryObjectEncoding(robj *subject, robj **o1, robj **o2) {
    // A ziplist copies the bytes, so a compact object would gain nothing there; a table keeps the
    // objects themselves. Callers therefore run hashTypeTryConversion first, as it may turn the
    // ziplist into a table.
    if (subject->encoding != KELVO_ENCODING_HT) return;
    // The encoded object may be a different one, so the caller's slot is overwritten and must be
    // read again afterwards.
    if (o1) *o1 = tryObjectEncoding(*o1);
    if (o2) *o2 = tryObjectEncoding(*o2);
}

/* The field entry of field in a ziplist hash, or null. */
static unsigned char *hashZiplistFindField(unsigned char *zl, robj *field) {
    char buf[32];
    unsigned int flen;
    const unsigned char *fbytes = hashObjectBytes(field, buf, sizeof(buf), &flen);
    unsigned char *fptr = ziplistIndex(zl, ZIPLIST_HEAD);
    // An empty ziplist has no head entry to start the search from.
    if (fptr == nullptr) return nullptr;
    // The final 1 skips one entry between comparisons, so only fields are compared. In the list a,
    // b, b, c a search for b passes over the value of a and finds the second pair.
    return ziplistFind(fptr, fbytes, flen, 1);
}

// Returns 0 when the field is found and -1 when it is not. A found value comes back as text in
// vstr and vlen, or, with vstr null, as an integer in vll. The text points into the ziplist, so it
// must be used or copied before the hash is next changed.
int hashTypeGetFromZiplist(robj *o, robj *field, unsigned char **vstr, unsigned int *vlen,
                           long long *vll) {
    kelvoAssert(o->encoding == KELVO_ENCODING_ZIPLIST);
    unsigned char *zl = static_cast<unsigned char *>(o->ptr);
    unsigned char *fptr = hashZiplistFindField(zl, field);
    if (fptr == nullptr) return -1;
    unsigned char *vptr = ziplistNext(zl, fptr);
    // Entries come in pairs, so a field without a following value means a damaged ziplist.
    kelvoAssert(vptr != nullptr);
    int ret = static_cast<int>(ziplistGet(vptr, vstr, vlen, vll));
    kelvoAssert(ret);
    return 0;
}

// The value handed out is borrowed from the table: no reference is taken, and a caller that keeps
// it past a change to the hash needs its own, as hashTypeGetObject takes.
int hashTypeGetFromHashTable(robj *o, robj *field, robj **value) {
    kelvoAssert(o->encoding == KELVO_ENCODING_HT);
    dictEntry *de = dictFind(static_cast<dict *>(o->ptr), field);
    if (de == nullptr) return -1;
    *value = static_cast<robj *>(dictGetVal(de));
    return 0;
}

// The caller owns one reference to the result in both encodings, a fresh object from a ziplist or
// a shared one from a table, and must release it. Null means the field is absent.
robj *hashTypeGetObject(robj *o, robj *field) {
    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *vstr = nullptr;
        unsigned int vlen = UINT_MAX;
        long long vll = LLONG_MAX;
        if (hashTypeGetFromZiplist(o, field, &vstr, &vlen, &vll) != 0) return nullptr;
        if (vstr) return createStringObject(reinterpret_cast<char *>(vstr), vlen);
        return createStringObjectFromLongLong(vll);
    }
    if (o->encoding == KELVO_ENCODING_HT) {
        robj *aux;
        if (hashTypeGetFromHashTable(o, field, &aux) != 0) return nullptr;
        incrRefCount(aux);
        return aux;
    }
    kelvoPanic("Unknown hash encoding");
    return nullptr;
}

int hashTypeExists(robj *o, robj *field) {
    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *vstr = nullptr;
        unsigned int vlen = UINT_MAX;
        long long vll = LLONG_MAX;
        return hashTypeGetFromZiplist(o, field, &vstr, &vlen, &vll) == 0;
    }
    if (o->encoding == KELVO_ENCODING_HT) {
        robj *aux;
        return hashTypeGetFromHashTable(o, field, &aux) == 0;
    }
    kelvoPanic("Unknown hash encoding");
    return 0;
}

// Returns 1 when an existing field was updated and 0 when a pair was added. The caller keeps its
// references to field and value: a ziplist copies their bytes and a table takes references of its
// own. Value length is not checked here, only the number of pairs, so callers that care about
// length run hashTypeTryConversion beforehand.
int hashTypeSet(robj *o, robj *field, robj *value) {
    int update = 0;
    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        char vbuf[32];
        unsigned int vlen;
        const unsigned char *vbytes = hashObjectBytes(value, vbuf, sizeof(vbuf), &vlen);
        unsigned char *zl = static_cast<unsigned char *>(o->ptr);
        unsigned char *fptr = hashZiplistFindField(zl, field);
        if (fptr != nullptr) {
            unsigned char *vptr = ziplistNext(zl, fptr);
            kelvoAssert(vptr != nullptr);
            update = 1;
            /* the new value takes the old one's place, keeping the pair's position */
            zl = ziplistDelete(zl, &vptr);
            // After the delete, vptr marks the place where the old value stood, even if the blob
            // has moved. That is the next pair's field, or the end of the list, and inserting
            // before it puts the new value right after its field.
            zl = ziplistInsert(zl, vptr, vbytes, vlen);
        } else {
            char fbuf[32];
            unsigned int flen;
            const unsigned char *fbytes = hashObjectBytes(field, fbuf, sizeof(fbuf), &flen);
            // Field first, then value: the order of the two pushes is what makes the entries
            // alternate.
            zl = ziplistPush(zl, fbytes, flen, ZIPLIST_TAIL);
            zl = ziplistPush(zl, vbytes, vlen, ZIPLIST_TAIL);
        }
        // Each ziplist edit may reallocate the blob, so the new pointer is stored before
        // hashTypeLength and hashTypeConvert read it through o.
        o->ptr = zl;
        // The check follows the insert, so with a limit of 512 the 513th pair is what triggers the
        // conversion.
        if (hashTypeLength(o) > server.hash_max_ziplist_entries)
            hashTypeConvert(o, KELVO_ENCODING_HT);
    } else if (o->encoding == KELVO_ENCODING_HT) {
        dict *d = static_cast<dict *>(o->ptr);
        dictEntry *existing;
        // One lookup serves both cases: de is the new entry, still without a value, or null with
        // existing set to the entry already there.
        dictEntry *de = dictAddOrFind(d, field, &existing);
        if (de) {
            // The table now holds field as its key, so it needs a reference besides the caller's.
            incrRefCount(field);
            incrRefCount(value);
            dictSetVal(d, de, value);
        } else {
            update = 1;
            // If the stored object can take the new content in place, value itself is not kept and
            // needs no reference. Otherwise the entry switches to value, and the reference is
            // taken before it does.
            if (!overwriteStringObjectInPlace(static_cast<robj *>(dictGetVal(existing)), value)) {
                incrRefCount(value);
                dictReplaceEntryVal(d, existing, value);
            }
        }
    } else {
        kelvoPanic("Unknown hash encoding");
    }
    return update;
}

// Returns 1 if the field was there and 0 if not. The hash may be empty afterwards; removing the
// key is left to the caller, as hdelCommand does.
int hashTypeDelete(robj *o, robj *field) {
    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(o->ptr);
        unsigned char *fptr = hashZiplistFindField(zl, field);
        if (fptr == nullptr) return 0;
        zl = ziplistDelete(zl, &fptr); /* the field ... */
        zl = ziplistDelete(zl, &fptr); /* ... and its value, which moved into its place */
        o->ptr = zl;
        return 1;
    }
    if (o->encoding == KELVO_ENCODING_HT) {
        dict *d = static_cast<dict *>(o->ptr);
        if (dictDelete(d, field) != DICT_OK) return 0;
        // Deletes leave the bucket array at its old size, so a table that has become sparse is
        // shrunk here.
        if (htNeedsResize(d)) dictResize(d);
        return 1;
    }
    kelvoPanic("Unknown hash encoding");
    return 0;
}

unsigned long hashTypeLength(robj *o) {
    if (o->encoding == KELVO_ENCODING_ZIPLIST)
        return ziplistLen(static_cast<unsigned char *>(o->ptr)) / 2;
    if (o->encoding == KELVO_ENCODING_HT)
        return static_cast<unsigned long>(dictSize(static_cast<dict *>(o->ptr)));
    kelvoPanic("Unknown hash encoding");
    return 0;
}

// The iterator starts before the first pair, so hashTypeNext must succeed once before a
// current-element function is called. The hash must not be changed while it is in use: fptr and
// vptr point into the ziplist blob, which an edit may move. The caller frees it with
// hashTypeReleaseIterator.
hashTypeIterator *hashTypeInitIterator(robj *subject) {
    hashTypeIterator *hi = static_cast<hashTypeIterator *>(zmalloc(sizeof(hashTypeIterator)));
    hi->subject = subject;
    // Copied so that stepping and release follow the encoding that the iterator was set up for.
    hi->encoding = subject->encoding;
    hi->fptr = nullptr;
    hi->vptr = nullptr;
    hi->di = nullptr;
    hi->de = nullptr;
    if (hi->encoding == KELVO_ENCODING_HT)
        hi->di = dictGetIterator(static_cast<dict *>(subject->ptr));
    else if (hi->encoding != KELVO_ENCODING_ZIPLIST)
        kelvoPanic("Unknown hash encoding");
    return hi;
}

void hashTypeReleaseIterator(hashTypeIterator *hi) {
    if (hi->encoding == KELVO_ENCODING_HT) dictReleaseIterator(hi->di);
    zfree(hi);
}

int hashTypeNext(hashTypeIterator *hi) {
    if (hi->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(hi->subject->ptr);
        unsigned char *fptr = hi->fptr;
        unsigned char *vptr = hi->vptr;
        if (fptr == nullptr) {
            // A null fptr marks an iterator that has not moved yet; from then on both pointers are
            // set together, and each step starts from the last value.
            kelvoAssert(vptr == nullptr); /* first step */
            fptr = ziplistIndex(zl, 0);
        } else {
            kelvoAssert(vptr != nullptr);
            fptr = ziplistNext(zl, vptr);
        }
        // At the end the iterator's own pointers stay on the last pair, so a further call returns
        // KELVO_ERR again.
        if (fptr == nullptr) return KELVO_ERR;
        vptr = ziplistNext(zl, fptr);
        kelvoAssert(vptr != nullptr);
        hi->fptr = fptr;
        hi->vptr = vptr;
        return KELVO_OK;
    }
    if (hi->encoding == KELVO_ENCODING_HT) {
        hi->de = dictNext(hi->di);
        return hi->de ? KELVO_OK : KELVO_ERR;
    }
    kelvoPanic("Unknown hash encoding");
    return KELVO_ERR;
}

void hashTypeCurrentFromZiplist(hashTypeIterator *hi, int what, unsigned char **vstr,
                                unsigned int *vlen, long long *vll) {
    kelvoAssert(hi->encoding == KELVO_ENCODING_ZIPLIST);
    // Whatever lacks the KELVO_HASH_KEY bit selects the value. The text, if there is any, points
    // into the ziplist as with hashTypeGetFromZiplist.
    int ret =
        static_cast<int>(ziplistGet(what & KELVO_HASH_KEY ? hi->fptr : hi->vptr, vstr, vlen, vll));
    kelvoAssert(ret);
}

void hashTypeCurrentFromHashTable(hashTypeIterator *hi, int what, robj **dst) {
    kelvoAssert(hi->encoding == KELVO_ENCODING_HT);
    *dst = static_cast<robj *>(what & KELVO_HASH_KEY ? dictGetKey(hi->de) : dictGetVal(hi->de));
}

// The owning form of the two functions above: the caller releases the result whichever encoding it
// came from.
robj *hashTypeCurrentObject(hashTypeIterator *hi, int what) {
    if (hi->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *vstr = nullptr;
        unsigned int vlen = UINT_MAX;
        long long vll = LLONG_MAX;
        hashTypeCurrentFromZiplist(hi, what, &vstr, &vlen, &vll);
        if (vstr) return createStringObject(reinterpret_cast<char *>(vstr), vlen);
        return createStringObjectFromLongLong(vll);
    }
    if (hi->encoding == KELVO_ENCODING_HT) {
        robj *dst;
        hashTypeCurrentFromHashTable(hi, what, &dst);
        incrRefCount(dst);
        return dst;
    }
    kelvoPanic("Unknown hash encoding");
    return nullptr;
}

// Null means that the wrong-type error has already been sent and the caller just returns. A
// missing key is added to the database at once, still empty, so a caller must go on to store a
// field; checks that can fail on a new key belong before this call.
robj *hashTypeLookupWriteOrCreate(kelvoClient *c, robj *key) {
    robj *o = lookupKeyWrite(c->db, key);
    if (o == nullptr) {
        o = createHashObject();
        dbAdd(c->db, key, o);
    } else if (o->type != KELVO_HASH) {
        addReply(c, shared.wrongtypeerr);
        return nullptr;
    }
    return o;
}

static void hashTypeConvertZiplist(robj *o, int enc) {
    kelvoAssertWithInfo(nullptr, o, o->encoding == KELVO_ENCODING_ZIPLIST);
    if (enc == KELVO_ENCODING_ZIPLIST) return;
    if (enc != KELVO_ENCODING_HT) {
        kelvoPanic("Unknown hash encoding");
        return;
    }
    dict *d = dictCreate(&hashDictType, nullptr);
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != KELVO_ERR) {
        // Each object arrives with one reference, which passes to the table through dictAdd, so
        // nothing is released here.
        robj *field = tryObjectEncoding(hashTypeCurrentObject(hi, KELVO_HASH_KEY));
        robj *value = tryObjectEncoding(hashTypeCurrentObject(hi, KELVO_HASH_VALUE));
        int ret = dictAdd(d, field, value);
        if (ret != DICT_OK) {
            /* Only a corrupt blob (from a snapshot) repeats a field: keep it for the report. */
            unsigned char *zl = static_cast<unsigned char *>(o->ptr);
            kelvoLogHexDump(KELVO_WARNING, "ziplist with dup elements dump", zl,
                            ziplistBlobLen(zl));
            kelvoAssert(ret == DICT_OK);
        }
    }
    // The iterator points into the old blob, so it is released before the blob is freed. Encoding
    // and pointer then change together, since either one alone would make readers misread the
    // other.
    hashTypeReleaseIterator(hi);
    zfree(o->ptr);
    o->encoding = KELVO_ENCODING_HT;
    o->ptr = d;
}

// Ziplist to ziplist does nothing, and ziplist to table rebuilds the hash. A hash that is already
// a table panics whatever enc is, so callers test the encoding first.
void hashTypeConvert(robj *o, int enc) {
    if (o->encoding == KELVO_ENCODING_ZIPLIST)
        hashTypeConvertZiplist(o, enc);
    else if (o->encoding == KELVO_ENCODING_HT)
        kelvoPanic("Not implemented");
    else
        kelvoPanic("Unknown hash encoding");
}

/* ------------------------------------------------------------------------------------------
 * Hash commands
 * ---------------------------------------------------------------------------------------- */

void hsetCommand(kelvoClient *c) {
    robj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;
    // Arguments 2 and 3 are the field and the value. Conversion precedes encoding because only a
    // table has its arguments encoded.
    hashTypeTryConversion(o, c->argv, 2, 3);
    hashTypeTryObjectEncoding(o, &c->argv[2], &c->argv[3]);
    int update = hashTypeSet(o, c->argv[2], c->argv[3]);
    // The reply is 1 for a new field and 0 for an overwritten one, the reverse of what hashTypeSet
    // returns.
    addReply(c, update ? shared.czero : shared.cone);
    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_HASH, "hset", c->argv[1], c->db->id);
    server.dirty++;
}

void hsetnxCommand(kelvoClient *c) {
    robj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;
    hashTypeTryConversion(o, c->argv, 2, 3);
    // A hash created just above has no fields, so this early return cannot leave an empty key
    // behind. Nothing was stored, so nothing is signalled or counted in server.dirty.
    if (hashTypeExists(o, c->argv[2])) {
        addReply(c, shared.czero);
        return;
    }
    hashTypeTryObjectEncoding(o, &c->argv[2], &c->argv[3]);
    hashTypeSet(o, c->argv[2], c->argv[3]);
    addReply(c, shared.cone);
    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_HASH, "hset", c->argv[1], c->db->id);
    server.dirty++;
}

void hmsetCommand(kelvoClient *c) {
    // Command name, key and pairs make an even count: HMSET k f1 v1 f2 v2 has 6 words. Testing
    // before the lookup keeps a malformed call from creating the key.
    if ((c->argc % 2) == 1) {
        addReplyError(c, "wrong number of arguments for HMSET");
        return;
    }
    robj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;
    // All arguments are checked before the first pair is stored, so one long value converts the
    // hash once, up front.
    hashTypeTryConversion(o, c->argv, 2, c->argc - 1);
    for (int i = 2; i < c->argc; i += 2) {
        // Done per pair and not once before the loop, because hashTypeSet may turn the ziplist
        // into a table partway, when the number of pairs passes the limit. A field given twice
        // ends with its last value.
        hashTypeTryObjectEncoding(o, &c->argv[i], &c->argv[i + 1]);
        hashTypeSet(o, c->argv[i], c->argv[i + 1]);
    }
    addReply(c, shared.ok);
    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_HASH, "hset", c->argv[1], c->db->id);
    server.dirty++;
}

void hincrbyCommand(kelvoClient *c) {
    long long incr, value, result;
    // The increment is parsed before the lookup, so a bad number does not create the key.
    if (getLongLongFromObjectOrReply(c, c->argv[3], &incr, nullptr) != KELVO_OK) return;
    robj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;

    robj *current = hashTypeGetObject(o, c->argv[2]);
    if (current != nullptr) {
        int ok = getLongLongFromObjectOrReply(c, current, &value, "hash value is not an integer");
        decrRefCount(current);
        // A value that fails to parse proves that the field exists, so the hash is not empty on
        // this return.
        if (ok != KELVO_OK) return;
    } else {
        value = 0;
    }
    // Tested without wrapping: LLONG_MAX plus 1 is refused and the stored value stays. An absent
    // field counts as 0, and adding to 0 cannot overflow, so a newly created hash always reaches
    // hashTypeSet.
    if (__builtin_add_overflow(value, incr, &result)) {
        addReplyError(c, "increment or decrement would overflow");
        return;
    }
    robj *n = createStringObjectFromLongLong(result);
    hashTypeTryObjectEncoding(o, &c->argv[2], nullptr);
    hashTypeSet(o, c->argv[2], n);
    // hashTypeSet copied the text or took its own reference, so this one is no longer needed.
    decrRefCount(n);
    addReplyLongLong(c, result);
    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_HASH, "hincrby", c->argv[1], c->db->id);
    server.dirty++;
}

void hincrbyfloatCommand(kelvoClient *c) {
    long double incr, value;
    // As in hincrbyCommand, the increment is parsed before the lookup can create the key.
    if (getLongDoubleFromObjectOrReply(c, c->argv[3], &incr, nullptr) != KELVO_OK) return;
    robj *o = hashTypeLookupWriteOrCreate(c, c->argv[1]);
    if (o == nullptr) return;

    robj *current = hashTypeGetObject(o, c->argv[2]);
    if (current != nullptr) {
        int ok =
            getLongDoubleFromObjectOrReply(c, current, &value, "hash value is not a valid float");
        decrRefCount(current);
        if (ok != KELVO_OK) return;
    } else {
        value = 0;
    }
    value += incr;
    /* An infinite sum is stored as "inf"/"-inf", which reads back as a float; a NaN sum
     * (inf plus -inf) would be stored as text that no float command reads back. */
    if (std::isnan(value)) {
        addReplyError(c, "increment would produce NaN or Infinity");
        return;
    }
    robj *n = createStringObjectFromLongDouble(value);
    hashTypeTryObjectEncoding(o, &c->argv[2], nullptr);
    hashTypeSet(o, c->argv[2], n);
    // Replies with the very object that was stored, so client, hash and replicas see the same
    // digits.
    addReplyBulk(c, n);
    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_HASH, "hincrbyfloat", c->argv[1], c->db->id);
    server.dirty++;

    /* Replicas and the log get the stored text, never the addition. */
    robj *hset = createStringObject("HSET", 4);
    // Only the name and the last argument change; the key and field stay in slots 1 and 2. With 10
    // stored, HINCRBYFLOAT k f 0.5 becomes HSET k f 10.5, which gives the same result wherever it
    // is replayed. It comes last, after n has served the store and the reply.
    rewriteClientCommandArgument(c, 0, hset);
    decrRefCount(hset);
    rewriteClientCommandArgument(c, 3, n);
    decrRefCount(n);
}

// Sends exactly one bulk per call, a null one when the hash or the field is missing. hmgetCommand
// depends on this, having announced its array length beforehand.
static void addHashFieldToReply(kelvoClient *c, robj *o, robj *field) {
    if (o == nullptr) {
        addReply(c, shared.nullbulk);
        return;
    }
    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *vstr = nullptr;
        unsigned int vlen = UINT_MAX;
        long long vll = LLONG_MAX;
        if (hashTypeGetFromZiplist(o, field, &vstr, &vlen, &vll) != 0)
            addReply(c, shared.nullbulk);
        else if (vstr)
            addReplyBulkCBuffer(c, vstr, vlen);
        else
            addReplyBulkLongLong(c, vll);
    } else if (o->encoding == KELVO_ENCODING_HT) {
        robj *value;
        if (hashTypeGetFromHashTable(o, field, &value) != 0)
            addReply(c, shared.nullbulk);
        else
            addReplyBulk(c, value);
    } else {
        kelvoPanic("Unknown hash encoding");
    }
}

void hgetCommand(kelvoClient *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.nullbulk);
    if (o == nullptr || checkType(c, o, KELVO_HASH)) return;
    addHashFieldToReply(c, o, c->argv[2]);
}

void hmgetCommand(kelvoClient *c) {
    /* An absent key reads as an empty hash; another type is an error and nothing else. */
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o != nullptr && o->type != KELVO_HASH) {
        addReply(c, shared.wrongtypeerr);
        return;
    }
    // One reply element per requested field, repeated and absent ones included: HMGET k a b has 4
    // words and gets 2.
    addReplyMultiBulkLen(c, c->argc - 2);
    for (int i = 2; i < c->argc; i++)
        addHashFieldToReply(c, o, c->argv[i]);
}

void hdelCommand(kelvoClient *c) {
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, KELVO_HASH)) return;

    int deleted = 0, keyremoved = 0;
    for (int j = 2; j < c->argc; j++) {
        // Only fields actually found are counted, so HDEL k a a on a hash holding a replies 1.
        if (hashTypeDelete(o, c->argv[j])) {
            deleted++;
            if (hashTypeLength(o) == 0) {
                dbDelete(c->db, c->argv[1]);
                keyremoved = 1;
                // The loop must stop here: dbDelete may have freed the hash that o points to, and
                // an empty hash has nothing left to delete.
                break;
            }
        }
    }
    // When no field matched, the hash is unchanged and no event is sent. Otherwise "hdel" goes out
    // before "del", and server.dirty grows by the fields removed, not by one per command.
    if (deleted) {
        signalModifiedKey(c->db, c->argv[1]);
        notifyKeyspaceEvent(KELVO_NOTIFY_HASH, "hdel", c->argv[1], c->db->id);
        if (keyremoved) notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void hlenCommand(kelvoClient *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, KELVO_HASH)) return;
    addReplyLongLong(c, static_cast<long long>(hashTypeLength(o)));
}

static void addHashIteratorCursorToReply(kelvoClient *c, hashTypeIterator *hi, int what) {
    if (hi->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *vstr = nullptr;
        unsigned int vlen = UINT_MAX;
        long long vll = LLONG_MAX;
        hashTypeCurrentFromZiplist(hi, what, &vstr, &vlen, &vll);
        if (vstr)
            addReplyBulkCBuffer(c, vstr, vlen);
        else
            addReplyBulkLongLong(c, vll);
    } else if (hi->encoding == KELVO_ENCODING_HT) {
        robj *value;
        hashTypeCurrentFromHashTable(hi, what, &value);
        addReplyBulk(c, value);
    } else {
        kelvoPanic("Unknown hash encoding");
    }
}

static void genericHgetallCommand(kelvoClient *c, int flags) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptymultibulk);
    if (o == nullptr || checkType(c, o, KELVO_HASH)) return;

    long multiplier = 0;
    if (flags & KELVO_HASH_KEY) multiplier++;
    if (flags & KELVO_HASH_VALUE) multiplier++;
    // The array length is sent before the elements: 3 pairs give 3 for keys or values alone and 6
    // for both.
    long length = static_cast<long>(hashTypeLength(o)) * multiplier;
    addReplyMultiBulkLen(c, length);

    long count = 0;
    hashTypeIterator *hi = hashTypeInitIterator(o);
    while (hashTypeNext(hi) != KELVO_ERR) {
        if (flags & KELVO_HASH_KEY) {
            addHashIteratorCursorToReply(c, hi, KELVO_HASH_KEY);
            count++;
        }
        if (flags & KELVO_HASH_VALUE) {
            addHashIteratorCursorToReply(c, hi, KELVO_HASH_VALUE);
            count++;
        }
    }
    hashTypeReleaseIterator(hi);
    // A mismatch would leave the client reading the next reply as part of this one, so the process
    // stops instead.
    kelvoAssert(count == length);
}

void hkeysCommand(kelvoClient *c) {
    genericHgetallCommand(c, KELVO_HASH_KEY);
}

void hvalsCommand(kelvoClient *c) {
    genericHgetallCommand(c, KELVO_HASH_VALUE);
}

void hgetallCommand(kelvoClient *c) {
    // With both flags set, each field is followed directly by its value.
    genericHgetallCommand(c, KELVO_HASH_KEY | KELVO_HASH_VALUE);
}

void hexistsCommand(kelvoClient *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, KELVO_HASH)) return;
    addReply(c, hashTypeExists(o, c->argv[2]) ? shared.cone : shared.czero);
}
