// Wire helpers of the benchmarks' fake peers, written here from the wire formats (not the
// library's framing): unix and TCP sockets, BNRY frames, WebSocket frames and the server side of
// the upgrade, and an epoll loop over listeners and connections that one thread turns.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_proc.h"

inline int listen_unix(const std::string &path) {
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, (sockaddr *)&a, sizeof a) < 0 || listen(fd, 256) < 0) return -1;
    nonblocking(fd);
    return fd;
}

// A nonblocking listener on 127.0.0.1 (the port left in *port).
inline int listen_cloud(uint16_t *port) {
    int fd = listen_tcp(port, 16);
    if (fd >= 0) nonblocking(fd);
    return fd;
}

// A connected nonblocking stream socket to the address, tried 500 times, pause_us apart (the
// program may still be starting); -1 when none.
inline int connect_retrying(const sockaddr *a, socklen_t len, useconds_t pause_us) {
    for (int tries = 0; tries < 500; tries++) {
        int fd = socket(a->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, a, len) == 0) {
            nonblocking(fd);
            return fd;
        }
        close(fd);
        usleep(pause_us);
    }
    return -1;
}

inline int connect_unix(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return connect_retrying((const sockaddr *)&a, sizeof a, 10000);
}

inline std::string bnry_frame(const std::string &payload) {
    uint32_t n = (uint32_t)payload.size();
    std::string f = "BNRY";
    f += (char)(n >> 24);
    f += (char)(n >> 16);
    f += (char)(n >> 8);
    f += (char)n;
    return f + payload;
}
inline const std::string bnry_ping("BNRY\0\0\0\0", 8);

// One BNRY frame from buf at *pos: 1 data (payload set), 2 ping, 3 service command, 0 more bytes
// needed, -1 bad magic.
inline int take_bnry(const std::string &buf, size_t *pos, std::string *payload) {
    if (buf.size() - *pos < 8) return 0;
    const unsigned char *p = (const unsigned char *)buf.data() + *pos;
    if (memcmp(p, "BNRY", 4) != 0) return -1;
    uint32_t w = ((uint32_t)p[4] << 24) | ((uint32_t)p[5] << 16) | ((uint32_t)p[6] << 8) | p[7];
    if (w == 0 || (w & 0x80000000u)) {
        *pos += 8;
        return w == 0 ? 2 : 3;
    }
    if (buf.size() - *pos - 8 < w) return 0;
    payload->assign(buf, *pos + 8, w);
    *pos += 8 + w;
    return 1;
}

// A server's unmasked text frame.
inline std::string ws_text(const std::string &payload) {
    std::string f;
    f += (char)0x81;
    size_t n = payload.size();
    if (n < 126) {
        f += (char)n;
    } else if (n < 65536) {
        f += (char)126;
        f += (char)(n >> 8);
        f += (char)n;
    } else {
        f += (char)127;
        for (int i = 7; i >= 0; i--) f += (char)((uint64_t)n >> (8 * i));
    }
    return f + payload;
}

// One client frame from buf at *pos (unmasked into payload): 1 taken, 0 more bytes, -1 bad.
inline int take_ws(const std::string &buf, size_t *pos, uint8_t *opcode, std::string *payload) {
    size_t left = buf.size() - *pos;
    if (left < 2) return 0;
    const unsigned char *p = (const unsigned char *)buf.data() + *pos;
    *opcode = p[0] & 0x0F;
    bool masked = p[1] & 0x80;
    uint64_t n = p[1] & 0x7F;
    size_t h = 2;
    if (n == 126) {
        if (left < 4) return 0;
        n = ((uint64_t)p[2] << 8) | p[3];
        h = 4;
    } else if (n == 127) {
        if (left < 10) return 0;
        n = 0;
        for (int i = 2; i < 10; i++) n = (n << 8) | p[i];
        h = 10;
    }
    size_t key = h;
    if (masked) h += 4;
    if (left < h || n > left - h) return 0;
    payload->assign((const char *)p + h, (size_t)n);
    if (masked)
        for (size_t i = 0; i < n; i++) (*payload)[i] ^= (char)p[key + (i & 3)];
    *pos += h + (size_t)n;
    return 1;
}

inline std::string ws_accept(const std::string &key) {
    std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1((const unsigned char *)s.data(), s.size(), md);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, md, SHA_DIGEST_LENGTH);
    return std::string((const char *)out, (size_t)n);
}

