#include "util.h"

#include "sds.h"
#include "zmalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_view_literals;

namespace {

int match(std::string_view pattern, std::string_view string, int nocase = 0) {
    return stringmatchlen(pattern.data(), pattern.size(), string.data(), string.size(), nocase);
}

struct MatchCase {
    std::string_view pattern, string;
    int nocase, matches;
};
constexpr MatchCase kMatchCases[] = {
    {"h?llo", "hello", 0, 1},
    {"h?llo", "hallo", 0, 1},
    {"h?llo", "hllo", 0, 0},
    {"h*llo", "hllo", 0, 1},
    {"h*llo", "heeeello", 0, 1},
    {"h*llo", "hellox", 0, 0},
    {"h[^e]llo", "hallo", 0, 1},
    {"h[^e]llo", "hello", 0, 0},
    {"h[a-b]llo", "hallo", 0, 1},
    {"h[a-b]llo", "hbllo", 0, 1},
    {"h[a-b]llo", "hcllo", 0, 0},
    {"h[b-a]llo", "hallo", 0, 1},
    {"h[b-a]llo", "hbllo", 0, 1},
    {"h[b-a]llo", "hcllo", 0, 0},
    /* empty inputs and stars at the ends */
    {"*", "", 0, 1},
    {"**", "", 0, 1},
    {"", "", 0, 1},
    {"", "a", 0, 0},
    {"?", "", 0, 0},
    {"*a", "", 0, 0},
    {"a*", "a", 0, 1},
    {"a**", "abc", 0, 1},
    {"*?", "", 0, 0},
    {"*?", "a", 0, 1},
    {"a*b", "ab", 0, 1},
    {"a*b", "abc", 0, 0},
    /* a failed try restarts one byte later behind the latest star */
    {"*ab", "aab", 0, 1},
    {"*aab", "aaab", 0, 1},
    {"*a*b", "xaxxb", 0, 1},
    {"*a*b", "bbba", 0, 0},
    {"a*b*c", "abxbcc", 0, 1},
    {"*x?z", "xyxyz", 0, 1},
    /* escapes outside a class */
    {"a\\", "a\\", 0, 1},
    {"\\", "\\", 0, 1},
    {"\\*", "*", 0, 1},
    {"\\*", "a", 0, 0},
    {"\\?", "?", 0, 1},
    {"\\?", "x", 0, 0},
    {"\\[a]", "[a]", 0, 1},
    {"\\a", "a", 0, 1},
    {"\\A", "a", 1, 1}, /* outside a class an escaped byte still honours nocase */
    /* classes */
    {"[abc]", "b", 0, 1},
    {"[abc]", "d", 0, 0},
    {"[abc]", "", 0, 0},
    {"[abc]", "ab", 0, 0},
    {"[ab", "b", 0, 1},
    {"[ab", "bx", 0, 0}, /* no "]": the class ends with the pattern */
    {"[", "a", 0, 0},
    {"[^", "a", 0, 1},
    {"[^", "", 0, 0},
    {"[]", "]", 0, 0},
    {"[^]", "x", 0, 1},
    {"[]]", "]]", 0, 0},
    {"[\\]]", "]", 0, 1},
    {"[\\^a]", "^", 0, 1},
    {"[\\-]", "-", 0, 1},
    {"[\\-]", "a", 0, 0},
    {"[a\\", "\\", 0, 1}, /* a backslash last in an open class is a plain byte */
    {"[a-]", "]", 0, 1},
    {"[a-]", "^", 0, 1},
    {"[a-]", "b", 0, 0}, /* "a-]" is a range */
    {"[-a]", "-", 0, 1},
    {"[a-c-e]", "-", 0, 1},
    {"[a-c-e]", "d", 0, 0},
    {"[*]", "*", 0, 1},
    {"[*]", "x", 0, 0},
    {"[?]", "x", 0, 0},
    {"[a-z]*[0-9]", "key:12", 0, 1},
    {"[a-z]*[0-9]", "key:1x", 0, 0},
    /* nocase */
    {"h*o", "HELLO", 1, 1},
    {"h*o", "HELLO", 0, 0},
    {"[A-C]", "b", 1, 1},
    {"[A-C]", "b", 0, 0},
    {"[a-c]", "B", 1, 1},
    {"[A]", "a", 1, 1},
    {"[^A]", "a", 1, 0},
    {"[\\A]", "a", 1, 0},
    {"[\\A]", "A", 1, 1}, /* escaped class bytes compare exactly */
    {"[Z-a]", "_", 0, 1},
    {"[Z-a]", "_", 1, 0},
    {"[Z-a]", "z", 1, 0}, /* swapped, then lowered */
    /* bytes, not characters: high bytes are unsigned, NUL is an ordinary byte */
    {"[a-\xff]", "\xc3", 0, 1},
    {"[\x80-\x90]", "\x7f", 0, 0},
    {"\xc3?", "\xc3\xa9", 0, 1},
    {"a\0*"sv, "a\0bc"sv, 0, 1},
    {"a\0?"sv, "a\0"sv, 0, 0},
    {"[\0]"sv, "\0"sv, 0, 1},
};

/* Straightforward recursive matcher written from the rules: tries every split for every star.
 * Exponential, so only for short inputs, but it leaves no room for a wrong shortcut. */
bool refToken(std::string_view p, size_t *used, unsigned char c, bool nocase) {
    auto low = [](unsigned char x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; };
    auto eq = [&](unsigned char a, unsigned char b) { return nocase ? low(a) == low(b) : a == b; };
    if (p[0] == '?') return *used = 1, true;
    if (p[0] == '\\') {
        *used = p.size() >= 2 ? 2 : 1;
        return eq(static_cast<unsigned char>(p[*used - 1]), c);
    }
    if (p[0] != '[') return *used = 1, eq(static_cast<unsigned char>(p[0]), c);
    size_t i = 1;
    bool neg = p.size() > 1 && p[1] == '^', hit = false;
    if (neg) i++;
    while (i < p.size() && p[i] != ']') {
        auto b = [&](size_t k) { return static_cast<unsigned char>(p[k]); };
        if (b(i) == '\\' && i + 1 < p.size()) {
            hit |= b(i + 1) == c;
            i += 2;
        } else if (i + 2 < p.size() && p[i + 1] == '-') {
            unsigned lo = std::min(b(i), b(i + 2)), hi = std::max(b(i), b(i + 2));
            if (nocase) lo = low(lo), hi = low(hi);
            unsigned x = nocase ? low(c) : c;
            hit |= x >= lo && x <= hi;
            i += 3;
        } else {
            hit |= eq(b(i), c);
            i++;
        }
    }
    *used = i < p.size() ? i + 1 : i;
    return hit != neg;
}

bool refMatch(std::string_view p, std::string_view s, bool nocase) {
    if (p.empty()) return s.empty();
    if (p[0] == '*') {
        for (size_t k = 0; k <= s.size(); k++)
            if (refMatch(p.substr(1), s.substr(k), nocase)) return true;
        return false;
    }
    if (s.empty()) return false;
    size_t used;
    if (!refToken(p, &used, static_cast<unsigned char>(s[0]), nocase)) return false;
    return refMatch(p.substr(used), s.substr(1), nocase);
}

TEST(Util, StringmatchFollowsGlobRules) {
    for (const auto &c : kMatchCases) {
        SCOPED_TRACE(testing::Message() << "pattern '" << c.pattern << "' string '" << c.string
                                        << "' nocase " << c.nocase);
        EXPECT_EQ(match(c.pattern, c.string, c.nocase), c.matches);
        EXPECT_EQ(refMatch(c.pattern, c.string, c.nocase), c.matches == 1); /* checks the model */
    }
    EXPECT_EQ(stringmatch("h[ae]llo", "hello", 0), 1);
    EXPECT_EQ(stringmatch("h[ae]llo", "hillo", 0), 0);
    EXPECT_EQ(stringmatch("H*", "hello", 1), 1);
}

TEST(Util, StringmatchAgreesWithExhaustiveMatcherOnRandomInputs) {
    std::mt19937 rng(12345);
    const char patternBytes[] = "ab*?[]^-\\A";
    const char stringBytes[] = "abAB]-^\\*";
    for (int iter = 0; iter < 30000; iter++) {
        std::string p, s;
        size_t plen = rng() % 9, slen = rng() % 9;
        for (size_t i = 0; i < plen; i++)
            p += patternBytes[rng() % (sizeof(patternBytes) - 1)];
        for (size_t i = 0; i < slen; i++)
            s += stringBytes[rng() % (sizeof(stringBytes) - 1)];
        int nocase = static_cast<int>(rng() % 2);
        SCOPED_TRACE(testing::Message()
                     << "pattern '" << p << "' string '" << s << "' nocase " << nocase);
        ASSERT_EQ(match(p, s, nocase), refMatch(p, s, nocase) ? 1 : 0);
    }
}

TEST(Util, StringmatchHandlesPathologicalPatterns) {
    std::string as(100000, 'a');
    std::string stars(10000, '*');
    EXPECT_EQ(match(stars + "b", as), 0);
    EXPECT_EQ(match(stars + "b", as + "b"), 1);
    EXPECT_EQ(match(stars, as), 1);

    std::string alternating; /* "*a*a*a...*b": exponential for a matcher that tries all splits */
    for (int i = 0; i < 200; i++)
        alternating += "*a";
    alternating += "*b";
    EXPECT_EQ(match(alternating, as), 0);
    EXPECT_EQ(match(alternating, as + "b"), 1);
    EXPECT_EQ(match(alternating, std::string(199, 'a') + "b"), 0); /* one "a" short */
    EXPECT_EQ(match(alternating, std::string(200, 'a') + "b"), 1);
    EXPECT_EQ(match("*" + std::string(30, 'a') + "b", as), 0);
}

struct MemtollCase {
    std::string_view text;
    long long value;
    int err;
};
const MemtollCase kMemtollCases[] = {
    {"1gb", 1073741824LL, 0},
    {"1g", 1000000000LL, 0},
    {"-1k", -1000, 0},
    {"5 mb", 5, 1}, /* a space belongs to the unit, which is then unknown */
    {"100", 100, 0},
    {"7b", 7, 0},
    {"7B", 7, 0},
    {"1k", 1000, 0},
    {"1KB", 1024, 0},
    {"1kB", 1024, 0},
    {"3m", 3000000, 0},
    {"2Mb", 2097152, 0},
    {"2G", 2000000000LL, 0},
    {"-2gb", -2147483648LL, 0},
    {"", 0, 0},
    {"gb", 0, 0},
    {"-", 0, 0},
    {"1x", 1, 1},
    {"1kbb", 1, 1},
    {"abc", 0, 1},
    {"1.5gb", 1, 1},
    {"+5", 0, 1},
};

TEST(Util, MemtollParsesUnitsAndFlagsBadOnes) {
    for (const auto &c : kMemtollCases) {
        SCOPED_TRACE(c.text);
        std::string text(c.text);
        int err = 42;
        EXPECT_EQ(memtoll(text.c_str(), &err), c.value);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(memtoll(text.c_str(), nullptr), c.value); /* err is optional */
    }
}

TEST(Util, MemtollRejectsOverlongNumbers) {
    int err = 0;
    std::string digits127(127, '9'); /* accepted: strtoll saturates */
    EXPECT_EQ(memtoll(digits127.c_str(), &err), LLONG_MAX);
    EXPECT_EQ(err, 0);
    std::string digits128(128, '1');
    EXPECT_EQ(memtoll(digits128.c_str(), &err), LLONG_MAX);
    EXPECT_EQ(err, 1);
    std::string signed128 = "-" + std::string(127, '1') + "kb"; /* the sign counts */
    err = 0;
    EXPECT_EQ(memtoll(signed128.c_str(), &err), LLONG_MAX);
    EXPECT_EQ(err, 1);
}

struct Ll2stringCase {
    long long value;
    size_t len;
    std::string_view text;
};
constexpr Ll2stringCase kLl2stringCases[] = {
    {0, 32, "0"},
    {7, 32, "7"},
    {-1, 32, "-1"},
    {10, 32, "10"},
    {99, 32, "99"},
    {100, 32, "100"},
    {-1234567890, 32, "-1234567890"},
    {LLONG_MAX, 32, "9223372036854775807"},
    {LLONG_MIN, 32, "-9223372036854775808"},
    {LLONG_MIN, 21, "-9223372036854775808"}, /* 21 bytes always suffice */
    {12345, 3, "12"},
    {12345, 6, "12345"},
    {12345, 5, "1234"},
    {-5, 2, "-"},
    {5, 1, ""},
};

TEST(Util, Ll2stringWritesDecimalAndTruncates) {
    for (const auto &c : kLl2stringCases) {
        SCOPED_TRACE(testing::Message() << c.value << " into " << c.len);
        char buf[40];
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(ll2string(buf, c.len, c.value), static_cast<int>(c.text.size()));
        EXPECT_EQ(std::string_view(buf), c.text);
        EXPECT_EQ(buf[c.text.size() + 1], 'X'); /* nothing past the terminator */
    }
    char buf[4] = {'X', 'X', 'X', 'X'};
    EXPECT_EQ(ll2string(buf, 0, 12345), 0); /* len 0 writes nothing */
    EXPECT_EQ(buf[0], 'X');
}

TEST(Util, Ll2stringRoundTripsThroughString2ll) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; i++) {
        long long v = static_cast<long long>(rng()) >> (rng() % 64);
        char buf[21];
        int n = ll2string(buf, sizeof(buf), v);
        long long back = 0;
        ASSERT_EQ(string2ll(buf, static_cast<size_t>(n), &back), 1) << buf;
        ASSERT_EQ(back, v);
        ASSERT_EQ(std::to_string(v), buf);
    }
}

