/*
 * Runs fake JSON-RPC servers for tests on one background thread, speaking WebSocket over TCP (with
 * TLS if given a context) or bc_ frames over a unix socket. The thread's loop() accepts
 * connections and gives each to step(), which reads, unframes and passes messages to
 * handle_text(). That records the message and queues an answer in the connection's out buffer,
 * which flush() writes as the socket takes it. The test's thread shares this state under the
 * recursive mutex mu. Endpoint methods take no lock themselves, so call them from a hook, a wait()
 * predicate or with().
 */
#include "fake_rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "json.h"
#include "rawsock.h"

namespace {

// Steady clock: a change of the wall clock moves no timeout, ping or pace.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The accept loop in loop() runs until accept4 fails. On a blocking listener it would hang there
// with mu held.
void nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A JSON string literal of text.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += (char)ch;
        } else if (ch < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", ch);
            out += b;
        } else {
            out += (char)ch;
        }
    }
    return out + "\"";
}

// A missing token and a failed conversion both give "", which handle_text() treats as no params or
// no options.
std::string compact(const json_token *t) {
    if (!t) return "";
    std::optional<std::string> s = json_stringify(t);
    return s ? *s : "";
}

// Only marks the connection closed and frees its sockets. The object stays in conns until loop()
// sweeps it or drop() clears the list, so callers up the stack can still test c->closed. A second
// call returns at once and dropped counts each connection once.
void close_conn(FakeEndpoint *ep, FakeConn *c) {
    if (c->closed && c->fd < 0) return;
    c->closed = true;
    if (c->ssl) {
        SSL_free(c->ssl);
        c->ssl = nullptr;
    }
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    ep->dropped++;
}

// Bytes the connection may read now: all there is, or what its endpoint's pace allows.
size_t read_room(const FakeEndpoint *ep, FakeConn *c) {
    if (!ep->read_rate) return SIZE_MAX;
    int64_t now = now_ms();
    // The allowance is capped at a tenth of a second's bytes, so an idle spell earns no long
    // burst. At read_rate 10000 the cap is 1000 bytes and 5 ms earn 50.
    size_t most = ep->read_rate / 10;
    if (!c->read_at) c->read_at = now;
    size_t more = (size_t)(now - c->read_at) * ep->read_rate / 1000;
    // read_at moves only when a whole byte was earned. At read_rate 100, 5 ms earn nothing;
    // resetting the time then would keep frequent calls from ever earning a byte.
    if (more) {
        c->allowance = std::min(most, c->allowance + more);
        c->read_at = now;
    }
    return c->allowance;
}

