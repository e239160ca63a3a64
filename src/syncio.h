/* syncio.h -- blocking reads and writes with a time-out on non-blocking sockets.
 *
 * The replication handshake and key migration exchange a few short messages with a peer and
 * must never wait for it without bound. Each call waits for the descriptor with poll between
 * attempts, for at most `timeout` milliseconds in all (each wait at least 10 ms). On a time-out
 * errno is ETIMEDOUT; the peer closing the connection is an error too (errno ECONNRESET). A
 * failed call may have transferred part of the data: the stream is then out of step and the
 * caller drops the connection. Main thread only (they block it). */
#ifndef KELVO_SYNCIO_H
#define KELVO_SYNCIO_H

#include <sys/types.h>

/* Writes all size bytes: size, or -1. */
ssize_t syncWrite(int fd, const char *ptr, ssize_t size, long long timeout);
/* Reads exactly size bytes: size, or -1. */
ssize_t syncRead(int fd, char *ptr, ssize_t size, long long timeout);
/* Reads one line a byte at a time, so that nothing after its end is consumed. Stores at most
 * size - 1 characters and a NUL, without the "\n" and a "\r" before it; the rest of a longer
 * line stays unread. Returns the number of characters stored (0 at once when size is 1), or
 * -1. */
ssize_t syncReadLine(int fd, char *ptr, ssize_t size, long long timeout);

#endif
