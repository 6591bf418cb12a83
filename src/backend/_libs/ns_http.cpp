// HTTP layer: adapter on the network core, request and response parsing with http-parser,
// respond calls, header lists, cookies, URL coding and the per-connection output queue.
#include "ns_http.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <openssl/ssl.h>

#include "str.h"

// ---- tunables, hooks, module state ---------------------------------------------------------

uint32_t ns_http_param_keepalive_time = 30000;
uint32_t ns_http_param_allow_cache_time = 600;
const char *ns_http_param_root_dir = "html";
const char *ns_http_param_index_dir = nullptr;
const char *ns_http_param_index_file = "index.html";
const char *ns_http_param_server_name = nullptr;
uint16_t ns_http_param_redirect_to_ssl_port = 0;
const char *ns_http_param_no_redirect_path = "/.well-known/acme-challenge/*";
uint8_t ns_http_param_gzip_cache_enabled = 1;
const char *ns_http_param_gzip_cache_ext = "html,htm,js,css,json,woff,ttf,svg,eot";
const char *ns_http_param_gzip_cache_dir = nullptr;
int32_t ns_http_param_memcache = 0;
uint8_t ns_http_param_heartbeat = 1;
uint8_t ns_http_param_debug_log = 0;
uint32_t ns_http_param_max_header_size = 65536;

void (*ns_http_on_log)(const char *line) = nullptr;
void (*ns_http_on_request)(ns_http_connection *c, http_request *r) = nullptr;
void (*ns_http_on_head)(ns_http_connection *c, http_request *r) = nullptr;
void (*ns_http_on_response)(ns_http_connection *c, http_request *r) = nullptr;

// Filled by the WebSocket module's static initialiser (zero until then).
const ns_http_ws_ops *ns_http_ws_layer = nullptr;
// Filled by the static-file module's static initialiser (zero until then).
const ns_http_static_ops *ns_http_static_layer = nullptr;
// Filled by the client module's static initialiser (zero until then).
const ns_http_client_ops *ns_http_client_layer = nullptr;

uint32_t ns_http_request_count = 0;
uint32_t ns_http_if_modified_random = 0;

static int inited = 0;
static std::vector<cb_payload *> payloads;  // listener pairs, freed by ns_http_free

static int adapter(ns_connection *c, int ev, void *arg, void *user);
static int parser_entry(ns_connection *c, char *data, size_t len);

// ---- small helpers -------------------------------------------------------------------------

