// The cloud connection service's TCP tunnel beside socat relaying the same traffic
// (`socat TCP-LISTEN:<port>,fork TCP:127.0.0.1:<target>`), in one run on loopback:
//   throughput  every client connection streams through the relay to an echo target and reads
//               the echo back (at most 1 MiB in flight each); bytes echoed per second;
//   latency     every connection sends 64 bytes and waits for their echo, again and again; the
//               round-trip percentiles, and the p99 added to that of the target dialled directly;
//   stalled     a target that accepts and never reads, a client that writes as fast as the
//               relay takes its bytes for a few seconds: the relay's resident memory afterwards.
// Each with 1 and 100 connections. The service runs in a temporary gateway tree (the five
// siblings listed, disabled; the link off; the forwarding port on, admitting 127.0.0.1); the
// targets and the clients are threads of this program with plain sockets. The relays are
// pinned to one core, the target and client threads to two others, when there are at least 6.
// Every figure is the median of the rounds.
//
//   bench_tunnel <connect binary>
//   TUNNEL_BENCH_SECONDS=<s>  length of each measurement (1)   TUNNEL_BENCH_ROUNDS=<n> (5)
//   TUNNEL_BENCH_RESOLVER=<wrapper>  runs the service through it (the tests' private resolver)
//   SOCAT=<socat binary>  (socat)
// bench/bench_tunnel.sh finds the programs and installs socat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <thread>

#include "bench_proc.h"

namespace {

const size_t msg_size = 64;
const size_t in_flight = 1 << 20;
// Figures count from the moment every connection has had an answer (a relay that forks or
// connects per client is set up by then), at least warm_up_s after the start; the set-up may
// take set_up_limit_s at the most.
const double warm_up_s = 0.3;
const double set_up_limit_s = 20;

// The measuring window of one figure.
struct Window {
    double seconds, start = now_s(), t0 = start + set_up_limit_s, end_at = t0;
    bool counting = false;
    explicit Window(double s) : seconds(s) { end_at = t0 + seconds; }
    bool running() const { return now_s() < end_at; }
    // all_answered: every connection has had its first answer.
    void check(bool all_answered) {
        if (counting || !all_answered || now_s() < start + warm_up_s) return;
        counting = true;
        t0 = now_s();
        end_at = t0 + seconds;
    }
};

void nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_tcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    nodelay(fd);
    return fd;
}

// Waits until 127.0.0.1:port accepts (the probe connection is closed at once).
bool wait_listening(uint16_t port, double seconds) {
    return wait_until(
        [port] {
            int fd = connect_tcp(port);
            if (fd >= 0) close(fd);
            return fd >= 0;
        },
        seconds);
}

// ---- targets -------------------------------------------------------------------------------

std::atomic<bool> stopping{false};

// Echoes every connection's bytes; a connection whose echo is not taken stops being read.
void echo_thread(int lfd) {
    pin_to(2);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    nonblocking(lfd);
    epoll_event ev{EPOLLIN, {.fd = lfd}};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::vector<std::string> pending(65536);
    std::vector<char> buf(65536);
    epoll_event evs[256];
    while (!stopping) {
        int n = epoll_wait(ep, evs, 256, 100);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                int c;
                while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    if ((size_t)c >= pending.size()) pending.resize((size_t)c * 2);
                    nodelay(c);
                    epoll_event e{EPOLLIN, {.fd = c}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            std::string &out = pending[(size_t)fd];
            bool closed = false;
            if (!out.empty()) {
                ssize_t w = write(fd, out.data(), out.size());
                if (w > 0) out.erase(0, (size_t)w);
                else if (w < 0 && errno != EAGAIN) closed = true;
            }
            while (!closed && out.empty()) {
                ssize_t r = read(fd, buf.data(), buf.size());
                if (r == 0 || (r < 0 && errno != EAGAIN)) closed = true;
                if (r <= 0) break;
                ssize_t w = write(fd, buf.data(), (size_t)r);
                if (w < 0 && errno != EAGAIN) {
                    closed = true;
                    break;
                }
                if (w < r) out.assign(buf.data() + (w > 0 ? w : 0), (size_t)(r - (w > 0 ? w : 0)));
            }
            if (closed) {
                out.clear();
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                continue;
            }
            epoll_event e{(uint32_t)(out.empty() ? EPOLLIN : EPOLLOUT), {.fd = fd}};
            epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
        }
    }
    close(ep);
}

