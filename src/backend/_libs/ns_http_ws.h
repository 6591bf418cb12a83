// WebSocket (RFC 6455) on the HTTP layer: server upgrade, the client with automatic
// reconnection, the frame reader and writer, native ping/pong, the heartbeat negotiated with
// "X-WebSocket-Heartbeat", the soft "PING"/"PONG" texts, and the raw tunnel between two
// WebSocket connections.
//
// An upgraded connection keeps its ns_http_connection and its ws_state (ns_http.h) and reports
// NS_HTTP_EV_WS_CREATED .. NS_HTTP_EV_WS_POLL to the connection's callback. A message is
// delivered whole, unmasked and joined in place in the input buffer, to ws_state.on_message when
// set (it must return the length it was given), else as NS_HTTP_EV_WS_MESSAGE with the ws_state
// (data, len; the payload is NUL-terminated during the call).
//
// Behaviour worth knowing:
// - Every frame a client sends is masked (keys from getrandom); a server never masks. A server
//   refuses unmasked frames from peers that are not local (127.0.0.1 or a unix socket), a client
//   refuses masked frames.
// - A close frame is answered with a close frame echoing its status code; a server then closes
//   softly, a client drops the connection (NS_ERROR_PARSER) once its answer has gone, and dials
//   again. A close frame with one byte of payload, a code outside 1000-1003, 1007-1014 and
//   3000-4999, or a reason that is not UTF-8 is a protocol fault.
// - A ping is answered with a pong that echoes its payload. Control frames between the fragments
//   of a message are handled and removed without touching the message.
// - The text of a text message must be UTF-8 (binary messages are not looked at). It is checked
//   as its bytes arrive, also across fragments: a message fails as soon as its bytes cannot begin
//   valid UTF-8, not when it is complete.
// - A message (its payload, plus the frame headers still in the buffer) that would not fit in
//   the connection's input limit (ns_connection.in_limit, else ns_param_in_limit) fails as soon
//   as its header announces the length.
// - Input that fails the connection is answered with a close frame first: 1009 for a message
//   above the input limit (the connection then fails with NS_ERROR_OVERFLOW), 1007 for text that
//   is not UTF-8 and 1002 for a protocol fault (NS_ERROR_PARSER): a reserved bit set (no
//   extension is agreed), a reserved opcode, a continuation without a message, a new message
//   inside a fragmented one, a fragmented control frame or one above 125 bytes, a frame masked
//   the wrong way, a bad close frame. Nothing is read afterwards; the error is reported once the
//   close frame has left for the socket, or once the peer has taken nothing for the connection's
//   time-out.
// - A peer that the network core finds idle (nothing received, nothing of a backlog taken, for
//   the connection's time-out) gets a close frame with 1001 where the core would fail the
//   connection, which then fails with NS_ERROR_INACTIVITY_TIMEOUT once the frame has gone (or,
//   when the peer takes nothing, once the core found it idle again).
// - Only the exact texts "PING" and "PONG" (text or binary) are soft heartbeats; a soft ping is
//   answered with "PONG" in a frame of the same opcode and neither is delivered.
// - Bytes that follow the upgrade request (server) or the 101 response (client) in the same
//   read are parsed as frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ns_http.h"

#define NS_HTTP_WS_OPCODE_CONTINUATION 0
#define NS_HTTP_WS_OPCODE_TEXT 1
#define NS_HTTP_WS_OPCODE_DATA 2
#define NS_HTTP_WS_OPCODE_CLOSE 8
#define NS_HTTP_WS_OPCODE_PING 9
#define NS_HTTP_WS_OPCODE_PONG 10

#define NS_HTTP_WS_CLOSE_REASON_MAX 123  // bytes of a close reason behind the 2-byte code

