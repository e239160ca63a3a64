/* sds.h -- binary-safe, growable byte strings whose handle is also a C string.
 *
 * Layout of one allocation (the handle points at offset 8):
 *   offset  size  field
 *   0       4     len   int32, content bytes
 *   4       4     free  int32, spare bytes after the content
 *   8       len   buf   the content (may hold NUL bytes)
 *   8+len   1     NUL   never counted in len
 *   9+len   free  spare room
 * so the block is 8 + len + free + 1 bytes. A string grows by doubling while the new length
 * is under SDS_PREALLOC_LIMIT, then by SDS_PREALLOC_LIMIT at a time.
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

struct sdshdr {
    int32_t len;
    int32_t free;
    char buf[];
};

constexpr size_t SDS_PREALLOC_LIMIT = 1024 * 1024;

inline sdshdr *sdsHeader(const char *s) {
    return reinterpret_cast<sdshdr *>(const_cast<char *>(s) - sizeof(sdshdr));
}
inline size_t sdslen(const char *s) {
    return static_cast<size_t>(sdsHeader(s)->len);
}
inline size_t sdsavail(const char *s) {
    return static_cast<size_t>(sdsHeader(s)->free);
}

/* Constructors: len = n, free = 0. A null init zero-fills; a null cstr gives "". */
[[nodiscard]] sds sdsnewlen(const void *init, size_t initlen);
[[nodiscard]] sds sdsnew(const char *init);
[[nodiscard]] sds sdsempty();
[[nodiscard]] sds sdsdup(const char *s);
[[nodiscard]] sds sdsfromlonglong(long long value);
void sdsfree(sds s); /* null is ignored */

/* Length and capacity. */
void sdsupdatelen(sds s); /* len = strlen(s), the difference goes to free */
void sdsclear(sds s);     /* len 0, capacity kept */
/* Guarantees sdsavail >= addlen; len and content unchanged. */
[[nodiscard]] sds sdsMakeRoomFor(sds s, size_t addlen);
[[nodiscard]] sds sdsRemoveFreeSpace(sds s); /* reallocates to the exact size, free 0 */
size_t sdsAllocSize(const char *s);          /* 8 + len + free + 1 */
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
