// Network core benchmarks: a loopback echo server on the event loop (TCP and unix socket) driven
// by plain-socket clients, with 1 and 100 connections and 100-byte messages (messages per second,
// p50/p99 round trip), the accept rate (a new connection for each message, "msgs_per_s" then
// counts connections), and the memory an idle accepted connection costs (RSS growth over 1,000 and
// 10,000 connections divided by their number).
//
// The event loop runs on a thread of its own (it is the only thread that calls the library); the
// clients use the system calls only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ns.h"

namespace {

const size_t kMsg = 100;

int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int echo_cb(ns_connection *c, int ev, void *arg, void *) {
    if (ev == NS_EV_DATA) {
        auto *chunk = (ns_data_chunk *)arg;
        ns_send(c, chunk->data, (ptrdiff_t)chunk->len);
    }
    return 0;
}

struct EchoServer {
    bool unix_socket;
    std::string path;
    std::atomic<uint16_t> port{0};
    std::atomic<bool> ready{false}, stop{false};
    std::thread thread;

    explicit EchoServer(bool unix_sock) : unix_socket(unix_sock) {
        char tmpl[] = "/tmp/bench-ns-XXXXXX";
        path = std::string(mkdtemp(tmpl)) + "/echo.sock";
        thread = std::thread([this] { run(); });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~EchoServer() {
        stop = true;
        thread.join();
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
    void run() {
        ns_param_listen_queue_size = 1024;
        ns_param_timeout = 60000;
        ns_init();
        ns_connection *l =
            unix_socket ? ns_unix_listen(path.c_str(), echo_cb, nullptr) : ns_tcp_listen(0, 0, echo_cb, nullptr);
        if (!unix_socket) {
            sockaddr_in sa;
            socklen_t sl = sizeof sa;
            getsockname(l->fd, (sockaddr *)&sa, &sl);
            port = ntohs(sa.sin_port);
        }
        ready = true;
        while (!stop) ns_poll();
        ns_free();
    }
    int connect_client() const {
        int fd;
        if (unix_socket) {
            sockaddr_un sa;
            memset(&sa, 0, sizeof sa);
            sa.sun_family = AF_UNIX;
            strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
                close(fd);
                return -1;
            }
        } else {
            sockaddr_in sa;
            memset(&sa, 0, sizeof sa);
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            fd = socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
                close(fd);
                return -1;
            }
        }
        return fd;
    }
};

bool write_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

void report(benchmark::State &state, std::vector<int64_t> &rtt, int64_t elapsed_us) {
    if (rtt.empty()) return;
    std::sort(rtt.begin(), rtt.end());
    state.counters["msgs_per_s"] = (double)rtt.size() * 1e6 / (double)std::max<int64_t>(elapsed_us, 1);
    state.counters["p50_us"] = (double)rtt[rtt.size() / 2];
    state.counters["p99_us"] = (double)rtt[rtt.size() * 99 / 100];
}

// Each client connection sends one 100-byte message and waits for its echo; all connections run
// at once. One benchmark iteration is one round over every connection.
void BM_Echo(benchmark::State &state, bool unix_socket) {
    const int conns = (int)state.range(0);
    EchoServer server(unix_socket);
    std::vector<int> fds;
    for (int i = 0; i < conns; i++) {
        int fd = server.connect_client();
        if (fd < 0) {
            state.SkipWithError("connect failed");
            return;
        }
        fds.push_back(fd);
    }
    char msg[kMsg];
    memset(msg, 'm', sizeof msg);
    std::vector<int64_t> rtt;
    std::vector<size_t> got(fds.size());
    std::vector<int64_t> sent_at(fds.size());
    std::vector<pollfd> pfds(fds.size());
    char buf[4096];
    int64_t start = now_us();
    for (auto _ : state) {
        for (size_t i = 0; i < fds.size(); i++) {
            sent_at[i] = now_us();
            got[i] = 0;
            if (!write_all(fds[i], msg, sizeof msg)) {
                state.SkipWithError("write failed");
                return;
            }
        }
        size_t done = 0;
        while (done < fds.size()) {
            for (size_t i = 0; i < fds.size(); i++) pfds[i] = {fds[i], (short)(got[i] < kMsg ? POLLIN : 0), 0};
            if (poll(pfds.data(), pfds.size(), 2000) <= 0) {
                state.SkipWithError("echo timed out");
                return;
            }
            for (size_t i = 0; i < fds.size(); i++) {
                if (!(pfds[i].revents & POLLIN)) continue;
                ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) continue;
                got[i] += (size_t)n;
                if (got[i] >= kMsg) {
                    rtt.push_back(now_us() - sent_at[i]);
                    done++;
                }
            }
        }
    }
    report(state, rtt, now_us() - start);
    for (int fd : fds) close(fd);
}

