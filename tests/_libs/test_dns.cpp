// The asynchronous resolver against a fake name server (tests/support/fake_dns.h) on UDP port 53
// of loopback, in a private network namespace per test, so tests may run side by side and
// nothing beyond loopback can be reached.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fake_dns.h"
#include "ns.h"
#include "ns_dns.h"
#include "ns_events.h"
#include "ns_udp.h"
#include "rawsock.h"
#include "udp_peer.h"

namespace {

std::string dotted(uint32_t ip) {
    char t[16];
    ns_iptostr_ex(t, ip);
    return t;
}

// The ns_param_ settings are globals that outlive a test, so the member initialisers take their
// values before SetUp changes one, and TearDown puts them back. A test may therefore set its
// timeouts freely, before start() or between two lookups.
class Dns : public ::testing::Test {
  protected:
    uint32_t saved_interval = ns_param_poll_interval, saved_timeout = ns_param_dns_timeout,
             saved_cache = ns_param_dns_cashetime;
    const char *saved_conf = ns_param_dns_resolv_conf, *saved_servers = ns_param_dns_servers;
    RawTempDir dir;
    // A member rather than a local of start(), because ns_param_dns_resolv_conf points into its
    // text until TearDown restores the old pointer.
    std::string conf_path;
    NsLogCapture logs;  // the core's log lines from construction to destruction
    NsRecorder rec;
    // Set once ns_init has run. TearDown also runs after a skip in SetUp or a failed assertion
    // ahead of start(), and then there is no stack for ns_free to end.
    bool started = false;

    void SetUp() override {
        int e = dns_private_network();
        if (e)
            GTEST_SKIP() << "a private network namespace is needed for a fake name server on port 53: " << strerror(e);
        ns_param_poll_interval = 10;
    }
    void TearDown() override {
        // The callback may be a lambda holding references to locals of the test body, which are
        // gone by now. It is cleared before ns_free so that an event raised while the stack ends
        // cannot reach them.
        rec.on = nullptr;
        if (started) ns_free();
        ns_param_poll_interval = saved_interval;
        ns_param_dns_timeout = saved_timeout;
        ns_param_dns_cashetime = saved_cache;
        ns_param_dns_resolv_conf = saved_conf;
        ns_param_dns_servers = saved_servers;
    }
    // Starts the stack with these name servers: the setting, then the resolver file's text.
    void start(const char *servers, const std::string &conf = "") {
        // The file and both settings must be in place before ns_init, which builds the server
        // list. A failed fopen ends this helper alone, not the calling test, and leaves started
        // false.
        conf_path = dir.file("resolv.conf");
        FILE *f = fopen(conf_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(conf.c_str(), f);
        fclose(f);
        ns_param_dns_resolv_conf = conf_path.c_str();
        ns_param_dns_servers = servers;
        ns_init();
        started = true;
    }
    // A TCP client of host (it connects once resolved, and is closed on any error).
    ns_connection *ask(const std::string &host) {
        // Nothing listens on port 9 in these tests, so a client whose name resolves goes on to a
        // connection error. Across polls keep the id, not the pointer: the record may be gone
        // while rec still holds its events.
        ns_connection *c = ns_tcp_create(host.c_str(), 9, 0, 0, 5000, 0, ns_recorder_cb, &rec);
        ns_connect(c);
        return c;
    }
    // What the lookup of a record came to: the dotted address, "error <code>", or "" for none yet.
    std::string outcome(uint32_t id) const {
        // The address is looked for before the error because both may be there: a client that
        // resolved and then failed to connect has an NS_EV_ERROR too, and it must still count as
        // resolved.
        if (const NsEvent *r = rec.first(NS_EV_RESOLVED, id)) return dotted((uint32_t)r->value);
        if (const NsEvent *e = rec.first(NS_EV_ERROR, id)) return "error " + std::to_string(e->value);
        return "";
    }
    // Ends on an address as well as on an error, since either makes outcome() non-empty. A true
    // result therefore says nothing about success, and the tests compare outcome() afterwards.
    bool wait_outcome(uint32_t id, int timeout_ms = 2000) {
        return poll_until([&] { return !outcome(id).empty(); }, timeout_ms);
    }
    // The records of the queries that are out, oldest first.
    std::vector<ns_connection *> queries() const {
        std::vector<ns_connection *> s;
        // Query sockets are records in the same list as the clients and are told apart by
        // NS_KIND_DNS. A closed record can still be linked, hence the second condition. Inserting
        // at the front turns the list's newest-first order round.
        for (ns_connection *c = ns_connections; c; c = c->next)
            if ((c->kind & NS_KIND_DNS) && !ns_is_closed(c)) s.insert(s.begin(), c);
        return s;
    }
};

std::string answer_for(const DnsQuery &q, const std::string &name) {
    DnsQuery other = q;
    other.question = dns_wire_name(name) + dns_u16(1) + dns_u16(1);
    return dns_answer_a(other, "127.0.0.66");
}

// ---- name servers --------------------------------------------------------------------------

TEST_F(Dns, ServerRecordsFromTheSettingThenTheFile) {
    std::string conf = "# nameserver 127.0.0.99\n"
                       "nameserver 127.0.0.4\n"
                       "search example.test\n"
                       "nameserver\t127.0.0.5  \t\r\n"
                       "nameserver fe80::1\n"
                       "options ndots:1\n" +
        std::string(199, 'x') + "nameserver 127.0.0.98\n" +  // past 199 characters
        "nameserver\n";
    start("127.0.0.3,,localhost,::1,not an address", conf);
    std::vector<std::string> want = {"127.0.0.3", "localhost", "127.0.0.1", "127.0.0.1",
                                     "127.0.0.4", "127.0.0.5", "127.0.0.1", "127.0.0.1"};
    EXPECT_EQ(logs.count(" DNS | 8 dns-servers created:"), 1);
    std::vector<std::string> listed;
    // The prefix is 21 characters long, so substr(21) leaves just the server. Requiring it at
    // position 0 keeps out the line with the number of servers.
    for (const std::string &l : logs.lines)
        if (l.find("[---------]  DNS | - ") == 0) listed.push_back(l.substr(21));
    EXPECT_EQ(listed, want);
    EXPECT_TRUE(queries().empty()) << "no socket before a query goes out";
}

TEST_F(Dns, AtMost256Servers) {
    std::string list;
    for (int i = 0; i < 300; i++) list += (i ? "," : "") + std::string("127.0.1.") + std::to_string(i % 250 + 1);
    start(list.c_str(), "nameserver 127.0.0.2\n");
    EXPECT_EQ(logs.count("[---------]  DNS | - "), 256);
    EXPECT_EQ(logs.count(" DNS | 256 dns-servers created:"), 1);
    // The setting has filled the table by itself, so the file's server finds no place.
    EXPECT_EQ(logs.count(" DNS | - 127.0.0.2"), 0);
}

// ---- answers -------------------------------------------------------------------------------

TEST_F(Dns, OneQueryWakesEveryWaiter) {
    FakeDns dns;
    dns.handler = [](const DnsQuery &q) { return std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.1")}}; };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    start("127.0.0.1");
    RawFd l(raw_tcp_listen(0));
    uint16_t port = raw_local_port(l.fd);
    // Counts the NS_EV_RESOLVED events at which the client already had a descriptor. It is checked
    // after both clients have connected, when both events are known to have come.
    int fd_at_resolved = 0;
    rec.on = [&](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_RESOLVED) fd_at_resolved += c->fd == -1 ? 0 : 1;
    };
    ns_connection *a = ns_tcp_create("svc.test", port, 0, 0, 2000, 0, ns_recorder_cb, &rec);
    ns_connection *b = ns_tcp_create("svc.test", port, 0, 0, 2000, 0, ns_recorder_cb, &rec);
    // Both clients connect before the first poll, so the second finds the name's query still out
    // and has to join it instead of sending another.
    ns_connect(a);
    ns_connect(b);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_CONNECTED) == 2; }, 2000));
    EXPECT_EQ(fd_at_resolved, 0) << "the socket is made after NS_EV_RESOLVED";
    for (ns_connection *c : {a, b}) {
        // The whole sequence is compared, so a repeated event or an error in between fails the
        // test as surely as a missing one.
        EXPECT_EQ(rec.sequence(c->id),
                  std::vector<int>({NS_EV_CREATED, NS_EV_CONNECTING, NS_EV_RESOLVED, NS_EV_CONNECTED}));
        EXPECT_EQ(outcome(c->id), "127.0.0.1");
        EXPECT_EQ(((ns_tcp_address *)c->address)->ip, 0x7F000001u);
    }
    ASSERT_EQ(dns.count(), 1u);
    std::string q = dns.all()[0].bytes;
    // The header after the id: flags 0x0100 (recursion desired), one question and three zero
    // counts. The lengths 10 and 5 are given because the literals contain zero bytes, at which a
    // plain C string would end.
    std::string want = std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) + "\x03svc\x04test" +
        std::string("\x00\x00\x01\x00\x01", 5);
    // The name has 8 characters. The other 18 bytes are the 12 of the header, the first label's
    // length byte, the ending zero, and 4 for type and class.
    ASSERT_EQ(q.size(), 8u + 18u);
    EXPECT_EQ(q.substr(2), want);
    EXPECT_EQ(logs.count(" DNS | request svc.test on 127.0.0.1"), 1);
    EXPECT_EQ(logs.count(" DNS | wait response: svc.test"), 1);
    EXPECT_EQ(logs.count(" DNS | resolved: svc.test = 127.0.0.1"), 1);
}

