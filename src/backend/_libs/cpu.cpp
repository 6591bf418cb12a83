/*
 * Reads the number of online processors from the system and uses it as the upper bound when
 * pinning a thread to one of them.
 */
#include "cpu.h"

#include <cerrno>
#include <sched.h>
#include <unistd.h>

int cpu_count(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which becomes 1 here.
    if (n < 1) return 1;
    if (n > 1 << 20) return 1 << 20;
    return static_cast<int>(n);
}

int cpu_set(pthread_t thread, int core) {
    if (core < 0) return 0;
    if (core >= cpu_count() || core >= CPU_SETSIZE) return EINVAL;
    cpu_set_t set;  // CPU_SETSIZE (1024) processors
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(core), &set);
    if (thread == 0) thread = pthread_self();
    return pthread_setaffinity_np(thread, sizeof(set), &set);
}
