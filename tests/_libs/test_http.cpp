// HTTP server over real loopback sockets: the library's listener answers, and the other side is
// the plain client of tests/support/http_client (its own reader, not the library's framing),
// running on a thread of its own while the test's thread turns the event loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http_client.h"
#include "ns.h"
#include "ns_loop.h"
#include "ns_http.h"
#include "rawsock.h"

// An allocation too large to be had gives NULL under AddressSanitizer too, as it does in libc.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Called from the client bodies, which run on a thread of their own, so the pause delays the peer
// while the loop keeps turning. The same call in a route or a loop function would stop the loop
// itself and change what a test measures.
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A copy of one request record that owns its strings, so a test can assert on it after the answer
// has gone out. The start values, method -1 and number 0, stand for fields that were not filled.
struct Seen {
    uint32_t number = 0;
    int method = -1;
    std::string path, query, body, host, url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> params;  // value "(none)" when absent
    uint8_t http_minor = 0;
    uint32_t port = 0;
};

// g_seen, g_events and g_logs are filled while the loop runs on the test's thread, and the client
// bodies do not touch them, so they carry no lock. SetUp empties them before each test of the
// fixture; a test that loops over cases has to clear what it counts.
std::vector<Seen> g_seen;
std::vector<int> g_events;
std::vector<std::string> g_logs;
// The answer a test wants, called by server_cb once the request has been recorded. An empty
// function leaves the request unanswered. Many routes capture locals of their test by reference,
// so a route has to be replaced before those locals are needed no more and requests still come in.
std::function<void(ns_http_connection *, http_request *)> g_route;

// Copies a request with absent parts turned into plain values: a null path, query, body, host or
// url stays an empty string. A header without a value becomes "", but a parameter without one
// becomes "(none)", because tests tell "y=" from a bare "z": "x=1&y=&z" gives x "1", y "" and z
// "(none)".
Seen seen_of(const http_request *r) {
    Seen s;
    s.number = r->number;
    s.method = r->method;
    if (r->uri && r->uri->path) s.path = r->uri->path;
    if (r->query) s.query = r->query;
    // Taken by length rather than up to a NUL, so a body holding zero bytes is compared whole.
    if (r->body) s.body.assign(r->body, r->body_len);
    if (r->host) s.host = r->host;
    if (r->url) s.url = r->url;
    for (int32_t i = 0; i < r->headers.count; i++)
        s.headers.emplace_back(r->headers.items[i].name, r->headers.items[i].value ? r->headers.items[i].value : "");
    // The parameter list is a pointer and may be null, unlike the header list, which is part of
    // the record; without this test a request with no parameters could not be copied.
    if (r->params)
        for (int32_t i = 0; i < r->params->count; i++)
            s.params.emplace_back(r->params->items[i].name,
                                  r->params->items[i].value ? r->params->items[i].value : "(none)");
    s.http_minor = r->http_minor;
    s.port = r->port;
    return s;
}

// The one callback of the test listener. It notes every event code in order of arrival, and on a
// request it copies the record before it calls g_route, since the route answers the request and
// the copy must show it as it was delivered. Only for NS_HTTP_EV_REQUEST is arg read as a request.
int server_cb(ns_http_connection *c, int ev, void *arg, void *) {
    g_events.push_back(ev);
    if (ev == NS_HTTP_EV_REQUEST) {
        http_request *r = (http_request *)arg;
        g_seen.push_back(seen_of(r));
        if (g_route) g_route(c, r);
    }
    return 0;
}

// Default answer: 200 with "ok:" and the path.
void answer_ok(ns_http_connection *, http_request *r) {
    // The path is stored without its leading slash, so a request for "/p1" is answered with
    // "ok:p1". The connection parameter is not used, which lets other routes hand a request on
    // with answer_ok(nullptr, r).
    std::string body = "ok:" + std::string(r->uri && r->uri->path ? r->uri->path : "");
    ns_http_respond_content(r, 200, body.c_str(), (ptrdiff_t)body.size(), "text/plain", nullptr);
}

// Starts the HTTP layer once for the whole run and frees it at the end, while the fixture opens a
// new listener per test. The poll interval and the log hook are set before ns_http_init. With
// HTTP_TEST_NS_LOG in the environment the core's lines land in g_logs too, next to those of the
// HTTP layer.
class Env : public ::testing::Environment {
  public:
    void SetUp() override {
        ns_param_poll_interval = 10;
        ns_http_on_log = [](const char *line) { g_logs.push_back(line); };
        if (getenv("HTTP_TEST_NS_LOG")) ns_on_log = [](const char *line) { g_logs.push_back(line); };
        ns_http_init();
    }
    void TearDown() override { ns_http_free(); }
};
// Registered during static initialisation, so it is in place before the tests are run and no main
// of its own is needed. GoogleTest takes ownership of the object and deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

// Gives each test a listener on a free port with empty records and the default route. TearDown
// puts back the parameters and hooks named there; other globals that tests change, such as
// ns_on_send, ns_param_out_limit, ns_param_buffer_size and ns_http_ws_layer, are restored by the
// tests themselves, and a new test that touches one has to do the same.
class Http : public ::testing::Test {
  protected:
    uint16_t port = 0;
    ns_connection *listener = nullptr;

    void SetUp() override {
        g_seen.clear();
        g_events.clear();
        g_logs.clear();
        g_route = answer_ok;
        port = raw_free_port();
        listener = ns_http_listen(port, 0, server_cb, nullptr);
        // Two checks, because a listener record can exist and still carry an error: first the
        // pointer, then, after the loop has turned for a while, the error field.
        ASSERT_NE(listener, nullptr);
        poll_for(20);
        ASSERT_EQ(listener->error, 0);
    }
    void TearDown() override {
        // Closes the connections that have an HTTP record, accepted ones and clients alike. The
        // walk reads c->next after ns_close(c), so it relies on a closed record staying in the
        // list until the loop turns again, which the poll_for below lets it do. The route is
        // dropped after that, when the closing events have been delivered.
        for (ns_connection *c = ns_connections; c; c = c->next)
            if (ns_http_connection_of(c)) ns_close(c);
        ns_close(listener);
        poll_for(40);
        g_route = nullptr;
        ns_http_param_keepalive_time = 30000;
        ns_http_param_redirect_to_ssl_port = 0;
        ns_http_param_no_redirect_path = "/.well-known/acme-challenge/*";
        ns_http_param_server_name = nullptr;
        ns_http_on_request = nullptr;
        ns_http_on_response = nullptr;
        ns_http_on_head = nullptr;
        ns_param_in_limit = 16u * 1024 * 1024;
    }

    // One connection, one request, one answer.
    HttpReply ask(const std::string &request, bool head = false) {
        // Opens a new connection for each call, so an answer that ends its connection has no
        // effect on the next one. When the connect fails the reply keeps its initial state, which
        // is why callers look at rep.ok before they trust the other fields. head is handed to the
        // reader for answers to HEAD.
        HttpReply reply;
        run_client([&] {
            HttpClient cl;
            if (!cl.connect(port)) return;
            reply = cl.exchange(request, 3000, head);
        });
        return reply;
    }
};

