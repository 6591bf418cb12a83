// The reboot policy: "reboot" or a long loss of the server link runs the reboot script once. The
// script is a stub that records its arguments in a marker file.
#include <chrono>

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

TEST(CnReboot, LinkDownTooLongReboots) {
    CnTree k;
    CnOptions o;
    o.server = false;
    o.extra_config = "reboot_script=" + k.t.root +
        "/reboot-stub\nserver_connect_ws=1\nserver_host=127.0.0.1\n"
        "server_ssl_enabled=0\nserver_port_ws=" +
        std::to_string(raw_free_port()) + "\nserver_timeout=500\nserver_reboot_after_timeout=1\n";
    k.prepare(o);
    stub_script(k);
    ASSERT_TRUE(k.start());
    EXPECT_TRUE(k.wait_log("reboot after server disconnect", 5000));
    EXPECT_TRUE(gw_wait_for([&] { return gw_exists(k.t.root + "/marker"); }, 5000));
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
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    k.net.shut(k.cloud);
    ASSERT_TRUE(k.wait_log("server disconnected"));
    int64_t dropped = now();
    ASSERT_TRUE(k.wait_log("reboot after server disconnect", 5000)) << k.log();
    EXPECT_GE(now() - dropped, 700);
    EXPECT_TRUE(gw_wait_for([&] { return gw_exists(k.t.root + "/marker"); }, 5000));
}

}  // namespace