struct String2llCase {
    std::string_view text;
    int ok;
    long long value;
};
constexpr String2llCase kString2llCases[] = {
    {"0", 1, 0},
    {"1", 1, 1},
    {"-1", 1, -1},
    {"10", 1, 10},
    {"1234567890", 1, 1234567890},
    {"9223372036854775807", 1, LLONG_MAX},
    {"-9223372036854775808", 1, LLONG_MIN},
    {"9223372036854775808", 0, 0},  /* one past the largest value */
    {"-9223372036854775809", 0, 0}, /* one past the smallest */
    {"18446744073709551616", 0, 0},
    {"99999999999999999999", 0, 0},
    {"123456789012345678901", 0, 0},
    {"007", 0, 0},
    {"01", 0, 0},
    {"-0", 0, 0},
    {"-01", 0, 0},
    {"00", 0, 0}, /* one spelling */
    {"+1", 0, 0},
    {" 1", 0, 0},
    {"1 ", 0, 0},
    {"1 2", 0, 0},
    {"", 0, 0},
    {"-", 0, 0},
    {"--1", 0, 0},
    {"12a", 0, 0},
    {"0x10", 0, 0},
    {"1.0", 0, 0},
    {"1e3", 0, 0},
    {"5\0"sv, 0, 0},
    {"\0"sv, 0, 0},
};

