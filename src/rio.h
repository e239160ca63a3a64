/* rio.h -- byte streams over a stdio file or an in-memory sds, with a running checksum.
 *
 * One serializer writes snapshots, rewrites and DUMP payloads, and one loader reads them,
 * whatever the stream's back end. A `rio` is a plain record: the back end's operations, an
 * optional `update_sum` callback fed every block that passes, the figures, and the back end's
 * state. Fill it with rioInitWithFile or rioInitWithBuffer; everything else is zero until the
 * caller sets it (`update_sum`, `chunk_limit`).
 *
 * Transfers are all-or-nothing per call: a block is moved whole or the call returns 0; there
 * are no short transfers and no retries. On failure the bytes already handed over stay written
 * and counted in `processed`, and errno (for files) says why; the stream never logs.
 *
 * Ownership: a stream owns neither its FILE nor its sds. The caller opens and closes the file;
 * for a buffer stream the caller takes `io.buffer.sbuf` back when done (writes may have moved
 * it, so read the field rather than keeping the handle given at init). One thread at a time. */
#ifndef KELVO_RIO_H
#define KELVO_RIO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "sds.h"

struct rio {
    /* Back-end operations: non-zero when exactly len bytes moved. */
    size_t (*read)(rio *r, void *buf, size_t len);
    size_t (*write)(rio *r, const void *buf, size_t len);
    off_t (*tell)(rio *r);
    /* Called on each block: before it is written, after it has been read. */
    void (*update_sum)(rio *r, const void *buf, size_t len);
    uint64_t sum;         /* kept by update_sum */
    uint64_t processed;   /* bytes moved through rioWriteRaw / rioReadRaw */
    uint64_t chunk_limit; /* largest block handed to the back end or update_sum; 0 = no limit */
    union {
        struct {
            sds sbuf;     /* writes append here; reads take from `offset` */
            off_t offset; /* next byte to read; after writes, the bytes written */
        } buffer;
        struct {
            FILE *fp;
            off_t unsynced;   /* bytes written since the last fsync */
            off_t sync_every; /* fsync once unsynced reaches this; 0 = never */
        } file;
    } io;
};

/* The back-end templates: the operations, every other field zero. */
extern const rio rioFileIO;
extern const rio rioBufferIO;

void rioInitWithFile(rio *r, FILE *fp);
/* s may be empty (a stream to write) or hold a payload to read; reads start at byte 0. */
void rioInitWithBuffer(rio *r, sds s);

/* Writes len bytes in blocks of at most chunk_limit. 1 when all went, 0 at the first block
 * the back end refused. */
inline size_t rioWriteRaw(rio *r, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len) {
        size_t block = (r->chunk_limit && r->chunk_limit < len) ? r->chunk_limit : len;
        if (r->update_sum) r->update_sum(r, p, block);
        if (r->write(r, p, block) == 0) return 0;
        p += block;
        len -= block;
        r->processed += block;
    }
    return 1;
}

/* Reads len bytes in blocks of at most chunk_limit. 1 when all arrived, 0 at the first block
 * the back end could not supply whole (a buffer read past its end is such a failure). */
inline size_t rioReadRaw(rio *r, void *buf, size_t len) {
    char *p = static_cast<char *>(buf);
    while (len) {
        size_t block = (r->chunk_limit && r->chunk_limit < len) ? r->chunk_limit : len;
        if (r->read(r, p, block) == 0) return 0;
        if (r->update_sum) r->update_sum(r, p, block);
        p += block;
        len -= block;
        r->processed += block;
    }
    return 1;
}

inline off_t rioOffset(rio *r) {
    return r->tell(r);
}

/* An update_sum: continues the CRC-64 in `sum` over the block. */
void rioGenericUpdateChecksum(rio *r, const void *buf, size_t len);

/* File streams only (asserted): fsync the descriptor whenever the bytes written since the
 * last fsync (or since init) reach `bytes`; 0 turns it off. The stdio buffer is not flushed before
 * each fsync, so bytes still held by stdio wait for the next one or for the caller's final flush
 * and sync. */
void rioSetAutoSync(rio *r, off_t bytes);

/* Protocol writers. Each returns the bytes written, or 0 when a write failed (part of the
 * text may then be written). */
size_t rioWriteBulkCount(rio *r, char prefix, long count); /* prefix, count, CRLF */
size_t rioWriteBulkString(rio *r, const char *buf, size_t len);
size_t rioWriteBulkLongLong(rio *r, long long l); /* decimal text as a bulk string */
size_t rioWriteBulkDouble(rio *r, double d);      /* "%.17g" text as a bulk string */

#endif
