// JSON-RPC peers on real transports: BNRY on unix sockets (in a temp dir) and TCP, WebSocket on
// 127.0.0.1, accepted and dialled. The other side of each test is an independent framer
// (bnry_client.h, ws_client.h); the library plays the middle peer of the forwarding tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bnry_client.h"
#include "json.h"
#include "ns.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "rawsock.h"
#include "ws_client.h"

namespace {

const uint8_t kText = 1;  // WebSocket text opcode

// Owner events of the peers that report to one record.
struct Owner {
    std::vector<int> events;
    std::vector<std::string> requests;
    ns_rpc *last = nullptr;       // peer of the last CREATE
    ns_rpc *connected = nullptr;  // peer of the last CONNECTED
    int count(int ev) const {
        int n = 0;
        for (int e : events) n += e == ev;
        return n;
    }
};
int owner_cb(ns_rpc *rpc, int ev, void *data, void *arg) {
    Owner *o = (Owner *)arg;
    if (ev == NS_RPC_EV_TICK) return 0;
    o->events.push_back(ev);
    if (ev == NS_RPC_EV_CREATE) o->last = rpc;
    if (ev == NS_RPC_EV_CONNECTED) o->connected = rpc;
    if (ev == NS_RPC_EV_REQUEST) o->requests.emplace_back(((ns_rpc_req *)data)->id);
    return 0;
}

struct Got {
    int calls = 0;
    std::string error, result;
};
// The record of an answer is found by its request's method: one per method name.
std::map<std::string, Got> *g_gots = nullptr;
int got_cb(ns_rpc_req *req, ns_rpc_resp *resp, ns_rpc_req *) {
    if (!g_gots) return 0;
    Got *g = &(*g_gots)[req->method];
    g->calls++;
    auto e = json_stringify(resp->error);
    auto r = json_stringify(resp->result);
    g->error = e ? *e : "";
    g->result = r ? *r : "";
    return 0;
}

std::vector<ns_rpc_req *> held;
int hold_handler(ns_rpc_req *req) {
    held.push_back(req);
    return 0;
}
int true_handler(ns_rpc_req *req) {
    ns_rpc_response_true(req);
    return 0;
}
int echo_handler(ns_rpc_req *req) {
    auto p = json_stringify(req->params);
    if (p) ns_rpc_response_raw_result(req, p->c_str(), (int64_t)p->size());
    else ns_rpc_response_null(req);
    return 0;
}
ns_rpc *far_link = nullptr;
ns_rpc *dead_link = nullptr;
int far_handler(ns_rpc_req *req) {
    ns_rpc_request_proxy(far_link, nullptr, req);
    return 0;
}
int dead_handler(ns_rpc_req *req) {
    ns_rpc_request_proxy(dead_link, "far", req);
    return 0;
}

struct HttpSide {
    std::vector<int> events;
    int requests = 0;
};
int http_cb(ns_http_connection *, int ev, void *arg, void *user) {
    HttpSide *h = (HttpSide *)user;
    if (ev == NS_HTTP_EV_POLL || ev == NS_HTTP_EV_WS_POLL) return 0;
    h->events.push_back(ev);
    if (ev == NS_HTTP_EV_REQUEST) {
        h->requests++;
        ns_http_respond_content((http_request *)arg, 200, "plain", -1, "text/plain", nullptr);
    }
    return 0;
}

class RpcWire : public ::testing::Test {
  protected:
    uint32_t saved_interval = 0;
    BcTempDir dir;
    // Everything the callbacks write to lives until ns_rpc_free in TearDown has run.
    Owner owner, link_owner, mid_owner;
    HttpSide http;
    std::map<std::string, Got> gots;

