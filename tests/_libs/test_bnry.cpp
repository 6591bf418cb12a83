// BNRY framing over real unix sockets (in a temp dir) and TCP on 127.0.0.1. The other side of each
// wire test is the independent framer of bnry_client.h, except one end-to-end test of the library
// against itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "bnry_client.h"
#include "ns.h"
#include "ns_bnry.h"
#include "ns_http.h"
#include "rawsock.h"

namespace {

// Drives the BNRY layer through its public calls and checks what reaches the event callback, the
// log hook and a raw peer. rec_cb copies events into a Rec, while the fixture alternates between
// pumping the peers and calling ns_poll, so the library's sockets move only while a helper such as
// run_until, run_for or feed turns the loop. BnryWire and BnryDial repeat their cases over unix
// sockets and TCP, Bnry stays on unix sockets, and the BnryPeek cases need neither loop nor
// fixture. The library's parameters and hooks are globals, so the fixture puts them back after
// each case.
uint64_t g_turn = 0;  // loop turns run by the tests

// One callback event, held by value so that a test can still read it after the connection record
// and its buffers are gone. For events other than ERROR and DISCONNECTED the code stays 0.
struct Ev {
    uint32_t id;
    int ev;
    int code;  // ERROR, DISCONNECTED
    // The value of g_turn when the event fired. The helpers raise g_turn after ns_poll returns, so
    // events raised within one ns_poll call carry the same number.
    uint64_t turn;
    std::string data;  // DATA
};

// Records the events of every BNRY record that reports to it.
struct Rec {
    // In order of arrival and not cleared during a test, so tests filter by id or compare with a
    // count taken earlier.
    std::vector<Ev> events;
    // Runs after the event has been stored, so a hook that alters the event's argument does not
    // alter the recorded copy.
    std::function<void(ns_bnry_connection *, int, void *)> on;
    // Borrowed from the library and not reset on DELETED. Tests that outlast the record keep its
    // id instead of this pointer.
    ns_bnry_connection *last_connected = nullptr;
    ns_bnry_connection *last_created = nullptr;

    // An id of 0 matches the events of all records. The comparison yields a bool, which adds 1 for
    // a match and 0 otherwise.
    int count(int ev, uint32_t id = 0) const {
        int n = 0;
        for (const auto &e : events) n += e.ev == ev && (!id || e.id == id);
        return n;
    }
    // Comparing the returned vector with an expected one checks the number of events, their order
    // and their codes in one step.
    std::vector<int> codes(int ev, uint32_t id = 0) const {
        std::vector<int> v;
        for (const auto &e : events)
            if (e.ev == ev && (!id || e.id == id)) v.push_back(e.code);
        return v;
    }
    std::vector<std::string> data(uint32_t id = 0) const {
        std::vector<std::string> v;
        for (const auto &e : events)
            if (e.ev == NS_BNRY_EV_DATA && (!id || e.id == id)) v.push_back(e.data);
        return v;
    }
    // Events without the periodic ones.
    std::vector<int> sequence(uint32_t id) const {
        // How many POLL and READABLE events occur depends on timing; without them a record's whole
        // life can be compared exactly. Unlike in the methods above, id 0 is no wildcard here.
        std::vector<int> v;
        for (const auto &e : events)
            if (e.id == id && e.ev != NS_BNRY_EV_POLL && e.ev != NS_BNRY_EV_READABLE) v.push_back(e.ev);
        return v;
    }
};

// The user pointer must be a Rec that outlives the connection, since events still arrive while the
// layer is being freed. The type behind arg depends on the event, so it is read as an int for
// ERROR and DISCONNECTED and as ns_bnry_data for DATA.
int rec_cb(ns_bnry_connection *b, int ev, void *arg, void *user) {
    Rec *r = (Rec *)user;
    Ev e{b->ns->id, ev, 0, g_turn, {}};
    if ((ev == NS_BNRY_EV_ERROR || ev == NS_BNRY_EV_DISCONNECTED) && arg) e.code = *(int *)arg;
    if (ev == NS_BNRY_EV_DATA) {
        auto *d = (ns_bnry_data *)arg;
        // Copied by length, not as a C string, so a payload such as "t\0o" keeps all three bytes.
        e.data.assign(d->data, d->len);
    }
    if (ev == NS_BNRY_EV_CREATED) r->last_created = b;
    if (ev == NS_BNRY_EV_CONNECTED) r->last_connected = b;
    // Stored before the hook runs: a hook may set the data length to 0 to keep the frame, and the
    // payload seen must already be on record. The event is moved from here, so nothing below may
    // use it.
    r->events.push_back(std::move(e));
    if (r->on) r->on(b, ev, arg);
    return 0;
}

// The log hook gets no user pointer, so this global leads its lines to the running test's vector.
// While it is null, lines are dropped.
std::vector<std::string> *g_log = nullptr;
void log_hook(const char *line) {
    if (g_log) g_log->push_back(line);
}

// Finds the port the system chose for a listener opened on port 0. It returns 0 when there is no
// listener, no descriptor or no address, which callers treat as failure.
uint16_t bound_port(const ns_connection *l) {
    sockaddr_in a;
    socklen_t al = sizeof a;
    if (!l || l->fd < 0 || getsockname(l->fd, (sockaddr *)&a, &al) < 0) return 0;
    return ntohs(a.sin_port);
}

// Repeatable filler bytes: the same size and seed give the same string, so a received copy can be
// checked against it. The unsigned arithmetic wraps modulo 2^32 by definition, and the byte is
// taken from bits 16 to 23 because the low bits of such a generator repeat after short periods.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

enum Transport { UNIX, TCP };

class BnryBase : public ::testing::Test {
  protected:
    // These three initialisers run when the fixture is built, before SetUp changes the poll
    // interval, and so hold the values TearDown has to restore.
    uint32_t saved_interval = ns_param_poll_interval;
    size_t saved_in_limit = ns_param_in_limit;
    uint32_t saved_max = ns_bnry_param_max_size;
    BcTempDir dir;
    Rec rec, rec2;  // outlive every record: ns_bnry_free in TearDown still reports to them
    std::vector<std::string> log;
    // Held through pointers so that a BcPeer stays at its address when the vector grows; tests
    // keep several peers by pointer or reference at once.
    std::vector<std::unique_ptr<BcPeer>> peers;

    // A maintenance pass every 10 ms instead of the library's own interval keeps timer-driven
    // checks short. The log hook is not installed here; a test that inspects log lines sets
    // ns_bnry_on_log itself.
    void SetUp() override {
        ns_param_poll_interval = 10;
        g_log = &log;
        ns_bnry_init();
    }
    // The order matters. The hooks in rec.on capture locals of a test body that has already ended,
    // so they are dropped before ns_bnry_free reports its last events. The log hook and g_log go
    // after that call, as closing still writes log lines.
    void TearDown() override {
        rec.on = nullptr;
        rec2.on = nullptr;
        peers.clear();
        ns_bnry_free();
        ns_bnry_on_log = nullptr;
        ns_on_recv = nullptr;
        g_log = nullptr;
        ns_param_poll_interval = saved_interval;
        ns_param_in_limit = saved_in_limit;
        ns_bnry_param_max_size = saved_max;
    }

