// The events of the cloud connection service: "update" relayed per subscriber from core, the
// "info" snapshot and its broadcasts, the shared "log" subscription at scrollery and the
// scheduler's "setvar" messages, with subscribers on the reversed server link and on the unix
// socket.
#include "ns_host.h"
#include "test_connect.h"

namespace {

// A served subscription's key: the subscriber's connection id, then ":" event ":" id.
bool is_key(const std::string &key, const std::string &rest) {
    // The position of the first non-digit is also the count of leading digits. It is 0 when the
    // key has no connection id and npos when it is nothing but digits, and both are refused before
    // substr() runs. For "12:update:a" it is 2, and the remaining ":update:a" is compared with
    // rest.
    size_t digits = key.find_first_not_of("0123456789");
    return digits > 0 && digits != std::string::npos && key.substr(digits) == rest;
}

// An empty id or options leaves its member out altogether, which is how a test sends a request
// without it. The options go in as raw JSON and the event and id are not escaped, so callers must
// pass text that is already valid there.
std::string subscribe_params(const std::string &event, const std::string &id, const std::string &options = "") {
    std::string p = "{\"event\":\"" + event + "\"";
    if (!id.empty()) p += ",\"id\":\"" + id + "\"";
    if (!options.empty()) p += ",\"options\":" + options;
    return p + "}";
}

// Live subscriptions the fake sibling holds for event.
std::vector<FakeSub> subs_of(CnTree &k, const std::string &role, const std::string &event) {
    // The matches are copied out, so a test can go on inspecting them after the fake's own list
    // has changed. A subscription that has ended is expected to be gone from the list, unlike the
    // requests counted below.
    return k.net.with([&] {
        std::vector<FakeSub> out;
        for (const FakeSub &s : k.fakes[role]->subs)
            if (s.event == event) out.push_back(s);
        return out;
    });
}

// Requests of method at role whose params name event.
int count_event_calls(CnTree &k, const std::string &role, const std::string &method, const std::string &event) {
    // This counts requests as they were recorded, not what is subscribed now. A later unsubscribe
    // does not lower the number, so a test can tell a renewed subscription from one that simply
    // stayed.
    return k.net.with([&] {
        int n = 0;
        for (const FakeCall &c : k.fakes[role]->requests)
            if (c.method == method && CnJson(c.params).str("event") == event) n++;
        return n;
    });
}

// The tests compare whole messages as text, so member order and spacing are part of what is
// checked. An empty id or data means that the member must be absent, not that it is an empty
// string or null.
std::string subscription(const std::string &event, const std::string &id, const std::string &data) {
    std::string m = "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":\"" + event + "\"";
    if (!id.empty()) m += ",\"id\":\"" + id + "\"";
    if (!data.empty()) m += ",\"data\":" + data;
    return m + "}}";
}

// A closing message has "close" and "error" in place of "data". The id is written even when it is
// empty, unlike in subscription(), so this suits only subscribers that gave one.
std::string closing(const std::string &event, const std::string &id, int code, const std::string &message) {
    return "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":\"" + event + "\",\"id\":\"" + id +
        "\",\"close\":true,\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}}}";
}

// The snapshot as the service must write it, the host's addresses listed as the network
// layer finds them.
std::string snapshot(uint32_t vars, uint32_t nodes, int64_t version, const std::string &services) {
    // The comma-separated text becomes a JSON array of strings: "a,b" gives ["a","b"]. The loop
    // body runs before the end is tested, so a text without a comma gives one element, and an
    // empty text gives [""].
    std::string ips = ns_get_local_ip();
    std::string list = "[";
    size_t pos = 0;
    for (;;) {
        size_t comma = ips.find(',', pos);
        // The list starts as "[", so a size above 1 means that an element is already there and
        // needs a separator.
        if (list.size() > 1) list += ",";
        list += "\"" + ips.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos) + "\"";
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    list += "]";
    return "{\"vars\":" + std::to_string(vars) + ",\"nodes\":" + std::to_string(nodes) +
        ",\"data_version\":" + std::to_string(version) + ",\"local_ip\":" + list + ",\"services\":" + services + "}";
}

const std::string all_up = "{\"core\":\"connected\",\"exec\":\"connected\",\"scrollery\":\"connected\","
                           "\"keystead\":\"connected\",\"scheduler\":\"connected\"}";

// A local subscriber on the unix socket.
bool local_subscribe(GwClient &u, const std::string &rid, const std::string &event, const std::string &id,
                     const std::string &options = "") {
    // True means that the service answered with exactly this one event. The answer says nothing
    // about the sibling behind the event, so callers wait separately for the relayed subscription
    // to show up there.
    std::string a = cn_call(u, rid, "subscribe", subscribe_params(event, id, options));
    return CnJson(a).text("result/events") == "[\"" + event + "\"]";
}

}  // namespace

