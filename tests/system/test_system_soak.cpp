// A soak of the whole gateway (test_system.h), run by hand through scripts/soak, never by CI (the
// test is disabled): the three programs under steady traffic for SOAK_SECONDS (default 180) while
// the fake core, which keystead and connect both link to, is shut and reopened every
// SOAK_RESTART_MS (default 4000). Every cycle (SOAK_CYCLE_MS, default 50):
// - a web client on keystead's WebSocket calls "get_time" and "var_list" (relayed to core);
// - a sibling on bellhop's unix socket calls "send" (every SOAK_SEND_EVERY cycles, default 4;
//   each one's "status" event must come back);
// - the cloud server calls "gwapi" ("get_time" in keystead), "status" (relayed to core), "exec"
//   (relayed to exec) and "time";
// - core publishes an "update" (to keystead's and connect's subscriptions) and scrollery a "log"
//   line (to connect's).
// Checks: every request is answered exactly once (an error answer counts: 2450, 2451 and the
// offline codes while core is away), every "send" gets exactly one "status", no program's
// resident memory grows after the warm-up (the first quarter) by more than SOAK_RSS_SLACK_KB
// (default 2048; 0 turns the check off, as for a sanitizer build), every program stops cleanly
// with status 0 and no sanitizer report is in its output. The figures are printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "test_system.h"

namespace {

int env_int(const char *name, int def) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : def;
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Requests of one client: ids sent and not yet answered, and what came back.
struct Ledger {
    const char *name;
    std::set<std::string> open;
    std::set<std::string> done;
    long sent = 0, answered = 0, errors = 0, duplicates = 0, strangers = 0, events = 0;
    std::map<int64_t, long> codes;  // error code -> count

