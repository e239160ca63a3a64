/* ziplist.cpp -- the ziplist block: encoding, decoding and in-place editing of entries. */
#include "ziplist.h"

#include "fatal.h"

#include <cstdint>
#include <cstring>

#include "endianconv.h"
#include "util.h"
#include "zmalloc.h"

/* Header, offset | size | field (little-endian):
 *   0 | 4 | total bytes, header and end byte included
 *   4 | 4 | offset of the last entry's first byte (ZIPLIST_HEADER_SIZE when empty)
 *   8 | 2 | entry count, saturating at ZIPLIST_LENGTH_UNKNOWN
 *  10 | … | entries, then ZIP_END */
static constexpr size_t ZIPLIST_BYTES_OFFSET = 0;
static constexpr size_t ZIPLIST_TAIL_OFFSET = 4;
static constexpr size_t ZIPLIST_LENGTH_OFFSET = 8;
static constexpr size_t ZIPLIST_HEADER_SIZE = 10;
static_assert(ZIPLIST_TAIL_OFFSET == ZIPLIST_BYTES_OFFSET + sizeof(uint32_t) &&
              ZIPLIST_LENGTH_OFFSET == ZIPLIST_TAIL_OFFSET + sizeof(uint32_t) &&
              ZIPLIST_HEADER_SIZE == ZIPLIST_LENGTH_OFFSET + sizeof(uint16_t));
static constexpr unsigned int ZIPLIST_LENGTH_UNKNOWN = UINT16_MAX;

static constexpr unsigned char ZIP_END = 0xFF;
/* A previous-entry length of ZIP_BIGLEN or more takes the 5-byte form: ZIP_BIGLEN then a u32. */
static constexpr unsigned char ZIP_BIGLEN = 0xFE;

/* String encodings are the two top bits of the first encoding byte; integer encodings are the
 * whole byte. */
static constexpr unsigned char ZIP_STR_MASK = 0xC0;
static constexpr unsigned char ZIP_STR_06B = 0x00;
static constexpr unsigned char ZIP_STR_14B = 0x40;
static constexpr unsigned char ZIP_STR_32B = 0x80;
static constexpr unsigned char ZIP_INT_16B = 0xC0;
static constexpr unsigned char ZIP_INT_32B = 0xD0;
static constexpr unsigned char ZIP_INT_64B = 0xE0;
static constexpr unsigned char ZIP_INT_24B = 0xF0;
static constexpr unsigned char ZIP_INT_8B = 0xFE;
/* Immediates: the encoding byte itself holds value + 1 in its low four bits. */
static constexpr unsigned char ZIP_INT_IMM_MIN = 0xF1;
static constexpr unsigned char ZIP_INT_IMM_MAX = 0xFD;
static constexpr unsigned char ZIP_INT_IMM_MASK = 0x0F;
static constexpr int64_t ZIP_INT_24B_MIN = -(int64_t{1} << 23);
static constexpr int64_t ZIP_INT_24B_MAX = (int64_t{1} << 23) - 1;
/* Longer texts never become integers: a canonical 64-bit integer has at most 20 characters. */
static constexpr unsigned int ZIP_INT_MAX_TEXT = 31;

/* Diagnostics name the module the way the rest of the server does. */
static constexpr char kZiplistFile[] = "ziplist.c";
/* Always compiled in: an illegal encoding in a trusted block means memory is already corrupt,
 * and carrying on would read and write through garbage lengths. */
#define ZIPLIST_ASSERT(e) kelvoAssertIn(kZiplistFile, e)
#define ZIPLIST_ASSERT_NOT_REACHED() kelvoAssertFailed("unknown encoding", kZiplistFile, __LINE__)

