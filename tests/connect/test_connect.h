// A temporary gateway tree running the cloud connection service as a process, with its five
// siblings (core, exec, scrollery, keystead, scheduler) and the cloud server played by the test
// (FakeNet: BNRY on unix sockets, WebSocket on TCP ports of 127.0.0.1), and plain-socket clients
// of the service's unix socket. Shared by the service's system tests.
//
// The service runs in "<root>/services/connect", so the data directory it makes by default
// ("../../data") lies inside the tree; its working directory is the root, where the unix
// sockets and "time_correction.dat" live.
#pragma once

#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fake_rpc.h"
#include "gwjson.h"
#include "gwtree.h"
#include "rawsock.h"
#include "timens.h"

#ifndef BACKEND_BINARY_DIR
#define BACKEND_BINARY_DIR "."
#endif

static const std::string cn_binary = BACKEND_BINARY_DIR "/connect";
static const std::vector<std::string> cn_roles = {"core", "exec", "scrollery", "keystead", "scheduler"};

using CnJson = GwJson;

struct CnOptions {
    std::string binary = cn_binary;             // the program run as the service
    std::vector<std::string> roles = cn_roles;  // siblings listed in "services.json"
    std::vector<std::string> ws_roles;          // of those, linked over WebSocket (else BNRY)
    std::vector<std::string> disabled;          // listed with "enabled":0
    int link_timeout = 2000;                    // "timeout" of every sibling link, ms
    bool server = true;                         // the cloud server and "server_connect_ws=1"
    int server_timeout = 1500;                  // "server_timeout", ms
    SSL_CTX *server_tls = nullptr;              // the server speaks TLS with this (owned by the test)
    std::string extra_config;                   // more lines of "config.cfg"
    std::vector<std::string> env = {"TZ=UTC"};  // environment of the service
};

// Held by a test that runs the service with its default tunnel port (11300): such tests of
// parallel test processes take turns.
struct DefaultForwardPort {
    int fd = open("/tmp/connect-test-forward-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    DefaultForwardPort() {
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~DefaultForwardPort() {
        if (fd >= 0) close(fd);
    }
};

// From its making on, the processes this test starts run in a time namespace whose monotonic
// clocks read about reads_s seconds, as on a machine booted a moment ago, whatever this one's
// uptime.
// why tells what kept it from being set up (the test then skips).
struct CnFreshBoot {
    std::string why;
    explicit CnFreshBoot(int64_t reads_s = 2) : why(timens_fresh_boot(reads_s)) {}
};

struct CnTree {
    GwTree t;
    FakeNet net;
    std::map<std::string, FakeEndpoint *> fakes;
    FakeEndpoint *cloud = nullptr;
    GwProc *cn = nullptr;
    CnOptions opt;
    std::string mac = "0A1B2C3D4E5F";

    static constexpr const char *svc = "services/connect";
    std::string dir() const { return t.dir(svc); }
    std::string path(const std::string &f) const { return t.path(svc, f); }
    std::string sock(const std::string &role) const {
        return t.root + "/" + (role == "keystead" ? std::string("kstd") : role) + ".us";
    }

    // Builds the tree: the service, its "services.json" and "config.cfg", the fake siblings and
    // the fake cloud server (listening, not yet serving: run() starts them).
    void prepare(const CnOptions &o = CnOptions()) {
        opt = o;
        mkdir((t.root + "/services").c_str(), 0750);
        t.add_service(svc, opt.binary);
        std::string links = "[";
        for (const std::string &r : opt.roles) {
            bool ws = std::find(opt.ws_roles.begin(), opt.ws_roles.end(), r) != opt.ws_roles.end();
            bool off = std::find(opt.disabled.begin(), opt.disabled.end(), r) != opt.disabled.end();
            FakeEndpoint *ep = ws ? net.add_ws(r) : net.add_bnry(r, sock(r));
            fakes[r] = ep;
            if (links.size() > 1) links += ",";
            links += "{\"name\":\"" + r + "\",";
            if (ws) links += "\"host\":\"127.0.0.1\",\"port\":" + std::to_string(ep ? ep->port : 0);
            else links += "\"unix_socket\":\"" + sock(r).substr(t.root.size() + 1) + "\"";
            links += ",\"timeout\":" + std::to_string(opt.link_timeout);
            if (off) links += ",\"enabled\":0";
            links += "}";
        }
        links += "]";
        gw_write(path("services.json"), links);
        // The first line of a key counts: the test's own lines go first.
        // The tunnel listens on a free port, unless the test runs the default one (see DefaultForwardPort).
        std::string conf = opt.extra_config + "gateway_mac=" + mac + "\n" +
            "server_forward_port=" + std::to_string(raw_free_port()) + "\n" +
            "logger_enabled=1\nlogger_print=0\nlogger_maxsize=50000000\nlog_ws=1\n";
        if (opt.server) {
            cloud = net.add_ws("cloud", 0, opt.server_tls);
            conf += "server_connect_ws=1\nserver_host=127.0.0.1\n";
            conf += std::string("server_ssl_enabled=") + (opt.server_tls ? "1" : "0") + "\n";
            conf += "server_port_ws=" + std::to_string(cloud ? cloud->port : 0) + "\n";
            conf += "server_timeout=" + std::to_string(opt.server_timeout) + "\n";
        }
        gw_write(path("config.cfg"), conf);
        net.run();
    }

