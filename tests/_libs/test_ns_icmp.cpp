// ICMP pingers of the network core against 127.0.0.1. The other side is the kernel's own echo
// reply, a raw socket of the test that captures requests and forges replies, and, for a
// target that stays silent, a private network namespace in which the kernel ignores pings.
// Raw sockets need CAP_NET_RAW: without it the tests that ping are skipped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ns.h"
#include "ns_events.h"
#include "ns_icmp.h"
#include "rawsock.h"

namespace {

// The request of a pinger with the id 74565 (0x12345): type 8, code 0, checksum 0x3700,
// identifier 0x2345, sequence 1, payload 0x61 to 0x98.
const char *const REQUEST_74565 =
    "08003700234500016162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F8081828384858687"
    "88898A8B8C8D8E8F909192939495969798";

std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

int raw_icmp_socket() { return socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP); }

// Why raw ICMP sockets cannot be made ("" when they can).
std::string net_raw_missing() {
    int fd = raw_icmp_socket();
    if (fd >= 0) {
        close(fd);
        return "";
    }
    return std::string("raw ICMP sockets need CAP_NET_RAW: ") + strerror(errno);
}

// Switches CAP_NET_RAW in the effective set of this thread; false when it is not permitted.
bool set_net_raw(bool on) {
    __user_cap_header_struct h = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2];
    memset(d, 0, sizeof d);
    if (syscall(SYS_capget, &h, d) != 0 || !(d[0].permitted & (1u << CAP_NET_RAW))) return false;
    if (on) d[0].effective |= 1u << CAP_NET_RAW;
    else d[0].effective &= ~(1u << CAP_NET_RAW);
    return syscall(SYS_capset, &h, d) == 0;
}

// Drops CAP_NET_RAW from the effective set for its lifetime, when it is permitted.
struct WithoutNetRaw {
    bool dropped = set_net_raw(false);
    ~WithoutNetRaw() {
        if (dropped) set_net_raw(true);
    }
    bool give_back() {
        bool ok = dropped && set_net_raw(true);
        dropped = false;
        return ok;
    }
};

// Internet checksum written for the test (32-bit sum of big-endian words, folded).
uint16_t inet_sum(const uint8_t *p, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; i++) s += i % 2 ? p[i] : (uint64_t)p[i] << 8;
    while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
    return (uint16_t)~s;
}

// An ICMP message: type, code, identifier, sequence and the request's payload.
std::vector<uint8_t> icmp_message(uint8_t type, uint16_t ident, uint16_t seq) {
    std::vector<uint8_t> m(64);
    m[0] = type;
    m[4] = (uint8_t)(ident >> 8);
    m[5] = (uint8_t)ident;
    m[6] = (uint8_t)(seq >> 8);
    m[7] = (uint8_t)seq;
    for (int i = 0; i < 56; i++) m[8 + i] = (uint8_t)(0x61 + i);
    uint16_t sum = inet_sum(m.data(), m.size());
    m[2] = (uint8_t)(sum >> 8);
    m[3] = (uint8_t)sum;
    return m;
}

// Sends an ICMP message to 127.0.0.1 from the source address src (a full IP header of our own).
bool send_from(const char *src, const std::vector<uint8_t> &msg) {
    RawFd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    if (!fd) return false;
    std::vector<uint8_t> pkt(20 + msg.size());
    iphdr *ip = (iphdr *)pkt.data();
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_ICMP;
    ip->tot_len = htons((uint16_t)pkt.size());
    inet_pton(AF_INET, src, &ip->saddr);
    inet_pton(AF_INET, "127.0.0.1", &ip->daddr);
    memcpy(pkt.data() + 20, msg.data(), msg.size());
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip->daddr;
    return sendto(fd.fd, pkt.data(), pkt.size(), 0, (sockaddr *)&to, sizeof to) == (ssize_t)pkt.size();
}

