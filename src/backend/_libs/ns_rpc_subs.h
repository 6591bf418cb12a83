// Subscriptions of the JSON-RPC layer.
//
// Served subscriptions: a client peer calls the built-in "subscribe" / "unsubscribe" with
// params {"event": name | [names] | null (every event), "id": text, "options": any}. The answer
// is {"events":[...]} (the registered events matched, in registration order) or error 2452 when
// none matched; after a "subscribe" has been answered, each match creates (or reuses) the
// subscription (peer connection id, event, id) and runs the event's on_subscribe with the
// options readable. "unsubscribe" runs on_unsubscribe; without options the subscription is
// closed. The program publishes with ns_rpc_subscription_data and ends subscriptions with
// ns_rpc_subscription_close. Messages are notifications:
//   {"jsonrpc":"2.0","method":"subscription","params":{"event":E,"id":I,"data":<raw>}}
//   {"jsonrpc":"2.0","method":"subscription","params":{"event":E,"id":I,"close":true,
//    "error":{"code":C,"message":M}}}
// ("id" only when the subscription has one, "data" only when given).
//
// Remote subscriptions: ns_rpc_subscribe on a peer (usually a sibling link) sends "subscribe"
// and hands every "subscription" message for (event, id) to a callback. An error answer, a close
// message or the loss of the peer (error 2450) closes it; the callback sees the error.
//
// Both kinds end when their peer goes. A closed subscription stays in its list, invisible to
// every lookup, until the layer's next poll pass frees it (at once for served subscriptions on
// a disconnect). The layer calls into this module through its seams (ns_rpc_subs_init installs
// them; the runtime does it at start).
#pragma once

#include <cstdint>
#include <vector>

#include "ns_rpc.h"

typedef void (*ns_rpc_subs_cb)(ns_rpc_subs *subs, void *cb_arg);

// Installs the module's seams into the RPC layer; harmless when repeated.
void ns_rpc_subs_init(void);

// ---- serving ------------------------------------------------------------------------------

// Bodies of the built-in "subscribe" and "unsubscribe" (events: comma-separated event list).
void ns_rpc_process_subscribe_request(ns_rpc_req *req, const char *events);
void ns_rpc_process_unsubscribe_request(ns_rpc_req *req, const char *events);

// Sends a data message to subs (when given) or to every live served subscription, limited to
// event when given; data is raw JSON (NULL: no "data"; empty: null; len <= 0: NUL-terminated). Subscribers
// whose peer is not connected are skipped, and so are those whose peer no longer keeps up (its
// backlog passed the bound of ns_rpc_send_notify: it is closed). Returns the number of messages sent.
int ns_rpc_subscription_data(ns_rpc_subs *subs, const char *event, const char *data, int32_t len);
// Closes subs (when given) or every live served subscription, limited to event when given. With
// code != 0 each one whose peer is connected gets a close message with code and message (NULL:
// the registered name of code). Returns the number closed.
int ns_rpc_subscription_close(ns_rpc_subs *subs, const char *event, int code, const char *message);

// The live served subscription with that key ("%u:%s:%s"), or NULL.
ns_rpc_subs *ns_rpc_get_subscription(const char *key);
// Live served subscriptions, newest first, of connection id (0: any), event (NULL: any) and id
// (NULL: any); count (may be NULL) gets their number.
std::vector<ns_rpc_subs *> ns_rpc_get_subscriptions(uint32_t conn_id, const char *event, const char *id,
                                                    int32_t *count);
// Live served subscriptions, of event when given.
int32_t ns_rpc_subscription_count(const char *event);

// ---- subscribing elsewhere ----------------------------------------------------------------

// Makes or reuses the live remote subscription (event, id) on rpc, sets its callback and sends
// "subscribe" {"event","id","options"} ("id" and "options" only when given and not empty;
// options raw JSON, options_len <= 0: NUL-terminated). Returns the subscription, NULL when none could be made.
ns_rpc_subs *ns_rpc_subscribe(ns_rpc *rpc, const char *event, const char *id, const char *options, int32_t options_len,
                              ns_rpc_subs_cb cb, void *cb_arg);
// For every live remote subscription of rpc matching event and id (NULL: any): sets the
// callback and sends "unsubscribe"; without options the subscription is closed at once.
// Returns the number of subscriptions matched.
int ns_rpc_unsubscribe(ns_rpc *rpc, const char *event, const char *id, const char *options, int32_t options_len,
                       ns_rpc_subs_cb cb, void *cb_arg);
// Relays a served subscription through a subscription on rpc whose id is the served one's key.
void ns_rpc_subscribe_proxy(ns_rpc *rpc, const char *event, const char *options, int32_t options_len,
                            ns_rpc_subs *subscription);
void ns_rpc_unsubscribe_proxy(ns_rpc *rpc, const char *event, const char *options, int32_t options_len,
                              ns_rpc_subs *subscription);

// ---- clean-up (also run by the layer through the seams) ----------------------------------

// Frees every closed served subscription.
void ns_rpc_free_closed_subscriptions(void);
// Frees every closed remote subscription of rpc.
void ns_rpc_free_closed_remote_subscriptions(ns_rpc *rpc);
