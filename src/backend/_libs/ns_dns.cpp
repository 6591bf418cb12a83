#include "ns_dns.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ns_endpoint.h"
#include "str.h"

namespace {

// The name servers in the order they were made: each a dotted quad or "localhost" (own copy).
char *dns_servers[NS_DNS_MAX_SERVERS];
uint32_t dns_servers_count = 0;

ns_dns_name *dns_names[NS_DNS_CACHE_SIZE];
uint32_t dns_names_count = 0;  // ring index: the slot the next new name takes
uint32_t dns_names_used = 0;   // slots filled

uint16_t dns_txnid = 0;  // fallback ids when the kernel gives no randomness

// A query: header, QNAME (at most 255 bytes for a name of at most 253), QTYPE, QCLASS.
constexpr size_t QUERY_MAX = 12 + 255 + 4;
constexpr size_t MESSAGE_MAX = 512;
constexpr size_t MAX_ANSWERS = 10;
constexpr int MAX_POINTER_DEPTH = 5;

inline uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// The name in wire form (labels, then the zero byte) into out; a single trailing dot is the
// root and adds nothing. Its length, or 0 when the name cannot be asked.
size_t encode_name(const char *name, uint8_t *out) {
    size_t n = strlen(name);
    if (n && name[n - 1] == '.') n--;
    if (n == 0 || n > 253) return 0;
    size_t o = 0, start = 0;
    for (size_t i = 0; i <= n; i++) {
        if (i < n && name[i] != '.') continue;
        size_t label = i - start;
        if (label == 0 || label > 63) return 0;
        out[o++] = (uint8_t)label;
        memcpy(out + o, name + start, label);
        o += label;
        start = i + 1;
    }
    out[o++] = 0;
    return o;
}

// The question of an A query for the name, as it stands in the query and in its answer.
size_t encode_question(const char *name, uint8_t *out) {
    size_t n = encode_name(name, out);
    if (!n) return 0;
    const uint8_t type_class[4] = {0, 1, 0, 1};
    memcpy(out + n, type_class, 4);
    return n + 4;
}

uint16_t next_txnid(void) {
    static uint8_t pool[64];
    static size_t left = 0;
    if (left < 2) {
        if (str_random_bytes(pool, sizeof pool) == 0) {
            left = sizeof pool;
        } else {
            dns_txnid = (uint16_t)(dns_txnid + 1 + (ns_clock_us() & 0xFF));
            return dns_txnid;
        }
    }
    uint16_t id;
    memcpy(&id, pool + sizeof pool - left, 2);
    left -= 2;
    return id;
}

const char *server_host(uint32_t i) { return i < dns_servers_count && dns_servers[i] ? dns_servers[i] : ""; }

const char *host_of(const ns_connection *c) {
    if (!c->address) return nullptr;
    switch (ns_type(c)) {
    case NS_TYPE_TCP: return ((const ns_tcp_address *)c->address)->host;
    case NS_TYPE_UDP: return ((const ns_udp_address *)c->address)->host;
    case NS_TYPE_ICMP: return ((const ns_icmp_address *)c->address)->host;
    default: return nullptr;
    }
}

// Wakes every record waiting for the entry's name: the error becomes its pending error, or it
// gets NS_EV_RESOLVED and goes on with its own course. The walk ends once as many records woke
// as asked for the name (a count that is never less than the records waiting).
void wake(ns_dns_name *e, uint32_t ip, int error) {
    uint32_t left = e->waiting;
    e->waiting = 0;
    if (!left) return;
    char copy[256];  // the entry may give way while callbacks run
    snprintf(copy, sizeof copy, "%s", e->name);
    for (ns_connection *c = ns_connections, *next; c && left; c = next) {
        next = c->next;
        if (!(c->state & NS_STATE_RESOLVING) || ns_is_closed(c)) continue;
        const char *h = host_of(c);
        if (!h || strcmp(h, copy) != 0) continue;
        c->state &= (uint8_t)~NS_STATE_RESOLVING;
        left--;
        if (error) {
            ns_error(c, error);
            continue;
        }
        uint32_t v = ip;
        ns_endpoint_call(c, NS_EV_RESOLVED, &v);
        if (!ns_is_closed(c)) ns_endpoint_resolved(c, ip);
    }
}

void dns_process_resolved(ns_dns_name *e) { wake(e, e->ip, e->error); }

ns_dns_name *get_dns_name(const char *name) {
    for (uint32_t i = 0; i < dns_names_used; i++)
        if (dns_names[i] && !strcmp(dns_names[i]->name, name)) return dns_names[i];
    return nullptr;
}

// Ends the entry's query record, if one is open: its socket is closed, and nothing that still
// arrives for it is read.
void close_query(ns_dns_name *e) {
    ns_connection *q = e->query;
    if (!q) return;
    e->query = nullptr;
    q->user = nullptr;
    ns_close(q);
}

void release_entry(ns_dns_name *e) {
    if (!e) return;
    close_query(e);
    free(e->name);
    free(e);
}

// A new entry in the slot at the ring index; the oldest gives way when all are filled, and
// records still waiting for it fail.
ns_dns_name *new_entry(const char *name) {
    ns_dns_name *e = (ns_dns_name *)calloc(1, sizeof *e);
    if (!e || !(e->name = strdup(name))) {
        free(e);
        return nullptr;
    }
    uint32_t slot = dns_names_count;
    ns_dns_name *old = dns_names[slot];
    dns_names[slot] = e;
    dns_names_count = (dns_names_count + 1) % NS_DNS_CACHE_SIZE;
    if (dns_names_used < NS_DNS_CACHE_SIZE) dns_names_used++;
    if (old) {
        if (old->pending) {
            ns_log(nullptr, " DNS | lookup dropped: %s", old->name);
            wake(old, 0, NS_ERROR_DNS_RESOLVE);
        }
        release_entry(old);
    }
    return e;
}

// The query message of the entry: header with its id, one question.
size_t build_query(const ns_dns_name *e, uint8_t *q) {
    memcpy(q, &e->txnid, 2);
    const uint8_t head[10] = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};  // RD; one question
    memcpy(q + 2, head, sizeof head);
    return 12 + encode_question(e->name, q + 12);
}

