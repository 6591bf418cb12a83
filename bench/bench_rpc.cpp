// JSON-RPC round trips per second of a small method ("add", params [1,2], answer 3): over BNRY
// on a unix socket and over WebSocket on 127.0.0.1, with 1 and 10 connections and 1 and 32
// requests in flight per connection, and the same through a middle peer that forwards every
// request to a far BNRY peer (ns_rpc_request_proxy).
//
// The servers run in child processes of their own (this program started again with "serve-*"),
// pinned to one core when there are enough; the load comes from client threads here that frame
// BNRY and WebSocket themselves and do not parse the answers beyond their frame lengths. Besides
// round trips per second, every run reports the CPU time the server process used per round trip
// (from /proc/<pid>/stat), so "per core" figures do not depend on how busy the clients were.
//
//   bench_rpc [benchmark flags]          run everything
//   RPC_BENCH_NODE_PORT=<port> RPC_BENCH_NODE_PID=<pid> bench_rpc
//                                        also drive an outside WebSocket server (bench_rpc.sh
//                                        starts the Node.js one) with the same WebSocket loads
//   RPC_BENCH_SECONDS=<s>                length of each run (2)
//
//   bench_rpc serve-ws <port> | serve-bnry <path> | serve-middle-bnry <path> <far path>
//                                        the servers (run until SIGTERM)
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench_proc.h"
#include "json.h"
#include "ns.h"
#include "ns_rpc.h"

namespace {

// ---- servers -------------------------------------------------------------------------------

volatile sig_atomic_t stop_requested = 0;
// The handler only sets a flag; the loop in serve looks at it between ns_poll calls, so
// ns_rpc_free runs in normal code and not inside a signal handler.
void on_signal(int) { stop_requested = 1; }

// The two numbers are read by position, with "0" and "1" as keys. For [1,2] the answer is 3, which
// run_load looks for before it measures.
int add_handler(ns_rpc_req *req) {
    ns_rpc_response_int(req, json_int(req->params, "0") + json_int(req->params, "1"));
    return 0;
}

ns_rpc *far_link = nullptr;
int forward_handler(ns_rpc_req *req) {
    // Gives no answer of its own: the request is handed on over far_link, which serve sets before
    // its first ns_poll.
    ns_rpc_request_proxy(far_link, "add", req);
    return 0;
}

// Needs argv[1], which main has checked. Returns 0 after a signal, 1 when it cannot listen or
// link, 2 for an unknown mode or a wrong number of arguments.
int serve(int argc, char **argv) {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    ns_param_timeout = 600000;  // idle benchmark connections stay
    ns_rpc_init();
    std::string mode = argv[1];
    if (mode == "serve-ws" && argc == 3) {
        ns_rpc_api_request("add", add_handler, nullptr, nullptr, nullptr);
        if (!ns_rpc_ws_listen((uint16_t)atoi(argv[2]), 0, nullptr, nullptr)) return 1;
    } else if (mode == "serve-bnry" && argc == 3) {
        ns_rpc_api_request("add", add_handler, nullptr, nullptr, nullptr);
        if (!ns_rpc_bnry_unix_listen(argv[2], nullptr, nullptr)) return 1;
    } else if (mode == "serve-middle-bnry" && argc == 4) {
        ns_rpc_api_request("add", forward_handler, nullptr, nullptr, nullptr);
        // The far link is made before the listening socket, so no client request can reach
        // forward_handler while far_link is still null.
        far_link = ns_rpc_bnry_unix_connect(argv[3], 10000, nullptr, nullptr);
        if (!far_link || !ns_rpc_bnry_unix_listen(argv[2], nullptr, nullptr)) return 1;
    } else {
        fprintf(stderr, "usage: %s serve-ws <port> | serve-bnry <path> | serve-middle-bnry <path> <far path>\n",
                argv[0]);
        return 2;
    }
    while (!stop_requested) ns_poll();
    ns_rpc_free();
    return 0;
}

// ---- child processes -----------------------------------------------------------------------

// Cores: 1 the server, 2 the far peer, 3 and up the clients (when there are at least 6).
struct Child {
    pid_t pid = -1;
};

// Unlike the three-argument spawn of bench_proc.h, this one runs the program's own binary and
// keeps the working directory and standard streams, so a server's usage message still shows. The
// args become argv[1] and up, where main looks for "serve-".
Child spawn(const std::vector<std::string> &args, int core) {
    Child ch;
    ch.pid = fork();
    if (ch.pid == 0) {
        // The core mask survives execv, so pinning here holds for the server program too.
        pin_to(core);
        std::vector<char *> argv;
        static char self[] = "/proc/self/exe";
        argv.push_back(self);
        for (auto &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        // Reached only when execv fails. _exit keeps the forked copy from running the parent's
        // exit handlers or flushing its stdio buffers a second time.
        _exit(127);
    }
    return ch;
}

// Blocks until the child has exited, which serve does once SIGTERM has set its flag. The pid is
// reset so that a second call does nothing.
void stop(Child &ch) {
    if (ch.pid <= 0) return;
    kill(ch.pid, SIGTERM);
    int st;
    waitpid(ch.pid, &st, 0);
    ch.pid = -1;
}

// ---- the load: independent framing ---------------------------------------------------------

enum class Wire { bnry, ws };

// Tries up to 200 times, 10 ms apart (about 2 s), because a server just spawned may not be
// listening yet. Each try takes a new socket, as the state of one whose connect failed is
// unspecified.
int connect_unix(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    for (int tries = 0; tries < 200; tries++) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0) return fd;
        close(fd);
        usleep(10000);
    }
    return -1;
}

