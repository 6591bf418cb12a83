#include "ns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "ns_tls.h"
#include "ns_endpoint.h"
#include "ns_icmp.h"
#include "str.h"
#include "time_.h"

// ---- tunables, hooks, state ----------------------------------------------------------------

uint32_t ns_param_poll_interval = 100;
uint32_t ns_param_max_events = 32;
uint32_t ns_param_listen_queue_size = 32;
size_t ns_param_buffer_size = 65536;
size_t ns_param_in_limit = 16u * 1024u * 1024u;
size_t ns_param_in_budget = 64u * 1024u * 1024u;
size_t ns_param_out_limit = 16u * 1024u * 1024u;
// A subscriber 4 MiB behind on what it did not ask for (beyond what the sockets hold) is minutes
// behind on a slow link, and a few such fit the gateway's memory. Above 1 MiB for 10 s catches one
// that keeps falling behind (taking 5 KB/s of 270 KB/s: closed some 15 s after it subscribed)
// and lets a burst drain.
size_t ns_param_unasked_limit = 4u * 1024u * 1024u;
size_t ns_param_unasked_soft_limit = 1024u * 1024u;
uint32_t ns_param_unasked_soft_time = 10000;
uint32_t ns_param_timeout = 10000;
// Long enough for the calls a client had in flight when it was closed, and for its close frame;
// short and small enough that a peer which keeps sending costs little.
uint32_t ns_param_linger_time = 2000;
size_t ns_param_linger_bytes = 65536;
uint32_t ns_param_dns_timeout = 3000;
uint32_t ns_param_dns_cashetime = 60000;
uint8_t ns_param_ssl_create_self_signed = 1;
const char *ns_param_ssl_protocols = "TLSv1.2,TLSv1.3";
const char *ns_param_ssl_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
const char *ns_param_ssl_key_file = nullptr;
const char *ns_param_ssl_cert_file = nullptr;
const char *ns_param_ssl_chain_file = nullptr;
const char *ns_param_ssl_root_file = nullptr;
const char *ns_param_allowed_ip = nullptr;
uint8_t ns_param_exit_on_listen_port_error = 0;
const char *ns_param_dns_servers = nullptr;
const char *ns_param_dns_resolv_conf = "/etc/resolv.conf";
uint32_t ns_param_ip_obfuscate = 0;

void (*ns_on_log)(const char *line) = nullptr;
void (*ns_on_log_data)(const char *line) = nullptr;
void (*ns_on_recv)(ns_connection *c, const char *data, size_t count) = nullptr;
void (*ns_on_send)(ns_connection *c, const char *data, size_t count) = nullptr;
int (*ns_on_accept)(const char *ip) = nullptr;
void (*ns_on_accepted)(const char *ip) = nullptr;
void (*ns_on_decepted)(const char *ip) = nullptr;
ns_frame_sizer ns_frame_sizers[NS_LAYER_WS + 1] = {};

ns_connection *ns_connections = nullptr;
uint32_t ns_next_id = 1;
char ns_temp_buf[NS_TEMP_BUF_SIZE];
uint64_t ns_stat_sent = 0;
uint64_t ns_stat_turns = 0;
uint64_t ns_stat_received = 0;
uint64_t ns_stat_tcp_accept_requests = 0;
uint32_t ns_stat_active_tcp_connections = 0;
size_t ns_stat_in_buffered = 0;
uint32_t ns_stat_lingering = 0;

static int epoll_handle = -1;
static epoll_event *epoll_events = nullptr;
static uint32_t epoll_events_len = 0;
static uint64_t last_event_poll = 0;
static uint64_t prev_event_poll = 0;  // the pass before it
static void (*poll_handlers_arr[NS_MAX_POLL_HANDLERS])(void);
static uint32_t poll_handlers_len = 0;
static int inited = 0;
static int poll_depth = 0;  // ns_poll calls on the stack (a callback may turn the loop)
static uint64_t last_check_cert = 0;

#define LOCALHOST_IP 0x7F000001u
#define COUNTDOWN_START 3

// ---- small helpers -------------------------------------------------------------------------

static inline bool is_stream(const ns_connection *c) { return ns_has(c->kind, NS_KIND_TCP | NS_KIND_UNIX); }
static inline bool is_listener(const ns_connection *c) { return is_stream(c) && ns_has(c->state, NS_STATE_LISTENER); }

static void call(ns_connection *c, int ev, void *arg) { ns_emit(c, ev, arg); }

static char *dup_text(const char *s) { return s ? strdup(s) : nullptr; }

// ---- input budget --------------------------------------------------------------------------

// Allocations from this size on are mapped on their own, so that freeing one gives its memory
// back at once (a threshold that adapts upwards would keep large freed buffers in the heap).
#define NS_MMAP_THRESHOLD (128u * 1024u)
// Bytes of large input buffers (of NS_TRIM_FROM bytes and more) freed after which the heap's free
// pages are handed back at the next pass; small buffers come and go with every message.
#define NS_TRIM_FROM (32u * 1024u)
#define NS_TRIM_AFTER (4u * 1024u * 1024u)

static void clear_backlog(ns_connection *c);

static size_t released_since_trim = 0;
// What all input buffers hold beyond their first growth step, counted with budget_step (the
// step when it was last counted anew).
static size_t budgeted_total = 0;
static size_t budget_step = 65536;

static size_t growth_step(void) { return ns_param_buffer_size ? ns_param_buffer_size : 65536; }

static size_t budgeted(size_t n) { return n > budget_step ? n - budget_step : 0; }

// Brings ns_stat_in_buffered and the budget up to date with the record's input buffer.
static void count_input(ns_connection *c) {
    size_t now = c->in.data ? c->in.size : 0;
    if (now < c->in_counted && c->in_counted >= NS_TRIM_FROM) released_since_trim += c->in_counted - now;
    ns_stat_in_buffered = ns_stat_in_buffered - c->in_counted + now;
    budgeted_total = budgeted_total - budgeted(c->in_counted) + budgeted(now);
    c->in_counted = now;
}

// Largest size the record's input buffer may have: one growth step, and what the budget has left
// beside the other records (SIZE_MAX without a budget).
static size_t budget_room(const ns_connection *c) {
    if (!ns_param_in_budget) return SIZE_MAX;
    if (budget_step != growth_step()) {  // the tunable changed: every buffer is counted anew
        budget_step = growth_step();
        budgeted_total = 0;
        for (const ns_connection *r = ns_connections; r; r = r->next) budgeted_total += budgeted(r->in_counted);
    }
    size_t others = budgeted_total - budgeted(c->in_counted);
    size_t left = others < ns_param_in_budget ? ns_param_in_budget - others : 0;
    return left > SIZE_MAX - budget_step ? SIZE_MAX : left + budget_step;
}

// Whether the record's buffer may be shrunk or freed now: not while its read path or parser runs
// (further up the stack, when a callback turned another record's reads).
static bool input_movable(const ns_connection *c) { return !c->in_use && c->in.data && !c->in_dropped; }

// Gives the record's input buffer size bytes (and its terminating byte), telling the layer
// above when the data moved; false when there is no memory (the buffer is as it was).
static bool resize_input(ns_connection *c, size_t size) {
    ns_buffer *b = &c->in;
    uintptr_t old = (uintptr_t)b->data;  // only compared and handed on, never dereferenced
    __asm__("" : "+r"(old));
    char *p = (char *)realloc(b->data, size + 1);
    if (!p) return false;
    b->data = p;
    b->size = size;
    count_input(c);
    if (old && (uintptr_t)p != old) call(c, NS_EV_BUFFER_MOVED, (void *)old);
    return true;
}

// Gives back the room of input buffers beyond their first step that they do not use.
static void take_back_slack(const ns_connection *grower) {
    size_t step = budget_step;
    for (ns_connection *c = ns_connections; c; c = c->next) {
        if (c == grower || !input_movable(c) || c->in.size <= step || c->in.len >= c->in.size) continue;
        resize_input(c, c->in.len > step ? c->in.len : step);
    }
}

// The record other than grower that holds the most input, when it holds more than grower.
static ns_connection *largest_holder(const ns_connection *grower) {
    ns_connection *most = nullptr;
    for (ns_connection *c = ns_connections; c; c = c->next) {
        if (c == grower || !input_movable(c) || !budgeted(c->in_counted)) continue;
        if (!most || c->in_counted > most->in_counted) most = c;
    }
    return most && most->in_counted > grower->in_counted ? most : nullptr;
}

// The record's input goes for good: nothing more is read or parsed until the link ends. The
// buffer is freed at once unless a read path or parser of the record is under way further up
// the stack (then once it has returned).
static void drop_input(ns_connection *c) {
    c->in_dropped = 1;
    clear_backlog(c);
    if (c->in_use || !c->in.data) return;
    ns_free_buffer(&c->in);
    count_input(c);
}

// The record gives way to the budget: its input goes at once, and it fails at the next pass.
static void give_way(ns_connection *c, const ns_connection *grower) {
    if (c == grower)
        ns_log(c, "input budget full: %zu bytes of input dropped (no record holds more)", c->in.len - c->in.pos);
    else
        ns_log(c, "input budget full: %zu bytes of input dropped (the most held; record %u needs room)",
               c->in.len - c->in.pos, grower->id);
    ns_log(c, "read error");
    ns_error(c, NS_ERROR_OVERFLOW);
    drop_input(c);
}

// Makes the budget leave the record's buffer room for need bytes: unused room of other buffers
// first, then the records holding the most input give way. false when the record itself had to.
static bool make_room(ns_connection *c, size_t need) {
    if (budget_room(c) >= need) return true;
    take_back_slack(c);
    while (budget_room(c) < need) {
        ns_connection *v = largest_holder(c);
        if (!v) {
            give_way(c, c);
            return false;
        }
        give_way(v, c);
    }
    return true;
}

// Gives the heap's free pages back once enough input memory was released.
static void trim_heap(void) {
    if (released_since_trim < NS_TRIM_AFTER) return;
    released_since_trim = 0;
    malloc_trim(0);
}

static unsigned countdown(const ns_connection *c) {
    return (unsigned)(c->flags & NS_FLAG_COUNTDOWN_MASK) >> NS_FLAG_COUNTDOWN_SHIFT;
}

static void set_countdown(ns_connection *c, unsigned v) {
    c->flags =
        (uint8_t)((c->flags & ~NS_FLAG_COUNTDOWN_MASK) | ((v << NS_FLAG_COUNTDOWN_SHIFT) & NS_FLAG_COUNTDOWN_MASK));
}

// stamp lies in the past and at least timeout ms before now.
static bool elapsed(uint64_t now, uint64_t stamp, uint32_t timeout) { return stamp < now && now - stamp >= timeout; }

// ---- output limit --------------------------------------------------------------------------

// What waits for the peer: the output buffer and what a layer above holds.
static size_t queued_output(const ns_connection *c) {
    size_t n = c->out.len - c->out.pos;
    return n > SIZE_MAX - c->held ? SIZE_MAX : n + c->held;
}

// The work the peer caused: its output queued and its calls a layer above holds.
static size_t caused(const ns_connection *c) {
    size_t n = queued_output(c);
    return n > SIZE_MAX - c->pending ? SIZE_MAX : n + c->pending;
}

static bool output_full(const ns_connection *c) {
    return c->paced && ns_param_out_limit && caused(c) > ns_param_out_limit;
}

uint64_t ns_output_end(const ns_connection *c) { return c ? c->written + queued_output(c) : 0; }

// ---- output pushed unasked -----------------------------------------------------------------

