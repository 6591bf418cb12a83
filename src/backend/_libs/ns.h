// Network core: a single-threaded epoll event loop that owns every endpoint of a program as one
// ns_connection record (TCP and unix-socket clients, listeners and accepted connections, UDP
// sockets, the resolver's query sockets, ICMP pingers, serial ports).
//
// One ns_poll call is one turn of the loop: wait on epoll (at most ns_param_max_events events,
// at most ns_param_poll_interval ms), dispatch the socket events, and at most once per interval
// run the maintenance pass (pending errors and each kind's error policy, timers, reconnects,
// inactivity, poll handlers, DNS expiry, certificate check, freeing of closed records).
//
// Each record reports to exactly one callback, cb(record, event, argument, user). An upper layer
// (BNRY, HTTP, WebSocket) attaches itself on NS_EV_CREATED by installing its own callback, user
// pointer and parser. Records are freed only in the delete step of the maintenance pass (after
// NS_EV_DELETED), so a record pointer stays valid for the rest of the ns_poll call in which the
// record was closed, and callbacks may close or create any record while events are dispatched.
//
// Parser contract: parser(record, data, len) is called with the unread input (in.pos .. in.len)
// and returns the number of bytes consumed (more than len consumes all), 0 when more input is
// needed (the unread bytes are then moved to the start of the buffer), or a negative value on a
// fatal error (the parser may first store a code in parse_error; else NS_ERROR_PARSER). A fatal
// error ends the reading of the record: its unread input is dropped, and nothing more is read or
// parsed until the link ends (the error is reported at the next pass).
//
// Input that a parser consumed belongs to the core again: an empty input or output buffer may be
// released at the next read or maintenance pass (idle records keep no buffers) and its memory
// reused. A layer that keeps texts of a consumed message beyond the parser call must copy them.
// Pointers into unread input must be rebased on NS_EV_BUFFER_MOVED (argument: the old data
// pointer, only for arithmetic; the new one is in.data).
//
// Every record has an input limit (in_limit, or ns_param_in_limit when it is 0): more unread
// input than that is NS_ERROR_OVERFLOW on that record. Every record may hold one growth step
// (ns_param_buffer_size) of input outside the budget; what the input buffers of all records hold
// beyond their first step is at most ns_param_in_budget bytes. A buffer that would grow past it
// first takes back the room other buffers do not use; then the record holding the most input
// gives way, as often as needed: its input is dropped at once (nothing more is read from it) and
// it gets NS_ERROR_OVERFLOW, reported at the next pass. When the growing record holds the most
// itself, it is the one that fails. Memory of large buffers goes back to the system when they are
// released.
//
// A record whose reading brings its peer's requests (paced: accepted records, and records a layer
// makes serve their peer) has an output limit (ns_param_out_limit) on the work the peer caused:
// while the output queued for it (in out and in a queue of the layer above, held) and the calls
// of the peer that a layer above still holds (pending: waiting to be answered, relayed to another
// peer, or still in another record's output) come to more than that, the record is not read (nor
// its buffered input parsed); reading resumes once they are below half the limit. Nothing is
// dropped, and one message larger than the limit still goes out. A record paused while calls of
// its peer are pending is not idle: the peer waits for us. Records that read the answers to their
// own requests (links dialled out) and records with flow control of their own (tunnel sides) are
// not paused.
//
// What is pushed to a peer unasked (notifications) has a bound of its own, on any record: the
// bytes of such pushes still queued for it (in out and held), counted exactly: the layer that
// queues a push marks it (ns_mark_unasked), the core keeps where in the record's output stream it
// lies and forgets it as the socket takes it; answers and what the sockets hold never count. A
// push that finds more than ns_param_unasked_limit owed, or more than ns_param_unasked_soft_limit
// owed without a break for ns_param_unasked_soft_time, is refused (ns_admit_unasked): what is
// queued behind the frame under way is dropped, nothing more is queued on the record, and the
// layer that framed it ends the connection once the rest has gone (a WebSocket with a close
// frame), with NS_ERROR_OVERFLOW and the kind's policy (an accepted record is closed, a link
// dials again). The peer has what it got in order and in whole frames, then the end: never a gap.
//
// The read path parses at most NS_PARSE_BUDGET messages of a record in a run, and an ICMP pinger
// takes at most as many datagrams; what is left waits for the next turn of the loop (which then
// does not wait for events), so that one peer's backlog (or a ping flood at the host) holds up
// neither the other records nor the writes of its own answers. Likewise a listener
// accepts at most NS_ACCEPT_BUDGET connections in a turn (listeners are level-triggered: the rest
// is reported again), and the TLS handshake of an accepted record runs from that record's own
// events, not inside the accept: a flood of connections or of handshakes costs time, but the
// other records, listeners and the maintenance pass get their turns between its steps.
//
// Inactivity of an accepted record (NS_FLAG_INACTIVITY): no read, no write and no connect within
// its timeout. With NS_FLAG_READS_ONLY a write counts only when it took output that the socket
// had refused before (a peer that takes a backlog slowly is alive; one that takes nothing, whose
// socket still has room for our pings, is not). A connected client with the inactivity check on
// is idle after its timeout without a read, and also when its socket has refused our output and
// taken none of it for its timeout, however much the peer sends (it reads nothing).
//
// A hang-up is reported as NS_ERROR_CONNECTION_CLOSED after the input that was still buffered
// has been read and parsed. A read of 0 bytes (the peer's orderly close, perhaps of its sending
// side only) ends reading (peer_closed); its NS_ERROR_CONNECTION_CLOSED is held back while the
// record still owes the peer something: output queued, input not yet parsed because of the output
// limit or the budget, or an answer a layer above still owes, which that layer tells by setting
// owing during NS_EV_POLL (the core clears it before). The close is reported at the first pass at
// which nothing is owed; another error reported meanwhile (a failed write, inactivity) ends the
// record as usual.
//
// Errors are not reported where they happen: ns_error stores the first one as the pending error
// and the next maintenance pass reports it ("ERROR: %s", NS_EV_ERROR) and applies the kind's
// policy (stream records: reconnect, keep or close).
//
// Lingering close. Closing a socket while the peer still sends (input unread, or arriving later)
// makes the kernel reset the connection and throw away what it has not delivered yet of the
// output: the answers before a close, the close frame. So when the service ends a connected TCP or
// unix stream whose socket still works (not the peer's close, a hang-up or a socket error), the
// socket's sending side is shut once the record's output is written (a TLS session sends its
// close alert first), and what the peer still sends is read and discarded until the peer closes
// its side, for at most ns_param_linger_time ms and ns_param_linger_bytes bytes; then the socket is
// closed. The record ends at once as ever (NS_EV_DISCONNECTED, freed at the next pass): a lingering
// socket holds no record and no buffer and counts in no budget. At most NS_LINGER_MAX sockets (and
// a sixteenth of the descriptor limit) linger, the oldest giving way; all of them give way when a
// listener runs out of descriptors.
#pragma once

