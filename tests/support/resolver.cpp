/*
 * Hides the machine's resolver file from a program behind a bind mount, in steps that stop at the
 * first failing system call and return its errno.
 */
#include "resolver.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int test_private_resolver(const char *file) {
    if (unshare(CLONE_NEWNS) != 0) return errno;
    // Mounts made here stay here.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    struct stat st;
    if (stat("/etc/resolv.conf", &st) != 0) return errno == ENOENT ? 0 : errno;
    if (mount(file, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return errno;
    return 0;
}

void test_private_resolver_or_exit(const char *file) {
    int e = test_private_resolver(file);
    if (!e) return;
    fprintf(stderr, "cannot give the program a private /etc/resolv.conf: %s\n", strerror(e));
    // _exit skips the atexit handlers and stdio buffers inherited from the parent.
    _exit(125);
}
