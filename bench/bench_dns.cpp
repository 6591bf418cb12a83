// Cost of a name resolution that misses the cache: the resolver of the network core asking a
// fake name server on loopback (a child process, tests/support/fake_dns.h), measured as the CPU
// time of this process per lookup (the server's time is not counted). Beside it, the C library's
// stub resolver (res_nquery and the parsing of its answer) against the same server.
//
// Runs as root: it moves itself into a private network namespace (port 53 of its own loopback,
// nothing else reachable) and a private mount namespace whose /etc/resolv.conf names only that
// server. Default: 5 repetitions, medians reported (Google Benchmark flags override).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_dns.h"
#include "libc_resolver.h"
#include "ns.h"

namespace {

uint64_t seq = 0;
bool done = false;
int failures = 0;

int lookup_cb(ns_connection *c, int ev, void *, void *) {
    if (ev == NS_EV_RESOLVED) {
        done = true;
        ns_close(c);  // resolution only: no connection is made
    } else if (ev == NS_EV_ERROR) {
        done = true;
        failures++;
    }
    return 0;
}

void BM_resolve_cache_miss_ns(benchmark::State &state) {
    failures = 0;
    for (auto _ : state) {
        char name[40];
        snprintf(name, sizeof name, "h%llu.bench", (unsigned long long)++seq);  // never cached
        done = false;
        ns_connection *c = ns_tcp_create(name, 80, 0, 0, 5000, 0, lookup_cb, nullptr);
        ns_connect(c);
        while (!done) ns_poll();
    }
    if (failures) state.SkipWithError("lookups failed");
}

void BM_resolve_cache_miss_libc(benchmark::State &state) {
    if (!libc_resolver_init()) {
        state.SkipWithError("the C library's resolver does not see the loopback server only");
        return;
    }
    int bad = 0;
    for (auto _ : state) {
        char name[40];
        snprintf(name, sizeof name, "h%llu.bench", (unsigned long long)++seq);
        uint32_t ip = libc_resolve(name);
        bad += ip == 0;
        benchmark::DoNotOptimize(ip);
    }
    libc_resolver_free();
    if (bad) state.SkipWithError("lookups failed");
}

BENCHMARK(BM_resolve_cache_miss_ns);
BENCHMARK(BM_resolve_cache_miss_libc);

// A private /etc/resolv.conf naming only the loopback server, in a private mount namespace.
bool private_resolv_conf(const std::string &file) {
    FILE *f = fopen(file.c_str(), "w");
    if (!f) return false;
    fputs("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", f);
    fclose(f);
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    char dir[] = "/tmp/bench-dns-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string conf = std::string(dir) + "/resolv.conf";
    int e = dns_private_network();
    if (e || !private_resolv_conf(conf)) {
        fprintf(stderr, "bench_dns needs root: private network and mount namespaces (%s)\n", strerror(e ? e : errno));
        return 1;
    }
    pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        FakeDns dns;
        dns.handler = [](const DnsQuery &q) { return std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.1")}}; };
        if (!dns.start()) _exit(1);
        for (;;) pause();
    }
    usleep(100 * 1000);  // the server binds its port
    ns_param_dns_servers = nullptr;
    ns_param_dns_resolv_conf = conf.c_str();  // the same loopback server
    ns_init();

    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5", agg = "--benchmark_report_aggregates_only=true";
    bool given = false;
    for (int i = 1; i < argc; i++) given |= strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!given) {
        args.push_back(reps.data());
        args.push_back(agg.data());
    }
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    ns_free();
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    unlink(conf.c_str());
    rmdir(dir);
    return 0;
}
