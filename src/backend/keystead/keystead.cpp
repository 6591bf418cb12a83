// keystead: entry, settings, error codes, initialisation, method table and reboot sequence.
#include "keystead.h"

#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "err.h"
#include "file.h"
#include "ns.h"
#include "ns_host.h"
#include "sha1.h"
#include "str.h"

// ---- program state -------------------------------------------------------------------------

char mac[18];
char *pwd = nullptr;
cfg_ctx *cfg = nullptr;
char *services_dir = nullptr;
// cb_service_poll moves 1 to 2 once the peers are dropped; nothing in the polling code takes it
// back to 0, so the request repeats until the process ends.
int reboot = 0;
char newpasshash[256];

service_entry *supervisor = nullptr;
service_entry *scrollery = nullptr;
service_entry *builder = nullptr;
service_entry *script = nullptr;
service_entry *fieldmux = nullptr;
service_entry *core = nullptr;

const char *param_language = nullptr;
const char *param_gateway_mac = nullptr;
int32_t param_tcp_port = 0;
const char *param_allowed_ip = nullptr;
int32_t param_listen_tcp_port = 0;
const char *param_gateway_passhash = nullptr;
int32_t param_connect_server = 0;
const char *param_server_host = nullptr;
int32_t param_server_port = 0;
int32_t param_server_timeout = 0;
int32_t param_server_ssl_enabled = 0;
int32_t param_server_check_cert = 0;
const char *param_reboot_command = nullptr;
int32_t param_var_list_size = 0;
uint8_t param_show_setup_form = 0;
const char *param_burrowlink_passhash = nullptr;
uint64_t param_burrowlink_passkey = 0;

// ---- error codes ---------------------------------------------------------------------------

void init_errors(void) {
    ERR_REG_NAME(KEYSTEAD_ERROR_ACCESS_DENIED);
    ERR_REG_NAME(KEYSTEAD_ERROR_CORE_OFFLINE);
    ERR_REG_NAME(KEYSTEAD_ERROR_FILE_EXISTS);
    ERR_REG_NAME(KEYSTEAD_ERROR_FILE_NOT_FOUND);
    ERR_REG_NAME(KEYSTEAD_ERROR_SCRIPT_OFFLINE);
    ERR_REG_NAME(KEYSTEAD_ERROR_FIELDMUX_OFFLINE);
    ERR_REG_NAME(KEYSTEAD_ERROR_SUPERVISOR_OFFLINE);
    ERR_REG_NAME(KEYSTEAD_ERROR_CURRENT_PASSWORD);
    ERR_REG_NAME(KEYSTEAD_ERROR_REPEAT_PASSWORD);
    ERR_REG_NAME(KEYSTEAD_ERROR_PASSWORD_TOO_SHORT);
    ERR_REG_NAME(KEYSTEAD_ERROR_TIME_NOT_SAVED);
}

// ---- helpers -------------------------------------------------------------------------------

bool is_plain_name(const char *name) {
    // Null and empty must be ruled out first, because the string searches below read name.
    if (!name || !*name) return false;
    if (strchr(name, '/')) return false;
    // Broader than the parent directory alone: "a..b" is refused as well, while "main.txt" passes.
    if (strstr(name, "..")) return false;
    // A single dot contains no "..", so it needs a test of its own.
    if (strcmp(name, ".") == 0) return false;
    return true;
}

// The text hashed is the MAC, a colon and the password; with a null MAC and the password "abc" it
// is ":abc". A null password hashes like an empty one. The result is tied to the MAC, so the same
// password gives another hash on another gateway.
std::string make_passhash(const char *gateway_mac, const char *password) {
    std::string text = gateway_mac ? gateway_mac : "";
    text += ':';
    if (password) text += password;
    char out[41];
    sha1_str(out, text.data(), (int)text.size());
    return std::string(out, 40);
}

bool credential_matches(const char *text, size_t len) {
    if (!text || !param_gateway_passhash) return false;
    size_t n = strlen(param_gateway_passhash);
    // The lengths must agree before the comparison, which reads n bytes of both texts. The test
    // for n == 0 keeps an empty stored hash from matching an empty cookie, since comparing zero
    // bytes reports equality.
    if (n == 0 || len != n) return false;
    return CRYPTO_memcmp(text, param_gateway_passhash, n) == 0;
}

bool credential_matches(const char *text) { return text ? credential_matches(text, strlen(text)) : false; }

bool is_trusted_peer(const ns_rpc *rpc) {
    if (!rpc) return false;
    const uint8_t bits = NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_UNIX;
    // Both bits have to be set: a peer with just one of them, such as one accepted over TCP, does
    // not pass.
    return (rpc->flags & bits) == bits;
}