// Looks for the text anywhere in a line, so the needle can leave out the prefix that starts with
// "[". It searches everything since the last clear: a test that expects a line from one particular
// request has to empty g_logs before sending it.
bool has_log(const std::string &needle) {
    for (const auto &l : g_logs)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// ---- byte-exact answers and header order ---------------------------------------------------

// Answers code with the caller's own "Content-Length: 7" and no body.
std::function<void(ns_http_connection *, http_request *)> with_length(int code) {
    // The code is captured by value, because the returned function outlives this call inside the
    // case table. The header list can be freed as soon as the answer call returns, as the headers
    // have been written to the output by then.
    return [code](ns_http_connection *, http_request *r) {
        kv_list *h = ns_http_init_headers(1);
        ns_http_set_header_int(h, "Content-Length", 7);
        ns_http_respond_ex(r, code, h, nullptr, 0, 1);
        ns_http_free_headers(h);
    };
}

// One request, the route that answers it and the complete bytes expected back, status line and
// blank line included. The name is more than a label: the loop below reads it to decide whether a
// server name is configured.
struct ExactCase {
    const char *name;
    std::string request;
    std::function<void(ns_http_connection *, http_request *)> route;
    std::string expected;
};

// Pins the order of an answer's headers: those of the caller first, then Content-Type and
// Content-Length, then what the layer adds, such as Connection, Server and Content-disposition.
// Comparing the raw bytes also catches a header that is sent twice or a length where none belongs,
// as on 1xx, 204 and 304.
TEST_F(Http, AnswersAreByteExactInHeaderOrder) {
    const ExactCase cases[] = {
        {"code 404, keep-alive 1.1", http_get("/nothing"),
         [](ns_http_connection *, http_request *r) { ns_http_respond_code(r, 404, nullptr); },
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\nNot Found"},
        {"content with caller headers, server name and download", http_get("/f?download=report.txt"),
         [](ns_http_connection *, http_request *r) {
             kv_list *h = ns_http_init_headers(2);
             ns_http_set_header_str(h, "X-First", "1");
             ns_http_set_header_int(h, "X-Second", -42);
             // A length of 0 with a non-empty text makes the function measure the text itself:
             // "hello" goes out with Content-Length: 5.
             ns_http_respond_content(r, 200, "hello", 0, "text/plain", h);
             ns_http_free_headers(h);
         },
         "HTTP/1.1 200 OK\r\nX-First: 1\r\nX-Second: -42\r\nContent-Type: text/plain\r\n"
         "Content-Length: 5\r\nServer: gw\r\nContent-disposition: attachment; filename=\"report.txt\"\r\n\r\nhello"},
        {"HTTP/1.0 keep-alive gets Connection: Keep-Alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         [](ns_http_connection *, http_request *r) { ns_http_respond_code(r, 200, nullptr); },
         "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\nOK"},
        {"HTTP/1.1 close gets Connection: close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         [](ns_http_connection *, http_request *r) { ns_http_respond_code(r, 200, nullptr); },
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK"},
        {"plain HTTP/1.0 gets Connection: close", "GET /a HTTP/1.0\r\n\r\n",
         [](ns_http_connection *, http_request *r) { ns_http_respond_code(r, 200, nullptr); },
         "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK"},
        {"code 204 announces no length", http_get("/e"),
         [](ns_http_connection *, http_request *r) { ns_http_respond_code(r, 204, nullptr); },
         "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\n\r\n"},
        {"error 304 announces no length", http_get("/e"),
         [](ns_http_connection *, http_request *r) { ns_http_respond_error(r, 304, nullptr); },
         "HTTP/1.1 304 Not Modified\r\nContent-Type: text/html\r\n\r\n"},
        {"content on a 1xx announces no length", http_get("/e"),
         [](ns_http_connection *, http_request *r) { ns_http_respond_content(r, 102, "x", 1, "text/plain", nullptr); },
         "HTTP/1.1 102 Processing\r\nContent-Type: text/plain\r\n\r\n"},
        {"a caller's length goes on a 304", http_get("/e"), with_length(304),
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n"},
        {"a caller's length never goes on a 204", http_get("/e"), with_length(204), "HTTP/1.1 204 No Content\r\n\r\n"},
        {"redirect sends Content-Length: 0", http_get("/old"),
         [](ns_http_connection *, http_request *r) { ns_http_redirect(r, "/new", 302); },
         "HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n"},
        {"bare answer without body sends Content-Length: 0", http_get("/e"),
         [](ns_http_connection *, http_request *r) { ns_http_respond_ex(r, 200, nullptr, nullptr, 0, 1); },
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"body without a length gets one", http_get("/e"),
         [](ns_http_connection *, http_request *r) { ns_http_respond_ex(r, 200, nullptr, "abc", -1, 1); },
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
        {"304 carries neither body nor length", http_get("/e"),
         [](ns_http_connection *, http_request *r) { ns_http_respond_ex(r, 304, nullptr, "x", 1, 1); },
         "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"header values lose CR and LF, bad names are dropped", http_get("/e"),
         [](ns_http_connection *, http_request *r) {
             // All-zero bytes are an empty kv_list, so a list on the stack has to be cleared
             // before the first kv_push and released with kv_free. Of the three pairs pushed here
             // one reaches the wire: its value is joined to "oneInjected: yes", while the names
             // with a colon or a line break take their whole pair with them.
             kv_list h;
             memset(&h, 0, sizeof h);
             kv_push(&h, "X-A", "one\r\nInjected: yes", 0);
             kv_push(&h, "Bad:Name", "v", 0);
             kv_push(&h, "X-B\r\nEvil", "v", 0);
             ns_http_respond_ex(r, 200, &h, "", 0, 1);
             kv_free(&h);
         },
         "HTTP/1.1 200 OK\r\nX-A: oneInjected: yes\r\nContent-Length: 0\r\n\r\n"},
        {"download name is quoted and cleaned", http_get("/f?download=a%22b%5Cc%0D%0Ad.txt"),
         [](ns_http_connection *, http_request *r) { ns_http_respond_ex(r, 200, nullptr, "", 0, 1); },
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-disposition: attachment; filename=\"abcd.txt\"\r\n\r\n"},
        {"download without a value adds nothing", http_get("/f?download"),
         [](ns_http_connection *, http_request *r) { ns_http_respond_ex(r, 200, nullptr, "", 0, 1); },
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Chosen by the words in the case's name, and set for each case, so that the "gw" of one
        // case does not show up as a Server header in the next.
        ns_http_param_server_name = strstr(tc.name, "server name") ? "gw" : nullptr;
        g_route = tc.route;
        HttpReply rep = ask(tc.request);
        ASSERT_TRUE(rep.ok);
        EXPECT_EQ(rep.raw(), tc.expected);
    }
}

TEST_F(Http, RequestsThatAskToCloseAreClosedOnceAnswered) {
    const struct {
        const char *request;
        bool closes;
    } cases[] = {
        {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
        {"GET /a HTTP/1.0\r\n\r\n", true},
        {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.request);
        // Each case can make just one of the two flags true: closed when the server is to end the
        // connection, second when a further request on it is to be answered. A failed connect or
        // first exchange leaves both false, and then one of the two checks below fails, so a
        // broken setup does not pass unnoticed.
        bool closed = false, second = false;
        run_client([&] {
            HttpClient cl;
            if (!cl.connect(port) || !cl.exchange(k.request, 3000).ok) return;
            // Well inside the keep-alive time: only the answer's close can end it.
            if (k.closes) closed = cl.wait_closed(3000);
            else second = cl.exchange(k.request, 3000).ok;
        });
        EXPECT_EQ(closed, k.closes);
        EXPECT_EQ(second, !k.closes);
    }
}

TEST_F(Http, RequestNumbersHooksAndTraceLines) {
    // Both hooks write into g_events, the list server_cb fills, so positions in it give the order
    // across hooks and callback. Request number 7 leaves 1007 when the hook for requests runs and
    // 2007 when the one for responses runs; the modulo keeps the two ranges apart however high the
    // numbers have climbed.
    ns_http_on_request = [](ns_http_connection *, http_request *r) {
        g_events.push_back(1000 + (int)r->number % 1000);
    };
    ns_http_on_response = [](ns_http_connection *, http_request *r) {
        g_events.push_back(2000 + (int)r->number % 1000);
    };
    g_route = [](ns_http_connection *, http_request *r) {
        kv_list *h = ns_http_init_headers(1);
        ns_http_set_cookie(h, "session", "s3cr3t", 0);
        ns_http_respond_code(r, 200, h);
        ns_http_free_headers(h);
    };
    HttpReply a = ask(http_get("/one", {"Cookie: passhash=topsecret", "Authorization: Basic dXNlcjpwdw=="}));
    HttpReply b = ask(http_get("/two"));
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].number, g_seen[0].number + 1);
    // on_request after the parser run, before the answer's on_response.
    int n0 = (int)g_seen[0].number % 1000;
    // Gives the index of the first such entry, or the size of the list when there is none.
    // Comparing with g_events.size() is therefore the test for presence, which the order of two
    // positions needs beside it.
    auto at = [](int v) { return std::find(g_events.begin(), g_events.end(), v) - g_events.begin(); };
    EXPECT_LT(at(1000 + n0), at(2000 + n0));
    EXPECT_LT(at(1000 + n0), (long)g_events.size());
    EXPECT_TRUE(has_log("-> request #" + std::to_string(g_seen[0].number)));
    EXPECT_TRUE(has_log("<- response #" + std::to_string(g_seen[0].number)));
    EXPECT_TRUE(has_log("   complete"));
    EXPECT_TRUE(has_log("   - path: /one"));
    EXPECT_TRUE(has_log("   - Cookie: ***"));
    EXPECT_TRUE(has_log("   - Authorization: ***"));
    EXPECT_TRUE(has_log("   - Set-Cookie: ***"));
    EXPECT_TRUE(has_log("create incoming connection from 127.0.0.1"));
    g_logs.clear();
    // The target is decoded before it is logged, so %0D%0A becomes a real CR and LF. The trace
    // shows one "?" for each of the two bytes; written out as they are they would split the line,
    // and the rest could pass for a log line of its own.
    ask(http_get("/line%0D%0Abreak?q=%0A"));
    EXPECT_TRUE(has_log("   - path: /line??break"));
    for (const auto &l : g_logs) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
    for (const auto &l : g_logs) {
        EXPECT_EQ(l.find("topsecret"), std::string::npos) << l;
        EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
        EXPECT_EQ(l.find("dXNlcjpwdw"), std::string::npos) << l;
        // rfind with position 0 can match at the start only, so this says that the line begins
        // with "[". A line broken in two would fail here, as its second half has no such prefix.
        EXPECT_EQ(l.rfind("[", 0), 0u) << l;
    }
    // The cookie itself went out whole.
    EXPECT_EQ(a.header("Set-Cookie"), "session=s3cr3t; path=/; SameSite=Strict; HttpOnly");
}

// ---- reads in pieces -----------------------------------------------------------------------

TEST_F(Http, HeaderEndSplitOverReadsIsFound) {
    // The blank line that ends the header block is cut after its third byte. A search for
    // "\r\n\r\n" that looked just at the newly read bytes would see a lone "\n" and wait for ever;
    // it has to reach back over what was read before.
    HttpReply rep;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        cl.send("GET /split HTTP/1.1\r\nHost: a\r\n\r");
        sleep_ms(60);
        cl.send("\n");
        rep = cl.read_reply(3000);
    });
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(rep.body, "ok:split");
    ASSERT_EQ(g_seen.size(), 1u);
}

TEST_F(Http, ByteByByteRequestIsDeliveredOnce) {
    HttpReply rep;
    std::string req = "GET /bytes?k=v HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(300, 'x') + "\r\n\r\n";
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        // The request is 354 bytes long and the pause comes at index 0, 64, 128 and so on up to
        // 320, six times in all. The pauses make the server read unfinished pieces, since the
        // kernel may join bytes that are sent back to back; a pause after each byte would just
        // make the test slow.
        for (size_t i = 0; i < req.size(); i++) {
            cl.send(req.substr(i, 1));
            if (i % 64 == 0) sleep_ms(2);
        }
        rep = cl.read_reply(3000);
    });
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(rep.body, "ok:bytes");
    // One record, although the parser was given the beginning of the request several times over:
    // an incomplete request must not be handed to the callback, nor a complete one twice.
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].query, "k=v");
}

