/* t_set.cpp -- sets: the intset and hash-table encodings behind one access layer (the
 * setType functions every other module uses), and the set commands.
 *
 * An intset set holds only integers and becomes a hash table, for good, when a non-integer
 * member arrives or it grows past set-max-intset-entries. A hash-table set owns one reference
 * per member (its keys; no values). */
#include "kelvo.h"

#include <cstdlib>
#include <cstring>

#include "intset.h"

// Two layers work on one set object. The access functions look at the object's encoding on entry
// and go to the integer array or the hash table, while the command handlers look up keys, check
// types and send replies, mostly without caring which encoding they got. An add can replace both
// the encoding and the pointer inside the object, so code holding a set must reread them after a
// change. Members pass between the layers either as borrowed objects, as raw integers, or as
// references the receiver must drop. Commands that remove members delete the key once the set is
// empty, and the store variants build their whole result before replacing the destination.
static constexpr const char *KELVO_FILE = "t_set.c";

/* ======================================================================================
 * Access layer */

robj *setTypeCreate(robj *value) {
    // Only this one value decides the encoding, and it is not inserted here. A set created for 5
    // starts as an intset and is converted by setTypeAdd if "abc" follows; one created for "abc"
    // is a hash table from the start.
    if (isObjectRepresentableAsLongLong(value, nullptr) == KELVO_OK) return createIntsetObject();
    return createSetObject();
}

// Returns 1 if the member was new and 0 if it was already there. The caller keeps its own
// reference to value: the table branch takes a separate one, and the intset branch stores just the
// number.
int setTypeAdd(robj *subject, robj *value) {
    long long llval;
    if (subject->encoding == KELVO_ENCODING_HT) {
        // The reference is taken only after the insert succeeds, so a duplicate leaves the count
        // of value unchanged.
        if (dictAdd(static_cast<dict *>(subject->ptr), value, nullptr) == DICT_OK) {
            incrRefCount(value);
            return 1;
        }
    } else if (subject->encoding == KELVO_ENCODING_INTSET) {
        if (isObjectRepresentableAsLongLong(value, &llval) == KELVO_OK) {
            uint8_t success = 0;
            // The array may move when it grows, so the returned pointer has to replace the old
            // one, even when nothing was added.
            subject->ptr = intsetAdd(static_cast<intset *>(subject->ptr), llval, &success);
            if (success) {
                // Tested after the insert and with a strict comparison: with a limit of 4, the
                // fourth member still fits and the fifth triggers the conversion, which carries it
                // over with the rest.
                if (intsetLen(static_cast<intset *>(subject->ptr)) > server.set_max_intset_entries)
                    setTypeConvert(subject, KELVO_ENCODING_HT);
                return 1;
            }
        } else {
            setTypeConvert(subject, KELVO_ENCODING_HT);
            /* the member is not an integer, so the converted table cannot hold it */
            kelvoAssert(dictAdd(static_cast<dict *>(subject->ptr), value, nullptr) == DICT_OK);
            incrRefCount(value);
            return 1;
        }
    } else {
        kelvoPanic("Unknown set encoding");
    }
    return 0;
}

// Returns 1 if the member was present. A set left empty stays in place, so the caller must check
// setTypeSize and delete the key itself.
int setTypeRemove(robj *setobj, robj *value) {
    long long llval;
    if (setobj->encoding == KELVO_ENCODING_HT) {
        auto *d = static_cast<dict *>(setobj->ptr);
        // This drops the table's reference to the stored member. A caller passing the stored
        // object itself must hold a reference of its own, as spopCommand does.
        if (dictDelete(d, value) == DICT_OK) {
            if (htNeedsResize(d)) dictResize(d);
            return 1;
        }
    } else if (setobj->encoding == KELVO_ENCODING_INTSET) {
        // A value that is no integer cannot be in an intset, so it falls through to 0 without a
        // search.
        if (isObjectRepresentableAsLongLong(value, &llval) == KELVO_OK) {
            int success;
            setobj->ptr = intsetRemove(static_cast<intset *>(setobj->ptr), llval, &success);
            if (success) return 1;
        }
    } else {
        kelvoPanic("Unknown set encoding");
    }
    return 0;
}

int setTypeIsMember(robj *set, robj *value) {
    long long llval;
    if (set->encoding == KELVO_ENCODING_HT) {
        return dictFind(static_cast<dict *>(set->ptr), value) != nullptr;
    } else if (set->encoding == KELVO_ENCODING_INTSET) {
        // As in setTypeRemove, a non-integer is reported absent without searching the array.
        if (isObjectRepresentableAsLongLong(value, &llval) == KELVO_OK)
            return intsetFind(static_cast<intset *>(set->ptr), llval);
    } else {
        kelvoPanic("Unknown set encoding");
    }
    return 0;
}