    void SetUp() override {
        saved_interval = ns_param_poll_interval;
        ns_param_poll_interval = 5;
        held.clear();
        g_gots = &gots;
        far_link = dead_link = nullptr;
        ns_rpc_init();
        ns_rpc_api_request("t", true_handler, nullptr, nullptr, nullptr);
        ns_rpc_api_request("hold", hold_handler, nullptr, nullptr, nullptr);
        ns_rpc_api_request("echo", echo_handler, nullptr, nullptr, nullptr);
        ns_rpc_api_request("far", far_handler, nullptr, nullptr, nullptr);
        ns_rpc_api_request("dead", dead_handler, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        ns_rpc_free();
        g_gots = nullptr;
        ns_param_poll_interval = saved_interval;
    }

    // Turns the loop (and pumps the independent peers) until pred holds or ms pass.
    bool wait_for(const std::function<bool()> &pred, int ms, std::vector<BcPeer *> bcs = {}) {
        int64_t end = bc_now_ms() + ms;
        do {
            ns_poll();
            for (BcPeer *b : bcs) b->pump();
            if (pred()) return true;
        } while (bc_now_ms() < end);
        return false;
    }
    // wait_for while the listener side pings every 100 ms, as a listener does at a third of the
    // link's timeout: a link whose peer stays silent for its timeout drops for inactivity.
    bool wait_pinged(const std::function<bool()> &pred, int ms, BcPeer &listener, std::vector<BcPeer *> bcs) {
        int64_t next_ping = 0;
        return wait_for(
            [&] {
                if (bc_now_ms() >= next_ping) {
                    listener.queue(bc_ping_frame());
                    next_ping = bc_now_ms() + 100;
                }
                return pred();
            },
            ms, bcs);
    }
    void spin(int ms, std::vector<BcPeer *> bcs = {}) {
        wait_for([] { return false; }, ms, bcs);
    }
    static std::vector<std::string> payloads(const BcPeer &p) {
        std::vector<std::string> v;
        for (auto &f : p.data_frames()) v.push_back(f.payload);
        return v;
    }
    // Accepts the library's dial on a test listener.
    bool accept_into(BcListener &l, BcPeer &p, int ms) {
        return wait_for(
            [&] {
                int fd = l.accept();
                if (fd < 0) return false;
                p.adopt(fd);
                return true;
            },
            ms);
    }
    // A link dialled to a listener of the test (l, accepted into srv) and swapped to serve its
    // peer, as connect's cloud link is; NULL when it does not come up.
    ns_rpc *swapped_link(BcListener &l, BcPeer &srv, uint32_t timeout) {
        std::string path = dir.file("cloud.us");
        if (!l.listen_unix(path)) return nullptr;
        ns_rpc *link = ns_rpc_bnry_unix_connect(path.c_str(), timeout, owner_cb, &owner);
        if (!link) return nullptr;
        ns_rpc_swap_server_to_client(link);
        if (!accept_into(l, srv, 2000)) return nullptr;
        return wait_for([&] { return owner.connected == link; }, 2000, {&srv}) ? link : nullptr;
    }
};

std::string req_text(const std::string &id, const std::string &method, const std::string &params = "") {
    std::string s = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"";
    if (!params.empty()) s += R"(,"params":)" + params;
    return s + "}";
}

// ---- BNRY ----------------------------------------------------------------------------------

TEST_F(RpcWire, BnryUnixListenerAnswersAnIndependentClient) {
    std::string path = dir.file("svc.us");
    ASSERT_TRUE(ns_rpc_bnry_unix_listen(path.c_str(), owner_cb, &owner));
    BcPeer c;
    ASSERT_TRUE(c.connect_unix(path));
    ASSERT_TRUE(wait_for([&] { return owner.connected != nullptr; }, 2000, {&c}));
    ns_rpc *peer = owner.connected;
    EXPECT_EQ(peer->flags & ~NS_RPC_FLAG_CLOSE,
              NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_BNRY | NS_RPC_FLAG_UNIX);
    EXPECT_STREQ(peer->path, path.c_str());
    EXPECT_EQ(ns_rpc_get_connection(peer->id), peer);
    EXPECT_FALSE(ns_rpc_get_cookie(peer, "passhash").has_value());
    EXPECT_EQ(ns_rpc_get_remote_ip(peer), nullptr);
    EXPECT_EQ(ns_rpc_get_header(peer, "Host"), nullptr);

    std::string long_id = "\\\"" + std::string(296, 'q') + "\\\"";  // quotes and 300 characters
    c.queue(bc_data_frame(req_text("5", "t")));
    c.queue(bc_data_frame(R"({"jsonrpc":"1.0","id":"1","method":"t"})"));
    c.queue(bc_data_frame(R"({"id":"1","method":"t"})"));
    c.queue(bc_data_frame("[" + req_text("\"a\"", "t") + "," + req_text("\"b\"", "nope") + "]"));
    c.queue(bc_data_frame(R"({"jsonrpc":"2.0","method":"t"})"));
    c.queue(bc_data_frame(req_text("\"h\"", "hold", "[1,2]")));
    c.queue(bc_data_frame(req_text("\"h\"", "echo")));                      // duplicate
    c.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":"h","result":true})"));  // its own id
    c.queue(bc_data_frame(req_text("\"" + long_id + "\"", "echo", R"({"k":"v"})")));
    ASSERT_TRUE(wait_for([&] { return c.count_data() >= 5 && held.size() == 1; }, 2000, {&c}));
    ASSERT_TRUE(ns_rpc_req_alive(held[0]));
    ns_rpc_response_back_result(held[0], held[0]->params);
    ASSERT_TRUE(wait_for([&] { return c.count_data() >= 6; }, 2000, {&c}));
    spin(30, {&c});
    EXPECT_EQ(payloads(c),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"5","result":true})",
                  R"({"jsonrpc":"2.0","id":"a","result":true})",
                  R"({"jsonrpc":"2.0","id":"b","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"nope"}})",
                  R"({"jsonrpc":"2.0","id":"h","error":{"code":2454,"message":"NS_RPC_ERROR_REQUEST"}})",
                  R"({"jsonrpc":"2.0","id":")" + long_id + R"(","result":{"k":"v"}})",
                  R"({"jsonrpc":"2.0","id":"h","result":[1,2]})",
              }));
    EXPECT_EQ(peer->queue_count, 0);
    // Text that is not JSON fails the connection; no answer.
    c.queue(bc_data_frame("{oops"));
    ASSERT_TRUE(wait_for([&] { return c.eof; }, 2000, {&c}));
    EXPECT_EQ(c.count_data(), 6);
    ASSERT_TRUE(wait_for([&] { return owner.count(NS_RPC_EV_DELETE) == 1; }, 2000));
    EXPECT_EQ(owner.count(NS_RPC_EV_DISCONNECTED), 1);
}

TEST_F(RpcWire, BnryTcpListener) {
    uint16_t port = raw_free_port();
    ASSERT_TRUE(ns_rpc_bnry_tcp_listen(port, 0, owner_cb, &owner));
    BcPeer c;
    ASSERT_TRUE(c.connect_tcp(port));
    ASSERT_TRUE(wait_for([&] { return owner.connected != nullptr; }, 2000, {&c}));
    ns_rpc *peer = owner.connected;
    EXPECT_TRUE(peer->flags & NS_RPC_FLAG_TCP);
    EXPECT_TRUE(peer->flags & NS_RPC_FLAG_CLIENT);
    EXPECT_EQ(peer->port, port);
    EXPECT_STREQ(ns_rpc_get_remote_ip(peer), "127.0.0.1");
    c.queue(bc_data_frame(req_text("1", "echo", "[\"x\"]")));
    ASSERT_TRUE(wait_for([&] { return c.count_data() == 1; }, 2000, {&c}));
    EXPECT_EQ(payloads(c)[0], R"({"jsonrpc":"2.0","id":"1","result":["x"]})");
}

