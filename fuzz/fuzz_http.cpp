// HTTP requests as they arrive on an accepted connection: the fuzzer's bytes reach the server's
// parser in pieces (pipelined requests, bodies, upgrades and the WebSocket frames after them),
// and each request is answered the way the first control byte chooses: a short answer, the
// static file server over a small tree, no answer at all, or the request's body sent back.
// Input: [control][seed][bytes]; control bits 0-1 piece size, 2 unix socket, 3 peer on
// loopback, 4-5 the answer, 6 a small header bound, 7 a small input limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_net.h"
#include "ns_http.h"
#include "ns_http_static.h"
#include "ns_http_ws.h"

static std::string root;
static unsigned answer;

static void put(const std::string &path, const char *text) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fputs(text, f) < 0 || fclose(f) != 0) abort();
}

static void remove_tree(void) {
    for (const char *name : {"index.html", "a b.txt", "app.js", "sub/index.html"}) unlink((root + "/" + name).c_str());
    rmdir((root + "/sub").c_str());
    rmdir(root.c_str());
}

// Reads what the callback contract offers a request handler.
static void look_at(http_request *r) {
    for (int32_t i = 0; i < r->headers.count; i++) {
        const kv_item *h = &r->headers.items[i];
        if (!h->name || !h->value) abort();
    }
    if (r->params)
        for (int32_t i = 0; i < r->params->count; i++)
            if (!r->params->items[i].name) abort();
    ns_http_get_request_cooikie(r, "passhash");
    ns_http_get_header_time(&r->headers, "If-Modified-Since");
    ns_http_get_query_params_str(r, "download");
    if (r->body && r->body[r->body_len] != 0) abort();
}

static int on_http(ns_http_connection *c, int ev, void *arg, void *) {
    if (ev == NS_HTTP_EV_REQUEST) {
        http_request *r = (http_request *)arg;
        look_at(r);
        switch (answer) {
        case 0: ns_http_respond_code(r, 200, nullptr); break;
        case 1: ns_http_respond(r, nullptr); break;
        case 2: break;  // left unanswered: handed over again with the next bytes
        default:
            ns_http_respond_content(r, 200, r->body ? r->body : "", (ptrdiff_t)r->body_len, nullptr, nullptr);
            break;
        }
    } else if (ev == NS_HTTP_EV_WS_MESSAGE) {
        const ws_state *ws = (const ws_state *)arg;
        ns_http_ws_send(c, ws->msg_opcode == NS_HTTP_WS_OPCODE_DATA ? NS_HTTP_WS_OPCODE_DATA : NS_HTTP_WS_OPCODE_TEXT,
                        ws->data, (ptrdiff_t)ws->len);
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    root = fuzz_temp_dir("fuzz_http");
    atexit(remove_tree);
    if (mkdir((root + "/sub").c_str(), 0700) != 0) abort();
    put(root + "/index.html", "<html>index</html>");
    put(root + "/a b.txt", "0123456789abcdefghij");
    put(root + "/app.js", "console.log(1)");
    put(root + "/sub/index.html", "sub");
    ns_http_param_root_dir = root.c_str();
    ns_http_param_server_name = "fuzz";
    fuzz_http_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint8_t control = data[0];
    answer = (control >> 4) & 3;
    ns_http_param_max_header_size = (control & 0x40) ? 256 : 65536;
    ns_connection *n = fuzz_record(true, control & 0x04, control & 0x08);
    if (control & 0x80) n->in_limit = 2048;
    uint32_t id = n->id;
    if (!ns_http_attach(n, on_http, nullptr)) abort();
    n->cb(n, NS_EV_CONNECTED, nullptr, n->user);
    fuzz_pieces pieces = fuzz_pieces_of(control, data[1]);
    fuzz_feed_pieces(id, data + 2, size - 2, &pieces, false);
    fuzz_finish(id);
    return 0;
}
