// JSON-RPC layer without a transport: message processing, the request queue, answers,
// forwarding, notifications, the method table, "api" and the API log. Peers are records made
// here; every text the layer sends is caught by ns_rpc_on_send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json.h"
#include "ns_rpc.h"

namespace {

// One text the layer handed to its send hook and the peer it was meant for. The pointer is kept
// for identity: tests compare it with a peer's address to prove that an answer went to the right
// one.
struct Sent {
    ns_rpc *rpc;
    std::string text;
};
// Global because the hooks below are plain functions without a user argument. SetUp empties it,
// and tests empty it again between steps, so that an expectation lists just what the last step
// sent.
std::vector<Sent> sent;
std::vector<std::string> api_lines;
std::vector<std::string> app_lines;

// Copies exactly len bytes, so the record depends neither on a terminating zero nor on the layer's
// buffer outliving the call.
void on_send(ns_rpc *rpc, const char *text, size_t len) { sent.push_back({rpc, std::string(text, len)}); }
void on_api(ns_rpc *, const char *line) { api_lines.emplace_back(line); }
void on_app(ns_rpc *, const char *line) { app_lines.emplace_back(line); }

// Owner events of a peer.
struct Owner {
    // Event codes in the order they were raised, which lets a test compare the whole sequence,
    // including events it did not expect.
    std::vector<int> events;
    std::vector<std::string> requests;  // ids of NS_RPC_EV_REQUEST
    std::vector<std::string> notifies;  // method + " " + params text
    int answer_in_event = 0;            // 1: answer requests with true during NS_RPC_EV_REQUEST
};
// The type behind data depends on ev: a request for NS_RPC_EV_REQUEST, a notification for
// NS_RPC_EV_NOTIFY. Other events are recorded by their code alone and data is left untouched.
int owner_cb(ns_rpc *, int ev, void *data, void *arg) {
    Owner *o = (Owner *)arg;
    o->events.push_back(ev);
    if (ev == NS_RPC_EV_REQUEST) {
        ns_rpc_req *req = (ns_rpc_req *)data;
        // The id is copied before the request may be answered on the next line, because answering
        // completes the request and its record must not be read afterwards.
        o->requests.emplace_back(req->id);
        if (o->answer_in_event) ns_rpc_response_true(req);
    } else if (ev == NS_RPC_EV_NOTIFY) {
        ns_rpc_notif *n = (ns_rpc_notif *)data;
        // Missing params and params of JSON null both give no text here, so both are noted as "-".
        auto p = json_stringify(n->params);
        o->notifies.push_back(std::string(n->method) + " " + (p ? *p : "-"));
    }
    return 0;
}

// Handles kept by the "hold" method, answered by the test later.
std::vector<ns_rpc_req *> held;
// Returns without answering, which leaves the request pending in its peer's queue. The raw pointer
// stays in held even after the answer, so tests ask ns_rpc_req_alive before they read through one
// that may be gone.
int hold_handler(ns_rpc_req *req) {
    held.push_back(req);
    return 0;
}
// Handles kept for later with their generation, answered by the test.
std::vector<ns_rpc_handle> kept;
// Unlike hold_handler this stores a pointer together with the request's uid. ns_rpc_take gives the
// request back while the two still belong together and nullptr otherwise, even when the address
// has been used again.
int keep_handler(ns_rpc_req *req) {
    kept.push_back(ns_rpc_keep(req));
    return 0;
}
// Answers before it returns, so the answer is already in sent when feed comes back and the request
// has left the queue.
int true_handler(ns_rpc_req *req) {
    ns_rpc_response_true(req);
    return 0;
}
// Answers twice: only the first may reach the peer.
int twice_handler(ns_rpc_req *req) {
    // The first answer completes the request; the second is then given through a handle that is no
    // longer pending and has to be dropped without a text.
    ns_rpc_response_int(req, 1);
    ns_rpc_response_int(req, 2);
    return 0;
}
// Answers with the text of its "params" member.
int params_handler(ns_rpc_req *req) {
    // The answer is a JSON string that contains JSON text, so its quotes come back escaped: params
    // {"x":[1,2]} return as "{\"x\":[1,2]}". A request without params gives "none". The length -1
    // means up to the terminating zero.
    auto p = json_stringify(req->params);
    ns_rpc_response_str(req, p ? p->c_str() : "none", -1);
    return 0;
}

// Calls of api_hook since SetUp, and whether it answers the request itself. Both return to 0 for
// each test.
int hook_calls = 0;
int hook_answers = 0;
// Runs ahead of the method's handler. When it answers, the request is finished and the handler
// must not run, which PreDispatchHook checks through an empty held.
void api_hook(ns_rpc_req *req) {
    hook_calls++;
    if (hook_answers) ns_rpc_response_err(req, NS_RPC_ERROR_PARAMS);
}

// Outgoing answers seen by on_response.
struct Got {
    // Counts completions, while the strings keep just the latest one. A test that expects several
    // answers therefore checks calls for the number and the texts for the last.
    int calls = 0;
    std::string error, result, back_id;
};
// The response callback gets no user argument, so the fixture publishes its own Got here in SetUp.
Got *current_got = nullptr;
// Turns the tokens into text during the call, so nothing of the parsed answer is needed later. An
// absent member becomes an empty string, whereas a result of JSON null becomes "null"; tests rely
// on that difference.
int got_cb(ns_rpc_req *, ns_rpc_resp *resp, ns_rpc_req *back) {
    Got *g = current_got;
    g->calls++;
    auto e = json_stringify(resp->error);
    auto r = json_stringify(resp->result);
    g->error = e ? *e : "";
    g->result = r ? *r : "";
    g->back_id = back ? back->id : "";
    return 0;
}

class Rpc : public ::testing::Test {
  protected:
    // Plain records without a socket. Their queues belong to the layer's bookkeeping but the
    // records live in the fixture, so TearDown has to empty them before they are destroyed.
    ns_rpc peer{};  // a client-role peer (accepted by us)
    ns_rpc link{};  // a server-role peer (dialled by us)
    Owner owner, link_owner;
    Got got;

    // Resets the globals that the callbacks write to, then starts the layer and installs the send
    // hook before any peer is used. The method table is left without the test methods, so a test
    // that needs them calls standard_methods itself.
    void SetUp() override {
        sent.clear();
        api_lines.clear();
        app_lines.clear();
        held.clear();
        hook_calls = hook_answers = 0;
        ns_rpc_init();
        ns_rpc_on_send = on_send;
        // The ids 7 and 9 show up in the log tests as the prefixes [000000007] and [000000009].
        peer.id = 7;
        peer.flags = NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
        link.id = 9;
        link.flags = NS_RPC_FLAG_SERVER | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
        // link reports to link_owner from the start, while peer has no owner unless a test sets
        // one. That decides what happens to requests that no method takes.
        link.cb = owner_cb;
        link.cb_arg = &link_owner;
        current_got = &got;
    }
    // The queues go first, while the layer still runs and got is still there, because clearing
    // calls the response callbacks of our pending requests. The hooks and the log setting are
    // globals and would otherwise leak into the next test.
    void TearDown() override {
        ns_rpc_clear_queue(&peer, 1);
        ns_rpc_clear_queue(&link, 1);
        ns_rpc_on_send = nullptr;
        ns_rpc_on_log_api = nullptr;
        ns_rpc_on_log_app = nullptr;
        ns_rpc_on_api_request = nullptr;
        ns_rpc_param_log_api_connection_id = 1;
        ns_rpc_free();
    }

