/* sds.cpp -- dynamic strings. */
#include "sds.h"

#include "fatal.h"
#include "zmalloc.h"

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

// Builds and edits byte strings addressed by a pointer to their content, with the counts and a
// type byte stored just before it. Creation goes through sdsnewlen, growth through sdsMakeRoomFor
// and sdsResize, and count changes through sdsSetLens, which picks the field width from the type
// byte, so that byte must be written first. Appending functions reserve room, write the bytes,
// then update counts and terminator through the handle they got back. The splitters build arrays
// of such strings, which sdsfreesplitres releases. These assertions pin the packed header sizes
// that the pointer arithmetic between handle and block relies on.
static_assert(sizeof(sdshdr8) == 3 && offsetof(sdshdr8, buf) == 3);
static_assert(sizeof(sdshdr16) == 5 && offsetof(sdshdr16, buf) == 5);
static_assert(sizeof(sdshdr32) == 9 && offsetof(sdshdr32, buf) == 9);
static_assert(offsetof(sdshdr8, flags) == 2 && offsetof(sdshdr16, flags) == 4 &&
                  offsetof(sdshdr32, flags) == 8,
              "the type byte is the last of each header");

/* Diagnostics name this file as the rest of the system expects. */
static constexpr const char *SDS_FILE = "sds.c";

#define sdsAssert(e) kelvoAssertIn(SDS_FILE, e)

/* The widest counts are kept under 2^31 as they always were: a content plus spare room past
 * that would be a broken invariant, never a silent overflow. */
static constexpr size_t SDS_MAX_LEN = INT32_MAX;

/* The narrowest type whose counts hold a capacity (len + free) of cap bytes. */
static unsigned char sdsReqType(size_t cap) {
    // Both counts share one limit because free can later become len: a capacity of 255 still fits
    // 8-bit counts, while 256 needs the 16-bit header even if the content is short.
    if (cap < 256) return SDS_TYPE_8;
    if (cap < 65536) return SDS_TYPE_16;
    return SDS_TYPE_32;
}

/* Stores both counts; len + free never exceeds what the string's type was chosen for. */
static void sdsSetLens(sds s, size_t len, size_t free) {
    // The visitor reads the type byte at s[-1] to choose the header, so a fresh block must have
    // that byte set before this call. It hands out const headers, hence the const_cast below.
    sdsVisitHeader(s, [&](const auto *header) {
        using H = std::remove_cv_t<std::remove_pointer_t<decltype(header)>>;
        using Count = decltype(H::len);
        // Checked before the narrowing casts, which would otherwise drop high bits: with 8-bit
        // counts, len 200 and free 100 stop here instead of free room being misreported.
        sdsAssert(len + free <= std::numeric_limits<Count>::max());
        H *h = const_cast<H *>(header);
        h->len = static_cast<Count>(len);
        h->free = static_cast<Count>(free);
    });
}

/* A block for a string of the given type and capacity; the handle, with the type byte set. */
static sds sdsAllocate(unsigned char type, size_t cap, bool zeroed) {
    // The block holds header, cap bytes and one terminator byte that no count includes. Only the
    // type byte is written here, so with zeroed false the counts are garbage until the caller runs
    // sdsSetLens.
    size_t hdr = sdsTypeHdrSize(type);
    auto *sh = static_cast<char *>(zeroed ? zcalloc(hdr + cap + 1) : zmalloc(hdr + cap + 1));
    if (sh == nullptr) return nullptr;
    sds s = sh + hdr;
    s[-1] = static_cast<char>(type);
    return s;
}

sds sdsnewlen(const void *init, size_t initlen) {
    sdsAssert(initlen <= SDS_MAX_LEN);
    // A null init asks for a zeroed block, so the content needs no copy. The capacity equals
    // initlen, which is why free starts at 0 and the first append of a non-empty piece has to grow
    // the string.
    sds s = sdsAllocate(sdsReqType(initlen), initlen, init == nullptr);
    if (s == nullptr) return nullptr;
    sdsSetLens(s, initlen, 0);
    if (initlen && init) memcpy(s, init, initlen);
    s[initlen] = '\0';
    return s;
}

