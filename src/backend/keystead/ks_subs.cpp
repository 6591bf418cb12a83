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
#include "service_relay.h"

// ---- shared relays -------------------------------------------------------------------------

void subscribe_log(void) { service_relay_shared_subscribe(scrollery, "log", cb_log_event); }
void unsubscribe_log(void) { service_relay_shared_unsubscribe(scrollery, "log", cb_log_event); }
void subscribe_builder(void) { service_relay_shared_subscribe(builder, "status", cb_builder_event); }
void unsubscribe_builder(void) { service_relay_shared_unsubscribe(builder, "status", cb_builder_event); }

void cb_log_event(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    service_relay_publish(remote, "log");
}

void cb_builder_event(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    service_relay_publish(remote, "builder");
}

void cb_log_subscribed(ns_rpc_subs *subs) {
    if (service_relay_first(subs)) subscribe_log();
}

void cb_builder_subscribed(ns_rpc_subs *subs) {
    if (service_relay_first(subs)) subscribe_builder();
}

void cb_log_unsubscribed(ns_rpc_subs *subs) {
    if (service_relay_last(subs)) unsubscribe_log();
}

void cb_builder_unsubscribed(ns_rpc_subs *subs) {
    if (service_relay_last(subs)) unsubscribe_builder();
}

void cb_service_connect(service_entry *e) {
    if (!e) return;
    if (e == scrollery && ns_rpc_subscription_count("log") > 0) subscribe_log();
    if (e == builder && ns_rpc_subscription_count("builder") > 0) subscribe_builder();
}

// ---- per-subscriber relay of core ----------------------------------------------------------

static bool core_up(void) { return service_link_up(core); }

void cb_core_subscribed(ns_rpc_subs *subs) {
    service_relay_subscribe(subs, core, "update", KEYSTEAD_ERROR_CORE_OFFLINE, cb_core_event);
}

void cb_core_unsubscribed(ns_rpc_subs *subs) {
    service_relay_unsubscribe(subs, core, "update", KEYSTEAD_ERROR_CORE_OFFLINE, cb_core_event);
}

void cb_core_event(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    service_relay_message(remote, KEYSTEAD_ERROR_CORE_OFFLINE);
}

// ---- after a password change ---------------------------------------------------------------

void close_stale_subscriptions(void) {
    std::vector<ns_rpc_subs *> all = ns_rpc_get_subscriptions(0, nullptr, nullptr, nullptr);
    for (ns_rpc_subs *s : all) {
        if (!ns_rpc_get_subscription(s->key)) continue;  // closed meanwhile
        if (is_trusted_peer(s->rpc) || peer_has_credential(s->rpc)) continue;
        const std::string event = s->event ? s->event : "";
        if (event == "log") {
            if (ns_rpc_subscription_count("log") == 1) unsubscribe_log();
        } else if (event == "builder") {
            if (ns_rpc_subscription_count("builder") == 1) unsubscribe_builder();
        } else if (event == "core") {
            if (core_up()) ns_rpc_unsubscribe(core->rpc, "update", s->key, nullptr, 0, cb_core_event, nullptr);
        }
        ns_rpc_subscription_close(s, nullptr, KEYSTEAD_ERROR_ACCESS_DENIED, nullptr);
    }
}
