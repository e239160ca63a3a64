/* rand.cpp -- the lrand48 generator on one 48-bit state. */
#include "rand.h"

static constexpr uint64_t kRandMul = 0x5DEECE66DULL;
static constexpr uint64_t kRandAdd = 0xB;
static constexpr uint64_t kRandMask = (uint64_t{1} << 48) - 1;

/* Until the first kelvoSrand48 the generator behaves as if seeded with 0. */
static uint64_t randState = 0x330E;

void kelvoSrand48(int32_t seedval) {
    randState = ((static_cast<uint64_t>(static_cast<uint32_t>(seedval)) << 16) | 0x330E);
}

int32_t kelvoLrand48() {
    randState = (kRandMul * randState + kRandAdd) & kRandMask;
    return static_cast<int32_t>(randState >> 17);
}
