/* ae.h -- the readiness event loop: file events per descriptor, millisecond timers and a hook
 * run before every wait.
 *
 * File events live in a table indexed by descriptor, so a descriptor must be below the loop's
 * `setsize`. Each slot holds one mask, one read and one write handler and one `clientData`
 * shared by both directions. Readiness is level-triggered: a descriptor that stays ready fires
 * again on the next wait until its handler drains it or deletes its interest. A handler may
 * register or delete any event (its own included), create or delete timers and resize the loop;
 * the dispatcher re-reads the table after every call.
 *
 * Timers are kept in a singly linked list, newest first, with due times in wall-clock seconds
 * and milliseconds. A timer callback returns `AE_NOMORE` to end the timer (its finalizer runs)
 * or the number of milliseconds until it is due again. Each timer fires at most once per timer
 * pass, and a timer created during a pass waits for the next one.
 *
 * The loop owns its arrays, the backend state and the timer records; it never owns
 * `clientData`, which the finalizer (timers) or the caller (file events) releases. Main thread
 * only: nothing here is locked. */
#ifndef KELVO_AE_H
#define KELVO_AE_H

#include <ctime>

constexpr int AE_OK = 0;
constexpr int AE_ERR = -1;

constexpr int AE_NONE = 0;
constexpr int AE_READABLE = 1;
constexpr int AE_WRITABLE = 2;

constexpr int AE_FILE_EVENTS = 1;
constexpr int AE_TIME_EVENTS = 2;
constexpr int AE_ALL_EVENTS = AE_FILE_EVENTS | AE_TIME_EVENTS;
constexpr int AE_DONT_WAIT = 4;

constexpr int AE_NOMORE = -1; /* timer callback result: end this timer */

struct aeEventLoop;

/* mask is the readiness that fired (filtered by the registered interest). */
using aeFileProc = void (*)(aeEventLoop *eventLoop, int fd, void *clientData, int mask);
/* Returns AE_NOMORE or the milliseconds until the timer is due again. */
using aeTimeProc = int (*)(aeEventLoop *eventLoop, long long id, void *clientData);
using aeEventFinalizerProc = void (*)(aeEventLoop *eventLoop, void *clientData);
using aeBeforeSleepProc = void (*)(aeEventLoop *eventLoop);

struct aeFileEvent {
    int mask; /* AE_READABLE | AE_WRITABLE */
    aeFileProc rfileProc;
    aeFileProc wfileProc;
    void *clientData;
};

struct aeTimeEvent {
    long long id;
    long when_sec; /* due time: seconds ... */
    long when_ms;  /* ... and milliseconds 0-999 */
    aeTimeProc timeProc;
    aeEventFinalizerProc finalizerProc; /* may be null */
    void *clientData;
    aeTimeEvent *next;
};

struct aeFiredEvent {
    int fd;
    int mask;
};

struct aeEventLoop {
    int maxfd;   /* highest descriptor with a non-empty mask, -1 when none */
    int setsize; /* descriptors must be below this */
    long long timeEventNextId;
    time_t lastTime; /* seconds at the previous timer pass: detects a clock set back */
    aeFileEvent *events;
    aeFiredEvent *fired;
    aeTimeEvent *timeEventHead;
    int stop;
    void *apidata; /* the readiness backend's state */
    aeBeforeSleepProc beforesleep;
};

/* A loop with setsize empty slots and no timers, or null (nothing left allocated) when the
 * backend cannot be created or setsize < 1. */
aeEventLoop *aeCreateEventLoop(int setsize);
/* Frees the backend, the arrays, every timer record (finalizers are not run) and the loop. */
void aeDeleteEventLoop(aeEventLoop *eventLoop);
void aeStop(aeEventLoop *eventLoop);

/* AE_ERR with errno ERANGE when fd >= setsize (or fd < 0), AE_ERR when the backend refuses;
 * the slot is then unchanged. Otherwise ORs mask into the slot, stores proc for each requested
 * direction, overwrites clientData and returns AE_OK. */
int aeCreateFileEvent(aeEventLoop *eventLoop, int fd, int mask, aeFileProc proc, void *clientData);
/* Removes the directions in mask; out-of-range descriptors and empty slots are ignored. */
void aeDeleteFileEvent(aeEventLoop *eventLoop, int fd, int mask);
int aeGetFileEvents(aeEventLoop *eventLoop, int fd); /* 0 when fd is out of range */

/* The new timer's id (ids count up from 0), due in `milliseconds`. */
long long aeCreateTimeEvent(aeEventLoop *eventLoop, long long milliseconds, aeTimeProc proc,
                            void *clientData, aeEventFinalizerProc finalizerProc);
/* Unlinks the timer, runs its finalizer and frees it: AE_OK; AE_ERR when no timer has id.
 * Safe from any callback, including the timer's own. */
int aeDeleteTimeEvent(aeEventLoop *eventLoop, long long id);

/* One iteration: waits for readiness (unless AE_DONT_WAIT, and never longer than the nearest
 * timer when timers are processed), dispatches file events when AE_FILE_EVENTS is set, then
 * runs due timers when AE_TIME_EVENTS is set. Returns the number of events processed.
 * Allocates nothing. */
int aeProcessEvents(aeEventLoop *eventLoop, int flags);
/* Iterates (before-sleep hook, then aeProcessEvents(AE_ALL_EVENTS)) until aeStop. */
void aeMain(aeEventLoop *eventLoop);
void aeSetBeforeSleepProc(aeEventLoop *eventLoop, aeBeforeSleepProc beforesleep);

/* Waits for one descriptor outside any loop, at most `milliseconds` (a negative value waits
 * without limit). Returns the ready mask (POLLIN gives AE_READABLE; POLLOUT, POLLERR and
 * POLLHUP give AE_WRITABLE), 0 on time-out, -1 on error (an invalid descriptor included). */
int aeWait(int fd, int mask, long long milliseconds);

const char *aeGetApiName(); /* "epoll" */

int aeGetSetSize(aeEventLoop *eventLoop);
/* AE_OK when unchanged or resized; AE_ERR (nothing changed) when maxfd >= setsize or
 * setsize < 1. */
int aeResizeSetSize(aeEventLoop *eventLoop, int setsize);

#endif
