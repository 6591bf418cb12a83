#include "service.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "err.h"
#include "errlist.h"
#include "file.h"
#include "hton.h"
#include "json.h"
#include "jstr.h"
#include "ns.h"
#include "ns_bnry.h"
#include "ns_http_ws.h"
#include "sigterm.h"
#include "time_.h"

// ---- defaults ------------------------------------------------------------------------------

const char *service_default_param_title = "service";
uint8_t service_default_param_enabled = 1;
int32_t service_default_param_tcp_port = 0;
uint8_t service_default_param_listen_tcp_port = 0;
const char *service_default_param_allowed_ip = "127.0.0.1";
const char *service_default_param_unix_socket = nullptr;
int32_t service_default_param_inactivity_timeout = 10000;
uint8_t service_default_param_ssl_server = 0;
uint8_t service_default_param_ssl_client = 0;
uint8_t service_default_param_exit_on_listen_port_error = 1;
int32_t service_default_param_delay_exit = 0;
uint8_t service_default_param_logger_multithread = 0;

// ---- configuration values ------------------------------------------------------------------

int32_t service_param_enabled = 1;
int32_t service_param_cpu_core = 0;
uint8_t service_param_high_priority = 0;
uint32_t service_param_poll_interval = 100;
uint8_t service_param_listen_tcp_port = 0;
int32_t service_param_tcp_port = 0;
uint8_t service_param_listen_unix_socket = 0;
const char *service_param_unix_socket = nullptr;
uint32_t service_param_inactivity_timeout = 10000;
uint8_t service_param_ssl_enabled = 0;
int32_t service_param_logger_enabled = 0;
int32_t service_param_logger_print = 1;
int32_t service_param_logger_write = 1;
const char *service_param_logger_dir = nullptr;
const char *service_param_logger_title = nullptr;
int32_t service_param_logger_maxline = 256;
uint64_t service_param_logger_maxsize = 100000;
uint16_t service_param_logger_maxfiles = 5;
uint8_t service_param_log_app = 0;
uint8_t service_param_log_service = 0;
uint8_t service_param_log_api = 0;
uint8_t service_param_log_rpc = 0;
uint8_t service_param_log_ws = 0;
uint8_t service_param_log_http = 0;
uint8_t service_param_log_bnry = 0;
uint8_t service_param_log_ns = 0;
uint8_t service_param_log_data = 0;

// ---- hooks ---------------------------------------------------------------------------------

void (*service_on_config)(cfg_ctx *cfg) = nullptr;
void (*service_on_conflog)(cfg_ctx *cfg) = nullptr;
ns_http_callback service_on_http = nullptr;
void (*service_on_init)(void) = nullptr;
void (*service_on_start)(void) = nullptr;
void (*service_on_poll)(void) = nullptr;
void (*service_on_exit)(void) = nullptr;
void (*service_on_stop)(void) = nullptr;
void (*service_on_free)(void) = nullptr;
void (*service_on_connect)(service_entry *e) = nullptr;
void (*service_on_disconnect)(service_entry *e) = nullptr;

// ---- state ---------------------------------------------------------------------------------

logger_ctx *service_logger = nullptr;
uint8_t service_run_after_crash = 0;

namespace {

// Where service_main is; the exit handler uses it to finish a start that ended the process.
enum service_phase : int {
    PHASE_IDLE = 0,      // service_main not called, or cleanup done
    PHASE_STARTING = 1,  // between the start of service_main and the loop
    PHASE_RUNNING = 2,   // the loop
    PHASE_CLEANUP = 3,   // cleanup is running
};

struct service_state {
    cfg_ctx *cfg;
    char *running_path;         // "running.tmp" beside the executable
    int marker_fd;              // the marker, locked for the whole run; -1 when none
    int marker_found;           // the marker was there before this start
    int exit_status;            // 1 after service_fail
    std::string tcp_port_text;  // "tcp_port" as configured
    std::string links_error;    // why "services.json" gave no links; "" when it was read
    char *html_path;            // "html" beside the executable
    int stop_flag;              // service_exit
    int running;                // the loop serves the program (service_on_poll)
    int stopping;               // a stop time is recorded
    uint64_t stop_time;         // time_clock of the first stop request
    int phase;
    int rpc_started;
    int atexit_set;
    int poll_registered;
    // Network tunables pointing into the configuration, restored at cleanup.
    const char *saved_allowed_ip;
    const char *saved_ssl_key_file, *saved_ssl_cert_file, *saved_ssl_chain_file;
    const char *saved_ssl_ciphers, *saved_ssl_protocols, *saved_ssl_root_file;
    const char *saved_root_dir, *saved_index_dir;
    service_entry entries[SERVICE_MAX_ENTRIES];
    int count;
};

service_state S = {};

}  // namespace

