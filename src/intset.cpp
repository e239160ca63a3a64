/* intset.cpp -- sorted sets of integers in one exact-size, byte-order independent blob. */
#include "intset.h"

#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "endianconv.h"
#include "zmalloc.h"

/* Offset | size             | field
 *      0 | 4                | encoding: width of every element in bytes (2, 4 or 8)
 *      4 | 4                | length: number of elements
 *      8 | encoding*length  | contents: signed elements, strictly ascending
 * Every field and element is little-endian. Nothing in the blob is aligned: all access goes
 * through memcpy. */
struct intsetHeader {
    uint32_t encoding;
    uint32_t length;
}; /* elements follow */
static_assert(sizeof(intsetHeader) == 8 && offsetof(intsetHeader, encoding) == 0 &&
              offsetof(intsetHeader, length) == 4 && std::is_trivially_copyable_v<intsetHeader>);

template <typename T>
concept intsetWidth =
    std::same_as<T, int16_t> || std::same_as<T, int32_t> || std::same_as<T, int64_t>;

template <intsetWidth T> static void intsetSwapIfBig(T *v) {
    if constexpr (sizeof(T) == 2)
        memrev16ifbe(v);
    else if constexpr (sizeof(T) == 4)
        memrev32ifbe(v);
    else
        memrev64ifbe(v);
}

template <intsetWidth T> static T intsetLoad(const unsigned char *elems, size_t pos) {
    T v;
    memcpy(&v, elems + pos * sizeof(T), sizeof(T));
    intsetSwapIfBig(&v);
    return v;
}

template <intsetWidth T> static void intsetStore(unsigned char *elems, size_t pos, T v) {
    intsetSwapIfBig(&v);
    memcpy(elems + pos * sizeof(T), &v, sizeof(T));
}

static unsigned char *intsetBytes(intset *is) {
    return reinterpret_cast<unsigned char *>(is);
}
static const unsigned char *intsetBytes(const intset *is) {
    return reinterpret_cast<const unsigned char *>(is);
}

static uint32_t intsetReadU32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return intrev32ifbe(v);
}

static void intsetWriteU32(unsigned char *p, uint32_t v) {
    v = intrev32ifbe(v);
    memcpy(p, &v, sizeof(v));
}

static uint32_t intsetEncoding(const intset *is) {
    return intsetReadU32(intsetBytes(is) + offsetof(intsetHeader, encoding));
}
static void intsetSetEncoding(intset *is, uint32_t enc) {
    intsetWriteU32(intsetBytes(is) + offsetof(intsetHeader, encoding), enc);
}
static void intsetSetLength(intset *is, uint32_t len) {
    intsetWriteU32(intsetBytes(is) + offsetof(intsetHeader, length), len);
}
uint32_t intsetLen(const intset *is) {
    return intsetReadU32(intsetBytes(is) + offsetof(intsetHeader, length));
}

static unsigned char *intsetContents(intset *is) {
    return intsetBytes(is) + sizeof(intsetHeader);
}
static const unsigned char *intsetContents(const intset *is) {
    return intsetBytes(is) + sizeof(intsetHeader);
}

/* The narrowest width that holds v. */
static uint32_t intsetValueEncoding(int64_t v) {
    if (v < INT32_MIN || v > INT32_MAX) return INTSET_ENC_INT64;
    if (v < INT16_MIN || v > INT16_MAX) return INTSET_ENC_INT32;
    return INTSET_ENC_INT16;
}

static int64_t intsetGetEncoded(const unsigned char *elems, size_t pos, uint32_t enc) {
    switch (enc) {
    case INTSET_ENC_INT64:
        return intsetLoad<int64_t>(elems, pos);
    case INTSET_ENC_INT32:
        return intsetLoad<int32_t>(elems, pos);
    default:
        return intsetLoad<int16_t>(elems, pos);
    }
}

static int64_t intsetGetAt(const intset *is, uint32_t pos) {
    return intsetGetEncoded(intsetContents(is), pos, intsetEncoding(is));
}

/* value must fit the current width. */
static void intsetSetAt(intset *is, uint32_t pos, int64_t value) {
    unsigned char *elems = intsetContents(is);
    switch (intsetEncoding(is)) {
    case INTSET_ENC_INT64:
        intsetStore<int64_t>(elems, pos, value);
        break;
    case INTSET_ENC_INT32:
        intsetStore<int32_t>(elems, pos, static_cast<int32_t>(value));
        break;
    default:
        intsetStore<int16_t>(elems, pos, static_cast<int16_t>(value));
        break;
    }
}

/* Reallocates to hold len elements at the current width; the length field is the caller's. */
[[nodiscard]] static intset *intsetResize(intset *is, uint32_t len) {
    size_t bytes = sizeof(intsetHeader) + size_t{len} * intsetEncoding(is);
    return static_cast<intset *>(zrealloc(is, bytes));
}

intset *intsetNew() {
    intset *is = static_cast<intset *>(zmalloc(sizeof(intsetHeader)));
    intsetSetEncoding(is, INTSET_ENC_INT16);
    intsetSetLength(is, 0);
    return is;
}

