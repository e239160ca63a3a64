/* Reply reader: every reply type, incremental parsing, errors, limits and a fuzz run. */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kelvocli.h"
#include "kelvocli_peer.h"
#include "zmalloc.h"

namespace {

using kelvotest::describe;
using kelvotest::quoted;

// Feeds byte strings to the reply reader and compares the replies, rendered as text by describe(),
// with expected text. Table-driven checks go through readStream() and random input through
// fuzzRead(): both feed one piece, drain and free the replies it completed, stop at the first
// error, and copy the error state into a ReadResult before freeing the reader. Tests that look at
// partial input, buffers or object callbacks drive a reader by hand. The fuzz run builds random
// replies together with their expected text, then damages the bytes, and compares allocator totals
// at the end so that a leak shows.
struct ReadResult {
    std::vector<std::string> replies;
    int err = 0;
    std::string errstr;
};

/* Feeds the stream in pieces cut at the given offsets, collecting every reply as it
 * completes. */
ReadResult readStream(std::string_view stream, const std::vector<size_t> &cuts) {
    ReadResult res;
    kelvoReader *r = kelvoReaderCreate();
    size_t from = 0;
    // The end of the stream is added as the last cut, so an empty list means a single feed. Cuts
    // must ascend and stay within the stream, because to - from is unsigned. For 5 bytes and cuts
    // {2} the pieces are bytes 0 to 1 and bytes 2 to 4.
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t to : ends) {
        if (kelvoReaderFeed(r, stream.data() + from, to - from) != KELVO_OK) break;
        from = to;
        void *reply;
        int rv;
        // KELVO_OK with a null reply means more bytes are needed, so only a non-null reply keeps
        // the loop going. One piece can complete several replies, and they must be drained before
        // the next feed to keep the results in step with the cuts.
        while ((rv = kelvoReaderGetReply(r, &reply)) == KELVO_OK && reply != nullptr) {
            res.replies.push_back(describe(static_cast<kelvoReply *>(reply)));
            freeReplyObject(reply);
        }
        if (rv != KELVO_OK) break;
    }
    res.err = r->err;
    // Assigning to a std::string copies the text, which belongs to the reader and would be gone
    // after kelvoReaderFree().
    res.errstr = r->errstr;
    kelvoReaderFree(r);
    return res;
}

ReadResult readWhole(std::string_view stream) {
    return readStream(stream, {});
}

// Views carry a length, so a case may contain zero bytes; such a case must give its length
// explicitly, since construction from a plain literal stops at the first zero. The views point
// into string literals and so stay valid for the whole run.
struct ReplyCase {
    std::string_view bytes;
    std::string_view described;
};

// Each entry must be exactly one complete reply that leaves err at 0. The split test also joins
// the entries into one stream, so an entry with missing or surplus bytes would shift the start of
// the one after it.
const ReplyCase kReplyCases[] = {
    {"+OK\r\n", R"(+"OK")"},
    {"+\r\n", R"(+"")"},
    {"-ERR unknown command 'FOO'\r\n", R"(-"ERR unknown command 'FOO'")"},
    {":0\r\n", ":0"},
    {":-42\r\n", ":-42"},
    {":+7\r\n", ":7"},
    {":9223372036854775807\r\n", ":9223372036854775807"},
    {":-9223372036854775808\r\n", ":-9223372036854775808"},
    {":9223372036854775808\r\n", ":-1"}, /* one past the largest value: malformed */
    {":12a\r\n", ":-1"},                 /* a malformed integer reads as -1 */
    {"$3\r\nfoo\r\n", R"($"foo")"},
    {"$0\r\n\r\n", R"($"")"},
    {std::string_view("$5\r\na\r\n\0b\r\n", 11), R"($"a\x0d\x0a\x00b")"}, /* binary safe */
    {"$-1\r\n", "nil"},
    {"$abc\r\n", "nil"}, /* a malformed length reads as nil */
    {"*-1\r\n", "nil"},
    {"*-2\r\n", "nil"}, /* no array has a negative size */
    {"*0\r\n", "[]"},
    {"*3\r\n:1\r\n$-1\r\n+x\r\n", R"([:1, nil, +"x"])"},
    {"*2\r\n*2\r\n:1\r\n:2\r\n*0\r\n", "[[:1, :2], []]"},
    {"*2\r\n*-1\r\n$1\r\nz\r\n", R"([nil, $"z"])"},
    {"+a\rb\r\n", R"(+"a\x0db")"}, /* a lone CR belongs to the line */
    {"$2\r\nabXY", R"($"ab")"},    /* the two bytes after the data are not checked */
};