void BM_EchoTcp(benchmark::State &state) { BM_Echo(state, false); }
void BM_EchoUnix(benchmark::State &state) { BM_Echo(state, true); }
BENCHMARK(BM_EchoTcp)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoUnix)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Accept rate: each iteration opens a connection, sends one 100-byte message, waits for its echo
// and closes (connections per second, p50/p99 of the whole exchange).
void BM_Accept(benchmark::State &state, bool unix_socket) {
    EchoServer server(unix_socket);
    char msg[kMsg];
    memset(msg, 'a', sizeof msg);
    char buf[4096];
    std::vector<int64_t> took;
    int64_t start = now_us();
    for (auto _ : state) {
        int64_t t0 = now_us();
        int fd = server.connect_client();
        if (fd < 0 || !write_all(fd, msg, sizeof msg)) {
            if (fd >= 0) close(fd);
            state.SkipWithError("connect or write failed");
            return;
        }
        size_t got = 0;
        while (got < kMsg) {
            pollfd p = {fd, POLLIN, 0};
            ssize_t n = poll(&p, 1, 2000) > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
            if (n <= 0) break;
            got += (size_t)n;
        }
        close(fd);
        if (got < kMsg) {
            state.SkipWithError("echo timed out");
            return;
        }
        took.push_back(now_us() - t0);
    }
    report(state, took, now_us() - start);
}

void BM_AcceptTcp(benchmark::State &state) { BM_Accept(state, false); }
void BM_AcceptUnix(benchmark::State &state) { BM_Accept(state, true); }
BENCHMARK(BM_AcceptTcp)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AcceptUnix)->UseRealTime()->Unit(benchmark::kMicrosecond);

size_t rss_bytes() {
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    fclose(f);
    return (size_t)resident * (size_t)sysconf(_SC_PAGESIZE);
}

size_t g_accepted = 0;
int count_accepted(ns_connection *, int ev, void *, void *) {
    if (ev == NS_EV_ACCEPTED) g_accepted++;
    return 0;
}

// A child process that opens count connections to 127.0.0.1:port, sends "hello" on each and
// keeps them open until it is told to go (the peers' descriptors do not count against ours).
struct ClientProcess {
    pid_t pid = -1;
    int ready = -1, go = -1;

    bool start(uint16_t port, size_t count) {
        int r[2], g[2];
        if (pipe(r) < 0 || pipe(g) < 0) return false;
        pid = fork();
        if (pid == 0) {
            close(r[0]);
            close(g[1]);
            rlimit rl;
            getrlimit(RLIMIT_NOFILE, &rl);
            std::vector<int> fds;
            char ok = 1;
            for (size_t i = 0; i < count; i++) {
                sockaddr_in sa;
                memset(&sa, 0, sizeof sa);
                sa.sin_family = AF_INET;
                sa.sin_port = htons(port);
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 || connect(fd, (sockaddr *)&sa, sizeof sa) < 0 || send(fd, "hello", 5, MSG_NOSIGNAL) != 5) {
                    ok = 0;
                    break;
                }
                fds.push_back(fd);
            }
            if (write(r[1], &ok, 1) != 1) _exit(1);
            char c;
            if (read(g[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        close(r[1]);
        close(g[0]);
        ready = r[0];
        go = g[1];
        return pid > 0;
    }
    // Turns the loop until the child has opened its connections and they were accepted.
    bool wait_ready(size_t accepted_goal) {
        int64_t end = now_us() + 30000000;
        bool child_done = false;
        char ok = 0;
        while (now_us() < end) {
            ns_poll();
            if (!child_done) {
                pollfd p = {ready, POLLIN, 0};
                if (poll(&p, 1, 0) > 0) {
                    if (read(ready, &ok, 1) != 1) return false;
                    child_done = true;
                }
            }
            if (child_done && g_accepted >= accepted_goal) return ok == 1;
        }
        return false;
    }
    void finish() {
        if (pid <= 0) return;
        char c = 1;
        if (write(go, &c, 1) != 1) kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(ready);
        close(go);
        pid = -1;
    }
};

void settle(int ms) {
    int64_t end = now_us() + ms * 1000;
    while (now_us() < end) ns_poll();  // several maintenance passes: empty buffers released
}

// RSS growth per idle accepted connection (each received one message, then left idle until the
// maintenance pass had released its buffers), on the loop of this thread.
void BM_IdleConnectionMemory(benchmark::State &state) {
    const size_t n = (size_t)state.range(0);
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rlimit want = rl;
    if (want.rlim_cur < n + 512) want.rlim_cur = n + 512;
    if (want.rlim_max < want.rlim_cur) want.rlim_max = want.rlim_cur;
    if (setrlimit(RLIMIT_NOFILE, &want) < 0) {
        state.SkipWithError("cannot raise RLIMIT_NOFILE");
        return;
    }
    for (auto _ : state) {
        ns_param_listen_queue_size = 1024;
        ns_param_timeout = 600000;
        ns_param_poll_interval = 10;
        ns_init();
        ns_connection *l = ns_tcp_listen(0, 0, count_accepted, nullptr);
        sockaddr_in sa;
        socklen_t sl = sizeof sa;
        getsockname(l->fd, (sockaddr *)&sa, &sl);
        uint16_t port = ntohs(sa.sin_port);
        g_accepted = 0;
        ClientProcess warm, idle;
        // A first batch warms up the allocator and the loop.
        if (!warm.start(port, 100) || !warm.wait_ready(100)) {
            state.SkipWithError("warm-up clients failed");
            warm.finish();
            ns_free();
            break;
        }
        settle(200);
        size_t before = rss_bytes();
        if (!idle.start(port, n) || !idle.wait_ready(100 + n)) {
            state.SkipWithError("clients failed");
        } else {
            settle(300);
            size_t after = rss_bytes();
            state.counters["bytes_per_conn"] = (double)(after > before ? after - before : 0) / (double)n;
            state.counters["accepted"] = (double)(g_accepted - 100);
        }
        idle.finish();
        warm.finish();
        ns_free();
    }
    setrlimit(RLIMIT_NOFILE, &rl);
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