#include <cstdarg>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>
#include <termios.h>

#include "err.h"

// ---- error codes ---------------------------------------------------------------------------

#define NS_ERROR_OVERFLOW 2300  // the input would grow past its limit, or what was pushed unasked passed its bound
#define NS_ERROR_PARSER 2301    // a parser failed without setting parse_error
#define NS_ERROR_WRITE 2302     // a write wrote nothing, or the kind cannot be written
#define NS_ERROR_READ 2303
#define NS_ERROR_UNIX_PATH 2304  // a unix-socket client has no path
#define NS_ERROR_DNS_TIMEOUT 2305
#define NS_ERROR_DNS_RESOLVE 2306
#define NS_ERROR_CONNECT_TIMEOUT 2307
#define NS_ERROR_REQUEST_TIMEOUT 2308
#define NS_ERROR_BUSY 2309
#define NS_ERROR_ICMP_RESPONSE 2310
#define NS_ERROR_CONNECTION_CLOSED 2311  // the peer closed the connection
#define NS_ERROR_INACTIVITY_TIMEOUT 2312
#define NS_ERROR_SSL_INIT_CERT_FILE 2320
#define NS_ERROR_SSL_INIT_KEY_FILE 2321
#define NS_ERROR_SSL_INIT_CHAIN_FILE 2322
#define NS_ERROR_SSL_INIT 2323
#define NS_ERROR_SSL_HANDSHAKE 2324
#define NS_ERROR_SSL_READ 2325
#define NS_ERROR_SSL_WRITE 2326
#define NS_ERROR_SSL_HANDSHAKE_TIMEOUT 2327

