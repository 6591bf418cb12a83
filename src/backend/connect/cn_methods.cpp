// connect: the server methods and the forwarding to core, exec and keystead.
#include <cstdint>
#include <cstring>

#include "connect.h"
#include "service_relay.h"
#include "time_.h"

// ---- answered here -------------------------------------------------------------------------

// {"time": corrected real time in ms, "zone": the zone offset in minutes (toward zero)}
static void answer_time(ns_rpc_req *req) {
    jstr_reset(&temp_str);
    jstr_opn_obj(&temp_str);
    jstr_akey_int(&temp_str, "time", 4, (int64_t)time_ms());
    jstr_akey_int(&temp_str, "zone", 4, time_zone_offset() / 60);
    jstr_cls_obj(&temp_str);
    ns_rpc_response_raw_result(req, temp_str.buf, (int64_t)temp_str.len);
}

// Moves the shared clock by "dt" ms and sets the local zone to "zone" minutes east of UTC. A zone
// beyond a day either side, one the shared correction cannot hold, or a clock that would read
// before 1970 is refused before anything changes; a correction that cannot be written answers
// 3003 and changes nothing.
int api_request_sync(ns_rpc_req *req) {
    int64_t dt = json_int(req->params, "dt");
    int64_t zone = json_int(req->params, "zone");
    if (zone < -CONNECT_ZONE_LIMIT_MIN || zone > CONNECT_ZONE_LIMIT_MIN) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    int64_t zone_s = zone * 60;
    int64_t shift = zone_s - time_get_system_zone();
    if (shift > TIME_ZONE_SHIFT_LIMIT_S || shift < -TIME_ZONE_SHIFT_LIMIT_S) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    // Clock and zone in one write: both or neither.
    int rc = time_correct_zone(dt, zone_s);
    if (rc > 0) {
        ns_rpc_response_error(req, CONNECT_ERROR_TIME_NOT_SAVED, nullptr, strerror(rc), 0);
        return 0;
    }
    if (rc != 0) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    answer_time(req);
    return 0;
}

int api_request_time(ns_rpc_req *req) {
    answer_time(req);
    return 0;
}

int api_request_reboot(ns_rpc_req *req) {
    reboot_request();
    ns_rpc_response_true(req);
    return 0;
}

int api_request_ping(ns_rpc_req *req) {
    ns_rpc_response_true(req);
    return 0;
}

// Answers, then drops the caller's connection; the server link dials again by itself.
int api_request_disconnect(ns_rpc_req *req) {
    ns_rpc *rpc = req->rpc;
    ns_rpc_response_true(req);
    if (rpc) ns_rpc_disconnect(rpc);
    return 0;
}

// ---- forwarded -----------------------------------------------------------------------------

// Forwarded under the same method while the sibling's link is up, else answered offline.
int api_request_exec(ns_rpc_req *req) {
    service_relay_call(req, srv_exec, "exec", CONNECT_ERROR_EXEC_OFFLINE);
    return 0;
}

int api_request_status(ns_rpc_req *req) {
    service_relay_call(req, srv_core, "status", CONNECT_ERROR_CORE_OFFLINE);
    return 0;
}

int api_request_set(ns_rpc_req *req) {
    service_relay_call(req, srv_core, "set", CONNECT_ERROR_CORE_OFFLINE);
    return 0;
}

// One call of a keystead method: {"method": name, "params": any}; keystead's answer is relayed.
int api_request_gwapi(ns_rpc_req *req) {
    const char *method = json_str(req->params, "method");
    const json_token *inner = json_param_tok(req->params, "params");
    int32_t inner_len = 0;
    const char *inner_text = inner ? json_stringify_buf(&temp_json_buffer, inner, &inner_len) : nullptr;
    if (!service_link_up(srv_keystead)) {
        ns_rpc_response_err(req, CONNECT_ERROR_KEYSTEAD_OFFLINE);
        return 0;
    }
    if (!method) {
        ns_rpc_response(req, NS_RPC_ERROR_METHOD);
        return 0;
    }
    if (!is_plain_method(method)) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    ns_rpc_request_back(srv_keystead->rpc, method, inner_len > 0 ? inner_text : nullptr, inner_len, req);
    return 0;
}
