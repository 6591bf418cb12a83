// The setup service's relayed and local methods as a process, against fake siblings: answers,
// forwarding, offline codes, the clock, the password change and the reboot sequence.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "gwterm.h"
#include "test_keystead.h"
#include "testfs.h"

namespace {

class KsMethods : public ::testing::Test {
  protected:
    KsTree k;
    GwClient w;  // a logged-in browser
    int next = 0;
    void SetUp() override {
        k.prepare();
        ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
        ASSERT_TRUE(k.ws(&w, k.hash));
    }
    std::string call(const std::string &method, const std::string &params = "", int timeout_ms = 10000) {
        return ks_call(w, "m" + std::to_string(next++), method, params, timeout_ms);
    }
};

}  // namespace

TEST_F(KsMethods, LocalAnswers) {
    EXPECT_EQ(KsJson(call("version")).text("result"), "{\"number\":3079,\"date\":\"23.02.2025\"}");
    EXPECT_EQ(KsJson(call("get_var_list_size")).text("result"), "10000");
}

TEST_F(KsMethods, RelayedMethodsReachTheirSibling) {
    struct Case {
        const char *method;
        const char *role;
        const char *sibling_method;
    };
    const Case cases[] = {
        {"start", "supervisor", "start"},
        {"stop", "supervisor", "stop"},
        {"restart", "supervisor", "restart"},
        {"supervisor_info", "supervisor", "info"},
        {"supervisor_list", "supervisor", "list"},
        {"var_exist", "core", "exist"},
        {"set_var", "core", "set"},
        {"var_list", "core", "list"},
        {"script_debug", "script", "debug"},
        {"fieldmux", "fieldmux", "map"},
    };
    const std::string params = "{\"name\":\"a \\\"b\\\"\",\"list\":[1,2,{\"x\":null}]}";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        KsJson a(call(c.method, params));
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a.str("result/role"), c.role);
        EXPECT_EQ(a.str("result/called"), c.sibling_method);
        EXPECT_EQ(a.text("result/params"), params);
        EXPECT_TRUE(k.wait_calls(c.role, std::string(c.sibling_method) + " " + params));
    }
    // Without params the sibling gets none.
    KsJson none(call("var_list"));
    EXPECT_EQ(none.text("result/params"), "null");
}

TEST_F(KsMethods, SiblingErrorsAndTimeoutsReachTheCaller) {
    KsJson e(call("var_exist", "{\"fail\":4242}"));
    EXPECT_EQ(e.text("error"), "{\"code\":4242,\"message\":\"FAKE_FAIL\"}");
    KsJson s(call("supervisor_info", "{\"fail\":-32000}"));
    EXPECT_EQ(s.num("error/code"), -32000);
    // The link's timeout is 2000 ms.
    KsJson late(call("set_var", "{\"silent\":true}", 8000));
    EXPECT_EQ(late.num("error/code"), 2451);
    EXPECT_EQ(late.str("error/message"), "NS_RPC_ERROR_TIMEOUT");
}

TEST_F(KsMethods, OfflineSiblingsAnswerAtOnce) {
    for (const char *role : {"core", "script", "fieldmux", "supervisor"}) ASSERT_TRUE(k.stop_fake(role));
    struct Case {
        const char *method;
        int code;
        const char *message;
    };
    const Case cases[] = {
        {"var_exist", 3051, "KEYSTEAD_ERROR_CORE_OFFLINE"},
        {"set_var", 3051, "KEYSTEAD_ERROR_CORE_OFFLINE"},
        {"var_list", 3051, "KEYSTEAD_ERROR_CORE_OFFLINE"},
        {"script_debug", 3054, "KEYSTEAD_ERROR_SCRIPT_OFFLINE"},
        {"fieldmux", 3055, "KEYSTEAD_ERROR_FIELDMUX_OFFLINE"},
        {"supervisor_info", 3056, "KEYSTEAD_ERROR_SUPERVISOR_OFFLINE"},
        {"supervisor_list", 3056, "KEYSTEAD_ERROR_SUPERVISOR_OFFLINE"},
        {"start", 2450, "NS_RPC_ERROR_DISCONNECTED"},
        {"stop", 2450, "NS_RPC_ERROR_DISCONNECTED"},
        {"restart", 2450, "NS_RPC_ERROR_DISCONNECTED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        KsJson a(call(c.method, "{\"v\":1}", 5000));
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a.num("error/code"), c.code);
        EXPECT_EQ(a.str("error/message"), c.message);
    }
    // Once core is back, the relay works again and nothing queued while it was down arrives.
    ASSERT_TRUE(k.restart_fake("core"));
    KsJson a(call("var_list", "{\"after\":1}"));
    EXPECT_EQ(a.str("result/called"), "list");
    EXPECT_EQ(k.calls("core"), "list {\"after\":1}\n");
}

