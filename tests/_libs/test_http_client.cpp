// HTTP client and downloads over loopback. The server side of every test is a scripted peer on
// plain sockets (each accepted connection runs a script on its own thread, reading requests with
// the head reader of ws_client.h), so that the bytes the client sends and receives do not pass
// through the library's own framing code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ns.h"
#include "ns_loop.h"
#include "ns_http.h"
#include "ns_http_ws.h"
#include "http_client.h"
#include "rawsock.h"
#include "testfs.h"
#include "tls_peer.h"
#include "ws_client.h"

namespace {

template <class F> bool pump_until(F pred, int timeout_ms = 5000) { return poll_until(pred, timeout_ms); }

void pump_for(int ms) { poll_for(ms); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class ClientEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        ns_param_poll_interval = 5;
        ns_http_init();
    }
    void TearDown() override { ns_http_free(); }
};
const auto *client_env = ::testing::AddGlobalTestEnvironment(new ClientEnv);

// ---- the scripted server --------------------------------------------------------------------

struct Req {
    WsHead head;
    std::string body;
    int conn = -1;  // index of the connection it came on
    std::string header(const std::string &name) const {
        const std::string *v = head.get(name);
        return v ? *v : std::string();
    }
    bool has(const std::string &name) const { return head.get(name) != nullptr; }
};

class Server {
  public:
    // Runs once per accepted connection, on a thread of its own; index counts from 0.
    using Script = std::function<void(Server &, WsPeer &, int index)>;

    explicit Server(Script s) : script(std::move(s)) {
        listener.reset(raw_tcp_listen(0));
        port = raw_local_port(listener.fd);
        acceptor = std::thread([this] { accept_loop(); });
    }
    ~Server() {
        stopping = true;
        acceptor.join();
        {
            std::lock_guard<std::mutex> g(mu);
            for (int fd : open_fds) shutdown(fd, SHUT_RDWR);
        }
        for (auto &t : workers) t.join();
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Reads one request (head and a Content-Length body) and records it.
    bool read(WsPeer &p, int index, Req *out = nullptr, int timeout_ms = 5000) {
        Req r;
        r.conn = index;
        if (!p.read_head(&r.head, timeout_ms)) return false;
        const std::string *len = r.head.get("Content-Length");
        if (len) {
            size_t n = (size_t)std::stoul(*len);
            if (!p.fill(n, timeout_ms)) return false;
            r.body = p.buf.substr(0, n);
            p.buf.erase(0, n);
        }
        std::lock_guard<std::mutex> g(mu);
        reqs.push_back(r);
        if (out) *out = r;
        return true;
    }
    std::vector<Req> requests() {
        std::lock_guard<std::mutex> g(mu);
        return reqs;
    }
    int accepted() const { return accepted_count; }
    std::string url(const std::string &target = "/") const {
        return "http://127.0.0.1:" + std::to_string(port) + target;
    }

    uint16_t port = 0;
    std::atomic<bool> stopping{false};

  private:
    void accept_loop() {
        while (!stopping) {
            int fd = raw_accept(listener.fd, 20);
            if (fd < 0) continue;
            int index = accepted_count++;
            {
                std::lock_guard<std::mutex> g(mu);
                open_fds.insert(fd);
            }
            workers.emplace_back([this, fd, index] {
                WsPeer p(fd);
                script(*this, p, index);
                std::lock_guard<std::mutex> g(mu);
                open_fds.erase(fd);
            });
        }
    }

    Script script;
    RawFd listener;
    std::thread acceptor;
    std::vector<std::thread> workers;
    std::mutex mu;
    std::set<int> open_fds;
    std::vector<Req> reqs;
    std::atomic<int> accepted_count{0};
};

// Answers every request of a connection with the same bytes until the client closes.
Server::Script answer_all(const std::string &reply) {
    return [reply](Server &s, WsPeer &p, int i) {
        while (s.read(p, i))
            if (!p.write(reply)) return;
    };
}

std::string ok(const std::string &body, const std::string &extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// ---- the client's side -------------------------------------------------------------------------

struct Outcome {
    std::vector<int> events;
    std::vector<int> errors;  // NS_HTTP_EV_ERROR codes
    int responses = 0;
    int status = -1;
    int error = -1;
    std::string error_text;
    std::string body;
    size_t body_len = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;                     // of the request the response answers
    ns_http_connection *conn = nullptr;  // only compared: the record may be gone by now
    uint32_t conn_id = 0;
    uint32_t conn_timeout = 0;
    std::function<void(ns_http_connection *, http_response *)> on_response;
    std::function<void(ns_http_connection *, int)> on_error;
    bool done() const { return responses > 0; }
};

int outcome_cb(ns_http_connection *c, int ev, void *arg, void *user) {
    Outcome *o = (Outcome *)user;
    if (!o) return 0;
    o->events.push_back(ev);
    if (ev == NS_HTTP_EV_ERROR) {
        o->errors.push_back(*(int *)arg);
        if (o->on_error) o->on_error(c, *(int *)arg);
    }
    if (ev == NS_HTTP_EV_RESPONSE) {
        http_response *r = (http_response *)arg;
        o->responses++;
        o->status = (int)r->status;
        o->error = r->error;
        o->error_text = r->error_text ? r->error_text : "";
        o->body.assign(r->body ? r->body : "", r->body_len);
        o->body_len = r->body_len;
        EXPECT_TRUE(!r->body || r->body[r->body_len] == 0) << "the body is NUL-terminated";
        o->headers.clear();
        for (int32_t i = 0; i < r->headers.count; i++)
            o->headers.emplace_back(r->headers.items[i].name ? r->headers.items[i].name : "",
                                    r->headers.items[i].value ? r->headers.items[i].value : "");
        o->url = r->request && r->request->url ? r->request->url : "";
        o->conn = c;
        o->conn_id = c->id;
        o->conn_timeout = c->ns ? c->ns->timeout : 0;
        if (o->on_response) o->on_response(c, r);
    }
    return 0;
}

// Closes every HTTP-layer record and waits until they are freed, so tests share no connection.
void close_all_http() {
    for (ns_connection *n = ns_connections; n; n = n->next) {
        ns_http_connection *c = ns_http_connection_of(n);
        if (c) {
            c->cb = nullptr;
            ns_close(n);
        }
    }
    pump_until([] {
        for (ns_connection *n = ns_connections; n; n = n->next)
            if (ns_http_connection_of(n)) return false;
        return true;
    });
}

class HttpClientTest : public ::testing::Test {
  protected:
    void TearDown() override {
        close_all_http();
        ns_param_in_limit = 16 * 1024 * 1024;
        ns_http_on_log = nullptr;
    }
    // Sends a request and turns the loop until its outcome came.
    void run(Outcome &o, const std::string &url, const char *method = nullptr, const kv_list *headers = nullptr,
             const char *body = nullptr, uint32_t timeout = 5000, uint8_t verify = 0) {
        ASSERT_NE(ns_http_request(url.c_str(), method, headers, body, verify, timeout, outcome_cb, &o), nullptr);
        ASSERT_TRUE(pump_until([&] { return o.done(); }, 8000));
    }
};

// ---- request line, header and body ---------------------------------------------------------

TEST_F(HttpClientTest, RequestLineHeaderOrderAndBody) {
    Server s(answer_all(ok("fine")));
    std::string host = "127.0.0.1:" + std::to_string(s.port);
    kv_list *h = ns_http_init_headers(4);
    ns_http_set_header_str(h, "X-First", "1");
    ns_http_set_header_str(h, "X-Empty", nullptr);  // no value: not sent
    ns_http_set_header_str(h, "X-Second", "two");
    ns_http_set_header_str(h, "Content-Length", "999");  // the layer frames the body itself
    ns_http_set_header_str(h, "Transfer-Encoding", "chunked");
    struct Case {
        const char *method;
        const char *target;
        const char *body;
        std::string line;
        std::string head;  // header lines after the request line
    } cases[] = {
        {nullptr, "/a?b=c", nullptr, "GET /a?b=c HTTP/1.1", "Host: " + host + "\r\nX-First: 1\r\nX-Second: two\r\n"},
        {nullptr, "/post", "hello", "POST /post HTTP/1.1",
         "Host: " + host + "\r\nContent-Length: 5\r\nX-First: 1\r\nX-Second: two\r\n"},
        {"put", "/", "x", "PUT / HTTP/1.1",
         "Host: " + host + "\r\nContent-Length: 1\r\nX-First: 1\r\nX-Second: two\r\n"},
        {"Delete", "/d", nullptr, "DELETE /d HTTP/1.1", "Host: " + host + "\r\nX-First: 1\r\nX-Second: two\r\n"},
        {"PATCH", "/p", nullptr, "PATCH /p HTTP/1.1",
         "Host: " + host + "\r\nContent-Length: 0\r\nX-First: 1\r\nX-Second: two\r\n"},
        {"Post", "/", nullptr, "POST / HTTP/1.1",
         "Host: " + host + "\r\nContent-Length: 0\r\nX-First: 1\r\nX-Second: two\r\n"},
        {"get", "/g", "body", "GET /g HTTP/1.1",
         "Host: " + host + "\r\nContent-Length: 4\r\nX-First: 1\r\nX-Second: two\r\n"},
        // The URL's own escapes and the characters a path or query may hold go as they are; a
        // space is encoded; the fragment is not sent.
        {nullptr, "/a%20b/c d/bot1:x@y?q=%26&r=a/b?c#frag", nullptr, "GET /a%20b/c%20d/bot1:x@y?q=%26&r=a/b?c HTTP/1.1",
         "Host: " + host + "\r\nX-First: 1\r\nX-Second: two\r\n"},
    };
    size_t n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        Outcome o;
        run(o, s.url(k.target), k.method, h, k.body);
        EXPECT_EQ(o.error, 0) << o.error_text;
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, "fine");
        auto reqs = s.requests();
        ASSERT_EQ(reqs.size(), ++n);
        const Req &r = reqs.back();
        EXPECT_EQ(r.head.raw, k.line + "\r\n" + k.head + "\r\n");
        EXPECT_EQ(r.body, k.body ? k.body : "");
    }
    EXPECT_EQ(s.accepted(), 1) << "one connection carried every request";
    ns_http_free_headers(h);
}

