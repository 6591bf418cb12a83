// connect: entry, settings, error codes, initialisation, the server link and "hello".
#include "connect.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "err.h"
#include "file.h"
#include "ns.h"
#include "ns_host.h"
#include "ns_tnl.h"
#include "str.h"
#include "time_.h"
#include "uri.h"

// ---- settings ------------------------------------------------------------------------------

const char *param_gateway_mac = nullptr;
const char *param_gateway_secret = nullptr;
const char *param_data_dir = nullptr;
const char *param_reboot_script = nullptr;
const char *param_server_host = nullptr;
int32_t param_server_port_ws = 0;
int32_t param_server_port_http = 0;
int32_t param_server_ssl_enabled = 0;
int32_t param_server_check_cert = 0;
int32_t param_server_timeout = 0;
int32_t param_server_connect_ws = 0;
const char *param_server_ws_url = nullptr;
int32_t param_server_reboot_after_timeout = 0;
int32_t param_server_load_data = 0;
int32_t param_server_load_data_interval = 0;
const char *param_server_data_url = nullptr;
int32_t param_server_forward_port = 0;
int32_t param_server_forward_ssl_enabled = 0;
const char *param_server_forward_allowed_ip = nullptr;

// ---- program state -------------------------------------------------------------------------

char mac[18];
ns_rpc *server = nullptr;
std::string server_url;
uint64_t time_started = 0;
uint64_t disconnected = 0;
uint32_t reboot = 0;
uint8_t download_incomplete = 0;
std::optional<std::string> data_url;
std::string temp_dir;
std::string download_dir;
bool initialised = false;

service_entry *srv_core = nullptr;
service_entry *srv_exec = nullptr;
service_entry *srv_scrollery = nullptr;
service_entry *srv_keystead = nullptr;
service_entry *srv_scheduler = nullptr;

uint32_t core_vars = 0;
uint32_t core_nodes = 0;
int64_t core_data_version = 0;

jstr temp_str = {};
json_buffer temp_json_buffer = {};

// Set when the start stopped for want of a sibling: the process ends with status 1.
static bool start_failed = false;

// ---- error codes ---------------------------------------------------------------------------

void init_errors(void) {
    ERR_REG_NAME(CONNECT_ERROR_CORE_OFFLINE);
    ERR_REG_NAME(CONNECT_ERROR_EXEC_OFFLINE);
    ERR_REG_NAME(CONNECT_ERROR_KEYSTEAD_OFFLINE);
    ERR_REG_NAME(CONNECT_ERROR_TIME_NOT_SAVED);
}

// ---- helpers -------------------------------------------------------------------------------

bool is_plain_method(const char *name) {
    if (!name || !*name) return false;
    for (const char *p = name; *p; p++) {
        unsigned char ch = (unsigned char)*p;
        bool ok =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.';
        if (!ok) return false;
    }
    return true;
}

static int32_t clamp32(int64_t v) {
    if (v < INT32_MIN) return INT32_MIN;
    if (v > INT32_MAX) return INT32_MAX;
    return (int32_t)v;
}

// A key read as text and converted to a number (empty or absent: 0).
static int32_t text_int(cfg_ctx *c, const char *key, const char *def) {
    return clamp32(str_to_int(cfg_str(c, key, def)));
}

// Settings out of range, said at initialisation (the logger starts after the settings are read).
static std::vector<std::string> refused_settings;

// A time-out in ms: 0 or less is out of range and takes the default.
static int32_t timeout_setting(cfg_ctx *c, const char *key, int32_t def) {
    int32_t v = text_int(c, key, std::to_string(def).c_str());
    if (v > 0) return v;
    refused_settings.push_back(std::string(key) + " = " + std::to_string(v) + " out of range, " + std::to_string(def) +
                               " used");
    return def;
}

static void blank_line(cfg_ctx *c) {
    char blank[] = "";
    cfg_line(c, blank);
}