/* A decoded entry. */
struct zlentry {
    unsigned int prevrawlensize; /* 1 or 5 */
    unsigned int prevrawlen;     /* size of the entry before this one */
    unsigned int lensize;        /* encoding bytes: 1, 2 or 5 */
    unsigned int len;            /* string length, or integer payload size */
    unsigned int headersize;     /* prevrawlensize + lensize */
    unsigned char encoding;      /* ZIP_STR_* (top two bits) or the integer encoding byte */
    unsigned char *p;            /* first byte of the entry */
};

static uint32_t zipReadU32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return intrev32ifbe(v);
}
static void zipWriteU32(unsigned char *p, uint32_t v) {
    v = intrev32ifbe(v);
    memcpy(p, &v, sizeof(v));
}
static uint16_t zipReadU16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return intrev16ifbe(v);
}
static void zipWriteU16(unsigned char *p, uint16_t v) {
    v = intrev16ifbe(v);
    memcpy(p, &v, sizeof(v));
}

static uint32_t zlBytes(const unsigned char *zl) {
    return zipReadU32(zl + ZIPLIST_BYTES_OFFSET);
}
static void zlSetBytes(unsigned char *zl, size_t v) {
    zipWriteU32(zl + ZIPLIST_BYTES_OFFSET, static_cast<uint32_t>(v));
}
static uint32_t zlTail(const unsigned char *zl) {
    return zipReadU32(zl + ZIPLIST_TAIL_OFFSET);
}
static void zlSetTail(unsigned char *zl, size_t v) {
    zipWriteU32(zl + ZIPLIST_TAIL_OFFSET, static_cast<uint32_t>(v));
}
static unsigned int zlLength(const unsigned char *zl) {
    return zipReadU16(zl + ZIPLIST_LENGTH_OFFSET);
}
static void zlSetLength(unsigned char *zl, unsigned int v) {
    zipWriteU16(zl + ZIPLIST_LENGTH_OFFSET, static_cast<uint16_t>(v));
}
/* Adds incr to an exact count; a saturated count stays saturated until ziplistLen recounts. */
static void zlIncrLength(unsigned char *zl, int incr) {
    unsigned int len = zlLength(zl);
    if (len < ZIPLIST_LENGTH_UNKNOWN) zlSetLength(zl, static_cast<unsigned int>(int(len) + incr));
}
static unsigned char *zlHead(unsigned char *zl) {
    return zl + ZIPLIST_HEADER_SIZE;
}
static unsigned char *zlTailEntry(unsigned char *zl) {
    return zl + zlTail(zl);
}
static unsigned char *zlEnd(unsigned char *zl) {
    return zl + zlBytes(zl) - 1;
}

static bool zipIsStr(unsigned char encoding) {
    return (encoding & ZIP_STR_MASK) < ZIP_STR_MASK;
}

/* Payload size of an integer encoding; false for a byte that is no integer encoding. */
static bool zipIntSize(unsigned char encoding, unsigned int *size) {
    switch (encoding) {
    case ZIP_INT_8B:
        *size = 1;
        return true;
    case ZIP_INT_16B:
        *size = 2;
        return true;
    case ZIP_INT_24B:
        *size = 3;
        return true;
    case ZIP_INT_32B:
        *size = 4;
        return true;
    case ZIP_INT_64B:
        *size = 8;
        return true;
    default:
        if (encoding >= ZIP_INT_IMM_MIN && encoding <= ZIP_INT_IMM_MAX) {
            *size = 0;
            return true;
        }
        return false;
    }
}

/* Number of encoding bytes announced by the first one (1, 2 or 5), before any is read. */
static unsigned int zipEncodingSize(unsigned char first) {
    if ((first & ZIP_STR_MASK) == ZIP_STR_14B) return 2;
    if ((first & ZIP_STR_MASK) == ZIP_STR_32B) return 5;
    return 1;
}

/* Decodes the encoding at p (zipEncodingSize(p[0]) readable bytes). false, with nothing
 * written, when the first byte is no legal encoding. */
