/* rdb.cpp -- snapshot files: the value serialization, SAVE and BGSAVE, and loading. */
#include "rdb.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <lzf.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "intset.h"
#include "ziplist.h"
#include "zipmap.h"

// Turns the server's databases into one binary stream and rebuilds them from it. The stream is a
// header, then for each non-empty database a select opcode and its entries, then an end opcode and
// a checksum; an entry is an optional expiry, a type byte, the key and the value. Value writers
// return a byte count or -1, and value readers return null on damage after releasing what they had
// built. rdbSave fills a temporary file and renames it; rdbSaveBackground runs that in a forked
// child, whose outcome backgroundSaveDoneHandler records in the shared server state.
static constexpr const char *KELVO_FILE = "rdb.c";

/* Values at most this long are allocated before the stream is asked whether it still holds
 * them: a truncated file then costs at most this much before the read fails. */
static constexpr uint64_t RDB_TRUSTED_ALLOC = 64 * 1024;
/* One LZF back reference (3 bytes) expands to at most 264 bytes. */
static constexpr uint64_t RDB_LZF_MAX_RATIO = 88;

/* ---------------------------------------------------------------------------------------
 * Writing the primitives */

static int rdbWriteRaw(rio *rdb, const void *p, size_t len) {
    // With a null stream nothing is written but the length still comes back. rdbSavedObjectLen
    // relies on this to measure a value with the very code that saves it.
    if (rdb && rioWriteRaw(rdb, p, len) == 0) return -1;
    return static_cast<int>(len);
}

int rdbSaveType(rio *rdb, unsigned char type) {
    return rdbWriteRaw(rdb, &type, 1);
}

