/* kelvocli.h -- the protocol client: reply reader, command encoder, blocking contexts.
 *
 * The reader turns the reply byte stream into reply objects incrementally: feed it whatever
 * bytes arrived, ask it for a reply, and it keeps every partial state (up to 8 nested arrays)
 * until the rest arrives. The encoders produce the multibulk request form. A context owns one
 * socket, an output buffer of encoded commands and a reader; blocking contexts send a command
 * and wait for its reply, non-blocking ones are driven by the asynchronous layer (async.h).
 *
 * Errors: readers and contexts carry an error code (`err`, 0 for none) and a zero-terminated
 * text of at most 127 bytes (`errstr`); functions return KELVO_OK or KELVO_ERR. A reader or
 * context in error stays in error. Records and reply objects use the C allocator (free them
 * with the functions below, or `free` for a formatted command); the byte buffers are `sds`
 * strings on the server's allocator. A reader or context belongs to one thread. */
#ifndef KELVOCLI_H
#define KELVOCLI_H

#include <sys/time.h>

#include <cstdarg>
#include <cstddef>

#include "sds.h"

/* The server's status codes, shared with kelvo.h: whichever header comes first defines them. */
#ifndef KELVO_STATUS_CODES_DEFINED
#define KELVO_STATUS_CODES_DEFINED
constexpr int KELVO_OK = 0;
constexpr int KELVO_ERR = -1;
#endif

/* Error codes (`err` of readers and contexts). */
constexpr int KELVO_ERR_IO = 1;       /* a system call failed: the system's text, maybe prefixed */
constexpr int KELVO_ERR_OTHER = 2;    /* resolver, socket creation, or a spontaneous error reply */
constexpr int KELVO_ERR_EOF = 3;      /* "Server closed the connection" */
constexpr int KELVO_ERR_PROTOCOL = 4; /* the byte stream is not valid protocol */
constexpr int KELVO_ERR_OOM = 5;      /* "Out of memory" */

constexpr size_t KELVO_ERRSTR_LEN = 128; /* errstr bytes, terminator included */

/* Context flags. */
constexpr int KELVO_BLOCK = 0x1;
constexpr int KELVO_CONNECTED = 0x2;
constexpr int KELVO_DISCONNECTING = 0x4; /* asynchronous: no new commands, deliver then close */
constexpr int KELVO_FREEING = 0x8;       /* asynchronous: free once the running callback returns */
constexpr int KELVO_IN_CALLBACK = 0x10;
constexpr int KELVO_SUBSCRIBED = 0x20;
constexpr int KELVO_MONITORING = 0x40;

/* Reply types, with the protocol lead byte that produces each. */
constexpr int KELVO_REPLY_STRING = 1;  /* "$" with length >= 0 */
constexpr int KELVO_REPLY_ARRAY = 2;   /* "*" with count >= 0 */
constexpr int KELVO_REPLY_INTEGER = 3; /* ":" */
constexpr int KELVO_REPLY_NIL = 4;     /* "$-1" or "*-1" */
constexpr int KELVO_REPLY_STATUS = 5;  /* "+" */
constexpr int KELVO_REPLY_ERROR = 6;   /* "-" */

/* An idle reader gives its buffer back when it has more spare room than this. */
constexpr size_t KELVO_READER_MAX_BUF = 1024 * 16;
constexpr int KELVO_READER_STACK = 9; /* task stack: the root plus 8 nested arrays */

/* A reply built by the default object functions. It owns `str` and every element;
 * freeReplyObject releases the whole tree. */
struct kelvoReply {
    int type;             /* KELVO_REPLY_* */
    long long integer;    /* KELVO_REPLY_INTEGER */
    int len;              /* bytes in str */
    char *str;            /* STRING, STATUS and ERROR: len bytes plus a zero byte */
    size_t elements;      /* ARRAY: number of elements */
    kelvoReply **element; /* ARRAY: the elements; null for an empty array */
};

/* One level of reply nesting. `obj` is the array object of an array task that has elements
 * to come; `parent` is the enclosing array's task, null at the root. */
struct kelvoReadTask {
    int type;     /* KELVO_REPLY_*, or -1 while the lead byte is still to come */
    int elements; /* array size of an array task, -1 otherwise */
    int idx;      /* index in the parent array, -1 at the root */
    void *obj;
    kelvoReadTask *parent;
    void *privdata; /* the reader's privdata */
};

/* How the reader builds objects. A create function returns the new object, or null when it
 * cannot allocate (the reader then fails with "Out of memory"); with a parent task it also
 * stores the object at the task's idx in the parent array. An absent table or create slot
 * makes the reader use the type number itself as the object, to check a stream cheaply. */
struct kelvoReplyObjectFunctions {
    void *(*createString)(const kelvoReadTask *task, char *str, size_t len);
    void *(*createArray)(const kelvoReadTask *task, int elements);
    void *(*createInteger)(const kelvoReadTask *task, long long value);
    void *(*createNil)(const kelvoReadTask *task);
    void (*freeObject)(void *obj);
};

/* The table that builds kelvoReply objects. */
extern const kelvoReplyObjectFunctions defaultFunctions;