/* Moves s into a block of capacity cap (>= its length), of the type that capacity needs:
 * in place through zrealloc when the type stays, by copy when it changes. */
static sds sdsResize(sds s, size_t cap) {
    // The length is read first because the old block may be gone by the time the counts are stored
    // again.
    size_t len = sdslen(s);
    unsigned char oldtype = sdsType(s), newtype = sdsReqType(cap);
    size_t oldhdr = sdsTypeHdrSize(oldtype);
    // With the same type the content stays at the same offset, so the block can be resized as a
    // whole. A type change shifts the content, for example from offset 3 to 5, and so needs a
    // separate block.
    if (newtype == oldtype) {
        auto *sh = static_cast<char *>(zrealloc(s - oldhdr, oldhdr + cap + 1));
        if (sh == nullptr) return nullptr;
        s = sh + oldhdr;
    } else {
        sds n = sdsAllocate(newtype, cap, false);
        if (n == nullptr) return nullptr;
        // len + 1 carries the terminator along. The old block is freed only after the copy, so a
        // failed allocation above leaves s intact.
        memcpy(n, s, len + 1);
        zfree(s - oldhdr);
        s = n;
    }
    // Needed on both paths: the copied block has no counts yet, and the resized one still has its
    // old free.
    sdsSetLens(s, len, cap - len);
    return s;
}

sds sdsInitInPlace(char *storage, size_t size, const char *init, size_t len) {
    // The storage must hold the 3-byte header, the content and the terminator: 16 bytes of storage
    // take at most 12 bytes of content. Only the 8-bit type is built, so len may not exceed 255
    // however large the storage is.
    if (sdsReqType(len) != SDS_TYPE_8 || size < sizeof(sdshdr8) + len + 1) return nullptr;
    sds s = storage + sizeof(sdshdr8);
    s[-1] = static_cast<char>(SDS_TYPE_8);
    sdsSetLens(s, len, 0);
    memcpy(s, init, len);
    s[len] = '\0';
    return s;
}

sds sdsempty() {
    return sdsnewlen("", 0);
}

sds sdsnew(const char *init) {
    return sdsnewlen(init, init == nullptr ? 0 : strlen(init));
}

// Copies by stored length, so embedded NUL bytes survive; the duplicate gets no spare room even if
// s has some.
sds sdsdup(const char *s) {
    return sdsnewlen(s, sdslen(s));
}

void sdsfree(sds s) {
    if (s == nullptr) return;
    // The allocator knows the block by its start, so the handle is moved back over its header. The
    // type byte must therefore still be intact.
    zfree(s - sdsHdrSize(s));
}

sds sdsfromlonglong(long long value) {
    char buf[24]; /* 20 digits, a sign and room to spare */
    char *p = buf + sizeof(buf);
    /* Digits come from the unsigned magnitude so that LLONG_MIN has one. */
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    // Digits are written backwards from the end of buf, and do-while gives zero its single digit.
    // For -120, v is 120, the loop stores 0, 2, 1 from right to left, the sign follows, and p
    // marks 4 bytes.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) *--p = '-';
    return sdsnewlen(p, static_cast<size_t>(buf + sizeof(buf) - p));
}

// For callers that wrote a terminator into the content themselves. With len 10 and free 2, a NUL
// stored at index 4 gives len 4 and free 8. Content with embedded NULs is cut at the first one.
void sdsupdatelen(sds s) {
    size_t cap = sdslen(s) + sdsavail(s);
    size_t reallen = strlen(s);
    sdsSetLens(s, reallen, cap - reallen);
}

void sdsclear(sds s) {
    sdsSetLens(s, 0, sdslen(s) + sdsavail(s));
    s[0] = '\0';
}