    // Gives the layer a writable, zero-terminated copy whose length leaves out the zero. The copy
    // is gone when feed returns, so whatever a pending request still shows afterwards must be the
    // layer's own copy. Returns what ns_rpc_process returned: the text's length for valid JSON, -1
    // for invalid.
    int feed(ns_rpc *p, const std::string &text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        return ns_rpc_process(p, buf.data(), (int32_t)text.size());
    }
    // The texts in the order they were sent, without their peers. Tests that care about the
    // receiver look at sent directly.
    std::vector<std::string> texts() const {
        std::vector<std::string> v;
        for (auto &s : sent) v.push_back(s.text);
        return v;
    }
    // "t" answers at once, "hold" stays pending, "twice" answers two times and "params" echoes its
    // params as text.
    void standard_methods() {
        ns_rpc_api_request("t", true_handler, nullptr, nullptr, nullptr);
        ns_rpc_api_request("hold", hold_handler, nullptr, "a,b", nullptr);
        ns_rpc_api_request("twice", twice_handler, nullptr, nullptr, nullptr);
        ns_rpc_api_request("params", params_handler, nullptr, nullptr, nullptr);
    }
};

// ---- message processing --------------------------------------------------------------------

TEST_F(Rpc, MessagesAndTheirAnswers) {
    standard_methods();
    // An empty out means the message is taken without an answer. The cases pin several rules: a
    // numeric id 5 comes back as the string "5", a null id counts as no id, method names are
    // case-sensitive ("API" is unknown), and an array inside a batch is skipped, so id 3 gets
    // nothing while id 4 beside it is answered.
    struct Case {
        const char *in;
        std::vector<std::string> out;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":5,"method":"t"})", {R"({"jsonrpc":"2.0","id":"5","result":true})"}},
        {R"({"jsonrpc":"2.0","id":"abc","method":"t","params":null})",
         {R"({"jsonrpc":"2.0","id":"abc","result":true})"}},
        {R"(  {"method":"t","id":"1","jsonrpc":"2.0"}  )", {R"({"jsonrpc":"2.0","id":"1","result":true})"}},
        {R"({"jsonrpc":"1.0","id":"1","method":"t"})", {}},
        {R"({"id":"1","method":"t"})", {}},
        {R"({"jsonrpc":2.0,"id":"1","method":"t"})", {}},
        {R"({"jsonrpc":"2.0","method":"t","id":null})", {}},
        {R"({"jsonrpc":"2.0"})", {}},
        {R"({"jsonrpc":"2.0","id":"1","result":true})", {}},  // answers nothing of ours
        {R"({"jsonrpc":"2.0","id":"1","method":"nope"})",
         {R"({"jsonrpc":"2.0","id":"1","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"nope"}})"}},
        {R"({"jsonrpc":"2.0","id":"1","method":"API"})",
         {R"({"jsonrpc":"2.0","id":"1","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"API"}})"}},
        {R"({"jsonrpc":"2.0","id":"1","method":"a\"b\\c\u0001"})",
         {R"({"jsonrpc":"2.0","id":"1","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"a\"b\\c\u0001"}})"}},
        {R"([{"jsonrpc":"2.0","id":1,"method":"t"},{"jsonrpc":"2.0","id":2,"method":"t"}])",
         {R"({"jsonrpc":"2.0","id":"1","result":true})", R"({"jsonrpc":"2.0","id":"2","result":true})"}},
        {R"([])", {}},
        {R"([1,"x",null,[{"jsonrpc":"2.0","id":3,"method":"t"}],{"jsonrpc":"2.0","id":4,"method":"t"}])",
         {R"({"jsonrpc":"2.0","id":"4","result":true})"}},
        {R"("just a string")", {}},
        {R"({"jsonrpc":"2.0","id":"p","method":"params","params":{"x":[1,2]}})",
         {R"({"jsonrpc":"2.0","id":"p","result":"{\"x\":[1,2]}"})"}},
    };
    for (auto &c : cases) {
        sent.clear();
        // The full length is returned even for messages that are ignored, surrounding blanks
        // included. The return value says that the JSON was valid, not that a request was
        // accepted.
        EXPECT_EQ(feed(&peer, c.in), (int)strlen(c.in)) << c.in;
        EXPECT_EQ(texts(), c.out) << c.in;
    }
    // Answered, refused and ignored messages alike leave nothing pending.
    EXPECT_EQ(peer.queue_count, 0);
}

TEST_F(Rpc, InvalidJsonIsRefusedToTheTransport) {
    standard_methods();
    // Cut off, empty or malformed texts. The empty string is invalid, while the empty array of the
    // test above is valid and merely has nothing in it.
    for (const char *in : {"{", "{\"jsonrpc\":\"2.0\",", "", "[1,", "{\"a\":}", "}"}) {
        EXPECT_EQ(feed(&peer, in), -1) << in;
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(Rpc, IdsWithQuotesAndLengthAreWrittenBackEscaped) {
    standard_methods();
    // 300 characters with one that needs escaping at the start, in the middle and at the end.
    // Written as JSON it takes 303: two for the quote, 149 x, two for the backslash, 148 x and two
    // for the newline.
    std::string long_id(300, 'x');
    long_id[0] = '"';
    long_id[150] = '\\';
    long_id[299] = '\n';
    std::string escaped = "\\\"" + std::string(149, 'x') + "\\\\" + std::string(148, 'x') + "\\n";
    feed(&peer, R"({"jsonrpc":"2.0","id":")" + escaped + R"(","method":"hold"})");
    ASSERT_EQ(held.size(), 1u);
    // The queue keeps the id unescaped, so it compares equal to long_id and is escaped again
    // whenever it is written.
    EXPECT_EQ(std::string(held[0]->id), long_id);
    // Pending: the same id is refused, with the id escaped the same way.
    feed(&peer, R"({"jsonrpc":"2.0","id":")" + escaped + R"(","method":"t"})");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text,
              R"({"jsonrpc":"2.0","id":")" + escaped + R"(","error":{"code":2454,"message":"NS_RPC_ERROR_REQUEST"}})");
    // The refusal of the duplicate left the first request pending, so it can still be answered
    // under the same id.
    ns_rpc_response_true(held[0]);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].text, R"({"jsonrpc":"2.0","id":")" + escaped + R"(","result":true})");
}

TEST_F(Rpc, DuplicateIdsAreRefusedWhilePendingOnly) {
    standard_methods();
    feed(&peer, R"({"jsonrpc":"2.0","id":"9","method":"hold","params":[1]})");
    // The number 9 and the string "9" are the same id, because ids are compared as text.
    feed(&peer, R"({"jsonrpc":"2.0","id":9,"method":"t"})");
    ASSERT_EQ(texts(),
              std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"9","error":{"code":2454,"message":"NS_RPC_ERROR_REQUEST"}})"});
    // The refusal did not touch the first request, whose copy outlives the frame.
    feed(&peer, R"({"jsonrpc":"2.0","id":"other","method":"t","params":[2,3]})");
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(ns_rpc_req_alive(held[0]));
    // Two more messages were parsed since this request came in and the buffer of its own message
    // is gone, so the params can only come from the request's own copy.
    EXPECT_EQ(*json_stringify(held[0]->params), "[1]");
    EXPECT_STREQ(held[0]->method, "hold");
    sent.clear();
    ns_rpc_response_int(held[0], 42);
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"9","result":42})"});
    // Answered: the id is free again, and the old handle is dead.
    EXPECT_FALSE(ns_rpc_req_alive(held[0]));
    sent.clear();
    feed(&peer, R"({"jsonrpc":"2.0","id":"9","method":"t"})");
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"9","result":true})"});
}

TEST_F(Rpc, DuplicateCheckLooksOnlyAtIncomingRequests) {
    standard_methods();
    // Our own request "1" is pending on the peer; its request "1" is still taken.
    ASSERT_EQ(ns_rpc_request(&peer, "m", nullptr, 0, got_cb, nullptr), 0);
    sent.clear();
    feed(&peer, R"({"jsonrpc":"2.0","id":"1","method":"t"})");
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"1","result":true})"});
    // The incoming request was answered and left the queue; ours is still waiting, so its callback
    // has not run and one entry remains.
    EXPECT_EQ(got.calls, 0);
    EXPECT_EQ(peer.queue_count, 1);
}

