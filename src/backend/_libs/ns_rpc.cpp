/*
 * Carries JSON-RPC 2.0 over WebSocket and BNRY connections, in both roles, with one peer record
 * per connection. Transport callbacks and message hooks feed received frames to ns_rpc_process,
 * which parses them and passes each message on as a request, a notification or an answer. Requests
 * of both directions wait in their peer's queue and in the index by peer and id; queue_add and
 * queue_del keep the two in step. Callbacks may answer, send or clear the queue, so records are
 * detached before such calls and checked by uid after them. State is file-wide and unlocked, so
 * calls belong on one thread, after ns_rpc_init.
 */
#include "ns_rpc.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jstr.h"
#include "ns_http_ws.h"

// ---- tunables, hooks, state ----------------------------------------------------------------

uint8_t ns_rpc_param_log_api_connection_id = 1;
// Nonzero puts the peer's id in front of an app-log line, padded to nine digits as in "[000000042]
// ", or nine dashes when the line belongs to no peer.
uint8_t ns_rpc_param_log_app_connection_id = 1;

// The three log hooks receive a line that lives in a stack buffer of the caller, so a hook that
// keeps it must copy it. An unset hook also saves the work of formatting, because the pointer is
// tested first.
void (*ns_rpc_on_log)(const char *line) = nullptr;
void (*ns_rpc_on_log_api)(ns_rpc *rpc, const char *line) = nullptr;
void (*ns_rpc_on_log_app)(ns_rpc *rpc, const char *line) = nullptr;
// Runs after the API-log line and before the method's handler. A hook may answer the request
// itself; the handler is then skipped.
void (*ns_rpc_on_api_request)(ns_rpc_req *req) = nullptr;
// Runs before the method's own response hook. The tokens in resp may belong to a document that is
// freed right after both hooks, so they must not be kept.
void (*ns_rpc_on_api_response)(ns_rpc_resp *resp) = nullptr;
// Sees each text that reaches send_frame, before it is queued or written, so a call here is no
// proof that the text left.
void (*ns_rpc_on_send)(ns_rpc *rpc, const char *text, size_t len) = nullptr;

uint64_t ns_rpc_stat_subscriptions_count = 0;
ns_rpc_subs *ns_rpc_subscriptions = nullptr;

// The subscription part plugs in through these pointers, and each is tested before use. With no
// subscribe or unsubscribe hook set, such a request is answered with
// NS_RPC_ERROR_SUBCRIPTION_EVENT.
void (*ns_rpc_subs_on_disconnect)(ns_rpc *rpc) = nullptr;
void (*ns_rpc_subs_on_delete)(ns_rpc *rpc) = nullptr;
void (*ns_rpc_subs_on_poll)(void) = nullptr;
void (*ns_rpc_subs_on_peer_poll)(ns_rpc *rpc) = nullptr;
void (*ns_rpc_subs_on_notify)(ns_rpc *rpc, ns_rpc_notif *notif) = nullptr;
// The hook takes over the duty to answer req; until somebody does, the request stays in the peer's
// queue. events is the comma-separated list of the registered names, whose storage may move when
// another event is added.
void (*ns_rpc_subs_on_subscribe)(ns_rpc_req *req, const char *events) = nullptr;
void (*ns_rpc_subs_on_unsubscribe)(ns_rpc_req *req, const char *events) = nullptr;
void (*ns_rpc_subs_on_free)(void) = nullptr;

// The owner mark tells what the connection's user pointer is: with the mark set it is the ns_rpc,
// without it it may still be the payload handed to the listener or dial. It must be tested before
// user is cast.
#define OWNER_WS 1u      // ns_http_connection.owner of a connection that carries a peer
#define OWNER_BNRY 2u    // ns_bnry_connection.owner
#define SCAN_WINDOW 256  // bytes of our own texts searched for "id", "method" and "error"
// API and app log lines are cut to 255 bytes plus the NUL, prefix included, however many fields
// they list.
#define LOG_LINE 256

static bool inited = false;
// While set, ns_rpc_send_request and ns_rpc_request refuse new calls, so callbacks that hear of a
// failed call during the shutdown cannot refill the queues that are being emptied.
static bool freeing = false;
static ns_rpc *peers = nullptr;                 // newest first
static std::vector<ns_rpc_payload *> payloads;  // listener payloads, kept until ns_rpc_free
// Raised before use, so the first request gets 1 and 0 stays free to mean "no request" in handles.
static uint64_t uid_counter = 0;
// Membership is tested by address alone, so a stale pointer can be looked up without being read.
// The uid then tells a new record at a reused address from the old one.
static std::unordered_set<const ns_rpc_req *> live;  // incoming requests still queued

// Scratch. Frames are parsed into one reused context; a nested parse (a callback that turns the
// loop) gets a context of its own. Texts are written in a small stack of writers, so a callback
// that answers or sends while a text is being sent does not overwrite it.
static json_ctx parse_ctx;
static int parse_depth = 0;
// Pointers rather than jstr values: the vector may grow while outer writers are still in use, and
// those must not move.
static std::vector<jstr *> writers;
static size_t writer_depth = 0;
static json_buffer ser_buf;

// The method and event tables.
static std::vector<ns_rpc_method> methods;
static std::vector<ns_rpc_event> events;
static std::string events_list;

// One-shot API-log field lists.
static const char *next_log_request = nullptr;
static const char *next_log_response = nullptr;
// A separate flag, because null lists are a valid choice: take_log_lists turns them into empty
// lists, which still log a line, while an unset flag means no line at all.
static bool next_log_set = false;
static const char *next_log_subscription = nullptr;
static bool next_log_subscription_set = false;

// ---- scratch -------------------------------------------------------------------------------

static jstr *writer_get(void) {
    // writer_depth is the number of writers in use, so a new one is made only when callbacks nest
    // deeper than before; after that it is reused. Each writer_get needs its writer_put, in
    // last-in, first-out order, or the slot stays taken.
    if (writer_depth == writers.size()) {
        jstr *js = (jstr *)calloc(1, sizeof(jstr));
        if (!js) abort();
        jstr_init(js, 1024);
        writers.push_back(js);
    }
    jstr *js = writers[writer_depth++];
    jstr_reset(js);
    return js;
}

static void writer_put(void) {
    // The test keeps the unsigned depth from wrapping when a put follows scratch_free, which has
    // already set it to 0.
    if (writer_depth) writer_depth--;
}

static void scratch_free(void) {
    for (jstr *js : writers) {
        jstr_free(js);
        free(js);
    }
    writers.clear();
    writers.shrink_to_fit();
    writer_depth = 0;
    json_free_ctx(&parse_ctx);
    json_free_buffer(&ser_buf);
}

// ---- log lines -----------------------------------------------------------------------------

void ns_rpc_log(const ns_rpc *rpc, const char *format, ...) {
    if (!ns_rpc_on_log || !format) return;
    char line[LOG_LINE];
    ns_connection *c = ns_rpc_get_nc(rpc);
    va_list ap;
    va_start(ap, format);
    // rpc may be null, as it is for the listen calls, or may have lost its connection; the line
    // then carries the id 0.
    ns_format_log_line(line, sizeof line, c ? c->id : 0, c, format, ap);
    va_end(ap);
    ns_rpc_on_log(line);
}

// The hook is tested before the arguments are evaluated, so an unused trace costs one comparison.
// For the same reason no argument may have a side effect the code relies on.
#define TRACE(rpc, ...)                                    \
    do {                                                   \
        if (ns_rpc_on_log) ns_rpc_log((rpc), __VA_ARGS__); \
    } while (0)

static void vlog_prefixed(void (*hook)(ns_rpc *, const char *), uint8_t with_id, ns_rpc *rpc, const char *format,
                          va_list ap) {
    if (!hook || !format) return;
    char line[LOG_LINE];
    int n = 0;
    // An empty format gets no prefix, so a blank line stays blank. The id comes from the peer
    // record and not from the connection, so it is known even after the connection is gone.
    if (with_id && *format) {
        if (rpc) n = snprintf(line, sizeof line, "[%09u] ", rpc->id);
        else n = snprintf(line, sizeof line, "[---------] ");
        if (n < 0) n = 0;
    }
    // Ends the text when no prefix was written. n is at most 13, for "[4294967295] ", and so stays
    // well inside the buffer.
    line[n] = 0;
    if ((size_t)n < sizeof line) vsnprintf(line + n, sizeof line - (size_t)n, format, ap);
    hook(rpc, line);
}

void ns_rpc_log_api(ns_rpc *rpc, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog_prefixed(ns_rpc_on_log_api, ns_rpc_param_log_api_connection_id, rpc, format, ap);
    va_end(ap);
}

void ns_rpc_log_app(ns_rpc *rpc, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog_prefixed(ns_rpc_on_log_app, ns_rpc_param_log_app_connection_id, rpc, format, ap);
    va_end(ap);
}

static const char *text_or(const char *s, const char *def) { return s ? s : def; }

// ---- peers: accessors ----------------------------------------------------------------------

static ns_http_connection *ws_of(const ns_rpc *rpc) {
    // conn is an untyped pointer, and the transport flag given to peer_new is what makes this cast
    // right. The result is null for a peer of the other transport and once peer_delete has cleared
    // conn.
    return rpc && ns_has(rpc->flags, NS_RPC_FLAG_WS) ? (ns_http_connection *)rpc->conn : nullptr;
}

static ns_bnry_connection *bnry_of(const ns_rpc *rpc) {
    return rpc && ns_has(rpc->flags, NS_RPC_FLAG_BNRY) ? (ns_bnry_connection *)rpc->conn : nullptr;
}

ns_connection *ns_rpc_get_nc(const ns_rpc *rpc) {
    if (!rpc || !rpc->conn) return nullptr;
    if (ns_http_connection *c = ws_of(rpc)) return c->ns;
    if (ns_bnry_connection *b = bnry_of(rpc)) return b->ns;
    return nullptr;
}

// Walks all peers and compares the ids of their present connections, so a peer without one is not
// found. Callers that must remember a link over time keep its id and come back here, since a kept
// pointer could outlive the peer.
ns_rpc *ns_rpc_get_connection(uint32_t id) {
    for (ns_rpc *p = peers; p; p = p->next) {
        ns_connection *c = ns_rpc_get_nc(p);
        if (c && c->id == id) return p;
    }
    return nullptr;
}

ns_rpc *ns_rpc_peers(void) { return peers; }

const char *ns_rpc_get_remote_ip(ns_rpc *rpc) {
    ns_connection *c = ns_rpc_get_nc(rpc);
    if (!c || !ns_has(rpc->flags, NS_RPC_FLAG_TCP)) return nullptr;
    return ns_ip(c);
}

// The upgrade request of an accepted WebSocket peer.
static http_request *upgrade_request(ns_rpc *rpc) {
    ns_http_connection *c = ws_of(rpc);
    if (!c || !c->ns || !ns_has(c->ns->kind, NS_KIND_ACCEPTED)) return nullptr;
    return c->request;
}

std::optional<std::string> ns_rpc_get_cookie(ns_rpc *rpc, const char *name) {
    http_request *r = upgrade_request(rpc);
    if (!r || !name) return std::nullopt;
    return ns_http_get_request_cooikie(r, name);
}

const char *ns_rpc_get_header(ns_rpc *rpc, const char *name) {
    http_request *r = upgrade_request(rpc);
    if (!r || !name) return nullptr;
    return ns_http_get_header_str(&r->headers, name);
}

// ---- live requests -------------------------------------------------------------------------

static bool alive(const ns_rpc_req *req) { return req && live.count(req) != 0; }

// The order matters: req->uid may be read only once the address is known to be live. If a request
// with uid 5 is freed and the next one, uid 6, gets the same address, alive says yes but the
// comparison with 5 says no.
static bool alive_uid(const ns_rpc_req *req, uint64_t uid) { return alive(req) && req->uid == uid; }

int ns_rpc_req_alive(const ns_rpc_req *req) { return alive(req) ? 1 : 0; }

// A request to be answered later should be held as such a handle, not as a pointer. One that is
// already gone gets uid 0, which ns_rpc_take turns into null, as it does for a handle whose
// request was answered or dropped meanwhile.
ns_rpc_handle ns_rpc_keep(ns_rpc_req *req) { return {req, alive(req) ? req->uid : 0}; }

ns_rpc_req *ns_rpc_take(ns_rpc_handle handle) {
    return handle.uid && alive_uid(handle.req, handle.uid) ? handle.req : nullptr;
}

// ---- the index of pending ids --------------------------------------------------------------

// A pending request is found by its peer and id without a walk of the queue: the incoming one
// (at most one: a second with its id is refused) and the newest outgoing one, behind which the
// older outgoing ones with the same id are chained (id_older), newest first as in the queue.
struct id_key {
    // The peer is part of the key because two peers may use the same id at the same time. The
    // direction is not, so id_slot has a separate place for each.
    const ns_rpc *rpc;
    std::string id;
    bool operator==(const id_key &o) const { return rpc == o.rpc && id == o.id; }
};
struct id_hash {
    size_t operator()(const id_key &k) const {
        return std::hash<std::string>()(k.id) ^ (std::hash<const void *>()(k.rpc) * 31u);
    }
};
struct id_slot {
    ns_rpc_req *incoming = nullptr;
    ns_rpc_req *outgoing = nullptr;
};
static std::unordered_map<id_key, id_slot, id_hash> ids;

static id_slot *id_find(const ns_rpc *rpc, const char *id) {
    // The returned pointer stays good while other ids are added, since unordered_map does not move
    // its elements on a rehash. It ends with the id_del that empties the slot.
    auto it = ids.find(id_key{rpc, id});
    return it == ids.end() ? nullptr : &it->second;
}