// ---- line writers --------------------------------------------------------------------------

// logger_va without the format check, for the empty format (a line of CR LF alone).
static void logger_plain(logger_ctx *l, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    logger_va(l, format, ap);
    va_end(ap);
}

static void log_service_va(uint32_t id, const char *format, va_list ap) {
    if (!service_param_log_service || !service_logger || !format) return;
    if (!*format) {
        logger_plain(service_logger, "");
        return;
    }
    char msg[SERVICE_LOG_LINE];
    vsnprintf(msg, sizeof msg, format, ap);
    if (id) logger(service_logger, "%s [%09u] %s", " SRV", (unsigned)id, msg);
    else logger(service_logger, "%s [---------] %s", " SRV", msg);
}

void log_service(uint32_t id, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    log_service_va(id, format, ap);
    va_end(ap);
}

void service_log_app(uint32_t id, const char *format, ...) {
    if (!service_param_log_app || !service_logger || !format || !*format) return;
    char line[SERVICE_LOG_LINE];
    int n = id ? snprintf(line, sizeof line, " APP [%09u] ", (unsigned)id)
               : snprintf(line, sizeof line, " APP [---------] ");
    if (n < 0) return;
    if ((size_t)n < sizeof line) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(line + n, sizeof line - (size_t)n, format, ap);
        va_end(ap);
    }
    logger(service_logger, "%s", line);
}

// ---- log channel adapters ------------------------------------------------------------------

static void log_ns_line(const char *line) { logger(service_logger, "  NS %s", line); }
static void log_data_line(const char *line) { logger(service_logger, "DATA %s", line); }
static void log_http_line(const char *line) { logger(service_logger, "HTTP %s", line); }
static void log_ws_line(const char *line) { logger(service_logger, "  WS %s", line); }
static void log_bnry_line(const char *line) { logger(service_logger, "BNRY %s", line); }
static void log_rpc_line(const char *line) { logger(service_logger, " RPC %s", line); }
static void log_api_line(ns_rpc *, const char *line) { logger(service_logger, " API %s", line); }
static void log_app_line(ns_rpc *, const char *line) { logger(service_logger, " APP %s", line); }

static void install_log_channels(void) {
    if (service_param_log_app) ns_rpc_on_log_app = log_app_line;
    if (service_param_log_api) ns_rpc_on_log_api = log_api_line;
    if (service_param_log_rpc) ns_rpc_on_log = log_rpc_line;
    if (service_param_log_http) ns_http_on_log = log_http_line;
    if (service_param_log_ws) ns_http_ws_on_log = log_ws_line;
    if (service_param_log_bnry) ns_bnry_on_log = log_bnry_line;
    if (service_param_log_ns) ns_on_log = log_ns_line;
    if (service_param_log_data) ns_on_log_data = log_data_line;
}

static void remove_log_channels(void) {
    if (ns_rpc_on_log_app == log_app_line) ns_rpc_on_log_app = nullptr;
    if (ns_rpc_on_log_api == log_api_line) ns_rpc_on_log_api = nullptr;
    if (ns_rpc_on_log == log_rpc_line) ns_rpc_on_log = nullptr;
    if (ns_http_on_log == log_http_line) ns_http_on_log = nullptr;
    if (ns_http_ws_on_log == log_ws_line) ns_http_ws_on_log = nullptr;
    if (ns_bnry_on_log == log_bnry_line) ns_bnry_on_log = nullptr;
    if (ns_on_log == log_ns_line) ns_on_log = nullptr;
    if (ns_on_log_data == log_data_line) ns_on_log_data = nullptr;
}

// ---- configuration -------------------------------------------------------------------------

static uint32_t clamp_u32(int64_t v) {
    if (v < 0) return 0;
    if (v > (int64_t)UINT32_MAX) return UINT32_MAX;
    return (uint32_t)v;
}

static int32_t clamp_i32(int64_t v) {
    if (v < INT32_MIN) return INT32_MIN;
    if (v > INT32_MAX) return INT32_MAX;
    return (int32_t)v;
}

static void blank_line(cfg_ctx *cfg) {
    char empty[1] = {0};
    cfg_line(cfg, empty);
}

