// Messenger channel service: getUpdates and its offset, "/start", the subscription by contact
// and the "message" events.
#include "test_bellhop.h"

static std::string msg_update(uint64_t id, const std::string &chat_id, const std::string &body,
                              const std::string &from_id = "", const std::string &chat_extra = "") {
    std::string from = from_id.empty() ? chat_id : from_id;
    return "{\"update_id\":" + std::to_string(id) + ",\"message\":{\"message_id\":" + std::to_string(id) +
           ",\"date\":1700000000,\"from\":{\"id\":" + from + ",\"is_bot\":false},\"chat\":{\"id\":" + chat_id +
           ",\"type\":\"private\"" + chat_extra + "}," + body + "}}";
}
static std::string contact(const std::string &phone, const std::string &user_id) {
    return "\"contact\":{\"phone_number\":\"" + phone + "\",\"user_id\":" + user_id + "}";
}

// The offset starts at 0, moves past the largest update id (also of updates without a message)
// and survives a restart; "/start" is answered with the contact keyboard.
TEST(BellhopUpdates, OffsetStartReplyAndRestart) {
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_send_phone_text=Send \"it\"\n"));
    b.api.updates_ok(msg_update(98, "501", "\"text\":\"/start now\"", "", ",\"last_name\":\"Lee\"") +
                     ",{\"update_id\":100}");
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.api.wait_calls("sendMessage", 1));
    ASSERT_TRUE(b.api.wait_calls("getUpdates", 2));
    std::vector<BhCall> gu = b.api.calls_of("getUpdates");
    EXPECT_EQ(gu[0].body, "{\"offset\":0}");
    EXPECT_EQ(gu[1].body, "{\"offset\":101}");
    BhCall reply = b.api.calls_of("sendMessage")[0];
    EXPECT_EQ(reply.body, "{\"chat_id\":\"501\",\"text\":\"Lee, please send me your phone number to start interaction\","
                          "\"reply_markup\":{\"one_time_keyboard\":true,\"resize_keyboard\":true,\"keyboard\":[[{\"text\":"
                          "\"Send \\\"it\\\"\",\"request_contact\":true}]]}}");
    // A batch that cannot be parsed moves nothing; an unhandled update still moves the offset.
    b.api.updates("{\"ok\":true,\"result\":[");
    b.api.updates_ok("{\"update_id\":4294967300,\"message\":{\"chat\":7}}");
    ASSERT_TRUE(b.wait_log("error: invalid json format"));
    ASSERT_TRUE(gw_wait_for([&] { return has(b.api.calls_of("getUpdates").back().body, "4294967301"); }, 10000));
    ASSERT_TRUE(b.stop());
    BhTree *same = &b;
    ASSERT_TRUE(same->start());
    size_t before = b.api.calls_of("getUpdates").size();
    ASSERT_TRUE(b.api.wait_calls("getUpdates", before + 1));
    EXPECT_EQ(b.api.calls_of("getUpdates").back().body, "{\"offset\":4294967301}");
}

// A shared contact of the sender itself subscribes the digits of its number; another user's
// contact or one in a group is refused; texts and callback data of mapped chats become
// "message" events; a number that moves chats leaves no mapping behind; mappings logged as
// saved survive kill -9.
TEST(BellhopUpdates, ContactFlowAndMessages) {
    BhTree b;
    ASSERT_TRUE(b.prepare());
    ASSERT_TRUE(b.start());
    GwClient c, w;
    ASSERT_TRUE(b.client(&c));
    ASSERT_TRUE(bh_subscribe(&c, "message"));
    b.api.updates_ok(msg_update(1, "601", contact("+1 (555) 010-99", "601"), "", ",\"first_name\":\"Ann\"") + "," +
                     msg_update(2, "602", contact("+44 700", "999")) + "," +
                     msg_update(3, "603", "\"text\":\"hello\"") + "," +
                     msg_update(4, "601", "\"text\":\"hi \\\\u0041 \xf0\x9f\x98\x80\"") + "," +
                     "{\"update_id\":5,\"callback_query\":{\"id\":\"77\",\"from\":{\"id\":601,\"is_bot\":false},"
                     "\"data\":\"btn\"}}," +
                     "{\"update_id\":7,\"message\":{\"message_id\":7,\"from\":{\"id\":605,\"is_bot\":true},"
                     "\"chat\":{\"id\":605},\"text\":\"bot\"}}");
    std::string m1 = bh_note(&c, "message");
    EXPECT_TRUE(has(m1, "\"data\":{\"addr\":{\"bot\":\"bot1\",\"phone\":\"155501099\"},\"data\":\"/start\"}")) << m1;
    std::string m2 = bh_note(&c, "message");
    EXPECT_TRUE(has(m2, "\"data\":\"hi \\\\u0041 \xf0\x9f\x98\x80\"")) << m2;
    std::string m3 = bh_note(&c, "message");
    EXPECT_TRUE(has(m3, "\"phone\":\"155501099\"},\"data\":\"btn\"")) << m3;
    EXPECT_EQ(bh_note(&c, "message", 300), "");
    ASSERT_TRUE(b.api.wait_calls("sendMessage", 1));
    EXPECT_EQ(b.api.calls_of("sendMessage")[0].body, "{\"chat_id\":\"601\",\"text\":\"Thank you! You are subscribed.\"}");
    std::string log = b.log();
    EXPECT_TRUE(has(log, "save chat_id 155501099 -> 601")) << log;
    EXPECT_TRUE(has(log, "error: phone number for chat_id 603 not found"));
    EXPECT_TRUE(has(log, "- wrong chat"));
    EXPECT_FALSE(has(log, "save chat_id 44700"));
    // "send" by the phone now reaches the chat; the refused number does not.
    ASSERT_TRUE(b.client(&w));
    EXPECT_TRUE(has(bh_send(&w, "p", "{\"addr\":\"+1 555 01099\",\"data\":\"t\"}"), "\"result\":true"));
    EXPECT_TRUE(has(bh_send(&w, "q", "{\"addr\":\"44700\",\"data\":\"t\"}"), "3510"));
    ASSERT_TRUE(b.api.wait_calls("sendMessage", 2));
    EXPECT_EQ(b.api.calls_of("sendMessage")[1].body, "{\"chat_id\":\"601\",\"text\":\"t\"}");
    // The number moves to chat 610: the old chat no longer resolves to it.
    b.api.updates_ok(msg_update(8, "610", contact("155501099", "610")) + "," + msg_update(9, "601", "\"text\":\"old\""));
    ASSERT_TRUE(b.wait_log("save chat_id 155501099 -> 610"));
    ASSERT_TRUE(b.wait_log("error: phone number for chat_id 601 not found"));
    b.t.kill9(b.bh);
    ASSERT_TRUE(b.start());
    GwClient d;
    ASSERT_TRUE(b.client(&d));
    EXPECT_TRUE(has(bh_send(&d, "r", "{\"addr\":\"155501099\",\"data\":\"again\"}"), "\"result\":true"));
    ASSERT_TRUE(gw_wait_for([&] { return has(b.api.calls_of("sendMessage").back().body, "again"); }, 10000));
    EXPECT_EQ(b.api.calls_of("sendMessage").back().body, "{\"chat_id\":\"610\",\"text\":\"again\"}");
    EXPECT_FALSE(has(b.log(), "TESTTOKEN"));
}