static bool zipDecodeEncoding(const unsigned char *p, unsigned char *encoding,
                              unsigned int *lensize, unsigned int *len) {
    unsigned char first = p[0];
    if (zipIsStr(first)) {
        *encoding = first & ZIP_STR_MASK;
        switch (*encoding) {
        case ZIP_STR_06B:
            *lensize = 1;
            *len = first & 0x3F;
            break;
        case ZIP_STR_14B:
            *lensize = 2;
            *len = (unsigned{first} & 0x3F) << 8 | p[1];
            break;
        default: /* any 10xxxxxx: 32-bit big-endian length */
            *lensize = 5;
            *len = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
            break;
        }
        return true;
    }
    if (!zipIntSize(first, len)) return false;
    *encoding = first;
    *lensize = 1;
    return true;
}

/* Size of the previous-length field an entry needs after an entry of len bytes. */
static unsigned int zipPrevLenSize(size_t len) {
    return len < ZIP_BIGLEN ? 1 : 5;
}

/* Reads the previous-length field at p, which must not be the end byte. */
static void zipDecodePrevlen(const unsigned char *p, unsigned int *prevlensize,
                             unsigned int *prevlen) {
    if (p[0] < ZIP_BIGLEN) {
        *prevlensize = 1;
        *prevlen = p[0];
    } else {
        *prevlensize = 5;
        *prevlen = zipReadU32(p + 1);
    }
}

/* Writes the previous-length field for len in its shortest form; returns its size. */
static unsigned int zipStorePrevEntryLength(unsigned char *p, size_t len) {
    if (len < ZIP_BIGLEN) {
        p[0] = static_cast<unsigned char>(len);
        return 1;
    }
    p[0] = ZIP_BIGLEN;
    zipWriteU32(p + 1, static_cast<uint32_t>(len));
    return 5;
}

/* The 5-byte form for any len: a field that is already 5 bytes is never shrunk in place. */
static void zipStorePrevEntryLengthLarge(unsigned char *p, size_t len) {
    p[0] = ZIP_BIGLEN;
    zipWriteU32(p + 1, static_cast<uint32_t>(len));
}

/* Encoding bytes for a new entry: the integer byte, or the shortest string-length form. */
static unsigned int zipEncodingLenSize(unsigned char encoding, size_t rawlen) {
    if (!zipIsStr(encoding)) return 1;
    if (rawlen <= 0x3F) return 1;
    if (rawlen <= 0x3FFF) return 2;
    return 5;
}

static unsigned int zipStoreEntryEncoding(unsigned char *p, unsigned char encoding, size_t rawlen) {
    if (!zipIsStr(encoding)) {
        p[0] = encoding;
        return 1;
    }
    if (rawlen <= 0x3F) {
        p[0] = static_cast<unsigned char>(ZIP_STR_06B | rawlen);
        return 1;
    }
    if (rawlen <= 0x3FFF) {
        p[0] = static_cast<unsigned char>(ZIP_STR_14B | (rawlen >> 8));
        p[1] = static_cast<unsigned char>(rawlen & 0xFF);
        return 2;
    }
    p[0] = ZIP_STR_32B;
    p[1] = static_cast<unsigned char>(rawlen >> 24);
    p[2] = static_cast<unsigned char>(rawlen >> 16);
    p[3] = static_cast<unsigned char>(rawlen >> 8);
    p[4] = static_cast<unsigned char>(rawlen);
    return 5;
}

/* The integer form of s: true with its value and narrowest encoding when s is a canonical
 * integer of 1-31 bytes. */