// One "update" subscriber sits on the server link and one on the unix socket, both with the id
// "a", so that only the connection id keeps them apart. The steps build on each other: the later
// counts of live subscriptions at core include the local one, which stays until core's link drops.
TEST(CnEvents, UpdatePerSubscriber) {
    CnTree k;
    k.prepare();
    ASSERT_TRUE(k.start());
    // The server's subscription becomes one at core, its key as the id, its options passed on.
    EXPECT_EQ(CnJson(k.scall("1", "subscribe", subscribe_params("update", "a", "{\"vars\":[\"x\"]}"))).text("result"),
              "{\"events\":[\"update\"]}");
    // Core gets "upload" and "unload" requests when its link comes up, so the third subscribe is
    // the first that can be the relayed "update".
    ASSERT_TRUE(k.net.wait([&] { return k.fakes["core"]->count("subscribe") >= 3; }, 10000));
    std::vector<FakeSub> at_core = subs_of(k, "core", "update");
    ASSERT_EQ(at_core.size(), 1u);
    ASSERT_TRUE(is_key(at_core[0].id, ":update:a")) << at_core[0].id;
    // The key is kept because core addresses its messages by it. Its connection id part also
    // serves further down to work out the key of another subscription on the same link.
    const std::string server_key = at_core[0].id;
    EXPECT_EQ(at_core[0].options, "{\"vars\":[\"x\"]}");

    GwClient u;
    ASSERT_TRUE(k.client(&u));
    ASSERT_TRUE(local_subscribe(u, "l1", "update", "a"));
    ASSERT_TRUE(k.net.wait([&] { return subs_of(k, "core", "update").size() == 2; }, 10000));
    std::string local_key;
    // Both keys end in ":update:a", so the local one is found as the one that differs from the
    // server's. It was made without options, and none may be carried over from the other
    // subscriber.
    for (const FakeSub &s : subs_of(k, "core", "update")) {
        if (s.id == server_key) continue;
        local_key = s.id;
        EXPECT_EQ(s.options, "");
    }
    ASSERT_NE(local_key, "");
    EXPECT_TRUE(is_key(local_key, ":update:a")) << local_key;

    // Core's messages for one id reach that subscriber only.
    size_t from = k.server_message_count();
    EXPECT_EQ(k.net.with([&] { return k.fakes["core"]->notify("update", &server_key, "{\"changes\":[{\"x\":1}]}"); }),
              1);
    ASSERT_TRUE(k.wait_server_notes(1, from));
    EXPECT_EQ(k.server_notes(from)[0], subscription("update", "a", "{\"changes\":[{\"x\":1}]}"));
    std::string note;
    // That nothing arrives can only be shown by waiting for a while. The server has its copy by
    // now, so a message wrongly sent to both would be due here too.
    EXPECT_FALSE(u.recv(&note, 300)) << note;
    k.net.with([&] { k.fakes["core"]->notify("update", &local_key, "{\"changes\":[]}"); });
    EXPECT_EQ(u.next_note(5000), subscription("update", "a", "{\"changes\":[]}"));
    // The start index has not moved since the first message, so a count of 1 shows that the
    // message for the local key did not reach the server as well.
    EXPECT_EQ(k.server_notes(from).size(), 1u);

    // Unsubscribing with options is passed on and keeps both; without options both end.
    EXPECT_EQ(CnJson(k.scall("2", "unsubscribe", subscribe_params("update", "a", "{\"vars\":[\"y\"]}"))).text("result"),
              "{\"events\":[\"update\"]}");
    ASSERT_TRUE(k.wait_calls("core", "unsubscribe", 1));
    FakeCall un = k.last_call("core", "unsubscribe");
    EXPECT_EQ(CnJson(un.params).str("id"), server_key);
    EXPECT_EQ(CnJson(un.params).text("options"), "{\"vars\":[\"y\"]}");
    // The start index is taken before core publishes. Taken afterwards, it could already include
    // the message that is waited for.
    from = k.server_message_count();
    k.net.with([&] { k.fakes["core"]->notify("update", &server_key, "{\"changes\":[2]}"); });
    ASSERT_TRUE(k.wait_server_notes(1, from));
    k.scall("3", "unsubscribe", subscribe_params("update", "a"));
    ASSERT_TRUE(k.wait_calls("core", "unsubscribe", 2));
    EXPECT_EQ(CnJson(k.last_call("core", "unsubscribe").params).str("id"), server_key);
    EXPECT_FALSE(CnJson(k.last_call("core", "unsubscribe").params).has("options"));
    from = k.server_message_count();
    k.net.with([&] { k.fakes["core"]->notify("update", &server_key, "{\"changes\":[3]}"); });
    // There is no event to wait for when a message must not come, so a fixed pause gives a wrong
    // one time to arrive.
    usleep(300 * 1000);
    EXPECT_TRUE(k.server_notes(from).empty());

    // Core closes one with its own code: passed on with core's message.
    k.scall("4", "subscribe", subscribe_params("update", "b"));
    // The two are the new "b" and the local "a"; the server's own "a" ended with the unsubscribe
    // without options.
    ASSERT_TRUE(k.net.wait([&] { return subs_of(k, "core", "update").size() == 2; }, 10000));
    // Only the last character of the key is swapped, for example "12:update:a" to "12:update:b".
    // This works because the ids are one character long and both subscriptions belong to the same
    // server connection.
    std::string b_key = server_key.substr(0, server_key.size() - 1) + "b";
    from = k.server_message_count();
    EXPECT_EQ(k.net.with([&] { return k.fakes["core"]->close_subs("update", &b_key, 2457, "CORE_SAYS_NO"); }), 1);
    ASSERT_TRUE(k.wait_server_notes(1, from));
    EXPECT_EQ(k.server_notes(from)[0], closing("update", "b", 2457, "CORE_SAYS_NO"));

    // Core's link drops with two live subscriptions: both end with 3000.
    k.scall("5", "subscribe", subscribe_params("update", "c"));
    ASSERT_TRUE(k.net.wait([&] { return subs_of(k, "core", "update").size() == 2; }, 10000));
    // The count is taken while core is still up and is compared at the end of the test, where one
    // more "update" request would mean that the service had renewed a subscription it had already
    // closed.
    int core_subscribes = count_event_calls(k, "core", "subscribe", "update");
    from = k.server_message_count();
    ASSERT_TRUE(k.stop_fake("core"));
    ASSERT_TRUE(k.wait_server_notes(1, from));
    std::vector<std::string> notes = k.server_notes(from);
    EXPECT_NE(std::find(notes.begin(), notes.end(), closing("update", "c", 3000, "CONNECT_ERROR_CORE_OFFLINE")),
              notes.end());
    std::string local_close;
    // Notes that do not mention "update" are skipped, five reads at most, so that some other
    // message ahead of the closing one does not fail the test.
    for (int i = 0; i < 5 && local_close.find("update") == std::string::npos; i++) local_close = u.next_note(5000);
    EXPECT_EQ(local_close, closing("update", "a", 3000, "CONNECT_ERROR_CORE_OFFLINE"));

    // Core offline at subscribe: answered, then closed with 3000.
    from = k.server_message_count();
    EXPECT_EQ(CnJson(k.scall("6", "subscribe", subscribe_params("update", "e"))).text("result"),
              "{\"events\":[\"update\"]}");
    ASSERT_TRUE(k.wait_server_notes(1, from));
    notes = k.server_notes(from);
    EXPECT_NE(std::find(notes.begin(), notes.end(), closing("update", "e", 3000, "CONNECT_ERROR_CORE_OFFLINE")),
              notes.end());
    // Nothing subscribes "update" again when core comes back.
    ASSERT_TRUE(k.restart_fake("core"));
    // "unload" is the last of the requests sent when core's link comes up, so its second
    // appearance shows that the service has gone through them again. The short pause after it
    // leaves time for a stray "update".
    ASSERT_TRUE(k.net.wait([&] { return count_event_calls(k, "core", "subscribe", "unload") >= 2; }, 10000));
    usleep(200 * 1000);
    EXPECT_EQ(count_event_calls(k, "core", "subscribe", "update"), core_subscribes);
    EXPECT_TRUE(k.net.with([&] { return k.cloud->requests.empty(); }));
}