TEST_F(Dns, AnswersFailuresAndWhatIsNotAnAnswer) {
    // Four of the names below get no answer that is taken and end by the deadline. At 300 they
    // finish well within the 3000 allowed for the whole set.
    ns_param_dns_timeout = 300;
    FakeDns dns;
    dns.handler = [](const DnsQuery &q) -> std::vector<DnsReply> {
        const std::string &n = q.name;
        // Offset 12 is the first byte after the header, where the question's name begins, so this
        // pointer stands for the name that was asked.
        const std::string ptr = dns_pointer(12);
        if (n == "a.test" || n == "dot.test") return {{dns_answer_a(q, n == "a.test" ? "127.0.0.7" : "127.0.0.15")}};
        // The address belongs to alias.test, not to the name asked, so the resolver gets it by
        // accepting the A record that follows the CNAME.
        if (n == "cname.test")
            return {{dns_header(q, 0, 1, 2) + q.question + dns_rr(ptr, 5, dns_wire_name("alias.test")) +
                     dns_rr(dns_wire_name("alias.test"), 1, dns_a_data("127.0.0.8"))}};
        if (n == "compressed.test") {
            // CNAME "alias" + the question's "test"; the A record's owner points at that data.
            std::string head = dns_header(q, 0, 1, 2) + q.question;
            // The literal is split because "\x05alias" would take the first letter into the escape
            // and give the byte 0x5A. The pointer skips the length byte and the 10 letters of
            // "compressed": 12 + 11 = 23, the start of "test".
            std::string cname = dns_rr(ptr, 5,
                                       "\x05"
                                       "alias" +
                                           dns_pointer(12 + 11));
            // Past the CNAME's 2-byte owner and 10 bytes of type, class, TTL and length lies its
            // data. With a 12-byte header and a 21-byte question that is 33 + 12 = 45, where
            // "alias" begins.
            unsigned rdata = (unsigned)(head.size() + 2 + 10);
            return {{head + cname + dns_rr(dns_pointer(rdata), 1, dns_a_data("127.0.0.9"))}};
        }
        // Flags 0x8380 are a response with the truncation bit set. The address that did fit is
        // used all the same.
        if (n == "tc.test")
            return {{dns_header(q, 0, 1, 1, 0x8380) + q.question + dns_rr(ptr, 1, dns_a_data("127.0.0.12"))}};
        if (n == "nx.test") return {{dns_answer_rcode(q, 3)}};
        if (n == "empty.test") return {{dns_answer_rcode(q, 0)}};
        if (n == "servfail.test")
            return {{dns_header(q, 2, 1, 1) + q.question + dns_rr(ptr, 1, dns_a_data("127.0.0.10"))}};
        if (n == "aaaa.test")
            return {{dns_header(q, 0, 1, 2) + q.question + dns_rr(ptr, 28, std::string(16, '\1')) +
                     dns_rr(ptr, 1, dns_a_data("127.0.0.11"))}};
        if (n == "zero.test") return {{dns_answer_a(q, "0.0.0.0")}};
        if (n == "cut.test") {
            // Two of the address's four bytes are missing, so the record's stated length runs past
            // the end of the message.
            std::string m = dns_answer_a(q, "127.0.0.13");
            return {{m.substr(0, m.size() - 2)}};
        }
        if (n == "loop.test") {
            // The owner's label starts at head.size() and its pointer leads back there. A decoder
            // without a limit on pointers would go round for ever.
            std::string head = dns_header(q, 0, 1, 1) + q.question;
            std::string owner = "\x01"
                                "a" +
                dns_pointer((unsigned)head.size());  // back to itself
            return {{head + dns_rr(owner, 1, dns_a_data("127.0.0.14"))}};
        }
        // The zeros alone take the message past 512 bytes, the size limit of plain DNS over UDP,
        // though the answer at its front is complete.
        if (n == "big.test") return {{dns_answer_a(q, "127.0.0.16") + std::string(600, '\0')}};
        // Both answers are well formed and both set the second field of DnsReply. Neither is taken
        // and neither leaves a "not parsed" line, so the lookup runs into its deadline.
        if (n == "stranger.test") return {{dns_answer_a(q, "127.0.0.17"), 1}, {dns_answer_a(q, "127.0.0.17"), 2}};
        return {};
    };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    start("127.0.0.1");
    // 2306 stands where an answer said no, 2305 where nothing usable came before the deadline. An
    // unusable answer is thus treated as silence and does not end the query. The key is the name
    // as asked, so "dot.test." keeps its dot here while the server sees it without.
    std::map<std::string, std::string> want = {
        {"a.test", "127.0.0.7"},          {"dot.test.", "127.0.0.15"},     {"cname.test", "127.0.0.8"},
        {"compressed.test", "127.0.0.9"}, {"tc.test", "127.0.0.12"},       {"nx.test", "error 2306"},
        {"empty.test", "error 2306"},     {"servfail.test", "error 2306"}, {"aaaa.test", "error 2306"},
        {"zero.test", "error 2306"},      {"cut.test", "error 2305"},      {"loop.test", "error 2305"},
        {"big.test", "error 2305"},       {"stranger.test", "error 2305"},
    };
    std::map<std::string, uint32_t> ids;
    // All the names are asked before the first poll, so their deadlines run side by side and the
    // timeouts do not add up.
    for (const auto &w : want) ids[w.first] = ask(w.first)->id;
    ASSERT_TRUE(poll_until(
        [&] {
            for (const auto &i : ids)
                if (outcome(i.second).empty()) return false;
            return true;
        },
        3000));
    for (const auto &w : want) EXPECT_EQ(outcome(ids[w.first]), w.second) << w.first;
    EXPECT_EQ(logs.count(" DNS | lookup failed: nx.test"), 1);
    EXPECT_EQ(logs.count(" DNS | resolved: compressed.test = 127.0.0.9"), 1);
    EXPECT_EQ(logs.count(" DNS | error: not parsed"), 3);  // cut, loop, big
    EXPECT_EQ(dns.count("dot.test"), 1u);
    // Transaction ids are drawn at random, not counted up.
    std::vector<DnsQuery> qs = dns.all();
    // Counts neighbouring queries whose ids differ by one, reading the two bytes in either order:
    // 00 FF then 01 00 is 255 then 256 in one of them. The mask lets 65535 be followed by 0.
    // Fourteen queries make 13 pairs; a counter would match in all of them, so one pair that does
    // not is enough.
    int counted = 0;
    for (size_t i = 1; i < qs.size(); i++) {
        // Through unsigned char, since a plain char of 0x80 or more may be negative and would fill
        // the upper bits of the result.
        auto u = [](const std::string &id, int k) { return (unsigned)(unsigned char)id[k]; };
        unsigned prev_le = u(qs[i - 1].id, 0) | u(qs[i - 1].id, 1) << 8, cur_le = u(qs[i].id, 0) | u(qs[i].id, 1) << 8;
        unsigned prev_be = u(qs[i - 1].id, 1) | u(qs[i - 1].id, 0) << 8, cur_be = u(qs[i].id, 1) | u(qs[i].id, 0) << 8;
        counted += ((prev_le + 1) & 0xFFFF) == cur_le || ((prev_be + 1) & 0xFFFF) == cur_be;
    }
    EXPECT_LT(counted, (int)qs.size() - 1);
}

