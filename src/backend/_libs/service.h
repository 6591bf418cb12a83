// Service runtime: the common main of every service program.
//
// A program's main sets the service_default_param_ globals and the service_on_ hooks it needs,
// registers what it must register early, and calls service_main, which
//   1. arms the stop signals (SIGINT, SIGQUIT, SIGTERM; a stop requested during start-up is
//      honoured at the first turn of the loop, so the service still cleans up),
//   2. reads its keys from "config.cfg" / "config.default" (plus the program's own keys through
//      service_on_config and service_on_conflog) and rebuilds both files,
//   3. starts the logger service_logger,
//   4. locks the crash marker "running.tmp" for the whole run: when another process holds it, the
//      start says "already running (pid N)" in the log and on standard error and ends the process
//      with exit status 1, touching nothing; else it removes what killed atomic writes of its files
//      left behind and rewrites the marker (8 bytes: the start time in ms since 1970, big-endian);
//      a marker left over without a holder sets service_run_after_crash and copies the log file
//      to "last_crash_log.txt" in the log directory,
//   5. for "enabled" = 0 waits for a stop signal, cleans up and exits the process with status 0,
//   6. pins the process to a CPU core and raises its priority on request,
//   7. installs the log channels, starts the RPC layer, opens the HTTP + WebSocket RPC listener
//      on "tcp_port" and the BNRY RPC listener on "unix_socket", links to every enabled sibling of
//      "services.json",
//   8. calls service_on_init, writes "errors.json", logs "start", calls service_on_start and runs
//      the event loop until a stop is requested; then service_on_exit, the exit delay,
//      service_on_stop and the cleanup (service_on_free, removal of "running.tmp").
// A stop requested with service_fail (a required setting or sibling is missing or unusable) ends
// the process with exit status 1 after the same stop sequence; a "tcp_port" that is not a whole
// number from 1 to 65535 does so when the TCP listener is on (it is only logged when it is off),
// and so does a unix socket that cannot be listened on ("listen unix socket <path>: <reason>").
// Paths of the program's files resolve against the executable's directory.
#pragma once

#include <cstdint>
#include <string>

#include "cfg.h"
#include "logger.h"
#include "ns_http.h"
#include "ns_rpc.h"
#include "ns_rpc_subs.h"

// Most links "services.json" may describe; further elements are ignored.
#define SERVICE_MAX_ENTRIES 256
// Size of the buffers of the " SRV" and " APP" lines (messages are cut to one byte less).
#define SERVICE_LOG_LINE 256

// One link to a sibling service from "services.json". Texts are owned (malloc) and live until
// the runtime's cleanup.
struct service_entry {
    char *name;
    ns_rpc *rpc;  // the link's peer; NULL when disabled or without socket and port
    int32_t enabled;
    int32_t connected;  // 1 while the peer is connected
    int32_t timeout;    // ms: connect and request timeout, reconnect interval
    int32_t port;
    char *host;         // NULL when absent
    char *unix_socket;  // NULL when absent
    char *proxy_url;
    char *ws_proxy_url;
    char *http_proxy_url;
    ns_rpc_callback cb;  // the runtime's link callback
};

// ---- defaults set by the program before service_main --------------------------------------

extern const char *service_default_param_title;                  // "service"
extern uint8_t service_default_param_enabled;                    // 1
extern int32_t service_default_param_tcp_port;                   // 0: no TCP keys, no TCP listener
extern uint8_t service_default_param_listen_tcp_port;            // 0
extern const char *service_default_param_allowed_ip;             // "127.0.0.1"
extern const char *service_default_param_unix_socket;            // NULL: no unix keys, no listener
extern int32_t service_default_param_inactivity_timeout;         // ms, 10000
extern uint8_t service_default_param_ssl_server;                 // 0: read the TLS server keys
extern uint8_t service_default_param_ssl_client;                 // 0: read "ssl_root_file"
extern uint8_t service_default_param_exit_on_listen_port_error;  // 1
extern int32_t service_default_param_delay_exit;                 // ms, 0
extern uint8_t service_default_param_logger_multithread;         // 0

// ---- values read from the configuration ---------------------------------------------------