int dns_parser(ns_connection *c, char *data, size_t len);

// Events of a query record (user: its entry, NULL once the query has ended). The socket is up:
// the query goes out. A failure before that (no descriptor to be had, a connect that failed) is
// transient: the core makes the socket anew at its next pass, until the deadline. A failure
// after it ends the socket; the deadline ends the query.
int dns_query_event(ns_connection *c, int ev, void *, void *user) {
    ns_dns_name *e = (ns_dns_name *)user;
    if (!e || e->query != c) return 0;
    if (ev == NS_EV_UDP_READY && !e->sent) {
        uint8_t q[QUERY_MAX];
        size_t n = build_query(e, q);
        ns_log(c, "request %s on %s", e->name, ((const ns_udp_address *)c->address)->host);
        e->sent = 1;
        ns_send(c, q, (ptrdiff_t)n);
    } else if (ev == NS_EV_ERROR && e->sent) {
        close_query(e);
    } else if (ev == NS_EV_DELETED) {
        e->query = nullptr;
    }
    return 0;
}

// A query record of its own for the entry, dialled to its server from a port the kernel picks: a
// socket serves one query. The query goes out once the socket is up.
void open_query(ns_dns_name *e) {
    const char *host = server_host(e->server);
    ns_udp_address *a = (ns_udp_address *)calloc(1, sizeof *a);
    if (!a || !(a->host = strdup(host))) {
        free(a);
        return;  // the deadline ends the query
    }
    a->port = NS_DNS_PORT;
    ns_connection *q = ns_endpoint_create(NS_TYPE_DNS, a, dns_query_event, e);
    if (!q) {
        free(a->host);
        free(a);
        return;
    }
    q->kind |= NS_KIND_UDP;
    q->parser = dns_parser;
    e->query = q;
    e->sent = 0;
    ns_udp_restart(q);
}

void dns_send_request(ns_dns_name *e) {
    if (e->error && dns_servers_count) e->server = (uint8_t)((e->server + 1u) % dns_servers_count);
    if (e->server >= dns_servers_count) e->server = 0;
    e->deadline = ns_clock() + ns_param_dns_timeout;
    e->pending = 1;
    e->txnid = next_txnid();
    close_query(e);
    if (dns_servers_count) open_query(e);  // without a server the deadline ends the query
}

