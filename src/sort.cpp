/* sort.cpp -- SORT: orders the elements of a list, set or sorted set by their own value or by
 * weights that patterns fetch from other keys, optionally returns other keys' values (GET)
 * and stores the result as a list (STORE).
 *
 * The comparison settings live in `server` (sort_desc, sort_alpha, sort_bypattern,
 * sort_store) for the duration of one sort, because qsort's comparator takes no context. */
#include "kelvo.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pqsort.h"

static constexpr const char *KELVO_FILE = "sort.c";

sortOperation *createSortOperation(int type, robj *pattern) {
    auto *so = static_cast<sortOperation *>(zmalloc(sizeof(sortOperation)));
    so->type = type;
    so->pattern = pattern;
    return so;
}

/* The value a pattern names for one element, with a reference for the caller, or null.
 * "#" is the element itself; "key_*" a string key; "key_*->field" a field of a hash key.
 * Only the first "*" is replaced, and "->" counts only after it and when a field follows. */
robj *lookupKeyByPattern(kelvoDb *db, robj *pattern, robj *subst) {
    sds spat = static_cast<sds>(pattern->ptr);
    size_t patlen = sdslen(spat);
    if (patlen == 1 && spat[0] == '#') {
        incrRefCount(subst);
        return subst;
    }

    const char *star = static_cast<const char *>(memchr(spat, '*', patlen));
    if (star == nullptr) return nullptr;
    const char *patend = spat + patlen;
    const char *arrow = static_cast<const char *>(
        memmem(star + 1, static_cast<size_t>(patend - star - 1), "->", 2));
    const char *keyend = patend;
    robj *fieldobj = nullptr;
    if (arrow != nullptr && arrow + 2 < patend) {
        keyend = arrow;
        fieldobj = createStringObject(arrow + 2, static_cast<size_t>(patend - arrow - 2));
    }

    subst = getDecodedObject(subst);
    sds ssub = static_cast<sds>(subst->ptr);
    sds keyname = sdsnewlen(spat, static_cast<size_t>(star - spat));
    keyname = sdscatlen(keyname, ssub, sdslen(ssub));
    keyname = sdscatlen(keyname, star + 1, static_cast<size_t>(keyend - star - 1));
    decrRefCount(subst);
    robj *keyobj = createObject(KELVO_STRING, keyname);

    robj *o = lookupKeyRead(db, keyobj);
    if (o != nullptr) {
        if (fieldobj != nullptr) {
            o = o->type == KELVO_HASH ? hashTypeGetObject(o, fieldobj) : nullptr;
        } else if (o->type == KELVO_STRING) {
            incrRefCount(o);
        } else {
            o = nullptr;
        }
    }
    decrRefCount(keyobj);
    if (fieldobj) decrRefCount(fieldobj);
    return o;
}

/* Weights are computed before sorting; equal numeric weights fall back to the elements' bytes
 * so that the order never depends on the input order. */
int sortCompare(const void *s1, const void *s2) {
    const auto *so1 = static_cast<const sortObject *>(s1);
    const auto *so2 = static_cast<const sortObject *>(s2);
    int cmp;
    if (!server.sort_alpha) {
        if (so1->u.score > so2->u.score)
            cmp = 1;
        else if (so1->u.score < so2->u.score)
            cmp = -1;
        else
            cmp = compareStringObjects(so1->obj, so2->obj);
    } else if (server.sort_bypattern) {
        if (!so1->u.cmpobj || !so2->u.cmpobj) {
            /* missing weights sort first and tie with each other */
            if (so1->u.cmpobj == so2->u.cmpobj)
                cmp = 0;
            else if (so1->u.cmpobj == nullptr)
                cmp = -1;
            else
                cmp = 1;
        } else if (server.sort_store) {
            cmp = compareStringObjects(so1->u.cmpobj, so2->u.cmpobj);
        } else {
            cmp = strcoll(static_cast<char *>(so1->u.cmpobj->ptr),
                          static_cast<char *>(so2->u.cmpobj->ptr));
        }
    } else if (server.sort_store) {
        cmp = compareStringObjects(so1->obj, so2->obj);
    } else {
        cmp = collateStringObjects(so1->obj, so2->obj);
    }
    if (server.sort_desc) return cmp > 0 ? -1 : (cmp < 0 ? 1 : 0);
    return cmp;
}

static bool sortArgIs(robj *arg, const char *word) {
    return arg->encoding == KELVO_ENCODING_RAW && !strcasecmp(static_cast<char *>(arg->ptr), word);
}

