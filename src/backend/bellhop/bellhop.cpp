// bellhop: entry, settings, error codes, initialisation, the "send" method and shutdown.
#include "bellhop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "err.h"
#include "json.h"
#include "service.h"
#include "str.h"

// ---- settings ------------------------------------------------------------------------------

const char *param_telegram_api_url = nullptr;
int32_t param_telegram_update_interval = 5000;
// Milliseconds between the sending slots of one bot; each slot starts at most one call.
int32_t param_telegram_send_interval = 1000;
int32_t param_telegram_timeout = 10000;
// Counts every queued call of a bot, its getUpdates included; 0 refuses them all.
int32_t param_telegram_queue_limit = 1000;
// Each message copies this when it is queued. With 0 or less, a message is dropped at its first
// slot without being sent.
int32_t param_telegram_attempts = 3;
// Seconds, multiplied by 1000 against the millisecond clock: 3600 lets a message wait one hour.
int32_t param_telegram_actuality = 3600;
int32_t param_telegram_bot_count = 1;
const char *param_telegram_start_response_text = nullptr;
const char *param_telegram_send_phone_text = nullptr;
const char *param_telegram_phone_confirmation_text = nullptr;
const char *param_db_file = nullptr;

// ---- state ---------------------------------------------------------------------------------

bot *bots = nullptr;
// Grows with every push, refused ones included, so log lines about refusals have their own number
// too.
uint32_t msgid = 0;
kvdb db;
uint64_t lastupdate = 0;
uint8_t db_unsynced = 0;
uint8_t stopping = 0;

// Settings refused at the configuration step; logged at init, when the log is up.
static std::vector<std::string> refused_settings;
// Changes that are in the store's memory but not yet in its file: the line that tells of each,
// and the reply that waits for it (a confirmation to a chat; b NULL: none).
struct unsynced_change {
    // Empty when there is only a reply to send.
    std::string line;
    bot *b;
    std::string chat_id, reply;
};
static std::vector<unsynced_change> unsynced;

static void blank_line(cfg_ctx *c) {
    char blank[] = "";
    cfg_line(c, blank);
}

// An integer setting within [min, max]; outside it the default is used and the key noted.
static int32_t int_setting(cfg_ctx *c, const char *key, int32_t def, int64_t min, int64_t max) {
    // Read as 64 bits so that a value too large for int32_t is caught by the range check instead
    // of being narrowed first.
    int64_t v = cfg_int(c, key, def);
    if (v < min || v > max) {
        refused_settings.push_back(std::string(key) + " = " + std::to_string(v) + " out of range, " +
                                   std::to_string(def) + " used");
        return def;
    }
    return (int32_t)v;
}