TEST_F(Dns, OnlyTheAnswerToTheQuestionAskedIsTaken) {
    FakeDns dns;
    dns.handler = [](const DnsQuery &q) -> std::vector<DnsReply> {
        DnsQuery other_id = q;
        // The exclusive or with a non-zero value makes the first byte differ for certain, whatever
        // id was drawn.
        other_id.id = std::string{(char)(q.id[0] ^ 0x5A), q.id[1]};
        std::string bad = dns_answer_a(q, "127.0.0.66");
        // One byte short of a DNS header, so not even the counts can be read in full.
        std::string short_one = bad.substr(0, 11);
        std::string two_questions =
            dns_header(q, 0, 2, 1) + q.question + q.question + dns_rr(dns_pointer(12), 1, dns_a_data("127.0.0.66"));
        std::string eleven_answers = dns_header(q, 0, 1, 11) + q.question;
        for (int i = 0; i < 11; i++) eleven_answers += dns_rr(dns_pointer(12), 1, dns_a_data("127.0.0.66"));
        DnsQuery aaaa = q;
        aaaa.question = dns_wire_name(q.name) + dns_u16(28) + dns_u16(1);
        std::string good = dns_answer_a(q, "127.0.0.1");
        // The order matters: the wrong answers go out before the good one, so taking any of them
        // would show as 127.0.0.66. Of those logged, the id and the clear response bit give one
        // line each, the two names and the type three, and the last three shapes "not parsed".
        return {
            {dns_answer_a(other_id, "127.0.0.66")},  // unknown id
            {dns_header(q, 0, 1, 1, 0x0100) + q.question +
             dns_rr(dns_pointer(12), 1, dns_a_data("127.0.0.66"))},  // QR clear
            {answer_for(q, "y.test")},                               // other name
            {answer_for(q, "X.test")},                               // other case
            {dns_answer_a(aaaa, "127.0.0.66")},                      // other type
            {short_one},
            {two_questions},
            {eleven_answers},
            {bad, 1},
            {bad, 2},
            {good},
            {dns_answer_a(q, "127.0.0.67")},  // the query and its socket have ended: never read
        };
    };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    start("127.0.0.1");
    uint32_t id = ask("x.test")->id;
    ASSERT_TRUE(wait_outcome(id));
    EXPECT_EQ(outcome(id), "127.0.0.1");
    // Gives the answer sent after the good one time to arrive, so that the counts below would show
    // it if it were still read.
    poll_for(50);
    EXPECT_EQ(logs.count(" DNS | error: answer dropped: unknown id"), 1);
    EXPECT_EQ(logs.count(" DNS | error: answer dropped: not a response"), 1);
    EXPECT_EQ(logs.count(" DNS | error: answer dropped: other question"), 3);
    EXPECT_EQ(logs.count(" DNS | error: not parsed"), 3);
    EXPECT_EQ(logs.count(" DNS | resolved: "), 1);
    uint32_t again = ask("x.test")->id;  // from the cache: the late answer changed nothing
    // No poll comes between asking and checking: a cached answer is delivered before ask()
    // returns.
    EXPECT_EQ(outcome(again), "127.0.0.1");
    EXPECT_EQ(dns.count(), 1u);
}

