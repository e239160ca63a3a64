/* crc64.cpp -- table-driven CRC-64/Jones, eight bytes per step.
 *
 * kCrc64Table[0] is the classic reflected byte table; kCrc64Table[k][b] is the CRC contribution
 * of byte b followed by k zero bytes, which lets eight table lookups fold a whole 64-bit word at
 * once. The snapshot streams every byte it writes or loads through here. */
#include "crc64.h"

#include <array>
#include <bit>
#include <cstring>

#include "endianconv.h"

static constexpr uint64_t kCrc64PolyReflected = 0x95AC9329AC4BC9B5ULL;

using crc64Tables = std::array<std::array<uint64_t, 256>, 8>;

static constexpr crc64Tables crc64MakeTables() {
    crc64Tables t{};
    for (unsigned i = 0; i < 256; i++) {
        uint64_t crc = i;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? (crc >> 1) ^ kCrc64PolyReflected : crc >> 1;
        t[0][i] = crc;
    }
    for (unsigned k = 1; k < 8; k++)
        for (unsigned i = 0; i < 256; i++)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

static constexpr crc64Tables kCrc64Table = crc64MakeTables();

static constexpr uint64_t crc64Bytewise(uint64_t crc, const unsigned char *s, uint64_t l) {
    for (uint64_t j = 0; j < l; j++)
        crc = kCrc64Table[0][(crc ^ s[j]) & 0xFF] ^ (crc >> 8);
    return crc;
}

static constexpr unsigned char kCrc64Check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
/* The published check value of CRC-64/Jones as this system uses it. */
static_assert(crc64Bytewise(0, kCrc64Check, 9) == 0xE9C6D914C4B8D9CAULL);

uint64_t crc64(uint64_t crc, const unsigned char *s, uint64_t l) {
    while (l >= 8) {
        uint64_t w;
        memcpy(&w, s, 8);
        w = intrev64ifbe(w); /* the reflected CRC consumes bytes in ascending address order */
        crc ^= w;
        crc = kCrc64Table[7][crc & 0xFF] ^ kCrc64Table[6][(crc >> 8) & 0xFF] ^
              kCrc64Table[5][(crc >> 16) & 0xFF] ^ kCrc64Table[4][(crc >> 24) & 0xFF] ^
              kCrc64Table[3][(crc >> 32) & 0xFF] ^ kCrc64Table[2][(crc >> 40) & 0xFF] ^
              kCrc64Table[1][(crc >> 48) & 0xFF] ^ kCrc64Table[0][crc >> 56];
        s += 8;
        l -= 8;
    }
    return crc64Bytewise(crc, s, l);
}
