#include "ns_http_ws.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "sha1.h"
#include "str.h"
#include "time_.h"

void (*ns_http_ws_on_log)(const char *line) = nullptr;
void (*ns_http_ws_on_inc_frame)(ns_http_connection *c) = nullptr;
void (*ns_http_ws_on_out_frame)(ns_http_connection *c) = nullptr;

static const char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The module's own part of a ws_state (ws_state.ext).
struct ws_ext {
    uint8_t closing;  // a close frame went out or came in: nothing more is sent or read
    uint16_t fault;   // the error the connection fails with once its close frame has gone
};

// ---- small helpers -------------------------------------------------------------------------

static inline ws_ext *ext_of(const ws_state *ws) { return (ws_ext *)ws->ext; }

// A fresh connection: nothing closing, no message or fault under way.
static void reset_ext(ws_state *ws) {
    if (ext_of(ws)) *ext_of(ws) = ws_ext{};
}

// The status codes a peer may send in a close frame.
static bool close_code_valid(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The block a WebSocket state lives in (ws first, so that the block is freed through it).
struct ws_block {
    ws_state ws;
    ws_ext ext;
    char ping[5], pong[5];
};

static void free_state_block(ws_state *ws) {
    if (!ws) return;
    ws_block *b = (ws_block *)ws;
    free(ws->url);
    // Texts put in place of the defaults are owned copies.
    if (ws->ping_text != b->ping) free(ws->ping_text);
    if (ws->pong_text != b->pong) free(ws->pong_text);
    if (ws->ext != &b->ext) free(ws->ext);
    free(b);
}

static void set_heartbeat(ws_state *ws, uint32_t ms) { ws->heartbeat = ms; }

static inline bool is_client(const ns_http_connection *c) { return c->ns && (c->ns->kind & NS_KIND_CLIENT); }
static inline bool is_local(const ns_http_connection *c) { return c->ns && (c->ns->status & NS_STATUS_LOCAL); }
static inline bool is_websocket(const ns_http_connection *c) { return (c->flags & NS_HTTP_FLAG_WEBSOCKET) != 0; }

static const char *transport_tag(const ns_connection *n) {
    if (!n) return "";
    if (n->kind & NS_KIND_ICMP) return "ICMP | ";
    if (n->kind & NS_KIND_DNS) return " DNS | ";
    if (n->state & NS_STATE_TLS) return " SSL | ";
    if (n->kind & NS_KIND_UDP) return " UDP | ";
    if (n->kind & NS_KIND_TCP) return " TCP | ";
    if (n->kind & NS_KIND_UNIX) return "UNIX | ";
    if (n->kind & NS_KIND_SERIAL) return " SER | ";
    return "";
}

void ns_http_ws_log(ns_http_connection *c, const char *format, ...) {
    if (!ns_http_ws_on_log || !format) return;
    char line[256];
    int n;
    if (c) n = snprintf(line, sizeof line, "[%09u] %s", c->id, transport_tag(c->ns));
    else n = snprintf(line, sizeof line, "[---------] ");
    if (n < 0) n = 0;
    if ((size_t)n < sizeof line) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(line + n, sizeof line - (size_t)n, format, ap);
        va_end(ap);
    }
    ns_http_ws_on_log(line);
}

// Bytes from the kernel's cryptographic generator (str_random_bytes).
static void random_bytes(void *out, size_t n) {
    if (str_random_bytes(out, n) == 0) return;
    // Last resort, never reached on a working kernel: the clock, so frames still go out.
    unsigned char *p = (unsigned char *)out;
    uint64_t s = ns_clock_us() ^ 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < n; i++) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        p[i] = (unsigned char)s;
    }
}

std::string ns_http_ws_accept(const char *key, ptrdiff_t len) {
    if (!key) return std::string();
    size_t n = len < 0 ? strlen(key) : (size_t)len;
    const char *parts[2] = {key, WS_GUID};
    uint32_t lens[2] = {(uint32_t)n, (uint32_t)(sizeof WS_GUID - 1)};
    unsigned char digest[20];
    sha1_batch(2, parts, lens, digest);
    char out[32];
    size_t m = str_base64_encode_buf(out, digest, sizeof digest);
    return std::string(out, m);
}

// ---- writing -------------------------------------------------------------------------------

