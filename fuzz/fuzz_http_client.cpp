// HTTP responses as they arrive on a client connection: a request (GET, HEAD, POST with a body,
// or a download into a file) is sent on a record without a socket and the fuzzer's bytes come
// back in pieces, optionally followed by the server's close. The outcome must be reported once
// at most, with a NUL-terminated body.
// Input: [control][seed][bytes]; control bits 0-1 piece size, 2-3 the request, 4 the server
// closes after the last byte, 5 a small input limit.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_net.h"
#include "ns_http.h"

static std::string dir, file;
static int delivered;

static void remove_dir(void) {
    unlink(file.c_str());
    unlink((file + ".part").c_str());
    rmdir(dir.c_str());
}

static int on_client(ns_http_connection *, int ev, void *arg, void *) {
    if (ev != NS_HTTP_EV_RESPONSE) return 0;
    const http_response *r = (const http_response *)arg;
    if (++delivered > 1) abort();  // one outcome per request
    if (r->body && r->body[r->body_len] != 0) abort();
    if (!r->error && r->body_len && !r->body) abort();
    for (int32_t i = 0; i < r->headers.count; i++)
        if (!r->headers.items[i].name) abort();
    ns_http_get_header_time(&r->headers, "Last-Modified");
    ns_http_get_header_int(&r->headers, "Content-Length");
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dir = fuzz_temp_dir("fuzz_http_client");
    file = dir + "/pack.bin";
    atexit(remove_dir);
    fuzz_http_start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint8_t control = data[0];
    delivered = 0;
    // A name that is never asked for (the core has no name server): the record waits for it.
    const char *url = "http://fuzz.invalid:8080/api/v1?x=1";
    ns_http_connection *c = nullptr;
    switch ((control >> 2) & 3) {
    case 0: c = ns_http_request(url, nullptr, nullptr, nullptr, 0, 10000, on_client, nullptr); break;
    case 1: c = ns_http_request(url, "HEAD", nullptr, nullptr, 0, 10000, on_client, nullptr); break;
    case 2: c = ns_http_request(url, "POST", nullptr, "{\"offset\":0}", 0, 10000, on_client, nullptr); break;
    default: c = ns_http_download(url, nullptr, 0, 10000, file.c_str(), on_client, nullptr); break;
    }
    if (!c || !c->ns) abort();
    ns_connection *n = c->ns;
    uint32_t id = n->id;
    if (control & 0x20) n->in_limit = 2048;
    fuzz_connected(n);
    fuzz_pieces pieces = fuzz_pieces_of(control, data[1]);
    fuzz_feed_pieces(id, data + 2, size - 2, &pieces, false);
    if ((control & 0x10) && !fuzz_closed(n)) ns_error(n, NS_ERROR_CONNECTION_CLOSED);
    fuzz_finish(id);
    return 0;
}