TEST_F(Http, BodyInSeveralWritesIsDeliveredWholeOnce) {
    // Echoes the body. A request without one has a null pointer here, which is replaced by an
    // empty string, and the length comes from the record.
    g_route = [](ns_http_connection *, http_request *r) {
        ns_http_respond_content(r, 200, r->body ? r->body : "", (ptrdiff_t)r->body_len, "text/plain", nullptr);
    };
    HttpReply rep;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        // The header block arrives alone and announces ten bytes, which follow in two halves. The
        // callback has to wait for the tenth byte: called after the headers it would see no body,
        // called after the first half it would see "01234".
        cl.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n");
        sleep_ms(40);
        cl.send("01234");
        sleep_ms(40);
        cl.send("56789");
        rep = cl.read_reply(3000);
    });
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(rep.body, "0123456789");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].method, NS_HTTP_METHOD_POST);
    EXPECT_EQ(g_seen[0].body, "0123456789");
}

TEST_F(Http, ChunkedBodyAndExpectContinue) {
    g_route = [](ns_http_connection *, http_request *r) {
        ns_http_respond_content(r, 200, r->body ? r->body : "", (ptrdiff_t)r->body_len, "text/plain", nullptr);
    };
    HttpReply chunked, cont, final_;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        // Chunk sizes 3 and 2 give the five bytes "abcde", without the size lines. The trailer
        // after the zero chunk has to be consumed as well, because the next request uses the same
        // connection and would otherwise be read as starting with "X-Trailer".
        chunked = cl.exchange("POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
                              3000);
        // With Expect: 100-continue the client holds back its body until told to go on. The
        // interim 100 is read as a reply of its own, and only then are the four bytes sent; a
        // server that waited for the body first would leave both sides waiting until the read
        // times out.
        cl.send("POST /c HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        cont = cl.read_reply(3000);
        cl.send("wxyz");
        final_ = cl.read_reply(3000);
    });
    ASSERT_TRUE(chunked.ok);
    EXPECT_EQ(chunked.body, "abcde");
    ASSERT_TRUE(cont.ok);
    EXPECT_EQ(cont.status, 100);
    ASSERT_TRUE(final_.ok);
    EXPECT_EQ(final_.body, "wxyz");
}

// ---- bad requests --------------------------------------------------------------------------

TEST_F(Http, RejectedRequestGets400AndCloseAndNeverPoisonsTheNextConnection) {
    // Each entry breaks another rule: no proper request line, a header line without a colon, a
    // length that is not a number, a malformed version, a raw control character in the target, and
    // an encoded NUL, which once decoded would end the path as a C string after "/a".
    const char *bad[] = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n",
        "GET / HTTP/9.9x\r\n\r\n",
        "GET /\x01 HTTP/1.1\r\n\r\n",
        "GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n",
    };
    for (const char *b : bad) {
        SCOPED_TRACE(b);
        g_logs.clear();
        HttpReply rep;
        bool closed = false;
        HttpReply good;
        run_client([&] {
            HttpClient cl;
            if (!cl.connect(port)) return;
            rep = cl.exchange(b, 3000);
            closed = cl.wait_closed(3000);
            // A second connection, opened after the first has been refused and closed. Its normal
            // answer shows that nothing of the failed parse is carried over to a later connection.
            HttpClient again;
            if (!again.connect(port)) return;
            good = again.exchange(http_get("/fine"), 3000);
        });
        ASSERT_TRUE(rep.ok);
        EXPECT_EQ(rep.status, 400);
        EXPECT_EQ(rep.reason, "Bad Request");
        EXPECT_EQ(rep.header("Connection"), "close");
        EXPECT_EQ(rep.body, "Bad Request");
        EXPECT_TRUE(closed);
        EXPECT_TRUE(has_log("   error: "));
        ASSERT_TRUE(good.ok);
        EXPECT_EQ(good.body, "ok:fine");
    }
}

TEST_F(Http, BadRequestAfterAGoodOneOnTheSameConnection) {
    HttpReply first, second;
    bool closed = false;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        first = cl.exchange(http_get("/first"), 3000);
        // Two Content-Length headers that disagree leave the end of the body undefined, so the
        // request is refused. The good request before it on the same connection keeps its answer;
        // the refusal closes the connection only from there on.
        second = cl.exchange("GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 3000);
        closed = cl.wait_closed(3000);
    });
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.body, "ok:first");
    EXPECT_EQ(second.status, 400);
    EXPECT_TRUE(closed);
}

// A request larger than the connection's input limit is refused with an answer, then the
// connection is closed: a body that announces its length at once, a header block or a chunked
// body once they fill the limit.
TEST_F(Http, InputLimitBoundsHeaderAndBody) {
    ns_param_in_limit = 8192;
    std::string chunks;
    // "3e8" is hexadecimal for 1000, so one chunk takes 5 + 1000 + 2 = 1007 bytes and twelve take
    // 12084, well past the limit of 8192. No zero chunk follows: the refusal has to come while the
    // body is still growing, not at its end.
    for (int i = 0; i < 12; i++) chunks += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
    const struct {
        const char *name;
        std::string request;
        int status;
    } cases[] = {
        {"announced body", "POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", 413},
        {"header block", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'y'), 431},
        {"chunked body", "POST /chunks HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 413},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        HttpReply rep;
        bool closed = false;
        run_client([&] {
            HttpClient cl;
            if (!cl.connect(port)) return;
            rep = cl.exchange(tc.request, 3000);
            closed = cl.wait_closed(3000);
        });
        EXPECT_TRUE(rep.ok);
        EXPECT_EQ(rep.status, tc.status);
        EXPECT_EQ(rep.header("Connection"), "close");
        EXPECT_TRUE(closed);
    }
    // The refusals come from the layer itself: none of the three requests reached the callback,
    // not even the one whose headers were complete and whose body was merely announced.
    EXPECT_TRUE(g_seen.empty());
    // The server still answers.
    EXPECT_EQ(ask(http_get("/after")).body, "ok:after");
}

// Answers that end the connection reach a client that reads only once the service has closed, with
// a small receive buffer, so that most of them wait in the service's socket: three pipelined GETs
// of a 4 KB page get their 200s and the oversized request behind them its 413 or 431, then the
// orderly end, also when the client sends 2000 bytes more after the close (read and dropped, not
// answered with a reset that would throw away the answers it has not read yet).
TEST_F(Http, AnswersThatCloseReachAClientThatReadsOnlyAfterwards) {
    ns_param_in_limit = 8192;
    const std::string page(4096, 'w');
    // The page is captured by reference and sent with an explicit length; it is declared before
    // the route is set and stays alive for the whole test body.
    g_route = [&page](ns_http_connection *, http_request *r) {
        ns_http_respond_content(r, 200, page.data(), (ptrdiff_t)page.size(), "text/html", nullptr);
    };
    const struct {
        const char *name;
        std::string oversized;
        int status;
    } cases[] = {
        {"a body above the input limit", "POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", 413},
        {"a header block above it", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'y'), 431},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Has to be emptied for each case, since the wait below counts NS_HTTP_EV_DISCONNECTED:
        // one left over from the case before would end that wait at once, and the late bytes would
        // be sent too early.
        g_events.clear();
        RawFd fd(raw_tcp_connect(port, nullptr, 4096));
        ASSERT_TRUE(fd);
        // Written from the test's own thread while the loop stands still, so the bytes have to fit
        // into the socket buffers. Three short requests and at most about 9 KB behind them do; a
        // much larger request would block here with nobody to read it.
        ASSERT_TRUE(raw_write_all(fd.fd, http_get("/1") + http_get("/2") + http_get("/3") + tc.oversized));
        ASSERT_TRUE(
            poll_until([] { return std::count(g_events.begin(), g_events.end(), NS_HTTP_EV_DISCONNECTED); }, 5000))
            << "the service closes";
        ASSERT_TRUE(raw_write_all(fd.fd, std::string(2000, 'z')));
        // The answers are read on this thread as well, hence the function that turns the loop
        // while the reader waits. The result is one line of text that names the statuses in order
        // and how the connection ended, so a reset or a lost answer shows in the comparison.
        EXPECT_EQ(http_replies_to_end(fd.fd, 5000, [] { ns_poll(); }),
                  "200 200 200 " + std::to_string(tc.status) + "; then the orderly end");
    }
}

// The head hook sets the input limit of each request once its header block is in: the body is
// held to it, and so is what the connection reads after it.
TEST_F(Http, HeadHookSetsTheLimitOfTheRequest) {
    ns_param_in_limit = 8192;
    // The limit is a field of the connection and outlives the request, so the hook writes it for
    // each request: the number in X-Limit, or 0 when there is no such header, which takes back
    // what the request before had set.
    ns_http_on_head = [](ns_http_connection *c, http_request *r) {
        const char *v = ns_http_get_header_str(&r->headers, "X-Limit");
        c->ns->in_limit = v ? (size_t)atoi(v) : 0;
    };
    // Builds a whole POST with a body of exactly n bytes and, when asked, an X-Limit header for
    // the hook to read.
    auto post = [](const std::string &path, size_t n, const char *limit) {
        std::string r = "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(n) + "\r\n";
        if (limit) r += std::string("X-Limit: ") + limit + "\r\n";
        return r + "\r\n" + std::string(n, 'b');
    };
    std::vector<HttpReply> reps;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        // 100000 bytes pass because the hook raised the limit to 200000, though the general one is
        // 8192. Then 5000 bytes pass under the general limit, and 5000 bytes fail against 1000.
        // The refused request stands last, since a 413 ends the connection that all three share.
        reps.push_back(cl.exchange(post("/raised", 100000, "200000"), 3000));
        reps.push_back(cl.exchange(post("/again", 5000, nullptr), 3000));
        reps.push_back(cl.exchange(post("/lowered", 5000, "1000"), 3000));
    });
    ns_http_on_head = nullptr;
    ASSERT_EQ(reps.size(), 3u);
    EXPECT_EQ(reps[0].status, 200);
    EXPECT_EQ(reps[0].body, "ok:raised");
    EXPECT_EQ(reps[1].status, 200) << "the next request is held to the limit its own head earns";
    EXPECT_EQ(reps[2].status, 413);
}

