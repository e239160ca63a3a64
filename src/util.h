/* util.h -- small text and number helpers shared by the whole server: glob matching, strict
 * integer parsing, integer and double formatting, memory sizes with units, random hex ids and
 * path helpers.
 *
 * All functions are pure except getRandomHexChars (reads /dev/urandom, may use the C
 * library's rand) and getAbsolutePath (reads the working directory). None keeps state of its
 * own; they may be called from any thread, but getRandomHexChars' fallback touches rand()'s
 * shared state and is meant for the main thread. Formatting functions always NUL-terminate
 * (when given room for at least one byte) and never write past the buffer length given. */
#ifndef KELVO_UTIL_H
#define KELVO_UTIL_H

#include <cstddef>

typedef char *sds;

/* Glob match of string against pattern, both binary-safe with explicit lengths: "*" any run of
 * bytes, "?" one byte, "[...]" a class ("^" negates, "a-z" ranges in either order, "\" escapes
 * inside), "\" escapes outside a class (a trailing "\" is literal). With nocase, plain bytes and
 * ranges compare ASCII lower-cased; escaped bytes inside a class compare exactly. 1 on match,
 * 0 otherwise. Runs in time bounded by patternLen * stringLen whatever the pattern. */
int stringmatchlen(const char *pattern, size_t patternLen, const char *string, size_t stringLen,
                   int nocase);
int stringmatch(const char *pattern, const char *string, int nocase); /* NUL-terminated */

/* A memory size: optional "-", digits, then a unit compared ignoring case ("", "b", "k", "kb",
 * "m", "mb", "g", "gb"; "k" is 1000, "kb" 1024 and so on). *err (when given) becomes 0, or 1
 * for an unknown unit (the number is then taken as bytes) or a number part of 128 characters
 * or more (the result is then LLONG_MAX). The product is not range-checked: it wraps. */
long long memtoll(const char *p, int *err);

/* Decimal text of value into buf of len bytes; returns the characters written (NUL excluded).
 * A buffer too small gets the first len - 1 characters; len 0 writes nothing and returns 0.
 * 21 bytes always suffice. */
int ll2string(char *buf, size_t len, long long value);

/* Strict decimal: "0", or an optional "-" then 1-9 and more digits, exactly slen bytes, within
 * the signed 64-bit range. 1 and *value on success; 0 with *value untouched otherwise. */
int string2ll(const char *s, size_t slen, long long *value);
int string2l(const char *s, size_t slen, long *value); /* the same within long's range */

/* Text of a double: "nan", "inf", "-inf", "0", "-0", an integral value of magnitude below 2^52
 * as its integer text, anything else as "%.17g". Returns the characters written, truncated and
 * NUL-terminated like ll2string. */
int d2string(char *buf, size_t len, double value);

/* Fills len bytes of p with random lowercase hex digits (no NUL is added). */
void getRandomHexChars(char *p, size_t len);

/* A new sds holding filename made absolute against the working directory (surrounding spaces,
 * tabs, CR and LF trimmed; leading "../" components folded into the directory), or null when
 * the working directory cannot be read. An absolute filename comes back unchanged. The caller
 * frees the result with sdsfree. */
[[nodiscard]] sds getAbsolutePath(const char *filename);

/* 1 when path holds neither "/" nor "\", 0 otherwise. */
int pathIsBaseName(const char *path);

#endif
