// Inside the network core: what the core offers its endpoint modules (ICMP pingers, serial
// ports) and the entry points through which it calls them. Not for the layers above the core.
//
// Open attempts. A record that the maintenance pass reopens after every failure (a raw socket
// without the privilege, a missing serial device) would log the same lines ten times a second.
// Its attempts are therefore framed by ns_attempt_begin and ns_attempt_done/ns_attempt_fail:
// while the record is failing (retry_error set), the attempt's lines are held back, and an
// attempt that fails again with the same error drops them and marks its pending error quiet,
// so that the maintenance pass reports it (NS_EV_ERROR and the kind's policy) without logging
// it again. A first failure, a different error and a success are logged as they happen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ns.h"

// ---- core services (ns.cpp) ----------------------------------------------------------------

// A new record of the type in the list, with its callback, user pointer and address record
// (owned by the record from here on); NULL when memory cannot be had.
ns_connection *ns_endpoint_create(unsigned type, void *address, ns_callback cb, void *user);
void ns_endpoint_call(ns_connection *c, int ev, void *arg);  // raises an event (when cb is set)
int ns_endpoint_attach(ns_connection *c);                    // registers c->fd: 0 or an error number
void ns_endpoint_drop(ns_connection *c);                     // takes c->fd off epoll and closes it
void ns_endpoint_resolve(ns_connection *c, const char *host);  // asks the resolver for host
// Data dump line of count bytes: dir "->" received, "<-" sent (when ns_on_log_data is set).
void ns_endpoint_log_data(ns_connection *c, const char *dir, const void *data, size_t count);

// ---- open attempts (ns_endpoint.cpp) -------------------------------------------------------

void ns_attempt_begin(ns_connection *c);
// A log line of an attempt or of the error policy: held back while an attempt of a failing
// record is under way, left out while the record's pending error is quiet, else logged.
void ns_attempt_log(ns_connection *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Ends the attempt as a success: held lines are logged, the record is no longer failing.
void ns_attempt_done(ns_connection *c);
// Ends the attempt as a failure with code: sets the pending error (quiet when it repeats the
// last failure, whose lines are then dropped) and remembers the code.
void ns_attempt_fail(ns_connection *c, int code);

// ---- entry points the core calls -----------------------------------------------------------

void ns_icmp_read(ns_connection *c);              // EPOLLIN: drains echo replies
void ns_icmp_error(ns_connection *c, int code);   // the pinger's error policy
void ns_icmp_maintain(ns_connection *c);          // remakes a dropped socket
void ns_serial_error(ns_connection *c, int code); // the port's error policy: closes it
void ns_serial_maintain(ns_connection *c);        // opens a closed port, or reopens on request
void ns_serial_restore(ns_connection *c);         // puts back the settings found at open
