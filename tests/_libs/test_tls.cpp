// TLS of the network core over loopback: the library's listener against `openssl s_client`, its
// client against `openssl s_server` (tls_peer.h), and the certificate check on files in a temp
// dir. Test certificates are made with the openssl tool; certificates the library makes are read
// back with OpenSSL's own parser. A handshake flood is played against the fixture service as a
// process of a gateway tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ns_loop.h"
#include "ns.h"
#include "fixture_tree.h"
#include "gwtree.h"
#include "http_client.h"
#include "ns_tls.h"
#include "rawsock.h"
#include "testfs.h"
#include "tls_flood.h"
#include "tls_peer.h"
#include "ws_client.h"

namespace {

const std::function<void()> pump = [] { ns_poll(); };

std::vector<std::string> g_log;

int count_lines(const std::string &needle) {
    int n = 0;
    for (const std::string &l : g_log)
        if (l.find(needle) != std::string::npos) n++;
    return n;
}

int count_ending(const std::string &tail) {
    int n = 0;
    for (const std::string &l : g_log)
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0) n++;
    return n;
}

bool has_line(const std::string &line) {
    for (const std::string &l : g_log)
        if (l == line) return true;
    return false;
}

inline bool has(uint8_t bits, uint8_t mask) { return (bits & mask) != 0; }

// Events of every record that carries it as user pointer; accepted records answer their input
// in upper case when echo is on.
struct Side {
    std::map<uint32_t, std::vector<int>> errors;
    std::map<uint32_t, std::string> data;
    std::vector<uint32_t> accepted, connected, closed;
    bool echo = true;
    int errors_of(int code) const {
        int n = 0;
        for (const auto &e : errors)
            for (int c : e.second) n += c == code;
        return n;
    }
};

int side_cb(ns_connection *c, int ev, void *arg, void *user) {
    Side *s = (Side *)user;
    switch (ev) {
    case NS_EV_ERROR: s->errors[c->id].push_back(*(int *)arg); break;
    case NS_EV_ACCEPTED: s->accepted.push_back(c->id); break;
    case NS_EV_CONNECTED: s->connected.push_back(c->id); break;
    case NS_EV_DELETED: s->closed.push_back(c->id); break;
    case NS_EV_DATA: {
        ns_data_chunk *ch = (ns_data_chunk *)arg;
        s->data[c->id].append(ch->data, ch->len);
        if (s->echo && has(c->kind, NS_KIND_ACCEPTED)) {
            std::string up(ch->data, ch->len);
            for (char &x : up) x = (char)toupper((unsigned char)x);
            ns_send(c, up.data(), (ptrdiff_t)up.size());
        }
        break;
    }
    default: break;
    }
    return 0;
}

// The plaintext side of an openssl tool, read while the loop turns.
WsPeer plain(OsslProc &p) {
    WsPeer w;
    w.fd.reset(dup(p.fd.fd));
    w.pump = pump;
    return w;
}

// Reads until needle has arrived (the loop turns meanwhile).
bool fill_until(WsPeer &w, const std::string &needle, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    while (w.buf.find(needle) == std::string::npos) {
        if (now_ms() > end || w.eof) return false;
        w.fill(w.buf.size() + 1, 50);
    }
    return true;
}

