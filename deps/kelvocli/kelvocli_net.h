/* kelvocli_net.h -- the client library's socket helpers and internal checks.
 *
 * Internal to the library (kelvocli.cpp, async.cpp): the connect paths that fill a context's
 * socket or its error, and the assertion that stops the process on a broken invariant. Every
 * failure here closes the socket it was working on and leaves the context's fd untouched. */
#ifndef KELVOCLI_NET_H
#define KELVOCLI_NET_H

#include <sys/time.h>

#include "fatal.h"
#include "kelvocli.h"

/* A broken invariant takes the process's one assertion path (fatal.h): the server's report in
 * the server, "=== ASSERTION FAILED ===" and "file:line 'expression' is not true" on stderr
 * elsewhere. The file is the library's own name for the source file. */
#define kelvocliAssert(file, e) kelvoAssertIn(file, e)

/* KELVO_ERR_IO-style error from errno: "prefix: system text", or the system text alone. */
void __kelvoSetErrorFromErrno(kelvoContext *c, int type, const char *prefix);

/* Resolve (IPv4 first, then IPv6) and connect; a null timeout waits without limit. On success
 * the socket is stored in c->fd, blocking or not as c->flags says, with TCP no-delay, and
 * KELVO_CONNECTED is set. */
int kelvoContextConnectTcp(kelvoContext *c, const char *addr, int port,
                           const struct timeval *timeout);
int kelvoContextConnectUnix(kelvoContext *c, const char *path, const struct timeval *timeout);
int kelvoContextSetTimeout(kelvoContext *c, struct timeval tv);
/* KELVO_OK when fd has no pending error; otherwise sets the error, closes fd, KELVO_ERR. */
int kelvoCheckSocketError(kelvoContext *c, int fd);
/* The pending error of a connecting socket without closing it: KELVO_OK when none, else
 * KELVO_ERR with errno set to it (EINPROGRESS while the connect is still running). The
 * asynchronous layer uses it because its socket stays registered until the context is freed. */
int kelvoPendingSocketError(int fd);

#endif