// A port number: a whole decimal number from 1 to 65535, blanks around it allowed; else 0.
static int32_t port_number(const char *text) {
    if (!text) return 0;
    while (*text == ' ' || *text == '\t') text++;
    int64_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9' && v <= 65535; p++) v = v * 10 + (*p - '0');
    if (p == text) return 0;
    while (*p == ' ' || *p == '\t') p++;
    return *p == 0 && v >= 1 && v <= 65535 ? (int32_t)v : 0;
}

static uint8_t channel(cfg_ctx *cfg, const char *key, int64_t def) {
    return cfg_int(cfg, key, def) != 0 && service_param_logger_enabled != 0;
}

cfg_ctx *service_read_config(void) {
    cfg_ctx *cfg = cfg_open("config.cfg", "config.default");
    const int tcp = service_default_param_tcp_port != 0;
    const int unix_socket = service_default_param_unix_socket != nullptr;
    const int ssl_server = service_default_param_ssl_server != 0;
    const int ssl_client = service_default_param_ssl_client != 0;

    service_param_enabled = clamp_i32(cfg_int(cfg, "enabled", service_default_param_enabled));
    service_param_cpu_core = clamp_i32(cfg_int(cfg, "cpu_core", 0));
    service_param_high_priority = cfg_int(cfg, "high_priority", 0) != 0;
    uint32_t poll = clamp_u32(cfg_int(cfg, "poll_interval", 100));
    service_param_poll_interval = poll < 1 ? 1 : poll;

    if (tcp) {
        service_param_listen_tcp_port = cfg_int(cfg, "listen_tcp_port", service_default_param_listen_tcp_port) != 0;
        std::string def = std::to_string(service_default_param_tcp_port);
        const char *port = cfg_str(cfg, "tcp_port", def.c_str());
        S.tcp_port_text = port ? port : "";
        service_param_tcp_port = port_number(port);
        ns_param_allowed_ip = cfg_str(cfg, "allowed_ip", service_default_param_allowed_ip);
    } else {
        service_param_listen_tcp_port = 0;
        service_param_tcp_port = 0;
    }
    if (unix_socket) {
        service_param_listen_unix_socket = cfg_int(cfg, "listen_unix_socket", 1) != 0;
        service_param_unix_socket = cfg_str(cfg, "unix_socket", service_default_param_unix_socket);
    } else {
        service_param_listen_unix_socket = 0;
        service_param_unix_socket = nullptr;
    }
    if (unix_socket || tcp) {
        service_param_inactivity_timeout =
            clamp_u32(cfg_int(cfg, "inactivity_timeout", service_default_param_inactivity_timeout));
        ns_param_timeout = service_param_inactivity_timeout;
        ns_http_param_keepalive_time = service_param_inactivity_timeout;
    }

    if (ssl_server || ssl_client) blank_line(cfg);
    if (ssl_server) {
        service_param_ssl_enabled = cfg_int(cfg, "ssl_enabled", 0) != 0;
        ns_param_ssl_key_file = cfg_path(cfg, "ssl_key_file", "../../ssl/key.pem");
        ns_param_ssl_cert_file = cfg_path(cfg, "ssl_cert_file", "../../ssl/cert.pem");
        ns_param_ssl_chain_file = cfg_path(cfg, "ssl_chain_file", "../../ssl/chain.pem");
    } else {
        service_param_ssl_enabled = 0;
    }
    if (ssl_server || ssl_client) {
        // The program's own values are the defaults, also when a later call finds the values
        // of an earlier (perhaps freed) configuration in the tunables.
        static const char *const ciphers = ns_param_ssl_ciphers;
        static const char *const protocols = ns_param_ssl_protocols;
        ns_param_ssl_ciphers = cfg_str(cfg, "ssl_ciphers", ciphers);
        ns_param_ssl_protocols = cfg_str(cfg, "ssl_protocols", protocols);
    }
    if (ssl_client) ns_param_ssl_root_file = cfg_path(cfg, "ssl_root_file", "../../ssl/root.pem");

    if (service_on_config) {
        blank_line(cfg);
        service_on_config(cfg);
    }
    blank_line(cfg);

    std::string title = std::string(service_default_param_title ? service_default_param_title : "") + "_log";
    service_param_logger_enabled = clamp_i32(cfg_int(cfg, "logger_enabled", 0));
    service_param_logger_print = clamp_i32(cfg_int(cfg, "logger_print", 1));
    service_param_logger_write = clamp_i32(cfg_int(cfg, "logger_write", 1));
    service_param_logger_dir = cfg_path(cfg, "logger_dir", "logs");
    service_param_logger_title = cfg_str(cfg, "logger_title", title.c_str());
    service_param_logger_maxline = clamp_i32(cfg_int(cfg, "logger_maxline", 256));
    int64_t maxsize = cfg_int(cfg, "logger_maxsize", 100000);
    service_param_logger_maxsize = maxsize < 0 ? 0 : (uint64_t)maxsize;
    int64_t maxfiles = cfg_int(cfg, "logger_maxfiles", 5);
    service_param_logger_maxfiles = (uint16_t)(maxfiles < 0 ? 0 : maxfiles > 65535 ? 65535 : maxfiles);

    blank_line(cfg);
    if (service_on_conflog) service_on_conflog(cfg);

    service_param_log_app = channel(cfg, "log_app", 1);
    service_param_log_service = channel(cfg, "log_srv", 1);
    service_param_log_api = channel(cfg, "log_api", 1);
    service_param_log_rpc = channel(cfg, "log_rpc", 0);
    service_param_log_ws = channel(cfg, "log_ws", 0);
    service_param_log_http = channel(cfg, "log_http", 0);
    service_param_log_bnry = channel(cfg, "log_bnry", 0);
    service_param_log_ns = channel(cfg, "log_ns", 0);
    service_param_log_data = channel(cfg, "log_data", 0);
    return cfg;
}

