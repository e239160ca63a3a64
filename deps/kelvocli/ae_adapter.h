/* ae_adapter.h -- drives an asynchronous context from the server's event loop.
 *
 * kelvoAeAttach fills the context's event hooks so that the context registers its socket's
 * readable and writable events with the loop only while it needs them. The adapter record is
 * on the server's allocator and is released by the context when it goes away. Attach before
 * setting the connect callback, and only a context whose connect did not fail at once.
 * Main thread only. */
#ifndef KELVOCLI_AE_ADAPTER_H
#define KELVOCLI_AE_ADAPTER_H

#include "async.h"

struct aeEventLoop;

struct kelvoAeEvents {
    kelvoAsyncContext *context;
    aeEventLoop *loop;
    int fd;
    int reading, writing; /* whether each event is registered with the loop */
};

/* KELVO_ERR when the context already has an adapter. */
int kelvoAeAttach(aeEventLoop *loop, kelvoAsyncContext *ac);

#endif
