// The setup service's web side as a process: the login form and its cookies, the static routes,
// the log download with its name checks, the gate in front of every RPC method, and file
// contents that must reach the browser as valid UTF-8.
#include <iconv.h>

#include <filesystem>

#include "test_keystead.h"

namespace {

class KsWeb : public ::testing::Test {
  protected:
    KsTree k;
    void SetUp() override {
        k.prepare();
        gw_write(k.t.path("scrollery", "logs.keep"), "");
        mkdir(k.t.path("scrollery", "logs").c_str(), 0750);
        gw_write(k.t.path("scrollery", "logs/x.txt"), "LOG LINE\r\n");
        ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
    }
};

std::vector<std::string> set_cookies(const HttpReply &r) {
    std::vector<std::string> out;
    for (const auto &h : r.headers)
        if (strcasecmp(h.first.c_str(), "Set-Cookie") == 0) out.push_back(h.second);
    return out;
}

// Header names in arrival order, of the ones the login sets.
std::vector<std::string> login_headers(const HttpReply &r) {
    std::vector<std::string> out;
    for (const auto &h : r.headers)
        if (strcasecmp(h.first.c_str(), "Set-Cookie") == 0 || strcasecmp(h.first.c_str(), "Location") == 0)
            out.push_back(h.first + ": " + h.second);
    return out;
}

// Whether text is valid UTF-8, by the C library's converter (independent of the service's code).
bool valid_utf8(const std::string &text) {
    iconv_t cd = iconv_open("UTF-8", "UTF-8");
    if (cd == (iconv_t)-1) return false;
    std::string in = text, out(text.size() * 4 + 4, '\0');
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = out.size();
    bool ok = iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 && il == 0;
    iconv_close(cd);
    return ok;
}

std::string code2(unsigned code) { return std::string{(char)(code >> 8), (char)code}; }

// The code of the close frame the service sends next (other frames are skipped), or -1 when the
// connection ends or nothing comes within the time.
int next_close_code(GwClient &c, int timeout_ms) {
    WsFrame f;
    while (c.peer.read_frame(&f, timeout_ms))
        if (f.opcode == 8)
            return f.payload.size() >= 2 ? ((unsigned char)f.payload[0] << 8 | (unsigned char)f.payload[1]) : 0;
    return -1;
}

}  // namespace

TEST_F(KsWeb, FirstVisitAnswersTheLoginPageWithTheMacCookie) {
    for (const char *target : {"/", "/app.js", "/some/deep/path", "/download/log/scrollery/x.txt"}) {
        SCOPED_TRACE(target);
        HttpReply r = k.get(target);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "LOGIN PAGE");
        std::vector<std::string> c = set_cookies(r);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0], "mac=" + k.mac + "; path=/; SameSite=Strict;");
    }
    HttpReply icon = k.get("/img/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body, "ICON");
}

