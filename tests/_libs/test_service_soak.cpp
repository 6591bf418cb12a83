// Soak of the service runtime: 1,000 client connections, BNRY and WebSocket, each with pending
// requests and a subscription, against the fixture service while it forwards to a sibling that
// keeps restarting. Half the clients leave with their requests still pending. The service must
// stay up, answer every request of the clients that stay exactly once (a result, or 2450/2451
// for what went to the sibling), free every subscription, and end at the memory it started
// with. Bounded in count and time; no timed assertion.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gwtree.h"
#include "json.h"
#include "rawsock.h"

#ifndef BACKEND_BINARY_DIR
#define BACKEND_BINARY_DIR "."
#endif

static const std::string fixture = BACKEND_BINARY_DIR "/tests/fixture_service";

namespace {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

GwProc *start_running(GwTree &t, const std::string &svc, const std::vector<std::string> &env) {
    gw_write(t.path(svc, "hooks.txt"), "");
    GwProc *p = t.start(svc, env);
    if (!p) return nullptr;
    if (!gw_wait_for([&] { return gw_read(t.path(svc, "hooks.txt")).find("poll\n") != std::string::npos; }, 15000))
        return nullptr;
    return p;
}

// What one answer may be.
enum Want { RESULT_ONLY, RESULT_OR_LINK_ERROR };

struct Pending {
    std::string expect;  // the result's compact text
    Want want;
    int seen = 0;
};

struct Tally {
    long requests = 0, answers = 0, link_errors_2450 = 0, link_errors_2451 = 0, notes = 0;
    long duplicates = 0, wrong = 0, missing = 0;
};

// Reads until the sentinel is answered, checking each answer against what was asked.
void collect(GwClient &c, std::map<std::string, Pending> &asked, const std::string &sentinel, Tally *t) {
    int64_t end = now_ms() + 20000;
    for (;;) {
        int64_t left = end - now_ms();
        std::string m;
        if (left <= 0 || !c.recv(&m, (int)left)) break;
        json_token *root = json_safe(m.c_str(), (int32_t)m.size());
        if (!root) {
            t->wrong++;
            continue;
        }
        const char *method = json_param_str(root, "method");
        if (method) {
            t->notes++;
            json_free(root);
            continue;
        }
        std::string id = json_param_str(root, "id") ? json_param_str(root, "id") : "";
        auto it = asked.find(id);
        if (it == asked.end()) {
            t->wrong++;
            json_free(root);
            continue;
        }
        Pending &p = it->second;
        if (++p.seen > 1) t->duplicates++;
        t->answers++;
        json_token *result = json_param_tok(root, "result");
        json_token *error = json_param_tok(root, "error");
        if (result) {
            std::string got = json_stringify(result).value_or("");
            if (got != p.expect) t->wrong++;
        } else if (error && p.want == RESULT_OR_LINK_ERROR) {
            int64_t code = json_param_int(error, "code");
            if (code == 2450) t->link_errors_2450++;
            else if (code == 2451) t->link_errors_2451++;
            else t->wrong++;
        } else {
            t->wrong++;
        }
        json_free(root);
        if (id == sentinel) break;
    }
    for (auto &kv : asked)
        if (kv.second.seen == 0) t->missing++;
}

}  // namespace

