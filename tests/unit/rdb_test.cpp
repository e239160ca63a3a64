/* Snapshot format through in-memory streams: the exact bytes of lengths, strings, doubles and
 * small files; round trips of every type in every encoding; and damaged input (every
 * truncation, every bit flip, oversized lengths, unsound blobs) refused without a crash, an
 * over-read or a leak. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "crc64.h"
#include "intset.h"
#include "kelvo.h"
#include "rdb.h"
#include "rio.h"
#include "server_env.h"
#include "ziplist.h"
#include "zipmap.h"

namespace {

// Runs while the program's globals are initialised, before any test starts. The tests rely on it
// for server.db and the shared objects, and they use databases 0, 1, 2 and 5.
const auto *const kEnv = addServerEnvironment(ServerSetup::databases);

using Bytes = std::string;

/* Bytes of a literal, embedded NULs included. */
template <size_t N> Bytes B(const char (&s)[N]) {
    // N counts the NUL that ends the literal, so it is left off: B("\x00") has N = 2 and gives one
    // zero byte. Building Bytes from the plain literal would stop at the first NUL and give an
    // empty string.
    return Bytes(s, N - 1);
}

/* Runs a writer on a buffer stream and returns what it wrote; checks that the count it
 * returns, and the count without a stream, equal the bytes. */
template <typename F> Bytes written(F write) {
    // write is called twice, once on the buffer and once with a null stream, so it must give the
    // same result both times and must not use up what it saves.
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    int n = write(&r);
    int counted = write(nullptr);
    // The buffer is read back through r because appending to an sds may move it. The bytes are
    // copied out by length, since they can hold zeros, and before the sds is freed.
    Bytes out(r.io.buffer.sbuf, sdslen(r.io.buffer.sbuf));
    sdsfree(r.io.buffer.sbuf);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    EXPECT_EQ(counted, n);
    return out;
}

/* A reading stream over bytes; release with done(). */
struct Reader {
    // The stream gets its own sds copy, made by length so that zero bytes survive. The destructor
    // frees it when the Reader goes out of scope, also when an ASSERT leaves the test early.
    explicit Reader(const Bytes &b) { rioInitWithBuffer(&r, sdsnewlen(b.data(), b.size())); }
    ~Reader() { sdsfree(r.io.buffer.sbuf); }
    // Bytes not yet consumed. Zero after a load shows that the loader took exactly the value,
    // since a loader that stopped early would misread whatever follows in a real file.
    size_t left() const { return sdslen(r.io.buffer.sbuf) - r.io.buffer.offset; }
    rio r;
};

std::string text(robj *o) {
    // An integer-encoded object has no sds behind ptr, so it is decoded to its text form first.
    // The decoded object is a reference of its own and is released once its bytes are copied.
    robj *d = getDecodedObject(o);
    std::string s(static_cast<char *>(d->ptr), sdslen(static_cast<sds>(d->ptr)));
    decrRefCount(d);
    return s;
}

std::string digestHex() {
    unsigned char d[20];
    computeDatasetDigest(d);
    // The result is the 20 raw digest bytes, good for comparing only. They may include zeros,
    // hence the explicit length.
    return std::string(reinterpret_cast<char *>(d), 20);
}

// Low byte first, as the file stores both millisecond expiries and the checksum trailer: le64(1)
// is 01 followed by seven zero bytes.
Bytes le64(uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; i++)
        b.push_back(static_cast<char>(v >> (8 * i)));
    return b;
}

Bytes withChecksum(const Bytes &body) {
    // The sum starts from 0 and covers everything before the trailer, the header and the closing
    // 0xff included. Hand-made files go through here so that they are judged on their content and
    // not on a wrong checksum.
    return body + le64(crc64(0, reinterpret_cast<const unsigned char *>(body.data()), body.size()));
}

// Fixture that gives each test empty databases and default options, and turns each one into a leak
// check: the allocator's count must be the same after the test as before it. A test must therefore
// release every object it creates or hand it over to a database.
class RdbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        emptyDb();
        // Tests switch these options and do not put them back, so they are set again before each
        // one.
        server.rdb_compression = 1;
        server.rdb_checksum = 1;
        server.masterhost = nullptr;
        // Taken only after emptyDb, otherwise keys left from before would count as memory in use
        // and their release would upset the comparison.
        before_ = zmalloc_used_memory();
    }
    void TearDown() override {
        emptyDb();
        // A test may have pointed masterhost at a local array of its own, which no longer exists
        // once the test body has returned.
        server.masterhost = nullptr;
        EXPECT_EQ(zmalloc_used_memory(), before_);
    }
    static robj *key(const char *s) { return createStringObject(s, strlen(s)); }
    /* Adds key with val (taking the caller's reference to val). */
    static void add(int db, const char *k, robj *val, long long expire = -1) {
        // The key object serves only the two calls below and is released at the end. val is not
        // released, because its one reference now belongs to the database. An expire of -1 means
        // no expiry; other values are absolute times in milliseconds.
        robj *ko = key(k);
        dbAdd(server.db + db, ko, val);
        if (expire != -1) setExpire(server.db + db, ko, expire);
        decrRefCount(ko);
    }
    static Bytes saveDataset() {
        rio r;
        rioInitWithBuffer(&r, sdsempty());
        // The stream adds up the checksum as bytes pass through it, so the hook has to be in place
        // before the first byte is written.
        if (server.rdb_checksum) r.update_sum = rioGenericUpdateChecksum;
        EXPECT_EQ(rdbSaveRio(&r, nullptr), KELVO_OK);
        Bytes out(r.io.buffer.sbuf, sdslen(r.io.buffer.sbuf));
        sdsfree(r.io.buffer.sbuf);
        return out;
    }
    static rdbLoadResult loadDataset(const Bytes &b, int *ver = nullptr) {
        Reader rd(b);
        return rdbLoadRio(&rd.r, ver);
    }
    /* A value to save, and the encoding it must come back in. */
    struct EncodingCase {
        const char *key;
        // Holds the only reference until expectRoundTrip hands it to the database. The emptyDb
        // that follows the save frees it, so it must not be used or released afterwards.
        robj *value;
        unsigned encoding; /* after the load */
    };
    /* Adds every case to database db (the key named expiring with an expiry), saves, empties,
     * loads: the digest must be the same and each value back in its expected encoding. */
    template <size_t N>
    static void expectRoundTrip(int db, const EncodingCase (&cases)[N], const char *expiring) {
        // At most one key gets an expiry, far enough ahead not to pass during the test. The others
        // are saved without one, so both kinds of entry appear in the same file.
        for (const auto &c : cases)
            add(db, c.key, c.value, std::string(c.key) == expiring ? 4102444800000LL : -1);
        // The digest has to be taken before emptyDb destroys the originals. It must not depend on
        // the encoding, since several cases come back in another one than they were saved in.
        const std::string want = digestHex();
        Bytes file = saveDataset();
        emptyDb();
        // An ASSERT in a helper returns from the helper only, not from the test, and needs a
        // function returning void.
        ASSERT_EQ(loadDataset(file), RDB_LOAD_OK);
        EXPECT_EQ(digestHex(), want);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.key);
            robj *k = key(c.key);
            // The value is looked up by name, as the original object is gone by now. The pointer
            // found still belongs to the database, so only the key is released.
            robj *o = lookupKey(server.db + db, k);
            decrRefCount(k);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->encoding, c.encoding);
        }
    }
    size_t before_ = 0;
};

