/* Key positions of a command line, as cluster routing extracts them. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo.h"

namespace {

struct Argv {
    Argv() = default;
    explicit Argv(std::initializer_list<const char *> args) {
        for (const char *a : args)
            v.push_back(createStringObject(a, strlen(a)));
    }
    ~Argv() {
        for (robj *o : v)
            decrRefCount(o);
    }
    robj **data() { return v.data(); }
    int argc() const { return static_cast<int>(v.size()); }
    std::vector<robj *> v;
};

/* The server's defaults and shared objects, as the server sets them up at start-up. */
class DbTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        initServerConfig();
        createSharedObjects();
    }
};

std::vector<int> keysOf(kelvoCommand *cmd, Argv &argv) {
    int numkeys = -1;
    int *keys = getKeysFromCommand(cmd, argv.data(), argv.argc(), &numkeys, 0);
    std::vector<int> out(keys, keys + numkeys);
    getKeysFreeResult(keys);
    return out;
}

kelvoCommand makeCommand(const char *name, int arity, int first, int last, int step,
                         kelvoGetKeysProc *proc = nullptr) {
    kelvoCommand cmd{};
    cmd.name = name;
    cmd.arity = arity;
    cmd.sflags = "";
    cmd.getkeys_proc = proc;
    cmd.firstkey = first;
    cmd.lastkey = last;
    cmd.keystep = step;
    return cmd;
}

TEST_F(DbTest, KeysFromTheCommandTable) {
    size_t before = zmalloc_used_memory();
    {
        kelvoCommand del = makeCommand("del", -2, 1, -1, 1, noPreloadGetKeys);
        Argv a{"del", "a", "b", "c"};
        EXPECT_EQ(keysOf(&del, a), (std::vector<int>{1, 2, 3}));

        kelvoCommand mset = makeCommand("mset", -3, 1, -1, 2);
        Argv m{"mset", "k1", "v1", "k2", "v2"};
        EXPECT_EQ(keysOf(&mset, m), (std::vector<int>{1, 3}));

        kelvoCommand rename = makeCommand("rename", 3, 1, 2, 1, renameGetKeys);
        Argv r{"rename", "from", "to"};
        EXPECT_EQ(keysOf(&rename, r), (std::vector<int>{1, 2}));

        kelvoCommand ping = makeCommand("ping", 1, 0, 0, 0);
        Argv p{"ping"};
        EXPECT_TRUE(keysOf(&ping, p).empty());
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

/* A variable-arity command sent with fewer arguments than its key positions has no keys: the
 * command itself rejects the line, the key extraction must not stop the server. */
TEST_F(DbTest, ShortLineOfVariableArityCommandHasNoKeys) {
    kelvoCommand object = makeCommand("object", -2, 2, 2, 2);
    Argv a{"object", "help"};
    EXPECT_TRUE(keysOf(&object, a).empty());
    Argv b{"object", "encoding", "k"};
    EXPECT_EQ(keysOf(&object, b), (std::vector<int>{2}));
}

struct NumkeysCase {
    std::vector<const char *> argv;
    std::vector<int> keys;
};

TEST_F(DbTest, ZunionInterKeysFollowTheCount) {
    const NumkeysCase cases[] = {
        {{"zunionstore", "dst", "2", "a", "b"}, {3, 4}},
        {{"zunionstore", "dst", "1", "a", "b", "weights", "1"}, {3}},
        {{"eval", "return 1", "0"}, {}},
        {{"eval", "s", " 2x", "a", "b"}, {3, 4}},         /* white space, digits, then stop */
        {{"eval", "s", "abc", "a"}, {}},                  /* no digits: 0 */
        {{"zunionstore", "dst", "3", "a", "b"}, {}},      /* more than there are */
        {{"zunionstore", "dst", "-1", "a", "b"}, {}},     /* negative */
        {{"eval", "s", "99999999999999999999", "a"}, {}}, /* past int: out of range */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[2]);
        Argv a{};
        for (const char *s : c.argv)
            a.v.push_back(createStringObject(s, strlen(s)));
        kelvoCommand cmd = makeCommand(c.argv[0], -3, 0, 0, 0, zunionInterGetKeys);
        EXPECT_EQ(keysOf(&cmd, a), c.keys);
    }
}

} // namespace