// Puts data at path by renaming a new file over it, as tools that replace certificates do.
void replace_file(const std::string &path, const std::string &data) {
    write_file(path + ".new", data);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

class Tls : public ::testing::Test {
  public:
    RawTempDir dir;
    Side side;               // the listener's
    std::deque<Side> sides;  // of dialled records; they live until the core is freed
    uint32_t saved_interval = ns_param_poll_interval, saved_timeout = ns_param_timeout;
    const char *saved[7] = {ns_param_ssl_protocols,
                            ns_param_ssl_ciphers,
                            ns_param_ssl_key_file,
                            ns_param_ssl_cert_file,
                            ns_param_ssl_chain_file,
                            ns_param_ssl_root_file,
                            nullptr};
    uint8_t saved_create = ns_param_ssl_create_self_signed;
    std::string cert, key;  // this test's server credentials (copies of the test certificate)
    std::string chain;      // a chain file of the test, when it sets one

    void SetUp() override {
        ASSERT_EQ(test_pki().error, "");
        g_log.clear();
        ns_on_log = [](const char *line) { g_log.push_back(line); };
        ns_param_poll_interval = 10;
        cert = dir.file("server.pem");
        key = dir.file("server.key");
        write_file(cert, read_file(test_pki().cert));
        write_file(key, read_file(test_pki().key));
        ns_param_ssl_cert_file = cert.c_str();
        ns_param_ssl_key_file = key.c_str();
        ns_param_ssl_chain_file = nullptr;
        ns_param_ssl_root_file = nullptr;
        ns_init();
        // Parallel test processes of this program must not share the chain file beside it.
        ssl_cert_chain_temp = dir.file("ssl_cert_chain_temp.pem");
    }
    void TearDown() override {
        ns_free();
        ns_on_log = nullptr;
        ns_param_poll_interval = saved_interval;
        ns_param_timeout = saved_timeout;
        ns_param_ssl_protocols = saved[0];
        ns_param_ssl_ciphers = saved[1];
        ns_param_ssl_key_file = saved[2];
        ns_param_ssl_cert_file = saved[3];
        ns_param_ssl_chain_file = saved[4];
        ns_param_ssl_root_file = saved[5];
        ns_param_ssl_create_self_signed = saved_create;
        unsetenv("SSL_CERT_FILE");
    }

    uint16_t listen_tls() {
        ns_connection *l = ns_tcp_listen(0, 1, side_cb, &side);
        EXPECT_NE(l, nullptr);
        EXPECT_GE(l->fd, 0);
        return raw_local_port(l->fd);
    }
    // A verifying openssl client of the test CA.
    std::vector<std::string> verifying(const std::vector<std::string> &more = {}) {
        std::vector<std::string> a = {"-CAfile", test_pki().ca, "-verify_return_error", "-verify_hostname",
                                      "localhost"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // A verifying openssl client whose session is up: text went through and came back echoed.
    bool talking_client(OsslProc *client, WsPeer *w, uint16_t port, const std::string &text) {
        if (!ossl_client(client, port, verifying())) return false;
        *w = plain(*client);
        if (!w->write(text) || !w->fill(text.size(), 10000)) return false;
        std::string echoed = w->buf;
        w->buf.clear();
        std::string up = text;
        for (char &x : up) x = (char)toupper((unsigned char)x);
        return echoed == up;
    }
    std::string handshake(uint16_t port, const std::vector<std::string> &extra = {}) {
        std::string out;
        ossl_handshake(port, extra, &out, pump);
        return out;
    }
};

// ---- accepted records --------------------------------------------------------------------------

TEST_F(Tls, ListenerTalksToAnOpensslClientAndClosesCleanly) {
    uint16_t port = listen_tls();
    EXPECT_TRUE(has_line("[---------]  SSL | init"));
    OsslProc client;
    WsPeer w;
    ASSERT_TRUE(talking_client(&client, &w, port, "hello over tls\n")) << client.err();
    ASSERT_EQ(side.accepted.size(), 1u);
    uint32_t id = side.accepted[0];
    EXPECT_EQ(side.data[id], "hello over tls\n");
    // The handshake and the session's lines.
    EXPECT_EQ(count_ending(" SSL | init SSL"), 1);
    EXPECT_GE(count_lines(" SSL | handshake success"), 1);

    // A large answer goes out in many partial TLS writes and arrives whole.
    std::string big(3 * 1024 * 1024 + 17, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    w.buf.clear();
    ns_connection *c = ns_get_connection(id);
    ASSERT_NE(c, nullptr);
    ns_send(c, big.data(), (ptrdiff_t)big.size());
    ASSERT_TRUE(w.fill(big.size(), 20000)) << w.buf.size();
    EXPECT_TRUE(w.buf == big);

    // The client ends its session: the record sees the close (2325) and frees its session.
    w.fd.reset();
    client.fd.reset();
    ASSERT_TRUE(poll_until([&] { return !side.closed.empty(); }, 10000));
    EXPECT_EQ(side.errors[id], std::vector<int>{NS_ERROR_SSL_READ});
    EXPECT_EQ(count_lines(" SSL | free SSL"), 1);
    EXPECT_TRUE(client.wait(5000, pump));
}

TEST_F(Tls, ListenerSendsTheCloseAlertWhenItCloses) {
    uint16_t port = listen_tls();
    OsslProc client;
    WsPeer w;
    ASSERT_TRUE(talking_client(&client, &w, port, "x"));
    ns_close(ns_get_connection(side.accepted.at(0)));
    // openssl s_client ends when the server's close alert arrives; a bare TCP close would make it
    // report an unexpected end of the stream.
    ASSERT_TRUE(client.wait(10000, pump));
    EXPECT_TRUE(w.wait_closed(2000));
    EXPECT_EQ(client.err().find("unexpected eof"), std::string::npos) << client.err();
}

struct ProtocolCase {
    const char *list;     // nullptr: no list at all
    const char *client;   // s_client's version option
    const char *version;  // the version agreed, or nullptr when the handshake must fail
};

TEST_F(Tls, ProtocolListsTurnVersionsOff) {
    const ProtocolCase cases[] = {
        {"TLSv1.2,TLSv1.3", "-tls1_2", "TLSv1.2"},
        {"TLSv1.2,TLSv1.3", "-tls1_3", "TLSv1.3"},
        {"TLSv1.2,TLSv1.3", "-tls1_1", nullptr},
        {"tlsv1.2", "-tls1_2", "TLSv1.2"},
        {"tlsv1.2", "-tls1_3", nullptr},
        {"TLSv1.3", "-tls1_2", nullptr},
        {"TLSv1.3", "-tls1_3", "TLSv1.3"},
        {"TLSv1.2, TLSv1.3", "-tls1_3", "TLSv1.3"},  // items are trimmed
        {" TLSv1.2 ,\tTLSv1.3 ", "-tls1_2", "TLSv1.2"},
        {nullptr, "-tls1_2", "TLSv1.2"},
        {nullptr, "-tls1_3", "TLSv1.3"},
    };
    uint16_t port = listen_tls();
    for (const ProtocolCase &pc : cases) {
        SCOPED_TRACE(std::string(pc.list ? pc.list : "(none)") + " " + pc.client);
        ns_param_ssl_protocols = pc.list;
        std::string out = handshake(port, verifying({pc.client}));
        if (pc.version) EXPECT_NE(out.find(std::string("Protocol version: ") + pc.version), std::string::npos) << out;
        else EXPECT_EQ(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
    }
    EXPECT_GE(side.errors_of(NS_ERROR_SSL_HANDSHAKE), 3);
}

TEST_F(Tls, CipherListIsAppliedAndABadOneFallsBackToTheDefaults) {
    uint16_t port = listen_tls();
    ns_param_ssl_ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305";
    std::string out = handshake(port, verifying({"-tls1_2"}));
    EXPECT_NE(out.find("Ciphersuite: ECDHE-ECDSA-CHACHA20-POLY1305"), std::string::npos) << out;
    out = handshake(port, verifying({"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}));
    EXPECT_EQ(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;

    ns_param_ssl_ciphers = "NO-SUCH-CIPHER";
    out = handshake(port, verifying({"-tls1_2"}));
    EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
    EXPECT_EQ(count_lines("Error: Unable to set TLS ciphers: NO-SUCH-CIPHER"), 1);
}

TEST_F(Tls, OneContextServesUntilAFileChangesAndTheNewCertificateIsServedAtOnce) {
    uint16_t port = listen_tls();
    int contexts = count_lines("init SSL context");
    EXPECT_EQ(contexts, 1);  // built when the listener was made
    EXPECT_NE(handshake(port, verifying()).find("Peer certificate: CN = localhost\n"), std::string::npos);
    EXPECT_NE(handshake(port, verifying()).find("Verification: OK"), std::string::npos);
    EXPECT_EQ(count_lines("init SSL context"), contexts);

    std::string cert2 = dir.file("second.pem"), key2 = dir.file("second.key");
    ASSERT_TRUE(test_pki().issue(cert2, key2, "/CN=localhost/O=second")) << test_pki().error;
    replace_file(key, read_file(key2));
    replace_file(cert, read_file(cert2));
    std::string out = handshake(port, verifying());
    EXPECT_NE(out.find("Peer certificate: CN = localhost, O = second"), std::string::npos) << out;
    EXPECT_EQ(count_lines("init SSL context"), contexts + 1);
    // A file rewritten in place is noticed as well.
    write_file(cert, read_file(test_pki().cert));
    write_file(key, read_file(test_pki().key));
    EXPECT_NE(handshake(port, verifying()).find("Peer certificate: CN = localhost\n"), std::string::npos);
}

TEST_F(Tls, SessionsAreResumedOnTheSharedContext) {
    uint16_t port = listen_tls();
    std::string out;
    ossl_run({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2", "-reconnect"}, &out, "", 10000,
             pump);
    // One full handshake, then five resumed ones.
    EXPECT_EQ(gw_count(out, "New, TLSv1.2"), 1) << out;
    EXPECT_EQ(gw_count(out, "Reused, TLSv1.2"), 5) << out;
}

struct CredentialCase {
    const char *name;
    std::function<void(Tls *)> spoil;
    int code;
};

TEST_F(Tls, UnusableCredentialsFailTheRecordUntilTheyAreMended) {
    const std::string broken_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const CredentialCase cases[] = {
        {"certificate garbage", [](Tls *t) { write_file(t->cert, "not a certificate\n"); },
         NS_ERROR_SSL_INIT_CERT_FILE},
        {"key garbage", [](Tls *t) { write_file(t->key, "not a key\n"); }, NS_ERROR_SSL_INIT_KEY_FILE},
        {"key of another certificate", [](Tls *t) { write_file(t->key, read_file(test_pki().other_key)); },
         NS_ERROR_SSL_INIT_KEY_FILE},
        {"chain with a broken block",
         [&](Tls *t) {
             t->chain = t->dir.file("chain.pem");
             write_file(t->chain, read_file(test_pki().ca) + broken_pem);
             ns_param_ssl_chain_file = t->chain.c_str();
             ns_tls_check_cert_files();
         },
         NS_ERROR_SSL_INIT_CHAIN_FILE},
    };
    uint16_t port = listen_tls();
    for (const CredentialCase &cc : cases) {
        SCOPED_TRACE(cc.name);
        g_log.clear();
        side.errors.clear();
        cc.spoil(this);
        EXPECT_EQ(handshake(port, verifying()).find("CONNECTION ESTABLISHED"), std::string::npos);
        ASSERT_TRUE(poll_until([&] { return side.errors_of(cc.code) == 1; }, 5000));
        EXPECT_EQ(count_lines(" SSL | SSL error: "), 1);
        // Mended files serve the next connection.
        write_file(cert, read_file(test_pki().cert));
        write_file(key, read_file(test_pki().key));
        if (ns_param_ssl_chain_file) {
            ns_param_ssl_chain_file = nullptr;
            ns_tls_check_cert_files();
        }
        EXPECT_NE(handshake(port, verifying()).find("Verification: OK"), std::string::npos);
    }
}

TEST_F(Tls, WithoutAnyCertificateTheHandshakeFails) {
    ns_param_ssl_cert_file = nullptr;
    ns_param_ssl_key_file = nullptr;
    uint16_t port = listen_tls();
    EXPECT_EQ(handshake(port, {}).find("CONNECTION ESTABLISHED"), std::string::npos);
    ASSERT_TRUE(poll_until([&] { return side.errors_of(NS_ERROR_SSL_HANDSHAKE) == 1; }, 5000));
}

TEST_F(Tls, PlainHttpOnTheTlsPortIsClosedAndOthersGoOn) {
    uint16_t port = listen_tls();
    OsslProc client;
    WsPeer w;
    ASSERT_TRUE(talking_client(&client, &w, port, "one"));

    RawFd raw(raw_tcp_connect(port));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw_write_all(raw.fd, std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    ASSERT_TRUE(poll_until([&] { return side.errors_of(NS_ERROR_SSL_HANDSHAKE) == 1; }, 5000));
    ASSERT_TRUE(poll_until([&] { return raw_wait_closed(raw.fd, 5); }, 5000));

    w.buf.clear();
    ASSERT_TRUE(w.write("two"));
    ASSERT_TRUE(w.fill(3, 10000));
    EXPECT_EQ(w.buf, "TWO");
}

TEST_F(Tls, StalledHandshakeIsEndedByTheTimeOut) {
    ns_param_timeout = 200;
    uint16_t port = listen_tls();
    RawFd raw(raw_tcp_connect(port));
    ASSERT_TRUE(raw);
    int64_t start = now_ms();
    ASSERT_TRUE(poll_until([&] { return side.errors_of(NS_ERROR_INACTIVITY_TIMEOUT) == 1; }, 5000));
    EXPECT_GE(now_ms() - start, 200);
    ASSERT_TRUE(poll_until([&] { return raw_wait_closed(raw.fd, 5); }, 5000));
    EXPECT_TRUE(side.connected.empty());
}

// ---- dialled records ---------------------------------------------------------------------------

struct VerifyCase {
    const char *name;
    const char *host;
    std::string *cert, *key;
    std::function<const char *()> root;  // ns_param_ssl_root_file
    const char *env_cert_file;           // SSL_CERT_FILE, or nullptr
    uint8_t verify;
    int code;  // 0: connected
};

TEST_F(Tls, ClientVerifiesTheServerAgainstItsTrustAndHostName) {
    std::string missing = dir.file("no-such-root.pem");
    auto ca = [] { return test_pki().ca.c_str(); };
    const VerifyCase cases[] = {
        {"name matches", "localhost", &test_pki().cert, &test_pki().key, ca, nullptr, 1, 0},
        {"address matches", "127.0.0.1", &test_pki().cert, &test_pki().key, ca, nullptr, 1, 0},
        {"name mismatch", "localhost", &test_pki().other, &test_pki().other_key, ca, nullptr, 1,
         NS_ERROR_SSL_HANDSHAKE},
        {"address mismatch", "127.0.0.1", &test_pki().other, &test_pki().other_key, ca, nullptr, 1,
         NS_ERROR_SSL_HANDSHAKE},
        {"wrong CA", "localhost", &test_pki().cert, &test_pki().key, [] { return test_pki().ca2.c_str(); }, nullptr, 1,
         NS_ERROR_SSL_HANDSHAKE},
        {"expired", "localhost", &test_pki().expired, &test_pki().expired_key, ca, nullptr, 1, NS_ERROR_SSL_HANDSHAKE},
        {"no verification", "localhost", &test_pki().other, &test_pki().other_key, ca, nullptr, 0, 0},
        {"no root file: system store", "localhost", &test_pki().cert, &test_pki().key,
         [] { return (const char *)nullptr; }, nullptr, 1, NS_ERROR_SSL_HANDSHAKE},
        {"no root file: SSL_CERT_FILE", "localhost", &test_pki().cert, &test_pki().key,
         [] { return (const char *)nullptr; }, test_pki().ca.c_str(), 1, 0},
        {"unreadable root file: SSL_CERT_FILE", "localhost", &test_pki().cert, &test_pki().key,
         [&] { return missing.c_str(); }, test_pki().ca.c_str(), 1, 0},
    };
    for (const VerifyCase &vc : cases) {
        SCOPED_TRACE(vc.name);
        g_log.clear();
        ns_param_ssl_root_file = vc.root();
        if (vc.env_cert_file) setenv("SSL_CERT_FILE", vc.env_cert_file, 1);
        else unsetenv("SSL_CERT_FILE");
        uint16_t port = raw_free_port();
        OsslProc server;
        ASSERT_TRUE(ossl_server(&server, port, *vc.cert, *vc.key, {}, pump));
        Side &s = sides.emplace_back();
        ns_connection *c = ns_tcp_create(vc.host, port, 1, vc.verify, 5000, 0, side_cb, &s);
        ns_connect(c);
        uint32_t id = c->id;
        ASSERT_TRUE(poll_until([&] { return !s.connected.empty() || !s.errors.empty(); }, 10000));
        if (vc.code) {
            EXPECT_TRUE(s.connected.empty());
            EXPECT_EQ(s.errors[id], std::vector<int>{vc.code});
            EXPECT_EQ(count_lines(" SSL | handshake error: "), 1);
            EXPECT_TRUE(poll_until([&] { return !s.closed.empty(); }, 5000));
            continue;
        }
        ASSERT_EQ(s.connected.size(), 1u) << server.err();
        EXPECT_EQ(count_lines(std::string("- check certificate: ") + (vc.verify ? "yes" : "no")),
                  count_lines("init SSL context"));
        // Both directions through the session.
        WsPeer w = plain(server);
        ns_send(ns_get_connection(id), "from client", -1);
        ASSERT_TRUE(w.fill(11, 10000));
        EXPECT_EQ(w.buf, "from client");
        ASSERT_TRUE(w.write("from server"));
        ASSERT_TRUE(poll_until([&] { return s.data[id].size() >= 11; }, 10000));
        EXPECT_EQ(s.data[id], "from server");
        ns_close(ns_get_connection(id));
        ASSERT_TRUE(poll_until([&] { return !s.closed.empty(); }, 5000));
    }
    EXPECT_EQ(count_lines("- verification file not defined"), 0);  // the last case had a root file
}

TEST_F(Tls, ClientSendsItsHostNameAsServerName) {
    struct {
        const char *host;
        bool sni;
    } cases[] = {{"localhost", true}, {"127.0.0.1", false}};
    for (const auto &sc : cases) {
        SCOPED_TRACE(sc.host);
        uint16_t port = raw_free_port();
        OsslProc server;
        ASSERT_TRUE(ossl_server(
            &server, port, test_pki().cert, test_pki().key,
            {"-verbose", "-servername", "localhost", "-cert2", test_pki().cert, "-key2", test_pki().key}, pump));
        Side &s = sides.emplace_back();
        ns_connection *c = ns_tcp_create(sc.host, port, 1, 0, 5000, 0, side_cb, &s);
        ns_connect(c);
        ASSERT_TRUE(poll_until([&] { return !s.connected.empty() || !s.errors.empty(); }, 10000));
        ASSERT_EQ(s.connected.size(), 1u);
        ns_send(c, "END-OF-TEST", -1);
        WsPeer w = plain(server);
        ASSERT_TRUE(fill_until(w, "END-OF-TEST", 10000)) << w.buf;
        EXPECT_EQ(w.buf.find("Hostname in TLS extension: \"localhost\"") != std::string::npos, sc.sni) << w.buf;
        ns_close(c);
        poll_until([&] { return !s.closed.empty(); }, 5000);
    }
}

TEST_F(Tls, ClientHandshakeThatNeverEndsTimesOut) {
    RawFd l(raw_tcp_listen(0));
    uint16_t port = raw_local_port(l.fd);
    Side &s = sides.emplace_back();
    ns_connection *c = ns_tcp_create("127.0.0.1", port, 1, 0, 300, 0, side_cb, &s);
    ns_connect(c);
    uint32_t id = c->id;
    RawFd peer;
    ASSERT_TRUE(poll_until(
        [&] {
            if (!peer) peer.reset(raw_accept(l.fd, 0));
            return !s.errors.empty();
        },
        5000));
    EXPECT_EQ(s.errors[id], std::vector<int>{NS_ERROR_SSL_HANDSHAKE_TIMEOUT});
    poll_until([&] { return !s.closed.empty(); }, 5000);
}

TEST_F(Tls, ReconnectingClientMakesAFreshSession) {
    uint16_t port = raw_free_port();
    Side &s = sides.emplace_back();
    s.echo = false;
    ns_connection *c = ns_tcp_create("localhost", port, 1, 0, 2000, 1, side_cb, &s);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        OsslProc server;
        ASSERT_TRUE(ossl_server(&server, port, test_pki().cert, test_pki().key, {}, pump));
        if (!round) ns_connect(c);
        ASSERT_TRUE(poll_until([&] { return s.connected.size() == (size_t)round + 1; }, 10000));
        WsPeer w = plain(server);
        ns_send(c, "r", -1);
        ASSERT_TRUE(w.fill(1, 10000));
        server.kill9();
        w.fd.reset();
        ASSERT_TRUE(poll_until([&] { return !has(c->state, NS_STATE_CONNECTED); }, 10000));
    }
    ns_close(c);
    poll_until([&] { return !s.closed.empty(); }, 5000);
    EXPECT_EQ(count_ending(" SSL | init SSL"), 2);
    EXPECT_EQ(count_lines("init SSL context"), 1);  // the dialled context is shared
    EXPECT_GE(count_lines(" SSL | free SSL"), 2);
}

// ---- certificate check --------------------------------------------------------------------------

X509 *load_cert(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

EVP_PKEY *load_key(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return k;
}

unsigned mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
}

// The lines of the certificate check (those without a record).
std::vector<std::string> check_lines() {
    std::vector<std::string> out;
    for (const std::string &l : g_log)
        if (l.rfind("[---------]  SSL | ", 0) == 0) out.push_back(l.substr(19));
    return out;
}

TEST_F(Tls, SelfSignedPairIsMadeInAnEmptyDirectory) {
    const std::string c = dir.file("ssl/certs/cert.pem"), k = dir.file("ssl/keys/key.pem");
    ns_param_ssl_cert_file = c.c_str();
    ns_param_ssl_key_file = k.c_str();
    g_log.clear();
    ns_tls_check_cert_files();
    EXPECT_EQ(check_lines(),
              (std::vector<std::string>{"check cert files", "init cert files", "create self signed certs:", "- " + c,
                                        "- " + k, "- created"}));
    EXPECT_EQ(mode_of(k), 0600u);
    EXPECT_EQ(mode_of(dir.file("ssl")), 0750u);
    EXPECT_EQ(mode_of(dir.file("ssl/certs")), 0750u);
    EXPECT_EQ(mode_of(dir.file("ssl/keys")), 0750u);
    EXPECT_EQ(read_file(k).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);  // unencrypted

    X509 *x = load_cert(c);
    EVP_PKEY *key = load_key(k);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_get_version(x), 2);
    EXPECT_EQ(X509_check_private_key(x, key), 1);
    EVP_PKEY *pub = X509_get0_pubkey(x);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub, "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    ASSERT_NE(serial, nullptr);
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_GE(BN_num_bytes(serial), 8);
    BN_free(serial);
    char name[256];
    EXPECT_STREQ(X509_NAME_oneline(X509_get_subject_name(x), name, sizeof name), "/C=EE/L=Tallinn/O=Kivo.Online");
    EXPECT_STREQ(X509_NAME_oneline(X509_get_issuer_name(x), name, sizeof name), "/C=EE/L=Tallinn/O=Kivo.Online");
    EXPECT_EQ(X509_verify(x, pub), 1);  // signed by its own key
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_get_ext_count(x), 1);
    BASIC_CONSTRAINTS *bc = (BASIC_CONSTRAINTS *)X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr);
    ASSERT_NE(bc, nullptr);
    EXPECT_TRUE(bc->ca);
    BASIC_CONSTRAINTS_free(bc);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 36500);
    EXPECT_EQ(secs, 0);
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), nullptr), 1);  // made just now
    EXPECT_EQ(days, 0);
    EXPECT_LT(std::abs(secs), 300);
    X509_free(x);
    EVP_PKEY_free(key);

    // Accepted records serve it.
    uint16_t port = listen_tls();
    EXPECT_NE(handshake(port).find("Peer certificate: C = EE, L = Tallinn, O = Kivo.Online"), std::string::npos);
    // Unchanged files: the next check only looks.
    g_log.clear();
    ns_tls_check_cert_files();
    EXPECT_EQ(check_lines(), std::vector<std::string>{"check cert files"});
}

// Bare file names ("ssl_cert_file=cert.pem") lie in the working directory: the pair is made there.
TEST_F(Tls, SelfSignedPairWithBareNamesIsMadeInTheWorkingDirectory) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ns_param_ssl_cert_file = "cert.pem";
    ns_param_ssl_key_file = "key.pem";
    g_log.clear();
    ns_tls_check_cert_files();
    std::vector<std::string> lines = check_lines();
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "- created");
    X509 *x = load_cert(dir.file("cert.pem"));
    EVP_PKEY *k = load_key(dir.file("key.pem"));
    ASSERT_TRUE(x && k);
    EXPECT_EQ(X509_check_private_key(x, k), 1);
    X509_free(x);
    EVP_PKEY_free(k);
}

// One file of the pair missing: a new pair is made, and what was there is kept as "<name>.old".
void one_missing(Tls *t, bool key_missing) {
    const std::string &present = key_missing ? t->cert : t->key;
    const std::string before = read_file(present);
    unlink((key_missing ? t->key : t->cert).c_str());
    g_log.clear();
    ns_tls_check_cert_files();
    std::vector<std::string> lines = check_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "- kept " + present + ".old"), lines.end());
    EXPECT_EQ(read_file(present + ".old"), before);
    EXPECT_EQ(mode_of(present + ".old"), 0600u);
    EXPECT_NE(read_file(present), before);
    X509 *x = load_cert(t->cert);
    EVP_PKEY *k = load_key(t->key);
    ASSERT_TRUE(x && k);
    EXPECT_EQ(X509_check_private_key(x, k), 1);  // a new pair, both files
    X509_free(x);
    EVP_PKEY_free(k);
}

