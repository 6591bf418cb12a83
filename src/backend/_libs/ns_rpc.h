// JSON-RPC 2.0 layer: peers on BNRY and WebSocket connections, message processing and the
// request queue, answers, forwarding and notifications, the method and event tables with the
// built-in "api" method, and the API log.
//
// Every transport connection that carries RPC has one peer record, ns_rpc, made and freed by the
// layer with its connection. A peer accepted on one of our listeners is a client: its requests
// are dispatched to the method table. A peer we dialled is a server: its answers complete our
// requests; requests it sends are reported to the owner (NS_RPC_EV_REQUEST) and, unless the owner
// answers them during that event, refused with 2455. The swap calls change the role.
//
// One JSON value per frame: an object is one message, an array is processed element by element
// (each element answered on its own), anything else is ignored. A message without
// "jsonrpc":"2.0" is dropped. Ids and methods are read as texts (the number 7 is the id "7") and
// written back as JSON strings, escaped.
//
// Requests of both directions wait in one queue per peer, newest first; an index beside it finds
// a pending request by its peer and id in constant time, however many are pending:
// - An incoming request is answered exactly once through its handle (ns_rpc_req) with one of the
//   ns_rpc_response_* builders, or forwarded with ns_rpc_request_back / ns_rpc_request_proxy. An
//   answer for a handle that is no longer queued (answered, or dropped with its peer) is dropped.
//   A handle answered after its handler returned is kept as an ns_rpc_handle (ns_rpc_keep) and
//   taken back with ns_rpc_take, which tells a dropped request from a new one at its address.
//   A second request that reuses the id of an incoming request still pending on the same peer is
//   refused with 2454. A request still queued after its dispatch is copied out of the shared parse
//   context, so the handle may be answered later; of one forwarded during its dispatch only the
//   id and the method are kept (its params are gone once it was sent on).
// - An outgoing request (ns_rpc_request, ns_rpc_send_request) gets its on_response exactly once:
//   with the peer's answer, with 2450 when it was never sent or its peer was lost, or with 2451
//   when it was not answered within the connection's timeout. An answer only ever completes one of
//   our own outgoing requests; it never touches an incoming one.
// - When a client-role peer disconnects, its incoming requests are dropped with it: nothing
//   answered later goes out on a later connection of the same peer.
// - A forwarded request whose requester is gone (answered, dropped) is completed without touching
//   the requester; its on_response sees back == NULL.
// - What a peer did not ask for (notifications, subscription messages) is bounded by how much of
//   it is still queued for the peer: a subscriber that does not keep up gets whole frames, then
//   the end (a WebSocket close frame, 1013), and is failed (NS_ERROR_OVERFLOW) and closed, a link
//   dials again; its client subscribes again. Answers are only paced (the core's output limit).
// - What a client has in flight is bounded with its unread answers: each incoming request counts
//   its size and 256 bytes from its arrival to its answer (also while relayed, and while the text
//   forwarded for it still waits in a link's output after it was answered) in its connection's
//   pending, which pauses the reading of the client with its queued output (ns.h). A relayed
//   request keeps no copy of its text once sent: the link's output holds the one copy.
//
// Single-threaded, on the event loop's thread. Texts handed to callbacks (answers,
// notifications, the tokens of a request during its dispatch) are valid only during the call.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "err.h"
#include "json.h"
#include "ns.h"
#include "ns_bnry.h"
#include "ns_http.h"

// ---- error codes ---------------------------------------------------------------------------

#define NS_RPC_ERROR_DISCONNECTED 2450       // a request of ours was never sent, or its peer was lost
#define NS_RPC_ERROR_TIMEOUT 2451            // a sent request of ours was not answered in time
#define NS_RPC_ERROR_SUBCRIPTION_EVENT 2452  // "subscribe"/"unsubscribe" named no registered event
#define NS_RPC_ERROR_SUBSCRIPTION_EVENT NS_RPC_ERROR_SUBCRIPTION_EVENT
#define NS_RPC_ERROR_PARSER 2453
#define NS_RPC_ERROR_REQUEST 2454  // an incoming request reused a pending id
#define NS_RPC_ERROR_METHOD 2455   // an incoming request named no registered method
#define NS_RPC_ERROR_PARAMS 2456   // raised by method handlers
#define NS_RPC_ERROR_INTERNAL 2457

