// The whole gateway in a temporary tree: the three service programs (keystead, bellhop, connect)
// as processes side by side, the siblings that do not run here played by the test (FakeNet: BNRY
// on unix sockets), the cloud server played by the test (FakeNet: WebSocket on a port of
// 127.0.0.1) and the Bot API by the fake HTTPS server (fake_botapi.h). The programs run with the
// tree's root as working directory, so they share the unix sockets and "time_correction.dat".
//
// Links: keystead dials supervisor, scrollery, builder, script, fieldmux and core; connect dials
// core, exec, scrollery, keystead, scheduler and bellhop, and the cloud server; bellhop dials
// nothing. Shared by the system test and the soak driver.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_botapi.h"
#include "fake_rpc.h"
#include "gwjson.h"
#include "gwtree.h"
#include "rawsock.h"
#include "tls_peer.h"
#include "ws_client.h"

#include "../keystead/test_keystead.h"

#ifndef BACKEND_BINARY_DIR
#define BACKEND_BINARY_DIR "."
#endif

static const std::vector<std::string> sys_programs = {"bellhop", "keystead", "connect"};
static const std::vector<std::string> sys_ks_roles = {"supervisor", "scrollery", "builder",
                                                      "script",     "fieldmux",  "core"};
static const std::vector<std::string> sys_cn_roles = {"core", "exec", "scrollery", "keystead", "scheduler", "bellhop"};
static const std::vector<std::string> sys_fake_roles = {"supervisor", "scrollery", "builder", "script",
                                                        "fieldmux",   "core",      "exec",    "scheduler"};
static const std::string sys_bot_token = "123456:SYSTEMTESTtoken";

inline bool sys_has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

struct SysTree {
    GwTree t;
    FakeNet net;
    BhFake api;
    std::map<std::string, FakeEndpoint *> fakes;
    FakeEndpoint *cloud = nullptr;
    std::map<std::string, GwProc *> procs;
    uint16_t ks_port = 0;
    std::string mac = "0A:1B:2C:3D:4E:5F";
    std::string hash;                // keystead's credential, SHA-1 of "<mac>:<password>"
    int ks_link_timeout = 1500;      // keystead's links to its siblings, ms
    int cn_keystead_timeout = 4000;  // connect's link to keystead: outlasts keystead's own
    int cn_link_timeout = 1500;      // connect's other links

    std::string sock(const std::string &role) const {
        return t.root + "/" +
            (role == "keystead"      ? std::string("kstd")
                 : role == "bellhop" ? std::string("bhop")
                                     : role) +
            ".us";
    }
    std::string log(const std::string &svc) const { return gw_logs(t.path(svc, "logs")); }
    int count_log(const std::string &svc, const std::string &needle) const { return gw_count(log(svc), needle); }
    bool wait_log(const std::string &svc, const std::string &needle, int count = 1, int ms = 15000) const {
        return gw_wait_for([&] { return count_log(svc, needle) >= count; }, ms);
    }

    static std::string link(const std::string &name, const std::string &socket, int timeout) {
        return "{\"name\":\"" + name + "\",\"unix_socket\":\"" + socket + "\",\"timeout\":" + std::to_string(timeout) +
            "}";
    }