// Reads what the socket has, as far as the connection's pace allows; false once it ended.
bool read_some(const FakeEndpoint *ep, FakeConn *c) {
    char buf[65536];
    // Reads until the socket is empty or the allowance is spent. Bytes that came before the peer's
    // end stay in c->in even when this returns false.
    for (size_t room; (room = read_room(ep, c)) > 0;) {
        size_t want = std::min(room, sizeof buf);
        ssize_t n;
        if (c->ssl) {
            n = SSL_read(c->ssl, buf, (int)want);
            if (n <= 0) {
                int e = SSL_get_error(c->ssl, (int)n);
                return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
            }
        } else {
            n = recv(c->fd, buf, want, 0);
            if (n == 0) return false;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c->in.append(buf, (size_t)n);
        if (ep->read_rate) c->allowance -= (size_t)n;
    }
    return true;
}

// Writes what the socket takes; false once it failed.
bool flush(FakeConn *c) {
    // Output queued before the TLS handshake is done waits here, and that counts as success.
    while (!c->out.empty() && c->fd >= 0 && c->handshaken) {
        if (c->ssl) {
            int n = SSL_write(c->ssl, c->out.data(), (int)c->out.size());
            if (n > 0) {
                c->out.erase(0, (size_t)n);
                continue;
            }
            int e = SSL_get_error(c->ssl, n);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
        // MSG_NOSIGNAL turns a write to a vanished peer into an error; SIGPIPE would end the whole
        // test process.
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c->out.erase(0, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

}  // namespace

// ---- endpoint ------------------------------------------------------------------------------

int FakeEndpoint::count(const std::string &method) const {
    int n = 0;
    for (const FakeCall &c : requests)
        if (c.method == method) n++;
    return n;
}

// Searches from the newest call back; nullptr if the method was never called.
const FakeCall *FakeEndpoint::last(const std::string &method) const {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
        if (it->method == method) return &*it;
    return nullptr;
}

FakeConn *FakeEndpoint::conn(int serial) {
    for (auto &c : conns)
        if (c->serial == serial && !c->closed) return c.get();
    return nullptr;
}

// On a WebSocket endpoint only upgraded connections count, since a frame sent before the 101
// response would spoil the handshake.
FakeConn *FakeEndpoint::latest() {
    for (auto it = conns.rbegin(); it != conns.rend(); ++it)
        if (!(*it)->closed && (!ws || (*it)->upgraded)) return it->get();
    return nullptr;
}

// Takes a null or closed connection and drops the text, so results of latest() and conn() can be
// passed unchecked. A failed write closes the connection.
void FakeEndpoint::send(FakeConn *c, const std::string &text) {
    if (!c || c->closed) return;
    c->out += ws ? ws_frame(1, text, true, false) : bc_data_frame(text);
    if (!flush(c)) close_conn(this, c);
}

void FakeEndpoint::broadcast(const std::string &text) {
    for (auto &c : conns)
        if (!c->closed) send(c.get(), text);
}

// A null id matches every subscription to the event, with or without an id. data_json is pasted in
// as it is, so it must be valid JSON; empty leaves the member out. The result leaves out
// subscriptions whose connection is gone.
int FakeEndpoint::notify(const std::string &event, const std::string *id, const std::string &data_json) {
    int n = 0;
    for (const FakeSub &s : subs) {
        if (s.event != event) continue;
        if (id && (!s.has_id || s.id != *id)) continue;
        std::string m = "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":" + quoted(s.event);
        if (s.has_id) m += ",\"id\":" + quoted(s.id);
        if (!data_json.empty()) m += ",\"data\":" + data_json;
        m += "}}";
        FakeConn *c = conn(s.conn);
        if (!c) continue;
        send(c, m);
        n++;
    }
    return n;
}

// Matches as notify() does, but also removes each match, and counts it even if its connection is
// gone and nothing could be sent.
int FakeEndpoint::close_subs(const std::string &event, const std::string *id, int code, const std::string &message) {
    int n = 0;
    for (auto it = subs.begin(); it != subs.end();) {
        if (it->event != event || (id && (!it->has_id || it->id != *id))) {
            ++it;
            continue;
        }
        std::string m = "{\"jsonrpc\":\"2.0\",\"method\":\"subscription\",\"params\":{\"event\":" + quoted(it->event);
        if (it->has_id) m += ",\"id\":" + quoted(it->id);
        m += ",\"close\":true,\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + quoted(message) + "}}}";
        send(conn(it->conn), m);
        it = subs.erase(it);
        n++;
    }
    return n;
}

// Looks through messages from the oldest, so a reused id finds the earlier answer. Messages with a
// method are passed over.
std::string FakeEndpoint::answer_to(const std::string &id) const {
    for (const std::string &m : messages) {
        json_token *root = json_safe(m.c_str(), (int32_t)m.size());
        const char *got = root ? json_param_str(root, "id") : nullptr;
        bool match = got && id == got && !json_param_tok(root, "method");
        json_free(root);
        if (match) return m;
    }
    return "";
}

// ---- network -------------------------------------------------------------------------------

FakeNet::~FakeNet() {
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        stop_flag = true;
    }
    // Joined after mu is released: loop() needs the lock to see stop_flag, so joining while
    // holding it would deadlock.
    if (th.joinable()) th.join();
    for (auto &ep : eps) shut(ep.get());
}

bool FakeNet::open_listener(FakeEndpoint *ep) {
    int fd = ep->ws ? raw_tcp_listen(ep->port, 64) : raw_unix_listen(ep->path, 64);
    if (fd < 0) return false;
    nonblocking(fd);
    // Stores the port really bound, so reopen() after shut() listens where clients already look.
    if (ep->ws) ep->port = raw_local_port(fd);
    ep->listen_fd = fd;
    return true;
}

// The endpoint joins eps only once its listener is open; on failure it is destroyed and nullptr
// returned. Its address stays the same as eps grows.
FakeEndpoint *FakeNet::add_bnry(const std::string &name, const std::string &path) {
    std::lock_guard<std::recursive_mutex> g(mu);
    auto ep = std::make_unique<FakeEndpoint>();
    ep->name = name;
    ep->path = path;
    if (!open_listener(ep.get())) return nullptr;
    eps.push_back(std::move(ep));
    return eps.back().get();
}

