// TCP tunnel over loopback: the client and the target are plain sockets (rawsock.h), the tunnel
// runs on this process's event loop, turned while the plain sides read and write.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "ns.h"
#include "ns_tnl.h"
#include "ns_tls.h"
#include "fake_rpc.h"
#include "rawsock.h"
#include "tls_peer.h"

namespace {

int64_t ms_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Turns the loop until pred holds or timeout_ms passed.
bool pump(const std::function<bool()> &pred, int timeout_ms = 5000) {
    int64_t end = ms_now() + timeout_ms;
    while (!pred()) {
        if (ms_now() > end) return false;
        ns_poll();
    }
    return true;
}

void nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// Writes what the socket takes from data at off.
void give(int fd, const std::string &data, size_t &off) {
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

// Appends at most max bytes of what the socket holds; true once the peer has closed.
bool take(int fd, std::string &acc, size_t max) {
    char buf[16384];
    while (max) {
        ssize_t n = recv(fd, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        acc.append(buf, (size_t)n);
        max -= (size_t)n;
    }
    return false;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// A target in a thread of its own (plain sockets, OpenSSL directly with tls): it accepts one
// connection, sends data whole, and closes (after a TLS close_notify).
struct ClosingTarget {
    RawFd listener;
    uint16_t port = 0;
    std::thread th;

    ClosingTarget(SSL_CTX *tls, std::string data) {
        listener.reset(raw_tcp_listen(0));
        port = raw_local_port(listener.fd);
        th = std::thread([this, tls, data = std::move(data)] {
            RawFd c(raw_accept(listener.fd, 10000));
            if (!c) return;
            raw_set_timeouts(c.fd, 10);
            if (!tls) {
                raw_write_all(c.fd, data);
                return;
            }
            SSL *ssl = fake_tls_accept(tls, c.fd);
            if (ssl && SSL_write(ssl, data.data(), (int)data.size()) == (int)data.size()) SSL_shutdown(ssl);
            SSL_free(ssl);
        });
    }
    ~ClosingTarget() { th.join(); }
};

// An echo target in a thread of its own (plain sockets, OpenSSL directly with tls): it accepts one
// connection and sends back every byte as it reads it; once it has read the end of the client's
// stream it answers tail() and closes (after a TLS close_notify of its own). got holds what it
// read, ended whether it read the end. While held, a connection made to it is not taken: its listener's queue is
// full, so the connect waits (the kernel drops the SYN and sends it again a second later).
struct EchoTarget {
    RawFd listener, filler;
    uint16_t port = 0;
    std::atomic<bool> held{true}, stop{false};
    std::string got;
    bool ended = false;
    std::thread th;

    static std::string tail(size_t n) { return "end after " + std::to_string(n) + " bytes\n"; }

    explicit EchoTarget(SSL_CTX *tls) {
        listener.reset(raw_tcp_listen(0, 0));
        port = raw_local_port(listener.fd);
        filler.reset(raw_tcp_connect(port));  // fills the queue of one
        th = std::thread([this, tls] {
            while (held && !stop) usleep(1000);
            RawFd(raw_accept(listener.fd, 1000));  // the filler
            RawFd c;
            while (!c && !stop) c.reset(raw_accept(listener.fd, 100));
            if (!c) return;
            raw_set_timeouts(c.fd, 10);
            SSL *ssl = tls ? fake_tls_accept(tls, c.fd) : nullptr;
            if (tls && !ssl) return;
            char buf[16384];
            for (;;) {
                int n = ssl ? SSL_read(ssl, buf, sizeof buf) : (int)recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ended = ssl ? SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN : n == 0;
                    break;
                }
                got.append(buf, (size_t)n);
                if (ssl ? SSL_write(ssl, buf, n) != n : !raw_write_all(c.fd, buf, (size_t)n)) break;
            }
            if (!ended) {
                SSL_free(ssl);
                return;
            }
            std::string last = tail(got.size());
            if (ssl) {
                if (SSL_write(ssl, last.data(), (int)last.size()) == (int)last.size()) SSL_shutdown(ssl);
                SSL_free(ssl);
            } else {
                raw_write_all(c.fd, last);
            }
        });
    }
    // Waits for the thread (one left waiting for a connection gives up).
    void finish() {
        stop = true;
        if (th.joinable()) th.join();
    }
    ~EchoTarget() { finish(); }
};

struct TunnelTest : ::testing::Test {
    RawFd target_listen;
    uint16_t target_port = 0;
    uint16_t port = 0;
    ns_tnl_tcp *tnl = nullptr;
    size_t saved_limit = ns_tnl_param_pending_limit;
    SSL_CTX *tls = nullptr;  // of the TLS targets

    void SetUp() override {
        if (getenv("TNL_LOG")) ns_on_log = [](const char *l) { fprintf(stderr, "%s\n", l); };
        ns_init();
        target_listen.reset(raw_tcp_listen(0));
        ASSERT_TRUE(target_listen);
        target_port = raw_local_port(target_listen.fd);
        ASSERT_NE(ns_tnl_init(), nullptr);
    }
    void TearDown() override {
        ns_free();
        ns_tnl_free();
        ns_tnl_param_pending_limit = saved_limit;
        SSL_CTX_free(tls);
    }
    // The loop and the tunnels anew, for the next case of a table.
    void renew() {
        ns_free();
        ns_tnl_free();
        ns_init();
        ns_tnl_init();
    }
    // The server context of TLS targets, with the test certificate; nullptr when it cannot be made.
    SSL_CTX *tls_target() {
        if (!tls && test_pki().error.empty()) tls = fake_tls_server(test_pki().cert, test_pki().key);
        return tls;
    }

    ns_tnl_tcp *make(const char *allowed = "localhost", uint16_t to_port = 0, uint32_t timeout_ms = 2000,
                     uint8_t target_tls = 0) {
        port = raw_free_port();
        ns_tnl_settings s = {port, 0, to_port ? to_port : target_port, "127.0.0.1", target_tls, 0, timeout_ms, allowed};
        tnl = ns_tnl_tcp_create(&s);
        ns_poll();
        return tnl;
    }
    // The target's side of the pair the tunnel opens, accepted while the loop turns.
    int accept_target() {
        int fd = -1;
        pump([&] {
            fd = raw_accept(target_listen.fd, 0);
            return fd >= 0;
        });
        if (fd >= 0) nonblock(fd);
        return fd;
    }
    // A client of the tunnel and the target connection made for it, both non-blocking.
    bool open_pair(RawFd &c, RawFd &t) {
        c.reset(raw_tcp_connect(port));
        if (!c) return false;
        nonblock(c.fd);
        t.reset(accept_target());
        return (bool)t;
    }
    // Reads from fd until want bytes came or the peer closed.
    std::string read_n(int fd, size_t want, bool *eof = nullptr, int timeout_ms = 5000) {
        std::string got;
        bool closed = false;
        pump(
            [&] {
                closed = raw_drain(fd, got);
                return closed || got.size() >= want;
            },
            timeout_ms);
        if (eof) *eof = closed;
        return got;
    }
    bool wait_eof(int fd, std::string *rest = nullptr) {
        std::string got;
        bool ok = pump([&] { return raw_drain(fd, got); });
        if (rest) *rest = got;
        return ok;
    }
};

TEST_F(TunnelTest, SettingsWithoutTargetMakeNothing) {
    ns_tnl_settings s = {raw_free_port(), 0, 80, nullptr, 0, 0, 1000, "*"};
    EXPECT_EQ(ns_tnl_tcp_create(&s), nullptr);
    s.target_host = "";
    EXPECT_EQ(ns_tnl_tcp_create(&s), nullptr);
    EXPECT_EQ(ns_tnl_tcp_create(nullptr), nullptr);
    EXPECT_EQ(ns_tnl_list->count, 0);
}

TEST_F(TunnelTest, BytesBothWaysEitherSideFirst) {
    ASSERT_NE(make(), nullptr);
    EXPECT_STREQ(tnl->target_host, "127.0.0.1");
    // The client speaks first, at once: its bytes wait for the target's connection.
    RawFd c1(raw_tcp_connect(port));
    ASSERT_TRUE(c1);
    nonblock(c1.fd);
    ASSERT_TRUE(raw_write_all(c1.fd, "early bytes"));
    RawFd t1(accept_target());
    ASSERT_TRUE(t1);
    EXPECT_EQ(read_n(t1.fd, 11), "early bytes");
    ASSERT_TRUE(raw_write_all(t1.fd, "answer"));
    EXPECT_EQ(read_n(c1.fd, 6), "answer");

    // The target speaks first.
    RawFd c2(raw_tcp_connect(port));
    ASSERT_TRUE(c2);
    nonblock(c2.fd);
    RawFd t2(accept_target());
    ASSERT_TRUE(t2);
    ASSERT_TRUE(raw_write_all(t2.fd, "banner"));
    EXPECT_EQ(read_n(c2.fd, 6), "banner");
    ASSERT_TRUE(raw_write_all(c2.fd, "reply"));
    EXPECT_EQ(read_n(t2.fd, 5), "reply");
    EXPECT_EQ(tnl->pairs->count, 2);

    // Closing one pair closes its other side and leaves the other pair alone.
    // A close reads as a half-close: the target sees the end, and its own close ends the pair.
    c1.reset();
    EXPECT_TRUE(wait_eof(t1.fd));
    t1.reset();
    EXPECT_TRUE(pump([&] { return tnl->pairs->count == 1; }));
    ASSERT_TRUE(raw_write_all(c2.fd, "still"));
    EXPECT_EQ(read_n(t2.fd, 5), "still");
}

TEST_F(TunnelTest, TenMiBEachWayAtOnce) {
    ASSERT_NE(make(), nullptr);
    RawFd c, t;
    ASSERT_TRUE(open_pair(c, t));
    const size_t n = 10u << 20;
    std::string up = pattern(n, 1), down = pattern(n, 2), got_up, got_down;
    size_t off_up = 0, off_down = 0;
    EXPECT_TRUE(pump(
        [&] {
            give(c.fd, up, off_up);
            give(t.fd, down, off_down);
            raw_drain(t.fd, got_up);
            raw_drain(c.fd, got_down);
            return got_up.size() >= n && got_down.size() >= n;
        },
        30000));
    EXPECT_TRUE(got_up == up) << got_up.size();
    EXPECT_TRUE(got_down == down) << got_down.size();
}

TEST_F(TunnelTest, HalfCloseIsPassedOn) {
    ASSERT_NE(make(), nullptr);
    RawFd c, t;
    ASSERT_TRUE(open_pair(c, t));
    ASSERT_TRUE(raw_write_all(c.fd, "request"));
    shutdown(c.fd, SHUT_WR);
    // The target sees the request and the end of it, and can still answer.
    std::string req;
    EXPECT_TRUE(wait_eof(t.fd, &req));
    EXPECT_EQ(req, "request");
    std::string reply = pattern(1u << 20, 3);
    size_t off = 0;
    std::string got;
    bool eof = false;
    EXPECT_TRUE(pump(
        [&] {
            give(t.fd, reply, off);
            if (off == reply.size() && t) t.reset();  // all written: the target closes
            eof = raw_drain(c.fd, got);
            return eof;
        },
        10000));
    EXPECT_TRUE(got == reply) << got.size();
    EXPECT_TRUE(pump([&] { return tnl->pairs->count == 0; }));
}

TEST_F(TunnelTest, QueuedBytesAreSentBeforeTheClose) {
    ASSERT_NE(make(), nullptr);
    RawFd c, t;
    ASSERT_TRUE(open_pair(c, t));
    // The target sends more than the sockets hold while the client does not read, then closes.
    std::string data = pattern(12u << 20, 4);
    size_t off = 0;
    ASSERT_TRUE(pump(
        [&] {
            give(t.fd, data, off);
            return off == data.size();
        },
        10000));
    t.reset();
    std::string got;
    EXPECT_TRUE(pump([&] { return raw_drain(c.fd, got); }, 10000));
    EXPECT_TRUE(got == data) << got.size();
}

TEST_F(TunnelTest, TargetRefusingClosesTheClient) {
    uint16_t dead = raw_free_port();
    ASSERT_NE(make("localhost", dead), nullptr);
    RawFd c(raw_tcp_connect(port));
    ASSERT_TRUE(c);
    nonblock(c.fd);
    (void)raw_write_all(c.fd, "x");
    EXPECT_TRUE(wait_eof(c.fd));
    EXPECT_TRUE(pump([&] { return tnl->pairs->count == 0; }));
}

TEST_F(TunnelTest, OwnAllowedList) {
    struct Case {
        const char *list;
        bool admitted;
    } cases[] = {{"10.*.*.*,172.16.*.*", false},
                 {"127.0.0.2", false},
                 {"", false},
                 {"*", true},
                 {"localhost", true},
                 {"127.0.0.1", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.list);
        renew();
        ASSERT_NE(make(k.list), nullptr);
        RawFd c(raw_tcp_connect(port));
        ASSERT_TRUE(c);
        nonblock(c.fd);
        if (!k.admitted) {
            EXPECT_TRUE(wait_eof(c.fd));
            EXPECT_EQ(raw_accept(target_listen.fd, 200), -1);
            continue;
        }
        RawFd t(accept_target());
        ASSERT_TRUE(t);
        ASSERT_TRUE(raw_write_all(c.fd, "in"));
        EXPECT_EQ(read_n(t.fd, 2), "in");
    }
}

TEST_F(TunnelTest, TargetThatDoesNotReadBoundsTheQueue) {
    ns_tnl_param_pending_limit = 1u << 20;
    ASSERT_NE(make(), nullptr);
    RawFd c, t;
    ASSERT_TRUE(open_pair(c, t));
    ASSERT_EQ(tnl->pairs->count, 1);
    ns_tnl_con *p = (ns_tnl_con *)list_first(tnl->pairs);
    std::string data = pattern(24u << 20, 5);
    size_t off = 0, most = 0;
    int64_t end = ms_now() + 1500;
    while (ms_now() < end) {
        give(c.fd, data, off);
        ns_poll();
        most = std::max(most, p->target->out.len - p->target->out.pos);
    }
    // The client is held back by its own socket once the queue is full.
    EXPECT_LT(off, data.size());
    EXPECT_LE(most, ns_tnl_param_pending_limit + 2 * ns_param_buffer_size);
    // Once the target reads, everything arrives in order.
    std::string got;
    EXPECT_TRUE(pump(
        [&] {
            give(c.fd, data, off);
            raw_drain(t.fd, got);
            return got.size() >= data.size();
        },
        30000));
    EXPECT_TRUE(got == data) << got.size();
}

// The connect time-out keeps all 32 bits: with 65536 ms a target connection that stays pending
// (its listener's queue is full) is still awaited after two seconds (16 bits of it would be 0,
// which the network core reads as one second).
TEST_F(TunnelTest, TargetTimeoutAbove16Bits) {
    RawFd full(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(full.fd, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(full.fd, 0), 0);
    uint16_t full_port = raw_local_port(full.fd);
    RawFd q1(raw_tcp_connect_nb(full_port)), q2(raw_tcp_connect_nb(full_port));
    ASSERT_NE(make("localhost", full_port, 65536), nullptr);
    RawFd c(raw_tcp_connect(port));
    ASSERT_TRUE(c);
    ASSERT_TRUE(pump([&] { return tnl->pairs->count == 1; }));
    EXPECT_FALSE(pump([&] { return tnl->pairs->count == 0; }, 2000));
}

// When one side goes while the other does not read what is queued for it, that side gets the
// tunnel's time-out to take it, then its record closes.
TEST_F(TunnelTest, SideLeftThatDoesNotReadIsClosedAfterTheTimeout) {
    ns_tnl_param_pending_limit = 0;  // the client is never paused: its reset is seen at once
    ASSERT_NE(make("localhost", 0, 300), nullptr);
    RawFd c, t;
    ASSERT_TRUE(open_pair(c, t));
    ns_tnl_con *p = (ns_tnl_con *)list_first(tnl->pairs);
    std::string data = pattern(24u << 20, 6);
    size_t off = 0;
    ASSERT_TRUE(pump([&] {
        give(c.fd, data, off);
        return p->target->out.len - p->target->out.pos >= (256u << 10);
    }));
    uint32_t target_id = p->target->id;
    // The client resets its connection: the pair ends with the target's queue unsent.
    struct linger hard = {1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.reset();
    int64_t start = ms_now();
    EXPECT_TRUE(pump([&] { return ns_get_connection(target_id) == nullptr; }, 5000));
    EXPECT_GE(ms_now() - start, 250);
    EXPECT_TRUE(pump([&] { return tnl->pairs->count == 0; }));
}

// The target sends its answer and closes while the client reads it slowly (2 MiB/s, small
// socket buffers, so that most of it waits in the tunnel): the client's side gets the time-out
// anew whenever it takes some, and every byte arrives. A TLS target ends the pair at once, a
// plain one half-closes; a time-out of 0 counts as the network core's one second.
TEST_F(TunnelTest, SlowReaderGetsTheWholeTail) {
    SSL_CTX *ctx = tls_target();
    ASSERT_NE(ctx, nullptr) << test_pki().error;
    struct Case {
        const char *name;
        bool tls;
        uint32_t timeout_ms;
    } cases[] = {{"plain", false, 1000}, {"tls", true, 1000}, {"tls, time-out 0", true, 0}};
    const size_t n = 4u << 20;
    const uint64_t rate = 2u << 20;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        renew();
        std::string data = pattern(n, 7), got;
        ClosingTarget target(k.tls ? ctx : nullptr, data);
        ASSERT_NE(make("localhost", target.port, k.timeout_ms, k.tls), nullptr);
        RawFd c(raw_tcp_connect(port));
        ASSERT_TRUE(c);
        nonblock(c.fd);
        raw_set_rcvbuf(c.fd, 131072);  // above loopback's segment size, which a smaller window stalls
        ASSERT_TRUE(pump([&] { return tnl->pairs->count == 1; }));
        // The tail waits in the tunnel's queue, not in the kernel's buffers.
        ns_tnl_con *p = (ns_tnl_con *)list_first(tnl->pairs);
        int small = 32768;
        setsockopt(p->client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        int64_t start = ms_now();
        bool eof = false;
        EXPECT_TRUE(pump(
            [&] {
                uint64_t allowed = (uint64_t)(ms_now() - start) * rate / 1000;
                if (allowed > got.size()) eof = take(c.fd, got, (size_t)(allowed - got.size()));
                return eof;
            },
            30000));
        EXPECT_TRUE(got == data) << got.size();
        c.reset();
        EXPECT_TRUE(pump([&] { return tnl->pairs->count == 0; }));
    }
}

// A client that shuts down its sending side, before the target is connected (early: the
// target is held until the tunnel has read the client's end) or once the echo has begun (late),
// against a plain and a TLS target: the target reads every byte and the end, and its whole echo
// reaches the client, then the answer it gives to the end and the end of its stream; the pair is
// gone after that.
TEST_F(TunnelTest, HalfCloseEarlyOrLateEveryByteBothWays) {
    SSL_CTX *ctx = tls_target();
    ASSERT_NE(ctx, nullptr) << test_pki().error;
    struct Case {
        const char *name;
        bool tls, early;
    } cases[] = {{"plain, early", false, true},
                 {"plain, late", false, false},
                 {"tls, early", true, true},
                 {"tls, late", true, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        renew();
        EchoTarget target(k.tls ? ctx : nullptr);
        ASSERT_TRUE(target.filler);
        ASSERT_NE(make("localhost", target.port, 10000, k.tls), nullptr);
        if (!k.early) target.held = false;
        RawFd c(raw_tcp_connect(port));
        ASSERT_TRUE(c);
        nonblock(c.fd);
        std::string data = pattern(256u << 10, 8), got;
        size_t off = 0, first = k.early ? data.size() : 1000;
        bool shut = false, eof = false;
        EXPECT_TRUE(pump(
            [&] {
                if (!shut) {
                    std::string part = data.substr(0, got.empty() ? first : data.size());
                    give(c.fd, part, off);
                    if (off == data.size()) shut = shutdown(c.fd, SHUT_WR) == 0;
                }
                // Held until the tunnel has taken in the half-close (or dropped the pair).
                if (shut && target.held) {
                    ns_tnl_con *p = (ns_tnl_con *)list_first(tnl->pairs);
                    if (!p || p->eof[0]) {
                        EXPECT_FALSE(p && p->target && (p->target->state & NS_STATE_CONNECTED));
                        target.held = false;
                    }
                }
                eof = raw_drain(c.fd, got);
                return eof;
            },
            20000));
        EXPECT_TRUE(got == data + EchoTarget::tail(data.size())) << got.size();
        target.finish();
        EXPECT_TRUE(target.got == data) << target.got.size();
        EXPECT_TRUE(target.ended);
        EXPECT_TRUE(pump([&] { return tnl->pairs->count == 0; }));
    }
}

// TLS on both sides: the client and the target are `openssl s_client` and `s_server`.
TEST(TunnelTls, BytesBothWaysOverTls) {
    ASSERT_EQ(test_pki().error, "");
    RawTempDir dir;
    const char *saved_cert = ns_param_ssl_cert_file, *saved_key = ns_param_ssl_key_file;
    std::string cert = dir.file("server.pem"), key = dir.file("server.key");
    ASSERT_EQ(system(("cp " + test_pki().cert + " " + cert + " && cp " + test_pki().key + " " + key).c_str()), 0);
    ns_param_ssl_cert_file = cert.c_str();
    ns_param_ssl_key_file = key.c_str();
    ssl_cert_chain_temp = dir.file("ssl_cert_chain_temp.pem");
    ns_init();
    ns_tnl_init();
    auto pump_loop = [] { ns_poll(); };
    uint16_t target_port = raw_free_port(), port = raw_free_port();
    OsslProc server, client;
    ASSERT_TRUE(ossl_server(&server, target_port, test_pki().cert, test_pki().key, {}, pump_loop));
    ns_tnl_settings s = {port, 1, target_port, "127.0.0.1", 1, 0, 3000, "localhost"};
    ns_tnl_tcp *t = ns_tnl_tcp_create(&s);
    ASSERT_NE(t, nullptr);
    ns_poll();
    ASSERT_TRUE(ossl_client(&client, port));
    nonblock(client.fd.fd);
    nonblock(server.fd.fd);
    ASSERT_TRUE(raw_write_all(client.fd.fd, "up through tls\n"));
    std::string got;
    EXPECT_TRUE(pump(
        [&] {
            raw_drain(server.fd.fd, got);
            return got.size() >= 15;
        },
        10000));
    EXPECT_EQ(got, "up through tls\n");
    ASSERT_TRUE(raw_write_all(server.fd.fd, "down through tls\n"));
    got.clear();
    EXPECT_TRUE(pump(
        [&] {
            raw_drain(client.fd.fd, got);
            return got.size() >= 17;
        },
        10000));
    EXPECT_EQ(got, "down through tls\n");
    client.kill9();
    server.kill9();
    ns_free();
    ns_tnl_free();
    ns_param_ssl_cert_file = saved_cert;
    ns_param_ssl_key_file = saved_key;
}

}  // namespace
