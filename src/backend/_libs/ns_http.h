// HTTP layer: turns a stream connection of the network core into an HTTP/1.1 connection.
//
// Connections accepted by an HTTP listener are servers: they parse requests with http-parser and
// answer them with the ns_http_respond* calls. Connections the layer opens itself are clients
// (HTTP requests, WebSocket clients). One ns_http_connection per connection reports to exactly
// one user callback, cb(connection, event, argument, user), with the NS_HTTP_EV_* events.
//
// Attaching: the layer's adapter is the network core callback and parser of each of its records.
// A listen or connect call hands {cb, user} to the record the core creates inside the call
// through a cb_payload (ns.h); on NS_EV_CREATED the adapter replaces the record's user pointer
// with the new ns_http_connection.
//
// Texts of a parsed request (header names and values, host, the fields of uri) point into a copy
// of the header block that the request owns: they stay valid for the request's whole life, also
// when the core moves or reuses its input buffer, and need no copy at a WebSocket upgrade.
//
// Split between this module (ns_http.cpp) and the WebSocket module (ns_http_ws.h/.cpp):
// - ns_http owns the records below (ws_state included), the events, the adapter, request and
//   response parsing, the respond calls, header lists, cookies, URL coding and the output queue.
// - ns_http_ws owns the WebSocket functions (ns_http_ws_connect, ns_http_ws_send*, close, tunnel),
//   the hooks ns_http_ws_on_log, ns_http_ws_on_inc_frame and ns_http_ws_on_out_frame, and fills
//   the operation table ns_http_ws_layer (below) from a static initialiser of ns_http_ws.cpp, so
//   that this module calls into it without a link-time dependency. With the table unset an
//   upgrade request is answered "400 Bad Request" and the connection stays plain HTTP.
// - ns_http calls the table: on a server upgrade request (NS_HTTP_STATE_UPGRADE), as the parser
//   of a connection whose websocket flag is set, on a client response that upgrades, when a client
//   connection with ws state is established, at every maintenance pass of a connection with ws
//   state, on the disconnect of a WebSocket connection, and to free the ws state on delete.
// - Static file serving (ns_http_respond, ns_http_respond_file, ns_http_file, the gzip and memory
//   caches) is a separate module; this one only keeps the tunables and the request copies
//   (root_dir, index_dir, index_file, server_name, cache_time, time_shift) that it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <http_parser.h>

#include "err.h"
#include "kv.h"
#include "ns.h"
#include "uri.h"

// ---- error codes ---------------------------------------------------------------------------

#define NS_HTTP_ERROR_URI 2400        // a URL given to a client call cannot be parsed
#define NS_HTTP_ERROR_RESPONSE 2401   // a message cannot be parsed, or a response has no request
#define NS_HTTP_ERROR_SAVE_FILE 2402  // a download file cannot be opened

// Registers 2400-2402 (ns_http_init does it).
inline void ns_http_init_errors(void) {
    ERR_REG_NAME(NS_HTTP_ERROR_URI);
    ERR_REG_NAME(NS_HTTP_ERROR_RESPONSE);
    ERR_REG_NAME(NS_HTTP_ERROR_SAVE_FILE);
}

// ---- events handed to the user callback ----------------------------------------------------

enum : int {
    NS_HTTP_EV_CREATED = 1,           // none: record created (accepted or opened)
    NS_HTTP_EV_DELETED = 2,           // none: record about to be freed
    NS_HTTP_EV_POLL = 4,              // none: maintenance pass, not a WebSocket
    NS_HTTP_EV_CONNECTED = 5,         // none: connection established
    NS_HTTP_EV_DISCONNECTED = 6,      // int *: the error code of the close
    NS_HTTP_EV_REQUEST = 7,           // http_request *: a server request is complete
    NS_HTTP_EV_RESPONSE = 8,          // http_response *: a client response is complete or failed
    NS_HTTP_EV_ERROR = 9,             // int *: error on a connection that is not a WebSocket
    NS_HTTP_EV_WS_CREATED = 10,       // http_request * (NULL on a client before its handshake)
    NS_HTTP_EV_WS_DELETED = 11,       // none
    NS_HTTP_EV_WS_CONNECTED = 12,     // none: handshake done
    NS_HTTP_EV_WS_DISCONNECTED = 13,  // int *: the error code of the close
    NS_HTTP_EV_WS_MESSAGE = 14,       // ws_state *: message received, no message handler set
    NS_HTTP_EV_WS_ERROR = 15,         // int *: error on a WebSocket connection
    NS_HTTP_EV_WS_POLL = 16,          // none: maintenance pass, WebSocket
};

