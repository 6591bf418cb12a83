// bellhop: the per-bot queues, the Bot API calls and the "status" event.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bellhop.h"
#include "err.h"
#include "json.h"
#include "jstr.h"
#include "kv.h"
#include "ns.h"
#include "ns_http.h"
#include "ns_rpc_subs.h"
#include "service.h"
#include "str.h"
#include "time_.h"

// A message is one block: the record, then its method, body and request id texts.
void free_msg(bot_message *m) { free(m); }

// Queues a copy of the call and returns without sending; cb_service_poll starts it later. Returns
// 0 or an error code, and on an error nothing stays queued or allocated.
int push_message(bot *b, const char *method, const char *body, ns_rpc_req *req) {
    msgid++;
    uint32_t number = msgid;
    uint32_t length = b->queue ? (uint32_t)b->queue->count : 0;
    service_log_app(0, "push message #%u to %s: %s, queue: %u", number, str_val(b->name), method, length);
    // With a limit of 1000, the call that finds 999 waiting is accepted and the one that finds
    // 1000 is refused.
    if (!b->queue || length >= (uint32_t)param_telegram_queue_limit) {
        service_log_app(0, "error: queue limit reached");
        return BELLHOP_ERROR_QUEUE_LIMIT;
    }
    const char *id = req ? req->id : nullptr;
    // Each length includes the closing NUL, and a missing id takes no space.
    size_t mlen = strlen(method) + 1, blen = strlen(body) + 1, ilen = id ? strlen(id) + 1 : 0;
    bot_message *m = (bot_message *)malloc(sizeof(bot_message) + mlen + blen + ilen);
    if (!m) return ENOMEM;
    memset(m, 0, sizeof *m);
    // The texts start right behind the record: "sendMessage" fills 12 bytes, so the body begins at
    // offset 12 and the id after the body's NUL.
    char *text = (char *)(m + 1);
    m->method = (char *)memcpy(text, method, mlen);
    m->body = (char *)memcpy(text + mlen, body, blen);
    if (id) m->request_id = (char *)memcpy(text + mlen + blen, id, ilen);
    m->number = number;
    m->created = time_clock();
    m->attempt_limit = param_telegram_attempts;
    m->owner = b;
    // Only the connection's number is kept, not the request, since the outcome comes after the
    // request has been answered.
    if (req) m->connection_id = req->rpc ? req->rpc->id : 0;
    if (!list_push(b->queue, m)) {
        free_msg(m);
        return ENOMEM;
    }
    // Set only once the call is really queued, so a refused push does not leave the flag raised;
    // remove_message clears it.
    if (strcmp(method, "getUpdates") == 0) b->updates_pending = 1;
    return 0;
}

int push_message_send_message(bot *b, const char *chat_id, const char *text, const char *reply_markup,
                              const char *parse_mode, ns_rpc_req *req) {
    // The body is written in a scratch writer kept between calls (the message takes a copy); one
    // that grew large is released after use.
    static jstr js;
    if (js.buf) jstr_reset(&js);
    else jstr_init(&js, 1024);
    jstr_opn_obj(&js);
    jstr_akey_ustr(&js, "chat_id", 7, chat_id, 0);
    jstr_akey_ustr(&js, "text", 4, text, 0);
    if (parse_mode) jstr_akey_ustr(&js, "parse_mode", 10, parse_mode, 0);
    // Written raw because it is JSON text already; as a string it would arrive quoted.
    if (reply_markup) jstr_akey_raw(&js, "reply_markup", 12, reply_markup, 0);
    jstr_cls_obj(&js);
    int rc = push_message(b, "sendMessage", js.buf, req);
    if (js.size > 65536) jstr_free(&js);
    return rc;
}

void remove_message(bot_message *m) {
    bot *b = m->owner;
    // The method text lies in the message's own block, so it has to be compared before free_msg.
    if (strcmp(m->method, "getUpdates") == 0) b->updates_pending = 0;
    // Pops only when m is the head, so a different message is not taken off by mistake.
    if (b->queue && b->queue->head && b->queue->head->data == m) list_pop(b->queue);
    free_msg(m);
}

// Tells the asking connection how its message ended: request_id with ok true for code 0, otherwise
// with an error object. It reads m, so callers run it before remove_message.
void fire_status(bot_message *m, int code, const char *description, size_t len) {
    if (m->connection_id == 0) return;  // the service's own calls reach nobody
    jstr js = {};
    jstr_init(&js, 256);
    jstr_opn_obj(&js);
    if (m->request_id) jstr_akey_ustr(&js, "request_id", 10, m->request_id, 0);
    else jstr_akey_raw(&js, "request_id", 10, "null", 4);
    if (code == 0) {
        jstr_akey_bool(&js, "ok", 2, 1);
    } else {
        jstr_akey(&js, "error", 5);
        jstr_opn_obj(&js);
        jstr_akey_int(&js, "code", 4, code);
        jstr_akey_ustr(&js, "message", 7, errstr(code), 0);
        if (description) {
            // An object answer is written again from its parsed value; anything else as a string.
            std::string copy(description, len);
            // The parser works on the copy, leaving the received bytes untouched for the string
            // form below. An answer of {"ok":false} is embedded as an object, while Bad Gateway
            // becomes a string.
            json_token *root = json_read(copy.data(), (int32_t)copy.size());
            std::optional<std::string> again;
            if (root && json_is_object(root)) again = json_stringify(root);
            // The text in again is a separate string, so the parsed tree can go before it is
            // written.
            json_free(root);
            if (again) jstr_akey_raw(&js, "description", 11, again->data(), (int64_t)again->size());
            else if (len > 0) jstr_akey_ustr(&js, "description", 11, description, (int64_t)len);
            else jstr_akey_raw(&js, "description", 11, "\"\"", 2);
        }
        jstr_cls_obj(&js);
    }
    jstr_cls_obj(&js);
    // If the connection holds no "status" subscription, the loop is empty and the outcome is not
    // sent.
    for (ns_rpc_subs *s : ns_rpc_get_subscriptions(m->connection_id, "status", nullptr, nullptr))
        ns_rpc_subscription_data(s, "status", js.buf, (int32_t)js.len);
    jstr_free(&js);
}

