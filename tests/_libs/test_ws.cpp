// WebSocket over real loopback sockets. The far side of every test is the independent peer of
// ws_client.h (plain sockets, frames encoded from RFC 6455), playing the client against the
// library's server and the server against the library's client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ns.h"
#include "ns_loop.h"
#include "ns_http.h"
#include "ns_http_ws.h"
#include "rawsock.h"
#include "timens.h"
#include "ws_client.h"

namespace {

void pump() { ns_poll(); }

template <class F> bool pump_until(F pred, int timeout_ms = 3000) { return poll_until(pred, timeout_ms); }

void pump_for(int ms) { poll_for(ms); }

class WsEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        ns_param_poll_interval = 5;
        ns_http_init();
    }
    void TearDown() override { ns_http_free(); }
};
const auto *ws_env = ::testing::AddGlobalTestEnvironment(new WsEnv);

struct Msg {
    int opcode;
    std::string text;
    bool operator==(const Msg &o) const { return opcode == o.opcode && text == o.text; }
};
std::ostream &operator<<(std::ostream &os, const Msg &m) {
    return os << "{" << m.opcode << ", \"" << m.text.substr(0, 40) << "\" (" << m.text.size() << ")}";
}

// Events of the connections that share one callback.
struct Rec {
    std::vector<int> events;
    std::vector<Msg> messages;
    std::vector<int> ws_errors, errors, ws_disconnects;
    int created = 0, connected = 0;
    bool created_arg = false;  // WS_CREATED came with a request
    std::string created_path;
    ns_http_connection *conn = nullptr;  // the last connection that became a WebSocket
    std::function<void(ns_http_connection *, int, void *)> hook;
    std::function<void(ns_http_connection *, http_request *)> on_request;
    int count(int ev) const {
        int n = 0;
        for (int e : events) n += e == ev;
        return n;
    }
};

int rec_cb(ns_http_connection *c, int ev, void *arg, void *user) {
    Rec *r = (Rec *)user;
    r->events.push_back(ev);
    switch (ev) {
    case NS_HTTP_EV_WS_CREATED: {
        r->created++;
        http_request *q = (http_request *)arg;
        r->created_arg = q != nullptr;
        if (q && q->uri && q->uri->path) r->created_path = q->uri->path;
        break;
    }
    case NS_HTTP_EV_WS_CONNECTED:
        r->connected++;
        r->conn = c;
        break;
    case NS_HTTP_EV_WS_MESSAGE: {
        ws_state *ws = (ws_state *)arg;
        EXPECT_EQ(ws->data[ws->len], 0) << "payload is NUL-terminated during delivery";
        r->messages.push_back({(int)ws->msg_opcode, std::string(ws->data, ws->len)});
        break;
    }
    case NS_HTTP_EV_WS_ERROR: r->ws_errors.push_back(*(int *)arg); break;
    case NS_HTTP_EV_ERROR: r->errors.push_back(*(int *)arg); break;
    case NS_HTTP_EV_WS_DISCONNECTED: r->ws_disconnects.push_back(*(int *)arg); break;
    case NS_HTTP_EV_REQUEST:
        if (r->on_request) r->on_request(c, (http_request *)arg);
        break;
    case NS_HTTP_EV_DELETED:
        if (r->conn == c) r->conn = nullptr;
        break;
    }
    if (r->hook) r->hook(c, ev, arg);
    return 0;
}

// Closes every HTTP-layer record and waits until they are freed.
void close_all_http() {
    for (ns_connection *n = ns_connections; n; n = n->next)
        if (ns_http_connection_of(n)) ns_close(n);
    pump_until([] {
        for (ns_connection *n = ns_connections; n; n = n->next)
            if (ns_http_connection_of(n)) return false;
        return true;
    });
}

// The library's side of a heartbeat in the loop's clock: when each turn of the loop ended and
// when each beat went out (a turn sends at most one). A loaded machine stalls the loop, so the
// beats are timed where they were sent and judged against the stalls seen.
struct BeatLog {
    std::vector<uint64_t> turns, beats;

    // One turn of the loop, then a look at the connection's last beat. The record is read
    // through its holder after the turn: a record freed during the turn has cleared it.
    void turn(ns_http_connection *const *holder) {
        ns_poll();
        turns.push_back(ns_clock());
        const ns_http_connection *c = *holder;
        uint64_t b = c && c->ws ? c->ws->last_beat : 0;
        if (b && (beats.empty() || beats.back() != b)) beats.push_back(b);
    }
    // The longest time between two turns that overlaps [from, to].
    uint64_t longest_stall(uint64_t from, uint64_t to) const {
        uint64_t most = 0;
        for (size_t i = 1; i < turns.size(); i++)
            if (turns[i] > from && turns[i - 1] < to) most = std::max(most, turns[i] - turns[i - 1]);
        return most;
    }
    // At least six beats, each one period or more after the last and later than that only by a
    // stall of the loop (it is due at the first maintenance pass after the period); the peer
    // received them all but the last, which may still be on its way.
    void expect_period(uint64_t period, size_t received) const {
        ASSERT_GE(beats.size(), 6u);
        EXPECT_LE(received, beats.size());
        EXPECT_GE(received + 1, beats.size());
        for (size_t i = 1; i < beats.size(); i++) {
            uint64_t gap = beats[i] - beats[i - 1];
            EXPECT_GE(gap, period) << "beat " << i;
            EXPECT_LE(gap, period + longest_stall(beats[i - 1], beats[i]) + 50) << "beat " << i;
        }
    }
};

// ---- server side: the library accepts, the independent peer is the client ------------------

class WsServer : public ::testing::Test {
  protected:
    Rec rec;
    uint16_t port = 0;
    ns_connection *listener = nullptr;

    void SetUp() override {
        port = raw_free_port();
        listener = ns_http_listen(port, 0, rec_cb, &rec);
        ASSERT_NE(listener, nullptr);
    }
    void TearDown() override {
        close_all_http();
        ns_close(listener);
        pump_for(20);
        ns_param_in_limit = 16 * 1024 * 1024;
    }