    BcPeer &new_peer() {
        peers.push_back(std::make_unique<BcPeer>());
        return *peers.back();
    }
    void pump_all() {
        for (auto &p : peers) p->pump();
    }
    // Turns the loop until the predicate holds or the time is up. The predicate is tested at least
    // once, and once more after the last turn, so a condition met by that turn still counts. The
    // limit is an upper bound for slow machines, not a delay: the call returns as soon as the
    // condition is true.
    template <class F> bool run_until(F pred, int ms = 3000) {
        int64_t end = bc_now_ms() + ms;
        for (;;) {
            pump_all();
            if (pred()) return true;
            if (bc_now_ms() > end) return false;
            ns_poll();
            g_turn++;
        }
    }
    // Runs for the full time whatever happens, which is what a test needs to show that something
    // does not occur.
    void run_for(int ms) {
        int64_t end = bc_now_ms() + ms;
        while (bc_now_ms() < end) {
            pump_all();
            ns_poll();
            g_turn++;
        }
        // A last pump collects what the final ns_poll wrote, so that it is not missed by the
        // checks that follow.
        pump_all();
    }
    bool has_log(const std::string &text) const {
        for (const auto &l : log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // The library as the accepted side: a listener of the fixture's transport.
    Transport transport = UNIX;
    // Owned by the library. accept_peer opens a listener while this is null, so a test that frees
    // the layer must reset it before accepting again.
    ns_connection *listener = nullptr;
    uint16_t port = 0;
    std::string path;

    // Opens the listener on a path in the temp directory or on a TCP port picked by the system. A
    // failed ASSERT leaves this function only; the caller goes on, and its own checks have to stop
    // the test.
    void listen() {
        if (transport == UNIX) {
            path = dir.file("bnry.us");
            listener = ns_bnry_unix_listen(path.c_str(), rec_cb, &rec);
        } else {
            listener = ns_bnry_tcp_listen(0, 0, rec_cb, &rec);
            port = bound_port(listener);
            ASSERT_NE(port, 0);
        }
        ASSERT_NE(listener, nullptr);
    }
    // Connects a new raw peer and returns the library's record of the accepted connection.
    ns_bnry_connection *accept_peer(BcPeer **out) {
        if (!listener) listen();
        BcPeer &p = new_peer();
        bool ok = transport == UNIX ? p.connect_unix(path) : p.connect_tcp(port);
        EXPECT_TRUE(ok);
        // Taken after the connect but before the loop turns again, so the library cannot have
        // reported this peer yet and the next CONNECTED event is the one awaited.
        int before = rec.count(NS_BNRY_EV_CONNECTED);
        EXPECT_TRUE(run_until([&] { return rec.count(NS_BNRY_EV_CONNECTED) > before; }));
        *out = &p;
        // On a timeout null is returned, not last_connected, which would still name an earlier
        // connection.
        return rec.count(NS_BNRY_EV_CONNECTED) > before ? rec.last_connected : nullptr;
    }
    // Sends bytes from the peer and turns the loop until the library has read them all.
    void feed(BcPeer &p, const std::string &bytes) {
        // The target is set before anything is queued. The counter is global, so input on other
        // connections during the call would count towards it too. Do not use feed where the
        // library may close before it has read all the bytes, as the target would then not be
        // reached.
        uint64_t target = ns_stat_received + bytes.size();
        p.queue(bytes);
        EXPECT_TRUE(run_until([&] { return p.flushed() && ns_stat_received >= target; }, 10000));
    }
};

// ---- the accepted side, over both transports ---------------------------------------------

class BnryWire : public BnryBase, public ::testing::WithParamInterface<Transport> {
  protected:
    void SetUp() override {
        transport = GetParam();
        BnryBase::SetUp();
    }
};

// The frame is 19 bytes long, an 8-byte header and 11 of payload, so the loop tries the 18 cuts
// from 1 to 18, among them cuts inside the magic, inside the length word and right after the
// header. feed waits for the first part to be read before it sends the second, so the two parts
// cannot arrive in one read.
TEST_P(BnryWire, FrameSplitAtEveryByteIsDeliveredOnceWhole) {
    BcPeer *p;
    ns_bnry_connection *b = accept_peer(&p);
    ASSERT_NE(b, nullptr);
    uint32_t id = b->ns->id;
    const std::string frame = bc_data_frame("hello, BNRY");
    for (size_t k = 1; k < frame.size(); k++) {
        size_t before = rec.data(id).size();
        feed(*p, frame.substr(0, k));
        EXPECT_EQ(rec.data(id).size(), before) << "delivered after " << k << " bytes";
        feed(*p, frame.substr(k));
        ASSERT_EQ(rec.data(id).size(), before + 1) << "split at " << k;
        EXPECT_EQ(rec.data(id).back(), "hello, BNRY");
    }
    // Dribbled one byte per read.
    size_t before = rec.data(id).size();
    for (size_t k = 0; k < frame.size(); k++) {
        feed(*p, frame.substr(k, 1));
        // The comparison adds 1 for the last byte alone: after bytes 0 to 17 nothing new may have
        // been delivered, after byte 18 exactly one frame.
        EXPECT_EQ(rec.data(id).size(), before + (k + 1 == frame.size())) << "after byte " << k;
    }
    EXPECT_EQ(rec.data(id).back(), "hello, BNRY");
    // An incomplete data frame must not be taken for a ping, which would have been answered with
    // one.
    EXPECT_EQ(p->count_pings(), 0);
    EXPECT_EQ(rec.count(NS_BNRY_EV_ERROR, id), 0);
}

TEST_P(BnryWire, SeveralFramesInOneReadAreDeliveredInOrderInOneTurn) {
    BcPeer *p;
    ns_bnry_connection *b = accept_peer(&p);
    ASSERT_NE(b, nullptr);
    uint32_t id = b->ns->id;
    ns_bnry_on_log = log_hook;
    // Five frames go out as one string: data, data with a zero byte inside, an unknown command, a
    // ping and data again. The third payload arrives only if the parser steps over the command and
    // the ping by their exact lengths.
    feed(*p,
         bc_data_frame("one") + bc_data_frame(std::string("t\0o", 3)) + bc_command_frame(5, 1) + bc_ping_frame() +
             bc_data_frame("three"));
    ASSERT_EQ(rec.data(id), (std::vector<std::string>{"one", std::string("t\0o", 3), "three"}));
    uint64_t turn = 0;
    for (const auto &e : rec.events)
        if (e.ev == NS_BNRY_EV_DATA && e.id == id) {
            // Zero serves as "not set yet", which works because accept_peer has already turned the
            // loop and g_turn is above 0. Equal turns show that the parser empties its buffer in
            // one go and does not take one frame per turn.
            if (!turn) turn = e.turn;
            EXPECT_EQ(e.turn, turn);
        }
    EXPECT_TRUE(has_log("service command: 5, data: 1"));
    EXPECT_EQ(b->ping_interval, 0u);  // command 5 is skipped
    // The ping in the batch is answered with exactly one ping.
    ASSERT_TRUE(run_until([&] { return p->count_pings() >= 1; }));
    // Leaves time for a surplus ping to appear before the exact count is checked.
    run_for(100);
    EXPECT_EQ(p->count_pings(), 1);
    EXPECT_EQ(p->frames.size(), 1u);
}

// Payloads of several MiB, with a few odd bytes on top, do not fit in one read or write, so both
// sides must carry on a frame across many turns. The small frame behind the first large one shows
// that parsing resumes at the right offset.
TEST_P(BnryWire, LargeFramesCrossSeveralReadsBothWays) {
    BcPeer *p;
    ns_bnry_connection *b = accept_peer(&p);
    ASSERT_NE(b, nullptr);
    uint32_t id = b->ns->id;
    const std::string big = pattern(3 * 1024 * 1024 + 5, 1);
    p->queue(bc_data_frame(big) + bc_data_frame("after"));
    ASSERT_TRUE(run_until([&] { return rec.data(id).size() == 2; }, 20000));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes of binary,
    // on a failure.
    EXPECT_TRUE(rec.data(id)[0] == big);
    EXPECT_EQ(rec.data(id)[1], "after");

    const std::string back = pattern(2 * 1024 * 1024 + 3, 2);
    EXPECT_EQ(ns_bnry_send(b, back.data(), (ptrdiff_t)back.size()), 0);
    ASSERT_TRUE(run_until([&] { return p->count_data() == 1; }, 20000));
    EXPECT_TRUE(p->frames[0].payload == back);
    // Nothing may be left over behind the frame: a wrong length in the header or bytes sent twice
    // would show here.
    EXPECT_EQ(p->in.buf.size(), 0u);
    EXPECT_EQ(rec.count(NS_BNRY_EV_ERROR, id), 0);
}

// Waiting for the i-th answer before the next ping is sent ties each answer to one request. The
// quiet time afterwards would reveal pings the accepted side sends on its own account.
TEST_P(BnryWire, AcceptedSideAnswersEachPingOnceAndNeverPingsUnasked) {
    BcPeer *p;
    ns_bnry_connection *b = accept_peer(&p);
    ASSERT_NE(b, nullptr);
    for (int i = 1; i <= 3; i++) {
        feed(*p, bc_ping_frame());
        ASSERT_TRUE(run_until([&] { return p->count_pings() >= i; }));
    }
    run_for(300);  // 30 maintenance passes without an interval
    EXPECT_EQ(p->count_pings(), 3);
    EXPECT_EQ(p->frames.size(), 3u);
    EXPECT_EQ(b->ping_interval, 0u);
}

// Command 0 carries the interval in ms. In 600 ms at an interval of 50 about 12 pings are due; the
// lower bound of 3 allows for a slow machine, while the upper bound of 14 catches a side that
// pings at every pass.
TEST_P(BnryWire, IntervalCommandMakesTheAcceptedSidePingAtThatInterval) {
    BcPeer *p;
    ns_bnry_connection *b = accept_peer(&p);
    ASSERT_NE(b, nullptr);
    int64_t sent = bc_now_ms();
    feed(*p, bc_command_frame(0, 50));
    EXPECT_EQ(b->ping_interval, 50u);
    run_for(600);
    std::vector<int64_t> at;
    for (const auto &f : p->frames) {
        EXPECT_TRUE(f.is_ping());
        at.push_back(f.at);
    }
    ASSERT_GE(at.size(), 3u);
    EXPECT_LE(at.size(), 14u);
    EXPECT_LT(at[0] - sent, 300);  // the first one at the first pass after the command
    // The time noted is that of the peer's reading, and passes come every 10 ms, so a gap may look
    // somewhat shorter than the 50 ms kept by the sender.
    for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], 40) << "ping " << i;