// Stores the low byte first whatever the byte order of the host: 0x0102 in 2 bytes becomes 02 01.
// Higher bytes that do not fit are dropped, so the caller picks a width that holds the value.
static void rdbPutLE(unsigned char *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Inverse of rdbPutLE. Each byte is widened to 64 bits before the shift, because shifting a plain
// int by 32 or more is undefined. The result is not sign-extended; callers that expect a signed
// number cast it through the narrower type first.
static uint64_t rdbGetLE(const unsigned char *p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

int rdbSaveMillisecondTime(rio *rdb, long long t) {
    unsigned char buf[8];
    rdbPutLE(buf, static_cast<uint64_t>(t), 8);
    return rdbWriteRaw(rdb, buf, 8);
}

// Writes a length in 1, 2 or 5 bytes, the top two bits of the first byte telling which. Up to 63
// takes one byte, up to 16383 two, anything more five. Unlike the integers written by rdbPutLE,
// the length bytes go high byte first, and rdbLoadLen depends on that.
int rdbSaveLen(rio *rdb, uint32_t len) {
    unsigned char buf[5];
    size_t n;
    if (len < (1 << 6)) {
        buf[0] = static_cast<unsigned char>(len | (KELVO_RDB_6BITLEN << 6));
        n = 1;
    } else if (len < (1 << 14)) {
        // The low six bits hold the upper part of the length. For 300 (0x12C) they hold 1 and the
        // next byte holds 0x2C.
        buf[0] = static_cast<unsigned char>(((len >> 8) & 0x3F) | (KELVO_RDB_14BITLEN << 6));
        buf[1] = static_cast<unsigned char>(len & 0xFF);
        n = 2;
    } else {
        // The low six bits stay unused here; the length follows whole in the next four bytes.
        buf[0] = KELVO_RDB_32BITLEN << 6; /* exactly 0x80 */
        buf[1] = static_cast<unsigned char>(len >> 24);
        buf[2] = static_cast<unsigned char>(len >> 16);
        buf[3] = static_cast<unsigned char>(len >> 8);
        buf[4] = static_cast<unsigned char>(len);
        n = 5;
    }
    return rdbWriteRaw(rdb, buf, n);
}

/* The special integer form of value into enc (at most 5 bytes); its length, or 0 when the value
 * does not fit 32 bits. */
static int rdbEncodeInteger(long long value, unsigned char *enc) {
    // The ranges are tried from narrow to wide, so the shortest form wins: 100 takes 2 bytes, 1000
    // takes 3 (marker, E8, 03), 100000 takes 5. Negative numbers keep their two's complement bits,
    // so -200 is stored as 38 FF.
    if (value >= -(1 << 7) && value <= (1 << 7) - 1) {
        enc[0] = (KELVO_RDB_ENCVAL << 6) | KELVO_RDB_ENC_INT8;
        enc[1] = static_cast<unsigned char>(value & 0xFF);
        return 2;
    }
    if (value >= -(1 << 15) && value <= (1 << 15) - 1) {
        enc[0] = (KELVO_RDB_ENCVAL << 6) | KELVO_RDB_ENC_INT16;
        rdbPutLE(enc + 1, static_cast<uint64_t>(value), 2);
        return 3;
    }
    if (value >= INT32_MIN && value <= INT32_MAX) {
        enc[0] = (KELVO_RDB_ENCVAL << 6) | KELVO_RDB_ENC_INT32;
        rdbPutLE(enc + 1, static_cast<uint64_t>(value), 4);
        return 5;
    }
    return 0;
}

/* The integer form of s when s is the canonical decimal text of a 32-bit value; else 0. */
static int rdbTryIntegerEncoding(const unsigned char *s, size_t len, unsigned char *enc) {
    char buf[32];
    // The longest 32-bit decimal, -2147483648, has 11 characters, so longer text cannot qualify.
    // The bound also keeps the copy and its terminator inside buf.
    if (len == 0 || len > 11) return 0;
    memcpy(buf, s, len);
    buf[len] = '\0';
    char *endptr;
    errno = 0;
    long long value = strtoll(buf, &endptr, 10);
    if (errno != 0 || endptr[0] != '\0') return 0;
    char back[32];
    int backlen = ll2string(back, sizeof(back), value);
    // The number is printed again and must match the input byte for byte, since loading gives back
    // only the printed form. "007" parses as 7 but prints as "7", so it stays a string; so do
    // "+5", "-0" and text with a zero byte inside.
    if (static_cast<size_t>(backlen) != len || memcmp(back, buf, len) != 0) return 0;
    return rdbEncodeInteger(value, enc);
}

// Writes marker, compressed length, original length and compressed bytes, in the order
// rdbLoadLzfStringObject reads them. Returns the bytes written, -1 on a write error, or 0 when
// compression does not pay; in that last case nothing has been written, so the caller can still
// store the string plainly.
int rdbSaveLzfStringObject(rio *rdb, const unsigned char *s, size_t len) {
    // Four bytes or fewer would leave no room for output once the required saving is taken off,
    // and the subtraction below must not wrap. The upper bound is there because lzf_compress takes
    // its lengths as unsigned.
    if (len <= 4 || len > UINT32_MAX) return 0;
    size_t outlen = len - 4; /* compression has to save at least 4 bytes */
    void *out = zmalloc(outlen + 1);
    unsigned comprlen =
        lzf_compress(s, static_cast<unsigned>(len), out, static_cast<unsigned>(outlen));
    // lzf_compress returns 0 when its output does not fit in outlen bytes. A 100-byte string thus
    // has to shrink to 96 or fewer to be stored compressed.
    if (comprlen == 0) {
        zfree(out);
        return 0;
    }
    int nwritten = 0, n;
    unsigned char byte = (KELVO_RDB_ENCVAL << 6) | KELVO_RDB_ENC_LZF;
    if ((n = rdbWriteRaw(rdb, &byte, 1)) == -1) goto writeerr;
    nwritten += n;
    if ((n = rdbSaveLen(rdb, comprlen)) == -1) goto writeerr;
    nwritten += n;
    if ((n = rdbSaveLen(rdb, static_cast<uint32_t>(len))) == -1) goto writeerr;
    nwritten += n;
    if ((n = rdbWriteRaw(rdb, out, comprlen)) == -1) goto writeerr;
    nwritten += n;
    zfree(out);
    return nwritten;
// From the allocation on, every way out has to free the output buffer; the write failures share
// this one.
writeerr:
    zfree(out);
    return -1;
}

// Picks the first form that applies: integer for short canonical decimals, LZF for more than 20
// bytes when compression is on and pays, otherwise length plus raw bytes. Strings of 12 to 20
// bytes therefore go out raw. The reader needs no hint, as the first byte tells the forms apart.
int rdbSaveRawString(rio *rdb, const unsigned char *s, size_t len) {
    if (len <= 11) {
        unsigned char buf[5];
        int enclen = rdbTryIntegerEncoding(s, len, buf);
        if (enclen > 0) return rdbWriteRaw(rdb, buf, enclen);
    }
    if (server.rdb_compression && len > 20) {
        int n = rdbSaveLzfStringObject(rdb, s, len);
        if (n == -1) return -1;
        // A result of 0 means the string did not compress and nothing was written, so control
        // falls through to the plain form.
        if (n > 0) return n;
    }
    int nwritten = rdbSaveLen(rdb, static_cast<uint32_t>(len));
    if (nwritten == -1) return -1;
    if (len > 0) {
        if (rdbWriteRaw(rdb, s, len) == -1) return -1;
        nwritten += static_cast<int>(len);
    }
    return nwritten;
}

// Produces what rdbSaveRawString would for the decimal text of value, without building a string
// first. A value beyond 32 bits is written as text: 5000000000 becomes a length byte of 10 and ten
// digits, 11 bytes in all.
int rdbSaveLongLongAsStringObject(rio *rdb, long long value) {
    unsigned char buf[32];
    int enclen = rdbEncodeInteger(value, buf);
    if (enclen > 0) return rdbWriteRaw(rdb, buf, enclen);
    enclen = ll2string(reinterpret_cast<char *>(buf), sizeof(buf), value);
    kelvoAssert(enclen < 32);
    int n = rdbSaveLen(rdb, static_cast<uint32_t>(enclen));
    if (n == -1) return -1;
    if (rdbWriteRaw(rdb, buf, enclen) == -1) return -1;
    return n + enclen;
}

int rdbSaveStringObject(rio *rdb, robj *obj) {
    // An integer-encoded object keeps its number in the pointer field itself, so ptr must not be
    // followed here.
    if (obj->encoding == KELVO_ENCODING_INT)
        return rdbSaveLongLongAsStringObject(
            rdb, static_cast<long long>(reinterpret_cast<intptr_t>(obj->ptr)));
    kelvoAssertWithInfo(nullptr, obj, obj->encoding == KELVO_ENCODING_RAW);
    sds s = static_cast<sds>(obj->ptr);
    return rdbSaveRawString(rdb, reinterpret_cast<unsigned char *>(s), sdslen(s));
}

// A score is a length byte followed by its decimal text, so 0.5 is the byte 3 and then "0.5", 4
// bytes in all. Length values 253, 254 and 255 stand alone for NaN, plus infinity and minus
// infinity.
int rdbSaveDoubleValue(rio *rdb, double val) {
    unsigned char buf[128];
    size_t len;
    if (std::isnan(val)) {
        buf[0] = 253;
        len = 1;
    } else if (!std::isfinite(val)) {
        buf[0] = val < 0 ? 255 : 254;
        len = 1;
    } else {
        // Seventeen significant digits are enough for a double to read back as exactly the same
        // value. The text takes at most 24 characters, far below 253, so its length cannot be
        // mistaken for one of the special markers.
        snprintf(reinterpret_cast<char *>(buf) + 1, sizeof(buf) - 1, "%.17g", val);
        buf[0] = static_cast<unsigned char>(strlen(reinterpret_cast<char *>(buf) + 1));
        len = buf[0] + 1;
    }
    return rdbWriteRaw(rdb, buf, len);
}

/* ---------------------------------------------------------------------------------------
 * Reading the primitives */

/* Whether the stream can still deliver len bytes. Small amounts are not asked about: reading
 * them fails soon enough. Streams of unknown size are trusted. */
static bool rdbStreamHolds(rio *rdb, uint64_t len) {
    if (len <= RDB_TRUSTED_ALLOC) return true;
    if (rdb->read == rioBufferIO.read) {
        uint64_t have = sdslen(rdb->io.buffer.sbuf);
        uint64_t off = static_cast<uint64_t>(rdb->io.buffer.offset);
        // The offset is compared with the size first so that the subtraction cannot wrap below
        // zero.
        return off <= have && len <= have - off;
    }
    if (rdb->read == rioFileIO.read) {
        struct stat st;
        // ftello gives the logical position, which allows for bytes stdio has already buffered.
        // The descriptor's own offset may be further on and would make the remainder look too
        // small.
        off_t pos = ftello(rdb->io.file.fp);
        // If the position or the size cannot be learned, the answer is left to the read itself.
        if (pos == -1 || fstat(fileno(rdb->io.file.fp), &st) == -1) return true;
        // A pipe or socket has no meaningful size, so only regular files are measured.
        if (!S_ISREG(st.st_mode)) return true;
        return pos <= st.st_size && len <= static_cast<uint64_t>(st.st_size - pos);
    }
    return true;
}

// Gives the byte as 0 to 255, which keeps -1 free to mean a failed read.
int rdbLoadType(rio *rdb) {
    unsigned char type;
    if (rioReadRaw(rdb, &type, 1) == 0) return -1;
    return type;
}

// Reads the older expiry form, seconds in 4 bytes. The cast through int32_t restores the sign
// before the value widens to time_t.
time_t rdbLoadTime(rio *rdb) {
    unsigned char buf[4];
    if (rioReadRaw(rdb, buf, 4) == 0) return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(rdbGetLE(buf, 4)));
}

long long rdbLoadMillisecondTime(rio *rdb) {
    unsigned char buf[8];
    if (rioReadRaw(rdb, buf, 8) == 0) return -1;
    return static_cast<long long>(rdbGetLE(buf, 8));
}

// Reads what rdbSaveLen wrote. When the top two bits mark a special string form, the result is the
// number of that form rather than a length, and *isencoded becomes 1. A failed read gives
// KELVO_RDB_LENERR.
uint32_t rdbLoadLen(rio *rdb, int *isencoded) {
    unsigned char buf[4];
    // Cleared before the first read, so that it is defined even when that read fails;
    // rdbGenericLoadStringObject tests the flag before it looks for the error value.
    if (isencoded) *isencoded = 0;
    if (rioReadRaw(rdb, buf, 1) == 0) return KELVO_RDB_LENERR;
    int type = (buf[0] & 0xC0) >> 6;
    if (type == KELVO_RDB_ENCVAL) {
        if (isencoded) *isencoded = 1;
        return buf[0] & 0x3F;
    }
    if (type == KELVO_RDB_6BITLEN) return buf[0] & 0x3F;
    if (type == KELVO_RDB_14BITLEN) {
        unsigned char b1;
        if (rioReadRaw(rdb, &b1, 1) == 0) return KELVO_RDB_LENERR;
        // The first byte supplies the high six bits: 1 and then 0x2C give 256 + 44 = 300.
        return ((buf[0] & 0x3F) << 8) | b1;
    }
    if (rioReadRaw(rdb, buf, 4) == 0) return KELVO_RDB_LENERR;
    return (static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
           (static_cast<uint32_t>(buf[2]) << 8) | buf[3];
}

// With encode set, the result comes from createStringObjectFromLongLong, which may choose a
// compact form; without it, the object holds plain decimal text that callers can use as an sds.
// The caller has already narrowed enctype to the three integer forms, so the last branch is the
// 32-bit one.
static robj *rdbLoadIntegerObject(rio *rdb, int enctype, int encode) {
    unsigned char enc[4];
    long long val;
    if (enctype == KELVO_RDB_ENC_INT8) {
        if (rioReadRaw(rdb, enc, 1) == 0) return nullptr;
        // The cast to a signed type of the stored width restores the sign: the byte FE becomes -2,
        // not 254.
        val = static_cast<int8_t>(enc[0]);
    } else if (enctype == KELVO_RDB_ENC_INT16) {
        if (rioReadRaw(rdb, enc, 2) == 0) return nullptr;
        val = static_cast<int16_t>(static_cast<uint16_t>(rdbGetLE(enc, 2)));
    } else {
        if (rioReadRaw(rdb, enc, 4) == 0) return nullptr;
        val = static_cast<int32_t>(static_cast<uint32_t>(rdbGetLE(enc, 4)));
    }
    if (encode) return createStringObjectFromLongLong(val);
    return createObject(KELVO_STRING, sdsfromlonglong(val));
}

// The compressed length comes first, then the original one. No object exists until decompression
// has produced exactly the announced size; each earlier way out releases the buffers held so far.
static robj *rdbLoadLzfStringObject(rio *rdb) {
    uint32_t clen = rdbLoadLen(rdb, nullptr);
    if (clen == KELVO_RDB_LENERR) return nullptr;
    uint32_t len = rdbLoadLen(rdb, nullptr);
    if (len == KELVO_RDB_LENERR) return nullptr;
    /* Both lengths are checked before anything is allocated for them. */
    if (clen == 0 || len == 0 || len > clen * RDB_LZF_MAX_RATIO) return nullptr;
    // The size limit before this rejects impossible ratios: 1000 compressed bytes may announce at
    // most 88000. This test then keeps a short file from causing a large allocation for the
    // compressed bytes.
    if (!rdbStreamHolds(rdb, clen)) return nullptr;
    void *c = zmalloc(clen);
    if (rioReadRaw(rdb, c, clen) == 0) {
        zfree(c);
        return nullptr;
    }
    sds val = sdsnewlen(nullptr, len);
    // lzf_decompress returns 0 for malformed input and never writes more than len bytes, so
    // comparing its result with len covers both corruption and a wrong length.
    unsigned got = lzf_decompress(c, clen, val, len);
    zfree(c);
    if (got != len) { /* corrupt, or not the length announced */
        sdsfree(val);
        return nullptr;
    }
    return createObject(KELVO_STRING, val);
}

// Reads any string form the savers produce. The encode flag matters for integer forms only; raw
// and LZF strings come back as text either way.
static robj *rdbGenericLoadStringObject(rio *rdb, int encode) {
    int isencoded;
    uint32_t len = rdbLoadLen(rdb, &isencoded);
    // This goes before the error test because len now holds an encoding number, not a length.
    if (isencoded) {
        switch (len) {
        case KELVO_RDB_ENC_INT8:
        case KELVO_RDB_ENC_INT16:
        case KELVO_RDB_ENC_INT32:
            return rdbLoadIntegerObject(rdb, len, encode);
        case KELVO_RDB_ENC_LZF:
            return rdbLoadLzfStringObject(rdb);
        default:
            return nullptr; /* no such encoding: a damaged file */
        }
    }
    if (len == KELVO_RDB_LENERR) return nullptr;
    if (!rdbStreamHolds(rdb, len)) return nullptr;
    robj *o = createStringObject(nullptr, len);
    // An empty string has no bytes to read. Otherwise the data goes straight into the new object's
    // buffer, and a short read releases the object whole.
    if (len && rioReadRaw(rdb, o->ptr, len) == 0) {
        decrRefCount(o);
        return nullptr;
    }
    return o;
}

// For callers that use ptr as an sds straight away, such as the key reader in rdbLoadRio and the
// ziplist part of rdbLoadHashObject. An integer on disk comes back as its text.
robj *rdbLoadStringObject(rio *rdb) {
    return rdbGenericLoadStringObject(rdb, 0);
}

// For values and elements that may keep an integer encoding. The caller has to check the encoding
// before it treats ptr as an sds.
robj *rdbLoadEncodedStringObject(rio *rdb) {
    return rdbGenericLoadStringObject(rdb, 1);
}

int rdbLoadDoubleValue(rio *rdb, double *val) {
    unsigned char len;
    if (rioReadRaw(rdb, &len, 1) == 0) return -1;
    switch (len) {
    case 255:
        *val = R_NegInf;
        return 0;
    case 254:
        *val = R_PosInf;
        return 0;
    case 253:
        *val = R_Nan;
        return 0;
    default:
        // Only lengths up to 252 get here, so the terminator fits in buf. A length of 0 leaves an
        // empty text, which sscanf does not accept, and is reported as damage.
        char buf[256];
        if (rioReadRaw(rdb, buf, len) == 0) return -1;
        buf[len] = '\0';
        double d;
        if (sscanf(buf, "%lg", &d) != 1) return -1;
        *val = d;
        return 0;
    }
}

/* ---------------------------------------------------------------------------------------
 * Values */

int rdbSaveObjectType(rio *rdb, robj *o) {
    // The type byte records the in-memory encoding as well as the kind of value, because
    // rdbLoadObject picks its reader from this byte alone. The cases have to stay in step with the
    // branches of rdbSaveObject. A string needs just one type, since its own first byte describes
    // its form.
    switch (o->type) {
    case KELVO_STRING:
        return rdbSaveType(rdb, KELVO_RDB_TYPE_STRING);
    case KELVO_LIST:
        if (o->encoding == KELVO_ENCODING_ZIPLIST)
            return rdbSaveType(rdb, KELVO_RDB_TYPE_LIST_ZIPLIST);
        if (o->encoding == KELVO_ENCODING_LINKEDLIST) return rdbSaveType(rdb, KELVO_RDB_TYPE_LIST);
        kelvoPanic("Unknown list encoding");
    case KELVO_SET:
        if (o->encoding == KELVO_ENCODING_INTSET)
            return rdbSaveType(rdb, KELVO_RDB_TYPE_SET_INTSET);
        if (o->encoding == KELVO_ENCODING_HT) return rdbSaveType(rdb, KELVO_RDB_TYPE_SET);
        kelvoPanic("Unknown set encoding");
    case KELVO_ZSET:
        if (o->encoding == KELVO_ENCODING_ZIPLIST)
            return rdbSaveType(rdb, KELVO_RDB_TYPE_ZSET_ZIPLIST);
        if (o->encoding == KELVO_ENCODING_SKIPLIST) return rdbSaveType(rdb, KELVO_RDB_TYPE_ZSET);
        kelvoPanic("Unknown sorted set encoding");
    case KELVO_HASH:
        if (o->encoding == KELVO_ENCODING_ZIPLIST)
            return rdbSaveType(rdb, KELVO_RDB_TYPE_HASH_ZIPLIST);
        if (o->encoding == KELVO_ENCODING_HT) return rdbSaveType(rdb, KELVO_RDB_TYPE_HASH);
        kelvoPanic("Unknown hash encoding");
    default:
        kelvoPanic("Unknown object type");
    }
}

// A failed read and a byte that is no value type both give -1, so the caller cannot tell the two
// apart.
int rdbLoadObjectType(rio *rdb) {
    int type = rdbLoadType(rdb);
    if (type == -1 || !rdbIsObjectType(type)) return -1;
    return type;
}

/* Adds n, or the error, to the running total. */
#define RDB_ADD(total, expr)                                                                       \
    do {                                                                                           \
        int _n = (expr);                                                                           \
        if (_n == -1) return -1;                                                                   \
        (total) += _n;                                                                             \
    } while (0)

// Writes the value without its type byte, which rdbSaveObjectType puts out beforehand. Compact
// encodings go out as one string holding the whole blob; the others as an element count followed
// by the elements. Returns the bytes produced, or -1 as soon as a write fails.
int rdbSaveObject(rio *rdb, robj *o) {
    int nwritten = 0;
    if (o->type == KELVO_STRING) {
        RDB_ADD(nwritten, rdbSaveStringObject(rdb, o));
    } else if (o->type == KELVO_LIST) {
        if (o->encoding == KELVO_ENCODING_ZIPLIST) {
            unsigned char *zl = static_cast<unsigned char *>(o->ptr);
            // As the blob takes the ordinary string path, a large one may be LZF-compressed like
            // any other string.
            RDB_ADD(nwritten, rdbSaveRawString(rdb, zl, ziplistBlobLen(zl)));
        } else if (o->encoding == KELVO_ENCODING_LINKEDLIST) {
            list *l = static_cast<list *>(o->ptr);
            listIter li;
            listNode *ln;
            // The count is all the reader has to know where the list ends, as no end marker
            // follows the elements.
            RDB_ADD(nwritten, rdbSaveLen(rdb, static_cast<uint32_t>(listLength(l))));
            listRewind(l, &li);
            while ((ln = listNext(&li)))
                RDB_ADD(nwritten, rdbSaveStringObject(rdb, static_cast<robj *>(listNodeValue(ln))));
        } else {
            kelvoPanic("Unknown list encoding");
        }
    } else if (o->type == KELVO_SET) {
        if (o->encoding == KELVO_ENCODING_INTSET) {
            const unsigned char *is = static_cast<unsigned char *>(o->ptr);
            RDB_ADD(nwritten,
                    rdbSaveRawString(rdb, is, intsetBlobLen(static_cast<intset *>(o->ptr))));
        } else if (o->encoding == KELVO_ENCODING_HT) {
            dict *set = static_cast<dict *>(o->ptr);
            RDB_ADD(nwritten, rdbSaveLen(rdb, static_cast<uint32_t>(dictSize(set))));
            dictIterator *di = dictGetIterator(set);
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr) {
                int n = rdbSaveStringObject(rdb, static_cast<robj *>(dictGetKey(de)));
                // RDB_ADD would return at once and leave the iterator unreleased, so the dict
                // loops test the result by hand.
                if (n == -1) {
                    dictReleaseIterator(di);
                    return -1;
                }
                nwritten += n;
            }
            dictReleaseIterator(di);
        } else {
            kelvoPanic("Unknown set encoding");
        }
    } else if (o->type == KELVO_ZSET) {
        if (o->encoding == KELVO_ENCODING_ZIPLIST) {
            unsigned char *zl = static_cast<unsigned char *>(o->ptr);
            RDB_ADD(nwritten, rdbSaveRawString(rdb, zl, ziplistBlobLen(zl)));
        } else if (o->encoding == KELVO_ENCODING_SKIPLIST) {
            zset *zs = static_cast<zset *>(o->ptr);
            // Members go out in dict order, not by score. rdbLoadZsetObject inserts them one at a
            // time into a new skiplist, which restores the order.
            RDB_ADD(nwritten, rdbSaveLen(rdb, static_cast<uint32_t>(dictSize(zs->dict))));
            dictIterator *di = dictGetIterator(zs->dict);
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr) {
                int n1 = rdbSaveStringObject(rdb, static_cast<robj *>(dictGetKey(de)));
                // When the member could not be written the score is not attempted, so a single
                // test of n2 covers both failures.
                int n2 =
                    n1 == -1 ? -1 : rdbSaveDoubleValue(rdb, *static_cast<double *>(dictGetVal(de)));
                if (n2 == -1) {
                    dictReleaseIterator(di);
                    return -1;
                }
                nwritten += n1 + n2;
            }
            dictReleaseIterator(di);
        } else {
            kelvoPanic("Unknown sorted set encoding");
        }
    } else if (o->type == KELVO_HASH) {
        if (o->encoding == KELVO_ENCODING_ZIPLIST) {
            unsigned char *zl = static_cast<unsigned char *>(o->ptr);
            RDB_ADD(nwritten, rdbSaveRawString(rdb, zl, ziplistBlobLen(zl)));
        } else if (o->encoding == KELVO_ENCODING_HT) {
            dict *d = static_cast<dict *>(o->ptr);
            RDB_ADD(nwritten, rdbSaveLen(rdb, static_cast<uint32_t>(dictSize(d))));
            dictIterator *di = dictGetIterator(d);
            dictEntry *de;
            while ((de = dictNext(di)) != nullptr) {
                int n1 = rdbSaveStringObject(rdb, static_cast<robj *>(dictGetKey(de)));
                int n2 =
                    n1 == -1 ? -1 : rdbSaveStringObject(rdb, static_cast<robj *>(dictGetVal(de)));
                if (n2 == -1) {
                    dictReleaseIterator(di);
                    return -1;
                }
                nwritten += n1 + n2;
            }
            dictReleaseIterator(di);
        } else {
            kelvoPanic("Unknown hash encoding");
        }
    } else {
        kelvoPanic("Unknown object type");
    }
    return nwritten;
}

