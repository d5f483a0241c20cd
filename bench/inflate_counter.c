/* Preloaded into a benchmark's interpreter (LD_PRELOAD): counts the BGZF
 * blocks that libhts inflates (through libdeflate, or zlib when built without
 * it), for every caller in the process, threads included. Built with
 * COUNT_INDEXES it also counts the indexes loaded and alive; that build sends
 * every caller to the system's libhts, so it is for processes that hold no
 * other htslib (pysam bundles one). Linked against libdeflate, zlib and libhts,
 * so that the next definition of each wrapped function is found. The
 * benchmark reads the counters through ctypes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>

static atomic_long inflations;
static atomic_long index_loads;
static atomic_long indexes_alive;
static atomic_long most_indexes_alive;
/* An index load calls others of its family inside libhts: only the outermost counts. */
#ifdef COUNT_INDEXES
static _Thread_local int loading;
#endif

long bench_inflations(void) { return atomic_load(&inflations); }
long bench_index_loads(void) { return atomic_load(&index_loads); }
long bench_indexes_alive(void) { return atomic_load(&indexes_alive); }
/* The most indexes alive at once since the last call; starts again from those alive now. */
long bench_most_indexes_alive(void) {
    return atomic_exchange(&most_indexes_alive, atomic_load(&indexes_alive));
}

int libdeflate_deflate_decompress(void *decompressor, const void *in, size_t in_size, void *out, size_t out_size,
                                  size_t *actual) {
    static int (*real)(void *, const void *, size_t, void *, size_t, size_t *);
    if (!real) *(void **)&real = dlsym(RTLD_NEXT, "libdeflate_deflate_decompress");
    int result = real(decompressor, in, in_size, out, out_size, actual);
    if (!actual || *actual > 0) atomic_fetch_add(&inflations, 1); /* not the empty end-of-file block */
    return result;
}

int inflate(void *stream, int flush) {
    static int (*real)(void *, int);
    if (!real) *(void **)&real = dlsym(RTLD_NEXT, "inflate");
    atomic_fetch_add(&inflations, 1);
    return real(stream, flush);
}

#ifdef COUNT_INDEXES
static void loaded(void *index) {
    if (!index) return;
    atomic_fetch_add(&index_loads, 1);
    long alive = atomic_fetch_add(&indexes_alive, 1) + 1;
    long most = atomic_load(&most_indexes_alive);
    while (alive > most && !atomic_compare_exchange_weak(&most_indexes_alive, &most, alive)) {
    }
}

#define WRAP_LOAD(name, params, args)                          \
    void *name params {                                        \
        static void *(*real) params;                           \
        if (!real) *(void **)&real = dlsym(RTLD_NEXT, #name);  \
        if (loading) return real args;                                        \
        loading = 1;                                                          \
        void *index = real args;                                              \
        loading = 0;                                                          \
        loaded(index);                                                        \
        return index;                                                         \
    }

WRAP_LOAD(sam_index_load, (void *fp, const char *fn), (fp, fn))
WRAP_LOAD(sam_index_load2, (void *fp, const char *fn, const char *fnidx), (fp, fn, fnidx))
WRAP_LOAD(sam_index_load3, (void *fp, const char *fn, const char *fnidx, int flags), (fp, fn, fnidx, flags))
WRAP_LOAD(hts_idx_load, (const char *fn, int fmt), (fn, fmt))
WRAP_LOAD(hts_idx_load2, (const char *fn, const char *fnidx), (fn, fnidx))
WRAP_LOAD(hts_idx_load3, (const char *fn, const char *fnidx, int fmt, int flags), (fn, fnidx, fmt, flags))

void hts_idx_destroy(void *index) {
    static void (*real)(void *);
    if (!real) *(void **)&real = dlsym(RTLD_NEXT, "hts_idx_destroy");
    if (index) atomic_fetch_sub(&indexes_alive, 1);
    real(index);
}
#endif