sds sdsMakeRoomFor(sds s, size_t addlen) {
    if (sdsavail(s) >= addlen) return s;
    size_t len = sdslen(s);
    // Written as a subtraction so that a huge addlen cannot wrap the sum before it is checked.
    sdsAssert(addlen <= SDS_MAX_LEN - len);
    size_t newlen = len + addlen;
    // Over-allocates so that repeated appends seldom reallocate. A full string of 200 bytes that
    // needs 50 more gets capacity 500, which also moves it from the 8-bit to the 16-bit type.
    if (newlen < SDS_PREALLOC_LIMIT)
        newlen *= 2;
    else
        newlen += SDS_PREALLOC_LIMIT;
    if (newlen > SDS_MAX_LEN) newlen = SDS_MAX_LEN; /* still >= len + addlen */
    return sdsResize(s, newlen);
}

sds sdsRemoveFreeSpace(sds s) {
    // May also narrow the type: a length of 100 with capacity 400 goes from the 16-bit to the
    // 8-bit header by copy.
    return sdsResize(s, sdslen(s));
}

size_t sdsAllocSize(const char *s) {
    return sdsHdrSize(s) + sdslen(s) + sdsavail(s) + 1;
}

// Meant to follow a direct write into the spare room: reserve with sdsMakeRoomFor, write at s +
// sdslen(s), then call this with the number of bytes written. A negative incr may not remove more
// than len bytes.
void sdsIncrLen(sds s, ssize_t incr) {
    size_t len = sdslen(s), free = sdsavail(s);
    sdsAssert(incr >= 0 ? static_cast<size_t>(incr) <= free : static_cast<size_t>(-incr) <= len);
    sdsSetLens(s, len + incr, free - incr);
    s[len + incr] = '\0';
}

sds sdsgrowzero(sds s, size_t len) {
    size_t curlen = sdslen(s);
    if (len <= curlen) return s;
    s = sdsMakeRoomFor(s, len - curlen);
    if (s == nullptr) return nullptr;
    // Spare room can hold stale bytes, so it is cleared before it becomes content. Growing a full
    // 3-byte string to 10 clears indexes 3 to 10, and the doubled capacity of 20 leaves free at
    // 10.
    memset(s + curlen, 0, len - curlen + 1); /* the terminator too */
    size_t totlen = sdslen(s) + sdsavail(s);
    sdsSetLens(s, len, totlen - len);
    return s;
}

// Returns null when growth fails, without freeing s. The bytes at t must not lie inside s, since
// growth can release the old block before they are copied.
sds sdscatlen(sds s, const void *t, size_t len) {
    size_t curlen = sdslen(s);
    s = sdsMakeRoomFor(s, len);
    if (s == nullptr) return nullptr;
    memcpy(s + curlen, t, len);
    // sdsavail is read again through the new handle because growth changed it; the value held
    // before sdsMakeRoomFor would be too small.
    sdsSetLens(s, curlen + len, sdsavail(s) - len);
    s[curlen + len] = '\0';
    return s;
}

sds sdscat(sds s, const char *t) {
    return sdscatlen(s, t, strlen(t));
}

sds sdscatsds(sds s, const char *t) {
    return sdscatlen(s, t, sdslen(t));
}

sds sdscpylen(sds s, const char *t, size_t len) {
    size_t totlen = sdsavail(s) + sdslen(s);
    if (totlen < len) {
        // Reached only when the whole capacity is too small, so len exceeds the current length and
        // the subtraction cannot wrap.
        s = sdsMakeRoomFor(s, len - sdslen(s));
        if (s == nullptr) return nullptr;
        totlen = sdsavail(s) + sdslen(s);
    }
    memmove(s, t, len); /* t may point into s */
    s[len] = '\0';
    sdsSetLens(s, len, totlen - len);
    return s;
}

sds sdscpy(sds s, const char *t) {
    return sdscpylen(s, t, strlen(t));
}

sds sdscatvprintf(sds s, const char *fmt, va_list ap) {
    size_t buflen = 16;
    char *buf;
    for (;;) {
        buf = static_cast<char *>(zmalloc(buflen));
        if (buf == nullptr) return nullptr;
        /* A NUL that survives in the second-to-last byte proves the output was not cut. */
        buf[buflen - 2] = '\0';
        // vsnprintf consumes its va_list, so each retry with a doubled buffer needs a fresh copy
        // of ap.
        va_list cpy;
        va_copy(cpy, ap);
        vsnprintf(buf, buflen, fmt, cpy);
        va_end(cpy);
        // With 16 bytes, an output of 14 characters puts its terminator at index 14 and is
        // accepted. One of 15 would fit too, but it overwrites index 14 and costs another round.
        if (buf[buflen - 2] == '\0') break;
        zfree(buf);
        buflen *= 2;
    }
    // The formatted text is appended by strlen, so a NUL produced by the format ends what is
    // added.
    sds t = sdscat(s, buf);
    zfree(buf);
    return t;
}