static bool zipTryEncoding(const unsigned char *s, unsigned int slen, long long *v,
                           unsigned char *encoding) {
    if (slen == 0 || slen > ZIP_INT_MAX_TEXT) return false;
    long long value;
    if (!string2ll(reinterpret_cast<const char *>(s), slen, &value)) return false;
    if (value >= 0 && value <= 12)
        *encoding = static_cast<unsigned char>(ZIP_INT_IMM_MIN + value);
    else if (value >= INT8_MIN && value <= INT8_MAX)
        *encoding = ZIP_INT_8B;
    else if (value >= INT16_MIN && value <= INT16_MAX)
        *encoding = ZIP_INT_16B;
    else if (value >= ZIP_INT_24B_MIN && value <= ZIP_INT_24B_MAX)
        *encoding = ZIP_INT_24B;
    else if (value >= INT32_MIN && value <= INT32_MAX)
        *encoding = ZIP_INT_32B;
    else
        *encoding = ZIP_INT_64B;
    *v = value;
    return true;
}

template <typename T> static void zipStoreLE(unsigned char *p, T v) {
    if constexpr (sizeof(T) == 2)
        memrev16ifbe(&v);
    else if constexpr (sizeof(T) == 4)
        memrev32ifbe(&v);
    else if constexpr (sizeof(T) == 8)
        memrev64ifbe(&v);
    memcpy(p, &v, sizeof(T));
}

template <typename T> static T zipLoadLE(const unsigned char *p) {
    T v;
    memcpy(&v, p, sizeof(T));
    if constexpr (sizeof(T) == 2)
        memrev16ifbe(&v);
    else if constexpr (sizeof(T) == 4)
        memrev32ifbe(&v);
    else if constexpr (sizeof(T) == 8)
        memrev64ifbe(&v);
    return v;
}

/* Writes the payload of value under an integer encoding that holds it. */
static void zipSaveInteger(unsigned char *p, int64_t value, unsigned char encoding) {
    switch (encoding) {
    case ZIP_INT_8B:
        p[0] = static_cast<unsigned char>(static_cast<int8_t>(value));
        break;
    case ZIP_INT_16B:
        zipStoreLE<int16_t>(p, static_cast<int16_t>(value));
        break;
    case ZIP_INT_24B: {
        uint32_t u = static_cast<uint32_t>(value);
        p[0] = static_cast<unsigned char>(u);
        p[1] = static_cast<unsigned char>(u >> 8);
        p[2] = static_cast<unsigned char>(u >> 16);
        break;
    }
    case ZIP_INT_32B:
        zipStoreLE<int32_t>(p, static_cast<int32_t>(value));
        break;
    case ZIP_INT_64B:
        zipStoreLE<int64_t>(p, value);
        break;
    default:
        /* an immediate lives in the encoding byte: no payload */
        if (encoding < ZIP_INT_IMM_MIN || encoding > ZIP_INT_IMM_MAX) ZIPLIST_ASSERT_NOT_REACHED();
        break;
    }
}

static int64_t zipLoadInteger(const unsigned char *p, unsigned char encoding) {
    switch (encoding) {
    case ZIP_INT_8B:
        return static_cast<int8_t>(p[0]);
    case ZIP_INT_16B:
        return zipLoadLE<int16_t>(p);
    case ZIP_INT_24B: {
        uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
        return static_cast<int32_t>(u << 8) >> 8; /* sign from the top bit of the third byte */
    }
    case ZIP_INT_32B:
        return zipLoadLE<int32_t>(p);
    case ZIP_INT_64B:
        return zipLoadLE<int64_t>(p);
    default:
        if (encoding < ZIP_INT_IMM_MIN || encoding > ZIP_INT_IMM_MAX) ZIPLIST_ASSERT_NOT_REACHED();
        return (encoding & ZIP_INT_IMM_MASK) - 1;
    }
}

static zlentry zipEntry(unsigned char *p) {
    zlentry e;
    zipDecodePrevlen(p, &e.prevrawlensize, &e.prevrawlen);
    if (!zipDecodeEncoding(p + e.prevrawlensize, &e.encoding, &e.lensize, &e.len))
        ZIPLIST_ASSERT_NOT_REACHED();
    e.headersize = e.prevrawlensize + e.lensize;
    e.p = p;
    return e;
}