bool peer_has_credential(ns_rpc *rpc) {
    // The cookie is compared with the hash in force at the time of the call, so a peer that passed
    // earlier fails once param_gateway_passhash has changed. A missing cookie counts as no match.
    std::optional<std::string> cookie = ns_rpc_get_cookie(rpc, "passhash");
    return cookie && credential_matches(cookie->data(), cookie->size());
}

// ---- settings ------------------------------------------------------------------------------

static int32_t clamp32(int64_t v) {
    // Saturates instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give
    // -1294967296.
    if (v < INT32_MIN) return INT32_MIN;
    if (v > INT32_MAX) return INT32_MAX;
    return (int32_t)v;
}

// Relies on mac being filled beforehand, as main does before the runtime starts, because it is the
// fallback for "gateway_mac".
void read_config(cfg_ctx *c) {
    param_language = cfg_str(c, "language", "ru");
    param_gateway_mac = cfg_str(c, "gateway_mac", mac);
    param_tcp_port = clamp32(cfg_int(c, "tcp_port", service_default_param_tcp_port));
    param_allowed_ip = cfg_str(c, "allowed_ip", nullptr);
    param_listen_tcp_port = clamp32(cfg_int(c, "listen_tcp_port", 1));
    // Has to follow the reading of "gateway_mac": the default credential is hashed with the
    // configured MAC, not with the detected one, when the two differ.
    std::string def_hash = make_passhash(param_gateway_mac, KEYSTEAD_DEFAULT_PASSWORD);
    param_gateway_passhash = cfg_str(c, "gateway_passhash", def_hash.c_str());
    param_connect_server = clamp32(cfg_int(c, "connect_server", 1));
    param_server_host = cfg_str(c, "server_host", KEYSTEAD_DEFAULT_SERVER_HOST);
    param_server_port = clamp32(cfg_int(c, "server_port", 443));
    param_server_timeout = clamp32(cfg_int(c, "server_timeout", 10000));
    param_server_ssl_enabled = clamp32(cfg_int(c, "server_ssl_enabled", 1));
    param_server_check_cert = clamp32(cfg_int(c, "server_check_cert", 1));
    param_reboot_command = cfg_str(c, "reboot_command", "reboot");
    param_var_list_size = clamp32(cfg_int(c, "var_list_size", 10000));
    // Reduced to 0 or 1 before it is stored in eight bits; a value of 256 would otherwise be cut
    // to 0 and read as off.
    param_show_setup_form = cfg_int(c, "show_setup_form", 1) != 0;
    param_burrowlink_passhash = cfg_str(c, "burrowlink_passhash", nullptr);
    // Read unsigned and without clamp32, since the passkey uses all 64 bits.
    param_burrowlink_passkey = cfg_uint(c, "burrowlink_passkey", 0);
}

// ---- hooks ---------------------------------------------------------------------------------

// The runtime's handle is not kept: it holds the file as read at start, and a save through it
// would undo every later change. Saves open "config.cfg" afresh.
void cb_service_config(cfg_ctx *c) { read_config(c); }

// The sibling a start cannot do without, in the order they are checked.
static service_entry **required_link(int i, const char **name) {
    // The two arrays run in parallel: position i of names must describe position i of links. A new
    // sibling goes into both at the same place, and the bound 6 below grows with them.
    static const char *const names[] = {"scrollery", "builder", "core", "script", "fieldmux", "supervisor"};
    service_entry **const links[] = {&scrollery, &builder, &core, &script, &fieldmux, &supervisor};
    // The null result past the last entry is what ends the loop in cb_service_init; name is left
    // untouched then.
    if (i < 0 || i >= 6) return nullptr;
    *name = names[i];
    return links[i];
}

// The methods and subscription events, registered in this order: name, handler, parameter list
// and result list of the API log and of "api" (nullptr: no list; "#" logs a field's size).
struct ks_method {
    const char *name;
    ns_rpc_handler handler;
    const char *params;
    const char *results;
};

