// bellhop: the update pass, the subscription by contact and the "message" event.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bellhop.h"
#include "json.h"
#include "jstr.h"
#include "ns_rpc_subs.h"
#include "service.h"
#include "str.h"
#include "time_.h"

// Polls the Telegram Bot API for each bot on a timer and turns the answers into "message" events
// keyed by phone number. A pass queues getUpdates requests; parse_response takes the answer's body
// and hands each new entry to handle_message or handle_callback. A shared contact stores the phone
// and chat pair, and later texts and button presses are published through that pair. The offset
// ties the rounds together: parse_response moves it past the handled ids and saves it, and
// load_update_id restores it.
void update_pass(uint64_t now) {
    if (!time_due(now, lastupdate, (uint32_t)param_telegram_update_interval)) return;
    // Stamped before anything is queued, so a request that could not be queued waits for the next
    // interval.
    lastupdate = now;
    if (db_unsynced) db_sync();  // before the offsets are asked for
    for (int32_t i = 0; bots && i < param_telegram_bot_count; i++)
        if (!bots[i].updates_pending) push_message_get_update(&bots[i]);
}

int push_message_get_update(bot *b) {
    // While syncs fail, the Bot API is asked from the offset in the file: it keeps what a restart
    // would lose, and sends it again.
    char body[100];
    // The body is at most 31 characters, since a 64-bit offset has no more than 20 digits, so it
    // fits the buffer.
    snprintf(body, sizeof body, "{\"offset\":%" PRIu64 "}", db_unsynced ? b->synced_offset : b->update_offset);
    int rc = push_message(b, "getUpdates", body, nullptr);
    // The cast relies on push_message leaving the new request at the tail of the queue when it
    // returns 0; the limit applies to that entry alone.
    if (rc == 0) ((bot_message *)list_last(b->queue))->attempt_limit = 1;
    return rc;
}

void load_update_id(bot *b) {
    std::optional<std::string> key = db_key(b, "update_id", nullptr, nullptr);
    size_t len = 0;
    const char *v = key ? kvdb_get(&db, key->c_str(), &len) : nullptr;
    // A missing value, or one that is not exactly 8 bytes, leaves both offsets as they were.
    if (!v || len != 8) return;
    uint64_t off = 0;
    // Rebuilds the number from the high byte down: stored bytes 2, 1, 0, 0, 0, 0, 0, 0 give 1 *
    // 256 + 2 = 258. The cast stops a byte above 127 from being sign-extended over the higher
    // bits.
    for (int i = 7; i >= 0; i--) off = (off << 8) | (uint8_t)v[i];
    b->update_offset = b->synced_offset = off;
}

void save_update_id(bot *b) {
    std::optional<std::string> key = db_key(b, "update_id", nullptr, nullptr);
    // Without a ready database the new offset lives in memory only.
    if (!key || !kvdb_ready(&db)) return;
    uint8_t v[8];
    // Low byte first whatever the host's byte order, as load_update_id expects.
    for (int i = 0; i < 8; i++) v[i] = (uint8_t)(b->update_offset >> (8 * i));
    kvdb_set(&db, key->c_str(), v, 8);
    db_sync();
}

std::optional<std::string> get_chat_id_phone(bot *b, const char *chat_id) {
    return db_text(db_key(b, "chat_id", chat_id, "phone"));
}

// Deletes key when it still holds value.
static void delete_if_holds(const std::optional<std::string> &key, const char *value) {
    // The comparison spares a key that has meanwhile been pointed at another chat or phone.
    std::optional<std::string> held = db_text(key);
    if (held && *held == value) kvdb_delete(&db, key->c_str());
}

bool set_phone_chat_id(bot *b, const char *chat_id, const char *phone, const char *reply) {
    std::optional<std::string> fwd = db_key(b, "phone", phone, "chat_id");
    std::optional<std::string> rev = db_key(b, "chat_id", chat_id, "phone");
    // Checked before the clean-up below, so no old mapping is deleted when the new one has no keys
    // or no database to go to.
    if (!fwd || !rev || !kvdb_ready(&db)) return false;
    // The pair replaces what either side was mapped to: a number that moves to another chat takes
    // that chat's key naming it along, a chat that shares a new number the old number's key.
    std::optional<std::string> old_chat = db_text(fwd), old_phone = db_text(rev);
    // If phone 100 moves from chat 7 to chat 8, the forward key still holds 7, and chat 7's key is
    // deleted provided it still names 100.
    if (old_chat && *old_chat != chat_id) delete_if_holds(db_key(b, "chat_id", old_chat->c_str(), "phone"), phone);
    if (old_phone && *old_phone != phone) delete_if_holds(db_key(b, "phone", old_phone->c_str(), "chat_id"), chat_id);
    if (!kvdb_set(&db, fwd->c_str(), chat_id, 0) || !kvdb_set(&db, rev->c_str(), phone, 0)) return false;
    // Logged as saved, and confirmed, only once the sync took it to the file.
    return db_sync(("save chat_id " + std::string(phone) + " -> " + chat_id).c_str(), b, chat_id, reply);
}

