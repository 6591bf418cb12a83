// keystead: the setup service of the gateway, the backend of its web interface.
//
// Shared state of the program (settings, sibling links, credential), its error codes, the hooks
// it installs into the runtime, and every RPC method handler. The program's modules:
//   keystead.cpp     entry, settings, error codes, initialisation, method table, reboot sequence
//   ks_web.cpp       login form, cookies, HTTP routes, the RPC gate, the input limit of guests
//   ks_methods.cpp   relayed and local methods (version, reboot, clock, password, siblings)
//   ks_subs.cpp      the relayed subscriptions "log", "builder" and "core"
//   ks_config.cpp    configuration, error-list and log methods
//   ks_files.cpp     script, build and template file methods
//   ks_console.cpp   console modes: first-run wizard and password reset
// Everything runs on the runtime's one event-loop thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cfg.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "ns_rpc_subs.h"
#include "service.h"

// ---- build settings ------------------------------------------------------------------------

// Web password every gateway accepts until it is changed (ten lower-case letters): set by the
// build from src/backend/keystead/default-password.
#ifndef KEYSTEAD_DEFAULT_PASSWORD
#error "KEYSTEAD_DEFAULT_PASSWORD is set by the build"
#endif
// Placeholder default of "server_host".
#ifndef KEYSTEAD_DEFAULT_SERVER_HOST
#define KEYSTEAD_DEFAULT_SERVER_HOST "cloud.example.com"
#endif
// Salt of the two burrowlink credentials: 64 lower-case hex digits, used as 64 ASCII bytes.
#ifndef BURROWLINK_SALT
#define BURROWLINK_SALT "5b1f0c9e7a3d48e2b6c4a09f1e7d3b2c8a6f4e0d9c7b5a3e1f2d4c6b8a0e9f7d"
#endif

#define KEYSTEAD_VERSION_NUMBER 3079u
#define KEYSTEAD_VERSION_DATE "23.02.2025"

// Mode of directories the program creates.
#define KEYSTEAD_DIR_MODE 0750

// Input limit of a request on the TCP port without the credential, and of a WebSocket whose
// upgrade came without it (bytes): far above the login form and any call it is answered 3050 to.
#define KEYSTEAD_GUEST_IN_LIMIT (64 * 1024)

// ---- error codes ---------------------------------------------------------------------------

#define KEYSTEAD_ERROR_ACCESS_DENIED 3050
#define KEYSTEAD_ERROR_CORE_OFFLINE 3051
#define KEYSTEAD_ERROR_FILE_EXISTS 3052
#define KEYSTEAD_ERROR_FILE_NOT_FOUND 3053
#define KEYSTEAD_ERROR_SCRIPT_OFFLINE 3054
#define KEYSTEAD_ERROR_FIELDMUX_OFFLINE 3055
#define KEYSTEAD_ERROR_SUPERVISOR_OFFLINE 3056
#define KEYSTEAD_ERROR_CURRENT_PASSWORD 3057
#define KEYSTEAD_ERROR_REPEAT_PASSWORD 3058
#define KEYSTEAD_ERROR_PASSWORD_TOO_SHORT 3059
#define KEYSTEAD_ERROR_TIME_NOT_SAVED 3060  // "set_time": the clock correction could not be written

// Registers 3050-3060 under their names.
void init_errors(void);

// ---- program state -------------------------------------------------------------------------

extern char mac[18];           // MAC text found at start: default of "gateway_mac"
extern char *pwd;              // 8-character password drawn at start (owned)
extern cfg_ctx *cfg;           // the console modes' open configuration
extern char *services_dir;     // parent of the executable's directory (owned)
extern int reboot;             // 0 idle, 1 requested, 2 rebooting
extern char newpasshash[256];  // credential set by the last "change_password"

// Sibling links, looked up once at initialisation.
extern service_entry *supervisor;
extern service_entry *scrollery;
extern service_entry *builder;
extern service_entry *script;
extern service_entry *fieldmux;
extern service_entry *core;

// ---- settings (read_config, in this order) -------------------------------------------------

extern const char *param_language;
extern const char *param_gateway_mac;
extern int32_t param_tcp_port;
extern const char *param_allowed_ip;
extern int32_t param_listen_tcp_port;
extern const char *param_gateway_passhash;
extern int32_t param_connect_server;
extern const char *param_server_host;
extern int32_t param_server_port;
extern int32_t param_server_timeout;
extern int32_t param_server_ssl_enabled;
extern int32_t param_server_check_cert;
extern const char *param_reboot_command;
extern int32_t param_var_list_size;
extern uint8_t param_show_setup_form;
extern const char *param_burrowlink_passhash;
extern uint64_t param_burrowlink_passkey;

// Reads the 17 settings from c.
void read_config(cfg_ctx *c);

// ---- helpers -------------------------------------------------------------------------------

// A name from a request or URL that may become part of a path: not empty, not "." or "..",
// without "/" and without "..".
bool is_plain_name(const char *name);
// SHA-1 hex (40 lower-case digits) of "<mac>:<password>", the whole password hashed.
std::string make_passhash(const char *gateway_mac, const char *password);
// Constant-time comparison of a presented credential with param_gateway_passhash; a NULL text
// never matches.
bool credential_matches(const char *text, size_t len);
bool credential_matches(const char *text);
// Whether a peer is an accepted peer of the unix socket (a sibling service).
bool is_trusted_peer(const ns_rpc *rpc);
// Whether a peer presents the current credential as its "passhash" cookie.
bool peer_has_credential(ns_rpc *rpc);

// ---- runtime hooks -------------------------------------------------------------------------