    // Interval 0 stops the pinging.
    feed(*p, bc_command_frame(0, 0));
    // Pings already on their way may still arrive now; the count is taken afterwards. The next 300
    // ms would bring about six more if the old interval were still in force.
    run_for(50);
    size_t n = p->frames.size();
    run_for(300);
    EXPECT_EQ(p->frames.size(), n);
}

// The three inputs are wrong in the fourth byte, in the first byte and in letter case, each with
// an otherwise well-formed length word. A connection accepted earlier stays open throughout to
// show that the failure does not spread.
TEST_P(BnryWire, WrongMagicFailsOnlyThatConnection) {
    const std::vector<std::string> bad = {"BNRZ" + bc_header(3).substr(4) + "abc", "XNRY" + bc_header(0).substr(4),
                                          "bnry" + bc_header(1).substr(4) + "x"};
    BcPeer *good;
    ns_bnry_connection *g = accept_peer(&good);
    ASSERT_NE(g, nullptr);
    ns_bnry_on_log = log_hook;
    for (const auto &bytes : bad) {
        BcPeer *p;
        ns_bnry_connection *b = accept_peer(&p);
        ASSERT_NE(b, nullptr);
        uint32_t id = b->ns->id;
        log.clear();
        // Queued without feed, because the library may close the connection before it has read the
        // last frame. The valid frame in front must still be delivered, the one behind the bad
        // header must not.
        p->queue(bc_data_frame("ok") + bytes + bc_data_frame("never"));
        ASSERT_TRUE(run_until([&] { return rec.count(NS_BNRY_EV_DELETED, id) == 1; }));
        EXPECT_EQ(rec.data(id), std::vector<std::string>{"ok"});
        // The whole vector is compared, so a second error reported for the same bad header would
        // fail here as well.
        EXPECT_EQ(rec.codes(NS_BNRY_EV_ERROR, id), std::vector<int>{NS_ERROR_PARSER});
        EXPECT_TRUE(has_log("error header"));
        EXPECT_TRUE(run_until([&] { return p->eof; }));
    }
    good->queue(bc_data_frame("still here"));
    ASSERT_TRUE(run_until([&] { return rec.data(g->ns->id).size() == 1; }));
    EXPECT_EQ(rec.count(NS_BNRY_EV_ERROR, g->ns->id), 0);
}

TEST_P(BnryWire, FrameAboveTheLimitFailsOnlyThatConnection) {
    // Set before the peers connect: the check below shows that the accepted record holds this
    // value in its own max_size.
    ns_bnry_param_max_size = 1000;
    BcPeer *good, *over;
    ns_bnry_connection *g = accept_peer(&good);
    ns_bnry_connection *o = accept_peer(&over);
    ASSERT_NE(g, nullptr);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->max_size, 1000u);
    ns_bnry_on_log = log_hook;
    uint32_t oid = o->ns->id;
    over->queue(bc_header(1001));  // fails on the header alone, no payload awaited
    ASSERT_TRUE(run_until([&] { return rec.count(NS_BNRY_EV_DELETED, oid) == 1; }));
    EXPECT_EQ(rec.codes(NS_BNRY_EV_ERROR, oid), std::vector<int>{NS_ERROR_OVERFLOW});
    EXPECT_TRUE(has_log("error data size: 1001, max_size: 1000"));
    EXPECT_TRUE(run_until([&] { return over->eof; }));

    // The limit is inclusive: a payload of 1000 bytes passes where the header announcing 1001 was
    // refused.
    const std::string at_limit = pattern(1000, 3);
    good->queue(bc_data_frame(at_limit));
    ASSERT_TRUE(run_until([&] { return rec.data(g->ns->id).size() == 1; }));
    EXPECT_TRUE(rec.data(g->ns->id)[0] == at_limit);
    EXPECT_EQ(rec.count(NS_BNRY_EV_ERROR, g->ns->id), 0);
}

TEST_P(BnryWire, TheFrameLimitNotTheCoreInputLimitDecides) {
    EXPECT_EQ(ns_bnry_param_max_size, 16u * 1024u * 1024u);
    // Lowered before the accept to 64 KiB. The frame of 307200 bytes has to pass all the same,
    // since for BNRY input the layer's own limit applies.
    ns_param_in_limit = 65536;
    BcPeer *p;
    ns_bnry_connection *b = accept_peer(&p);
    ASSERT_NE(b, nullptr);
    uint32_t id = b->ns->id;
    const std::string big = pattern(300 * 1024, 4);  // above the core's input limit
    p->queue(bc_data_frame(big));
    ASSERT_TRUE(run_until([&] { return rec.data(id).size() == 1; }, 10000));
    EXPECT_TRUE(rec.data(id)[0] == big);

    // The default limit: 16 MiB is refused one byte above it, on the header.
    BcPeer *q;
    ns_bnry_connection *c = accept_peer(&q);
    ASSERT_NE(c, nullptr);
    uint32_t cid = c->ns->id;
    // The header announces 16777217 bytes, one more than the default allows, and no payload
    // follows.
    q->queue(bc_header(16u * 1024u * 1024u + 1));
    ASSERT_TRUE(run_until([&] { return rec.count(NS_BNRY_EV_DELETED, cid) == 1; }));
    EXPECT_EQ(rec.codes(NS_BNRY_EV_ERROR, cid), std::vector<int>{NS_ERROR_OVERFLOW});

    // Without a limit of this layer, a word no parser result can cover is still refused.
    BcPeer *r;
    ns_bnry_connection *d = accept_peer(&r);
    ASSERT_NE(d, nullptr);
    // Zero switches the layer's limit off for this record. The header below then asks for
    // 0x7FFFFFFF + 8 = 2147483655 bytes in all, more than the int a parser returns can hold, so an
    // overflow must still be reported.
    d->max_size = 0;
    uint32_t did = d->ns->id;
    r->queue(bc_header(0x7FFFFFFFu));
    ASSERT_TRUE(run_until([&] { return rec.count(NS_BNRY_EV_DELETED, did) == 1; }));
    EXPECT_EQ(rec.codes(NS_BNRY_EV_ERROR, did), std::vector<int>{NS_ERROR_OVERFLOW});
}