// Registers 2450-2457 under their names (ns_rpc_init does it).
inline void ns_rpc_init_errors(void) {
    ERR_REG_NAME(NS_RPC_ERROR_DISCONNECTED);
    ERR_REG_NAME(NS_RPC_ERROR_TIMEOUT);
    ERR_REG_NAME(NS_RPC_ERROR_SUBCRIPTION_EVENT);
    ERR_REG_NAME(NS_RPC_ERROR_PARSER);
    ERR_REG_NAME(NS_RPC_ERROR_REQUEST);
    ERR_REG_NAME(NS_RPC_ERROR_METHOD);
    ERR_REG_NAME(NS_RPC_ERROR_PARAMS);
    ERR_REG_NAME(NS_RPC_ERROR_INTERNAL);
}

// ---- owner events --------------------------------------------------------------------------

enum : int {
    NS_RPC_EV_TICK = 1,           // none: maintenance pass of the transport connection
    NS_RPC_EV_CONNECTED = 2,      // none
    NS_RPC_EV_DISCONNECTED = 3,   // int *: the transport's code (0: none); before the clean-up
    NS_RPC_EV_ERROR = 4,          // int *: the code the transport reported
    NS_RPC_EV_REQUEST = 5,        // ns_rpc_req *: an incoming request was queued
    NS_RPC_EV_RESPONSE = 6,       // ns_rpc_resp *: an answer to one of our requests (or 2450/2451)
    NS_RPC_EV_NOTIFY = 7,         // ns_rpc_notif *: a notification arrived
    NS_RPC_EV_SEND_REQUEST = 8,   // ns_rpc_req *: before one of our requests is queued
    NS_RPC_EV_SEND_RESPONSE = 9,  // ns_rpc_resp *: before one of our answers is sent
    NS_RPC_EV_SEND_NOTIFY = 10,   // ns_rpc_notif *: before one of our notifications is sent
    NS_RPC_EV_CREATE = 11,        // none: the peer record was made
    NS_RPC_EV_DELETE = 12,        // none: the peer record is about to be freed
    NS_RPC_EV_SUBSCRIBE = 13,     // ns_rpc_subs *: a served subscription was (re)established
    NS_RPC_EV_UNSUBSCRIBE = 14,   // ns_rpc_subs *: the unsubscribe step of a served subscription
};

// ---- record bits ---------------------------------------------------------------------------

// ns_rpc.flags
#define NS_RPC_FLAG_CONNECTED 0x01
#define NS_RPC_FLAG_CLIENT 0x02  // accepted by us (or swapped): requests are dispatched
#define NS_RPC_FLAG_SERVER 0x04  // dialled by us (or swapped): answers complete our requests
#define NS_RPC_FLAG_WS 0x08
#define NS_RPC_FLAG_BNRY 0x10
#define NS_RPC_FLAG_TCP 0x20
#define NS_RPC_FLAG_UNIX 0x40
#define NS_RPC_FLAG_CLOSE 0x80  // ns_rpc_close asked; the next poll pass closes

// ns_rpc_req.flags
#define NS_RPC_REQ_INCOMING 0x01
#define NS_RPC_REQ_OUTGOING 0x02
#define NS_RPC_REQ_PARSED 0x04  // json and params are valid
#define NS_RPC_REQ_OWNS 0x08    // data and json belong to the request
#define NS_RPC_REQ_SENT 0x10
// NS_RPC_REQ_DISPATCH: may be dispatched to the method table (an owner may clear it during
// NS_RPC_EV_REQUEST and answer the request itself).
#define NS_RPC_REQ_DISPATCH 0x20
#define NS_RPC_REQ_QUEUED 0x40     // layer-private: linked into its peer's queue
#define NS_RPC_REQ_FORWARDED 0x80  // layer-private: incoming, relayed (ns_rpc_request_back)

// ns_rpc_resp.flags
#define NS_RPC_RESP_INCOMING 0x01  // an answer to one of our requests
#define NS_RPC_RESP_OUTGOING 0x02  // one of our answers
#define NS_RPC_RESP_PARSED 0x04    // json, error and result are valid
#define NS_RPC_RESP_MADE 0x08      // document and text made by the layer, freed after use
#define NS_RPC_RESP_OURS 0x10      // set on every one of our answers

// ns_rpc_notif.flags
#define NS_RPC_NOTIF_OURS 0x02
#define NS_RPC_NOTIF_PARSED 0x04
#define NS_RPC_NOTIF_MADE 0x08  // private parsed copy, freed after use

