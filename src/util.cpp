/* util.cpp -- small text and number helpers (see util.h for the contracts). */
#include "util.h"

#include "sds.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

/* ---------------------------------------------------------------- glob matching */

/* ASCII only, so the result never depends on the process locale. */
static inline unsigned char utilLower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

/* Tests byte c against the single-byte token (anything but "*") at p[*pi] and moves *pi past
 * the token. How far the token reaches depends on the pattern alone, never on c, which is what
 * lets the matcher restart a token sequence at a later string offset. Requires *pi < plen. */
static bool stringmatchToken(const unsigned char *p, size_t plen, size_t *pi, unsigned char c,
                             int nocase) {
    size_t i = *pi;
    switch (p[i]) {
    case '?':
        *pi = i + 1;
        return true;
    case '[': {
        i++;
        bool negate = i < plen && p[i] == '^';
        if (negate) i++;
        bool match = false;
        /* A class that runs into the end of the pattern ends there. */
        while (i < plen) {
            if (p[i] == '\\' && plen - i >= 2) {
                i++;
                if (p[i] == c) match = true; /* escaped bytes compare exactly, even nocase */
            } else if (p[i] == ']') {
                i++;
                break;
            } else if (plen - i >= 3 && p[i + 1] == '-') {
                /* Three pattern bytes, whatever they are, form a range: "[a-]" ranges to "]". */
                unsigned char lo = p[i], hi = p[i + 2], b = c;
                if (lo > hi) {
                    unsigned char t = lo;
                    lo = hi;
                    hi = t;
                }
                if (nocase) {
                    lo = utilLower(lo);
                    hi = utilLower(hi);
                    b = utilLower(b);
                }
                if (b >= lo && b <= hi) match = true;
                i += 2;
            } else if (nocase ? utilLower(p[i]) == utilLower(c) : p[i] == c) {
                match = true;
            }
            i++;
        }
        *pi = i;
        return negate ? !match : match;
    }
    case '\\':
        if (plen - i >= 2) i++; /* a trailing backslash stands for itself */
        [[fallthrough]];
    default:
        *pi = i + 1;
        return nocase ? utilLower(p[i]) == utilLower(c) : p[i] == c;
    }
}

/* Every token but "*" consumes exactly one byte, so a failed attempt only ever needs to be
 * retried from the most recent "*", one byte further along: earlier stars can gain nothing
 * that the latest one cannot. This keeps the work within patternLen * stringLen, where trying
 * every split for every star is exponential in the number of stars. */
int stringmatchlen(const char *pattern, size_t patternLen, const char *string, size_t stringLen,
                   int nocase) {
    const auto *p = reinterpret_cast<const unsigned char *>(pattern);
    const auto *s = reinterpret_cast<const unsigned char *>(string);
    size_t pi = 0, si = 0;
    bool haveStar = false;
    size_t starPi = 0, starSi = 0; /* token after the latest "*", and where its try began */

    while (si < stringLen) {
        if (pi < patternLen && p[pi] == '*') {
            while (pi < patternLen && p[pi] == '*')
                pi++;
            if (pi == patternLen) return 1; /* a final "*" takes the rest at once */
            haveStar = true;
            starPi = pi;
            starSi = si;
            continue;
        }
        if (pi < patternLen) {
            size_t next = pi;
            if (stringmatchToken(p, patternLen, &next, s[si], nocase)) {
                pi = next;
                si++;
                continue;
            }
        }
        if (!haveStar) return 0;
        pi = starPi; /* let the "*" swallow one more byte */
        si = ++starSi;
    }
    /* Out of string: the tokens left need bytes, and starting later leaves fewer, so no retry
     * can succeed; only trailing stars may remain. */
    while (pi < patternLen && p[pi] == '*')
        pi++;
    return pi == patternLen;
}

int stringmatch(const char *pattern, const char *string, int nocase) {
    return stringmatchlen(pattern, strlen(pattern), string, strlen(string), nocase);
}

/* ---------------------------------------------------------------- numbers */