// Registers the core's error codes (ns_init does it); a code already registered under another
// name is reported by the registry.
inline void ns_init_errors(void) {
    ERR_REG_NAME(NS_ERROR_OVERFLOW);
    ERR_REG_NAME(NS_ERROR_PARSER);
    ERR_REG_NAME(NS_ERROR_WRITE);
    ERR_REG_NAME(NS_ERROR_READ);
    ERR_REG_NAME(NS_ERROR_UNIX_PATH);
    ERR_REG_NAME(NS_ERROR_DNS_TIMEOUT);
    ERR_REG_NAME(NS_ERROR_DNS_RESOLVE);
    ERR_REG_NAME(NS_ERROR_CONNECT_TIMEOUT);
    ERR_REG_NAME(NS_ERROR_REQUEST_TIMEOUT);
    ERR_REG_NAME(NS_ERROR_INACTIVITY_TIMEOUT);
    ERR_REG_NAME(NS_ERROR_BUSY);
    ERR_REG_NAME(NS_ERROR_ICMP_RESPONSE);
    ERR_REG_NAME(NS_ERROR_SSL_INIT_CERT_FILE);
    ERR_REG_NAME(NS_ERROR_SSL_INIT_KEY_FILE);
    ERR_REG_NAME(NS_ERROR_SSL_INIT_CHAIN_FILE);
    ERR_REG_NAME(NS_ERROR_SSL_INIT);
    ERR_REG_NAME(NS_ERROR_SSL_HANDSHAKE);
    ERR_REG_NAME(NS_ERROR_SSL_READ);
    ERR_REG_NAME(NS_ERROR_SSL_WRITE);
    ERR_REG_NAME(NS_ERROR_SSL_HANDSHAKE_TIMEOUT);
    ERR_REG_NAME(NS_ERROR_CONNECTION_CLOSED);
}

// ---- callback events -----------------------------------------------------------------------

enum : int {
    NS_EV_ERROR = 1,          // int *: the pending error being reported
    NS_EV_POLL = 2,           // none: start of the record's maintenance step (closed records too)
    NS_EV_READABLE = 5,       // none: epoll reported EPOLLIN
    NS_EV_WRITABLE = 6,       // none: epoll reported EPOLLOUT
    NS_EV_READ = 7,           // size_t *: bytes read so far in this run of the read path
    NS_EV_SENT = 8,           // size_t *: bytes written by the flush that emptied the output buffer
    NS_EV_DATA = 9,           // ns_data_chunk *: the default parser with all unread input
    NS_EV_LISTENING = 10,     // uint16_t * port (TCP) or none (unix), before the socket exists
    NS_EV_CREATED = 11,       // none: record made by a create or listen call, or accepted
    NS_EV_DELETED = 12,       // none: the record is about to be freed
    NS_EV_CONNECTED = 13,     // none: established (after the TLS handshake); accepted; serial open
    NS_EV_DISCONNECTED = 14,  // int *: the error of this close (0 for a requested one)
    NS_EV_CLOSING = 15,       // none: ns_close begins
    NS_EV_ACCEPTED = 16,      // ns_connection *: the listener, on the new record
    NS_EV_UDP_BIND = 17,      // none: a UDP socket is about to be bound
    NS_EV_CONNECTING = 18,    // none: a TCP or unix connect attempt starts
    NS_EV_RESOLVED = 19,      // uint32_t *: the IPv4 address, host byte order
    NS_EV_ICMP_READY = 20,    // none
    NS_EV_PING_SENT = 21,     // none
    NS_EV_PONG = 22,          // uint32_t *: round trip in ms
    NS_EV_PING_FAILED = 23,   // int *: the code
    NS_EV_UDP_READY = 24,     // none
    NS_EV_BUFFER_MOVED = 25,  // char *: the old input data pointer (rebase pointers into unread input)
};

// ---- record bits ---------------------------------------------------------------------------

// Record types, flags bits 3-5, fixed at creation (an accepted record takes its listener's).
#define NS_TYPE_TCP 1
#define NS_TYPE_UDP 2
#define NS_TYPE_UNIX 3
#define NS_TYPE_ICMP 4
#define NS_TYPE_DNS 5
#define NS_TYPE_SERIAL 6

// flags
#define NS_FLAG_INACTIVITY 0x01  // inactivity check on
#define NS_FLAG_READS_ONLY 0x02  // only reads, and output taken from a backlog, count as activity
#define NS_FLAG_BUSY 0x04        // must not be freed (a closed record waits)
#define NS_FLAG_TYPE_SHIFT 3
#define NS_FLAG_TYPE_MASK 0x38
#define NS_FLAG_COUNTDOWN_SHIFT 6
#define NS_FLAG_COUNTDOWN_MASK 0xC0  // inactivity countdown, 0 = not running