// Does all the work of a save, compression included, with a null stream, so it costs about as much
// as saving the value. The type byte is not counted.
off_t rdbSavedObjectLen(robj *o) {
    int len = rdbSaveObject(nullptr, o);
    kelvoAssertWithInfo(nullptr, o, len != -1);
    return len;
}

/* ---------------------------------------------------------------------------------------
 * Loading values. Compact blobs from a file are checked as deeply as the code that will use
 * them relies on: the blob's own structure, then what the type needs on top (pairs come in
 * twos, fields and members are unique, scores are numbers). */

/* The text of a ziplist entry: integers are rendered into buf (32 bytes). */
static void rdbZiplistEntryText(unsigned char *p, char *buf, const unsigned char **s,
                                unsigned int *len) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vll;
    // ziplistGet sets vstr for a string entry and leaves it null for an integer one. The text
    // handed back points into the ziplist or into buf, so it holds only until the ziplist changes
    // or buf is reused.
    ziplistGet(p, &vstr, &vlen, &vll);
    if (vstr) {
        *s = vstr;
        *len = vlen;
    } else {
        *len = static_cast<unsigned int>(ll2string(buf, 32, vll));
        *s = reinterpret_cast<unsigned char *>(buf);
    }
}

// The dict owns its sds keys and frees them on release; the values are unused, so they have no
// destructor.
static dictType rdbUniqueCheckDictType = {dictSdsHash,       nullptr,           nullptr,
                                          dictSdsKeyCompare, dictSdsDestructor, nullptr};