TEST_F(KsWeb, LoginFormAnswers) {
    struct Case {
        const char *name;
        std::string target;
        std::string body;
        bool cookie;
        int status;
        std::vector<std::string> headers;  // Set-Cookie and Location, in order
        const char *logged;
    };
    const std::string mac_cookie = "Set-Cookie: mac=" + k.mac + "; path=/; SameSite=Strict;";
    const std::string pass_cookie = "Set-Cookie: passhash=" + k.hash + "; path=/; SameSite=Strict";
    std::vector<Case> cases = {
        {"remembered",
         "/",
         "password=" + k.hash + "&remember=on",
         false,
         303,
         {pass_cookie + "; Max-Age=4294967295; HttpOnly", mac_cookie, "Location: /"},
         "success login"},
        {"remember without value",
         "/",
         "remember&password=" + k.hash,
         false,
         303,
         {pass_cookie + "; Max-Age=4294967295; HttpOnly", mac_cookie, "Location: /"},
         "success login"},
        {"session only",
         "/",
         "password=" + k.hash,
         false,
         303,
         {pass_cookie + "; HttpOnly", mac_cookie, "Location: /"},
         "success login"},
        {"wrong password", "/", "password=" + std::string(40, 'a'), false, 200, {mac_cookie}, "failed login"},
        {"wrong password, valid cookie", "/", "password=nope", true, 303, {mac_cookie, "Location: /"}, "failed login"},
        {"hash one byte short", "/", "password=" + k.hash.substr(0, 39), false, 200, {mac_cookie}, "failed login"},
        {"password in the query", "/?password=" + k.hash, "", false, 200, {mac_cookie}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int before_fail = k.count_log("-> failed login");
        int before_ok = k.count_log("-> success login");
        HttpReply r = k.post(c.target, c.body, c.cookie ? k.hash : "");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(login_headers(r), c.headers);
        if (c.status == 200) {
            EXPECT_EQ(r.body, "LOGIN PAGE");
        }
        if (c.logged) {
            EXPECT_TRUE(k.wait_log(std::string("127.0.0.1 -> ") + c.logged));
            if (std::string(c.logged) == "failed login")
                EXPECT_TRUE(gw_wait_for([&] { return k.count_log("-> failed login") == before_fail + 1; }, 5000));
            else EXPECT_TRUE(gw_wait_for([&] { return k.count_log("-> success login") == before_ok + 1; }, 5000));
        }
    }
}

TEST_F(KsWeb, CookieOpensTheStaticTree) {
    struct Case {
        const char *target;
        int status;
        const char *body;
    };
    const Case cases[] = {
        {"/", 200, "SERVICES INDEX"},      {"/app.js", 200, "APP JS"},    {"/fallback.js", 200, "FALLBACK JS"},
        {"/img/favicon.ico", 200, "ICON"}, {"/missing.js", 404, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        HttpReply r = k.get(c.target, k.hash);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
        std::vector<std::string> cookies = set_cookies(r);
        ASSERT_EQ(cookies.size(), 1u);
        EXPECT_EQ(cookies[0].rfind("mac=", 0), 0u);
    }
    EXPECT_TRUE(k.wait_log("127.0.0.1 -> /app.js"));
    // A stale or empty cookie is no login.
    for (const std::string &stale : {std::string(40, '0'), std::string(""), k.hash + "x"}) {
        HttpReply r = k.get("/app.js", stale.empty() ? "" : stale);
        EXPECT_EQ(r.body, "LOGIN PAGE");
    }
    // The cookie is URL-decoded before the comparison.
    std::string encoded;
    for (char ch : k.hash) encoded += ch == 'a' ? std::string("%61") : std::string(1, ch);
    EXPECT_EQ(k.get("/app.js", encoded).body, "APP JS");
}

TEST_F(KsWeb, LogDownloadTakesPlainNamesOnly) {
    HttpReply ok = k.get("/download/log/scrollery/x.txt", k.hash);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "LOG LINE\r\n");
    const char *bad[] = {
        "/download/log/../keystead/config.cfg",
        "/download/log/scrollery/..",
        "/download/log/scrollery/.",
        "/download/log/./x.txt",
        "/download/log/scrollery",
        "/download/log/scrollery/",
        "/download/log//x.txt",
        "/download/log/scrollery/x.txt/more",  // exactly four items
        "/download/log/a..b/x.txt",
        "/download/log/scrollery/missing.txt",
    };
    for (const char *target : bad) {
        SCOPED_TRACE(target);
        HttpReply r = k.get(target, k.hash);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body.find("gateway_passhash"), std::string::npos);
    }
}

