// TLS of the network core (OpenSSL 3): one session per TCP record that carries the TLS state bit
// (clients made with the TLS flag, every record accepted by a TLS listener), and the upkeep of
// the server's certificate files.
//
// The core calls in here from its connect step (session set-up and handshake), its read and
// write paths, disconnect and the maintenance pass (certificate check). Settings are the core's
// ns_param_ssl_* tunables (ns.h); a record's own ciphers / protocols texts replace the first two.
//
// Contexts. Sessions share their SSL_CTX: one per distinct set of server settings (every listener
// with the same settings uses it) and one per distinct set of client settings (protocols,
// ciphers, verification, trust). A server context is rebuilt when its certificate, key or chain
// file changed on disk (looked at for every accepted record, so a replaced certificate is served
// to the next connection); a rebuild that fails fails that record with 2320-2322 and is tried
// again by the next one.
//
// Verification (clients with the verify bit): the peer must present a certificate that chains to
// a trusted root and is issued for the host the client dialled (a name, or a dotted address).
// Trust comes from ns_param_ssl_root_file when it is set and readable, else from OpenSSL's default
// paths (SSL_CERT_FILE and SSL_CERT_DIR are honoured). Every client sends its host as SNI when the
// host is a name.
//
// Certificate check (ns_tls_check_cert_files, from the maintenance pass once a minute): when the
// key, certificate or chain file changed, a missing certificate or key is made anew as a
// self-signed pair (when ns_param_ssl_create_self_signed is set; an existing file of the pair is
// first kept as "<name>.old"), and the chain that accepted records load is prepared: the chain
// file itself when its first certificate is the server's, else the temporary chain file
// ssl_cert_chain_temp (the server certificate, CR LF, then the chain without the server's).
// The key is made only when a file can be made beside both paths, so a read-only directory costs
// no key. A failed creation is tried again only once a file of the pair or the place it goes in
// changed (the deepest existing directory of its path, whether that is mounted read-only, whether
// its file system has room for the pair).
#pragma once

#include <sys/types.h>

#include <string>

#include "ns.h"

// Module state. Empty texts stand for none.
extern std::string ssl_chain_file;       // the chain accepted records load
extern std::string ssl_cert_chain_temp;  // "ssl_cert_chain_temp.pem" beside the executable

// Subject of the self-signed certificate (country code, locality, organisation).
#define NS_TLS_SELF_SIGNED_C "EE"
#define NS_TLS_SELF_SIGNED_L "Tallinn"
#define NS_TLS_SELF_SIGNED_O "Kivo.Online"
#define NS_TLS_SELF_SIGNED_DAYS 36500
#define NS_TLS_SESSION_ID_CONTEXT "lnri_rzezcm"
#define NS_TLS_SESSION_CACHE_SIZE 1024  // TLS 1.2 sessions a server context keeps for resumption

// Inside ns_init: " SSL | init", the path of the temporary chain file, OpenSSL's initialisation.
void ns_tls_init(void);
// Inside ns_free: " SSL | free", the contexts, the temporary chain file.
void ns_tls_release(void);
// A TLS listener was made: its context is built now, so that a broken OpenSSL ends the process at
// start rather than at the first connection.
void ns_tls_listen(ns_connection *l);

// The connect step of a TLS record: sets up its session when it has none, then runs the
// handshake. 1 when the handshake completed; 0 when it waits for the socket or failed (the
// failure is the record's pending error: 2320-2323 set-up, 2324 handshake).
int ns_tls_handshake(ns_connection *c);
// Like read(2): > 0 bytes, or -1 with *err EAGAIN (would block; also while there is no session)
// or NS_ERROR_SSL_READ (any other failure, the peer's close included).
ssize_t ns_tls_read(ns_connection *c, char *buf, size_t n, int *err);
// Like write(2): > 0 bytes, -1 with *err EAGAIN or NS_ERROR_SSL_WRITE, or 0 when the record has
// no session yet (pending error NS_ERROR_WRITE).
ssize_t ns_tls_write(ns_connection *c, const char *buf, size_t n, int *err);
// Before the record's socket is closed: sends the TLS close alert of an established session that
// has not failed (once, without waiting for the peer's).
void ns_tls_shutdown(ns_connection *c);
// Frees the record's session ("free SSL"); the next connection of the record makes a new one.
void ns_tls_free(ns_connection *c);

// The certificate check of the maintenance pass.
void ns_tls_check_cert_files(void);
// Makes a self-signed RSA-2048 certificate and its key and puts them in place (directories 0750,
// key 0600; an existing file of the pair is kept as "<name>.old" first); the key is not made when
// a file cannot be made beside either path. 0, or -1 when nothing was changed (logged).
int ns_tls_create_self_signed(const char *cert_file, const char *key_file);
