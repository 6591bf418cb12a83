// The methods of the cloud connection service, called by the fake cloud server over the reversed
// link and by local clients of "connect.us": the clock, the forwarding to core, exec and keystead
// with their offline codes, and the methods answered at once.
#include <chrono>
#include <cstring>

#include "test_connect.h"
#include "testfs.h"

namespace {

int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The shared correction file of the tree (offset ms, zone shift s, native order).
bool write_correction(CnTree &k, int64_t offset_ms, int64_t zone_shift_s) {
    std::string bytes(16, '\0');
    memcpy(&bytes[0], &offset_ms, 8);
    memcpy(&bytes[8], &zone_shift_s, 8);
    return gw_write(k.t.root + "/time_correction.dat", bytes);
}

std::string err_text(int code, const char *name) {
    return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + name + "\"}";
}

}  // namespace

TEST(CnMethods, SyncAndTime) {
    CnTree k;
    k.prepare();
    // A zone shift already stored: "time" reports it (the service runs in UTC).
    ASSERT_TRUE(write_correction(k, 0, -330 * 60));
    ASSERT_TRUE(k.start());
    CnJson t0(k.scall("t0", "time"));
    EXPECT_EQ(t0.num("result/zone"), -330);
    EXPECT_NEAR((double)t0.num("result/time"), (double)wall_ms(), 5000);

    struct Case {
        const char *name;
        std::string params;
        int64_t shift_ms;  // expected change of the corrected clock
        int64_t zone;      // expected zone afterwards; INT64_MIN: refused with 2456
    };
    const Case cases[] = {
        {"zone only", "{\"dt\":0,\"zone\":180}", 0, 180},
        {"clock forward, zone back to UTC", "{\"dt\":3600000}", 3600000, 0},
        {"clock back", "{\"dt\":-3600000,\"zone\":-330}", -3600000, -330},
        {"a day before 1970", "{\"dt\":" + std::to_string(-(wall_ms() + 86400000)) + ",\"zone\":60}", 0, INT64_MIN},
        {"a day east", "{\"dt\":0,\"zone\":1440}", 0, 1440},
        {"beyond a day", "{\"dt\":5000,\"zone\":1441}", 0, INT64_MIN},
        {"beyond a day west", "{\"dt\":5000,\"zone\":-1441}", 0, INT64_MIN},
        {"not cut to 32 bits", "{\"dt\":5000,\"zone\":4294967476}", 0, INT64_MIN},
        {"offset out of range", "{\"dt\":9000000000000000000,\"zone\":60}", 0, INT64_MIN},
        {"text members read as 0", "{\"dt\":\"x\",\"zone\":\"y\"}", 0, 0},
        {"no params", "", 0, 0},
    };
    int64_t offset = 0;
    int64_t zone = -330;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = gw_read(k.t.root + "/time_correction.dat");
        std::string id = "s" + std::to_string(n++);
        CnJson a(k.scall(id, "sync", c.params));
        if (c.zone == INT64_MIN) {
            EXPECT_EQ(a.text("error"), err_text(2456, "NS_RPC_ERROR_PARAMS"));
            EXPECT_EQ(gw_read(k.t.root + "/time_correction.dat"), before);
        } else {
            offset += c.shift_ms;
            zone = c.zone;
            EXPECT_EQ(a.num("result/zone"), zone) << a.text("");
            EXPECT_NEAR((double)a.num("result/time"), (double)(wall_ms() + offset), 5000);
        }
        CnJson t(k.scall(id + "t", "time"));
        EXPECT_EQ(t.num("result/zone"), zone);
        EXPECT_NEAR((double)t.num("result/time"), (double)(wall_ms() + offset), 5000);
    }
    // The correction lives in the shared file of the working directory.
    std::string file = gw_read(k.t.root + "/time_correction.dat");
    ASSERT_EQ(file.size(), 16u);
    int64_t stored_zone = 0;
    memcpy(&stored_zone, file.data() + 8, 8);
    EXPECT_EQ(stored_zone, zone * 60);
}