long long memtoll(const char *p, int *err) {
    if (err) *err = 0;
    const char *u = p;
    if (*u == '-') u++;
    while (*u >= '0' && *u <= '9')
        u++;

    unsigned long long mul;
    if (*u == '\0' || !strcasecmp(u, "b")) {
        mul = 1;
    } else if (!strcasecmp(u, "k")) {
        mul = 1000;
    } else if (!strcasecmp(u, "kb")) {
        mul = 1024;
    } else if (!strcasecmp(u, "m")) {
        mul = 1000 * 1000;
    } else if (!strcasecmp(u, "mb")) {
        mul = 1024 * 1024;
    } else if (!strcasecmp(u, "g")) {
        mul = 1000ULL * 1000 * 1000;
    } else if (!strcasecmp(u, "gb")) {
        mul = 1024ULL * 1024 * 1024;
    } else {
        if (err) *err = 1;
        mul = 1;
    }

    char buf[128];
    size_t numlen = static_cast<size_t>(u - p);
    if (numlen >= sizeof(buf)) {
        if (err) *err = 1;
        return LLONG_MAX;
    }
    memcpy(buf, p, numlen);
    buf[numlen] = '\0';
    long long val = strtoll(buf, nullptr, 10);
    /* Unsigned so that an oversized product wraps instead of being undefined. */
    return static_cast<long long>(static_cast<unsigned long long>(val) * mul);
}

static constexpr char kDigitPairs[] = "0001020304050607080910111213141516171819"
                                      "2021222324252627282930313233343536373839"
                                      "4041424344454647484950515253545556575859"
                                      "6061626364656667686970717273747576777879"
                                      "8081828384858687888990919293949596979899";
static_assert(sizeof(kDigitPairs) == 201);

/* Copies the n bytes at src into buf of len bytes, truncated and NUL-terminated. */
static int utilCopyOut(char *buf, size_t len, const char *src, size_t n) {
    if (len == 0) return 0;
    if (n > len - 1) n = len - 1;
    memcpy(buf, src, n);
    buf[n] = '\0';
    return static_cast<int>(n);
}

int ll2string(char *buf, size_t len, long long svalue) {
    char tmp[24]; /* 20 characters at most: "-9223372036854775808" */
    char *end = tmp + sizeof(tmp), *q = end;
    /* Negating in unsigned arithmetic covers LLONG_MIN as well. */
    unsigned long long v = svalue < 0 ? 0ULL - static_cast<unsigned long long>(svalue)
                                      : static_cast<unsigned long long>(svalue);
    while (v >= 100) {
        unsigned idx = static_cast<unsigned>(v % 100) * 2;
        v /= 100;
        *--q = kDigitPairs[idx + 1];
        *--q = kDigitPairs[idx];
    }
    if (v >= 10) {
        unsigned idx = static_cast<unsigned>(v) * 2;
        *--q = kDigitPairs[idx + 1];
        *--q = kDigitPairs[idx];
    } else {
        *--q = static_cast<char>('0' + v);
    }
    if (svalue < 0) *--q = '-';
    return utilCopyOut(buf, len, q, static_cast<size_t>(end - q));
}

int string2ll(const char *s, size_t slen, long long *value) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    /* "-9223372036854775808" is the longest accepted text: anything longer either has a
     * leading zero or overflows. */
    if (slen == 0 || slen > 20) return 0;
    if (slen == 1 && p[0] == '0') {
        *value = 0;
        return 1;
    }
    size_t i = 0;
    bool negative = p[0] == '-';
    if (negative) i++;
    if (i == slen || p[i] < '1' || p[i] > '9') return 0;

    unsigned long long v = 0;
    for (; i < slen; i++) {
        if (p[i] < '0' || p[i] > '9') return 0;
        /* Request parsing runs this for every length prefix: no division per digit. */
        if (__builtin_mul_overflow(v, 10ULL, &v) || __builtin_add_overflow(v, p[i] - '0', &v))
            return 0;
    }
    if (negative) {
        if (v > static_cast<unsigned long long>(LLONG_MAX) + 1) return 0;
        *value = static_cast<long long>(0ULL - v); /* wraps to LLONG_MIN for 2^63 */
    } else {
        if (v > static_cast<unsigned long long>(LLONG_MAX)) return 0;
        *value = static_cast<long long>(v);
    }
    return 1;
}