// The counterpart of the test above: one queue holds both directions, and an answer may match an
// entry only if we sent it.
TEST_F(Rpc, AnAnswerNeverCompletesAnIncomingRequest) {
    standard_methods();
    feed(&peer, R"({"jsonrpc":"2.0","id":"7","method":"hold"})");
    ASSERT_EQ(held.size(), 1u);
    // The peer "answers" its own pending request: ignored, the handle stays valid.
    feed(&peer, R"({"jsonrpc":"2.0","id":"7","result":1})");
    feed(&peer, R"({"jsonrpc":"2.0","id":"7","error":{"code":1,"message":"x"}})");
    EXPECT_TRUE(ns_rpc_req_alive(held[0]));
    EXPECT_TRUE(sent.empty());
    ns_rpc_response_true(held[0]);
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"7","result":true})"});
}

// Thousands of requests pending at once in both directions, answered in a shuffled order: each
// answer completes the request with its id (of ours, the newest when ids repeat), a pending
// incoming id is refused wherever it lies in the queue, and an answered one is free again.
std::vector<std::pair<std::string, std::string>> completions;  // method and result of ours
// Records the method instead of the id, because three of the requests share the id "d" and only
// their methods tell them apart.
int record_cb(ns_rpc_req *req, ns_rpc_resp *resp, ns_rpc_req *) {
    auto r = json_stringify(resp->result);
    completions.emplace_back(req->method, r ? *r : "-");
    return 0;
}

TEST_F(Rpc, ManyPendingRequestsAreFoundByTheirIdsInAnyOrder) {
    standard_methods();
    completions.clear();
    const int n = 3000;
    // A fixed seed gives the same order on each run, so a failure can be repeated.
    std::mt19937 rng(55);
    // The id is inserted without escaping, so callers pass ids that need none.
    auto call = [](const std::string &id, const char *method) {
        return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"("})";
    };
    auto refusal = [](const std::string &id) {
        return R"({"jsonrpc":"2.0","id":")" + id + R"(","error":{"code":2454,"message":"NS_RPC_ERROR_REQUEST"}})";
    };
    // held[i] is the request with id "i" followed by i, since the handler stores them in order of
    // arrival. The last part of the test depends on that.
    for (int i = 0; i < n; i++) feed(&peer, call("i" + std::to_string(i), "hold"));
    ASSERT_EQ(held.size(), (size_t)n);
    // The ids count from 1 on this unused peer, so method "m5" goes out with id "5". Method and
    // result can then be checked against one number.
    for (int i = 0; i < n; i++)
        ASSERT_EQ(ns_rpc_request(&link, ("m" + std::to_string(i + 1)).c_str(), nullptr, 0, record_cb, nullptr), 0);
    // Caller-built texts keep the id they carry, so three requests wait under the same id "d".
    for (const char *m : {"d1", "d2", "d3"})
        ASSERT_EQ(ns_rpc_send_request(&link, call("d", m).c_str(), -1, record_cb, nullptr), 0);
    ASSERT_EQ(peer.queue_count, n);
    ASSERT_EQ(link.queue_count, n + 3);

    // Every tenth incoming id again, the oldest first: refused, the first request untouched.
    sent.clear();
    std::vector<std::string> expect;
    // 300 duplicates spread from the oldest entry to near the newest, so the check has to find an
    // id wherever it lies in the queue.
    for (int i = 0; i < n; i += 10) {
        feed(&peer, call("i" + std::to_string(i), "t"));
        expect.push_back(refusal("i" + std::to_string(i)));
    }
    EXPECT_EQ(texts(), expect);
    EXPECT_EQ(peer.queue_count, n);

    // Our requests answered in any order, with unknown ids and repeats among them.
    std::vector<int> order(n);
    // Holds ids, which start at 1, unlike held_order below, which holds indexes from 0.
    for (int i = 0; i < n; i++) order[i] = i + 1;
    std::shuffle(order.begin(), order.end(), rng);
    for (int k : order) {
        std::string id = std::to_string(k);
        feed(&link, R"({"jsonrpc":"2.0","id":")" + id + R"(","result":)" + id + "}");
        // The request has just been completed, so a repeated answer matches nothing. A wrong match
        // would add an entry to completions and break the count below. The same holds for the
        // unknown ids such as "x11" on the next line.
        if (k % 7 == 0) feed(&link, R"({"jsonrpc":"2.0","id":")" + id + R"(","result":-1})");
        if (k % 11 == 0) feed(&link, R"({"jsonrpc":"2.0","id":"x)" + id + R"(","result":-1})");
    }
    // Four answers for three requests: the first three complete d3, d2 and d1, and the fourth
    // finds nothing left.
    for (int r = 0; r < 4; r++) feed(&link, R"({"jsonrpc":"2.0","id":"d","result":"d"})");
    ASSERT_EQ(completions.size(), (size_t)n + 3);
    for (size_t i = 0; i < (size_t)n; i++) {
        EXPECT_EQ(completions[i].first, "m" + std::to_string(order[i]));
        EXPECT_EQ(completions[i].second, std::to_string(order[i]));
    }
    EXPECT_EQ(completions[n].first, "d3");
    EXPECT_EQ(completions[n + 1].first, "d2");
    EXPECT_EQ(completions[n + 2].first, "d1");
    EXPECT_EQ(link.queue_count, 0);

    // The held requests answered in any order; each answered id is free again at once.
    std::vector<int> held_order(n);
    for (int i = 0; i < n; i++) held_order[i] = i;
    std::shuffle(held_order.begin(), held_order.end(), rng);
    for (size_t j = 0; j < held_order.size(); j++) {
        int i = held_order[j];
        std::string id = "i" + std::to_string(i);
        sent.clear();
        ns_rpc_response_int(held[(size_t)i], i);
        // The id was freed by the answer one line above, so a new request may use it and is
        // answered with true.
        if (j % 5 == 0) feed(&peer, call(id, "t"));
        // The next id in the shuffled order is still pending and must be refused. The last round
        // has no next one, hence the bound.
        if (j + 1 < held_order.size() && j % 3 == 0) feed(&peer, call("i" + std::to_string(held_order[j + 1]), "t"));
        // The expected texts follow the order of the calls above: with j at 15 both conditions
        // hold and the list is the number, then true, then the refusal; with j at 1 it is the
        // number alone.
        std::vector<std::string> want = {R"({"jsonrpc":"2.0","id":")" + id + R"(","result":)" + std::to_string(i) +
                                         "}"};
        if (j % 5 == 0) want.push_back(R"({"jsonrpc":"2.0","id":")" + id + R"(","result":true})");
        if (j + 1 < held_order.size() && j % 3 == 0) want.push_back(refusal("i" + std::to_string(held_order[j + 1])));
        // Stops at the first mismatch, since later rounds would fail as a consequence.
        ASSERT_EQ(texts(), want) << "answer " << j;
    }
    EXPECT_EQ(peer.queue_count, 0);
}

TEST_F(Rpc, ASecondAnswerIsDropped) {
    standard_methods();
    feed(&peer, R"({"jsonrpc":"2.0","id":"1","method":"twice"})");
    // One text with the first value, 1; the 2 leaves no trace.
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"1","result":1})"});
    EXPECT_EQ(peer.queue_count, 0);
}