TEST(Util, String2llAcceptsOnlyCanonicalDecimal) {
    for (const auto &c : kString2llCases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "'");
        long long v = 42;
        ASSERT_EQ(string2ll(c.text.data(), c.text.size(), &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 42); /* a failure leaves the output alone */
        long l = 42;
        ASSERT_EQ(string2l(c.text.data(), c.text.size(), &l), c.ok);
        EXPECT_EQ(l, c.ok ? c.value : 42);
    }
    long long v = 0;
    EXPECT_EQ(string2ll("12345", 2, &v), 1); /* the length bounds the text */
    EXPECT_EQ(v, 12);
}

struct D2stringCase {
    double value;
    std::string_view text;
};
const D2stringCase kD2stringCases[] = {
    {3.0, "3"},
    {-3.0, "-3"},
    {0.1, "0.10000000000000001"},
    {1.5, "1.5"},
    {-1.5e-7, "-1.4999999999999999e-07"},
    {0.0, "0"},
    {-0.0, "-0"},
    {NAN, "nan"},
    {INFINITY, "inf"},
    {-INFINITY, "-inf"},
    {4503599627370495.0, "4503599627370495"}, /* largest through the integer path */
    {4503599627370496.0, "4503599627370496"}, /* through "%.17g", same text */
    {-4503599627370495.0, "-4503599627370495"},
    {1e17, "1e+17"},
    {1e300, "1.0000000000000001e+300"},
};