// Queues bytes on the connection: behind the HTTP output queue while that still holds bytes (the
// 101 answer or the handshake request), else straight into the core's output buffer; with flush,
// writes them. key: the masking key of the bytes of data (NULL: not masked). unasked: they are
// pushed to the peer unasked (marked for the core's bound before anything is written).
static int queue_bytes(ns_http_connection *c, const void *head, size_t head_len, const void *data, size_t n,
                       const uint8_t *key, bool flush, bool unasked = false) {
    ns_connection *nc = c->ns;
    if (ns_is_closed(nc)) return -1;
    if (c->out) {
        std::string tmp;
        try {
            tmp.reserve(head_len + n);
            tmp.append((const char *)head, head_len);
            tmp.append((const char *)data, n);
        } catch (...) {
            ns_error(nc, ENOMEM);
            return -1;
        }
        if (key)
            for (size_t i = 0; i < n; i++) tmp[head_len + i] = (char)(tmp[head_len + i] ^ key[i & 3]);
        if (ns_http_push_data(c, tmp.data(), tmp.size()) != tmp.size()) return -1;
        if (unasked) ns_mark_unasked(nc, tmp.size());
        if (flush) ns_http_flush(c);
        return 0;
    }
    if (!key && flush && !unasked) {  // header and payload leave together, copied only as far as the socket waits
        ns_send_frame(nc, head, head_len, data, n);
        return nc->error == ENOMEM ? -1 : 0;
    }
    size_t before = nc->out.len;
    if (ns_write_buffer(&nc->out, head, (ptrdiff_t)head_len) < 0 ||
        (n && ns_write_buffer(&nc->out, data, (ptrdiff_t)n) < 0)) {
        nc->out.len = before;
        if (nc->out.pos > nc->out.len) nc->out.pos = nc->out.len;
        ns_error(nc, ENOMEM);
        return -1;
    }
    if (key) {
        unsigned char *p = (unsigned char *)nc->out.data + before + head_len;
        for (size_t i = 0; i < n; i++) p[i] ^= key[i & 3];
    }
    if (unasked) ns_mark_unasked(nc, head_len + n);
    if (flush) ns_http_ws_flush(c);
    return 0;
}

// One frame with FIN set, written at once or (push) only queued. A client masks every frame; a
// server never does.
static int write_frame(ns_http_connection *c, unsigned opcode, const void *data, size_t n, bool push = false,
                       bool unasked = false) {
    if (!data) data = "";
    uint8_t head[NS_HTTP_WS_MAX_HEADER];
    size_t h = 0;
    bool mask = is_client(c);
    uint8_t m = mask ? 0x80 : 0;
    head[h++] = (uint8_t)(0x80 | (opcode & 0x0F));
    if (n <= 125) {
        head[h++] = (uint8_t)(m | n);
    } else if (n <= 0xFFFF) {
        head[h++] = (uint8_t)(m | 126);
        head[h++] = (uint8_t)(n >> 8);
        head[h++] = (uint8_t)n;
    } else {
        uint64_t v = n;
        head[h++] = (uint8_t)(m | 127);
        for (int i = 7; i >= 0; i--) head[h++] = (uint8_t)(v >> (8 * i));
    }
    uint8_t key[4];
    if (mask) {
        random_bytes(key, sizeof key);
        memcpy(head + h, key, 4);
        h += 4;
    }
    if (queue_bytes(c, head, h, data, n, mask ? key : nullptr, !push, unasked) < 0) return -1;
    if (ns_http_ws_on_out_frame) ns_http_ws_on_out_frame(c);
    return 0;
}

void ns_http_ws_flush(ns_http_connection *c) {
    if (!c || !c->ns || ns_is_closed(c->ns)) return;
    if (c->out) {
        ns_http_flush(c);
        return;
    }
    ns_connection *nc = c->ns;
    if ((nc->state & NS_STATE_CONNECTED) && !(nc->state & NS_STATE_CONNECTING)) ns_flush(nc);
}

static bool can_send(const ns_http_connection *c) {
    return c && c->ws && c->ns && !ns_is_closed(c->ns) && is_websocket(c) && !(ext_of(c->ws) && ext_of(c->ws)->closing);
}

// The writer's log line and frame; push only queues it.
static int send_frame(ns_http_connection *c, int opcode, const void *data, ptrdiff_t len, bool push,
                      bool unasked = false) {
    if (!data || !can_send(c)) return -1;
    size_t n = len <= 0 ? strlen((const char *)data) : (size_t)len;
    if (opcode == NS_HTTP_WS_OPCODE_TEXT) ns_http_ws_log(c, "<- text: %zu bytes", n);
    else if (opcode == NS_HTTP_WS_OPCODE_DATA) ns_http_ws_log(c, "<- data: %zu bytes", n);
    else if (opcode == NS_HTTP_WS_OPCODE_CLOSE) ns_http_ws_log(c, "<- CLOSE: %zu bytes", n);
    return write_frame(c, (unsigned)opcode, data, n, push, unasked);
}

int ns_http_ws_send(ns_http_connection *c, int opcode, const void *data, ptrdiff_t len) {
    return send_frame(c, opcode, data, len, false);
}

int ns_http_ws_push_text(ns_http_connection *c, const char *data, ptrdiff_t len) {
    return send_frame(c, NS_HTTP_WS_OPCODE_TEXT, data, len, true);
}

int ns_http_ws_send_text(ns_http_connection *c, const char *data, ptrdiff_t len) {
    return ns_http_ws_send(c, NS_HTTP_WS_OPCODE_TEXT, data, len);
}

int ns_http_ws_send_unasked(ns_http_connection *c, const char *data, ptrdiff_t len, bool flush) {
    return send_frame(c, NS_HTTP_WS_OPCODE_TEXT, data, len, !flush, true);
}

int ns_http_ws_send_data(ns_http_connection *c, const void *data, ptrdiff_t len) {
    return ns_http_ws_send(c, NS_HTTP_WS_OPCODE_DATA, data, len);
}

// A close frame; afterwards nothing is sent or read.
static void send_close(ns_http_connection *c, const uint8_t *payload, size_t n) {
    ns_http_ws_log(c, "<- CLOSE: %zu bytes", n);
    write_frame(c, NS_HTTP_WS_OPCODE_CLOSE, payload, n);
    if (ext_of(c->ws)) ext_of(c->ws)->closing = 1;
}

