// Turning the network core's loop in tests: until a condition holds, or for a while.
#pragma once

#include <chrono>
#include <cstdint>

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