TEST(Util, D2stringFormatsDoubles) {
    for (const auto &c : kD2stringCases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        EXPECT_EQ(d2string(buf, sizeof(buf), c.value), static_cast<int>(c.text.size()));
        EXPECT_EQ(std::string_view(buf), c.text);
    }
}

TEST(Util, D2stringTruncatesAndReportsWhatItWrote) {
    char buf[8];
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(d2string(buf, 4, 0.1), 3);
    EXPECT_STREQ(buf, "0.1");
    EXPECT_EQ(buf[4], 'X');
    EXPECT_EQ(d2string(buf, 3, -INFINITY), 2);
    EXPECT_STREQ(buf, "-i");
    EXPECT_EQ(d2string(buf, 3, 12345.0), 2);
    EXPECT_STREQ(buf, "12");
    buf[0] = 'X';
    EXPECT_EQ(d2string(buf, 0, 1.0), 0);
    EXPECT_EQ(buf[0], 'X');
}

TEST(Util, GetRandomHexCharsFillsExactlyLenHexDigits) {
    char a[42], b[42];
    memset(a, 'X', sizeof(a));
    memset(b, 'X', sizeof(b));
    getRandomHexChars(a, 40);
    getRandomHexChars(b, 40);
    for (int i = 0; i < 40; i++) {
        EXPECT_NE(strchr("0123456789abcdef", a[i]), nullptr) << i;
        EXPECT_NE(a[i], '\0');
    }
    EXPECT_EQ(a[40], 'X');
    EXPECT_EQ(a[41], 'X');
    EXPECT_NE(std::string_view(a, 40), std::string_view(b, 40)); /* 160 random bits */
    memcpy(b, a, sizeof(a));
    getRandomHexChars(a, 0);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
}

