/* kelvocli.cpp -- reply reader, command encoder and blocking contexts. */
#include "kelvocli.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "kelvocli_net.h"

// Turns commands into the wire format, turns the server's bytes back into reply objects, and runs
// both over a socket held by a context. The append functions encode a command into the context's
// output buffer; kelvoBufferWrite sends that buffer, kelvoBufferRead feeds received bytes to the
// reader, and kelvoReaderGetReply takes one reply at a time out of them. On a blocking context
// kelvoGetReply drives these steps in that order, while a non-blocking caller runs them itself.
// Reader and context each keep an error code that, once set, makes further reading fail.
static constexpr char kFile[] = "kelvocli.c";

static_assert(std::is_trivially_copyable_v<kelvoContext>); /* async.cpp grows it with realloc */
static_assert(std::is_trivially_copyable_v<kelvoReader>);

/* Consumed bytes are cut from the front of the reader's buffer once this many accumulated. */
static constexpr size_t KELVO_READER_DISCARD = 1024;
/* Bytes taken from the socket per read. */
static constexpr size_t KELVO_READ_CHUNK = 1024 * 16;

/* ------------------------------------------------------------------------------------------
 * Reply objects
 * ---------------------------------------------------------------------------------------- */

static kelvoReply *createReplyObject(int type) {
    // Zeroed memory matters: str, element and elements start empty, so a reply that is freed
    // before it is filled in has nothing stale to release.
    kelvoReply *r = static_cast<kelvoReply *>(calloc(1, sizeof(kelvoReply)));
    if (r == nullptr) return nullptr;
    r->type = type;
    return r;
}

// Frees a reply and, by recursion, everything below it. Null is accepted because an array whose
// parsing stopped early still has empty slots: with 3 elements and one parsed, the other two calls
// return at once.
void freeReplyObject(void *reply) {
    kelvoReply *r = static_cast<kelvoReply *>(reply);
    if (r == nullptr) return;
    switch (r->type) {
    case KELVO_REPLY_ARRAY:
        if (r->element != nullptr) {
            for (size_t j = 0; j < r->elements; j++)
                freeReplyObject(r->element[j]);
            free(r->element);
        }
        break;
    case KELVO_REPLY_ERROR:
    case KELVO_REPLY_STATUS:
    case KELVO_REPLY_STRING:
        free(r->str);
        break;
    // Integer and nil replies own no memory beyond the object itself.
    default:
        break;
    }
    free(r);
}

/* Links r into its parent array, when the task has one. */
static void linkToParent(const kelvoReadTask *task, kelvoReply *r) {
    // The root has no parent; the process functions store it in r->reply instead.
    if (task->parent == nullptr) return;
    kelvoReply *parent = static_cast<kelvoReply *>(task->parent->obj);
    kelvocliAssert(kFile, parent->type == KELVO_REPLY_ARRAY);
    // The slots were allocated from the parent's element count, so an index outside that range
    // would write past the array.
    kelvocliAssert(kFile, task->idx >= 0 && static_cast<size_t>(task->idx) < parent->elements);
    parent->element[task->idx] = r;
}

// Builds error, status and bulk string replies. The bytes are copied because str points into the
// reader's buffer, which later feeding or trimming may move or free. A null return makes the
// reader report out of memory.
static void *createStringObject(const kelvoReadTask *task, char *str, size_t len) {
    kelvocliAssert(kFile, task->type == KELVO_REPLY_ERROR || task->type == KELVO_REPLY_STATUS ||
                              task->type == KELVO_REPLY_STRING);
    kelvoReply *r = createReplyObject(task->type);
    if (r == nullptr) return nullptr;
    // One extra byte for a terminator. It lets text be used as a C string, but len stays the true
    // length, since a bulk string may contain zero bytes.
    char *buf = static_cast<char *>(malloc(len + 1));
    if (buf == nullptr) {
        free(r);
        return nullptr;
    }
    memcpy(buf, str, len);
    buf[len] = '\0';
    r->str = buf;
    r->len = static_cast<int>(len);
    // Linked last, so a failed allocation above leaves the parent's slot null and not pointing at
    // freed memory.
    linkToParent(task, r);
    return r;
}

// Builds an array with empty slots that the children fill in later through linkToParent. The slots
// are zeroed so that a partly received array can be freed at any point. A count of 0 leaves
// element null.
static void *createArrayObject(const kelvoReadTask *task, int elements) {
    kelvoReply *r = createReplyObject(KELVO_REPLY_ARRAY);
    if (r == nullptr) return nullptr;
    if (elements > 0) {
        r->element = static_cast<kelvoReply **>(calloc(elements, sizeof(kelvoReply *)));
        if (r->element == nullptr) {
            free(r);
            return nullptr;
        }
        r->elements = static_cast<size_t>(elements);
    }
    linkToParent(task, r);
    return r;
}

static void *createIntegerObject(const kelvoReadTask *task, long long value) {
    kelvoReply *r = createReplyObject(KELVO_REPLY_INTEGER);
    if (r == nullptr) return nullptr;
    r->integer = value;
    linkToParent(task, r);
    return r;
}

static void *createNilObject(const kelvoReadTask *task) {
    kelvoReply *r = createReplyObject(KELVO_REPLY_NIL);
    if (r == nullptr) return nullptr;
    linkToParent(task, r);
    return r;
}

// Initialised by position, so the order here must follow the field order of
// kelvoReplyObjectFunctions. Readers start with this table; each create function returns null only
// when memory runs out.
const kelvoReplyObjectFunctions defaultFunctions = {
    createStringObject, createArrayObject, createIntegerObject, createNilObject, freeReplyObject,
};

/* ------------------------------------------------------------------------------------------
 * Reader
 * ---------------------------------------------------------------------------------------- */

