// A static file server for load tests (bench/bench_static.sh drives it with wrk): every request is
// answered by ns_http_respond from a root directory, keep-alive. A plain main, not a Google
// Benchmark program; it runs until SIGINT or SIGTERM.
//
//   bench_static_server <port> <root> [memcache bytes]
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "ns.h"
#include "ns_http.h"
#include "ns_http_static.h"

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int) { stop_requested = 1; }

static int on_http(ns_http_connection *, int ev, void *arg, void *) {
    if (ev == NS_HTTP_EV_REQUEST) ns_http_respond((http_request *)arg, nullptr);
    return 0;
}

int main(int argc, char **argv) {
    int port = argc > 2 ? atoi(argv[1]) : 0;
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "usage: %s <port> <root> [memcache bytes]\n", argv[0]);
        return 2;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    ns_http_param_keepalive_time = 60000;
    ns_http_param_root_dir = argv[2];
    ns_http_param_memcache = argc > 3 ? atoi(argv[3]) : 0;
    ns_http_init();
    ns_connection *l = ns_http_listen((uint16_t)port, 0, on_http, nullptr);
    ns_poll();
    if (!l || l->error) {
        fprintf(stderr, "cannot listen on port %d\n", port);
        return 1;
    }
    printf("listening on %d\n", port);
    fflush(stdout);
    while (!stop_requested) ns_poll();
    ns_http_static_free();
    ns_http_free();
    printf("requests: %u\n", ns_http_request_count);
    return 0;
}