int connect_tcp(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 200; tries++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
            int one = 1;
            // Requests are small; without this, Nagle's algorithm could hold one back until
            // earlier data is acknowledged, and the run would measure that wait.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        usleep(10000);
    }
    return -1;
}

// Needs fd still blocking. The head is read byte by byte so that nothing after the blank line is
// taken from the frames that follow.
bool ws_handshake(int fd) {
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (write(fd, req.data(), req.size()) != (ssize_t)req.size()) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (read(fd, &c, 1) != 1) return false;
        head += c;
    }
    return head.compare(0, 12, "HTTP/1.1 101") == 0;
}

// One request text with a fixed-width id, framed; the id digits are rewritten in place.
struct Request {
    std::string bytes;
    // Offset of the first id digit in bytes, counted with the frame header.
    size_t id_at = 0;
};

// The text is 63 bytes with its id digits at offset 23. The BNRY header adds 8 bytes, so id_at is
// 31; the WebSocket header adds 6, so id_at is 29.
Request make_request(Wire w) {
    const std::string text = R"({"jsonrpc":"2.0","id":"00000000","method":"add","params":[1,2]})";
    Request r;
    size_t id_in_text = text.find("00000000");
    if (w == Wire::bnry) {
        uint32_t n = htonl((uint32_t)text.size());
        r.bytes = "BNRY";
        r.bytes.append((const char *)&n, 4);
    } else {
        // A masked client frame; the key 0 leaves the payload as it is.
        r.bytes.push_back((char)0x81);
        // The length must stay at 125 or less to fit this one byte beside the mask bit: 63 gives
        // 0xBF.
        r.bytes.push_back((char)(0x80 | text.size()));
        r.bytes.append(4, '\0');
    }
    r.id_at = r.bytes.size() + id_in_text;
    r.bytes += text;
    return r;
}

// A Conn does not close its fd, so run_load can copy it into a group and close the descriptor once
// at the end.
struct Conn {
    int fd = -1;
    std::string in, out;
    uint64_t next_id = 0;
    uint64_t answers = 0;
    bool bad = false;
};

// Frames complete at the front of in: the number taken.
size_t take_answers(Wire w, std::string &in, bool *bad) {
    // pos is the start of the first frame not yet taken. An incomplete frame ends the loop and
    // stays in the string until more bytes are appended.
    size_t pos = 0, n = 0;
    while (true) {
        size_t left = in.size() - pos;
        const unsigned char *p = (const unsigned char *)in.data() + pos;
        size_t total;
        if (w == Wire::bnry) {
            if (left < 8) break;
            if (memcmp(p, "BNRY", 4) != 0) {
                *bad = true;
                break;
            }
            uint32_t word = ((uint32_t)p[4] << 24) | ((uint32_t)p[5] << 16) | ((uint32_t)p[6] << 8) | p[7];
            // A zero word or one with the top bit set is a header alone: 8 bytes, skipped and not
            // counted. Otherwise the word is the payload length, so 40 makes a frame of 48 bytes.
            total = (word & 0x80000000u) || word == 0 ? 8 : 8 + (size_t)word;
            if (left < total) break;
            if (word != 0 && !(word & 0x80000000u)) n++;
        } else {
            if (left < 2) break;
            // Server frames carry no mask key, so the header is 2, 4 or 10 bytes. A length field
            // of 126 followed by 0x01 0x00 means 256 bytes of payload and a total of 260.
            size_t len = p[1] & 0x7F, hl = 2;
            if (len == 126) {
                if (left < 4) break;
                len = ((size_t)p[2] << 8) | p[3];
                hl = 4;
            } else if (len == 127) {
                if (left < 10) break;
                len = 0;
                for (int i = 2; i < 10; i++) len = (len << 8) | p[i];
                hl = 10;
            }
            total = hl + len;
            if (left < total) break;
            unsigned opcode = p[0] & 0x0F;
            // Only text and binary frames are answers; control frames such as ping are stepped
            // over whole.
            if (opcode == 1 || opcode == 2) n++;
        }
        pos += total;
    }
    in.erase(0, pos);
    return n;
}