/* Runs the body with the working directory at dir, restoring the old one afterwards. */
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string &dir) {
        EXPECT_NE(getcwd(saved_, sizeof(saved_)), nullptr);
        EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
    }
    ~WorkingDirectory() { EXPECT_EQ(chdir(saved_), 0); }

  private:
    char saved_[4096];
};

/* getAbsolutePath's result as a string; its sds must be the only memory the call leaves. */
std::string absolutePath(const char *filename) {
    char copy[4096];
    size_t before = zmalloc_used_memory();
    sds p = getAbsolutePath(filename);
    if (p == nullptr) return "<null>";
    size_t n = std::min(sdslen(p), sizeof(copy));
    memcpy(copy, p, n);
    sdsfree(p);
    EXPECT_EQ(zmalloc_used_memory(), before);
    return std::string(copy, n);
}

TEST(Util, GetAbsolutePathFoldsLeadingParentsIntoTheWorkingDirectory) {
    char tmpl[] = "/tmp/kelvo-util-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char *real = realpath(tmpl, nullptr); /* getcwd reports the resolved directory */
    ASSERT_NE(real, nullptr);
    std::string root = real;
    free(real);
    std::string home = root + "/home", user = home + "/user";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(user.c_str(), 0700), 0);
    {
        WorkingDirectory wd(user);
        struct Case {
            const char *filename;
            std::string want;
        };
        const Case cases[] = {
            {"../x.conf", home + "/x.conf"},
            {" \t../x.conf\r\n", home + "/x.conf"}, /* surrounding whitespace is trimmed */
            {"x.conf", user + "/x.conf"},
            {"../../x", root + "/x"},
            {"./x.conf", user + "/./x.conf"}, /* only leading "../" is folded */
            {"a/../x", user + "/a/../x"},
            {"..x", user + "/..x"},
            {"..", user + "/.."},
            {"", user + "/"},
            {"/etc/x.conf", "/etc/x.conf"},
            {"  /etc/x.conf\t", "/etc/x.conf"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.filename);
            EXPECT_EQ(absolutePath(c.filename), c.want);
        }
        std::string climb; /* more "../" than there are directories: stops at "/" */
        for (int i = 0; i < 64; i++)
            climb += "../";
        EXPECT_EQ(absolutePath((climb + "x").c_str()), "/x");
    }
    {
        WorkingDirectory wd("/");
        EXPECT_EQ(absolutePath("../x.conf"), "/x.conf");
        EXPECT_EQ(absolutePath("../../x.conf"), "/x.conf");
        EXPECT_EQ(absolutePath("x.conf"), "/x.conf");
    }
    rmdir(user.c_str());
    rmdir(home.c_str());
    rmdir(root.c_str());
}

TEST(Util, GetAbsolutePathIsNullWithoutWorkingDirectory) {
    char tmpl[] = "/tmp/kelvo-util-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    WorkingDirectory wd(tmpl);
    ASSERT_EQ(rmdir(tmpl), 0); /* getcwd fails once the directory is gone */
    EXPECT_EQ(getAbsolutePath("x.conf"), nullptr);
    EXPECT_EQ(absolutePath("/x.conf"), "/x.conf"); /* needs no directory */
}

TEST(Util, PathIsBaseName) {
    EXPECT_EQ(pathIsBaseName("dump.rdb"), 1);
    EXPECT_EQ(pathIsBaseName(""), 1);
    EXPECT_EQ(pathIsBaseName("dir/dump.rdb"), 0);
    EXPECT_EQ(pathIsBaseName("/dump.rdb"), 0);
    EXPECT_EQ(pathIsBaseName("dir\\dump.rdb"), 0);
}

} // namespace
