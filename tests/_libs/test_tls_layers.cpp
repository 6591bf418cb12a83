// The layers above the network core over TLS: HTTP answers and files, the HTTPS redirect,
// WebSocket and BNRY, each against `openssl s_client` / `openssl s_server` with the independent
// plain-socket peers of tests/support on the plaintext side.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bnry_client.h"
#include "http_client.h"
#include "ns_loop.h"
#include "ns.h"
#include "ns_bnry.h"
#include "ns_http.h"
#include "ns_http_static.h"
#include "ns_http_ws.h"
#include "ns_tls.h"
#include "rawsock.h"
#include "testfs.h"
#include "tls_peer.h"
#include "ws_client.h"

namespace {

const std::function<void()> pump = [] { ns_poll(); };

// Both sides can compute the same bytes, so a body is compared in full. The factor 7 walks through
// all 26 letters, and i / 251 moves that walk on by one letter every 251 bytes: index 250 gives
// 1750 % 26 = 8, 'I', and index 251 gives 1758 % 26 = 16, 'Q', where the plain walk would give
// 'P'. A block lost or shifted by 26 bytes therefore still shows. The text repeats after 251 * 26
// = 6526 bytes.
std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)('A' + (i * 7 + i / 251) % 26);
    return s;
}

// Points the library's global parameters at the test certificates and puts the file parameters
// back afterwards. A fatal failure in SetUp skips the test body, but TearDown runs all the same.
class TlsLayers : public ::testing::Test {
  protected:
    RawTempDir dir;
    // Read at construction, before SetUp overwrites the globals.
    const char *saved_cert = ns_param_ssl_cert_file, *saved_key = ns_param_ssl_key_file,
               *saved_root = ns_param_ssl_root_file;

    void SetUp() override {
        ASSERT_EQ(test_pki().error, "");
        ns_param_poll_interval = 10;
        // The parameters are bare pointers into strings held by test_pki(), which must stay alive
        // and unchanged while they are set.
        ns_param_ssl_cert_file = test_pki().cert.c_str();
        ns_param_ssl_key_file = test_pki().key.c_str();
        ns_param_ssl_root_file = test_pki().ca.c_str();
        ns_http_init();
        ns_bnry_init();
        ssl_cert_chain_temp = dir.file("ssl_cert_chain_temp.pem");
    }
    void TearDown() override {
        // ns_close leaves the record in the list, so c->next can still be read; the polls that
        // follow take the records out. The wait comes before the two layers are freed so that no
        // connection outlives them.
        for (ns_connection *c = ns_connections; c; c = c->next) ns_close(c);
        poll_until([] { return ns_connections == nullptr; }, 3000);
        ns_bnry_free();
        ns_http_free();
        // A global as well: left set, it would redirect plain requests in later tests.
        ns_http_param_redirect_to_ssl_port = 0;
        ns_param_ssl_cert_file = saved_cert;
        ns_param_ssl_key_file = saved_key;
        ns_param_ssl_root_file = saved_root;
    }
    // s_client to port, verifying the test CA and "localhost".
    bool tls_client(OsslProc *p, uint16_t port) {
        // With -verify_return_error a failed check aborts the handshake. By default s_client only
        // reports it and carries on, and a wrong certificate or name would go unnoticed.
        return ossl_client(p, port,
                           {"-CAfile", test_pki().ca, "-verify_return_error", "-verify_hostname", "localhost"});
    }
};

// ---- HTTP ----------------------------------------------------------------------------------------

std::string g_file;  // served at /file

