// BNRY framing: the length-prefixed binary frames that the services exchange over unix sockets
// (and TCP, with or without TLS). One frame is
//
//     "BNRY"  word W (u32, big-endian)  [W payload bytes]
//
//     W = 0                 ping (8 bytes)
//     W = 1 … 0x7FFFFFFF    data frame: W payload bytes follow
//     W bit 31 set          service command: number (W >> 24) & 0x0F, data W & 0x00FFFFFF
//                           (bits 28-30 ignored when read, written as 0)
//
// Service command 0 asks the other side to ping every <data> ms; commands 1-15 are logged and
// skipped. The dialling side announces its connection timeout / 3 on every (re)connect; the
// accepted side pings at that interval from the maintenance pass and answers every ping at once.
//
// The layer rides on the network core: on NS_EV_CREATED it attaches an ns_bnry_connection to the
// record (the record's user pointer becomes the BNRY record, its parser the frame reader, its
// layer 1) and reports to one user callback per connection, cb(bnry, event, arg, user).
//
// A data frame whose word is above the connection's max_size fails that connection with
// NS_ERROR_OVERFLOW (2300) as soon as its header arrives; wrong magic fails it with
// NS_ERROR_PARSER (2301). A partial frame left when the connection fails (the peer closed in the
// middle of a frame, inactivity) is reported as an extra NS_BNRY_EV_ERROR with NS_ERROR_PARSER.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ns.h"

#define NS_BNRY_HEADER_SIZE 8
#define NS_BNRY_COMMAND_BIT 0x80000000u  // W: service command
#define NS_BNRY_MAX_PAYLOAD 0x7FFFFFFFu  // largest word of a data frame
#define NS_BNRY_COMMAND_DATA_MASK 0x00FFFFFFu
#define NS_BNRY_CMD_PING_INTERVAL 0u

// Events handed to the user callback.
enum : int {
    NS_BNRY_EV_DATA = 1,          // ns_bnry_data *: a whole data frame (no on_data handler set)
    NS_BNRY_EV_POLL = 2,          // none: every maintenance pass, after the ping check
    NS_BNRY_EV_CONNECTED = 3,     // none: established (dialling side: after its interval command)
    NS_BNRY_EV_DISCONNECTED = 4,  // int *: the network core's code of the close
    NS_BNRY_EV_ERROR = 5,         // int *: the code the network core reports
    NS_BNRY_EV_CREATED = 6,       // none: the record was made
    NS_BNRY_EV_DELETED = 7,       // none: the record is about to be freed; its last event
    NS_BNRY_EV_READABLE = 8,      // none: the socket became readable
};

// ---- frame header peek ---------------------------------------------------------------------

// Kinds of frame, from the word W.
#define NS_BNRY_FRAME_PING 0     // W = 0
#define NS_BNRY_FRAME_DATA 1     // W = 1 … 0x7FFFFFFF: W payload bytes follow
#define NS_BNRY_FRAME_COMMAND 2  // W bit 31 set

// Results of ns_bnry_peek_frame.
#define NS_BNRY_PEEK_OK 0          // a whole frame is in the bytes
#define NS_BNRY_PEEK_SHORT 1       // the frame goes on past the bytes: size bytes are needed
#define NS_BNRY_PEEK_BAD_MAGIC -1  // the bytes do not begin with "BNRY" (also a short prefix)
#define NS_BNRY_PEEK_OVERSIZE -2   // a data frame whose word is above the limit

// Header of the frame at the start of some bytes.
struct ns_bnry_frame {
    uint32_t word;     // W
    unsigned kind;     // NS_BNRY_FRAME_*
    unsigned command;  // command number ((W >> 24) & 0x0F), for a service command
    uint32_t value;    // command data (W & 0x00FFFFFF), or the payload length of a data frame
    size_t size;       // bytes of the whole frame (8 while the header itself is incomplete)
};

// Reads the header of the frame at the start of data (len bytes) without consuming anything:
// bytes in, header fields, needed length or error out. limit: the largest data word accepted
// (0: any). Reads only the header's bytes. Fills *frame as far as the bytes go.
int ns_bnry_peek_frame(const void *data, size_t len, uint32_t limit, ns_bnry_frame *frame);

struct ns_bnry_connection;

// User callback; its result is ignored.
typedef int (*ns_bnry_callback)(ns_bnry_connection *bnry, int ev, void *arg, void *user);
// Raw frame handler used instead of NS_BNRY_EV_DATA: > 0 the frame is consumed, 0 it stays
// buffered and is offered again after the next read, < 0 fails the connection (with the code the
// handler stored in bnry->ns->parse_error, else NS_ERROR_PARSER).
typedef int (*ns_bnry_data_handler)(ns_bnry_connection *bnry, char *data, uint32_t len);

// Argument of NS_BNRY_EV_DATA. data points into the connection's input buffer and is valid only
// during the call. A callback that sets len to 0 keeps the frame buffered; it is offered again
// after the next read.
struct ns_bnry_data {
    char *data;
    uint32_t len;
};

