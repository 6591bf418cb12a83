// The bound on what a peer may owe of the notifications pushed to it unasked, on real BNRY
// connections over unix sockets and WebSockets over TCP, accepted or dialled (an independent
// framer on the other side, bnry_client.h and ws_client.h): a subscriber that takes too little is
// closed, at once past the hard bound or after a time above the soft one, and gets whole frames,
// then the end (a WebSocket close frame); a subscriber that keeps up, one that takes a burst late,
// one that is slow with its own answers and one that keeps many calls in flight keep everything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "bnry_client.h"
#include "json.h"
#include "ns.h"
#include "ns_rpc.h"
#include "ns_rpc_subs.h"
#include "ns_tls.h"
#include "rawsock.h"
#include "tls_peer.h"
#include "ws_client.h"

namespace {

struct Owner {
    std::vector<int> disconnects;  // the code of each NS_RPC_EV_DISCONNECTED
    int connected = 0;
};
int owner_cb(ns_rpc *, int ev, void *data, void *arg) {
    Owner *o = (Owner *)arg;
    if (ev == NS_RPC_EV_DISCONNECTED) o->disconnects.push_back(data ? *(int *)data : 0);
    if (ev == NS_RPC_EV_CONNECTED) o->connected++;
    return 0;
}

const std::string kPad(1000, 'p');
int big_handler(ns_rpc_req *req) {
    ns_rpc_response_str(req, kPad.c_str(), (int64_t)kPad.size());
    return 0;
}

const std::string kPage(8000, 'q');
int page_handler(ns_rpc_req *req) {
    ns_rpc_response_str(req, kPage.c_str(), (int64_t)kPage.size());
    return 0;
}

std::vector<std::string> rpc_lines;
void on_rpc_log(ns_rpc *, const char *line) { rpc_lines.emplace_back(line); }

class RpcBacklog : public ::testing::Test {
  protected:
    uint32_t saved_interval = 0;
    size_t saved_hard = 0, saved_soft = 0;
    uint32_t saved_time = 0;
    BcTempDir dir;
    Owner owner, link_owner;  // live until ns_rpc_free in TearDown has run
    std::string path;
    int seq = 0;  // data of the last event published

    void SetUp() override {
        saved_interval = ns_param_poll_interval;
        saved_hard = ns_param_unasked_limit;
        saved_soft = ns_param_unasked_soft_limit;
        saved_time = ns_param_unasked_soft_time;
        ns_param_poll_interval = 5;
        ns_param_unasked_limit = 64 * 1024;
        ns_param_unasked_soft_limit = 16 * 1024;
        ns_param_unasked_soft_time = 300;
        rpc_lines.clear();
        ns_rpc_on_log_app = on_rpc_log;
        ns_rpc_init();
        ns_rpc_subs_init();
        ns_rpc_api_request("big", big_handler, nullptr, nullptr, nullptr);
        ns_rpc_api_request("page", page_handler, nullptr, nullptr, nullptr);
        ns_rpc_api_subscription("ev", nullptr, nullptr, nullptr);
        path = dir.file("svc.us");
        ASSERT_NE(ns_rpc_bnry_unix_listen(path.c_str(), owner_cb, &owner), nullptr);
    }
    void TearDown() override {
        ns_rpc_free();
        ns_rpc_on_log_app = nullptr;
        ns_param_poll_interval = saved_interval;
        ns_param_unasked_limit = saved_hard;
        ns_param_unasked_soft_limit = saved_soft;
        ns_param_unasked_soft_time = saved_time;
    }

