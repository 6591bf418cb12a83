// connect: the events relayed to the server and the sibling hooks.
//
// "update" is per subscriber: each served subscription has its own at core, whose id is the
// served subscription's key. "log" is shared: one subscription at scrollery serves every local
// subscriber; it is taken out with the first, dropped with the last, renewed when scrollery's
// link comes back. "scheduler" relays the scheduler's "setvar" messages, subscribed at every
// connect of its link. "info" is a snapshot of the gateway, sent to each new subscriber and to
// every subscriber after a change.
#include <cstring>
#include <string>

#include "connect.h"
#include "ns_host.h"
#include "service_relay.h"

// ---- "update" ------------------------------------------------------------------------------

void api_subscribe_update(ns_rpc_subs *subs) {
    service_relay_subscribe(subs, srv_core, "update", CONNECT_ERROR_CORE_OFFLINE, cb_core_event_update);
}

void api_unsubscribe_update(ns_rpc_subs *subs) {
    service_relay_unsubscribe(subs, srv_core, "update", CONNECT_ERROR_CORE_OFFLINE, cb_core_event_update);
}

void cb_core_event_update(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    service_relay_message(remote, CONNECT_ERROR_CORE_OFFLINE);
}

// ---- "info" --------------------------------------------------------------------------------

void fire_event_info(ns_rpc_subs *subs) {
    if (!subs && ns_rpc_subscription_count("info") == 0) return;
    std::string services = service_list();
    jstr_reset(&temp_str);
    jstr_opn_obj(&temp_str);
    jstr_akey_uint(&temp_str, "vars", 4, core_vars);
    jstr_akey_uint(&temp_str, "nodes", 5, core_nodes);
    jstr_akey_int(&temp_str, "data_version", 12, core_data_version);
    jstr_akey(&temp_str, "local_ip", 8);
    jstr_opn_arr(&temp_str);
    const char *ips = ns_get_local_ip();
    for (const char *p = ips ? ips : "";;) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? (size_t)(comma - p) : strlen(p);
        if (n > 0) jstr_ustr(&temp_str, p, (int64_t)n);
        else jstr_astr(&temp_str, "", 0);
        if (!comma) break;
        p = comma + 1;
    }
    jstr_cls_arr(&temp_str);
    jstr_akey_raw(&temp_str, "services", 8, services.c_str(), (int64_t)services.size());
    jstr_cls_obj(&temp_str);
    ns_rpc_subscription_data(subs, subs ? nullptr : "info", temp_str.buf, (int32_t)temp_str.len);
}

void api_subscribe_info(ns_rpc_subs *subs) {
    if (subs) fire_event_info(subs);
}

static void core_counts(ns_rpc_subs *remote, bool upload) {
    if (!remote || !remote->data || (remote->flags & NS_RPC_SUBS_CLOSING)) return;
    if (upload) {
        core_vars = (uint32_t)json_int(remote->data, "vars");
        core_nodes = (uint32_t)json_int(remote->data, "nodes");
        core_data_version = json_int(remote->data, "version");
    } else {
        core_vars = 0;
        core_nodes = 0;
        core_data_version = 0;
    }
    fire_event_info(nullptr);
}

void cb_core_event_upload(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    core_counts(remote, true);
}

void cb_core_event_unload(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    core_counts(remote, false);
}

// ---- "log" and "scheduler" -----------------------------------------------------------------

void subscribe_log(void) { service_relay_shared_subscribe(srv_scrollery, "log", cb_log_event); }
void unsubscribe_log(void) { service_relay_shared_unsubscribe(srv_scrollery, "log", cb_log_event); }
void subscribe_scheduler(void) { service_relay_shared_subscribe(srv_scheduler, "setvar", cb_scheduler_event); }
void unsubscribe_scheduler(void) { service_relay_shared_unsubscribe(srv_scheduler, "setvar", cb_scheduler_event); }

void api_cb_log_subscribed(ns_rpc_subs *subs) {
    if (service_relay_first(subs)) subscribe_log();
}

// An unsubscribe with options keeps the served subscription, and so scrollery's.
void api_cb_log_unsubscribed(ns_rpc_subs *subs) {
    if (service_relay_last(subs)) unsubscribe_log();
}

// Every log message reaches every subscriber; one without data (scrollery's subscription ended)
// goes out without "data".
void cb_log_event(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    service_relay_publish(remote, "log");
}

// A message without data (the subscription at the scheduler ended) reaches nobody.
void cb_scheduler_event(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    if (!remote || !remote->data || (remote->flags & NS_RPC_SUBS_CLOSING)) return;
    service_relay_publish(remote, "scheduler");
}

// ---- sibling hooks -------------------------------------------------------------------------

void cb_service_connected(service_entry *e) {
    if (!initialised || !e) return;
    if (e == srv_scrollery && ns_rpc_subscription_count("log") > 0) subscribe_log();
    if (e == srv_scheduler) subscribe_scheduler();
    if (e == srv_core && e->rpc) {
        ns_rpc_subscribe(e->rpc, "upload", nullptr, nullptr, 0, cb_core_event_upload, nullptr);
        ns_rpc_subscribe(e->rpc, "unload", nullptr, nullptr, 0, cb_core_event_unload, nullptr);
    }
    fire_event_info(nullptr);
}

void cb_service_disconnected(service_entry *e) {
    if (!initialised || !e) return;
    fire_event_info(nullptr);
}
