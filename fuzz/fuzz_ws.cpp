// WebSocket frames on both sides of an upgraded connection. The server side takes a fixed
// upgrade request first, the client side (ns_http_ws_connect to a name that is never asked
// for) its handshake's 101 answer with the right accept value; then the fuzzer's bytes arrive
// in pieces as frames. Every message is sent back, so the writer runs too.
// Every text message delivered must be UTF-8, as the C library's converter judges it.
// Input: [control][seed][bytes]; control bits 0-1 piece size, 2 client side, 3 peer on loopback
// (server side), 4 a heartbeat is asked for, 5 a maintenance pass after every piece, 6 a small
// input limit.
#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_net.h"
#include "ns_http.h"
#include "ns_http_ws.h"

// Whether bytes convert to UTF-32 whole (iconv, not the library's own check).
static bool converts_from_utf8(const char *data, size_t len) {
    static iconv_t cd = iconv_open("UTF-32BE", "UTF-8");
    if (cd == (iconv_t)-1) abort();
    static std::string out;
    out.resize(len * 4 + 4);
    char *ip = (char *)data, *op = out.data();
    size_t il = len, ol = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 && il == 0;
}

static int on_ws(ns_http_connection *c, int ev, void *arg, void *) {
    if (ev == NS_HTTP_EV_WS_MESSAGE) {
        const ws_state *ws = (const ws_state *)arg;
        if (ws->len && !ws->data) abort();
        if (ws->data && ws->data[ws->len] != 0) abort();  // NUL-terminated during the call
        if (ws->msg_opcode == NS_HTTP_WS_OPCODE_TEXT && ws->len && !converts_from_utf8(ws->data, ws->len)) abort();
        ns_http_ws_send(c, ws->msg_opcode == NS_HTTP_WS_OPCODE_DATA ? NS_HTTP_WS_OPCODE_DATA : NS_HTTP_WS_OPCODE_TEXT,
                        ws->data, (ptrdiff_t)ws->len);
    }
    return 0;
}

static const char UPGRADE[] =
    "GET /rpc HTTP/1.1\r\nHost: 192.168.1.10:8008\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

static ns_connection *server_side(uint8_t control) {
    ns_connection *n = fuzz_record(true, false, control & 0x08);
    if (!ns_http_attach(n, on_ws, nullptr)) abort();
    n->cb(n, NS_EV_CONNECTED, nullptr, n->user);
    std::string req = UPGRADE;
    if (control & 0x10) req += "X-WebSocket-Heartbeat: 5000\r\n";
    req += "\r\n";
    fuzz_feed(n, (const uint8_t *)req.data(), req.size());
    return n;
}

static ns_connection *client_side(uint8_t control) {
    ns_http_connection *c =
        ns_http_ws_connect("ws://fuzz.invalid:8008/rpc", 0, (control & 0x10) ? 10000 : 0, on_ws, nullptr);
    if (!c || !c->ns) abort();
    ns_connection *n = c->ns;
    fuzz_connected(n);  // the handshake is queued
    const char *key = c->request ? ns_http_get_header_str(&c->request->headers, "Sec-WebSocket-Key") : nullptr;
    if (!key) abort();
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
        ns_http_ws_accept(key, -1) + "\r\n\r\n";
    fuzz_feed(n, (const uint8_t *)answer.data(), answer.size());
    return n;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_http_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint8_t control = data[0];
    ns_connection *n = (control & 0x04) ? client_side(control) : server_side(control);
    uint32_t id = n->id;
    ns_http_connection *c = ns_http_connection_of(n);
    if (!c || !(c->flags & NS_HTTP_FLAG_WEBSOCKET)) abort();  // the fixed handshake must succeed
    if (control & 0x40) n->in_limit = 4096;
    fuzz_pieces pieces = fuzz_pieces_of(control, data[1]);
    fuzz_feed_pieces(id, data + 2, size - 2, &pieces, control & 0x20);
    fuzz_finish(id);
    return 0;
}
