/* t_zset.cpp -- sorted sets: the skiplist with spans, the compact ziplist form, the
 * conversion between them, score ranges, and the sorted-set commands.
 *
 * Order everywhere: score ascending, then member bytes (compareStringObjects). A score is
 * never NaN inside a sorted set. In the skiplist form every member object is referenced
 * twice, by its node and by the zset's dict, whose value points at the node's score. In the
 * ziplist form each element is two entries, member then score (as d2string text). */
#include "kelvo.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "intset.h"
#include "ziplist.h"

static constexpr const char *KELVO_FILE = "t_zset.c";

/* ======================================================================================
 * Skiplist */

static zskiplistNode *zslCreateNode(int level, double score, robj *obj) {
    auto *zn = static_cast<zskiplistNode *>(
        zmalloc(sizeof(zskiplistNode) + level * sizeof(zskiplistLevel)));
    zn->obj = obj;
    zn->score = score;
    zn->backward = nullptr;
    for (int j = 0; j < level; j++) {
        zn->level[j].forward = nullptr;
        zn->level[j].span = 0;
    }
    return zn;
}

zskiplist *zslCreate() {
    auto *zsl = static_cast<zskiplist *>(zmalloc(sizeof(zskiplist)));
    zsl->level = 1;
    zsl->length = 0;
    zsl->header = zslCreateNode(ZSKIPLIST_MAXLEVEL, 0, nullptr);
    zsl->tail = nullptr;
    return zsl;
}

static void zslFreeNode(zskiplistNode *node) {
    decrRefCount(node->obj);
    zfree(node);
}

void zslFree(zskiplist *zsl) {
    zskiplistNode *node = zsl->header->level[0].forward;
    zfree(zsl->header);
    while (node) {
        zskiplistNode *next = node->level[0].forward;
        zslFreeNode(node);
        node = next;
    }
    zfree(zsl);
}

/* Each further level has probability ZSKIPLIST_P, tested on the low 16 bits of random(). */
static int zslRandomLevel() {
    int level = 1;
    while ((random() & 0xFFFF) < (ZSKIPLIST_P * 0xFFFF))
        level += 1;
    return level < ZSKIPLIST_MAXLEVEL ? level : ZSKIPLIST_MAXLEVEL;
}

/* True when node x sorts before (score, obj). */
static inline bool zslNodeBefore(const zskiplistNode *x, double score, robj *obj) {
    return x->score < score || (x->score == score && compareStringObjects(x->obj, obj) < 0);
}

zskiplistNode *zslInsert(zskiplist *zsl, double score, robj *obj) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    unsigned long rank[ZSKIPLIST_MAXLEVEL];
    kelvoAssert(!std::isnan(score));

    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        /* rank[i] ends as the rank of update[i]: the spans add up along the path */
        rank[i] = i == (zsl->level - 1) ? 0 : rank[i + 1];
        while (x->level[i].forward && zslNodeBefore(x->level[i].forward, score, obj)) {
            rank[i] += x->level[i].span;
            x = x->level[i].forward;
        }
        update[i] = x;
    }
    int level = zslRandomLevel();
    if (level > zsl->level) {
        for (int i = zsl->level; i < level; i++) {
            rank[i] = 0;
            update[i] = zsl->header;
            update[i]->level[i].span = zsl->length;
        }
        zsl->level = level;
    }
    x = zslCreateNode(level, score, obj);
    for (int i = 0; i < level; i++) {
        x->level[i].forward = update[i]->level[i].forward;
        update[i]->level[i].forward = x;
        x->level[i].span = update[i]->level[i].span - (rank[0] - rank[i]);
        update[i]->level[i].span = (rank[0] - rank[i]) + 1;
    }
    /* links above the new node's height now jump over one more node */
    for (int i = level; i < zsl->level; i++)
        update[i]->level[i].span++;

    x->backward = (update[0] == zsl->header) ? nullptr : update[0];
    if (x->level[0].forward)
        x->level[0].forward->backward = x;
    else
        zsl->tail = x;
    zsl->length++;
    return x;
}

/* Unlinks x, whose predecessor at each level is update[i]; the node is not freed. */
static void zslDeleteNode(zskiplist *zsl, zskiplistNode *x, zskiplistNode **update) {
    for (int i = 0; i < zsl->level; i++) {
        if (update[i]->level[i].forward == x) {
            update[i]->level[i].span += x->level[i].span - 1;
            update[i]->level[i].forward = x->level[i].forward;
        } else {
            update[i]->level[i].span -= 1;
        }
    }
    if (x->level[0].forward)
        x->level[0].forward->backward = x->backward;
    else
        zsl->tail = x->backward;
    while (zsl->level > 1 && zsl->header->level[zsl->level - 1].forward == nullptr)
        zsl->level--;
    zsl->length--;
}

int zslDelete(zskiplist *zsl, double score, robj *obj) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && zslNodeBefore(x->level[i].forward, score, obj))
            x = x->level[i].forward;
        update[i] = x;
    }
    /* equal scores may hold several members: only the exact element goes */
    x = x->level[0].forward;
    if (x && score == x->score && equalStringObjects(x->obj, obj)) {
        zslDeleteNode(zsl, x, update);
        zslFreeNode(x);
        return 1;
    }
    return 0;
}

int zslValueGteMin(double value, const zrangespec *spec) {
    return spec->minex ? (value > spec->min) : (value >= spec->min);
}

int zslValueLteMax(double value, const zrangespec *spec) {
    return spec->maxex ? (value < spec->max) : (value <= spec->max);
}

static bool zslRangeIsEmpty(const zrangespec *range) {
    return range->min > range->max || (range->min == range->max && (range->minex || range->maxex));
}

int zslIsInRange(zskiplist *zsl, const zrangespec *range) {
    if (zslRangeIsEmpty(range)) return 0;
    zskiplistNode *x = zsl->tail;
    if (x == nullptr || !zslValueGteMin(x->score, range)) return 0;
    x = zsl->header->level[0].forward;
    if (x == nullptr || !zslValueLteMax(x->score, range)) return 0;
    return 1;
}

zskiplistNode *zslFirstInRange(zskiplist *zsl, const zrangespec *range) {
    if (!zslIsInRange(zsl, range)) return nullptr;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && !zslValueGteMin(x->level[i].forward->score, range))
            x = x->level[i].forward;
    }
    /* the range is not empty, so a node passing the lower bound exists */
    x = x->level[0].forward;
    kelvoAssert(x != NULL);
    if (!zslValueLteMax(x->score, range)) return nullptr;
    return x;
}

zskiplistNode *zslLastInRange(zskiplist *zsl, const zrangespec *range) {
    if (!zslIsInRange(zsl, range)) return nullptr;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && zslValueLteMax(x->level[i].forward->score, range))
            x = x->level[i].forward;
    }
    kelvoAssert(x != NULL);
    if (!zslValueGteMin(x->score, range)) return nullptr;
    return x;
}

unsigned long zslDeleteRangeByScore(zskiplist *zsl, const zrangespec *range, dict *dict) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    unsigned long removed = 0;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && !zslValueGteMin(x->level[i].forward->score, range))
            x = x->level[i].forward;
        update[i] = x;
    }
    x = x->level[0].forward;
    while (x && zslValueLteMax(x->score, range)) {
        zskiplistNode *next = x->level[0].forward;
        zslDeleteNode(zsl, x, update);
        dictDelete(dict, x->obj); /* drops the table's reference; the node's goes next */
        zslFreeNode(x);
        removed++;
        x = next;
    }
    return removed;
}

unsigned long zslDeleteRangeByRank(zskiplist *zsl, unsigned long start, unsigned long end,
                                   dict *dict) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL];
    unsigned long traversed = 0, removed = 0;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && (traversed + x->level[i].span) < start) {
            traversed += x->level[i].span;
            x = x->level[i].forward;
        }
        update[i] = x;
    }
    traversed++;
    x = x->level[0].forward;
    while (x && traversed <= end) {
        zskiplistNode *next = x->level[0].forward;
        zslDeleteNode(zsl, x, update);
        dictDelete(dict, x->obj);
        zslFreeNode(x);
        removed++;
        traversed++;
        x = next;
    }
    return removed;
}

