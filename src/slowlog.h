/* slowlog.h -- the slow log: the most recent commands whose run took at least
 * `slowlog_log_slower_than` microseconds, newest first, at most `slowlog_max_len` of them.
 *
 * server.slowlog owns its entries (its free method frees one). An entry holds one reference
 * to each argument it keeps, or a new string of its own where it trims: at most
 * SLOWLOG_ENTRY_MAX_ARGC arguments and SLOWLOG_ENTRY_MAX_STRING bytes of each raw string,
 * so a huge command never pins huge memory. Ids increase from 0 for the life of the process
 * (SLOWLOG RESET does not reset them). Main thread only. */
#ifndef KELVO_SLOWLOG_H
#define KELVO_SLOWLOG_H

#include <ctime>

#include "kelvo.h"

constexpr int SLOWLOG_ENTRY_MAX_ARGC = 32;
constexpr int SLOWLOG_ENTRY_MAX_STRING = 128;

struct slowlogEntry {
    robj **argv;
    int argc;
    long long id;       /* unique, increasing */
    long long duration; /* microseconds */
    time_t time;        /* unix time in seconds when logged */
};

void slowlogInit(); /* the empty log; the next id is 0 */
/* Logs the command when duration (µs) reaches the threshold (never with a negative one),
 * then trims the log to slowlog_max_len whatever happened. argv is borrowed. */
void slowlogPushEntryIfNeeded(robj **argv, int argc, long long duration);
void slowlogReset(); /* drops every entry; ids continue */
void slowlogCommand(kelvoClient *c);

#endif