TEST_F(KsWeb, GateRefusesWebSocketsWithoutTheCookie) {
    for (const std::string &cookie : {std::string(""), std::string(40, 'f'), k.hash.substr(1)}) {
        SCOPED_TRACE(cookie);
        GwClient c;
        ASSERT_TRUE(k.ws(&c, cookie));
        int n = 0;
        for (const char *method : {"api", "subscribe", "unsubscribe", "version", "get_time", "reboot",
                                   "change_password", "var_list", "get_config"}) {
            SCOPED_TRACE(method);
            std::string id = "g" + std::to_string(n++);
            KsJson a(ks_call(c, id, method, method == std::string("subscribe") ? "{\"event\":\"log\"}" : ""));
            ASSERT_TRUE(a.ok());
            EXPECT_EQ(a.num("error/code"), 3050);
            EXPECT_EQ(a.str("error/message"), "KEYSTEAD_ERROR_ACCESS_DENIED");
            EXPECT_FALSE(a.has("result"));
        }
        KsJson unknown(ks_call(c, "u", "no_such_method"));
        EXPECT_EQ(unknown.num("error/code"), 2455);
    }
    // Nothing was relayed, no reboot was started.
    EXPECT_EQ(k.count_calls("scrollery", "subscribe"), 0);
    EXPECT_EQ(k.count_calls("supervisor", "reboot"), 0);
    EXPECT_EQ(k.count_calls("core", "list"), 0);
}

TEST_F(KsWeb, GateAdmitsTheCookieAndUnixPeers) {
    GwClient w;
    ASSERT_TRUE(k.ws(&w, k.hash));
    KsJson v(ks_call(w, "1", "version"));
    EXPECT_EQ(v.num("result/number"), 3079);
    KsJson api(ks_call(w, "2", "api"));
    EXPECT_TRUE(api.has("result"));

    GwClient u;
    ASSERT_TRUE(k.unix_client(&u));
    KsJson uv(ks_call(u, "3", "version"));
    EXPECT_EQ(uv.str("result/date"), "23.02.2025");
    KsJson us(ks_call(u, "4", "subscribe", "{\"event\":\"builder\"}"));
    EXPECT_EQ(us.text("result"), "{\"events\":[\"builder\"]}");
    KsJson unknown(ks_call(u, "5", "nothing_here"));
    EXPECT_EQ(unknown.num("error/code"), 2455);
}

// A script in a legacy code page, or a file cut inside a sequence, is answered as valid UTF-8 with
// U+FFFD for every byte that begins no valid sequence, by each method that reads a file; the
// WebSocket session goes on.
TEST_F(KsWeb, FileContentsReachTheBrowserAsValidUtf8) {
    // Latin-1 "café", CP1251 "Привет", a valid "ü", and a "€" cut after two of its three bytes.
    const std::string bytes = "caf\xE9 \xCF\xF0\xE8\xE2\xE5\xF2 \xC3\xBC end\xE2\x82";
    const std::string r = "\xEF\xBF\xBD";
    const std::string shown = "caf" + r + " " + r + r + r + r + r + r + " \xC3\xBC end" + r + r;
    const std::string data = k.t.base + "/data";
    for (const std::string &f : {data + "/scripts/a.js", data + "/builder/build.json",
                                 k.ks_path("templates/builds/t.json"), k.ks_path("templates/scripts/t.js")}) {
        std::filesystem::create_directories(std::filesystem::path(f).parent_path());
        ASSERT_TRUE(gw_write(f, bytes));
    }
    GwClient w;
    ASSERT_TRUE(k.ws(&w, k.hash));
    const std::pair<const char *, const char *> calls[] = {
        {"read_script", "{\"file\":\"a.js\"}"},
        {"read_build", ""},
        {"read_build_template", "\"t.json\""},
        {"read_script_template", "\"t.js\""},
    };
    for (const auto &[method, params] : calls) {
        SCOPED_TRACE(method);
        std::string frame = ks_call(w, method, method, params);
        EXPECT_TRUE(valid_utf8(frame)) << frame;
        EXPECT_EQ(KsJson(frame).str("result"), shown);
    }
    EXPECT_EQ(KsJson(ks_call(w, "v", "version")).num("result/number"), 3079);
}

