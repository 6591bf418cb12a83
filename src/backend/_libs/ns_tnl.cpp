// TCP tunnel: listener, one target connection per admitted client, relaying both ways.
#include "ns_tnl.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "err.h"
#include "ns_tls.h"

list *ns_tnl_list = nullptr;
size_t ns_tnl_param_pending_limit = 16u * 1024 * 1024;

namespace {

char *dup_text(const char *s) { return s ? strdup(s) : nullptr; }

// 0 for the client, 1 for the target.
int side_of(const ns_tnl_con *p, const ns_connection *c) { return c == p->client ? 0 : 1; }

ns_connection *side(const ns_tnl_con *p, int s) { return s == 0 ? p->client : p->target; }

bool plain(const ns_connection *c) { return !c->tls && !(c->state & NS_STATE_TLS); }

// Detaches what is left of the pair and frees it.
void free_pair(ns_tnl_con *p) {
    ns_tnl_tcp *t = p->tunnel;
    if (t && t->pairs && p->node) list_remove(t->pairs, p->node);
    if (p->client) p->client->cb = nullptr, p->client->user = nullptr;
    if (p->target) p->target->cb = nullptr, p->target->user = nullptr;
    free(p);
}

// The side closing leaves the pair at once; the other side is closed once its queued output is
// sent, or when the tunnel's time-out has passed (a peer that never reads). The pair is freed
// when that side closes.
void end_pair(ns_tnl_con *p, ns_connection *closing) {
    ns_connection *other = closing == p->client ? p->target : p->client;
    closing->cb = nullptr;
    closing->user = nullptr;
    (closing == p->client ? p->client : p->target) = nullptr;
    if (!other) {
        free_pair(p);
        return;
    }
    p->draining = 1;
    p->drain_start = ns_clock();
    p->drain_left = other->out.len - other->out.pos;
    ns_close_softly(other);
}

// The one side left of an ended pair drains its output; the time-out counts from the last time
// its queue shrank (0 is taken as one second, as the network core takes a connect time-out of 0).
void drain(ns_tnl_con *p, ns_connection *c, int ev) {
    if (ev == NS_EV_CLOSING) {
        free_pair(p);
        return;
    }
    if (ev != NS_EV_POLL) return;
    uint32_t limit = p->tunnel->timeout_ms ? p->tunnel->timeout_ms : 1000;
    uint64_t now = ns_clock();
    size_t left = c->out.len - c->out.pos;
    if (left < p->drain_left) {
        p->drain_left = left;
        p->drain_start = now;
    } else if (now - p->drain_start >= limit) {
        ns_log(c, "tunnel: output not taken in %u ms, closed", (unsigned)limit);
        ns_close(c);
    }
}

// Reading from side s resumes: the flag comes back and what the socket holds is read now.
void resume(ns_tnl_con *p, int s) {
    if (!p->paused[s]) return;
    p->paused[s] = 0;
    ns_connection *c = side(p, s);
    if (!c || c->fd < 0) return;
    c->status |= NS_STATUS_READABLE;
    ns_read(c);
}

// The other side's half-close is passed on to side s once s is connected and its queue is
// sent: a shutdown of its writing half, or on a TLS side the close alert (TLS's end of one
// direction; reading goes on). Both halves closed ends the pair.
void pass_half_close(ns_tnl_con *p, int s) {
    ns_connection *c = side(p, s);
    if (!p->eof[1 - s] || p->shut[s] || !c || c->out.len) return;
    if (!(c->state & NS_STATE_CONNECTED) || c->fd < 0) return;
    p->shut[s] = 1;
    if (plain(c)) shutdown(c->fd, SHUT_WR);
    else ns_tls_shutdown(c);
    ns_log(c, "tunnel: half-close passed on");
}

}  // namespace

list *ns_tnl_init(void) {
    if (!ns_tnl_list) ns_tnl_list = list_init(0);
    return ns_tnl_list;
}

ns_tnl_tcp *ns_tnl_tcp_create(const ns_tnl_settings *s) {
    if (!s || !s->target_host || !*s->target_host) return nullptr;
    if (!ns_tnl_init()) return nullptr;
    ns_tnl_tcp *t = (ns_tnl_tcp *)calloc(1, sizeof *t);
    if (!t) return nullptr;
    t->listen_port = s->listen_port;
    t->listen_tls = s->listen_tls;
    t->target_port = s->target_port;
    t->target_host = dup_text(s->target_host);
    t->target_tls = s->target_tls;
    t->target_check_cert = s->target_check_cert;
    t->timeout_ms = s->timeout_ms;
    t->allowed_ips = dup_text(s->allowed_ips);
    t->pairs = list_init(0);
    t->node = list_push(ns_tnl_list, t);
    if (!t->target_host || !t->pairs || !t->node || (s->allowed_ips && !t->allowed_ips)) {
        if (t->node) list_remove(ns_tnl_list, t->node);
        list_free(t->pairs);
        free(t->target_host);
        free(t->allowed_ips);
        free(t);
        return nullptr;
    }
    t->listener = ns_tcp_listen(t->listen_port, t->listen_tls, cb_tcp_tunnel, t);
    // The accept filter reads an empty list as none at all (everyone in): the tunnel's empty list
    // becomes one without items, which no address matches.
    static const char nobody[] = ",";
    if (t->listener && t->listener->address)
        ((ns_tcp_address *)t->listener->address)->allowed_ip =
            t->allowed_ips && !*t->allowed_ips ? nobody : t->allowed_ips;
    ns_log(t->listener, "tunnel: port %u to %s:%u", (unsigned)t->listen_port, t->target_host, (unsigned)t->target_port);
    return t;
}

