// Inside the network core: what the core offers its endpoint modules (UDP sockets, the DNS
// resolver, ICMP pingers, serial ports) and the entry points through which it calls them. Not
// for the layers above the core.
//
// Repeated failures. A record that the maintenance pass reopens after every failure (a port in
// use, a raw socket without the privilege, a missing serial device) would log the same lines ten
// times a second. A report that costs such a record its socket leaves its code in repeat_error
// until the socket is up again; a later report of the same code is quiet: the "ERROR" line and
// every line of that maintenance step that goes through ns_attempt_log are left out (NS_EV_ERROR
// and the kind's policy still happen). A UDP record reopens in that same step and logs only the
// line that tells its failure has ended. ICMP pingers and serial ports frame each open attempt by
// ns_attempt_begin and ns_attempt_done/ns_attempt_fail: while the record is failing, the
// attempt's lines are held back; they are logged when it succeeds or fails differently, and
// dropped when it fails again with the same code. A first failure, a different error and a
// success are logged as they happen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "ns.h"

// ---- core services (ns.cpp) ----------------------------------------------------------------

// A new record of the type in the list, with its callback, user pointer and address record
// (owned by the record from here on); NULL when memory cannot be had.
ns_connection *ns_endpoint_create(unsigned type, void *address, ns_callback cb, void *user);
void ns_endpoint_call(ns_connection *c, int ev, void *arg);    // raises an event (when cb is set)
int ns_endpoint_attach(ns_connection *c);                      // registers the non-blocking c->fd: 0 or an error number
void ns_endpoint_drop(ns_connection *c);                       // takes c->fd off epoll and closes it
void ns_endpoint_resolve(ns_connection *c, const char *host);  // asks the resolver for host
// Whether the record stopped reading at its budget: the loop then takes it up again (through its
// kind's read entry) at its next turn, without waiting for an event.
void ns_endpoint_backlog(ns_connection *c, bool on);
// Data dump line of count bytes: dir "->" received, "<-" sent (when ns_on_log_data is set).
void ns_endpoint_log_data(ns_connection *c, const char *dir, const void *data, size_t count);
// Continues a record after the resolver answered with ip (host order) and NS_EV_RESOLVED was
// raised: a TCP client connects, a UDP record sets up its peer, a pinger opens its socket.
void ns_endpoint_resolved(ns_connection *c, uint32_t ip);

// ---- open attempts (ns_endpoint.cpp) -------------------------------------------------------

void ns_attempt_begin(ns_connection *c);
// A log line of an attempt, of the error policy or of a reopening: held back while an attempt of a
// failing record is under way, left out while the record's step is quiet, else logged.
void ns_attempt_log(ns_connection *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Ends the attempt as a success: held lines are logged, the record is no longer failing.
void ns_attempt_done(ns_connection *c);
// Ends the attempt as a failure with code: sets the pending error; the attempt's lines are
// dropped when code repeats the failure of the record.
void ns_attempt_fail(ns_connection *c, int code);

// ---- entry points the core calls -----------------------------------------------------------

void ns_icmp_read(ns_connection *c);               // EPOLLIN, or a backlog: takes echo replies
void ns_icmp_error(ns_connection *c, int code);    // the pinger's error policy
void ns_icmp_maintain(ns_connection *c);           // remakes a dropped socket
void ns_serial_error(ns_connection *c, int code);  // the port's error policy: closes it
void ns_serial_maintain(ns_connection *c);         // opens a closed port, or reopens on request
void ns_serial_restore(ns_connection *c);          // puts back the settings found at open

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

void ns_dns_init(void);                                   // the name servers, at ns_init
void ns_dns_resolve(ns_connection *c, const char *name);  // c has the resolving bit set
void ns_dns_expire(void);                                 // once per maintenance pass
void ns_dns_free(void);                                   // at ns_free