// ---- record bits ---------------------------------------------------------------------------

// ns_http_connection.flags
#define NS_HTTP_FLAG_CLOSE 0x01       // close at the next maintenance pass; input is discarded
#define NS_HTTP_FLAG_WEBSOCKET 0x02   // upgraded: carries WebSocket frames
#define NS_HTTP_FLAG_AWAITING 0x04    // a client request was sent, its response is awaited
#define NS_HTTP_FLAG_DELIVERING 0x08  // the client response is being delivered
#define NS_HTTP_FLAG_ATTACHABLE 0x10  // the RPC layer may take the connection over
#define NS_HTTP_FLAG_KEEP 0x20        // client connection kept open for reuse
#define NS_HTTP_FLAG_CLOSE_SENT 0x40  // close once the output queue is sent; input is discarded

// Low four bits of http_request.state / http_response.state.
#define NS_HTTP_STATE_HEADER 0    // waiting for the end of the header block
#define NS_HTTP_STATE_PARSING 1   // header parsed, body being read
#define NS_HTTP_STATE_MESSAGE 2   // message complete (inside the parser run)
#define NS_HTTP_STATE_COMPLETE 4  // ready to answer / deliver, or failed with error
#define NS_HTTP_STATE_UPGRADE 5   // upgrade asked for
#define NS_HTTP_STATE_ANSWERED 6  // answered
#define NS_HTTP_STATE_MASK 0x0F
#define NS_HTTP_STATE_KEEPALIVE 0x10  // keep-alive as http-parser judges it
#define NS_HTTP_STATE_DOWNLOAD 0x20   // download started (client)

// http-parser method numbers used by the layer.
#define NS_HTTP_METHOD_DELETE 0
#define NS_HTTP_METHOD_GET 1
#define NS_HTTP_METHOD_HEAD 2
#define NS_HTTP_METHOD_POST 3
#define NS_HTTP_METHOD_PUT 4
#define NS_HTTP_METHOD_PATCH 28

// ---- records -------------------------------------------------------------------------------

struct ns_http_connection;
struct http_request;
struct http_response;

typedef int (*ns_http_callback)(ns_http_connection *c, int ev, void *arg, void *user);

// One element of a connection's output queue: a memory chunk (fd -1) holds bytes in buffer; a
// file chunk streams [pos, end) of a descriptor it owns and closes.
struct http_chunk {
    uint32_t index;    // position in the queue
    ns_buffer buffer;  // bytes to send (data .. len), sent up to pos
    int fd;            // -1 for a memory chunk
    uint64_t pos;      // next file offset to read
    uint64_t end;      // file offset to stop at
    http_chunk *next;
    uint8_t no_sendfile;  // the descriptor cannot be sent with sendfile: read into buffer
};

// Parse state a request or response keeps while it is read (layer-private).
struct http_span {
    uint32_t name, name_len;
    uint32_t value, value_len;
    uint8_t has_value;
};
#define NS_HTTP_INLINE_SPANS 12
struct http_msg_state {
    char *head;  // owned copy of the header block, NUL-terminated; the texts point into it
    uint32_t head_len;
    http_span *spans;  // header spans while the block is parsed (the layer's shared ones, or owned)
    uint32_t spans_len, spans_cap;
    uint32_t url, url_len;  // request target span
    uint8_t has_url;
    uint32_t body_cap;  // bytes allocated for body
    uint8_t collected;  // the header texts were taken into the list
};