TEST_F(HttpClientTest, CallerHeaderReplacesInPlace) {
    Server s(answer_all(ok("")));
    kv_list *h = ns_http_init_headers(4);
    ns_http_set_header_str(h, "X-A", "1");
    ns_http_set_header_str(h, "host", "example.test");
    ns_http_set_header_str(h, "X-A", "2");
    Outcome o;
    run(o, s.url("/"), nullptr, h);
    ASSERT_EQ(o.error, 0);
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.raw, "GET / HTTP/1.1\r\nHost: example.test\r\nX-A: 2\r\n\r\n");
    ns_http_free_headers(h);
}

TEST_F(HttpClientTest, RefusedUrlsAndMethodsSendNothing) {
    Server s(answer_all(ok("")));
    std::string good = s.url("/");
    struct Case {
        std::string url;
        const char *method;
    } cases[] = {
        {good, "FOO"},
        {good, "GE T"},
        {good, ""},
        {"", nullptr},
        {"http://", nullptr},
        {"http://user@127.0.0.1/", nullptr},
        {"http://127.0.0.1:99999/", nullptr},
        {"http://127.0.0.1:0/", nullptr},
        {"https://u:p@127.0.0.1:0", nullptr},
        {"ftp://127.0.0.1:" + std::to_string(s.port) + "/", nullptr},
        {"/only/a/path", nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.url + " " + (k.method ? k.method : "(none)"));
        Outcome o;
        run(o, k.url, k.method);
        EXPECT_EQ(o.error, NS_HTTP_ERROR_URI);
        EXPECT_EQ(o.error_text, "NS_HTTP_ERROR_URI");
        EXPECT_EQ(o.errors, std::vector<int>{NS_HTTP_ERROR_URI});
        EXPECT_EQ(o.url, k.url) << "the request keeps the URL asked for";
        ASSERT_GE(o.events.size(), 3u);
        EXPECT_EQ(o.events[0], NS_HTTP_EV_CREATED);
        auto err = std::find(o.events.begin(), o.events.end(), NS_HTTP_EV_ERROR);
        auto resp = std::find(o.events.begin(), o.events.end(), NS_HTTP_EV_RESPONSE);
        EXPECT_LT(err, resp) << "the error comes before the response";
    }
    Outcome null_url;
    ASSERT_NE(ns_http_request(nullptr, nullptr, nullptr, nullptr, 0, 1000, outcome_cb, &null_url), nullptr);
    ASSERT_TRUE(pump_until([&] { return null_url.done(); }));
    EXPECT_EQ(null_url.error, NS_HTTP_ERROR_URI);
    pump_for(50);
    EXPECT_EQ(s.accepted(), 0);
}