// ns_rpc_subs.flags
#define NS_RPC_SUBS_IN_UNSUBSCRIBE 0x01
#define NS_RPC_SUBS_REMOTE 0x02
#define NS_RPC_SUBS_CLOSING 0x04  // the message being delivered closes the subscription
#define NS_RPC_SUBS_CLOSED 0x08

// ---- records -------------------------------------------------------------------------------

struct ns_rpc;
struct ns_rpc_req;
struct ns_rpc_resp;
struct ns_rpc_notif;
struct ns_rpc_subs;

// Owner callback of a peer; its result is ignored.
typedef int (*ns_rpc_callback)(ns_rpc *rpc, int ev, void *data, void *cb_arg);
// Answer callback of an outgoing request, called exactly once. back is the incoming request on
// whose behalf it was sent, or NULL (none given, or that request is gone). The request and the
// answer's tokens are valid only during the call; the request is freed right after it.
typedef int (*ns_rpc_response_cb)(ns_rpc_req *req, ns_rpc_resp *resp, ns_rpc_req *back);

// One JSON-RPC peer. Made zeroed by the layer when its transport connection is made, freed when the
// network core frees the connection; a dialled peer survives reconnects (rid, connects and its
// remote subscriptions stay).
struct ns_rpc {
    void *conn;          // ns_http_connection * (WS flag) or ns_bnry_connection * (BNRY flag)
    ns_rpc_callback cb;  // owner callback, may be NULL
    void *cb_arg;
    uint32_t id;        // the network connection's id
    uint8_t flags;      // NS_RPC_FLAG_*
    uint32_t connects;  // connections counted so far
    uint32_t rid;       // last request id used on this peer; 0 before the first
    ns_rpc_req *queue;  // pending requests of both directions, newest first
    int32_t queue_count;
    uint32_t calls;                     // layer-private: what the peer's calls count (its connection's
                                        // pending; saturating)
    char *path;                         // unix peers: the socket path (a copy owned by the peer)
    char *host;                         // TCP peers: the address's host (a copy owned by the peer)
    uint16_t port;                      // TCP: local port of an accepted peer, remote port of a dialled one
    int32_t served_count;               // live subscriptions this peer holds on our events
    ns_rpc_subs *remote_subscriptions;  // our subscriptions to the peer's events, newest first
    // layer-private
    ns_rpc *prev, *next;           // the layer's list of peers, newest first
    uint8_t held;                  // output held back while a batch of received frames is processed
    struct ns_rpc_residues *left;  // links: forwarded texts still queued whose calls were answered
};

// Owner information a listen or dial call hands to the transport.
struct ns_rpc_payload {
    ns_rpc_callback cb;
    void *cb_arg;
    ns_http_callback http_cb;  // listener chained in front of an HTTP listener: its callback
    void *http_user;           // and user pointer
};

// One pending request, incoming or outgoing.
struct ns_rpc_req {
    ns_rpc *rpc;
    char *data;  // the request's text (incoming: the frame, after the copy the
                 // copy's text; outgoing: a private copy of the text sent)
    int32_t len;
    json_token *json;                // root of the parsed text (outgoing: after ns_rpc_parse_outgoing_request)
    char *id;                        // the id as text (outgoing: owned)
    char *method;                    // the method name (outgoing: owned)
    json_token *params;              // "params"; NULL when missing or null
    uint64_t queued_at;              // ns_clock when queued
    uint64_t uid;                    // incoming: process-wide serial number from 1
    ns_rpc_response_cb on_response;  // outgoing
    ns_rpc_req *back;                // outgoing: the incoming request it was sent for
    uint8_t flags;                   // NS_RPC_REQ_*
    json_token *back_json;           // incoming being relayed: root of the answer relayed as ours
    const char *log_request;         // outgoing: API-log field lists (borrowed), NULL: no line
    const char *log_response;
    ns_rpc_req *next, *prev;
    // layer-private
    uint64_t back_uid;                // outgoing: uid of back when it was given
    ns_rpc_req *id_newer, *id_older;  // outgoing requests of the peer that share the id, newest first
    size_t weight;                    // incoming: what it counts for its peer while pending
    uint32_t fwd_id;                  // incoming: connection id of the link a text was sent on for it
    uint64_t fwd_end;                 // ... and where in that link's output the text ends
};