static void read_config(void) {
    S.cfg = service_read_config();
    // The files are rebuilt once this start knows it is the only one (service_main).
}

static void start_logger(void) {
    logger_ctx *l = service_logger = logger_init();
    if (!l) return;
    l->title = service_param_logger_title;
    l->dir = service_param_logger_dir;
    l->maxsize = service_param_logger_maxsize;
    l->maxline = service_param_logger_maxline;
    l->maxfiles = service_param_logger_maxfiles;
    uint8_t flags = (uint8_t)(l->flags & (LOGGER_ECHO | LOGGER_UNIQUE));
    flags |= (uint8_t)(service_param_logger_print & LOGGER_PRINT_MASK);
    if (service_param_logger_enabled & 1) flags |= LOGGER_ENABLED;
    if (service_param_logger_write & 1) flags |= LOGGER_WRITE;
    if (service_default_param_logger_multithread) flags |= LOGGER_MUTEX;
    l->flags = flags;
    logger_start(l);
}

// ---- crash marker --------------------------------------------------------------------------

// The marker is also the instance lock: a write lock on the whole file, held from here until
// cleanup, so that a second start in the same directory finds it held. Nothing else of the
// process opens the marker (closing any descriptor of it would drop the lock).
// 1 the lock is ours, 0 another process holds it (*holder: its pid, 0 when unknown), -1 no marker
// can be made (the service runs without one).
static int lock_marker(pid_t *holder) {
    const char *here = file_here("running.tmp");
    if (!here || !*here) return -1;
    S.running_path = strdup(here);
    if (!S.running_path) return -1;
    for (int attempt = 0; attempt < 5; attempt++) {
        bool found = true;
        int fd = open(S.running_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            found = false;
            fd = open(S.running_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST) continue;  // another start made it just now
        }
        if (fd < 0) return -1;
        struct flock lk = {};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &lk) != 0) {
            int e = errno;
            *holder = 0;
            if ((e == EACCES || e == EAGAIN) && fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK)
                *holder = lk.l_pid;
            close(fd);
            return e == EACCES || e == EAGAIN ? 0 : -1;
        }
        // The holder that went before may have removed the file between the open and the lock.
        struct stat mine, now;
        if (fstat(fd, &mine) != 0 || stat(S.running_path, &now) != 0 || mine.st_ino != now.st_ino ||
            mine.st_dev != now.st_dev) {
            close(fd);
            continue;
        }
        S.marker_fd = fd;
        // A marker that a start made but never filled is no crash.
        S.marker_found = found && mine.st_size > 0;
        return 1;
    }
    return -1;
}

static void crash_marker(void) {
    if (S.marker_found) {
        service_run_after_crash = 1;
        if (service_logger && service_logger->first_path && service_param_logger_dir) {
            std::string dst = std::string(service_param_logger_dir) + "/last_crash_log.txt";
            file_copy_file(service_logger->first_path, dst.c_str(), 1);
        }
    }
    if (S.marker_fd < 0) return;
    uint8_t stamp[8];
    htonllb(stamp, time_ms());
    // Written in place: replacing the file would leave the lock on the old one.
    if (pwrite(S.marker_fd, stamp, sizeof stamp, 0) == (ssize_t)sizeof stamp) {
        if (ftruncate(S.marker_fd, sizeof stamp) == 0) fsync(S.marker_fd);
    }
}