TEST_F(Rpc, ServerRolePeerRequestsAreReportedThenRefused) {
    standard_methods();
    // "t" is in the table, yet a server-role peer's request is not dispatched to it. The owner
    // hears of the request first, and as it gives no answer during the event the layer refuses it
    // with the method's name as data.
    feed(&link, R"({"jsonrpc":"2.0","id":"3","method":"t"})");
    EXPECT_EQ(link_owner.requests, std::vector<std::string>{"3"});
    EXPECT_EQ(texts(),
              std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"3","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"t"}})"});
    EXPECT_EQ(link.queue_count, 0);
    // An owner that answers during the event: its answer alone.
    sent.clear();
    // The answer given inside the event completes the request, so the refusal that would follow is
    // left out.
    link_owner.answer_in_event = 1;
    feed(&link, R"({"jsonrpc":"2.0","id":"4","method":"t"})");
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"4","result":true})"});
    // After the swap the peer's requests are dispatched.
    link_owner.answer_in_event = 0;
    ns_rpc_swap_server_to_client(&link);
    sent.clear();
    feed(&link, R"({"jsonrpc":"2.0","id":"5","method":"t"})");
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"5","result":true})"});
    ns_rpc_swap_client_to_server(&link, 1000);
    EXPECT_TRUE(link.flags & NS_RPC_FLAG_SERVER);
    EXPECT_FALSE(link.flags & NS_RPC_FLAG_CLIENT);
}

TEST_F(Rpc, SwapDropsIncomingAndFailsOutgoing) {
    standard_methods();
    // As a client-role peer link may call "hold", which gives its queue one incoming request
    // beside the outgoing one made next.
    ns_rpc_swap_server_to_client(&link);
    feed(&link, R"({"jsonrpc":"2.0","id":"h","method":"hold"})");
    ASSERT_EQ(ns_rpc_request(&link, "m", nullptr, 0, got_cb, nullptr), 0);
    ASSERT_EQ(link.queue_count, 2);
    sent.clear();
    // The two directions end differently: the incoming request vanishes without an answer, while
    // ours is completed through its callback with error 2450. Nothing is sent in either case.
    ns_rpc_swap_client_to_server(&link, 1000);
    EXPECT_EQ(link.queue_count, 0);
    EXPECT_FALSE(ns_rpc_req_alive(held[0]));
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.error, R"({"code":2450,"message":"NS_RPC_ERROR_DISCONNECTED"})");
    ns_rpc_response_true(held[0]);  // a dropped handle: nothing
    EXPECT_TRUE(sent.empty());
}

TEST_F(Rpc, EmptyTableWithoutOwnerRefusesInsteadOfHanging) {
    // No test methods were registered and the peer has no owner, so nobody could ever answer. The
    // refusal keeps the requester from waiting forever.
    feed(&peer, R"({"jsonrpc":"2.0","id":"1","method":"x"})");
    EXPECT_EQ(texts(),
              std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"1","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"x"}})"});
    // With an owner the request waits for it.
    Owner o;
    peer.cb = owner_cb;
    peer.cb_arg = &o;
    sent.clear();
    feed(&peer, R"({"jsonrpc":"2.0","id":"2","method":"x"})");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(o.requests, std::vector<std::string>{"2"});
    ASSERT_TRUE(peer.queue);
    // The queue's head is the one pending request here, so the test can answer it without a
    // handler having stored it.
    ns_rpc_response_null(peer.queue);
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":"2","result":null})"});
    // The owner is a local of this test, while TearDown still works on peer afterwards. The
    // callback is detached so that it cannot reach the dead record.
    peer.cb = nullptr;
}

TEST_F(Rpc, NotificationsReachTheOwner) {
    Owner o;
    peer.cb = owner_cb;
    peer.cb_arg = &o;
    feed(&peer, R"({"jsonrpc":"2.0","method":"tick","params":{"n":1}})");
    // A batch delivers its notifications one by one in order.
    feed(&peer, R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b","params":null}])");
    EXPECT_EQ(o.notifies, (std::vector<std::string>{R"(tick {"n":1})", "a -", "b -"}));
    EXPECT_TRUE(sent.empty());
    sent.clear();
    o.events.clear();
    // The method name is escaped by the layer, while the params are JSON text already and are
    // inserted as they are. The length -1 means up to the terminator.
    ns_rpc_notify_raw(&peer, "ev\"x", R"({"a":1})", -1);
    ns_rpc_notify_raw(&peer, "plain", nullptr, 0);
    ns_rpc_send_notify(&peer, R"({"jsonrpc":"2.0","method":"m"})", -1);
    // A null text is turned down with no send and no event, which is why three texts and three
    // events are expected below.
    EXPECT_EQ(ns_rpc_send_notify(&peer, nullptr, 0), -1);
    EXPECT_EQ(texts(),
              (std::vector<std::string>{R"({"jsonrpc":"2.0","method":"ev\"x","params":{"a":1}})",
                                        R"({"jsonrpc":"2.0","method":"plain"})", R"({"jsonrpc":"2.0","method":"m"})"}));
    EXPECT_EQ(o.events, (std::vector<int>{NS_RPC_EV_SEND_NOTIFY, NS_RPC_EV_SEND_NOTIFY, NS_RPC_EV_SEND_NOTIFY}));
    peer.cb = nullptr;
}

// ---- answer builders -----------------------------------------------------------------------

TEST_F(Rpc, AnswerBuilders) {
    standard_methods();
    ns_rpc_api_request("dummy", nullptr, nullptr, nullptr, nullptr);
    // The two prepared answers below point at tokens inside this document, so it has to live until
    // the last case has run.
    json_token *doc = json_safe(R"({"r":{"a":[1, 2],"b":"x"},"e":{"code":-32601, "message":"Method not found"}})", -1);
    ASSERT_TRUE(doc);
    ns_rpc_resp back_resp{};
    back_resp.error = json_param_tok(doc, "e");
    ns_rpc_resp back_ok{};
    back_ok.result = json_param_tok(doc, "r");
    // Some values sit on purpose at an edge: -9007199254740993 is one past 2^53 and would change
    // if it went through a double, a length of 3 cuts "abcdef" to "abc", and an empty or null raw
    // result becomes null so that the answer stays valid JSON.
    struct Case {
        // Lambdas without captures convert to this pointer type. They share one signature, so a
        // case that needs the document or a prepared answer gets it as an argument and the others
        // ignore it.
        void (*answer)(ns_rpc_req *, json_token *, ns_rpc_resp *, ns_rpc_resp *);
        // The part of the answer after the id. nullptr marks the case that sends its own text
        // without the usual frame.
        const char *tail;
    } cases[] = {
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_true(r); },
         R"("result":true)"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_false(r); },
         R"("result":false)"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_null(r); },
         R"("result":null)"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_bool(r, 2); },
         R"("result":true)"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_bool(r, 0); },
         R"("result":false)"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_int(r, -9007199254740993LL); },
         R"("result":-9007199254740993)"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_dbl(r, 1.5); },
         R"("result":1.5)"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_str(r, "a\"b\n", -1); },
         R"("result":"a\"b\n")"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_str(r, "abcdef", 3); },
         R"("result":"abc")"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) {
             // Four bytes make one full group and one left over: 01 02 03 gives "AQID" and 04
             // gives "BA==". The length is passed explicitly because the data is binary.
             ns_rpc_response_base64(r, "\x01\x02\x03\x04", 4);
         },
         R"("result":"AQIDBA==")"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) {
             ns_rpc_response_raw_result(r, R"({"x":1})", -1);
         },
         R"("result":{"x":1})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_raw_result(r, "[1,2]xx", 5); },
         R"("result":[1,2])"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_raw_result(r, "", 0); },
         R"("result":null)"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_raw_result(r, nullptr, 0); },
         R"("result":null)"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) {
             ns_rpc_response_raw_error(r, R"({"code":1})", -1);
         },
         R"("error":{"code":1})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) {
             ns_rpc_response_err(r, NS_RPC_ERROR_TIMEOUT);
         },
         R"("error":{"code":2451,"message":"NS_RPC_ERROR_TIMEOUT"})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_err_params(r); },
         R"("error":{"code":2456,"message":"NS_RPC_ERROR_PARAMS"})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response_err_method(r); },
         R"("error":{"code":2455,"message":"NS_RPC_ERROR_METHOD"})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response(r, 0); }, R"("result":true)"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response(r, 2456); },
         R"("error":{"code":2456,"message":"NS_RPC_ERROR_PARAMS"})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_response(r, -32602); },
         R"("error":{"code":-32602,"message":"Invalid params"})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) {
             // With the last argument 0 the data is plain text and gets quoted; the next case
             // passes 1 and its data is inserted as JSON.
             ns_rpc_response_error(r, 2455, nullptr, "reboot", 0);
         },
         R"("error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"reboot"})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) {
             ns_rpc_response_error(r, 3000, "bad \"thing\"", R"({"k":[1]})", 1);
         },
         R"("error":{"code":3000,"message":"bad \"thing\"","data":{"k":[1]}})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) {
             ns_rpc_response_error(r, 2452, nullptr, nullptr, 0);
         },
         R"("error":{"code":2452,"message":"NS_RPC_ERROR_SUBCRIPTION_EVENT"})"},
        {[](ns_rpc_req *r, json_token *d, ns_rpc_resp *, ns_rpc_resp *) {
             // The token is written out anew, so the blank in the source "[1, 2]" is gone from the
             // answer.
             ns_rpc_response_back_result(r, json_param_tok(d, "r"));
         },
         R"("result":{"a":[1,2],"b":"x"})"},
        {[](ns_rpc_req *r, json_token *d, ns_rpc_resp *, ns_rpc_resp *) {
             ns_rpc_response_back_error(r, json_param_tok(d, "e"));
         },
         R"("error":{"code":-32601,"message":"Method not found"})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *e, ns_rpc_resp *) { ns_rpc_response_back(r, e); },
         R"("error":{"code":-32601,"message":"Method not found"})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *ok) { ns_rpc_response_back(r, ok); },
         R"("result":{"a":[1,2],"b":"x"})"},
        {[](ns_rpc_req *r, json_token *, ns_rpc_resp *, ns_rpc_resp *) { ns_rpc_send_response(r, "custom", -1); },
         nullptr},
    };
    int n = 0;
    for (auto &c : cases) {
        std::string id = "q" + std::to_string(n++);
        // Emptied for each case so that held[0] is the request made by this round's feed.
        held.clear();
        sent.clear();
        feed(&peer, R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"hold"})");
        ASSERT_EQ(held.size(), 1u);
        c.answer(held[0], doc, &back_resp, &back_ok);
        std::string want = c.tail ? R"({"jsonrpc":"2.0","id":")" + id + "\"," + c.tail + "}" : "custom";
        EXPECT_EQ(texts(), std::vector<std::string>{want}) << id;
        // The request is finished by whichever builder was used, including the one that sends a
        // text of the caller's own.
        EXPECT_FALSE(ns_rpc_req_alive(held[0]));
    }
    json_free(doc);
    EXPECT_EQ(peer.queue_count, 0);
}

