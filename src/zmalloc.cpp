/* zmalloc.cpp -- accounting allocator over the allocator chosen at build time.
 *
 * The build selects one backend (KELVO_MALLOC_JEMALLOC, KELVO_MALLOC_MIMALLOC, or neither for
 * the C library's). Each backend supplies the same five primitives below, through its own API,
 * so the usable size is that of the allocator that owns the block. jemalloc and mimalloc from
 * the system packages also take over the process's malloc/free, so blocks the C library
 * hands out (strdup, backtrace_symbols ...) come from the same allocator and zlibc_free's
 * plain free() stays correct with every backend. */
#include "zmalloc.h"

#include "sds.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#define ZMALLOC_STR_(x) #x
#define ZMALLOC_STR(x) ZMALLOC_STR_(x)

#if defined(KELVO_MALLOC_JEMALLOC)
#include <jemalloc/jemalloc.h>

#define ZMALLOC_LIB                                                                                \
    "jemalloc-" ZMALLOC_STR(JEMALLOC_VERSION_MAJOR) "." ZMALLOC_STR(                               \
        JEMALLOC_VERSION_MINOR) "." ZMALLOC_STR(JEMALLOC_VERSION_BUGFIX)

/* The system package builds jemalloc without a symbol prefix: malloc, calloc, realloc, free
 * and malloc_usable_size below are jemalloc's (declared by its header), and they take its
 * fastest paths: measured faster than mallocx and sdallocx. */
static inline void *backendMalloc(size_t size) {
    return malloc(size);
}
static inline void *backendCalloc(size_t size) {
    return calloc(1, size);
}
static inline void *backendRealloc(void *ptr, size_t size) {
    return realloc(ptr, size);
}
static inline size_t backendUsableSize(const void *ptr) {
    return malloc_usable_size(const_cast<void *>(ptr));
}
static inline void backendFree(void *ptr) {
    free(ptr);
}

#elif defined(KELVO_MALLOC_MIMALLOC)
#include <mimalloc.h>

