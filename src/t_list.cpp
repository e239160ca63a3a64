/* t_list.cpp -- list values, the list commands and the blocking pops.
 *
 * A list is a ziplist while it is small and a linked list of string objects once it holds
 * more than list_max_ziplist_entries elements or an element longer than
 * list_max_ziplist_value bytes; it never goes back. An empty list is never stored: whatever
 * removes the last element deletes the key.
 *
 * Blocking pops: a client with nothing to pop waits on its keys (c->bpop.keys and the
 * database's blocking_keys, in the order clients blocked). A push that creates one of those
 * keys queues it once in server.ready_keys; after the command that pushed has finished,
 * handleClientsBlockedOnLists hands elements to the waiting clients in arrival order and
 * propagates what it did as plain pops and pushes. Main thread only. */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kelvo.h"
#include "ziplist.h"
static constexpr const char *KELVO_FILE = "t_list.c";

/* ------------------------------------------------------------------------------------------
 * Encoding-independent access
 * ---------------------------------------------------------------------------------------- */

/* Bytes of a string object for a ziplist write, without allocating for integers. */
static const unsigned char *listElementBytes(robj *value, char *buf, size_t buflen,
                                             unsigned int *len) {
    // An integer-encoded object keeps its number in the ptr field itself, so there is no sds to
    // measure and the digits are written into buf. The result then points at buf and lasts as long
    // as the caller's array; for a raw object it points into the object. The callers' 32 bytes are
    // enough for a 64-bit long, which takes at most 20 characters with its sign.
    if (value->encoding == KELVO_ENCODING_INT) {
        *len =
            static_cast<unsigned int>(ll2string(buf, buflen, reinterpret_cast<long>(value->ptr)));
        return reinterpret_cast<const unsigned char *>(buf);
    }
    *len = static_cast<unsigned int>(sdslen(static_cast<sds>(value->ptr)));
    return static_cast<const unsigned char *>(value->ptr);
}

/* A new string object for the ziplist entry at p. */
static robj *listZiplistEntryObject(unsigned char *p) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    if (!ziplistGet(p, &vstr, &vlen, &vlong)) return nullptr;
    // ziplistGet sets vstr for a string entry and leaves it null for an integer, where vlong holds
    // the number. The object made here is a copy with one reference, which belongs to the caller.
    if (vstr) return createStringObject(reinterpret_cast<char *>(vstr), vlen);
    return createStringObjectFromLongLong(vlong);
}

// Judges by the length of this one value; the element count is checked by listTypePush and
// linsertCommand. A value already encoded as an integer is not measured. A conversion frees the
// ziplist, so entry pointers taken before this call are dead after it; LINSERT and LSET therefore
// call it before they look for a position.
void listTypeTryConversion(robj *subject, robj *value) {
    if (subject->encoding != KELVO_ENCODING_ZIPLIST) return;
    if (value->encoding == KELVO_ENCODING_RAW &&
        sdslen(static_cast<sds>(value->ptr)) > server.list_max_ziplist_value)
        listTypeConvert(subject, KELVO_ENCODING_LINKEDLIST);
}

// The caller's reference to value is left alone: a ziplist copies the bytes and a linked list
// takes a reference of its own. Callers that own a reference, such as one from listTypePop, must
// still release it.
void listTypePush(robj *subject, robj *value, int where) {
    listTypeTryConversion(subject, value);
    // The count is tested before the push, so the ziplist can fill up to the limit but not pass
    // it: with a limit of 512, a push onto 511 entries stays a ziplist and a push onto 512
    // converts first.
    if (subject->encoding == KELVO_ENCODING_ZIPLIST &&
        ziplistLen(static_cast<unsigned char *>(subject->ptr)) >= server.list_max_ziplist_entries)
        listTypeConvert(subject, KELVO_ENCODING_LINKEDLIST);

    if (subject->encoding == KELVO_ENCODING_ZIPLIST) {
        char buf[32];
        unsigned int len;
        const unsigned char *bytes = listElementBytes(value, buf, sizeof(buf), &len);
        // A ziplist is one block of memory that may move when it grows, so the returned address
        // has to replace ptr. Entry pointers into the old block must not be used afterwards.
        subject->ptr = ziplistPush(static_cast<unsigned char *>(subject->ptr), bytes, len,
                                   where == KELVO_HEAD ? ZIPLIST_HEAD : ZIPLIST_TAIL);
    } else if (subject->encoding == KELVO_ENCODING_LINKEDLIST) {
        list *l = static_cast<list *>(subject->ptr);
        if (where == KELVO_HEAD)
            listAddNodeHead(l, value);
        else
            listAddNodeTail(l, value);
        // The node's reference is dropped by the free method that listTypeConvert installs, so the
        // node must hold one of its own here.
        incrRefCount(value);
    } else {
        kelvoPanic("Unknown list encoding");
    }
}

// Whichever the encoding, the caller receives one reference and must release it; null means the
// list was empty. The key is not deleted when the last element goes: callers test listTypeLength
// afterwards and do it themselves.
robj *listTypePop(robj *subject, int where) {
    robj *value = nullptr;
    if (subject->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(subject->ptr);
        unsigned char *p = ziplistIndex(zl, where == KELVO_HEAD ? 0 : -1);
        if (p == nullptr) return nullptr;
        // The entry is copied into an object before the delete, because ziplistDelete closes the
        // gap and overwrites its bytes.
        value = listZiplistEntryObject(p);
        subject->ptr = ziplistDelete(zl, &p);
    } else if (subject->encoding == KELVO_ENCODING_LINKEDLIST) {
        list *l = static_cast<list *>(subject->ptr);
        listNode *ln = where == KELVO_HEAD ? listFirst(l) : listLast(l);
        if (ln == nullptr) return nullptr;
        value = static_cast<robj *>(listNodeValue(ln));
        incrRefCount(value); /* the caller's; the node's goes with the node */
        listDelNode(l, ln);
    } else {
        kelvoPanic("Unknown list encoding");
    }
    return value;
}