// kind
#define NS_KIND_UNIX 0x01
#define NS_KIND_TCP 0x02
#define NS_KIND_UDP 0x04  // also on the resolver's query records
#define NS_KIND_DNS 0x08
#define NS_KIND_ICMP 0x10
#define NS_KIND_SERIAL 0x20
#define NS_KIND_CLIENT 0x40    // made by a create call that connects out
#define NS_KIND_ACCEPTED 0x80  // accepted by a listener

// state
#define NS_STATE_CONNECTED 0x01   // serial: port open
#define NS_STATE_CONNECTING 0x02  // connect attempt or TLS handshake under way
#define NS_STATE_RESOLVING 0x04   // waiting for the DNS resolver
#define NS_STATE_AWAITING 0x08    // an ICMP echo request is outstanding
#define NS_STATE_RECONNECT 0x10   // auto-reconnect; serial records: reopen requested
#define NS_STATE_KEEP 0x20        // keep the record when its connection fails
#define NS_STATE_LISTENER 0x40    // UDP records: bound to a local port
#define NS_STATE_TLS 0x80

// status
#define NS_STATUS_VERIFY 0x01  // verify the peer's certificate (TLS clients)
#define NS_STATUS_READABLE 0x02
#define NS_STATUS_WRITABLE 0x04
#define NS_STATUS_LOCAL 0x08        // peer is 127.0.0.1, or a unix socket
#define NS_STATUS_CLOSED 0x10       // dead, waits to be freed
#define NS_STATUS_CLOSE_NOW 0x20    // close at the next maintenance pass
#define NS_STATUS_CLOSE_EMPTY 0x40  // close once the output buffer is empty
#define NS_STATUS_DISCONNECT 0x80   // drop the socket at the end of the next maintenance step

// tls_flags
#define NS_TLS_HANDSHAKE 0x01

#define NS_TEMP_BUF_SIZE 1024
#define NS_MAX_POLL_HANDLERS 256
#define NS_PARSE_BUDGET 256  // messages the read path parses of a record (datagrams a pinger takes) in one run
#define NS_ACCEPT_BUDGET 16  // connections a listener accepts in one turn
#define NS_LINGER_MAX 64     // sockets that linger after their close at most

// ---- records -------------------------------------------------------------------------------

struct ns_connection;

typedef int (*ns_callback)(ns_connection *c, int ev, void *arg, void *user);
typedef int (*ns_parser)(ns_connection *c, char *data, size_t len);

// Growable byte buffer; a zeroed one is empty. Bytes before pos are consumed. The input buffer
// always has one allocated byte beyond size, and the byte after the last one held is NUL after
// every read, so the unread input may be treated as a NUL-terminated text.
struct ns_buffer {
    char *data;
    size_t size;  // bytes allocated for content
    size_t len;   // bytes held
    size_t pos;   // read position
};

// Argument of NS_EV_DATA.
struct ns_data_chunk {
    char *data;
    size_t len;
    uint32_t reserved[2];  // zero
};

// TLS session of a record and its reference to the shared context (ns_tls.h); both released
// when its socket is dropped.
struct ssl_st;
struct ssl_ctx_st;
struct ns_tls_state {
    ssl_st *ssl;
    ssl_ctx_st *ctx;
    // Bytes of the last write the socket refused: OpenSSL has part of them under way, so the next
    // write must offer at least as many (0 after a write that went through).
    uint32_t retry;
};

struct ns_unasked;

// Address record of TCP records.
struct ns_tcp_address {
    const char *allowed_ip;  // a listener's own allowed-peer list (owned by whoever sets it)
    char *host;              // clients: host to connect to; accepted: the peer's dotted address
    uint16_t port;           // clients: port to connect to; accepted: the peer's port
    uint32_t ip;             // the peer's IPv4 address, host byte order (clients: once known)
    uint16_t local_port;     // listeners and accepted records: the listening port
    uint32_t local_ip;       // listeners and accepted records: 127.0.0.1 (recorded only)
};

// Address record of unix-socket records.
struct ns_unix_address {
    char *path;
};

