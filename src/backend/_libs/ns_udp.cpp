/*
 * Opens, feeds and drains UDP sockets for dialled and bound records alike; the listener bit in the
 * record's state decides which path is taken. ns_udp_restart makes the socket and either binds it
 * or finds the peer's address, and ns_udp_setup then connects a dialled one. Outgoing datagrams
 * are stored in the output buffer as a head followed by the payload, and ns_udp_flush takes them
 * off one at a time once the address block's ready flag is up. ns_udp_recv stores a bound record's
 * latest sender as the peer that later answers go to, while ns_udp_send bypasses both queue and
 * peer.
 */
#include "ns_udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "ns_endpoint.h"

namespace {

// Head of one queued datagram in the output buffer; the payload follows it.
struct udp_head {
    // The output buffer is a plain run of bytes, so this length is what keeps one datagram apart
    // from the next.
    uint32_t len;
    sockaddr_in to;  // bound records: the sender that was being answered when it was queued
};

inline bool bound(const ns_connection *c) { return ns_has(c->state, NS_STATE_LISTENER); }

ns_udp_address *addr(ns_connection *c) { return (ns_udp_address *)c->address; }

sockaddr_in inet(uint32_t ip, uint16_t port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip);
    return sa;
}

void set_local(ns_connection *c, uint32_t ip) {
    if (ip == 0x7F000001u) c->status |= NS_STATUS_LOCAL;
    else c->status &= (uint8_t)~NS_STATUS_LOCAL;
}

int set_broadcast(int fd, int on) {
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0 ? (errno ? errno : EINVAL) : 0;
}

// The socket is up: a failure that was repeating has ended.
void came_up(ns_connection *c) {
    addr(c)->ready = 1;
    c->repeat_error = 0;
}

ns_connection *make(const char *host, ns_callback cb, void *user) {
    ns_udp_address *a = (ns_udp_address *)calloc(1, sizeof *a);
    if (!a) return nullptr;
    // A bound record passes no host and keeps a null one. Until ns_endpoint_create succeeds, the
    // address block and its host copy belong to this function, so both failure paths free them.
    if (host && !(a->host = strdup(host))) {
        free(a);
        return nullptr;
    }
    ns_connection *c = ns_endpoint_create(NS_TYPE_UDP, a, cb, user);
    if (!c) {
        free(a->host);
        free(a);
        return nullptr;
    }
    return c;
}

}  // namespace

void ns_udp_restart(ns_connection *c) {
    ns_udp_address *a = addr(c);
    if (!a || ns_is_closed(c)) return;
    bool quiet = c->quiet;
    // Lowered before anything else, so that ns_udp_flush sends nothing on a socket that is not yet
    // bound or connected.
    a->ready = 0;
    if (c->fd >= 0) ns_endpoint_drop(c);
    ns_attempt_log(c, "create socket");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A failed socket() does not end the attempt here: a dialled record still goes on to find its
    // address, while a bound one stops at the descriptor test after its event.
    if (fd < 0) ns_error(c, errno ? errno : EMFILE);
    else c->fd = fd;
    if (c->fd >= 0 && a->broadcast) {
        int e = set_broadcast(c->fd, 1);
        if (e) ns_error(c, e);
    }
    if (bound(c)) {
        ns_attempt_log(c, "bind udp on port %u", a->bind_port);
        // The callback may close the record or leave an error on it, hence the test right after
        // it.
        ns_endpoint_call(c, NS_EV_UDP_BIND, nullptr);
        if (ns_is_closed(c) || c->fd < 0 || c->error) return;
        int e = ns_endpoint_attach(c);
        if (e) {
            ns_error(c, e);
            return;
        }
        sockaddr_in sa = inet(0, a->bind_port);  // 0.0.0.0
        if (bind(c->fd, (const sockaddr *)&sa, sizeof sa) < 0) {
            ns_error(c, errno ? errno : EINVAL);
            return;
        }
        if (quiet) ns_log(c, "bind udp on port %u", a->bind_port);  // the failure has ended
        came_up(c);
        ns_flush(c);
        return;
    }
    // Zero means the host is not a usable numeric address and sends the record to the resolver
    // instead.
    a->ip = ns_strtoip(a->host);
    set_local(c, a->ip);
    if (a->ip) {
        ns_udp_setup(c, a->ip);
        return;
    }
    ns_attempt_log(c, "UDP resolve %s", a->host ? a->host : "(null)");
    c->state |= NS_STATE_RESOLVING;
    ns_endpoint_resolve(c, a->host);
}