TEST_P(BnryWire, TruncatedFrameAtCloseIsAnError) {
    // What the peer sends before it closes, the log line expected, and whether the input ends
    // inside a frame. A header for 100 bytes followed by 10 gives "18 of 108", since both figures
    // include the 8 header bytes.
    struct Case {
        std::string bytes;
        std::string log;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {bc_header(100) + std::string(10, 'x'), "error truncated frame: 18 of 108 bytes", true},
        {"BNR", "error truncated header: 3 bytes", true},
        {bc_header(5).substr(0, 7), "error truncated header: 7 bytes", true},
        {bc_data_frame("whole"), "", false},
    };
    ns_bnry_on_log = log_hook;
    for (const auto &cs : cases) {
        BcPeer *p;
        ns_bnry_connection *b = accept_peer(&p);
        ASSERT_NE(b, nullptr);
        uint32_t id = b->ns->id;
        log.clear();
        // All bytes must have been read before the peer closes, so that what is left in the buffer
        // at that moment is known exactly.
        feed(*p, cs.bytes);
        p->close();
        ASSERT_TRUE(run_until([&] { return rec.count(NS_BNRY_EV_DELETED, id) == 1; }));
        // The close itself is reported first, also after a complete frame; a cut frame adds a
        // parser error behind it. The order of the two is part of the check.
        std::vector<int> want = {NS_ERROR_CONNECTION_CLOSED};
        if (cs.truncated) want.push_back(NS_ERROR_PARSER);
        EXPECT_EQ(rec.codes(NS_BNRY_EV_ERROR, id), want) << cs.log;
        EXPECT_EQ(rec.data(id).size(), cs.truncated ? 0u : 1u);
        if (cs.truncated) EXPECT_TRUE(has_log(cs.log)) << cs.log;
        else EXPECT_FALSE(has_log("truncated"));
        EXPECT_EQ(rec.sequence(id).back(), NS_BNRY_EV_DELETED);
    }
}

// ---- the dialling side ----------------------------------------------------------------------

class BnryDial : public BnryBase, public ::testing::WithParamInterface<Transport> {
  protected:
    // A plain listener that does not go through the library, so the tests see exactly the bytes a
    // dialling record sends.
    BcListener raw;
    // This and port hide the base members of the same names, which belong to listen and
    // accept_peer; the tests of this class use dial and accept_raw instead.
    std::string path;
    uint16_t port = 0;

    // The listener is open before a test dials, so the first attempt can succeed. A failed ASSERT
    // in SetUp makes GoogleTest skip the test body.
    void SetUp() override {
        BnryBase::SetUp();
        if (GetParam() == UNIX) {
            path = dir.file("raw.us");
            ASSERT_TRUE(raw.listen_unix(path));
        } else {
            ASSERT_TRUE(raw.listen_tcp(&port));
        }
    }
    // The timeout is in ms, and a reconnect value of 1 makes the record dial again after its link
    // is lost. Events go to rec, as on the accepted side.
    ns_bnry_connection *dial(uint32_t timeout, uint8_t reconnect) {
        if (GetParam() == UNIX) return ns_bnry_unix_connect(path.c_str(), timeout, reconnect, rec_cb, &rec);
        return ns_bnry_tcp_connect("127.0.0.1", port, 0, 0, timeout, reconnect, rec_cb, &rec);
    }
    // Accepts the library's next connection into a new peer.
    BcPeer *accept_raw() {
        // The predicate stores the descriptor as it tests it. run_until stops at the first
        // success, so one call takes exactly one connection.
        BcPeer &p = new_peer();
        int fd = -1;
        EXPECT_TRUE(run_until([&] { return (fd = raw.accept()) >= 0; }));
        p.adopt(fd);
        return fd >= 0 ? &p : nullptr;
    }
};

TEST_P(BnryDial, AnnouncesAThirdOfItsTimeoutAsPingInterval) {
    struct Case {
        uint32_t timeout;
        uint32_t announced;
    };
    // The interval is the timeout divided by three and rounded down: 10000 gives 3333, and 2 gives
    // 0. A timeout of 0 is announced as 333. The largest timeout would give 0x55555555, which does
    // not fit the 24 data bits of a command word and is cut to 0xFFFFFF.
    const Case cases[] = {{10000, 3333}, {300, 100}, {2, 0}, {0, 333}, {70000, 23333}, {0xFFFFFFFFu, 0xFFFFFFu}};
    for (const auto &cs : cases) {
        int created = rec.count(NS_BNRY_EV_CREATED);
        ns_bnry_connection *b = dial(cs.timeout, 0);
        ASSERT_NE(b, nullptr);
        uint32_t id = b->ns->id;                                // a 2 ms link may end (and be freed) soon
        EXPECT_EQ(rec.count(NS_BNRY_EV_CREATED), created + 1);  // before the call returned
        EXPECT_EQ(rec.last_created, b);
        BcPeer *p = accept_raw();
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(run_until([&] { return !p->frames.empty(); })) << cs.timeout;
        // The top bit marks a command, and command 0 leaves the number bits clear, so 3333 is sent
        // as 0x80000D05.
        EXPECT_EQ(p->frames[0].word, 0x80000000u | cs.announced) << cs.timeout;
        EXPECT_EQ(p->frames[0].command(), 0u);
        EXPECT_EQ(p->frames[0].command_data(), cs.announced);
        EXPECT_GE(rec.count(NS_BNRY_EV_CONNECTED, id), 1);
        // The record may have timed out and been freed by now, so its id is looked up before the
        // pointer is used. The short run afterwards lets the close finish before the next case
        // dials.
        if (ns_get_connection(id)) ns_bnry_close(b);
        run_for(30);
    }
}

TEST_P(BnryDial, DiallingSideNeitherAnswersNorSendsPings) {
    ns_bnry_connection *b = dial(10000, 0);
    ASSERT_NE(b, nullptr);
    BcPeer *p = accept_raw();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(run_until([&] { return p->frames.size() == 1; }));
    // The command between the two pings would, on an accepted record, start a ping every 20 ms,
    // about 15 within the time waited.
    p->queue(bc_ping_frame() + bc_command_frame(0, 20) + bc_ping_frame());
    run_for(300);
    EXPECT_EQ(b->ping_interval, 20u);  // read, but only an accepted side pings
    EXPECT_EQ(p->frames.size(), 1u);
    // Eight bytes are the interval announcement alone, so not even part of another frame was sent.
    EXPECT_EQ(p->received, 8u);
    EXPECT_EQ(rec.count(NS_BNRY_EV_ERROR), 0);
}

