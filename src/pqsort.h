/* pqsort.h -- partial quicksort: sorts only what a range of result positions needs.
 *
 * pqsort(base, nmemb, size, compar, lrange, rrange) reorders the nmemb elements of size bytes
 * at base so that positions lrange .. rrange (inclusive, zero-based; the bounds may come in
 * either order) hold exactly the elements a full sort by compar would put there, in that
 * order. Every element before the range compares <= the first element of the range and every
 * element after it >= the last; beyond that, elements outside the range are only partitioned.
 * The sort is not stable. compar follows the qsort convention. Uses O(log nmemb) stack. */
#ifndef KELVO_PQSORT_H
#define KELVO_PQSORT_H

#include <cstddef>

void pqsort(void *base, size_t nmemb, size_t size, int (*compar)(const void *, const void *),
            size_t lrange, size_t rrange);

#endif
