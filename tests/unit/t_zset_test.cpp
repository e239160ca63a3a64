/* Unit tests of the sorted-set structures: skiplist spans, ranks, backward links and levels
 * checked against a plain sorted model; score ranges; the ziplist form against the skiplist;
 * conversion both ways. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvo.h"
#include "server_env.h"
#include "ziplist.h"

namespace {

const auto *const kEnv = addServerEnvironment(ServerSetup::defaults);

// Takes the length from the view, so bytes are not cut at a NUL. The caller owns the returned
// reference unless it hands it on, as the calls to zslInsert() do.
robj *str(std::string_view s) {
    return createStringObject(s.data(), s.size());
}

std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s(static_cast<const char *>(d->ptr), sdslen(static_cast<sds>(d->ptr)));
    decrRefCount(d);
    return s;
}

// One entry of the plain model. Its order, score first and then member bytes, is the order the
// sorted set must keep, so a sorted vector of these can be compared position by position.
struct Elem {
    double score;
    std::string member;
    bool operator<(const Elem &o) const {
        if (score != o.score) return score < o.score;
        return member < o.member; /* std::string compares bytes as unsigned char */
    }
    bool operator==(const Elem &o) const { return score == o.score && member == o.member; }
};

/* Walks every level and checks that each span counts the level-0 steps it jumps (links to
 * none count the nodes after their origin), that backward links and tail mirror level 0, and
 * that `level` is the highest level in use. */
void checkSkiplist(zskiplist *zsl, const std::vector<Elem> &model) {
    // The two size checks come first because the loop below indexes model by node position. A
    // failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(zsl->length, model.size());
    std::vector<zskiplistNode *> nodes;
    for (zskiplistNode *x = zsl->header->level[0].forward; x; x = x->level[0].forward)
        nodes.push_back(x);
    ASSERT_EQ(nodes.size(), model.size());
    for (size_t i = 0; i < nodes.size(); i++) {
        EXPECT_EQ(nodes[i]->score, model[i].score);
        EXPECT_EQ(text(nodes[i]->obj), model[i].member);
        EXPECT_EQ(nodes[i]->backward, i == 0 ? nullptr : nodes[i - 1]);
    }
    EXPECT_EQ(zsl->tail, nodes.empty() ? nullptr : nodes.back());
    // The header stands at 0 and the nodes at 1 to n, so a span is the difference of two
    // positions. With three nodes, a last link leaving node 1 must have span 3 - 1 = 2.
    std::unordered_map<const zskiplistNode *, size_t> pos{{zsl->header, 0}}; /* 1-based */
    for (size_t i = 0; i < nodes.size(); i++)
        pos[nodes[i]] = i + 1;
    // An empty list still counts as using one level.
    int highest = 1;
    for (int lvl = 0; lvl < ZSKIPLIST_MAXLEVEL; lvl++) {
        // Levels above the one in use must have no link from the header, or a later insertion that
        // raises the level could follow a stale one.
        if (lvl >= zsl->level) {
            ASSERT_EQ(zsl->header->level[lvl].forward, nullptr) << "level " << lvl;
            continue;
        }
        if (zsl->header->level[lvl].forward) highest = lvl + 1;
        for (zskiplistNode *x = zsl->header; x; x = x->level[lvl].forward) {
            // at() throws for a node that is not on level 0, so a higher level that still links to
            // a removed node fails here.
            size_t from = pos.at(x);
            zskiplistNode *next = x->level[lvl].forward;
            size_t to = next ? pos.at(next) : nodes.size();
            ASSERT_EQ(x->level[lvl].span, to - from) << "level " << lvl << " from " << from;
        }
    }
    EXPECT_EQ(zsl->level, highest);
}

