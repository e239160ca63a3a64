/* rdb.h -- the snapshot file: a binary image of every database, and its value serialization.
 *
 * File: "KELVO" and the version as four digits ("KELVO0006"); for each non-empty database
 * 0xFE and its id (a length); for each key an optional 0xFC and an 8-byte little-endian expire
 * time in Unix ms, the type byte, the key (a string) and the value in its type's form; then
 * 0xFF and the 8-byte little-endian CRC-64 of every byte before it (0 when checksums are off;
 * files older than version 5 end at 0xFF). Readers also accept 0xFD and a 4-byte expire time
 * in seconds.
 *
 * Length: first byte 00xxxxxx (6 bits) | 01xxxxxx + 1 byte (14 bits, big-endian) |
 * 0x80 + 4 bytes (32 bits, big-endian) | 11xxxxxx: a special string encoding follows, its kind
 * in the low six bits. String: a length and the raw bytes | 0xC0 int8 | 0xC1 int16 LE |
 * 0xC2 int32 LE | 0xC3, compressed length, uncompressed length, LZF block. Double (scores of
 * type 3): one byte L then L bytes of "%.17g" text; L 253 NaN, 254 +inf, 255 -inf.
 *
 * The writers take a stream or null: with null they write nothing and return the bytes they
 * would have written. They return the bytes written, or -1 when the stream failed (the stream
 * may then hold part of the item). The value readers take everything from the stream and
 * trust nothing in it: every length is checked against what the stream can still deliver
 * before anything is allocated for it, compact blobs are validated before use, and a damaged
 * value makes them return null (or the error marker) with nothing leaked. Main thread, or a
 * forked child for the writers. */
#ifndef KELVO_RDB_H
#define KELVO_RDB_H

#include <cstdint>
#include <cstdio>

#include "kelvo.h"
#include "rio.h"

constexpr int KELVO_RDB_VERSION = 6;

/* Length kinds: the top two bits of a length's first byte. */
constexpr int KELVO_RDB_6BITLEN = 0;
constexpr int KELVO_RDB_14BITLEN = 1;
constexpr int KELVO_RDB_32BITLEN = 2;
constexpr int KELVO_RDB_ENCVAL = 3;
constexpr uint32_t KELVO_RDB_LENERR = UINT32_MAX;

/* Special string encodings (the low six bits when the kind is KELVO_RDB_ENCVAL). */
constexpr int KELVO_RDB_ENC_INT8 = 0;
constexpr int KELVO_RDB_ENC_INT16 = 1;
constexpr int KELVO_RDB_ENC_INT32 = 2;
constexpr int KELVO_RDB_ENC_LZF = 3;

/* Value types and opcodes. */
constexpr int KELVO_RDB_TYPE_STRING = 0;
constexpr int KELVO_RDB_TYPE_LIST = 1;
constexpr int KELVO_RDB_TYPE_SET = 2;
constexpr int KELVO_RDB_TYPE_ZSET = 3;
constexpr int KELVO_RDB_TYPE_HASH = 4;
constexpr int KELVO_RDB_TYPE_HASH_ZIPMAP = 9;
constexpr int KELVO_RDB_TYPE_LIST_ZIPLIST = 10;
constexpr int KELVO_RDB_TYPE_SET_INTSET = 11;
constexpr int KELVO_RDB_TYPE_ZSET_ZIPLIST = 12;
constexpr int KELVO_RDB_TYPE_HASH_ZIPLIST = 13;
constexpr int KELVO_RDB_OPCODE_EXPIRETIME_MS = 252;
constexpr int KELVO_RDB_OPCODE_EXPIRETIME = 253;
constexpr int KELVO_RDB_OPCODE_SELECTDB = 254;
constexpr int KELVO_RDB_OPCODE_EOF = 255;

/* 1 for the type bytes a value may carry: 0-4 and 9-13. */
inline int rdbIsObjectType(int t) {
    return (t >= KELVO_RDB_TYPE_STRING && t <= KELVO_RDB_TYPE_HASH) ||
           (t >= KELVO_RDB_TYPE_HASH_ZIPMAP && t <= KELVO_RDB_TYPE_HASH_ZIPLIST);
}