// The caller must pass the result to setTypeReleaseIterator. The encoding is copied here and
// steers every later step, so the set must not be converted while the iterator is in use.
setTypeIterator *setTypeInitIterator(robj *subject) {
    auto *si = static_cast<setTypeIterator *>(zmalloc(sizeof(setTypeIterator)));
    si->subject = subject;
    si->encoding = subject->encoding;
    si->ii = 0;
    si->di = nullptr;
    if (si->encoding == static_cast<int>(KELVO_ENCODING_HT)) {
        si->di = dictGetIterator(static_cast<dict *>(subject->ptr));
    } else if (si->encoding != static_cast<int>(KELVO_ENCODING_INTSET)) {
        kelvoPanic("Unknown set encoding");
    }
    return si;
}

// The inner table iterator exists only for the hash-table encoding, so the saved encoding decides
// whether there is one to release.
void setTypeReleaseIterator(setTypeIterator *si) {
    if (si->encoding == static_cast<int>(KELVO_ENCODING_HT)) dictReleaseIterator(si->di);
    zfree(si);
}

// Returns the encoding of the member just fetched, or -1 at the end. The encoding tells the caller
// which output was filled: objele for a hash table, llele for an intset; the other is left as it
// was. The object is borrowed from the set, with no reference added.
int setTypeNext(setTypeIterator *si, robj **objele, int64_t *llele) {
    if (si->encoding == static_cast<int>(KELVO_ENCODING_HT)) {
        dictEntry *de = dictNext(si->di);
        if (de == nullptr) return -1;
        *objele = static_cast<robj *>(dictGetKey(de));
    } else if (si->encoding == static_cast<int>(KELVO_ENCODING_INTSET)) {
        // The position advances on each call, and the walk ends when intsetGet finds no member at
        // that index.
        if (!intsetGet(static_cast<intset *>(si->subject->ptr), si->ii++, llele)) return -1;
    } else {
        kelvoPanic("Unknown set encoding");
    }
    return si->encoding;
}

// Hides the encoding from the caller at the price of an object per integer member. Each non-null
// result carries a reference the caller must drop; null marks the end.
robj *setTypeNextObject(setTypeIterator *si) {
    int64_t intele = 0;
    robj *objele = nullptr;
    int encoding = setTypeNext(si, &objele, &intele);
    if (encoding == -1) return nullptr;
    if (encoding == static_cast<int>(KELVO_ENCODING_INTSET))
        return createStringObjectFromLongLong(intele);
    if (encoding == static_cast<int>(KELVO_ENCODING_HT)) {
        // The table's member is shared rather than copied, and the extra reference lets the caller
        // treat it just like the fresh object of the intset case.
        incrRefCount(objele);
        return objele;
    }
    kelvoPanic("Unknown set encoding");
}

// Fills one output according to the returned encoding, as setTypeNext does, and the object is
// likewise borrowed. The set must not be empty, since the drawn entry is used without a null test.
int setTypeRandomElement(robj *setobj, robj **objele, int64_t *llele) {
    if (setobj->encoding == KELVO_ENCODING_HT) {
        dictEntry *de = dictGetRandomKey(static_cast<dict *>(setobj->ptr));
        *objele = static_cast<robj *>(dictGetKey(de));
    } else if (setobj->encoding == KELVO_ENCODING_INTSET) {
        *llele = intsetRandom(static_cast<intset *>(setobj->ptr));
    } else {
        kelvoPanic("Unknown set encoding");
    }
    return setobj->encoding;
}

unsigned long setTypeSize(robj *subject) {
    if (subject->encoding == KELVO_ENCODING_HT) return dictSize(static_cast<dict *>(subject->ptr));
    if (subject->encoding == KELVO_ENCODING_INTSET)
        return intsetLen(static_cast<intset *>(subject->ptr));
    kelvoPanic("Unknown set encoding");
}