// The records may already be gone (the network core is freed first): none is touched.
void ns_tnl_free(void) {
    if (!ns_tnl_list) return;
    while (ns_tnl_tcp *t = (ns_tnl_tcp *)list_pop(ns_tnl_list)) {
        while (ns_tnl_con *p = (ns_tnl_con *)list_pop(t->pairs)) free(p);
        list_free(t->pairs);
        free(t->target_host);
        free(t->allowed_ips);
        free(t);
    }
    list_free(ns_tnl_list);
    ns_tnl_list = nullptr;
}

int cb_tcp_tunnel(ns_connection *c, int ev, void *, void *user) {
    ns_tnl_tcp *t = (ns_tnl_tcp *)user;
    if (ev != NS_EV_CONNECTED || !t || c == t->listener) return 0;
    ns_tnl_con *p = (ns_tnl_con *)calloc(1, sizeof *p);
    if (!p || !(p->node = list_push(t->pairs, p))) {
        free(p);
        ns_close(c);
        return 0;
    }
    p->tunnel = t;
    p->client = c;
    c->cb = cb_tcp_tunnel_con;
    c->user = p;
    c->paced = 0;  // the pair paces both sides itself
    p->target = ns_tcp_create(t->target_host, t->target_port, t->target_tls, t->target_check_cert, t->timeout_ms, 0,
                              cb_tcp_tunnel_con, p);
    if (!p->target) {
        ns_log(c, "tunnel: target connection cannot be made");
        free_pair(p);
        ns_close(c);
        return 0;
    }
    const char *ip = ns_ip(c);
    ns_log(c, "tunnel: client %s to %s:%u", ip ? ip : "?", t->target_host, (unsigned)t->target_port);
    ns_connect(p->target);
    // A target that failed at once (no descriptor or memory for its socket, say) ends the pair
    // now: held until the next maintenance pass, each client of a burst would keep the descriptor
    // that the next one's target needs.
    ns_connection *target = p->target;
    if (target->error) {
        ns_log(c, "tunnel: target cannot be opened: %s", errstr(target->error));
        target->error = 0;  // said here
        ns_close(target);
        ns_close(c);  // the pair goes with it
    }
    return 0;
}

int cb_tcp_tunnel_con(ns_connection *c, int ev, void *arg, void *user) {
    ns_tnl_con *p = (ns_tnl_con *)user;
    if (!p) return 0;
    if (p->draining) {
        drain(p, c, ev);
        return 0;
    }
    int s = side_of(p, c);
    ns_connection *other = side(p, 1 - s);
    switch (ev) {
    case NS_EV_DATA: {
        ns_data_chunk *d = (ns_data_chunk *)arg;
        if (!other || !d->len) break;
        ns_send(other, d->data, (ptrdiff_t)d->len);
        // The other side's queue is full: stop reading this side until it drains.
        if (ns_tnl_param_pending_limit && other->out.len - other->out.pos >= ns_tnl_param_pending_limit) {
            p->paused[s] = 1;
            c->status &= (uint8_t)~NS_STATUS_READABLE;
        }
        break;
    }
    case NS_EV_READABLE:
        if (p->paused[s]) c->status &= (uint8_t)~NS_STATUS_READABLE;
        break;
    case NS_EV_SENT:
    case NS_EV_CONNECTED:
        // The queue of this side drained (or the target is up with its early bytes flushed).
        if (c->out.len == 0) {
            resume(p, 1 - s);
            pass_half_close(p, s);
        }
        break;
    case NS_EV_POLL:
        // An orderly close by the peer of a plain side is a half-close, also while the target
        // connects (it is passed on once the target is up): the pair lives on until both
        // directions have ended.
        if (c->error == NS_ERROR_CONNECTION_CLOSED && !p->eof[s] && plain(c) && other) {
            c->error = 0;
            p->eof[s] = 1;
            if (p->eof[1 - s]) {
                if (c->out.len == 0 && other->out.len == 0) {
                    end_pair(p, c);
                    ns_close(c);
                    break;
                }
            }
            pass_half_close(p, 1 - s);
        } else if (p->eof[0] && p->eof[1] && p->shut[0] && p->shut[1]) {
            end_pair(p, c);
            ns_close(c);
        } else if (c->out.len == 0) {
            pass_half_close(p, s);
        }
        break;
    case NS_EV_CLOSING: end_pair(p, c); break;
    default: break;
    }
    return 0;
}