// Writes the digits from the last to the first, so id 123 becomes "00000123". The modulo keeps the
// id at eight digits, so the length in the frame header stays right. The bytes are copied into
// out, which lets one Request serve all connections of a thread.
void queue_request(Conn &c, Request &r) {
    uint64_t id = c.next_id++ % 100000000u;
    for (int i = 7; i >= 0; i--) {
        r.bytes[r.id_at + (size_t)i] = (char)('0' + id % 10);
        id /= 10;
    }
    c.out += r.bytes;
}

// True when everything was sent or the socket takes no more for now; the unsent rest stays in
// c.out for a later call. False means that the connection failed.
bool flush(Conn &c) {
    while (!c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(0, (size_t)n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;
    }
    return true;
}

// Keeps inflight requests outstanding on each connection until stop; counts the answers.
void client_thread(Wire w, std::vector<Conn> *conns, int inflight, std::atomic<bool> *stop_flag, int core) {
    pin_to(core);
    int ep = epoll_create1(0);
    // One Request for each thread, because queue_request rewrites its digits in place.
    Request r = make_request(w);
    for (size_t i = 0; i < conns->size(); i++) {
        Conn &c = (*conns)[i];
        fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        // Fills the window once. After that each answer queues one new request, so the number
        // outstanding stays at inflight.
        for (int k = 0; k < inflight; k++) queue_request(c, r);
        if (!flush(c)) c.bad = true;
    }
    epoll_event evs[64];
    char buf[65536];
    while (!stop_flag->load(std::memory_order_relaxed)) {
        // The 20 ms limit bounds how long a quiet thread takes to notice the stop flag or to retry
        // unsent bytes.
        int n = epoll_wait(ep, evs, 64, 20);
        for (int e = 0; e < n; e++) {
            Conn &c = (*conns)[evs[e].data.u64];
            ssize_t got;
            while ((got = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) c.in.append(buf, (size_t)got);
            if (got == 0) c.bad = true;
            size_t answers = take_answers(w, c.in, &c.bad);
            c.answers += answers;
            for (size_t k = 0; k < answers; k++) queue_request(c, r);
            if (!flush(c)) c.bad = true;
        }
        // Only EPOLLIN is watched, so nothing wakes the thread when a full socket has room again;
        // what flush left over is retried here on every turn.
        for (Conn &c : *conns) {
            if (!c.out.empty() && !flush(c)) c.bad = true;
        }
    }
    close(ep);
}

struct Target {
    // Targets are filled in by position in run_benchmarks, so the order of these fields matters.
    Wire wire;
    std::string unix_path;  // BNRY
    uint16_t port = 0;      // WebSocket
    // With -1, cpu_seconds gives 0, and run_load leaves out the two figures per round trip.
    pid_t server = -1;      // whose CPU time is counted
};

// Connects, checks one answer, shares the connections out among the client threads, then measures
// for RPC_BENCH_SECONDS.
void run_load(benchmark::State &state, const Target &t, int nconns, int inflight) {
    std::vector<Conn> conns((size_t)nconns);
    for (Conn &c : conns) {
        // The sockets are still blocking here, as the handshake and the check below expect;
        // client_thread makes them nonblocking.
        c.fd = t.wire == Wire::bnry ? connect_unix(t.unix_path) : connect_tcp(t.port);
        if (c.fd < 0 || (t.wire == Wire::ws && !ws_handshake(c.fd))) {
            state.SkipWithError("cannot connect");
            for (Conn &d : conns)
                if (d.fd >= 0) close(d.fd);
            return;
        }
    }
    // First a check that the method answers as it should.
    {
        Request r = make_request(t.wire);
        Conn &c = conns[0];
        queue_request(c, r);
        flush(c);
        char buf[4096];
        double until = now_s() + 5;
        while (now_s() < until) {
            ssize_t got = recv(c.fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            c.in.append(buf, (size_t)got);
            // The check looks at raw bytes and ignores the framing: a closing brace is taken as
            // the end of the answer's text.
            if (c.in.find("}") != std::string::npos) break;
        }
        if (c.in.find("\"result\":3") == std::string::npos) {
            state.SkipWithError(("unexpected answer: " + c.in).c_str());
            for (Conn &d : conns) close(d.fd);
            return;
        }
        // Otherwise take_answers would count the check's answer as part of the load.
        c.in.clear();
    }
    int nthreads = nconns >= 10 ? 2 : 1;
    std::vector<std::vector<Conn>> groups((size_t)nthreads);
    // Ten connections go to two threads in turn, five each; a single one gets one thread. From
    // here on only the copies in groups are used.
    for (size_t i = 0; i < conns.size(); i++) groups[i % (size_t)nthreads].push_back(conns[i]);
    double secs = env_seconds("RPC_BENCH_SECONDS", 2.0);
    // The answers add up in each Conn while the elapsed time covers one pass; the single iteration
    // set in register_loads keeps the two matched.
    for (auto _ : state) {
        std::atomic<bool> stop_flag{false};
        double cpu0 = cpu_seconds(t.server);
        double t0 = now_s();
        std::vector<std::thread> threads;
        for (int i = 0; i < nthreads; i++)
            threads.emplace_back(client_thread, t.wire, &groups[(size_t)i], inflight, &stop_flag, 3 + i);
        while (now_s() - t0 < secs) usleep(10000);
        stop_flag = true;
        // The join must come before the counts are read: answers and bad are plain fields written
        // by the threads. It also keeps stop_flag alive for as long as they use it.
        for (auto &th : threads) th.join();
        double elapsed = now_s() - t0;
        double cpu = cpu_seconds(t.server) - cpu0;
        uint64_t answers = 0;
        bool bad = false;
        for (auto &g : groups)
            for (Conn &c : g) {
                answers += c.answers;
                bad |= c.bad;
            }
        state.SetIterationTime(elapsed);
        state.SetItemsProcessed((int64_t)answers);
        state.counters["rt_per_s"] = (double)answers / elapsed;
        // For example, 1.5 s of CPU time for 100000 answers gives 15 us per round trip and about
        // 66667 round trips per CPU second.
        if (cpu > 0) {
            state.counters["srv_cpu_us_per_rt"] = cpu * 1e6 / (double)answers;
            state.counters["rt_per_srv_cpu_s"] = (double)answers / cpu;
        }
        state.counters["srv_cpu_load"] = cpu / elapsed;
        if (bad) state.SkipWithError("a connection failed");
    }
    for (auto &g : groups)
        for (Conn &c : g) close(c.fd);
}

// Registers four runs for a target, with names such as "ws/lib/conns:10/inflight:32". The lambda
// holds its own copy of the Target, since it runs only later.
void register_loads(const std::string &name, const Target &t) {
    for (int nconns : {1, 10}) {
        for (int inflight : {1, 32}) {
            std::string full = name + "/conns:" + std::to_string(nconns) + "/inflight:" + std::to_string(inflight);
            benchmark::RegisterBenchmark(
                full.c_str(), [t, nconns, inflight](benchmark::State &st) { run_load(st, t, nconns, inflight); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

int run_benchmarks(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    char dir_template[] = "/tmp/bench_rpc.XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::string dir = dir_template;
    std::string bnry_path = dir + "/svc.us", far_path = dir + "/far.us", mid_path = dir + "/mid.us";
    uint16_t ws_port = free_port();

    // The servers under measurement share core 1, as the runs follow one another. The far peer
    // gets core 2 because it works at the same time as the middle one.
    std::vector<Child> children;
    children.push_back(spawn({"serve-bnry", bnry_path}, 1));
    Target bnry{Wire::bnry, bnry_path, 0, children.back().pid};
    children.push_back(spawn({"serve-ws", std::to_string(ws_port)}, 1));
    Target ws{Wire::ws, "", ws_port, children.back().pid};
    children.push_back(spawn({"serve-bnry", far_path}, 2));
    children.push_back(spawn({"serve-middle-bnry", mid_path, far_path}, 1));
    // Only the middle peer's CPU time is counted, not that of the far peer behind it.
    Target middle{Wire::bnry, mid_path, 0, children.back().pid};

    register_loads("bnry_unix/lib", bnry);
    register_loads("ws/lib", ws);
    if (const char *p = getenv("RPC_BENCH_NODE_PORT")) {
        const char *pid = getenv("RPC_BENCH_NODE_PID");
        Target node{Wire::ws, "", (uint16_t)atoi(p), pid ? (pid_t)atoi(pid) : -1};
        register_loads("ws/node", node);
    }
    register_loads("forward_bnry/lib_middle", middle);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (Child &c : children) stop(c);
    // The socket files have to go first, since rmdir removes only an empty directory.
    unlink(bnry_path.c_str());
    unlink(far_path.c_str());
    unlink(mid_path.c_str());
    rmdir(dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Comes before any benchmark setup, so a child started by spawn never has its arguments read
    // as benchmark flags.
    if (argc >= 2 && strncmp(argv[1], "serve-", 6) == 0) return serve(argc, argv);
    // ws_handshake uses plain write, where a closed peer would otherwise end the program. An
    // ignored signal stays ignored across execv, so the servers start with this setting too.
    signal(SIGPIPE, SIG_IGN);
    return run_benchmarks(argc, argv);
}
