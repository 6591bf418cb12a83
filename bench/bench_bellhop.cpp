// The messenger channel service under load, as a process in a temporary gateway tree, against a
// fake Bot API of this program (HTTPS with the tests' CA on 127.0.0.1, keep-alive, one thread per
// connection, OpenSSL's own server side), in one run:
//   send      10 clients on the unix socket (BNRY framed here), each with W "send" requests in
//             flight, to one bot whose queue takes N messages: the first N answers are true (the
//             queue fills to its limit), the next N are 3512 (the queue is full). Answers per
//             second, per second of the service's CPU time, and the latency of one answer (also
//             with one request in flight per client);
//   pacing    M messages queued at once for one bot, sending interval S and poll interval P: the
//             gaps between the sendMessage calls as the fake sees them arrive (after the first
//             call, which opens the connection), against S (the goal is S <= gap <= S + P); with
//             the log on, also the gaps between the call starts in the service's own log;
//   delivery  sending interval 1 ms, poll interval 1 ms: sendMessage calls per second that reach
//             the fake, with 1 and with 4 bots, and the service's CPU time per call.
// Every figure is the median of the rounds; CPU times are the service's own (/proc/<pid>/stat).
// The service is pinned to one core and the clients to others when there are at least 6.
//
//   bench_bellhop <bellhop binary> [wrapper]
//   wrapper: a program that runs the service (tests/support/private-resolver: a private mount
//   namespace whose resolver file names only loopback; the Bot API URL is 127.0.0.1 anyway).
//   BELLHOP_BENCH_ROUNDS=<n> (5)      BELLHOP_BENCH_SENDS=<N per phase> (100000)
//   BELLHOP_BENCH_WINDOW=<W> (16)     BELLHOP_BENCH_LOG=1  the service logs to its files (default:
//   the service's defaults, logger off)   BELLHOP_BENCH_ONLY=send|pacing|delivery
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc.h"
#include "bnry_client.h"
#include "tls_peer.h"

namespace {

int env_int(const char *name, int def) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : def;
}

double quantile(std::vector<double> &sorted, double q) {
    if (sorted.empty()) return 0;
    size_t i = (size_t)(q * (double)(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// ---- the fake Bot API ------------------------------------------------------------------------

struct FakeApi {
    SSL_CTX *ctx = nullptr;
    int lfd = -1;
    uint16_t port = 0;
    std::thread acceptor;
    std::mutex mu;
    std::vector<std::thread> conns;
    std::vector<int> conn_fds;
    std::vector<std::pair<double, int>> sends;  // arrival (s) and bot number of each sendMessage
    std::atomic<int> updates{0};
    std::atomic<int> accepted{0};  // connections
    std::atomic<bool> stopping{false};

    bool start(const TestPki &pki) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, pki.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, pki.key.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd, (sockaddr *)&a, sizeof a) != 0 || listen(lfd, 64) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(lfd, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
        return true;
    }

    void accept_loop() {
        for (;;) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;  // the listener was shut down
            }
            std::lock_guard<std::mutex> g(mu);
            if (stopping) {
                close(fd);
                return;
            }
            conn_fds.push_back(fd);
            accepted++;
            conns.emplace_back([this, fd] { serve(fd); });
        }
    }

    // One keep-alive HTTPS connection: requests with Content-Length bodies, each answered 200.
    void serve(int fd) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            return;
        }
        std::string in;
        char buf[16384];
        for (;;) {
            size_t head = in.find("\r\n\r\n");
            if (head == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, (size_t)n);
                continue;
            }
            size_t length = 0;
            for (size_t at = 0; at < head;) {
                size_t eol = in.find("\r\n", at);
                if (strncasecmp(in.c_str() + at, "content-length:", 15) == 0)
                    length = strtoul(in.c_str() + at + 15, nullptr, 10);
                at = eol + 2;
            }
            if (in.size() < head + 4 + length) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, (size_t)n);
                continue;
            }
            double t = now_s();
            std::string line = in.substr(0, in.find("\r\n"));
            const char *body;
            if (line.find("/sendMessage ") != std::string::npos) {
                // The bot's number is the token's first digits ("<n>00000:...").
                size_t at = line.find("/bot");
                int bot = at == std::string::npos ? 0 : atoi(line.c_str() + at + 4) / 100000;
                {
                    std::lock_guard<std::mutex> g(mu);
                    sends.emplace_back(t, bot);
                }
                body = "{\"ok\":true,\"result\":{\"message_id\":1}}";
            } else {
                updates++;
                body = "{\"ok\":true,\"result\":[]}";
            }
            in.erase(0, head + 4 + length);
            char out[256];
            int n = snprintf(out, sizeof out,
                             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n\r\n%s",
                             strlen(body), body);
            if (SSL_write(ssl, out, n) != n) break;
        }
        SSL_free(ssl);
    }

    std::vector<std::pair<double, int>> taken() {
        std::lock_guard<std::mutex> g(mu);
        return sends;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu);
        sends.clear();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> g(mu);
            stopping = true;
            for (int fd : conn_fds) shutdown(fd, SHUT_RDWR);
        }
        if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
        if (acceptor.joinable()) acceptor.join();
        for (std::thread &t : conns) t.join();
        for (int fd : conn_fds) close(fd);
        if (lfd >= 0) close(lfd);
        SSL_CTX_free(ctx);
    }
};

