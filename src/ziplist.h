/* ziplist.h -- a sequence of byte strings and integers in one pointer-free block.
 *
 * Layout (all header fields, the long previous-length form and integer payloads are
 * little-endian; the 14- and 32-bit string lengths are big-endian):
 *   0 u32 total bytes | 4 u32 tail offset (first byte of the last entry; 10 when empty) |
 *   8 u16 entry count (65535: "65535 or more", count by walking) | 10 entries | 0xFF.
 * Entry: previous entry's size (1 byte below 254, else 0xFE and a u32) | encoding | payload.
 * Encodings: 00pppppp (string, length 0-63), 01pppppp qqqqqqqq (14-bit length),
 * 10xxxxxx + 4 bytes (32-bit length; written as 0x80); 0xC0 int16, 0xD0 int32, 0xE0 int64,
 * 0xF0 int24, 0xFE int8, 0xF1-0xFD the immediates 0-12 with no payload.
 * A value of 1-31 bytes that is a canonical decimal integer (string2ll) is stored as an
 * integer in the narrowest form; everything else as a string.
 *
 * The block is the whole value: snapshots and DUMP payloads carry it verbatim. Every call that
 * changes it reallocates it (exact size, zmalloc) and may move it: store the returned block in
 * place of the old one. A position is the address of an entry, of the end byte, or null; any
 * change to the block invalidates every position except the one ziplistDelete updates.
 * Blocks that did not come from this process must pass ziplistValidateIntegrity first: the
 * other functions trust the block and stop the process on an illegal encoding.
 * Main thread only (a forked child may read it). */
#ifndef KELVO_ZIPLIST_H
#define KELVO_ZIPLIST_H

#include <cstddef>

constexpr int ZIPLIST_HEAD = 0;
constexpr int ZIPLIST_TAIL = 1;

/* The empty 11-byte block 0B 00 00 00 0A 00 00 00 00 00 FF. */
[[nodiscard]] unsigned char *ziplistNew();
/* Inserts s before the first entry (ZIPLIST_HEAD) or after the last (ZIPLIST_TAIL). */
[[nodiscard]] unsigned char *ziplistPush(unsigned char *zl, const unsigned char *s,
                                         unsigned int slen, int where);
/* Entry at index (0 the first, -1 the last), or null when out of range. */
unsigned char *ziplistIndex(unsigned char *zl, int index);
/* The entry after p; null at the last entry and at the end byte. */
unsigned char *ziplistNext(unsigned char *zl, unsigned char *p);
/* The entry before p; the last entry for the end byte (null when empty); null for the first. */
unsigned char *ziplistPrev(unsigned char *zl, unsigned char *p);
/* 0 for a null position or the end byte. Otherwise 1 and either *sval and *slen (a string
 * entry: *sval points into the block, valid until it changes) or *sval = null and *lval (an
 * integer entry). Any out-pointer may be null. */
unsigned int ziplistGet(unsigned char *p, unsigned char **sval, unsigned int *slen,
                        long long *lval);
/* Inserts s before the entry at p; p at the end byte appends. */
[[nodiscard]] unsigned char *ziplistInsert(unsigned char *zl, unsigned char *p,
                                           const unsigned char *s, unsigned int slen);
/* Deletes the entry at *p and leaves *p at the same offset in the new block, where the next
 * entry (or the end byte) now starts, so that a forward walk can go on. */
[[nodiscard]] unsigned char *ziplistDelete(unsigned char *zl, unsigned char **p);
/* Deletes up to num entries from ziplistIndex(index) on; unchanged when index is out of
 * range. */
[[nodiscard]] unsigned char *ziplistDeleteRange(unsigned char *zl, int index, unsigned int num);
/* 1 when the entry at p equals s: same bytes for a string entry; for an integer entry, s must
 * be a canonical integer of 1-31 bytes with the same value. 0 otherwise and at the end byte. */
unsigned int ziplistCompare(unsigned char *p, const unsigned char *s, unsigned int slen);
/* First entry from p on that equals vstr (as ziplistCompare), or null. After each compared
 * entry that does not match, the next skip entries are passed over (skip 1 compares only
 * the fields of a field/value sequence). */
unsigned char *ziplistFind(unsigned char *p, const unsigned char *vstr, unsigned int vlen,
                           unsigned int skip);
/* Number of entries. Counts by walking when the field holds 65535, and stores the count back
 * when it is below 65535. */
unsigned int ziplistLen(unsigned char *zl);
size_t ziplistBlobLen(const unsigned char *zl); /* the total-bytes field: what a snapshot writes */

/* Checks size bytes that did not come from this process (snapshot files, RESTORE payloads)
 * before they are used as a ziplist. Trusts no length inside the block: the total-bytes field
 * equals size, the block ends in 0xFF, every entry lies inside the block with a legal
 * encoding, each previous-entry length equals the size of the entry before it, the tail offset
 * is the last entry's, and the count field is the number of entries (or 65535). Reads nothing
 * outside the size bytes. 1 if the block is sound, 0 otherwise. */
int ziplistValidateIntegrity(const unsigned char *zl, size_t size);

#endif