TEST(ServiceSoak, ThousandClientsAgainstARestartingSibling) {
    const int rounds = 20, per_round = 50;
    uint16_t port = raw_free_port();
    GwTree t;
    t.add_service("a", fixture);
    t.add_service("b", fixture);
    gw_write(t.path("a", "services.json"), "[{\"name\":\"peer\",\"unix_socket\":\"b.us\",\"timeout\":500}]");
    // The sanitizer's quarantine would hold freed memory: turn it off so resident memory tells.
    std::string asan = std::string("ASAN_OPTIONS=") + (getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
        ":quarantine_size_mb=0:detect_leaks=1";
    GwProc *a = start_running(
        t, "a", {"FX_UNIX=a.us", "FX_TCP_PORT=" + std::to_string(port), "FX_LISTEN_TCP=1", "FX_SUBSCRIBE=1", asan});
    ASSERT_NE(a, nullptr);
    GwProc *b = start_running(t, "b", {"FX_UNIX=b.us", asan});
    ASSERT_NE(b, nullptr);

    Tally tally;
    long rss_start = -1, rss_end = -1;
    int restarts = 0;
    int64_t began = now_ms();
    for (int round = 0; round < rounds; round++) {
        if (round == 4) rss_start = gw_vm_rss_kb(a->pid);  // after 200 connections: warmed up
        std::vector<std::unique_ptr<GwClient>> clients;
        std::vector<std::map<std::string, Pending>> asked(per_round);
        for (int i = 0; i < per_round; i++) {
            auto c = std::make_unique<GwClient>();
            bool ok = (i % 2) ? c->connect_ws(port) : c->connect_unix(t.root + "/a.us");
            ASSERT_TRUE(ok) << "round " << round << " client " << i;
            int n = round * per_round + i;
            std::string v = std::to_string(n);
            auto ask = [&](const std::string &id, const std::string &method, const std::string &params,
                           const std::string &expect, Want want) {
                asked[i][id] = Pending{expect, want, 0};
                tally.requests++;
                c->send(gw_request(id, method, params));
            };
            ask("s", "subscribe", "{\"event\":\"news\",\"id\":\"k" + v + "\"}", "{\"events\":[\"news\"]}", RESULT_ONLY);
            ask("l", "later", "{\"ms\":" + std::to_string(n % 50) + ",\"value\":" + v + "}", v, RESULT_ONLY);
            ask("f", "forward", "{\"to\":\"add\",\"a\":" + v + ",\"b\":1}", std::to_string(n + 1),
                RESULT_OR_LINK_ERROR);
            ask("g", "forward", "{\"to\":\"later\",\"ms\":" + std::to_string((n * 37) % 800) + ",\"value\":" + v + "}",
                v, RESULT_OR_LINK_ERROR);
            ask("x", "add", "{\"a\":" + v + ",\"b\":2}", std::to_string(n + 2), RESULT_ONLY);
            // The last answer to come: anything doubled arrives before it.
            ask("z", "later", "{\"ms\":1000,\"value\":0}", "0", RESULT_ONLY);
            clients.push_back(std::move(c));
        }
        // A publish reaches the subscribers (once all of them are subscribed).
        {
            GwClient pub;
            ASSERT_TRUE(pub.connect_unix(t.root + "/a.us"));
            std::string want = "\"result\":" + std::to_string(per_round) + "}";
            EXPECT_TRUE(gw_wait_for(
                [&] {
                    return pub.call("c", gw_request("c", "subcount", "{\"event\":\"news\"}")).find(want) !=
                        std::string::npos;
                },
                10000));
            pub.call(
                "p",
                gw_request("p", "publish", "{\"event\":\"news\",\"data\":{\"round\":" + std::to_string(round) + "}}"));
        }
        // Every other client leaves now, its requests and subscription pending.
        for (int i = 0; i < per_round; i += 2) clients[i]->close();
        // Past the link's timeout some forwarded requests have timed out; the rest still wait at
        // the sibling when it goes (stopped or killed) and comes back.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        t.stop(b, round % 2 ? SIGKILL : SIGTERM, 10000);
        restarts++;
        b = t.start("b", {"FX_UNIX=b.us", asan});
        ASSERT_NE(b, nullptr);
        for (int i = 1; i < per_round; i += 2) collect(*clients[i], asked[i], "z", &tally);
        ASSERT_TRUE(t.alive(a)) << gw_read(a->dir + "/stdout.txt");
    }
    // Every client is gone: the service holds no subscription and no pending request.
    GwClient probe;
    ASSERT_TRUE(probe.connect_unix(t.root + "/a.us"));
    EXPECT_TRUE(gw_wait_for(
        [&] {
            std::string r = probe.call("i", gw_request("i", "info"));
            return r.find("\"subscriptions\":0,\"pending\":0") != std::string::npos;
        },
        15000))
        << probe.call("i", gw_request("i", "info"));
    rss_end = gw_vm_rss_kb(a->pid);
    int64_t took = now_ms() - began;
    probe.close();

    long stayers = (long)rounds * (per_round / 2);
    printf("soak: %d connections in %lld ms, %d sibling restarts, %ld requests sent (%ld by clients that "
           "stayed), %ld answers, %ld x 2450, %ld x 2451, %ld notifications; VmRSS %ld KiB after warm-up, "
           "%ld KiB at the end\n",
           rounds * per_round, (long long)took, restarts, tally.requests, stayers * 6, tally.answers,
           tally.link_errors_2450, tally.link_errors_2451, tally.notes, rss_start, rss_end);
    EXPECT_EQ(tally.duplicates, 0);
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_EQ(tally.missing, 0);
    EXPECT_EQ(tally.answers, stayers * 6);
    EXPECT_GE(tally.notes, stayers);
    ASSERT_GT(rss_start, 0);
    // Back to where it started, within an allowance for allocator caches (a lost buffer per
    // connection would be tens of megabytes; the sanitizer's exit check catches smaller losses).
    EXPECT_LE(rss_end, rss_start + 1024 + rss_start / 10) << "start " << rss_start << " end " << rss_end;

    ASSERT_TRUE(t.stop(b, SIGTERM, 15000));
    ASSERT_TRUE(t.stop(a, SIGTERM, 15000)) << gw_read(a->dir + "/stdout.txt");
    EXPECT_EQ(GwTree::exit_code(a), 0) << gw_read(a->dir + "/stdout.txt");
}