TEST_F(Http, HeaderBlockIsBoundedWhileItIsAwaited) {
    // The default bound, 64 KiB: an unended block past it and an ended one past it are refused,
    // one just below it is answered. http-parser's own limit alone would buffer without an end.
    ASSERT_EQ(ns_http_param_max_header_size, 65536u);
    struct Case {
        const char *name;
        std::string request;
        int status;
    };
    // Sizes around the bound of 65536: 70000 bytes without an end, 66000 bytes with a proper end,
    // and 60000 bytes that fit. The second case matters because a block that arrives with its end
    // in sight must be measured too, not only one that is still awaited.
    const Case cases[] = {
        {"unended", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'A'), 431},
        {"ended beyond", "GET / HTTP/1.1\r\nX: " + std::string(66000, 'A') + "\r\n\r\n", 431},
        {"ended within", "GET /fits HTTP/1.1\r\nX: " + std::string(60000, 'A') + "\r\n\r\n", 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_seen.clear();
        HttpReply rep;
        bool closed = false;
        run_client([&] {
            HttpClient cl;
            if (!cl.connect(port)) return;
            rep = cl.exchange(c.request, 3000);
            // Waited for in the refused cases only. After a 200 the connection stays open, and the
            // wait would use up its full three seconds.
            if (c.status != 200) closed = cl.wait_closed(3000);
        });
        ASSERT_TRUE(rep.ok);
        EXPECT_EQ(rep.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(rep.body, "ok:fits");
            continue;
        }
        EXPECT_EQ(rep.reason, "Request Header Fields Too Large");
        EXPECT_EQ(rep.header("Connection"), "close");
        EXPECT_TRUE(closed);
        EXPECT_TRUE(g_seen.empty());
    }
    EXPECT_EQ(ask(http_get("/after")).body, "ok:after");
}

// ---- pipelining and late answers -----------------------------------------------------------

TEST_F(Http, PipelinedRequestsAreAnsweredInOrder) {
    std::vector<HttpReply> reps;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        // Three requests in one write, the middle one with a body. The server has to take exactly
        // three bytes as that body: one byte more or less and the third request would no longer
        // start with "GET".
        cl.send(http_get("/p1") + "POST /p2 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" + http_get("/p3"));
        for (int i = 0; i < 3; i++) reps.push_back(cl.read_reply(3000));
    });
    ASSERT_EQ(reps.size(), 3u);
    const char *bodies[] = {"ok:p1", "ok:p2", "ok:p3"};
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(reps[i].ok) << i;
        EXPECT_EQ(reps[i].body, bodies[i]);
    }
    // Besides the answers, the records are checked: each request was delivered once, and the
    // numbers rise by one in the order of arrival.
    ASSERT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[1].body, "abc");
    EXPECT_EQ(g_seen[1].number, g_seen[0].number + 1);
    EXPECT_EQ(g_seen[2].number, g_seen[1].number + 1);
}

TEST_F(Http, LateAnswerKeepsOrderOfRequestsBehindIt) {
    // The route keeps the request for "slow" instead of answering it, and run_client's second
    // function answers it later, outside the callback. This relies on the record staying valid
    // until it has been answered.
    http_request *held = nullptr;
    int64_t held_at = 0;
    g_route = [&](ns_http_connection *, http_request *r) {
        if (r->uri && r->uri->path && strcmp(r->uri->path, "slow") == 0) {
            held = r;
            held_at = now_ms();
        } else {
            answer_ok(nullptr, r);
        }
    };
    std::vector<HttpReply> reps;
    run_client(
        [&] {
            HttpClient cl;
            if (!cl.connect(port)) return;
            cl.send(http_get("/slow"));
            sleep_ms(50);
            cl.send(http_get("/fast"));  // arrives while /slow is unanswered
            for (int i = 0; i < 2; i++) reps.push_back(cl.read_reply(3000));
        },
        [&] {
            // The 150 ms are longer than the 50 ms after which the client sends /fast, so that
            // request is already waiting when the first answer is given. held is cleared before
            // the answer goes out; the function runs again and again, and the same request must
            // not be answered twice.
            if (held && now_ms() - held_at > 150) {
                http_request *r = held;
                held = nullptr;
                // The length -1 asks for the text to be measured, here four bytes.
                ns_http_respond_content(r, 200, "late", -1, "text/plain", nullptr);
            }
        });
    ASSERT_EQ(reps.size(), 2u);
    ASSERT_TRUE(reps[0].ok && reps[1].ok);
    EXPECT_EQ(reps[0].body, "late");
    EXPECT_EQ(reps[1].body, "ok:fast");
    // The unanswered request was handed over once, not again on the bytes that followed.
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].path, "slow");
    EXPECT_EQ(g_seen[1].path, "fast");
}

// ---- redirect, HEAD, keep-alive ------------------------------------------------------------

TEST_F(Http, RedirectAndHeadKeepTheConnectionUsable) {
    g_route = [](ns_http_connection *, http_request *r) {
        std::string p = r->uri && r->uri->path ? r->uri->path : "";
        if (p == "go") ns_http_redirect(r, "/there", 301);
        else if (p == "missing") ns_http_respond_code(r, 404, nullptr);
        else answer_ok(nullptr, r);
    };
    HttpReply redir, head, after;
    std::string rest;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        redir = cl.exchange(http_get("/go"), 3000);
        // The last argument tells the client that no body follows, although the answer announces
        // Content-Length: 9, the size of "Not Found" that a GET would get. Without it the client
        // would wait for nine bytes or take them from the next answer.
        head = cl.exchange("HEAD /missing HTTP/1.1\r\nHost: a\r\n\r\n", 3000, true);
        after = cl.exchange(http_get("/next"), 3000);
    });
    ASSERT_TRUE(redir.ok && head.ok && after.ok);
    EXPECT_EQ(redir.status, 301);
    EXPECT_EQ(redir.header("Location"), "/there");
    EXPECT_EQ(redir.header("Content-Length"), "0");
    EXPECT_EQ(head.raw(), "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n");
    // No body bytes of the HEAD answer crept in before the next answer.
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "ok:next");
    EXPECT_EQ(g_seen[1].method, NS_HTTP_METHOD_HEAD);
}

// ---- request records -----------------------------------------------------------------------

TEST_F(Http, TargetIsDecodedBeforeItIsSplit) {
    // "%26" turns into "&" before the query is split, so "y=%26z" is read as "y=&z": y gets an
    // empty value and a parameter z without a value appears. The path is decoded to "a b", while
    // the url field keeps "%20" in its path part and shows the query decoded.
    ask(http_get("/a%20b?x=1&y=%26z"));
    ask("GET /q?a=1&b=2&a=3 HTTP/1.1\r\nHost: 192.168.1.10:8080\r\n\r\n");
    ask("GET /frag?k=v#part HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(g_seen.size(), 3u);
    const Seen &a = g_seen[0];
    EXPECT_EQ(a.path, "a b");
    std::vector<std::pair<std::string, std::string>> pa = {{"x", "1"}, {"y", ""}, {"z", "(none)"}};
    EXPECT_EQ(a.params, pa);
    EXPECT_EQ(a.query, "x=1&y=&z");
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, port);
    EXPECT_EQ(a.url, "http://127.0.0.1:" + std::to_string(port) + "/a%20b?x=1&y=&z");
    const Seen &b = g_seen[1];
    // A name that occurs twice keeps its first place and takes its last value: "a=1&b=2&a=3" gives
    // a = "3", then b = "2".
    std::vector<std::pair<std::string, std::string>> pb = {{"a", "3"}, {"b", "2"}};
    EXPECT_EQ(b.params, pb);
    EXPECT_EQ(b.host, "192.168.1.10");
    // The port is cut off in the header list as well, not just in the host field, so code that
    // looks up the Host header sees the bare address. The flag starts as false and therefore also
    // fails when the header is absent.
    bool host_header_cut = false;
    for (const auto &h : b.headers)
        if (h.first == "Host") host_header_cut = h.second == "192.168.1.10";
    EXPECT_TRUE(host_header_cut);
    // The part from "#" on belongs to neither the path nor the query.
    EXPECT_EQ(g_seen[2].path, "frag");
    EXPECT_EQ(g_seen[2].query, "k=v");
}

TEST_F(Http, HeadersKeepOrderAndEmptyValues) {
    // X-Empty has no value and has to stay in the list all the same, with "" as its value. If it
    // were dropped or joined with its neighbour, X-Next and what follows would move up a place.
    ask("GET /h HTTP/1.1\r\nHost: h\r\nX-Empty:\r\nX-Next: 2\r\nx-case: Mixed Value \r\n\r\n");
    ASSERT_EQ(g_seen.size(), 1u);
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "h"}, {"X-Empty", ""}, {"X-Next", "2"}, {"x-case", "Mixed Value "}};
    // http-parser may or may not keep the trailing blank; compare names and the plain values.
    ASSERT_EQ(g_seen[0].headers.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(g_seen[0].headers[i].first, want[i].first);
    EXPECT_EQ(g_seen[0].headers[1].second, "");
    EXPECT_EQ(g_seen[0].headers[2].second, "2");
    EXPECT_EQ(g_seen[0].headers[3].second.rfind("Mixed Value", 0), 0u);
}

