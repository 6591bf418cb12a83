// Socketless records for the fuzz targets of the network layers. A record of the network core
// without a descriptor gets its input by hand and runs it through the layer's own parser with
// ns_parse, as the read path does after a read; what the layer writes stays in the record's
// output buffer (nothing is flushed without a socket). The fuzzer's bytes reach the layer in
// pieces whose lengths the input itself chooses, as reads from a socket would.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ns.h"
#include "ns_endpoint.h"
#include "ns_http.h"

// A new directory of the target's own, in memory where there is such a file system.
inline std::string fuzz_temp_dir(const char *name) {
    for (const char *base : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(base) + "/" + name + ".XXXXXX";
        if (mkdtemp(tmpl.data())) return tmpl;
    }
    abort();
}

// Once per process, before the layer's init: the core with no name server, no certificate
// files and no poll interval (every ns_poll runs the maintenance pass), so that nothing leaves
// the process.
inline void fuzz_net_params(void) {
    ns_param_dns_servers = nullptr;
    ns_param_dns_resolv_conf = nullptr;
    ns_param_ssl_create_self_signed = 0;
    ns_param_ssl_key_file = nullptr;
    ns_param_ssl_cert_file = nullptr;
    ns_param_ssl_chain_file = nullptr;
    ns_param_poll_interval = 0;
}

// The HTTP layer on such a core, without gzip copies (no cache directory beside the program);
// freed at exit.
inline void fuzz_http_start(void) {
    fuzz_net_params();
    ns_http_param_gzip_cache_enabled = 0;
    ns_http_init();
    atexit(ns_http_free);
}

// A connected stream record without a socket: accepted (else a client), a unix socket (else
// TCP), with a TCP peer on loopback when local.
inline ns_connection *fuzz_record(bool accepted, bool unix_socket, bool local) {
    ns_connection *n;
    if (unix_socket) {
        ns_unix_address *a = (ns_unix_address *)calloc(1, sizeof *a);
        if (!a || !(a->path = strdup("fuzz.us"))) abort();
        n = ns_endpoint_create(NS_TYPE_UNIX, a, nullptr, nullptr);
    } else {
        ns_tcp_address *a = (ns_tcp_address *)calloc(1, sizeof *a);
        if (!a || !(a->host = strdup(local ? "127.0.0.1" : "192.0.2.7"))) abort();
        a->ip = local ? 0x7F000001u : 0xC0000207u;
        a->port = 40000;
        a->local_port = 8008;
        n = ns_endpoint_create(NS_TYPE_TCP, a, nullptr, nullptr);
        if (n && local) n->status |= NS_STATUS_LOCAL;
    }
    if (!n) abort();
    n->kind |= accepted ? NS_KIND_ACCEPTED : NS_KIND_CLIENT;
    n->state |= NS_STATE_CONNECTED;
    n->connect_time = n->read_time = n->write_time = ns_clock();
    return n;
}

// A record made by a connect call that waits for its name: it counts as connected from now on
// (the layer is told with NS_EV_CONNECTED through the record's callback).
inline void fuzz_connected(ns_connection *n) {
    n->state = (uint8_t)((n->state & ~(NS_STATE_CONNECTING | NS_STATE_RESOLVING)) | NS_STATE_CONNECTED);
    n->connect_time = n->read_time = ns_clock();
    if (n->cb) n->cb(n, NS_EV_CONNECTED, nullptr, n->user);
}

inline bool fuzz_closed(const ns_connection *n) { return (n->status & NS_STATUS_CLOSED) != 0; }

// Appends the bytes to the record's unread input and runs its parser, as the read path does; a
// failure becomes the record's pending error. false once the record takes no more input.
inline bool fuzz_feed(ns_connection *n, const uint8_t *data, size_t len) {
    if (fuzz_closed(n) || n->error) return false;
    char *old = n->in.data;
    if (ns_write_buffer(&n->in, data, (ptrdiff_t)len) < 0) abort();
    if (old && n->in.data != old && n->cb) n->cb(n, NS_EV_BUFFER_MOVED, old, n->user);
    n->read_time = ns_clock();
    int r = ns_parse(n);
    if (r) ns_error(n, r);
    return !fuzz_closed(n) && !n->error;
}

// Piece lengths drawn from a seed (xorshift): 1 up to max bytes each.
struct fuzz_pieces {
    uint32_t state;
    uint32_t max;
    size_t next(void) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return max ? 1 + state % max : SIZE_MAX;
    }
};

// The seed and the largest piece from two control bytes: the low two bits of the first choose
// 1, 7, 64 or all bytes at once.
inline fuzz_pieces fuzz_pieces_of(uint8_t a, uint8_t b) {
    static const uint32_t MAX[4] = {1, 7, 64, 0};
    fuzz_pieces p;
    p.state = 0x9E3779B9u ^ ((uint32_t)a << 8) ^ b;
    p.max = MAX[a & 3];
    return p;
}

// Feeds data in pieces to the record with that id; stops when it takes no more. With
// maintain, a maintenance pass (timers, pings, pending errors, which may free the record)
// follows every eighth piece.
inline void fuzz_feed_pieces(uint32_t id, const uint8_t *data, size_t len, fuzz_pieces *p, bool maintain) {
    size_t off = 0;
    for (uint32_t fed = 1; off < len; fed++) {
        ns_connection *n = ns_get_connection(id);
        if (!n) return;
        size_t k = p->next();
        if (k > len - off) k = len - off;
        if (!fuzz_feed(n, data + off, k)) return;
        off += k;
        if (maintain && fed % 8 == 0) ns_poll();
    }
}

// Reports what is pending (a maintenance pass, which may close and free the record), then
// closes the record when it is still there and frees it with the next pass; the output it
// queued goes with it.
inline void fuzz_finish(uint32_t id) {
    ns_poll();
    if (ns_connection *n = ns_get_connection(id)) ns_close(n);
    ns_poll();
    for (const ns_connection *c = ns_connections; c; c = c->next)
        if (c->id == id) abort();  // a closed record is freed by the pass
}
