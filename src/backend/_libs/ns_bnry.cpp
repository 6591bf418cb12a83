/*
 * Puts a length-prefixed frame format on top of network core connections. The core calls adapter
 * for connection events and frame_reader for buffered input; both find the per-connection record
 * through the connection's user pointer, which attach fills on creation and detach clears on
 * deletion. Parsed data goes to the on_data handler or the user callback, while pings and commands
 * are handled here. Writers put a header before the payload in the core's output buffer. A nonzero
 * fault in the record stops frame reading, whole-frame writes and pings until the core takes the
 * error or the connection drops. ns_bnry_init has to run first, since it registers the frame sizer
 * and starts the core.
 */
#include "ns_bnry.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "hton.h"
#include "time_.h"

// ---- tunables, hooks, state ----------------------------------------------------------------

uint32_t ns_bnry_param_max_size = 16u * 1024u * 1024u;
uint32_t ns_bnry_stat_active_connections = 0;
void (*ns_bnry_on_log)(const char *line) = nullptr;

// Listener pairs {cb, user}: accepted records read theirs on NS_EV_CREATED, so they live until
// ns_bnry_free.
static cb_payload **payloads = nullptr;
static size_t payloads_count = 0;
static size_t payloads_size = 0;
static bool inited = false;

// Four bytes without a terminating NUL, so it is compared and copied with sizeof, not with string
// functions.
static const char magic[4] = {'B', 'N', 'R', 'Y'};
static const char ping_frame[NS_BNRY_HEADER_SIZE] = {'B', 'N', 'R', 'Y', 0, 0, 0, 0};

// One parser result must cover a whole frame, so no frame may exceed INT_MAX bytes.
static const uint32_t word_cap = (uint32_t)INT_MAX - NS_BNRY_HEADER_SIZE;

// ---- log lines -----------------------------------------------------------------------------

