/* rand.h -- the 48-bit linear congruential generator of POSIX srand48/lrand48, reimplemented
 * so that scripts draw the same numbers on every platform and a slave replaying a script draws
 * what its master drew. x' = (0x5DEECE66D * x + 11) mod 2^48; kelvoSrand48(seed) sets x to
 * seed * 65536 + 0x330E; each kelvoLrand48 returns the top 31 bits of the new x, so results lie
 * in 0 .. 2^31 - 1. One process-wide state, main thread only. */
#ifndef KELVO_RAND_H
#define KELVO_RAND_H

#include <cstdint>

void kelvoSrand48(int32_t seedval);
int32_t kelvoLrand48();

#endif