TEST_F(Tls, OnlyTheKeyMissingKeepsTheCertificateAsOld) { one_missing(this, true); }

TEST_F(Tls, OnlyTheCertificateMissingKeepsTheKeyAsOld) { one_missing(this, false); }

TEST_F(Tls, CreationOffLeavesMissingFilesAlone) {
    ns_param_ssl_create_self_signed = 0;
    unlink(cert.c_str());
    unlink(key.c_str());
    g_log.clear();
    ns_tls_check_cert_files();
    ns_tls_check_cert_files();
    EXPECT_EQ(check_lines(), (std::vector<std::string>{"check cert files", "init cert files", "check cert files"}));
    EXPECT_FALSE(gw_exists(cert) || gw_exists(key));
}

TEST_F(Tls, FailedCreationLeavesNoHalfPairAndIsTriedAgainOnceItsPlaceChanged) {
    const std::string blocker = dir.file("blocker");
    write_file(blocker, "a file where a directory would go");
    const std::string c = blocker + "/cert.pem", k = dir.file("keys/key.pem");
    ns_param_ssl_cert_file = c.c_str();
    ns_param_ssl_key_file = k.c_str();
    g_log.clear();
    ns_tls_check_cert_files();
    std::vector<std::string> lines = check_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "- files not created");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "init cert files"), lines.end());
    EXPECT_FALSE(gw_exists(k));
    // Nothing changed: the next check only looks.
    g_log.clear();
    ns_tls_check_cert_files();
    EXPECT_EQ(check_lines(), std::vector<std::string>{"check cert files"});
    unlink(blocker.c_str());
    g_log.clear();
    ns_tls_check_cert_files();
    EXPECT_EQ(check_lines().back(), "- created");
    EXPECT_TRUE(gw_exists(c) && gw_exists(k));
}

