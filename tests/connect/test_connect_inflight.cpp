// The cloud connection service as a process, with the cloud server (played by the test) sending a
// burst of calls far beyond what one caller may have in flight, relayed to a core that takes none
// of them: stopped (it reads and writes nothing, as a stopped process), or deaf (it reads nothing
// but keeps pinging, so its link stays up). The service stops reading the cloud while the calls
// it holds for it are over the bound, so its resident memory rises by a bounded amount; every
// call is answered exactly once; a local client's calls, to the service itself and to another
// sibling, are answered meanwhile.
#include "burst.h"
#include "test_connect.h"

class CnInFlight : public ::testing::TestWithParam<const char *> {};

TEST_P(CnInFlight, BurstToACoreThatTakesNothingHoldsBoundedMemoryAndIsAnsweredOnce) {
    const std::string mode = GetParam();
    gw_asan_no_quarantine();
    CnTree k;
    CnOptions o;
    o.link_timeout = 1000;
    k.prepare(o);
    ASSERT_TRUE(k.start()) << gw_read(k.path("stdout.txt")) << k.log();
    GwClient local;
    ASSERT_TRUE(k.client(&local));
    ASSERT_EQ(CnJson(cn_call(local, "w", "ping")).text("result"), "true");
    pid_t pid = k.cn->pid;
    long base = gw_rss_anon_kb(pid), peak = base;
    FakeEndpoint *core = k.fakes["core"];
    k.net.with([&] { (mode == "stopped" ? core->stopped : core->deaf) = true; });

    // The cloud server queues the calls a MiB at a time as its socket takes them, and tallies
    // the answers; the local client calls the service and exec now and then.
    const int calls = burst_calls();
    int queued = 0;
    size_t seen = 0;
    BurstTally tally;
    int64_t slowest = 0, probes = 0, next_probe = 0;
    const int64_t started = burst_now_ms();
    int64_t deadline = started + 240000;
    while (tally.total < calls && burst_now_ms() < deadline) {
        k.net.with([&] {
            FakeConn *c = k.cloud->latest();
            while (c && queued < calls && c->out.size() < (1u << 20))
                c->out += ws_frame(1, burst_call(queued++, "set"), true, false);
            for (; seen < k.cloud->messages.size(); seen++) tally.add(k.cloud->messages[seen]);
        });
        peak = std::max(peak, gw_rss_anon_kb(pid));
        if (burst_now_ms() >= next_probe) {
            std::string id = "p" + std::to_string(probes);
            int64_t t0 = burst_now_ms();
            std::string a = cn_call(local, id, probes % 2 ? "exec" : "ping", probes % 2 ? "{\"command\":\"x\"}" : "");
            int64_t took = burst_now_ms() - t0;
            EXPECT_FALSE(CnJson(a).has("error")) << a;
            EXPECT_TRUE(CnJson(a).has("result")) << "no answer to " << id;
            slowest = std::max(slowest, took);
            probes++;
            next_probe = burst_now_ms() + 200;
        }
        usleep(2000);
    }
    const int64_t took = burst_now_ms() - started;
    printf("%s core: resident %ld KiB at rest, %ld KiB at most (+%ld KiB) for %d calls of %zu bytes; answers %s; "
           "%lld local calls in %lld ms, the slowest %lld ms\n",
           mode.c_str(), base, peak, peak - base, calls, kBurstCall, tally.codes_text().c_str(), (long long)probes,
           (long long)took, (long long)slowest);
    expect_burst_held(tally, calls, queued, peak - base, probes, slowest, took);

    // The core back: the cloud's calls reach it again.
    k.net.with([&] { core->stopped = core->deaf = false; });
    EXPECT_TRUE(gw_wait_for(
        [&] { return CnJson(k.scall("again-" + std::to_string(burst_now_ms()), "status", "{}", 2000)).has("result"); },
        20000))
        << k.log().substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Core, CnInFlight, ::testing::Values("stopped", "deaf"));