// The top two bits of the first byte choose the form: 00 keeps the length in the other 6 bits, 01
// in those 6 and the next byte, 10 in the four bytes that follow, high byte first. So 64 becomes
// 40 40, and 16384, which is 0x4000, becomes 80 00 00 40 00. The table takes the last value of one
// form and the first of the next.
TEST_F(RdbTest, LengthsTakeTheShortestForm) {
    struct Case {
        uint32_t len;
        Bytes bytes;
    };
    const Case cases[] = {
        {0, B("\x00")},
        {63, "\x3f"},
        {64, B("\x40\x40")},
        {16383, "\x7f\xff"},
        {16384, B("\x80\x00\x00\x40\x00")},
        {0xFFFFFFFEu, B("\x80\xff\xff\xff\xfe")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(written([&](rio *r) { return rdbSaveLen(r, c.len); }), c.bytes);
        Reader rd(c.bytes);
        // Starting at -1 shows that the loader really writes the flag; 0 then says that this is a
        // plain length and not the mark of a specially encoded string.
        int enc = -1;
        EXPECT_EQ(rdbLoadLen(&rd.r, &enc), c.len);
        EXPECT_EQ(enc, 0);
        EXPECT_EQ(rd.left(), 0u);
    }
    /* A 32-bit length ignores the low six bits of its first byte; a cut one is an error. */
    Reader odd(B("\xBF\x00\x00\x01\x00"));
    // 0xBF is 10 followed by six set bits, and the four bytes after it give 0x00000100 = 256. The
    // flag pointer may be null when the caller does not want it.
    EXPECT_EQ(rdbLoadLen(&odd.r, nullptr), 256u);
    Reader cut(B("\x80\x00\x00"));
    EXPECT_EQ(rdbLoadLen(&cut.r, nullptr), KELVO_RDB_LENERR);
}

// A first byte with both top bits set marks a special form: c0, c1 and c2 are integers of 1, 2 and
// 4 bytes, low byte first, and c3 is LZF. 300 is 0x012c and goes out as c1 2c 01. The integer form
// is allowed only if printing the number gives back the same text, which is why "0012", "12 " and
// "-0" stay raw.
TEST_F(RdbTest, StringsChooseIntegerCompressedOrRawForm) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    const Bytes a21(21, 'a'), a20(20, 'a');
    // For the 21 letters, c3 is followed by the compressed length 6 and the original length 0x15.
    // In the LZF data, 01 announces two literals; e0 0a 00 is a back-reference of 7 + 10 + 2 = 19
    // bytes at distance 1, and 2 + 19 = 21. Literals are split after some escapes because a hex
    // escape would swallow a following digit or a letter from a to f.
    const Case cases[] = {
        {"12", "\xc0\x0c"},
        {"-1", "\xc0\xff"},
        {"127", "\xc0\x7f"},
        {"-128", "\xc0\x80"},
        {"128", B("\xc1\x80\x00")},
        {"300", "\xc1\x2c\x01"},
        {"-32768", B("\xc1\x00\x80")},
        {"32768", B("\xc2\x00\x80\x00\x00")},
        {"-2147483648", B("\xc2\x00\x00\x00\x80")},
        {"2147483648", "\x0a"
                       "2147483648"}, /* past 32 bits */
        {"4294967296", "\x0a"
                       "4294967296"},
        {"0012", "\x04"
                 "0012"}, /* not canonical */
        {"12 ", "\x03"
                "12 "},
        {"-0", "\x02-0"},
        {"", B("\x00")},
        {a20, "\x14" + a20}, /* too short to compress */
        {a21, B("\xc3\x06\x15\x01"
                "aa\xe0\x0a\x00")}, /* 2 literals, 19 repeated */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(written([&](rio *r) {
                      return rdbSaveRawString(
                          r, reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size());
                  }),
                  c.out);
        Reader rd(c.out);
        robj *o = rdbLoadStringObject(&rd.r);
        ASSERT_NE(o, nullptr);
        // This loader gives a raw string even for the integer forms. Keeping them as integers is
        // the work of rdbLoadEncodedStringObject, tested below.
        EXPECT_EQ(o->encoding, KELVO_ENCODING_RAW);
        EXPECT_EQ(text(o), c.in);
        decrRefCount(o);
        EXPECT_EQ(rd.left(), 0u);
    }
    // The same 21 bytes now go out behind the plain length 0x15, so the switch alone decides about
    // compression. SetUp turns it on again for the next test.
    server.rdb_compression = 0;
    EXPECT_EQ(written([&](rio *r) {
                  return rdbSaveRawString(r, reinterpret_cast<const unsigned char *>(a21.data()),
                                          21);
              }),
              "\x15" + a21);
}