TEST_F(Http, HeaderGettersAndCookiesOfARequest) {
    // Filled inside the route, where the request still exists, and checked after the answer.
    // c_none starts as false, so a route that was not called fails the test rather than looking
    // like an absent cookie.
    struct Got {
        std::string b, c_absent, a, when, num, dbl, q;
        bool c_none = false;
    } got;
    g_route = [&](ns_http_connection *, http_request *r) {
        // A cookie comes back as an optional, which tells an absent one ("c") from an empty one,
        // and its value is decoded: "b=x%20y" gives "x y". Looking up b before a also shows that
        // the place within the header does not matter.
        auto b = ns_http_get_request_cooikie(r, "b");
        got.b = b ? *b : "(none)";
        got.c_none = !ns_http_get_request_cooikie(r, "c").has_value();
        auto a = ns_http_get_request_cooikie(r, "a");  // second lookup uses the kept copy
        got.a = a ? *a : "(none)";
        got.when = std::to_string(ns_http_get_header_time(&r->headers, "If-Modified-Since"));
        // The name is found regardless of case, "x-number" for "X-Number". The value 12345678901
        // does not fit into 32 bits, so a getter that went through int would return something
        // else. The query lookup below ignores case in the same way, "KEY" for "key".
        got.num = std::to_string(ns_http_get_header_int(&r->headers, "x-number"));
        got.dbl = std::to_string(ns_http_get_header_dbl(&r->headers, "X-Float"));
        const char *q = ns_http_get_query_params_str(r, "KEY");
        got.q = q ? q : "(none)";
        ns_http_respond_code(r, 200, nullptr);
    };
    ask(http_get("/c?key=val",
                 {"Cookie: a=1; b=x%20y", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", "X-Number: 12345678901",
                  "X-Float: 2.5"}));
    EXPECT_EQ(got.b, "x y");
    EXPECT_TRUE(got.c_none);
    EXPECT_EQ(got.a, "1");
    EXPECT_EQ(got.when, "784111777");
    EXPECT_EQ(got.num, "12345678901");
    EXPECT_EQ(got.dbl, std::to_string(2.5));
    EXPECT_EQ(got.q, "val");
}

// ---- HTTPS redirect ------------------------------------------------------------------------

TEST_F(Http, HttpsRedirectSparesTheExceptionGlob) {
    ns_http_param_redirect_to_ssl_port = 443;
    struct Case {
        std::string request;
        const char *pattern;
        int status;
        std::string location;
    } cases[] = {
        {"GET /x?y=1 HTTP/1.1\r\nHost: 192.168.1.10\r\n\r\n", "/.well-known/acme-challenge/*", 301,
         "https://192.168.1.10/x?y=1"},
        {"GET /.well-known/acme-challenge/tok HTTP/1.1\r\nHost: 192.168.1.10\r\n\r\n", "/.well-known/acme-challenge/*",
         200, ""},
        {"GET /.well-known/other HTTP/1.1\r\nHost: h:8080\r\n\r\n", "/.well-known/acme-challenge/*", 301,
         "https://h/.well-known/other"},
        {"GET /.well-known/acme-challenge/tok HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, 301,
         "https://h/.well-known/acme-challenge/tok"},
        {"GET /open/doc HTTP/1.1\r\nHost: h\r\n\r\n", "open/*", 200, ""},
        {"GET /x HTTP/1.0\r\n\r\n", "/.well-known/acme-challenge/*", 200, ""},  // no host to send to
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.request);
        ns_http_param_no_redirect_path = tc.pattern;
        // Remembered because the records add up over the cases. A redirect is given before the
        // callback is reached, so for those cases the count has to stay where it was.
        size_t before = g_seen.size();
        HttpReply rep = ask(tc.request);
        ASSERT_TRUE(rep.ok);
        EXPECT_EQ(rep.status, tc.status);
        if (tc.status == 301) {
            EXPECT_EQ(rep.header("Location"), tc.location);
            EXPECT_EQ(rep.header("Content-Length"), "0");
            EXPECT_EQ(g_seen.size(), before);  // the callback never saw it
            EXPECT_TRUE(has_log("301 | GET /"));
        }
    }
}

// ---- inactivity ----------------------------------------------------------------------------

TEST_F(Http, IdleConnectionIsClosedAfterTheKeepAliveTime) {
    ns_http_param_keepalive_time = 1000;
    HttpReply rep;
    bool closed = false;
    int64_t idle_for = 0;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        rep = cl.exchange(http_get("/once"), 3000);
        // The clock starts on the client's side, after the answer has been read, and so a little
        // later than the server's own count of idle time. The check below accepts 800 ms instead
        // of the full 1000 for that reason; the wait of 4000 ms leaves room on the other side.
        int64_t t0 = now_ms();
        closed = cl.wait_closed(4000);
        idle_for = now_ms() - t0;
    });
    ASSERT_TRUE(rep.ok);
    EXPECT_TRUE(closed);
    EXPECT_GE(idle_for, 800);
    EXPECT_TRUE(has_log("close after inactivity 1 s"));
}

TEST_F(Http, ActiveConnectionOutlivesTheKeepAliveTime) {
    // Eight requests with a pause of 300 ms after each take at least 2400 ms, longer than this
    // window. The test thus fails if the time is counted from the start of the connection and not
    // from its last activity.
    ns_http_param_keepalive_time = 1500;
    int answered = 0;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        // 8 x 300 ms: longer than the window, never idle for a whole one (a fifth of it, so that
        // a loaded machine's delays do not make a gap as long as the window).
        for (int i = 0; i < 8; i++) {
            if (cl.exchange(http_get("/tick"), 2000).ok) answered++;
            sleep_ms(300);
        }
    });
    EXPECT_EQ(answered, 8);
    EXPECT_FALSE(has_log("close after inactivity"));
}

TEST_F(Http, CloseDiscardsInputAndClosesAtTheNextPass) {
    // The answer is given first and the close asked for second; the client still has to receive
    // the answer whole. The request it sends afterwards must not reach the callback, which the
    // single record at the end shows.
    g_route = [](ns_http_connection *c, http_request *r) {
        ns_http_respond_code(r, 200, nullptr);
        ns_http_close(c);
    };
    HttpReply rep;
    bool closed = false;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        rep = cl.exchange(http_get("/bye"), 3000);
        cl.send(http_get("/ignored"));
        closed = cl.wait_closed(3000);
    });
    ASSERT_TRUE(rep.ok);
    EXPECT_TRUE(closed);
    ASSERT_EQ(g_seen.size(), 1u);
}

TEST_F(Http, ConnectionEventsInOrder) {
    // The client object lives inside the function, so its socket is closed when the function
    // returns. The loop is then turned for another 100 ms to let the server notice this and
    // deliver the closing events.
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        cl.exchange(http_get("/ev"), 3000);
    });
    poll_for(100);
    // Maintenance passes may come between any two of them on a loaded machine.
    std::vector<int> seen;
    std::copy_if(g_events.begin(), g_events.end(), std::back_inserter(seen),
                 [](int ev) { return ev != NS_HTTP_EV_POLL; });
    std::vector<int> want = {NS_HTTP_EV_CREATED, NS_HTTP_EV_CONNECTED, NS_HTTP_EV_REQUEST};
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 3), want);
    // The peer's close: error, then disconnect, then the record goes.
    auto pos = [&](int ev) { return std::find(g_events.begin(), g_events.end(), ev) - g_events.begin(); };
    EXPECT_LT(pos(NS_HTTP_EV_ERROR), pos(NS_HTTP_EV_DISCONNECTED));
    EXPECT_LT(pos(NS_HTTP_EV_DISCONNECTED), pos(NS_HTTP_EV_DELETED));
    EXPECT_LT(pos(NS_HTTP_EV_DELETED), (long)g_events.size());
}

TEST_F(Http, CookiesOnATlsConnectionAreSecure) {
    // The core has no TLS session here: the TLS bit is set only while the answer is queued, and
    // the queued bytes are read before they go out.
    std::string queued;
    // The list holds three kinds of cookie. The first is completed with "; Secure" because of the
    // TLS bit, the second brings that attribute along and must not get it twice, and the third,
    // set with a last argument of 0, goes out without HttpOnly but still with Secure.
    g_route = [&](ns_http_connection *c, http_request *r) {
        kv_list *h = ns_http_init_headers(3);
        ns_http_set_cookie(h, "passhash", "abc", 0);
        ns_http_set_header_str(h, "Set-Cookie", "other=1; Secure");
        ns_http_set_cookie_ex(h, "mac", "m1", 0, 0);  // the short form ends in ";
        c->ns->state |= NS_STATE_TLS;
        // The last argument 0 leaves the answer in the queue instead of sending it. The bit has to
        // be cleared again before ns_http_flush, because the bytes go out over a plain socket.
        ns_http_respond_ex(r, 200, h, "", 0, 0);
        c->ns->state &= (uint8_t)~NS_STATE_TLS;
        // The unsent bytes of a chunk run from pos to len. Joined over the queue they must equal
        // what the client receives later.
        for (http_chunk *ch = c->out; ch; ch = ch->next)
            queued.append(ch->buffer.data + ch->buffer.pos, ch->buffer.len - ch->buffer.pos);
        ns_http_flush(c);
        ns_http_free_headers(h);
    };
    HttpReply rep = ask(http_get("/tls"));
    ASSERT_TRUE(rep.ok);
    EXPECT_EQ(queued, rep.raw());
    EXPECT_NE(queued.find("Set-Cookie: passhash=abc; path=/; SameSite=Strict; HttpOnly; Secure\r\n"),
              std::string::npos);
    EXPECT_NE(queued.find("Set-Cookie: other=1; Secure\r\n"), std::string::npos);
    EXPECT_NE(queued.find("Set-Cookie: mac=m1; path=/; SameSite=Strict; Secure\r\n"), std::string::npos);
}

// ---- client side ---------------------------------------------------------------------------

struct ClientState {
    // What one client connection has gone through, passed to client_cb as its user pointer. number
    // is the request that was sent and answered the one the response refers to, so a mix-up shows.
    // error starts at -1, which sets "no response was reported" apart from a response with error
    // 0.
    std::vector<int> events;
    int status = 0, error = -1;
    std::string body, error_text, header;
    uint32_t number = 0, answered = 0;
    uint32_t timeout = 2000;
};

