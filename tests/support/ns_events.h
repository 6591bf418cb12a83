// Event and log recording for tests of the network core and its endpoints, and a loop fixture.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ns.h"
#include "ns_loop.h"

struct NsEvent {
    uint32_t id;
    int ev;
    int64_t value;  // the code of ERROR, DISCONNECTED and PING_FAILED, the address of RESOLVED,
                    // the round trip of PONG
    int64_t at;     // when it came (now_ms)
};

// Records every event of the records that carry it as their user pointer (ns_recorder_cb as
// their callback). Where a record id is asked for, 0 stands for every record.
struct NsRecorder {
    std::vector<NsEvent> events;
    std::string data;                                     // NS_EV_DATA bytes of every record
    std::map<uint32_t, std::string> data_of;              // NS_EV_DATA of each record, joined
    std::map<uint32_t, std::vector<std::string>> chunks;  // NS_EV_DATA of each record, one by one
    std::vector<ns_connection *> accepted;                // may be freed by now: check their ids first
    std::vector<uint32_t> accepted_ids;
    std::function<void(ns_connection *, int, void *)> on;  // called after recording

    int count(int ev, uint32_t id = 0) const;
    int count_value(int ev, int64_t value, uint32_t id = 0) const;
    std::vector<int64_t> values(int ev) const;
    // The events other than POLL, READABLE, WRITABLE, READ, DATA and SENT, in order.
    std::vector<int> sequence(uint32_t id = 0) const;
    const NsEvent *first(int ev, uint32_t id = 0) const;
};
int ns_recorder_cb(ns_connection *c, int ev, void *arg, void *user);

// Collects the core's log lines (ns_on_log) while it exists.
struct NsLogCapture {
    std::vector<std::string> lines;
    NsLogCapture();
    ~NsLogCapture();
    NsLogCapture(const NsLogCapture &) = delete;
    NsLogCapture &operator=(const NsLogCapture &) = delete;
    int count(const std::string &part) const;  // lines that contain part
    std::string text() const;                  // every line, each followed by "\n"
    void clear() { lines.clear(); }
    // Called with each line after it is recorded.
    std::function<void(const std::string &)> on;
};

// A started network core with a 10 ms poll interval, released after the test.
class NsLoopTest : public ::testing::Test {
  protected:
    uint32_t saved_interval = ns_param_poll_interval;
    void SetUp() override {
        ns_param_poll_interval = 10;
        ns_init();
    }
    void TearDown() override {
        ns_free();
        ns_param_poll_interval = saved_interval;
    }
};