    // The tree, the fakes (serving at once) and every program's files.
    bool prepare() {
        if (t.root.empty()) return false;
        for (const std::string &r : sys_fake_roles) {
            fakes[r] = net.add_bnry(r, sock(r));
            if (!fakes[r]) return false;
        }
        cloud = net.add_ws("cloud");
        if (!cloud) return false;
        net.run();
        if (!api.start(t.base + "/botapi")) return false;
        const std::string logs = "logger_enabled=1\nlogger_print=0\nlogger_maxsize=50000000\n";

        t.add_service("keystead", ks_binary);
        ks_port = raw_free_port();
        hash = ks_sha1_hex(mac + ":opensesame");
        std::string links = "[";
        for (const std::string &r : sys_ks_roles)
            links += (links.size() > 1 ? "," : "") + link(r, r + ".us", ks_link_timeout);
        gw_write(t.path("keystead", "services.json"), links + "]");
        gw_write(t.path("keystead", "config.cfg"),
                 "listen_tcp_port=1\ntcp_port=" + std::to_string(ks_port) + "\ngateway_mac=" + mac +
                     "\ngateway_passhash=" + hash + "\n" + logs);
        if (!test_pki_install(t.base + "/ssl")) return false;

        t.add_service("bellhop", BACKEND_BINARY_DIR "/bellhop");
        gw_write(t.path("bellhop", "services.json"), "[]");
        gw_write(t.path("bellhop", "config.cfg"),
                 "telegram_api_url=" + api.url() + "\ntelegram_bot_1_name=bot1\ntelegram_bot_1_token=" + sys_bot_token +
                     "\ntelegram_update_interval=500\ntelegram_send_interval=20\n" + logs);

        t.add_service("connect", BACKEND_BINARY_DIR "/connect");
        links = "[";
        for (const std::string &r : sys_cn_roles) {
            std::string s = sock(r).substr(t.root.size() + 1);
            links +=
                (links.size() > 1 ? "," : "") + link(r, s, r == "keystead" ? cn_keystead_timeout : cn_link_timeout);
        }
        gw_write(t.path("connect", "services.json"), links + "]");
        gw_write(t.path("connect", "config.cfg"),
                 "gateway_mac=0A1B2C3D4E5F\nserver_connect_ws=1\nserver_host=127.0.0.1\nserver_ssl_enabled=0\n"
                 "server_port_ws=" +
                     std::to_string(cloud->port) +
                     "\nserver_timeout=1000\nserver_load_data=0\n"
                     "server_forward_port=" +
                     std::to_string(raw_free_port()) + "\n" + logs);
        return true;
    }

    // Starts one program and waits until it logged its start, its unix socket is there and its
    // links are up (keystead: its six siblings; connect: every sibling and the cloud server).
    bool start(const std::string &svc) {
        std::string before = log(svc);
        auto more = [&](const std::string &needle) { return wait_log(svc, needle, gw_count(before, needle) + 1); };
        std::vector<std::string> env = {"TZ=UTC"};
        if (svc == "bellhop") env.push_back("SSL_CERT_FILE=" + test_pki().ca);
        GwProc *p = t.start(svc, env);
        if (!p) return false;
        procs[svc] = p;
        if (!more("] start")) return false;
        if (svc == "keystead")
            for (const std::string &r : sys_ks_roles)
                if (!more("service connected: " + r)) return false;
        if (svc == "connect") {
            for (const std::string &r : sys_cn_roles)
                if (!more("service connected: " + r)) return false;
            if (!more("server connected")) return false;
        }
        return gw_wait_for([&] { return gw_exists(sock(svc == "connect" ? "connect" : svc)); }, 10000);
    }
    bool start_all() {
        for (const std::string &s : sys_programs)
            if (!start(s)) return false;
        return true;
    }
    // SIGTERM to every program still running; true when each ended by itself with status 0.
    bool stop_all() {
        bool ok = true;
        for (auto &kv : procs) {
            if (!t.alive(kv.second)) continue;
            if (!t.stop(kv.second, SIGTERM, 10000) || GwTree::exit_code(kv.second) != 0) ok = false;
        }
        return ok;
    }

    // A request of the cloud server to connect; the answer text ("" on time-out).
    std::string cloud_call(const std::string &id, const std::string &method, const std::string &params = "",
                           int timeout_ms = 10000) {
        return net.call(cloud, id, gw_request(id, method, params), timeout_ms);
    }
    // A WebSocket RPC client on keystead's TCP port with the login cookie.
    bool web(GwClient *c) const {
        c->ws = true;
        int f = raw_tcp_connect(ks_port);
        if (f < 0) return false;
        c->peer.fd.reset(f);
        c->peer.buf.clear();
        c->peer.eof = false;
        WsHead h;
        if (!ws_client_handshake(&c->peer, "/", ws_sample_key, {"Cookie: passhash=" + hash}, &h, 5000)) return false;
        return h.status == 101;
    }
    // A BNRY client of a program's unix socket: a sibling as the programs see it.
    bool sibling(GwClient *c, const std::string &svc) const { return c->connect_unix(sock(svc), 5000); }
    void set_silent(const std::string &role, const std::string &method, bool on) {
        net.with([&] {
            if (on) fakes[role]->silent.insert(method);
            else fakes[role]->silent.erase(method);
        });
    }
};
