// keystead: methods relayed to the siblings and methods answered here (version, reboot, clock,
// variable-list size, password change).
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json.h"
#include "keystead.h"
#include "service_relay.h"
#include "time_.h"

// ---- relayed methods -----------------------------------------------------------------------

static ns_rpc *peer_of(service_entry *e) { return e ? e->rpc : nullptr; }

// Forwards req to the sibling's method when its link is up, else answers offline at once.
static int relay_checked(ns_rpc_req *req, service_entry *e, const char *method, int offline) {
    service_relay_call(req, e, method, offline);
    return 0;
}

int api_start(ns_rpc_req *req) {
    ns_rpc_request_proxy(peer_of(supervisor), "start", req);
    return 0;
}

int api_stop(ns_rpc_req *req) {
    ns_rpc_request_proxy(peer_of(supervisor), "stop", req);
    return 0;
}

int api_restart(ns_rpc_req *req) {
    ns_rpc_request_proxy(peer_of(supervisor), "restart", req);
    return 0;
}

int api_var_exist(ns_rpc_req *req) { return relay_checked(req, core, "exist", KEYSTEAD_ERROR_CORE_OFFLINE); }
int api_set_var(ns_rpc_req *req) { return relay_checked(req, core, "set", KEYSTEAD_ERROR_CORE_OFFLINE); }
int api_var_list(ns_rpc_req *req) { return relay_checked(req, core, "list", KEYSTEAD_ERROR_CORE_OFFLINE); }

int api_script_debug(ns_rpc_req *req) { return relay_checked(req, script, "debug", KEYSTEAD_ERROR_SCRIPT_OFFLINE); }

int api_fieldmux(ns_rpc_req *req) { return relay_checked(req, fieldmux, "map", KEYSTEAD_ERROR_FIELDMUX_OFFLINE); }

int api_supervisor_info(ns_rpc_req *req) {
    return relay_checked(req, supervisor, "info", KEYSTEAD_ERROR_SUPERVISOR_OFFLINE);
}

int api_supervisor_list(ns_rpc_req *req) {
    return relay_checked(req, supervisor, "list", KEYSTEAD_ERROR_SUPERVISOR_OFFLINE);
}

void restart_service(const char *params) {
    if (!supervisor || !supervisor->rpc) return;
    ns_rpc_request(supervisor->rpc, "restart", params, -1, nullptr, nullptr);
}

// ---- local methods -------------------------------------------------------------------------

int api_version(ns_rpc_req *req) {
    char text[64];
    int n =
        snprintf(text, sizeof text, "{\"number\":%u,\"date\":\"%s\"}", KEYSTEAD_VERSION_NUMBER, KEYSTEAD_VERSION_DATE);
    ns_rpc_response_raw_result(req, text, n);
    return 0;
}

int api_reboot(ns_rpc_req *req) {
    ns_rpc_response_true(req);
    reboot = 1;
    return 0;
}

int api_get_var_list_size(ns_rpc_req *req) {
    ns_rpc_response_int(req, param_var_list_size);
    return 0;
}

int api_get_time(ns_rpc_req *req) {
    char text[96];
    int n = snprintf(text, sizeof text, "{\"timestamp\":%" PRIu64 ",\"timezone\":%d}", time_stamp(),
                     (int)time_zone_offset());
    ns_rpc_response_raw_result(req, text, n);
    return 0;
}

// Whether text is one JSON number (no blanks around it).
static bool number_text(const char *s) {
    if (*s == '-') s++;
    if (*s == '0') s++;
    else if (*s >= '1' && *s <= '9')
        while (*s >= '0' && *s <= '9') s++;
    else return false;
    if (*s == '.') {
        if (*++s < '0' || *s > '9') return false;
        while (*s >= '0' && *s <= '9') s++;
    }
    if (*s == 'e' || *s == 'E') {
        s++;
        if (*s == '+' || *s == '-') s++;
        if (*s < '0' || *s > '9') return false;
        while (*s >= '0' && *s <= '9') s++;
    }
    return *s == 0;
}