TEST_F(KsMethods, ClockAndZone) {
    struct Case {
        const char *params;
        int64_t stamp;
        int zone;
    };
    const Case cases[] = {
        {"{\"timestamp\":1000000000,\"timezone\":3600}", 1000000000, 3600},
        {"{\"timestamp\":4000000000,\"timezone\":-18000}", 4000000000LL, -18000},
        {"{\"timestamp\":\"1200000000\",\"timezone\":\"-3600\"}", 1200000000, -3600},
        {"{\"timestamp\":1.3e9,\"timezone\":7200.0}", 1300000000, 7200},
        {"{\"timestamp\":0,\"timezone\":0}", 0, 0},
        {"{\"timestamp\":1000000000}", 1000000000, 0},
        {"{\"timestamp\":0}", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(KsJson(call("set_time", c.params)).text("result"), "true");
        KsJson t(call("get_time"));
        // The clock went on from the stamp for at most the time both calls took (a loaded
        // machine answers slowly), rounded up, and a second of truncation.
        auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_GE(t.num("result/timestamp"), c.stamp);
        EXPECT_LE(t.num("result/timestamp"), c.stamp + took + 2);
        EXPECT_EQ(t.num("result/timezone"), c.zone);
    }
    // The correction is shared through the working directory's file.
    EXPECT_TRUE(gw_exists(k.t.root + "/time_correction.dat"));
    // A zone the shared correction cannot hold changes nothing.
    EXPECT_EQ(KsJson(call("set_time", "{\"timestamp\":1000000000,\"timezone\":200000}")).num("error/code"), 2456);
    KsJson t(call("get_time"));
    EXPECT_LE(t.num("result/timestamp"), 2);
}

// A correction that holds the clock a year before 1970 (written by another service): "get_time"
// answers 0, and one "set_time" puts the clock right.
TEST_F(KsMethods, SetTimeAfterAClockHeldAt1970) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t below = -((int64_t)now.tv_sec + 365 * 86400) * 1000;
    std::string bytes(16, '\0');
    memcpy(&bytes[0], &below, 8);
    ASSERT_TRUE(gw_write(k.t.root + "/time_correction.dat", bytes));
    ASSERT_TRUE(gw_wait_for([&] { return KsJson(call("get_time")).num("result/timestamp") == 0; }, 10000));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(KsJson(call("set_time", "{\"timestamp\":1700000000,\"timezone\":3600}")).text("result"), "true");
    KsJson t(call("get_time"));
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_GE(t.num("result/timestamp"), 1700000000);
    EXPECT_LE(t.num("result/timestamp"), 1700000000 + took + 2);
    EXPECT_EQ(t.num("result/timezone"), 3600);
}

TEST_F(KsMethods, SetTimeWithoutAUsableTimestampOrZoneChangesNothing) {
    ASSERT_EQ(KsJson(call("set_time", "{\"timestamp\":1500000000,\"timezone\":7200}")).text("result"), "true");
    const std::string correction = gw_read(k.t.root + "/time_correction.dat");
    for (const char *params :
         {"", "{}", "[]", "[1500000000,0]", "{\"timezone\":0}", "{\"timestamp\":\"abc\"}", "{\"timestamp\":\"\"}",
          "{\"timestamp\":null}", "{\"timestamp\":true}", "{\"timestamp\":{}}", "{\"timestamp\":\"12x\"}",
          "{\"timestamp\":1e99}", "{\"timestamp\":99999999999999999999}",
          "{\"timestamp\":1000000000,\"timezone\":\"x\"}", "{\"timestamp\":1000000000,\"timezone\":null}",
          "{\"timestamp\":1000000000,\"timezone\":[]}"}) {
        SCOPED_TRACE(params);
        KsJson a(call("set_time", params));
        EXPECT_EQ(a.num("error/code"), 2456) << a.text("");
        KsJson t(call("get_time"));
        EXPECT_GE(t.num("result/timestamp"), 1500000000);
        EXPECT_LE(t.num("result/timestamp"), 1500000000 + 30);
        EXPECT_EQ(t.num("result/timezone"), 7200);
    }
    EXPECT_EQ(gw_read(k.t.root + "/time_correction.dat"), correction);
}

