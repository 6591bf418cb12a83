// The setup service's relayed subscriptions as a process: the shared "log" and "builder" relays
// and the per-subscriber "core" relay, against fake siblings.
#include "test_keystead.h"

namespace {

// Fixture for the path of a message through the service. A browser subscribes over WebSocket, the
// service subscribes at the fake sibling, emit makes the fake publish, and the browser reads the
// result with next_note. The fakes record the calls they receive, and the tests check the
// service's side through wait_calls and count_calls.
class KsSubs : public ::testing::Test {
  protected:
    KsTree k;
    void SetUp() override {
        k.prepare();
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // running service.
        ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
    }
    // A logged-in browser.
    void browser(GwClient *c) { ASSERT_TRUE(k.ws(c, k.hash)); }
    // Publishes on a sibling; the number of messages it sent.
    int64_t emit(const std::string &role, const std::string &params) {
        // Connects straight to the fake's own socket, for example "scrollery.us", past the
        // service. -1 means that the fake could not be reached, which keeps it apart from 0, a
        // publication without a subscriber.
        GwClient s;
        if (!k.unix_client(&s, role + ".us")) return -1;
        return KsJson(ks_call(s, "e", "emit", params)).num("result");
    }
    static std::string subscribe(GwClient &c, const std::string &params) {
        // The result is returned as JSON text, so callers compare the whole answer and an extra
        // event would show.
        return KsJson(ks_call(c, "sub", "subscribe", params)).text("result");
    }
    static std::string unsubscribe(GwClient &c, const std::string &params) {
        return KsJson(ks_call(c, "unsub", "unsubscribe", params)).text("result");
    }
    // A round trip through the service, so that what it did before has reached the siblings.
    void settle(GwClient &c) { EXPECT_EQ(KsJson(ks_call(c, "v", "version")).num("result/number"), 3079); }
};

}  // namespace

TEST_F(KsSubs, LogIsSharedBetweenSubscribers) {
    GwClient a, b;
    browser(&a);
    browser(&b);
    EXPECT_EQ(subscribe(a, "{\"event\":\"log\",\"id\":\"A\"}"), "{\"events\":[\"log\"]}");
    // The first subscriber must have opened the relay before the second joins, or the test would
    // not show that an existing one is reused. The two dashes stand for a missing id and missing
    // options: the ids of the browsers are not passed on.
    ASSERT_TRUE(k.wait_calls("scrollery", "subscribe log - -"));
    EXPECT_EQ(subscribe(b, "{\"event\":\"log\",\"id\":\"B\"}"), "{\"events\":[\"log\"]}");
    settle(b);
    // One message leaves the sibling although two browsers listen. The service makes the copies
    // and puts each subscriber's own id into them.
    EXPECT_EQ(emit("scrollery", "{\"event\":\"log\",\"data\":{\"line\":\"x\\ty\"}}"), 1);
    EXPECT_EQ(KsJson(a.next_note(5000)).text("params"),
              "{\"event\":\"log\",\"id\":\"A\",\"data\":{\"line\":\"x\\ty\"}}");
    EXPECT_EQ(KsJson(b.next_note(5000)).text("params"),
              "{\"event\":\"log\",\"id\":\"B\",\"data\":{\"line\":\"x\\ty\"}}");
    EXPECT_EQ(k.count_calls("scrollery", "subscribe log"), 1);

    EXPECT_EQ(unsubscribe(a, "{\"event\":\"log\",\"id\":\"A\"}"), "{\"events\":[\"log\"]}");
    settle(a);
    // The relay outlives the first unsubscribe because B still uses it. B's message is read first:
    // once it has arrived, the publication has passed through the service, and a short wait is
    // enough to see that A gets nothing.
    EXPECT_EQ(emit("scrollery", "{\"event\":\"log\",\"data\":2}"), 1);
    EXPECT_EQ(KsJson(b.next_note(5000)).text("params/data"), "2");
    EXPECT_EQ(a.next_note(200), "");
    EXPECT_EQ(k.count_calls("scrollery", "unsubscribe"), 0);

    EXPECT_EQ(unsubscribe(b, "{\"event\":\"log\",\"id\":\"B\"}"), "{\"events\":[\"log\"]}");
    EXPECT_TRUE(k.wait_calls("scrollery", "unsubscribe log - -"));
    // Waiting for the call shows that it came at least once; the round trip before the count gives
    // a second one time to show up. The sibling then has no subscriber left and reports 0.
    settle(b);
    EXPECT_EQ(k.count_calls("scrollery", "unsubscribe"), 1);
    EXPECT_EQ(emit("scrollery", "{\"event\":\"log\",\"data\":3}"), 0);
}