static void copyErrorText(char *dst, const char *src) {
    // Cuts the text to KELVO_ERRSTR_LEN - 1 characters plus a terminator, so dst must have room
    // for KELVO_ERRSTR_LEN bytes.
    size_t len = strlen(src);
    if (len > KELVO_ERRSTR_LEN - 1) len = KELVO_ERRSTR_LEN - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

/* An error is final: the partial reply and every buffered byte are dropped. */
static void __kelvoReaderSetError(kelvoReader *r, int type, const char *str) {
    // Freeing the root is enough, because nested objects were linked into their parents as they
    // were created.
    if (r->reply != nullptr && r->fn != nullptr && r->fn->freeObject != nullptr)
        r->fn->freeObject(r->reply);
    r->reply = nullptr;
    sdsfree(r->buf);
    r->buf = nullptr;
    // The buffer is gone, so the positions are reset with it. Feeding and parsing both test err
    // first and so do not touch the null buffer.
    r->pos = r->len = 0;
    r->ridx = -1;
    r->err = type;
    copyErrorText(r->errstr, str);
}

static void __kelvoReaderSetErrorOOM(kelvoReader *r) {
    __kelvoReaderSetError(r, KELVO_ERR_OOM, "Out of memory");
}

static void __kelvoReaderSetErrorProtocolByte(kelvoReader *r, char byte) {
    sds shown = sdscatrepr(sdsempty(), &byte, 1); /* "\r", "!", "\x00" ... with the quotes */
    char buf[KELVO_ERRSTR_LEN];
    snprintf(buf, sizeof(buf), "Protocol error, got %s as reply type byte", shown);
    sdsfree(shown);
    __kelvoReaderSetError(r, KELVO_ERR_PROTOCOL, buf);
}

/* Lengths, counts and integers: an optional sign, then decimal digits up to the first "\r"
 * of the line. Anything else, a value that does not fit in 64 bits included, reads as -1:
 * a malformed bulk length becomes a nil reply, a malformed integer reply -1. */
static long long readLongLong(const char *s, size_t len) {
    const char *end = s + len;
    unsigned long long v = 0;
    int neg = 0;
    if (s < end && *s == '-') {
        neg = 1;
        s++;
    } else if (s < end && *s == '+') {
        s++;
    }
    // A negative number may be one larger in magnitude than a positive one: 9223372036854775808
    // against 9223372036854775807.
    const unsigned long long limit = neg ? static_cast<unsigned long long>(LLONG_MAX) + 1
                                         : static_cast<unsigned long long>(LLONG_MAX);
    while (s < end && *s != '\r') {
        if (*s < '0' || *s > '9') return -1;
        unsigned long long d = static_cast<unsigned long long>(*s - '0');
        // Tests v * 10 + d > limit without computing a product that could wrap. For the positive
        // limit and v = 922337203685477580, d = 7 gives a bound of 922337203685477580 and passes,
        // while d = 8 gives 922337203685477579 and is refused.
        if (v > (limit - d) / 10) return -1;
        v = v * 10 + d;
        s++;
    }
    // Negating v - 1 and then subtracting 1 reaches LLONG_MIN without overflow: v =
    // 9223372036854775808 becomes -9223372036854775807 - 1.
    if (neg) return v == 0 ? 0 : -static_cast<long long>(v - 1) - 1;
    return static_cast<long long>(v);
}

/* The next "\r" that a "\n" follows; a lone "\r" belongs to the line. */
static const char *seekNewline(const char *s, size_t len) {
    // The search stops one byte before the end so that cr[1] can be read. A final "\r" whose "\n"
    // has not arrived therefore counts as an incomplete line. In "a\rb\r\n" the first "\r" is
    // followed by "b", so the search resumes at "b" and finds the one at index 3.
    const char *end = s + len;
    while (s + 1 < end) {
        const char *cr =
            static_cast<const char *>(memchr(s, '\r', static_cast<size_t>(end - s - 1)));
        if (cr == nullptr) return nullptr;
        if (cr[1] == '\n') return cr;
        s = cr + 1;
    }
    return nullptr;
}

/* The line at pos (without its "\r\n"), consumed; null when it is not complete yet. */
static const char *readLine(kelvoReader *r, size_t *linelen) {
    const char *p = r->buf + r->pos;
    const char *s = seekNewline(p, r->len - r->pos);
    // pos has not moved, so the next call scans the same line again from its start once more bytes
    // have been fed.
    if (s == nullptr) return nullptr;
    *linelen = static_cast<size_t>(s - p);
    // Steps over the text and its two line-end bytes. The returned pointer refers to the reader's
    // buffer and is good only until that buffer changes.
    r->pos += *linelen + 2;
    return p;
}

// Called after an item is complete, to pick what is parsed next. It moves to the next sibling, or
// climbs while the finished item was the last of its array. In an array of 2, finishing idx 0 goes
// on to idx 1; finishing idx 1 completes the array, and the loop repeats the question for the
// array itself. ridx == -1 tells kelvoReaderGetReply that the whole reply is ready.
static void moveToNextTask(kelvoReader *r) {
    while (r->ridx >= 0) {
        if (r->ridx == 0) { /* the root is complete */
            r->ridx = -1;
            return;
        }
        kelvoReadTask *cur = &r->rstack[r->ridx];
        kelvoReadTask *prv = &r->rstack[r->ridx - 1];
        kelvocliAssert(kFile, prv->type == KELVO_REPLY_ARRAY);
        if (cur->idx == prv->elements - 1) {
            r->ridx--;
        } else {
            kelvocliAssert(kFile, cur->idx < prv->elements);
            // The task slot is reused for the sibling. A type of -1 makes processItem read a new
            // type byte, while parent stays as it is because siblings share it.
            cur->type = -1;
            cur->elements = -1;
            cur->idx++;
            return;
        }
    }
}

// Handles the replies that fit on one line: errors, statuses and integers. Returning KELVO_ERR
// with r->err still 0 means the line is incomplete, and the parse resumes here later.
static int processLineItem(kelvoReader *r) {
    kelvoReadTask *cur = &r->rstack[r->ridx];
    size_t len;
    const char *p = readLine(r, &len);
    if (p == nullptr) return KELVO_ERR;

    void *obj;
    if (cur->type == KELVO_REPLY_INTEGER) {
        // Without a create function the type code stands in as a non-null object, so that the null
        // check below still means out of memory.
        if (r->fn != nullptr && r->fn->createInteger != nullptr)
            obj = r->fn->createInteger(cur, readLongLong(p, len));
        else
            obj = reinterpret_cast<void *>(static_cast<intptr_t>(KELVO_REPLY_INTEGER));
    } else {
        if (r->fn != nullptr && r->fn->createString != nullptr)
            obj = r->fn->createString(cur, const_cast<char *>(p), len);
        else
            obj = reinterpret_cast<void *>(static_cast<intptr_t>(cur->type));
    }
    if (obj == nullptr) {
        __kelvoReaderSetErrorOOM(r);
        return KELVO_ERR;
    }
    // Nested objects were already linked by the create function; only the root has to be
    // remembered here.
    if (r->ridx == 0) r->reply = obj;
    // Must follow the create call, which uses the task's idx to find the slot in the parent,
    // because this changes that idx.
    moveToNextTask(r);
    return KELVO_OK;
}

// Handles "$<len>" strings. The length line is only looked at, and pos moves once the whole
// payload is present, so an incomplete string is started again from its length line. For
// "5\r\nhello\r\n" the length line takes 3 bytes and the data 7, so pos advances by 10; with only
// "hel" received, 7 > 3 and it waits.
static int processBulkItem(kelvoReader *r) {
    kelvoReadTask *cur = &r->rstack[r->ridx];
    const char *p = r->buf + r->pos;
    const char *s = seekNewline(p, r->len - r->pos);
    if (s == nullptr) return KELVO_ERR;

    size_t linelen = static_cast<size_t>(s - p);
    long long len = readLongLong(p, linelen);
    size_t bytelen = linelen + 2;
    void *obj;
    // A nil has no payload, so bytelen stays at the size of the length line.
    if (len < 0) {
        if (r->fn != nullptr && r->fn->createNil != nullptr)
            obj = r->fn->createNil(cur);
        else
            obj = reinterpret_cast<void *>(static_cast<intptr_t>(KELVO_REPLY_NIL));
    } else {
        if (len > INT_MAX) { /* a reply's len is an int: such a string cannot be represented */
            __kelvoReaderSetError(r, KELVO_ERR_PROTOCOL, "Protocol error, invalid bulk length");
            return KELVO_ERR;
        }
        /* Compared against what is left, so a huge length cannot wrap the sum. */
        if (static_cast<size_t>(len) + 2 > r->len - r->pos - bytelen) return KELVO_ERR;
        bytelen += static_cast<size_t>(len) + 2; /* the 2 bytes after the data are not checked */
        if (r->fn != nullptr && r->fn->createString != nullptr)
            obj = r->fn->createString(cur, const_cast<char *>(s) + 2, static_cast<size_t>(len));
        else
            obj = reinterpret_cast<void *>(static_cast<intptr_t>(KELVO_REPLY_STRING));
    }
    if (obj == nullptr) {
        __kelvoReaderSetErrorOOM(r);
        return KELVO_ERR;
    }
    r->pos += bytelen;
    if (r->ridx == 0) r->reply = obj;
    // Comes after creation for the same reason as in processLineItem: the task's idx must still
    // name this item.
    moveToNextTask(r);
    return KELVO_OK;
}

static int processMultiBulkItem(kelvoReader *r) {
    kelvoReadTask *cur = &r->rstack[r->ridx];
    // The elements would need a task slot below this one and the stack has none left. The test
    // comes before the count is read, so even an empty array is refused at this depth.
    if (r->ridx == KELVO_READER_STACK - 1) {
        __kelvoReaderSetError(r, KELVO_ERR_PROTOCOL,
                              "No support for nested multi bulk replies with depth > 7");
        return KELVO_ERR;
    }
    size_t len;
    const char *p = readLine(r, &len);
    if (p == nullptr) return KELVO_ERR;

    long long elements = readLongLong(p, len);
    // Taken now because both moveToNextTask and the descent into the elements change ridx before
    // the root is stored.
    int root = (r->ridx == 0);
    void *obj;
    if (elements > INT_MAX) { /* task counts are ints */
        __kelvoReaderSetError(r, KELVO_ERR_PROTOCOL, "Protocol error, invalid multibulk length");
        return KELVO_ERR;
    }
    if (elements < 0) {
        /* "*-1" is the nil array. Other negative counts (or a malformed one) read as nil too,
         * like a negative bulk length: an array cannot have a negative size. */
        if (r->fn != nullptr && r->fn->createNil != nullptr)
            obj = r->fn->createNil(cur);
        else
            obj = reinterpret_cast<void *>(static_cast<intptr_t>(KELVO_REPLY_NIL));
        if (obj == nullptr) {
            __kelvoReaderSetErrorOOM(r);
            return KELVO_ERR;
        }
        moveToNextTask(r);
    } else {
        if (r->fn != nullptr && r->fn->createArray != nullptr)
            obj = r->fn->createArray(cur, static_cast<int>(elements));
        else
            obj = reinterpret_cast<void *>(static_cast<intptr_t>(KELVO_REPLY_ARRAY));
        if (obj == nullptr) {
            __kelvoReaderSetErrorOOM(r);
            return KELVO_ERR;
        }
        if (elements > 0) { /* parse the elements into a new task below this one */
            // moveToNextTask compares a child's idx with this count to find the last element, and
            // linkToParent reaches the array through obj. Both must be set before a child is
            // parsed.
            cur->elements = static_cast<int>(elements);
            cur->obj = obj;
            r->ridx++;
            kelvoReadTask *next = &r->rstack[r->ridx];
            next->type = -1;
            next->elements = -1;
            next->idx = 0;
            next->obj = nullptr;
            next->parent = cur;
            next->privdata = r->privdata;
        } else {
            // An empty array has no children to wait for, so it is complete at once.
            moveToNextTask(r);
        }
    }
    /* A root array is the reply from the start, so that an error frees what was built. */
    if (root) r->reply = obj;
    return KELVO_OK;
}

/* KELVO_OK when an item was completed; KELVO_ERR when more bytes are needed or on error. */
static int processItem(kelvoReader *r) {
    kelvoReadTask *cur = &r->rstack[r->ridx];
    // A type that is already set means an earlier call consumed the type byte and then ran out of
    // data. Parsing continues with that item and does not take its next byte for a type.
    if (cur->type < 0) {
        if (r->pos >= r->len) return KELVO_ERR;
        char byte = r->buf[r->pos];
        switch (byte) {
        case '-':
            cur->type = KELVO_REPLY_ERROR;
            break;
        case '+':
            cur->type = KELVO_REPLY_STATUS;
            break;
        case ':':
            cur->type = KELVO_REPLY_INTEGER;
            break;
        case '$':
            cur->type = KELVO_REPLY_STRING;
            break;
        case '*':
            cur->type = KELVO_REPLY_ARRAY;
            break;
        default:
            // byte is a local copy, which matters because setting the error frees the buffer it
            // came from.
            __kelvoReaderSetErrorProtocolByte(r, byte);
            return KELVO_ERR;
        }
        r->pos++;
    }
    switch (cur->type) {
    case KELVO_REPLY_ERROR:
    case KELVO_REPLY_STATUS:
    case KELVO_REPLY_INTEGER:
        return processLineItem(r);
    case KELVO_REPLY_STRING:
        return processBulkItem(r);
    case KELVO_REPLY_ARRAY:
        return processMultiBulkItem(r);
    default:
        kelvocliAssert(kFile, cur->type == KELVO_REPLY_ARRAY); /* unknown task type */
        return KELVO_ERR;
    }
}

kelvoReader *kelvoReaderCreate() {
    kelvoReader *r = static_cast<kelvoReader *>(calloc(1, sizeof(kelvoReader)));
    if (r == nullptr) return nullptr;
    r->fn = &defaultFunctions;
    r->buf = sdsempty();
    r->maxbuf = KELVO_READER_MAX_BUF;
    // -1 means no reply is in progress; kelvoReaderGetReply sets up the root task when it sees it.
    r->ridx = -1;
    if (r->buf == nullptr) {
        free(r);
        return nullptr;
    }
    return r;
}

// Also releases a reply that is still being built. Replies already handed out belong to the caller
// and are not affected.
void kelvoReaderFree(kelvoReader *r) {
    if (r == nullptr) return;
    if (r->reply != nullptr && r->fn != nullptr && r->fn->freeObject != nullptr)
        r->fn->freeObject(r->reply);
    sdsfree(r->buf);
    free(r);
}

// Only appends the bytes; nothing is parsed until kelvoReaderGetReply. The data is copied, so the
// caller may reuse buf at once. After an error all input is refused.
int kelvoReaderFeed(kelvoReader *r, const char *buf, size_t len) {
    if (r->err) return KELVO_ERR;
    if (buf == nullptr || len == 0) return KELVO_OK;
    /* An idle reader does not keep a large buffer that a big reply left behind. */
    if (r->len == 0 && r->maxbuf != 0 && sdsavail(r->buf) > r->maxbuf) {
        sdsfree(r->buf);
        r->buf = sdsempty();
        r->pos = 0;
        kelvocliAssert(kFile, r->buf != NULL);
    }
    // Appending may move the buffer, hence the new pointer. It goes to a separate variable so that
    // on failure r->buf still refers to the old buffer, which the error path then frees.
    sds newbuf = sdscatlen(r->buf, buf, len);
    if (newbuf == nullptr) {
        __kelvoReaderSetErrorOOM(r);
        return KELVO_ERR;
    }
    r->buf = newbuf;
    r->len = sdslen(r->buf);
    return KELVO_OK;
}

// Returns at most one reply per call. KELVO_OK with a null reply means more bytes are needed; the
// task stack keeps the position, so the next call continues in the middle of a nested reply. Call
// it repeatedly after a feed, since one feed can hold several replies.
int kelvoReaderGetReply(kelvoReader *r, void **reply) {
    if (reply != nullptr) *reply = nullptr;
    if (r->err) return KELVO_ERR;
    if (r->len == 0) return KELVO_OK;

    if (r->ridx == -1) {
        kelvoReadTask *root = &r->rstack[0];
        root->type = -1;
        root->elements = -1;
        // The root sits in no array, so it has no index.
        root->idx = -1;
        root->obj = nullptr;
        root->parent = nullptr;
        root->privdata = r->privdata;
        r->ridx = 0;
    }
    // Ends when the root is complete (ridx is -1) or when an item cannot be finished. The check of
    // err afterwards separates a real error from missing bytes.
    while (r->ridx >= 0)
        if (processItem(r) != KELVO_OK) break;
    if (r->err) return KELVO_ERR;

    // Cutting the front moves the remaining bytes, so it waits until enough are consumed to be
    // worth it. With pos 1500 and len 2000, the last 500 bytes move to the front, pos becomes 0
    // and len 500. Below the threshold the consumed bytes stay and pos skips them.
    if (r->pos >= KELVO_READER_DISCARD) {
        sdsrange(r->buf, static_cast<ssize_t>(r->pos), -1);
        r->pos = 0;
        r->len = sdslen(r->buf);
    }
    if (r->ridx == -1) {
        if (reply != nullptr)
            *reply = r->reply;
        else if (r->reply != nullptr && r->fn != nullptr && r->fn->freeObject != nullptr)
            r->fn->freeObject(r->reply);
        // The reply now belongs to the caller or has been freed. Clearing the field keeps a later
        // error or kelvoReaderFree from freeing it again.
        r->reply = nullptr;
    }
    return KELVO_OK;
}

/* ------------------------------------------------------------------------------------------
 * Command encoding
 * ---------------------------------------------------------------------------------------- */

static size_t countDigits(size_t v) {
    // Starts at 1 because 0 is still written as one digit, which has to agree with writeDecimal.
    size_t n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

/* "$<len>\r\n<bytes>\r\n" */
static size_t bulklen(size_t len) {
    return 1 + countDigits(len) + 2 + len + 2;
}

// Writes v at p and returns the position after it, with no terminator. Digits come out lowest
// first, so 120 is collected as "0", "2", "1" and copied backwards. 24 bytes are enough for the 20
// digits of the largest 64-bit value.
static char *writeDecimal(char *p, size_t v) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *p++ = tmp[--n];
    return p;
}

/* Encodes argc arguments; lens[j] is the length of args[j]. */
static int encodeCommand(char **target, int argc, const char *const *args, const size_t *lens) {
    // The exact size is computed first so that one allocation is enough. For GET with the key "k"
    // it is 4 for "*2\r\n", 9 for the "GET" argument and 7 for "k", 20 in all.
    size_t totlen = 1 + countDigits(static_cast<size_t>(argc)) + 2;
    for (int j = 0; j < argc; j++)
        totlen += bulklen(lens[j]);

    char *cmd = static_cast<char *>(malloc(totlen + 1));
    if (cmd == nullptr) return -1;
    char *p = cmd;
    *p++ = '*';
    p = writeDecimal(p, static_cast<size_t>(argc));
    *p++ = '\r';
    *p++ = '\n';
    for (int j = 0; j < argc; j++) {
        *p++ = '$';
        p = writeDecimal(p, lens[j]);
        *p++ = '\r';
        *p++ = '\n';
        // An empty argument copies nothing, so its pointer is not used and may be null.
        if (lens[j] > 0) memcpy(p, args[j], lens[j]);
        p += lens[j];
        *p++ = '\r';
        *p++ = '\n';
    }
    size_t pos = static_cast<size_t>(p - cmd);
    // The sizing helpers and the writing code must agree byte for byte; a change to one without
    // the other stops here.
    kelvocliAssert(kFile, pos == totlen);
    cmd[pos] = '\0';
    if (totlen > INT_MAX) { /* the length is returned as an int */
        free(cmd);
        return -1;
    }
    *target = cmd;
    return static_cast<int>(totlen);
}

/* The arguments of a format, as they are cut. */
struct kelvoFormatArgs {
    // The list owns the strings pushed to it as well as the array, and formatArgsFree releases
    // both.
    sds *argv;
    int argc;
    int cap;
};

// Takes ownership of arg only on success. On failure the caller still holds it and must free it.
static bool formatArgsPush(kelvoFormatArgs *a, sds arg) {
    if (a->argc == a->cap) {
        int cap = a->cap ? a->cap * 2 : 8;
        // Kept apart from a->argv until it is known to be valid, because after a failed realloc
        // the old array still exists and has to be freed.
        sds *argv = static_cast<sds *>(realloc(a->argv, sizeof(sds) * static_cast<size_t>(cap)));
        if (argv == nullptr) return false;
        a->argv = argv;
        a->cap = cap;
    }
    a->argv[a->argc++] = arg;
    return true;
}

static void formatArgsFree(kelvoFormatArgs *a) {
    for (int j = 0; j < a->argc; j++)
        sdsfree(a->argv[j]);
    free(a->argv);
}

/* The conversion starting at c (which points at "%"): on success sets *conv_end to its last
 * character, appends its text to *curarg and advances ap past its argument. */
static bool formatConversion(sds *curarg, const char *c, const char **conv_end, va_list *ap) {
    static constexpr char intfmts[] = "diouxX";
    static constexpr char flofmts[] = "eEfFgGaA";
    const char *p = c + 1;

    /* flags, each at most once and in this order */
    if (*p == '#') p++;
    if (*p == '0') p++;
    if (*p == '-') p++;
    if (*p == ' ') p++;
    if (*p == '+') p++;
    // Width and precision must be digits in the format. A "*" that takes them from the argument
    // list matches no branch below and fails the conversion.
    while (*p != '\0' && isdigit(static_cast<unsigned char>(*p)))
        p++;         /* field width */
    if (*p == '.') { /* precision */
        p++;
        while (*p != '\0' && isdigit(static_cast<unsigned char>(*p)))
            p++;
    }

    va_list cpy;
    // va_arg below moves *ap past the argument so the caller can go on to the next one. The copy
    // stays in front of it for the formatting call, which reads the same argument again.
    va_copy(cpy, *ap);
    // The test for the end of the string is needed because strchr also finds the terminator and
    // would accept a format that stops too early.
    if (*p != '\0' && strchr(intfmts, *p) != nullptr) {
        (void)va_arg(*ap, int);
    } else if (*p != '\0' && strchr(flofmts, *p) != nullptr) {
        (void)va_arg(*ap, double);
    } else if (p[0] == 'h' && p[1] == 'h') {
        p += 2;
        if (*p == '\0' || strchr(intfmts, *p) == nullptr) goto invalid;
        (void)va_arg(*ap, int); /* char promotes to int */
    } else if (p[0] == 'h') {
        p += 1;
        if (*p == '\0' || strchr(intfmts, *p) == nullptr) goto invalid;
        (void)va_arg(*ap, int); /* short promotes to int */
    } else if (p[0] == 'l' && p[1] == 'l') {
        p += 2;
        if (*p == '\0' || strchr(intfmts, *p) == nullptr) goto invalid;
        (void)va_arg(*ap, long long);
    } else if (p[0] == 'l') {
        p += 1;
        if (*p == '\0' || strchr(intfmts, *p) == nullptr) goto invalid;
        (void)va_arg(*ap, long);
    } else {
        goto invalid;
    }

    {
        /* The conversion text is formatted on its own with the argument list as it stood.
         * Long texts (wide fields) get a buffer of their own, so every valid conversion is
         * honoured whatever its length. */
        size_t l = static_cast<size_t>(p + 1 - c);
        char small[32];
        char *fmt = small;
        // The comparison includes equality to leave room for the terminator: a text of 32
        // characters needs 33 bytes.
        if (l >= sizeof(small)) {
            fmt = static_cast<char *>(malloc(l + 1));
            if (fmt == nullptr) goto invalid;
        }
        memcpy(fmt, c, l);
        fmt[l] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        *curarg = sdscatvprintf(*curarg, fmt, cpy);
#pragma GCC diagnostic pop
        if (fmt != small) free(fmt);
        va_end(cpy);
        *conv_end = p;
        return *curarg != nullptr;
    }

invalid:
    va_end(cpy);
    return false;
}

// Cuts a format into arguments and encodes them. Only spaces in the format itself separate
// arguments; text inserted by a conversion does not, so "SET k %s" with "a b" still gives three
// arguments. On success *target is a malloc'd command that the caller frees, and the length is
// returned. On failure the result is -1 and *target is left alone.
int kelvovFormatCommand(char **target, const char *format, va_list ap_in) {
    if (target == nullptr) return -1;

    va_list ap;
    // Works on a copy, so the caller's list is not advanced and stays the caller's to end.
    va_copy(ap, ap_in);
    kelvoFormatArgs args = {nullptr, 0, 0};
    sds curarg = sdsempty();
    int touched = 0; /* an argument has been started, possibly still empty */
    int totlen = -1;
    const char *c = format;
    if (curarg == nullptr) goto done;

    while (*c != '\0') {
        // A "%" at the very end of the format has no conversion and is taken as an ordinary
        // character.
        if (*c != '%' || c[1] == '\0') {
            if (*c == ' ') {
                // Ends an argument only if one was started, so leading and repeated spaces do not
                // produce empty arguments.
                if (touched) {
                    if (!formatArgsPush(&args, curarg)) goto done;
                    // The list now owns the previous string, so the next argument needs a new one.
                    curarg = sdsempty();
                    if (curarg == nullptr) goto done;
                    touched = 0;
                }
            } else {
                curarg = sdscatlen(curarg, c, 1);
                if (curarg == nullptr) goto done;
                touched = 1;
            }
        } else {
            switch (c[1]) {
            case 's': {
                const char *str = va_arg(ap, const char *);
                size_t size = strlen(str);
                if (size > 0) curarg = sdscatlen(curarg, str, size);
                break;
            }
            case 'b': {
                const char *str = va_arg(ap, const char *);
                // The length is read as a size_t, so callers must pass exactly that type; an int
                // here would be undefined behaviour. The data may contain zero bytes and needs no
                // terminator.
                size_t size = va_arg(ap, size_t);
                if (size > 0) curarg = sdscatlen(curarg, str, size);
                break;
            }
            case '%':
                curarg = sdscatlen(curarg, "%", 1);
                break;
            default: {
                const char *conv_end;
                if (!formatConversion(&curarg, c, &conv_end, &ap)) goto done;
                c = conv_end - 1; /* the two increments below land after the conversion */
                break;
            }
            }
            if (curarg == nullptr) goto done;
            // Set even when the inserted text was empty, so "SET k %s" with an empty string sends
            // an empty third argument and does not drop it.
            touched = 1;
            c++;
        }
        c++;
    }

    // The last argument has no space after it to end it, so it is pushed here. A format of only
    // spaces arrives with nothing started and encodes as "*0\r\n".
    if (touched) {
        if (!formatArgsPush(&args, curarg)) goto done;
    } else {
        sdsfree(curarg);
    }
    // The string was pushed or freed just above; clearing the pointer keeps the cleanup at done
    // from freeing it a second time.
    curarg = nullptr;

    {
        // Commands of up to 16 arguments keep their lengths on the stack and skip an allocation.
        size_t lens_small[16] = {};
        size_t *lens = lens_small;
        if (args.argc > 16) {
            lens = static_cast<size_t *>(malloc(sizeof(size_t) * static_cast<size_t>(args.argc)));
            if (lens == nullptr) goto done;
        }
        for (int j = 0; j < args.argc; j++)
            lens[j] = sdslen(args.argv[j]);
        totlen = encodeCommand(target, args.argc, args.argv, lens);
        if (lens != lens_small) free(lens);
    }

done:
    // Shared by success and failure. curarg is non-null here only when a step failed while an
    // argument was still being built.
    sdsfree(curarg);
    formatArgsFree(&args);
    va_end(ap);
    return totlen;
}

int kelvoFormatCommand(char **target, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int len = kelvovFormatCommand(target, format, ap);
    va_end(ap);
    return len;
}

// Encodes ready-made arguments without any format parsing. With argvlen they may contain zero
// bytes; without it each one must be a terminated string, as strlen measures it. The caller frees
// *target.
int kelvoFormatCommandArgv(char **target, int argc, const char **argv, const size_t *argvlen) {
    if (target == nullptr || argc < 0) return -1;
    if (argvlen != nullptr) return encodeCommand(target, argc, argv, argvlen);

    size_t lens_small[16] = {};
    size_t *lens = lens_small;
    if (argc > 16) {
        lens = static_cast<size_t *>(malloc(sizeof(size_t) * static_cast<size_t>(argc)));
        if (lens == nullptr) return -1;
    }
    for (int j = 0; j < argc; j++)
        lens[j] = strlen(argv[j]);
    int totlen = encodeCommand(target, argc, argv, lens);
    if (lens != lens_small) free(lens);
    return totlen;
}

/* ------------------------------------------------------------------------------------------
 * Contexts
 * ---------------------------------------------------------------------------------------- */

void __kelvoSetError(kelvoContext *c, int type, const char *str) {
    c->err = type;
    if (str != nullptr) {
        copyErrorText(c->errstr, str);
    } else {
        // Leaving out the text means the message comes from errno, which makes sense only for I/O
        // errors. Nothing that may change errno should run between the failed call and this one.
        kelvocliAssert(kFile, type == KELVO_ERR_IO);
        copyErrorText(c->errstr, strerror(errno));
    }
}

static kelvoContext *kelvoContextInit() {
    kelvoContext *c = static_cast<kelvoContext *>(calloc(1, sizeof(kelvoContext)));
    if (c == nullptr) return nullptr;
    // 0 is a valid descriptor, so the zeroed value would make kelvoFree close a socket the context
    // does not own. This must be set before the first possible kelvoFree.
    c->fd = -1;
    c->obuf = sdsempty();
    c->reader = kelvoReaderCreate();
    if (c->obuf == nullptr || c->reader == nullptr) {
        // Works on a half-built context: there is no socket to close yet, and freeing a null
        // buffer or reader does nothing.
        kelvoFree(c);
        return nullptr;
    }
    return c;
}

// Closes at once: commands still in the output buffer are dropped, not sent. Replies the caller
// already received stay valid and are freed separately.
void kelvoFree(kelvoContext *c) {
    if (c == nullptr) return;
    if (c->fd >= 0) close(c->fd);
    sdsfree(c->obuf);
    kelvoReaderFree(c->reader);
    free(c);
}

static kelvoContext *kelvoConnectGenericTcp(const char *ip, int port, int blocking,
                                            const struct timeval *tv) {
    kelvoContext *c = kelvoContextInit();
    if (c == nullptr) return nullptr;
    if (blocking)
        c->flags |= KELVO_BLOCK;
    else
        c->flags &= ~KELVO_BLOCK;
    // The outcome is not checked here and the context is returned either way. A null return
    // therefore means only that allocation failed; a failed connect has to be looked for in
    // c->err.
    kelvoContextConnectTcp(c, ip, port, tv);
    return c;
}

static kelvoContext *kelvoConnectGenericUnix(const char *path, int blocking,
                                             const struct timeval *tv) {
    kelvoContext *c = kelvoContextInit();
    if (c == nullptr) return nullptr;
    if (blocking)
        c->flags |= KELVO_BLOCK;
    else
        c->flags &= ~KELVO_BLOCK;
    kelvoContextConnectUnix(c, path, tv);
    return c;
}

kelvoContext *kelvoConnect(const char *ip, int port) {
    return kelvoConnectGenericTcp(ip, port, 1, nullptr);
}

kelvoContext *kelvoConnectWithTimeout(const char *ip, int port, struct timeval tv) {
    return kelvoConnectGenericTcp(ip, port, 1, &tv);
}

kelvoContext *kelvoConnectNonBlock(const char *ip, int port) {
    return kelvoConnectGenericTcp(ip, port, 0, nullptr);
}

kelvoContext *kelvoConnectUnix(const char *path) {
    return kelvoConnectGenericUnix(path, 1, nullptr);
}

kelvoContext *kelvoConnectUnixWithTimeout(const char *path, struct timeval tv) {
    return kelvoConnectGenericUnix(path, 1, &tv);
}

kelvoContext *kelvoConnectUnixNonBlock(const char *path) {
    return kelvoConnectGenericUnix(path, 0, nullptr);
}

// A timeout applies only to blocking contexts. For others this returns KELVO_ERR without setting
// c->err, so the context remains usable.
int kelvoSetTimeout(kelvoContext *c, struct timeval tv) {
    if (c->flags & KELVO_BLOCK) return kelvoContextSetTimeout(c, tv);
    return KELVO_ERR;
}

// Does one read of at most KELVO_READ_CHUNK bytes and passes them to the reader; parsing is left
// to kelvoGetReplyFromReader. On a non-blocking context KELVO_OK may also mean that nothing was
// available.
int kelvoBufferRead(kelvoContext *c) {
    if (c->err) return KELVO_ERR;
    char buf[KELVO_READ_CHUNK];
    ssize_t nread = read(c->fd, buf, sizeof(buf));
    if (nread == -1) {
        if (errno == EAGAIN && !(c->flags & KELVO_BLOCK)) return KELVO_OK; /* try again later */
        __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, nullptr);
        return KELVO_ERR;
    }
    if (nread == 0) {
        __kelvoSetError(c, KELVO_ERR_EOF, "Server closed the connection");
        return KELVO_ERR;
    }
    if (kelvoReaderFeed(c->reader, buf, static_cast<size_t>(nread)) != KELVO_OK) {
        // The reader has its own error fields; copying them lets callers look at the context
        // alone.
        __kelvoSetError(c, c->reader->err, c->reader->errstr);
        return KELVO_ERR;
    }
    return KELVO_OK;
}

