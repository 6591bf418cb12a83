// An independent WebSocket peer for wire tests, written from RFC 6455 with plain sockets and
// OpenSSL's SHA-1 and Base64 only (no code of the library under test): frame encoding and
// decoding, the client handshake, and the server side of a handshake for tests that play the
// server against the library's client.
//
// Everything here blocks with deadlines. When the library runs in the same thread, give the
// peer a pump (for example one turn of the event loop): it is called between short waits, so
// the library keeps working while the peer waits for bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rawsock.h"

// The accept value of RFC 6455: Base64 of the SHA-1 of key + the protocol GUID.
std::string ws_accept_for(const std::string &key);

// One encoded frame. mask: the client's masking with the 4-byte key (big-endian key word).
// rsv: the three reserved bits (0..7), placed in byte 0 as RFC 6455 does. len_form: 0 the
// shortest length field, 16 or 64 that form whatever the length (as RFC 6455 allows a sender).
std::string ws_frame(uint8_t opcode, const std::string &payload, bool fin = true, bool mask = true,
                     uint32_t key = 0x37FA213Du, uint8_t rsv = 0, int len_form = 0);

// The header of such a frame announcing len payload bytes (masked: the key ends it), for a test
// that sends the payload itself, or never.
std::string ws_frame_head(uint8_t opcode, uint64_t len, bool fin = true, bool mask = true, uint32_t key = 0x37FA213Du,
                          uint8_t rsv = 0, int len_form = 0);

struct WsFrame {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint8_t len7 = 0;       // the 7-bit length field as sent (126, 127 or the length)
    uint64_t wire_len = 0;  // the payload length as the header announced it
    std::string payload;    // unmasked
    std::string raw;        // the frame's bytes as received
};

// Decodes one frame from the front of buf. 1: a frame was taken (removed from buf); 0: more
// bytes are needed; -1: the header is not valid (a 64-bit length with the top bit set).
int ws_decode_frame(std::string *buf, WsFrame *f);

// An HTTP message head (request or response) read from a socket.
struct WsHead {
    std::string start_line;
    int status = 0;              // responses: the status code
    std::string method, target;  // requests
    std::vector<std::pair<std::string, std::string>> headers;
    std::string raw;  // the head's bytes up to CR LF CR LF
    // The first value of a header (name without regard to case), or nullptr.
    const std::string *get(const std::string &name) const;
};

// Parses a head (start line and header lines, CR LF CR LF included or not). false when it has no
// start line.
bool ws_parse_head(const std::string &text, WsHead *h);

// A blocking peer over one socket, with a read buffer.
struct WsPeer {
    RawFd fd;
    std::string buf;             // bytes read but not yet taken
    std::function<void()> pump;  // called between waits; may be empty
    bool eof = false;            // the other side closed (or reset) the connection

    WsPeer() = default;
    explicit WsPeer(int f) : fd(f) {}

    // Waits until buf holds at least n bytes, the peer closed, or the deadline. true when it holds.
    bool fill(size_t n, int timeout_ms);
    // Reads a message head (up to CR LF CR LF); what follows it stays in buf.
    bool read_head(WsHead *h, int timeout_ms);
    // Reads one frame. false on a time-out, a close or a bad header.
    bool read_frame(WsFrame *f, int timeout_ms);
    // Reads frames until one that is not a native ping or pong (those are skipped, counted in
    // *beats when given). false as read_frame.
    bool read_data_frame(WsFrame *f, int timeout_ms, int *beats = nullptr);
    // Writes bytes (blocking).
    bool write(const std::string &bytes);
    bool send(uint8_t opcode, const std::string &payload, bool mask = true) {
        return write(ws_frame(opcode, payload, true, mask));
    }
    // Nothing arrives within ms (bytes already buffered count as arrived).
    bool quiet(int ms);
    // Waits until the other side closed the connection (bytes that come are kept in buf).
    bool wait_closed(int timeout_ms);
};

// The text of an upgrade request for target (Host 127.0.0.1, Upgrade, Connection, version 13,
// the key unless empty, the extra header lines "Name: value").
std::string ws_upgrade_request(const std::string &target, const std::string &key,
                               const std::vector<std::string> &extra = {});

// Client handshake on a connected socket: sends the upgrade request for target with the given
// key and extra header lines ("Name: value", without CR LF), reads the response head into *h.
// true when a head arrived (check h->status and the headers).
bool ws_client_handshake(WsPeer *p, const std::string &target, const std::string &key,
                         const std::vector<std::string> &extra, WsHead *h, int timeout_ms);

// The RFC 6455 sample key and its accept value.
extern const char *const ws_sample_key;     // "dGhlIHNhbXBsZSBub25jZQ=="
extern const char *const ws_sample_accept;  // "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