// A pending fault fails the connection once everything queued for the peer, its close frame
// last, has gone to the socket, or once the peer has taken nothing of it for the connection's
// time-out (counted from the fault or the last write, whichever is later).
static void fail_once_sent(ns_http_connection *c) {
    ws_ext *x = ext_of(c->ws);
    ns_connection *nc = c->ns;
    if (!x || !x->fault || !nc || ns_is_closed(nc)) return;
    if (!ns_output_settled(nc, c->out != nullptr, c->ws->last_beat)) return;
    ns_error(nc, x->fault);
    x->fault = 0;
}

// Sends a close frame, then the connection fails with err (fail_once_sent).
static void close_then_fail(ns_http_connection *c, const uint8_t *payload, size_t n, int err) {
    send_close(c, payload, n);
    ws_ext *x = ext_of(c->ws);
    if (!x) {
        ns_error(c->ns, err);
        return;
    }
    x->fault = (uint16_t)err;
    c->ws->last_beat = ns_clock();  // no heartbeat goes out once closing
    fail_once_sent(c);
}

// A close frame with code alone, then the connection fails with err.
static void close_code_then_fail(ns_http_connection *c, uint16_t code, int err) {
    const uint8_t payload[2] = {(uint8_t)(code >> 8), (uint8_t)code};
    close_then_fail(c, payload, sizeof payload, err);
}

// Input that fails the connection: answered with a close frame with code, then the connection
// fails with err; the rest of the input (len bytes) and what follows are dropped.
static int fault(ns_http_connection *c, uint16_t code, int err, const char *why, size_t len) {
    ns_http_ws_log(c, "%s", why);
    close_code_then_fail(c, code, err);
    return ns_clamp_result(len);
}

void ns_http_ws_fail(ns_http_connection *c, uint16_t code, int err) {
    if (can_send(c)) close_code_then_fail(c, code, err);
}

void ns_http_ws_close_ex(ns_http_connection *c, uint16_t code, const char *reason) {
    if (!can_send(c)) return;
    uint8_t payload[2 + NS_HTTP_WS_CLOSE_REASON_MAX];
    size_t n = 0;
    if (close_code_valid(code)) {
        payload[0] = (uint8_t)(code >> 8);
        payload[1] = (uint8_t)code;
        n = 2;
        // The reason up to the end of its last whole character (a peer refuses a cut one).
        size_t r = reason ? strnlen(reason, NS_HTTP_WS_CLOSE_REASON_MAX) : 0, keep = 0;
        uint32_t state = STR_UTF8_ACCEPT;
        for (size_t i = 0; i < r && state != STR_UTF8_REJECT; i++) {
            state = str_utf8_step(state, (uint8_t)reason[i]);
            if (state == STR_UTF8_ACCEPT) keep = i + 1;
        }
        if (keep) memcpy(payload + 2, reason, keep);
        n += keep;
    }
    send_close(c, payload, n);
    ns_close_softly(c->ns);
}

void ns_http_ws_close(ns_http_connection *c) { ns_http_ws_close_ex(c, 0, nullptr); }

int ns_http_ws_admit_unasked(ns_http_connection *c, size_t *owed) {
    if (owed) *owed = 0;
    if (!can_send(c)) return -1;
    int r = ns_admit_unasked(c->ns, owed);
    if (r != 1) return r;
    // The core kept the rest of the frame under way; the HTTP queue keeps the chunk under way.
    ns_http_cut_queue(c);
    static const uint8_t payload[] = {
        NS_HTTP_WS_CLOSE_TRY_AGAIN >> 8, NS_HTTP_WS_CLOSE_TRY_AGAIN & 0xFF, 'b', 'a', 'c', 'k', 'l', 'o', 'g'};
    close_then_fail(c, payload, sizeof payload, NS_ERROR_OVERFLOW);
    return 1;
}

// ---- state ---------------------------------------------------------------------------------

// The WebSocket state of a connection; url: a client's owned copy of its URL (taken over, also on
// failure).
static ws_state *make_state(ns_http_connection *c, http_request *r, char *url) {
    // One block: the state, the module's extension and the default soft ping and pong texts.
    ws_block *b = (ws_block *)calloc(1, sizeof *b);
    if (!b) {
        free(url);
        return nullptr;
    }
    ws_state *ws = &b->ws;
    memcpy(b->ping, "PING", 5);
    memcpy(b->pong, "PONG", 5);
    ws->url = url;
    ws->ping_text = b->ping;
    ws->pong_text = b->pong;
    ws->ping_len = 4;
    ws->pong_len = 4;
    ws->ext = &b->ext;
    c->ws = ws;
    // Received bytes count as activity, and sent ones only as a backlog the peer takes: a peer
    // that goes silent is dropped.
    c->ns->flags |= NS_FLAG_INACTIVITY | NS_FLAG_READS_ONLY;
    ns_http_ws_log(c, "created");
    ns_emit(c, NS_HTTP_EV_WS_CREATED, r);
    return ws;
}

static void clear_frame(ws_state *ws) {
    ws->frame_header_len = 0;
    ws->frame_len_end = 0;
    ws->frame_fin = 0;
    ws->frame_opcode = 0;
    ws->frame_mask = 0;
    ws->frame_header_read = 0;
    ws->frame_complete = 0;
    ws->frame_len = 0;
    ws->frame_done = 0;
}

