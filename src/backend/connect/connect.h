// connect: the gateway's link to the cloud server.
//
// It dials one WebSocket JSON-RPC link to the server ("server_connect_ws", off by default) and
// turns its role around, so that the server calls this service's methods although this side
// dialled; it never sends requests of its own there, only answers and subscription messages.
// Some methods are answered here, "status"/"set" go to core, "exec" to exec and "gwapi" to
// keystead; the events relay core's variable changes, a gateway snapshot, scrollery's log lines
// and the scheduler's "setvar" messages. The methods and events are served to every peer of the
// service: the server link, the unix socket "connect.us" and, when switched on, TCP port 11100.
//
// The program's modules:
//   connect.cpp      entry, settings, error codes, initialisation, the server link, "hello"
//   cn_methods.cpp   the server methods and the forwarding to the siblings
//   cn_events.cpp    the events "update", "info", "log", "scheduler" and the sibling hooks
//   cn_pack.cpp      the data pack: "load", the periodic check, download and unpacking
// Everything runs on the runtime's one event-loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "cfg.h"
#include "json.h"
#include "jstr.h"
#include "ns_rpc.h"
#include "ns_rpc_subs.h"
#include "service.h"

// ---- build settings ------------------------------------------------------------------------

// Default of "server_host": the cloud server, the same build setting as keystead's.
#ifndef CONNECT_DEFAULT_SERVER_HOST
#ifdef KEYSTEAD_DEFAULT_SERVER_HOST
#define CONNECT_DEFAULT_SERVER_HOST KEYSTEAD_DEFAULT_SERVER_HOST
#else
#define CONNECT_DEFAULT_SERVER_HOST "cloud.example.com"
#endif
#endif

#define CONNECT_VERSION_NUMBER 3079
#define CONNECT_VERSION_DATE "23.02.2025"

// Length of the secret drawn when the configuration holds none.
#define CONNECT_SECRET_LENGTH 12
// Mode of the directories the program creates.
#define CONNECT_DIR_MODE 0750
// Largest zone "sync" accepts, in minutes either side of UTC.
#define CONNECT_ZONE_LIMIT_MIN 1440

// ---- error codes ---------------------------------------------------------------------------

#define CONNECT_ERROR_CORE_OFFLINE 3000
#define CONNECT_ERROR_EXEC_OFFLINE 3001
#define CONNECT_ERROR_KEYSTEAD_OFFLINE 3002
#define CONNECT_ERROR_TIME_NOT_SAVED 3003  // "sync": the clock correction could not be written

// Registers 3000-3003 under their names.
void init_errors(void);

// ---- settings (cb_service_config, in this order) -------------------------------------------

extern const char *param_gateway_mac;
extern const char *param_gateway_secret;
extern const char *param_data_dir;
extern const char *param_reboot_script;
extern const char *param_server_host;
extern int32_t param_server_port_ws;
extern int32_t param_server_port_http;
extern int32_t param_server_ssl_enabled;
extern int32_t param_server_check_cert;
extern int32_t param_server_timeout;  // ms, 1 or more (0 or less in the file: 10000)
extern int32_t param_server_connect_ws;
extern const char *param_server_ws_url;
extern int32_t param_server_reboot_after_timeout;  // s
extern int32_t param_server_load_data;
extern int32_t param_server_load_data_interval;  // ms
extern const char *param_server_data_url;        // NULL: none
extern int32_t param_server_forward_port;
extern int32_t param_server_forward_ssl_enabled;
extern const char *param_server_forward_allowed_ip;

// ---- program state -------------------------------------------------------------------------

extern char mac[18];                         // the host's MAC: default of "gateway_mac"
extern ns_rpc *server;                       // the server link; NULL while it is off
extern std::string server_url;               // URL of the link
extern uint64_t time_started;                // ns_clock at initialisation
extern uint64_t disconnected;                // time_clock at initialisation and at every drop of the link
extern uint32_t reboot;                      // 0 idle, 1 requested (also while a start that failed
                                             // waits to be tried again), 2 carried out
extern uint8_t download_incomplete;          // the last data download or unpack failed
extern std::optional<std::string> data_url;  // URL of the data pack
extern std::string temp_dir;                 // "temp" beside the executable
extern std::string download_dir;             // "download" beside the executable
extern bool initialised;                     // initialisation ran to its end

// Sibling links, looked up once at initialisation.
extern service_entry *srv_core;
extern service_entry *srv_exec;
extern service_entry *srv_scrollery;
extern service_entry *srv_keystead;
extern service_entry *srv_scheduler;

// Counts reported by core's "upload" event.
extern uint32_t core_vars;
extern uint32_t core_nodes;
extern int64_t core_data_version;