/* The header gives the version as one number, major * 100 + minor * 10 + patch. */
struct zmallocLibName {
    char text[32];
};
static constexpr zmallocLibName zmallocMimallocName(int version) {
    zmallocLibName n{};
    const char prefix[] = "mimalloc-";
    size_t len = 0;
    for (size_t i = 0; prefix[i] != '\0'; i++)
        n.text[len++] = prefix[i];
    const int parts[3] = {version / 100, version % 100 / 10, version % 10};
    for (int i = 0; i < 3; i++) {
        if (i > 0) n.text[len++] = '.';
        int v = parts[i];
        char digits[12];
        int nd = 0;
        do {
            digits[nd++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0);
        while (nd > 0)
            n.text[len++] = digits[--nd];
    }
    return n;
}
static_assert(std::string_view(zmallocMimallocName(209).text) == "mimalloc-2.0.9");
static_assert(std::string_view(zmallocMimallocName(1012).text) == "mimalloc-10.1.2");
static constexpr zmallocLibName kMimallocName = zmallocMimallocName(MI_MALLOC_VERSION);
#define ZMALLOC_LIB (kMimallocName.text)

static inline void *backendMalloc(size_t size) {
    return mi_malloc(size);
}
static inline void *backendCalloc(size_t size) {
    return mi_zalloc(size);
}
static inline void *backendRealloc(void *ptr, size_t size) {
    return mi_realloc(ptr, size);
}
static inline size_t backendUsableSize(const void *ptr) {
    return mi_usable_size(ptr);
}
static inline void backendFree(void *ptr) {
    mi_free(ptr);
}

#else
#include <malloc.h>

#define ZMALLOC_LIB "libc"

static inline void *backendMalloc(size_t size) {
    return malloc(size);
}
static inline void *backendCalloc(size_t size) {
    return calloc(1, size);
}
static inline void *backendRealloc(void *ptr, size_t size) {
    return realloc(ptr, size);
}
static inline size_t backendUsableSize(const void *ptr) {
    return malloc_usable_size(const_cast<void *>(ptr));
}
static inline void backendFree(void *ptr) {
    free(ptr);
}
#endif

static size_t used_memory = 0;
static int zmalloc_thread_safe = 0;

static void zmalloc_default_oom(size_t size) {
    fprintf(stderr, "zmalloc: Out of memory trying to allocate %zu bytes\n", size);
    fflush(stderr);
    abort();
}

static void (*zmalloc_oom_handler)(size_t) = zmalloc_default_oom;

static inline size_t roundTo8(size_t n) {
    return (n + 7) & ~static_cast<size_t>(7);
}
static inline size_t accountedSize(const void *ptr) {
    return roundTo8(backendUsableSize(ptr));
}

static inline void updateStatAlloc(size_t n) {
    if (zmalloc_thread_safe)
        __atomic_add_fetch(&used_memory, n, __ATOMIC_RELAXED);
    else
        used_memory += n;
}

static inline void updateStatFree(size_t n) {
    if (zmalloc_thread_safe)
        __atomic_sub_fetch(&used_memory, n, __ATOMIC_RELAXED);
    else
        used_memory -= n;
}

/* A request for zero bytes gets a one-byte block: the result is always a live block that
 * zfree accepts, and realloc(ptr, 0) never frees behind the caller's back (the C library's
 * would free the block and return null, which reads as an allocation failure). */
static inline size_t nonZero(size_t size) {
    return size ? size : 1;
}

void *zmalloc(size_t size) {
    void *ptr = backendMalloc(nonZero(size));
    if (!ptr) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    updateStatAlloc(accountedSize(ptr));
    return ptr;
}

void *zcalloc(size_t size) {
    void *ptr = backendCalloc(nonZero(size));
    if (!ptr) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    updateStatAlloc(accountedSize(ptr));
    return ptr;
}

void *zrealloc(void *ptr, size_t size) {
    if (ptr == nullptr) return zmalloc(size);
    size_t oldsize = accountedSize(ptr);
    void *newptr = backendRealloc(ptr, nonZero(size));
    if (!newptr) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    updateStatFree(oldsize);
    updateStatAlloc(accountedSize(newptr));
    return newptr;
}

void *ztryrealloc(void *ptr, size_t size) {
    size_t oldsize = ptr ? accountedSize(ptr) : 0;
    void *newptr = ptr ? backendRealloc(ptr, nonZero(size)) : backendMalloc(nonZero(size));
    if (!newptr) return nullptr;
    updateStatFree(oldsize);
    updateStatAlloc(accountedSize(newptr));
    return newptr;
}

void zfree(void *ptr) {
    if (ptr == nullptr) return;
    updateStatFree(accountedSize(ptr));
    backendFree(ptr);
}

char *zstrdup(const char *s) {
    size_t l = strlen(s) + 1;
    char *p = static_cast<char *>(zmalloc(l));
    memcpy(p, s, l);
    return p;
}

void zlibc_free(void *ptr) {
    free(ptr);
}

size_t zmalloc_used_memory() {
    if (zmalloc_thread_safe) return __atomic_load_n(&used_memory, __ATOMIC_RELAXED);
    return used_memory;
}

void zmalloc_enable_thread_safeness() {
    zmalloc_thread_safe = 1;
}

void zmalloc_set_oom_handler(void (*oom_handler)(size_t)) {
    zmalloc_oom_handler = oom_handler;
}

size_t zmalloc_size(const void *ptr) {
    return accountedSize(ptr);
}

/* An sds handle points just past its header of two 32-bit counts. */
size_t zmalloc_size_sds(const char *s) {
    return accountedSize(s - sdsHdrSize(s)); /* the block starts at the header */
}

size_t zmalloc_get_rss() {
    /* Field 24 of /proc/self/stat is the resident set size in pages. */
    FILE *fp = fopen("/proc/self/stat", "r");
    if (!fp) return 0;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf) - 1, fp);
    fclose(fp);
    buf[n] = '\0';
    /* The command name (field 2) may hold spaces; count fields after its closing ')'. */
    char *p = strrchr(buf, ')');
    if (!p) return 0;
    int field = 2;
    while (*p && field < 24) {
        if (*p == ' ') field++;
        p++;
    }
    if (field != 24) return 0;
    long long pages = strtoll(p, nullptr, 10);
    long pagesize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pagesize > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(pagesize)
                                     : 0;
}

float zmalloc_get_fragmentation_ratio() {
    size_t used = zmalloc_used_memory();
    if (used == 0) return 0;
    return static_cast<float>(zmalloc_get_rss()) / static_cast<float>(used);
}

size_t zmalloc_get_private_dirty() {
    FILE *fp = fopen("/proc/self/smaps", "r");
    if (!fp) return 0;
    char line[1024];
    size_t total = 0;
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (strncmp(line, "Private_Dirty:", 14) == 0) {
            total += strtoull(line + 14, nullptr, 10) * 1024; /* the figure is in kB */
        }
    }
    fclose(fp);
    return total;
}

const char *zmalloc_lib_name() {
    return ZMALLOC_LIB;
}

/* Every C++ allocation is accounted too. zmalloc never returns null (its handler ends the
 * process), so the throwing forms never throw; alignment beyond malloc's is not supported. */
void *operator new(size_t size) {
    return zmalloc(size);
}
void *operator new[](size_t size) {
    return zmalloc(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return zmalloc(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return zmalloc(size);
}
void operator delete(void *ptr) noexcept {
    zfree(ptr);
}
void operator delete[](void *ptr) noexcept {
    zfree(ptr);
}
void operator delete(void *ptr, size_t) noexcept {
    zfree(ptr);
}
void operator delete[](void *ptr, size_t) noexcept {
    zfree(ptr);
}
void operator delete(void *ptr, const std::nothrow_t &) noexcept {
    zfree(ptr);
}
void operator delete[](void *ptr, const std::nothrow_t &) noexcept {
    zfree(ptr);
}