// ---- connection reuse ----------------------------------------------------------------------

TEST_F(HttpClientTest, ReuseOnlyForTheSameServerAndSettings) {
    Server s(answer_all(ok("r")));
    Outcome a, b, c, d;
    run(a, s.url("/1"));
    run(b, s.url("/2"));
    EXPECT_EQ(a.conn, b.conn);
    EXPECT_EQ(s.accepted(), 1);
    run(c, s.url("/3"), nullptr, nullptr, nullptr, 4000);  // another time-out
    EXPECT_NE(c.conn, a.conn);
    EXPECT_EQ(s.accepted(), 2);
    run(d, s.url("/4"), nullptr, nullptr, nullptr, 5000, 1);  // another verify flag
    EXPECT_NE(d.conn, a.conn);
    EXPECT_NE(d.conn, c.conn);
    EXPECT_EQ(s.accepted(), 3);
    for (Outcome *o : {&a, &b, &c, &d}) EXPECT_EQ(o->error, 0);
    // "localhost" is another host text: a new connection.
    Outcome e;
    run(e, "http://localhost:" + std::to_string(s.port) + "/5");
    EXPECT_EQ(e.error, 0);
    EXPECT_EQ(s.accepted(), 4);
}

TEST_F(HttpClientTest, IdleKeptConnectionEndsAfterItsTimeout) {
    Server s([](Server &srv, WsPeer &p, int i) {
        while (srv.read(p, i))
            if (!p.write(ok("idle"))) return;
    });
    Outcome o, next;
    // A request made while the connection's end is reported goes on a new connection.
    o.on_error = [&](ns_http_connection *c, int) {
        EXPECT_NE(ns_http_request(s.url("/next").c_str(), nullptr, nullptr, nullptr, 0, 200, outcome_cb, &next), c);
    };
    run(o, s.url("/"), nullptr, nullptr, nullptr, 200);
    ASSERT_EQ(o.error, 0);
    // Without reads for its time-out the core ends it: the last callback hears why.
    ASSERT_TRUE(pump_until([&] { return !o.errors.empty(); }, 3000));
    EXPECT_EQ(o.errors[0], NS_ERROR_INACTIVITY_TIMEOUT);
    ASSERT_TRUE(pump_until([&] { return o.events.back() == NS_HTTP_EV_DELETED; }, 3000));
    EXPECT_EQ(o.responses, 1);
    ASSERT_TRUE(pump_until([&] { return next.done(); }, 3000));
    EXPECT_EQ(next.error, 0) << next.error_text;
    EXPECT_EQ(next.body, "idle");
    EXPECT_EQ(s.accepted(), 2);
}

TEST_F(HttpClientTest, LargeRequestBody) {
    std::string body(2 * 1024 * 1024, 0);
    for (size_t i = 0; i < body.size(); i++) body[i] = (char)('A' + i % 57);
    Server s([](Server &srv, WsPeer &p, int i) {
        Req r;
        sleep_ms(100);  // the client's socket fills up first
        while (srv.read(p, i, &r))
            if (!p.write(ok(std::to_string(r.body.size())))) return;
    });
    Outcome o;
    ASSERT_NE(ns_http_request_ex(s.url("/up").c_str(), "PUT", nullptr, body.data(), (ptrdiff_t)body.size(), 0, 5000,
                                 outcome_cb, &o),
              nullptr);
    ASSERT_TRUE(pump_until([&] { return o.done(); }, 8000));
    EXPECT_EQ(o.error, 0) << o.error_text;
    EXPECT_EQ(o.body, std::to_string(body.size()));
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].body == body);
}

TEST_F(HttpClientTest, NextRequestFromInsideTheResponseEvent) {
    Server s(answer_all(ok("x")));
    Outcome a, b;
    a.on_response = [&](ns_http_connection *, http_response *) {
        EXPECT_NE(ns_http_request(s.url("/second").c_str(), nullptr, nullptr, nullptr, 0, 5000, outcome_cb, &b),
                  nullptr);
    };
    run(a, s.url("/first"));
    ASSERT_TRUE(pump_until([&] { return b.done(); }));
    EXPECT_EQ(b.error, 0);
    EXPECT_EQ(b.url, s.url("/second"));
    EXPECT_EQ(s.requests().size(), 2u);
}

