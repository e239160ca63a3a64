/* async.cpp -- asynchronous contexts and their subscription tables. */
#include "async.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvocli_net.h"

static constexpr char kFile[] = "async.c";

static_assert(offsetof(kelvoAsyncContext, c) == 0); /* kelvoFree(&ac->c) frees ac */

/* ------------------------------------------------------------------------------------------
 * The subscription table: a single-table chained hash from sds names to private copies of a
 * kelvoCallback. Sizes are powers of two from 4; the table doubles, all at once, when it
 * holds as many entries as buckets. Everything here has internal linkage so that it never
 * meets the server's own hash table at link time.
 * ---------------------------------------------------------------------------------------- */

struct kelvoDict;

namespace {

constexpr int DICT_OK = 0;
constexpr int DICT_ERR = 1;
constexpr unsigned long DICT_HT_INITIAL_SIZE = 4;

struct dictEntry {
    void *key;
    void *val;
    dictEntry *next;
};

struct dictType {
    unsigned int (*hashFunction)(const void *key);
    void *(*keyDup)(void *privdata, const void *key);
    void *(*valDup)(void *privdata, const void *obj);
    int (*keyCompare)(void *privdata, const void *key1, const void *key2);
    void (*keyDestructor)(void *privdata, void *key);
    void (*valDestructor)(void *privdata, void *obj);
};

struct dictIterator {
    kelvoDict *ht;
    long index;
    dictEntry *entry, *nextEntry;
};

} // namespace

struct kelvoDict {
    dictEntry **table;
    dictType *type;
    unsigned long size;
    unsigned long sizemask;
    unsigned long used;
    void *privdata;
};