// ---- outgoing requests ---------------------------------------------------------------------

TEST_F(Rpc, OutgoingRequestsAndTheirAnswers) {
    // The three calls show how the length works: -1 takes the text up to its end, an empty text
    // leaves params out, and 7 takes {"a":1} from a longer buffer without the "zz" behind it.
    ASSERT_EQ(ns_rpc_request(&link, "get\"x", "[1]", -1, got_cb, nullptr), 0);
    ASSERT_EQ(ns_rpc_request(&link, "two", "", 0, got_cb, nullptr), 0);
    ASSERT_EQ(ns_rpc_request(&link, "three", "{\"a\":1}zz", 7, got_cb, nullptr), 0);
    EXPECT_EQ(texts(),
              (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"1","method":"get\"x","params":[1]})",
                                        R"({"jsonrpc":"2.0","id":"2","method":"two"})",
                                        R"({"jsonrpc":"2.0","id":"3","method":"three","params":{"a":1}})"}));
    EXPECT_EQ(link.queue_count, 3);
    EXPECT_EQ(link.rid, 3u);
    // Newest first.
    EXPECT_STREQ(link.queue->id, "3");
    // Answers the one in the middle of the queue, so the match is made by id and not by position.
    feed(&link, R"({"jsonrpc":"2.0","id":"2","result":{"v":[1,2]}})");
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.result, R"({"v":[1,2]})");
    EXPECT_EQ(got.error, "");
    feed(&link, R"({"jsonrpc":"2.0","id":"2","result":1})");  // completed already
    feed(&link, R"({"jsonrpc":"2.0","id":"1"})");             // neither member
    EXPECT_EQ(got.calls, 1);
    // A batch of answers is handled like separate ones, and the numeric id 1 matches our request
    // "1". The member-less message above had left that request pending.
    feed(&link,
         R"([{"jsonrpc":"2.0","id":1,"error":{"code":5,"message":"m"}},{"jsonrpc":"2.0","id":"3","result":null}])");
    EXPECT_EQ(got.calls, 3);
    EXPECT_EQ(got.result, "null");
    EXPECT_EQ(link.queue_count, 0);
    // Three response events for three completions: the repeated answer and the one with neither
    // result nor error raised none.
    EXPECT_EQ(link_owner.events,
              (std::vector<int>{NS_RPC_EV_SEND_REQUEST, NS_RPC_EV_SEND_REQUEST, NS_RPC_EV_SEND_REQUEST,
                                NS_RPC_EV_RESPONSE, NS_RPC_EV_RESPONSE, NS_RPC_EV_RESPONSE}));
    // Asking for the next id continues the same counter that the requests use.
    EXPECT_STREQ(ns_rpc_rid(&link), "4");
}

TEST_F(Rpc, CallerBuiltRequestTexts) {
    struct Case {
        const char *text;
        int ok;
        // Written as it stands inside JSON quotes, so an id with a quote in it needs its escape
        // here too.
        const char *answer_id;  // the id the answer must carry to match
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":"a1","method":"m"})", 0, "a1"},
        {R"({"jsonrpc":"2.0","method":"m","id":"a\"b"})", 0, "a\\\"b"},
        {R"({"jsonrpc":"2.0","id":5,"method":"m"})", -1, nullptr},
        {R"({"jsonrpc":"2.0","id": "a3","method":"m"})", -1, nullptr},
        {R"({"jsonrpc":"2.0","id":"a4"})", -1, nullptr},
        {R"({"jsonrpc":"2.0","id":"a5","method":"m)", -1, nullptr},
    };
    for (auto &c : cases) {
        sent.clear();
        got = Got{};
        // The refused texts have a numeric id, a blank between the colon and the id, no method, or
        // an unclosed end. The blank is legal JSON, but this function does not accept it.
        EXPECT_EQ(ns_rpc_send_request(&link, c.text, -1, got_cb, nullptr), c.ok) << c.text;
        // A non-zero value is the refusal code. Such a text must not be sent, and there is no
        // answer to wait for.
        if (c.ok) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        EXPECT_EQ(texts(), std::vector<std::string>{c.text});
        // The answer matches only if the layer read the id out of the caller's text and unescaped
        // it properly.
        feed(&link, std::string(R"({"jsonrpc":"2.0","id":")") + c.answer_id + R"(","result":1})");
        EXPECT_EQ(got.calls, 1) << c.text;
    }
    EXPECT_EQ(link.queue_count, 0);
    EXPECT_EQ(ns_rpc_send_request(nullptr, "{}", -1, got_cb, nullptr), -1);
    EXPECT_EQ(ns_rpc_request(nullptr, "m", nullptr, 0, got_cb, nullptr), -1);
}

