// bellhop: the messenger channel service of the gateway (Telegram Bot API).
//
// Siblings call "send" to have a text delivered; the answer comes at once, the message goes out
// later through its bot's queue and the outcome is published as a "status" event to the
// connection that asked. Users share their contact with a bot to become reachable by phone
// number; what they write is published as "message" events. The modules:
//   bellhop.cpp      entry, settings, error codes, initialisation, "send", shutdown
//   bh_queue.cpp     per-bot queues, the Bot API calls and the "status" event
//   bh_updates.cpp   the update pass, the subscription by contact and the "message" event
// Everything runs on the runtime's one event-loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cfg.h"
#include "kvdb.h"
#include "list.h"
#include "ns_rpc.h"

#define BELLHOP_ERROR_NUMBER_NOT_SUBSCRIBED 3510
#define BELLHOP_ERROR_RESPONSE 3511
#define BELLHOP_ERROR_QUEUE_LIMIT 3512
#define BELLHOP_ERROR_BOT_NOT_FOUND 3513
#define BELLHOP_ERROR_MESSAGE_EXPIRED 3514
#define BELLHOP_ERROR_MESSAGE_ATTEMPTS 3515

// Default prefix of the Bot API calls.
#ifndef BELLHOP_DEFAULT_API_URL
#define BELLHOP_DEFAULT_API_URL "https://api.telegram.org"
#endif
// Default token: the shape of a token (ten characters, a colon, thirty-five), valid for no bot.
#define BELLHOP_PLACEHOLDER_TOKEN "0000000000:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"

// Most bots "telegram_bot_count" may name.
#define BELLHOP_MAX_BOTS 256

struct bot_message;

struct bot {
    const char *name;         // configuration value
    const char *token;        // configuration value; first segment of the bot's database keys
    uint64_t update_offset;   // next getUpdates offset: past every update handled
    uint64_t synced_offset;   // update_offset as the database file holds it
    list *queue;              // of bot_message, head first
    uint64_t last_send;       // ms of the monotonic clock: start of the last sending slot; 0: none yet
    uint8_t updates_pending;  // a getUpdates call is queued or under way
};

// One block with its texts (method, body and request id follow the record); free_msg frees it.
struct bot_message {
    uint32_t number;
    uint64_t created;  // ms of the monotonic clock
    char *method;
    char *body;
    int32_t attempts;
    int32_t attempt_limit;
    uint32_t connection_id;  // 0: the service's own call
    char *request_id;        // NULL: the service's own call
    uint8_t in_flight;
    bot *owner;
};

// ---- settings ------------------------------------------------------------------------------

extern const char *param_telegram_api_url;
extern int32_t param_telegram_update_interval;
extern int32_t param_telegram_send_interval;
extern int32_t param_telegram_timeout;
extern int32_t param_telegram_queue_limit;
extern int32_t param_telegram_attempts;
extern int32_t param_telegram_actuality;
extern int32_t param_telegram_bot_count;
extern const char *param_telegram_start_response_text;
extern const char *param_telegram_send_phone_text;
extern const char *param_telegram_phone_confirmation_text;
extern const char *param_db_file;

// ---- state ---------------------------------------------------------------------------------

extern bot *bots;  // param_telegram_bot_count records
extern uint32_t msgid;
extern kvdb db;
extern uint64_t lastupdate;  // ms of the monotonic clock: the last update pass; 0: none yet
extern uint8_t db_unsynced;  // a sync failed: the next pass tries again
extern uint8_t stopping;     // cleanup began: late HTTP completions are ignored

// ---- bellhop.cpp ---------------------------------------------------------------------------

void cb_service_config(cfg_ctx *c);
void cb_service_init(void);
void cb_service_free(void);
int api_send(ns_rpc_req *req);
bot *get_bot(const char *name);
// A database key "<token>/<a>/<b>" (b may be NULL: "<token>/<a>"); nullopt when longer than 255.
std::optional<std::string> db_key(const bot *b, const char *a, const char *middle, const char *c);
// The text stored under key (cut at its NUL); nullopt for no key or no live record.
std::optional<std::string> db_text(const std::optional<std::string> &key);
std::optional<std::string> get_phone_chat_id(bot *b, const char *phone);
std::optional<std::string> get_channel_chat_id(bot *b, const char *channel);
// Syncs the store; a failure is logged and the changes wait for the next pass (the store keeps
// them listed), while the getUpdates calls ask from the offsets in the file. line (may be NULL) is
// logged, and reply (may be NULL) queued to chat_id of b, once the change they tell of is in the
// file: after this sync, or after the first later one that succeeds. true when synced.
bool db_sync(const char *line = nullptr, bot *b = nullptr, const char *chat_id = nullptr, const char *reply = nullptr);
// Keeps the decimal digits (at most 20).
void trimnumber(std::string &phone);

// ---- bh_queue.cpp --------------------------------------------------------------------------

int push_message(bot *b, const char *method, const char *body, ns_rpc_req *req);
// 0, or why the queue refused the call.
int push_message_send_message(bot *b, const char *chat_id, const char *text, const char *reply_markup,
                              const char *parse_mode, ns_rpc_req *req);
void cb_service_poll(void);
void fire_status(bot_message *m, int code, const char *description, size_t len);
void remove_message(bot_message *m);
void free_msg(bot_message *m);

// ---- bh_updates.cpp ------------------------------------------------------------------------

// Retries a failed sync and queues the getUpdates calls, when the pass is due.
void update_pass(uint64_t now);
int push_message_get_update(bot *b);
void parse_response(bot *b, const char *body, size_t len);
void load_update_id(bot *b);
void save_update_id(bot *b);
std::optional<std::string> get_chat_id_phone(bot *b, const char *chat_id);
// Maps phone and chat both ways; reply (may be NULL) goes to the chat once the mapping is in the
// file. false when it could not be stored or synced.
bool set_phone_chat_id(bot *b, const char *chat_id, const char *phone, const char *reply);
void fire_message(bot *b, const char *phone, const char *text);
