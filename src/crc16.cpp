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

static constexpr uint16_t crc16Update(uint16_t crc, const char *buf, size_t len) {
    for (size_t i = 0; i < len; i++) {
        uint8_t b = static_cast<uint8_t>(buf[i]);
        crc = static_cast<uint16_t>((crc << 8) ^ crc16tab[((crc >> 8) ^ b) & 0xFF]);
    }
    return crc;
}

/* The published check value of CRC-16/XMODEM. */
static_assert(crc16Update(0, "123456789", 9) == 0x31C3);

uint16_t crc16(const char *buf, size_t len) {
    return crc16Update(0, buf, len);
}