static unsigned int zipRawEntryLength(const unsigned char *p) {
    unsigned int prevlensize, prevlen, lensize, len;
    unsigned char encoding;
    zipDecodePrevlen(p, &prevlensize, &prevlen);
    if (!zipDecodeEncoding(p + prevlensize, &encoding, &lensize, &len))
        ZIPLIST_ASSERT_NOT_REACHED();
    return prevlensize + lensize + len;
}

/* Growth of the previous-length field at p if it has to hold len: -4, 0 or +4. */
static int zipPrevLenByteDiff(const unsigned char *p, size_t len) {
    unsigned int prevlensize = p[0] < ZIP_BIGLEN ? 1 : 5;
    return static_cast<int>(zipPrevLenSize(len)) - static_cast<int>(prevlensize);
}

/* Total sizes are 32-bit fields: a block that would outgrow them is refused outright rather
 * than written with a wrapped size. */
[[nodiscard]] static unsigned char *ziplistResize(unsigned char *zl, size_t len) {
    ZIPLIST_ASSERT(len <= UINT32_MAX);
    zl = static_cast<unsigned char *>(zrealloc(zl, len));
    zlSetBytes(zl, len);
    zl[len - 1] = ZIP_END;
    return zl;
}

unsigned char *ziplistNew() {
    size_t bytes = ZIPLIST_HEADER_SIZE + 1;
    unsigned char *zl = static_cast<unsigned char *>(zmalloc(bytes));
    zlSetBytes(zl, bytes);
    zlSetTail(zl, ZIPLIST_HEADER_SIZE);
    zlSetLength(zl, 0);
    zl[bytes - 1] = ZIP_END;
    return zl;
}

/* The entry at p changed size: make the previous-length field of each following entry hold
 * its predecessor's new size. Fields only ever grow here, so the walk stops at the first
 * entry whose successor already fits. */
[[nodiscard]] static unsigned char *__ziplistCascadeUpdate(unsigned char *zl, unsigned char *p) {
    size_t curlen = zlBytes(zl);
    while (p[0] != ZIP_END) {
        zlentry cur = zipEntry(p);
        size_t rawlen = size_t{cur.headersize} + cur.len;
        unsigned int rawlensize = zipPrevLenSize(rawlen);
        if (p[rawlen] == ZIP_END) break;
        zlentry next = zipEntry(p + rawlen);
        if (next.prevrawlen == rawlen) break;

        if (next.prevrawlensize < rawlensize) {
            size_t offset = static_cast<size_t>(p - zl);
            size_t extra = rawlensize - next.prevrawlensize;
            zl = ziplistResize(zl, curlen + extra);
            p = zl + offset;
            unsigned char *np = p + rawlen;
            size_t noffset = offset + rawlen;
            /* The tail entry's own start does not move when its field grows. */
            if (zlTail(zl) != noffset) zlSetTail(zl, zlTail(zl) + extra);
            memmove(np + rawlensize, np + next.prevrawlensize,
                    curlen - noffset - next.prevrawlensize - 1);
            zipStorePrevEntryLength(np, rawlen);
            curlen += extra;
            p += rawlen; /* the grown entry may now be too big for its successor's field */
        } else {
            if (next.prevrawlensize > rawlensize)
                zipStorePrevEntryLengthLarge(p + rawlen, rawlen);
            else
                zipStorePrevEntryLength(p + rawlen, rawlen);
            break;
        }
    }
    return zl;
}