TEST_F(HttpClientTest, ServerThatClosedAnIdleConnectionGetsANewOne) {
    // Each connection answers one request and then closes.
    Server s([](Server &srv, WsPeer &p, int i) {
        if (srv.read(p, i)) p.write(ok("one"));
        sleep_ms(20);
    });
    Outcome a;
    run(a, s.url("/a"));
    ASSERT_EQ(a.error, 0);
    // The close is noticed by the loop: the last callback hears of it, the record goes.
    ASSERT_TRUE(pump_until([&] { return !a.errors.empty(); }));
    EXPECT_EQ(a.errors[0], NS_ERROR_CONNECTION_CLOSED);
    Outcome b;
    run(b, s.url("/b"));
    EXPECT_EQ(b.error, 0) << b.error_text;
    EXPECT_EQ(b.body, "one");
    ASSERT_TRUE(pump_until([&] { return !b.errors.empty(); }));
    // The close has arrived but the loop has not read it yet when the next request is made.
    Outcome c;
    run(c, s.url("/c"));
    ASSERT_EQ(c.error, 0);
    ns_http_connection *old = c.conn;
    sleep_ms(150);
    Outcome d;
    ASSERT_NE(ns_http_request(s.url("/d").c_str(), nullptr, nullptr, nullptr, 0, 5000, outcome_cb, &d), old);
    ASSERT_TRUE(pump_until([&] { return d.done(); }));
    EXPECT_EQ(d.error, 0) << d.error_text;
    EXPECT_EQ(d.body, "one");
    EXPECT_EQ(s.accepted(), 4);
}

