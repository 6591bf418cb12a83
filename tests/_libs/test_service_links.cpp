// Listeners and sibling links of the service runtime, driven as processes: the fixture service
// in a temporary gateway tree, reached by clients that frame BNRY and WebSocket themselves, and
// linked to a second fixture instance that comes up late, goes away and comes back.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture_tree.h"
#include "gwtree.h"
#include "http_client.h"
#include "rawsock.h"
#include "tls_peer.h"
#include "ws_client.h"

namespace {

// Written as config.cfg by the tests here that search the service's log but need no particular log
// channel switched on or off.
const char *const logging = "logger_enabled=1\nlogger_print=0\n";

// Polls a call until its answer contains want.
bool wait_answer(GwClient &c, const std::string &method, const std::string &params, const std::string &want,
                 int ms = 10000) {
    // Counts across the whole process, so each poll sends a new id (w1, w2, ...), even when one
    // connection is polled by several calls. An answer without want, such as an error while a link
    // is still down, just leads to another try.
    static int n = 0;
    return gw_wait_for(
        [&] {
            std::string id = "w" + std::to_string(++n);
            return c.call(id, gw_request(id, method, params), 5000).find(want) != std::string::npos;
        },
        ms);
}

}  // namespace

// ---- listeners ----------------------------------------------------------------------------

TEST(ServiceListen, UnixSocketServesBnryRpc) {
    GwTree t;
    t.add_service("a", fixture);
    GwProc *p = start_running(t, "a", {"FX_UNIX=a.us"});
    ASSERT_NE(p, nullptr);
    GwClient c;
    ASSERT_TRUE(c.connect_unix(t.root + "/a.us"));
    // The request is written out by hand with the numeric id 1. The answer must carry it as the
    // string "1", which is also the id that call is given.
    EXPECT_EQ(c.call("1", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"add\",\"params\":{\"a\":2,\"b\":3}}"),
              "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":5}");
    // A method the service does not know is answered with its name in "data", and the connection
    // stays usable.
    EXPECT_EQ(
        c.call("2", gw_request("2", "nope")),
        "{\"jsonrpc\":\"2.0\",\"id\":\"2\",\"error\":{\"code\":2455,\"message\":\"NS_RPC_ERROR_METHOD\",\"data\":\"nope\"}}");
    // Bad input is an error of that connection only.
    c.send("not json");
    // A fresh connection opened after the bad input shows that the listener and the process have
    // survived it.
    GwClient d;
    ASSERT_TRUE(d.connect_unix(t.root + "/a.us"));
    EXPECT_EQ(d.call("3", gw_request("3", "add", "{\"a\":1,\"b\":1}")),
              "{\"jsonrpc\":\"2.0\",\"id\":\"3\",\"result\":2}");
    stop_clean(t, p);
    // A clean stop must also remove the socket file, not merely close the listener.
    EXPECT_FALSE(gw_exists(t.root + "/a.us"));
}

TEST(ServiceListen, TcpPortServesHttpAndWebSocketRpcWhenSwitchedOn) {
    uint16_t port = raw_free_port();
    GwTree t;
    t.add_service("a", fixture);
    // Logging has to be configured before the start, since the listen line checked below is
    // written while the service comes up.
    gw_write(t.path("a", "config.cfg"), std::string(logging));
    GwProc *p = start_running(t, "a", {"FX_TCP_PORT=" + std::to_string(port), "FX_LISTEN_TCP=1"});
    ASSERT_NE(p, nullptr);
    // The nine dashes fill the column in which lines about a connection carry its name.
    EXPECT_NE(log_text(t, "a").find(" SRV [---------] listen tcp port: " + std::to_string(port)), std::string::npos);
    HttpClient h;
    ASSERT_TRUE(h.connect(port));
    HttpReply r = h.exchange(http_get("/"), 5000);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "fixture http");
    GwClient c;
    // The WebSocket client uses the same port as the HTTP client above, so one listener has to
    // tell the two protocols apart.
    ASSERT_TRUE(c.connect_ws(port));
    EXPECT_EQ(c.call("7", gw_request("7", "add", "{\"a\":40,\"b\":2}")),
              "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"result\":42}");
    // Peers from addresses outside "allowed_ip" are refused.
    RawFd other(raw_tcp_connect(port, "127.0.0.5"));
    // A refusal may show as a failed connect or as an accepted connection that is closed soon
    // after. Only the second leaves a descriptor to wait on.
    if (other) {
        EXPECT_TRUE(raw_wait_closed(other.fd, 5000));
    }
    stop_clean(t, p);
}