TEST(CnMethods, ForwardingToCoreAndExec) {
    CnTree k;
    CnOptions o;
    o.ws_roles = {"exec"};  // one sibling over WebSocket
    o.link_timeout = 1000;
    k.prepare(o);
    k.net.with([&] {
        k.fakes["core"]->answers["fail"] =
            "\"error\":{\"code\":-32601,\"message\":\"Method not found\",\"data\":\"x\"}";
        k.fakes["core"]->silent.insert("slow");
    });
    ASSERT_TRUE(k.start());

    struct Case {
        const char *method;
        std::string params;
        const char *role;
    };
    const Case cases[] = {
        {"status", "{\"vars\":[\"a\",\"b\"]}", "core"},
        {"status", "", "core"},
        {"set", "{\"var\":\"a\",\"value\":1.5,\"payload\":{\"q\":\"\\\"\"}}", "core"},
        {"exec", "{\"command\":\"uptime\",\"timeout\":5}", "exec"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        std::string id = "f" + std::to_string(n++);
        CnJson a(k.scall(id, c.method, c.params));
        EXPECT_EQ(a.str("result/fake"), c.role) << a.text("");
        EXPECT_EQ(a.str("result/called"), c.method);
        FakeCall got = k.last_call(c.role, c.method);
        EXPECT_EQ(got.params, c.params);
        if (c.params.empty()) {
            EXPECT_EQ(got.text.find("params"), std::string::npos) << got.text;
        }
        // The sibling sees a request id of this side's own, as a string.
        EXPECT_EQ(got.text.find("\"id\":\"" + got.id + "\""), got.text.find("\"id\""));
    }
    // The same for a local client of the unix socket.
    GwClient u;
    ASSERT_TRUE(k.client(&u));
    EXPECT_EQ(CnJson(cn_call(u, "l1", "status", "{\"vars\":[]}")).str("result/fake"), "core");

    // Core's error is relayed as it is, under the caller's id.
    k.net.with([&] { k.fakes["core"]->answers["status"] = k.fakes["core"]->answers["fail"]; });
    EXPECT_EQ(
        k.scall("e1", "status"),
        "{\"jsonrpc\":\"2.0\",\"id\":\"e1\",\"error\":{\"code\":-32601,\"message\":\"Method not found\",\"data\":\"x\"}}");
    k.net.with([&] { k.fakes["core"]->answers.erase("status"); });

    // No answer within the link's time-out: 2451; the link drops first: 2450.
    k.net.with([&] { k.fakes["core"]->silent.insert("set"); });
    EXPECT_EQ(CnJson(k.scall("e2", "set", "{\"var\":\"a\"}")).text("error"), err_text(2451, "NS_RPC_ERROR_TIMEOUT"));
    k.net.with([&] { k.cloud->send(k.cloud->latest(), gw_request("e3", "set", "{\"var\":\"b\"}")); });
    ASSERT_TRUE(k.wait_calls("core", "set", 3));
    ASSERT_TRUE(k.stop_fake("core"));
    std::string e3;
    ASSERT_TRUE(k.net.wait([&] { return !(e3 = k.cloud->answer_to("e3")).empty(); }, 10000));
    EXPECT_EQ(CnJson(e3).text("error"), err_text(2450, "NS_RPC_ERROR_DISCONNECTED"));

    // Offline siblings are answered at once.
    ASSERT_TRUE(k.stop_fake("exec"));
    EXPECT_EQ(CnJson(k.scall("o1", "status")).text("error"), err_text(3000, "CONNECT_ERROR_CORE_OFFLINE"));
    EXPECT_EQ(CnJson(k.scall("o2", "set", "{\"var\":\"a\"}")).text("error"),
              err_text(3000, "CONNECT_ERROR_CORE_OFFLINE"));
    EXPECT_EQ(CnJson(k.scall("o3", "exec", "{\"command\":\"x\"}")).text("error"),
              err_text(3001, "CONNECT_ERROR_EXEC_OFFLINE"));
    EXPECT_EQ(CnJson(cn_call(u, "o4", "exec")).text("error"), err_text(3001, "CONNECT_ERROR_EXEC_OFFLINE"));

    // They come back.
    ASSERT_TRUE(k.restart_fake("core"));
    ASSERT_TRUE(k.restart_fake("exec"));
    EXPECT_EQ(CnJson(k.scall("b1", "status")).str("result/fake"), "core");
    EXPECT_EQ(CnJson(k.scall("b2", "exec")).str("result/fake"), "exec");
}

TEST(CnMethods, Gwapi) {
    CnTree k;
    k.prepare();
    k.net.with([&] {
        k.fakes["keystead"]->answers["x"] =
            "\"error\":{\"code\":2455,\"message\":\"NS_RPC_ERROR_METHOD\",\"data\":\"x\"}";
    });
    ASSERT_TRUE(k.start());

    // Forwarded: keystead's answer comes back verbatim.
    std::string a = k.scall("g1", "gwapi", "{\"method\":\"x\"}");
    EXPECT_EQ(
        a,
        "{\"jsonrpc\":\"2.0\",\"id\":\"g1\",\"error\":{\"code\":2455,\"message\":\"NS_RPC_ERROR_METHOD\",\"data\":\"x\"}}");
    FakeCall got = k.last_call("keystead", "x");
    EXPECT_EQ(got.params, "");
    EXPECT_EQ(got.text.find("params"), std::string::npos) << got.text;

    a = k.scall("g2", "gwapi", "{\"method\":\"get_config\",\"params\":{\"service\":\"core\",\"a\":[1,{\"b\":null}]}}");
    EXPECT_EQ(a,
              "{\"jsonrpc\":\"2.0\",\"id\":\"g2\",\"result\":{\"fake\":\"keystead\",\"called\":\"get_config\","
              "\"params\":{\"service\":\"core\",\"a\":[1,{\"b\":null}]}}}");
    got = k.last_call("keystead", "get_config");
    EXPECT_EQ(got.params, "{\"service\":\"core\",\"a\":[1,{\"b\":null}]}");
    EXPECT_EQ(got.text.find("\"id\":\"" + got.id + "\""), got.text.find("\"id\""));
    EXPECT_EQ(CnJson(k.scall("g3", "gwapi", "{\"method\":\"script.list_2\",\"params\":[3]}")).str("result/called"),
              "script.list_2");

    // Refused here, nothing reaches keystead.
    int calls = k.net.with([&] { return (int)k.fakes["keystead"]->requests.size(); });
    struct Case {
        const char *name;
        std::string params;
        std::string error;
    };
    const Case refused[] = {
        {"no method", "{}", err_text(2455, "NS_RPC_ERROR_METHOD")},
        {"no params", "", err_text(2455, "NS_RPC_ERROR_METHOD")},
        {"quote in the name", "{\"method\":\"x\\\",\\\"method\\\":\\\"reboot\"}",
         err_text(2456, "NS_RPC_ERROR_PARAMS")},
        {"slash", "{\"method\":\"a/b\"}", err_text(2456, "NS_RPC_ERROR_PARAMS")},
        {"blank", "{\"method\":\"a b\"}", err_text(2456, "NS_RPC_ERROR_PARAMS")},
        {"empty", "{\"method\":\"\"}", err_text(2456, "NS_RPC_ERROR_PARAMS")},
        {"control character", "{\"method\":\"a\\nb\"}", err_text(2456, "NS_RPC_ERROR_PARAMS")},
    };
    int n = 0;
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        CnJson r(k.scall("r" + std::to_string(n++), "gwapi", c.params));
        EXPECT_EQ(r.text("error"), c.error);
        EXPECT_FALSE(r.has("error/data"));
    }
    EXPECT_EQ(k.net.with([&] { return (int)k.fakes["keystead"]->requests.size(); }), calls);

    // keystead offline: 3002 whatever the params.
    ASSERT_TRUE(k.stop_fake("keystead"));
    for (const std::string &p :
         {std::string("{}"), std::string("{\"method\":\"x\"}"), std::string("{\"method\":\"a\\\"b\"}")}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(CnJson(k.scall("k" + std::to_string(n++), "gwapi", p)).text("error"),
                  err_text(3002, "CONNECT_ERROR_KEYSTEAD_OFFLINE"));
    }
}