TEST(ZsetSkiplist, EqualScoresOrderByMemberBytes) {
    size_t before = zmalloc_used_memory();
    { /* every C++ local dies before the check */
        zskiplist *zsl = zslCreate();
        // zslInsert() takes over the reference from str(), so nothing is dropped here and
        // zslFree() releases the members.
        for (const char *m : {"b", "ab", "a", "B", "\xff"})
            zslInsert(zsl, 1, str(m));
        zslInsert(zsl, 0.5, str("z"));
        // "B" is 0x42 and sorts before "a" at 0x61; "a" is a prefix of "ab" and comes first.
        // "\xff" must be last: compared as signed char it would be -1 and come first.
        checkSkiplist(zsl, {{0.5, "z"}, {1, "B"}, {1, "a"}, {1, "ab"}, {1, "b"}, {1, "\xff"}});
        zslFree(zsl);
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(ZsetSkiplist, RanksAgreeWithElementByRankAcrossInsertsAndDeletes) {
    size_t before = zmalloc_used_memory();
    { /* every C++ local dies before the check */
        // Both sources of randomness are seeded, so a failure repeats: rng supplies the scores and
        // the shuffle, and srandom() fixes what is drawn from the C library's random().
        srandom(12345);
        std::mt19937 rng(7);
        zskiplist *zsl = zslCreate();
        std::vector<Elem> model;
        for (int i = 0; i < 10000; i++) {
            /* few distinct scores, so ties between members are common */
            Elem e{static_cast<double>(rng() % 500), "m" + std::to_string(i)};
            // The list now owns the member object; the model keeps its own copy of the text.
            zslInsert(zsl, e.score, str(e.member));
            model.push_back(e);
        }
        std::sort(model.begin(), model.end());
        checkSkiplist(zsl, model);
        EXPECT_GT(zsl->level, 3); /* 10000 nodes at p = 1/4 go well above level 3 */
        // Ranks are 1-based, so rank r matches model[r - 1]. Looking an element up by rank and
        // asking for its rank must undo each other, although they follow the spans in different
        // ways.
        for (size_t r = 1; r <= model.size(); r++) {
            zskiplistNode *x = zslGetElementByRank(zsl, r);
            ASSERT_NE(x, nullptr);
            ASSERT_EQ(text(x->obj), model[r - 1].member);
            ASSERT_EQ(zslGetRank(zsl, x->score, x->obj), r);
        }
        EXPECT_EQ(zslGetElementByRank(zsl, model.size() + 1), nullptr);
        robj *absent = str("absent");
        // 0 can mean "not found" because real ranks start at 1.
        EXPECT_EQ(zslGetRank(zsl, 3, absent), 0u);
        EXPECT_EQ(zslDelete(zsl, 3, absent), 0);
        /* right member, wrong score: not the element */
        robj *wrong = str(model[0].member);
        // A deletion needs both score and member to match. If this one removed the element, the
        // loop below would fail when it reaches it.
        EXPECT_EQ(zslDelete(zsl, model[0].score + 1, wrong), 0);
        decrRefCount(wrong);
        decrRefCount(absent);

        std::shuffle(model.begin(), model.end(), rng);
        while (!model.empty()) {
            Elem e = model.back();
            model.pop_back();
            // A new object with the same text, so the element has to be found by content and not
            // by pointer. The list drops its own reference; this one is dropped here.
            robj *m = str(e.member);
            ASSERT_EQ(zslDelete(zsl, e.score, m), 1);
            decrRefCount(m);
            // The full walk runs at 9000, 8000 and so on down to 0 elements, since doing it after
            // each of 10000 deletions would be slow. The copy is sorted because model itself must
            // stay in its shuffled order.
            if (model.size() % 1000 == 0) {
                std::vector<Elem> sorted = model;
                std::sort(sorted.begin(), sorted.end());
                checkSkiplist(zsl, sorted);
            }
        }
        // The level has to shrink as the upper levels empty, back to the 1 of a new list.
        EXPECT_EQ(zsl->level, 1);
        EXPECT_EQ(zsl->tail, nullptr);
        EXPECT_EQ(zsl->header->level[0].forward, nullptr);
        zslFree(zsl);
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

// Both ends are inclusive unless their flag is set.
zrangespec range(double min, double max, int minex = 0, int maxex = 0) {
    return zrangespec{min, max, minex, maxex};
}

struct RangeCase {
    const char *name;
    zrangespec r;
};
// Shared by the skiplist and the ziplist tests, so both forms answer the same questions. Several
// rows match nothing: a point with one end open, a reversed range, and a gap between scores 3 and
// 4. "+inf" finds the one element with an infinite score, and "(+inf" leaves it out.
const RangeCase kRanges[] = {
    {"all", range(-INFINITY, INFINITY)},
    {"inclusive", range(2, 5)},
    {"exclusive", range(2, 5, 1, 1)},
    {"point", range(3, 3)},
    {"empty point", range(3, 3, 1, 0)},
    {"reversed", range(5, 2)},
    {"below", range(-10, -1)},
    {"above", range(100, 200)},
    {"gap", range(3.5, 3.9)},
    {"(+inf", range(INFINITY, INFINITY, 1, 0)},
    {"+inf", range(INFINITY, INFINITY)},
    {"-inf", range(-INFINITY, -INFINITY)},
    {"to first", range(-INFINITY, 0)},
};

/* Scores with duplicates and infinities: the order the model keeps. */
std::vector<Elem> rangeFixture() {
    // Listed in sorted order already, so a test may compare against it without sorting unless it
    // adds elements.
    return {{-INFINITY, "n"}, {0, "a"}, {1, "b"}, {2, "c"}, {2, "d"},       {3, "e"},
            {4, "f"},         {5, "g"}, {5, "h"}, {6, "i"}, {INFINITY, "p"}};
}

// Filters the model one element at a time in order, so front() and back() are the first and last
// matches. It uses the server's own bound checks; what is tested against it is where the lookups
// and deletions land.
std::vector<std::string> modelInRange(const std::vector<Elem> &model, const zrangespec &r) {
    std::vector<std::string> out;
    for (const auto &e : model)
        if (zslValueGteMin(e.score, &r) && zslValueLteMax(e.score, &r)) out.push_back(e.member);
    return out;
}

TEST(ZsetSkiplist, RangeLookupsAndDeletionsMatchModel) {
    size_t before = zmalloc_used_memory();
    { /* every C++ local dies before the check */
        // Each range gets a sorted set of its own because the deletion at the end changes it.
        for (const auto &rc : kRanges) {
            SCOPED_TRACE(rc.name);
            std::vector<Elem> model = rangeFixture();
            robj *zobj = createZsetObject();
            auto *zs = static_cast<zset *>(zobj->ptr);
            for (const auto &e : model) {
                robj *m = str(e.member);
                // Skiplist and table share one string object. zslInsert() takes the reference from
                // str(), and the increment below pays for the table's.
                zskiplistNode *n = zslInsert(zs->zsl, e.score, m);
                // The table's value is the address of the score inside the node, so a node and its
                // table entry have to go together.
                ASSERT_EQ(dictAdd(zs->dict, m, &n->score), DICT_OK);
                incrRefCount(m);
            }
            std::vector<std::string> expect = modelInRange(model, rc.r);
            zskiplistNode *first = zslFirstInRange(zs->zsl, &rc.r);
            zskiplistNode *last = zslLastInRange(zs->zsl, &rc.r);
            if (expect.empty()) {
                EXPECT_EQ(first, nullptr);
                EXPECT_EQ(last, nullptr);
            } else {
                // Asked only when something matches; for ranges without a match the test expects
                // nothing of this call.
                EXPECT_EQ(zslIsInRange(zs->zsl, &rc.r), 1);
                ASSERT_NE(first, nullptr);
                ASSERT_NE(last, nullptr);
                EXPECT_EQ(text(first->obj), expect.front());
                EXPECT_EQ(text(last->obj), expect.back());
            }
            // The table is passed along so that each removed node also loses its entry there; the
            // size check below confirms it.
            EXPECT_EQ(zslDeleteRangeByScore(zs->zsl, &rc.r, zs->dict), expect.size());
            std::vector<Elem> rest;
            for (const auto &e : model)
                if (!(zslValueGteMin(e.score, &rc.r) && zslValueLteMax(e.score, &rc.r)))
                    rest.push_back(e);
            checkSkiplist(zs->zsl, rest);
            EXPECT_EQ(dictSize(zs->dict), rest.size());
            decrRefCount(zobj);
        }
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(ZsetSkiplist, DeleteRangeByRankKeepsSpansAndTable) {
    size_t before = zmalloc_used_memory();
    { /* every C++ local dies before the check */
        srandom(99);
        struct Case {
            unsigned long start, end;
        };
        // Ranks are 1-based and inclusive. The rows remove the first element, all of them, the
        // last, a middle stretch, all but the two ends, and the first half.
        const Case cases[] = {{1, 1}, {1, 300}, {300, 300}, {150, 160}, {2, 299}, {1, 150}};
        for (const auto &cs : cases) {
            SCOPED_TRACE(std::to_string(cs.start) + ".." + std::to_string(cs.end));
            robj *zobj = createZsetObject();
            auto *zs = static_cast<zset *>(zobj->ptr);
            std::vector<Elem> model;
            for (int i = 0; i < 300; i++) {
                // Integer division gives three members to each score: 27, 28 and 29 all get 9.
                Elem e{static_cast<double>(i / 3), "e" + std::to_string(i)};
                robj *m = str(e.member);
                zskiplistNode *n = zslInsert(zs->zsl, e.score, m);
                ASSERT_EQ(dictAdd(zs->dict, m, &n->score), DICT_OK);
                incrRefCount(m);
                model.push_back(e);
            }
            // Creation order is not the set's order: 9, 10 and 11 share score 3 and sort by text
            // as "e10", "e11", "e9".
            std::sort(model.begin(), model.end());
            EXPECT_EQ(zslDeleteRangeByRank(zs->zsl, cs.start, cs.end, zs->dict),
                      cs.end - cs.start + 1);
            // Turns the 1-based inclusive ranks into a half-open range of indexes: 150..160 erases
            // indexes 149 to 159, 11 elements.
            model.erase(model.begin() + (cs.start - 1), model.begin() + cs.end);
            checkSkiplist(zs->zsl, model);
            EXPECT_EQ(dictSize(zs->dict), model.size());
            for (const auto &e : model) {
                robj *m = str(e.member);
                // The table must still point at the scores of the surviving nodes.
                double *sp = static_cast<double *>(dictFetchValue(zs->dict, m));
                ASSERT_NE(sp, nullptr);
                EXPECT_EQ(*sp, e.score);
                decrRefCount(m);
            }
            decrRefCount(zobj);
        }
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

// One pair of bounds as a client would write them. r is compared only when ok is 1, so the refused
// rows leave it empty.
struct ParseCase {
    const char *min, *max;
    int ok;
    zrangespec r;
};
// A leading "(" makes a bound exclusive. Only one is taken off, so "((1" leaves "(1", which is no
// number. "nan" is refused too, as it compares false with every score and could not bound a range.
const ParseCase kParseCases[] = {
    {"1", "2", 1, range(1, 2)},
    {"(1", "(1", 1, range(1, 1, 1, 1)},
    {"-inf", "+inf", 1, range(-INFINITY, INFINITY)},
    {"(inf", "inf", 1, range(INFINITY, INFINITY, 1, 0)},
    {"", "(", 1, range(0, 0, 0, 1)}, /* an empty number reads as 0 */
    {"0.1", "1e3", 1, range(0.1, 1000)},
    {"abc", "1", 0, {}},
    {"1", "1x", 0, {}},
    {"1", "nan", 0, {}},
    {"((1", "2", 0, {}},
};

TEST(ZsetRange, ParseRangeReadsBoundsAndRefusesNonNumbers) {
    size_t before = zmalloc_used_memory();
    { /* every C++ local dies before the check */
        for (const auto &pc : kParseCases) {
            SCOPED_TRACE(std::string(pc.min) + " " + pc.max);
            robj *min = str(pc.min), *max = str(pc.max);
            // 42 and 7 occur in no expected result, so a field that a successful parse forgot to
            // write shows up as a mismatch.
            zrangespec r{42, 42, 7, 7};
            ASSERT_EQ(zslParseRange(min, max, &r), pc.ok ? KELVO_OK : KELVO_ERR);
            if (pc.ok) {
                EXPECT_EQ(r.min, pc.r.min);
                EXPECT_EQ(r.max, pc.r.max);
                EXPECT_EQ(r.minex, pc.r.minex);
                EXPECT_EQ(r.maxex, pc.r.maxex);
            } else {
                EXPECT_EQ(r.min, 42); /* untouched on failure */
            }
            decrRefCount(min);
            decrRefCount(max);
        }
        /* integer-encoded bounds give their value */
        robj *a = createStringObjectFromLongLong(-5), *b = createStringObjectFromLongLong(123456);
        zrangespec r;
        ASSERT_EQ(zslParseRange(a, b, &r), KELVO_OK);
        EXPECT_EQ(r.min, -5);
        EXPECT_EQ(r.max, 123456);
        decrRefCount(a);
        decrRefCount(b);
        /* a NUL inside the text leaves bytes unread */
        robj *nul = createStringObject("1\0002", 3), *one = str("1");
        // The text is the three bytes '1', NUL, '2': an octal escape takes at most three digits,
        // so the 2 is a character of its own. Stopping at the NUL would read it as 1.
        EXPECT_EQ(zslParseRange(nul, one, &r), KELVO_ERR);
        decrRefCount(nul);
        decrRefCount(one);
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

/* The elements of a ziplist sorted set in order. */
std::vector<Elem> ziplistElems(unsigned char *zl) {
    std::vector<Elem> out;
    // Entries alternate between member and score, so the score is the entry after its member. An
    // empty ziplist gives no first entry, and the loop is skipped.
    unsigned char *eptr = ziplistIndex(zl, 0);
    unsigned char *sptr = eptr ? ziplistNext(zl, eptr) : nullptr;
    while (eptr) {
        unsigned char *vstr;
        unsigned int vlen;
        long long vll;
        EXPECT_TRUE(ziplistGet(eptr, &vstr, &vlen, &vll));
        // A null vstr means that the entry is stored as an integer in vll; it is turned back into
        // text to compare with the model.
        std::string m =
            vstr ? std::string(reinterpret_cast<char *>(vstr), vlen) : std::to_string(vll);
        out.push_back({zzlGetScore(sptr), m});
        zzlNext(zl, &eptr, &sptr);
    }
    return out;
}

TEST(ZsetZiplist, ScoresRoundTripThroughTheirText) {
    size_t before = zmalloc_used_memory();
    { /* every C++ local dies before the check */
        // Covers values whose text form is delicate: 0.1 and 1/3 have no exact binary form,
        // 4503599627370495 is 2^52 - 1, and the sign of -0.0 is easily lost.
        const double scores[] = {3.0,     0.1,      -0.0,     1e300, -2.5, 4503599627370495.0,
                                 1.0 / 3, INFINITY, -INFINITY};
        unsigned char *zl = ziplistNew();
        int i = 0;
        for (double s : scores) {
            robj *m = str("m" + std::to_string(i++));
            // An insertion can move the block, so the returned pointer has to replace zl.
            zl = zzlInsert(zl, m, s);
            decrRefCount(m);
        }
        for (double s : scores) {
            SCOPED_TRACE(s);
            // No score occurs twice in the table, so a range of the single value s finds exactly
            // its entry.
            zrangespec r = range(s, s);
            unsigned char *eptr = zzlFirstInRange(zl, &r);
            ASSERT_NE(eptr, nullptr);
            double got = zzlGetScore(ziplistNext(zl, eptr));
            EXPECT_EQ(got, s);
            // -0.0 == 0.0 is true, so the comparison above cannot see a lost sign.
            EXPECT_EQ(std::signbit(got), std::signbit(s));
        }
        /* 3.0 is written as "3", which the ziplist keeps in integer form */
        zrangespec three = range(3, 3);
        unsigned char *sptr = ziplistNext(zl, zzlFirstInRange(zl, &three));
        unsigned char *vstr;
        unsigned int vlen;
        long long vll;
        ASSERT_TRUE(ziplistGet(sptr, &vstr, &vlen, &vll));
        EXPECT_EQ(vstr, nullptr);
        EXPECT_EQ(vll, 3);
        zfree(zl);
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(ZsetZiplist, OverlongScoreTextIsReadFromItsFirst127Bytes) {
    size_t before = zmalloc_used_memory();
    { /* every C++ local dies before the check */
        /* only a foreign blob can hold this: "1" and 199 zeros */
        std::string longscore = "1" + std::string(199, '0');
        unsigned char *zl = ziplistNew();
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>("m"), 1, ZIPLIST_TAIL);
        zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>(longscore.data()),
                         longscore.size(), ZIPLIST_TAIL);
        // The first 127 bytes are the "1" and 126 zeros, which read as 1e126 and not as the 1e199
        // of the full text.
        EXPECT_EQ(zzlGetScore(ziplistIndex(zl, 1)), 1e126);
        zfree(zl);
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(ZsetZiplist, OperationsAgreeWithTheSkiplist) {
    size_t before = zmalloc_used_memory();
    { /* every C++ local dies before the check */
        std::vector<Elem> model = rangeFixture();
        /* members that the ziplist keeps as integers sort by their text too */
        model.push_back({2, "10"});
        // Compared as text "10" comes before "9"; as numbers it would be the other way round. Both
        // share score 2 with "c" and "d", so the member decides their order.
        model.push_back({2, "9"});
        std::vector<Elem> shuffled = model;
        std::mt19937 rng(3);
        // Inserting in mixed order makes zzlInsert() find each place itself; entries arriving
        // sorted would just be appended.
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        unsigned char *zl = ziplistNew();
        for (const auto &e : shuffled) {
            robj *m = str(e.member);
            zl = zzlInsert(zl, m, e.score);
            decrRefCount(m);
        }
        std::sort(model.begin(), model.end());
        ASSERT_EQ(ziplistElems(zl), model);
        EXPECT_EQ(zzlLength(zl), model.size());

        for (const auto &e : model) {
            SCOPED_TRACE(e.member);
            // No element has this score, so a lookup that fails to fill it in is noticed.
            double score = 12345;
            robj *m = str(e.member);
            ASSERT_NE(zzlFind(zl, m, &score), nullptr);
            EXPECT_EQ(score, e.score);
            decrRefCount(m);
        }
        robj *intm = createStringObjectFromLongLong(10); /* integer-encoded lookups decode */
        // The score pointer may be null when the caller only wants to know whether the member is
        // there.
        EXPECT_NE(zzlFind(zl, intm, nullptr), nullptr);
        decrRefCount(intm);
        robj *absent = str("zz");
        EXPECT_EQ(zzlFind(zl, absent, nullptr), nullptr);
        decrRefCount(absent);

        for (const auto &rc : kRanges) {
            SCOPED_TRACE(rc.name);
            std::vector<std::string> expect = modelInRange(model, rc.r);
            unsigned char *first = zzlFirstInRange(zl, &rc.r);
            unsigned char *last = zzlLastInRange(zl, &rc.r);
            if (expect.empty()) {
                EXPECT_EQ(first, nullptr);
                EXPECT_EQ(last, nullptr);
                continue;
            }
            ASSERT_NE(first, nullptr);
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(zzlCompareElements(
                          first, reinterpret_cast<const unsigned char *>(expect.front().data()),
                          expect.front().size()),
                      0);
            EXPECT_EQ(zzlCompareElements(
                          last, reinterpret_cast<const unsigned char *>(expect.back().data()),
                          expect.back().size()),
                      0);
            // Works on a copy so that the next range starts from the full set. A ziplist is one
            // block without pointers, so copying its bytes is enough; it comes from zmalloc()
            // because the deletion may reallocate it.
            unsigned char *copy = static_cast<unsigned char *>(zmalloc(ziplistBlobLen(zl)));
            memcpy(copy, zl, ziplistBlobLen(zl));
            unsigned long deleted = 0;
            copy = zzlDeleteRangeByScore(copy, &rc.r, &deleted);
            EXPECT_EQ(deleted, expect.size());
            EXPECT_EQ(zzlLength(copy), model.size() - expect.size());
            zfree(copy);
        }

        /* ranks 2..4 out */
        unsigned long deleted = 0;
        // Ranks are 1-based and inclusive, so 2 to 4 are model indexes 1 to 3: "a", "b" and "10".
        zl = zzlDeleteRangeByRank(zl, 2, 4, &deleted);
        EXPECT_EQ(deleted, 3u);
        model.erase(model.begin() + 1, model.begin() + 4);
        EXPECT_EQ(ziplistElems(zl), model);
        /* and one by member */
        robj *g = str("g");
        // zzlFind() returns a pointer into the block, which is valid only until the block changes,
        // so it is passed straight on to the deletion.
        zl = zzlDelete(zl, zzlFind(zl, g, nullptr));
        decrRefCount(g);
        model.erase(std::find(model.begin(), model.end(), Elem{5, "g"}));
        EXPECT_EQ(ziplistElems(zl), model);
        zfree(zl);
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(ZsetZiplist, CompareElementsUsesBytesThenLength) {
    unsigned char *zl = ziplistNew();
    zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>("ab"), 2, ZIPLIST_TAIL);
    zl = ziplistPush(zl, reinterpret_cast<const unsigned char *>("123"), 3, ZIPLIST_TAIL);
    unsigned char *ab = ziplistIndex(zl, 0), *n = ziplistIndex(zl, 1);
    // Only the sign of the result has a meaning, so it is reduced to -1, 0 or 1 before it is
    // compared.
    auto cmp = [](unsigned char *p, std::string_view s) {
        int r = zzlCompareElements(p, reinterpret_cast<const unsigned char *>(s.data()), s.size());
        return r < 0 ? -1 : (r > 0 ? 1 : 0);
    };
    EXPECT_EQ(cmp(ab, "ab"), 0);
    EXPECT_EQ(cmp(ab, "a"), 1);
    EXPECT_EQ(cmp(ab, "abc"), -1);
    EXPECT_EQ(cmp(ab, "b"), -1);
    EXPECT_EQ(cmp(n, "123"), 0); /* integer entry rendered as text */
    // As text "123" is below "13", since '2' comes before '3', although the number is larger.
    EXPECT_EQ(cmp(n, "13"), -1);
    EXPECT_EQ(cmp(n, "1234"), -1);
    zfree(zl);
}

TEST(ZsetConvert, ZiplistToSkiplistAndBackKeepsEveryEntry) {
    size_t before = zmalloc_used_memory();
    { /* every C++ local dies before the check */
        robj *zobj = createZsetZiplistObject();
        std::vector<Elem> model = rangeFixture();
        model.push_back({7, "77"});
        // Score 0.1 puts this member between "a" and "b", so it has to be inserted in the middle
        // of the block.
        model.push_back({0.1, std::string(70, 'x')});
        for (const auto &e : model) {
            robj *m = str(e.member);
            zobj->ptr = zzlInsert(static_cast<unsigned char *>(zobj->ptr), m, e.score);
            decrRefCount(m);
        }
        std::sort(model.begin(), model.end());
        size_t bloblen = ziplistBlobLen(static_cast<unsigned char *>(zobj->ptr));
        // Keeps the exact bytes of the block, because the first conversion replaces it and the end
        // of the test compares against them.
        std::string blob(static_cast<char *>(zobj->ptr), bloblen);
        EXPECT_EQ(zsetLength(zobj), model.size());

        zsetConvert(zobj, KELVO_ENCODING_SKIPLIST);
        ASSERT_EQ(zobj->encoding, KELVO_ENCODING_SKIPLIST);
        auto *zs = static_cast<zset *>(zobj->ptr);
        checkSkiplist(zs->zsl, model);
        EXPECT_EQ(dictSize(zs->dict), model.size());
        EXPECT_EQ(zsetLength(zobj), model.size());
        for (zskiplistNode *x = zs->zsl->header->level[0].forward; x; x = x->level[0].forward) {
            // Each member is held twice, once by its node and once by the table. Shared objects
            // are the exception: they carry a fixed marker instead of a count.
            EXPECT_EQ(x->obj->refcount == KELVO_SHARED_REFCOUNT || x->obj->refcount == 2, true);
            // Compares addresses, not values: the table has to point at the node's own score.
            EXPECT_EQ(dictFetchValue(zs->dict, x->obj), &x->score);
        }
        zsetConvert(zobj, KELVO_ENCODING_SKIPLIST); /* already there: nothing happens */
        EXPECT_EQ(zobj->ptr, zs);

        // This frees the skiplist and the table, so zs and the nodes seen above must not be used
        // afterwards.
        zsetConvert(zobj, KELVO_ENCODING_ZIPLIST);
        ASSERT_EQ(zobj->encoding, KELVO_ENCODING_ZIPLIST);
        auto *zl = static_cast<unsigned char *>(zobj->ptr);
        ASSERT_EQ(ziplistBlobLen(zl), bloblen);
        // Equal bytes mean that order, integer entries and score texts all survived both
        // conversions.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(zl), bloblen), blob);
        decrRefCount(zobj);
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

} // namespace