    // A connected, upgraded client (key: the RFC sample).
    WsPeer open(const std::vector<std::string> &extra = {}, const char *src_ip = nullptr) {
        WsPeer p(raw_tcp_connect(port, src_ip));
        p.pump = pump;
        EXPECT_GE(p.fd.fd, 0);
        int before = rec.connected;
        WsHead h;
        EXPECT_TRUE(ws_client_handshake(&p, "/ws", ws_sample_key, extra, &h, 3000));
        EXPECT_EQ(h.status, 101);
        EXPECT_TRUE(pump_until([&] { return rec.connected > before; }));
        return p;
    }
    // An upgraded client each of whose messages is answered "<message> <pad>", with small socket
    // buffers on both sides (the kernel holds little of the answers, the record's queue the rest);
    // its record's time-out must be timeout. The served record.
    ns_connection *slow_client(WsPeer *p, const std::string &pad, const std::vector<std::string> &extra,
                               uint32_t timeout) {
        rec.hook = [this, pad](ns_http_connection *c, int ev, void *) {
            if (ev != NS_HTTP_EV_WS_MESSAGE) return;
            std::string answer = rec.messages.back().text + " " + pad;
            ns_http_ws_send_text(c, answer.data(), (uint32_t)answer.size());
        };
        p->fd.reset(raw_tcp_connect(port, nullptr, 16384));
        p->pump = pump;
        WsHead h;
        EXPECT_TRUE(ws_client_handshake(p, "/ws", ws_sample_key, extra, &h, 3000));
        EXPECT_EQ(h.status, 101);
        if (!pump_until([&] { return rec.conn != nullptr; })) {
            ADD_FAILURE() << "no WebSocket record";
            return nullptr;
        }
        EXPECT_EQ(rec.conn->ns->timeout, timeout);
        int small = 16384;
        setsockopt(rec.conn->ns->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        return rec.conn->ns;
    }
    // Reads asks answers of slow_client in order, one every pace_ms or more (the loop turns
    // meanwhile); step runs before each read. The number read.
    int read_slowly(WsPeer &p, int asks, const std::string &pad, int pace_ms, const std::function<void()> &step = {}) {
        int got = 0;
        while (got < asks) {
            if (step) step();
            WsFrame f;
            if (!p.read_data_frame(&f, 3000)) break;
            if (f.payload != std::to_string(got + 1) + " " + pad) {
                ADD_FAILURE() << "answer " << got + 1 << ": " << f.payload.substr(0, 20);
                break;
            }
            got++;
            int64_t until = now_ms() + pace_ms;
            while (now_ms() < until) ns_poll();
        }
        return got;
    }
    // Sends a sentinel message and waits until it is delivered: everything sent before it has
    // been handled.
    void sync(WsPeer &p) {
        size_t n = rec.messages.size();
        ASSERT_TRUE(p.send(1, "sync"));
        ASSERT_TRUE(pump_until([&] { return rec.messages.size() > n && rec.messages.back().text == "sync"; }));
        rec.messages.pop_back();
    }
};

TEST_F(WsServer, HandshakeWithTheSampleKey) {
    WsPeer p(raw_tcp_connect(port));
    p.pump = pump;
    WsHead h;
    ASSERT_TRUE(ws_client_handshake(&p, "/chat", ws_sample_key, {}, &h, 3000));
    EXPECT_EQ(h.start_line, "HTTP/1.1 101 Switching Protocols");
    ASSERT_NE(h.get("Sec-WebSocket-Accept"), nullptr);
    EXPECT_EQ(*h.get("Sec-WebSocket-Accept"), ws_sample_accept);
    ASSERT_NE(h.get("Connection"), nullptr);
    EXPECT_EQ(*h.get("Connection"), "Upgrade");
    ASSERT_NE(h.get("Upgrade"), nullptr);
    EXPECT_EQ(*h.get("Upgrade"), "websocket");
    EXPECT_EQ(h.get("Content-Length"), nullptr);
    ASSERT_TRUE(pump_until([&] { return rec.connected == 1; }));
    EXPECT_EQ(rec.created, 1);
    EXPECT_TRUE(rec.created_arg);
    EXPECT_EQ(rec.created_path, "chat");
    ASSERT_NE(rec.conn, nullptr);
    EXPECT_EQ(rec.conn->ns->layer, (uint32_t)NS_LAYER_WS);
    EXPECT_TRUE(rec.conn->flags & NS_HTTP_FLAG_WEBSOCKET);
    ASSERT_NE(rec.conn->request, nullptr) << "the upgrade request lives with the WebSocket";
    EXPECT_STREQ(ns_http_get_header_str(&rec.conn->request->headers, "Sec-WebSocket-Key"), ws_sample_key);
    EXPECT_EQ(ns_http_ws_accept(ws_sample_key, -1), ws_sample_accept);
    EXPECT_EQ(ws_accept_for(ws_sample_key), ws_sample_accept);
}

TEST_F(WsServer, UpgradeWithoutKeyGets400AndStaysHttp) {
    rec.on_request = [](ns_http_connection *, http_request *r) {
        ns_http_respond_content(r, 200, "plain", 0, "text/plain", nullptr);
    };
    WsPeer p(raw_tcp_connect(port));
    p.pump = pump;
    WsHead h;
    ASSERT_TRUE(ws_client_handshake(&p, "/ws", "", {}, &h, 3000));
    EXPECT_EQ(h.status, 400);
    ASSERT_TRUE(p.fill(11, 2000));
    EXPECT_EQ(p.buf.substr(0, 11), "Bad Request");
    p.buf.clear();
    EXPECT_EQ(rec.created, 0);
    ASSERT_TRUE(p.write("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(p.read_head(&h, 3000));
    EXPECT_EQ(h.status, 200);
    ASSERT_TRUE(p.fill(5, 2000));
    EXPECT_EQ(p.buf, "plain");
}

// Frames sent by the client, in the given writes, and what the server must make of them.
struct RecvCase {
    const char *name;
    std::vector<std::string> writes;
    std::vector<Msg> delivered;
    std::vector<std::string> replies;  // raw frames the server writes back, in order
};

std::string big(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)(seed + (i * 7) % 61);
    return s;
}

// n bytes of UTF-8 text: characters of one to four bytes, from seed on (ASCII at the very end
// where a longer one would not fit).
std::string utf8_text(size_t n, unsigned seed) {
    static const char *const chars[] = {"a", "\xC3\xA9", "Z", "\xD0\xB6", "\xE2\x82\xAC", " ", "\xF0\x9F\x98\x80", "7"};
    std::string s;
    for (unsigned i = seed; s.size() < n; i++) {
        const char *ch = chars[i % 8];
        s += strlen(ch) <= n - s.size() ? ch : "x";
    }
    return s;
}

std::vector<RecvCase> recv_cases() {
    // A continuation whose header uses the 64-bit length form (L = 127) for a short payload.
    std::string cont127;
    cont127.push_back((char)0x80);
    cont127.push_back((char)(0x80 | 127));
    cont127.append("\0\0\0\0\0\0\0\x05", 8);
    cont127.append("\x01\x02\x03\x04", 4);
    std::string tail = "tail!";
    for (size_t i = 0; i < tail.size(); i++) tail[i] = (char)(tail[i] ^ "\x01\x02\x03\x04"[i % 4]);
    cont127 += tail;
    std::string three = ws_frame(1, "abc", false) + ws_frame(0, "def", false) + ws_frame(0, "ghi", true);
    std::string b126 = utf8_text(126, 0), b64k = big(65536, 'A');
    return {
        {"masked hello", {std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11)}, {{1, "Hello"}}, {}},
        {"binary", {ws_frame(2, std::string("\x00\x01\xff", 3))}, {{2, std::string("\x00\x01\xff", 3)}}, {}},
        {"three fragments in one read", {three}, {{1, "abcdefghi"}}, {}},
        {"three fragments in three reads",
         {ws_frame(1, "abc", false), ws_frame(0, "def", false), ws_frame(0, "ghi", true)},
         {{1, "abcdefghi"}},
         {}},
        {"64-bit header split after 3 bytes, second fragment",
         {ws_frame(1, "head-", false) + cont127.substr(0, 3), cont127.substr(3)},
         {{1, "head-tail!"}},
         {}},
        {"64-bit header split after 3 bytes, first frame",
         {std::string("\x81\xff\x00", 3), std::string("\0\0\0\0\0\0\x03", 7) + std::string("\0\0\0\0", 4) + "xyz"},
         {{1, "xyz"}},
         {}},
        {"ping between fragments",
         {ws_frame(1, "frag1-", false) + ws_frame(9, "mid") + ws_frame(0, "frag2", true)},
         {{1, "frag1-frag2"}},
         {ws_frame(10, "mid", true, false)}},
        {"pong and close-free control between fragments",
         {ws_frame(1, "a", false) + ws_frame(10, "") + ws_frame(0, "b", false) + ws_frame(9, ""),
          ws_frame(0, "c", true)},
         {{1, "abc"}},
         {ws_frame(10, "", true, false)}},
        {"16-bit length", {ws_frame(1, b126)}, {{1, b126}}, {}},
        {"64-bit length", {ws_frame(2, b64k)}, {{2, b64k}}, {}},
        {"unmasked from a local peer", {ws_frame(1, "plain", true, false)}, {{1, "plain"}}, {}},
        {"native ping", {std::string("\x89\x00", 2)}, {}, {std::string("\x8a\x00", 2)}},
        {"ping payload is echoed", {ws_frame(9, "abc")}, {}, {ws_frame(10, "abc", true, false)}},
        {"soft PING text", {ws_frame(1, "PING")}, {}, {std::string("\x81\x04PONG", 6)}},
        {"soft PING binary", {ws_frame(2, "PING")}, {}, {std::string("\x82\x04PONG", 6)}},
        {"soft PONG", {ws_frame(1, "PONG")}, {}, {}},
        {"texts that only begin like PING are messages",
         {ws_frame(1, "") + ws_frame(1, "P") + ws_frame(1, "PO") + ws_frame(1, "PIN") + ws_frame(1, "PINGS") +
          ws_frame(1, "PONGO")},
         {{1, ""}, {1, "P"}, {1, "PO"}, {1, "PIN"}, {1, "PINGS"}, {1, "PONGO"}},
         {}},
        {"fragmented soft PING", {ws_frame(1, "PI", false) + ws_frame(0, "NG")}, {}, {std::string("\x81\x04PONG", 6)}},
    };
}

TEST_F(WsServer, ReceivedFrames) {
    for (const RecvCase &tc : recv_cases()) {
        SCOPED_TRACE(tc.name);
        rec.messages.clear();
        WsPeer p = open();
        for (const std::string &w : tc.writes) {
            ASSERT_TRUE(p.write(w));
            pump_for(15);
        }
        sync(p);
        EXPECT_EQ(rec.messages, tc.delivered);
        for (const std::string &want : tc.replies) {
            WsFrame f;
            ASSERT_TRUE(p.read_frame(&f, 2000));
            EXPECT_EQ(f.raw, want);
        }
        EXPECT_TRUE(p.quiet(30)) << "nothing else is written back";
        EXPECT_TRUE(rec.ws_errors.empty());
        close_all_http();
    }
}

// Random sequences of messages, fragmented at random, with control frames between fragments,
// every length form and masked or not, written in chunks cut at random points: every message
// arrives whole and in order, every ping is answered with its payload. (Seeded, so a failure
// repeats.)
TEST_F(WsServer, RandomFragmentsAndSplits) {
    uint64_t seed = 0x2545F4914F6CDD1Dull;
    auto rnd = [&](uint32_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return (uint32_t)(seed % n);
    };
    const int forms[3] = {0, 16, 64};
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        rec.messages.clear();
        WsPeer p = open();
        std::string wire;
        std::vector<Msg> want;
        std::vector<std::string> pongs;
        for (int m = 0; m < 12; m++) {
            int opcode = 1 + (int)rnd(2);
            size_t n = rnd(3) == 0 ? 300 + rnd(70000) : rnd(140);
            // Text is UTF-8, cut into fragments anywhere, inside characters too.
            std::string text = opcode == 1 ? utf8_text(n, (unsigned)m) : big(n, (char)('a' + m));
            if (text == "PING" || text == "PONG") text += "!";
            want.push_back({opcode, text});
            size_t parts = 1 + rnd(4), off = 0;
            for (size_t i = 0; i < parts; i++) {
                size_t take = i + 1 == parts ? text.size() - off : rnd((uint32_t)(text.size() - off + 1));
                wire += ws_frame(i == 0 ? (uint8_t)opcode : 0, text.substr(off, take), i + 1 == parts, rnd(4) != 0,
                                 0x9E3779B9u * (uint32_t)(m + 1) + (uint32_t)i, 0, forms[rnd(3)]);
                off += take;
                if (i + 1 < parts && rnd(3) == 0) {
                    std::string ping = "p" + std::to_string(m) + "." + std::to_string(i);
                    wire += ws_frame(9, ping, true, rnd(2) != 0, 0x01020304u, 0, forms[rnd(2)]);
                    pongs.push_back(ws_frame(10, ping, true, false));
                }
            }
        }
        size_t off = 0;
        while (off < wire.size()) {
            size_t take = 1 + rnd(rnd(2) ? 7 : 40000);
            if (take > wire.size() - off) take = wire.size() - off;
            ASSERT_TRUE(p.write(wire.substr(off, take)));
            off += take;
            if (rnd(3) == 0) pump();
        }
        ASSERT_TRUE(pump_until([&] { return rec.messages.size() >= want.size(); }, 5000));
        EXPECT_EQ(rec.messages, want);
        for (const std::string &pong : pongs) {
            WsFrame f;
            ASSERT_TRUE(p.read_frame(&f, 2000));
            EXPECT_EQ(f.raw, pong);
        }
        EXPECT_TRUE(rec.ws_errors.empty());
        close_all_http();
    }
}

TEST_F(WsServer, ServerFrameLengths) {
    struct {
        size_t n;
        std::string head;  // the bytes after the first one
    } cases[] = {
        {0, std::string("\x00", 1)},
        {125, "\x7d"},
        {126, std::string("\x7e\x00\x7e", 3)},
        {65535, "\x7e\xff\xff"},
        {65536, std::string("\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
    };
    WsPeer p = open();
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.n);
        std::string payload = big(tc.n, 'k');
        ASSERT_EQ(ns_http_ws_send_data(rec.conn, payload.data(), (ptrdiff_t)tc.n), 0);
        WsFrame f;
        ASSERT_TRUE(p.read_frame(&f, 3000));
        EXPECT_EQ((uint8_t)f.raw[0], 0x82);
        EXPECT_EQ(f.payload, payload);
        EXPECT_FALSE(f.masked) << "a server never masks";
        EXPECT_EQ(f.raw.substr(1, tc.head.size()), tc.head);
    }
    EXPECT_EQ(ns_http_ws_send_text(rec.conn, nullptr, 4), -1);
}

TEST_F(WsServer, PushedTextFramesWaitForTheFlush) {
    WsPeer p = open();
    ns_connection *n = rec.conn->ns;
    ASSERT_EQ(ns_http_ws_push_text(rec.conn, "one", -1), 0);
    ASSERT_EQ(ns_http_ws_push_text(rec.conn, "two", 3), 0);
    EXPECT_EQ(ns_http_ws_push_text(rec.conn, nullptr, 3), -1);
    EXPECT_EQ(n->out.len - n->out.pos, 10u) << "both frames queued, nothing written";
    EXPECT_FALSE(n->state & NS_STATE_CONNECTING);
    ns_http_ws_flush(rec.conn);
    EXPECT_EQ(n->out.len, 0u);
    for (const char *want : {"one", "two"}) {
        WsFrame f;
        ASSERT_TRUE(p.read_frame(&f, 3000));
        EXPECT_EQ((uint8_t)f.raw[0], 0x81);
        EXPECT_EQ(f.payload, want);
    }
}