// The path comes without its leading slash and without the query: "/file" is matched as "file",
// and "/x?y=1" is answered with "ok:x".
int http_cb(ns_http_connection *, int ev, void *arg, void *) {
    if (ev != NS_HTTP_EV_REQUEST) return 0;
    http_request *r = (http_request *)arg;
    // A std::string must not be built from a null pointer, so a missing URI or path becomes the
    // empty path and gets the plain "ok:" answer.
    std::string path = r->uri && r->uri->path ? r->uri->path : "";
    if (path == "file") {
        ns_http_respond_file(r, g_file.c_str(), nullptr);
        return 0;
    }
    if (path == "pad") {
        std::string body = pattern(12000);
        ns_http_respond_content(r, 200, body.data(), (ptrdiff_t)body.size(), "application/octet-stream", nullptr);
        return 0;
    }
    if (path == "big") {
        // A TLS record carries at most 16384 bytes of plaintext, so these 2097152 bytes need at
        // least 128 records.
        std::string body = pattern(2 * 1024 * 1024);
        ns_http_respond_content(r, 200, body.data(), (ptrdiff_t)body.size(), "application/octet-stream", nullptr);
        return 0;
    }
    kv_list h = {};
    // Given without Secure, so that the attribute seen by the HTTPS test can only have been added
    // by the library.
    kv_push(&h, "Set-Cookie", "session=1; Path=/", 0);
    std::string body = "ok:" + path;
    ns_http_respond_content(r, 200, body.c_str(), (ptrdiff_t)body.size(), "text/plain", &h);
    kv_free(&h);
    return 0;
}

// Short answer, file, large body and short answer again on one connection. The last one shows that
// the stream is still in step after the two long bodies.
TEST_F(TlsLayers, HttpsAnswersFilesAndKeepAlive) {
    g_file = dir.file("file.bin");
    // 307203 bytes, an odd number, so the last block is a partial one whatever power of two the
    // file is read in.
    const std::string file = pattern(300 * 1024 + 3);
    write_file(g_file, file);
    uint16_t port = raw_free_port();
    ASSERT_NE(ns_http_listen(port, 1, http_cb, nullptr), nullptr);
    OsslProc tls;
    ASSERT_TRUE(tls_client(&tls, port));
    HttpReply a, b, c, d;
    // The replies go into variables outside the lambda and are judged after it: an ASSERT inside
    // would leave only the lambda, not the test.
    run_client(
        [&] {
            HttpClient h;
            // A duplicate, so that the client owns its own descriptor and tls keeps the original.
            h.fd.reset(dup(tls.fd.fd));
            a = h.exchange(http_get("/hello"), 10000);
            b = h.exchange(http_get("/file"), 10000);  // no sendfile under TLS: read and written
            c = h.exchange(http_get("/big"), 15000);
            d = h.exchange(http_get("/again"), 10000);  // the same connection all along
        },
        {}, 20000);
    ASSERT_TRUE(a.ok) << tls.err();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok:hello");
    // Cookies set over TLS are marked Secure.
    EXPECT_EQ(a.header("Set-Cookie"), "session=1; Path=/; Secure");
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.status, 200);
    EXPECT_TRUE(b.body == file);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.body.size(), 2u * 1024 * 1024);
    EXPECT_TRUE(c.body == pattern(2 * 1024 * 1024));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.body, "ok:again");
}

