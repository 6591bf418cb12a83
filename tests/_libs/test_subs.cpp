// Subscriptions, driven as processes: clients that frame BNRY and WebSocket themselves subscribe
// to the fixture service's events; the fixture's own remote subscription on its sibling link
// follows the sibling through a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "gwtree.h"
#include "rawsock.h"

namespace {

// Hook lines are written after the answer went out: wait until exactly one such line is there.
bool wait_line(GwTree &t, const std::string &line) {
    return gw_wait_for([&] { return count_lines(hooks(t, "a"), line) == 1; }, 5000);
}

std::string result(const std::string &id, const std::string &value) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":" + value + "}";
}

std::string error(const std::string &id, int code, const std::string &name) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"error\":{\"code\":" + std::to_string(code) +
        ",\"message\":\"" + name + "\"}}";
}

std::string data_message(const std::string &event, const char *id, const std::string &data) {
    std::string m = "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":\"" + event + "\"";
    if (id) m += ",\"id\":\"" + std::string(id) + "\"";
    return m + ",\"data\":" + data + "}}";
}

// The connection id the service gave this client.
std::string conn_of(GwClient &c) {
    std::string r = c.call("conn", gw_request("conn", "info"));
    size_t at = r.find("\"conn\":");
    if (at == std::string::npos) return "?";
    return std::to_string(strtoul(r.c_str() + at + 7, nullptr, 10));
}

// One fixture with a unix socket and a WebSocket port.
struct Served {
    GwTree t;
    GwProc *p = nullptr;
    uint16_t port = 0;
    Served() {
        port = raw_free_port();
        t.add_service("a", fixture);
        p = start_running(t, "a", {"FX_UNIX=a.us", "FX_TCP_PORT=" + std::to_string(port), "FX_LISTEN_TCP=1"});
    }
    bool connect(GwClient &c, bool ws) { return ws ? c.connect_ws(port) : c.connect_unix(t.root + "/a.us"); }
};

}  // namespace

class SubsTransport : public ::testing::TestWithParam<bool> {};