static void id_add(ns_rpc_req *req) {
    // Creates the slot when the id is new. The key holds its own copy of the text, so keep_request
    // may point req->id at another buffer with the same text while the request is queued.
    id_slot &s = ids[id_key{req->rpc, req->id}];
    if (ns_has(req->flags, NS_RPC_REQ_INCOMING)) {
        s.incoming = req;
        return;
    }
    // If A and then B go out with the id "7", the slot holds B and B->id_older is A. The first
    // answer completes B, which brings A to the front for the next one.
    req->id_newer = nullptr;
    req->id_older = s.outgoing;
    if (s.outgoing) s.outgoing->id_newer = req;
    s.outgoing = req;
}

static void id_del(ns_rpc_req *req) {
    auto it = ids.find(id_key{req->rpc, req->id});
    if (it == ids.end()) return;
    id_slot &s = it->second;
    if (ns_has(req->flags, NS_RPC_REQ_INCOMING)) {
        if (s.incoming == req) s.incoming = nullptr;
    } else {
        // Without a newer neighbour the request is the front of the chain, and the slot has to
        // move on to the older one. Both links are cleared at the end so that nothing points into
        // the chain from outside.
        if (req->id_newer) req->id_newer->id_older = req->id_older;
        else if (s.outgoing == req) s.outgoing = req->id_older;
        if (req->id_older) req->id_older->id_newer = req->id_newer;
        req->id_newer = req->id_older = nullptr;
    }
    // Empty slots are erased at once; otherwise the map would grow with each id ever used and keep
    // keys made from the addresses of freed peers.
    if (!s.incoming && !s.outgoing) ids.erase(it);
}

// The pending incoming request of the peer with that id, or NULL.
static ns_rpc_req *incoming_with(const ns_rpc *rpc, const char *id) {
    id_slot *s = id_find(rpc, id);
    return s ? s->incoming : nullptr;
}

// The newest of our pending requests on the peer with that id, or NULL.
static ns_rpc_req *outgoing_with(const ns_rpc *rpc, const char *id) {
    id_slot *s = id_find(rpc, id);
    return s ? s->outgoing : nullptr;
}

// ---- what a peer's calls hold --------------------------------------------------------------

// Each incoming request counts for its peer from its arrival to its answer: its size and
// CALL_RECORD for the records that hold it, wherever it waits (queued, relayed to a link and
// waiting there). A text forwarded for it that is still in the link's output when it is answered
// (a link that reads too little for its time-out) keeps counting, as a residue of that link, until
// the link has written it or dropped it. The count is the connection's pending, which pauses the
// reading of the peer together with its queued output (the core's output limit).
#define CALL_RECORD 256

struct ns_rpc_residue {
    ns_rpc *caller;
    size_t weight;
};
struct ns_rpc_residues {
    std::multimap<uint64_t, ns_rpc_residue> by_end;  // where each text ends in the link's output
};

static void calls_add(ns_rpc *rpc, size_t weight, bool add) {
    // Both directions saturate instead of wrapping: an addition stops at UINT32_MAX, and taking
    // 500 from a count of 300 leaves 0. The first test subtracts from the maximum so that the
    // comparison itself cannot overflow.
    if (add) rpc->calls = weight > UINT32_MAX - rpc->calls ? UINT32_MAX : rpc->calls + (uint32_t)weight;
    else rpc->calls = rpc->calls > weight ? rpc->calls - (uint32_t)weight : 0;
    // The core reads the count from the connection, so it is copied there after each change. A
    // peer without a connection just keeps its own number.
    if (ns_connection *c = ns_rpc_get_nc(rpc)) c->pending = rpc->calls;
}

// A request leaves its peer's queue: its weight goes, or stays as a residue of the link whose
// output still holds the text forwarded for it.
static void calls_settle(ns_rpc_req *req) {
    // fwd_id is 0 for a request that was not forwarded. An id is stored rather than a pointer
    // because the link may have been deleted since; the lookup then gives null and the weight
    // simply goes.
    ns_rpc *link = req->fwd_id ? ns_rpc_get_connection(req->fwd_id) : nullptr;
    ns_connection *c = ns_rpc_get_nc(link);
    // The text is still in the link's output when its end lies beyond what was written and within
    // what is queued. With fwd_end 5000, written 4200 and an output end of 6000 the weight stays;
    // with 5000 already written it goes at once. An end beyond the present output cannot be
    // waiting in it either.
    if (c && c->written < req->fwd_end && req->fwd_end <= ns_output_end(c)) {
        if (!link->left) link->left = new ns_rpc_residues;
        link->left->by_end.emplace(req->fwd_end, ns_rpc_residue{req->rpc, req->weight});
        return;
    }
    calls_add(req->rpc, req->weight, false);
}

// The residues of a link whose texts have left (all of them: the output was dropped).
static void residues_drain(ns_rpc *link, bool all) {
    if (!link->left) return;
    ns_connection *c = ns_rpc_get_nc(link);
    auto &m = link->left->by_end;
    // by_end is sorted, so the walk can stop at the first text that is not out yet. With written
    // at 900 and ends at 500, 900 and 1200, the first two are settled and the third stays.
    while (!m.empty() && (all || !c || m.begin()->first <= c->written)) {
        ns_rpc_residue r = m.begin()->second;
        m.erase(m.begin());
        calls_add(r.caller, r.weight, false);
    }
    // The map exists just while it holds something, so an idle link carries a null pointer and the
    // drain of each maintenance pass returns at once.
    if (m.empty()) {
        delete link->left;
        link->left = nullptr;
    }
}

// A caller goes: the residues that count for it are forgotten.
static void residues_forget(const ns_rpc *caller) {
    // Residues hold the caller as a plain pointer, and residues_drain writes to it. So before a
    // peer record is freed, its entries have to be taken out of all the other links.
    for (ns_rpc *p = peers; p; p = p->next) {
        if (!p->left) continue;
        auto &m = p->left->by_end;
        for (auto it = m.begin(); it != m.end();) it = it->second.caller == caller ? m.erase(it) : std::next(it);
        if (m.empty()) {
            delete p->left;
            p->left = nullptr;
        }
    }
}

// ---- the queue -----------------------------------------------------------------------------

static void busy_mark(ns_rpc *rpc) {
    ns_connection *c = ns_rpc_get_nc(rpc);
    if (!c) return;
    // The flag is worked out from the queue itself instead of being counted, so it cannot drift.
    // This has to run after each change of rpc->queue, as queue_add and queue_del do.
    if (rpc->queue) c->flags |= NS_FLAG_BUSY;
    else c->flags &= (uint8_t)~NS_FLAG_BUSY;
}

// Puts the request at the head, so a walk of the queue meets the newest first. rpc, id and the
// direction flag of the request must be set beforehand, because the index and the weight depend on
// them.
static void queue_add(ns_rpc *rpc, ns_rpc_req *req) {
    req->flags |= NS_RPC_REQ_QUEUED;
    TRACE(rpc, "add request %s to queue", req->id);
    // poll_peer measures the time-out of an outgoing request from this moment.
    req->queued_at = ns_clock();
    req->prev = nullptr;
    req->next = rpc->queue;
    if (rpc->queue) rpc->queue->prev = req;
    rpc->queue = req;
    rpc->queue_count++;
    id_add(req);
    if (ns_has(req->flags, NS_RPC_REQ_INCOMING)) {
        // The weight is fixed here and stored, because keep_request may later set req->len to 0
        // and exactly the same amount has to be taken off again.
        req->weight = (size_t)req->len + CALL_RECORD;
        calls_add(rpc, req->weight, true);
    }
    busy_mark(rpc);
}

static void queue_del(ns_rpc_req *req) {
    // Makes a second removal harmless, which lets callers detach a request early and still pass it
    // to code that detaches it again, as fail and complete do. The record itself is not freed
    // here.
    if (!ns_has(req->flags, NS_RPC_REQ_QUEUED)) return;
    req->flags &= (uint8_t)~NS_RPC_REQ_QUEUED;
    ns_rpc *rpc = req->rpc;
    TRACE(rpc, "del request %s from queue", req->id);
    id_del(req);
    if (ns_has(req->flags, NS_RPC_REQ_INCOMING)) calls_settle(req);
    if (req->prev) req->prev->next = req->next;
    else rpc->queue = req->next;
    if (req->next) req->next->prev = req->prev;
    req->next = req->prev = nullptr;
    if (rpc->queue_count) rpc->queue_count--;
    busy_mark(rpc);
}

static void req_free(ns_rpc_req *req) {
    if (!req) return;
    // The request must have left the queue by now, since neither the queue nor the index is
    // touched here. Outgoing requests are not in the set, and for them the erase does nothing.
    live.erase(req);
    // What is freed depends on who owns the texts. An outgoing request has its own copies; a kept
    // incoming one owns a document into which id and method point; a relayed one owns a single
    // block that starts at id. An incoming request still in its dispatch owns nothing, since its
    // texts belong to the parse context.
    if (ns_has(req->flags, NS_RPC_REQ_OUTGOING)) {
        if (req->json) json_free(req->json);  // its own copy of the text
        free(req->data);
        free(req->id);
        free(req->method);
    } else if (ns_has(req->flags, NS_RPC_REQ_OWNS) && req->json) {
        json_free(req->json);  // the copy owns its text
    } else if (ns_has(req->flags, NS_RPC_REQ_OWNS)) {
        free(req->id);  // a relayed request's id and method
    }
    free(req);
}

// The incoming request on whose behalf an outgoing one was sent, when it is still queued.
static ns_rpc_req *back_of(const ns_rpc_req *req) {
    return req->back && alive_uid(req->back, req->back_uid) ? req->back : nullptr;
}

// Completes one of our requests with an answer: it leaves the queue first, so nothing that the
// callbacks do can complete it twice.
static void complete(ns_rpc_req *req, ns_rpc_resp *resp) {
    ns_rpc *rpc = req->rpc;
    queue_del(req);
    if (req->log_response) ns_rpc_api_log_incoming_response(resp, req->log_response);
    if (rpc->cb) rpc->cb(rpc, NS_RPC_EV_RESPONSE, resp, rpc->cb_arg);
    // back_of is asked after the peer's callback, which may have answered the waiting request; the
    // handler then gets null in its place. req is freed last because resp->method points into it.
    if (req->on_response) req->on_response(req, resp, back_of(req));
    req_free(req);
}

// Writes {"jsonrpc":"2.0","id":"<id>","error":{"code":code,"message":"<name>"}}.
static void write_error_text(jstr *js, const char *id, int code) {
    jstr_opn_obj(js);
    jstr_akey_astr(js, "jsonrpc", 7, "2.0", 3);
    jstr_akey_ustr(js, "id", 2, id, -1);
    jstr_akey(js, "error", 5);
    jstr_opn_obj(js);
    jstr_akey_int(js, "code", 4, code);
    jstr_akey_ustr(js, "message", 7, errstr(code), -1);
    jstr_cls_obj(js);
    jstr_cls_obj(js);
}

// Fails one of our requests locally with code; nothing is sent.
static void fail(ns_rpc_req *req, int code) {
    jstr *js = writer_get();
    write_error_text(js, req->id, code);
    // The copy lets the writer go back before any callback runs. The failure is then parsed like a
    // received answer, so callbacks find the code and message in resp->error just as they would
    // for an error sent by the peer.
    std::string text(js->buf, (size_t)js->len);
    writer_put();
    json_token *doc = json_safe(text.c_str(), (int32_t)text.size());
    ns_rpc_resp resp;
    memset(&resp, 0, sizeof resp);
    resp.rpc = req->rpc;
    resp.req = req;
    resp.json = doc;
    resp.text = text.c_str();
    resp.len = (int32_t)text.size();
    resp.method = req->method;
    resp.error = doc ? json_param_tok(doc, "error") : nullptr;
    resp.time = ns_clock();
    resp.flags = NS_RPC_RESP_INCOMING | NS_RPC_RESP_MADE | (doc ? NS_RPC_RESP_PARSED : 0);
    complete(req, &resp);
    json_free(doc);
}

void ns_rpc_clear_queue(ns_rpc *rpc, uint8_t drop_incoming) {
    if (!rpc) return;
    std::vector<ns_rpc_req *> outgoing, incoming;
    for (ns_rpc_req *r = rpc->queue; r; r = r->next) {
        // Collected first, because removing requests changes the links this walk follows. Incoming
        // requests are then dropped without an answer or a callback, while our own end with
        // NS_RPC_ERROR_DISCONNECTED.
        if (ns_has(r->flags, NS_RPC_REQ_OUTGOING)) outgoing.push_back(r);
        else if (drop_incoming) incoming.push_back(r);
    }
    for (ns_rpc_req *r : incoming) {
        queue_del(r);
        req_free(r);
    }
    // Detached before any callback runs: a callback that clears the queue again or sends new
    // requests cannot reach these.
    for (ns_rpc_req *r : outgoing) queue_del(r);
    for (ns_rpc_req *r : outgoing) fail(r, NS_RPC_ERROR_DISCONNECTED);
}

// ---- sending frames ------------------------------------------------------------------------

// Output coalescing. While a received frame is processed (batch_depth > 0), and when more whole
// frames wait behind it in the same input, the texts sent on open connections are only queued
// (ns_bnry_push, ns_http_ws_push_text); the last frame of the batch writes them all. So a peer that
// sends 32 requests in one read gets its 32 answers in one write, not 32. Output left held (a
// batch whose next frame was not what it looked like) is written by the next frame's hook or, at
// the latest, the next poll pass.
#define HELD 0x01  // on the held list

static int batch_depth = 0;
static std::vector<ns_rpc *> held_peers;

