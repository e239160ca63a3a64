/*
 * Exercises an event loop through its public calls: file events, timers, the main loop, the
 * one-descriptor wait, and a full echo exchange over TCP and Unix sockets. Handlers defined here
 * receive a record through their clientData pointer and write into it what they saw; a test
 * registers them, runs passes with aeProcessEvents or aeMain, then compares the record and the
 * loop's own fields with what it expects. The loop keeps the raw pointer, so records on a test's
 * stack must outlive the passes that use them. Descriptors are deregistered before they are
 * closed, and memory totals are taken before a loop exists and compared after it is deleted.
 */
#include "ae.h"
#include "anet.h"
#include "zmalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

/* A pair of connected stream sockets, closed at the end of the scope. */
struct SocketPair {
    // Both start at -1, which the destructor skips. A test that closes one end itself must set it
    // back to -1, or the destructor would close that number a second time and might hit a
    // descriptor opened since.
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f != -1) close(f);
    }
};

// Same ownership rule as SocketPair, but one-way: fd[0] is the read end and fd[1] the write end,
// so a byte written to fd[1] makes fd[0] readable.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        for (int f : fd)
            if (f != -1) close(f);
    }
};

class AeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        el_ = aeCreateEventLoop(1024);
        ASSERT_NE(el_, nullptr);
    }
    void TearDown() override {
        if (el_) aeDeleteEventLoop(el_);
    }
    aeEventLoop *el_ = nullptr;
};

// Shared record of the handlers below; its address is passed as clientData. Because all of them
// append to one vector, it shows the order of calls as well as their number.
struct Calls {
    std::vector<int> masks; /* one entry per handler call: the mask it was given */
    // Mask that deletingReadProc removes from its own descriptor while the loop is still
    // dispatching it.
    int deleteOnRead = AE_NONE;
};

void recordProc(aeEventLoop *, int, void *clientData, int mask) {
    static_cast<Calls *>(clientData)->masks.push_back(mask);
}

// Negating the mask lets one vector tell the two handlers apart: a read call followed by a write
// call with the same mask m is stored as m, -m.
void recordWriteProc(aeEventLoop *, int, void *clientData, int mask) {
    static_cast<Calls *>(clientData)->masks.push_back(-mask); /* negative: the write handler */
}

// Changes the registration in the middle of a dispatch. The loop therefore has to look at the
// current interest again before it calls the write handler, and not rely on what was registered
// when the wait returned.
void deletingReadProc(aeEventLoop *el, int fd, void *clientData, int mask) {
    auto *calls = static_cast<Calls *>(clientData);
    calls->masks.push_back(mask);
    aeDeleteFileEvent(el, fd, calls->deleteOnRead);
}

TEST(Ae, ApiNameIsEpoll) {
    EXPECT_STREQ(aeGetApiName(), "epoll");
}

TEST(Ae, CreateRefusesEmptyTableAndFreesEverything) {
    // Baseline taken before anything is allocated. The refused creation must leave nothing behind
    // either, since the final comparison covers both calls.
    size_t start = zmalloc_used_memory();
    EXPECT_EQ(aeCreateEventLoop(0), nullptr);
    aeEventLoop *el = aeCreateEventLoop(16);
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(el->maxfd, -1);
    EXPECT_EQ(aeGetSetSize(el), 16);
    // The callbacks are placeholders: no pass is run on this loop, so neither timer can fire and
    // both are still registered at deletion.
    EXPECT_EQ(aeCreateTimeEvent(
                  el, 1000, [](aeEventLoop *, long long, void *) { return 0; }, nullptr, nullptr),
              0); /* ids count from 0 */
    EXPECT_EQ(aeCreateTimeEvent(
                  el, 1000, [](aeEventLoop *, long long, void *) { return 0; }, nullptr, nullptr),
              1);
    aeDeleteEventLoop(el); /* timers still registered are freed with the loop */
    EXPECT_EQ(zmalloc_used_memory(), start);
}

TEST(Ae, FileEventBeyondSetSizeFailsWithErange) {
    Pipe p;
    // Using the larger of the two numbers makes the table big enough for both. With fd 7 the table
    // gets 8 slots, 0 to 7, so 8 is the first number out of range.
    int fd = std::max(p.fd[0], p.fd[1]);
    aeEventLoop *el = aeCreateEventLoop(fd + 1); /* fd is the last slot */
    ASSERT_NE(el, nullptr);
    Calls calls;
    // Cleared before each failing call, so that a stale ERANGE from an earlier call cannot satisfy
    // the check.
    errno = 0;
    EXPECT_EQ(aeCreateFileEvent(el, fd + 1, AE_READABLE, recordProc, &calls), AE_ERR);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_EQ(aeCreateFileEvent(el, -1, AE_READABLE, recordProc, &calls), AE_ERR);
    EXPECT_EQ(errno, ERANGE);
    // The refused calls must not have moved maxfd, which stays at -1 while nothing is registered.
    EXPECT_EQ(el->maxfd, -1);
    // An empty mask succeeds without registering anything: the slot stays AE_NONE and maxfd stays
    // -1, even though a handler was passed.
    EXPECT_EQ(aeCreateFileEvent(el, fd, AE_NONE, recordProc, &calls), AE_OK); /* nothing asked */
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_NONE);
    EXPECT_EQ(el->maxfd, -1);
    EXPECT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, recordProc, &calls), AE_OK);
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_READABLE);
    // Asking about a descriptor outside the table gives 0 and does not read past its end.
    EXPECT_EQ(aeGetFileEvents(el, fd + 1), 0);
    EXPECT_EQ(el->maxfd, fd);
    aeDeleteFileEvent(el, fd + 1, AE_READABLE); /* ignored */
    aeDeleteEventLoop(el);
}

