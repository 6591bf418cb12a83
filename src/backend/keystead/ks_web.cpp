// keystead: login form, the "passhash" and "mac" cookies, HTTP routes, the RPC gate and the input
// limit of peers without the credential.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "file.h"
#include "keystead.h"
#include "kv.h"
#include "ns.h"
#include "ns_http_static.h"

// Lifetime of a remembered login, seconds.
#define LOGIN_REMEMBER_AGE 4294967295u

static const char *peer_address(ns_http_connection *c) {
    const char *ip = c && c->ns ? ns_ip(c->ns) : nullptr;
    return ip ? ip : "-";
}

// The value of a form field of the body, or nullopt. Each lookup works on its own copy, since
// the lookup cuts the text it searches.
static std::optional<std::string> form_field(const http_request *r, const char *name) {
    if (!r->body || !r->body_len) return std::nullopt;
    std::string text(r->body, r->body_len);
    char *v = ns_http_get_query_str(text.data(), (ptrdiff_t)text.size(), name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Whether the body holds the field name, with or without a value.
static bool form_has_field(const http_request *r, const char *name) {
    if (form_field(r, name)) return true;
    if (!r->body || !r->body_len) return false;
    std::string text(r->body, r->body_len);
    size_t n = strlen(name);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string::npos) amp = text.size();
        if (amp - pos == n && text.compare(pos, n, name) == 0) return true;
        pos = amp + 1;
    }
    return false;
}

// The "mac" cookie: the login page reads it to form the hash, so it is readable by scripts
// and kept only for the browser session.
static void add_mac_cookie(kv_list *headers) {
    ns_http_set_cookie_ex(headers, "mac", param_gateway_mac ? param_gateway_mac : "", 0, 0);
}

// "download/log/<service>/<file>": one of the service's log files, or 404. Exactly four items: a
// longer path does not name the file of its fourth item and is refused too.
static void respond_log_download(http_request *r, const char *path, const kv_list *headers) {
    std::string p = path;
    std::string items[4];
    int count = 0;
    size_t pos = 0;
    for (;;) {
        size_t slash = p.find('/', pos);
        std::string item = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (count < 4) items[count] = item;
        count++;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    if (count != 4 || !services_dir || !is_plain_name(items[2].c_str()) || !is_plain_name(items[3].c_str())) {
        ns_http_respond_error(r, 404, headers);
        return;
    }
    std::string file = std::string(services_dir) + "/" + items[2] + "/logs/" + items[3];
    ns_http_respond_file(r, file.c_str(), headers);
}

// A peer on the TCP port that has not shown the credential is answered only the login page, the
// favicon and 3050, none of which needs more than a few KiB: it is held to a small input limit
// from its first byte. Each request is then held to the limit its own cookie earns, decided once
// its header block is in: with the credential the runtime's limit, else the small one. A
// WebSocket keeps the limit of its upgrade request, as it keeps its cookies.
static ns_connection *tcp_record(const ns_http_connection *c) {
    return c && c->ns && ns_type(c->ns) == NS_TYPE_TCP ? c->ns : nullptr;
}

void cb_http_head(ns_http_connection *c, http_request *r) {
    ns_connection *n = tcp_record(c);
    if (!n || !r) return;
    std::optional<std::string> cookie = ns_http_get_request_cooikie(r, "passhash");
    n->in_limit = cookie && credential_matches(cookie->data(), cookie->size()) ? 0 : KEYSTEAD_GUEST_IN_LIMIT;
}

int cb_http(ns_http_connection *c, int ev, void *arg, void *user) {
    (void)user;
    if (ev == NS_HTTP_EV_CREATED) {
        if (ns_connection *n = tcp_record(c)) n->in_limit = KEYSTEAD_GUEST_IN_LIMIT;
        return 0;
    }
    if (ev != NS_HTTP_EV_REQUEST || !arg) return 0;
    http_request *r = (http_request *)arg;
    kv_list *headers = ns_http_init_headers(4);
    const uint32_t id = c ? c->id : 0;

    std::optional<std::string> cookie = ns_http_get_request_cooikie(r, "passhash");
    std::optional<std::string> posted = form_field(r, "password");
    bool remember = posted && form_has_field(r, "remember");
    bool authorised = cookie && credential_matches(cookie->data(), cookie->size());

    if (posted) {
        if (credential_matches(posted->data(), posted->size())) {
            ns_http_set_cookie(headers, "passhash", param_gateway_passhash, remember ? LOGIN_REMEMBER_AGE : 0);
            service_log_app(id, "%s -> success login", peer_address(c));
            authorised = true;
        } else {
            service_log_app(id, "%s -> failed login", peer_address(c));
        }
    }
    add_mac_cookie(headers);

    const char *path = r->uri && r->uri->path ? r->uri->path : "";
    if (authorised) {
        service_log_app(id, "%s -> /%s", peer_address(c), path);
        if (strncmp(path, "download/log/", 13) == 0) {
            respond_log_download(r, path, headers);
        } else if (posted) {
            ns_http_set_header_str(headers, "Location", "/");
            ns_http_respond_code(r, 303, headers);
        } else {
            ns_http_respond(r, headers);
        }
    } else if (strncmp(path, "img/favicon.", 12) == 0) {
        ns_http_respond(r, headers);
    } else {
        const char *login = file_here("html/login/index.html");
        std::string file = login ? login : "";
        ns_http_respond_file(r, file.c_str(), headers);
    }
    ns_http_free_headers(headers);
    return 0;
}

void cb_ns_rpc_request(ns_rpc_req *req) {
    if (!req) return;
    if (is_trusted_peer(req->rpc)) return;
    if (!peer_has_credential(req->rpc)) ns_rpc_response_err(req, KEYSTEAD_ERROR_ACCESS_DENIED);
}