TEST_P(BnryDial, ReconnectAnnouncesTheIntervalAgainOnTheSameRecord) {
    ns_bnry_connection *b = dial(200, 1);
    ASSERT_NE(b, nullptr);
    uint32_t id = b->ns->id;
    BcPeer *p1 = accept_raw();
    ASSERT_NE(p1, nullptr);
    ASSERT_TRUE(run_until([&] { return p1->frames.size() == 1; }));
    // A timeout of 200 gives 66. The new link must carry the same announcement, because the
    // accepting side starts with a fresh record that knows no interval.
    EXPECT_EQ(p1->frames[0].word, 0x80000000u | 66u);
    p1->close();  // the peer drops the link

    BcPeer *p2 = accept_raw();
    ASSERT_NE(p2, nullptr);
    ASSERT_TRUE(run_until([&] { return p2->frames.size() == 1; }));
    EXPECT_EQ(p2->frames[0].word, 0x80000000u | 66u);
    ASSERT_TRUE(run_until([&] { return rec.count(NS_BNRY_EV_CONNECTED, id) == 2; }));
    EXPECT_EQ(rec.codes(NS_BNRY_EV_DISCONNECTED, id), std::vector<int>{NS_ERROR_CONNECTION_CLOSED});
    // One CREATED and no DELETED mean that the record survives the loss of its link, so the
    // pointer the caller holds stays usable across reconnects.
    EXPECT_EQ(rec.count(NS_BNRY_EV_CREATED, id), 1);
    EXPECT_EQ(rec.count(NS_BNRY_EV_DELETED, id), 0);
    EXPECT_EQ(ns_bnry_send(b, "after", 0), 0);
    ASSERT_TRUE(run_until([&] { return p2->count_data() == 1; }));
    EXPECT_EQ(p2->data_frames()[0].payload, "after");

    // A requested disconnect dials again as well.
    ns_bnry_disconnect(b);
    BcPeer *p3 = accept_raw();
    ASSERT_NE(p3, nullptr);
    ASSERT_TRUE(run_until([&] { return p3->frames.size() == 1; }));
    EXPECT_EQ(p3->frames[0].word, 0x80000000u | 66u);
    // A link closed by the peer is reported with an error code, a disconnect the caller asked for
    // with 0. In the sequence below an ERROR event accordingly comes before the first DISCONNECTED
    // and not before the second.
    EXPECT_EQ(rec.codes(NS_BNRY_EV_DISCONNECTED, id), (std::vector<int>{NS_ERROR_CONNECTION_CLOSED, 0}));
    EXPECT_EQ(rec.sequence(id),
              (std::vector<int>{NS_BNRY_EV_CREATED, NS_BNRY_EV_CONNECTED, NS_BNRY_EV_ERROR, NS_BNRY_EV_DISCONNECTED,
                                NS_BNRY_EV_CONNECTED, NS_BNRY_EV_DISCONNECTED, NS_BNRY_EV_CONNECTED}));
}

// ---- writers, handlers, switching, life cycle --------------------------------------------------

class Bnry : public BnryBase {};

TEST_F(Bnry, WritersQueueWholeFramesAndRefuseEmptyPayloads) {
    BcPeer *p;
    ns_bnry_connection *b = accept_peer(&p);
    ASSERT_NE(b, nullptr);
    ns_bnry_on_log = log_hook;
    // Nothing is queued for an empty payload: a zero word would be read as a ping.
    EXPECT_EQ(ns_bnry_send(b, "", 0), -1);
    EXPECT_EQ(ns_bnry_send(b, "", -1), -1);
    EXPECT_EQ(ns_bnry_push(b, "", 0), -1);
    EXPECT_EQ(ns_bnry_send(b, nullptr, 4), -1);
    EXPECT_EQ(ns_bnry_send(nullptr, "x", 1), -1);
    EXPECT_EQ(ns_bnry_push_header(b, 0), -1);
    // The value has bit 31 set, the mark of a command word, so a payload length must stay below
    // it.
    EXPECT_EQ(ns_bnry_push_header(b, (size_t)0x80000000u), -1);  // would read as a service command
    EXPECT_EQ(ns_bnry_push_data(b, nullptr, 3), -1);
    // None of the refused calls may leave a partial header in the output, as the peer would then
    // read all later frames at the wrong offset.
    EXPECT_EQ(b->ns->out.len, 0u);
    EXPECT_TRUE(has_log("error send: empty data"));
    EXPECT_TRUE(has_log("error push: empty data"));

    EXPECT_EQ(ns_bnry_send(b, "abc", 0), 0);  // length 0: NUL-terminated
    EXPECT_EQ(ns_bnry_send(b, "x\0y", 3), 0);
    // The length minus the position is what has not been written yet. The difference is used
    // because the two sends before may already have gone out.
    size_t before = b->ns->out.len - b->ns->out.pos;
    EXPECT_EQ(ns_bnry_push(b, "queued", -1), 0);
    EXPECT_EQ(b->ns->out.len - b->ns->out.pos, before + 8 + 6);  // queued, not written
    // A frame built in pieces: the header promises 5 bytes, and the pieces of 2, 0 and 3 must add
    // up to just that, or the peer would take payload for the next header.
    EXPECT_EQ(ns_bnry_push_header(b, 5), 0);
    EXPECT_EQ(ns_bnry_push_data(b, "ab", 2), 0);
    EXPECT_EQ(ns_bnry_push_data(b, "", 0), 0);  // an empty piece adds nothing
    EXPECT_EQ(ns_bnry_push_data(b, "cde", 0), 0);
    ns_bnry_flush(b);
    ASSERT_TRUE(run_until([&] { return p->count_data() == 4; }));
    std::vector<std::string> got;
    for (const auto &f : p->data_frames()) got.push_back(f.payload);
    EXPECT_EQ(got, (std::vector<std::string>{"abc", std::string("x\0y", 3), "queued", "abcde"}));
    EXPECT_EQ(p->count_pings(), 0);
    // Four headers of 8 bytes and payloads of 3, 3, 6 and 5 make 49 bytes, so nothing from the
    // refused calls reached the wire.
    EXPECT_EQ(p->received, 4u * 8u + 3u + 3u + 6u + 5u);
    for (const char *line : {"send 3 bytes", "push 6 bytes", "push data 2 bytes", "flush data"})
        EXPECT_TRUE(has_log(line)) << line;

    // The loop does not turn after the close, so the record can still be handed to the writers,
    // which must now refuse.
    ns_bnry_close(b);
    EXPECT_EQ(ns_bnry_send(b, "late", 0), -1);
    EXPECT_EQ(ns_bnry_push_header(b, 4), -1);
}

TEST_F(Bnry, ServiceCommandWordsFromTheWire) {
    // Raw header bytes, the interval expected afterwards and the log line. The byte strings are
    // built with an explicit length of 8 because they contain zero bytes, at which a plain C
    // string would end.
    struct Case {
        std::string bytes;
        uint32_t interval;
        const char *log;
    };
    const std::vector<Case> cases = {
        {std::string("BNRY\x80\x00\x0D\x05", 8), 3333, "service command: 0, data: 3333"},
        {std::string("BNRY\x85\x00\x00\x01", 8), 77, "service command: 5, data: 1"},
        {std::string("BNRY\xF0\x00\x00\x07", 8), 7, "service command: 0, data: 7"},  // bits 28-30 ignored
        {std::string("BNRY\x8F\xFF\xFF\xFF", 8), 77, "service command: 15, data: 16777215"},
    };
    ns_bnry_on_log = log_hook;
    for (const auto &cs : cases) {
        BcPeer *p;
        ns_bnry_connection *b = accept_peer(&p);
        ASSERT_NE(b, nullptr);
        // A marker that none of the interval commands here sends: finding 77 afterwards means the
        // command left the interval alone, as 5 and 15 must. In the third word, 0xF0000007, bits
        // 28 to 30 are set but the command is still 0, and its data becomes 7.
        b->ping_interval = 77;
        b->last_ping = ns_clock();  // no ping of its own during the check
        feed(*p, cs.bytes + bc_data_frame("next"));
        EXPECT_EQ(b->ping_interval, cs.interval) << cs.log;
        EXPECT_TRUE(has_log(cs.log)) << cs.log;
        EXPECT_EQ(rec.data(b->ns->id), std::vector<std::string>{"next"});
        // Stops this record's own pings while the remaining cases run, as the connection stays
        // open until TearDown.
        b->ping_interval = 0;
    }
}