/* 1 when the entries at even positions (fields, members) of a validated ziplist are all
 * different, comparing their text. */
static int rdbZiplistPairsAreUnique(unsigned char *zl) {
    unsigned int pairs = ziplistLen(zl) / 2;
    // With fewer than two pairs nothing can repeat, and building the dict is skipped.
    if (pairs < 2) return 1;
    dict *seen = dictCreate(&rdbUniqueCheckDictType, nullptr);
    int unique = 1;
    unsigned char *p = ziplistIndex(zl, 0);
    while (p) {
        char buf[32];
        const unsigned char *s;
        unsigned int len;
        rdbZiplistEntryText(p, buf, &s, &len);
        sds key = sdsnewlen(s, len);
        // The dict takes over the key only when the add succeeds, so a refused duplicate is freed
        // here. For the entries a 1 b 2 a 3, the third add fails and the result is 0.
        if (dictAdd(seen, key, nullptr) != DICT_OK) {
            sdsfree(key);
            unique = 0;
            break;
        }
        p = ziplistNext(zl, p); /* the value or score */
        // The first step lands on the value and this one on the next field, so values are never
        // compared.
        if (p) p = ziplistNext(zl, p);
    }
    dictRelease(seen);
    return unique;
}

/* 1 when a validated ziplist of member/score pairs is what the sorted-set code relies on:
 * every score reads back as a number that is not NaN (as that code parses it), and the pairs
 * ascend by score, then by member bytes, with no two alike. Range and rank lookups stop at
 * the first element past a bound, so an unsorted blob would answer them wrongly ever after. */
static int rdbZiplistZsetIsSorted(unsigned char *zl) {
    // The entry count has to be even and the blob already validated: the score entry after each
    // member is read without a test for its absence.
    unsigned char *prev = nullptr;
    double prevscore = 0;
    for (unsigned char *eptr = ziplistIndex(zl, 0); eptr != nullptr;) {
        unsigned char *sptr = ziplistNext(zl, eptr);
        unsigned char *vstr;
        unsigned int vlen;
        long long vll;
        ziplistGet(sptr, &vstr, &vlen, &vll);
        double score = static_cast<double>(vll);
        if (vstr) {
            char buf[128];
            // An empty score is no number, and one of 128 bytes or more would not fit in buf with
            // its terminator.
            if (vlen == 0 || vlen >= sizeof(buf)) return 0;
            memcpy(buf, vstr, vlen);
            buf[vlen] = '\0';
            char *endptr;
            score = strtod(buf, &endptr);
            // strtod skips leading blanks and stops at the first character it cannot use, so both
            // ends are tested: " 1" and "1x" are refused, and so is "nan".
            if (*endptr != '\0' || std::isnan(score) || isspace(static_cast<unsigned char>(buf[0])))
                return 0;
        }
        if (prev != nullptr) {
            if (score < prevscore) return 0;
            if (score == prevscore) {
                char buf[32];
                const unsigned char *m;
                unsigned int mlen;
                rdbZiplistEntryText(eptr, buf, &m, &mlen);
                // With equal scores the previous member must sort strictly before this one. Score
                // 1 with a and then b passes; b and then a fails, and so does a twice.
                if (zzlCompareElements(prev, m, mlen) >= 0) return 0;
            }
        }
        prev = eptr;
        prevscore = score;
        eptr = ziplistNext(zl, sptr);
    }
    return 1;
}

// Rebuilds a list stored element by element. The announced length decides the starting encoding,
// and one overlong element can still turn a ziplist into a linked list on the way. A count of zero
// is treated as damage.
static robj *rdbLoadListObject(rio *rdb) {
    uint32_t len = rdbLoadLen(rdb, nullptr);
    if (len == KELVO_RDB_LENERR || len == 0) return nullptr;
    robj *o = len > server.list_max_ziplist_entries ? createListObject() : createZiplistObject();
    while (len--) {
        robj *ele = rdbLoadEncodedStringObject(rdb);
        if (ele == nullptr) {
            decrRefCount(o);
            return nullptr;
        }
        // Integer-encoded elements are short by nature, so only raw ones are measured. The
        // conversion comes before the element is added, so the long element goes into the linked
        // list.
        if (o->encoding == KELVO_ENCODING_ZIPLIST && ele->encoding == KELVO_ENCODING_RAW &&
            sdslen(static_cast<sds>(ele->ptr)) > server.list_max_ziplist_value)
            listTypeConvert(o, KELVO_ENCODING_LINKEDLIST);
        // Tested afresh, since the statement before may just have converted the list.
        if (o->encoding == KELVO_ENCODING_ZIPLIST) {
            // A ziplist takes bytes, so an integer element is first turned into text. The list
            // keeps neither object, and both references are dropped afterwards. The push may move
            // the blob, hence the assignment back to o->ptr.
            robj *dec = getDecodedObject(ele);
            sds s = static_cast<sds>(dec->ptr);
            o->ptr = ziplistPush(static_cast<unsigned char *>(o->ptr),
                                 reinterpret_cast<unsigned char *>(s), sdslen(s), ZIPLIST_TAIL);
            decrRefCount(dec);
            decrRefCount(ele);
        } else {
            ele = tryObjectEncoding(ele);
            // The linked list takes over the loader's reference, so there is no decrRefCount on
            // this path.
            listAddNodeTail(static_cast<list *>(o->ptr), ele);
        }
    }
    return o;
}