// Echo requests with the identifier that reach 127.0.0.1, as captured by a raw socket.
std::vector<std::string> captured_requests(int fd, uint16_t ident) {
    std::vector<std::string> r;
    uint8_t buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        size_t h = (size_t)(buf[0] & 15) * 4;
        if ((size_t)n < h + 8) continue;
        const uint8_t *m = buf + h;
        if (m[0] == 8 && m[4] == (ident >> 8) && m[5] == (ident & 0xFF)) r.push_back(hex(m, (size_t)n - h));
    }
    return r;
}

// This test's own record ids, so that pingers of tests running at the same time (identifier =
// low 16 bits of the id) do not take each other's replies.
uint32_t own_ids() { return 0x40000u + ((uint32_t)getpid() & 0xFFFFu); }

class Icmp : public NsLoopTest {
  protected:
    NsRecorder rec;
    NsLogCapture log;

    void SetUp() override {
        NsLoopTest::SetUp();
        ns_next_id = own_ids();
    }
    void TearDown() override {
        NsLoopTest::TearDown();
        ns_on_log_data = nullptr;
    }
};

#define NEED_NET_RAW()                         \
    do {                                       \
        std::string why = net_raw_missing();   \
        if (!why.empty()) GTEST_SKIP() << why; \
    } while (0)

std::vector<std::string> data_lines;

}  // namespace

TEST_F(Icmp, RequestBytesAndRoundTrip) {
    NEED_NET_RAW();
    RawFd capture(raw_icmp_socket());
    ASSERT_TRUE(capture);
    data_lines.clear();
    ns_on_log_data = [](const char *line) { data_lines.push_back(line); };
    uint64_t sent_before = ns_stat_sent;

    ns_next_id = 74565;
    ns_connection *c = ns_icmp_create(nullptr, ns_recorder_cb, &rec);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, 74565u);
    EXPECT_EQ(rec.sequence(), (std::vector<int>{NS_EV_CREATED, NS_EV_ICMP_READY}));
    EXPECT_EQ(log.count("ICMP | create socket"), 1) << log.text();
    EXPECT_EQ(log.count("ICMP | setup address: 127.0.0.1"), 1) << log.text();
    EXPECT_EQ(std::string(((ns_icmp_address *)c->address)->host), "127.0.0.1");

    // A second ping while the reply is awaited does nothing.
    ns_icmp_ping(c, 2000);
    ns_icmp_ping(c, 2000);
    EXPECT_EQ(rec.count(NS_EV_PING_SENT), 1);
    EXPECT_EQ(c->state & NS_STATE_AWAITING, NS_STATE_AWAITING);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_PONG) == 1; }, 2000)) << log.text();
    EXPECT_EQ(c->state & NS_STATE_AWAITING, 0);
    EXPECT_LT(rec.values(NS_EV_PONG)[0], 2000);
    EXPECT_EQ(log.count("ping 127.0.0.1"), 1);
    EXPECT_EQ(log.count("ICMP | pong 127.0.0.1 ("), 1) << log.text();
    EXPECT_EQ(ns_stat_sent - sent_before, 64u);
    ASSERT_FALSE(data_lines.empty());
    EXPECT_EQ(data_lines[0], "[000074565] <- 64 B | " + std::string(REQUEST_74565));

    // Every ping sends the same request.
    ns_icmp_ping(c, 2000);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_PONG) == 2; }, 2000));
    poll_for(20);
    std::vector<std::string> got = captured_requests(capture.fd, 0x2345);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], REQUEST_74565);
    EXPECT_EQ(got[1], REQUEST_74565);
    EXPECT_EQ(rec.count(NS_EV_PING_FAILED), 0);
    EXPECT_EQ(rec.count(NS_EV_ERROR), 0);
}