// Accepts and never reads; the connections are closed when asked.
std::atomic<int> stall_drop{0};
void stall_thread(int lfd) {
    std::vector<int> held;
    int seen_drop = 0;
    nonblocking(lfd);
    while (!stopping) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            int small = 4096;
            setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            held.push_back(c);
        } else {
            usleep(5000);
        }
        if (stall_drop.load() != seen_drop) {
            seen_drop = stall_drop.load();
            for (int fd : held) close(fd);
            held.clear();
        }
    }
    for (int fd : held) close(fd);
}

// ---- clients -------------------------------------------------------------------------------

struct Conn {
    int fd = -1;
    uint64_t written = 0, got = 0;
    double sent_at = 0;
};

bool open_conns(std::vector<Conn> &cs, uint16_t port, int n) {
    for (int i = 0; i < n; i++) {
        Conn c;
        c.fd = connect_tcp(port);
        if (c.fd < 0) {
            fprintf(stderr, "connection %d to %u: %s\n", i, (unsigned)port, strerror(errno));
            return false;
        }
        nonblocking(c.fd);
        cs.push_back(c);
    }
    return true;
}

void close_conns(std::vector<Conn> &cs) {
    for (Conn &c : cs) close(c.fd);
    cs.clear();
}

// n connections to port, each watched by the epoll instance returned for events (its index as the
// data); -1, with none left open, when one cannot be made.
int open_watched(std::vector<Conn> &cs, uint16_t port, int n, uint32_t events) {
    if (!open_conns(cs, port, n)) {
        close_conns(cs);
        return -1;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < cs.size(); i++) {
        epoll_event e{events, {.u64 = i}};
        epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &e);
    }
    return ep;
}

// The event loop of one figure, until the window ends: on_ready(index, events) for every
// connection epoll reports, true at the connection's first answer; the window counts once each
// of the conns connections has had one. The moment it ended.
template <class F> double run_window(int ep, size_t conns, Window &win, F on_ready) {
    size_t answered = 0;
    epoll_event evs[256];
    while (win.running()) {
        int k = epoll_wait(ep, evs, 256, 50);
        win.check(answered == conns);
        for (int i = 0; i < k; i++)
            if (on_ready(evs[i].data.u64, evs[i].events)) answered++;
    }
    return now_s();
}

// Bytes echoed per second, MiB.
double throughput(uint16_t port, int n, double seconds) {
    std::vector<Conn> cs;
    int ep = open_watched(cs, port, n, EPOLLIN | EPOLLOUT);
    if (ep < 0) return 0;
    std::vector<char> data(65536, 'x'), buf(65536);
    uint64_t total = 0;
    Window win(seconds);
    double t1 = run_window(ep, cs.size(), win, [&](uint64_t i, uint32_t events) {
        Conn &c = cs[i];
        bool first = false;
        if (events & EPOLLIN) {
            ssize_t r;
            while ((r = read(c.fd, buf.data(), buf.size())) > 0) {
                if (!c.got) first = true;
                c.got += (uint64_t)r;
                if (win.counting) total += (uint64_t)r;
            }
        }
        while (c.written - c.got < in_flight) {
            ssize_t w = write(c.fd, data.data(), std::min(data.size(), (size_t)(in_flight - (c.written - c.got))));
            if (w <= 0) break;
            c.written += (uint64_t)w;
        }
        uint32_t out = c.written - c.got < in_flight ? (uint32_t)EPOLLOUT : 0u;
        epoll_event e{(uint32_t)EPOLLIN | out, {.u64 = i}};
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
        return first;
    });
    close(ep);
    close_conns(cs);
    if (!win.counting) return 0;
    return (double)total / (t1 - win.t0) / (1024.0 * 1024.0);
}

struct Lat {
    double p50 = 0, p99 = 0, per_s = 0;
};