TEST_F(Tls, ChangedFilesAreNoticedByTheNextCheck) {
    g_log.clear();
    ns_tls_check_cert_files();
    EXPECT_EQ(check_lines(), (std::vector<std::string>{"check cert files", "init cert files"}));
    replace_file(cert, read_file(test_pki().cert));
    g_log.clear();
    ns_tls_check_cert_files();
    EXPECT_EQ(check_lines(),
              (std::vector<std::string>{"check cert files", "cert files was modified", "init cert files"}));
}

// The chain a server sent, as `openssl s_client -showcerts` lists it (" 0 s:...", " 1 s:...").
std::vector<std::string> served_chain(uint16_t port) {
    std::string out;
    ossl_run({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-showcerts", "-CAfile", test_pki().ca},
             &out, "", 10000, pump);
    std::vector<std::string> subjects;
    size_t pos = 0;
    while ((pos = out.find(" s:", pos)) != std::string::npos) {
        size_t eol = out.find('\n', pos);
        subjects.push_back(out.substr(pos + 3, eol - pos - 3));
        pos = eol;
    }
    return subjects;
}

TEST_F(Tls, ChainFileIsUsedWhenItBeginsWithTheCertificateElseTheTemporaryOne) {
    const std::string c = read_file(test_pki().cert), ca = read_file(test_pki().ca);
    chain = dir.file("chain.pem");
    ns_param_ssl_chain_file = chain.c_str();
    struct ChainCase {
        const char *name;
        std::string chain;  // "" : no chain file
        bool temp;          // the temporary chain file is the one loaded
        std::string temp_text;
    } cases[] = {
        {"chain lacks the certificate", ca, true, c + "\r\n" + ca},
        {"chain begins with it", c + ca, false, ""},
        {"chain holds it further on", ca + c, true, c + "\r\n" + ca},
        {"no chain file", "", false, ""},
    };
    uint16_t port = listen_tls();
    for (const ChainCase &cc : cases) {
        SCOPED_TRACE(cc.name);
        if (cc.chain.empty()) unlink(chain.c_str());
        else write_file(chain, cc.chain);
        g_log.clear();
        ns_tls_check_cert_files();
        const std::string temp = dir.file("ssl_cert_chain_temp.pem");
        if (cc.temp) {
            EXPECT_EQ(ssl_chain_file, temp);
            EXPECT_EQ(read_file(temp), cc.temp_text);
            EXPECT_EQ(mode_of(temp), 0600u);
            EXPECT_EQ(check_lines().back(), "created " + temp);
        } else {
            EXPECT_EQ(ssl_chain_file, cc.chain.empty() ? "" : chain);
            EXPECT_FALSE(gw_exists(temp));
        }
        std::vector<std::string> served = served_chain(port);
        ASSERT_FALSE(served.empty());
        EXPECT_EQ(served[0], "CN = localhost");
        EXPECT_EQ(served.size(), cc.chain.empty() ? 1u : 2u);
        if (served.size() > 1) {
            EXPECT_EQ(served[1], "CN = Test CA");
        }
    }
    // The temporary chain file goes with the network core.
    write_file(chain, ca);
    ns_tls_check_cert_files();
    ASSERT_TRUE(gw_exists(ssl_chain_file));
    const std::string temp = ssl_chain_file;
    ns_free();
    EXPECT_FALSE(gw_exists(temp));
    ns_init();
}

TEST_F(Tls, ReplacedCertificateIsServedWithAFreshTemporaryChain) {
    chain = dir.file("chain.pem");
    write_file(chain, read_file(test_pki().ca));
    ns_param_ssl_chain_file = chain.c_str();
    ns_tls_check_cert_files();
    uint16_t port = listen_tls();
    EXPECT_EQ(served_chain(port), (std::vector<std::string>{"CN = localhost", "CN = Test CA"}));
    std::string cert2 = dir.file("second.pem"), key2 = dir.file("second.key");
    ASSERT_TRUE(test_pki().issue(cert2, key2, "/CN=localhost/O=second")) << test_pki().error;
    replace_file(key, read_file(key2));
    replace_file(cert, read_file(cert2));
    // No certificate check in between: the next connection gets the new certificate and chain.
    EXPECT_EQ(served_chain(port), (std::vector<std::string>{"CN = localhost, O = second", "CN = Test CA"}));
    EXPECT_EQ(read_file(ssl_chain_file), read_file(cert2) + "\r\n" + read_file(test_pki().ca));
    EXPECT_NE(handshake(port, verifying()).find("Verification: OK"), std::string::npos);
}

// The pair goes where a file cannot be made: no key is made check after check, and the first check
// after the place takes files again makes the pair. unblock is that change.
void no_key_until_writable(Tls *t, const std::string &ssl, const std::function<bool()> &unblock) {
    const std::string &c = t->cert = ssl + "/cert.pem", &k = t->key = ssl + "/key.pem";
    ns_param_ssl_cert_file = c.c_str();
    ns_param_ssl_key_file = k.c_str();
    g_log.clear();
    for (int i = 0; i < 3; i++) ns_tls_check_cert_files();
    EXPECT_LE(count_lines("create self signed certs:"), 1) << "a key made at every check";
    EXPECT_EQ(count_lines("- files not created"), count_lines("create self signed certs:"));
    EXPECT_FALSE(gw_exists(c) || gw_exists(k));
    ASSERT_TRUE(unblock());
    g_log.clear();
    ns_tls_check_cert_files();
    std::vector<std::string> lines = check_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "- created");
    X509 *x = load_cert(c);
    EVP_PKEY *key = load_key(k);
    EXPECT_TRUE(x && key && X509_check_private_key(x, key) == 1);
    X509_free(x);
    EVP_PKEY_free(key);
}