TEST_F(Icmp, LocalhostAndAnUnresolvedTarget) {
    NEED_NET_RAW();
    ns_connection *c = ns_icmp_create("localhost", ns_recorder_cb, &rec);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(rec.count(NS_EV_ICMP_READY), 1);
    ns_icmp_ping(c, 1000);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_PONG) == 1; }, 2000));
    EXPECT_EQ(log.count("pong localhost"), 1) << log.text();

    // Without a target address a ping fails with 2306 and keeps the socket.
    int fd = c->fd;
    ((ns_icmp_address *)c->address)->ip = 0;
    rec.events.clear();
    ns_icmp_ping(c, 1000);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_PING_FAILED) == 1; }, 1000));
    EXPECT_EQ(rec.sequence(), (std::vector<int>{NS_EV_PING_SENT, NS_EV_ERROR, NS_EV_PING_FAILED}));
    EXPECT_EQ(rec.values(NS_EV_PING_FAILED), (std::vector<int64_t>{NS_ERROR_DNS_RESOLVE}));
    EXPECT_EQ(c->fd, fd);
    EXPECT_EQ(log.count("delete socket"), 0);

    // A closed pinger does not ping.
    ns_close(c);
    rec.events.clear();
    ns_icmp_ping(c, 1000);
    EXPECT_EQ(rec.count(NS_EV_PING_SENT), 0);
}

TEST_F(Icmp, WithoutThePrivilegeRetriedAndLoggedOnce) {
    WithoutNetRaw unprivileged;
    if (net_raw_missing().empty()) GTEST_SKIP() << "raw sockets work even without CAP_NET_RAW here";
    ns_connection *c = ns_icmp_create("127.0.0.1", ns_recorder_cb, &rec);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->fd, -1);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_PING_FAILED) >= 15; }, 3000));
    int code = (int)rec.values(NS_EV_PING_FAILED)[0];
    EXPECT_TRUE(code == EPERM || code == EACCES) << code;
    EXPECT_EQ(rec.count_value(NS_EV_PING_FAILED, code), rec.count(NS_EV_PING_FAILED));
    EXPECT_EQ(log.count("ERROR: "), 1) << log.text();
    EXPECT_EQ(log.count("ICMP | create socket"), 1) << log.text();
    EXPECT_EQ(log.count("ICMP | delete socket"), 1) << log.text();

    // A ping fails at once with the socket's error.
    rec.events.clear();
    ns_icmp_ping(c, 1000);
    EXPECT_EQ(rec.count(NS_EV_PING_SENT), 1);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_PING_FAILED) >= 1; }, 1000));
    EXPECT_EQ(rec.values(NS_EV_PING_FAILED)[0], code);
    EXPECT_EQ(c->state & NS_STATE_AWAITING, 0);

    if (!unprivileged.dropped) return;
    // With the privilege back the next pass makes the socket.
    ASSERT_TRUE(unprivileged.give_back());
    rec.events.clear();
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_ICMP_READY) == 1; }, 1000)) << log.text();
    EXPECT_EQ(log.count("ICMP | create socket"), 2) << log.text();
    ns_icmp_ping(c, 1000);
    EXPECT_TRUE(poll_until([&] { return rec.count(NS_EV_PONG) == 1; }, 2000));
}

// A private network namespace with the loopback up, in which the kernel answers no ping (unless
// asked to); the test's thread returns to its own namespace at the end.
struct SilentNet {
    int home = -1;
    std::string why;  // empty when the namespace is in use
    explicit SilentNet(bool silent = true) {
        home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0 || unshare(CLONE_NEWNET) != 0) {
            why = std::string("cannot make a network namespace: ") + strerror(errno);
            return;
        }
        RawFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq ifr = {};
        strcpy(ifr.ifr_name, "lo");
        if (!s || ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0 ||
            (ifr.ifr_flags |= IFF_UP, ioctl(s.fd, SIOCSIFFLAGS, &ifr)) != 0) {
            why = std::string("cannot bring up lo: ") + strerror(errno);
            return;
        }
        if (!silent) return;
        int fd = open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, "1", 1) != 1) why = std::string("cannot silence pings: ") + strerror(errno);
        if (fd >= 0) close(fd);
    }
    ~SilentNet() {
        if (home < 0) return;
        if (setns(home, CLONE_NEWNET) != 0) ADD_FAILURE() << "setns back: " << strerror(errno);
        close(home);
    }
};

