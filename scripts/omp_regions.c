/* Preloaded into a process (LD_PRELOAD), records every OpenMP parallel region
 * it runs: the outlined function GCC passes to GOMP_parallel, how often it ran
 * and the largest team it got. At exit a process that ran a region writes one
 * line per region into a file of its own, named after its process id, in the
 * folder named by OMP_REGIONS_DIR: object file, offset of the function in it,
 * runs, largest team. Every process of a command (CTest and the test processes
 * it starts side by side) thus adds its records without mixing lines with
 * another's; scripts/parallel_regions.py builds this file, runs the command
 * and merges the records.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern int omp_get_num_threads(void);
extern int omp_get_thread_num(void);

typedef void (*region_fn)(void *);
typedef void (*gomp_parallel_fn)(region_fn, void *, unsigned, unsigned);

enum { max_regions = 4096 };
static struct {
    region_fn fn;
    unsigned long runs;
    int team;
} regions[max_regions];
static int n_regions;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void record(region_fn fn, int team) {
    pthread_mutex_lock(&lock);
    int i = 0;
    while (i < n_regions && regions[i].fn != fn) ++i;
    if (i == n_regions && n_regions < max_regions) regions[n_regions++].fn = fn;
    if (i < n_regions) {
        ++regions[i].runs;
        if (team > regions[i].team) regions[i].team = team;
    }
    pthread_mutex_unlock(&lock);
}

struct call {
    region_fn fn;
    void *data;
};

/* Runs on every thread of the team: the first one records the team. */
static void trampoline(void *p) {
    const struct call *c = p;
    if (omp_get_thread_num() == 0) record(c->fn, omp_get_num_threads());
    c->fn(c->data);
}

void GOMP_parallel(region_fn fn, void *data, unsigned num_threads, unsigned flags) {
    static gomp_parallel_fn real;
    if (!real) real = (gomp_parallel_fn)dlsym(RTLD_NEXT, "GOMP_parallel");
    struct call c = {fn, data};
    real(trampoline, &c, num_threads, flags);
}

__attribute__((destructor)) static void write_log(void) {
    const char *dir = getenv("OMP_REGIONS_DIR");
    if (!dir || n_regions == 0) return;
    char path[4096];
    if (snprintf(path, sizeof path, "%s/regions.%ld", dir, (long)getpid()) >= (int)sizeof path) return;
    /* Appending: a process id used again by a later process adds its lines. */
    FILE *f = fopen(path, "a");
    if (!f) return;
    for (int i = 0; i < n_regions; ++i) {
        Dl_info info;
        if (!dladdr((void *)regions[i].fn, &info) || !info.dli_fname) continue;
        fprintf(f, "%s %lx %lu %d\n", info.dli_fname,
                (unsigned long)((char *)regions[i].fn - (char *)info.dli_fbase), regions[i].runs, regions[i].team);
    }
    fclose(f);
}
