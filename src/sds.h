/* sds.h -- binary-safe, growable byte strings whose handle is also a C string.
 *
 * Layout of one allocation (the handle points at the content):
 *   header  len and free, each as wide as the type needs, then one type byte
 *   buf     len bytes of content (may hold NUL bytes)
 *   NUL     one byte, never counted in len
 *   spare   free bytes of room
 * The type byte sits right before the content, so the header is found from the handle. The
 * type is the narrowest that holds the capacity (len + free): 8-bit counts (a 3-byte header)
 * below 256, 16-bit (5 bytes) below 65536, 32-bit (9 bytes) otherwise. Most keys and values
 * are short: the narrow header lets a key of up to 12 bytes fit a 16-byte allocator block.
 * A string grows by doubling while the new length is under SDS_PREALLOC_LIMIT, then by
 * SDS_PREALLOC_LIMIT at a time, changing to a wider type when it must.
 *
 * Every call marked [[nodiscard]] may reallocate: the old handle is dead afterwards and the
 * returned one must be stored in its place. The in-place edits (sdsrange, sdstrim, sdsclear,
 * sdsIncrLen, the case mappings, sdsmapchars) never reallocate. Memory comes from zmalloc,
 * whose out-of-memory handler ends the process; the null results below only occur with a
 * handler that returns. A string belongs to one thread at a time. */
#ifndef KELVO_SDS_H
#define KELVO_SDS_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef char *sds;

constexpr unsigned char SDS_TYPE_8 = 0;
constexpr unsigned char SDS_TYPE_16 = 1;
constexpr unsigned char SDS_TYPE_32 = 2;
constexpr unsigned char SDS_TYPE_MASK = 3;

struct __attribute__((packed)) sdshdr8 {
    uint8_t len;
    uint8_t free;
    unsigned char flags; /* the type */
    char buf[];
};
struct __attribute__((packed)) sdshdr16 {
    uint16_t len;
    uint16_t free;
    unsigned char flags;
    char buf[];
};
struct __attribute__((packed)) sdshdr32 {
    uint32_t len;
    uint32_t free;
    unsigned char flags;
    char buf[];
};

constexpr size_t SDS_PREALLOC_LIMIT = 1024 * 1024;

template <typename H> inline const H *sdsHeaderOf(const char *s) {
    return reinterpret_cast<const H *>(s - sizeof(H));
}
inline unsigned char sdsType(const char *s) {
    return static_cast<unsigned char>(s[-1]) & SDS_TYPE_MASK;
}
/* Calls f with s's header, typed by the width of its counts. */
template <typename F> inline auto sdsVisitHeader(const char *s, F f) {
    switch (sdsType(s)) {
    case SDS_TYPE_8:
        return f(sdsHeaderOf<sdshdr8>(s));
    case SDS_TYPE_16:
        return f(sdsHeaderOf<sdshdr16>(s));
    default:
        return f(sdsHeaderOf<sdshdr32>(s));
    }
}
inline size_t sdslen(const char *s) {
    return sdsVisitHeader(s, [](const auto *h) -> size_t { return h->len; });
}
inline size_t sdsavail(const char *s) {
    return sdsVisitHeader(s, [](const auto *h) -> size_t { return h->free; });
}
/* Bytes of header before the content for a type: 3, 5 or 9. */
inline size_t sdsTypeHdrSize(unsigned char type) {
    constexpr size_t sizes[SDS_TYPE_MASK + 1] = {sizeof(sdshdr8), sizeof(sdshdr16),
                                                 sizeof(sdshdr32), sizeof(sdshdr32)};
    return sizes[type & SDS_TYPE_MASK];
}
inline size_t sdsHdrSize(const char *s) {
    return sdsTypeHdrSize(sdsType(s));
}

