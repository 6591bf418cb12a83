// Messenger channel service: "send" and its checks, the queues and the Bot API calls.
#include "test_bellhop.h"

// Every form of "addr" and the checks in their order.
TEST(BellhopSend, AddressFormsAndErrors) {
    BhTree b;
    ASSERT_TRUE(b.prepare());
    ASSERT_TRUE(b.start());
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    struct Case {
        const char *params;
        const char *answer;
    } cases[] = {
        {"{\"addr\":\"@news\",\"data\":\"a\"}", "\"result\":true"},
        {"{\"addr\":\"+7 (912) 345-67-89\",\"data\":\"a\"}", "3510"},
        {"{\"addr\":12345,\"data\":\"a\"}", "3510"},
        {"{\"addr\":{\"chat_id\":77,\"phone\":\"123\"},\"data\":\"a\"}", "\"result\":true"},
        {"{\"addr\":{\"chat_id\":\"78\"},\"data\":\"a\",\"opts\":{\"method\":\"editMessage\"}}", "\"result\":true"},
        {"{\"addr\":{\"chat_id\":\"78\"}}", "2456"},
        {"{\"data\":\"a\"}", "2456"},
        {"{\"addr\":{\"chat_id\":\"78\",\"bot\":\"nobody\"},\"data\":\"a\"}", "3513"},
        {"{\"addr\":{\"chat_id\":\"79\",\"bot\":\"bot1\"},\"data\":\"line\\nquote\\\" \\\\u0041 \xf0\x9f\x98\x80\","
         "\"opts\":{\"parse_mode\":\"HTML\",\"reply_markup\":{ \"a\" : [1, 2] },\"disable_web_page_preview\":true}}",
         "\"result\":true"},
    };
    int n = 0;
    for (const Case &k : cases) {
        std::string a = bh_send(&c, std::to_string(++n), k.params);
        EXPECT_TRUE(has(a, k.answer)) << k.params << " -> " << a;
    }
    ASSERT_TRUE(b.api.wait_calls("sendMessage", 3));
    std::vector<BhCall> sent = b.api.calls_of("sendMessage");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, "{\"chat_id\":\"@news\",\"text\":\"a\"}");
    EXPECT_EQ(sent[1].body, "{\"chat_id\":\"77\",\"text\":\"a\"}");
    EXPECT_EQ(sent[2].body,
              "{\"chat_id\":\"79\",\"text\":\"line\\nquote\\\" \\\\u0041 \xf0\x9f\x98\x80\","
              "\"parse_mode\":\"HTML\",\"reply_markup\":{\"a\":[1,2]}}");
    EXPECT_EQ(sent[0].path, "/bot" + bh_token + "/sendMessage");
    EXPECT_EQ(sent[0].type, "application/json");
    std::string log = b.log();
    EXPECT_TRUE(has(log, "send | error: chat_id for phone +7 (912) 345-67-89 not found")) << log;
    EXPECT_TRUE(has(log, "send | chatid @news, bot :bot1, data: 1B"));
    // The token appears in no log line.
    EXPECT_FALSE(has(log, "TESTTOKEN")) << log;
}

