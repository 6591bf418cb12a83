// Turning the network core's loop in tests: until a condition holds, or for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "ns.h"

inline int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Turns the loop until pred() holds or timeout_ms passed; returns pred().
template <class F> bool poll_until(F pred, int timeout_ms = 10000) {
    int64_t end = now_ms() + timeout_ms;
    while (!pred()) {
        if (now_ms() > end) return pred();
        ns_poll();
    }
    return true;
}

// Turns the loop for ms milliseconds.
inline void poll_for(int ms) {
    int64_t end = now_ms() + ms;
    while (now_ms() < end) ns_poll();
}

// Runs client() on a thread of its own while this thread turns the loop (and calls tick() after
// each turn), until client() returns or limit_ms passed; then waits for the thread.
inline void run_client(const std::function<void()> &client, const std::function<void()> &tick = {},
                       int limit_ms = 10000) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        client();
        done = true;
    });
    int64_t end = now_ms() + limit_ms;
    while (!done.load() && now_ms() < end) {
        ns_poll();
        if (tick) tick();
    }
    t.join();
}