sds sdscatprintf(sds s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds t = sdscatvprintf(s, fmt, ap);
    va_end(ap);
    return t;
}

// Runs by len and not to a NUL, so a zero byte comes out as \x00. The bytes a, newline and 1
// become "a\n\x01", 9 characters with the quotes. sdssplitargs decodes each of these escapes
// inside double quotes, so the output reads back as the same bytes.
sds sdscatrepr(sds s, const char *p, size_t len) {
    s = sdscatlen(s, "\"", 1);
    while (s != nullptr && len--) {
        auto c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '\\':
        case '"': {
            char esc[2] = {'\\', static_cast<char>(c)};
            s = sdscatlen(s, esc, 2);
            break;
        }
        case '\n':
            s = sdscatlen(s, "\\n", 2);
            break;
        case '\r':
            s = sdscatlen(s, "\\r", 2);
            break;
        case '\t':
            s = sdscatlen(s, "\\t", 2);
            break;
        case '\a':
            s = sdscatlen(s, "\\a", 2);
            break;
        case '\b':
            s = sdscatlen(s, "\\b", 2);
            break;
        default:
            if (c >= 0x20 && c <= 0x7e) { /* isprint in the C locale */
                char ch = static_cast<char>(c);
                s = sdscatlen(s, &ch, 1);
            } else {
                s = sdscatprintf(s, "\\x%02x", c);
            }
            break;
        }
    }
    if (s == nullptr) return nullptr;
    return sdscatlen(s, "\"", 1);
}

sds sdsjoin(char **argv, int argc, const char *sep) {
    sds join = sdsempty();
    // The null test stops the loop as soon as an append fails. Pieces are measured with strlen,
    // and an argc of 0 returns the empty string.
    for (int j = 0; join != nullptr && j < argc; j++) {
        join = sdscat(join, argv[j]);
        if (join != nullptr && j != argc - 1) join = sdscat(join, sep);
    }
    return join;
}

sds sdstrim(sds s, const char *cset) {
    size_t len = sdslen(s);
    /* A NUL byte of the content is not part of the C string cset. */
    auto inSet = [cset](char c) { return c != '\0' && strchr(cset, c) != nullptr; };
    size_t start = 0, end = len;
    // Both scans are bounded by each other, so a string made up only of cset bytes ends with start
    // equal to end and length 0. Trimming x from "xxabcxx" gives start 2, end 5 and length 3, and
    // 4 bytes move to free.
    while (start < end && inSet(s[start]))
        start++;
    while (end > start && inSet(s[end - 1]))
        end--;
    size_t newlen = end - start;
    if (start && newlen) memmove(s, s + start, newlen);
    s[newlen] = '\0';
    sdsSetLens(s, newlen, sdsavail(s) + (len - newlen));
    return s;
}

void sdsrange(sds s, ssize_t start, ssize_t end) {
    auto len = static_cast<ssize_t>(sdslen(s));
    if (len == 0) return;
    if (start < 0) {
        start = len + start;
        if (start < 0) start = 0;
    }
    if (end < 0) {
        end = len + end;
        if (end < 0) end = 0;
    }
    // Both ends are inclusive. On "hello", the range 1 to -2 resolves to 1 to 3 and keeps "ell".
    ssize_t newlen = (start > end) ? 0 : (end - start) + 1;
    if (newlen != 0) {
        // A start past the content leaves nothing. An end past it is pulled back and the length
        // recomputed: 2 to 100 on "hello" first gives 99, then end 4 and length 3.
        if (start >= len) {
            newlen = 0;
        } else if (end >= len) {
            end = len - 1;
            newlen = (start > end) ? 0 : (end - start) + 1;
        }
    }
    if (start && newlen) memmove(s, s + start, static_cast<size_t>(newlen));
    s[newlen] = '\0';
    sdsSetLens(s, static_cast<size_t>(newlen), sdsavail(s) + static_cast<size_t>(len - newlen));
}