TEST_F(RpcWire, BnryDialledLinkRequestsTimeoutsAndReconnects) {
    std::string path = dir.file("far.us");
    BcListener l;
    ASSERT_TRUE(l.listen_unix(path));
    ns_rpc *link = ns_rpc_bnry_unix_connect(path.c_str(), 300, owner_cb, &owner);
    ASSERT_TRUE(link);
    EXPECT_EQ(owner.last, link);
    EXPECT_TRUE(link->flags & NS_RPC_FLAG_SERVER);
    EXPECT_FALSE(link->flags & NS_RPC_FLAG_CONNECTED);
    BcPeer far;
    ASSERT_TRUE(accept_into(l, far, 2000));
    ASSERT_TRUE(wait_for([&] { return owner.connected == link; }, 2000, {&far}));
    EXPECT_FALSE(ns_rpc_get_cookie(link, "x").has_value());

    Got &a = gots["a"], &slow = gots["slow"];
    ASSERT_EQ(ns_rpc_request(link, "a", "[1]", -1, got_cb, nullptr), 0);
    ASSERT_EQ(ns_rpc_request(link, "slow", nullptr, 0, got_cb, nullptr), 0);
    ASSERT_TRUE(wait_for([&] { return far.count_data() == 2; }, 2000, {&far}));
    EXPECT_EQ(payloads(far),
              (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"1","method":"a","params":[1]})",
                                        R"({"jsonrpc":"2.0","id":"2","method":"slow"})"}));
    far.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":"1","result":{"v":1}})"));
    ASSERT_TRUE(wait_for([&] { return a.calls == 1; }, 2000, {&far}));
    EXPECT_EQ(a.result, R"({"v":1})");
    // Unanswered: 2451 after the link's timeout; the late answer finds nothing.
    int64_t t0 = bc_now_ms();
    ASSERT_TRUE(wait_pinged([&] { return slow.calls == 1; }, 3000, far, {&far}));
    EXPECT_GE(bc_now_ms() - t0, 200);
    EXPECT_EQ(slow.error, R"({"code":2451,"message":"NS_RPC_ERROR_TIMEOUT"})");
    far.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":"2","result":1})"));
    spin(30, {&far});
    EXPECT_EQ(slow.calls, 1);
    EXPECT_EQ(a.calls, 1);

    // A request from the server side: reported, not dispatched, refused.
    far.queue(bc_data_frame(req_text("\"x\"", "t")));
    ASSERT_TRUE(wait_for([&] { return far.count_data() == 3; }, 2000, {&far}));
    EXPECT_EQ(owner.requests, std::vector<std::string>{"x"});
    EXPECT_EQ(payloads(far)[2],
              R"({"jsonrpc":"2.0","id":"x","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"t"}})");

    // The link drops: pending requests fail with 2450 at once; one made while down fails at the
    // next pass and is never sent.
    Got &pend = gots["pend"], &down = gots["down"];
    ns_rpc_request(link, "pend", nullptr, 0, got_cb, nullptr);
    ASSERT_TRUE(wait_for([&] { return far.count_data() == 4; }, 2000, {&far}));
    far.close();
    ASSERT_TRUE(wait_for([&] { return owner.count(NS_RPC_EV_DISCONNECTED) == 1; }, 2000));
    EXPECT_EQ(pend.calls, 1);
    EXPECT_EQ(pend.error, R"({"code":2450,"message":"NS_RPC_ERROR_DISCONNECTED"})");
    ns_rpc_request(link, "down", nullptr, 0, got_cb, nullptr);
    EXPECT_EQ(down.calls, 0);
    ASSERT_TRUE(wait_for([&] { return down.calls == 1; }, 2000));
    EXPECT_EQ(down.error, R"({"code":2450,"message":"NS_RPC_ERROR_DISCONNECTED"})");

    // Redialled: the same peer, ids continue.
    BcPeer far2;
    ASSERT_TRUE(accept_into(l, far2, 3000));
    ASSERT_TRUE(wait_for([&] { return owner.count(NS_RPC_EV_CONNECTED) == 2; }, 2000, {&far2}));
    EXPECT_EQ(owner.connected, link);
    EXPECT_EQ(link->connects, 2u);
    ns_rpc_request(link, "a", nullptr, 0, got_cb, nullptr);
    ASSERT_TRUE(wait_for([&] { return far2.count_data() == 1; }, 2000, {&far2}));
    EXPECT_EQ(payloads(far2)[0], R"({"jsonrpc":"2.0","id":"5","method":"a"})");
    EXPECT_EQ(owner.count(NS_RPC_EV_CREATE), 1);
}

TEST_F(RpcWire, SwappedLinkDropsIncomingRequestsWithItsConnection) {
    BcListener l;
    BcPeer srv;
    ns_rpc *link = swapped_link(l, srv, 200);
    ASSERT_TRUE(link);
    srv.queue(bc_data_frame(req_text("\"1\"", "t")));
    srv.queue(bc_data_frame(req_text("\"2\"", "hold")));
    ASSERT_TRUE(wait_for([&] { return srv.count_data() == 1 && held.size() == 1; }, 2000, {&srv}));
    EXPECT_EQ(payloads(srv)[0], R"({"jsonrpc":"2.0","id":"1","result":true})");
    srv.close();
    ASSERT_TRUE(wait_for([&] { return owner.count(NS_RPC_EV_DISCONNECTED) == 1; }, 2000));
    EXPECT_FALSE(ns_rpc_req_alive(held[0]));
    BcPeer srv2;
    ASSERT_TRUE(accept_into(l, srv2, 3000));
    ASSERT_TRUE(wait_for([&] { return owner.count(NS_RPC_EV_CONNECTED) == 2; }, 2000, {&srv2}));
    ns_rpc_response_true(held[0]);                      // from before the drop: must not reach the new connection
    srv2.queue(bc_data_frame(req_text("\"2\"", "t")));  // the id is free again
    ASSERT_TRUE(wait_for([&] { return srv2.count_data() == 1; }, 2000, {&srv2}));
    spin(30, {&srv2});
    EXPECT_EQ(payloads(srv2), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"2","result":true})"});
}

