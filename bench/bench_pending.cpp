// Calls in flight on one peer: the CPU a service program spends while one caller has N calls
// pending at once, relayed to a sibling that holds them, and how soon a call behind them is
// answered. For N = 5,000, 10,000, 20,000 and 40,000 calls of about 100 bytes:
//   connect   the fake cloud server sends N "status" calls over the reversed link, then "ping";
//             connect forwards the calls to a fake core over BNRY;
//   keystead  a logged-in WebSocket client sends N "set_var" calls, then "version"; keystead
//             forwards the calls to a fake core ("set").
// The fake core takes every call and answers none until it holds all N; then it answers them all
// in a shuffled order. The figures: the program's CPU time from the first call to the last answer
// (from /proc/<pid>/stat), split into taking the calls (until core holds them all) and taking the
// answers, and how long after it was sent the call behind them was answered. Every build
// directory given is measured in the same rounds, one program after the other; medians.
//
//   bench_pending <build-dir>...     (each holding the connect and keystead programs)
//   PENDING_BENCH_ROUNDS=<n> (3)     PENDING_BENCH_ONLY=connect|keystead
// bench/bench_pending.sh finds the build directories.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_proc.h"
#include "bench_wire.h"

namespace {

const int sizes[] = {5000, 10000, 20000, 40000};
const char *const kinds[] = {"connect", "keystead"};
const std::string passhash = "0123456789abcdef0123456789abcdef01234567";

// One program under test: its process, its fake core and the connection of its caller.
struct Target {
    std::string build, kind, root;
    pid_t pid = -1;
    int core_role = -1, caller_role = -1;
    Conn *core = nullptr, *caller = nullptr;
    std::vector<std::string> held;  // ids of the calls core holds, as they came
    int answers = 0;                // answers the caller got
    double behind_answered = 0;     // when the call behind them was answered (0: not yet)
};

std::vector<Target> targets;
Loop loop;

Target *by_role(int role) {
    for (Target &t : targets)
        if (t.core_role == role || t.caller_role == role) return &t;
    return nullptr;
}

// Takes what came on a connection: core's calls and pings, the caller's answers and pings.
void on_data(Conn *c) {
    Target *t = by_role(c->role);
    if (!t) return;
    std::string payload;
    if (c->role == t->core_role) {
        t->core = c;
        take_calls(c, [&](const std::string &id, const std::string &method, const std::string &) {
            if (method == "subscribe" || method == "unsubscribe")
                c->out += bnry_frame("{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":{\"events\":[]}}");
            else t->held.push_back(id);
        });
        return;
    }
    t->caller = c;
    if (t->kind == "connect" && !ws_upgrade(c)) return;
    if (t->kind == "keystead" && !c->upgraded) {
        size_t end = c->in.find("\r\n\r\n");
        if (end == std::string::npos) return;
        c->upgraded = c->in.compare(0, 12, "HTTP/1.1 101") == 0;
        c->in.erase(0, end + 4);
        if (!c->upgraded) c->dead = true;
    }
    uint8_t op;
    int r;
    while ((r = take_ws(c->in, &c->pos, &op, &payload)) != 0) {
        if (r < 0) {
            c->dead = true;
            break;
        }
        // The caller's pongs; a client's frames are masked.
        std::string pong = t->kind == "keystead" ? ws_client_text("PONG") : ws_text("PONG");
        if (op == 9) pong[0] = (char)0x8A;
        if (op == 9 || (op == 1 && payload == "PING")) c->out += pong;
        if (op != 1 || payload == "PONG" || payload.find("\"method\"") != std::string::npos) continue;
        if (member(payload, "id") == "behind") t->behind_answered = now_s();
        else t->answers++;
    }
    compact(c);
}

// Turns the loop until done holds (false after seconds). Every caller pings each second, as a
// browser and the cloud server do, so that no program takes one for idle while the others are
// measured.
bool turn_until(const std::function<bool()> &done, double seconds) {
    static double last_ping = 0;
    double end_at = now_s() + seconds;
    while (!done()) {
        double now = now_s();
        if (now > end_at) return false;
        if (now - last_ping >= 1) {
            last_ping = now;
            for (Target &t : targets)
                if (t.caller && t.caller->upgraded)
                    t.caller->out += t.kind == "keystead" ? ws_client_text("PING") : std::string("\x89\x00", 2);
        }
        loop.turn(on_data, 2);
        loop.sweep();
    }
    return true;
}

std::string pad_call(const std::string &kind, int k) {
    std::string id = "c" + std::to_string(k);
    std::string head = "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"method\":";
    head += kind == "connect" ? "\"status\",\"params\":{\"vars\":[\"" : "\"set_var\",\"params\":{\"var\":\"";
    std::string tail = kind == "connect" ? "\"]}}" : "\",\"value\":1}}";
    size_t fill = head.size() + tail.size() < 100 ? 100 - head.size() - tail.size() : 1;
    return head + std::string(fill, 'v') + tail;
}

std::string frame_for(const Target &t, const std::string &text) {
    return t.kind == "connect" ? ws_text(text) : ws_client_text(text);
}

// keystead's links: every sibling it needs, core on the fake's socket (the others on sockets where
// nothing listens).
std::string keystead_links() {
    std::string links = "[";
    for (const char *name : {"supervisor", "scrollery", "builder", "script", "fieldmux", "core"})
        links += std::string(links.size() > 1 ? "," : "") + "{\"name\":\"" + name + "\",\"unix_socket\":\"" + name +
            ".us\",\"timeout\":120000}";
    return links + "]";
}

// A connected nonblocking socket to 127.0.0.1:port, tried for a few seconds; -1 when none.
int tcp_connect(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect_retrying((const sockaddr *)&a, sizeof a, 20000);
}

// Starts the program of a target in a tree of its own, its link to core and its caller (the
// cloud server it dials, or a logged-in WebSocket client), and waits until both are up.
bool start(Target &t) {
    t.root = temp_dir(("bench_pending_" + t.kind).c_str());
    if (t.root.empty()) return false;
    loop.add_listener(listen_unix(t.root + "/core.us"));
    t.core_role = (int)loop.listeners.size() - 1;
    std::string binary = t.build + "/" + t.kind, exe;
    uint16_t port = 0;
    if (t.kind == "connect") {
        int cloud = listen_tcp(&port, 16);
        if (cloud < 0) return false;
        nonblocking(cloud);
        loop.add_listener(cloud);
        t.caller_role = (int)loop.listeners.size() - 1;
        exe = connect_tree(t.root, binary, true,
                           "server_connect_ws=1\nserver_host=127.0.0.1\nserver_ssl_enabled=0\nserver_timeout=30000\n"
                           "logger_enabled=0\nserver_port_ws=" +
                               std::to_string(port) + "\nserver_forward_port=" + std::to_string(free_port()) + "\n",
                           120000);
    } else {
        std::string dir = t.root + "/keystead";
        port = free_port();
        mkdir(dir.c_str(), 0750);
        if (copy_file(binary, dir + "/keystead") && write_file(dir + "/services.json", keystead_links()) &&
            write_file(dir + "/config.cfg",
                       "listen_tcp_port=1\ntcp_port=" + std::to_string(port) +
                           "\ngateway_mac=0A1B2C3D4E5F\ngateway_passhash=" + passhash + "\nlogger_enabled=0\n"))
            exe = dir + "/keystead";
    }
    if (exe.empty()) return false;
    t.pid = start_in_tree(t.root, exe, nullptr, 3);
    if (t.pid <= 0) return false;
    if (t.kind == "keystead") {
        int fd = tcp_connect(port);
        if (fd < 0) return false;
        t.caller_role = 1000 + t.core_role;
        t.caller = loop.add_conn(fd, t.caller_role);
        t.caller->out = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Cookie: passhash=" +
            passhash + "\r\n\r\n";
    }
    return turn_until([&] { return t.core && t.caller && t.caller->upgraded; }, 20);
}

struct Figures {
    double hold_cpu = 0, answer_cpu = 0, behind_ms = 0;
    bool ok = false;
};

Figures measure(Target &t, int n, std::mt19937 &rng) {
    Figures f;
    t.held.clear();
    t.answers = 0;
    t.behind_answered = 0;
    // Let the links settle (the program's first turns after the previous round).
    turn_until([] { return false; }, 0.3);
    double c0 = cpu_seconds(t.pid), t0 = now_s();
    std::string out;
    for (int k = 0; k < n; k++) out += frame_for(t, pad_call(t.kind, k));
    std::string behind = t.kind == "connect" ? "ping" : "version";
    out += frame_for(t, "{\"jsonrpc\":\"2.0\",\"id\":\"behind\",\"method\":\"" + behind + "\"}");
    t.caller->out += out;
    if (!turn_until([&] { return (int)t.held.size() >= n && t.behind_answered > 0; }, 120)) {
        fprintf(stderr, "%s %s: core got %zu of %d calls (caller %s, core %s)\n", t.build.c_str(), t.kind.c_str(),
                t.held.size(), n, t.caller->dead ? "dead" : "up", t.core->dead ? "dead" : "up");
        return f;
    }
    double c1 = cpu_seconds(t.pid);
    f.behind_ms = (t.behind_answered - t0) * 1000;
    std::vector<std::string> ids = t.held;
    std::shuffle(ids.begin(), ids.end(), rng);
    std::string answers;
    for (const std::string &id : ids) answers += bnry_frame("{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":1}");
    t.core->out += answers;
    if (!turn_until([&] { return t.answers >= n; }, 120)) {
        fprintf(stderr, "%s %s: %d of %d answers\n", t.build.c_str(), t.kind.c_str(), t.answers, n);
        return f;
    }
    double c2 = cpu_seconds(t.pid);
    f.hold_cpu = c1 - c0;
    f.answer_cpu = c2 - c1;
    f.ok = true;
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <build-dir>...\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int rounds = env_count("PENDING_BENCH_ROUNDS", 3);
    const char *only_env = getenv("PENDING_BENCH_ONLY");
    std::string only = only_env ? only_env : "";
    pin_to(2);
    for (int i = 1; i < argc; i++)
        for (const char *k : kinds)
            if (only.empty() || only == k) {
                Target t;
                t.build = argv[i];
                t.kind = k;
                targets.push_back(t);
            }
    auto stop_all = [] {
        for (Target &t : targets) {
            end(t.pid);
            if (!t.root.empty()) remove_tree(t.root);
        }
    };
    for (Target &t : targets) {
        if (!start(t)) {
            fprintf(stderr, "%s: %s did not come up\n", t.build.c_str(), t.kind.c_str());
            stop_all();
            return 1;
        }
    }
    std::mt19937 rng(55);
    // [target][size]: the figures of each round.
    std::map<std::pair<size_t, int>, std::vector<Figures>> got;
    for (int r = 0; r < rounds; r++)
        for (int n : sizes)
            for (size_t i = 0; i < targets.size(); i++) got[{i, n}].push_back(measure(targets[i], n, rng));

    printf("calls of about 100 bytes pending on one peer, relayed to a core that holds them; %d rounds, median\n",
           rounds);
    printf("%-9s %-40s %7s %10s %10s %10s %12s\n", "program", "build", "calls", "CPU s", "taking", "answers",
           "behind, ms");
    for (size_t i = 0; i < targets.size(); i++) {
        double first = 0;
        for (int n : sizes) {
            std::vector<double> total, hold, ans, behind;
            for (const Figures &f : got[{i, n}]) {
                if (!f.ok) continue;
                total.push_back(f.hold_cpu + f.answer_cpu);
                hold.push_back(f.hold_cpu);
                ans.push_back(f.answer_cpu);
                behind.push_back(f.behind_ms);
            }
            double m = median(total);
            if (n == sizes[0]) first = m;
            printf("%-9s %-40s %7d %10.3f %10.3f %10.3f %12.1f", targets[i].kind.c_str(), targets[i].build.c_str(), n,
                   m, median(hold), median(ans), median(behind));
            if (n != sizes[0] && first > 0) printf("   x%.1f of %d", m / first, sizes[0]);
            printf("\n");
        }
    }
    stop_all();
    return 0;
}
