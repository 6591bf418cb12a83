// Network core over real sockets: loopback TCP and unix sockets in a temp dir, with the other side
// written with plain system calls (rawsock.h).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ns.h"
#include "ns_events.h"
#include "ns_tnl.h"
#include "rawsock.h"

namespace {

// Writes all of data from a non-blocking descriptor while turning the loop, so a large write to a
// record of the same process cannot block the test.
bool pump_write(int fd, const std::string &data, int timeout_ms = 5000) {
    // The old flags are kept and put back at the end, so the caller gets its descriptor back in
    // the mode it had. Non-blocking mode is needed because writer and reader share this thread: a
    // blocking send into a full socket would wait for a read that only the loop can do.
    int fl = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    size_t off = 0;
    int64_t end = now_ms() + timeout_ms;
    while (off < data.size() && now_ms() < end) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        // A short send moves off forward and the rest goes in the next round. A full socket or an
        // interrupt turns the loop, so the record can read and make room. Another error, such as
        // EPIPE after the record was closed, ends the writing at once instead of using up the
        // time-out.
        if (n > 0) off += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        else ns_poll();
    }
    fcntl(fd, F_SETFL, fl);
    // False means the time ran out or the other side stopped taking bytes. Tests that write past a
    // limit expect to be cut off and leave the result unused.
    return off == data.size();
}

// Listeners here are mostly opened with port 0, so the number comes from the bound socket and not
// from the record's address. The listener's descriptor must be open.
uint16_t bound_port(ns_connection *l) { return raw_local_port(l->fd); }

// Fixture that starts the core anew for a test and puts the global parameters and hooks back
// afterwards, since they outlive the fixture. The recorder and the temporary directory are
// members, so they still exist while TearDown frees the records that report to them.
class Ns : public ::testing::Test {
  protected:
    // These initializers run when the fixture object is built, before SetUp changes the poll
    // interval and the time-out, so they hold the values from before the test. A parameter that a
    // test changes and that is not listed here has to be put back by that test.
    uint32_t saved_interval = ns_param_poll_interval, saved_timeout = ns_param_timeout;
    size_t saved_limit = ns_param_in_limit, saved_budget = ns_param_in_budget;
    const char *saved_allowed = ns_param_allowed_ip;
    RawTempDir dir;
    NsRecorder rec;

    void SetUp() override {
        // A maintenance pass about every 10 ms keeps the waits short. Bounds in the tests such as
        // "150 + 2 * 10" count on this interval, while the 10 s time-out keeps inactivity out of
        // tests that don't set their own.
        ns_param_poll_interval = 10;
        ns_param_timeout = 10000;
        ns_init();
    }
    void TearDown() override {
        // The handler goes first, because test bodies install lambdas that capture their locals by
        // reference and those are gone by now. ns_free still reports closing and deletion to the
        // recorder, which would call the handler.
        rec.on = nullptr;
        ns_free();
        ns_param_poll_interval = saved_interval;
        ns_param_timeout = saved_timeout;
        ns_param_in_limit = saved_limit;
        ns_param_in_budget = saved_budget;
        ns_param_allowed_ip = saved_allowed;
        ns_on_log = nullptr;
        ns_on_log_data = nullptr;
        ns_on_accept = nullptr;
        ns_on_accepted = nullptr;
        ns_on_decepted = nullptr;
        ns_on_recv = nullptr;
        ns_on_send = nullptr;
    }

    // Port 0 lets the kernel choose a free port, so tests don't collide with each other or with a
    // service on the machine. The port chosen is handed back through *port, and events go to the
    // fixture's recorder.
    ns_connection *tcp_listener(uint16_t *port) {
        ns_connection *l = ns_tcp_listen(0, 0, ns_recorder_cb, &rec);
        EXPECT_NE(l, nullptr);
        EXPECT_GE(l->fd, 0);
        *port = bound_port(l);
        return l;
    }
    // Accepts one raw TCP client; returns the accepted record.
    ns_connection *accept_one(uint16_t port, RawFd &client, const char *src = nullptr) {
        // The count taken before connecting tells the new record from those accepted earlier in
        // the same test. When nothing is accepted within 2 s the result is nullptr, so callers
        // check it before they use it. A src makes the client come from that loopback address, for
        // tests of filters and hooks.
        size_t before = rec.accepted.size();
        client.reset(raw_tcp_connect(port, src));
        EXPECT_TRUE(client) << strerror(errno);
        EXPECT_TRUE(poll_until([&] { return rec.accepted.size() > before; }, 2000));
        return rec.accepted.size() > before ? rec.accepted.back() : nullptr;
    }
};

// ---- records -------------------------------------------------------------------------------

TEST_F(Ns, IdsWrapFromTheLargestToOne) {
    // The counter starts at its largest value: the first record takes 4294967295, the next would
    // take 0. That number is skipped, since ns_get_connection treats 0 as no record, so the second
    // takes 1 and the counter stands at 2.
    ns_next_id = UINT32_MAX;
    ns_connection *a = ns_unix_create(nullptr, 0, 0, nullptr, nullptr);
    ns_connection *b = ns_unix_create(nullptr, 0, 0, nullptr, nullptr);
    EXPECT_EQ(a->id, UINT32_MAX);
    EXPECT_EQ(b->id, 1u);
    EXPECT_EQ(ns_next_id, 2u);
    ns_close(a);
    ns_close(b);
}

TEST_F(Ns, CreateCallsFillTheRecord) {
    ns_connection *c = ns_tcp_create(nullptr, 1234, 0, 1, 0, 1, ns_recorder_cb, &rec);
    ASSERT_NE(c, nullptr);
    auto *a = (ns_tcp_address *)c->address;
    EXPECT_STREQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->port, 1234);
    EXPECT_EQ(c->timeout, 1000u);
    EXPECT_EQ(c->kind, NS_KIND_TCP | NS_KIND_CLIENT);
    EXPECT_EQ(c->state, NS_STATE_RECONNECT | NS_STATE_KEEP);
    EXPECT_TRUE(c->status & NS_STATUS_VERIFY);
    EXPECT_EQ(ns_type(c), (unsigned)NS_TYPE_TCP);
    EXPECT_EQ(c->fd, -1);
    EXPECT_EQ(rec.sequence(c->id), std::vector<int>({NS_EV_CREATED}));
    EXPECT_EQ(ns_connections, c);  // newest first

    // 70000 does not fit in 16 bits: cut to that width it would read 4464. The path is stored as
    // given, and no file needs to exist, because nothing is opened yet.
    ns_connection *u = ns_unix_create("x.sock", 70000, 0, ns_recorder_cb, &rec);
    EXPECT_EQ(u->timeout, 70000u);  // no 16-bit wrap
    EXPECT_EQ(u->kind, NS_KIND_UNIX | NS_KIND_CLIENT);
    EXPECT_TRUE(u->status & NS_STATUS_LOCAL);
    EXPECT_STREQ(((ns_unix_address *)u->address)->path, "x.sock");
    EXPECT_EQ(ns_type(u), (unsigned)NS_TYPE_UNIX);
    ns_close(c);
    ns_close(u);
}

TEST_F(Ns, GetConnectionSkipsClosedRecords) {
    // ns_close marks the record closed, and the memory goes at a later maintenance pass. The loop
    // isn't turned here, so a->id can still be read after the close while the lookup already
    // refuses the record.
    ns_connection *a = ns_unix_create(nullptr, 0, 0, nullptr, nullptr);
    EXPECT_EQ(ns_get_connection(a->id), a);
    ns_close(a);
    EXPECT_EQ(ns_get_connection(a->id), nullptr);
    EXPECT_EQ(ns_get_connection(0), nullptr);
}

TEST_F(Ns, UnixClientWithoutPathFails) {
    ns_connection *c = ns_unix_create(nullptr, 0, 0, ns_recorder_cb, &rec);
    // The id is copied because the record is freed while the loop turns below. After that the
    // recorder's events, which are kept by id, are what is left to ask. Many tests here do the
    // same.
    uint32_t id = c->id;
    ns_connect(c);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 1000));
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_UNIX_PATH, id), 1);
    // No DISCONNECTED event appears, because the record never had a link. The failure goes from
    // CONNECTING straight to ERROR, then through the usual closing and deletion.
    EXPECT_EQ(rec.sequence(id),
              std::vector<int>({NS_EV_CREATED, NS_EV_CONNECTING, NS_EV_ERROR, NS_EV_CLOSING, NS_EV_DELETED}));
}

TEST_F(Ns, HostNameWithoutNameServerTimesOut) {
    // No name server at all: no query goes out and the lookup's deadline fails the client.
    ns_free();
    // The fixture's own stack was freed above so that ns_init can run again with this
    // configuration. Both parameters are kept here because the fixture does not restore them.
    const char *saved_conf = ns_param_dns_resolv_conf;
    uint32_t saved_dns_timeout = ns_param_dns_timeout;
    std::string conf = dir.file("resolv.conf");
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("# no name servers\n", f);
    fclose(f);
    ns_param_dns_resolv_conf = conf.c_str();
    ns_param_dns_timeout = 200;
    ns_init();
    // The parameter points into conf, a local string, so it is put back before the test can return
    // by any path below.
    ns_param_dns_resolv_conf = saved_conf;
    for (ns_connection *x = ns_connections; x; x = x->next) EXPECT_FALSE(x->kind & NS_KIND_DNS);
    ns_connection *c = ns_tcp_create("name.invalid", 80, 0, 0, 0, 0, ns_recorder_cb, &rec);
    uint32_t id = c->id;
    int64_t start = now_ms();
    ns_connect(c);
    EXPECT_EQ(c->fd, -1);  // no socket for an unresolved name
    EXPECT_TRUE(c->state & NS_STATE_RESOLVING);
    bool deleted = poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 2000);
    // Restored before the assertion: a failing ASSERT_TRUE returns from the test at once and would
    // leave the 200 ms time-out to the tests that follow.
    ns_param_dns_timeout = saved_dns_timeout;
    ASSERT_TRUE(deleted);
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_DNS_TIMEOUT, id), 1);
    // The bound sits 10 ms under the 200 ms deadline, so rounding between clocks doesn't fail the
    // test, while an error given at once still would.
    EXPECT_GE(rec.first(NS_EV_ERROR, id)->at - start, 190);
    EXPECT_EQ(rec.count(NS_EV_RESOLVED, id), 0);
}

TEST_F(Ns, ConnectDoesNothingOnClosedOrDisconnectingRecords) {
    ns_connection *c = ns_unix_create(dir.file("s").c_str(), 0, 0, ns_recorder_cb, &rec);
    // No loop turn happens in this test, so the record stays in memory through the disconnect and
    // the close. ns_connect meets it in both states and must not report CONNECTING in either.
    ns_disconnect(c);
    ns_connect(c);
    EXPECT_EQ(rec.count(NS_EV_CONNECTING, c->id), 0);
    ns_close(c);
    ns_connect(c);
    EXPECT_EQ(rec.count(NS_EV_CONNECTING, c->id), 0);
}

// ---- parser contract -----------------------------------------------------------------------

struct ParserCase {
    const char *name;
    // What a parser returns decides what ns_parse does next: a positive number is the bytes
    // consumed, 0 waits for more input and a negative number ends the reading. A parser may store
    // its own code in parse_error before it fails.
    std::function<int(ns_connection *, char *, size_t)> parse;
    // The value ns_parse itself must return: 0 when the parser consumed or waits, otherwise the
    // error code.
    int result;
    std::string left;  // unread input afterwards
};

// test_parser is one fixed function that passes each call on to whatever g_parse holds. So a
// lambda with captures, such as the counting one below, can stand behind a record's parser field.
// g_parse must be set before ns_parse runs.
std::function<int(ns_connection *, char *, size_t)> g_parse;
int test_parser(ns_connection *c, char *data, size_t len) { return g_parse(c, data, len); }

// A parser that fails ends the reading: the unread input goes with it, and what is added later
// is not parsed.
TEST_F(Ns, ParserResultsConsumeWaitOrFail) {
    // Each case starts from the eight bytes "abcdefgh". The first returns 18 and is held to the 8
    // there are. The second takes 3 at position 0, then returns 0, so "defgh" stays. The last
    // takes 2 and fails on the second call, and the six bytes left are dropped with the failure.
    std::vector<ParserCase> cases = {
        {"more than unread consumes all", [](ns_connection *, char *, size_t len) { return (int)len + 10; }, 0, ""},
        {"partial then more needed",
         [](ns_connection *c, char *, size_t len) { return c->in.pos == 0 && len > 3 ? 3 : 0; }, 0, "defgh"},
        {"fatal with own code",
         [](ns_connection *c, char *, size_t) {
             c->parse_error = 1234;
             return -1;
         },
         1234, ""},
        {"fatal without code", [](ns_connection *, char *, size_t) { return -5; }, NS_ERROR_PARSER, ""},
        {"fatal after a message", [](ns_connection *c, char *, size_t) { return c->in.pos == 0 ? 2 : -1; },
         NS_ERROR_PARSER, ""},
    };
    for (const auto &pc : cases) {
        SCOPED_TRACE(pc.name);
        ns_connection *c = ns_unix_create(nullptr, 0, 0, nullptr, nullptr);
        c->parser = test_parser;
        g_parse = pc.parse;
        ns_write_buffer(&c->in, "abcdefgh", 8);
        // A stale code from before: "fatal without code" must give NS_ERROR_PARSER and not 99, so
        // ns_parse has to clear the field before it asks the parser.
        c->parse_error = 99;
        EXPECT_EQ(ns_parse(c), pc.result);
        // The buffer may have been given back once it is empty, so a null data pointer is read as
        // no input.
        EXPECT_EQ(std::string(c->in.data ? c->in.data + c->in.pos : "", c->in.len - c->in.pos), pc.left);
        if (pc.left == "defgh") {
            // The three consumed bytes are not left as a gap in front: the five unread ones are
            // moved down, so pos is 0 and later input is added right behind them.
            EXPECT_EQ(c->in.pos, 0u) << "moved to the start";
        }
        if (pc.result) {
            int calls = 0;
            // This parser would take all it is given and count the call, so a count of 0 proves it
            // was not asked. It holds a reference to calls, a local of this block, and must not be
            // used for a parse after the block.
            g_parse = [&](ns_connection *, char *, size_t len) {
                calls++;
                return (int)len;
            };
            ns_write_buffer(&c->in, "ijk", 3);
            EXPECT_EQ(ns_parse(c), 0);
            EXPECT_EQ(calls, 0) << "nothing is parsed after a failure";
        }
        ns_close(c);
    }
}