unsigned long listTypeLength(robj *subject) {
    if (subject->encoding == KELVO_ENCODING_ZIPLIST)
        return ziplistLen(static_cast<unsigned char *>(subject->ptr));
    if (subject->encoding == KELVO_ENCODING_LINKEDLIST)
        return static_cast<unsigned long>(listLength(static_cast<list *>(subject->ptr)));
    kelvoPanic("Unknown list encoding");
    return 0;
}

/* The ziplist entry at index (negative from the tail), or null outside the list; indexes
 * beyond the int range are outside any ziplist. */
static unsigned char *listZiplistIndex(unsigned char *zl, long index) {
    // Without this test the cast would wrap: on a 64-bit long, index 4294967296 would become 0 and
    // wrongly find the head element.
    if (index > INT_MAX || index < INT_MIN) return nullptr;
    return ziplistIndex(zl, static_cast<int>(index));
}

// Starts on the entry at index and moves toward the end named by direction: KELVO_TAIL follows
// next, otherwise prev. The two are independent, so a backward walk over the whole list needs -1
// with KELVO_HEAD. An index outside the list gives a null position, and the first listTypeNext
// then returns 0. The caller releases the iterator.
listTypeIterator *listTypeInitIterator(robj *subject, long index, unsigned char direction) {
    listTypeIterator *li = static_cast<listTypeIterator *>(zmalloc(sizeof(listTypeIterator)));
    li->subject = subject;
    // Kept so that listTypeNext can assert that the list was not converted during the walk; a
    // conversion frees the ziplist that zi points into.
    li->encoding = subject->encoding;
    li->direction = direction;
    li->zi = nullptr;
    li->ln = nullptr;
    if (li->encoding == KELVO_ENCODING_ZIPLIST)
        li->zi = listZiplistIndex(static_cast<unsigned char *>(subject->ptr), index);
    else if (li->encoding == KELVO_ENCODING_LINKEDLIST)
        li->ln = listIndex(static_cast<list *>(subject->ptr), index);
    else
        kelvoPanic("Unknown list encoding");
    return li;
}

void listTypeReleaseIterator(listTypeIterator *li) {
    zfree(li);
}

// Fills entry with the current position and moves the iterator on before returning, so li is
// already one step past the entry the caller works on. That is why listTypeDelete has to set the
// iterator's position again.
int listTypeNext(listTypeIterator *li, listTypeEntry *entry) {
    kelvoAssert(li->subject->encoding == li->encoding);
    entry->li = li;
    if (li->encoding == KELVO_ENCODING_ZIPLIST) {
        entry->zi = li->zi;
        if (entry->zi == nullptr) return 0;
        unsigned char *zl = static_cast<unsigned char *>(li->subject->ptr);
        li->zi = li->direction == KELVO_TAIL ? ziplistNext(zl, li->zi) : ziplistPrev(zl, li->zi);
        return 1;
    }
    if (li->encoding == KELVO_ENCODING_LINKEDLIST) {
        entry->ln = li->ln;
        if (entry->ln == nullptr) return 0;
        li->ln = li->direction == KELVO_TAIL ? entry->ln->next : entry->ln->prev;
        return 1;
    }
    kelvoPanic("Unknown list encoding");
    return 0;
}

// The caller owns one reference in both cases: a new object for a ziplist entry, a shared one with
// its count raised for a linked list node.
robj *listTypeGet(listTypeEntry *entry) {
    listTypeIterator *li = entry->li;
    if (li->encoding == KELVO_ENCODING_ZIPLIST) {
        kelvoAssert(entry->zi != NULL);
        return listZiplistEntryObject(entry->zi);
    }
    if (li->encoding == KELVO_ENCODING_LINKEDLIST) {
        kelvoAssert(entry->ln != NULL);
        robj *value = static_cast<robj *>(listNodeValue(entry->ln));
        incrRefCount(value);
        return value;
    }
    kelvoPanic("Unknown list encoding");
    return nullptr;
}

// Checks neither size limit and does not adjust the iterator. The caller converts beforehand for a
// long value, tests the count afterwards, and must not go on walking a ziplist, since the insert
// may move the block under li->zi.
void listTypeInsert(listTypeEntry *entry, robj *value, int where) {
    robj *subject = entry->li->subject;
    if (entry->li->encoding == KELVO_ENCODING_ZIPLIST) {
        char buf[32];
        unsigned int len;
        const unsigned char *bytes = listElementBytes(value, buf, sizeof(buf), &len);
        unsigned char *zl = static_cast<unsigned char *>(subject->ptr);
        if (where == KELVO_TAIL) {
            // ziplistInsert puts the new entry in front of the one it is given, so inserting after
            // an entry means inserting before its successor. In [a, b], after a becomes before b;
            // b has no successor, so after b becomes a push at the tail.
            unsigned char *next = ziplistNext(zl, entry->zi);
            if (next == nullptr)
                subject->ptr = ziplistPush(zl, bytes, len, ZIPLIST_TAIL);
            else
                subject->ptr = ziplistInsert(zl, next, bytes, len);
        } else {
            subject->ptr = ziplistInsert(zl, entry->zi, bytes, len);
        }
    } else if (entry->li->encoding == KELVO_ENCODING_LINKEDLIST) {
        listInsertNode(static_cast<list *>(subject->ptr), entry->ln, value,
                       where == KELVO_TAIL ? 1 : 0);
        incrRefCount(value);
    } else {
        kelvoPanic("Unknown list encoding");
    }
}

// A ziplist entry is compared with raw bytes, so o must be a raw string there and callers pass it
// through getDecodedObject first. For a linked list equalStringObjects copes with integer-encoded
// objects, so no decoding is needed.
int listTypeEqual(listTypeEntry *entry, robj *o) {
    listTypeIterator *li = entry->li;
    if (li->encoding == KELVO_ENCODING_ZIPLIST) {
        kelvoAssertWithInfo(nullptr, o, o->encoding == KELVO_ENCODING_RAW);
        return ziplistCompare(entry->zi, static_cast<unsigned char *>(o->ptr),
                              static_cast<unsigned int>(sdslen(static_cast<sds>(o->ptr))));
    }
    if (li->encoding == KELVO_ENCODING_LINKEDLIST)
        return equalStringObjects(o, static_cast<robj *>(listNodeValue(entry->ln)));
    kelvoPanic("Unknown list encoding");
    return 0;
}

