/* The look-ahead prefetch: the request scanner, the key warming and its two call sites. */

#include "prefetch.h"

#include "kelvo.h"

#include <cstdint>
#include <cstring>

/* Reads a length line's digits and its CRLF; nullptr unless both are complete and sane. */
static const char *scanLengthLine(const char *p, const char *end, long long *out) {
    long long v = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (++digits > 10) return nullptr;
        v = v * 10 + (*p++ - '0');
    }
    if (digits == 0 || end - p < 2 || p[0] != '\r' || p[1] != '\n') return nullptr;
    *out = v;
    return p + 2;
}

size_t prefetchScanRequests(std::string_view buf, prefetchKeySpecProc spec, void *ctx,
                            dbPrefetchItem *items, size_t max, size_t *nitems) {
    const char *p = buf.data(), *end = buf.data() + buf.size();
    size_t requests = 0;
    *nitems = 0;
    while (requests < max && *nitems < max && p < end && *p == '*') {
        long long argc;
        p = scanLengthLine(p + 1, end, &argc);
        if (!p || argc > 1024) break;
        long long first = 0, last = -1, step = 1; /* no keys until the name says so */
        dbPrefetchItem *item = nullptr;           /* the request's first key, once it is in */
        size_t mark = *nitems;
        bool partial = false; /* some of its keys did not fit */
        for (long long j = 0; j < argc; j++) {
            long long len;
            if (p >= end || *p != '$') return requests;
            p = scanLengthLine(p + 1, end, &len);
            if (!p || len >= KELVO_MBULK_BIG_ARG || end - p < len + 2) return requests;
            std::string_view arg(p, static_cast<size_t>(len));
            p += len + 2;
            if (j == 0) {
                prefetchKeySpec ks = spec(arg, ctx);
                if (ks.firstkey > 0 && ks.keystep > 0) {
                    first = ks.firstkey;
                    last = ks.lastkey < 0 ? argc + ks.lastkey : ks.lastkey;
                    if (last > argc - 1) last = argc - 1;
                    step = ks.keystep;
                }
                continue;
            }
            bool key = j >= first && j <= last && (j - first) % step == 0;
            if (key && *nitems == max) {
                partial = true;
            } else if (key) {
                items[*nitems] = dbPrefetchItem{arg, {}};
                if (j == first) item = &items[*nitems];
                ++*nitems;
            }
            if (item && j > first && j <= first + 2) item->members[j - first - 1] = arg;
        }
        /* A request whose keys did not all fit starts the next window, unless it is alone. */
        if (partial && requests > 0) {
            *nitems = mark;
            break;
        }
        requests++;
    }
    return requests;
}

/* The command table's key positions, through a one-name cache: a pipeline nearly always
 * repeats one command, and the cache lives no longer than one look-ahead, so a table that
 * changes between look-aheads is always read afresh. */
struct commandKeyCache {
    char name[24];
    size_t len = SIZE_MAX;
    prefetchKeySpec spec;
};

static prefetchKeySpec commandKeySpec(std::string_view name, void *ctx) {
    commandKeyCache *cache = static_cast<commandKeyCache *>(ctx);
    if (name.size() == cache->len && memcmp(name.data(), cache->name, name.size()) == 0)
        return cache->spec;
    prefetchKeySpec ks;
    char storage[48];
    sds s = sdsInitInPlace(storage, sizeof(storage), name.data(), name.size());
    kelvoCommand *cmd = s ? lookupCommand(s) : nullptr;
    if (cmd) ks = prefetchKeySpec{cmd->firstkey, cmd->lastkey, cmd->keystep};
    if (name.size() <= sizeof(cache->name)) {
        memcpy(cache->name, name.data(), name.size());
        cache->len = name.size();
        cache->spec = ks;
    }
    return ks;
}

/* A string's bytes or a collection's structure: read by nearly every command on the object,
 * and written by many on values (an overwrite in place, a push). */
static void prefetchObjectPayload(const void *p) {
    const robj *o = static_cast<const robj *>(p);
    if (o && o->encoding != KELVO_ENCODING_INT) __builtin_prefetch(o->ptr);
}
static void prefetchValuePayload(const void *p) {
    const robj *o = static_cast<const robj *>(p);
    if (o && o->encoding != KELVO_ENCODING_INT) __builtin_prefetch(o->ptr, 1);
}

/* The table in which a member of this collection is looked up; null for the compact
 * encodings (one small block, already fetched with the object's payload) and other types. */
static dict *memberTable(const robj *o) {
    if ((o->type == KELVO_SET || o->type == KELVO_HASH) && o->encoding == KELVO_ENCODING_HT)
        return static_cast<dict *>(o->ptr);
    if (o->type == KELVO_ZSET && o->encoding == KELVO_ENCODING_SKIPLIST)
        return static_cast<zset *>(o->ptr)->dict;
    return nullptr;
}