TEST_P(SubsTransport, SubscribeAnswersInRegistrationOrderAndPublishes) {
    Served s;
    ASSERT_NE(s.p, nullptr);
    GwClient c;
    ASSERT_TRUE(s.connect(c, GetParam()));
    std::string conn = conn_of(c);
    EXPECT_EQ(c.call("1", gw_request("1", "subscribe", "{\"event\":[\"tick\",\"news\",\"nope\",null],\"id\":\"s1\"}")),
              result("1", "{\"events\":[\"news\",\"tick\"]}"));
    EXPECT_EQ(c.call("2", gw_request("2", "subcount")), result("2", "2"));
    EXPECT_TRUE(wait_line(s.t, "subscribe " + conn + ":news:s1 options=-"));

    EXPECT_EQ(c.call("3", gw_request("3", "publish", "{\"event\":\"news\",\"data\":{\"x\":[1,\"\\u00e9\"]}}")),
              result("3", "1"));
    EXPECT_EQ(c.next_note(5000), data_message("news", "s1", "{\"x\":[1,\"\xc3\xa9\"]}"));
    EXPECT_EQ(c.call("4", gw_request("4", "publish", "{\"event\":\"tick\"}")), result("4", "1"));
    EXPECT_EQ(c.next_note(5000),
              "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":\"tick\",\"id\":\"s1\"}}");

    // The same subscribe again: no second subscription, the hook runs again with the options.
    EXPECT_EQ(c.call("5", gw_request("5", "subscribe", "{\"event\":\"news\",\"id\":\"s1\",\"options\":{\"o\":1}}")),
              result("5", "{\"events\":[\"news\"]}"));
    EXPECT_EQ(c.call("6", gw_request("6", "subcount")), result("6", "2"));
    EXPECT_TRUE(wait_line(s.t, "subscribe " + conn + ":news:s1 options={\"o\":1}"));

    // Nothing registered by these names: 2452, nothing changes.
    for (const char *params : {"{\"event\":\"nope\"}", "{\"event\":[]}", "{\"event\":[null]}"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(c.call("7", gw_request("7", "subscribe", params)),
                  error("7", 2452, "NS_RPC_ERROR_SUBCRIPTION_EVENT"));
        EXPECT_EQ(c.call("8", gw_request("8", "unsubscribe", params)),
                  error("8", 2452, "NS_RPC_ERROR_SUBCRIPTION_EVENT"));
    }
    EXPECT_EQ(c.call("9", gw_request("9", "subcount")), result("9", "2"));
    stop_clean(s.t, s.p);
}

TEST_P(SubsTransport, UnsubscribeWithOptionsKeepsWithoutClosesAndAllMeansAll) {
    Served s;
    ASSERT_NE(s.p, nullptr);
    GwClient c, other;
    ASSERT_TRUE(s.connect(c, GetParam()));
    ASSERT_TRUE(s.connect(other, !GetParam()));
    std::string conn = conn_of(c);
    // No event: every event; no id: the key ends in "(null)".
    EXPECT_EQ(c.call("1", gw_request("1", "subscribe")), result("1", "{\"events\":[\"news\",\"tick\"]}"));
    EXPECT_EQ(c.call("2", gw_request("2", "subscribe", "{\"event\":\"news\",\"id\":\"k\"}")),
              result("2", "{\"events\":[\"news\"]}"));
    EXPECT_EQ(other.call("3", gw_request("3", "subscribe", "{\"event\":\"news\",\"id\":\"o\"}")),
              result("3", "{\"events\":[\"news\"]}"));
    EXPECT_EQ(c.call("4", gw_request("4", "subcount")), result("4", "4"));
    EXPECT_TRUE(wait_line(s.t, "subscribe " + conn + ":news:(null) options=-"));

    EXPECT_EQ(
        c.call("5", gw_request("5", "unsubscribe", "{\"event\":\"news\",\"id\":\"k\",\"options\":{\"keep\":true}}")),
        result("5", "{\"events\":[\"news\"]}"));
    EXPECT_TRUE(wait_line(s.t, "unsubscribe " + conn + ":news:k options={\"keep\":true}"));
    EXPECT_EQ(c.call("6", gw_request("6", "subcount")), result("6", "4"));

    EXPECT_EQ(c.call("7", gw_request("7", "unsubscribe", "{\"event\":\"news\",\"id\":\"k\"}")),
              result("7", "{\"events\":[\"news\"]}"));
    EXPECT_EQ(c.call("8", gw_request("8", "subcount")), result("8", "3"));

    // Unsubscribe of everything without an id ends every subscription of this peer only.
    EXPECT_EQ(c.call("9", gw_request("9", "unsubscribe")), result("9", "{\"events\":[\"news\",\"tick\"]}"));
    EXPECT_EQ(c.call("10", gw_request("10", "subcount")), result("10", "1"));
    EXPECT_EQ(c.call("11", gw_request("11", "publish", "{\"event\":\"news\",\"data\":5}")), result("11", "1"));
    EXPECT_EQ(other.next_note(5000), data_message("news", "o", "5"));
    std::string stray;
    EXPECT_FALSE(c.recv(&stray, 300)) << stray;
    stop_clean(s.t, s.p);
}

TEST_P(SubsTransport, CloseSendsTheErrorOrNothingAndPeerLossFrees) {
    Served s;
    ASSERT_NE(s.p, nullptr);
    GwClient c, d;
    ASSERT_TRUE(s.connect(c, GetParam()));
    ASSERT_TRUE(s.connect(d, GetParam()));
    std::string dconn = conn_of(d);
    c.call("1", gw_request("1", "subscribe", "{\"event\":\"news\",\"id\":\"a\\\"b\"}"));
    c.call("2", gw_request("2", "subscribe", "{\"event\":\"tick\"}"));
    d.call("3", gw_request("3", "subscribe", "{\"event\":\"news\",\"id\":\"d\"}"));
    EXPECT_EQ(c.call("4", gw_request("4", "subcount")), result("4", "3"));

    // With a code every closed subscriber hears it; the id is escaped.
    EXPECT_EQ(c.call("5", gw_request("5", "close_subs", "{\"event\":\"news\",\"code\":2450}")), result("5", "2"));
    EXPECT_EQ(c.next_note(5000),
              "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":\"news\",\"id\":\"a\\\"b\","
              "\"close\":true,\"error\":{\"code\":2450,\"message\":\"NS_RPC_ERROR_DISCONNECTED\"}}}");
    EXPECT_EQ(d.next_note(5000),
              "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":\"news\",\"id\":\"d\","
              "\"close\":true,\"error\":{\"code\":2450,\"message\":\"NS_RPC_ERROR_DISCONNECTED\"}}}");
    EXPECT_EQ(c.call("6", gw_request("6", "publish", "{\"event\":\"news\",\"data\":1}")), result("6", "0"));

    // Code 0 closes silently.
    EXPECT_EQ(c.call("7", gw_request("7", "close_subs", "{\"event\":\"tick\",\"code\":0}")), result("7", "1"));
    std::string stray;
    EXPECT_FALSE(c.recv(&stray, 300)) << stray;
    EXPECT_EQ(c.call("8", gw_request("8", "subcount")), result("8", "0"));

    // A subscriber that goes away: its unsubscribe hook runs and its subscriptions are freed.
    d.call("9", gw_request("9", "subscribe", "{\"event\":\"news\",\"id\":\"gone\"}"));
    EXPECT_EQ(c.call("10", gw_request("10", "subcount")), result("10", "1"));
    d.close();
    EXPECT_TRUE(gw_wait_for(
        [&] { return c.call("11", gw_request("11", "info")).find("\"subscriptions\":0") != std::string::npos; },
        10000));
    EXPECT_TRUE(wait_line(s.t, "unsubscribe " + dconn + ":news:gone options=-"));
    stop_clean(s.t, s.p);
}

INSTANTIATE_TEST_SUITE_P(Transports, SubsTransport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return std::string(i.param ? "ws" : "bnry"); });

