// Placeholders for the configuration, error-list, log, script, build and template methods
// until their own modules exist: each answers that the method is not available.
#include "keystead.h"

// Refuses requests through one shared helper: ns_rpc_response_err_method sends the reply, and the
// 0 returned is the value the handlers in ks_files.cpp also return after they have replied. The
// request's parameters are not read and no state is touched here.
static int not_available(ns_rpc_req *req) {
    ns_rpc_response_err_method(req);
    return 0;
}

int api_get_config(ns_rpc_req *req) { return not_available(req); }
int api_set_config(ns_rpc_req *req) { return not_available(req); }
int api_error_list(ns_rpc_req *req) { return not_available(req); }
int api_log_files(ns_rpc_req *req) { return not_available(req); }
int api_delete_logs(ns_rpc_req *req) { return not_available(req); }
int api_reset_to_def(ns_rpc_req *req) { return not_available(req); }
// From here on the names and signatures are those of the handlers in ks_files.cpp. One program may
// hold a single definition of each, so a stub has to go when that module is linked in.
int api_save_build(ns_rpc_req *req) { return not_available(req); }
int api_read_build(ns_rpc_req *req) { return not_available(req); }
int api_script_list(ns_rpc_req *req) { return not_available(req); }
int api_delete_script(ns_rpc_req *req) { return not_available(req); }
int api_create_script(ns_rpc_req *req) { return not_available(req); }
int api_read_script(ns_rpc_req *req) { return not_available(req); }
int api_save_script(ns_rpc_req *req) { return not_available(req); }
int api_build_template_list(ns_rpc_req *req) { return not_available(req); }
int api_read_build_template(ns_rpc_req *req) { return not_available(req); }
int api_script_template_list(ns_rpc_req *req) { return not_available(req); }
int api_read_script_template(ns_rpc_req *req) { return not_available(req); }