namespace {

void dictSetHashKey(kelvoDict *ht, dictEntry *e, void *key) {
    e->key = ht->type->keyDup ? ht->type->keyDup(ht->privdata, key) : key;
}

void dictSetHashVal(kelvoDict *ht, dictEntry *e, void *val) {
    e->val = ht->type->valDup ? ht->type->valDup(ht->privdata, val) : val;
}

void dictFreeEntryKey(kelvoDict *ht, dictEntry *e) {
    if (ht->type->keyDestructor) ht->type->keyDestructor(ht->privdata, e->key);
}

void dictFreeEntryVal(kelvoDict *ht, dictEntry *e) {
    if (ht->type->valDestructor) ht->type->valDestructor(ht->privdata, e->val);
}

bool dictCompareHashKeys(kelvoDict *ht, const void *key1, const void *key2) {
    return ht->type->keyCompare ? ht->type->keyCompare(ht->privdata, key1, key2) != 0
                                : key1 == key2;
}

unsigned int dictHashKey(kelvoDict *ht, const void *key) {
    return ht->type->hashFunction(key);
}

void _dictReset(kelvoDict *ht) {
    ht->table = nullptr;
    ht->size = 0;
    ht->sizemask = 0;
    ht->used = 0;
}

kelvoDict *dictCreate(dictType *type, void *privdata) {
    kelvoDict *ht = static_cast<kelvoDict *>(malloc(sizeof(*ht)));
    if (ht == nullptr) return nullptr;
    _dictReset(ht);
    ht->type = type;
    ht->privdata = privdata;
    return ht;
}

unsigned long _dictNextPower(unsigned long size) {
    unsigned long i = DICT_HT_INITIAL_SIZE;
    if (size >= LONG_MAX) return LONG_MAX;
    while (i < size)
        i *= 2;
    return i;
}

int dictExpand(kelvoDict *ht, unsigned long size) {
    unsigned long realsize = _dictNextPower(size);
    if (ht->used > size) return DICT_ERR; /* it must hold what is there */

    kelvoDict n;
    _dictReset(&n);
    n.size = realsize;
    n.sizemask = realsize - 1;
    n.table = static_cast<dictEntry **>(calloc(realsize, sizeof(dictEntry *)));
    if (n.table == nullptr) return DICT_ERR;
    n.type = ht->type;
    n.privdata = ht->privdata;

    /* Move every entry at once: this table is only ever a handful of names. */
    for (unsigned long i = 0; i < ht->size && ht->used > 0; i++) {
        dictEntry *he = ht->table[i];
        while (he != nullptr) {
            dictEntry *nextHe = he->next;
            unsigned int h = dictHashKey(ht, he->key) & n.sizemask;
            he->next = n.table[h];
            n.table[h] = he;
            ht->used--;
            n.used++;
            he = nextHe;
        }
    }
    kelvocliAssert(kFile, ht->used == 0);
    free(ht->table);
    *ht = n;
    return DICT_OK;
}

int _dictExpandIfNeeded(kelvoDict *ht) {
    if (ht->size == 0) return dictExpand(ht, DICT_HT_INITIAL_SIZE);
    if (ht->used == ht->size) return dictExpand(ht, ht->size * 2);
    return DICT_OK;
}

/* The bucket for a new key, or -1 when the key exists (or the table cannot grow). */
long _dictKeyIndex(kelvoDict *ht, const void *key) {
    if (_dictExpandIfNeeded(ht) == DICT_ERR) return -1;
    unsigned int h = dictHashKey(ht, key) & ht->sizemask;
    for (dictEntry *he = ht->table[h]; he != nullptr; he = he->next)
        if (dictCompareHashKeys(ht, key, he->key)) return -1;
    return static_cast<long>(h);
}

int dictAdd(kelvoDict *ht, void *key, void *val) {
    long index = _dictKeyIndex(ht, key);
    if (index == -1) return DICT_ERR;
    dictEntry *entry = static_cast<dictEntry *>(malloc(sizeof(*entry)));
    if (entry == nullptr) return DICT_ERR;
    entry->next = ht->table[index];
    ht->table[index] = entry;
    dictSetHashKey(ht, entry, key);
    dictSetHashVal(ht, entry, val);
    ht->used++;
    return DICT_OK;
}

dictEntry *dictFind(kelvoDict *ht, const void *key) {
    if (ht->size == 0) return nullptr;
    unsigned int h = dictHashKey(ht, key) & ht->sizemask;
    for (dictEntry *he = ht->table[h]; he != nullptr; he = he->next)
        if (dictCompareHashKeys(ht, key, he->key)) return he;
    return nullptr;
}

/* 1 when the key was added (the table took key), 0 when an existing entry got the new
 * value (key stays the caller's). */
int dictReplace(kelvoDict *ht, void *key, void *val) {
    if (dictAdd(ht, key, val) == DICT_OK) return 1;
    dictEntry *entry = dictFind(ht, key);
    if (entry == nullptr) return 0; /* the add failed for want of memory */
    dictEntry auxentry = *entry;    /* set the new value before freeing the old one */
    dictSetHashVal(ht, entry, val);
    dictFreeEntryVal(ht, &auxentry);
    return 0;
}

int dictDelete(kelvoDict *ht, const void *key) {
    if (ht->size == 0) return DICT_ERR;
    unsigned int h = dictHashKey(ht, key) & ht->sizemask;
    dictEntry *prevHe = nullptr;
    for (dictEntry *de = ht->table[h]; de != nullptr; prevHe = de, de = de->next) {
        if (dictCompareHashKeys(ht, key, de->key)) {
            if (prevHe != nullptr)
                prevHe->next = de->next;
            else
                ht->table[h] = de->next;
            dictFreeEntryKey(ht, de);
            dictFreeEntryVal(ht, de);
            free(de);
            ht->used--;
            return DICT_OK;
        }
    }
    return DICT_ERR;
}

void dictRelease(kelvoDict *ht) {
    for (unsigned long i = 0; i < ht->size && ht->used > 0; i++) {
        dictEntry *he = ht->table[i];
        while (he != nullptr) {
            dictEntry *nextHe = he->next;
            dictFreeEntryKey(ht, he);
            dictFreeEntryVal(ht, he);
            free(he);
            ht->used--;
            he = nextHe;
        }
    }
    free(ht->table);
    free(ht);
}

dictIterator *dictGetIterator(kelvoDict *ht) {
    dictIterator *iter = static_cast<dictIterator *>(malloc(sizeof(*iter)));
    if (iter == nullptr) return nullptr;
    iter->ht = ht;
    iter->index = -1;
    iter->entry = nullptr;
    iter->nextEntry = nullptr;
    return iter;
}

/* The next entry; the caller may delete the returned one before asking again. */
dictEntry *dictNext(dictIterator *iter) {
    while (true) {
        if (iter->entry == nullptr) {
            iter->index++;
            if (iter->index >= static_cast<long>(iter->ht->size)) break;
            iter->entry = iter->ht->table[iter->index];
        } else {
            iter->entry = iter->nextEntry;
        }
        if (iter->entry != nullptr) {
            iter->nextEntry = iter->entry->next;
            return iter->entry;
        }
    }
    return nullptr;
}

void dictReleaseIterator(dictIterator *iter) {
    free(iter);
}

unsigned int callbackHash(const void *key) {
    const unsigned char *buf = static_cast<const unsigned char *>(key);
    size_t len = sdslen(static_cast<sds>(const_cast<void *>(key)));
    unsigned int hash = 5381;
    while (len--)
        hash = ((hash << 5) + hash) + *buf++; /* hash * 33 + c */
    return hash;
}

void *callbackValDup(void *privdata, const void *src) {
    (void)privdata;
    kelvoCallback *dup = static_cast<kelvoCallback *>(malloc(sizeof(*dup)));
    if (dup != nullptr) memcpy(dup, src, sizeof(*dup));
    return dup;
}

int callbackKeyCompare(void *privdata, const void *key1, const void *key2) {
    (void)privdata;
    size_t l1 = sdslen(static_cast<sds>(const_cast<void *>(key1)));
    size_t l2 = sdslen(static_cast<sds>(const_cast<void *>(key2)));
    if (l1 != l2) return 0;
    return memcmp(key1, key2, l1) == 0;
}

void callbackKeyDestructor(void *privdata, void *key) {
    (void)privdata;
    sdsfree(static_cast<sds>(key));
}

void callbackValDestructor(void *privdata, void *val) {
    (void)privdata;
    free(val);
}

dictType callbackDict = {callbackHash,          nullptr,
                         callbackValDup,        callbackKeyCompare,
                         callbackKeyDestructor, callbackValDestructor};

} // namespace