// Makes one write attempt and keeps what the socket did not take. With 100 bytes queued and 60
// written, the last 40 stay and *done is 0, so the caller calls again. On KELVO_ERR *done is not
// set.
int kelvoBufferWrite(kelvoContext *c, int *done) {
    if (c->err) return KELVO_ERR;
    size_t len = sdslen(c->obuf);
    if (len > 0) {
        ssize_t nwritten = write(c->fd, c->obuf, len);
        if (nwritten == -1) {
            if (!(errno == EAGAIN && !(c->flags & KELVO_BLOCK))) {
                __kelvoSetErrorFromErrno(c, KELVO_ERR_IO, nullptr);
                return KELVO_ERR;
            }
        } else if (nwritten > 0) {
            if (static_cast<size_t>(nwritten) == len) {
                sdsfree(c->obuf);
                c->obuf = sdsempty();
            } else {
                sdsrange(c->obuf, static_cast<ssize_t>(nwritten), -1);
            }
        }
    }
    // Also reached when the socket could not take anything, in which case the buffer is still full
    // and *done is 0.
    if (done != nullptr) *done = (sdslen(c->obuf) == 0);
    return KELVO_OK;
}

int kelvoGetReplyFromReader(kelvoContext *c, void **reply) {
    if (kelvoReaderGetReply(c->reader, reply) == KELVO_ERR) {
        __kelvoSetError(c, c->reader->err, c->reader->errstr);
        return KELVO_ERR;
    }
    return KELVO_OK;
}

