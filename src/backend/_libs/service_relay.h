// Relays between a service's own methods and events and its sibling links (service.h).
//
// Calls: a method that a sibling answers is forwarded while the sibling's link is up and
// answered at once with the program's offline code while it is down.
//
// Shared event relay: one subscription at the sibling (no id, no options) serves every local
// subscriber of an event; the program takes it out with the first local subscriber, drops it with
// the last, and renews it when the link comes back. Every message of the sibling goes to every
// local subscriber.
//
// Per-subscriber relay: each served subscription has its own subscription at the sibling, whose
// id is the served subscription's key ("%u:%s:%s") and whose options are the served one's. A
// close from the sibling ends the served subscription with the sibling's code and message; the
// loss of the link (2450) ends it with the program's offline code instead.
#pragma once

#include "ns_rpc.h"
#include "ns_rpc_subs.h"
#include "service.h"

// Whether the link is connected and has a peer.
bool service_link_up(const service_entry *e);

// Forwards req under method to the sibling (ns_rpc_request_proxy) when its link is up, else
// answers the error offline.
void service_relay_call(ns_rpc_req *req, service_entry *e, const char *method, int offline);

// The shared subscription at e (only when e has a peer): "subscribe" / "unsubscribe" of event
// without id or options, with the API-log lists "event", "$events" and "data".
void service_relay_shared_subscribe(service_entry *e, const char *event, ns_rpc_subs_cb cb);
void service_relay_shared_unsubscribe(service_entry *e, const char *event, ns_rpc_subs_cb cb);
// The counting rule of the hooks: the first live served subscription of its event takes the
// shared subscription out; the last one that ends (an unsubscribe without options, or its peer
// lost) drops it. An unsubscribe with options leaves the served subscription, and so the
// shared one, in place.
bool service_relay_first(const ns_rpc_subs *subs);
bool service_relay_last(const ns_rpc_subs *subs);
// Sends the remote message's data (no "data" when it carries none or closes the subscription)
// to every live served subscription of event. Returns the number of messages sent.
int service_relay_publish(const ns_rpc_subs *remote, const char *event);

// On-subscribe and on-unsubscribe step of a per-subscriber relay to remote_event at e; with the
// link down the served subscription is closed with offline.
void service_relay_subscribe(ns_rpc_subs *subs, service_entry *e, const char *remote_event, int offline,
                             ns_rpc_subs_cb cb);
void service_relay_unsubscribe(ns_rpc_subs *subs, service_entry *e, const char *remote_event, int offline,
                               ns_rpc_subs_cb cb);
// Message callback of a per-subscriber relay: the message goes to the served subscription whose
// key is the remote subscription's id (none: dropped).
void service_relay_message(const ns_rpc_subs *remote, int offline);
