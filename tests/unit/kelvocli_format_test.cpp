/* Command encoding: the multibulk bytes of printf-style formats and argument vectors. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvocli.h"

namespace {

/* The multibulk encoding of args, written out by hand. */
std::string mb(const std::vector<std::string> &args) {
    // For {"GET", "k"} this gives "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n": the argument count first, then
    // each argument behind its length in bytes.
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto &a : args)
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

/* Takes ownership of a formatted command; checks the returned length and terminator. */
std::string take(int len, char *cmd) {
    // On failure the formatter leaves the target pointer alone, so there is nothing to free. The
    // text returned can't equal an encoded command, so a comparison with one fails.
    if (len < 0) return "<error>";
    EXPECT_EQ(strlen(cmd), static_cast<size_t>(len)); /* only for zero-free output */
    EXPECT_EQ(cmd[len], '\0');
    std::string s(cmd, static_cast<size_t>(len));
    free(cmd);
    return s;
}

std::string fmt(const char *format, auto... args) {
    char *cmd = nullptr;
    int len = kelvoFormatCommand(&cmd, format, args...);
    return take(len, cmd);
}

TEST(KelvocliFormat, StringsAndSpacesMakeArguments) {
    EXPECT_EQ(fmt("SET %s %s", "key", ""), mb({"SET", "key", ""}));
    EXPECT_EQ(fmt("SET %s %s", "key", "value"), "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$5\r\nvalue\r\n");
    EXPECT_EQ(fmt("  GET   k  "), mb({"GET", "k"})); /* runs of spaces make no arguments */
    EXPECT_EQ(fmt("%s", ""), mb({""}));              /* an empty conversion still counts */
    EXPECT_EQ(fmt("a%sb %s", "-", "x y"), mb({"a-b", "x y"}));
    EXPECT_EQ(fmt(""), "*0\r\n");
    EXPECT_EQ(fmt("   "), "*0\r\n");
}

TEST(KelvocliFormat, BinaryArgumentsAreCopiedExactly) {
    char *cmd = nullptr;
    int len = kelvoFormatCommand(&cmd, "SET key %b", "a b", size_t{3});
    EXPECT_EQ(take(len, cmd), mb({"SET", "key", "a b"}));

    const char bin[] = {'x', '\0', '\r', '\n', 'y'};
    // The value holds a zero byte and a line end, which must be copied by length and not
    // interpreted. take() would stop at the zero byte, so the result is compared and freed by
    // hand.
    len = kelvoFormatCommand(&cmd, "SET %b %b", "k", size_t{1}, bin, sizeof(bin));
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(cmd, static_cast<size_t>(len)),
              mb({"SET", "k", std::string(bin, sizeof(bin))}));
    free(cmd);

    len = kelvoFormatCommand(&cmd, "SET k %b", "ignored", size_t{0});
    EXPECT_EQ(take(len, cmd), mb({"SET", "k", ""}));
}

TEST(KelvocliFormat, PercentAndTrailingPercent) {
    EXPECT_EQ(fmt("%% a%%b"), mb({"%", "a%b"}));
    // A percent sign at the very end has no conversion after it and is kept as a plain character.
    EXPECT_EQ(fmt("SET k 100%"), mb({"SET", "k", "100%"}));
    EXPECT_EQ(fmt("%"), mb({"%"}));
}

TEST(KelvocliFormat, IntegerAndFloatConversionsUseThePrintfText) {
    EXPECT_EQ(fmt("%d %i %u %ld %lld %x", -5, 7, 4000000000u, -9L, 1099511627776LL, 255u),
              mb({"-5", "7", "4000000000", "-9", "1099511627776", "ff"}));
    // The short forms cut their value as printf does: 70000 - 65536 = 4464 for %hd and 257 - 256 =
    // 1 for %hhu. Octal 8 is printed as 10.
    EXPECT_EQ(fmt("%X %o %hd %hhu %lu %llu", 0xabcu, 8u, 70000, 257, 12UL, 18446744073709551615ULL),
              mb({"ABC", "10", "4464", "1", "12", "18446744073709551615"}));
    // The bars are ordinary text, so everything forms a single argument. The space in "% d" is a
    // flag of the conversion and must not split it.
    EXPECT_EQ(fmt("%5d|%-3d|%+d|% d|%05d|%#x", 42, 1, 3, 4, 7, 255u),
              mb({"   42|1  |+3| 4|00007|0xff"}));
    // The value 2.5 lies halfway between two integers, and printf rounds it to the even one, 2.
    EXPECT_EQ(fmt("%.2f %e %g %.0f", 3.14159, 1.5, 0.25, 2.5),
              mb({"3.14", "1.500000e+00", "0.25", "2"}));
    EXPECT_EQ(fmt("INCRBY k%d %d", 1, -100), mb({"INCRBY", "k1", "-100"}));
}

