/* Periodic tasks and eviction in process: active expiry on a master and a slave, the choice of
 * each eviction policy, the memory not counted against the limit, and the human byte form. */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "kelvo.h"
#include "server_env.h"

namespace {

const auto *const kEnv = addServerEnvironment(ServerSetup::defaults);

/* Two databases built with the server's own table types, in place of initServer (which would
 * open listeners). */
class CronTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.dbnum = 2;
        server.db = dbs_;
        server.rdb_child_pid = server.aof_child_pid = -1;
        server.masterhost = nullptr;
        server.aof_state = KELVO_AOF_OFF;
        server.active_expire_enabled = 1;
        server.hz = 10;
        server.slaves = listCreate();
        server.stat_expiredkeys = server.stat_evictedkeys = 0;
        server.maxmemory_samples = 3;
        for (int j = 0; j < 2; j++) {
            dbs_[j].dict = dictCreate(&dbDictType, nullptr);
            dbs_[j].expires = dictCreate(&keyptrDictType, nullptr);
            dbs_[j].watched_keys = dictCreate(&keylistDictType, nullptr);
            dbs_[j].id = j;
        }
        before_ = zmalloc_used_memory();
    }
    void TearDown() override {
        emptyDb();
        EXPECT_EQ(zmalloc_used_memory(), before_); /* keys, values and expiries all released */
        for (auto &db : dbs_) {
            dictRelease(db.watched_keys);
            dictRelease(db.expires);
            dictRelease(db.dict);
        }
        listRelease(server.slaves);
        server.slaves = nullptr;
        server.masterhost = nullptr;
        server.maxmemory = 0;
        server.db = nullptr;
    }
    /* Adds key to database dbid with a 100-byte value; expire is absolute ms, 0 for none. */
    void add(int dbid, const std::string &key, long long expire = 0) {
        robj *k = createStringObject(key.data(), key.size());
        std::string value(100, 'v');
        dbAdd(&dbs_[dbid], k, createStringObject(value.data(), value.size()));
        if (expire) setExpire(&dbs_[dbid], k, expire);
        decrRefCount(k);
    }
    bool exists(int dbid, const std::string &key) {
        sds k = sdsnewlen(key.data(), key.size());
        bool found = dictFind(dbs_[dbid].dict, k) != nullptr;
        sdsfree(k);
        return found;
    }
    void setIdle(int dbid, const std::string &key, unsigned idleTicks) {
        sds k = sdsnewlen(key.data(), key.size());
        robj *o = static_cast<robj *>(dictGetVal(dictFind(dbs_[dbid].dict, k)));
        o->lru = (server.lruclock - idleTicks) & KELVO_LRU_CLOCK_MAX;
        sdsfree(k);
    }
    /* A limit that requires freeing about `bytes` of the memory in use now. */
    void limitBelowUsage(size_t bytes) { server.maxmemory = zmalloc_used_memory() - bytes; }

    kelvoDb dbs_[2]{};
    size_t before_ = 0;
};

TEST_F(CronTest, ActiveExpiryDeletesExpiredKeysAndSparesTheRest) {
    long long past = mstime() - 1000, future = mstime() + 3600 * 1000;
    for (int i = 0; i < 100; i++)
        add(0, "gone:" + std::to_string(i), past);
    for (int i = 0; i < 5; i++) {
        add(1, "later:" + std::to_string(i), future);
        add(1, "kept:" + std::to_string(i));
    }
    activeExpireCycle();
    /* Cycles of 10 samples repeat while more than 2 are found expired, so at most 2 of the 100
     * can be left, and only where the sample size fell to 2 or fewer. */
    EXPECT_LE(dictSize(dbs_[0].dict), 2u);
    EXPECT_EQ(server.stat_expiredkeys, 100 - static_cast<long long>(dictSize(dbs_[0].dict)));
    EXPECT_EQ(dictSize(dbs_[0].expires), dictSize(dbs_[0].dict));
    EXPECT_EQ(dictSize(dbs_[1].dict), 10u);
    EXPECT_EQ(dictSize(dbs_[1].expires), 5u);
}

