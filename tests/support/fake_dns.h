// A fake name server for tests and benchmarks of the resolver, written from RFC 1035 with plain
// sockets (independent of the library's resolver): it listens on UDP ip:53 in a thread, records
// every query, and answers each with what the test's handler builds (any bytes, from its own
// socket or from a stranger's). Port 53 of 127.0.0.1 is shared by every process of the machine,
// so a test first moves itself into a private network namespace (dns_private_network), where
// loopback is its own and nothing else is reachable.
//
// Header-only: also used by bench/ (no GoogleTest there).
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Moves the calling process (its threads made from now on) into a new network namespace with
// loopback up. 0, or the error number (EPERM without CAP_SYS_ADMIN).
inline int dns_private_network() {
    if (unshare(CLONE_NEWNET) != 0) return errno;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    int e = 0;
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) e = errno;
    ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (!e && ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) e = errno;
    close(fd);
    return e;
}

inline sockaddr_in dns_sockaddr(const char *ip, uint16_t port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// ---- message building (RFC 1035 section 4) ----------------------------------------------------

inline std::string dns_u16(unsigned v) { return std::string{(char)(v >> 8), (char)(v & 0xFF)}; }
inline std::string dns_u32(uint32_t v) { return dns_u16(v >> 16) + dns_u16(v & 0xFFFF); }

// A name as labels and the zero byte ("" is the root).
inline std::string dns_wire_name(const std::string &name) {
    std::string out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out += (char)(dot - start);
        out += name.substr(start, dot - start);
        start = dot + 1;
    }
    return out + '\0';
}

// A compression pointer to offset.
inline std::string dns_pointer(unsigned offset) { return dns_u16(0xC000 | offset); }

// A resource record: owner (wire form), type, class IN, TTL 60, the data.
inline std::string dns_rr(const std::string &owner, unsigned type, const std::string &rdata, unsigned cls = 1) {
    return owner + dns_u16(type) + dns_u16(cls) + dns_u32(60) + dns_u16((unsigned)rdata.size()) + rdata;
}

inline std::string dns_a_data(const char *ip) {
    in_addr a;
    inet_pton(AF_INET, ip, &a);
    return std::string((const char *)&a, 4);
}

// One query as the server saw it.
struct DnsQuery {
    std::string bytes;  // the datagram
    std::string id;     // its first two bytes
    std::string name;   // the question's name, labels joined with "."
    unsigned qtype = 0, qclass = 0;
    std::string question;  // the question section's bytes (name, type, class)
    sockaddr_in from{};    // where it came from
};

// Header of an answer to q: its id, QR + RD + RA and rcode, the counts.
inline std::string dns_header(const DnsQuery &q, unsigned rcode, unsigned qd, unsigned an, unsigned flags = 0x8180) {
    return q.id + dns_u16((flags & 0xFFF0) | rcode) + dns_u16(qd) + dns_u16(an) + dns_u16(0) + dns_u16(0);
}

// The usual answer: the question echoed, one A record whose owner points at it.
inline std::string dns_answer_a(const DnsQuery &q, const char *ip) {
    return dns_header(q, 0, 1, 1) + q.question + dns_rr(dns_pointer(12), 1, dns_a_data(ip));
}

// A negative answer with the question echoed.
inline std::string dns_answer_rcode(const DnsQuery &q, unsigned rcode) {
    return dns_header(q, rcode, 1, 0) + q.question;
}

inline bool dns_parse_query(const std::string &b, DnsQuery *q) {
    if (b.size() < 12) return false;
    q->bytes = b;
    q->id = b.substr(0, 2);
    size_t p = 12;
    q->name.clear();
    while (p < b.size() && b[p] != 0) {
        size_t n = (unsigned char)b[p];
        if (n > 63 || p + 1 + n > b.size()) return false;
        if (!q->name.empty()) q->name += '.';
        q->name += b.substr(p + 1, n);
        p += 1 + n;
    }
    if (p + 5 > b.size()) return false;
    const unsigned char *u = (const unsigned char *)b.data() + p + 1;
    q->qtype = (unsigned)(u[0] << 8 | u[1]);
    q->qclass = (unsigned)(u[2] << 8 | u[3]);
    q->question = b.substr(12, p + 5 - 12);
    return true;
}

// What the server sends for a query.
struct DnsReply {
    std::string bytes;
    int from = 0;  // 0: the server's own socket; 1: a stranger on the same address, other
                   // port; 2: a stranger on 127.0.0.250:53
    // Where it goes; port 0: back to where the query came from.
    sockaddr_in to{};
};

// The server. handler runs on the server's thread; set it before start.
struct FakeDns {
    std::function<std::vector<DnsReply>(const DnsQuery &)> handler;
    int fd = -1, stranger = -1, stranger53 = -1;
    std::atomic<bool> stop{false};
    std::thread th;
    std::mutex m;
    std::vector<DnsQuery> queries;

    FakeDns() = default;
    FakeDns(const FakeDns &) = delete;
    FakeDns &operator=(const FakeDns &) = delete;
    ~FakeDns() { end(); }

    // Binds ip:53 (and the strangers) and starts answering; false with errno on failure.
    bool start(const char *ip = "127.0.0.1", uint16_t port = 53) {
        fd = bound(ip, port);
        if (fd < 0) return false;
        stranger = bound(ip, 0);
        th = std::thread([this] { run(); });
        return true;
    }
    void end() {
        stop = true;
        if (th.joinable()) th.join();
        for (int *f : {&fd, &stranger, &stranger53})
            if (*f >= 0) close(*f), *f = -1;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return queries.size();
    }
    size_t count(const std::string &name) {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (const DnsQuery &q : queries) n += q.name == name;
        return n;
    }
    std::vector<DnsQuery> all() {
        std::lock_guard<std::mutex> g(m);
        return queries;
    }

  private:
    static int bound(const char *ip, uint16_t port) {
        int f = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (f < 0) return -1;
        sockaddr_in sa = dns_sockaddr(ip, port);
        if (bind(f, (sockaddr *)&sa, sizeof sa) < 0) {
            int e = errno;
            close(f);
            errno = e;
            return -1;
        }
        return f;
    }
    void run() {
        char buf[65536];
        while (!stop) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from;
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (n < 0) continue;
            DnsQuery q;
            if (!dns_parse_query(std::string(buf, (size_t)n), &q)) q.bytes.assign(buf, (size_t)n);
            q.from = from;
            {
                std::lock_guard<std::mutex> g(m);
                queries.push_back(q);
            }
            if (!handler) continue;
            for (const DnsReply &r : handler(q)) {
                if (r.from == 2 && stranger53 < 0) stranger53 = bound("127.0.0.250", 53);
                int out = r.from == 1 ? stranger : r.from == 2 ? stranger53 : fd;
                const sockaddr_in &to = r.to.sin_port ? r.to : from;
                if (out >= 0) sendto(out, r.bytes.data(), r.bytes.size(), 0, (const sockaddr *)&to, sizeof to);
            }
        }
    }
};
