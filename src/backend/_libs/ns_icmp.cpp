// ICMP pingers.
#include "ns_icmp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "ns_endpoint.h"

// 8 bytes of ICMP header and 56 bytes of payload.
#define ICMP_REQUEST_SIZE 64
// Holds the longest IPv4 header (15 * 4 = 60 bytes) and a 64-byte reply, 124 bytes in all;
// recvfrom cuts off what a longer message has beyond that.
#define ICMP_READ_SIZE 128

// Asked again after a callback has run, since the handler may have closed the connection.
static bool is_pinger(const ns_connection *c) {
    return c && (c->kind & NS_KIND_ICMP) && c->address && !(c->status & NS_STATUS_CLOSED);
}

static ns_icmp_address *address_of(ns_connection *c) { return (ns_icmp_address *)c->address; }

// Internet checksum (RFC 1071).
static uint16_t checksum(const uint8_t *p, size_t n) {
    // The bytes are added as big-endian 16-bit words and the carries folded back in: 0x1FFFE
    // becomes 0xFFFF. The 32 words of a request cannot overflow the 32-bit sum.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)p[i] << 8 | p[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n & 1) sum += (uint32_t)p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return (uint16_t)~sum;
}

// Echo request: type 8, code 0, checksum, identifier, sequence 1, payload 0x61 + i.
static void build_request(uint32_t id, uint8_t *r) {
    // The checksum field has to be zero while the sum over the whole request is taken.
    memset(r, 0, ICMP_REQUEST_SIZE);
    r[0] = 8;
    // Only the low 16 bits of the id fit: 0x12345 goes out as 0x23 0x45.
    r[4] = (uint8_t)(id >> 8);
    r[5] = (uint8_t)id;
    r[7] = 1;
    for (int i = 0; i < ICMP_REQUEST_SIZE - 8; i++) r[8 + i] = (uint8_t)(0x61 + i);
    uint16_t sum = checksum(r, ICMP_REQUEST_SIZE);
    r[2] = (uint8_t)(sum >> 8);
    r[3] = (uint8_t)sum;
}

// Registers the socket and builds the request and target: 0 or an error number.
static int setup_address(ns_connection *c) {
    // Needs a->ip already set, in host byte order. The request built here is sent unchanged by
    // each later ping.
    ns_icmp_address *a = address_of(c);
    char ip[16];
    ns_iptostr_ex(ip, a->ip);
    ns_attempt_log(c, "setup address: %s", ip);
    int e = ns_endpoint_attach(c);
    if (e) return e;
    build_request(c->id, a->request);
    memset(&a->target, 0, sizeof a->target);
    a->target.sin_family = AF_INET;
    a->target.sin_port = 0;
    a->target.sin_addr.s_addr = htonl(a->ip);
    return 0;
}

// Makes the raw socket and resolves the target; an address is set up at once.
static void open_pinger(ns_connection *c) {
    ns_icmp_address *a = address_of(c);
    ns_attempt_begin(c);
    ns_attempt_log(c, "create socket");
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd < 0) {
        ns_attempt_fail(c, errno ? errno : EIO);
        return;
    }
    c->fd = fd;
    // Zero means the host is not a numeric address and has to be looked up; setup then waits for
    // ns_icmp_resolved. Each reopening comes through here, so a name is looked up anew.
    a->ip = ns_strtoip(a->host);
    if (!a->ip) {
        ns_attempt_log(c, "ICMP resolve %s", a->host);
        ns_attempt_done(c);
        // Set before the lookup starts, so that ns_icmp_resolved finds the flag in place and
        // clears it.
        c->state |= NS_STATE_RESOLVING;
        ns_endpoint_resolve(c, a->host);
        return;
    }
    int e = setup_address(c);
    if (e) {
        ns_attempt_fail(c, e);
        return;
    }
    ns_attempt_done(c);
    ns_endpoint_call(c, NS_EV_ICMP_READY, nullptr);
}

ns_connection *ns_icmp_create(const char *host, ns_callback cb, void *user) {
    if (!host) host = "127.0.0.1";
    ns_icmp_address *a = (ns_icmp_address *)calloc(1, sizeof *a);
    char *h = strdup(host);
    if (a) a->host = h;
    // From here the address record, with its host copy, belongs to the connection; if creation
    // fails, both are freed below.
    ns_connection *c = a && h ? ns_endpoint_create(NS_TYPE_ICMP, a, cb, user) : nullptr;
    if (!c) {
        free(a);
        free(h);
        return nullptr;
    }
    ns_endpoint_call(c, NS_EV_CREATED, nullptr);
    if (is_pinger(c)) open_pinger(c);
    return c;
}

void ns_icmp_resolved(ns_connection *c, uint32_t ip) {
    if (!is_pinger(c)) return;
    c->state &= (uint8_t)~NS_STATE_RESOLVING;
    if (c->fd < 0) return;  // dropped meanwhile: the maintenance pass starts again
    address_of(c)->ip = ip;
    int e = setup_address(c);
    if (e) ns_error(c, e);
    else ns_endpoint_call(c, NS_EV_ICMP_READY, nullptr);
}