// Calls of one bot start at least one sending interval apart and never two at once; retries,
// expiry and the attempt limit produce their status events for the asking connection only.
TEST(BellhopSend, PacingRetriesAndStatus) {
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_send_interval=1000\ntelegram_update_interval=100000\n"));
    b.api.faults("400\nclose\n\n400\n400\n400\n");
    ASSERT_TRUE(b.start());
    GwClient c, other;
    ASSERT_TRUE(b.client(&c));
    ASSERT_TRUE(b.client(&other));
    ASSERT_TRUE(bh_subscribe(&c, "status"));
    ASSERT_TRUE(bh_subscribe(&other, "status"));
    // First: 400, closed mid-answer, then fine (attempts 1/3 .. 3/3). Second: 400 three times.
    ASSERT_TRUE(has(bh_send(&c, "m1", "{\"addr\":{\"chat_id\":\"1\"},\"data\":\"one\"}"), "\"result\":true"));
    ASSERT_TRUE(has(bh_send(&c, "m2", "{\"addr\":{\"chat_id\":\"2\"},\"data\":\"two\"}"), "\"result\":true"));
    std::string s1 = bh_note(&c, "status", 30000);
    EXPECT_TRUE(has(s1, "{\"request_id\":\"m1\",\"ok\":true}")) << s1;
    std::string s2 = bh_note(&c, "status", 30000);
    EXPECT_TRUE(has(s2,
                    "\"request_id\":\"m2\",\"error\":{\"code\":3511,\"message\":\"BELLHOP_ERROR_RESPONSE\","
                    "\"description\":{\"ok\":false,\"error_code\":400,"))
        << s2;
    std::vector<BhCall> sent = b.api.calls_of("sendMessage");
    ASSERT_EQ(sent.size(), 6u);
    // Timed from where each call began at the fake (a new connection's TLS set-up is not part
    // of it); half the interval is left for delays of the service and the fake, which reach
    // a quarter of a second on a loaded machine. Calls without pacing would come one poll pass
    // (5 ms) apart.
    for (size_t i = 1; i < sent.size(); i++) EXPECT_GE(sent[i].start - sent[i - 1].start, 500) << i;
    std::string log = b.log();
    for (const char *a : {"attempt 1/3", "attempt 2/3", "attempt 3/3"}) EXPECT_EQ(gw_count(log, a), 2) << a;
    EXPECT_FALSE(has(log, "TESTTOKEN"));
    // The other connection's status subscription saw none of it.
    EXPECT_EQ(bh_note(&other, "status", 300), "");
}

// A Bot API server that takes the connection and never answers the TLS handshake: the call ends
// at "telegram_timeout" with the handshake's time-out code.
TEST(BellhopSend, ServerSilentInTheHandshake) {
    RawFd silent(raw_tcp_listen(0));  // the kernel takes the connection, nobody answers
    ASSERT_GE(silent.fd, 0);
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_api_url=https://127.0.0.1:" + std::to_string(raw_local_port(silent.fd)) +
                              "\ntelegram_timeout=1000\ntelegram_attempts=1\ntelegram_update_interval=100000\n",
                          false));
    ASSERT_TRUE(b.start());
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    ASSERT_TRUE(bh_subscribe(&c, "status"));
    ASSERT_TRUE(has(bh_send(&c, "a", "{\"addr\":{\"chat_id\":\"1\"},\"data\":\"x\"}"), "\"result\":true"));
    std::string s = bh_note(&c, "status", 20000);
    EXPECT_TRUE(has(s, "\"request_id\":\"a\",\"error\":{\"code\":2327,\"message\":\"NS_ERROR_SSL_HANDSHAKE_TIMEOUT\"}"))
        << s;
}

