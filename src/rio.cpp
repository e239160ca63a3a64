/* rio.cpp -- the file and buffer back ends of rio, the checksum hook and the protocol
 * writers. */
#include "rio.h"

#include "crc64.h"
#include "kelvo.h"
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "stream offsets are 64-bit");
static_assert(std::is_trivially_copyable_v<rio>, "streams are initialised by copying a template");

/* Diagnostics name this file as the rest of the system expects. */
static constexpr const char *KELVO_FILE = "rio.c";

/* ------------------------------ buffer back end ------------------------------ */

static size_t rioBufferWrite(rio *r, const void *buf, size_t len) {
    r->io.buffer.sbuf = sdscatlen(r->io.buffer.sbuf, buf, len);
    r->io.buffer.offset += static_cast<off_t>(len);
    return 1;
}

static size_t rioBufferRead(rio *r, void *buf, size_t len) {
    size_t have = sdslen(r->io.buffer.sbuf);
    size_t off = static_cast<size_t>(r->io.buffer.offset);
    if (off > have || len > have - off) return 0; /* truncated payload: nothing is copied */
    memcpy(buf, r->io.buffer.sbuf + off, len);
    r->io.buffer.offset += static_cast<off_t>(len);
    return 1;
}

static off_t rioBufferTell(rio *r) {
    return r->io.buffer.offset;
}

/* ------------------------------- file back end ------------------------------- */

static size_t rioFileWrite(rio *r, const void *buf, size_t len) {
    size_t retval = fwrite(buf, len, 1, r->io.file.fp);
    r->io.file.unsynced += static_cast<off_t>(len);
    if (r->io.file.sync_every && r->io.file.unsynced >= r->io.file.sync_every) {
        /* Spreads the cost of syncing a long write; a failed fsync surfaces at the
         * writer's final flush and sync, which it must do anyway. */
        fsync(fileno(r->io.file.fp));
        r->io.file.unsynced = 0;
    }
    return retval;
}

static size_t rioFileRead(rio *r, void *buf, size_t len) {
    return fread(buf, len, 1, r->io.file.fp);
}

static off_t rioFileTell(rio *r) {
    return ftello(r->io.file.fp);
}

/* Field order: read, write, tell, update_sum, sum, processed, chunk_limit, io. */
const rio rioBufferIO = {rioBufferRead, rioBufferWrite, rioBufferTell, nullptr, 0, 0, 0, {}};
const rio rioFileIO = {rioFileRead, rioFileWrite, rioFileTell, nullptr, 0, 0, 0, {}};

void rioInitWithFile(rio *r, FILE *fp) {
    *r = rioFileIO;
    r->io.file.fp = fp;
    r->io.file.unsynced = 0;
    r->io.file.sync_every = 0;
}

void rioInitWithBuffer(rio *r, sds s) {
    *r = rioBufferIO;
    r->io.buffer.sbuf = s;
    r->io.buffer.offset = 0;
}

void rioGenericUpdateChecksum(rio *r, const void *buf, size_t len) {
    r->sum = crc64(r->sum, static_cast<const unsigned char *>(buf), len);
}

void rioSetAutoSync(rio *r, off_t bytes) {
    kelvoAssert(r->read == rioFileIO.read);
    r->io.file.sync_every = bytes;
}

/* ----------------------------- protocol writers ------------------------------ */

size_t rioWriteBulkCount(rio *r, char prefix, long count) {
    char cbuf[32]; /* prefix, up to 20 characters of count, CRLF */
    cbuf[0] = prefix;
    int clen = 1 + ll2string(cbuf + 1, sizeof(cbuf) - 1, count);
    cbuf[clen++] = '\r';
    cbuf[clen++] = '\n';
    if (rioWriteRaw(r, cbuf, static_cast<size_t>(clen)) == 0) return 0;
    return static_cast<size_t>(clen);
}

size_t rioWriteBulkString(rio *r, const char *buf, size_t len) {
    size_t nwritten = rioWriteBulkCount(r, '$', static_cast<long>(len));
    if (nwritten == 0) return 0;
    if (len > 0 && rioWriteRaw(r, buf, len) == 0) return 0;
    if (rioWriteRaw(r, "\r\n", 2) == 0) return 0;
    return nwritten + len + 2;
}

size_t rioWriteBulkLongLong(rio *r, long long l) {
    char lbuf[32];
    int llen = ll2string(lbuf, sizeof(lbuf), l);
    return rioWriteBulkString(r, lbuf, static_cast<size_t>(llen));
}

size_t rioWriteBulkDouble(rio *r, double d) {
    char dbuf[128];
    int dlen = snprintf(dbuf, sizeof(dbuf), "%.17g", d);
    return rioWriteBulkString(r, dbuf, static_cast<size_t>(dlen));
}