TEST_F(Ns, DefaultParserHandsAllUnreadInput) {
    ns_connection *c = ns_unix_create(nullptr, 0, 0, ns_recorder_cb, &rec);
    ns_write_buffer(&c->in, "0123456789", 10);
    // Walking 4 bytes marks "0123" as consumed. The default parser must therefore start at the
    // read position and not at the start of the buffer, and hand on "456789" in its DATA event.
    ns_walk_buffer(&c->in, 4);
    EXPECT_EQ(ns_parse(c), 0);
    EXPECT_EQ(rec.data_of[c->id], "456789");
    EXPECT_EQ(c->in.len, 0u);
    ns_close(c);
}

// ---- lifecycle and the maintenance pass ----------------------------------------------------

int g_passes = 0;
void count_pass() { g_passes++; }

TEST_F(Ns, MaintenancePassRunsOncePerInterval) {
    // The interval is changed after ns_init has run and must still take effect. In 300 ms it
    // allows about 15 passes: the upper bound of 16 catches a pass in every turn, and the lower
    // bound of 8 leaves room for a slow machine.
    ns_param_poll_interval = 20;
    g_passes = 0;
    ASSERT_EQ(ns_listen_poll(count_pass), 0);
    int64_t start = now_ms();
    while (now_ms() - start < 300) ns_poll();
    EXPECT_GE(g_passes, 8);
    EXPECT_LE(g_passes, 16);
}

TEST_F(Ns, PollHandlerTableHoldsAtMost256) {
    // The same function may be registered many times, and each registration takes a place in the
    // table. One more than the table holds is refused with -1 and changes nothing for the others.
    for (int i = 0; i < NS_MAX_POLL_HANDLERS; i++) ASSERT_EQ(ns_listen_poll(count_pass), 0) << i;
    EXPECT_EQ(ns_listen_poll(count_pass), -1);
    g_passes = 0;
    // The wait ends as soon as a handler has run. A smaller count afterwards would mean that the
    // handlers were spread over several turns, a larger one that a second pass had begun.
    poll_until([] { return g_passes > 0; }, 1000);
    EXPECT_EQ(g_passes, NS_MAX_POLL_HANDLERS);  // every registered handler ran in one pass
}

TEST_F(Ns, BusyRecordIsKeptUntilTheBitClears) {
    ns_connection *c = ns_unix_create(nullptr, 0, 0, ns_recorder_cb, &rec);
    uint32_t id = c->id;
    // NS_FLAG_BUSY holds a closed record in memory. Without it the first pass after ns_close would
    // free c, and clearing the bit below would write to freed memory.
    c->flags |= NS_FLAG_BUSY;
    ns_close(c);
    // The count so far is the base, and the wait asks for three more poll events. That proves
    // several passes have visited the closed record and left it in place.
    int polls = rec.count(NS_EV_POLL, id);
    poll_until([&] { return rec.count(NS_EV_POLL, id) > polls + 2; }, 5000);
    EXPECT_GT(rec.count(NS_EV_POLL, id), polls + 2);  // a closed record still gets its poll events
    EXPECT_EQ(rec.count(NS_EV_DELETED, id), 0);
    c->flags &= (uint8_t)~NS_FLAG_BUSY;
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 5000));
}

TEST_F(Ns, RecordCreatedDuringAPassIsVisitedFromTheNextPass) {
    g_passes = 0;
    ns_listen_poll(count_pass);
    ns_connection *made = nullptr;
    int made_at = -1, first_poll_at = -1;
    // A second recorder keeps the new record's events apart from those of c, so the first poll
    // event seen here can belong to made alone.
    NsRecorder other;
    other.on = [&](ns_connection *, int ev, void *) {
        // Both numbers are read from g_passes while records are visited. So the difference is
        // exactly one for "the next pass", whether the counting handler runs before or after the
        // records within a pass.
        if (ev == NS_EV_POLL && first_poll_at < 0) first_poll_at = g_passes;
    };
    rec.on = [&](ns_connection *, int ev, void *) {
        // The check on made keeps this to one new record, since the handler runs again at each
        // later pass.
        if (ev == NS_EV_POLL && !made) {
            made = ns_unix_create(nullptr, 0, 0, ns_recorder_cb, &other);
            made_at = g_passes;
        }
    };
    ns_connection *c = ns_unix_create(nullptr, 0, 0, ns_recorder_cb, &rec);
    ASSERT_TRUE(poll_until([&] { return first_poll_at >= 0; }, 1000));
    EXPECT_EQ(first_poll_at, made_at + 1);
    rec.on = nullptr;
    made->cb = nullptr;  // its recorder ends with this test
    ns_close(c);
    ns_close(made);
}

TEST_F(Ns, FreeClosesAndFreesEveryRecord) {
    std::string path = dir.file("free.sock");
    ns_connection *l = ns_unix_listen(path.c_str(), ns_recorder_cb, &rec);
    RawFd client(raw_unix_connect(path));
    ASSERT_TRUE(client);
    ASSERT_TRUE(poll_until([&] { return rec.accepted.size() == 1; }, 1000));
    ns_connection *cl = ns_tcp_create(nullptr, 9, 0, 0, 0, 0, ns_recorder_cb, &rec);
    // Three kinds of record are alive here: a listener, a record it accepted and a client that
    // never connected. Their ids are copied because ns_free releases the records.
    uint32_t ids[] = {l->id, rec.accepted[0]->id, cl->id};
    // The loop isn't turned after this call, so the DELETED events must come from ns_free itself
    // and not from a later pass.
    ns_free();
    for (uint32_t id : ids) EXPECT_EQ(rec.count(NS_EV_DELETED, id), 1) << id;
    EXPECT_EQ(ns_connections, nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);  // the listener's socket file is gone
    EXPECT_TRUE(raw_wait_closed(client.fd, 1000));
    ns_init();  // the stack can be started again
    EXPECT_NE(ns_tcp_listen(0, 0, nullptr, nullptr), nullptr);
}

// ---- accepting -----------------------------------------------------------------------------

TEST_F(Ns, TcpAcceptEchoAndPeerClose) {
    uint16_t port;
    ns_connection *l = tcp_listener(&port);
    EXPECT_EQ(rec.sequence(l->id), std::vector<int>({NS_EV_CREATED, NS_EV_LISTENING}));
    // Sends back what came in. The chunk's length is used because the data is bytes and not a
    // terminated string.
    rec.on = [](ns_connection *c, int ev, void *arg) {
        if (ev == NS_EV_DATA) ns_send(c, ((ns_data_chunk *)arg)->data, (ptrdiff_t)((ns_data_chunk *)arg)->len);
    };
    // The counter belongs to the process, so the test compares it with its value from before the
    // accept instead of expecting a fixed number.
    uint32_t active = ns_stat_active_tcp_connections;
    RawFd client;
    ns_connection *c = accept_one(port, client);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ns_stat_active_tcp_connections, active + 1);
    EXPECT_TRUE(c->state & NS_STATE_CONNECTED);
    EXPECT_TRUE(c->kind & NS_KIND_ACCEPTED);
    EXPECT_TRUE(c->flags & NS_FLAG_INACTIVITY);
    EXPECT_TRUE(c->status & NS_STATUS_LOCAL);
    EXPECT_EQ(c->timeout, ns_param_timeout);
    EXPECT_STREQ(ns_ip(c), "127.0.0.1");
    EXPECT_STREQ(((ns_tcp_address *)c->address)->host, "127.0.0.1");
    EXPECT_EQ(rec.sequence(c->id), std::vector<int>({NS_EV_CREATED, NS_EV_ACCEPTED, NS_EV_CONNECTED}));

    ASSERT_TRUE(raw_write_all(client.fd, "hello"));
    std::string got;
    ASSERT_TRUE(poll_until(
        [&] {
            raw_drain(client.fd, got);
            return got.size() >= 5;
        },
        2000));
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(rec.data_of[c->id], "hello");

    uint32_t id = c->id;
    // Closing the client is seen by the service as the end of the stream. The record then reports
    // the error, is closed and is deleted without any call from the test.
    client.reset();
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 2000));
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_CONNECTION_CLOSED, id), 1);
    EXPECT_EQ(rec.count_value(NS_EV_DISCONNECTED, NS_ERROR_CONNECTION_CLOSED, id), 1);
    std::vector<int> tail = rec.sequence(id);
    // The first three events, CREATED, ACCEPTED and CONNECTED, were checked above and are cut off.
    // The expected rest has no DATA entry although "hello" was received, so sequence() leaves such
    // traffic out.
    tail.erase(tail.begin(), tail.begin() + 3);
    EXPECT_EQ(tail, std::vector<int>({NS_EV_ERROR, NS_EV_CLOSING, NS_EV_DISCONNECTED, NS_EV_DELETED}));
    EXPECT_EQ(ns_stat_active_tcp_connections, active);
}

TEST_F(Ns, UnixAcceptEchoSocketModeAndRemoval) {
    std::string path = dir.file("echo.sock");
    ns_connection *l = ns_unix_listen(path.c_str(), ns_recorder_cb, &rec);
    ASSERT_GE(l->fd, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The socket file must let owner and group read and write and give others nothing. Connecting
    // to a unix socket needs write permission on its file, so this mode decides who can reach the
    // service.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    rec.on = [](ns_connection *c, int ev, void *arg) {
        if (ev == NS_EV_DATA) ns_send(c, ((ns_data_chunk *)arg)->data, (ptrdiff_t)((ns_data_chunk *)arg)->len);
    };
    RawFd client(raw_unix_connect(path));
    ASSERT_TRUE(client);
    ASSERT_TRUE(poll_until([&] { return rec.accepted.size() == 1; }, 1000));
    ns_connection *c = rec.accepted[0];
    EXPECT_TRUE(c->kind & NS_KIND_UNIX);
    EXPECT_TRUE(c->status & NS_STATUS_LOCAL);
    EXPECT_STREQ(((ns_unix_address *)c->address)->path, path.c_str());
    // A unix peer has no network address, so ns_ip gives a null pointer here, and code that prints
    // it has to allow for that.
    EXPECT_EQ(ns_ip(c), nullptr);
    ASSERT_TRUE(raw_write_all(client.fd, "ping"));
    std::string got;
    ASSERT_TRUE(poll_until(
        [&] {
            raw_drain(client.fd, got);
            return got.size() >= 4;
        },
        2000));
    EXPECT_EQ(got, "ping");
    uint32_t lid = l->id;
    ns_close(l);
    // Checked before the loop turns again: ns_close removes the socket file at once, while the
    // record itself is deleted at a later pass.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, lid) == 1; }, 1000));
}

// What a unix listener finds at its path: a stale socket file is replaced; a socket that a
// program listens on, also one whose backlog is full (a connect would wait), is that program's:
// EADDRINUSE, and the file stays; any other file gives EEXIST and is left alone.
TEST_F(Ns, UnixListenerReplacesOnlyAStaleSocket) {
    // STALE is a file left by a listener that has closed, LIVE one that still listens, FULL one
    // whose queue takes no more connects and PLAIN an ordinary file. The number of the value also
    // names the file, so the cases use "held0" to "held3" and don't meet each other's leftovers.
    enum Held { STALE, LIVE, FULL, PLAIN };
    const struct {
        const char *name;
        Held held;
        int error;  // 0: the listener takes the path
    } cases[] = {
        {"a stale socket file", STALE, 0},
        {"a socket a program listens on", LIVE, EADDRINUSE},
        {"a socket whose backlog is full", FULL, EADDRINUSE},
        {"a file that is no socket", PLAIN, EEXIST},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string path = dir.file("held" + std::to_string(tc.held));
        RawFd other;
        // These connected sockets have to stay open until the end of the case, because they are
        // what fills the queue of the other program.
        std::vector<RawFd> waiting;  // connects the full backlog holds
        if (tc.held == PLAIN) {
            RawFd f(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
            ASSERT_EQ(write(f.fd, "keep me", 7), 7);
        } else {
            other.reset(raw_unix_listen(path, tc.held == FULL ? 0 : 16));
            ASSERT_TRUE(other);
            if (tc.held == STALE) other.reset();  // the socket file stays behind
        }
        // Runs in the FULL case alone. Non-blocking connects are made until the kernel answers
        // EAGAIN, which on Linux means the queue of a unix listener is full. A blocking connect
        // would hang there. The bound of 64 stops the loop if the queue should never fill.
        while (tc.held == FULL) {
            RawFd w(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
            sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
            if (connect(w.fd, (sockaddr *)&sa, sizeof sa) != 0) {
                ASSERT_EQ(errno, EAGAIN) << strerror(errno);
                break;
            }
            waiting.push_back(std::move(w));
            ASSERT_LT(waiting.size(), 64u);
        }
        // The state of the file before and after the attempt. lstat looks at the path itself and
        // would not follow a link.
        struct stat before, after;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        ns_connection *l = ns_unix_listen(path.c_str(), ns_recorder_cb, &rec);
        uint32_t id = l->id;
        // The stale file gives way, so the listener has a socket and a client reaches it. The
        // other cases go on below, where the listener must fail and then be deleted.
        if (!tc.error) {
            EXPECT_GE(l->fd, 0);
            RawFd client(raw_unix_connect(path));
            EXPECT_TRUE(client);
            ns_close(l);
            continue;
        }
        ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 1000));
        EXPECT_EQ(rec.count_value(NS_EV_ERROR, tc.error, id), 1);
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        // The same inode shows that the path was not removed and created again. The same size
        // shows that the 7 bytes "keep me" of the plain file were not cut.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file is left alone";
        EXPECT_EQ(after.st_size, before.st_size);
        if (tc.held == LIVE) {  // and still leads to its program
            RawFd client(raw_unix_connect(path));
            EXPECT_TRUE(client);
            // The connect alone would also succeed against a new listener at that path. Accepting
            // on the old descriptor proves that the path still leads to the first program.
            RawFd taken(raw_accept(other.fd, 1000));
            EXPECT_TRUE(taken);
        }
    }
}

TEST_F(Ns, TcpListenerBindFailureIsThePendingError) {
    // This raw listener holds the port for the whole test, so the bind below fails with
    // EADDRINUSE.
    RawFd taken(raw_tcp_listen(0));
    ASSERT_TRUE(taken);
    uint16_t port = raw_local_port(taken.fd);
    // A failed bind still returns a record. The error is kept in it and reported as an ERROR event
    // when the loop runs, followed by deletion, so the caller learns of it in the same way as of
    // later errors.
    ns_connection *l = ns_tcp_listen(port, 0, ns_recorder_cb, &rec);
    uint32_t id = l->id;
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 1000));
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, EADDRINUSE, id), 1);
}