// Once swapped, what the dialled link reads are its peer's requests: a peer that does not read
// their answers is paused as an accepted one is, and then gets every answer in order.
TEST_F(RpcWire, SwappedLinkWhosePeerDoesNotReadIsPaused) {
    size_t saved = ns_param_out_limit;
    ns_param_out_limit = 16 * 1024;
    BcListener l;
    BcPeer srv;
    ns_rpc *link = swapped_link(l, srv, 10000);
    ASSERT_TRUE(link);
    ns_connection *nc = ns_rpc_get_nc(link);
    int small = 4096;
    setsockopt(nc->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(srv.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const int calls = 3000;
    std::string bytes;
    for (int i = 1; i <= calls; i++) bytes += bc_data_frame(req_text("\"" + std::to_string(i) + "\"", "t"));
    size_t off = 0;
    auto give = [&] {
        ssize_t n = off < bytes.size() ? send(srv.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL) : 0;
        if (n > 0) off += (size_t)n;
    };
    EXPECT_TRUE(wait_for(
        [&] {
            give();
            return nc->out_paused != 0;
        },
        5000));
    spin(100);
    give();
    EXPECT_LT(off, bytes.size()) << "the link read on";
    // The peer reads: every answer, in order.
    ASSERT_TRUE(wait_for(
        [&] {
            give();
            return srv.count_data() >= calls;
        },
        20000, {&srv}));
    std::vector<BcFrame> got = srv.data_frames();
    for (int i = 0; i < calls; i++)
        ASSERT_EQ(got[(size_t)i].payload, R"({"jsonrpc":"2.0","id":")" + std::to_string(i + 1) + R"(","result":true})");
    ns_param_out_limit = saved;
}

// ---- forwarding through a middle peer ------------------------------------------------------

TEST_F(RpcWire, ForwardingToFarSlowAndDeadPeers) {
    std::string mid_path = dir.file("mid.us"), far_path = dir.file("far.us"), dead_path = dir.file("dead.us");
    BcListener fl;
    ASSERT_TRUE(fl.listen_unix(far_path));
    far_link = ns_rpc_bnry_unix_connect(far_path.c_str(), 300, owner_cb, &link_owner);
    dead_link = ns_rpc_bnry_unix_connect(dead_path.c_str(), 300, nullptr, nullptr);
    ASSERT_TRUE(far_link && dead_link);
    ASSERT_TRUE(ns_rpc_bnry_unix_listen(mid_path.c_str(), owner_cb, &mid_owner));
    BcPeer far;
    ASSERT_TRUE(accept_into(fl, far, 2000));
    ASSERT_TRUE(wait_for([&] { return link_owner.connected == far_link; }, 2000, {&far}));
    BcPeer client;
    ASSERT_TRUE(client.connect_unix(mid_path));
    ASSERT_TRUE(wait_for([&] { return mid_owner.connected != nullptr; }, 2000, {&client}));

    // Answered by the far peer: its error object, under the client's id.
    client.queue(bc_data_frame(req_text("\"c1\"", "far", R"({"a":[1, 2]})")));
    ASSERT_TRUE(wait_for([&] { return far.count_data() == 1; }, 2000, {&client, &far}));
    EXPECT_EQ(payloads(far)[0], R"({"jsonrpc":"2.0","id":"1","method":"far","params":{"a":[1,2]}})");
    far.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":"1","error":{"code":-32601,"message":"Method not found"}})"));
    ASSERT_TRUE(wait_for([&] { return client.count_data() == 1; }, 2000, {&client, &far}));
    EXPECT_EQ(payloads(client)[0],
              R"({"jsonrpc":"2.0","id":"c1","error":{"code":-32601,"message":"Method not found"}})");

    // Slow far peer: 2451 after the link's timeout; its late answer goes nowhere. The peer pings
    // meanwhile, else the link, silent as long as the request waits, could drop first.
    client.queue(bc_data_frame(req_text("\"c2\"", "far")));
    ASSERT_TRUE(wait_pinged([&] { return client.count_data() == 2; }, 3000, far, {&client, &far}));
    EXPECT_EQ(payloads(client)[1],
              R"({"jsonrpc":"2.0","id":"c2","error":{"code":2451,"message":"NS_RPC_ERROR_TIMEOUT"}})");
    far.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":"2","result":"late"})"));

    // Dead far peer: 2450 at the next pass.
    client.queue(bc_data_frame(req_text("\"c3\"", "dead")));
    ASSERT_TRUE(wait_for([&] { return client.count_data() == 3; }, 2000, {&client, &far}));
    EXPECT_EQ(payloads(client)[2],
              R"({"jsonrpc":"2.0","id":"c3","error":{"code":2450,"message":"NS_RPC_ERROR_DISCONNECTED"}})");

    // A result travels unchanged in content.
    client.queue(bc_data_frame(req_text("\"c4\"", "far", "[true]")));
    ASSERT_TRUE(wait_for([&] { return far.count_data() == 3; }, 2000, {&client, &far}));
    far.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":"3","result":{"x" : [ 1 ,{"y":null}]}})"));
    ASSERT_TRUE(wait_for([&] { return client.count_data() == 4; }, 2000, {&client, &far}));
    EXPECT_EQ(payloads(client)[3], R"({"jsonrpc":"2.0","id":"c4","result":{"x":[1,{"y":null}]}})");

    // The requester closes before the far peer answers: the answer is taken and dropped.
    client.queue(bc_data_frame(req_text("\"c5\"", "far")));
    ASSERT_TRUE(wait_for([&] { return far.count_data() == 4; }, 2000, {&client, &far}));
    client.close();
    ASSERT_TRUE(wait_for([&] { return mid_owner.count(NS_RPC_EV_DELETE) == 1; }, 2000, {&far}));
    far.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":"4","result":1})"));
    ASSERT_TRUE(wait_for([&] { return far_link->queue_count == 0; }, 2000, {&far}));
    EXPECT_EQ(far_link->queue_count, 0);
}

// ---- WebSocket -----------------------------------------------------------------------------

WsPeer ws_client(uint16_t port, int rcvbuf = 0) {
    WsPeer p(raw_tcp_connect(port, nullptr, rcvbuf));
    p.pump = [] { ns_poll(); };
    return p;
}

