// Processor count and pinning a thread to one processor.
#pragma once

#include <pthread.h>

// Number of processors online, at least 1.
int cpu_count(void);

// Pins the thread (0 = the calling thread) to the single processor `core`.
// A negative core returns 0 and changes nothing; a core at or above cpu_count() (or beyond the
// 1024-processor set) returns EINVAL (22) and changes nothing. Otherwise returns the result of the
// system call: 0 on success, else an error number.
int cpu_set(pthread_t thread, int core);
