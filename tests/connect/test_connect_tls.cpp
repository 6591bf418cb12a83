// The server link over TLS ("wss"): the fake cloud server speaks TLS with OpenSSL directly and a
// certificate of the test CA; the service checks it against its root file (or the system's trust,
// SSL_CERT_FILE) and the host it dials, or does not check it when told so.
#include "test_connect.h"
#include "tls_peer.h"

namespace {

struct TlsCase {
    const char *name;
    std::string cert, key;         // what the server presents
    std::string config;            // more lines of "config.cfg"
    std::vector<std::string> env;  // more environment
    bool links;                    // the link comes up
};

}  // namespace

TEST(CnTls, ServerCertificateCheck) {
    TestPki &pki = test_pki();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    const TlsCase cases[] = {
        {"root file, 127.0.0.1", pki.cert, pki.key, "ssl_root_file=" + pki.ca + "\n", {}, true},
        {"root file, localhost", pki.cert, pki.key, "ssl_root_file=" + pki.ca + "\nserver_host=localhost\n", {}, true},
        {"system trust from SSL_CERT_FILE", pki.cert, pki.key, "", {"SSL_CERT_FILE=" + pki.ca}, true},
        {"another CA", pki.cert, pki.key, "ssl_root_file=" + pki.ca2 + "\n", {}, false},
        {"certificate for another host", pki.other, pki.other_key, "ssl_root_file=" + pki.ca + "\n", {}, false},
        {"expired certificate", pki.expired, pki.expired_key, "ssl_root_file=" + pki.ca + "\n", {}, false},
        {"no check", pki.other, pki.other_key, "ssl_root_file=" + pki.ca2 + "\nserver_check_cert=0\n", {}, true},
    };
    for (const TlsCase &c : cases) {
        SCOPED_TRACE(c.name);
        SSL_CTX *ctx = fake_tls_server(c.cert, c.key);
        ASSERT_TRUE(ctx);
        {
            CnTree k;
            CnOptions o;
            o.server_tls = ctx;
            o.extra_config = c.config;
            for (const std::string &e : c.env) o.env.push_back(e);
            k.prepare(o);
            std::string url = "wss://" +
                std::string(c.config.find("localhost") != std::string::npos ? "localhost" : "127.0.0.1") + ":" +
                std::to_string(k.cloud->port) + "/gateway";
            if (c.links) {
                ASSERT_TRUE(k.start()) << k.log();
                EXPECT_NE(k.log().find("connecting server: " + url), std::string::npos) << k.log();
                // The reversed role over TLS: the server calls, the answers come back.
                CnJson hello(k.scall("h", "hello"));
                EXPECT_EQ(hello.str("result/mac"), k.mac);
                EXPECT_EQ(CnJson(k.scall("p", "ping")).text("result"), "true");
                WsHead h = k.net.with([&] { return k.cloud->handshakes.at(0); });
                EXPECT_EQ(h.target, "/gateway");
                EXPECT_TRUE(k.net.with([&] { return k.cloud->requests.empty(); }));
            } else {
                k.cn = k.t.start(CnTree::svc, o.env);
                ASSERT_TRUE(k.cn);
                // Refused, logged and tried again; the upgrade never reaches the server.
                ASSERT_TRUE(k.wait_log("server connection error: ", 10000, 2)) << k.log();
                EXPECT_EQ(k.log().find("server connected"), std::string::npos) << k.log();
                EXPECT_TRUE(k.net.with([&] { return k.cloud->handshakes.empty(); }));
                EXPECT_GE(k.net.with([&] { return k.cloud->accepted; }), 2);
            }
            EXPECT_TRUE(k.t.stop(k.cn, SIGTERM, 10000));
            EXPECT_EQ(GwTree::exit_code(k.cn), 0);
        }
        SSL_CTX_free(ctx);
    }
}

TEST(CnTls, DropAndRedialOverTls) {
    TestPki &pki = test_pki();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    SSL_CTX *ctx = fake_tls_server(pki.cert, pki.key);
    ASSERT_TRUE(ctx);
    {
        CnTree k;
        CnOptions o;
        o.server_tls = ctx;
        o.extra_config = "ssl_root_file=" + pki.ca + "\n";
        k.prepare(o);
        ASSERT_TRUE(k.start()) << k.log();
        k.net.drop(k.cloud);
        ASSERT_TRUE(k.wait_log("server connected", 10000, 2)) << k.log();
        EXPECT_EQ(CnJson(k.scall("p", "ping")).text("result"), "true");
        EXPECT_EQ(k.scall("d", "disconnect"), "{\"jsonrpc\":\"2.0\",\"id\":\"d\",\"result\":true}");
        ASSERT_TRUE(k.wait_log("server connected", 10000, 3)) << k.log();
        EXPECT_EQ(CnJson(k.scall("p2", "ping")).text("result"), "true");
    }
    SSL_CTX_free(ctx);
}