unsigned long zslGetRank(zskiplist *zsl, double score, robj *o) {
    unsigned long rank = 0;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && (x->level[i].forward->score < score ||
                                       (x->level[i].forward->score == score &&
                                        compareStringObjects(x->level[i].forward->obj, o) <= 0))) {
            rank += x->level[i].span;
            x = x->level[i].forward;
        }
        /* x may be the header, whose obj is null */
        if (x->obj && equalStringObjects(x->obj, o)) return rank;
    }
    return 0;
}

zskiplistNode *zslGetElementByRank(zskiplist *zsl, unsigned long rank) {
    unsigned long traversed = 0;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && (traversed + x->level[i].span) <= rank) {
            traversed += x->level[i].span;
            x = x->level[i].forward;
        }
        if (traversed == rank) return x;
    }
    return nullptr;
}

/* One bound: an integer object, or text with an optional "(" for an exclusive bound. The text
 * is read by strtod and must be consumed to its last byte (so an embedded NUL fails). */
static int zslParseRangeItem(robj *item, double *value, int *exclusive) {
    if (item->encoding == KELVO_ENCODING_INT) {
        *value = static_cast<double>(reinterpret_cast<intptr_t>(item->ptr));
        return KELVO_OK;
    }
    const char *s = static_cast<const char *>(item->ptr);
    size_t len = sdslen(static_cast<sds>(item->ptr));
    if (len > 0 && s[0] == '(') {
        s++;
        len--;
        *exclusive = 1;
    }
    char *eptr;
    double v = strtod(s, &eptr);
    if (eptr != s + len || std::isnan(v)) return KELVO_ERR;
    *value = v;
    return KELVO_OK;
}

int zslParseRange(robj *min, robj *max, zrangespec *spec) {
    zrangespec r{0, 0, 0, 0};
    if (zslParseRangeItem(min, &r.min, &r.minex) != KELVO_OK) return KELVO_ERR;
    if (zslParseRangeItem(max, &r.max, &r.maxex) != KELVO_OK) return KELVO_ERR;
    *spec = r;
    return KELVO_OK;
}

/* ======================================================================================
 * Ziplist form */

/* Scores are written by d2string into 128 bytes, so a longer text entry can only come from
 * a foreign blob: it is read from its first 127 bytes and never overruns the buffer. */
static double zzlStrtod(const unsigned char *vstr, unsigned int vlen) {
    char buf[128];
    if (vlen > sizeof(buf) - 1) vlen = sizeof(buf) - 1;
    memcpy(buf, vstr, vlen);
    buf[vlen] = '\0';
    return strtod(buf, nullptr);
}

double zzlGetScore(unsigned char *sptr) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    kelvoAssert(sptr != NULL);
    kelvoAssert(ziplistGet(sptr, &vstr, &vlen, &vlong));
    if (vstr) return zzlStrtod(vstr, vlen);
    return static_cast<double>(vlong);
}

/* A member entry as a new raw string object. */
static robj *ziplistGetObject(unsigned char *sptr) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    kelvoAssert(sptr != NULL);
    kelvoAssert(ziplistGet(sptr, &vstr, &vlen, &vlong));
    if (vstr) return createStringObject(reinterpret_cast<char *>(vstr), vlen);
    return createStringObjectFromLongLong(vlong);
}

int zzlCompareElements(unsigned char *eptr, const unsigned char *cstr, unsigned int clen) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    unsigned char vbuf[32];
    kelvoAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));
    if (vstr == nullptr) {
        vlen = ll2string(reinterpret_cast<char *>(vbuf), sizeof(vbuf), vlong);
        vstr = vbuf;
    }
    unsigned int minlen = vlen < clen ? vlen : clen;
    int cmp = memcmp(vstr, cstr, minlen);
    if (cmp == 0) return static_cast<int>(vlen) - static_cast<int>(clen);
    return cmp;
}

unsigned int zzlLength(unsigned char *zl) {
    return ziplistLen(zl) / 2;
}

void zzlNext(unsigned char *zl, unsigned char **eptr, unsigned char **sptr) {
    kelvoAssert(*eptr != NULL && *sptr != NULL);
    unsigned char *_eptr = ziplistNext(zl, *sptr);
    unsigned char *_sptr = nullptr;
    if (_eptr != nullptr) {
        _sptr = ziplistNext(zl, _eptr);
        kelvoAssert(_sptr != NULL);
    }
    *eptr = _eptr;
    *sptr = _sptr;
}

void zzlPrev(unsigned char *zl, unsigned char **eptr, unsigned char **sptr) {
    kelvoAssert(*eptr != NULL && *sptr != NULL);
    unsigned char *_sptr = ziplistPrev(zl, *eptr);
    unsigned char *_eptr = nullptr;
    if (_sptr != nullptr) {
        _eptr = ziplistPrev(zl, _sptr);
        kelvoAssert(_eptr != NULL);
    }
    *eptr = _eptr;
    *sptr = _sptr;
}

int zzlIsInRange(unsigned char *zl, const zrangespec *range) {
    if (zslRangeIsEmpty(range)) return 0;
    unsigned char *p = ziplistIndex(zl, -1); /* last score */
    if (p == nullptr) return 0;
    if (!zslValueGteMin(zzlGetScore(p), range)) return 0;
    p = ziplistIndex(zl, 1); /* first score */
    kelvoAssert(p != NULL);
    if (!zslValueLteMax(zzlGetScore(p), range)) return 0;
    return 1;
}

unsigned char *zzlFirstInRange(unsigned char *zl, const zrangespec *range) {
    if (!zzlIsInRange(zl, range)) return nullptr;
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
    while (eptr != nullptr) {
        sptr = ziplistNext(zl, eptr);
        kelvoAssert(sptr != NULL);
        double score = zzlGetScore(sptr);
        if (zslValueGteMin(score, range)) return zslValueLteMax(score, range) ? eptr : nullptr;
        eptr = ziplistNext(zl, sptr);
    }
    return nullptr;
}

unsigned char *zzlLastInRange(unsigned char *zl, const zrangespec *range) {
    if (!zzlIsInRange(zl, range)) return nullptr;
    unsigned char *eptr = ziplistIndex(zl, -2), *sptr;
    while (eptr != nullptr) {
        sptr = ziplistNext(zl, eptr);
        kelvoAssert(sptr != NULL);
        double score = zzlGetScore(sptr);
        if (zslValueLteMax(score, range)) return zslValueGteMin(score, range) ? eptr : nullptr;
        sptr = ziplistPrev(zl, eptr);
        if (sptr == nullptr) return nullptr;
        eptr = ziplistPrev(zl, sptr);
        kelvoAssert(eptr != NULL);
    }
    return nullptr;
}

unsigned char *zzlFind(unsigned char *zl, robj *ele, double *score) {
    ele = getDecodedObject(ele);
    const auto *s = reinterpret_cast<const unsigned char *>(ele->ptr);
    unsigned int slen = sdslen(static_cast<sds>(ele->ptr));
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
    while (eptr != nullptr) {
        sptr = ziplistNext(zl, eptr);
        kelvoAssertWithInfo(nullptr, ele, sptr != NULL);
        if (ziplistCompare(eptr, s, slen)) {
            if (score != nullptr) *score = zzlGetScore(sptr);
            decrRefCount(ele);
            return eptr;
        }
        eptr = ziplistNext(zl, sptr);
    }
    decrRefCount(ele);
    return nullptr;
}

unsigned char *zzlDelete(unsigned char *zl, unsigned char *eptr) {
    unsigned char *p = eptr;
    zl = ziplistDelete(zl, &p);
    zl = ziplistDelete(zl, &p);
    return zl;
}

