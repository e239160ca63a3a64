/* endianconv.cpp -- in-place byte reversal (see endianconv.h). */
#include "endianconv.h"

/* Byte-wise, so that p needs no particular alignment. */
template <size_t N> static inline void endianconvReverse(void *p) {
    unsigned char *x = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < N / 2; i++) {
        unsigned char t = x[i];
        x[i] = x[N - 1 - i];
        x[N - 1 - i] = t;
    }
}

void memrev16(void *p) {
    endianconvReverse<2>(p);
}
void memrev32(void *p) {
    endianconvReverse<4>(p);
}
void memrev64(void *p) {
    endianconvReverse<8>(p);
}
