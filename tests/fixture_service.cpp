// A test service on the service runtime. Its defaults come from the environment, so one program
// plays every shape of service a test needs:
//   FX_TITLE          service title ("fixture")
//   FX_TCP_PORT       default TCP port (0: none)
//   FX_LISTEN_TCP     default of "listen_tcp_port"
//   FX_UNIX           default unix socket (unset: none)
//   FX_SSL_SERVER, FX_SSL_CLIENT   read the TLS server / client keys
//   FX_DELAY_EXIT     exit delay in ms
//   FX_NO_HOOKS       no config hooks (no program keys)
//   FX_INIT_SLEEP_MS  the init hook writes "init.started" and sleeps that long
//   FX_INIT_EXIT      the init hook ends the process with that exit status
//   FX_EXIT_AFTER_MS  the poll hook calls service_exit that long after start
//   FX_PEER           name of the sibling that "forward" and the remote subscription use ("peer")
//   FX_SUBSCRIBE      subscribe to the peer's "news" (id "r1") each time its link connects; a
//                     value other than "1" names the event instead
//   FX_RELAY          relay subscriptions to "news" through the peer (the proxy calls)
// Every hook appends one line to "hooks.txt" beside the program.
//
// Methods: "echo" (answers its params), "add" {a,b}, "later" {ms,value} (answered from the poll
// hook after ms), "silent" (never answered), "forward" {to,...} (forwarded to the peer under the
// method "to", with the same params), "list" (service_list), "info", "publish" {event,data},
// "close_subs" {event,code,message}, "subcount" {event}, "remote" (what the remote subscription
// received: "data:<json>" / "close:<code>" texts), "stop" (service_exit); "info" tells the
// crash flag, the caller's connection id, the served subscriptions, the answers still to give,
// and the number of links. Events: "news", "tick". HTTP: "/" answers "fixture http", any other
// path a file of the "html" directory beside the program (as keystead serves its pages).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vector>

#include "err.h"
#include "json.h"
#include "jstr.h"
#include "ns.h"
#include "ns_http.h"
#include "ns_http_static.h"
#include "file.h"
#include "service.h"
#include "time_.h"

static std::string hooks_path;
static uint64_t start_ms;
static long exit_after_ms = -1;
static int poll_seen;
static int times;  // FX_DELAY_EXIT given: the exit and stop lines carry the time
static int exiting;

static void trace(const std::string &line) {
    if (hooks_path.empty()) return;
    std::string l = line + "\n";
    file_append(hooks_path.c_str(), l.data(), (int64_t)l.size());
}

static long env_num(const char *name, long def) {
    const char *v = getenv(name);
    return v && *v ? strtol(v, nullptr, 10) : def;
}

// ---- methods ------------------------------------------------------------------------------

struct later_answer {
    ns_rpc_handle req;
    uint64_t due;
    int64_t value;
};
static std::vector<later_answer> later;
static std::vector<std::string> remote_log;
static std::string peer_name = "peer";

static std::string params_text(ns_rpc_req *req) {
    if (!req->params) return "null";
    std::optional<std::string> t = json_stringify(req->params);
    return t ? *t : "null";
}

static int m_echo(ns_rpc_req *req) {
    std::string t = params_text(req);
    ns_rpc_response_raw_result(req, t.c_str(), (int64_t)t.size());
    return 0;
}

static int m_add(ns_rpc_req *req) {
    if (!req->params || !json_exist(req->params, "a") || !json_exist(req->params, "b")) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    ns_rpc_response_int(req, json_param_int(req->params, "a") + json_param_int(req->params, "b"));
    return 0;
}

static int m_later(ns_rpc_req *req) {
    later_answer a;
    a.req = ns_rpc_keep(req);
    a.due = time_clock() + (uint64_t)json_param_int(req->params, "ms");
    a.value = json_param_int(req->params, "value");
    later.push_back(a);
    return 0;
}

static int m_silent(ns_rpc_req *) { return 0; }

static int m_forward(ns_rpc_req *req) {
    service_entry *e = service_get(peer_name.c_str());
    const char *to = req->params ? json_param_str(req->params, "to") : nullptr;
    ns_rpc_request_proxy(e ? e->rpc : nullptr, to ? to : "echo", req);
    return 0;
}

static int m_list(ns_rpc_req *req) {
    std::string t = service_list();
    ns_rpc_response_raw_result(req, t.c_str(), (int64_t)t.size());
    return 0;
}