    // Turns the loop (and pumps the peers that read) until pred holds or ms pass.
    bool wait_for(const std::function<bool()> &pred, int ms, std::vector<BcPeer *> readers = {}) {
        int64_t end = bc_now_ms() + ms;
        do {
            ns_poll();
            for (BcPeer *b : readers) b->pump();
            if (pred()) return true;
        } while (bc_now_ms() < end);
        return false;
    }
    // Connects a peer and subscribes it to "ev" with id; the service's record of it, or NULL.
    ns_connection *subscriber(BcPeer &p, const std::string &id) {
        if (!p.connect_unix(path)) return nullptr;
        size_t before = p.data_frames().size();
        p.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":"s","method":"subscribe","params":{"event":"ev","id":")" + id +
                              "\"}}"));
        if (!wait_for([&] { return p.data_frames().size() > before; }, 5000, {&p})) return nullptr;
        for (ns_rpc_subs *s : ns_rpc_get_subscriptions(0, "ev", id.c_str(), nullptr)) {
            ns_connection *c = ns_rpc_get_nc(s->rpc);
            // A small socket buffer on our side: what the peer does not take stays with us.
            int small = 4096;
            if (c) setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            return c;
        }
        return nullptr;
    }
    // Publishes the next event, of about size bytes, to every subscriber.
    int publish(size_t size = 1000) {
        std::string data = "[" + std::to_string(++seq) + ",\"" + std::string(size, 'e') + "\"]";
        return ns_rpc_subscription_data(nullptr, "ev", data.c_str(), (int32_t)data.size());
    }
    // The numbers of the events among a peer's frames, in the order they came.
    static std::vector<int> events_of(const BcPeer &p) {
        std::vector<int> out;
        for (const BcFrame &f : p.data_frames()) {
            size_t at = f.payload.find("\"data\":[");
            if (f.payload.find("\"method\":\"subscription\"") != std::string::npos && at != std::string::npos)
                out.push_back(atoi(f.payload.c_str() + at + 8));
        }
        return out;
    }
    // 1, 2, ... n.
    static std::vector<int> first(int n) {
        std::vector<int> v;
        for (int i = 1; i <= n; i++) v.push_back(i);
        return v;
    }
    // Reads at most n bytes of what waits for the peer.
    static void take(BcPeer &p, size_t n) {
        std::string buf(n, '\0');
        ssize_t got = recv(p.fd, buf.data(), n, MSG_DONTWAIT);
        if (got > 0) p.in.feed(buf.data(), (size_t)got);
        else if (got == 0) p.eof = true;
        p.in.take(p.frames);
    }
    static size_t owed(const ns_connection *c) { return c->out.len - c->out.pos + c->held; }
};

}  // namespace

// A subscriber that reads nothing is failed once it owes more than the hard bound, long before the
// soft bound's time; it owes no more than the bound and one event meanwhile. What it was sent
// before comes whole and in order, then the end of the connection; a subscriber beside it gets
// every event, and the slow one can subscribe again.
TEST_F(RpcBacklog, HardBoundClosesASubscriberThatTakesNothing) {
    ns_param_unasked_soft_time = 60000;
    BcPeer fast, slow;
    ASSERT_TRUE(subscriber(fast, "f"));
    ns_connection *sc = subscriber(slow, "s");
    ASSERT_TRUE(sc);
    size_t most = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            if (!owner.disconnects.empty()) return true;
            publish();
            if (!ns_is_closed(sc)) most = std::max(most, owed(sc));
            return false;
        },
        20000, {&fast}));
    EXPECT_EQ(owner.disconnects, std::vector<int>{NS_ERROR_OVERFLOW});
    EXPECT_LE(most, ns_param_unasked_limit + 1100);
    EXPECT_GT(most, ns_param_unasked_limit);
    int published = seq;
    EXPECT_TRUE(wait_for([&] { return (int)events_of(fast).size() == published; }, 5000, {&fast}));
    EXPECT_EQ(events_of(fast), first(published));
    EXPECT_FALSE(fast.eof);

    ASSERT_TRUE(wait_for([&] { return slow.eof; }, 5000, {&slow}));
    std::vector<int> got = events_of(slow);
    EXPECT_EQ(got, first((int)got.size())) << "a gap or a reordering";
    EXPECT_LT((int)got.size(), published);
    int refused = 0;
    for (const std::string &l : rpc_lines) refused += l.find("notifications refused") != std::string::npos;
    EXPECT_EQ(refused, 1);

    BcPeer again;
    ASSERT_TRUE(subscriber(again, "s"));
    publish();
    EXPECT_TRUE(wait_for([&] { return events_of(again) == std::vector<int>{seq}; }, 5000, {&again}));
}

