/* crc16.cpp -- table-driven CRC-16/XMODEM, the table built at compile time. */
#include "crc16.h"

#include <array>
#include <string_view>

static constexpr uint16_t kCrc16Poly = 0x1021;

static constexpr std::array<uint16_t, 256> crc16MakeTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kCrc16Poly : crc << 1);
        t[i] = crc;
    }
    return t;
}

static constexpr std::array<uint16_t, 256> crc16tab = crc16MakeTable();
static_assert(crc16tab[1] == 0x1021 && crc16tab[255] == 0x1EF0);

/* Slicing by four: tab[k][x] is the CRC register after byte x followed by k zero bytes, so
 * four input bytes cost four lookups instead of four dependent steps. The slot of every keyed
 * command in cluster mode goes through here. */
static constexpr std::array<std::array<uint16_t, 256>, 4> crc16MakeSlices() {
    std::array<std::array<uint16_t, 256>, 4> t{};
    t[0] = crc16tab;
    for (int k = 1; k < 4; k++)
        for (unsigned x = 0; x < 256; x++)
            t[k][x] = static_cast<uint16_t>((t[k - 1][x] << 8) ^ crc16tab[t[k - 1][x] >> 8]);
    return t;
}
static constexpr auto crc16slices = crc16MakeSlices();

static constexpr uint16_t crc16Update(uint16_t crc, const char *buf, size_t len) {
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint8_t b0 = static_cast<uint8_t>(buf[i]), b1 = static_cast<uint8_t>(buf[i + 1]);
        uint8_t b2 = static_cast<uint8_t>(buf[i + 2]), b3 = static_cast<uint8_t>(buf[i + 3]);
        crc = static_cast<uint16_t>(crc16slices[3][(crc >> 8) ^ b0] ^
                                    crc16slices[2][(crc & 0xFF) ^ b1] ^ crc16slices[1][b2] ^
                                    crc16slices[0][b3]);
    }
    for (; i < len; i++) {
        uint8_t b = static_cast<uint8_t>(buf[i]);
        crc = static_cast<uint16_t>((crc << 8) ^ crc16tab[((crc >> 8) ^ b) & 0xFF]);
    }
    return crc;
}

/* The published check value of CRC-16/XMODEM, through both the four-byte and the one-byte
 * steps, and agreement of the two on every length up to eight. */
static_assert(crc16Update(0, "123456789", 9) == 0x31C3);
static constexpr bool crc16SlicesAgree() {
    const char data[] = "\x01\xfe\x7f\x80\x00\xff\x55\xaa";
    for (size_t len = 0; len <= 8; len++) {
        uint16_t bytewise = 0;
        for (size_t i = 0; i < len; i++)
            bytewise = static_cast<uint16_t>(
                (bytewise << 8) ^
                crc16tab[((bytewise >> 8) ^ static_cast<uint8_t>(data[i])) & 0xFF]);
        if (crc16Update(0, data, len) != bytewise) return false;
    }
    return true;
}
static_assert(crc16SlicesAgree());

uint16_t crc16(const char *buf, size_t len) {
    return crc16Update(0, buf, len);
}