// Returns the oldest reply not yet fetched. Replies already buffered are used before any socket
// work, so after several appended commands one call per command collects their replies in order. A
// non-blocking context does no I/O here and may return KELVO_OK with a null reply.
int kelvoGetReply(kelvoContext *c, void **reply) {
    void *aux = nullptr;
    if (reply != nullptr) *reply = nullptr;
    if (kelvoGetReplyFromReader(c, &aux) == KELVO_ERR) return KELVO_ERR;

    if (aux == nullptr && (c->flags & KELVO_BLOCK)) {
        int wdone = 0;
        // All queued commands must be sent before reading, or the read could wait for a reply to a
        // command the server has not received.
        do {
            if (kelvoBufferWrite(c, &wdone) == KELVO_ERR) return KELVO_ERR;
        } while (!wdone);
        // One read may hold only part of a reply, so reading and parsing alternate until one is
        // complete.
        do {
            if (kelvoBufferRead(c) == KELVO_ERR) return KELVO_ERR;
            if (kelvoGetReplyFromReader(c, &aux) == KELVO_ERR) return KELVO_ERR;
        } while (aux == nullptr);
    }

    if (reply != nullptr)
        *reply = aux;
    else if (aux != nullptr && c->reader->fn != nullptr && c->reader->fn->freeObject != nullptr)
        c->reader->fn->freeObject(aux);
    return KELVO_OK;
}