TEST_F(CronTest, DatabasesCronLeavesExpiryToTheMasterAndHonoursTheSwitch) {
    long long past = mstime() - 1000;
    for (int i = 0; i < 20; i++)
        add(0, "k" + std::to_string(i), past);
    char master[] = "127.0.0.1";
    server.masterhost = master;
    databasesCron();
    EXPECT_EQ(dictSize(dbs_[0].dict), 20u); /* a slave waits for its master's DEL */
    server.masterhost = nullptr;
    server.active_expire_enabled = 0;
    databasesCron();
    EXPECT_EQ(dictSize(dbs_[0].dict), 20u);
    server.active_expire_enabled = 1;
    databasesCron();
    EXPECT_LE(dictSize(dbs_[0].dict), 2u);
}

TEST_F(CronTest, EvictionWithinTheLimitDeletesNothing) {
    add(0, "k");
    for (int policy = KELVO_MAXMEMORY_VOLATILE_LRU; policy <= KELVO_MAXMEMORY_NO_EVICTION;
         policy++) {
        server.maxmemory_policy = policy;
        server.maxmemory = zmalloc_used_memory();
        EXPECT_EQ(freeMemoryIfNeeded(), KELVO_OK);
    }
    EXPECT_TRUE(exists(0, "k"));
    EXPECT_EQ(server.stat_evictedkeys, 0);
}

TEST_F(CronTest, NoevictionAndVolatileWithoutExpiriesRefuseAndKeepEverything) {
    for (int i = 0; i < 10; i++)
        add(0, "p" + std::to_string(i));
    for (int policy : {KELVO_MAXMEMORY_NO_EVICTION, KELVO_MAXMEMORY_VOLATILE_LRU,
                       KELVO_MAXMEMORY_VOLATILE_TTL, KELVO_MAXMEMORY_VOLATILE_RANDOM}) {
        SCOPED_TRACE(policy);
        server.maxmemory_policy = policy;
        limitBelowUsage(100);
        EXPECT_EQ(freeMemoryIfNeeded(), KELVO_ERR);
        EXPECT_EQ(dictSize(dbs_[0].dict), 10u);
    }
    EXPECT_EQ(server.stat_evictedkeys, 0);
}

TEST_F(CronTest, VolatilePoliciesEvictOnlyKeysWithAnExpiry) {
    long long future = mstime() + 3600 * 1000;
    for (int policy : {KELVO_MAXMEMORY_VOLATILE_LRU, KELVO_MAXMEMORY_VOLATILE_TTL,
                       KELVO_MAXMEMORY_VOLATILE_RANDOM}) {
        SCOPED_TRACE(policy);
        emptyDb();
        for (int i = 0; i < 20; i++) {
            add(i % 2, "v" + std::to_string(i), future + i);
            add(i % 2, "p" + std::to_string(i));
        }
        server.maxmemory_policy = policy;
        limitBelowUsage(1000); /* a few keys' worth */
        ASSERT_EQ(freeMemoryIfNeeded(), KELVO_OK);
        EXPECT_LE(zmalloc_used_memory(), server.maxmemory);
        for (int i = 0; i < 20; i++)
            EXPECT_TRUE(exists(i % 2, "p" + std::to_string(i))) << i;
        EXPECT_LT(dictSize(dbs_[0].expires) + dictSize(dbs_[1].expires), 20u);

        /* Once every volatile key is gone the limit cannot be met. */
        server.maxmemory = 1;
        EXPECT_EQ(freeMemoryIfNeeded(), KELVO_ERR);
        EXPECT_EQ(dictSize(dbs_[0].expires) + dictSize(dbs_[1].expires), 0u);
        EXPECT_EQ(dictSize(dbs_[0].dict) + dictSize(dbs_[1].dict), 20u);
    }
}

