/* ae.cpp -- the event loop and its epoll backend. */
#include "ae.h"

#include "zmalloc.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <unistd.h>

/* ---------------------------------------------------------------------------------------------
 * Readiness backend. The loop sees four operations: create/resize/free the state, add and
 * delete interest, and one wait that fills `fired`. epoll keeps one registration per
 * descriptor holding both directions, so add and delete compute the descriptor's whole new
 * interest from the slot's mask; one ready descriptor is one fired entry carrying both
 * directions. Add behaves as "add or modify": a registration the kernel dropped on its own
 * (the descriptor was closed and its number reused) is created again.
 * ------------------------------------------------------------------------------------------- */

struct aeApiState {
    int epfd;
    epoll_event *events; /* setsize records, filled by each wait */
};

static int aeApiCreate(aeEventLoop *eventLoop) {
    int epfd = epoll_create1(EPOLL_CLOEXEC); /* scripts started with execve do not inherit it */
    if (epfd == -1) return -1;
    auto *state = static_cast<aeApiState *>(zmalloc(sizeof(aeApiState)));
    state->epfd = epfd;
    state->events =
        static_cast<epoll_event *>(zmalloc(sizeof(epoll_event) * size_t(eventLoop->setsize)));
    eventLoop->apidata = state;
    return 0;
}

static void aeApiResize(aeEventLoop *eventLoop, int setsize) {
    auto *state = static_cast<aeApiState *>(eventLoop->apidata);
    state->events =
        static_cast<epoll_event *>(zrealloc(state->events, sizeof(epoll_event) * size_t(setsize)));
}

static void aeApiFree(aeEventLoop *eventLoop) {
    auto *state = static_cast<aeApiState *>(eventLoop->apidata);
    close(state->epfd);
    zfree(state->events);
    zfree(state);
}

static uint32_t aeApiEpollMask(int mask) {
    return (mask & AE_READABLE ? EPOLLIN : 0u) | (mask & AE_WRITABLE ? EPOLLOUT : 0u);
}

static int aeApiAddEvent(aeEventLoop *eventLoop, int fd, int mask) {
    auto *state = static_cast<aeApiState *>(eventLoop->apidata);
    int old = eventLoop->events[fd].mask;
    epoll_event ee;
    memset(&ee, 0, sizeof(ee));
    ee.events = aeApiEpollMask(old | mask);
    ee.data.fd = fd;
    int op = old == AE_NONE ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(state->epfd, op, fd, &ee) == 0) return 0;
    if (op == EPOLL_CTL_MOD && errno == ENOENT)
        op = EPOLL_CTL_ADD;
    else if (op == EPOLL_CTL_ADD && errno == EEXIST)
        op = EPOLL_CTL_MOD;
    else
        return -1;
    return epoll_ctl(state->epfd, op, fd, &ee) == 0 ? 0 : -1;
}

/* Errors are ignored: the descriptor may already be closed, which drops its registration. */
static void aeApiDelEvent(aeEventLoop *eventLoop, int fd, int delmask) {
    auto *state = static_cast<aeApiState *>(eventLoop->apidata);
    int remaining = eventLoop->events[fd].mask & ~delmask;
    epoll_event ee;
    memset(&ee, 0, sizeof(ee));
    ee.events = aeApiEpollMask(remaining);
    ee.data.fd = fd;
    epoll_ctl(state->epfd, remaining == AE_NONE ? EPOLL_CTL_DEL : EPOLL_CTL_MOD, fd, &ee);
}

/* A null tvp waits without limit. Returns the number of entries written to `fired`. */
static int aeApiPoll(aeEventLoop *eventLoop, const timeval *tvp) {
    auto *state = static_cast<aeApiState *>(eventLoop->apidata);
    int timeout = -1;
    if (tvp) {
        /* Rounded up, so that a wait for a timer never ends just before it is due. */
        long long ms = (long long)tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000;
        timeout = ms > INT_MAX ? INT_MAX : int(ms);
    }
    int numevents = epoll_wait(state->epfd, state->events, eventLoop->setsize, timeout);
    if (numevents <= 0) return 0; /* time-out, or EINTR: the caller simply iterates again */
    for (int j = 0; j < numevents; j++) {
        const epoll_event *e = &state->events[j];
        int mask = 0;
        if (e->events & EPOLLIN) mask |= AE_READABLE;
        if (e->events & EPOLLOUT) mask |= AE_WRITABLE;
        /* Errors and hang-ups are delivered to whichever handlers are registered: the read
         * handler sees the end of file, the write handler the failed write. */
        if (e->events & (EPOLLERR | EPOLLHUP)) mask |= AE_READABLE | AE_WRITABLE;
        eventLoop->fired[j].fd = e->data.fd;
        eventLoop->fired[j].mask = mask;
    }
    return numevents;
}