void not_parsed(ns_connection *c) { ns_log(c, "error: not parsed"); }

// A datagram on a query's socket: the answer when it is a response with the query's id and
// question.
void dns_parse_answer(ns_connection *c, const uint8_t *m, size_t len) {
    ns_dns_name *e = (ns_dns_name *)c->user;
    if (!e || e->query != c || !e->pending) return;  // the query has ended
    ns_dns_answer a;
    if (ns_dns_read_answer(m, len, &a) < 0) return not_parsed(c);
    if (!a.response) {
        ns_log(c, "error: answer dropped: %s", "not a response");
        return;
    }
    if (a.id != e->txnid) {
        ns_log(c, "error: answer dropped: %s", "unknown id");
        return;
    }
    uint8_t want[QUERY_MAX];
    size_t wn = encode_question(e->name, want);
    if (!a.question_len || a.question_len != wn || memcmp(m + 12, want, wn) != 0) {
        ns_log(c, "error: answer dropped: %s", "other question");
        return;
    }
    close_query(e);
    e->resolved = 1;
    e->pending = 0;
    uint32_t ip = a.ip;
    if (a.rcode == 0 && ip) {
        e->ip = ip;
        e->error = 0;
        e->deadline = ns_clock() + ns_param_dns_cashetime;
        char dotted[16];
        ns_iptostr_ex(dotted, ip);
        ns_log(c, "resolved: %s = %s", e->name, dotted);
    } else {
        e->ip = 0;
        e->error = NS_ERROR_DNS_RESOLVE;
        e->deadline = ns_clock() + ns_param_dns_timeout;
        ns_log(c, "lookup failed: %s", e->name);
    }
    dns_process_resolved(e);
}

}  // namespace

int ns_dns_read_answer(const uint8_t *m, size_t len, ns_dns_answer *out) {
    memset(out, 0, sizeof *out);
    if (len < 12 || len > MESSAGE_MAX) return -1;
    uint16_t qd = be16(m + 4), an = be16(m + 6);
    if (qd > 1 || an > MAX_ANSWERS) return -1;
    char text[256];
    size_t p = 12;
    if (qd == 1) {
        size_t n = ns_dns_parse_name(m, len, p, text);
        if (!n || p + n + 4 > len) return -1;
        out->question_len = n + 4;
        p += out->question_len;
    }
    for (uint16_t i = 0; i < an; i++) {  // dns_parse_rr
        size_t n = ns_dns_parse_name(m, len, p, text);
        if (!n || p + n + 10 > len) return -1;
        p += n;
        uint16_t type = be16(m + p), cls = be16(m + p + 2), rdlen = be16(m + p + 8);
        p += 10;
        if (p + rdlen > len) return -1;
        if (type == 1 && cls == 1 && rdlen == 4) {
            out->ip = be32(m + p);
            break;
        }
        if (type == 28 && cls == 1 && rdlen == 16) break;  // IPv6 only: no address for this stack
        p += rdlen;
    }
    memcpy(&out->id, m, 2);
    out->response = (m[2] & 0x80) ? 1 : 0;
    out->rcode = m[3] & 0x0F;
    return 0;
}

namespace {

int dns_parser(ns_connection *c, char *data, size_t len) {
    dns_parse_answer(c, (const uint8_t *)data, len);
    return len > (size_t)INT32_MAX ? INT32_MAX : (int)len;  // the whole datagram
}

void dns_create(const char *text) {
    if (dns_servers_count >= NS_DNS_MAX_SERVERS) return;
    const char *host = text && ns_strtoip(text) ? text : "127.0.0.1";
    char *copy = strdup(host);
    if (copy) dns_servers[dns_servers_count++] = copy;
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; }

// The "nameserver" lines of the resolver's file.
void read_resolv_conf(const char *path) {
    FILE *f = path ? fopen(path, "re") : nullptr;
    if (!f) return;
    char line[200];  // at most 199 characters of a line count
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n && line[n - 1] != '\n' && !feof(f)) {  // the rest of a longer line is not a line
            int ch;
            while ((ch = fgetc(f)) != EOF && ch != '\n') {}
        }
        if (line[0] == '#' || strncmp(line, "nameserver", 10) != 0) continue;
        char *save = nullptr;
        strtok_r(line, " \t", &save);
        char *field = strtok_r(nullptr, " \t", &save);
        if (field) {
            while (*field && is_space(*field)) field++;
            size_t fl = strlen(field);
            while (fl && is_space(field[fl - 1])) field[--fl] = 0;
        }
        dns_create(field);
    }
    fclose(f);
}

}  // namespace