// A script for on_data. The results must not be empty, since the last one is read when the calls
// outnumber them.
struct Handler {
    std::vector<int> results;  // returned in turn; the last one repeats
    int code = 0;              // stored as the parse error before a negative result
    std::vector<std::string> calls;
};
Handler *g_handler = nullptr;

// Plays back the scripted results: 1 consumes the frame, 0 keeps it to be offered again, a
// negative value fails the connection. With {0, 1} the first call keeps, the second consumes, and
// a third repeats the 1.
int on_data(ns_bnry_connection *b, char *data, uint32_t len) {
    Handler *h = g_handler;
    h->calls.emplace_back(data, len);
    size_t i = h->calls.size() - 1;
    int r = i < h->results.size() ? h->results[i] : h->results.back();
    // Setting parse_error picks the code that is reported. With a code of 0 it is left alone, and
    // the test expects the library's own NS_ERROR_PARSER.
    if (r < 0 && h->code) b->ns->parse_error = h->code;
    return r;
}

TEST_F(Bnry, DataHandlerConsumesKeepsOrFails) {
    Handler h;
    g_handler = &h;
    BcPeer *p;
    ns_bnry_connection *b = accept_peer(&p);
    ASSERT_NE(b, nullptr);
    b->on_data = on_data;
    h.results = {0, 1};
    feed(*p, bc_data_frame("a"));
    EXPECT_EQ(h.calls, std::vector<std::string>{"a"});
    feed(*p, bc_data_frame("b"));  // the kept frame is offered again first
    EXPECT_EQ(h.calls, (std::vector<std::string>{"a", "a", "b"}));
    // With a handler in place the frames go to it alone and raise no DATA event.
    EXPECT_EQ(rec.count(NS_BNRY_EV_DATA), 0);

    // A frame the handler refuses ends the reading: what the peer sends behind it, in a later
    // read before the connection is closed (the pass that closes it comes once a second here),
    // is neither handed on nor answered, and the refused frame is not offered again.
    struct Fail {
        int code;
        int reported;
    };
    for (Fail f : {Fail{NS_ERROR_READ, NS_ERROR_READ}, Fail{0, NS_ERROR_PARSER}}) {
        // The second result is 1, so if the refused frame were offered again the handler would
        // accept it, and the repeat would show up in the recorded calls.
        h = Handler{{-1, 1}, f.code, {}};
        ns_bnry_connection *c = accept_peer(&p);
        ASSERT_NE(c, nullptr);
        c->on_data = on_data;
        uint32_t id = c->ns->id;
        ns_param_poll_interval = 1000;
        p->queue(bc_data_frame("not json"));
        // Waiting for the handler's first call makes sure that the frames queued next arrive in a
        // later read than the refused one.
        ASSERT_TRUE(run_until([&] { return !h.calls.empty(); }));
        p->queue(bc_data_frame("next") + bc_ping_frame());
        ASSERT_TRUE(run_until([&] { return rec.count(NS_BNRY_EV_DELETED, id) == 1; }));
        ns_param_poll_interval = 10;
        EXPECT_EQ(rec.codes(NS_BNRY_EV_ERROR, id), std::vector<int>{f.reported});
        EXPECT_EQ(h.calls, std::vector<std::string>{"not json"});
        EXPECT_EQ(p->count_pings(), 0);
    }
    g_handler = nullptr;
}

TEST_F(Bnry, DataCallbackKeepsAFrameBySettingItsLengthToZero) {
    BcPeer *p;
    ns_bnry_connection *b = accept_peer(&p);
    ASSERT_NE(b, nullptr);
    int seen = 0;
    rec.on = [&](ns_bnry_connection *, int ev, void *arg) {
        // The counter makes only the first DATA event keep its frame. rec_cb has recorded "a" by
        // then, so the second delivery, triggered by the arrival of "b", puts it on record twice.
        if (ev == NS_BNRY_EV_DATA && seen++ == 0) ((ns_bnry_data *)arg)->len = 0;
    };
    feed(*p, bc_data_frame("a"));
    feed(*p, bc_data_frame("b"));
    EXPECT_EQ(rec.data(b->ns->id), (std::vector<std::string>{"a", "a", "b"}));
}

// A plain listener whose accepted records keep all their input unparsed.
struct Plain {
    std::vector<ns_connection *> connected;
};
// Returning 0 consumes nothing, so the input piles up in the connection's buffer for the later
// switch.
int keep_all(ns_connection *, char *, size_t) { return 0; }
int plain_cb(ns_connection *c, int ev, void *, void *user) {
    // The parser is set at creation, before any input can have been read. The listener reports to
    // the same callback and has to be left out.
    if (ev == NS_EV_CREATED && !(c->state & NS_STATE_LISTENER)) c->parser = keep_all;
    if (ev == NS_EV_CONNECTED) ((Plain *)user)->connected.push_back(c);
    return 0;
}

TEST_F(Bnry, SwitchToBnryParsesWhatIsAlreadyBuffered) {
    Plain plain;
    path = dir.file("plain.us");
    ns_connection *plain_listener = ns_unix_listen(path.c_str(), plain_cb, &plain);
    ASSERT_NE(plain_listener, nullptr);
    ns_bnry_on_log = log_hook;

    BcPeer &p = new_peer();
    ASSERT_TRUE(p.connect_unix(path));
    ASSERT_TRUE(run_until([&] { return plain.connected.size() == 1; }));
    ns_connection *c = plain.connected[0];
    const std::string second = bc_data_frame("second");
    // A whole frame and 6 bytes of the next one, not even a full header, are in the buffer when
    // the layer is switched.
    feed(p, bc_data_frame("first") + second.substr(0, 6));
    ns_bnry_connection *b = ns_bnry_switch_to_bnry(c, rec_cb, &rec);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ns, c);
    EXPECT_EQ(c->user, b);
    EXPECT_EQ(c->layer, (uint32_t)NS_LAYER_BNRY);
    // The buffered frame is delivered inside the switch call. No CONNECTED event appears, as the
    // link was already up before BNRY took it over.
    EXPECT_EQ(rec.sequence(c->id), (std::vector<int>{NS_BNRY_EV_CREATED, NS_BNRY_EV_DATA}));
    EXPECT_EQ(rec.data(c->id), std::vector<std::string>{"first"});
    feed(p, second.substr(6) + bc_ping_frame());
    EXPECT_EQ(rec.data(c->id), (std::vector<std::string>{"first", "second"}));
    ASSERT_TRUE(run_until([&] { return p.count_pings() == 1; }));  // an accepted record answers

    // Buffered input that is not BNRY becomes the pending error.
    BcPeer &q = new_peer();
    ASSERT_TRUE(q.connect_unix(path));
    ASSERT_TRUE(run_until([&] { return plain.connected.size() == 2; }));
    ns_connection *d = plain.connected[1];
    uint32_t did = d->id;
    feed(q, "GET / HTTP/1.1\r\n\r\n");
    // The switch itself succeeds even though the buffered bytes fail to parse. The failure is
    // noted in the connection's error field, and the ERROR and DELETED events follow once the loop
    // turns.
    ASSERT_NE(ns_bnry_switch_to_bnry(d, rec_cb, &rec), nullptr);
    EXPECT_TRUE(has_log("parser error"));
    EXPECT_EQ(d->error, NS_ERROR_PARSER);
    ASSERT_TRUE(run_until([&] { return rec.count(NS_BNRY_EV_DELETED, did) == 1; }));
    EXPECT_EQ(rec.codes(NS_BNRY_EV_ERROR, did), std::vector<int>{NS_ERROR_PARSER});

    EXPECT_EQ(ns_bnry_switch_to_bnry(nullptr, rec_cb, &rec), nullptr);
    EXPECT_EQ(ns_bnry_switch_to_bnry(plain_listener, rec_cb, &rec), nullptr);

    // A record of another layer stays with that layer (its record would be lost).
    ns_http_init();
    ns_connection *http_listener = ns_http_listen(0, 0, nullptr, nullptr);
    ASSERT_NE(http_listener, nullptr);
    RawFd h(raw_tcp_connect(raw_local_port(http_listener->fd)));
    ASSERT_TRUE(h);
    ns_connection *hc = nullptr;
    // The HTTP layer was given no callback, so its accepted connection is found by walking the
    // core's list. Checking the kind keeps the listener from being picked.
    ASSERT_TRUE(run_until([&] {
        for (ns_connection *n = ns_connections; n; n = n->next)
            if (n->layer == NS_LAYER_HTTP && ns_has(n->kind, NS_KIND_ACCEPTED)) hc = n;
        return hc != nullptr;
    }));
    // This pointer belongs to the HTTP layer. A refused switch must leave both it and the layer
    // number as they were.
    void *user = hc->user;
    EXPECT_EQ(ns_bnry_switch_to_bnry(hc, rec_cb, &rec), nullptr);
    EXPECT_EQ(hc->layer, (uint32_t)NS_LAYER_HTTP);
    EXPECT_EQ(hc->user, user);
    ns_http_free();  // with the core: the HTTP layer's listener pairs go too
}

