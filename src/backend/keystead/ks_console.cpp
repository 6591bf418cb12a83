// keystead: the console modes, the first-run wizard ("--setup") and the password reset
// ("--password"). Both work on "config.cfg" and "config.default" beside the executable and end
// the process; they never start the runtime.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "file.h"
#include "keystead.h"
#include "lang.h"
#include "ns_host.h"
#include "ser.h"
#include "sha256.h"
#include "sigterm.h"

lang_map *lng = nullptr;
std::string logo;
bool new_param_connect_server = false;
std::optional<std::string> new_param_server_host;
int32_t new_param_server_port = 0;
int32_t new_param_server_ssl_enabled = 0;
int32_t new_param_server_check_cert = 0;
char passhash[65];

// "- - - ... -": 40 dashes separated by single blanks.
static const char *rule_line(void) {
    static char rule[80];
    if (!rule[0]) {
        for (int i = 0; i < 79; i++) rule[i] = (i % 2) ? ' ' : '-';
        rule[79] = 0;
    }
    return rule;
}

static void print_frame(const char *end) {
    printf("\n");
    for (int i = 0; i < 79; i++) putchar('=');
    printf("%s", end);
}

static std::string here(const char *name) {
    const char *p = file_here(name);
    return p ? p : "";
}

static void load_translations(void) {
    lang_init(&lng, here("lang.json").c_str(), param_language ? param_language : "ru");
}

static void free_pwd(void) {
    if (!pwd) return;
    OPENSSL_cleanse(pwd, strlen(pwd));
    free(pwd);
    pwd = nullptr;
}

static bool stop_requested(void) { return console_on_stop && console_on_stop(); }

static const char *write_error(int err) { return err > 0 ? strerror(err) : "no path"; }

// Whether both settings files could be read (or are absent); else says which one could not, and
// why: nothing is written then.
static bool settings_readable(const char *outcome) {
    std::string why = cfg_unreadable(cfg);
    if (why.empty()) return true;
    fflush(stdout);
    fprintf(stderr, "keystead: %s: %s\n", why.c_str(), outcome);
    return false;
}

cfg_ctx *open_settings(void) {
    // Where neither file holds a value yet, the console modes write the program's defaults of
    // the keys it shares with the runtime, so that the web listener opens at the next start.
    service_default_param_listen_tcp_port = 1;
    service_default_param_allowed_ip = nullptr;
    service_on_config = read_config;
    return service_read_config();
}

uint64_t get_passkey(const char *password) {
    if (!password) return 0;
    uint8_t digest[32];
    sha256_hmac(digest, password, (int)strlen(password), BURROWLINK_SALT, 64);
    uint64_t key = des_buf_uint64(digest);
    OPENSSL_cleanse(digest, sizeof digest);
    return key;
}

void print_webinterface_links(void) {
    const uint32_t port = (uint32_t)param_tcp_port;
    const std::string port_text = std::to_string(port);
    const char *args[] = {port_text.c_str()};
    printf("%s\n", langf(lng, "webinterface", 1, args));
    std::string ips = ns_get_local_ip();
    size_t pos = 0;
    while (pos < ips.size()) {
        size_t comma = ips.find(',', pos);
        if (comma == std::string::npos) comma = ips.size();
        std::string ip = ips.substr(pos, comma - pos);
        pos = comma + 1;
        if (ip.empty()) continue;
        char link[256];
        snprintf(link, sizeof link, "http://%s:%u", ip.c_str(), (unsigned)port);
        printf("%s\n", link);
    }
}

// The MAC and the new password, flushed: 0 once they reached the output, else the write's error
// number (a full device, a closed pipe).
static int show_password(const char *gateway_mac) {
    fflush(stdout);
    clearerr(stdout);  // earlier output does not count
    printf("%s\n", lang(lng, "savemacpass"));
    printf("\n%s\n", rule_line());
    printf("%s%s\n", lang(lng, "mac"), gateway_mac);
    printf("%s%s\n", lang(lng, "password"), pwd);
    printf("%s\n", rule_line());
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
    return errno ? errno : EIO;
}

int reset_password(int silent, int yes) {
    int rc = 0;
    const bool own = cfg == nullptr;
    if (own) cfg = open_settings();
    if (!silent) load_translations();
    bool go = true;
    if (!pwd || !cfg) {
        fprintf(stderr, "keystead: %s: the password is unchanged\n",
                pwd ? "the configuration could not be opened" : "no new password could be drawn");
        rc = -1;
        go = false;
    } else if (!settings_readable("the password is unchanged")) {
        rc = -1;
        go = false;
    }
    if (go && !silent && !yes) {
        printf("\n");
        const int no = 0;
        go = console_input_bool_param(lang(lng, "resetpassword"), &no) == 1;
        if (console_end) printf("\n");
    }
    if (go) {
        const char *gateway_mac = param_gateway_mac ? param_gateway_mac : "";
        std::string hash = make_passhash(gateway_mac, pwd);
        snprintf(passhash, sizeof passhash, "%s", hash.c_str());
        char burrowlink_hash[65];
        sha256_hmac_str(burrowlink_hash, BURROWLINK_SALT, 64, pwd, (int)strlen(pwd));
        const uint64_t key = get_passkey(pwd);
        // A gateway never set up gets complete files, as a service start would write them (with
        // the password it had).
        int err = own ? cfg_make(cfg) : 0;
        // The new password is shown before it replaces the old one: one that never reached the
        // output is never stored.
        bool shown = false;
        if (!err) {
            const int unseen = show_password(gateway_mac);
            if (unseen) {
                fprintf(stderr, "keystead: the new password could not be shown (%s): the password is unchanged\n",
                        strerror(unseen));
                rc = -1;
            } else {
                shown = true;
                cfg_set_str(cfg, "gateway_passhash", passhash);
                cfg_set_str(cfg, "burrowlink_passhash", burrowlink_hash);
                cfg_set_uint(cfg, "burrowlink_passkey", key);
                err = cfg_save(cfg);
            }
        }
        if (err) {
            fflush(stdout);
            fprintf(stderr, "keystead: config.cfg could not be written (%s): the password is unchanged%s\n",
                    write_error(err), shown ? " (the one shown was not stored)" : "");
            rc = -1;
        }
    }
    if (own) {
        cfg_free(cfg);
        cfg = nullptr;
    }
    free_pwd();
    if (!silent) lang_free(&lng);
    return rc;
}