unsigned char *zzlInsertAt(unsigned char *zl, unsigned char *eptr, robj *ele, double score) {
    char scorebuf[128];
    kelvoAssertWithInfo(nullptr, ele, ele->encoding == KELVO_ENCODING_RAW);
    int scorelen = d2string(scorebuf, sizeof(scorebuf), score);
    const auto *m = reinterpret_cast<const unsigned char *>(ele->ptr);
    unsigned int mlen = sdslen(static_cast<sds>(ele->ptr));
    const auto *sc = reinterpret_cast<const unsigned char *>(scorebuf);
    if (eptr == nullptr) {
        zl = ziplistPush(zl, m, mlen, ZIPLIST_TAIL);
        zl = ziplistPush(zl, sc, scorelen, ZIPLIST_TAIL);
    } else {
        /* the member goes at eptr's offset; the score right after it */
        size_t offset = eptr - zl;
        zl = ziplistInsert(zl, eptr, m, mlen);
        eptr = zl + offset;
        unsigned char *sptr = ziplistNext(zl, eptr);
        kelvoAssertWithInfo(nullptr, ele, sptr != NULL);
        zl = ziplistInsert(zl, sptr, sc, scorelen);
    }
    return zl;
}

unsigned char *zzlInsert(unsigned char *zl, robj *ele, double score) {
    ele = getDecodedObject(ele);
    const auto *s = reinterpret_cast<const unsigned char *>(ele->ptr);
    unsigned int slen = sdslen(static_cast<sds>(ele->ptr));
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
    while (eptr != nullptr) {
        sptr = ziplistNext(zl, eptr);
        kelvoAssertWithInfo(nullptr, ele, sptr != NULL);
        double s2 = zzlGetScore(sptr);
        if (s2 > score || (s2 == score && zzlCompareElements(eptr, s, slen) > 0)) break;
        eptr = ziplistNext(zl, sptr);
    }
    zl = zzlInsertAt(zl, eptr, ele, score);
    decrRefCount(ele);
    return zl;
}

unsigned char *zzlDeleteRangeByScore(unsigned char *zl, const zrangespec *range,
                                     unsigned long *deleted) {
    unsigned long num = 0;
    unsigned char *eptr = zzlFirstInRange(zl, range);
    if (eptr != nullptr) {
        unsigned char *sptr;
        /* ziplistDelete leaves eptr on the entry that followed, so the walk goes on in place */
        while ((sptr = ziplistNext(zl, eptr)) != nullptr) {
            if (!zslValueLteMax(zzlGetScore(sptr), range)) break;
            zl = ziplistDelete(zl, &eptr);
            zl = ziplistDelete(zl, &eptr);
            num++;
        }
    }
    if (deleted != nullptr) *deleted = num;
    return zl;
}

unsigned char *zzlDeleteRangeByRank(unsigned char *zl, unsigned int start, unsigned int end,
                                    unsigned long *deleted) {
    unsigned int num = (end - start) + 1;
    if (deleted) *deleted = num;
    return ziplistDeleteRange(zl, 2 * (start - 1), 2 * num);
}

/* ======================================================================================
 * Value level */

robj *createZsetObject() {
    auto *zs = static_cast<zset *>(zmalloc(sizeof(zset)));
    zs->dict = dictCreate(&zsetDictType, nullptr);
    zs->zsl = zslCreate();
    robj *o = createObject(KELVO_ZSET, zs);
    o->encoding = KELVO_ENCODING_SKIPLIST;
    return o;
}

void zsetFree(zset *zs) {
    dictRelease(zs->dict);
    zslFree(zs->zsl);
    zfree(zs);
}

unsigned int zsetLength(robj *zobj) {
    if (zobj->encoding == KELVO_ENCODING_ZIPLIST)
        return zzlLength(static_cast<unsigned char *>(zobj->ptr));
    if (zobj->encoding == KELVO_ENCODING_SKIPLIST)
        return static_cast<zset *>(zobj->ptr)->zsl->length;
    kelvoPanic("Unknown sorted set encoding");
}

void zsetConvert(robj *zobj, int encoding) {
    if (zobj->encoding == static_cast<unsigned>(encoding)) return;
    if (zobj->encoding == KELVO_ENCODING_ZIPLIST) {
        if (encoding != static_cast<int>(KELVO_ENCODING_SKIPLIST))
            kelvoPanic("Unknown target encoding");
        auto *zl = static_cast<unsigned char *>(zobj->ptr);
        auto *zs = static_cast<zset *>(zmalloc(sizeof(zset)));
        zs->dict = dictCreate(&zsetDictType, nullptr);
        zs->zsl = zslCreate();
        unsigned char *eptr = ziplistIndex(zl, 0);
        kelvoAssertWithInfo(nullptr, zobj, eptr != NULL);
        unsigned char *sptr = ziplistNext(zl, eptr);
        kelvoAssertWithInfo(nullptr, zobj, sptr != NULL);
        while (eptr != nullptr) {
            double score = zzlGetScore(sptr);
            robj *ele = ziplistGetObject(eptr);
            zskiplistNode *node = zslInsert(zs->zsl, score, ele);
            kelvoAssert(dictAdd(zs->dict, ele, &node->score) == DICT_OK);
            incrRefCount(ele); /* one for the node, one for the table */
            zzlNext(zl, &eptr, &sptr);
        }
        zfree(zobj->ptr);
        zobj->ptr = zs;
        zobj->encoding = KELVO_ENCODING_SKIPLIST;
    } else if (zobj->encoding == KELVO_ENCODING_SKIPLIST) {
        if (encoding != static_cast<int>(KELVO_ENCODING_ZIPLIST))
            kelvoPanic("Unknown target encoding");
        unsigned char *zl = ziplistNew();
        auto *zs = static_cast<zset *>(zobj->ptr);
        dictRelease(zs->dict);
        zskiplistNode *node = zs->zsl->header->level[0].forward;
        zfree(zs->zsl->header);
        zfree(zs->zsl);
        while (node) {
            robj *ele = getDecodedObject(node->obj);
            zl = zzlInsertAt(zl, nullptr, ele, node->score);
            decrRefCount(ele);
            zskiplistNode *next = node->level[0].forward;
            zslFreeNode(node);
            node = next;
        }
        zfree(zs);
        zobj->ptr = zl;
        zobj->encoding = KELVO_ENCODING_ZIPLIST;
    } else {
        kelvoPanic("Unknown sorted set encoding");
    }
}

/* ======================================================================================
 * Sorted-set commands */

/* The current score of ele in the skiplist form, through the table. */
static inline bool zsetSkiplistScore(zset *zs, robj *ele, double *score) {
    dictEntry *de = dictFind(zs->dict, ele);
    if (de == nullptr) return false;
    *score = *static_cast<double *>(dictGetVal(de));
    return true;
}