TEST_F(Rpc, ClearQueueFailsOursOnceWith2450) {
    standard_methods();
    ns_rpc_request(&link, "a", nullptr, 0, got_cb, nullptr);
    ns_rpc_request(&link, "b", nullptr, 0, got_cb, nullptr);
    // With 0 as the second argument just our own requests are failed. The callbacks run during the
    // call, so both are counted when it returns.
    ns_rpc_clear_queue(&link, 0);
    EXPECT_EQ(got.calls, 2);
    EXPECT_EQ(got.error, R"({"code":2450,"message":"NS_RPC_ERROR_DISCONNECTED"})");
    EXPECT_EQ(link.queue_count, 0);
    // The requests were removed with the first clearing, so a second one has nothing to fail and
    // no callback runs twice.
    ns_rpc_clear_queue(&link, 0);
    EXPECT_EQ(got.calls, 2);
    // Without drop_incoming the incoming ones stay.
    feed(&peer, R"({"jsonrpc":"2.0","id":"k","method":"hold"})");
    ns_rpc_clear_queue(&peer, 0);
    EXPECT_TRUE(ns_rpc_req_alive(held[0]));
    ns_rpc_clear_queue(&peer, 1);
    EXPECT_FALSE(ns_rpc_req_alive(held[0]));
}

// A callback that sends a new request from inside the failure of another one: the new one waits
// for its own turn and is not failed by the same clearing.
int resend_cb(ns_rpc_req *req, ns_rpc_resp *, ns_rpc_req *) {
    // Counted before the new request is made, so the request goes out on the first call alone.
    // Without the limit, the answer to the second request would start a third.
    current_got->calls++;
    if (current_got->calls == 1) ns_rpc_request(req->rpc, "again", nullptr, 0, resend_cb, nullptr);
    return 0;
}

TEST_F(Rpc, RequestsMadeWhileClearingAreNotClearedWithThem) {
    ns_rpc_request(&link, "a", nullptr, 0, resend_cb, nullptr);
    ns_rpc_clear_queue(&link, 1);
    EXPECT_EQ(got.calls, 1);
    // The one left is "again", made during the clearing. It got id "2" because the counter goes
    // on, and the answer below completes it.
    EXPECT_EQ(link.queue_count, 1);
    feed(&link, R"({"jsonrpc":"2.0","id":"2","result":true})");
    EXPECT_EQ(got.calls, 2);
    EXPECT_EQ(link.queue_count, 0);
}

// ---- forwarding ----------------------------------------------------------------------------

ns_rpc *far_peer = nullptr;
// Passes the request on with its own params. The answer is not given here: the requester's entry
// stays pending until the far side answers or fails.
int proxy_handler(ns_rpc_req *req) {
    ns_rpc_request_proxy(far_peer, "far", req);
    return 0;
}
// Sends params of its own instead of the requester's, so the 7 that came with the request does not
// travel on.
int back_handler(ns_rpc_req *req) {
    ns_rpc_request_back(far_peer, "farback", "[true]", -1, req);
    return 0;
}

TEST_F(Rpc, ForwardedRequestsAnswerUnderTheRequestersId) {
    far_peer = &link;
    ns_rpc_api_request("proxy", proxy_handler, nullptr, nullptr, nullptr);
    ns_rpc_api_request("back", back_handler, nullptr, nullptr, nullptr);
    // The blanks inside the params disappear on the way, because the forwarded text is written
    // from the parsed tokens.
    feed(&peer, R"({"jsonrpc":"2.0","id":"r1","method":"proxy","params":{ "x" : [1, 2] }})");
    feed(&peer, R"({"jsonrpc":"2.0","id":"r2","method":"proxy"})");
    feed(&peer, R"({"jsonrpc":"2.0","id":"r3","method":"back","params":7})");
    EXPECT_EQ(texts(),
              (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"1","method":"far","params":{"x":[1,2]}})",
                                        R"({"jsonrpc":"2.0","id":"2","method":"far"})",
                                        R"({"jsonrpc":"2.0","id":"3","method":"farback","params":[true]})"}));
    // The requesters wait in peer's queue while link's queue holds the forwarded requests with ids
    // of its own: r1 travels as 1, r2 as 2 and r3 as 3.
    EXPECT_EQ(peer.queue_count, 3);
    sent.clear();
    // Answered out of order, so the way back must come from the link between the two requests and
    // not from their positions.
    feed(&link, R"({"jsonrpc":"2.0","id":"2","error":{"code":-32601,"message":"Method not found"}})");
    feed(&link, R"({"jsonrpc":"2.0","id":"1","result":{"ok" : [ "a" ]}})");
    ns_rpc_clear_queue(&link, 1);  // the last one fails locally
    EXPECT_EQ(texts(),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"r2","error":{"code":-32601,"message":"Method not found"}})",
                  R"({"jsonrpc":"2.0","id":"r1","result":{"ok":["a"]}})",
                  R"({"jsonrpc":"2.0","id":"r3","error":{"code":2450,"message":"NS_RPC_ERROR_DISCONNECTED"}})"}));
    EXPECT_EQ(peer.queue_count, 0);
    // No peer at all: the requester hears 2450 at once.
    far_peer = nullptr;
    sent.clear();
    feed(&peer, R"({"jsonrpc":"2.0","id":"r4","method":"proxy"})");
    EXPECT_EQ(texts(),
              std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"r4","error":{"code":2450,"message":"NS_RPC_ERROR_DISCONNECTED"}})"});
}

TEST_F(Rpc, AnswerForAGoneRequesterTouchesNothing) {
    far_peer = &link;
    ns_rpc_api_request("proxy", proxy_handler, nullptr, nullptr, nullptr);
    feed(&peer, R"({"jsonrpc":"2.0","id":"r1","method":"proxy"})");
    feed(&peer, R"({"jsonrpc":"2.0","id":"r2","method":"proxy"})");
    ASSERT_EQ(link.queue_count, 2);
    // The forwarded requests stay pending on link although nobody waits for them any more. The two
    // lines below end them in both possible ways, by a real answer and by a local failure, and
    // neither may send anything.
    ns_rpc_clear_queue(&peer, 1);  // the requester goes (its peer disconnected)
    sent.clear();
    feed(&link, R"({"jsonrpc":"2.0","id":"1","result":1})");
    ns_rpc_clear_queue(&link, 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(link.queue_count, 0);
}

// ---- method table and "api" ----------------------------------------------------------------

TEST_F(Rpc, ApiDescribesTheTables) {
    // Blanks around names are trimmed and the empty entry after the last comma is dropped, which
    // gives "to" and "text".
    ns_rpc_api_request("send", true_handler, nullptr, "to, text ,", "result");
    feed(&peer, R"({"jsonrpc":"2.0","id":"1","method":"api"})");
    // The first subscription event also brings the methods "subscribe" and "unsubscribe" into the
    // table. That is why the first "api" answer lacks them and the second has them, placed before
    // the later "send".
    ns_rpc_api_subscription("status", nullptr, nullptr, "state");
    ns_rpc_api_subscription("msg\"x", nullptr, nullptr, nullptr);
    ns_rpc_api_request("send", params_handler, nullptr, nullptr, nullptr);  // never reached
    feed(&peer, R"({"jsonrpc":"2.0","id":"2","method":"api"})");
    // Both entries named "send" are listed, but the lookup takes the earlier one, so the answer is
    // true and not the params text.
    feed(&peer, R"({"jsonrpc":"2.0","id":"3","method":"send"})");
    EXPECT_EQ(texts(),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"1","result":{"request_methods":{"api":[],"send":["to","text"]}}})",
                  R"({"jsonrpc":"2.0","id":"2","result":{"request_methods":{"api":[],"send":["to","text"],)"
                  R"("subscribe":["event","id","options"],"unsubscribe":["event","id","options"],"send":[]},)"
                  R"("subscription_events":["status","msg\"x"]}})",
                  R"({"jsonrpc":"2.0","id":"3","result":true})"}));
    EXPECT_STREQ(ns_rpc_events_list(), "status,msg\"x");
    int32_t n = 0;
    const ns_rpc_method *m = ns_rpc_methods(&n);
    // "api", "send", "subscribe", "unsubscribe" and the second "send", in the order they were
    // added.
    ASSERT_EQ(n, 5);
    EXPECT_STREQ(m[0].name, "api");
    // NAME is the upper-case form, the one that appears in the API log lines.
    EXPECT_STREQ(m[1].NAME, "SEND");
    EXPECT_EQ(m[0].results_count, 1);
    EXPECT_STREQ(m[2].results[0], "$events");
}

