// The burst of the tests of what a caller may have in flight: far more calls than a service
// holds for one peer, of kBurstCall bytes each, sent at once to a sibling that takes none of
// them; how much the service's resident size may rise meanwhile; and the tally of the answers
// (every call answered exactly once).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "gwjson.h"
#include "gwtree.h"

const size_t kBurstCall = 100 * 1024;
// BURST_MIB scales the burst down for a slow machine; 200 MiB is about 13 times what a caller may
// have in flight (16 MiB) and, held as received, three times the rise allowed.
inline size_t burst_total() {
    const char *v = getenv("BURST_MIB");
    long mib = v ? atol(v) : 0;
    return (size_t)(mib > 0 ? mib : 200) << 20;
}
inline int burst_calls() { return (int)(burst_total() / kBurstCall); }
const long kBurstRiseKiB = 64 * 1024;

// Call k of the burst: id "b<k>", params {"var":"v<k>","value":"<pad>"} of about kBurstCall bytes.
inline std::string burst_id(int k) { return "b" + std::to_string(k); }
inline std::string burst_call(int k, const std::string &method) {
    std::string params = "{\"var\":\"v" + std::to_string(k) + "\",\"value\":\"" + std::string(kBurstCall, 'p') + "\"}";
    return gw_request(burst_id(k), method, params);
}

// The answers to the burst's calls: how often each id was answered, and with which error codes.
struct BurstTally {
    std::map<std::string, int> answered;  // id -> answers
    std::map<long, int> codes;            // error code (0: a result) -> answers
    int total = 0;

    // Takes one message the caller received; true when it answers a call of the burst.
    bool add(const std::string &text) {
        GwJson j(text);
        std::string id = j.str("id");
        if (id.empty() || id[0] != 'b' || !j.str("method").empty()) return false;
        answered[id]++;
        codes[j.has("error") ? j.num("error/code") : 0]++;
        total++;
        return true;
    }
    // Every one of the first n calls answered exactly once (why: the first that was not).
    bool once(int n, std::string *why) const {
        for (int k = 0; k < n; k++) {
            auto it = answered.find(burst_id(k));
            int got = it == answered.end() ? 0 : it->second;
            if (got != 1) {
                *why = burst_id(k) + " answered " + std::to_string(got) + " times";
                return false;
            }
        }
        if ((int)answered.size() != n) {
            *why = std::to_string(answered.size()) + " ids answered for " + std::to_string(n) + " calls";
            return false;
        }
        return true;
    }
    std::string codes_text() const {
        std::string s;
        for (auto &c : codes) s += (s.empty() ? "" : ", ") + std::to_string(c.first) + ": " + std::to_string(c.second);
        return s;
    }
};

inline int64_t burst_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The service held the burst of calls (queued of them sent): each answered exactly once, none
// with a result (the sibling took nothing), its resident size rose by at most kBurstRiseKiB, and
// another client's calls made meanwhile (probes of them) were answered while the burst went on:
// the slowest took less than half the burst's time (took_ms), so they did not wait for it. (On an
// idle machine they take tens of milliseconds; a bound in wall time would depend on the load.)
inline void expect_burst_held(const BurstTally &tally, int calls, int queued, long rise_kib, int64_t probes,
                              int64_t slowest, int64_t took_ms) {
    std::string why;
    EXPECT_TRUE(tally.once(calls, &why)) << why << "; queued " << queued;
    EXPECT_EQ(tally.codes.count(0), 0u) << "a result from a sibling that took nothing";
    EXPECT_LE(rise_kib, kBurstRiseKiB);
    EXPECT_GT(probes, 0);
    EXPECT_LT(slowest, took_ms / 2);
}
