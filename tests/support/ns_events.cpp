/*
 * Records what the network core reports so that tests can query it afterwards. ns_recorder_cb
 * finds its NsRecorder in the user pointer and appends to it; the query methods scan the events in
 * order of arrival. NsLogCapture does the same for log lines, reaching its instance through a
 * static pointer.
 */
#include "ns_events.h"

static bool of(const NsEvent &e, uint32_t id) { return !id || e.id == id; }

int NsRecorder::count(int ev, uint32_t id) const {
    int n = 0;
    for (const auto &e : events) n += e.ev == ev && of(e, id);
    return n;
}

int NsRecorder::count_value(int ev, int64_t value, uint32_t id) const {
    int n = 0;
    for (const auto &e : events) n += e.ev == ev && e.value == value && of(e, id);
    return n;
}

std::vector<int64_t> NsRecorder::values(int ev) const {
    std::vector<int64_t> v;
    for (const auto &e : events)
        if (e.ev == ev) v.push_back(e.value);
    return v;
}

std::vector<int> NsRecorder::sequence(uint32_t id) const {
    std::vector<int> s;
    for (const auto &e : events)
        if (of(e, id) && e.ev != NS_EV_POLL && e.ev != NS_EV_READABLE && e.ev != NS_EV_WRITABLE && e.ev != NS_EV_READ &&
            e.ev != NS_EV_DATA && e.ev != NS_EV_SENT)
            s.push_back(e.ev);
    return s;
}

// The pointer goes into events, so recording another event may invalidate it.
const NsEvent *NsRecorder::first(int ev, uint32_t id) const {
    for (const auto &e : events)
        if (e.ev == ev && of(e, id)) return &e;
    return nullptr;
}

int ns_recorder_cb(ns_connection *c, int ev, void *arg, void *user) {
    NsRecorder *r = (NsRecorder *)user;
    int64_t value = 0;
    // arg has a different type for each event, so it is read only for the events listed here; the
    // others, and a null arg, record 0.
    if ((ev == NS_EV_ERROR || ev == NS_EV_DISCONNECTED || ev == NS_EV_PING_FAILED) && arg) value = *(int *)arg;
    if ((ev == NS_EV_PONG || ev == NS_EV_RESOLVED) && arg) value = *(uint32_t *)arg;
    r->events.push_back({c->id, ev, value, now_ms()});
    if (ev == NS_EV_DATA) {
        auto *chunk = (ns_data_chunk *)arg;
        // The bytes are copied, so they outlast the callback.
        r->data.append(chunk->data, chunk->len);
        r->data_of[c->id].append(chunk->data, chunk->len);
        r->chunks[c->id].emplace_back(chunk->data, chunk->len);
    }
    if (ev == NS_EV_ACCEPTED) {
        r->accepted.push_back(c);
        r->accepted_ids.push_back(c->id);
    }
    // Runs last, so the hook already finds this event in the recorder.
    if (r->on) r->on(c, ev, arg);
    return 0;
}

static NsLogCapture *capture = nullptr;

NsLogCapture::NsLogCapture() {
    // One capture works at a time: a newer one takes over the lines, and destroying either one
    // ends the capturing.
    capture = this;
    ns_on_log = [](const char *line) {
        if (!capture) return;
        capture->lines.emplace_back(line);
        if (capture->on) capture->on(capture->lines.back());
    };
}

NsLogCapture::~NsLogCapture() {
    ns_on_log = nullptr;
    capture = nullptr;
}

int NsLogCapture::count(const std::string &part) const {
    int n = 0;
    for (const auto &l : lines) n += l.find(part) != std::string::npos;
    return n;
}

std::string NsLogCapture::text() const {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    return s;
}