static const char *aeApiName() {
    return "epoll";
}

/* ---------------------------------------------------------------------------------------------
 * The loop.
 * ------------------------------------------------------------------------------------------- */

aeEventLoop *aeCreateEventLoop(int setsize) {
    if (setsize < 1) return nullptr;
    auto *eventLoop = static_cast<aeEventLoop *>(zmalloc(sizeof(aeEventLoop)));
    eventLoop->events = static_cast<aeFileEvent *>(zmalloc(sizeof(aeFileEvent) * size_t(setsize)));
    eventLoop->fired = static_cast<aeFiredEvent *>(zmalloc(sizeof(aeFiredEvent) * size_t(setsize)));
    eventLoop->setsize = setsize;
    eventLoop->lastTime = time(nullptr);
    eventLoop->timeEventHead = nullptr;
    eventLoop->timeEventNextId = 0;
    eventLoop->stop = 0;
    eventLoop->maxfd = -1;
    eventLoop->beforesleep = nullptr;
    eventLoop->apidata = nullptr;
    if (aeApiCreate(eventLoop) == -1) {
        zfree(eventLoop->events);
        zfree(eventLoop->fired);
        zfree(eventLoop);
        return nullptr;
    }
    for (int i = 0; i < setsize; i++)
        eventLoop->events[i].mask = AE_NONE;
    return eventLoop;
}

int aeGetSetSize(aeEventLoop *eventLoop) {
    return eventLoop->setsize;
}

int aeResizeSetSize(aeEventLoop *eventLoop, int setsize) {
    if (setsize == eventLoop->setsize) return AE_OK;
    if (setsize < 1 || eventLoop->maxfd >= setsize) return AE_ERR;
    aeApiResize(eventLoop, setsize);
    eventLoop->events = static_cast<aeFileEvent *>(
        zrealloc(eventLoop->events, sizeof(aeFileEvent) * size_t(setsize)));
    eventLoop->fired = static_cast<aeFiredEvent *>(
        zrealloc(eventLoop->fired, sizeof(aeFiredEvent) * size_t(setsize)));
    eventLoop->setsize = setsize;
    for (int i = eventLoop->maxfd + 1; i < setsize; i++)
        eventLoop->events[i].mask = AE_NONE;
    return AE_OK;
}

void aeDeleteEventLoop(aeEventLoop *eventLoop) {
    aeApiFree(eventLoop);
    aeTimeEvent *te = eventLoop->timeEventHead;
    while (te) {
        aeTimeEvent *next = te->next;
        zfree(te);
        te = next;
    }
    zfree(eventLoop->events);
    zfree(eventLoop->fired);
    zfree(eventLoop);
}

void aeStop(aeEventLoop *eventLoop) {
    eventLoop->stop = 1;
}

int aeCreateFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc proc, void *clientData) {
    if (fd < 0 || fd >= eventLoop->setsize) {
        errno = ERANGE;
        return AE_ERR;
    }
    mask &= AE_READABLE | AE_WRITABLE;
    if (mask == AE_NONE) return AE_OK; /* an empty registration would still report hang-ups */
    aeFileEvent *fe = &eventLoop->events[fd];
    if (aeApiAddEvent(eventLoop, fd, mask) == -1) return AE_ERR;
    fe->mask |= mask;
    if (mask & AE_READABLE) fe->rfileProc = proc;
    if (mask & AE_WRITABLE) fe->wfileProc = proc;
    fe->clientData = clientData;
    if (fd > eventLoop->maxfd) eventLoop->maxfd = fd;
    return AE_OK;
}

void aeDeleteFileEvent(aeEventLoop *eventLoop, int fd, int mask) {
    if (fd < 0 || fd >= eventLoop->setsize) return;
    aeFileEvent *fe = &eventLoop->events[fd];
    if (fe->mask == AE_NONE) return;
    int old = fe->mask;
    fe->mask = old & ~mask;
    if (fd == eventLoop->maxfd && fe->mask == AE_NONE) {
        int j;
        for (j = eventLoop->maxfd - 1; j >= 0; j--)
            if (eventLoop->events[j].mask != AE_NONE) break;
        eventLoop->maxfd = j;
    }
    if (fe->mask != old) aeApiDelEvent(eventLoop, fd, mask); /* only a real change costs a call */
}

