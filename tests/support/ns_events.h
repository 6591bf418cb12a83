// Event and log recording for tests of the network core's endpoints, and loop helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ns.h"
#include "ns_loop.h"

struct NsEvent {
    uint32_t id;
    int ev;
    int64_t value;  // the code of ERROR, DISCONNECTED and PING_FAILED, the round trip of PONG
};

// Records every event of the records that carry it as their user pointer (ns_recorder_cb).
struct NsRecorder {
    std::vector<NsEvent> events;
    std::string data;                                     // NS_EV_DATA bytes of every record
    std::function<void(ns_connection *, int, void *)> on;  // called after recording

    int count(int ev) const;
    int count_value(int ev, int64_t value) const;
    std::vector<int64_t> values(int ev) const;
    // The events other than POLL, READABLE, WRITABLE, READ, DATA and SENT, in order.
    std::vector<int> sequence() const;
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