/* A stored key (sds) against a key still in the query buffer (a string_view). */
static bool sdsKeyMatchesView(const void *key, const void *probe) {
    const char *s = static_cast<const char *>(key);
    return std::string_view(s, sdslen(s)) == *static_cast<const std::string_view *>(probe);
}

/* Prefetches the given keys of db and, in the collections they hold, their members; at most
 * DICT_PREFETCH_MAX are used. */
static void dbPrefetchKeys(kelvoDb *db, const dbPrefetchItem *items, size_t n) {
    static constexpr dictPrefetchHooks valueHooks = {nullptr, prefetchValuePayload,
                                                     sdsKeyMatchesView};
    static constexpr dictPrefetchHooks fieldHooks = {prefetchObjectPayload, prefetchValuePayload,
                                                     nullptr};
    static constexpr dictPrefetchHooks memberHooks = {prefetchObjectPayload, nullptr, nullptr};
    dict *ds[DICT_PREFETCH_MAX] = {};
    unsigned int hashes[DICT_PREFETCH_MAX] = {};
    const void *probes[DICT_PREFETCH_MAX] = {};
    void *vals[DICT_PREFETCH_MAX];
    if (n > DICT_PREFETCH_MAX) n = DICT_PREFETCH_MAX;
    /* The same hash the tables' types compute from an sds key or a string object. */
    for (size_t i = 0; i < n; i++) {
        ds[i] = db->dict;
        hashes[i] = dictGenHashFunction(items[i].key.data(), items[i].key.size());
        probes[i] = &items[i].key;
    }
    dictPrefetch(ds, hashes, n, &valueHooks, probes, vals);
    if (dictSize(db->expires)) {
        for (size_t i = 0; i < n; i++)
            ds[i] = db->expires;
        dictPrefetch(ds, hashes, n, nullptr, nullptr, nullptr);
    }

    /* Then the member a request names in the collection its key holds: a hash field (with
     * its value) or a set member second; a sorted-set member second or, after a score,
     * third. */
    for (int pass = 0; pass < 2; pass++) {
        size_t m = 0;
        unsigned int mhashes[DICT_PREFETCH_MAX];
        for (size_t i = 0; i < n && m < DICT_PREFETCH_MAX; i++) {
            if (vals[i] == nullptr) continue;
            const robj *o = static_cast<const robj *>(vals[i]);
            if ((o->type == KELVO_HASH) != (pass == 0)) continue;
            dict *d = memberTable(o);
            if (d == nullptr) continue;
            int candidates = o->type == KELVO_ZSET ? 2 : 1;
            for (int a = 0; a < candidates && m < DICT_PREFETCH_MAX; a++) {
                std::string_view member = items[i].members[a];
                if (member.data() == nullptr) continue;
                ds[m] = d;
                mhashes[m++] = dictGenHashFunction(member.data(), member.size());
            }
        }
        if (m)
            dictPrefetch(ds, mhashes, m, pass == 0 ? &fieldHooks : &memberHooks, nullptr, nullptr);
    }
}

/* The look-ahead over c's unparsed requests; none while a request is half parsed. */
static size_t scanClientRequests(kelvoClient *c, commandKeyCache *cache, dbPrefetchItem *items,
                                 size_t max, size_t *nitems) {
    *nitems = 0;
    if (c->reqtype || c->qb_pos >= sdslen(c->querybuf)) return 0;
    std::string_view buf(c->querybuf + c->qb_pos, sdslen(c->querybuf) - c->qb_pos);
    return prefetchScanRequests(buf, commandKeySpec, cache, items, max, nitems);
}

size_t prefetchPipelineWindow(kelvoClient *c) {
    dbPrefetchItem items[DICT_PREFETCH_MAX];
    commandKeyCache cache;
    size_t nitems;
    size_t requests = scanClientRequests(c, &cache, items, DICT_PREFETCH_MAX, &nitems);
    if (requests < 2 && nitems < 2) return 0;
    if (nitems) dbPrefetchKeys(c->db, items, nitems);
    return requests;
}

/* One request per read is the common case, and a batch across clients overlaps the misses a
 * client alone would pay in turn; each client's own loop goes on from its prefetched count. */
unsigned long prefetchPendingReads(unsigned long from) {
    dbPrefetchItem items[DICT_PREFETCH_MAX];
    commandKeyCache cache;
    kelvoClientQueue *q = &server.clients_pending_read;
    kelvoDb *db = nullptr;
    size_t n = 0;
    unsigned long k = from;
    for (; k < q->len && n < DICT_PREFETCH_MAX; k++) {
        kelvoClient *c = q->items[k];
        if (c == nullptr || (db != nullptr && c->db != db)) continue;
        size_t nitems;
        c->prefetched = static_cast<int>(
            scanClientRequests(c, &cache, items + n, DICT_PREFETCH_MAX - n, &nitems));
        if (nitems) db = c->db;
        n += nitems;
    }
    if (n) dbPrefetchKeys(db, items, n);
    return k;
}