// Deletes the entry last returned by listTypeNext and repositions the iterator, so that a loop can
// carry on without skipping or repeating an element. The entry itself must not be used again.
void listTypeDelete(listTypeEntry *entry) {
    listTypeIterator *li = entry->li;
    if (li->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *p = entry->zi;
        li->subject->ptr = ziplistDelete(static_cast<unsigned char *>(li->subject->ptr), &p);
        // Toward the tail, the end byte has to become null because listTypeNext stops on null.
        // Toward the head, the next stop is the entry before p: deleting c from [a, b, c] leaves p
        // at the end byte and ziplistPrev steps back to b; deleting a leaves p at the new head,
        // which has nothing before it, and the walk ends.
        unsigned char *zl = static_cast<unsigned char *>(li->subject->ptr);
        /* p now holds the entry that followed, or the end byte */
        if (li->direction == KELVO_TAIL)
            li->zi = ziplistGet(p, nullptr, nullptr, nullptr) ? p : nullptr;
        else
            li->zi = ziplistPrev(zl, p);
    } else if (li->encoding == KELVO_ENCODING_LINKEDLIST) {
        // The neighbour is read before listDelNode frees the node that links to it.
        listNode *next = li->direction == KELVO_TAIL ? entry->ln->next : entry->ln->prev;
        listDelNode(static_cast<list *>(li->subject->ptr), entry->ln);
        li->ln = next;
    } else {
        kelvoPanic("Unknown list encoding");
    }
}

// Reads subject->ptr as a ziplist without testing the encoding, so the caller must have checked
// that it is one. On return the ziplist is freed and iterators or entry pointers made earlier are
// invalid.
void listTypeConvert(robj *subject, int enc) {
    kelvoAssertWithInfo(nullptr, subject, subject->type == KELVO_LIST);
    if (enc != KELVO_ENCODING_LINKEDLIST) {
        kelvoPanic("Unsupported list conversion");
        return;
    }
    list *l = listCreate();
    // With this free method, listDelNode and listRelease drop the reference held by a node. Code
    // that overwrites a node's value directly, as lsetCommand does, has to drop the old reference
    // itself.
    listSetFreeMethod(l, decrRefCountVoid);
    unsigned char *zl = static_cast<unsigned char *>(subject->ptr);
    // Each new object arrives with one reference, which its node takes over; there is no
    // incrRefCount here, unlike in listTypePush. The objects are copies, so the ziplist can be
    // freed after the loop.
    for (unsigned char *p = ziplistIndex(zl, 0); p != nullptr; p = ziplistNext(zl, p))
        listAddNodeTail(l, listZiplistEntryObject(p));
    zfree(zl);
    subject->ptr = l;
    subject->encoding = KELVO_ENCODING_LINKEDLIST;
}

/* ------------------------------------------------------------------------------------------
 * List commands
 * ---------------------------------------------------------------------------------------- */

static void pushGenericCommand(kelvoClient *c, int where) {
    robj *lobj = lookupKeyWrite(c->db, c->argv[1]);
    if (lobj && lobj->type != KELVO_LIST) {
        addReply(c, shared.wrongtypeerr);
        return;
    }
    // Creating the key is what can end a wait. This just queues the key, and
    // handleClientsBlockedOnLists looks it up again later, so the call may come before the list
    // exists.
    if (lobj == nullptr) signalListAsReady(c, c->argv[1]);

    int pushed = 0;
    for (int j = 2; j < c->argc; j++) {
        // The encoded object replaces the argument in argv, so a number given as text can be
        // stored as an integer. A linked list then shares that object with argv through its own
        // reference.
        c->argv[j] = tryObjectEncoding(c->argv[j]);
        if (lobj == nullptr) {
            lobj = createZiplistObject();
            dbAdd(c->db, c->argv[1], lobj);
        }
        // Values go in one at a time in argument order, so LPUSH k a b c leaves c, b, a from the
        // head, while RPUSH keeps a, b, c.
        listTypePush(lobj, c->argv[j], where);
        pushed++;
    }
    // This is the length before waiting clients are served: RPUSH k a b on a missing key with one
    // client blocked in BLPOP replies 2, although one element remains afterwards.
    addReplyLongLong(c, lobj ? static_cast<long long>(listTypeLength(lobj)) : 0);
    if (pushed) {
        signalModifiedKey(c->db, c->argv[1]);
        notifyKeyspaceEvent(KELVO_NOTIFY_LIST, where == KELVO_HEAD ? "lpush" : "rpush", c->argv[1],
                            c->db->id);
    }
    server.dirty += pushed;
}

void lpushCommand(kelvoClient *c) {
    pushGenericCommand(c, KELVO_HEAD);
}

void rpushCommand(kelvoClient *c) {
    pushGenericCommand(c, KELVO_TAIL);
}

// Does not create a key: a missing one is answered with czero. As the list already exists when the
// push happens, there is no call to signalListAsReady here.
static void pushxGenericCommand(kelvoClient *c, int where) {
    c->argv[2] = tryObjectEncoding(c->argv[2]);
    robj *subject = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (subject == nullptr || checkType(c, subject, KELVO_LIST)) return;
    listTypePush(subject, c->argv[2], where);
    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_LIST, where == KELVO_HEAD ? "lpush" : "rpush", c->argv[1],
                        c->db->id);
    server.dirty++;
    addReplyLongLong(c, static_cast<long long>(listTypeLength(subject)));
}

void lpushxCommand(kelvoClient *c) {
    pushxGenericCommand(c, KELVO_HEAD);
}

void rpushxCommand(kelvoClient *c) {
    pushxGenericCommand(c, KELVO_TAIL);
}