// Starts with an intset when the count allows it and changes to a hash table at the first member
// that is not an integer. Repeated members fail in both encodings, since the stored count would
// then disagree with the set.
static robj *rdbLoadSetObject(rio *rdb) {
    uint32_t len = rdbLoadLen(rdb, nullptr);
    if (len == KELVO_RDB_LENERR || len == 0) return nullptr;
    /* Presizing is worth it, but only for as many members as the stream can hold. */
    bool presize = len > 4 && rdbStreamHolds(rdb, len);
    robj *o;
    if (len > server.set_max_intset_entries) {
        o = createSetObject();
        // A stored member takes at least one byte, so a stream that cannot hold len bytes cannot
        // hold len members, and no table is sized for such a count.
        if (presize) dictExpand(static_cast<dict *>(o->ptr), len);
    } else {
        o = createIntsetObject();
    }
    for (uint32_t i = 0; i < len; i++) {
        robj *ele = rdbLoadEncodedStringObject(rdb);
        if (ele == nullptr) goto fail;
        ele = tryObjectEncoding(ele);
        if (o->encoding == KELVO_ENCODING_INTSET) {
            long long llval;
            if (isObjectRepresentableAsLongLong(ele, &llval) == KELVO_OK) {
                uint8_t success;
                o->ptr = intsetAdd(static_cast<intset *>(o->ptr), llval, &success);
                decrRefCount(ele);
                if (!success) goto fail; /* a member stored twice */
                continue;
            }
            // The members gathered so far move into a hash table, and the current one, still held
            // by ele, falls through to the dictAdd after this block.
            setTypeConvert(o, KELVO_ENCODING_HT);
            if (presize) dictExpand(static_cast<dict *>(o->ptr), len);
        }
        // On success the dict takes over the reference; on failure it is still the loader's to
        // drop.
        if (dictAdd(static_cast<dict *>(o->ptr), ele, nullptr) != DICT_OK) {
            decrRefCount(ele);
            goto fail;
        }
    }
    return o;
fail:
    decrRefCount(o);
    return nullptr;
}

// Loads into a skiplist and a dict whatever the count, and shrinks to a ziplist at the end if the
// result is small enough. The file does not promise score order, so the skiplist does the sorting.
static robj *rdbLoadZsetObject(rio *rdb) {
    uint32_t len = rdbLoadLen(rdb, nullptr);
    if (len == KELVO_RDB_LENERR || len == 0) return nullptr;
    robj *o = createZsetObject();
    zset *zs = static_cast<zset *>(o->ptr);
    size_t maxelelen = 0;
    while (len--) {
        robj *ele = rdbLoadEncodedStringObject(rdb);
        if (ele == nullptr) goto fail;
        ele = tryObjectEncoding(ele);
        double score;
        /* The skiplist holds no NaN and no member twice. */
        if (rdbLoadDoubleValue(rdb, &score) == -1 || std::isnan(score) ||
            dictFind(zs->dict, ele) != nullptr) {
            // The member has not been inserted yet, so it is released here; those already inserted
            // go with o.
            decrRefCount(ele);
            goto fail;
        }
        if (ele->encoding == KELVO_ENCODING_RAW && sdslen(static_cast<sds>(ele->ptr)) > maxelelen)
            maxelelen = sdslen(static_cast<sds>(ele->ptr));
        zskiplistNode *znode = zslInsert(zs->zsl, score, ele);
        // The dict value points at the score inside the skiplist node rather than at a copy, so
        // the node must live as long as the dict entry.
        dictAdd(zs->dict, ele, &znode->score);
        incrRefCount(ele); /* one reference for the node, one for the dict */
    }
    // Both limits have to hold, the number of members and the longest raw member, which is why the
    // maximum is tracked during the loop.
    if (zsetLength(o) <= server.zset_max_ziplist_entries &&
        maxelelen <= server.zset_max_ziplist_value)
        zsetConvert(o, KELVO_ENCODING_ZIPLIST);
    return o;
fail:
    decrRefCount(o);
    return nullptr;
}

// Works in two phases. The first loop fills a ziplist until the pairs run out or an overlong
// string forces a hash table; the second loop reads the remaining pairs into that table. If the
// count alone is over the limit, the first loop never runs.
static robj *rdbLoadHashObject(rio *rdb) {
    uint32_t len = rdbLoadLen(rdb, nullptr);
    if (len == KELVO_RDB_LENERR || len == 0) return nullptr;
    robj *o = createHashObject();
    if (len > server.hash_max_ziplist_entries) hashTypeConvert(o, KELVO_ENCODING_HT);

    while (o->encoding == KELVO_ENCODING_ZIPLIST && len > 0) {
        len--;
        // The plain reader is used because ptr is taken as an sds just after; an integer encoding
        // would not have one.
        robj *field = rdbLoadStringObject(rdb);
        if (field == nullptr) goto fail;
        robj *value = rdbLoadStringObject(rdb);
        if (value == nullptr) {
            decrRefCount(field);
            goto fail;
        }
        sds f = static_cast<sds>(field->ptr), v = static_cast<sds>(value->ptr);
        o->ptr = ziplistPush(static_cast<unsigned char *>(o->ptr),
                             reinterpret_cast<unsigned char *>(f), sdslen(f), ZIPLIST_TAIL);
        o->ptr = ziplistPush(static_cast<unsigned char *>(o->ptr),
                             reinterpret_cast<unsigned char *>(v), sdslen(v), ZIPLIST_TAIL);
        // Worked out before the references are dropped, since f and v point into those two
        // objects.
        bool toolong =
            sdslen(f) > server.hash_max_ziplist_value || sdslen(v) > server.hash_max_ziplist_value;
        decrRefCount(field);
        decrRefCount(value);
        if (toolong || len == 0) {
            /* A field stored twice must be caught before the conversion sees it. */
            if (!rdbZiplistPairsAreUnique(static_cast<unsigned char *>(o->ptr))) goto fail;
        }
        // The overlong pair is already in the ziplist and is converted along with the rest. The
        // changed encoding ends this loop. If pair 2 of 3 is too long, pairs 1 and 2 are checked
        // and converted, and pair 3 is read by the second loop.
        if (toolong) hashTypeConvert(o, KELVO_ENCODING_HT);
    }

    while (o->encoding == KELVO_ENCODING_HT && len > 0) {
        len--;
        robj *field = rdbLoadEncodedStringObject(rdb);
        if (field == nullptr) goto fail;
        robj *value = rdbLoadEncodedStringObject(rdb);
        if (value == nullptr) {
            decrRefCount(field);
            goto fail;
        }
        field = tryObjectEncoding(field);
        value = tryObjectEncoding(value);
        // As the table also holds the converted pairs, a field that repeats one from the first
        // phase is caught here too.
        if (dictAdd(static_cast<dict *>(o->ptr), field, value) != DICT_OK) {
            decrRefCount(field);
            decrRefCount(value);
            goto fail;
        }
    }
    kelvoAssert(len == 0);
    return o;
fail:
    decrRefCount(o);
    return nullptr;
}

/* A hash in the ziplist encoding from a validated zipmap blob (which it frees). */
static robj *rdbZipmapToHash(unsigned char *zm) {
    unsigned char *zl = ziplistNew();
    const unsigned char *p = zipmapRewind(zm), *key, *val;
    unsigned int klen, vlen, maxlen = 0, entries = 0;
    while ((p = zipmapNext(p, &key, &klen, &val, &vlen)) != nullptr) {
        if (klen > maxlen) maxlen = klen;
        if (vlen > maxlen) maxlen = vlen;
        zl = ziplistPush(zl, key, klen, ZIPLIST_TAIL);
        zl = ziplistPush(zl, val, vlen, ZIPLIST_TAIL);
        entries++;
    }
    // Not before this point: key and val point into the zipmap during the loop.
    zfree(zm);
    if (entries == 0 || !rdbZiplistPairsAreUnique(zl)) {
        zfree(zl);
        return nullptr;
    }
    robj *o = createObject(KELVO_HASH, zl);
    o->encoding = KELVO_ENCODING_ZIPLIST;
    // The limits are applied to what was found in the blob, so a hash saved under larger settings
    // is converted to fit the current ones.
    if (entries > server.hash_max_ziplist_entries || maxlen > server.hash_max_ziplist_value)
        hashTypeConvert(o, KELVO_ENCODING_HT);
    return o;
}

