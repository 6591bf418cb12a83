// Messenger channel service: getUpdates and its offset, "/start", the subscription by contact
// and the "message" events.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "test_bellhop.h"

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
    EXPECT_EQ(reply.body,
              "{\"chat_id\":\"501\",\"text\":\"Lee, please send me your phone number to start interaction\","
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
    EXPECT_EQ(b.api.calls_of("sendMessage")[0].body,
              "{\"chat_id\":\"601\",\"text\":\"Thank you! You are subscribed.\"}");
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
    b.api.updates_ok(msg_update(8, "610", contact("155501099", "610")) + "," +
                     msg_update(9, "601", "\"text\":\"old\""));
    // Slow under an emulator on a loaded machine: a longer wait.
    ASSERT_TRUE(b.wait_log("save chat_id 155501099 -> 610", 30000));
    ASSERT_TRUE(b.wait_log("error: phone number for chat_id 601 not found", 30000));
    b.t.kill9(b.bh);
    ASSERT_TRUE(b.start());
    GwClient d;
    ASSERT_TRUE(b.client(&d));
    EXPECT_TRUE(has(bh_send(&d, "r", "{\"addr\":\"155501099\",\"data\":\"again\"}"), "\"result\":true"));
    ASSERT_TRUE(gw_wait_for([&] { return has(b.api.calls_of("sendMessage").back().body, "again"); }, 10000));
    EXPECT_EQ(b.api.calls_of("sendMessage").back().body, "{\"chat_id\":\"610\",\"text\":\"again\"}");
    EXPECT_FALSE(has(b.log(), "TESTTOKEN"));
}

// A chat that shares a new number leaves its old number unmapped; the database file holds the
// mapping under the keys "<token>/phone/<digits>/chat_id" and "<token>/chat_id/<id>/phone" as
// texts, and the offset under "<token>/update_id" as 8 bytes, little-endian.
TEST(BellhopUpdates, NewNumberOfAChatReplacesTheOld) {
    BhTree b;
    ASSERT_TRUE(b.prepare());
    ASSERT_TRUE(b.start());
    b.api.updates_ok(msg_update(0x10203, "601", contact("+1 555 01", "601")));
    ASSERT_TRUE(b.wait_log("save chat_id 155501 -> 601"));
    b.api.updates_ok(msg_update(0x10204, "601", contact("+1 555 02", "601")));
    ASSERT_TRUE(b.wait_log("save chat_id 155502 -> 601"));
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    EXPECT_TRUE(has(bh_send(&c, "old", "{\"addr\":\"155501\",\"data\":\"to old\"}"), "3510"));
    EXPECT_TRUE(has(bh_send(&c, "new", "{\"addr\":\"155502\",\"data\":\"to new\"}"), "\"result\":true"));
    ASSERT_TRUE(gw_wait_for([&] { return has(b.api.calls_of("sendMessage").back().body, "to new"); }, 10000));
    EXPECT_EQ(b.api.calls_of("sendMessage").back().body, "{\"chat_id\":\"601\",\"text\":\"to new\"}");
    ASSERT_TRUE(b.stop());
    std::map<std::string, std::string> want = {{bh_token + "/phone/155502/chat_id", bh_text("601")},
                                               {bh_token + "/chat_id/601/phone", bh_text("155502")},
                                               {bh_token + "/update_id", bh_le64(0x10205)}};
    EXPECT_EQ(bh_db_records(b.path("db.kvdb")), want);
}