// Where the bytes pushed unasked that are still queued lie in the record's output stream: spans of
// stream positions (as ns_output_end counts them: written is where the socket has taken the
// stream up to), consecutive pushes merged into one span. Spans the socket has taken are dropped
// as it takes them; the record is freed with the last one.
struct unasked_span {
    uint64_t from, to;
};
struct ns_unasked {
    uint64_t since;   // ns_clock since when owed has been above the soft bound (0: not)
    uint64_t marked;  // bytes of the spans held
    unasked_span *span;
    size_t first, count, size;  // the spans held: span[first .. first + count)
};

static void drop_unasked(ns_connection *c) {
    if (!c->unasked) return;
    free(c->unasked->span);
    free(c->unasked);
    c->unasked = nullptr;
}

size_t ns_unasked_owed(const ns_connection *c) {
    const ns_unasked *u = c ? c->unasked : nullptr;
    if (!u || !u->count) return 0;
    uint64_t from = u->span[u->first].from;
    uint64_t owed = u->marked - (c->written > from ? c->written - from : 0);
    return owed > SIZE_MAX ? SIZE_MAX : (size_t)owed;
}

// The socket took more of the stream (written went up).
static void unasked_taken(ns_connection *c) {
    ns_unasked *u = c->unasked;
    while (u->count && u->span[u->first].to <= c->written) {
        u->marked -= u->span[u->first].to - u->span[u->first].from;
        u->first++;
        u->count--;
    }
    if (!u->count) drop_unasked(c);
}

void ns_mark_unasked(ns_connection *c, size_t n) {
    if (!c || !n || ns_is_closed(c) || c->unasked_over) return;
    ns_unasked *u = c->unasked;
    if (!u && !(u = c->unasked = (ns_unasked *)calloc(1, sizeof *u))) return;  // no memory: not counted
    size_t queued = queued_output(c);
    uint64_t to = ns_output_end(c), from = to - (n < queued ? n : queued);
    if (u->count && u->span[u->first + u->count - 1].to == from) {
        u->span[u->first + u->count - 1].to = to;
    } else {
        if (u->first + u->count == u->size) {
            if (u->first) {
                memmove(u->span, u->span + u->first, u->count * sizeof *u->span);
                u->first = 0;
            } else {
                size_t size = u->size ? u->size * 2 : 4;
                unasked_span *p = (unasked_span *)realloc(u->span, size * sizeof *p);
                if (!p) return;
                u->span = p;
                u->size = size;
            }
        }
        u->span[u->first + u->count++] = unasked_span{from, to};
    }
    u->marked += to - from;
}

// At each pass: a backlog back within the soft bound ends its time above it.
static void watch_unasked(ns_connection *c) {
    if (c->unasked && c->unasked->since && ns_unasked_owed(c) <= ns_param_unasked_soft_limit) c->unasked->since = 0;
}

static ns_frame_sizer sizer_of(const ns_connection *c) {
    return c->layer <= NS_LAYER_WS ? ns_frame_sizers[c->layer] : nullptr;
}

static uint64_t frame_size(const ns_connection *c, const char *p, size_t avail) {
    ns_frame_sizer size = sizer_of(c);
    return size && avail ? size(p, avail) : 0;
}

// The socket took n bytes of out from its read position: out_frame_left follows the frame under
// way through them.
static void follow_frames(ns_connection *c, size_t n) {
    if (!sizer_of(c)) return;
    const char *p = c->out.data + c->out.pos;
    size_t avail = c->out.len - c->out.pos, off = c->out_frame_left;
    uint64_t left = 0;
    if (n < off) {
        left = off - n;
    } else {
        while (off < n) {
            uint64_t f = frame_size(c, p + off, avail - off);
            if (!f) break;  // not a frame's start: nothing to follow until the queue is empty
            if (f > n - off) {
                left = f - (n - off);
                break;
            }
            off += (size_t)f;
        }
    }
    c->out_frame_left = left > UINT32_MAX ? UINT32_MAX : (uint32_t)left;
}

// The record is closed for its backlog: out keeps the rest of the frame under way, and as many
// whole frames as TLS must be offered again.
static void cut_output(ns_connection *c) {
    size_t avail = c->out.len - c->out.pos;
    size_t need = c->tls ? c->tls->retry : 0, keep = c->out_frame_left;
    while (keep < need && keep < avail) {
        uint64_t f = frame_size(c, c->out.data + c->out.pos + keep, avail - keep);
        keep = !f || f >= avail - keep ? avail : keep + (size_t)f;
    }
    if (keep > avail) keep = avail;
    ns_log(c, "%zu bytes queued behind the frame under way dropped", avail - keep);
    c->out.len = c->out.pos + keep;
    if (!keep) c->out.len = c->out.pos = 0;
}

int ns_admit_unasked(ns_connection *c, size_t *owed_out) {
    if (owed_out) *owed_out = 0;
    if (!c || ns_is_closed(c)) return 0;  // nothing is queued there
    if (c->unasked_over) return -1;
    size_t owed = ns_unasked_owed(c);
    if (owed_out) *owed_out = owed;
    ns_unasked *u = c->unasked;
    if (!u) return 0;
    bool soft = ns_param_unasked_soft_limit && owed > ns_param_unasked_soft_limit;
    uint64_t now = soft ? ns_clock() : 0;
    if (!soft) u->since = 0;
    else if (!u->since) u->since = now ? now : 1;
    bool hard = ns_param_unasked_limit && owed > ns_param_unasked_limit;
    if (!hard && !(soft && now - u->since >= ns_param_unasked_soft_time)) return 0;
    ns_log(c, "%zu bytes pushed unasked still owed%s: closed", owed, hard ? "" : " for too long");
    c->unasked_over = 1;
    drop_unasked(c);
    cut_output(c);
    return 1;
}

// Records whose read path stopped at its budget: the loop takes them up at its next turn.
static uint32_t backlogs = 0;

static void set_backlog(ns_connection *c) {
    if (!c->backlog) backlogs++;
    c->backlog = 1;
}

static void clear_backlog(ns_connection *c) {
    if (c->backlog) backlogs--;
    c->backlog = 0;
}

// ---- clock, log lines, text helpers --------------------------------------------------------