TEST_F(Ns, TcpListenerBindFailureEndsTheProcessWhenAsked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RawFd taken(raw_tcp_listen(0));
    ASSERT_TRUE(taken);
    uint16_t port = raw_local_port(taken.fd);
    // In the "threadsafe" style the child process runs this test again from its start and gets
    // another free port than the parent. The pattern therefore accepts any number. The exit
    // parameter is set in the child alone, so it does not reach other tests.
    std::string expect = "ERROR bind port [0-9]+: Address already in use";
    EXPECT_EXIT(
        {
            ns_param_exit_on_listen_port_error = 1;
            ns_tcp_listen(port, 0, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), expect);
}

struct AllowCase {
    // The list for the whole process. A null pointer or an empty list admits every address.
    const char *global;
    // The listener's own list. When it is set it is used in place of the global one and not in
    // addition to it; a null pointer falls back to the global list.
    const char *own;
    const char *src;
    bool admitted;
};

TEST_F(Ns, AllowedAddressesFilterAcceptedPeers) {
    AllowCase cases[] = {
        {"127.0.0.2,127.0.0.1", nullptr, "127.0.0.2", true},
        {"127.0.0.2,127.0.0.1", nullptr, "127.0.0.3", false},
        {"127.0.0", nullptr, "127.0.0.5", true},
        {"127.0.0.1", nullptr, "127.0.0.10", false},
        {"127.0.0.*", nullptr, "127.0.0.7", true},
        {"localhost", nullptr, "127.0.0.1", true},
        {"localhost", nullptr, "127.0.0.2", false},
        {"*", nullptr, "127.0.0.9", true},
        {"*junk", nullptr, "127.0.0.9", true},
        {"", nullptr, "127.0.0.9", true},
        {nullptr, nullptr, "127.0.0.9", true},
        {"127.0.0.1, 127.0.0.6", nullptr, "127.0.0.6", false},
        {"*", "127.0.0.4", "127.0.0.5", false},  // the listener's own list replaces the global one
        {"127.0.0.4", "127.0.0.5", "127.0.0.5", true},
    };
    std::vector<std::string> lines;
    ns_on_log = nullptr;
    for (const auto &cs : cases) {
        ns_param_allowed_ip = cs.global;
        ns_connection *l = ns_tcp_listen(0, 0, ns_recorder_cb, &rec);
        ((ns_tcp_address *)l->address)->allowed_ip = cs.own;
        uint16_t port = bound_port(l);
        size_t before = rec.accepted.size();
        RawFd client(raw_tcp_connect(port, cs.src));
        ASSERT_TRUE(client) << cs.src;
        bool closed = false;
        std::string junk;
        // A refused peer is closed at once; an admitted one gets a record and stays open.
        poll_until(
            [&] {
                // raw_drain reports true once the service has closed the connection. Either that
                // or a new record answers the question, so the wait can end early.
                closed = raw_drain(client.fd, junk);
                return closed || rec.accepted.size() > before;
            },
            1000);
        // A little more time catches a decision that is changed afterwards: a peer that got a
        // record but is closed right behind it, or the other way round.
        poll_for(30);
        closed = raw_drain(client.fd, junk);
        EXPECT_EQ(rec.accepted.size() > before, cs.admitted) << (cs.global ? cs.global : "(null)") << " " << cs.src;
        EXPECT_EQ(closed, !cs.admitted) << (cs.global ? cs.global : "(null)") << " " << cs.src;
        if (rec.accepted.size() > before) {
            EXPECT_STREQ(((ns_tcp_address *)rec.accepted.back()->address)->host, cs.src);
        }
        ns_close(l);
        // Admitted records are closed here so that they don't pile up over the cases. The
        // recorder's list is emptied in the same step because its pointers go bad as soon as the
        // loop turns.
        for (auto *c : rec.accepted) ns_close(c);
        rec.accepted.clear();  // freed at the next pass
    }
}

// Lines the core logs while ns_on_log is log_line. The list is global because the hook is a plain
// function, and it is cleared by each test that uses it.
std::vector<std::string> g_log;
void log_line(const char *line) { g_log.push_back(line); }
bool has_line(const std::string &text) {
    // Looks for the text anywhere in a line, so a test can leave out parts it can't know, such as
    // the number of a socket.
    for (const auto &l : g_log)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

int g_refuse_calls = 0;
// A hook result other than 0 refuses the peer. The count shows how many times the core asked.
int refuse_all(const char *) {
    g_refuse_calls++;
    return 1;
}

TEST_F(Ns, AcceptHookAndRefusalLines) {
    g_log.clear();
    ns_on_log = log_line;
    ns_param_allowed_ip = "127.0.0.1";
    uint16_t port;
    tcp_listener(&port);
    RawFd denied(raw_tcp_connect(port, "127.0.0.3"));
    // No record exists for a refused peer, so its log lines carry nine dashes where the nine
    // digits of an id would stand.
    ASSERT_TRUE(poll_until([&] { return has_line("not allowed"); }, 1000));
    EXPECT_TRUE(raw_wait_closed(denied.fd, 1000));
    EXPECT_TRUE(has_line("[---------] accept not allowed from 127.0.0.3"));

    g_refuse_calls = 0;
    // The hook is installed after the first refusal, and the second client comes from an allowed
    // address. So the one call counted belongs to a peer that had already passed the address list.
    ns_on_accept = refuse_all;
    RawFd blocked(raw_tcp_connect(port));
    ASSERT_TRUE(poll_until([&] { return has_line("blocked"); }, 1000));
    EXPECT_TRUE(has_line("[---------] accept blocked from 127.0.0.1"));
    EXPECT_EQ(g_refuse_calls, 1);
    EXPECT_TRUE(raw_wait_closed(blocked.fd, 1000));
    EXPECT_TRUE(rec.accepted.empty());
}

// Makes the lowest free descriptor the limit, so that the next accept fails with EMFILE; the limit
// before is kept in *saved.
bool limit_descriptors(rlimit *saved) {
    // open gives the lowest free number, and the limit is one more than the highest number a
    // process may open. With 0 to 10 in use the probe is 11, and a limit of 11 then leaves nothing
    // to open. Descriptors already open keep working.
    int probe = open("/dev/null", O_RDONLY);
    if (probe < 0 || getrlimit(RLIMIT_NOFILE, saved) != 0) return false;
    close(probe);
    rlimit low = *saved;
    // The soft limit alone is lowered. The hard limit stays, so the caller can raise it again with
    // the values in *saved, and it must do so before it opens anything else.
    low.rlim_cur = (rlim_t)probe;
    return setrlimit(RLIMIT_NOFILE, &low) == 0;
}

TEST_F(Ns, ListenerBacksOffWhenOutOfDescriptors) {
    uint16_t port;
    ns_connection *l = tcp_listener(&port);
    // The client is connected before the limit drops, because it needs a descriptor itself. It
    // waits in the kernel's queue until the service can accept it.
    RawFd client(raw_tcp_connect(port));
    ASSERT_TRUE(client);
    rlimit saved;
    ASSERT_TRUE(limit_descriptors(&saved));
    g_log.clear();
    ns_on_log = log_line;
    uint64_t tries = ns_stat_tcp_accept_requests;
    // With a poll interval of 10 ms this allows about 30 tries. A listener that stayed ready in
    // the epoll set without a pause would try thousands of times and use a whole processor.
    poll_for(300);
    uint64_t during = ns_stat_tcp_accept_requests - tries;
    // The limit is raised before the checks, so that the wait for the accept below can succeed and
    // the code that reports a failure can open files.
    setrlimit(RLIMIT_NOFILE, &saved);
    ns_on_log = nullptr;
    EXPECT_GE(during, 2u);    // it keeps trying ...
    EXPECT_LE(during, 100u);  // ... about once per poll interval, not in a busy loop
    EXPECT_TRUE(has_line("listener error: Too many open files"));
    // The same client is accepted after all, without connecting again, and the listener has stayed
    // open through its errors.
    EXPECT_TRUE(poll_until([&] { return rec.accepted.size() == 1; }, 1000));
    EXPECT_FALSE(l->status & NS_STATUS_CLOSED);
}

// ---- lingering close -----------------------------------------------------------------------

// The error of a client's socket (SO_ERROR) once it shows, within ms while the loop turns:
// ECONNRESET or EPIPE when the service answered what the client sent with a reset; 0 when none came.
int socket_error_within(int fd, int ms) {
    int err = 0;
    poll_until(
        [&] {
            // Reading SO_ERROR also clears it in the kernel. The value is therefore kept in err
            // and the wait ends with the first one found; a second read would show 0 again.
            socklen_t l = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
            return err != 0;
        },
        ms);
    return err;
}

// A connected stream the service closes lingers: its sending side is shut at once (the peer reads
// the end), and what the peer still sends is read and dropped, without a reset, until the peer
// ends its side, the time runs out or the amount has been read; then the socket is closed, and
// what the peer sends later is answered with a reset.
TEST_F(Ns, ClosedStreamLingersUntilThePeerEndsOrItsBoundsRunOut) {
    uint32_t saved_time = ns_param_linger_time;
    size_t saved_bytes = ns_param_linger_bytes;
    uint16_t port;
    tcp_listener(&port);
    // Each row lets one bound run out and keeps the others far away. In the third the peer sends 4
    // MiB against the 65536 bytes that are read and dropped, while its time of 60 s can't end
    // within the test.
    const struct {
        const char *name;
        uint32_t time;   // ms
        size_t sent;     // bytes the peer sends after the close
        bool peer_ends;  // then it shuts its sending side
        bool over;       // more than the amount: the end is a reset
    } cases[] = {
        {"the peer ends its side", 60000, 1000, true, false},
        {"the time runs out", 300, 1000, false, false},
        {"the amount is read", 60000, 4u << 20, false, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        ns_param_linger_time = tc.time;
        ns_param_linger_bytes = 65536;
        RawFd client;
        ns_connection *c = accept_one(port, client);
        ASSERT_NE(c, nullptr);
        uint64_t closed_at = ns_clock();  // the core's clock, which its bound counts on
        ns_close(c);
        // The count rises inside ns_close itself: the record is on its way out, but its socket is
        // kept on and watched by the loop.
        EXPECT_EQ(ns_stat_lingering, 1u);
        EXPECT_TRUE(raw_wait_closed(client.fd, 2000)) << "the service's end comes at once";
        // pump_write stops early when the service resets the connection, so a false result in the
        // third case is one of the two ways the reset shows. In the other cases the service must
        // take everything.
        bool wrote_all = pump_write(client.fd, std::string(tc.sent, 's'));
        if (tc.peer_ends) shutdown(client.fd, SHUT_WR);
        ASSERT_TRUE(poll_until([] { return ns_stat_lingering == 0; }, 10000)) << "it stops lingering";
        // Only the row with 300 ms is held to its time. The rows with 60000 ms end for another
        // reason, long before.
        if (tc.time < 1000) {
            EXPECT_GE(ns_clock() - closed_at, (uint64_t)tc.time);
        }
        if (tc.over) {
            // The reset may come while the peer is still writing, which makes a send fail, or
            // after the last byte has gone into its socket, which leaves an error on the socket.
            // Either one counts.
            EXPECT_TRUE(!wrote_all || socket_error_within(client.fd, 3000) != 0) << "a reset";
            continue;
        }
        EXPECT_TRUE(wrote_all);
        EXPECT_EQ(socket_error_within(client.fd, 0), 0) << "what came while it lingered was dropped, not reset";
        if (tc.peer_ends) continue;
        // This write succeeds because it only reaches the kernel. The answer to it, a reset from a
        // socket that no longer exists, comes back afterwards and shows in SO_ERROR.
        ASSERT_TRUE(raw_write_all(client.fd, "late"));
        EXPECT_NE(socket_error_within(client.fd, 3000), 0) << "once it stopped lingering the socket is closed";
    }
    ns_param_linger_time = saved_time;
    ns_param_linger_bytes = saved_bytes;
}

// Sockets that linger give way when a listener runs out of descriptors: a flood of closed peers
// that keep sending does not keep a new client out for their lingering time.
TEST_F(Ns, LingeringSocketsGiveWayToANewClientWhenDescriptorsRunOut) {
    uint32_t saved_time = ns_param_linger_time;
    // A minute is far beyond the length of this test, so a lingering socket that goes away must
    // have been given up for the new client and not have run out of time.
    ns_param_linger_time = 60000;
    uint16_t port;
    tcp_listener(&port);
    std::vector<RawFd> flood(20);
    for (RawFd &f : flood) {
        ns_connection *c = accept_one(port, f);
        ASSERT_NE(c, nullptr);
        ns_close(c);
        // Sent after the service has closed its side. The bytes are read and dropped, and since
        // the peer doesn't end its side, the socket goes on lingering.
        ASSERT_TRUE(raw_write_all(f.fd, "still sending"));
    }
    poll_for(50);
    ASSERT_EQ(ns_stat_lingering, 20u);
    RawFd honest(raw_tcp_connect(port));  // waits in the listener's queue until the loop accepts it
    ASSERT_TRUE(honest);
    rlimit saved;
    // With the limit at the lowest free number, accepting the waiting client can succeed only if a
    // lingering socket is closed first.
    ASSERT_TRUE(limit_descriptors(&saved));
    size_t before = rec.accepted.size();
    bool in = poll_until([&] { return rec.accepted.size() > before; }, 3000);
    setrlimit(RLIMIT_NOFILE, &saved);
    ns_param_linger_time = saved_time;
    EXPECT_TRUE(in) << "the new client is accepted at once";
    EXPECT_EQ(ns_stat_lingering, 0u);
}

// ---- connecting out ------------------------------------------------------------------------

TEST_F(Ns, ClientSendsQueuedBytesOnceConnected) {
    // The raw listener never has to accept for the connect to succeed: the kernel completes the
    // handshake and queues the connection. raw_accept picks it up later.
    RawFd server(raw_tcp_listen(0));
    uint16_t port = raw_local_port(server.fd);
    ns_connection *c = ns_tcp_create(nullptr, port, 0, 0, 0, 0, ns_recorder_cb, &rec);
    // A length of -1 means the text is terminated and its length is to be measured. The bytes wait
    // in the record's output queue until there is a link.
    ns_send(c, "early,", -1);  // no socket yet
    ns_connect(c);
    EXPECT_TRUE(c->state & NS_STATE_CONNECTING);
    EXPECT_TRUE(c->status & NS_STATUS_LOCAL);
    ns_send(c, "while connecting", -1);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_CONNECTED, c->id) == 1; }, 2000));
    RawFd peer(raw_accept(server.fd, 1000));
    ASSERT_TRUE(peer);
    // Both pieces must arrive in the order they were queued: "early," is 6 bytes and "while
    // connecting" 16, which makes 22.
    EXPECT_EQ(raw_read_n(peer.fd, 22, 1000), "early,while connecting");
    EXPECT_EQ(rec.sequence(c->id), std::vector<int>({NS_EV_CREATED, NS_EV_CONNECTING, NS_EV_CONNECTED}));

    ASSERT_TRUE(raw_write_all(peer.fd, "answer"));
    ASSERT_TRUE(poll_until([&] { return rec.data_of[c->id] == "answer"; }, 1000));
    uint32_t id = c->id;
    // Closing the peer ends the record too, because it was created without the flag that keeps it.
    // Compare the reconnecting client further down.
    peer.reset();
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 2000));
    EXPECT_EQ(rec.count_value(NS_EV_DISCONNECTED, NS_ERROR_CONNECTION_CLOSED, id), 1);
}