// A group-chat contact (even the sender's own) and a number without digits subscribe nothing;
// such a number is refused by "send" like a missing phone.
TEST(BellhopUpdates, ContactsThatMapNothing) {
    BhTree b;
    ASSERT_TRUE(b.prepare());
    ASSERT_TRUE(b.start());
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    ASSERT_TRUE(bh_subscribe(&c, "message"));
    std::string group = "{\"update_id\":1,\"message\":{\"message_id\":1,\"date\":1700000000,\"from\":{\"id\":701,"
                        "\"is_bot\":false},\"chat\":{\"id\":-900,\"type\":\"group\"}," +
        contact("+1 555 0101", "701") + "}}";
    b.api.updates_ok(group + "," + msg_update(2, "702", contact("+ (--) ", "702")));
    ASSERT_TRUE(b.wait_log("error: phone number for chat_id 702 not found"));
    EXPECT_TRUE(b.wait_log("error: contact of another user or outside a private chat ignored"));
    EXPECT_EQ(bh_note(&c, "message", 300), "");
    std::string log = b.log();
    EXPECT_FALSE(has(log, "save chat_id")) << log;
    for (const char *addr : {"\"15550101\"", "\"+ (--) \"", "\"\""}) {
        std::string a = bh_send(&c, "s", std::string("{\"addr\":") + addr + ",\"data\":\"x\"}");
        EXPECT_TRUE(has(a, "3510")) << addr << " -> " << a;
    }
    EXPECT_TRUE(b.api.calls_of("sendMessage").empty());
}

// An update_id of 0 is confirmed like any other; a long batch (a thousand updates, about 150 kB)
// is handled whole and in order.
TEST(BellhopUpdates, UpdateZeroAndLongBatch) {
    BhTree b;
    ASSERT_TRUE(b.prepare());
    b.api.updates_ok("{\"update_id\":0}");
    ASSERT_TRUE(b.start());
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    ASSERT_TRUE(bh_subscribe(&c, "message"));
    auto asked = [&](const std::string &body) {
        std::vector<BhCall> gu = b.api.calls_of("getUpdates");
        return !gu.empty() && gu.back().body == body;
    };
    ASSERT_TRUE(gw_wait_for([&] { return asked("{\"offset\":1}"); }, 10000));
    std::string batch = msg_update(1, "801", contact("8010", "801"));
    const int n = 1000;
    std::string pad(100, 'p');
    for (int i = 0; i < n; i++)
        batch += "," + msg_update(2 + i, "801", "\"text\":\"t" + std::to_string(i) + pad + "\"");
    ASSERT_GT(batch.size(), 150000u);
    b.api.updates_ok(batch);
    std::string first = bh_note(&c, "message", 30000);  // a loaded machine may take a while
    ASSERT_TRUE(has(first, "\"data\":\"/start\"")) << first << "\n" << gw_lines(b.log()).back();
    for (int i = 0; i < n; i++) {
        std::string m = bh_note(&c, "message");
        ASSERT_TRUE(has(m, "\"phone\":\"8010\"},\"data\":\"t" + std::to_string(i) + "p")) << i << ": " << m;
    }
    EXPECT_TRUE(gw_wait_for([&] { return asked("{\"offset\":" + std::to_string(n + 2) + "}"); }, 10000));
}

// A small tmpfs at dir, mounted in a private mount namespace of this test process (the service
// started later inherits a copy of it); fill() takes every free page of it, so that the next
// write that needs a page fails with ENOSPC.
struct SmallFs {
    std::string dir, why;
    bool mounted = false;
    bool mount_at(const std::string &d) {
        dir = d;
        mkdir(dir.c_str(), 0750);
        if (unshare(CLONE_NEWNS) != 0) return (why = std::string("unshare: ") + strerror(errno)), false;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return (why = std::string("private mounts: ") + strerror(errno)), false;
        if (mount("bhtest", dir.c_str(), "tmpfs", 0, "size=256k,mode=0750") != 0)
            return (why = std::string("tmpfs: ") + strerror(errno)), false;
        mounted = true;
        return true;
    }
    std::string filler() const { return dir + "/filler"; }
    bool fill() const {
        int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::string chunk(4096, 'f');
        for (int i = 0; i < 1000; i++)
            if (write(fd, chunk.data(), chunk.size()) < 0) {
                bool full = errno == ENOSPC;
                close(fd);
                return full;
            }
        close(fd);
        return false;
    }
    void unfill() const { unlink(filler().c_str()); }
    ~SmallFs() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
};

