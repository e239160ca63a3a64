/* fatal.cpp -- the handler behind kelvoAssertFailed(). */
#include "fatal.h"

#include <cstdio>
#include <cstdlib>

// Keeps one process-wide handler pointer, starting at the default that prints to standard error,
// and calls through it before aborting.
static void defaultAssertHandler(const char *estr, const char *file, int line) {
    fprintf(stderr, "=== ASSERTION FAILED ===\n==> %s:%d '%s' is not true\n", file, line, estr);
    fflush(stderr);
}

static kelvoAssertHandler assertHandler = defaultAssertHandler;

kelvoAssertHandler kelvoSetAssertHandler(kelvoAssertHandler handler) {
    kelvoAssertHandler old = assertHandler;
    // Null selects the default, so assertHandler stays non-null and kelvoAssertFailed can call it
    // without a check.
    assertHandler = handler ? handler : defaultAssertHandler;
    return old;
}

void kelvoAssertFailed(const char *estr, const char *file, int line) {
    assertHandler(estr, file, line);
    abort(); /* a handler that returns still stops the process */
}
