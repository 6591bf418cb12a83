// JSON-RPC message processing on peers without a transport: a client-role peer (requests and
// notifications to our methods) and a server-role peer with one request of ours outstanding
// (answers). The first byte chooses the peer, the rest is the frame.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json.h"
#include "ns_rpc.h"

static void on_send(ns_rpc *, const char *, size_t) {}

static int echo_handler(ns_rpc_req *req) {
    std::optional<std::string> p = json_stringify(req->params);
    ns_rpc_response_str(req, p ? p->c_str() : "none", -1);
    return 0;
}

static int true_handler(ns_rpc_req *req) {
    ns_rpc_response_true(req);
    return 0;
}

static int got_cb(ns_rpc_req *, ns_rpc_resp *resp, ns_rpc_req *) {
    json_stringify(resp->result);
    json_stringify(resp->error);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ns_rpc_init();
    ns_rpc_on_send = on_send;
    ns_rpc_api_request("echo", echo_handler, nullptr, "a,b", "result");
    ns_rpc_api_request("config.get", true_handler, nullptr, nullptr, nullptr);
    atexit(ns_rpc_free);  // the tables live until the end
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    std::string text((const char *)data + 1, size - 1);
    ns_rpc peer{};
    peer.id = 7;
    if (data[0] & 1) {
        peer.flags = NS_RPC_FLAG_SERVER | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
        ns_rpc_request(&peer, "m", "[1]", -1, got_cb, nullptr);
    } else {
        peer.flags = NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
    }
    ns_rpc_process(&peer, text.data(), (int32_t)text.size());
    ns_rpc_clear_queue(&peer, 1);
    return 0;
}