// WebSocket state of an upgraded connection (filled by the WebSocket module).
struct ws_state {
    char *data;           // payload of the message being delivered (only during delivery)
    uint32_t len;         // payload length of the message received so far
    uint32_t frame_done;  // payload bytes of the current frame unmasked (and checked) so far
    char *ping_text;      // soft ping text, "PING" (the default lives in the state's block;
                          // a text put in its place is an owned copy)
    char *pong_text;      // soft pong text, "PONG" (likewise)
    uint32_t heartbeat;   // ms, 0 = none
    // message state
    unsigned msg_opcode : 4;  // opcode of the message (from its first frame)
    unsigned msg_complete : 1;
    unsigned msg_header_len : 4;  // header length of the message's first frame
    // frame state
    unsigned frame_header_len : 4;
    unsigned frame_len_end : 4;  // end of the length field (where the masking key starts)
    unsigned frame_fin : 1;
    unsigned frame_opcode : 4;
    unsigned frame_mask : 1;
    unsigned frame_header_read : 1;
    unsigned frame_complete : 1;
    uint64_t frame_len;  // payload length of the current frame
    // ns_clock of the last heartbeat sent, 0 none yet; once a fault closes the connection (no
    // more heartbeats), when the fault was found.
    uint64_t last_beat;
    uint8_t ping_len, pong_len;
    uint8_t msg_utf8;            // UTF-8 state of the text message being received (str_utf8_feed)
    char *url;                   // client: owned copy of the URL given to ns_http_ws_connect
    ns_http_connection *tunnel;  // the other side of a tunnel
    uint32_t tunnel_ip;          // client side of a tunnel: relayed client's IPv4, host order
    // Message handler used instead of NS_HTTP_EV_WS_MESSAGE; returns len, anything else fails
    // the connection.
    int (*on_message)(ns_http_connection *c, char *data, uint32_t len);
    void *ext;  // free for the WebSocket module's own use
};

// One HTTP connection.
struct ns_http_connection {
    ns_connection *ns;    // the stream connection (owned by the network core)
    uint32_t id;          // copy of the connection's id
    uint32_t owner;       // free for the upper layer; the RPC layer stores 1
    ns_http_callback cb;  // its result is ignored
    void *user;
    http_parser parser;  // data pointer: this record
    http_parser_settings settings;
    http_request *request;    // being parsed or answered (server), or sent (client)
    http_response *response;  // being parsed (client)
    uint8_t flags;            // NS_HTTP_FLAG_*
    http_chunk *out;          // output queue
    ws_state *ws;
    // layer-private
    http_chunk *out_last;
    uint32_t out_count;
    uint64_t out_bytes;       // bytes the queue still owes the peer (the core counts them: held)
    http_chunk *spare;        // a sent memory chunk kept for the next answer
    uint8_t parser_ready;     // parser and settings initialised (first connect)
    uint8_t parsing;          // inside this connection's parser
    uint32_t client_timeout;  // client: the request time-out it was opened with (reuse match)
};