// A TLS client written here on OpenSSL (not the library's TLS), non-blocking on a socket with a
// small receive buffer; it turns the loop while it waits.
struct TestTlsClient {
    RawFd fd;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    // Both calls accept null, so a connect that failed halfway is cleaned up too. SSL_set_fd
    // leaves the descriptor with its caller, so closing it is left to fd, which is destroyed after
    // this body.
    ~TestTlsClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // Waits for the socket or gives up: false when the call failed for another reason.
    static bool again(SSL *s, int r) {
        // Has to come straight after the failed call: SSL_get_error also looks at the thread's
        // OpenSSL error queue, which other TLS work in the loop could change.
        int e = SSL_get_error(s, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
        // Turning the loop serves as the wait, since the service's next bytes come from this same
        // thread.
        ns_poll();
        return true;
    }
    bool connect(uint16_t port, int rcvbuf) {
        fd.reset(raw_tcp_connect(port, nullptr, rcvbuf));
        ctx = SSL_CTX_new(TLS_client_method());
        ssl = ctx ? SSL_new(ctx) : nullptr;
        if (!fd || !ssl) return false;
        // Must precede the handshake. A blocking SSL_connect would wait for a service that cannot
        // answer until this thread gets back to ns_poll.
        fcntl(fd.fd, F_SETFL, fcntl(fd.fd, F_GETFL, 0) | O_NONBLOCK);
        SSL_set_fd(ssl, fd.fd);
        int64_t end = now_ms() + 10000;
        for (int r; (r = SSL_connect(ssl)) != 1;)
            if (!again(ssl, r) || now_ms() > end) return false;
        return true;
    }
    bool write(const std::string &text) {
        int64_t end = now_ms() + 10000;
        // A retried SSL_write has to repeat the same buffer and length, which holds because text
        // does not change. Without partial writes enabled, a positive result means that all of it
        // was taken.
        for (int r; (r = SSL_write(ssl, text.data(), (int)text.size())) <= 0;)
            if (!again(ssl, r) || now_ms() > end) return false;
        return true;
    }
    // Everything until the stream ends. *end: 0 when the peer's close alert came and then the
    // orderly end of the socket's stream; otherwise the error number of a reset, or -1.
    std::string read_to_end(int *end) {
        std::string out;
        char buf[16384];
        *end = -1;
        int64_t until = now_ms() + 10000;
        while (now_ms() < until) {
            int r = SSL_read(ssl, buf, sizeof buf);
            if (r > 0) {
                out.append(buf, (size_t)r);
                continue;
            }
            int e = SSL_get_error(ssl, r);
            // The close alert ends only the TLS stream. The raw socket is read on to learn whether
            // an orderly end or a reset comes after it.
            if (e == SSL_ERROR_ZERO_RETURN) {
                int tcp_end = -1;
                raw_read_to_end(fd.fd, 3000, &tcp_end, pump);
                *end = tcp_end;
                break;
            }
            // A stream cut off without an alert can leave errno at 0; *end then stays -1, as it
            // does after a protocol error or when time runs out, and is never mistaken for the
            // orderly 0.
            if (e == SSL_ERROR_SYSCALL) *end = errno ? errno : -1;
            if (!again(ssl, r)) break;
        }
        // The error queue belongs to the thread, so an entry left here could make a later
        // SSL_get_error misjudge another connection.
        ERR_clear_error();
        return out;
    }
};

// Tests the kind instead of waiting for an empty list, because the listener stays in the list
// after the accepted connection has gone.
bool accepted_records_left() {
    for (ns_connection *c = ns_connections; c; c = c->next)
        if (c->kind & NS_KIND_ACCEPTED) return true;
    return false;
}

// An HTTPS answer that ends its connection reaches a client that reads only once the service has
// closed, through a small receive buffer, so that most of it waits in the service's socket: the
// whole answer, the service's close alert, then the orderly end of the stream, also when the
// client sent more after the close.
TEST_F(TlsLayers, ClosingAnswerReachesAClientThatReadsOnlyAfterwards) {
    uint16_t port = raw_free_port();
    ASSERT_NE(ns_http_listen(port, 1, http_cb, nullptr), nullptr);
    TestTlsClient cl;
    ASSERT_TRUE(cl.connect(port, 4096));
    ASSERT_TRUE(cl.write("GET /pad HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(poll_until([] { return !accepted_records_left(); })) << "the service closes";
    // TCP answers data for a fully closed socket with a reset, which can discard what the client
    // has not read yet. This write provokes that case, and end == 0 below rules it out.
    ASSERT_TRUE(cl.write("more"));
    int end = -1;
    HttpClient h;
    // The bytes are handed over as already received. h has no socket, so the whole reply must be
    // in them.
    h.pending = cl.read_to_end(&end);
    HttpReply r = h.read_reply(0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == pattern(12000));
    // -1 is no error number, hence the switch to 0 for strerror.
    EXPECT_EQ(end, 0) << "the close alert and the orderly end, not a reset (" << strerror(end > 0 ? end : 0) << ")";
}

TEST_F(TlsLayers, PlainRequestsAreRedirectedToTheTlsPort) {
    uint16_t plain = raw_free_port(), secure = raw_free_port();
    ASSERT_NE(ns_http_listen(plain, 0, http_cb, nullptr), nullptr);
    ASSERT_NE(ns_http_listen(secure, 1, http_cb, nullptr), nullptr);
    // Set once the TLS port is known and before the first request is made.
    ns_http_param_redirect_to_ssl_port = secure;
    OsslProc tls;
    ASSERT_TRUE(tls_client(&tls, secure));
    HttpReply r, s;
    run_client(
        [&] {
            HttpClient h;
            if (h.connect(plain)) r = h.exchange(http_get("/x?y=1"), 10000);
            HttpClient t;
            t.fd.reset(dup(tls.fd.fd));
            // The same request on the TLS port must be answered, not redirected, or a client
            // following the redirect would go round in circles.
            s = t.exchange(http_get("/x?y=1"), 10000);
        },
        {}, 20000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "https://127.0.0.1:" + std::to_string(secure) + "/x?y=1");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, "ok:x");
}

// ---- WebSocket client over wss -------------------------------------------------------------------

struct WsRec {
    // A counter and not a flag, so that a repeated event fails the comparison with 1.
    int connected = 0;
    std::vector<std::string> messages;
};

// The type behind arg depends on the event, so it is cast only inside the matching branch.
int ws_cb(ns_http_connection *, int ev, void *arg, void *user) {
    WsRec *w = (WsRec *)user;
    if (ev == NS_HTTP_EV_WS_CONNECTED) w->connected++;
    if (ev == NS_HTTP_EV_WS_MESSAGE) {
        ws_state *s = (ws_state *)arg;
        w->messages.emplace_back(s->data, s->len);
    }
    return 0;
}

// s_server only carries the TLS side; the upgrade answer and the frames are made by WsPeer on the
// plaintext.
TEST_F(TlsLayers, WebSocketClientOverWss) {
    uint16_t port = raw_free_port();
    OsslProc server;
    ASSERT_TRUE(ossl_server(&server, port, test_pki().cert, test_pki().key, {}, pump));
    WsRec rec;
    std::string url = "wss://localhost:" + std::to_string(port) + "/rpc";
    // A non-null result only means that the dial has begun. The connection counts as up when the
    // 101 answer has been read, which rec.connected shows.
    ns_http_connection *c = ns_http_ws_connect(url.c_str(), 1, 5000, ws_cb, &rec);
    ASSERT_NE(c, nullptr);
    // Checked before the loop has turned, so the flag is set by dialling and not by a finished
    // handshake.
    EXPECT_TRUE(c->ns->state & NS_STATE_TLS);
    WsPeer p;
    p.fd.reset(dup(server.fd.fd));
    p.pump = pump;
    WsHead h;
    ASSERT_TRUE(p.read_head(&h, 10000)) << server.err();
    EXPECT_EQ(h.start_line, "GET /rpc HTTP/1.1");
    const std::string *key = h.get("Sec-WebSocket-Key");
    ASSERT_NE(key, nullptr);
    // The accept value must be derived from the key the client sent, so the request has to be read
    // before this can be written.
    ASSERT_TRUE(p.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        ws_accept_for(*key) + "\r\n\r\n"));
    ASSERT_TRUE(poll_until([&] { return rec.connected == 1; }));
    // Longer than 65535 bytes, so the frame needs the 64-bit length form, and it spans at least 13
    // TLS records.
    const std::string big = pattern(200000);
    ASSERT_EQ(ns_http_ws_send_text(c, "over tls", -1), 0);
    ASSERT_EQ(ns_http_ws_send_data(c, big.data(), (ptrdiff_t)big.size()), 0);
    WsFrame f;
    ASSERT_TRUE(p.read_data_frame(&f, 10000));
    EXPECT_EQ(f.payload, "over tls");
    ASSERT_TRUE(p.read_data_frame(&f, 10000));
    EXPECT_TRUE(f.payload == big);
    ASSERT_TRUE(p.send(1, "from the server", false));
    ASSERT_TRUE(poll_until([&] { return rec.messages.size() == 1; }));
    EXPECT_EQ(rec.messages[0], "from the server");
}

// ---- BNRY over TLS -------------------------------------------------------------------------------

struct BnryRec {
    int connected = 0;
    std::vector<std::string> frames;
    bool answer = false;  // answers every frame with "re:" and the frame
};

// Keeps each frame and, if asked, answers from within the event: "first" goes back as "re:first".
int bnry_cb(ns_bnry_connection *b, int ev, void *arg, void *user) {
    BnryRec *r = (BnryRec *)user;
    if (ev == NS_BNRY_EV_CONNECTED) r->connected++;
    if (ev == NS_BNRY_EV_DATA) {
        ns_bnry_data *d = (ns_bnry_data *)arg;
        r->frames.emplace_back(d->data, d->len);
        if (r->answer) {
            std::string re = "re:" + r->frames.back();
            ns_bnry_send(b, re.data(), (ptrdiff_t)re.size());
        }
    }
    return 0;
}

// Both ends share this thread, so neither may block: each round lets the peer move its bytes and
// then tests done, while poll_until turns the loop.
bool pump_peer(BcPeer &peer, const std::function<bool()> &done, int timeout_ms = 10000) {
    return poll_until(
        [&] {
            peer.pump();
            return done();
        },
        timeout_ms);
}

TEST_F(TlsLayers, BnryListenerOverTls) {
    uint16_t port = raw_free_port();
    BnryRec rec;
    rec.answer = true;
    ASSERT_NE(ns_bnry_tcp_listen(port, 1, bnry_cb, &rec), nullptr);
    OsslProc tls;
    ASSERT_TRUE(tls_client(&tls, port));
    BcPeer peer;
    peer.adopt(dup(tls.fd.fd));
    const std::string big = pattern(1024 * 1024);
    // Queued as one run of bytes, so the listener has to find the frame bounds itself.
    peer.queue(bc_data_frame("first") + bc_data_frame(big));
    ASSERT_TRUE(pump_peer(peer, [&] { return peer.count_data() == 2; })) << tls.err();
    std::vector<BcFrame> got = peer.data_frames();
    EXPECT_EQ(got[0].payload, "re:first");
    // The prefix makes this answer 1048579 bytes long, 3 more than what was sent.
    EXPECT_TRUE(got[1].payload == "re:" + big);
    EXPECT_EQ(rec.frames.size(), 2u);
}

TEST_F(TlsLayers, BnryClientOverTlsVerifiesTheServer) {
    uint16_t port = raw_free_port();
    OsslProc server;
    ASSERT_TRUE(ossl_server(&server, port, test_pki().cert, test_pki().key, {}, pump));
    BnryRec rec;
    // Dialled by name, since the certificate is issued for a name; the CA to check it against
    // comes from SetUp.
    ns_bnry_connection *b = ns_bnry_tcp_connect("localhost", port, 1, 1, 3000, 0, bnry_cb, &rec);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(poll_until([&] { return rec.connected == 1; }));
    BcPeer peer;
    peer.adopt(dup(server.fd.fd));
    ASSERT_EQ(ns_bnry_send(b, "hello", -1), 0);
    ASSERT_TRUE(pump_peer(peer, [&] { return peer.count_data() == 1; })) << server.err();
    // The dialling side announced its ping interval first.
    ASSERT_FALSE(peer.frames.empty());
    EXPECT_TRUE(peer.frames[0].is_command());
    // data_frames() leaves out the command frame checked above, so "hello" is at index 0 here
    // although it was not the first frame.
    EXPECT_EQ(peer.data_frames()[0].payload, "hello");
    peer.queue(bc_data_frame("back"));
    ASSERT_TRUE(pump_peer(peer, [&] { return rec.frames.size() == 1; }));
    EXPECT_EQ(rec.frames[0], "back");
}

}  // namespace