TEST(ServiceListen, TcpPortStaysClosedByDefault) {
    uint16_t port = raw_free_port();
    GwTree t;
    t.add_service("a", fixture);
    // The port is given but FX_LISTEN_TCP is not, so the number alone must not open a listener.
    GwProc *p = start_running(t, "a", {"FX_TCP_PORT=" + std::to_string(port)});
    ASSERT_NE(p, nullptr);
    RawFd fd(raw_tcp_connect(port));
    EXPECT_FALSE(fd);
    stop_clean(t, p);
    // The port came in through the environment, yet config.cfg must name it after the run, even
    // though nothing listened on it.
    EXPECT_NE(gw_read(t.path("a", "config.cfg")).find("tcp_port=" + std::to_string(port) + "\n"), std::string::npos);
}

TEST(ServiceListen, PortInUseEndsTheProcessAfterCleanUp) {
    // Port 0 lets the kernel pick a free port. The listener stays in scope to the end of the test,
    // so the service's own attempt to listen on that number has to fail.
    RawFd busy(raw_tcp_listen(0));
    ASSERT_TRUE(busy);
    uint16_t port = raw_local_port(busy.fd);
    GwTree t;
    t.add_service("a", fixture);
    // Uses start and not start_running, because this process is expected to end by itself with
    // exit code 1.
    GwProc *p = t.start("a", {"FX_TCP_PORT=" + std::to_string(port), "FX_LISTEN_TCP=1"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(t.wait(p, 15000));
    EXPECT_EQ(GwTree::exit_code(p), 1);
    // The free hook must have run, without being marked as a crash, while the init hook must not
    // have run at all: the failure comes before init, and clean-up still happens.
    EXPECT_NE(hooks(t, "a").find("free crash=0\n"), std::string::npos) << hooks(t, "a");
    EXPECT_EQ(hooks(t, "a").find("init"), std::string::npos);
    EXPECT_FALSE(gw_exists(t.path("a", "running.tmp")));
}

// ---- sibling links ------------------------------------------------------------------------

TEST(ServiceLinks, LinksFileBuildsTheTableAndListEscapesNames) {
    GwTree t;
    t.add_service("a", fixture);
    // One entry per case: a unix link, a TCP link, a disabled one, one with neither socket nor
    // port, one without a name, one that is no object, and a disabled one whose decoded name is
    // q"u\o/te. The nameless entry and the 7 must be skipped without losing the entries after
    // them.
    gw_write(t.path("a", "services.json"),
             "[{\"name\":\"core\",\"unix_socket\":\"core.us\"},"
             "{\"name\":\"web\",\"tcp_port\":1},"
             "{\"name\":\"off\",\"unix_socket\":\"off.us\",\"enabled\":0},"
             "{\"name\":\"nolink\"},"
             "{\"unix_socket\":\"anon.us\"},"
             "7,"
             "{\"name\":\"q\\\"u\\\\o/te\",\"enabled\":0}]");
    gw_write(t.path("a", "config.cfg"), std::string(logging));
    GwProc *p = start_running(t, "a", {"FX_UNIX=a.us"});
    ASSERT_NE(p, nullptr);
    GwClient c;
    ASSERT_TRUE(c.connect_unix(t.root + "/a.us"));
    // Five of the seven entries remain, in file order. The quote and the backslash in the last
    // name come back escaped, the slash as it is.
    EXPECT_EQ(c.call("1", gw_request("1", "list")),
              "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{\"core\":\"disconnected\",\"web\":\"disconnected\","
              "\"off\":\"disabled\",\"nolink\":\"disconnected\",\"q\\\"u\\\\o/te\":\"disabled\"}}");
    std::string log = log_text(t, "a");
    EXPECT_NE(log.find(" SRV [---------] connecting services"), std::string::npos) << log;
    EXPECT_NE(log.find("] connecting core on core.us ..."), std::string::npos) << log;
    EXPECT_NE(log.find("] connecting web on localhost:1 ..."), std::string::npos) << log;
    // A disabled link is listed but never dialled, so no connecting line may name it.
    EXPECT_EQ(log.find("connecting off"), std::string::npos);
    stop_clean(t, p);
}

TEST(ServiceLinks, AtMostTwoHundredFiftySixEntries) {
    GwTree t;
    t.add_service("a", fixture);
    std::string list = "[";
    // Builds s0 to s256, which is one entry more than the table takes. The comma goes before each
    // entry except the first.
    for (int i = 0; i < 257; i++)
        list += std::string(i ? "," : "") + "{\"name\":\"s" + std::to_string(i) + "\",\"enabled\":0}";
    gw_write(t.path("a", "services.json"), list + "]");
    GwProc *p = start_running(t, "a", {"FX_UNIX=a.us"});
    ASSERT_NE(p, nullptr);
    GwClient c;
    ASSERT_TRUE(c.connect_unix(t.root + "/a.us"));
    std::string r = c.call("1", gw_request("1", "list"));
    // The closing brace in the searched text proves that s255 is the last entry listed, so s256
    // was dropped and the first 256 were kept.
    EXPECT_NE(r.find("\"s255\":\"disabled\"}"), std::string::npos);
    EXPECT_EQ(r.find("s256"), std::string::npos);
    EXPECT_NE(c.call("2", gw_request("2", "info")).find("\"links\":256"), std::string::npos);
    stop_clean(t, p);
}

TEST(ServiceLinks, BadLinksFileMeansNoLinks) {
    // The second text is valid JSON but an object where the other tests write a list. Every text
    // gets its own tree, so no state carries over between the runs.
    for (const char *text : {"not json", "{\"name\":\"x\"}", ""}) {
        SCOPED_TRACE(text);
        GwTree t;
        t.add_service("a", fixture);
        gw_write(t.path("a", "services.json"), text);
        GwProc *p = start_running(t, "a", {"FX_UNIX=a.us"});
        ASSERT_NE(p, nullptr);
        GwClient c;
        ASSERT_TRUE(c.connect_unix(t.root + "/a.us"));
        EXPECT_EQ(c.call("1", gw_request("1", "list")), "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{}}");
        stop_clean(t, p);
    }
}

// Link time-outs are held in 32 bits: 65537 ms is not 1 ms.
TEST(ServiceLinks, LinkTimeoutAbove16Bits) {
    GwTree t;
    add_sibling_pair(t, 65537);
    GwProc *a = nullptr, *b = nullptr;
    ASSERT_TRUE(start_sibling_pair(t, &a, &b));
    // The link must be up before the forward: a request forwarded over a link that is down is
    // answered 2450 at once.
    ASSERT_TRUE(wait_text([&] { return hooks(t, "a"); }, "connect peer\n"));
    GwClient c;
    ASSERT_TRUE(c.connect_unix(t.root + "/a.us"));
    // The sibling answers after 400 ms. If the time-out were cut to 16 bits, 65537 would become 1
    // and the answer would be error 2451, not 9.
    EXPECT_EQ(c.call("1", gw_request("1", "forward", "{\"to\":\"later\",\"ms\":400,\"value\":9}")),
              "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":9}");
    stop_clean(t, a);
    stop_clean(t, b);
}

// A over its link to B: B comes up late, answers, goes away (2450), comes back.
struct LinkCase {
    // Also becomes the end of the test's name through INSTANTIATE_TEST_SUITE_P, so it may hold
    // only letters, digits and underscores.
    const char *name;
    bool ws;
};
// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class ServiceLinkLife : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ServiceLinkLife, SiblingComesUpLateGoesAwayAndComesBack) {
    uint16_t port = raw_free_port();
    GwTree t;
    add_sibling_pair(t);  // the WebSocket case names the sibling's TCP port instead
    std::string link = GetParam().ws
        ? "[{\"name\":\"peer\",\"tcp_port\":" + std::to_string(port) + ",\"timeout\":1000}]"
        : "[{\"name\":\"peer\",\"unix_socket\":\"b.us\",\"timeout\":1000}]";
    // Replaces the links file that add_sibling_pair set up, so it has to come after that call and
    // before A starts.
    gw_write(t.path("a", "services.json"), link);
    gw_write(t.path("a", "config.cfg"), std::string(logging));
    // B opens both listeners in both cases: the link uses the one under test, while the test
    // itself reaches B over b.us further down.
    std::vector<std::string> b_env = {"FX_UNIX=b.us", "FX_TCP_PORT=" + std::to_string(port), "FX_LISTEN_TCP=1"};
    GwProc *a = start_running(t, "a", {"FX_UNIX=a.us"});
    ASSERT_NE(a, nullptr);
    GwClient c;
    ASSERT_TRUE(c.connect_unix(t.root + "/a.us"));
    EXPECT_NE(c.call("1", gw_request("1", "list")).find("{\"peer\":\"disconnected\"}"), std::string::npos);
    // Forwarded while the sibling is down: never sent, 2450.
    EXPECT_EQ(c.call("2", gw_request("2", "forward", "{\"to\":\"add\",\"a\":1,\"b\":2}")),
              "{\"jsonrpc\":\"2.0\",\"id\":\"2\",\"error\":{\"code\":2450,\"message\":\"NS_RPC_ERROR_DISCONNECTED\"}}");

    GwProc *b = start_running(t, "b", b_env);
    ASSERT_NE(b, nullptr);
    // Waiting for A's connect hook makes the next two calls certain to find the link up, without a
    // retry.
    ASSERT_TRUE(wait_text([&] { return hooks(t, "a"); }, "connect peer\n"));
    EXPECT_NE(c.call("3", gw_request("3", "list")).find("{\"peer\":\"connected\"}"), std::string::npos);
    EXPECT_EQ(c.call("4", gw_request("4", "forward", "{\"to\":\"add\",\"a\":1,\"b\":2}")),
              "{\"jsonrpc\":\"2.0\",\"id\":\"4\",\"result\":3}");
    // The connecting line names the connection the link then runs on.
    std::string log = log_text(t, "a");
    // Both positions point at the bracket that closes the name column, and find takes the first
    // line of each kind. The name logged at the first dial must therefore still be the one in the
    // first connected line.
    size_t connecting = log.find(GetParam().ws ? "] connecting peer on localhost:" : "] connecting peer on b.us ...");
    size_t connected = log.find("] service connected: peer");
    ASSERT_NE(connecting, std::string::npos) << log;
    ASSERT_NE(connected, std::string::npos) << log;
    // The name column is nine characters wide, so the nine characters before each bracket are the
    // whole name.
    EXPECT_EQ(log.substr(connecting - 9, 9), log.substr(connected - 9, 9)) << log;

    // A sibling that does not answer: 2451 after the link's timeout.
    EXPECT_EQ(c.call("5", gw_request("5", "forward", "{\"to\":\"silent\"}")),
              "{\"jsonrpc\":\"2.0\",\"id\":\"5\",\"error\":{\"code\":2451,\"message\":\"NS_RPC_ERROR_TIMEOUT\"}}");

    // Requests pending at the sibling when it goes away: 2450.
    ASSERT_TRUE(c.send(gw_request("6", "forward", "{\"to\":\"later\",\"ms\":60000,\"value\":1}")));
    // Two requests show that each pending one gets its own error. They are sent and not called, as
    // no answer is due yet. The steps up to the kill have to fit into the link's time-out of 1000
    // ms, after which the answer would be 2451.
    ASSERT_TRUE(c.send(gw_request("7", "forward", "{\"to\":\"later\",\"ms\":60000,\"value\":2}")));
    GwClient cb;
    ASSERT_TRUE(cb.connect_unix(t.root + "/b.us"));
    // B is asked directly until it holds both requests. Otherwise the kill could come before they
    // arrive, and the test would no longer cover requests pending at the sibling.
    ASSERT_TRUE(gw_wait_for(
        [&] { return cb.call("p", gw_request("p", "info")).find("\"pending\":2") != std::string::npos; }, 10000));
    cb.close();
    // SIGKILL leaves B no chance to answer or to shut the link down in order, so A has to notice
    // the loss from the connection alone.
    t.kill9(b);
    std::vector<std::string> got;
    for (int i = 0; i < 2; i++) {
        std::string m;
        ASSERT_TRUE(c.recv(&m, 10000));
        got.push_back(m);
    }
    // The two errors may arrive in either order. The texts first differ in the id, so sorting puts
    // 6 before 7.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0],
              "{\"jsonrpc\":\"2.0\",\"id\":\"6\",\"error\":{\"code\":2450,\"message\":\"NS_RPC_ERROR_DISCONNECTED\"}}");
    EXPECT_EQ(got[1],
              "{\"jsonrpc\":\"2.0\",\"id\":\"7\",\"error\":{\"code\":2450,\"message\":\"NS_RPC_ERROR_DISCONNECTED\"}}");
    ASSERT_TRUE(wait_text([&] { return hooks(t, "a"); }, "disconnect peer\n"));
    EXPECT_NE(c.call("8", gw_request("8", "list")).find("{\"peer\":\"disconnected\"}"), std::string::npos);
    EXPECT_NE(log_text(t, "a").find("] service disconnected: peer, error: "), std::string::npos) << log_text(t, "a");

    // Back again: the link redials by itself.
    b = start_running(t, "b", b_env);
    ASSERT_NE(b, nullptr);
    // Polls, because the moment of the redial is not known. The sum 23 differs from the earlier
    // result 3, so an old answer cannot pass for the new one.
    ASSERT_TRUE(wait_answer(c, "forward", "{\"to\":\"add\",\"a\":20,\"b\":3}", "\"result\":23"));
    // Exactly two connects, one for each start of B: a link that dropped and redialled in between
    // would add a line.
    EXPECT_EQ(count_lines(hooks(t, "a"), "connect peer"), 2);
    // No answer was given twice.
    std::string extra;
    EXPECT_FALSE(c.recv(&extra, 300)) << extra;
    stop_clean(t, b);
    stop_clean(t, a);
}