TEST_F(Icmp, SilentTargetAndRepliesThatDoNotCount) {
    NEED_NET_RAW();
    SilentNet net;
    if (!net.why.empty()) GTEST_SKIP() << net.why;
    ns_connection *c = ns_icmp_create("127.0.0.1", ns_recorder_cb, &rec);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(rec.count(NS_EV_ICMP_READY), 1);
    const uint16_t ident = (uint16_t)c->id;
    int fd = c->fd;

    // Nothing answers: 2308 after the time-out, the socket stays.
    ns_icmp_ping(c, 150);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_PING_FAILED) == 1; }, 2000)) << log.text();
    EXPECT_EQ(rec.values(NS_EV_PING_FAILED), (std::vector<int64_t>{NS_ERROR_REQUEST_TIMEOUT}));
    EXPECT_EQ(log.count("ERROR: NS_ERROR_REQUEST_TIMEOUT"), 1) << log.text();
    EXPECT_EQ(c->fd, fd);
    EXPECT_EQ(c->state & NS_STATE_AWAITING, 0);
    EXPECT_EQ(rec.count(NS_EV_PONG), 0);

    // Replies that are not ours: another identifier, another sequence, a request instead of a
    // reply, the right one from another address.
    struct Case {
        const char *what, *from;
        std::vector<uint8_t> msg;
    } cases[] = {
        {"another identifier", "127.0.0.1", icmp_message(0, (uint16_t)(ident + 1), 1)},
        {"another sequence", "127.0.0.1", icmp_message(0, ident, 2)},
        {"an echo request", "127.0.0.1", icmp_message(8, ident, 1)},
        {"another code", "127.0.0.1",
         [&] {
             auto m = icmp_message(0, ident, 1);
             m[1] = 1;
             return m;
         }()},
        {"another address", "127.0.0.2", icmp_message(0, ident, 1)},
        {"a cut reply", "127.0.0.1",
         [&] {
             auto m = icmp_message(0, ident, 1);
             m.resize(6);
             return m;
         }()},
        {"four bytes", "127.0.0.1", std::vector<uint8_t>(4, 0)},
    };
    for (const auto &k : cases) {
        rec.events.clear();
        ns_icmp_ping(c, 150);
        ASSERT_TRUE(send_from(k.from, k.msg)) << k.what << ": " << strerror(errno);
        ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_PING_FAILED) == 1; }, 2000)) << k.what;
        EXPECT_EQ(rec.count(NS_EV_PONG), 0) << k.what;
        EXPECT_EQ(rec.values(NS_EV_PING_FAILED), (std::vector<int64_t>{NS_ERROR_REQUEST_TIMEOUT})) << k.what;
    }

    // The same forged reply from the target counts.
    rec.events.clear();
    ns_icmp_ping(c, 1000);
    ASSERT_TRUE(send_from("127.0.0.1", icmp_message(0, ident, 1)));
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_PONG) == 1; }, 2000)) << log.text();
    EXPECT_EQ(rec.count(NS_EV_PING_FAILED), 0);
    ns_close(c);
    poll_for(20);
}

// Echo requests to 127.0.0.1 from a thread of its own, as fast as the socket takes them, until
// stopped (or a cap is reached): each reaches a pinger's raw socket twice, as the request and as
// the kernel's reply.
struct PingFlood {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread th;
    void start(uint16_t ident) {
        th = std::thread([this, ident] {
            RawFd fd(raw_icmp_socket());
            std::vector<uint8_t> m = icmp_message(8, ident, 1);
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            while (fd && !stop && sent < 2000000) {
                if (sendto(fd.fd, m.data(), m.size(), 0, (sockaddr *)&to, sizeof to) > 0) sent++;
                else std::this_thread::yield();
            }
        });
    }
    ~PingFlood() {
        stop = true;
        if (th.joinable()) th.join();
    }
};

std::atomic<uint64_t> datagrams_taken{0};

// Bytes of the first datagram queued on a socket; 0 when none is.
int queued(int fd) {
    int n = 0;
    return ioctl(fd, SIOCINQ, &n) == 0 ? n : -1;
}