// Plays the caller of a client connection by hand. Once connected it creates the request record,
// hangs it on the connection and queues the head; on the response it copies what the test checks,
// because the strings belong to the response. A failed request is reported through the same
// response event, with error set.
int client_cb(ns_http_connection *c, int ev, void *arg, void *user) {
    ClientState *st = (ClientState *)user;
    st->events.push_back(ev);
    if (ev == NS_HTTP_EV_CONNECTED) {
        http_request *r = ns_http_new_request(c);
        // The start time and the timeout together make the deadline of the request. With a timeout
        // of 300 and a silent peer, the layer reports NS_ERROR_REQUEST_TIMEOUT.
        r->start = ns_clock();
        r->timeout = st->timeout;
        r->method = NS_HTTP_METHOD_GET;
        st->number = r->number;
        c->request = r;
        c->flags |= NS_HTTP_FLAG_AWAITING | NS_HTTP_FLAG_KEEP;
        kv_list h;
        memset(&h, 0, sizeof h);
        kv_push(&h, "Host", "127.0.0.1", 0);
        // The last two arguments are the version and give "HTTP/1.1". ns_http_push_headers then
        // writes the pairs and the blank line that ends the head, so method, headers and flush
        // have to come in this order.
        ns_http_push_method(c, NS_HTTP_METHOD_GET, "/x?y=1", 1, 1);
        ns_http_push_headers(c, &h);
        kv_free(&h);
        ns_http_flush(c);
    } else if (ev == NS_HTTP_EV_RESPONSE) {
        http_response *resp = (http_response *)arg;
        st->status = (int)resp->status;
        st->error = resp->error;
        st->error_text = resp->error_text ? resp->error_text : "";
        st->body.assign(resp->body ? resp->body : "", resp->body_len);
        const char *v = ns_http_get_header_str(&resp->headers, "x-tag");
        st->header = v ? v : "";
        st->answered = resp->request ? resp->request->number : 0;
    }
    return 0;
}

TEST_F(Http, ClientReadsAResponseInPiecesAndFailsOnItsDeadline) {
    RawFd lfd(raw_tcp_listen(0));
    ASSERT_TRUE(lfd);
    uint16_t lport = raw_local_port(lfd.fd);
    ClientState ok, late;
    late.timeout = 300;
    std::string seen_request;
    // Started before the peer accepts: the kernel completes the handshake from the listening
    // socket's backlog, and the client's events are delivered once run_client turns the loop. The
    // state objects are handed over by address and are written to from then on.
    ns_http_connection *c1 = ns_http_connect("127.0.0.1", lport, 0, 0, 2000, 0, client_cb, &ok);
    ASSERT_NE(c1, nullptr);
    run_client([&] {
        RawFd a(raw_accept(lfd.fd, 3000));
        if (!a) return;
        std::string req;
        // Reads one byte at a time up to the blank line, so it takes the head and nothing beyond
        // it. An empty result means a timeout or a closed socket and ends the function, which then
        // shows as an empty seen_request.
        while (req.find("\r\n\r\n") == std::string::npos) {
            std::string more = raw_read_n(a.fd, 1, 2000);
            if (more.empty()) return;
            req += more;
        }
        seen_request = req;
        // Five bytes are announced and three sent; the other two follow after a pause. The client
        // must not report the response before the fifth byte. The sleep at the end keeps the
        // socket open, so it is the length that completes the response and not the close.
        raw_write_all(a.fd, std::string("HTTP/1.1 200 OK\r\nX-Tag: t1\r\nContent-Length: 5\r\n\r\nhel"));
        sleep_ms(50);
        raw_write_all(a.fd, std::string("lo"));
        sleep_ms(100);
    });
    EXPECT_EQ(seen_request, "GET /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.error, 0);
    EXPECT_EQ(ok.body, "hello");
    EXPECT_EQ(ok.header, "t1");
    EXPECT_EQ(ok.answered, ok.number);

    ns_http_connection *c2 = ns_http_connect("127.0.0.1", lport, 0, 0, 2000, 0, client_cb, &late);
    ASSERT_NE(c2, nullptr);
    run_client([&] {
        RawFd a(raw_accept(lfd.fd, 3000));
        // Longer than the deadline of 300 ms, with the accepted socket kept open. The request
        // therefore ends by its own timeout and not because the peer went away.
        sleep_ms(800);  // says nothing
    });
    auto at = [&](int ev) { return std::find(late.events.begin(), late.events.end(), ev) - late.events.begin(); };
    EXPECT_EQ(late.error, NS_ERROR_REQUEST_TIMEOUT);
    EXPECT_EQ(late.error_text, "NS_ERROR_REQUEST_TIMEOUT");
    EXPECT_LT(at(NS_HTTP_EV_ERROR), at(NS_HTTP_EV_RESPONSE));
    EXPECT_LT(at(NS_HTTP_EV_RESPONSE), (long)late.events.size());
}

// ---- output queue --------------------------------------------------------------------------

TEST_F(Http, FileChunksStreamThroughTheQueue) {
    RawTempDir dir;
    std::string path = dir.file("data.bin");
    std::string content;
    for (int i = 0; i < 300000; i++) content.push_back((char)('a' + i % 26));
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    g_route = [&](ns_http_connection *c, http_request *r) {
        // The file is sent either whole or from offset 1000. The number after the start is an end
        // offset and not a count: for "part" the bytes 1000 to 299999 go out, 299000 in all, which
        // is what the Content-Length above the file has to say.
        uint64_t start = r->uri && r->uri->path && strcmp(r->uri->path, "part") == 0 ? 1000 : 0;
        int small = 4096;  // the socket fills up: the queue resumes on writable
        setsockopt(c->ns->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        int fd = open(path.c_str(), O_RDONLY);
        kv_list h;
        memset(&h, 0, sizeof h);
        ns_http_set_header_int(&h, "Content-Length", (int64_t)(content.size() - start));
        // The answer call gets no body and leaves the head in the queue, and the file is pushed
        // behind it before the flush. The length has to be set by hand, since the answer call
        // knows nothing of the file that follows.
        ns_http_respond_ex(r, 200, &h, nullptr, 0, 0);
        kv_free(&h);
        // An empty piece between head and file must neither add bytes nor hold up the queue.
        ns_http_push_data(c, "", 0);
        ns_http_push_file(c, fd, start, content.size());
        ns_http_flush(c);
    };
    HttpReply whole, part, after;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        cl.send(http_get("/whole"));
        // The client does not read for a while, so the small send buffer fills up and the file has
        // to be continued later. A reader that kept pace would hide a queue that fails to resume.
        sleep_ms(100);
        whole = cl.read_reply(5000);
        part = cl.exchange(http_get("/part"), 5000);
        after = cl.exchange(http_get("/x"), 5000);
    });
    ASSERT_TRUE(whole.ok && part.ok);
    EXPECT_TRUE(whole.body == content);
    EXPECT_TRUE(part.body == content.substr(1000));
    EXPECT_EQ(after.status, 200);  // the file's descriptor was owned by the queue, the route didn't close it
}

TEST_F(Http, FileChunkThatEndsShortEndsTheConnection) {
    RawTempDir dir;
    std::string path = dir.file("short.bin");
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite("0123456789", 1, 10, f);
        fclose(f);
    }
    g_route = [&](ns_http_connection *c, http_request *r) {
        kv_list h;
        memset(&h, 0, sizeof h);
        ns_http_set_header_int(&h, "Content-Length", 1000);
        ns_http_respond_ex(r, 200, &h, nullptr, 0, 0);
        kv_free(&h);
        ns_http_push_file(c, open(path.c_str(), O_RDONLY), 0, 1000);  // announces more than there is
        // Queued behind a file that is 990 bytes short. Sent after the gap, these five bytes would
        // be taken for part of the announced body, so the connection has to end at the last byte
        // of the file instead.
        ns_http_push_data(c, "NEVER", 5);
        ns_http_flush(c);
    };
    std::string got;
    bool eof = false;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port)) return;
        cl.send(http_get("/short"));
        // Read raw up to the end of the connection, as the announced 1000 bytes will not come. The
        // flag tells an orderly end from a read that ran out of time.
        got = raw_read_until_eof(cl.fd.fd, 3000, &eof);
    });
    EXPECT_TRUE(eof);
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    EXPECT_TRUE(has_log("   file read ended early: end of file"));
}

// ---- file answers --------------------------------------------------------------------------

std::string write_temp(RawTempDir &dir, const char *name, size_t size) {
    std::string path = dir.file(name);
    std::string content;
    // A cycle of 23 letters does not line up with blocks whose size is a power of two, so a block
    // that is repeated, skipped or shifted changes the text and fails the comparison.
    for (size_t i = 0; i < size; i++) content.push_back((char)('A' + i % 23));
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    return content;
}

