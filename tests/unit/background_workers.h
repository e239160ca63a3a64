/* background_workers.h -- for unit suites that need the server's background workers. The
 * workers are threads that live as long as the process, so the server's defaults, its shared
 * objects and the workers are set up once per test program, whichever suite comes first. */
#ifndef KELVO_TESTS_BACKGROUND_WORKERS_H
#define KELVO_TESTS_BACKGROUND_WORKERS_H

#include "bio.h"
#include "kelvo.h"

inline void startBackgroundWorkersOnce() {
    static bool started = false;
    if (started) return;
    started = true;
    zmalloc_enable_thread_safeness();
    initServerConfig();
    createSharedObjects();
    bioInit();
}

#endif
