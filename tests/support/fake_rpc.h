// JSON-RPC endpoints played by a test: sibling services and servers that a service program under
// test dials. Each endpoint listens on a unix socket (BNRY frames) or on a TCP port of 127.0.0.1
// (WebSocket, plain or over TLS with a certificate the test gives), and frames everything itself
// from the wire formats (tests/support's BNRY and WebSocket helpers, OpenSSL for TLS), so the
// other side of the wire test is not the library's own framing. JSON texts are read with the
// library's JSON reader only to look at them.
//
// The endpoints run on a thread of their own (FakeNet), so a test can block in its own calls
// while the service and the endpoints work. Every access to an endpoint's records goes through
// FakeNet::with / FakeNet::wait, which hold the one lock.
//
// Behaviour of an accepted connection:
// - BNRY: answers every ping with a ping and pings at the interval the dialling side asks for.
// - WebSocket: answers the upgrade with 101 (accept value of the key, or a wrong one when
//   wrong_accept is set), answers native pings with pongs, records whether client frames were
//   masked. A close frame or a bad frame drops the connection.
// - A deaf endpoint reads nothing more (it still pings); a stopped one does nothing at all.
// - Every request is recorded; "subscribe"/"unsubscribe" keep the endpoint's subscription list
//   and answer {"events":[event]}; a method listed in answers gets that answer member
//   ("\"result\":..." or "\"error\":{...}"), one listed in silent no answer; any other method is
//   answered {"fake":name,"called":method,"params":params}. Answers and notifications are
//   recorded as messages (unless on_message takes them).
// - With read_rate, each connection reads at that pace (its socket holds the rest).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bnry_client.h"
#include "ws_client.h"

struct FakeCall {
    int conn = 0;    // serial of the connection it came on
    std::string id;  // the id as text ("" without)
    std::string method;
    std::string params;  // compact text, "" without
    std::string text;    // the whole message
};

struct FakeSub {
    int conn = 0;
    std::string event;
    std::string id;  // "" without
    bool has_id = false;
    std::string options;  // compact text, "" without
};

struct FakeConn {
    int serial = 0;
    int fd = -1;
    SSL *ssl = nullptr;
    bool handshaken = false;  // TLS done (or none)
    bool upgraded = false;    // WebSocket: 101 sent
    bool closed = false;
    std::string in, out;
    WsHead head;  // WebSocket: the upgrade request
    BcDecoder bnry;
    uint32_t ping_interval = 0;
    int64_t last_ping = 0;
    int frames = 0;            // data frames received
    int unmasked = 0;          // WebSocket client data frames that came unmasked
    int unmasked_control = 0;  // WebSocket client control frames (ping, pong, close) that came unmasked
    int pings = 0;             // pings received (BNRY or native WebSocket)
    int64_t read_at = 0;       // paced reading: when the allowance was last counted
    size_t allowance = 0;      // paced reading: bytes it may read now
};

struct FakeEndpoint {
    std::string name;
    bool ws = false;
    std::string path;        // BNRY: unix socket
    uint16_t port = 0;       // WebSocket: TCP port on 127.0.0.1
    SSL_CTX *tls = nullptr;  // WebSocket over TLS when set (owned by the test)
    int listen_fd = -1;
    int next_serial = 1;
    std::vector<std::unique_ptr<FakeConn>> conns;  // open connections, oldest first

    // behaviour
    std::map<std::string, std::string> answers;  // method -> answer member
    std::set<std::string> silent;                // methods left unanswered
    bool wrong_accept = false;
    // Bytes a second each connection reads, at most a tenth of a second's worth at a time (0: all
    // there is): a peer that takes its input slowly.
    size_t read_rate = 0;
    bool deaf = false;     // reads nothing: what is sent to it stays in the socket; its pings go on
    bool stopped = false;  // reads, writes and accepts nothing, as a stopped process
    // Called for every request before the default handling; true when it answered (or chose not to).
    std::function<bool(FakeEndpoint &, FakeConn &, const FakeCall &)> on_request;
    // Called for every other text (answers, notifications) before it is recorded; true when it
    // took it (not recorded).
    std::function<bool(FakeEndpoint &, FakeConn &, const std::string &)> on_message;

    // records
    std::vector<FakeCall> requests;     // requests received
    std::vector<std::string> messages;  // every other text received
    std::vector<FakeSub> subs;          // live subscriptions
    std::vector<WsHead> handshakes;     // WebSocket: every upgrade request
    int accepted = 0;                   // connections accepted
    int dropped = 0;                    // connections that ended

    int count(const std::string &method) const;
    const FakeCall *last(const std::string &method) const;
    FakeConn *conn(int serial);  // an open one, or nullptr
    FakeConn *latest();          // the newest open connection, or nullptr
    // Sends one text (data frame, server frames unmasked) on a connection.
    void send(FakeConn *c, const std::string &text);
    // Sends text on every open connection.
    void broadcast(const std::string &text);
    // Subscription messages to the live subscriptions of event (and id when has_id).
    int notify(const std::string &event, const std::string *id, const std::string &data_json);
    int close_subs(const std::string &event, const std::string *id, int code, const std::string &message);
    // The answer for a request id received so far ("" when none).
    std::string answer_to(const std::string &id) const;
};

struct FakeNet {
    std::recursive_mutex mu;
    std::vector<std::unique_ptr<FakeEndpoint>> eps;
    std::thread th;
    bool stop_flag = false;

    FakeNet() = default;
    FakeNet(const FakeNet &) = delete;
    FakeNet &operator=(const FakeNet &) = delete;
    ~FakeNet();

    // Endpoints; listening starts at once. nullptr when the socket could not be opened.
    FakeEndpoint *add_bnry(const std::string &name, const std::string &path);
    FakeEndpoint *add_ws(const std::string &name, uint16_t port = 0, SSL_CTX *tls = nullptr);
    FakeEndpoint *get(const std::string &name);
    void run();  // starts the thread (once)

    // Closes the listener and every connection; listen again with reopen.
    void shut(FakeEndpoint *ep);
    bool reopen(FakeEndpoint *ep);
    // Drops every connection, keeps listening.
    void drop(FakeEndpoint *ep);

    template <class F> auto with(F f) -> decltype(f()) {
        std::lock_guard<std::recursive_mutex> g(mu);
        return f();
    }
    // Polls pred under the lock every 5 ms until it holds or timeout_ms passed.
    bool wait(const std::function<bool()> &pred, int timeout_ms);
    // Sends a request text on the endpoint's newest connection and waits for its answer.
    std::string call(FakeEndpoint *ep, const std::string &id, const std::string &text, int timeout_ms = 10000);

  private:
    void loop();
    void step(FakeEndpoint *ep, FakeConn *c);
    void handle_text(FakeEndpoint *ep, FakeConn *c, const std::string &text);
    bool open_listener(FakeEndpoint *ep);
};

// A server context with a certificate (chain) file and its key (nullptr on failure); free with
// SSL_CTX_free. The test certificates of tls_peer.h serve.
SSL_CTX *fake_tls_server(const std::string &cert, const std::string &key);
// A session of ctx on the accepted blocking socket fd, its handshake done as the server; nullptr
// when the handshake failed. Free with SSL_free.
SSL *fake_tls_accept(SSL_CTX *ctx, int fd);