TEST(KelvocliFormat, ConversionsConsumeTheirArgumentsInOrder) {
    /* int, long long, double, then a string: each conversion takes exactly its own type */
    EXPECT_EQ(fmt("%d %lld %.2f %s", 1, 1LL << 40, 2.5, "end"),
              mb({"1", "1099511627776", "2.50", "end"}));
    // The %hhd and %hd values are passed as int, since variadic calls promote smaller types.
    // Reading any of them with the wrong size could shift the strings that follow.
    EXPECT_EQ(fmt("%hhd %s %hd %s %ld %b", 1, "a", 2, "b", 3L, "cd", size_t{2}),
              mb({"1", "a", "2", "b", "3", "cd"}));
}

TEST(KelvocliFormat, LongConversionTextsAreStillFormatted) {
    /* A conversion of 14 characters or more gets the same text printf gives it. The formats
     * go through variables because printf's checker rightly finds them odd. */
    const char *zeros = "%0000000000000007d";
    // The spaces among the flags must not end the argument. 0xbeef gives "0x" plus 20 digits, 22
    // characters, and the left-aligned width of 30 adds 8 spaces. With the x and y around it
    // below, the argument is 32 bytes long.
    const char *flags = "%#0- +30.20llx";
    char want[64];
    snprintf(want, sizeof(want), zeros, 42);
    EXPECT_EQ(std::string(want), "0000042");
    EXPECT_EQ(fmt("%0000000000000007d %s", 42, "after"), mb({want, "after"}));
    snprintf(want, sizeof(want), flags, 0xbeefULL);
    EXPECT_EQ(fmt("x%#0- +30.20llxy", 0xbeefULL), mb({std::string("x") + want + "y"}));
}

TEST(KelvocliFormat, BadConversionsFail) {
    // A marker that is only compared and never dereferenced. It shows that a failed call doesn't
    // even store null.
    char *cmd = reinterpret_cast<char *>(0x1);
    // The list mixes unsupported conversions, length modifiers that don't fit their conversion,
    // and formats that end before a conversion letter.
    for (const char *bad : {"%c", "%p", "%n", "%lf", "%hf", "%llf", "%hhs", "%z", "%l", "%5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(kelvoFormatCommand(&cmd, bad, 1), -1);
        EXPECT_EQ(cmd, reinterpret_cast<char *>(0x1)); /* target untouched */
    }
    EXPECT_EQ(kelvoFormatCommand(nullptr, "PING"), -1);
}

TEST(KelvocliFormat, ArgvFormsMatchTheFormatForms) {
    const char *argv[] = {"SET", "key", "va lue"};
    char *cmd = nullptr;
    int len = kelvoFormatCommandArgv(&cmd, 3, argv, nullptr);
    EXPECT_EQ(take(len, cmd), mb({"SET", "key", "va lue"}));

    const char *bin[] = {"SET", "k\0z", ""};
    // The second argument has a zero byte inside, so its length of 3 must be given. Measured as a
    // C string it would be cut to "k".
    const size_t lens[] = {3, 3, 0};
    len = kelvoFormatCommandArgv(&cmd, 3, bin, lens);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(cmd, static_cast<size_t>(len)), mb({"SET", std::string("k\0z", 3), ""}));
    free(cmd);

    len = kelvoFormatCommandArgv(&cmd, 0, nullptr, nullptr);
    EXPECT_EQ(take(len, cmd), "*0\r\n");

    /* many arguments, and lengths whose digit counts change */
    std::vector<std::string> many;
    // These pointers refer to the strings inside many, so they are collected only after it is
    // complete. A later push_back could move the strings and leave them dangling.
    std::vector<const char *> ptrs;
    // The lengths run from 0 to 273 in steps of 7, which covers one, two and three digits. The
    // string added afterwards needs six, and the total of 41 arguments needs two.
    for (int i = 0; i < 40; i++)
        many.push_back(std::string(static_cast<size_t>(i * 7), 'a' + i % 26));
    many.push_back(std::string(100000, 'z'));
    for (const auto &s : many)
        ptrs.push_back(s.c_str());
    len = kelvoFormatCommandArgv(&cmd, static_cast<int>(ptrs.size()), ptrs.data(), nullptr);
    EXPECT_EQ(take(len, cmd), mb(many));
}

} // namespace