/* LINSERT key BEFORE|AFTER pivot value */
void linsertCommand(kelvoClient *c) {
    int where;
    c->argv[4] = tryObjectEncoding(c->argv[4]);
    robj *pos = c->argv[2];
    // The encoding is tested first because ptr is a string only in a raw object; in an
    // integer-encoded argument it holds the number and strcasecmp would read from a bogus address.
    if (pos->encoding == KELVO_ENCODING_RAW && !strcasecmp(static_cast<char *>(pos->ptr), "after"))
        where = KELVO_TAIL;
    else if (pos->encoding == KELVO_ENCODING_RAW &&
             !strcasecmp(static_cast<char *>(pos->ptr), "before"))
        where = KELVO_HEAD;
    else {
        addReply(c, shared.syntaxerr);
        return;
    }

    robj *subject = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (subject == nullptr || checkType(c, subject, KELVO_LIST)) return;

    /* the pivot is compared as text: a ziplist needs its raw form */
    robj *pivot = getDecodedObject(c->argv[3]);
    robj *value = c->argv[4];
    // Must come before the iterator is made, which records the encoding and a position inside the
    // current representation. Converting later would trip the assertion in listTypeNext.
    listTypeTryConversion(subject, value);
    listTypeIterator *iter = listTypeInitIterator(subject, 0, KELVO_TAIL);
    listTypeEntry entry;
    int inserted = 0;
    while (listTypeNext(iter, &entry)) {
        if (listTypeEqual(&entry, pivot)) {
            // The first match from the head is the one used. The loop is left straight away,
            // because the insert may have moved the ziplist that the iterator still points into.
            listTypeInsert(&entry, value, where);
            inserted = 1;
            break;
        }
    }
    listTypeReleaseIterator(iter);
    decrRefCount(pivot);

    // A missing key was answered with czero above and a pivot that is not found gets cnegone, so
    // the client can tell the two apart.
    if (!inserted) {
        addReply(c, shared.cnegone);
        return;
    }
    // Here the count is tested after the insert, hence > where listTypePush uses >= beforehand.
    // Both keep a ziplist of exactly the limit: with 512, the 513th element is the one that
    // converts it.
    if (subject->encoding == KELVO_ENCODING_ZIPLIST &&
        ziplistLen(static_cast<unsigned char *>(subject->ptr)) > server.list_max_ziplist_entries)
        listTypeConvert(subject, KELVO_ENCODING_LINKEDLIST);
    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_LIST, "linsert", c->argv[1], c->db->id);
    server.dirty++;
    addReplyLongLong(c, static_cast<long long>(listTypeLength(subject)));
}

void llenCommand(kelvoClient *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, KELVO_LIST)) return;
    addReplyLongLong(c, static_cast<long long>(listTypeLength(o)));
}

void lindexCommand(kelvoClient *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.nullbulk);
    if (o == nullptr || checkType(c, o, KELVO_LIST)) return;
    long index;
    if (getLongFromObjectOrReply(c, c->argv[2], &index, nullptr) != KELVO_OK) return;

    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        // The reply is written straight from the ziplist entry, without building a string object
        // as listTypeGet would. An index outside the list comes back as null and is answered with
        // nullbulk.
        unsigned char *p = listZiplistIndex(static_cast<unsigned char *>(o->ptr), index);
        unsigned char *vstr;
        unsigned int vlen;
        long long vlong;
        if (p == nullptr || !ziplistGet(p, &vstr, &vlen, &vlong))
            addReply(c, shared.nullbulk);
        else if (vstr)
            addReplyBulkCBuffer(c, vstr, vlen);
        else
            addReplyBulkLongLong(c, vlong);
    } else if (o->encoding == KELVO_ENCODING_LINKEDLIST) {
        listNode *ln = listIndex(static_cast<list *>(o->ptr), index);
        if (ln == nullptr)
            addReply(c, shared.nullbulk);
        else
            addReplyBulk(c, static_cast<robj *>(listNodeValue(ln)));
    } else {
        kelvoPanic("Unknown list encoding");
    }
}

void lsetCommand(kelvoClient *c) {
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.nokeyerr);
    if (o == nullptr || checkType(c, o, KELVO_LIST)) return;
    c->argv[3] = tryObjectEncoding(c->argv[3]);
    robj *value = c->argv[3];
    long index;
    if (getLongFromObjectOrReply(c, c->argv[2], &index, nullptr) != KELVO_OK) return;

    // Done before the index is resolved, since a conversion would free the ziplist that p points
    // into. Replacing an element leaves the count as it was, so the entry limit needs no test.
    listTypeTryConversion(o, value);
    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(o->ptr);
        unsigned char *p = listZiplistIndex(zl, index);
        if (p == nullptr) {
            addReply(c, shared.outofrangeerr);
            return;
        }
        char buf[32];
        unsigned int len;
        const unsigned char *bytes = listElementBytes(value, buf, sizeof(buf), &len);
        // The replacement is a delete followed by an insert at the same place; the delete
        // refreshes p in case the block moved. Setting index 1 of [a, b, c] to x removes b, leaves
        // p at c and inserts in front of it, giving [a, x, c]. For the last element p is the end
        // byte and the insert appends.
        zl = ziplistDelete(zl, &p);
        /* p is where the deleted entry began: the next entry or the end byte */
        o->ptr = ziplistInsert(zl, p, bytes, len);
    } else if (o->encoding == KELVO_ENCODING_LINKEDLIST) {
        listNode *ln = listIndex(static_cast<list *>(o->ptr), index);
        if (ln == nullptr) {
            addReply(c, shared.outofrangeerr);
            return;
        }
        // Assigning ln->value bypasses the list's free method, so the old element is released by
        // hand here and the node's reference to the new one is taken by hand below.
        decrRefCount(static_cast<robj *>(listNodeValue(ln)));
        ln->value = value;
        incrRefCount(value);
    } else {
        kelvoPanic("Unknown list encoding");
    }
    addReply(c, shared.ok);
    signalModifiedKey(c->db, c->argv[1]);
    notifyKeyspaceEvent(KELVO_NOTIFY_LIST, "lset", c->argv[1], c->db->id);
    server.dirty++;
}