// Uses the C library mapping of the current locale. The cast to unsigned char matters because
// tolower is undefined for negative values other than EOF, which a plain char can hold.
void sdstolower(sds s) {
    size_t len = sdslen(s);
    for (size_t j = 0; j < len; j++)
        s[j] = static_cast<char>(tolower(static_cast<unsigned char>(s[j])));
}

void sdstoupper(sds s) {
    size_t len = sdslen(s);
    for (size_t j = 0; j < len; j++)
        s[j] = static_cast<char>(toupper(static_cast<unsigned char>(s[j])));
}

sds sdsmapchars(sds s, const char *from, const char *to, size_t setlen) {
    size_t len = sdslen(s);
    for (size_t j = 0; j < len; j++) {
        for (size_t i = 0; i < setlen; i++) {
            if (s[j] == from[i]) {
                s[j] = to[i];
                // Stopping at the first match keeps a replaced byte from being mapped again: with
                // from "ab" and to "bc", an a becomes b and not c.
                break;
            }
        }
    }
    return s;
}

int sdscmp(const char *s1, const char *s2) {
    size_t l1 = sdslen(s1), l2 = sdslen(s2);
    size_t minlen = l1 < l2 ? l1 : l2;
    int cmp = memcmp(s1, s2, minlen);
    // Equal prefixes are decided by length: "ab" against "abc" gives 2 - 3 = -1. Lengths are
    // capped at INT32_MAX, so the difference fits an int.
    if (cmp == 0) return static_cast<int>(static_cast<ssize_t>(l1) - static_cast<ssize_t>(l2));
    return cmp;
}

// count must be the exact number of strings stored, since the loop frees from the last index down
// to 0 and then the array itself.
void sdsfreesplitres(sds *tokens, int count) {
    if (tokens == nullptr) return;
    while (count--)
        sdsfree(tokens[count]);
    zfree(tokens);
}

sds *sdssplitlen(const char *s, ssize_t len, const char *sep, int seplen, int *count) {
    *count = 0;
    if (seplen < 1 || len < 0) return nullptr;
    int elements = 0;
    size_t slots = 5;
    auto *tokens = static_cast<sds *>(zmalloc(sizeof(sds) * slots));
    if (tokens == nullptr) return nullptr;
    if (len == 0) return tokens;

    ssize_t start = 0;
    // The bound is the last position where a whole separator still fits, so memcmp stays inside s.
    for (ssize_t j = 0; j < len - (seplen - 1); j++) {
        /* Room for this element and the final one. */
        if (slots < static_cast<size_t>(elements) + 2) {
            slots *= 2;
            auto *newtokens = static_cast<sds *>(zrealloc(tokens, sizeof(sds) * slots));
            if (newtokens == nullptr) goto cleanup;
            tokens = newtokens;
        }
        if (seplen == 1 ? s[j] == sep[0] : memcmp(s + j, sep, static_cast<size_t>(seplen)) == 0) {
            tokens[elements] = sdsnewlen(s + start, static_cast<size_t>(j - start));
            if (tokens[elements] == nullptr) goto cleanup;
            elements++;
            // Matches do not overlap: "aaa" split by "aa" matches at 0, continues at 2 and yields
            // "" and "a".
            start = j + seplen;
            j = j + seplen - 1; /* the loop's increment steps past the separator */
        }
    }
    // The tail is stored even when empty, so "a," split by a comma gives "a" and "".
    tokens[elements] = sdsnewlen(s + start, static_cast<size_t>(len - start));
    if (tokens[elements] == nullptr) goto cleanup;
    elements++;
    *count = elements;
    return tokens;

cleanup:
    // elements is raised only after a string was created, so it counts exactly what must be freed.
    // After a failed zrealloc, tokens still names the old array.
    sdsfreesplitres(tokens, elements);
    *count = 0;
    return nullptr;
}

