// A temporary gateway tree running the setup service as a process beside six fake siblings
// (supervisor, scrollery, builder, script, fieldmux, core), with plain-socket clients: HTTP and
// WebSocket on the service's TCP port, BNRY on the unix sockets. Shared by the setup service's
// system tests.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gwjson.h"
#include "gwtree.h"
#include "http_client.h"
#include "json.h"
#include "rawsock.h"
#include "tls_peer.h"
#include "ws_client.h"

#include "../../src/backend/keystead/keystead.h"

#ifndef BACKEND_BINARY_DIR
#define BACKEND_BINARY_DIR "."
#endif

static const std::string ks_binary = BACKEND_BINARY_DIR "/keystead";
static const std::string ks_fake_binary = BACKEND_BINARY_DIR "/tests/fixture_fake_sibling";
static const std::vector<std::string> ks_roles = {"supervisor", "scrollery", "builder", "script", "fieldmux", "core"};

// Lower-case hex digits of n bytes.
inline std::string ks_hex(const unsigned char *p, size_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += hex[p[i] >> 4];
        out += hex[p[i] & 15];
    }
    return out;
}

// SHA-1 hex of text, computed with OpenSSL (independent of the service's own hash code).
inline std::string ks_sha1_hex(const std::string &text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
    return ks_hex(md, n);
}

// HMAC-SHA256 with OpenSSL (independent of the service's own code).
inline std::string ks_hmac256(const std::string &key, const std::string &msg, unsigned char *raw = nullptr) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), (int)key.size(), (const unsigned char *)msg.data(), msg.size(), md, &n);
    if (raw) memcpy(raw, md, 32);
    return ks_hex(md, n);
}

// The decimal passkey: the first 8 digest bytes of HMAC(password, salt), big-endian.
inline std::string ks_passkey(const std::string &password) {
    unsigned char md[32];
    ks_hmac256(password, BURROWLINK_SALT, md);
    unsigned long long v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | md[i];
    return std::to_string(v);
}

using KsJson = GwJson;

// Lines of text.
inline std::vector<std::string> ks_lines(const std::string &text) { return gw_lines(text); }

// Value of a key line of a configuration text; found tells whether the key line (not a
// commented one) is there.
inline std::string ks_conf_value(const std::string &text, const std::string &key, bool *found = nullptr) {
    if (found) *found = false;
    for (const std::string &l : ks_lines(text)) {
        if (l.rfind(key + "=", 0) == 0) {
            if (found) *found = true;
            return l.substr(key.size() + 1);
        }
    }
    return "";
}

struct KsOptions {
    std::vector<std::string> roles = ks_roles;  // siblings listed in "services.json" and started
    int link_timeout = 2000;                    // "timeout" of every link, ms
    bool listen = true;                         // "listen_tcp_port=1" in "config.cfg"
    bool api_log = true;                        // "log_api" of the service
    std::string extra_config;                   // more lines of "config.cfg"
    bool tls = false;                           // "ssl_enabled=1": HTTP and WebSocket clients
                                                // talk TLS through `openssl s_client`
    bool make_certificate = false;              // leave "../../ssl" empty, so that the service
                                                // makes its self-signed pair (slow under an
                                                // emulator); else a test pair is put there
};

struct KsTree {
    GwTree t;
    uint16_t port = 0;
    std::string mac = "0A:1B:2C:3D:4E:5F";
    std::string password = "opensesame";
    std::string hash;  // the credential: SHA-1 hex of "<mac>:<password>"
    GwProc *ks = nullptr;
    std::map<std::string, GwProc *> fakes;
    KsOptions opt;
    mutable std::vector<std::unique_ptr<OsslProc>> bridges;  // the s_client of each TLS socket

    std::string ks_dir() const { return t.dir("keystead"); }
    std::string ks_path(const std::string &f) const { return t.path("keystead", f); }

    // Builds the tree: the service, its siblings, "services.json", "config.cfg" and a small
    // "html" tree.
    void prepare(const KsOptions &o = KsOptions()) {
        opt = o;
        port = raw_free_port();
        hash = ks_sha1_hex(mac + ":" + password);
        t.add_service("keystead", ks_binary);
        for (const std::string &r : opt.roles) {
            t.add_service(r, ks_fake_binary);
            gw_write(t.path(r, "config.cfg"), "logger_enabled=1\nlogger_print=0\nlog_rpc=1\nlog_bnry=1\n");
        }
        std::string links = "[";
        for (const std::string &r : opt.roles) {
            if (links.size() > 1) links += ",";
            links += "{\"name\":\"" + r + "\",\"unix_socket\":\"" + r +
                ".us\",\"timeout\":" + std::to_string(opt.link_timeout) + "}";
        }
        links += "]";
        gw_write(ks_path("services.json"), links);
        std::string conf = std::string("listen_tcp_port=") + (opt.listen ? "1" : "0") + "\n" +
            "tcp_port=" + std::to_string(port) + "\n" + "gateway_mac=" + mac + "\n" + "gateway_passhash=" + hash +
            "\n" + "logger_enabled=1\nlogger_print=0\nlogger_maxsize=50000000\n" +
            "log_api=" + (opt.api_log ? "1" : "0") + "\n" + (opt.tls ? "ssl_enabled=1\n" : "") + opt.extra_config;
        gw_write(ks_path("config.cfg"), conf);
        if (!opt.make_certificate) {
            EXPECT_TRUE(test_pki_install(t.base + "/ssl")) << test_pki().error;
        }
        for (const char *d : {"html", "html/login", "html/services", "html/img"}) mkdir(ks_path(d).c_str(), 0750);
        gw_write(ks_path("html/login/index.html"), "LOGIN PAGE");
        gw_write(ks_path("html/services/index.html"), "SERVICES INDEX");
        gw_write(ks_path("html/services/fallback.js"), "FALLBACK JS");
        gw_write(ks_path("html/app.js"), "APP JS");
        gw_write(ks_path("html/img/favicon.ico"), "ICON");
    }