static void popGenericCommand(kelvoClient *c, int where) {
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.nullbulk);
    if (o == nullptr || checkType(c, o, KELVO_LIST)) return;

    robj *value = listTypePop(o, where);
    if (value == nullptr) { /* an empty list only comes from an old snapshot */
        addReply(c, shared.nullbulk);
        return;
    }
    addReplyBulk(c, value);
    decrRefCount(value);
    notifyKeyspaceEvent(KELVO_NOTIFY_LIST, where == KELVO_HEAD ? "lpop" : "rpop", c->argv[1],
                        c->db->id);
    // listTypePop leaves an empty list in the database, so the key is removed here. o must not be
    // read after dbDelete, which gives up the database's reference to it.
    if (listTypeLength(o) == 0) {
        notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
        dbDelete(c->db, c->argv[1]);
    }
    signalModifiedKey(c->db, c->argv[1]);
    server.dirty++;
}

void lpopCommand(kelvoClient *c) {
    popGenericCommand(c, KELVO_HEAD);
}

void rpopCommand(kelvoClient *c) {
    popGenericCommand(c, KELVO_TAIL);
}

/* LRANGE/LTRIM range rules for a list of llen elements; false when the range is empty. */
static bool listNormaliseRange(long *start, long *end, long llen) {
    // Negative positions count from the tail. With 5 elements, -3 to -1 becomes 2 to 4, and -100
    // to 2 becomes -95 to 2, whose start is then raised to 0.
    if (*start < 0) *start += llen;
    if (*end < 0) *end += llen;
    if (*start < 0) *start = 0;
    // A negative end is not raised to 0: with 5 elements, 0 to -10 becomes 0 to -5 and is empty
    // here. A list of length 0 also ends here, because start is at least 0 by now.
    if (*start > *end || *start >= llen) return false;
    // With 5 elements, 2 to 99 becomes 2 to 4. A true result therefore promises 0 <= start <= end
    // < llen, and the callers index and count on that without further tests.
    if (*end >= llen) *end = llen - 1;
    return true;
}

void lrangeCommand(kelvoClient *c) {
    long start, end;
    if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != KELVO_OK ||
        getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != KELVO_OK)
        return;

    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptymultibulk);
    if (o == nullptr || checkType(c, o, KELVO_LIST)) return;
    long llen = static_cast<long>(listTypeLength(o));
    if (!listNormaliseRange(&start, &end, llen)) {
        addReply(c, shared.emptymultibulk);
        return;
    }
    long rangelen = end - start + 1;
    // The header announces the number of elements, so the loops below must send exactly that many
    // or the client loses its place in the reply stream. The normalised range ensures that they
    // exist, which is why p and ln are not tested for null.
    addReplyMultiBulkLen(c, rangelen);

    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(o->ptr);
        unsigned char *p = listZiplistIndex(zl, start);
        unsigned char *vstr;
        unsigned int vlen;
        long long vlong;
        while (rangelen--) {
            ziplistGet(p, &vstr, &vlen, &vlong);
            if (vstr)
                addReplyBulkCBuffer(c, vstr, vlen);
            else
                addReplyBulkLongLong(c, vlong);
            p = ziplistNext(zl, p);
        }
    } else if (o->encoding == KELVO_ENCODING_LINKEDLIST) {
        // With 10 elements, start 7 is looked up as index -3, so the search begins at the tail;
        // start 3 is looked up from the head.
        list *l = static_cast<list *>(o->ptr);
        /* enter from the nearer end */
        listNode *ln = start > llen / 2 ? listIndex(l, start - llen) : listIndex(l, start);
        while (rangelen--) {
            addReplyBulk(c, static_cast<robj *>(listNodeValue(ln)));
            ln = ln->next;
        }
    } else {
        kelvoPanic("Unknown list encoding");
    }
}

void ltrimCommand(kelvoClient *c) {
    long start, end;
    if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != KELVO_OK ||
        getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != KELVO_OK)
        return;

    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.ok);
    if (o == nullptr || checkType(c, o, KELVO_LIST)) return;
    long llen = static_cast<long>(listTypeLength(o));
    long ltrim, rtrim;
    if (!listNormaliseRange(&start, &end, llen)) {
        ltrim = llen; /* everything goes */
        rtrim = 0;
    } else {
        // These are counts to remove at the two ends: 5 elements trimmed to 1..3 give ltrim 1 and
        // rtrim 5 - 3 - 1 = 1.
        ltrim = start;
        rtrim = llen - end - 1;
    }

    if (o->encoding == KELVO_ENCODING_ZIPLIST) {
        unsigned char *zl = static_cast<unsigned char *>(o->ptr);
        // The head goes first. The second delete counts from the tail, so the shift caused by the
        // first does not affect it: -rtrim is the first of the last rtrim entries.
        zl = ziplistDeleteRange(zl, 0, static_cast<unsigned int>(ltrim));
        if (rtrim)
            zl = ziplistDeleteRange(zl, static_cast<int>(-rtrim), static_cast<unsigned int>(rtrim));
        o->ptr = zl;
    } else if (o->encoding == KELVO_ENCODING_LINKEDLIST) {
        list *l = static_cast<list *>(o->ptr);
        for (long j = 0; j < ltrim; j++)
            listDelNode(l, listFirst(l));
        for (long j = 0; j < rtrim; j++)
            listDelNode(l, listLast(l));
    } else {
        kelvoPanic("Unknown list encoding");
    }
    notifyKeyspaceEvent(KELVO_NOTIFY_LIST, "ltrim", c->argv[1], c->db->id);
    // A range that selects nothing removes the whole list, and the key must go with it.
    if (listTypeLength(o) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }
    signalModifiedKey(c->db, c->argv[1]);
    server.dirty++;
    addReply(c, shared.ok);
}

