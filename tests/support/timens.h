// Time namespaces for tests of what a program does right after boot, whatever this machine's
// uptime.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

// The processes this one starts from now on see a monotonic clock that reads about reads_s
// seconds, as on a machine booted a moment ago: they run in a new time namespace (this process
// stays in its own). "" when that holds, also when this machine's clock reads no more than that
// already; else why not (the kernel has no time namespaces, say).
inline std::string timens_fresh_boot(int64_t reads_s) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t back = (int64_t)now.tv_sec - reads_s;
    if (back <= 0) return "";
    if (unshare(CLONE_NEWTIME) != 0) return std::string("no time namespace: ") + strerror(errno);
    std::string line = "monotonic " + std::to_string(-back) + " 0\n";
    int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    bool set = fd >= 0 && write(fd, line.data(), line.size()) == (ssize_t)line.size();
    int err = errno;
    if (fd >= 0) close(fd);
    return set ? "" : std::string("time namespace offsets: ") + strerror(err);
}