// One connection in BNRY framing. Created zeroed on NS_EV_CREATED, freed on NS_EV_DELETED.
struct ns_bnry_connection {
    ns_connection *ns;  // the connection it rides on (owned by the network core)
    ns_bnry_callback cb;
    void *user;              // handed back to cb
    uint32_t owner;          // free for the upper layer (the RPC layer stores 2)
    uint32_t ping_interval;  // ms at which this side pings; 0 = none; set by command 0
    // Largest accepted payload (ns_bnry_param_max_size at creation); 0 = no limit of this layer.
    uint32_t max_size;
    // The error the connection fails with once what is queued for it has gone (it was closed for
    // its backlog); meanwhile nothing more is sent or read. 0: none.
    uint16_t fault;
    uint64_t last_ping;            // ns_clock when this side last sent a ping
    ns_bnry_data_handler on_data;  // optional, replaces NS_BNRY_EV_DATA
};

// ---- tunables, hooks, state ----------------------------------------------------------------

// Largest payload a new connection accepts (16 MiB). The connection's input limit follows it: a
// frame within max_size is buffered whole even where ns_param_in_limit is smaller.
extern uint32_t ns_bnry_param_max_size;
extern uint32_t ns_bnry_stat_active_connections;  // live records
extern void (*ns_bnry_on_log)(const char *line);  // one log line; nothing is built while unset

// ---- calls ---------------------------------------------------------------------------------

void ns_bnry_init(void);  // once; starts the network core (later calls do nothing)
void ns_bnry_free(void);  // after ns_bnry_init: frees the network core, then the listener pairs

// Listeners: their accepted connections are attached and report to cb. NULL when the network
// core cannot make the record; a socket failure is the listener's pending error.
ns_connection *ns_bnry_unix_listen(const char *path, ns_bnry_callback cb, void *user);
ns_connection *ns_bnry_tcp_listen(uint16_t port, uint8_t tls, ns_bnry_callback cb, void *user);

// Clients: the record is made (NS_BNRY_EV_CREATED reaches cb before the call returns) and the
// connect started. timeout (ms; 0 becomes 1000) is the connect limit, the reconnect interval and
// the inactivity limit; timeout / 3 is announced as the ping interval (at most 0xFFFFFF).
// NULL when no record could be made.
ns_bnry_connection *ns_bnry_unix_connect(const char *path, uint32_t timeout, uint8_t reconnect, ns_bnry_callback cb,
                                         void *user);
ns_bnry_connection *ns_bnry_tcp_connect(const char *host, uint16_t port, uint8_t tls, uint8_t verify, uint32_t timeout,
                                        uint8_t reconnect, ns_bnry_callback cb, void *user);

// Turns an existing connection into BNRY and parses the input it already holds (a failure there
// is logged "parser error" and becomes the pending error). NULL for an absent, closed or
// listening connection, one that another layer (HTTP, WebSocket) owns, or when the record cannot
// be made.
ns_bnry_connection *ns_bnry_switch_to_bnry(ns_connection *c, ns_bnry_callback cb, void *user);

// Writers. len <= 0: data is a NUL-terminated text. send queues one data frame and flushes it,
// push only queues it. Both return 0 when the frame was queued, -1 when nothing was: absent
// record or data, an empty payload (a zero word is the ping; the attempt is logged as an error),
// a payload above NS_BNRY_MAX_PAYLOAD, a closed connection, or no memory.
int ns_bnry_send(ns_bnry_connection *bnry, const void *data, ptrdiff_t len);
int ns_bnry_push(ns_bnry_connection *bnry, const void *data, ptrdiff_t len);
// A data frame the peer did not ask for (a notification), under the network core's bound on such
// output. ns_bnry_admit_unasked, before it is queued, tells whether it may be (as
// ns_admit_unasked; -1 also without a connection): when this push found the backlog past the
// bound, the peer gets the rest of the frame under way, and the connection fails with
// NS_ERROR_OVERFLOW once it has gone (or once it took nothing of it for its timeout); nothing
// else is sent or read on it meanwhile. ns_bnry_send_unasked queues the frame counted as unasked
// and, with flush, writes it; 0 when queued, -1 otherwise.
int ns_bnry_admit_unasked(ns_bnry_connection *bnry, size_t *owed);
int ns_bnry_send_unasked(ns_bnry_connection *bnry, const void *data, ptrdiff_t len, bool flush);
// The 8-byte header of a data frame of len bytes (1 … NS_BNRY_MAX_PAYLOAD), its payload to follow
// with ns_bnry_push_data. 0, or -1 when nothing was queued.
int ns_bnry_push_header(ns_bnry_connection *bnry, size_t len);
// Queues payload bytes without a header; an empty piece queues nothing and succeeds. 0 or -1.
int ns_bnry_push_data(ns_bnry_connection *bnry, const void *data, ptrdiff_t len);
void ns_bnry_flush(ns_bnry_connection *bnry);
// Sends one ping now and sets last_ping.
void ns_bnry_ping(ns_bnry_connection *bnry);

void ns_bnry_disconnect(ns_bnry_connection *bnry);  // drops the socket (a reconnecting client dials again)
void ns_bnry_close(ns_bnry_connection *bnry);       // closes the connection