static bool ieq(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

void ns_http_log(ns_http_connection *c, const char *format, ...) {
    if (!ns_http_on_log || !format) return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    ns_format_log_line(line, sizeof line, c ? c->id : 0, c ? c->ns : nullptr, format, ap);
    va_end(ap);
    // Decoded paths and header values may hold control bytes: they never split a log line.
    for (char *p = line; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7F) *p = '?';
    ns_http_on_log(line);
}

// Values of these headers never reach a trace line.
static const char *shown_value(const char *name, const char *value) {
    if (ieq(name, "Cookie") || ieq(name, "Set-Cookie") || ieq(name, "Authorization") ||
        ieq(name, "Proxy-Authorization"))
        return "***";
    return value ? value : "";
}

static bool elapsed(uint64_t now, uint64_t stamp, uint32_t timeout) { return stamp < now && now - stamp >= timeout; }

// Decimal text of v into out (at least 21 bytes); the length.
static size_t fmt_u64(char *out, uint64_t v) {
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
    out[n] = 0;
    return n;
}

static size_t fmt_i64(char *out, int64_t v) {
    if (v >= 0) return fmt_u64(out, (uint64_t)v);
    out[0] = '-';
    return 1 + fmt_u64(out + 1, (uint64_t)0 - (uint64_t)v);
}

// ---- http-parser texts ---------------------------------------------------------------------

const char *ns_http_status_text(int code) {
    if (code < 0 || code > 999) return "Unknown";
    const char *s = http_status_str((enum http_status)code);
    return (!s || s[0] == '<') ? "Unknown" : s;
}

const char *ns_http_method_text(int method) {
    if (method < 0 || method > 255) return "<unknown>";
    return http_method_str((enum http_method)method);
}

const char *ns_http_get_error_name(int http_errno) {
    if (http_errno < HPE_OK || http_errno > HPE_INVALID_TRANSFER_ENCODING) return "HPE_UNKNOWN";
    return http_errno_name((enum http_errno)http_errno);
}

const char *ns_http_get_error_description(int http_errno) {
    if (http_errno < HPE_OK || http_errno > HPE_INVALID_TRANSFER_ENCODING) return "an unknown error occurred";
    return http_errno_description((enum http_errno)http_errno);
}

// ---- records -------------------------------------------------------------------------------

// Header spans live only while one header block is parsed (parse_head, up to collect_headers), so
// the layer keeps one set for whichever block is being parsed; a block parsed meanwhile (a hook
// that turns the loop) or one with more headers gets its own.
static http_span shared_spans[NS_HTTP_INLINE_SPANS];
static const http_msg_state *shared_spans_owner = nullptr;

static void free_spans(http_msg_state *m) {
    if (m->spans == shared_spans) shared_spans_owner = nullptr;
    else free(m->spans);
    m->spans = nullptr;
    m->spans_len = m->spans_cap = 0;
}

static void free_msg_state(http_msg_state *m) {
    free(m->head);
    free_spans(m);
    memset(m, 0, sizeof *m);
}

// The phase of a request or response: the low bits of its state (NS_HTTP_STATE_*).
static inline unsigned state_of(uint8_t state) { return state & NS_HTTP_STATE_MASK; }

static inline bool in_state(uint8_t state, unsigned st) { return state_of(state) == st; }

static inline void set_state(uint8_t *state, unsigned st) { *state = (uint8_t)((*state & ~NS_HTTP_STATE_MASK) | st); }

// Still being read: waiting for the end of the header block, or reading the body.
static inline bool reading(uint8_t state) {
    return in_state(state, NS_HTTP_STATE_HEADER) || in_state(state, NS_HTTP_STATE_PARSING);
}

// A WebSocket client's handshake was sent and its answer is not yet taken.
static inline bool handshake_pending(const ns_http_connection *c) {
    return c->ws && c->request && !ns_has(c->flags, NS_HTTP_FLAG_WEBSOCKET);
}

http_request *ns_http_new_request(ns_http_connection *c) {
    http_request *r = (http_request *)calloc(1, sizeof(http_request));
    if (!r) return nullptr;
    r->number = ++ns_http_request_count;
    r->conn = c;
    r->http_major = 1;
    r->http_minor = 1;
    r->download_fd = -1;
    r->cache_time = ns_http_param_allow_cache_time;
    r->time_shift = ns_http_if_modified_random;
    return r;
}

void ns_http_free_request(http_request *r) {
    if (!r) return;
    free(r->url);
    free(r->query);
    free(r->uri);
    kv_free(&r->headers);
    free(r->download_path);
    if (r->download_fd >= 0) {  // a download that never finished: its partial file goes
        close(r->download_fd);
        if (r->download_part) unlink(r->download_part);
    }
    free(r->download_part);
    free(r->uri_text);
    if (r->params) {
        kv_free(r->params);
        free(r->params);
    }
    free(r->body);
    free(r->cookies);
    free_msg_state(&r->msg);
    free(r);
}

http_response *ns_http_new_response(ns_http_connection *c, uint32_t number) {
    http_response *r = (http_response *)calloc(1, sizeof(http_response));
    if (!r) return nullptr;
    r->number = number;
    r->conn = c;
    r->http_major = 1;
    r->http_minor = 1;
    return r;
}

void ns_http_free_response(http_response *r) {
    if (!r) return;
    kv_free(&r->headers);
    free(r->body);
    free(r->error_copy);
    free_msg_state(&r->msg);
    free(r);
}

// ---- output queue --------------------------------------------------------------------------

// A file descriptor handed to the queue is done: one of the static-file module's open files is
// given back to it, any other closed.
static void drop_fd(int fd) {
    if (fd < 0) return;
    if (ns_http_static_layer && ns_http_static_layer->release_fd && ns_http_static_layer->release_fd(fd)) return;
    close(fd);
}

static void free_chunk(http_chunk *ch) {
    drop_fd(ch->fd);
    free(ch->buffer.data);
    free(ch);
}

// Bytes a chunk still owes the peer: its unsent buffered bytes and the rest of its file.
static uint64_t chunk_owed(const http_chunk *ch) {
    uint64_t n = ch->buffer.len - ch->buffer.pos;
    return ch->fd >= 0 && ch->end > ch->pos ? n + (ch->end - ch->pos) : n;
}

// The queue owes the peer added bytes more and taken bytes less; the core counts what it owes
// towards the record's output limit, so that a peer that does not read is not read either.
static void owe(ns_http_connection *c, uint64_t added, uint64_t taken) {
    uint64_t have = c->out_bytes + added;
    c->out_bytes = taken < have ? have - taken : 0;
    if (c->ns) c->ns->held = c->out_bytes > SIZE_MAX ? SIZE_MAX : (size_t)c->out_bytes;
}

void ns_http_drop_queue(ns_http_connection *c) {
    if (!c) return;
    http_chunk *ch = c->out;
    while (ch) {
        http_chunk *next = ch->next;
        free_chunk(ch);
        ch = next;
    }
    c->out = c->out_last = nullptr;
    owe(c, 0, c->out_bytes);
}

// A sent chunk: a small memory chunk is kept for the next answer, anything else is freed (also
// on a WebSocket, whose frames leave through the core's own buffer).
static void retire_chunk(ns_http_connection *c, http_chunk *ch) {
    if (ch->fd < 0 && !c->spare && ch->buffer.size <= 16384 && !ns_has(c->flags, NS_HTTP_FLAG_WEBSOCKET)) {
        ch->buffer.len = ch->buffer.pos = 0;
        ch->next = nullptr;
        c->spare = ch;
        return;
    }
    free_chunk(ch);
}

static http_chunk *add_chunk(ns_http_connection *c, int fd) {
    http_chunk *ch = nullptr;
    if (fd < 0 && c->spare) {
        ch = c->spare;
        c->spare = nullptr;
    } else {
        ch = (http_chunk *)calloc(1, sizeof(http_chunk));
    }
    if (!ch) return nullptr;
    ch->fd = fd;
    ch->index = c->out_count++;
    if (c->out_last) c->out_last->next = ch;
    else c->out = ch;
    c->out_last = ch;
    return ch;
}

// Makes room for n more bytes behind len; false when memory cannot be had.
static bool reserve(ns_buffer *b, size_t n) {
    if (b->size - b->len >= n && b->data) return true;
    if (n > SIZE_MAX / 2 - b->len) return false;
    size_t want = b->len + n;
    size_t size = b->size ? b->size : 256;
    while (size < want) size *= 2;
    char *p = (char *)realloc(b->data, size);
    if (!p) return false;
    b->data = p;
    b->size = size;
    return true;
}

static bool queue_open(const ns_http_connection *c) { return c && c->ns && !ns_has(c->ns->status, NS_STATUS_CLOSED); }

// Room for n bytes at the end of the queue's last memory chunk (the caller then adds what it
// wrote to that chunk's len); NULL when the connection is gone or memory cannot be had. A chunk
// that holds a growth step already is not grown further: a queue that never empties (a peer that
// reads while answers keep coming) frees what it sent chunk by chunk.
static ns_buffer *queue_room(ns_http_connection *c, size_t n) {
    if (!queue_open(c)) return nullptr;
    size_t step = ns_param_buffer_size ? ns_param_buffer_size : 65536;
    http_chunk *ch = c->out_last;
    if (!ch || ch->fd >= 0 || ch->buffer.len >= step) ch = add_chunk(c, -1);
    if (!ch || !reserve(&ch->buffer, n)) {
        ns_http_log(c, "ERROR: %s", errstr(ENOMEM));
        ns_error(c->ns, ENOMEM);
        return nullptr;
    }
    return &ch->buffer;
}

size_t ns_http_push_data(ns_http_connection *c, const void *data, size_t len) {
    if (!data || !len) return 0;
    ns_buffer *b = queue_room(c, len);
    if (!b) return 0;
    memcpy(b->data + b->len, data, len);
    b->len += len;
    owe(c, len, 0);
    return len;
}

uint64_t ns_http_push_file(ns_http_connection *c, int fd, uint64_t start, uint64_t end) {
    if (fd < 0) return 0;
    if (!queue_open(c)) {
        drop_fd(fd);
        return 0;
    }
    http_chunk *ch = add_chunk(c, fd);
    if (!ch) {
        drop_fd(fd);
        ns_error(c->ns, ENOMEM);
        return 0;
    }
    ch->pos = start;
    ch->end = end > start ? end : start;
    owe(c, ch->end - start, 0);
    return ch->end - start;
}

// After the queue ran empty: a connection marked to close once its answer is sent gets its
// write side shut (so the peer reads the answer and then the end of the stream) and is closed.
static void close_if_sent(ns_http_connection *c) {
    if (!ns_has(c->flags, NS_HTTP_FLAG_CLOSE_SENT) || c->out || !c->ns) return;
    ns_connection *n = c->ns;
    if (ns_has(n->status, NS_STATUS_CLOSED | NS_STATUS_CLOSE_EMPTY | NS_STATUS_CLOSE_NOW)) return;
    if (n->out.len == n->out.pos && !ns_has(n->state, NS_STATE_TLS) && n->fd >= 0) shutdown(n->fd, SHUT_WR);
    ns_close_softly(n);
}

// Drops the chunks queued behind ch.
static void drop_behind(ns_http_connection *c, http_chunk *ch) {
    http_chunk *rest = ch->next;
    ch->next = nullptr;
    c->out_last = ch;
    while (rest) {
        http_chunk *next = rest->next;
        owe(c, 0, chunk_owed(rest));
        free_chunk(rest);
        rest = next;
    }
}

void ns_http_cut_queue(ns_http_connection *c) {
    if (c && c->out) drop_behind(c, c->out);
}

// A file chunk cut short (the file shrank or cannot be read): the answer cannot reach its
// announced length, so nothing behind it is sent and the connection ends after what was read.
static void end_short(ns_http_connection *c, http_chunk *ch, int err) {
    ns_http_log(c, "   file read ended early: %s", err ? errstr(err) : "end of file");
    owe(c, 0, ch->end - ch->pos);
    ch->pos = ch->end;
    drop_behind(c, ch);
    c->flags |= NS_HTTP_FLAG_CLOSE_SENT;
}

// Whether a file chunk goes from the descriptor straight to the socket: a plain (non-TLS) TCP or
// unix stream with nothing buffered before it, and no hook that wants to see the bytes sent.
static bool can_sendfile(const ns_connection *n, const http_chunk *ch) {
    return !ch->no_sendfile && ch->buffer.pos == ch->buffer.len && !ns_has(n->state, NS_STATE_TLS) &&
        ns_has(n->kind, NS_KIND_TCP | NS_KIND_UNIX) && !ns_has(n->kind, NS_KIND_UDP) && n->fd >= 0 &&
        n->out.len == n->out.pos && !ns_on_send && !ns_on_log_data;
}

bool ns_http_zero_copy(const ns_http_connection *c) {
    static const http_chunk file{};
    return c && c->ns && can_sendfile(c->ns, &file);
}

// A memory chunk whose bytes are followed at once by a file chunk sent with sendfile: its last
// bytes may wait in the kernel for the file's first ones.
static bool file_follows(const ns_connection *n, const http_chunk *ch) {
    const http_chunk *next = ch->next;
    return next && next->fd >= 0 && next->end > next->pos && can_sendfile(n, next);
}

// Bytes one sendfile call may take: nothing of them passes through user space, and the socket
// takes no more than its buffer holds, so a whole file of ordinary size leaves in one call.
static const size_t SENDFILE_STEP = 2u << 20;

enum send_result { SENT, WAIT, FALLBACK, DONE_SHORT, FAILED };

// One sendfile step of a file chunk (at most step bytes), with the core's write accounting.
static send_result send_file_step(ns_http_connection *c, http_chunk *ch, size_t step) {
    ns_connection *n = c->ns;
    if (!ns_has(n->status, NS_STATUS_WRITABLE)) return WAIT;
    uint64_t left = ch->end - ch->pos;
    size_t want = left < step ? (size_t)left : step;
    off64_t off = (off64_t)ch->pos;
    ns_log(n, "send %zu bytes", want);
    ssize_t w = sendfile64(n->fd, ch->fd, &off, want);
    if (w > 0) {
        ch->pos += (uint64_t)w;
        owe(c, 0, (uint64_t)w);
        ns_wrote(n, (size_t)w);
        return SENT;
    }
    if (w == 0) {
        end_short(c, ch, 0);
        return DONE_SHORT;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        ns_log(n, "wait socket for write");
        return WAIT;
    }
    if (err == EINVAL || err == ENOSYS || err == ESPIPE || err == EOVERFLOW || err == EBADF) {
        ch->no_sendfile = 1;  // not a descriptor sendfile takes: read it instead
        return FALLBACK;
    }
    if (err == EIO) {
        end_short(c, ch, err);
        return DONE_SHORT;
    }
    ns_log(n, "write error: %s", errstr(err));
    ns_error(n, err);
    return FAILED;
}

void ns_http_flush(ns_http_connection *c) {
    if (!c || !c->ns) return;
    ns_connection *n = c->ns;
    if (!ns_has(n->state, NS_STATE_CONNECTED) || ns_has(n->status, NS_STATUS_CLOSED)) return;
    size_t step = ns_param_buffer_size ? ns_param_buffer_size : 65536;
    http_chunk *ch;
    while ((ch = c->out) != nullptr) {
        ns_buffer *b = &ch->buffer;
        if (ch->fd >= 0 && ch->end > ch->pos && can_sendfile(n, ch)) {
            send_result sr = send_file_step(c, ch, SENDFILE_STEP > step ? SENDFILE_STEP : step);
            if (sr == WAIT || sr == FAILED) return;
            if (sr == SENT || sr == DONE_SHORT) continue;
        }
        if (ch->fd >= 0 && ch->end > ch->pos) {
            if (b->pos == b->len) b->pos = b->len = 0;
            uint64_t left = ch->end - ch->pos;
            size_t want = left < step ? (size_t)left : step;
            if (b->size < want) {
                char *p = (char *)realloc(b->data, want);
                if (p) {
                    b->data = p;
                    b->size = want;
                } else if (!b->size) {  // no room to read into: nothing would ever move
                    ns_http_log(c, "ERROR: %s", errstr(ENOMEM));
                    ns_error(n, ENOMEM);
                    return;
                }
            }
            size_t room = b->size - b->len;
            size_t n_read = left < room ? (size_t)left : room;
            if (n_read > 0) {
                ssize_t got = pread(ch->fd, b->data + b->len, n_read, (off_t)ch->pos);
                if (got > 0) {
                    b->len += (size_t)got;
                    ch->pos += (uint64_t)got;
                } else {
                    end_short(c, ch, got < 0 ? errno : 0);
                }
            }
        }
        if (b->len > b->pos) {
            size_t unsent = b->len - b->pos;
            size_t piece = unsent < step ? unsent : step;
            ssize_t w = ch->fd < 0 && piece == unsent && file_follows(n, ch) ? ns_write_more(n, b->data + b->pos, piece)
                                                                             : ns_write(n, b->data + b->pos, piece);
            if (w <= 0) return;  // the rest follows on NS_EV_WRITABLE
            b->pos += (size_t)w;
            owe(c, 0, (uint64_t)w);
            continue;
        }
        if (ch->fd >= 0 && ch->end > ch->pos) continue;
        c->out = ch->next;
        if (!c->out) c->out_last = nullptr;
        retire_chunk(c, ch);
    }
    close_if_sent(c);
}

// ---- raw message writers -------------------------------------------------------------------

static bool bad_name(const char *name) {
    for (const char *p = name; *p; p++)
        if (*p == '\r' || *p == '\n' || *p == ':') return true;
    return !*name;
}

size_t ns_http_push_header_str(ns_http_connection *c, const char *name, const char *value) {
    if (!c || !name || !value || bad_name(name)) return 0;
    size_t nl = strlen(name), vl = strlen(value);
    ns_buffer *b = queue_room(c, nl + vl + 4);
    if (!b) return 0;
    char *o = b->data + b->len;
    memcpy(o, name, nl);
    o += nl;
    *o++ = ':';
    *o++ = ' ';
    for (size_t i = 0; i < vl; i++)
        if (value[i] != '\r' && value[i] != '\n') *o++ = value[i];
    *o++ = '\r';
    *o++ = '\n';
    size_t n = (size_t)(o - (b->data + b->len));
    b->len += n;
    owe(c, n, 0);
    return n;
}

size_t ns_http_push_header_int(ns_http_connection *c, const char *name, int64_t value) {
    char num[24];
    fmt_i64(num, value);
    return ns_http_push_header_str(c, name, num);
}

size_t ns_http_push_headers(ns_http_connection *c, const kv_list *headers) {
    if (!c) return 0;
    ns_http_log(c, "   headers:");
    size_t total = 0;
    if (headers) {
        for (int32_t i = 0; i < headers->count; i++) {
            const kv_item *it = &headers->items[i];
            if (!it->name) continue;
            if (ns_http_on_log && it->value) ns_http_log(c, "   - %s: %s", it->name, shown_value(it->name, it->value));
            total += ns_http_push_header_str(c, it->name, it->value);
        }
    }
    return total + ns_http_push_data(c, "\r\n", 2);
}

size_t ns_http_push_status(ns_http_connection *c, int code, unsigned major, unsigned minor) {
    if (!c) return 0;
    char line[256];
    const char *reason = ns_http_status_text(code);
    char *o = line;
    memcpy(o, "HTTP/", 5);
    o += 5;
    o += fmt_u64(o, major % 1000);
    *o++ = '.';
    o += fmt_u64(o, minor % 1000);
    *o++ = ' ';
    o += fmt_u64(o, (unsigned)code);
    *o++ = ' ';
    size_t rl = strnlen(reason, (size_t)(line + sizeof line - 3 - o));
    memcpy(o, reason, rl);
    o += rl;
    *o++ = '\r';
    *o++ = '\n';
    ns_http_log(c, "   code: %u %s", (unsigned)code, reason);
    return ns_http_push_data(c, line, (size_t)(o - line));
}

size_t ns_http_push_method(ns_http_connection *c, int method, const char *target, unsigned major, unsigned minor) {
    if (!c) return 0;
    std::string line = ns_http_method_text(method);
    line += ' ';
    for (const char *p = target ? target : "/"; *p; p++)
        if (*p != '\r' && *p != '\n' && *p != ' ') line.push_back(*p);
    char ver[32];
    snprintf(ver, sizeof ver, " HTTP/%u.%u\r\n", major, minor);
    line += ver;
    return ns_http_push_data(c, line.data(), line.size());
}

// ---- URL coding ----------------------------------------------------------------------------

static bool unreserved[256];
static bool unreserved_ready = false;

static bool is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// Percent-encodes text onto out: unreserved bytes and those in keep go as they are; with
// escapes, so do the text's own escapes ("%" and two hexadecimal digits).
static void urlencode_append(std::string &out, const char *text, ptrdiff_t len, const char *keep,
                             bool escapes = false) {
    if (!text) return;
    if (!unreserved_ready) {
        for (int ch = 0; ch < 256; ch++)
            unreserved[ch] = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '-' || ch == '.' || ch == '_' || ch == '~';
        unreserved_ready = true;
    }
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    out.reserve(out.size() + n * 3);
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)text[i];
        bool escape = escapes && ch == '%' && i + 2 < n && is_hex(text[i + 1]) && is_hex(text[i + 2]);
        if (unreserved[ch] || escape || (ch && keep && strchr(keep, ch))) {
            out.push_back((char)ch);
        } else {
            out.push_back('%');
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
}

std::string ns_http_urlencode(const char *text, ptrdiff_t len, const char *keep) {
    std::string out;
    urlencode_append(out, text, len, keep);
    return out;
}

std::string ns_http_urldecode(const char *text, ptrdiff_t len) {
    std::string out;
    if (!text) return out;
    size_t n = len < 0 ? strlen(text) : strnlen(text, (size_t)len);
    out.resize(n + 1);
    size_t got = str_urldecode(&out[0], text, (int64_t)n);
    out.resize(got);
    return out;
}

std::string ns_http_url(const char *host, uint32_t port, uri *u) {
    std::string out;
    if (host) {
        if (u && !u->scheme) {
            if (port == 80) u->scheme = (char *)"http";
            else if (port == 443) u->scheme = (char *)"https";
        }
        const char *scheme = u ? u->scheme : nullptr;
        bool omit =
            scheme && ((port == 80 && strcmp(scheme, "http") == 0) || (port == 443 && strcmp(scheme, "https") == 0));
        if (scheme) out += scheme;
        out += scheme ? "://" : "//";
        if (u && u->user && u->password) {
            out += u->user;
            out += ':';
            out += u->password;
            out += '@';
        }
        out += host;
        if (!omit && port) {
            char num[24];
            out += ':';
            out.append(num, fmt_u64(num, port));
        }
    }
    out += '/';
    if (u) {
        if (u->path) urlencode_append(out, u->path, -1, "/");
        if (u->query) {
            out += '?';
            urlencode_append(out, u->query, -1, "&=");
        }
        if (u->fragment) {
            out += '#';
            urlencode_append(out, u->fragment, -1, nullptr);
        }
    }
    return out;
}

// ---- client targets ------------------------------------------------------------------------

int ns_http_split_target(const char *url, const char *tls_scheme, ns_http_target *t) {
    t->text = url ? strdup(url) : nullptr;
    if (!t->text || uri_parse(&t->u, t->text) != 0 || !t->u.host || !*t->u.host || t->u.port > 65535 ||
        (t->u.port == 0 && url[t->u.host - t->text + strlen(t->u.host)] == ':')) {  // ":0" written out
        free(t->text);
        t->text = nullptr;
        return -1;
    }
    t->tls = ieq(t->u.scheme, tls_scheme);
    uint16_t default_port = t->tls ? 443 : 80;
    t->port = t->u.port ? (uint16_t)t->u.port : default_port;
    t->host = t->u.host;
    if (t->port != default_port) {
        char num[24];
        t->host += ':';
        t->host.append(num, fmt_u64(num, t->port));
    }
    // A path or query goes as the URL has it where it may carry the bytes (sub-delims, ":",
    // "@", "/", "?" besides the unreserved ones); any other byte is encoded.
    static const char keep[] = "!$&'()*+,;=:@/?";
    t->target = "/";
    if (t->u.path) urlencode_append(t->target, t->u.path, -1, keep, true);
    if (t->u.query) {
        t->target += '?';
        urlencode_append(t->target, t->u.query, -1, keep, true);
    }
    return 0;
}

// ---- texts ---------------------------------------------------------------------------------

char *ns_http_strcat(char *dst, const char *src) {
    if (!dst) return nullptr;
    char *end = dst + strlen(dst);
    if (!src) return end;
    size_t n = strlen(src);
    memcpy(end, src, n + 1);
    return end + n;
}

int64_t ns_http_strtoint(const char *text) {
    if (!text || !*text) return 0;
    if (strcmp(text, "false") == 0) return 0;
    if (strcmp(text, "true") == 0) return 1;
    return strtoll(text, nullptr, 10);
}

size_t ns_http_tokenise(char *text, ptrdiff_t len, const char *sep) {
    if (!text || len == 0) return 0;
    size_t n = len < 0 ? strlen(text) : (size_t)len;
    size_t sl = sep ? strlen(sep) : 0;
    if (sl) {
        char *p = text, *end = text + n;
        while ((size_t)(end - p) >= sl) {
            char *hit = (char *)memmem(p, (size_t)(end - p), sep, sl);
            if (!hit) break;
            *hit = 0;
            p = hit + sl;
        }
    }
    text[n] = 0;
    return n;
}

char *ns_http_get_token(char *text, size_t len, const char *sep, const char *name, const char *equals) {
    if (!text || !sep || !*sep || !name || !*name || !equals || !*equals) return nullptr;
    size_t sl = strlen(sep), nl = strlen(name), el = strlen(equals);
    char *p = text, *end = text + len;
    while (p < end) {
        size_t tl = strnlen(p, (size_t)(end - p));
        if (tl >= nl + el && memcmp(p, name, nl) == 0 && memcmp(p + nl, equals, el) == 0) return p + nl + el;
        if ((size_t)(end - p) < tl + sl) break;
        p += tl + sl;
    }
    return nullptr;
}

char *ns_http_get_query_str(char *text, ptrdiff_t len, const char *name) {
    if (!text) return nullptr;
    size_t n = ns_http_tokenise(text, len < 1 ? -1 : len, "&");
    return ns_http_get_token(text, n, "&", name, "=");
}

// ---- header lists --------------------------------------------------------------------------

kv_list *ns_http_init_headers(int32_t capacity) {
    kv_list *l = (kv_list *)calloc(1, sizeof(kv_list));
    if (l) kv_init(l, capacity);
    return l;
}

void ns_http_free_headers(kv_list *list) {
    if (!list) return;
    kv_free(list);
    free(list);
}

const char *ns_http_get_header_str(const kv_list *headers, const char *name) {
    return kv_value_str_ci(headers, name, nullptr);
}

int64_t ns_http_get_header_int(const kv_list *headers, const char *name) { return kv_value_int_ci(headers, name, 0); }

double ns_http_get_header_dbl(const kv_list *headers, const char *name) { return kv_value_dbl_ci(headers, name, 0); }

static const char *const WDAY[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const MON[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char *ns_http_get_date(char *buf, size_t size, int64_t t) {
    if (!buf || !size) return buf;
    time_t tt = (time_t)t;
    struct tm tm;
    if (!gmtime_r(&tt, &tm)) {
        buf[0] = 0;
        return buf;
    }
    snprintf(buf, size, "%s, %02d %s %d %02d:%02d:%02d GMT", WDAY[tm.tm_wday % 7], tm.tm_mday, MON[tm.tm_mon % 12],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// "Wdy, DD Mon YYYY HH:MM:SS Zone" as UTC; the week day and the zone name are not checked.
static int64_t parse_http_date(const char *s) {
    const char *comma = strchr(s, ',');
    if (!comma) return 0;
    int day, year, h, m, sec;
    char mon[4];
    if (sscanf(comma + 1, " %d %3s %d %d:%d:%d", &day, mon, &year, &h, &m, &sec) != 6) return 0;
    int month = -1;
    for (int i = 0; i < 12; i++)
        if (strcmp(mon, MON[i]) == 0) month = i;
    if (month < 0 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60 || year < 1900) return 0;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    return (int64_t)timegm(&tm);
}

int64_t ns_http_get_header_time(const kv_list *headers, const char *name) {
    const char *v = ns_http_get_header_str(headers, name);
    return v ? parse_http_date(v) : 0;
}

const char *ns_http_get_query_params_str(const http_request *r, const char *name) {
    return r && r->params ? kv_value_str_ci(r->params, name, nullptr) : nullptr;
}

int ns_http_set_header_str(kv_list *headers, const char *name, const char *value) {
    return kv_push(headers, name, value, 0);
}

static int push_owned_value(kv_list *headers, const char *name, const char *value) {
    if (!headers || !name) return -1;
    char *v = strdup(value);
    if (!v) return -1;
    return kv_push(headers, name, v, KV_FREE_VALUE);
}

int ns_http_set_header_int(kv_list *headers, const char *name, int64_t value) {
    char num[24];
    fmt_i64(num, value);
    return push_owned_value(headers, name, num);
}

int ns_http_set_header_date(kv_list *headers, const char *name, int64_t t) {
    char date[64];
    ns_http_get_date(date, sizeof date, t);
    return push_owned_value(headers, name, date);
}

int ns_http_set_cookie_ex(kv_list *headers, const char *name, const char *value, uint32_t max_age, unsigned flags) {
    if (!headers || !name) return -1;
    std::string text = name;
    text += '=';
    text += value ? value : "";
    text += "; path=/; SameSite=Strict";
    if (max_age) {
        text += "; Max-Age=";
        text += std::to_string(max_age);
    }
    if (flags & NS_HTTP_COOKIE_HTTPONLY) text += "; HttpOnly";
    else if (!max_age) text += ';';
    return push_owned_value(headers, "Set-Cookie", text.c_str());
}

int ns_http_set_cookie(kv_list *headers, const char *name, const char *value, uint32_t max_age) {
    return ns_http_set_cookie_ex(headers, name, value, max_age, NS_HTTP_COOKIE_HTTPONLY);
}

std::optional<std::string> ns_http_get_request_cooikie(http_request *r, const char *name) {
    if (!r || !name || !*name) return std::nullopt;
    if (!r->cookies) {
        const char *h = ns_http_get_header_str(&r->headers, "Cookie");
        if (!h) return std::nullopt;
        r->cookies = strdup(h);
        if (!r->cookies) return std::nullopt;
        r->cookies_len = (uint32_t)ns_http_tokenise(r->cookies, -1, "; ");
    }
    char *v = ns_http_get_token(r->cookies, r->cookies_len, "; ", name, "=");
    if (!v) return std::nullopt;
    return ns_http_urldecode(v, -1);
}

// ---- responses -----------------------------------------------------------------------------

static bool code_has_body(int code) { return !(code < 200 || code == 204 || code == 304); }

// The "download" file name as a quoted-string: quotes, backslashes and control bytes removed.
static std::string download_value(const char *name) {
    std::string v = "attachment; filename=\"";
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        if (*p >= 0x20 && *p != 0x7F && *p != '"' && *p != '\\') v.push_back((char)*p);
    v += '"';
    return v;
}

// Detaches and frees an answered request; then, outside the connection's own parser run, parses
// input that waited behind it (a pipelined request).
static void finish_answer(ns_http_connection *c, http_request *r) {
    if (!c) {
        ns_http_free_request(r);
        return;
    }
    if (ns_has(c->flags, NS_HTTP_FLAG_WEBSOCKET)) return;
    if (c->request == r) c->request = nullptr;
    ns_http_free_request(r);
    ns_connection *n = c->ns;
    if (!c->parsing && n && !ns_has(n->status, NS_STATUS_CLOSED) && n->in.len > n->in.pos) {
        int rc = ns_parse(n);
        if (rc) {
            ns_http_log(c, "ERROR: %s", errstr(rc));
            ns_error(n, rc);
        }
    }
}

struct extra_header {
    const char *name;
    const char *value;
};

// One header line of an answer; on a TLS connection a cookie without "Secure" gets it.
static void answer_header(ns_http_connection *c, const char *name, const char *value, bool tls) {
    if (!name || !value) return;
    if (ns_http_on_log) ns_http_log(c, "   - %s: %s", name, shown_value(name, value));
    if (tls && ieq(name, "Set-Cookie") && !strstr(value, "; Secure")) {
        std::string v = value;
        if (!v.empty() && v.back() == ';') v.pop_back();  // the short form's own trailing ";"
        v += "; Secure";
        ns_http_push_header_str(c, name, v.c_str());
    } else {
        ns_http_push_header_str(c, name, value);
    }
}

// The core writer: status line; the caller's headers, then extra (Content-Type, Content-Length
// or Location of the calls below), then Content-Length when none was given and the code has a
// body, Server, Content-disposition and Connection; the blank line; the body. 1xx and 204 carry
// no Content-Length; a 304 only the caller's (the length of the representation it stands for).
// A file chunk [start, end) of fd (when fd >= 0, owned) follows the body.
static int respond_core(http_request *r, int code, const kv_list *headers, const extra_header *extra, int n_extra,
                        const char *body, ptrdiff_t len, uint8_t flush, int fd = -1, uint64_t start = 0,
                        uint64_t end = 0) {
    if (!r) {
        drop_fd(fd);
        return code;
    }
    ns_http_connection *c = r->conn;
    if (!c || !c->ns || ns_has(c->ns->status, NS_STATUS_CLOSED) ||
        (r->state & NS_HTTP_STATE_MASK) == NS_HTTP_STATE_ANSWERED) {
        drop_fd(fd);
        if (!c || c->request != r) ns_http_free_request(r);
        return code;
    }
    ns_http_log(c, "<- response #%u", r->number);
    if (ns_http_on_response) ns_http_on_response(c, r);
    ns_http_push_status(c, code, r->http_major, r->http_minor);

    size_t body_len = body ? (len < 0 ? strlen(body) : (size_t)len) : 0;
    uint64_t file_len = fd >= 0 && end > start ? end - start : 0;
    bool tls = ns_has(c->ns->state, NS_STATE_TLS);
    bool has_length = false;
    ns_http_log(c, "   headers:");
    if (headers) {
        for (int32_t i = 0; i < headers->count; i++) {
            const kv_item *it = &headers->items[i];
            if (!it->name || !it->value) continue;
            if (ieq(it->name, "Content-Length")) {
                if (code < 200 || code == 204) continue;  // never on these codes
                has_length = true;
            }
            answer_header(c, it->name, it->value, tls);
        }
    }
    for (int i = 0; i < n_extra; i++) {
        if (ieq(extra[i].name, "Content-Length")) {
            if (!code_has_body(code)) continue;  // the length of a body that is not sent
            has_length = true;
        }
        answer_header(c, extra[i].name, extra[i].value, tls);
    }
    if (!has_length && code_has_body(code)) {
        char num[24];
        fmt_u64(num, (uint64_t)body_len + file_len);
        answer_header(c, "Content-Length", num, tls);
    }
    if (r->server_name) answer_header(c, "Server", r->server_name, tls);
    const char *download = ns_http_get_query_params_str(r, "download");
    if (download && *download) answer_header(c, "Content-disposition", download_value(download).c_str(), tls);
    // A request that is not keep-alive (HTTP/1.1 "Connection: close", HTTP/1.0 without
    // keep-alive) has the connection closed once its answer is sent; an upgraded one stays.
    if (!ns_has(r->state, NS_HTTP_STATE_KEEPALIVE) && !ns_has(c->flags, NS_HTTP_FLAG_WEBSOCKET)) r->close_after = 1;
    if (r->close_after) answer_header(c, "Connection", "close", tls);
    else if (r->http_major == 1 && r->http_minor == 0) answer_header(c, "Connection", "Keep-Alive", tls);
    ns_http_push_data(c, "\r\n", 2);

    if (body && body_len && r->method != NS_HTTP_METHOD_HEAD && code_has_body(code)) {
        ns_http_push_data(c, body, body_len);
        ns_http_log(c, "   body: %zu bytes", body_len);
    }
    if (fd >= 0) {
        if (r->method != NS_HTTP_METHOD_HEAD && code_has_body(code)) ns_http_push_file(c, fd, start, end);
        else drop_fd(fd);
    }
    set_state(&r->state, NS_HTTP_STATE_ANSWERED);
    if (r->close_after) c->flags |= NS_HTTP_FLAG_CLOSE_SENT;
    if (flush) ns_http_flush(c);
    finish_answer(c, r);
    return code;
}

int ns_http_respond_ex(http_request *r, int code, const kv_list *headers, const char *body, ptrdiff_t len,
                       uint8_t flush) {
    return respond_core(r, code, headers, nullptr, 0, body, len, flush);
}

int ns_http_respond_fd(http_request *r, int code, const kv_list *headers, int fd, uint64_t start, uint64_t end,
                       uint8_t flush) {
    return respond_core(r, code, headers, nullptr, 0, nullptr, 0, flush, fd, start, end);
}

int ns_http_respond_ex_fd(http_request *r, int code, const kv_list *headers, const char *body, ptrdiff_t len, int fd,
                          uint64_t start, uint64_t end, uint8_t flush) {
    return respond_core(r, code, headers, nullptr, 0, body, len, flush, fd, start, end);
}

int ns_http_respond_content(http_request *r, int code, const char *body, ptrdiff_t len, const char *content_type,
                            const kv_list *headers) {
    if (!body) body = "";
    size_t n = len <= 0 ? strlen(body) : (size_t)len;
    char num[24];
    fmt_u64(num, n);
    const extra_header extra[2] = {{"Content-Type", content_type ? content_type : "text/html"},
                                   {"Content-Length", num}};
    return respond_core(r, code, headers, extra, 2, body, (ptrdiff_t)n, 1);
}

int ns_http_respond_code(http_request *r, int code, const kv_list *headers) {
    return ns_http_respond_content(r, code, ns_http_status_text(code), -1, "text/html", headers);
}

int ns_http_respond_error(http_request *r, int code, const kv_list *headers) {
    return ns_http_respond_code(r, code, headers);
}

int ns_http_redirect(http_request *r, const char *location, int code) {
    const extra_header extra[1] = {{"Location", location ? location : "/"}};
    return respond_core(r, code, nullptr, extra, 1, nullptr, 0, 1);
}

// ---- http-parser callbacks -----------------------------------------------------------------

static http_msg_state *msg_of(http_parser *p) {
    ns_http_connection *c = (ns_http_connection *)p->data;
    if (p->type == HTTP_REQUEST) return c->request ? &c->request->msg : nullptr;
    return c->response ? &c->response->msg : nullptr;
}

// Only texts inside the header block are recorded (chunked trailers are not kept).
static bool in_head(const http_msg_state *m, const char *at, size_t len) {
    uintptr_t a = (uintptr_t)at, h = (uintptr_t)m->head;
    return m->head && a >= h && a - h <= m->head_len && len <= m->head_len - (a - h);
}

static int cb_url(http_parser *p, const char *at, size_t len) {
    http_msg_state *m = msg_of(p);
    if (!m || !m->head) return 1;
    if (!in_head(m, at, len)) return 0;
    if (m->has_url) {  // a target split over two pieces cannot happen in one header block
        m->url_len = (uint32_t)(at + len - (m->head + m->url));
        return 0;
    }
    m->has_url = 1;
    m->url = (uint32_t)(at - m->head);
    m->url_len = (uint32_t)len;
    return 0;
}

static int cb_header_field(http_parser *p, const char *at, size_t len) {
    http_msg_state *m = msg_of(p);
    if (!m || !m->head) return 1;
    if (!in_head(m, at, len) || m->collected) return 0;
    if (m->spans_len && !m->spans[m->spans_len - 1].has_value &&
        m->head + m->spans[m->spans_len - 1].name + m->spans[m->spans_len - 1].name_len == at) {
        m->spans[m->spans_len - 1].name_len += (uint32_t)len;  // continued name
        return 0;
    }
    if (!m->spans && !shared_spans_owner) {
        m->spans = shared_spans;
        m->spans_cap = NS_HTTP_INLINE_SPANS;
        shared_spans_owner = m;
    }
    if (m->spans_len == m->spans_cap) {
        uint32_t cap = m->spans_cap ? m->spans_cap * 2 : NS_HTTP_INLINE_SPANS;
        http_span *s;
        if (m->spans == shared_spans) {
            s = (http_span *)malloc(cap * sizeof(http_span));
            if (s) memcpy(s, shared_spans, sizeof shared_spans);
        } else {
            s = (http_span *)realloc(m->spans, cap * sizeof(http_span));
        }
        if (!s) return 1;
        if (m->spans == shared_spans) shared_spans_owner = nullptr;
        m->spans = s;
        m->spans_cap = cap;
    }
    http_span *s = &m->spans[m->spans_len++];
    s->name = (uint32_t)(at - m->head);
    s->name_len = (uint32_t)len;
    s->value = s->value_len = 0;
    s->has_value = 0;
    return 0;
}

static int cb_header_value(http_parser *p, const char *at, size_t len) {
    http_msg_state *m = msg_of(p);
    if (!m || !m->head) return 1;
    if (!in_head(m, at, len) || m->collected) return 0;
    if (!m->spans_len) return 1;  // a value with no name
    http_span *s = &m->spans[m->spans_len - 1];
    if (!s->has_value) {
        s->has_value = 1;
        s->value = (uint32_t)(at - m->head);
        s->value_len = (uint32_t)len;
        return 0;
    }
    if (!len) return 0;
    // A folded continuation: joined to the value with one space. Every byte moved lies before
    // the parser's position, so it has been read already.
    char *end = m->head + s->value + s->value_len;
    if (s->value_len) {
        *end = ' ';
        memmove(end + 1, at, len);
        s->value_len += (uint32_t)len + 1;
    } else {
        s->value = (uint32_t)(at - m->head);
        s->value_len = (uint32_t)len;
    }
    return 0;
}

static int cb_headers_complete(http_parser *p) {
    ns_http_connection *c = (ns_http_connection *)p->data;
    if (p->type == HTTP_REQUEST) {
        http_request *r = c->request;
        if (!r) return -1;
        r->http_major = (uint8_t)p->http_major;
        r->http_minor = (uint8_t)p->http_minor;
        r->method = (int)p->method;
        uint8_t keep = http_should_keep_alive(p) ? NS_HTTP_STATE_KEEPALIVE : 0;
        r->state = (uint8_t)(NS_HTTP_STATE_PARSING | keep);
    } else {
        http_response *r = c->response;
        if (!r) return -1;
        r->http_major = (uint8_t)p->http_major;
        r->http_minor = (uint8_t)p->http_minor;
        r->status = p->status_code;
        uint8_t keep = http_should_keep_alive(p) ? NS_HTTP_STATE_KEEPALIVE : 0;
        r->state = (uint8_t)(NS_HTTP_STATE_PARSING | keep);
        // The answers to HEAD and the 1xx, 204 and 304 answers have no body, whatever length
        // they announce.
        const http_request *q = c->request;
        bool no_body = (q && q->method == NS_HTTP_METHOD_HEAD) || p->status_code < 200 || p->status_code == 204 ||
            p->status_code == 304;
        if (q && q->download_path) {
            r->window_start = ns_clock();
            if (!no_body && ns_http_client_layer && ns_http_client_layer->headers) {
                int e = ns_http_client_layer->headers(c, r);
                if (e) {
                    r->error = (uint16_t)e;
                    return -1;
                }
            }
        } else if (!no_body && p->content_length != ULLONG_MAX) {
            size_t limit = ns_in_limit(c->ns);
            if (limit && p->content_length > (uint64_t)limit) {  // held in memory: refused at once
                r->error = NS_ERROR_OVERFLOW;
                return -1;
            }
        }
        return no_body ? 1 : 0;
    }
    return 0;
}

static int append_body(char **body, uint32_t *body_len, uint32_t *cap, const char *at, size_t len) {
    if (len > (size_t)(UINT32_MAX - 1 - *body_len)) return 1;
    uint32_t need = *body_len + (uint32_t)len + 1;
    if (need > *cap) {
        uint64_t grow = (uint64_t)(*cap ? *cap : 256);
        while (grow < need) grow *= 2;
        if (grow > UINT32_MAX) grow = UINT32_MAX;
        char *b = (char *)realloc(*body, (size_t)grow);
        if (!b) return 1;
        *body = b;
        *cap = (uint32_t)grow;
    }
    memcpy(*body + *body_len, at, len);
    *body_len += (uint32_t)len;
    (*body)[*body_len] = 0;
    return 0;
}

static int cb_body(http_parser *p, const char *at, size_t len) {
    ns_http_connection *c = (ns_http_connection *)p->data;
    if (p->type == HTTP_REQUEST) {
        http_request *r = c->request;
        return r ? append_body(&r->body, &r->body_len, &r->msg.body_cap, at, len) : 1;
    }
    http_response *r = c->response;
    if (!r) return 1;
    if (c->request && c->request->download_path) {  // streamed to the file, never held
        r->window_bytes += len;
        if (!ns_http_client_layer || !ns_http_client_layer->body) return 0;
        int e = ns_http_client_layer->body(c, r, at, len);
        if (e) r->error = (uint16_t)e;
        return e ? 1 : 0;
    }
    size_t limit = ns_in_limit(c->ns);
    if (limit && (uint64_t)r->body_len + len > (uint64_t)limit) {
        r->error = NS_ERROR_OVERFLOW;
        return 1;
    }
    if (append_body(&r->body, &r->body_len, &r->msg.body_cap, at, len)) {
        r->error = ENOMEM;
        return 1;
    }
    return 0;
}

// The message is complete: the parser stops here, so that what follows (a pipelined request)
// is parsed as a message of its own.
static int cb_message_complete(http_parser *p) {
    ns_http_connection *c = (ns_http_connection *)p->data;
    uint8_t *state = nullptr;
    if (p->type == HTTP_REQUEST && c->request) state = &c->request->state;
    else if (p->type == HTTP_RESPONSE && c->response) state = &c->response->state;
    if (!state) return -1;
    set_state(state, NS_HTTP_STATE_MESSAGE);
    http_parser_pause(p, 1);
    return 0;
}

static void init_settings(ns_http_connection *c) {
    memset(&c->settings, 0, sizeof c->settings);
    c->settings.on_url = cb_url;
    c->settings.on_header_field = cb_header_field;
    c->settings.on_header_value = cb_header_value;
    c->settings.on_headers_complete = cb_headers_complete;
    c->settings.on_body = cb_body;
    c->settings.on_message_complete = cb_message_complete;
}

static void reset_parser(ns_http_connection *c, enum http_parser_type type) {
    if (!c->parser_ready) {
        init_settings(c);
        c->parser_ready = 1;
    }
    http_parser_init(&c->parser, type);
    c->parser.data = c;
}

// ---- header block --------------------------------------------------------------------------

// Looks for CR LF CR LF in the unread input; the index just past it, or 0 (scan remembered).
static size_t find_head_end(const char *data, size_t len, uint32_t *scan) {
    size_t from = *scan > 4 ? *scan - 4 : 0;
    if (from < len) {
        const char *hit = (const char *)memmem(data + from, len - from, "\r\n\r\n", 4);
        if (hit) return (size_t)(hit - data) + 4;
    }
    *scan = len > UINT32_MAX ? UINT32_MAX : (uint32_t)len;
    return 0;
}

// Copies the header block into m->head and runs the parser over it. The parser's errno.
static int parse_head(ns_http_connection *c, http_msg_state *m, const char *data, size_t head_len, size_t *taken) {
    m->head = (char *)malloc(head_len + 1);
    if (!m->head) return -1;
    memcpy(m->head, data, head_len);
    m->head[head_len] = 0;
    m->head_len = (uint32_t)head_len;
    *taken = http_parser_execute(&c->parser, &c->settings, m->head, head_len);
    return (int)HTTP_PARSER_ERRNO(&c->parser);
}

// NUL-terminates the recorded header texts in place (after the parser has read the whole block)
// and appends them to list; logs them.
static void collect_headers(ns_http_connection *c, http_msg_state *m, kv_list *list) {
    char *head = m->head;
    for (uint32_t i = 0; i < m->spans_len; i++) {
        http_span *s = &m->spans[i];
        if (!list->capacity) kv_init(list, (int32_t)m->spans_len);  // exactly: a WebSocket keeps it
        if (list->count == 0) ns_http_log(c, "   headers:");
        char *name = head + s->name;
        name[s->name_len] = 0;
        char *value = name + s->name_len;  // an empty value: the name's terminator
        if (s->has_value && s->value_len) {
            value = head + s->value;
            value[s->value_len] = 0;
        }
        kv_push(list, name, value, 0);
        if (ns_http_on_log) ns_http_log(c, "   - %s: %s", name, shown_value(name, value));
    }
    free_spans(m);
    m->collected = 1;
}

// Whether http-parser failed on the bytes it was given: an error other than the pause at a
// message's end, or bytes left over without one.
static bool parser_failed(int http_errno, size_t taken, size_t given) {
    return (http_errno != HPE_OK && http_errno != HPE_PAUSED) || (http_errno == HPE_OK && taken < given);
}

// The text of a message that http-parser refused (a refusal without an errno counts as
// "invalid character in header").
static const char *parser_error_text(int http_errno) {
    return ns_http_get_error_description(http_errno ? http_errno : HPE_INVALID_HEADER_TOKEN);
}

// The body phase, shared by requests and responses: gives http-parser the bytes of data behind
// *parsed and adds what it took to *parsed. False when it failed (its errno in *http_errno).
static bool parse_body(ns_http_connection *c, char *data, size_t len, uint32_t *parsed, int *http_errno) {
    size_t give = len - *parsed;
    size_t taken = http_parser_execute(&c->parser, &c->settings, data + *parsed, give);
    *parsed += (uint32_t)taken;
    *http_errno = (int)HTTP_PARSER_ERRNO(&c->parser);
    return !parser_failed(*http_errno, taken, give);
}

// http-parser took a whole header block without a message beginning in it: only empty lines,
// which are dropped (the message is looked for behind them).
static bool only_empty_lines(uint8_t state, int http_errno, size_t taken, size_t head_len) {
    return http_errno == HPE_OK && taken == head_len && in_state(state, NS_HTTP_STATE_HEADER);
}

// A message that http-parser passed whole is complete.
static void complete_message(uint8_t *state) {
    if (in_state(*state, NS_HTTP_STATE_MESSAGE)) set_state(state, NS_HTTP_STATE_COMPLETE);
}

static void fail_request(http_request *r, int http_errno) {
    set_state(&r->state, NS_HTTP_STATE_COMPLETE);
    r->error = NS_HTTP_ERROR_RESPONSE;
    r->error_text = parser_error_text(http_errno);
}

// Copies the query and splits a second copy (behind the first, in the same block) into params:
// pieces at "&", each at its first "="; a later piece with the same name replaces the earlier
// value in its place.
static void split_params(http_request *r, const char *query) {
    size_t n = strlen(query);
    r->query = (char *)malloc(2 * n + 2);
    if (!r->query) return;
    memcpy(r->query, query, n + 1);
    memcpy(r->query + n + 1, query, n + 1);
    r->params = (kv_list *)calloc(1, sizeof(kv_list));
    if (!r->params) return;
    kv_init(r->params, 8);
    char *p = r->query + n + 1;
    while (p) {
        char *amp = strchr(p, '&');
        if (amp) *amp = 0;
        if (*p) {
            char *eq = strchr(p, '=');
            if (eq) *eq = 0;
            kv_set(r->params, p, eq ? eq + 1 : nullptr, 0);
        }
        p = amp ? amp + 1 : nullptr;
    }
}

// Everything the request takes from its header block; false when the target cannot be split.
static bool finish_request_head(ns_http_connection *c, http_request *r) {
    http_msg_state *m = &r->msg;
    if (!m->has_url) return false;
    char *target = m->head + m->url;
    target[m->url_len] = 0;
    size_t decoded = str_urldecode(target, target, (int64_t)m->url_len);
    if (strlen(target) != decoded) {  // an encoded NUL would cut the target short
        ns_http_log(c, "   uri parser error");
        return false;
    }
    uri u;
    if (uri_parse(&u, target) < 0) {
        ns_http_log(c, "   uri parser error");
        return false;
    }
    ns_http_log(c, "   method: %s", ns_http_method_text(r->method));
    ns_http_log(c, "   uri:");
    if (u.user) ns_http_log(c, "   - username: %s", u.user);
    if (u.path) ns_http_log(c, "   - path: /%s", u.path);
    if (u.query) ns_http_log(c, "   - query: ?%s", u.query);
    if (u.fragment) ns_http_log(c, "   - fragment: #%s", u.fragment);
    r->uri = uri_copy(&u);
    if (!r->uri) return false;
    collect_headers(c, m, &r->headers);

    char *host = (char *)ns_http_get_header_str(&r->headers, "Host");
    if (host) {
        char *colon = strchr(host, ':');
        if (colon) *colon = 0;
    }
    r->host = host;
    ns_connection *n = c->ns;
    if (n && ns_type(n) == NS_TYPE_TCP) r->port = ns_port(n);
    if (!r->url) {
        if (!r->uri->scheme && n) r->uri->scheme = (char *)(ns_has(n->state, NS_STATE_TLS) ? "https" : "http");
        r->url = strdup(ns_http_url(host, r->port, r->uri).c_str());
    }
    if (r->uri->query) split_params(r, r->uri->query);
    r->root_dir = ns_http_param_root_dir ? ns_http_param_root_dir : "/";
    r->index_dir = ns_http_param_index_dir;
    r->index_file = ns_http_param_index_file ? ns_http_param_index_file : "index.html";
    r->server_name = ns_http_param_server_name;
    return true;
}

// ---- server side ---------------------------------------------------------------------------

static bool redirect_applies(const http_request *r) {
    if (!ns_http_param_redirect_to_ssl_port || r->port == ns_http_param_redirect_to_ssl_port) return false;
    if (!r->host || !*r->host) return false;  // no host to send the client to
    const char *pattern = ns_http_param_no_redirect_path;
    if (pattern) {
        if (*pattern == '/') pattern++;
        const char *path = r->uri && r->uri->path ? r->uri->path : "";
        if (str_match(path, pattern)) return false;
    }
    return true;
}

static void https_redirect(ns_http_connection *c, http_request *r) {
    r->uri->scheme = (char *)"https";
    std::string url = ns_http_url(r->host, ns_http_param_redirect_to_ssl_port, r->uri);
    char line[256];
    snprintf(line, sizeof line, "%03u | %s /%s | redirect -> https", 301u, ns_http_method_text(r->method),
             r->uri->path ? r->uri->path : "");
    ns_http_redirect(r, url.c_str(), 301);
    ns_http_log(c, "%s", line);
}

// A request that failed to parse: "400 Bad Request" (413 when it is larger than the connection
// takes, 431 when its header block is), then the connection is closed.
static void refuse_request(http_request *r, int code) {
    r->close_after = 1;
    ns_http_respond_error(r, code, nullptr);
}

static int server_parse(ns_http_connection *c, char *data, size_t len) {
    ns_connection *n = c->ns;
    n->timeout = ns_http_param_keepalive_time;
    http_request *r = c->request;
    if (!r) {
        r = ns_http_new_request(c);
        if (!r) {
            n->parse_error = ENOMEM;
            return -1;
        }
        c->request = r;
        ns_http_log(c, "-> request #%u", r->number);
        reset_parser(c, HTTP_REQUEST);
    }
    if (!reading(r->state)) return 0;  // waits for its answer

    size_t limit = ns_in_limit(n);
    if (in_state(r->state, NS_HTTP_STATE_HEADER)) {
        size_t head_len = find_head_end(data, len, &r->scan);
        size_t bound = ns_http_param_max_header_size;
        bool too_long = bound && (head_len ? head_len : len) > bound;
        bool fills = !head_len && limit && len >= limit;  // cannot end within the input limit
        if (too_long || fills) {
            // Nothing is buffered for a header block beyond the bound, ended or not.
            ns_http_log(c, "   error: header larger than %u bytes", (unsigned)(too_long ? bound : limit));
            refuse_request(r, 431);
            return ns_clamp_result(len);
        }
        if (!head_len) return 0;
        size_t taken = 0;
        int e = parse_head(c, &r->msg, data, head_len, &taken);
        r->parsed = (uint32_t)head_len;
        if (e < 0) {
            n->parse_error = ENOMEM;
            return -1;
        }
        if (only_empty_lines(r->state, e, taken, head_len)) {
            free_msg_state(&r->msg);
            r->scan = r->parsed = 0;
            return ns_clamp_result(head_len);
        }
        if (parser_failed(e, taken, head_len)) {
            fail_request(r, e);
        } else if (!finish_request_head(c, r)) {
            fail_request(r, HPE_CB_url);
        } else {
            if (ns_http_on_head) {
                ns_http_on_head(c, r);
                limit = ns_in_limit(n);
            }
            if (limit && c->parser.content_length != ULLONG_MAX &&
                (c->parser.content_length > (uint64_t)limit || head_len + c->parser.content_length > limit)) {
                fail_request(r, HPE_OK);
                r->error = NS_ERROR_OVERFLOW;
                r->error_text = errstr(NS_ERROR_OVERFLOW);
            } else if (e == HPE_OK && r->http_minor >= 1 && r->http_major == 1) {
                const char *expect = ns_http_get_header_str(&r->headers, "Expect");
                if (expect && strcasecmp(expect, "100-continue") == 0 && len == head_len) {
                    ns_http_push_data(c, "HTTP/1.1 100 Continue\r\n\r\n", 25);
                    ns_http_flush(c);
                }
            }
        }
        if (c->parser.upgrade && !in_state(r->state, NS_HTTP_STATE_COMPLETE))
            set_state(&r->state, NS_HTTP_STATE_UPGRADE);
        free_spans(&r->msg);  // a failed block's spans (a good one's went with its headers)
    }

    if (in_state(r->state, NS_HTTP_STATE_PARSING) && r->parsed < len) {
        int e;
        if (!parse_body(c, data, len, &r->parsed, &e)) fail_request(r, e);
        else if (c->parser.upgrade && in_state(r->state, NS_HTTP_STATE_MESSAGE))
            set_state(&r->state, NS_HTTP_STATE_UPGRADE);
    }
    complete_message(&r->state);
    if (in_state(r->state, NS_HTTP_STATE_PARSING) && limit && len >= limit) {
        // A body without a length (chunked) that fills the input limit before its end.
        fail_request(r, HPE_OK);
        r->error = NS_ERROR_OVERFLOW;
        r->error_text = errstr(NS_ERROR_OVERFLOW);
    }
    if (ns_http_on_request) ns_http_on_request(c, r);
    r->scan = len > UINT32_MAX ? UINT32_MAX : (uint32_t)len;

    if (in_state(r->state, NS_HTTP_STATE_COMPLETE)) {
        size_t used = r->parsed;
        if (r->error) {
            ns_http_log(c, "   error: %s", r->error_text ? r->error_text : "");
            refuse_request(r, r->error == NS_ERROR_OVERFLOW ? 413 : 400);
            return ns_clamp_result(len);  // the framing is lost: nothing after it is read
        }
        ns_http_log(c, "   complete");
        if (redirect_applies(r)) https_redirect(c, r);
        else ns_emit(c, NS_HTTP_EV_REQUEST, r);
        if (c->request == r && in_state(r->state, NS_HTTP_STATE_ANSWERED) &&
            !ns_has(c->flags, NS_HTTP_FLAG_WEBSOCKET)) {
            c->request = nullptr;
            ns_http_free_request(r);
        }
        if (ns_has(c->flags, NS_HTTP_FLAG_CLOSE | NS_HTTP_FLAG_CLOSE_SENT)) return ns_clamp_result(len);
        return ns_clamp_result(used);
    }
    if (in_state(r->state, NS_HTTP_STATE_UPGRADE)) {
        if (ns_http_ws_layer && ns_http_ws_layer->upgrade) return ns_http_ws_layer->upgrade(c, r, data, len);
        ns_http_log(c, "upgrade: %s", str_val(ns_http_get_header_str(&r->headers, "Upgrade")));
        ns_http_respond_error(r, 400, nullptr);
        return ns_clamp_result(len);
    }
    return 0;
}

// ---- client side (responses) ---------------------------------------------------------------

// Completes a response with an error. text NULL: the code's registered name, or a copy of the
// system's message for a system error number.
static void fail_response(http_response *r, int code, const char *text) {
    set_state(&r->state, NS_HTTP_STATE_COMPLETE);
    r->error = (uint16_t)code;
    if (text || code >= ERR_OFFSET) {
        r->error_text = text ? text : errstr(code);
        return;
    }
    free(r->error_copy);
    r->error_copy = strdup(str_val(errstr(code)));
    r->error_text = r->error_copy;
}

// Delivers a finished response once, then frees it with its request. The connection stays for
// reuse only when reusable (nothing followed the response), the response completed without
// error and it was keep-alive and delimited by its own length; otherwise it is closed.
static void finish_response(ns_http_connection *c, http_response *resp, bool reusable) {
    http_request *req = c->request;
    if (!req && !resp->error) fail_response(resp, NS_HTTP_ERROR_RESPONSE, nullptr);
    if (req && req->download_path && ns_http_client_layer && ns_http_client_layer->finish)
        ns_http_client_layer->finish(c, resp);
    if (resp->error) {
        ns_http_log(c, "   error: %s", resp->error_text ? resp->error_text : "");
    } else {
        ns_http_log(c, "   body: %u bytes", resp->body_len);
        ns_http_log(c, "   complete, code: %u", resp->status);
    }
    if (resp->error || !reusable || !ns_has(resp->state, NS_HTTP_STATE_KEEPALIVE))
        c->flags &= (uint8_t)~NS_HTTP_FLAG_KEEP;
    c->flags |= NS_HTTP_FLAG_DELIVERING;
    resp->request = req;
    ns_emit(c, NS_HTTP_EV_RESPONSE, resp);
    c->flags &= (uint8_t) ~(NS_HTTP_FLAG_AWAITING | NS_HTTP_FLAG_DELIVERING);
    if (!ns_has(c->flags, NS_HTTP_FLAG_KEEP)) c->flags |= NS_HTTP_FLAG_CLOSE;
    else if (c->ns)  // idle from now on: closed by the core after its time-out without reads
        c->ns->flags = (uint8_t)((c->ns->flags & ~NS_FLAG_COUNTDOWN_MASK) | NS_FLAG_INACTIVITY);
    if (c->response == resp) c->response = nullptr;
    ns_http_free_response(resp);
    if (req && c->request == req) {
        c->request = nullptr;
        ns_http_free_request(req);
    }
}

// An interim answer (100 Continue, 103 Early Hints) is dropped: the final one follows.
static void restart_response(ns_http_connection *c, http_response *r) {
    kv_free(&r->headers);
    free_msg_state(&r->msg);
    r->scan = 0;
    r->status = 0;
    r->state = NS_HTTP_STATE_HEADER;
    reset_parser(c, HTTP_RESPONSE);
}

// The client side of the connection parser. Runs only while a request awaits its response or a
// WebSocket handshake is under way. The header block is taken once it is whole; body bytes are
// taken as they come (into the response's body, or the download file), so a long body never
// piles up in the input buffer.
static int client_parse(ns_http_connection *c, char *data, size_t len) {
    bool handshake = handshake_pending(c);
    if (!ns_has(c->flags, NS_HTTP_FLAG_AWAITING) && !handshake) return 0;
    size_t used = 0;  // input taken by interim answers before the current one
    for (;;) {
        http_response *r = c->response;
        if (!r) {
            r = ns_http_new_response(c, c->request ? c->request->number : 0);
            if (!r) {
                c->ns->parse_error = ENOMEM;
                return -1;
            }
            c->response = r;
            ns_http_log(c, "-> response #%u", r->number);
            reset_parser(c, HTTP_RESPONSE);
        }
        char *at = data + used;
        size_t n = len - used;
        r->parsed = 0;  // bytes of this message taken from at
        if (!reading(r->state)) return 0;
        if (in_state(r->state, NS_HTTP_STATE_HEADER)) {
            size_t head_len = find_head_end(at, n, &r->scan);
            if (!head_len) return ns_clamp_result(used);
            size_t taken = 0;
            int e = parse_head(c, &r->msg, at, head_len, &taken);
            r->parsed = (uint32_t)head_len;
            if (e < 0) {
                c->ns->parse_error = ENOMEM;
                return -1;
            }
            if (only_empty_lines(r->state, e, taken, head_len)) {
                free_msg_state(&r->msg);
                r->scan = 0;
                used += head_len;
                continue;
            }
            // A failed block frees its spans here; a good one's go with its headers.
            if (r->error) {  // refused by a callback: too long to hold, or the download file
                free_spans(&r->msg);
                fail_response(r, r->error, r->error_text);
            } else if (parser_failed(e, taken, head_len)) {
                free_spans(&r->msg);
                fail_response(r, NS_HTTP_ERROR_RESPONSE, parser_error_text(e));
            } else {
                ns_http_log(c, "   code: %u", c->parser.status_code);
                collect_headers(c, &r->msg, &r->headers);
                if (c->parser.upgrade) {
                    set_state(&r->state, NS_HTTP_STATE_UPGRADE);
                } else if (!handshake && r->status >= 100 && r->status < 200 && r->status != 101) {
                    restart_response(c, r);
                    used += head_len;
                    continue;
                }
            }
            // A WebSocket handshake's answer, upgrade or not, is the WebSocket module's to judge
            // (a refused handshake is dialled again, not closed for good).
            if (handshake && ns_http_ws_layer && ns_http_ws_layer->client_upgrade) {
                int res = ns_http_ws_layer->client_upgrade(c, r, at, n);
                return res < 0 ? res : ns_clamp_result(used + (size_t)res);
            }
        }
        if (in_state(r->state, NS_HTTP_STATE_PARSING) && r->parsed < n) {
            int e;
            bool ok = parse_body(c, at, n, &r->parsed, &e);
            if (r->error) fail_response(r, r->error, r->error_text);
            else if (!ok) fail_response(r, NS_HTTP_ERROR_RESPONSE, parser_error_text(e));
        }
        complete_message(&r->state);
        if (in_state(r->state, NS_HTTP_STATE_UPGRADE))  // a switch of protocols nobody asked for
            fail_response(r, NS_HTTP_ERROR_RESPONSE, nullptr);
        if (in_state(r->state, NS_HTTP_STATE_COMPLETE)) {
            // Bytes behind a response: the connection is out of step and is not used again.
            bool rest = used + r->parsed < len;
            finish_response(c, r, !rest);
            return ns_clamp_result(len);
        }
        return ns_clamp_result(used + r->parsed);  // the body so far is taken; 0: more is needed
    }
}

// Whether an error reports the orderly end of the peer's stream: the close on a plain
// connection; over TLS only a close that came with the peer's close alert (any other end of a
// TLS stream may be a truncation).
static bool peer_ended(const ns_connection *n, int code) {
    if (!ns_has(n->state, NS_STATE_TLS)) return code == NS_ERROR_CONNECTION_CLOSED;
    if (code != NS_ERROR_SSL_READ && code != NS_ERROR_CONNECTION_CLOSED) return false;
    return n->tls && n->tls->ssl && (SSL_get_shutdown(n->tls->ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

// The peer closed while a response was being read: a body delimited by the end of the
// connection is complete now; true when the response was delivered that way.
static bool complete_at_close(ns_http_connection *c) {
    http_response *r = c->response;
    if (!r || !in_state(r->state, NS_HTTP_STATE_PARSING) || r->error) return false;
    http_parser_execute(&c->parser, &c->settings, nullptr, 0);
    if (!in_state(r->state, NS_HTTP_STATE_MESSAGE) || r->error) return false;
    complete_message(&r->state);
    finish_response(c, r, false);
    return true;
}

static int parser_entry(ns_connection *n, char *data, size_t len) {
    ns_http_connection *c = ns_http_connection_of(n);
    if (!c) return ns_clamp_result(len);
    if (ns_has(c->flags, NS_HTTP_FLAG_CLOSE | NS_HTTP_FLAG_CLOSE_SENT)) return ns_clamp_result(len);
    if (ns_has(c->flags, NS_HTTP_FLAG_WEBSOCKET)) {
        if (ns_http_ws_layer && ns_http_ws_layer->parse) return ns_http_ws_layer->parse(c, data, len);
        return ns_clamp_result(len);
    }
    c->parsing++;
    int r;
    if (ns_has(n->kind, NS_KIND_ACCEPTED)) r = server_parse(c, data, len);
    else r = client_parse(c, data, len);
    c->parsing--;
    return r;
}

// ---- the adapter ---------------------------------------------------------------------------

ns_http_connection *ns_http_connection_of(ns_connection *c) {
    if (!c || c->cb != adapter || ns_has(c->state, NS_STATE_LISTENER)) return nullptr;
    return (ns_http_connection *)c->user;
}

int ns_http_is_listener(const ns_connection *c) {
    return c && c->cb == adapter && ns_has(c->state, NS_STATE_LISTENER) ? 1 : 0;
}

static void attach(ns_connection *n) {
    ns_http_connection *c = (ns_http_connection *)calloc(1, sizeof(ns_http_connection));
    cb_payload *pair = (cb_payload *)n->user;
    if (!c) {
        n->user = nullptr;
        ns_error(n, ENOMEM);
        return;
    }
    c->ns = n;
    c->id = n->id;
    if (pair) {
        c->cb = (ns_http_callback)pair->cb;
        c->user = pair->user;
    }
    n->user = c;
    c->flags |= NS_HTTP_FLAG_ATTACHABLE;
    n->parser = parser_entry;
    n->layer = NS_LAYER_HTTP;
    if (ns_has(n->kind, NS_KIND_ACCEPTED)) ns_http_log(c, "create incoming connection from %s", str_val(ns_ip(n)));
    else ns_http_log(c, "create outgoing connection");
    ns_emit(c, NS_HTTP_EV_CREATED, nullptr);
}

ns_http_connection *ns_http_attach(ns_connection *n, ns_http_callback cb, void *user) {
    if (!n || ns_has(n->state, NS_STATE_LISTENER)) return nullptr;
    if (ns_http_connection *c = ns_http_connection_of(n)) return c;
    cb_payload pair = {(ns_any_callback)cb, user};
    n->cb = adapter;
    n->user = &pair;
    attach(n);
    return ns_http_connection_of(n);
}

static void release(ns_connection *n, ns_http_connection *c) {
    ns_http_log(c, "delete connection");
    ns_emit(c, NS_HTTP_EV_DELETED, nullptr);
    if (c->ws) {
        if (ns_http_ws_layer && ns_http_ws_layer->free_state) ns_http_ws_layer->free_state(c);
        if (c->ws) {  // no WebSocket module to do it (states are made by that module, in one block)
            free(c->ws->url);
            free(c->ws);
            c->ws = nullptr;
        }
    }
    c->ns = nullptr;
    n->user = nullptr;
    n->cb = nullptr;
    ns_http_free_request(c->request);
    ns_http_free_response(c->response);
    ns_http_drop_queue(c);
    if (c->spare) free_chunk(c->spare);
    free(c);
}

// A download whose body brings less than this in one window of its time-out has stalled.
static const uint64_t DOWNLOAD_PROGRESS = 1024;

// The deadline of an awaited answer: the whole of it within the request's time-out (a server
// that drips bytes gains no time). A download may take longer while its body makes progress:
// from the end of its head on, every window of the time-out must bring DOWNLOAD_PROGRESS bytes.
static bool past_deadline(ns_http_connection *c, uint64_t now) {
    const http_request *q = c->request;
    http_response *resp = c->response;
    if (q->download_path && resp && in_state(resp->state, NS_HTTP_STATE_PARSING)) {
        if (now < resp->window_start || now - resp->window_start < q->timeout) return false;
        if (resp->window_bytes < DOWNLOAD_PROGRESS) return true;
        resp->window_start = now;
        resp->window_bytes = 0;
        return false;
    }
    return now >= q->start && now - q->start >= q->timeout;
}

static void on_poll(ns_connection *n, ns_http_connection *c) {
    bool ws = ns_has(c->flags, NS_HTTP_FLAG_WEBSOCKET);
    ns_emit(c, ws ? NS_HTTP_EV_WS_POLL : NS_HTTP_EV_POLL, nullptr);
    if (ns_has(n->status, NS_STATUS_CLOSED)) return;
    if (c->ws && ns_http_ws_layer && ns_http_ws_layer->poll) ns_http_ws_layer->poll(c);
    uint64_t now = ns_clock();
    bool awaited = ns_has(c->flags, NS_HTTP_FLAG_AWAITING) && !ns_has(c->flags, NS_HTTP_FLAG_DELIVERING);
    // A request whose TLS handshake is still running ends with the handshake's time-out, as the
    // core's connect deadline reports it.
    if (c->request && (awaited || (handshake_pending(c) && ns_has(n->state, NS_STATE_CONNECTED))) &&
        past_deadline(c, now)) {
        bool tls_handshake = ns_has(n->state, NS_STATE_CONNECTING) && ns_has(n->tls_flags, NS_TLS_HANDSHAKE);
        ns_error(n, tls_handshake ? NS_ERROR_SSL_HANDSHAKE_TIMEOUT : NS_ERROR_REQUEST_TIMEOUT);
    }
    if (ns_has(n->kind, NS_KIND_ACCEPTED) && ns_has(n->state, NS_STATE_CONNECTED) && !ws && n->timeout &&
        elapsed(now, n->read_time, n->timeout) && elapsed(now, n->write_time, n->timeout) &&
        !ns_has(c->flags, NS_HTTP_FLAG_CLOSE)) {
        ns_http_log(c, "close after inactivity %u s", n->timeout / 1000);
        c->flags |= NS_HTTP_FLAG_CLOSE;
    }
    if (ns_has(c->flags, NS_HTTP_FLAG_CLOSE)) ns_close(n);
}

static void on_error(ns_connection *n, ns_http_connection *c, int code) {
    ns_http_log(c, "ERROR: %s", errstr(code));
    ns_http_drop_queue(c);
    if (ns_has(c->flags, NS_HTTP_FLAG_WEBSOCKET)) {
        ns_emit(c, NS_HTTP_EV_WS_ERROR, &code);
        return;
    }
    // The core drops the socket after an error: the connection takes no further request (not
    // even one made from inside the events below).
    c->flags &= (uint8_t)~NS_HTTP_FLAG_KEEP;
    bool awaited = ns_has(c->flags, NS_HTTP_FLAG_AWAITING) && !ns_has(c->flags, NS_HTTP_FLAG_DELIVERING) && c->request;
    // A response that ends with the connection is complete before the close is reported.
    bool ended = peer_ended(n, code);
    if (awaited && ended && complete_at_close(c)) awaited = false;
    ns_emit(c, NS_HTTP_EV_ERROR, &code);
    if (awaited && ns_has(c->flags, NS_HTTP_FLAG_AWAITING) && c->request) {
        http_response *resp = c->response;
        if (!resp) {
            resp = ns_http_new_response(c, c->request->number);
            if (!resp) return;
            c->response = resp;
            ns_http_log(c, "-> response #%u", resp->number);
        }
        if ((ended || code == NS_ERROR_CONNECTION_CLOSED || code == NS_ERROR_SSL_READ) &&
            in_state(resp->state, NS_HTTP_STATE_PARSING) && !resp->error) {
            // Closed before the body's end: cut short.
            int e = (int)HTTP_PARSER_ERRNO(&c->parser);
            fail_response(resp, NS_HTTP_ERROR_RESPONSE,
                          ns_http_get_error_description(e && e != HPE_PAUSED ? e : HPE_INVALID_EOF_STATE));
        } else if (resp->error) {
            fail_response(resp, resp->error, resp->error_text);
        } else {
            fail_response(resp, code, nullptr);
        }
        finish_response(c, resp, false);
    }
}

static void on_disconnected(ns_http_connection *c, int *code) {
    if (ns_has(c->flags, NS_HTTP_FLAG_WEBSOCKET)) {
        if (ns_http_ws_layer && ns_http_ws_layer->disconnected) ns_http_ws_layer->disconnected(c, code);
        else ns_emit(c, NS_HTTP_EV_WS_DISCONNECTED, code);
        ns_http_free_request(c->request);
        c->request = nullptr;
        ns_http_free_response(c->response);
        c->response = nullptr;
        c->flags &= (uint8_t)~NS_HTTP_FLAG_WEBSOCKET;
    }
    ns_http_drop_queue(c);
    ns_emit(c, NS_HTTP_EV_DISCONNECTED, code);
}

static int adapter(ns_connection *n, int ev, void *arg, void *user) {
    if (ns_has(n->state, NS_STATE_LISTENER)) return 0;
    if (ev == NS_EV_CREATED) {
        attach(n);
        return 0;
    }
    ns_http_connection *c = (ns_http_connection *)user;
    if (!c) return 0;
    switch (ev) {
    case NS_EV_ERROR: on_error(n, c, arg ? *(int *)arg : 0); break;
    case NS_EV_POLL: on_poll(n, c); break;
    case NS_EV_WRITABLE: ns_http_flush(c); break;
    case NS_EV_DELETED: release(n, c); break;
    case NS_EV_CONNECTED:
        ns_emit(c, NS_HTTP_EV_CONNECTED, nullptr);
        if (!c->parser_ready) reset_parser(c, ns_has(n->kind, NS_KIND_ACCEPTED) ? HTTP_REQUEST : HTTP_RESPONSE);
        if (c->ws && ns_http_ws_layer && ns_http_ws_layer->connected) ns_http_ws_layer->connected(c);
        ns_http_flush(c);
        break;
    case NS_EV_DISCONNECTED: on_disconnected(c, (int *)arg); break;
    case NS_EV_BUFFER_MOVED:  // parsed texts live in the records' own header blocks
    default: break;
    }
    return 0;
}

// ---- module and connections ----------------------------------------------------------------

void ns_http_init(void) {
    if (inited) return;
    inited = 1;
    ns_init();
    ns_http_log(nullptr, "init");
    ns_http_init_errors();
    // The validator shift comes from the kernel; the process's random generator is left alone.
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != (ssize_t)sizeof v) v = (uint32_t)ns_clock_us();
    ns_http_if_modified_random = v % 1000000000u;
    if (ns_http_static_layer && ns_http_static_layer->init) ns_http_static_layer->init();
}

void ns_http_free(void) {
    if (!inited) return;
    inited = 0;
    ns_http_log(nullptr, "free");
    ns_free();
    if (ns_http_static_layer && ns_http_static_layer->free) ns_http_static_layer->free();
    for (cb_payload *p : payloads) free(p);
    payloads.clear();
    payloads.shrink_to_fit();
}

ns_connection *ns_http_listen(uint16_t port, uint8_t tls, ns_http_callback cb, void *user) {
    ns_http_init();
    ns_http_log(nullptr, "listen %u, ssl: %s", port, tls ? "enabled" : "disabled");
    cb_payload *pair = (cb_payload *)calloc(1, sizeof(cb_payload));
    if (!pair) return nullptr;
    pair->cb = (ns_any_callback)cb;
    pair->user = user;
    payloads.push_back(pair);
    return ns_tcp_listen(port, tls, adapter, pair);
}

ns_http_connection *ns_http_connect(const char *host, uint16_t port, uint8_t tls, uint8_t verify, uint32_t timeout,
                                    uint8_t reconnect, ns_http_callback cb, void *user) {
    ns_http_init();
    cb_payload pair = {(ns_any_callback)cb, user};
    // No host: a record that makes no connection attempt (the caller reports why).
    ns_connection *n = ns_tcp_create(host, port, tls, verify, timeout, host ? reconnect : 0, adapter, &pair);
    ns_http_connection *c = ns_http_connection_of(n);
    if (!c) return nullptr;
    ns_http_log(c, "connect to %s:%u", host ? host : "(null)", port);
    if (host) ns_connect(n);
    return c;
}

void ns_http_close(ns_http_connection *c) {
    if (c) c->flags |= NS_HTTP_FLAG_CLOSE;
}
