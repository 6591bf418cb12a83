// The fake Bot API of the messenger channel's tests, as a process: fake_botapi.py beside this
// header (HTTPS with the test CA's certificate on 127.0.0.1, every call recorded in a file of its
// directory, getUpdates answers and sendMessage faults queued as files).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "gwjson.h"
#include "gwtree.h"
#include "tls_peer.h"

extern char **environ;

// One recorded Bot API call.
struct BhCall {
    int64_t t = 0;      // ms of the fake's monotonic clock when it was read
    int64_t start = 0;  // when it began as far as the fake sees (its connection's accept or its line)
    std::string path;
    std::string body;
    std::string type;  // Content-Type
    bool is(const char *method) const {
        std::string tail = std::string("/") + method;
        return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    }
};

// The fake Bot API process and its files.
struct BhFake {
    std::string dir;
    pid_t pid = -1;
    uint16_t port = 0;

    bool start(const std::string &directory) {
        dir = directory;
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/updates").c_str(), 0700);
        TestPki &pki = test_pki();
        if (!pki.error.empty()) return false;
        std::string script = TEST_SUPPORT_DIR "/fake_botapi.py";
        std::vector<std::string> args = {"python3", script, dir, pki.cert, pki.key};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) return false;
        bool up = gw_wait_for([&] { return gw_exists(dir + "/port"); }, 20000);
        if (up) port = (uint16_t)std::stoi(gw_read(dir + "/port"));
        return up && port != 0;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~BhFake() { stop(); }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
    // Queues one getUpdates answer (taken in name order), for any bot or for the bot of token
    // (its answers go first).
    void updates(const std::string &json, const std::string &token = "") {
        static int serial = 0;
        std::string d = dir + "/updates" + (token.empty() ? "" : "/" + token);
        mkdir(d.c_str(), 0700);
        char name[32];
        snprintf(name, sizeof name, "/%06d.json", ++serial);
        gw_write(d + "/tmp", json);
        rename((d + "/tmp").c_str(), (d + name).c_str());
    }
    void updates_ok(const std::string &result_items, const std::string &token = "") {
        updates("{\"ok\":true,\"result\":[" + result_items + "]}", token);
    }
    // Faults for the next sendMessage calls, one a line.
    void faults(const std::string &lines) { gw_write(dir + "/faults", lines); }
    std::vector<BhCall> calls() const {
        std::vector<BhCall> out;
        std::istringstream in(gw_read(dir + "/calls.jsonl"));
        std::string line;
        while (std::getline(in, line)) {
            GwJson j(line);
            if (!j.ok()) continue;
            BhCall c;
            c.t = j.num("t");
            c.start = j.num("start");
            c.path = j.str("path");
            c.body = j.str("body");
            c.type = j.str("type");
            out.push_back(c);
        }
        return out;
    }
    std::vector<BhCall> calls_of(const char *method) const {
        std::vector<BhCall> out;
        for (const BhCall &c : calls())
            if (c.is(method)) out.push_back(c);
        return out;
    }
    bool wait_calls(const char *method, size_t n, int ms = 10000) const {
        return gw_wait_for([&] { return calls_of(method).size() >= n; }, ms);
    }
};