FakeEndpoint *FakeNet::add_ws(const std::string &name, uint16_t port, SSL_CTX *tls) {
    std::lock_guard<std::recursive_mutex> g(mu);
    auto ep = std::make_unique<FakeEndpoint>();
    ep->name = name;
    ep->ws = true;
    ep->port = port;
    // The context is borrowed and used for every accept, so it must outlive the endpoint's use.
    ep->tls = tls;
    if (!open_listener(ep.get())) return nullptr;
    eps.push_back(std::move(ep));
    return eps.back().get();
}

FakeEndpoint *FakeNet::get(const std::string &name) {
    std::lock_guard<std::recursive_mutex> g(mu);
    for (auto &ep : eps)
        if (ep->name == name) return ep.get();
    return nullptr;
}

void FakeNet::run() {
    if (!th.joinable()) th = std::thread([this] { loop(); });
}

// Destroys the connection objects at once, so it must not be called from on_request or on_message,
// where step() and loop() still use them. The listener stays open for new clients.
void FakeNet::drop(FakeEndpoint *ep) {
    std::lock_guard<std::recursive_mutex> g(mu);
    for (auto &c : ep->conns) close_conn(ep, c.get());
    ep->conns.clear();
    ep->subs.clear();
}

void FakeNet::shut(FakeEndpoint *ep) {
    std::lock_guard<std::recursive_mutex> g(mu);
    if (ep->listen_fd >= 0) {
        close(ep->listen_fd);
        ep->listen_fd = -1;
        // Closing a unix socket leaves its file behind, so it is removed here.
        if (!ep->ws) unlink(ep->path.c_str());
    }
    drop(ep);
}

// Recorded requests and messages are kept from before shut(); connections and subscriptions start
// empty.
bool FakeNet::reopen(FakeEndpoint *ep) {
    std::lock_guard<std::recursive_mutex> g(mu);
    if (ep->listen_fd >= 0) return true;
    return open_listener(ep);
}