// The conversion runs one way, from intset to hash table; a different target or an already
// converted set stops the server.
void setTypeConvert(robj *setobj, int enc) {
    kelvoAssert(setobj->type == KELVO_SET && setobj->encoding == KELVO_ENCODING_INTSET);
    if (enc != static_cast<int>(KELVO_ENCODING_HT)) kelvoPanic("Unsupported set conversion");

    auto *is = static_cast<intset *>(setobj->ptr);
    dict *d = dictCreate(&setDictType, nullptr);
    dictExpand(d, intsetLen(is)); /* one pass, no rehashing on the way */
    int64_t intele;
    for (uint32_t pos = 0; intsetGet(is, pos, &intele); pos++) {
        // The new object starts with one reference, which passes to the table, so there is no
        // incrRefCount here as there is in setTypeAdd. Intset members are distinct, hence the
        // assertion that each insert succeeds.
        robj *element = createStringObjectFromLongLong(intele);
        kelvoAssert(dictAdd(d, element, nullptr) == DICT_OK);
    }
    // Encoding and pointer must change together, as every access function picks its cast by the
    // encoding. The old array is freed only now because the loop was still reading it.
    setobj->encoding = KELVO_ENCODING_HT;
    zfree(setobj->ptr);
    setobj->ptr = d;
}

/* ======================================================================================
 * Commands */

void saddCommand(kelvoClient *c) {
    int added = 0;
    robj *set = lookupKeyWrite(c->db, c->argv[1]);
    if (set == nullptr) {
        // The new set enters the database empty; the first pass of the loop below inserts argv[2],
        // so it does not stay that way.
        set = setTypeCreate(c->argv[2]);
        dbAdd(c->db, c->argv[1], set);
    } else if (set->type != KELVO_SET) {
        addReply(c, shared.wrongtypeerr);
        return;
    }
    for (int j = 2; j < c->argc; j++) {
        // The encoded object goes back into argv, so the argument vector holds the same object
        // that is handed to the set.
        c->argv[j] = tryObjectEncoding(c->argv[j]);
        if (setTypeAdd(set, c->argv[j])) added++;
    }
    // Only new members count: adding 1 1 2 to a missing key gives added = 2, and when nothing is
    // new there is no event and no change to the dirty counter.
    if (added) {
        signalModifiedKey(c->db, c->argv[1]);
        notifyKeyspaceEvent(KELVO_NOTIFY_SET, "sadd", c->argv[1], c->db->id);
    }
    server.dirty += added;
    addReplyLongLong(c, added);
}