// A member that holds a number, or a string holding one, as a whole signed 64-bit value (a
// fraction is dropped). false when it is missing (then *v = 0 and *present = false) or holds
// anything else (null, true, text, a number beyond 64 bits).
static bool number_member(const json_token *params, const char *name, int64_t *v, bool *present) {
    *v = 0;
    const json_token *m = json_param_tok(params, name);
    *present = m != nullptr;
    if (!m || (m->type != JSON_PRIMITIVE && m->type != JSON_STRING)) return false;
    const char *text = json_toktostr(m);
    if (!text || !number_text(text)) return false;
    errno = 0;
    if (!strpbrk(text, ".eE")) {
        long long n = strtoll(text, nullptr, 10);
        if (errno == ERANGE) return false;
        *v = (int64_t)n;
        return true;
    }
    double d = strtod(text, nullptr);
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return false;
    *v = (int64_t)d;
    return true;
}

int api_set_time(ns_rpc_req *req) {
    const json_token *p = req->params;
    int64_t stamp = 0, zone = 0;
    bool present = false;
    // A missing or unusable "timestamp", or a "timezone" that is there but no number, changes
    // nothing: the correction is shared by every service of the directory.
    bool ok = number_member(p, "timestamp", &stamp, &present);
    if (ok && !number_member(p, "timezone", &zone, &present) && present) ok = false;
    if (!ok) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    uint32_t t = (uint32_t)stamp;
    int32_t z = (int32_t)zone;
    // A zone the shared correction cannot hold is refused before the clock is touched.
    int64_t shift = (int64_t)z - time_get_system_zone();
    if (shift > TIME_ZONE_SHIFT_LIMIT_S || shift < -TIME_ZONE_SHIFT_LIMIT_S) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    // Clock and zone in one write: both or neither.
    int rc = time_set_clock_zone((int64_t)t * 1000, z);
    if (rc != 0) {
        if (rc > 0) ns_rpc_response_error(req, KEYSTEAD_ERROR_TIME_NOT_SAVED, nullptr, strerror(rc), 0);
        else ns_rpc_response_err_params(req);
        return 0;
    }
    ns_rpc_response_true(req);
    return 0;
}

int api_change_password(ns_rpc_req *req) {
    const json_token *p = req->params;
    const char *cur = json_param_str(p, "curpass");
    const char *next = json_param_str(p, "newpass");
    const char *rep = json_param_str(p, "repeatpass");

    std::string hash = make_passhash(param_gateway_mac, cur);
    if (!cur || !credential_matches(hash.data(), hash.size())) {
        ns_rpc_response_err(req, KEYSTEAD_ERROR_CURRENT_PASSWORD);
        return 0;
    }
    if (!next || strlen(next) < 4) {
        ns_rpc_response_err(req, KEYSTEAD_ERROR_PASSWORD_TOO_SHORT);
        return 0;
    }
    if (!rep || strcmp(next, rep) != 0) {
        ns_rpc_response_err(req, KEYSTEAD_ERROR_REPEAT_PASSWORD);
        return 0;
    }

    std::string fresh = make_passhash(param_gateway_mac, next);
    // The new credential is in force only once "config.cfg" holds it. The file is read afresh,
    // so that what changed it since the start (another method, the console) is kept.
    cfg_ctx *c = cfg_open("config.cfg", nullptr);
    int rc = c && cfg_set_str(c, "gateway_passhash", fresh.c_str()) ? cfg_save(c) : -1;
    cfg_free(c);
    if (rc != 0) {
        ns_rpc_response_err(req, rc > 0 ? rc : NS_RPC_ERROR_INTERNAL);
        return 0;
    }
    snprintf(newpasshash, sizeof newpasshash, "%s", fresh.c_str());
    param_gateway_passhash = newpasshash;
    ns_rpc_response_true(req);
    close_stale_subscriptions();
    return 0;
}