void cb_service_config(cfg_ctx *c) {
    // Starts the list afresh, so a repeated configuration step does not report earlier refusals
    // again.
    refused_settings.clear();
    blank_line(c);
    param_telegram_api_url = cfg_str(c, "telegram_api_url", BELLHOP_DEFAULT_API_URL);
    param_telegram_update_interval = int_setting(c, "telegram_update_interval", 5000, 1, INT32_MAX);
    param_telegram_send_interval = int_setting(c, "telegram_send_interval", 1000, 1, INT32_MAX);
    // The upper bound matches the cast to uint16_t made when the request is sent, so no accepted
    // value is cut.
    param_telegram_timeout = int_setting(c, "telegram_timeout", 10000, 1, 65535);
    param_telegram_queue_limit = int_setting(c, "telegram_queue_limit", 1000, 0, INT32_MAX);
    param_telegram_attempts = int_setting(c, "telegram_attempts", 3, INT32_MIN, INT32_MAX);
    // The upper bound keeps the value in milliseconds, 2147483000, within int32_t.
    param_telegram_actuality = int_setting(c, "telegram_actuality", 3600, 1, 2147483);
    blank_line(c);
    param_telegram_bot_count = int_setting(c, "telegram_bot_count", 1, 1, BELLHOP_MAX_BOTS);
    blank_line(c);
    free(bots);
    // Zeroed records matter: a bot starts without a queue, with no sending slot used and no
    // getUpdates call pending.
    bots = (bot *)calloc((size_t)param_telegram_bot_count, sizeof(bot));
    // A count of 0 keeps the loops over bots from touching a NULL array.
    if (!bots) param_telegram_bot_count = 0;
    for (int32_t i = 0; i < param_telegram_bot_count; i++) {
        char key[32];
        // Keys count from 1, so bots[0] reads telegram_bot_1_name and telegram_bot_1_token.
        snprintf(key, sizeof key, "telegram_bot_%u_name", (unsigned)(i + 1));
        bots[i].name = cfg_str(c, key, "NameOfBot");
        snprintf(key, sizeof key, "telegram_bot_%u_token", (unsigned)(i + 1));
        bots[i].token = cfg_str(c, key, BELLHOP_PLACEHOLDER_TOKEN);
        blank_line(c);
    }
    param_telegram_start_response_text =
        cfg_str(c, "telegram_start_response_text", "%name%, please send me your phone number to start interaction");
    param_telegram_send_phone_text = cfg_str(c, "telegram_send_phone_text", "Send Phone Number");
    param_telegram_phone_confirmation_text =
        cfg_str(c, "telegram_phone_confirmation_text", "Thank you! You are subscribed.");
    blank_line(c);
    param_db_file = cfg_path(c, "db_file", "db.kvdb");
}

static void init_errors(void) {
    ERR_REG_NAME(BELLHOP_ERROR_NUMBER_NOT_SUBSCRIBED);
    ERR_REG_NAME(BELLHOP_ERROR_RESPONSE);
    ERR_REG_NAME(BELLHOP_ERROR_QUEUE_LIMIT);
    ERR_REG_NAME(BELLHOP_ERROR_BOT_NOT_FOUND);
    ERR_REG_NAME(BELLHOP_ERROR_MESSAGE_EXPIRED);
    ERR_REG_NAME(BELLHOP_ERROR_MESSAGE_ATTEMPTS);
}

void cb_service_init(void) {
    init_errors();
    // These lines were collected in int_setting, before the log could take them.
    for (const std::string &line : refused_settings) service_log_app(0, "error: setting %s", line.c_str());
    service_log_app(0, "open db: %s", str_val(param_db_file));
    int rc = kvdb_open(&db, param_db_file, KVDB_MODE_WAL);
    // A failed open does not stop the service; db_sync asks kvdb_ready on each call before it
    // records or writes anything.
    if (rc != 0) service_log_app(0, "error: %s", errstr(rc));
    for (int32_t i = 0; i < param_telegram_bot_count; i++) {
        load_update_id(&bots[i]);
        bots[i].queue = list_init(0);
    }
    service_subscription("status", nullptr, nullptr, "request_id,ok,error");
    service_subscription("message", nullptr, nullptr, "addr,data,opts");
}

void cb_service_free(void) {
    // Set before any message is freed, because cb_http receives message pointers and checks this
    // flag before it uses them.
    stopping = 1;
    service_log_app(0, "close db");
    // Asked before closing, so that a store that was not open does not produce a sync error as
    // well.
    bool was_ready = kvdb_ready(&db);
    int rc = kvdb_close(&db);  // its last sync takes what an earlier one failed to write
    if (rc == 0)
        for (const unsynced_change &c : unsynced)
            if (!c.line.empty()) service_log_app(0, "%s", c.line.c_str());
    if (rc != 0 && was_ready) service_log_app(0, "error: db sync: %s", errstr(rc));
    // Only the log lines are caught up at shutdown; replies still waiting are dropped, as the
    // queues are about to be freed.
    unsynced.clear();
    // The messages are freed one by one before their list, and the queues before the array that
    // points to them.
    for (int32_t i = 0; bots && i < param_telegram_bot_count; i++) {
        while (bot_message *m = (bot_message *)list_pop(bots[i].queue)) free_msg(m);
        list_free(bots[i].queue);
        bots[i].queue = nullptr;
    }
    free(bots);
    bots = nullptr;
}