// An answer as handed to callbacks; valid only during the call.
struct ns_rpc_resp {
    ns_rpc *rpc;
    ns_rpc_req *req;   // the matched request
    json_token *json;  // root of the answer's document, may be NULL
    const char *text;
    int32_t len;
    const char *method;  // the request's method
    json_token *error;   // may be NULL
    json_token *result;  // may be NULL
    uint64_t time;       // ns_clock when built
    uint8_t flags;       // NS_RPC_RESP_*
};

// A notification as handed to callbacks; valid only during the call.
struct ns_rpc_notif {
    ns_rpc *rpc;
    json_token *json;
    const char *text;
    int32_t len;
    const char *method;
    json_token *params;
    uint8_t flags;  // NS_RPC_NOTIF_*
};

// One subscription, served (held by a subscriber on our events) or remote (ours on a peer's).
struct ns_rpc_subs {
    ns_rpc *rpc;  // the subscriber (served) or the publisher (remote)
    char *event;
    char *id;             // may be NULL
    json_token *options;  // set only while a "subscribe"/"unsubscribe" runs its hooks
    char *key;            // "%u:%s:%s": connection id, event, id ("(null)" without)
    json_token *data;     // remote: "data" of the message being delivered
    json_token *error;    // remote: "error" of the message, of a failed subscribe, or 2450
    void (*cb)(ns_rpc_subs *subs, void *cb_arg);
    void *cb_arg;
    uint8_t flags;         // NS_RPC_SUBS_*
    const char *log_list;  // remote: API-log field list of incoming messages (borrowed)
    ns_rpc_subs *prev, *next;
};

typedef int (*ns_rpc_handler)(ns_rpc_req *req);          // result ignored
typedef int (*ns_rpc_response_hook)(ns_rpc_resp *resp);  // result ignored
typedef void (*ns_rpc_subs_hook)(ns_rpc_subs *subs);

// One entry of the method table.
struct ns_rpc_method {
    const char *name;  // the caller's text, kept (must live as long as the process)
    char *NAME;        // upper-case copy, owned
    ns_rpc_handler handler;
    ns_rpc_response_hook response_hook;
    char **params;  // API-log fields of a request, owned
    int32_t params_count;
    char **results;  // API-log fields of an answer, owned
    int32_t results_count;
};

// One entry of the event table.
struct ns_rpc_event {
    const char *name;  // borrowed
    char *NAME;        // owned
    ns_rpc_subs_hook on_subscribe;
    ns_rpc_subs_hook on_unsubscribe;
    char **data;  // API-log fields of a subscription message, owned
    int32_t data_count;
};

// ---- tunables, hooks, state ----------------------------------------------------------------

extern uint8_t ns_rpc_param_log_api_connection_id;  // 1: API lines begin with "[%09u] "
extern uint8_t ns_rpc_param_log_app_connection_id;  // 1: application lines too

extern void (*ns_rpc_on_log)(const char *line);                   // RPC trace lines
extern void (*ns_rpc_on_log_api)(ns_rpc *rpc, const char *line);  // API log lines
extern void (*ns_rpc_on_log_app)(ns_rpc *rpc, const char *line);  // lines of ns_rpc_log_app
extern void (*ns_rpc_on_api_request)(ns_rpc_req *req);            // before a registered method's handler
extern void (*ns_rpc_on_api_response)(ns_rpc_resp *resp);         // each of our answers to a registered method
// Every text the layer sends on a peer, just before it goes to the transport (also on a peer that
// has none: a record the caller made itself, as tests do).
extern void (*ns_rpc_on_send)(ns_rpc *rpc, const char *text, size_t len);

extern uint64_t ns_rpc_stat_subscriptions_count;  // live served subscriptions, every peer
extern ns_rpc_subs *ns_rpc_subscriptions;         // served subscriptions, newest first