/* Deletes up to num entries from p on. */
[[nodiscard]] static unsigned char *__ziplistDelete(unsigned char *zl, unsigned char *p,
                                                    unsigned int num) {
    zlentry first = zipEntry(p);
    unsigned int deleted = 0;
    while (p[0] != ZIP_END && deleted < num) {
        p += zipRawEntryLength(p);
        deleted++;
    }
    size_t totlen = static_cast<size_t>(p - first.p);
    if (totlen == 0) return zl;

    size_t curlen = zlBytes(zl);
    int nextdiff = 0;
    if (p[0] != ZIP_END) {
        /* The following entry now follows first's predecessor. When its field must grow, the
         * extra bytes come out of the deleted entries, which are at least that large. */
        nextdiff = zipPrevLenByteDiff(p, first.prevrawlen);
        p -= nextdiff;
        zipStorePrevEntryLength(p, first.prevrawlen);
        zlSetTail(zl, zlTail(zl) - totlen);
        zlentry tail = zipEntry(p);
        if (p[tail.headersize + tail.len] != ZIP_END) zlSetTail(zl, zlTail(zl) + nextdiff);
        memmove(first.p, p, curlen - static_cast<size_t>(p - zl) - 1);
    } else {
        /* The range ran to the end: the entry before it, if any, is the new tail. */
        zlSetTail(zl, static_cast<size_t>(first.p - zl) - first.prevrawlen);
    }

    size_t offset = static_cast<size_t>(first.p - zl);
    zl = ziplistResize(zl, curlen - totlen + nextdiff);
    zlIncrLength(zl, -static_cast<int>(deleted));
    p = zl + offset;
    if (nextdiff != 0) zl = __ziplistCascadeUpdate(zl, p);
    return zl;
}

/* Inserts s before the entry (or the end byte) at p. */
[[nodiscard]] static unsigned char *__ziplistInsert(unsigned char *zl, unsigned char *p,
                                                    const unsigned char *s, unsigned int slen) {
    size_t curlen = zlBytes(zl);
    unsigned int prevlensize, prevlen = 0;
    if (p[0] != ZIP_END) {
        zipDecodePrevlen(p, &prevlensize, &prevlen);
    } else {
        unsigned char *ptail = zlTailEntry(zl);
        if (ptail[0] != ZIP_END) prevlen = zipRawEntryLength(ptail);
    }

    long long value = 0;
    unsigned char encoding = ZIP_STR_06B;
    size_t reqlen;
    if (zipTryEncoding(s, slen, &value, &encoding)) {
        unsigned int intsize = 0;
        zipIntSize(encoding, &intsize);
        reqlen = intsize;
    } else {
        reqlen = slen;
    }
    reqlen += zipPrevLenSize(prevlen);
    reqlen += zipEncodingLenSize(encoding, slen);

    /* p's previous-length field must now hold reqlen: it may grow or shrink by 4 bytes. */
    bool append = p[0] == ZIP_END;
    int nextdiff = append ? 0 : zipPrevLenByteDiff(p, reqlen);
    size_t offset = static_cast<size_t>(p - zl);
    size_t newlen = curlen + reqlen + nextdiff; /* checked against 32 bits by ziplistResize */

    /* Bytes move toward the end when the block grows, so it grows first; when it shrinks
     * (a small entry before a 5-byte field that becomes 1 byte), they move before the block is
     * cut, or the cut would drop bytes that are still to be moved. */
    if (newlen >= curlen) {
        zl = ziplistResize(zl, newlen);
        p = zl + offset;
    }
    if (!append) {
        /* Copy from nextdiff bytes before p's entry so that its field lands with the size
         * it needs at p + reqlen; the bytes read before p are overwritten just below. */
        memmove(p + reqlen, p - nextdiff, curlen - offset - 1 + nextdiff);
        zipStorePrevEntryLength(p + reqlen, reqlen);
        zlSetTail(zl, zlTail(zl) + reqlen);
        zlentry tail = zipEntry(p + reqlen);
        if (p[reqlen + tail.headersize + tail.len] != ZIP_END) zlSetTail(zl, zlTail(zl) + nextdiff);
    } else {
        zlSetTail(zl, offset);
    }
    if (newlen < curlen) {
        zl = ziplistResize(zl, newlen);
        p = zl + offset;
    }

    if (nextdiff != 0) {
        zl = __ziplistCascadeUpdate(zl, p + reqlen);
        p = zl + offset;
    }

    p += zipStorePrevEntryLength(p, prevlen);
    p += zipStoreEntryEncoding(p, encoding, slen);
    if (zipIsStr(encoding))
        memcpy(p, s, slen);
    else
        zipSaveInteger(p, value, encoding);
    zlIncrLength(zl, 1);
    return zl;
}