TEST_F(WsServer, CloseIsAnsweredThenTheConnectionCloses) {
    WsPeer p = open();
    // The close frame, with a data frame behind it that must not be delivered.
    ASSERT_TRUE(p.write(ws_frame(8, std::string("\x03\xe8", 2) + "bye") + ws_frame(1, "after")));
    WsFrame f;
    ASSERT_TRUE(p.read_frame(&f, 2000));
    EXPECT_EQ(f.opcode, 8);
    EXPECT_EQ(f.payload, std::string("\x03\xe8", 2));
    EXPECT_FALSE(f.masked);
    EXPECT_TRUE(p.wait_closed(2000));
    EXPECT_TRUE(p.buf.empty());
    EXPECT_TRUE(rec.messages.empty());
    ASSERT_TRUE(pump_until([&] { return !rec.ws_disconnects.empty(); }));
    EXPECT_EQ(rec.ws_disconnects[0], 0) << "a closing handshake is no error";
    EXPECT_TRUE(rec.ws_errors.empty());
}

TEST_F(WsServer, CloseExCutsTheReasonAndSendsNoStatusForCode0OrAnInvalidCode) {
    struct {
        uint16_t code;
        const char *reason;
        std::string payload;
    } cases[] = {
        {1001, nullptr, std::string("\x03\xe9", 2)},
        {1000, "short", std::string("\x03\xe8", 2) + "short"},
        {4000, "", std::string("\x0f\xa0", 2)},
        {0, "ignored", ""},
        // A code a peer must refuse goes out as no status; a reason only as far as it is UTF-8.
        {1005, "reserved", ""},
        {1006, nullptr, ""},
        {5000, "too high", ""},
        {999, "too low", ""},
        {1000, "ok\xFFrest", std::string("\x03\xe8", 2) + "ok"},
        {1000, "cut\xE2\x82", std::string("\x03\xe8", 2) + "cut"},
    };
    std::string long_reason(200, 'r');
    for (auto &tc : cases) {
        WsPeer p = open();
        ns_http_ws_close_ex(rec.conn, tc.code, tc.reason);
        EXPECT_EQ(ns_http_ws_send_text(rec.conn, "late", -1), -1) << "nothing is sent after the close";
        WsFrame f;
        ASSERT_TRUE(p.read_frame(&f, 2000));
        EXPECT_EQ(f.opcode, 8);
        EXPECT_EQ(f.payload, tc.payload);
        EXPECT_TRUE(p.wait_closed(2000));
        EXPECT_TRUE(p.buf.empty());
    }
    WsPeer p = open();
    ns_http_ws_close_ex(rec.conn, 1008, long_reason.c_str());
    WsFrame f;
    ASSERT_TRUE(p.read_frame(&f, 2000));
    EXPECT_EQ(f.payload.size(), 125u) << "a control frame holds at most 125 bytes";
    EXPECT_EQ(f.payload, std::string("\x03\xf0", 2) + long_reason.substr(0, 123));
    EXPECT_TRUE(p.wait_closed(2000));
    // Cut at 123 bytes, but not inside a character: 61 two-byte letters.
    std::string letters;
    for (int i = 0; i < 100; i++) letters += "\xC3\xA9";
    p = open();
    ns_http_ws_close_ex(rec.conn, 1000, letters.c_str());
    ASSERT_TRUE(p.read_frame(&f, 2000));
    EXPECT_EQ(f.payload, std::string("\x03\xe8", 2) + letters.substr(0, 122));
    EXPECT_TRUE(p.wait_closed(2000));
    p = open();
    ns_http_ws_close(rec.conn);
    ASSERT_TRUE(p.read_frame(&f, 2000));
    EXPECT_EQ(f.raw, std::string("\x88\x00", 2));
}

TEST_F(WsServer, BytesBehindTheUpgradeAreFrames) {
    WsPeer p(raw_tcp_connect(port));
    p.pump = pump;
    ASSERT_TRUE(p.write(ws_upgrade_request("/ws", ws_sample_key) + ws_frame(1, "early") + ws_frame(9, "p")));
    WsHead h;
    ASSERT_TRUE(p.read_head(&h, 3000));
    EXPECT_EQ(h.status, 101);
    WsFrame f;
    ASSERT_TRUE(p.read_frame(&f, 2000));
    EXPECT_EQ(f.raw, ws_frame(10, "p", true, false)) << "the pong follows the 101";
    ASSERT_TRUE(pump_until([&] { return !rec.messages.empty(); }));
    EXPECT_EQ(rec.messages, (std::vector<Msg>{{1, "early"}}));
}