// "%s://%s:%u%s": the ports are printed unsigned, an absent path gives an empty one.
std::string make_url(const char *scheme, const char *host, int32_t port, const char *path) {
    char num[16];
    snprintf(num, sizeof num, "%u", (unsigned)(uint32_t)port);
    std::string url = scheme;
    url += "://";
    url += host ? host : "";
    url += ':';
    url += num;
    url += path ? path : "";
    return url;
}

// Whether the link can dial url: it splits into a host and a port of 1 to 65535.
static bool usable_url(const std::string &url) {
    std::string copy = url;
    uri u;
    if (uri_parse(&u, copy.data()) != 0) return false;
    if (!u.host || !*u.host) return false;
    return u.port >= 1 && u.port <= 65535;
}

// The TLS forwarding port serves the runtime's default key, certificate and chain files (made
// as a self-signed pair when missing), as a service with a TLS listener of its own would.
static void use_default_tls_files(void) {
    static std::string key, cert, chain;
    if (!ns_param_ssl_key_file) {
        key = file_exedir("../../ssl/key.pem").value_or("");
        ns_param_ssl_key_file = key.c_str();
    }
    if (!ns_param_ssl_cert_file) {
        cert = file_exedir("../../ssl/cert.pem").value_or("");
        ns_param_ssl_cert_file = cert.c_str();
    }
    if (!ns_param_ssl_chain_file) {
        chain = file_exedir("../../ssl/chain.pem").value_or("");
        ns_param_ssl_chain_file = chain.c_str();
    }
}

// How long the server link may stay down before the reboot, in ms; 0 (a setting of 0 or below):
// never. Taken in 64 bits, so that every number of seconds the setting holds means what it says.
static uint64_t reboot_after_ms(void) {
    return param_server_reboot_after_timeout > 0 ? (uint64_t)param_server_reboot_after_timeout * 1000 : 0;
}

// ---- hooks ---------------------------------------------------------------------------------

void cb_service_config(cfg_ctx *c) {
    refused_settings.clear();
    param_gateway_mac = cfg_str(c, "gateway_mac", mac);
    std::optional<std::string> drawn = str_random_password(CONNECT_SECRET_LENGTH);
    param_gateway_secret = cfg_str_freedef(c, "gateway_secret", drawn ? strdup(drawn->c_str()) : nullptr);
    blank_line(c);
    param_data_dir = cfg_path(c, "data_dir", "../../data");
    param_reboot_script = cfg_path(c, "reboot_script", "../../reboot");
    blank_line(c);
    param_server_host = cfg_str(c, "server_host", CONNECT_DEFAULT_SERVER_HOST);
    param_server_port_ws = text_int(c, "server_port_ws", "443");
    param_server_port_http = text_int(c, "server_port_http", "443");
    param_server_ssl_enabled = text_int(c, "server_ssl_enabled", "1") != 0;
    param_server_check_cert = text_int(c, "server_check_cert", "1") != 0;
    param_server_timeout = timeout_setting(c, "server_timeout", 10000);
    param_server_connect_ws = text_int(c, "server_connect_ws", "0") != 0;
    param_server_ws_url = cfg_str(c, "server_ws_url", "/gateway");
    param_server_reboot_after_timeout = text_int(c, "server_reboot_after_timeout", "0");
    blank_line(c);
    param_server_load_data = text_int(c, "server_load_data", "0") != 0;
    param_server_load_data_interval = clamp32(cfg_int(c, "server_load_data_interval", 0));
    param_server_data_url = cfg_str(c, "server_data_url", nullptr);
    blank_line(c);
    param_server_forward_port = clamp32(cfg_int(c, "server_forward_port", 11300));
    param_server_forward_ssl_enabled = cfg_int(c, "server_forward_ssl_enabled", 0) != 0;
    param_server_forward_allowed_ip =
        cfg_str(c, "server_forward_allowed_ip", "192.168.*.*,100.64.*.*,172.16.*.*,10.*.*.*");
    if (param_server_forward_ssl_enabled) use_default_tls_files();
}