int string2l(const char *s, size_t slen, long *value) {
    long long ll;
    if (!string2ll(s, slen, &ll)) return 0;
    if (ll < LONG_MIN || ll > LONG_MAX) return 0;
    *value = static_cast<long>(ll);
    return 1;
}

int d2string(char *buf, size_t len, double value) {
    if (std::isnan(value)) return utilCopyOut(buf, len, "nan", 3);
    if (std::isinf(value)) {
        return value > 0 ? utilCopyOut(buf, len, "inf", 3) : utilCopyOut(buf, len, "-inf", 4);
    }
    if (value == 0) {
        return std::signbit(value) ? utilCopyOut(buf, len, "-0", 2) : utilCopyOut(buf, len, "0", 1);
    }
    /* Below 2^52 in magnitude every integral double prints exactly as an integer. */
    if (value > -4503599627370495.0 && value < 4503599627370496.0 &&
        value == static_cast<double>(static_cast<long long>(value))) {
        return ll2string(buf, len, static_cast<long long>(value));
    }
    char tmp[32]; /* "%.17g" needs 24 at most: sign, 17 digits, point, "e-308" */
    int n = snprintf(tmp, sizeof(tmp), "%.17g", value);
    if (n < 0) n = 0;
    return utilCopyOut(buf, len, tmp, static_cast<size_t>(n));
}

/* ---------------------------------------------------------------- random ids and paths */

static bool utilReadUrandom(char *p, size_t len) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, p + got, len - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == -1 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fd);
    return got == len;
}

void getRandomHexChars(char *p, size_t len) {
    static constexpr char charset[] = "0123456789abcdef";
    if (!utilReadUrandom(p, len)) {
        /* No device: seed from the clock and pid, then stir with rand() so that two ids made
         * in the same microsecond still differ. */
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        uint32_t usec = static_cast<uint32_t>(tv.tv_usec);
        uint64_t sec = static_cast<uint64_t>(tv.tv_sec);
        uint32_t pid = static_cast<uint32_t>(getpid());
        char *x = p;
        size_t left = len;
        if (left >= sizeof(usec)) {
            memcpy(x, &usec, sizeof(usec));
            x += sizeof(usec);
            left -= sizeof(usec);
        }
        if (left >= sizeof(sec)) {
            memcpy(x, &sec, sizeof(sec));
            x += sizeof(sec);
            left -= sizeof(sec);
        }
        if (left >= sizeof(pid)) memcpy(x, &pid, sizeof(pid));
        for (size_t j = 0; j < len; j++)
            p[j] = static_cast<char>(p[j] ^ rand());
    }
    for (size_t j = 0; j < len; j++)
        p[j] = charset[static_cast<unsigned char>(p[j]) & 0x0F];
}

static bool utilIsTrimmed(char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

sds getAbsolutePath(const char *filename) {
    const char *rel = filename, *end = filename + strlen(filename);
    while (rel < end && utilIsTrimmed(*rel))
        rel++;
    while (end > rel && utilIsTrimmed(end[-1]))
        end--;
    if (rel < end && *rel == '/') return sdsnewlen(rel, static_cast<size_t>(end - rel));

    char cwd[1024 + 2]; /* room for the "/" appended to a 1023-byte directory */
    if (getcwd(cwd, 1024) == nullptr) return nullptr;
    size_t clen = strlen(cwd);
    if (clen == 0 || cwd[clen - 1] != '/') cwd[clen++] = '/';

    /* Leading "../" climb out of the directory; "/" has no parent. The directory always keeps
     * its trailing "/". Other "." and ".." components are left for the system to resolve. */
    while (end - rel >= 3 && memcmp(rel, "../", 3) == 0) {
        rel += 3;
        if (clen > 1) {
            clen--;
            while (clen > 0 && cwd[clen - 1] != '/')
                clen--;
        }
    }

    sds abspath = sdsnewlen(cwd, clen);
    return sdscatlen(abspath, rel, static_cast<size_t>(end - rel));
}

int pathIsBaseName(const char *path) {
    return strchr(path, '/') == nullptr && strchr(path, '\\') == nullptr;
}
