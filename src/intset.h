/* intset.h -- a set of signed integers kept as one sorted, exact-size blob.
 *
 * Layout, little-endian on every host: 0 u32 encoding (2, 4 or 8) | 4 u32 length |
 * 8 `length` elements of `encoding` bytes, strictly ascending. The blob is the whole value:
 * a snapshot writes its intsetBlobLen() bytes verbatim and reads them back the same way.
 *
 * A call that changes the blob reallocates it to its exact new size, so it may move: store
 * the returned pointer in place of the old one. The width grows to fit the widest member
 * ever added and never shrinks. The blob is allocated with zmalloc and released with zfree.
 * Main thread only (a forked child may read it). */
#ifndef KELVO_INTSET_H
#define KELVO_INTSET_H

#include <cstddef>
#include <cstdint>

/* Element widths, in bytes, as the `encoding` field stores them. */
constexpr uint32_t INTSET_ENC_INT16 = sizeof(int16_t);
constexpr uint32_t INTSET_ENC_INT32 = sizeof(int32_t);
constexpr uint32_t INTSET_ENC_INT64 = sizeof(int64_t);

/* Opaque handle on the blob: its bytes are the layout above, nothing else. */
struct intset;

/* An empty set: width 2, length 0, 8 bytes. */
[[nodiscard]] intset *intsetNew();
/* *success (when given) becomes 1 if value was added, 0 if it was already present (the blob
 * is then returned unchanged). */
[[nodiscard]] intset *intsetAdd(intset *is, int64_t value, uint8_t *success);
/* *success (when given) becomes 1 if value was removed, 0 if it was absent (the blob is then
 * returned unchanged). The width is kept. */
[[nodiscard]] intset *intsetRemove(intset *is, int64_t value, int *success);
/* 1 if value is a member, else 0. */
uint8_t intsetFind(const intset *is, int64_t value);
/* A member chosen with the C library's rand(). The set must not be empty. */
int64_t intsetRandom(const intset *is);
/* 1 and *value when pos < length; 0 and *value untouched otherwise. Iterate with pos 0, 1, …
 * until it returns 0. */
uint8_t intsetGet(const intset *is, uint32_t pos, int64_t *value);
uint32_t intsetLen(const intset *is);
size_t intsetBlobLen(const intset *is); /* 8 + encoding * length: what a snapshot writes */
/* 1 and, in *pos (when given), the position of value if present; 0 and the position where it
 * would be inserted if absent. */
uint8_t intsetSearch(const intset *is, int64_t value, uint32_t *pos);

/* Checks size bytes that did not come from this process (snapshot files, RESTORE payloads)
 * before they are used as an intset: the encoding is 2, 4 or 8, the size is exactly
 * 8 + encoding * length, and the elements are strictly ascending. Reads nothing outside the
 * size bytes and trusts no field. 1 if the blob is sound, 0 otherwise. */
int intsetValidateIntegrity(const unsigned char *is, size_t size);

#endif
