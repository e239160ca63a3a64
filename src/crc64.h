/* crc64.h -- CRC-64 with the Jones polynomial (0xAD93D23594C935A9, processed reflected), no
 * final XOR. The snapshot checksum, DUMP payloads and the build id use it, so the values are
 * part of the file formats: crc64(0, "123456789", 9) is 0xE9C6D914C4B8D9CA. The running value
 * is passed in and returned, so a stream is checksummed piecewise by feeding each result back
 * in (start with 0). Pure; any thread. */
#ifndef KELVO_CRC64_H
#define KELVO_CRC64_H

#include <cstddef>
#include <cstdint>

uint64_t crc64(uint64_t crc, const unsigned char *s, uint64_t l);

#endif
