/* endianconv.h -- byte-order helpers for the formats that store integers little-endian.
 *
 * memrev16/32/64 reverse 2, 4 or 8 bytes in place (no alignment assumed); intrev16/32/64
 * return the byte-swapped integer. The "ifbe" forms are the conversion points of the compact
 * encodings and the snapshot: they swap on big-endian hosts and compile to nothing on
 * little-endian ones. htonu64/ntohu64 convert 64-bit fields to and from network order. All are
 * pure and may be called from any thread. */
#ifndef KELVO_ENDIANCONV_H
#define KELVO_ENDIANCONV_H

#include <bit>
#include <cstddef>
#include <cstdint>

void memrev16(void *p);
void memrev32(void *p);
void memrev64(void *p);

constexpr uint16_t intrev16(uint16_t v) {
    return static_cast<uint16_t>((v << 8) | (v >> 8));
}
constexpr uint32_t intrev32(uint32_t v) {
    return ((v & 0x000000FFu) << 24) | ((v & 0x0000FF00u) << 8) | ((v & 0x00FF0000u) >> 8) |
           ((v & 0xFF000000u) >> 24);
}
constexpr uint64_t intrev64(uint64_t v) {
    return (static_cast<uint64_t>(intrev32(static_cast<uint32_t>(v))) << 32) |
           intrev32(static_cast<uint32_t>(v >> 32));
}

static_assert(intrev16(0x1122) == 0x2211);
static_assert(intrev32(0x11223344u) == 0x44332211u);
static_assert(intrev64(0x1122334455667788ull) == 0x8877665544332211ull);

/* memrev16/32/64 chosen by the width of *v. */
template <typename T> inline void memrevT(T *v) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "no swap of this width");
    if constexpr (sizeof(T) == 2)
        memrev16(v);
    else if constexpr (sizeof(T) == 4)
        memrev32(v);
    else
        memrev64(v);
}

inline void memrev16ifbe(void *p) {
    if constexpr (std::endian::native == std::endian::big)
        memrev16(p);
    else
        (void)p;
}
inline void memrev32ifbe(void *p) {
    if constexpr (std::endian::native == std::endian::big)
        memrev32(p);
    else
        (void)p;
}
inline void memrev64ifbe(void *p) {
    if constexpr (std::endian::native == std::endian::big)
        memrev64(p);
    else
        (void)p;
}
template <typename T> inline void memrevifbeT(T *v) {
    if constexpr (std::endian::native == std::endian::big)
        memrevT(v);
    else
        (void)v;
}

constexpr uint16_t intrev16ifbe(uint16_t v) {
    if constexpr (std::endian::native == std::endian::big)
        return intrev16(v);
    else
        return v;
}
constexpr uint32_t intrev32ifbe(uint32_t v) {
    if constexpr (std::endian::native == std::endian::big)
        return intrev32(v);
    else
        return v;
}
constexpr uint64_t intrev64ifbe(uint64_t v) {
    if constexpr (std::endian::native == std::endian::big)
        return intrev64(v);
    else
        return v;
}

constexpr uint64_t htonu64(uint64_t v) {
    if constexpr (std::endian::native == std::endian::little)
        return intrev64(v);
    else
        return v;
}
constexpr uint64_t ntohu64(uint64_t v) {
    return htonu64(v);
}

#endif