// The requests of a peer that dropped are freed, and the next peer's requests may get their
// addresses: answers and forwards given late through the first peer's handles must not reach the
// second, nor go to a sibling.
TEST_F(Rpc, LateAnswersForADroppedPeerNeverReachTheNextOne) {
    // SetUp does not empty this list, so the test does it itself.
    kept.clear();
    ns_rpc_api_request("keep", keep_handler, nullptr, nullptr, nullptr);
    ns_rpc second{};
    second.id = 8;
    second.flags = NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
    for (int i = 0; i < 20; i++)
        feed(&peer, R"({"jsonrpc":"2.0","id":"A)" + std::to_string(i) + R"(","method":"keep"})");
    std::vector<ns_rpc_handle> first;
    // Moves the first peer's handles away and leaves kept empty for those of the second.
    first.swap(kept);
    ns_rpc_clear_queue(&peer, 1);  // the peer is gone, its requests with it
    for (int i = 0; i < 20; i++)
        feed(&second, R"({"jsonrpc":"2.0","id":"B)" + std::to_string(i) + R"(","method":"keep"})");
    ASSERT_EQ(kept.size(), 20u);
    sent.clear();
    for (const ns_rpc_handle &h : first) {
        // The lookup gives nullptr for a dropped request, and the functions called with it here
        // must accept that and do nothing, forwarding included.
        EXPECT_FALSE(ns_rpc_req_alive(ns_rpc_take(h)));
        ns_rpc_response_str(ns_rpc_take(h), "late", -1);
        ns_rpc_request_proxy(&link, "elsewhere", ns_rpc_take(h));
        ns_rpc_request_back(&link, "elsewhere", "[1]", -1, ns_rpc_take(h));
    }
    // Whatever the allocator reuses: a first request's handle once its address is a second's.
    for (size_t i = 0; i < first.size(); i++) {
        // Builds the worst case by hand instead of hoping for the allocator to produce it: the
        // address of a live request of the second peer with the uid of a dead one. The uid alone
        // has to tell them apart.
        ns_rpc_handle reused = {kept[i].req, first[i].uid};
        EXPECT_EQ(ns_rpc_take(reused), nullptr);
        ns_rpc_response_str(ns_rpc_take(reused), "late", -1);
        ns_rpc_request_back(&link, "elsewhere", "[1]", -1, ns_rpc_take(reused));
    }
    EXPECT_EQ(texts(), std::vector<std::string>{});
    EXPECT_EQ(link.queue_count, 0);
    // The second peer's own handles still work, which shows that the stale ones above did not use
    // up its requests.
    for (const ns_rpc_handle &h : kept) ns_rpc_response_int(ns_rpc_take(h), 1);
    ASSERT_EQ(sent.size(), 20u);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(sent[i].rpc, &second);
        EXPECT_EQ(sent[i].text, R"({"jsonrpc":"2.0","id":"B)" + std::to_string(i) + R"(","result":1})");
    }
    for (const ns_rpc_handle &h : kept) EXPECT_EQ(ns_rpc_take(h), nullptr);  // answered
    // This peer is a local that TearDown does not know, so its queue is emptied before it goes out
    // of scope.
    ns_rpc_clear_queue(&second, 1);
}

TEST_F(Rpc, OneEventOnly) {
    // The pointer is a global that outlives the test, so it is saved here and put back right after
    // the last message that needs it cleared.
    auto saved_sub = ns_rpc_subs_on_subscribe;
    ns_rpc_subs_on_subscribe = nullptr;  // the built-ins without the subscription code
    ns_rpc_api_subscription("ev", nullptr, nullptr, nullptr);
    feed(&peer, R"({"jsonrpc":"2.0","id":"1","method":"api"})");
    feed(&peer, R"({"jsonrpc":"2.0","id":"2","method":"subscribe","params":{"event":"ev"}})");
    ns_rpc_subs_on_subscribe = saved_sub;
    EXPECT_EQ(texts(),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"1","result":{"request_methods":{"api":[],)"
                  R"("subscribe":["event","id","options"],"unsubscribe":["event","id","options"]},)"
                  R"("subscription_events":["ev"]}})",
                  R"({"jsonrpc":"2.0","id":"2","error":{"code":2452,"message":"NS_RPC_ERROR_SUBCRIPTION_EVENT"}})"}));
}

TEST_F(Rpc, PreDispatchHook) {
    standard_methods();
    ns_rpc_on_api_request = api_hook;
    feed(&peer, R"({"jsonrpc":"2.0","id":"1","method":"nope"})");
    // A request for an unknown method is refused before the hook is asked.
    EXPECT_EQ(hook_calls, 0);
    feed(&peer, R"({"jsonrpc":"2.0","id":"2","method":"t"})");
    EXPECT_EQ(hook_calls, 1);
    hook_answers = 1;
    feed(&peer, R"({"jsonrpc":"2.0","id":"3","method":"hold"})");
    EXPECT_EQ(hook_calls, 2);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(texts(),
              (std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":"1","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD","data":"nope"}})",
                  R"({"jsonrpc":"2.0","id":"2","result":true})",
                  R"({"jsonrpc":"2.0","id":"3","error":{"code":2456,"message":"NS_RPC_ERROR_PARAMS"}})"}));
}

int hook_seen = 0;
std::string hook_result;
// Takes the result if there is one and the error otherwise. The tokens are turned into text here,
// during the call.
int response_hook(ns_rpc_resp *resp) {
    hook_seen++;
    auto r = json_stringify(resp->result ? resp->result : resp->error);
    hook_result = r ? *r : "-";
    return 0;
}

TEST_F(Rpc, ResponseHookSeesTheParsedAnswer) {
    hook_seen = 0;
    ns_rpc_api_request("h", params_handler, response_hook, nullptr, nullptr);
    feed(&peer, R"({"jsonrpc":"2.0","id":"1","method":"h","params":[3]})");
    EXPECT_EQ(hook_seen, 1);
    // The quotes belong to the value: the method answered with a string, and the hook sees it as a
    // JSON string.
    EXPECT_EQ(hook_result, R"("[3]")");
}

// ---- API log -------------------------------------------------------------------------------

