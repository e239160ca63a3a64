/* zipmap.cpp -- the zipmap reader: validation and a forward walk. */
#include "zipmap.h"

#include <cstdint>

static constexpr unsigned char ZIPMAP_BIGLEN = 254;
static constexpr unsigned char ZIPMAP_END = 255;

/* The length at p (not the end byte) and the bytes it takes. */
static unsigned int zipmapDecodeLength(const unsigned char *p, uint32_t *len) {
    if (*p < ZIPMAP_BIGLEN) {
        *len = *p;
        return 1;
    }
    *len = static_cast<uint32_t>(p[1]) | (static_cast<uint32_t>(p[2]) << 8) |
           (static_cast<uint32_t>(p[3]) << 16) | (static_cast<uint32_t>(p[4]) << 24);
    return 5;
}

/* As zipmapDecodeLength, or 0 when the length would run past end or is the end byte. */
static unsigned int zipmapDecodeLengthBounded(const unsigned char *p, const unsigned char *end,
                                              uint32_t *len) {
    if (p >= end || *p == ZIPMAP_END) return 0;
    if (*p == ZIPMAP_BIGLEN && end - p < 5) return 0;
    return zipmapDecodeLength(p, len);
}

int zipmapValidateIntegrity(const unsigned char *zm, size_t size) {
    if (size < 2) return 0;
    const unsigned char *p = zm + 1, *end = zm + size;
    while (p < end && *p != ZIPMAP_END) {
        uint32_t len;
        unsigned int n = zipmapDecodeLengthBounded(p, end, &len);
        if (n == 0) return 0;
        p += n;
        if (static_cast<size_t>(end - p) < len) return 0;
        p += len; /* key */
        n = zipmapDecodeLengthBounded(p, end, &len);
        if (n == 0) return 0;
        p += n;
        if (p >= end) return 0;
        uint32_t freelen = *p++;
        if (static_cast<size_t>(end - p) < static_cast<size_t>(len) + freelen) return 0;
        p += static_cast<size_t>(len) + freelen;
    }
    return p == end - 1; /* the end byte closes the blob exactly */
}

const unsigned char *zipmapRewind(const unsigned char *zm) {
    return zm + 1;
}

const unsigned char *zipmapNext(const unsigned char *pos, const unsigned char **key,
                                unsigned int *klen, const unsigned char **value,
                                unsigned int *vlen) {
    if (*pos == ZIPMAP_END) return nullptr;
    uint32_t len; /* the blob was validated: every length lies inside it */
    pos += zipmapDecodeLength(pos, &len);
    *key = pos;
    *klen = len;
    pos += len;
    pos += zipmapDecodeLength(pos, &len);
    uint32_t freelen = *pos++;
    *value = pos;
    *vlen = len;
    return pos + len + freelen;
}