static bool can_hold(ns_connection *c) {
    return c && ns_has(c->state, NS_STATE_CONNECTED) && !ns_has(c->state, NS_STATE_CONNECTING) &&
        !ns_has(c->status, NS_STATUS_CLOSED);
}

static void hold(ns_rpc *rpc) {
    // The flag keeps a peer from being listed twice, so 32 answers in one batch make one entry and
    // one flush.
    if (ns_has(rpc->held, HELD)) return;
    rpc->held |= HELD;
    held_peers.push_back(rpc);
}

static void release(ns_rpc *rpc) {
    if (!ns_has(rpc->held, HELD)) return;
    // Cleared before the flush: callbacks that run during it may hold new output, and with the
    // flag still set the peer would not get back on the list.
    rpc->held = 0;
    if (ns_http_connection *w = ws_of(rpc)) {
        ns_http_ws_flush(w);
        return;
    }
    ns_connection *c = ns_rpc_get_nc(rpc);
    if (c && ns_has(c->state, NS_STATE_CONNECTED) && !ns_has(c->status, NS_STATUS_CLOSED)) ns_flush(c);
}

static void release_all(void) {
    // A flush may end in callbacks that hold again: take the list first.
    while (!held_peers.empty()) {
        std::vector<ns_rpc *> list;
        list.swap(held_peers);
        for (ns_rpc *rpc : list) release(rpc);
    }
}

static void forget_held(ns_rpc *rpc) {
    if (!ns_has(rpc->held, HELD)) return;
    // Writes what is held before the peer leaves the list. The loop then looks at the whole list,
    // because the flush may have put the peer on it again, and an entry left behind would outlive
    // the peer.
    release(rpc);
    for (size_t i = 0; i < held_peers.size(); i++)
        if (held_peers[i] == rpc) held_peers.erase(held_peers.begin() + (ptrdiff_t)i--);
}

// unasked: a notification, counted towards the bound on what the peer is pushed unasked.
static int send_frame(ns_rpc *rpc, const char *text, size_t len, bool unasked = false) {
    if (!rpc || !text || !len) return -1;
    if (ns_rpc_on_send) ns_rpc_on_send(rpc, text, len);
    ns_connection *c = ns_rpc_get_nc(rpc);
    // Once a peer is held, its later texts in the batch are queued as well, so they go out in the
    // order they were sent. Outside a batch, or for a connection that is not open yet, the
    // ordinary send call is used.
    bool queue_only = batch_depth > 0 && (ns_has(rpc->held, HELD) || can_hold(c));
    if (queue_only) hold(rpc);
    ptrdiff_t n = (ptrdiff_t)len;
    if (ns_bnry_connection *b = bnry_of(rpc)) {
        if (unasked) return ns_bnry_send_unasked(b, text, n, !queue_only);
        return queue_only ? ns_bnry_push(b, text, n) : ns_bnry_send(b, text, n);
    }
    if (ns_http_connection *w = ws_of(rpc)) {
        if (unasked) return ns_http_ws_send_unasked(w, text, n, !queue_only);
        return queue_only ? ns_http_ws_push_text(w, text, n) : ns_http_ws_send_text(w, text, n);
    }
    return -1;
}

// ---- the quick member scan of our own texts ------------------------------------------------

// Finds "name":"value" in the first SCAN_WINDOW bytes of text and stores the value, unescaped,
// in out. The value must be a string written right after the colon; it may run past the window.
static bool scan_member(const char *text, size_t len, const char *name, std::string *out) {
    size_t nlen = strlen(name);
    size_t window = len < SCAN_WINDOW ? len : SCAN_WINDOW;
    // The match is on the text and not on the structure: the first "id": counts at any depth, so
    // id and method should stand before params. In {"jsonrpc":"2.0","id":"42"} the key is met at
    // offset 17, the value's quote is at 17 + 3 + 2 = 22, and the value is 42. The bound keeps the
    // key and its colon inside the window.
    for (size_t i = 0; i + nlen + 3 <= window; i++) {
        if (text[i] != '"' || memcmp(text + i + 1, name, nlen) != 0 || text[i + 1 + nlen] != '"' ||
            text[i + 2 + nlen] != ':')
            continue;
        size_t v = i + 3 + nlen;
        // A value of another kind, such as a numeric id, ends the search with false; a later
        // member of the same name is not tried.
        if (v >= len || text[v] != '"') return false;
        v++;
        size_t end = v;
        bool escaped = false;
        while (end < len && text[end] != '"') {
            // The byte behind a backslash is stepped over, so an escaped quote does not end the
            // value.
            if (text[end] == '\\') {
                escaped = true;
                if (end + 1 < len) end++;
            }
            end++;
        }
        if (end >= len) return false;
        if (!escaped) {
            out->assign(text + v, end - v);
            return true;
        }
        // Let the reader undo the escapes.
        std::string quoted(text + v - 1, end - v + 2);
        json_token *t = json_safe(quoted.c_str(), (int32_t)quoted.size());
        const char *s = t && t->type == JSON_STRING ? json_toktostr(t) : nullptr;
        bool ok = s != nullptr;
        if (ok) out->assign(s, (size_t)json_tol(t));
        json_free(t);
        return ok;
    }
    return false;
}

static bool scan_has_member(const char *text, size_t len, const char *name) {
    size_t nlen = strlen(name);
    size_t window = len < SCAN_WINDOW ? len : SCAN_WINDOW;
    for (size_t i = 0; i + nlen + 3 <= window; i++)
        if (text[i] == '"' && memcmp(text + i + 1, name, nlen) == 0 && text[i + 1 + nlen] == '"' &&
            text[i + 2 + nlen] == ':')
            return true;
    return false;
}

// ---- outgoing requests ---------------------------------------------------------------------

const char *ns_rpc_rid(ns_rpc *rpc) {
    if (!rpc) return nullptr;
    // The counter is shared with ns_rpc_request, so ids made here and there do not repeat on one
    // peer until the counter wraps. The peer has to take the next id before each use.
    rpc->rid++;
    return jstr_itoa((int64_t)rpc->rid);
}

void ns_rpc_parse_outgoing_request(ns_rpc_req *req) {
    // Safe to call repeatedly, since the flag is set even when the text does not parse. Once a
    // relayed request has given up its text, data is null and nothing happens.
    if (!req || ns_has(req->flags, NS_RPC_REQ_PARSED) || !ns_has(req->flags, NS_RPC_REQ_OUTGOING) || !req->data) return;
    req->json = json_safe(req->data, req->len);  // a copy: the text itself may still be sent
    req->params = req->json ? json_param_tok(req->json, "params") : nullptr;
    // A params member that is JSON null is treated like a missing one, here and for incoming
    // messages, so later code tests one pointer.
    if (json_is_null(req->params)) req->params = nullptr;
    req->flags |= NS_RPC_REQ_PARSED;
}

static char *dup_n(const char *s, size_t n) {
    char *p = (char *)malloc(n + 1);
    if (!p) return nullptr;
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}

static int relay_response(ns_rpc_req *req, ns_rpc_resp *resp, ns_rpc_req *back);

static int submit(ns_rpc *rpc, const char *text, size_t len, const char *id, size_t id_len, const char *method,
                  size_t method_len, ns_rpc_response_cb on_response, ns_rpc_req *back, const char *log_request,
                  const char *log_response) {
    // A return of 0 means the request is taken and its outcome comes through the callbacks, also
    // when it fails. On -1 no record was kept and no callback will follow, so the caller has to
    // deal with the failure itself.
    ns_rpc_req *req = (ns_rpc_req *)calloc(1, sizeof(ns_rpc_req));
    if (!req) return -1;
    req->rpc = rpc;
    req->data = dup_n(text, len);
    req->id = dup_n(id, id_len);
    req->method = dup_n(method, method_len);
    if (!req->data || !req->id || !req->method) {
        free(req->data);
        free(req->id);
        free(req->method);
        free(req);
        return -1;
    }
    req->len = (int32_t)len;
    req->flags = NS_RPC_REQ_OUTGOING | NS_RPC_REQ_OWNS;
    // Without a connection the request is queued but not sent and 0 is returned. The next poll
    // pass finds the missing flag and fails it with NS_RPC_ERROR_DISCONNECTED, so the caller hears
    // of it outside its own call.
    if (ns_has(rpc->flags, NS_RPC_FLAG_CONNECTED)) req->flags |= NS_RPC_REQ_SENT;
    req->on_response = on_response;
    req->back = back;
    // The uid is stored next to the pointer because the waiting request may be answered or dropped
    // long before this one completes.
    req->back_uid = back ? back->uid : 0;
    req->log_request = log_request;
    req->log_response = log_response;
    if (rpc->cb) rpc->cb(rpc, NS_RPC_EV_SEND_REQUEST, req, rpc->cb_arg);
    if (req->log_request) ns_rpc_api_log_outgoing_request(req, req->log_request);
    TRACE(rpc, "<- request  %s | %s | %zuB", req->id, req->method, len);
    // Queued before it is sent, so that whatever ends the call, an answer or a lost connection,
    // can find it in the queue and the index.
    queue_add(rpc, req);
    if (!ns_has(req->flags, NS_RPC_REQ_SENT)) return 0;
    send_frame(rpc, req->data, len);
    if (back && alive_uid(back, req->back_uid)) {
        // Where the text ends in the link's output: until it has left, it counts for back's peer.
        ns_connection *c = ns_rpc_get_nc(rpc);
        back->fwd_id = c ? c->id : 0;
        back->fwd_end = ns_output_end(c);
    }
    if (on_response == relay_response) {
        // Nobody reads the text of a relayed request again: the link's output is its one copy.
        json_free(req->json);
        free(req->data);
        req->json = req->params = nullptr;
        req->data = nullptr;
        req->len = 0;
        // Tells keep_request that the full document is no longer needed once the dispatch ends;
        // the id and method are enough for the answer.
        if (alive(back)) back->flags |= NS_RPC_REQ_FORWARDED;
    }
    return 0;
}

static void take_log_lists(const char **request_list, const char **answer_list) {
    // The lists serve one call. They are taken before the arguments are checked, so a call that is
    // refused uses them up too and they cannot end up on an unrelated later request.
    if (next_log_set) {
        *request_list = next_log_request ? next_log_request : "";
        *answer_list = next_log_response ? next_log_response : "";
    } else {
        *request_list = *answer_list = nullptr;
    }
    next_log_set = false;
    next_log_request = next_log_response = nullptr;
}

int ns_rpc_send_request(ns_rpc *rpc, const char *text, ptrdiff_t len, ns_rpc_response_cb on_response,
                        ns_rpc_req *back) {
    const char *log_request, *log_response;
    take_log_lists(&log_request, &log_response);
    if (!inited || freeing || !rpc || !text) return -1;
    // A length of 0 or less means that the text ends with a NUL. The upper limit that follows is
    // there because req->len is 32 bits and signed.
    size_t n = len > 0 ? (size_t)len : strlen(text);
    if (!n || n >= (size_t)INT32_MAX) return -1;
    std::string id, method;
    // Both members must be strings that the quick scan can find; otherwise the text is refused
    // with -1, since without an id no answer could be matched. The id is the caller's choice and
    // is not checked against pending ones.
    if (!scan_member(text, n, "id", &id) || !scan_member(text, n, "method", &method)) return -1;
    return submit(rpc, text, n, id.data(), id.size(), method.data(), method.size(), on_response, back, log_request,
                  log_response);
}

int ns_rpc_request(ns_rpc *rpc, const char *method, const char *params, ptrdiff_t params_len,
                   ns_rpc_response_cb on_response, ns_rpc_req *back) {
    const char *log_request, *log_response;
    take_log_lists(&log_request, &log_response);
    if (!inited || freeing || !rpc || !method) return -1;
    char id[16];
    rpc->rid++;
    int id_len = snprintf(id, sizeof id, "%" PRIu32, rpc->rid);
    jstr *js = writer_get();
    jstr_opn_obj(js);
    jstr_akey_astr(js, "jsonrpc", 7, "2.0", 3);
    jstr_akey_astr(js, "id", 2, id, id_len);
    jstr_akey_ustr(js, "method", 6, method, -1);
    // params has to be valid JSON, as it goes into the text unchanged. Null and an empty text both
    // leave the member out.
    if (params) {
        size_t pn = params_len > 0 ? (size_t)params_len : strlen(params);
        if (pn) jstr_akey_raw(js, "params", 6, params, (int64_t)pn);
    }
    jstr_cls_obj(js);
    int r = -1;
    if (js->len < (uint64_t)INT32_MAX)
        r = submit(rpc, js->buf, (size_t)js->len, id, (size_t)id_len, method, strlen(method), on_response, back,
                   log_request, log_response);
    writer_put();
    return r;
}

// ---- answers -------------------------------------------------------------------------------