TEST_F(HttpClientTest, ConnectionsThatAreNotReused) {
    struct Case {
        const char *name;
        std::string reply;
    } cases[] = {
        {"Connection: close", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
        {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"},
        {"bytes behind the response", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 200 OK\r\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Server s(answer_all(k.reply));
        Outcome a, b;
        run(a, s.url("/a"));
        EXPECT_EQ(a.error, 0);
        EXPECT_EQ(a.body, "x");
        run(b, s.url("/b"));
        EXPECT_EQ(b.error, 0);
        EXPECT_EQ(b.body, "x");
        EXPECT_EQ(s.accepted(), 2);
        close_all_http();
    }
}

TEST_F(HttpClientTest, WebSocketClientIsNeverTaken) {
    // The server reads the handshake and never answers it; plain requests get their answer.
    Server s([](Server &srv, WsPeer &p, int i) {
        Req r;
        while (srv.read(p, i, &r))
            if (!r.has("Upgrade") && !p.write(ok("plain"))) return;
    });
    Outcome ws;
    ns_http_connection *w =
        ns_http_ws_connect(("ws://127.0.0.1:" + std::to_string(s.port) + "/ws").c_str(), 0, 5000, outcome_cb, &ws);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(pump_until([&] { return s.requests().size() == 1; }));
    Outcome o;
    run(o, s.url("/x"));
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.body, "plain");
    EXPECT_NE(o.conn, w);
    EXPECT_EQ(s.accepted(), 2);
}

// ---- response framing ----------------------------------------------------------------------

TEST_F(HttpClientTest, ResponseBodies) {
    std::string big(300000, 'b');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    struct Case {
        const char *name;
        std::vector<std::string> pieces;  // written with a pause between them
        std::string body;
        int status;
        bool reused;
    } cases[] = {
        {"length", {ok("hello")}, "hello", 200, true},
        {"length in pieces", {"HTTP/1.1 200 OK\r\nContent-", "Length: 6\r\n\r", "\nab", "cdef"}, "abcdef", 200, true},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
         "hello world",
         200,
         true},
        {"chunked in pieces",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n", "4\r\nde", "fg\r\n0\r\n", "\r\n"},
         "abcdefg",
         200,
         true},
        {"chunked with a trailer",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: 1\r\n\r\n"},
         "z",
         200,
         true},
        {"interim 100", {"HTTP/1.1 100 Continue\r\n\r\n", ok("after")}, "after", 200, true},
        {"empty lines first", {"\r\n\r\n", "\r\n\r\n" + ok("fine")}, "fine", 200, true},
        {"interim 103 with a header, same read",
         {"HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + ok("late")},
         "late",
         200,
         true},
        {"204", {"HTTP/1.1 204 No Content\r\n\r\n"}, "", 204, true},
        {"304 announcing a length", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"}, "", 304, true},
        {"404 with a body", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}, "gone", 404, true},
        {"large", {ok(big)}, big, 200, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> pieces = k.pieces;
        Server s([pieces](Server &srv, WsPeer &p, int i) {
            while (srv.read(p, i)) {
                for (size_t j = 0; j < pieces.size(); j++) {
                    if (j) sleep_ms(30);
                    if (!p.write(pieces[j])) return;
                }
            }
        });
        Outcome a, b;
        run(a, s.url("/a"));
        EXPECT_EQ(a.error, 0) << a.error_text;
        EXPECT_EQ(a.status, k.status);
        EXPECT_EQ(a.body.size(), k.body.size());
        EXPECT_TRUE(a.body == k.body);
        run(b, s.url("/b"));  // the framing was right: the same connection carries the next one
        EXPECT_EQ(b.error, 0) << b.error_text;
        EXPECT_TRUE(b.body == k.body);
        EXPECT_EQ(s.accepted(), k.reused ? 1 : 2);
        close_all_http();
    }
}

TEST_F(HttpClientTest, HeadAnswerHasNoBody) {
    Server s(answer_all("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"));
    Outcome a, b;
    run(a, s.url("/h"), "HEAD");
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(a.body, "");
    run(b, s.url("/h"), "head");
    EXPECT_EQ(b.error, 0);
    EXPECT_EQ(s.accepted(), 1);
    EXPECT_EQ(s.requests()[0].head.method, "HEAD");
}

TEST_F(HttpClientTest, BodyEndedByTheClose) {
    for (const char *head : {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"}) {
        SCOPED_TRACE(head);
        std::string h = head;
        Server s([h](Server &srv, WsPeer &p, int i) {
            if (!srv.read(p, i)) return;
            p.write(h + "first ");
            sleep_ms(40);
            p.write("and last");
        });  // the script's end closes the connection
        Outcome o;
        run(o, s.url("/"));
        EXPECT_EQ(o.error, 0) << o.error_text;
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, "first and last");
        auto resp = std::find(o.events.begin(), o.events.end(), NS_HTTP_EV_RESPONSE);
        auto err = std::find(o.events.begin(), o.events.end(), NS_HTTP_EV_ERROR);
        EXPECT_LT(resp, err) << "complete before the close is reported";
        close_all_http();
    }
}

TEST_F(HttpClientTest, CutAndBrokenResponsesFail) {
    struct Case {
        const char *name;
        std::string reply;  // then the connection closes
        int error;
    } cases[] = {
        {"length cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly forty", NS_HTTP_ERROR_RESPONSE},
        {"chunked cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", NS_HTTP_ERROR_RESPONSE},
        {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel", NS_HTTP_ERROR_RESPONSE},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", NS_HTTP_ERROR_RESPONSE},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", NS_HTTP_ERROR_RESPONSE},
        {"head cut", "HTTP/1.1 200 OK\r\nContent-Le", NS_ERROR_CONNECTION_CLOSED},
        {"nothing", "", NS_ERROR_CONNECTION_CLOSED},
        {"unasked upgrade", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n",
         NS_HTTP_ERROR_RESPONSE},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::string reply = k.reply;
        Server s([reply](Server &srv, WsPeer &p, int i) {
            if (srv.read(p, i) && !reply.empty()) p.write(reply);
            sleep_ms(30);
        });
        Outcome o;
        run(o, s.url("/"));
        EXPECT_EQ(o.responses, 1);
        EXPECT_EQ(o.error, k.error) << o.error_text;
        EXPECT_FALSE(o.error_text.empty());
        if (std::string(k.name) == "length cut") {
            EXPECT_EQ(o.error_text, "stream ended at an unexpected time");
        }
        pump_for(30);
        EXPECT_EQ(o.responses, 1) << "exactly one outcome";
        close_all_http();
    }
}

// A server that takes the connection and then says nothing: the request ends at its time-out,
// with the handshake's code while the TLS handshake is what is still running.
TEST_F(HttpClientTest, SilentServerTimesOut) {
    Server s([](Server &, WsPeer &p, int) { p.wait_closed(5000); });
    const struct {
        const char *scheme;
        int code;
        const char *name;
    } cases[] = {
        {"http", NS_ERROR_REQUEST_TIMEOUT, "NS_ERROR_REQUEST_TIMEOUT"},
        {"https", NS_ERROR_SSL_HANDSHAKE_TIMEOUT, "NS_ERROR_SSL_HANDSHAKE_TIMEOUT"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.scheme);
        Outcome o;
        int64_t t0 = now_ms();
        run(o, std::string(k.scheme) + "://127.0.0.1:" + std::to_string(s.port) + "/", nullptr, nullptr, nullptr, 300);
        int64_t took = now_ms() - t0;
        EXPECT_EQ(o.error, k.code);
        EXPECT_EQ(o.error_text, k.name);
        EXPECT_EQ(o.errors, std::vector<int>{k.code});
        EXPECT_GE(took, 290);
        close_all_http();
    }
    // A time-out of 0 fails at the next maintenance pass.
    Outcome z;
    run(z, s.url("/"), nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(z.error, NS_ERROR_REQUEST_TIMEOUT);
}

// Writes bytes one at a time, 50 ms apart, until the client goes away.
void drip(WsPeer &p, const std::string &head, char filler) {
    if (!p.write(head)) return;
    for (int k = 0; k < 400; k++) {
        sleep_ms(50);
        if (!p.write(std::string(1, filler))) return;
    }
}

// A server that sends a byte now and then gains no time: a request's answer must be whole
// within its time-out, a download's body must bring 1 KiB in every window of it.
TEST_F(HttpClientTest, DrippingServerEndsWithTheTimeout) {
    TempDir dir;
    std::string file = dir.sub("pack.bin");
    const struct {
        const char *name;
        std::string head;  // sent at once, then one byte at a time
        char filler;
        bool download;
    } cases[] = {
        {"request, head", "HTTP/1.1 200 OK\r\nX-Drip: ", 'a', false},
        {"request, body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 'b', false},
        {"download, head", "HTTP/1.1 200 OK\r\nX-Drip: ", 'a', true},
        {"download, body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 'b', true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::string head = k.head;
        char filler = k.filler;
        Server s([head, filler](Server &srv, WsPeer &p, int i) {
            if (srv.read(p, i)) drip(p, head, filler);
        });
        Outcome o;
        int64_t t0 = now_ms();
        if (k.download)
            ASSERT_NE(ns_http_download(s.url("/pack").c_str(), nullptr, 0, 300, file.c_str(), outcome_cb, &o), nullptr);
        else ASSERT_NE(ns_http_request(s.url("/").c_str(), nullptr, nullptr, nullptr, 0, 300, outcome_cb, &o), nullptr);
        ASSERT_TRUE(pump_until([&] { return o.done(); }, 8000)) << "still open after 8 s";
        int64_t took = now_ms() - t0;
        EXPECT_EQ(o.error, NS_ERROR_REQUEST_TIMEOUT) << o.error_text;
        EXPECT_GE(took, 290);
        EXPECT_LT(took, 4000);
        close_all_http();
    }
}

TEST_F(HttpClientTest, TimeoutsAbove16Bits) {
    Server s(answer_all(ok("long")));
    Outcome o;
    run(o, s.url("/"), nullptr, nullptr, nullptr, 70000);  // 70000 ms would be 4464 in 16 bits
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.conn_timeout, 70000u);
}

TEST_F(HttpClientTest, BodyBeyondTheInputLimit) {
    ns_param_in_limit = 64 * 1024;
    std::string big(100000, 'x');
    struct Case {
        const char *name;
        std::string reply;
    } cases[] = {
        {"announced length", ok(big)},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + big + "\r\n0\r\n\r\n"},
        {"until the close", "HTTP/1.1 200 OK\r\n\r\n" + big},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::string reply = k.reply;
        Server s([reply](Server &srv, WsPeer &p, int i) {
            if (srv.read(p, i)) p.write(reply);
            p.wait_closed(3000);
        });
        Outcome o;
        run(o, s.url("/"));
        EXPECT_EQ(o.error, NS_ERROR_OVERFLOW) << o.error_text;
        EXPECT_EQ(o.error_text, "NS_ERROR_OVERFLOW");
        ASSERT_TRUE(pump_until([&] {
            for (ns_connection *x = ns_connections; x; x = x->next)
                if (x->id == o.conn_id) return false;
            return true;
        })) << "the connection is closed";
        close_all_http();
    }
    // A body within the limit.
    Server s(answer_all(ok(std::string(60000, 'y'))));
    Outcome o;
    run(o, s.url("/"));
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.body_len, 60000u);
}

TEST_F(HttpClientTest, CredentialsAreNotLogged) {
    static std::vector<std::string> lines;
    lines.clear();
    ns_http_on_log = [](const char *line) { lines.push_back(line); };
    Server s(answer_all(ok("")));
    kv_list *h = ns_http_init_headers(1);
    ns_http_set_header_str(h, "Authorization", "Bearer hidden-bearer");
    Outcome o;
    run(o, "http://someone:hidden-pass@127.0.0.1:" + std::to_string(s.port) + "/bot123:hidden-token/sendMessage?x=1",
        nullptr, h, "{}");
    ns_http_on_log = nullptr;
    EXPECT_EQ(o.error, 0);
    bool saw_path = false, saw_user = false;
    for (const auto &l : lines) {
        EXPECT_EQ(l.find("hidden"), std::string::npos) << l;
        saw_path |= l.find("   - path: /bot123:***/sendMessage") != std::string::npos;
        saw_user |= l.find("   - username: someone") != std::string::npos;
    }
    EXPECT_TRUE(saw_path);
    EXPECT_TRUE(saw_user);
    ns_http_free_headers(h);
}

// ---- downloads -------------------------------------------------------------------------------

class DownloadTest : public HttpClientTest {
  protected:
    TempDir dir;
    std::string target = dir.sub("pack.bin");
    std::string part = target + ".part";

    void download(Outcome &o, const std::string &url, uint32_t timeout = 5000, const std::string &path = "") {
        std::string p = path.empty() ? target : path;
        ASSERT_NE(ns_http_download(url.c_str(), nullptr, 0, timeout, p.c_str(), outcome_cb, &o), nullptr);
        ASSERT_TRUE(pump_until([&] { return o.done(); }, 8000));
    }
    void old_file(const std::string &text, time_t mtime) {
        write_file(target, text);
        struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, target.c_str(), t, 0);
    }
    time_t mtime_of(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
    }
    bool exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
};

const char *const LM_TEXT = "Wed, 21 Oct 2015 07:28:00 GMT";
const time_t LM = 1445412480;

TEST_F(DownloadTest, CompleteThenNotModified) {
    std::string data(200000, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7);
    Server s([&](Server &srv, WsPeer &p, int i) {
        Req r;
        while (srv.read(p, i, &r)) {
            if (r.header("If-Modified-Since") == LM_TEXT) p.write("HTTP/1.1 304 Not Modified\r\n\r\n");
            else p.write(ok(data, std::string("Last-Modified: ") + LM_TEXT + "\r\n"));
        }
    });
    Outcome a;
    download(a, s.url("/pack"));
    EXPECT_EQ(a.error, 0) << a.error_text;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body_len, 0u) << "a download's body goes to the file";
    EXPECT_TRUE(read_file(target) == data);
    EXPECT_EQ(mtime_of(target), LM);
    EXPECT_FALSE(exists(part));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has("If-Modified-Since"));

    Outcome b;
    download(b, s.url("/pack"));
    EXPECT_EQ(b.error, 0);
    EXPECT_EQ(b.status, 304);
    reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("If-Modified-Since"), LM_TEXT) << "the file's time goes back as If-Modified-Since";
    EXPECT_TRUE(read_file(target) == data);
    EXPECT_EQ(mtime_of(target), LM);
    EXPECT_FALSE(exists(part));
}