// The condition is made for this process alone: a private mount namespace with the directory
// bind-mounted over itself read-only, then made writable again as a remount would.
TEST_F(Tls, ReadOnlyDirectoryMakesNoKeyUntilItIsWritable) {
    const std::string ssl = dir.file("ssl");
    ASSERT_EQ(mkdir(ssl.c_str(), 0750), 0);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
    ASSERT_EQ(mount(ssl.c_str(), ssl.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{ssl};
    ASSERT_EQ(mount(nullptr, ssl.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);
    no_key_until_writable(this, ssl,
                          [&] { return mount(nullptr, ssl.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0; });
}

// A tmpfs of the test's own whose files are still to be had, but no byte for them (a file that
// cannot be made at all is the read-only case above).
TEST_F(Tls, FullFileSystemMakesNoKeyUntilItHasRoom) {
    const std::string ssl = dir.file("ssl");
    ASSERT_EQ(mkdir(ssl.c_str(), 0750), 0);
    TestTmpfs fs;
    if (!fs.mount_on(ssl)) GTEST_SKIP() << fs.why;
    write_file(ssl + "/other", "what fills the file system");
    struct statvfs st;
    ASSERT_EQ(statvfs(ssl.c_str(), &st), 0);
    const std::string opts =
        "size=" + std::to_string((uint64_t)(st.f_blocks - st.f_bfree) * st.f_frsize) + ",nr_inodes=1000";
    ASSERT_EQ(mount(nullptr, ssl.c_str(), nullptr, MS_REMOUNT, opts.c_str()), 0) << strerror(errno);
    no_key_until_writable(this, ssl, [&] { return fs.room(); });
}

// ---- a handshake flood ------------------------------------------------------------------------

// Two processes flood the service's TLS port with handshakes against a slow key. Meanwhile a
// fresh client of its unix socket and a fresh HTTPS client are each answered within about a
// second (more where a handshake takes long): the listeners take a bounded number of connections
// in a turn and every handshake step waits for its own turn, so nothing waits for the flood to
// stop.
TEST(TlsFlood, NeitherSiblingsNorFreshClientsWaitForTheFloodToStop) {
    ASSERT_NE(slow_key_dir(), "");
    const std::string hello = canned_client_hello();
    ASSERT_FALSE(hello.empty());
    uint16_t port = raw_free_port();
    GwTree t;
    t.add_service("a", fixture);
    const std::string ssl = t.base + "/ssl";
    ASSERT_EQ(mkdir(ssl.c_str(), 0750), 0);
    ASSERT_TRUE(gw_write(ssl + "/cert.pem", gw_read(slow_key_dir() + "/cert.pem")));
    ASSERT_TRUE(gw_write(ssl + "/key.pem", gw_read(slow_key_dir() + "/key.pem")));
    ASSERT_TRUE(gw_write(t.path("a", "config.cfg"), "ssl_enabled=1\n"));
    GwProc *p = start_running(
        t, "a", {"FX_UNIX=a.us", "FX_TCP_PORT=" + std::to_string(port), "FX_LISTEN_TCP=1", "FX_SSL_SERVER=1"});
    ASSERT_NE(p, nullptr);
    std::string out;
    ASSERT_TRUE(ossl_handshake(port, {}, &out)) << out;
    // The slow key's cost on this build and machine, which the bound allows for.
    const int64_t alone_ms = Flood::alone_ms(port, hello);
    ASSERT_GE(alone_ms, 0);
    const int64_t bound = Flood::bound(alone_ms);

    Flood flood;
    ASSERT_TRUE(flood.start(2, port, hello));
    ASSERT_TRUE(gw_wait_for([&] { return flood.count() >= 6; }, 30000)) << "the flood got no answers";
    std::string sum;
    int64_t unix_ms = took_ms([&] {
        GwClient c;
        if (c.connect_unix(t.root + "/a.us", 10000)) sum = c.call("1", gw_request("1", "add", "{\"a\":2,\"b\":3}"));
    });
    HttpReply page;
    int64_t https_ms = took_ms([&] {
        OsslProc o;
        if (!ossl_client(&o, port)) return;
        HttpClient h;
        h.fd.reset(o.fd.release());
        page = h.exchange(http_get("/"), 10000);
    });
    long during = flood.count();
    flood.stop();

    EXPECT_EQ(sum, "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":5}");
    EXPECT_EQ(page.body, "fixture http");
    EXPECT_LT(unix_ms, bound) << "the unix-socket call was answered after " << unix_ms << " ms (" << alone_ms
                              << " ms for a first answer alone)";
    EXPECT_LT(https_ms, bound) << "the HTTPS client was answered after " << https_ms << " ms (" << alone_ms
                               << " ms for a first answer alone)";
    EXPECT_GT(during, 6) << "the flood went on meanwhile";
    stop_clean(t, p);
}

}  // namespace