// ret_error: 1 the text carries "error", 0 it carries "result", -1 unknown (scanned when traced).
static void send_response_ex(ns_rpc_req *req, const char *text, size_t len, int has_error) {
    // A request that was already answered, dropped or lost with its connection is ignored here, so
    // a late or second answer sends nothing.
    if (!alive(req) || !text) return;
    ns_rpc *rpc = req->rpc;
    // Out of the queue before any callback runs: an answer given from a callback finds it gone.
    queue_del(req);
    // From here on handles to the request give null, but the record lives until the end of the
    // function, because resp.method and the trace line still read it.
    live.erase(req);
    ns_rpc_resp resp;
    memset(&resp, 0, sizeof resp);
    resp.rpc = rpc;
    resp.req = req;
    resp.text = text;
    resp.len = len > (size_t)INT32_MAX ? INT32_MAX : (int32_t)len;
    resp.method = req->method;
    resp.time = ns_clock();
    resp.flags = NS_RPC_RESP_OUTGOING | NS_RPC_RESP_OURS;
    // For a relayed answer the parsed tree of the link's answer is at hand, so hooks and logs use
    // its tokens and the new text need not be parsed again.
    if (req->back_json) {
        resp.json = req->back_json;
        resp.error = json_param_tok(req->back_json, "error");
        if (json_is_null(resp.error)) resp.error = nullptr;
        resp.result = resp.error ? nullptr : json_param_tok(req->back_json, "result");
        resp.flags |= NS_RPC_RESP_PARSED;
    }
    if (rpc->cb) rpc->cb(rpc, NS_RPC_EV_SEND_RESPONSE, &resp, rpc->cb_arg);
    if (!methods.empty()) ns_rpc_process_api_response(&resp);
    if (ns_rpc_on_log) {
        bool err =
            has_error >= 0 ? has_error != 0 : (resp.json ? resp.error != nullptr : scan_has_member(text, len, "error"));
        ns_rpc_log(rpc, "<- response %s | %s | %s: %zuB", req->id, req->method, err ? "error" : "result", len);
    }
    // The text goes out as it was passed in, after the callback and the hooks. Changing the fields
    // of resp in one of them does not change what is sent.
    send_frame(rpc, text, len);
    req_free(req);
}

void ns_rpc_send_response(ns_rpc_req *req, const char *text, ptrdiff_t len) {
    if (!text) return;
    send_response_ex(req, text, len > 0 ? (size_t)len : strlen(text), -1);
}

// Starts an answer in a writer: {"jsonrpc":"2.0","id":"<id>", and the member name.
static jstr *answer_open(ns_rpc_req *req, const char *member) {
    // Takes a writer and leaves the object open behind the member name, so the caller must write
    // exactly one value and then call answer_close. The caller must also have checked that req is
    // alive, since its id is read here.
    jstr *js = writer_get();
    jstr_opn_obj(js);
    jstr_akey_astr(js, "jsonrpc", 7, "2.0", 3);
    jstr_akey_ustr(js, "id", 2, req->id, -1);
    jstr_akey(js, member, -1);
    return js;
}

static void answer_close(ns_rpc_req *req, jstr *js, int has_error) {
    jstr_cls_obj(js);
    // The text lies in the writer's buffer, so the writer may go back only after the send. An
    // answer given from a callback in between takes the next writer.
    send_response_ex(req, js->buf, (size_t)js->len, has_error);
    writer_put();
}

static void answer_raw(ns_rpc_req *req, const char *member, const char *text, int64_t len, int has_error) {
    if (!alive(req)) return;
    jstr *js = answer_open(req, member);
    // An empty text would leave a member without a value, so null is written instead. Any other
    // text goes in unchanged and has to be valid JSON.
    if (!text || (len <= 0 && !*text)) jstr_raw(js, "null", 4);
    else jstr_raw(js, text, len);
    answer_close(req, js, has_error);
}

void ns_rpc_response_raw_result(ns_rpc_req *req, const char *text, int64_t len) {
    answer_raw(req, "result", text, len, 0);
}

void ns_rpc_response_raw_error(ns_rpc_req *req, const char *text, int64_t len) {
    answer_raw(req, "error", text, len, 1);
}

void ns_rpc_response_true(ns_rpc_req *req) { answer_raw(req, "result", "true", 4, 0); }

void ns_rpc_response_false(ns_rpc_req *req) { answer_raw(req, "result", "false", 5, 0); }

void ns_rpc_response_null(ns_rpc_req *req) { answer_raw(req, "result", "null", 4, 0); }

void ns_rpc_response_bool(ns_rpc_req *req, uint8_t value) {
    if (value) ns_rpc_response_true(req);
    else ns_rpc_response_false(req);
}

void ns_rpc_response_int(ns_rpc_req *req, int64_t value) {
    if (!alive(req)) return;
    jstr *js = answer_open(req, "result");
    jstr_int(js, value);
    answer_close(req, js, 0);
}

void ns_rpc_response_dbl(ns_rpc_req *req, double value) {
    if (!alive(req)) return;
    jstr *js = answer_open(req, "result");
    jstr_dbl(js, value);
    answer_close(req, js, 0);
}

void ns_rpc_response_str(ns_rpc_req *req, const char *text, int64_t len) {
    if (!alive(req)) return;
    jstr *js = answer_open(req, "result");
    jstr_ustr(js, text, len);
    answer_close(req, js, 0);
}

void ns_rpc_response_base64(ns_rpc_req *req, const void *data, int64_t len) {
    if (!alive(req)) return;
    jstr *js = answer_open(req, "result");
    jstr_base64(js, data, len);
    answer_close(req, js, 0);
}

void ns_rpc_response_error(ns_rpc_req *req, int code, const char *message, const char *data, uint8_t raw) {
    if (!alive(req)) return;
    jstr *js = answer_open(req, "error");
    jstr_opn_obj(js);
    jstr_akey_int(js, "code", 4, code);
    jstr_akey_ustr(js, "message", 7, message ? message : errstr(code), -1);
    if (data) {
        // With raw set, data is JSON and goes in as it stands, an empty text becoming null.
        // Without it, data is written as a JSON string, so {"a":1} would arrive as text and not as
        // an object.
        if (raw && *data) jstr_akey_raw(js, "data", 4, data, -1);
        else if (raw) jstr_akey_raw(js, "data", 4, "null", 4);
        else jstr_akey_ustr(js, "data", 4, data, -1);
    }
    jstr_cls_obj(js);
    answer_close(req, js, 1);
}

void ns_rpc_response_err(ns_rpc_req *req, int code) { ns_rpc_response_error(req, code, nullptr, nullptr, 0); }

void ns_rpc_response_err_params(ns_rpc_req *req) { ns_rpc_response_err(req, NS_RPC_ERROR_PARAMS); }

void ns_rpc_response_err_method(ns_rpc_req *req) { ns_rpc_response_err(req, NS_RPC_ERROR_METHOD); }

void ns_rpc_response(ns_rpc_req *req, int code) {
    if (code == 0) ns_rpc_response_true(req);
    else ns_rpc_response_err(req, code);
}

static void answer_token(ns_rpc_req *req, const char *member, const json_token *tok, int has_error) {
    if (!alive(req)) return;
    int32_t n = 0;
    const char *text = tok ? json_stringify_buf(&ser_buf, tok, &n) : nullptr;
    if (!text || n <= 0) {
        answer_raw(req, member, "null", 4, has_error);
        return;
    }
    // The serialiser buffer may be reused by callbacks of the send: the writer keeps the copy.
    jstr *js = answer_open(req, member);
    jstr_raw(js, text, n);
    answer_close(req, js, has_error);
}

void ns_rpc_response_back_result(ns_rpc_req *req, const json_token *result) { answer_token(req, "result", result, 0); }

void ns_rpc_response_back_error(ns_rpc_req *req, const json_token *error) { answer_token(req, "error", error, 1); }

void ns_rpc_response_back(ns_rpc_req *req, const ns_rpc_resp *resp) {
    if (!resp) return;
    if (resp->error) ns_rpc_response_back_error(req, resp->error);
    else ns_rpc_response_back_result(req, resp->result);
}

// ---- forwarding ----------------------------------------------------------------------------

static int relay_response(ns_rpc_req *req, ns_rpc_resp *resp, ns_rpc_req *back) {
    (void)req;
    // The waiting request is gone, for example because its peer disconnected, and the answer is
    // dropped.
    if (!back) return 0;
    back->back_json = resp->json;
    // The answer is written anew around the value, under the id the caller used. A request that
    // came as "5" and went to the link as "17" is completed by the answer to "17" and answered as
    // "5".
    if (resp->error) ns_rpc_response_back_error(back, resp->error);
    else ns_rpc_response_back_result(back, resp->result);
    if (alive(back)) back->back_json = nullptr;  // not answered (cannot happen short of memory)
    return 0;
}

void ns_rpc_request_back(ns_rpc *rpc, const char *method, const char *params, ptrdiff_t params_len, ns_rpc_req *back) {
    if (!alive(back)) return;  // nobody waits for the answer: the call is not made
    // A failure at this point brings no callback, so the waiting request is answered here. When
    // the call was taken, later failures such as a time-out reach relay_response and are passed on
    // from there.
    if (ns_rpc_request(rpc, method, params, params_len, relay_response, back) != 0)
        ns_rpc_response_err(back, NS_RPC_ERROR_DISCONNECTED);
}

void ns_rpc_request_proxy(ns_rpc *rpc, const char *method, ns_rpc_req *req) {
    if (!alive(req)) return;
    if (!method) method = req->method;
    std::string params;
    bool has_params = false;
    // The params are written from their tokens, because the reader has cut the received text in
    // place. The string takes a copy since ser_buf is shared and may be rewritten by the logging
    // of the call that follows.
    if (req->params) {
        int32_t n = 0;
        const char *text = json_stringify_buf(&ser_buf, req->params, &n);
        if (text && n > 0) {
            params.assign(text, (size_t)n);
            has_params = true;
        }
    }
    std::string m = method;  // method may point into req, which the answer frees
    // Has to come right before the call, since the next request sent on any peer takes these
    // lists.
    ns_rpc_api_log_next_request("params", "result,error");
    ns_rpc_request_back(rpc, m.c_str(), has_params ? params.c_str() : nullptr, (ptrdiff_t)params.size(), req);
}

// ---- notifications -------------------------------------------------------------------------

static void log_outgoing_subscription(ns_rpc *rpc, const char *text, size_t len);

// Whether a notification may be queued for the peer (0): one that takes too little of them is
// closed rather than left a backlog.
static int admit_unasked(ns_rpc *rpc) {
    size_t owed = 0;
    int r = 0;
    if (ns_bnry_connection *b = bnry_of(rpc)) r = ns_bnry_admit_unasked(b, &owed);
    else if (ns_http_connection *w = ws_of(rpc)) r = ns_http_ws_admit_unasked(w, &owed);
    // Only the result 1 is logged; any other nonzero result refuses the notification silently, so
    // the log gets no line for each later one.
    if (r == 1)
        ns_rpc_log_app(rpc, "error: notifications refused: the peer does not keep up (%zu bytes owed), closed", owed);
    return r;
}

static int send_notify_ex(ns_rpc *rpc, const char *text, size_t len, const char *method) {
    // Checked before the callback, the log and the trace, so a refused notification is not
    // reported as sent.
    if (admit_unasked(rpc)) return -1;
    ns_rpc_notif notif;
    memset(&notif, 0, sizeof notif);
    notif.rpc = rpc;
    notif.text = text;
    notif.len = len > (size_t)INT32_MAX ? INT32_MAX : (int32_t)len;
    notif.method = method;
    notif.flags = NS_RPC_NOTIF_OURS;
    if (rpc->cb) rpc->cb(rpc, NS_RPC_EV_SEND_NOTIFY, &notif, rpc->cb_arg);
    if (method && ns_rpc_on_log_api && strcmp(method, "subscription") == 0) log_outgoing_subscription(rpc, text, len);
    TRACE(rpc, "<- notification\t| %s | %zuB", text_or(method, ""), len);
    return send_frame(rpc, text, len, true);
}

int ns_rpc_send_notify(ns_rpc *rpc, const char *text, ptrdiff_t len) {
    if (!rpc || !text) return -1;
    size_t n = len > 0 ? (size_t)len : strlen(text);
    if (!n) return -1;
    std::string method;
    // The method is needed for the callback, the log and the trace. A text in which the scan finds
    // none is still sent, with a null method.
    bool found = scan_member(text, n, "method", &method);
    return send_notify_ex(rpc, text, n, found ? method.c_str() : nullptr);
}

int ns_rpc_notify_raw(ns_rpc *rpc, const char *method, const char *params, ptrdiff_t params_len) {
    if (!rpc || !method) return -1;
    jstr *js = writer_get();
    jstr_opn_obj(js);
    jstr_akey_astr(js, "jsonrpc", 7, "2.0", 3);
    jstr_akey_ustr(js, "method", 6, method, -1);
    if (params) {
        size_t pn = params_len > 0 ? (size_t)params_len : strlen(params);
        if (pn) jstr_akey_raw(js, "params", 6, params, (int64_t)pn);
    }
    jstr_cls_obj(js);
    // A copy of the name, so that it stays valid whatever the callbacks do with the caller's
    // string.
    std::string m = method;
    int r = send_notify_ex(rpc, js->buf, (size_t)js->len, m.c_str());
    writer_put();
    return r;
}

// ---- message processing --------------------------------------------------------------------

// Sends the refusal of a request whose id is already pending; no request record is made.
static void refuse_duplicate(ns_rpc *rpc, const char *id) {
    jstr *js = writer_get();
    write_error_text(js, id, NS_RPC_ERROR_REQUEST);
    TRACE(rpc, "-> request  %s | duplicate id", id);
    send_frame(rpc, js->buf, (size_t)js->len);
    writer_put();
}