// Input that fails the connection: it is closed, the error reported, and other connections
// carry on.
TEST_F(WsServer, BadFramesFailOnlyTheirConnection) {
    ns_param_in_limit = 64 * 1024;
    std::string over(40 * 1024, 'o');
    struct {
        const char *name;
        std::string bytes;
        int code;
    } cases[] = {
        {"reserved opcode", ws_frame(3, "x"), NS_ERROR_PARSER},
        {"reserved control opcode", ws_frame(11, ""), NS_ERROR_PARSER},
        {"continuation first", ws_frame(0, "x"), NS_ERROR_PARSER},
        {"new message inside a fragmented one", ws_frame(1, "a", false) + ws_frame(1, "b"), NS_ERROR_PARSER},
        {"fragmented ping", ws_frame(9, "x", false), NS_ERROR_PARSER},
        {"control payload over 125", ws_frame(9, std::string(126, 'p')), NS_ERROR_PARSER},
        {"64-bit length beyond the limit (header only)",
         std::string("\x82\xff\x00\x00\x01\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14), NS_ERROR_OVERFLOW},
        {"top bit of the 64-bit length", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x05\x01\x02\x03\x04", 14),
         NS_ERROR_OVERFLOW},
        {"fragments beyond the limit", ws_frame(1, over, false) + ws_frame(0, over, false), NS_ERROR_OVERFLOW},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        rec.ws_errors.clear();
        WsPeer bystander = open();
        ns_http_connection *other = rec.conn;
        WsPeer p = open();
        ASSERT_NE(other, rec.conn);
        ASSERT_TRUE(p.write(tc.bytes));
        EXPECT_TRUE(p.wait_closed(3000));
        EXPECT_EQ(rec.ws_errors, std::vector<int>{tc.code});
        size_t n = rec.messages.size();
        ASSERT_TRUE(bystander.send(1, "still here"));
        ASSERT_TRUE(pump_until([&] { return rec.messages.size() > n; }));
        EXPECT_EQ(rec.messages.back().text, "still here");
        close_all_http();
    }
}

// ---- input that must fail the connection --------------------------------------------------

// The two bytes of a close code.
std::string code2(unsigned code) { return std::string{(char)(code >> 8), (char)code}; }

// A server's close frame (unmasked) with a code, and a server's copy of a message.
std::string close_frame(unsigned code) { return ws_frame(8, code2(code), true, false); }
std::string echo(int opcode, const std::string &payload) { return ws_frame((uint8_t)opcode, payload, true, false); }

// Raw frames from a client, what the server writes back in order (its echoes of the messages it
// was given, pongs, and last its close frame with the code), and whether the connection ends then
// and with which error.
struct FaultCase {
    std::string name;
    std::string bytes;
    std::vector<std::string> replies;
    int error = 0;              // the connection fails with it after the replies (0: it stays up)
    bool ends = true;           // the connection ends after the replies
    const char *src = nullptr;  // the client's address (127.0.0.5: not a local peer)
};

std::vector<FaultCase> fault_cases() {
    const int P = NS_ERROR_PARSER;
    const uint32_t key = 0x37FA213Du;
    std::vector<FaultCase> v;
    // Reserved bits: no extension is agreed, so any of them fails the connection.
    v.push_back(
        {"RSV1 on a text", ws_frame(1, "Hello", true, true, key, 4) + ws_frame(9, "after"), {close_frame(1002)}, P});
    v.push_back({"RSV2 on a binary", ws_frame(2, "Hello", true, true, key, 2), {close_frame(1002)}, P});
    v.push_back({"RSV3 on a text", ws_frame(1, "Hello", true, true, key, 1), {close_frame(1002)}, P});
    v.push_back({"all three on a ping", ws_frame(9, "p", true, true, key, 7), {close_frame(1002)}, P});
    v.push_back({"RSV1 on a continuation",
                 ws_frame(1, "a", false) + ws_frame(0, "b", true, true, key, 4),
                 {close_frame(1002)},
                 P});
    v.push_back({"a message, then RSV2",
                 ws_frame(1, "first") + ws_frame(1, "x", true, true, key, 2) + ws_frame(1, "no"),
                 {echo(1, "first"), close_frame(1002)},
                 P});
    // UTF-8: text is checked as it arrives, binary is not.
    const std::string euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    v.push_back({"UTF-8 of every length",
                 ws_frame(1, "a\xC3\xA9" + euro + smile + "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"),
                 {echo(1, "a\xC3\xA9" + euro + smile + "\xEF\xBF\xBF\xF4\x8F\xBF\xBF")},
                 0,
                 false});
    v.push_back({"binary that is not UTF-8", ws_frame(2, "\xFF\xFE\xC0\xAF"), {echo(2, "\xFF\xFE\xC0\xAF")}, 0, false});
    v.push_back({"a character cut between two fragments",
                 ws_frame(1, "\xE2\x82", false) + ws_frame(0, "\xAC!"),
                 {echo(1, euro + "!")},
                 0,
                 false});
    v.push_back({"a character over three fragments, a ping between",
                 ws_frame(1, "\xF0\x9F", false) + ws_frame(9, "p") + ws_frame(0, "\x98", false) + ws_frame(0, "\x80"),
                 {echo(10, "p"), echo(1, smile)},
                 0,
                 false});
    v.push_back({"a surrogate in one frame",
                 ws_frame(1,
                          "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5\xED\xA0\x80"
                          "edited"),
                 {close_frame(1007)},
                 P});
    v.push_back({"an overlong form", ws_frame(1, "\xC0\xAF"), {close_frame(1007)}, P});
    v.push_back({"above U+10FFFF", ws_frame(1, "\xF4\x90\x80\x80"), {close_frame(1007)}, P});
    v.push_back({"a stray continuation byte", ws_frame(1, "ok\x80"), {close_frame(1007)}, P});
    v.push_back({"cut at the end of a message", ws_frame(1, "ok\xE2\x82"), {close_frame(1007)}, P});
    v.push_back({"cut at the end of a fragmented message",
                 ws_frame(1, "\xE2", false) + ws_frame(0, "\x82"),
                 {close_frame(1007)},
                 P});
    v.push_back({"a message, then one that is not UTF-8",
                 ws_frame(1, "fine") + ws_frame(1, "\xFF"),
                 {echo(1, "fine"), close_frame(1007)},
                 P});
    // Refused before the rest of the message is sent: the fragments that would follow, and the
    // bytes that would follow in the same frame.
    v.push_back({"first fragment already invalid", ws_frame(1, "ab\xFF", false), {close_frame(1007)}, P});
    v.push_back({"a character begun in one fragment broken in the next",
                 ws_frame(1, "\xE2\x82", false) + ws_frame(0, "A", false),
                 {close_frame(1007)},
                 P});
    v.push_back({"the bad byte before the rest of its frame",
                 ws_frame(1, "abc\xFF" + std::string(96, 'x')).substr(0, 6 + 10),
                 {close_frame(1007)},
                 P});
    // Close frames: a valid code is echoed, anything else is a protocol fault.
    for (unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 1100u, 2000u, 2999u, 5000u, 65535u})
        v.push_back({"close code " + std::to_string(code), ws_frame(8, code2(code)), {close_frame(1002)}, P});
    v.push_back({"close with one byte", ws_frame(8, "\x03"), {close_frame(1002)}, P});
    v.push_back({"close reason that is not UTF-8", ws_frame(8, code2(1000) + "\xFF\xFE"), {close_frame(1002)}, P});
    v.push_back(
        {"close reason cut inside a character", ws_frame(8, code2(1000) + "ok\xE2\x82"), {close_frame(1002)}, P});
    for (unsigned code : {1000u, 1001u, 1002u, 1003u, 1007u, 1008u, 1009u, 1010u, 1011u, 1012u, 1013u, 1014u, 3000u,
                          3999u, 4000u, 4999u})
        v.push_back({"close code " + std::to_string(code) + " is echoed",
                     ws_frame(8, code2(code) + "bye \xC3\xA9"),
                     {close_frame(code)},
                     0});
    v.push_back({"close without a payload is echoed", ws_frame(8, ""), {std::string("\x88\x00", 2)}, 0});
    // Other protocol faults, and a message above the input limit (64 KiB here).
    const std::string over(40 * 1024, 'o');
    v.push_back({"reserved opcode 3", ws_frame(3, "x") + ws_frame(9, "p"), {close_frame(1002)}, P});
    v.push_back({"reserved opcode 7", ws_frame(7, ""), {close_frame(1002)}, P});
    v.push_back({"reserved control opcode 11", ws_frame(11, ""), {close_frame(1002)}, P});
    v.push_back({"reserved control opcode 15", ws_frame(15, "x"), {close_frame(1002)}, P});
    v.push_back({"continuation without a message", ws_frame(0, "x"), {close_frame(1002)}, P});
    v.push_back(
        {"a text inside a fragmented message", ws_frame(1, "a", false) + ws_frame(1, "b"), {close_frame(1002)}, P});
    v.push_back(
        {"a binary inside a fragmented message", ws_frame(2, "a", false) + ws_frame(2, "b"), {close_frame(1002)}, P});
    v.push_back({"fragmented ping", ws_frame(9, "x", false), {close_frame(1002)}, P});
    v.push_back({"ping of 126 bytes", ws_frame(9, std::string(126, 'p')), {close_frame(1002)}, P});
    v.push_back({"close of 126 bytes", ws_frame(8, code2(1000) + std::string(124, 'r')), {close_frame(1002)}, P});
    v.push_back({"unmasked from a peer that is not local",
                 ws_frame(1, "plain", true, false),
                 {close_frame(1002)},
                 P,
                 true,
                 "127.0.0.5"});
    v.push_back(
        {"masked from a peer that is not local", ws_frame(1, "masked"), {echo(1, "masked")}, 0, false, "127.0.0.5"});
    v.push_back({"a frame header above the input limit",
                 std::string("\x82\xff\x00\x00\x00\x00\x00\x10\x00\x00\x01\x02\x03\x04", 14),
                 {close_frame(1009)},
                 NS_ERROR_OVERFLOW});
    v.push_back({"the top bit of the 64-bit length",
                 std::string("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x05\x01\x02\x03\x04", 14),
                 {close_frame(1009)},
                 NS_ERROR_OVERFLOW});
    v.push_back({"fragments above the input limit together",
                 ws_frame(1, over, false) + ws_frame(0, over, false),
                 {close_frame(1009)},
                 NS_ERROR_OVERFLOW});
    return v;
}

// Each case on a connection of its own to an echo server on the library's API: the client sees
// the replies, then (for input that fails) the end of the connection with nothing after the
// close frame, and no message behind the fault is delivered.
TEST_F(WsServer, InputThatFailsIsAnsweredWithItsCloseCode) {
    ns_param_in_limit = 64 * 1024;
    rec.hook = [](ns_http_connection *c, int ev, void *arg) {
        if (ev != NS_HTTP_EV_WS_MESSAGE) return;
        ws_state *ws = (ws_state *)arg;
        ns_http_ws_send(c, ws->msg_opcode, ws->data, ws->len);
    };
    // Each case on its own: a failing one does not end the table.
    auto run = [&](const FaultCase &tc) {
        rec.messages.clear();
        rec.ws_errors.clear();
        rec.ws_disconnects.clear();
        WsPeer p = open({}, tc.src);
        ASSERT_TRUE(p.write(tc.bytes));
        size_t echoes = 0;
        for (const std::string &want : tc.replies) {
            WsFrame f;
            ASSERT_TRUE(p.read_frame(&f, 3000)) << "reply " << testing::PrintToString(want);
            EXPECT_EQ(testing::PrintToString(f.raw), testing::PrintToString(want));
            echoes += f.opcode == 1 || f.opcode == 2;
        }
        if (tc.ends) {
            EXPECT_TRUE(p.wait_closed(3000)) << "the connection ends after the close frame";
            EXPECT_EQ(testing::PrintToString(p.buf), "\"\"") << "nothing after the close frame";
            ASSERT_TRUE(pump_until([&] { return !rec.ws_disconnects.empty(); }));
            if (tc.error) {
                EXPECT_EQ(rec.ws_errors, std::vector<int>{tc.error});
            } else {
                EXPECT_EQ(rec.ws_errors, std::vector<int>{});
            }
        } else {
            sync(p);
            WsFrame f;
            ASSERT_TRUE(p.read_frame(&f, 3000));
            EXPECT_EQ(f.raw, echo(1, "sync"));
            EXPECT_TRUE(rec.ws_errors.empty());
        }
        EXPECT_EQ(rec.messages.size(), echoes) << "what was delivered was echoed, nothing else";
    };
    for (const FaultCase &tc : fault_cases()) {
        SCOPED_TRACE(tc.name);
        run(tc);
        close_all_http();
    }
}

// The close frame of a fault queues behind the answers the peer has not taken yet: a peer that
// takes them slowly, for longer than its time-out, gets every one and then the close frame; one
// that takes nothing, though it keeps writing, is failed once its time-out has passed without
// progress.
TEST_F(WsServer, CloseFrameOfAFaultWaitsWhileThePeerTakesItsBacklog) {
    uint32_t saved = ns_http_param_keepalive_time;
    ns_http_param_keepalive_time = 500;
    const std::string pad(8 * 1024, 'x');
    const int asks = 60;  // about 480 KiB of answers, far more than the sockets hold
    for (bool takes : {true, false}) {
        SCOPED_TRACE(takes ? "takes its answers" : "takes nothing");
        rec.messages.clear();
        rec.ws_errors.clear();
        WsPeer p;
        ASSERT_NE(slow_client(&p, pad, {}, 500), nullptr);
        for (int i = 1; i <= asks; i++) ASSERT_TRUE(p.send(1, std::to_string(i)));
        ASSERT_TRUE(pump_until([&] { return rec.messages.size() == (size_t)asks; }));
        ASSERT_TRUE(p.write(ws_frame(3, "x")));
        if (takes) {
            EXPECT_EQ(read_slowly(p, asks, pad, 25), asks);
            WsFrame f;
            ASSERT_TRUE(p.read_frame(&f, 3000));
            EXPECT_EQ(f.raw, close_frame(1002));
            EXPECT_TRUE(p.wait_closed(3000));
        } else {
            int64_t next = 0;
            EXPECT_TRUE(pump_until(
                [&] {
                    if (now_ms() >= next) {
                        (void)p.write(ws_frame(9, ""));
                        next = now_ms() + 50;
                    }
                    return !rec.ws_errors.empty();
                },
                5000));
        }
        EXPECT_EQ(rec.ws_errors, std::vector<int>{NS_ERROR_PARSER});
        close_all_http();
    }
    ns_http_param_keepalive_time = saved;
}

TEST_F(WsServer, MessageHandler) {
    static std::vector<std::string> got;
    static int shorten = 0;
    got.clear();
    rec.hook = [](ns_http_connection *c, int ev, void *) {
        if (ev == NS_HTTP_EV_WS_CONNECTED)
            c->ws->on_message = [](ns_http_connection *, char *data, uint32_t len) {
                got.emplace_back(data, len);
                return (int)len - shorten;
            };
    };
    WsPeer p = open();
    ASSERT_TRUE(p.send(1, "one") && p.send(2, "two"));
    ASSERT_TRUE(pump_until([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(rec.messages.empty()) << "the handler replaces the message event";
    shorten = 1;
    ASSERT_TRUE(p.send(1, "three"));
    EXPECT_TRUE(p.wait_closed(3000)) << "a handler that does not take the whole message fails the connection";
    EXPECT_EQ(rec.ws_errors, std::vector<int>{NS_ERROR_PARSER});
    shorten = 0;
}

// A message its handler refuses ends the reading of the connection at once: what the client
// sends behind it, before the connection is closed, is neither parsed nor answered, and the
// refused frame is not read a second time. The handler refuses texts that begin with "]". The
// loop's maintenance pass, which closes the connection, is held off for a second, so that the
// frames behind the refusal come in a later read than the refused one.
TEST_F(WsServer, RefusedMessageEndsTheReading) {
    static std::vector<std::string> got;
    rec.hook = [](ns_http_connection *c, int ev, void *) {
        if (ev == NS_HTTP_EV_WS_CONNECTED)
            c->ws->on_message = [](ns_http_connection *, char *data, uint32_t len) {
                got.emplace_back(data, len);
                return len && data[0] == ']' ? 0 : (int)len;
            };
    };
    // P: a JSON text with bytes 0, 4, 8 ... XORed with 0x26. Masked with the key 26 00 00 00,
    // its bytes on the wire are the JSON text.
    const std::string json = "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"method\":\"api\"}";
    std::string p_text = json;
    for (size_t i = 0; i < p_text.size(); i += 4) p_text[i] = (char)(p_text[i] ^ 0x26);
    struct {
        const char *name;
        std::string refused;  // the frames of the refused message
        std::string text;     // its text
        std::string after;    // what the client sends once the handler has refused it
    } cases[] = {
        {"masked into JSON, then a ping", ws_frame(1, p_text, true, true, 0x26000000u), p_text, ws_frame(9, "p")},
        {"a zero key, then a text", ws_frame(1, "]x", true, true, 0), "]x", ws_frame(1, "hi")},
        {"a key that makes its wire bytes no UTF-8, then a text and a ping", ws_frame(1, "]{\"a\":1}"), "]{\"a\":1}",
         ws_frame(1, "hi") + ws_frame(9, "")},
        {"in two fragments, then a text", ws_frame(1, "]", false) + ws_frame(0, "ab"), "]ab", ws_frame(1, "hi")},
    };
    const uint32_t saved = ns_param_poll_interval;
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        got.clear();
        rec.ws_disconnects.clear();
        WsPeer p = open();
        ns_param_poll_interval = 1000;
        bool written = p.write(tc.refused) && pump_until([&] { return !got.empty(); }) && p.write(tc.after);
        bool closed = written && p.wait_closed(5000);
        ns_param_poll_interval = saved;
        ASSERT_TRUE(written);
        EXPECT_TRUE(closed) << "the connection ends";
        EXPECT_EQ(got, std::vector<std::string>{tc.text}) << "the refused message, once, and nothing after it";
        // At most a close frame came back: no pong, no echo. The client broke no rule of the
        // protocol, and its text was UTF-8: the close, if any, says neither.
        WsFrame f;
        while (ws_decode_frame(&p.buf, &f) == 1) {
            EXPECT_EQ(f.opcode, NS_HTTP_WS_OPCODE_CLOSE) << testing::PrintToString(f.raw);
            unsigned code = f.payload.size() >= 2 ? (uint8_t)f.payload[0] << 8 | (uint8_t)f.payload[1] : 0;
            EXPECT_NE(code, 1002u);
            EXPECT_NE(code, 1007u);
        }
        EXPECT_TRUE(pump_until([&] { return !rec.ws_disconnects.empty(); }));
        close_all_http();
    }
}

TEST_F(WsServer, TunnelAddressOnlyFromLocalPeers) {
    struct {
        const char *src;
        const char *header;
        const char *ip;
    } cases[] = {
        {nullptr, "X-WebSocket-Tunnel-IP: 10.0.0.7", "10.0.0.7"},
        {nullptr, "X-WebSocket-Tunnel-IP: not-an-ip", "0.0.0.0"},
        {"127.0.0.5", "X-WebSocket-Tunnel-IP: 10.0.0.7", "127.0.0.5"},
        {nullptr, "X-Other: 1", "127.0.0.1"},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.header);
        WsPeer p = open({tc.header}, tc.src);
        ASSERT_NE(rec.conn, nullptr);
        EXPECT_STREQ(ns_ip(rec.conn->ns), tc.ip);
        close_all_http();
    }
}

TEST_F(WsServer, UnmaskedFramesOnlyFromLocalPeers) {
    WsPeer p = open({}, "127.0.0.5");
    ASSERT_TRUE(p.send(1, "masked", true));
    ASSERT_TRUE(pump_until([&] { return rec.messages.size() == 1; }));
    ASSERT_TRUE(p.send(1, "unmasked", false));
    EXPECT_TRUE(p.wait_closed(3000));
    EXPECT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.ws_errors, std::vector<int>{NS_ERROR_PARSER});
}

TEST_F(WsServer, HeartbeatAndDropOfASilentClient) {
    WsPeer p = open({"X-WebSocket-Heartbeat: 200"});
    ASSERT_NE(rec.conn, nullptr);
    EXPECT_EQ(rec.conn->ns->timeout, 400u) << "twice the client's period";
    EXPECT_EQ(rec.conn->ws->heartbeat, 200u);
    BeatLog log;
    p.pump = [&] { log.turn(&rec.conn); };
    // Keep the connection alive with messages; the unsolicited pongs arrive meanwhile.
    size_t received = 0;
    uint64_t next_send = 0, last_send = 0;
    int64_t end = now_ms() + 10000;
    while (log.beats.size() < 6 && now_ms() < end) {
        if (ns_clock() >= next_send) {
            ASSERT_TRUE(p.send(1, "keep"));
            last_send = ns_clock();
            next_send = last_send + 80;
        }
        WsFrame f;
        if (p.read_frame(&f, 10)) {
            EXPECT_EQ(f.raw, std::string("\x8a\x00", 2));
            received++;
        }
    }
    log.expect_period(200, received);
    // Silence: only received bytes count, so the server's own pongs do not keep it open.
    ASSERT_TRUE(p.wait_closed(5000));
    // The close comes three passes after 400 ms without a read, and nothing was read after the
    // last message went out; later only by stalls of the loop (reading it, counting down).
    uint64_t closed = ns_clock(), took = closed - last_send;
    EXPECT_GE(took, 400u);
    EXPECT_LE(took, 400 + 2 * log.longest_stall(last_send, closed) + 100);
    ASSERT_TRUE(pump_until([&] { return !rec.ws_errors.empty(); }));
    EXPECT_EQ(rec.ws_errors[0], NS_ERROR_INACTIVITY_TIMEOUT);
    // The user hears that the record is gone (the notice clears rec.conn).
    ASSERT_TRUE(pump_until([&] { return rec.conn == nullptr; }));
    EXPECT_EQ(rec.count(NS_HTTP_EV_DELETED), 1);
}

// A client that asks for more answers than the output limit holds and takes them slowly, pinging
// as it should: it is not read while they wait, longer than its time-out, and what it takes of
// them counts as its activity meanwhile. It gets every answer; one that takes none is dropped.
TEST_F(WsServer, PausedPeerLastsWhileItTakesItsAnswers) {
    size_t saved = ns_param_out_limit;
    ns_param_out_limit = 256 * 1024;
    const std::string pad(8 * 1024, 'x');
    WsPeer p;
    ns_connection *served = slow_client(&p, pad, {"X-WebSocket-Heartbeat: 150"}, 300);
    ASSERT_NE(served, nullptr);
    const int asks = 120;
    for (int i = 1; i <= asks; i++) ASSERT_TRUE(p.send(1, std::to_string(i)));
    // One frame every 25 ms (about 330 KB/s): half the limit takes about 400 ms to drain.
    int pauses = 0;
    bool paused = false;
    int64_t next_ping = 0;
    int got = read_slowly(p, asks, pad, 25, [&] {
        if (now_ms() >= next_ping) {
            (void)p.send(9, "");
            next_ping = now_ms() + 75;
        }
        if (served->out_paused && !paused) pauses++;
        paused = served->out_paused;
    });
    EXPECT_EQ(got, asks);
    EXPECT_GE(pauses, 1);
    EXPECT_EQ(rec.ws_errors, std::vector<int>{});
    // A peer that takes nothing of them, pings and all, is still dropped.
    for (int i = 1; i <= asks; i++) ASSERT_TRUE(p.send(1, std::to_string(i)));
    ASSERT_TRUE(pump_until([&] { return served->out_paused != 0; }));
    EXPECT_TRUE(pump_until(
        [&] {
            if (now_ms() >= next_ping) {
                (void)p.send(9, "");
                next_ping = now_ms() + 75;
            }
            return !rec.ws_errors.empty();
        },
        5000));
    EXPECT_EQ(rec.ws_errors, std::vector<int>{NS_ERROR_INACTIVITY_TIMEOUT});
    ns_param_out_limit = saved;
}

// A client that asks for many answers at once and then only reads them, slowly, for longer than
// its time-out after its last request (no pings either): what it takes of the queue counts as its
// activity, so it gets every answer in order. A client that takes none of them is still dropped.
TEST_F(WsServer, SlowReaderGetsEveryAnswerLongAfterItsLastRequest) {
    uint32_t saved = ns_http_param_keepalive_time;
    ns_http_param_keepalive_time = 500;  // as "inactivity_timeout" sets it
    const std::string pad(1000, 'a');    // answers of about the size of an "api" listing
    const int asks = 400;
    WsPeer p;
    ASSERT_NE(slow_client(&p, pad, {}, 500), nullptr);
    for (int i = 1; i <= asks; i++) ASSERT_TRUE(p.send(1, std::to_string(i)));
    ASSERT_TRUE(pump_until([&] { return rec.messages.size() == (size_t)asks; }));
    int64_t asked = now_ms();
    // One answer every 2 ms or more: about a second after the last request.
    EXPECT_EQ(read_slowly(p, asks, pad, 2), asks);
    EXPECT_GT(now_ms() - asked, 500) << "the tail outlasted the time-out";
    p.fd.reset();
    ASSERT_TRUE(pump_until([&] { return rec.conn == nullptr; }));
    rec.ws_errors.clear();
    // Asks as many and takes nothing: dropped once the time-out has passed.
    WsPeer q;
    ASSERT_NE(slow_client(&q, pad, {}, 500), nullptr);
    for (int i = 1; i <= asks; i++) ASSERT_TRUE(q.send(1, std::to_string(i)));
    EXPECT_TRUE(pump_until([&] { return !rec.ws_errors.empty(); }, 5000));
    EXPECT_EQ(rec.ws_errors, std::vector<int>{NS_ERROR_INACTIVITY_TIMEOUT});
    ns_http_param_keepalive_time = saved;
}

TEST_F(WsServer, NoHeartbeatWithoutTheHeader) {
    WsPeer p = open();
    EXPECT_EQ(rec.conn->ws->heartbeat, 0u);
    EXPECT_TRUE(p.quiet(300));
}

TEST_F(WsServer, HeartbeatHeldIn32Bits) {
    WsPeer p = open({"X-WebSocket-Heartbeat: 100000"});
    EXPECT_EQ(rec.conn->ws->heartbeat, 100000u) << "no 16-bit wrap";
    EXPECT_EQ(rec.conn->ns->timeout, 200000u);
}

// ---- client side: the library dials, the independent peer is the server --------------------

class WsClient : public ::testing::Test {
  protected:
    Rec rec;
    RawFd lfd;
    uint16_t port = 0;
    ns_http_connection *c = nullptr;

    void SetUp() override {
        lfd.reset(raw_tcp_listen(0));
        ASSERT_GE(lfd.fd, 0);
        port = raw_local_port(lfd.fd);
    }
    void TearDown() override { close_all_http(); }

    std::string url(const std::string &rest = "/") { return "ws://127.0.0.1:" + std::to_string(port) + rest; }

    // Accepts the library's next connection and reads its handshake request.
    bool accept(WsPeer *p, WsHead *h, int timeout_ms = 3000) {
        if (!pump_until([&] { return raw_readable(lfd.fd, 0); }, timeout_ms)) return false;
        p->fd.reset(raw_accept(lfd.fd, 500));
        p->pump = pump;
        p->buf.clear();
        p->eof = false;
        return p->fd.fd >= 0 && p->read_head(h, timeout_ms);
    }
    // Answers a handshake; extra bytes go out in the same write.
    bool answer(WsPeer *p, const WsHead &h, const std::string &behind = "", const char *accept_value = nullptr) {
        const std::string *key = h.get("Sec-WebSocket-Key");
        std::string acc = accept_value ? accept_value : key ? ws_accept_for(*key) : "";
        return p->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        acc + "\r\n\r\n" + behind);
    }
    bool dial_and_upgrade(WsPeer *p, uint32_t timeout = 2000, const std::string &behind = "") {
        c = ns_http_ws_connect(url().c_str(), 0, timeout, rec_cb, &rec);
        WsHead h;
        int before = rec.connected;
        return c && accept(p, &h) && answer(p, h, behind) && pump_until([&] { return rec.connected > before; });
    }
};