uint64_t ns_clock(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t ns_clock_us(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static const char *kind_tag(const ns_connection *c) {
    if (ns_has(c->kind, NS_KIND_ICMP)) return "ICMP | ";
    if (ns_has(c->kind, NS_KIND_DNS)) return " DNS | ";
    if (ns_has(c->state, NS_STATE_TLS)) return " SSL | ";
    if (ns_has(c->kind, NS_KIND_UDP)) return " UDP | ";
    if (ns_has(c->kind, NS_KIND_TCP)) return " TCP | ";
    if (ns_has(c->kind, NS_KIND_UNIX)) return "UNIX | ";
    if (ns_has(c->kind, NS_KIND_SERIAL)) return " SER | ";
    return "";
}

void ns_format_log_line(char *line, size_t size, uint32_t id, const ns_connection *record, const char *format,
                        va_list ap) {
    if (!size) return;
    int n;
    if (id) n = snprintf(line, size, "[%09u] %s", id, record ? kind_tag(record) : "");
    else n = snprintf(line, size, "[---------] ");
    if (n < 0) n = 0, line[0] = 0;
    if ((size_t)n < size) vsnprintf(line + n, size - (size_t)n, format, ap);
}

void ns_vlog(ns_connection *c, const char *format, va_list ap) {
    if (!ns_on_log || !format) return;
    char line[256];
    ns_format_log_line(line, sizeof line, c ? c->id : 0, c, format, ap);
    ns_on_log(line);
}

void ns_log(ns_connection *c, const char *format, ...) {
    if (!ns_on_log || !format) return;
    va_list ap;
    va_start(ap, format);
    ns_vlog(c, format, ap);
    va_end(ap);
}

// One dump line of a successful read (dir "->") or write ("<-").
static void log_data(ns_connection *c, const char *dir, const void *data, size_t count) {
    if (!ns_on_log_data) return;
    size_t cap = (count + 32) * 2;
    char *line = (char *)malloc(cap);
    if (!line) return;
    int n = snprintf(line, cap, "[%09u] %s %zu B | ", c->id, dir, count);
    if (n < 0) n = 0;
    static const char digits[] = "0123456789ABCDEF";
    const uint8_t *p = (const uint8_t *)data;
    size_t o = (size_t)n;
    for (size_t i = 0; i < count && o + 2 < cap; i++) {
        line[o++] = digits[p[i] >> 4];
        line[o++] = digits[p[i] & 15];
    }
    line[o] = 0;
    ns_on_log_data(line);
    free(line);
}

uint32_t ns_ntohl(uint32_t v) { return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24); }

uint16_t ns_ntohs(uint16_t v) { return (uint16_t)((v << 8) | (v >> 8)); }

void ns_iptostr_ex(char *out, uint32_t ip) {
    snprintf(out, 16, "%u.%u.%u.%u", (ip >> 24) & 255u, (ip >> 16) & 255u, (ip >> 8) & 255u, ip & 255u);
}

const char *ns_iptostr(uint32_t ip) {
    ns_iptostr_ex(ns_temp_buf, ip);
    return ns_temp_buf;
}

uint32_t ns_strtoip(const char *text) {
    if (!text) return 0;
    if (!strcmp(text, "localhost") || !strcmp(text, "127.0.0.1")) return LOCALHOST_IP;
    uint32_t ip = 0, part = 0;
    int dots = 0, digits = 0;
    for (const char *p = text;; p++) {
        if (*p >= '0' && *p <= '9') {
            part = part * 10 + (uint32_t)(*p - '0');
            if (part > 255) return 0;
            digits++;
        } else if (*p == '.' || *p == 0) {
            if (!digits) return 0;
            ip = (ip << 8) | part;
            part = 0;
            digits = 0;
            if (*p == 0) break;
            if (++dots > 3) return 0;
        } else {
            return 0;
        }
    }
    return dots == 3 ? ip : 0;
}

void ns_hexbuf(char *out, size_t out_size, const void *data, ptrdiff_t len, char sep) {
    if (!out || !out_size) return;
    out[0] = 0;
    if (!data) return;
    size_t n = len > 0 ? (size_t)len : strlen((const char *)data);
    if (!n) return;
    static const char digits[] = "0123456789ABCDEF";
    const uint8_t *p = (const uint8_t *)data;
    size_t unit = sep ? 3 : 2;
    size_t need = n * unit - (sep ? 1 : 0);  // without the NUL
    size_t take = n;
    bool cut = need + 1 > out_size;
    if (cut) {
        // Whole bytes (without their separator) followed by "..." and the NUL.
        take = out_size >= 4 ? (out_size - 4 + (sep ? 1 : 0)) / unit : 0;
        while (take && take * unit - (sep ? 1 : 0) + 4 > out_size) take--;
    }
    size_t o = 0;
    for (size_t i = 0; i < take; i++) {
        if (i && sep) out[o++] = sep;
        out[o++] = digits[p[i] >> 4];
        out[o++] = digits[p[i] & 15];
    }
    if (cut) {
        for (const char *d = "..."; *d && o + 1 < out_size; d++) out[o++] = *d;
    }
    out[o] = 0;
}

const char *ns_hexstr(const void *data, ptrdiff_t len, char sep) {
    ns_hexbuf(ns_temp_buf, sizeof ns_temp_buf, data, len, sep);
    return ns_temp_buf;
}

void ns_printhex(const void *data, ptrdiff_t len) { printf("\n%s\n", ns_hexstr(data, len, ' ')); }

uint32_t ns_rps(const char *format, ...) {
    static uint32_t count = 0, value = 0;
    static uint64_t last = 0;
    count++;
    uint64_t now = ns_clock();
    if (now - last >= 1000) {
        value = count;
        count = 0;
        last = now;
        if (format) {
            char text[1024];
            va_list ap;
            va_start(ap, format);
            vsnprintf(text, sizeof text, format, ap);
            va_end(ap);
            printf("NS_RPS: %u | %s\n", value, text);
        }
    }
    return value;
}

// ---- buffers -------------------------------------------------------------------------------

void ns_walk_buffer(ns_buffer *b, size_t n) {
    size_t left = b->len - b->pos;
    b->pos += n < left ? n : left;
    if (b->pos >= b->len) b->len = b->pos = 0;
}

void ns_shift_buffer(ns_buffer *b) {
    if (b->pos > 0 && b->len > b->pos) {
        memmove(b->data, b->data + b->pos, b->len - b->pos);
        b->len -= b->pos;
        b->pos = 0;
        b->data[b->len] = 0;
    }
}

void ns_trim_buffer(ns_buffer *b, size_t n) {
    b->len -= n < b->len ? n : b->len;
    if (b->pos > b->len) b->pos = b->len;
    if (b->data) b->data[b->len] = 0;
}

int ns_write_buffer(ns_buffer *b, const void *data, ptrdiff_t len) {
    if (!data) return 0;
    size_t n = len < 0 ? strlen((const char *)data) : (size_t)len;
    if (n > SIZE_MAX - 1 - b->len) return -1;
    if (b->len + n > b->size || !b->data) {
        // An empty buffer gets exactly what it holds (idle connections stay small); one that
        // already holds data grows by half again at least, so queueing many writes behind a
        // slow reader costs linear, not quadratic, copying.
        size_t size = b->len + n;
        if (b->len && b->size < (SIZE_MAX - 1) / 3 * 2 && size < b->size + b->size / 2) size = b->size + b->size / 2;
        char *p = (char *)realloc(b->data, size + 1);
        if (!p) return -1;
        b->data = p;
        b->size = size;
    }
    if (n) memcpy(b->data + b->len, data, n);
    b->len += n;
    b->data[b->len] = 0;
    return 0;
}

void ns_free_buffer(ns_buffer *b) {
    free(b->data);
    b->data = nullptr;
    b->size = b->len = b->pos = 0;
}

// ---- records and sockets -------------------------------------------------------------------

static int std_parser(ns_connection *c, char *data, size_t len) {
    ns_data_chunk chunk = {data, len, {0, 0}};
    call(c, NS_EV_DATA, &chunk);
    return len > (size_t)INT32_MAX ? INT32_MAX : (int)len;
}

static ns_connection *create_connection(unsigned type) {
    ns_connection *c = (ns_connection *)calloc(1, sizeof *c);
    if (!c) return nullptr;
    c->fd = -1;
    c->id = ns_next_id;
    ns_next_id = ns_next_id == UINT32_MAX ? 1 : ns_next_id + 1;
    c->flags = (uint8_t)((type << NS_FLAG_TYPE_SHIFT) & NS_FLAG_TYPE_MASK);
    switch (type) {
    case NS_TYPE_TCP:
        c->kind = NS_KIND_TCP;
        ns_stat_active_tcp_connections++;
        break;
    case NS_TYPE_UDP: c->kind = NS_KIND_UDP; break;
    case NS_TYPE_UNIX:
        c->kind = NS_KIND_UNIX;
        c->status |= NS_STATUS_LOCAL;
        break;
    case NS_TYPE_ICMP: c->kind = NS_KIND_ICMP; break;
    case NS_TYPE_DNS: c->kind = NS_KIND_DNS; break;
    case NS_TYPE_SERIAL: c->kind = NS_KIND_SERIAL; break;
    default: break;
    }
    c->parser = std_parser;
    c->next = ns_connections;
    if (ns_connections) ns_connections->prev = c;
    ns_connections = c;
    ns_log(c, "create connection");
    return c;
}

// Listeners are level-triggered: one that stopped at its accept budget is reported again.
static uint32_t epoll_mask(const ns_connection *c) {
    if (is_listener(c)) return EPOLLIN | EPOLLOUT;
    uint32_t m = EPOLLIN | EPOLLOUT | EPOLLET;
    if (is_stream(c) && !ns_has(c->state, NS_STATE_LISTENER)) m |= EPOLLRDHUP;
    return m;
}

// Registers the record's socket (made non-blocking where it is made), edge-triggered but for
// listeners. 0 or an error number.
static int attach_socket(ns_connection *c) {
    c->status |= NS_STATUS_READABLE | NS_STATUS_WRITABLE;
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = epoll_mask(c);
    ev.data.ptr = c;
    if (epoll_ctl(epoll_handle, EPOLL_CTL_ADD, c->fd, &ev) < 0) return errno ? errno : EINVAL;
    return 0;
}

static void detach_socket(ns_connection *c) {
    if (c->fd >= 0) epoll_ctl(epoll_handle, EPOLL_CTL_DEL, c->fd, nullptr);
}

static bool linger_start(ns_connection *c);

// Drops the record's socket from the loop and closes it; with linger, the socket lingers instead
// when it can (lingering close, below).
static void close_socket(ns_connection *c, bool linger = false) {
    if (c->fd < 0) return;
    if (!linger || !linger_start(c)) {
        detach_socket(c);
        close(c->fd);
    }
    c->fd = -1;
    if (ns_on_decepted && ns_has(c->kind, NS_KIND_ACCEPTED) && ns_type(c) == NS_TYPE_TCP && c->address) {
        char ip[16];
        ns_iptostr_ex(ip, ((ns_tcp_address *)c->address)->ip);
        ns_on_decepted(ip);
    }
}

static void free_address(ns_connection *c) {
    if (!c->address) return;
    switch (ns_type(c)) {
    case NS_TYPE_TCP: {
        ns_tcp_address *a = (ns_tcp_address *)c->address;
        if (a->host != (char *)(a + 1)) free(a->host);  // an accepted record's text is inline
        break;
    }
    case NS_TYPE_UNIX: free(((ns_unix_address *)c->address)->path); break;
    case NS_TYPE_UDP:
    case NS_TYPE_DNS: free(((ns_udp_address *)c->address)->host); break;
    case NS_TYPE_ICMP: free(((ns_icmp_address *)c->address)->host); break;
    case NS_TYPE_SERIAL: free(((ns_serial_address *)c->address)->path); break;
    default: break;
    }
    free(c->address);
    c->address = nullptr;
}

static const char *unix_path(const ns_connection *c) {
    return c->address ? ((const ns_unix_address *)c->address)->path : nullptr;
}

// ---- TLS -----------------------------------------------------------------------------------
// One session per record; the sessions, their contexts and the certificate files are ns_tls's.

static void tls_init(void) { ns_tls_init(); }

static void tls_release(void) { ns_tls_release(); }

// Sets up the session when needed and runs the handshake: 1 when it completed, 0 when it must
// be run again on the next edge or failed (pending error).
static int tls_handshake(ns_connection *c) { return ns_tls_handshake(c); }

// Like read(2): > 0 bytes, -1 with *err 0/EAGAIN (would block) or a failure code.
static ssize_t tls_read(ns_connection *c, char *buf, size_t n, int *err) { return ns_tls_read(c, buf, n, err); }

// Like write(2): > 0 bytes, 0 nothing written, -1 with *err 0/EAGAIN or a failure code.
static ssize_t tls_write(ns_connection *c, const char *buf, size_t n, int *err) { return ns_tls_write(c, buf, n, err); }

static void tls_free(ns_connection *c) { ns_tls_free(c); }

// Looks at the server's certificate, key and chain files.
static void tls_check_cert_files(void) { ns_tls_check_cert_files(); }

// ---- DNS -----------------------------------------------------------------------------------
// The asynchronous resolver is ns_dns.cpp; an answer comes back through ns_endpoint_resolved.

static void dns_init(void) { ns_dns_init(); }

// Asks for the name; c has the resolving bit set.
static void dns_resolve(ns_connection *c, const char *name) { ns_dns_resolve(c, name); }

// Expires cached answers and times out pending queries.
static void dns_expire(void) { ns_dns_expire(); }

static void dns_release(void) { ns_dns_free(); }

// ---- UDP, ICMP, serial ---------------------------------------------------------------------
// Reopening of dropped sockets and the kind-specific steps. UDP is ns_udp.cpp.

static void udp_maintain(ns_connection *c) {
    if (c->fd < 0) ns_udp_restart(c);
}

// What the endpoint modules use of the core (ns_endpoint.h).
ns_connection *ns_endpoint_create(unsigned type, void *address, ns_callback cb, void *user) {
    ns_connection *c = create_connection(type);
    if (!c) return nullptr;
    c->address = address;
    c->cb = cb;
    c->user = user;
    return c;
}
void ns_endpoint_call(ns_connection *c, int ev, void *arg) { call(c, ev, arg); }
int ns_endpoint_attach(ns_connection *c) { return attach_socket(c); }
void ns_endpoint_resolve(ns_connection *c, const char *host) { dns_resolve(c, host); }

void ns_endpoint_drop(ns_connection *c) {
    c->in_dropped = 0;
    close_socket(c);
}

void ns_endpoint_backlog(ns_connection *c, bool on) {
    if (on) set_backlog(c);
    else clear_backlog(c);
}

void ns_endpoint_log_data(ns_connection *c, const char *dir, const void *data, size_t count) {
    log_data(c, dir, data, count);
}

// ---- lingering close ------------------------------------------------------------------------
// A socket that lingers has no record: it is one slot here, registered with the loop under the
// slot's address, so the loop tells its events from those of records by where they point.

struct linger_slot {
    int fd;          // -1: the slot is free
    uint32_t id;     // the record's, for the log lines
    uint64_t until;  // ns_clock at which it is closed in any case
    size_t left;     // bytes it may still read and discard
};

static linger_slot linger_slots[NS_LINGER_MAX];
static uint32_t linger_cap = NS_LINGER_MAX;  // slots in use at most (set by ns_init)

static bool is_linger_slot(const void *p) { return (uintptr_t)p - (uintptr_t)linger_slots < sizeof linger_slots; }

static void linger_log(const linger_slot *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void linger_log(const linger_slot *s, const char *format, ...) {
    if (!ns_on_log) return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    ns_format_log_line(line, sizeof line, s->id, nullptr, format, ap);
    va_end(ap);
    ns_on_log(line);
}

static void linger_end(linger_slot *s, const char *why) {
    if (s->fd < 0) return;
    linger_log(s, "lingering close ended: %s", why);
    epoll_ctl(epoll_handle, EPOLL_CTL_DEL, s->fd, nullptr);
    close(s->fd);
    s->fd = -1;
    ns_stat_lingering--;
}

static void linger_end_all(const char *why) {
    for (linger_slot &s : linger_slots) linger_end(&s, why);
}

// Reads and discards what the peer sent, until it would block; ends the slot at the peer's end,
// a failure or the amount.
static void linger_drain(linger_slot *s) {
    static char sink[16384];
    while (s->fd >= 0) {
        ssize_t n = read(s->fd, sink, s->left < sizeof sink ? s->left : sizeof sink);
        if (n > 0) {
            s->left -= (size_t)n;
            if (!s->left) linger_end(s, "the amount was read");
        } else if (n == 0) {
            linger_end(s, "closed by peer");
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) linger_end(s, errstr(errno));
            return;
        }
    }
}

// The peer may go on sending into a closed socket: whether the record's close lingers. Not when
// the socket failed or the peer ended its side (nothing more comes), nor at the end of the program.
static bool may_linger(const ns_connection *c, int code) {
    auto gone = [](int e) {
        return (e > 0 && e < ERR_OFFSET) || e == NS_ERROR_CONNECTION_CLOSED || e == NS_ERROR_READ ||
            e == NS_ERROR_WRITE || (e >= NS_ERROR_SSL_INIT_CERT_FILE && e <= NS_ERROR_SSL_HANDSHAKE_TIMEOUT);
    };
    return inited && ns_param_linger_time && ns_param_linger_bytes && is_stream(c) && !is_listener(c) && c->fd >= 0 &&
        ns_has(c->state, NS_STATE_CONNECTED) && !c->peer_closed && !gone(code) && !gone(c->error);
}

// Shuts the sending side of the record's socket and moves the socket to a slot; false (the socket
// is the record's still) when it cannot linger.
static bool linger_start(ns_connection *c) {
    linger_slot *s = nullptr;
    for (uint32_t i = 0; i < linger_cap; i++) {
        linger_slot *t = &linger_slots[i];
        if (t->fd < 0) {
            s = t;
            break;
        }
        if (!s || t->until < s->until) s = t;
    }
    if (!s || shutdown(c->fd, SHUT_WR) != 0) return false;
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = s;
    if (s->fd >= 0) linger_end(s, "gave way to a newer one");
    if (epoll_ctl(epoll_handle, EPOLL_CTL_MOD, c->fd, &ev) != 0) return false;
    s->fd = c->fd;
    s->id = c->id;
    s->until = ns_clock() + ns_param_linger_time;
    s->left = ns_param_linger_bytes;
    ns_stat_lingering++;
    ns_log(c, "lingering close: sending side shut, input discarded for %u ms or %zu bytes", ns_param_linger_time,
           ns_param_linger_bytes);
    linger_drain(s);
    return true;
}

// At each pass: slots past their time are closed.
static void linger_expire(uint64_t now) {
    if (!ns_stat_lingering) return;
    for (linger_slot &s : linger_slots)
        if (s.fd >= 0 && now >= s.until) linger_end(&s, "time-out");
}

// ---- closing -------------------------------------------------------------------------------

// Drops the socket, keeps the record. code is the error of this close, handed to
// NS_EV_DISCONNECTED.
static void disconnect(ns_connection *c, int code) {
    if (ns_is_closed(c)) return;
    bool linger = may_linger(c, code);
    ns_log(c, "disconnect");
    c->status &= (uint8_t)~NS_STATUS_DISCONNECT;
    c->in.len = c->in.pos = 0;
    c->out.len = c->out.pos = 0;
    c->peer_closed = c->close_held = c->out_paused = c->out_refused = c->in_dropped = 0;
    c->unasked_over = 0;
    c->out_frame_left = 0;
    drop_unasked(c);
    clear_backlog(c);
    set_countdown(c, 0);  // no link, no inactivity
    ns_tls_shutdown(c);
    if (ns_has(c->kind, NS_KIND_SERIAL)) ns_serial_restore(c);
    close_socket(c, linger);
    bool was_connected = ns_has(c->state, NS_STATE_CONNECTED);
    c->state &= (uint8_t) ~(NS_STATE_CONNECTED | NS_STATE_CONNECTING | NS_STATE_RESOLVING);
    c->tls_flags &= (uint8_t)~NS_TLS_HANDSHAKE;
    if (was_connected) {
        c->last_error = code;
        call(c, NS_EV_DISCONNECTED, &c->last_error);
    }
    if (is_listener(c) && ns_has(c->kind, NS_KIND_UNIX) && c->bound) {
        if (unix_path(c)) unlink(unix_path(c));
        c->bound = 0;
    }
    tls_free(c);
}

static void close_ex(ns_connection *c, int code) {
    if (ns_is_closed(c) || c->closing) return;
    c->closing = 1;
    ns_log(c, "close");
    call(c, NS_EV_CLOSING, nullptr);
    ns_log(c, "closed");
    disconnect(c, code);
    c->status &= (uint8_t) ~(NS_STATUS_CLOSE_NOW | NS_STATUS_CLOSE_EMPTY | NS_STATUS_CLOSED);
    c->status |= NS_STATUS_CLOSED;
    c->closing = 0;
}

void ns_close(ns_connection *c) {
    if (c) close_ex(c, c->error);
}

void ns_close_softly(ns_connection *c) {
    if (!c || ns_is_closed(c)) return;
    ns_log(c, "close softly");
    if (ns_has(c->state, NS_STATE_CONNECTED)) c->status |= NS_STATUS_CLOSE_EMPTY;
    else c->status |= NS_STATUS_CLOSE_NOW;
}

void ns_disconnect(ns_connection *c) {
    if (c) c->status |= NS_STATUS_DISCONNECT;
}

void ns_error(ns_connection *c, int code) {
    if (c && !c->error) c->error = code;
}

ns_connection *ns_get_connection(uint32_t id) {
    for (ns_connection *c = ns_connections; c; c = c->next)
        if (c->id == id && !ns_is_closed(c)) return c;
    return nullptr;
}

int ns_listen_poll(void (*handler)(void)) {
    if (!handler || poll_handlers_len >= NS_MAX_POLL_HANDLERS) return -1;
    poll_handlers_arr[poll_handlers_len++] = handler;
    return 0;
}

// ---- read path -----------------------------------------------------------------------------

// The peer is not read while its answers pile up; reading resumes once they have drained to half
// (resume_reading). Whether the record is paused now.
static bool reading_paused(ns_connection *c) {
    if (c->out_paused) return true;
    if (!output_full(c)) return false;
    ns_log(c, "output queue full (%zu bytes, calls pending %u): reading paused", queued_output(c),
           (unsigned)c->pending);
    c->out_paused = 1;
    return true;
}

// Parses the unread input, at most *budget messages (parser calls that took input); what is left
// once the budget is spent waits for the next turn. Input the parser refuses ends the reading:
// neither it nor what follows it is parsed again.
static int parse_input(ns_connection *c, uint32_t *budget) {
    while (!c->in_dropped && c->in.len != c->in.pos) {
        if (reading_paused(c)) return 0;
        if (!*budget) {
            set_backlog(c);
            return 0;
        }
        c->parse_error = 0;
        size_t unread = c->in.len - c->in.pos;
        uint8_t in_use = c->in_use;
        c->in_use = 1;
        int r = c->parser ? c->parser(c, c->in.data + c->in.pos, unread) : (int)unread;
        c->in_use = in_use;
        if (r < 0) {
            int code = c->parse_error ? c->parse_error : NS_ERROR_PARSER;
            drop_input(c);
            return code;
        }
        if (r == 0) {
            ns_shift_buffer(&c->in);
            return 0;
        }
        (*budget)--;
        ns_walk_buffer(&c->in, (size_t)r);
    }
    return 0;
}

int ns_parse(ns_connection *c) {
    uint32_t all = UINT32_MAX;
    return parse_input(c, &all);
}

static void read_failed(ns_connection *c, int code) {
    ns_log(c, "read error");
    ns_error(c, code);
}

// Makes room for at least one more byte: 1 room made, 0 the buffer is full at its limit,
// -1 the record got an error instead.
static int grow_input(ns_connection *c) {
    ns_buffer *b = &c->in;
    if (b->len < b->size && b->data) return 1;
    size_t limit = ns_in_limit(c);
    if (limit && b->len >= limit) return 0;
    size_t step = growth_step();
    size_t size;
    if (b->size > SIZE_MAX - 1 - step || b->len > SIZE_MAX - 1 - step - b->size) size = SIZE_MAX - 1;
    else size = b->len + b->size + step;
    if (limit && size > limit) size = limit;
    // At least one step more (or up to the first step, which is outside the budget).
    size_t need = b->len < step ? step : b->len > SIZE_MAX - 1 - step ? SIZE_MAX - 1 : b->len + step;
    if (need > size) need = size;
    if (!make_room(c, need)) return -1;
    size_t budget = budget_room(c);
    if (size > budget) size = budget;
    if (size <= b->len) {
        read_failed(c, NS_ERROR_OVERFLOW);
        return -1;
    }
    if (!resize_input(c, size)) {
        read_failed(c, ENOMEM);
        return -1;
    }
    return 1;
}

// One read by kind: > 0 bytes, 0 end of stream, -1 with *err (0/EAGAIN: would block).
static ssize_t kind_read(ns_connection *c, char *buf, size_t n, int *err) {
    ssize_t r;
    if (ns_has(c->state, NS_STATE_TLS)) {
        if (!c->tls) {
            *err = 0;
            return -1;
        }
        return tls_read(c, buf, n, err);
    }
    if (ns_has(c->kind, NS_KIND_UDP)) {
        r = ns_udp_recv(c, buf, n);
    } else if (ns_has(c->kind, NS_KIND_TCP | NS_KIND_UNIX | NS_KIND_SERIAL)) {
        r = read(c->fd, buf, n);
    } else {
        *err = 0;
        return -1;
    }
    if (r < 0) *err = errno;
    return r;
}

// Shared landing area of reads into an empty record, so that a record holds only what it keeps.
static char *read_scratch = nullptr;
static size_t read_scratch_size = 0;

static char *scratch(size_t size) {
    if (read_scratch_size != size) {
        char *p = (char *)realloc(read_scratch, size);
        if (!p) return nullptr;
        read_scratch = p;
        read_scratch_size = size;
    }
    return read_scratch;
}

// short_drains: a plain stream socket whose event reported no hang-up counts as drained after a
// read that did not fill its room. With edge-triggered epoll, data or a close arriving after the
// event was taken raises a new event, so the read that would only return EAGAIN is saved.
// budget: the messages parsed in this run at most; input left by an earlier run's budget is
// parsed first.
static void read_input(ns_connection *c, bool short_drains, uint32_t budget) {
    if (c->backlog) {
        clear_backlog(c);
        int r = parse_input(c, &budget);
        if (r) {
            read_failed(c, r);
            return;
        }
        if (c->backlog || c->out_paused) return;
    }
    if (c->fd < 0 || c->peer_closed || c->in_dropped) return;
    if (short_drains && (ns_has(c->state, NS_STATE_TLS) || !ns_has(c->kind, NS_KIND_TCP | NS_KIND_UNIX)))
        short_drains = false;
    size_t total = 0;
    size_t step = growth_step();
    while (ns_has(c->status, NS_STATUS_READABLE) && !ns_is_closed(c) && c->fd >= 0) {
        if (reading_paused(c)) break;
        ns_buffer *b = &c->in;
        // An empty buffer smaller than a growth step is given back; the read then lands in the
        // scratch area and the record keeps a buffer of exactly what arrived.
        if (b->data && b->len == 0 && b->size < step) {
            ns_free_buffer(b);
            count_input(c);
        }
        bool fresh = !b->data;
        char *dst;
        size_t room_bytes;
        int room = 1;
        char probe;  // a full buffer at its limit: is there more?
        if (fresh) {
            // At most one step, which is outside the budget.
            size_t limit = ns_in_limit(c);
            room_bytes = limit && limit < step ? limit : step;
            dst = scratch(step);
            if (!dst) {
                read_failed(c, ENOMEM);
                break;
            }
        } else {
            room = grow_input(c);
            if (room < 0) break;
            dst = room ? b->data + b->len : &probe;
            room_bytes = room ? b->size - b->len : 1;
        }
        int err = 0;
        ssize_t n = kind_read(c, dst, room_bytes, &err);
        if (n < 0) {
            if (err == EINTR) continue;
            c->status &= (uint8_t)~NS_STATUS_READABLE;
            if (err != 0 && err != EAGAIN && err != EWOULDBLOCK) read_failed(c, err);
            break;
        }
        if (n == 0) {
            if (is_stream(c)) {
                // The peer's orderly close: what was read is parsed, the close is reported
                // once nothing is owed to the peer.
                c->status &= (uint8_t)~NS_STATUS_READABLE;
                c->peer_closed = 1;
                ns_log(c, "closed by peer");
                ns_error(c, NS_ERROR_CONNECTION_CLOSED);
                break;
            }
            if (ns_has(c->kind, NS_KIND_UDP)) continue;  // an empty datagram; more may wait
            break;
        }
        if (!room) {
            read_failed(c, NS_ERROR_OVERFLOW);
            break;
        }
        if (fresh) {
            char *p = (char *)malloc((size_t)n + 1);
            if (!p) {
                read_failed(c, ENOMEM);
                break;
            }
            memcpy(p, dst, (size_t)n);
            b->data = p;
            b->size = (size_t)n;
            b->len = b->pos = 0;
            count_input(c);
        }
        c->read_time = ns_clock();
        total += (size_t)n;
        char *data = b->data + b->len;
        b->len += (size_t)n;
        ns_stat_received += (uint64_t)n;
        b->data[b->len] = 0;
        log_data(c, "->", data, (size_t)n);
        ns_log(c, "read %zu bytes", (size_t)n);
        if (ns_on_recv) ns_on_recv(c, data, (size_t)n);
        call(c, NS_EV_READ, &total);
        if (ns_is_closed(c)) break;
        int r = parse_input(c, &budget);
        if (r) {
            read_failed(c, r);
            break;
        }
        if (c->backlog) break;  // the rest waits for the next turn, and so does the socket
        if (short_drains && room && (size_t)n < room_bytes) {
            c->status &= (uint8_t)~NS_STATUS_READABLE;
            break;
        }
    }
}

static void process_read(ns_connection *c, bool short_drains = false, uint32_t budget = NS_PARSE_BUDGET) {
    uint8_t in_use = c->in_use;
    c->in_use = 1;
    read_input(c, short_drains, budget);
    c->in_use = in_use;
    if (c->in_dropped && !c->in_use && c->in.data) drop_input(c);
}

void ns_read(ns_connection *c) {
    if (c) process_read(c);
}

// Parses what waited and reads on, once a paused record's output has drained to half the limit.
static void resume_reading(ns_connection *c) {
    if (!c->out_paused || (ns_param_out_limit && caused(c) > ns_param_out_limit / 2)) return;
    c->out_paused = 0;
    ns_log(c, "output queue drained: reading resumed");
    uint32_t budget = NS_PARSE_BUDGET;
    int r = parse_input(c, &budget);
    if (r) read_failed(c, r);
    else if (!c->out_paused && !c->backlog) process_read(c, false, budget);
}

// ---- write path ----------------------------------------------------------------------------

// A write the socket took. Output taken after the socket had refused more is the peer's progress
// on a backlog (taken_time).
void ns_wrote(ns_connection *c, size_t n) {
    ns_stat_sent += (uint64_t)n;
    c->written += (uint64_t)n;
    if (c->unasked) unasked_taken(c);
    c->write_time = ns_clock();
    if (c->out_refused) c->taken_time = c->write_time;
    c->out_refused = 0;
}

int ns_output_settled(const ns_connection *c, int more, uint64_t since) {
    if (!more && c->out.len == c->out.pos) return 1;
    if (c->write_time > since) since = c->write_time;
    return c->timeout && ns_clock() - since >= c->timeout;
}

// more: on a plain TCP socket, more bytes follow at once (MSG_MORE: the kernel holds a partial
// segment for them, so a head and the file sent behind it share packets).
static ssize_t write_some(ns_connection *c, const void *data, size_t len, bool more) {
    if (!c || !ns_has(c->status, NS_STATUS_WRITABLE) || c->fd < 0) return 0;
    ns_log(c, "send %zu bytes", len);
    ssize_t n;
    int err = 0;
    if (ns_has(c->state, NS_STATE_TLS)) {
        n = tls_write(c, (const char *)data, len, &err);
        if (n == 0) return 0;
    } else if (ns_has(c->kind, NS_KIND_TCP)) {
        n = send(c->fd, data, len, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0) err = errno;
    } else if (ns_has(c->kind, NS_KIND_UDP)) {
        ns_udp_address *a = (ns_udp_address *)c->address;
        if (!a) {
            ns_error(c, NS_ERROR_WRITE);
            return 0;
        }
        n = ns_udp_sendto(c, data, len);
        if (n < 0) err = errno;
    } else if (ns_has(c->kind, NS_KIND_UNIX | NS_KIND_SERIAL)) {
        n = write(c->fd, data, len);
        if (n < 0) err = errno;
    } else {
        ns_error(c, NS_ERROR_WRITE);
        return 0;
    }
    if (n < 0) {
        if (err == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            ns_log(c, "wait socket for write");
            c->out_refused = 1;
            return -1;
        }
        ns_log(c, "write error: %s", errstr(err));
        ns_error(c, err);
        return -1;
    }
    if (n == 0) {
        ns_error(c, NS_ERROR_WRITE);
        return 0;
    }
    log_data(c, "<-", data, (size_t)n);
    if (ns_on_send) ns_on_send(c, (const char *)data, (size_t)n);
    ns_wrote(c, (size_t)n);
    return n;
}

ssize_t ns_write(ns_connection *c, const void *data, size_t len) { return write_some(c, data, len, false); }

ssize_t ns_write_more(ns_connection *c, const void *data, size_t len) { return write_some(c, data, len, true); }

static void process_write(ns_connection *c) {
    if (c->fd < 0) return;
    if (ns_has(c->kind, NS_KIND_UDP)) {  // one datagram per send
        ns_udp_flush(c);
        return;
    }
    size_t sent = 0;
    size_t step = ns_param_buffer_size ? ns_param_buffer_size : 65536;
    while (c->out.len > c->out.pos && c->fd >= 0) {
        size_t chunk = c->out.len - c->out.pos;
        if (chunk > step) chunk = step;
        ssize_t n = ns_write(c, c->out.data + c->out.pos, chunk);
        if (n < 0) {
            c->status &= (uint8_t)~NS_STATUS_WRITABLE;
            break;
        }
        if (n == 0) break;
        sent += (size_t)n;
        follow_frames(c, (size_t)n);
        ns_walk_buffer(&c->out, (size_t)n);
    }
    if (c->out.len == 0) c->out_frame_left = 0;
    // A queue that never empties (a peer that keeps up only just) would grow by what was sent:
    // once the sent part outweighs the rest, the rest moves to the front (each byte moves at most
    // about once per time it is sent, so the cost stays linear).
    if (c->out.pos >= 4096 && c->out.pos >= c->out.len - c->out.pos) ns_shift_buffer(&c->out);
    if (sent && c->out.len == 0) {
        ns_log(c, "%zu bytes was sent", sent);
        call(c, NS_EV_SENT, &sent);
    }
}

void ns_flush(ns_connection *c) {
    if (c && !ns_is_closed(c)) process_write(c);
}

void ns_push(ns_connection *c, const void *data, ptrdiff_t len) {
    if (!c || ns_is_closed(c) || !data) return;
    if (ns_has(c->kind, NS_KIND_UDP)) {
        ns_udp_queue(c, data, len);
        return;
    }
    if (ns_write_buffer(&c->out, data, len) < 0) {
        ns_log(c, "write error: %s", errstr(ENOMEM));
        ns_error(c, ENOMEM);
    }
}

// Writes head and data from where they are with writev, each write at most step bytes; what
// the socket does not take is queued. For a plain stream socket with nothing queued before.
static void send_direct(ns_connection *c, const char *head, size_t head_len, const char *data, size_t len) {
    size_t step = ns_param_buffer_size ? ns_param_buffer_size : 65536;
    size_t done = 0, total = head_len + len, sent = 0;
    while (done < total && ns_has(c->status, NS_STATUS_WRITABLE) && c->fd >= 0) {
        struct iovec iov[2];
        int cnt = 0;
        size_t room = step;
        if (done < head_len) {
            size_t n = head_len - done < room ? head_len - done : room;
            iov[cnt].iov_base = (void *)(head + done);
            iov[cnt++].iov_len = n;
            room -= n;
        }
        size_t from = done > head_len ? done - head_len : 0;
        if (room && from < len) {
            iov[cnt].iov_base = (void *)(data + from);
            iov[cnt++].iov_len = len - from < room ? len - from : room;
        }
        ns_log(c, "send %zu bytes", (size_t)(iov[0].iov_len + (cnt > 1 ? iov[1].iov_len : 0)));
        ssize_t n = writev(c->fd, iov, cnt);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            c->status &= (uint8_t)~NS_STATUS_WRITABLE;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                ns_log(c, "wait socket for write");
                c->out_refused = 1;
            } else {
                ns_log(c, "write error: %s", errstr(err));
                ns_error(c, err);
                return;
            }
            break;
        }
        if (n == 0) {
            ns_error(c, NS_ERROR_WRITE);
            return;
        }
        ns_wrote(c, (size_t)n);
        done += (size_t)n;
        sent += (size_t)n;
    }
    if (done < head_len && ns_write_buffer(&c->out, head + done, (ptrdiff_t)(head_len - done)) < 0) {
        ns_error(c, ENOMEM);
        return;
    }
    size_t from = done > head_len ? done - head_len : 0;
    if (from < len && ns_write_buffer(&c->out, data + from, (ptrdiff_t)(len - from)) < 0) {
        ns_error(c, ENOMEM);
        return;
    }
    if (sizer_of(c)) c->out_frame_left = done && done < total ? (uint32_t)(total - done) : 0;  // one frame
    if (sent && c->out.len == 0) {
        ns_log(c, "%zu bytes was sent", sent);
        call(c, NS_EV_SENT, &sent);
    }
}