// ---- query sockets -------------------------------------------------------------------------

uint16_t port_of(const sockaddr_in &sa) { return ntohs(sa.sin_port); }

// Every query leaves from a socket of its own, dialled to its server from a port the kernel
// picks: lookups one after another leave from different ports (a port an earlier query freed
// may come again by chance), lookups out at the same time from as many ports as there are; each
// socket ends with its query.
TEST_F(Dns, EachQueryLeavesFromAPortOfItsOwn) {
    FakeDns dns;
    // Shared with the handler, which looks at it for each query, so the test can turn the server
    // silent without restarting it.
    std::atomic<bool> answer{true};
    dns.handler = [&](const DnsQuery &q) {
        return answer ? std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.1")}} : std::vector<DnsReply>{};
    };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    start("127.0.0.1");
    const int n = 8;
    for (int i = 0; i < n; i++) {
        uint32_t id = ask("row" + std::to_string(i) + ".test")->id;
        ASSERT_TRUE(wait_outcome(id));
        EXPECT_EQ(outcome(id), "127.0.0.1");
        // Checked after every lookup, so a socket kept for reuse would fail here at the first
        // name.
        EXPECT_TRUE(queries().empty()) << "the socket ended with its query";
    }
    std::set<uint16_t> in_a_row;
    for (const DnsQuery &q : dns.all()) in_a_row.insert(port_of(q.from));
    // One repeat among the eight is allowed, because the kernel may hand out a port again once it
    // is free.
    EXPECT_GE(in_a_row.size(), (size_t)n - 1);

    // With no answers the next eight sockets stay open together, and two sockets dialled to the
    // same server cannot then share a local port.
    answer = false;
    std::vector<uint32_t> ids;
    for (int i = 0; i < n; i++) ids.push_back(ask("together" + std::to_string(i) + ".test")->id);
    // Read without a poll in between: each ask() has already made and connected its query's
    // socket.
    std::vector<ns_connection *> out = queries();
    ASSERT_EQ(out.size(), (size_t)n);
    std::set<uint16_t> local;
    for (ns_connection *q : out) {
        sockaddr_in sa;
        socklen_t sl = sizeof sa;
        // getpeername fails on an unconnected UDP socket, so success alone proves the connect. A
        // connected socket is given datagrams from its peer only.
        ASSERT_EQ(getpeername(q->fd, (sockaddr *)&sa, &sl), 0) << "connected to its server";
        EXPECT_EQ(dotted(ntohl(sa.sin_addr.s_addr)), "127.0.0.1");
        EXPECT_EQ(port_of(sa), 53);
        // getpeername wrote the length it used into sl, so it is set again for the next call.
        sl = sizeof sa;
        ASSERT_EQ(getsockname(q->fd, (sockaddr *)&sa, &sl), 0);
        local.insert(port_of(sa));
    }
    EXPECT_EQ(local.size(), (size_t)n);
    // Eight answered queries and eight silent ones make 16. Waiting for them all keeps the
    // comparison below from running on a partial set.
    ASSERT_TRUE(poll_until([&] { return dns.count() == 2u * n; }, 2000));
    std::set<uint16_t> together;
    for (const DnsQuery &q : dns.all())
        if (q.name.rfind("together", 0) == 0) together.insert(port_of(q.from));
    EXPECT_EQ(together, local);
}

