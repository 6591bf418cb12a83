// keystead: the subscription events "log", "builder" and "core", relayed from the siblings.
//
// "log" and "builder" are shared: one subscription at the sibling serves every local subscriber;
// it is taken out with the first one, dropped with the last, renewed when the link comes back.
// "core" is per subscriber: each local subscription has its own at core, whose id is the local
// subscription's key.
#include <optional>
#include <string>
#include <vector>

#include "json.h"
#include "keystead.h"

// ---- shared relays -------------------------------------------------------------------------

static void shared_subscribe(service_entry *e, const char *event, ns_rpc_subs_cb cb) {
    if (!e || !e->rpc) return;
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    ns_rpc_subscribe(e->rpc, event, NULL, NULL, 0, cb, NULL);
}

static void shared_unsubscribe(service_entry *e, const char *event, ns_rpc_subs_cb cb) {
    if (!e || !e->rpc) return;
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    ns_rpc_unsubscribe(e->rpc, event, NULL, NULL, 0, cb, NULL);
}

void subscribe_log(void) { shared_subscribe(scrollery, "log", cb_log_event); }
void unsubscribe_log(void) { shared_unsubscribe(scrollery, "log", cb_log_event); }
void subscribe_builder(void) { shared_subscribe(builder, "status", cb_builder_event); }
void unsubscribe_builder(void) { shared_unsubscribe(builder, "status", cb_builder_event); }

// Publishes the sibling's data (none after a close) to every local subscriber of event.
static void publish(ns_rpc_subs *remote, const char *event) {
    std::optional<std::string> text;
    if (remote && remote->data && !(remote->flags & NS_RPC_SUBS_CLOSING)) text = json_stringify(remote->data);
    ns_rpc_subscription_data(NULL, event, text ? text->c_str() : NULL, text ? (int32_t)text->size() : 0);
}

void cb_log_event(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    publish(remote, "log");
}

void cb_builder_event(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    publish(remote, "builder");
}

void cb_log_subscribed(ns_rpc_subs *subs) {
    (void)subs;
    if (ns_rpc_subscription_count("log") == 1) subscribe_log();
}

void cb_builder_subscribed(ns_rpc_subs *subs) {
    (void)subs;
    if (ns_rpc_subscription_count("builder") == 1) subscribe_builder();
}

// An unsubscribe with options keeps the local subscription (and so the sibling's); only the
// ending of the last local subscription drops it.
void cb_log_unsubscribed(ns_rpc_subs *subs) {
    if (subs && subs->options) return;
    if (ns_rpc_subscription_count("log") == 1) unsubscribe_log();
}

void cb_builder_unsubscribed(ns_rpc_subs *subs) {
    if (subs && subs->options) return;
    if (ns_rpc_subscription_count("builder") == 1) unsubscribe_builder();
}

void cb_service_connect(service_entry *e) {
    if (!e) return;
    if (e == scrollery && ns_rpc_subscription_count("log") > 0) subscribe_log();
    if (e == builder && ns_rpc_subscription_count("builder") > 0) subscribe_builder();
}

// ---- per-subscriber relay of core ----------------------------------------------------------

static bool core_up(void) { return core && core->connected && core->rpc; }

void cb_core_subscribed(ns_rpc_subs *subs) {
    if (!subs) return;
    if (!core_up()) {
        ns_rpc_subscription_close(subs, NULL, KEYSTEAD_ERROR_CORE_OFFLINE, NULL);
        return;
    }
    std::optional<std::string> options;
    if (subs->options) options = json_stringify(subs->options);
    ns_rpc_subscribe(core->rpc, "update", subs->key, options ? options->c_str() : NULL,
                     options ? (int32_t)options->size() : 0, cb_core_event, NULL);
}

void cb_core_unsubscribed(ns_rpc_subs *subs) {
    if (!subs) return;
    if (!core_up()) {
        ns_rpc_subscription_close(subs, NULL, KEYSTEAD_ERROR_CORE_OFFLINE, NULL);
        return;
    }
    std::optional<std::string> options;
    if (subs->options) options = json_stringify(subs->options);
    ns_rpc_unsubscribe(core->rpc, "update", subs->key, options ? options->c_str() : NULL,
                       options ? (int32_t)options->size() : 0, cb_core_event, NULL);
}

void cb_core_event(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    if (!remote) return;
    ns_rpc_subs *local = ns_rpc_get_subscription(remote->id);
    if (!local) return;
    if (remote->flags & NS_RPC_SUBS_CLOSING) {
        int code = (int)json_param_int(remote->error, "code");
        const char *message = json_param_str(remote->error, "message");
        if (code == NS_RPC_ERROR_DISCONNECTED) {
            code = KEYSTEAD_ERROR_CORE_OFFLINE;
            message = NULL;
        }
        ns_rpc_subscription_close(local, NULL, code, message);
        return;
    }
    std::optional<std::string> text;
    if (remote->data) text = json_stringify(remote->data);
    ns_rpc_subscription_data(local, NULL, text ? text->c_str() : NULL, text ? (int32_t)text->size() : 0);
}

// ---- after a password change ---------------------------------------------------------------

void close_stale_subscriptions(void) {
    std::vector<ns_rpc_subs *> all = ns_rpc_get_subscriptions(0, NULL, NULL, NULL);
    for (ns_rpc_subs *s : all) {
        if (!ns_rpc_get_subscription(s->key)) continue;  // closed meanwhile
        if (is_trusted_peer(s->rpc) || peer_has_credential(s->rpc)) continue;
        const std::string event = s->event ? s->event : "";
        if (event == "log") {
            if (ns_rpc_subscription_count("log") == 1) unsubscribe_log();
        } else if (event == "builder") {
            if (ns_rpc_subscription_count("builder") == 1) unsubscribe_builder();
        } else if (event == "core") {
            if (core_up()) ns_rpc_unsubscribe(core->rpc, "update", s->key, NULL, 0, cb_core_event, NULL);
        }
        ns_rpc_subscription_close(s, NULL, KEYSTEAD_ERROR_ACCESS_DENIED, NULL);
    }
}