    GwProc *start_fake(const std::string &role) {
        gw_write(t.path(role, "calls.txt"), "");
        GwProc *p = t.start(role);
        fakes[role] = p;
        if (p) gw_wait_for([&] { return gw_exists(t.root + "/" + role + ".us"); }, 10000);
        return p;
    }

    // Starts the siblings, then the service; waits until its links are up and its port answers.
    bool start() {
        for (const std::string &r : opt.roles)
            if (!start_fake(r)) return false;
        ks = t.start("keystead");
        if (!ks) return false;
        for (const std::string &r : opt.roles)
            if (!wait_log("service connected: " + r)) return false;
        if (!gw_wait_for([&] { return gw_exists(t.root + "/kstd.us"); }, 10000)) return false;
        if (opt.listen &&
            !gw_wait_for(
                [&] {
                    int f = raw_tcp_connect(port);
                    if (f < 0) return false;
                    close(f);
                    return true;
                },
                10000))
            return false;
        // With TLS, until the first certificate check has made or found the certificate (the
        // key is made in a blink natively, in minutes under an emulator).
        if (opt.listen && opt.tls) return gw_wait_for([&] { return ossl_handshake(port, {}, nullptr); }, 240000);
        return true;
    }

    // A connected socket to the TCP port: plain (with rcvbuf, its receive buffer is set to that
    // many bytes before it connects), or the plaintext side of an `openssl s_client` with TLS (no
    // certificate check). -1 on failure.
    int tcp_fd(int rcvbuf = 0) const {
        if (!opt.tls) return raw_tcp_connect(port, nullptr, rcvbuf);
        auto p = std::make_unique<OsslProc>();
        if (!ossl_client(p.get(), port)) return -1;
        int f = p->fd.release();
        bridges.push_back(std::move(p));
        return f;
    }

    // Stops a sibling and waits until the service noticed.
    bool stop_fake(const std::string &role) {
        int before = count_log("service disconnected: " + role);
        if (!t.stop(fakes[role], SIGTERM, 10000)) return false;
        return gw_wait_for([&] { return count_log("service disconnected: " + role) > before; }, 10000);
    }

    // Starts a sibling again and waits until the service's link is back.
    bool restart_fake(const std::string &role) {
        int before = count_log("service connected: " + role);
        if (!start_fake(role)) return false;
        return gw_wait_for([&] { return count_log("service connected: " + role) > before; }, 10000);
    }

    // Every log file of a service, oldest first.
    std::string log(const std::string &svc = "keystead") const { return gw_logs(t.path(svc, "logs")); }
    int count_log(const std::string &needle) const { return gw_count(log(), needle); }
    bool wait_log(const std::string &needle, int ms = 10000) const {
        return gw_wait_for([&] { return log().find(needle) != std::string::npos; }, ms);
    }

    std::string calls(const std::string &role) const { return gw_read(t.path(role, "calls.txt")); }
    int count_calls(const std::string &role, const std::string &needle) const { return gw_count(calls(role), needle); }
    bool wait_calls(const std::string &role, const std::string &needle, int count = 1, int ms = 10000) const {
        return gw_wait_for([&] { return count_calls(role, needle) >= count; }, ms);
    }

    // A WebSocket RPC client on the TCP port, sending the cookie "passhash" when given.
    bool ws(GwClient *c, const std::string &cookie, int rcvbuf = 0) const {
        c->ws = true;
        int f = tcp_fd(rcvbuf);
        if (f < 0) return false;
        c->peer.fd.reset(f);
        c->peer.buf.clear();
        c->peer.eof = false;
        std::vector<std::string> extra;
        if (!cookie.empty()) extra.push_back("Cookie: passhash=" + cookie);
        WsHead h;
        if (!ws_client_handshake(&c->peer, "/", ws_sample_key, extra, &h, 5000)) return false;
        return h.status == 101;
    }
    // A BNRY RPC client on the service's unix socket (or a sibling's).
    bool unix_client(GwClient *c, const std::string &socket = "kstd.us") const {
        return c->connect_unix(t.root + "/" + socket, 5000);
    }

    // One HTTP exchange on a fresh connection.
    HttpReply http(const std::string &request) const {
        HttpClient c;
        c.fd.reset(tcp_fd());
        if (!c.fd) return HttpReply();
        return c.exchange(request, 5000);
    }
    HttpReply get(const std::string &target, const std::string &cookie = "") const {
        std::vector<std::string> extra;
        if (!cookie.empty()) extra.push_back("Cookie: passhash=" + cookie);
        return http(http_get(target, extra));
    }
    HttpReply post(const std::string &target, const std::string &body, const std::string &cookie = "") const {
        std::string r = "POST " + target +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n";
        if (!cookie.empty()) r += "Cookie: passhash=" + cookie + "\r\n";
        return http(r + "\r\n" + body);
    }
};

// Calls method on c and returns the parsed answer text.
inline std::string ks_call(GwClient &c, const std::string &id, const std::string &method,
                           const std::string &params = "", int timeout_ms = 10000) {
    return c.call(id, gw_request(id, method, params), timeout_ms);
}
