// ICMP pingers of the network core: echo requests to one IPv4 target over a raw socket (the
// process needs CAP_NET_RAW) and the round-trip time of the reply.
//
// Events on the record's callback: NS_EV_CREATED; NS_EV_ICMP_READY once the target is set up;
// per ping NS_EV_PING_SENT, then NS_EV_PONG (uint32_t *: round trip in ms) or
// NS_EV_PING_FAILED (int *: the code: NS_ERROR_REQUEST_TIMEOUT when no reply came within the
// ping's time-out, NS_ERROR_DNS_RESOLVE for a target that is not resolved, or the system error
// of the socket). A reply counts only when it is an echo reply from the target address with the
// request's identifier (the low 16 bits of the record's id) and sequence number (1).
//
// A socket that cannot be made, or that failed, is made anew at every maintenance pass; a
// failure that repeats is logged once. The record is ended with ns_close.
#pragma once

#include <cstdint>

#include "ns.h"

// A pinger of host (a dotted address, "localhost", or a name for the resolver; NULL is
// "127.0.0.1").
ns_connection *ns_icmp_create(const char *host, ns_callback cb, void *user);
// Sends one echo request that waits timeout ms for its reply; nothing while a reply is awaited.
void ns_icmp_ping(ns_connection *c, uint16_t timeout);
// The resolver's answer for a pinger that was resolving its target: completes the set-up.
void ns_icmp_resolved(ns_connection *c, uint32_t ip);