TEST(SubsPublish, OneMessagePerSubscriptionAcrossPeers) {
    Served s;
    ASSERT_NE(s.p, nullptr);
    std::vector<GwClient> cs(4);
    for (size_t i = 0; i < cs.size(); i++) {
        ASSERT_TRUE(s.connect(cs[i], i % 2 == 1));
        std::string id = "c" + std::to_string(i);
        cs[i].call(id,
                   gw_request(id, "subscribe",
                              "{\"event\":\"" + std::string(i < 3 ? "news" : "tick") + "\",\"id\":\"" + id + "\"}"));
    }
    EXPECT_EQ(cs[0].call("p", gw_request("p", "publish", "{\"event\":\"news\",\"data\":\"hi\"}")), result("p", "3"));
    for (size_t i = 0; i < 3; i++) {
        std::string id = "c" + std::to_string(i);
        EXPECT_EQ(cs[i].next_note(5000), data_message("news", id.c_str(), "\"hi\""));
    }
    std::string stray;
    EXPECT_FALSE(cs[3].recv(&stray, 300)) << stray;
    stop_clean(s.t, s.p);
}

// More subscriptions on one peer than a 16-bit counter holds; all go with the peer.
TEST(SubsPublish, ManySubscriptionsOnOnePeer) {
    const int n = 33000;
    Served s;
    ASSERT_NE(s.p, nullptr);
    GwClient c, probe;
    ASSERT_TRUE(s.connect(c, false));
    ASSERT_TRUE(s.connect(probe, false));
    // In batches of 1000 requests per frame, each batch's answers read before the next is sent.
    int answers = 0;
    for (int first = 0; first < n; first += 1000) {
        std::string batch = "[";
        for (int i = first; i < first + 1000 && i < n; i++)
            batch += std::string(i > first ? "," : "") +
                gw_request("q" + std::to_string(i), "subscribe",
                           "{\"event\":\"tick\",\"id\":\"" + std::to_string(i) + "\"}");
        ASSERT_TRUE(c.send(batch + "]"));
        std::string m;
        int want = std::min(n, first + 1000);
        while (answers < want && c.recv(&m, 30000))
            if (m.find("\"result\":{\"events\":[\"tick\"]}") != std::string::npos) answers++;
        ASSERT_EQ(answers, want);
    }
    EXPECT_EQ(answers, n);
    EXPECT_EQ(probe.call("1", gw_request("1", "subcount", "{\"event\":\"tick\"}")), result("1", std::to_string(n)));
    c.close();
    EXPECT_TRUE(gw_wait_for(
        [&] { return probe.call("3", gw_request("3", "info")).find("\"subscriptions\":0") != std::string::npos; },
        30000));
    stop_clean(s.t, s.p);
}