TEST_F(RdbTest, IntegerObjectsAndEncodedLoads) {
    // 12345678 is 0x00bc614e, so its four bytes follow c2 as 4e 61 bc 00. 2^40 does not fit 32
    // bits and is written as its 13 digits behind the length 0x0d.
    robj *small = createStringObjectFromLongLong(12345678);
    EXPECT_EQ(written([&](rio *r) { return rdbSaveStringObject(r, small); }),
              B("\xc2\x4e\x61\xbc\x00"));
    decrRefCount(small);
    EXPECT_EQ(written([&](rio *r) { return rdbSaveLongLongAsStringObject(r, 1LL << 40); }),
              "\x0d"
              "1099511627776");

    // Two values lie back to back in one stream, so the second loads correctly only if the first
    // consumed exactly its two bytes.
    Reader rd(B("\xc0\x07\xc1\x2c\x01"));
    robj *seven = rdbLoadEncodedStringObject(&rd.r);
    EXPECT_EQ(seven, shared.integers[7]); /* small integers are the shared ones */
    robj *big = rdbLoadEncodedStringObject(&rd.r);
    EXPECT_EQ(big->encoding, KELVO_ENCODING_INT);
    EXPECT_EQ(text(big), "300");
    // The shared integer is released like any other object, since the load handed out a reference
    // to it.
    decrRefCount(seven);
    decrRefCount(big);
}

// One byte gives the length of the text, except that fd, fe and ff stand for NaN, plus and minus
// infinity and have no text after them. 0.1 is written with 17 significant digits, 19 characters
// or 0x13, because that many are needed to read back the very same double.
TEST_F(RdbTest, DoublesAsLengthAndText) {
    struct Case {
        double d;
        Bytes bytes;
    };
    const Case cases[] = {
        {1.5, "\x03"
              "1.5"},
        {0.1, "\x13"
              "0.10000000000000001"},
        {-0.0, "\x02-0"},
        {R_PosInf, "\xfe"},
        {R_NegInf, "\xff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(written([&](rio *r) { return rdbSaveDoubleValue(r, c.d); }), c.bytes);
        Reader rd(c.bytes);
        double back = 42;
        ASSERT_EQ(rdbLoadDoubleValue(&rd.r, &back), 0);
        EXPECT_EQ(back, c.d);
        // -0.0 compares equal to 0.0, so a lost sign would get past the comparison above.
        EXPECT_EQ(std::signbit(back), std::signbit(c.d));
    }
    // NaN is checked for writing only and outside the table, as it is not equal to itself and the
    // comparison after the load would fail.
    EXPECT_EQ(written([&](rio *r) { return rdbSaveDoubleValue(r, R_Nan); }), "\xfd");
    for (const Bytes &bad : {Bytes("\x03"
                                   "abc"),
                             Bytes("\x05"
                                   "1.5")}) { /* text, short */
        Reader rd(bad);
        double back = 42;
        EXPECT_EQ(rdbLoadDoubleValue(&rd.r, &back), -1);
        // The 42 must survive: a failed load reports -1 and leaves the caller's variable as it
        // was.
        EXPECT_EQ(back, 42);
    }
}

TEST_F(RdbTest, EmptyAndSmallFilesByteForByte) {
    EXPECT_EQ(saveDataset(), withChecksum(Bytes("KELVO0006\xff")));
    // 9 header bytes, the end byte ff and 8 bytes of checksum.
    ASSERT_EQ(saveDataset().size(), 18u);

    // Each database gets a single key, so the order in which a hash table is walked cannot change
    // the expected bytes.
    add(0, "k", createStringObject("v", 1));
    add(2, "n", createStringObjectFromLongLong(300), 4102444800000LL);
    // fe is followed by the number of the database that the next keys belong to, and database 1,
    // being empty, gets no such section. fc and eight bytes of expiry come before the type byte of
    // the key they apply to. Type 00 is a string; the key and the value follow, with 300 in its
    // two-byte integer form.
    Bytes expected = B("KELVO0006\xfe\x00\x00\x01k\x01v") + B("\xfe\x02\xfc") +
                     le64(4102444800000LL) + B("\x00\x01n\xc1\x2c\x01\xff");
    EXPECT_EQ(saveDataset(), withChecksum(expected));

    server.rdb_checksum = 0;
    Bytes plain = saveDataset();
    // With checksums off the trailer keeps its place but is all zeros, which the loader accepts as
    // "not computed".
    EXPECT_EQ(plain.substr(plain.size() - 8), le64(0));
}

TEST_F(RdbTest, ExpiredKeysAreNotSavedAndMastersDropThemOnLoad) {
    long long future = mstime() + 100000, past = mstime() - 1000;
    add(0, "live", createStringObject("a", 1), future);
    add(0, "dead", createStringObject("b", 1), past);
    add(0, "plain", createStringObject("c", 1));
    Bytes file = saveDataset();
    // A search for the key's name works because so short a string is written raw, not compressed.
    EXPECT_EQ(file.find("dead"), Bytes::npos);
    emptyDb();

    ASSERT_EQ(loadDataset(file), RDB_LOAD_OK);
    EXPECT_EQ(dictSize(server.db[0].dict), 2u);
    robj *k = key("live");
    EXPECT_EQ(getExpire(server.db, k), future);
    decrRefCount(k);
    emptyDb();

    /* A file written earlier still holds a key that has expired since. */
    Bytes old = withChecksum(B("KELVO0006\xfe\x00\xfc") + le64(past) + B("\x00\x04gone\x01x\xff"));
    ASSERT_EQ(loadDataset(old), RDB_LOAD_OK);
    EXPECT_EQ(dictSize(server.db[0].dict), 0u);
    char master[] = "127.0.0.1";
    // A non-null masterhost is what makes the server a slave. The same bytes are loaded a second
    // time, so the differing key count comes from this setting alone.
    server.masterhost = master; /* a slave keeps it until its master deletes it */
    ASSERT_EQ(loadDataset(old), RDB_LOAD_OK);
    EXPECT_EQ(dictSize(server.db[0].dict), 1u);
}

TEST_F(RdbTest, HeaderVersionsAndChecksums) {
    int ver = 0;
    // The version is handed back even when the file is refused for it. Version 0 is refused just
    // like one that is too new.
    EXPECT_EQ(loadDataset(withChecksum("KELVO0007\xff"), &ver), RDB_LOAD_BAD_VERSION);
    EXPECT_EQ(ver, 7);
    EXPECT_EQ(loadDataset(withChecksum("KELVO0000\xff")), RDB_LOAD_BAD_VERSION);
    EXPECT_EQ(loadDataset(withChecksum("KELVX0006\xff")), RDB_LOAD_BAD_SIGNATURE);
    EXPECT_EQ(loadDataset(B("KELVO0004\xfe\x00\x00\x01k\x01v\xff")), RDB_LOAD_OK); /* no trailer */
    EXPECT_EQ(dictSize(server.db[0].dict), 1u);
    // Removes k, which the last check of this test stores again: it has to fail on the second k in
    // its own file and not on one left over from here.
    emptyDb();
    EXPECT_EQ(loadDataset(Bytes("KELVO0006\xff") + le64(0)), RDB_LOAD_OK); /* checksum off */
    EXPECT_EQ(loadDataset(Bytes("KELVO0006\xff") + le64(1)), RDB_LOAD_BAD_CHECKSUM);
    // 0x10 asks for database 16, which is out of range in this setup. The checksum is correct, so
    // the number is the only reason for the refusal.
    EXPECT_EQ(loadDataset(withChecksum(B("KELVO0006\xfe\x10\xff"))), RDB_LOAD_BAD_DBID);
    /* A key stored twice would break the keyspace's rule that keys are added once. */
    EXPECT_EQ(loadDataset(withChecksum(B("KELVO0006\x00\x01k\x01v\x00\x01k\x01w\xff"))),
              RDB_LOAD_SHORT_READ);
}

/* Oversized lengths fail before anything of their size is allocated. */
TEST_F(RdbTest, OversizedLengthsAreRefusedBeforeAllocating) {
    // A length can be refused early because it does not fit the bytes at hand. An LZF
    // back-reference takes three bytes and gives at most 7 + 255 + 2 = 264, so five bytes of input
    // cannot grow to the 2 GB that the second case claims.
    const Bytes cases[] = {
        B("\x80\xff\xff\xff\xf0"
          "abc"), /* a 4 GB string */
        B("\xc3\x05\x80\x7f\xff\xff\xff"
          "\x00\x61\xe0\x02\x00"), /* LZF: 2 GB out of 5 */
        B("\xc3\x80\x7f\xff\xff\xff\x05"
          "\x00"),                             /* LZF: 2 GB in */
        B("\xc3\x04\x16\x00\x61\xe0\x02\x00"), /* LZF: not the length given */
        B("\xc4\x00"),                         /* no such encoding */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        Reader rd(c);
        EXPECT_EQ(rdbLoadStringObject(&rd.r), nullptr);
    }
    for (int type :
         {KELVO_RDB_TYPE_LIST, KELVO_RDB_TYPE_SET, KELVO_RDB_TYPE_ZSET, KELVO_RDB_TYPE_HASH}) {
        SCOPED_TRACE(type);
        // One body serves all four types, since each of them runs out of data: the list and the
        // set at their second member, the sorted set at the first score, the hash at the first
        // value.
        Reader rd(B("\x80\xff\xff\xff\xf0\xc0\x01")); /* 4 billion members, one given */
        EXPECT_EQ(rdbLoadObject(type, &rd.r), nullptr);
    }
}

/* ---------------------------------------------------------------------------------------
 * Collections: builders for every encoding, exact bytes of small values, round trips, and
 * damaged blobs. */

robj *str(const std::string &s) {
    return createStringObject(s.data(), s.size());
}

robj *intsetOf(std::initializer_list<int64_t> members) {
    // The members may be given in any order, as intsetAdd sorts them in. Adding may move the set
    // to a new block, so the returned pointer has to be stored each time.
    robj *o = createIntsetObject();
    for (int64_t v : members)
        o->ptr = intsetAdd(static_cast<intset *>(o->ptr), v, nullptr);
    return o;
}

robj *tableSetOf(std::initializer_list<std::string> members) {
    // Starts as a hash table and stays one whatever the members are. That gives sets of integers
    // in table form, which the round trip expects back as an intset.
    robj *o = createSetObject();
    for (const auto &m : members) {
        robj *e = tryObjectEncoding(str(m));
        setTypeAdd(o, e);
        // The set keeps a reference of its own, so the builder drops the one it got from
        // tryObjectEncoding.
        decrRefCount(e);
    }
    return o;
}

/* A sorted set in the skiplist form however small, as its commands leave it after growing. */
robj *skiplistZsetOf(std::initializer_list<std::pair<std::string, double>> elements) {
    robj *o = createZsetObject();
    zset *zs = static_cast<zset *>(o->ptr);
    for (const auto &[m, score] : elements) {
        robj *e = str(m);
        zskiplistNode *node = zslInsert(zs->zsl, score, e);
        // The table does not copy the score but points at the one inside the skiplist node, so
        // both views agree. Skiplist and table each own a reference to the member: the one from
        // str goes to the list, and the increment below supplies the table's.
        dictAdd(zs->dict, e, &node->score);
        incrRefCount(e);
    }
    return o;
}

robj *ziplistZsetOf(std::initializer_list<std::pair<std::string, double>> elements) {
    robj *o = createZsetZiplistObject();
    for (const auto &[m, score] : elements) {
        robj *e = str(m);
        // The element is placed by its score and the blob may move as it grows. The ziplist holds
        // the member's bytes and not the object, which is therefore released.
        o->ptr = zzlInsert(static_cast<unsigned char *>(o->ptr), e, score);
        decrRefCount(e);
    }
    return o;
}

/* A ziplist of the given entries, as bytes. */
Bytes ziplistBytes(std::initializer_list<std::string> entries) {
    // Entries are appended exactly as given, without sorting or checking. This is how the
    // damaged-input tests get odd counts, repeated members and descending scores inside a ziplist
    // that is itself well formed.
    unsigned char *zl = ziplistNew();
    for (const auto &e : entries)
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(e.data()),
                         static_cast<unsigned int>(e.size()), ZIPLIST_TAIL);
    Bytes b(reinterpret_cast<char *>(zl), ziplistBlobLen(zl));
    zfree(zl);
    return b;
}

