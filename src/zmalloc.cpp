/* zmalloc.cpp -- accounting allocator over the C library's malloc. */
#include "zmalloc.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

static size_t used_memory = 0;
static int zmalloc_thread_safe = 0;

static void zmalloc_default_oom(size_t size) {
    fprintf(stderr, "zmalloc: Out of memory trying to allocate %zu bytes\n", size);
    fflush(stderr);
    abort();
}

static void (*zmalloc_oom_handler)(size_t) = zmalloc_default_oom;

static inline size_t accountedSize(const void *ptr) {
    size_t n = malloc_usable_size(const_cast<void *>(ptr));
    return (n + 7) & ~static_cast<size_t>(7);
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

void *zmalloc(size_t size) {
    void *ptr = malloc(size);
    if (!ptr) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    updateStatAlloc(accountedSize(ptr));
    return ptr;
}

void *zcalloc(size_t size) {
    void *ptr = calloc(1, size);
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
    void *newptr = realloc(ptr, size);
    if (!newptr) {
        zmalloc_oom_handler(size);
        return nullptr;
    }
    updateStatFree(oldsize);
    updateStatAlloc(accountedSize(newptr));
    return newptr;
}

void zfree(void *ptr) {
    if (ptr == nullptr) return;
    updateStatFree(accountedSize(ptr));
    free(ptr);
}

char *zstrdup(const char *s) {
    size_t l = strlen(s) + 1;
    char *p = static_cast<char *>(zmalloc(l));
    memcpy(p, s, l);
    return p;
}

void zlibc_free(void *ptr) { free(ptr); }

size_t zmalloc_used_memory() {
    if (zmalloc_thread_safe) return __atomic_load_n(&used_memory, __ATOMIC_RELAXED);
    return used_memory;
}

void zmalloc_enable_thread_safeness() { zmalloc_thread_safe = 1; }

void zmalloc_set_oom_handler(void (*oom_handler)(size_t)) { zmalloc_oom_handler = oom_handler; }

size_t zmalloc_size(const void *ptr) { return accountedSize(ptr); }

/* An sds handle points just past its header of two 32-bit counts. */
size_t zmalloc_size_sds(const char *s) { return accountedSize(s - 2 * sizeof(unsigned int)); }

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
    return pages > 0 && pagesize > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(pagesize) : 0;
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

const char *zmalloc_lib_name() { return "libc"; }

/* Every C++ allocation is accounted too. zmalloc never returns null (its handler ends the
 * process), so the throwing forms never throw; alignment beyond malloc's is not supported. */
void *operator new(size_t size) { return zmalloc(size ? size : 1); }
void *operator new[](size_t size) { return zmalloc(size ? size : 1); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return zmalloc(size ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return zmalloc(size ? size : 1); }
void operator delete(void *ptr) noexcept { zfree(ptr); }
void operator delete[](void *ptr) noexcept { zfree(ptr); }
void operator delete(void *ptr, size_t) noexcept { zfree(ptr); }
void operator delete[](void *ptr, size_t) noexcept { zfree(ptr); }
void operator delete(void *ptr, const std::nothrow_t &) noexcept { zfree(ptr); }
void operator delete[](void *ptr, const std::nothrow_t &) noexcept { zfree(ptr); }