static int m_info(ns_rpc_req *req) {
    jstr js = {};
    jstr_init(&js, 128);
    jstr_opn_obj(&js);
    jstr_akey_int(&js, "crash", 5, service_run_after_crash);
    jstr_akey_int(&js, "conn", 4, req->rpc ? req->rpc->id : 0);
    jstr_akey_int(&js, "subscriptions", 13, (int64_t)ns_rpc_stat_subscriptions_count);
    jstr_akey_int(&js, "pending", 7, (int64_t)later.size());
    int count = 0;
    service_services(&count);
    jstr_akey_int(&js, "links", 5, count);
    jstr_cls_obj(&js);
    ns_rpc_response_raw_result(req, js.buf, (int64_t)js.len);
    jstr_free(&js);
    return 0;
}

static int m_publish(ns_rpc_req *req) {
    const char *event = json_param_str(req->params, "event");
    json_token *data = json_param_tok(req->params, "data");
    std::optional<std::string> text = data ? json_stringify(data) : std::nullopt;
    int sent =
        ns_rpc_subscription_data(nullptr, event, text ? text->c_str() : nullptr, text ? (int32_t)text->size() : 0);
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

static int m_subcount(ns_rpc_req *req) {
    ns_rpc_response_int(req, ns_rpc_subscription_count(json_param_str(req->params, "event")));
    return 0;
}

static int m_remote(ns_rpc_req *req) {
    jstr js = {};
    jstr_init(&js, 128);
    jstr_opn_arr(&js);
    for (const std::string &l : remote_log) jstr_ustr(&js, l.c_str(), (int64_t)l.size());
    jstr_cls_arr(&js);
    ns_rpc_response_raw_result(req, js.buf, (int64_t)js.len);
    jstr_free(&js);
    return 0;
}

static int m_stop(ns_rpc_req *req) {
    ns_rpc_response_true(req);
    service_exit();
    return 0;
}

static ns_rpc *peer_rpc(void) {
    service_entry *e = service_get(peer_name.c_str());
    return e ? e->rpc : nullptr;
}

static void on_news_subscribe(ns_rpc_subs *s) {
    std::string opt = s->options ? json_stringify(s->options).value_or("") : "-";
    trace(std::string("subscribe ") + s->key + " options=" + opt);
    if (getenv("FX_RELAY") && peer_rpc()) ns_rpc_subscribe_proxy(peer_rpc(), "news", nullptr, 0, s);
}

static void on_news_unsubscribe(ns_rpc_subs *s) {
    std::string opt = s->options ? json_stringify(s->options).value_or("") : "-";
    trace(std::string("unsubscribe ") + s->key + " options=" + opt);
    if (getenv("FX_RELAY") && peer_rpc()) ns_rpc_unsubscribe_proxy(peer_rpc(), "news", nullptr, 0, s);
}

static void remote_cb(ns_rpc_subs *s, void *) {
    if (s->flags & NS_RPC_SUBS_CLOSED) {
        remote_log.push_back("close:" + std::to_string(json_param_int(s->error, "code")));
        return;
    }
    remote_log.push_back("data:" + (s->data ? json_stringify(s->data).value_or("") : std::string("-")));
}

static void on_connect(service_entry *e) {
    trace(std::string("connect ") + e->name);
    const char *sub = getenv("FX_SUBSCRIBE");
    if (sub && peer_name == e->name)
        ns_rpc_subscribe(e->rpc, strcmp(sub, "1") ? sub : "news", "r1", nullptr, 0, remote_cb, nullptr);
}

static void on_disconnect(service_entry *e) { trace(std::string("disconnect ") + e->name); }

static int on_http(ns_http_connection *, int ev, void *arg, void *) {
    if (ev != NS_HTTP_EV_REQUEST || !arg) return 0;
    http_request *r = (http_request *)arg;
    if (r->uri && r->uri->path && *r->uri->path) ns_http_respond(r, nullptr);
    else ns_http_respond_content(r, 200, "fixture http", -1, "text/plain", nullptr);
    return 0;
}

static void answer_due(void) {
    uint64_t now = time_clock();
    std::vector<later_answer> keep;
    std::vector<later_answer> due;
    for (const later_answer &a : later) (a.due <= now ? due : keep).push_back(a);
    later.swap(keep);
    for (const later_answer &a : due) ns_rpc_response_int(ns_rpc_take(a.req), a.value);
}

// ---- hooks --------------------------------------------------------------------------------

static void on_config(cfg_ctx *cfg) {
    trace("config");
    cfg_str(cfg, "fixture_greeting", "hello");
    cfg_int(cfg, "fixture_limit", 3);
}

static void on_conflog(cfg_ctx *cfg) {
    trace("conflog");
    cfg_int(cfg, "fixture_log_extra", 0);
}

static void on_init(void) {
    trace("init");
    ERR_REG(3900, "FIXTURE_ERROR_ONE");
    ERR_REG(3901, "FIXTURE_ERROR_TWO");
    service_api("echo", m_echo, nullptr, "params", "result");
    service_api("add", m_add, nullptr, "a,b", "result");
    service_api("later", m_later, nullptr, nullptr, nullptr);
    service_api("silent", m_silent, nullptr, nullptr, nullptr);
    service_api("forward", m_forward, nullptr, nullptr, nullptr);
    service_api("list", m_list, nullptr, nullptr, nullptr);
    service_api("info", m_info, nullptr, nullptr, nullptr);
    service_api("publish", m_publish, nullptr, nullptr, nullptr);
    service_api("close_subs", m_close_subs, nullptr, nullptr, nullptr);
    service_api("subcount", m_subcount, nullptr, nullptr, nullptr);
    service_api("remote", m_remote, nullptr, nullptr, nullptr);
    service_api("stop", m_stop, nullptr, nullptr, nullptr);
    service_subscription("news", on_news_subscribe, on_news_unsubscribe, "data");
    service_subscription("tick", nullptr, nullptr, nullptr);
    long sleep_ms = env_num("FX_INIT_SLEEP_MS", 0);
    if (sleep_ms > 0) {
        const char *p = file_here("init.started");
        if (p) file_write(p, "1", 1);
        usleep((useconds_t)sleep_ms * 1000);
    }
    char line[128];
    snprintf(line, sizeof line, "params poll=%u timeout=%u keepalive=%u", (unsigned)ns_param_poll_interval,
             (unsigned)ns_param_timeout, (unsigned)ns_http_param_keepalive_time);
    trace(line);
    long code = env_num("FX_INIT_EXIT", -1);
    if (code >= 0) exit((int)code);
}

static void on_start(void) {
    trace("start");
    start_ms = time_clock();
    service_log_app(0, "app line %d", 7);
    if (getenv("FX_LONG_APP_LINE")) service_log_app(0, "%s", std::string(300, 'x').c_str());
}

static void on_poll(void) {
    answer_due();
    if (!poll_seen) {
        poll_seen = 1;
        trace("poll");
    }
    if (exiting == 1 && times) {
        exiting = 2;
        trace("poll after exit");
    }
    if (exit_after_ms >= 0 && time_clock() - start_ms >= (uint64_t)exit_after_ms) {
        exit_after_ms = -1;
        trace("service_exit");
        service_exit();
    }
}

static std::string at(const char *what) {
    if (!times) return what;
    return std::string(what) + " at=" + std::to_string(time_clock());
}

static void on_exit_hook(void) {
    trace(at("exit"));
    exiting = 1;
}
static void on_stop(void) { trace(at("stop")); }
static void on_free(void) {
    later.clear();  // the RPC layer dropped the requests
    trace(std::string("free crash=") + (service_run_after_crash ? "1" : "0"));
}

int main() {
    const char *p = file_here("hooks.txt");
    if (p) hooks_path = p;
    static std::string title = getenv("FX_TITLE") ? getenv("FX_TITLE") : "fixture";
    service_default_param_title = title.c_str();
    service_default_param_tcp_port = (int32_t)env_num("FX_TCP_PORT", 0);
    service_default_param_listen_tcp_port = (uint8_t)env_num("FX_LISTEN_TCP", 0);
    service_default_param_unix_socket = getenv("FX_UNIX");
    service_default_param_ssl_server = (uint8_t)env_num("FX_SSL_SERVER", 0);
    service_default_param_ssl_client = (uint8_t)env_num("FX_SSL_CLIENT", 0);
    service_default_param_delay_exit = (int32_t)env_num("FX_DELAY_EXIT", 0);
    exit_after_ms = env_num("FX_EXIT_AFTER_MS", -1);
    times = getenv("FX_DELAY_EXIT") != nullptr;
    if (!getenv("FX_NO_HOOKS")) {
        service_on_config = on_config;
        service_on_conflog = on_conflog;
    }
    service_on_init = on_init;
    service_on_start = on_start;
    service_on_poll = on_poll;
    service_on_exit = on_exit_hook;
    service_on_stop = on_stop;
    service_on_free = on_free;
    service_on_connect = on_connect;
    service_on_disconnect = on_disconnect;
    service_on_http = on_http;
    if (getenv("FX_PEER")) peer_name = getenv("FX_PEER");
    int r = service_main();
    trace("returned");
    return r;
}