// A ping flood at the host: the pinger takes a budget of datagrams and yields, so the loop turns
// and its maintenance passes go on while the flood does; the rest is taken up at the next turns
// without waiting for a new event, and a ping behind it still gets its reply.
TEST_F(Icmp, PingFloodIsTakenABudgetAtATime) {
    NEED_NET_RAW();
    SilentNet net(false);  // a loopback of the test's own, where the kernel answers pings
    if (!net.why.empty()) GTEST_SKIP() << net.why;
    ns_connection *c = ns_icmp_create("127.0.0.1", ns_recorder_cb, &rec);
    ASSERT_NE(c, nullptr);
    ASSERT_GE(c->fd, 0);
    // Room for far more datagrams than a turn takes.
    int room = 64 << 20;
    if (setsockopt(c->fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        GTEST_SKIP() << "a large receive buffer needs CAP_NET_ADMIN: " << strerror(errno);
    datagrams_taken = 0;
    ns_on_log_data = [](const char *line) {
        if (strstr(line, "] -> ")) datagrams_taken++;
    };
    PingFlood flood;
    flood.start((uint16_t)(c->id + 1));
    int64_t limit = now_ms() + 20000;
    while (flood.sent < 8 * NS_PARSE_BUDGET && now_ms() < limit) std::this_thread::yield();
    ASSERT_GE(flood.sent, 8u * NS_PARSE_BUDGET);

    // Twenty maintenance passes while the flood goes on; one run at the socket's event and one
    // when the loop takes up what is left: a turn takes at most two budgets.
    const int passes = rec.count(NS_EV_POLL, c->id);
    uint64_t most = 0;
    while (rec.count(NS_EV_POLL, c->id) < passes + 20 && now_ms() < limit) {
        uint64_t before = datagrams_taken;
        ns_poll();
        most = std::max(most, datagrams_taken - before);
    }
    const uint64_t sent = flood.sent;
    flood.stop = true;
    EXPECT_GE(rec.count(NS_EV_POLL, c->id), passes + 20);
    EXPECT_LT(sent, 2000000u) << "the flood was still going";
    EXPECT_LE(most, 2u * NS_PARSE_BUDGET);
    EXPECT_GT(most, 0u);

    flood.th.join();
    poll_until([&] { return queued(c->fd) == 0; }, 5000);

    // A burst queued while the loop does not turn: once it has all arrived (a raw socket of the
    // test has seen it), no event comes any more, and the pinger still takes all of it, a
    // budget at a time.
    RawFd witness(raw_icmp_socket());
    ASSERT_TRUE(witness);
    ASSERT_EQ(setsockopt(witness.fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
    const uint16_t ident = (uint16_t)(c->id + 2);
    const size_t burst = 4 * NS_PARSE_BUDGET;
    {
        RawFd out(raw_icmp_socket());
        std::vector<uint8_t> m = icmp_message(8, ident, 1);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t i = 0; i < burst && now_ms() < limit;)
            if (sendto(out.fd, m.data(), m.size(), 0, (sockaddr *)&to, sizeof to) > 0) i++;
    }
    size_t seen = 0;
    uint8_t buf[256];
    while (seen < 2 * burst && now_ms() < limit) {
        pollfd p = {witness.fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(witness.fd, buf, sizeof buf, 0);
        size_t h = n > 0 ? (size_t)(buf[0] & 15) * 4 : 0;
        if (n > 0 && (size_t)n >= h + 8 && buf[h + 4] == (ident >> 8) && buf[h + 5] == (ident & 0xFF)) seen++;
    }
    ASSERT_EQ(seen, 2 * burst) << "requests and replies of the burst";
    const uint64_t base = datagrams_taken;
    most = 0;
    int turns = 0;
    while (datagrams_taken < base + 2 * burst && turns < 100) {
        uint64_t before = datagrams_taken;
        ns_poll();
        most = std::max(most, datagrams_taken - before);
        turns++;
    }
    EXPECT_EQ(datagrams_taken - base, 2 * burst) << turns << " turns";
    EXPECT_LE(most, 2u * NS_PARSE_BUDGET);
    rec.events.clear();
    ns_icmp_ping(c, 2000);
    EXPECT_TRUE(poll_until([&] { return rec.count(NS_EV_PONG) == 1; }, 5000)) << log.text();
    ns_close(c);
    poll_for(20);
}
