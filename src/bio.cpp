/* bio.cpp -- the background job workers: one thread, queue, mutex and condition variable per
 * job type. The mutex of a type guards its queue and its pending counter; nothing else is
 * shared with the main thread. */
#include "bio.h"

#include "adlist.h"
#include "kelvo.h"
#include "zmalloc.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

/* Diagnostics name this file as the rest of the system expects. */
static constexpr const char *KELVO_FILE = "bio.c";

struct bio_job {
    time_t time; /* when it was queued */
    void *arg1;  /* the file descriptor */
    void *arg2;
    void *arg3;
};

static pthread_t bio_threads[KELVO_BIO_NUM_OPS];
static pthread_mutex_t bio_mutex[KELVO_BIO_NUM_OPS];
static pthread_cond_t bio_condvar[KELVO_BIO_NUM_OPS];
static list *bio_jobs[KELVO_BIO_NUM_OPS];
/* Queued or running: a job leaves the count only once its system call has returned, which
 * is how the append-only file knows an fsync is still in flight. */
static unsigned long long bio_pending[KELVO_BIO_NUM_OPS];

static void *bioProcessBackgroundJobs(void *arg);

size_t bioThreadStackSize(size_t default_size) {
    size_t stacksize = default_size ? default_size : 1;
    while (stacksize < KELVO_BIO_THREAD_STACK_SIZE)
        stacksize *= 2;
    return stacksize;
}

void bioInit() {
    for (int j = 0; j < KELVO_BIO_NUM_OPS; j++) {
        pthread_mutex_init(&bio_mutex[j], nullptr);
        pthread_cond_init(&bio_condvar[j], nullptr);
        bio_jobs[j] = listCreate();
        bio_pending[j] = 0;
    }

    pthread_attr_t attr;
    size_t stacksize = 0;
    pthread_attr_init(&attr);
    pthread_attr_getstacksize(&attr, &stacksize);
    pthread_attr_setstacksize(&attr, bioThreadStackSize(stacksize));

    for (int j = 0; j < KELVO_BIO_NUM_OPS; j++) {
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(j));
        if (pthread_create(&bio_threads[j], &attr, bioProcessBackgroundJobs, arg) != 0) {
            kelvoLog(KELVO_WARNING, "Fatal: Can't initialize Background Jobs.");
            exit(1);
        }
    }
    pthread_attr_destroy(&attr);
}

void bioCreateBackgroundJob(int type, void *arg1, void *arg2, void *arg3) {
    bio_job *job = static_cast<bio_job *>(zmalloc(sizeof(*job)));
    job->time = time(nullptr);
    job->arg1 = arg1;
    job->arg2 = arg2;
    job->arg3 = arg3;
    pthread_mutex_lock(&bio_mutex[type]);
    listAddNodeTail(bio_jobs[type], job);
    bio_pending[type]++;
    pthread_cond_signal(&bio_condvar[type]);
    pthread_mutex_unlock(&bio_mutex[type]);
}

static void *bioProcessBackgroundJobs(void *arg) {
    int type = static_cast<int>(reinterpret_cast<intptr_t>(arg));

    /* A worker holds no resources between jobs, so it may be cancelled at any point. */
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);

    pthread_mutex_lock(&bio_mutex[type]);
    /* The watchdog's SIGALRM must reach the main thread, whose stack it reports. */
    sigset_t sigset;
    sigemptyset(&sigset);
    sigaddset(&sigset, SIGALRM);
    if (int err = pthread_sigmask(SIG_BLOCK, &sigset, nullptr))
        kelvoLog(KELVO_WARNING, "Warning: can't mask SIGALRM in bio.c thread: %s", strerror(err));

    for (;;) {
        while (listLength(bio_jobs[type]) == 0)
            pthread_cond_wait(&bio_condvar[type], &bio_mutex[type]);
        /* The job stays queued while it runs: the main thread only appends, and the pending
         * count must include it until the call returns. */
        listNode *ln = listFirst(bio_jobs[type]);
        bio_job *job = static_cast<bio_job *>(listNodeValue(ln));
        pthread_mutex_unlock(&bio_mutex[type]);

        int fd = static_cast<int>(reinterpret_cast<intptr_t>(job->arg1));
        if (type == KELVO_BIO_CLOSE_FILE) {
            close(fd);
        } else if (type == KELVO_BIO_AOF_FSYNC) {
            fsync(fd);
        } else {
            kelvoPanic("Wrong job type in bioProcessBackgroundJobs().");
        }
        zfree(job);

        pthread_mutex_lock(&bio_mutex[type]);
        listDelNode(bio_jobs[type], ln);
        bio_pending[type]--;
    }
    return nullptr;
}

unsigned long long bioPendingJobsOfType(int type) {
    pthread_mutex_lock(&bio_mutex[type]);
    unsigned long long val = bio_pending[type];
    pthread_mutex_unlock(&bio_mutex[type]);
    return val;
}