static void zaddGenericCommand(kelvoClient *c, int incr) {
    static const char *nanerr = "resulting score is not a number (NaN)";
    robj *key = c->argv[1];
    double score = 0;
    int added = 0, updated = 0;

    if (c->argc % 2) {
        addReply(c, shared.syntaxerr);
        return;
    }
    int elements = (c->argc - 2) / 2;
    /* Every score is parsed before anything changes. The scratch array is the only
     * allocation beyond the design's; one pair (the common case) needs none. */
    double scorebuf[1];
    double *scores =
        elements == 1 ? scorebuf : static_cast<double *>(zmalloc(sizeof(double) * elements));
    for (int j = 0; j < elements; j++) {
        if (getDoubleFromObjectOrReply(c, c->argv[2 + j * 2], &scores[j], nullptr) != KELVO_OK) {
            if (scores != scorebuf) zfree(scores);
            return;
        }
    }

    robj *zobj = lookupKeyWrite(c->db, key);
    if (zobj == nullptr) {
        if (server.zset_max_ziplist_entries == 0 ||
            server.zset_max_ziplist_value < stringObjectLen(c->argv[3])) {
            zobj = createZsetObject();
        } else {
            zobj = createZsetZiplistObject();
        }
        dbAdd(c->db, key, zobj);
    } else if (zobj->type != KELVO_ZSET) {
        addReply(c, shared.wrongtypeerr);
        if (scores != scorebuf) zfree(scores);
        return;
    }

    for (int j = 0; j < elements; j++) {
        score = scores[j];
        if (zobj->encoding == KELVO_ENCODING_ZIPLIST) {
            robj *ele = c->argv[3 + j * 2];
            double curscore;
            unsigned char *eptr;
            if ((eptr = zzlFind(static_cast<unsigned char *>(zobj->ptr), ele, &curscore)) !=
                nullptr) {
                if (incr) {
                    score += curscore;
                    if (std::isnan(score)) {
                        addReplyError(c, nanerr);
                        goto cleanup;
                    }
                }
                if (score != curscore) {
                    zobj->ptr = zzlDelete(static_cast<unsigned char *>(zobj->ptr), eptr);
                    zobj->ptr = zzlInsert(static_cast<unsigned char *>(zobj->ptr), ele, score);
                    server.dirty++;
                    updated++;
                }
            } else {
                zobj->ptr = zzlInsert(static_cast<unsigned char *>(zobj->ptr), ele, score);
                if (zzlLength(static_cast<unsigned char *>(zobj->ptr)) >
                    server.zset_max_ziplist_entries)
                    zsetConvert(zobj, KELVO_ENCODING_SKIPLIST);
                else if (stringObjectLen(ele) > server.zset_max_ziplist_value)
                    zsetConvert(zobj, KELVO_ENCODING_SKIPLIST);
                server.dirty++;
                added++;
            }
        } else if (zobj->encoding == KELVO_ENCODING_SKIPLIST) {
            auto *zs = static_cast<zset *>(zobj->ptr);
            robj *ele = c->argv[3 + j * 2] = tryObjectEncoding(c->argv[3 + j * 2]);
            dictEntry *de = dictFind(zs->dict, ele);
            if (de != nullptr) {
                robj *curobj = static_cast<robj *>(dictGetKey(de));
                double curscore = *static_cast<double *>(dictGetVal(de));
                if (incr) {
                    score += curscore;
                    if (std::isnan(score)) {
                        addReplyError(c, nanerr);
                        goto cleanup;
                    }
                }
                if (score != curscore) {
                    kelvoAssert(zslDelete(zs->zsl, curscore, curobj));
                    zskiplistNode *znode = zslInsert(zs->zsl, score, curobj);
                    incrRefCount(curobj); /* the new node's reference */
                    dictSetVal(zs->dict, de, &znode->score);
                    server.dirty++;
                    updated++;
                }
            } else {
                zskiplistNode *znode = zslInsert(zs->zsl, score, ele);
                incrRefCount(ele); /* the node's */
                kelvoAssert(dictAdd(zs->dict, ele, &znode->score) == DICT_OK);
                incrRefCount(ele); /* the table's */
                server.dirty++;
                added++;
            }
        } else {
            kelvoPanic("Unknown sorted set encoding");
        }
    }
    if (incr)
        addReplyDouble(c, score);
    else
        addReplyLongLong(c, added);

cleanup:
    if (scores != scorebuf) zfree(scores);
    if (added || updated) {
        signalModifiedKey(c->db, key);
        notifyKeyspaceEvent(KELVO_NOTIFY_ZSET, incr ? "zincr" : "zadd", key, c->db->id);
    }
}

void zaddCommand(kelvoClient *c) {
    zaddGenericCommand(c, 0);
}

void zincrbyCommand(kelvoClient *c) {
    zaddGenericCommand(c, 1);
}

