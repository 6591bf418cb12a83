// The HTTP client under load, for bench/bench_http_client.sh (which runs curl beside it against the
// same nginx). A plain main, not a Google Benchmark program.
//
//   bench_http_client get <url> <count>        count sequential GETs of url + "?<i>" (i from 1), each
//                                              sent once the previous answer is in, so that one
//                                              kept connection carries them all
//   bench_http_client download <url> <file>    one download of url into file
//
// Options before the mode: -k (TLS: verify the server against SSL_CERT_FILE or the root file
// setting). Prints "<seconds> <requests or bytes> <connections>" on success; exits 1 on any
// failure (a status other than 200, an error, a short body).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "ns.h"
#include "ns_http.h"

namespace {

struct State {
    bool done = false;
    int error = 0;
    int status = 0;
    uint32_t body_len = 0;
    const char *error_text = "";
};

int on_http(ns_http_connection *, int ev, void *arg, void *user) {
    State *s = (State *)user;
    if (ev == NS_HTTP_EV_RESPONSE && s) {
        http_response *r = (http_response *)arg;
        s->done = true;
        s->error = r->error;
        s->status = (int)r->status;
        s->body_len = r->body_len;
        s->error_text = r->error_text ? r->error_text : "";
    }
    return 0;
}

// Distinct client connections this process opened so far.
uint32_t connections_opened(uint32_t first_id) { return ns_next_id - first_id; }

bool wait(State &s) {
    while (!s.done) ns_poll();
    if (s.error || s.status != 200) {
        fprintf(stderr, "failed: status %d, error %d %s\n", s.status, s.error, s.error_text);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int a = 1;
    uint8_t verify = 0;
    if (a < argc && strcmp(argv[a], "-k") == 0) {
        verify = 1;
        a++;
    }
    if (argc - a != 3 || (strcmp(argv[a], "get") != 0 && strcmp(argv[a], "download") != 0)) {
        fprintf(stderr, "usage: %s [-k] get <url> <count> | download <url> <file>\n", argv[0]);
        return 2;
    }
    ns_param_poll_interval = 100;
    ns_http_init();
    uint32_t first_id = ns_next_id;
    const char *url = argv[a + 1];
    uint64_t t0 = ns_clock_us();
    if (strcmp(argv[a], "get") == 0) {
        long count = atol(argv[a + 2]);
        std::string base = url;
        uint64_t bytes = 0;
        for (long i = 1; i <= count; i++) {
            State s;
            std::string u = base + "?" + std::to_string(i);
            ns_http_request(u.c_str(), nullptr, nullptr, nullptr, verify, 10000, on_http, &s);
            if (!wait(s)) return 1;
            bytes += s.body_len;
        }
        double secs = (double)(ns_clock_us() - t0) / 1e6;
        printf("%.6f %ld %u %llu\n", secs, count, connections_opened(first_id), (unsigned long long)bytes);
    } else {
        State s;
        ns_http_download(url, nullptr, verify, 10000, argv[a + 2], on_http, &s);
        if (!wait(s)) return 1;
        double secs = (double)(ns_clock_us() - t0) / 1e6;
        struct stat st;
        long long size = stat(argv[a + 2], &st) == 0 ? (long long)st.st_size : -1;
        printf("%.6f %lld %u\n", secs, size, connections_opened(first_id));
    }
    ns_http_free();
    return 0;
}