// Loads a value that was saved as one compact blob. A case that accepts the blob hands it to the
// new object and returns; a case that rejects it breaks out to the common zfree at the end. The
// size limits are applied after the object exists, because the convert functions work on objects.
static robj *rdbLoadBlobObject(int rdbtype, rio *rdb) {
    robj *aux = rdbLoadStringObject(rdb);
    if (aux == nullptr) return nullptr;
    size_t len = sdslen(static_cast<sds>(aux->ptr));
    // The blob gets an allocation of its own because an sds pointer lies behind a header and
    // cannot be passed to zfree. An empty string still gets one byte; the validators receive the
    // true length.
    unsigned char *blob = static_cast<unsigned char *>(zmalloc(len ? len : 1));
    memcpy(blob, aux->ptr, len);
    decrRefCount(aux);

    robj *o = nullptr;
    switch (rdbtype) {
    case KELVO_RDB_TYPE_HASH_ZIPMAP:
        if (!zipmapValidateIntegrity(blob, len)) break;
        // rdbZipmapToHash frees the blob whether it succeeds or not, so this returns directly
        // instead of reaching the zfree after the switch.
        return rdbZipmapToHash(blob);
    case KELVO_RDB_TYPE_LIST_ZIPLIST:
        if (!ziplistValidateIntegrity(blob, len) || ziplistLen(blob) == 0) break;
        o = createObject(KELVO_LIST, blob);
        o->encoding = KELVO_ENCODING_ZIPLIST;
        if (ziplistLen(blob) > server.list_max_ziplist_entries)
            listTypeConvert(o, KELVO_ENCODING_LINKEDLIST);
        return o;
    case KELVO_RDB_TYPE_SET_INTSET:
        if (!intsetValidateIntegrity(blob, len) || intsetLen(reinterpret_cast<intset *>(blob)) == 0)
            break;
        o = createObject(KELVO_SET, blob);
        o->encoding = KELVO_ENCODING_INTSET;
        if (intsetLen(static_cast<intset *>(o->ptr)) > server.set_max_intset_entries)
            setTypeConvert(o, KELVO_ENCODING_HT);
        return o;
    case KELVO_RDB_TYPE_ZSET_ZIPLIST:
        if (!ziplistValidateIntegrity(blob, len)) break;
        // Runs before the order check, which takes it for granted that every member has a score
        // after it.
        if (ziplistLen(blob) == 0 || ziplistLen(blob) % 2 != 0) break;
        // Both checks are needed. The order check compares neighbours only, so a with score 1
        // followed by a with score 2 passes it; the uniqueness check then finds the repeated
        // member.
        if (!rdbZiplistZsetIsSorted(blob) || !rdbZiplistPairsAreUnique(blob)) break;
        o = createObject(KELVO_ZSET, blob);
        o->encoding = KELVO_ENCODING_ZIPLIST;
        if (zsetLength(o) > server.zset_max_ziplist_entries)
            zsetConvert(o, KELVO_ENCODING_SKIPLIST);
        return o;
    case KELVO_RDB_TYPE_HASH_ZIPLIST:
        if (!ziplistValidateIntegrity(blob, len)) break;
        if (ziplistLen(blob) == 0 || ziplistLen(blob) % 2 != 0) break;
        if (!rdbZiplistPairsAreUnique(blob)) break;
        o = createObject(KELVO_HASH, blob);
        o->encoding = KELVO_ENCODING_ZIPLIST;
        if (hashTypeLength(o) > server.hash_max_ziplist_entries)
            hashTypeConvert(o, KELVO_ENCODING_HT);
        return o;
    default:
        break;
    }
    zfree(blob);
    return nullptr;
}

// Reads the value that belongs to a type byte already consumed. The result is null for damage and
// for an unknown type, and otherwise a new object the caller owns.
robj *rdbLoadObject(int rdbtype, rio *rdb) {
    switch (rdbtype) {
    case KELVO_RDB_TYPE_STRING: {
        robj *o = rdbLoadEncodedStringObject(rdb);
        return o ? tryObjectEncoding(o) : nullptr;
    }
    case KELVO_RDB_TYPE_LIST:
        return rdbLoadListObject(rdb);
    case KELVO_RDB_TYPE_SET:
        return rdbLoadSetObject(rdb);
    case KELVO_RDB_TYPE_ZSET:
        return rdbLoadZsetObject(rdb);
    case KELVO_RDB_TYPE_HASH:
        return rdbLoadHashObject(rdb);
    case KELVO_RDB_TYPE_HASH_ZIPMAP:
    case KELVO_RDB_TYPE_LIST_ZIPLIST:
    case KELVO_RDB_TYPE_SET_INTSET:
    case KELVO_RDB_TYPE_ZSET_ZIPLIST:
    case KELVO_RDB_TYPE_HASH_ZIPLIST:
        return rdbLoadBlobObject(rdbtype, rdb);
    default:
        return nullptr; /* not a value type: a damaged file */
    }
}

// Returns 1 when the entry was written, 0 when it was skipped as expired and -1 on a write error.
// An expiretime of -1 means the key has none. The expiry goes before the type because rdbLoadRio
// takes it as a prefix to the entry that follows.
int rdbSaveKeyValuePair(rio *rdb, robj *key, robj *val, long long expiretime, long long now) {
    if (expiretime != -1) {
        if (expiretime < now) return 0; /* already expired: a load would drop it anyway */
        if (rdbSaveType(rdb, KELVO_RDB_OPCODE_EXPIRETIME_MS) == -1) return -1;
        if (rdbSaveMillisecondTime(rdb, expiretime) == -1) return -1;
    }
    if (rdbSaveObjectType(rdb, val) == -1) return -1;
    if (rdbSaveStringObject(rdb, key) == -1) return -1;
    if (rdbSaveObject(rdb, val) == -1) return -1;
    return 1;
}

/* ---------------------------------------------------------------------------------------
 * Whole files */

int rdbSaveRio(rio *rdb, int *error) {
    char magic[16];
    // One reading of the clock serves the whole save, so the entries are judged against the same
    // moment however long the writing takes.
    long long now = mstime();
    snprintf(magic, sizeof(magic), "KELVO%04d", KELVO_RDB_VERSION);
    // Nine bytes are five letters and a version padded to four digits; rdbLoadRio reads exactly
    // that many.
    if (rdbWriteRaw(rdb, magic, 9) == -1) goto werr;

    for (int j = 0; j < server.dbnum; j++) {
        kelvoDb *db = server.db + j;
        // An empty database leaves no trace in the file, not even its select opcode.
        if (dictSize(db->dict) == 0) continue;
        if (rdbSaveType(rdb, KELVO_RDB_OPCODE_SELECTDB) == -1) goto werr;
        if (rdbSaveLen(rdb, j) == -1) goto werr;

        dictIterator *di = dictGetSafeIterator(db->dict);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            // The keyspace dict stores bare sds keys, while getExpire and the writers take an
            // object. This wrapper on the stack lends them one; it is never released, so the sds
            // stays with the dict.
            robj key;
            key.type = KELVO_STRING;
            key.notused = 0;
            key.encoding = KELVO_ENCODING_RAW;
            key.lru = 0;
            key.refcount = 1;
            key.ptr = dictGetKey(de);
            robj *o = static_cast<robj *>(dictGetVal(de));
            long long expire = getExpire(db, &key);
            if (rdbSaveKeyValuePair(rdb, &key, o, expire, now) == -1) {
                dictReleaseIterator(di);
                goto werr;
            }
        }
        dictReleaseIterator(di);
    }
    {
        if (rdbSaveType(rdb, KELVO_RDB_OPCODE_EOF) == -1) goto werr;
        /* The checksum covers every byte before it; without a checksum function it is 0. */
        unsigned char cksum[8];
        // The sum is copied out before the write that follows, as writing the checksum bytes would
        // itself change the running sum.
        rdbPutLE(cksum, rdb->sum, 8);
        if (rdbWriteRaw(rdb, cksum, 8) == -1) goto werr;
    }
    return KELVO_OK;
werr:
    if (error) *error = errno;
    return KELVO_ERR;
}

// Writes the whole snapshot to a temporary file and then renames it over filename, so a failure at
// any step leaves the previous snapshot in place. On failure the temporary file is removed and
// KELVO_ERR returned.
int rdbSave(const char *filename) {
    char tmpfile[256];
    // The process id keeps a forked child's file apart from the parent's, and lets
    // rdbRemoveTempFile rebuild the name from the child's pid. The file is created in the current
    // directory; rename fails if filename lies on another filesystem.
    snprintf(tmpfile, sizeof(tmpfile), "temp-%d.rdb", static_cast<int>(getpid()));
    FILE *fp = fopen(tmpfile, "w");
    if (!fp) {
        kelvoLog(KELVO_WARNING, "Failed opening .rdb for saving: %s", strerror(errno));
        return KELVO_ERR;
    }

    rio rdb;
    rioInitWithFile(&rdb, fp);
    // Installed before the first write so that the header is part of the sum.
    if (server.rdb_checksum) rdb.update_sum = rioGenericUpdateChecksum;
    int error = 0;
    if (rdbSaveRio(&rdb, &error) == KELVO_ERR) {
        // The error path reports errno, so the value noted at the failing write is put back first.
        errno = error;
        goto werr;
    }
    /* Nothing replaces the old file until the new one is complete and on disk. */
    if (fflush(fp) == EOF) goto werr;
    // fflush has only passed stdio's buffer to the kernel; fsync makes the kernel write it out, so
    // the two cannot be swapped.
    if (fsync(fileno(fp)) == -1) goto werr;
    if (fclose(fp) == EOF) {
        // The stream is gone even when fclose reports an error, so the pointer is cleared to stop
        // the error path from closing it again.
        fp = nullptr;
        goto werr;
    }
    fp = nullptr;

    if (rename(tmpfile, filename) == -1) {
        kelvoLog(KELVO_WARNING, "Error moving temp DB file on the final destination: %s",
                 strerror(errno));
        unlink(tmpfile);
        return KELVO_ERR;
    }
    kelvoLog(KELVO_NOTICE, "DB saved on disk");
    // In a background save these assignments change only the child's copy of the state; the parent
    // makes its own in backgroundSaveDoneHandler.
    server.dirty = 0;
    server.lastsave = time(nullptr);
    server.lastbgsave_status = KELVO_OK;
    return KELVO_OK;

werr : {
    // fclose and unlink may overwrite errno, so it is kept for the log line.
    int saved = errno;
    if (fp) fclose(fp);
    unlink(tmpfile);
    kelvoLog(KELVO_WARNING, "Write error saving DB on disk: %s", strerror(saved));
    return KELVO_ERR;
}
}

