/* ae_adapter.cpp -- the event-loop hooks of an asynchronous context. */
#include "ae_adapter.h"

#include "ae.h"
#include "zmalloc.h"

static void kelvoAeReadEvent(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el;
    (void)fd;
    (void)mask;
    kelvoAeEvents *e = static_cast<kelvoAeEvents *>(privdata);
    // Must stay the last use of e: a read error or a reply callback can free the context, whose
    // cleanup hook frees e too.
    kelvoAsyncHandleRead(e->context);
}

static void kelvoAeWriteEvent(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el;
    (void)fd;
    (void)mask;
    kelvoAeEvents *e = static_cast<kelvoAeEvents *>(privdata);
    kelvoAsyncHandleWrite(e->context);
}

/* A registration the loop refuses (a descriptor beyond its size) is not recorded, so that a
 * later delete does not touch a slot we never had. */
static void kelvoAeAddRead(void *privdata) {
    kelvoAeEvents *e = static_cast<kelvoAeEvents *>(privdata);
    // The context asks for this after each successful read, so the flag turns repeat requests into
    // no-ops.
    if (!e->reading && aeCreateFileEvent(e->loop, e->fd, AE_READABLE, kelvoAeReadEvent, e) == AE_OK)
        e->reading = 1;
}

static void kelvoAeDelRead(void *privdata) {
    kelvoAeEvents *e = static_cast<kelvoAeEvents *>(privdata);
    if (e->reading) {
        e->reading = 0;
        aeDeleteFileEvent(e->loop, e->fd, AE_READABLE);
    }
}

static void kelvoAeAddWrite(void *privdata) {
    kelvoAeEvents *e = static_cast<kelvoAeEvents *>(privdata);
    // Set again whenever output is queued or a write leaves some behind; once the buffer drains,
    // the write handler calls the delete hook.
    if (!e->writing &&
        aeCreateFileEvent(e->loop, e->fd, AE_WRITABLE, kelvoAeWriteEvent, e) == AE_OK)
        e->writing = 1;
}

static void kelvoAeDelWrite(void *privdata) {
    kelvoAeEvents *e = static_cast<kelvoAeEvents *>(privdata);
    if (e->writing) {
        e->writing = 0;
        aeDeleteFileEvent(e->loop, e->fd, AE_WRITABLE);
    }
}

static void kelvoAeCleanup(void *privdata) {
    kelvoAeEvents *e = static_cast<kelvoAeEvents *>(privdata);
    // Both registrations carry e as their client data, so they must leave the loop before e is
    // freed. Each call does nothing if its event is not registered.
    kelvoAeDelRead(privdata);
    kelvoAeDelWrite(privdata);
    zfree(e);
}

int kelvoAeAttach(aeEventLoop *loop, kelvoAsyncContext *ac) {
    // The data pointer doubles as the attached mark; a new context starts with it null.
    if (ac->ev.data != nullptr) return KELVO_ERR;
    kelvoAeEvents *e = static_cast<kelvoAeEvents *>(zmalloc(sizeof(*e)));
    e->context = ac;
    e->loop = loop;
    e->fd = ac->c.fd;
    e->reading = e->writing = 0;

    // Nothing is registered yet. The context skips null hooks, so a write request made before this
    // point would be lost, including the one that setting the connect callback makes.
    ac->ev.addRead = kelvoAeAddRead;
    ac->ev.delRead = kelvoAeDelRead;
    ac->ev.addWrite = kelvoAeAddWrite;
    ac->ev.delWrite = kelvoAeDelWrite;
    ac->ev.cleanup = kelvoAeCleanup;
    ac->ev.data = e;
    return KELVO_OK;
}