int cb_http(ns_http_connection *c, int ev, void *arg, void *user);
void cb_http_head(ns_http_connection *c, http_request *r);  // ns_http_on_head
void cb_service_config(cfg_ctx *c);
void cb_service_connect(service_entry *e);
void cb_service_init(void);
void cb_service_free(void);
void cb_service_poll(void);
void cb_ns_rpc_request(ns_rpc_req *req);

// ---- method handlers, in table order -------------------------------------------------------

int api_version(ns_rpc_req *req);
int api_reboot(ns_rpc_req *req);
int api_start(ns_rpc_req *req);
int api_stop(ns_rpc_req *req);
int api_restart(ns_rpc_req *req);
int api_get_config(ns_rpc_req *req);  // ks_config.cpp
int api_get_var_list_size(ns_rpc_req *req);
int api_set_config(ns_rpc_req *req);            // ks_config.cpp
int api_save_build(ns_rpc_req *req);            // ks_files.cpp
int api_read_build(ns_rpc_req *req);            // ks_files.cpp
int api_script_list(ns_rpc_req *req);           // ks_files.cpp
int api_delete_script(ns_rpc_req *req);         // ks_files.cpp
int api_create_script(ns_rpc_req *req);         // ks_files.cpp
int api_read_script(ns_rpc_req *req);           // ks_files.cpp
int api_save_script(ns_rpc_req *req);           // ks_files.cpp
int api_build_template_list(ns_rpc_req *req);   // ks_files.cpp
int api_read_build_template(ns_rpc_req *req);   // ks_files.cpp
int api_script_template_list(ns_rpc_req *req);  // ks_files.cpp
int api_read_script_template(ns_rpc_req *req);  // ks_files.cpp
int api_var_exist(ns_rpc_req *req);
int api_error_list(ns_rpc_req *req);  // ks_config.cpp
int api_set_var(ns_rpc_req *req);
int api_var_list(ns_rpc_req *req);
int api_script_debug(ns_rpc_req *req);
int api_fieldmux(ns_rpc_req *req);
int api_supervisor_info(ns_rpc_req *req);
int api_supervisor_list(ns_rpc_req *req);
int api_log_files(ns_rpc_req *req);     // ks_config.cpp
int api_delete_logs(ns_rpc_req *req);   // ks_config.cpp
int api_reset_to_def(ns_rpc_req *req);  // ks_config.cpp
int api_change_password(ns_rpc_req *req);
int api_get_time(ns_rpc_req *req);
int api_set_time(ns_rpc_req *req);

// Sends "restart" with the raw params text to the supervisor, without answer handling.
void restart_service(const char *params);

// ---- relayed subscriptions -----------------------------------------------------------------

void cb_log_subscribed(ns_rpc_subs *subs);
void cb_log_unsubscribed(ns_rpc_subs *subs);
void cb_builder_subscribed(ns_rpc_subs *subs);
void cb_builder_unsubscribed(ns_rpc_subs *subs);
void cb_core_subscribed(ns_rpc_subs *subs);
void cb_core_unsubscribed(ns_rpc_subs *subs);
// Callbacks of the subscriptions held at the siblings.
void cb_log_event(ns_rpc_subs *remote, void *cb_arg);
void cb_builder_event(ns_rpc_subs *remote, void *cb_arg);
void cb_core_event(ns_rpc_subs *remote, void *cb_arg);
void subscribe_log(void);
void unsubscribe_log(void);
void subscribe_builder(void);
void unsubscribe_builder(void);
// Closes with 3050 every served subscription whose peer no longer presents the credential,
// releasing what it held at the siblings.
void close_stale_subscriptions(void);

// ---- console modes (ks_console.cpp) --------------------------------------------------------

struct lang_map;
extern lang_map *lng;     // translations shown by the console
extern std::string logo;  // "logo.txt"; empty when missing
// The wizard's answers.
extern bool new_param_connect_server;
extern std::optional<std::string> new_param_server_host;  // nullopt: "server_host" commented
extern int32_t new_param_server_port;
extern int32_t new_param_server_ssl_enabled;
extern int32_t new_param_server_check_cert;
extern char passhash[65];  // credential set by the last reset

// How setup ended.
enum {
    SETUP_DONE = 0,
    SETUP_INPUT_ENDED = 1,  // the input ended at a question: nothing saved
    SETUP_STOPPED = 2,      // a stop signal
    SETUP_FAILED = 3,       // a file could not be written
};

// Opens "config.cfg" with "config.default" asking every key a service start asks (the
// runtime's and the 17 settings, with this program's defaults for the keys both share).
cfg_ctx *open_settings(void);
// Arms the stop signals (SIGINT, SIGQUIT, SIGTERM) for the wizard's prompts.
void setup_init(void);
// The wizard: "already configured" with the links when "config.cfg" exists, otherwise its
// turns, the saved settings, the silent reset and the links. SETUP_*.
int setup(void);
// Frees the host answer, the translations, cfg, logo and pwd.
void setup_free(void);
// End after a stop signal: setup_free, a line feed, exit status 0.
[[noreturn]] void term(void);
// New password pwd printed, then its three credentials saved in "config.cfg"; asks first unless
// silent or yes (the wizard passes silent: its own cfg and translations). A password whose
// printing failed (a full device, a closed pipe) is not saved. 0 when done or declined, -1 when
// the password could not be shown or saved (the old one stays). Frees pwd.
int reset_password(int silent, int yes);
// The "webinterface" text with "tcp_port", then one link per local IPv4 address.
void print_webinterface_links(void);
// The first 8 bytes, big-endian, of HMAC-SHA256 with the password as key and BURROWLINK_SALT
// (its 64 ASCII bytes) as message; 0 for no password.
uint64_t get_passkey(const char *password);