// ---- cleanup -------------------------------------------------------------------------------

// Frees the entries from index first on.
static void free_entries_from(int first) {
    for (int i = first; i < S.count; i++) {
        service_entry *e = &S.entries[i];
        free(e->name);
        free(e->host);
        free(e->unix_socket);
        free(e->proxy_url);
        free(e->ws_proxy_url);
        free(e->http_proxy_url);
        memset(e, 0, sizeof *e);
    }
    S.count = first < S.count ? first : S.count;
}

static void free_entries(void) { free_entries_from(0); }

static void restore_tunables(void) {
    ns_param_allowed_ip = S.saved_allowed_ip;
    ns_param_ssl_key_file = S.saved_ssl_key_file;
    ns_param_ssl_cert_file = S.saved_ssl_cert_file;
    ns_param_ssl_chain_file = S.saved_ssl_chain_file;
    ns_param_ssl_ciphers = S.saved_ssl_ciphers;
    ns_param_ssl_protocols = S.saved_ssl_protocols;
    ns_param_ssl_root_file = S.saved_ssl_root_file;
    ns_http_param_root_dir = S.saved_root_dir;
    ns_http_param_index_dir = S.saved_index_dir;
}

static void remove_marker(void) {
    if (!S.running_path) return;
    // Removed while the lock is still held, so that no later start takes a file about to go.
    if (S.marker_fd >= 0 && file_remove_file(S.running_path) != 0) {
        int e = errno;
        if (file_exists(S.running_path)) log_service(0, "error while removing %s: %s", S.running_path, errstr(e));
    }
    if (S.marker_fd >= 0) close(S.marker_fd);
    S.marker_fd = -1;
    free(S.running_path);
    S.running_path = nullptr;
}

static void cleanup(void) {
    S.phase = PHASE_CLEANUP;
    log_service(0, "free");
    ns_rpc_free();  // without a start of the RPC layer: the methods the program registered
    if (S.rpc_started) {
        S.rpc_started = 0;
        S.poll_registered = 0;  // the network core forgets its poll handlers
    }
    if (service_on_free) service_on_free();
    remove_marker();
    free_entries();
    log_service(0, "exit");
    remove_log_channels();
    restore_tunables();
    free(S.html_path);
    S.html_path = nullptr;
    logger_free(service_logger);
    service_logger = nullptr;
    cfg_free(S.cfg);
    S.cfg = nullptr;
    S.phase = PHASE_IDLE;
}

// A process that ends while the service starts or runs (a listener that cannot bind, a program
// that exits from a hook) is still cleaned up: the program's free hook runs and the marker goes,
// so the next start does not report a crash.
static void service_atexit(void) {
    if (S.phase != PHASE_STARTING && S.phase != PHASE_RUNNING) return;
    S.running = 0;
    cleanup();
}

// ---- poll handler --------------------------------------------------------------------------

static void service_poll(void) {
    if (S.running && service_on_poll) service_on_poll();
}

// ---- start-up ------------------------------------------------------------------------------

static void save_tunables(void) {
    S.saved_allowed_ip = ns_param_allowed_ip;
    S.saved_ssl_key_file = ns_param_ssl_key_file;
    S.saved_ssl_cert_file = ns_param_ssl_cert_file;
    S.saved_ssl_chain_file = ns_param_ssl_chain_file;
    S.saved_ssl_ciphers = ns_param_ssl_ciphers;
    S.saved_ssl_protocols = ns_param_ssl_protocols;
    S.saved_ssl_root_file = ns_param_ssl_root_file;
    S.saved_root_dir = ns_http_param_root_dir;
    S.saved_index_dir = ns_http_param_index_dir;
}

static void set_priority(void) {
    if (service_param_cpu_core != 0) {
        int n = service_param_cpu_core;
        int r = cpu_set(0, n > 0 ? n - 1 : -1);
        if (r == 0) log_service(0, "attach process to cpu core #%d - ok", n);
        else log_service(0, "attach process to cpu core #%d - error", n);
    }
    if (service_param_high_priority) {
        struct sched_param sp;
        memset(&sp, 0, sizeof sp);
        sp.sched_priority = 99;
        if (sched_setscheduler(0, SCHED_FIFO, &sp) == 0) log_service(0, "set high priority - ok");
        else log_service(0, "set high priority - error: %s", strerror(errno));
    }
}