TEST_F(WsClient, HandshakeRequest) {
    c = ns_http_ws_connect(url("/path/x?a=1").c_str(), 0, 3000, rec_cb, &rec);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->ws, nullptr);
    EXPECT_EQ(rec.created, 1);
    EXPECT_FALSE(rec.created_arg) << "a client's WebSocket state is made before its handshake";
    WsPeer p;
    WsHead h;
    ASSERT_TRUE(accept(&p, &h));
    EXPECT_EQ(h.start_line, "GET /path/x?a=1 HTTP/1.1");
    std::vector<std::pair<std::string, std::string>> want_order = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                                                   {"Connection", "Upgrade"},
                                                                   {"Upgrade", "websocket"},
                                                                   {"Sec-WebSocket-Version", "13"}};
    ASSERT_GE(h.headers.size(), 6u);
    for (size_t i = 0; i < want_order.size(); i++) EXPECT_EQ(h.headers[i], want_order[i]);
    EXPECT_EQ(h.headers[4].first, "Sec-WebSocket-Key");
    EXPECT_EQ(h.headers[4].second.size(), 24u);
    EXPECT_EQ(h.headers[4].second.substr(22), "==") << "Base64 of 16 bytes";
    EXPECT_EQ(h.headers[5], (std::pair<std::string, std::string>{"X-WebSocket-Heartbeat", "1500"}));
    EXPECT_EQ(h.get("X-WebSocket-Tunnel-IP"), nullptr);
    // The 101 and a first frame in one write: the frame is read next.
    ASSERT_TRUE(answer(&p, h, ws_frame(1, "hi", true, false)));
    ASSERT_TRUE(pump_until([&] { return rec.messages.size() == 1; }));
    EXPECT_EQ(rec.connected, 1);
    EXPECT_EQ(rec.messages[0], (Msg{1, "hi"}));
    EXPECT_EQ(c->ns->layer, (uint32_t)NS_LAYER_WS);
    EXPECT_EQ(c->ws->heartbeat, 1500u);
}