TEST(KelvocliReader, ParsesEveryReplyType) {
    for (const auto &c : kReplyCases) {
        SCOPED_TRACE(c.bytes);
        ReadResult res = readWhole(c.bytes);
        EXPECT_EQ(res.err, 0) << res.errstr;
        // This has to be an ASSERT: replies[0] on the next line would be out of range if nothing
        // was parsed.
        ASSERT_EQ(res.replies.size(), 1u);
        EXPECT_EQ(res.replies[0], c.described);
    }
}

TEST(KelvocliReader, SplitAtEveryByteBoundaryGivesTheSameReplies) {
    // Joining the cases also checks that each reply consumes its own bytes and no more.
    // "$2\r\nabXY", for example, must swallow the XY, or the reader would take X as the next type
    // byte.
    std::string all;
    std::vector<std::string> want;
    for (const auto &c : kReplyCases) {
        all += c.bytes;
        want.emplace_back(c.described);
    }
    /* one byte at a time */
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < all.size(); i++)
        everyByte.push_back(i);
    EXPECT_EQ(readStream(all, everyByte).replies, want);
    /* every single cut of each reply, and of a nested one */
    std::vector<ReplyCase> cases(std::begin(kReplyCases), std::end(kReplyCases));
    cases.push_back(
        {"*2\r\n*3\r\n$3\r\nabc\r\n:12\r\n-E r\r\n+ok\r\n", R"([[$"abc", :12, -"E r"], +"ok"])"});
    for (const auto &c : cases) {
        // Cuts run from 1 to size - 1, so both pieces hold at least one byte. "+OK\r\n" is thus
        // cut at 1, 2, 3 and 4, which includes the cut between CR and LF.
        for (size_t cut = 1; cut < c.bytes.size(); cut++) {
            SCOPED_TRACE(std::string(c.bytes) + " cut at " + std::to_string(cut));
            ReadResult res = readStream(c.bytes, {cut});
            ASSERT_EQ(res.replies.size(), 1u);
            EXPECT_EQ(res.replies[0], c.described);
        }
    }
}

TEST(KelvocliReader, IncompleteBulkYieldsNothingUntilTheRestArrives) {
    kelvoReader *r = kelvoReaderCreate();
    // A non-null start value, so that the null check below proves the reader wrote to the pointer.
    void *reply = reinterpret_cast<void *>(1);
    ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK); /* empty reader */
    EXPECT_EQ(reply, nullptr);
    ASSERT_EQ(kelvoReaderFeed(r, "$5\r\nabc", 7), KELVO_OK);
    ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK);
    EXPECT_EQ(reply, nullptr);
    // Now 6 of the 7 bytes after the header are there: five of data and the CR. The reader must
    // still hold the reply back, or the late LF would be taken as the type byte of the next one.
    ASSERT_EQ(kelvoReaderFeed(r, "de\r", 3), KELVO_OK); /* data complete, line end not yet */
    ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK);
    EXPECT_EQ(reply, nullptr);
    ASSERT_EQ(kelvoReaderFeed(r, "\n", 1), KELVO_OK);
    ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK);
    ASSERT_NE(reply, nullptr);
    kelvoReply *rep = static_cast<kelvoReply *>(reply);
    EXPECT_EQ(rep->type, KELVO_REPLY_STRING);
    EXPECT_EQ(std::string(rep->str, rep->len), "abcde");
    // The string carries a terminating zero just past len, which len does not count, so callers
    // can also use it as a C string.
    EXPECT_EQ(rep->str[rep->len], '\0');
    freeReplyObject(reply);
    /* a null buffer or zero length feeds nothing */
    EXPECT_EQ(kelvoReaderFeed(r, nullptr, 3), KELVO_OK);
    EXPECT_EQ(kelvoReaderFeed(r, "x", 0), KELVO_OK);
    ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK);
    EXPECT_EQ(reply, nullptr);
    kelvoReaderFree(r);
}