void sremCommand(kelvoClient *c) {
    int deleted = 0, keyremoved = 0;
    robj *set = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (set == nullptr || checkType(c, set, KELVO_SET)) return;

    for (int j = 2; j < c->argc; j++) {
        if (setTypeRemove(set, c->argv[j])) {
            deleted++;
            // An emptied set is deleted at once, and the loop must stop because the set may no
            // longer be used. With the set {1}, removing 1 and 2 deletes the key after the first
            // member, never tries the second, and replies 1.
            if (setTypeSize(set) == 0) {
                dbDelete(c->db, c->argv[1]);
                keyremoved = 1;
                break;
            }
        }
    }
    if (deleted) {
        signalModifiedKey(c->db, c->argv[1]);
        notifyKeyspaceEvent(KELVO_NOTIFY_SET, "srem", c->argv[1], c->db->id);
        // The "del" event follows the "srem" event that caused it.
        if (keyremoved) notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void smoveCommand(kelvoClient *c) {
    robj *srcset = lookupKeyWrite(c->db, c->argv[1]);
    robj *dstset = lookupKeyWrite(c->db, c->argv[2]);
    robj *ele = c->argv[3] = tryObjectEncoding(c->argv[3]);

    // A missing source is answered before the types are checked, so a destination of the wrong
    // type is not reported in that case.
    if (srcset == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    if (checkType(c, srcset, KELVO_SET) || (dstset && checkType(c, dstset, KELVO_SET))) return;
    if (srcset == dstset) {
        addReply(c, shared.cone);
        return;
    }
    if (!setTypeRemove(srcset, ele)) {
        addReply(c, shared.czero);
        return;
    }
    notifyKeyspaceEvent(KELVO_NOTIFY_SET, "srem", c->argv[1], c->db->id);
    // This is the last use of srcset; once its key is deleted the pointer must not be touched.
    if (setTypeSize(srcset) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }
    signalModifiedKey(c->db, c->argv[1]);
    signalModifiedKey(c->db, c->argv[2]);
    server.dirty++;

    // The destination is created only after the removal succeeded, so a failed move leaves no
    // empty key behind.
    if (dstset == nullptr) {
        dstset = setTypeCreate(ele);
        dbAdd(c->db, c->argv[2], dstset);
    }
    // The removal has already counted as one change. The add counts as a second one, with its
    // event, only if the destination did not hold the member yet; the reply is 1 either way.
    if (setTypeAdd(dstset, ele)) {
        server.dirty++;
        notifyKeyspaceEvent(KELVO_NOTIFY_SET, "sadd", c->argv[2], c->db->id);
    }
    addReply(c, shared.cone);
}

void sismemberCommand(kelvoClient *c) {
    robj *set = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (set == nullptr || checkType(c, set, KELVO_SET)) return;
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    addReply(c, setTypeIsMember(set, c->argv[2]) ? shared.cone : shared.czero);
}

void scardCommand(kelvoClient *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, KELVO_SET)) return;
    addReplyLongLong(c, setTypeSize(o));
}

void spopCommand(kelvoClient *c) {
    robj *set = lookupKeyWriteOrReply(c, c->argv[1], shared.nullbulk);
    if (set == nullptr || checkType(c, set, KELVO_SET)) return;

    robj *ele = nullptr;
    int64_t llele = 0;
    // A stored key is not left empty by the commands here, so there is a member to draw.
    int encoding = setTypeRandomElement(set, &ele, &llele);
    if (encoding == static_cast<int>(KELVO_ENCODING_INTSET)) {
        // Both branches leave ele as an object with a reference owned by this function, so the
        // code below need not know the encoding.
        ele = createStringObjectFromLongLong(llele);
        // No success flag is requested, since the member was just drawn from this array.
        set->ptr = intsetRemove(static_cast<intset *>(set->ptr), llele, nullptr);
    } else {
        // The reference must come first: setTypeRemove drops the table's own, and ele is still
        // needed for the rewritten command and the reply.
        incrRefCount(ele);
        setTypeRemove(set, ele);
    }
    notifyKeyspaceEvent(KELVO_NOTIFY_SET, "spop", c->argv[1], c->db->id);

    /* replay must remove exactly this member, not draw again */
    robj *aux = createStringObject("SREM", 4);
    // The key stays at argv[1] in the new vector, so the later uses of c->argv[1] still name it.
    rewriteClientCommandVector(c, 3, aux, c->argv[1], ele);
    decrRefCount(aux);

    addReplyBulk(c, ele);
    decrRefCount(ele);
    // The key goes only after the reply is queued, and set is not used past this point.
    if (setTypeSize(set) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }
    signalModifiedKey(c->db, c->argv[1]);
    server.dirty++;
}

/* Below SRANDMEMBER_SUB_STRATEGY_MUL * count members, copying the set and deleting random
 * entries beats drawing distinct ones. */
constexpr unsigned long SRANDMEMBER_SUB_STRATEGY_MUL = 3;

/* A member as an object the temporary table may own. */
static robj *srandmemberCopy(int encoding, robj *ele, int64_t llele) {
    // Always yields an object separate from the set's own, so the temporary table can release it
    // without touching the member's reference count.
    if (encoding == static_cast<int>(KELVO_ENCODING_INTSET))
        return createStringObjectFromLongLong(llele);
    if (ele->encoding == KELVO_ENCODING_RAW) return dupStringObject(ele);
    kelvoAssert(ele->encoding == KELVO_ENCODING_INT);
    // An integer-encoded object keeps its value in the pointer field itself, so the pointer is
    // converted to a number, not followed.
    return createStringObjectFromLongLong(reinterpret_cast<intptr_t>(ele->ptr));
}

// Declared early because SRANDMEMBER borrows the union code to return a whole set.
static void sunionDiffGenericCommand(kelvoClient *c, robj **setkeys, int setnum, robj *dstkey,
                                     int op);
constexpr int KELVO_OP_UNION = 0;
constexpr int KELVO_OP_DIFF = 1;

// The sign of the count selects the mode: 5 asks for up to five distinct members, -5 for exactly
// five draws that may repeat. Distinct requests then go one of three ways, by how count compares
// with the set's size.
static void srandmemberWithCountCommand(kelvoClient *c) {
    long l;
    if (getLongFromObjectOrReply(c, c->argv[2], &l, nullptr) != KELVO_OK) return;
    /* the magnitude, computed unsigned so that the most negative count does not overflow */
    bool uniq = l >= 0;
    unsigned long count =
        uniq ? static_cast<unsigned long>(l) : 0UL - static_cast<unsigned long>(l);

    robj *set = lookupKeyReadOrReply(c, c->argv[1], shared.emptymultibulk);
    if (set == nullptr || checkType(c, set, KELVO_SET)) return;
    unsigned long size = setTypeSize(set);

    // Tested after the lookup, so a key of the wrong type still gives an error when the count is
    // 0.
    if (count == 0) {
        addReply(c, shared.emptymultibulk);
        return;
    }

    robj *ele = nullptr;
    int64_t llele = 0;
    if (!uniq) {
        /* Independent draws: repetitions allowed, any count. This is the one reply a short
         * request can make as large as it likes, and it is built whole before any of it is
         * sent: the draws stop, and the client is closed, once its output passes its class's
         * limits or the largest request the server accepts, instead of growing the server
         * until the machine runs out of memory. */
        addReplyMultiBulkLen(c, static_cast<long>(count));
        for (unsigned long drawn = 0; drawn < count; drawn++) {
            int encoding = setTypeRandomElement(set, &ele, &llele);
            if (encoding == static_cast<int>(KELVO_ENCODING_INTSET))
                addReplyBulkLongLong(c, llele);
            else
                addReplyBulk(c, ele);
            // Output is measured once per 1024 draws, after draws number 1024, 2048 and so on, to
            // keep the cost of measuring low. Replies shorter than that are never measured.
            if ((drawn & 1023) == 1023 &&
                ((c->flags & KELVO_CLOSE_ASAP) ||
                 getClientOutputBufferMemoryUsage(c) > server.client_max_querybuf_len)) {
                // A client already marked for closing ends the loop without a second log line or
                // close request.
                if (!(c->flags & KELVO_CLOSE_ASAP)) {
                    sds client = getClientInfoString(c);
                    kelvoLog(KELVO_WARNING,
                             "Client %s closed: SRANDMEMBER reply past %zu bytes of output", client,
                             server.client_max_querybuf_len);
                    sdsfree(client);
                    freeClientAsync(c);
                }
                // Stopping here leaves fewer elements than the header announced, which is
                // acceptable only because the client is being closed.
                break;
            }
        }
        return;
    }

    // Every member is wanted, so no drawing is needed: a union over the single key at argv[1]
    // replies the whole set, without repetitions.
    if (count >= size) {
        sunionDiffGenericCommand(c, c->argv + 1, 1, nullptr, KELVO_OP_UNION);
        return;
    }

    // Collects the distinct members as copies. The original set is only read, so random deletions
    // from this table do not affect it.
    dict *d = dictCreate(&setDictType, nullptr);
    // With 10 members and count 4, 12 > 10, so all ten are copied and six deleted. With count 3, 9
    // is not above 10, so members are drawn until three distinct ones are found.
    if (count * SRANDMEMBER_SUB_STRATEGY_MUL > size) {
        setTypeIterator *si = setTypeInitIterator(set);
        int encoding;
        while ((encoding = setTypeNext(si, &ele, &llele)) != -1) {
            int retval = dictAdd(d, srandmemberCopy(encoding, ele, llele), nullptr);
            kelvoAssert(retval == DICT_OK);
        }
        setTypeReleaseIterator(si);
        kelvoAssert(dictSize(d) == size);
        // From here size tracks what is left in the temporary table, no longer the size of the
        // set.
        while (size > count) {
            dictEntry *de = dictGetRandomKey(d);
            dictDelete(d, dictGetKey(de));
            size--;
        }
    } else {
        unsigned long added = 0;
        // A repeated draw fails to insert, and its copy is released at once because the table did
        // not take it. The loop can finish since count is below the number of members, and at most
        // a third of it here, so repeats stay uncommon.
        while (added < count) {
            int encoding = setTypeRandomElement(set, &ele, &llele);
            robj *copy = srandmemberCopy(encoding, ele, llele);
            if (dictAdd(d, copy, nullptr) == DICT_OK)
                added++;
            else
                decrRefCount(copy);
        }
    }

    addReplyMultiBulkLen(c, static_cast<long>(count));
    dictIterator *di = dictGetIterator(d);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr)
        addReplyBulk(c, static_cast<robj *>(dictGetKey(de)));
    dictReleaseIterator(di);
    // Releasing the table also releases the copies, so this must wait until the replies are
    // written.
    dictRelease(d);
}