// The handshake's target and Host are built as the HTTP client builds them: the URL's own
// escapes go as they are, the fragment stays behind, a port that is not the default is named.
TEST_F(WsClient, HandshakeTargetKeepsTheUrlsEscapes) {
    const struct {
        const char *rest;
        const char *line;
    } cases[] = {
        {"/a%20b/c?x=%2F&y=1:2@3,4", "GET /a%20b/c?x=%2F&y=1:2@3,4 HTTP/1.1"},
        {"/rpc#frag", "GET /rpc HTTP/1.1"},
        {"", "GET / HTTP/1.1"},
        {"/sp ace", "GET /sp%20ace HTTP/1.1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.rest);
        c = ns_http_ws_connect(url(k.rest).c_str(), 0, 3000, rec_cb, &rec);
        ASSERT_NE(c, nullptr);
        WsPeer p;
        WsHead h;
        ASSERT_TRUE(accept(&p, &h));
        EXPECT_EQ(h.start_line, k.line);
        ASSERT_NE(h.get("Host"), nullptr);
        EXPECT_EQ(*h.get("Host"), "127.0.0.1:" + std::to_string(port));
        close_all_http();
    }
}

// A server that drips its 101 gains no time: the handshake's answer must be whole within the
// time-out; the client then dials again.
TEST_F(WsClient, DrippedHandshakeAnswerEndsWithTheTimeout) {
    int64_t t0 = now_ms();
    c = ns_http_ws_connect(url().c_str(), 0, 300, rec_cb, &rec);
    WsPeer p;
    WsHead h;
    ASSERT_TRUE(accept(&p, &h));
    ASSERT_TRUE(p.write("HTTP/1.1 101 Switching Protocols\r\nX-Drip: "));
    int64_t end = now_ms() + 8000;
    while (rec.errors.empty() && now_ms() < end) {
        pump_for(50);
        if (!p.write("a")) break;
    }
    int64_t took = now_ms() - t0;
    ASSERT_FALSE(rec.errors.empty()) << "still waiting after 8 s";
    EXPECT_EQ(rec.errors[0], NS_ERROR_REQUEST_TIMEOUT);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 4000);
    EXPECT_EQ(rec.connected, 0);
    WsPeer p2;
    WsHead h2;
    ASSERT_TRUE(accept(&p2, &h2)) << "dialled again";
    ASSERT_TRUE(answer(&p2, h2));
    ASSERT_TRUE(pump_until([&] { return rec.connected == 1; }));
}

TEST_F(WsClient, EveryClientFrameIsMasked) {
    WsPeer p;
    ASSERT_TRUE(dial_and_upgrade(&p));
    std::string b70k = big(70000, '0');
    ASSERT_EQ(ns_http_ws_send_text(c, "hello", 5), 0);
    ASSERT_EQ(ns_http_ws_send_text(c, "hello", -1), 0);
    ASSERT_EQ(ns_http_ws_send_data(c, b70k.data(), (ptrdiff_t)b70k.size()), 0);
    // (The client's own heartbeat pings are skipped.)
    WsFrame f1, f2, f3;
    ASSERT_TRUE(p.read_data_frame(&f1, 2000));
    ASSERT_TRUE(p.read_data_frame(&f2, 2000));
    ASSERT_TRUE(p.read_data_frame(&f3, 3000));
    EXPECT_TRUE(f1.masked && f2.masked && f3.masked);
    EXPECT_EQ(f1.payload, "hello");
    EXPECT_EQ(f2.payload, "hello");
    EXPECT_NE(f1.raw.substr(2, 4), f2.raw.substr(2, 4)) << "a fresh key per frame";
    EXPECT_EQ(f3.len7, 127);
    EXPECT_EQ(f3.opcode, 2);
    EXPECT_EQ(f3.payload, b70k);
    // Answers to the server's pings and soft pings are masked too.
    ASSERT_TRUE(p.send(9, "echo", false));
    ASSERT_TRUE(p.send(1, "PING", false));
    WsFrame g;
    ASSERT_TRUE(p.read_data_frame(&g, 2000));
    EXPECT_EQ(g.opcode, 10);
    EXPECT_TRUE(g.masked);
    EXPECT_EQ(g.payload, "echo");
    ASSERT_TRUE(p.read_data_frame(&g, 2000));
    EXPECT_EQ(g.opcode, 1);
    EXPECT_TRUE(g.masked);
    EXPECT_EQ(g.payload, "PONG");
}

TEST_F(WsClient, FragmentedMessageFromTheServer) {
    WsPeer p;
    ASSERT_TRUE(dial_and_upgrade(&p));
    ASSERT_TRUE(
        p.write(ws_frame(2, "ab", false, false) + ws_frame(9, "", true, false) + ws_frame(0, "cd", true, false)));
    ASSERT_TRUE(pump_until([&] { return rec.messages.size() == 1; }));
    EXPECT_EQ(rec.messages[0], (Msg{2, "abcd"}));
    WsFrame f;
    do {
        ASSERT_TRUE(p.read_frame(&f, 2000));
    } while (f.opcode == 9);
    EXPECT_EQ(f.raw.substr(0, 2), std::string("\x8a\x80", 2)) << "the empty ping's pong, masked";
}

TEST_F(WsClient, HeartbeatPings) {
    WsPeer p;
    ASSERT_TRUE(dial_and_upgrade(&p, 400));
    BeatLog log;
    p.pump = [&] { log.turn(&c); };
    size_t received = 0;
    int64_t end = now_ms() + 10000;
    while (log.beats.size() < 6 && now_ms() < end) {
        WsFrame f;
        if (p.read_frame(&f, 10)) {
            EXPECT_EQ(f.opcode, 9);
            EXPECT_TRUE(f.masked);
            EXPECT_TRUE(f.payload.empty());
            received++;
            // The server's pong keeps the client's own inactivity check satisfied.
            ASSERT_TRUE(p.write(std::string("\x8a\x00", 2)));
        }
    }
    log.expect_period(200, received);
    EXPECT_EQ(rec.ws_disconnects.size(), 0u);
}

