// Network core internals shared by its endpoint modules (ns_udp, ns_dns): record creation,
// socket registration and the continuation of a resolved record live in ns.cpp; the modules'
// steps that the loop calls are declared here too. Not for the layers above the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "ns.h"

// ---- provided by ns.cpp --------------------------------------------------------------------

// A new record of the type (NS_TYPE_*), at the head of ns_connections; NULL without memory.
ns_connection *ns_core_create(unsigned type);
// Registers the record's socket (non-blocking, edge-triggered); 0 or an error number.
int ns_core_attach(ns_connection *c);
// Removes the record's socket from epoll and closes it (fd becomes -1).
void ns_core_drop_socket(ns_connection *c);
// Raises an event on the record's callback when it has one.
void ns_core_call(ns_connection *c, int ev, void *arg);
// The dump line of a successful read ("->") or write ("<-") when ns_on_log_data is set.
void ns_core_log_data(ns_connection *c, const char *dir, const void *data, size_t count);
// Continues a record after the resolver answered with ip (host order) and NS_EV_RESOLVED was
// raised: a TCP client connects, a UDP record sets up its peer.
void ns_core_resolved(ns_connection *c, uint32_t ip);

// ---- UDP (ns_udp.cpp) ----------------------------------------------------------------------

// Opens the record's socket: a bound record binds it, a dialled one resolves its host when
// needed and connects the socket to its peer. Also the reopening after an error.
void ns_udp_restart(ns_connection *c);
// The error policy: drops the socket and what was queued; the same maintenance step reopens it.
void ns_udp_drop(ns_connection *c);
// Peer set-up of a dialled record once its host is known.
void ns_udp_setup(ns_connection *c, uint32_t ip);
// ns_push on a UDP record: queues one datagram (to the peer at this moment).
void ns_udp_queue(ns_connection *c, const void *data, ptrdiff_t len);
// The write path of a UDP record: sends the queued datagrams one by one.
void ns_udp_flush(ns_connection *c);
// One datagram into buf (the read path); a bound record takes its sender as the peer to answer.
// Like recvfrom(2): bytes, or -1 with errno.
ssize_t ns_udp_recv(ns_connection *c, char *buf, size_t n);
// One datagram to the record's peer (ns_write on a UDP record). Like sendto(2).
ssize_t ns_udp_sendto(ns_connection *c, const void *data, size_t len);

// ---- DNS (ns_dns.cpp) ----------------------------------------------------------------------

void ns_dns_init(void);                                   // name-server records, at ns_init
void ns_dns_resolve(ns_connection *c, const char *name);  // c has the resolving bit set
void ns_dns_expire(void);                                 // once per maintenance pass
void ns_dns_free(void);                                   // at ns_free