unsigned char *ziplistPush(unsigned char *zl, const unsigned char *s, unsigned int slen,
                           int where) {
    unsigned char *p = where == ZIPLIST_HEAD ? zlHead(zl) : zlEnd(zl);
    return __ziplistInsert(zl, p, s, slen);
}

unsigned char *ziplistIndex(unsigned char *zl, int index) {
    unsigned char *p;
    if (index < 0) {
        /* Steps back from the tail: -1 is the tail itself. */
        long long steps = -static_cast<long long>(index) - 1;
        p = zlTailEntry(zl);
        if (p[0] == ZIP_END) return nullptr;
        unsigned int prevlensize, prevlen;
        zipDecodePrevlen(p, &prevlensize, &prevlen);
        while (steps > 0 && prevlen > 0) {
            p -= prevlen;
            zipDecodePrevlen(p, &prevlensize, &prevlen);
            steps--;
        }
        return steps > 0 ? nullptr : p;
    }
    p = zlHead(zl);
    while (p[0] != ZIP_END && index > 0) {
        p += zipRawEntryLength(p);
        index--;
    }
    return p[0] == ZIP_END ? nullptr : p;
}

unsigned char *ziplistNext(unsigned char *zl, unsigned char *p) {
    (void)zl;
    if (p[0] == ZIP_END) return nullptr;
    p += zipRawEntryLength(p);
    return p[0] == ZIP_END ? nullptr : p;
}

unsigned char *ziplistPrev(unsigned char *zl, unsigned char *p) {
    if (p[0] == ZIP_END) {
        p = zlTailEntry(zl);
        return p[0] == ZIP_END ? nullptr : p;
    }
    if (p == zlHead(zl)) return nullptr;
    zlentry entry = zipEntry(p);
    ZIPLIST_ASSERT(entry.prevrawlen > 0);
    return p - entry.prevrawlen;
}

unsigned int ziplistGet(unsigned char *p, unsigned char **sval, unsigned int *slen,
                        long long *lval) {
    if (p == nullptr || p[0] == ZIP_END) return 0;
    if (sval) *sval = nullptr;
    zlentry entry = zipEntry(p);
    if (zipIsStr(entry.encoding)) {
        if (sval) {
            *sval = p + entry.headersize;
            if (slen) *slen = entry.len;
        }
    } else if (lval) {
        *lval = zipLoadInteger(p + entry.headersize, entry.encoding);
    }
    return 1;
}

unsigned char *ziplistInsert(unsigned char *zl, unsigned char *p, const unsigned char *s,
                             unsigned int slen) {
    return __ziplistInsert(zl, p, s, slen);
}

unsigned char *ziplistDelete(unsigned char *zl, unsigned char **p) {
    size_t offset = static_cast<size_t>(*p - zl);
    zl = __ziplistDelete(zl, *p, 1);
    *p = zl + offset;
    return zl;
}

unsigned char *ziplistDeleteRange(unsigned char *zl, int index, unsigned int num) {
    unsigned char *p = ziplistIndex(zl, index);
    return p == nullptr ? zl : __ziplistDelete(zl, p, num);
}

unsigned int ziplistCompare(unsigned char *p, const unsigned char *s, unsigned int slen) {
    if (p[0] == ZIP_END) return 0;
    zlentry entry = zipEntry(p);
    if (zipIsStr(entry.encoding))
        return entry.len == slen && memcmp(p + entry.headersize, s, slen) == 0;
    long long sval;
    unsigned char sencoding;
    if (!zipTryEncoding(s, slen, &sval, &sencoding)) return 0;
    return zipLoadInteger(p + entry.headersize, entry.encoding) == sval;
}

