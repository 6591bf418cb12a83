// bellhop's handler of the Bot API's getUpdates answers (parse_response): the fuzzer's bytes are
// the body of a 200 answer for one bot, with its database open. Every reply it queues for the
// Bot API must be valid JSON, and the stored update offset only moves forward.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "bellhop.h"
#include "fuzz_net.h"
#include "json.h"
#include "ns_rpc.h"

static std::string dir, path;
static bot fuzz_bot;
static uint32_t runs;

static void remove_db(void) {
    kvdb_close(&db);
    for (const char *name : {"db.kvdb", "db.wal", "db.temp", "db.bad"}) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

static void open_db(void) {
    kvdb_close(&db);
    for (const char *name : {"db.kvdb", "db.wal", "db.temp", "db.bad"}) unlink((dir + "/" + name).c_str());
    if (kvdb_open(&db, path.c_str(), KVDB_MODE_WAL) != 0 || !kvdb_ready(&db)) abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dir = fuzz_temp_dir("fuzz_bellhop");
    path = dir + "/db.kvdb";
    kvdb_sys_fsync = [](int) { return 0; };  // every write is real; durability is not tested here
    fuzz_net_params();
    ns_rpc_init();
    open_db();
    atexit(remove_db);
    param_telegram_queue_limit = 1000;
    param_telegram_start_response_text = "Hello %name% (%first_name% %last_name% @%username%, %chat_id%)";
    param_telegram_send_phone_text = "Share \"my\" phone \\ number";
    param_telegram_phone_confirmation_text = "Thanks, %name%: chat %chat_id%";
    fuzz_bot.name = "bot1";
    fuzz_bot.token = "123456:ABC-DEF1234ghIkl-zyx57W2v1u123ew11";
    fuzz_bot.queue = list_init(0);
    if (!fuzz_bot.queue) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    if (++runs % 20000 == 0) open_db();  // the mappings made so far would slow every sync
    // Updates below the offset count as handled: every other input starts from 0.
    if (runs % 2) fuzz_bot.update_offset = 0;
    uint64_t before = fuzz_bot.update_offset;
    parse_response(&fuzz_bot, (const char *)data, size);
    if (fuzz_bot.update_offset < before) abort();
    while (bot_message *m = (bot_message *)list_first(fuzz_bot.queue)) {
        json_token *body = json_read(m->body, -1);
        if (!body || !json_is_object(body)) abort();  // a call the Bot API could not read
        json_free(body);
        remove_message(m);
    }
    return 0;
}
