/* zipmap.h -- read-only access to zipmap blobs, the hash encoding of old snapshot files.
 *
 * Layout: 0 u8 entry count (254: unknown, count by walking) | entries | 0xFF.
 * Entry: key length | key bytes | value length | u8 free F | value bytes | F unused bytes.
 * A length is one byte for 0-253, or 0xFE and a u32 in little-endian order. The blob comes
 * from a file: zipmapValidateIntegrity must accept it before any other call walks it. Nothing
 * here allocates; pointers returned point into the blob. Any thread. */
#ifndef KELVO_ZIPMAP_H
#define KELVO_ZIPMAP_H

#include <cstddef>

/* 1 when the size bytes at zm are a complete zipmap whose every length lies inside them, with
 * the end byte as the last byte; 0 otherwise. Reads nothing outside the size bytes. */
int zipmapValidateIntegrity(const unsigned char *zm, size_t size);
/* The position of the first entry, for zipmapNext. */
const unsigned char *zipmapRewind(const unsigned char *zm);
/* The entry at pos: its key and value, and the position of the next entry; null (outputs
 * untouched) at the end byte. */
const unsigned char *zipmapNext(const unsigned char *pos, const unsigned char **key,
                                unsigned int *klen, const unsigned char **value,
                                unsigned int *vlen);

#endif