// Close codes the layer sends when it ends a connection: for input that fails it, for a peer
// found idle or behind with its backlog, and for the handlers' refusals (ns_http_ws_fail).
#define NS_HTTP_WS_CLOSE_GOING_AWAY 1001  // the peer was idle for the connection's time-out
#define NS_HTTP_WS_CLOSE_PROTOCOL 1002    // a protocol fault
#define NS_HTTP_WS_CLOSE_TYPE 1003        // a message of a type the handler does not take
#define NS_HTTP_WS_CLOSE_NOT_UTF8 1007    // a text message that is not UTF-8
#define NS_HTTP_WS_CLOSE_POLICY 1008      // a message the handler refuses
#define NS_HTTP_WS_CLOSE_TOO_BIG 1009     // a message above the input limit
// A peer that does not take what is pushed to it unasked: its backlog is the server's temporary
// condition, and it may connect again.
#define NS_HTTP_WS_CLOSE_TRY_AGAIN 1013

// ---- frame header peek ---------------------------------------------------------------------

// Results of ns_http_ws_peek_frame.
#define NS_HTTP_WS_PEEK_OK 0           // a whole frame is in the bytes
#define NS_HTTP_WS_PEEK_SHORT 1        // the frame goes on past the bytes: size bytes are needed
#define NS_HTTP_WS_PEEK_BAD_OPCODE -1  // a reserved data opcode (3-7)
// NS_HTTP_WS_PEEK_BAD_CONTROL: a reserved control opcode (11-15), or a control frame that is
// fragmented or carries more than 125 bytes.
#define NS_HTTP_WS_PEEK_BAD_CONTROL -2
#define NS_HTTP_WS_PEEK_OVERSIZE -3  // the whole frame would be larger than the limit
#define NS_HTTP_WS_PEEK_BAD_RSV -4   // a reserved bit (RSV1-3) is set

#define NS_HTTP_WS_MAX_HEADER 14  // 2 + 8 length bytes + 4 key bytes

// Header of the frame at the start of some bytes.
struct ns_http_ws_frame {
    unsigned fin;         // 1 when FIN is set
    unsigned opcode;      // NS_HTTP_WS_OPCODE_*
    unsigned rsv;         // the reserved bits RSV1-3 (0-7, RSV1 the highest)
    unsigned masked;      // 1 when MASK is set
    unsigned header_len;  // 2 … 14; while the bytes hold fewer than 2, 2
    unsigned len_end;     // end of the length field: where the masking key starts
    uint8_t key[4];       // the masking key of a masked frame
    uint64_t payload_len;
    uint64_t size;  // bytes of the whole frame (header_len while the header is incomplete)
};

// Reads the header of the frame at the start of data (len bytes) without consuming anything:
// bytes in, header fields, needed length or error out. The header is judged once all of its
// bytes are in (before that the result is NS_HTTP_WS_PEEK_SHORT with size = header_len); an
// error leaves the fields filled. limit: the largest whole frame accepted (UINT64_MAX: any);
// the reserved bits are judged first, NS_HTTP_WS_PEEK_OVERSIZE comes after the opcode checks.
// Reads only the header's bytes.
int ns_http_ws_peek_frame(const void *data, size_t len, uint64_t limit, ns_http_ws_frame *frame);

// ---- hooks ---------------------------------------------------------------------------------

extern void (*ns_http_ws_on_log)(const char *line);
// After every complete frame received.
extern void (*ns_http_ws_on_inc_frame)(ns_http_connection *c);
// After every frame sent (writer, heartbeats, pongs).
extern void (*ns_http_ws_on_out_frame)(ns_http_connection *c);

// ---- calls ---------------------------------------------------------------------------------

// Opens a WebSocket client to a ws:// or wss:// URL with automatic reconnection (every timeout
// ms); returns its record at once, the handshake follows each time the connection is
// established. A URL that does not split, or names an impossible port (":0", above 65535),
// gives a record without a connection and the pending error NS_HTTP_ERROR_URI (NS_HTTP_EV_ERROR
// at the next maintenance pass). The handshake's target and "Host" are those an HTTP request to
// the URL carries (ns_http_split_target); its answer must be whole within timeout ms, else
// NS_ERROR_REQUEST_TIMEOUT and the client dials again. The client announces timeout / 2 as its
// heartbeat and pings at that period. NULL only when out of memory.
ns_http_connection *ns_http_ws_connect(const char *url, uint8_t verify, uint32_t timeout, ns_http_callback cb,
                                       void *user);