TEST_F(Ns, UnixClientConnectsAndSends) {
    std::string path = dir.file("srv.sock");
    RawFd server(raw_unix_listen(path));
    ns_connection *c = ns_unix_create(path.c_str(), 0, 0, ns_recorder_cb, &rec);
    ns_connect(c);
    ns_send(c, "over unix", -1);
    // The text was handed over before CONNECTED was reported, so it goes out from the queue as on
    // TCP.
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_CONNECTED, c->id) == 1; }, 2000));
    RawFd peer(raw_accept(server.fd, 1000));
    ASSERT_TRUE(peer);
    EXPECT_EQ(raw_read_n(peer.fd, 9, 1000), "over unix");
}

TEST_F(Ns, ReconnectsAfterTheListenerComesBack) {
    // Nothing listens on this port, so each attempt on loopback is refused at once with
    // ECONNREFUSED. The listener is opened on the same number later.
    uint16_t port = raw_free_port();
    // The time-out of 200 ms is also the time between two attempts, and the 1 after it keeps the
    // record alive between them.
    ns_connection *c = ns_tcp_create(nullptr, port, 0, 0, 200, 1, ns_recorder_cb, &rec);
    uint32_t id = c->id;
    ns_connect(c);
    // Refused attempts, each dialled one time-out after the last began: timed where each began
    // (its CONNECTING event) and judged against stalls of the loop, which a loaded machine makes.
    std::vector<int64_t> turns;
    int64_t end = now_ms() + 10000;
    while (rec.count_value(NS_EV_ERROR, ECONNREFUSED, id) < 4 && now_ms() < end) {
        ns_poll();
        // The time after each turn of the loop is written down, so that pauses of the machine can
        // be found between the attempts afterwards.
        turns.push_back(now_ms());
    }
    std::vector<int64_t> began;
    for (const auto &e : rec.events)
        if (e.id == id && e.ev == NS_EV_CONNECTING) began.push_back(e.at);
    ASSERT_EQ(rec.count_value(NS_EV_ERROR, ECONNREFUSED, id), 4);
    // The loop above ends with the fourth refusal, before a fifth attempt is due, so starts and
    // refusals must be equal in number.
    ASSERT_EQ(began.size(), 4u);  // each attempt refused once
    for (size_t i = 1; i < began.size(); i++) {
        // stall becomes the longest single turn that overlaps the time between two attempts. If
        // attempts began at 1000 and 1290 and one turn in between took 90 ms, the bound is 200 +
        // 90 + 50 = 340, and the gap of 290 passes.
        int64_t gap = began[i] - began[i - 1], stall = 0;
        for (size_t t = 1; t < turns.size(); t++)
            if (turns[t] > began[i - 1] && turns[t - 1] < began[i]) stall = std::max(stall, turns[t] - turns[t - 1]);
        EXPECT_GE(gap, 195) << i;  // retried once per time-out
        EXPECT_LE(gap, 200 + stall + 50) << i;
    }
    EXPECT_EQ(rec.count(NS_EV_DISCONNECTED, id), 0);  // never connected
    EXPECT_EQ(rec.count(NS_EV_DELETED, id), 0);

    RawFd server(raw_tcp_listen(port));
    ASSERT_TRUE(server);
    // 1500 ms leaves room for several attempts, since the listener may open just after one was
    // refused and the next then comes up to 200 ms later.
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_CONNECTED, id) == 1; }, 1500));
    RawFd peer(raw_accept(server.fd, 1000));
    ASSERT_TRUE(peer);

    // The peer drops the link: reported as closed, then dialled again.
    peer.reset();
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_CONNECTED, id) == 2; }, 2000));
    EXPECT_EQ(rec.count_value(NS_EV_DISCONNECTED, NS_ERROR_CONNECTION_CLOSED, id), 1);
    peer.reset(raw_accept(server.fd, 1000));
    ASSERT_TRUE(peer);

    // A requested disconnect reports 0, not the error of the earlier close.
    ns_disconnect(c);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DISCONNECTED, id) == 2; }, 1000));
    // The values of the DISCONNECTED events in order. The second must be 0: an error left in the
    // record from the first link would show here as another NS_ERROR_CONNECTION_CLOSED.
    std::vector<int> codes;
    for (const auto &e : rec.events)
        if (e.id == id && e.ev == NS_EV_DISCONNECTED) codes.push_back(e.value);
    EXPECT_EQ(codes, std::vector<int>({NS_ERROR_CONNECTION_CLOSED, 0}));
    EXPECT_TRUE(raw_wait_closed(peer.fd, 1000));
}

TEST_F(Ns, KeepWithoutReconnectWaitsForItsOwner) {
    uint16_t port = raw_free_port();
    ns_connection *c = ns_tcp_create(nullptr, port, 0, 0, 100, 1, ns_recorder_cb, &rec);
    // The flag for keeping a record sets both KEEP and RECONNECT. Taking RECONNECT away leaves a
    // record that survives its errors but never dials by itself.
    c->state &= (uint8_t)~NS_STATE_RECONNECT;
    uint32_t id = c->id;
    ns_connect(c);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_ERROR, id) == 1; }, 1000));
    // Three time-outs of 100 ms pass, so a record that still reconnected would have shown further
    // CONNECTING events.
    poll_for(300);
    EXPECT_EQ(rec.count(NS_EV_CONNECTING, id), 1);  // no attempt of its own
    EXPECT_EQ(rec.count(NS_EV_DELETED, id), 0);
    EXPECT_EQ(c->fd, -1);
    RawFd server(raw_tcp_listen(port));
    // The same record can be used again: its owner calls ns_connect, and it gets a new socket in
    // place of the -1 checked above.
    ns_connect(c);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_CONNECTED, id) == 1; }, 1000));
}

TEST_F(Ns, ConnectTimeoutWhenTheHandshakeNeverCompletes) {
    // A listener whose queue is full drops further SYNs, so the connect stays pending.
    RawFd server(raw_tcp_listen(0, 0));
    uint16_t port = raw_local_port(server.fd);
    std::vector<RawFd> fillers;
    // The listener takes no queue worth the name, and four non-blocking connects fill what the
    // kernel still grants. They are kept in fillers, since closing them could free a place.
    for (int i = 0; i < 4; i++) fillers.emplace_back(raw_tcp_connect_nb(port));
    // Gives the kernel time to bring the fillers into the queue before the connect under test
    // begins.
    usleep(50000);
    ns_connection *c = ns_tcp_create(nullptr, port, 0, 0, 200, 0, ns_recorder_cb, &rec);
    uint32_t id = c->id;
    int64_t start = now_ms();
    ns_connect(c);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_ERROR, id) == 1; }, 2000));
    const NsEvent *e = rec.first(NS_EV_ERROR, id);
    // How a full queue treats a new connect is up to the kernel. If it completed or refused the
    // handshake, the time-out can't be seen and the test is skipped instead of failed.
    if (rec.count(NS_EV_CONNECTED, id) || e->value == ECONNREFUSED)
        GTEST_SKIP() << "the kernel did not leave the connect pending";
    EXPECT_EQ(e->value, NS_ERROR_CONNECT_TIMEOUT);
    EXPECT_GE(e->at - start, 190);
    EXPECT_LE(e->at - start, 700);
}

TEST_F(Ns, ClientInactivityEndsASilentLink) {
    RawFd server(raw_tcp_listen(0));
    uint16_t port = raw_local_port(server.fd);
    ns_connection *c = ns_tcp_create(nullptr, port, 0, 0, 150, 0, ns_recorder_cb, &rec);
    // Records accepted by a listener carry this flag from the start, while a client has to be
    // given it before its silence counts as an error.
    c->flags |= NS_FLAG_INACTIVITY;
    uint32_t id = c->id;
    ns_connect(c);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_CONNECTED, id) == 1; }, 1000));
    RawFd peer(raw_accept(server.fd, 1000));
    int64_t connected = rec.first(NS_EV_CONNECTED, id)->at;
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_ERROR, id) == 1; }, 2000));
    const NsEvent *e = rec.first(NS_EV_ERROR, id);
    EXPECT_EQ(e->value, NS_ERROR_INACTIVITY_TIMEOUT);
    // The error must not come early: the link has to be silent for the 150 ms time-out and two
    // more poll intervals of 10 ms, 170 ms in all.
    EXPECT_GE(e->at - connected, 150 + 2 * 10);
    EXPECT_LE(e->at - connected, 800);
}

// The loop is busy longer than the time-out after each read (a slow step of another record, say),
// while the peer sends all the time: a read in every turn keeps the link, however long the turns.
TEST_F(Ns, ClientThatReadsInEveryLongTurnIsNotInactive) {
    RawFd server(raw_tcp_listen(0));
    uint16_t port = raw_local_port(server.fd);
    ns_connection *c = ns_tcp_create(nullptr, port, 0, 0, 100, 0, ns_recorder_cb, &rec);
    c->flags |= NS_FLAG_INACTIVITY;
    uint32_t id = c->id;
    ns_connect(c);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_CONNECTED, id) == 1; }, 1000));
    RawFd peer(raw_accept(server.fd, 1000));
    ASSERT_TRUE(peer);
    int turns = 0;
    rec.on = [&](ns_connection *r, int ev, void *) {
        if (r->id == id && ev == NS_EV_DATA) {
            turns++;
            // A step of 250 ms is longer than the 100 ms time-out, so the pass that follows finds
            // the last read already too old by the clock. The record must be judged by having read
            // in this turn.
            usleep(250000);
        }
    };
    int64_t start = now_ms();
    while (now_ms() - start < 2000 && !rec.count(NS_EV_ERROR, id)) {
        // One byte is written before each turn, so there is something to read in every one of
        // them. In 2 s about 8 turns of 250 ms fit, and the check below asks for at least 5.
        ASSERT_TRUE(raw_write_all(peer.fd, "x"));
        ns_poll();
    }
    rec.on = nullptr;
    EXPECT_EQ(rec.count(NS_EV_ERROR, id), 0) << "ended after " << turns << " turns";
    EXPECT_GE(turns, 5);
}

// A kept record whose silent link ended for inactivity waits for its owner without a socket:
// no further inactivity is counted for it.
TEST_F(Ns, KeptRecordGetsOneInactivityErrorPerLink) {
    RawFd server(raw_tcp_listen(0));
    uint16_t port = raw_local_port(server.fd);
    ns_connection *c = ns_tcp_create(nullptr, port, 0, 0, 100, 1, ns_recorder_cb, &rec);
    c->state &= (uint8_t)~NS_STATE_RECONNECT;
    c->flags |= NS_FLAG_INACTIVITY;
    uint32_t id = c->id;
    // Passes are counted instead of milliseconds, so a stalled machine can't let the waiting time
    // go by without the record having been looked at.
    g_passes = 0;
    ASSERT_EQ(ns_listen_poll(count_pass), 0);
    ns_connect(c);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DISCONNECTED, id) == 1; }, 2000));
    RawFd peer(raw_accept(server.fd, 1000));
    EXPECT_EQ(rec.first(NS_EV_ERROR, id)->value, NS_ERROR_INACTIVITY_TIMEOUT);
    int seen = g_passes;
    // Ten passes at 10 ms are as long as the time-out, so a record that was still watched would
    // have had time for a second error.
    ASSERT_TRUE(poll_until([&] { return g_passes >= seen + 10; }, 3000));
    EXPECT_EQ(rec.count(NS_EV_ERROR, id), 1);
    EXPECT_EQ(c->fd, -1);
    // A new link of the same record is watched afresh.
    ns_connect(c);
    // The count of two errors shows that the first one left nothing behind that would stop the
    // watching of the next link.
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DISCONNECTED, id) == 2; }, 2000));
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_INACTIVITY_TIMEOUT, id), 2);
}

TEST_F(Ns, ClientLifecycleLogLines) {
    g_log.clear();
    ns_on_log = log_line;
    RawFd server(raw_tcp_listen(0));
    uint16_t port = raw_local_port(server.fd);
    ns_connection *c = ns_tcp_create(nullptr, port, 0, 0, 100, 1, ns_recorder_cb, &rec);
    uint32_t id = c->id;
    ns_connect(c);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_CONNECTED, id) == 1; }, 1000));
    RawFd peer(raw_accept(server.fd, 1000));
    // The peer's close makes the record log the closing error and the reconnect, and the soft
    // close later gives the lines of the end. Together they walk one record through its whole
    // life.
    peer.reset();
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_CONNECTED, id) == 2; }, 2000));
    peer.reset(raw_accept(server.fd, 1000));
    ns_close_softly(c);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 1000));
    char pre[32];
    snprintf(pre, sizeof pre, "[%09u]  TCP | ", id);
    // The number of the socket at the end of this line can't be foreseen, so it is looked for as
    // part of a line. The other messages must equal a whole line.
    std::string sd = std::string(pre) + "connect 127.0.0.1:" + std::to_string(port) + " on sd ";
    std::vector<std::string> msgs = {"create connection",
                                     "connect tcp: 127.0.0.1:" + std::to_string(port),
                                     "connected",
                                     "ERROR: NS_ERROR_CONNECTION_CLOSED",
                                     "reconnect",
                                     "disconnect",
                                     "close softly",
                                     "close",
                                     "closed",
                                     "delete connection",
                                     "free"};
    for (const std::string &msg : msgs) {
        bool found = false;
        for (const auto &l : g_log) found = found || l == pre + msg;
        EXPECT_TRUE(found) << pre + msg;
    }
    EXPECT_TRUE(has_line(sd));
}