int aeGetFileEvents(aeEventLoop *eventLoop, int fd) {
    if (fd < 0 || fd >= eventLoop->setsize) return 0;
    return eventLoop->events[fd].mask;
}

static void aeGetTime(long *seconds, long *milliseconds) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    *seconds = tv.tv_sec;
    *milliseconds = tv.tv_usec / 1000;
}

/* Saturates instead of overflowing, so an absurd interval means "never" rather than the past. */
static void aeAddMillisecondsToNow(long long milliseconds, long *sec, long *ms) {
    long cur_sec, cur_ms;
    aeGetTime(&cur_sec, &cur_ms);
    long long now = (long long)cur_sec * 1000 + cur_ms, when;
    if (__builtin_add_overflow(now, milliseconds, &when)) when = milliseconds > 0 ? LLONG_MAX : 0;
    if (when < 0) when = 0;
    *sec = long(when / 1000);
    *ms = long(when % 1000);
}

long long aeCreateTimeEvent(aeEventLoop *eventLoop, long long milliseconds, aeTimeProc proc,
                            void *clientData, aeEventFinalizerProc finalizerProc) {
    auto *te = static_cast<aeTimeEvent *>(zmalloc(sizeof(aeTimeEvent)));
    long long id = eventLoop->timeEventNextId++;
    te->id = id;
    aeAddMillisecondsToNow(milliseconds, &te->when_sec, &te->when_ms);
    te->timeProc = proc;
    te->finalizerProc = finalizerProc;
    te->clientData = clientData;
    te->next = eventLoop->timeEventHead;
    eventLoop->timeEventHead = te;
    return id;
}

int aeDeleteTimeEvent(aeEventLoop *eventLoop, long long id) {
    aeTimeEvent *te = eventLoop->timeEventHead, *prev = nullptr;
    while (te) {
        if (te->id == id) {
            if (prev == nullptr)
                eventLoop->timeEventHead = te->next;
            else
                prev->next = te->next;
            /* Unlinked before the finalizer runs, so the finalizer may touch the list too. */
            if (te->finalizerProc) te->finalizerProc(eventLoop, te->clientData);
            zfree(te);
            return AE_OK;
        }
        prev = te;
        te = te->next;
    }
    return AE_ERR;
}

/* The earliest due time; on a tie the timer met first in list order. Timers are few, so a
 * linear scan is cheaper than keeping them sorted. */
static aeTimeEvent *aeSearchNearestTimer(aeEventLoop *eventLoop) {
    aeTimeEvent *nearest = nullptr;
    for (aeTimeEvent *te = eventLoop->timeEventHead; te; te = te->next) {
        if (!nearest || te->when_sec < nearest->when_sec ||
            (te->when_sec == nearest->when_sec && te->when_ms < nearest->when_ms))
            nearest = te;
    }
    return nearest;
}

/* Fires every due timer once. The list is ordered by id, newest first (timers are pushed at the
 * head and ids only grow), so "every timer with id <= maxId" is exactly the part of the list not
 * yet examined in this pass: after a firing the walk restarts from the head (the callback may
 * have changed the list arbitrarily) with maxId lowered below the fired timer. A callback that
 * returns 0, or runs longer than its own interval, thus waits for the next pass instead of
 * holding the loop forever; timers created during the pass get ids above the first maxId. */
static int processTimeEvents(aeEventLoop *eventLoop) {
    int processed = 0;
    time_t now = time(nullptr);
    if (now < eventLoop->lastTime) {
        /* The clock was set back: firing everything early beats waiting out the difference. */
        for (aeTimeEvent *te = eventLoop->timeEventHead; te; te = te->next)
            te->when_sec = 0;
    }
    eventLoop->lastTime = now;

    long long maxId = eventLoop->timeEventNextId - 1;
    aeTimeEvent *te = eventLoop->timeEventHead;
    while (te) {
        if (te->id > maxId) {
            te = te->next;
            continue;
        }
        long now_sec, now_ms;
        aeGetTime(&now_sec, &now_ms);
        if (now_sec > te->when_sec || (now_sec == te->when_sec && now_ms >= te->when_ms)) {
            long long id = te->id;
            int retval = te->timeProc(eventLoop, id, te->clientData);
            processed++;
            /* The callback may have deleted this very timer: find it again by id. */
            for (te = eventLoop->timeEventHead; te && te->id != id; te = te->next) {
            }
            if (te) {
                if (retval == AE_NOMORE)
                    aeDeleteTimeEvent(eventLoop, id);
                else
                    aeAddMillisecondsToNow(retval, &te->when_sec, &te->when_ms);
            }
            maxId = id - 1;
            te = eventLoop->timeEventHead;
        } else {
            te = te->next;
        }
    }
    return processed;
}