// Queues bytes that are already encoded; nothing is sent yet. They are copied, so cmd remains the
// caller's. On failure the commands queued earlier are still in the buffer.
int __kelvoAppendCommand(kelvoContext *c, const char *cmd, size_t len) {
    sds newbuf = sdscatlen(c->obuf, cmd, len);
    if (newbuf == nullptr) {
        __kelvoSetError(c, KELVO_ERR_OOM, "Out of memory");
        return KELVO_ERR;
    }
    c->obuf = newbuf;
    return KELVO_OK;
}

int kelvovAppendCommand(kelvoContext *c, const char *format, va_list ap) {
    char *cmd = nullptr;
    int len = kelvovFormatCommand(&cmd, format, ap);
    if (len == -1) {
        __kelvoSetError(c, KELVO_ERR_OOM, "Out of memory");
        return KELVO_ERR;
    }
    int rv = __kelvoAppendCommand(c, cmd, static_cast<size_t>(len));
    // Freed whether or not the append worked, since the output buffer holds its own copy.
    free(cmd);
    return rv;
}

int kelvoAppendCommand(kelvoContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int rv = kelvovAppendCommand(c, format, ap);
    va_end(ap);
    return rv;
}

int kelvoAppendCommandArgv(kelvoContext *c, int argc, const char **argv, const size_t *argvlen) {
    char *cmd = nullptr;
    int len = kelvoFormatCommandArgv(&cmd, argc, argv, argvlen);
    if (len == -1) {
        __kelvoSetError(c, KELVO_ERR_OOM, "Out of memory");
        return KELVO_ERR;
    }
    int rv = __kelvoAppendCommand(c, cmd, static_cast<size_t>(len));
    free(cmd);
    return rv;
}