void srandmemberCommand(kelvoClient *c) {
    if (c->argc == 3) {
        srandmemberWithCountCommand(c);
        return;
    }
    if (c->argc > 3) {
        addReply(c, shared.syntaxerr);
        return;
    }
    // Without a count the reply is a single element, so a missing key gives a null bulk here, not
    // the empty list of the count form.
    robj *set = lookupKeyReadOrReply(c, c->argv[1], shared.nullbulk);
    if (set == nullptr || checkType(c, set, KELVO_SET)) return;
    robj *ele = nullptr;
    int64_t llele = 0;
    int encoding = setTypeRandomElement(set, &ele, &llele);
    if (encoding == static_cast<int>(KELVO_ENCODING_INTSET))
        addReplyBulkLongLong(c, llele);
    else
        addReplyBulk(c, ele);
}

// Compares instead of subtracting, because a difference of unsigned long sizes need not fit an
// int. Null entries are not handled; sinterGenericCommand returns before sorting if a key is
// missing.
static int qsortCompareSetsByCardinality(const void *s1, const void *s2) {
    unsigned long a = setTypeSize(*static_cast<robj *const *>(s1));
    unsigned long b = setTypeSize(*static_cast<robj *const *>(s2));
    return a < b ? -1 : (a > b ? 1 : 0);
}

