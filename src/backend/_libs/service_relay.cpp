/*
 * Bridges a program's own RPC methods and events to a sibling service reached through a
 * service_entry. Calls are proxied or refused at once, depending on the link. Events travel in one
 * of two ways: the shared functions hold a single remote subscription whose messages are published
 * to local subscribers by event name, while the per-subscriber functions open a remote
 * subscription under the served one's key and use that key to route messages back. No state is
 * kept here; the subscriber count and key lookup come from the RPC layer.
 */
#include "service_relay.h"

#include <optional>
#include <string>

#include "json.h"

bool service_link_up(const service_entry *e) { return e && e->connected && e->rpc; }

void service_relay_call(ns_rpc_req *req, service_entry *e, const char *method, int offline) {
    // The request gets its answer on this path, so it must not also reach the proxy below.
    if (!service_link_up(e)) {
        ns_rpc_response_err(req, offline);
        return;
    }
    ns_rpc_request_proxy(e->rpc, method, req);
}

// ---- shared --------------------------------------------------------------------------------

void service_relay_shared_subscribe(service_entry *e, const char *event, ns_rpc_subs_cb cb) {
    // Only the peer is required here; unlike service_link_up, the connected flag is not tested.
    if (!e || !e->rpc) return;
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    ns_rpc_subscribe(e->rpc, event, nullptr, nullptr, 0, cb, nullptr);
}

void service_relay_shared_unsubscribe(service_entry *e, const char *event, ns_rpc_subs_cb cb) {
    if (!e || !e->rpc) return;
    ns_rpc_api_log_next_subscription("event", "$events", "data");
    // Event, null id, null options and callback repeat those of the subscribe call, so both name
    // the same subscription.
    ns_rpc_unsubscribe(e->rpc, event, nullptr, nullptr, 0, cb, nullptr);
}

// Expects the count to include subs already: a count of 1 means it is alone on its event.
bool service_relay_first(const ns_rpc_subs *subs) { return subs && ns_rpc_subscription_count(subs->event) == 1; }

bool service_relay_last(const ns_rpc_subs *subs) {
    // The ending subscription must still be counted here, so 1 means that no other remains. With
    // options present the answer is false whatever the count.
    return subs && !subs->options && ns_rpc_subscription_count(subs->event) == 1;
}

// The data of a remote message, compact; none when it carries none or closes the subscription.
static std::optional<std::string> message_data(const ns_rpc_subs *remote) {
    if (!remote || !remote->data || (remote->flags & NS_RPC_SUBS_CLOSING)) return std::nullopt;
    return json_stringify(remote->data);
}

int service_relay_publish(const ns_rpc_subs *remote, const char *event) {
    std::optional<std::string> data = message_data(remote);
    // Without data the publish still happens, with a null pointer and length 0.
    return ns_rpc_subscription_data(nullptr, event, data ? data->c_str() : nullptr, data ? (int32_t)data->size() : 0);
}

// ---- per subscriber ------------------------------------------------------------------------

// The served subscription's "subscribe" or "unsubscribe" at e, its key as the id.
static void mirror(ns_rpc_subs *subs, service_entry *e, const char *remote_event, int offline, ns_rpc_subs_cb cb,
                   bool subscribe) {
    if (!subs) return;
    if (!service_link_up(e)) {
        ns_rpc_subscription_close(subs, nullptr, offline, nullptr);
        return;
    }
    // Owns the text that the pointer below refers to, so it has to stay in scope until the request
    // is made.
    std::optional<std::string> options = subs->options ? json_stringify(subs->options) : std::nullopt;
    const char *text = options ? options->c_str() : nullptr;
    int32_t len = options ? (int32_t)options->size() : 0;
    if (subscribe) ns_rpc_subscribe(e->rpc, remote_event, subs->key, text, len, cb, nullptr);
    else ns_rpc_unsubscribe(e->rpc, remote_event, subs->key, text, len, cb, nullptr);
}

void service_relay_subscribe(ns_rpc_subs *subs, service_entry *e, const char *remote_event, int offline,
                             ns_rpc_subs_cb cb) {
    mirror(subs, e, remote_event, offline, cb, true);
}

void service_relay_unsubscribe(ns_rpc_subs *subs, service_entry *e, const char *remote_event, int offline,
                               ns_rpc_subs_cb cb) {
    mirror(subs, e, remote_event, offline, cb, false);
}

void service_relay_message(const ns_rpc_subs *remote, int offline) {
    if (!remote || !remote->id) return;
    // The id is the key that mirror sent as the subscription id, which leads back to the served
    // subscription without a table here.
    ns_rpc_subs *served = ns_rpc_get_subscription(remote->id);
    if (!served) return;
    if (remote->flags & NS_RPC_SUBS_CLOSING) {
        int code = (int)json_int(remote->error, "code");
        const char *message = json_str(remote->error, "message");
        // A lost link is reported with the caller's code, and the remote message is dropped with
        // the remote code it belonged to.
        if (code == NS_RPC_ERROR_DISCONNECTED) {
            code = offline;
            message = nullptr;
        }
        ns_rpc_subscription_close(served, nullptr, code, message);
        return;
    }
    std::optional<std::string> data = message_data(remote);
    ns_rpc_subscription_data(served, nullptr, data ? data->c_str() : nullptr, data ? (int32_t)data->size() : 0);
}