// clang-format off
static const ks_method ks_methods[] = {
    {"version",              api_version,              "", "result"},
    {"reboot",               api_reboot,               nullptr, "result"},
    {"start",                api_start,                "params", "result"},
    {"stop",                 api_stop,                 "params", "result"},
    {"restart",              api_restart,              "params", "result"},
    {"get_config",           api_get_config,           "", "result"},
    {"get_var_list_size",    api_get_var_list_size,    "", "result"},
    {"set_config",           api_set_config,           "", "result"},
    {"save_build",           api_save_build,           "params", "result"},
    {"read_build",           api_read_build,           "", "result"},
    {"script_list",          api_script_list,          "", "result"},
    {"delete_script",        api_delete_script,        "file", "#result"},
    {"create_script",        api_create_script,        "file", "#result"},
    {"read_script",          api_read_script,          "file", "#result"},
    {"save_script",          api_save_script,          "curfile,newfile,#script", "result"},
    {"build_template_list",  api_build_template_list,  "", "result"},
    {"read_build_template",  api_read_build_template,  "", "#result"},
    {"script_template_list", api_script_template_list, "", "result"},
    {"read_script_template", api_read_script_template, "", "#result"},
    {"var_exist",            api_var_exist,            "params", "result"},
    {"error_list",           api_error_list,           "", "result"},
    {"set_var",              api_set_var,              "var,value,payload", "result"},
    {"var_list",             api_var_list,             nullptr, "result"},
    {"script_debug",         api_script_debug,         "#code,values", "result"},
    {"fieldmux",             api_fieldmux,             nullptr, "result"},
    {"supervisor_info",      api_supervisor_info,      "params", "result"},
    {"supervisor_list",      api_supervisor_list,      "params", "result"},
    {"log_files",            api_log_files,            "params", "result"},
    {"delete_logs",          api_delete_logs,          "params", "result"},
    {"reset_to_def",         api_reset_to_def,         "params", "result"},
    {"change_password",      api_change_password,      nullptr, "result"},
    {"get_time",             api_get_time,             nullptr, "result"},
    {"set_time",             api_set_time,             "timestamp,timezone", "result"},
};
// clang-format on

struct ks_event {
    const char *name;
    ns_rpc_subs_hook on_subscribe;
    ns_rpc_subs_hook on_unsubscribe;
    const char *data;
};

static const ks_event ks_events[] = {
    {"log", cb_log_subscribed, cb_log_unsubscribed, "data"},
    {"builder", cb_builder_subscribed, cb_builder_unsubscribed, "data"},
    {"core", cb_core_subscribed, cb_core_unsubscribed, "changes"},
};

// Looks up the siblings, checks them, and registers methods and events last. When one is missing
// it returns early, so a start that fails has no method registered and services_dir unset.
void cb_service_init(void) {
    supervisor = service_get("supervisor");
    scrollery = service_get("scrollery");
    builder = service_get("builder");
    script = service_get("script");
    fieldmux = service_get("fieldmux");
    core = service_get("core");

    const char *name = nullptr;
    for (int i = 0; service_entry **link = required_link(i, &name); i++) {
        if (*link) continue;
        // When the runtime has a reason of its own for the missing links, that reason is logged;
        // otherwise the message points at services.json.
        if (const char *why = service_links_error())
            service_fail("no entry for the service \"%s\": %s: stop", name, why);
        else service_fail("no entry for the service \"%s\" in services.json: stop", name);
        return;
    }

    ns_http_param_index_dir = "services";
    const char *parent = file_here("..");
    // Releasing the old value first keeps a repeated initialisation from leaking. The path is
    // duplicated so that cb_service_free can free it; it stays null when no parent path is found.
    free(services_dir);
    services_dir = parent ? strdup(parent) : nullptr;

    for (const ks_method &m : ks_methods) service_api(m.name, m.handler, nullptr, m.params, m.results);
    for (const ks_event &e : ks_events) service_subscription(e.name, e.on_subscribe, e.on_unsubscribe, e.data);
}

void cb_service_free(void) {
    free(pwd);
    pwd = nullptr;
    free(services_dir);
    services_dir = nullptr;
}

// Reboot sequence: drop every RPC peer once, then ask the supervisor on its link made anew (a
// request on the dropped one is lost), and again once per link timeout while no reboot comes.
static uint32_t reboot_link_connects;  // the supervisor link's connection count at the drop
// Cleared at the drop, so the first request goes out without waiting for the link timeout.
static bool reboot_asked;
static uint64_t reboot_asked_at;  // ns_clock of the last request

static void ask_supervisor_to_reboot(void) {
    ns_rpc *rpc = supervisor ? supervisor->rpc : nullptr;
    // An unchanged connection count means the link is still the one that was dropped. If it stood
    // at 4 then, nothing is sent until it differs, for example at 5 after the reconnect.
    if (!rpc || !supervisor->connected || rpc->connects == reboot_link_connects) return;
    const uint64_t now = ns_clock();
    // Spaces the repeats: with a timeout of 10000 and a request at 50000, a pass at 59999 returns
    // and one at 60000 asks again.
    if (reboot_asked && now - reboot_asked_at < (uint64_t)supervisor->timeout) return;
    reboot_asked = true;
    reboot_asked_at = now;
    service_log_app(0, "reboot command: %s", param_reboot_command ? param_reboot_command : "");
    // The command text above goes to the log alone; the request carries no parameters. No answer
    // callback is given either, so a lost or refused request is made up for by the next repeat.
    ns_rpc_request(rpc, "reboot", nullptr, 0, nullptr, nullptr);
}