// Builds the blob by hand so that it can be wrong. enc is used both as the header field and as the
// width of each element in bytes, and len replaces the true count unless it is UINT32_MAX.
// intsetBytes(2, {1, 2}) gives an 8-byte header, 02 00 00 00 twice, and then 01 00 02 00.
Bytes intsetBytes(uint32_t enc, std::initializer_list<int64_t> elems, uint32_t len = UINT32_MAX) {
    Bytes b;
    auto put = [&](uint64_t v, uint32_t width) {
        for (uint32_t i = 0; i < width; i++)
            b.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(enc, 4);
    put(len == UINT32_MAX ? elems.size() : len, 4);
    for (int64_t v : elems)
        put(static_cast<uint64_t>(v), enc);
    return b;
}

/* A value body holding blob as a string. */
Bytes blobBody(const Bytes &blob) {
    // The blob takes the normal string path, so a long one may be compressed. The loader undoes
    // that before it examines the blob.
    return written([&](rio *r) {
        return rdbSaveRawString(r, reinterpret_cast<const unsigned char *>(blob.data()),
                                blob.size());
    });
}

/* The value of one type byte and body, or null. */
robj *loadValue(int type, const Bytes &body) {
    Reader rd(body);
    robj *o = rdbLoadObject(type, &rd.r);
    if (o) {
        // Checked on success only, as a refused value may stop the loader at any byte. The caller
        // owns the object returned.
        EXPECT_EQ(rd.left(), 0u) << "the value ends where its body does";
    }
    return o;
}

TEST_F(RdbTest, SmallCollectionsByteForByte) {
    struct Case {
        const char *name;
        robj *value;
        Bytes bytes; /* type byte, then the body */
    };
    // In the sorted set's ziplist, 0x10 is the total size, 0x0d the offset of the last entry and 2
    // the number of entries. "a" takes 3 bytes from offset 10: previous length 0, string length 1,
    // the letter. The score at offset 13 has previous length 3 and f2, the one-byte form of the
    // integer 1. With the end byte that makes 10 + 3 + 2 + 1 = 16.
    const Case cases[] = {
        {"intset", intsetOf({2, 1}),
         B("\x0b\x0c"
           "\x02\x00\x00\x00"
           "\x02\x00\x00\x00"
           "\x01\x00\x02\x00")},
        {"table set", tableSetOf({"m"}), B("\x02\x01\x01m")},
        {"ziplist zset", ziplistZsetOf({{"a", 1}}),
         B("\x0c\x10"
           "\x10\x00\x00\x00"
           "\x0d\x00\x00\x00"
           "\x02\x00"
           "\x00\x01"
           "a"
           "\x03\xf2"
           "\xff")},
        {"skiplist zset", skiplistZsetOf({{"m", 1.5}}),
         B("\x03\x01\x01m\x03"
           "1.5")},
        {"skiplist zset, integer member, infinite score", skiplistZsetOf({{"7", R_PosInf}}),
         B("\x03\x01\xc0\x07\xfe")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written([&](rio *r) {
                      int n = rdbSaveObjectType(r, c.value);
                      int m = rdbSaveObject(r, c.value);
                      // A failure must not be added in: -1 from one call plus 1 from the other
                      // would look like a count of 0.
                      return n == -1 || m == -1 ? -1 : n + m;
                  }),
                  c.bytes);
        // This length is that of the body alone, so the type byte is taken off.
        EXPECT_EQ(rdbSavedObjectLen(c.value), static_cast<off_t>(c.bytes.size() - 1));
        decrRefCount(c.value);
    }
}

/* Every collection encoding goes out and comes back with the same contents; the encoding
 * after the load is the one the thresholds ask for. */
TEST_F(RdbTest, CollectionsRoundTripInEveryEncoding) {
    // Too long for a ziplist entry under the configured limits, so the sorted set that holds it
    // must stay a skiplist despite having three members.
    std::string big(100, 'x');
    std::vector<int64_t> many;
    robj *intset600 = createIntsetObject(); /* past set-max-intset-entries */
    // Adding straight to the intset goes around the entry limit, so the oversized intset survives
    // until it is saved. It is the loader that has to turn it into a table.
    for (int i = 0; i < 600; i++)
        intset600->ptr = intsetAdd(static_cast<intset *>(intset600->ptr), i * 3, nullptr);
    robj *table600 = createSetObject();
    for (int i = 0; i < 600; i++) {
        robj *e = createStringObjectFromLongLong(i);
        setTypeAdd(table600, e);
        decrRefCount(e);
    }
    robj *zip200 = createZsetZiplistObject(); /* past zset-max-ziplist-entries */
    for (int i = 0; i < 200; i++) {
        robj *e = createStringObjectFromLongLong(i);
        // Scores run 0, 0.5, 1, 1.5 and so on, so both whole and fractional ones are stored.
        zip200->ptr = zzlInsert(static_cast<unsigned char *>(zip200->ptr), e, i / 2.0);
        decrRefCount(e);
    }
    const EncodingCase cases[] = {
        {"set:intset", intsetOf({-70000, 1, 2, 300}), KELVO_ENCODING_INTSET},
        {"set:table", tableSetOf({"x", "y", "1"}), KELVO_ENCODING_HT},
        {"set:table-of-integers", tableSetOf({"1", "2"}), KELVO_ENCODING_INTSET},
        {"set:600-integers", table600, KELVO_ENCODING_HT},
        {"set:intset-600", intset600, KELVO_ENCODING_HT},
        {"zset:zip", ziplistZsetOf({{"a", 1.5}, {"b", -2}, {"c", R_PosInf}, {"12", 0}}),
         KELVO_ENCODING_ZIPLIST},
        {"zset:skip-small", skiplistZsetOf({{"a", 1}, {"b", 0.1}, {"c", R_NegInf}}),
         KELVO_ENCODING_ZIPLIST},
        {"zset:skip", skiplistZsetOf({{big, 1}, {"m", 0.1}, {"7", -0.0}}), KELVO_ENCODING_SKIPLIST},
        {"zset:zip-200", zip200, KELVO_ENCODING_SKIPLIST},
    };
    expectRoundTrip(0, cases, "zset:zip");
}

/* A damaged value of a collection type is refused, whatever part of it is wrong. */
TEST_F(RdbTest, DamagedCollectionsAreRefused) {
    // The offsets patched below refer to these 21 bytes. The header has the total size at 0, the
    // tail offset at 4 and the count at 8. Entry "a" starts at 10, with its length byte at 11; "1"
    // starts at 13 with its previous length, and its encoding is at 14. "b" follows at 15, "2" at
    // 18 and the end byte at 20. Changing the entries changes these places.
    Bytes zl = ziplistBytes({"a", "1", "b", "2"});
    // Takes the blob by value, so zl itself stays intact for the check at the end.
    auto patched = [](Bytes b, size_t at, char byte) {
        b[at] = byte;
        return b;
    };
    struct Case {
        const char *what;
        int type;
        Bytes body;
    };
    // A blob has to pass two tests: its own structure must hold together, and its content must
    // suit the type. Intset members must strictly ascend, which also rules out duplicates.
    // Sorted-set entries come in pairs of member and score, ordered by score and then by member,
    // so "b" before "a" at the same score 1 is refused.
    const Case cases[] = {
        /* Intsets. */
        {"intset of width 3", KELVO_RDB_TYPE_SET_INTSET, blobBody(intsetBytes(3, {1, 2}))},
        {"intset length past its bytes", KELVO_RDB_TYPE_SET_INTSET,
         blobBody(intsetBytes(2, {1, 2}, 3))},
        {"intset out of order", KELVO_RDB_TYPE_SET_INTSET, blobBody(intsetBytes(2, {2, 1}))},
        {"intset member twice", KELVO_RDB_TYPE_SET_INTSET, blobBody(intsetBytes(4, {5, 5}))},
        {"empty intset", KELVO_RDB_TYPE_SET_INTSET, blobBody(intsetBytes(2, {}))},
        {"intset cut short", KELVO_RDB_TYPE_SET_INTSET,
         blobBody(intsetBytes(2, {1, 2}).substr(0, 7))},
        /* Ziplists, through the sorted-set type. */
        {"ziplist total bytes wrong", KELVO_RDB_TYPE_ZSET_ZIPLIST, blobBody(patched(zl, 0, 0x40))},
        {"ziplist without end byte", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(patched(zl, zl.size() - 1, 0))},
        {"ziplist tail offset wrong", KELVO_RDB_TYPE_ZSET_ZIPLIST, blobBody(patched(zl, 4, 12))},
        {"ziplist count wrong", KELVO_RDB_TYPE_ZSET_ZIPLIST, blobBody(patched(zl, 8, 5))},
        {"ziplist previous length wrong", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(patched(zl, 13, 9))},
        {"ziplist entry runs past the end", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(patched(zl, 11, 0x3f))},
        {"ziplist illegal encoding", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(patched(zl, 14, '\xff'))},
        {"empty ziplist", KELVO_RDB_TYPE_ZSET_ZIPLIST, blobBody(ziplistBytes({}))},
        /* Sorted sets. */
        {"zset ziplist odd count", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(ziplistBytes({"a", "1", "b"}))},
        {"zset ziplist score not a number", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(ziplistBytes({"a", "1x"}))},
        {"zset ziplist NaN score", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(ziplistBytes({"a", "nan"}))},
        {"zset ziplist empty score", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(ziplistBytes({"a", ""}))},
        {"zset ziplist member twice", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(ziplistBytes({"a", "1", "b", "2", "a", "3"}))},
        {"zset ziplist scores descending", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(ziplistBytes({"a", "2", "b", "1.5"}))},
        {"zset ziplist equal scores, members descending", KELVO_RDB_TYPE_ZSET_ZIPLIST,
         blobBody(ziplistBytes({"b", "1", "a", "1"}))},
        {"zset NaN score", KELVO_RDB_TYPE_ZSET, B("\x01\x01m\xfd")},
        {"zset member twice", KELVO_RDB_TYPE_ZSET,
         B("\x02\x01m\x01"
           "1\x01m\x01"
           "2")},
        {"zset score cut short", KELVO_RDB_TYPE_ZSET,
         B("\x01\x01m\x05"
           "1.5")},
        {"empty zset", KELVO_RDB_TYPE_ZSET, B("\x00")},
        /* Sets. */
        {"set integer member twice", KELVO_RDB_TYPE_SET, B("\x02\xc0\x01\xc0\x01")},
        {"set member twice", KELVO_RDB_TYPE_SET, B("\x03\x01x\x01y\x01x")},
        {"empty set", KELVO_RDB_TYPE_SET, B("\x00")},
        {"set with fewer members than its length", KELVO_RDB_TYPE_SET, B("\x03\x01x\x01y")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        robj *o = loadValue(c.type, c.body);
        EXPECT_EQ(o, nullptr);
        // Reached only when a damaged value was accepted; releasing it keeps the fixture's memory
        // check from failing as well.
        if (o) decrRefCount(o);
    }
    /* The undamaged ziplist passes, so the cases above fail for their damage alone. */
    robj *o = loadValue(KELVO_RDB_TYPE_ZSET_ZIPLIST, blobBody(zl));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(zsetLength(o), 2u);
    decrRefCount(o);
}

robj *ziplistListOf(std::initializer_list<std::string> elements) {
    robj *o = createZiplistObject();
    for (const auto &e : elements)
        o->ptr = ziplistPush(static_cast<unsigned char *>(o->ptr),
                             reinterpret_cast<const unsigned char *>(e.data()),
                             static_cast<unsigned int>(e.size()), ZIPLIST_TAIL);
    return o;
}

robj *linkedListOf(std::initializer_list<std::string> elements) {
    robj *o = createListObject();
    for (const auto &e : elements)
        listAddNodeTail(static_cast<list *>(o->ptr), tryObjectEncoding(str(e)));
    return o;
}

robj *ziplistHashOf(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    // A new hash starts as a ziplist, so entries can be pushed onto ptr directly, each field
    // followed by its value. Nothing looks for duplicates; the pairs given must have distinct
    // fields.
    robj *o = createHashObject();
    for (const auto &[f, v] : pairs) {
        for (const std::string *e : {&f, &v})
            o->ptr = ziplistPush(static_cast<unsigned char *>(o->ptr),
                                 reinterpret_cast<const unsigned char *>(e->data()),
                                 static_cast<unsigned int>(e->size()), ZIPLIST_TAIL);
    }
    return o;
}

robj *tableHashOf(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    robj *o = createHashObject();
    // The conversion is done while the hash is still empty; from then on ptr is a dict. dictAdd
    // takes over both references, but only if the field is new, so the fields must differ.
    hashTypeConvert(o, KELVO_ENCODING_HT);
    for (const auto &[f, v] : pairs)
        dictAdd(static_cast<dict *>(o->ptr), tryObjectEncoding(str(f)), tryObjectEncoding(str(v)));
    return o;
}

/* A zipmap blob: each value followed by `spare` unused bytes, as an updated entry leaves it. */
Bytes zipmapBytes(std::initializer_list<std::pair<std::string, std::string>> pairs,
                  unsigned char spare = 0) {
    // Lengths below 254 take one byte; longer ones take fe and four bytes, low byte first, so 300
    // becomes fe 2c 01 00 00.
    auto len = [](size_t n) {
        if (n < 254) return Bytes(1, static_cast<char>(n));
        Bytes b(1, '\xfe');
        for (int i = 0; i < 4; i++)
            b.push_back(static_cast<char>(n >> (8 * i)));
        return b;
    };
    // The blob starts with the number of pairs in one byte and ends with ff. Each pair is key
    // length, key, value length, count of unused bytes, value, then that many filler bytes. {"f",
    // "v"} without spare bytes gives 01 01 f 01 00 v ff.
    Bytes b(1, static_cast<char>(pairs.size()));
    for (const auto &[k, v] : pairs)
        b += len(k.size()) + k + len(v.size()) + static_cast<char>(spare) + v + Bytes(spare, '?');
    return b + '\xff';
}

TEST_F(RdbTest, ListsAndHashesByteForByte) {
    struct Case {
        const char *name;
        robj *value;
        Bytes bytes; /* type byte, then the body */
    };
    // The table hash has a single pair because the order of a table with more is not fixed. The
    // linked list writes its count and then each element as a string, so "12" shrinks to c0 0c.
    // The ziplist hash is 10 + 3 + 3 + 1 = 17 bytes, or 0x11, with its last entry at 0x0d.
    const Case cases[] = {
        {"ziplist list", ziplistListOf({"a"}),
         B("\x0a\x0e"
           "\x0e\x00\x00\x00"
           "\x0a\x00\x00\x00"
           "\x01\x00"
           "\x00\x01"
           "a"
           "\xff")},
        {"linked list", linkedListOf({"a", "12"}),
         B("\x01\x02\x01"
           "a"
           "\xc0\x0c")},
        {"ziplist hash", ziplistHashOf({{"f", "v"}}),
         B("\x0d\x11"
           "\x11\x00\x00\x00"
           "\x0d\x00\x00\x00"
           "\x02\x00"
           "\x00\x01"
           "f"
           "\x03\x01"
           "v"
           "\xff")},
        {"table hash", tableHashOf({{"f", "300"}}),
         B("\x04\x01\x01"
           "f"
           "\xc1\x2c\x01")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written([&](rio *r) {
                      int n = rdbSaveObjectType(r, c.value);
                      int m = rdbSaveObject(r, c.value);
                      return n == -1 || m == -1 ? -1 : n + m;
                  }),
                  c.bytes);
        decrRefCount(c.value);
    }
}

TEST_F(RdbTest, ListsAndHashesRoundTripInEveryEncoding) {
    std::string big(100, 'x');
    robj *zip600 = createZiplistObject(); /* past list-max-ziplist-entries */
    robj *hash600 = createHashObject();   /* past hash-max-ziplist-entries */
    for (int i = 0; i < 600; i++) {
        std::string e = std::to_string(i);
        zip600->ptr = ziplistPush(static_cast<unsigned char *>(zip600->ptr),
                                  reinterpret_cast<const unsigned char *>(e.data()),
                                  static_cast<unsigned int>(e.size()), ZIPLIST_TAIL);
        // The same text is pushed as field and as value, so the hash ends up with 600 pairs in
        // 1200 entries.
        for (int j = 0; j < 2; j++)
            hash600->ptr = ziplistPush(static_cast<unsigned char *>(hash600->ptr),
                                       reinterpret_cast<const unsigned char *>(e.data()),
                                       static_cast<unsigned int>(e.size()), ZIPLIST_TAIL);
    }
    // Small linked lists and tables are expected back as ziplists, while one long element, field
    // or value is enough to keep the larger form. The list also carries an empty string, a
    // negative number and an integer.
    const EncodingCase cases[] = {
        {"list:zip", ziplistListOf({"a", "1", "-7", "b", ""}), KELVO_ENCODING_ZIPLIST},
        {"list:linked", linkedListOf({"a", big, "300"}), KELVO_ENCODING_LINKEDLIST},
        {"list:linked-small", linkedListOf({"a", "b"}), KELVO_ENCODING_ZIPLIST},
        {"list:zip-600", zip600, KELVO_ENCODING_LINKEDLIST},
        {"hash:zip", ziplistHashOf({{"f", "v"}, {"n", "12"}}), KELVO_ENCODING_ZIPLIST},
        {"hash:ht", tableHashOf({{"f", big}, {"7", "8"}}), KELVO_ENCODING_HT},
        {"hash:ht-long-field", tableHashOf({{big, "v"}, {"a", "b"}}), KELVO_ENCODING_HT},
        {"hash:ht-small", tableHashOf({{"f", "v"}, {"7", "8"}}), KELVO_ENCODING_ZIPLIST},
        {"hash:zip-600", hash600, KELVO_ENCODING_HT},
    };
    // Uses database 1, so the values return to the right place only if the loader follows the
    // database number in the file.
    expectRoundTrip(1, cases, "list:zip");
}

/* Old files store small hashes as zipmaps: they load as ziplist hashes, or as tables when an
 * entry is longer than hash-max-ziplist-value. */
TEST_F(RdbTest, ZipmapHashesLoadAsHashes) {
    robj *o =
        loadValue(KELVO_RDB_TYPE_HASH_ZIPMAP, blobBody(zipmapBytes({{"f", "v"}, {"n", "12"}}, 3)));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, KELVO_ENCODING_ZIPLIST);
    robj *expect = ziplistHashOf({{"f", "v"}, {"n", "12"}});
    EXPECT_EQ(
        Bytes(static_cast<char *>(o->ptr), ziplistBlobLen(static_cast<unsigned char *>(o->ptr))),
        Bytes(static_cast<char *>(expect->ptr),
              ziplistBlobLen(static_cast<unsigned char *>(expect->ptr))));
    decrRefCount(expect);
    decrRefCount(o);

    std::string big(300, 'y'); /* also takes the 5-byte zipmap length */
    o = loadValue(KELVO_RDB_TYPE_HASH_ZIPMAP, blobBody(zipmapBytes({{"f", big}})));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, KELVO_ENCODING_HT);
    robj *f = str("f");
    robj *v = hashTypeGetObject(o, f);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(text(v), big);
    // hashTypeGetObject gives the caller a reference of its own, which has to be released apart
    // from the hash.
    decrRefCount(v);
    decrRefCount(f);
    decrRefCount(o);
}

