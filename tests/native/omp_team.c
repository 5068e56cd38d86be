/* A library of another extension's kind, built by the system compiler with
 * -fopenmp: it shares the OpenMP runtime (GNU libgomp) of the module, so a
 * region it runs leaves that runtime's thread pool in the process, as any
 * such library would. The fork tests load it with ctypes.
 */
#include <omp.h>

/* Runs one parallel region of `threads` threads; returns how many ran it. */
int omp_team(int threads) {
    int ran = 0;
#pragma omp parallel num_threads(threads)
    {
#pragma omp atomic
        ++ran;
    }
    return ran;
}