/* ------------------------------------------------------------------------------------------
 * Asynchronous contexts
 * ---------------------------------------------------------------------------------------- */

static void _EL_ADD_READ(kelvoAsyncContext *ac) {
    if (ac->ev.addRead) ac->ev.addRead(ac->ev.data);
}
static void _EL_ADD_WRITE(kelvoAsyncContext *ac) {
    if (ac->ev.addWrite) ac->ev.addWrite(ac->ev.data);
}
static void _EL_DEL_WRITE(kelvoAsyncContext *ac) {
    if (ac->ev.delWrite) ac->ev.delWrite(ac->ev.data);
}
static void _EL_CLEANUP(kelvoAsyncContext *ac) {
    if (ac->ev.cleanup) ac->ev.cleanup(ac->ev.data);
}

/* Grows a freshly made non-blocking context into an asynchronous one. */
static kelvoAsyncContext *kelvoAsyncInitialize(kelvoContext *c) {
    kelvoDict *channels = dictCreate(&callbackDict, nullptr);
    kelvoDict *patterns = dictCreate(&callbackDict, nullptr);
    kelvoAsyncContext *ac = nullptr;
    if (channels != nullptr && patterns != nullptr)
        ac = static_cast<kelvoAsyncContext *>(realloc(c, sizeof(kelvoAsyncContext)));
    if (ac == nullptr) {
        if (channels != nullptr) dictRelease(channels);
        if (patterns != nullptr) dictRelease(patterns);
        kelvoFree(c);
        return nullptr;
    }
    c = &ac->c;
    /* Connected only once the first event shows the connect went through. */
    c->flags &= ~KELVO_CONNECTED;
    ac->err = 0;
    ac->errstr = nullptr;
    ac->data = nullptr;
    memset(&ac->ev, 0, sizeof(ac->ev));
    ac->onConnect = nullptr;
    ac->onDisconnect = nullptr;
    ac->replies.head = ac->replies.tail = nullptr;
    ac->sub.invalid.head = ac->sub.invalid.tail = nullptr;
    ac->sub.channels = channels;
    ac->sub.patterns = patterns;
    return ac;
}

