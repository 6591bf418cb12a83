// Messenger channel service: settings, start-up, the database beside the program, shutdown.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "test_bellhop.h"
#include "timens.h"

// The keys in their order, with the defaults and the separator lines, and two bots.
TEST(BellhopStart, SettingsFileInOrderWithDefaults) {
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_bot_count=2\n", false));
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.stop());
    std::string def = gw_read(b.path("config.default"));
    const char *keys[] = {"telegram_api_url=",
                          "telegram_update_interval=",
                          "telegram_send_interval=",
                          "telegram_timeout=10000",
                          "telegram_queue_limit=1000",
                          "telegram_attempts=3",
                          "telegram_actuality=3600",
                          "telegram_bot_count=",
                          "telegram_bot_1_name=",
                          "telegram_bot_1_token=",
                          "telegram_bot_2_name=NameOfBot",
                          "telegram_bot_2_token=0000000000:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
                          "telegram_start_response_text=%name%, please send me your phone number to start interaction",
                          "telegram_send_phone_text=Send Phone Number",
                          "telegram_phone_confirmation_text=Thank you! You are subscribed.",
                          "db_file=db.kvdb"};
    size_t at = 0;
    for (const char *k : keys) {
        size_t p = def.find(std::string("\n") + k, at);
        ASSERT_NE(p, std::string::npos) << k << "\n" << def;
        at = p + 1;
    }
    // Blank lines: before the API settings, around the bot count, after each bot, before db_file.
    EXPECT_NE(def.find("\n\ntelegram_api_url="), std::string::npos) << def;
    EXPECT_NE(def.find("\n\ntelegram_bot_count="), std::string::npos);
    EXPECT_NE(def.find("\n\ntelegram_bot_2_name="), std::string::npos);
    EXPECT_NE(def.find("\n\ntelegram_start_response_text="), std::string::npos);
    EXPECT_NE(def.find("\n\ndb_file="), std::string::npos);
    // The database was opened beside the program and closed at the stop.
    EXPECT_TRUE(gw_exists(b.path("db.kvdb")));
    std::string log = b.log();
    EXPECT_NE(log.find("open db: " + b.path("db.kvdb")), std::string::npos) << log;
    EXPECT_NE(log.find("close db"), std::string::npos);
    std::string errors = gw_read(b.path("errors.json"));
    for (const char *name :
         {"BELLHOP_ERROR_NUMBER_NOT_SUBSCRIBED", "BELLHOP_ERROR_RESPONSE", "BELLHOP_ERROR_QUEUE_LIMIT",
          "BELLHOP_ERROR_BOT_NOT_FOUND", "BELLHOP_ERROR_MESSAGE_EXPIRED", "BELLHOP_ERROR_MESSAGE_ATTEMPTS"})
        EXPECT_NE(errors.find(name), std::string::npos) << name;
}

// Settings out of range are named in the log and replaced by their defaults.
TEST(BellhopStart, OutOfRangeSettingsRefused) {
    BhTree b;
    ASSERT_TRUE(b.prepare("telegram_timeout=70000\ntelegram_actuality=0\ntelegram_queue_limit=-1\n"
                          "telegram_bot_count=0\n",
                          false));
    ASSERT_TRUE(b.start());
    std::string log = b.log();
    for (const char *k :
         {"telegram_timeout = 70000", "telegram_actuality = 0", "telegram_queue_limit = -1", "telegram_bot_count = 0"})
        EXPECT_NE(log.find(std::string("error: setting ") + k), std::string::npos) << k << "\n" << log;
    // The default bot count 1 holds: the first bot takes a send by chat id.
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    std::string a = bh_send(&c, "1", "{\"addr\":{\"chat_id\":\"5\"},\"data\":\"x\"}");
    EXPECT_NE(a.find("\"result\":true"), std::string::npos) << a;
}

// A database that cannot be opened is logged; sending by chat id still works.
TEST(BellhopStart, UnopenableDatabaseLoggedAndServiceRuns) {
    BhTree b;
    ASSERT_TRUE(b.prepare("db_file=missing_dir/db.kvdb\n", false));
    ASSERT_TRUE(b.start());
    EXPECT_TRUE(b.wait_log("error: "));
    GwClient c;
    ASSERT_TRUE(b.client(&c));
    EXPECT_NE(bh_send(&c, "1", "{\"addr\":{\"chat_id\":\"5\"},\"data\":\"x\"}").find("\"result\":true"),
              std::string::npos);
    std::string a = bh_send(&c, "2", "{\"addr\":\"+1 555\",\"data\":\"x\"}");
    EXPECT_NE(a.find("3510"), std::string::npos) << a;
}

// The first update pass and each bot's first sending slot come at the first poll, however short
// the time since boot: the service runs in a time namespace whose monotonic clock starts near
// 2 s, with both intervals at 100 s. A child of the test makes the namespace for its children
// (a process with more than one thread cannot go back to its own), and the tree with them.
TEST(BellhopStart, FirstPassAndSlotRightAfterBoot) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec < 10) GTEST_SKIP() << "the machine itself was booted just now";
    pid_t probe = fork();
    if (probe == 0) _exit(unshare(CLONE_NEWTIME) == 0 ? 0 : 1);
    int st = 0;
    if (probe < 0 || waitpid(probe, &st, 0) != probe || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        GTEST_SKIP() << "no time namespace";
    EXPECT_EXIT(
        {
            // The tree goes, with its processes, before the child ends.
            auto run = [&]() -> const char * {
                if (!timens_fresh_boot(2).empty()) return "time namespace";
                BhTree b;
                if (!b.prepare("telegram_update_interval=100000\ntelegram_send_interval=100000\n")) return "tree";
                if (!b.start()) return "start";
                if (!has(gw_read("/proc/" + std::to_string(b.bh->pid) + "/timens_offsets"), " -"))
                    return "not in the namespace";
                return b.api.wait_calls("getUpdates", 1, 10000) ? nullptr : "no getUpdates call";
            };
            const char *failed = run();
            if (failed) fprintf(stderr, "%s: %s\n", failed, strerror(errno));
            _exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