// Builds depth one-element arrays around a single integer: nested(2) is "*1\r\n*1\r\n:1\r\n".
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; i++)
        s += "*1\r\n";
    return s + ":1\r\n";
}

TEST(KelvocliReader, NestingIsLimitedToEightArrays) {
    ReadResult ok = readWhole(nested(8));
    ASSERT_EQ(ok.err, 0) << ok.errstr;
    ASSERT_EQ(ok.replies.size(), 1u);
    EXPECT_EQ(ok.replies[0], "[[[[[[[[:1]]]]]]]]");

    // One array more than the limit. Counting the outermost array as depth 0, eight arrays reach
    // depth 7, and the ninth would be depth 8, which matches the wording of the message.
    ReadResult deep = readWhole(nested(9));
    EXPECT_EQ(deep.err, KELVO_ERR_PROTOCOL);
    EXPECT_EQ(deep.errstr, "No support for nested multi bulk replies with depth > 7");
    EXPECT_TRUE(deep.replies.empty());
}

struct TypeByteCase {
    std::string_view bytes;
    std::string_view errstr;
};

// The expected texts are raw strings, so \r or \x00 in them is a backslash followed by characters.
// That checks that the reader prints control bytes in escaped form instead of copying them into
// the message.
const TypeByteCase kTypeByteCases[] = {
    {"!\r\n", R"(Protocol error, got "!" as reply type byte)"},
    {"\r\n", R"(Protocol error, got "\r" as reply type byte)"},
    {"\n", R"(Protocol error, got "\n" as reply type byte)"},
    {"\t", R"(Protocol error, got "\t" as reply type byte)"},
    {"\a", R"(Protocol error, got "\a" as reply type byte)"},
    {"\b", R"(Protocol error, got "\b" as reply type byte)"},
    {"\"", R"(Protocol error, got "\"" as reply type byte)"},
    {"\\", R"(Protocol error, got "\\" as reply type byte)"},
    {std::string_view("\0", 1), R"(Protocol error, got "\x00" as reply type byte)"},
    {"\xff", R"(Protocol error, got "\xff" as reply type byte)"},
    {"*2\r\n:1\r\n?", R"(Protocol error, got "?" as reply type byte)"}, /* inside an array */
};

TEST(KelvocliReader, BadTypeByteIsAProtocolError) {
    for (const auto &c : kTypeByteCases) {
        SCOPED_TRACE(c.errstr);
        ReadResult res = readWhole(c.bytes);
        EXPECT_EQ(res.err, KELVO_ERR_PROTOCOL);
        EXPECT_EQ(res.errstr, c.errstr);
        // The case inside an array has already parsed :1 when the bad byte arrives; that element
        // must not surface as a reply of its own.
        EXPECT_TRUE(res.replies.empty());
    }
}

TEST(KelvocliReader, LengthsBeyondAnIntAreProtocolErrors) {
    // 2147483648 is one more than the largest 32-bit int. It is still a readable number, so it
    // takes the range error and not the nil result of a malformed length.
    ReadResult bulk = readWhole("$2147483648\r\n");
    EXPECT_EQ(bulk.err, KELVO_ERR_PROTOCOL);
    EXPECT_EQ(bulk.errstr, "Protocol error, invalid bulk length");
    ReadResult array = readWhole("*1\r\n*2147483648\r\n");
    EXPECT_EQ(array.err, KELVO_ERR_PROTOCOL);
    EXPECT_EQ(array.errstr, "Protocol error, invalid multibulk length");
    /* the largest lengths that fit wait for their data instead of reading past it */
    ReadResult waiting = readWhole("$2147483647\r\nabc");
    EXPECT_EQ(waiting.err, 0);
    EXPECT_TRUE(waiting.replies.empty());
    ReadResult huge = readWhole("$99999999999999999999999\r\n"); /* overflow: malformed */
    // This number does not fit 64 bits either, so it is handled like "$abc": nil and no error,
    // unlike 2147483648 above, which parses and is then refused.
    EXPECT_EQ(huge.err, 0);
    EXPECT_EQ(huge.replies, std::vector<std::string>{"nil"});
}