void sortCommand(kelvoClient *c) {
    int desc = 0, alpha = 0, dontsort = 0, getop = 0, int_conversion_error = 0;
    long limit_start = 0, limit_count = -1;
    robj *sortby = nullptr, *storekey = nullptr;

    robj *sortval = lookupKeyRead(c->db, c->argv[1]);
    if (sortval && sortval->type != KELVO_SET && sortval->type != KELVO_LIST &&
        sortval->type != KELVO_ZSET) {
        addReply(c, shared.wrongtypeerr);
        return;
    }

    list *operations = listCreate();
    listSetFreeMethod(operations, zfree);
    for (int j = 2; j < c->argc; j++) {
        int leftargs = c->argc - j - 1;
        robj *arg = c->argv[j];
        if (sortArgIs(arg, "asc")) {
            desc = 0;
        } else if (sortArgIs(arg, "desc")) {
            desc = 1;
        } else if (sortArgIs(arg, "alpha")) {
            alpha = 1;
        } else if (sortArgIs(arg, "limit") && leftargs >= 2) {
            if (getLongFromObjectOrReply(c, c->argv[j + 1], &limit_start, nullptr) != KELVO_OK ||
                getLongFromObjectOrReply(c, c->argv[j + 2], &limit_count, nullptr) != KELVO_OK) {
                listRelease(operations);
                return;
            }
            j += 2;
        } else if (sortArgIs(arg, "store") && leftargs >= 1) {
            storekey = c->argv[j + 1];
            j++;
        } else if (sortArgIs(arg, "by") && leftargs >= 1) {
            sortby = c->argv[j + 1];
            /* a constant pattern names one key for every element: nothing to order by */
            if (sortby->encoding != KELVO_ENCODING_RAW ||
                memchr(sortby->ptr, '*', sdslen(static_cast<sds>(sortby->ptr))) == nullptr)
                dontsort = 1;
            j++;
        } else if (sortArgIs(arg, "get") && leftargs >= 1) {
            listAddNodeTail(operations, createSortOperation(KELVO_SORT_GET, c->argv[j + 1]));
            getop++;
            j++;
        } else {
            listRelease(operations);
            addReply(c, shared.syntaxerr);
            return;
        }
    }

    /* Held until the end: STORE may replace this very key. A missing key is an empty list. */
    if (sortval)
        incrRefCount(sortval);
    else
        sortval = createListObject();

    /* Stored and scripted results must not depend on hash-table order, which differs between
     * this server, its slaves and a reload. A sorted set has an order of its own. */
    if (dontsort && sortval->type != KELVO_ZSET && (storekey || (c->flags & KELVO_LUA_CLIENT))) {
        dontsort = 0;
        alpha = 1;
        sortby = nullptr;
    }

    if (sortval->type == KELVO_ZSET) zsetConvert(sortval, KELVO_ENCODING_SKIPLIST);

    long vectorlen;
    switch (sortval->type) {
    case KELVO_LIST:
        vectorlen = listTypeLength(sortval);
        break;
    case KELVO_SET:
        vectorlen = setTypeSize(sortval);
        break;
    case KELVO_ZSET:
        vectorlen = dictSize(static_cast<zset *>(sortval->ptr)->dict);
        break;
    default:
        vectorlen = 0;
        kelvoPanic("Bad SORT type");
    }

    /* The window [start, end]. The count is bounded by the length before it is added, so the
     * sum cannot overflow whatever LIMIT says. */
    long start = limit_start < 0 ? 0 : limit_start;
    long end;
    if (start >= vectorlen) {
        start = vectorlen - 1;
        end = vectorlen - 2;
    } else if (limit_count < 0 || limit_count > vectorlen) {
        end = vectorlen - 1;
    } else {
        end = start + limit_count - 1;
        if (end >= vectorlen) end = vectorlen - 1;
    }

    /* Under nosort a sorted set loads only the window. */
    if (dontsort && sortval->type == KELVO_ZSET && (start != 0 || end != vectorlen - 1))
        vectorlen = end - start + 1;

    auto *vector =
        static_cast<sortObject *>(zmalloc(sizeof(sortObject) * (vectorlen ? vectorlen : 1)));
    long j = 0;
    if (sortval->type == KELVO_LIST) {
        listTypeIterator *li = listTypeInitIterator(sortval, 0, KELVO_TAIL);
        listTypeEntry entry;
        while (listTypeNext(li, &entry)) {
            vector[j].obj = listTypeGet(&entry);
            vector[j].u.cmpobj = nullptr;
            j++;
        }
        listTypeReleaseIterator(li);
    } else if (sortval->type == KELVO_SET) {
        setTypeIterator *si = setTypeInitIterator(sortval);
        robj *ele;
        while ((ele = setTypeNextObject(si)) != nullptr) {
            vector[j].obj = ele;
            vector[j].u.cmpobj = nullptr;
            j++;
        }
        setTypeReleaseIterator(si);
    } else if (sortval->type == KELVO_ZSET && dontsort) {
        auto *zs = static_cast<zset *>(sortval->ptr);
        zskiplist *zsl = zs->zsl;
        zskiplistNode *ln;
        long rangelen = vectorlen;
        if (desc) {
            long zsetlen = dictSize(zs->dict);
            ln = zsl->tail;
            if (start > 0) ln = zslGetElementByRank(zsl, zsetlen - start);
        } else {
            ln = zsl->header->level[0].forward;
            if (start > 0) ln = zslGetElementByRank(zsl, start + 1);
        }
        while (rangelen--) {
            kelvoAssertWithInfo(c, sortval, ln != nullptr);
            vector[j].obj = ln->obj; /* borrowed: sortval is held */
            vector[j].u.cmpobj = nullptr;
            j++;
            ln = desc ? ln->backward : ln->level[0].forward;
        }
        /* the vector is the window now */
        end -= start;
        start = 0;
    } else if (sortval->type == KELVO_ZSET) {
        dictIterator *di = dictGetIterator(static_cast<zset *>(sortval->ptr)->dict);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            vector[j].obj = static_cast<robj *>(dictGetKey(de));
            vector[j].u.cmpobj = nullptr;
            j++;
        }
        dictReleaseIterator(di);
    } else {
        kelvoPanic("Unknown type");
    }
    kelvoAssertWithInfo(c, sortval, j == vectorlen);

    if (!dontsort) {
        for (j = 0; j < vectorlen; j++) {
            robj *byval;
            if (sortby) {
                byval = lookupKeyByPattern(c->db, sortby, vector[j].obj);
                if (byval == nullptr) continue; /* weight 0, or none with ALPHA */
            } else {
                byval = vector[j].obj;
            }
            if (alpha) {
                if (sortby) vector[j].u.cmpobj = getDecodedObject(byval);
            } else if (byval->encoding == KELVO_ENCODING_RAW) {
                const char *s = static_cast<const char *>(byval->ptr);
                char *eptr;
                errno = 0;
                vector[j].u.score = strtod(s, &eptr);
                if (eptr != s + sdslen(static_cast<sds>(byval->ptr)) || errno == ERANGE ||
                    std::isnan(vector[j].u.score))
                    int_conversion_error = 1;
            } else if (byval->encoding == KELVO_ENCODING_INT) {
                vector[j].u.score = static_cast<double>(reinterpret_cast<intptr_t>(byval->ptr));
            } else {
                kelvoAssertWithInfo(c, sortval, 1 != 1);
            }
            if (sortby) decrRefCount(byval);
        }

        /* Nothing to order for an empty window, and nothing is returned after a conversion
         * error: the comparator is only ever given well-defined weights. */
        if (start <= end && !int_conversion_error) {
            server.sort_desc = desc;
            server.sort_alpha = alpha;
            server.sort_bypattern = sortby ? 1 : 0;
            server.sort_store = storekey ? 1 : 0;
            if (sortby && (start != 0 || end != vectorlen - 1))
                pqsort(vector, vectorlen, sizeof(sortObject), sortCompare, start, end);
            else
                qsort(vector, vectorlen, sizeof(sortObject), sortCompare);
        }
    }

    long outputlen = getop ? getop * (end - start + 1) : end - start + 1;
    if (int_conversion_error) {
        addReplyError(c, "One or more scores can't be converted into double");
    } else if (storekey == nullptr) {
        addReplyMultiBulkLen(c, outputlen);
        for (j = start; j <= end; j++) {
            if (!getop) addReplyBulk(c, vector[j].obj);
            listIter li;
            listNode *ln;
            listRewind(operations, &li);
            while ((ln = listNext(&li)) != nullptr) {
                auto *sop = static_cast<sortOperation *>(listNodeValue(ln));
                kelvoAssertWithInfo(c, sortval, sop->type == KELVO_SORT_GET);
                robj *val = lookupKeyByPattern(c->db, sop->pattern, vector[j].obj);
                if (val == nullptr) {
                    addReply(c, shared.nullbulk);
                } else {
                    addReplyBulk(c, val);
                    decrRefCount(val);
                }
            }
        }
    } else {
        robj *sobj = createZiplistObject();
        for (j = start; j <= end; j++) {
            if (!getop) {
                listTypePush(sobj, vector[j].obj, KELVO_TAIL);
                continue;
            }
            listIter li;
            listNode *ln;
            listRewind(operations, &li);
            while ((ln = listNext(&li)) != nullptr) {
                auto *sop = static_cast<sortOperation *>(listNodeValue(ln));
                kelvoAssertWithInfo(c, sortval, sop->type == KELVO_SORT_GET);
                robj *val = lookupKeyByPattern(c->db, sop->pattern, vector[j].obj);
                if (val == nullptr) val = createStringObject("", 0);
                listTypePush(sobj, val, KELVO_TAIL);
                decrRefCount(val);
            }
        }
        if (outputlen) {
            setKey(c->db, storekey, sobj);
            notifyKeyspaceEvent(KELVO_NOTIFY_LIST, "sortstore", storekey, c->db->id);
            server.dirty += outputlen;
        } else if (dbDelete(c->db, storekey)) {
            signalModifiedKey(c->db, storekey);
            notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", storekey, c->db->id);
            server.dirty++;
        }
        decrRefCount(sobj);
        addReplyLongLong(c, outputlen);
    }

    if (sortval->type == KELVO_LIST || sortval->type == KELVO_SET)
        for (j = 0; j < vectorlen; j++)
            decrRefCount(vector[j].obj);
    if (alpha && sortby && !dontsort)
        for (j = 0; j < vectorlen; j++)
            if (vector[j].u.cmpobj) decrRefCount(vector[j].u.cmpobj);
    decrRefCount(sortval);
    listRelease(operations);
    zfree(vector);
}
