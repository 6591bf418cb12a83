// UDP endpoints of the network core against an independent peer: Python sockets on loopback
// (tests/support/udp_peer.py), driven line by line while the loop turns.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "ns.h"
#include "ns_events.h"
#include "ns_udp.h"
#include "rawsock.h"
#include "udp_peer.h"

namespace {

uint16_t local_port(int fd) { return raw_local_port(fd); }

// Runs the core between ns_init and ns_free for one test. A skip in SetUp leaves out the test body
// but not TearDown, so the two calls stay paired.
class Udp : public ::testing::Test {
  protected:
    uint32_t saved_interval = ns_param_poll_interval;
    UdpPeer peer;
    NsLogCapture logs;  // the core's log lines from construction to destruction
    NsRecorder rec;
    // Given to the peer's waits, so that the endpoints under test go on working while Python's
    // answer is awaited.
    std::function<void()> turn = [] { ns_poll(); };

    void SetUp() override {
        ns_param_poll_interval = 10;
        ns_init();
        // Opening a throwaway socket shows that the script really answers, not only that a process
        // was started.
        if (!peer.start() || !peer.open("probe")) GTEST_SKIP() << "python3 is needed for the UDP peer";
    }
    void TearDown() override {
        // The handler may hold references to locals of the finished test body, so it has to go
        // before ns_free can raise further events.
        rec.on = nullptr;
        ns_free();
        ns_param_poll_interval = saved_interval;
    }
    // The next datagram of the peer's socket name.
    std::string received(const std::string &name, uint16_t *from = nullptr, int timeout_ms = 2000) {
        std::string d;
        // A marker instead of an empty string: an empty datagram and silence stay distinct, and a
        // test can expect silence.
        if (!peer.recv(name, &d, from, timeout_ms, turn)) return "<nothing>";
        return d;
    }
    // Each data event of a UDP record stands for one datagram. An id without events gets an empty
    // entry and counts as 0.
    size_t datagrams(uint32_t id) { return rec.chunks[id].size(); }
};

TEST_F(Udp, DialledRecordSendsEachSendAsOneDatagram) {
    uint16_t pp = peer.open("p");
    ns_connection *c = ns_udp_create("127.0.0.1", pp, ns_recorder_cb, &rec);
    ASSERT_NE(c, nullptr);
    // Both events have come by the time the call returns, without a turn of the loop.
    EXPECT_EQ(rec.sequence(c->id), std::vector<int>({NS_EV_CREATED, NS_EV_UDP_READY}));
    EXPECT_EQ(ns_type(c), (unsigned)NS_TYPE_UDP);
    EXPECT_EQ(c->kind, NS_KIND_UDP | NS_KIND_CLIENT);
    EXPECT_TRUE(c->status & NS_STATUS_LOCAL);
    ASSERT_GE(c->fd, 0);
    sockaddr_in sa;
    socklen_t sl = sizeof sa;
    // getpeername fails on an unconnected socket, so success alone proves the connect.
    ASSERT_EQ(getpeername(c->fd, (sockaddr *)&sa, &sl), 0) << "the socket is connected to its peer";
    EXPECT_EQ(ntohs(sa.sin_port), pp);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x7F000001u);
    EXPECT_EQ(logs.count(" UDP | create socket"), 1);
    EXPECT_EQ(logs.count(" UDP | setup address: 127.0.0.1:" + std::to_string(pp)), 1);

    ns_send(c, "one", 3);
    // With -1 the length is taken from the terminated string, 4 bytes here.
    ns_send(c, "two!", -1);
    ns_push(c, "a", 1);  // queued datagrams keep their bounds
    ns_push(c, "bb", 2);
    ns_flush(c);
    ns_printf(c, "n=%d", 5);
    uint16_t from = 0;
    for (const char *want : {"one", "two!", "a", "bb", "n=5"}) EXPECT_EQ(received("p", &from), want);
    EXPECT_EQ(from, local_port(c->fd));
    // Five datagrams but four events: "a" and "bb" left in the same flush.
    EXPECT_EQ(rec.count(NS_EV_SENT, c->id), 4);  // one per flush that emptied the queue

