// The cloud connection service under load, beside a Node.js relay that does the same forwarding
// (bench/node/connect_relay.js, "ws" package), in one run:
//   ping    the fake cloud server keeps 32 "ping" requests in flight over the reversed link;
//   status  the same with "status", which the service forwards to a fake core over BNRY;
//   log     100 subscribers of "log" on the service's unix socket while the fake scrollery
//           publishes 10,000 events per second (the service only; the relay has no events).
// The fakes (cloud server, the five siblings, the subscribers) are threads of this program that
// frame WebSocket and BNRY themselves; the service and the relay are child processes, pinned to
// the same core when there are at least 6. Every figure is the median of the rounds; CPU times
// are the child's own (from /proc/<pid>/stat).
//
//   bench_connect <connect binary> [node relay script]
//   CONNECT_BENCH_SECONDS=<s>   length of each round (2)      CONNECT_BENCH_ROUNDS=<n> (5)
//   NODE=<node binary>          (node)
//   CONNECT_BENCH_ONLY=calls|log  one part only
// bench/bench_connect.sh builds nothing; it finds the programs and installs the npm package.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "bench_wire.h"

namespace {

// ---- the fakes -----------------------------------------------------------------------------

// The five siblings: every request answered at once ("subscribe" with its event, anything else
// with a small status result); pings answered, and one sent every second; the scrollery side
// publishes "log" messages at emit_rate per second to the connection that subscribed.
// In the order of connect_siblings.
enum { SIB_CORE, SIB_EXEC, SIB_SCROLLERY, SIB_KEYSTEAD, SIB_SCHEDULER, SIB_COUNT };

std::atomic<int> emit_rate{0};
std::atomic<uint64_t> emitted{0};
std::atomic<bool> log_held{false};  // the service holds the "log" subscription at scrollery

void siblings_thread(Loop *L) {
    double last_ping = now_s();
    double emit_start = 0;
    uint64_t emit_base = 0;
    std::string line =
        "{\"time\":1734350000000,\"service\":\"core\",\"text\":\"variable a changed to 12.5 by node 7\"}";
    auto on_data = [&](Conn *c) {
        take_calls(c, [&](const std::string &id, const std::string &method, const std::string &payload) {
            std::string answer;
            if (method == "subscribe" || method == "unsubscribe") {
                std::string event = member(payload, "event");
                if (c->role == SIB_SCROLLERY && event == "log") {
                    c->log_sub = method == "subscribe";
                    log_held.store(c->log_sub);
                }
                answer = "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":{\"events\":[\"" + event + "\"]}}";
            } else {
                answer = "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":{\"a\":1,\"b\":2.5,\"c\":\"on\"}}";
            }
            c->out += bnry_frame(answer);
        });
    };
    auto on_tick = [&] {
        double t = now_s();
        if (t - last_ping >= 1.0) {
            last_ping = t;
            for (auto &c : L->conns)
                if (!c->dead) c->out += bnry_ping;
        }
        int rate = emit_rate.load();
        if (rate <= 0) {
            emit_start = 0;
            return;
        }
        if (emit_start == 0) {
            emit_start = t;
            emit_base = emitted.load();
        }
        uint64_t due = emit_base + (uint64_t)((t - emit_start) * rate);
        uint64_t now_emitted = emitted.load();
        if (due <= now_emitted) return;
        std::string frames;
        std::string msg =
            "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":\"log\",\"data\":" + line + "}}";
        std::string one = bnry_frame(msg);
        for (uint64_t i = now_emitted; i < due; i++) frames += one;
        for (auto &c : L->conns)
            if (c->log_sub && !c->dead) c->out += frames;
        emitted.store(due);
    };
    L->run(on_data, on_tick, 1);
}

// The cloud server: one listener per relay under test; the connection of the selected listener
// gets load_mode requests with 32 in flight.
enum { MODE_IDLE = 0, MODE_PING = 1, MODE_STATUS = 2 };
std::atomic<int> load_mode{MODE_IDLE};
std::atomic<int> load_role{-1};
std::atomic<uint64_t> answered{0};
std::atomic<int> inflight{0};
std::atomic<bool> linked[2];  // the relay of each listener completed its handshake
const int in_flight_target = 32;

void cloud_thread(Loop *L) {
    uint64_t next_id = 1;
    auto request = [&](int mode) {
        std::string id = std::to_string(next_id++);
        if (mode == MODE_PING) return ws_text("{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"method\":\"ping\"}");
        return ws_text("{\"jsonrpc\":\"2.0\",\"id\":\"" + id +
                       "\",\"method\":\"status\",\"params\":{\"vars\":[\"a\",\"b\",\"c\"]}}");
    };
    auto on_data = [&](Conn *c) {
        if (!c->upgraded) {
            if (!ws_upgrade(c)) return;
            if (c->role >= 0 && c->role < 2) linked[c->role].store(true);
        }
        uint8_t op;
        std::string payload;
        int r;
        int mode = load_mode.load();
        bool loaded = mode != MODE_IDLE && c->role == load_role.load();
        while ((r = take_ws(c->in, &c->pos, &op, &payload)) != 0) {
            if (r < 0) {
                c->dead = true;
                break;
            }
            if (op == 9) {
                c->out += std::string("\x8A\x00", 2);
                continue;
            }
            if (op != 1 && op != 2) continue;
            if (payload.find("\"method\"") != std::string::npos) continue;  // notifications
            answered.fetch_add(1);
            inflight.fetch_sub(1);
            if (loaded) {
                c->out += request(mode);
                inflight.fetch_add(1);
            }
        }
        compact(c);
    };
    auto on_tick = [&] {
        int mode = load_mode.load();
        if (mode == MODE_IDLE) return;
        for (auto &c : L->conns) {
            if (c->dead || !c->upgraded || c->role != load_role.load()) continue;
            while (inflight.load() < in_flight_target) {
                c->out += request(mode);
                inflight.fetch_add(1);
            }
        }
    };
    L->run(on_data, on_tick, 1);
}

// The subscribers of "log": count the messages that reach them.
std::atomic<uint64_t> delivered{0};
std::atomic<int> subscribed{0};
std::atomic<int> subscribers_wanted{0};
std::string subscribe_socket;

void subscribers_thread(Loop *L) {
    double last_ping = now_s();
    int made = 0;
    auto on_data = [&](Conn *c) {
        std::string payload;
        int r;
        while ((r = take_bnry(c->in, &c->pos, &payload)) != 0) {
            if (r != 1) continue;
            if (payload.compare(0, 40, "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\"") == 0) {
                delivered.fetch_add(1, std::memory_order_relaxed);
            } else if (!c->subscribed && payload.find("\"result\"") != std::string::npos) {
                c->subscribed = true;
                subscribed.fetch_add(1);
            }
        }
        compact(c);
    };
    auto on_tick = [&] {
        while (made < subscribers_wanted.load()) {
            made++;
            int fd = connect_unix(subscribe_socket);
            if (fd < 0) continue;
            Conn *c = L->add_conn(fd, -1);
            c->out += bnry_frame("{\"jsonrpc\":\"2.0\",\"id\":\"s\",\"method\":\"subscribe\","
                                 "\"params\":{\"event\":\"log\",\"id\":\"b\"}}");
        }
        double t = now_s();
        if (t - last_ping < 1.0) return;
        last_ping = t;
        for (auto &c : L->conns)
            if (!c->dead) c->out += bnry_ping;
    };
    L->run(on_data, on_tick, 5);
}

// ---- measurements --------------------------------------------------------------------------

struct Rt {
    double per_s = 0;
    double cpu_us = 0;  // CPU of the relay per round trip
};

Rt measure_calls(int role, int mode, pid_t pid, double seconds) {
    load_role.store(role);
    inflight.store(0);
    uint64_t a0 = answered.load();
    double c0 = cpu_seconds(pid), t0 = now_s();
    load_mode.store(mode);
    usleep((useconds_t)(seconds * 1e6));
    uint64_t a1 = answered.load();
    double c1 = cpu_seconds(pid), t1 = now_s();
    load_mode.store(MODE_IDLE);
    wait_until([] { return inflight.load() <= 0; }, 3);
    Rt r;
    double n = (double)(a1 - a0);
    r.per_s = n / (t1 - t0);
    r.cpu_us = n > 0 ? (c1 - c0) * 1e6 / n : 0;
    return r;
}

struct Fan {
    double delivered_per_s = 0;
    double cpu_us_per_delivery = 0;
    double cpu_us_per_event = 0;
    double lost = 0;
};

Fan measure_fanout(pid_t pid, int subscribers, int rate, double seconds) {
    uint64_t d0 = delivered.load(), e0 = emitted.load();
    double c0 = cpu_seconds(pid), t0 = now_s();
    emit_rate.store(rate);
    usleep((useconds_t)(seconds * 1e6));
    emit_rate.store(0);
    uint64_t events = emitted.load() - e0;
    uint64_t expect = events * (uint64_t)subscribers;
    wait_until([&] { return delivered.load() - d0 >= expect; }, 5);
    double t1 = now_s(), c1 = cpu_seconds(pid);
    uint64_t got = delivered.load() - d0;
    Fan f;
    f.delivered_per_s = (double)got / (t1 - t0);
    f.cpu_us_per_delivery = got ? (c1 - c0) * 1e6 / (double)got : 0;
    f.cpu_us_per_event = events ? (c1 - c0) * 1e6 / (double)events : 0;
    f.lost = (double)(expect > got ? expect - got : 0);
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <connect binary> [node relay script]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string connect_bin = argv[1];
    std::string relay = argc > 2 ? argv[2] : "";
    std::string node = env_program("NODE", "node");
    double seconds = env_seconds("CONNECT_BENCH_SECONDS", 2.0);
    int rounds = env_count("CONNECT_BENCH_ROUNDS", 5);
    const char *only_env = getenv("CONNECT_BENCH_ONLY");
    std::string only = only_env ? only_env : "";

    std::string root = temp_dir("bench_connect");
    if (root.empty()) return 1;
    Loop sib, cloud, subs;
    for (const char *name : connect_siblings) sib.add_listener(listen_unix(root + "/" + name + ".us"));
    uint16_t port_connect = 0, port_node = 0;
    cloud.add_listener(listen_cloud(&port_connect));
    cloud.add_listener(listen_cloud(&port_node));
    std::string config = "server_connect_ws=1\nserver_host=127.0.0.1\nserver_ssl_enabled=0\nserver_timeout=10000\n";
    config += "server_port_ws=" + std::to_string(port_connect) + "\nlogger_enabled=0\n";
    std::string exe = connect_tree(root, connect_bin, true, config);
    if (exe.empty()) {
        fprintf(stderr, "cannot copy %s\n", connect_bin.c_str());
        return 1;
    }
    subscribe_socket = root + "/connect.us";
    sib.th = std::thread(siblings_thread, &sib);
    cloud.th = std::thread(cloud_thread, &cloud);
    subs.th = std::thread(subscribers_thread, &subs);

    pin_to(3);
    pid_t cn = start_in_tree(root, exe, nullptr, 1);
    pid_t nd = -1;
    if (!relay.empty())
        nd = spawn({node, relay, "ws://127.0.0.1:" + std::to_string(port_node) + "/gateway", root + "/core.us"}, root,
                   1);
    // Both relays dialled in.
    bool up = wait_until([&] { return linked[0].load() && (nd < 0 || linked[1].load()); }, 10);
    usleep(300000);
    if (!up)
        fprintf(stderr, "a relay did not connect (connect %d, node %d)\n", (int)linked[0].load(),
                (int)linked[1].load());

    printf("connect %s, %s; %d rounds of %.1f s, median; relays pinned to one core: %s\n", connect_bin.c_str(),
           nd > 0 ? ("Node.js relay " + relay).c_str() : "no Node.js relay", rounds, seconds, pinning() ? "yes" : "no");
    // [ping, status][connect, relay]: round trips per second and CPU per round trip, a round each.
    const int modes[2] = {MODE_PING, MODE_STATUS};
    std::vector<double> per_s[2][2], cpu_us[2][2];
    for (int r = 0; r < rounds && up && only != "log"; r++)
        for (int m = 0; m < 2; m++)
            for (int k = 0; k < (nd > 0 ? 2 : 1); k++) {
                Rt t = measure_calls(k, modes[m], k ? nd : cn, seconds);
                per_s[m][k].push_back(t.per_s);
                cpu_us[m][k].push_back(t.cpu_us);
            }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const char *const calls[2] = {"ping    round trips/s                    ",
                                  "status  round trips/s (proxied to core)  "};
    printf("\ncalls over the reversed link, 32 in flight    connect          Node.js ws relay   ratio\n");
    for (int m = 0; m < 2; m++) {
        double c = median(per_s[m][0]), n = median(per_s[m][1]);
        printf("%s%12.0f  %16.0f  %8.2f\n", calls[m], c, n, ratio(c, n));
        printf("        CPU us per round trip            %12.2f  %16.2f\n", median(cpu_us[m][0]), median(cpu_us[m][1]));
    }

    // "log" fan-out: 100 subscribers, 10,000 events per second.
    const int n_subs = 100, rate = 10000;
    if (only != "calls") subscribers_wanted.store(n_subs);
    bool ready = only != "calls" && wait_until([&] { return subscribed.load() >= n_subs && log_held.load(); }, 10);
    std::vector<double> fd_s, fcpu_d, fcpu_e, flost;
    for (int r = 0; r < rounds && ready; r++) {
        Fan f = measure_fanout(cn, n_subs, rate, seconds);
        fd_s.push_back(f.delivered_per_s);
        fcpu_d.push_back(f.cpu_us_per_delivery);
        fcpu_e.push_back(f.cpu_us_per_event);
        flost.push_back(f.lost);
    }
    printf("\n\"log\" fan-out, %d subscribers, %d events/s from scrollery (connect)\n", n_subs, rate);
    if (!ready) printf("subscribers not ready (%d subscribed)\n", subscribed.load());
    printf("events delivered/s          %12.0f\n", median(fd_s));
    printf("CPU us per delivered event  %12.3f\n", median(fcpu_d));
    printf("CPU us per source event     %12.2f\n", median(fcpu_e));
    double lost_total = 0;
    for (double l : flost) lost_total += l;
    printf("events lost (all rounds)    %12.0f\n", lost_total);

    end(cn);
    end(nd);
    sib.stop = cloud.stop = subs.stop = true;
    sib.th.join();
    cloud.th.join();
    subs.th.join();
    remove_tree(root);
    return 0;
}