// Writes one unfragmented frame (FIN set). len <= 0: data is NUL-terminated. Nothing when data
// is NULL or the connection is not an open WebSocket. 0 when queued, -1 otherwise.
int ns_http_ws_send(ns_http_connection *c, int opcode, const void *data, ptrdiff_t len);
int ns_http_ws_send_text(ns_http_connection *c, const char *data, ptrdiff_t len);
int ns_http_ws_send_data(ns_http_connection *c, const void *data, ptrdiff_t len);
// As ns_http_ws_send_text, but only queues the frame (like ns_bnry_push): a layer that answers a
// run of messages queues every answer and writes them together with ns_http_ws_flush.
int ns_http_ws_push_text(ns_http_connection *c, const char *data, ptrdiff_t len);
// Writes what is queued on an open connection (the HTTP output queue first while it holds bytes).
void ns_http_ws_flush(ns_http_connection *c);
// A text frame the peer did not ask for (a notification), under the network core's bound on such
// output. ns_http_ws_admit_unasked, before it is queued, tells whether it may be (as
// ns_admit_unasked; -1 also when the connection is not an open WebSocket): when this push found
// the backlog past the bound, the peer gets the rest of the frame under way, then a close frame
// with NS_HTTP_WS_CLOSE_TRY_AGAIN, and the connection fails with NS_ERROR_OVERFLOW once they have
// gone (or once it took nothing of them for its timeout); nothing else is sent or read on it.
// ns_http_ws_send_unasked queues the frame counted as unasked and, with flush, writes it; 0 when
// queued, -1 otherwise.
int ns_http_ws_admit_unasked(ns_http_connection *c, size_t *owed);
int ns_http_ws_send_unasked(ns_http_connection *c, const char *data, ptrdiff_t len, bool flush);

// Sends a close frame and closes the connection once its output has drained. The payload is the
// code (big-endian) and at most NS_HTTP_WS_CLOSE_REASON_MAX bytes of the reason, cut at the end
// of a character (only as far as it is UTF-8); code 0, and a code a peer must refuse (outside
// 1000-1003, 1007-1014 and 3000-4999), send an empty payload (no status). Nothing is sent or
// read on the connection afterwards.
void ns_http_ws_close_ex(ns_http_connection *c, uint16_t code, const char *reason);
void ns_http_ws_close(ns_http_connection *c);

// For a message handler that refuses what the peer sent: a close frame with code (no reason)
// goes out behind what is queued, nothing more is read or delivered, and the connection fails
// with err once the frame has gone to the socket, or once the peer has taken nothing for the
// connection's time-out. Nothing when the connection is not an open WebSocket or already closing.
void ns_http_ws_fail(ns_http_connection *c, uint16_t code, int err);

// Relays an accepted WebSocket connection raw to a new client of url (without reconnection);
// the client's handshake carries "X-WebSocket-Tunnel-IP" with the accepted peer's address.
// When either side goes, both are closed. Returns the client side, or NULL.
ns_http_connection *ns_http_ws_tunnel(ns_http_connection *c, const char *url, uint8_t verify, uint32_t timeout);

// The Sec-WebSocket-Accept value of a key (len < 0: NUL-terminated): Base64 of the SHA-1 of the
// key followed by the RFC 6455 GUID, 28 characters.
std::string ns_http_ws_accept(const char *key, ptrdiff_t len);

// Log line to ns_http_ws_on_log ("[%09u] " + transport tag, or "[---------] ").
void ns_http_ws_log(ns_http_connection *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
