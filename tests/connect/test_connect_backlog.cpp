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
    EXPECT_EQ(slow.ending(), "end") << "whole frames, then the end";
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

// The cloud link that connect dials, used as the cloud does: the cloud takes 8 MiB a second
// through a 256 KiB receive buffer, keeps 32 "gwapi" calls in flight whose answers are 256 KiB
// each (8 MiB of answers wait behind one another, for about a second), and is subscribed to
// "update", which core publishes at 500 KB a second in events of 8000 bytes: some 500 KB of
// events wait behind the answers at any time, below the bound, however many have gone out behind
// answers. The link is never cut, and the cloud gets every answer and every event, in order.
TEST(CnBacklog, CloudLinkBusyWithCallsGetsEveryAnswerAndEvent) {
    gw_asan_no_quarantine();
    CnTree k;
    k.prepare(CnOptions());
    FakeEndpoint *cloud = k.cloud, *core = k.fakes["core"];
    const size_t answer = 256 * 1024;
    k.net.with([&] {
        cloud->read_rate = 8u << 20;
        int rcvbuf = 256 * 1024;
        setsockopt(cloud->listen_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        k.fakes["keystead"]->answers["page"] = "\"result\":\"" + std::string(answer, 'p') + "\"";
    });
    ASSERT_TRUE(k.start()) << gw_read(k.path("stdout.txt")) << k.log();
    ASSERT_EQ(CnJson(k.scall("s", "subscribe", R"({"event":"update"})")).text("result/events"), "[\"update\"]");
    ASSERT_TRUE(k.net.wait(
        [&] {
            for (const FakeSub &s : core->subs)
                if (s.event == "update") return true;
            return false;
        },
        10000));

    // Each answer that comes asks again, while calling lasts.
    const int in_flight = 32;
    int asked = 0, answers = 0, events = 0;
    bool calling = true, in_order = true;
    auto ask = [&](FakeEndpoint &ep, FakeConn *c) {
        ep.send(c, gw_request(std::to_string(++asked), "gwapi", R"({"method":"page"})"));
    };
    k.net.with([&] {
        cloud->on_message = [&](FakeEndpoint &ep, FakeConn &c, const std::string &text) {
            if (text.find("\"method\":\"subscription\"") != std::string::npos) {
                in_order = in_order && slow_number_of(text) == ++events;
                return true;
            }
            std::string head = "{\"jsonrpc\":\"2.0\",\"id\":\"" + std::to_string(answers + 1) + "\",\"result\":\"ppp";
            in_order = in_order && text.size() > answer && text.compare(0, head.size(), head) == 0;
            answers++;
            if (calling) ask(ep, &c);
            return true;
        };
        for (int i = 0; i < in_flight; i++) ask(*cloud, cloud->latest());
    });
    long seq = 0;
    for (int64_t start = bc_now_ms(), next = start; bc_now_ms() - start < 10000;) {
        k.net.with([&] { core->notify("update", nullptr, slow_event_data(++seq, kSlowPad)); });
        next += 16;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, next - bc_now_ms())));
    }
    k.net.with([&] { calling = false; });
    EXPECT_TRUE(k.net.wait([&] { return answers == asked && events == seq; }, 20000))
        << answers << " of " << asked << " answers, " << events << " of " << seq << " events";
    EXPECT_TRUE(k.net.with([&] { return in_order; }));
    EXPECT_EQ(k.count_log("notifications refused"), 0);
    EXPECT_EQ(k.count_log("server disconnected"), 0);
    EXPECT_GE(k.net.with([&] { return asked; }), 3 * in_flight) << "the answers kept coming";
    k.net.with([&] { cloud->on_message = nullptr; });
}