int aeProcessEvents(aeEventLoop *eventLoop, int flags) {
    int processed = 0;
    if (!(flags & AE_TIME_EVENTS) && !(flags & AE_FILE_EVENTS)) return 0;

    bool sleepForTimers = (flags & AE_TIME_EVENTS) && !(flags & AE_DONT_WAIT);
    if (eventLoop->maxfd != -1 || sleepForTimers) {
        aeTimeEvent *shortest = sleepForTimers ? aeSearchNearestTimer(eventLoop) : nullptr;
        timeval tv, *tvp;
        if (shortest) {
            long now_sec, now_ms;
            aeGetTime(&now_sec, &now_ms);
            /* Computed as one difference: an overdue timer means no wait at all. */
            long long ms =
                ((long long)shortest->when_sec - now_sec) * 1000 + (shortest->when_ms - now_ms);
            if (ms < 0) ms = 0;
            tv.tv_sec = time_t(ms / 1000);
            tv.tv_usec = suseconds_t((ms % 1000) * 1000);
            tvp = &tv;
        } else if (flags & AE_DONT_WAIT) {
            tv.tv_sec = tv.tv_usec = 0;
            tvp = &tv;
        } else {
            tvp = nullptr; /* block until a descriptor is ready */
        }

        int numevents = aeApiPoll(eventLoop, tvp);
        /* Without AE_FILE_EVENTS the wait only served as the sleep; readiness is
         * level-triggered, so the entries are reported again by the next wait. */
        if (!(flags & AE_FILE_EVENTS)) numevents = 0;
        /* A handler may resize the loop: re-read both arrays after every call, and drop
         * entries beyond a shrunken table (they fire again on the next wait). */
        for (int j = 0; j < numevents && j < eventLoop->setsize; j++) {
            int fd = eventLoop->fired[j].fd;
            int mask = eventLoop->fired[j].mask;
            if (fd >= eventLoop->setsize) continue;
            aeFileEvent *fe = &eventLoop->events[fd];
            bool rfired = false;
            if (fe->mask & mask & AE_READABLE) {
                rfired = true;
                fe->rfileProc(eventLoop, fd, fe->clientData, mask);
            }
            if (fd < eventLoop->setsize) {
                fe = &eventLoop->events[fd]; /* the read handler may have deleted interest */
                if (fe->mask & mask & AE_WRITABLE) {
                    if (!rfired || fe->wfileProc != fe->rfileProc)
                        fe->wfileProc(eventLoop, fd, fe->clientData, mask);
                }
            }
            processed++;
        }
    }
    if (flags & AE_TIME_EVENTS) processed += processTimeEvents(eventLoop);
    return processed;
}

int aeWait(int fd, int mask, long long milliseconds) {
    pollfd pfd;
    memset(&pfd, 0, sizeof(pfd));
    pfd.fd = fd;
    if (mask & AE_READABLE) pfd.events |= POLLIN;
    if (mask & AE_WRITABLE) pfd.events |= POLLOUT;
    int timeout = milliseconds > INT_MAX ? INT_MAX : milliseconds < 0 ? -1 : int(milliseconds);
    int retval = poll(&pfd, 1, timeout);
    if (retval != 1) return retval;
    if (pfd.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    int retmask = 0;
    if (pfd.revents & POLLIN) retmask |= AE_READABLE;
    if (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) retmask |= AE_WRITABLE;
    return retmask;
}

void aeMain(aeEventLoop *eventLoop) {
    eventLoop->stop = 0;
    while (!eventLoop->stop) {
        if (eventLoop->beforesleep != nullptr) eventLoop->beforesleep(eventLoop);
        aeProcessEvents(eventLoop, AE_ALL_EVENTS);
    }
}

const char *aeGetApiName() {
    return aeApiName();
}

void aeSetBeforeSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc beforesleep) {
    eventLoop->beforesleep = beforesleep;
}
