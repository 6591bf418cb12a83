// The reboot policy: "reboot" or a long loss of the server link runs the reboot script once; a
// start of it that fails is tried again. The script is a stub that records its arguments in a
// marker file.
#include <chrono>
#include <cstdlib>

#include "test_connect.h"

namespace {

// Writes the stub script into the tree; it appends its arguments to "marker" beside it.
std::string stub_script(CnTree &k) {
    std::string path = k.t.root + "/reboot-stub";
    gw_write(path, "#!/bin/sh\necho \"$@\" >> " + k.t.root + "/marker\n");
    chmod(path.c_str(), 0700);
    return path;
}

TEST(CnReboot, RequestRunsTheScriptOnce) {
    CnTree k;
    CnOptions o;
    o.server = false;
    std::string script = k.t.root + "/reboot-stub";
    o.extra_config = "reboot_script=" + script + " now  please\n";
    k.prepare(o);
    stub_script(k);
    ASSERT_TRUE(k.start());
    GwClient u;
    ASSERT_TRUE(k.client(&u));
    EXPECT_EQ(CnJson(cn_call(u, "r1", "reboot")).str("result"), "true");
    ASSERT_TRUE(gw_wait_for([&] { return gw_read(k.t.root + "/marker") == "now please\n"; }, 5000));
    EXPECT_TRUE(k.wait_log("reboot script ended, status 0"));
    // State 2 is final: another request runs nothing.
    cn_call(u, "r2", "reboot");
    usleep(500 * 1000);
    EXPECT_EQ(gw_read(k.t.root + "/marker"), "now please\n");
    EXPECT_EQ(k.count_log("reboot script ended"), 1);
}

TEST(CnReboot, MissingScriptIsLoggedOnce) {
    CnTree k;
    CnOptions o;
    o.server = false;
    o.extra_config = "reboot_script=" + k.t.root + "/absent\n";
    k.prepare(o);
    ASSERT_TRUE(k.start());
    GwClient u;
    ASSERT_TRUE(k.client(&u));
    cn_call(u, "r1", "reboot");
    EXPECT_TRUE(k.wait_log("error: reboot script not found: " + k.t.root + "/absent"));
    cn_call(u, "r2", "reboot");
    usleep(500 * 1000);
    EXPECT_EQ(k.count_log("error: reboot script not found"), 1);
}

// Options of a tree whose server link never comes up (nothing listens on its port), with the
// stub as reboot script and the link-down limit of seconds.
CnOptions link_down(CnTree &k, const std::string &seconds) {
    CnOptions o;
    o.server = false;
    o.extra_config = "reboot_script=" + k.t.root +
        "/reboot-stub\nserver_connect_ws=1\nserver_host=127.0.0.1\n"
        "server_ssl_enabled=0\nserver_port_ws=" +
        std::to_string(raw_free_port()) + "\nserver_timeout=500\nserver_reboot_after_timeout=" + seconds + "\n";
    return o;
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST(CnReboot, LinkDownTooLongReboots) {
    CnTree k;
    k.prepare(link_down(k, "1"));
    stub_script(k);
    ASSERT_TRUE(k.start());
    EXPECT_TRUE(k.wait_log("reboot after server disconnect", 5000));
    EXPECT_TRUE(gw_wait_for([&] { return gw_exists(k.t.root + "/marker"); }, 5000));
}

// The limit holds every second of the setting: 4294968 s (whose milliseconds, taken in 32 bits,
// are 704) and 60 days are armed in full, and have not rebooted when a tree started after them
// with 2 s has.
TEST(CnReboot, LimitHoldsEverySecondOfTheSetting) {
    struct Case {
        const char *seconds, *limit_ms;
        bool reboots;
    } cases[] = {{"4294968", "4294968000", false}, {"5184000", "5184000000", false}, {"2", "2000", true}};
    CnTree k[3];
    int64_t started[3] = {};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(cases[i].seconds);
        k[i].prepare(link_down(k[i], cases[i].seconds));
        stub_script(k[i]);
        started[i] = steady_ms();
        ASSERT_TRUE(k[i].start());
        EXPECT_TRUE(k[i].wait_log(std::string("reboot when the server link is down for ") + cases[i].limit_ms + " ms"))
            << k[i].log();
    }
    ASSERT_TRUE(gw_wait_for([&] { return gw_exists(k[2].t.root + "/marker"); }, 20000)) << k[2].log();
    EXPECT_GE(steady_ms() - started[2], 2000);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(cases[i].seconds);
        EXPECT_EQ(k[i].count_log("reboot after server disconnect"), cases[i].reboots ? 1 : 0) << k[i].log();
        EXPECT_EQ(gw_exists(k[i].t.root + "/marker"), cases[i].reboots);
    }
}