// Seams for the subscription code (each unset by default, skipped while unset):
// - subs_on_disconnect: a connected peer was lost, after NS_RPC_EV_DISCONNECTED and the 2450
//   failures of its requests (close its remote subscriptions, end the ones it held on our events);
// - subs_on_delete: the peer is about to be freed (release what still names it);
// - subs_on_poll: start of the layer's poll pass (free closed served subscriptions);
// - subs_on_peer_poll: each peer, after its request timeouts (free closed remote subscriptions);
// - subs_on_notify: a "subscription" notification on a peer that holds remote subscriptions;
// - subs_on_subscribe / subs_on_unsubscribe: bodies of the built-in "subscribe" and
//   "unsubscribe" (events: the comma-separated event list); unset, those methods answer 2452;
// - subs_on_free: in ns_rpc_free, after the queues were cleared and before the transports go.
extern void (*ns_rpc_subs_on_disconnect)(ns_rpc *rpc);
extern void (*ns_rpc_subs_on_delete)(ns_rpc *rpc);
extern void (*ns_rpc_subs_on_poll)(void);
extern void (*ns_rpc_subs_on_peer_poll)(ns_rpc *rpc);
extern void (*ns_rpc_subs_on_notify)(ns_rpc *rpc, ns_rpc_notif *notif);
extern void (*ns_rpc_subs_on_subscribe)(ns_rpc_req *req, const char *events);
extern void (*ns_rpc_subs_on_unsubscribe)(ns_rpc_req *req, const char *events);
extern void (*ns_rpc_subs_on_free)(void);

// ---- start and end -------------------------------------------------------------------------

// Once per process (again after ns_rpc_free): registers 2450-2457, makes the scratch, starts the
// BNRY and HTTP layers and registers the layer's poll handler.
void ns_rpc_init(void);
// Fails every outgoing request with 2450 and drops every incoming one (dialled peers first), then
// frees the transports (every peer gets its delete event), the scratch and the tables. Before
// ns_rpc_init (a start that stopped early) it frees only the method and event tables.
void ns_rpc_free(void);

// ---- transports ----------------------------------------------------------------------------

// Dials; the peer is returned at once, before it is connected, and redials by itself. timeout
// (ms) is the connect and reconnect interval and the request timeout of the peer. NULL when the
// transport could not make the connection.
ns_rpc *ns_rpc_ws_connect(const char *url, uint8_t verify, uint32_t timeout, ns_rpc_callback cb, void *cb_arg);
ns_rpc *ns_rpc_bnry_unix_connect(const char *path, uint32_t timeout, ns_rpc_callback cb, void *cb_arg);
ns_rpc *ns_rpc_bnry_tcp_connect(const char *host, uint16_t port, uint8_t ssl, uint8_t verify, uint32_t timeout,
                                ns_rpc_callback cb, void *cb_arg);
// Listeners; the listener record, or NULL. ns_rpc_ws_listen slots itself in front of an HTTP
// listener already open on the port (plain HTTP keeps going to that listener's callback), else
// opens its own (plain HTTP requests on it are answered 400).
ns_connection *ns_rpc_ws_listen(uint16_t port, uint8_t ssl, ns_rpc_callback cb, void *cb_arg);
ns_connection *ns_rpc_bnry_unix_listen(const char *path, ns_rpc_callback cb, void *cb_arg);
ns_connection *ns_rpc_bnry_tcp_listen(uint16_t port, uint8_t ssl, ns_rpc_callback cb, void *cb_arg);

void ns_rpc_close(ns_rpc *rpc);         // closes at the layer's next poll pass
void ns_rpc_close_softly(ns_rpc *rpc);  // closes after the pending output
void ns_rpc_disconnect(ns_rpc *rpc);    // drops the socket; a dialled peer dials again
// Fail the pending outgoing requests with 2450, drop the incoming ones, and change the role.
// client_to_server also sets the connection's timeout to timeout ms when it is 0. A client-role
// peer's connection is read only while its answers stay within the network core's output limit;
// a server-role one is always read (what it reads drains our own requests).
void ns_rpc_swap_server_to_client(ns_rpc *rpc);
void ns_rpc_swap_client_to_server(ns_rpc *rpc, uint32_t timeout);

ns_connection *ns_rpc_get_nc(const ns_rpc *rpc);  // NULL for NULL
ns_rpc *ns_rpc_get_connection(uint32_t id);       // the peer of that connection id, or NULL
const char *ns_rpc_get_remote_ip(ns_rpc *rpc);    // TCP peers: dotted address (static buffer)
// Accepted WebSocket peers only: a cookie of the upgrade request (URL-decoded), or a header.
std::optional<std::string> ns_rpc_get_cookie(ns_rpc *rpc, const char *name);
const char *ns_rpc_get_header(ns_rpc *rpc, const char *name);
// The peers, newest first (walk with ->next).
ns_rpc *ns_rpc_peers(void);