// Address record of UDP records and of the resolver's query records (ns_udp.h).
struct ns_udp_address {
    char *host;        // dialled records: the peer's host name or dotted address
    uint16_t port;     // the peer's port (bound records: the sender being answered)
    uint32_t ip;       // the peer's address, host byte order, once known
    sockaddr_in peer;  // where datagrams go; a bound record's is the sender being answered
    uint16_t bind_port;
    uint16_t broadcast;  // 1 while SO_BROADCAST is on
    uint8_t ready;       // the socket can send: bound, or connected to the peer
};

// Address record of ICMP pingers.
struct ns_icmp_address {
    char *host;
    uint32_t ip;
    uint8_t request[64];  // the echo request
    sockaddr_in target;
};

// Address record of serial ports.
struct ns_serial_address {
    char *path;  // device path; may contain one "*" (tried as 0 to 9)
    uint32_t baud;
    uint8_t parity;       // 0 none, 1 odd, 2 even
    uint8_t data_bits;    // 5, 6, 7; anything else 8
    uint8_t stop_bits;    // 1 one, anything else two
    uint8_t flow;         // 0 none, 1 RTS/CTS, 2 XON/XOFF
    uint8_t rs485;        // 1 on, 2 off, else unchanged
    termios saved;        // settings found at open, restored at close
    uint8_t saved_valid;  // saved holds the settings of the port now open
};

// One endpoint of the event loop. Created and freed by the core alone.
// Upper layers that own a record (ns_connection.layer).
#define NS_LAYER_NONE 0
#define NS_LAYER_BNRY 1
#define NS_LAYER_HTTP 2
#define NS_LAYER_WS 3

struct ns_connection {
    uint32_t layer;  // owning upper layer: NS_LAYER_*
    ns_callback cb;
    void *user;         // handed back to cb
    size_t in_limit;    // largest input buffer size; 0 = ns_param_in_limit
    uint8_t flags;      // NS_FLAG_*
    uint8_t kind;       // NS_KIND_*
    uint8_t state;      // NS_STATE_*
    uint8_t status;     // NS_STATUS_*
    uint8_t tls_flags;  // NS_TLS_HANDSHAKE
    // Core-private: output pushed unasked (ns_mark_unasked) passed a bound; the record is being
    // closed and takes nothing more unasked.
    uint8_t unasked_over;
    const char *ciphers;    // per-record cipher list, or NULL (not owned by the record)
    const char *protocols;  // per-record protocol list, or NULL (not owned by the record)
    int error;              // pending error, 0 = none; the first one set wins
    int last_error;         // the code most recently reported (or that closed the socket)
    int parse_error;        // a parser may set it before returning < 0; cleared before each call
    // Core-private: bytes of the frame the socket has taken a part of that are still queued in out
    // (0 at a frame's start; kept for records whose layer tells frame sizes, ns_frame_sizers).
    uint32_t out_frame_left;
    void *address;  // ns_tcp_address, ns_unix_address, ns_udp_address, ...
    ns_tls_state *tls;
    uint32_t timeout;  // ms: connect/handshake limit, reply limit, reconnect interval, inactivity
    // Bytes the peer's calls take in a layer above (kept up to date by that layer, saturating):
    // they count with the queued output towards the output limit.
    uint32_t pending;
    uint64_t connect_time;  // ns_clock at the last connect attempt (accepted: when accepted)
    uint64_t read_time;     // ns_clock of the last read (also set when established)
    uint64_t write_time;    // ns_clock of the last write (ICMP: when the request was sent)
    ns_parser parser;       // std_parser at creation
    uint32_t id;            // never 0
    int fd;                 // -1 when none
    ns_buffer in;
    ns_buffer out;
    ns_connection *prev, *next;
    // Core-private.
    uint64_t accept_resume;  // listeners: accepting paused until this time (0 = not paused)
    uint8_t closing;         // ns_close is running on the record
    uint8_t bound;           // unix listeners: the socket file at the path is ours
    uint8_t backlog;         // the read path stopped at its budget: it goes on at the next turn
    // A failure that comes back at every pass (a port in use, a missing device) is logged when it
    // first happens and when it changes. repeat_error: the code whose report cost a record of a
    // reopened kind (UDP, ICMP, serial) its socket, cleared when the socket comes up again; quiet:
    // set while the maintenance step reports that same code again, and the step's lines are then
    // left out (ns_endpoint.h).
    uint8_t quiet;
    int repeat_error;
    size_t in_counted;    // bytes of the input buffer counted in ns_stat_in_buffered
    uint8_t in_dropped;   // the input went (the budget took it, or the parser refused it): nothing
                          // more is read or parsed until the link ends
    uint8_t in_use;       // the read path or the parser runs on the record: its buffer stays
    uint8_t peer_closed;  // the peer closed its side (a read of 0 bytes): nothing more is read
    uint8_t close_held;   // the peer's close waits until nothing is owed
    uint8_t out_paused;   // not read while the output queue is above ns_param_out_limit
    // Set by a layer during NS_EV_POLL while it still owes the peer an answer (cleared before).
    uint8_t owing;
    // Reading brings the peer's requests, whose answers queue here: the output limit pauses
    // reading. Set on accepted records; a layer that makes a dialled record serve its peer sets
    // it, one that paces a record itself (the tunnel) clears it.
    uint8_t paced;
    // The socket refused a write since the last one it took; taken_time: ns_clock of the last
    // write it took after refusing, the peer's progress on a backlog.
    uint8_t out_refused;
    // Bytes a layer above holds for the peer in a queue of its own (the HTTP layer's answers and
    // file chunks), kept up to date by that layer: they count like out towards the output limit
    // and towards what is owed.
    size_t held;
    uint64_t written;  // bytes written since the record was made
    uint64_t taken_time;
    ns_unasked *unasked;  // where the unasked bytes still queued lie; NULL while there are none
};