static void clear_message(ws_state *ws) {
    ws->msg_opcode = 0;
    ws->msg_complete = 0;
    ws->msg_header_len = 0;
    ws->len = 0;
    ws->data = nullptr;
    ws->msg_utf8 = STR_UTF8_ACCEPT;
}

static void unpair(ns_http_connection *c) {
    ns_http_connection *o = c->ws ? c->ws->tunnel : nullptr;
    if (c->ws) c->ws->tunnel = nullptr;
    if (o && o->ws && o->ws->tunnel == c) o->ws->tunnel = nullptr;
}

static void op_free_state(ns_http_connection *c) {
    ws_state *ws = c->ws;
    if (!ws) return;
    ns_http_connection *o = ws->tunnel;
    unpair(c);
    if (o && o->ns) ns_close(o->ns);
    ns_http_ws_log(c, "deleted");
    ns_emit(c, NS_HTTP_EV_WS_DELETED, nullptr);
    c->ws = nullptr;
    free_state_block(ws);
}

// ---- server upgrade ------------------------------------------------------------------------

static int op_upgrade(ns_http_connection *c, http_request *r, char *data, size_t len) {
    (void)data;
    const char *upgrade = ns_http_get_header_str(&r->headers, "Upgrade");
    ns_http_log(c, "upgrade: %s", upgrade ? upgrade : "");
    const char *key = ns_http_get_header_str(&r->headers, "Sec-WebSocket-Key");
    if (!key) {
        ns_http_respond_error(r, 400, nullptr);
        return ns_clamp_result(len);
    }
    if (!make_state(c, r, nullptr)) {
        ns_error(c->ns, ENOMEM);
        return -1;
    }
    c->flags |= NS_HTTP_FLAG_WEBSOCKET;
    c->ns->layer = NS_LAYER_WS;
    std::string accept = ns_http_ws_accept(key, -1);
    kv_list headers;
    kv_init(&headers, 3);
    kv_push(&headers, "Connection", "Upgrade", 0);
    kv_push(&headers, "Upgrade", "websocket", 0);
    kv_push(&headers, "Sec-WebSocket-Accept", accept.c_str(), 0);
    ns_http_respond_ex(r, 101, &headers, nullptr, 0, 1);
    kv_free(&headers);

    int64_t hb = ns_http_get_header_int(&r->headers, "X-WebSocket-Heartbeat");
    if (hb > 0 && !c->ws->tunnel) {  // (a tunnel made at WS_CREATED has neither)
        // The timeout is twice the period; both are held in 32 bits.
        uint32_t period = hb > (int64_t)(UINT32_MAX / 2) ? UINT32_MAX / 2 : (uint32_t)hb;
        set_heartbeat(c->ws, period);
        c->ns->timeout = period * 2;
    }
    // A local relay names the client it relays; ns_ip reports that address from now on. (The
    // host text stays: others may hold it.)
    const char *tip = ns_http_get_header_str(&r->headers, "X-WebSocket-Tunnel-IP");
    if (tip && is_local(c) && ns_type(c->ns) == NS_TYPE_TCP && c->ns->address)
        ((ns_tcp_address *)c->ns->address)->ip = ns_strtoip(tip);
    ns_http_ws_log(c, "connected");
    ns_emit(c, NS_HTTP_EV_WS_CONNECTED, nullptr);
    if (ns_is_closed(c->ns)) return ns_clamp_result(len);
    // Bytes behind the request are the first frames.
    return r->parsed ? ns_clamp_result(r->parsed) : ns_clamp_result(len);
}

// ---- client --------------------------------------------------------------------------------

ns_http_connection *ns_http_ws_connect(const char *url, uint8_t verify, uint32_t timeout, ns_http_callback cb,
                                       void *user) {
    ns_http_target t{};
    if (ns_http_split_target(url, "wss", &t) != 0) {
        // No connection attempt: the caller learns of the URL at the next maintenance pass.
        ns_http_connection *c = ns_http_connect(nullptr, 0, 0, 0, timeout, 0, cb, user);
        if (c && c->ns) c->ns->error = NS_HTTP_ERROR_URI;
        return c;
    }
    std::string host = t.u.host;
    free(t.text);
    char *copy = strdup(url);
    if (!copy) return nullptr;
    ns_http_connection *c = ns_http_connect(host.c_str(), t.port, t.tls, verify, timeout, 1, cb, user);
    if (!c || !c->ns) {
        free(copy);
        return nullptr;
    }
    if (!make_state(c, nullptr, copy)) {
        ns_close(c->ns);
        return nullptr;
    }
    return c;
}