TEST_F(RdbTest, DamagedListsAndHashesAreRefused) {
    std::string big(100, 'x');
    Bytes zm = zipmapBytes({{"f", "v"}});
    auto cut = [](const Bytes &b, size_t n) { return b.substr(0, b.size() - n); };
    struct Case {
        const char *what;
        int type;
        Bytes body;
    };
    // Duplicate fields are tried in each form because each is searched differently. In the case
    // with the switch, the pairs are f/a, the 100-byte field/v and f/b: the long field forces a
    // table halfway through, and the second f must still be found there. In the zipmap cases, a
    // value length of 5 or a free count of 9 reaches beyond the single byte present.
    const Case cases[] = {
        {"empty list ziplist", KELVO_RDB_TYPE_LIST_ZIPLIST, blobBody(ziplistBytes({}))},
        {"list ziplist cut short", KELVO_RDB_TYPE_LIST_ZIPLIST,
         blobBody(cut(ziplistBytes({"a", "b"}), 1))},
        {"empty list", KELVO_RDB_TYPE_LIST, B("\x00")},
        {"list with fewer elements than its length", KELVO_RDB_TYPE_LIST,
         B("\x02\x01"
           "a")},
        {"hash ziplist odd count", KELVO_RDB_TYPE_HASH_ZIPLIST,
         blobBody(ziplistBytes({"f", "v", "g"}))},
        {"hash ziplist field twice", KELVO_RDB_TYPE_HASH_ZIPLIST,
         blobBody(ziplistBytes({"f", "v", "g", "w", "f", "x"}))},
        {"hash ziplist integer field twice", KELVO_RDB_TYPE_HASH_ZIPLIST,
         blobBody(ziplistBytes({"12", "v", "12", "w"}))},
        {"empty hash ziplist", KELVO_RDB_TYPE_HASH_ZIPLIST, blobBody(ziplistBytes({}))},
        {"hash field twice", KELVO_RDB_TYPE_HASH,
         B("\x02\x01"
           "f\x01"
           "a\x01"
           "f\x01"
           "b")},
        {"hash field twice after the switch to a table", KELVO_RDB_TYPE_HASH,
         B("\x03\x01"
           "f\x01"
           "a") +
             blobBody(big) +
             B("\x01"
               "v\x01"
               "f\x01"
               "b")},
        {"hash value missing", KELVO_RDB_TYPE_HASH,
         B("\x01\x01"
           "f")},
        {"empty hash", KELVO_RDB_TYPE_HASH, B("\x00")},
        {"zipmap without end byte", KELVO_RDB_TYPE_HASH_ZIPMAP, blobBody(cut(zm, 1))},
        {"zipmap value past the end", KELVO_RDB_TYPE_HASH_ZIPMAP,
         blobBody(B("\x01\x01"
                    "f\x05\x00"
                    "v\xff"))},
        {"zipmap free bytes past the end", KELVO_RDB_TYPE_HASH_ZIPMAP,
         blobBody(B("\x01\x01"
                    "f\x01\x09"
                    "v\xff"))},
        {"zipmap 5-byte length cut short", KELVO_RDB_TYPE_HASH_ZIPMAP,
         blobBody(B("\x01\xfe\x01\x00\xff"))},
        {"zipmap key without value", KELVO_RDB_TYPE_HASH_ZIPMAP,
         blobBody(B("\x01\x01"
                    "f\xff"))},
        {"zipmap key twice", KELVO_RDB_TYPE_HASH_ZIPMAP,
         blobBody(zipmapBytes({{"f", "v"}, {"f", "w"}}))},
        {"empty zipmap", KELVO_RDB_TYPE_HASH_ZIPMAP, blobBody(zipmapBytes({}))},
        {"zipmap bytes after the end byte", KELVO_RDB_TYPE_HASH_ZIPMAP, blobBody(zm + "x")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        robj *o = loadValue(c.type, c.body);
        EXPECT_EQ(o, nullptr);
        if (o) decrRefCount(o);
    }
}

/* A small dataset in two databases: raw, integer and compressed strings, and an expiry. */
void fillStrings() {
    // Even numbers go to database 0, odd ones to 5. Key 0 holds the integer 0 and key 3 holds
    // 300000, which needs four bytes; keys 1 and 4 hold 40 equal letters, which compress; keys 2
    // and 5 hold plain text. Key 4 is in database 0, where its expiry is set.
    for (int i = 0; i < 6; i++) {
        std::string k = "key:" + std::to_string(i);
        robj *ko = createStringObject(k.data(), k.size());
        robj *v = i % 3 == 0   ? createStringObjectFromLongLong(i * 100000)
                  : i % 3 == 1 ? createStringObject(std::string(40, 'a' + i).data(), 40)
                               : createStringObject("plain", 5);
        dbAdd(server.db + (i % 2) * 5, ko, v);
        if (i == 4) setExpire(server.db, ko, 4102444800000LL);
        decrRefCount(ko);
    }
}

/* Every proper prefix of a file is refused, however far the loader got. */
TEST_F(RdbTest, EveryTruncationIsRefused) {
    fillStrings();
    Bytes file = saveDataset();
    emptyDb();
    for (size_t len = 0; len < file.size(); len++) {
        SCOPED_TRACE(len);
        EXPECT_NE(loadDataset(file.substr(0, len)), RDB_LOAD_OK);
        // A refused load may have added keys before it met the cut. They have to go before the
        // next attempt, which would otherwise meet them as duplicates.
        emptyDb();
    }
    // The full file loads, so the refusals above come from the missing bytes alone.
    EXPECT_EQ(loadDataset(file), RDB_LOAD_OK);
}

/* A flipped bit is refused or changes nothing that was loaded (the version digit can turn
 * into an older version without a checksum, for instance). With checksums off the loader
 * meets the damage itself: it must stay within the bytes and the memory it was given. */
TEST_F(RdbTest, EveryBitFlipIsRefusedOrHarmless) {
    fillStrings();
    const std::string want = digestHex();
    Bytes file = saveDataset();
    emptyDb();
    // The file is written once, with a checksum, and the setting changes only how it is loaded.
    for (int checksum : {1, 0}) {
        server.rdb_checksum = checksum;
        for (size_t bit = 0; bit < file.size() * 8; bit++) {
            SCOPED_TRACE(testing::Message() << "checksum " << checksum << " bit " << bit);
            Bytes bad = file;
            bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
            rdbLoadResult res = loadDataset(bad);
            // With the checksum verified, a load that succeeds must give the original data.
            // Turning the version's '6' (0x36) into '4' by flipping bit 1 is such a case, as that
            // version has no trailer to check. With checksums off, a changed letter in a value can
            // load normally, so the digest is not compared; the fixture's memory check still
            // applies.
            if (checksum && res == RDB_LOAD_OK) {
                EXPECT_EQ(digestHex(), want);
            }
            emptyDb();
        }
    }
}

} // namespace