// ---- the service in a temporary tree --------------------------------------------------------

std::string g_binary, g_wrapper, g_ca;
bool g_log = false;

struct Service {
    BcTempDir tmp;
    std::string root, sock;
    pid_t pid = -1;

    // Starts the service with these settings (and one bot per token of bots); true once its
    // socket accepts.
    bool start(const std::string &settings, int bots, uint16_t api_port) {
        root = tmp.file("gateway");
        std::string dir = root + "/bellhop";
        mkdir(root.c_str(), 0750);
        mkdir(dir.c_str(), 0750);
        if (!copy_file(g_binary, dir + "/bellhop")) return false;
        std::string conf = settings + "telegram_api_url=https://127.0.0.1:" + std::to_string(api_port) +
            "\ntelegram_bot_count=" + std::to_string(bots) + "\n";
        for (int i = 1; i <= bots; i++)
            conf += "telegram_bot_" + std::to_string(i) + "_name=bot" + std::to_string(i) + "\ntelegram_bot_" +
                std::to_string(i) + "_token=" + std::to_string(i) + "00000:BENCHTOKEN\n";
        conf += g_log ? "logger_enabled=1\nlogger_print=0\nlogger_maxsize=100000000\n" : "logger_print=0\n";
        if (!write_file(dir + "/config.cfg", conf)) return false;
        sock = root + "/bhop.us";
        std::string exe = dir + "/bellhop";
        pid = fork();
        if (pid == 0) {
            pin_to(1);
            if (chdir(root.c_str()) != 0) _exit(126);
            int nul = open("/dev/null", O_RDWR);
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
            setenv("SSL_CERT_FILE", g_ca.c_str(), 1);
            if (g_wrapper.empty()) {
                execl(exe.c_str(), exe.c_str(), (char *)nullptr);
            } else {
                execl(g_wrapper.c_str(), g_wrapper.c_str(), exe.c_str(), (char *)nullptr);
            }
            _exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            BcPeer p;
            if (p.connect_unix(sock)) return true;
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(10000);
        }
        return false;
    }
    double cpu() const { return cpu_seconds(pid); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int st;
        for (int i = 0; i < 1000; i++) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
    }
    ~Service() {
        stop();
        // The tree below the temporary directory (which removes only its own files).
        if (!root.empty())
            nftw(
                root.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
};

// ---- "send" clients -------------------------------------------------------------------------

struct ClientResult {
    size_t accepted = 0, refused = 0, other = 0;
    std::vector<double> latency;  // s
};

// One connection: count requests with at most window in flight; params of every request are
// the same. false when the connection failed.
bool run_client(const std::string &sock, int count, int window, const std::string &params, ClientResult *r) {
    BcPeer p;
    if (!p.connect_unix(sock)) return false;
    std::vector<double> sent((size_t)count);
    int next = 0, done = 0;
    size_t seen = 0;
    r->latency.reserve((size_t)count);
    while (done < count) {
        while (next < count && next - done < window) {
            char head[64];
            snprintf(head, sizeof head, "{\"jsonrpc\":\"2.0\",\"id\":%d,\"method\":\"send\",\"params\":", next);
            p.queue(bc_data_frame(head + params + "}"));
            sent[(size_t)next++] = now_s();
        }
        if (!p.pump() || p.eof) return false;
        int before = done;
        for (; seen < p.frames.size(); seen++) {
            const BcFrame &f = p.frames[seen];
            if (!f.is_data()) continue;
            double t = now_s();
            const char *id = strstr(f.payload.c_str(), "\"id\":");
            if (!id) continue;
            long n = strtol(id + 5 + (id[5] == '"'), nullptr, 10);  // the answer's id may be its text
            if (n < 0 || n >= count) continue;
            r->latency.push_back(t - sent[(size_t)n]);
            if (f.payload.find("\"result\":true") != std::string::npos) r->accepted++;
            else if (f.payload.find("3512") != std::string::npos) r->refused++;
            else r->other++;
            done++;
        }
        if (seen > 4096) {
            p.frames.clear();
            seen = 0;
        }
        if (done < count && done == before) {  // nothing answered: wait for the socket
            pollfd pf{p.fd, (short)(POLLIN | (p.flushed() ? 0 : POLLOUT)), 0};
            poll(&pf, 1, 1000);
        }
    }
    return true;
}

struct Phase {
    double rate = 0, per_cpu = 0, p50 = 0, p99 = 0;
    size_t accepted = 0, refused = 0, other = 0;
};

// clients connections, total requests split between them, window in flight on each.
Phase run_phase(Service *s, int clients, int total, int window, const std::string &params) {
    std::vector<ClientResult> res((size_t)clients);
    std::vector<std::thread> th;
    std::atomic<int> failed{0};
    double cpu0 = s->cpu(), t0 = now_s();
    for (int i = 0; i < clients; i++) {
        int count = total / clients + (i < total % clients ? 1 : 0);
        th.emplace_back([&, i, count] {
            pin_to(2 + i % std::max(1, ncpu() - 2));
            if (!run_client(s->sock, count, window, params, &res[(size_t)i])) failed++;
        });
    }
    for (std::thread &t : th) t.join();
    double wall = now_s() - t0, cpu = s->cpu() - cpu0;
    Phase ph;
    std::vector<double> lat;
    for (ClientResult &r : res) {
        ph.accepted += r.accepted;
        ph.refused += r.refused;
        ph.other += r.other;
        lat.insert(lat.end(), r.latency.begin(), r.latency.end());
    }
    if (failed) fprintf(stderr, "  %d client(s) lost the connection\n", failed.load());
    std::sort(lat.begin(), lat.end());
    size_t answers = lat.size();
    ph.rate = wall > 0 ? (double)answers / wall : 0;
    ph.per_cpu = cpu > 0 ? (double)answers / cpu : 0;
    ph.p50 = quantile(lat, 0.5) * 1e6;
    ph.p99 = quantile(lat, 0.99) * 1e6;
    return ph;
}

const std::string never = "2000000000";  // ms: no slot and no update pass comes during a run

void bench_send(FakeApi *api, int rounds, int sends, int window) {
    const int clients = 10;
    const std::string params =
        "{\"addr\":{\"chat_id\":\"100200300\"},\"data\":\"Temperature in the boiler room: 71 C\"}";
    std::vector<double> fill_rate, fill_cpu, fill_p50, fill_p99, full_rate, full_cpu, full_p50, full_p99, one_p50,
        one_p99, one_rate;
    size_t bad = 0;
    for (int r = 0; r < rounds; r++) {
        Service s;
        if (!s.start("telegram_send_interval=" + never + "\ntelegram_update_interval=" + never +
                         "\ntelegram_queue_limit=" + std::to_string(sends) + "\n",
                     1, api->port)) {
            fprintf(stderr, "the service did not start\n");
            exit(1);
        }
        Phase fill = run_phase(&s, clients, sends, window, params);
        Phase full = run_phase(&s, clients, sends, window, params);
        Phase one = run_phase(&s, clients, std::min(sends, 20000), 1, params);
        bad += fill.other + full.other + one.other + (fill.accepted != (size_t)sends) + full.accepted;
        fill_rate.push_back(fill.rate);
        fill_cpu.push_back(fill.per_cpu);
        fill_p50.push_back(fill.p50);
        fill_p99.push_back(fill.p99);
        full_rate.push_back(full.rate);
        full_cpu.push_back(full.per_cpu);
        full_p50.push_back(full.p50);
        full_p99.push_back(full.p99);
        one_rate.push_back(one.rate);
        one_p50.push_back(one.p50);
        one_p99.push_back(one.p99);
        fprintf(stderr, "  round %d: filling %.0f/s (%.0f per CPU-s), full %.0f/s (%.0f per CPU-s)\n", r + 1, fill.rate,
                fill.per_cpu, full.rate, full.per_cpu);
        s.stop();
    }
    printf("send, 10 clients x %d in flight, one bot, queue limit %d (median of %d rounds):\n", window, sends, rounds);
    printf(
        "  queue filling (answers true)  %9.0f answers/s  %9.0f per CPU-second  latency p50 %6.0f us  p99 %6.0f us\n",
        median(fill_rate), median(fill_cpu), median(fill_p50), median(fill_p99));
    printf(
        "  queue full (answers 3512)     %9.0f answers/s  %9.0f per CPU-second  latency p50 %6.0f us  p99 %6.0f us\n",
        median(full_rate), median(full_cpu), median(full_p50), median(full_p99));
    printf(
        "  one in flight per client      %9.0f answers/s                          latency p50 %6.0f us  p99 %6.0f us\n",
        median(one_rate), median(one_p50), median(one_p99));
    if (bad) printf("  unexpected answers: %zu\n", bad);
}

// Queues count messages for the bots (spread evenly) from one client.
bool queue_messages(Service *s, int count, int bots) {
    for (int b = 1; b <= bots; b++) {
        ClientResult r;
        std::string params =
            "{\"addr\":{\"chat_id\":\"100200300\",\"bot\":\"bot" + std::to_string(b) + "\"},\"data\":\"paced\"}";
        if (!run_client(s->sock, count / bots, 16, params, &r) || r.accepted != (size_t)(count / bots)) return false;
    }
    return true;
}

// Times (ms of the day) of the service's "send message #" log lines, from its log files.
std::vector<double> logged_starts(const Service &s) {
    std::vector<double> out;
    std::string dir = s.root + "/bellhop/logs";
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        FILE *f = fopen(n.c_str(), "r");
        if (!f) continue;
        char line[1024];
        while (fgets(line, sizeof line, f)) {
            // "Mon DD HH:MM:SS.mmm  APP [id] send message #..."
            int h, m, sec, ms;
            if (strstr(line, "send message #") && sscanf(line + 7, "%d:%d:%d.%d", &h, &m, &sec, &ms) == 4)
                out.push_back(((h * 60.0 + m) * 60.0 + sec) * 1000.0 + ms);
        }
        fclose(f);
    }
    return out;
}

void bench_pacing(FakeApi *api, int rounds) {
    struct Setting {
        int interval, poll, messages;
    } settings[] = {{50, 10, 41}, {200, 100, 16}};
    printf("pacing, one bot (median of %d rounds; gaps between sendMessage arrivals at the fake, after the first"
           " call, which opens the connection):\n",
           rounds);
    for (const Setting &k : settings) {
        std::vector<double> lo, mid, p95, hi, within, own_lo, own_hi;
        for (int r = 0; r < rounds; r++) {
            api->clear();
            Service s;
            if (!s.start("telegram_send_interval=" + std::to_string(k.interval) +
                             "\ntelegram_update_interval=" + never + "\npoll_interval=" + std::to_string(k.poll) + "\n",
                         1, api->port) ||
                !queue_messages(&s, k.messages, 1)) {
                fprintf(stderr, "the service did not take the messages\n");
                exit(1);
            }
            double end = now_s() + 10 + (double)k.messages * (k.interval + k.poll) / 1000.0;
            while (api->taken().size() < (size_t)k.messages && now_s() < end) usleep(20000);
            std::vector<std::pair<double, int>> got = api->taken();
            std::vector<double> gaps;
            // The first call opens the TLS connection: the gaps after it are the pacing.
            for (size_t i = 2; i < got.size(); i++) gaps.push_back((got[i].first - got[i - 1].first) * 1000);
            std::sort(gaps.begin(), gaps.end());
            size_t ok = 0;
            for (double g : gaps) ok += g >= k.interval - 0.5 && g <= k.interval + k.poll + 0.5;
            lo.push_back(gaps.empty() ? 0 : gaps.front());
            mid.push_back(quantile(gaps, 0.5));
            p95.push_back(quantile(gaps, 0.95));
            hi.push_back(gaps.empty() ? 0 : gaps.back());
            within.push_back(gaps.empty() ? 0 : 100.0 * (double)ok / (double)gaps.size());
            s.stop();
            if (g_log) {
                std::vector<double> starts = logged_starts(s), own;
                for (size_t i = 2; i < starts.size(); i++) own.push_back(starts[i] - starts[i - 1]);
                std::sort(own.begin(), own.end());
                own_lo.push_back(own.empty() ? 0 : own.front());
                own_hi.push_back(own.empty() ? 0 : own.back());
            }
        }
        printf("  interval %4d ms, poll %3d ms: gap min %7.1f  median %7.1f  p95 %7.1f  max %7.1f ms;"
               " %5.1f%% of gaps within [interval, interval + poll]\n",
               k.interval, k.poll, median(lo), median(mid), median(p95), median(hi), median(within));
        if (g_log)
            printf("    the service's own log: gaps between call starts min %.0f  max %.0f ms\n", median(own_lo),
                   median(own_hi));
    }
}

void bench_delivery(FakeApi *api, int rounds) {
    printf("delivery, sending interval 1 ms, poll interval 1 ms (median of %d rounds):\n", rounds);
    for (int bots : {1, 4}) {
        const int count = 2000 * bots;
        std::vector<double> rate, cpu_us, conns;
        for (int r = 0; r < rounds; r++) {
            api->clear();
            Service s;
            if (!s.start("telegram_send_interval=1\ntelegram_update_interval=" + never +
                             "\npoll_interval=1\ntelegram_queue_limit=1000000\n",
                         bots, api->port)) {
                fprintf(stderr, "the service did not start\n");
                exit(1);
            }
            double cpu0 = s.cpu();
            int conns0 = api->accepted;
            if (!queue_messages(&s, count, bots)) {
                fprintf(stderr, "the service did not take the messages\n");
                exit(1);
            }
            double end = now_s() + 60;
            while (api->taken().size() < (size_t)count && now_s() < end) usleep(5000);
            double cpu = s.cpu() - cpu0;
            std::vector<std::pair<double, int>> got = api->taken();
            double span = got.size() > 1 ? got.back().first - got.front().first : 0;
            rate.push_back(span > 0 ? (double)(got.size() - 1) / span : 0);
            cpu_us.push_back(got.empty() ? 0 : cpu / (double)got.size() * 1e6);
            if (got.size() < (size_t)count) fprintf(stderr, "  only %zu of %d calls arrived\n", got.size(), count);
            conns.push_back(api->accepted - conns0);
            s.stop();
        }
        printf("  %d bot(s), %5d messages: %7.0f calls/s (%.0f per bot)  %6.1f us of service CPU per call,"
               " %.0f TLS connection(s)\n",
               bots, count, median(rate), median(rate) / bots, median(cpu_us), median(conns));
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_bellhop <bellhop binary> [wrapper]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char full[PATH_MAX];
    g_binary = realpath(argv[1], full) ? full : argv[1];
    if (argc > 2) g_wrapper = realpath(argv[2], full) ? full : argv[2];  // the service starts elsewhere
    g_log = env_int("BELLHOP_BENCH_LOG", 0) != 0;
    int rounds = env_int("BELLHOP_BENCH_ROUNDS", 5);
    int sends = env_int("BELLHOP_BENCH_SENDS", 100000);
    int window = env_int("BELLHOP_BENCH_WINDOW", 16);
    const char *only = getenv("BELLHOP_BENCH_ONLY");
    std::string part = only ? only : "";
    TestPki &pki = test_pki();
    if (!pki.error.empty()) {
        fprintf(stderr, "test certificates: %s\n", pki.error.c_str());
        return 1;
    }
    g_ca = pki.ca;
    FakeApi api;
    if (!api.start(pki)) {
        fprintf(stderr, "the fake Bot API did not start\n");
        return 1;
    }
    printf("bellhop %s, %d cores%s, logger %s\n", g_binary.c_str(), ncpu(),
           pinning() ? " (service pinned to core 1)" : "", g_log ? "on (files)" : "off (default)");
    if (part.empty() || part == "send") bench_send(&api, rounds, sends, window);
    if (part.empty() || part == "pacing") bench_pacing(&api, rounds);
    if (part.empty() || part == "delivery") bench_delivery(&api, rounds);
    api.stop();
    return 0;
}