static const std::string confirmation = "{\"chat_id\":\"901\",\"text\":\"Thank you! You are subscribed.\"}";
static size_t confirmations(const BhTree &b) {
    size_t n = 0;
    for (const BhCall &c : b.api.calls_of("sendMessage")) n += c.body == confirmation;
    return n;
}
static bool asked_last(const BhTree &b, const std::string &body) {
    std::vector<BhCall> gu = b.api.calls_of("getUpdates");
    return !gu.empty() && gu.back().body == body;
}

// The service with its database on a full file system gets a contact: the sync fails, the Bot
// API is asked again from the offset in the file (0), and no confirmation went out.
static void contact_on_full_disk(BhTree &b, SmallFs &fs) {
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.api.wait_calls("getUpdates", 1));
    ASSERT_TRUE(fs.fill());
    b.api.updates_ok(msg_update(41, "901", contact("+1 555 0199", "901")));
    ASSERT_TRUE(b.wait_log("error: db sync: KVDB_ERROR_WRITE_WAL_FILE"));
    // One call of a bot at a time, in queue order: a call queued after the batch was handled
    // comes after any confirmation queued for it.
    size_t n = b.api.calls_of("getUpdates").size();
    ASSERT_TRUE(b.api.wait_calls("getUpdates", n + 1));
    for (const BhCall &c : b.api.calls_of("getUpdates")) EXPECT_EQ(c.body, "{\"offset\":0}");
    EXPECT_TRUE(b.api.calls_of("sendMessage").empty());
    EXPECT_FALSE(has(b.log(), "save chat_id"));
}

// A sync that fails (the database's file system is full) is tried again at each pass; once room
// is made the mapping is stored, logged as saved and confirmed, once, and the offset moves on: a
// kill -9 then keeps both.
TEST(BellhopUpdates, FailedSyncRetried) {
    BhTree b;
    ASSERT_TRUE(b.prepare("db_file=dbdir/db.kvdb\n"));
    SmallFs fs;  // unmounted before the tree goes
    if (!fs.mount_at(b.t.dir("bellhop") + "/dbdir")) GTEST_SKIP() << "no private tmpfs: " << fs.why;
    contact_on_full_disk(b, fs);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(b.wait_log("error: db sync: ", 10000, 2)) << b.log();
    fs.unfill();
    ASSERT_TRUE(b.wait_log("save chat_id 15550199 -> 901"));
    ASSERT_TRUE(gw_wait_for([&] { return asked_last(b, "{\"offset\":42}"); }, 10000));
    EXPECT_EQ(confirmations(b), 1u);
    EXPECT_EQ(b.count_log("save chat_id"), 1);
    b.t.kill9(b.bh);
    size_t asked = b.api.calls_of("getUpdates").size();
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.api.wait_calls("getUpdates", asked + 1));
    EXPECT_EQ(b.api.calls_of("getUpdates")[asked].body, "{\"offset\":42}");
    GwClient d;
    ASSERT_TRUE(b.client(&d));
    EXPECT_TRUE(has(bh_send(&d, "r", "{\"addr\":\"15550199\",\"data\":\"kept\"}"), "\"result\":true"));
    ASSERT_TRUE(gw_wait_for([&] { return has(b.api.calls_of("sendMessage").back().body, "kept"); }, 10000));
    EXPECT_EQ(b.api.calls_of("sendMessage").back().body, "{\"chat_id\":\"901\",\"text\":\"kept\"}");
}