// The fixture subscribes to its sibling's "news" each time the link connects.
TEST(SubsRemote, RemoteSubscriptionFollowsTheSiblingThroughARestart) {
    GwTree t;
    add_sibling_pair(t);
    GwProc *a = start_running(t, "a", {"FX_UNIX=a.us", "FX_SUBSCRIBE=1"});
    ASSERT_NE(a, nullptr);
    GwProc *b = start_running(t, "b", {"FX_UNIX=b.us"});
    ASSERT_NE(b, nullptr);
    GwClient ca, cb;
    ASSERT_TRUE(ca.connect_unix(t.root + "/a.us"));
    ASSERT_TRUE(cb.connect_unix(t.root + "/b.us"));
    // B holds A's subscription once the link is up.
    ASSERT_TRUE(gw_wait_for(
        [&] { return cb.call("n", gw_request("n", "subcount", "{\"event\":\"news\"}")) == result("n", "1"); }, 10000));
    EXPECT_EQ(cb.call("1", gw_request("1", "publish", "{\"event\":\"news\",\"data\":{\"n\":1}}")), result("1", "1"));
    ASSERT_TRUE(gw_wait_for(
        [&] { return ca.call("r", gw_request("r", "remote")) == result("r", "[\"data:{\\\"n\\\":1}\"]"); }, 10000))
        << ca.call("r", gw_request("r", "remote"));

    // The sibling goes: the remote subscription is closed with 2450, once.
    cb.close();
    stop_clean(t, b);
    ASSERT_TRUE(gw_wait_for(
        [&] { return ca.call("r", gw_request("r", "remote")).find("close:2450") != std::string::npos; }, 10000));
    EXPECT_EQ(ca.call("r2", gw_request("r2", "remote")), result("r2", "[\"data:{\\\"n\\\":1}\",\"close:2450\"]"));

    // Back again: A subscribes anew on connect and receives again.
    b = start_running(t, "b", {"FX_UNIX=b.us"});
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(cb.connect_unix(t.root + "/b.us"));
    ASSERT_TRUE(gw_wait_for(
        [&] { return cb.call("n", gw_request("n", "subcount", "{\"event\":\"news\"}")) == result("n", "1"); }, 10000));
    EXPECT_EQ(cb.call("2", gw_request("2", "publish", "{\"event\":\"news\",\"data\":{\"n\":2}}")), result("2", "1"));
    ASSERT_TRUE(gw_wait_for(
        [&] { return ca.call("r", gw_request("r", "remote")).find("n\\\":2") != std::string::npos; }, 10000));
    // A close message from the publisher ends it with the publisher's code.
    EXPECT_EQ(cb.call("3", gw_request("3", "close_subs", "{\"event\":\"news\",\"code\":3901}")), result("3", "1"));
    ASSERT_TRUE(gw_wait_for(
        [&] { return ca.call("r", gw_request("r", "remote")).find("close:3901") != std::string::npos; }, 10000));
    EXPECT_EQ(ca.call("r3", gw_request("r3", "remote")),
              result("r3", "[\"data:{\\\"n\\\":1}\",\"close:2450\",\"data:{\\\"n\\\":2}\",\"close:3901\"]"));
    // Closed means gone at B as well as at A: a further publish reaches nobody.
    EXPECT_EQ(cb.call("4", gw_request("4", "publish", "{\"event\":\"news\",\"data\":3}")), result("4", "0"));
    stop_clean(t, b);
    stop_clean(t, a);
}