TEST_F(Ns, WriteToAResetPeerIsThePendingError) {
    g_log.clear();
    ns_on_log = log_line;
    uint16_t port;
    tcp_listener(&port);
    RawFd client;
    ns_connection *c = accept_one(port, client);
    ASSERT_NE(c, nullptr);
    // Lingering switched on with a time of 0 makes close send a reset instead of the normal end of
    // the stream.
    linger lg = {1, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    client.reset();
    usleep(20000);
    // ns_send tries the socket at once. The failure is stored in c->error and not reported from
    // inside the call, so c is still valid for the checks below. The loop then reports it and
    // deletes the record.
    ns_send(c, "x", 1);  // before the loop has seen the reset
    EXPECT_TRUE(c->error == ECONNRESET || c->error == EPIPE) << c->error;
    EXPECT_TRUE(has_line("write error: "));
    uint32_t id = c->id;
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 1000));
}

TEST_F(Ns, CallbackMayTurnTheLoopItself) {
    uint16_t port;
    tcp_listener(&port);
    int nested = 0;
    rec.on = [&](ns_connection *c, int ev, void *arg) {
        if (ev != NS_EV_DATA) return;
        // Only the first DATA event turns the loop from within. Data of the other client may be
        // dispatched during that turn, and both must still get their own answer on their own
        // record.
        if (!nested++) ns_poll();  // a nested turn dispatches but runs no maintenance pass
        ns_send(c, ((ns_data_chunk *)arg)->data, (ptrdiff_t)((ns_data_chunk *)arg)->len);
    };
    RawFd a, b;
    ns_connection *ca = accept_one(port, a);
    ns_connection *cb = accept_one(port, b);
    ASSERT_TRUE(ca && cb);
    raw_write_all(a.fd, "first");
    raw_write_all(b.fd, "second");
    std::string ga, gb;
    ASSERT_TRUE(poll_until(
        [&] {
            raw_drain(a.fd, ga);
            raw_drain(b.fd, gb);
            return ga == "first" && gb == "second";
        },
        2000));
    EXPECT_GE(nested, 2);
}

// ---- inactivity of accepted records --------------------------------------------------------

struct IdleCase {
    const char *name;
    // Sets NS_FLAG_READS_ONLY on the accepted record, after which its own writes no longer count
    // as activity.
    bool reads_only;
    bool server_writes;
    bool client_writes;
    bool closed;
};

TEST_F(Ns, AcceptedInactivity) {
    // Accepted records take their time-out from this parameter, so it is set before the first
    // client connects.
    ns_param_timeout = 150;
    IdleCase cases[] = {
        {"idle", false, false, false, true},
        {"client keeps writing", false, false, true, false},
        {"server writes count", false, true, false, false},
        {"reads only: server writes do not count", true, true, false, true},
        {"reads only: client writes count", true, false, true, false},
    };
    uint16_t port;
    tcp_listener(&port);
    for (const auto &cs : cases) {
        rec.on = [&](ns_connection *c, int ev, void *) {
            // The flag is set in the ACCEPTED event, before any traffic. The service's writes hang
            // on the POLL event, so they come about every 10 ms, far more often than the time-out
            // of 150 ms asks for.
            if (ev == NS_EV_ACCEPTED && cs.reads_only) c->flags |= NS_FLAG_READS_ONLY;
            if (ev == NS_EV_POLL && cs.server_writes && (c->kind & NS_KIND_ACCEPTED)) ns_send(c, "k", 1);
        };
        RawFd client;
        ns_connection *c = accept_one(port, client);
        ASSERT_NE(c, nullptr) << cs.name;
        uint32_t id = c->id;
        int64_t start = now_ms(), last_write = start;
        bool ended = false;
        std::string junk;
        // 700 ms is more than four time-outs, so a record still open at the end was kept by its
        // traffic. The client writes every 40 ms, well within the 150 ms.
        while (now_ms() - start < 700 && !ended) {
            ns_poll();
            if (cs.client_writes && now_ms() - last_write >= 40) {
                raw_write_all(client.fd, "x");
                last_write = now_ms();
            }
            raw_drain(client.fd, junk);
            ended = rec.count(NS_EV_DELETED, id) == 1;
        }
        EXPECT_EQ(ended, cs.closed) << cs.name;
        if (cs.closed && ended) {
            const NsEvent *e = rec.first(NS_EV_ERROR, id);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->value, NS_ERROR_INACTIVITY_TIMEOUT) << cs.name;
            EXPECT_GE(e->at - start, 150) << cs.name;
            EXPECT_LE(e->at - start, 600) << cs.name;
            EXPECT_TRUE(raw_wait_closed(client.fd, 1000)) << cs.name;
        }
        // The handler refers to cs, which changes with the next round, so it is taken away here.
        // The short wait after the close lets a pass delete the record before the next case
        // begins.
        rec.on = nullptr;
        if (!ended) ns_close(c);
        poll_for(20);
    }
}

// ---- streams: closes, half-closes, large writes, limits ------------------------------------

struct StreamKind {
    const char *name;
    // Chooses the listener and the way clients connect; the tests themselves don't differ.
    bool unix_socket;
};

// Runs each of its tests once over TCP and once over a unix socket, with a listener open before
// the body starts. What differs between the two is kept in SetUp and connect_raw.
class NsStream : public Ns, public ::testing::WithParamInterface<StreamKind> {
  protected:
    std::string path;
    ns_connection *listener = nullptr;
    uint16_t port = 0;

    void SetUp() override {
        // The base goes first, since a listener can't be opened before ns_init has run.
        Ns::SetUp();
        if (GetParam().unix_socket) {
            path = dir.file("stream.sock");
            listener = ns_unix_listen(path.c_str(), ns_recorder_cb, &rec);
        } else {
            listener = tcp_listener(&port);
        }
        ASSERT_GE(listener->fd, 0);
    }
    int connect_raw() { return GetParam().unix_socket ? raw_unix_connect(path) : raw_tcp_connect(port); }
    // Does for either kind of socket what accept_one does for TCP: connects, turns the loop until
    // a record more is known and returns it, or nullptr after 2 s.
    ns_connection *accept_raw(RawFd &client) {
        size_t before = rec.accepted.size();
        client.reset(connect_raw());
        EXPECT_TRUE(client);
        EXPECT_TRUE(poll_until([&] { return rec.accepted.size() > before; }, 2000));
        return rec.accepted.size() > before ? rec.accepted.back() : nullptr;
    }
};

std::string pattern(size_t n) {
    std::string s(n, 0);
    // Gives small letters only, so a pattern has no line end and a line parser waits for more. The
    // term i / 251 shifts the letters every 251 bytes, so a lost or moved block of 26 bytes shows:
    // index 251 gives 'q' where the plain step of 7 would give 'p'.
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST_P(NsStream, LastBytesOfAClosingPeerArrive) {
    for (size_t size : {3u, 300000u}) {
        std::string payload = pattern(size);
        RawFd client(connect_raw());
        ASSERT_TRUE(client);
        // The client isn't accepted yet. Writing turns the loop, which accepts it and reads on,
        // and without that 300000 bytes might not fit in the socket.
        ASSERT_TRUE(pump_write(client.fd, payload));
        client.reset();  // writes and closes at once
        ASSERT_TRUE(poll_until(
            [&] { return rec.accepted_ids.size() > 0 && rec.count(NS_EV_DELETED, rec.accepted_ids.back()); }, 3000));
        uint32_t id = rec.accepted_ids.back();
        EXPECT_EQ(rec.data_of[id].size(), size);
        EXPECT_TRUE(rec.data_of[id] == payload);
        // The close is reported after all data.
        int64_t last_data = 0;
        // Looks for the time of the last DATA event. The error must not be older, or input would
        // have been dropped or reported after the end.
        for (const auto &e : rec.events)
            if (e.id == id && e.ev == NS_EV_DATA) last_data = e.at;
        const NsEvent *err = rec.first(NS_EV_ERROR, id);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(err->value, NS_ERROR_CONNECTION_CLOSED);
        EXPECT_GE(err->at, last_data);
        // The records are deleted by now, so their pointers are dropped. The ids go too, because
        // the wait above takes the last one and would find the old record already deleted.
        rec.accepted.clear();
        rec.accepted_ids.clear();
    }
}

// Pieces that arrive while the loop is reading (between the event and the read) and a close that
// follows them: nothing is lost and the close is seen at once, not at the inactivity timer.
TEST_P(NsStream, PiecesRacingTheReadsAndTheCloseAllArrive) {
    for (int round = 0; round < 3; round++) {
        RawFd client(connect_raw());
        ASSERT_TRUE(client);
        std::string sent;
        // Adds pieces of 1 to 61 bytes by the same formula the writer uses, so the writer's pieces
        // end exactly at the end of the text.
        for (int i = 0; i < 300; i++) sent += pattern(1 + (size_t)(i * 37 + round) % 61);
        std::thread writer([&] {
            size_t at = 0;
            for (int i = 0; at < sent.size(); i++) {
                size_t n = 1 + (size_t)(i * 37 + round) % 61;
                // A short or failed write ends the thread's loop. The comparison with sent then
                // fails, so the loss isn't hidden.
                if (write(client.fd, sent.data() + at, n) != (ssize_t)n) break;
                at += n;
                // Pauses of 0 to 120 microseconds, with none at all after every third piece,
                // spread the writes over different points of the loop's turns.
                if (i % 3) usleep((useconds_t)(i % 7) * 20);
            }
            shutdown(client.fd, SHUT_WR);
        });
        bool deleted = poll_until(
            [&] { return rec.accepted_ids.size() > 0 && rec.count(NS_EV_DELETED, rec.accepted_ids.back()); }, 3000);
        // Joined before the assertion: a failing ASSERT_TRUE leaves the function, and destroying a
        // thread that is still joinable ends the whole program.
        writer.join();
        ASSERT_TRUE(deleted);
        uint32_t id = rec.accepted_ids.back();
        EXPECT_TRUE(rec.data_of[id] == sent) << rec.data_of[id].size() << " of " << sent.size();
        EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_CONNECTION_CLOSED, id), 1);
        rec.accepted.clear();
        rec.accepted_ids.clear();
    }
}

TEST_F(Ns, ResetPeerStillDeliversWhatArrivedBeforeTheReset) {
    uint16_t port;
    tcp_listener(&port);
    RawFd client;
    ns_connection *c = accept_one(port, client);
    ASSERT_NE(c, nullptr);
    uint32_t id = c->id;
    ASSERT_TRUE(raw_write_all(client.fd, "last words"));
    usleep(20000);  // in the receive queue before the reset comes
    linger lg = {1, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    client.reset();  // closes with a reset
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 2000));
    EXPECT_EQ(rec.data_of[id], "last words");
    const NsEvent *e = rec.first(NS_EV_ERROR, id);
    ASSERT_NE(e, nullptr);
    // The order in which the kernel shows the queued bytes and the reset decides which of the two
    // codes is reported. The data must be delivered in either case.
    EXPECT_TRUE(e->value == ECONNRESET || e->value == NS_ERROR_CONNECTION_CLOSED) << e->value;
}

TEST_P(NsStream, HalfClosedPeerGetsItsAnswerAndIsClosedPromptly) {
    rec.on = [](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_DATA) ns_send(c, "pong", 4);
    };
    RawFd client;
    ns_connection *c = accept_raw(client);
    ASSERT_NE(c, nullptr);
    uint32_t id = c->id;
    ASSERT_TRUE(raw_write_all(client.fd, "ping"));
    // The client can send no more but still reads. The service sees the end of input together with
    // or right behind "ping" and must send its answer before it closes.
    ASSERT_EQ(shutdown(client.fd, SHUT_WR), 0);
    int64_t start = now_ms();
    std::string got;
    bool eof = false;
    poll_until(
        [&] {
            eof = raw_drain(client.fd, got);
            return eof;
        },
        8000);
    EXPECT_EQ(got, "pong");
    EXPECT_TRUE(eof);
    EXPECT_LT(now_ms() - start, 8000);  // not left to the 10 s inactivity timer (a loaded machine is slow)
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_CONNECTION_CLOSED, id), 1);
}

// A peer that shuts its sending side still gets what is owed to it: an answer a layer gives
// later (owing set at each pass until then), and a queue larger than the socket takes at once.
TEST_P(NsStream, HalfClosedPeerGetsWhatIsOwedThenTheClose) {
    struct Case {
        const char *name;
        // Other than 0 it leaves the request unanswered until that time has passed, and the record
        // shows in the meantime that an answer is still to come.
        int later_ms;  // the answer is given that long after the request (0: at once)
        size_t size;
    } cases[] = {{"answer a layer gives later", 300, 1000}, {"queue larger than the socket", 0, 4u << 20}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string answer = pattern(k.size);
        int64_t due = 0;
        rec.on = [&](ns_connection *c, int ev, void *) {
            if (ev == NS_EV_DATA && k.later_ms) due = now_ms() + k.later_ms;
            if (ev == NS_EV_DATA && !k.later_ms) ns_send(c, answer.data(), (ptrdiff_t)answer.size());
            if (ev == NS_EV_POLL && due) {
                if (now_ms() < due) {
                    // Tells the core that this record still has something to give. Without it a
                    // record whose peer has ended its side and whose output is empty would be
                    // closed before the answer is ready. It is set anew at each POLL event.
                    c->owing = 1;
                } else {
                    due = 0;
                    ns_send(c, answer.data(), (ptrdiff_t)answer.size());
                }
            }
        };
        RawFd client;
        ns_connection *c = accept_raw(client);
        ASSERT_NE(c, nullptr);
        uint32_t id = c->id;
        // With 64 KiB on the receiving side an answer of 4 MiB can't vanish into the sockets, so
        // most of it has to wait in the record's queue.
        raw_set_rcvbuf(client.fd, 65536);
        ASSERT_TRUE(raw_write_all(client.fd, "ask"));
        ASSERT_EQ(shutdown(client.fd, SHUT_WR), 0);
        // 400 ms goes past the 300 ms of the later answer, so in both cases there is output
        // waiting for a peer that has not read anything.
        poll_for(400);  // many passes before the peer reads
        std::string got;
        bool eof = false;
        poll_until(
            [&] {
                eof = raw_drain(client.fd, got);
                return eof;
            },
            8000);
        EXPECT_TRUE(eof);
        EXPECT_EQ(got.size(), answer.size());
        EXPECT_TRUE(got == answer);
        EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_CONNECTION_CLOSED, id), 1);
        rec.on = nullptr;
    }
}