TEST(Ae, BackendRefusalLeavesSlotEmpty) {
    aeEventLoop *el = aeCreateEventLoop(64);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Closing both ends frees the numbers, so the kernel refuses to watch p[0]. Nothing may open a
    // descriptor between here and the registration, or the number could be valid again.
    close(p[0]);
    close(p[1]);
    int fd = p[0]; /* a descriptor number nothing is open on */
    // Keeps the number inside the 64 slots, so the failure comes from the backend and not from the
    // range check.
    ASSERT_LT(fd, 64);
    Calls calls;
    EXPECT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, recordProc, &calls), AE_ERR);
    // A failed registration must leave no trace. Otherwise the slot would claim an interest the
    // kernel does not know, and maxfd would point at it.
    EXPECT_EQ(aeGetFileEvents(el, fd), AE_NONE);
    EXPECT_EQ(el->maxfd, -1);
    aeDeleteEventLoop(el);
}

TEST_F(AeTest, MaxfdFollowsHighestRegisteredDescriptor) {
    Pipe a, b, c;
    int fds[] = {a.fd[0], b.fd[0], c.fd[0]};
    // Sorted so that fds[2] is the highest whatever numbers the kernel handed out; the maxfd
    // expectations below depend on it.
    std::sort(std::begin(fds), std::end(fds));
    Calls calls;
    for (int fd : fds)
        ASSERT_EQ(aeCreateFileEvent(el_, fd, AE_READABLE, recordProc, &calls), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el_, fds[2], AE_WRITABLE, recordProc, &calls), AE_OK);
    // Asking again for interest already held is accepted and changes nothing, so callers need not
    // check first. echoServerReadable relies on this.
    ASSERT_EQ(aeCreateFileEvent(el_, fds[2], AE_WRITABLE, recordProc, &calls), AE_OK); /* again */
    EXPECT_EQ(aeGetFileEvents(el_, fds[2]), AE_READABLE | AE_WRITABLE);
    EXPECT_EQ(el_->maxfd, fds[2]);

    aeDeleteFileEvent(el_, fds[2], AE_READABLE); /* write interest keeps it the highest */
    EXPECT_EQ(aeGetFileEvents(el_, fds[2]), AE_WRITABLE);
    EXPECT_EQ(el_->maxfd, fds[2]);
    aeDeleteFileEvent(el_, fds[2], AE_WRITABLE);
    // With the highest slot empty, maxfd must fall to the next registered descriptor, not just by
    // one. With descriptors 4, 6 and 8 it goes from 8 to 6, skipping the unregistered 7.
    EXPECT_EQ(el_->maxfd, fds[1]);
    aeDeleteFileEvent(el_, fds[0], AE_READABLE); /* not the highest: maxfd stays */
    EXPECT_EQ(el_->maxfd, fds[1]);
    // The mask names write interest that was never registered here; removing more than is held
    // still empties the slot.
    aeDeleteFileEvent(el_, fds[1], AE_READABLE | AE_WRITABLE);
    EXPECT_EQ(el_->maxfd, -1);
    aeDeleteFileEvent(el_, fds[1], AE_READABLE); /* empty slot: ignored */
    EXPECT_EQ(el_->maxfd, -1);

    /* Interest deleted and registered again reaches the backend again. */
    ASSERT_EQ(write(a.fd[1], "x", 1), 1);
    // If the deletion had left the backend out of step with the table, this second registration
    // could succeed and yet never report the byte already waiting in the pipe.
    ASSERT_EQ(aeCreateFileEvent(el_, a.fd[0], AE_READABLE, recordProc, &calls), AE_OK);
    EXPECT_EQ(aeProcessEvents(el_, AE_FILE_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(calls.masks, std::vector<int>{AE_READABLE});
    aeDeleteFileEvent(el_, a.fd[0], AE_READABLE);
}

TEST_F(AeTest, ResizeRefusesToDropRegisteredDescriptors) {
    SocketPair sp;
    int fd = sp.fd[0];
    Calls calls;
    ASSERT_EQ(aeCreateFileEvent(el_, fd, AE_READABLE, recordProc, &calls), AE_OK);
    EXPECT_EQ(aeResizeSetSize(el_, 1024), AE_OK); /* unchanged */
    // A table of fd slots ends at fd - 1, so this size is one too small for the registered
    // descriptor. The refusal must leave both the old size and the registration as they were.
    EXPECT_EQ(aeResizeSetSize(el_, fd), AE_ERR);
    EXPECT_EQ(aeGetSetSize(el_), 1024);
    EXPECT_EQ(aeGetFileEvents(el_, fd), AE_READABLE);
    EXPECT_EQ(aeResizeSetSize(el_, 0), AE_ERR);

    // Smallest size that still holds fd, as its last slot.
    ASSERT_EQ(aeResizeSetSize(el_, fd + 1), AE_OK);
    EXPECT_EQ(aeGetSetSize(el_), fd + 1);
    ASSERT_EQ(aeResizeSetSize(el_, 4096), AE_OK);
    // Slots added by growing must start out empty; leftover memory there would look like
    // registered interest.
    for (int i = fd + 1; i < 4096; i++)
        ASSERT_EQ(aeGetFileEvents(el_, i), AE_NONE) << i;
    EXPECT_EQ(aeGetFileEvents(el_, fd), AE_READABLE);

    /* The registration survives both resizes and still dispatches. */
    ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
    EXPECT_EQ(aeProcessEvents(el_, AE_FILE_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(calls.masks, std::vector<int>{AE_READABLE});
    aeDeleteFileEvent(el_, fd, AE_READABLE);
}

TEST_F(AeTest, HandlerMayResizeTheLoopDuringDispatch) {
    SocketPair a, b;
    ASSERT_EQ(write(a.fd[1], "x", 1), 1);
    ASSERT_EQ(write(b.fd[1], "x", 1), 1);
    Calls calls;
    // The lambda captures nothing, so it converts to a plain handler pointer. It finds its state
    // through clientData, as the named handlers do.
    aeFileProc growing = [](aeEventLoop *el, int, void *data, int mask) {
        auto *c = static_cast<Calls *>(data);
        c->masks.push_back(mask);
        /* The first handler moves both arrays; the second entry must be read from the new. */
        if (c->masks.size() == 1) {
            // Only the first call resizes, taking 1024 to 4096. Resizing in the second call too
            // would give 16384 and break the size check below.
            EXPECT_EQ(aeResizeSetSize(el, aeGetSetSize(el) * 4), AE_OK);
        }
    };
    ASSERT_EQ(aeCreateFileEvent(el_, a.fd[0], AE_READABLE | AE_WRITABLE, growing, &calls), AE_OK);
    ASSERT_EQ(aeCreateFileEvent(el_, b.fd[0], AE_READABLE | AE_WRITABLE, growing, &calls), AE_OK);
    // Each socket has a byte to read and room to write, and one handler for both directions, so
    // two descriptors give two calls with the combined mask.
    EXPECT_EQ(aeProcessEvents(el_, AE_FILE_EVENTS | AE_DONT_WAIT), 2);
    EXPECT_EQ(calls.masks,
              (std::vector<int>{AE_READABLE | AE_WRITABLE, AE_READABLE | AE_WRITABLE}));
    EXPECT_EQ(aeGetSetSize(el_), 4096);
    aeDeleteFileEvent(el_, a.fd[0], AE_READABLE | AE_WRITABLE);
    aeDeleteFileEvent(el_, b.fd[0], AE_READABLE | AE_WRITABLE);
}

// Table of cases for a descriptor that is ready in both directions at once, covering whether the
// write handler runs after the read handler and what mask it receives.
TEST_F(AeTest, DispatchOfBothDirections) {
    struct Case {
        const char *name;
        bool sameProc;
        int deleteOnRead;
        std::vector<int> expected; /* masks seen; negative for the write handler */
    };
    const Case cases[] = {
        /* one handler for both directions runs once per wait */
        {"same handler", true, AE_NONE, {AE_READABLE | AE_WRITABLE}},
        {"distinct handlers",
         false,
         AE_NONE,
         {AE_READABLE | AE_WRITABLE, -(AE_READABLE | AE_WRITABLE)}},
        /* a read handler removing write interest keeps the write handler from running */
        {"read deletes write", false, AE_WRITABLE, {AE_READABLE | AE_WRITABLE}},
        {"read deletes both", false, AE_READABLE | AE_WRITABLE, {AE_READABLE | AE_WRITABLE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Sockets and record belong to one turn of the loop, while el_ is shared by all cases. The
        // deregistration at the end of the turn keeps el_ from holding a pointer to a dead record.
        SocketPair sp;
        ASSERT_EQ(write(sp.fd[1], "x", 1), 1); /* fd[0]: readable and writable */
        Calls calls;
        calls.deleteOnRead = c.deleteOnRead;
        // The choice relies on AE_NONE being zero. In the deleting cases the write handler stays
        // recordWriteProc, so a wrong extra call would show up as a negative entry.
        aeFileProc rproc = c.deleteOnRead ? deletingReadProc : recordProc;
        ASSERT_EQ(aeCreateFileEvent(el_, sp.fd[0], AE_READABLE, rproc, &calls), AE_OK);
        ASSERT_EQ(aeCreateFileEvent(el_, sp.fd[0], AE_WRITABLE,
                                    c.sameProc ? rproc : recordWriteProc, &calls),
                  AE_OK);
        // The result counts descriptors, not handler calls: the distinct handlers case makes two
        // calls and still returns 1.
        EXPECT_EQ(aeProcessEvents(el_, AE_FILE_EVENTS | AE_DONT_WAIT), 1);
        EXPECT_EQ(calls.masks, c.expected);
        aeDeleteFileEvent(el_, sp.fd[0], AE_READABLE | AE_WRITABLE);
        EXPECT_EQ(el_->maxfd, -1);
    }
}

TEST_F(AeTest, OnlyRegisteredDirectionsAreDispatched) {
    SocketPair sp;
    Calls calls;
    /* Writable but nothing to read, and only read interest: nothing fires. */
    ASSERT_EQ(aeCreateFileEvent(el_, sp.fd[0], AE_READABLE, recordProc, &calls), AE_OK);
    EXPECT_EQ(aeProcessEvents(el_, AE_FILE_EVENTS | AE_DONT_WAIT), 0);
    /* The peer hangs up: the read handler sees it (and reads the end of file). */
    close(sp.fd[1]);
    // Marks the end as closed for the SocketPair destructor.
    sp.fd[1] = -1;
    EXPECT_EQ(aeProcessEvents(el_, AE_FILE_EVENTS | AE_DONT_WAIT), 1);
    ASSERT_EQ(calls.masks.size(), 1u);
    // Tests the bit and not the whole mask, which leaves room for other bits reported along with a
    // hang-up.
    EXPECT_TRUE(calls.masks[0] & AE_READABLE);
    aeDeleteFileEvent(el_, sp.fd[0], AE_READABLE);
}

TEST_F(AeTest, FlagsSelectWhatIsProcessed) {
    SocketPair sp;
    ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
    Calls calls;
    ASSERT_EQ(aeCreateFileEvent(el_, sp.fd[0], AE_READABLE, recordProc, &calls), AE_OK);
    // Without AE_FILE_EVENTS the ready socket is left alone, and none of these three calls may
    // block or count it.
    EXPECT_EQ(aeProcessEvents(el_, 0), 0);
    EXPECT_EQ(aeProcessEvents(el_, AE_DONT_WAIT), 0);
    EXPECT_EQ(aeProcessEvents(el_, AE_TIME_EVENTS | AE_DONT_WAIT), 0);
    EXPECT_TRUE(calls.masks.empty());
    /* Readiness is level-triggered: what was not dispatched is reported again. */
    EXPECT_EQ(aeProcessEvents(el_, AE_ALL_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(aeProcessEvents(el_, AE_FILE_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(calls.masks, (std::vector<int>{AE_READABLE, AE_READABLE}));
    aeDeleteFileEvent(el_, sp.fd[0], AE_READABLE);
}

TEST_F(AeTest, DispatchAllocatesNothing) {
    SocketPair sp;
    ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
    Calls calls;
    // Room for all 200 entries up front, so the vector need not grow while memory is being
    // measured.
    calls.masks.reserve(200);
    ASSERT_EQ(aeCreateFileEvent(el_, sp.fd[0], AE_READABLE | AE_WRITABLE, recordProc, &calls),
              AE_OK);
    // The other end gets write interest only, with its own handler. Each pass then makes two
    // calls, one for each descriptor, and 100 passes give 200.
    ASSERT_EQ(aeCreateFileEvent(el_, sp.fd[1], AE_WRITABLE, recordWriteProc, &calls), AE_OK);
    size_t before = zmalloc_used_memory();
    int processed = 0;
    for (int i = 0; i < 100; i++)
        processed += aeProcessEvents(el_, AE_ALL_EVENTS | AE_DONT_WAIT);
    EXPECT_EQ(zmalloc_used_memory(), before);
    EXPECT_EQ(processed, 200);
    EXPECT_EQ(calls.masks.size(), 200u);
    aeDeleteFileEvent(el_, sp.fd[0], AE_READABLE | AE_WRITABLE);
    aeDeleteFileEvent(el_, sp.fd[1], AE_WRITABLE);
}

/* ---- timers ---------------------------------------------------------------------------- */

/* Fixed storage, so that the fixture can check that the loop gave back every timer record. */
struct TimerLog {
    // Not initialised: only the first nfired entries mean anything, and the same holds for
    // finalized and nfinalized.
    int fired[64]; /* labels in firing order */
    int nfired = 0;
    int finalized[64];
    int nfinalized = 0;
    std::vector<int> firedList() const { return {fired, fired + nfired}; }
    std::vector<int> finalizedList() const { return {finalized, finalized + nfinalized}; }
    int label = 0;
    TimerLog *log = nullptr; /* when this record is one timer's clientData */
    int result = AE_NOMORE;  /* what the callback returns */
    int calls = 0;
    int stopAfter = 0;       /* with result != AE_NOMORE: return AE_NOMORE from this call on */
    long long deleteId = -1; /* a timer the callback deletes (its own id included) */
    long long createMs = -1; /* >= 0: the callback creates a timer due then */
    long long createdId = -1;
};

// Timer callback steered by its record: it logs the firing, then deletes, then creates, then picks
// its return value. The return value comes last, so a timer can delete itself and still ask to be
// rescheduled, a combination the loop has to handle.
int logTimer(aeEventLoop *el, long long id, void *clientData) {
    auto *t = static_cast<TimerLog *>(clientData);
    // Firings past the 64th are not logged but are still counted in calls, so a runaway timer
    // cannot write past the array.
    if (t->log->nfired < 64) t->log->fired[t->log->nfired++] = t->label;
    t->calls++;
    if (t->deleteId != -1) {
        EXPECT_EQ(aeDeleteTimeEvent(el, t->deleteId), AE_OK) << id;
    }
    // The new timer shares this record, so it logs the same label, and it would create yet another
    // timer when it fires unless createMs is reset to -1. It has no finalizer, so it adds nothing
    // to the finalized list.
    if (t->createMs >= 0) t->createdId = aeCreateTimeEvent(el, t->createMs, logTimer, t, nullptr);
    // With result 5 and stopAfter 3 the calls return 5, 5 and then AE_NOMORE, giving three firings
    // in all.
    if (t->stopAfter && t->calls >= t->stopAfter) return AE_NOMORE;
    return t->result;
}

void logFinalizer(aeEventLoop *, void *clientData) {
    auto *t = static_cast<TimerLog *>(clientData);
    if (t->log->nfinalized < 64) t->log->finalized[t->log->nfinalized++] = t->label;
}

class AeTimerTest : public AeTest {
  protected:
    void SetUp() override {
        // Measured before the base class creates the loop and compared after the base class has
        // deleted it, so the loop and all of its timers fall inside the balance.
        start_ = zmalloc_used_memory();
        AeTest::SetUp();
    }
    void TearDown() override {
        AeTest::TearDown();
        EXPECT_EQ(zmalloc_used_memory(), start_);
    }
    // The label is also the index into timers_, so it must be 0 to 7. Only label and log are set
    // here; other settings survive, which lets a test configure a record before or after add()
    // uses it.
    TimerLog *timer(int label) {
        TimerLog &t = timers_[label];
        t.label = label;
        t.log = &log_;
        return &t;
    }
    long long add(int label, long long ms) {
        return aeCreateTimeEvent(el_, ms, logTimer, timer(label), logFinalizer);
    }
    /* Iterates (sleeping in the loop's own wait) until cond holds; at most `limit` times. */
    template <typename F> void runUntil(F cond, int limit = 200) {
        // Passing no AE_DONT_WAIT lets each pass sleep until the nearest timer. The limit turns a
        // condition that never comes true into a failed check after 200 passes.
        for (int i = 0; i < limit && !cond(); i++)
            aeProcessEvents(el_, AE_ALL_EVENTS);
        ASSERT_TRUE(cond());
    }
    size_t start_ = 0;
    TimerLog log_;
    TimerLog timers_[8];
};

TEST_F(AeTimerTest, WaitEndsAtNearestTimerAndTimersFireInDueOrder) {
    add(1, 10);
    add(2, 400);
    long long far = add(3, 60000); /* list order is 3, 2, 1: the reverse of due order */
    /* One iteration sleeps exactly until timer 1 is due and fires only it. */
    EXPECT_EQ(aeProcessEvents(el_, AE_ALL_EVENTS), 1);
    EXPECT_EQ(log_.firedList(), std::vector<int>{1});
    EXPECT_EQ(log_.finalizedList(), std::vector<int>{1}); /* AE_NOMORE runs the finalizer */
    runUntil([&] { return log_.nfired == 2; });
    EXPECT_EQ(log_.firedList(), (std::vector<int>{1, 2}));
    // Deleting a timer that has not fired runs its finalizer as well, so label 3 is finalized
    // without ever appearing in the fired list.
    EXPECT_EQ(aeDeleteTimeEvent(el_, far), AE_OK);
    EXPECT_EQ(log_.finalizedList(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(aeDeleteTimeEvent(el_, far), AE_ERR);
    EXPECT_EQ(el_->timeEventHead, nullptr);
}

TEST_F(AeTimerTest, CallbackResultReschedules) {
    TimerLog *t = timer(1);
    t->result = 5;
    t->stopAfter = 3;
    add(1, 0);
    // Waits for the finalizer and not for a firing count: it must run once, after the last call,
    // and not on each reschedule.
    runUntil([&] { return log_.nfinalized > 0; });
    EXPECT_EQ(log_.firedList(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(log_.finalizedList(), std::vector<int>{1});
    EXPECT_EQ(el_->timeEventHead, nullptr);
}

TEST_F(AeTimerTest, EachTimerFiresAtMostOncePerPass) {
    /* Due again at once: the pass must still end. */
    TimerLog *t = timer(1);
    t->result = 0;
    t->stopAfter = 50; /* a pass that looped would fire it 50 times and report 50 */
    add(1, 0);
    add(2, 0);
    // Both timers are due. Timer 2 returns AE_NOMORE and goes; timer 1 is due again at once but
    // has to wait, so this pass reports 2 and the next one 1.
    EXPECT_EQ(aeProcessEvents(el_, AE_TIME_EVENTS | AE_DONT_WAIT), 2);
    EXPECT_EQ(log_.firedList(), (std::vector<int>{2, 1})); /* newest first */
    EXPECT_EQ(aeProcessEvents(el_, AE_TIME_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(log_.firedList(), (std::vector<int>{2, 1, 1}));
}

TEST_F(AeTimerTest, TimerCreatedByCallbackWaitsForNextPass) {
    TimerLog *t = timer(1);
    t->createMs = 0;
    add(1, 0);
    EXPECT_EQ(aeProcessEvents(el_, AE_TIME_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(log_.firedList(), std::vector<int>{1});
    // Ids count from 0, so the timer made inside the callback is the second of this loop. It is
    // due at once, yet the pass that created it must not fire it.
    ASSERT_EQ(t->createdId, 1);
    // Ends the chain, since the created timer runs the same callback on the same record.
    t->createMs = -1;
    EXPECT_EQ(aeProcessEvents(el_, AE_TIME_EVENTS | AE_DONT_WAIT), 1);
    EXPECT_EQ(log_.firedList(), (std::vector<int>{1, 1}));
    EXPECT_EQ(el_->timeEventHead, nullptr);
}

TEST_F(AeTimerTest, CallbackMayDeleteItselfOrAnother) {
    /* Timer 1 deletes itself and still asks to be rescheduled; timer 2 deletes timer 3,
     * which is due and not yet reached in this pass. */
    long long id1 = add(1, 0);
    timer(1)->deleteId = id1;
    timer(1)->result = 10;
    long long id3 = add(3, 0);
    long long id2 = add(2, 0);
    timer(2)->deleteId = id3;
    // Keeps timer 2 registered for a minute, so it is the one timer left in the list at the end.
    timer(2)->result = 60000;
    EXPECT_EQ(aeProcessEvents(el_, AE_TIME_EVENTS | AE_DONT_WAIT), 2);
    EXPECT_EQ(log_.firedList(), (std::vector<int>{2, 1}));
    EXPECT_EQ(log_.finalizedList(), (std::vector<int>{3, 1})); /* each exactly once */
    // A timer that deleted itself is gone for good; its returned 10 must not bring it back.
    EXPECT_EQ(aeDeleteTimeEvent(el_, id1), AE_ERR);
    EXPECT_EQ(aeDeleteTimeEvent(el_, id3), AE_ERR);
    ASSERT_NE(el_->timeEventHead, nullptr);
    EXPECT_EQ(el_->timeEventHead->id, id2);
    EXPECT_EQ(el_->timeEventHead->next, nullptr);
}

TEST_F(AeTimerTest, DontWaitWithOnlyTimersDoesNotSleep) {
    add(1, 60000);
    EXPECT_EQ(aeProcessEvents(el_, AE_TIME_EVENTS | AE_DONT_WAIT), 0);
    EXPECT_EQ(log_.nfired, 0);
    // This call lacks AE_DONT_WAIT, so it must see that there is nothing to wait for and return,
    // or the test would hang.
    EXPECT_EQ(aeProcessEvents(el_, AE_FILE_EVENTS), 0); /* no descriptors, no timers asked */
    EXPECT_EQ(log_.nfired, 0);
}

TEST_F(AeTimerTest, ClockSetBackFiresEveryTimer) {
    add(1, 60000);
    add(2, 3600000);
    // Puts the last seen time an hour ahead, so the next pass finds the clock has gone backwards.
    // Neither timer is due for at least a minute, so their firing can only come from that check.
    el_->lastTime = time(nullptr) + 3600; /* the previous pass saw a later clock */
    EXPECT_EQ(aeProcessEvents(el_, AE_TIME_EVENTS | AE_DONT_WAIT), 2);
    EXPECT_EQ(log_.firedList(), (std::vector<int>{2, 1}));
    // The pass must store the current time again; left in the future, lastTime would make the
    // following passes treat every timer as due too.
    EXPECT_LE(el_->lastTime, time(nullptr));
}

struct MainState {
    int hookCalls = 0;
    int timerCalls = 0;
    int stopAt = 3;
};

TEST_F(AeTest, MainRunsHookBeforeEveryIterationUntilStopped) {
    // A static local can be used in a lambda without a capture, and the hook needs that to stay a
    // plain function pointer. It is pointed at the stack record before the loop starts.
    static MainState *state; /* the hook receives only the loop */
    MainState s;
    state = &s;
    aeSetBeforeSleepProc(el_, [](aeEventLoop *el) {
        EXPECT_EQ(state->hookCalls, state->timerCalls); /* hook, then the iteration */
        // With stopAt 3, the third hook call asks for the stop before its own iteration, which
        // still fires the timer, so both counters end at 3.
        if (++state->hookCalls == state->stopAt) aeStop(el);
    });
    aeCreateTimeEvent(
        el_, 0,
        [](aeEventLoop *, long long, void *data) {
            static_cast<MainState *>(data)->timerCalls++;
            return 0; /* due at once: every iteration fires it without sleeping */
        },
        &s, nullptr);
    aeMain(el_);
    EXPECT_EQ(s.hookCalls, 3);
    EXPECT_EQ(s.timerCalls, 3); /* the iteration that stopped still ran */
    EXPECT_EQ(el_->stop, 1);

    // The second run starts with stop still at 1 and hookCalls at 3, so it makes two more
    // iterations. The timer is still registered and keeps them from sleeping.
    s.stopAt = 5; /* aeMain clears stop when it starts */
    aeMain(el_);
    EXPECT_EQ(s.hookCalls, 5);
    aeSetBeforeSleepProc(el_, nullptr);
    EXPECT_EQ(el_->beforesleep, nullptr);
}

TEST(Ae, WaitReportsReadinessOfOneDescriptor) {
    SocketPair sp;
    EXPECT_EQ(aeWait(sp.fd[0], AE_READABLE, 0), 0); /* time-out */
    EXPECT_EQ(aeWait(sp.fd[0], AE_WRITABLE, 1000), AE_WRITABLE);
    ASSERT_EQ(write(sp.fd[1], "x", 1), 1);
    EXPECT_EQ(aeWait(sp.fd[0], AE_READABLE, 1000), AE_READABLE);
    EXPECT_EQ(aeWait(sp.fd[0], AE_READABLE | AE_WRITABLE, 1000), AE_READABLE | AE_WRITABLE);
    close(sp.fd[1]);
    sp.fd[1] = -1;
    char c;
    // Takes the byte left over from above, so that what the next wait reports comes from the
    // hang-up and not from unread data.
    ASSERT_EQ(read(sp.fd[0], &c, 1), 1);
    /* A hang-up reports the descriptor writable, so that the caller's write finds the error. */
    EXPECT_EQ(aeWait(sp.fd[0], AE_READABLE, 1000), AE_READABLE | AE_WRITABLE);

    // Duplicating and closing yields a number nothing is open on, which the wait must report as an
    // error and not as a time-out.
    int fd = dup(sp.fd[0]);
    close(fd);
    EXPECT_EQ(aeWait(fd, AE_READABLE, 1000), -1);
}

/* ---- a loop serving real connections --------------------------------------------------- */

enum class Transport { Tcp4, Tcp6, Unix };

// State shared by the four echo handlers and the fixture. Bytes go from message through the client
// socket into inbox, back out of the server socket, and end in received; the -1 descriptors tell
// TearDown which ones were never opened.
struct Echo {
    aeEventLoop *el = nullptr;
    Transport transport;
    int listenfd = -1, serverfd = -1, clientfd = -1;
    char peerip[46] = "";
    int peerport = -1;
    std::string inbox;    /* server side: bytes read, not yet echoed */
    std::string received; /* client side */
    std::string message;
    size_t sent = 0;
    bool timedOut = false;
    int accepts = 0;
};

// Sends what is pending and drops only the bytes the kernel took, so a short write continues at
// the right place next time. Write interest has to go once inbox is empty: the socket stays
// writable, and the loop would otherwise call this on every pass.
void echoServerWritable(aeEventLoop *el, int fd, void *data, int) {
    auto *e = static_cast<Echo *>(data);
    ssize_t n = write(fd, e->inbox.data(), e->inbox.size());
    if (n > 0) e->inbox.erase(0, size_t(n));
    if (e->inbox.empty()) aeDeleteFileEvent(el, fd, AE_WRITABLE);
}

void echoServerReadable(aeEventLoop *el, int fd, void *data, int) {
    auto *e = static_cast<Echo *>(data);
    // The message has 53 bytes, so it takes at least four reads: 16, 16, 16 and 5. One read per
    // call is enough because the loop reports the socket again while bytes remain.
    char buf[16]; /* small, so that a message takes several reads */
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return;
    e->inbox.append(buf, size_t(n));
    // Runs after every successful read, whether or not write interest is already held, and
    // switches it back on after echoServerWritable has removed it.
    EXPECT_EQ(aeCreateFileEvent(el, fd, AE_WRITABLE, echoServerWritable, e), AE_OK);
}

void echoAccept(aeEventLoop *el, int fd, void *data, int mask) {
    auto *e = static_cast<Echo *>(data);
    EXPECT_EQ(mask & AE_READABLE, AE_READABLE);
    char err[ANET_ERR_LEN] = "";
    int conn = e->transport == Transport::Unix
                   ? anetUnixAccept(err, fd)
                   : anetTcpAccept(err, fd, e->peerip, sizeof(e->peerip), &e->peerport);
    ASSERT_NE(conn, ANET_ERR) << err;
    e->accepts++;
    // Stored before the checks that follow, so TearDown closes the connection even if one of them
    // ends this handler early.
    e->serverfd = conn;
    ASSERT_EQ(anetNonBlock(err, conn), ANET_OK) << err;
    ASSERT_EQ(aeCreateFileEvent(el, conn, AE_READABLE, echoServerReadable, e), AE_OK);
}

void echoClientReadable(aeEventLoop *el, int fd, void *data, int) {
    auto *e = static_cast<Echo *>(data);
    char buf[64];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) e->received.append(buf, size_t(n));
    // Stops once the whole echo is back, or when the server closes the connection, in which case
    // the comparison after aeMain shows what is missing.
    if (n == 0 || e->received.size() >= e->message.size()) aeStop(el);
}

void echoClientWritable(aeEventLoop *el, int fd, void *data, int) {
    auto *e = static_cast<Echo *>(data);
    // A non-blocking connect reports its end by making the socket writable, whether it worked or
    // not. SO_ERROR holds the outcome, so it is read before the first byte is sent.
    if (e->sent == 0) {
        int soerr = -1;
        socklen_t len = sizeof(soerr);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len), 0);
        ASSERT_EQ(soerr, 0) << strerror(soerr); /* the non-blocking connect succeeded */
    }
    ssize_t n = write(fd, e->message.data() + e->sent, e->message.size() - e->sent);
    if (n > 0) e->sent += size_t(n);
    // The client changes from writing to reading only when the last byte is out; until then write
    // interest stays and the next call resumes at offset sent.
    if (e->sent == e->message.size()) {
        aeDeleteFileEvent(el, fd, AE_WRITABLE);
        EXPECT_EQ(aeCreateFileEvent(el, fd, AE_READABLE, echoClientReadable, e), AE_OK);
    }
}

class AeServeTest : public ::testing::TestWithParam<Transport> {
  protected:
    // Also runs after a failed assertion or a skip, so each resource is checked before it is
    // released. Descriptors leave the loop before they are closed, and the socket file goes before
    // its directory because rmdir needs an empty one.
    void TearDown() override {
        for (int fd : {e_.clientfd, e_.serverfd, e_.listenfd}) {
            if (fd == -1) continue;
            if (e_.el) aeDeleteFileEvent(e_.el, fd, AE_READABLE | AE_WRITABLE);
            close(fd);
        }
        if (e_.el) aeDeleteEventLoop(e_.el);
        if (!sockpath_.empty()) unlink(sockpath_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    Echo e_;
    std::string dir_, sockpath_;
};

// Runs one client and one server in a single thread on one loop, so both ends must be
// non-blocking: a call that blocked on one side would keep the other from ever answering.
TEST_P(AeServeTest, EchoesOverRealConnection) {
    char err[ANET_ERR_LEN] = "";
    e_.transport = GetParam();
    int port = 0;
    switch (e_.transport) {
    case Transport::Tcp4:
        // Port 0 lets the system pick a free one, so parallel runs do not collide; anetSockName
        // reads the real number back below.
        e_.listenfd = anetTcpServer(err, 0, "127.0.0.1");
        ASSERT_NE(e_.listenfd, ANET_ERR) << err;
        break;
    case Transport::Tcp6:
        e_.listenfd = anetTcp6Server(err, 0, "::1");
        // A machine without IPv6 loopback skips this case and does not fail it.
        if (e_.listenfd == ANET_ERR) GTEST_SKIP() << "no IPv6 loopback: " << err;
        break;
    case Transport::Unix: {
        // A writable array, since mkdtemp replaces the X characters in place. The fresh directory
        // gives the socket a path no other run uses.
        char tmpl[] = "/tmp/kelvo-ae-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sockpath_ = dir_ + "/echo.sock";
        e_.listenfd = anetUnixServer(err, sockpath_.c_str(), 0700);
        ASSERT_NE(e_.listenfd, ANET_ERR) << err;
        break;
    }
    }
    if (e_.transport != Transport::Unix) {
        char ip[46];
        ASSERT_EQ(anetSockName(e_.listenfd, ip, sizeof(ip), &port), 0);
        ASSERT_GT(port, 0);
    }
    ASSERT_EQ(anetNonBlock(err, e_.listenfd), ANET_OK) << err;

    e_.el = aeCreateEventLoop(1024);
    ASSERT_NE(e_.el, nullptr);
    ASSERT_EQ(aeCreateFileEvent(e_.el, e_.listenfd, AE_READABLE, echoAccept, &e_), AE_OK);

    switch (e_.transport) {
    case Transport::Tcp4:
        // The connection may still be in progress on return. The listener's handler accepts it
        // once aeMain runs, and echoClientWritable checks the result.
        e_.clientfd = anetTcpNonBlockConnect(err, "127.0.0.1", port);
        break;
    case Transport::Tcp6:
        e_.clientfd = anetTcpNonBlockConnect(err, "::1", port);
        break;
    case Transport::Unix:
        e_.clientfd = anetUnixNonBlockConnect(err, sockpath_.c_str());
        break;
    }
    ASSERT_NE(e_.clientfd, ANET_ERR) << err;
    e_.message = "*1\r\n$4\r\nPING\r\n and enough bytes to need several reads";
    ASSERT_EQ(aeCreateFileEvent(e_.el, e_.clientfd, AE_WRITABLE, echoClientWritable, &e_), AE_OK);
    // Watchdog: if the exchange stalls, this timer stops the loop after ten seconds, where aeMain
    // would otherwise wait without end.
    long long deadline = aeCreateTimeEvent(
        e_.el, 10000,
        [](aeEventLoop *el, long long, void *data) {
            static_cast<Echo *>(data)->timedOut = true;
            aeStop(el);
            return AE_NOMORE;
        },
        &e_, nullptr);
    aeMain(e_.el);
    ASSERT_FALSE(e_.timedOut);
    // The deadline has not fired, so it must still be registered, and deleting it has to succeed.
    EXPECT_EQ(aeDeleteTimeEvent(e_.el, deadline), AE_OK);
    EXPECT_EQ(e_.received, e_.message);
    EXPECT_EQ(e_.accepts, 1);

    if (e_.transport != Transport::Unix) {
        /* Each side sees the other's address. */
        char ip[46];
        int clientport = 0, peerport = 0;
        ASSERT_EQ(anetSockName(e_.clientfd, ip, sizeof(ip), &clientport), 0);
        // The port the server saw at accept must be the one the client's own socket reports as its
        // local port.
        EXPECT_EQ(e_.peerport, clientport);
        EXPECT_STREQ(e_.peerip, e_.transport == Transport::Tcp4 ? "127.0.0.1" : "::1");
        ASSERT_EQ(anetPeerToString(e_.clientfd, ip, sizeof(ip), &peerport), 0);
        EXPECT_EQ(peerport, port);
        // Both ends sit on the same loopback address, so the server address seen by the client
        // equals the client address seen by the server; only the ports differ.
        EXPECT_STREQ(ip, e_.peerip);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, AeServeTest,
                         ::testing::Values(Transport::Tcp4, Transport::Tcp6, Transport::Unix),
                         [](const ::testing::TestParamInfo<Transport> &info) {
                             // Supplies the suffix of each test name in place of a plain index.
                             // The names must be unique and use only letters, digits and
                             // underscores.
                             switch (info.param) {
                             case Transport::Tcp4:
                                 return "Tcp4";
                             case Transport::Tcp6:
                                 return "Tcp6";
                             default:
                                 return "Unix";
                             }
                         });

} // namespace