void cb_service_poll(void) {
    if (reboot == 1) {
        // The ids are collected before anything is disconnected, because a disconnect may change
        // the connection list while it is being walked. Each id is looked up again below, as its
        // peer may have gone in the meantime.
        std::vector<uint32_t> ids;
        for (ns_connection *c = ns_connections; c; c = c->next)
            if (ns_rpc_get_connection(c->id)) ids.push_back(c->id);
        for (uint32_t id : ids) {
            ns_rpc *rpc = ns_rpc_get_connection(id);
            if (rpc) ns_rpc_disconnect(rpc);
        }
        // Taken after the disconnects, so that a connection made later is what changes the count.
        // The request itself is left to a later pass, once state 2 is set.
        reboot_link_connects = supervisor && supervisor->rpc ? supervisor->rpc->connects : 0;
        reboot_asked = false;
        reboot = 2;
    } else if (reboot == 2) {
        ask_supervisor_to_reboot();
    }
}

// ---- entry ---------------------------------------------------------------------------------

// Copies at most 17 characters of key from a sibling's configuration into mac.
static void mac_from(const char *file, const char *key) {
    // A missing file, key or value leaves mac as it was, which lets main test mac[0] and go on to
    // the next source.
    const char *path = file_here(file);
    if (!path || !*path) return;
    cfg_ctx *c = cfg_open(path, nullptr);
    if (!c) return;
    const char *v = cfg_str(c, key, nullptr);
    if (v && *v) {
        strncpy(mac, v, sizeof mac - 1);
        // strncpy writes no terminator when the value has 17 characters or more. A MAC such as
        // "AA:BB:CC:DD:EE:FF" has exactly 17 and just fits.
        mac[sizeof mac - 1] = 0;
    }
    // Closed after the copy, so v is no longer needed when the handle goes.
    cfg_free(c);
}

int main(int argc, char **argv) {
    // These defaults come before any configuration is read: read_config falls back to this port
    // when "tcp_port" is absent.
    service_default_param_title = "keystead";
    service_default_param_tcp_port = 8008;
    service_default_param_ssl_server = 1;
    service_default_param_unix_socket = "kstd.us";

    memset(mac, 0, sizeof mac);
    // The gateway's own configuration wins, then burrowlink's client id, then the address of the
    // host. This comes ahead of both the console modes and the service, since the default
    // credential depends on it.
    mac_from("../gateway/config.cfg", "MAC");
    if (!mac[0]) mac_from("../burrowlink/config.cfg", "client_id");
    if (!mac[0]) ns_get_mac(mac);

    std::optional<std::string> drawn = str_random_password(8);
    // Stays null when no password could be drawn. The copy is released with free by the owners of
    // pwd.
    pwd = drawn ? strdup(drawn->c_str()) : nullptr;

    if (argc > 1) {
        const char *a = argv[1];
        const bool wizard = strcmp(a, "--setup") == 0 || strcmp(a, "-s") == 0;
        const bool reset = strcmp(a, "--password") == 0 || strcmp(a, "-p") == 0;
        // A closed output fails the console's writes with EPIPE, which the reset reports, instead
        // of ending the process between showing a new password and storing it.
        if (wizard || reset) signal(SIGPIPE, SIG_IGN);
        if (wizard) {
            setup_init();
            int rc = setup();
            // term does not return and calls setup_free itself, so the line below runs for the
            // other outcomes alone.
            if (rc == SETUP_STOPPED) term();
            setup_free();
            return rc == SETUP_DONE ? 0 : 1;
        }
        // "-y" is recognised only as the second argument. Any first argument other than the
        // wizard's or the reset's falls through to a normal service start.
        if (reset) return reset_password(0, argc > 2 && strcmp(argv[2], "-y") == 0) == 0 ? 0 : 1;
    }

    init_errors();
    // The hooks are installed before service_main takes control, because the runtime calls back
    // through these pointers while it starts and runs.
    service_on_http = cb_http;
    ns_http_on_head = cb_http_head;
    service_on_config = cb_service_config;
    service_on_connect = cb_service_connect;
    service_on_init = cb_service_init;
    service_on_free = cb_service_free;
    service_on_poll = cb_service_poll;
    ns_rpc_on_api_request = cb_ns_rpc_request;
    return service_main();
}