// A logged-in browser's WebSocket that breaks the protocol gets the close code, then the close;
// the service carries on.
TEST_F(KsWeb, WebSocketInputThatFailsIsAnsweredWithItsCloseCode) {
    const struct {
        const char *name;
        std::string bytes;
        int code;
    } cases[] = {
        {"RSV1 on a call", ws_frame(1, gw_request("r", "version"), true, true, 0x01020304u, 4), 1002},
        {"a call that is not UTF-8", ws_frame(1, gw_request("u", "version", "\"\xC3\x28\"")), 1007},
        {"a first fragment that cannot begin UTF-8", ws_frame(1, "{\"id\":\"\xED\xA0", false), 1007},
        {"a reserved opcode", ws_frame(3, "x"), 1002},
        {"close code 1005", ws_frame(8, code2(1005)), 1002},
        {"a frame above the input limit", ws_frame_head(1, 17u << 20), 1009},
        {"close code 1000 is echoed", ws_frame(8, code2(1000)), 1000},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        GwClient c;
        ASSERT_TRUE(k.ws(&c, k.hash));
        ASSERT_TRUE(c.peer.write(tc.bytes));
        EXPECT_EQ(next_close_code(c, 5000), tc.code);
        EXPECT_TRUE(c.peer.wait_closed(5000));
    }
    GwClient w;
    ASSERT_TRUE(k.ws(&w, k.hash));
    EXPECT_EQ(KsJson(ks_call(w, "v", "version")).num("result/number"), 3079);
}

// A logged-in browser's message that the service refuses ends the reading of its WebSocket: what
// the browser sends 10 ms later is neither parsed nor answered, and the refused frame is not read
// again. The maintenance pass, which closes the connection, comes once a second here, so that the
// later frames arrive before it. P is a call with bytes 0, 4, 8 ... XORed with 0x26: it begins with
// "]" and is no JSON, but masked with the key 26 00 00 00 its bytes on the wire are the call.
TEST(KsWebRefused, RefusedMessageEndsTheReading) {
    KsTree k;
    KsOptions o;
    o.extra_config = "poll_interval=1000\n";
    k.prepare(o);
    ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
    std::string p_text = gw_request("7", "api");
    for (size_t i = 0; i < p_text.size(); i += 4) p_text[i] = (char)(p_text[i] ^ 0x26);
    const struct {
        const char *name;
        std::string refused, after;
    } cases[] = {
        {"P masked into the call, then a ping", ws_frame(1, p_text, true, true, 0x26000000u), ws_frame(9, "p")},
        // Its wire byte, "{" masked with 0x80, is no UTF-8.
        {"\"{\", then \"hi\"", ws_frame(1, "{", true, true, 0x80000000u), ws_frame(1, "hi")},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        GwClient c;
        ASSERT_TRUE(k.ws(&c, k.hash));
        ASSERT_TRUE(c.peer.write(tc.refused));
        usleep(10000);
        ASSERT_TRUE(c.peer.write(tc.after));
        EXPECT_TRUE(c.peer.wait_closed(5000)) << "the connection ends";
        // At most a close frame came: no answer, no pong, and no close for a fault of the
        // protocol (1002) or of UTF-8 (1007), which the browser did not commit.
        WsFrame f;
        while (ws_decode_frame(&c.peer.buf, &f) == 1) {
            EXPECT_EQ(f.opcode, 8) << testing::PrintToString(f.raw);
            int code = f.payload.size() >= 2 ? ((unsigned char)f.payload[0] << 8 | (unsigned char)f.payload[1]) : 0;
            EXPECT_NE(code, 1002);
            EXPECT_NE(code, 1007);
        }
    }
    GwClient w;
    ASSERT_TRUE(k.ws(&w, k.hash));
    EXPECT_EQ(KsJson(ks_call(w, "v", "version")).num("result/number"), 3079);
}

