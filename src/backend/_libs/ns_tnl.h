// TCP tunnel: a local listener whose admitted clients are each relayed, byte for byte, to one new
// connection to a fixed target. No framing of its own; the bytes go through the network core's
// output buffers.
//
// Each pair relays both ways. Client bytes that arrive before the target is connected wait in the
// target's output buffer. When one side closes, what is still queued for the other side is sent
// before that side is closed, as long as it takes some of it within every tunnel time-out. An
// orderly half-close by the peer of a plain side, also one that comes while the target connects,
// is passed on once the other side is connected and its queue is sent: as a shutdown of its
// writing half, or as the TLS close alert on a TLS side; the pair then ends when the other
// direction has ended too. Output queued for a side that does not read is bounded
// (ns_tnl_param_pending_limit per direction): reading from the other side pauses until the queue
// has drained. A client whose target fails at once (no descriptor or memory for its socket, say)
// is closed as it is admitted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "list.h"
#include "ns.h"

// The settings record passed to ns_tnl_tcp_create (the first eight fields of ns_tnl_tcp).
struct ns_tnl_settings {
    uint16_t listen_port;
    uint8_t listen_tls;
    uint16_t target_port;
    const char *target_host;
    uint8_t target_tls;
    uint8_t target_check_cert;
    uint32_t timeout_ms;      // connect time-out of the target connections, and how long the side
                              // left of an ended pair may go without sending any of its queue
    const char *allowed_ips;  // comma list of admitted clients; NULL = the runtime's list, "" = nobody
};

struct ns_tnl_tcp {
    uint16_t listen_port;
    uint8_t listen_tls;
    uint16_t target_port;
    char *target_host;  // owned
    uint8_t target_tls;
    uint8_t target_check_cert;
    uint32_t timeout_ms;
    char *allowed_ips;  // owned, or NULL
    list_node *node;    // this tunnel's node in ns_tnl_list
    list *pairs;        // ns_tnl_con records
    ns_connection *listener;
};

struct ns_tnl_con {
    ns_connection *client;  // NULL once that side has gone
    ns_connection *target;  // likewise
    ns_tnl_tcp *tunnel;
    list_node *node;  // node in the tunnel's pairs (until the last side has closed)
    // Relay state, per side (0 client, 1 target).
    uint8_t eof[2];        // the side's peer closed its writing half
    uint8_t shut[2];       // the side's writing half has been shut down
    uint8_t paused[2];     // reading from the side is paused (the other side's queue is full)
    uint8_t draining;      // one side has gone: the other sends its queue, then closes
    uint64_t drain_start;  // ns_clock when that began, or when its queue last shrank
    size_t drain_left;     // bytes its queue held then
};

extern list *ns_tnl_list;
extern size_t ns_tnl_param_pending_limit;  // 16 MiB: output bytes queued per direction before reads pause

list *ns_tnl_init(void);
ns_tnl_tcp *ns_tnl_tcp_create(const ns_tnl_settings *settings);
// Frees every pair, tunnel and the list; the connections are not closed or touched, so it is
// called after ns_free (whose closing events end the pairs).
void ns_tnl_free(void);

int cb_tcp_tunnel(ns_connection *c, int ev, void *arg, void *user);
int cb_tcp_tunnel_con(ns_connection *c, int ev, void *arg, void *user);
