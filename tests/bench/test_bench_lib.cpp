// The benchmark scripts' free_port (bench/bench_lib.sh) under ephemeral port ranges that leave
// room below, above, or only far below: each run in a network namespace of its own, whose range
// is set there, so that the machine's own range and ports are left alone.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gwtree.h"

#ifndef BACKEND_SOURCE_DIR
#define BACKEND_SOURCE_DIR "."
#endif

TEST(BenchLib, FreePortsLieOutsideTheEphemeralRange) {
    if (gw_run("unshare --net true 2>/dev/null && echo ok") != "ok\n") GTEST_SKIP() << "no network namespace";
    const struct {
        const char *range;
        int first, last;  // where the ports must lie
        const char *why;
    } cases[] = {
        {"32768 60999", 20000, 32767, "the kernel's default: below"},
        {"21001 60999", 20000, 21000, "a thousand ports below"},
        {"21000 60999", 61000, 65535, "no room below: above"},
        {"10000 60999", 61000, 65535, "no room below: above"},
        {"1024 64535", 64536, 65535, "a thousand ports above"},
        {"10000 65000", 1024, 9999, "no room on either side above 20000: below from 1024"},
        {"1024 65535", 1024, 65535, "no room at all: anywhere"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.range) + ", " + tc.why);
        std::string out = gw_run(std::string("unshare --net bash -c 'echo \"") + tc.range +
                                 "\" > /proc/sys/net/ipv4/ip_local_port_range && ip link set lo up && "
                                 "set -euo pipefail && . " BACKEND_SOURCE_DIR "/bench/bench_lib.sh && "
                                 "for i in $(seq 1 40); do free_port; done' 2>&1");
        std::istringstream lines(out);
        std::vector<int> ports;
        for (int p; lines >> p;) ports.push_back(p);
        ASSERT_EQ(ports.size(), 40u) << out;
        std::vector<int> outside;
        for (int p : ports)
            if (p < tc.first || p > tc.last) outside.push_back(p);
        EXPECT_EQ(outside, std::vector<int>{}) << "ports not in " << tc.first << "-" << tc.last;
    }
}