// An answer with the right id and question that comes on the socket of another query (as one
// would that tries every id at a port it saw) is not taken; the query it names takes only what
// comes on its own socket.
TEST_F(Dns, AnAnswerOnTheSocketOfAnotherQueryIsNotTaken) {
    ns_param_dns_timeout = 300;
    FakeDns dns;
    std::mutex m;
    sockaddr_in first{};
    dns.handler = [&](const DnsQuery &q) -> std::vector<DnsReply> {
        std::lock_guard<std::mutex> g(m);
        if (q.name == "first.test") {
            first = q.from;  // left unanswered: its socket stays open
            return {};
        }
        // Carries the id and question of second.test but goes to the socket of first.test, and it
        // is sent ahead of the true answer. If ids were looked up across all queries, second.test
        // would resolve to 127.0.0.66.
        DnsReply forged{dns_answer_a(q, "127.0.0.66")};
        forged.to = first;
        return {forged, {dns_answer_a(q, "127.0.0.1")}};
    };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    start("127.0.0.1");
    uint32_t a = ask("first.test")->id;
    // The handler must have noted the address of first.test before second.test is asked, or the
    // forged answer would have nowhere to go.
    ASSERT_TRUE(poll_until([&] { return dns.count() == 1; }, 2000));
    uint32_t b = ask("second.test")->id;
    ASSERT_TRUE(wait_outcome(b));
    EXPECT_EQ(outcome(b), "127.0.0.1");
    // The socket of first.test knows its own query's id and no other, so an id in use elsewhere is
    // unknown there.
    EXPECT_EQ(logs.count(" DNS | error: answer dropped: unknown id"), 1) << logs.text();
    ASSERT_TRUE(wait_outcome(a));
    EXPECT_EQ(outcome(a), "error 2305");
    std::vector<DnsQuery> qs = dns.all();
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_NE(port_of(qs[0].from), port_of(qs[1].from));
}

