// A preload library (LD_PRELOAD) for tests of programs run as processes: registering one
// listening socket with epoll (EPOLL_CTL_ADD) fails with ENOSPC, as the kernel refuses it at
// "fs.epoll.max_user_watches". The environment variable EPOLL_SHIM_FAIL_LISTENER names the
// listener: a TCP port number, or the path a unix socket is bound to as the program gave it.
// Every other call is the C library's.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

static int refused(int fd) {
    const char *want = getenv("EPOLL_SHIM_FAIL_LISTENER");
    if (!want || !*want) return 0;
    int listening = 0;
    socklen_t n = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || !listening) return 0;
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getsockname(fd, (struct sockaddr *)&ss, &sl) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(((struct sockaddr_in *)&ss)->sin_port) == atoi(want);
    if (ss.ss_family == AF_UNIX) return strcmp(((struct sockaddr_un *)&ss)->sun_path, want) == 0;
    return 0;
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) {
    int (*real)(int, int, int, struct epoll_event *) =
        (int (*)(int, int, int, struct epoll_event *))dlsym(RTLD_NEXT, "epoll_ctl");
    if ((op == EPOLL_CTL_ADD && refused(fd)) || !real) {
        errno = ENOSPC;
        return -1;
    }
    return real(epfd, op, fd, event);
}