TEST_P(BnryWire, EventsCountsAndLogLines) {
    ns_bnry_on_log = log_hook;
    uint32_t active = ns_bnry_stat_active_connections;
    // Opened by hand after the hook is in place, as accept_peer would otherwise listen only after
    // this check.
    listen();
    if (transport == UNIX) EXPECT_TRUE(has_log("[---------] listen " + path));
    else EXPECT_TRUE(has_log("[---------] listen 0, ssl: disabled"));
    BcPeer *p;
    ns_bnry_connection *b = accept_peer(&p);
    ASSERT_NE(b, nullptr);
    uint32_t id = b->ns->id;
    EXPECT_EQ(ns_bnry_stat_active_connections, active + 1);
    EXPECT_TRUE(b->ns->flags & NS_FLAG_INACTIVITY);
    char prefix[32];
    // Log lines begin with the id padded to nine digits. TCP has a leading space so that both
    // transport names take the same width.
    snprintf(prefix, sizeof prefix, "[%09u] %s", id, transport == UNIX ? "UNIX | " : " TCP | ");
    const std::string pre = prefix;
    feed(*p, bc_data_frame("hello"));
    EXPECT_EQ(ns_bnry_send(b, "world", 5), 0);
    ASSERT_TRUE(run_until([&] { return p->count_data() == 1; }));
    run_for(50);
    EXPECT_GT(rec.count(NS_BNRY_EV_POLL, id), 0);
    EXPECT_GT(rec.count(NS_BNRY_EV_READABLE, id), 0);
    ns_bnry_close(b);
    ASSERT_TRUE(run_until([&] { return rec.count(NS_BNRY_EV_DELETED, id) == 1; }));
    for (const char *m :
         {"create connection", "connected", "received 5 bytes", "send 5 bytes", "disconnected", "delete connection"})
        EXPECT_TRUE(has_log(pre + m)) << m;
    EXPECT_TRUE(has_log("[---------] close"));
    EXPECT_EQ(rec.sequence(id),
              (std::vector<int>{NS_BNRY_EV_CREATED, NS_BNRY_EV_CONNECTED, NS_BNRY_EV_DATA, NS_BNRY_EV_DISCONNECTED,
                                NS_BNRY_EV_DELETED}));
    // The close came from this side, so DISCONNECTED carries 0 and no ERROR event precedes it.
    EXPECT_EQ(rec.codes(NS_BNRY_EV_DISCONNECTED, id), std::vector<int>{0});
    EXPECT_EQ(ns_bnry_stat_active_connections, active);
    EXPECT_EQ(rec.count(NS_BNRY_EV_CREATED, listener->id), 0);  // a listener's events stay inside
    EXPECT_EQ(rec.count(NS_BNRY_EV_POLL, listener->id), 0);
}

std::vector<std::pair<uint32_t, int64_t>> *g_recv = nullptr;
// Notes each ping found in the raw input, with the reader's id and the time. It looks at 8-byte
// steps from the start of a read, so it suits phases in which only pings travel; a data frame of
// another length in front would shift the steps. Testing i + 8 <= count avoids the wrap that count
// - 8 would have for short reads.
void count_pings_read(ns_connection *c, const char *data, size_t count) {
    if (!g_recv) return;
    for (size_t i = 0; i + 8 <= count; i += 8)
        if (!memcmp(data + i, "BNRY\0\0\0\0", 8)) g_recv->push_back({c->id, bc_now_ms()});
}

TEST_F(Bnry, LibraryPeersKeepTheLinkAliveWithPings) {
    path = dir.file("link.us");
    ASSERT_NE(ns_bnry_unix_listen(path.c_str(), rec_cb, &rec), nullptr);
    rec.on = [&](ns_bnry_connection *b, int ev, void *arg) {
        if (ev != NS_BNRY_EV_DATA) return;
        auto *d = (ns_bnry_data *)arg;
        ns_bnry_send(b, ("re:" + std::string(d->data, d->len)).c_str(), 0);
    };
    // The client gets its own recorder, so its events and the server's can be counted apart.
    Rec &cli = rec2;
    std::vector<std::pair<uint32_t, int64_t>> pings;
    g_recv = &pings;
    ns_on_recv = count_pings_read;
    ns_bnry_connection *c = ns_bnry_unix_connect(path.c_str(), 300, 1, rec_cb, &cli);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(run_until([&] { return cli.count(NS_BNRY_EV_CONNECTED) == 1 && rec.last_connected; }));
    ns_bnry_connection *s = rec.last_connected;
    // The client's timeout of 300 is announced as 100, and the server record has to pick that up
    // before the timing below means anything.
    ASSERT_TRUE(run_until([&] { return s->ping_interval == 100; }));
    EXPECT_EQ(ns_bnry_send(c, "req", 0), 0);
    ASSERT_TRUE(run_until([&] { return cli.data().size() == 1; }));
    EXPECT_EQ(cli.data()[0], "re:req");

    // Three times the client's timeout: its inactivity check would end the link without pings.
    int64_t from = bc_now_ms();
    run_for(1000);
    int n = 0;
    // Counts only pings read by the client after the starting time. About 10 are due in 1000 ms at
    // an interval of 100; the bounds of 4 and 12 leave room for delays.
    for (const auto &pg : pings) n += pg.first == c->ns->id && pg.second >= from;
    EXPECT_GE(n, 4);
    EXPECT_LE(n, 12);
    EXPECT_EQ(cli.count(NS_BNRY_EV_ERROR), 0);
    EXPECT_EQ(cli.count(NS_BNRY_EV_DISCONNECTED), 0);
    EXPECT_EQ(rec.count(NS_BNRY_EV_ERROR), 0);
    ns_on_recv = nullptr;
    g_recv = nullptr;
}