// A socket that cannot be had (no descriptor left: EMFILE) is no failure of the lookup: the query
// goes out once one is free again, within its deadline; when none is free by then it times out,
// and the next lookup asks again.
TEST_F(Dns, NoDescriptorForAQueryIsTriedAgain) {
    FakeDns dns;
    dns.handler = [](const DnsQuery &q) { return std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.1")}}; };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    start("127.0.0.1");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Uses up the process's descriptors: it lowers the soft limit and duplicates descriptor 0
    // until dup fails. The hard limit stays as it was, so release() can raise the soft one again.
    // The destructor calls release() as well, which also covers an assertion that leaves the block
    // early; a second call finds nothing left to close.
    struct Exhausted {
        std::vector<int> held;
        rlimit saved;
        explicit Exhausted(const rlimit &r) : saved(r) {
            rlimit low = r;
            low.rlim_cur = 512;
            setrlimit(RLIMIT_NOFILE, &low);
            for (int f; (f = dup(0)) >= 0;) held.push_back(f);
        }
        void release() {
            for (int f : held) close(f);
            held.clear();
            setrlimit(RLIMIT_NOFILE, &saved);
        }
        ~Exhausted() { release(); }
    };
    {
        ns_param_dns_timeout = 5000;  // ample: the descriptors come back well within it
        Exhausted none(saved);
        ASSERT_EQ(errno, EMFILE);
        uint32_t late = ask("late.test")->id;
        // The error line shows that the socket was tried and refused. Only then do an empty
        // outcome and no query at the server mean that the lookup is waiting to try again.
        ASSERT_TRUE(poll_until([&] { return logs.count(" DNS | ERROR: ") >= 1; }, 2000)) << logs.text();
        poll_for(50);
        EXPECT_EQ(outcome(late), "");
        EXPECT_EQ(dns.count(), 0u);
        none.release();
        ASSERT_TRUE(wait_outcome(late));
        EXPECT_EQ(outcome(late), "127.0.0.1");
        EXPECT_EQ(dns.count("late.test"), 1u);
        // Its client connects and fails (nothing listens): its descriptor is free again.
        ASSERT_TRUE(poll_until([&] { return ns_get_connection(late) == nullptr; }, 2000));
    }
    {
        ns_param_dns_timeout = 300;
        Exhausted none(saved);
        uint32_t never = ask("never.test")->id;
        ASSERT_TRUE(wait_outcome(never));
        EXPECT_EQ(outcome(never), "error 2305");
    }
    // The timed-out lookup left no failure in the cache to answer from, so this one sends a query
    // of its own.
    uint32_t again = ask("never.test")->id;
    ASSERT_TRUE(wait_outcome(again));
    EXPECT_EQ(outcome(again), "127.0.0.1");
    EXPECT_EQ(logs.count(" DNS | resolved from cache: never.test"), 0);
}

// ---- cache and servers ---------------------------------------------------------------------

TEST_F(Dns, CacheExpiryAndTheNextServerAfterAFailure) {
    ns_param_dns_cashetime = 300;
    // A failure is kept for the query timeout, an address for the cache time. The nx.test steps
    // wait 20 + 250 = 270, past 200 but short of 300, so they would fail if failures were kept as
    // long as addresses.
    ns_param_dns_timeout = 200;
    FakeDns one, two;
    one.handler = [](const DnsQuery &q) {
        return std::vector<DnsReply>{{q.name == "nx.test" ? dns_answer_rcode(q, 3) : dns_answer_a(q, "127.0.0.1")}};
    };
    // Answers every name with an address that the first server does not use, so the outcome tells
    // which of the two was asked.
    two.handler = [](const DnsQuery &q) { return std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.2")}}; };
    ASSERT_TRUE(one.start("127.0.0.1")) << strerror(errno);
    ASSERT_TRUE(two.start("127.0.0.2")) << strerror(errno);
    start("127.0.0.1,127.0.0.2");

    uint32_t first = ask("c.test")->id;
    ASSERT_TRUE(wait_outcome(first));
    EXPECT_EQ(outcome(first), "127.0.0.1");
    uint32_t cached = ask("c.test")->id;  // answered on the spot
    EXPECT_EQ(outcome(cached), "127.0.0.1");
    EXPECT_EQ(logs.count(" DNS | resolved from cache: c.test"), 1);
    EXPECT_EQ(one.count(), 1u);
    poll_for(400);  // the answer has expired
    // An expired address is no failure, so the name stays with its server. The second server's
    // count for c.test is still 0 at the end.
    uint32_t later = ask("c.test")->id;
    ASSERT_TRUE(wait_outcome(later));
    EXPECT_EQ(outcome(later), "127.0.0.1") << "asked again, of the same server";
    EXPECT_EQ(one.count("c.test"), 2u);

    uint32_t nx = ask("nx.test")->id;
    ASSERT_TRUE(wait_outcome(nx));
    EXPECT_EQ(outcome(nx), "error 2306");
    uint32_t nx_cached = ask("nx.test")->id;
    poll_for(20);
    EXPECT_EQ(outcome(nx_cached), "error 2306");
    EXPECT_EQ(logs.count(" DNS | resolved from cache: nx.test"), 1);
    EXPECT_EQ(one.count("nx.test"), 1u);
    poll_for(250);  // the failure has expired: the next server is asked
    uint32_t nx_later = ask("nx.test")->id;
    ASSERT_TRUE(wait_outcome(nx_later));
    EXPECT_EQ(outcome(nx_later), "127.0.0.2");
    EXPECT_EQ(two.count(), 1u);
    EXPECT_EQ(two.count("c.test"), 0u);
}

TEST_F(Dns, SilenceTimesOutThenTheNextServerIsAskedWrappingToTheFirst) {
    ns_param_dns_timeout = 150;
    std::atomic<bool> one_answers{false};
    FakeDns one, two;
    one.handler = [&](const DnsQuery &q) {
        return one_answers ? std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.1")}} : std::vector<DnsReply>{};
    };
    two.handler = [](const DnsQuery &q) {
        return q.name == "s.test" ? std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.2")}} : std::vector<DnsReply>{};
    };
    ASSERT_TRUE(one.start("127.0.0.1")) << strerror(errno);
    ASSERT_TRUE(two.start("127.0.0.2")) << strerror(errno);
    start("127.0.0.1,127.0.0.2");

    int64_t t0 = now_ms();
    uint32_t s1 = ask("s.test")->id;
    ASSERT_TRUE(wait_outcome(s1));
    EXPECT_EQ(outcome(s1), "error 2305");
    // The time runs from before the query was sent. 140 instead of 150 leaves a little room
    // between the clocks.
    EXPECT_GE(rec.first(NS_EV_ERROR, s1)->at - t0, 140);
    uint32_t s2 = ask("s.test")->id;
    ASSERT_TRUE(wait_outcome(s2));
    EXPECT_EQ(outcome(s2), "127.0.0.2");

    // Each name keeps its own place in the server list: v.test starts at the first server although
    // s.test has just moved to the second. Its three lookups go to the first, the second and the
    // first again, which the counts of 2 and 1 confirm.
    uint32_t v1 = ask("v.test")->id;
    ASSERT_TRUE(wait_outcome(v1));
    uint32_t v2 = ask("v.test")->id;
    ASSERT_TRUE(wait_outcome(v2));
    one_answers = true;
    uint32_t v3 = ask("v.test")->id;
    ASSERT_TRUE(wait_outcome(v3));
    EXPECT_EQ(outcome(v1), "error 2305");
    EXPECT_EQ(outcome(v2), "error 2305");
    EXPECT_EQ(outcome(v3), "127.0.0.1");
    EXPECT_EQ(one.count("v.test"), 2u);
    EXPECT_EQ(two.count("v.test"), 1u);
}

TEST_F(Dns, FullCacheGivesWayOldestFirstAndFailsItsWaiters) {
    FakeDns dns;
    dns.handler = [](const DnsQuery &q) {
        return q.name == "silent.test" ? std::vector<DnsReply>{}
                                       : std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.1")}};
    };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    start("127.0.0.1");
    uint32_t silent = ask("silent.test")->id;
    std::vector<uint32_t> ids;
    // With silent.test this makes 256 names, which fills the cache. silent.test was asked first
    // and is therefore the oldest.
    for (int i = 1; i <= 255; i++) ids.push_back(ask("n" + std::to_string(i) + ".test")->id);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_RESOLVED) == 255; }, 5000));
    EXPECT_EQ(outcome(silent), "");
    ask("n256.test");  // the 257th name: the oldest entry gives way
    EXPECT_EQ(logs.count(" DNS | lookup dropped: silent.test"), 1);
    ASSERT_TRUE(wait_outcome(silent));
    // The waiter of the dropped entry gets the code of a failed lookup, not that of a timeout, and
    // does not sit out the deadline.
    EXPECT_EQ(outcome(silent), "error 2306");
    ask("n257.test");  // n1 gives way
    // Asking n1 again takes a place in turn, which costs n2 its entry. That is why n3, now the
    // oldest, is the one looked for in the cache below.
    uint32_t n1 = ask("n1.test")->id;
    ASSERT_TRUE(wait_outcome(n1));
    EXPECT_EQ(outcome(n1), "127.0.0.1");
    EXPECT_EQ(dns.count("n1.test"), 2u) << "asked again";
    uint32_t n3 = ask("n3.test")->id;
    EXPECT_EQ(outcome(n3), "127.0.0.1");
    EXPECT_EQ(logs.count(" DNS | resolved from cache: n3.test"), 1);
    EXPECT_EQ(dns.count("n3.test"), 1u);
}