// Round trips of msg_size bytes, one in flight per connection; percentiles in microseconds.
Lat latency(uint16_t port, int n, double seconds) {
    Lat out;
    std::vector<Conn> cs;
    int ep = open_watched(cs, port, n, EPOLLIN);
    if (ep < 0) return out;
    char msg[msg_size], buf[4096];
    memset(msg, 'p', sizeof msg);
    for (Conn &c : cs) {
        c.sent_at = now_s();
        if (write(c.fd, msg, sizeof msg) != (ssize_t)sizeof msg) {
            fprintf(stderr, "first message to %u: %s\n", (unsigned)port, strerror(errno));
            close(ep);
            close_conns(cs);
            return out;
        }
    }
    std::vector<double> samples;
    samples.reserve(1 << 20);
    Window win(seconds);
    double t1 = run_window(ep, cs.size(), win, [&](uint64_t i, uint32_t) {
        Conn &c = cs[i];
        ssize_t r;
        while ((r = read(c.fd, buf, sizeof buf)) > 0) c.got += (uint64_t)r;
        if (c.got < msg_size) return false;
        double t = now_s();
        bool first = !c.written;
        c.written = 1;
        if (win.counting) samples.push_back((t - c.sent_at) * 1e6);
        c.got -= msg_size;
        c.sent_at = t;
        if (write(c.fd, msg, sizeof msg) != (ssize_t)sizeof msg)
            fprintf(stderr, "message to %u: %s\n", (unsigned)port, strerror(errno));
        return first;
    });
    close(ep);
    close_conns(cs);
    if (samples.empty()) return out;
    std::sort(samples.begin(), samples.end());
    out.p50 = samples[samples.size() / 2];
    out.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    out.per_s = (double)samples.size() / (t1 - win.t0);
    return out;
}

// Resident memory of a process and of its children (socat forks one per connection), KiB.
long rss_tree_kb(pid_t pid) {
    auto rss = [](pid_t p) -> long {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/status", (int)p);
        FILE *f = fopen(path, "r");
        if (!f) return 0;
        char line[256];
        long kb = 0;
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
        fclose(f);
        return kb;
    };
    long total = rss(pid);
    DIR *d = opendir("/proc");
    if (!d) return total;
    while (dirent *e = readdir(d)) {
        pid_t p = (pid_t)atoi(e->d_name);
        if (p <= 0 || p == pid) continue;
        char path[64], buf[512];
        snprintf(path, sizeof path, "/proc/%d/stat", (int)p);
        FILE *f = fopen(path, "r");
        if (!f) continue;
        size_t len = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[len] = 0;
        const char *q = strrchr(buf, ')');
        int ppid = 0;
        if (q && sscanf(q + 2, "%*c %d", &ppid) == 1 && ppid == pid) total += rss(p);
    }
    closedir(d);
    return total;
}

struct Stall {
    double accepted_mib = 0;
    long rss_before_kb = 0, rss_kb = 0;
};

// n connections write to a target that reads nothing, for seconds; what the relay took, and its
// memory before and after.
Stall stalled(uint16_t port, pid_t relay, int n, double seconds) {
    Stall s;
    s.rss_before_kb = rss_tree_kb(relay);
    std::vector<Conn> cs;
    if (open_conns(cs, port, n)) {
        std::vector<char> data(65536, 's');
        double end_at = now_s() + seconds;
        while (now_s() < end_at) {
            bool any = false;
            for (Conn &c : cs) {
                ssize_t w = write(c.fd, data.data(), data.size());
                if (w > 0) {
                    c.written += (uint64_t)w;
                    any = true;
                }
            }
            if (!any) usleep(2000);
        }
        uint64_t total = 0;
        for (Conn &c : cs) total += c.written;
        s.accepted_mib = (double)total / (1024.0 * 1024.0);
        s.rss_kb = rss_tree_kb(relay);
    }
    close_conns(cs);
    stall_drop++;
    usleep(300000);
    return s;
}