static void make_dir(const char *path) {
    if (path && *path) file_mkpath(path, CONNECT_DIR_MODE);
}

// The siblings a start cannot do without, in the order they are looked up.
static bool look_up_siblings(void) {
    static const char *const names[] = {"core", "exec", "scrollery", "keystead", "scheduler"};
    service_entry **const links[] = {&srv_core, &srv_exec, &srv_scrollery, &srv_keystead, &srv_scheduler};
    for (int i = 0; i < 5; i++) {
        *links[i] = service_get(names[i]);
        if (*links[i]) continue;
        log_service(0, "no entry for the service %s in services.json: stop", names[i]);
        fprintf(stderr, "connect: no entry for the service \"%s\" in services.json: stop\n", names[i]);
        return false;
    }
    return true;
}

// The methods and events, in table order.
void register_api(void) {
    service_api("sync", api_request_sync, nullptr, "dt,zone", "result");
    service_api("exec", api_request_exec, nullptr, "command,timeout", "code");
    service_api("status", api_request_status, nullptr, "vars", "result");
    service_api("set", api_request_set, nullptr, "var,value,payload", "result");
    service_api("hello", api_request_hello, nullptr, nullptr, "mac,version");
    service_api("time", api_request_time, nullptr, nullptr, "time,zone");
    service_api("load", api_request_load, nullptr, "url", "result");
    service_api("reboot", api_request_reboot, nullptr, nullptr, "result");
    service_api("ping", api_request_ping, nullptr, nullptr, nullptr);
    service_api("disconnect", api_request_disconnect, nullptr, "reason,error", nullptr);
    service_api("gwapi", api_request_gwapi, nullptr, "params", "result");

    service_subscription("update", api_subscribe_update, api_unsubscribe_update, "changes");
    service_subscription("info", api_subscribe_info, nullptr, "data_version,vars,nodes,$local_ip");
    service_subscription("log", api_cb_log_subscribed, api_cb_log_unsubscribed, nullptr);
    service_subscription("scheduler", nullptr, nullptr, nullptr);
}

void cb_service_init(void) {
    json_init_buffer(&temp_json_buffer, nullptr);
    time_started = ns_clock();
    init_errors();
    disconnected = time_clock();
    for (const std::string &line : refused_settings) ns_rpc_log_app(nullptr, "error: setting %s", line.c_str());

    server_url =
        make_url(param_server_ssl_enabled ? "wss" : "ws", param_server_host, param_server_port_ws, param_server_ws_url);
    ns_rpc_log_app(nullptr, "mac: %s", param_gateway_mac ? param_gateway_mac : "");
    if (param_server_connect_ws) ns_rpc_log_app(nullptr, "server: %s", server_url.c_str());
    else ns_rpc_log_app(nullptr, "do not connect server");
    if (param_server_connect_ws && reboot_after_ms())
        ns_rpc_log_app(nullptr, "reboot when the server link is down for %llu ms",
                       (unsigned long long)reboot_after_ms());

    make_dir(param_data_dir);
    temp_dir = file_exedir("temp").value_or("");
    download_dir = file_exedir("download").value_or("");

    data_url.reset();
    if (param_server_data_url) {
        std::string url = make_url(param_server_ssl_enabled ? "https" : "http", param_server_host,
                                   param_server_port_http, param_server_data_url);
        const char *from[] = {"%mac%"};
        const char *to[] = {param_gateway_mac ? param_gateway_mac : ""};
        data_url = str_format(url.c_str(), from, to, 1);
    }

    jstr_free(&temp_str);
    jstr_init(&temp_str, 1024);
    make_dir(temp_dir.c_str());
    make_dir(download_dir.c_str());
    pack_init();

    register_api();

    if (!look_up_siblings()) {
        start_failed = true;
        service_exit();
        return;
    }

    // The forwarding port relays to the server's HTTP port.
    if (param_server_forward_allowed_ip && !*param_server_forward_allowed_ip)
        ns_rpc_log_app(nullptr,
                       "tunnel: server_forward_allowed_ip is empty, no client is admitted (\"*\" admits every client)");
    ns_tnl_init();
    ns_tnl_settings tunnel = {
        (uint16_t)param_server_forward_port,      (uint8_t)(param_server_forward_ssl_enabled != 0),
        (uint16_t)param_server_port_http,         param_server_host,
        (uint8_t)(param_server_ssl_enabled != 0), (uint8_t)(param_server_check_cert != 0),
        (uint32_t)param_server_timeout,           param_server_forward_allowed_ip};
    ns_tnl_tcp_create(&tunnel);

    initialised = true;
}

