/* bio.h -- background jobs: the slow system calls the event loop must never wait for.
 *
 * One worker thread per job type, each with its own mutex, condition variable and FIFO queue,
 * so a long fsync never delays a close and the reverse. Jobs of one type run one at a time in
 * the order they were created. The main thread starts the workers once with bioInit, then
 * only queues jobs and reads the pending counters; the workers run until the process ends.
 * The workers free their jobs from another thread, so the allocator must count thread-safely
 * (zmalloc_enable_thread_safeness) before the first job is queued. */
#ifndef KELVO_BIO_H
#define KELVO_BIO_H

#include <cstddef>

/* Job types: indexes into the per-type state. */
constexpr int KELVO_BIO_CLOSE_FILE = 0; /* close(fd): the last close of a replaced file */
constexpr int KELVO_BIO_AOF_FSYNC = 1;  /* fsync(fd) of the append-only file */
constexpr int KELVO_BIO_NUM_OPS = 2;

/* Smallest stack given to a worker thread. */
constexpr size_t KELVO_BIO_THREAD_STACK_SIZE = 4 * 1024 * 1024;

/* Starts the workers. Failing to create one logs and exits with status 1. Call once. */
void bioInit();

/* Queues a job of `type`; arg1 is the file descriptor, arg2 and arg3 are passed on and null
 * for every current job. */
void bioCreateBackgroundJob(int type, void *arg1, void *arg2, void *arg3);

/* Jobs of `type` queued or running: a job stops counting only once it has finished. */
unsigned long long bioPendingJobsOfType(int type);

/* The worker stack size for a platform default: doubled from the default (from 1 when that
 * is 0) until it reaches KELVO_BIO_THREAD_STACK_SIZE. */
size_t bioThreadStackSize(size_t default_size);

#endif