/* Absent sets (null) count as empty and so sort last. */
static int qsortCompareSetsByRevCardinality(const void *s1, const void *s2) {
    robj *o1 = *static_cast<robj *const *>(s1), *o2 = *static_cast<robj *const *>(s2);
    unsigned long a = o1 ? setTypeSize(o1) : 0, b = o2 ? setTypeSize(o2) : 0;
    return a < b ? 1 : (a > b ? -1 : 0);
}

/* Stores dstset under dstkey (or deletes dstkey for an empty result) and replies the size. */
static void setStoreResult(kelvoClient *c, robj *dstkey, robj *dstset, const char *event) {
    // The old value must go before dbAdd can store the new one. It may be one of the sets the
    // result was computed from, so callers must have finished reading their operands and released
    // their iterators. The outcome is kept so that "del" is announced only if a key really
    // disappeared.
    int deleted = dbDelete(c->db, dstkey);
    if (setTypeSize(dstset) > 0) {
        dbAdd(c->db, dstkey, dstset);
        addReplyLongLong(c, setTypeSize(dstset));
        notifyKeyspaceEvent(KELVO_NOTIFY_SET, event, dstkey, c->db->id);
    } else {
        // A non-empty result passes its reference to the database; an empty one is stored nowhere
        // and is freed here.
        decrRefCount(dstset);
        addReply(c, shared.czero);
        if (deleted) notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", dstkey, c->db->id);
    }
    signalModifiedKey(c->db, dstkey);
    server.dirty++;
}