// A subscriber that takes a little but falls behind is failed after the soft bound's time, owing
// less than the hard bound.
TEST_F(RpcBacklog, SoftBoundClosesASubscriberThatStaysBehind) {
    BcPeer slow;
    ns_connection *sc = subscriber(slow, "s");
    ASSERT_TRUE(sc);
    int64_t over_since = 0, next = 0;
    size_t most = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            if (!owner.disconnects.empty()) return true;
            if (bc_now_ms() >= next) {  // about 25 KiB a second in, 5 KiB out
                publish();
                take(slow, 200);
                next = bc_now_ms() + 40;
            }
            if (!ns_is_closed(sc)) {
                most = std::max(most, owed(sc));
                if (!over_since && owed(sc) > ns_param_unasked_soft_limit) over_since = bc_now_ms();
            }
            return false;
        },
        20000));
    EXPECT_EQ(owner.disconnects, std::vector<int>{NS_ERROR_OVERFLOW});
    EXPECT_LT(most, ns_param_unasked_limit);
    ASSERT_NE(over_since, 0);
    EXPECT_GE(bc_now_ms() - over_since, (int64_t)ns_param_unasked_soft_time);
    ASSERT_TRUE(wait_for([&] { return slow.eof; }, 5000, {&slow}));
    std::vector<int> got = events_of(slow);
    EXPECT_EQ(got, first((int)got.size()));
}

// Above the soft bound again and again, but each time for less than its time (events keep coming
// while it is above), and below the hard bound: the subscriber stays and gets every event.
TEST_F(RpcBacklog, BurstsThatDrainInTimeAreKept) {
    ns_param_unasked_soft_time = 1000;
    BcPeer slow;
    ns_connection *sc = subscriber(slow, "s");
    ASSERT_TRUE(sc);
    int64_t above = 0;  // time spent above the soft bound, in all
    for (int round = 0; round < 8; round++) {
        for (int i = 0; i < 40; i++) publish();  // 40 KiB: above the soft bound
        ASSERT_GT(owed(sc), ns_param_unasked_soft_limit);
        int64_t from = bc_now_ms(), next = 0;
        wait_for(
            [&] {
                if (bc_now_ms() >= next) {
                    publish();
                    next = bc_now_ms() + 20;
                }
                return bc_now_ms() - from >= 150;
            },
            1000);
        above += bc_now_ms() - from;
        int upto = seq;
        ASSERT_TRUE(wait_for([&] { return (int)events_of(slow).size() == upto; }, 5000, {&slow}));
    }
    EXPECT_GT(above, (int64_t)ns_param_unasked_soft_time);
    EXPECT_TRUE(owner.disconnects.empty());
    EXPECT_EQ(events_of(slow), first(seq));
}