    ns_connection *d = ns_udp_create(nullptr, pp, ns_recorder_cb, &rec);  // no host: 127.0.0.1
    EXPECT_STREQ(((ns_udp_address *)d->address)->host, "127.0.0.1");
    ns_send(d, "default", 7);
    EXPECT_EQ(received("p", &from), "default");
    EXPECT_EQ(from, local_port(d->fd));
}

TEST_F(Udp, StrangerNeverReachesNorRedirectsADialledRecord) {
    uint16_t pp = peer.open("p");
    ASSERT_NE(peer.open("s"), 0);
    ns_connection *c = ns_udp_create("127.0.0.1", pp, ns_recorder_cb, &rec);
    uint16_t lp = local_port(c->fd);
    // The stranger sends first, so that its datagram would be the first chunk if it got through.
    ASSERT_TRUE(peer.send("s", lp, "from a stranger", turn));
    ASSERT_TRUE(peer.send("p", lp, "hello", turn));
    ASSERT_TRUE(poll_until([&] { return datagrams(c->id) >= 1; }, 2000));
    // Gives an unwanted datagram time to turn up before the exact comparison.
    poll_for(50);
    EXPECT_EQ(rec.chunks[c->id], std::vector<std::string>({"hello"}));
    auto *a = (ns_udp_address *)c->address;
    // The stored peer is unchanged as well, otherwise the reply below could go to the stranger.
    EXPECT_EQ(ntohs(a->peer.sin_port), pp);
    EXPECT_EQ(a->port, pp);
    ns_send(c, "reply", 5);
    EXPECT_EQ(received("p"), "reply");
    EXPECT_EQ(received("s", nullptr, 200), "<nothing>");
}

TEST_F(Udp, BoundRecordAnswersTheSenderOfTheDatagramBeingHandled) {
    ns_connection *b = ns_udp_bind(0, ns_recorder_cb, &rec);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(rec.sequence(b->id), std::vector<int>({NS_EV_UDP_BIND}));  // no NS_EV_CREATED
    EXPECT_TRUE(b->state & NS_STATE_LISTENER);
    // Port 0 lets the kernel choose, so the real port has to be asked from the socket; the log
    // line names the requested 0.
    uint16_t bp = local_port(b->fd);
    ASSERT_NE(bp, 0);
    EXPECT_EQ(logs.count("bind udp on port 0"), 1);
    ns_send(b, "nobody", 6);  // no sender to answer yet
    EXPECT_EQ(logs.count("send 6 bytes: no datagram to answer yet"), 1);

    uint16_t p1 = peer.open("p1"), p2 = peer.open("p2");
    std::vector<uint16_t> handled;
    // The record's address is rewritten for each datagram, so the sender must be read, and
    // answered, while its event is being handled.
    rec.on = [&](ns_connection *c, int ev, void *arg) {
        if (ev != NS_EV_DATA) return;
        auto *chunk = (ns_data_chunk *)arg;
        auto *a = (ns_udp_address *)c->address;
        handled.push_back(a->port);
        EXPECT_EQ(a->ip, 0x7F000001u);
        std::string reply = "re:" + std::string(chunk->data, chunk->len);
        ns_send(c, reply.data(), (ptrdiff_t)reply.size());
    };
    // All three wait in the socket before the loop reads them.
    ASSERT_TRUE(peer.send("p1", bp, "x1"));
    ASSERT_TRUE(peer.send("p2", bp, "x2"));
    ASSERT_TRUE(peer.send("p1", bp, "x3"));
    ASSERT_TRUE(poll_until([&] { return handled.size() == 3; }, 2000));
    // Reading all three before answering would leave p1 as the sender for every reply, and p2
    // would get nothing.
    EXPECT_EQ(handled, std::vector<uint16_t>({p1, p2, p1}));
    EXPECT_EQ(received("p1"), "re:x1");
    EXPECT_EQ(received("p1"), "re:x3");
    EXPECT_EQ(received("p2"), "re:x2");
    rec.on = nullptr;
    ns_send(b, "last", 4);  // outside a handler: the last sender
    EXPECT_EQ(received("p1"), "last");
    EXPECT_EQ(received("p2", nullptr, 200), "<nothing>");
}

