// HTTP client: requests on reused or new connections, downloads into files, and the proxy call.
// The response reader, the response deadline and the delivery live in ns_http.cpp; this module
// builds and sends requests and handles the download file through ns_http_client_layer.
#include "ns_http.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "str.h"

static bool ieq(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

// ---- methods and the request target --------------------------------------------------------

// http-parser's number of a method text (any case); without one, POST with a body, else GET.
// -1 for any other text.
static int method_number(const char *method, bool body) {
    if (!method) return body ? NS_HTTP_METHOD_POST : NS_HTTP_METHOD_GET;
    static const struct {
        const char *name;
        int number;
    } methods[] = {{"GET", NS_HTTP_METHOD_GET},       {"POST", NS_HTTP_METHOD_POST}, {"PUT", NS_HTTP_METHOD_PUT},
                   {"DELETE", NS_HTTP_METHOD_DELETE}, {"HEAD", NS_HTTP_METHOD_HEAD}, {"PATCH", NS_HTTP_METHOD_PATCH}};
    for (const auto &m : methods)
        if (ieq(method, m.name)) return m.number;
    return -1;
}

// The path as logged: in a segment that carries a credential ("bot<id>:<token>" of the Bot API),
// what follows its first ":" is shown as "***".
static std::string shown_path(const char *path) {
    std::string out;
    const char *p = path;
    while (*p) {
        const char *end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        const char *colon = (const char *)memchr(p, ':', n);
        if (colon) {
            out.append(p, (size_t)(colon - p) + 1);
            out += "***";
        } else {
            out.append(p, n);
        }
        p += n;
        if (*p == '/') out += *p++;
    }
    return out;
}

// ---- connections ---------------------------------------------------------------------------

// An idle connection may have received its server's close (or stray bytes) since it was last
// read: when the socket holds anything, the core reads it now. True when the connection is
// still fit for a request.
static bool still_open(ns_connection *n) {
    char b;
    ssize_t got = recv(n->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        n->status |= NS_STATUS_READABLE;
        ns_read(n);
    }
    return !n->error && n->fd >= 0 && n->in.len == n->in.pos && !ns_has(n->status, NS_STATUS_CLOSED) &&
        ns_has(n->state, NS_STATE_CONNECTED);
}

// The first idle kept client connection of this layer to the same server with the same TLS,
// verification and time-out. A WebSocket client, connected or not, is never taken.
static ns_http_connection *find_idle(const char *host, uint16_t port, bool tls, bool verify, uint32_t timeout) {
    for (ns_connection *n = ns_connections; n; n = n->next) {
        ns_http_connection *c = ns_http_connection_of(n);
        if (!c || !ns_has(n->kind, NS_KIND_CLIENT) || ns_type(n) != NS_TYPE_TCP) continue;
        if (ns_has(n->status, NS_STATUS_CLOSED | NS_STATUS_CLOSE_NOW | NS_STATUS_CLOSE_EMPTY | NS_STATUS_DISCONNECT) ||
            !ns_has(n->state, NS_STATE_CONNECTED) || n->error)
            continue;
        if (!ns_has(c->flags, NS_HTTP_FLAG_KEEP) ||
            ns_has(c->flags,
                   NS_HTTP_FLAG_CLOSE | NS_HTTP_FLAG_CLOSE_SENT | NS_HTTP_FLAG_AWAITING | NS_HTTP_FLAG_DELIVERING |
                       NS_HTTP_FLAG_WEBSOCKET) ||
            c->ws || c->owner || c->request || c->response)
            continue;
        const ns_tcp_address *a = (const ns_tcp_address *)n->address;
        if (!a || !a->host || strcmp(a->host, host) != 0 || a->port != port) continue;
        if (ns_has(n->state, NS_STATE_TLS) != tls || ns_has(n->status, NS_STATUS_VERIFY) != verify ||
            c->client_timeout != timeout)
            continue;
        if (!still_open(n)) continue;
        return c;
    }
    return nullptr;
}

// A request that is refused before anything is sent: a record that makes no connection
// attempt, whose pending error code the next maintenance pass delivers.
static ns_http_connection *refuse(const char *url, uint32_t timeout, int code, ns_http_callback cb, void *user) {
    ns_http_connection *c = ns_http_connect(nullptr, 0, 0, 0, timeout, 0, cb, user);
    if (!c) return nullptr;
    http_request *r = ns_http_new_request(c);
    if (r) {
        r->url = url ? strdup(url) : nullptr;
        r->start = ns_clock();
        r->timeout = timeout;
        c->request = r;
        c->flags |= NS_HTTP_FLAG_AWAITING;
        ns_http_log(c, "<- request #%u", r->number);
    }
    ns_error(c->ns, code);
    return c;
}

// Sets a header of an outgoing request to an owned copy of value: an item of that name (without
// regard to case) gets it in its place, else it is appended.
static void put_header(kv_list *list, const char *name, const char *value) {
    char *v = strdup(value);
    if (!v) return;
    int32_t i = kv_index_ci(list, name);
    if (i < 0) {
        char *n = strdup(name);
        if (n) kv_push(list, n, v, KV_FREE_NAME | KV_FREE_VALUE);
        else free(v);
        return;
    }
    kv_item *it = &list->items[i];
    if (it->flags & KV_FREE_VALUE) free(it->value);
    it->value = v;
    it->flags |= KV_FREE_VALUE;
}

struct extra_header {
    const char *name;
    const char *value;
};

// The request itself. own_host: the caller's "Host" is not sent (the URL's is).
static ns_http_connection *send_request(const char *url, const char *method, const kv_list *headers,
                                        const extra_header *extra, bool own_host, const char *body, ptrdiff_t len,
                                        uint8_t verify, uint32_t timeout, ns_http_callback cb, void *user) {
    ns_http_init();
    int m = method_number(method, body != nullptr);
    ns_http_target t{};
    if (m < 0 || ns_http_split_target(url, "https", &t) != 0 ||
        (t.u.scheme && !ieq(t.u.scheme, "http") && !ieq(t.u.scheme, "https"))) {
        free(t.text);
        return refuse(url, timeout, NS_HTTP_ERROR_URI, cb, user);
    }
    char *text = t.text;
    const uri &u = t.u;
    bool tls = t.tls;
    uint16_t port = t.port;

    ns_http_connection *c = find_idle(u.host, port, tls, verify != 0, timeout);
    if (c) {
        c->cb = cb;
        c->user = user;
    } else {
        c = ns_http_connect(u.host, port, tls, verify, timeout, 0, cb, user);
        if (!c || !c->ns) {
            free(text);
            return c;
        }
        c->flags |= NS_HTTP_FLAG_KEEP;
        c->client_timeout = timeout;
        if (timeout) c->ns->timeout = timeout;
    }
    ns_connection *n = c->ns;
    // While the response is awaited its deadline rules; the inactivity check watches the
    // connection again once it is idle.
    n->flags &= (uint8_t) ~(NS_FLAG_INACTIVITY | NS_FLAG_COUNTDOWN_MASK);

    http_request *r = ns_http_new_request(c);
    uri *copy = r ? uri_copy(&u) : nullptr;
    char *url_copy = copy ? strdup(url) : nullptr;
    if (!url_copy) {
        free(copy);
        ns_http_free_request(r);
        free(text);
        ns_error(n, ENOMEM);
        return c;
    }
    r->url = url_copy;
    r->uri = copy;
    r->uri_text = text;
    r->start = ns_clock();
    r->timeout = timeout;
    r->method = m;
    c->request = r;

    if (ns_http_on_log) {
        ns_http_log(c, "<- request #%u", r->number);
        ns_http_log(c, "   method: %s", ns_http_method_text(m));
        ns_http_log(c, "   uri:");
        if (u.user) ns_http_log(c, "   - username: %s", u.user);
        if (u.path) ns_http_log(c, "   - path: /%s", shown_path(u.path).c_str());
        if (u.query) ns_http_log(c, "   - query: ?%s", u.query);
        if (u.fragment) ns_http_log(c, "   - fragment: #%s", u.fragment);
    }

    put_header(&r->headers, "Host", t.host.c_str());
    size_t body_len = body ? (len < 0 ? strlen(body) : (size_t)len) : 0;
    if (body || m == NS_HTTP_METHOD_POST || m == NS_HTTP_METHOD_PUT || m == NS_HTTP_METHOD_PATCH)
        put_header(&r->headers, "Content-Length", std::to_string(body_len).c_str());
    if (headers) {
        for (int32_t i = 0; i < headers->count; i++) {
            const kv_item *it = &headers->items[i];
            if (!it->name || !it->value || ieq(it->name, "Content-Length") || ieq(it->name, "Transfer-Encoding") ||
                (own_host && ieq(it->name, "Host")))
                continue;
            put_header(&r->headers, it->name, it->value);
        }
    }
    if (extra && extra->name && extra->value) put_header(&r->headers, extra->name, extra->value);

    ns_http_push_method(c, m, t.target.c_str(), 1, 1);
    ns_http_push_headers(c, &r->headers);
    if (body_len) ns_http_push_data(c, body, body_len);
    c->flags = (uint8_t)((c->flags | NS_HTTP_FLAG_AWAITING) & ~NS_HTTP_FLAG_DELIVERING);
    if (ns_has(n->state, NS_STATE_CONNECTED)) ns_http_flush(c);
    return c;
}

ns_http_connection *ns_http_request_ex(const char *url, const char *method, const kv_list *headers, const char *body,
                                       ptrdiff_t len, uint8_t verify, uint32_t timeout, ns_http_callback cb,
                                       void *user) {
    return send_request(url, method, headers, nullptr, false, body, len, verify, timeout, cb, user);
}

ns_http_connection *ns_http_request(const char *url, const char *method, const kv_list *headers, const char *body,
                                    uint8_t verify, uint32_t timeout, ns_http_callback cb, void *user) {
    return send_request(url, method, headers, nullptr, false, body, -1, verify, timeout, cb, user);
}

// ---- downloads -----------------------------------------------------------------------------

// The system's message of err as the response's error text (2402).
static int file_error(http_request *q, http_response *resp, int err) {
    q->download_errno = err;
    free(resp->error_copy);
    resp->error_copy = strdup(str_val(errstr(err)));
    resp->error_text = resp->error_copy;
    return NS_HTTP_ERROR_SAVE_FILE;
}

// The header of a 200 is complete: its body goes to a fresh "<file>.part". Any other status
// leaves the file alone and its body is dropped.
static int download_headers(ns_http_connection *c, http_response *resp) {
    http_request *q = c->request;
    if (resp->status != 200 || q->download_fd >= 0) return 0;
    q->state |= NS_HTTP_STATE_DOWNLOAD;
    std::string part = std::string(q->download_path) + ".part";
    // A leftover of an earlier attempt is removed, never written through (a link planted there
    // is not followed).
    unlink(part.c_str());
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return file_error(q, resp, errno);
    q->download_part = strdup(part.c_str());
    if (!q->download_part) {
        close(fd);
        unlink(part.c_str());
        return file_error(q, resp, ENOMEM);
    }
    q->download_fd = fd;
    return 0;
}

static int download_body(ns_http_connection *c, http_response *resp, const char *at, size_t len) {
    http_request *q = c->request;
    if (q->download_fd < 0) return 0;
    while (len) {
        ssize_t w = write(q->download_fd, at, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return file_error(q, resp, errno);
        }
        at += w;
        len -= (size_t)w;
    }
    return 0;
}

// The file replaces the old one only after a complete 200, synced, with the time of
// "Last-Modified"; otherwise the ".part" goes and the old file stays.
static void download_finish(ns_http_connection *c, http_response *resp) {
    http_request *q = c->request;
    if (q->download_fd < 0) return;
    int fd = q->download_fd;
    q->download_fd = -1;
    bool ok = !resp->error && resp->status == 200;
    int err = 0;
    if (ok) {
        int64_t modified = ns_http_get_header_time(&resp->headers, "Last-Modified");
        if (modified > 0) {
            struct timespec times[2] = {{0, UTIME_OMIT}, {(time_t)modified, 0}};
            futimens(fd, times);
        }
        if (fsync(fd) != 0) err = errno;
    }
    if (close(fd) != 0 && ok && !err) err = errno;
    if (ok && !err && rename(q->download_part, q->download_path) != 0) err = errno;
    if (!ok || err) unlink(q->download_part);
    free(q->download_part);
    q->download_part = nullptr;
    if (err) resp->error = (uint16_t)file_error(q, resp, err);
}

static const ns_http_client_ops client_ops = {download_headers, download_body, download_finish};

static struct client_register {
    client_register() { ns_http_client_layer = &client_ops; }
} client_register_instance;

ns_http_connection *ns_http_download(const char *url, const kv_list *headers, uint8_t verify, uint32_t timeout,
                                     const char *path, ns_http_callback cb, void *user) {
    if (!path) return nullptr;
    char date[64];
    extra_header since = {nullptr, nullptr};
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
        since = {"If-Modified-Since", ns_http_get_date(date, sizeof date, st.st_mtime)};
    ns_http_connection *c = send_request(url, nullptr, headers, &since, false, nullptr, 0, verify, timeout, cb, user);
    if (c && c->request) {
        ns_http_log(c, "download to %s", path);
        c->request->download_path = strdup(path);
        c->request->state &= (uint8_t)~NS_HTTP_STATE_DOWNLOAD;
        if (!c->request->download_path) ns_error(c->ns, ENOMEM);
    }
    return c;
}

// ---- proxy ---------------------------------------------------------------------------------

// The served request, found again by its connection's id and its number: it may be gone by the
// time the answer comes.
struct proxy_target {
    uint32_t id;
    uint32_t number;
};

static int proxy_cb(ns_http_connection *c, int ev, void *arg, void *user) {
    if (ev != NS_HTTP_EV_RESPONSE || !user) return 0;
    proxy_target target = *(proxy_target *)user;
    free(user);
    c->user = nullptr;
    const http_response *resp = (const http_response *)arg;
    ns_http_connection *sc = ns_http_connection_of(ns_get_connection(target.id));
    http_request *served = sc && sc->request && sc->request->number == target.number ? sc->request : nullptr;
    if (!served) return 0;
    if (resp->error) {
        c->flags &= (uint8_t)~NS_HTTP_FLAG_KEEP;
        ns_http_respond_error(served, 502, nullptr);
        return 0;
    }
    kv_list list;
    kv_init(&list, resp->headers.count + 1);
    for (int32_t i = 0; i < resp->headers.count; i++) {
        const kv_item *it = &resp->headers.items[i];
        if (ieq(it->name, "Transfer-Encoding") || ieq(it->name, "Content-Length") || ieq(it->name, "Connection") ||
            ieq(it->name, "Keep-Alive"))
            continue;
        kv_push(&list, it->name, it->value, 0);
    }
    std::string length = std::to_string(resp->body_len);
    if (resp->status != 204 && resp->status != 304) kv_push(&list, "Content-Length", length.c_str(), 0);
    ns_http_respond_ex(served, (int)resp->status, &list, resp->body, (ptrdiff_t)resp->body_len, 1);
    kv_free(&list);
    return 0;
}

ns_http_connection *ns_http_proxy_request(const char *url, const char *method, const kv_list *headers, const char *body,
                                          uint8_t verify, uint32_t timeout, http_request *r) {
    if (!r || !r->conn) return nullptr;
    proxy_target *target = (proxy_target *)malloc(sizeof(proxy_target));
    if (!target) return nullptr;
    target->id = r->conn->id;
    target->number = r->number;
    ns_http_connection *c =
        send_request(url, method, headers, nullptr, true, body, -1, verify, timeout, proxy_cb, target);
    if (!c) free(target);
    return c;
}