// The pair {callback, user pointer} through which a listen or connect call of an upper layer
// hands its user's callback to the record that the core creates inside the call.
typedef void (*ns_any_callback)(void);
struct cb_payload {
    ns_any_callback cb;  // the layer's own callback type, cast
    void *user;
};

// Record type (NS_TYPE_*) of a record.
inline unsigned ns_type(const ns_connection *c) {
    return (unsigned)(c->flags & NS_FLAG_TYPE_MASK) >> NS_FLAG_TYPE_SHIFT;
}

// ---- tunables ------------------------------------------------------------------------------

extern uint32_t ns_param_poll_interval;          // ms, 100: epoll wait and least time between passes
extern uint32_t ns_param_max_events;             // 32: epoll batch; sized at ns_init, must not grow
extern uint32_t ns_param_listen_queue_size;      // 32: listen backlog
extern size_t ns_param_buffer_size;              // 65536: input growth step and largest single write
extern size_t ns_param_in_limit;                 // 16 MiB: input limit of a record whose in_limit is 0
                                                 // (0 here: no limit)
extern size_t ns_param_in_budget;                // 64 MiB: input bytes all records together may
                                                 // hold beyond one growth step each (0: none)
extern size_t ns_param_out_limit;                // 16 MiB: queued output above which a record is
                                                 // not read (0: no limit)
extern size_t ns_param_unasked_limit;            // 4 MiB: output pushed unasked that a record may
                                                 // owe; a push beyond it fails the record (0: none)
extern size_t ns_param_unasked_soft_limit;       // 1 MiB: ... that it may owe for at most
extern uint32_t ns_param_unasked_soft_time;      // ms, 10000, without a break (limit 0: none)
extern uint32_t ns_param_timeout;                // ms, 10000: time-out of every accepted record
extern uint32_t ns_param_linger_time;            // ms, 2000: a closed stream reads and discards
extern size_t ns_param_linger_bytes;             // 65536: ... at most this long and this much (0: no
                                                 // lingering)
extern uint32_t ns_param_dns_timeout;            // ms, 3000
extern uint32_t ns_param_dns_cashetime;          // ms, 60000
extern uint8_t ns_param_ssl_create_self_signed;  // 1
extern const char *ns_param_ssl_protocols;       // "TLSv1.2,TLSv1.3"
extern const char *ns_param_ssl_ciphers;
extern const char *ns_param_ssl_key_file;
extern const char *ns_param_ssl_cert_file;
extern const char *ns_param_ssl_chain_file;
extern const char *ns_param_ssl_root_file;
extern const char *ns_param_allowed_ip;  // allowed peers of TCP listeners; NULL = everyone
extern uint8_t ns_param_exit_on_listen_port_error;
extern const char *ns_param_dns_servers;      // comma-separated name servers, asked first
extern const char *ns_param_dns_resolv_conf;  // "/etc/resolv.conf": further name servers
extern uint32_t ns_param_ip_obfuscate;        // XORed into each accepted TCP peer's address

// ---- small helpers of every network layer -------------------------------------------------

// Whether any bit of mask is set in bits.
static inline bool ns_has(uint32_t bits, uint32_t mask) { return (bits & mask) != 0; }