// pred runs with mu held, at least once even with a zero timeout. The sleep is outside the lock so
// that loop() can make progress.
bool FakeNet::wait(const std::function<bool()> &pred, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> g(mu);
            if (pred()) return true;
        }
        if (now_ms() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// id must be the one inside text and not used before, since answer_to() returns the oldest match.
// Without an open connection nothing is sent, and the call returns "" after the timeout.
std::string FakeNet::call(FakeEndpoint *ep, const std::string &id, const std::string &text, int timeout_ms) {
    with([&] { ep->send(ep->latest(), text); });
    std::string got;
    wait(
        [&] {
            got = ep->answer_to(id);
            return !got.empty();
        },
        timeout_ms);
    return got;
}

void FakeNet::handle_text(FakeEndpoint *ep, FakeConn *c, const std::string &text) {
    json_token *root = json_safe(text.c_str(), (int32_t)text.size());
    const char *method = root ? json_param_str(root, "method") : nullptr;
    const char *id = root ? json_param_str(root, "id") : nullptr;
    // Answers, notifications and unparsable text come here. on_message returning true keeps the
    // text out of messages, where call() looks.
    if (!method || !id) {
        if (!ep->on_message || !ep->on_message(*ep, *c, text)) ep->messages.push_back(text);
        json_free(root);
        return;
    }
    FakeCall call;
    call.conn = c->serial;
    call.id = id;
    call.method = method;
    const json_token *params = json_param_tok(root, "params");
    call.params = json_is_null(params) ? "" : compact(params);
    call.text = text;
    // Recorded before any hook or answer, so on_request can find it with last(), and calls left
    // silent are counted too.
    ep->requests.push_back(call);
    // member is a whole raw JSON member, such as "result":{} or "error":{}.
    auto answer = [&](const std::string &member) {
        ep->send(c, "{\"jsonrpc\":\"2.0\",\"id\":" + quoted(call.id) + "," + member + "}");
    };
    // First match wins: the hook, a canned answer, silence, subscription handling, then the echo.
    // A canned answer for "subscribe" therefore leaves subs untouched.
    bool done = ep->on_request && ep->on_request(*ep, *c, call);
    if (!done) {
        auto a = ep->answers.find(call.method);
        if (a != ep->answers.end()) {
            answer(a->second);
        } else if (ep->silent.count(call.method)) {
            // left unanswered
        } else if (call.method == "subscribe" || call.method == "unsubscribe") {
            FakeSub s;
            s.conn = c->serial;
            const char *event = json_param_str(params, "event");
            s.event = event ? event : "";
            const json_token *sid = json_param_tok(params, "id");
            s.has_id = sid && !json_is_null(sid);
            if (s.has_id) s.id = json_toktostr(sid) ? json_toktostr(sid) : "";
            s.options = compact(json_param_tok(params, "options"));
            std::vector<FakeSub> &subs = ep->subs;
            // Drops the entry with the same connection, event and id first, so subscribing twice
            // does not make notify() send twice.
            for (auto it = subs.begin(); it != subs.end();) {
                bool same = it->conn == s.conn && it->event == s.event && it->has_id == s.has_id && it->id == s.id;
                it = same ? subs.erase(it) : it + 1;
            }
            if (call.method == "subscribe") subs.push_back(s);
            // An unsubscribe with options keeps the entry, now holding those options; without
            // options it is gone.
            if (call.method == "unsubscribe" && !s.options.empty()) subs.push_back(s);
            answer("\"result\":{\"events\":[" + quoted(s.event) + "]}");
        } else {
            // For method "ping" without params on endpoint "a" the result is
            // {"fake":"a","called":"ping","params":null}.
            answer("\"result\":{\"fake\":" + quoted(ep->name) + ",\"called\":" + quoted(call.method) +
                   ",\"params\":" + (call.params.empty() ? std::string("null") : call.params) + "}");
        }
    }
    json_free(root);
}

void FakeNet::step(FakeEndpoint *ep, FakeConn *c) {
    // A stopped endpoint keeps its sockets open but neither reads, writes nor pings, like a hung
    // process.
    if (c->closed || ep->stopped) return;
    if (c->ssl && !c->handshaken) {
        int r = SSL_accept(c->ssl);
        if (r == 1) {
            c->handshaken = true;
        } else {
            int e = SSL_get_error(c->ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) close_conn(ep, c);
            return;
        }
    }
    // The end of input is acted on only at the bottom, so requests sent just before it are still
    // handled and answered.
    bool alive = ep->deaf || read_some(ep, c);
    // A deaf endpoint reads nothing but still sends its pings and queued output, so it seems alive
    // to the client.
    if (ep->deaf) {
        int64_t now = now_ms();
        if (!ep->ws && c->ping_interval && now - c->last_ping >= (int64_t)c->ping_interval) {
            c->last_ping = now;
            c->out += bc_ping_frame();
        }
    } else if (ep->ws) {
        if (!c->upgraded) {
            // The head may arrive in pieces. Only the bytes through the blank line are removed, as
            // frames can follow in the same read.
            size_t end = c->in.find("\r\n\r\n");
            if (end != std::string::npos) {
                WsHead h;
                ws_parse_head(c->in.substr(0, end + 4), &h);
                c->in.erase(0, end + 4);
                c->head = h;
                ep->handshakes.push_back(h);
                const std::string *key = h.get("Sec-WebSocket-Key");
                if (!key) {
                    c->out += "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    // close_conn() discards what is still in out, so the 400 is written first.
                    flush(c);
                    close_conn(ep, c);
                    return;
                }
                std::string accept = ws_accept_for(*key);
                // Hashing an altered key gives an accept value that a checking client must refuse.
                if (ep->wrong_accept) accept = ws_accept_for(*key + "x");
                c->out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " +
                    accept + "\r\n\r\n";
                c->upgraded = true;
            }
        }
        // closed is tested each round because a failed send in handle_text() can close the
        // connection. An incomplete frame waits in c->in for more bytes.
        while (c->upgraded && !c->closed) {
            WsFrame f;
            int r = ws_decode_frame(&c->in, &f);
            if (r == 0) break;
            if (r < 0) {
                close_conn(ep, c);
                return;
            }
            // Clients must mask their frames; violations are counted, apart for control frames
            // (opcode 8 and up), and the frame is still handled.
            if (!f.masked) (f.opcode >= 8 ? c->unmasked_control : c->unmasked)++;
            if (f.opcode == 9) {
                c->pings++;
                c->out += ws_frame(10, "", true, false);
            } else if (f.opcode == 8) {
                close_conn(ep, c);
                return;
            } else if (f.opcode == 1 || f.opcode == 2) {
                c->frames++;
                handle_text(ep, c, f.payload);
            }
        }
    } else {
        c->bnry.feed(c->in.data(), c->in.size());
        // The decoder has taken all the bytes and keeps any partial frame itself.
        c->in.clear();
        std::vector<BcFrame> frames;
        c->bnry.take(frames);
        if (c->bnry.bad) {
            close_conn(ep, c);
            return;
        }
        for (const BcFrame &f : frames) {
            if (c->closed) return;
            if (f.is_ping()) {
                c->pings++;
                c->out += bc_ping_frame();
            } else if (f.is_command()) {
                // Command 0 sets the ping interval in milliseconds; 0 turns pings off. With 500
                // and a last ping at 1000, the next is due at 1500.
                if (f.command() == 0) c->ping_interval = f.command_data();
            } else {
                c->frames++;
                handle_text(ep, c, f.payload);
            }
        }
        int64_t now = now_ms();
        if (c->ping_interval && now - c->last_ping >= (int64_t)c->ping_interval) {
            c->last_ping = now;
            c->out += bc_ping_frame();
        }
    }
    if (c->closed) return;
    // Flushing comes before the test of alive, so a peer that only shut its sending side can still
    // get its answers.
    if (!flush(c) || !alive) close_conn(ep, c);
}

void FakeNet::loop() {
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::recursive_mutex> g(mu);
            if (stop_flag) return;
            for (auto &ep : eps) {
                if (ep->stopped) continue;
                if (ep->listen_fd >= 0) fds.push_back({ep->listen_fd, POLLIN, 0});
                for (auto &c : ep->conns) {
                    // A paced one waits for its turn.
                    short in = !ep->deaf && read_room(ep.get(), c.get()) ? POLLIN : 0;
                    short events = (short)(in | (c->out.empty() ? 0 : POLLOUT));
                    // A connection waiting for nothing is left out: poll reports a hangup even
                    // with no events asked, and the loop would spin.
                    if (c->fd >= 0 && events) fds.push_back({c->fd, events, 0});
                }
            }
        }
        // Runs without mu so the test's thread can work. The 5 ms limit bounds the delay for
        // things no descriptor signals: new output, pings, pace and stop_flag.
        poll(fds.data(), fds.size(), 5);
        std::lock_guard<std::recursive_mutex> g(mu);
        for (auto &ep : eps) {
            while (ep->listen_fd >= 0 && !ep->stopped) {
                int fd = accept4(ep->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                auto c = std::make_unique<FakeConn>();
                c->serial = ep->next_serial++;
                c->fd = fd;
                // Plain connections count as handshaken from the start, or flush() would never
                // write to them.
                c->handshaken = true;
                if (ep->tls) {
                    c->ssl = SSL_new(ep->tls);
                    SSL_set_fd(c->ssl, fd);
                    c->handshaken = false;
                }
                ep->accepted++;
                ep->conns.push_back(std::move(c));
            }
            // Steps every connection, whatever poll reported, because ping times, paced reads and
            // bytes buffered inside TLS raise no event.
            for (auto &c : ep->conns) step(ep.get(), c.get());
            for (auto it = ep->conns.begin(); it != ep->conns.end();) {
                if (!(*it)->closed) {
                    ++it;
                    continue;
                }
                int serial = (*it)->serial;
                std::vector<FakeSub> &subs = ep->subs;
                // Subscriptions go with their connection, so subs lists none for a client that is
                // gone.
                for (auto s = subs.begin(); s != subs.end();) s = s->conn == serial ? subs.erase(s) : s + 1;
                it = ep->conns.erase(it);
            }
        }
    }
}

// ---- certificates --------------------------------------------------------------------------

SSL_CTX *fake_tls_server(const std::string &cert, const std::string &key) {
    // The caller owns the context. nullptr means the certificate chain or the key could not be
    // loaded.
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Needs a blocking fd, since SSL_accept is tried once and a handshake still waiting for data
// counts as failure. The caller keeps and closes fd in either case; SSL_free does not close it.
SSL *fake_tls_accept(SSL_CTX *ctx, int fd) {
    SSL *ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) return ssl;
    SSL_free(ssl);
    return nullptr;
}