// A message that waited past its validity is dropped with 3514; attempts 0 drops with 3515; a
// full queue answers 3512 and gives no status.
TEST(BellhopSend, ExpiryAttemptsAndQueueLimit) {
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_actuality=1\ntelegram_timeout=4000\ntelegram_queue_limit=2\n"
                          "telegram_update_interval=100000\ntelegram_attempts=1\n"));
    b.api.faults("silence\n");
    ASSERT_TRUE(b.start());
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    ASSERT_TRUE(bh_subscribe(&c, "status"));
    // The first call hangs past the validity of the second, which then expires at the head: the
    // second is queued at most 3 s after the first call began (time for a loaded machine).
    ASSERT_TRUE(has(bh_send(&c, "a", "{\"addr\":{\"chat_id\":\"1\"},\"data\":\"slow\"}"), "\"result\":true"));
    ASSERT_TRUE(b.api.wait_calls("sendMessage", 1));
    ASSERT_TRUE(has(bh_send(&c, "b", "{\"addr\":{\"chat_id\":\"2\"},\"data\":\"late\"}"), "\"result\":true"));
    std::string full = bh_send(&c, "c", "{\"addr\":{\"chat_id\":\"3\"},\"data\":\"full\"}");
    EXPECT_TRUE(has(full, "3512")) << full;
    std::string s1 = bh_note(&c, "status", 20000);
    EXPECT_TRUE(has(s1, "\"request_id\":\"a\",\"error\":{\"code\":2308")) << s1;
    std::string s2 = bh_note(&c, "status", 20000);
    EXPECT_TRUE(has(s2, "\"request_id\":\"b\",\"error\":{\"code\":3514,\"message\":\"BELLHOP_ERROR_MESSAGE_EXPIRED\"}"))
        << s2;
    EXPECT_EQ(bh_note(&c, "status", 300), "");
    EXPECT_EQ(b.api.calls_of("sendMessage").size(), 1u);
    EXPECT_TRUE(b.wait_log("message #"));
}

TEST(BellhopSend, ZeroAttemptsAndZeroLimit) {
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_attempts=0\n"));
    ASSERT_TRUE(b.start());
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    ASSERT_TRUE(bh_subscribe(&c, "status"));
    ASSERT_TRUE(has(bh_send(&c, "z", "{\"addr\":{\"chat_id\":\"1\"},\"data\":\"x\"}"), "\"result\":true"));
    std::string s = bh_note(&c, "status", 5000);
    EXPECT_TRUE(has(s, "\"request_id\":\"z\",\"error\":{\"code\":3515,\"message\":\"BELLHOP_ERROR_MESSAGE_ATTEMPTS\"}"))
        << s;
    // getUpdates keeps its one attempt.
    EXPECT_TRUE(b.api.wait_calls("getUpdates", 1));
    EXPECT_EQ(b.api.calls_of("sendMessage").size(), 0u);

    BhTree z;
    ASSERT_TRUE(z.prepare("telegram_queue_limit=0\n"));
    ASSERT_TRUE(z.start());
    GwClient d;
    ASSERT_TRUE(z.client(&d));
    EXPECT_TRUE(has(bh_send(&d, "q", "{\"addr\":{\"chat_id\":\"1\"},\"data\":\"x\"}"), "3512"));
    EXPECT_TRUE(z.wait_log("push message #1 to bot1: getUpdates"));
    usleep(300000);
    EXPECT_TRUE(z.api.calls().empty());
}

// The same over a WebSocket client of the TCP port.
TEST(BellhopSend, OverWebSocket) {
    BhTree b;
    uint16_t port = raw_free_port();
    ASSERT_TRUE(b.prepare("listen_tcp_port=1\ntcp_port=" + std::to_string(port) + "\n"));
    ASSERT_TRUE(b.start());
    GwClient c;
    ASSERT_TRUE(c.connect_ws(port, 5000));
    ASSERT_TRUE(bh_subscribe(&c, "status"));
    ASSERT_TRUE(has(bh_send(&c, "7", "{\"addr\":{\"chat_id\":\"9\"},\"data\":\"ws\"}"), "\"result\":true"));
    std::string s = bh_note(&c, "status");
    EXPECT_TRUE(has(s, "{\"request_id\":\"7\",\"ok\":true}")) << s;
}