// One request, server or client.
struct http_request {
    uint32_t number;  // process-wide request number, from 1
    ns_http_connection *conn;
    char *url;         // owned: server, the URL rebuilt from Host, port and target;
                       // client, copy of the URL asked for
    char *query;       // owned: server, copy of the query that params is split from
    uint64_t start;    // client: when sent (ns_clock)
    uint32_t timeout;  // client: response deadline, ms
    struct uri *uri;   // owned record: the parsed target (path without its leading "/")
    char *host;        // server: Host value cut at its first colon
    uint32_t port;     // server: local port the connection was accepted on
    int method;        // http-parser method number
    kv_list headers;   // names and values in arrival order
    uint8_t http_major, http_minor;
    uint16_t error;       // 0 or the layer's error code
    uint32_t scan;        // input already searched for the end of the header
    uint32_t parsed;      // input bytes already given to the parser
    uint8_t state;        // NS_HTTP_STATE_*
    char *download_path;  // client downloads
    int download_fd;
    int download_errno;
    const char *root_dir, *index_dir, *index_file, *server_name;  // tunable copies (not owned)
    uint32_t cache_time;                                          // s, copy of ns_http_param_allow_cache_time
    uint32_t time_shift;                                          // s, copy of the validator shift
    const char *error_text;                                       // description of error (not owned)
    kv_list *params;                                              // owned: query parameters, NULL without a query
    char *body;                                                   // owned, NUL-terminated
    uint32_t body_len;
    char *cookies;  // owned copy of the Cookie header, tokenised on first lookup
    uint32_t cookies_len;
    // layer-private
    http_msg_state msg;
    uint8_t close_after;  // the connection is closed once the answer is sent
    char *uri_text;       // client: owned text that uri points into
    char *download_part;  // client: owned path of the open "<file>.part" (download_fd)
};

// One response received by a client.
struct http_response {
    uint32_t number;  // the number of its request
    ns_http_connection *conn;
    kv_list headers;
    uint8_t http_major, http_minor;
    uint32_t status;
    uint16_t error;
    uint32_t scan;
    uint32_t parsed;
    uint8_t state;
    char *body;  // owned, NUL-terminated
    uint32_t body_len;
    const char *error_text;
    http_request *request;  // the request it answers, set just before delivery
    // layer-private
    http_msg_state msg;
    char *error_copy;       // owned text that error_text points to, when it is not constant
    uint64_t window_start;  // download: ns_clock when the current progress window began
    uint64_t window_bytes;  // download: body bytes received in that window
};

// Operations the WebSocket module provides (see the split above). Every member may be NULL.
struct ns_http_ws_ops {
    // Server request in NS_HTTP_STATE_UPGRADE; data/len is the unread input, beginning with the request
    // (r->parsed bytes are the upgrade request itself). Result as a parser result.
    int (*upgrade)(ns_http_connection *c, http_request *r, char *data, size_t len);
    // Client response that upgrades (NS_HTTP_STATE_UPGRADE); data/len as above, resp->parsed bytes the
    // response. Result as a parser result.
    int (*client_upgrade)(ns_http_connection *c, http_response *resp, char *data, size_t len);
    // The parser of a connection whose websocket flag is set.
    int (*parse)(ns_http_connection *c, char *data, size_t len);
    // A connection with ws state was established (client: queue the handshake).
    void (*connected)(ns_http_connection *c);
    // Maintenance pass of a connection with ws state (after the poll event): heartbeat.
    void (*poll)(ns_http_connection *c);
    // A WebSocket connection was disconnected: log and NS_HTTP_EV_WS_DISCONNECTED. The layer
    // then frees the request and response, clears the websocket flag and sends
    // NS_HTTP_EV_DISCONNECTED.
    void (*disconnected)(ns_http_connection *c, int *code);
    // The connection is about to be freed: free c->ws (NS_HTTP_EV_WS_DELETED) and clear it.
    void (*free_state)(ns_http_connection *c);
};
extern const ns_http_ws_ops *ns_http_ws_layer;

// Operations the static-file module provides, filled from its static initialiser in the same
// way. Every member may be NULL.
struct ns_http_static_ops {
    void (*init)(void);  // called by ns_http_init once the validator shift is set
    void (*free)(void);  // called by ns_http_free, after the network core is freed
    // A descriptor handed to the output queue is done with: true when it is one of the
    // module's open files (it takes it back), false when the queue is to close it.
    bool (*release_fd)(int fd);
};
extern const ns_http_static_ops *ns_http_static_layer;  // NULL until set