TEST_F(KsMethods, PasswordChangeRules) {
    struct Case {
        std::string params;
        int code;
    };
    const std::string cur = "\"curpass\":\"" + k.password + "\"";
    const Case cases[] = {
        {"{\"curpass\":\"wrong\",\"newpass\":\"ab\",\"repeatpass\":\"ab\"}", 3057},
        {"{\"newpass\":\"abcd\",\"repeatpass\":\"abcd\"}", 3057},
        {"{" + cur + ",\"newpass\":\"abc\",\"repeatpass\":\"abc\"}", 3059},
        {"{" + cur + ",\"repeatpass\":\"abc\"}", 3059},
        {"{" + cur + ",\"newpass\":\"abcd\",\"repeatpass\":\"abce\"}", 3058},
        {"{" + cur + ",\"newpass\":\"abcd\"}", 3058},
    };
    const char *names[] = {"",
                           "",
                           "",
                           "",
                           "",
                           "",
                           "",
                           "KEYSTEAD_ERROR_CURRENT_PASSWORD",
                           "KEYSTEAD_ERROR_REPEAT_PASSWORD",
                           "KEYSTEAD_ERROR_PASSWORD_TOO_SHORT"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        KsJson a(call("change_password", c.params));
        EXPECT_EQ(a.num("error/code"), c.code);
        EXPECT_EQ(a.str("error/message"), names[c.code - 3050]);
    }
    EXPECT_EQ(KsJson(call("version")).num("result/number"), 3079);
}

TEST_F(KsMethods, PasswordChangeTakesEffectAtOnce) {
    // A long password is hashed whole.
    const std::string fresh(300, 'q');
    KsJson a(
        call("change_password",
             "{\"curpass\":\"" + k.password + "\",\"newpass\":\"" + fresh + "\",\"repeatpass\":\"" + fresh + "\"}"));
    ASSERT_EQ(a.text("result"), "true") << a.text("error");
    const std::string hash = ks_sha1_hex(k.mac + ":" + fresh);
    // The caller's own connection carries the old cookie now.
    EXPECT_EQ(KsJson(call("version")).num("error/code"), 3050);
    EXPECT_NE(gw_read(k.ks_path("config.cfg")).find("gateway_passhash=" + hash + "\n"), std::string::npos);
    GwClient fresh_ws;
    ASSERT_TRUE(k.ws(&fresh_ws, hash));
    EXPECT_EQ(KsJson(ks_call(fresh_ws, "1", "version")).num("result/number"), 3079);
    GwClient cut_ws;
    ASSERT_TRUE(k.ws(&cut_ws, ks_sha1_hex((k.mac + ":" + fresh).substr(0, 127))));
    EXPECT_EQ(KsJson(ks_call(cut_ws, "1", "version")).num("error/code"), 3050);
    EXPECT_EQ(k.get("/app.js", k.hash).body, "LOGIN PAGE");
    EXPECT_EQ(k.get("/app.js", hash).body, "APP JS");
    EXPECT_EQ(k.post("/", "password=" + hash).status, 303);
    // The old password no longer counts as the current one.
    KsJson again(ks_call(fresh_ws, "2", "change_password",
                         "{\"curpass\":\"" + k.password + "\",\"newpass\":\"abcd\",\"repeatpass\":\"abcd\"}"));
    EXPECT_EQ(again.num("error/code"), 3057);
}