void setup_init(void) {
    sigterm();
    console_on_stop = sigterm;
}

void setup_free(void) {
    new_param_server_host.reset();
    lang_free(&lng);
    cfg_free(cfg);
    cfg = nullptr;
    logo.clear();
    free_pwd();
}

void term(void) {
    setup_free();
    printf("\n");
    fflush(stdout);
    exit(0);
}

// A prompt got no answer: a stop signal, or the end of the input.
static int prompt_stopped(void) {
    if (console_end == CONSOLE_END_SIGNAL) return SETUP_STOPPED;
    printf("\n");
    fflush(stdout);
    fprintf(stderr, "keystead: the input ended before the setup was complete: nothing was saved\n");
    return SETUP_INPUT_ENDED;
}

// One turn's questions (after the welcome): false when a prompt got no answer.
static bool ask_server(void) {
    new_param_server_host.reset();
    const int connect = param_connect_server != 0;
    new_param_connect_server = console_input_bool_param(lang(lng, "param_connect_server"), &connect) == 1;
    if (console_end) return false;
    if (!new_param_connect_server) return true;
    new_param_server_host = console_input_str_param(lang(lng, "param_server_host"), param_server_host);
    if (!new_param_server_host) return false;
    const int port = param_server_port;
    new_param_server_port = console_input_int_param(lang(lng, "param_server_port"), &port);
    if (console_end) return false;
    const int ssl = new_param_server_port == 443;
    new_param_server_ssl_enabled = console_input_bool_param(lang(lng, "param_server_ssl_enabled"), &ssl);
    if (console_end) return false;
    const int check = new_param_server_ssl_enabled;
    new_param_server_check_cert = console_input_bool_param(lang(lng, "param_server_check_cert"), &check);
    return !console_end;
}

int setup(void) {
    if (file_exists(here("config.cfg").c_str())) {
        cfg_free(cfg);
        cfg = open_settings();
        if (!settings_readable("nothing is written")) return SETUP_FAILED;
        int err = cfg ? cfg_make(cfg) : -1;
        load_translations();
        if (err) fprintf(stderr, "keystead: the configuration could not be rebuilt (%s)\n", write_error(err));
        printf("\n%s\n", lang(lng, "already_configured"));
        print_webinterface_links();
        printf("\n");
        lang_free(&lng);
        return SETUP_DONE;
    }

    std::optional<std::string> text = file_read(here("logo.txt").c_str());
    logo = text ? *text : "";
    for (;;) {
        cfg_free(cfg);
        cfg = open_settings();
        if (!settings_readable("nothing is written")) return SETUP_FAILED;
        load_translations();
        // Answers start from both files again, never from an earlier turn.
        new_param_connect_server = param_connect_server != 0;
        new_param_server_host = param_server_host ? std::optional<std::string>(param_server_host) : std::nullopt;
        new_param_server_port = param_server_port;
        new_param_server_ssl_enabled = param_server_ssl_enabled;
        new_param_server_check_cert = param_server_check_cert;

        print_frame("\n");
        printf("\n%s", logo.c_str());
        print_frame("\n");
        if (!param_show_setup_form) break;

        printf("\n\n%s\n", lang(lng, "welcome"));
        printf("%s\n", lang(lng, "welcome_comment"));
        printf("\n%s ", lang(lng, "continue"));
        if (console_press_key() < 0) return prompt_stopped();
        printf("\n");
        if (!ask_server()) return prompt_stopped();
        printf("\n");
        const int yes = 1;
        const int final_answers = console_input_bool_param(lang(lng, "repeat"), &yes);
        if (console_end) return prompt_stopped();
        if (final_answers) break;
    }

    if (stop_requested()) return SETUP_STOPPED;
    int err = cfg ? cfg_make(cfg) : -1;
    if (!err) {
        cfg_set_int(cfg, "connect_server", new_param_connect_server ? 1 : 0);
        cfg_set_str(cfg, "server_host", new_param_server_host ? new_param_server_host->c_str() : nullptr);
        cfg_set_int(cfg, "server_port", new_param_server_port);
        cfg_set_int(cfg, "server_ssl_enabled", new_param_server_ssl_enabled);
        cfg_set_int(cfg, "server_check_cert", new_param_server_check_cert);
        err = cfg_save(cfg);
    }
    if (err) {
        fflush(stdout);
        fprintf(stderr, "keystead: config.cfg could not be written (%s)\n", write_error(err));
        return SETUP_FAILED;
    }

    print_frame("\n\n");
    if (stop_requested()) return SETUP_STOPPED;
    if (reset_password(1, 0) != 0) return SETUP_FAILED;
    printf("\n");
    print_webinterface_links();
    printf("\n%s ", lang(lng, "fin"));
    // Everything is saved: the end of the input here ends a complete setup.
    if (console_press_key() < 0 && console_end == CONSOLE_END_SIGNAL) return SETUP_STOPPED;
    if (console_end) printf("\n");
    return SETUP_DONE;
}