void lremCommand(kelvoClient *c) {
    c->argv[3] = tryObjectEncoding(c->argv[3]);
    long toremove;
    if (getLongFromObjectOrReply(c, c->argv[2], &toremove, nullptr) != KELVO_OK) return;

    robj *subject = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (subject == nullptr || checkType(c, subject, KELVO_LIST)) return;

    robj *obj = c->argv[3];
    // A ziplist is compared as raw bytes and needs the decoded form. The other branch takes an
    // extra reference so that the single decrRefCount after the loop is right in both cases.
    if (subject->encoding == KELVO_ENCODING_ZIPLIST)
        obj = getDecodedObject(obj);
    else
        incrRefCount(obj);

    // The sign chooses the end to start from and the size how many matches to remove. On [a, b, a,
    // a], a count of -2 walks from the tail and leaves [a, b]; 2 walks from the head and leaves
    // [b, a]; 0 sets no limit and leaves [b].
    listTypeIterator *li = toremove < 0 ? listTypeInitIterator(subject, -1, KELVO_HEAD)
                                        : listTypeInitIterator(subject, 0, KELVO_TAIL);
    // The negation is done in unsigned arithmetic because the negative of LONG_MIN does not fit in
    // a long.
    unsigned long limit = toremove < 0 ? 0UL - static_cast<unsigned long>(toremove)
                                       : static_cast<unsigned long>(toremove);
    listTypeEntry entry;
    long removed = 0;
    while (listTypeNext(li, &entry)) {
        if (listTypeEqual(&entry, obj)) {
            // listTypeDelete repositions li, so the next listTypeNext continues with the neighbour
            // of the removed entry.
            listTypeDelete(&entry);
            server.dirty++;
            removed++;
            if (limit && static_cast<unsigned long>(removed) == limit) break;
        }
    }
    listTypeReleaseIterator(li);
    decrRefCount(obj);

    if (listTypeLength(subject) == 0) dbDelete(c->db, c->argv[1]);
    addReplyLongLong(c, removed);
    if (removed) signalModifiedKey(c->db, c->argv[1]);
}

/* The head push of RPOPLPUSH and of a served BRPOPLPUSH: creates dstkey when needed (which
 * may wake its own waiters), pushes and replies the element. */
static void rpoplpushHandlePush(kelvoClient *c, robj *dstkey, robj *dstobj, robj *value) {
    // The caller must already have checked that dstobj is null or a list. The caller also keeps
    // its reference to value and releases it afterwards.
    if (dstobj == nullptr) {
        dstobj = createZiplistObject();
        dbAdd(c->db, dstkey, dstobj);
        signalListAsReady(c, dstkey);
    }
    signalModifiedKey(c->db, dstkey);
    listTypePush(dstobj, value, KELVO_HEAD);
    notifyKeyspaceEvent(KELVO_NOTIFY_LIST, "lpush", dstkey, c->db->id);
    addReplyBulk(c, value);
}

void rpoplpushCommand(kelvoClient *c) {
    robj *sobj = lookupKeyWriteOrReply(c, c->argv[1], shared.nullbulk);
    if (sobj == nullptr || checkType(c, sobj, KELVO_LIST)) return;
    if (listTypeLength(sobj) == 0) {
        addReply(c, shared.nullbulk);
        return;
    }
    // The destination is looked up and its type checked before the pop, so a WRONGTYPE answer
    // leaves the source untouched.
    robj *dobj = lookupKeyWrite(c->db, c->argv[2]);
    robj *touchedkey = c->argv[1];
    if (dobj && checkType(c, dobj, KELVO_LIST)) return;

    // Source and destination may be the same key, which rotates the list: [a, b, c] becomes [c, a,
    // b]. With a single element the list is empty between the pop and the push, so the test for an
    // empty source has to wait until after the push; made earlier, it would delete the list that
    // dobj still points to.
    robj *value = listTypePop(sobj, KELVO_TAIL);
    rpoplpushHandlePush(c, c->argv[2], dobj, value);
    decrRefCount(value);

    notifyKeyspaceEvent(KELVO_NOTIFY_LIST, "rpop", touchedkey, c->db->id);
    if (listTypeLength(sobj) == 0) {
        dbDelete(c->db, touchedkey);
        notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", touchedkey, c->db->id);
    }
    signalModifiedKey(c->db, touchedkey);
    server.dirty++;
}

/* ------------------------------------------------------------------------------------------
 * Blocking pops
 * ---------------------------------------------------------------------------------------- */

int getTimeoutFromObjectOrReply(kelvoClient *c, robj *object, time_t *timeout) {
    long long tval;
    if (getLongLongFromObjectOrReply(c, object, &tval,
                                     "timeout is not an integer or out of range") != KELVO_OK)
        return KELVO_ERR;
    if (tval < 0) {
        addReplyError(c, "timeout is negative");
        return KELVO_ERR;
    }
    /* a deadline past the clock's range means for ever, which 0 already says */
    if (tval > 0 && tval > static_cast<long long>(LLONG_MAX - server.unixtime)) tval = 0;
    // Turns a duration in seconds into a deadline: 30 at unixtime 1000 is stored as 1030. A value
    // of 0 is left as it is, meaning no deadline.
    if (tval > 0) tval += server.unixtime;
    *timeout = static_cast<time_t>(tval);
    return KELVO_OK;
}

// Records the wait from both sides: c->bpop.keys lists the keys of this client, and blocking_keys
// maps each key to its queue of clients. unblockClientWaitingData undoes both and relies on their
// agreement. A non-null target marks a BRPOPLPUSH.
void blockForKeys(kelvoClient *c, robj **keys, int numkeys, time_t timeout, robj *target) {
    c->bpop.timeout = timeout;
    c->bpop.target = target;
    if (target) incrRefCount(target);

    for (int j = 0; j < numkeys; j++) {
        // BLPOP k k 0 must queue the client once on k. Unblocking removes one node per distinct
        // key, so a second node would stay behind in the queue.
        if (dictAdd(c->bpop.keys, keys[j], nullptr) != DICT_OK) continue; /* given twice */
        // The key comes from the command's arguments but the wait outlives the command, so
        // bpop.keys takes its own reference, and so does a new blocking_keys entry below.
        incrRefCount(keys[j]);

        list *l;
        dictEntry *de = dictFind(c->db->blocking_keys, keys[j]);
        if (de == nullptr) {
            l = listCreate();
            int retval = dictAdd(c->db->blocking_keys, keys[j], l);
            incrRefCount(keys[j]);
            kelvoAssertWithInfo(c, keys[j], retval == DICT_OK);
        } else {
            l = static_cast<list *>(dictGetVal(de));
        }
        // Queued at the tail and served from the head by handleClientsBlockedOnLists, which gives
        // the arrival order.
        listAddNodeTail(l, c);
    }
    c->flags |= KELVO_BLOCKED;
    server.bpop_blocked_clients++;
}