    explicit Ledger(const char *n) : name(n) {}
    void sent_id(const std::string &id) {
        open.insert(id);
        sent++;
    }
    // One message; returns the event name for a subscription message ("" otherwise).
    std::string take(const std::string &m) {
        GwJson j(m);
        if (!j.ok()) return "";
        if (j.has("method")) {
            if (j.str("method") != "subscription") return "";
            events++;
            return j.str("params/event") + (j.has("params/close") ? ":close" : "");
        }
        std::string id = j.str("id");
        if (open.erase(id)) {
            done.insert(id);
            answered++;
            if (j.has("error")) {
                errors++;
                codes[j.num("error/code")]++;
            }
        } else if (done.count(id)) {
            duplicates++;
        } else {
            strangers++;
        }
        return "";
    }
    void print() const {
        printf("  %-8s requests %ld, answered %ld (errors %ld", name, sent, answered, errors);
        for (auto &c : codes) printf(", %lld: %ld", (long long)c.first, c.second);
        printf("), unanswered %zu, answered twice %ld, unknown ids %ld, events %ld\n", open.size(), duplicates,
               strangers, events);
    }
};

// Every message a client has waiting, without blocking.
std::vector<std::string> drain(GwClient &c) {
    std::vector<std::string> out;
    for (std::string &n : c.notes) out.push_back(n);
    c.notes.clear();
    std::string m;
    while (c.recv(&m, 1)) out.push_back(m);
    return out;
}

std::string sub_request(const std::string &id, const std::string &event) {
    return gw_request(id, "subscribe", "{\"event\":\"" + event + "\"}");
}

TEST(SystemSoak, DISABLED_SteadyTrafficWithASiblingRestarting) {
    const int seconds = env_int("SOAK_SECONDS", 180);
    const int cycle_ms = env_int("SOAK_CYCLE_MS", 50);
    const int restart_ms = env_int("SOAK_RESTART_MS", 4000);
    const long rss_slack = env_int("SOAK_RSS_SLACK_KB", 2048);
    // bellhop starts at most one Bot API call per bot and maintenance pass (100 ms): fewer sends
    // than that rate, or its queue only grows.
    const int send_every = std::max(1, env_int("SOAK_SEND_EVERY", 4));
    long cycles = 0;

    SysTree g;
    g.ks_link_timeout = 1000;
    g.cn_keystead_timeout = 3000;
    g.cn_link_timeout = 1000;
    ASSERT_TRUE(g.prepare());
    ASSERT_TRUE(g.start_all());

    GwClient web, sib;
    ASSERT_TRUE(g.web(&web));
    ASSERT_TRUE(g.sibling(&sib, "bellhop"));
    Ledger lw("web"), ls("sibling"), lc("cloud");
    long sends = 0, statuses = 0, status_dups = 0;
    std::set<std::string> status_open, status_done;
    long web_updates = 0, cloud_updates = 0, cloud_logs = 0, restarts = 0;
    long serial = 0;
    auto id = [&](const char *p) { return std::string(p) + std::to_string(++serial); };

    auto web_send = [&](const std::string &i, const std::string &text) {
        lw.sent_id(i);
        web.send(text);
    };
    auto sib_send = [&](const std::string &i, const std::string &text) {
        ls.sent_id(i);
        sib.send(text);
    };
    auto cloud_send = [&](const std::string &i, const std::string &text) {
        lc.sent_id(i);
        g.net.with([&] {
            if (FakeConn *c = g.cloud->latest()) g.cloud->send(c, text);
        });
    };
    web_send("wsub", sub_request("wsub", "core"));
    sib_send("ssub", sub_request("ssub", "status"));
    cloud_send("csub-update", sub_request("csub-update", "update"));
    cloud_send("csub-log", sub_request("csub-log", "log"));

    // Takes what arrived; resubscribes what core's absence closed.
    auto collect = [&] {
        for (const std::string &m : drain(web)) {
            std::string ev = lw.take(m);
            if (ev == "core") web_updates++;
            if (ev == "core:close") {
                std::string i = id("wsub");
                web_send(i, sub_request(i, "core"));
            }
        }
        for (const std::string &m : drain(sib)) {
            GwJson j(m);
            if (j.ok() && j.str("params/event") == "status") {
                std::string r = j.str("params/data/request_id");
                if (status_open.erase(r)) {
                    status_done.insert(r);
                    statuses++;
                } else if (status_done.count(r)) {
                    status_dups++;
                }
            }
            ls.take(m);
        }
        std::vector<std::string> got;
        g.net.with([&] {
            got.swap(g.cloud->messages);
            for (auto &kv : g.fakes) kv.second->requests.clear();
        });
        for (const std::string &m : got) {
            std::string ev = lc.take(m);
            if (ev == "update") cloud_updates++;
            if (ev == "log") cloud_logs++;
            if (ev == "update:close") {
                std::string i = id("csub");
                cloud_send(i, sub_request(i, "update"));
            }
        }
    };

    std::map<std::string, long> rss_warm, rss_max, rss_end;
    const int64_t t0 = now_ms(), end = t0 + seconds * 1000LL, warm = t0 + seconds * 250LL;
    int64_t next_restart = t0 + restart_ms, next_rss = warm;
    bool warm_taken = false;
    while (now_ms() < end) {
        int64_t cyc = now_ms();
        std::string i = id("wt");
        web_send(i, gw_request(i, "get_time"));
        i = id("wl");
        web_send(i, gw_request(i, "var_list", "{\"n\":" + std::to_string(serial) + "}"));
        if (++cycles % send_every == 0) {
            i = id("sm");
            sib_send(i, gw_request(i, "send", "{\"addr\":{\"chat_id\":\"77\"},\"data\":\"soak " + i + "\"}"));
            status_open.insert(i);
            sends++;
        }
        i = id("cg");
        cloud_send(i, gw_request(i, "gwapi", "{\"method\":\"get_time\"}"));
        i = id("cs");
        cloud_send(i, gw_request(i, "status", "{\"vars\":[\"x\"]}"));
        i = id("ce");
        cloud_send(i, gw_request(i, "exec", "{\"command\":\"true\",\"timeout\":1}"));
        i = id("ct");
        cloud_send(i, gw_request(i, "time"));
        g.net.with([&] {
            g.fakes["core"]->notify("update", nullptr, "{\"n\":" + std::to_string(serial) + "}");
            g.fakes["scrollery"]->notify("log", nullptr, "\"line " + std::to_string(serial) + "\"");
        });
        collect();
        if (now_ms() >= next_restart) {
            g.net.shut(g.fakes["core"]);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(g.net.reopen(g.fakes["core"]));
            restarts++;
            next_restart = now_ms() + restart_ms;
        }
        if (now_ms() >= next_rss) {
            for (const std::string &p : sys_programs) {
                long kb = gw_vm_rss_kb(g.procs[p]->pid);
                if (!warm_taken) rss_warm[p] = kb;
                rss_max[p] = std::max(rss_max[p], kb);
                rss_end[p] = kb;
            }
            warm_taken = true;
            next_rss = now_ms() + 5000;
        }
        int64_t left = cycle_ms - (now_ms() - cyc);
        if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
    }
    for (const std::string &p : sys_programs) rss_end[p] = gw_vm_rss_kb(g.procs[p]->pid);
    // The last answers (at most a link's time-out away).
    gw_wait_for(
        [&] {
            collect();
            return lw.open.empty() && ls.open.empty() && lc.open.empty() && status_open.empty();
        },
        20000);

    printf("soak: %d s, cycle %d ms, core restarted %ld times\n", seconds, cycle_ms, restarts);
    lw.print();
    ls.print();
    lc.print();
    printf("  status events %ld for %ld sends (twice: %ld, missing: %zu)\n", statuses, sends, status_dups,
           status_open.size());
    printf("  events: core updates to the web client %ld, to the cloud %ld; log lines to the cloud %ld\n", web_updates,
           cloud_updates, cloud_logs);
    for (const std::string &p : sys_programs)
        printf("  %-8s RSS KiB after warm-up %ld, highest after %ld, at the end %ld\n", p.c_str(), rss_warm[p],
               rss_max[p], rss_end[p]);
    fflush(stdout);

    for (Ledger *l : {&lw, &ls, &lc}) {
        EXPECT_TRUE(l->open.empty()) << l->name << ": " << l->open.size() << " unanswered";
        EXPECT_EQ(0, l->duplicates) << l->name;
        EXPECT_EQ(0, l->strangers) << l->name;
    }
    if (const char *keep = getenv("SOAK_KEEP_LOGS")) {
        for (const std::string &p : sys_programs) gw_write(std::string(keep) + "/" + p + ".log", g.log(p));
    }
    if (!status_open.empty()) {
        std::vector<std::string> lines = gw_lines(g.log("bellhop"));
        std::string tail;
        for (size_t k = lines.size() > 40 ? lines.size() - 40 : 0; k < lines.size(); k++) tail += lines[k] + "\n";
        ADD_FAILURE() << status_open.size() << " sends without status, e.g. " << *status_open.begin()
                      << "; the end of bellhop's log:\n"
                      << tail;
    }
    EXPECT_EQ(0, status_dups);
    EXPECT_GT(web_updates + cloud_updates + cloud_logs, 0);
    if (rss_slack > 0) {
        for (const std::string &p : sys_programs)
            EXPECT_LE(rss_end[p] - rss_warm[p], rss_slack) << p << " grew after the warm-up";
    }
    EXPECT_TRUE(g.stop_all());
    for (const std::string &p : sys_programs) {
        std::string out = gw_read(g.t.path(p, "stdout.txt"));
        EXPECT_FALSE(sys_has(out, "Sanitizer") || sys_has(out, "runtime error")) << p << ":\n" << out;
    }
}

}  // namespace
