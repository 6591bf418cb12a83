// The setup service as a process with subscribers that do not keep up: the siblings scrollery
// and core are played by the test (FakeNet) and publish fast; a subscriber that takes a little
// now and then (on the WebSocket with the login cookie, or on the unix socket) is closed once its
// backlog passes the bound (it gets whole frames, then a WebSocket close frame or the end), and
// the service's resident memory stays within the bound and a margin, while a subscriber beside it
// gets every event in order and the slow one can subscribe again.
#include <sys/socket.h>

#include <cstdlib>

#include "fake_rpc.h"
#include "slow_subscriber.h"
#include "test_keystead.h"

namespace {

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

class KsBacklog : public ::testing::Test {
  protected:
    KsTree k;
    FakeNet net;
    FakeEndpoint *scrollery = nullptr, *core = nullptr;
    long seq = 0;  // number of the last event published

    void SetUp() override {
        gw_asan_no_quarantine();
        KsOptions o;
        o.roles = {"supervisor", "builder", "script", "fieldmux"};  // scrollery and core: FakeNet
        o.api_log = false;
        o.extra_config = "log_rpc=1\n";
        k.prepare(o);
        std::string links = "[";
        for (const std::string &r : ks_roles)
            links += std::string(links.size() > 1 ? "," : "") + "{\"name\":\"" + r + "\",\"unix_socket\":\"" + r +
                ".us\",\"timeout\":2000}";
        ASSERT_TRUE(gw_write(k.ks_path("services.json"), links + "]"));
        scrollery = net.add_bnry("scrollery", k.t.root + "/scrollery.us");
        core = net.add_bnry("core", k.t.root + "/core.us");
        ASSERT_TRUE(scrollery && core);
        net.run();
        ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
        ASSERT_TRUE(k.wait_log("service connected: scrollery"));
        ASSERT_TRUE(k.wait_log("service connected: core"));
    }

    // Publishes count events on the sibling's event, to every subscription the service holds there.
    void publish(FakeEndpoint *ep, const std::string &event, int count) {
        net.with([&] {
            for (int i = 0; i < count; i++) ep->notify(event, nullptr, slow_event_data(++seq, kSlowPad));
        });
    }

    // Subscribes a client to the service's event under id; true when answered.
    static bool subscribe(GwClient &c, const std::string &event, const std::string &id) {
        std::string a = ks_call(c, "sub-" + id, "subscribe", "{\"event\":\"" + event + "\",\"id\":\"" + id + "\"}");
        return KsJson(a).text("result") == "{\"events\":[\"" + event + "\"]}";
    }

    // The next n events of a client that keeps up must be from .. from + n - 1.
    static bool next_in_order(GwClient &c, const std::string &event, long from, int n) {
        for (int i = 0; i < n; i++) {
            std::string m = c.next_event(event, 20000);
            EXPECT_EQ(slow_number_of(m), from + i) << m.substr(0, 200);
            if (slow_number_of(m) != from + i) return false;
        }
        return true;
    }

    struct Outcome {
        long base_kib = 0, peak_kib = 0;
        bool fast_in_order = true;
        long published = 0;
        int64_t ms = 0;
    };

    // Publishes kSlowPublished bytes of events in batches, each taken by the fast subscriber before
    // the next, while the slow one takes a KiB per batch; both ping every few batches. The
    // service's resident size is watched throughout.
    Outcome flood(FakeEndpoint *ep, const std::string &sibling_event, const std::string &event, GwClient &fast,
                  SlowSubscriber &slow) {
        Outcome o;
        pid_t pid = k.ks->pid;
        // Warm-up: every path of the relay has run once before the resident size is taken.
        publish(ep, sibling_event, kSlowBatch);
        o.fast_in_order = next_in_order(fast, event, seq - kSlowBatch + 1, kSlowBatch);
        o.base_kib = gw_vm_rss_kb(pid);
        o.peak_kib = o.base_kib;
        int64_t started = now_ms();
        for (int round = 0; o.fast_in_order && (size_t)seq * kSlowPad < kSlowPublished; round++) {
            publish(ep, sibling_event, kSlowBatch);
            o.fast_in_order = next_in_order(fast, event, seq - kSlowBatch + 1, kSlowBatch);
            slow.take(1024);
            if (round % 8 == 0) {  // both are alive: only what comes from a client counts
                slow.ping();
                fast.send(fast.ws ? "PING" : "");
            }
            o.peak_kib = std::max(o.peak_kib, gw_vm_rss_kb(pid));
        }
        o.ms = now_ms() - started;
        o.published = seq;
        fast.send(fast.ws ? "PING" : "");
        return o;
    }

    // The slow subscriber's events: those it got came in order from the first published, and
    // not all of them.
    static void expect_a_prefix(const SlowSubscriber &slow, const std::string &event, long first, long published) {
        std::vector<long> got = slow.numbers(event), expect;
        for (long n = first; n < first + (long)got.size(); n++) expect.push_back(n);
        EXPECT_EQ(got, expect) << "a gap or a reordering";
        EXPECT_FALSE(got.empty());
        EXPECT_LT(first + (long)got.size() - 1, published) << "the slow subscriber got everything";
    }