// Whether the record is dead and waits to be freed; an absent record counts as closed.
static inline bool ns_is_closed(const ns_connection *c) { return !c || ns_has(c->status, NS_STATUS_CLOSED); }

// The input limit of a record: its own in_limit, else ns_param_in_limit (0: none).
static inline size_t ns_in_limit(const ns_connection *c) { return c->in_limit ? c->in_limit : ns_param_in_limit; }

// A byte count as a parser result: at most INT_MAX (a larger result consumes everything anyway).
static inline int ns_clamp_result(size_t n) { return n > (size_t)INT_MAX ? INT_MAX : (int)n; }

// Raises an event on a record of any layer: rec->cb(rec, ev, arg, rec->user) when cb is set.
template <class R> static inline void ns_emit(R *rec, int ev, void *arg) {
    if (rec->cb) rec->cb(rec, ev, arg, rec->user);
}

// ---- hooks ---------------------------------------------------------------------------------

extern void (*ns_on_log)(const char *line);
extern void (*ns_on_log_data)(const char *line);
extern void (*ns_on_recv)(ns_connection *c, const char *data, size_t count);
extern void (*ns_on_send)(ns_connection *c, const char *data, size_t count);
extern int (*ns_on_accept)(const char *ip);  // non-zero refuses the peer
extern void (*ns_on_accepted)(const char *ip);
extern void (*ns_on_decepted)(const char *ip);
// Set by a framing layer for its records (index: ns_connection.layer): the size of the frame that
// begins at p (header and payload), avail bytes being there; 0 when they do not begin one. The
// core follows with it where the frame under way ends in a record's output.
typedef uint64_t (*ns_frame_sizer)(const char *p, size_t avail);
extern ns_frame_sizer ns_frame_sizers[NS_LAYER_WS + 1];

// ---- module state --------------------------------------------------------------------------

extern ns_connection *ns_connections;       // newest first
extern uint32_t ns_next_id;                 // the id the next record will get
extern char ns_temp_buf[NS_TEMP_BUF_SIZE];  // shared result of the text helpers
extern uint64_t ns_stat_sent;
extern uint64_t ns_stat_received;
extern uint64_t ns_stat_tcp_accept_requests;
extern uint32_t ns_stat_active_tcp_connections;
extern size_t ns_stat_in_buffered;  // bytes allocated by the input buffers of all records
extern uint64_t ns_stat_turns;      // loop turns (epoll waits) so far
extern uint32_t ns_stat_lingering;  // sockets closed by the service that still read and discard

// ---- the loop ------------------------------------------------------------------------------

void ns_init(void);                             // once; later calls do nothing
void ns_free(void);                             // after ns_init: closes and frees every record
int ns_poll(void);                              // one turn of the loop; always 0
int ns_listen_poll(void (*handler)(void));      // 0, or -1 when the table is full
ns_connection *ns_get_connection(uint32_t id);  // first record with the id that is not closed
void ns_error(ns_connection *c, int code);      // sets the pending error unless one is pending
void ns_read(ns_connection *c);                 // runs the read path now
int ns_parse(ns_connection *c);                 // runs the parser; 0 or the failure code
void ns_close(ns_connection *c);
void ns_close_softly(ns_connection *c);
void ns_disconnect(ns_connection *c);

// Buffers. ns_write_buffer returns 0, or -1 when memory cannot be had (buffer unchanged).
void ns_walk_buffer(ns_buffer *b, size_t n);
void ns_shift_buffer(ns_buffer *b);
void ns_trim_buffer(ns_buffer *b, size_t n);
int ns_write_buffer(ns_buffer *b, const void *data, ptrdiff_t len);  // len < 0: NUL-terminated
void ns_free_buffer(ns_buffer *b);

// ---- TCP and unix-socket endpoints ---------------------------------------------------------

ns_connection *ns_tcp_create(const char *host, uint16_t port, uint8_t tls, uint8_t verify, uint32_t timeout,
                             uint8_t reconnect, ns_callback cb, void *user);