// Without the cookie a peer is held to 64 KiB of input: a WebSocket message announced above it
// gets 1009 and the close before any of it is sent, and so do fragments that pass it together;
// an HTTP request that announces a larger body gets 413 and the close. What a peer without the
// cookie may send still fits, and with the cookie the service takes messages and bodies of
// several MiB as before.
TEST_F(KsWeb, PeersWithoutTheCookieAreHeldToASmallInputLimit) {
    for (const std::string &cookie : {std::string(""), std::string(40, 'f')}) {
        SCOPED_TRACE("cookie \"" + cookie + "\"");
        [&] {
            GwClient big;
            ASSERT_TRUE(k.ws(&big, cookie));
            ASSERT_TRUE(big.peer.write(ws_frame_head(1, 1u << 20)));
            EXPECT_EQ(next_close_code(big, 5000), 1009);
            EXPECT_TRUE(big.peer.wait_closed(5000));

            GwClient parts;
            ASSERT_TRUE(k.ws(&parts, cookie));
            const std::string part(40 * 1024, 'a');
            ASSERT_TRUE(parts.peer.write(ws_frame(1, part, false) + ws_frame(0, part, false)));
            EXPECT_EQ(next_close_code(parts, 5000), 1009);
            EXPECT_TRUE(parts.peer.wait_closed(5000));

            GwClient fits;
            ASSERT_TRUE(k.ws(&fits, cookie));
            std::string call = gw_request("f", "version", "{\"pad\":\"" + std::string(60000, 'p') + "\"}");
            EXPECT_EQ(KsJson(fits.call("f", call)).num("error/code"), 3050);

            HttpClient post;
            ASSERT_TRUE(post.connect(k.port));
            std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n";
            if (!cookie.empty()) head += "Cookie: passhash=" + cookie + "\r\n";
            HttpReply r = post.exchange(head + "\r\n", 5000);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.status, 413);
            EXPECT_TRUE(post.wait_closed(5000));
        }();
    }
    // With the cookie: a body of 1 MiB, on a connection that showed nothing before; a message
    // of several MiB.
    HttpReply r = k.post("/app.js", std::string(1u << 20, 'x'), k.hash);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "APP JS");
    GwClient w;
    ASSERT_TRUE(k.ws(&w, k.hash));
    const std::string build(3u << 20, 'b');
    EXPECT_EQ(KsJson(w.call("s", gw_request("s", "save_build", "\"" + build + "\""), 30000)).text("result"), "true");
    EXPECT_EQ(KsJson(w.call("r", gw_request("r", "read_build"), 30000)).str("result"), build);
    EXPECT_TRUE(k.t.alive(k.ks));
}

namespace {

// The service with a 4 KB login page, a short "inactivity_timeout", and the core's log, whose
// "delete connection" lines tell when the service has closed a connection; its clients have a
// 4 KiB receive buffer and read only once the service has closed, so that most of what they are
// sent still waits in the service's socket when the close comes.
class KsWebCloses : public ::testing::Test {
  protected:
    KsTree k;
    const std::string page = std::string(4096, 'L');
    void SetUp() override {
        KsOptions o;
        o.extra_config = "log_ns=1\ninactivity_timeout=1500\n";
        k.prepare(o);
        gw_write(k.ks_path("html/login/index.html"), page);
        ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
    }
    int closes() const { return k.count_log("delete connection"); }
};

}  // namespace