// Answers a peer asked for are paced, never counted as pushed unasked: a subscriber that asks
// for far more than the bounds and reads late gets every answer and every event, in order.
TEST_F(RpcBacklog, AnswersOwedToASlowReaderAreNotCounted) {
    BcPeer p;
    ns_connection *c = subscriber(p, "s");
    ASSERT_TRUE(c);
    const int asks = 400;  // about 400 KB of answers
    std::string requests;
    for (int i = 1; i <= asks; i++)
        requests += bc_data_frame(R"({"jsonrpc":"2.0","id":")" + std::to_string(i) + R"(","method":"big"})");
    size_t off = 0;
    ASSERT_TRUE(wait_for(
        [&] {  // the requests go out; nothing is read
            ssize_t n = off < requests.size()
                ? send(p.fd, requests.data() + off, requests.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT)
                : 0;
            if (n > 0) off += (size_t)n;
            return off == requests.size() && owed(c) > ns_param_unasked_limit;
        },
        10000));
    for (int i = 0; i < 8; i++) publish(100);
    int64_t end = bc_now_ms() + 600;  // twice the soft bound's time, with nothing taken
    wait_for([&] { return bc_now_ms() >= end; }, 1000);
    for (int i = 0; i < 8; i++) publish(100);
    EXPECT_TRUE(owner.disconnects.empty());
    ASSERT_TRUE(wait_for([&] { return events_of(p).size() == 16u; }, 10000, {&p}));
    EXPECT_EQ(events_of(p), first(16));
    int answers = 0;
    for (const BcFrame &f : p.data_frames()) answers += f.payload.find("\"result\":\"ppp") != std::string::npos;
    EXPECT_EQ(answers, asks);
    EXPECT_TRUE(owner.disconnects.empty());
    EXPECT_FALSE(p.eof);
}

// A link we dialled that serves its peer (as the cloud link does) and whose peer takes nothing of
// what it subscribed to is failed the same way, and dials again.
TEST_F(RpcBacklog, ALinkServingASubscriberThatTakesNothingDialsAgain) {
    BcListener l;
    std::string far = dir.file("far.us");
    ASSERT_TRUE(l.listen_unix(far));
    ns_rpc *link = ns_rpc_bnry_unix_connect(far.c_str(), 2000, owner_cb, &link_owner);
    ASSERT_TRUE(link);
    ns_rpc_swap_server_to_client(link);
    BcPeer srv;
    auto accept = [&] {
        return wait_for(
            [&] {
                int fd = l.accept();
                if (fd < 0) return false;
                srv.adopt(fd);
                srv.in = BcDecoder();
                srv.frames.clear();
                return true;
            },
            5000);
    };
    ASSERT_TRUE(accept());
    ASSERT_TRUE(wait_for([&] { return link_owner.connected == 1; }, 5000, {&srv}));
    srv.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":"s","method":"subscribe","params":{"event":"ev"}})"));
    ASSERT_TRUE(wait_for([&] { return srv.count_data() == 1; }, 5000, {&srv}));
    ns_connection *nc = ns_rpc_get_nc(link);
    int small = 4096;
    setsockopt(nc->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_TRUE(wait_for(
        [&] {
            publish();
            return !link_owner.disconnects.empty();
        },
        20000));
    EXPECT_EQ(link_owner.disconnects, std::vector<int>{NS_ERROR_OVERFLOW});
    EXPECT_TRUE(ns_rpc_get_nc(link) == nc && !ns_is_closed(nc)) << "the link is kept";
    ASSERT_TRUE(accept()) << "dialled again";
    ASSERT_TRUE(wait_for([&] { return link_owner.connected == 2; }, 5000, {&srv}));
    // A new start: its peer subscribes again and is served.
    srv.queue(bc_data_frame(R"({"jsonrpc":"2.0","id":"s","method":"subscribe","params":{"event":"ev"}})"));
    ASSERT_TRUE(wait_for([&] { return srv.count_data() == 1; }, 5000, {&srv}));
    publish();
    EXPECT_TRUE(wait_for([&] { return events_of(srv) == std::vector<int>{seq}; }, 5000, {&srv}));
}

// ---- every transport a subscriber comes on -------------------------------------------------

