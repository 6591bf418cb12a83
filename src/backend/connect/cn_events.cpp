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

// The data of a message from a sibling, re-serialised into temp_json_buffer; NULL (length 0)
// when it carries none or closes the subscription.
static const char *message_data(const ns_rpc_subs *remote, int32_t *len) {
    *len = 0;
    if (!remote || !remote->data || (remote->flags & NS_RPC_SUBS_CLOSING)) return NULL;
    return json_stringify_buf(&temp_json_buffer, remote->data, len);
}

// Options of the served subscription's current request, re-serialised (NULL: none).
static const char *options_of(const ns_rpc_subs *subs, int32_t *len) {
    *len = 0;
    if (!subs || !subs->options) return NULL;
    return json_stringify_buf(&temp_json_buffer, subs->options, len);
}

// ---- "update" ------------------------------------------------------------------------------

void api_subscribe_update(ns_rpc_subs *subs) {
    if (!subs) return;
    if (!sibling_up(srv_core)) {
        ns_rpc_subscription_close(subs, NULL, CONNECT_ERROR_CORE_OFFLINE, NULL);
        return;
    }
    int32_t n = 0;
    const char *options = options_of(subs, &n);
    ns_rpc_subscribe(srv_core->rpc, "update", subs->key, options, n, cb_core_event_update, NULL);
}

void api_unsubscribe_update(ns_rpc_subs *subs) {
    if (!subs) return;
    if (!sibling_up(srv_core)) {
        ns_rpc_subscription_close(subs, NULL, CONNECT_ERROR_CORE_OFFLINE, NULL);
        return;
    }
    int32_t n = 0;
    const char *options = options_of(subs, &n);
    ns_rpc_unsubscribe(srv_core->rpc, "update", subs->key, options, n, cb_core_event_update, NULL);
}

void cb_core_event_update(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    if (!remote || !remote->id) return;
    ns_rpc_subs *served = ns_rpc_get_subscription(remote->id);
    if (!served) return;
    if (remote->flags & NS_RPC_SUBS_CLOSING) {
        int code = (int)json_int(remote->error, "code");
        const char *message = json_str(remote->error, "message");
        if (code == NS_RPC_ERROR_DISCONNECTED) {
            code = CONNECT_ERROR_CORE_OFFLINE;
            message = NULL;
        }
        ns_rpc_subscription_close(served, NULL, code, message);
        return;
    }
    int32_t n = 0;
    const char *data = message_data(remote, &n);
    ns_rpc_subscription_data(served, NULL, data, n);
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
        if (n > 0)
            jstr_ustr(&temp_str, p, (int64_t)n);
        else
            jstr_astr(&temp_str, "", 0);
        if (!comma) break;
        p = comma + 1;
    }
    jstr_cls_arr(&temp_str);
    jstr_akey_raw(&temp_str, "services", 8, services.c_str(), (int64_t)services.size());
    jstr_cls_obj(&temp_str);
    ns_rpc_subscription_data(subs, subs ? NULL : "info", temp_str.buf, (int32_t)temp_str.len);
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
    fire_event_info(NULL);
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

void subscribe_log(void) { shared_subscribe(srv_scrollery, "log", cb_log_event); }
void unsubscribe_log(void) { shared_unsubscribe(srv_scrollery, "log", cb_log_event); }
void subscribe_scheduler(void) { shared_subscribe(srv_scheduler, "setvar", cb_scheduler_event); }
void unsubscribe_scheduler(void) { shared_unsubscribe(srv_scheduler, "setvar", cb_scheduler_event); }

void api_cb_log_subscribed(ns_rpc_subs *subs) {
    (void)subs;
    if (ns_rpc_subscription_count("log") == 1) subscribe_log();
}

// An unsubscribe with options keeps the served subscription, and so scrollery's; only the end
// of the last served one drops it.
void api_cb_log_unsubscribed(ns_rpc_subs *subs) {
    if (subs && subs->options) return;
    if (ns_rpc_subscription_count("log") == 1) unsubscribe_log();
}

// Every log message reaches every subscriber; one without data (scrollery's subscription ended)
// goes out without "data".
void cb_log_event(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    int32_t n = 0;
    const char *data = message_data(remote, &n);
    ns_rpc_subscription_data(NULL, "log", data, n);
}

void cb_scheduler_event(ns_rpc_subs *remote, void *cb_arg) {
    (void)cb_arg;
    int32_t n = 0;
    const char *data = message_data(remote, &n);
    if (!data) return;
    ns_rpc_subscription_data(NULL, "scheduler", data, n);
}

// ---- sibling hooks -------------------------------------------------------------------------

void cb_service_connected(service_entry *e) {
    if (!initialised || !e) return;
    if (e == srv_scrollery && ns_rpc_subscription_count("log") > 0) subscribe_log();
    if (e == srv_scheduler) subscribe_scheduler();
    if (e == srv_core && e->rpc) {
        ns_rpc_subscribe(e->rpc, "upload", NULL, NULL, 0, cb_core_event_upload, NULL);
        ns_rpc_subscribe(e->rpc, "unload", NULL, NULL, 0, cb_core_event_unload, NULL);
    }
    fire_event_info(NULL);
}

void cb_service_disconnected(service_entry *e) {
    if (!initialised || !e) return;
    fire_event_info(NULL);
}