TEST(CnEvents, InfoSnapshotAndBroadcasts) {
    CnTree k;
    CnOptions o;
    // With one sibling disabled, the snapshots must show a third state beside connected and
    // disconnected, and it must stay the same while other links drop and return.
    o.disabled = {"scheduler"};
    k.prepare(o);
    ASSERT_TRUE(k.start());
    const std::string services = "{\"core\":\"connected\",\"exec\":\"connected\",\"scrollery\":\"connected\","
                                 "\"keystead\":\"connected\",\"scheduler\":\"disabled\"}";
    // Core was asked for "upload" and then "unload" when its link came up.
    ASSERT_TRUE(k.net.wait([&] { return k.fakes["core"]->count("subscribe") >= 2; }, 10000));
    // ASSERT_GE returns from the lambda only, not from the test, but that is enough to keep
    // events[0] and events[1] from being read when there are fewer than two.
    k.net.with([&] {
        std::vector<std::string> events;
        for (const FakeCall &c : k.fakes["core"]->requests) events.push_back(CnJson(c.params).str("event"));
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[0], "upload");
        EXPECT_EQ(events[1], "unload");
        EXPECT_FALSE(CnJson(k.fakes["core"]->requests[0].params).has("id"));
    });

    GwClient u;
    ASSERT_TRUE(k.client(&u));
    ASSERT_TRUE(local_subscribe(u, "l1", "info", "loc"));
    EXPECT_EQ(u.next_note(5000), subscription("info", "loc", snapshot(0, 0, 0, services)));

    // A new subscriber gets exactly one snapshot; the others get none.
    size_t from = k.server_message_count();
    k.scall("1", "subscribe", subscribe_params("info", "srv"));
    ASSERT_TRUE(k.wait_server_notes(1, from));
    std::string note;
    EXPECT_FALSE(u.recv(&note, 300)) << note;
    std::vector<std::string> notes = k.server_notes(from);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], subscription("info", "srv", snapshot(0, 0, 0, services)));

    // Core's counts reach every subscriber (cut to 32 bits); a message without data changes nothing.
    from = k.server_message_count();
    // 4294967301 is 2^32 + 5, so the cut to 32 bits leaves 5 in the snapshot. The version is not
    // cut to an unsigned value: -77 comes back as it was sent.
    k.net.with(
        [&] { k.fakes["core"]->notify("upload", nullptr, "{\"vars\":4294967301,\"nodes\":2,\"version\":-77}"); });
    ASSERT_TRUE(k.wait_server_notes(1, from));
    EXPECT_EQ(k.server_notes(from)[0], subscription("info", "srv", snapshot(5, 2, -77, services)));
    EXPECT_EQ(u.next_note(5000), subscription("info", "loc", snapshot(5, 2, -77, services)));
    k.net.with([&] { k.fakes["core"]->notify("unload", nullptr, ""); });
    k.net.with([&] { k.fakes["core"]->notify("upload", nullptr, ""); });
    usleep(300 * 1000);
    EXPECT_EQ(k.server_notes(from).size(), 1u);
    from = k.server_message_count();
    // An empty object counts as data, unlike the empty text above. The counts it does not name
    // become 0, so 5, 2 and -77 all turn into 0 and a broadcast follows.
    k.net.with([&] { k.fakes["core"]->notify("unload", nullptr, "{}"); });
    ASSERT_TRUE(k.wait_server_notes(1, from));
    EXPECT_EQ(k.server_notes(from)[0], subscription("info", "srv", snapshot(0, 0, 0, services)));
    EXPECT_EQ(u.next_note(5000), subscription("info", "loc", snapshot(0, 0, 0, services)));

    // Any sibling dropping or coming back: a broadcast with the new states.
    from = k.server_message_count();
    ASSERT_TRUE(k.stop_fake("exec"));
    std::string down = services;
    // 18 is the length of "exec":"connected" with its quotes and colon. The "core" replacement
    // further down has the same length.
    down.replace(down.find("\"exec\":\"connected\""), 18, "\"exec\":\"disconnected\"");
    ASSERT_TRUE(k.wait_server_notes(1, from));
    EXPECT_EQ(k.server_notes(from)[0], subscription("info", "srv", snapshot(0, 0, 0, down)));
    EXPECT_EQ(u.next_note(5000), subscription("info", "loc", snapshot(0, 0, 0, down)));
    from = k.server_message_count();
    ASSERT_TRUE(k.restart_fake("exec"));
    ASSERT_TRUE(k.wait_server_notes(1, from));
    EXPECT_EQ(k.server_notes(from)[0], subscription("info", "srv", snapshot(0, 0, 0, services)));
    // Core's counts stay while its link is down.
    k.net.with([&] { k.fakes["core"]->notify("upload", nullptr, "{\"vars\":9,\"nodes\":1,\"version\":3}"); });
    // The start index still dates from before exec came back, so the first message is that
    // broadcast and the second is the one with core's new counts.
    ASSERT_TRUE(k.wait_server_notes(2, from));
    from = k.server_message_count();
    ASSERT_TRUE(k.stop_fake("core"));
    std::string core_down = services;
    core_down.replace(core_down.find("\"core\":\"connected\""), 18, "\"core\":\"disconnected\"");
    ASSERT_TRUE(k.net.wait(
        [&] {
            for (const std::string &n : k.server_notes(from))
                if (n == subscription("info", "srv", snapshot(9, 1, 3, core_down))) return true;
            return false;
        },
        10000));
}