// An answer given later (outside the parser run) keeps its file body in front of the answer to
// a request that was pipelined behind it.
TEST_F(Http, RespondFdQueuesTheFileBeforeThePipelinedAnswer) {
    RawTempDir dir;
    std::string content = write_temp(dir, "f.bin", 5000);
    std::string path = dir.file("f.bin");
    http_request *pending = nullptr;
    // Requests whose path starts with "file" are kept for later, which covers both "file" and
    // "file2"; the one pipelined behind them is answered at once. Its answer is thus ready before
    // the file's and has to wait.
    g_route = [&](ns_http_connection *, http_request *r) {
        if (r->uri && r->uri->path && strncmp(r->uri->path, "file", 4) == 0) pending = r;
        else answer_ok(nullptr, r);
    };
    struct Case {
        const char *request;
        const char *prefix;  // body bytes given with the head (respond_ex_fd), or NULL
        std::string expect;
    } cases[] = {
        {"GET /file HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + content},
        {"GET /file2 HTTP/1.1\r\nHost: h\r\n\r\n", "ABC",
         "HTTP/1.1 200 OK\r\nContent-Length: 5003\r\n\r\nABC" + content},
        {"HEAD /file HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"},
    };
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nok:x";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.request);
        pending = nullptr;
        std::string got;
        // The exact number of bytes of both answers, so the read returns as soon as they are in.
        // For HEAD the first answer is its head alone, still with Content-Length: 5000, and the
        // second must follow directly.
        size_t want = k.expect.size() + second.size();
        run_client(
            [&] {
                HttpClient cl;
                if (!cl.connect(port)) return;
                cl.send(std::string(k.request) + "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
                got = raw_read_n(cl.fd.fd, want, 3000);
            },
            [&] {
                // Runs repeatedly, mostly with nothing to do. pending is emptied before the answer
                // is given, so that a request is answered once. With the prefix "ABC" the
                // announced length is 3 + 5000 = 5003, the prefix being measured because its
                // length is given as -1.
                if (!pending) return;
                http_request *r = pending;
                pending = nullptr;
                int fd = open(path.c_str(), O_RDONLY);
                if (k.prefix) ns_http_respond_ex_fd(r, 200, nullptr, k.prefix, -1, fd, 0, content.size(), 0);
                else ns_http_respond_fd(r, 200, nullptr, fd, 0, content.size(), 0);
            });
        EXPECT_TRUE(got == k.expect + second) << got.substr(0, 200);
    }
}

// File chunks go out with sendfile on a plain socket, and through the buffer when a send hook
// wants to see the bytes; either way a file that ends short ends the connection.
TEST_F(Http, FileChunksWithAndWithoutSendfile) {
    RawTempDir dir;
    std::string content = write_temp(dir, "big.bin", 200000);
    std::string path = dir.file("big.bin");
    // Static because the hook is a plain function pointer: a lambda that captured a local could
    // not be converted to one. It is reset for each case below.
    static size_t hooked;
    hooked = 0;
    struct Case {
        bool hook;
        // The four cases cross the two ways of sending with two announced sizes. 200000 is the
        // size of the file, and the connection has to stay usable after it; 250000 is 50000 more
        // than there is, and the connection has to end.
        uint64_t announced;
    } cases[] = {{false, 200000}, {true, 200000}, {false, 250000}, {true, 250000}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.hook ? "hook " : "sendfile ") + std::to_string(k.announced));
        hooked = 0;
        void (*hook)(ns_connection *, const char *, size_t) = [](ns_connection *, const char *, size_t n) {
            hooked += n;
        };
        ns_on_send = k.hook ? hook : nullptr;
        g_route = [&](ns_http_connection *c, http_request *r) {
            int small = 8192;  // the socket fills up: the file resumes on writable
            setsockopt(c->ns->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            kv_list h;
            memset(&h, 0, sizeof h);
            ns_http_set_header_int(&h, "Content-Length", (int64_t)k.announced);
            // The descriptor is opened in the call and not closed here, as it is handed over with
            // the answer. The end offset is the announced size, which in two cases lies behind the
            // end of the file.
            ns_http_respond_fd(r, 200, &h, open(path.c_str(), O_RDONLY), 0, k.announced, 1);
            kv_free(&h);
        };
        uint64_t sent_before = ns_stat_sent;
        std::string got;
        bool eof = false;
        HttpReply next;
        run_client([&] {
            HttpClient cl;
            if (!cl.connect(port)) return;
            cl.send(http_get("/big"));
            sleep_ms(50);
            // A complete answer is read by the client, which stops at the announced length and can
            // then send another request. A short one has no such end, so its bytes are read raw
            // until the connection closes, head included.
            if (k.announced == content.size()) {
                HttpReply a = cl.read_reply(5000);
                got = a.body;
                next = cl.exchange(http_get("/x"), 3000);  // the connection stays usable
            } else {
                got = raw_read_until_eof(cl.fd.fd, 5000, &eof);
            }
        });
        ns_on_send = nullptr;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k.announced) + "\r\n\r\n";
        if (k.announced == content.size()) {
            EXPECT_TRUE(got == content);
            EXPECT_EQ(next.status, 200);
        } else {
            EXPECT_TRUE(eof);
            EXPECT_TRUE(got == head + content) << got.size();
        }
        // At least, not exactly: the counter covers everything the library sends, and in the
        // complete cases the answer to the following request is in it too.
        EXPECT_GE(ns_stat_sent - sent_before, (uint64_t)(head.size() + content.size()));
        if (k.hook) {
            EXPECT_GE(hooked, head.size() + content.size());
        }
    }
}

// ---- records ---------------------------------------------------------------------------------

int count_cb(ns_http_connection *, int ev, void *, void *user) {
    ((std::vector<int> *)user)->push_back(ev);
    return 0;
}

// A file chunk read into memory (a send hook wants the bytes) whose first buffer cannot be had:
// the connection fails with ENOMEM instead of the flush going round for ever. The buffer asked
// for is min(rest of the chunk, ns_param_buffer_size); both are made larger than any allocation.
TEST_F(Http, FileChunkWithoutABufferFailsItsConnection) {
    RawTempDir dir;
    write_temp(dir, "f.bin", 1000);
    std::string path = dir.file("f.bin");
    // The hook does nothing with the bytes, but its being set is enough to send the file through a
    // buffer instead of sendfile.
    ns_on_send = [](ns_connection *, const char *, size_t) {};
    g_route = [&](ns_http_connection *, http_request *r) {
        size_t step = ns_param_buffer_size;
        // Raised just around the answer call and restored right after it, so that the file's first
        // buffer is asked for with this size and later reads are not affected. The chunk is 2^62
        // bytes long, hence the smaller of the two values is still far beyond what can be
        // allocated.
        ns_param_buffer_size = SIZE_MAX;
        ns_http_respond_fd(r, 200, nullptr, open(path.c_str(), O_RDONLY), 0, UINT64_C(1) << 62, 1);
        ns_param_buffer_size = step;
    };
    std::string got;
    bool eof = false;
    run_client([&] {
        HttpClient cl;
        if (!cl.connect(port) || !cl.send(http_get("/f"))) return;
        got = raw_read_until_eof(cl.fd.fd, 5000, &eof);
    });
    ns_on_send = nullptr;
    EXPECT_TRUE(eof) << "the connection is closed";
    // The head is not held back by the failure: it has gone out before the file's first buffer is
    // needed, and the client then sees the connection end.
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_TRUE(has_log("ERROR: " + std::string(strerror(ENOMEM))));
}

// Counts passes of the loop through the poll listener registered below, as a measure to set
// against ns_stat_turns, the library's own count.
int g_passes = 0;
void count_pass() { g_passes++; }

// A client with a small receive window writes requests without end and reads nothing: once its
// answers fill the limit it is neither read nor parsed, and the loop waits for events instead of
// turning; once it reads, every whole request it wrote is answered, in order.
TEST_F(Http, ClientThatWritesWithoutEndAndNeverReadsIsHeldWhileTheLoopIdles) {
    // A static initialiser runs once per process, so the listener is not registered a second time
    // when the test is repeated. The result is kept and checked each time.
    static bool counting = ns_listen_poll(count_pass) == 0;
    ASSERT_TRUE(counting);
    size_t saved = ns_param_out_limit;
    ns_param_out_limit = 256 * 1024;
    const std::string pad(1000, 'p');
    g_route = [&](ns_http_connection *, http_request *r) {
        std::string body = std::string(r->query ? r->query : "") + " " + pad;
        ns_http_respond_content(r, 200, body.c_str(), (ptrdiff_t)body.size(), "text/plain", nullptr);
    };
    int small = 4096;
    RawFd client(raw_tcp_connect(port, nullptr, small));
    ASSERT_TRUE(client);
    setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The client writes on the thread that also turns the loop. A blocking send on a full socket
    // would wait for a server that cannot run, so a full socket has to be reported instead.
    fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL, 0) | O_NONBLOCK);
    ns_connection *served = nullptr;
    ASSERT_TRUE(poll_until(
        [&] {
            // Finds the server's end of the connection: accepted, and with an HTTP record. The
            // test has a single client, so there is one candidate.
            for (ns_connection *c = ns_connections; c; c = c->next)
                if (ns_http_connection_of(c) && (c->kind & NS_KIND_ACCEPTED)) served = c;
            return served != nullptr;
        },
        2000));
    // Keeps the kernel from taking in many requests on behalf of the paused connection, so the
    // client's socket fills up soon after the pause.
    setsockopt(served->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Writes what the socket takes; from the pause on, through ten passes of the loop.
    int whole = 0;  // requests written whole
    std::string pending;
    // A bound of 8 MiB for the case that the pause does not come. The loop then ends with
    // held_since still at -1, and the assertion after it reports the failure.
    const size_t most = 8u << 20;
    size_t written = 0;
    int held_since = -1;
    uint64_t turns = 0;
    size_t seen = 0;
    uint64_t received = 0;
    while (written < most && (held_since < 0 || g_passes - held_since < 10)) {
        // pending is what is left of the request being written, as a send can take part of it. The
        // number in the query comes back at the start of the answer and serves to check the order
        // later.
        if (pending.empty()) pending = "GET /?" + std::to_string(whole + 1) + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ssize_t n = send(client.fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            written += (size_t)n;
            pending.erase(0, (size_t)n);
            if (pending.empty()) whole++;
        }
        // Taken once, at the first sight of the pause: the pass, the turns, the parsed requests
        // and the bytes received up to then. The client goes on writing for ten more passes, and
        // neither of the last two may grow in that time.
        if (held_since < 0 && served->out_paused) {
            held_since = g_passes;
            turns = ns_stat_turns;
            seen = g_seen.size();
            received = ns_stat_received;
        }
        if (n <= 0) ns_poll();
    }
    ASSERT_GE(held_since, 0) << "the client was read on";
    EXPECT_EQ(g_seen.size(), seen) << "requests were parsed";
    EXPECT_EQ(ns_stat_received, received) << "the client was read";
    // Ten passes may cost 2 * 10 + 4 = 24 turns at the most. A loop that kept waking for the
    // readable socket it refuses to read would turn far more often in the same time.
    EXPECT_LE(ns_stat_turns - turns, 2u * 10 + 4) << "the loop turned without waiting";
    // The client reads: the answers of every whole request, in order.
    HttpClient reader;
    // The descriptor moves to a client that can read replies; release gives up the old owner's
    // claim so that it is closed once. The last request may have been written in part, which is
    // why just the whole ones are expected to be answered.
    reader.fd.reset(client.release());
    int got = 0;
    run_client(
        [&] {
            for (int i = 1; i <= whole; i++) {
                HttpReply r = reader.read_reply(10000);
                if (!r.ok || r.body != std::to_string(i) + " " + pad) break;
                got++;
            }
        },
        {}, 30000);
    EXPECT_EQ(got, whole);
    ns_param_out_limit = saved;
}