// Every close the service decides on a browser's WebSocket carries its close frame, behind every
// answer given before it, then the orderly end, also when the browser sends a ping half a second
// after the close (read and dropped, not answered with a reset that would throw away what the
// browser has not read yet): 1008 for a text that carries no call (empty, or no JSON), 1003 for
// a binary message that is no JSON, 1002 for a reserved bit, 1001 when the connection stays idle. The 30 calls read a
// build of 1000 bytes, so that their answers are far more than the browser's socket takes.
TEST_F(KsWebCloses, WebSocketClosesReachABrowserThatReadsOnlyAfterwards) {
    const std::string build(1000, 'b');
    {
        GwClient s;
        ASSERT_TRUE(k.ws(&s, k.hash));
        ASSERT_EQ(KsJson(s.call("s", gw_request("s", "save_build", "\"" + build + "\""))).text("result"), "true");
    }
    std::string calls;
    for (int i = 1; i <= 30; i++) calls += ws_frame(1, gw_request(std::to_string(i), "read_build"));
    const struct {
        const char *name;
        bool cookie;
        std::string bytes;  // sent at once
        int answers;        // the answers before the close frame
        int code;           // of the close frame
    } cases[] = {
        {"an empty text without the cookie", false, ws_frame(1, ""), 0, 1008},
        {"an empty text", true, ws_frame(1, ""), 0, 1008},
        {"a text that is no JSON", true, ws_frame(1, "{not json"), 0, 1008},
        {"a binary message that is no JSON", true, ws_frame(2, std::string("\x01\x02junk", 6)), 0, 1003},
        {"a reserved bit behind 30 calls", true, calls + ws_frame(1, "x", true, true, 0x01020304u, 4), 30, 1002},
        {"nothing, until the time-out", true, "", 0, 1001},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        [&] {
            GwClient c;
            ASSERT_TRUE(k.ws(&c, tc.cookie ? k.hash : "", 4096));
            int before = closes();
            ASSERT_TRUE(c.peer.write(tc.bytes));
            ASSERT_TRUE(gw_wait_for([&] { return closes() > before; }, 10000)) << "the service closes";
            usleep(500 * 1000);
            (void)c.peer.write(ws_frame(9, "late"));
            int end = -1;
            std::string got = c.peer.buf + raw_read_to_end(c.peer.fd.fd, 10000, &end);
            int answers = 0;
            WsFrame f;
            while (ws_decode_frame(&got, &f) == 1 && f.opcode == 1) {
                KsJson a(f.payload);
                if (a.str("id") != std::to_string(answers + 1) || a.str("result") != build) break;
                answers++;
            }
            EXPECT_EQ(answers, tc.answers) << "answers in order before the close frame";
            bool is_close = f.opcode == 8 && f.payload.size() == 2;
            EXPECT_EQ(is_close ? ((unsigned char)f.payload[0] << 8 | (unsigned char)f.payload[1]) : -1, tc.code)
                << "the close frame's code";
            EXPECT_EQ(got.size(), 0u) << "nothing after the close frame";
            EXPECT_EQ(end, 0) << "the orderly end, not a reset (" << strerror(end > 0 ? end : 0) << ")";
        }();
    }
    GwClient w;
    ASSERT_TRUE(k.ws(&w, k.hash));
    EXPECT_EQ(KsJson(ks_call(w, "v", "version")).num("result/number"), 3079);
}

// A browser without the cookie that pipelines three GETs of the 4 KB login page and an oversized
// request, then sends 2000 bytes more after the close, gets the three pages, the 413 (431 for a
// header block) and the orderly end.
TEST_F(KsWebCloses, AnswersThatCloseReachABrowserThatReadsOnlyAfterwards) {
    const struct {
        const char *name;
        std::string oversized;
        int status;
    } cases[] = {
        {"a body above the input limit", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1048576\r\n\r\n", 413},
        {"a header block above it", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'y'), 431},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        [&] {
            RawFd fd(k.tcp_fd(4096));
            ASSERT_TRUE(fd);
            int before = closes();
            ASSERT_TRUE(raw_write_all(fd.fd, http_get("/") + http_get("/a") + http_get("/b") + tc.oversized));
            ASSERT_TRUE(gw_wait_for([&] { return closes() > before; }, 10000)) << "the service closes";
            (void)raw_write_all(fd.fd, std::string(2000, 'z'));
            EXPECT_EQ(http_replies_to_end(fd.fd, 10000),
                      "200 200 200 " + std::to_string(tc.status) + "; then the orderly end");
        }();
    }
}