/* The reply to the command just queued, on a blocking context. */
static void *__kelvoBlockForReply(kelvoContext *c) {
    // Here null means the command is only queued, not that it failed; the caller writes and reads
    // on its own. On a blocking context null means an error, described in c->err.
    if (!(c->flags & KELVO_BLOCK)) return nullptr;
    void *reply;
    // This fetches the oldest outstanding reply. It answers the command just queued only if the
    // replies to earlier appended commands have already been read.
    if (kelvoGetReply(c, &reply) != KELVO_OK) return nullptr;
    return reply;
}

void *kelvovCommand(kelvoContext *c, const char *format, va_list ap) {
    if (kelvovAppendCommand(c, format, ap) != KELVO_OK) return nullptr;
    return __kelvoBlockForReply(c);
}

void *kelvoCommand(kelvoContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    void *reply = kelvovCommand(c, format, ap);
    va_end(ap);
    return reply;
}

// Like kelvoCommand but with separate arguments, so values need no escaping for "%" or spaces. The
// returned reply belongs to the caller, who releases it with freeReplyObject when the default
// functions are in use.
void *kelvoCommandArgv(kelvoContext *c, int argc, const char **argv, const size_t *argvlen) {
    if (kelvoAppendCommandArgv(c, argc, argv, argvlen) != KELVO_OK) return nullptr;
    return __kelvoBlockForReply(c);
}