TEST(KelvocliReader, ErrorIsFinal) {
    kelvoReader *r = kelvoReaderCreate();
    ASSERT_EQ(kelvoReaderFeed(r, "*2\r\n$1\r\na\r\n@", 13), KELVO_OK);
    void *reply = reinterpret_cast<void *>(1);
    EXPECT_EQ(kelvoReaderGetReply(r, &reply), KELVO_ERR);
    // The start value was non-null, so this shows that a failing call clears the output pointer as
    // well.
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(r->err, KELVO_ERR_PROTOCOL);
    EXPECT_EQ(r->buf, nullptr); /* the buffer and the partial array are gone */
    EXPECT_EQ(r->reply, nullptr);
    EXPECT_EQ(r->ridx, -1);
    // Even well-formed bytes are refused after an error, and the message of the first error stays
    // in place. To go on, a caller needs a new reader.
    EXPECT_EQ(kelvoReaderFeed(r, "+OK\r\n", 5), KELVO_ERR);
    EXPECT_EQ(kelvoReaderGetReply(r, &reply), KELVO_ERR);
    EXPECT_STREQ(r->errstr, R"(Protocol error, got "@" as reply type byte)");
    kelvoReaderFree(r);
}

TEST(KelvocliReader, ConsumedBytesAreCutOnceAKilobyteAccumulates) {
    // Taken before the reader exists, so the comparison at the end covers the reader, its buffer
    // and the replies made here.
    size_t before = zmalloc_used_memory();
    kelvoReader *r = kelvoReaderCreate();
    void *reply;
    // Every feed ends with the type byte of the next reply, so the buffer is not empty between
    // rounds. Round one yields the integer 1 and leaves "+"; round two then sees "+:1\r\n+" and
    // yields the status ":1", again leaving "+". Each round gives one reply.
    for (int i = 0; i < 200; i++) { /* 200 x 5 bytes: the cut happens past 1024 */
        ASSERT_EQ(kelvoReaderFeed(r, ":1\r\n+", 5), KELVO_OK);
        ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK);
        ASSERT_NE(reply, nullptr);
        freeReplyObject(reply);
        ASSERT_LT(r->pos, 1024u);
        // The reader keeps its own copy of the buffer length, which must agree with the sds header
        // after every reply.
        ASSERT_EQ(r->len, sdslen(r->buf));
    }
    // Just the "+" from the last round is left, so the call succeeds without a reply but has
    // already begun a task for it. The "OK\r\n" fed next completes that same task.
    ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(r->ridx, 0); /* a status reply in progress */
    ASSERT_EQ(kelvoReaderFeed(r, "OK\r\n", 4), KELVO_OK);
    ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(static_cast<kelvoReply *>(reply)->str, "OK");
    freeReplyObject(reply);
    kelvoReaderFree(r);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(KelvocliReader, IdleReaderGivesBackALargeBuffer) {
    // The second value turns the limit off. It is spelled size_t{0} because the elements of the
    // braced list must share one type.
    for (size_t maxbuf : {KELVO_READER_MAX_BUF, size_t{0}}) {
        SCOPED_TRACE(maxbuf);
        kelvoReader *r = kelvoReaderCreate();
        r->maxbuf = maxbuf;
        std::string big = "$100000\r\n" + std::string(100000, 'x') + "\r\n";
        ASSERT_EQ(kelvoReaderFeed(r, big.data(), big.size()), KELVO_OK);
        void *reply;
        ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(static_cast<kelvoReply *>(reply)->len, 100000);
        freeReplyObject(reply);
        // The whole input was consumed, so the reader is idle here; the next feed is made in that
        // state, and the spare room in the buffer is looked at after it.
        EXPECT_EQ(r->len, 0u);
        ASSERT_EQ(kelvoReaderFeed(r, ":5\r\n", 4), KELVO_OK);
        if (maxbuf != 0)
            EXPECT_LE(sdsavail(r->buf), KELVO_READER_MAX_BUF);
        else
            EXPECT_GT(sdsavail(r->buf), 100000u); /* kept */
        ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(static_cast<kelvoReply *>(reply)->integer, 5);
        freeReplyObject(reply);
        kelvoReaderFree(r);
    }
}

