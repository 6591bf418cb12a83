// The setup service over HTTPS and WSS ("ssl_enabled"=1) as a process: the self-signed
// certificate it makes on a fresh gateway, the login, static files and the RPC gate through
// `openssl s_client`, a configured certificate with its chain, and the end at start when OpenSSL
// cannot make a context.
#include "test_keystead.h"

namespace {

std::vector<std::string> cookies(const HttpReply &r) {
    std::vector<std::string> out;
    for (const auto &h : r.headers)
        if (strcasecmp(h.first.c_str(), "Set-Cookie") == 0) out.push_back(h.second);
    return out;
}

unsigned mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 0777) : 0u;
}

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 13 + i / 97) % 26);
    return s;
}

}  // namespace

TEST(KsTls, SelfSignedCertificateServesLoginFilesAndRpc) {
    KsTree k;
    KsOptions o;
    o.tls = true;
    o.make_certificate = true;
    k.prepare(o);
    const std::string big = pattern(700 * 1024 + 11);
    gw_write(k.ks_path("html/big.bin"), big);
    ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();

    // A fresh gateway: the pair is made beside the service tree ("../../ssl").
    const std::string ssl = k.t.base + "/ssl";
    EXPECT_TRUE(gw_exists(ssl + "/cert.pem"));
    EXPECT_EQ(mode_of(ssl + "/key.pem"), 0600u);
    EXPECT_EQ(mode_of(ssl), 0750u);
    std::string out;
    ASSERT_TRUE(ossl_handshake(k.port, {"-tls1_3"}, &out));
    EXPECT_NE(out.find("Peer certificate: C = EE, L = Tallinn, O = Kivo.Online"), std::string::npos) << out;
    EXPECT_NE(out.find("Protocol version: TLSv1.3"), std::string::npos) << out;
    ASSERT_TRUE(ossl_handshake(k.port, {"-tls1_2"}, &out));
    EXPECT_EQ(ossl_handshake(k.port, {"-tls1_1"}, &out), false);

    // The login page, then the login; cookies set over TLS are Secure.
    HttpReply r = k.get("/");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "LOGIN PAGE");
    r = k.post("/", "password=" + k.hash);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 303);
    std::vector<std::string> c = cookies(r);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0], "passhash=" + k.hash + "; path=/; SameSite=Strict; HttpOnly; Secure");
    // Static files behind the cookie, a large one too (no sendfile under TLS).
    r = k.get("/app.js", k.hash);
    EXPECT_EQ(r.body, "APP JS");
    r = k.get("/big.bin", k.hash);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);

    // WebSocket RPC over WSS: refused without the cookie, answered with it.
    GwClient anon;
    ASSERT_TRUE(k.ws(&anon, ""));
    KsJson refused(ks_call(anon, "1", "api"));
    EXPECT_TRUE(refused.has("error")) << refused.text("");
    GwClient user;
    ASSERT_TRUE(k.ws(&user, k.hash));
    KsJson api(ks_call(user, "2", "api"));
    ASSERT_TRUE(api.has("result")) << api.text("");
    EXPECT_NE(api.text("result").find("\"change_password\""), std::string::npos);

    // Plain HTTP on the TLS port is closed unanswered; the service goes on.
    RawFd plain(raw_tcp_connect(k.port));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(raw_write_all(plain.fd, http_get("/")));
    bool eof = false;
    std::string answer = raw_read_until_eof(plain.fd, 5000, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(answer.find("HTTP/1."), std::string::npos) << answer;
    KsJson again(ks_call(user, "3", "api"));
    EXPECT_TRUE(again.has("result"));
    EXPECT_EQ(k.get("/app.js", k.hash).body, "APP JS");
}

TEST(KsTls, ConfiguredCertificateAndChainAreServed) {
    const TestPki &pki = test_pki();
    ASSERT_EQ(pki.error, "");
    KsTree k;
    KsOptions o;
    o.tls = true;
    o.extra_config = "ssl_cert_file=tls/cert.pem\nssl_key_file=tls/key.pem\nssl_chain_file=tls/chain.pem\n";
    k.prepare(o);
    mkdir(k.ks_path("tls").c_str(), 0750);
    gw_write(k.ks_path("tls/cert.pem"), gw_read(pki.cert));
    gw_write(k.ks_path("tls/key.pem"), gw_read(pki.key));
    gw_write(k.ks_path("tls/chain.pem"), gw_read(pki.ca));
    ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
    std::string out;
    ASSERT_TRUE(
        ossl_handshake(k.port, {"-CAfile", pki.ca, "-verify_return_error", "-verify_hostname", "localhost"}, &out));
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
    // The chain lacks the server certificate: the one beside the program carries it first.
    EXPECT_EQ(gw_read(k.ks_path("ssl_cert_chain_temp.pem")), gw_read(pki.cert) + "\r\n" + gw_read(pki.ca));
    ossl_run({"s_client", "-connect", "127.0.0.1:" + std::to_string(k.port), "-showcerts"}, &out);
    EXPECT_NE(out.find(" 1 s:CN = Test CA"), std::string::npos) << out;
    EXPECT_FALSE(gw_exists(k.ks_path("tls/cert.pem.old")));  // nothing made: the configured files exist
    // The temporary chain file goes when the service stops.
    ASSERT_TRUE(k.t.stop(k.ks, SIGTERM, 10000));
    EXPECT_FALSE(gw_exists(k.ks_path("ssl_cert_chain_temp.pem")));
}

TEST(KsTls, NoTlsContextEndsTheProcessAtStart) {
    KsTree k;
    KsOptions o;
    o.tls = true;
    k.prepare(o);
    // An OpenSSL configuration that loads no algorithms at all.
    gw_write(k.t.path("keystead", "openssl.cnf"),
             "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
             "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n");
    for (const std::string &r : k.opt.roles) ASSERT_NE(k.start_fake(r), nullptr);
    k.ks = k.t.start("keystead", {"OPENSSL_CONF=" + k.t.path("keystead", "openssl.cnf")});
    ASSERT_NE(k.ks, nullptr);
    ASSERT_TRUE(k.t.wait(k.ks, 20000));
    EXPECT_EQ(GwTree::exit_code(k.ks), 1) << k.ks->status << gw_read(k.ks_path("stdout.txt"));
    EXPECT_NE(gw_read(k.ks_path("stdout.txt")).find("unable to create SSL context"), std::string::npos)
        << gw_read(k.ks_path("stdout.txt"));
}