// Second half of opening a dialled record, run once its address is known. Connecting a UDP socket
// sends nothing; it fixes the destination, which is why ns_udp_sendto can use plain send() for
// these records.
void ns_udp_setup(ns_connection *c, uint32_t ip) {
    ns_udp_address *a = addr(c);
    if (!a || ns_is_closed(c)) return;
    a->ip = ip;
    char text[16];
    ns_iptostr_ex(text, ip);
    ns_attempt_log(c, "setup address: %s:%u", text, a->port);
    a->peer = inet(ip, a->port);
    set_local(c, ip);
    if (c->fd < 0 || c->error) return;  // the socket's failure is pending
    int e = ns_endpoint_attach(c);
    if (!e && connect(c->fd, (const sockaddr *)&a->peer, sizeof a->peer) < 0) e = errno ? errno : EINVAL;
    if (e) {
        ns_error(c, e);
        return;
    }
    if (c->quiet) ns_log(c, "setup address: %s:%u", text, a->port);  // the failure has ended
    came_up(c);
    ns_endpoint_call(c, NS_EV_UDP_READY, nullptr);
    // The ready callback may have closed the record, so that is tested before the waiting
    // datagrams go out.
    if (!ns_is_closed(c)) ns_flush(c);
}

void ns_udp_drop(ns_connection *c) {
    ns_attempt_log(c, "delete socket");
    c->in.len = c->in.pos = c->out.len = c->out.pos = 0;
    ns_endpoint_drop(c);
    c->state &= (uint8_t)~NS_STATE_RESOLVING;
    if (ns_udp_address *a = addr(c)) a->ready = 0;
}

void ns_udp_queue(ns_connection *c, const void *data, ptrdiff_t len) {
    size_t n = len < 0 ? strlen((const char *)data) : (size_t)len;
    if (n == 0) return;
    ns_udp_address *a = addr(c);
    if (n > NS_UDP_MAX_DATAGRAM) {
        ns_log(c, "send %zu bytes: %s", n, errstr(EMSGSIZE));
        return;
    }
    udp_head h;
    memset(&h, 0, sizeof h);
    h.len = (uint32_t)n;
    if (a && bound(c)) {
        // The address block starts zeroed, so the family stays different from AF_INET until
        // ns_udp_recv has stored a first sender.
        if (a->peer.sin_family != AF_INET) {
            ns_log(c, "send %zu bytes: %s", n, "no datagram to answer yet");
            return;
        }
        // Copied now because the next datagram received replaces a->peer, and this answer may
        // still be waiting then.
        h.to = a->peer;
    }
    size_t before = c->out.len;
    if (ns_write_buffer(&c->out, &h, sizeof h) < 0 || ns_write_buffer(&c->out, data, (ptrdiff_t)n) < 0) {
        // Takes off whatever was added since the start of this call. A head left without its
        // payload would make ns_udp_flush read the following bytes as the wrong datagram.
        ns_trim_buffer(&c->out, c->out.len - before);
        ns_log(c, "write error: %s", errstr(ENOMEM));
        ns_error(c, ENOMEM);
    }
}

void ns_udp_flush(ns_connection *c) {
    ns_udp_address *a = addr(c);
    if (c->fd < 0 || !a || !a->ready) return;
    size_t sent = 0;
    while (c->out.len - c->out.pos >= sizeof(udp_head) && c->fd >= 0 && !ns_is_closed(c)) {
        udp_head h;
        // Copied out because payloads of any length precede it, so a head can lie at an unaligned
        // position.
        memcpy(&h, c->out.data + c->out.pos, sizeof h);
        const char *data = c->out.data + c->out.pos + sizeof h;
        // ns_udp_sendto takes a bound record's destination from a->peer. The queued destination
        // stands in there during the write, and the current sender is put back afterwards.
        sockaddr_in keep = a->peer;
        if (bound(c)) a->peer = h.to;
        ssize_t n = ns_write(c, data, h.len);
        if (bound(c)) a->peer = keep;
        if (n < 0) {
            c->status &= (uint8_t)~NS_STATUS_WRITABLE;
            break;
        }
        if (n == 0) break;
        sent += (size_t)n;
        // Steps over the whole entry, whatever count the write returned, since a datagram is never
        // continued. With a 20-byte head, a 100-byte payload moves the position by 120.
        ns_walk_buffer(&c->out, sizeof h + h.len);
    }
    if (sent && c->out.len == 0) {
        ns_log(c, "%zu bytes was sent", sent);
        ns_endpoint_call(c, NS_EV_SENT, &sent);
    }
}