// The "description" of a failed call: a body that is a JSON object is written again from its
// parsed value, anything else (a broken object included) as an escaped string. A 200 that is
// not JSON still counts as delivered and is logged.
TEST(BellhopSend, FailureDescriptionsAndMalformedAnswer) {
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_attempts=1\ntelegram_update_interval=100000\n"));
    b.api.faults("400 {\"ok\":false,\"x\":1}],\"injected\":{\n400 {\"ok\":false,\"x\":\n400 <html>\"bad\"</html>\n"
                 "400 {\"ok\" : false, \"n\" : [1, 2]}\nmalformed\n");
    ASSERT_TRUE(b.start());
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    ASSERT_TRUE(bh_subscribe(&c, "status"));
    const char *want[] = {
        "\"description\":{\"ok\":false,\"x\":1}}",  // what follows the object is not taken
        "\"description\":\"{\\\"ok\\\":false,\\\"x\\\":\"}", "\"description\":\"<html>\\\"bad\\\"</html>\"}",
        "\"description\":{\"ok\":false,\"n\":[1,2]}}",       "{\"request_id\":\"5\",\"ok\":true}",
    };
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(has(bh_send(&c, std::to_string(i + 1), "{\"addr\":{\"chat_id\":\"1\"},\"data\":\"d\"}"),
                        "\"result\":true"));
    for (int i = 0; i < 5; i++) {
        std::string s = bh_note(&c, "status");
        EXPECT_TRUE(has(s, want[i])) << i << ": " << s;
        GwJson j(s);
        EXPECT_TRUE(j.ok()) << s;
    }
    EXPECT_TRUE(b.wait_log("error: invalid json format"));
}

// The Bot API's certificate is verified: a server the trust file does not vouch for gets no
// request, and the message fails with the transport's error.
TEST(BellhopSend, UntrustedServerGetsNothing) {
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_attempts=2\ntelegram_update_interval=100000\n"));
    std::string empty_trust = b.t.base + "/no-ca.pem";
    ASSERT_TRUE(gw_write(empty_trust, ""));
    ASSERT_TRUE(b.start(empty_trust));
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    ASSERT_TRUE(bh_subscribe(&c, "status"));
    ASSERT_TRUE(has(bh_send(&c, "u", "{\"addr\":{\"chat_id\":\"1\"},\"data\":\"d\"}"), "\"result\":true"));
    std::string s = bh_note(&c, "status");
    EXPECT_TRUE(has(s, "\"request_id\":\"u\",\"error\":{\"code\":")) << s;
    EXPECT_FALSE(has(s, "3511")) << s;
    EXPECT_TRUE(b.api.calls().empty());
    EXPECT_TRUE(b.wait_log("attempt 2/2"));  // a failed handshake is retried like any transport error
}

// A stop with messages still queued frees them (a leak fails the sanitizer build's exit status)
// and sends none of them.
TEST(BellhopSend, StopWithQueuedMessages) {
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_send_interval=100000\ntelegram_update_interval=100000\n"));
    ASSERT_TRUE(b.start());
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(
            has(bh_send(&c, std::to_string(i), "{\"addr\":{\"chat_id\":\"1\"},\"data\":\"q\"}"), "\"result\":true"));
    ASSERT_TRUE(b.stop());
    EXPECT_EQ(GwTree::exit_code(b.bh), 0) << gw_read(b.path("stdout.txt"));
    EXPECT_TRUE(has(b.log(), "close db"));
    EXPECT_LE(b.api.calls_of("sendMessage").size(), 1u);
}

// A text far beyond the body writer's usual size and a long request id, then short ones: every
// call carries its own body and every status its own id.
TEST(BellhopSend, LongAndShortMessages) {
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_update_interval=100000\n"));
    ASSERT_TRUE(b.start());
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    ASSERT_TRUE(bh_subscribe(&c, "status"));
    std::string big(100000, 'x'), long_id(300, 'i');
    struct Msg {
        std::string id, text;
    } msgs[] = {{long_id, big}, {"s1", "short"}, {"s2", big.substr(0, 2000)}, {"s3", ""}};
    for (const Msg &m : msgs)
        ASSERT_TRUE(
            has(bh_send(&c, m.id, "{\"addr\":{\"chat_id\":\"42\"},\"data\":\"" + m.text + "\"}"), "\"result\":true"));
    for (const Msg &m : msgs) {
        std::string s = bh_note(&c, "status");
        EXPECT_TRUE(has(s, "{\"request_id\":\"" + m.id + "\",\"ok\":true}")) << s.substr(0, 200);
    }
    std::vector<BhCall> sent = b.api.calls_of("sendMessage");
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(sent[i].body, "{\"chat_id\":\"42\",\"text\":\"" + msgs[i].text + "\"}") << i;
}