// One ping at a time: a call while a reply is awaited is ignored without an event. NS_EV_PING_SENT
// is reported before the checks and the sending, so a failure can still follow it.
void ns_icmp_ping(ns_connection *c, uint16_t timeout) {
    if (!is_pinger(c) || (c->state & NS_STATE_AWAITING)) return;
    ns_icmp_address *a = address_of(c);
    ns_log(c, "ping %s", a->host);
    ns_endpoint_call(c, NS_EV_PING_SENT, nullptr);
    if (!is_pinger(c)) return;
    if (c->fd < 0) {  // the socket could not be made: the ping fails with its error
        ns_error(c, c->repeat_error ? c->repeat_error : EBADF);
        return;
    }
    // The lookup has not delivered an address yet, so there is no target to send to.
    if (!a->ip) {
        ns_error(c, NS_ERROR_DNS_RESOLVE);
        return;
    }
    c->state |= NS_STATE_AWAITING;
    c->timeout = timeout;
    c->write_time = ns_clock();
    timeval tv;
    // 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = timeout / 1000;
    tv.tv_usec = (suseconds_t)(timeout % 1000) * 1000;
    setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ssize_t n = sendto(c->fd, a->request, ICMP_REQUEST_SIZE, 0, (const sockaddr *)&a->target, sizeof a->target);
    if (n > 0) {
        ns_stat_sent += (uint64_t)n;
        ns_endpoint_log_data(c, "<-", a->request, (size_t)n);
    } else if (n < 0 && errno) {
        ns_error(c, errno);
    }
}

// Every ICMP message the host gets reaches the raw socket: at most a budget of them is taken in
// a run, the rest waits for the loop's next turn.
void ns_icmp_read(ns_connection *c) {
    uint8_t buf[ICMP_READ_SIZE];
    // Clears the mark a previous run may have left; it is set again only if this run also uses up
    // its budget.
    ns_endpoint_backlog(c, false);
    for (uint32_t taken = 0; is_pinger(c) && c->fd >= 0; taken++) {
        if (taken == NS_PARSE_BUDGET) {
            ns_endpoint_backlog(c, true);
            return;
        }
        ns_icmp_address *a = address_of(c);
        sockaddr_in from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(c->fd, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The socket is drained or failed, so it no longer counts as readable.
            c->status &= (uint8_t)~NS_STATUS_READABLE;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ns_log(c, "read error");
                ns_error(c, errno);
            }
            return;
        }
        // A raw IPv4 socket delivers the IP header too. The low four bits of its first byte give
        // its length in 32-bit words: 0x45 means 5 * 4 = 20 bytes.
        size_t header = (size_t)(buf[0] & 0x0F) * 4;
        if (n < 1 || (size_t)n < header) continue;
        const uint8_t *icmp = buf + header;
        size_t len = (size_t)n - header;
        // Counts every ICMP message read, also those meant for others, without the IP header.
        ns_stat_received += len;
        ns_endpoint_log_data(c, "->", icmp, len < ICMP_REQUEST_SIZE ? len : ICMP_REQUEST_SIZE);
        // The awaited reply: an echo reply from the target with the request's identifier and
        // sequence number.
        if (len < 8 || !(c->state & NS_STATE_AWAITING) || fl < sizeof from || from.sin_family != AF_INET ||
            from.sin_addr.s_addr != a->target.sin_addr.s_addr || icmp[0] != 0 || icmp[1] != 0 ||
            memcmp(icmp + 4, a->request + 4, 4) != 0)
            continue;
        // Cleared before the callback, so that the handler can start the next ping from within it.
        c->state &= (uint8_t)~NS_STATE_AWAITING;
        uint32_t rtt = (uint32_t)(ns_clock() - c->write_time);
        ns_log(c, "pong %s (%u ms)", a->host, rtt);
        ns_endpoint_call(c, NS_EV_PONG, &rtt);
    }
}

// Ends the outstanding ping before NS_EV_PING_FAILED is reported, so the handler may ping again.
void ns_icmp_error(ns_connection *c, int code) {
    c->state &= (uint8_t)~NS_STATE_AWAITING;
    // A failed lookup or a missing reply keeps the socket; anything else makes it anew.
    if (code != NS_ERROR_DNS_RESOLVE && code != NS_ERROR_REQUEST_TIMEOUT && code != NS_ERROR_BUSY &&
        code != NS_ERROR_ICMP_RESPONSE) {
        ns_attempt_log(c, "delete socket");
        c->state &= (uint8_t)~NS_STATE_RESOLVING;
        // Buffered bytes belong to the old socket and must not carry over to the next one.
        c->in.len = c->in.pos = c->out.len = c->out.pos = 0;
        ns_endpoint_drop(c);
    }
    ns_endpoint_call(c, NS_EV_PING_FAILED, &code);
}

void ns_icmp_maintain(ns_connection *c) {
    // A negative descriptor is left by a failed opening or a dropped socket; this pass makes the
    // new one.
    if (c->fd < 0 && c->address) open_pinger(c);
}