    // Starts the service and waits until its links are up (the server's too, when it is on) and
    // its unix socket answers.
    bool start() {
        std::string before = log();
        cn = t.start(svc, opt.env);
        if (!cn) return false;
        auto wait_more = [&](const std::string &needle) {
            return wait_log(needle, 10000, gw_count(before, needle) + 1);
        };
        for (const std::string &r : opt.roles) {
            if (std::find(opt.disabled.begin(), opt.disabled.end(), r) != opt.disabled.end()) continue;
            if (!wait_more("service connected: " + r)) return false;
        }
        if (opt.server && !wait_more("server connected")) return false;
        return wait_more("] start") && gw_wait_for([&] { return gw_exists(t.root + "/connect.us"); }, 10000);
    }

    // Every log file of the service, oldest first.
    std::string log() const { return gw_logs(path("logs")); }
    int count_log(const std::string &needle) const { return gw_count(log(), needle); }
    bool wait_log(const std::string &needle, int ms = 10000, int count = 1) const {
        return gw_wait_for([&] { return count_log(needle) >= count; }, ms);
    }

    // A sibling goes away (listener and connections) and waits until the service noticed.
    bool stop_fake(const std::string &role) {
        int before = count_log("service disconnected: " + role);
        net.shut(fakes[role]);
        return wait_log("service disconnected: " + role, 10000, before + 1);
    }
    bool restart_fake(const std::string &role) {
        int before = count_log("service connected: " + role);
        if (!net.reopen(fakes[role])) return false;
        return wait_log("service connected: " + role, 10000, before + 1);
    }

    // A BNRY client of the service's unix socket.
    bool client(GwClient *c) const { return c->connect_unix(t.root + "/connect.us", 5000); }

    // A request from the cloud server; the answer text ("" on time-out).
    std::string scall(const std::string &id, const std::string &method, const std::string &params = "",
                      int timeout_ms = 10000) {
        return net.call(cloud, id, gw_request(id, method, params), timeout_ms);
    }
    // The next messages the server received that carry "method" (notifications), from index from.
    std::vector<std::string> server_notes(size_t from = 0) {
        return net.with([&] {
            std::vector<std::string> out;
            for (size_t i = from; i < cloud->messages.size(); i++)
                if (cloud->messages[i].find("\"method\"") != std::string::npos) out.push_back(cloud->messages[i]);
            return out;
        });
    }
    size_t server_message_count() {
        return net.with([&] { return cloud->messages.size(); });
    }
    // Waits until the server received at least n notifications from index from.
    bool wait_server_notes(size_t n, size_t from = 0, int ms = 10000) {
        return gw_wait_for([&] { return server_notes(from).size() >= n; }, ms);
    }
    // Requests the fake sibling received for method.
    int count_calls(const std::string &role, const std::string &method) {
        return net.with([&] { return fakes[role]->count(method); });
    }
    bool wait_calls(const std::string &role, const std::string &method, int n = 1, int ms = 10000) {
        return net.wait([&] { return fakes[role]->count(method) >= n; }, ms);
    }
    FakeCall last_call(const std::string &role, const std::string &method) {
        return net.with([&] {
            const FakeCall *c = fakes[role]->last(method);
            return c ? *c : FakeCall();
        });
    }
};

// Calls method on c and returns the answer text.
inline std::string cn_call(GwClient &c, const std::string &id, const std::string &method,
                           const std::string &params = "", int timeout_ms = 10000) {
    return c.call(id, gw_request(id, method, params), timeout_ms);
}