// A peer that reads about what is written, so that the output queue never quite empties: the
// queue's memory stays near what is waiting instead of growing by everything that went out.
TEST_F(Http, QueueThatNeverEmptiesStaysSmall) {
    // 6 MiB divided by 48 KiB is exactly 128, so the last piece ends with the stream. Other sizes
    // would need a shorter last piece, or the push would read past the end of the string.
    const size_t total = 6u << 20, piece = 48 * 1024;
    std::string stream(total, 0);
    // The letter pattern moves on by one every 251 bytes, so pieces that are lost, doubled or
    // swapped do not compare equal by chance.
    for (size_t i = 0; i < total; i++) stream[i] = (char)('a' + (i * 7 + i / 251) % 26);
    ns_http_connection *conn = nullptr;
    g_route = [&](ns_http_connection *c, http_request *r) {
        kv_list *h = ns_http_init_headers(1);
        ns_http_set_header_int(h, "Content-Length", (int64_t)total);
        // Sends the head alone, with the length of a body that the loop below pushes bit by bit.
        // conn is set last and tells the test that the head is out and the queue can be used.
        ns_http_respond_ex(r, 200, h, nullptr, 0, 1);
        ns_http_free_headers(h);
        conn = c;
    };
    RawFd client(raw_tcp_connect(port));
    ASSERT_TRUE(client);
    raw_set_rcvbuf(client.fd, 16384);
    ASSERT_TRUE(raw_write_all(client.fd, http_get("/stream")));
    fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL, 0) | O_NONBLOCK);
    ASSERT_TRUE(poll_until([&] { return conn != nullptr; }, 3000));
    int small = 16384;  // the kernel holds less than the queue keeps waiting
    ASSERT_EQ(setsockopt(conn->ns->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    size_t queued = 0, largest = 0;
    std::string got;
    bool done = poll_until(
        [&] {
            // Keep 128-176 KB waiting in the queue.
            while (queued < total && conn->ns->held < 128 * 1024) {
                ns_http_push_data(conn, stream.data() + queued, piece);
                queued += piece;
                ns_http_flush(conn);
            }
            // buffer.size is the room a chunk has allocated, not the bytes waiting in it. Its
            // largest value during the run has to stay below 1 MiB although 6 MiB pass through the
            // queue, so space already sent must be used again.
            for (const http_chunk *ch = conn->out; ch; ch = ch->next) largest = std::max(largest, ch->buffer.size);
            char buf[32768];
            ssize_t n = read(client.fd, buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
            size_t head = got.find("\r\n\r\n");
            // Done when the whole body is in: what has been received, less the head and the four
            // bytes of the blank line, has reached the total.
            return head != std::string::npos && got.size() - head - 4 >= total;
        },
        60000);
    ASSERT_TRUE(done) << got.size() << " of " << queued;
    EXPECT_TRUE(got.substr(got.find("\r\n\r\n") + 4) == stream);
    EXPECT_LT(largest, (size_t)(1u << 20)) << "a chunk of the queue grew to " << largest;
}

TEST_F(Http, ListenerIsToldFromOtherListeners) {
    EXPECT_EQ(ns_http_is_listener(listener), 1);
    EXPECT_EQ(ns_http_is_listener(nullptr), 0);
    // A listener of the core with a callback of its own, which the HTTP layer must not take for
    // one of its own. It is closed at the end of the test because TearDown closes just the
    // fixture's listener and connections with an HTTP record.
    ns_connection *other = ns_tcp_listen(
        raw_free_port(), 0, [](ns_connection *, int, void *, void *) { return 0; }, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ns_http_is_listener(other), 0);
    ns_connection *accepted = nullptr;
    g_route = [&](ns_http_connection *c, http_request *r) {
        accepted = c->ns;
        EXPECT_EQ(ns_http_is_listener(c->ns), 0);
        answer_ok(c, r);
    };
    EXPECT_EQ(ask(http_get("/a")).status, 200);
    // Shows that the route ran; without it the check inside the route could have been skipped
    // unnoticed.
    EXPECT_NE(accepted, nullptr);
    ns_close(other);
}

TEST_F(Http, ClientWithoutHostMakesNoConnectionAttempt) {
    std::vector<int> events;
    // A null host gives a usable record that stays idle. The wait further down is 400 ms, longer
    // than the 300 passed here, so an attempt or a timeout set off by this value would have left
    // an event.
    ns_http_connection *c = ns_http_connect(nullptr, 0, 0, 0, 300, 1, count_cb, &events);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->ns, nullptr);
    EXPECT_FALSE(c->ns->state & (NS_STATE_CONNECTING | NS_STATE_CONNECTED | NS_STATE_RECONNECT));
    poll_for(400);
    events.erase(std::remove(events.begin(), events.end(), (int)NS_HTTP_EV_POLL), events.end());
    EXPECT_EQ(events, std::vector<int>{NS_HTTP_EV_CREATED});  // never connected, never failed
    EXPECT_EQ(c->ns->error, 0);
    EXPECT_TRUE(has_log("connect to (null):0"));
    ns_close(c->ns);
    poll_for(20);
}

// A WebSocket client's handshake answered without an upgrade goes to the WebSocket module (which
// dials again), not to the user as a response that closes the record.
struct FakeWs {
    // Kept in a global because the entries of the ops table are plain functions and cannot capture
    // anything.
    int upgrades = 0;
    uint32_t status = 0;
};
FakeWs g_fake_ws;

TEST_F(Http, RefusedHandshakeGoesToTheWebSocketModule) {
    // Stands in for the WebSocket module with the two functions this path needs: one takes a
    // response that came in place of the upgrade and returns how many bytes it used, here all of
    // them; the other writes the handshake request once connected. It disconnects rather than
    // closes, which leaves the record free to dial again.
    static const ns_http_ws_ops fake = {
        nullptr,
        [](ns_http_connection *c, http_response *resp, char *, size_t len) {
            g_fake_ws.upgrades++;
            g_fake_ws.status = resp->status;
            ns_disconnect(c->ns);
            return (int)len;
        },
        nullptr,
        [](ns_http_connection *c) {
            http_request *r = ns_http_new_request(c);
            r->method = NS_HTTP_METHOD_GET;
            r->start = ns_clock();
            r->timeout = 2000;
            c->request = r;
            ns_http_push_method(c, NS_HTTP_METHOD_GET, "/ws", 1, 1);
            ns_http_push_data(c, "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 44);
            ns_http_flush(c);
        },
        nullptr,
        nullptr,
        nullptr,
    };
    const ns_http_ws_ops *saved = ns_http_ws_layer;
    ns_http_ws_layer = &fake;
    g_fake_ws = FakeWs();
    RawFd lfd(raw_tcp_listen(0));
    ASSERT_TRUE(lfd);
    std::vector<int> events;
    ns_http_connection *c = ns_http_connect("127.0.0.1", raw_local_port(lfd.fd), 0, 0, 2000, 1, count_cb, &events);
    ASSERT_NE(c, nullptr);
    // Marks the connection as a WebSocket one. It has to be set before the loop turns for the
    // first time, since the handshake is written on connecting and the choice between module and
    // user depends on it.
    c->ws = (ws_state *)calloc(1, sizeof(ws_state));
    std::string req;
    run_client([&] {
        RawFd a(raw_accept(lfd.fd, 3000));
        if (!a) return;
        while (req.find("\r\n\r\n") == std::string::npos) {
            std::string more = raw_read_n(a.fd, 1, 2000);
            if (more.empty()) return;
            req += more;
        }
        raw_write_all(a.fd, std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"));
        raw_wait_closed(a.fd, 2000);
    });
    EXPECT_EQ(req.substr(0, 18), "GET /ws HTTP/1.1\r\n");
    EXPECT_EQ(g_fake_ws.upgrades, 1);
    EXPECT_EQ(g_fake_ws.status, 503u);
    EXPECT_EQ(std::count(events.begin(), events.end(), NS_HTTP_EV_RESPONSE), 0);
    EXPECT_FALSE(c->flags & NS_HTTP_FLAG_CLOSE);
    EXPECT_TRUE(c->ns->state & NS_STATE_RECONNECT);  // dialled again later, not closed for good
    ns_close(c->ns);
    poll_for(20);
    ns_http_ws_layer = saved;
}

static_assert(sizeof(ws_state::heartbeat) == 4, "heartbeat periods above 65535 ms fit");

// The static-file module is started with the layer and freed with it.
int g_static_init = 0, g_static_free = 0;
// The value of ns_http_if_modified_random as the static module sees it when started. Being equal
// to the value after ns_http_init shows that it had been settled before the module was called.
uint32_t g_shift_at_init = 0;

// Not a fixture test, since it stops the layer that the environment started and there must be no
// listener on it. The table is installed before ns_http_free, so the first free reaches it
// although its init has not run yet. The test leaves the layer started again, as the environment's
// TearDown will free it.
TEST(HttpModule, StaticLayerIsStartedAndFreedWithTheLayer) {
    static const ns_http_static_ops ops = {
        [] {
            g_static_init++;
            g_shift_at_init = ns_http_if_modified_random;
        },
        [] { g_static_free++; },
        nullptr,
    };
    ns_http_static_layer = &ops;
    ns_http_free();
    EXPECT_EQ(g_static_free, 1);
    EXPECT_EQ(g_static_init, 0);
    ns_http_init();
    ns_http_init();  // once per process: a second call does nothing
    EXPECT_EQ(g_static_init, 1);
    EXPECT_EQ(g_shift_at_init, ns_http_if_modified_random);
    ns_http_static_layer = nullptr;
}

}  // namespace