static void op_connected(ns_http_connection *c) {
    ws_state *ws = c->ws;
    if (!ws || !is_client(c) || !ws->url) return;
    ns_http_ws_log(c, "connect to %s", ws->url);
    ns_http_target t{};
    bool split = ns_http_split_target(ws->url, "wss", &t) == 0;
    http_request *r = split ? ns_http_new_request(c) : nullptr;
    uri *u = r ? uri_copy(&t.u) : nullptr;
    char *url = u ? strdup(ws->url) : nullptr;
    if (!url) {
        free(t.text);
        free(u);
        ns_http_free_request(r);
        ns_error(c->ns, ENOMEM);
        return;
    }
    r->url = url;
    r->uri = u;
    r->uri_text = t.text;
    r->method = NS_HTTP_METHOD_GET;
    r->start = ns_clock();
    r->timeout = c->ns->timeout;
    uint8_t nonce[16];
    random_bytes(nonce, sizeof nonce);
    char key[32];
    str_base64_encode_buf(key, nonce, sizeof nonce);
    char beat[16];
    snprintf(beat, sizeof beat, "%u", (unsigned)(c->ns->timeout / 2));
    kv_push(&r->headers, "Host", strdup(t.host.c_str()), KV_FREE_VALUE);
    kv_push(&r->headers, "Connection", strdup("Upgrade"), KV_FREE_VALUE);
    kv_push(&r->headers, "Upgrade", strdup("websocket"), KV_FREE_VALUE);
    kv_push(&r->headers, "Sec-WebSocket-Version", strdup("13"), KV_FREE_VALUE);
    kv_push(&r->headers, "Sec-WebSocket-Key", strdup(key), KV_FREE_VALUE);
    kv_push(&r->headers, "X-WebSocket-Heartbeat", strdup(beat), KV_FREE_VALUE);
    if (ws->tunnel_ip) kv_push(&r->headers, "X-WebSocket-Tunnel-IP", strdup(ns_iptostr(ws->tunnel_ip)), KV_FREE_VALUE);
    // What an earlier attempt left behind (a handshake that never got its answer).
    if (c->request) ns_http_free_request(c->request);
    if (c->response) ns_http_free_response(c->response);
    c->response = nullptr;
    c->request = r;
    ns_http_push_method(c, NS_HTTP_METHOD_GET, t.target.c_str(), 1, 1);
    ns_http_push_headers(c, &r->headers);
    ns_http_flush(c);
}

static int op_client_upgrade(ns_http_connection *c, http_response *resp, char *data, size_t len) {
    (void)data;
    ws_state *ws = c->ws;
    const char *upgrade = ns_http_get_header_str(&resp->headers, "Upgrade");
    ns_http_log(c, "upgrade: %s", upgrade ? upgrade : "");
    const char *key = c->request ? ns_http_get_header_str(&c->request->headers, "Sec-WebSocket-Key") : nullptr;
    const char *got = ns_http_get_header_str(&resp->headers, "Sec-WebSocket-Accept");
    if (!ws || !key || !got || resp->status != 101 || ns_http_ws_accept(key, -1) != got) {
        ns_http_ws_log(c, "invalid Sec-WebSocket-Key");
        ns_disconnect(c->ns);
        return ns_clamp_result(len);
    }
    c->flags |= NS_HTTP_FLAG_WEBSOCKET;
    c->flags &= (uint8_t)~NS_HTTP_FLAG_AWAITING;
    c->ns->layer = NS_LAYER_WS;
    clear_frame(ws);
    clear_message(ws);
    reset_ext(ws);
    ws->last_beat = 0;
    set_heartbeat(ws, ws->tunnel ? 0 : c->ns->timeout / 2);
    ns_http_ws_log(c, "connected");
    ns_emit(c, NS_HTTP_EV_WS_CONNECTED, nullptr);
    if (ns_is_closed(c->ns)) return ns_clamp_result(len);
    return resp->parsed ? ns_clamp_result(resp->parsed) : ns_clamp_result(len);
}

static void op_disconnected(ns_http_connection *c, int *code) {
    ws_state *ws = c->ws;
    int e = code ? *code : 0;
    ns_http_ws_log(c, "disconnected, error: %s", errok(e, nullptr));
    if (ws) {
        clear_frame(ws);
        clear_message(ws);
        ws->last_beat = 0;
        reset_ext(ws);
    }
    ns_emit(c, NS_HTTP_EV_WS_DISCONNECTED, code);
}

// ---- heartbeat -----------------------------------------------------------------------------

static void op_poll(ns_http_connection *c) {
    ws_state *ws = c->ws;
    if (!ws) return;
    if (ws->tunnel || !is_websocket(c) || ns_is_closed(c->ns) || !(c->ns->state & NS_STATE_CONNECTED)) return;
    if (ext_of(ws) && ext_of(ws)->fault) {
        fail_once_sent(c);
        return;
    }
    if (ext_of(ws) && ext_of(ws)->closing) return;
    // The core found the peer idle and would fail the connection at this pass: the peer is told so
    // first (the core fails it anyway when it is still idle once it counted down again).
    if (c->ns->error == NS_ERROR_INACTIVITY_TIMEOUT) {
        c->ns->error = 0;
        ns_http_ws_log(c, "idle: closing");
        close_code_then_fail(c, NS_HTTP_WS_CLOSE_GOING_AWAY, NS_ERROR_INACTIVITY_TIMEOUT);
        return;
    }
    uint32_t hb = ws->heartbeat;
    if (!hb) return;
    uint64_t now = ns_clock();
    if (!time_due(now, ws->last_beat, hb)) return;  // the first beat goes out at once
    ws->last_beat = now;
    if (is_client(c)) {
        ns_http_ws_log(c, "<- PING (native)");
        write_frame(c, NS_HTTP_WS_OPCODE_PING, "", 0);
    } else {
        ns_http_ws_log(c, "<- PONG (native)");
        write_frame(c, NS_HTTP_WS_OPCODE_PONG, "", 0);
    }
}