// Keeps a request that outlives its dispatch: its document is copied out of the parse context;
// of one relayed during its dispatch only the id and the method, which its answer needs.
static void keep_request(ns_rpc_req *req) {
    if (ns_has(req->flags, NS_RPC_REQ_FORWARDED)) {
        // Both texts share one block with a NUL behind each: for "12" and "ping" it has 2 + 4 + 2
        // = 8 bytes, with the method at offset 3. req_free releases it through id. If the block
        // cannot be had, the full copy below is tried instead.
        size_t il = strlen(req->id), ml = strlen(req->method);
        char *both = (char *)malloc(il + ml + 2);
        if (both) {
            memcpy(both, req->id, il + 1);
            memcpy(both + il + 1, req->method, ml + 1);
            req->id = both;
            req->method = both + il + 1;
            req->json = req->params = nullptr;
            req->data = nullptr;
            req->len = 0;
            req->flags |= NS_RPC_REQ_OWNS;
            return;
        }
    }
    json_token *doc = json_copy(req->json);
    if (!doc) {
        // Without a copy the request cannot outlive the parse context, so it is answered with an
        // error now. Should it still be pending after that, it is removed by hand, because its
        // pointers are about to become invalid.
        ns_rpc_response_err(req, NS_RPC_ERROR_INTERNAL);
        if (alive(req)) {
            queue_del(req);
            req_free(req);
        }
        return;
    }
    req->json = doc;
    // All pointers move from the parse context into the copy. The index needs no change, because
    // its key is the text of the id and not its address.
    req->id = (char *)json_param_str(doc, "id");
    req->method = (char *)json_param_str(doc, "method");
    req->params = json_param_tok(doc, "params");
    if (json_is_null(req->params)) req->params = nullptr;
    req->data = doc->ctx->text;
    req->len = doc->ctx->text_len;
    req->flags |= NS_RPC_REQ_OWNS;
}

static void process_request(ns_rpc *rpc, json_token *msg, const char *id, const char *method, json_token *params) {
    // An id is free again once its request has been answered. Until then the first request keeps
    // it, and only the newcomer is refused.
    if (incoming_with(rpc, id)) {
        refuse_duplicate(rpc, id);
        return;
    }
    ns_rpc_req *req = (ns_rpc_req *)calloc(1, sizeof(ns_rpc_req));
    if (!req) {
        jstr *js = writer_get();
        write_error_text(js, id, NS_RPC_ERROR_INTERNAL);
        send_frame(rpc, js->buf, (size_t)js->len);
        writer_put();
        return;
    }
    // Also kept in a local variable: after a callback the record may be freed, and the uid to
    // compare with must not be read from it.
    uint64_t uid = ++uid_counter;
    TRACE(rpc, "-> request  %s | %s | %dB", id, method, msg->end - msg->start);
    req->rpc = rpc;
    req->data = msg->ctx->text + msg->start;
    req->len = msg->end - msg->start;
    req->json = msg;
    req->id = (char *)id;
    req->method = (char *)method;
    req->params = params;
    req->uid = uid;
    // Without NS_RPC_REQ_OWNS, all texts and tokens of the request still belong to the parse
    // context and last only for this dispatch.
    req->flags = NS_RPC_REQ_INCOMING | NS_RPC_REQ_PARSED | NS_RPC_REQ_DISPATCH;
    live.insert(req);
    queue_add(rpc, req);
    if (rpc->cb) rpc->cb(rpc, NS_RPC_EV_REQUEST, req, rpc->cb_arg);
    if (!alive_uid(req, uid)) return;
    // The flag names the role of the other side: a client called us, so the method table may serve
    // it. If the callback cleared NS_RPC_REQ_DISPATCH, the table is passed over. With a callback
    // but no methods the request just waits for a later answer; with neither, it is refused at
    // once.
    if (ns_has(rpc->flags, NS_RPC_FLAG_CLIENT)) {
        if (ns_has(req->flags, NS_RPC_REQ_DISPATCH)) {
            if (!methods.empty()) ns_rpc_process_api_request(req);
            else if (!rpc->cb) ns_rpc_response_error(req, NS_RPC_ERROR_METHOD, nullptr, req->method, 0);
        }
    } else {
        // A link we dialled does not call our methods: nobody would ever answer.
        ns_rpc_response_error(req, NS_RPC_ERROR_METHOD, nullptr, req->method, 0);
    }
    if (alive_uid(req, uid)) keep_request(req);
}

static void process_notification(ns_rpc *rpc, json_token *msg, const char *method, json_token *params) {
    TRACE(rpc, "-> notification\t| %s | %dB", method, msg->end - msg->start);
    ns_rpc_notif notif;
    memset(&notif, 0, sizeof notif);
    notif.rpc = rpc;
    notif.json = msg;
    notif.text = msg->ctx->text + msg->start;
    notif.len = msg->end - msg->start;
    notif.method = method;
    notif.params = params;
    notif.flags = NS_RPC_NOTIF_PARSED;
    if (rpc->cb) rpc->cb(rpc, NS_RPC_EV_NOTIFY, &notif, rpc->cb_arg);
    // The subscription hook runs after the peer's callback, and only for a peer that has
    // subscriptions of ours on it.
    if (rpc->remote_subscriptions && ns_rpc_subs_on_notify && strcmp(method, "subscription") == 0)
        ns_rpc_subs_on_notify(rpc, &notif);
}

static void process_answer(ns_rpc *rpc, json_token *msg, const char *id) {
    json_token *result = json_param_tok(msg, "result");
    json_token *error = json_param_tok(msg, "error");
    if (json_is_null(error)) error = nullptr;
    // An error of null counts as absent, while a result of null is still a result. A message with
    // neither completes nothing, and the request goes on waiting until its time-out.
    if (!result && !error) return;
    // Only our own requests are completed by answers.
    ns_rpc_req *req = outgoing_with(rpc, id);
    // An answer to an unknown id, such as one that comes after the request timed out, is dropped
    // without a reply.
    if (!req) return;
    if (ns_rpc_on_log) {
        if (error) ns_rpc_log(rpc, "-> response %s | error: %s", id, text_or(json_param_str(error, "message"), ""));
        else ns_rpc_log(rpc, "-> response %s | result: {...}", id);
    }
    ns_rpc_resp resp;
    memset(&resp, 0, sizeof resp);
    resp.rpc = rpc;
    resp.req = req;
    resp.json = msg;
    resp.text = msg->ctx->text + msg->start;
    resp.len = msg->end - msg->start;
    resp.method = req->method;
    resp.error = error;
    resp.result = error ? nullptr : result;
    resp.time = ns_clock();
    resp.flags = NS_RPC_RESP_INCOMING | NS_RPC_RESP_PARSED;
    complete(req, &resp);
}

static void process_message(ns_rpc *rpc, json_token *msg) {
    json_token *version = json_param_tok(msg, "jsonrpc");
    if (!version || version->type != JSON_STRING) return;
    const char *v = json_toktostr(version);
    // A message without the version text "2.0" is ignored: no error goes back and the connection
    // stays up.
    if (!v || strcmp(v, "2.0") != 0) return;
    const char *method = json_param_str(msg, "method");
    const char *id = json_param_str(msg, "id");
    json_token *params = json_param_tok(msg, "params");
    if (json_is_null(params)) params = nullptr;
    // The members decide the kind: method and id make a request, a method alone a notification, an
    // id alone an answer. A message with neither is dropped.
    if (method && id) process_request(rpc, msg, id, method, params);
    else if (method) process_notification(rpc, msg, method, params);
    else if (id) process_answer(rpc, msg, id);
}

int ns_rpc_process(ns_rpc *rpc, char *text, int32_t len) {
    if (!rpc || !text || len < 0) return -1;
    json_ctx nested;
    memset(&nested, 0, sizeof nested);
    json_ctx *ctx = parse_depth == 0 ? &parse_ctx : &nested;
    // Stays raised until the last message of the frame is handled, so a frame processed from
    // inside a callback cannot overwrite the tokens this one still walks.
    parse_depth++;
    // The buffer must have a writable byte at text[len]. That byte can be the first of the next
    // frame in the same input, so it is put back before returning.
    char saved = text[len];
    text[len] = 0;
    json_token *root = json_read_ctx(ctx, text, len);
    // Any valid JSON gives len, even if no message in it was usable; -1 is kept for text that is
    // no JSON, which the callers treat as a fault of the connection.
    int r = len;
    if (!root) {
        TRACE(rpc, "not valid JSON: %dB", len);
        r = -1;
    } else if (root->type == JSON_OBJECT) {
        process_message(rpc, root);
    } else if (root->type == JSON_ARRAY) {
        // Element by element; each is answered on its own.
        int32_t count = ctx->count;
        for (int32_t i = 1; i < count;) {
            json_token *t = &ctx->tokens[i];
            // Tokens lie in document order, so an element and all below it are skipped with its
            // desc count: an object at index 1 with 4 descendants leads to 1 + 1 + 4 = 6. Elements
            // that are not objects are passed over.
            int32_t next = i + 1 + ((t->type == JSON_OBJECT || t->type == JSON_ARRAY) ? t->desc : 0);
            if (t->parent == 0 && t->type == JSON_OBJECT) process_message(rpc, t);
            i = next;
        }
    }
    text[len] = saved;
    parse_depth--;
    if (ctx == &nested) json_free_ctx(&nested);
    return r;
}

// ---- peers: life ---------------------------------------------------------------------------

static void peer_address(ns_rpc *rpc, ns_connection *c) {
    if (ns_has(c->kind, NS_KIND_TCP) && c->address) {
        const ns_tcp_address *a = (const ns_tcp_address *)c->address;
        rpc->flags |= NS_RPC_FLAG_TCP;
        // Runs again on each connect, so the host is replaced only when it differs and the old
        // copy is freed first.
        if (!rpc->host || !a->host || strcmp(rpc->host, a->host) != 0) {
            free(rpc->host);
            rpc->host = a->host ? strdup(a->host) : nullptr;
        }
        // For an accepted peer the port is our own, the one it came in on; for a dialled peer it
        // is the port of the other side.
        rpc->port = ns_has(c->kind, NS_KIND_ACCEPTED) ? a->local_port : a->port;
    } else if (ns_has(c->kind, NS_KIND_UNIX) && c->address) {
        const ns_unix_address *a = (const ns_unix_address *)c->address;
        rpc->flags |= NS_RPC_FLAG_UNIX;
        if (!rpc->path && a->path) rpc->path = strdup(a->path);
    }
}

static ns_rpc *peer_new(void *conn, ns_connection *c, uint8_t transport, const ns_rpc_payload *p) {
    ns_rpc *rpc = (ns_rpc *)calloc(1, sizeof(ns_rpc));
    if (!rpc) return nullptr;
    rpc->conn = conn;
    rpc->flags = transport;
    if (p) {
        rpc->cb = p->cb;
        rpc->cb_arg = p->cb_arg;
    }
    rpc->id = c->id;
    // The flag describes the other side, not us: whoever we dialled is a server, whoever we
    // accepted is a client. process_request relies on it to decide whether our methods may be
    // called.
    if (ns_has(c->kind, NS_KIND_CLIENT)) rpc->flags |= NS_RPC_FLAG_SERVER;
    else if (ns_has(c->kind, NS_KIND_ACCEPTED)) rpc->flags |= NS_RPC_FLAG_CLIENT;
    peer_address(rpc, c);
    // A connection may be open already when its peer is made, and its state has to be taken over
    // here.
    if (ns_has(c->state, NS_STATE_CONNECTED)) {
        rpc->flags |= NS_RPC_FLAG_CONNECTED;
        rpc->connects++;
    }
    rpc->next = peers;
    if (peers) peers->prev = rpc;
    peers = rpc;
    bool accepted = ns_has(c->kind, NS_KIND_ACCEPTED);
    if (ns_has(transport, NS_RPC_FLAG_WS)) {
        if (accepted) TRACE(rpc, "create incoming WS connection on localhost:%u", (unsigned)rpc->port);
        else TRACE(rpc, "create outgoing WS connection to %s:%u", text_or(rpc->host, ""), (unsigned)rpc->port);
    } else if (ns_has(rpc->flags, NS_RPC_FLAG_UNIX)) {
        if (accepted) TRACE(rpc, "create incoming BNRY connection on %s", text_or(rpc->path, ""));
        else TRACE(rpc, "create outgoing BNRY connection to %s", text_or(rpc->path, ""));
    } else {
        if (accepted) TRACE(rpc, "create incoming BNRY connection on localhost:%u", (unsigned)rpc->port);
        else TRACE(rpc, "create outgoing BNRY connection to %s:%u", text_or(rpc->host, ""), (unsigned)rpc->port);
    }
    return rpc;
}

static void peer_event(ns_rpc *rpc, int ev, void *data) {
    if (rpc->cb) rpc->cb(rpc, ev, data, rpc->cb_arg);
}

// The maintenance pass of the transport: a peer whose requests still wait for their answers
// (handled later, relayed) keeps its connection after the peer closed its sending side.
static void peer_tick(ns_rpc *rpc) {
    residues_drain(rpc, false);
    ns_connection *c = ns_rpc_get_nc(rpc);
    if (c && c->peer_closed)
        for (ns_rpc_req *r = rpc->queue; r; r = r->next)
            if (ns_has(r->flags, NS_RPC_REQ_INCOMING)) c->owing = 1;
    peer_event(rpc, NS_RPC_EV_TICK, nullptr);
}

static int ws_on_message(ns_http_connection *c, char *data, uint32_t len);
static int bnry_on_data(ns_bnry_connection *b, char *data, uint32_t len);

static void peer_connected(ns_rpc *rpc) {
    rpc->flags |= NS_RPC_FLAG_CONNECTED;
    rpc->connects++;
    if (ns_http_connection *c = ws_of(rpc)) {
        // With the hooks in place messages go through process_batch, which can gather the answers
        // to several frames into one write; the message events in the callbacks process each frame
        // on its own.
        if (c->ws) c->ws->on_message = ws_on_message;
    } else if (ns_bnry_connection *b = bnry_of(rpc)) {
        b->on_data = bnry_on_data;
    }
    ns_connection *c = ns_rpc_get_nc(rpc);
    if (c) peer_address(rpc, c);  // a relayed client's address is known only now
    TRACE(rpc, "connected");
    peer_event(rpc, NS_RPC_EV_CONNECTED, nullptr);
}