static bool sdsIsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that sdsIsHexDigit accepted; the last line takes anything else for an
// uppercase digit.
static int sdsHexDigitToInt(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

static bool sdsIsSpace(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Each outer round skips blanks, builds one argument in current and appends it to vector. Quotes
// may open in the middle of an argument, so a"b c" gives the single argument ab c. The caller owns
// the array and its strings.
sds *sdssplitargs(const char *line, int *argc) {
    const char *p = line;
    sds current = nullptr;
    sds *vector = nullptr;
    *argc = 0;
    for (;;) {
        while (*p && sdsIsSpace(*p))
            p++;
        if (*p == '\0') {
            // A blank line still returns an allocated array, since null is how callers recognise
            // an error.
            if (vector == nullptr) vector = static_cast<sds *>(zmalloc(sizeof(sds)));
            return vector;
        }
        bool inq = false;  /* inside "double quotes" */
        bool insq = false; /* inside 'single quotes' */
        bool done = false;
        current = sdsempty();
        if (current == nullptr) goto err;
        while (!done) {
            char c = 0;
            const char *piece = nullptr; /* what to append, when not c */
            if (inq) {
                // The tests run left to right and stop at a terminator, so nothing past the end of
                // line is read. \x41 gives 4 * 16 + 1 = 65. p moves by 3 to the last digit, and
                // the step at the bottom of the loop passes it. If the digits are not valid hex,
                // the next branch yields a plain x.
                if (p[0] == '\\' && p[1] == 'x' && sdsIsHexDigit(p[2]) && sdsIsHexDigit(p[3])) {
                    c = static_cast<char>(sdsHexDigitToInt(p[2]) * 16 + sdsHexDigitToInt(p[3]));
                    p += 3;
                    piece = &c;
                } else if (p[0] == '\\' && p[1]) {
                    p++;
                    switch (*p) {
                    case 'n':
                        c = '\n';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'b':
                        c = '\b';
                        break;
                    case 'a':
                        c = '\a';
                        break;
                    default:
                        c = *p;
                        break;
                    }
                    piece = &c;
                } else if (*p == '"') {
                    /* A closing quote must end the argument. */
                    if (p[1] && !sdsIsSpace(p[1])) goto err;
                    done = true;
                } else if (*p == '\0') {
                    goto err; /* unterminated quotes */
                } else {
                    c = *p;
                    piece = &c;
                }
            } else if (insq) {
                // Only \' is an escape here; any other backslash is kept as an ordinary byte.
                if (p[0] == '\\' && p[1] == '\'') {
                    p++;
                    c = '\'';
                    piece = &c;
                } else if (*p == '\'') {
                    if (p[1] && !sdsIsSpace(p[1])) goto err;
                    done = true;
                } else if (*p == '\0') {
                    goto err;
                } else {
                    c = *p;
                    piece = &c;
                }
            } else {
                switch (*p) {
                case ' ':
                case '\n':
                case '\r':
                case '\t':
                case '\0':
                    done = true;
                    break;
                case '"':
                    inq = true;
                    break;
                case '\'':
                    insq = true;
                    break;
                default:
                    c = *p;
                    piece = &c;
                    break;
                }
            }
            if (piece != nullptr) {
                current = sdscatlen(current, piece, 1);
                if (current == nullptr) goto err;
            }
            // Stays on the terminator so that the outer loop can see it and return; otherwise it
            // passes the byte just handled, be it content, quote or blank.
            if (*p) p++;
        }
        auto *newvector =
            static_cast<sds *>(zrealloc(vector, sizeof(sds) * (static_cast<size_t>(*argc) + 1)));
        if (newvector == nullptr) goto err;
        vector = newvector;
        vector[*argc] = current;
        // The array owns the string now. Clearing current keeps the error path from freeing it
        // twice.
        current = nullptr;
        (*argc)++;
    }

err:
    // *argc counts the finished arguments in vector, while current holds the unfinished one or
    // null, so both must be released.
    sdsfreesplitres(vector, *argc);
    sdsfree(current);
    *argc = 0;
    return nullptr;
}