TEST_F(WsClient, WrongAcceptDisconnectsAndDialsAgain) {
    c = ns_http_ws_connect(url().c_str(), 0, 300, rec_cb, &rec);
    WsPeer p;
    WsHead h1;
    ASSERT_TRUE(accept(&p, &h1));
    ASSERT_TRUE(answer(&p, h1, "", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="));
    EXPECT_TRUE(p.wait_closed(2000));
    WsPeer p2;
    WsHead h2;
    ASSERT_TRUE(accept(&p2, &h2));
    ASSERT_NE(h2.get("Sec-WebSocket-Key"), nullptr);
    EXPECT_NE(*h2.get("Sec-WebSocket-Key"), *h1.get("Sec-WebSocket-Key"));
    EXPECT_EQ(rec.connected, 0);
    ASSERT_TRUE(answer(&p2, h2));
    ASSERT_TRUE(pump_until([&] { return rec.connected == 1; }));
}

TEST_F(WsClient, RefusedHandshakeDialsAgain) {
    c = ns_http_ws_connect(url().c_str(), 0, 300, rec_cb, &rec);
    WsPeer p;
    WsHead h;
    ASSERT_TRUE(accept(&p, &h));
    ASSERT_TRUE(p.write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy"));
    EXPECT_TRUE(p.wait_closed(2000));
    WsPeer p2;
    WsHead h2;
    ASSERT_TRUE(accept(&p2, &h2)) << "a refused handshake is tried again";
    ASSERT_TRUE(answer(&p2, h2));
    ASSERT_TRUE(pump_until([&] { return rec.connected == 1; }));
}

TEST_F(WsClient, ReconnectsAfterTheServerDrops) {
    WsPeer p;
    ASSERT_TRUE(dial_and_upgrade(&p, 300));
    ns_http_connection *first = c;
    p.fd.reset();
    ASSERT_TRUE(pump_until([&] { return rec.ws_disconnects.size() == 1; }));
    WsPeer p2;
    WsHead h;
    ASSERT_TRUE(accept(&p2, &h));
    ASSERT_TRUE(answer(&p2, h, ws_frame(1, "again", true, false)));
    ASSERT_TRUE(pump_until([&] { return rec.messages.size() == 1; }));
    EXPECT_EQ(rec.connected, 2);
    EXPECT_EQ(rec.conn, first) << "the same record carries the new connection";
    EXPECT_EQ(rec.messages[0].text, "again");
}

TEST_F(WsClient, CloseFromTheServerIsAnsweredAndTheClientDialsAgain) {
    WsPeer p;
    ASSERT_TRUE(dial_and_upgrade(&p, 300));
    ASSERT_TRUE(p.write(ws_frame(8, std::string("\x03\xe8", 2), true, false)));
    WsFrame f;
    do {
        ASSERT_TRUE(p.read_frame(&f, 2000));
    } while (f.opcode == 9);
    EXPECT_EQ(f.opcode, 8);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.payload, std::string("\x03\xe8", 2));
    EXPECT_TRUE(p.wait_closed(2000));
    WsPeer p2;
    WsHead h;
    ASSERT_TRUE(accept(&p2, &h));
}

// The library's client against a server that breaks the rules for its direction: the client
// answers with a masked close frame carrying the code, ends the connection, and dials again.
TEST_F(WsClient, InputThatFailsIsAnsweredWithItsCloseCode) {
    const struct {
        const char *name;
        std::string bytes;  // from the server
        unsigned code;
    } cases[] = {
        {"a masked frame from the server", ws_frame(1, "masked", true, true), 1002},
        {"RSV1 set", ws_frame(1, "x", true, false, 0, 4), 1002},
        {"reserved opcode", ws_frame(5, "x", true, false), 1002},
        {"text that is not UTF-8", ws_frame(1, "\xC3\x28", true, false), 1007},
        {"a first fragment that cannot begin UTF-8", ws_frame(1, "\xED\xA0", false, false), 1007},
        {"close code 1005", ws_frame(8, code2(1005), true, false), 1002},
        {"close with one byte", ws_frame(8, "\x03", true, false), 1002},
        {"close code 4001 is echoed", ws_frame(8, code2(4001) + "later", true, false), 4001},
        {"a frame above the input limit", std::string("\x82\x7f\x00\x00\x00\x00\x00\x10\x00\x00", 10), 1009},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        rec.messages.clear();
        [&] {
            WsPeer p;
            ASSERT_TRUE(dial_and_upgrade(&p, 300));
            c->ns->in_limit = 64 * 1024;
            ASSERT_TRUE(p.write(tc.bytes));
            WsFrame f;
            do {
                ASSERT_TRUE(p.read_frame(&f, 3000));
            } while (f.opcode == 9);  // the client's heartbeat
            EXPECT_EQ(f.opcode, 8);
            EXPECT_TRUE(f.masked);
            EXPECT_EQ(testing::PrintToString(f.payload), testing::PrintToString(code2(tc.code)));
            EXPECT_TRUE(p.wait_closed(3000));
            WsPeer again;
            WsHead h;
            EXPECT_TRUE(accept(&again, &h)) << "dialled again";
            EXPECT_TRUE(rec.messages.empty());
        }();
        close_all_http();
    }
}

std::vector<std::string> g_core_log;

TEST_F(WsClient, UrlThatDoesNotSplit) {
    // The core's log shows every connection attempt.
    g_core_log.clear();
    ns_on_log = [](const char *line) { g_core_log.push_back(line); };
    for (const char *bad : {"ws://", "ws://host:port/", "ws://:80/", "ws://127.0.0.1:0/", "wss://127.0.0.1:65536/",
                            "ws://127.0.0.1:4294967376/", (const char *)nullptr}) {
        SCOPED_TRACE(bad ? bad : "(null)");
        rec = Rec();
        ns_http_connection *x = ns_http_ws_connect(bad, 0, 1000, rec_cb, &rec);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->ws, nullptr);
        ASSERT_NE(x->ns, nullptr);
        EXPECT_LT(x->ns->fd, 0) << "no socket is opened";
        EXPECT_EQ(x->ns->state & (NS_STATE_CONNECTING | NS_STATE_CONNECTED | NS_STATE_RECONNECT | NS_STATE_KEEP), 0);
        ASSERT_TRUE(pump_until([&] { return !rec.errors.empty(); }));
        EXPECT_EQ(rec.errors, std::vector<int>{NS_HTTP_ERROR_URI});
        EXPECT_EQ(NS_HTTP_ERROR_URI, 2400);
        ASSERT_TRUE(pump_until([&] { return rec.count(NS_HTTP_EV_DELETED) == 1; }));
        EXPECT_EQ(rec.count(NS_HTTP_EV_CONNECTED), 0);
    }
    ns_on_log = nullptr;
    for (const std::string &l : g_core_log) EXPECT_EQ(l.find("connect tcp"), std::string::npos) << l;
}

TEST_F(WsClient, DefaultPorts) {
    // Nothing listens there; only the chosen port is looked at.
    ns_http_connection *a = ns_http_ws_connect("ws://127.0.0.1/x", 0, 1000, rec_cb, &rec);
    ns_http_connection *b = ns_http_ws_connect("wss://127.0.0.1/x", 0, 1000, rec_cb, &rec);
    ns_http_connection *d = ns_http_ws_connect("wss://127.0.0.1:8443/x", 0, 1000, rec_cb, &rec);
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(((ns_tcp_address *)a->ns->address)->port, 80);
    EXPECT_FALSE(a->ns->state & NS_STATE_TLS);
    EXPECT_EQ(((ns_tcp_address *)b->ns->address)->port, 443);
    EXPECT_TRUE(b->ns->state & NS_STATE_TLS);
    EXPECT_EQ(((ns_tcp_address *)d->ns->address)->port, 8443);
    EXPECT_TRUE(a->ns->state & NS_STATE_RECONNECT);
}

// ---- at a fresh boot ------------------------------------------------------------------------

// Runs the current test again in a new process whose monotonic clock reads about one second, in
// a time namespace of its own: the inner run sees WS_BOOT_INNER set. The result is the inner
// run's exit status, or -1 with *why when no time namespace can be made.
int run_at_boot(std::string *why) {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        std::string refused = timens_fresh_boot(1);
        if (!refused.empty()) {
            (void)!write(pipefd[1], refused.data(), refused.size());
            _exit(100);
        }
        close(pipefd[1]);
        pid_t inner = fork();  // the namespace holds the children made from now on
        if (inner == 0) {
            setenv("WS_BOOT_INNER", "1", 1);
            execl("/proc/self/exe", "test_ws", filter.c_str(), (char *)nullptr);
            _exit(101);
        }
        int st = 0;
        if (inner < 0 || waitpid(inner, &st, 0) != inner) _exit(102);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 103);
    }
    close(pipefd[1]);
    char refused[256];
    ssize_t n = read(pipefd[0], refused, sizeof refused);
    close(pipefd[0]);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
    if (n > 0) {
        *why = std::string(refused, (size_t)n);
        return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The first heartbeat goes out at the first maintenance pass also while the clock since boot is
// below the period: the client's ping and the server's pong both come at once, not a period
// after boot.
TEST(WsBoot, FirstBeatsAtOnceAfterAFreshBoot) {
    if (!getenv("WS_BOOT_INNER")) {
        std::string why;
        int rc = run_at_boot(&why);
        if (rc < 0 && !why.empty()) GTEST_SKIP() << why;
        EXPECT_EQ(rc, 0) << "the run in the time namespace failed (its output is above)";
        return;
    }
    ASSERT_LT(ns_clock(), 5000u) << "the clock reads as at a fresh boot";
    const uint32_t timeout = 20000;  // a period of 10 s, beyond the clock
    // The library's client: its ping.
    RawFd lfd(raw_tcp_listen(0));
    ASSERT_GE(lfd.fd, 0);
    Rec crec;
    std::string url = "ws://127.0.0.1:" + std::to_string(raw_local_port(lfd.fd)) + "/";
    ns_http_connection *c = ns_http_ws_connect(url.c_str(), 0, timeout, rec_cb, &crec);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(pump_until([&] { return raw_readable(lfd.fd, 0); }));
    WsPeer sp(raw_accept(lfd.fd, 500));
    sp.pump = pump;
    WsHead h;
    ASSERT_TRUE(sp.read_head(&h, 3000));
    const std::string *key = h.get("Sec-WebSocket-Key");
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(sp.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         ws_accept_for(*key) + "\r\n\r\n"));
    WsFrame f;
    ASSERT_TRUE(sp.read_frame(&f, 3000)) << "the client's first ping";
    EXPECT_EQ(f.opcode, 9);
    // The library's server: its pong to a client that announced the period.
    uint16_t port = raw_free_port();
    Rec srec;
    ns_connection *listener = ns_http_listen(port, 0, rec_cb, &srec);
    ASSERT_NE(listener, nullptr);
    WsPeer cp(raw_tcp_connect(port));
    cp.pump = pump;
    ASSERT_TRUE(ws_client_handshake(&cp, "/ws", ws_sample_key, {"X-WebSocket-Heartbeat: 10000"}, &h, 3000));
    ASSERT_EQ(h.status, 101);
    ASSERT_TRUE(cp.read_frame(&f, 3000)) << "the server's first pong";
    EXPECT_EQ(f.opcode, 10);
    close_all_http();
    ns_close(listener);
    pump_for(20);
}

// ---- tunnel ---------------------------------------------------------------------------------

// The tunnel is made when the accepted side's WebSocket state is created (before its 101) or
// once it is connected.
class WsTunnel : public ::testing::TestWithParam<int> {};

