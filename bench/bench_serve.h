// The main loop of the load-test servers (plain mains, not Google Benchmark programs).
#pragma once

#include <csignal>
#include <cstdio>

#include "ns.h"
#include "ns_http.h"

inline volatile sig_atomic_t serve_stop_requested = 0;

// Listens for HTTP on port (keep-alive for a minute) with the callback, says "listening on
// <port>" and polls until SIGINT or SIGTERM; 1 when it cannot listen, else 0. The caller frees.
inline int serve_until_signal(int port, ns_http_callback cb) {
    signal(SIGINT, [](int) { serve_stop_requested = 1; });
    signal(SIGTERM, [](int) { serve_stop_requested = 1; });
    ns_http_param_keepalive_time = 60000;
    ns_http_init();
    ns_connection *l = ns_http_listen((uint16_t)port, 0, cb, nullptr);
    ns_poll();
    if (!l || l->error) {
        fprintf(stderr, "cannot listen on port %d\n", port);
        return 1;
    }
    printf("listening on %d\n", port);
    fflush(stdout);
    while (!serve_stop_requested) ns_poll();
    return 0;
}
