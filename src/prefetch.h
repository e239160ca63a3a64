/* The look-ahead prefetch: before pipelined requests run, the keys they name (and the member a
 * request names in the collection its key holds) are pulled into the cache together, so that
 * their misses overlap instead of stalling each command in turn. Nothing here changes data:
 * every function is a cache hint, and a wrong guess costs only time. */
#pragma once

#include <cstddef>
#include <string_view>

struct kelvoClient;
struct kelvoDb;

/* Where a command names its keys, in the command table's terms: the arguments firstkey,
 * firstkey + keystep, ... up to lastkey (negative: counted from the end, -1 the last).
 * firstkey 0: no keys. */
struct prefetchKeySpec {
    int firstkey = 0;
    int lastkey = 0;
    int keystep = 0;
};
/* Gives the key positions of the command named name (as sent: any case); ctx is the caller's. */
using prefetchKeySpecProc = prefetchKeySpec (*)(std::string_view name, void *ctx);

/* One key a coming request will look up and, in the collection it may hold, the two arguments
 * after it (a field, a member, a score: views without data when absent). */
struct dbPrefetchItem {
    std::string_view key;
    std::string_view members[2];
};

/* Looks ahead over the complete multibulk requests at the start of buf, at most max of them,
 * and fills items (caller storage, at most max) with the keys they name, at the positions spec
 * gives. Nothing is parsed for real and nothing is allocated: anything unusual (an inline
 * request, a malformed or incomplete one, a big argument) ends the look-ahead, and the parser
 * proper deals with it. A request whose keys do not all fit ends it too, unless it is the
 * first, which then keeps the keys that fit. Returns the number of requests passed over;
 * *nitems items are filled, pointing into buf. */
size_t prefetchScanRequests(std::string_view buf, prefetchKeySpecProc spec, void *ctx,
                            dbPrefetchItem *items, size_t max, size_t *nitems);

/* For the request loop of one client: prefetches the keys of the window of requests at the
 * head of its unparsed input. Returns how many requests the window spans (0 when there is no
 * pipeline to speak of). */
size_t prefetchPipelineWindow(kelvoClient *c);

/* For the loop over clients with pending reads: prefetches the keys of the next queued clients'
 * first requests, from slot from on, in one batch of one database, and leaves in each client's
 * prefetched count how many of its requests were covered. Returns the slot after the last
 * client looked at. */
unsigned long prefetchPendingReads(unsigned long from);
