/* zmalloc.h -- the accounting allocator: every byte the server allocates is counted.
 *
 * Each live block contributes its accounted size to `used_memory`: the usable size the
 * platform allocator reports for the block, raised to a multiple of 8. A free subtracts the
 * figure measured again from the block, so the total is exact whatever size the caller asked
 * for. Allocation failure calls the out-of-memory handler, which by default (and in the
 * server) ends the process: the functions below never return null with those handlers. A
 * request for zero bytes (zrealloc included) yields a live block of at least one byte.
 * The allocator behind zmalloc is chosen at build time (the C library's, jemalloc or
 * mimalloc); it does not change what callers see beyond the accounted sizes.
 * Global operator new/delete route here too, so C++ allocations are counted as well.
 * Thread safety: with zmalloc_enable_thread_safeness() the counter is updated atomically, so
 * background threads may allocate and free; the handler and the other settings are for the
 * main thread. */
#ifndef KELVO_ZMALLOC_H
#define KELVO_ZMALLOC_H

#include <cstddef>

[[nodiscard]] void *zmalloc(size_t size);
[[nodiscard]] void *zcalloc(size_t size);
/* A null ptr acts as zmalloc. The block may move: use the returned pointer. */
[[nodiscard]] void *zrealloc(void *ptr, size_t size);
/* As zrealloc, but a failure returns null with the block left as it was, instead of calling
 * the out-of-memory handler: for callers that can refuse a request (the script engine). */
[[nodiscard]] void *ztryrealloc(void *ptr, size_t size);
void zfree(void *ptr); /* null is ignored */
[[nodiscard]] char *zstrdup(const char *s);
void zlibc_free(void *ptr); /* frees a block the C library allocated directly */

size_t zmalloc_used_memory();
void zmalloc_enable_thread_safeness();
void zmalloc_set_oom_handler(void (*oom_handler)(size_t));
/* Accounted size of a live block from this allocator (usable size rounded up to 8). */
size_t zmalloc_size(const void *ptr);
/* Accounted size of the block behind an sds handle, header included. */
size_t zmalloc_size_sds(const char *s);

size_t zmalloc_get_rss(); /* resident set size in bytes, 0 if unknown */
float zmalloc_get_fragmentation_ratio();
size_t zmalloc_get_private_dirty(); /* bytes; 0 if the platform does not say */

/* Name of the allocator behind zmalloc, as INFO and --version report it: "libc", or the
 * library and its version, such as "jemalloc-5.3.0" or "mimalloc-2.0.9". */
const char *zmalloc_lib_name();

#endif
