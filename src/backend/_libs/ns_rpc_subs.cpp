/*
 * Keeps event subscriptions in both directions of an RPC link: those peers hold on local events,
 * in one global list, and those held on a peer's events, in a list on that peer's ns_rpc. A served
 * subscription is created or reused by a "subscribe" request, receives data through notifications,
 * and runs the event's hook on subscribe and unsubscribe. Closing only sets a flag; records are
 * unlinked and freed later by sweeps run on poll, disconnect, delete or shutdown, so code that
 * walks a list or snapshot must test the flag. The proxy calls join both directions: a remote
 * subscription carries the served one's key as its id, and its callback passes data and errors on.
 * ns_rpc_subs_init hooks all of this into the runtime through function pointers.
 */
#include "ns_rpc_subs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "err.h"
#include "json.h"
#include "jstr.h"

// ---- helpers -------------------------------------------------------------------------------

static bool same_text(const char *a, const char *b) {
    // Two null pointers count as equal, and null never equals an empty string, so an absent id
    // matches only another absent id.
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

static char *dup_text(const char *s) { return s ? strdup(s) : nullptr; }

// A record with the closed flag is still allocated and linked until a sweep frees it, but every
// lookup must pass it over.
static bool is_live(const ns_rpc_subs *s) { return !(s->flags & NS_RPC_SUBS_CLOSED); }

static bool peer_connected(const ns_rpc *rpc) { return rpc && (rpc->flags & NS_RPC_FLAG_CONNECTED); }

// The first snprintf only measures; the second writes into a buffer of that length plus the
// terminator. Connection 7, event tick and no id give "7:tick:(null)", 13 characters in 14 bytes.
// The caller frees the result, which is null when formatting or allocation fails.
static char *make_key(uint32_t conn_id, const char *event, const char *id) {
    int n = snprintf(nullptr, 0, "%u:%s:%s", (unsigned)conn_id, event ? event : "(null)", id ? id : "(null)");
    if (n < 0) return nullptr;
    char *key = (char *)malloc((size_t)n + 1);
    if (key) snprintf(key, (size_t)n + 1, "%u:%s:%s", (unsigned)conn_id, event ? event : "(null)", id ? id : "(null)");
    return key;
}

// Builds an unlinked record that owns copies of its texts; the caller puts it in a list. An event
// is required, while a null id is kept as null.
static ns_rpc_subs *new_subs(ns_rpc *rpc, const char *event, const char *id) {
    // Zeroed memory leaves the flags, links, options and callback empty, so a new record starts
    // out live.
    ns_rpc_subs *s = (ns_rpc_subs *)calloc(1, sizeof *s);
    if (!s) return nullptr;
    s->rpc = rpc;
    s->event = dup_text(event);
    s->id = dup_text(id);
    s->key = make_key(rpc ? rpc->id : 0, event, id);
    // A null id copy is a failure only when an id was passed in; in a failure whatever was
    // allocated is freed, since free accepts null.
    if (!s->event || (id && !s->id) || !s->key) {
        free(s->event);
        free(s->id);
        free(s->key);
        free(s);
        return nullptr;
    }
    return s;
}

// Frees the record and its own texts only. It must already be out of its list and the index, and
// the rpc pointer is not owned.
static void release_subs(ns_rpc_subs *s) {
    free(s->event);
    free(s->id);
    free(s->key);
    free(s);
}

// Reports to the peer's owner callback; a record without a peer or a callback is passed over.
static void raise_event(ns_rpc *rpc, int ev, ns_rpc_subs *s) {
    if (rpc && rpc->cb) rpc->cb(rpc, ev, s, rpc->cb_arg);
}

// Elements of an array token, in order.
static std::vector<const json_token *> elements(const json_token *arr) {
    std::vector<const json_token *> out;
    if (!arr || arr->type != JSON_ARRAY) return out;
    const json_token *c = arr + 1;
    // size counts direct elements, while desc counts the tokens nested below one, so desc + 1
    // steps over a whole element. For [1,[2,3],4] the offsets from the array token are 1, 2 and 5.
    for (int32_t i = 0; i < arr->size; i++) {
        out.push_back(c);
        c = c + c->desc + 1;
    }
    return out;
}

// ---- served subscriptions ------------------------------------------------------------------

// Live served subscriptions by (connection id, event, id), so that a "subscribe" finds its
// subscription without a walk of every subscription. The key tells an absent id from any text.
static std::unordered_map<std::string, ns_rpc_subs *> served_index;

// The length before the event keeps texts containing colons apart: event "a:b" without id gives
// "7:3:a:b", but event "a" with id "b" gives "7:1:a:b". An absent id adds no final colon, while an
// empty one does. The event must not be null.
static std::string index_key(uint32_t conn_id, const char *event, const char *id) {
    std::string k = std::to_string(conn_id) + ":" + std::to_string(strlen(event)) + ":" + event;
    if (id) k += std::string(":") + id;
    return k;
}

// Needs an exact id match, so a null id finds only the subscription made without an id. In
// ns_rpc_get_subscriptions a null id matches any.
static ns_rpc_subs *find_served(uint32_t conn_id, const char *event, const char *id) {
    auto it = served_index.find(index_key(conn_id, event, id));
    return it != served_index.end() && is_live(it->second) ? it->second : nullptr;
}

// The key is rebuilt from the peer's id, so the peer must still exist when this runs.
static void unindex_served(ns_rpc_subs *s) {
    if (!s->rpc || !s->event) return;
    auto it = served_index.find(index_key(s->rpc->id, s->event, s->id));
    // A closed record may share its key with a newer live one, so the entry is erased only if it
    // points at this very record. Otherwise freeing the old one would hide its successor.
    if (it != served_index.end() && it->second == s) served_index.erase(it);
}

// A served subscription leaves every lookup; it is freed later.
static void close_served(ns_rpc_subs *s) {
    if (!is_live(s)) return;
    // Marking and unindexing go together, and a second call returns early. The list link stays, so
    // a walk in progress can still follow next.
    s->flags |= NS_RPC_SUBS_CLOSED;
    unindex_served(s);
}

// Takes the record out of the global list, moving the head if it was first, and lowers the total
// and the peer's own count without letting either drop below zero.
static void unlink_served(ns_rpc_subs *s) {
    if (s->prev) s->prev->next = s->next;
    else if (ns_rpc_subscriptions == s) ns_rpc_subscriptions = s->next;
    if (s->next) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
    if (ns_rpc_stat_subscriptions_count) ns_rpc_stat_subscriptions_count--;
    if (s->rpc && s->rpc->served_count > 0) s->rpc->served_count--;
}

// The log and the counters read the peer, so a served record has to be freed before its peer is.
static void free_served(ns_rpc_subs *s) {
    ns_rpc_log(s->rpc, "delete subscription %s", s->key);
    unindex_served(s);
    unlink_served(s);
    release_subs(s);
}

void ns_rpc_free_closed_subscriptions(void) {
    ns_rpc_subs *s = ns_rpc_subscriptions;
    while (s) {
        // Read before the record may be freed, because its next pointer is gone afterwards.
        ns_rpc_subs *next = s->next;
        if (!is_live(s)) free_served(s);
        s = next;
    }
}

// Searches by the text built in make_key, not by the index key. The relay depends on this to find
// a served subscription from a remote one's id.
ns_rpc_subs *ns_rpc_get_subscription(const char *key) {
    if (!key) return nullptr;
    for (ns_rpc_subs *s = ns_rpc_subscriptions; s; s = s->next)
        if (is_live(s) && s->key && strcmp(s->key, key) == 0) return s;
    return nullptr;
}

// Each filter is optional: connection 0, a null event and a null id match anything. The result is
// a snapshot of live records, so callers can run hooks that change the list, but should test each
// record again before using it.
std::vector<ns_rpc_subs *> ns_rpc_get_subscriptions(uint32_t conn_id, const char *event, const char *id,
                                                    int32_t *count) {
    std::vector<ns_rpc_subs *> out;
    for (ns_rpc_subs *s = ns_rpc_subscriptions; s; s = s->next) {
        if (!is_live(s)) continue;
        if (conn_id && (!s->rpc || s->rpc->id != conn_id)) continue;
        if (event && !same_text(s->event, event)) continue;
        if (id && !same_text(s->id, id)) continue;
        out.push_back(s);
    }
    if (count) *count = (int32_t)out.size();
    return out;
}

// Counts live records only, for one event or, with null, for all of them.
int32_t ns_rpc_subscription_count(const char *event) {
    int32_t n = 0;
    for (ns_rpc_subs *s = ns_rpc_subscriptions; s; s = s->next)
        if (is_live(s) && (!event || same_text(s->event, event))) n++;
    return n;
}

// The unsubscribe step: trace, owner event, the event's hook; a call from inside the hook does
// nothing.
static void unsubscribe_step(ns_rpc_subs *s) {
    if (s->flags & NS_RPC_SUBS_IN_UNSUBSCRIBE) return;
    // The flag covers the owner callback as well as the hook. The step does not close the record,
    // so both see it live, and the caller decides whether to close it afterwards.
    s->flags |= NS_RPC_SUBS_IN_UNSUBSCRIBE;
    ns_rpc_log(s->rpc, "unsubscribe from %s", s->key);
    raise_event(s->rpc, NS_RPC_EV_UNSUBSCRIBE, s);
    const ns_rpc_event *ev = ns_rpc_get_event(s->event);
    if (ev && ev->on_unsubscribe) ev->on_unsubscribe(s);
    s->flags &= (uint8_t)~NS_RPC_SUBS_IN_UNSUBSCRIBE;
}

// The subscription message head {"jsonrpc":"2.0","method":"subscription","params":{"event":E[,"id":I]
static void message_head(jstr *js, const ns_rpc_subs *s) {
    // Resetting lets one buffer serve many messages. The params object and the outer object are
    // left open for the caller to add fields and close.
    jstr_reset(js);
    jstr_opn_obj(js);
    jstr_akey_astr(js, "jsonrpc", 7, "2.0", 3);
    jstr_akey_astr(js, "method", 6, "subscription", 12);
    jstr_akey(js, "params", 6);
    jstr_opn_obj(js);
    jstr_akey(js, "event", 5);
    jstr_ustr(js, s->event, 0);
    if (s->id) {
        jstr_akey(js, "id", 2);
        jstr_ustr(js, s->id, 0);
    }
}

// Returns 1 when the notification was accepted and 0 otherwise, so callers can add up the results.
// Null data leaves out the "data" field altogether, while an empty text sends it as null.
static int send_data(ns_rpc_subs *s, jstr *js, const char *data, int32_t len) {
    if (!peer_connected(s->rpc)) return 0;
    message_head(js, s);
    if (data) {
        jstr_akey(js, "data", 4);
        if (len <= 0 && !*data) jstr_raw(js, nullptr, 0);  // an empty text is no JSON: null
        else jstr_raw(js, data, len);
    }
    jstr_cls_obj(js);
    jstr_cls_obj(js);
    ns_rpc_log(s->rpc, "subscription message data for %s, len: %u", s->key,
               (unsigned)(data ? (len > 0 ? (size_t)len : strlen(data)) : 0));
    return ns_rpc_send_notify(s->rpc, js->buf, (ptrdiff_t)js->len) == 0;
}

// Sends to the given subscription, or, when it is null, to every live one of the event, and
// returns how many were sent. With a subscription given, event acts only as a check that it is the
// expected one.
int ns_rpc_subscription_data(ns_rpc_subs *subs, const char *event, const char *data, int32_t len) {
    jstr js = {};
    jstr_init(&js, 256);
    int sent = 0;
    if (subs) {
        if (is_live(subs) && (!event || same_text(subs->event, event))) sent += send_data(subs, &js, data, len);
    } else {
        // Hooks run while sending may add or close subscriptions: walk a snapshot.
        std::vector<ns_rpc_subs *> all = ns_rpc_get_subscriptions(0, event, nullptr, nullptr);
        for (ns_rpc_subs *s : all)
            if (is_live(s)) sent += send_data(s, &js, data, len);
    }
    jstr_free(&js);
    return sent;
}

static void close_one(ns_rpc_subs *s, jstr *js, int code, const char *message) {
    // Closed before anything is sent, so code that runs during the send no longer finds it. The
    // record's texts remain readable for building the message.
    close_served(s);
    // Code 0 closes silently; a non-zero code tells a connected peer why.
    if (!code || !peer_connected(s->rpc)) return;
    const char *msg = message ? message : errstr(code);
    message_head(js, s);
    jstr_akey_bool(js, "close", 5, 1);
    jstr_akey(js, "error", 5);
    jstr_opn_obj(js);
    jstr_akey_int(js, "code", 4, code);
    jstr_akey(js, "message", 7);
    jstr_ustr(js, msg, 0);
    // Three objects are open at this point: error, params and the message itself.
    jstr_cls_obj(js);
    jstr_cls_obj(js);
    jstr_cls_obj(js);
    ns_rpc_log(s->rpc, "subscription message close for %s, error: %s", s->key, msg ? msg : "");
    ns_rpc_send_notify(s->rpc, js->buf, (ptrdiff_t)js->len);
}

// Closes one subscription, or all live ones of an event when subs is null, and returns how many
// were closed. It runs no unsubscribe hook; callers that want one run unsubscribe_step first.
int ns_rpc_subscription_close(ns_rpc_subs *subs, const char *event, int code, const char *message) {
    jstr js = {};
    // The buffer is used only for a closing message, so with code 0 it stays zeroed.
    if (code) jstr_init(&js, 256);
    int closed = 0;
    if (subs) {
        if (is_live(subs) && (!event || same_text(subs->event, event))) {
            close_one(subs, &js, code, message);
            closed++;
        }
    } else {
        std::vector<ns_rpc_subs *> all = ns_rpc_get_subscriptions(0, event, nullptr, nullptr);
        for (ns_rpc_subs *s : all) {
            if (!is_live(s)) continue;
            close_one(s, &js, code, message);
            closed++;
        }
    }
    jstr_free(&js);
    return closed;
}

// Parsed "event", "id" and "options" of a "subscribe" / "unsubscribe" request.
struct subs_request {
    bool all = false;                // one entry meaning every event
    std::vector<std::string> names;  // the requested names
    std::string id;
    bool has_id = false;
    // Lent to each subscription while its hooks run; the request handler frees it at the end.
    json_token *options = nullptr;  // private copy
    std::vector<const ns_rpc_event *> matches;
};

// Copies what the handler needs out of the request, because answering the request ends its life.
static void read_request(ns_rpc_req *req, subs_request *r) {
    const json_token *params = req->params;
    const json_token *event = params ? json_param_tok(params, "event") : nullptr;
    if (event && event->type == JSON_ARRAY) {
        for (const json_token *el : elements(event)) {
            // Null entries inside an array are skipped and do not mean every event: ["a",null]
            // asks for a alone, and [null] or [] ends up matching nothing. Only a missing or null
            // "event" selects all.
            if (json_is_null(el)) continue;
            const char *t = json_toktostr(el);
            if (t) r->names.push_back(t);
        }
    } else if (!event || json_is_null(event)) {
        r->all = true;
    } else {
        const char *t = json_toktostr(event);
        if (t) r->names.push_back(t);
    }
    const char *id = params ? json_param_str(params, "id") : nullptr;
    if (id) {
        r->id = id;
        r->has_id = true;
    }
    const json_token *options = params ? json_param_tok(params, "options") : nullptr;
    if (options) r->options = json_copy(options);
    // Matches: registered events in registration order (a name registered twice counts once).
    int32_t count = 0;
    const ns_rpc_event *events = ns_rpc_events(&count);
    for (int32_t i = 0; i < count; i++) {
        const ns_rpc_event *ev = &events[i];
        if (!ev->name) continue;
        bool dup = false;
        // Compares with the matches found so far, so a repeated registration adds no second entry
        // and the hooks run once per name.
        for (const ns_rpc_event *m : r->matches)
            if (strcmp(m->name, ev->name) == 0) dup = true;
        if (dup) continue;
        bool hit = r->all;
        for (const std::string &n : r->names)
            if (n == ev->name) hit = true;
        if (hit) r->matches.push_back(ev);
    }
}

// {"events":[...]} or 2452. Returns whether anything matched.
static bool answer_request(ns_rpc_req *req, const subs_request *r) {
    // Names that match no registered event are dropped silently as long as another one matches;
    // the error is sent only when none does.
    if (r->matches.empty()) {
        ns_rpc_response_err(req, NS_RPC_ERROR_SUBCRIPTION_EVENT);
        return false;
    }
    jstr js = {};
    jstr_init(&js, 64);
    jstr_opn_obj(&js);
    jstr_akey(&js, "events", 6);
    jstr_opn_arr(&js);
    for (const ns_rpc_event *ev : r->matches) jstr_ustr(&js, ev->name, 0);
    jstr_cls_arr(&js);
    jstr_cls_obj(&js);
    ns_rpc_response_raw_result(req, js.buf, (int64_t)js.len);
    jstr_free(&js);
    return true;
}

void ns_rpc_process_subscribe_request(ns_rpc_req *req, const char *events) {
    (void)events;
    if (!req) return;
    ns_rpc *rpc = req->rpc;
    subs_request r;
    read_request(req, &r);
    // The answer goes out before any hook runs, so the peer gets the list of events before data a
    // hook may send.
    bool matched = answer_request(req, &r);  // req is gone from here on
    // The connection is tested after answering, and nothing is created for a peer that is not
    // connected.
    if (matched && peer_connected(rpc)) {
        const char *id = r.has_id ? r.id.c_str() : nullptr;
        for (const ns_rpc_event *ev : r.matches) {
            // Subscribing again with the same event and id reuses the record, but the owner event
            // and the hook still run, so a hook may see one subscription more than once.
            ns_rpc_subs *s = find_served(rpc->id, ev->name, id);
            if (!s) {
                s = new_subs(rpc, ev->name, id);
                if (!s) continue;
                // New records go in at the head. List, index and both counters must change
                // together, since close_served and unlink_served undo all of them.
                s->next = ns_rpc_subscriptions;
                if (s->next) s->next->prev = s;
                ns_rpc_subscriptions = s;
                served_index[index_key(rpc->id, s->event, s->id)] = s;
                ns_rpc_stat_subscriptions_count++;
                rpc->served_count++;
                ns_rpc_log(rpc, "create subscription %s", s->key);
            }
            s->options = r.options;
            ns_rpc_log(rpc, "subscribe for %s", s->key);
            raise_event(rpc, NS_RPC_EV_SUBSCRIBE, s);
            const ns_rpc_event *entry = ns_rpc_get_event(s->event);
            if (entry && entry->on_subscribe) entry->on_subscribe(s);
            // The options belong to this request and are freed below, so the record must not keep
            // the pointer.
            s->options = nullptr;
        }
    }
    json_free(r.options);
}

void ns_rpc_process_unsubscribe_request(ns_rpc_req *req, const char *events) {
    (void)events;
    if (!req) return;
    ns_rpc *rpc = req->rpc;
    subs_request r;
    read_request(req, &r);
    bool matched = answer_request(req, &r);
    if (matched && rpc) {
        const char *id = r.has_id ? r.id.c_str() : nullptr;
        for (const ns_rpc_event *ev : r.matches) {
            // Without an id this takes every subscription the connection has on the event,
            // whatever their ids.
            std::vector<ns_rpc_subs *> list = ns_rpc_get_subscriptions(rpc->id, ev->name, id, nullptr);
            for (ns_rpc_subs *s : list) {
                // The hook of an earlier entry may have closed this one.
                if (!is_live(s)) continue;
                s->options = r.options;
                unsubscribe_step(s);
                // A request with options only runs the hooks and leaves the subscription open; the
                // hook decides what the options mean. Without options it is closed silently.
                if (!r.options) ns_rpc_subscription_close(s, nullptr, 0, nullptr);
                s->options = nullptr;
            }
        }
    }
    json_free(r.options);
}

// ---- remote subscriptions ------------------------------------------------------------------

static ns_rpc_subs *find_remote(ns_rpc *rpc, const char *event, const char *id) {
    if (!rpc) return nullptr;
    // Matches event and id exactly. Records always have an event, so a null event finds nothing.
    for (ns_rpc_subs *s = rpc->remote_subscriptions; s; s = s->next)
        if (is_live(s) && same_text(s->event, event) && same_text(s->id, id)) return s;
    return nullptr;
}

// Remote records are in neither the index nor the counters, so unlinking from the peer's list is
// enough.
static void free_remote(ns_rpc *rpc, ns_rpc_subs *s) {
    ns_rpc_log(rpc, "delete remote subscription %s", s->key);
    if (s->prev) s->prev->next = s->next;
    else if (rpc->remote_subscriptions == s) rpc->remote_subscriptions = s->next;
    if (s->next) s->next->prev = s->prev;
    release_subs(s);
}

void ns_rpc_free_closed_remote_subscriptions(ns_rpc *rpc) {
    if (!rpc) return;
    ns_rpc_subs *s = rpc->remote_subscriptions;
    while (s) {
        ns_rpc_subs *next = s->next;
        if (!is_live(s)) free_remote(rpc, s);
        s = next;
    }
}

// Delivers a closing error to a remote subscription: closed first, then its callback once.
static void close_remote(ns_rpc_subs *s, json_token *error) {
    // With the flag set before the callback, a lookup made from inside it no longer finds this
    // subscription.
    s->flags |= NS_RPC_SUBS_CLOSING | NS_RPC_SUBS_CLOSED;
    s->data = nullptr;
    // The error is lent for the length of the callback and stays owned by the caller.
    s->error = error;
    if (s->cb) s->cb(s, s->cb_arg);
    s->error = nullptr;
}

// Answer to one of our "subscribe" / "unsubscribe" requests: an error closes the subscription.
static int on_subscribe_answer(ns_rpc_req *req, ns_rpc_resp *resp, ns_rpc_req *back) {
    (void)back;
    if (!req || !resp || !resp->error) return 0;
    // The answer does not name the subscription, so event and id are read back from the request
    // that was sent.
    ns_rpc_parse_outgoing_request(req);
    const char *event = req->params ? json_param_str(req->params, "event") : nullptr;
    const char *id = req->params ? json_param_str(req->params, "id") : nullptr;
    ns_rpc_subs *s = find_remote(req->rpc, event, id);
    if (s) close_remote(s, resp->error);
    return 0;
}

static int send_subs_request(ns_rpc *rpc, const char *method, const char *event, bool event_null, const char *id,
                             const char *options, int32_t options_len) {
    jstr js = {};
    jstr_init(&js, 128);
    jstr_opn_obj(&js);
    jstr_akey(&js, "event", 5);
    if (event_null) jstr_raw(&js, "null", 4);
    else jstr_ustr(&js, event, 0);
    if (id) {
        jstr_akey(&js, "id", 2);
        jstr_ustr(&js, id, 0);
    }
    if (options) jstr_akey_raw(&js, "options", 7, options, options_len);  // an empty text is left out
    jstr_cls_obj(&js);
    int r = ns_rpc_request(rpc, method, js.buf, (ptrdiff_t)js.len, on_subscribe_answer, nullptr);
    jstr_free(&js);
    return r;
}

// Returns the existing live subscription for this event and id, or a new one, with its callback
// replaced by the given one. The peer's list owns the record, and the caller must not free it. The
// request is sent in both cases.
ns_rpc_subs *ns_rpc_subscribe(ns_rpc *rpc, const char *event, const char *id, const char *options, int32_t options_len,
                              ns_rpc_subs_cb cb, void *cb_arg) {
    if (!rpc || !event) return nullptr;
    ns_rpc_subs *s = find_remote(rpc, event, id);
    if (!s) {
        s = new_subs(rpc, event, id);
        if (!s) return nullptr;
        s->flags = NS_RPC_SUBS_REMOTE;
        s->next = rpc->remote_subscriptions;
        if (s->next) s->next->prev = s;
        rpc->remote_subscriptions = s;
        ns_rpc_log(rpc, "create remote subscription %s", s->key);
    }
    // Callback and log list are set before the request goes out, so that they are in place for
    // whatever arrives.
    s->cb = cb;
    s->cb_arg = cb_arg;
    s->log_list = ns_rpc_api_log_take_subscription_list();
    send_subs_request(rpc, "subscribe", event, false, id, options, options_len);
    return s;
}

// Null event or id matches any. Returns the number of matching subscriptions, whose callback is
// replaced by the given one, even by null.
int ns_rpc_unsubscribe(ns_rpc *rpc, const char *event, const char *id, const char *options, int32_t options_len,
                       ns_rpc_subs_cb cb, void *cb_arg) {
    if (!rpc) return 0;
    std::vector<ns_rpc_subs *> list;
    for (ns_rpc_subs *s = rpc->remote_subscriptions; s; s = s->next)
        if (is_live(s) && (!event || same_text(s->event, event)) && (!id || same_text(s->id, id))) list.push_back(s);
    for (ns_rpc_subs *s : list) {
        s->cb = cb;
        s->cb_arg = cb_arg;
        send_subs_request(rpc, "unsubscribe", event, event == nullptr, id, options, options_len);
        // With options the subscription stays live and keeps receiving messages. Without them it
        // is closed at once, without waiting for the answer, and later messages no longer reach
        // it.
        if (!options) s->flags |= NS_RPC_SUBS_CLOSED;
    }
    return (int)list.size();
}

// A "subscription" message on a peer holding remote subscriptions.
static void on_notify(ns_rpc *rpc, ns_rpc_notif *notif) {
    if (!rpc || !notif) return;
    const json_token *params = notif->params;
    const char *event = params ? json_param_str(params, "event") : nullptr;
    const char *id = params ? json_param_str(params, "id") : nullptr;
    ns_rpc_subs *s = find_remote(rpc, event, id);
    // Missing params give a null event, which matches no record, so params is known to be present
    // below this line.
    if (!s) return;
    if (s->log_list) ns_rpc_api_log_incoming_subscription(notif, event, s->log_list);
    bool close = json_is_true(json_param_tok(params, "close")) != 0;
    // The flags are set before the callback, which reads the closing flag to tell the last message
    // from ordinary data.
    if (close) s->flags |= NS_RPC_SUBS_CLOSING | NS_RPC_SUBS_CLOSED;
    else s->flags &= (uint8_t)~NS_RPC_SUBS_CLOSING;
    if (!s->cb) return;
    // Both tokens point into the notification, so they are valid only during the callback and are
    // cleared after it.
    s->data = json_param_tok(params, "data");
    s->error = json_param_tok(params, "error");
    s->cb(s, s->cb_arg);
    s->data = nullptr;
    s->error = nullptr;
}

// Relay of a remote subscription made by the proxy calls to the served one named by its id.
static void relay_cb(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    // The remote id is the served key. If connection 7 holds "7:tick:a", the remote record on peer
    // 3 has that text as its id and "3:tick:7:tick:a" as its own key. Looking it up by text on
    // each message means no pointer to a served record is kept.
    ns_rpc_subs *served = ns_rpc_get_subscription(remote->id);
    if (!served) {
        unsubscribe_step(remote);
        // The served side is gone, so the remote peer is told to stop. The null callback takes the
        // relay off this record.
        if (is_live(remote)) ns_rpc_unsubscribe(remote->rpc, remote->event, remote->id, nullptr, 0, nullptr, nullptr);
        remote->flags |= NS_RPC_SUBS_CLOSED;
        return;
    }
    // Errors come first because a closing message can carry one, and its code and message are then
    // passed on to the served peer. The hook runs while the served record is still live.
    if (remote->error) {
        unsubscribe_step(served);
        int code = (int)json_param_int(remote->error, "code");
        const char *message = json_param_str(remote->error, "message");
        ns_rpc_subscription_close(served, nullptr, code, message);
        return;
    }
    // A close without an error ends the served subscription without sending it a message.
    if (remote->flags & NS_RPC_SUBS_CLOSING) {
        unsubscribe_step(served);
        ns_rpc_subscription_close(served, nullptr, 0, nullptr);
        return;
    }
    if (remote->data) {
        // The parsed token is turned back into text, since the data call takes JSON text. If that
        // fails, nothing is relayed.
        std::optional<std::string> text = json_stringify(remote->data);
        if (text) ns_rpc_subscription_data(served, nullptr, text->c_str(), (int32_t)text->size());
    } else {
        // A message without data is still relayed, also without a "data" field.
        ns_rpc_subscription_data(served, nullptr, nullptr, 0);
    }
}

void ns_rpc_subscribe_proxy(ns_rpc *rpc, const char *event, const char *options, int32_t options_len,
                            ns_rpc_subs *subscription) {
    if (!rpc || !subscription) return;
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    // Passing the key as the id is what lets relay_cb find the way back to this subscription.
    ns_rpc_subscribe(rpc, event, subscription->key, options, options_len, relay_cb, nullptr);
}

void ns_rpc_unsubscribe_proxy(ns_rpc *rpc, const char *event, const char *options, int32_t options_len,
                              ns_rpc_subs *subscription) {
    if (!rpc || !subscription) return;
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    ns_rpc_unsubscribe(rpc, event, subscription->key, options, options_len, relay_cb, nullptr);
}

// ---- seams ---------------------------------------------------------------------------------

static const char disconnected_error[] = "{\"code\":2450,\"message\":\"NS_RPC_ERROR_DISCONNECTED\"}";

static void on_disconnect(ns_rpc *rpc) {
    if (!rpc) return;
    // Collected first because the callbacks may subscribe or unsubscribe and so change the list.
    std::vector<ns_rpc_subs *> remote;
    for (ns_rpc_subs *s = rpc->remote_subscriptions; s; s = s->next)
        if (is_live(s)) remote.push_back(s);
    if (!remote.empty()) {
        // sizeof counts the terminating zero, hence the minus 1. One parsed error is shared by all
        // the callbacks and freed after the last.
        json_token *err = json_safe(disconnected_error, (int32_t)(sizeof disconnected_error - 1));
        for (ns_rpc_subs *s : remote)
            if (is_live(s)) close_remote(s, err);
        json_free(err);
    }
    // The count avoids a walk of the global list for peers that hold no served subscriptions.
    if (rpc->served_count > 0) {
        std::vector<ns_rpc_subs *> served = ns_rpc_get_subscriptions(rpc->id, nullptr, nullptr, nullptr);
        for (ns_rpc_subs *s : served) {
            if (!is_live(s)) continue;
            // The hook runs before closing, so it can still find the subscription. Closed served
            // records are freed at the end, while remote ones wait for the peer's poll or
            // deletion.
            unsubscribe_step(s);
            close_served(s);
        }
    }
    ns_rpc_free_closed_subscriptions();
}

// The peer is about to be freed: nothing may keep pointing at it.
static void on_delete(ns_rpc *rpc) {
    if (!rpc) return;
    for (ns_rpc_subs *s = ns_rpc_subscriptions; s; s = s->next)
        if (s->rpc == rpc) close_served(s);
    ns_rpc_free_closed_subscriptions();
    for (ns_rpc_subs *s = rpc->remote_subscriptions; s; s = s->next) s->flags |= NS_RPC_SUBS_CLOSED;
    ns_rpc_free_closed_remote_subscriptions(rpc);
}

static void on_poll(void) { ns_rpc_free_closed_subscriptions(); }

static void on_peer_poll(ns_rpc *rpc) { ns_rpc_free_closed_remote_subscriptions(rpc); }

static void on_free(void) {
    // Remote subscriptions are not touched, as they belong to their peers and go when those are
    // deleted.
    for (ns_rpc_subs *s = ns_rpc_subscriptions; s; s = s->next) close_served(s);
    ns_rpc_free_closed_subscriptions();
    served_index.clear();
}

// Only assigns function pointers, so calling it again changes nothing.
void ns_rpc_subs_init(void) {
    ns_rpc_subs_on_disconnect = on_disconnect;
    ns_rpc_subs_on_delete = on_delete;
    ns_rpc_subs_on_poll = on_poll;
    ns_rpc_subs_on_peer_poll = on_peer_poll;
    ns_rpc_subs_on_notify = on_notify;
    ns_rpc_subs_on_subscribe = ns_rpc_process_subscribe_request;
    ns_rpc_subs_on_unsubscribe = ns_rpc_process_unsubscribe_request;
    ns_rpc_subs_on_free = on_free;
}

// Installed as soon as the module is linked in, so a program that registers events without the
// runtime is served too.
[[maybe_unused]] static const int subs_installed = (ns_rpc_subs_init(), 1);