// ---- frame header peek ---------------------------------------------------------------------

int ns_http_ws_peek_frame(const void *data, size_t len, uint64_t limit, ns_http_ws_frame *frame) {
    const uint8_t *h = (const uint8_t *)data;
    ns_http_ws_frame *f = frame;
    *f = ns_http_ws_frame{};
    f->header_len = f->len_end = 2;
    f->size = 2;
    if (!h || len < 2) return NS_HTTP_WS_PEEK_SHORT;
    f->opcode = h[0] & 0x0F;
    f->rsv = (h[0] >> 4) & 0x07;
    f->fin = (h[0] & 0x80) != 0;
    f->masked = (h[1] & 0x80) != 0;
    unsigned l7 = h[1] & 0x7F;
    f->len_end = 2 + (l7 == 126 ? 2 : l7 == 127 ? 8 : 0);
    f->header_len = f->len_end + (f->masked ? 4 : 0);
    f->size = f->header_len;
    if (len < f->header_len) return NS_HTTP_WS_PEEK_SHORT;
    uint64_t n = l7;
    if (l7 >= 126) {
        n = 0;
        for (unsigned i = 2; i < f->len_end; i++) n = (n << 8) | h[i];
    }
    f->payload_len = n;
    if (f->masked) memcpy(f->key, h + f->len_end, 4);
    f->size = n > UINT64_MAX - f->header_len ? UINT64_MAX : f->header_len + n;
    if (f->rsv) return NS_HTTP_WS_PEEK_BAD_RSV;
    if (f->opcode >= 8) {
        if (f->opcode > NS_HTTP_WS_OPCODE_PONG || !f->fin || n > 125) return NS_HTTP_WS_PEEK_BAD_CONTROL;
    } else if (f->opcode > NS_HTTP_WS_OPCODE_DATA) {
        return NS_HTTP_WS_PEEK_BAD_OPCODE;
    }
    if (f->size > limit) return NS_HTTP_WS_PEEK_OVERSIZE;
    return (uint64_t)len < f->size ? NS_HTTP_WS_PEEK_SHORT : NS_HTTP_WS_PEEK_OK;
}

// ---- frame reader --------------------------------------------------------------------------

// Removes n bytes at offset off of the unread input (data .. data + len is the core's unread
// input), moving the bytes behind them down.
static void cut_input(ns_connection *nc, char *data, size_t len, size_t off, size_t n) {
    memmove(data + off, data + off + n, len - off - n);
    nc->in.len -= n;
    nc->in.data[nc->in.len] = 0;
}

static int fail(ns_http_connection *c, int code, const char *why) {
    ns_http_ws_log(c, "%s", why);
    if (c->ns) c->ns->parse_error = code;
    return -1;
}

// A control frame. 0: go on; 1: the connection is closing (consume everything).
static int on_control(ns_http_connection *c, unsigned opcode, const char *p, size_t n) {
    ws_state *ws = c->ws;
    switch (opcode) {
    case NS_HTTP_WS_OPCODE_CLOSE: {
        ns_http_ws_log(c, "-> NS_HTTP_WS_OPCODE_CLOSE");
        const uint8_t *u = (const uint8_t *)p;
        // No payload, or a code a peer may send followed by a UTF-8 reason.
        bool valid = n == 0 ||
            (n >= 2 && close_code_valid((unsigned)u[0] << 8 | u[1]) &&
             str_utf8_feed(STR_UTF8_ACCEPT, u + 2, n - 2) == STR_UTF8_ACCEPT);
        if (!valid) {
            fault(c, NS_HTTP_WS_CLOSE_PROTOCOL, NS_ERROR_PARSER, "invalid close frame", 0);
            return 1;
        }
        // Echo the status code (no reason), as RFC 6455 asks.
        if (!is_client(c)) {
            send_close(c, u, n ? 2 : 0);
            ns_close_softly(c->ns);
        } else {  // dropped once the answer has gone, and dialled again by the core's policy
            ns_http_ws_log(c, "closed by peer");
            close_then_fail(c, u, n ? 2 : 0, NS_ERROR_PARSER);
        }
        return 1;
    }
    case NS_HTTP_WS_OPCODE_PING:
        ns_http_ws_log(c, "-> PING (native)");
        ns_http_ws_log(c, "<- PONG (native)");
        ws->last_beat = ns_clock();
        write_frame(c, NS_HTTP_WS_OPCODE_PONG, p, n);
        return 0;
    default: ns_http_ws_log(c, "-> PONG (native)"); return 0;
    }
}

// A complete text or binary message. 0, or -1 when the handler refused it.
static int on_message(ns_http_connection *c, char *msg, uint32_t n) {
    ws_state *ws = c->ws;
    unsigned opcode = ws->msg_opcode;
    if (n == ws->ping_len && memcmp(msg, ws->ping_text, n) == 0) {
        ns_http_ws_log(c, "-> PING (soft)");
        ns_http_ws_log(c, "<- PONG (soft)");
        write_frame(c, opcode, ws->pong_text, ws->pong_len);
        return 0;
    }
    if (n == ws->pong_len && memcmp(msg, ws->pong_text, n) == 0) {
        ns_http_ws_log(c, "-> PONG (soft)");
        return 0;
    }
    ns_http_ws_log(c, "-> %s: %u bytes", opcode == NS_HTTP_WS_OPCODE_TEXT ? "text" : "data", (unsigned)n);
    char saved = msg[n];
    msg[n] = 0;
    ws->data = msg;
    ws->len = n;
    bool ok = true;
    if (ws->on_message) ok = ws->on_message(c, msg, n) == (int64_t)n;
    else ns_emit(c, NS_HTTP_EV_WS_MESSAGE, ws);
    if (c->ws == ws) ws->data = nullptr;
    msg[n] = saved;
    return ok ? 0 : -1;
}