// However many subscribers there are here, scrollery must see one "log" subscription, made for the
// first and ended with the last. The test follows this through the running totals of requests at
// scrollery, so each expected number includes the earlier steps.
TEST(CnEvents, LogSharedAtScrollery) {
    CnTree k;
    k.prepare();
    ASSERT_TRUE(k.start());
    auto subscribes = [&] { return count_event_calls(k, "scrollery", "subscribe", "log"); };
    auto unsubscribes = [&] { return count_event_calls(k, "scrollery", "unsubscribe", "log"); };
    EXPECT_EQ(subscribes(), 0);

    // Two subscribers: one subscription at scrollery, without id or options.
    k.scall("1", "subscribe", subscribe_params("log", "s"));
    ASSERT_TRUE(k.net.wait([&] { return subscribes() == 1; }, 10000));
    FakeCall first = k.last_call("scrollery", "subscribe");
    EXPECT_EQ(first.params, "{\"event\":\"log\"}");
    GwClient u;
    ASSERT_TRUE(k.client(&u));
    ASSERT_TRUE(local_subscribe(u, "l1", "log", "loc"));
    // A second request to scrollery would be sent about now, so the count is read again only after
    // a pause.
    usleep(200 * 1000);
    EXPECT_EQ(subscribes(), 1);

    // Every message reaches both; one without data goes out without "data".
    size_t from = k.server_message_count();
    // The data contains escaped quotes and is compared as text, so it must be passed on unchanged,
    // escapes included.
    k.net.with([&] { k.fakes["scrollery"]->notify("log", nullptr, "{\"line\":\"a \\\"b\\\"\"}"); });
    ASSERT_TRUE(k.wait_server_notes(1, from));
    EXPECT_EQ(k.server_notes(from)[0], subscription("log", "s", "{\"line\":\"a \\\"b\\\"\"}"));
    EXPECT_EQ(u.next_note(5000), subscription("log", "loc", "{\"line\":\"a \\\"b\\\"\"}"));
    k.net.with([&] { k.fakes["scrollery"]->notify("log", nullptr, ""); });
    ASSERT_TRUE(k.wait_server_notes(2, from));
    EXPECT_EQ(k.server_notes(from)[1], subscription("log", "s", ""));
    EXPECT_EQ(u.next_note(5000), subscription("log", "loc", ""));

    // Leaving with options keeps everything; the first to leave does not end scrollery's; the
    // last one does.
    k.scall("2", "unsubscribe", subscribe_params("log", "s", "{\"x\":1}"));
    k.scall("3", "unsubscribe", subscribe_params("log", "s"));
    usleep(200 * 1000);
    EXPECT_EQ(unsubscribes(), 0);
    cn_call(u, "l2", "unsubscribe", subscribe_params("log", "loc", "{\"x\":1}"));
    usleep(200 * 1000);
    EXPECT_EQ(unsubscribes(), 0);
    cn_call(u, "l3", "unsubscribe", subscribe_params("log", "loc"));
    ASSERT_TRUE(k.net.wait([&] { return unsubscribes() == 1; }, 10000));
    EXPECT_EQ(k.last_call("scrollery", "unsubscribe").params, "{\"event\":\"log\"}");
    EXPECT_TRUE(subs_of(k, "scrollery", "log").empty());

    // Renewed when scrollery comes back while someone listens; a subscriber that goes away as
    // the last one ends it.
    ASSERT_TRUE(local_subscribe(u, "l4", "log", "loc"));
    ASSERT_TRUE(k.net.wait([&] { return subscribes() == 2; }, 10000));
    ASSERT_TRUE(k.stop_fake("scrollery"));
    // When scrollery drops, the subscriber gets a message without data and no closing one, unlike
    // an "update" subscriber when core drops. Its subscription here lives on, which is why it can
    // be renewed below without a new request from the client.
    std::string gone = u.next_note(5000);
    EXPECT_EQ(gone, subscription("log", "loc", ""));
    ASSERT_TRUE(k.restart_fake("scrollery"));
    // The third request must come from the service itself, as no client has subscribed since the
    // second. The live list is checked too, because the total alone does not show that a
    // subscription is in place.
    ASSERT_TRUE(k.net.wait([&] { return subscribes() == 3 && subs_of(k, "scrollery", "log").size() == 1; }, 10000));
    // Closing the socket without an unsubscribe must have the same effect as leaving: the second
    // unsubscribe at scrollery comes from this, the first from request "l3".
    u.close();
    ASSERT_TRUE(k.net.wait([&] { return unsubscribes() == 2; }, 10000));
    // The relayed requests carry the API-log field lists.
    EXPECT_NE(k.log().find("RQST | <- SUBSCRIBE:"), std::string::npos);
    EXPECT_NE(k.log().find("event: log"), std::string::npos);
}