static int cb_http(ns_http_connection *c, int ev, void *arg, void *user) {
    // Once stopping is set, user may point to a freed message, so it must not be touched.
    if (ev != NS_HTTP_EV_RESPONSE || stopping) return 0;
    http_response *resp = (http_response *)arg;
    bot_message *m = (bot_message *)user;
    uint32_t cid = c ? c->ns->id : 0;
    if (!resp) return 0;
    // The request failed without a usable answer, so the status event carries the transport's code
    // and no description.
    if (resp->error != 0) {
        service_log_app(cid, "error while sending request: %s", str_val(resp->error_text));
        if (!m) return 0;
        service_log_app(0, "message #%u send error: %s", m->number, errstr(resp->error));
        // attempts was raised before sending, so with a limit of 3 the third failure is final.
        // Otherwise the message stays at the head and a later slot sends it again.
        if (m->attempts >= m->attempt_limit) {
            fire_status(m, resp->error, nullptr, 0);
            remove_message(m);
        } else {
            m->in_flight = 0;
        }
        return 0;
    }
    if (resp->status != 200) {
        service_log_app(cid, "received error: %.*s", (int)resp->body_len, resp->body ? resp->body : "");
        if (!m) return 0;
        service_log_app(0, "message #%u response error: %u", m->number, (unsigned)resp->status);
        if (m->attempts >= m->attempt_limit) {
            // The answer's body is passed along, so the caller can see why the API refused the
            // message.
            fire_status(m, BELLHOP_ERROR_RESPONSE, resp->body ? resp->body : "", resp->body_len);
            remove_message(m);
        } else {
            m->in_flight = 0;
        }
        return 0;
    }
    service_log_app(cid, "received response");
    if (!m) return 0;
    service_log_app(0, "message #%u complete", m->number);
    fire_status(m, 0, nullptr, 0);
    parse_response(m->owner, resp->body ? resp->body : "", resp->body_len);
    // Comes last because it frees m, whose owner is needed above. For a getUpdates call it also
    // clears updates_pending, which therefore stays set while the answer is parsed.
    remove_message(m);
    return 0;
}

// Starts the call of m; m may be gone when this returns (a request refused at once completes
// inside the call).
static void send_message(bot *b, bot_message *m) {
    char url[256];
    snprintf(url, sizeof url, "%s/bot%s/%s", str_val(param_telegram_api_url), str_val(b->token), m->method);
    service_log_app(ns_next_id, "send message #%u to %s, attempt %u/%u", m->number, str_val(b->name),
                    (unsigned)m->attempts, (unsigned)m->attempt_limit);
    kv_list headers = {};
    kv_init(&headers, 1);
    kv_push(&headers, "Content-Type", "application/json", 0);
    ns_http_connection *c =
        ns_http_request(url, nullptr, &headers, m->body, 1, (uint32_t)(uint16_t)param_telegram_timeout, cb_http, m);
    kv_free(&headers);
    if (!c) m->in_flight = 0;  // no memory: the next slot tries again
}

void cb_service_poll(void) {
    uint64_t now = time_clock();
    // Runs before the queues are served, so a getUpdates call queued here can go out in the same
    // poll.
    update_pass(now);
    for (int32_t i = 0; bots && i < param_telegram_bot_count; i++) {
        bot *b = &bots[i];
        if (!b->queue || b->queue->count == 0) continue;
        if (!time_due(now, b->last_send, (uint32_t)param_telegram_send_interval)) continue;
        // The slot counts as used even if the head is still in flight and nothing is sent.
        b->last_send = now;
        // Drops expired and exhausted messages until one can be started, so dead entries do not
        // cost a slot each.
        for (;;) {
            bot_message *m = (bot_message *)list_first(b->queue);
            // A head under way holds back the rest, so a bot has one call open at a time and its
            // messages keep their order.
            if (!m || m->in_flight) break;
            // Age counts from queuing, not from the last attempt: with 3600, a message created at
            // 5000 expires once the clock passes 3605000, even if attempts remain.
            if (m->created + (uint64_t)param_telegram_actuality * 1000 < now) {
                service_log_app(0, "message #%u not sent: expired", m->number);
                fire_status(m, BELLHOP_ERROR_MESSAGE_EXPIRED, nullptr, 0);
                remove_message(m);
                continue;
            }
            if (m->attempts < m->attempt_limit) {
                m->attempts++;
                // Set before the call, because the request may complete inside send_message, and
                // its callback then clears the flag or frees m.
                m->in_flight = 1;
                send_message(b, m);
                break;
            }
            // Reached when the limit is 0 or less, or when the last attempt could not be started;
            // other final failures are handled in cb_http.
            service_log_app(0, "message #%u not sent: used all number of attempts", m->number);
            fire_status(m, BELLHOP_ERROR_MESSAGE_ATTEMPTS, nullptr, 0);
            remove_message(m);
        }
    }
}