static void wait_disabled(void) {
    log_service(0, "disabled");
    while (!sigterm()) sleep(1);
    cleanup();
    exit(0);
}

static void open_listeners(void) {
    if (service_default_param_tcp_port != 0 && service_param_tcp_port == 0) {
        const char *why = "\"tcp_port\" value \"%s\" is not a port number from 1 to 65535%s";
        if (service_param_listen_tcp_port) service_fail(why, S.tcp_port_text.c_str(), ": stop");
        else log_service(0, why, S.tcp_port_text.c_str(), "");
    }
    if (service_param_tcp_port != 0 && service_param_listen_tcp_port) {
        uint16_t port = (uint16_t)service_param_tcp_port;
        uint8_t ssl = service_param_ssl_enabled;
        log_service(0, "listen tcp port: %u", (unsigned)port);
        // Without an HTTP hook the RPC listener serves the port alone (plain HTTP gets 400).
        if (service_on_http) ns_http_listen(port, ssl, service_on_http, nullptr);
        ns_rpc_ws_listen(port, ssl, nullptr, nullptr);
    }
    if (service_param_unix_socket && *service_param_unix_socket && service_param_listen_unix_socket) {
        log_service(0, "listen unix socket: %s", service_param_unix_socket);
        // Without its socket the service cannot be reached: the start ends, as on a TCP port that
        // cannot be bound. A socket another program listens on stays as it is.
        ns_connection *l = ns_rpc_bnry_unix_listen(service_param_unix_socket, nullptr, nullptr);
        int e = l ? l->error : ENOMEM;
        if (e == EADDRINUSE)
            service_fail("listen unix socket %s: in use by a running program: stop", service_param_unix_socket);
        else if (e) service_fail("listen unix socket %s: %s: stop", service_param_unix_socket, errstr(e));
    }
}

void service_exit(void) { S.stop_flag = 1; }

void service_fail(const char *format, ...) {
    char msg[SERVICE_LOG_LINE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format ? format : "", ap);
    va_end(ap);
    log_service(0, "%s", msg);
    fprintf(stderr, "%s: %s\n", service_default_param_title ? service_default_param_title : "service", msg);
    S.exit_status = 1;
    S.stop_flag = 1;
}

const char *service_links_error(void) { return S.links_error.empty() ? nullptr : S.links_error.c_str(); }

// Removes what atomic writes of the runtime's own files left when a process was killed.
static void remove_leftovers(void) {
    for (const char *name : {"config.cfg", "config.default", "config.cfg.lock", "errors.json", "running.tmp"}) {
        std::optional<std::string> path = file_exedir(name);
        if (path && !path->empty()) file_remove_leftovers(path->c_str());
    }
}

// A start that stops before it wrote anything (a second start in the directory of a running
// instance, a configuration file that cannot be read): said, nothing touched, exit status 1.
[[noreturn]] static void stop_before_start(const char *msg) {
    log_service(0, "%s", msg);
    fprintf(stderr, "%s: %s\n", service_default_param_title ? service_default_param_title : "service", msg);
    ns_rpc_free();  // the methods the program registered before its start
    free(S.running_path);
    S.running_path = nullptr;
    restore_tunables();
    logger_free(service_logger);
    service_logger = nullptr;
    cfg_free(S.cfg);
    S.cfg = nullptr;
    S.phase = PHASE_IDLE;
    exit(1);
}

[[noreturn]] static void already_running(pid_t holder) {
    char msg[64];
    if (holder > 0) snprintf(msg, sizeof msg, "already running (pid %ld)", (long)holder);
    else snprintf(msg, sizeof msg, "already running");
    stop_before_start(msg);
}

void service_api(const char *name, ns_rpc_handler handler, ns_rpc_response_hook response_hook, const char *params,
                 const char *results) {
    ns_rpc_api_request(name, handler, response_hook, params, results);
}

void service_subscription(const char *name, ns_rpc_subs_hook on_subscribe, ns_rpc_subs_hook on_unsubscribe,
                          const char *data) {
    ns_rpc_subs_init();
    ns_rpc_api_subscription(name, on_subscribe, on_unsubscribe, data);
}

// The end of service_main: cleanup, then the exit status.
static int finish(void) {
    S.running = 0;
    cleanup();
    if (S.exit_status) exit(S.exit_status);
    return 0;
}