void ns_send_frame(ns_connection *c, const void *head, size_t head_len, const void *data, size_t len) {
    if (!c || ns_is_closed(c)) return;
    if (!data) len = 0;
    bool direct = c->out.len == c->out.pos && c->fd >= 0 && ns_has(c->state, NS_STATE_CONNECTED) &&
        !ns_has(c->state, NS_STATE_CONNECTING | NS_STATE_TLS) && ns_has(c->kind, NS_KIND_TCP | NS_KIND_UNIX) &&
        !ns_has(c->kind, NS_KIND_UDP) && !ns_on_send && !ns_on_log_data;
    if (direct) {
        if (c->out.len) c->out.len = c->out.pos = 0;
        send_direct(c, (const char *)head, head ? head_len : 0, (const char *)data, len);
        return;
    }
    size_t before = c->out.len;
    if ((head && head_len && ns_write_buffer(&c->out, head, (ptrdiff_t)head_len) < 0) ||
        (len && ns_write_buffer(&c->out, data, (ptrdiff_t)len) < 0)) {
        c->out.len = before;
        if (c->out.pos > c->out.len) c->out.pos = c->out.len;
        ns_log(c, "write error: %s", errstr(ENOMEM));
        ns_error(c, ENOMEM);
        return;
    }
    if (!ns_has(c->state, NS_STATE_CONNECTING)) ns_flush(c);
}

