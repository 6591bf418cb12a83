// The server link of the cloud connection service, seen from a fake cloud server: the upgrade
// request and the frames it sends, the reversed role (the server's requests are served, none are
// sent to it), drops and redials, a refused handshake, and the "hello" identity.
#include <openssl/evp.h>

#include "test_connect.h"

namespace {

// Decoded length of a Base64 text (OpenSSL, independent of the service's own code); -1 when it
// is not Base64.
int base64_len(const std::string &text) {
    if (text.size() % 4) return -1;
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock((unsigned char *)out.data(), (const unsigned char *)text.data(), (int)text.size());
    if (n < 0) return -1;
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
    return n - (int)pad;
}

std::string header(const WsHead &h, const std::string &name) {
    const std::string *v = h.get(name);
    return v ? *v : "<none>";
}

}  // namespace

TEST(CnLink, UpgradeRequestFramesAndRole) {
    CnTree k;
    CnOptions o;
    o.server_timeout = 1600;
    k.prepare(o);
    ASSERT_TRUE(k.start());
    EXPECT_NE(k.log().find("connecting server: ws://127.0.0.1:" + std::to_string(k.cloud->port) + "/gateway"),
              std::string::npos);
    WsHead h = k.net.with([&] { return k.cloud->handshakes.at(0); });
    EXPECT_EQ(h.method, "GET");
    EXPECT_EQ(h.target, "/gateway");
    EXPECT_EQ(header(h, "Host"), "127.0.0.1:" + std::to_string(k.cloud->port));
    EXPECT_EQ(header(h, "Upgrade"), "websocket");
    EXPECT_EQ(header(h, "Connection"), "Upgrade");
    EXPECT_EQ(header(h, "Sec-WebSocket-Version"), "13");
    EXPECT_EQ(base64_len(header(h, "Sec-WebSocket-Key")), 16);
    // Half the link's time-out.
    EXPECT_EQ(header(h, "X-WebSocket-Heartbeat"), "800");

    // The server calls; numeric ids come back as strings.
    std::string ans = k.net.call(k.cloud, "7", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}");
    EXPECT_EQ(ans, "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":true}");
    CnJson api(k.scall("a", "api"));
    const char *methods[] = {"api",  "sync",   "exec", "status",     "set",   "hello",     "time",
                             "load", "reboot", "ping", "disconnect", "gwapi", "subscribe", "unsubscribe"};
    const json_token *rm = json_path_tok(api.root, "result/request_methods");
    ASSERT_TRUE(rm) << api.text("");
    ASSERT_EQ(json_count(api.root, "result/request_methods"), 14);
    // Member i of the object: its name is the key token before the value.
    std::string listed = api.text("result/request_methods");
    size_t at = 0;
    for (const char *m : methods) {
        size_t pos = listed.find(std::string("\"") + m + "\":", at);
        EXPECT_NE(pos, std::string::npos) << m << " in " << listed;
        if (pos != std::string::npos) at = pos;
    }
    EXPECT_EQ(api.text("result/request_methods/sync"), "[\"dt\",\"zone\"]");
    EXPECT_EQ(api.text("result/request_methods/exec"), "[\"command\",\"timeout\"]");
    EXPECT_EQ(api.text("result/request_methods/set"), "[\"var\",\"value\",\"payload\"]");
    EXPECT_EQ(api.text("result/request_methods/disconnect"), "[\"reason\",\"error\"]");
    EXPECT_EQ(api.text("result/request_methods/hello"), "[]");
    EXPECT_EQ(api.text("result/subscription_events"), "[\"update\",\"info\",\"log\",\"scheduler\"]");

    // A heartbeat or two went by; every data frame was masked, and this side asked nothing.
    ASSERT_TRUE(k.net.wait([&] { return k.cloud->latest() && k.cloud->latest()->pings >= 2; }, 10000));
    EXPECT_EQ(CnJson(k.scall("h", "hello")).num("result/version_number"), 3079);
    k.net.with([&] {
        FakeConn *c = k.cloud->latest();
        ASSERT_TRUE(c);
        EXPECT_GE(c->frames, 3);
        EXPECT_EQ(c->unmasked, 0);
        EXPECT_EQ(c->unmasked_control, 0);
        EXPECT_TRUE(k.cloud->requests.empty()) << k.cloud->requests.front().text;
        for (const std::string &m : k.cloud->messages) {
            CnJson j(m);
            EXPECT_TRUE(j.has("id") && !j.has("method")) << m;
            EXPECT_EQ(m.find("\"id\":\""), m.find("\"id\"")) << m;
        }
    });
}