TEST_F(KsSubs, UnsubscribeWithOptionsKeepsTheRelay) {
    GwClient a;
    browser(&a);
    subscribe(a, "{\"event\":\"log\"}");
    ASSERT_TRUE(k.wait_calls("scrollery", "subscribe log"));
    // The subscription was made without options, so this request does not match it. The answer is
    // the same as for a real removal; only the message that still arrives below shows that the
    // subscription is kept.
    EXPECT_EQ(unsubscribe(a, "{\"event\":\"log\",\"options\":{\"level\":2}}"), "{\"events\":[\"log\"]}");
    // A count of 0 means something only after the service has handled the unsubscribe, hence the
    // round trip first.
    settle(a);
    EXPECT_EQ(k.count_calls("scrollery", "unsubscribe"), 0);
    EXPECT_EQ(emit("scrollery", "{\"event\":\"log\",\"data\":\"still\"}"), 1);
    EXPECT_EQ(KsJson(a.next_note(5000)).str("params/data"), "still");
}

TEST_F(KsSubs, DisconnectCountsAsUnsubscribe) {
    GwClient a;
    browser(&a);
    // One request with a list of events makes two subscriptions under the same id, on two
    // siblings. The browser is the only subscriber of both, so closing its connection must end
    // both relays.
    subscribe(a, "{\"event\":[\"log\",\"builder\"],\"id\":\"z\"}");
    ASSERT_TRUE(k.wait_calls("scrollery", "subscribe log"));
    ASSERT_TRUE(k.wait_calls("builder", "subscribe status"));
    a.close();
    EXPECT_TRUE(k.wait_calls("scrollery", "unsubscribe log"));
    EXPECT_TRUE(k.wait_calls("builder", "unsubscribe status"));
}

TEST_F(KsSubs, BuilderStatusIsRelayedAsBuilder) {
    GwClient a;
    browser(&a);
    EXPECT_EQ(subscribe(a, "{\"event\":\"builder\",\"id\":\"b1\"}"), "{\"events\":[\"builder\"]}");
    // The event has two names: "status" at the sibling and "builder" towards the browser. The
    // service translates the name in the subscription and again in each message checked here.
    ASSERT_TRUE(k.wait_calls("builder", "subscribe status - -"));
    EXPECT_EQ(emit("builder", "{\"event\":\"status\",\"data\":{\"state\":\"busy\"}}"), 1);
    EXPECT_EQ(KsJson(a.next_note(5000)).text("params"),
              "{\"event\":\"builder\",\"id\":\"b1\",\"data\":{\"state\":\"busy\"}}");
}

TEST_F(KsSubs, SiblingRestartRenewsTheRelay) {
    GwClient a;
    browser(&a);
    subscribe(a, "{\"event\":\"log\",\"id\":\"r\"}");
    ASSERT_TRUE(k.wait_calls("scrollery", "subscribe log"));
    ASSERT_TRUE(k.stop_fake("scrollery"));
    // The loss of the link reaches the subscriber as a message without data.
    KsJson lost(a.next_note(5000));
    EXPECT_EQ(lost.text("params"), "{\"event\":\"log\",\"id\":\"r\"}");
    ASSERT_TRUE(k.restart_fake("scrollery"));
    EXPECT_TRUE(k.wait_calls("scrollery", "subscribe log"));
    // The service reconnects in its own time, so the publication is repeated until it finds one
    // subscriber. Earlier attempts return -1 or 0 and deliver nothing, so "back" arrives from the
    // one that counted.
    EXPECT_TRUE(gw_wait_for([&] { return emit("scrollery", "{\"event\":\"log\",\"data\":\"back\"}") == 1; }, 5000));
    EXPECT_EQ(KsJson(a.next_note(5000)).str("params/data"), "back");
}

TEST_F(KsSubs, LogSubscriptionWhileScrolleryIsDown) {
    ASSERT_TRUE(k.stop_fake("scrollery"));
    GwClient a;
    browser(&a);
    // The subscription is accepted although the sibling is down, and it stays in force: after the
    // restart the service subscribes there without a new request from the browser. The request has
    // no id, so the note has none either.
    EXPECT_EQ(subscribe(a, "{\"event\":\"log\"}"), "{\"events\":[\"log\"]}");
    // The failed subscribe reaches the subscriber as a message without data.
    EXPECT_EQ(KsJson(a.next_note(5000)).text("params"), "{\"event\":\"log\"}");
    ASSERT_TRUE(k.restart_fake("scrollery"));
    EXPECT_TRUE(k.wait_calls("scrollery", "subscribe log"));
}