// The service's config.cfg for a tunnel from the forwarding port to the target port.
std::string tunnel_config(uint16_t forward, uint16_t target) {
    std::string config = "server_connect_ws=0\nserver_host=127.0.0.1\nserver_ssl_enabled=0\nserver_timeout=10000\n";
    config += "logger_enabled=0\nserver_port_http=" + std::to_string(target);
    config += "\nserver_forward_port=" + std::to_string(forward) + "\nserver_forward_allowed_ip=localhost\n";
    return config;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <connect binary>\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string binary = argv[1];
    double seconds = env_seconds("TUNNEL_BENCH_SECONDS", 1.0);
    int rounds = env_count("TUNNEL_BENCH_ROUNDS", 5);
    const char *resolver = getenv("TUNNEL_BENCH_RESOLVER");
    std::string socat = env_program("SOCAT", "socat");

    std::string work = temp_dir("bench_tunnel");
    if (work.empty()) return 1;

    uint16_t echo_port = 0, stall_port = 0;
    int echo_fd = listen_tcp(&echo_port, 1024), stall_fd = listen_tcp(&stall_port, 1024);
    std::thread echo(echo_thread, echo_fd), stall(stall_thread, stall_fd);
    pin_to(3);

    // One relay of each kind to the echo target and one to the stalled target.
    struct Relay {
        const char *name;
        pid_t pid = -1;
        uint16_t port = 0;
    };
    auto start_connect = [&](const std::string &root, uint16_t target) {
        Relay r{"connect"};
        uint16_t forward = free_port();
        std::string program = connect_tree(root, binary, false, tunnel_config(forward, target));
        if (!program.empty()) {
            r.port = forward;
            r.pid = start_in_tree(root, program, resolver, 1);
        }
        return r;
    };
    auto start_socat = [&](uint16_t target) {
        Relay r{"socat"};
        r.port = free_port();
        r.pid = spawn({socat, "TCP-LISTEN:" + std::to_string(r.port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=1024",
                       "TCP:127.0.0.1:" + std::to_string(target)},
                      work, 1);
        return r;
    };
    Relay relays[2] = {start_connect(work + "/echo", echo_port), start_socat(echo_port)};
    Relay stalls[2] = {start_connect(work + "/stall", stall_port), start_socat(stall_port)};
    bool up = true;
    for (Relay *r : {&relays[0], &relays[1], &stalls[0], &stalls[1]})
        if (!wait_listening(r->port, 10)) {
            fprintf(stderr, "%s does not listen on %u\n", r->name, r->port);
            up = false;
        }
    usleep(300000);

    const int counts[2] = {1, 100};
    // [conns][direct, connect, socat]
    std::vector<double> tput[2][3], p50[2][3], p99[2][3];
    for (int round = 0; round < rounds && up; round++) {
        for (int ci = 0; ci < 2; ci++) {
            uint16_t ports[3] = {echo_port, relays[0].port, relays[1].port};
            for (int k = 0; k < 3; k++) {
                tput[ci][k].push_back(throughput(ports[k], counts[ci], seconds));
                Lat l = latency(ports[k], counts[ci], seconds);
                p50[ci][k].push_back(l.p50);
                p99[ci][k].push_back(l.p99);
            }
        }
    }
    printf("connect %s beside %s; %d rounds of %.1f s per figure, median; relays pinned to one core: %s\n",
           binary.c_str(), socat.c_str(), rounds, seconds, pinning() ? "yes" : "no");
    printf("\n                                      direct     connect       socat   connect/socat\n");
    for (int ci = 0; ci < 2; ci++) {
        double d = median(tput[ci][0]), c = median(tput[ci][1]), s = median(tput[ci][2]);
        printf("echo MiB/s, %3d connection%s       %9.0f   %9.0f   %9.0f   %9.2f\n", counts[ci], ci ? "s" : " ", d, c,
               s, s > 0 ? c / s : 0);
    }
    for (int ci = 0; ci < 2; ci++) {
        double d50 = median(p50[ci][0]), c50 = median(p50[ci][1]), s50 = median(p50[ci][2]);
        double d99 = median(p99[ci][0]), c99 = median(p99[ci][1]), s99 = median(p99[ci][2]);
        printf("round trip p50 us, %3d conn.        %9.1f   %9.1f   %9.1f\n", counts[ci], d50, c50, s50);
        printf("round trip p99 us, %3d conn.        %9.1f   %9.1f   %9.1f\n", counts[ci], d99, c99, s99);
        printf("added p99 us, %3d conn.                         %9.1f   %9.1f   %9.2f\n", counts[ci], c99 - d99,
               s99 - d99, s99 - d99 > 0 ? (c99 - d99) / (s99 - d99) : 0);
    }
    if (up) {
        printf("\nstalled target (writing %.0f s)      taken MiB   RSS before KiB   RSS after KiB\n", 3.0);
        for (int n : {1, 10}) {
            for (Relay &r : stalls) {
                Stall s = stalled(r.port, r.pid, n, 3.0);
                printf("%-8s %3d connection%s           %9.1f   %14ld   %13ld\n", r.name, n, n > 1 ? "s" : " ",
                       s.accepted_mib, s.rss_before_kb, s.rss_kb);
            }
        }
    }
    for (Relay *r : {&relays[0], &relays[1], &stalls[0], &stalls[1]}) end(r->pid);
    stopping = true;
    echo.join();
    stall.join();
    close(echo_fd);
    close(stall_fd);
    remove_tree(work);
    return up ? 0 : 1;
}