/* Object functions that record what the reader asked for. */
struct Recorded {
    std::vector<std::string> calls;
};

// These callbacks return small tag numbers cast to pointers. The reader only needs a non-null
// value to count a creation as successful, and nothing here dereferences the tags.
void *recString(const kelvoReadTask *t, char *s, size_t len) {
    auto *rec = static_cast<Recorded *>(t->privdata);
    rec->calls.push_back("str" + std::to_string(t->type) + " " + std::string(s, len) + " idx" +
                         std::to_string(t->idx));
    return reinterpret_cast<void *>(1);
}
void *recArray(const kelvoReadTask *t, int n) {
    auto *rec = static_cast<Recorded *>(t->privdata);
    rec->calls.push_back("arr " + std::to_string(n) + " idx" + std::to_string(t->idx));
    return reinterpret_cast<void *>(2);
}
// Adds the size of the enclosing array when the task has a parent. A top-level integer has none,
// so the null check is needed before reading elements.
void *recInteger(const kelvoReadTask *t, long long v) {
    auto *rec = static_cast<Recorded *>(t->privdata);
    rec->calls.push_back("int " + std::to_string(v) + " idx" + std::to_string(t->idx) +
                         (t->parent ? " in " + std::to_string(t->parent->elements) : ""));
    return reinterpret_cast<void *>(3);
}
void *recNilFails(const kelvoReadTask *t) {
    static_cast<Recorded *>(t->privdata)->calls.push_back("nil");
    return nullptr; /* as if allocation failed */
}
// Does nothing because the tags were never allocated; passing them to a real free function would
// crash.
void recFree(void *) {}

TEST(KelvocliReader, CustomObjectFunctionsSeeTasksAndPrivdata) {
    // The table is filled by position, in the order string, array, integer, nil, free. The reader
    // stores only its address, so the table must outlive the reader, and so must rec.
    const kelvoReplyObjectFunctions fns = {recString, recArray, recInteger, recNilFails, recFree};
    Recorded rec;
    kelvoReader *r = kelvoReaderCreate();
    r->fn = &fns;
    r->privdata = &rec;
    const char stream[] = "*2\r\n+a\r\n*1\r\n:7\r\n$-1\r\n";
    ASSERT_EQ(kelvoReaderFeed(r, stream, sizeof(stream) - 1), KELVO_OK);
    void *reply;
    ASSERT_EQ(kelvoReaderGetReply(r, &reply), KELVO_OK);
    EXPECT_EQ(reply, reinterpret_cast<void *>(2));
    // The array came back first although the nil bytes were fed with it: each call returns one
    // reply. This call reaches the nil, whose callback returns null, and the reader turns that
    // into an out-of-memory error.
    EXPECT_EQ(kelvoReaderGetReply(r, &reply), KELVO_ERR); /* createNil returned none */
    EXPECT_EQ(r->err, KELVO_ERR_OOM);
    EXPECT_STREQ(r->errstr, "Out of memory");
    // A top-level task has index -1, an element its position in its array. So the outer array logs
    // idx-1, the status a idx0, the inner array idx1, and 7 is idx0 in an array of 1. The array
    // callback runs before those of its elements.
    const std::vector<std::string> want = {"arr 2 idx-1", "str5 a idx0", "arr 1 idx1",
                                           "int 7 idx0 in 1", "nil"};
    EXPECT_EQ(rec.calls, want);
    kelvoReaderFree(r);

    /* Without a table the type numbers stand in for the objects. */
    kelvoReader *bare = kelvoReaderCreate();
    bare->fn = nullptr;
    ASSERT_EQ(kelvoReaderFeed(bare, "*2\r\n:1\r\n$1\r\nx\r\n-E\r\n", 20), KELVO_OK);
    ASSERT_EQ(kelvoReaderGetReply(bare, &reply), KELVO_OK);
    EXPECT_EQ(reply, reinterpret_cast<void *>(KELVO_REPLY_ARRAY));
    ASSERT_EQ(kelvoReaderGetReply(bare, &reply), KELVO_OK);
    EXPECT_EQ(reply, reinterpret_cast<void *>(KELVO_REPLY_ERROR));
    kelvoReaderFree(bare);
}