TEST_F(KsMethods, PasswordChangeThatCannotBeSavedKeepsTheOldCredential) {
    // "config.cfg" replaced by a directory: the new file cannot be renamed into place.
    std::string conf = k.ks_path("config.cfg");
    std::string saved = gw_read(conf);
    ASSERT_EQ(unlink(conf.c_str()), 0);
    ASSERT_EQ(mkdir(conf.c_str(), 0750), 0);
    gw_write(conf + "/keep", "x");
    KsJson a(call("change_password",
                  "{\"curpass\":\"" + k.password + "\",\"newpass\":\"abcdef\",\"repeatpass\":\"abcdef\"}"));
    EXPECT_TRUE(a.has("error"));
    EXPECT_GT(a.num("error/code"), 0);
    EXPECT_EQ(KsJson(call("version")).num("result/number"), 3079);
    GwClient other;
    ASSERT_TRUE(k.ws(&other, ks_sha1_hex(k.mac + ":abcdef")));
    EXPECT_EQ(KsJson(ks_call(other, "1", "version")).num("error/code"), 3050);
    // Once the file can be written again, the change goes through.
    unlink((conf + "/keep").c_str());
    rmdir(conf.c_str());
    gw_write(conf, saved);
    KsJson b(call("change_password",
                  "{\"curpass\":\"" + k.password + "\",\"newpass\":\"abcdef\",\"repeatpass\":\"abcdef\"}"));
    EXPECT_EQ(b.text("result"), "true");
    EXPECT_NE(gw_read(conf).find("gateway_passhash=" + ks_sha1_hex(k.mac + ":abcdef")), std::string::npos);
}

// A password change sets its one key in the file as it is now: what a method or the console
// changed in "config.cfg" since the start stays.
TEST_F(KsMethods, PasswordChangeKeepsTheFileAsItIsNow) {
    const std::string conf = k.ks_path("config.cfg");
    std::string credential = k.hash, current = k.password;
    auto change = [&](const std::string &next) {
        GwClient c;  // a browser logged in with the service's current credential
        if (!k.ws(&c, credential)) return std::string("no connection");
        KsJson a(
            ks_call(c, "p", "change_password",
                    "{\"curpass\":\"" + current + "\",\"newpass\":\"" + next + "\",\"repeatpass\":\"" + next + "\"}"));
        current = next;
        credential = ks_sha1_hex(k.mac + ":" + next);
        return a.text("result");
    };

    // "set_config" on the service's own file.
    ASSERT_EQ(KsJson(call("set_config", "{\"keystead\":{\"var_list_size\":\"777\"}}")).text("result"), "true");
    ASSERT_EQ(ks_conf_value(gw_read(conf), "var_list_size"), "777");
    ASSERT_EQ(change("first1"), "true");
    EXPECT_EQ(ks_conf_value(gw_read(conf), "var_list_size"), "777");
    EXPECT_EQ(ks_conf_value(gw_read(conf), "gateway_passhash"), credential);

    // The console reset while the service runs: its burrowlink credentials stay.
    std::string out;
    ASSERT_EQ(gw_run(k.t, "keystead", {"-p", "-y"}, nullptr, &out, nullptr), 0) << out;
    std::string printed;
    for (const std::string &l : ks_lines(out))
        if (l.rfind("password", 0) == 0) printed = l.substr(8);
    ASSERT_EQ(printed.size(), 8u) << out;
    ASSERT_EQ(ks_conf_value(gw_read(conf), "burrowlink_passhash"), ks_hmac256(BURROWLINK_SALT, printed));
    ASSERT_EQ(change("second2"), "true");
    std::string text = gw_read(conf);
    EXPECT_EQ(ks_conf_value(text, "burrowlink_passhash"), ks_hmac256(BURROWLINK_SALT, printed));
    EXPECT_EQ(ks_conf_value(text, "burrowlink_passkey"), ks_passkey(printed));
    EXPECT_EQ(ks_conf_value(text, "var_list_size"), "777");
    EXPECT_EQ(ks_conf_value(text, "gateway_passhash"), credential);

    // "reset_to_def" removed the file: the change writes its one key and nothing else.
    GwClient c;
    ASSERT_TRUE(k.ws(&c, credential));
    ASSERT_EQ(KsJson(ks_call(c, "r", "reset_to_def", "\"keystead\"")).text("result"), "true");
    ASSERT_FALSE(gw_exists(conf));
    ASSERT_EQ(change("third3"), "true");
    EXPECT_EQ(ks_lines(gw_read(conf)), std::vector<std::string>{"gateway_passhash=" + credential});
}