// A null dstkey means the members are sent to the client as they are found; otherwise they are
// gathered in a new set and stored.
static void sinterGenericCommand(kelvoClient *c, robj **setkeys, int setnum, robj *dstkey) {
    auto **sets = static_cast<robj **>(zmalloc(sizeof(robj *) * setnum));
    for (int j = 0; j < setnum; j++) {
        robj *setobj =
            dstkey ? lookupKeyWrite(c->db, setkeys[j]) : lookupKeyRead(c->db, setkeys[j]);
        // One missing key makes the intersection empty, so the answer is given at once and later
        // keys are neither looked up nor type-checked. The store form also removes an old
        // destination.
        if (setobj == nullptr) {
            zfree(sets);
            if (dstkey) {
                if (dbDelete(c->db, dstkey)) {
                    signalModifiedKey(c->db, dstkey);
                    server.dirty++;
                }
                addReply(c, shared.czero);
            } else {
                addReply(c, shared.emptymultibulk);
            }
            return;
        }
        if (checkType(c, setobj, KELVO_SET)) {
            zfree(sets);
            return;
        }
        sets[j] = setobj;
    }
    /* the smallest set is walked; the others only answer membership tests */
    qsort(sets, setnum, sizeof(robj *), qsortCompareSetsByCardinality);

    listNode *replylen = nullptr;
    robj *dstset = nullptr;
    unsigned long cardinality = 0;
    // The number of matches is unknown until the walk ends, so a placeholder is queued now and
    // filled with cardinality afterwards.
    if (!dstkey)
        replylen = addDeferredMultiBulkLength(c);
    else
        dstset = createIntsetObject();

    setTypeIterator *si = setTypeInitIterator(sets[0]);
    robj *eleobj = nullptr;
    int64_t intobj = 0;
    int encoding;
    while ((encoding = setTypeNext(si, &eleobj, &intobj)) != -1) {
        int j;
        for (j = 1; j < setnum; j++) {
            // The same key may be named twice, and a set holds all its own members, so there is
            // nothing to test. Skipping also avoids a lookup in the table that the iterator is
            // walking.
            if (sets[j] == sets[0]) continue;
            // The four pairs of encodings are told apart so that two intsets are compared by plain
            // numbers, without creating an object for each test.
            if (encoding == static_cast<int>(KELVO_ENCODING_INTSET)) {
                if (sets[j]->encoding == KELVO_ENCODING_INTSET &&
                    !intsetFind(static_cast<intset *>(sets[j]->ptr), intobj)) {
                    break;
                } else if (sets[j]->encoding == KELVO_ENCODING_HT) {
                    // A table lookup needs an object, so the integer is wrapped for this one test.
                    // Reusing eleobj is harmless here: walking an intset never fills it, and the
                    // store step below creates its own.
                    eleobj = createStringObjectFromLongLong(intobj);
                    int member = setTypeIsMember(sets[j], eleobj);
                    decrRefCount(eleobj);
                    if (!member) break;
                }
            } else if (encoding == static_cast<int>(KELVO_ENCODING_HT)) {
                // The number is read straight from the pointer field, which spares
                // setTypeIsMember's conversion.
                if (eleobj->encoding == KELVO_ENCODING_INT &&
                    sets[j]->encoding == KELVO_ENCODING_INTSET) {
                    if (!intsetFind(static_cast<intset *>(sets[j]->ptr),
                                    reinterpret_cast<intptr_t>(eleobj->ptr)))
                        break;
                } else if (!setTypeIsMember(sets[j], eleobj)) {
                    break;
                }
            }
        }
        // j reaches setnum only if no test broke out of the loop, that is, if every set holds the
        // member.
        if (j != setnum) continue; /* missing from some set */
        if (!dstkey) {
            if (encoding == static_cast<int>(KELVO_ENCODING_HT))
                addReplyBulk(c, eleobj);
            else
                addReplyBulkLongLong(c, intobj);
            cardinality++;
        } else if (encoding == static_cast<int>(KELVO_ENCODING_INTSET)) {
            // setTypeAdd keeps the number or takes its own reference, so the temporary object is
            // dropped right after.
            eleobj = createStringObjectFromLongLong(intobj);
            setTypeAdd(dstset, eleobj);
            decrRefCount(eleobj);
        } else {
            // The member is borrowed from the walked set and becomes shared: setTypeAdd adds a
            // reference if the result keeps the object.
            setTypeAdd(dstset, eleobj);
        }
    }
    // This must precede setStoreResult, which deletes dstkey and with it possibly the very set
    // being walked.
    setTypeReleaseIterator(si);

    if (dstkey)
        setStoreResult(c, dstkey, dstset, "sinterstore");
    else
        setDeferredMultiBulkLength(c, replylen, cardinality);
    zfree(sets);
}

void sinterCommand(kelvoClient *c) {
    sinterGenericCommand(c, c->argv + 1, c->argc - 1, nullptr);
}

void sinterstoreCommand(kelvoClient *c) {
    sinterGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1]);
}