// Operations of the client module (ns_http_client.cpp) on a response to a download (a request
// with download_path), filled from its static initialiser. Every member may be NULL.
struct ns_http_client_ops {
    // The response's header is complete (status known). 0, or an error code that fails it.
    int (*headers)(ns_http_connection *c, http_response *resp);
    // Bytes of the (decoded) body. 0, or an error code that fails the response.
    int (*body)(ns_http_connection *c, http_response *resp, const char *at, size_t len);
    // Just before the response is delivered (also when it failed): the file is completed or
    // removed; may set the response's error.
    void (*finish)(ns_http_connection *c, http_response *resp);
};
extern const ns_http_client_ops *ns_http_client_layer;  // NULL until set

// ---- tunables ------------------------------------------------------------------------------

extern uint32_t ns_http_param_keepalive_time;        // ms, 30000: idle close of accepted connections
extern uint32_t ns_http_param_allow_cache_time;      // s, 600: max-age of served files; 0 no-cache
extern const char *ns_http_param_root_dir;           // "html"; NULL means "/"
extern const char *ns_http_param_index_dir;          // NULL
extern const char *ns_http_param_index_file;         // "index.html"; NULL also means it
extern const char *ns_http_param_server_name;        // NULL: no "Server" header
extern uint16_t ns_http_param_redirect_to_ssl_port;  // 0: no redirect of plain requests
extern const char *ns_http_param_no_redirect_path;   // "/.well-known/acme-challenge/*"
extern uint8_t ns_http_param_gzip_cache_enabled;     // 1
extern const char *ns_http_param_gzip_cache_ext;     // "html,htm,js,css,json,woff,ttf,svg,eot"
extern const char *ns_http_param_gzip_cache_dir;     // NULL: "cache" beside the program
extern int32_t ns_http_param_memcache;               // bytes, 0: no file memory cache
extern uint8_t ns_http_param_heartbeat;              // 1, no effect
extern uint8_t ns_http_param_debug_log;              // 0, no effect
// bytes, 65536: largest request header block an accepted connection buffers; a longer one is
// answered "431 Request Header Fields Too Large" with "Connection: close" and the connection
// closed (0: no bound), and so is one that fills the connection's input limit without an end. A
// request whose body cannot fit in the input limit (its Content-Length says so, or a chunked body
// fills the limit) is answered "413 Payload Too Large" the same way.
extern uint32_t ns_http_param_max_header_size;

// ---- hooks ---------------------------------------------------------------------------------

extern void (*ns_http_on_log)(const char *line);
// After every parser run on a server request.
extern void (*ns_http_on_request)(ns_http_connection *c, http_request *r);
// Once the header block of a server request (an upgrade request too) has been parsed, before its
// body is read: the hook may set the connection's input limit (ns_connection.in_limit), which
// then bounds this request's body and what the connection reads from then on.
extern void (*ns_http_on_head)(ns_http_connection *c, http_request *r);
// At the start of every response written.
extern void (*ns_http_on_response)(ns_http_connection *c, http_request *r);

// ---- module state --------------------------------------------------------------------------

extern uint32_t ns_http_request_count;       // requests numbered so far
extern uint32_t ns_http_if_modified_random;  // validator shift, s (0 .. 999999999)

// ---- module and connections ----------------------------------------------------------------

void ns_http_init(void);  // once per process; starts the network core
void ns_http_free(void);  // after ns_http_init; frees the network core and every connection
// HTTP listener on a TCP port; the result is the core's listener record (its user pointer is
// the {cb, user} pair, which lives until ns_http_free).
ns_connection *ns_http_listen(uint16_t port, uint8_t tls, ns_http_callback cb, void *user);
// TCP client; connects at once. The record made during the call. With host NULL the record is
// made without reconnecting and no connection is attempted.
ns_http_connection *ns_http_connect(const char *host, uint16_t port, uint8_t tls, uint8_t verify, uint32_t timeout,
                                    uint8_t reconnect, ns_http_callback cb, void *user);