// Reverses blockForKeys for all the client's keys, including those that received no data, then
// queues the client on server.unblocked_clients. It sends no reply.
void unblockClientWaitingData(kelvoClient *c) {
    kelvoAssertWithInfo(c, nullptr, dictSize(c->bpop.keys) != 0);
    dictIterator *di = dictGetIterator(c->bpop.keys);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        robj *key = static_cast<robj *>(dictGetKey(de));
        list *l = static_cast<list *>(dictFetchValue(c->db->blocking_keys, key));
        kelvoAssertWithInfo(c, key, l != NULL);
        listDelNode(l, listSearchKey(l, c));
        // An empty queue is removed at once, so a key found in blocking_keys has at least one
        // waiter; signalListAsReady and the serving loop depend on that. The list l may be gone
        // after this, so a caller must not keep a pointer to it.
        if (listLength(l) == 0) dictDelete(c->db->blocking_keys, key);
    }
    dictReleaseIterator(di);
    // Emptied after the loop, since the iterator and the key objects used in it belong to this
    // dictionary.
    dictEmpty(c->bpop.keys);
    // Drops the reference taken in blockForKeys. A caller that still needs the destination key
    // must take its own reference before calling.
    if (c->bpop.target) {
        decrRefCount(c->bpop.target);
        c->bpop.target = nullptr;
    }
    c->flags &= ~KELVO_BLOCKED;
    c->flags |= KELVO_UNBLOCKED;
    server.bpop_blocked_clients--;
    listAddNodeTail(server.unblocked_clients, c);
}

// The key is recorded twice: server.ready_keys holds the work to do, and the database's ready_keys
// dictionary makes the duplicate test a hash lookup instead of a list scan.
void signalListAsReady(kelvoClient *c, robj *key) {
    if (dictFind(c->db->blocking_keys, key) == nullptr) return;
    if (dictFind(c->db->ready_keys, key) != nullptr) return; /* already queued */

    readyList *rl = static_cast<readyList *>(zmalloc(sizeof(readyList)));
    rl->key = key;
    rl->db = c->db;
    // This reference belongs to the readyList entry and is dropped in handleClientsBlockedOnLists
    // once the key has been dealt with. The one taken below belongs to the ready_keys dictionary.
    incrRefCount(key);
    listAddNodeTail(server.ready_keys, rl);

    incrRefCount(key);
    kelvoAssertWithInfo(c, key, dictAdd(c->db->ready_keys, key, nullptr) == DICT_OK);
}

/* Hands value, popped from key at where, to a client that was blocked on key. KELVO_ERR
 * when the receiver's BRPOPLPUSH destination holds another type: it gets WRONGTYPE and the
 * caller puts the element back. */
int serveClientBlockedOnList(kelvoClient *receiver, robj *key, robj *dstkey, kelvoDb *db,
                             robj *value, int where) {
    robj *argv[3];

    if (dstkey == nullptr) {
        argv[0] = where == KELVO_HEAD ? shared.lpop : shared.rpop;
        argv[1] = key;
        propagate(where == KELVO_HEAD ? server.lpopCommand : server.rpopCommand, db->id, argv, 2,
                  KELVO_PROPAGATE_AOF | KELVO_PROPAGATE_REPL);
        addReplyMultiBulkLen(receiver, 2);
        addReplyBulk(receiver, key);
        addReplyBulk(receiver, value);
        return KELVO_OK;
    }

    // Checked before anything is propagated: on KELVO_ERR the caller puts the element back, so
    // replicas and the log must not have seen a pop.
    robj *dstobj = lookupKeyWrite(receiver->db, dstkey);
    if (dstobj && checkType(receiver, dstobj, KELVO_LIST)) return KELVO_ERR;

    argv[0] = shared.rpop;
    argv[1] = key;
    propagate(server.rpopCommand, db->id, argv, 2, KELVO_PROPAGATE_AOF | KELVO_PROPAGATE_REPL);
    // If dstkey is created here and has waiters of its own, it is queued in server.ready_keys, so
    // one push can travel along a chain of blocked BRPOPLPUSH clients.
    rpoplpushHandlePush(receiver, dstkey, dstobj, value);
    argv[0] = shared.lpush;
    argv[1] = dstkey;
    argv[2] = value;
    propagate(server.lpushCommand, db->id, argv, 3, KELVO_PROPAGATE_AOF | KELVO_PROPAGATE_REPL);
    return KELVO_OK;
}