TEST_F(KsSubs, CoreIsRelayedPerSubscriber) {
    GwClient a, b;
    browser(&a);
    browser(&b);
    EXPECT_EQ(subscribe(a, "{\"event\":\"core\",\"id\":\"a\",\"options\":{\"vars\":[\"x\",\"y\"]}}"),
              "{\"events\":[\"core\"]}");
    EXPECT_EQ(subscribe(b, "{\"event\":\"core\",\"id\":\"b\"}"), "{\"events\":[\"core\"]}");
    // Unlike the log, two browsers cause two subscriptions at the sibling. Both must be recorded
    // before the lines are copied below, since the copy does not grow afterwards.
    ASSERT_TRUE(k.wait_calls("core", "subscribe update", 2));
    std::vector<std::string> lines = ks_lines(k.calls("core"));
    std::string key_a, key_b;
    // "subscribe update <connection id>:core:<id> <options>"
    auto key_of = [&](const std::string &id, const std::string &options) {
        for (const std::string &l : lines) {
            const std::string head = "subscribe update ";
            // Accepts the text only at the start of the line, which also leaves out the
            // "unsubscribe update" lines.
            if (l.rfind(head, 0) != 0) continue;
            std::string rest = l.substr(head.size());
            size_t colon = rest.find(':');
            size_t blank = rest.find(' ');
            if (colon == 0 || colon == std::string::npos || blank == std::string::npos) continue;
            // The part before the first colon must consist of digits only. For "7:core:b -" the
            // colon is at 1 and the blank at 8; the first character that is no digit is also at 1,
            // the key is "7:core:b" and the options are "-". Searching by id and options makes the
            // order of the two calls irrelevant.
            if (rest.find_first_not_of("0123456789") != colon) continue;
            std::string key = rest.substr(0, blank);
            if (key.substr(colon) == ":core:" + id && rest.substr(blank + 1) == options) return key;
        }
        return std::string();
    };
    key_a = key_of("a", "{\"vars\":[\"x\",\"y\"]}");
    key_b = key_of("b", "-");
    ASSERT_FALSE(key_a.empty()) << k.calls("core");
    ASSERT_FALSE(key_b.empty()) << k.calls("core");
    // The connection part differs between the browsers, so two of them could use the same id
    // without sharing a key.
    EXPECT_NE(key_a.substr(0, key_a.find(':')), key_b.substr(0, key_b.find(':')));

    // The sibling addresses one subscription by its key. The service turns the key back into the
    // browser's own id "a", and B receives nothing.
    EXPECT_EQ(emit("core", "{\"event\":\"update\",\"id\":\"" + key_a + "\",\"data\":{\"x\":1}}"), 1);
    EXPECT_EQ(KsJson(a.next_note(5000)).text("params"), "{\"event\":\"core\",\"id\":\"a\",\"data\":{\"x\":1}}");
    EXPECT_EQ(b.next_note(300), "");

    EXPECT_EQ(unsubscribe(a, "{\"event\":\"core\",\"id\":\"a\"}"), "{\"events\":[\"core\"]}");
    EXPECT_TRUE(k.wait_calls("core", "unsubscribe update " + key_a + " -"));
    EXPECT_EQ(k.count_calls("core", "unsubscribe update " + key_b), 0);
    // B leaves by closing its connection, without an unsubscribe, and its key must be given up at
    // the sibling all the same.
    b.close();
    EXPECT_TRUE(k.wait_calls("core", "unsubscribe update " + key_b));
}

TEST_F(KsSubs, CoreCloseReachesItsSubscriber) {
    GwClient a;
    browser(&a);
    subscribe(a, "{\"event\":\"core\",\"id\":\"c\"}");
    ASSERT_TRUE(k.wait_calls("core", "subscribe update"));
    EXPECT_EQ(emit("core", "{\"event\":\"update\",\"data\":1}"), 1);
    EXPECT_EQ(KsJson(a.next_note(5000)).text("params/data"), "1");
    // A separate connection tells the fake to close its "update" subscriptions; the result 1 is
    // the number closed. Code and message must reach the browser unchanged, together with the
    // "close" mark and without data.
    GwClient core;
    ASSERT_TRUE(k.unix_client(&core, "core.us"));
    EXPECT_EQ(KsJson(ks_call(core, "c", "close_subs", "{\"event\":\"update\",\"code\":4001,\"message\":\"GONE\"}"))
                  .num("result"),
              1);
    KsJson closed(a.next_note(5000));
    EXPECT_EQ(closed.text("params"),
              "{\"event\":\"core\",\"id\":\"c\",\"close\":true,\"error\":{\"code\":4001,\"message\":\"GONE\"}}");
}

TEST_F(KsSubs, CoreLossClosesWithOffline) {
    GwClient a;
    browser(&a);
    subscribe(a, "{\"event\":\"core\",\"id\":\"d\"}");
    ASSERT_TRUE(k.wait_calls("core", "subscribe update"));
    // Losing core is handled differently from losing the log: the browser gets a close with an
    // error instead of a message without data.
    ASSERT_TRUE(k.stop_fake("core"));
    KsJson closed(a.next_note(5000));
    EXPECT_EQ(
        closed.text("params"),
        "{\"event\":\"core\",\"id\":\"d\",\"close\":true,\"error\":{\"code\":3051,\"message\":\"KEYSTEAD_ERROR_CORE_OFFLINE\"}}");

    // Subscribing while core is down: the answer, then at once the close.
    GwClient b;
    browser(&b);
    // The request itself still succeeds. That core is offline is told only by the note that
    // follows, with the same content as when a running subscription is lost, so a browser needs
    // one way to handle both.
    std::string answer = ks_call(b, "s", "subscribe", "{\"event\":\"core\",\"id\":\"e\"}");
    EXPECT_EQ(KsJson(answer).text("result"), "{\"events\":[\"core\"]}");
    KsJson at_once(b.next_note(5000));
    EXPECT_EQ(
        at_once.text("params"),
        "{\"event\":\"core\",\"id\":\"e\",\"close\":true,\"error\":{\"code\":3051,\"message\":\"KEYSTEAD_ERROR_CORE_OFFLINE\"}}");
}