static void peer_disconnected(ns_rpc *rpc, int code) {
    // Comes before the test below, so that a peer leaves the held list even when its connection
    // never opened.
    forget_held(rpc);
    // Both the WebSocket and the HTTP layer can report the end of one connection; the flag lets
    // only the first report through.
    if (!ns_has(rpc->flags, NS_RPC_FLAG_CONNECTED)) return;
    rpc->flags &= (uint8_t)~NS_RPC_FLAG_CONNECTED;
    TRACE(rpc, "disconnected, error: %s", errok(code, nullptr));
    int arg = code;
    // The peer's callback hears of the loss before its requests are failed. arg is a local
    // variable, so the pointer holds only during the call.
    peer_event(rpc, NS_RPC_EV_DISCONNECTED, &arg);
    // Incoming requests go with the connection: an answer given later would reach a later one.
    ns_rpc_clear_queue(rpc, 1);
    residues_drain(rpc, true);  // the output went with it
    if (ns_rpc_subs_on_disconnect) ns_rpc_subs_on_disconnect(rpc);
}

static void peer_error(ns_rpc *rpc, int code) {
    TRACE(rpc, "ERROR: %s", text_or(errstr(code), ""));
    int arg = code;
    peer_event(rpc, NS_RPC_EV_ERROR, &arg);
}

static void peer_free(ns_rpc *rpc) {
    delete rpc->left;
    if (rpc->prev) rpc->prev->next = rpc->next;
    else if (peers == rpc) peers = rpc->next;
    if (rpc->next) rpc->next->prev = rpc->prev;
    free(rpc->host);
    free(rpc->path);
    free(rpc);
}

static void peer_delete(ns_rpc *rpc) {
    // The first step, while the connection, the queue and the peer's fields can still be used by
    // the callback. The record is freed at the end of this function, so nobody may keep rpc after
    // this event.
    peer_event(rpc, NS_RPC_EV_DELETE, nullptr);
    TRACE(rpc, ns_has(rpc->flags, NS_RPC_FLAG_WS) ? "delete WS connection" : "delete BNRY connection");
    if (rpc->queue) ns_rpc_clear_queue(rpc, 1);
    while (rpc->queue) {  // requests made by the callbacks of that clearing
        ns_rpc_req *r = rpc->queue;
        queue_del(r);
        if (ns_has(r->flags, NS_RPC_REQ_OUTGOING)) {
            // Removing the handler keeps it from issuing yet another request for this peer; the
            // peer's own callback still hears of the failure.
            r->on_response = nullptr;
            fail(r, NS_RPC_ERROR_DISCONNECTED);
        } else {
            req_free(r);
        }
    }
    residues_drain(rpc, true);
    // The line before settled what this peer owes others as a link; this one removes what other
    // links still count for it as a caller. Without it they would later write to freed memory.
    residues_forget(rpc);
    if (ns_rpc_subs_on_delete) ns_rpc_subs_on_delete(rpc);
    forget_held(rpc);
    if (ns_http_connection *c = ws_of(rpc)) {
        if (c->ws) c->ws->on_message = nullptr;
        // The connection may live on for a while. With owner, user and callback cleared, its later
        // events find no peer and cannot reach the freed record.
        c->owner = 0;
        c->user = nullptr;
        c->cb = nullptr;
    } else if (ns_bnry_connection *b = bnry_of(rpc)) {
        b->on_data = nullptr;
        b->owner = 0;
        b->user = nullptr;
        b->cb = nullptr;
    }
    rpc->conn = nullptr;
    peer_free(rpc);
}

// ---- the transports' callbacks and message hooks -------------------------------------------

static ns_rpc *peer_of_ws(const ns_http_connection *c) {
    return c && c->owner == OWNER_WS ? (ns_rpc *)c->user : nullptr;
}

static ns_rpc *peer_of_bnry(const ns_bnry_connection *b) {
    return b && b->owner == OWNER_BNRY ? (ns_rpc *)b->user : nullptr;
}

// The unread input of c behind a frame that ends at end.
static size_t input_after(const ns_connection *c, const char *end) {
    const char *stop = c->in.data + c->in.len;
    // A message that does not lie in the input buffer gives 0. The callers then see no following
    // frame, and the held output is written.
    return end >= c->in.data && end <= stop ? (size_t)(stop - end) : 0;
}

// A whole BNRY data frame follows: the frame reader hands it to us in the same run.
static bool bnry_frame_follows(const ns_connection *c, const char *end) {
    ns_bnry_frame f;
    return ns_bnry_peek_frame(end, input_after(c, end), 0, &f) == NS_BNRY_PEEK_OK && f.kind == NS_BNRY_FRAME_DATA;
}

// A whole, unfragmented WebSocket text or binary frame that begins like JSON follows (not a
// control frame nor a soft ping, which the WebSocket layer answers itself). The layer puts a NUL
// over the byte behind a message while it is delivered, so a 0 there stands for an unknown first
// byte, taken as that of a final text frame; a wrong guess only delays the held output until the
// next message or poll pass.
static bool ws_frame_follows(const ns_connection *c, const char *end) {
    size_t left = input_after(c, end);
    if (left < 2) return false;
    unsigned char head[NS_HTTP_WS_MAX_HEADER];
    // The header is copied so that its first byte can be replaced without changing the input.
    memcpy(head, end, left < sizeof head ? left : sizeof head);
    if (head[0] == 0) head[0] = 0x80 | NS_HTTP_WS_OPCODE_TEXT;
    ns_http_ws_frame f;
    if (ns_http_ws_peek_frame(head, left, UINT64_MAX, &f) != NS_HTTP_WS_PEEK_OK || !f.fin ||
        (f.opcode != NS_HTTP_WS_OPCODE_TEXT && f.opcode != NS_HTTP_WS_OPCODE_DATA) || f.payload_len == 0)
        return false;
    // The frame is whole and not empty, so this byte is there. The first payload byte of a masked
    // frame is combined with the first key byte: 0x69 with a key byte of 0x12 gives 0x7B, an
    // opening brace.
    unsigned char first = (unsigned char)end[f.header_len];
    if (f.masked) first ^= f.key[0];
    return first == '{' || first == '[';
}

static int process_batch(ns_rpc *rpc, char *data, uint32_t len, bool (*follows)(const ns_connection *, const char *)) {
    // The length is passed on as a signed 32-bit number, and the byte behind the text is addressed
    // too, hence the limit one below the maximum.
    if (!rpc || len > (uint32_t)INT32_MAX - 1) return -1;
    batch_depth++;
    int r = ns_rpc_process(rpc, data, (int32_t)len);
    batch_depth--;
    if (batch_depth == 0) {
        ns_connection *c = ns_rpc_get_nc(rpc);
        // Only the outermost frame decides. Held output is written when nothing usable follows,
        // and also after an error or a lost connection, since then no later frame can be counted
        // on to do it.
        if (r < 0 || !c || !follows(c, data + len)) release_all();
    }
    return r < 0 ? -1 : (int)len;
}

// A WebSocket message, text or binary, carries JSON-RPC. One that is no JSON (an empty one too)
// gets its close frame, then the connection fails as for any fault of its input: a binary one is
// data of a type not taken (1003), a text one a message refused (1008: the WebSocket layer has
// checked its UTF-8 already, so no 1007).
static int ws_on_message(ns_http_connection *c, char *data, uint32_t len) {
    ns_rpc *rpc = peer_of_ws(c);
    int r = process_batch(rpc, data, len, ws_frame_follows);
    if (r >= 0 || !rpc) return r;
    bool text = c->ws && c->ws->msg_opcode == NS_HTTP_WS_OPCODE_TEXT;
    TRACE(rpc, "refused: %s that is no JSON (%uB)", text ? "text" : "binary", len);
    ns_http_ws_fail(c, text ? NS_HTTP_WS_CLOSE_POLICY : NS_HTTP_WS_CLOSE_TYPE, NS_ERROR_PARSER);
    // The failure has been raised already, so the message is reported as taken and not as a second
    // fault.
    return ns_clamp_result(len);
}

static int bnry_on_data(ns_bnry_connection *b, char *data, uint32_t len) {
    return process_batch(peer_of_bnry(b), data, len, bnry_frame_follows);
}

static void ws_attach(ns_http_connection *c, const ns_rpc_payload *p) {
    if (!c->ns || !ns_has(c->flags, NS_HTTP_FLAG_ATTACHABLE)) return;  // a tunnel carries no RPC
    ns_rpc *rpc = peer_new(c, c->ns, NS_RPC_FLAG_WS, p);
    if (!rpc) {
        // user still points at the payload, which for a dial lies on the stack of the connect call
        // and must not be found there later.
        c->user = nullptr;
        ns_error(c->ns, ENOMEM);
        return;
    }
    // Set before the event, so that whatever the callback does with the connection already finds
    // its peer.
    c->user = rpc;
    c->owner = OWNER_WS;
    peer_event(rpc, NS_RPC_EV_CREATE, nullptr);
}

static int ws_callback(ns_http_connection *c, int ev, void *arg, void *user) {
    ns_rpc *rpc = peer_of_ws(c);
    // Until a peer is attached, the events belong to plain HTTP or to an upgrade in progress, and
    // user is the listener's or dial's payload. An accepted connection's events go to the chained
    // HTTP handler; without one, requests are answered with 400. The peer is made when the upgrade
    // succeeds.
    if (!rpc) {
        ns_rpc_payload *p = (ns_rpc_payload *)user;
        if (p && c->ns && ns_has(c->ns->kind, NS_KIND_ACCEPTED)) {
            if (p->http_cb) p->http_cb(c, ev, arg, p->http_user);
            else if (ev == NS_HTTP_EV_REQUEST && arg) ns_http_respond_error((http_request *)arg, 400, nullptr);
        }
        if (ev == NS_HTTP_EV_WS_CREATED && p && c->owner != OWNER_WS) ws_attach(c, p);
        if (ev == NS_HTTP_EV_DELETED || ev == NS_HTTP_EV_WS_DELETED) c->user = nullptr;
        return 0;
    }
    switch (ev) {
    case NS_HTTP_EV_WS_CONNECTED: peer_connected(rpc); break;
    case NS_HTTP_EV_WS_DISCONNECTED:
    case NS_HTTP_EV_DISCONNECTED: peer_disconnected(rpc, arg ? *(int *)arg : 0); break;
    case NS_HTTP_EV_WS_ERROR:
    case NS_HTTP_EV_ERROR: peer_error(rpc, arg ? *(int *)arg : 0); break;
    case NS_HTTP_EV_WS_POLL:
    case NS_HTTP_EV_POLL: peer_tick(rpc); break;
    case NS_HTTP_EV_WS_MESSAGE:
        if (arg) {
            ws_state *ws = (ws_state *)arg;
            if (ws->data && ns_rpc_process(rpc, ws->data, (int32_t)ws->len) < 0 && c->ns)
                ns_error(c->ns, NS_ERROR_PARSER);
        }
        break;
    case NS_HTTP_EV_DELETED:
    case NS_HTTP_EV_WS_DELETED: peer_delete(rpc); break;
    default: break;
    }
    return 0;
}

static int bnry_callback(ns_bnry_connection *b, int ev, void *arg, void *user) {
    ns_rpc *rpc = peer_of_bnry(b);
    if (ev == NS_BNRY_EV_CREATED) {
        // The peer is made once per connection, and a repeated event must not replace it.
        if (rpc) return 0;
        ns_rpc_payload *p = (ns_rpc_payload *)user;
        rpc = peer_new(b, b->ns, NS_RPC_FLAG_BNRY, p);
        if (!rpc) {
            b->user = nullptr;
            ns_error(b->ns, ENOMEM);
            return 0;
        }
        b->user = rpc;
        b->owner = OWNER_BNRY;
        peer_event(rpc, NS_RPC_EV_CREATE, nullptr);
        return 0;
    }
    if (!rpc) return 0;
    switch (ev) {
    case NS_BNRY_EV_CONNECTED: peer_connected(rpc); break;
    case NS_BNRY_EV_DISCONNECTED: peer_disconnected(rpc, arg ? *(int *)arg : 0); break;
    case NS_BNRY_EV_ERROR: peer_error(rpc, arg ? *(int *)arg : 0); break;
    case NS_BNRY_EV_POLL: peer_tick(rpc); break;
    case NS_BNRY_EV_DATA:
        if (arg) {
            ns_bnry_data *d = (ns_bnry_data *)arg;
            if (ns_rpc_process(rpc, d->data, (int32_t)d->len) < 0) ns_error(b->ns, NS_ERROR_PARSER);
        }
        break;
    case NS_BNRY_EV_DELETED: peer_delete(rpc); break;
    default: break;
    }
    return 0;
}

// ---- listeners and dials -------------------------------------------------------------------

static ns_rpc_payload *new_payload(ns_rpc_callback cb, void *cb_arg) {
    ns_rpc_payload *p = (ns_rpc_payload *)calloc(1, sizeof(ns_rpc_payload));
    if (!p) return nullptr;
    p->cb = cb;
    p->cb_arg = cb_arg;
    // A listener passes the same payload to each connection it accepts, so it has to last as long
    // as the listener may.
    payloads.push_back(p);
    return p;
}

ns_connection *ns_rpc_bnry_unix_listen(const char *path, ns_rpc_callback cb, void *cb_arg) {
    ns_rpc_init();
    TRACE(nullptr, "listen BNRY UNIX %s", text_or(path, ""));
    ns_rpc_payload *p = new_payload(cb, cb_arg);
    if (!p) return nullptr;
    return ns_bnry_unix_listen(path, bnry_callback, p);
}

