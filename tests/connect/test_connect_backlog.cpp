// The cloud connection service as a process with a subscriber to "update" on its unix socket that
// does not keep up while core (played by the test) publishes fast: it is closed once its backlog
// passes the bound and its subscription at core ends, the service's resident memory stays within
// the bound and a margin, and a subscriber beside it gets every event in order.
#include "slow_subscriber.h"
#include "test_connect.h"

namespace {

bool subscribe(GwClient &c, const std::string &id) {
    std::string a = cn_call(c, "sub-" + id, "subscribe", "{\"event\":\"update\",\"id\":\"" + id + "\"}");
    return CnJson(a).text("result/events") == "[\"update\"]";
}

// The next n events of a subscriber that keeps up must be from .. from + n - 1.
bool next_in_order(GwClient &c, long from, int n) {
    for (int i = 0; i < n; i++) {
        std::string m = c.next_event("update", 20000);
        EXPECT_EQ(slow_number_of(m), from + i) << m.substr(0, 200);
        if (slow_number_of(m) != from + i) return false;
    }
    return true;
}

}  // namespace

TEST(CnBacklog, SlowUnixSubscriberToUpdateIsClosedAndItsRelayAtCoreEnds) {
    gw_asan_no_quarantine();
    CnTree k;
    CnOptions o;
    o.server = false;
    o.extra_config = "log_rpc=1\n";
    k.prepare(o);
    ASSERT_TRUE(k.start()) << gw_read(k.path("stdout.txt")) << k.log();
    FakeEndpoint *core = k.fakes["core"];
    GwClient fast, slowc;
    ASSERT_TRUE(k.client(&fast));
    ASSERT_TRUE(k.client(&slowc));
    ASSERT_TRUE(subscribe(fast, "fast"));
    ASSERT_TRUE(subscribe(slowc, "slow"));
    auto update_subs = [&] {
        return k.net.with([&] {
            int n = 0;
            for (const FakeSub &s : core->subs) n += s.event == "update";
            return n;
        });
    };
    ASSERT_TRUE(gw_wait_for([&] { return update_subs() == 2; }, 10000));
    SlowSubscriber slow;
    slow.fd = slowc.fd.fd;
    slow.bytes = slowc.buf.substr(slowc.pos);
    long seq = 0;
    auto publish = [&](int count) {
        k.net.with([&] {
            for (int i = 0; i < count; i++) core->notify("update", nullptr, slow_event_data(++seq, kSlowPad));
        });
    };

    // Warm-up, then batches that the fast subscriber takes before the next; the slow one takes a
    // KiB per batch, both ping now and then.
    publish(kSlowBatch);
    ASSERT_TRUE(next_in_order(fast, 1, kSlowBatch));
    pid_t pid = k.cn->pid;
    long base = gw_vm_rss_kb(pid), peak = base;
    bool in_order = true;
    for (int round = 0; in_order && (size_t)seq * kSlowPad < kSlowPublished; round++) {
        publish(kSlowBatch);
        in_order = next_in_order(fast, seq - kSlowBatch + 1, kSlowBatch);
        slow.take(1024);
        if (round % 8 == 0) {
            slow.ping();
            fast.send("");  // a BNRY ping
        }
        peak = std::max(peak, gw_vm_rss_kb(pid));
    }
    printf("resident %ld KiB at rest, %ld KiB at most (+%ld KiB) while %ld events of %zu bytes went out\n", base, peak,
           peak - base, seq, kSlowPad);
    EXPECT_TRUE(in_order);
    fast.send("");
    EXPECT_TRUE(slow.drain(3000)) << "the slow subscriber is still connected";
    std::vector<long> got = slow.numbers("update"), expect;
    for (long n = 1; n <= (long)got.size(); n++) expect.push_back(n);
    EXPECT_EQ(got, expect) << "a gap or a reordering";
    EXPECT_LT((long)got.size(), seq) << "the slow subscriber got everything";
    EXPECT_LE(peak - base, kSlowBoundKiB + kSlowMarginKiB);
    EXPECT_EQ(k.count_log("disconnected, error: NS_ERROR_OVERFLOW"), 1);
    EXPECT_TRUE(gw_wait_for([&] { return update_subs() == 1; }, 10000)) << "its subscription at core stays";

    GwClient again;
    ASSERT_TRUE(k.client(&again));
    ASSERT_TRUE(subscribe(again, "slow"));
    ASSERT_TRUE(gw_wait_for([&] { return update_subs() == 2; }, 10000));
    publish(1);
    EXPECT_EQ(slow_number_of(again.next_event("update", 10000)), seq);
    EXPECT_TRUE(next_in_order(fast, seq, 1));
}