TEST_F(KsMethods, PasswordChangeEndsTheSubscriptionsOfOldLogins) {
    GwClient other;  // a second browser with the old cookie
    ASSERT_TRUE(k.ws(&other, k.hash));
    GwClient sibling;  // a sibling on the unix socket
    ASSERT_TRUE(k.unix_client(&sibling));
    EXPECT_TRUE(KsJson(ks_call(other, "s1", "subscribe", "{\"event\":\"log\",\"id\":\"o\"}")).has("result"));
    EXPECT_TRUE(KsJson(ks_call(sibling, "s2", "subscribe", "{\"event\":\"log\",\"id\":\"u\"}")).has("result"));
    ASSERT_TRUE(k.wait_calls("scrollery", "subscribe log"));
    KsJson a(call("change_password",
                  "{\"curpass\":\"" + k.password + "\",\"newpass\":\"abcdef\",\"repeatpass\":\"abcdef\"}"));
    ASSERT_EQ(a.text("result"), "true");
    KsJson note(other.next_note(5000));
    EXPECT_EQ(note.str("method"), "subscription");
    EXPECT_EQ(note.str("params/id"), "o");
    EXPECT_TRUE(json_is_true(json_path_tok(note.root, "params/close")));
    EXPECT_EQ(note.num("params/error/code"), 3050);
    // The sibling keeps its subscription, so the relay stays.
    GwClient scr;
    ASSERT_TRUE(k.unix_client(&scr, "scrollery.us"));
    EXPECT_EQ(KsJson(ks_call(scr, "e", "emit", "{\"event\":\"log\",\"data\":{\"n\":1}}")).num("result"), 1);
    KsJson got(sibling.next_note(5000));
    EXPECT_EQ(got.text("params"), "{\"event\":\"log\",\"id\":\"u\",\"data\":{\"n\":1}}");
    EXPECT_EQ(other.next_note(300), "");
    EXPECT_EQ(k.count_calls("scrollery", "unsubscribe"), 0);
    // Its last subscriber gone, the relay is dropped.
    sibling.close();
    EXPECT_TRUE(k.wait_calls("scrollery", "unsubscribe log"));
}

TEST_F(KsMethods, RebootAnswersThenDropsPeersAndAsksTheSupervisor) {
    GwClient sibling;
    ASSERT_TRUE(k.unix_client(&sibling));
    EXPECT_EQ(KsJson(ks_call(sibling, "v", "version")).num("result/number"), 3079);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(KsJson(call("reboot")).text("result"), "true");
    EXPECT_TRUE(w.peer.wait_closed(5000));
    std::string m;
    EXPECT_FALSE(sibling.recv(&m, 5000));
    EXPECT_TRUE(sibling.closed);
    // A supervisor that does not reboot is asked once its link is back, then again once per link
    // timeout (2000 ms), each request logged.
    ASSERT_TRUE(k.wait_calls("supervisor", "reboot null", 2, 10000));
    ASSERT_TRUE(k.wait_log("reboot command: reboot"));
    const int requests = k.count_calls("supervisor", "reboot null");
    const int logged = k.count_log("reboot command: reboot");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LE(requests, 1 + ms / 2000) << ms << " ms";
    EXPECT_LE(logged, 1 + ms / 2000) << ms << " ms";
}

// With the API log on or off, forwarded texts reach the siblings unchanged.
TEST(KsMethodsLogged, RelayedTextsSurviveTheApiLog) {
    for (bool api_log : {true, false}) {
        SCOPED_TRACE(api_log);
        KsTree k;
        KsOptions o;
        o.api_log = api_log;
        k.prepare(o);
        ASSERT_TRUE(k.start()) << k.log();
        GwClient w;
        ASSERT_TRUE(k.ws(&w, k.hash));
        const std::string params = "{\"name\":\"a \\\"b\\\" \\\\ c\",\"n\":[1,{\"x\":null}]}";
        KsJson a(ks_call(w, "1", "var_exist", params));
        EXPECT_EQ(a.text("result/params"), params) << a.text("error");
        EXPECT_EQ(KsJson(ks_call(w, "2", "subscribe", "{\"event\":\"log\"}")).text("result"), "{\"events\":[\"log\"]}");
        EXPECT_TRUE(k.wait_calls("scrollery", "subscribe log - -", 1, 5000));
        EXPECT_EQ(k.count_log("service disconnected"), 0);
        EXPECT_EQ(k.log().find(" API ") != std::string::npos, api_log);
    }
}

