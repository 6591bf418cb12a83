// A small HTTP server for load tests (bench/bench_http.sh drives it with wrk): every request is
// answered with a short text through ns_http_respond_content, keep-alive. Not a Google Benchmark
// program of its own: it has a plain main and runs until SIGINT or SIGTERM.
//
//   bench_http_server [port]   (default 18080)
#include <cstdio>
#include <cstdlib>

#include "bench_serve.h"

static int on_http(ns_http_connection *, int ev, void *arg, void *) {
    if (ev != NS_HTTP_EV_REQUEST) return 0;
    static const char body[] = "Hello, world!\n";
    ns_http_respond_content((http_request *)arg, 200, body, (ptrdiff_t)(sizeof body - 1), "text/plain", nullptr);
    return 0;
}

int main(int argc, char **argv) {
    int port = argc > 1 ? atoi(argv[1]) : 18080;
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "usage: %s [port]\n", argv[0]);
        return 2;
    }
    if (serve_until_signal(port, on_http) != 0) return 1;
    ns_http_free();
    printf("requests: %u\n", ns_http_request_count);
    return 0;
}