// While more output than the limit waits, the record is not read; it reads on once the queue
// has drained to half, and nothing is lost.
TEST_P(NsStream, OutputAboveTheLimitPausesReadingUntilItDrains) {
    size_t saved = ns_param_out_limit;
    ns_param_out_limit = 256 * 1024;
    // The largest amount seen waiting in the queue. It is measured right after the answers to one
    // read are queued, when the queue is at its longest.
    size_t most = 0;
    rec.on = [&](ns_connection *c, int ev, void *arg) {
        if (ev != NS_EV_DATA) return;
        ns_data_chunk *d = (ns_data_chunk *)arg;
        for (int i = 0; i < 4; i++) ns_send(c, d->data, (ptrdiff_t)d->len);  // four times what came
        most = std::max(most, c->out.len - c->out.pos);
    };
    RawFd client;
    ns_connection *c = accept_raw(client);
    ASSERT_NE(c, nullptr);
    uint32_t id = c->id;
    raw_set_rcvbuf(client.fd, 65536);
    int small = 65536;  // the kernel holds little of what the peer writes
    setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string sent = pattern(3u << 20);
    int fl = fcntl(client.fd, F_GETFL, 0);
    fcntl(client.fd, F_SETFL, fl | O_NONBLOCK);
    size_t off = 0;
    std::string got;
    // The peer writes without reading until the service stops taking its bytes.
    int64_t still = now_ms();
    // Runs until the socket has taken nothing for 300 ms. The loop keeps turning meanwhile, so a
    // stop means the service no longer reads, not that it had no chance to.
    while (off < sent.size() && now_ms() - still < 300) {
        ssize_t n = send(client.fd, sent.data() + off, std::min<size_t>(65536, sent.size() - off), MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t)n;
            still = now_ms();
        }
        ns_poll();
    }
    // If all 3 MiB had gone in, reading was never paused and the rest of the test would prove
    // nothing.
    EXPECT_LT(off, sent.size());
    // One read's answers may pass the limit, no more.
    EXPECT_LE(most, ns_param_out_limit + 4 * ns_param_buffer_size);
    // Now it reads: every byte comes back four times.
    poll_until(
        [&] {
            if (off < sent.size()) {
                ssize_t n =
                    send(client.fd, sent.data() + off, std::min<size_t>(65536, sent.size() - off), MSG_NOSIGNAL);
                // The peer goes on writing while it reads, so the record has to pause and resume
                // many times before all is through.
                if (n > 0) off += (size_t)n;
            }
            raw_drain(client.fd, got);
            return got.size() >= 4 * sent.size();
        },
        20000);
    EXPECT_EQ(off, sent.size());
    EXPECT_EQ(got.size(), 4 * sent.size());
    // The bytes are counted on the service's side too, which tells input that was lost from
    // answers that were lost.
    EXPECT_EQ(rec.data_of[id].size(), sent.size());
    EXPECT_LE(most, ns_param_out_limit + 4 * ns_param_buffer_size);
    rec.on = nullptr;
    ns_param_out_limit = saved;
}

// A paused record whose queue has drained below the limit, but not yet to half of it, is still
// not read when its peer sends more.
TEST_P(NsStream, PausedRecordIsNotReadBeforeItsQueueHasDrainedToHalf) {
    size_t saved = ns_param_out_limit;
    ns_param_out_limit = 256 * 1024;
    rec.on = [&](ns_connection *c, int ev, void *arg) {
        if (ev != NS_EV_DATA) return;
        ns_data_chunk *d = (ns_data_chunk *)arg;
        for (int i = 0; i < 4; i++) ns_send(c, d->data, (ptrdiff_t)d->len);
    };
    RawFd client;
    ns_connection *c = accept_raw(client);
    ASSERT_NE(c, nullptr);
    uint32_t id = c->id;
    raw_set_rcvbuf(client.fd, 16384);
    int small = 16384;
    setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL, 0) | O_NONBLOCK);
    const std::string piece = pattern(16384);
    size_t sent = 0;
    // Output that waits in the record: what was queued less what has already gone to the socket.
    auto queued = [&] { return c->out.len - c->out.pos; };
    // One piece at a time, each once the last was read, until the record is paused.
    ASSERT_TRUE(poll_until(
        [&] {
            // The next piece goes out only after the last was read in full. One read adds four
            // times its bytes, so a whole piece of 16 KiB adds 64 KiB of answers and the queue
            // passes its limit by little.
            if (rec.data_of[id].size() == sent) {
                ssize_t n = send(client.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (n > 0) sent += (size_t)n;
            }
            return c->out_paused && queued() > ns_param_out_limit;
        },
        5000));
    // The peer takes a little: the queue falls below the limit, well above half of it.
    std::string got;
    ASSERT_TRUE(poll_until(
        [&] {
            char buf[4096];
            // Reading in steps of 4 KiB lets the queue sink slowly, so the wait stops close under
            // the limit and not far down.
            ssize_t n = read(client.fd, buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
            return queued() < ns_param_out_limit;
        },
        5000));
    // Three quarters of 256 KiB less 64 KiB is 128 KiB, exactly half the limit. So the queue is
    // still above the mark where reading resumes, and the check that follows means something.
    ASSERT_GT(queued(), ns_param_out_limit * 3 / 4 - 64 * 1024);
    size_t read_before = rec.data_of[id].size();
    ASSERT_GT(send(client.fd, "more", 4, MSG_NOSIGNAL), 0);
    sent += 4;
    g_passes = 0;
    ASSERT_EQ(ns_listen_poll(count_pass), 0);
    // Five passes give the loop time to read the four new bytes if it were going to. They must
    // stay in the socket.
    ASSERT_TRUE(poll_until([&] { return g_passes >= 5; }, 3000));
    EXPECT_EQ(rec.data_of[id].size(), read_before) << "read while paused";
    EXPECT_TRUE(c->out_paused);
    // Once it reads, everything comes back four times.
    EXPECT_TRUE(poll_until(
        [&] {
            raw_drain(client.fd, got);
            return got.size() >= 4 * sent;
        },
        20000));
    EXPECT_EQ(got.size(), 4 * sent);
    rec.on = nullptr;
    ns_param_out_limit = saved;
}

// One line per parser call, answered at once with "ok <line>\n"; the lines of each record in
// g_lines, in the order they were parsed across records.
std::vector<std::pair<uint32_t, std::string>> g_lines;
// Takes one line and tells the core how many bytes it used, the line end included, so that it is
// called again for the next. Without a line end it returns 0 and the input stays until more
// arrives.
int line_parser(ns_connection *c, char *data, size_t len) {
    const char *eol = (const char *)memchr(data, '\n', len);
    if (!eol) return 0;
    std::string l(data, (size_t)(eol - data));
    g_lines.emplace_back(c->id, l);
    std::string answer = "ok " + l + "\n";
    ns_send(c, answer.data(), (ptrdiff_t)answer.size());
    return (int)(eol - data) + 1;
}

// A peer whose many pipelined requests arrived at once does not hold up another peer whose one
// request arrived behind them: the backlog is answered over several turns of the loop, the other
// peer in between, and each gets every answer in order.
TEST_P(NsStream, BacklogOfOnePeerDoesNotHoldUpAnother) {
    g_lines.clear();
    rec.on = [](ns_connection *c, int ev, void *) {
        // Set at ACCEPTED, before the record has read anything, so no input goes to the default
        // parser.
        if (ev == NS_EV_ACCEPTED) c->parser = line_parser;
    };
    RawFd a, b;
    ns_connection *ca = accept_raw(a), *cb = accept_raw(b);
    ASSERT_TRUE(ca && cb);
    uint32_t ida = ca->id, idb = cb->id;
    // Both records have had their first WRITABLE event, so the turns measured below have nothing
    // but the requests to deal with.
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_WRITABLE, ida) && rec.count(NS_EV_WRITABLE, idb); }, 2000));
    const int many = 3000;
    std::string backlog, want;
    for (int i = 0; i < many; i++) {
        backlog += std::to_string(i) + "\n";
        want += "ok " + std::to_string(i) + "\n";
    }
    // The whole backlog is in the sockets before b writes its single line, and the loop is not
    // turned in between. So both requests are found waiting in the order of their arrival.
    ASSERT_TRUE(raw_write_all(a.fd, backlog));
    ASSERT_TRUE(raw_write_all(b.fd, "b\n"));
    ASSERT_TRUE(poll_until([&] { return g_lines.size() == many + 1u; }, 5000));
    size_t at = 0;
    while (at < g_lines.size() && g_lines[at].first != idb) at++;
    // At index 3000 the line of b would stand behind the whole backlog. Any smaller index means it
    // was answered in between.
    EXPECT_LT(at, (size_t)many) << "the other peer's request waited for the whole backlog";
    std::string got_a, got_b;
    EXPECT_TRUE(poll_until(
        [&] {
            raw_drain(a.fd, got_a);
            raw_drain(b.fd, got_b);
            return got_a.size() >= want.size() && got_b.size() >= 5;
        },
        5000));
    EXPECT_TRUE(got_a == want);
    EXPECT_EQ(got_b, "ok b\n");
    rec.on = nullptr;
}

// Two services linked both ways (on a unix socket, whose buffers hold exactly what they are set
// to), each asking the other more than the limit of answers: the side that dialled reads on
// (what it reads drains its own queue), so both get every answer.
TEST_F(Ns, LinkedRecordsThatFloodEachOtherBothFinish) {
    size_t saved = ns_param_out_limit;
    // The asks are 1000 times 100 bytes and the answers 1000 times 1000, so in each direction far
    // more than 16 KiB has to wait. If both sides stopped reading at their limit, neither queue
    // could drain and the test would hang.
    ns_param_out_limit = 16 * 1024;
    std::string path = dir.file("link.sock");
    ASSERT_NE(ns_unix_listen(path.c_str(), ns_recorder_cb, &rec), nullptr);
    const int asks = 1000;
    const std::string ask = std::string(99, 'Q') + "\n", answer = std::string(999, 'A') + "\n";
    std::map<uint32_t, std::string> line;
    std::map<uint32_t, int> answers;
    auto small = [](ns_connection *c) {
        int n = 65536;
        setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
        setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    };
    rec.on = [&](ns_connection *c, int ev, void *arg) {
        if (ev == NS_EV_ACCEPTED) small(c);
        if (ev == NS_EV_CONNECTED)
            for (int i = 0; i < asks; i++) ns_send(c, ask.data(), (ptrdiff_t)ask.size());
        if (ev != NS_EV_DATA) return;
        ns_data_chunk *d = (ns_data_chunk *)arg;
        for (size_t i = 0; i < d->len; i++) {
            // A DATA event may end in the middle of a line, so the part so far is kept per record
            // until its line end comes. Both ends of the link report to this handler, and the id
            // tells them apart.
            std::string &l = line[c->id];
            l += d->data[i];
            if (d->data[i] != '\n') continue;
            // A line that starts with 'Q' is a question and gets an answer; the others are answers
            // and are counted for the record that received them.
            if (l[0] == 'Q') ns_send(c, answer.data(), (ptrdiff_t)answer.size());
            else answers[c->id]++;
            l.clear();
        }
    };
    ns_connection *dialled = ns_unix_create(path.c_str(), 10000, 0, ns_recorder_cb, &rec);
    uint32_t id = dialled->id;
    ns_connect(dialled);
    // The descriptor exists only after ns_connect, so the buffers can't be set earlier. CONNECTED
    // is reported by a later turn, so the asks go out with the small buffers in place.
    small(dialled);
    ASSERT_TRUE(poll_until([&] { return rec.accepted_ids.size() == 1; }, 2000));
    uint32_t accepted = rec.accepted_ids[0];
    EXPECT_TRUE(poll_until([&] { return answers[id] == asks && answers[accepted] == asks; }, 20000))
        << answers[id] << " and " << answers[accepted] << " of " << asks;
    EXPECT_EQ(rec.count(NS_EV_ERROR), 0);
    rec.on = nullptr;
    ns_param_out_limit = saved;
}

// The sides of a tunnel are paced by the tunnel alone: a client that does not read what the
// target sends still has its own bytes relayed to the target.
TEST_F(Ns, TunnelClientThatDoesNotReadStillReachesTheTarget) {
    size_t saved = ns_param_out_limit;
    ns_param_out_limit = 64 * 1024;
    ASSERT_NE(ns_tnl_init(), nullptr);
    RawFd target_listen(raw_tcp_listen(0));
    uint16_t port = raw_free_port();
    ns_tnl_settings s = {port, 0, raw_local_port(target_listen.fd), "127.0.0.1", 0, 0, 5000, "localhost"};
    ASSERT_NE(ns_tnl_tcp_create(&s), nullptr);
    RawFd client(raw_tcp_connect(port, nullptr, 16384));
    ASSERT_TRUE(client);
    RawFd target;
    // raw_accept is asked without waiting, because the tunnel dials the target from the same loop,
    // which must keep turning. Until the connection is there it gives a negative number and the
    // wait goes on.
    ASSERT_TRUE(poll_until([&] { return (target.fd = raw_accept(target_listen.fd, 0)) >= 0; }, 3000));
    fcntl(client.fd, F_SETFL, fcntl(client.fd, F_GETFL, 0) | O_NONBLOCK);
    fcntl(target.fd, F_SETFL, fcntl(target.fd, F_GETFL, 0) | O_NONBLOCK);
    const std::string down = pattern(4u << 20), up = pattern(2u << 20);
    size_t down_off = 0, up_off = 0;
    std::string at_target, at_client;
    // Offers what is left of the data once and moves the offset by what the socket took. A full
    // socket just leaves the offset alone, so it can be called at each turn.
    auto give = [](int fd, const std::string &data, size_t &off) {
        ssize_t n = off < data.size() ? send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL) : 0;
        if (n > 0) off += (size_t)n;
    };
    // The target sends more than the client's side takes while the client only writes.
    EXPECT_TRUE(poll_until(
        [&] {
            give(target.fd, down, down_off);
            give(client.fd, up, up_off);
            // The target reads what comes, while nothing reads on the client's side. If a full
            // queue towards the client also stopped reading from it, the 2 MiB going up would
            // never be complete.
            raw_drain(target.fd, at_target);
            return at_target.size() == up.size();
        },
        10000))
        << at_target.size() << " of " << up.size();
    EXPECT_TRUE(at_target == up);
    // Then the client reads it all.
    EXPECT_TRUE(poll_until(
        [&] {
            give(target.fd, down, down_off);
            raw_drain(client.fd, at_client);
            return at_client.size() == down.size();
        },
        20000));
    EXPECT_TRUE(at_client == down);
    // The records are freed before the tunnel layer is. ns_init then starts the core again,
    // because TearDown will call ns_free once more.
    ns_free();
    ns_tnl_free();
    ns_init();
    ns_param_out_limit = saved;
}