namespace {

// How the test's side reaches the service: BNRY on its unix socket, a WebSocket it accepts (over
// TLS too: `openssl s_client` is the test's TLS side), or a WebSocket link the service dialled
// (the test plays the server, as the cloud does with connect's link; the link is turned round to
// serve it).
enum class Via { bnry, ws, wss, ws_link };

const char *via_name(Via v) {
    return v == Via::bnry ? "bnry" : v == Via::ws ? "ws" : v == Via::wss ? "wss" : "ws_link";
}

// The test's side of one connection: its frames are built and read here, nothing blocks.
struct Wire {
    Via via = Via::bnry;
    RawFd fd;
    std::string out, in;
    std::vector<std::string> texts;  // the data messages received, in order
    std::string last = "end";        // "close <code>" once a WebSocket close frame came
    bool after_close = false;        // a frame came after the close frame
    bool eof = false;
    bool handshake = false;  // WebSocket: the handshake is under way (no frames yet)

    void send(const std::string &text) {
        out += via == Via::bnry ? bc_data_frame(text) : ws_frame(1, text, true, via != Via::ws_link);
    }
    // Writes what is queued, reads at most max bytes, takes the whole frames.
    void pump(size_t max = SIZE_MAX) {
        while (!out.empty()) {
            ssize_t n = ::send(fd.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            out.erase(0, (size_t)n);
        }
        char buf[65536];
        while (max && !eof) {
            ssize_t n = recv(fd.fd, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
            if (n > 0) {
                in.append(buf, (size_t)n);
                max -= (size_t)n;
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                eof = true;
            } else {
                break;
            }
        }
        take();
    }
    void take() {
        if (handshake) return;
        if (via == Via::bnry) {
            BcDecoder d;
            d.buf.swap(in);
            std::vector<BcFrame> frames;
            d.take(frames);
            in.swap(d.buf);
            for (const BcFrame &f : frames)
                if (f.is_data()) texts.push_back(f.payload);
            return;
        }
        WsFrame f;
        while (ws_decode_frame(&in, &f) == 1) {
            if (last != "end") after_close = true;
            if (f.opcode == 1) texts.push_back(f.payload);
            if (f.opcode == 8)
                last = "close " +
                    std::to_string(f.payload.size() >= 2 ? (uint8_t)f.payload[0] << 8 | (uint8_t)f.payload[1] : 0);
        }
    }
    // How the stream ended: "close <code>" or "end" behind whole frames, else "cut".
    std::string ending() const { return in.empty() && !after_close ? last : "cut"; }
    // The numbers of the events received, and the ids of the answers to "page", in order.
    std::vector<int> events() const {
        std::vector<int> v;
        for (const std::string &t : texts) {
            size_t at = t.find("\"data\":[");
            if (t.find("\"method\":\"subscription\"") != std::string::npos && at != std::string::npos)
                v.push_back(atoi(t.c_str() + at + 8));
        }
        return v;
    }
    std::vector<int> pages() const {
        std::vector<int> v;
        for (const std::string &t : texts)
            if (t.find("\"result\":\"qqq") != std::string::npos) v.push_back(atoi(t.c_str() + t.find("\"id\":\"") + 6));
        return v;
    }
};

void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

class ViaFixture : public RpcBacklog {
  protected:
    RawFd listener;  // Via::ws_link: the test's server
    ns_rpc *link = nullptr;
    OsslProc tls;  // Via::wss: the test's TLS side
    const char *saved_cert = ns_param_ssl_cert_file, *saved_key = ns_param_ssl_key_file;

    void SetUp() override {
        ASSERT_EQ(test_pki().error, "");
        ns_param_ssl_cert_file = test_pki().cert.c_str();
        ns_param_ssl_key_file = test_pki().key.c_str();
        ssl_cert_chain_temp = dir.file("ssl_cert_chain_temp.pem");
        RpcBacklog::SetUp();
    }
    void TearDown() override {
        RpcBacklog::TearDown();
        ns_param_ssl_cert_file = saved_cert;
        ns_param_ssl_key_file = saved_key;
    }

    // Connects w by the test's transport and subscribes it to "ev"; the service's record of the
    // connection (with a small socket buffer, so that what the peer does not take stays with the
    // service), or NULL. The test side's receive buffer is 128 KiB: what the kernel holds is
    // bounded, and a window of two segments lets the bytes flow once they are read.
    ns_connection *open(Wire &w) {
        w.via = via();
        const int rcvbuf = 128 * 1024;
        if (w.via == Via::bnry) {
            w.fd.reset(raw_unix_connect(path));
        } else if (w.via == Via::ws || w.via == Via::wss) {
            uint16_t port = raw_free_port();
            if (!ns_rpc_ws_listen(port, w.via == Via::wss, owner_cb, &owner)) return nullptr;
            if (w.via == Via::ws) w.fd.reset(raw_tcp_connect(port, nullptr, rcvbuf));
            else if (ossl_client(&tls, port)) w.fd.reset(tls.fd.release());
            if (w.fd) w.out = ws_upgrade_request("/", ws_sample_key);
        } else {
            listener.reset(raw_tcp_listen(0));
            setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
            std::string url = "ws://127.0.0.1:" + std::to_string(raw_local_port(listener.fd)) + "/";
            link = ns_rpc_ws_connect(url.c_str(), 0, 10000, owner_cb, &link_owner);
            if (!link || !wait_for([&] { return (w.fd.fd = raw_accept(listener.fd, 1)) >= 0; }, 5000)) return nullptr;
        }
        if (!w.fd) return nullptr;
        nonblocking(w.fd.fd);
        if (w.via != Via::bnry) {  // the handshake: ours, or the answer to the service's
            w.handshake = true;
            size_t end = std::string::npos;
            if (!wait_for(
                    [&] {
                        w.pump();
                        return (end = w.in.find("\r\n\r\n")) != std::string::npos;
                    },
                    5000))
                return nullptr;
            WsHead h;
            ws_parse_head(w.in.substr(0, end + 4), &h);
            w.in.erase(0, end + 4);
            w.handshake = false;
            if (w.via == Via::ws_link) {
                const std::string *key = h.get("Sec-WebSocket-Key");
                if (!key) return nullptr;
                w.out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                    ws_accept_for(*key) + "\r\n\r\n";
                if (!wait_for(
                        [&] {
                            w.pump();
                            return link_owner.connected == 1;
                        },
                        5000))
                    return nullptr;
                ns_rpc_swap_server_to_client(link);
            }
        }
        w.send(R"({"jsonrpc":"2.0","id":"s","method":"subscribe","params":{"event":"ev","id":"s"}})");
        if (!wait_for(
                [&] {
                    w.pump();
                    return !w.texts.empty();
                },
                5000))
            return nullptr;
        for (ns_rpc_subs *s : ns_rpc_get_subscriptions(0, "ev", "s", nullptr)) {
            ns_connection *c = ns_rpc_get_nc(s->rpc);
            int small = 4096;
            if (c) setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            return c;
        }
        return nullptr;
    }
    virtual Via via() const = 0;
    std::vector<int> &disconnects() { return via() == Via::ws_link ? link_owner.disconnects : owner.disconnects; }
};

// A peer of each transport, with 80 calls in flight or none.
class RpcBacklogCalls : public ViaFixture, public ::testing::WithParamInterface<std::tuple<Via, int>> {
  protected:
    Via via() const override { return std::get<0>(GetParam()); }
};

class RpcBacklogClose : public ViaFixture, public ::testing::WithParamInterface<Via> {
  protected:
    Via via() const override { return GetParam(); }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Via, RpcBacklogCalls,
                         ::testing::Combine(::testing::Values(Via::bnry, Via::ws, Via::wss, Via::ws_link),
                                            ::testing::Values(80, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<Via, int>> &i) {
                             return std::string(via_name(std::get<0>(i.param))) + "_calls_" +
                                 std::to_string(std::get<1>(i.param));
                         });
INSTANTIATE_TEST_SUITE_P(Via, RpcBacklogClose, ::testing::Values(Via::bnry, Via::ws, Via::wss, Via::ws_link),
                         [](const ::testing::TestParamInfo<Via> &i) { return std::string(via_name(i.param)); });

// A peer that keeps 80 calls in flight, their answers 640 KB, taking about 1.6 MB/s, and gets a
// trickle of events (12 KB/s, of which a few KB wait at any time): no bound is passed however
// many events went out behind answers, and it gets every answer and every event, in order. So
// does the same peer without calls.
TEST_P(RpcBacklogCalls, InFlightWithATrickleOfEventsAreKept) {
    ns_param_unasked_soft_time = 1000;
    const int calls = std::get<1>(GetParam());
    Wire w;
    ns_connection *c = open(w);
    ASSERT_TRUE(c);
    int asked = 0, first_event = seq + 1;
    int64_t until = bc_now_ms() + 4000, next_event = 0, last_read = bc_now_ms();
    size_t most = 0;
    wait_for(
        [&] {
            while (asked - (int)w.pages().size() < calls)
                w.send(R"({"jsonrpc":"2.0","id":")" + std::to_string(++asked) + R"(","method":"page"})");
            int64_t now = bc_now_ms();
            if (now >= next_event) {
                publish(200);
                next_event = now + 20;
            }
            if (now - last_read >= 10) {  // 16 KiB every 10 ms, made up after a pause
                w.pump((size_t)(now - last_read) * 16 * 1024 / 10);
                last_read = now;
            }
            most = std::max(most, ns_unasked_owed(c));
            return now >= until || !disconnects().empty();
        },
        6000);
    ASSERT_TRUE(disconnects().empty()) << "closed, owing at most " << most << " bytes of events";
    EXPECT_LT(most, ns_param_unasked_soft_limit);
    int published = seq;
    ASSERT_TRUE(wait_for(
        [&] {
            w.pump();
            return (int)w.pages().size() == asked && !w.events().empty() && w.events().back() == published;
        },
        10000));
    std::vector<int> events;
    for (int i = first_event; i <= published; i++) events.push_back(i);
    EXPECT_EQ(w.events(), events);
    EXPECT_EQ(w.pages(), first(asked));
    EXPECT_GE(asked, calls * 5) << "answers went out";
    EXPECT_TRUE(disconnects().empty());
}

// A subscriber that takes a quarter of what it is sent (so that the socket takes frames in part)
// is closed at the hard bound. Reading the rest only afterwards, it gets its events in order and
// in whole frames, then the end: a WebSocket close frame with 1013 (try again later: the backlog
// is the server's passing condition, and the client may subscribe again), a BNRY stream its end.
TEST_P(RpcBacklogClose, AtTheBoundASubscriberGetsWholeFramesThenTheClose) {
    ns_param_unasked_soft_time = 60000;
    Wire w;
    ns_connection *c = open(w);
    ASSERT_TRUE(c);
    int first_event = seq + 1;
    size_t most = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            publish();
            if (c->unasked_over) return true;
            most = std::max(most, ns_unasked_owed(c));
            w.pump(256);
            return false;
        },
        20000));
    EXPECT_GT(most, ns_param_unasked_limit);
    EXPECT_LE(most, ns_param_unasked_limit + 1100);
    int published = seq;
    ASSERT_TRUE(wait_for(
        [&] {
            w.pump();
            return w.eof;
        },
        5000));
    EXPECT_EQ(disconnects(), std::vector<int>{NS_ERROR_OVERFLOW});
    std::vector<int> got = w.events(), expect;
    for (int i = first_event; i < first_event + (int)got.size(); i++) expect.push_back(i);
    EXPECT_EQ(got, expect) << "a gap or a reordering";
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), (size_t)(published - first_event + 1));
    EXPECT_EQ(w.ending(), via() == Via::bnry ? "end" : "close 1013");
}
