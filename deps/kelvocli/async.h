/* async.h -- asynchronous contexts: commands with reply callbacks, driven by an event loop.
 *
 * An asynchronous context wraps a non-blocking context. Commands are queued with a callback
 * that receives their reply in command order; SUBSCRIBE/PSUBSCRIBE register a callback per
 * channel or pattern that receives every message for it, and MONITOR keeps its callback for
 * the whole feed. The event loop calls kelvoAsyncHandleRead/Write when the socket is ready;
 * the context asks for those events through the `ev` hooks that an adapter (ae_adapter.h)
 * fills in.
 *
 * Lifetime: a callback may call kelvoAsyncDisconnect or kelvoAsyncFree on its own context;
 * the work is deferred until the callback returns. When the context goes away every
 * callback still waiting is called once with a null reply, then onDisconnect (only for a
 * context that did connect; a failed connect is reported through onConnect). The context
 * must not be used after kelvoAsyncFree or after onDisconnect. One thread only. */
#ifndef KELVOCLI_ASYNC_H
#define KELVOCLI_ASYNC_H

#include "kelvocli.h"

struct kelvoAsyncContext;
struct kelvoDict; /* private table: channel or pattern name -> kelvoCallback */

/* reply is null when the context goes away before the reply arrived. */
typedef void(kelvoCallbackFn)(kelvoAsyncContext *ac, void *reply, void *privdata);
/* status: KELVO_OK, or KELVO_ERR when the connect failed or the link broke (see errstr). */
typedef void(kelvoConnectCallback)(const kelvoAsyncContext *ac, int status);
typedef void(kelvoDisconnectCallback)(const kelvoAsyncContext *ac, int status);

struct kelvoCallback {
    kelvoCallback *next; /* singly linked FIFO */
    kelvoCallbackFn *fn; /* may be null: the reply is dropped */
    void *privdata;
};

struct kelvoCallbackList {
    kelvoCallback *head, *tail;
};

struct kelvoAsyncContext {
    kelvoContext c;     /* first, so an asynchronous context is also a context */
    int err;            /* copy of c.err, refreshed whenever an error is reported */
    const char *errstr; /* c.errstr */
    void *data;         /* caller data */
    struct {
        void *data; /* the adapter's record; each hook is called with it */
        void (*addRead)(void *privdata);
        void (*delRead)(void *privdata);
        void (*addWrite)(void *privdata);
        void (*delWrite)(void *privdata);
        void (*cleanup)(void *privdata);
    } ev;
    kelvoDisconnectCallback *onDisconnect;
    kelvoConnectCallback *onConnect;
    kelvoCallbackList replies; /* callbacks of ordinary replies, in command order */
    struct {
        kelvoCallbackList invalid; /* commands sent while subscribed */
        kelvoDict *channels;
        kelvoDict *patterns;
    } sub;
};

/* A context whose connect has been started; null only when it cannot be allocated. Check
 * err: a connect that failed at once leaves it set and no socket to watch. */
kelvoAsyncContext *kelvoAsyncConnect(const char *ip, int port);
kelvoAsyncContext *kelvoAsyncConnectUnix(const char *path);
/* KELVO_ERR when a callback is already set. The connect callback also asks for the writable
 * event that ends the connect, so attach the adapter first. */
int kelvoAsyncSetConnectCallback(kelvoAsyncContext *ac, kelvoConnectCallback *fn);
int kelvoAsyncSetDisconnectCallback(kelvoAsyncContext *ac, kelvoDisconnectCallback *fn);

/* Queue a command. KELVO_ERR (nothing queued) while disconnecting or freeing, for UNSUBSCRIBE
 * outside subscribed mode, or when the command cannot be formatted. */
int kelvovAsyncCommand(kelvoAsyncContext *ac, kelvoCallbackFn *fn, void *privdata,
                       const char *format, va_list ap);
int kelvoAsyncCommand(kelvoAsyncContext *ac, kelvoCallbackFn *fn, void *privdata,
                      const char *format, ...);
int kelvoAsyncCommandArgv(kelvoAsyncContext *ac, kelvoCallbackFn *fn, void *privdata, int argc,
                          const char **argv, const size_t *argvlen);

void kelvoAsyncHandleRead(kelvoAsyncContext *ac);
/* Hands every complete reply the reader holds to its callback; after each successful read. */
void kelvoProcessCallbacks(kelvoAsyncContext *ac);
void kelvoAsyncHandleWrite(kelvoAsyncContext *ac);

/* Stop taking commands and close once the replies already asked for are delivered. */
void kelvoAsyncDisconnect(kelvoAsyncContext *ac);
/* Close now: waiting callbacks get a null reply, then onDisconnect(KELVO_OK). */
void kelvoAsyncFree(kelvoAsyncContext *ac);

#endif