ns_connection *ns_rpc_bnry_tcp_listen(uint16_t port, uint8_t ssl, ns_rpc_callback cb, void *cb_arg) {
    ns_rpc_init();
    TRACE(nullptr, "listen BNRY TCP port %u, ssl: %s", (unsigned)port, ssl ? "enabled" : "disabled");
    ns_rpc_payload *p = new_payload(cb, cb_arg);
    if (!p) return nullptr;
    return ns_bnry_tcp_listen(port, ssl, bnry_callback, p);
}

// An open TCP listener of the HTTP layer on port, or NULL.
static ns_connection *http_listener_on(uint16_t port) {
    for (ns_connection *c = ns_connections; c; c = c->next) {
        if (!ns_has(c->state, NS_STATE_LISTENER) || !ns_has(c->kind, NS_KIND_TCP) ||
            ns_has(c->status, NS_STATUS_CLOSED))
            continue;
        const ns_tcp_address *a = (const ns_tcp_address *)c->address;
        // Besides the port, user must be set, because ns_rpc_ws_listen takes the listener's
        // callback pair from it.
        if (!a || a->local_port != port || !c->user) continue;
        if (!ns_http_is_listener(c)) continue;
        return c;
    }
    return nullptr;
}

ns_connection *ns_rpc_ws_listen(uint16_t port, uint8_t ssl, ns_rpc_callback cb, void *cb_arg) {
    ns_rpc_init();
    TRACE(nullptr, "listen WS port %u, ssl: %s", (unsigned)port, ssl ? "enabled" : "disabled");
    ns_rpc_payload *p = new_payload(cb, cb_arg);
    if (!p) return nullptr;
    ns_connection *l = http_listener_on(port);
    if (l) {
        // Slot in front: the listener's pair now leads here, and its old pair is chained behind.
        cb_payload *pair = (cb_payload *)l->user;
        // The old pair is saved before it is overwritten, and ws_callback hands it the plain HTTP
        // events. So one port serves both, under the settings the listener was opened with.
        p->http_cb = (ns_http_callback)pair->cb;
        p->http_user = pair->user;
        pair->cb = (ns_any_callback)ws_callback;
        pair->user = p;
        return l;
    }
    return ns_http_listen(port, ssl, ws_callback, p);
}

ns_rpc *ns_rpc_ws_connect(const char *url, uint8_t verify, uint32_t timeout, ns_rpc_callback cb, void *cb_arg) {
    ns_rpc_init();
    // The creation event comes during the connect call, and peer_new copies the callback and its
    // argument out, so a pair on the stack is enough for a dial.
    ns_rpc_payload p = {cb, cb_arg, nullptr, nullptr};
    ns_http_connection *c = ns_http_ws_connect(url, verify, timeout, ws_callback, &p);
    if (!c) return nullptr;
    ns_rpc *rpc = peer_of_ws(c);
    if (!rpc && c->user == &p) c->user = nullptr;  // the pair lived only during the call
    return rpc;
}

ns_rpc *ns_rpc_bnry_unix_connect(const char *path, uint32_t timeout, ns_rpc_callback cb, void *cb_arg) {
    ns_rpc_init();
    ns_rpc_payload p = {cb, cb_arg, nullptr, nullptr};
    ns_bnry_connection *b = ns_bnry_unix_connect(path, timeout, 1, bnry_callback, &p);
    if (!b) return nullptr;
    ns_rpc *rpc = peer_of_bnry(b);
    if (!rpc && b->user == &p) b->user = nullptr;
    return rpc;
}

ns_rpc *ns_rpc_bnry_tcp_connect(const char *host, uint16_t port, uint8_t ssl, uint8_t verify, uint32_t timeout,
                                ns_rpc_callback cb, void *cb_arg) {
    ns_rpc_init();
    ns_rpc_payload p = {cb, cb_arg, nullptr, nullptr};
    ns_bnry_connection *b = ns_bnry_tcp_connect(host, port, ssl, verify, timeout, 1, bnry_callback, &p);
    if (!b) return nullptr;
    ns_rpc *rpc = peer_of_bnry(b);
    if (!rpc && b->user == &p) b->user = nullptr;
    return rpc;
}

// ---- peer calls ----------------------------------------------------------------------------

void ns_rpc_close(ns_rpc *rpc) {
    if (!rpc) return;
    TRACE(rpc, "close");
    // Only marks the peer; poll_peer closes the connection at the next pass. That makes the call
    // usable from the peer's own callbacks, with rpc still valid when they return.
    rpc->flags |= NS_RPC_FLAG_CLOSE;
}

void ns_rpc_close_softly(ns_rpc *rpc) {
    if (!rpc) return;
    TRACE(rpc, "close softly");
    ns_close_softly(ns_rpc_get_nc(rpc));
}

void ns_rpc_disconnect(ns_rpc *rpc) {
    if (!rpc) return;
    TRACE(rpc, "disconnect");
    ns_disconnect(ns_rpc_get_nc(rpc));
}

// What reading the peer's connection brings decides whether the output limit pauses it: requests
// to answer, or answers to our own.
void ns_rpc_swap_server_to_client(ns_rpc *rpc) {
    if (!rpc) return;
    // Pending calls belong to the old role, so they are ended first, and their callbacks still see
    // the old flags.
    ns_rpc_clear_queue(rpc, 1);
    rpc->flags = (uint8_t)((rpc->flags & ~NS_RPC_FLAG_SERVER) | NS_RPC_FLAG_CLIENT);
    ns_connection *c = ns_rpc_get_nc(rpc);
    if (c) c->paced = 1;
}

void ns_rpc_swap_client_to_server(ns_rpc *rpc, uint32_t timeout) {
    if (!rpc) return;
    ns_rpc_clear_queue(rpc, 1);
    rpc->flags = (uint8_t)((rpc->flags & ~NS_RPC_FLAG_CLIENT) | NS_RPC_FLAG_SERVER);
    ns_connection *c = ns_rpc_get_nc(rpc);
    if (c) c->paced = 0;
    // A time-out that is already set is kept. With 0, poll_peer would fail each of our requests at
    // its first pass.
    if (c && c->timeout == 0) c->timeout = timeout;
}

// ---- the poll handler ----------------------------------------------------------------------

static void poll_peer(ns_rpc *rpc, uint64_t now) {
    ns_connection *c = ns_rpc_get_nc(rpc);
    // The connection's time-out also bounds our requests on it: with 5000, a request queued at
    // 10000 still waits at 14999 and fails at 15000. Incoming requests have no time limit here.
    uint64_t limit = c ? c->timeout : 0;
    std::vector<std::pair<ns_rpc_req *, int>> due;
    for (ns_rpc_req *r = rpc->queue; r; r = r->next) {
        if (!ns_has(r->flags, NS_RPC_REQ_OUTGOING)) continue;
        if (!ns_has(r->flags, NS_RPC_REQ_SENT)) due.emplace_back(r, NS_RPC_ERROR_DISCONNECTED);
        else if (now - r->queued_at >= limit) due.emplace_back(r, NS_RPC_ERROR_TIMEOUT);
    }
    // All due requests leave the queue before the first callback runs, so a callback that clears
    // the queue or sends anew cannot disturb the list.
    for (auto &d : due) queue_del(d.first);
    for (auto &d : due) fail(d.first, d.second);
    if (ns_has(rpc->flags, NS_RPC_FLAG_CLOSE)) {
        // Cleared before the close, so that one request to close leads to one call.
        rpc->flags &= (uint8_t)~NS_RPC_FLAG_CLOSE;
        if (c) ns_close(c);
    }
    if (ns_rpc_subs_on_peer_poll) ns_rpc_subs_on_peer_poll(rpc);
}

static void poll_handler(void) {
    if (!inited) return;
    release_all();  // a batch whose last frame never came
    if (ns_rpc_subs_on_poll) ns_rpc_subs_on_poll();
    uint64_t now = ns_clock();
    // New peers are added at the head, so a walk from the head does not meet them.
    for (ns_rpc *rpc = peers; rpc; rpc = rpc->next) poll_peer(rpc, now);
}

// ---- start and end -------------------------------------------------------------------------

static void tables_free(void);

void ns_rpc_init(void) {
    if (inited) return;
    // Set first, so that a nested call returns at once. The method and event tables are left
    // alone, since they may have been filled before the start.
    inited = true;
    ns_rpc_init_errors();
    json_init_ctx(&parse_ctx);
    json_init_buffer(&ser_buf, nullptr);
    writer_depth = 0;
    ns_bnry_init();
    ns_http_init();
    ns_listen_poll(poll_handler);
}

static bool queues_empty(void) {
    for (ns_rpc *p = peers; p; p = p->next)
        if (p->queue) return false;
    return true;
}

void ns_rpc_free(void) {
    if (!inited) {
        tables_free();  // methods and events registered before a start that did not come
        return;
    }
    freeing = true;  // no new requests from here on
    release_all();
    // Callbacks may leave new entries behind, so the queues are cleared repeatedly, but at most 8
    // times so that they cannot hold up the end for good.
    for (int round = 0; round < 8 && !queues_empty(); round++) {
        // Links go first: failing a relayed call answers the client that waits for it, which works
        // only while that client's request is still queued. The clients' queues follow.
        for (ns_rpc *p = peers; p; p = p->next)
            if (ns_has(p->flags, NS_RPC_FLAG_SERVER)) ns_rpc_clear_queue(p, 1);
        for (ns_rpc *p = peers; p; p = p->next)
            if (!ns_has(p->flags, NS_RPC_FLAG_SERVER)) ns_rpc_clear_queue(p, 1);
    }
    if (ns_rpc_subs_on_free) ns_rpc_subs_on_free();
    // Freeing the transports deletes their connections, and those deletions run peer_delete. So
    // the peer list, the payloads and the scratch buffers have to be there until both calls are
    // done.
    ns_bnry_free();
    ns_http_free();
    while (peers) {  // only a peer whose connection could not be freed is left
        ns_rpc *p = peers;
        while (p->queue) {
            ns_rpc_req *r = p->queue;
            queue_del(r);
            req_free(r);
        }
        peer_free(p);
    }
    for (ns_rpc_payload *p : payloads) free(p);
    payloads.clear();
    payloads.shrink_to_fit();
    live.clear();
    ids.clear();
    scratch_free();
    tables_free();
    next_log_set = next_log_subscription_set = false;
    next_log_request = next_log_response = next_log_subscription = nullptr;
    parse_depth = 0;
    freeing = false;
    inited = false;
}

// ---- method and event tables ---------------------------------------------------------------

static char *upper_copy(const char *s, size_t max) {
    size_t n = strlen(s);
    if (n > max) n = max;
    char *p = (char *)malloc(n + 1);
    if (!p) abort();
    // The cast matters: toupper is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    for (size_t i = 0; i < n; i++) p[i] = (char)toupper((unsigned char)s[i]);
    p[n] = 0;
    return p;
}

// Splits a comma-separated field list into owned texts (blanks around the names dropped).
static void split_list(const char *list, char ***out, int32_t *count) {
    *out = nullptr;
    *count = 0;
    if (!list) return;
    std::vector<std::string> parts;
    const char *p = list;
    while (true) {
        const char *e = strchr(p, ',');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        size_t b = 0;
        while (b < n && isspace((unsigned char)p[b])) b++;
        while (n > b && isspace((unsigned char)p[n - 1])) n--;
        // Empty parts are left out, so " a, ,b " gives "a" and "b". A null or blank list gives a
        // null array with the count 0, which free_list accepts.
        if (n > b) parts.emplace_back(p + b, n - b);
        if (!e) break;
        p = e + 1;
    }
    if (parts.empty()) return;
    char **arr = (char **)calloc(parts.size(), sizeof(char *));
    if (!arr) abort();
    for (size_t i = 0; i < parts.size(); i++) arr[i] = dup_n(parts[i].data(), parts[i].size());
    *out = arr;
    *count = (int32_t)parts.size();
}

static void free_list(char **arr, int32_t count) {
    for (int32_t i = 0; i < count; i++) free(arr[i]);
    free(arr);
}

static void tables_free(void) {
    for (ns_rpc_method &m : methods) {
        free(m.NAME);
        free_list(m.params, m.params_count);
        free_list(m.results, m.results_count);
    }
    methods.clear();
    methods.shrink_to_fit();
    for (ns_rpc_event &e : events) {
        free(e.NAME);
        free_list(e.data, e.data_count);
    }
    events.clear();
    events.shrink_to_fit();
    events_list.clear();
    events_list.shrink_to_fit();
}

static int api_handler(ns_rpc_req *req);
static int subscribe_handler(ns_rpc_req *req);
static int unsubscribe_handler(ns_rpc_req *req);

static void add_method(const char *name, ns_rpc_handler handler, ns_rpc_response_hook hook, const char *params,
                       const char *results) {
    ns_rpc_method m;
    memset(&m, 0, sizeof m);
    // The name is kept as a pointer and must outlive the table, as a literal does; NAME is an
    // owned capital copy for the log lines.
    m.name = name;
    m.NAME = upper_copy(name, SIZE_MAX);
    m.handler = handler;
    m.response_hook = hook;
    split_list(params, &m.params, &m.params_count);
    split_list(results, &m.results, &m.results_count);
    methods.push_back(m);
}

void ns_rpc_api_request(const char *name, ns_rpc_handler handler, ns_rpc_response_hook response_hook,
                        const char *params, const char *results) {
    if (!name) return;
    // The first registration brings the built-in "api" method along. Standing first, it also wins
    // the lookup over a later method of the same name.
    if (methods.empty()) add_method("api", api_handler, nullptr, nullptr, "result");
    add_method(name, handler, response_hook, params, results);
}

