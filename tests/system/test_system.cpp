// The three service programs as one system (test_system.h): the paths that cross programs. A
// sibling's "send" to bellhop reaches the Bot API and its "status" comes back; the cloud server's
// "gwapi" travels through connect to keystead (and on to keystead's siblings) and back; the cloud
// server's "sync" moves the clock that keystead reports; a program killed with SIGKILL and started
// again leaves the others working, its links come back, and the requests it left pending are
// answered 2450 (peer lost) or 2451 (no answer in time). The browser's path is tested by
// gateway.test.mjs beside this file.
#include "test_system.h"

namespace {

struct System : ::testing::Test {
    SysTree g;
    void SetUp() override {
        ASSERT_TRUE(g.prepare());
        ASSERT_TRUE(g.start_all()) << "keystead:\n" << g.log("keystead") << "\nconnect:\n" << g.log("connect");
    }
    void TearDown() override { EXPECT_TRUE(g.stop_all()); }

    // "gwapi" from the cloud server: keystead's method with params, relayed by connect.
    std::string gwapi(const std::string &id, const std::string &method, const std::string &params = "{}",
                      int timeout_ms = 10000) {
        return g.cloud_call(id, "gwapi", "{\"method\":\"" + method + "\",\"params\":" + params + "}", timeout_ms);
    }
    // Whether the cloud server received (within ms) a message containing needle, from message from on.
    bool cloud_heard(const std::string &needle, size_t from = 0, int ms = 10000) {
        return g.net.wait(
            [&] {
                for (size_t i = from; i < g.cloud->messages.size(); i++)
                    if (sys_has(g.cloud->messages[i], needle)) return true;
                return false;
            },
            ms);
    }
    int64_t keystead_timestamp(GwClient &c, const std::string &id) {
        GwJson a(c.call(id, gw_request(id, "get_time")));
        return a.ok() && a.has("result/timestamp") ? a.num("result/timestamp") : -1;
    }
    // A sibling's "send" to bellhop, its "status" event, and the Bot API call it made.
    void send_through_bellhop(const std::string &id, const std::string &text) {
        GwClient c;
        ASSERT_TRUE(g.sibling(&c, "bellhop"));
        ASSERT_TRUE(
            sys_has(c.call("s" + id, gw_request("s" + id, "subscribe", "{\"event\":\"status\"}")), "\"result\""));
        size_t before = g.api.calls_of("sendMessage").size();
        std::string a =
            c.call(id, gw_request(id, "send", "{\"addr\":{\"chat_id\":\"4242\"},\"data\":\"" + text + "\"}"));
        EXPECT_TRUE(sys_has(a, "\"result\":true")) << a;
        std::string st = c.next_event("status", 10000);
        EXPECT_TRUE(sys_has(st, "\"request_id\":\"" + id + "\"")) << st;
        EXPECT_TRUE(sys_has(st, "\"ok\":true")) << st;
        ASSERT_TRUE(g.api.wait_calls("sendMessage", before + 1));
        BhCall sent = g.api.calls_of("sendMessage").back();
        EXPECT_EQ("/bot" + sys_bot_token + "/sendMessage", sent.path);
        GwJson body(sent.body);
        EXPECT_EQ("4242", body.str("chat_id"));
        EXPECT_EQ(text, body.str("text"));
    }
};

TEST_F(System, SiblingSendReachesTheBotApiAndItsStatusComesBack) {
    send_through_bellhop("m1", "door opened");
    // connect links to bellhop: its "info" event gives the cloud server the link's state.
    std::string sub = g.cloud_call("i1", "subscribe", "{\"event\":\"info\"}");
    EXPECT_TRUE(sys_has(sub, "\"result\"")) << sub;
    EXPECT_TRUE(cloud_heard("\"bellhop\":\"connected\""));
}

TEST_F(System, CloudGwapiTravelsThroughConnectToKeysteadAndBack) {
    // Answered by keystead itself.
    std::string va = gwapi("g1", "version");
    EXPECT_TRUE(sys_has(va, "\"result\"")) << va;
    // Relayed by keystead to core, whose answer comes back through both programs.
    std::string la = gwapi("g2", "var_list", "{\"filter\":\"t*\"}");
    GwJson l(la);
    EXPECT_EQ("core", l.str("result/fake")) << la;
    EXPECT_EQ("list", l.str("result/called"));
    EXPECT_EQ("{\"filter\":\"t*\"}", l.text("result/params"));
    // "api" of each program, as the cloud server sees them: keystead's 33 methods and connect's
    // 11, each with the built-in "api", "subscribe" and "unsubscribe".
    GwJson ka(gwapi("g4", "api"));
    const json_token *km = json_path_tok(ka.root, "result/request_methods");
    ASSERT_NE(nullptr, km) << ka.text("result");
    EXPECT_EQ(36, km->size);
    GwJson ca(g.cloud_call("g5", "api"));
    const json_token *cm = json_path_tok(ca.root, "result/request_methods");
    ASSERT_NE(nullptr, cm);
    EXPECT_EQ(14, cm->size);
    // A keystead error travels back unchanged in content: no such method there.
    std::string ea = gwapi("g3", "no_such_method");
    EXPECT_EQ(2455, GwJson(ea).num("error/code")) << ea;
}

TEST_F(System, CloudSyncMovesTheClockKeysteadReports) {
    GwClient web;
    ASSERT_TRUE(g.web(&web));
    int64_t before = keystead_timestamp(web, "t1");
    ASSERT_GT(before, 0);
    std::string sa = g.cloud_call("sync1", "sync", "{\"dt\":7200000,\"zone\":180}");
    GwJson s(sa);
    ASSERT_TRUE(s.has("result/time")) << sa;
    EXPECT_EQ(180, s.num("result/zone"));
    // keystead re-reads the shared correction file at most once a second.
    int64_t after = -1;
    int zone = 0;
    EXPECT_TRUE(gw_wait_for(
        [&] {
            GwJson a(web.call("t2", gw_request("t2", "get_time")));
            after = a.num("result/timestamp");
            zone = (int)a.num("result/timezone");
            return after >= before + 7200 - 5;
        },
        10000))
        << before << " " << after;
    EXPECT_LT(after, before + 7200 + 60);
    EXPECT_EQ(180 * 60, zone);
    // connect's own "time" agrees.
    GwJson t(g.cloud_call("time1", "time"));
    EXPECT_NEAR((double)after, (double)(t.num("result/time") / 1000), 5.0);
}

TEST_F(System, KilledProgramsComeBackAndPendingRequestsAreAnswered) {
    // keystead dies with a relayed request pending at connect: the cloud gets 2450.
    g.set_silent("core", "list", true);
    std::string pending_id = "k1";
    g.net.with([&] { g.cloud->send(g.cloud->latest(), gw_request(pending_id, "gwapi", "{\"method\":\"var_list\"}")); });
    ASSERT_TRUE(g.net.wait([&] { return g.fakes["core"]->count("list") >= 1; }, 10000));
    int cn_disc = g.count_log("connect", "service disconnected: keystead");
    int cn_conn = g.count_log("connect", "service connected: keystead");
    g.t.kill9(g.procs["keystead"]);
    ASSERT_TRUE(g.net.wait([&] { return !g.cloud->answer_to(pending_id).empty(); }, 10000));
    std::string lt = g.net.with([&] { return g.cloud->answer_to(pending_id); });
    GwJson lost(lt);
    EXPECT_EQ(2450, lost.num("error/code")) << lt;
    EXPECT_EQ("NS_RPC_ERROR_DISCONNECTED", lost.str("error/message"));
    EXPECT_TRUE(g.wait_log("connect", "service disconnected: keystead", cn_disc + 1));
    // While it is down connect says so, and the other programs go on working.
    std::string oa = gwapi("k2", "version");
    EXPECT_EQ(3002, GwJson(oa).num("error/code")) << oa;
    send_through_bellhop("m2", "while keystead is down");

    // keystead again: connect's link comes back by itself and the path works.
    ASSERT_TRUE(g.start("keystead")) << g.log("keystead");
    EXPECT_TRUE(g.wait_log("connect", "service connected: keystead", cn_conn + 1));
    int tries = 0;
    ASSERT_TRUE(
        gw_wait_for([&] { return sys_has(gwapi("k3." + std::to_string(++tries), "version"), "\"result\""); }, 15000));
    // core still silent: keystead answers 2451 after its link's timeout, relayed to the cloud.
    std::string lta = gwapi("k4", "var_list", "{}", 15000);
    GwJson late(lta);
    EXPECT_EQ(2451, late.num("error/code")) << lta;
    EXPECT_EQ("NS_RPC_ERROR_TIMEOUT", late.str("error/message"));
    // and connect's own request to core times out the same way.
    g.set_silent("core", "status", true);
    std::string l2 = g.cloud_call("k5", "status", "{\"vars\":[\"a\"]}", 15000);
    EXPECT_EQ(2451, GwJson(l2).num("error/code")) << l2;
    g.set_silent("core", "list", false);
    g.set_silent("core", "status", false);

    // bellhop dies and comes back: connect links to it again (and tells the cloud server in its
    // "info" event), sends work again.
    std::string sub = g.cloud_call("i1", "subscribe", "{\"event\":\"info\"}");
    EXPECT_TRUE(sys_has(sub, "\"result\"")) << sub;
    int bh_conn = g.count_log("connect", "service connected: bellhop");
    size_t heard = g.net.with([&] { return g.cloud->messages.size(); });
    g.t.kill9(g.procs["bellhop"]);
    EXPECT_TRUE(g.wait_log("connect", "service disconnected: bellhop"));
    EXPECT_TRUE(cloud_heard("\"bellhop\":\"disconnected\"", heard));
    heard = g.net.with([&] { return g.cloud->messages.size(); });
    EXPECT_EQ("core", GwJson(gwapi("k6", "var_list")).str("result/fake"));
    ASSERT_TRUE(g.start("bellhop")) << g.log("bellhop");
    EXPECT_TRUE(g.wait_log("connect", "service connected: bellhop", bh_conn + 1));
    EXPECT_TRUE(cloud_heard("\"bellhop\":\"connected\"", heard));
    send_through_bellhop("m3", "after the restart");

    // connect dies and comes back: the cloud server is dialled again; keystead's web side never
    // noticed.
    int accepted = g.net.with([&] { return g.cloud->accepted; });
    g.t.kill9(g.procs["connect"]);
    GwClient web;
    ASSERT_TRUE(g.web(&web));
    EXPECT_GT(keystead_timestamp(web, "w1"), 0);
    ASSERT_TRUE(g.start("connect")) << g.log("connect");
    EXPECT_GT(g.net.with([&] { return g.cloud->accepted; }), accepted);
    EXPECT_EQ("core", GwJson(gwapi("k7", "var_list")).str("result/fake"));
}

}  // namespace
