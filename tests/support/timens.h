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

// The processes this one starts from now on see the monotonic clock the programs read
// (CLOCK_MONOTONIC_RAW: ns_clock, time_clock) at about reads_s seconds, as on a machine booted a
// moment ago: they run in a new time namespace (this process stays in its own). "" when that
// holds, also when this machine's clock reads no more than that already; else why not (the kernel
// has no time namespaces, say).
//
// The namespace moves every monotonic clock by the same offset, and none of them may read below 0
// in it: where CLOCK_MONOTONIC lags the raw clock by more than that allows, it is kept at a second
// and the raw clock reads the difference beyond reads_s.
inline std::string timens_fresh_boot(int64_t reads_s) {
    const int64_t second = 1000000000;
    struct timespec raw, mono;
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    int64_t back = (int64_t)raw.tv_sec * second + raw.tv_nsec - reads_s * second;
    int64_t most = (int64_t)mono.tv_sec * second + mono.tv_nsec - second;
    if (back > most) back = most;
    if (back <= 0) return "";
    if (unshare(CLONE_NEWTIME) != 0) return std::string("no time namespace: ") + strerror(errno);
    // The offset -back as whole seconds (rounded down) and the nanoseconds above them.
    int64_t sec = -(back + second - 1) / second;
    int64_t nsec = sec * -second - back;
    std::string line = "monotonic " + std::to_string(sec) + " " + std::to_string(nsec) + "\n";
    int fd = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    bool set = fd >= 0 && write(fd, line.data(), line.size()) == (ssize_t)line.size();
    int err = errno;
    if (fd >= 0) close(fd);
    return set ? "" : std::string("time namespace offsets: ") + strerror(err);
}
