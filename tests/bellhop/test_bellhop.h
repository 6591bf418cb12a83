// A temporary gateway tree running the messenger channel service as a process against a fake
// Bot API (tests/support/fake_botapi.h: HTTPS with the test CA on 127.0.0.1), and plain-socket
// clients of the service's unix socket. Shared by the service's system tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bnry_client.h"
#include "fake_botapi.h"
#include "gwjson.h"
#include "gwtree.h"
#include "rawsock.h"
#include "tls_peer.h"

#ifndef BACKEND_BINARY_DIR
#define BACKEND_BINARY_DIR "."
#endif
#ifndef BACKEND_SOURCE_DIR
#define BACKEND_SOURCE_DIR "."
#endif

static const std::string bh_binary = BACKEND_BINARY_DIR "/bellhop";
static const std::string bh_token = "123456:TESTTOKENtesttoken";

struct BhTree {
    GwTree t;
    BhFake api;
    GwProc *bh = nullptr;
    std::string extra;
    static constexpr const char *svc = "bellhop";

    std::string path(const std::string &f) const { return t.path(svc, f); }
    std::string sock() const { return t.root + "/bhop.us"; }

    // The tree, the fake Bot API and "config.cfg" (the test's own lines go first: the first line
    // of a key counts).
    bool prepare(const std::string &extra_config = "", bool with_api = true) {
        extra = extra_config;
        t.add_service(svc, bh_binary);
        if (with_api && !api.start(t.base + "/api")) return false;
        std::string conf = extra_config + "telegram_api_url=" + (with_api ? api.url() : "https://127.0.0.1:1") +
            "\ntelegram_bot_1_name=bot1\ntelegram_bot_1_token=" + bh_token +
            "\ntelegram_update_interval=100\ntelegram_send_interval=20\npoll_interval=5\n"
            "logger_enabled=1\nlogger_print=0\nlogger_maxsize=50000000\nlog_http=1\n";
        return gw_write(path("config.cfg"), conf);
    }
    // The service trusts the test CA, or the file given instead.
    bool start(const std::string &trust_file = "") {
        std::string before = log();
        bh = t.start(svc, {"TZ=UTC", "SSL_CERT_FILE=" + (trust_file.empty() ? test_pki().ca : trust_file)});
        if (!bh) return false;
        return gw_wait_for([&] { return gw_count(log(), "] start") > gw_count(before, "] start"); }, 10000) &&
            gw_wait_for([&] { return gw_exists(sock()); }, 10000);
    }
    bool stop() { return bh && t.stop(bh); }
    std::string log() const { return gw_logs(path("logs")); }
    int count_log(const std::string &needle) const { return gw_count(log(), needle); }
    bool wait_log(const std::string &needle, int ms = 10000, int count = 1) const {
        return gw_wait_for([&] { return count_log(needle) >= count; }, ms);
    }
    bool client(GwClient *c) const { return c->connect_unix(sock(), 5000); }
};

// Subscribes c to event; true when answered with a result.
inline bool bh_subscribe(GwClient *c, const std::string &event, const std::string &id = "s") {
    std::string a = c->call(id, gw_request(id, "subscribe", "{\"event\":\"" + event + "\"}"));
    return a.find("\"result\"") != std::string::npos;
}

// Calls "send"; the answer text.
inline std::string bh_send(GwClient *c, const std::string &id, const std::string &params) {
    return c->call(id, gw_request(id, "send", params));
}

// The next notification of event on c ("" on time-out).
inline std::string bh_note(GwClient *c, const std::string &event, int ms = 10000) { return c->next_event(event, ms); }

inline bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// A getUpdates item: message id of chat_id (sent by from_id, default the chat itself) with the
// body's members.
inline std::string msg_update(uint64_t id, const std::string &chat_id, const std::string &body,
                              const std::string &from_id = "", const std::string &chat_extra = "") {
    std::string from = from_id.empty() ? chat_id : from_id;
    return "{\"update_id\":" + std::to_string(id) + ",\"message\":{\"message_id\":" + std::to_string(id) +
        ",\"date\":1700000000,\"from\":{\"id\":" + from + ",\"is_bot\":false},\"chat\":{\"id\":" + chat_id +
        ",\"type\":\"private\"" + chat_extra + "}," + body + "}}";
}
inline std::string contact(const std::string &phone, const std::string &user_id) {
    return "\"contact\":{\"phone_number\":\"" + phone + "\",\"user_id\":" + user_id + "}";
}

// The live records of a database file, read here from its bytes (big-endian size, value capacity
// and value length + 1, the value, the key and its NUL): key -> value bytes.
inline std::map<std::string, std::string> bh_db_records(const std::string &path) {
    std::string f = gw_read(path);
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; i++) v = v << 8 | (uint8_t)f[at + i];
        return v;
    };
    std::map<std::string, std::string> out;
    for (size_t pos = 0; pos + 12 <= f.size();) {
        uint32_t size = be32(pos), cap = be32(pos + 4), vlen = be32(pos + 8);
        if (size < 12 || size > f.size() - pos || (uint64_t)cap + 13 > size || vlen > cap + 1) break;
        if (vlen > 0) out[f.substr(pos + 12 + cap, size - 13 - cap)] = f.substr(pos + 12, vlen - 1);
        pos += size;
    }
    return out;
}

// A text value as stored (with its NUL), and an update offset (8 bytes, little-endian).
inline std::string bh_text(const std::string &s) { return s + std::string(1, '\0'); }
inline std::string bh_le64(uint64_t v) {
    std::string s(8, '\0');
    for (size_t i = 0; i < 8; i++) s[i] = (char)(v >> (8 * i));
    return s;
}