void cb_service_start(void) {
    if (!initialised || !param_server_connect_ws) return;
    if (!usable_url(server_url)) {
        ns_rpc_log_app(nullptr, "server url cannot be used: %s", server_url.c_str());
        return;
    }
    ns_rpc_log_app(nullptr, "connecting server: %s", server_url.c_str());
    server = ns_rpc_ws_connect(server_url.c_str(), (uint8_t)(param_server_check_cert != 0),
                               (uint32_t)param_server_timeout, cb_server, nullptr);
    if (server) ns_rpc_swap_server_to_client(server);
}

// The reboot script: its configured path and arguments split at blanks, run without a shell and
// not waited for; the process is reaped by later passes. A start that fails (fork or exec) leaves
// the reboot requested and is tried again every cn_param_reboot_retry_ms; a missing script is
// final.
uint32_t cn_param_reboot_retry_ms = 10000;
static pid_t reboot_pid = -1;
static std::optional<uint64_t> reboot_held;  // ns_clock when the reboot was first held back
static uint64_t reboot_retry_at = 0;         // ns_clock before which a failed start is not tried again
static int reboot_error = 0;                 // why the last start failed; 0: none since the request
static uint64_t reboot_error_logged = 0;     // ns_clock when that was logged
static bool server_up = false;

enum reboot_start { REBOOT_STARTED, REBOOT_MISSING, REBOOT_FAILED };

static reboot_start run_reboot_script(void) {
    std::vector<std::string> words;
    const char *p = param_reboot_script ? param_reboot_script : "";
    while (*p) {
        while (*p == ' ' || *p == '\t') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        if (p > b) words.emplace_back(b, (size_t)(p - b));
    }
    struct stat st;
    if (words.empty() || stat(words[0].c_str(), &st) != 0) {
        ns_rpc_log_app(nullptr, "error: reboot script not found: %s", words.empty() ? "" : words[0].c_str());
        return REBOOT_MISSING;
    }
    pid_t pid = cn_spawn(words, -1, true);
    if (pid < 0) {
        int e = errno;
        uint64_t now = ns_clock();
        // Said when the reason is new, and at least once a minute while it stays.
        if (e != reboot_error || now - reboot_error_logged >= 60000) {
            ns_rpc_log_app(nullptr, "error: reboot script cannot be started: %s (tried again every %u ms)", strerror(e),
                           (unsigned)cn_param_reboot_retry_ms);
            reboot_error_logged = now;
        }
        reboot_error = e;
        reboot_retry_at = now + cn_param_reboot_retry_ms;
        return REBOOT_FAILED;
    }
    reboot_pid = pid;
    return REBOOT_STARTED;
}

void reboot_request(void) {
    if (reboot == 0) {
        reboot = 1;
    } else if (reboot == 1 && reboot_error) {
        reboot_retry_at = 0;
        reboot_error = 0;  // the next failure is said again
    }
}

// The reboot waits while the data pack is busy, so that a pack being loaded reaches the data
// directory first: for at most a download's time-out and the unpack's time limit.
static bool reboot_held_back(void) {
    if (!pack_busy()) return false;
    uint64_t now = ns_clock();
    if (!reboot_held) {
        reboot_held = now;
        ns_rpc_log_app(nullptr, "reboot waits for the data pack");
    }
    uint64_t limit = (uint64_t)param_server_timeout + cn_param_unpack_limit_ms;
    if (now - *reboot_held < limit) return true;
    ns_rpc_log_app(nullptr, "reboot: the data pack is still busy after %llu ms", (unsigned long long)limit);
    return false;
}