// A kill -9 while the disk is still full loses the mapping and the offset, but the Bot API was
// never told to drop the contact: after a restart with room it comes again, is mapped and is
// confirmed, once in all.
TEST(BellhopUpdates, KilledWhileSyncFailsAsksAgain) {
    BhTree b;
    ASSERT_TRUE(b.prepare("db_file=dbdir/db.kvdb\n"));
    SmallFs fs;
    if (!fs.mount_at(b.t.dir("bellhop") + "/dbdir")) GTEST_SKIP() << "no private tmpfs: " << fs.why;
    contact_on_full_disk(b, fs);
    if (HasFatalFailure()) return;
    b.t.kill9(b.bh);
    fs.unfill();
    size_t asked = b.api.calls_of("getUpdates").size();
    b.api.updates_ok(msg_update(41, "901", contact("+1 555 0199", "901")));  // not dropped: sent again
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.wait_log("save chat_id 15550199 -> 901"));
    EXPECT_EQ(b.api.calls_of("getUpdates")[asked].body, "{\"offset\":0}");
    ASSERT_TRUE(gw_wait_for([&] { return asked_last(b, "{\"offset\":42}"); }, 10000));
    EXPECT_EQ(confirmations(b), 1u);
    GwClient d;
    ASSERT_TRUE(b.client(&d));
    EXPECT_TRUE(has(bh_send(&d, "r", "{\"addr\":\"15550199\",\"data\":\"mapped\"}"), "\"result\":true"));
    ASSERT_TRUE(gw_wait_for([&] { return has(b.api.calls_of("sendMessage").back().body, "mapped"); }, 10000));
    EXPECT_EQ(b.api.calls_of("sendMessage").back().body, "{\"chat_id\":\"901\",\"text\":\"mapped\"}");
}

// An offset stored in this run, then a full disk: the Bot API is asked again from that offset
// and hands the same batch back in the same run; it is handled once, and once room is made each
// contact is mapped and confirmed once. (The first contacts may still fit in the pages the
// database's files have; the batch needs more, so that its later syncs fail.)
TEST(BellhopUpdates, BatchHandedBackWhileSyncsFailIsHandledOnce) {
    BhTree b;
    ASSERT_TRUE(b.prepare("db_file=dbdir/db.kvdb\n"));
    SmallFs fs;
    if (!fs.mount_at(b.t.dir("bellhop") + "/dbdir")) GTEST_SKIP() << "no private tmpfs: " << fs.why;
    b.api.updates_ok("{\"update_id\":10}");
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(gw_wait_for([&] { return asked_last(b, "{\"offset\":11}"); }, 10000));
    ASSERT_TRUE(fs.fill());
    size_t before = b.api.calls_of("getUpdates").size();
    const int chats = 40;
    std::string batch;
    for (int i = 0; i < chats; i++) {
        std::string chat = std::to_string(901 + i);
        batch += (i ? "," : "") + msg_update(41 + i, chat, contact("+1 555 " + chat, chat));
    }
    b.api.updates_ok(batch);
    b.api.updates_ok(batch);  // as the Bot API does while the offset it is given stays at 11
    // Both handed out, and the call after the second one queued (so that it was handled).
    auto queued = [&] {
        size_t n = 0;
        if (DIR *d = opendir((b.api.dir + "/updates").c_str())) {
            while (struct dirent *e = readdir(d)) n += has(e->d_name, ".json");
            closedir(d);
        }
        return n;
    };
    ASSERT_TRUE(gw_wait_for([&] { return queued() == 0; }, 10000));
    size_t served = b.api.calls_of("getUpdates").size();
    ASSERT_TRUE(b.api.wait_calls("getUpdates", served + 1));
    EXPECT_TRUE(has(b.log(), "error: db sync: ")) << b.log();
    std::vector<BhCall> gu = b.api.calls_of("getUpdates");
    for (size_t i = before; i < gu.size(); i++) EXPECT_EQ(gu[i].body, "{\"offset\":11}") << i;
    fs.unfill();
    ASSERT_TRUE(gw_wait_for([&] { return asked_last(b, "{\"offset\":" + std::to_string(41 + chats) + "}"); }, 10000));
    ASSERT_TRUE(gw_wait_for([&] { return b.api.calls_of("sendMessage").size() >= (size_t)chats; }, 10000));
    std::map<std::string, int> confirmed;
    for (const BhCall &c : b.api.calls_of("sendMessage")) confirmed[c.body]++;
    EXPECT_EQ(confirmed.size(), (size_t)chats);
    for (const auto &[body, n] : confirmed) EXPECT_EQ(n, 1) << body;
    EXPECT_EQ(b.count_log("save chat_id"), chats);
}