// A reader that takes about what is written, so that the output queue never quite empties: the
// queue's buffer stays near what is waiting instead of growing by everything that went out.
TEST_P(NsStream, QueueThatNeverEmptiesStaysSmall) {
    RawFd client;
    ns_connection *c = accept_raw(client);
    ASSERT_NE(c, nullptr);
    raw_set_rcvbuf(client.fd, 16384);
    int small = 16384;  // the kernel holds less than the queue keeps waiting
    ASSERT_EQ(setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const size_t total = 6u << 20, piece = 48 * 1024;
    // One piece longer than total, because a piece is sent whenever less than total has been
    // queued and could run past it. With these sizes 128 pieces of 48 KiB make 6 MiB exactly.
    std::string stream = pattern(total + piece);
    size_t queued = 0, largest = 0;
    std::string got;
    bool done = poll_until(
        [&] {
            // Keep 128-256 KB waiting in the queue.
            while (queued < total && c->out.len - c->out.pos < 128 * 1024) {
                ns_send(c, stream.data() + queued, (ptrdiff_t)piece);
                queued += piece;
            }
            // The allocated size is watched and not the bytes waiting: a queue that only moved its
            // read position on would keep the waiting part small and still grow by all that went
            // out.
            if (c->out.size > largest) largest = c->out.size;
            char buf[32768];
            // One read of at most 32 KiB per turn, less than a piece, so the queue is refilled
            // before it can empty.
            ssize_t n = read(client.fd, buf, sizeof buf);
            if (n > 0) got.append(buf, (size_t)n);
            return got.size() >= queued && queued >= total;
        },
        60000);
    ASSERT_TRUE(done) << got.size() << " of " << queued;
    EXPECT_TRUE(got == stream.substr(0, queued));
    // 6 MiB pass through while at most 176 KiB are left waiting after a refill, so a buffer under
    // 1 MiB shows that the space of sent bytes is used again.
    EXPECT_LT(largest, (size_t)(1u << 20)) << "the queue's buffer grew to " << largest;
}

size_t g_largest_write = 0;
// Keeps the size of the largest single write the core reports through ns_on_send. The tests reset
// it before they start.
void note_write(ns_connection *, const char *, size_t n) {
    if (n > g_largest_write) g_largest_write = n;
}

TEST_P(NsStream, LargeWriteGoesOutOverSeveralRounds) {
    const size_t total = 8u << 20;
    std::string payload = pattern(total);
    int sent_events = 0;
    size_t sent_arg = 0;
    rec.on = [&](ns_connection *c, int ev, void *arg) {
        if (ev == NS_EV_CONNECTED) ns_send(c, payload.data(), (ptrdiff_t)payload.size());
        if (ev == NS_EV_SENT) {
            sent_events++;
            // The event's argument points to a count of bytes, which is copied here because it is
            // read after the callback has returned.
            sent_arg = *(size_t *)arg;
        }
    };
    g_largest_write = 0;
    ns_on_send = note_write;
    RawFd client(connect_raw());
    ASSERT_TRUE(client);
    raw_set_rcvbuf(client.fd, 16384);
    std::string got;
    int sent_before_done = -1;
    ASSERT_TRUE(poll_until(
        [&] {
            raw_drain(client.fd, got);
            if (got.size() < total && sent_before_done < 0 && sent_events) sent_before_done = (int)got.size();
            return got.size() >= total;
        },
        20000));
    ASSERT_EQ(rec.accepted.size(), 1u);
    uint32_t id = rec.accepted[0]->id;
    EXPECT_TRUE(got == payload);
    EXPECT_GE(rec.count(NS_EV_WRITABLE, id), 2);  // resumed by later EPOLLOUT edges
    // The loop turns a little longer after the last byte, so that a second SENT event, if there
    // were one, would be counted.
    poll_for(30);
    EXPECT_EQ(sent_events, 1);  // only once the output buffer was empty
    EXPECT_GT(sent_arg, 0u);
    EXPECT_LT(sent_arg, total);  // the last flush's count
    EXPECT_LE(g_largest_write, ns_param_buffer_size);
    EXPECT_EQ(rec.accepted[0]->out.len, 0u);
}

TEST_P(NsStream, CloseSoftlyDeliversPendingOutputFirst) {
    const size_t total = 2u << 20;
    std::string payload = pattern(total);
    rec.on = [&](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CONNECTED) {
            ns_send(c, payload.data(), (ptrdiff_t)payload.size());
            // Called right behind the send, when almost the whole 2 MiB still waits in the queue.
            // A plain ns_close at this point would not wait for it.
            ns_close_softly(c);
        }
    };
    RawFd client(connect_raw());
    raw_set_rcvbuf(client.fd, 16384);
    std::string got;
    bool eof = false;
    ASSERT_TRUE(poll_until(
        [&] {
            eof = raw_drain(client.fd, got);
            return eof;
        },
        20000));
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got == payload);
}

// A parser that always waits, so the input is never consumed and the buffer grows until a limit
// stops it.
int never_enough(ns_connection *, char *, size_t) { return 0; }

TEST_P(NsStream, InputLimitClosesOnlyTheOffendingConnection) {
    rec.on = [](ns_connection *c, int ev, void *) {
        // The limit and the parser are set at CREATED, so they hold from the first byte on. The
        // check on the kind leaves other records alone.
        if (ev == NS_EV_CREATED && (c->kind & NS_KIND_ACCEPTED)) {
            c->in_limit = 100000;
            c->parser = never_enough;
        }
    };
    RawFd fits, over;
    ns_connection *a = accept_raw(fits);
    ns_connection *b = accept_raw(over);
    ASSERT_TRUE(a && b);
    uint32_t aid = a->id, bid = b->id;
    // The two clients differ by a single byte: 100000 is exactly the limit and is kept, 100001
    // passes it and ends that record with NS_ERROR_OVERFLOW.
    ASSERT_TRUE(pump_write(fits.fd, pattern(100000)));
    ASSERT_TRUE(pump_write(over.fd, pattern(100001)));
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, bid) == 1; }, 3000));
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_OVERFLOW, bid), 1);
    EXPECT_TRUE(raw_wait_closed(over.fd, 1000));
    poll_for(50);
    EXPECT_EQ(rec.count(NS_EV_ERROR, aid), 0);  // exactly at the limit is still fine
    EXPECT_EQ(a->in.len, 100000u);
    EXPECT_FALSE(a->status & NS_STATUS_CLOSED);
}

TEST_P(NsStream, DefaultInputLimitApplies) {
    ns_param_in_limit = 300000;
    rec.on = [](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CREATED && (c->kind & NS_KIND_ACCEPTED)) c->parser = never_enough;
    };
    RawFd client;
    ns_connection *c = accept_raw(client);
    ASSERT_NE(c, nullptr);
    uint32_t id = c->id;
    // A limit of 0 in the record stands for the process-wide ns_param_in_limit, which is set to
    // 300000 here. One byte more than that must end the record.
    EXPECT_EQ(c->in_limit, 0u);
    pump_write(client.fd, pattern(300001));
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 3000));
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_OVERFLOW, id), 1);
}

// What the input buffers of all records hold beyond their first growth step: what the budget
// bounds.
size_t budgeted_input() {
    size_t sum = 0;
    // Walks the live records and adds up the part of each buffer above ns_param_buffer_size. A
    // record with a buffer of that size or less adds nothing, so small peers never count against
    // the budget.
    for (ns_connection *c = ns_connections; c; c = c->next)
        if (c->in.data && c->in.size > ns_param_buffer_size) sum += c->in.size - ns_param_buffer_size;
    return sum;
}

// Bytes in the input buffer of a record that is still open; -1 once it is closed (it may have
// been freed by then).
int64_t held_by(uint32_t id) {
    ns_connection *c = ns_get_connection(id);
    return c ? (int64_t)c->in.len : -1;
}

TEST_P(NsStream, InputBudgetIsSharedByEveryConnection) {
    ns_param_in_budget = 200000;
    rec.on = [](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CREATED && (c->kind & NS_KIND_ACCEPTED)) {
            c->parser = never_enough;
            // The limit of each record is above the 200000 bytes both send, so what fails below
            // can come from the shared budget alone.
            c->in_limit = 250000;
        }
    };
    RawFd first, second;
    ns_connection *a = accept_raw(first);
    ns_connection *b = accept_raw(second);
    ASSERT_TRUE(a && b);
    uint32_t aid = a->id, bid = b->id;
    ASSERT_TRUE(pump_write(first.fd, pattern(200000)));
    ASSERT_TRUE(poll_until([&] { return held_by(aid) == 200000; }, 3000));
    // Each fits its own limit, not both the budget: the one that holds more gives way to the one
    // whose buffer grows.
    pump_write(second.fd, pattern(200000));
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, aid) == 1; }, 3000));
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_OVERFLOW, aid), 1);
    EXPECT_TRUE(raw_wait_closed(first.fd, 1000));
    EXPECT_TRUE(poll_until([&] { return held_by(bid) == 200000; }, 3000));
    EXPECT_EQ(rec.count(NS_EV_ERROR, bid), 0);
    EXPECT_LE(budgeted_input(), ns_param_in_budget);
    // Once the holder is gone its bytes are free again for the next peer.
    second.reset();
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, bid) == 1; }, 3000));
    // With no record holding input the core's own count must be back at 0. A remainder would make
    // the budget smaller for every later peer.
    EXPECT_EQ(ns_stat_in_buffered, 0u);
    RawFd third;
    ns_connection *c = accept_raw(third);
    ASSERT_NE(c, nullptr);
    uint32_t cid = c->id;
    // 250000 is more than the budget of 200000, yet it fits, because the first growth step of a
    // buffer does not count. It is also exactly this record's own limit.
    ASSERT_TRUE(pump_write(third.fd, pattern(250000)));
    EXPECT_TRUE(poll_until([&] { return held_by(cid) == 250000; }, 3000));
    EXPECT_EQ(rec.count(NS_EV_ERROR, cid), 0);
}

// Requests are lines, each answered "ok\n"; input without a line end waits for more.
int answer_lines(ns_connection *c, char *data, size_t len) {
    char *end = (char *)memchr(data, '\n', len);
    if (!end) return 0;
    ns_send(c, "ok\n", 3);
    // The length is a size_t and the parser's result an int, so it goes through ns_clamp_result.
    // The 1 added takes the line end along; without it the same line end would be found again as
    // an empty request.
    return ns_clamp_result((size_t)(end - data) + 1);
}

TEST_P(NsStream, WhenInputMemoryIsShortTheLargestHolderGivesWay) {
    ns_param_in_budget = 500000;
    NsLogCapture log;
    std::map<uint32_t, size_t> held_at_error;  // input buffer a record had when its error came
    rec.on = [&](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CREATED && (c->kind & NS_KIND_ACCEPTED)) c->parser = answer_lines;
        // The size is taken at the moment of the error. 0 means the buffer was already released
        // when the owner was told.
        if (ev == NS_EV_ERROR) held_at_error[c->id] = c->in.data ? c->in.size : 0;
    };
    // Holders send one line that never ends: as much as their input limit.
    auto holder = [&](RawFd &fd, size_t n) {
        ns_connection *h = accept_raw(fd);
        if (!h) return 0u;
        uint32_t id = h->id;
        h->in_limit = n;
        pump_write(fd.fd, pattern(n));
        return id;
    };
    // Small peers ask and get their answer, each request into an empty buffer.
    std::vector<RawFd> smalls(3);
    std::vector<uint32_t> small_ids;
    for (RawFd &s : smalls) {
        ns_connection *c = accept_raw(s);
        ASSERT_NE(c, nullptr);
        small_ids.push_back(c->id);
    }
    auto log_prefix = [&](uint32_t id) {
        char pre[32];
        // Builds the start of a log line for a record: its id in nine digits, then the kind of the
        // socket padded to the same width.
        snprintf(pre, sizeof pre, "[%09u] %s", id, GetParam().unix_socket ? "UNIX | " : " TCP | ");
        return std::string(pre);
    };
    // Three rounds over the small peers, each of which must get exactly one "ok". The wait also
    // ends when the service closes the peer, so a lost peer fails quickly and by name.
    auto calls_answered = [&](const char *when) {
        for (int round = 0; round < 3; round++) {
            for (size_t i = 0; i < smalls.size(); i++) {
                std::string got;
                bool ok = raw_write_all(smalls[i].fd, "version\n") &&
                    poll_until([&] { return raw_drain(smalls[i].fd, got) || got.size() >= 3; }, 2000) && got == "ok\n";
                if (!ok)
                    return ::testing::AssertionFailure() << when << ": small peer " << i << " got \"" << got << "\"";
            }
        }
        return ::testing::AssertionSuccess();
    };
    ASSERT_TRUE(calls_answered("before"));
    // Between their requests they hold no buffer.
    ASSERT_TRUE(poll_until(
        [&] {
            return std::all_of(small_ids.begin(), small_ids.end(), [](uint32_t id) {
                ns_connection *c = ns_get_connection(id);
                return c && !c->in.data;
            });
        },
        2000));

    RawFd f1, f2, f3, f4;
    // 350000 and 150000 make 500000, the whole budget. They fit because the first step of each
    // buffer is not counted.
    uint32_t h1id = holder(f1, 350000);
    ASSERT_NE(h1id, 0u);
    ASSERT_TRUE(poll_until([&] { return held_by(h1id) == 350000; }, 3000));
    uint32_t h2id = holder(f2, 150000);
    ASSERT_NE(h2id, 0u);
    ASSERT_TRUE(poll_until([&] { return held_by(h2id) == 150000; }, 3000));
    // Beyond the first step of each, they hold most of the budget; every small request still
    // gets its answer.
    EXPECT_TRUE(calls_answered("two holders"));

    // A third holder's growth passes the budget: the holder of the most gives way at once (its
    // memory was back before its error was reported), the others keep theirs.
    uint32_t mid = holder(f3, 200000);
    ASSERT_NE(mid, 0u);
    // The third holder brings the sum to 700000. The one with 350000 gives way, and the 350000
    // bytes of the other two fit again.
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, h1id) == 1; }, 3000));
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_OVERFLOW, h1id), 1);
    EXPECT_EQ(held_at_error[h1id], 0u);
    // The line belongs to the record that lost its input and names the one that needed the room.
    // It must appear once, so nothing was dropped in several steps.
    EXPECT_EQ(log.count(log_prefix(h1id) + "input budget full: 350000 bytes of input dropped (the most held; record " +
                        std::to_string(mid) + " needs room)"),
              1);
    EXPECT_TRUE(raw_wait_closed(f1.fd, 1000));
    ASSERT_TRUE(poll_until([&] { return held_by(mid) == 200000; }, 3000));
    EXPECT_EQ(held_by(h2id), 150000);
    EXPECT_LE(budgeted_input(), ns_param_in_budget);
    EXPECT_TRUE(calls_answered("after the largest gave way"));

    // One that would pass the budget while it holds the most itself is the one that fails.
    uint32_t gid = holder(f4, 400000);
    ASSERT_NE(gid, 0u);
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, gid) == 1; }, 3000));
    // This record wants 400000 bytes beside the 350000 already held. By the time the budget is
    // full it holds more than either of the others, so it fails itself and they keep their input.
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, NS_ERROR_OVERFLOW, gid), 1);
    EXPECT_EQ(log.count(log_prefix(gid) + "input budget full: "), 1);
    EXPECT_EQ(log.count("bytes of input dropped (no record holds more)"), 1);
    // Two in the whole test, one for each record that gave way. The small peers and the two
    // holders left were never touched.
    EXPECT_EQ(log.count("input budget full: "), 2);
    EXPECT_TRUE(raw_wait_closed(f4.fd, 1000));
    EXPECT_EQ(held_by(h2id), 150000);
    EXPECT_EQ(held_by(mid), 200000);
    EXPECT_LE(budgeted_input(), ns_param_in_budget);
    EXPECT_TRUE(calls_answered("after the grower gave way"));

    for (uint32_t id : small_ids) EXPECT_EQ(rec.count(NS_EV_ERROR, id), 0);
    EXPECT_EQ(rec.count(NS_EV_ERROR, h2id), 0);
    EXPECT_EQ(rec.count(NS_EV_ERROR, mid), 0);
}