TEST(CnMethods, AnsweredAtOnce) {
    CnTree k;
    k.prepare();
    ASSERT_TRUE(k.start());
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"ping", ""}, {"load", "\"/p/pack.tar.gz\""}, {"load", ""}, {"reboot", ""}, {"reboot", ""},
    };
    int n = 0;
    for (const auto &c : calls) {
        SCOPED_TRACE(c.first);
        std::string id = "q" + std::to_string(n++);
        EXPECT_EQ(k.scall(id, c.first, c.second), "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":true}");
    }
    // A local peer that asks to be disconnected gets its answer, then loses the connection;
    // the server link stays.
    GwClient u;
    ASSERT_TRUE(k.client(&u));
    EXPECT_EQ(cn_call(u, "d", "disconnect"), "{\"jsonrpc\":\"2.0\",\"id\":\"d\",\"result\":true}");
    std::string more;
    EXPECT_FALSE(u.recv(&more, 5000));
    EXPECT_TRUE(u.closed);
    EXPECT_EQ(CnJson(k.scall("after", "ping")).text("result"), "true");
    EXPECT_EQ(k.count_log("server disconnected"), 0);
    // A method that is not registered: 2455 with its name.
    EXPECT_EQ(CnJson(k.scall("u", "nosuch")).text("error"),
              "{\"code\":2455,\"message\":\"NS_RPC_ERROR_METHOD\",\"data\":\"nosuch\"}");
}

