/* Keyspace event flags: the setting text to flag bits and back. */
#include <gtest/gtest.h>

#include <string_view>

#include "kelvo.h"

namespace {

class NotifyTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the three tests share the configuration
    // that initServerConfig leaves behind.
    static void SetUpTestSuite() { initServerConfig(); }
};

struct StringToFlagsCase {
    std::string_view text;
    int flags;
};
constexpr StringToFlagsCase kStringToFlagsCases[] = {
    {"", 0},
    {"g", KELVO_NOTIFY_GENERIC},
    {"$lshzxe", KELVO_NOTIFY_ALL & ~KELVO_NOTIFY_GENERIC},
    {"A", KELVO_NOTIFY_ALL},
    {"gA", KELVO_NOTIFY_ALL}, /* A already holds g */
    {"KEA", KELVO_NOTIFY_ALL | KELVO_NOTIFY_KEYSPACE | KELVO_NOTIFY_KEYEVENT},
    {"Kx", KELVO_NOTIFY_KEYSPACE | KELVO_NOTIFY_EXPIRED},
    {"Ee", KELVO_NOTIFY_KEYEVENT | KELVO_NOTIFY_EVICTED}, /* case decides: E channel, e class */
    {"k", -1},
    {"KEA ", -1},
    {"a", -1},
    {"G", -1},
};

TEST_F(NotifyTest, StringToFlagsAcceptsOnlyTheClassLetters) {
    for (const auto &c : kStringToFlagsCases) {
        SCOPED_TRACE(c.text);
        // A string_view promises no terminating NUL, so the copy supplies the C string that the
        // parser reads.
        std::string text(c.text);
        EXPECT_EQ(keyspaceEventsStringToFlags(text.c_str()), c.flags);
    }
}

struct FlagsToStringCase {
    std::string_view in;
    std::string_view out;
};
// Input order is lost: class letters come first, then K, then E, so "Elg" prints as "glE". A
// complete set of classes collapses to "A", as "exzhsl$g" shows.
constexpr FlagsToStringCase kFlagsToStringCases[] = {
    {"AKE", "AKE"}, {"Elg", "glE"}, {"$K", "$K"}, {"", ""}, {"exzhsl$g", "A"}, {"EKxe", "xeKE"},
};

TEST_F(NotifyTest, FlagsToStringPrintsCanonicalOrder) {
    for (const auto &c : kFlagsToStringCases) {
        SCOPED_TRACE(c.in);
        std::string in(c.in);
        sds s = keyspaceEventsFlagsToString(keyspaceEventsStringToFlags(in.c_str()));
        EXPECT_EQ(std::string_view(s, sdslen(s)), c.out);
        sdsfree(s);
    }
}

TEST_F(NotifyTest, EveryFlagSetSurvivesARoundTrip) {
    size_t before = zmalloc_used_memory();
    // Eight class letters plus K and E make ten bits, so 0 to 1023 covers every combination. Zero
    // prints as an empty string and must parse back to zero.
    for (int flags = 0; flags < 1024; flags++) {
        sds s = keyspaceEventsFlagsToString(flags);
        EXPECT_EQ(keyspaceEventsStringToFlags(s), flags) << s;
        sdsfree(s);
    }
    // Equal totals show that each returned string was fully released by sdsfree.
    EXPECT_EQ(zmalloc_used_memory(), before);
}

} // namespace