// Input is discarded from now on; the connection is closed at the next maintenance pass.
void ns_http_close(ns_http_connection *c);
// The HTTP record of a core record of this layer, or NULL.
ns_http_connection *ns_http_connection_of(ns_connection *c);
// Attaches the layer to a stream record that none of its listen or connect calls made (one the
// caller made itself, such as the socketless records that the fuzz targets feed through
// ns_parse), as on NS_EV_CREATED: an accepted record becomes a server connection, any other a
// client. The caller raises NS_EV_CONNECTED through the record's callback once it counts as
// connected. The record's HTTP record (the one it has when already attached), or NULL.
ns_http_connection *ns_http_attach(ns_connection *n, ns_http_callback cb, void *user);
// 1 when c is a listener opened by ns_http_listen, else 0.
int ns_http_is_listener(const ns_connection *c);

// Log line to ns_http_on_log ("[%09u] " + transport tag, or "[---------] ").
void ns_http_log(ns_http_connection *c, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Request and response records (for client and WebSocket code). new_request numbers the request
// (ns_http_request_count), sets version 1.1 and the copies of the tunables; the free calls
// release everything the record owns (NULL is ignored).
http_request *ns_http_new_request(ns_http_connection *c);
void ns_http_free_request(http_request *r);
http_response *ns_http_new_response(ns_http_connection *c, uint32_t number);
void ns_http_free_response(http_response *r);

// ---- responses (server side) ---------------------------------------------------------------
// Each returns the status code it was given. Unless the connection is a WebSocket, the request
// is freed inside the call (its connection's request is cleared). A request without a connection
// is only freed. A request that is not keep-alive (HTTP/1.1 "Connection: close", HTTP/1.0
// without keep-alive) is answered "Connection: close" and its connection closed once the answer
// is sent; a keep-alive HTTP/1.0 one gets "Connection: Keep-Alive". 1xx and 204 answers carry no
// Content-Length, a 304 only one the caller gives.

int ns_http_respond_ex(http_request *r, int code, const kv_list *headers, const char *body, ptrdiff_t len,
                       uint8_t flush);  // len < 0: NUL-terminated
// As ns_http_respond_ex with no body, then a file chunk [start, end) of fd, queued before the
// request is finished (nothing queued by a pipelined request can come between them). The fd is
// taken over: closed also when the answer cannot be written, or has no body (HEAD, 1xx, 204,
// 304). Content-Length defaults to end - start.
int ns_http_respond_fd(http_request *r, int code, const kv_list *headers, int fd, uint64_t start, uint64_t end,
                       uint8_t flush);
// The same with len bytes of body (the first bytes of the content) in front of the file chunk;
// Content-Length defaults to len + end - start.
int ns_http_respond_ex_fd(http_request *r, int code, const kv_list *headers, const char *body, ptrdiff_t len, int fd,
                          uint64_t start, uint64_t end, uint8_t flush);
int ns_http_respond_code(http_request *r, int code, const kv_list *headers);
int ns_http_respond_error(http_request *r, int code, const kv_list *headers);
int ns_http_respond_content(http_request *r, int code, const char *body, ptrdiff_t len, const char *content_type,
                            const kv_list *headers);  // len <= 0: NUL-term.
int ns_http_redirect(http_request *r, const char *location, int code);
// The standard reason phrase of a status code ("Unknown" for codes http-parser does not know).
const char *ns_http_status_text(int code);
// http-parser's name of a method number ("<unknown>" outside its list).
const char *ns_http_method_text(int method);

// ---- header lists, cookies and texts -------------------------------------------------------

kv_list *ns_http_init_headers(int32_t capacity);  // a new list (free with ns_http_free_headers)
void ns_http_free_headers(kv_list *list);         // frees the texts it owns and the list
const char *ns_http_get_header_str(const kv_list *headers, const char *name);
int64_t ns_http_get_header_int(const kv_list *headers, const char *name);
double ns_http_get_header_dbl(const kv_list *headers, const char *name);
int64_t ns_http_get_header_time(const kv_list *headers, const char *name);  // Unix s; 0 absent
const char *ns_http_get_query_params_str(const http_request *r, const char *name);
int ns_http_set_header_str(kv_list *headers, const char *name, const char *value);  // not owned
int ns_http_set_header_int(kv_list *headers, const char *name, int64_t value);
int ns_http_set_header_date(kv_list *headers, const char *name, int64_t t);
// "%a, %d %b %Y %H:%M:%S %Z" in UTC into buf; returns buf.
char *ns_http_get_date(char *buf, size_t size, int64_t t);
// Appends "Set-Cookie": "%s=%s; path=/; SameSite=Strict; Max-Age=%u; HttpOnly", or without
// Max-Age when max_age is 0. On a TLS connection the answer adds "; Secure" (in place of a
// trailing ";").
int ns_http_set_cookie(kv_list *headers, const char *name, const char *value, uint32_t max_age);
#define NS_HTTP_COOKIE_HTTPONLY 0x01  // scripts of the page cannot read the cookie
// As ns_http_set_cookie with the attributes chosen by flags (NS_HTTP_COOKIE_*). Without
// HttpOnly the text is "%s=%s; path=/; SameSite=Strict; Max-Age=%u", or
// "%s=%s; path=/; SameSite=Strict;" when max_age is 0.
int ns_http_set_cookie_ex(kv_list *headers, const char *name, const char *value, uint32_t max_age, unsigned flags);
// URL-decoded value of the request's cookie name, or nullopt.
std::optional<std::string> ns_http_get_request_cooikie(http_request *r, const char *name);
// In a form or query text (len < 1: NUL-terminated) split in place at "&": the value of the
// first token that begins with "name=", or NULL.
char *ns_http_get_query_str(char *text, ptrdiff_t len, const char *name);
// Cuts text at every occurrence of sep (NUL over its first byte), NUL at the end; the length.
size_t ns_http_tokenise(char *text, ptrdiff_t len, const char *sep);
// In a text cut by ns_http_tokenise (len bytes): just past name and equals in the first token
// that begins with them; NULL when none or when name, equals or sep is empty.
char *ns_http_get_token(char *text, size_t len, const char *sep, const char *name, const char *equals);
std::string ns_http_urldecode(const char *text, ptrdiff_t len);
std::string ns_http_urlencode(const char *text, ptrdiff_t len, const char *keep);
char *ns_http_strcat(char *dst, const char *src);  // appends, returns the new end
int64_t ns_http_strtoint(const char *text);        // NULL/"": 0, "false" 0, "true" 1, decimal
const char *ns_http_get_error_name(int http_errno);
const char *ns_http_get_error_description(int http_errno);
// The URL of host, port and u (scheme set into u when missing); without a host the origin form
// "/" path ["?" query] ["#" fragment], re-encoded.
std::string ns_http_url(const char *host, uint32_t port, uri *u);

// Where a client request or WebSocket handshake goes (ns_http_split_target).
struct ns_http_target {
    char *text;  // owned (free): the split copy of the URL that u points into
    uri u;
    bool tls;            // the scheme is the TLS one
    uint16_t port;       // the URL's port, else 443 with TLS and 80 without
    std::string host;    // "Host": the URL's host, with ":port" when that is not the default
    std::string target;  // origin form "/" path ["?" query]: the URL's own escapes kept, no fragment
};
// Splits url for a client; TLS when its scheme is tls_scheme (without regard to case). -1 (and
// t->text NULL) when the URL does not split, has no host or names an impossible port (":0",
// above 65535).
int ns_http_split_target(const char *url, const char *tls_scheme, ns_http_target *t);

// ---- raw message writers and the output queue ----------------------------------------------
// Each appends to the connection's output queue and returns the bytes appended. Header values
// lose any CR and LF; a name holding CR, LF or ":" is refused (nothing written). What the queue
// still owes the peer (bytes not sent, the rest of its files) counts towards the connection's
// output limit in the network core (held): a peer that does not read its answers is not read.

size_t ns_http_push_status(ns_http_connection *c, int code, unsigned major, unsigned minor);
size_t ns_http_push_method(ns_http_connection *c, int method, const char *target, unsigned major, unsigned minor);
size_t ns_http_push_headers(ns_http_connection *c, const kv_list *headers);  // items, then CR LF
size_t ns_http_push_header_str(ns_http_connection *c, const char *name, const char *value);
size_t ns_http_push_header_int(ns_http_connection *c, const char *name, int64_t value);
size_t ns_http_push_data(ns_http_connection *c, const void *data, size_t len);
// A file chunk for [start, end) of fd, which the queue then owns; end - start.
uint64_t ns_http_push_file(ns_http_connection *c, int fd, uint64_t start, uint64_t end);
void ns_http_flush(ns_http_connection *c);
// Whether file chunks queued on the connection now go from the file to the socket with sendfile
// (a plain TCP or unix stream, nothing waiting in the core's output buffer, no hook that wants
// to see the bytes sent): a head queued before such a chunk leaves with it, without a copy.
bool ns_http_zero_copy(const ns_http_connection *c);
void ns_http_drop_queue(ns_http_connection *c);
// Drops what the queue holds behind its first chunk (the one under way, kept whole).
void ns_http_cut_queue(ns_http_connection *c);

// ---- client requests (ns_http_client.cpp) --------------------------------------------------
// ns_http_request sends one request and reports its outcome exactly once, as NS_HTTP_EV_RESPONSE
// to cb: a response of any status has error 0; a failure has error 2400 (URL or method refused,
// nothing sent), 2401 (response not readable or cut short), 2300 (body beyond the connection's
// input limit), 2308 (the response not whole within timeout ms of the request; a download's body
// may take longer while every window of timeout ms brings 1 KiB), 2402 (download file) or the
// network core's code. An idle kept connection to the same server (host text, port, TLS, verify
// and time-out equal) is reused, else a new one is opened; it stays open after a complete,
// length-delimited keep-alive response until the server closes it or it has been idle for
// timeout ms. The result is the connection the request went on; NULL only without memory.
//
// method: "GET", "POST", "PUT", "DELETE", "HEAD" or "PATCH", in any case; NULL: POST with a
// body, else GET. The header is "Host" (":port" when not the scheme's default), "Content-Length"
// (with a body, or 0 for POST, PUT and PATCH without one), then copies of the caller's items
// that have a name and a value; a caller's item named exactly like one already there replaces
// its value in place. The caller's "Content-Length" and "Transfer-Encoding" are never sent: the
// layer frames the body itself. The caller keeps its list and body.
ns_http_connection *ns_http_request(const char *url, const char *method, const kv_list *headers, const char *body,
                                    uint8_t verify, uint32_t timeout, ns_http_callback cb, void *user);
// The same with a body of len bytes (len < 0: NUL-terminated; body NULL: none).
ns_http_connection *ns_http_request_ex(const char *url, const char *method, const kv_list *headers, const char *body,
                                       ptrdiff_t len, uint8_t verify, uint32_t timeout, ns_http_callback cb,
                                       void *user);
// A GET whose body goes to the file at path: NULL when path is NULL, else the connection. When
// the file exists its modification time is sent as "If-Modified-Since". The body of a 200 is
// written to "<path>.part" (mode 0600) beside it, which replaces the file only when the body
// is complete; the file then takes the time of "Last-Modified" (when given). Any other status
// (304 among them), a failure or a time-out leaves the old file as it was and removes the
// ".part". The response's body is empty; 2402 carries the system's message of a file error.
ns_http_connection *ns_http_download(const char *url, const kv_list *headers, uint8_t verify, uint32_t timeout,
                                     const char *path, ns_http_callback cb, void *user);
// Sends the request with the target URL's host as "Host" and answers the served request r with
// its outcome: a failure with 502; a response with its status, its headers (without
// Transfer-Encoding, Content-Length, Connection and Keep-Alive) and its body with a new
// Content-Length. A served request whose connection is gone by then is not answered.
ns_http_connection *ns_http_proxy_request(const char *url, const char *method, const kv_list *headers, const char *body,
                                          uint8_t verify, uint32_t timeout, http_request *r);