// A clock that cannot be saved (the disk of the working directory is full) is not set:
// "set_time" answers 3060 with the system's text and the clock, the zone and the file stay as
// they were; with room again the clock is set.
TEST(KsClock, UnsavedCorrectionChangesNothing) {
    KsTree k;
    TestTmpfs fs;
    if (!fs.mount_on(k.t.root)) GTEST_SKIP() << fs.why;
    k.prepare();
    ASSERT_TRUE(k.start()) << k.log();
    GwClient w;
    ASSERT_TRUE(k.ws(&w, k.hash));
    ASSERT_EQ(KsJson(ks_call(w, "1", "set_time", "{\"timestamp\":1500000000,\"timezone\":7200}")).text("result"),
              "true");
    const std::string file = k.t.root + "/time_correction.dat";
    const std::string correction = gw_read(file);
    ASSERT_EQ(correction.size(), 16u);
    ASSERT_TRUE(fs.full()) << fs.why;
    KsJson a(ks_call(w, "2", "set_time", "{\"timestamp\":1000000000,\"timezone\":3600}"));
    EXPECT_EQ(a.num("error/code"), 3060) << a.text("");
    EXPECT_EQ(a.str("error/message"), "KEYSTEAD_ERROR_TIME_NOT_SAVED");
    EXPECT_EQ(a.str("error/data"), strerror(ENOSPC));
    KsJson t(ks_call(w, "3", "get_time"));
    EXPECT_GE(t.num("result/timestamp"), 1500000000);
    EXPECT_LE(t.num("result/timestamp"), 1500000000 + 30);
    EXPECT_EQ(t.num("result/timezone"), 7200);
    EXPECT_EQ(gw_read(file), correction);
    ASSERT_TRUE(fs.room()) << fs.why;
    EXPECT_EQ(KsJson(ks_call(w, "4", "set_time", "{\"timestamp\":1000000000,\"timezone\":3600}")).text("result"),
              "true");
    KsJson u(ks_call(w, "5", "get_time"));
    EXPECT_LE(u.num("result/timestamp"), 1000000000 + 30);
    EXPECT_EQ(u.num("result/timezone"), 3600);
}

// The service runs as an unprivileged user, and "config.cfg" files became unreadable while it
// runs (a console run as root left them root-only). A password change answers the system's
// error and writes nothing: the file keeps every setting, the old credential stays in force.
// "set_config" on such a file of a sibling answers the error too and leaves the file alone.
TEST(KsSettingsUnreadable, ChangesAnswerAnErrorAndWriteNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
    KsTree k;
    k.prepare();
    ASSERT_TRUE(k.t.run_as(65534));
    ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
    GwClient w;
    ASSERT_TRUE(k.ws(&w, k.hash));
    const std::string own = k.ks_path("config.cfg"), sibling = k.t.path("core", "config.cfg");
    std::map<std::string, std::string> before;
    for (const std::string &f : {own, sibling}) {
        before[f] = gw_read(f);
        ASSERT_EQ(chown(f.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    }
    KsJson a(ks_call(w, "1", "change_password",
                     "{\"curpass\":\"" + k.password + "\",\"newpass\":\"abcdef\",\"repeatpass\":\"abcdef\"}"));
    EXPECT_EQ(a.num("error/code"), EACCES) << a.text("");
    KsJson b(ks_call(w, "2", "set_config", "{\"core\":{\"log_rpc\":\"0\"}}"));
    EXPECT_EQ(b.num("error/code"), EACCES) << b.text("");
    for (const std::string &f : {own, sibling}) EXPECT_EQ(gw_read(f), before[f]) << f;
    EXPECT_EQ(KsJson(ks_call(w, "3", "version")).num("result/number"), 3079);
    GwClient other;
    ASSERT_TRUE(k.ws(&other, ks_sha1_hex(k.mac + ":abcdef")));
    EXPECT_EQ(KsJson(ks_call(other, "1", "version")).num("error/code"), 3050);
}