TEST(CnLink, DropAndRedial) {
    CnTree k;
    CnOptions o;
    o.server_timeout = 1500;
    k.prepare(o);
    ASSERT_TRUE(k.start());

    // The server closes the connection: logged, and dialled again one time-out later.
    k.net.drop(k.cloud);
    ASSERT_TRUE(k.wait_log("server disconnected, error: ")) << k.log();
    usleep(400 * 1000);
    EXPECT_EQ(k.net.with([&] { return k.cloud->accepted; }), 1);
    ASSERT_TRUE(k.wait_log("server connected", 10000, 2)) << k.log();
    EXPECT_EQ(k.net.with([&] { return k.cloud->accepted; }), 2);
    // The reversed role survives the new connection.
    EXPECT_EQ(CnJson(k.scall("p", "ping")).text("result"), "true");

    // The server goes away: each attempt fails and is logged, the link comes back with it.
    k.net.shut(k.cloud);
    ASSERT_TRUE(k.wait_log("server connection error: ", 10000, 2)) << k.log();
    ASSERT_TRUE(k.net.reopen(k.cloud));
    ASSERT_TRUE(k.wait_log("server connected", 10000, 3)) << k.log();
    EXPECT_EQ(CnJson(k.scall("p2", "ping")).text("result"), "true");

    // "disconnect": the answer arrives before the link drops; it comes back after the time-out.
    int before = k.net.with([&] { return k.cloud->accepted; });
    EXPECT_EQ(k.scall("d", "disconnect", "{\"reason\":\"test\",\"error\":0}"),
              "{\"jsonrpc\":\"2.0\",\"id\":\"d\",\"result\":true}");
    ASSERT_TRUE(k.wait_log("server disconnected", 10000, 3)) << k.log();
    ASSERT_TRUE(k.net.wait([&] { return k.cloud->accepted == before + 1 && k.cloud->latest(); }, 10000));
    ASSERT_TRUE(k.wait_log("server connected", 10000, 4));
    EXPECT_EQ(CnJson(k.scall("p3", "ping")).text("result"), "true");
    EXPECT_TRUE(k.net.with([&] { return k.cloud->requests.empty(); }));
}

TEST(CnLink, WrongAcceptValueIsRefused) {
    CnTree k;
    k.prepare();
    k.net.with([&] { k.cloud->wrong_accept = true; });
    k.cn = k.t.start(CnTree::svc, k.opt.env);
    ASSERT_TRUE(k.cn);
    ASSERT_TRUE(k.wait_log("invalid Sec-WebSocket-Key")) << k.log();
    ASSERT_TRUE(k.net.wait([&] { return k.cloud->accepted >= 2; }, 10000));
    EXPECT_EQ(k.log().find("server connected"), std::string::npos);
    k.net.with([&] { k.cloud->wrong_accept = false; });
    ASSERT_TRUE(k.wait_log("server connected")) << k.log();
    EXPECT_EQ(CnJson(k.scall("p", "ping")).text("result"), "true");
}

TEST(CnLink, Hello) {
    CnTree k;
    CnOptions o;
    // Texts that JSON must escape, and a time-out beyond 16 bits.
    o.extra_config = "gateway_mac=AB\"C\\D\ngateway_secret=s\"e\\c\n";
    o.server_timeout = 70000;
    k.prepare(o);
    ASSERT_TRUE(k.start());
    std::string ans = k.scall("h", "hello", "{\"ignored\":1}");
    EXPECT_EQ(ans,
              "{\"jsonrpc\":\"2.0\",\"id\":\"h\",\"result\":{\"mac\":\"AB\\\"C\\\\D\",\"secret\":\"s\\\"e\\\\c\","
              "\"running\":0,\"version_number\":3079,\"version_date\":\"23.02.2025\",\"timeout\":70000}}");
    EXPECT_EQ(header(k.net.with([&] { return k.cloud->handshakes.at(0); }), "X-WebSocket-Heartbeat"), "35000");
    EXPECT_NE(k.log().find("mac: AB\"C\\D"), std::string::npos);
    // "running" counts whole seconds since the start.
    usleep(1100 * 1000);
    EXPECT_GE(CnJson(k.scall("h2", "hello")).num("result/running"), 1);
}