TEST_F(Dns, NamesThatCannotBeAskedFailAtOnce) {
    FakeDns dns;
    dns.handler = [](const DnsQuery &q) { return std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.1")}}; };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    start("127.0.0.1");
    std::string label63(63, 'a'), label64(64, 'a');
    // Three labels of 63, three dots and 61 more characters make 253, the longest name that fits
    // DNS's 255 bytes on the wire. One more character leaves the last label at 62, so the total
    // length is then all that is wrong with it.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    for (const std::string &bad : {std::string(""), std::string("."), std::string("a..b"), std::string(".a"),
                                   label64 + ".test", name253 + "c"}) {
        SCOPED_TRACE(bad);
        ns_connection *c = ask(bad);
        // No poll has run, so the error was set inside ns_connect and the record can still be read
        // through the pointer.
        EXPECT_EQ(c->error, NS_ERROR_DNS_RESOLVE);
        EXPECT_FALSE(c->state & NS_STATE_RESOLVING);
        ASSERT_FALSE(logs.lines.empty());
        // At most 200 characters of the name are compared, so the log line need not show a
        // 254-character name whole.
        EXPECT_NE(logs.lines.back().find(" DNS | lookup failed: " + bad.substr(0, 200)), std::string::npos);
    }
    uint32_t longest = ask(name253)->id;
    uint32_t long_label = ask(label63 + ".test")->id;
    ASSERT_TRUE(wait_outcome(longest));
    ASSERT_TRUE(wait_outcome(long_label));
    EXPECT_EQ(outcome(longest), "127.0.0.1");
    EXPECT_EQ(outcome(long_label), "127.0.0.1");
    // Two queries for the two names at the limit: none of the refused names reached the server.
    EXPECT_EQ(dns.count(), 2u);
}