// ---- lookups -------------------------------------------------------------------------------

bot *get_bot(const char *name) {
    if (!name) return nullptr;
    // With duplicate names the first bot in configuration order wins.
    for (int32_t i = 0; bots && i < param_telegram_bot_count; i++)
        if (bots[i].name && strcmp(bots[i].name, name) == 0) return &bots[i];
    return nullptr;
}

// With middle the key has four parts, such as <token>/phone/15550100199/chat_id, and c must then
// not be NULL. Without middle, c is ignored and the key ends after a. The leading token keeps the
// records of different bots apart in the one store.
std::optional<std::string> db_key(const bot *b, const char *a, const char *middle, const char *c) {
    std::string key = str_val(b->token);
    key += '/';
    key += a;
    if (middle) {
        key += '/';
        key += middle;
        key += '/';
        key += c;
    }
    if (key.size() > 255) return std::nullopt;
    return key;
}

std::optional<std::string> db_text(const std::optional<std::string> &key) {
    if (!key) return std::nullopt;
    size_t len = 0;
    const char *v = kvdb_get(&db, key->c_str(), &len);
    // An empty record counts as missing.
    if (!v || len == 0) return std::nullopt;
    // strnlen stops at the stored length, so a value without a closing NUL is not read past its
    // end.
    return std::string(v, strnlen(v, len));
}

std::optional<std::string> get_phone_chat_id(bot *b, const char *phone) {
    std::string p = str_val(phone);
    // Reduces the number to the digits used in the key, so "+1 (555) 010-0199" and "15550100199"
    // find the same record.
    trimnumber(p);
    if (p.empty()) return std::nullopt;
    return db_text(db_key(b, "phone", p.c_str(), "chat_id"));
}

std::optional<std::string> get_channel_chat_id(bot *b, const char *channel) {
    std::optional<std::string> id = db_text(db_key(b, "channel", channel, "chat_id"));
    if (id) return id;
    // Without a stored mapping the channel name itself, such as "@news", serves as the chat id, so
    // this lookup always yields a value.
    return std::string(channel);
}

bool db_sync(const char *line, bot *b, const char *chat_id, const char *reply) {
    // Returns before anything is recorded, so the line and reply of this call are dropped, not
    // kept for later.
    if (!kvdb_ready(&db)) return false;
    // Recorded before the sync, so a success reports this change together with those left from
    // failed syncs, in the order they were made.
    if (line || reply) unsynced.push_back({str_val(line), reply ? b : nullptr, str_val(chat_id), str_val(reply)});
    int rc = kvdb_sync(&db);
    if (rc != 0) {
        service_log_app(0, "error: db sync: %s", errstr(rc));
        db_unsynced = 1;
        return false;
    }
    db_unsynced = 0;
    // One sync covers the whole store, so the offsets of all bots count as written, not just that
    // of b.
    for (int32_t i = 0; bots && i < param_telegram_bot_count; i++) bots[i].synced_offset = bots[i].update_offset;
    std::vector<unsynced_change> done;
    // Emptying the shared list before the loop means each entry is reported once, and one added
    // meanwhile would wait for the next sync without disturbing the iteration.
    done.swap(unsynced);
    for (const unsynced_change &c : done) {
        if (!c.line.empty()) service_log_app(0, "%s", c.line.c_str());
        // Passing no request marks the reply as the service's own call, so no "status" event
        // follows it.
        if (c.b) push_message_send_message(c.b, c.chat_id.c_str(), c.reply.c_str(), nullptr, nullptr, nullptr);
    }
    return true;
}

void trimnumber(std::string &phone) {
    std::string out;
    // Digits after the twentieth are dropped.
    for (char ch : phone)
        if (ch >= '0' && ch <= '9' && out.size() < 20) out += ch;
    phone = out;
}

// ---- "send" --------------------------------------------------------------------------------

