/* Database primitives in process (passive expiry under the master, slave and loading rules,
 * reference ownership) and the key positions of a command line. */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "kelvo.h"
#include "server_env.h"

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

const auto *const kEnv = addServerEnvironment(ServerSetup::defaults);

class DbTest : public ::testing::Test {};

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

/* One database built with the server's own table types, in place of initServer (which would
 * open listeners). rdb/aof children are absent, so lookups touch the LRU clock. */
class DbPrimitivesTest : public DbTest {
  protected:
    void SetUp() override {
        server.dbnum = 1;
        server.db = &db_;
        server.rdb_child_pid = server.aof_child_pid = -1;
        server.masterhost = nullptr;
        server.loading = 0;
        server.stat_expiredkeys = server.stat_keyspace_hits = server.stat_keyspace_misses = 0;
        db_.dict = dictCreate(&dbDictType, nullptr);
        db_.expires = dictCreate(&keyptrDictType, nullptr);
        db_.watched_keys = dictCreate(&keylistDictType, nullptr);
        db_.id = 0;
        before_ = zmalloc_used_memory();
    }
    void TearDown() override {
        emptyDb();
        EXPECT_EQ(zmalloc_used_memory(), before_); /* keys, values and expiries all released */
        dictRelease(db_.watched_keys);
        dictRelease(db_.expires);
        dictRelease(db_.dict);
        server.masterhost = nullptr;
        server.loading = 0;
        server.db = nullptr;
    }
    /* Adds key with a fresh string value; the table takes the only reference. */
    void add(const char *key, const char *value) {
        Argv k{key};
        dbAdd(&db_, k.v[0], createStringObject(value, strlen(value)));
    }
    std::string valueOf(robj *o) { return o ? std::string(static_cast<sds>(o->ptr)) : "(none)"; }

    kelvoDb db_{};
    size_t before_ = 0;
    char master_[10] = "127.0.0.1";
};

TEST_F(DbPrimitivesTest, PastExpiryDeletesOnlyOnAMaster) {
    Argv k{"k"};
    add("k", "v");
    setExpire(&db_, k.v[0], mstime() - 1);

    server.loading = 1; /* nothing expires while a dataset loads */
    EXPECT_EQ(expireIfNeeded(&db_, k.v[0]), 0);
    EXPECT_EQ(valueOf(lookupKeyRead(&db_, k.v[0])), "v");
    server.loading = 0;

    server.masterhost = master_; /* a slave reports it expired but keeps it */
    EXPECT_EQ(expireIfNeeded(&db_, k.v[0]), 1);
    EXPECT_EQ(valueOf(lookupKeyRead(&db_, k.v[0])), "v");
    EXPECT_EQ(server.stat_expiredkeys, 0);
    server.masterhost = nullptr;

    EXPECT_EQ(valueOf(lookupKeyRead(&db_, k.v[0])), "(none)");
    EXPECT_EQ(server.stat_expiredkeys, 1);
    EXPECT_EQ(dictSize(db_.dict), 0u);
    EXPECT_EQ(dictSize(db_.expires), 0u);
    EXPECT_EQ(server.stat_keyspace_hits, 2);
    EXPECT_EQ(server.stat_keyspace_misses, 1);
}

TEST_F(DbPrimitivesTest, ExpiryFollowsOverwriteSetKeyAndDelete) {
    Argv k{"k"}, missing{"missing"};
    EXPECT_EQ(getExpire(&db_, k.v[0]), -1);
    add("k", "v1");
    setExpire(&db_, k.v[0], 4102444800000LL);
    EXPECT_EQ(getExpire(&db_, k.v[0]), 4102444800000LL);
    dbOverwrite(&db_, k.v[0], createStringObject("v2", 2)); /* the expiry stays */
    EXPECT_EQ(getExpire(&db_, k.v[0]), 4102444800000LL);
    EXPECT_EQ(valueOf(lookupKeyWrite(&db_, k.v[0])), "v2");

    robj *v3 = createStringObject("v3", 2);
    setKey(&db_, k.v[0], v3); /* a plain set drops it; same size: the bytes are copied */
    EXPECT_EQ(v3->refcount, 1);
    decrRefCount(v3);
    EXPECT_EQ(getExpire(&db_, k.v[0]), -1);
    EXPECT_EQ(valueOf(lookupKeyWrite(&db_, k.v[0])), "v3");
    setExpire(&db_, k.v[0], 4102444800000LL);
    robj *longer = createStringObject("a longer value", 14);
    setKey(&db_, k.v[0], longer); /* does not fit: stored, with its own reference */
    EXPECT_EQ(longer->refcount, 2);
    decrRefCount(longer);
    EXPECT_EQ(getExpire(&db_, k.v[0]), -1);
    EXPECT_EQ(valueOf(lookupKeyWrite(&db_, k.v[0])), "a longer value");
    EXPECT_EQ(removeExpire(&db_, k.v[0]), 0);

    setExpire(&db_, k.v[0], 1);
    EXPECT_EQ(dbExists(&db_, k.v[0]), 1); /* no expiry check */
    EXPECT_EQ(dbDelete(&db_, k.v[0]), 1);
    EXPECT_EQ(dictSize(db_.expires), 0u);
    EXPECT_EQ(dbDelete(&db_, missing.v[0]), 0);
}