TEST_F(Bnry, FreeDeletesEveryRecordAndTheLayerStartsAgain) {
    BcPeer *p1, *p2;
    ASSERT_NE(accept_peer(&p1), nullptr);
    ASSERT_NE(accept_peer(&p2), nullptr);
    ns_bnry_connection *c = ns_bnry_unix_connect(dir.file("nobody.us").c_str(), 1000, 1, rec_cb, &rec);
    ASSERT_NE(c, nullptr);
    // Two accepted records and one that is still dialling, as nothing listens on its path; the
    // reconnect flag keeps it alive. The listener is not counted and its deletion is not reported
    // to rec either.
    EXPECT_EQ(ns_bnry_stat_active_connections, 3u);
    ns_bnry_free();
    EXPECT_EQ(rec.count(NS_BNRY_EV_DELETED), 3);
    EXPECT_EQ(ns_bnry_stat_active_connections, 0u);
    ns_bnry_free();  // harmless
    // The freed layer has nothing left to poll, so the peers alone are pumped here until they see
    // the end of their connections.
    int64_t end = bc_now_ms() + 3000;
    while (!(p1->eof && p2->eof) && bc_now_ms() < end) pump_all();
    EXPECT_TRUE(p1->eof && p2->eof);

    ns_bnry_init();
    // The old listener went with the layer, and clearing the pointer makes accept_peer open a new
    // one on the same path.
    listener = nullptr;
    BcPeer *p3;
    ns_bnry_connection *b = accept_peer(&p3);
    ASSERT_NE(b, nullptr);
    feed(*p3, bc_data_frame("again"));
    EXPECT_EQ(rec.data(b->ns->id), std::vector<std::string>{"again"});
}

// GoogleTest appends this to the test's name, so it must be unique within the suite and consist of
// letters, digits or underscores.
std::string transport_name(const ::testing::TestParamInfo<Transport> &info) {
    return info.param == UNIX ? "Unix" : "Tcp";
}
INSTANTIATE_TEST_SUITE_P(Transports, BnryWire, ::testing::Values(UNIX, TCP), transport_name);
INSTANTIATE_TEST_SUITE_P(Transports, BnryDial, ::testing::Values(UNIX, TCP), transport_name);

// ---- frame header peek ---------------------------------------------------------------------

std::string word_frame(uint32_t w, const std::string &payload = "") {
    // Writes the word with its highest byte first, so 0x80000D05 becomes 80 00 0D 05. The payload
    // is not checked against the word, which lets a test build a header whose payload is absent.
    std::string f = "BNRY";
    for (int i = 3; i >= 0; i--) f += (char)(w >> (8 * i));
    return f + payload;
}

TEST(BnryPeek, WholeFramesGiveTheirHeaderFields) {
    // The input, the limit (0 for none), and the fields expected. For a data frame the value is
    // the payload length and the size adds the 8 header bytes: "hello" gives 5 and 13. With a
    // limit of 5, "hello!" is oversized but still reports 6 and 14.
    struct Case {
        const char *name;
        std::string bytes;
        uint32_t limit;
        int result;
        unsigned kind, command;
        uint32_t value;
        size_t size;
    } cases[] = {
        {"ping", word_frame(0), 0, NS_BNRY_PEEK_OK, NS_BNRY_FRAME_PING, 0, 0, 8},
        {"data", word_frame(5, "hello"), 0, NS_BNRY_PEEK_OK, NS_BNRY_FRAME_DATA, 0, 5, 13},
        {"data and more behind", word_frame(1, "x") + word_frame(0), 0, NS_BNRY_PEEK_OK, NS_BNRY_FRAME_DATA, 0, 1, 9},
        {"interval 3333", word_frame(0x80000D05u), 0, NS_BNRY_PEEK_OK, NS_BNRY_FRAME_COMMAND, 0, 3333, 8},
        {"command 5", word_frame(0x85000001u), 0, NS_BNRY_PEEK_OK, NS_BNRY_FRAME_COMMAND, 5, 1, 8},
        {"bits 28-30 ignored", word_frame(0xF5FFFFFFu), 0, NS_BNRY_PEEK_OK, NS_BNRY_FRAME_COMMAND, 5, 0xFFFFFF, 8},
        {"commands pass any limit", word_frame(0x80FFFFFFu), 1, NS_BNRY_PEEK_OK, NS_BNRY_FRAME_COMMAND, 0, 0xFFFFFF, 8},
        {"at the limit", word_frame(5, "hello"), 5, NS_BNRY_PEEK_OK, NS_BNRY_FRAME_DATA, 0, 5, 13},
        {"above the limit", word_frame(6, "hello!"), 5, NS_BNRY_PEEK_OVERSIZE, NS_BNRY_FRAME_DATA, 0, 6, 14},
        {"largest word, header only", word_frame(0x7FFFFFFFu), 0, NS_BNRY_PEEK_SHORT, NS_BNRY_FRAME_DATA, 0, 0x7FFFFFFF,
         (size_t)0x7FFFFFFFu + 8},
        {"oversize before short", word_frame(0x7FFFFFFFu), 1024, NS_BNRY_PEEK_OVERSIZE, NS_BNRY_FRAME_DATA, 0,
         0x7FFFFFFF, (size_t)0x7FFFFFFFu + 8},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Left uninitialised on purpose of the checks below: peek has to fill in all the fields
        // compared, also when it returns SHORT or OVERSIZE.
        ns_bnry_frame f;
        EXPECT_EQ(ns_bnry_peek_frame(k.bytes.data(), k.bytes.size(), k.limit, &f), k.result);
        EXPECT_EQ(f.kind, k.kind);
        EXPECT_EQ(f.command, k.command);
        EXPECT_EQ(f.value, k.value);
        EXPECT_EQ(f.size, k.size);
        // Each byte goes through uint8_t first, because a plain char may be signed and 0x85 would
        // then spread its sign over the upper bits.
        EXPECT_EQ(f.word,
                  ((uint32_t)(uint8_t)k.bytes[4] << 24) | ((uint32_t)(uint8_t)k.bytes[5] << 16) |
                      ((uint32_t)(uint8_t)k.bytes[6] << 8) | (uint8_t)k.bytes[7]);
    }
}

TEST(BnryPeek, EveryShortPrefixAsksForTheRest) {
    for (const std::string &frame : {word_frame(0), word_frame(0x80000D05u), word_frame(3, "abc")}) {
        for (size_t n = 0; n < frame.size(); n++) {
            SCOPED_TRACE(n);
            ns_bnry_frame f;
            ASSERT_EQ(ns_bnry_peek_frame(frame.data(), n, 0, &f), NS_BNRY_PEEK_SHORT);
            // The size tells the caller how many bytes to wait for: 8 until the header is
            // complete, then the whole frame, which is 11 for "abc".
            EXPECT_EQ(f.size, n < 8 ? 8u : frame.size());
        }
    }
    ns_bnry_frame f;
    EXPECT_EQ(ns_bnry_peek_frame(nullptr, 0, 0, &f), NS_BNRY_PEEK_SHORT);
}

TEST(BnryPeek, WrongMagicIsToldFromItsFirstWrongByte) {
    std::string bad = "BNRZ" + std::string(4, '\0');
    ns_bnry_frame f;
    EXPECT_EQ(ns_bnry_peek_frame(bad.data(), bad.size(), 0, &f), NS_BNRY_PEEK_BAD_MAGIC);
    // The first three bytes are "BNR", still a valid beginning, so more input is asked for. The
    // fourth byte settles it, and for "X" the very first one does, without waiting for a full
    // header.
    EXPECT_EQ(ns_bnry_peek_frame(bad.data(), 3, 0, &f), NS_BNRY_PEEK_SHORT);
    EXPECT_EQ(ns_bnry_peek_frame(bad.data(), 4, 0, &f), NS_BNRY_PEEK_BAD_MAGIC);
    EXPECT_EQ(ns_bnry_peek_frame("X", 1, 0, &f), NS_BNRY_PEEK_BAD_MAGIC);
    EXPECT_EQ(ns_bnry_peek_frame("bnry\0\0\0\0", 8, 0, &f), NS_BNRY_PEEK_BAD_MAGIC);
}

}  // namespace