// A client's text frame: masked with a fixed key.
inline std::string ws_client_text(const std::string &payload) {
    std::string f = ws_text(payload);
    size_t h = f.size() - payload.size();
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    f[1] = (char)(f[1] | 0x80);
    std::string out = f.substr(0, h) + std::string((const char *)key, 4);
    for (size_t i = 0; i < payload.size(); i++) out += (char)(payload[i] ^ key[i & 3]);
    return out;
}

// The string value of "name":"..." in text ("" when missing).
inline std::string member(const std::string &text, const char *name) {
    std::string needle = std::string("\"") + name + "\":\"";
    size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    size_t end = text.find('"', at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

struct Conn {
    int fd = -1;
    std::string in, out;
    size_t pos = 0;
    int role = 0;           // which listener (siblings, cloud) or -1 for clients
    bool upgraded = false;  // WebSocket
    bool log_sub = false;   // scrollery: holds the "log" subscription
    bool subscribed = false;
    bool listener = false;
    bool dead = false;
};

inline bool read_into(Conn *c) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof buf, 0);
        if (n > 0) {
            c->in.append(buf, (size_t)n);
            if ((size_t)n < sizeof buf) return true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

inline void flush(Conn *c) {
    while (!c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c->out.erase(0, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        c->dead = true;
        return;
    }
}

inline void compact(Conn *c) {
    if (c->pos > 0 && c->pos * 2 >= c->in.size()) {
        c->in.erase(0, c->pos);
        c->pos = 0;
    }
}

// A sibling's side of a link: each call that came on c goes to on_call(id, method, payload),
// pings are answered, and a frame that is no BNRY marks c dead.
template <class F> void take_calls(Conn *c, F on_call) {
    std::string payload;
    int r;
    while ((r = take_bnry(c->in, &c->pos, &payload)) != 0) {
        if (r < 0) {
            c->dead = true;
            break;
        }
        if (r == 2) c->out += bnry_ping;
        if (r != 1) continue;
        std::string id = member(payload, "id"), method = member(payload, "method");
        if (!id.empty() && !method.empty()) on_call(id, method, payload);
    }
    compact(c);
}

// Answers a client's WebSocket upgrade once its head has arrived: true when upgraded.
inline bool ws_upgrade(Conn *c) {
    if (c->upgraded) return true;
    size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = c->in.substr(0, end);
    c->in.erase(0, end + 4);
    std::string key;
    size_t k = head.find("Sec-WebSocket-Key:");
    if (k == std::string::npos) k = head.find("sec-websocket-key:");
    if (k != std::string::npos) {
        size_t v = head.find_first_not_of(' ', k + 18);
        key = head.substr(v, head.find("\r\n", v) - v);
    }
    c->out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
        ws_accept(key) + "\r\n\r\n";
    c->upgraded = true;
    return true;
}

// An epoll loop over listeners and connections, one thread. Listeners and connections are added
// before the thread starts, or by the thread itself.
struct Loop {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<Conn>> listeners;  // role = index
    std::vector<std::unique_ptr<Conn>> conns;
    std::thread th;
    std::atomic<bool> stop{false};

    void watch(Conn *c) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &e);
    }
    void add_listener(int fd) {
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->role = (int)listeners.size();
        c->listener = true;
        watch(c.get());
        listeners.push_back(std::move(c));
    }
    Conn *add_conn(int fd, int role) {
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->role = role;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        watch(c.get());
        conns.push_back(std::move(c));
        return conns.back().get();
    }
    // One wait of at most timeout_ms: accepts, on_data for connections with input, then writes
    // what is queued and drops the dead connections.
    template <class D> void turn(D on_data, int timeout_ms) {
        epoll_event evs[128];
        int n = epoll_wait(ep, evs, 128, timeout_ms);
        for (int i = 0; i < n; i++) {
            Conn *c = (Conn *)evs[i].data.ptr;
            if (c->listener) {
                for (;;) {
                    int fd = accept4(c->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    add_conn(fd, c->role);
                }
                continue;
            }
            if (c->fd < 0) continue;
            if (!read_into(c)) c->dead = true;
            on_data(c);
            flush(c);
        }
    }
    void sweep() {
        for (auto &c : conns) {
            if (!c->out.empty() && !c->dead) flush(c.get());
            if (c->dead && c->fd >= 0) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
                close(c->fd);
                c->fd = -1;
            }
        }
    }
    // Runs until stop: on_data for connections with input, on_tick after every wait.
    template <class D, class T> void run(D on_data, T on_tick, int timeout_ms) {
        while (!stop) {
            turn(on_data, timeout_ms);
            on_tick();
            sweep();
        }
    }
};