/* A lookup stamps the value with the LRU clock, except while a child shares our pages. */
TEST_F(DbPrimitivesTest, LookupTouchesLruOnlyWithoutAChild) {
    Argv k{"k"};
    add("k", "v");
    unsigned saved = server.lruclock;
    server.lruclock = 1000;
    EXPECT_EQ(lookupKey(&db_, k.v[0])->lru, 1000u);
    server.lruclock = 2000;
    server.rdb_child_pid = 12345;
    EXPECT_EQ(lookupKeyRead(&db_, k.v[0])->lru, 1000u);
    server.rdb_child_pid = -1;
    server.aof_child_pid = 12345;
    EXPECT_EQ(lookupKeyWrite(&db_, k.v[0])->lru, 1000u);
    server.aof_child_pid = -1;
    EXPECT_EQ(lookupKeyWrite(&db_, k.v[0])->lru, 2000u);
    server.lruclock = saved;
}

/* Every key of a slave past its time: the draw must still end, with a key still stored. */
TEST_F(DbPrimitivesTest, RandomKeyEndsOnASlaveWhoseKeysHaveAllExpired) {
    server.masterhost = master_;
    for (const char *key : {"a", "b", "c"}) {
        Argv k{key};
        add(key, "v");
        setExpire(&db_, k.v[0], 1);
    }
    robj *key = dbRandomKey(&db_);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(dbExists(&db_, key));
    decrRefCount(key);
    EXPECT_EQ(dictSize(db_.dict), 3u);

    server.masterhost = nullptr; /* a master deletes them as it draws them */
    EXPECT_EQ(dbRandomKey(&db_), nullptr);
    EXPECT_EQ(dictSize(db_.dict), 0u);
    EXPECT_EQ(server.stat_expiredkeys, 3);
}

/* EXPIRE with a time already past: a master deletes now and logs a DEL in its place; a slave
 * and the loader keep the key with the past time, so that only the master's DEL (or the
 * loaded data) removes it, and reads still see it. */
struct ExpiryRule {
    const char *name;
    bool slave, loading;
};
void PrintTo(const ExpiryRule &rule, std::ostream *os) {
    *os << rule.name;
}

class PastExpireTest : public DbPrimitivesTest, public ::testing::WithParamInterface<ExpiryRule> {
  protected:
    void SetUp() override {
        DbPrimitivesTest::SetUp();
        c_ = createClient(-1);
        c_->flags |= KELVO_LUA_CLIENT; /* keeps the replies in c->buf */
    }
    void TearDown() override {
        freeClient(c_);
        DbPrimitivesTest::TearDown();
    }
    /* Runs proc on the argument vector args; its reply. */
    std::string run(kelvoCommandProc *proc, std::initializer_list<const char *> args) {
        for (int j = 0; j < c_->argc; j++)
            decrRefCount(c_->argv[j]);
        zfree(c_->argv);
        c_->argc = 0;
        c_->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * args.size()));
        for (const char *a : args)
            c_->argv[c_->argc++] = createStringObject(a, strlen(a));
        c_->bufpos = 0;
        proc(c_);
        return std::string(c_->buf, c_->bufpos);
    }
    kelvoClient *c_ = nullptr;
};

TEST_P(PastExpireTest, DeletesOnlyOnAMaster) {
    const ExpiryRule &rule = GetParam();
    add("k", "v");
    server.masterhost = rule.slave ? master_ : nullptr;
    server.loading = rule.loading;
    long long dirty = server.dirty;
    EXPECT_EQ(run(pexpireCommand, {"pexpire", "k", "-1"}), ":1\r\n");
    EXPECT_EQ(server.dirty, dirty + 1);
    EXPECT_EQ(server.stat_expiredkeys, 0);
    Argv k{"k"};
    if (!rule.slave && !rule.loading) {
        EXPECT_EQ(dictSize(db_.dict), 0u);
        ASSERT_EQ(c_->argc, 2); /* what gets propagated */
        EXPECT_STREQ(static_cast<const char *>(c_->argv[0]->ptr), "DEL");
        EXPECT_STREQ(static_cast<const char *>(c_->argv[1]->ptr), "k");
    } else {
        ASSERT_EQ(c_->argc, 3); /* propagated as received */
        EXPECT_LT(getExpire(&db_, k.v[0]), mstime());
        EXPECT_EQ(run(pttlCommand, {"pttl", "k"}), ":0\r\n");
        EXPECT_EQ(run(ttlCommand, {"ttl", "k"}), ":0\r\n");
        EXPECT_EQ(valueOf(lookupKeyRead(&db_, k.v[0])), "v");
        EXPECT_EQ(dictSize(db_.dict), 1u);
        EXPECT_EQ(server.stat_expiredkeys, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, PastExpireTest,
                         ::testing::Values(ExpiryRule{"master", false, false},
                                           ExpiryRule{"slave", true, false},
                                           ExpiryRule{"loading", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

/* A broken invariant of the key tables stops the process with its own diagnostic text. */
TEST_F(DbPrimitivesTest, BrokenInvariantsReportTheirCondition) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Argv k{"k"}, missing{"missing"};
    add("k", "v");
    /* With no expiry anywhere removeExpire returns at once; with one, it checks the key. */
    setExpire(&db_, k.v[0], mstime() + 100000);
    size_t mark = zmalloc_used_memory();
    /* The log goes to standard output; the death test reads standard error. */
    EXPECT_DEATH((dup2(2, 1), dbAdd(&db_, k.v[0], createStringObject("x", 1))),
                 "'retval == KELVO_OK' is not true");
    EXPECT_DEATH((dup2(2, 1), dbOverwrite(&db_, missing.v[0], createStringObject("x", 1))),
                 "'de != nullptr' is not true");
    EXPECT_DEATH((dup2(2, 1), setExpire(&db_, missing.v[0], 1)), "'kde != nullptr' is not true");
    EXPECT_DEATH((dup2(2, 1), removeExpire(&db_, missing.v[0])),
                 "'dictFind\\(db->dict, key->ptr\\) != nullptr' is not true");
    before_ += zmalloc_used_memory() - mark; /* what the death-test machinery keeps */
}

} // namespace