extern int32_t service_param_enabled;
extern int32_t service_param_cpu_core;
extern uint8_t service_param_high_priority;
extern uint32_t service_param_poll_interval;  // ms, at least 1
extern uint8_t service_param_listen_tcp_port;
extern int32_t service_param_tcp_port;
extern uint8_t service_param_listen_unix_socket;
extern const char *service_param_unix_socket;
extern uint32_t service_param_inactivity_timeout;  // ms; also ns_param_timeout and keep-alive
extern uint8_t service_param_ssl_enabled;
extern int32_t service_param_logger_enabled;
extern int32_t service_param_logger_print;
extern int32_t service_param_logger_write;
extern const char *service_param_logger_dir;
extern const char *service_param_logger_title;
extern int32_t service_param_logger_maxline;
extern uint64_t service_param_logger_maxsize;
extern uint16_t service_param_logger_maxfiles;
// Channel switches: on when the key is non-zero and "logger_enabled" is non-zero.
extern uint8_t service_param_log_app;
extern uint8_t service_param_log_service;
extern uint8_t service_param_log_api;
extern uint8_t service_param_log_rpc;
extern uint8_t service_param_log_ws;
extern uint8_t service_param_log_http;
extern uint8_t service_param_log_bnry;
extern uint8_t service_param_log_ns;
extern uint8_t service_param_log_data;

// ---- hooks (NULL: skipped) ----------------------------------------------------------------

extern void (*service_on_config)(cfg_ctx *cfg);   // the program reads its own keys
extern void (*service_on_conflog)(cfg_ctx *cfg);  // after the logger keys
extern ns_http_callback service_on_http;          // HTTP events of the TCP port
extern void (*service_on_init)(void);
extern void (*service_on_start)(void);
extern void (*service_on_poll)(void);  // every maintenance pass while running
extern void (*service_on_exit)(void);  // once, at the first stop request
extern void (*service_on_stop)(void);  // once, after the loop
// Once, during cleanup; also when service_on_init never ran (disabled service, failed start).
extern void (*service_on_free)(void);
extern void (*service_on_connect)(service_entry *e);
extern void (*service_on_disconnect)(service_entry *e);

// ---- state --------------------------------------------------------------------------------

extern logger_ctx *service_logger;
extern uint8_t service_run_after_crash;  // the crash marker was found at start

// ---- calls --------------------------------------------------------------------------------

// Opens "config.cfg" with "config.default" and asks every key of step 2 in its order (the
// program's through service_on_config and service_on_conflog), setting the service_param_
// values; nothing is written. The caller owns the configuration (cfg_make writes both files).
cfg_ctx *service_read_config(void);
// Runs the service; returns 0 after a stop. A disabled service exits the process with status 0;
// a second start, and a stop after service_fail, with status 1.
int service_main(void);
// Requests a stop: the loop treats it like a stop signal after the current turn.
void service_exit(void);
// Requests a stop that ends the process with exit status 1; the message (cut to 255 bytes) goes
// to the log and, behind the title and ": ", to standard error.
void service_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// " APP" line (channel "log_app"); id 0: no connection.
void service_log_app(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));
// " SRV" line (channel "log_srv"); id 0: no connection; "" writes an empty line.
void log_service(uint32_t id, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The RPC layer's method and event registration (ns_rpc_api_request, ns_rpc_api_subscription).
void service_api(const char *name, ns_rpc_handler handler, ns_rpc_response_hook response_hook, const char *params,
                 const char *results);
void service_subscription(const char *name, ns_rpc_subs_hook on_subscribe, ns_rpc_subs_hook on_unsubscribe,
                          const char *data);

// Sibling links.
// Reads the links file at path and opens the links (service_main does it with "services.json").
// A file that is missing, cannot be read, is not JSON or not a JSON array gives no links; but for
// a missing one, a log line and a line on standard error name the file and why.
void service_connect(const char *path);
// That reason ("<path> is missing", "<path> cannot be read: <system error>", "<path> is not JSON
// (error at byte N)", "<path> is not a JSON array", "<path> is empty"), or NULL when the file was
// read.
const char *service_links_error(void);
// The first entry whose name equals name; NULL for NULL or when none does.
service_entry *service_get(const char *name);
// The table and, through count (may be NULL), the number of entries.
service_entry *service_services(int *count);
// {"name":"connected"|"disconnected"|"disabled",...} in table order, names escaped.
std::string service_list(void);