// A query whose socket fails after it went out (refused: nothing listens at the server's port)
// runs into its deadline; the next one goes out on a socket of its own.
TEST_F(Dns, QueryWhoseSocketFailsTimesOutAndTheNextGoesOut) {
    ns_param_dns_timeout = 200;
    start("127.0.0.1");
    uint32_t refused = ask("r.test")->id;  // nothing listens yet: the kernel refuses the query
    // The refusal comes back to the connected socket as an error on a later poll, so it is waited
    // for. The lookup itself is still open at that point.
    ASSERT_TRUE(poll_until([&] { return logs.count(" DNS | ERROR: ") == 1; }, 2000));
    ASSERT_TRUE(wait_outcome(refused));
    EXPECT_EQ(outcome(refused), "error 2305");
    EXPECT_EQ(logs.count(" DNS | delete socket"), 1);
    EXPECT_EQ(logs.count(" DNS | create socket"), 1) << "not made anew for a query that went out";
    FakeDns dns;
    dns.handler = [](const DnsQuery &q) { return std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.1")}}; };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    // The server is up by now. The earlier timeout is not answered from the cache, so this lookup
    // sends a query and succeeds.
    uint32_t later = ask("r.test")->id;
    ASSERT_TRUE(wait_outcome(later));
    EXPECT_EQ(outcome(later), "127.0.0.1");
}

TEST_F(Dns, UdpClientSendsWhatWasQueuedWhileResolving) {
    UdpPeer peer;
    if (!peer.start()) GTEST_SKIP() << "python3 is needed for the UDP peer";
    uint16_t pp = peer.open("p");
    ASSERT_NE(pp, 0);
    FakeDns dns;
    dns.handler = [](const DnsQuery &q) { return std::vector<DnsReply>{{dns_answer_a(q, "127.0.0.1")}}; };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    start("127.0.0.1");
    ns_connection *c = ns_udp_create("peer.test", pp, ns_recorder_cb, &rec);
    EXPECT_TRUE(c->state & NS_STATE_RESOLVING);
    EXPECT_EQ(logs.count(" UDP | UDP resolve peer.test"), 1);
    // The address is not known yet, so both datagrams have to be held and then sent in the order
    // they were queued.
    ns_send(c, "one", 3);
    ns_send(c, "two", 3);
    // Passed to the peer's recv so that the stack keeps running while the test waits. Without it
    // neither the lookup nor the queued sends would get any further.
    auto turn = [] { ns_poll(); };
    std::string d;
    ASSERT_TRUE(peer.recv("p", &d, nullptr, 2000, turn));
    EXPECT_EQ(d, "one");
    ASSERT_TRUE(peer.recv("p", &d, nullptr, 2000, turn));
    EXPECT_EQ(d, "two");
    EXPECT_EQ(rec.sequence(c->id), std::vector<int>({NS_EV_CREATED, NS_EV_RESOLVED, NS_EV_UDP_READY}));
    EXPECT_EQ(((ns_udp_address *)c->address)->ip, 0x7F000001u);
}

TEST_F(Dns, UdpClientOfANameThatFailsRetriesQuietly) {
    ns_param_dns_timeout = 1000;  // the failure stays cached through the test
    FakeDns dns;
    dns.handler = [](const DnsQuery &q) { return std::vector<DnsReply>{{dns_answer_rcode(q, 3)}}; };
    ASSERT_TRUE(dns.start()) << strerror(errno);
    start("127.0.0.1");
    ns_connection *c = ns_udp_create("nx.test", 9, ns_recorder_cb, &rec);
    // Ten passes, within the failure's time in the cache.
    poll_until([&] { return rec.count_value(NS_EV_ERROR, NS_ERROR_DNS_RESOLVE, c->id) >= 10; }, 900);
    EXPECT_GE(rec.count_value(NS_EV_ERROR, NS_ERROR_DNS_RESOLVE, c->id), 10) << "retried at every pass";
    // The errors go to the callback at each pass, while the log has one error line and the server
    // one query. The repeats are served from the cached failure and stay out of the log.
    EXPECT_EQ(logs.count(" UDP | ERROR: "), 1);
    EXPECT_EQ(logs.count(" UDP | UDP resolve nx.test"), 2);  // at creation and at the first retry
    EXPECT_EQ(logs.count(" DNS | resolved from cache: nx.test"), 1);
    EXPECT_EQ(dns.count(), 1u);
    EXPECT_EQ(rec.count(NS_EV_UDP_READY, c->id), 0);
}

// ---- name decoding -------------------------------------------------------------------------

TEST(DnsName, DecodingFollowsPointersWithinLimits) {
    // Twelve bytes in place of a header, so that offsets count from the start of a message as they
    // do in real pointers.
    std::string m(12, '\0');
    m += dns_wire_name("www.example.com");  // 12
    size_t mail = m.size();
    // Offset 16 is 12 plus the four bytes of "www" with its length, so the pointer joins the first
    // name at "example".
    m += "\x04mail" + dns_pointer(16);  // mail + example.com
    size_t to_ptr = m.size();
    // mail + 5 skips the length byte and the four letters and lands on the two pointer bytes
    // themselves.
    m += dns_pointer((unsigned)mail + 5);  // points at a pointer
    size_t label_then = m.size();
    m += "\x01"
         "a" +
        dns_pointer((unsigned)to_ptr);
    size_t flagged = m.size();
    m += std::string("\x40\x0c", 2);  // either top bit starts a pointer
    // Builds names that each hold one letter and a pointer to the name before. chain[0] is "z", so
    // chain[n] needs n pointers to reach the end.
    std::vector<size_t> chain = {m.size()};
    m += dns_wire_name("z");
    for (char ch = 'a'; ch <= 'f'; ch++) {
        size_t at = m.size();
        m += std::string(1, '\x01') + ch + dns_pointer((unsigned)chain.back());
        chain.push_back(at);
    }
    size_t long_name = m.size();
    // Five labels of 63 take 5 * 64 + 1 = 321 bytes, while their text would be 319 characters,
    // more than out can hold.
    for (int i = 0; i < 5; i++) m += "\x3f" + std::string(63, (char)('p' + i));
    m += '\0';
    // The third field is what the name takes up at its own offset, pointers not followed: "mail"
    // is 5 bytes and its pointer 2, so 7. A pointer that leads straight to another pointer ends
    // the text there, as in to_ptr and label_then. A return of 0 means the name was refused.
    struct Case {
        size_t off;
        std::string text;
        size_t used;
    } cases[] = {
        {12, "www.example.com", 17},
        {mail, "mail.example.com", 7},
        {to_ptr, "", 2},
        {label_then, "a", 4},
        {flagged, "www.example.com", 2},
        {chain[5], "e.d.c.b.a.z", 4},  // five pointers deep
        {chain[6], "", 0},             // six
    };
    char out[256];
    const uint8_t *u = (const uint8_t *)m.data();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off);
        EXPECT_EQ(ns_dns_parse_name(u, m.size(), c.off, out), c.used);
        // After a refusal the text in out means nothing, so it is not compared.
        if (c.used) {
            EXPECT_EQ(std::string(out), c.text);
        }
    }
    // A name too long for the buffer is not refused: its full length is returned, so a caller can
    // still step over it, and the text is cut at 255 characters plus the ending zero.
    EXPECT_EQ(ns_dns_parse_name(u, m.size(), long_name, out), 5u * 64u + 1u);
    EXPECT_EQ(strlen(out), 255u);
    EXPECT_EQ(std::string(out, 64), std::string(63, 'p') + ".");
    // Past the end: a label, a pointer's second byte, a pointer's target, a missing zero byte.
    std::string cut = std::string(12, '\0') +
        "\x05"
        "ab";
    EXPECT_EQ(ns_dns_parse_name((const uint8_t *)cut.data(), cut.size(), 12, out), 0u);
    std::string half = std::string(12, '\0') + "\xc0";
    EXPECT_EQ(ns_dns_parse_name((const uint8_t *)half.data(), half.size(), 12, out), 0u);
    std::string far = std::string(12, '\0') + dns_pointer(200);
    EXPECT_EQ(ns_dns_parse_name((const uint8_t *)far.data(), far.size(), 12, out), 0u);
    std::string open_end = std::string(12, '\0') +
        "\x01"
        "a";
    EXPECT_EQ(ns_dns_parse_name((const uint8_t *)open_end.data(), open_end.size(), 12, out), 0u);
}

}  // namespace