ssize_t ns_udp_recv(ns_connection *c, char *buf, size_t n) {
    sockaddr_in from;
    socklen_t fl = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t r = recvfrom(c->fd, buf, n, 0, (sockaddr *)&from, &fl);
    ns_udp_address *a = addr(c);
    // A dialled socket is connected: only its peer's datagrams arrive, and the peer stays.
    if (r >= 0 && a && bound(c) && from.sin_family == AF_INET) {
        a->peer = from;
        a->ip = ntohl(from.sin_addr.s_addr);
        a->port = ntohs(from.sin_port);
        set_local(c, a->ip);
    }
    return r;
}

ssize_t ns_udp_sendto(ns_connection *c, const void *data, size_t len) {
    ns_udp_address *a = addr(c);
    if (bound(c)) return sendto(c->fd, data, len, MSG_NOSIGNAL, (const sockaddr *)&a->peer, sizeof a->peer);
    return send(c->fd, data, len, MSG_NOSIGNAL);
}

ns_connection *ns_udp_create(const char *host, uint16_t port, ns_callback cb, void *user) {
    ns_connection *c = make(host ? host : "127.0.0.1", cb, user);
    if (!c) return nullptr;
    c->kind |= NS_KIND_CLIENT;
    addr(c)->port = port;
    // Runs before any socket exists; if the callback closes the record, ns_udp_restart returns
    // without opening one.
    ns_endpoint_call(c, NS_EV_CREATED, nullptr);
    ns_udp_restart(c);
    return c;
}

ns_connection *ns_udp_bind(uint16_t port, ns_callback cb, void *user) {
    ns_connection *c = make(nullptr, cb, user);
    if (!c) return nullptr;
    // Must be set before ns_udp_restart, which chooses between binding and dialling by this bit.
    c->state |= NS_STATE_LISTENER;
    addr(c)->bind_port = port;
    ns_udp_restart(c);
    return c;
}

ssize_t ns_udp_send(ns_connection *c, uint32_t ip, uint16_t port, uint8_t broadcast, const void *data, ptrdiff_t len) {
    if (!c || !data || !ns_has(c->kind, NS_KIND_UDP) || !c->address) {
        errno = EINVAL;
        return -1;
    }
    size_t n = len < 0 ? strlen((const char *)data) : (size_t)len;
    ns_udp_address *a = addr(c);
    uint16_t want = broadcast ? 1 : 0;
    if (want != a->broadcast) {
        a->broadcast = want;  // a socket made later gets it too
        if (c->fd >= 0) set_broadcast(c->fd, want);
    }
    sockaddr_in to = inet(ip, port);
    ssize_t r;
    if (c->fd < 0) {
        errno = EBADF;
        r = -1;
    } else {
        r = sendto(c->fd, data, n, MSG_NOSIGNAL, (const sockaddr *)&to, sizeof to);
    }
    // Logging can overwrite errno, so it is saved here and restored for the caller at the end.
    int e = errno;
    if (r >= 0) {
        ns_stat_sent += (uint64_t)r;
        ns_endpoint_log_data(c, "<-", data, (size_t)r);
    }
    if (ns_on_log) {
        char text[16];
        ns_iptostr_ex(text, ip);
        if (r >= 0) ns_log(c, "%s:%u <- %zu bytes | sent", text, port, (size_t)r);
        else ns_log(c, "%s:%u <- %zu bytes | error: %s", text, port, n, errstr(e));
    }
    errno = e;
    return r;
}