// Scratch writer of every answer and event text built here, and the buffer that received
// parameters and event data are re-serialised into; each text is sent before the next use.
extern jstr temp_str;
extern json_buffer temp_json_buffer;

// A "gwapi" method name: letters, digits, "_" and "." only, not empty.
bool is_plain_method(const char *name);
// "%s://%s:%u%s" of scheme, host, port and path (NULL host or path: empty).
std::string make_url(const char *scheme, const char *host, int32_t port, const char *path);
// Starts args[0] with the arguments args (no shell, in a process group of its own, descriptors
// above 2 closed, SIGPIPE as by default); the child's pid, or -1 with errno when fork fails. A
// program that cannot be started ends with status 127; with report_exec, -1 with the exec's errno
// instead (the child reaped). With lock_fd, the child is killed when this process ends and keeps
// lock_fd as descriptor 3, with its pid written at the start of the file.
pid_t cn_spawn(const std::vector<std::string> &args, int lock_fd = -1, bool report_exec = false);

// ---- data pack (cn_pack.cpp) ---------------------------------------------------------------

// Starts one download of url into "download" (logged and skipped while another download or an
// unpack runs, or when the URL's file name is not a plain name or ends in ".part" or
// ".unpacked").
void download_data(const std::string &url);
// The periodic and retry check.
void check_data_file(void);
// At initialisation: kills what still runs of an unpack of an earlier run; until it has ended,
// nothing is unpacked.
void pack_init(void);
// Per maintenance pass: reaps the unpack script when it ended (kills its group when it outlived
// its limit), starts a "load" that waited, then check_data_file.
void pack_poll(void);
// Whether a download runs, a "load" waits for it, or an unpack runs.
bool pack_busy(void);
// At the stop: kills a running unpack script's group, without waiting (its file counts as not
// applied).
void pack_free(void);
// Time limit of "unpack.sh" and what it started, ms (10 minutes); an unpack that runs longer is
// killed and counts as failed.
extern uint32_t cn_param_unpack_limit_ms;

// ---- reboot (connect.cpp) ------------------------------------------------------------------

// "reboot": asks for the reboot; while a start of the script that failed waits to be tried again,
// it is tried at the next pass.
void reboot_request(void);
// How long a reboot script that could not be started (fork or exec failing) waits before it is
// tried again, ms (10 s).
extern uint32_t cn_param_reboot_retry_ms;

// ---- runtime hooks -------------------------------------------------------------------------

void cb_service_config(cfg_ctx *c);
void cb_service_init(void);
void cb_service_start(void);
void cb_service_poll(void);
void cb_service_free(void);
void cb_service_connected(service_entry *e);
void cb_service_disconnected(service_entry *e);
// Owner callback of the server link's peer.
int cb_server(ns_rpc *rpc, int ev, void *data, void *cb_arg);

// ---- methods, in table order ---------------------------------------------------------------

// Registers the methods below and the events in the runtime's tables (cb_service_init does it).
void register_api(void);

int api_request_sync(ns_rpc_req *req);
int api_request_exec(ns_rpc_req *req);
int api_request_status(ns_rpc_req *req);
int api_request_set(ns_rpc_req *req);
int api_request_hello(ns_rpc_req *req);
int api_request_time(ns_rpc_req *req);
int api_request_load(ns_rpc_req *req);
int api_request_reboot(ns_rpc_req *req);
int api_request_ping(ns_rpc_req *req);
int api_request_disconnect(ns_rpc_req *req);
int api_request_gwapi(ns_rpc_req *req);

// ---- events --------------------------------------------------------------------------------

void api_subscribe_update(ns_rpc_subs *subs);
void api_unsubscribe_update(ns_rpc_subs *subs);
void api_subscribe_info(ns_rpc_subs *subs);
void api_cb_log_subscribed(ns_rpc_subs *subs);
void api_cb_log_unsubscribed(ns_rpc_subs *subs);
// Callbacks of the subscriptions held at the siblings.
void cb_core_event_update(ns_rpc_subs *remote, void *cb_arg);
void cb_core_event_upload(ns_rpc_subs *remote, void *cb_arg);
void cb_core_event_unload(ns_rpc_subs *remote, void *cb_arg);
void cb_log_event(ns_rpc_subs *remote, void *cb_arg);
void cb_scheduler_event(ns_rpc_subs *remote, void *cb_arg);
// The snapshot to one subscription, or to every "info" subscription when subs is NULL.
void fire_event_info(ns_rpc_subs *subs);
void subscribe_log(void);
void unsubscribe_log(void);
void subscribe_scheduler(void);
void unsubscribe_scheduler(void);
