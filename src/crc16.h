/* crc16.h -- CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
 * The cluster maps a key to its slot with it, so the values are part of the cluster's
 * interface: "123456789" gives 0x31C3. Pure; any thread. */
#ifndef KELVO_CRC16_H
#define KELVO_CRC16_H

#include <cstddef>
#include <cstdint>

uint16_t crc16(const char *buf, size_t len);

#endif