TEST_F(RpcWire, WebSocketListenerWithCookiesAndHeaders) {
    uint16_t port = raw_free_port();
    ASSERT_TRUE(ns_rpc_ws_listen(port, 0, owner_cb, &owner));
    WsPeer p = ws_client(port);
    ASSERT_TRUE(p.fd);
    WsHead h;
    ASSERT_TRUE(
        ws_client_handshake(&p, "/rpc", ws_sample_key, {"Cookie: a=1; passhash=abc%20d", "X-Thing: yes"}, &h, 2000));
    EXPECT_EQ(h.status, 101);
    ASSERT_TRUE(owner.connected);
    ns_rpc *peer = owner.connected;
    EXPECT_EQ(peer->flags & ~NS_RPC_FLAG_CLOSE,
              NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_WS | NS_RPC_FLAG_TCP);
    EXPECT_EQ(peer->port, port);
    EXPECT_EQ(ns_rpc_get_cookie(peer, "passhash"), std::optional<std::string>("abc d"));
    EXPECT_FALSE(ns_rpc_get_cookie(peer, "none").has_value());
    EXPECT_STREQ(ns_rpc_get_header(peer, "X-Thing"), "yes");
    ASSERT_TRUE(p.send(kText, req_text("7", "echo", R"({"a":"\u00e9"})")));
    ASSERT_TRUE(p.send(kText, "[" + req_text("1", "t") + "," + req_text("2", "api") + "]"));
    WsFrame f;
    ASSERT_TRUE(p.read_data_frame(&f, 2000));
    EXPECT_EQ(f.opcode, kText);
    EXPECT_FALSE(f.masked);
    EXPECT_EQ(f.payload, "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":{\"a\":\"\xc3\xa9\"}}");
    ASSERT_TRUE(p.read_data_frame(&f, 2000));
    EXPECT_EQ(f.payload, R"({"jsonrpc":"2.0","id":"1","result":true})");
    ASSERT_TRUE(p.read_data_frame(&f, 2000));
    EXPECT_EQ(f.payload,
              R"({"jsonrpc":"2.0","id":"2","result":{"request_methods":{"api":[],"t":[],"hold":[],)"
              R"("echo":[],"far":[],"dead":[]}}})");
    // Not JSON: the connection fails, nothing is answered.
    ASSERT_TRUE(p.send(kText, "{not json"));
    EXPECT_TRUE(p.wait_closed(2000));
    ASSERT_TRUE(wait_for([&] { return owner.count(NS_RPC_EV_DELETE) == 1; }, 2000));

    // Plain HTTP on a listener of our own is refused.
    RawFd plain(raw_tcp_connect(port));
    ASSERT_TRUE(raw_write_all(plain.fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(wait_for(
        [&] {
            got += raw_read_n(plain.fd, 1, 1);
            return got.find("\r\n\r\n") != std::string::npos;
        },
        2000));
    EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 400 Bad Request");
}

// A message that carries no JSON-RPC ends its WebSocket with a close frame that says why: 1003
// for a binary message that is no JSON, 1008 for such a text, the empty one too (its UTF-8 is
// fine, so not 1007). The answer to the call before it comes first, the call behind it is not
// taken; the client, with a small receive buffer, reads only once the service has closed, and
// sees the orderly end. A call in a binary message is taken as one in a text message.
TEST_F(RpcWire, WebSocketMessageThatCarriesNoCallGetsItsCloseCode) {
    uint16_t port = raw_free_port();
    ASSERT_TRUE(ns_rpc_ws_listen(port, 0, owner_cb, &owner));
    const struct {
        const char *name;
        uint8_t opcode;
        std::string payload;
        unsigned code;
    } cases[] = {
        {"an empty text", kText, "", 1008},
        {"a text that is no JSON", kText, "{not json", 1008},
        {"a binary message that is no JSON", 2, std::string("\x01\x02junk", 6), 1003},
    };
    {
        SCOPED_TRACE("a call in a binary message");
        WsPeer p = ws_client(port);
        WsHead h;
        ASSERT_TRUE(ws_client_handshake(&p, "/", ws_sample_key, {}, &h, 2000));
        ASSERT_TRUE(p.write(ws_frame(2, req_text("b", "t"))));
        WsFrame f;
        ASSERT_TRUE(p.read_frame(&f, 2000));
        EXPECT_EQ(f.payload, R"({"jsonrpc":"2.0","id":"b","result":true})");
    }
    for (const auto &tc : cases)
        [&] {
            SCOPED_TRACE(tc.name);
            int deleted = owner.count(NS_RPC_EV_DELETE);
            WsPeer p = ws_client(port, 4096);
            WsHead h;
            ASSERT_TRUE(ws_client_handshake(&p, "/", ws_sample_key, {}, &h, 2000));
            ASSERT_EQ(h.status, 101);
            ASSERT_TRUE(p.write(ws_frame(kText, req_text("1", "t")) + ws_frame(tc.opcode, tc.payload) +
                                ws_frame(kText, req_text("3", "t"))));
            ASSERT_TRUE(wait_for([&] { return owner.count(NS_RPC_EV_DELETE) > deleted; }, 3000))
                << "the service closes";
            int end = -1;
            std::string got = p.buf + raw_read_to_end(p.fd.fd, 3000, &end, [] { ns_poll(); });
            WsFrame f;
            ASSERT_EQ(ws_decode_frame(&got, &f), 1);
            EXPECT_EQ(f.payload, R"({"jsonrpc":"2.0","id":"1","result":true})");
            ASSERT_EQ(ws_decode_frame(&got, &f), 1);
            EXPECT_EQ(f.opcode, 8);
            EXPECT_EQ(testing::PrintToString(f.payload),
                      testing::PrintToString(std::string{(char)(tc.code >> 8), (char)tc.code}));
            EXPECT_EQ(got.size(), 0u) << "nothing after the close frame";
            EXPECT_EQ(end, 0) << "the orderly end, not a reset";
        }();
}

TEST_F(RpcWire, WebSocketListenerInFrontOfAnHttpListener) {
    uint16_t port = raw_free_port();
    ASSERT_TRUE(ns_http_listen(port, 0, http_cb, &http));
    ASSERT_TRUE(ns_rpc_ws_listen(port, 0, owner_cb, &owner));
    // Plain HTTP reaches the program's callback.
    RawFd plain(raw_tcp_connect(port));
    ASSERT_TRUE(raw_write_all(plain.fd, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(wait_for([&] { return http.requests == 1; }, 2000));
    std::string got;
    ASSERT_TRUE(wait_for(
        [&] {
            got += raw_read_n(plain.fd, 1, 1);
            return got.size() >= 5 && got.substr(got.size() - 5) == "plain";
        },
        2000));
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    // An upgrade becomes an RPC peer once the callback saw its WebSocket-created event.
    http.events.clear();
    WsPeer p = ws_client(port);
    WsHead h;
    ASSERT_TRUE(ws_client_handshake(&p, "/", ws_sample_key, {}, &h, 2000));
    EXPECT_EQ(h.status, 101);
    ASSERT_TRUE(owner.connected);
    EXPECT_EQ(http.events, (std::vector<int>{NS_HTTP_EV_CREATED, NS_HTTP_EV_CONNECTED, NS_HTTP_EV_WS_CREATED}));
    ASSERT_TRUE(p.send(kText, req_text("1", "t")));
    WsFrame f;
    ASSERT_TRUE(p.read_data_frame(&f, 2000));
    EXPECT_EQ(f.payload, R"({"jsonrpc":"2.0","id":"1","result":true})");
    EXPECT_EQ(http.events.size(), 3u);
    EXPECT_EQ(http.requests, 1);
}

TEST_F(RpcWire, WebSocketDialledLink) {
    RawFd l(raw_tcp_listen(0));
    ASSERT_TRUE(l);
    uint16_t port = raw_local_port(l.fd);
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/link";
    ns_rpc *link = ns_rpc_ws_connect(url.c_str(), 0, 1000, owner_cb, &owner);
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->flags & NS_RPC_FLAG_SERVER);
    EXPECT_TRUE(link->flags & NS_RPC_FLAG_WS);
    int fd = -1;
    ASSERT_TRUE(wait_for([&] { return (fd = raw_accept(l.fd, 1)) >= 0; }, 2000));
    WsPeer srv(fd);
    srv.pump = [] { ns_poll(); };
    WsHead h;
    ASSERT_TRUE(srv.read_head(&h, 2000));
    EXPECT_EQ(h.target, "/link");
    const std::string *key = h.get("Sec-WebSocket-Key");
    ASSERT_TRUE(key);
    ASSERT_TRUE(srv.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " +
                          ws_accept_for(*key) + "\r\n\r\n"));
    ASSERT_TRUE(wait_for([&] { return owner.connected == link; }, 2000));
    EXPECT_FALSE(ns_rpc_get_cookie(link, "a").has_value());
    EXPECT_EQ(link->port, port);
    Got &a = gots["a"];
    ASSERT_EQ(ns_rpc_request(link, "a", R"({"q":1})", -1, got_cb, nullptr), 0);
    WsFrame f;
    ASSERT_TRUE(srv.read_data_frame(&f, 2000));
    EXPECT_EQ(f.payload, R"({"jsonrpc":"2.0","id":"1","method":"a","params":{"q":1}})");
    ASSERT_TRUE(srv.write(ws_frame(kText, R"({"jsonrpc":"2.0","id":"1","result":[2]})", true, false)));
    ASSERT_TRUE(wait_for([&] { return a.calls == 1; }, 2000));
    EXPECT_EQ(a.result, "[2]");
    // A request from the server we dialled is refused, not dispatched.
    ASSERT_TRUE(srv.write(ws_frame(kText, req_text("\"s\"", "t"), true, false)));
    ASSERT_TRUE(srv.read_data_frame(&f, 2000));
    EXPECT_EQ(f.payload,
              R"({"jsonrpc":"2.0","id":"s","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"t"}})");
    EXPECT_EQ(owner.requests, std::vector<std::string>{"s"});
}

// Many frames in one read, with control frames between them: every answer comes, in order, and
// what the transports answer themselves keeps its place.
TEST_F(RpcWire, PipelinedFramesWithControlFramesBetween) {
    std::string path = dir.file("pipe.us");
    ASSERT_TRUE(ns_rpc_bnry_unix_listen(path.c_str(), owner_cb, &owner));
    BcPeer c;
    ASSERT_TRUE(c.connect_unix(path));
    ASSERT_TRUE(wait_for([&] { return owner.connected != nullptr; }, 2000, {&c}));
    std::string burst;
    for (int i = 0; i < 40; i++) {
        burst += bc_data_frame(req_text(std::to_string(i), "echo", "[" + std::to_string(i) + "]"));
        if (i == 10) burst += bc_ping_frame();
        if (i == 20) burst += bc_command_frame(5, 1);
    }
    c.queue(burst);
    ASSERT_TRUE(wait_for([&] { return c.count_data() == 40 && c.count_pings() == 1; }, 3000, {&c}));
    int pos = 0, ping_after = -1;
    for (auto &f : c.frames) {
        if (f.is_ping()) {
            ping_after = pos;
            continue;
        }
        EXPECT_EQ(f.payload,
                  R"({"jsonrpc":"2.0","id":")" + std::to_string(pos) + R"(","result":[)" + std::to_string(pos) + "]}");
        pos++;
    }
    EXPECT_EQ(ping_after, 11);

    uint16_t port = raw_free_port();
    ASSERT_TRUE(ns_rpc_ws_listen(port, 0, owner_cb, &owner));
    WsPeer p = ws_client(port);
    WsHead h;
    ASSERT_TRUE(ws_client_handshake(&p, "/", ws_sample_key, {}, &h, 2000));
    std::string wire;
    for (int i = 0; i < 6; i++)
        wire += ws_frame(kText, req_text(std::to_string(i), "echo", "[" + std::to_string(i) + "]"));
    wire += ws_frame(9, "{ping}");  // native ping that looks like JSON
    wire += ws_frame(kText, req_text("6", "t"));
    wire += ws_frame(kText, "PING");  // soft ping
    std::string split = req_text("7", "echo", "[7]");
    wire += ws_frame(kText, split.substr(0, 10), false);
    wire += ws_frame(0, split.substr(10), true);  // continuation with FIN
    wire += ws_frame(kText, req_text("8", "t"));
    ASSERT_TRUE(p.write(wire));
    std::vector<std::string> got;
    int pongs = 0;
    while (got.size() < 10) {
        WsFrame f;
        ASSERT_TRUE(p.read_frame(&f, 2000)) << got.size();
        if (f.opcode == 10) {
            pongs++;
            got.push_back("(pong)");
        } else {
            got.push_back(f.payload);
        }
    }
    std::vector<std::string> want;
    for (int i = 0; i < 6; i++)
        want.push_back(R"({"jsonrpc":"2.0","id":")" + std::to_string(i) + R"(","result":[)" + std::to_string(i) + "]}");
    want.push_back("(pong)");
    want.push_back(R"({"jsonrpc":"2.0","id":"6","result":true})");
    want.push_back("PONG");
    want.push_back(R"({"jsonrpc":"2.0","id":"7","result":[7]})");
    EXPECT_EQ(got, want);
    WsFrame last;
    ASSERT_TRUE(p.read_data_frame(&last, 2000));
    EXPECT_EQ(last.payload, R"({"jsonrpc":"2.0","id":"8","result":true})");
    EXPECT_EQ(pongs, 1);
}

// Answers to requests that arrived in one read leave together, and the connection is never
// marked as connecting meanwhile (the transports queue them; the RPC layer writes them at the end).
uint32_t g_write_conn = 0;
int g_writes = 0;
bool g_saw_connecting = false;
void count_writes(ns_connection *c, const char *, size_t) { g_writes += c->id == g_write_conn; }
int state_handler(ns_rpc_req *req) {
    ns_connection *c = ns_rpc_get_nc(req->rpc);
    ns_rpc_response_true(req);  // queued: the next frame is already in
    g_saw_connecting |= c && (c->state & NS_STATE_CONNECTING);
    return 0;
}

TEST_F(RpcWire, AnswersToOneReadLeaveInOneWriteWithoutTouchingTheConnectionState) {
    ns_rpc_api_request("state", state_handler, nullptr, nullptr, nullptr);
    auto saved = ns_on_send;
    ns_on_send = count_writes;
    g_saw_connecting = false;
    const int n = 20;
    auto want = [&](int i) { return R"({"jsonrpc":"2.0","id":")" + std::to_string(i) + R"(","result":true})"; };

    std::string path = dir.file("one.us");
    ASSERT_TRUE(ns_rpc_bnry_unix_listen(path.c_str(), owner_cb, &owner));
    BcPeer c;
    ASSERT_TRUE(c.connect_unix(path));
    ASSERT_TRUE(wait_for([&] { return owner.connected != nullptr; }, 2000, {&c}));
    g_write_conn = owner.connected->id;
    g_writes = 0;
    std::string burst;
    for (int i = 0; i < n; i++) burst += bc_data_frame(req_text(std::to_string(i), "state"));
    c.queue(burst);
    ASSERT_TRUE(wait_for([&] { return c.count_data() == n; }, 3000, {&c}));
    for (int i = 0; i < n; i++) EXPECT_EQ(payloads(c)[i], want(i));
    // One write; two at most should the kernel hand the burst over in two reads.
    EXPECT_LE(g_writes, 2);

    uint16_t port = raw_free_port();
    ASSERT_TRUE(ns_rpc_ws_listen(port, 0, owner_cb, &owner));
    WsPeer p = ws_client(port);
    WsHead h;
    owner.connected = nullptr;
    ASSERT_TRUE(ws_client_handshake(&p, "/", ws_sample_key, {}, &h, 2000));
    ASSERT_TRUE(wait_for([&] { return owner.connected != nullptr; }, 2000));
    g_write_conn = owner.connected->id;
    g_writes = 0;
    std::string wire;
    for (int i = 0; i < n; i++) wire += ws_frame(kText, req_text(std::to_string(i), "state"));
    ASSERT_TRUE(p.write(wire));
    for (int i = 0; i < n; i++) {
        WsFrame f;
        ASSERT_TRUE(p.read_data_frame(&f, 2000)) << i;
        EXPECT_EQ(f.payload, want(i));
    }
    EXPECT_LE(g_writes, 2);
    EXPECT_FALSE(g_saw_connecting);
    ns_on_send = saved;
}

TEST_F(RpcWire, CloseTakesEffectAtTheNextPass) {
    std::string path = dir.file("c.us");
    ASSERT_TRUE(ns_rpc_bnry_unix_listen(path.c_str(), owner_cb, &owner));
    BcPeer c;
    ASSERT_TRUE(c.connect_unix(path));
    ASSERT_TRUE(wait_for([&] { return owner.connected != nullptr; }, 2000, {&c}));
    ns_rpc_close(owner.connected);
    EXPECT_TRUE(owner.connected->flags & NS_RPC_FLAG_CONNECTED);
    ASSERT_TRUE(wait_for([&] { return c.eof; }, 2000, {&c}));
    ASSERT_TRUE(wait_for([&] { return owner.count(NS_RPC_EV_DELETE) == 1; }, 2000));
}

// ---- what a caller has in flight -----------------------------------------------------------

// A caller's calls relayed by the middle peer to a far peer that the test plays: the far link (its
// time-out given), the middle's listener and the caller, connected.
struct Relay {
    BcListener fl;
    BcPeer far, client;
};

// The call id k of a caller, to the far peer, of exactly len bytes.
std::string call_of(const std::string &id, size_t len) {
    std::string t = req_text("\"" + id + "\"", "far", "\"\"");
    return req_text("\"" + id + "\"", "far", "\"" + std::string(len > t.size() ? len - t.size() : 0, 'p') + "\"");
}

// The ids "c0".."c<n-1>" of a caller's calls and more, sorted.
std::vector<std::string> calls_and(int n, std::vector<std::string> more) {
    for (int k = 0; k < n; k++) more.push_back("c" + std::to_string(k));
    std::sort(more.begin(), more.end());
    return more;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The ids a peer's answers carry, in order.
std::vector<std::string> answered_ids(const BcPeer &p) {
    std::vector<std::string> ids;
    for (const BcFrame &f : p.data_frames()) {
        json_token *t = json_safe(f.payload.c_str(), (int32_t)f.payload.size());
        const char *id = t ? json_param_str(t, "id") : nullptr;
        if (id && !json_param_tok(t, "method")) ids.emplace_back(id);
        json_free(t);
    }
    return ids;
}

class RpcInFlight : public RpcWire {
  protected:
    size_t saved_limit = 0;
    uint32_t saved_timeout = 0;
    const size_t limit = 64 * 1024;
    void SetUp() override {
        RpcWire::SetUp();
        saved_limit = ns_param_out_limit;
        saved_timeout = ns_param_timeout;
        ns_param_out_limit = limit;
    }
    void TearDown() override {
        RpcWire::TearDown();
        ns_param_out_limit = saved_limit;
        ns_param_timeout = saved_timeout;
    }
    bool relay(Relay &r, uint32_t far_timeout) {
        std::string far_path = dir.file("far.us"), mid_path = dir.file("mid.us");
        if (!r.fl.listen_unix(far_path)) return false;
        far_link = ns_rpc_bnry_unix_connect(far_path.c_str(), far_timeout, owner_cb, &link_owner);
        if (!far_link || !ns_rpc_bnry_unix_listen(mid_path.c_str(), owner_cb, &mid_owner)) return false;
        if (!accept_into(r.fl, r.far, 2000)) return false;
        if (!wait_for([&] { return link_owner.connected == far_link; }, 2000, {&r.far})) return false;
        if (!r.client.connect_unix(mid_path)) return false;
        return wait_for([&] { return mid_owner.connected != nullptr; }, 2000, {&r.client});
    }
    // The caller sends calls c<from>.. of len bytes each.
    static void send_calls(Relay &r, int from, int count, size_t len) {
        for (int k = from; k < from + count; k++) r.client.queue(bc_data_frame(call_of("c" + std::to_string(k), len)));
    }
    // The link and the far peer get small socket buffers: the link's output waits in its queue.
    ns_connection *narrow(Relay &r) {
        ns_connection *link = ns_rpc_get_nc(far_link);
        int small = 4096;
        setsockopt(link->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(r.far.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        return link;
    }
    // The far peer answers its first count calls not answered yet (their forwarded ids).
    static void far_answers(Relay &r, int from, int count) {
        for (int i = from; i < from + count; i++)
            r.far.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":")" + std::to_string(i + 1) + R"(","result":1})"));
    }
};

// Each call counts its size and 256 bytes while it waits. Calls up to the bound are all read, and
// a call behind them is answered at once; one more pauses the caller until answers bring its calls
// back to half the bound; then everything is answered, each call once.
TEST_F(RpcInFlight, CallersArePausedPastTheBoundAndReadAgainAtHalf) {
    Relay r;
    ASSERT_TRUE(relay(r, 10000));
    const size_t weight = 1024, text = weight - 256;
    const int at_bound = (int)(limit / weight);
    send_calls(r, 0, at_bound, text);
    r.client.queue(bc_data_frame(req_text("\"t1\"", "t")));
    ASSERT_TRUE(wait_for([&] { return r.far.count_data() == at_bound && r.client.count_data() == 1; }, 5000,
                         {&r.client, &r.far}))
        << r.far.count_data() << " calls at far, " << r.client.count_data() << " answers";
    EXPECT_EQ(answered_ids(r.client), std::vector<std::string>{"t1"});

    // One call more: the call behind it waits while more than half the bound is held.
    send_calls(r, at_bound, 1, text);
    r.client.queue(bc_data_frame(req_text("\"t2\"", "t")));
    ASSERT_TRUE(wait_for([&] { return r.far.count_data() == at_bound + 1; }, 5000, {&r.client, &r.far}));
    spin(100, {&r.client, &r.far});
    EXPECT_EQ(r.client.count_data(), 1) << "read past the bound";
    const int to_half = at_bound + 1 - at_bound / 2;  // answers that bring it to half
    far_answers(r, 0, to_half - 1);
    ASSERT_TRUE(wait_for([&] { return r.client.count_data() == to_half; }, 5000, {&r.client, &r.far}));
    spin(100, {&r.client, &r.far});
    EXPECT_EQ(r.client.count_data(), to_half) << "read again above half the bound";
    far_answers(r, to_half - 1, 1);
    ASSERT_TRUE(wait_for([&] { return r.client.count_data() == to_half + 2; }, 5000, {&r.client, &r.far}));
    EXPECT_EQ(answered_ids(r.client).back(), "t2");
    far_answers(r, to_half, at_bound + 1 - to_half);
    ASSERT_TRUE(wait_for([&] { return r.client.count_data() == at_bound + 3; }, 5000, {&r.client, &r.far}));
    EXPECT_EQ(sorted(answered_ids(r.client)), calls_and(at_bound + 1, {"t1", "t2"}));
}

// Calls time out faster than a slow far peer takes their texts: those still in the link's output
// count for the caller until they leave it, so the link never holds much more than the caller's
// bound, however many calls come; each call is answered once (2451).
TEST_F(RpcInFlight, TextsStillInASlowLinksOutputCountAfterTheirCallsTimedOut) {
    Relay r;
    ASSERT_TRUE(relay(r, 300));
    ns_connection *link = narrow(r);
    const size_t weight = 4096, text = weight - 256;
    const int calls = 100;
    send_calls(r, 0, calls, text);
    // The far peer takes 4 KiB every 50 ms (a tenth of what comes) and pings, answering nothing.
    size_t most = 0, taken = 0;
    int64_t next = 0;
    char buf[4096];
    ASSERT_TRUE(wait_for(
        [&] {
            most = std::max(most, link->out.len - link->out.pos);
            if (bc_now_ms() >= next) {
                next = bc_now_ms() + 50;
                ssize_t n = recv(r.far.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) taken += (size_t)n;
                send(r.far.fd, bc_ping_frame().data(), 8, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            return r.client.count_data() == calls;
        },
        60000, {&r.client}))
        << r.client.count_data() << " answers";
    printf("at most %zu bytes in the link's output (bound %zu); the far peer took %zu\n", most, limit, taken);
    EXPECT_LE(most, limit + limit / 2 + 2 * weight);
    std::vector<std::string> ids = sorted(answered_ids(r.client));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a call answered twice";
    EXPECT_EQ(ids.size(), (size_t)calls);
    for (const BcFrame &f : r.client.data_frames())
        EXPECT_NE(f.payload.find("\"code\":2451"), std::string::npos) << f.payload.substr(0, 120);
}

// A far peer that reads nothing (but pings, so its link looks alive) is dropped once it has
// taken nothing of what waits for it for the link's time-out: its calls fail (2450) and the caller,
// paused for them, is read again and answered.
TEST_F(RpcInFlight, ALinkWhosePeerTakesNothingIsDroppedAndItsCallersGoOn) {
    Relay r;
    ASSERT_TRUE(relay(r, 300));
    narrow(r);
    const int calls = 40;
    send_calls(r, 0, calls, 4096 - 256);
    r.client.queue(bc_data_frame(req_text("\"t\"", "t")));
    int64_t next = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            if (bc_now_ms() >= next) {
                next = bc_now_ms() + 50;
                send(r.far.fd, bc_ping_frame().data(), 8, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            return r.client.count_data() == calls + 1;
        },
        20000, {&r.client}))
        << r.client.count_data() << " answers";
    EXPECT_GE(link_owner.count(NS_RPC_EV_DISCONNECTED), 1);
    EXPECT_EQ(sorted(answered_ids(r.client)), calls_and(calls, {"t"}));
}

// A caller that is not read for the calls of its that the middle peer holds waits for us: it is
// not closed as idle, however long past its own time-out its calls take.
TEST_F(RpcInFlight, ACallerPausedForItsCallsIsNotIdle) {
    ns_param_timeout = 200;  // of the caller's accepted record
    Relay r;
    ASSERT_TRUE(relay(r, 10000));
    const int calls = (int)(limit / 1024) + 4;
    send_calls(r, 0, calls, 1024 - 256);
    ASSERT_TRUE(
        wait_pinged([&] { return r.far.count_data() == (int)(limit / 1024) + 1; }, 5000, r.far, {&r.client, &r.far}));
    spin(300, {&r.client, &r.far});  // more than the caller's time-out and its three passes
    spin(300, {&r.client, &r.far});
    EXPECT_FALSE(r.client.eof) << "closed while it waited for us";
    far_answers(r, 0, calls);
    ASSERT_TRUE(wait_pinged([&] { return r.far.count_data() == calls; }, 5000, r.far, {&r.client, &r.far}));
    far_answers(r, (int)(limit / 1024) + 1, calls - (int)(limit / 1024) - 1);
    ASSERT_TRUE(wait_for([&] { return r.client.count_data() == calls; }, 5000, {&r.client, &r.far}));
    EXPECT_FALSE(r.client.eof);
}

}  // namespace