TEST_F(Udp, OversizedSendIsRefusedForThatSendOnly) {
    uint16_t pp = peer.open("p");
    ns_connection *c = ns_udp_create("127.0.0.1", pp, ns_recorder_cb, &rec);
    uint16_t lp = local_port(c->fd);
    // The log below shows 65508 for one byte too many, so the limit is 65507: the 65535 bytes of
    // an IPv4 packet less 20 for the IP header and 8 for the UDP header.
    std::string big(NS_UDP_MAX_DATAGRAM + 1, 'x'), max(NS_UDP_MAX_DATAGRAM, 'y');
    ns_send(c, big.data(), (ptrdiff_t)big.size());
    EXPECT_EQ(logs.count("send 65508 bytes: "), 1);
    ns_send(c, max.data(), (ptrdiff_t)max.size());
    ns_send(c, "after", 5);
    // The first datagram to arrive is the one of full size: the oversized one was dropped whole,
    // not cut to fit.
    EXPECT_EQ(received("p"), max);
    EXPECT_EQ(received("p"), "after");
    // Cleared first, so that the value checked below comes from this call.
    errno = 0;
    std::string bigger(70000, 'z');
    EXPECT_EQ(ns_udp_send(c, 0x7F000001u, pp, 0, bigger.data(), (ptrdiff_t)bigger.size()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(logs.count("127.0.0.1:" + std::to_string(pp) + " <- 70000 bytes | error: "), 1);
    poll_for(50);
    EXPECT_EQ(rec.count(NS_EV_ERROR, c->id), 0);
    // A reopened socket would have been given another port by the kernel.
    EXPECT_EQ(local_port(c->fd), lp) << "the socket stays";
    ns_send(c, "still", 5);
    EXPECT_EQ(received("p"), "still");
}

TEST_F(Udp, SendNowToAnyAddressSwitchingBroadcast) {
    uint16_t pp = peer.open("p"), qp = peer.open("q");
    ns_connection *c = ns_udp_create("127.0.0.1", pp, ns_recorder_cb, &rec);
    auto broadcast_on = [&] {
        // Starts at a value the option does not have, so a failed getsockopt is not taken for off
        // or on.
        int v = -1;
        socklen_t l = sizeof v;
        getsockopt(c->fd, SOL_SOCKET, SO_BROADCAST, &v, &l);
        return v;
    };
    EXPECT_EQ(broadcast_on(), 0);
    // The fourth argument switches SO_BROADCAST on the socket, and the setting lasts until a call
    // asks for the other one.
    EXPECT_EQ(ns_udp_send(c, 0x7F000001u, pp, 1, "b1", 2), 2);
    EXPECT_EQ(broadcast_on(), 1);
    EXPECT_EQ(((ns_udp_address *)c->address)->broadcast, 1);
    EXPECT_EQ(logs.count("127.0.0.1:" + std::to_string(pp) + " <- 2 bytes | sent"), 1);
    EXPECT_EQ(ns_udp_send(c, 0x7F000001u, qp, 1, "b2", -1), 2);  // past the dialled peer
    EXPECT_EQ(broadcast_on(), 1);
    EXPECT_EQ(ns_udp_send(c, 0x7F000001u, pp, 0, "b3", 2), 2);
    EXPECT_EQ(broadcast_on(), 0);
    EXPECT_EQ(received("p"), "b1");
    EXPECT_EQ(received("q"), "b2");
    EXPECT_EQ(received("p"), "b3");
    ns_connection *closed = ns_udp_create("127.0.0.1", pp, nullptr, nullptr);
    ns_close(closed);
    errno = 0;
    // The loop has not turned since ns_close, so the record can still be passed in although its
    // socket is gone.
    EXPECT_EQ(ns_udp_send(closed, 0x7F000001u, pp, 0, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Udp, BindFailureIsLoggedOnceAndRetriedUntilThePortIsFree) {
    uint16_t held = peer.open("hold");
    ASSERT_NE(held, 0);
    std::string port = std::to_string(held);
    // A failed bind still returns a record, which stays in the list and tries again as the loop
    // turns.
    ns_connection *b = ns_udp_bind(held, ns_recorder_cb, &rec);
    poll_until([&] { return rec.count_value(NS_EV_ERROR, EADDRINUSE, b->id) >= 10; });
    // Taken once the polling has stopped, since the last pass may have gone beyond 10; the
    // comparisons below use this one figure.
    int errors = rec.count_value(NS_EV_ERROR, EADDRINUSE, b->id);
    EXPECT_GE(errors, 10) << "retried at every pass";
    EXPECT_EQ(rec.count(NS_EV_UDP_BIND, b->id), errors + 1);
    // Only the first failure is logged, while every one raises an event. A port that stays taken
    // would otherwise fill the log.
    EXPECT_EQ(logs.count(" UDP | ERROR: "), 1);
    EXPECT_EQ(logs.count("bind udp on port " + port), 2);  // the first attempt and the first retry
    EXPECT_EQ(logs.count(" UDP | delete socket"), 1);

    peer.command("close hold");
    // The command is only a line sent to another process, so the port is free for certain only
    // after this answer.
    ASSERT_FALSE(peer.expect("closed hold", 2000).empty());
    // While the bind keeps failing there may be no descriptor, so fd is tested before its port is
    // asked for.
    ASSERT_TRUE(poll_until([&] { return b->fd >= 0 && local_port(b->fd) == held; }, 2000));
    EXPECT_EQ(logs.count("bind udp on port " + port), 3) << "the bind that worked again is logged";
    int after = rec.count(NS_EV_ERROR, b->id);
    ASSERT_NE(peer.open("p"), 0);
    ASSERT_TRUE(peer.send("p", held, "in"));
    ASSERT_TRUE(poll_until([&] { return datagrams(b->id) == 1; }, 2000));
    EXPECT_EQ(rec.chunks[b->id][0], "in");
    EXPECT_EQ(rec.count(NS_EV_ERROR, b->id), after);
}

TEST_F(Udp, ErrorDropsTheSocketAndReopensItEachTimeLogged) {
    // Opened and closed again to get a port number on which nobody listens.
    uint16_t gone = peer.open("gone");
    peer.command("close gone");
    ASSERT_FALSE(peer.expect("closed gone", 2000).empty());
    ns_connection *c = ns_udp_create("127.0.0.1", gone, ns_recorder_cb, &rec);
    ns_send(c, "x", 1);  // refused by the kernel: the connected socket reports it
    // The first ready event came from creating the record, so the second means that the socket was
    // reopened after the error.
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_UDP_READY, c->id) == 2; }, 2000));
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, ECONNREFUSED, c->id), 1);
    EXPECT_EQ(logs.count(" UDP | ERROR: "), 1);
    EXPECT_EQ(logs.count(" UDP | delete socket"), 1);
    EXPECT_EQ(logs.count(" UDP | create socket"), 2);
    ns_send(c, "y", 1);  // once up again, the next failure is logged again
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_UDP_READY, c->id) == 3; }, 2000));
    // The successful reopening in between ends the silence about repeated errors, unlike the run
    // of failed binds above.
    EXPECT_EQ(logs.count(" UDP | ERROR: "), 2);
    // Neither "x" nor "y" is carried over to the new socket.
    EXPECT_EQ(c->in.len + c->out.len, 0u);
}

TEST_F(Udp, EmptyDatagramDoesNotHoldBackTheNextOne) {
    uint16_t pp = peer.open("p");
    ns_connection *c = ns_udp_create("127.0.0.1", pp, ns_recorder_cb, &rec);
    uint16_t lp = local_port(c->fd);
    // A read of 0 bytes means the end on a stream but only an empty datagram here, so the reader
    // must go on to the next one.
    ASSERT_TRUE(peer.send("p", lp, ""));
    ASSERT_TRUE(peer.send("p", lp, "after"));
    // Exactly one: the empty datagram raises no data event.
    ASSERT_TRUE(poll_until([&] { return datagrams(c->id) == 1; }, 1000));
    EXPECT_EQ(rec.chunks[c->id][0], "after");
    ns_send(c, "", 0);  // an empty send sends nothing
    ns_send(c, "z", 1);
    // Had the empty send gone out, the peer would have received "" before "z".
    EXPECT_EQ(received("p"), "z");
    EXPECT_EQ(rec.count(NS_EV_ERROR, c->id), 0);
}

}  // namespace
