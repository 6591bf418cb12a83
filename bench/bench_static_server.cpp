// A static file server for load tests (bench/bench_static.sh drives it with wrk): every request is
// answered by ns_http_respond from a root directory, keep-alive. A plain main, not a Google
// Benchmark program; it runs until SIGINT or SIGTERM.
//
//   bench_static_server <port> <root> [memcache bytes]
#include <cstdio>
#include <cstdlib>

#include "bench_serve.h"
#include "ns_http_static.h"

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
    ns_http_param_root_dir = argv[2];
    ns_http_param_memcache = argc > 3 ? atoi(argv[3]) : 0;
    if (serve_until_signal(port, on_http) != 0) return 1;
    ns_http_static_free();
    ns_http_free();
    printf("requests: %u\n", ns_http_request_count);
    return 0;
}
