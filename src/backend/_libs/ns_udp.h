// UDP endpoints of the network core, on the same records, callbacks and maintenance pass as the
// streams (ns.h):
// - a dialled record (ns_udp_create) has one peer: its host is resolved first when it is a name,
//   and the socket is connect()ed to the peer, so datagrams from any other sender never reach
//   it and the peer never changes;
// - a bound record (ns_udp_bind) listens on 0.0.0.0:port and answers the sender of the datagram
//   being handled: while a datagram's NS_EV_DATA runs, peer, ip and port are its sender's.
// The resolver's queries (ns_dns.h) go out on dialled records of this kind, one per query.
//
// Every ns_send (ns_push) on a UDP record is one datagram, also when it waits in the output
// queue while the host is being resolved or the socket would block; queued datagrams keep their
// destination and go out one by one. A send that cannot be one datagram (more than
// NS_UDP_MAX_DATAGRAM bytes) is refused with a log line, for that send only; an empty one sends
// nothing. Each read takes one datagram; the record's parser gets it whole.
//
// Events: NS_EV_CREATED (ns_udp_create only), NS_EV_UDP_BIND before a bound socket is bound,
// NS_EV_RESOLVED once the host is known, NS_EV_UDP_READY when a dialled record's peer is set up
// (queued datagrams then go out), NS_EV_READ / NS_EV_DATA per datagram, NS_EV_SENT when the
// queue has been emptied, NS_EV_ERROR when the maintenance pass reports an error. After an error
// the socket is dropped with whatever was queued and opened again in the same pass; an error
// that comes back at every pass (a port in use, say) is logged when it first happens and when
// it changes, and the retries go on quietly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ns.h"

// The largest UDP payload over IPv4 (65535 less the IP and UDP headers).
#define NS_UDP_MAX_DATAGRAM 65507

// A dialled record to host:port (NULL host: "127.0.0.1"); the socket is opened at once and the
// host resolved when it is not a dotted quad or "localhost". NULL without memory.
ns_connection *ns_udp_create(const char *host, uint16_t port, ns_callback cb, void *user);
// A record bound to 0.0.0.0:port (no NS_EV_CREATED); a bind failure is its pending error and the
// bind is retried at every pass. NULL without memory.
ns_connection *ns_udp_bind(uint16_t port, ns_callback cb, void *user);
// Sends one datagram to ip:port (host byte order) now, past the output queue; broadcast 1
// switches SO_BROADCAST on (it stays on until a call with 0). Returns sendto's result (-1 with
// errno on failure, EBADF without a socket); a failure is only logged, never the pending error.
// len < 0: data is a NUL-terminated text.
ssize_t ns_udp_send(ns_connection *c, uint32_t ip, uint16_t port, uint8_t broadcast, const void *data, ptrdiff_t len);