/* --- fuzzing ------------------------------------------------------------------------------ */

/* The default functions, except that very large arrays are refused (as an allocation failure
 * would be) so that random counts do not allocate gigabytes. */
void *fuzzCreateArray(const kelvoReadTask *t, int n) {
    // Null makes the reader stop with an error. Well-formed input is not affected, since
    // randomReply() writes arrays of at most 3 elements.
    if (n > 4096) return nullptr;
    return defaultFunctions.createArray(t, n);
}

// Other than the array limit, these are the default functions, so the objects are real kelvoReply
// values that describe() can read and freeReplyObject() can release.
const kelvoReplyObjectFunctions kFuzzFunctions = {
    defaultFunctions.createString, fuzzCreateArray, defaultFunctions.createInteger,
    defaultFunctions.createNil, defaultFunctions.freeObject};

/* A random well-formed reply, and its description. */
void randomReply(std::mt19937 &rng, int depth, std::string *bytes, std::string *described) {
    // At depth 8 the seventh kind, the array, drops out. Arrays can then sit at depths 0 to 7,
    // eight in all, which is just what the reader accepts; one level more would make well-formed
    // streams fail.
    int kind = static_cast<int>(rng() % (depth < 8 ? 7 : 6));
    auto randText = [&](size_t maxlen) {
        std::string s(rng() % (maxlen + 1), '\0');
        for (char &ch : s)
            ch = static_cast<char>(rng() % 256);
        return s;
    };
    auto lineText = [&]() {
        // Status and error replies end at the first CR LF, so both bytes are replaced in their
        // text. Bulk strings carry a length and keep arbitrary bytes.
        std::string s = randText(12);
        for (char &ch : s)
            if (ch == '\r' || ch == '\n') ch = 'r';
        return s;
    };
    switch (kind) {
    case 0: {
        std::string s = lineText();
        *bytes += "+" + s + "\r\n";
        *described += "+" + quoted(s.data(), s.size());
        break;
    }
    case 1: {
        std::string s = lineText();
        *bytes += "-" + s + "\r\n";
        *described += "-" + quoted(s.data(), s.size());
        break;
    }
    case 2: {
        // Two 32-bit draws fill all 64 bits, so negative and very large values occur too.
        long long v = static_cast<long long>((static_cast<uint64_t>(rng()) << 32) | rng());
        *bytes += ":" + std::to_string(v) + "\r\n";
        *described += ":" + std::to_string(v);
        break;
    }
    case 3: {
        std::string s = randText(40);
        *bytes += "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
        *described += "$" + quoted(s.data(), s.size());
        break;
    }
    case 4:
        *bytes += "$-1\r\n";
        *described += "nil";
        break;
    case 5:
        *bytes += "*-1\r\n";
        *described += "nil";
        break;
    default: {
        int n = static_cast<int>(rng() % 4);
        *bytes += "*" + std::to_string(n) + "\r\n";
        *described += "[";
        // Each element is appended to both strings in the same order, which keeps the description
        // in step with the bytes.
        for (int i = 0; i < n; i++) {
            if (i) *described += ", ";
            randomReply(rng, depth + 1, bytes, described);
        }
        *described += "]";
        break;
    }
    }
}