int service_main(void) {
    // Armed first: a stop requested at any time from here on ends the service cleanly.
    sigterm();
    save_tunables();
    S.phase = PHASE_STARTING;
    S.marker_fd = -1;
    S.marker_found = 0;
    S.exit_status = 0;
    S.links_error.clear();
    S.stop_flag = 0;
    S.stopping = 0;
    S.stop_time = 0;
    S.running = 0;
    if (!S.atexit_set) {
        S.atexit_set = 1;
        atexit(service_atexit);
    }

    read_config();
    // A configuration file that is there but cannot be read is never replaced by the defaults.
    std::string unreadable = cfg_unreadable(S.cfg);
    if (!unreadable.empty()) stop_before_start((unreadable + ": stop").c_str());
    start_logger();
    pid_t holder = 0;
    if (lock_marker(&holder) == 0) already_running(holder);
    remove_leftovers();
    cfg_make(S.cfg);
    crash_marker();
    if (service_param_log_service && service_logger) logger_plain(service_logger, "");
    log_service(0, "init%s", service_run_after_crash ? " | error: previous instance was crashed" : "");

    if (service_param_enabled == 0) wait_disabled();

    set_priority();
    ns_param_exit_on_listen_port_error = service_default_param_exit_on_listen_port_error;
    ns_param_poll_interval = service_param_poll_interval;

    const char *html = file_here("html");
    if (html && *html) S.html_path = strdup(html);
    ns_http_param_root_dir = S.html_path;
    ns_http_param_index_dir = "index";

    if (!S.poll_registered) {
        S.poll_registered = 1;
        ns_listen_poll(service_poll);
    }
    install_log_channels();
    ns_rpc_subs_init();
    ns_rpc_init();
    S.rpc_started = 1;
    open_listeners();

    const char *links = file_here("services.json");
    if (links && *links) service_connect(links);

    if (service_on_init) service_on_init();
    // A program that stopped its own start (service_exit from the init hook) gets no other hook
    // but the free hook, which releases what the init hook made.
    if (S.stop_flag) return finish();
    errlist();

    log_service(0, "start");
    S.running = 1;
    S.phase = PHASE_RUNNING;
    if (service_on_start) service_on_start();

    for (;;) {
        int r = ns_poll();
        int sig = sigterm();
        if ((r || sig || S.stop_flag) && !S.stopping) {
            S.stopping = 1;
            S.stop_time = time_clock();
            if (service_on_exit) service_on_exit();
        }
        if (S.stopping) {
            uint64_t delay = service_default_param_delay_exit > 0 ? (uint64_t)service_default_param_delay_exit : 0;
            if (time_clock() - S.stop_time >= delay) break;
        }
    }

    log_service(0, "stop");
    if (service_on_stop) service_on_stop();
    return finish();
}

// ---- sibling links -------------------------------------------------------------------------

// Owner callback of every link's peer; cb_arg is the link's entry.
static int link_cb(ns_rpc *rpc, int ev, void *data, void *cb_arg) {
    service_entry *e = (service_entry *)cb_arg;
    if (!e) return 0;
    switch (ev) {
    case NS_RPC_EV_CONNECTED:
        e->connected = 1;
        log_service(rpc ? rpc->id : 0, "service connected: %s", e->name);
        if (service_on_connect) service_on_connect(e);
        break;
    case NS_RPC_EV_DISCONNECTED: {
        int code = data ? *(const int *)data : 0;
        e->connected = 0;
        if (code) log_service(rpc ? rpc->id : 0, "service disconnected: %s, error: %s", e->name, errstr(code));
        else log_service(rpc ? rpc->id : 0, "service disconnected: %s", e->name);
        if (service_on_disconnect) service_on_disconnect(e);
        break;
    }
    case NS_RPC_EV_DELETE:
        // The peer goes with the network core (cleanup): the entry must not keep it.
        if (e->rpc == rpc) e->rpc = nullptr;
        e->connected = 0;
        break;
    default: break;
    }
    return 0;
}

static char *member_copy(const json_token *el, const char *name, const char *def) {
    const char *v = json_param_str(el, name);
    if (!v) v = def;
    return v ? strdup(v) : nullptr;
}