void ns_send(ns_connection *c, const void *data, ptrdiff_t len) {
    if (!c || ns_is_closed(c)) return;
    ns_push(c, data, len);
    if (!ns_has(c->state, NS_STATE_CONNECTING)) ns_flush(c);
}

void ns_printf(ns_connection *c, const char *format, ...) {
    if (!c || ns_is_closed(c) || !format || !*format) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    ns_send(c, text, (ptrdiff_t)len);
}

const char *ns_ip(ns_connection *c) {
    if (!c || ns_type(c) != NS_TYPE_TCP || !c->address) return nullptr;
    return ns_iptostr(((ns_tcp_address *)c->address)->ip);
}

uint32_t ns_port(ns_connection *c) {
    if (!c || ns_type(c) != NS_TYPE_TCP || !c->address) return 0;
    return ((ns_tcp_address *)c->address)->local_port;
}

// ---- connecting ----------------------------------------------------------------------------

// The connect step: TLS handshake or the socket's pending error, then established.
static void process_connect(ns_connection *c) {
    if (c->error) return;  // a failed attempt waits for the maintenance pass
    if (ns_has(c->state, NS_STATE_TLS)) {
        if (!tls_handshake(c)) return;
    } else {
        int so = 0;
        socklen_t sl = sizeof so;
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &so, &sl) < 0) {
            ns_error(c, errno ? errno : EINVAL);
            return;
        }
        if (so) {
            ns_error(c, so);
            return;
        }
    }
    ns_log(c, "connected");
    c->state = (uint8_t)((c->state | NS_STATE_CONNECTED) & ~NS_STATE_CONNECTING);
    c->read_time = ns_clock();
    call(c, NS_EV_CONNECTED, nullptr);
    if (ns_is_closed(c)) return;
    process_read(c);
    if (ns_is_closed(c)) return;
    process_write(c);
}

