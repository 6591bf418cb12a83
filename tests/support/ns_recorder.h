// A recorder of the events of records that carry it as
// their user pointer (record_cb as their callback), and the core's log lines (ns_on_log).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ns.h"
#include "ns_loop.h"

struct Ev {
    uint32_t id;
    int ev;
    int code;      // ERROR, DISCONNECTED: the code; RESOLVED: the address
    int64_t at;    // ms
};

// Records every event of the records that carry it as their user pointer.
struct Recorder {
    std::vector<Ev> events;
    std::map<uint32_t, std::string> data;                  // NS_EV_DATA, joined
    std::map<uint32_t, std::vector<std::string>> chunks;   // NS_EV_DATA, one by one
    std::vector<ns_connection *> accepted;  // may be freed by now: check their ids first
    std::vector<uint32_t> accepted_ids;
    std::function<void(ns_connection *, int, void *)> on;

    int count(int ev, uint32_t id = 0) const {
        int n = 0;
        for (const auto &e : events)
            if (e.ev == ev && (!id || e.id == id)) n++;
        return n;
    }
    int count_code(int ev, int code, uint32_t id = 0) const {
        int n = 0;
        for (const auto &e : events)
            if (e.ev == ev && e.code == code && (!id || e.id == id)) n++;
        return n;
    }
    std::vector<int> sequence(uint32_t id) const {
        std::vector<int> s;
        for (const auto &e : events)
            if (e.id == id && e.ev != NS_EV_POLL && e.ev != NS_EV_READABLE && e.ev != NS_EV_WRITABLE &&
                e.ev != NS_EV_READ && e.ev != NS_EV_DATA && e.ev != NS_EV_SENT)
                s.push_back(e.ev);
        return s;
    }
    const Ev *first(int ev, uint32_t id = 0) const {
        for (const auto &e : events)
            if (e.ev == ev && (!id || e.id == id)) return &e;
        return nullptr;
    }
};

inline int record_cb(ns_connection *c, int ev, void *arg, void *user) {
    Recorder *r = (Recorder *)user;
    int code = 0;
    if ((ev == NS_EV_ERROR || ev == NS_EV_DISCONNECTED) && arg) code = *(int *)arg;
    if (ev == NS_EV_RESOLVED && arg) code = (int)*(uint32_t *)arg;
    r->events.push_back({c->id, ev, code, now_ms()});
    if (ev == NS_EV_DATA) {
        auto *chunk = (ns_data_chunk *)arg;
        r->data[c->id].append(chunk->data, chunk->len);
        r->chunks[c->id].emplace_back(chunk->data, chunk->len);
    }
    if (ev == NS_EV_ACCEPTED) {
        r->accepted.push_back(c);
        r->accepted_ids.push_back(c->id);
    }
    if (r->on) r->on(c, ev, arg);
    return 0;
}

// Log lines of the core, kept while ns_on_log is ns_log_capture.
inline std::vector<std::string> &ns_log_lines() {
    static std::vector<std::string> lines;
    return lines;
}
inline void ns_log_capture(const char *line) { ns_log_lines().push_back(line); }
// The number of kept lines that contain needle.
inline int ns_log_count(const std::string &needle) {
    int n = 0;
    for (const std::string &l : ns_log_lines()) n += l.find(needle) != std::string::npos;
    return n;
}