TEST_P(NsStream, UnusedRoomIsTakenBackBeforeAnyoneGivesWay) {
    ns_param_in_budget = 500000;
    rec.on = [&](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CREATED && (c->kind & NS_KIND_ACCEPTED)) c->parser = answer_lines;
    };
    // A long request answered, and the start of the next one: a large buffer that holds little.
    RawFd pf;
    ns_connection *p = accept_raw(pf);
    ASSERT_NE(p, nullptr);
    uint32_t pid = p->id;
    std::string got;
    // The first 300001 bytes are one request with its line end. The three bytes "abc" behind it
    // start the next and wait in a buffer that has grown for the long one.
    pump_write(pf.fd, std::string(300000, 'x') + "\nabc");
    ASSERT_TRUE(poll_until([&] { return raw_drain(pf.fd, got) || (got == "ok\n" && held_by(pid) == 3); }, 3000));
    // Makes sure that the large buffer is still there. Had it already shrunk, the holder below
    // would fit without anything being taken back.
    ASSERT_GT(p->in.size, 300000u);
    // A holder needs that room: it is taken back, nobody gives way, the input is kept.
    RawFd hf;
    ns_connection *h = accept_raw(hf);
    ASSERT_NE(h, nullptr);
    uint32_t hid = h->id;
    // 450000 bytes leave no room in the budget of 500000 for an idle buffer of more than 300000,
    // although just 3 bytes of it are in use.
    h->in_limit = 450000;
    pump_write(hf.fd, pattern(450000));
    EXPECT_TRUE(poll_until([&] { return held_by(hid) == 450000; }, 3000));
    EXPECT_EQ(rec.count(NS_EV_ERROR), 0);
    ASSERT_EQ(ns_get_connection(pid), p);
    // The buffer is back at the first step, the part that doesn't count, and its three unread
    // bytes have moved along with it.
    EXPECT_EQ(p->in.size, ns_param_buffer_size);
    EXPECT_EQ(std::string(p->in.data + p->in.pos, p->in.len - p->in.pos), "abc");
    EXPECT_LE(budgeted_input(), ns_param_in_budget);
    got.clear();
    // Completes the waiting request to "abc" and its line end. An answer shows that the record
    // still works with the smaller buffer.
    ASSERT_TRUE(raw_write_all(pf.fd, "\n"));
    EXPECT_TRUE(poll_until([&] { return raw_drain(pf.fd, got) || got == "ok\n"; }, 2000));
    EXPECT_EQ(got, "ok\n");
}

TEST_P(NsStream, ParserFailureClosesTheConnection) {
    rec.on = [](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CREATED && (c->kind & NS_KIND_ACCEPTED))
            c->parser = [](ns_connection *cc, char *, size_t) {
                // The parser's own code travels through the core and comes back as the value of
                // the ERROR event.
                cc->parse_error = 4321;
                return -1;
            };
    };
    RawFd client;
    ns_connection *c = accept_raw(client);
    ASSERT_NE(c, nullptr);
    uint32_t id = c->id;
    raw_write_all(client.fd, "garbage");
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, id) == 1; }, 2000));
    EXPECT_EQ(rec.count_value(NS_EV_ERROR, 4321, id), 1);
    EXPECT_TRUE(raw_wait_closed(client.fd, 1000));
}

TEST_P(NsStream, IdleConnectionsGiveTheirBuffersBack) {
    rec.on = [](ns_connection *c, int ev, void *arg) {
        if (ev == NS_EV_DATA) ns_send(c, ((ns_data_chunk *)arg)->data, (ptrdiff_t)((ns_data_chunk *)arg)->len);
    };
    RawFd client;
    ns_connection *c = accept_raw(client);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->in.data, nullptr);  // nothing read yet, nothing held
    raw_write_all(client.fd, "abc");
    std::string got;
    ASSERT_TRUE(poll_until(
        [&] {
            raw_drain(client.fd, got);
            return got == "abc";
        },
        1000));
    // Four poll intervals are enough for the passes to find both buffers empty and release them.
    poll_for(40);
    EXPECT_EQ(c->in.data, nullptr);
    EXPECT_EQ(c->in.size, 0u);
    EXPECT_EQ(c->out.data, nullptr);
    raw_write_all(client.fd, "again");  // and the next message still comes through
    got.clear();
    ASSERT_TRUE(poll_until(
        [&] {
            raw_drain(client.fd, got);
            return got == "again";
        },
        1000));
}

TEST_P(NsStream, PrintfCutsLongTexts) {
    std::string text(1500, 'p');
    rec.on = [&](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_CONNECTED) ns_printf(c, "%s", text.c_str());
    };
    RawFd client(connect_raw());
    std::string got;
    poll_until(
        [&] {
            // The text of 1500 letters is cut to 1023 by ns_printf. The extra turns and the second
            // drain below would bring out any letters sent beyond that.
            raw_drain(client.fd, got);
            return got.size() >= 1023;
        },
        1000);
    poll_for(30);
    raw_drain(client.fd, got);
    EXPECT_EQ(got, std::string(1023, 'p'));
}

TEST_P(NsStream, CallbacksMayCloseAndCreateRecordsDuringDispatch) {
    RawFd ca, cb;
    ns_connection *a = accept_raw(ca);
    ns_connection *b = accept_raw(cb);
    ASSERT_TRUE(a && b);
    uint32_t aid = a->id, bid = b->id;
    ns_connection *made = nullptr;
    int data_on_b_after_close = 0;
    bool b_closed = false;
    rec.on = [&](ns_connection *c, int ev, void *) {
        // Counts only what b reports after a closed it. If b is dispatched first, its data comes
        // before b_closed is set and is allowed.
        if (ev == NS_EV_DATA && c->id == bid && b_closed) data_on_b_after_close++;
        if (ev == NS_EV_DATA && c->id == aid && !made) {
            ns_close(b);  // another record, maybe with an event still to come in this batch
            b_closed = true;
            // Sending to a closed record must do nothing. Its memory is still there, because
            // records are not freed while events are being dispatched.
            ns_send(b, "dropped", -1);
            made = ns_unix_create(nullptr, 0, 0, ns_recorder_cb, &rec);
            ns_close(c);  // and itself, from inside its own parser
            // The second close of the same record must have no effect: the checks below want one
            // CLOSING, one DISCONNECTED and one DELETED event for each id.
            ns_close(c);
        }
    };
    raw_write_all(ca.fd, "one");
    raw_write_all(cb.fd, "two");
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DELETED, aid) && rec.count(NS_EV_DELETED, bid); }, 2000));
    EXPECT_EQ(data_on_b_after_close, 0);
    for (uint32_t id : {aid, bid}) {
        EXPECT_EQ(rec.count(NS_EV_CLOSING, id), 1) << id;
        EXPECT_EQ(rec.count(NS_EV_DISCONNECTED, id), 1) << id;
        EXPECT_EQ(rec.count(NS_EV_DELETED, id), 1) << id;
    }
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(ns_get_connection(made->id), made);
    EXPECT_TRUE(raw_wait_closed(ca.fd, 1000));
    std::string got;
    EXPECT_TRUE(raw_wait_closed(cb.fd, 1000));
    ns_close(made);
}

TEST_P(NsStream, LogLinesAndHooks) {
    g_log.clear();
    std::vector<std::string> dumps;
    // The log hook takes a lambda without captures, so the lambda reaches the local list through
    // this static pointer. It is set anew in each run of the test.
    static std::vector<std::string> *dump_sink;
    dump_sink = &dumps;
    ns_on_log = log_line;
    ns_on_log_data = [](const char *line) { dump_sink->push_back(line); };
    rec.on = [](ns_connection *c, int ev, void *) {
        if (ev == NS_EV_DATA) ns_send(c, "hi", 2);
    };
    RawFd client;
    ns_connection *c = accept_raw(client);
    ASSERT_NE(c, nullptr);
    raw_write_all(client.fd, "hello");
    std::string got;
    ASSERT_TRUE(poll_until(
        [&] {
            raw_drain(client.fd, got);
            return got == "hi";
        },
        1000));
    char id[16];
    snprintf(id, sizeof id, "[%09u] ", c->id);
    std::string tag = GetParam().unix_socket ? "UNIX | " : " TCP | ";
    std::string pre = std::string(id) + tag;
    for (const char *msg :
         {"create connection", "connected", "read 5 bytes", "send 2 bytes", "2 bytes was sent", "EPOLLIN"})
        EXPECT_TRUE(has_line(pre + msg)) << pre + msg;
    if (GetParam().unix_socket) {
        EXPECT_TRUE(has_line(pre + "accept connection on " + path));
    } else {
        // The port in the line is the one the listener was asked for, 0, and not the one the
        // kernel chose.
        EXPECT_TRUE(has_line(pre + "accept connection 127.0.0.1 on port 0"));
    }
    std::string other = dir.file("other.sock");
    ns_connection *l2 = GetParam().unix_socket ? ns_unix_listen(other.c_str(), nullptr, nullptr)
                                               : ns_tcp_listen(0, 0, nullptr, nullptr);
    snprintf(id, sizeof id, "[%09u] ", l2->id);
    EXPECT_TRUE(
        has_line(std::string(id) + tag +
                 (GetParam().unix_socket ? "listen unix socket: " + other : "listen tcp port: 0 (SSL disabled)")));
    snprintf(id, sizeof id, "[%09u] ", c->id);
    // The data hook gets one line per read and per write, with an arrow for the direction, the
    // number of bytes and the bytes in hex: "hello" is 68 65 6C 6C 6F and "hi" is 68 69.
    std::vector<std::string> expect_dumps = {std::string(id) + "-> 5 B | 68656C6C6F",
                                             std::string(id) + "<- 2 B | 6869"};
    EXPECT_EQ(dumps, expect_dumps);
    // Taken away before dumps goes out of scope. The records are still open, and a line during
    // TearDown would be written to a list that no longer exists.
    ns_on_log_data = nullptr;
}

// The name of each kind becomes the end of the test's name, so a failure shows at once whether it
// came over TCP or over the unix socket.
INSTANTIATE_TEST_SUITE_P(Kinds, NsStream, ::testing::Values(StreamKind{"tcp", false}, StreamKind{"unix", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- TCP hooks -----------------------------------------------------------------------------

std::vector<std::string> g_hooked;
// Both hooks write into one list, so the test can check their order as well as their number.
void on_accepted(const char *ip) { g_hooked.push_back(std::string("accepted ") + ip); }
void on_decepted(const char *ip) { g_hooked.push_back(std::string("decepted ") + ip); }

TEST_F(Ns, AcceptedAndDeceptedHooks) {
    g_hooked.clear();
    ns_on_accepted = on_accepted;
    ns_on_decepted = on_decepted;
    uint16_t port;
    tcp_listener(&port);
    RawFd client;
    ns_connection *c = accept_one(port, client, "127.0.0.8");
    ASSERT_NE(c, nullptr);
    // A peer on another loopback address does not count as local here, unlike one on 127.0.0.1.
    EXPECT_FALSE(c->status & NS_STATUS_LOCAL);
    ns_close(c);
    // The loop is not turned after ns_close, so the second hook must be called from the close
    // itself.
    EXPECT_EQ(g_hooked, std::vector<std::string>({"accepted 127.0.0.8", "decepted 127.0.0.8"}));
}

TEST_F(Ns, ObfuscatedPeerAddress) {
    uint32_t saved = ns_param_ip_obfuscate;
    ns_param_ip_obfuscate = htonl(0x00000003u);  // XORed in network byte order
    ns_param_allowed_ip = "127.0.0.1";           // the filter sees the real address
    uint16_t port;
    tcp_listener(&port);
    RawFd client;
    ns_connection *c = accept_one(port, client);
    ns_param_ip_obfuscate = saved;
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(ns_ip(c), "127.0.0.2");
    EXPECT_FALSE(c->status & NS_STATUS_LOCAL);
}

// Failures that leave the loop unable to run stop the program with their reason.
TEST(NsStart, StartWithoutTheCoreOrWithoutEpollStopsTheProgram) {
    // These are plain tests without the fixture, because the fixture calls ns_init and the first
    // two checks need a process where that has not happened. In the "threadsafe" style the child
    // starts the program anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ns_tcp_listen(0, 0, nullptr, nullptr), "Assertion `inited==1' failed");
    EXPECT_DEATH(ns_unix_listen("x.us", nullptr, nullptr), "Assertion `inited==1' failed");
    // With a limit of 3 only the descriptors 0, 1 and 2 may exist, so creating the epoll set fails
    // with EMFILE. The limits are lowered inside the statement, which runs in the child, so the
    // parent keeps its own.
    EXPECT_EXIT(
        {
            rlimit r;  // no descriptor left for the epoll set
            r.rlim_cur = r.rlim_max = 3;
            setrlimit(RLIMIT_NOFILE, &r);
            ns_init();
        },
        ::testing::ExitedWithCode(1), "ERROR epoll_create1: Too many open files");
}

}  // namespace