void cb_service_poll(void) {
    pack_poll();
    if (reboot_pid > 0) {
        int status = 0;
        if (waitpid(reboot_pid, &status, WNOHANG) == reboot_pid) {
            ns_rpc_log_app(nullptr, "reboot script ended, status %d", status);
            reboot_pid = -1;
        }
    }
    if (reboot == 1 && ns_clock() >= reboot_retry_at && !reboot_held_back()) {
        if (!reboot_error) ns_rpc_log_app(nullptr, "reboot");
        if (run_reboot_script() != REBOOT_FAILED) reboot = 2;
    }
    if (reboot != 0) return;
    uint64_t limit = reboot_after_ms();
    if (!param_server_connect_ws || !limit || server_up) return;
    if (time_clock() - disconnected < limit) return;
    ns_rpc_log_app(nullptr, "reboot after server disconnect");
    reboot = 1;
}

void cb_service_free(void) {
    pack_free();
    ns_tnl_free();
    initialised = false;
    server = nullptr;
    server_url.clear();
    temp_dir.clear();
    download_dir.clear();
    data_url.reset();
    jstr_free(&temp_str);
    json_free_buffer(&temp_json_buffer);
}

// ---- the server link -----------------------------------------------------------------------

int cb_server(ns_rpc *rpc, int ev, void *data, void *cb_arg) {
    (void)cb_arg;
    int code = data ? *(const int *)data : 0;
    switch (ev) {
    case NS_RPC_EV_CONNECTED:
        ns_rpc_log_app(rpc, "server connected");
        server_up = true;
        break;
    case NS_RPC_EV_DISCONNECTED:
        if (code) ns_rpc_log_app(rpc, "server disconnected, error: %s", errstr(code));
        else ns_rpc_log_app(rpc, "server disconnected");
        disconnected = time_clock();
        server_up = false;
        break;
    case NS_RPC_EV_ERROR: ns_rpc_log_app(rpc, "server connection error: %s", code ? errstr(code) : "unknown"); break;
    case NS_RPC_EV_DELETE:
        if (rpc == server) server = nullptr;
        break;
    default: break;
    }
    return 0;
}

int api_request_hello(ns_rpc_req *req) {
    uint64_t running = (ns_clock() - time_started) / 1000;
    jstr_reset(&temp_str);
    jstr_opn_obj(&temp_str);
    jstr_akey_ustr(&temp_str, "mac", 3, param_gateway_mac, -1);
    jstr_akey_ustr(&temp_str, "secret", 6, param_gateway_secret, -1);
    jstr_akey_uint(&temp_str, "running", 7, running);
    jstr_akey_int(&temp_str, "version_number", 14, CONNECT_VERSION_NUMBER);
    jstr_akey_ustr(&temp_str, "version_date", 12, CONNECT_VERSION_DATE, -1);
    jstr_akey_int(&temp_str, "timeout", 7, param_server_timeout);
    jstr_cls_obj(&temp_str);
    ns_rpc_response_raw_result(req, temp_str.buf, (int64_t)temp_str.len);
    return 0;
}

// ---- entry ---------------------------------------------------------------------------------

int main(void) {
    service_default_param_title = "connect";
    service_default_param_unix_socket = "connect.us";
    service_default_param_tcp_port = 11100;
    service_default_param_ssl_client = 1;

    memset(mac, 0, sizeof mac);
    ns_get_mac(mac);

    service_on_config = cb_service_config;
    service_on_init = cb_service_init;
    service_on_start = cb_service_start;
    service_on_poll = cb_service_poll;
    service_on_free = cb_service_free;
    service_on_connect = cb_service_connected;
    service_on_disconnect = cb_service_disconnected;
    int rc = service_main();
    return start_failed ? 1 : rc;
}