static int relay(ns_http_connection *c, char *data, size_t len) {
    ns_http_connection *o = c->ws->tunnel;
    if (!o->ns || ns_is_closed(o->ns)) return ns_clamp_result(len);
    if (!is_websocket(o)) return 0;  // held until the other side's handshake is done
    if (len == 2 && (uint8_t)data[0] == 0x8A && data[1] == 0) ns_http_ws_log(c, "-> PONG (native)");
    queue_bytes(o, data, len, nullptr, 0, nullptr, true);
    return ns_clamp_result(len);
}

static int op_parse(ns_http_connection *c, char *data, size_t len) {
    ws_state *ws = c->ws;
    ns_connection *nc = c->ns;
    if (!ws || !nc || !ext_of(ws)) return -1;
    ws_ext *x = ext_of(ws);
    if (x->closing) return ns_clamp_result(len);
    if (ws->tunnel) return relay(c, data, len);
    ns_http_ws_log(c, "received %d bytes", ns_clamp_result(len));
    // Fragments are joined (and control frames removed) in place: data must be the core's input.
    if (!nc->in.data || data < nc->in.data || data + len != nc->in.data + nc->in.len)
        return fail(c, NS_ERROR_PARSER, "input is not the connection's buffer");
    size_t limit = ns_in_limit(nc);
    if (!limit || limit > (size_t)INT32_MAX - 16) limit = (size_t)INT32_MAX - 16;
    for (;;) {
        size_t start = (size_t)ws->msg_header_len + ws->len;  // where the current frame begins
        bool in_message = ws->msg_header_len != 0;
        if (!ws->frame_header_read) {
            if (len < start + 2) return 0;
            ns_http_ws_frame f;
            uint64_t room = start < limit ? limit - start : 0;
            int r = ns_http_ws_peek_frame(data + start, len - start, room, &f);
            if (r == NS_HTTP_WS_PEEK_SHORT && len - start < f.header_len) return 0;
            const char *bad = nullptr;
            if (r == NS_HTTP_WS_PEEK_BAD_RSV) bad = "reserved bits set";
            else if (r == NS_HTTP_WS_PEEK_BAD_CONTROL) bad = "invalid control frame";
            else if (r == NS_HTTP_WS_PEEK_BAD_OPCODE) bad = "invalid opcode";
            else if (f.opcode == NS_HTTP_WS_OPCODE_CONTINUATION && !in_message) bad = "continuation without a message";
            else if ((f.opcode == NS_HTTP_WS_OPCODE_TEXT || f.opcode == NS_HTTP_WS_OPCODE_DATA) && in_message)
                bad = "new message inside a fragmented one";
            else if (!f.masked && !is_client(c) && !is_local(c)) bad = "unmasked frame";
            else if (f.masked && is_client(c)) bad = "masked frame from the server";
            if (bad) return fault(c, NS_HTTP_WS_CLOSE_PROTOCOL, NS_ERROR_PARSER, bad, len);
            if (r == NS_HTTP_WS_PEEK_OVERSIZE)
                return fault(c, NS_HTTP_WS_CLOSE_TOO_BIG, NS_ERROR_OVERFLOW, "message too large", len);
            ws->frame_header_len = f.header_len;
            ws->frame_len_end = f.len_end;
            ws->frame_fin = f.fin;
            ws->frame_opcode = f.opcode;
            ws->frame_mask = f.masked;
            ws->frame_len = f.payload_len;
            ws->frame_header_read = 1;
            if (f.opcode < 8 && !in_message) {
                ws->msg_opcode = f.opcode;
                ws->msg_utf8 = STR_UTF8_ACCEPT;
            }
        }
        size_t hl = ws->frame_header_len;
        size_t n = (size_t)ws->frame_len;
        if (len < start + hl) return 0;
        size_t have = len - start - hl < n ? len - start - hl : n;
        char *p = data + start + hl;
        // What arrived of the payload since the last call: unmasked, and a text's checked, so
        // that text which cannot be UTF-8 is refused before the rest of its message comes.
        if (have > ws->frame_done) {
            size_t from = ws->frame_done;
            if (ws->frame_mask) {
                const uint8_t *key = (const uint8_t *)data + start + ws->frame_len_end;
                for (size_t i = from; i < have; i++) p[i] = (char)(p[i] ^ key[i & 3]);
            }
            ws->frame_done = (uint32_t)have;
            if (ws->frame_opcode < 8 && ws->msg_opcode == NS_HTTP_WS_OPCODE_TEXT) {
                ws->msg_utf8 = (uint8_t)str_utf8_feed(ws->msg_utf8, p + from, have - from);
                if (ws->msg_utf8 == STR_UTF8_REJECT)
                    return fault(c, NS_HTTP_WS_CLOSE_NOT_UTF8, NS_ERROR_PARSER, "text is not UTF-8", len);
            }
        }
        if (have < n) return 0;
        ws->frame_complete = 1;
        unsigned opcode = ws->frame_opcode;
        bool fin = ws->frame_fin;
        clear_frame(ws);

        if (opcode >= 8) {
            int r = on_control(c, opcode, p, n);
            if (ns_http_ws_on_inc_frame) ns_http_ws_on_inc_frame(c);
            if (r > 0 || ns_is_closed(nc) || c->ws != ws) return ns_clamp_result(len);
            if (!in_message) return ns_clamp_result(hl + n);
            // Between two fragments: take the frame out, the message stays as it is.
            if (data + len != nc->in.data + nc->in.len) return ns_clamp_result(len);
            cut_input(nc, data, len, start, hl + n);
            len -= hl + n;
            continue;
        }
        if (!in_message) {
            ws->msg_header_len = (unsigned)hl;
            ws->len = (uint32_t)n;
        } else {
            cut_input(nc, data, len, start, hl);
            len -= hl;
            ws->len += (uint32_t)n;
        }
        if (ns_http_ws_on_inc_frame) ns_http_ws_on_inc_frame(c);
        if (!fin) continue;
        if (ws->msg_opcode == NS_HTTP_WS_OPCODE_TEXT && ws->msg_utf8 != STR_UTF8_ACCEPT)
            return fault(c, NS_HTTP_WS_CLOSE_NOT_UTF8, NS_ERROR_PARSER, "text ends inside a character", len);
        ws->msg_complete = 1;
        uint32_t mlen = ws->len;
        size_t consumed = (size_t)ws->msg_header_len + mlen;
        char *msg = data + ws->msg_header_len;
        int r = on_message(c, msg, mlen);
        if (c->ws == ws) clear_message(ws);
        if (r < 0) return fail(c, NS_ERROR_PARSER, "message refused");
        if (ns_is_closed(nc) || c->ws != ws || (ext_of(ws) && ext_of(ws)->closing)) return ns_clamp_result(len);
        return ns_clamp_result(consumed);
    }
}