uint8_t intsetSearch(const intset *is, int64_t value, uint32_t *pos) {
    uint32_t len = intsetLen(is);
    if (len == 0) {
        if (pos) *pos = 0;
        return 0;
    }
    /* The ends are checked first: appending ascending values is the common case. */
    if (value > intsetGetAt(is, len - 1)) {
        if (pos) *pos = len;
        return 0;
    }
    if (value < intsetGetAt(is, 0)) {
        if (pos) *pos = 0;
        return 0;
    }
    /* 64-bit bounds: max may drop to -1, and min + max must not overflow for any length. */
    int64_t min = 0, max = int64_t{len} - 1, mid = 0;
    int64_t cur = 0;
    while (max >= min) {
        mid = (min + max) / 2;
        cur = intsetGetAt(is, static_cast<uint32_t>(mid));
        if (value > cur)
            min = mid + 1;
        else if (value < cur)
            max = mid - 1;
        else
            break;
    }
    if (value == cur) {
        if (pos) *pos = static_cast<uint32_t>(mid);
        return 1;
    }
    if (pos) *pos = static_cast<uint32_t>(min);
    return 0;
}

/* Widens every element to value's width and adds value, which lies outside the current range:
 * below every element when negative, above every element otherwise. */
[[nodiscard]] static intset *intsetUpgradeAndAdd(intset *is, int64_t value) {
    uint32_t oldenc = intsetEncoding(is);
    uint32_t len = intsetLen(is);
    uint32_t prepend = value < 0 ? 1 : 0;

    intsetSetEncoding(is, intsetValueEncoding(value));
    is = intsetResize(is, len + 1);
    /* Back to front: the array only grows, so no element is overwritten before it is read. */
    for (uint32_t i = len; i-- > 0;)
        intsetSetAt(is, i + prepend, intsetGetEncoded(intsetContents(is), i, oldenc));
    intsetSetAt(is, prepend ? 0 : len, value);
    intsetSetLength(is, len + 1);
    return is;
}

/* Moves the elements from position from to the end so that they start at position to. */
static void intsetMoveTail(intset *is, uint32_t from, uint32_t to) {
    uint32_t enc = intsetEncoding(is);
    size_t count = size_t{intsetLen(is)} - from;
    unsigned char *elems = intsetContents(is);
    memmove(elems + size_t{to} * enc, elems + size_t{from} * enc, count * enc);
}

intset *intsetAdd(intset *is, int64_t value, uint8_t *success) {
    if (success) *success = 1;
    if (intsetValueEncoding(value) > intsetEncoding(is)) return intsetUpgradeAndAdd(is, value);

    uint32_t pos;
    if (intsetSearch(is, value, &pos)) {
        if (success) *success = 0;
        return is;
    }
    uint32_t len = intsetLen(is);
    is = intsetResize(is, len + 1);
    if (pos < len) intsetMoveTail(is, pos, pos + 1);
    intsetSetAt(is, pos, value);
    intsetSetLength(is, len + 1);
    return is;
}

intset *intsetRemove(intset *is, int64_t value, int *success) {
    if (success) *success = 0;
    uint32_t pos;
    if (intsetValueEncoding(value) > intsetEncoding(is) || !intsetSearch(is, value, &pos))
        return is;

    if (success) *success = 1;
    uint32_t len = intsetLen(is);
    /* Close the gap before shrinking: the realloc drops the last element's bytes. */
    if (pos < len - 1) intsetMoveTail(is, pos + 1, pos);
    is = intsetResize(is, len - 1);
    intsetSetLength(is, len - 1);
    return is;
}

uint8_t intsetFind(const intset *is, int64_t value) {
    return intsetValueEncoding(value) <= intsetEncoding(is) && intsetSearch(is, value, nullptr);
}

int64_t intsetRandom(const intset *is) {
    return intsetGetAt(is, static_cast<uint32_t>(rand()) % intsetLen(is));
}

uint8_t intsetGet(const intset *is, uint32_t pos, int64_t *value) {
    if (pos >= intsetLen(is)) return 0;
    *value = intsetGetAt(is, pos);
    return 1;
}

size_t intsetBlobLen(const intset *is) {
    return sizeof(intsetHeader) + size_t{intsetLen(is)} * intsetEncoding(is);
}

int intsetValidateIntegrity(const unsigned char *p, size_t size) {
    if (size < sizeof(intsetHeader)) return 0;
    uint32_t enc = intsetReadU32(p + offsetof(intsetHeader, encoding));
    uint32_t len = intsetReadU32(p + offsetof(intsetHeader, length));
    if (enc != INTSET_ENC_INT16 && enc != INTSET_ENC_INT32 && enc != INTSET_ENC_INT64) return 0;
    /* 64-bit arithmetic: length * encoding cannot wrap, so a huge length cannot pass. */
    if (uint64_t{len} * enc != uint64_t{size} - sizeof(intsetHeader)) return 0;

    const unsigned char *elems = p + sizeof(intsetHeader);
    for (uint32_t i = 1; i < len; i++)
        if (intsetGetEncoded(elems, i - 1, enc) >= intsetGetEncoded(elems, i, enc)) return 0;
    return 1;
}