// A connect attempt that ended in a hang-up or socket error.
static void connect_failed(ns_connection *c) {
    int so = 0;
    socklen_t sl = sizeof so;
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &so, &sl) < 0) so = errno;
    ns_error(c, so ? so : NS_ERROR_CONNECTION_CLOSED);
}

// A client's new stream socket of the family, registered with the loop; false (the error
// reported) when it cannot be made.
static bool open_client_socket(ns_connection *c, int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ns_error(c, errno);
        return false;
    }
    c->fd = fd;
    int e = attach_socket(c);
    if (e) {
        ns_error(c, e);
        return false;
    }
    return true;
}

static void tcp_connect_resolved(ns_connection *c) {
    ns_tcp_address *a = (ns_tcp_address *)c->address;
    if (!open_client_socket(c, AF_INET)) return;
    int fd = c->fd;
    char ip[16];
    ns_iptostr_ex(ip, a->ip);
    ns_log(c, "connect %s:%u on sd %d", ip, a->port, fd);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a->port);
    sa.sin_addr.s_addr = htonl(a->ip);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0 && errno != EINPROGRESS && errno != 0) ns_error(c, errno);
}

static bool fill_unix_address(sockaddr_un *sa, const char *path) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    size_t n = strlen(path);
    if (n >= sizeof sa->sun_path) return false;
    memcpy(sa->sun_path, path, n);
    return true;
}

void ns_connect(ns_connection *c) {
    if (!c || ns_is_closed(c) || ns_has(c->status, NS_STATUS_DISCONNECT)) return;
    if (!is_stream(c) || !ns_has(c->kind, NS_KIND_CLIENT) || !c->address) return;
    if (ns_has(c->state, NS_STATE_CONNECTED | NS_STATE_CONNECTING)) return;  // an attempt is under way
    close_socket(c);
    set_countdown(c, 0);
    if (ns_has(c->kind, NS_KIND_UNIX)) {
        const char *path = unix_path(c);
        ns_log(c, "connect unix socket: %s", path ? path : "(null)");
        call(c, NS_EV_CONNECTING, nullptr);
        if (ns_is_closed(c)) return;
        c->state |= NS_STATE_CONNECTING;
        c->connect_time = ns_clock();
        if (!path) {
            ns_error(c, NS_ERROR_UNIX_PATH);
            return;
        }
        sockaddr_un sa;
        if (!fill_unix_address(&sa, path)) {
            ns_log(c, "unix socket path too long: %s", path);
            ns_error(c, ENAMETOOLONG);
            return;
        }
        if (!open_client_socket(c, AF_UNIX)) return;
        if (connect(c->fd, (sockaddr *)&sa, sizeof sa) < 0 && errno != EINPROGRESS && errno != 0) ns_error(c, errno);
        return;
    }
    ns_tcp_address *a = (ns_tcp_address *)c->address;
    ns_log(c, "connect tcp: %s:%u", a->host, a->port);
    call(c, NS_EV_CONNECTING, nullptr);
    if (ns_is_closed(c)) return;
    c->state |= NS_STATE_CONNECTING;
    c->connect_time = ns_clock();
    a->ip = ns_strtoip(a->host);
    if (a->ip == LOCALHOST_IP) c->status |= NS_STATUS_LOCAL;
    else c->status &= (uint8_t)~NS_STATUS_LOCAL;
    if (a->ip) {
        tcp_connect_resolved(c);
    } else {
        c->state |= NS_STATE_RESOLVING;
        dns_resolve(c, a->host);
    }
}

ns_connection *ns_tcp_create(const char *host, uint16_t port, uint8_t tls, uint8_t verify, uint32_t timeout,
                             uint8_t reconnect, ns_callback cb, void *user) {
    if (!timeout) timeout = 1000;
    if (!host) host = "127.0.0.1";
    ns_tcp_address *a = (ns_tcp_address *)calloc(1, sizeof *a);
    char *h = dup_text(host);
    if (!a || !h) {
        free(a);
        free(h);
        return nullptr;
    }
    ns_connection *c = create_connection(NS_TYPE_TCP);
    if (!c) {
        free(a);
        free(h);
        return nullptr;
    }
    c->timeout = timeout;
    c->cb = cb;
    c->user = user;
    c->kind |= NS_KIND_TCP | NS_KIND_CLIENT;
    if (tls) c->state |= NS_STATE_TLS;
    if (reconnect) c->state |= NS_STATE_RECONNECT | NS_STATE_KEEP;
    if (verify) c->status |= NS_STATUS_VERIFY;
    a->host = h;
    a->port = port;
    c->address = a;
    call(c, NS_EV_CREATED, nullptr);
    return c;
}

ns_connection *ns_unix_create(const char *path, uint32_t timeout, uint8_t reconnect, ns_callback cb, void *user) {
    if (!timeout) timeout = 1000;
    ns_unix_address *a = (ns_unix_address *)calloc(1, sizeof *a);
    if (!a) return nullptr;
    if (path && !(a->path = strdup(path))) {
        free(a);
        return nullptr;
    }
    ns_connection *c = create_connection(NS_TYPE_UNIX);
    if (!c) {
        free(a->path);
        free(a);
        return nullptr;
    }
    c->timeout = timeout;
    c->cb = cb;
    c->user = user;
    c->kind |= NS_KIND_UNIX | NS_KIND_CLIENT;
    if (reconnect) c->state |= NS_STATE_RECONNECT | NS_STATE_KEEP;
    c->address = a;
    call(c, NS_EV_CREATED, nullptr);
    return c;
}

// ---- continuation of a resolved record (ns_endpoint.h) -----------------------------------

void ns_endpoint_resolved(ns_connection *c, uint32_t ip) {
    if (ns_is_closed(c) || !c->address) return;
    switch (ns_type(c)) {
    case NS_TYPE_TCP:
        ((ns_tcp_address *)c->address)->ip = ip;
        tcp_connect_resolved(c);
        break;
    case NS_TYPE_UDP: ns_udp_setup(c, ip); break;
    case NS_TYPE_ICMP: ns_icmp_resolved(c, ip); break;
    default: break;
    }
}

// ---- listening and accepting ---------------------------------------------------------------

[[noreturn]] static void listen_fatal(ns_connection *c, const char *what, uint16_t port, int err) {
    ns_log(c, "ERROR %s port %u: %s", what, port, errstr(err));
    fprintf(stderr, "ERROR %s port %u: %s\n", what, port, errstr(err));
    if (c->fd >= 0) close(c->fd);
    exit(1);
}

// A step of a listener's set-up failed: a TCP listener ends the process when
// ns_param_exit_on_listen_port_error is set; otherwise the error is the record's pending error.
static void listen_failed(ns_connection *c, const char *what, int err) {
    if (ns_has(c->kind, NS_KIND_TCP) && ns_param_exit_on_listen_port_error)
        listen_fatal(c, what, ((ns_tcp_address *)c->address)->local_port, err);
    ns_error(c, err);
}

// Binds, listens, then registers the socket with epoll (which reports connections that came
// meanwhile at once). A failure of any step is listen_failed's.
static void listen_ex(ns_connection *c, int fd, const sockaddr *sa, socklen_t sl) {
    c->fd = fd;
    if (bind(fd, sa, sl) < 0) return listen_failed(c, "bind", errno);
    if (!ns_has(c->kind, NS_KIND_TCP)) {
        c->bound = 1;
        chmod(unix_path(c), 0660);
    }
    if (listen(fd, (int)ns_param_listen_queue_size) < 0) return listen_failed(c, "listen", errno);
    int e = attach_socket(c);
    if (e) listen_failed(c, "register", e);
}

// A call that needs the core started: stops the program with the assertion text when not.
#define NS_REQUIRE_INITED()                                                                              \
    do {                                                                                                 \
        if (inited != 1) {                                                                               \
            fprintf(stderr, "%s:%d: %s: Assertion `inited==1' failed.\n", __FILE__, __LINE__, __func__); \
            abort();                                                                                     \
        }                                                                                                \
    } while (0)

ns_connection *ns_tcp_listen(uint16_t port, uint8_t tls, ns_callback cb, void *user) {
    NS_REQUIRE_INITED();
    ns_tcp_address *a = (ns_tcp_address *)calloc(1, sizeof *a);
    if (!a) return nullptr;
    ns_connection *c = create_connection(NS_TYPE_TCP);
    if (!c) {
        free(a);
        return nullptr;
    }
    c->cb = cb;
    c->user = user;
    c->kind |= NS_KIND_TCP;
    c->state |= NS_STATE_LISTENER;
    if (tls) c->state |= NS_STATE_TLS;
    a->local_port = port;
    a->local_ip = LOCALHOST_IP;
    c->address = a;
    ns_log(c, "listen tcp port: %u (%s)", port, tls ? "SSL enabled" : "SSL disabled");
    if (tls) ns_tls_listen(c);
    call(c, NS_EV_CREATED, nullptr);
    if (ns_is_closed(c)) return c;
    call(c, NS_EV_LISTENING, &port);
    if (ns_is_closed(c)) return c;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        listen_failed(c, "socket", errno);
        return c;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one) < 0) {
        int e = errno;
        close(fd);
        listen_failed(c, "setsockopt", e);
        return c;
    }
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    listen_ex(c, fd, (const sockaddr *)&sa, sizeof sa);
    return c;
}

// Whether a program listens on the socket file at the address: EADDRINUSE when a connect is
// taken or waits for room in a full backlog, 0 when it is refused (a stale file, or none), else
// the error that keeps it from being told.
static int unix_listened(const sockaddr_un *sa) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno ? errno : EINVAL;
    int e = connect(fd, (const sockaddr *)sa, sizeof *sa) == 0 ? 0 : errno;
    close(fd);
    if (e == ECONNREFUSED || e == ENOENT) return 0;
    if (e == 0 || e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS) return EADDRINUSE;
    return e ? e : EINVAL;
}