// ---- tunnel --------------------------------------------------------------------------------

static int tunnel_cb(ns_http_connection *c, int ev, void *arg, void *user) {
    (void)arg;
    (void)user;
    ns_http_connection *o = c->ws ? c->ws->tunnel : nullptr;
    if (ev == NS_HTTP_EV_WS_CONNECTED && o && o->ns && !ns_is_closed(o->ns)) {
        // Bytes the other side held back while this handshake was under way.
        if (o->ns->in.len > o->ns->in.pos) {
            int r = ns_parse(o->ns);
            if (r) ns_error(o->ns, r);
        }
        return 0;
    }
    if (ev == NS_HTTP_EV_WS_DISCONNECTED || ev == NS_HTTP_EV_DELETED) {
        unpair(c);
        if (o && o->ns) ns_close_softly(o->ns);
        if (c->ns) ns_close(c->ns);
    }
    return 0;
}

ns_http_connection *ns_http_ws_tunnel(ns_http_connection *c, const char *url, uint8_t verify, uint32_t timeout) {
    if (!c || !c->ws || !c->ns || ns_is_closed(c->ns) || !url) return nullptr;
    ns_http_ws_log(c, "create tunnel to %s", url);
    ns_http_connection *t = ns_http_ws_connect(url, verify, timeout, tunnel_cb, nullptr);
    if (!t || !t->ws || !t->ns) {
        // No client to relay to (the URL does not split): the accepted side goes as well.
        ns_close_softly(c->ns);
        return t;
    }
    t->ns->state &= (uint8_t) ~(NS_STATE_RECONNECT | NS_STATE_KEEP);
    c->ws->tunnel = t;
    t->ws->tunnel = c;
    set_heartbeat(c->ws, 0);
    set_heartbeat(t->ws, 0);
    c->ns->timeout = 0;
    c->cb = tunnel_cb;
    c->user = nullptr;
    c->flags &= (uint8_t)~NS_HTTP_FLAG_ATTACHABLE;
    if (ns_type(c->ns) == NS_TYPE_TCP && c->ns->address) t->ws->tunnel_ip = ((ns_tcp_address *)c->ns->address)->ip;
    ns_http_ws_log(nullptr, "[%09u] <--> [%09u] tunnel created", c->id, t->id);
    return t;
}

// ---- registration with the HTTP layer ------------------------------------------------------

static const ns_http_ws_ops ws_ops = {
    op_upgrade, op_client_upgrade, op_parse, op_connected, op_poll, op_disconnected, op_free_state,
};

// The size of a frame in a record's output (ns_frame_sizers); 0 while its header is not all there.
static uint64_t out_frame_size(const char *p, size_t avail) {
    ns_http_ws_frame f;
    int r = ns_http_ws_peek_frame(p, avail, UINT64_MAX, &f);
    return (r == NS_HTTP_WS_PEEK_OK || r == NS_HTTP_WS_PEEK_SHORT) && avail >= f.header_len ? f.size : 0;
}

static struct ws_register {
    ws_register() {
        ns_http_ws_layer = &ws_ops;
        ns_frame_sizers[NS_LAYER_WS] = out_frame_size;
    }
} ws_register_instance;