// Forks a child that writes memory as it stood at the fork while the parent carries on. KELVO_OK
// means only that the child started; the outcome arrives later through backgroundSaveDoneHandler.
// A save already running gives KELVO_ERR.
int rdbSaveBackground(const char *filename) {
    if (server.rdb_child_pid != -1) return KELVO_ERR;

    // Remembers how many changes the snapshot will include, so that those made while the child
    // runs still count as unsaved afterwards.
    server.dirty_before_bgsave = server.dirty;
    server.lastbgsave_try = time(nullptr);
    long long start = ustime();
    pid_t childpid = fork();
    if (childpid == 0) {
        closeListeningSockets(0);
        kelvoSetProcTitle("kelvo-rdb-bgsave");
        int retval = rdbSave(filename);
        if (retval == KELVO_OK) {
            // Pages shared with the parent are duplicated when either side writes to them, so the
            // child's private dirty memory shows what the save cost in extra memory.
            size_t private_dirty = zmalloc_get_private_dirty();
            if (private_dirty) {
                kelvoLog(KELVO_NOTICE, "RDB: %zu MB of memory used by copy-on-write",
                         private_dirty / (1024 * 1024));
            }
        }
        // The exit status is the only result passed back here, since the child's memory is
        // separate: 0 for success, 1 for failure.
        exitFromChild(retval == KELVO_OK ? 0 : 1);
    }
    // Measures the fork call as the parent sees it, in the microseconds of ustime, and is recorded
    // for a failed fork too.
    server.stat_fork_time = ustime() - start;
    if (childpid == -1) {
        kelvoLog(KELVO_WARNING, "Can't save in background: fork: %s", strerror(errno));
        return KELVO_ERR;
    }
    kelvoLog(KELVO_NOTICE, "Background saving started by pid %d", static_cast<int>(childpid));
    server.rdb_save_time_start = time(nullptr);
    server.rdb_child_pid = childpid;
    updateDictResizePolicy();
    return KELVO_OK;
}

// Builds the name with the same pattern as rdbSave, from the child's pid instead of the caller's
// own. The two formats have to change together.
void rdbRemoveTempFile(pid_t childpid) {
    char tmpfile[256];
    snprintf(tmpfile, sizeof(tmpfile), "temp-%d.rdb", static_cast<int>(childpid));
    unlink(tmpfile);
}

// Brings the parent's state up to date once the child has ended. bysignal is the number of the
// signal that killed it, or 0 if it exited by itself, in which case exitcode tells success from
// failure.
void backgroundSaveDoneHandler(int exitcode, int bysignal) {
    if (!bysignal && exitcode == 0) {
        kelvoLog(KELVO_NOTICE, "Background saving terminated with success");
        // Subtracts rather than clears: with 100 changes at the fork and 130 now, 30 are still
        // unsaved.
        server.dirty = server.dirty - server.dirty_before_bgsave;
        server.lastsave = time(nullptr);
        server.lastbgsave_status = KELVO_OK;
    } else if (!bysignal && exitcode != 0) {
        kelvoLog(KELVO_WARNING, "Background saving error");
        server.lastbgsave_status = KELVO_ERR;
    } else {
        kelvoLog(KELVO_WARNING, "Background saving terminated by signal %d", bysignal);
        // Only a killed child can leave its file behind, as a save that fails normally unlinks it
        // in rdbSave. This has to happen before rdb_child_pid is reset, because the file name is
        // built from it.
        rdbRemoveTempFile(server.rdb_child_pid);
        /* SIGUSR1 is how this server cancels a save it no longer needs: not a failure. */
        if (bysignal != SIGUSR1) server.lastbgsave_status = KELVO_ERR;
    }
    server.rdb_child_pid = -1;
    // The duration is taken before the start time is reset to -1 on the next line.
    server.rdb_save_time_last = time(nullptr) - server.rdb_save_time_start;
    server.rdb_save_time_start = -1;
    updateSlavesWaitingBgsave((!bysignal && exitcode == 0) ? KELVO_OK : KELVO_ERR);
}

void rdbCheckSavePoints() {
    // A save point fires when it has enough changes and more than its number of seconds has gone
    // by since the last save. With 10 changes and 300 seconds, 12 changes fire it at second 301
    // but not at 300. The first match starts the save and ends the loop, since one snapshot serves
    // all the points.
    for (int j = 0; j < server.saveparamslen; j++) {
        saveparam *sp = server.saveparams + j;
        /* After a failed save, wait before trying again, whatever the save point says. */
        if (server.dirty >= sp->changes && server.unixtime - server.lastsave > sp->seconds &&
            (server.unixtime - server.lastbgsave_try > 5 || server.lastbgsave_status == KELVO_OK)) {
            kelvoLog(KELVO_NOTICE, "%d changes in %d seconds. Saving...", sp->changes,
                     static_cast<int>(sp->seconds));
            rdbSaveBackground(server.rdb_filename);
            break;
        }
    }
}

/* ---------------------------------------------------------------------------------------
 * Loading */

void startLoading(FILE *fp) {
    struct stat sb;
    server.loading = 1;
    server.loading_start_time = time(nullptr);
    server.loading_loaded_bytes = 0;
    if (fstat(fileno(fp), &sb) == -1)
        server.loading_total_bytes = 1; /* unknown: avoid dividing by zero */
    else
        server.loading_total_bytes = sb.st_size;
}

void loadingProgress(off_t pos) {
    server.loading_loaded_bytes = pos;
    // Memory grows as the data set is rebuilt, so the peak is sampled at each progress step.
    if (server.stat_peak_memory < zmalloc_used_memory())
        server.stat_peak_memory = zmalloc_used_memory();
}

void stopLoading() {
    server.loading = 0;
}

/* The stream's block callback while a file loads: the checksum, and a turn of the event loop
 * every interval so that clients get the loading error instead of waiting. */
static void rdbLoadProgressCallback(rio *r, const void *buf, size_t len) {
    // The sum comes first and covers every block, whether or not this one also triggers a progress
    // step.
    if (server.rdb_checksum) rioGenericUpdateChecksum(r, buf, len);
    uint64_t interval = static_cast<uint64_t>(server.loading_process_events_interval_bytes);
    // Fires when this block carries the count across a multiple of the interval. With an interval
    // of 1000, going from 950 to 1050 changes the quotient from 0 to 1 and fires; going from 1050
    // to 1150 does not. An interval of 0 turns the event handling off and avoids a division by
    // zero.
    if (interval && (r->processed + len) / interval > r->processed / interval) {
        loadingProgress(static_cast<off_t>(r->processed + len));
        processEventsWhileBlocked();
    }
}