ns_connection *ns_unix_listen(const char *path, ns_callback cb, void *user) {
    NS_REQUIRE_INITED();
    if (!path) path = "unix.socket";
    ns_unix_address *a = (ns_unix_address *)calloc(1, sizeof *a);
    if (!a || !(a->path = strdup(path))) {
        free(a);
        return nullptr;
    }
    ns_connection *c = create_connection(NS_TYPE_UNIX);
    if (!c) {
        free(a->path);
        free(a);
        return nullptr;
    }
    c->kind |= NS_KIND_UNIX;
    c->state |= NS_STATE_LISTENER;
    c->cb = cb;
    c->user = user;
    c->address = a;
    ns_log(c, "listen unix socket: %s", path);
    call(c, NS_EV_CREATED, nullptr);
    if (ns_is_closed(c)) return c;
    call(c, NS_EV_LISTENING, nullptr);
    if (ns_is_closed(c)) return c;
    sockaddr_un sa;
    if (!fill_unix_address(&sa, path)) {
        ns_log(c, "unix socket path too long: %s", path);
        ns_error(c, ENAMETOOLONG);
        return c;
    }
    // A stale socket file is replaced; one that a program listens on, or any other file at the
    // path, is left alone.
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ns_log(c, "listen unix socket: %s is not a socket", path);
            ns_error(c, EEXIST);
            return c;
        }
        int live = unix_listened(&sa);
        if (live) {
            if (live == EADDRINUSE) ns_log(c, "listen unix socket: %s is in use by a running program", path);
            else ns_log(c, "listen unix socket: %s cannot be checked: %s", path, strerror(live));
            ns_error(c, live);
            return c;
        }
        if (unlink(path) != 0 && errno != ENOENT) {
            int e = errno;
            ns_log(c, "listen unix socket: %s cannot be removed: %s", path, strerror(e));
            ns_error(c, e);
            return c;
        }
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ns_error(c, errno);
        return c;
    }
    listen_ex(c, fd, (const sockaddr *)&sa, sizeof sa);
    return c;
}

uint8_t ns_is_allowed_ip(const char *list, const char *ip) {
    if (!list || !*list) return 1;
    if (!ip) return 0;
    if (!strcmp(list, "*")) return 1;
    size_t iplen = strlen(ip);
    const char *p = list;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n) {
            char item[256];
            if (n < sizeof item) {
                memcpy(item, p, n);
                item[n] = 0;
                if (!strcmp(item, "localhost") && !strcmp(ip, "127.0.0.1")) return 1;
                // Whole octets only: the item is the address, or ends at an octet boundary.
                if (n <= iplen && !memcmp(ip, item, n) && (n == iplen || ip[n] == '.' || item[n - 1] == '.')) return 1;
                if (str_match(ip, item)) return 1;
            }
        }
        if (!end) break;
        p = end + 1;
    }
    return 0;
}

static bool accept_paused(const ns_connection *l) { return l->accept_resume != 0; }

// Stops reporting the listener until one poll interval has passed (out of descriptors).
static void pause_accepting(ns_connection *l) {
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = 0;
    ev.data.ptr = l;
    epoll_ctl(epoll_handle, EPOLL_CTL_MOD, l->fd, &ev);
    l->accept_resume = ns_clock() + (ns_param_poll_interval ? ns_param_poll_interval : 1);
}

static void resume_accepting(ns_connection *l) {
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = epoll_mask(l);
    ev.data.ptr = l;
    epoll_ctl(epoll_handle, EPOLL_CTL_MOD, l->fd, &ev);
    l->accept_resume = 0;
}

// At most NS_ACCEPT_BUDGET accept calls; the listener is level-triggered, so what is left is
// reported again at the next turn.
static void accept_loop(ns_connection *l) {
    bool tcp = ns_has(l->kind, NS_KIND_TCP);
    for (uint32_t tries = 0; tries < NS_ACCEPT_BUDGET && !ns_is_closed(l) && l->fd >= 0 && !accept_paused(l); tries++) {
        ns_stat_tcp_accept_requests++;
        sockaddr_in sa;
        socklen_t sl = sizeof sa;
        int fd = tcp ? accept4(l->fd, (sockaddr *)&sa, &sl, SOCK_CLOEXEC | SOCK_NONBLOCK)
                     : accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) break;
            if (e == EINTR || e == ECONNABORTED) continue;
            ns_log(l, "listener error: %s", strerror(e));
            if ((e == EMFILE || e == ENFILE) && ns_stat_lingering) {  // closed peers give way to new ones
                linger_end_all("descriptors are short");
                continue;
            }
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) pause_accepting(l);
            break;
        }
        char ip[16] = "";
        ns_tcp_address *la = tcp ? (ns_tcp_address *)l->address : nullptr;
        if (tcp) {
            ns_iptostr_ex(ip, ntohl(sa.sin_addr.s_addr));
            const char *list = la && la->allowed_ip ? la->allowed_ip : ns_param_allowed_ip;
            if (list && list[0] != '*' && !ns_is_allowed_ip(list, ip)) {
                ns_log(nullptr, "accept not allowed from %s", ip);
                close(fd);
                continue;
            }
            if (ns_on_accept && ns_on_accept(ip)) {
                ns_log(nullptr, "accept blocked from %s", ip);
                close(fd);
                continue;
            }
        }
        // An accepted TCP record keeps the peer's dotted address behind its address record.
        void *addr = tcp ? calloc(1, sizeof(ns_tcp_address) + 16) : calloc(1, sizeof(ns_unix_address));
        ns_connection *c = addr ? create_connection(ns_type(l)) : nullptr;
        if (!c) {
            free(addr);
            ns_log(l, "listener error: %s", strerror(ENOMEM));
            close(fd);
            break;
        }
        c->cb = l->cb;
        c->user = l->user;
        c->flags |= NS_FLAG_INACTIVITY;
        c->paced = 1;
        c->kind |= NS_KIND_ACCEPTED | (l->kind & (NS_KIND_UNIX | NS_KIND_TCP));
        c->state |= NS_STATE_CONNECTING | (l->state & NS_STATE_TLS);
        c->timeout = ns_param_timeout;
        c->connect_time = ns_clock();
        c->address = addr;
        if (tcp) {
            ns_tcp_address *a = (ns_tcp_address *)addr;
            if (ns_param_ip_obfuscate) sa.sin_addr.s_addr ^= ns_param_ip_obfuscate;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            a->local_ip = la ? la->local_ip : LOCALHOST_IP;
            a->local_port = la ? la->local_port : 0;
            a->ip = ntohl(sa.sin_addr.s_addr);
            a->port = ntohs(sa.sin_port);
            ns_iptostr_ex(ip, a->ip);
            a->host = (char *)(a + 1);
            snprintf(a->host, 16, "%s", ip);
            if (a->ip == LOCALHOST_IP) c->status |= NS_STATUS_LOCAL;
            if (ns_on_accepted) ns_on_accepted(ip);
        } else {
            ((ns_unix_address *)addr)->path = dup_text(unix_path(l));
        }
        call(c, NS_EV_CREATED, nullptr);
        if (tcp) ns_log(c, "accept connection %s on port %u", ip, la ? la->local_port : 0);
        else ns_log(c, "accept connection on %s", unix_path(l) ? unix_path(l) : "");
        call(c, NS_EV_ACCEPTED, l);
        if (ns_is_closed(c)) {
            close(fd);
            continue;
        }
        // A TLS handshake runs from the record's own events (a new socket is reported at once, as
        // it is writable), each step in its own turn.
        c->fd = fd;
        int e = attach_socket(c);
        if (e) ns_error(c, e);
        else if (!ns_has(c->state, NS_STATE_TLS)) process_connect(c);
    }
}

// ---- the loop ------------------------------------------------------------------------------

// Without its epoll set the loop cannot wait for anything: the program stops with the reason.
[[noreturn]] static void start_fatal(const char *what, int err) {
    ns_log(nullptr, "ERROR %s: %s", what, errstr(err));
    fprintf(stderr, "ERROR %s: %s\n", what, errstr(err));
    exit(1);
}

void ns_init(void) {
    if (inited) return;
    inited = 1;
    ns_init_errors();
    signal(SIGPIPE, SIG_IGN);
    mallopt(M_MMAP_THRESHOLD, NS_MMAP_THRESHOLD);
    ns_connections = nullptr;
    epoll_events_len = ns_param_max_events ? ns_param_max_events : 1;
    epoll_events = (epoll_event *)calloc(epoll_events_len, sizeof *epoll_events);
    if (!epoll_events) start_fatal("event array", ENOMEM);
    epoll_handle = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_handle < 0) start_fatal("epoll_create1", errno);
    last_event_poll = prev_event_poll = 0;
    last_check_cert = 0;
    for (linger_slot &s : linger_slots) s.fd = -1;
    ns_stat_lingering = 0;
    // Lingering sockets take at most a sixteenth of the descriptors.
    rlimit lim;
    linger_cap = NS_LINGER_MAX;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur / 16 < linger_cap)
        linger_cap = lim.rlim_cur >= 16 ? (uint32_t)(lim.rlim_cur / 16) : 1;
    tls_init();
    dns_init();
}

static void log_epoll_flags(ns_connection *c, uint32_t ev) {
    static const struct {
        uint32_t bit;
        const char *name;
    } names[] = {
        {EPOLLIN, "EPOLLIN"},         {EPOLLOUT, "EPOLLOUT"},       {EPOLLPRI, "EPOLLPRI"},
        {EPOLLRDNORM, "EPOLLRDNORM"}, {EPOLLRDBAND, "EPOLLRDBAND"}, {EPOLLWRNORM, "EPOLLWRNORM"},
        {EPOLLWRBAND, "EPOLLWRBAND"}, {EPOLLMSG, "EPOLLMSG"},       {EPOLLERR, "EPOLLERR"},
        {EPOLLHUP, "EPOLLHUP"},       {EPOLLRDHUP, "EPOLLRDHUP"},
    };
    for (const auto &n : names)
        if (ev & n.bit) ns_log(c, "%s", n.name);
}

static void dispatch(ns_connection *c, uint32_t ev) {
    if (ns_on_log) log_epoll_flags(c, ev);
    if (ns_is_closed(c)) return;
    if (ev & EPOLLIN) {
        c->status |= NS_STATUS_READABLE;
        call(c, NS_EV_READABLE, nullptr);
        if (ns_is_closed(c)) return;
    }
    if (ev & EPOLLOUT) {
        c->status |= NS_STATUS_WRITABLE;
        call(c, NS_EV_WRITABLE, nullptr);
        if (ns_is_closed(c)) return;
    }
    if (ns_has(c->kind, NS_KIND_ICMP)) {
        if (ev & EPOLLIN) ns_icmp_read(c);
        return;
    }
    if (ns_has(c->kind, NS_KIND_UDP | NS_KIND_SERIAL)) {
        // The error of a connected UDP socket (an ICMP error from its peer) comes as EPOLLERR
        // alone; the read reports it.
        bool udp_error = (ev & EPOLLERR) && ns_has(c->kind, NS_KIND_UDP);
        if (udp_error) c->status |= NS_STATUS_READABLE;
        if ((ev & EPOLLIN) || udp_error) process_read(c);
        if (!ns_is_closed(c) && (ev & EPOLLOUT)) process_write(c);
        // A serial device that went away (a hung-up tty) is closed and opened again.
        if (ns_has(c->kind, NS_KIND_SERIAL) && (ev & EPOLLHUP)) ns_error(c, NS_ERROR_CONNECTION_CLOSED);
        return;
    }
    if (is_listener(c)) {
        accept_loop(c);
        return;
    }
    if (!is_stream(c)) return;
    bool hup = (ev & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0;
    if (ns_has(c->state, NS_STATE_CONNECTED)) {
        // Input that is still buffered is read and parsed before a hang-up is reported.
        if (hup) c->status |= NS_STATUS_READABLE;
        if (ev & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR))
            process_read(c, !hup, (ev & EPOLLHUP) ? UINT32_MAX : NS_PARSE_BUDGET);
        if (ns_is_closed(c)) return;
        if ((ev & EPOLLOUT) && ns_has(c->state, NS_STATE_CONNECTED)) {
            process_write(c);
            resume_reading(c);
        }
        if (ev & EPOLLHUP) ns_error(c, NS_ERROR_CONNECTION_CLOSED);
    } else if (ns_has(c->state, NS_STATE_CONNECTING)) {
        if (ev & (EPOLLHUP | EPOLLERR)) {
            connect_failed(c);
            return;
        }
        if (ev & (EPOLLIN | EPOLLOUT)) process_connect(c);
    }
}