// A subscribe that the sibling refuses closes the remote subscription with the sibling's error.
TEST(SubsRemote, RefusedSubscribeClosesWithTheError) {
    GwTree t;
    add_sibling_pair(t);
    GwProc *a = nullptr, *b = nullptr;
    ASSERT_TRUE(start_sibling_pair(t, &a, &b, {"FX_SUBSCRIBE=nope"}));
    GwClient ca;
    ASSERT_TRUE(ca.connect_unix(t.root + "/a.us"));
    EXPECT_TRUE(
        gw_wait_for([&] { return ca.call("r", gw_request("r", "remote")) == result("r", "[\"close:2452\"]"); }, 10000))
        << ca.call("r", gw_request("r", "remote"));
    stop_clean(t, a);
    stop_clean(t, b);
}

// Relayed subscriptions: A serves "news" to its client through its own subscription at B, whose
// id is the served subscription's key.
TEST(SubsRemote, ProxyRelaysDataAndCloseAndEndsWithTheSubscriber) {
    GwTree t;
    add_sibling_pair(t);
    GwProc *a = nullptr, *b = nullptr;
    ASSERT_TRUE(start_sibling_pair(t, &a, &b, {"FX_RELAY=1"}));
    ASSERT_TRUE(wait_text([&] { return hooks(t, "a"); }, "connect peer\n"));
    GwClient c, pub;
    ASSERT_TRUE(c.connect_unix(t.root + "/a.us"));
    ASSERT_TRUE(pub.connect_unix(t.root + "/b.us"));
    std::string conn = conn_of(c);
    EXPECT_EQ(c.call("1", gw_request("1", "subscribe", "{\"event\":\"news\",\"id\":\"c1\"}")),
              result("1", "{\"events\":[\"news\"]}"));
    ASSERT_TRUE(gw_wait_for(
        [&] { return pub.call("n", gw_request("n", "subcount", "{\"event\":\"news\"}")) == result("n", "1"); }, 10000));
    // B holds it under A's key as its id.
    ASSERT_TRUE(wait_text([&] { return hooks(t, "b"); }, ":news:" + conn + ":news:c1 options=-\n"));
    EXPECT_EQ(pub.call("2", gw_request("2", "publish", "{\"event\":\"news\",\"data\":{\"v\":[1,2]}}")),
              result("2", "1"));
    EXPECT_EQ(c.next_note(10000), data_message("news", "c1", "{\"v\":[1,2]}"));
    // The publisher's close reaches the subscriber with its code and message.
    EXPECT_EQ(pub.call("3", gw_request("3", "close_subs", "{\"event\":\"news\",\"code\":3901,\"message\":\"bye\"}")),
              result("3", "1"));
    EXPECT_EQ(c.next_note(10000),
              "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":\"news\",\"id\":\"c1\","
              "\"close\":true,\"error\":{\"code\":3901,\"message\":\"bye\"}}}");
    EXPECT_TRUE(gw_wait_for([&] { return c.call("4", gw_request("4", "subcount")) == result("4", "0"); }, 10000));
    // Subscribed again, then the subscriber goes: A's relay at B goes too.
    EXPECT_EQ(c.call("5", gw_request("5", "subscribe", "{\"event\":\"news\",\"id\":\"c2\"}")),
              result("5", "{\"events\":[\"news\"]}"));
    ASSERT_TRUE(gw_wait_for(
        [&] { return pub.call("n", gw_request("n", "subcount", "{\"event\":\"news\"}")) == result("n", "1"); }, 10000));
    c.close();
    EXPECT_TRUE(gw_wait_for(
        [&] { return pub.call("n", gw_request("n", "subcount", "{\"event\":\"news\"}")) == result("n", "0"); }, 10000));
    stop_clean(t, a);
    stop_clean(t, b);
}
