// The fixture service (tests/fixture_service.cpp) run as processes in a temporary gateway tree:
// starting and stopping instances, their hook trace, and the common two-instance tree in which
// "a" links to "b" as its sibling "peer".
#pragma once

#include <signal.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gwtree.h"

#ifndef BACKEND_BINARY_DIR
#define BACKEND_BINARY_DIR "."
#endif

static const std::string fixture = BACKEND_BINARY_DIR "/tests/fixture_service";

// The text of every log file of a service's "logs" directory, concatenated.
inline std::string log_text(GwTree &t, const std::string &svc, const std::string &dir = "logs") {
    return gw_logs(t.path(svc, dir));
}

inline std::string hooks(GwTree &t, const std::string &svc) { return gw_read(t.path(svc, "hooks.txt")); }

inline bool wait_text(const std::function<std::string()> &get, const std::string &needle, int ms = 10000) {
    return gw_wait_for([&] { return get().find(needle) != std::string::npos; }, ms);
}

// Lines of text equal to line.
inline int count_lines(const std::string &text, const std::string &line) {
    int n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        if (eol - pos == line.size() && text.compare(pos, eol - pos, line) == 0) n++;
        pos = eol + 1;
    }
    return n;
}

// Starts a service and waits until its loop runs (the hook trace starts afresh).
inline GwProc *start_running(GwTree &t, const std::string &svc, const std::vector<std::string> &env = {}) {
    gw_write(t.path(svc, "hooks.txt"), "");
    GwProc *p = t.start(svc, env);
    if (!p) return nullptr;
    if (!wait_text([&] { return hooks(t, svc); }, "poll\n")) return nullptr;
    return p;
}

// Stops with SIGTERM and expects a clean exit.
inline void stop_clean(GwTree &t, GwProc *p) {
    ASSERT_TRUE(t.stop(p, SIGTERM, 15000)) << gw_read(p->dir + "/stdout.txt");
    EXPECT_EQ(GwTree::exit_code(p), 0) << gw_read(p->dir + "/stdout.txt");
}

// Two fixture instances: "a", whose "services.json" names "b" as "peer" on the unix socket
// "b.us" with the given link timeout, and "b".
inline void add_sibling_pair(GwTree &t, int timeout_ms = 1000) {
    t.add_service("a", fixture);
    t.add_service("b", fixture);
    gw_write(t.path("a", "services.json"),
             "[{\"name\":\"peer\",\"unix_socket\":\"b.us\",\"timeout\":" + std::to_string(timeout_ms) + "}]");
}

// Starts "b" on "b.us", then "a" on "a.us" with more environment; false when either does not run.
inline bool start_sibling_pair(GwTree &t, GwProc **a, GwProc **b, const std::vector<std::string> &a_env = {}) {
    *b = start_running(t, "b", {"FX_UNIX=b.us"});
    if (!*b) return false;
    std::vector<std::string> env = {"FX_UNIX=a.us"};
    env.insert(env.end(), a_env.begin(), a_env.end());
    *a = start_running(t, "a", env);
    return *a != nullptr;
}