// A link that stays up never reboots, however long; when it drops after being up longer than the
// limit, the count starts at the drop: the reboot comes one limit later, not at once.
TEST(CnReboot, LinkUpNeverRebootsAndADropCountsFromTheDrop) {
    CnTree k;
    CnOptions o;
    o.extra_config = "reboot_script=" + k.t.root + "/reboot-stub\nserver_reboot_after_timeout=1\n";
    k.prepare(o);
    stub_script(k);
    ASSERT_TRUE(k.start());
    usleep(2500 * 1000);
    EXPECT_EQ(k.count_log("reboot after server disconnect"), 0);
    EXPECT_FALSE(gw_exists(k.t.root + "/marker"));
    k.net.shut(k.cloud);
    ASSERT_TRUE(k.wait_log("server disconnected"));
    int64_t dropped = steady_ms();
    ASSERT_TRUE(k.wait_log("reboot after server disconnect", 5000)) << k.log();
    EXPECT_GE(steady_ms() - dropped, 700);
    EXPECT_TRUE(gw_wait_for([&] { return gw_exists(k.t.root + "/marker"); }, 5000));
}

// Starting the script fails while the tree's file "no-fork" exists (process creation fails
// there: the preload library of the test build), or while the script is not executable (its exec
// fails). A start that failed so is tried again every 10 s, at once on a new "reboot", and for
// the link rule too; the service answers throughout.
constexpr int64_t reboot_retry_ms = 10000;

TEST(CnReboot, ScriptThatCannotBeStartedIsTriedAgain) {
    struct Case {
        const char *name;
        bool no_exec;      // the script is not executable (else no process can be made)
        bool link_rule;    // the link rule asks for the reboot, not a "reboot" request
        bool asked_again;  // a second "reboot" once the script can be started
        const char *why;   // the reason logged
    };
    const Case cases[] = {
        {"request, tried again", false, false, false, "Resource temporarily unavailable"},
        {"request, asked again", false, false, true, "Resource temporarily unavailable"},
        {"link rule, tried again", false, true, false, "Resource temporarily unavailable"},
        {"not executable, asked again", true, false, true, "Permission denied"},
    };
    const int n = 4;
    CnTree k[n];
    int64_t asked[n] = {};
    // Each call on a client of its own: one left idle would be closed by the service.
    auto call = [&](int i, const char *id, const char *method) {
        GwClient c;
        return k[i].client(&c) ? CnJson(cn_call(c, id, method)).text("result") : std::string();
    };
    const char *asan = getenv("ASAN_OPTIONS");
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].name);
        CnOptions o = cases[i].link_rule ? link_down(k[i], "1") : CnOptions();
        if (!cases[i].link_rule) {
            o.server = false;
            o.extra_config = "reboot_script=" + k[i].t.root + "/reboot-stub\n";
        }
        o.env.push_back(std::string("LD_PRELOAD=") + TEST_FORK_SHIM);
        o.env.push_back("FORK_SHIM_FAIL_WHILE=" + k[i].t.root + "/no-fork");
        // The library goes in front of the sanitizer's runtime.
        o.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
        k[i].prepare(o);
        std::string script = stub_script(k[i]);
        if (cases[i].no_exec) {
            ASSERT_EQ(chmod(script.c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(gw_write(k[i].t.root + "/no-fork", ""));
        }
        ASSERT_TRUE(k[i].start()) << k[i].log();
        asked[i] = steady_ms();
        if (!cases[i].link_rule) {
            EXPECT_EQ(call(i, "r1", "reboot"), "true");
        }
    }
    auto pings = [&](const char *id) {
        for (int i = 0; i < n; i++) EXPECT_EQ(call(i, id, "ping"), "true") << cases[i].name;
    };
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].link_rule) {
            ASSERT_TRUE(k[i].wait_log("reboot after server disconnect")) << k[i].log();
        }
        EXPECT_TRUE(k[i].wait_log(std::string("error: reboot script cannot be started: ") + cases[i].why))
            << "the start did not fail\n"
            << k[i].log();
    }
    // Not tried again at every pass: within a second, the failure is still the only one.
    for (int t = 0; t < 4; t++) {
        pings("p");
        usleep(250 * 1000);
    }
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(k[i].count_log("reboot script cannot be started"), 1) << k[i].log();
        EXPECT_FALSE(gw_exists(k[i].t.root + "/marker"));
        if (cases[i].no_exec) {
            EXPECT_EQ(chmod((k[i].t.root + "/reboot-stub").c_str(), 0700), 0);
        } else {
            unlink((k[i].t.root + "/no-fork").c_str());
        }
        if (cases[i].asked_again) {
            EXPECT_EQ(call(i, "r2", "reboot"), "true");
        }
    }
    bool ran[n] = {};
    int64_t ran_at[n] = {}, pinged = 0;
    ASSERT_TRUE(gw_wait_for(
        [&] {
            if (steady_ms() - pinged >= 200) {
                pings("q");
                pinged = steady_ms();
            }
            bool all = true;
            for (int i = 0; i < n; i++) {
                if (!ran[i] && gw_exists(k[i].t.root + "/marker")) ran[i] = true, ran_at[i] = steady_ms();
                all = all && ran[i];
            }
            return all;
        },
        (int)reboot_retry_ms + 15000))
        << "the script did not run once it could be started";
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(k[i].wait_log("reboot script ended, status 0")) << k[i].log();
        EXPECT_EQ(gw_read(k[i].t.root + "/marker"), "\n");
        // A new request tries at once: before the retry that the first failure set up was due.
        if (cases[i].asked_again) {
            EXPECT_LT(ran_at[i] - asked[i], reboot_retry_ms - 1000);
        }
    }
}

}  // namespace