static void __kelvoAsyncCopyError(kelvoAsyncContext *ac) {
    ac->err = ac->c.err;
    ac->errstr = ac->c.errstr;
}

kelvoAsyncContext *kelvoAsyncConnect(const char *ip, int port) {
    kelvoContext *c = kelvoConnectNonBlock(ip, port);
    if (c == nullptr) return nullptr;
    kelvoAsyncContext *ac = kelvoAsyncInitialize(c);
    if (ac == nullptr) return nullptr;
    __kelvoAsyncCopyError(ac);
    return ac;
}

kelvoAsyncContext *kelvoAsyncConnectUnix(const char *path) {
    kelvoContext *c = kelvoConnectUnixNonBlock(path);
    if (c == nullptr) return nullptr;
    kelvoAsyncContext *ac = kelvoAsyncInitialize(c);
    if (ac == nullptr) return nullptr;
    __kelvoAsyncCopyError(ac);
    return ac;
}

int kelvoAsyncSetConnectCallback(kelvoAsyncContext *ac, kelvoConnectCallback *fn) {
    if (ac->onConnect != nullptr) return KELVO_ERR;
    ac->onConnect = fn;
    _EL_ADD_WRITE(ac); /* the first writable event ends the connect */
    return KELVO_OK;
}

int kelvoAsyncSetDisconnectCallback(kelvoAsyncContext *ac, kelvoDisconnectCallback *fn) {
    if (ac->onDisconnect != nullptr) return KELVO_ERR;
    ac->onDisconnect = fn;
    return KELVO_OK;
}

static int __kelvoPushCallback(kelvoCallbackList *list, const kelvoCallback *source) {
    kelvoCallback *cb = static_cast<kelvoCallback *>(malloc(sizeof(*cb)));
    if (cb == nullptr) return KELVO_ERR;
    if (source != nullptr) {
        memcpy(cb, source, sizeof(*cb));
        cb->next = nullptr;
    } else {
        memset(cb, 0, sizeof(*cb));
    }
    if (list->head == nullptr) list->head = cb;
    if (list->tail != nullptr) list->tail->next = cb;
    list->tail = cb;
    return KELVO_OK;
}

static int __kelvoShiftCallback(kelvoCallbackList *list, kelvoCallback *target) {
    kelvoCallback *cb = list->head;
    if (cb == nullptr) return KELVO_ERR;
    list->head = cb->next;
    if (cb == list->tail) list->tail = nullptr;
    if (target != nullptr) memcpy(target, cb, sizeof(*cb));
    free(cb);
    return KELVO_OK;
}

static void __kelvoRunCallback(kelvoAsyncContext *ac, kelvoCallback *cb, kelvoReply *reply) {
    if (cb->fn == nullptr) return;
    kelvoContext *c = &ac->c;
    c->flags |= KELVO_IN_CALLBACK;
    cb->fn(ac, reply, cb->privdata);
    c->flags &= ~KELVO_IN_CALLBACK;
}

static void __kelvoRunConnectCallback(kelvoAsyncContext *ac, int status) {
    if (ac->onConnect == nullptr) return;
    kelvoContext *c = &ac->c;
    c->flags |= KELVO_IN_CALLBACK;
    ac->onConnect(ac, status);
    c->flags &= ~KELVO_IN_CALLBACK;
}

/* Every waiting callback learns that no reply will come, then the context goes. */
static void __kelvoAsyncFree(kelvoAsyncContext *ac) {
    kelvoContext *c = &ac->c;
    kelvoCallback cb;

    while (__kelvoShiftCallback(&ac->replies, &cb) == KELVO_OK)
        __kelvoRunCallback(ac, &cb, nullptr);
    while (__kelvoShiftCallback(&ac->sub.invalid, &cb) == KELVO_OK)
        __kelvoRunCallback(ac, &cb, nullptr);

    kelvoDict *tables[2] = {ac->sub.channels, ac->sub.patterns};
    for (kelvoDict *table : tables) {
        dictIterator *it = dictGetIterator(table);
        if (it != nullptr) {
            dictEntry *de;
            while ((de = dictNext(it)) != nullptr)
                __kelvoRunCallback(ac, static_cast<kelvoCallback *>(de->val), nullptr);
            dictReleaseIterator(it);
        }
        dictRelease(table);
    }
    ac->sub.channels = ac->sub.patterns = nullptr;

    /* The events go before the socket closes, so that no other descriptor reusing its
     * number loses its registration. */
    _EL_CLEANUP(ac);

    if ((c->flags & KELVO_CONNECTED) && ac->onDisconnect != nullptr) {
        int status = (c->flags & KELVO_FREEING) ? KELVO_OK : (c->err == 0 ? KELVO_OK : KELVO_ERR);
        c->flags |= KELVO_IN_CALLBACK;
        ac->onDisconnect(ac, status);
    }
    kelvoFree(c);
}