// Reads a whole snapshot into the server's databases. Entries are added as they are read, so a
// failure part of the way leaves the earlier ones in place. Damage inside the stream is reported
// as RDB_LOAD_SHORT_READ, even where the bytes were there but wrong; the trace gives the precise
// reason.
rdbLoadResult rdbLoadRio(rio *rdb, int *rdbverp, rdbLoadTrace *trace) {
    char buf[16];
    robj *key = nullptr;
    /* Notes where and why the load stopped; the failed entry's key goes with it. */
    auto fail = [&](rdbLoadResult res, const char *reason) {
        // The key text is copied before the reference is dropped, so the trace owns its copy and
        // the caller has to free it, as rdbLoad does.
        if (trace) {
            trace->reason = reason;
            if (key && trace->key == nullptr) trace->key = sdsdup(static_cast<sds>(key->ptr));
        }
        if (key) decrRefCount(key);
        return res;
    };
    // A callback the caller has already installed is kept; rdbLoad's own both sums and reports
    // progress. This precedes the first read because the header counts towards the checksum.
    if (rdb->update_sum == nullptr && server.rdb_checksum)
        rdb->update_sum = rioGenericUpdateChecksum;
    if (rioReadRaw(rdb, buf, 9) == 0)
        return fail(RDB_LOAD_SHORT_READ, "the file ends in its header");
    buf[9] = '\0';
    if (memcmp(buf, "KELVO", 5) != 0) return fail(RDB_LOAD_BAD_SIGNATURE, "not a snapshot file");
    int rdbver = atoi(buf + 5);
    if (rdbverp) *rdbverp = rdbver;
    if (rdbver < 1 || rdbver > KELVO_RDB_VERSION)
        return fail(RDB_LOAD_BAD_VERSION, "unsupported format version");

    kelvoDb *db = server.db;
    long long now = mstime();
    while (true) {
        long long expiretime = -1;
        // Noted at the start of an entry, so an error is placed where the damaged entry begins
        // rather than where reading stopped.
        if (trace) trace->offset = rdb->processed;
        int type = rdbLoadType(rdb);
        if (type == -1) return fail(RDB_LOAD_SHORT_READ, "the file ends before its end marker");
        // An expiry is a prefix: the type of the entry it belongs to follows directly, so type is
        // read again before the tests below.
        if (type == KELVO_RDB_OPCODE_EXPIRETIME_MS) {
            if ((expiretime = rdbLoadMillisecondTime(rdb)) == -1 || (type = rdbLoadType(rdb)) == -1)
                return fail(RDB_LOAD_SHORT_READ, "unreadable expire time");
        } else if (type == KELVO_RDB_OPCODE_EXPIRETIME) {
            time_t t = rdbLoadTime(rdb);
            if (t == -1) return fail(RDB_LOAD_SHORT_READ, "unreadable expire time");
            // Older files store seconds; the rest of the loop works in milliseconds, so 100
            // becomes 100000.
            expiretime = static_cast<long long>(t) * 1000;
            if ((type = rdbLoadType(rdb)) == -1)
                return fail(RDB_LOAD_SHORT_READ, "unreadable expire time");
        }
        if (type == KELVO_RDB_OPCODE_EOF) break;
        if (type == KELVO_RDB_OPCODE_SELECTDB) {
            uint32_t dbid = rdbLoadLen(rdb, nullptr);
            if (dbid == KELVO_RDB_LENERR)
                return fail(RDB_LOAD_SHORT_READ, "unreadable database number");
            if (dbid >= static_cast<uint32_t>(server.dbnum))
                return fail(RDB_LOAD_BAD_DBID, "database number beyond the configured databases");
            // Entries go to this database until another select opcode appears. Before the first
            // one they go to database 0.
            db = server.db + dbid;
            continue;
        }
        if (!rdbIsObjectType(type)) return fail(RDB_LOAD_SHORT_READ, "unknown value type");
        key = rdbLoadStringObject(rdb);
        if (key == nullptr) return fail(RDB_LOAD_SHORT_READ, "unreadable key");
        robj *val = rdbLoadObject(type, rdb);
        if (val == nullptr) return fail(RDB_LOAD_SHORT_READ, "damaged or truncated value");
        /* A key stored twice is damage too: the keyspace assumes each key is added once. */
        if (dictFind(db->dict, key->ptr) != nullptr) {
            decrRefCount(val);
            return fail(RDB_LOAD_SHORT_READ, "a key stored twice");
        }
        /* A master drops what has expired; a slave keeps it until its master says so. */
        if (server.masterhost == nullptr && expiretime != -1 && expiretime < now) {
            if (trace) trace->expired++;
            decrRefCount(key);
            decrRefCount(val);
            // The reference is gone, so the pointer is cleared; a later call to fail would
            // otherwise release it a second time.
            key = nullptr;
            continue;
        }
        // The value's reference passes to the database, so val is not released afterwards. The key
        // is still needed for setExpire, and only then is the loader's own reference to it
        // dropped.
        dbAdd(db, key, val);
        if (expiretime != -1) setExpire(db, key, expiretime);
        decrRefCount(key);
        key = nullptr;
    }
    if (trace) trace->offset = rdb->processed;
    // Files below version 5 end at the end marker. With checksums turned off, the trailing 8 bytes
    // are simply left unread.
    if (rdbver >= 5 && server.rdb_checksum) {
        // Saved before the stored checksum is read, because reading those 8 bytes would add them
        // to the running sum.
        uint64_t expected = rdb->sum;
        unsigned char cbuf[8];
        if (rioReadRaw(rdb, cbuf, 8) == 0)
            return fail(RDB_LOAD_SHORT_READ, "the file ends in its checksum");
        uint64_t cksum = rdbGetLE(cbuf, 8);
        if (cksum == 0) {
            kelvoLog(KELVO_WARNING,
                     "RDB file was saved with checksum disabled: no check performed.");
        } else if (cksum != expected) {
            return fail(RDB_LOAD_BAD_CHECKSUM, "the CRC-64 does not match the contents");
        }
    }
    return RDB_LOAD_OK;
}

/* The line after a load error's own: where the file went wrong and the tool that says more. */
static void rdbLogWhere(const char *filename, const rdbLoadTrace &trace) {
    kelvoLog(KELVO_WARNING, "RDB file %s, byte offset %llu: run 'kelvo-check-rdb %s' for details",
             filename, static_cast<unsigned long long>(trace.offset), filename);
}

// Returns KELVO_OK, or KELVO_ERR with errno set when the file cannot be opened or its header is
// refused. Those failures come before any key is added. Any other failure ends the process, since
// the databases may by then hold part of the file.
int rdbLoad(const char *filename) {
    FILE *fp = fopen(filename, "r");
    if (!fp) return KELVO_ERR; /* errno says why */

    rio rdb;
    rioInitWithFile(&rdb, fp);
    // Set before rdbLoadRio runs, which would otherwise install the plain checksum function and
    // leave clients without progress steps.
    rdb.update_sum = rdbLoadProgressCallback;
    rdb.chunk_limit = static_cast<uint64_t>(server.loading_process_events_interval_bytes);
    startLoading(fp);
    int rdbver = 0;
    rdbLoadTrace trace;
    rdbLoadResult res = rdbLoadRio(&rdb, &rdbver, &trace);
    // The log lines below use only the offset, so the copied key can be freed straight away.
    sdsfree(trace.key);
    switch (res) {
    case RDB_LOAD_OK:
        fclose(fp);
        stopLoading();
        return KELVO_OK;
    case RDB_LOAD_BAD_SIGNATURE:
        fclose(fp);
        stopLoading();
        kelvoLog(KELVO_WARNING, "Wrong signature trying to load DB from file");
        // Assigned last, because closing the file and logging may change errno.
        errno = EINVAL;
        return KELVO_ERR;
    case RDB_LOAD_BAD_VERSION:
        fclose(fp);
        stopLoading();
        kelvoLog(KELVO_WARNING, "Can't handle RDB format version %d", rdbver);
        errno = EINVAL;
        return KELVO_ERR;
    case RDB_LOAD_BAD_DBID:
        kelvoLog(KELVO_WARNING,
                 "FATAL: Data file was created with a Kelvo server configured to handle more "
                 "than %d databases. Exiting\n",
                 server.dbnum);
        rdbLogWhere(filename, trace);
        exit(1);
    case RDB_LOAD_BAD_CHECKSUM:
        kelvoLog(KELVO_WARNING, "Wrong RDB checksum. Aborting now.");
        rdbLogWhere(filename, trace);
        exit(1);
    case RDB_LOAD_SHORT_READ:
        break;
    }
    kelvoLog(KELVO_WARNING, "Short read or OOM loading DB. Unrecoverable error, aborting now.");
    rdbLogWhere(filename, trace);
    exit(1);
}

/* ---------------------------------------------------------------------------------------
 * Commands */

void saveCommand(kelvoClient *c) {
    // A background child is already writing a snapshot to the same final name, so a second save is
    // refused.
    if (server.rdb_child_pid != -1) {
        addReplyError(c, "Background save already in progress");
        return;
    }
    // The save runs inside this call, so the reply is sent only once the file is in place or has
    // failed.
    if (rdbSave(server.rdb_filename) == KELVO_OK)
        addReply(c, shared.ok);
    else
        addReply(c, shared.err);
}

// Refuses to start while a snapshot child or a log-rewriting child is running, so at most one of
// them works at a time. The success reply says only that the child was forked.
void bgsaveCommand(kelvoClient *c) {
    if (server.rdb_child_pid != -1) {
        addReplyError(c, "Background save already in progress");
    } else if (server.aof_child_pid != -1) {
        addReplyError(c, "Can't BGSAVE while AOF log rewriting is in progress");
    } else if (rdbSaveBackground(server.rdb_filename) == KELVO_OK) {
        addReplyStatus(c, "Background saving started");
    } else {
        addReply(c, shared.err);
    }
}