size_t ns_dns_parse_name(const uint8_t *msg, size_t len, size_t off, char *out) {
    // dns_parse_name_depth, iterative over the pointer levels.
    size_t olen = 0;
    out[0] = 0;
    size_t result = 0;
    size_t p = off;
    for (int depth = 0;;) {
        if (p >= len) return 0;
        uint8_t b = msg[p];
        if (b == 0) {
            if (depth == 0) result = p + 1 - off;
            break;
        }
        if (b & 0xC0) {
            if (p + 1 >= len) return 0;
            size_t target = ((size_t)(b & 0x3F) << 8) | msg[p + 1];
            if (depth == 0) result = p + 2 - off;
            if (target >= len) return 0;
            if (msg[target] & 0xC0) break;  // a pointer to a pointer ends the name
            if (++depth > MAX_POINTER_DEPTH) return 0;
            p = target;
            continue;
        }
        if (p + 1 + b > len) return 0;
        for (size_t i = 0; i <= b && olen < 255; i++) {
            if (i == 0) {
                if (olen) out[olen++] = '.';
            } else {
                out[olen++] = (char)msg[p + i];
            }
        }
        out[olen] = 0;
        p += 1 + (size_t)b;
    }
    return result;
}

void ns_dns_init(void) {
    dns_servers_count = 0;
    if (ns_param_dns_servers) {
        std::string list = ns_param_dns_servers;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(',', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) dns_create(list.substr(start, end - start).c_str());
            start = end + 1;
        }
    }
    read_resolv_conf(ns_param_dns_resolv_conf);
    ns_log(nullptr, " DNS | %d dns-servers created:", (int)dns_servers_count);
    for (uint32_t i = 0; i < dns_servers_count; i++) ns_log(nullptr, " DNS | - %s", server_host(i));
}

void ns_dns_resolve(ns_connection *c, const char *name) {
    if (!name) return;
    uint8_t wire[QUERY_MAX];
    bool askable = encode_name(name, wire) != 0;
    ns_dns_name *e = askable ? get_dns_name(name) : nullptr;
    if (askable && !e) e = new_entry(name);
    if (!e) {
        ns_log(nullptr, " DNS | lookup failed: %s", name);
        if (c) {
            c->state &= (uint8_t)~NS_STATE_RESOLVING;
            ns_error(c, NS_ERROR_DNS_RESOLVE);
        }
        return;
    }
    if (c) e->waiting++;
    if (e->resolved) {
        if (!c || !c->quiet) ns_log(nullptr, " DNS | resolved from cache: %s", name);
        dns_process_resolved(e);
        return;
    }
    if (e->pending) {
        if (e->query) ns_log(e->query, "wait response: %s", name);
        else ns_log(nullptr, " DNS | wait response: %s", name);
        return;
    }
    dns_send_request(e);
}

void ns_dns_expire(void) {
    uint64_t now = ns_clock();
    for (uint32_t i = 0; i < dns_names_used; i++) {
        ns_dns_name *e = dns_names[i];
        if (!e || now < e->deadline) continue;
        e->resolved = 0;
        if (e->pending) {
            close_query(e);
            e->error = NS_ERROR_DNS_TIMEOUT;
            e->pending = 0;
            dns_process_resolved(e);
        }
    }
}

void ns_dns_free(void) {
    for (uint32_t i = 0; i < NS_DNS_CACHE_SIZE; i++) {
        release_entry(dns_names[i]);
        dns_names[i] = nullptr;
    }
    dns_names_count = dns_names_used = 0;
    for (uint32_t i = 0; i < dns_servers_count; i++) {
        free(dns_servers[i]);
        dns_servers[i] = nullptr;
    }
    dns_servers_count = 0;
}