/* Parses the stream fed in random pieces; returns the replies and the error, if any. */
ReadResult fuzzRead(std::mt19937 &rng, const std::string &stream) {
    ReadResult res;
    kelvoReader *r = kelvoReaderCreate();
    r->fn = &kFuzzFunctions;
    size_t pos = 0;
    while (pos < stream.size()) {
        // Between 1 and 64 bytes, cut down to what is left. It is never 0, so the loop always
        // moves on.
        size_t n = 1 + rng() % 64;
        if (n > stream.size() - pos) n = stream.size() - pos;
        /* each piece lives in its own exact-size allocation, so a read past it is caught */
        std::vector<char> piece(stream.begin() + static_cast<long>(pos),
                                stream.begin() + static_cast<long>(pos + n));
        pos += n;
        if (kelvoReaderFeed(r, piece.data(), piece.size()) != KELVO_OK) break;
        void *reply;
        int rv;
        while ((rv = kelvoReaderGetReply(r, &reply)) == KELVO_OK && reply != nullptr) {
            res.replies.push_back(describe(static_cast<kelvoReply *>(reply)));
            freeReplyObject(reply);
        }
        if (rv != KELVO_OK) break;
    }
    res.err = r->err;
    res.errstr = r->errstr;
    kelvoReaderFree(r);
    return res;
}

TEST(KelvocliReader, FuzzedStreamsNeverReadOutOfBounds) {
    // A fixed seed makes each run draw the same numbers; the trace adds it to failure messages.
    const uint32_t seed = 20240601;
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    size_t before = zmalloc_used_memory();
    const int kRounds = 8000;
    int errors = 0;
    for (int round = 0; round < kRounds; round++) {
        std::string stream;
        std::vector<std::string> want;
        int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; i++) {
            std::string d;
            randomReply(rng, 0, &stream, &d);
            want.push_back(d);
        }
        /* Well-formed streams round-trip exactly, however they are cut. */
        ReadResult clean = fuzzRead(rng, stream);
        ASSERT_EQ(clean.err, 0) << clean.errstr << " in round " << round;
        ASSERT_EQ(clean.replies, want) << "round " << round;

        /* Mutated and random streams: anything may come out, but nothing may break. */
        std::string bad = stream;
        int mutations = 1 + static_cast<int>(rng() % 4);
        // Truncation at offset 0 can empty the string, and the modulo below would then divide by
        // zero.
        for (int m = 0; m < mutations && !bad.empty(); m++) {
            size_t at = rng() % bad.size();
            switch (rng() % 5) {
            case 0:
                bad[at] = static_cast<char>(rng() % 256);
                break;
            case 1:
                bad.insert(at, 1, "*$:+-\r\n0123456789"[rng() % 17]);
                break;
            case 2:
                bad.erase(at, 1);
                break;
            case 3:
                bad.resize(at);
                break;
            default:
                // Inserts a number from -100 to 199899. Next to a length or count it changes how
                // much data the reader expects, and counts above 4096 are turned down by
                // fuzzCreateArray().
                bad.insert(at, std::to_string(static_cast<int>(rng() % 200000) - 100));
                break;
            }
        }
        ReadResult res = fuzzRead(rng, bad);
        if (res.err != 0) errors++;

        std::string noise(rng() % 64, '\0');
        for (char &ch : noise)
            ch = "*$:+-\r\n01-9x"[rng() % 13];
        // The result is dropped on purpose: for noise it only matters that parsing ends and gives
        // its memory back.
        fuzzRead(rng, noise);
    }
    EXPECT_GT(errors, 0); /* the mutations did reach the error paths */
    // Covers partial replies as well: a stream that fails or ends inside an array leaves elements
    // that the reader has to free.
    EXPECT_EQ(zmalloc_used_memory(), before);
}

} // namespace
