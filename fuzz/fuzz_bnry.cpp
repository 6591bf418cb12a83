// BNRY frames on a connection: the fuzzer's bytes reach the frame reader in pieces, on the
// accepted or the dialling side, delivered as events or to a raw frame handler that consumes,
// keeps or refuses frames.
// Input: [control][seed][bytes]; control bits 0-1 piece size, 2 dialling side, 3 TCP (else a
// unix socket), 4-5 the frame handler (none, consume, keep each frame once, refuse frames that
// begin with "!"), 6 a small max_size, 7 a maintenance pass after every piece.
#include <cstdint>
#include <cstdlib>

#include "fuzz_net.h"
#include "ns_bnry.h"

static uint32_t kept;  // frames the handler has kept once

static int on_bnry(ns_bnry_connection *, int ev, void *arg, void *) {
    if (ev == NS_BNRY_EV_DATA) {
        const ns_bnry_data *d = (const ns_bnry_data *)arg;
        if (!d->data || d->len == 0 || d->len > NS_BNRY_MAX_PAYLOAD) abort();
    }
    return 0;
}

static int consume(ns_bnry_connection *, char *data, uint32_t len) {
    if (!data || len == 0) abort();
    return 1;
}

static int keep_once(ns_bnry_connection *, char *data, uint32_t len) {
    if (!data || len == 0) abort();
    return kept++ % 2 ? 1 : 0;
}

static int refuse(ns_bnry_connection *, char *data, uint32_t len) {
    if (!data || len == 0) abort();
    return data[0] == '!' ? -1 : 1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_net_params();
    ns_bnry_init();
    atexit(ns_bnry_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint8_t control = data[0];
    kept = 0;
    ns_connection *n = fuzz_record(!(control & 0x04), !(control & 0x08), false);
    n->timeout = 10000;
    uint32_t id = n->id;
    ns_bnry_connection *b = ns_bnry_switch_to_bnry(n, on_bnry, nullptr);
    if (!b) abort();
    static const ns_bnry_data_handler HANDLERS[4] = {nullptr, consume, keep_once, refuse};
    b->on_data = HANDLERS[(control >> 4) & 3];
    if (control & 0x40) b->max_size = 64;
    n->cb(n, NS_EV_CONNECTED, nullptr, n->user);
    fuzz_pieces pieces = fuzz_pieces_of(control, data[1]);
    fuzz_feed_pieces(id, data + 2, size - 2, &pieces, control & 0x80);
    fuzz_finish(id);
    return 0;
}
