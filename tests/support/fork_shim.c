// A preload library (LD_PRELOAD) for tests of programs run as processes: while the file named by
// the environment variable FORK_SHIM_FAIL_WHILE exists, every way of making a process (fork,
// vfork, _Fork, clone, posix_spawn, posix_spawnp) fails with EAGAIN, as on a system that is out
// of processes or memory. Without the variable, or while the file is absent, the calls are the C
// library's.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

static int failing(void) {
    const char *path = getenv("FORK_SHIM_FAIL_WHILE");
    return path && *path && access(path, F_OK) == 0;
}

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

pid_t fork(void) {
    pid_t (*real)(void) = (pid_t(*)(void))next("fork");
    if (failing() || !real) {
        errno = EAGAIN;
        return -1;
    }
    return real();
}

pid_t _Fork(void) {
    pid_t (*real)(void) = (pid_t(*)(void))next("_Fork");
    if (failing() || !real) {
        errno = EAGAIN;
        return -1;
    }
    return real();
}

// A vfork cannot return through a wrapper's frame: it is a fork here, which it may always be.
pid_t vfork(void) { return fork(); }

int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) {
    int (*real)(int (*)(void *), void *, int, void *, ...) =
        (int (*)(int (*)(void *), void *, int, void *, ...))next("clone");
    if (failing() || !real) {
        errno = EAGAIN;
        return -1;
    }
    va_list ap;
    va_start(ap, arg);
    pid_t *ptid = va_arg(ap, pid_t *);
    void *tls = va_arg(ap, void *);
    pid_t *ctid = va_arg(ap, pid_t *);
    va_end(ap);
    return real(fn, stack, flags, arg, ptid, tls, ctid);
}

typedef int spawn_fn(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                     char *const[], char *const[]);

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions, const posix_spawnattr_t *attr,
                char *const argv[], char *const envp[]) {
    spawn_fn *real = (spawn_fn *)next("posix_spawn");
    if (failing() || !real) return EAGAIN;
    return real(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions, const posix_spawnattr_t *attr,
                 char *const argv[], char *const envp[]) {
    spawn_fn *real = (spawn_fn *)next("posix_spawnp");
    if (failing() || !real) return EAGAIN;
    return real(pid, file, actions, attr, argv, envp);
}