// A correction that holds the clock a year before 1970 (left by an earlier version): "time"
// answers 0, and one "sync" with what the server measured against that puts the clock right.
TEST(CnMethods, SyncAfterAClockHeldAt1970) {
    CnTree k;
    k.prepare();
    ASSERT_TRUE(write_correction(k, -(wall_ms() + INT64_C(365) * 86400000), 0));
    ASSERT_TRUE(k.start());
    CnJson t0(k.scall("t0", "time"));
    ASSERT_EQ(t0.num("result/time"), 0) << t0.text("");
    const int64_t want = INT64_C(1700000000000);
    CnJson a(k.scall("s1", "sync", "{\"dt\":" + std::to_string(want) + ",\"zone\":60}"));
    EXPECT_EQ(a.num("result/zone"), 60) << a.text("");
    EXPECT_NEAR((double)a.num("result/time"), (double)want, 5000);
    CnJson t(k.scall("t1", "time"));
    EXPECT_NEAR((double)t.num("result/time"), (double)want, 5000);
}

// A correction that cannot be saved (the disk of the working directory is full): "sync" answers
// 3003 with the system's text, and the clock, the zone and the file stay as they were; with room
// again "sync" sets them.
TEST(CnMethods, UnsavedSyncChangesNothing) {
    CnTree k;
    TestTmpfs fs;
    if (!fs.mount_on(k.t.root)) GTEST_SKIP() << fs.why;
    k.prepare();
    ASSERT_TRUE(write_correction(k, 3600000, 180 * 60));
    const std::string file = k.t.root + "/time_correction.dat";
    const std::string before = gw_read(file);
    ASSERT_TRUE(k.start());
    ASSERT_TRUE(fs.full()) << fs.why;
    CnJson a(k.scall("s1", "sync", "{\"dt\":7200000,\"zone\":-60}"));
    EXPECT_EQ(a.num("error/code"), 3003) << a.text("");
    EXPECT_EQ(a.str("error/message"), "CONNECT_ERROR_TIME_NOT_SAVED");
    EXPECT_EQ(a.str("error/data"), strerror(ENOSPC));
    CnJson t(k.scall("t1", "time"));
    EXPECT_EQ(t.num("result/zone"), 180);
    EXPECT_NEAR((double)t.num("result/time"), (double)(wall_ms() + 3600000), 5000);
    EXPECT_EQ(gw_read(file), before);
    ASSERT_TRUE(fs.room()) << fs.why;
    CnJson b(k.scall("s2", "sync", "{\"dt\":7200000,\"zone\":-60}"));
    EXPECT_EQ(b.num("result/zone"), -60) << b.text("");
    EXPECT_NEAR((double)b.num("result/time"), (double)(wall_ms() + 3600000 + 7200000), 5000);
}