// RPC trace line to ns_rpc_on_log ("[%09u] " + transport tag, or "[---------] ").
void ns_rpc_log(const ns_rpc *rpc, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- message processing and requests -------------------------------------------------------

// Processes one received frame (one JSON value) as if it arrived on rpc: the transports' message
// hook. text must be writable with text[len] addressable. Returns len, or -1 when the text is
// not valid JSON or rpc is NULL.
int ns_rpc_process(ns_rpc *rpc, char *text, int32_t len);

// Sends a request text built by the caller (len <= 0: NUL-terminated). Its "id" and "method"
// must be strings, found by a scan of the first 256 bytes ("name":"value", no blank after the
// colon). 0 when the request was queued (on_response follows exactly once), -1 when it was
// dropped (no peer or text, no id or method found, the layer is not running); on_response is
// then not called.
int ns_rpc_send_request(ns_rpc *rpc, const char *text, ptrdiff_t len, ns_rpc_response_cb on_response, ns_rpc_req *back);
// Builds and sends {"jsonrpc":"2.0","id":"<rid>","method":...,"params":<raw params>}; params
// NULL or empty leaves "params" out (params_len <= 0: NUL-terminated). 0 or -1 as above.
int ns_rpc_request(ns_rpc *rpc, const char *method, const char *params, ptrdiff_t params_len,
                   ns_rpc_response_cb on_response, ns_rpc_req *back);
// Advances the peer's request id and returns it in the JSON writer's number buffer.
const char *ns_rpc_rid(ns_rpc *rpc);
// Parses an outgoing request's own text (json, params, the parsed flag); once. A relayed request
// (ns_rpc_request_back, ns_rpc_request_proxy) has no text left to parse once it was sent.
void ns_rpc_parse_outgoing_request(ns_rpc_req *req);
// Fails every outgoing request of the peer with 2450; with drop_incoming also frees every
// incoming one.
void ns_rpc_clear_queue(ns_rpc *rpc, uint8_t drop_incoming);
// 1 while the incoming request handle is still queued (not answered, not dropped).
int ns_rpc_req_alive(const ns_rpc_req *req);

// A handle kept past its handler's return. The address of a dropped request soon belongs to
// another request (of another peer), so a bare pointer kept for later may name that one: a kept
// handle carries the request's generation, its uid. ns_rpc_keep makes it; ns_rpc_take gives the
// request back only while that same request is pending, else NULL, which every builder, forward
// and ns_rpc_req_alive take for a request that is no longer queued (the answer is dropped).
struct ns_rpc_handle {
    ns_rpc_req *req;
    uint64_t uid;
};
ns_rpc_handle ns_rpc_keep(ns_rpc_req *req);
ns_rpc_req *ns_rpc_take(ns_rpc_handle handle);

// ---- answers -------------------------------------------------------------------------------
// Each takes the pending incoming request, writes {"jsonrpc":"2.0","id":"<id>", result or error}
// and sends it with ns_rpc_send_response. A request that is no longer queued is ignored.

void ns_rpc_response_true(ns_rpc_req *req);
void ns_rpc_response_false(ns_rpc_req *req);
void ns_rpc_response_null(ns_rpc_req *req);
void ns_rpc_response_bool(ns_rpc_req *req, uint8_t value);
void ns_rpc_response_int(ns_rpc_req *req, int64_t value);
void ns_rpc_response_dbl(ns_rpc_req *req, double value);
void ns_rpc_response_str(ns_rpc_req *req, const char *text, int64_t len);  // len <= 0: NUL-term.
void ns_rpc_response_base64(ns_rpc_req *req, const void *data, int64_t len);
// Raw JSON written verbatim; NULL or empty text writes null.
void ns_rpc_response_raw_result(ns_rpc_req *req, const char *text, int64_t len);
void ns_rpc_response_raw_error(ns_rpc_req *req, const char *text, int64_t len);
void ns_rpc_response_err(ns_rpc_req *req, int code);  // {"code","message": registered name}
void ns_rpc_response_err_params(ns_rpc_req *req);     // 2456
void ns_rpc_response_err_method(ns_rpc_req *req);     // 2455
void ns_rpc_response(ns_rpc_req *req, int code);      // 0: true, else as ns_rpc_response_err
// message NULL: the registered name of code; data NULL: no "data"; raw: data written verbatim,
// else as an escaped string.
void ns_rpc_response_error(ns_rpc_req *req, int code, const char *message, const char *data, uint8_t raw);
void ns_rpc_response_back_result(ns_rpc_req *req, const json_token *result);  // serialised compactly
void ns_rpc_response_back_error(ns_rpc_req *req, const json_token *error);
void ns_rpc_response_back(ns_rpc_req *req, const ns_rpc_resp *resp);  // its error, else its result

// Sends an answer text for the pending request (len <= 0: NUL-terminated): the send event, the
// API post-processing, the trace, one frame, then the request is removed and freed. Nothing
// when the request is no longer queued.
void ns_rpc_send_response(ns_rpc_req *req, const char *text, ptrdiff_t len);

// Forwarding: sends the request to rpc and answers back with whatever rpc answers (or the local
// 2450/2451), under back's own id. Without a peer back is answered 2450 at once; a back that is
// no longer queued (NULL from ns_rpc_take) sends nothing.
void ns_rpc_request_back(ns_rpc *rpc, const char *method, const char *params, ptrdiff_t params_len, ns_rpc_req *back);
// The same with req's own "params" (serialised compactly) under method (NULL: req's method), and
// the one-shot API-log lists "params" and "result,error".
void ns_rpc_request_proxy(ns_rpc *rpc, const char *method, ns_rpc_req *req);

// Notifications: a text built by the caller ("method" found by the scan), or one built here.
// 0 when sent, -1 when nothing was sent. They go to the peer unasked: one whose backlog of them
// passed the network core's bound (ns_admit_unasked; answers do not count) gets no more, the
// rest of the frame under way, a WebSocket close frame, and is failed with NS_ERROR_OVERFLOW.
int ns_rpc_send_notify(ns_rpc *rpc, const char *text, ptrdiff_t len);
int ns_rpc_notify_raw(ns_rpc *rpc, const char *method, const char *params, ptrdiff_t params_len);

// ---- method and event tables, API log ------------------------------------------------------

// Registers a method (the first registration registers "api" before it). params and results are
// comma-separated API-log field lists, or NULL. Tables only grow; the first match wins. A field
// with "$" logs its value's whole text, an object or array in its compact serialisation: the
// in-place reader has cut the text as read (NULs behind its strings), so it is written anew;
// "#" gives the byte count of the text as read.
void ns_rpc_api_request(const char *name, ns_rpc_handler handler, ns_rpc_response_hook response_hook,
                        const char *params, const char *results);
// Registers an event (the first one also registers "subscribe" and "unsubscribe").
void ns_rpc_api_subscription(const char *name, ns_rpc_subs_hook on_subscribe, ns_rpc_subs_hook on_unsubscribe,
                             const char *data);
const ns_rpc_method *ns_rpc_get_method(const char *name);  // first match, or NULL
const ns_rpc_event *ns_rpc_get_event(const char *name);
const ns_rpc_method *ns_rpc_methods(int32_t *count);
const ns_rpc_event *ns_rpc_events(int32_t *count);
const char *ns_rpc_events_list(void);  // comma-separated event names in registration order ("")

void ns_rpc_process_api_request(ns_rpc_req *req);     // dispatch of one incoming request
void ns_rpc_process_api_response(ns_rpc_resp *resp);  // post-processing of one of our answers

// One-shot API-log field lists: taken by the next ns_rpc_send_request / ns_rpc_request (and the
// message list by the next remote subscription). NULL is taken as an empty list.
void ns_rpc_api_log_next_request(const char *request_list, const char *answer_list);
void ns_rpc_api_log_next_subscription(const char *request_list, const char *answer_list, const char *message_list);
// Takes (and clears) the pending message list; NULL when none was set.
const char *ns_rpc_api_log_take_subscription_list(void);
// The lines of our own traffic, written when ns_rpc_on_log_api is set and list is not NULL.
void ns_rpc_api_log_outgoing_request(ns_rpc_req *req, const char *list);
void ns_rpc_api_log_incoming_response(ns_rpc_resp *resp, const char *list);
void ns_rpc_api_log_incoming_subscription(ns_rpc_notif *notif, const char *event, const char *list);

// Lines of 256 bytes at most, with the "[%09u] " / "[---------] " prefix when the tunable is set.
void ns_rpc_log_api(ns_rpc *rpc, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ns_rpc_log_app(ns_rpc *rpc, const char *format, ...) __attribute__((format(printf, 2, 3)));