void kelvoAsyncFree(kelvoAsyncContext *ac) {
    kelvoContext *c = &ac->c;
    c->flags |= KELVO_FREEING;
    if (!(c->flags & KELVO_IN_CALLBACK)) __kelvoAsyncFree(ac);
}

static void __kelvoAsyncDisconnect(kelvoAsyncContext *ac) {
    kelvoContext *c = &ac->c;
    __kelvoAsyncCopyError(ac);
    if (ac->err == 0) {
        /* A clean disconnect happens only once every reply has been delivered. */
        kelvocliAssert(kFile, __kelvoShiftCallback(&ac->replies, NULL) == KELVO_ERR);
    } else {
        c->flags |= KELVO_DISCONNECTING; /* callbacks run below may not queue commands */
    }
    __kelvoAsyncFree(ac);
}

void kelvoAsyncDisconnect(kelvoAsyncContext *ac) {
    kelvoContext *c = &ac->c;
    c->flags |= KELVO_DISCONNECTING;
    if (!(c->flags & KELVO_IN_CALLBACK) && ac->replies.head == nullptr) __kelvoAsyncDisconnect(ac);
}

static bool isStringReply(const kelvoReply *r) {
    return r != nullptr && r->type == KELVO_REPLY_STRING;
}

/* The callback for a reply that arrives while subscribed. A subscription message is an array
 * whose first element names its kind and whose second names the channel or pattern; any
 * other reply answers a command sent while subscribed. A message that does not have that
 * shape, or names nothing we know, gets no callback: it comes from the peer, so its shape
 * is checked, never assumed. */
static void __kelvoGetSubscribeCallback(kelvoAsyncContext *ac, kelvoReply *reply,
                                        kelvoCallback *dstcb) {
    kelvoContext *c = &ac->c;
    if (reply->type != KELVO_REPLY_ARRAY) {
        __kelvoShiftCallback(&ac->sub.invalid, dstcb);
        return;
    }
    if (reply->elements < 2 || !isStringReply(reply->element[0])) {
        __kelvoShiftCallback(&ac->sub.invalid, dstcb);
        return;
    }
    const char *stype = reply->element[0]->str;
    int pvariant = (tolower(static_cast<unsigned char>(stype[0])) == 'p') ? 1 : 0;
    kelvoDict *callbacks = pvariant ? ac->sub.patterns : ac->sub.channels;
    bool unsubscribe = strcasecmp(stype + pvariant, "unsubscribe") == 0;

    if (isStringReply(reply->element[1])) {
        sds sname = sdsnewlen(reply->element[1]->str, static_cast<size_t>(reply->element[1]->len));
        dictEntry *de = dictFind(callbacks, sname);
        if (de != nullptr) {
            memcpy(dstcb, de->val, sizeof(*dstcb));
            if (unsubscribe) dictDelete(callbacks, sname);
        }
        sdsfree(sname);
    }
    /* The count of subscriptions left: at 0 the connection is out of subscribed mode. */
    if (unsubscribe && reply->elements >= 3 && reply->element[2] != nullptr &&
        reply->element[2]->type == KELVO_REPLY_INTEGER && reply->element[2]->integer == 0)
        c->flags &= ~KELVO_SUBSCRIBED;
}