static void blog(ns_connection *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
// c may be null for lines that belong to no connection; they get id 0. The hook is tested before
// any formatting, so an unset hook costs only the evaluation of the arguments.
static void blog(ns_connection *c, const char *format, ...) {
    if (!ns_bnry_on_log) return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    ns_format_log_line(line, sizeof line, c ? c->id : 0, c, format, ap);
    va_end(ap);
    ns_bnry_on_log(line);
}

// ---- helpers -------------------------------------------------------------------------------

static void notify(ns_bnry_connection *b, int ev, void *arg) { ns_emit(b, ev, arg); }

// The layer tag is checked before the cast because the user pointer holds a cb_payload pair until
// attach has run. The result is also null after a failed attach or after detach, so callers have
// to test it.
static ns_bnry_connection *record_of(const ns_connection *c) {
    return c && c->layer == NS_LAYER_BNRY ? (ns_bnry_connection *)c->user : nullptr;
}

static void put_header(char *h, uint32_t word) {
    memcpy(h, magic, sizeof magic);
    htonlb(h + 4, word);
}

// Largest data word the record accepts.
static uint32_t word_limit(const ns_bnry_connection *b) {
    // A max_size of 0, or one at or above word_cap, gives word_cap, which is 2147483639. With the
    // 8 header bytes such a frame is exactly INT_MAX bytes, the largest count frame_reader can
    // return.
    return b->max_size && b->max_size < word_cap ? b->max_size : word_cap;
}

// Lets the input buffer hold a frame of total bytes: the frame limit of this layer, not the core's
// general input limit, decides what is accepted.
static void fit_input(ns_connection *c, size_t total) {
    // A limit of 0 is left alone as no limit, and a limit that is already large enough is kept:
    // this only ever raises the value.
    size_t limit = ns_in_limit(c);
    if (limit && limit < total) c->in_limit = total;
}

static void send_interval(ns_bnry_connection *b) {
    ns_connection *c = b->ns;
    // A timeout of 30000 ms announces 10000, sent as the word 0x80002710. The clamp keeps a large
    // interval out of bits 24 and up, where it would change the command number.
    uint32_t interval = c->timeout / 3;
    if (interval > NS_BNRY_COMMAND_DATA_MASK) interval = NS_BNRY_COMMAND_DATA_MASK;
    char h[NS_BNRY_HEADER_SIZE];
    put_header(h, NS_BNRY_COMMAND_BIT | (NS_BNRY_CMD_PING_INTERVAL << 24) | interval);
    ns_send(c, h, sizeof h);
}

// A pending fault fails the connection once what is queued for the peer has gone to the socket,
// or once the peer has taken nothing of it for the connection's timeout (counted from the fault or
// the last write, whichever is later).
static void fail_once_sent(ns_bnry_connection *b) {
    ns_connection *c = b->ns;
    if (!b->fault || ns_is_closed(c)) return;
    // last_ping serves here as the time of the fault: ns_bnry_admit_unasked stores the clock in
    // it, and ns_bnry_ping leaves it alone while a fault is set.
    if (!ns_output_settled(c, 0, b->last_ping)) return;
    ns_error(c, b->fault);
}

static void ping_check(ns_bnry_connection *b) {
    ns_connection *c = b->ns;
    // The maintenance pass is what retries a pending fault, so a connection whose peer has stopped
    // reading still comes to its end. No scheduled ping is considered in that state.
    if (b->fault) {
        fail_once_sent(b);
        return;
    }
    // ping_interval stays 0 until the peer sends command 0, so a peer that never announces an
    // interval gets no scheduled pings.
    if (!ns_has(c->kind, NS_KIND_ACCEPTED) || !ns_has(c->state, NS_STATE_CONNECTED) || !b->ping_interval) return;
    if (!time_due(ns_clock(), b->last_ping, b->ping_interval)) return;
    ns_bnry_ping(b);
}

// Size of the partial frame at the start of the unread input, 0 when the unread input is not one
// (empty, bad magic, a word over the limit, or a whole frame that a handler kept). *expected gets
// the frame's full size, 0 while the header itself is incomplete.
static size_t partial_frame(const ns_bnry_connection *b, size_t *expected) {
    const ns_connection *c = b->ns;
    *expected = 0;
    // pos is the start of the unread bytes within the buffer; the test also keeps the subtraction
    // below from wrapping.
    if (!c->in.data || c->in.len <= c->in.pos) return 0;
    size_t unread = c->in.len - c->in.pos;
    ns_bnry_frame f;
    // With a word of 100 and 60 bytes unread, this returns 60 and sets *expected to 108. With 5
    // bytes of a good header it returns 5 and *expected stays 0.
    if (ns_bnry_peek_frame(c->in.data + c->in.pos, unread, word_limit(b), &f) != NS_BNRY_PEEK_SHORT) return 0;
    if (unread >= NS_BNRY_HEADER_SIZE) *expected = f.size;
    return unread;
}

// ---- frame header peek ---------------------------------------------------------------------

int ns_bnry_peek_frame(const void *data, size_t len, uint32_t limit, ns_bnry_frame *frame) {
    const char *p = (const char *)data;
    *frame = ns_bnry_frame{};
    // Preset to the header size so that a SHORT result on an incomplete header tells the caller to
    // get 8 bytes first. kind is still 0 at that point, which equals NS_BNRY_FRAME_PING, so it
    // means something only once the whole header has been read.
    frame->size = NS_BNRY_HEADER_SIZE;
    if (!p) len = 0;
    // Compares as many magic bytes as have arrived: "BN" passes and ends as SHORT, while "BX" is
    // refused without waiting for more.
    if (len && memcmp(p, magic, len < sizeof magic ? len : sizeof magic)) return NS_BNRY_PEEK_BAD_MAGIC;
    if (len < NS_BNRY_HEADER_SIZE) return NS_BNRY_PEEK_SHORT;
    uint32_t w = ntohlb(p + 4);
    frame->word = w;
    // The command bit is tested before the word is taken as a length. 0x80002710 gives command 0
    // with value 10000, and no payload follows it.
    if (ns_has(w, NS_BNRY_COMMAND_BIT)) {
        frame->kind = NS_BNRY_FRAME_COMMAND;
        frame->command = (w >> 24) & 0x0Fu;
        frame->value = w & NS_BNRY_COMMAND_DATA_MASK;
        return NS_BNRY_PEEK_OK;
    }
    if (w == 0) {
        frame->kind = NS_BNRY_FRAME_PING;
        return NS_BNRY_PEEK_OK;
    }
    frame->kind = NS_BNRY_FRAME_DATA;
    frame->value = w;
    frame->size = (size_t)w + NS_BNRY_HEADER_SIZE;
    // Tested before the length, so an oversize frame is known from its 8 header bytes alone. With
    // a limit of 16777216, the word 16777217 is refused before any payload arrives. kind, value
    // and size are already filled for the caller.
    if (limit && w > limit) return NS_BNRY_PEEK_OVERSIZE;
    return len < frame->size ? NS_BNRY_PEEK_SHORT : NS_BNRY_PEEK_OK;
}

// ---- frame reader --------------------------------------------------------------------------

static int frame_reader(ns_connection *c, char *data, size_t len) {
    // Returns the number of bytes consumed, 0 to wait with the input kept, or -1 to fail the
    // connection. It handles one frame per call.
    ns_bnry_connection *b = record_of(c);
    if (!b) {
        c->parse_error = ENOMEM;  // the record could not be made
        return -1;
    }
    if (b->fault) return ns_clamp_result(len);  // closing: nothing more is read
    // This test and the bad magic test below have to come before f.kind is read: in both cases
    // kind is still 0 and would pass for a ping.
    if (len < NS_BNRY_HEADER_SIZE) return 0;
    ns_bnry_frame f;
    int r = ns_bnry_peek_frame(data, len, word_limit(b), &f);
    if (r == NS_BNRY_PEEK_BAD_MAGIC) {
        blog(c, "error header");
        return -1;
    }
    if (f.kind == NS_BNRY_FRAME_COMMAND) {
        blog(c, "service command: %u, data: %u", f.command, f.value);
        // A value of 0 turns the scheduled pings off again.
        if (f.command == NS_BNRY_CMD_PING_INTERVAL) b->ping_interval = f.value;
        return NS_BNRY_HEADER_SIZE;
    }
    if (f.kind == NS_BNRY_FRAME_PING) {
        // Only the accepted side answers. If both sides did, each answer would call for another
        // and the pings would never stop.
        if (ns_has(c->kind, NS_KIND_ACCEPTED)) ns_bnry_ping(b);
        return NS_BNRY_HEADER_SIZE;
    }
    if (r == NS_BNRY_PEEK_OVERSIZE) {
        blog(c, "error data size: %u, max_size: %u", f.word, word_limit(b));
        // Stored before returning -1 so that the failure carries the overflow code instead of the
        // general parser error.
        c->parse_error = NS_ERROR_OVERFLOW;
        return -1;
    }
    if (r == NS_BNRY_PEEK_SHORT) {
        // The input limit has to grow before waiting: a frame larger than the limit could
        // otherwise never become whole. A word of 100 asks for room for 108 bytes.
        fit_input(c, f.size);
        return 0;
    }
    blog(c, "received %u bytes", f.value);
    char *payload = data + NS_BNRY_HEADER_SIZE;
    if (b->on_data) {
        int h = b->on_data(b, payload, f.value);
        if (h < 0) return -1;
        // Any positive result consumes the whole frame, header included, whatever its value. The
        // cast fits because word_limit keeps f.size within INT_MAX.
        return h == 0 ? 0 : (int)f.size;
    }
    ns_bnry_data chunk = {payload, f.value};
    notify(b, NS_BNRY_EV_DATA, &chunk);
    // len is only a keep-or-consume signal here: the consumed size comes from f.size, so a
    // callback that changes len to another nonzero value does not shift the start of the next
    // frame.
    return chunk.len == 0 ? 0 : (int)f.size;
}

// ---- attaching and the event adapter -------------------------------------------------------

// Makes the record of c from the pair in c's user pointer. On failure c carries no record and the
// pending error ENOMEM.
static ns_bnry_connection *attach(ns_connection *c) {
    // Read before c->user is overwritten below. Both fields are copied into the record, which is
    // why the client calls and ns_bnry_switch_to_bnry can pass a pair that lives on their stack.
    const cb_payload *pair = (const cb_payload *)c->user;
    // Layer and parser are set before the allocation, so after a failure frame_reader still runs
    // for this connection, finds no record and reports ENOMEM. Clearing c->user in that branch
    // also drops the pointer to the pair.
    c->layer = NS_LAYER_BNRY;
    c->parser = frame_reader;
    ns_bnry_connection *b = (ns_bnry_connection *)calloc(1, sizeof *b);
    if (!b) {
        c->user = nullptr;
        blog(c, "create connection: %s", errstr(ENOMEM));
        ns_error(c, ENOMEM);
        return nullptr;
    }
    b->ns = c;
    if (pair) {
        b->cb = reinterpret_cast<ns_bnry_callback>(pair->cb);
        b->user = pair->user;
    }
    b->max_size = ns_bnry_param_max_size;
    // Has to precede the CREATED event so that the callback already sees a connection tied to its
    // record. The counter goes up only after that event, so the callback reads a count without
    // this connection.
    c->user = b;
    c->flags |= NS_FLAG_INACTIVITY;
    notify(b, NS_BNRY_EV_CREATED, nullptr);
    ns_bnry_stat_active_connections++;
    blog(c, "create connection");
    return b;
}

// The DELETED event comes before the free, so the callback can still read the record and release
// what it hung on user. Clearing cb and user afterwards leaves the connection no path to the freed
// memory.
static void detach(ns_connection *c, ns_bnry_connection *b) {
    if (ns_bnry_stat_active_connections) ns_bnry_stat_active_connections--;
    blog(c, "delete connection");
    notify(b, NS_BNRY_EV_DELETED, nullptr);
    c->cb = nullptr;
    c->user = nullptr;
    free(b);
}

static void report_error(ns_connection *c, ns_bnry_connection *b, void *arg) {
    int code = arg ? *(int *)arg : 0;
    const char *name = errstr(code);
    blog(c, "error: %s", name ? name : "");
    // What is still unread is dropped by the core's policy right after this event.
    size_t expected = 0;
    // Measured before the callback runs, so the second report describes the input as it was when
    // the error arrived. A whole frame that a handler kept counts as 0 and brings no second event.
    size_t partial = partial_frame(b, &expected);
    notify(b, NS_BNRY_EV_ERROR, arg);
    if (!partial) return;
    if (expected) blog(c, "error truncated frame: %zu of %zu bytes", partial, expected);
    else blog(c, "error truncated header: %zu bytes", partial);
    int lost = NS_ERROR_PARSER;
    notify(b, NS_BNRY_EV_ERROR, &lost);
}

static int adapter(ns_connection *c, int ev, void *arg, void *user) {
    (void)user;
    // A listener's user pointer is a cb_payload pair and not a record, so its events stop here.
    if (ns_has(c->state, NS_STATE_LISTENER)) return 0;
    // Handled before record_of, which would give null for a connection that attach has not yet
    // tagged.
    if (ev == NS_EV_CREATED) {
        attach(c);
        return 0;
    }
    ns_bnry_connection *b = record_of(c);
    if (!b) return 0;
    switch (ev) {
    case NS_EV_ERROR: report_error(c, b, arg); break;
    case NS_EV_POLL:
        ping_check(b);
        notify(b, NS_BNRY_EV_POLL, nullptr);
        break;
    case NS_EV_READABLE: notify(b, NS_BNRY_EV_READABLE, nullptr); break;
    case NS_EV_DELETED: detach(c, b); break;
    case NS_EV_CONNECTED:
        blog(c, "connected");
        // The interval command is sent before the user callback runs, so it goes ahead of frames
        // the callback sends from CONNECTED.
        if (ns_has(c->kind, NS_KIND_CLIENT)) {
            blog(c, "send service command");
            send_interval(b);
        }
        notify(b, NS_BNRY_EV_CONNECTED, nullptr);
        break;
    case NS_EV_DISCONNECTED:
        // The fault belongs to the dropped socket. Left set, it would keep a reconnecting client
        // from sending or reading on its next one.
        b->fault = 0;
        blog(c, "disconnected");
        notify(b, NS_BNRY_EV_DISCONNECTED, arg);
        break;
    default: break;
    }
    return 0;
}

// ---- start and end -------------------------------------------------------------------------

// The size of a frame in a record's output (ns_frame_sizers); 0 while its header is not all there.
static uint64_t out_frame_size(const char *p, size_t avail) {
    // Peeks with limit 0, since max_size bounds input only. SHORT is accepted because the size is
    // known once the header is there, even if the payload is still being queued. The avail test is
    // needed because the peek gives size 8 for an incomplete header too.
    ns_bnry_frame f;
    int r = ns_bnry_peek_frame(p, avail, 0, &f);
    return (r == NS_BNRY_PEEK_OK || r == NS_BNRY_PEEK_SHORT) && avail >= NS_BNRY_HEADER_SIZE ? f.size : 0;
}

void ns_bnry_init(void) {
    if (inited) return;
    inited = true;
    ns_frame_sizers[NS_LAYER_BNRY] = out_frame_size;
    ns_init();
}

void ns_bnry_free(void) {
    if (!inited) return;
    inited = false;
    // The core goes first: its listeners still point at the pairs freed below. Resetting the list
    // and inited lets ns_bnry_init start again from an empty state.
    ns_free();
    for (size_t i = 0; i < payloads_count; i++) free(payloads[i]);
    free(payloads);
    payloads = nullptr;
    payloads_count = payloads_size = 0;
}

// The list grows 8, 16, 32 and so on. It holds pointers, so realloc may move the array while the
// pairs stay at the addresses given to listeners. A failed realloc leaves the old list in use.
// Pairs are released only by ns_bnry_free.
static cb_payload *new_payload(ns_bnry_callback cb, void *user) {
    if (payloads_count == payloads_size) {
        size_t size = payloads_size ? payloads_size * 2 : 8;
        cb_payload **p = (cb_payload **)realloc(payloads, size * sizeof *p);
        if (!p) return nullptr;
        payloads = p;
        payloads_size = size;
    }
    cb_payload *pair = (cb_payload *)malloc(sizeof *pair);
    if (!pair) return nullptr;
    pair->cb = reinterpret_cast<ns_any_callback>(cb);
    pair->user = user;
    payloads[payloads_count++] = pair;
    return pair;
}

// ---- listeners and clients -----------------------------------------------------------------

ns_connection *ns_bnry_unix_listen(const char *path, ns_bnry_callback cb, void *user) {
    blog(nullptr, "listen %s", path ? path : "unix.socket");
    cb_payload *pair = new_payload(cb, user);
    if (!pair) return nullptr;
    return ns_unix_listen(path, adapter, pair);
}

ns_connection *ns_bnry_tcp_listen(uint16_t port, uint8_t tls, ns_bnry_callback cb, void *user) {
    blog(nullptr, "listen %u, ssl: %s", (unsigned)port, tls ? "enabled" : "disabled");
    cb_payload *pair = new_payload(cb, user);
    if (!pair) return nullptr;
    return ns_tcp_listen(port, tls, adapter, pair);
}

// The record that the create call attached; a record without one is closed.
static ns_bnry_connection *start_client(ns_connection *c) {
    if (!c) return nullptr;
    ns_bnry_connection *b = record_of(c);
    // The create call ran attach through NS_EV_CREATED, so a missing record means its allocation
    // failed.
    if (!b) {
        ns_close(c);
        return nullptr;
    }
    // Dialling starts only once the record is known to exist, because the interval command on
    // CONNECTED is sent through it.
    ns_connect(c);
    return b;
}

ns_bnry_connection *ns_bnry_unix_connect(const char *path, uint32_t timeout, uint8_t reconnect, ns_bnry_callback cb,
                                         void *user) {
    cb_payload pair = {reinterpret_cast<ns_any_callback>(cb), user};
    return start_client(ns_unix_create(path, timeout, reconnect, adapter, &pair));
}

ns_bnry_connection *ns_bnry_tcp_connect(const char *host, uint16_t port, uint8_t tls, uint8_t verify, uint32_t timeout,
                                        uint8_t reconnect, ns_bnry_callback cb, void *user) {
    cb_payload pair = {reinterpret_cast<ns_any_callback>(cb), user};
    return start_client(ns_tcp_create(host, port, tls, verify, timeout, reconnect, adapter, &pair));
}

ns_bnry_connection *ns_bnry_switch_to_bnry(ns_connection *c, ns_bnry_callback cb, void *user) {
    if (!c || ns_is_closed(c) || ns_has(c->state, NS_STATE_LISTENER)) return nullptr;
    // Another layer's record stays with it: taking it over would leak that layer's record.
    if (c->layer != NS_LAYER_NONE && c->layer != NS_LAYER_BNRY) return nullptr;
    // The user pointer is read as a record only when this layer's adapter is installed; otherwise
    // it may belong to someone else.
    ns_bnry_connection *b = c->cb == adapter ? record_of(c) : nullptr;
    if (b) {  // already in BNRY framing: only the user changes
        b->cb = cb;
        b->user = user;
        return b;
    }
    cb_payload pair = {reinterpret_cast<ns_any_callback>(cb), user};
    c->cb = adapter;
    // The address of a local is stored only for the length of attach, which replaces it with the
    // record or, on failure, with null.
    c->user = &pair;
    b = attach(c);
    if (!b) return nullptr;
    // Bytes received before the switch are already buffered, so they are parsed now instead of
    // waiting for the next read. The record is returned even if this fails, with the error left
    // pending on the connection.
    int r = ns_parse(c);
    if (r) {
        blog(c, "parser error");
        ns_error(c, r);
    }
    return b;
}

// ---- writers -------------------------------------------------------------------------------

// Length of a payload argument, with the NUL-terminated rule for len <= 0.
static size_t payload_len(const void *data, ptrdiff_t len) {
    // A len of 0 does not mean empty: data is then read up to its NUL, so binary data needs its
    // true positive length.
    return len > 0 ? (size_t)len : strlen((const char *)data);
}

static int queue_frame(ns_bnry_connection *b, const void *data, ptrdiff_t len, const char *verb, bool flush,
                       bool unasked = false) {
    if (!b || !b->ns || !data || b->fault) return -1;
    ns_connection *c = b->ns;
    size_t n = payload_len(data, len);
    if (n == 0) {
        blog(c, "error %s: empty data", verb);
        return -1;
    }
    if (n > NS_BNRY_MAX_PAYLOAD) {
        blog(c, "error %s: %zu bytes do not fit a frame", verb, n);
        return -1;
    }
    blog(c, "%s %u bytes", verb, (unsigned)n);
    if (ns_is_closed(c)) return -1;
    char h[NS_BNRY_HEADER_SIZE];
    put_header(h, (uint32_t)n);
    if (flush && !unasked) {  // header and payload leave together, copied only as far as the socket waits
        ns_send_frame(c, h, sizeof h, data, n);
        // Part of the frame may already have left for the socket, so the output length cannot show
        // whether queuing worked; the connection's error is checked instead.
        return c->error == ENOMEM ? -1 : 0;
    }
    size_t before = c->out.len;
    ns_push(c, h, sizeof h);
    ns_push(c, data, (ptrdiff_t)n);
    // Comparing lengths catches a failure of either push. With 20 payload bytes the buffer has to
    // grow by 28; growth of only 8 means a lone header, which would make the peer take the next
    // frame's bytes as payload.
    if (c->out.len != before + sizeof h + n) {  // no memory: take back a lone header
        if (c->out.len > before) ns_trim_buffer(&c->out, c->out.len - before);
        return -1;
    }
    // Counted before the flush, while the whole frame is still in the output buffer.
    if (unasked) ns_mark_unasked(c, sizeof h + n);
    // While the connect is still under way the frame just stays queued.
    if (flush && !ns_has(c->state, NS_STATE_CONNECTING)) ns_flush(c);
    return 0;
}

int ns_bnry_send(ns_bnry_connection *bnry, const void *data, ptrdiff_t len) {
    return queue_frame(bnry, data, len, "send", true);
}

int ns_bnry_push(ns_bnry_connection *bnry, const void *data, ptrdiff_t len) {
    return queue_frame(bnry, data, len, "push", false);
}

int ns_bnry_send_unasked(ns_bnry_connection *bnry, const void *data, ptrdiff_t len, bool flush) {
    return queue_frame(bnry, data, len, flush ? "send" : "push", flush, true);
}

int ns_bnry_admit_unasked(ns_bnry_connection *bnry, size_t *owed) {
    if (owed) *owed = 0;
    if (!bnry || !bnry->ns || bnry->fault) return -1;
    int r = ns_admit_unasked(bnry->ns, owed);
    // Only a result of 1 starts the closing; others go back to the caller unchanged. The first
    // attempt to finish is made at once, and later ones come from ping_check on each maintenance
    // pass.
    if (r != 1) return r;
    bnry->fault = NS_ERROR_OVERFLOW;
    bnry->last_ping = ns_clock();  // no ping goes out once closing
    fail_once_sent(bnry);
    return 1;
}

int ns_bnry_push_header(ns_bnry_connection *bnry, size_t len) {
    if (!bnry || !bnry->ns) return -1;
    ns_connection *c = bnry->ns;
    if (len == 0 || len > NS_BNRY_MAX_PAYLOAD) {
        blog(c, "error push header: %zu bytes", len);
        return -1;
    }
    if (ns_is_closed(c)) return -1;
    char h[NS_BNRY_HEADER_SIZE];
    // The header commits the stream to len payload bytes, and nothing here counts what follows.
    // The pieces given to ns_bnry_push_data have to add up to exactly len, with no other frame
    // queued between them, or the peer loses the frame boundaries.
    put_header(h, (uint32_t)len);
    size_t before = c->out.len;
    ns_push(c, h, sizeof h);
    return c->out.len == before + sizeof h ? 0 : -1;
}

int ns_bnry_push_data(ns_bnry_connection *bnry, const void *data, ptrdiff_t len) {
    if (!bnry || !bnry->ns || !data) return -1;
    ns_connection *c = bnry->ns;
    size_t n = payload_len(data, len);
    blog(c, "push data %zu bytes", n);
    if (n == 0) return 0;
    if (ns_is_closed(c) || n > NS_BNRY_MAX_PAYLOAD) return -1;
    size_t before = c->out.len;
    ns_push(c, data, (ptrdiff_t)n);
    // Success is judged by the growth of the output buffer, as in queue_frame.
    return c->out.len == before + n ? 0 : -1;
}

void ns_bnry_flush(ns_bnry_connection *bnry) {
    if (!bnry || !bnry->ns) return;
    blog(bnry->ns, "flush data");
    ns_flush(bnry->ns);
}

void ns_bnry_ping(ns_bnry_connection *bnry) {
    if (!bnry || !bnry->ns || bnry->fault) return;
    // Answers to the peer's pings pass through here too, so each one restarts the interval that
    // ping_check measures.
    bnry->last_ping = ns_clock();
    ns_send(bnry->ns, ping_frame, sizeof ping_frame);
}

void ns_bnry_disconnect(ns_bnry_connection *bnry) {
    // Logged without a connection, so the line appears even for a null record.
    blog(nullptr, "disconnect");
    if (bnry && bnry->ns) ns_disconnect(bnry->ns);
}

void ns_bnry_close(ns_bnry_connection *bnry) {
    blog(nullptr, "close");
    if (bnry && bnry->ns) ns_close(bnry->ns);
}