TEST_F(DownloadTest, FailuresLeaveTheOldFile) {
    struct Case {
        const char *name;
        std::function<void(WsPeer &)> reply;  // after the request was read; then the connection closes
        uint32_t timeout;
        int error;
        int status;
    } cases[] = {
        {"error page", [](WsPeer &p) { p.write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"); }, 5000,
         0, 404},
        {"server error, chunked",
         [](WsPeer &p) { p.write("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfail\r\n0\r\n\r\n"); },
         5000, 0, 500},
        {"cut transfer",
         [](WsPeer &p) {
             p.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'n'));
             sleep_ms(50);
         },
         5000, NS_HTTP_ERROR_RESPONSE, 200},
        {"time-out",
         [](WsPeer &p) {
             p.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'n'));
             p.wait_closed(3000);
         },
         300, NS_ERROR_REQUEST_TIMEOUT, 200},
        {"reset",
         [](WsPeer &p) {
             p.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'n'));
             struct linger l = {1, 0};
             setsockopt(p.fd.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         },
         5000, ECONNRESET, -1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        old_file("old content", LM);
        auto reply = k.reply;
        Server s([reply](Server &srv, WsPeer &p, int i) {
            if (srv.read(p, i)) reply(p);
        });
        Outcome o;
        download(o, s.url("/pack"), k.timeout);
        EXPECT_EQ(o.error, k.error) << o.error_text;
        if (k.status >= 0) {
            EXPECT_EQ(o.status, k.status);
        }
        EXPECT_EQ(read_file(target), "old content");
        EXPECT_EQ(mtime_of(target), LM);
        EXPECT_FALSE(exists(part));
        close_all_http();
    }
}

