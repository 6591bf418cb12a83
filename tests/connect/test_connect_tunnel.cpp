// The service's TCP tunnel: its forwarding port relays to the server's HTTP port, a handshake
// flood on its TLS port starves nobody, clients whose target cannot be opened go at once; a port
// that cannot be bound stops the service.
#include "test_connect.h"
#include "tls_flood.h"
#include "tls_peer.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <set>

namespace {

TEST(CnTunnel, ForwardPortRelaysToTheServer) {
    RawFd target(raw_tcp_listen(0));
    ASSERT_TRUE(target);
    uint16_t fwd = raw_free_port();
    CnTree k;
    CnOptions o;
    o.extra_config = "server_port_http=" + std::to_string(raw_local_port(target.fd)) + "\n" +
        "server_forward_port=" + std::to_string(fwd) + "\nserver_forward_allowed_ip=localhost\n";
    k.prepare(o);
    ASSERT_TRUE(k.start());
    RawFd c(raw_tcp_connect(fwd));
    ASSERT_TRUE(c);
    ASSERT_TRUE(raw_write_all(c.fd, "GET / HTTP/1.0\r\n\r\n"));
    RawFd t(raw_accept(target.fd, 5000));
    ASSERT_TRUE(t);
    EXPECT_EQ(raw_read_n(t.fd, 18, 5000), "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(raw_write_all(t.fd, "HTTP/1.0 200 OK\r\n\r\nbody"));
    t.reset();
    bool eof = false;
    EXPECT_EQ(raw_read_until_eof(c.fd, 5000, &eof), "HTTP/1.0 200 OK\r\n\r\nbody");
    EXPECT_TRUE(eof);
}

// "server_forward_ssl_enabled": the forwarding port speaks TLS with the key and certificate
// of the runtime's default paths ("../../ssl"), the target stays plain.
TEST(CnTunnel, TlsForwardPort) {
    ASSERT_EQ(test_pki().error, "");
    RawFd target(raw_tcp_listen(0));
    ASSERT_TRUE(target);
    uint16_t fwd = raw_free_port();
    CnTree k;
    CnOptions o;
    o.server = false;
    o.extra_config =
        "server_host=127.0.0.1\nserver_ssl_enabled=0\nserver_port_http=" + std::to_string(raw_local_port(target.fd)) +
        "\nserver_forward_port=" + std::to_string(fwd) +
        "\nserver_forward_ssl_enabled=1\nserver_forward_allowed_ip=localhost\n";
    k.prepare(o);
    ASSERT_TRUE(test_pki_install(k.t.root + "/ssl"));
    ASSERT_TRUE(k.start());
    OsslProc client;
    ASSERT_TRUE(ossl_client(&client, fwd, {"-CAfile", test_pki().ca, "-verify_return_error"}));
    ASSERT_TRUE(raw_write_all(client.fd.fd, "through tls\n"));
    RawFd t(raw_accept(target.fd, 10000));
    ASSERT_TRUE(t) << client.err();
    EXPECT_EQ(raw_read_n(t.fd, 12, 10000), "through tls\n");
    ASSERT_TRUE(raw_write_all(t.fd, "back\n"));
    EXPECT_EQ(raw_read_n(client.fd.fd, 5, 10000), "back\n");
    client.kill9();
}

// Two processes flood the TLS forwarding port with handshakes against a slow key. Meanwhile a
// call on the service's unix socket, a ping over the cloud link and a fresh client through the
// tunnel are each answered within about a second (more where a handshake takes long).
TEST(CnTunnel, TlsForwardPortFloodStarvesNobody) {
    ASSERT_NE(slow_key_dir(), "");
    const std::string hello = canned_client_hello();
    ASSERT_FALSE(hello.empty());
    RawFd target(raw_tcp_listen(0));
    ASSERT_TRUE(target);
    uint16_t fwd = raw_free_port();
    CnTree k;
    CnOptions o;
    o.extra_config = "server_port_http=" + std::to_string(raw_local_port(target.fd)) +
        "\nserver_forward_port=" + std::to_string(fwd) +
        "\nserver_forward_ssl_enabled=1\nserver_forward_allowed_ip=localhost\n";
    k.prepare(o);
    const std::string ssl = k.t.root + "/ssl";
    ASSERT_EQ(mkdir(ssl.c_str(), 0750), 0);
    ASSERT_TRUE(gw_write(ssl + "/cert.pem", gw_read(slow_key_dir() + "/cert.pem")));
    ASSERT_TRUE(gw_write(ssl + "/key.pem", gw_read(slow_key_dir() + "/key.pem")));
    ASSERT_TRUE(k.start());
    // The slow key's cost on this build and machine, which the bound allows for.
    const int64_t alone_ms = Flood::alone_ms(fwd, hello);
    ASSERT_GE(alone_ms, 0);
    const int64_t bound = Flood::bound(alone_ms);

    Flood flood;
    ASSERT_TRUE(flood.start(2, fwd, hello));
    ASSERT_TRUE(gw_wait_for([&] { return flood.count() >= 6; }, 30000)) << "the flood got no answers";
    std::string hi;
    int64_t unix_ms = took_ms([&] {
        GwClient c;
        if (k.client(&c)) hi = cn_call(c, "1", "hello");
    });
    std::string pong;
    int64_t ping_ms = took_ms([&] { pong = k.scall("p", "ping"); });
    std::string back;
    int64_t tunnel_ms = took_ms([&] {
        OsslProc client;
        if (!ossl_client(&client, fwd) || !raw_write_all(client.fd.fd, "through tls\n")) return;
        RawFd t(raw_accept(target.fd, 10000));
        if (t && raw_read_n(t.fd, 12, 10000) == "through tls\n" && raw_write_all(t.fd, "back\n"))
            back = raw_read_n(client.fd.fd, 5, 10000);
        client.kill9();
    });
    long during = flood.count();
    flood.stop();

    EXPECT_EQ(CnJson(hi).str("result/mac"), k.mac);
    EXPECT_EQ(CnJson(pong).text("result"), "true");
    EXPECT_EQ(back, "back\n");
    const std::string alone = " ms (" + std::to_string(alone_ms) + " ms for a first answer alone)";
    EXPECT_LT(unix_ms, bound) << "\"hello\" on the unix socket was answered after " << unix_ms << alone;
    EXPECT_LT(ping_ms, bound) << "the cloud link's ping was answered after " << ping_ms << alone;
    EXPECT_LT(tunnel_ms, bound) << "the client through the tunnel was answered after " << tunnel_ms << alone;
    EXPECT_GT(during, 6) << "the flood went on meanwhile";
}

// The default list (private ranges) and an empty one refuse 127.0.0.1; the empty one says so at
// start.
TEST(CnTunnel, DefaultAndEmptyListsRefuseLoopback) {
    struct Case {
        const char *name;
        std::string config;
        bool empty;
    };
    const Case cases[] = {{"default", "", false}, {"empty", "server_forward_allowed_ip=\n", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t fwd = raw_free_port();
        CnTree k;
        CnOptions o;
        o.extra_config = c.config + "server_forward_port=" + std::to_string(fwd) + "\nlog_ns=1\n";
        k.prepare(o);
        ASSERT_TRUE(k.start());
        RawFd s(raw_tcp_connect(fwd));
        ASSERT_TRUE(s);
        EXPECT_TRUE(raw_wait_closed(s.fd, 5000));
        EXPECT_TRUE(k.wait_log("accept not allowed from 127.0.0.1"));
        EXPECT_EQ(k.count_log("server_forward_allowed_ip is empty, no client is admitted"), c.empty ? 1 : 0);
    }
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The descriptors a process holds: their numbers, from /proc/<pid>/fd.
std::set<int> open_fds(pid_t pid) {
    std::set<int> fds;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
        closedir(d);
    }
    return fds;
}

// Out of descriptors: with one left, each admitted client takes it and its target finds none. A
// burst of such clients is closed at once, each as it comes, so the unix socket is answered
// meanwhile and every descriptor is free again right after the burst.
TEST(CnTunnel, ClientsWhoseTargetCannotBeOpenedAreClosedAtOnce) {
    RawFd target(raw_tcp_listen(0));
    ASSERT_TRUE(target);
    uint16_t fwd = raw_free_port();
    CnTree k;
    CnOptions o;
    o.server = false;
    o.extra_config =
        "server_host=127.0.0.1\nserver_ssl_enabled=0\nserver_port_http=" + std::to_string(raw_local_port(target.fd)) +
        "\nserver_forward_port=" + std::to_string(fwd) + "\nserver_forward_allowed_ip=localhost\nlog_ns=1\n";
    k.prepare(o);
    ASSERT_TRUE(k.start());
    const pid_t pid = k.cn->pid;
    const std::set<int> before = open_fds(pid);
    int lowest_free = 0;
    while (before.count(lowest_free)) lowest_free++;
    struct rlimit saved, one_left = {(rlim_t)lowest_free + 1, (rlim_t)lowest_free + 1};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &one_left, &saved), 0) << strerror(errno);
    struct Restore {
        pid_t pid;
        rlimit limit;
        ~Restore() { prlimit(pid, RLIMIT_NOFILE, &limit, nullptr); }
    } restore{pid, saved};

    const int burst = 30;  // within the forwarding port's listen backlog
    const int64_t bound_ms = 2000;
    std::vector<RawFd> clients;
    const int64_t started = steady_ms();
    for (int i = 0; i < burst; i++) {
        clients.emplace_back(raw_tcp_connect(fwd));
        ASSERT_TRUE(clients.back()) << i;
    }
    std::string pong;
    int64_t unix_ms = took_ms([&] {
        GwClient u;
        if (k.client(&u)) pong = cn_call(u, "1", "ping");
    });
    EXPECT_EQ(CnJson(pong).text("result"), "true");
    EXPECT_LT(unix_ms, bound_ms) << "the unix socket was answered after " << unix_ms << " ms";
    int closed = 0;
    for (RawFd &c : clients)
        if (raw_wait_closed(c.fd, (int)std::max<int64_t>(0, started + bound_ms - steady_ms()))) closed++;
    EXPECT_EQ(closed, burst) << "clients closed within " << bound_ms << " ms";
    EXPECT_TRUE(gw_wait_for([&] { return open_fds(pid) == before; }, (int)bound_ms))
        << open_fds(pid).size() << " descriptors open, " << before.size() << " before the burst";
    EXPECT_EQ(k.count_log("tunnel: target cannot be opened: Too many open files"), burst) << k.log();
}

TEST(CnTunnel, PortInUseStopsTheService) {
    RawFd busy(raw_tcp_listen(0));
    ASSERT_TRUE(busy);
    uint16_t port = raw_local_port(busy.fd);
    CnTree k;
    CnOptions o;
    o.server = false;
    o.extra_config = "server_forward_port=" + std::to_string(port) + "\nlog_ns=1\n";
    k.prepare(o);
    GwProc *p = k.t.start(CnTree::svc, o.env);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(k.t.wait(p, 10000));
    EXPECT_EQ(GwTree::exit_code(p), 1);
    EXPECT_TRUE(k.wait_log("ERROR bind port " + std::to_string(port) + ":"));
}

}  // namespace