ns_connection *ns_unix_create(const char *path, uint32_t timeout, uint8_t reconnect, ns_callback cb, void *user);
// A failed attempt reports the socket's own error (ECONNREFUSED, ETIMEDOUT, …);
// NS_ERROR_CONNECTION_CLOSED only when the socket tells none.
void ns_connect(ns_connection *c);
ns_connection *ns_tcp_listen(uint16_t port, uint8_t tls, ns_callback cb, void *user);
// A stale socket file at the path is replaced. A socket that cannot be listened on (the path too
// long, another file in its place, a stale file that cannot be removed, bind or listen failing)
// leaves its error on the returned record at once.
ns_connection *ns_unix_listen(const char *path, ns_callback cb, void *user);
uint8_t ns_is_allowed_ip(const char *list, const char *ip);

void ns_push(ns_connection *c, const void *data, ptrdiff_t len);  // len < 0: NUL-terminated
void ns_flush(ns_connection *c);
void ns_send(ns_connection *c, const void *data, ptrdiff_t len);   // len < 0: NUL-terminated
ssize_t ns_write(ns_connection *c, const void *data, size_t len);  // one write; -1 would block/failed
// As ns_write, telling a plain TCP socket that more bytes follow at once (MSG_MORE).
// Queues a frame header and its payload (either may be NULL) and flushes. On a plain stream
// socket with nothing queued, both go out from where they are (writev); only what the socket
// does not take is copied into the output buffer.
void ns_send_frame(ns_connection *c, const void *head, size_t head_len, const void *data, size_t len);
ssize_t ns_write_more(ns_connection *c, const void *data, size_t len);
void ns_printf(ns_connection *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Output the peer did not ask for (a notification). ns_admit_unasked, before it is queued on c,
// tells whether it may be: 0 yes (also for NULL or a closed record, which queue nothing); 1 no,
// this push found the backlog past its bound: the output queued behind the frame under way (and
// behind what TLS must be offered again) is dropped, and the framing layer ends the connection
// once the rest has gone; -1 no, it was refused before. *owed (when given): the bytes pushed
// unasked still queued. ns_mark_unasked(c, n), called by the layer that queued a push right
// after it queued it and before anything is written, counts the last n bytes queued on c (out
// and held) as pushed unasked.
int ns_admit_unasked(ns_connection *c, size_t *owed);
void ns_mark_unasked(ns_connection *c, size_t n);
size_t ns_unasked_owed(const ns_connection *c);  // the bytes pushed unasked still queued on c
// The bookkeeping of a write a layer made on the record's socket itself (sendfile): the counters,
// the write time, and the output pushed unasked that has gone.
void ns_wrote(ns_connection *c, size_t n);
// For a layer that ends a connection once its last frames have gone: whether they have (out is
// empty and the layer has nothing more queued, more == 0), or the peer has taken nothing for the
// record's time-out since since or the last write, whichever is later.
int ns_output_settled(const ns_connection *c, int more, uint64_t since);
// Where the record's output ends: the bytes written since it was made and those queued (out and
// held). Bytes queued up to a position p have left once written reaches p; a p beyond the end
// names bytes that were dropped with the connection.
uint64_t ns_output_end(const ns_connection *c);
const char *ns_ip(ns_connection *c);  // dotted peer address in ns_temp_buf, or NULL
uint32_t ns_port(ns_connection *c);   // TCP: the listening port, else 0

// ---- helpers -------------------------------------------------------------------------------

uint64_t ns_clock(void);  // monotonic ms (CLOCK_MONOTONIC_RAW)
uint64_t ns_clock_us(void);
void ns_log(ns_connection *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ns_vlog(ns_connection *c, const char *format, va_list ap);
// Formats one log line of any network layer into line: "[%09u] " with id and the kind tag of
// record (" TCP | ", "UNIX | ", …; none without a record), or "[---------] " when id is 0,
// followed by the formatted text. Every layer's log lines share this prefix.
void ns_format_log_line(char *line, size_t size, uint32_t id, const ns_connection *record, const char *format,
                        va_list ap);
uint32_t ns_ntohl(uint32_t v);
uint16_t ns_ntohs(uint16_t v);
void ns_iptostr_ex(char *out, uint32_t ip);  // out: at least 16 bytes
const char *ns_iptostr(uint32_t ip);         // in ns_temp_buf
uint32_t ns_strtoip(const char *text);       // strict dotted quad or "localhost"; 0 otherwise
void ns_hexbuf(char *out, size_t out_size, const void *data, ptrdiff_t len, char sep);
const char *ns_hexstr(const void *data, ptrdiff_t len, char sep);  // in ns_temp_buf
void ns_printhex(const void *data, ptrdiff_t len);
uint32_t ns_rps(const char *format, ...) __attribute__((format(printf, 1, 2)));