static void open_link(service_entry *e) {
    uint32_t timeout = (uint32_t)e->timeout;
    if (e->unix_socket) {
        log_service(ns_next_id, "connecting %s on %s ...", e->name, e->unix_socket);
        e->rpc = ns_rpc_bnry_unix_connect(e->unix_socket, timeout, link_cb, e);
    } else if (e->port) {
        if (e->port < 1 || e->port > 65535 || !e->host) {
            log_service(0, "connecting %s: no link to port %d", e->name, (int)e->port);
            return;
        }
        std::string url = std::string("ws://") + e->host + ":" + std::to_string(e->port);
        log_service(ns_next_id, "connecting %s on %s:%u ...", e->name, e->host, (unsigned)e->port);
        e->rpc = ns_rpc_ws_connect(url.c_str(), 0, timeout, link_cb, e);
    }
}

// Why the links file gives no links: kept for service_links_error; logged and on standard error
// when the file is there but cannot be used (a program without siblings needs no file).
static void links_unusable(const char *path, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void links_unusable(const char *path, const char *format, ...) {
    char why[SERVICE_LOG_LINE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(why, sizeof why, format, ap);
    va_end(ap);
    S.links_error = std::string(path) + " " + why;
    if (strcmp(why, "is missing") == 0) return;
    log_service(0, "%s", S.links_error.c_str());
    fprintf(stderr, "%s: %s\n", service_default_param_title ? service_default_param_title : "service",
            S.links_error.c_str());
}

void service_connect(const char *path) {
    if (!path) return;
    S.links_error.clear();
    struct stat st;
    if (stat(path, &st) != 0 && errno == ENOENT) {
        links_unusable(path, "is missing");
        return;
    }
    log_service(0, "connecting services");
    errno = 0;
    std::optional<std::string> text = file_read(path);
    if (!text) {
        if (errno) links_unusable(path, "cannot be read: %s", strerror(errno));
        else links_unusable(path, "is empty");
        return;
    }
    json_ctx ctx;
    json_init_ctx(&ctx);
    json_token *root = json_read_ctx(&ctx, text->data(), (int32_t)std::min<size_t>(text->size(), INT32_MAX));
    if (!root) {
        links_unusable(path, "is not JSON (error at byte %d)", (int)ctx.end);
    } else if (root->type != JSON_ARRAY) {
        links_unusable(path, "is not a JSON array");
    } else {
        const json_token *el = root + 1;
        for (int32_t i = 0; i < root->size && S.count < SERVICE_MAX_ENTRIES; i++, el = el + el->desc + 1) {
            if (el->type != JSON_OBJECT) continue;
            const char *name = json_param_str(el, "name");
            if (!name) continue;
            service_entry *e = &S.entries[S.count];
            memset(e, 0, sizeof *e);
            e->name = strdup(name);
            e->unix_socket = member_copy(el, "unix_socket", nullptr);
            e->host = member_copy(el, "host", "localhost");
            e->proxy_url = member_copy(el, "proxy_url", nullptr);
            e->ws_proxy_url = member_copy(el, "ws_proxy_url", nullptr);
            e->http_proxy_url = member_copy(el, "http_proxy_url", nullptr);
            int64_t port = json_param_int_def(el, "port", 0);
            if (port == 0) port = json_param_int_def(el, "tcp_port", 0);
            e->port = clamp_i32(port);
            // The timeout is the retry interval too: one that is not positive takes the default.
            int64_t timeout = json_param_int_def(el, "timeout", 10000);
            e->timeout = timeout < 1 || timeout > INT32_MAX ? 10000 : (int32_t)timeout;
            e->enabled = clamp_i32(json_param_int_def(el, "enabled", 1));
            e->cb = link_cb;
            if (!e->name || !e->host) {
                S.count++;
                free_entries_from(S.count - 1);
                continue;
            }
            S.count++;
            if (e->enabled) open_link(e);
        }
    }
    json_free_ctx(&ctx);
}

service_entry *service_get(const char *name) {
    if (!name) return nullptr;
    for (int i = 0; i < S.count; i++)
        if (S.entries[i].name && strcmp(S.entries[i].name, name) == 0) return &S.entries[i];
    return nullptr;
}

service_entry *service_services(int *count) {
    if (count) *count = S.count;
    return S.entries;
}

std::string service_list(void) {
    jstr js = {};
    jstr_init(&js, 256);
    jstr_opn_obj(&js);
    for (int i = 0; i < S.count; i++) {
        const service_entry *e = &S.entries[i];
        jstr_ukey(&js, e->name, 0);
        jstr_astr(&js, e->connected ? "connected" : e->enabled ? "disconnected" : "disabled", 0);
    }
    jstr_cls_obj(&js);
    std::string out(js.buf ? js.buf : "{}", js.buf ? (size_t)js.len : 2);
    jstr_free(&js);
    return out;
}