// A member taken as text: a string's text or a number's digits; NULL for anything else.
static const char *text_of(const json_token *tok) {
    if (!tok) return nullptr;
    if (json_is_str(tok) || json_is_num(tok)) return json_tos(tok);
    return nullptr;
}

// Answers the request itself on every path and returns 0 each time, including for errors. A true
// result for a text means that it was queued, not delivered; delivery is reported later by
// fire_status.
int api_send(ns_rpc_req *req) {
    json_token *addr = json_tok(req->params, "addr");
    json_token *data = json_tok(req->params, "data");
    json_token *opts = json_tok(req->params, "opts");
    const char *phone = nullptr, *channel = nullptr, *chat_id = nullptr, *bot_name = nullptr;
    // A plain string is a channel when it starts with '@' and a phone number otherwise. The object
    // form names each kind of address and may choose the bot.
    if (addr && json_is_str(addr)) {
        const char *t = json_tos(addr);
        if (t && t[0] == '@') channel = t;
        else phone = t;
    } else if (addr && json_is_object(addr)) {
        phone = text_of(json_tok(addr, "phone"));
        channel = text_of(json_tok(addr, "channel"));
        chat_id = text_of(json_tok(addr, "chat_id"));
        bot_name = text_of(json_tok(addr, "bot"));
    }
    // The reader has unescaped the string already: it is sent as it stands.
    const char *text = (data && !json_is_null(data)) ? json_tos(data) : nullptr;
    const char *method = "sendMessage", *parse_mode = nullptr;
    std::optional<std::string> markup;
    if (opts && json_is_object(opts)) {
        const char *m = text_of(json_tok(opts, "method"));
        if (m) method = m;
        parse_mode = text_of(json_tok(opts, "parse_mode"));
        markup = json_param_stringify(opts, "reply_markup");
        (void)json_tok(opts, "disable_web_page_preview");  // read, not passed on
    }
    if (!addr || !data) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    // Requests that name no bot go to the first configured one.
    if (!bot_name && bots && param_telegram_bot_count > 0) bot_name = bots[0].name;
    bot *b = get_bot(bot_name);
    if (!b) {
        ns_rpc_response_err(req, BELLHOP_ERROR_BOT_NOT_FOUND);
        return 0;
    }
    // An explicit chat_id wins over phone, and phone over channel; a phone that is not found does
    // not fall back to the channel.
    std::optional<std::string> id;
    if (chat_id) id = chat_id;
    else if (phone) id = get_phone_chat_id(b, phone);
    else if (channel) id = get_channel_chat_id(b, channel);
    if (strcmp(method, "sendMessage") != 0) {
        ns_rpc_response_true(req);
        return 0;
    }
    // Reached when the phone has no stored chat or the address named none of the three kinds.
    if (!id) {
        service_log_app(0, "send | error: chat_id for phone %s not found", str_val(phone));
        ns_rpc_response_err(req, BELLHOP_ERROR_NUMBER_NOT_SUBSCRIBED);
        return 0;
    }
    service_log_app(0, "send | chatid %s, bot :%s, data: %uB", id->c_str(), str_val(b->name), (unsigned)str_len(text));
    // A message the queue refuses is answered as such.
    if (push_message_send_message(b, id->c_str(), text, markup ? markup->c_str() : nullptr, parse_mode, req) == 0)
        ns_rpc_response_true(req);
    else ns_rpc_response_err(req, BELLHOP_ERROR_QUEUE_LIMIT);
    return 0;
}

// The method and the callbacks are registered before service_main, which takes over control and
// whose result becomes the exit code.
int main(void) {
    service_default_param_title = "bellhop";
    service_default_param_unix_socket = "bhop.us";
    service_default_param_tcp_port = 11102;
    service_api("send", api_send, nullptr, "addr,data,opts", "result");
    service_on_config = cb_service_config;
    service_on_init = cb_service_init;
    service_on_free = cb_service_free;
    service_on_poll = cb_service_poll;
    return service_main();
}