TEST(CnEvents, SchedulerSetvar) {
    CnTree k;
    k.prepare();
    ASSERT_TRUE(k.start());
    // Subscribed at every connect of the scheduler, whether or not anyone listens here.
    ASSERT_TRUE(k.net.wait([&] { return count_event_calls(k, "scheduler", "subscribe", "setvar") == 1; }, 10000));
    EXPECT_EQ(k.last_call("scheduler", "subscribe").params, "{\"event\":\"setvar\"}");
    size_t from = k.server_message_count();
    k.net.with([&] { k.fakes["scheduler"]->notify("setvar", nullptr, "{\"var\":\"v\",\"value\":1}"); });
    usleep(200 * 1000);
    EXPECT_TRUE(k.server_notes(from).empty());

    // Subscribers know this event as "scheduler", while the scheduler itself publishes it as
    // "setvar"; the service changes the name and keeps the data.
    k.scall("1", "subscribe", subscribe_params("scheduler", "s"));
    GwClient u;
    ASSERT_TRUE(k.client(&u));
    ASSERT_TRUE(local_subscribe(u, "l1", "scheduler", ""));
    from = k.server_message_count();
    k.net.with([&] { k.fakes["scheduler"]->notify("setvar", nullptr, "{\"var\":\"v\",\"value\":2}"); });
    ASSERT_TRUE(k.wait_server_notes(1, from));
    EXPECT_EQ(k.server_notes(from)[0], subscription("scheduler", "s", "{\"var\":\"v\",\"value\":2}"));
    // The first note the local client reads has the value 2, so the message with the value 1,
    // published before anyone listened, was dropped and not kept for later. With no id given at
    // subscribe, the note has none either.
    EXPECT_EQ(u.next_note(5000), subscription("scheduler", "", "{\"var\":\"v\",\"value\":2}"));
    // Without data: nobody.
    k.net.with([&] { k.fakes["scheduler"]->notify("setvar", nullptr, ""); });
    std::string note;
    EXPECT_FALSE(u.recv(&note, 300)) << note;
    EXPECT_EQ(k.server_notes(from).size(), 1u);

    ASSERT_TRUE(k.stop_fake("scheduler"));
    ASSERT_TRUE(k.restart_fake("scheduler"));
    // The renewed subscription has to be there before the next publish, since a message sent
    // earlier would find no subscriber at the scheduler.
    ASSERT_TRUE(k.net.wait([&] { return count_event_calls(k, "scheduler", "subscribe", "setvar") == 2; }, 10000));
    k.net.with([&] { k.fakes["scheduler"]->notify("setvar", nullptr, "{\"var\":\"w\"}"); });
    ASSERT_TRUE(k.wait_server_notes(2, from));
    // Index 1 directly follows the message with the value 2, so the restart itself sent the
    // subscriber nothing, and its subscription outlived the scheduler's link without being asked
    // for again.
    EXPECT_EQ(k.server_notes(from)[1], subscription("scheduler", "s", "{\"var\":\"w\"}"));
}