void kelvoProcessCallbacks(kelvoAsyncContext *ac) {
    kelvoContext *c = &ac->c;
    kelvoCallback last = {nullptr, nullptr, nullptr}; /* the last callback that got a reply */
    bool handled = false;
    void *reply = nullptr;
    int status;

    while ((status = kelvoGetReply(c, &reply)) == KELVO_OK) {
        if (reply == nullptr) {
            /* Everything asked for has been delivered: a pending disconnect can happen now.
             * With replies still awaited it waits for them. */
            if ((c->flags & KELVO_DISCONNECTING) && sdslen(c->obuf) == 0 &&
                ac->replies.head == nullptr) {
                __kelvoAsyncDisconnect(ac);
                return;
            }
            /* MONITOR's callback keeps receiving the feed. */
            if ((c->flags & KELVO_MONITORING) && handled) __kelvoPushCallback(&ac->replies, &last);
            break;
        }

        kelvoReply *r = static_cast<kelvoReply *>(reply);
        kelvoCallback cb = {nullptr, nullptr, nullptr};
        if (__kelvoShiftCallback(&ac->replies, &cb) != KELVO_OK) {
            /* An error nobody asked for (say, the server refusing the connection): report it
             * and close. While subscribed, an error is the answer to a command sent in that
             * mode when one is waiting in sub.invalid, and goes to its callback. */
            if (r->type == KELVO_REPLY_ERROR &&
                !((c->flags & KELVO_SUBSCRIBED) && ac->sub.invalid.head != nullptr)) {
                c->err = KELVO_ERR_OTHER;
                snprintf(c->errstr, sizeof(c->errstr), "%s", r->str);
                c->reader->fn->freeObject(reply);
                __kelvoAsyncDisconnect(ac);
                return;
            }
            /* Otherwise a subscription message, a MONITOR line, or a reply that no command
             * waits for (the peer's doing), which is dropped. */
            if (c->flags & KELVO_SUBSCRIBED)
                __kelvoGetSubscribeCallback(ac, r, &cb);
            else if ((c->flags & KELVO_MONITORING) && handled)
                cb = last;
        }

        if (cb.fn != nullptr) {
            __kelvoRunCallback(ac, &cb, r);
            c->reader->fn->freeObject(reply);
            if (c->flags & KELVO_FREEING) { /* the callback freed the context */
                __kelvoAsyncFree(ac);
                return;
            }
        } else {
            c->reader->fn->freeObject(reply);
        }
        last = cb;
        handled = true;
    }

    if (status != KELVO_OK) __kelvoAsyncDisconnect(ac);
}

/* KELVO_OK once connected; KELVO_ERR when the context is gone or still connecting. */
static int __kelvoAsyncHandleConnect(kelvoAsyncContext *ac) {
    kelvoContext *c = &ac->c;
    if (kelvoPendingSocketError(c->fd) == KELVO_ERR) {
        if (errno == EINPROGRESS) return KELVO_ERR; /* try again on the next event */
        __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, nullptr);
        __kelvoAsyncCopyError(ac);
        __kelvoRunConnectCallback(ac, KELVO_ERR);
        __kelvoAsyncDisconnect(ac);
        return KELVO_ERR;
    }
    c->flags |= KELVO_CONNECTED;
    __kelvoRunConnectCallback(ac, KELVO_OK);
    if (c->flags & KELVO_FREEING) { /* the connect callback freed the context */
        __kelvoAsyncFree(ac);
        return KELVO_ERR;
    }
    return KELVO_OK;
}

void kelvoAsyncHandleRead(kelvoAsyncContext *ac) {
    kelvoContext *c = &ac->c;
    if (!(c->flags & KELVO_CONNECTED)) {
        if (__kelvoAsyncHandleConnect(ac) != KELVO_OK) return;
    }
    if (kelvoBufferRead(c) == KELVO_ERR) {
        __kelvoAsyncDisconnect(ac);
    } else {
        _EL_ADD_READ(ac); /* reads stay armed */
        kelvoProcessCallbacks(ac);
    }
}

void kelvoAsyncHandleWrite(kelvoAsyncContext *ac) {
    kelvoContext *c = &ac->c;
    if (!(c->flags & KELVO_CONNECTED)) {
        if (__kelvoAsyncHandleConnect(ac) != KELVO_OK) return;
    }
    int done = 0;
    if (kelvoBufferWrite(c, &done) == KELVO_ERR) {
        __kelvoAsyncDisconnect(ac);
    } else {
        if (done)
            _EL_DEL_WRITE(ac);
        else
            _EL_ADD_WRITE(ac);
        _EL_ADD_READ(ac); /* a reply follows every write */
    }
}