// Publishes to the subscribers of "message" an object such as
// {"addr":{"bot":"b1","phone":"100"},"data":"hi"}.
void fire_message(bot *b, const char *phone, const char *text) {
    jstr js = {};
    jstr_init(&js, 256);
    jstr_opn_obj(&js);
    jstr_akey(&js, "addr", 4);
    jstr_opn_obj(&js);
    jstr_akey_ustr(&js, "bot", 3, b->name, 0);
    jstr_akey_ustr(&js, "phone", 5, phone, 0);
    jstr_cls_obj(&js);
    jstr_akey_ustr(&js, "data", 4, text, 0);
    jstr_cls_obj(&js);
    ns_rpc_subscription_data(nullptr, "message", js.buf, (int32_t)js.len);
    jstr_free(&js);
}

// A member's string as the reader gave it (already unescaped); NULL when absent or not text.
static const char *member_text(const json_token *tok, const char *name) {
    json_token *t = json_tok(tok, name);
    // Numbers pass this test, which is how numeric ids are read as text and compared with strcmp.
    if (!t || json_is_null(t) || json_is_object(t) || json_is_array(t)) return nullptr;
    return json_tos(t);
}

// Borrowed pointers, valid only while the parsed update is. Each may be null, except that
// handle_message refuses a chat without chat_id before passing this on.
struct names {
    const char *first, *last, *user, *chat_id;
};

static std::optional<std::string> fill(const char *templ, const names &n) {
    if (!templ) return std::nullopt;
    // %name% takes the first of first name, last name and username that is present, else it is
    // empty.
    const char *name = n.first ? n.first : n.last ? n.last : n.user ? n.user : "";
    const char *from[] = {"%name%", "%first_name%", "%last_name%", "%username%", "%chat_id%"};
    const char *to[] = {name, str_val(n.first), str_val(n.last), str_val(n.user), str_val(n.chat_id)};
    // from and to are paired by position, and the count must match both arrays.
    return str_format(templ, from, to, 5);
}

static void publish_for_chat(bot *b, const char *chat_id, const char *text) {
    std::optional<std::string> phone = get_chat_id_phone(b, chat_id);
    if (phone) fire_message(b, phone->c_str(), text);
    else service_log_app(0, "error: phone number for chat_id %s not found", chat_id);
}

static void handle_contact(bot *b, json_token *msg, json_token *chat, json_token *contact, const names &n) {
    const char *phone_number = member_text(contact, "phone_number");
    service_log_app(0, "- contact: %s", str_val(phone_number));
    // Only the sender's own card, in a private chat, subscribes.
    const char *owner = member_text(contact, "user_id");
    const char *sender = json_path_str(msg, "from/id");
    const char *type = member_text(chat, "type");
    // A card without user_id counts as someone else's.
    if (!owner || !sender || strcmp(owner, sender) != 0 || !type || strcmp(type, "private") != 0) {
        service_log_app(0, "error: contact of another user or outside a private chat ignored");
        return;
    }
    std::string phone = str_val(phone_number);
    trimnumber(phone);
    // Trimming can leave nothing of the number, so the trimmed text is tested as well.
    if (!phone_number || phone.empty()) {
        service_log_app(0, "error: phone number for chat_id %s not found", n.chat_id);
        return;
    }
    std::optional<std::string> reply = fill(param_telegram_phone_confirmation_text, n);
    // A missing confirmation text does not stop the subscription; the pair is then saved without a
    // reply.
    if (!reply) service_log_app(0, "error /start response format");
    set_phone_chat_id(b, n.chat_id, phone.c_str(), reply ? reply->c_str() : nullptr);
    // Uses the phone at hand rather than looking it up by chat. This is where subscribers learn of
    // a start, since a typed "/start" is not published.
    fire_message(b, phone.c_str(), "/start");
}