// Union and difference both gather their result in dstset before replying or storing, so the
// destination may also be one of the operands. Missing keys count as empty sets, but a key of the
// wrong type ends the command with an error.
static void sunionDiffGenericCommand(kelvoClient *c, robj **setkeys, int setnum, robj *dstkey,
                                     int op) {
    auto **sets = static_cast<robj **>(zmalloc(sizeof(robj *) * setnum));
    for (int j = 0; j < setnum; j++) {
        robj *setobj =
            dstkey ? lookupKeyWrite(c->db, setkeys[j]) : lookupKeyRead(c->db, setkeys[j]);
        if (setobj != nullptr && checkType(c, setobj, KELVO_SET)) {
            zfree(sets);
            return;
        }
        // Null is kept as a placeholder, so sets[0] still stands for the first key, which a
        // difference subtracts from.
        sets[j] = setobj;
    }

    /* Difference: walking the first set and probing the others costs about
     * setnum * |first| / 2; copying the first and removing the others, the sum of sizes. */
    int diff_algo = 1;
    // With sizes 10 and 100, the work is 20 / 2 = 10 against 110, so the first set is walked. With
    // sizes 100, 5 and 5 it is 300 / 2 = 150 against 110, so copying and removing wins.
    if (op == KELVO_OP_DIFF && sets[0] != nullptr) {
        unsigned long long algo_one_work = 0, algo_two_work = 0;
        for (int j = 0; j < setnum; j++) {
            if (sets[j] == nullptr) continue;
            algo_one_work += setTypeSize(sets[0]);
            algo_two_work += setTypeSize(sets[j]);
        }
        algo_one_work /= 2;
        diff_algo = (algo_one_work <= algo_two_work) ? 1 : 2;
        // Sorting starts at the second entry, because the first set must keep its place.
        if (diff_algo == 1 && setnum > 1) {
            /* the biggest sets first: a member is more likely to be found early */
            qsort(sets + 1, setnum - 1, sizeof(robj *), qsortCompareSetsByRevCardinality);
        }
    }

    // Starts as an intset and is converted by setTypeAdd if the members call for it. It stays
    // empty when the first set of a difference is missing, as none of the branches below then
    // runs.
    robj *dstset = createIntsetObject();
    unsigned long cardinality = 0;
    robj *ele;

    if (op == KELVO_OP_UNION) {
        for (int j = 0; j < setnum; j++) {
            if (sets[j] == nullptr) continue;
            setTypeIterator *si = setTypeInitIterator(sets[j]);
            while ((ele = setTypeNextObject(si)) != nullptr) {
                // setTypeAdd returns 0 for a member already seen in an earlier set, so cardinality
                // counts distinct members.
                if (setTypeAdd(dstset, ele)) cardinality++;
                decrRefCount(ele);
            }
            setTypeReleaseIterator(si);
        }
    } else if (op == KELVO_OP_DIFF && sets[0] != nullptr && diff_algo == 1) {
        setTypeIterator *si = setTypeInitIterator(sets[0]);
        while ((ele = setTypeNextObject(si)) != nullptr) {
            int j;
            for (j = 1; j < setnum; j++) {
                if (sets[j] == nullptr) continue;
                /* The first set named again holds every member of itself. Probing it would
                 * also move its table's rehashing on under the live iterator. */
                if (sets[j] == sets[0]) break;
                if (setTypeIsMember(sets[j], ele)) break;
            }
            // Only a member found in no other set gets here with j equal to setnum. No duplicate
            // check is needed, as the walked set yields each member once.
            if (j == setnum) {
                setTypeAdd(dstset, ele);
                cardinality++;
            }
            decrRefCount(ele);
        }
        setTypeReleaseIterator(si);
    } else if (op == KELVO_OP_DIFF && sets[0] != nullptr && diff_algo == 2) {
        // The first pass copies sets[0], and later passes remove what they find: {1,2,3} minus
        // {2,5} counts up to 3, then down to 2, while 5 changes nothing. sets[0] is known to exist
        // here, so the copying pass is not skipped.
        for (int j = 0; j < setnum; j++) {
            if (sets[j] == nullptr) continue;
            setTypeIterator *si = setTypeInitIterator(sets[j]);
            while ((ele = setTypeNextObject(si)) != nullptr) {
                if (j == 0) {
                    if (setTypeAdd(dstset, ele)) cardinality++;
                } else {
                    if (setTypeRemove(dstset, ele)) cardinality--;
                }
                decrRefCount(ele);
            }
            setTypeReleaseIterator(si);
            if (cardinality == 0) break; /* nothing left to remove */
        }
    }

    if (!dstkey) {
        addReplyMultiBulkLen(c, cardinality);
        setTypeIterator *si = setTypeInitIterator(dstset);
        while ((ele = setTypeNextObject(si)) != nullptr) {
            addReplyBulk(c, ele);
            decrRefCount(ele);
        }
        setTypeReleaseIterator(si);
        // Only the reply form drops dstset; in the store form setStoreResult takes over the
        // reference.
        decrRefCount(dstset);
    } else {
        setStoreResult(c, dstkey, dstset, op == KELVO_OP_UNION ? "sunionstore" : "sdiffstore");
    }
    zfree(sets);
}

void sunionCommand(kelvoClient *c) {
    sunionDiffGenericCommand(c, c->argv + 1, c->argc - 1, nullptr, KELVO_OP_UNION);
}

// The destination comes first, at argv[1], so the operand keys start at argv[2].
void sunionstoreCommand(kelvoClient *c) {
    sunionDiffGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1], KELVO_OP_UNION);
}

// Order matters for the first key only: the sets of all later keys are subtracted from it.
void sdiffCommand(kelvoClient *c) {
    sunionDiffGenericCommand(c, c->argv + 1, c->argc - 1, nullptr, KELVO_OP_DIFF);
}

void sdiffstoreCommand(kelvoClient *c) {
    sunionDiffGenericCommand(c, c->argv + 2, c->argc - 2, c->argv[1], KELVO_OP_DIFF);
}