TEST_F(DownloadTest, SlowServerPastTheDeadline) {
    std::string data;
    Server s([&](Server &srv, WsPeer &p, int i) {
        if (!srv.read(p, i)) return;
        p.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int k = 0; k < 8; k++) {
            sleep_ms(120);
            std::string piece(1000, (char)('a' + k));
            char size[16];
            snprintf(size, sizeof size, "%zx\r\n", piece.size());
            if (!p.write(size + piece + "\r\n")) return;
        }
        p.write("0\r\n\r\n");
        p.wait_closed(3000);
    });
    Outcome o;
    download(o, s.url("/slow"), 400);
    EXPECT_EQ(o.error, 0) << o.error_text;
    std::string want;
    for (int k = 0; k < 8; k++) want += std::string(1000, (char)('a' + k));
    EXPECT_TRUE(read_file(target) == want);
    EXPECT_FALSE(exists(part));
    EXPECT_GT(mtime_of(target), LM) << "no Last-Modified: the time of the download";
}

// 80 pieces of 1000 bytes, 25 ms apart: about two seconds, four windows of the 500 ms time-out,
// each bringing far more than the 1 KiB a window asks for.
TEST_F(DownloadTest, SteadyDownloadOutlastsItsTimeout) {
    std::string data;
    for (int k = 0; k < 80; k++) data += std::string(1000, (char)('!' + k));
    Server s([&](Server &srv, WsPeer &p, int i) {
        if (!srv.read(p, i)) return;
        if (!p.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n")) return;
        for (size_t at = 0; at < data.size(); at += 1000) {
            sleep_ms(25);
            if (!p.write(data.substr(at, 1000))) return;
        }
        p.wait_closed(3000);
    });
    Outcome o;
    int64_t t0 = now_ms();
    download(o, s.url("/steady"), 500);
    EXPECT_EQ(o.error, 0) << o.error_text;
    EXPECT_GT(now_ms() - t0, 1000) << "it lasted beyond its time-out";
    EXPECT_TRUE(read_file(target) == data);
}

TEST_F(DownloadTest, StreamedBeyondTheInputLimit) {
    ns_param_in_limit = 64 * 1024;
    std::string data(3 * 1024 * 1024, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i % 251);
    Server s(answer_all(ok(data)));
    Outcome o;
    download(o, s.url("/big"));
    EXPECT_EQ(o.error, 0) << o.error_text;
    EXPECT_TRUE(read_file(target) == data);
}

TEST_F(DownloadTest, FileErrors) {
    Server s(answer_all(ok("content")));
    Outcome missing;
    download(missing, s.url("/x"), 5000, dir.sub("no/such/dir/file"));
    EXPECT_EQ(missing.error, NS_HTTP_ERROR_SAVE_FILE);
    EXPECT_EQ(missing.error_text, "No such file or directory");

    // A link planted at the ".part" path is removed, never written through.
    std::string victim = dir.sub("victim");
    write_file(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), part.c_str()), 0);
    Outcome o;
    download(o, s.url("/x"));
    EXPECT_EQ(o.error, 0) << o.error_text;
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(read_file(target), "content");
    EXPECT_FALSE(exists(part));

    // No path: nothing is sent.
    Outcome none;
    EXPECT_EQ(ns_http_download(s.url("/x").c_str(), nullptr, 0, 5000, nullptr, outcome_cb, &none), nullptr);
    pump_for(30);
    EXPECT_EQ(none.events.size(), 0u);
    EXPECT_EQ(s.requests().size(), 2u);
}

TEST_F(DownloadTest, CallerHeadersAreSentAndKept) {
    Server s(answer_all(ok("new")));
    old_file("old", LM);
    kv_list *h = ns_http_init_headers(1);
    ns_http_set_header_str(h, "X-Token", "t");
    Outcome o;
    ASSERT_NE(ns_http_download(s.url("/p").c_str(), h, 0, 5000, target.c_str(), outcome_cb, &o), nullptr);
    ASSERT_TRUE(pump_until([&] { return o.done(); }));
    EXPECT_EQ(h->count, 1) << "the caller's list is not changed";
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.raw,
              "GET /p HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                  "\r\nX-Token: t\r\nIf-Modified-Since: " + LM_TEXT + "\r\n\r\n");
    EXPECT_EQ(read_file(target), "new");
    ns_http_free_headers(h);
}

// ---- proxy -----------------------------------------------------------------------------------

TEST_F(HttpClientTest, ProxyAnswersTheServedRequest) {
    Server upstream([](Server &srv, WsPeer &p, int i) {
        Req r;
        while (srv.read(p, i, &r)) {
            if (r.head.target == "/fail") return;
            p.write("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nX-Up: 1\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        }
    });
    std::string base = upstream.url("");
    auto served_cb = [](ns_http_connection *, int ev, void *arg, void *user) -> int {
        if (ev == NS_HTTP_EV_REQUEST) {
            http_request *r = (http_request *)arg;
            std::string url = *(std::string *)user + "/" + (r->uri->path ? r->uri->path : "");
            ns_http_proxy_request(url.c_str(), "GET", &r->headers, nullptr, 0, 3000, r);
        }
        return 0;
    };
    uint16_t port = raw_free_port();
    ns_connection *l = ns_http_listen(port, 0, served_cb, &base);
    ASSERT_NE(l, nullptr);
    for (const char *path : {"/ok", "/fail"}) {
        SCOPED_TRACE(path);
        HttpReply reply;
        std::atomic<bool> done{false};
        std::thread t([&] {
            HttpClient hc;
            if (hc.connect(port)) reply = hc.exchange(http_get(path), 5000);
            done = true;
        });
        pump_until([&] { return done.load(); }, 8000);
        t.join();
        ASSERT_TRUE(reply.ok);
        if (std::string(path) == "/ok") {
            EXPECT_EQ(reply.status, 201);
            EXPECT_EQ(reply.body, "abc");
            EXPECT_EQ(reply.header("X-Up"), "1");
            EXPECT_EQ(reply.count("Transfer-Encoding"), 0u);
            EXPECT_EQ(reply.header("Content-Length"), "3");
        } else {
            EXPECT_EQ(reply.status, 502);
        }
    }
    auto reqs = upstream.requests();
    ASSERT_GE(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(upstream.port)) << "the target's host";
    ns_close(l);
}

// ---- HTTPS -----------------------------------------------------------------------------------
// The server is `openssl s_server` (one connection) with a certificate of the test CA for
// "localhost" and 127.0.0.1; the test plays HTTP on its plaintext side. The client trusts the CA
// through the root-file setting.

class HttpsClientTest : public DownloadTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test_pki().error.empty()) << test_pki().error;
        ns_param_ssl_root_file = test_pki().ca.c_str();
    }
    void TearDown() override {
        DownloadTest::TearDown();
        ns_param_ssl_root_file = nullptr;
    }
    const std::function<void()> pump = [] { ns_poll(); };
    uint16_t port = raw_free_port();
    OsslProc server;
    WsPeer peer;
    bool start(const std::string &cert, const std::string &key) {
        if (!ossl_server(&server, port, cert, key, {}, pump)) return false;
        peer.fd.reset(dup(server.fd.fd));
        peer.pump = pump;
        return true;
    }
    std::string url(const std::string &host, const std::string &target) {
        return "https://" + host + ":" + std::to_string(port) + target;
    }
    // Reads one request on the plaintext side (the loop turns meanwhile).
    bool read(WsHead *h) { return peer.read_head(h, 10000); }
};