static void handle_message(bot *b, json_token *msg) {
    service_log_app(0, "message %" PRIu64, json_toui(json_tok(msg, "message_id")));
    json_token *chat = json_tok(msg, "chat");
    if (!chat || !json_is_object(chat) || json_is_true(json_path_tok(msg, "from/is_bot"))) {
        service_log_app(0, "- wrong chat");
        return;
    }
    const char *text = member_text(msg, "text");
    // Taken from the chat, not the sender, so replies go to the chat the message came from.
    names n = {member_text(chat, "first_name"), member_text(chat, "last_name"), member_text(chat, "username"),
               member_text(chat, "id")};
    if (!n.chat_id) {
        service_log_app(0, "- wrong chat");
        return;
    }
    json_token *contact = json_tok(msg, "contact");
    service_log_app(0, "- from: %s:%s:%s", str_val(n.first), str_val(n.last), str_val(n.user));
    service_log_app(0, "- chat: %s", n.chat_id);
    char date[40];
    time_to_str(date, sizeof date, json_toui(json_tok(msg, "date")), nullptr);
    service_log_app(0, "- date: %s", date);
    if (contact && json_is_object(contact)) handle_contact(b, msg, chat, contact, n);
    if (!text) return;
    service_log_app(0, "- text: %s", text);
    // Only the first six characters are compared, so "/start 42" is answered too.
    if (strncmp(text, "/start", 6) == 0) {
        std::optional<std::string> reply = fill(param_telegram_start_response_text, n);
        if (!reply) {
            service_log_app(0, "error /start response format");
            return;
        }
        // One button that asks for the user's contact; pressing it sends the message that
        // handle_contact processes. The label brings its own quotes from str_of_str.
        std::string markup = "{\"one_time_keyboard\":true,\"resize_keyboard\":true,\"keyboard\":[[{\"text\":" +
            str_of_str(str_val(param_telegram_send_phone_text)) + ",\"request_contact\":true}]]}";
        push_message_send_message(b, n.chat_id, reply->c_str(), markup.c_str(), nullptr, nullptr);
        return;
    }
    publish_for_chat(b, n.chat_id, text);
}

static void handle_callback(bot *b, json_token *cq) {
    service_log_app(0, "callback %s", str_val(member_text(cq, "id")));
    json_token *from = json_tok(cq, "from");
    if (!from || !json_is_object(from) || json_is_true(json_tok(from, "is_bot"))) {
        service_log_app(0, "- wrong chat");
        return;
    }
    const char *data = member_text(cq, "data");
    // A callback is looked up by the user's id, which in a private chat is also the chat's id.
    const char *chat_id = member_text(from, "id");
    service_log_app(0, "- from: %s:%s:%s", str_val(member_text(from, "first_name")),
                    str_val(member_text(from, "last_name")), str_val(member_text(from, "username")));
    service_log_app(0, "- chat: %s", str_val(chat_id));
    if (!data || !chat_id) return;
    service_log_app(0, "- data: %s", data);
    publish_for_chat(b, chat_id, data);
}

void parse_response(bot *b, const char *body, size_t len) {
    // The reader gets a writable copy, which must outlive the tokens.
    std::string copy(body ? body : "", len);
    json_token *root = json_read(copy.data(), (int32_t)copy.size());
    if (!root || !json_is_object(root)) {
        service_log_app(0, "error: invalid json format");
        json_free(root);
        return;
    }
    json_token *result = json_tok(root, "result");
    if (!json_is_true(json_tok(root, "ok"))) {
        service_log_app(0, "error result");
    } else if (!result) {
        service_log_app(0, "error: invalid json format");
    } else if (json_is_array(result)) {
        bool seen = false;
        uint64_t largest = 0;
        json_token *el = result + 1;
        // Tokens lie flat, each element followed by its descendants: one at index 10 with 4
        // descendants puts the next at 15.
        for (int32_t i = 0; i < result->size; i++, el += el->desc + 1) {
            json_token *id = json_tok(el, "update_id");
            if (id && json_is_int(id)) {
                uint64_t v = json_toui(id);
                // Counted before the skip below and without relying on the order of ids.
                if (!seen || v > largest) largest = v;
                seen = true;
                // Handled already: asked again while the offset in the file lagged behind.
                if (v < b->update_offset) continue;
            }
            json_token *msg = json_tok(el, "message");
            if (msg && json_is_object(msg)) handle_message(b, msg);
            json_token *cq = json_tok(el, "callback_query");
            if (cq && json_is_object(cq)) handle_callback(b, cq);
        }
        // The offset names the next id wanted. With offset 50 and ids 48, 50 and 51, 48 is skipped
        // and 52 is saved; with 48 and 49 alone nothing is written. Saving after the loop means
        // that a stop midway gets the batch sent again.
        if (seen && largest + 1 > b->update_offset) {
            b->update_offset = largest + 1;
            save_update_id(b);
        }
    }
    json_free(root);
}