/* The next argument of an encoded command: *str and *len describe it, and the result points
 * past its "\r\n" (at the next "$", or at the terminating zero). Null when none is left. */
static const char *nextArgument(const char *start, const char **str, size_t *len) {
    const char *p = start;
    if (p[0] != '$') {
        p = strchr(p, '$');
        if (p == nullptr) return nullptr;
    }
    *len = static_cast<size_t>(strtol(p + 1, nullptr, 10));
    p = strchr(p, '\r');
    kelvocliAssert(kFile, p);
    *str = p + 2;
    return p + 2 + (*len) + 2;
}

/* Queues an encoded command (from our own encoder, so its shape is known). */
static int __kelvoAsyncCommand(kelvoAsyncContext *ac, kelvoCallbackFn *fn, void *privdata,
                               const char *cmd, size_t len) {
    kelvoContext *c = &ac->c;
    if (c->flags & (KELVO_DISCONNECTING | KELVO_FREEING)) return KELVO_ERR;

    kelvoCallback cb = {nullptr, fn, privdata};
    const char *cstr;
    size_t clen;
    const char *p = nextArgument(cmd, &cstr, &clen);
    if (p == nullptr) return KELVO_ERR; /* a command without a name: nothing to send */
    int hasnext = (p[0] == '$');
    int pvariant = (tolower(static_cast<unsigned char>(cstr[0])) == 'p') ? 1 : 0;
    cstr += pvariant;

    /* The name is compared with its "\r\n" so that only the exact name matches. */
    if (hasnext && strncasecmp(cstr, "subscribe\r\n", 11) == 0) {
        c->flags |= KELVO_SUBSCRIBED;
        const char *astr;
        size_t alen;
        while ((p = nextArgument(p, &astr, &alen)) != nullptr) {
            sds sname = sdsnewlen(astr, alen);
            int added = pvariant ? dictReplace(ac->sub.patterns, sname, &cb)
                                 : dictReplace(ac->sub.channels, sname, &cb);
            if (!added) sdsfree(sname);
        }
    } else if (strncasecmp(cstr, "unsubscribe\r\n", 13) == 0) {
        /* every channel or pattern answers with its own message: no callback is queued */
        if (!(c->flags & KELVO_SUBSCRIBED)) return KELVO_ERR;
    } else if (strncasecmp(cstr, "monitor\r\n", 9) == 0) {
        c->flags |= KELVO_MONITORING;
        if (__kelvoPushCallback(&ac->replies, &cb) != KELVO_OK) return KELVO_ERR;
    } else {
        kelvoCallbackList *list = (c->flags & KELVO_SUBSCRIBED) ? &ac->sub.invalid : &ac->replies;
        if (__kelvoPushCallback(list, &cb) != KELVO_OK) return KELVO_ERR;
    }

    __kelvoAppendCommand(c, cmd, len);
    _EL_ADD_WRITE(ac);
    return KELVO_OK;
}

int kelvovAsyncCommand(kelvoAsyncContext *ac, kelvoCallbackFn *fn, void *privdata,
                       const char *format, va_list ap) {
    char *cmd;
    int len = kelvovFormatCommand(&cmd, format, ap);
    if (len < 0) return KELVO_ERR;
    int status = __kelvoAsyncCommand(ac, fn, privdata, cmd, static_cast<size_t>(len));
    free(cmd);
    return status;
}

int kelvoAsyncCommand(kelvoAsyncContext *ac, kelvoCallbackFn *fn, void *privdata,
                      const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int status = kelvovAsyncCommand(ac, fn, privdata, format, ap);
    va_end(ap);
    return status;
}

int kelvoAsyncCommandArgv(kelvoAsyncContext *ac, kelvoCallbackFn *fn, void *privdata, int argc,
                          const char **argv, const size_t *argvlen) {
    char *cmd;
    int len = kelvoFormatCommandArgv(&cmd, argc, argv, argvlen);
    if (len < 0) return KELVO_ERR;
    int status = __kelvoAsyncCommand(ac, fn, privdata, cmd, static_cast<size_t>(len));
    free(cmd);
    return status;
}