struct kelvoReader {
    int err; /* 0 or a KELVO_ERR_* code */
    char errstr[KELVO_ERRSTR_LEN];
    sds buf;       /* bytes fed and not yet discarded */
    size_t pos;    /* bytes of buf already parsed */
    size_t len;    /* bytes in buf */
    size_t maxbuf; /* idle spare room kept at most; 0 keeps everything */
    kelvoReadTask rstack[KELVO_READER_STACK];
    int ridx;    /* task being parsed, -1 when no reply is in progress */
    void *reply; /* root object of the reply being built */
    const kelvoReplyObjectFunctions *fn;
    void *privdata; /* copied into every task */
};

/* A reader with defaultFunctions, or null when it cannot be allocated. */
kelvoReader *kelvoReaderCreate();
/* Frees a partly built reply through fn->freeObject, the buffer and the reader. */
void kelvoReaderFree(kelvoReader *r);
/* Appends len bytes. KELVO_ERR when the reader is (or goes) in error; a null buf or a zero
 * len does nothing and returns KELVO_OK. */
int kelvoReaderFeed(kelvoReader *r, const char *buf, size_t len);
/* *reply (when reply is not null) becomes the next complete reply, or null when more bytes
 * are needed; the caller owns it. KELVO_ERR when the reader is or just went in error: the
 * partial reply and the buffer are gone then, and every later call fails too. */
int kelvoReaderGetReply(kelvoReader *r, void **reply);

void freeReplyObject(void *reply); /* a kelvoReply tree; null is ignored */

/* Command encoding. Each returns the length of the encoded command and sets *target to a new
 * zero-terminated buffer that the caller releases with free(); -1 (target untouched) on a bad
 * format, an allocation failure or a null target.
 * Formats split into arguments at spaces. "%s" inserts a C string, "%b" a (pointer, size_t)
 * byte range that may hold spaces or zero bytes, "%%" a percent sign; the integer and
 * floating-point conversions of printf ("%d", "%lld", "%x", "%.2f" ...) insert their text. */
int kelvovFormatCommand(char **target, const char *format, va_list ap);
int kelvoFormatCommand(char **target, const char *format, ...);
/* argvlen gives each argument's length; null when every argument is a C string. */
int kelvoFormatCommandArgv(char **target, int argc, const char **argv, const size_t *argvlen);

struct kelvoContext {
    int err; /* 0 or a KELVO_ERR_* code */
    char errstr[KELVO_ERRSTR_LEN];
    int fd;    /* the socket, -1 when there is none */
    int flags; /* KELVO_BLOCK, KELVO_CONNECTED, ... */
    sds obuf;  /* encoded commands not yet written */
    kelvoReader *reader;
};

/* Sets err and copies str (cut to 127 bytes). A null str takes the text of the current
 * errno and requires type KELVO_ERR_IO. */
void __kelvoSetError(kelvoContext *c, int type, const char *str);

/* Connecting. Each returns a context (null only when one cannot be allocated), also when the
 * connection failed: then err and errstr say why and no socket is kept. Blocking contexts
 * send and receive in kelvoCommand/kelvoGetReply; non-blocking ones return at once (a TCP
 * connect may still be in progress). The connect timeout bounds only the connect. */
kelvoContext *kelvoConnect(const char *ip, int port);
kelvoContext *kelvoConnectWithTimeout(const char *ip, int port, struct timeval tv);
kelvoContext *kelvoConnectNonBlock(const char *ip, int port);
kelvoContext *kelvoConnectUnix(const char *path);
kelvoContext *kelvoConnectUnixWithTimeout(const char *path, struct timeval tv);
kelvoContext *kelvoConnectUnixNonBlock(const char *path);
/* Sets the socket's send and receive timeouts: a command that waits longer fails with
 * KELVO_ERR_IO. KELVO_ERR for a non-blocking context. */
int kelvoSetTimeout(kelvoContext *c, struct timeval tv);
/* Closes the socket and frees the buffers, the reader (with any partial reply) and c. */
void kelvoFree(kelvoContext *c);

/* One read of up to 16384 bytes into the reader. A would-block on a non-blocking context is
 * not an error. */
int kelvoBufferRead(kelvoContext *c);
/* One write from obuf; *done (when given) becomes 1 when obuf is empty afterwards. */
int kelvoBufferWrite(kelvoContext *c, int *done);
/* A reply the reader already holds, or null; never touches the socket. */
int kelvoGetReplyFromReader(kelvoContext *c, void **reply);
/* The next reply. A blocking context writes all pending commands and reads until a reply is
 * complete; a non-blocking one only asks the reader. KELVO_ERR with err set on any failure. */
int kelvoGetReply(kelvoContext *c, void **reply);

/* Queue an encoded command in obuf without sending it. Formatting and allocation failures
 * both set KELVO_ERR_OOM "Out of memory". */
int __kelvoAppendCommand(kelvoContext *c, const char *cmd, size_t len);
int kelvovAppendCommand(kelvoContext *c, const char *format, va_list ap);
int kelvoAppendCommand(kelvoContext *c, const char *format, ...);
int kelvoAppendCommandArgv(kelvoContext *c, int argc, const char **argv, const size_t *argvlen);

/* Queue a command and, on a blocking context, wait for its reply and return it (the caller
 * frees it with freeReplyObject). Null on any error (see err) and always on a non-blocking
 * context, where the command stays queued. */
void *kelvovCommand(kelvoContext *c, const char *format, va_list ap);
void *kelvoCommand(kelvoContext *c, const char *format, ...);
void *kelvoCommandArgv(kelvoContext *c, int argc, const char **argv, const size_t *argvlen);

#endif