// Runs the whole life cycle once per transport, with the case name as suffix, so the tests end in
// /bnry and /ws.
INSTANTIATE_TEST_SUITE_P(Transports, ServiceLinkLife, ::testing::Values(LinkCase{"bnry", false}, LinkCase{"ws", true}),
                         [](const ::testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

// ---- log channels -------------------------------------------------------------------------

TEST(ServiceLogChannels, EachSwitchedOnChannelWritesItsTag) {
    struct Case {
        const char *name;
        std::string cfg;
        // Texts in present may stand anywhere in the log. Those in absent are compared with the
        // five-character tag column, so they must be padded to exactly five characters, as in "
        // WS ".
        std::vector<std::string> present, absent;
    };
    const std::string base = "logger_enabled=1\nlogger_print=0\nlogger_maxline=0\n";
    std::vector<Case> cases = {
        {"every channel",
         base + "log_rpc=1\nlog_ws=1\nlog_http=1\nlog_bnry=1\nlog_ns=1\nlog_data=1\n",
         {" SRV [", " APP [---------] app line 7", " API [", "RQST | -> ADD:1, a: 2, b: 3", " RPC [", "  WS [",
          "HTTP [", "BNRY [", "  NS [", "DATA ["},
         {}},
        {"defaults", base, {" SRV [", " APP [", " API ["}, {" RPC ", "  WS ", "HTTP ", "BNRY ", "  NS ", "DATA "}},
        {"switched off", base + "log_srv=0\nlog_app=0\nlog_api=0\n", {}, {" SRV ", " APP ", " API "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = raw_free_port();
        GwTree t;
        t.add_service("a", fixture);
        gw_write(t.path("a", "config.cfg"), c.cfg);
        // Both listeners are opened so that BNRY and WebSocket traffic can each reach their
        // channel.
        GwProc *p = start_running(t, "a", {"FX_UNIX=a.us", "FX_TCP_PORT=" + std::to_string(port), "FX_LISTEN_TCP=1"});
        ASSERT_NE(p, nullptr);
        GwClient u, w;
        ASSERT_TRUE(u.connect_unix(t.root + "/a.us"));
        ASSERT_TRUE(w.connect_ws(port));
        // This call also produces the line "RQST | -> ADD:1, a: 2, b: 3" that the first case looks
        // for, so its id and numbers must match that text.
        EXPECT_EQ(u.call("1", gw_request("1", "add", "{\"a\":2,\"b\":3}")),
                  "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":5}");
        EXPECT_EQ(w.call("2", gw_request("2", "add", "{\"a\":1,\"b\":1}")),
                  "{\"jsonrpc\":\"2.0\",\"id\":\"2\",\"result\":2}");
        // The log is read after the stop, so that lines written during shutdown are checked too.
        stop_clean(t, p);
        std::string log = log_text(t, "a");
        // Every line is the 20-byte time stamp, then the tag.
        for (const std::string &tag : c.present) EXPECT_NE(log.find(tag), std::string::npos) << tag << "\n" << log;
        size_t pos = 0;
        while (pos < log.size()) {
            size_t eol = log.find("\r\n", pos);
            // Lines end in CR LF; a tail without that ending is not checked.
            if (eol == std::string::npos) break;
            std::string line = log.substr(pos, eol - pos);
            pos = eol + 2;
            if (line.empty()) continue;
            // 20 bytes of time stamp and 5 of tag make 25, so a longer line is sure to hold a full
            // tag for substr.
            ASSERT_GT(line.size(), 25u) << line;
            std::string tag = line.substr(20, 5);
            // Comparing just the tag column keeps a message that happens to contain a word like
            // "HTTP " from counting as a line of that channel.
            for (const std::string &off : c.absent) EXPECT_NE(tag, off) << line;
        }
    }
}

// ---- peers that close their sending side ----------------------------------------------------

namespace {

// A client of "a" over the unix socket (BNRY) or the TCP port (WebSocket), and its socket.
struct Side {
    const char *name;
    bool ws;
};
const Side sides[] = {{"unix BNRY", false}, {"TCP WebSocket", true}};

bool connect_side(GwClient &c, const Side &s, GwTree &t, uint16_t port) {
    return s.ws ? c.connect_ws(port) : c.connect_unix(t.root + "/a.us");
}
// The descriptor is only borrowed: the client still owns it, so callers may shut it down or wait
// on it but must not close it.
int fd_of(GwClient &c) { return c.ws ? c.peer.fd.fd : c.fd.fd; }

int64_t ms_now() {
    using namespace std::chrono;
    // The steady clock keeps measured spans right when the system time is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(ServiceHalfClose, AnswerOwedIsDeliveredAndAnIdlePeerIsClosedAtOnce) {
    uint16_t port = raw_free_port();
    GwTree t;
    add_sibling_pair(t, 5000);
    GwProc *a = nullptr, *b = nullptr;
    ASSERT_TRUE(start_sibling_pair(t, &a, &b, {"FX_TCP_PORT=" + std::to_string(port), "FX_LISTEN_TCP=1"}));
    GwClient probe;
    ASSERT_TRUE(probe.connect_unix(t.root + "/a.us"));
    // Both rounds below need the link from A to B. While it is down, the forward would get an
    // error at once and no answer would be owed.
    ASSERT_TRUE(wait_answer(probe, "forward", "{\"to\":\"add\",\"a\":1,\"b\":1}", "\"result\":2"));
    for (const Side &s : sides) {
        SCOPED_TRACE(s.name);
        // The sibling answers a second later; the peer shut its side right after asking.
        GwClient c;
        ASSERT_TRUE(connect_side(c, s, t, port));
        ASSERT_TRUE(c.send(gw_request("h1", "forward", "{\"to\":\"later\",\"ms\":1000,\"value\":7}")));
        // Shutting the write side tells the service that no more requests will come, while this
        // end can still receive. The service must not take that for a full close while an answer
        // is outstanding.
        ASSERT_EQ(shutdown(fd_of(c), SHUT_WR), 0);
        std::string answer;
        EXPECT_TRUE(c.recv(&answer, 8000));
        EXPECT_EQ(answer, "{\"jsonrpc\":\"2.0\",\"id\":\"h1\",\"result\":7}");
        // Once the owed answer is out, the service has to close the connection itself.
        EXPECT_TRUE(raw_wait_closed(fd_of(c), 5000));
        // Nothing owed: closed at the next pass.
        GwClient idle;
        ASSERT_TRUE(connect_side(idle, s, t, port));
        ASSERT_EQ(shutdown(fd_of(idle), SHUT_WR), 0);
        int64_t start = ms_now();
        EXPECT_TRUE(raw_wait_closed(fd_of(idle), 5000));
        // The wait allows 5000 ms but the close must come within 2000, so a service that closes
        // such a peer only after some longer idle time fails here.
        EXPECT_LT(ms_now() - start, 2000);
    }
    stop_clean(t, a);
    stop_clean(t, b);
}

// ---- peers that do not read ---------------------------------------------------------------

namespace {

long rss_kib(pid_t pid) {
    std::string s = gw_read("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("VmRSS:");
    // Skips the six characters of "VmRSS:"; strtol then passes over the blanks and stops at the
    // unit, so a line with 5120 kB gives 5120. The result is -1 when the status has no such line,
    // for example because the process is gone.
    return at == std::string::npos ? -1 : strtol(s.c_str() + at + 6, nullptr, 10);
}

std::string frame_of(const Side &s, const std::string &text) {
    if (s.ws) return ws_frame(1, text, true, true);
    uint32_t n = (uint32_t)text.size();
    // The header is the four letters and then the payload length, high byte first: 300 bytes give
    // 00 00 01 2C.
    char w[8] = {'B', 'N', 'R', 'Y', (char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    return std::string(w, 8) + text;
}

// Writes bytes on fd from a thread of its own: the writes block once the service stops reading.
struct HeldWriter {
    // A reference, not a copy: the string must outlive the writer and stay unchanged while the
    // thread runs.
    const std::string &bytes;
    // Atomic because the thread advances it while held reads it from the test's thread.
    std::atomic<size_t> written{0};
    std::thread thread;
    HeldWriter(int fd, const std::string &b) : bytes(b) {
        // Started in the constructor's body, when bytes and written are already set up, since the
        // thread uses both at once.
        thread = std::thread([this, fd] {
            const size_t piece = 65536;
            while (written < bytes.size()) {
                // Pieces of 64 KiB make written move in small steps. It grows only after a whole
                // piece has gone out, so a blocked piece shows as no progress.
                size_t n = std::min(piece, bytes.size() - written);
                if (!raw_write_all(fd, bytes.data() + written, n)) return;
                written += n;
            }
        });
    }
    // Destroying a std::thread that is still joinable ends the program, so a test that leaves
    // early needs this join.
    ~HeldWriter() { join(); }
    void join() {
        if (thread.joinable()) thread.join();
    }
    // Samples the RSS of pid into *peak until the writes made no progress for a second, or all
    // went out; true when they were held back.
    bool held(pid_t pid, long *peak) {
        size_t last = 0;
        int64_t still = ms_now();
        while (written < bytes.size() && ms_now() - still < 1000) {
            if (written != last) {
                last = written;
                // Any progress restarts the one-second count, so a slow but steady reader is not
                // taken for one that has paused.
                still = ms_now();
            }
            *peak = std::max(*peak, rss_kib(pid));
            usleep(20000);
        }
        return written < bytes.size();
    }
};

}  // namespace

TEST(ServiceOutputLimit, PeerThatDoesNotReadIsPausedAndThenGetsEveryAnswerInOrder) {
    const int calls = 200000;
    uint16_t port = raw_free_port();
    GwTree t;
    t.add_service("a", fixture);
    GwProc *p = start_running(t, "a", {"FX_UNIX=a.us", "FX_TCP_PORT=" + std::to_string(port), "FX_LISTEN_TCP=1"});
    ASSERT_NE(p, nullptr);
    for (const Side &s : sides) {
        SCOPED_TRACE(s.name);
        GwClient c;
        ASSERT_TRUE(connect_side(c, s, t, port));
        std::string api = c.call("0", gw_request("0", "api"));
        ASSERT_FALSE(api.empty());
        // Measured after the connection and a first answer, and anew for each transport because
        // the same process serves both, so the growth covers just this flood.
        long base = rss_kib(p->pid);
        std::string bytes;
        // All requests are framed beforehand, so the thread does nothing but write and a stall can
        // only come from the socket.
        for (int i = 1; i <= calls; i++) bytes += frame_of(s, gw_request(std::to_string(i), "api"));
        HeldWriter writer(fd_of(c), bytes);
        long peak = base;
        EXPECT_TRUE(writer.held(p->pid, &peak)) << "the service kept reading";
        // Others are served meanwhile.
        GwClient other;
        // The second client uses the same transport while the first is still held back, so pausing
        // one connection must not block the others.
        ASSERT_TRUE(connect_side(other, s, t, port));
        EXPECT_EQ(other.call("x", gw_request("x", "add", "{\"a\":2,\"b\":2}")),
                  "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"result\":4}");
        // Every answer, in order.
        int got = 0;
        // Reading starts only now. Each answer taken makes room, which lets the service go on with
        // the requests still waiting in the writer.
        for (int i = 1; i <= calls; i++) {
            std::string m;
            if (!c.recv(&m, 10000)) break;
            // The head ends with the quote and comma after the id, so the answer to 10 cannot pass
            // for the answer to 1.
            std::string head = "{\"jsonrpc\":\"2.0\",\"id\":\"" + std::to_string(i) + "\",";
            if (m.compare(0, head.size(), head) != 0) {
                ADD_FAILURE() << "answer " << i << ": " << m.substr(0, 60);
                break;
            }
            got++;
            if (i % 5000 == 0) peak = std::max(peak, rss_kib(p->pid));
        }
        EXPECT_EQ(got, calls);
        writer.join();
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed buffers resident
        // The bound is 48 * 1024 = 49152 KiB, in the same unit as rss_kib.
        EXPECT_LT(peak - base, (16 + 32) * 1024) << "RSS grew from " << base << " to " << peak << " KiB";
#endif
    }
    stop_clean(t, p);
}

// The same for HTTP, plain and over TLS: a client without a cookie pipelines requests for a
// static page (as keystead's login page) and reads nothing. Each answer carries its request's
// number (the "download" name).
TEST(ServiceOutputLimit, HttpClientThatDoesNotReadIsPausedAndThenGetsEveryAnswerInOrder) {
    const int calls = 16000;
    // The tags take 13 characters, so the page is 2035 + 13 = 2048 bytes long.
    const std::string page = "<html>" + std::string(2035, 'k') + "</html>";
    std::string pad(900, 'p');  // requests of about 1 KB: fewer of them fill the sockets
    std::string bytes;
    // Built once for both rounds. The number in each request comes back in the answer's
    // Content-disposition header, which is how order is checked although the pages are all alike.
    for (int i = 1; i <= calls; i++)
        bytes += "GET /page.html?download=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + pad +
            "\r\n\r\n";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
        uint16_t port = raw_free_port();
        GwTree t;
        t.add_service("a", fixture);
        ASSERT_EQ(mkdir(t.path("a", "html").c_str(), 0755), 0);
        ASSERT_TRUE(gw_write(t.path("a", "html/page.html"), page));
        std::vector<std::string> env = {"FX_TCP_PORT=" + std::to_string(port), "FX_LISTEN_TCP=1"};
        if (tls) {
            // Certificates and config must be in place before the service starts with TLS.
            ASSERT_TRUE(test_pki_install(t.base + "/ssl"));
            ASSERT_TRUE(gw_write(t.path("a", "config.cfg"), "ssl_enabled=1\n"));
            env.push_back("FX_SSL_SERVER=1");
        }
        GwProc *p = start_running(t, "a", env);
        ASSERT_NE(p, nullptr);
        HttpClient h;
        // Declared outside the branch so that the TLS client process lives as long as the requests
        // sent through it.
        OsslProc o;
        if (tls) {
            ASSERT_TRUE(ossl_client(&o, port, {"-nbio"}));
            // The HTTP client takes over the descriptor, and release makes sure that just one of
            // the two closes it. From here on both rounds run the same code, with plain HTTP
            // written to h.fd.
            h.fd.reset(o.fd.release());
        } else {
            ASSERT_TRUE(h.connect(port));
        }
        long base = rss_kib(p->pid);
        HeldWriter writer(h.fd.fd, bytes);
        long peak = base;
        EXPECT_TRUE(writer.held(p->pid, &peak)) << "the service kept reading";
        int got = 0;
        for (int i = 1; i <= calls; i++) {
            HttpReply r = h.read_reply(10000);
            std::string want = "attachment; filename=\"" + std::to_string(i) + "\"";
            // Number and full body are both checked, so an answer that is lost, repeated, cut
            // short or mixed with another ends the loop at that point.
            if (!r.ok || r.status != 200 || r.header("Content-disposition") != want || r.body != page) {
                ADD_FAILURE() << "answer " << i << ": " << r.head.substr(0, 200);
                break;
            }
            got++;
            if (i % 1000 == 0) peak = std::max(peak, rss_kib(p->pid));
        }
        EXPECT_EQ(got, calls);
        writer.join();
#ifndef __SANITIZE_ADDRESS__
        EXPECT_LT(peak - base, (16 + 32) * 1024) << "RSS grew from " << base << " to " << peak << " KiB";
#endif
        // Unlike the test above, each round has a service of its own, because TLS is switched on
        // by config and environment at the start.
        stop_clean(t, p);
    }
}