// Two bots: "addr"."bot" picks the second bot's token; each bot's queue is paced on its own (the
// first calls of both start together, each bot's next one a sending interval later); each bot
// keeps its mappings and its offset under its own keys.
TEST(BellhopSend, TwoBotsApart) {
    BhTree b;
    const std::string token2 = "654321:SECONDtokenSecond";
    ASSERT_TRUE(b.prepare("telegram_bot_count=2\ntelegram_bot_2_name=bot2\ntelegram_bot_2_token=" + token2 +
                          "\ntelegram_send_interval=2000\ntelegram_update_interval=100000\n"));
    b.api.updates_ok(msg_update(10, "601", contact("+1 555 01", "601")), bh_token);
    b.api.updates_ok(msg_update(20, "602", contact("+1 555 02", "602")), token2);
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_log("save chat_id 155501 -> 601"));
    ASSERT_TRUE(b.wait_log("save chat_id 155502 -> 602"));
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    EXPECT_TRUE(has(bh_send(&c, "1", "{\"addr\":{\"phone\":\"155502\",\"bot\":\"bot2\"},\"data\":\"two\"}"),
                    "\"result\":true"));
    EXPECT_TRUE(has(bh_send(&c, "2", "{\"addr\":\"155502\",\"data\":\"x\"}"), "3510"));  // not bot1's number
    EXPECT_TRUE(has(bh_send(&c, "3", "{\"addr\":\"155501\",\"data\":\"one\"}"), "\"result\":true"));
    ASSERT_TRUE(b.api.wait_calls("sendMessage", 4, 20000));
    struct Bot {
        std::string token, chat, text;
        std::vector<BhCall> calls;
    } bots[] = {{bh_token, "601", "one", {}}, {token2, "602", "two", {}}};
    for (const BhCall &call : b.api.calls())
        for (Bot &k : bots)
            if (call.path.rfind("/bot" + k.token + "/", 0) == 0) k.calls.push_back(call);
    for (const Bot &k : bots) {
        ASSERT_EQ(k.calls.size(), 3u) << k.token;
        EXPECT_TRUE(k.calls[0].is("getUpdates"));
        EXPECT_EQ(k.calls[1].body, "{\"chat_id\":\"" + k.chat + "\",\"text\":\"Thank you! You are subscribed.\"}");
        EXPECT_EQ(k.calls[2].body, "{\"chat_id\":\"" + k.chat + "\",\"text\":\"" + k.text + "\"}");
        // Half the interval is left for delays of a loaded machine.
        for (size_t i = 1; i < 3; i++) EXPECT_GE(k.calls[i].start - k.calls[i - 1].start, 1000) << k.token << " " << i;
    }
    EXPECT_LT(std::abs(bots[0].calls[0].start - bots[1].calls[0].start), 1000);
    ASSERT_TRUE(b.stop());
    std::map<std::string, std::string> want = {{bh_token + "/phone/155501/chat_id", bh_text("601")},
                                               {bh_token + "/chat_id/601/phone", bh_text("155501")},
                                               {bh_token + "/update_id", bh_le64(11)},
                                               {token2 + "/phone/155502/chat_id", bh_text("602")},
                                               {token2 + "/chat_id/602/phone", bh_text("155502")},
                                               {token2 + "/update_id", bh_le64(21)}};
    EXPECT_EQ(bh_db_records(b.path("db.kvdb")), want);
    EXPECT_FALSE(has(b.log(), "SECONDtoken"));
}