/* Constructors: len = n, free = 0. A null init zero-fills; a null cstr gives "". */
[[nodiscard]] sds sdsnewlen(const void *init, size_t initlen);
[[nodiscard]] sds sdsnew(const char *init);
[[nodiscard]] sds sdsempty();
/* A short string built in caller storage, for lookups that must not allocate: nullptr when
 * len or size do not allow it. Never freed, grown or kept past the storage's life. */
sds sdsInitInPlace(char *storage, size_t size, const char *init, size_t len);
[[nodiscard]] sds sdsdup(const char *s);
[[nodiscard]] sds sdsfromlonglong(long long value);
void sdsfree(sds s); /* null is ignored */

/* Length and capacity. */
void sdsupdatelen(sds s); /* len = strlen(s), the difference goes to free */
void sdsclear(sds s);     /* len 0, capacity kept */
/* Guarantees sdsavail >= addlen; len and content unchanged. */
[[nodiscard]] sds sdsMakeRoomFor(sds s, size_t addlen);
[[nodiscard]] sds sdsRemoveFreeSpace(sds s); /* reallocates to the exact size, free 0 */
size_t sdsAllocSize(const char *s);          /* header + len + free + 1 */
/* Moves incr bytes from free to len (negative: shortens) and writes the NUL at the new end.
 * incr greater than free is a fatal assertion. */
void sdsIncrLen(sds s, ssize_t incr);
/* Extends to n bytes with zeros; a shorter or equal n changes nothing. */
[[nodiscard]] sds sdsgrowzero(sds s, size_t len);

/* Appending and copying. */
[[nodiscard]] sds sdscatlen(sds s, const void *t, size_t len);
[[nodiscard]] sds sdscat(sds s, const char *t);
[[nodiscard]] sds sdscatsds(sds s, const char *t);
[[nodiscard]] sds sdscpylen(sds s, const char *t, size_t len);
[[nodiscard]] sds sdscpy(sds s, const char *t);
[[nodiscard]] sds sdscatvprintf(sds s, const char *fmt, va_list ap);
[[nodiscard]] sds sdscatprintf(sds s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Appends "..." with backslash escapes: \\ \" \n \r \t \a \b, printable ASCII as is, any
 * other byte as \xHH (lowercase). */
[[nodiscard]] sds sdscatrepr(sds s, const char *p, size_t len);
/* A new string: argv[0] sep argv[1] sep ... argv[argc-1]. */
[[nodiscard]] sds sdsjoin(char **argv, int argc, const char *sep);

/* In-place edits; the allocation never moves. */
sds sdstrim(sds s, const char *cset); /* strips bytes of cset from both ends; returns s */
/* Keeps the inclusive range [start, end]; negative indexes count from the end, indexes past
 * the end are clamped, an empty range leaves "". */
void sdsrange(sds s, ssize_t start, ssize_t end);
void sdstolower(sds s);
void sdstoupper(sds s);
/* Replaces each byte equal to from[j] by to[j] (first match, no chaining); returns s. */
sds sdsmapchars(sds s, const char *from, const char *to, size_t setlen);

/* memcmp over the shorter length, then the longer string is greater. Only the sign counts. */
int sdscmp(const char *s1, const char *s2);
/* Splits len bytes of s at every seplen-byte separator: n separators give n + 1 elements,
 * empty ones included. Null and *count 0 when seplen < 1 or len < 0; an empty array for
 * len 0. Free the result with sdsfreesplitres. */
[[nodiscard]] sds *sdssplitlen(const char *s, ssize_t len, const char *sep, int seplen, int *count);
/* Splits a line into arguments with "..." (escapes \xHH \n \r \t \b \a \<byte>) and '...'
 * (escape \') quoting. Null and *argc 0 on unbalanced quotes or a closing quote followed by
 * a non-space byte; a blank line gives an empty, non-null array. */
[[nodiscard]] sds *sdssplitargs(const char *line, int *argc);
void sdsfreesplitres(sds *tokens, int count); /* null is ignored */

#endif