void ns_rpc_api_subscription(const char *name, ns_rpc_subs_hook on_subscribe, ns_rpc_subs_hook on_unsubscribe,
                             const char *data) {
    if (!name) return;
    // The first event adds the two methods that serve all events, so a program without events does
    // not offer them.
    if (events.empty()) {
        ns_rpc_api_request("subscribe", subscribe_handler, nullptr, "event,id,options", "$events");
        ns_rpc_api_request("unsubscribe", unsubscribe_handler, nullptr, "event,id,options", "$events");
    }
    ns_rpc_event e;
    memset(&e, 0, sizeof e);
    e.name = name;
    e.NAME = upper_copy(name, SIZE_MAX);
    e.on_subscribe = on_subscribe;
    e.on_unsubscribe = on_unsubscribe;
    split_list(data, &e.data, &e.data_count);
    events.push_back(e);
    if (!events_list.empty()) events_list += ",";
    events_list += name;
}

const ns_rpc_method *ns_rpc_get_method(const char *name) {
    if (!name) return nullptr;
    // The first match counts, so a second registration of a name is not reached. The pointer leads
    // into the vector and holds until the next registration, which may move the entries.
    for (const ns_rpc_method &m : methods)
        if (strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

const ns_rpc_event *ns_rpc_get_event(const char *name) {
    if (!name) return nullptr;
    for (const ns_rpc_event &e : events)
        if (strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

const ns_rpc_method *ns_rpc_methods(int32_t *count) {
    if (count) *count = (int32_t)methods.size();
    return methods.empty() ? nullptr : methods.data();
}

const ns_rpc_event *ns_rpc_events(int32_t *count) {
    if (count) *count = (int32_t)events.size();
    return events.empty() ? nullptr : events.data();
}

const char *ns_rpc_events_list(void) { return events_list.c_str(); }

// ---- built-in methods ----------------------------------------------------------------------

static int api_handler(ns_rpc_req *req) {
    // Answers with the registered methods and their parameter names, and with the events if there
    // are any, for example
    // {"request_methods":{"api":[],"add":["a","b"]},"subscription_events":["tick"]}.
    jstr *js = writer_get();
    jstr_opn_obj(js);
    jstr_akey(js, "request_methods", 15);
    jstr_opn_obj(js);
    for (const ns_rpc_method &m : methods) {
        jstr_ukey(js, m.name, -1);
        jstr_opn_arr(js);
        for (int32_t i = 0; i < m.params_count; i++) jstr_ustr(js, m.params[i], -1);
        jstr_cls_arr(js);
    }
    jstr_cls_obj(js);
    if (!events.empty()) {
        jstr_akey(js, "subscription_events", 19);
        jstr_opn_arr(js);
        for (const ns_rpc_event &e : events) jstr_ustr(js, e.name, -1);
        jstr_cls_arr(js);
    }
    jstr_cls_obj(js);
    // The answer is built in a second writer, so the text in js stays intact while it is copied
    // in.
    ns_rpc_response_raw_result(req, js->buf, (int64_t)js->len);
    writer_put();
    return 0;
}

static int subscribe_handler(ns_rpc_req *req) {
    if (ns_rpc_subs_on_subscribe) ns_rpc_subs_on_subscribe(req, events_list.c_str());
    else ns_rpc_response_err(req, NS_RPC_ERROR_SUBCRIPTION_EVENT);
    return 0;
}

static int unsubscribe_handler(ns_rpc_req *req) {
    if (ns_rpc_subs_on_unsubscribe) ns_rpc_subs_on_unsubscribe(req, events_list.c_str());
    else ns_rpc_response_err(req, NS_RPC_ERROR_SUBCRIPTION_EVENT);
    return 0;
}

// ---- API log -------------------------------------------------------------------------------

static const char *last_segment(const char *path) {
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// The errs text of an error object's "code" and "message".
static const char *error_text(const json_token *error) {
    return errs((int)json_int(error, "code"), json_str(error, "message"));
}

// An object or array is written in its compact serialisation: the reader cut its text in place.
static void append_value_text(std::string *line, const json_token *tok) {
    if (tok->type == JSON_OBJECT || tok->type == JSON_ARRAY) {
        int32_t n = 0;
        const char *s = json_stringify_buf(&ser_buf, tok, &n);
        // Copied out at once, since the next serialisation overwrites the shared buffer.
        if (s) line->append(s, (size_t)n);
        return;
    }
    const char *s = json_toktostr(tok);
    if (s) line->append(s, (size_t)json_tol(tok));
    else line->append("null");
}

// One field of the log format over a section ("params", "result" or "data").
static void append_field(std::string *line, const char *field, const json_token *section, const char *section_name) {
    // The prefix chooses the form: $ writes the value in full, # only its size, such as 120B.
    // Without one, an array shows its element count as [3], an object its size as {58B}, and a
    // simple value itself.
    char prefix = (field[0] == '$' || field[0] == '#') ? field[0] : 0;
    const char *name = prefix ? field + 1 : field;
    if (!*name) return;
    const json_token *tok = section ? json_tok(section, name) : nullptr;
    // A field named like its section stands for the whole section, unless the section has a member
    // of that name. So "result" can log a result that is a plain number.
    if (!tok && section && strcmp(name, section_name) == 0) tok = section;
    if (!tok) return;
    *line += ", ";
    *line += name;
    *line += ": ";
    char num[32];
    if (prefix == '$') {
        append_value_text(line, tok);
    } else if (prefix == '#') {
        snprintf(num, sizeof num, "%dB", (int)(tok->end - tok->start));
        *line += num;
    } else if (tok->type == JSON_ARRAY) {
        snprintf(num, sizeof num, "[%d]", (int)tok->size);
        *line += num;
    } else if (tok->type == JSON_OBJECT) {
        // An object in a field whose last path segment is "error" is shown as its error text,
        // which says more than a size.
        if (strcmp(last_segment(name), "error") == 0) {
            *line += error_text(tok);
        } else {
            snprintf(num, sizeof num, "{%dB}", (int)(tok->end - tok->start));
            *line += num;
        }
    } else {
        append_value_text(line, tok);
    }
}

static void append_fields(std::string *line, char *const *fields, int32_t count, const json_token *section,
                          const char *section_name) {
    for (int32_t i = 0; i < count; i++) append_field(line, fields[i], section, section_name);
}

static void append_list(std::string *line, const char *list, const json_token *section, const char *section_name) {
    char **fields;
    int32_t count;
    split_list(list, &fields, &count);
    append_fields(line, fields, count, section, section_name);
    free_list(fields, count);
}

// The line is passed as an argument and not as the format, because values from the peer may
// contain percent signs.
static void api_line(ns_rpc *rpc, const std::string &line) { ns_rpc_log_api(rpc, "%s", line.c_str()); }

void ns_rpc_process_api_request(ns_rpc_req *req) {
    if (!alive(req)) return;
    const ns_rpc_method *m = ns_rpc_get_method(req->method);
    // An unknown method is answered at once, with its name as the error's data.
    if (!m) {
        ns_rpc_response_error(req, NS_RPC_ERROR_METHOD, nullptr, req->method, 0);
        return;
    }
    if (ns_rpc_on_log_api) {
        // For a method "add" with the field list "a,b" the line reads RQST | -> ADD:12, a: 1, b:
        // 2. The arrow -> marks what came in and <- what goes out.
        std::string line = "RQST | -> ";
        line += m->NAME;
        line += ":";
        line += req->id;
        append_fields(&line, m->params, m->params_count, req->params, "params");
        api_line(req->rpc, line);
    }
    uint64_t uid = req->uid;
    ns_rpc_handler handler = m->handler;  // the table may grow from the hook
    if (ns_rpc_on_api_request) ns_rpc_on_api_request(req);
    // The hook may have answered the request, so the handler runs only if this very request is
    // still pending. A method without a handler leaves it waiting for whoever answers it later.
    if (handler && alive_uid(req, uid)) handler(req);
}

void ns_rpc_process_api_response(ns_rpc_resp *resp) {
    if (!resp || !resp->method) return;
    const ns_rpc_method *m = ns_rpc_get_method(resp->method);
    if (!m) return;
    ns_rpc_response_hook hook = m->response_hook;
    // Without a log, a hook or a response hook nobody looks at the content, and the parsing below
    // is saved.
    if (!ns_rpc_on_log_api && !ns_rpc_on_api_response && !hook) return;
    json_token *doc = nullptr;
    if (!resp->json && resp->text) {
        doc = json_safe(resp->text, resp->len);
        if (doc) {
            resp->json = doc;
            resp->error = json_param_tok(doc, "error");
            if (json_is_null(resp->error)) resp->error = nullptr;
            resp->result = resp->error ? nullptr : json_param_tok(doc, "result");
            resp->flags |= NS_RPC_RESP_PARSED | NS_RPC_RESP_MADE;
        }
    }
    if (ns_rpc_on_log_api) {
        std::string line = "RESP | <- ";
        line += m->NAME;
        line += ":";
        line += resp->req && resp->req->id ? resp->req->id : "";
        if (resp->error) {
            line += ", ERROR: ";
            line += error_text(resp->error);
        } else {
            append_fields(&line, m->results, m->results_count, resp->result, "result");
        }
        api_line(resp->rpc, line);
    }
    if (ns_rpc_on_api_response) ns_rpc_on_api_response(resp);
    if (hook) hook(resp);
    // The document was made just for the hooks. The pointers and flags are reset with it, so that
    // no later reader of resp meets freed tokens.
    if (doc) {
        json_free(doc);
        resp->json = resp->error = resp->result = nullptr;
        resp->flags &= (uint8_t) ~(NS_RPC_RESP_PARSED | NS_RPC_RESP_MADE);
    }
}

void ns_rpc_api_log_next_request(const char *request_list, const char *answer_list) {
    // The pointers are stored and not copied, and the answer list is read when the answer arrives.
    // Both texts must therefore live as long as the request, as literals do.
    next_log_request = request_list;
    next_log_response = answer_list;
    next_log_set = true;
}

void ns_rpc_api_log_next_subscription(const char *request_list, const char *answer_list, const char *message_list) {
    ns_rpc_api_log_next_request(request_list, answer_list);
    next_log_subscription = message_list ? message_list : "";
    next_log_subscription_set = true;
}

const char *ns_rpc_api_log_take_subscription_list(void) {
    // Reading the list also resets it, so it serves a single subscription. A null result means
    // that none was announced, an empty text that a line without fields is wanted.
    const char *list = next_log_subscription_set ? next_log_subscription : nullptr;
    next_log_subscription = nullptr;
    next_log_subscription_set = false;
    return list;
}

static void append_upper(std::string *line, const char *s) {
    size_t n = s ? strlen(s) : 0;
    // Names in these lines do not come from the table and may be of any length, so they are cut
    // after 127 characters.
    if (n > 127) n = 127;
    for (size_t i = 0; i < n; i++) *line += (char)toupper((unsigned char)s[i]);
}

void ns_rpc_api_log_outgoing_request(ns_rpc_req *req, const char *list) {
    if (!ns_rpc_on_log_api || !req || !list) return;
    // The request is parsed only when a line will really be written; without the log its text is
    // sent unread.
    ns_rpc_parse_outgoing_request(req);
    std::string line = "RQST | <- ";
    append_upper(&line, req->method);
    line += ":";
    line += text_or(req->id, "");
    append_list(&line, list, req->params, "params");
    api_line(req->rpc, line);
}

void ns_rpc_api_log_incoming_response(ns_rpc_resp *resp, const char *list) {
    if (!ns_rpc_on_log_api || !resp || !list) return;
    std::string line = "RESP | -> ";
    append_upper(&line, resp->method);
    line += ":";
    line += resp->req ? text_or(resp->req->id, "") : "";
    if (resp->error) {
        line += ", ERROR: ";
        line += error_text(resp->error);
    } else {
        append_list(&line, list, resp->result, "result");
    }
    api_line(resp->rpc, line);
}

// The tail of a subscription line: id, close with its error message, or the data fields.
static void append_subscription(std::string *line, const json_token *params, char *const *fields, int32_t count,
                                const char *list) {
    const char *id = json_str(params, "id");
    if (id) {
        *line += ", id: ";
        *line += id;
    }
    // A closing message is logged with its reason instead of its data, and any data in it is left
    // out.
    if (json_is_true(json_tok(params, "close"))) {
        *line += ", CLOSE";
        const char *message = json_path_str(params, "error/message");
        if (message) {
            *line += ": ";
            *line += message;
        }
        return;
    }
    const json_token *data = json_tok(params, "data");
    // A caller's list takes the place of the fields registered for the event: incoming lines use
    // such a list, outgoing ones the table.
    if (list) append_list(line, list, data, "data");
    else append_fields(line, fields, count, data, "data");
}

void ns_rpc_api_log_incoming_subscription(ns_rpc_notif *notif, const char *event, const char *list) {
    if (!ns_rpc_on_log_api || !notif || !list) return;
    std::string line = "SUBS | -> ";
    append_upper(&line, event);
    append_subscription(&line, notif->params, nullptr, 0, list);
    api_line(notif->rpc, line);
}

static void log_outgoing_subscription(ns_rpc *rpc, const char *text, size_t len) {
    json_token *doc = json_safe(text, len > (size_t)INT32_MAX ? INT32_MAX : (int32_t)len);
    if (!doc) return;
    const json_token *params = json_param_tok(doc, "params");
    // The fields to show come from the event table, so a message without a known event name gives
    // no line.
    const ns_rpc_event *e = ns_rpc_get_event(json_str(params, "event"));
    if (e) {
        std::string line = "SUBS | <- ";
        line += e->NAME;
        append_subscription(&line, params, e->data, e->data_count, nullptr);
        api_line(rpc, line);
    }
    json_free(doc);
}