void zremCommand(kelvoClient *c) {
    robj *key = c->argv[1];
    int deleted = 0;
    robj *zobj = lookupKeyWriteOrReply(c, key, shared.czero);
    if (zobj == nullptr || checkType(c, zobj, KELVO_ZSET)) return;

    if (zobj->encoding == KELVO_ENCODING_ZIPLIST) {
        for (int j = 2; j < c->argc; j++) {
            unsigned char *eptr;
            if ((eptr = zzlFind(static_cast<unsigned char *>(zobj->ptr), c->argv[j], nullptr)) !=
                nullptr) {
                deleted++;
                zobj->ptr = zzlDelete(static_cast<unsigned char *>(zobj->ptr), eptr);
                if (zzlLength(static_cast<unsigned char *>(zobj->ptr)) == 0) {
                    dbDelete(c->db, key); /* reported by "zrem" alone */
                    break;
                }
            }
        }
    } else if (zobj->encoding == KELVO_ENCODING_SKIPLIST) {
        auto *zs = static_cast<zset *>(zobj->ptr);
        for (int j = 2; j < c->argc; j++) {
            c->argv[j] = tryObjectEncoding(c->argv[j]);
            dictEntry *de = dictFind(zs->dict, c->argv[j]);
            if (de != nullptr) {
                deleted++;
                double score = *static_cast<double *>(dictGetVal(de));
                kelvoAssert(zslDelete(zs->zsl, score, c->argv[j]));
                dictDelete(zs->dict, c->argv[j]);
                if (htNeedsResize(zs->dict)) dictResize(zs->dict);
                if (dictSize(zs->dict) == 0) {
                    dbDelete(c->db, key); /* reported by "zrem" alone */
                    break;
                }
            }
        }
    } else {
        kelvoPanic("Unknown sorted set encoding");
    }
    if (deleted) {
        notifyKeyspaceEvent(KELVO_NOTIFY_ZSET, "zrem", key, c->db->id);
        signalModifiedKey(c->db, key);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void zremrangebyscoreCommand(kelvoClient *c) {
    robj *key = c->argv[1];
    zrangespec range;
    unsigned long deleted;
    int keyremoved = 0;

    if (zslParseRange(c->argv[2], c->argv[3], &range) != KELVO_OK) {
        addReplyError(c, "min or max is not a float");
        return;
    }
    robj *zobj = lookupKeyWriteOrReply(c, key, shared.czero);
    if (zobj == nullptr || checkType(c, zobj, KELVO_ZSET)) return;

    if (zobj->encoding == KELVO_ENCODING_ZIPLIST) {
        zobj->ptr =
            zzlDeleteRangeByScore(static_cast<unsigned char *>(zobj->ptr), &range, &deleted);
        if (zzlLength(static_cast<unsigned char *>(zobj->ptr)) == 0) {
            dbDelete(c->db, key);
            keyremoved = 1;
        }
    } else if (zobj->encoding == KELVO_ENCODING_SKIPLIST) {
        auto *zs = static_cast<zset *>(zobj->ptr);
        deleted = zslDeleteRangeByScore(zs->zsl, &range, zs->dict);
        if (htNeedsResize(zs->dict)) dictResize(zs->dict);
        if (dictSize(zs->dict) == 0) {
            dbDelete(c->db, key);
            keyremoved = 1;
        }
    } else {
        kelvoPanic("Unknown sorted set encoding");
    }
    if (deleted) {
        signalModifiedKey(c->db, key);
        notifyKeyspaceEvent(KELVO_NOTIFY_ZSET, "zrembyscore", key, c->db->id);
        if (keyremoved) notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", key, c->db->id);
    }
    server.dirty += deleted;
    addReplyLongLong(c, deleted);
}

void zremrangebyrankCommand(kelvoClient *c) {
    robj *key = c->argv[1];
    long start, end;
    unsigned long deleted;
    int keyremoved = 0;

    if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != KELVO_OK ||
        getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != KELVO_OK)
        return;
    robj *zobj = lookupKeyWriteOrReply(c, key, shared.czero);
    if (zobj == nullptr || checkType(c, zobj, KELVO_ZSET)) return;

    long llen = zsetLength(zobj);
    if (start < 0) start = llen + start;
    if (end < 0) end = llen + end;
    if (start < 0) start = 0;
    if (start > end || start >= llen) {
        addReply(c, shared.czero);
        return;
    }
    if (end >= llen) end = llen - 1;

    if (zobj->encoding == KELVO_ENCODING_ZIPLIST) {
        zobj->ptr = zzlDeleteRangeByRank(static_cast<unsigned char *>(zobj->ptr), start + 1,
                                         end + 1, &deleted);
        if (zzlLength(static_cast<unsigned char *>(zobj->ptr)) == 0) {
            dbDelete(c->db, key);
            keyremoved = 1;
        }
    } else if (zobj->encoding == KELVO_ENCODING_SKIPLIST) {
        auto *zs = static_cast<zset *>(zobj->ptr);
        deleted = zslDeleteRangeByRank(zs->zsl, start + 1, end + 1, zs->dict);
        if (htNeedsResize(zs->dict)) dictResize(zs->dict);
        if (dictSize(zs->dict) == 0) {
            dbDelete(c->db, key);
            keyremoved = 1;
        }
    } else {
        kelvoPanic("Unknown sorted set encoding");
    }
    if (deleted) {
        signalModifiedKey(c->db, key);
        notifyKeyspaceEvent(KELVO_NOTIFY_ZSET, "zrembyrank", key, c->db->id);
        if (keyremoved) notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", key, c->db->id);
    }
    server.dirty += deleted;
    addReplyLongLong(c, deleted);
}

/* ======================================================================================
 * One iterator over plain sets and sorted sets of every encoding, for ZUNIONSTORE and
 * ZINTERSTORE. An absent key is an empty source. */

struct zsetopsrc {
    robj *subject; /* null for an absent key */
    int type;
    int encoding;
    double weight;
    union {
        struct {
            intset *is;
            uint32_t ii;
        } is;
        struct {
            ::dict *dict;
            dictIterator *di;
            dictEntry *de;
        } ht;
        struct {
            unsigned char *zl;
            unsigned char *eptr, *sptr;
        } zl;
        struct {
            zset *zs;
            zskiplistNode *node;
        } sl;
    } iter;
};

constexpr int OPVAL_DIRTY_ROBJ = 1; /* ele is owned by the record */
constexpr int OPVAL_DIRTY_LL = 2;   /* the integer form has been computed */
constexpr int OPVAL_VALID_LL = 4;   /* ... and is valid */

/* The element an iterator stands on, in whichever form it came cheapest. */
struct zsetopval {
    int flags;
    robj *ele;
    unsigned char *estr;
    unsigned int elen;
    long long ell;
    double score;
};

static void zuiInitIterator(zsetopsrc *op) {
    if (op->subject == nullptr) return;
    if (op->type == static_cast<int>(KELVO_SET)) {
        if (op->encoding == static_cast<int>(KELVO_ENCODING_INTSET)) {
            op->iter.is.is = static_cast<intset *>(op->subject->ptr);
            op->iter.is.ii = 0;
        } else if (op->encoding == static_cast<int>(KELVO_ENCODING_HT)) {
            op->iter.ht.dict = static_cast<dict *>(op->subject->ptr);
            /* Safe: while this walk is open, other sources' elements are looked up in this
             * very table (zuiFind), and a lookup would otherwise move an unfinished rehash on
             * under the walk, skipping or repeating members. */
            op->iter.ht.di = dictGetSafeIterator(op->iter.ht.dict);
            op->iter.ht.de = dictNext(op->iter.ht.di);
        } else {
            kelvoPanic("Unknown set encoding");
        }
    } else if (op->type == static_cast<int>(KELVO_ZSET)) {
        if (op->encoding == static_cast<int>(KELVO_ENCODING_ZIPLIST)) {
            auto *zl = static_cast<unsigned char *>(op->subject->ptr);
            op->iter.zl.zl = zl;
            op->iter.zl.eptr = ziplistIndex(zl, 0);
            op->iter.zl.sptr = nullptr;
            if (op->iter.zl.eptr != nullptr) {
                op->iter.zl.sptr = ziplistNext(zl, op->iter.zl.eptr);
                kelvoAssert(op->iter.zl.sptr != NULL);
            }
        } else if (op->encoding == static_cast<int>(KELVO_ENCODING_SKIPLIST)) {
            op->iter.sl.zs = static_cast<zset *>(op->subject->ptr);
            op->iter.sl.node = op->iter.sl.zs->zsl->header->level[0].forward;
        } else {
            kelvoPanic("Unknown sorted set encoding");
        }
    } else {
        kelvoPanic("Unsupported type");
    }
}

static void zuiClearIterator(zsetopsrc *op) {
    if (op->subject == nullptr) return;
    if (op->type == static_cast<int>(KELVO_SET) &&
        op->encoding == static_cast<int>(KELVO_ENCODING_HT))
        dictReleaseIterator(op->iter.ht.di);
}

static unsigned long zuiLength(zsetopsrc *op) {
    if (op->subject == nullptr) return 0;
    if (op->type == static_cast<int>(KELVO_SET)) {
        if (op->encoding == static_cast<int>(KELVO_ENCODING_INTSET))
            return intsetLen(static_cast<intset *>(op->subject->ptr));
        if (op->encoding == static_cast<int>(KELVO_ENCODING_HT))
            return dictSize(static_cast<dict *>(op->subject->ptr));
        kelvoPanic("Unknown set encoding");
    }
    if (op->type == static_cast<int>(KELVO_ZSET)) {
        if (op->encoding == static_cast<int>(KELVO_ENCODING_ZIPLIST))
            return zzlLength(static_cast<unsigned char *>(op->subject->ptr));
        if (op->encoding == static_cast<int>(KELVO_ENCODING_SKIPLIST))
            return static_cast<zset *>(op->subject->ptr)->zsl->length;
        kelvoPanic("Unknown sorted set encoding");
    }
    kelvoPanic("Unsupported type");
}

/* Moves to the next element; 0 at the end. */
static int zuiNext(zsetopsrc *op, zsetopval *val) {
    if (op->subject == nullptr) return 0;
    if (val->flags & OPVAL_DIRTY_ROBJ) decrRefCount(val->ele);
    memset(val, 0, sizeof(*val));

    if (op->type == static_cast<int>(KELVO_SET)) {
        if (op->encoding == static_cast<int>(KELVO_ENCODING_INTSET)) {
            int64_t ell;
            if (!intsetGet(op->iter.is.is, op->iter.is.ii, &ell)) return 0;
            val->ell = ell;
            val->score = 1.0;
            op->iter.is.ii++;
        } else if (op->encoding == static_cast<int>(KELVO_ENCODING_HT)) {
            if (op->iter.ht.de == nullptr) return 0;
            val->ele = static_cast<robj *>(dictGetKey(op->iter.ht.de));
            val->score = 1.0;
            op->iter.ht.de = dictNext(op->iter.ht.di);
        } else {
            kelvoPanic("Unknown set encoding");
        }
    } else if (op->type == static_cast<int>(KELVO_ZSET)) {
        if (op->encoding == static_cast<int>(KELVO_ENCODING_ZIPLIST)) {
            if (op->iter.zl.eptr == nullptr) return 0;
            kelvoAssert(ziplistGet(op->iter.zl.eptr, &val->estr, &val->elen, &val->ell));
            val->score = zzlGetScore(op->iter.zl.sptr);
            zzlNext(op->iter.zl.zl, &op->iter.zl.eptr, &op->iter.zl.sptr);
        } else if (op->encoding == static_cast<int>(KELVO_ENCODING_SKIPLIST)) {
            if (op->iter.sl.node == nullptr) return 0;
            val->ele = op->iter.sl.node->obj;
            val->score = op->iter.sl.node->score;
            op->iter.sl.node = op->iter.sl.node->level[0].forward;
        } else {
            kelvoPanic("Unknown sorted set encoding");
        }
    } else {
        kelvoPanic("Unsupported type");
    }
    return 1;
}

static int zuiLongLongFromValue(zsetopval *val) {
    if (!(val->flags & OPVAL_DIRTY_LL)) {
        val->flags |= OPVAL_DIRTY_LL;
        if (val->ele != nullptr) {
            if (val->ele->encoding == KELVO_ENCODING_INT) {
                val->ell = reinterpret_cast<intptr_t>(val->ele->ptr);
                val->flags |= OPVAL_VALID_LL;
            } else if (val->ele->encoding == KELVO_ENCODING_RAW) {
                long long v;
                if (string2ll(static_cast<char *>(val->ele->ptr),
                              sdslen(static_cast<sds>(val->ele->ptr)), &v)) {
                    val->ell = v;
                    val->flags |= OPVAL_VALID_LL;
                }
            } else {
                kelvoPanic("Unsupported element encoding");
            }
        } else if (val->estr != nullptr) {
            long long v;
            if (string2ll(reinterpret_cast<char *>(val->estr), val->elen, &v)) {
                val->ell = v;
                val->flags |= OPVAL_VALID_LL;
            }
        } else {
            val->flags |= OPVAL_VALID_LL; /* the element is the integer itself */
        }
    }
    return val->flags & OPVAL_VALID_LL;
}

static robj *zuiObjectFromValue(zsetopval *val) {
    if (val->ele == nullptr) {
        if (val->estr != nullptr)
            val->ele = createStringObject(reinterpret_cast<char *>(val->estr), val->elen);
        else
            val->ele = createStringObjectFromLongLong(val->ell);
        val->flags |= OPVAL_DIRTY_ROBJ;
    }
    return val->ele;
}

/* 1 and *score when the current element of val is a member of op. */
static int zuiFind(zsetopsrc *op, zsetopval *val, double *score) {
    if (op->subject == nullptr) return 0;
    if (op->type == static_cast<int>(KELVO_SET)) {
        if (op->encoding == static_cast<int>(KELVO_ENCODING_INTSET)) {
            if (zuiLongLongFromValue(val) &&
                intsetFind(static_cast<intset *>(op->subject->ptr), val->ell)) {
                *score = 1.0;
                return 1;
            }
            return 0;
        }
        if (op->encoding == static_cast<int>(KELVO_ENCODING_HT)) {
            zuiObjectFromValue(val);
            if (dictFind(static_cast<dict *>(op->subject->ptr), val->ele) != nullptr) {
                *score = 1.0;
                return 1;
            }
            return 0;
        }
        kelvoPanic("Unknown set encoding");
    }
    if (op->type == static_cast<int>(KELVO_ZSET)) {
        zuiObjectFromValue(val);
        if (op->encoding == static_cast<int>(KELVO_ENCODING_ZIPLIST)) {
            return zzlFind(static_cast<unsigned char *>(op->subject->ptr), val->ele, score) !=
                   nullptr;
        }
        if (op->encoding == static_cast<int>(KELVO_ENCODING_SKIPLIST)) {
            return zsetSkiplistScore(static_cast<zset *>(op->subject->ptr), val->ele, score);
        }
        kelvoPanic("Unknown sorted set encoding");
    }
    kelvoPanic("Unsupported type");
}

static int zuiCompareByCardinality(const void *s1, const void *s2) {
    unsigned long l1 = zuiLength(const_cast<zsetopsrc *>(static_cast<const zsetopsrc *>(s1)));
    unsigned long l2 = zuiLength(const_cast<zsetopsrc *>(static_cast<const zsetopsrc *>(s2)));
    return l1 < l2 ? -1 : (l1 > l2 ? 1 : 0);
}

constexpr int KELVO_AGGR_SUM = 1;
constexpr int KELVO_AGGR_MIN = 2;
constexpr int KELVO_AGGR_MAX = 3;
constexpr int KELVO_OP_UNION = 0;
constexpr int KELVO_OP_INTER = 1;

static inline void zunionInterAggregate(double *target, double val, int aggregate) {
    if (aggregate == KELVO_AGGR_SUM) {
        *target = *target + val;
        /* +inf plus -inf is NaN, which a sorted set never holds */
        if (std::isnan(*target)) *target = 0.0;
    } else if (aggregate == KELVO_AGGR_MIN) {
        *target = val < *target ? val : *target;
    } else if (aggregate == KELVO_AGGR_MAX) {
        *target = val > *target ? val : *target;
    } else {
        kelvoPanic("Unknown ZUNION/INTER aggregate type");
    }
}

/* Adds a member the result does not hold: node and table, one reference each. */
static void zunionInterAddResult(zset *dstzs, robj *ele, double score, size_t *maxelelen) {
    zskiplistNode *znode = zslInsert(dstzs->zsl, score, ele);
    incrRefCount(ele);
    dictAdd(dstzs->dict, ele, &znode->score);
    incrRefCount(ele);
    if (ele->encoding == KELVO_ENCODING_RAW) {
        size_t len = sdslen(static_cast<sds>(ele->ptr));
        if (len > *maxelelen) *maxelelen = len;
    }
}

static void zunionInterGenericCommand(kelvoClient *c, robj *dstkey, int op) {
    long setnum;
    int aggregate = KELVO_AGGR_SUM;
    size_t maxelelen = 0;
    int touched = 0;

    if (getLongFromObjectOrReply(c, c->argv[2], &setnum, nullptr) != KELVO_OK) return;
    if (setnum < 1) {
        addReplyError(c, "at least 1 input key is needed for ZUNIONSTORE/ZINTERSTORE");
        return;
    }
    if (setnum > c->argc - 3) {
        addReply(c, shared.syntaxerr);
        return;
    }

    auto *src = static_cast<zsetopsrc *>(zcalloc(sizeof(zsetopsrc) * setnum));
    for (int i = 0, j = 3; i < setnum; i++, j++) {
        robj *obj = lookupKeyWrite(c->db, c->argv[j]);
        if (obj != nullptr) {
            if (obj->type != KELVO_ZSET && obj->type != KELVO_SET) {
                zfree(src);
                addReply(c, shared.wrongtypeerr);
                return;
            }
            src[i].subject = obj;
            src[i].type = obj->type;
            src[i].encoding = obj->encoding;
        }
        src[i].weight = 1.0;
    }

    int j = 3 + static_cast<int>(setnum);
    int remaining = c->argc - j;
    while (remaining) {
        const char *opt = static_cast<const char *>(c->argv[j]->ptr);
        bool raw = c->argv[j]->encoding == KELVO_ENCODING_RAW;
        if (raw && remaining >= (setnum + 1) && !strcasecmp(opt, "weights")) {
            j++;
            remaining--;
            for (int i = 0; i < setnum; i++, j++, remaining--) {
                if (getDoubleFromObjectOrReply(c, c->argv[j], &src[i].weight,
                                               "weight value is not a float") != KELVO_OK) {
                    zfree(src);
                    return;
                }
            }
        } else if (raw && remaining >= 2 && !strcasecmp(opt, "aggregate")) {
            j++;
            remaining--;
            const char *name = static_cast<const char *>(c->argv[j]->ptr);
            bool nraw = c->argv[j]->encoding == KELVO_ENCODING_RAW;
            if (nraw && !strcasecmp(name, "sum")) {
                aggregate = KELVO_AGGR_SUM;
            } else if (nraw && !strcasecmp(name, "min")) {
                aggregate = KELVO_AGGR_MIN;
            } else if (nraw && !strcasecmp(name, "max")) {
                aggregate = KELVO_AGGR_MAX;
            } else {
                zfree(src);
                addReply(c, shared.syntaxerr);
                return;
            }
            j++;
            remaining--;
        } else {
            zfree(src);
            addReply(c, shared.syntaxerr);
            return;
        }
    }

    for (int i = 0; i < setnum; i++)
        zuiInitIterator(&src[i]);
    /* smallest first: the intersection walks only the smallest source */
    qsort(src, setnum, sizeof(zsetopsrc), zuiCompareByCardinality);

    robj *dstobj = createZsetObject();
    auto *dstzs = static_cast<zset *>(dstobj->ptr);
    zsetopval zval;
    memset(&zval, 0, sizeof(zval));

    if (op == KELVO_OP_INTER) {
        if (zuiLength(&src[0]) > 0) {
            while (zuiNext(&src[0], &zval)) {
                double score = src[0].weight * zval.score;
                if (std::isnan(score)) score = 0;
                int k;
                for (k = 1; k < setnum; k++) {
                    double value;
                    if (src[k].subject == src[0].subject) {
                        /* the same key twice: the element is there, with the same score */
                        value = zval.score * src[k].weight;
                        zunionInterAggregate(&score, value, aggregate);
                    } else if (zuiFind(&src[k], &zval, &value)) {
                        value *= src[k].weight;
                        zunionInterAggregate(&score, value, aggregate);
                    } else {
                        break;
                    }
                }
                if (k == setnum) {
                    robj *tmp = zuiObjectFromValue(&zval);
                    zunionInterAddResult(dstzs, tmp, score, &maxelelen);
                }
            }
        }
    } else {
        for (int i = 0; i < setnum; i++) {
            if (zuiLength(&src[i]) == 0) continue;
            while (zuiNext(&src[i], &zval)) {
                /* an element already in the result was aggregated when first met */
                if (dictFind(dstzs->dict, zuiObjectFromValue(&zval)) != nullptr) continue;
                double score = src[i].weight * zval.score;
                if (std::isnan(score)) score = 0;
                for (int k = i + 1; k < setnum; k++) {
                    double value;
                    if (src[k].subject == src[i].subject) {
                        value = zval.score * src[k].weight;
                        zunionInterAggregate(&score, value, aggregate);
                    } else if (zuiFind(&src[k], &zval, &value)) {
                        value *= src[k].weight;
                        zunionInterAggregate(&score, value, aggregate);
                    }
                }
                zunionInterAddResult(dstzs, zval.ele, score, &maxelelen);
            }
        }
    }
    if (zval.flags & OPVAL_DIRTY_ROBJ) decrRefCount(zval.ele);

    for (int i = 0; i < setnum; i++)
        zuiClearIterator(&src[i]);

    if (dbDelete(c->db, dstkey)) {
        signalModifiedKey(c->db, dstkey);
        touched = 1;
        server.dirty++;
    }
    if (dstzs->zsl->length) {
        if (dstzs->zsl->length <= server.zset_max_ziplist_entries &&
            maxelelen <= server.zset_max_ziplist_value)
            zsetConvert(dstobj, KELVO_ENCODING_ZIPLIST);
        dbAdd(c->db, dstkey, dstobj);
        addReplyLongLong(c, zsetLength(dstobj));
        if (!touched) signalModifiedKey(c->db, dstkey);
        notifyKeyspaceEvent(KELVO_NOTIFY_ZSET, op == KELVO_OP_UNION ? "zunionstore" : "zinterstore",
                            dstkey, c->db->id);
        server.dirty++;
    } else {
        decrRefCount(dstobj);
        addReply(c, shared.czero);
        if (touched) notifyKeyspaceEvent(KELVO_NOTIFY_GENERIC, "del", dstkey, c->db->id);
    }
    zfree(src);
}

void zunionstoreCommand(kelvoClient *c) {
    zunionInterGenericCommand(c, c->argv[1], KELVO_OP_UNION);
}

void zinterstoreCommand(kelvoClient *c) {
    zunionInterGenericCommand(c, c->argv[1], KELVO_OP_INTER);
}

static void zrangeGenericCommand(kelvoClient *c, int reverse) {
    robj *key = c->argv[1];
    long start, end;
    int withscores = 0;

    if (getLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != KELVO_OK ||
        getLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != KELVO_OK)
        return;
    if (c->argc == 5 && c->argv[4]->encoding == KELVO_ENCODING_RAW &&
        !strcasecmp(static_cast<char *>(c->argv[4]->ptr), "withscores")) {
        withscores = 1;
    } else if (c->argc >= 5) {
        addReply(c, shared.syntaxerr);
        return;
    }

    robj *zobj = lookupKeyReadOrReply(c, key, shared.emptymultibulk);
    if (zobj == nullptr || checkType(c, zobj, KELVO_ZSET)) return;

    long llen = zsetLength(zobj);
    if (start < 0) start = llen + start;
    if (end < 0) end = llen + end;
    if (start < 0) start = 0;
    if (start > end || start >= llen) {
        addReply(c, shared.emptymultibulk);
        return;
    }
    if (end >= llen) end = llen - 1;
    long rangelen = (end - start) + 1;

    addReplyMultiBulkLen(c, withscores ? (rangelen * 2) : rangelen);

    if (zobj->encoding == KELVO_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(zobj->ptr);
        unsigned char *eptr, *sptr;
        unsigned char *vstr;
        unsigned int vlen;
        long long vlong;

        if (reverse)
            eptr = ziplistIndex(zl, -2 - static_cast<int>(2 * start));
        else
            eptr = ziplistIndex(zl, static_cast<int>(2 * start));
        kelvoAssertWithInfo(c, zobj, eptr != NULL);
        sptr = ziplistNext(zl, eptr);

        while (rangelen--) {
            kelvoAssertWithInfo(c, zobj, eptr != NULL && sptr != NULL);
            kelvoAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));
            if (vstr == nullptr)
                addReplyBulkLongLong(c, vlong);
            else
                addReplyBulkCBuffer(c, vstr, vlen);
            if (withscores) addReplyDouble(c, zzlGetScore(sptr));
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == KELVO_ENCODING_SKIPLIST) {
        zskiplist *zsl = static_cast<zset *>(zobj->ptr)->zsl;
        zskiplistNode *ln;
        /* the spans find the first node in O(log n); the walk is then linear */
        if (reverse) {
            ln = zsl->tail;
            if (start > 0) ln = zslGetElementByRank(zsl, llen - start);
        } else {
            ln = zsl->header->level[0].forward;
            if (start > 0) ln = zslGetElementByRank(zsl, start + 1);
        }
        while (rangelen--) {
            kelvoAssertWithInfo(c, zobj, ln != NULL);
            addReplyBulk(c, ln->obj);
            if (withscores) addReplyDouble(c, ln->score);
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        kelvoPanic("Unknown sorted set encoding");
    }
}

void zrangeCommand(kelvoClient *c) {
    zrangeGenericCommand(c, 0);
}

void zrevrangeCommand(kelvoClient *c) {
    zrangeGenericCommand(c, 1);
}

static void genericZrangebyscoreCommand(kelvoClient *c, int reverse) {
    robj *key = c->argv[1];
    zrangespec range;
    long offset = 0, limit = -1;
    int withscores = 0;
    unsigned long rangelen = 0;
    int minidx, maxidx;

    if (reverse) {
        maxidx = 2;
        minidx = 3;
    } else {
        minidx = 2;
        maxidx = 3;
    }
    if (zslParseRange(c->argv[minidx], c->argv[maxidx], &range) != KELVO_OK) {
        addReplyError(c, "min or max is not a float");
        return;
    }

    if (c->argc > 4) {
        int remaining = c->argc - 4;
        int pos = 4;
        while (remaining) {
            robj *a = c->argv[pos];
            const char *opt = static_cast<const char *>(a->ptr);
            bool raw = a->encoding == KELVO_ENCODING_RAW;
            if (remaining >= 1 && raw && !strcasecmp(opt, "withscores")) {
                pos++;
                remaining--;
                withscores = 1;
            } else if (remaining >= 3 && raw && !strcasecmp(opt, "limit")) {
                if (getLongFromObjectOrReply(c, c->argv[pos + 1], &offset, nullptr) != KELVO_OK ||
                    getLongFromObjectOrReply(c, c->argv[pos + 2], &limit, nullptr) != KELVO_OK)
                    return;
                pos += 3;
                remaining -= 3;
            } else {
                addReply(c, shared.syntaxerr);
                return;
            }
        }
    }

    robj *zobj = lookupKeyReadOrReply(c, key, shared.emptymultibulk);
    if (zobj == nullptr || checkType(c, zobj, KELVO_ZSET)) return;

    listNode *replylen = nullptr;
    if (zobj->encoding == KELVO_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(zobj->ptr);
        unsigned char *eptr, *sptr;
        unsigned char *vstr;
        unsigned int vlen;
        long long vlong;

        eptr = reverse ? zzlLastInRange(zl, &range) : zzlFirstInRange(zl, &range);
        if (eptr == nullptr) {
            addReply(c, shared.emptymultibulk);
            return;
        }
        sptr = ziplistNext(zl, eptr);
        kelvoAssertWithInfo(c, zobj, sptr != NULL);
        replylen = addDeferredMultiBulkLength(c);

        /* a negative offset runs past every element */
        while (eptr && offset--) {
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
        while (eptr && limit--) {
            double score = zzlGetScore(sptr);
            if (reverse ? !zslValueGteMin(score, &range) : !zslValueLteMax(score, &range)) break;
            kelvoAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));
            rangelen++;
            if (vstr == nullptr)
                addReplyBulkLongLong(c, vlong);
            else
                addReplyBulkCBuffer(c, vstr, vlen);
            if (withscores) addReplyDouble(c, score);
            if (reverse)
                zzlPrev(zl, &eptr, &sptr);
            else
                zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == KELVO_ENCODING_SKIPLIST) {
        zskiplist *zsl = static_cast<zset *>(zobj->ptr)->zsl;
        zskiplistNode *ln = reverse ? zslLastInRange(zsl, &range) : zslFirstInRange(zsl, &range);
        if (ln == nullptr) {
            addReply(c, shared.emptymultibulk);
            return;
        }
        replylen = addDeferredMultiBulkLength(c);
        while (ln && offset--)
            ln = reverse ? ln->backward : ln->level[0].forward;
        while (ln && limit--) {
            if (reverse ? !zslValueGteMin(ln->score, &range) : !zslValueLteMax(ln->score, &range))
                break;
            rangelen++;
            addReplyBulk(c, ln->obj);
            if (withscores) addReplyDouble(c, ln->score);
            ln = reverse ? ln->backward : ln->level[0].forward;
        }
    } else {
        kelvoPanic("Unknown sorted set encoding");
    }
    if (withscores) rangelen *= 2;
    setDeferredMultiBulkLength(c, replylen, rangelen);
}

void zrangebyscoreCommand(kelvoClient *c) {
    genericZrangebyscoreCommand(c, 0);
}

void zrevrangebyscoreCommand(kelvoClient *c) {
    genericZrangebyscoreCommand(c, 1);
}

void zcountCommand(kelvoClient *c) {
    robj *key = c->argv[1];
    zrangespec range;
    unsigned long count = 0;

    if (zslParseRange(c->argv[2], c->argv[3], &range) != KELVO_OK) {
        addReplyError(c, "min or max is not a float");
        return;
    }
    robj *zobj = lookupKeyReadOrReply(c, key, shared.czero);
    if (zobj == nullptr || checkType(c, zobj, KELVO_ZSET)) return;

    if (zobj->encoding == KELVO_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(zobj->ptr);
        unsigned char *eptr = zzlFirstInRange(zl, &range);
        if (eptr == nullptr) {
            addReply(c, shared.czero);
            return;
        }
        unsigned char *sptr = ziplistNext(zl, eptr);
        double score = zzlGetScore(sptr);
        kelvoAssertWithInfo(c, zobj, zslValueLteMax(score, &range));
        while (eptr) {
            score = zzlGetScore(sptr);
            if (!zslValueLteMax(score, &range)) break;
            count++;
            zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == KELVO_ENCODING_SKIPLIST) {
        zset *zs = static_cast<zset *>(zobj->ptr);
        zskiplist *zsl = zs->zsl;
        /* two rank lookups, whatever the count */
        zskiplistNode *zn = zslFirstInRange(zsl, &range);
        if (zn != nullptr) {
            unsigned long rank = zslGetRank(zsl, zn->score, zn->obj);
            count = zsl->length - (rank - 1);
            zn = zslLastInRange(zsl, &range);
            if (zn != nullptr) {
                rank = zslGetRank(zsl, zn->score, zn->obj);
                count -= (zsl->length - rank);
            }
        }
    } else {
        kelvoPanic("Unknown sorted set encoding");
    }
    addReplyLongLong(c, count);
}

void zcardCommand(kelvoClient *c) {
    robj *zobj = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (zobj == nullptr || checkType(c, zobj, KELVO_ZSET)) return;
    addReplyLongLong(c, zsetLength(zobj));
}

void zscoreCommand(kelvoClient *c) {
    robj *key = c->argv[1];
    double score;
    robj *zobj = lookupKeyReadOrReply(c, key, shared.nullbulk);
    if (zobj == nullptr || checkType(c, zobj, KELVO_ZSET)) return;

    if (zobj->encoding == KELVO_ENCODING_ZIPLIST) {
        if (zzlFind(static_cast<unsigned char *>(zobj->ptr), c->argv[2], &score) != nullptr)
            addReplyDouble(c, score);
        else
            addReply(c, shared.nullbulk);
    } else if (zobj->encoding == KELVO_ENCODING_SKIPLIST) {
        c->argv[2] = tryObjectEncoding(c->argv[2]);
        if (zsetSkiplistScore(static_cast<zset *>(zobj->ptr), c->argv[2], &score))
            addReplyDouble(c, score);
        else
            addReply(c, shared.nullbulk);
    } else {
        kelvoPanic("Unknown sorted set encoding");
    }
}

static void zrankGenericCommand(kelvoClient *c, int reverse) {
    robj *key = c->argv[1];
    robj *ele = c->argv[2];
    robj *zobj = lookupKeyReadOrReply(c, key, shared.nullbulk);
    if (zobj == nullptr || checkType(c, zobj, KELVO_ZSET)) return;
    unsigned long llen = zsetLength(zobj);

    kelvoAssertWithInfo(c, ele, ele->encoding == KELVO_ENCODING_RAW);
    if (zobj->encoding == KELVO_ENCODING_ZIPLIST) {
        auto *zl = static_cast<unsigned char *>(zobj->ptr);
        unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
        kelvoAssertWithInfo(c, zobj, eptr != NULL);
        sptr = ziplistNext(zl, eptr);
        kelvoAssertWithInfo(c, zobj, sptr != NULL);
        const auto *s = reinterpret_cast<const unsigned char *>(ele->ptr);
        unsigned int slen = sdslen(static_cast<sds>(ele->ptr));
        unsigned long rank = 1;
        while (eptr != nullptr) {
            if (ziplistCompare(eptr, s, slen)) break;
            rank++;
            zzlNext(zl, &eptr, &sptr);
        }
        if (eptr != nullptr)
            addReplyLongLong(c, reverse ? llen - rank : rank - 1);
        else
            addReply(c, shared.nullbulk);
    } else if (zobj->encoding == KELVO_ENCODING_SKIPLIST) {
        zset *zs = static_cast<zset *>(zobj->ptr);
        ele = c->argv[2] = tryObjectEncoding(c->argv[2]);
        double score;
        if (zsetSkiplistScore(zs, ele, &score)) {
            unsigned long rank = zslGetRank(zs->zsl, score, ele);
            kelvoAssertWithInfo(c, ele, rank);
            addReplyLongLong(c, reverse ? llen - rank : rank - 1);
        } else {
            addReply(c, shared.nullbulk);
        }
    } else {
        kelvoPanic("Unknown sorted set encoding");
    }
}

void zrankCommand(kelvoClient *c) {
    zrankGenericCommand(c, 0);
}

void zrevrankCommand(kelvoClient *c) {
    zrankGenericCommand(c, 1);
}
