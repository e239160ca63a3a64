/* syncio.cpp -- blocking socket I/O with time-outs for the replication handshake and MIGRATE.
 *
 * The sockets are non-blocking: every call tries the transfer first and waits only when the
 * kernel has nothing to give or no room to take, so a peer that answers at once costs no
 * poll at all. */
#include "syncio.h"

#include "ae.h"
#include "kelvo.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

/* The shortest wait between attempts: a time-out of a few milliseconds still gets one real
 * chance to see the peer's data. */
static constexpr long long SYNCIO_RESOLUTION = 10;

static long long syncioRemaining(long long start, long long timeout) {
    long long wait = timeout - (mstime() - start);
    return wait < SYNCIO_RESOLUTION ? SYNCIO_RESOLUTION : wait;
}

ssize_t syncWrite(int fd, const char *ptr, ssize_t size, long long timeout) {
    ssize_t nwritten, ret = size;
    long long start = mstime();
    while (true) {
        nwritten = write(fd, ptr, size);
        if (nwritten == -1) {
            if (errno != EAGAIN && errno != EINTR) return -1;
        } else {
            ptr += nwritten;
            size -= nwritten;
        }
        if (size == 0) return ret;
        aeWait(fd, AE_WRITABLE, syncioRemaining(start, timeout));
        if (mstime() - start >= timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

ssize_t syncRead(int fd, char *ptr, ssize_t size, long long timeout) {
    ssize_t nread, totread = 0;
    long long start = mstime();
    if (size == 0) return 0;
    while (true) {
        nread = read(fd, ptr, size);
        if (nread == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (nread == -1) {
            if (errno != EAGAIN && errno != EINTR) return -1;
        } else {
            ptr += nread;
            size -= nread;
            totread += nread;
        }
        if (size == 0) return totread;
        aeWait(fd, AE_READABLE, syncioRemaining(start, timeout));
        if (mstime() - start >= timeout) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

ssize_t syncReadLine(int fd, char *ptr, ssize_t size, long long timeout) {
    ssize_t nread = 0;
    if (size <= 0) return -1;
    size--; /* room for the NUL */
    *ptr = '\0';
    long long start = mstime();
    while (size) {
        char c;
        long long left = timeout - (mstime() - start);
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (syncRead(fd, &c, 1, left) == -1) return -1;
        if (c == '\n') {
            *ptr = '\0';
            if (nread && *(ptr - 1) == '\r') {
                *(ptr - 1) = '\0';
                nread--;
            }
            return nread;
        }
        *ptr++ = c;
        *ptr = '\0';
        nread++;
        size--;
    }
    return nread;
}