TEST_F(HttpsClientTest, VerifiedRequestsShareOneConnection) {
    ASSERT_TRUE(start(test_pki().cert, test_pki().key));
    Outcome a, b, c;
    ns_http_connection *first =
        ns_http_request(url("localhost", "/a").c_str(), nullptr, nullptr, nullptr, 1, 10000, outcome_cb, &a);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->ns->state & NS_STATE_TLS);
    WsHead h;
    ASSERT_TRUE(read(&h)) << server.err();
    EXPECT_EQ(h.raw, "GET /a HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
    ASSERT_TRUE(peer.write(ok("secure")));
    ASSERT_TRUE(pump_until([&] { return a.done(); }, 10000));
    EXPECT_EQ(a.error, 0) << a.error_text;
    EXPECT_EQ(a.body, "secure");

    // The same connection: s_server takes no second one.
    ASSERT_EQ(ns_http_request(url("localhost", "/b").c_str(), "POST", nullptr, "data", 1, 10000, outcome_cb, &b),
              first);
    ASSERT_TRUE(read(&h));
    EXPECT_EQ(h.start_line, "POST /b HTTP/1.1");
    ASSERT_TRUE(peer.fill(4, 5000));
    EXPECT_EQ(peer.buf, "data");
    peer.buf.clear();
    ASSERT_TRUE(peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
    ASSERT_TRUE(pump_until([&] { return b.done(); }, 10000));
    EXPECT_EQ(b.error, 0) << b.error_text;
    EXPECT_EQ(b.body, "ok");

    // A body ended by the server's close: complete, for the close came with TLS's close alert.
    ASSERT_EQ(ns_http_request(url("localhost", "/c").c_str(), nullptr, nullptr, nullptr, 1, 10000, outcome_cb, &c),
              first);
    ASSERT_TRUE(read(&h));
    ASSERT_TRUE(peer.write("HTTP/1.1 200 OK\r\n\r\nuntil the end"));
    peer.fd.reset();
    server.fd.reset();  // s_server reads the end of its input and shuts the session down
    ASSERT_TRUE(pump_until([&] { return c.done(); }, 10000));
    EXPECT_EQ(c.error, 0) << c.error_text;
    EXPECT_EQ(c.body, "until the end");
}

TEST_F(HttpsClientTest, CertificateForAnotherHostFails) {
    ASSERT_TRUE(start(test_pki().other, test_pki().other_key));
    Outcome o;
    ASSERT_NE(ns_http_request(url("localhost", "/").c_str(), nullptr, nullptr, nullptr, 1, 10000, outcome_cb, &o),
              nullptr);
    ASSERT_TRUE(pump_until([&] { return o.done(); }, 10000));
    EXPECT_EQ(o.error, NS_ERROR_SSL_HANDSHAKE);
    EXPECT_EQ(o.error_text, "NS_ERROR_SSL_HANDSHAKE");
    EXPECT_EQ(o.errors, std::vector<int>{NS_ERROR_SSL_HANDSHAKE});
}

TEST_F(HttpsClientTest, DownloadCompleteThenCutByALostServer) {
    ASSERT_TRUE(start(test_pki().cert, test_pki().key));
    std::string data(300000, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 13 + 1);
    Outcome a;
    ASSERT_NE(ns_http_download(url("127.0.0.1", "/pack").c_str(), nullptr, 1, 10000, target.c_str(), outcome_cb, &a),
              nullptr);
    WsHead h;
    ASSERT_TRUE(read(&h)) << server.err();
    ASSERT_TRUE(peer.write(ok(data, std::string("Last-Modified: ") + LM_TEXT + "\r\n")));
    ASSERT_TRUE(pump_until([&] { return a.done(); }, 10000));
    EXPECT_EQ(a.error, 0) << a.error_text;
    EXPECT_TRUE(read_file(target) == data);
    EXPECT_EQ(mtime_of(target), LM);

    // A body up to the close, but the server goes without TLS's close alert: cut, not complete.
    Outcome b;
    ASSERT_NE(ns_http_download(url("127.0.0.1", "/pack").c_str(), nullptr, 1, 10000, target.c_str(), outcome_cb, &b),
              nullptr);
    ASSERT_TRUE(read(&h));
    EXPECT_EQ(h.get("If-Modified-Since") ? *h.get("If-Modified-Since") : "", LM_TEXT);
    ASSERT_TRUE(peer.write("HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'x')));
    pump_for(100);
    server.kill9();
    ASSERT_TRUE(pump_until([&] { return b.done(); }, 10000));
    EXPECT_EQ(b.error, NS_HTTP_ERROR_RESPONSE) << b.error_text;
    EXPECT_TRUE(read_file(target) == data);
    EXPECT_EQ(mtime_of(target), LM);
    EXPECT_FALSE(exists(part));
}

}  // namespace
