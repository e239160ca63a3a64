#include "prefetch.h"

#include "dict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* A few rows in the command table's own terms: GET, SET and HSET name one key first, DEL
 * every argument, MSET every other one, EVAL none by position, PING none. */
prefetchKeySpec tableSpec(std::string_view name, void *) {
    struct Row {
        const char *name;
        prefetchKeySpec spec;
    };
    static const Row rows[] = {
        {"get", {1, 1, 1}},   {"set", {1, 1, 1}},  {"hset", {1, 1, 1}}, {"del", {1, -1, 1}},
        {"mset", {1, -1, 2}}, {"eval", {0, 0, 0}}, {"ping", {0, 0, 0}},
    };
    for (const Row &r : rows)
        if (name.size() == strlen(r.name) && strncasecmp(name.data(), r.name, name.size()) == 0)
            return r.spec;
    return {};
}

std::string req(std::initializer_list<std::string> args) {
    std::string s = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args)
        s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return s;
}

struct Scan {
    size_t requests;
    std::vector<std::string> keys;
    std::vector<std::string> firstMembers; /* of the first item */
};

Scan scan(const std::string &buf, size_t max = DICT_PREFETCH_MAX) {
    dbPrefetchItem items[DICT_PREFETCH_MAX];
    size_t n = 99;
    Scan s;
    s.requests = prefetchScanRequests(buf, tableSpec, nullptr, items, max, &n);
    for (size_t i = 0; i < n; i++) {
        s.keys.emplace_back(items[i].key);
        /* Every view points into the scanned bytes: nothing is copied. */
        EXPECT_TRUE(items[i].key.data() >= buf.data() &&
                    items[i].key.data() + items[i].key.size() <= buf.data() + buf.size());
    }
    if (n)
        for (std::string_view m : items[0].members)
            s.firstMembers.emplace_back(m.data() ? std::string(m) : "<none>");
    return s;
}

TEST(PrefetchScan, KeysComeFromTheCommandTablePositions) {
    struct Case {
        const char *what;
        std::string buf;
        size_t requests;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"one key", req({"GET", "k"}), 1, {"k"}},
        {"name in any case", req({"gEt", "k"}), 1, {"k"}},
        {"every key of DEL, also with two", req({"DEL", "a", "b"}), 1, {"a", "b"}},
        {"DEL with many", req({"del", "a", "b", "c", "d", "e"}), 1, {"a", "b", "c", "d", "e"}},
        {"MSET's keys, not its values", req({"MSET", "a", "1", "b", "2"}), 1, {"a", "b"}},
        {"no keys by position", req({"EVAL", "return 1", "0"}) + req({"PING", "x"}), 2, {}},
        {"unknown command", req({"NOSUCH", "x"}), 1, {}},
        {"a pipeline",
         req({"SET", "a", "1"}) + req({"GET", "b"}) + req({"DEL", "c", "d"}),
         3,
         {"a", "b", "c", "d"}},
        {"stops at an incomplete request",
         req({"GET", "a"}) + "*2\r\n$3\r\nGET\r\n$5\r\nab",
         1,
         {"a"}},
        {"stops at an inline request",
         req({"GET", "a"}) + "GET b\r\n" + req({"GET", "c"}),
         1,
         {"a"}},
        {"stops at a malformed length", req({"GET", "a"}) + "*x\r\n" + req({"GET", "c"}), 1, {"a"}},
        {"nothing before an inline request", "GET a\r\n", 0, {}},
        {"empty", "", 0, {}},
    };
    for (const Case &c : cases) {
        Scan s = scan(c.buf);
        EXPECT_EQ(s.requests, c.requests) << c.what;
        EXPECT_EQ(s.keys, c.keys) << c.what;
    }
}

TEST(PrefetchScan, TheTwoArgumentsAfterTheFirstKeyAreItsMembers) {
    EXPECT_EQ(scan(req({"HSET", "h", "f", "v"})).firstMembers,
              (std::vector<std::string>{"f", "v"}));
    EXPECT_EQ(scan(req({"GET", "k"})).firstMembers, (std::vector<std::string>{"<none>", "<none>"}));
}

TEST(PrefetchScan, ARequestThatDoesNotFitStartsTheNextWindowUnlessAlone) {
    /* Three keys fit: GET a fits, DEL b c d does not and is left for the next window. */
    Scan s = scan(req({"GET", "a"}) + req({"DEL", "b", "c", "d"}), 3);
    EXPECT_EQ(s.requests, 1u);
    EXPECT_EQ(s.keys, (std::vector<std::string>{"a"}));
    /* Alone, it keeps the keys that fit. */
    s = scan(req({"DEL", "b", "c", "d", "e"}), 3);
    EXPECT_EQ(s.requests, 1u);
    EXPECT_EQ(s.keys, (std::vector<std::string>{"b", "c", "d"}));
    /* No more requests than max are passed over, even without keys. */
    EXPECT_EQ(scan(req({"PING"}) + req({"PING"}) + req({"PING"}), 2).requests, 2u);
}

} // namespace