unsigned char *ziplistFind(unsigned char *p, const unsigned char *vstr, unsigned int vlen,
                           unsigned int skip) {
    unsigned int skipcnt = 0;
    /* vstr's integer form is worked out at the first integer entry met, and only once. */
    enum { VINT_UNKNOWN, VINT_NONE, VINT_SOME } vint = VINT_UNKNOWN;
    long long vll = 0;
    while (p[0] != ZIP_END) {
        unsigned int prevlensize, prevlen, lensize, len;
        unsigned char encoding;
        zipDecodePrevlen(p, &prevlensize, &prevlen);
        if (!zipDecodeEncoding(p + prevlensize, &encoding, &lensize, &len))
            ZIPLIST_ASSERT_NOT_REACHED();
        unsigned char *q = p + prevlensize + lensize;
        if (skipcnt == 0) {
            if (zipIsStr(encoding)) {
                if (len == vlen && memcmp(q, vstr, vlen) == 0) return p;
            } else {
                if (vint == VINT_UNKNOWN) {
                    unsigned char venc;
                    vint = zipTryEncoding(vstr, vlen, &vll, &venc) ? VINT_SOME : VINT_NONE;
                }
                if (vint == VINT_SOME && zipLoadInteger(q, encoding) == vll) return p;
            }
            skipcnt = skip;
        } else {
            skipcnt--;
        }
        p = q + len;
    }
    return nullptr;
}

unsigned int ziplistLen(unsigned char *zl) {
    unsigned int len = zlLength(zl);
    if (len < ZIPLIST_LENGTH_UNKNOWN) return len;
    len = 0;
    for (unsigned char *p = zlHead(zl); p[0] != ZIP_END; p += zipRawEntryLength(p))
        len++;
    if (len < ZIPLIST_LENGTH_UNKNOWN) zlSetLength(zl, len);
    return len;
}

size_t ziplistBlobLen(const unsigned char *zl) {
    return zlBytes(zl);
}

int ziplistValidateIntegrity(const unsigned char *zl, size_t size) {
    if (size < ZIPLIST_HEADER_SIZE + 1 || size > UINT32_MAX) return 0;
    if (zlBytes(zl) != size || zl[size - 1] != ZIP_END) return 0;

    const size_t end = size - 1;
    size_t pos = ZIPLIST_HEADER_SIZE;
    size_t last = ZIPLIST_HEADER_SIZE; /* where an empty block's tail offset points */
    size_t prevraw = 0;
    size_t count = 0;
    /* Every read below is preceded by a check that it stays before the end byte, using only
     * sizes already proven to lie inside the block. */
    while (pos < end) {
        size_t avail = end - pos;
        if (zl[pos] == ZIP_END) return 0; /* an end byte before the end */
        unsigned int prevlensize = zl[pos] < ZIP_BIGLEN ? 1 : 5;
        if (prevlensize + 1 > avail) return 0; /* room for the field and an encoding byte */
        unsigned int prevlen;
        zipDecodePrevlen(zl + pos, &prevlensize, &prevlen);
        if (prevlen != prevraw) return 0;

        const unsigned char *enc = zl + pos + prevlensize;
        if (prevlensize + zipEncodingSize(enc[0]) > avail) return 0;
        unsigned char encoding;
        unsigned int lensize, len;
        if (!zipDecodeEncoding(enc, &encoding, &lensize, &len)) return 0;
        size_t raw = size_t{prevlensize} + lensize + len;
        if (raw > avail) return 0;

        last = pos;
        prevraw = raw;
        pos += raw;
        count++;
    }
    if (zlTail(zl) != last) return 0;
    /* A saturated count is legal with any number of entries: deletions leave it saturated
     * until ziplistLen recounts. */
    unsigned int len = zlLength(zl);
    if (len != ZIPLIST_LENGTH_UNKNOWN && len != count) return 0;
    return 1;
}
