/* memtest.h -- the stand-alone RAM test run by `kelvo-server --test-memory <megabytes>`.
 *
 * The test writes patterns into one large buffer from the system allocator and reads them
 * back, drawing a progress screen on standard output. It never returns to the server: a
 * detected fault prints its report and exits with status 1, a clean run exits with status 0.
 *
 * The steps of a pass are exposed on their own so that they can be checked on a small buffer
 * without ending the process: they return the first bad word instead of exiting. A buffer for
 * them is `bytes` long, a multiple of 16, seen as two halves of 64-bit words. Each step draws
 * progress on the screen opened by memtest_test and draws nothing when no screen is open.
 * Main thread only. */
#ifndef KELVO_MEMTEST_H
#define KELVO_MEMTEST_H

#include <cstddef>

/* Sizes the screen from the terminal on standard output (20 rows of 80 columns when that
 * fails), runs `passes` passes over megabytes MB, reports success and exits with status 0. */
[[noreturn]] void memtest(size_t megabytes, int passes);

/* Allocates megabytes MB and runs `passes` passes over it, each step under its own progress
 * screen. Returns when every pass is clean; exits with status 1 when the buffer cannot be
 * had or a word is wrong. */
void memtest_test(size_t megabytes, int passes);

/* Addressing: stores in every word its own address; the check returns the first word that
 * does not hold its address, or null. */
void memtestAddressingFill(unsigned long *l, size_t bytes);
unsigned long *memtestAddressingCheck(unsigned long *l, size_t bytes);

/* Fills both halves with the same words, in 512 interleaved strides (stride i covers words
 * i, i + 512, ... of each half): pseudo-random ones from rand(), or v1 for even strides and v2
 * for odd ones. `sym` is the progress character. */
void memtestFillRandom(unsigned long *l, size_t bytes);
void memtestFillValue(unsigned long *l, size_t bytes, unsigned long v1, unsigned long v2, char sym);

/* The first word of the first half that differs from its twin in the second half, or null. */
unsigned long *memtestCompare(unsigned long *l, size_t bytes);

/* The fault reports: print the report on standard output and exit with status 1. */
[[noreturn]] void memtestAddressingError(const unsigned long *p);
[[noreturn]] void memtestCompareError(const unsigned long *a, const unsigned long *b);

#endif