TEST_F(CronTest, AllkeysPoliciesEvictFromEveryDatabaseUntilUnderTheLimit) {
    for (int policy : {KELVO_MAXMEMORY_ALLKEYS_LRU, KELVO_MAXMEMORY_ALLKEYS_RANDOM}) {
        SCOPED_TRACE(policy);
        emptyDb();
        server.stat_evictedkeys = 0;
        for (int i = 0; i < 40; i++)
            add(i % 2, "p" + std::to_string(i));
        server.maxmemory_policy = policy;
        limitBelowUsage(2000);
        ASSERT_EQ(freeMemoryIfNeeded(), KELVO_OK);
        EXPECT_LE(zmalloc_used_memory(), server.maxmemory);
        size_t left0 = dictSize(dbs_[0].dict), left1 = dictSize(dbs_[1].dict);
        EXPECT_EQ(server.stat_evictedkeys, static_cast<long long>(40 - left0 - left1));
        /* One key per database per pass: the two databases lose the same number, give or
         * take the last pass. */
        EXPECT_LT(left0, 20u);
        EXPECT_LT(left1, 20u);
        EXPECT_LE(left0 > left1 ? left0 - left1 : left1 - left0, 1u);
    }
}

TEST_F(CronTest, LruPoliciesEvictTheIdlestSampledKey) {
    for (int policy : {KELVO_MAXMEMORY_ALLKEYS_LRU, KELVO_MAXMEMORY_VOLATILE_LRU}) {
        SCOPED_TRACE(policy);
        emptyDb();
        long long future = mstime() + 3600 * 1000;
        for (int i = 0; i < 8; i++) {
            add(0, "k" + std::to_string(i), future);
            setIdle(0, "k" + std::to_string(i), i == 5 ? 100 : 1);
        }
        server.maxmemory_policy = policy;
        /* Samples are drawn with replacement: enough that missing the idlest is negligible
         * ((7/8)^400). */
        server.maxmemory_samples = 400;
        limitBelowUsage(10);
        ASSERT_EQ(freeMemoryIfNeeded(), KELVO_OK);
        EXPECT_EQ(dictSize(dbs_[0].dict), 7u);
        EXPECT_FALSE(exists(0, "k5"));
    }
}

TEST_F(CronTest, VolatileTtlEvictsTheEarliestExpiry) {
    long long base = mstime() + 3600 * 1000;
    for (int i = 0; i < 8; i++)
        add(0, "k" + std::to_string(i), i == 3 ? base : base + 1000 * (i + 10));
    server.maxmemory_policy = KELVO_MAXMEMORY_VOLATILE_TTL;
    server.maxmemory_samples = 400;
    limitBelowUsage(10);
    ASSERT_EQ(freeMemoryIfNeeded(), KELVO_OK);
    EXPECT_EQ(dictSize(dbs_[0].dict), 7u);
    EXPECT_FALSE(exists(0, "k3"));
}

TEST_F(CronTest, AppendOnlyBuffersAreNotCountedAgainstTheLimit) {
    for (int i = 0; i < 10; i++)
        add(0, "p" + std::to_string(i));
    server.maxmemory_policy = KELVO_MAXMEMORY_ALLKEYS_RANDOM;
    sds saved = server.aof_buf;
    constexpr size_t pending = 64 * 1024; /* log writes not yet flushed */
    server.aof_buf = sdsnewlen(nullptr, pending);
    server.maxmemory = zmalloc_used_memory() - pending + 256; /* 256: the buffer's header */
    server.aof_state = KELVO_AOF_ON;
    EXPECT_EQ(freeMemoryIfNeeded(), KELVO_OK);
    EXPECT_EQ(dictSize(dbs_[0].dict), 10u);
    server.aof_state = KELVO_AOF_OFF; /* the same bytes count once the log is off */
    EXPECT_EQ(freeMemoryIfNeeded(), KELVO_ERR);
    EXPECT_EQ(dictSize(dbs_[0].dict), 0u);
    EXPECT_EQ(server.stat_evictedkeys, 10);
    sdsfree(server.aof_buf);
    server.aof_buf = saved;
}

TEST(Cron, BytesToHuman) {
    struct Case {
        unsigned long long bytes;
        const char *text;
    };
    constexpr Case cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.00K"},
        {1572864, "1.50M"},
        {2147483648ULL, "2.00G"},
        {1ULL << 40, "1024.00G"},
        {1048575, "1024.00K"}, /* rounds up without switching unit */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        char buf[64];
        bytesToHuman(buf, c.bytes);
        EXPECT_STREQ(buf, c.text);
    }
}

} // namespace