// The kind's policy after a reported error.
static void apply_error_policy(ns_connection *c, int code) {
    if (ns_has(c->kind, NS_KIND_UDP)) {
        ns_udp_drop(c);
    } else if (is_stream(c)) {
        if (ns_has(c->state, NS_STATE_RECONNECT)) {
            ns_log(c, "reconnect");
            c->status |= NS_STATUS_DISCONNECT;
        } else if (ns_has(c->state, NS_STATE_KEEP)) {
            c->status |= NS_STATUS_DISCONNECT;
        } else {
            close_ex(c, code);
        }
    } else if (ns_has(c->kind, NS_KIND_ICMP)) {
        ns_icmp_error(c, code);
    } else if (ns_has(c->kind, NS_KIND_SERIAL)) {
        ns_serial_error(c, code);
    }
}

// Releases buffers that hold nothing, so idle records stay small. An output buffer is kept
// while the record writes (a stream of large messages reuses it), and goes once it has been
// empty through a second without writes.
static void release_idle_buffers(ns_connection *c) {
    if (c->in.data && c->in.len == 0) ns_free_buffer(&c->in);
    count_input(c);
    if (c->out.data && c->out.len == 0 && (c->out.size <= 4096 || ns_clock() - c->write_time >= 1000))
        ns_free_buffer(&c->out);
}

// Whether the record still owes its peer anything: output, input the limit or the budget kept
// unparsed, or an answer of a layer above; nothing once it failed for its backlog of unasked output.
static bool owes_peer(const ns_connection *c) {
    return !c->unasked_over && (c->owing || queued_output(c) || c->out_paused || c->backlog);
}

// The peer closed its side: its close is reported once nothing is owed any more.
static void hold_peer_close(ns_connection *c) {
    if (c->error == NS_ERROR_CONNECTION_CLOSED && !c->close_held && owes_peer(c)) {
        ns_log(c, "answers owed: close held");
        c->error = 0;
        c->close_held = 1;
    } else if (c->close_held && !c->error && !owes_peer(c)) {
        c->close_held = 0;
        ns_error(c, NS_ERROR_CONNECTION_CLOSED);
    }
}

static void maintain(ns_connection *c, uint64_t now) {
    if (is_stream(c) && ns_has(c->state, NS_STATE_CONNECTED)) resume_reading(c);
    watch_unasked(c);
    c->owing = 0;
    call(c, NS_EV_POLL, nullptr);
    if (c->peer_closed && !ns_is_closed(c)) hold_peer_close(c);
    int reported = 0;
    c->quiet = 0;
    if (c->error) {
        reported = c->error;
        c->last_error = c->error;
        c->error = 0;
        // The same failure as at the last report, with the socket not up in between.
        c->quiet = reported == c->repeat_error;
        if (!c->quiet) ns_log(c, "ERROR: %s", errstr(reported));
        int code = reported;
        call(c, NS_EV_ERROR, &code);
        apply_error_policy(c, reported);
        if (ns_has(c->kind, NS_KIND_UDP | NS_KIND_ICMP | NS_KIND_SERIAL) && c->fd < 0) c->repeat_error = reported;
    }
    if (ns_is_closed(c)) {
        release_idle_buffers(c);  // a record kept busy holds no memory it will not read
        return;
    }
    bool disconnect_req = ns_has(c->status, NS_STATUS_DISCONNECT);
    bool stream = is_stream(c);
    if (stream && ns_has(c->kind, NS_KIND_CLIENT) && ns_has(c->state, NS_STATE_CONNECTING) && !disconnect_req &&
        elapsed(now, c->connect_time, c->timeout))
        ns_error(c, ns_has(c->tls_flags, NS_TLS_HANDSHAKE) ? NS_ERROR_SSL_HANDSHAKE_TIMEOUT : NS_ERROR_CONNECT_TIMEOUT);
    if (stream && ns_has(c->state, NS_STATE_RECONNECT) && !ns_has(c->state, NS_STATE_CONNECTED | NS_STATE_CONNECTING) &&
        !disconnect_req && elapsed(now, c->connect_time, c->timeout))
        ns_connect(c);
    if (ns_is_closed(c)) return;
    if (ns_has(c->state, NS_STATE_AWAITING) && elapsed(now, c->write_time, c->timeout))
        ns_error(c, NS_ERROR_REQUEST_TIMEOUT);
    // Where only reads count, output counts only as progress on a backlog: a peer that takes
    // nothing, whose socket still has room for our pings, is idle.
    uint64_t out_time = ns_has(c->flags, NS_FLAG_READS_ONLY) ? c->taken_time : c->write_time;
    // Activity since the last pass clears the countdown, also when the turn that brought it took
    // longer than the time-out (the loop was busy, not the peer).
    // A peer we do not read for the calls of its that we still hold waits for us.
    bool active = c->read_time >= prev_event_poll || (c->out_paused && c->pending) ||
        (ns_has(c->kind, NS_KIND_ACCEPTED) && (out_time >= prev_event_poll || c->connect_time >= prev_event_poll));
    unsigned cd = countdown(c);
    if (cd && active) {
        set_countdown(c, 0);
    } else if (cd) {
        set_countdown(c, --cd);
        if (!cd) ns_error(c, NS_ERROR_INACTIVITY_TIMEOUT);
    }
    if (ns_has(c->flags, NS_FLAG_INACTIVITY)) {
        if (ns_has(c->kind, NS_KIND_CLIENT) && ns_has(c->state, NS_STATE_CONNECTED)) {
            // A peer that takes none of what waits for it reads nothing, whatever it sends.
            if (c->out_refused && queued_output(c) && elapsed(now, c->write_time, c->timeout) && !c->error) {
                ns_log(c, "%zu bytes of output not taken for %u ms: the peer does not read", queued_output(c),
                       (unsigned)c->timeout);
                ns_error(c, NS_ERROR_INACTIVITY_TIMEOUT);
            }
            if (elapsed(now, c->read_time, c->timeout) && !active) {
                if (!countdown(c)) set_countdown(c, COUNTDOWN_START);
            } else {
                set_countdown(c, 0);
            }
        }
        if (ns_has(c->kind, NS_KIND_ACCEPTED) && c->timeout &&
            ns_has(c->state, NS_STATE_CONNECTED | NS_STATE_CONNECTING)) {
            bool idle = !active && elapsed(now, c->read_time, c->timeout) && elapsed(now, out_time, c->timeout) &&
                elapsed(now, c->connect_time, c->timeout);
            if (idle) {
                if (!countdown(c)) set_countdown(c, COUNTDOWN_START);
            } else {
                set_countdown(c, 0);
            }
        }
    }
    if (ns_has(c->kind, NS_KIND_UDP)) udp_maintain(c);
    else if (ns_has(c->kind, NS_KIND_ICMP)) ns_icmp_maintain(c);
    else if (ns_has(c->kind, NS_KIND_SERIAL)) ns_serial_maintain(c);
    if (ns_is_closed(c)) return;
    if (is_listener(c) && accept_paused(c) && now >= c->accept_resume) resume_accepting(c);
    if (ns_has(c->status, NS_STATUS_DISCONNECT)) disconnect(c, reported);
    c->quiet = 0;
    release_idle_buffers(c);
}

static void free_connection(ns_connection *c) {
    ns_log(c, "delete connection");
    if (c->prev) c->prev->next = c->next;
    else ns_connections = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    call(c, NS_EV_DELETED, nullptr);
    if (ns_type(c) == NS_TYPE_TCP && ns_stat_active_tcp_connections) ns_stat_active_tcp_connections--;
    ns_log(c, "free");
    close_socket(c);  // a socket left behind by a callback
    tls_free(c);
    free_address(c);
    ns_free_buffer(&c->in);
    count_input(c);
    ns_free_buffer(&c->out);
    drop_unasked(c);
    free(c);
}

static void maintenance_pass(uint64_t now) {
    linger_expire(now);
    for (ns_connection *c = ns_connections, *next; c; c = next) {
        next = c->next;
        maintain(c, now);
    }
    for (uint32_t i = 0; i < poll_handlers_len; i++) poll_handlers_arr[i]();
    dns_expire();
    if (time_due(now, last_check_cert, 60000)) {
        last_check_cert = now;
        tls_check_cert_files();
    }
    for (ns_connection *c = ns_connections, *next; c; c = next) {
        next = c->next;
        if (ns_has(c->status, NS_STATUS_CLOSE_EMPTY) && c->out.len == 0) ns_close(c);
        if (ns_has(c->status, NS_STATUS_CLOSE_NOW)) ns_close(c);
        if (ns_is_closed(c) && !ns_has(c->flags, NS_FLAG_BUSY)) free_connection(c);
    }
    trim_heap();
}

// Records whose read path stopped at its budget go on where they stopped.
static void take_up_backlogs(void) {
    for (ns_connection *c = ns_connections, *next; c && backlogs; c = next) {
        next = c->next;
        if (!c->backlog) continue;
        if (ns_is_closed(c)) clear_backlog(c);
        else if (ns_has(c->kind, NS_KIND_ICMP)) ns_icmp_read(c);
        else process_read(c);
    }
}

static void poll_turn(uint32_t wait_ms, bool force_pass) {
    if (epoll_handle < 0) return;
    // A backlog goes on at once, and the first maintenance pass runs at the start.
    if (poll_depth == 0 && (backlogs || !last_event_poll)) wait_ms = 0;
    poll_depth++;
    epoll_event nested[16];
    epoll_event *events = poll_depth == 1 ? epoll_events : nested;
    uint32_t cap = poll_depth == 1 ? epoll_events_len : 16;
    if (ns_param_max_events && cap > ns_param_max_events) cap = ns_param_max_events;
    int n = cap ? epoll_wait(epoll_handle, events, (int)cap, wait_ms > INT32_MAX ? INT32_MAX : (int)wait_ms) : 0;
    ns_stat_turns++;
    for (int i = 0; i < n; i++) {
        void *p = events[i].data.ptr;
        if (is_linger_slot(p)) linger_drain((linger_slot *)p);
        else if (p) dispatch((ns_connection *)p, events[i].events);
    }
    if (poll_depth == 1) {
        take_up_backlogs();
        uint64_t now = ns_clock();
        if (force_pass || time_due(now, last_event_poll, ns_param_poll_interval)) {
            prev_event_poll = last_event_poll;
            last_event_poll = now;
            maintenance_pass(now);
        }
    }
    poll_depth--;
}

int ns_poll(void) {
    if (!inited) return 0;
    poll_turn(ns_param_poll_interval, false);
    return 0;
}

void ns_free(void) {
    if (!inited) return;
    inited = 0;
    for (ns_connection *c = ns_connections; c; c = c->next) ns_close(c);
    poll_depth = 0;
    last_check_cert = ns_clock();  // no certificate check in the last turn
    poll_turn(0, true);
    linger_end_all("the program ends");
    dns_release();
    free(epoll_events);
    epoll_events = nullptr;
    epoll_events_len = 0;
    free(read_scratch);
    read_scratch = nullptr;
    read_scratch_size = 0;
    tls_release();
    if (epoll_handle >= 0) close(epoll_handle);
    epoll_handle = -1;
    poll_handlers_len = 0;
    backlogs = 0;
}
