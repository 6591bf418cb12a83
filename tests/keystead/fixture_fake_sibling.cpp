// A fake sibling of the setup service, on the service runtime. Its role (supervisor, core, script,
// builder, scrollery or fieldmux) is the first argument, else the name of its directory. It
// listens on the unix socket "<role>.us" (relative to the working directory) and answers the
// methods the setup service relays to that role:
//   supervisor: start, stop, restart, info, list, reboot
//   core: exist, set, list          script: debug, update          fieldmux: map
// Each of them appends "<method> <params>" to "calls.txt" beside the program and answers
// {"role":R,"called":M,"params":P}; params holding "fail": N make it answer the error N with the
// message "FAKE_FAIL" instead, params holding "silent": true leave it unanswered.
// Events: scrollery "log", builder "status", core "update"; every subscribe and unsubscribe is
// appended to "calls.txt" as "subscribe <event> <id> <options>" ("-" for none).
// Control methods of every role: "emit" {event, data, id} publishes data to the event's
// subscribers (those with that id when given; answer: the number of messages sent); "close_subs" {event, code, message} closes them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "file.h"
#include "json.h"
#include "jstr.h"
#include "service.h"

static std::string role;
static std::string calls_path;
static std::string socket_name;

static void record(const std::string &line) {
    if (calls_path.empty()) return;
    std::string l = line + "\n";
    file_append(calls_path.c_str(), l.data(), (int64_t)l.size());
}

static std::string text_of(const json_token *tok) {
    if (!tok) return "-";
    std::optional<std::string> t = json_stringify(tok);
    return t ? *t : "-";
}

static int m_relayed(ns_rpc_req *req) {
    std::string params = req->params ? text_of(req->params) : "null";
    record(std::string(req->method ? req->method : "?") + " " + params);
    if (req->params && json_is_true(json_param_tok(req->params, "silent"))) return 0;
    if (req->params && json_exist(req->params, "fail")) {
        ns_rpc_response_error(req, (int)json_param_int(req->params, "fail"), "FAKE_FAIL", nullptr, 0);
        return 0;
    }
    jstr js = {};
    jstr_init(&js, 128);
    jstr_opn_obj(&js);
    jstr_akey_ustr(&js, "role", 4, role.c_str(), (int64_t)role.size());
    jstr_akey_ustr(&js, "called", 6, req->method ? req->method : "", 0);
    jstr_akey_raw(&js, "params", 6, params.c_str(), (int64_t)params.size());
    jstr_cls_obj(&js);
    ns_rpc_response_raw_result(req, js.buf, (int64_t)js.len);
    jstr_free(&js);
    return 0;
}

static int m_emit(ns_rpc_req *req) {
    const char *event = json_param_str(req->params, "event");
    const json_token *data = json_param_tok(req->params, "data");
    const char *id = json_param_str(req->params, "id");
    std::optional<std::string> text = data ? json_stringify(data) : std::nullopt;
    int sent = 0;
    for (ns_rpc_subs *s : ns_rpc_get_subscriptions(0, event, id, nullptr))
        sent += ns_rpc_subscription_data(s, nullptr, text ? text->c_str() : nullptr, text ? (int32_t)text->size() : 0);
    ns_rpc_response_int(req, sent);
    return 0;
}

static int m_close_subs(ns_rpc_req *req) {
    const char *event = json_param_str(req->params, "event");
    int code = (int)json_param_int(req->params, "code");
    const char *message = json_param_str(req->params, "message");
    ns_rpc_response_int(req, ns_rpc_subscription_close(nullptr, event, code, message));
    return 0;
}

static void on_subscribe(ns_rpc_subs *s) {
    record(std::string("subscribe ") + s->event + " " + (s->id ? s->id : "-") + " " + text_of(s->options));
}

static void on_unsubscribe(ns_rpc_subs *s) {
    record(std::string("unsubscribe ") + s->event + " " + (s->id ? s->id : "-") + " " + text_of(s->options));
}

static void on_init(void) {
    static const struct {
        const char *role;
        const char *methods[7];
    } table[] = {
        {"supervisor", {"start", "stop", "restart", "info", "list", "reboot", nullptr}},
        {"core", {"exist", "set", "list", nullptr}},
        {"script", {"debug", "update", nullptr}},
        {"fieldmux", {"map", nullptr}},
    };
    for (const auto &r : table) {
        if (role != r.role) continue;
        for (int i = 0; r.methods[i]; i++) service_api(r.methods[i], m_relayed, nullptr, "params", "result");
    }
    service_api("emit", m_emit, nullptr, "params", "result");
    service_api("close_subs", m_close_subs, nullptr, "params", "result");
    const char *event = role == "scrollery" ? "log"
        : role == "builder"                 ? "status"
        : role == "core"                    ? "update"
                                            : nullptr;
    if (event) service_subscription(event, on_subscribe, on_unsubscribe, "data");
}

int main(int argc, char **argv) {
    if (argc > 1) {
        role = argv[1];
    } else {
        const char *here = file_here(".");
        const char *slash = here ? strrchr(here, '/') : nullptr;
        role = slash ? slash + 1 : "fake";
    }
    const char *calls = file_here("calls.txt");
    if (calls) calls_path = calls;
    socket_name = role + ".us";
    static std::string title = role;
    service_default_param_title = title.c_str();
    service_default_param_unix_socket = socket_name.c_str();
    service_on_init = on_init;
    return service_main();
}
