/* pqsort.cpp -- Bentley-McIlroy three-way quicksort ("Engineering a Sort Function", 1993),
 * pruned to the partitions that overlap the requested range of positions.
 *
 * Each pass picks a pivot (middle element below 8 elements, median of three up to 40, ninther
 * above), partitions into  = | < | > | =  while keeping equal keys at the two ends, then swaps
 * the equal runs into the middle, leaving  < | = | > . Subarrays below 7 elements are insertion
 * sorted. Of the two outer partitions, only those that overlap the range are sorted further:
 * the smaller by recursion and the larger by looping, so the stack stays logarithmic. */
#include "pqsort.h"

#include <cstdint>
#include <cstring>

using pqsortCmp = int (*)(const void *, const void *);

/* Exchanges n bytes at a and b (the regions never overlap), a word at a time while possible. */
static inline void pqsortSwap(char *a, char *b, size_t n) {
    for (; n >= sizeof(uint64_t);
         n -= sizeof(uint64_t), a += sizeof(uint64_t), b += sizeof(uint64_t)) {
        uint64_t t;
        memcpy(&t, a, sizeof(t));
        memcpy(a, b, sizeof(t));
        memcpy(b, &t, sizeof(t));
    }
    for (; n > 0; n--, a++, b++) {
        char t = *a;
        *a = *b;
        *b = t;
    }
}

static inline char *pqsortMed3(char *a, char *b, char *c, pqsortCmp cmp) {
    return cmp(a, b) < 0 ? (cmp(b, c) < 0 ? b : (cmp(a, c) < 0 ? c : a))
                         : (cmp(b, c) > 0 ? b : (cmp(a, c) < 0 ? a : c));
}

static inline size_t pqsortMin(size_t a, size_t b) {
    return a < b ? a : b;
}

/* Sorts the n elements at a, which start at position first of the whole array; [lo, hi] is the
 * requested range of positions with lo <= hi. */
static void pqsortRange(char *a, size_t n, size_t es, pqsortCmp cmp, size_t first, size_t lo,
                        size_t hi) {
    for (;;) {
        if (n < 7) {
            for (char *pm = a + es; pm < a + n * es; pm += es)
                for (char *pl = pm; pl > a && cmp(pl - es, pl) > 0; pl -= es)
                    pqsortSwap(pl, pl - es, es);
            return;
        }

        char *pm = a + (n / 2) * es;
        if (n > 7) {
            char *pl = a;
            char *pn = a + (n - 1) * es;
            if (n > 40) {
                size_t d = (n / 8) * es;
                pl = pqsortMed3(pl, pl + d, pl + 2 * d, cmp);
                pm = pqsortMed3(pm - d, pm, pm + d, cmp);
                pn = pqsortMed3(pn - 2 * d, pn - d, pn, cmp);
            }
            pm = pqsortMed3(pl, pm, pn, cmp);
        }
        pqsortSwap(a, pm, es); /* the pivot waits at a[0] */

        /* a[1 .. pa) == pivot, [pa .. pb) < pivot, (pc .. pd] > pivot, (pd .. n-1] == pivot.
         * pc may step to a, one element before pb's start, so it never leaves the array. */
        char *pa = a + es, *pb = a + es;
        char *pc = a + (n - 1) * es, *pd = pc;
        for (;;) {
            int r;
            while (pb <= pc && (r = cmp(pb, a)) <= 0) {
                if (r == 0) {
                    pqsortSwap(pa, pb, es);
                    pa += es;
                }
                pb += es;
            }
            while (pb <= pc && (r = cmp(pc, a)) >= 0) {
                if (r == 0) {
                    pqsortSwap(pc, pd, es);
                    pd -= es;
                }
                pc -= es;
            }
            if (pb > pc) break;
            pqsortSwap(pb, pc, es);
            pb += es;
            pc -= es;
        }

        /* Bring the equal runs from both ends into the middle. */
        char *pn = a + n * es;
        size_t r = pqsortMin(static_cast<size_t>(pa - a), static_cast<size_t>(pb - pa));
        if (r) pqsortSwap(a, pb - r, r);
        r = pqsortMin(static_cast<size_t>(pd - pc), static_cast<size_t>(pn - pd) - es);
        if (r) pqsortSwap(pb, pn - r, r);

        /* Partitions: "less" is the first nl elements, "greater" the last ng. */
        size_t nl = static_cast<size_t>(pb - pa) / es;
        size_t ng = static_cast<size_t>(pd - pc) / es;
        size_t gFirst = first + n - ng;
        bool doLess = nl > 1 && first <= hi && first + nl - 1 >= lo;
        bool doGreater = ng > 1 && gFirst <= hi && gFirst + ng - 1 >= lo;
        char *ga = pn - ng * es;

        if (doLess && doGreater) {
            if (nl <= ng) {
                pqsortRange(a, nl, es, cmp, first, lo, hi);
                a = ga;
                n = ng;
                first = gFirst;
            } else {
                pqsortRange(ga, ng, es, cmp, gFirst, lo, hi);
                n = nl;
            }
        } else if (doLess) {
            n = nl;
        } else if (doGreater) {
            a = ga;
            n = ng;
            first = gFirst;
        } else {
            return;
        }
    }
}

void pqsort(void *base, size_t nmemb, size_t size, int (*compar)(const void *, const void *),
            size_t lrange, size_t rrange) {
    if (nmemb < 2 || size == 0) return;
    size_t lo = lrange < rrange ? lrange : rrange;
    size_t hi = lrange < rrange ? rrange : lrange;
    pqsortRange(static_cast<char *>(base), nmemb, size, compar, 0, lo, hi);
}