    void report(const char *what, const Outcome &o) {
        printf("%s: resident %ld KiB at rest, %ld KiB at most (+%ld KiB) while %ld events of %zu bytes went "
               "out in %lld ms\n",
               what, o.base_kib, o.peak_kib, o.peak_kib - o.base_kib, o.published, kSlowPad, (long long)o.ms);
    }
};

}  // namespace

TEST_F(KsBacklog, SlowWebSocketSubscriberIsClosedAndTheOtherGetsEveryEvent) {
    GwClient fast, slowc;
    ASSERT_TRUE(k.ws(&fast, k.hash));
    ASSERT_TRUE(k.ws(&slowc, k.hash));
    ASSERT_TRUE(subscribe(fast, "log", "fast"));
    ASSERT_TRUE(subscribe(slowc, "log", "slow"));
    ASSERT_TRUE(net.wait([&] { return scrollery->subs.size() == 1; }, 10000));
    SlowSubscriber slow;
    slow.fd = slowc.peer.fd.fd;
    slow.ws = true;
    slow.bytes = slowc.peer.buf;
    long first = seq + 1;

    Outcome o = flood(scrollery, "log", "log", fast, slow);
    report("WebSocket", o);
    EXPECT_TRUE(o.fast_in_order);
    EXPECT_TRUE(slow.drain(3000)) << "the slow subscriber is still connected";
    expect_a_prefix(slow, "log", first, o.published);
    EXPECT_EQ(slow.ending(), "close 1013") << "whole frames, then the close frame";
    EXPECT_LE(o.peak_kib - o.base_kib, kSlowBoundKiB + kSlowMarginKiB);
    std::string log = k.log();
    EXPECT_EQ(gw_count(log, "notifications refused: the peer does not keep up"), 1);
    EXPECT_EQ(gw_count(log, "disconnected, error: NS_ERROR_OVERFLOW"), 1);

    // The relay at scrollery stays for the other subscriber; the slow one subscribes again.
    EXPECT_EQ(net.with([&] { return scrollery->count("unsubscribe"); }), 0);
    GwClient again;
    ASSERT_TRUE(k.ws(&again, k.hash));
    ASSERT_TRUE(subscribe(again, "log", "slow"));
    publish(scrollery, "log", 1);
    EXPECT_EQ(slow_number_of(again.next_event("log", 10000)), seq);
    EXPECT_TRUE(next_in_order(fast, "log", seq, 1));
}

TEST_F(KsBacklog, SlowUnixSubscriberIsClosedAndItsRelayAtCoreEnds) {
    GwClient fast, slowc;
    ASSERT_TRUE(k.ws(&fast, k.hash));
    ASSERT_TRUE(k.unix_client(&slowc));
    ASSERT_TRUE(subscribe(fast, "core", "fast"));
    ASSERT_TRUE(subscribe(slowc, "core", "slow"));
    ASSERT_TRUE(net.wait([&] { return core->subs.size() == 2; }, 10000));
    std::string slow_key = net.with([&] {
        for (const FakeSub &s : core->subs)
            if (s.id.size() > 10 && s.id.compare(s.id.size() - 10, 10, ":core:slow") == 0) return s.id;
        return std::string();
    });
    ASSERT_FALSE(slow_key.empty());
    SlowSubscriber slow;
    slow.fd = slowc.fd.fd;
    slow.bytes = slowc.buf.substr(slowc.pos);
    long first = seq + 1;

    Outcome o = flood(core, "update", "core", fast, slow);
    report("unix socket", o);
    EXPECT_TRUE(o.fast_in_order);
    EXPECT_TRUE(slow.drain(3000)) << "the slow subscriber is still connected";
    expect_a_prefix(slow, "core", first, o.published);
    EXPECT_EQ(slow.ending(), "end") << "whole frames, then the end";
    EXPECT_LE(o.peak_kib - o.base_kib, kSlowBoundKiB + kSlowMarginKiB);
    EXPECT_EQ(gw_count(k.log(), "disconnected, error: NS_ERROR_OVERFLOW"), 1);
    // Its subscription at core went with it; the other one's stays.
    EXPECT_TRUE(net.wait([&] { return core->subs.size() == 1 && core->subs[0].id != slow_key; }, 10000));

    GwClient again;
    ASSERT_TRUE(k.unix_client(&again));
    ASSERT_TRUE(subscribe(again, "core", "slow"));
    ASSERT_TRUE(net.wait([&] { return core->subs.size() == 2; }, 10000));
    publish(core, "update", 1);
    EXPECT_EQ(slow_number_of(again.next_event("core", 10000)), seq);
    EXPECT_TRUE(next_in_order(fast, "core", seq, 1));
}