void handleClientsBlockedOnLists() {
    while (listLength(server.ready_keys) != 0) {
        /* Serving may make further keys ready; they go to a fresh list handled by the next
         * pass of this loop. */
        list *l = server.ready_keys;
        server.ready_keys = listCreate();

        while (listLength(l) != 0) {
            listNode *ln = listFirst(l);
            readyList *rl = static_cast<readyList *>(listNodeValue(ln));

            /* From here a push to the key may queue it again. */
            dictDelete(rl->db->ready_keys, rl->key);

            // Looked up afresh because the rest of the command or transaction may have deleted or
            // replaced the key after the push. In that case its waiters stay blocked until a later
            // push creates it again.
            robj *o = lookupKeyWrite(rl->db, rl->key);
            if (o != nullptr && o->type == KELVO_LIST) {
                dictEntry *de = dictFind(rl->db->blocking_keys, rl->key);
                if (de) {
                    list *clients = static_cast<list *>(dictGetVal(de));
                    /* Only the clients waiting now: a served client that blocks again goes
                     * to the back and waits for the next push. Unblocking may free the list
                     * itself, so the count is taken first and the list looked up anew. */
                    unsigned long numclients = static_cast<unsigned long>(listLength(clients));
                    while (numclients--) {
                        de = dictFind(rl->db->blocking_keys, rl->key);
                        if (de == nullptr) break;
                        clients = static_cast<list *>(dictGetVal(de));
                        kelvoClient *receiver =
                            static_cast<kelvoClient *>(listNodeValue(listFirst(clients)));
                        // The end to pop from is not stored with the wait, so it is taken from the
                        // client's last command: BLPOP takes the head, while BRPOP and BRPOPLPUSH
                        // take the tail.
                        int where = (receiver->lastcmd && receiver->lastcmd->proc == blpopCommand)
                                        ? KELVO_HEAD
                                        : KELVO_TAIL;
                        robj *value = listTypePop(o, where);
                        // There may be more waiters than elements. After RPUSH k a b with three
                        // clients in BLPOP, the first gets a, the second b, and the third finds
                        // nothing here and keeps its place in the queue.
                        if (value == nullptr) break;
                        /* The pop changes the key after the push that made it ready. */
                        signalModifiedKey(rl->db, rl->key);

                        robj *dstkey = receiver->bpop.target;
                        // Unblocking releases bpop.target, yet the key is still needed to serve
                        // the client, so it is held across both calls.
                        if (dstkey) incrRefCount(dstkey);
                        unblockClientWaitingData(receiver);
                        if (serveClientBlockedOnList(receiver, rl->key, dstkey, rl->db, value,
                                                     where) == KELVO_ERR) {
                            listTypePush(o, value, where); /* the next waiter may take it */
                        }
                        if (dstkey) decrRefCount(dstkey);
                        decrRefCount(value);
                    }
                }
                /* no event: the push that made the key ready already reported it */
                if (listTypeLength(o) == 0) dbDelete(rl->db, rl->key);
            }

            // Released last, because the lookups and dbDelete above still use the key. The list
            // has no free method, so the entry is freed by hand before its node is removed.
            decrRefCount(rl->key);
            zfree(rl);
            listDelNode(l, ln);
        }
        listRelease(l);
    }
}

/* BLPOP/BRPOP key [key ...] timeout */
static void blockingPopGenericCommand(kelvoClient *c, int where) {
    time_t timeout;
    // The time-out is parsed first, so a bad one is an error even when an element is ready to be
    // popped.
    if (getTimeoutFromObjectOrReply(c, c->argv[c->argc - 1], &timeout) != KELVO_OK) return;

    // Keys are tried in argument order and the first list with elements wins. A key of another
    // type is an error only if it is reached: with s a string and l a list holding data, BLPOP s l
    // 0 fails while BLPOP l s 0 pops from l.
    for (int j = 1; j < c->argc - 1; j++) {
        robj *o = lookupKeyWrite(c->db, c->argv[j]);
        if (o == nullptr) continue;
        if (o->type != KELVO_LIST) {
            addReply(c, shared.wrongtypeerr);
            return;
        }
        if (listTypeLength(o) == 0) continue;

        const char *event = where == KELVO_HEAD ? "lpop" : "rpop";
        robj *value = listTypePop(o, where);
        kelvoAssert(value != NULL);
        addReplyMultiBulkLen(c, 2);
        addReplyBulk(c, c->argv[j]);
        addReplyBulk(c, value);
        decrRefCount(value);
        // The events and the key deletion use argv[j], so they have to come before the command
        // vector is rewritten, which replaces argv.
        notifyKeyspaceEvent(KELVO_NOTIFY_LIST, event, c->argv[j], c->db->id);
        if (listTypeLength(o) == 0) {
            dbDelete(c->db, c->argv[j]);
            notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", c->argv[j], c->db->id);
        }
        signalModifiedKey(c->db, c->argv[j]);
        server.dirty++;

        /* Replicas and the log replay a plain pop of the key that had data. */
        rewriteClientCommandVector(c, 2, where == KELVO_HEAD ? shared.lpop : shared.rpop,
                                   c->argv[j]);
        return;
    }

    /* A transaction cannot wait: it answers as if the time-out had passed. */
    if (c->flags & KELVO_MULTI) {
        addReply(c, shared.nullmultibulk);
        return;
    }
    // Leaves out the command name and the time-out: BLPOP a b 5 has argc 4 and waits on 2 keys.
    blockForKeys(c, c->argv + 1, c->argc - 2, timeout, nullptr);
}

void blpopCommand(kelvoClient *c) {
    blockingPopGenericCommand(c, KELVO_HEAD);
}

void brpopCommand(kelvoClient *c) {
    blockingPopGenericCommand(c, KELVO_TAIL);
}

/* BRPOPLPUSH source destination timeout */
void brpoplpushCommand(kelvoClient *c) {
    time_t timeout;
    if (getTimeoutFromObjectOrReply(c, c->argv[3], &timeout) != KELVO_OK) return;

    robj *key = lookupKeyWrite(c->db, c->argv[1]);
    if (key == nullptr) {
        // BRPOPLPUSH replies with a single element, so its empty answer is nullbulk where BLPOP
        // and BRPOP use nullmultibulk.
        if (c->flags & KELVO_MULTI) {
            addReply(c, shared.nullbulk);
        } else {
            // The destination's type is not checked now, as it may change during the wait;
            // serveClientBlockedOnList checks it when an element arrives.
            blockForKeys(c, c->argv + 1, 1, timeout, c->argv[2]);
        }
        return;
    }
    // Must come before the assertion below, since listTypeLength panics on an encoding that is not
    // a list's.
    if (key->type != KELVO_LIST) {
        addReply(c, shared.wrongtypeerr);
        return;
    }
    kelvoAssertWithInfo(c, key, listTypeLength(key) > 0);
    // Source and destination sit at the same argument positions in RPOPLPUSH, so it can run on
    // this client's argv as it stands and does not look at the time-out.
    rpoplpushCommand(c);
}
