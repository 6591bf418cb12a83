// The setup service as a process, with a logged-in browser sending a burst of "set_var" calls far
// beyond what one caller may have in flight, relayed to a core that is stopped (SIGSTOP): the
// service stops reading the browser while the calls it holds for it are over the bound, so its
// resident memory rises by a bounded amount; every call is answered exactly once; another browser's
// calls, to the service itself and to another sibling, are answered meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include "burst.h"
#include "test_keystead.h"

namespace {

// Sends the process SIGCONT when it goes: a failed assertion never leaves a sibling stopped.
struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
    ~Stopped() { kill(pid, SIGCONT); }
};

}  // namespace

TEST(KsInFlight, BurstToAStoppedCoreHoldsBoundedMemoryAndIsAnsweredOnce) {
    gw_asan_no_quarantine();
    KsTree k;
    KsOptions o;
    o.link_timeout = 1000;
    o.api_log = false;
    k.prepare(o);
    ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
    GwClient browser, other;
    ASSERT_TRUE(k.ws(&browser, k.hash));
    ASSERT_TRUE(k.ws(&other, k.hash));
    ASSERT_EQ(KsJson(ks_call(browser, "v0", "version")).num("result/number"), 3079);
    pid_t pid = k.ks->pid;
    long base = gw_rss_anon_kb(pid), peak = base;
    int fd = browser.peer.fd.fd;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);

    const int calls = burst_calls();
    int queued = 0;
    std::string out, in = browser.peer.buf;
    BurstTally tally;
    int64_t slowest = 0, probes = 0, next_probe = 0;
    const int64_t started = burst_now_ms();
    {
        Stopped stopped(k.fakes["core"]->pid);
        int64_t deadline = started + 240000;
        while (tally.total < calls && burst_now_ms() < deadline) {
            while (queued < calls && out.size() < (1u << 20)) out += ws_frame(1, burst_call(queued++, "set_var"));
            ssize_t n = out.empty() ? 0 : send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (n > 0) out.erase(0, (size_t)n);
            char buf[65536];
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, (size_t)n);
            ASSERT_FALSE(n == 0) << "the service closed the browser's connection";
            WsFrame f;
            while (ws_decode_frame(&in, &f) == 1) {
                if (f.opcode == 9) out += ws_frame(10, f.payload);
                if (f.opcode == 1) tally.add(f.payload);
            }
            peak = std::max(peak, gw_rss_anon_kb(pid));
            if (burst_now_ms() >= next_probe) {
                std::string id = "p" + std::to_string(probes);
                int64_t t0 = burst_now_ms();
                std::string a = ks_call(other, id, probes % 2 ? "supervisor_info" : "version");
                slowest = std::max(slowest, burst_now_ms() - t0);
                EXPECT_TRUE(KsJson(a).has("result")) << "no answer to " << id << ": " << a;
                probes++;
                next_probe = burst_now_ms() + 200;
            }
            pollfd p = {fd, (short)(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
            poll(&p, 1, 5);
        }
    }
    const int64_t took = burst_now_ms() - started;
    printf("resident %ld KiB at rest, %ld KiB at most (+%ld KiB) for %d calls of %zu bytes to a stopped core; "
           "answers %s; %lld calls of another browser in %lld ms, the slowest %lld ms\n",
           base, peak, peak - base, calls, kBurstCall, tally.codes_text().c_str(), (long long)probes, (long long)took,
           (long long)slowest);
    expect_burst_held(tally, calls, queued, peak - base, probes, slowest, took);

    // The core goes on: the browser's calls reach it again.
    EXPECT_TRUE(gw_wait_for(
        [&] {
            std::string id = "again-" + std::to_string(burst_now_ms());
            return KsJson(ks_call(other, id, "set_var", "{\"var\":\"x\"}", 2000)).str("result/role") == "core";
        },
        30000))
        << k.log().substr(0, 2000);
}