TEST_P(WsTunnel, RelaysBothWaysAndClosesTogether) {
    const int at = GetParam();
    Rec rec;
    RawFd back(raw_tcp_listen(0));
    uint16_t back_port = raw_local_port(back.fd);
    std::string back_url = "ws://127.0.0.1:" + std::to_string(back_port) + "/up";
    ns_http_connection *near = nullptr;
    rec.hook = [&](ns_http_connection *c, int ev, void *) {
        if (ev == at && !(c->ns->kind & NS_KIND_CLIENT)) {
            near = c;
            EXPECT_NE(ns_http_ws_tunnel(c, back_url.c_str(), 0, 2000), nullptr);
        }
    };
    uint16_t port = raw_free_port();
    ns_connection *listener = ns_http_listen(port, 0, rec_cb, &rec);
    ASSERT_NE(listener, nullptr);

    WsPeer front(raw_tcp_connect(port));
    front.pump = pump;
    // A frame right behind the upgrade: held until the far side's handshake is done.
    std::string early = ws_frame(1, "early", true, true, 0x01020304u);
    ASSERT_TRUE(front.write(ws_upgrade_request("/ws", ws_sample_key, {"X-WebSocket-Heartbeat: 100"}) + early));
    WsHead h;
    ASSERT_TRUE(front.read_head(&h, 3000));
    ASSERT_EQ(h.status, 101);
    ASSERT_NE(near, nullptr);
    EXPECT_EQ(near->ns->timeout, 0u) << "no inactivity close on the relayed side";
    EXPECT_EQ(near->ws->heartbeat, 0u);
    EXPECT_FALSE(near->flags & NS_HTTP_FLAG_ATTACHABLE);

    ASSERT_TRUE(pump_until([&] { return raw_readable(back.fd, 0); }));
    WsPeer far(raw_accept(back.fd, 500));
    far.pump = pump;
    WsHead fh;
    ASSERT_TRUE(far.read_head(&fh, 3000));
    ASSERT_NE(fh.get("X-WebSocket-Tunnel-IP"), nullptr);
    EXPECT_EQ(*fh.get("X-WebSocket-Tunnel-IP"), "127.0.0.1");
    EXPECT_EQ(fh.start_line, "GET /up HTTP/1.1");
    ASSERT_TRUE(far.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " +
                          ws_accept_for(*fh.get("Sec-WebSocket-Key")) + "\r\n\r\n"));
    ASSERT_TRUE(far.fill(early.size(), 3000));
    EXPECT_EQ(far.buf, early) << "relayed byte for byte";
    far.buf.clear();

    std::string later = ws_frame(2, "later", true, true, 0x0A0B0C0Du);
    ASSERT_TRUE(front.write(later));
    ASSERT_TRUE(far.fill(later.size(), 3000));
    EXPECT_EQ(far.buf, later);
    far.buf.clear();
    std::string down = ws_frame(1, "down", true, false) + std::string("\x8a\x00", 2);
    ASSERT_TRUE(far.write(down));
    ASSERT_TRUE(front.fill(down.size(), 3000));
    EXPECT_EQ(front.buf, down);
    EXPECT_TRUE(rec.messages.empty()) << "relayed frames are not messages";

    far.fd.reset();
    EXPECT_TRUE(front.wait_closed(3000)) << "the far side's end closes the near side";
    close_all_http();
    ns_close(listener);
    pump_for(20);
}

INSTANTIATE_TEST_SUITE_P(At, WsTunnel, ::testing::Values(NS_HTTP_EV_WS_CREATED, NS_HTTP_EV_WS_CONNECTED));

// ---- frame header peek ---------------------------------------------------------------------

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s += (char)x;
    return s;
}

std::string len64(uint64_t n) {
    std::string s;
    for (int i = 7; i >= 0; i--) s += (char)(n >> (8 * i));
    return s;
}

std::string header_fields(unsigned fin, unsigned opcode, unsigned masked, unsigned header_len, unsigned len_end,
                          uint64_t payload, uint64_t size) {
    return "fin " + std::to_string(fin) + ", opcode " + std::to_string(opcode) + ", masked " + std::to_string(masked) +
        ", header " + std::to_string(header_len) + ", key at " + std::to_string(len_end) + ", payload " +
        std::to_string(payload) + ", size " + std::to_string(size);
}

TEST(WsPeek, HeadersOfEveryLengthForm) {
    const std::string key = bytes({0x11, 0x22, 0x33, 0x44});
    struct Case {
        const char *name;
        std::string frame;  // whole
        unsigned fin, opcode, masked, header_len, len_end;
        uint64_t payload;
    } cases[] = {
        {"text, 7-bit", bytes({0x81, 5}) + "hello", 1, 1, 0, 2, 2, 5},
        {"masked text", bytes({0x81, 0x85}) + key + "hello", 1, 1, 1, 6, 2, 5},
        {"empty binary", bytes({0x82, 0}), 1, 2, 0, 2, 2, 0},
        {"125 bytes, 7-bit", bytes({0x82, 125}) + std::string(125, 'x'), 1, 2, 0, 2, 2, 125},
        {"126 bytes, 16-bit", bytes({0x82, 126, 0, 126}) + std::string(126, 'x'), 1, 2, 0, 4, 4, 126},
        {"masked 16-bit", bytes({0x81, 0x80 | 126, 0xFF, 0xFF}) + key + std::string(65535, 'x'), 1, 1, 1, 8, 4, 65535},
        {"65536 bytes, 64-bit", bytes({0x82, 127}) + len64(65536) + std::string(65536, 'x'), 1, 2, 0, 10, 10, 65536},
        {"masked 64-bit", bytes({0x82, 0x80 | 127}) + len64(3) + key + "abc", 1, 2, 1, 14, 10, 3},
        {"first fragment", bytes({0x01, 2}) + "ab", 0, 1, 0, 2, 2, 2},
        {"continuation", bytes({0x00, 1}) + "c", 0, 0, 0, 2, 2, 1},
        {"ping with 125 bytes", bytes({0x89, 125}) + std::string(125, 'p'), 1, 9, 0, 2, 2, 125},
        {"native pong", bytes({0x8A, 0}), 1, 10, 0, 2, 2, 0},
        {"close", bytes({0x88, 2, 0x03, 0xE8}), 1, 8, 0, 2, 2, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ns_http_ws_frame f;
        std::string more = k.frame + bytes({0x89, 0});  // a frame behind changes nothing
        for (const std::string *in : {&k.frame, (const std::string *)&more}) {
            ASSERT_EQ(ns_http_ws_peek_frame(in->data(), in->size(), UINT64_MAX, &f), NS_HTTP_WS_PEEK_OK);
            EXPECT_EQ(
                header_fields(f.fin, f.opcode, f.masked, f.header_len, f.len_end, f.payload_len, f.size),
                header_fields(k.fin, k.opcode, k.masked, k.header_len, k.len_end, k.payload, k.header_len + k.payload));
            if (k.masked) {
                EXPECT_EQ(std::string((const char *)f.key, 4), key);
            }
        }
        // Short by one byte at every offset: first the header, then the whole frame is asked for.
        for (size_t n = 0; n < k.frame.size(); n++) {
            SCOPED_TRACE(n);
            ASSERT_EQ(ns_http_ws_peek_frame(k.frame.data(), n, UINT64_MAX, &f), NS_HTTP_WS_PEEK_SHORT);
            uint64_t want = n < 2 ? 2 : n < k.header_len ? k.header_len : k.header_len + k.payload;
            ASSERT_EQ(f.size, want);
        }
    }
}

TEST(WsPeek, BadHeadersAreJudgedOnceWhole) {
    struct Case {
        const char *name;
        std::string header;
        uint64_t limit;
        int result;
    } cases[] = {
        {"reserved data opcode 3", bytes({0x83, 0}), UINT64_MAX, NS_HTTP_WS_PEEK_BAD_OPCODE},
        {"reserved data opcode 7", bytes({0x87, 1}), UINT64_MAX, NS_HTTP_WS_PEEK_BAD_OPCODE},
        {"reserved control opcode 11", bytes({0x8B, 0}), UINT64_MAX, NS_HTTP_WS_PEEK_BAD_CONTROL},
        {"reserved control opcode 15", bytes({0x8F, 0}), UINT64_MAX, NS_HTTP_WS_PEEK_BAD_CONTROL},
        {"fragmented ping", bytes({0x09, 0}), UINT64_MAX, NS_HTTP_WS_PEEK_BAD_CONTROL},
        {"ping of 126 bytes", bytes({0x89, 126, 0, 126}), UINT64_MAX, NS_HTTP_WS_PEEK_BAD_CONTROL},
        {"close of 126 bytes, masked", bytes({0x88, 0x80 | 126, 0, 126, 1, 2, 3, 4}), UINT64_MAX,
         NS_HTTP_WS_PEEK_BAD_CONTROL},
        {"one byte over the limit", bytes({0x81, 5}), 6, NS_HTTP_WS_PEEK_OVERSIZE},
        {"at the limit", bytes({0x81, 5}), 7, NS_HTTP_WS_PEEK_SHORT},
        {"64-bit length over the limit", bytes({0x82, 127}) + len64(1ull << 63), 1u << 20, NS_HTTP_WS_PEEK_OVERSIZE},
        {"largest 64-bit length, no limit", bytes({0x82, 127}) + len64(UINT64_MAX), UINT64_MAX, NS_HTTP_WS_PEEK_SHORT},
        {"bad opcode before oversize", bytes({0x84, 127}) + len64(1ull << 40), 100, NS_HTTP_WS_PEEK_BAD_OPCODE},
        {"no room at all", bytes({0x8A, 0}), 0, NS_HTTP_WS_PEEK_OVERSIZE},
        {"RSV1", bytes({0xC1, 0}), UINT64_MAX, NS_HTTP_WS_PEEK_BAD_RSV},
        {"RSV3 on a masked ping", bytes({0x99, 0x80, 1, 2, 3, 4}), UINT64_MAX, NS_HTTP_WS_PEEK_BAD_RSV},
        {"reserved bits before a bad opcode", bytes({0xF3, 0}), UINT64_MAX, NS_HTTP_WS_PEEK_BAD_RSV},
        {"reserved bits before oversize", bytes({0xA2, 127}) + len64(1ull << 40), 100, NS_HTTP_WS_PEEK_BAD_RSV},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ns_http_ws_frame f;
        EXPECT_EQ(ns_http_ws_peek_frame(k.header.data(), k.header.size(), k.limit, &f), k.result);
        EXPECT_EQ(f.header_len, k.header.size());
        EXPECT_EQ(f.rsv, ((unsigned char)k.header[0] >> 4) & 7u);
        if (k.result == NS_HTTP_WS_PEEK_SHORT) {
            EXPECT_EQ(f.size, f.payload_len == UINT64_MAX ? UINT64_MAX : f.header_len + f.payload_len);
        }
        // Before the whole header is in, nothing is judged yet.
        for (size_t n = 0; n < k.header.size(); n++)
            EXPECT_EQ(ns_http_ws_peek_frame(k.header.data(), n, k.limit, &f), NS_HTTP_WS_PEEK_SHORT) << n;
    }
    ns_http_ws_frame f;
    EXPECT_EQ(ns_http_ws_peek_frame(nullptr, 0, UINT64_MAX, &f), NS_HTTP_WS_PEEK_SHORT);
    EXPECT_EQ(f.size, 2u);
}

}  // namespace
