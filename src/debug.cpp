/* debug.cpp -- the DEBUG command and the dataset digest. */
#include "kelvo.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "intset.h"
#include "rdb.h"
#include "sha1.h"
#include "ziplist.h"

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
    for (int j = 0; j < 20; j++)
        digest[j] ^= hash[j];
}

static void xorObjectDigest(unsigned char *digest, robj *o) {
    o = getDecodedObject(o);
    xorDigest(digest, o->ptr, sdslen(static_cast<sds>(o->ptr)));
    decrRefCount(o);
}

static void mixDigest(unsigned char *digest, const void *ptr, size_t len) {
    SHA1_CTX ctx;
    xorDigest(digest, ptr, len);
    SHA1Init(&ctx);
    SHA1Update(&ctx, digest, 20);
    SHA1Final(digest, &ctx);
}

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
    ziplistGet(p, &vstr, &vlen, &vll);
    if (vstr) {
        mixDigest(digest, vstr, vlen);
    } else {
        char buf[32];
        int len = ll2string(buf, sizeof(buf), vll);
        mixDigest(digest, buf, len);
    }
}

[[maybe_unused]] static void mixScoreDigest(unsigned char *digest, double score) {
    char buf[128];
    int len = snprintf(buf, sizeof(buf), "%.17g", score);
    mixDigest(digest, buf, len);
}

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
#ifdef KELVO_PERSIST_COLLECTIONS /* until the collection types land */
    } else if (o->type == KELVO_ZSET) {
        if (o->encoding == KELVO_ENCODING_ZIPLIST) {
            unsigned char *zl = static_cast<unsigned char *>(o->ptr);
            unsigned char *eptr = ziplistIndex(zl, 0);
            while (eptr) {
                unsigned char *sptr = ziplistNext(zl, eptr);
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
                mixScoreDigest(eledigest, *static_cast<double *>(dictGetVal(de)));
                xorDigest(digest, eledigest, 20);
            }
            dictReleaseIterator(di);
        } else {
            kelvoPanic("Unknown sorted set encoding");
        }
#endif
    } else if (o->type == KELVO_HASH) {
        if (o->encoding == KELVO_ENCODING_ZIPLIST) {
            unsigned char *zl = static_cast<unsigned char *>(o->ptr);
            unsigned char *fptr = ziplistIndex(zl, 0);
            while (fptr) {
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

void computeDatasetDigest(unsigned char *final) {
    memset(final, 0, 20);
    for (int j = 0; j < server.dbnum; j++) {
        kelvoDb *db = server.db + j;
        if (dictSize(db->dict) == 0) continue;
        unsigned char dbid[4] = {static_cast<unsigned char>(j >> 24),
                                 static_cast<unsigned char>(j >> 16),
                                 static_cast<unsigned char>(j >> 8), static_cast<unsigned char>(j)};
        mixDigest(final, dbid, 4);

        dictIterator *di = dictGetSafeIterator(db->dict);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            unsigned char digest[20];
            memset(digest, 0, 20);
            sds key = static_cast<sds>(dictGetKey(de));
            robj *o = static_cast<robj *>(dictGetVal(de));
            mixDigest(digest, key, sdslen(key));
            unsigned char type[4] = {0, 0, 0, static_cast<unsigned char>(o->type)};
            mixDigest(digest, type, 4);
            digestValue(digest, o);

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
    const char *sub = static_cast<const char *>(c->argv[1]->ptr);
    if (!strcasecmp(sub, "segfault")) {
        raise(SIGSEGV); /* through the crash report, as a real fault would */
    } else if (!strcasecmp(sub, "oom")) {
        void *ptr = zmalloc(ULONG_MAX); /* ends in the out-of-memory handler */
        zfree(ptr);
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "assert")) {
        if (c->argc >= 3) c->argv[2] = tryObjectEncoding(c->argv[2]);
        kelvoAssertWithInfo(c, c->argc >= 3 ? c->argv[2] : nullptr, 1 == 2);
    } else if (!strcasecmp(sub, "reload")) {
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
        server.dirty = 0;
        kelvoLog(KELVO_WARNING, "Append Only File loaded by DEBUG LOADAOF");
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "object") && c->argc == 3) {
        dictEntry *de = dictFind(c->db->dict, c->argv[2]->ptr);
        if (de == nullptr) {
            addReplyError(c, "no such key");
            return;
        }
        robj *val = static_cast<robj *>(dictGetVal(de));
        addReplyStatusFormat(
            c,
            "Value at:%p refcount:%d encoding:%s serializedlength:%lld lru:%d "
            "lru_seconds_idle:%lu",
            static_cast<void *>(val), val->refcount, strEncoding(val->encoding),
            static_cast<long long>(rdbSavedObjectLen(val)), static_cast<int>(val->lru),
            static_cast<unsigned long>(estimateObjectIdleTime(val)));
    } else if (!strcasecmp(sub, "populate") && c->argc == 3) {
        long keys;
        if (getLongFromObjectOrReply(c, c->argv[2], &keys, nullptr) != KELVO_OK) return;
        for (long j = 0; j < keys; j++) {
            char buf[128];
            snprintf(buf, sizeof(buf), "key:%lu", static_cast<unsigned long>(j));
            robj *key = createStringObject(buf, strlen(buf));
            if (lookupKey(c->db, key) != nullptr) {
                decrRefCount(key);
                continue;
            }
            snprintf(buf, sizeof(buf), "value:%lu", static_cast<unsigned long>(j));
            robj *val = createStringObject(buf, strlen(buf));
            dbAdd(c->db, key, val);
            decrRefCount(key);
        }
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "digest") && c->argc == 2) {
        unsigned char digest[20];
        char hex[41];
        computeDatasetDigest(digest);
        for (int j = 0; j < 20; j++)
            snprintf(hex + j * 2, 3, "%02x", digest[j]);
        addReplyStatus(c, hex);
    } else if (!strcasecmp(sub, "sleep") && c->argc == 3) {
        double dtime = strtod(static_cast<const char *>(c->argv[2]->ptr), nullptr);
        long long utime = static_cast<long long>(dtime * 1000000);
        if (utime > 0) {
            struct timespec tv;
            tv.tv_sec = utime / 1000000;
            tv.tv_nsec = (utime % 1000000) * 1000;
            while (nanosleep(&tv, &tv) == -1 && errno == EINTR) {
            }
        }
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "set-active-expire") && c->argc == 3) {
        server.active_expire_enabled = atoi(static_cast<const char *>(c->argv[2]->ptr));
        addReply(c, shared.ok);
    } else {
        addReplyErrorFormat(c, "Unknown DEBUG subcommand or wrong number of arguments for '%s'",
                            sub);
    }
}