TEST_F(Rpc, ApiLogLinesOfRequestsAndAnswers) {
    ns_rpc_on_log_api = on_api;
    ns_rpc_api_subscription("ev", nullptr, nullptr, "n,$list,#blob,obj,deep/x");
    // Shows the forms a log list can take: "$a" prints the value as JSON, "#a" its size in bytes,
    // a plain array shows its count, a plain object its size, and "deep/x" follows a path. The
    // absent "missing" leaves no mark in the line.
    ns_rpc_api_request("f", params_handler, nullptr, "$a,#a,arr,obj,error,s,n,deep/x,missing,params", "result");
    // Without a handler the request stays pending, so the test can answer it below with an error
    // of its choice.
    ns_rpc_api_request("e", nullptr, nullptr, nullptr, "result");
    feed(&peer, R"({"jsonrpc":"2.0","id":"1","method":"subscribe","params":{"event":"ev","id":"s1"}})");
    feed(
        &peer,
        R"({"jsonrpc":"2.0","id":"2","method":"f","params":)"
        R"({"a":[1, 2],"arr":[1,2,3],"obj":{"k":"v"},"error":{"code":2451,"message":"x"},"s":"str","n":5,"deep":{"x":true}}})");
    ASSERT_GE(sent.size(), 2u);
    feed(&peer, R"({"jsonrpc":"2.0","id":"3","method":"e"})");
    ASSERT_TRUE(peer.queue);
    ns_rpc_response_err(peer.queue, NS_RPC_ERROR_TIMEOUT);
    ns_rpc_param_log_api_connection_id = 0;
    feed(&peer, R"({"jsonrpc":"2.0","id":"4","method":"api"})");
    // The same characters as in the request above, because the sizes in the log count the source
    // text: "[1, 2]" is 6B with its blank, though "$a" prints it as [1,2].
    const std::string f_params =
        R"({"a":[1, 2],"arr":[1,2,3],"obj":{"k":"v"},"error":{"code":2451,"message":"x"},"s":"str","n":5,"deep":{"x":true}})";
    std::string api_answer = sent.back().text;
    // Cuts the fixed beginning off and the closing brace on the next line, leaving the result
    // whose size the last log line reports.
    std::string api_result = api_answer.substr(strlen(R"({"jsonrpc":"2.0","id":"4","result":)"));
    api_result.pop_back();
    json_token *f_doc = json_safe(f_params.c_str(), -1);
    std::string f_answer = "[000000007] RESP | <- F:2, result: " + *json_stringify(f_doc);
    json_free(f_doc);
    std::vector<std::string> want = {
        "[000000007] RQST | -> SUBSCRIBE:1, event: ev, id: s1",
        "[000000007] RESP | <- SUBSCRIBE:1, ERROR: NS_RPC_ERROR_SUBCRIPTION_EVENT",
        "[000000007] RQST | -> F:2, a: [1,2], a: 6B, arr: [3], obj: {9B}, error: NS_RPC_ERROR_TIMEOUT (x), s: str, "
        "n: 5, deep/x: true, params: {" +
            std::to_string(f_params.size()) + "B}",
        f_answer.substr(0, 255),
        "[000000007] RQST | -> E:3",
        "[000000007] RESP | <- E:3, ERROR: NS_RPC_ERROR_TIMEOUT",
        "RQST | -> API:4",
        "RESP | <- API:4, result: {" + std::to_string(api_result.size()) + "B}",
    };
    EXPECT_EQ(api_lines, want);
}

TEST_F(Rpc, ApiLogLinesOfOurOwnTraffic) {
    ns_rpc_on_log_api = on_api;
    ns_rpc_api_subscription("ev", nullptr, nullptr, "n,$list,#blob,obj");
    far_peer = &link;
    ns_rpc_api_request("proxy", proxy_handler, nullptr, nullptr, nullptr);
    // Neither the request nor its answer further down appears in the expected lines, because no
    // list was set for it.
    ns_rpc_request(&link, "quiet", "[1]", -1, got_cb, nullptr);  // no list: no line
    // Holds for the next request alone: the first list picks from its params, the second from the
    // result of its answer.
    ns_rpc_api_log_next_request("x,#x,y", "$v");
    sent.clear();
    ns_rpc_request(&link, "loud", R"({"x":"abc","y":[1]})", -1, got_cb, nullptr);
    // The line is made from the request's text without touching the text that is sent.
    EXPECT_EQ(texts(),
              std::vector<std::string>{R"({"jsonrpc":"2.0","id":"2","method":"loud","params":{"x":"abc","y":[1]}})"});
    // Null lists still ask for the lines, but without values, as with "BARE:3".
    ns_rpc_api_log_next_request(nullptr, nullptr);
    ns_rpc_request(&link, "bare", R"({"x":1})", -1, got_cb, nullptr);
    feed(&link, R"({"jsonrpc":"2.0","id":"2","result":{"v":{"deep":[1, 2]}}})");
    feed(&link, R"({"jsonrpc":"2.0","id":"3","error":{"code":2455,"message":"NS_RPC_ERROR_METHOD"}})");
    feed(&link, R"({"jsonrpc":"2.0","id":"1","result":1})");
    // One forwarded call leaves four lines: "->" marks what arrives and "<-" what goes out, so the
    // request comes in from 7, goes out to 9, and the answer takes the same way back.
    feed(&peer, R"({"jsonrpc":"2.0","id":"p1","method":"proxy","params":{"a":1}})");
    feed(&link, R"({"jsonrpc":"2.0","id":"4","result":{"z":0}})");
    ns_rpc_notify_raw(&peer, "subscription",
                      R"({"event":"ev","id":"s","data":{"n":1,"list":[1,2],"blob":"xyz","obj":{}}})", -1);
    ns_rpc_notify_raw(&peer, "subscription", R"({"event":"ev","close":true,"error":{"code":2450,"message":"gone"}})",
                      -1);
    // Neither this event, which is not registered, nor the notification below, whose method is not
    // "subscription", makes a line.
    ns_rpc_notify_raw(&peer, "subscription", R"({"event":"other","data":1})", -1);
    ns_rpc_notify_raw(&peer, "other", R"({"event":"ev","data":1})", -1);
    std::vector<std::string> want = {
        "[000000009] RQST | <- LOUD:2, x: abc, x: 3B, y: [1]",
        "[000000009] RQST | <- BARE:3",
        "[000000009] RESP | -> LOUD:2, v: {\"deep\":[1,2]}",
        "[000000009] RESP | -> BARE:3, ERROR: NS_RPC_ERROR_METHOD",
        "[000000007] RQST | -> PROXY:p1",
        "[000000009] RQST | <- FAR:4, params: {7B}",
        "[000000009] RESP | -> FAR:4, result: {7B}",
        "[000000007] RESP | <- PROXY:p1",
        "[000000007] SUBS | <- EV, id: s, n: 1, list: [1,2], blob: 3B, obj: {2B}",
        "[000000007] SUBS | <- EV, CLOSE: gone",
    };
    EXPECT_EQ(api_lines, want);
}

TEST_F(Rpc, AppAndApiLinePrefixes) {
    ns_rpc_on_log_app = on_app;
    ns_rpc_on_log_api = on_api;
    ns_rpc_log_app(&peer, "hello %d", 5);
    // Without a peer the id is replaced by dashes of the same width, which keeps the lines
    // aligned.
    ns_rpc_log_app(nullptr, "none");
    ns_rpc_log_app(&peer, "%s", "");
    ns_rpc_param_log_app_connection_id = 0;
    ns_rpc_log_app(&peer, "bare");
    // Put back by hand, since TearDown restores the setting of the API log but not this one.
    ns_rpc_param_log_app_connection_id = 1;
    ns_rpc_log_api(&peer, "%s", std::string(400, 'z').c_str());
    EXPECT_EQ(app_lines, (std::vector<std::string>{"[000000007] hello 5", "[---------] none", "[000000007] ", "bare"}));
    ASSERT_EQ(api_lines.size(), 1u);
    // The line is cut at 255 characters: 12 for the prefix with its blank and 243 of the 400
    // letters.
    EXPECT_EQ(api_lines[0], "[000000007] " + std::string(243, 'z'));
}

TEST_F(Rpc, ErrorNamesAreRegistered) {
    // The names are part of the texts that peers receive, so they are compared letter by letter,
    // unusual spelling included.
    struct {
        int code;
        const char *name;
    } names[] = {
        {2450, "NS_RPC_ERROR_DISCONNECTED"}, {2451, "NS_RPC_ERROR_TIMEOUT"}, {2452, "NS_RPC_ERROR_SUBCRIPTION_EVENT"},
        {2453, "NS_RPC_ERROR_PARSER"},       {2454, "NS_RPC_ERROR_REQUEST"}, {2455, "NS_RPC_ERROR_METHOD"},
        {2456, "NS_RPC_ERROR_PARAMS"},       {2457, "NS_RPC_ERROR_INTERNAL"}};
    for (auto &n : names) EXPECT_STREQ(errexst(n.code), n.name);
}

}  // namespace