/* Writers: bytes written (or that would be, with a null stream), -1 on a stream error. */
int rdbSaveType(rio *rdb, unsigned char type);
int rdbSaveMillisecondTime(rio *rdb, long long t);
int rdbSaveLen(rio *rdb, uint32_t len);
int rdbSaveRawString(rio *rdb, const unsigned char *s, size_t len);
/* 0 without writing anything when compression would not save at least 4 bytes. */
int rdbSaveLzfStringObject(rio *rdb, const unsigned char *s, size_t len);
int rdbSaveLongLongAsStringObject(rio *rdb, long long value);
int rdbSaveStringObject(rio *rdb, robj *obj); /* raw or integer-encoded */
int rdbSaveDoubleValue(rio *rdb, double val);
int rdbSaveObjectType(rio *rdb, robj *o);
int rdbSaveObject(rio *rdb, robj *o);
/* The bytes rdbSaveObject would write. */
off_t rdbSavedObjectLen(robj *o);
/* Expire opcode and time, type, key and value. 0 with nothing written when expiretime (-1 for
 * none) is earlier than now; 1 when written; -1 on a stream error. */
int rdbSaveKeyValuePair(rio *rdb, robj *key, robj *val, long long expiretime, long long now);

/* Readers. */
int rdbLoadType(rio *rdb); /* -1 on a short read */
time_t rdbLoadTime(rio *rdb);
long long rdbLoadMillisecondTime(rio *rdb); /* -1 on a short read */
/* A length, or KELVO_RDB_LENERR. With isencoded given, *isencoded becomes 1 when a special
 * string encoding follows (the result is then its kind), else 0. */
uint32_t rdbLoadLen(rio *rdb, int *isencoded);
robj *rdbLoadStringObject(rio *rdb);           /* raw string object, or null */
robj *rdbLoadEncodedStringObject(rio *rdb);    /* integers become integer objects; or null */
int rdbLoadDoubleValue(rio *rdb, double *val); /* 0, or -1 with *val untouched */
int rdbLoadObjectType(rio *rdb);               /* a value type byte, or -1 */
/* A new value (one reference for the caller) in the encoding the thresholds ask for, or null
 * when the stream ended or the value is damaged. */
robj *rdbLoadObject(int type, rio *rdb);

/* Whole files: rdbSave, rdbSaveBackground, rdbLoad and the loading state are declared in
 * kelvo.h with the rest of the server's persistence calls. */
int rdbSaveRio(rio *rdb, int *error); /* the file body into any stream; KELVO_OK / KELVO_ERR */

/* Outcome of loading a snapshot body from a stream, for rdbLoad and the tests. */
enum rdbLoadResult {
    RDB_LOAD_OK = 0,
    RDB_LOAD_BAD_SIGNATURE, /* "Wrong signature trying to load DB from file" */
    RDB_LOAD_BAD_VERSION,   /* "Can't handle RDB format version %d" */
    RDB_LOAD_SHORT_READ,    /* truncated or damaged: "Short read or OOM loading DB. ..." */
    RDB_LOAD_BAD_DBID,      /* a database id this server does not have */
    RDB_LOAD_BAD_CHECKSUM,  /* "Wrong RDB checksum. Aborting now." */
};
/* Where a load stopped and why, for the messages that send the user to kelvo-check-rdb. */
struct rdbLoadTrace {
    uint64_t offset = 0;          /* stream offset of the entry (opcode or key) being read */
    sds key = nullptr;            /* the failed entry's key when it was read; the caller frees */
    const char *reason = nullptr; /* what was wrong, when the load failed */
    long long expired = 0;        /* keys dropped because their time had passed */
};
/* Reads a whole snapshot from rdb into the databases (which the caller has emptied). Keys
 * read before a failure stay loaded; the caller decides what a failure means. *rdbver (when
 * given) receives the version, *trace (when given) where and why the load stopped. */
rdbLoadResult rdbLoadRio(rio *rdb, int *rdbver, rdbLoadTrace *trace = nullptr);

#endif
